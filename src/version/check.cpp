/*
 * Decides whether a package may be installed, in a fixed order: read the installed versions, split
 * the package head, look the board up in the compatible list, then compare the public versions.
 * The first step that fails gives the result. The globals and the caller's checksum are filled
 * before the board test, so a package refused there or later has still set them.
 */
#include "version/check.h"

#include <cstring>

#include "run/log.h"
#include "run/paths.h"
#include "version/head.h"
#include "version/ver_cmp.h"

static constexpr char kLogModule[] = "update";

// Filled by UPDATE_CheckUpdateValid; when the version file cannot be opened, all three keep what
// they held before.
Text<129> UpdateLocalPubVersion;
Text<129> UpdateLocalInnerVersion;
Text<129> UpdateImagePubVersion;

namespace {

std::string_view UpToZero(std::string_view s) {
    std::size_t end = s.find('\0');
    return end == std::string_view::npos ? s : s.substr(0, end);
}

} // namespace

int UPDATE_CheckBoardCompatible(std::string_view boardList, const char* boardType) {
    std::string_view rest = UpToZero(boardList);
    int consulted = 0;
    while (!rest.empty() && consulted < kCompatibleEntries) {
        std::size_t sep = rest.find('$');
        std::string_view entry = rest.substr(0, sep);
        rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
        ++consulted;
        Text<kCompatibleEntryKept + 1> kept;
        // An entry shorter than 19 characters must match whole, because its terminator is compared
        // too: "AB1" does not match board "AB12".
        kept.set(entry.substr(0, kCompatibleEntryKept));
        UPDATE_LOG("Get compatible board type: %s, pszBoardType: %s", kept.c_str(), boardType);
        // An empty entry ("$$") counts as an entry but names no board: it must
        // not let an unreadable (empty) board type pass.
        if (!entry.empty() && std::strncmp(boardType, kept.c_str(), kCompatibleEntryKept) == 0) {
            UPDATE_LOG("Board Compatible");
            return 0;
        }
    }
    UPDATE_REPORT("Board type is not compatible.");
    return -1;
}

int UPDATE_CheckUpdateValid(int forceFlag, std::string_view versionHead, std::string_view boardList,
                            uint32_t* expectedCrc, const IDENTITY_SOURCES_S& sources) {
    IdentityText localPub;
    IdentityText localInner;
    BuildDateText buildDate;
    BuildTimeText buildTime;
    if (UPDATE_GetCurrentVersion(localPub, localInner, buildDate, buildTime, sources.VersionFile) !=
        0) {
        UPDATE_LOG("get Currentversion failed!");
        return kFailVersion;
    }
    UpdateLocalPubVersion.set(localPub.view());
    UpdateLocalInnerVersion.set(localInner.view());

    PACKAGE_HEAD_S head = UPDATE_SplitVersionHead(UpToZero(versionHead));
    UpdateImagePubVersion.set(head.PubVersion.view());
    // With fewer than four fields there is no checksum text. A head such as "a$b$c$" does have a
    // fourth, empty field, and stores 0.
    if (head.FieldCount >= 4) {
        uint32_t crc = UPDATE_CrcSumValue(head.CrcSum.view());
        if (expectedCrc != nullptr) {
            *expectedCrc = crc;
        }
        UPDATE_LOG("crcSum:%s, *puCrcNum:%u", head.CrcSum.c_str(), crc);
    }

    IdentityText boardType("Unknown");
    UPDATE_GetBoardType(boardType, sources.BoardTypeFile);
    if (UPDATE_CheckBoardCompatible(boardList, boardType.c_str()) != 0) {
        return kFailBoard;
    }
    // Forcing comes after the version read and the board test, so either of them can still refuse
    // a forced package.
    if (forceFlag == 1) {
        return 0;
    }
    UPDATE_LOG("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal "
               "PubVersion: %s, \nImage PubVersion: %s\n",
               boardType.c_str(), localInner.c_str(), head.InnerVersion.c_str(), localPub.c_str(),
               head.PubVersion.c_str());
    // Installed "RXX17" and package "RXX18" parse to 417000000 and 418000000, which gives 1 and
    // installs. Equal or unparsable versions give 0 and are refused.
    if (ver_cmp_CompareVersion(head.PubVersion.c_str(), localPub.c_str()) > 0) {
        return 0;
    }
    UPDATE_REPORT("Local version bigger than or equal as update version, not need update!");
    return kFailVersion;
}
