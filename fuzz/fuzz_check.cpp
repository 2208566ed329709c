// The whole install decision on a chosen version file and board type: the
// installed identity from files of the private directory, the package's head
// and compatible-board list from the input.
//
// Input: one control byte (bit 0: force flag; bit 1: no checksum out), then
// the parts separated by "\n--\n": version file, version head (at most 256
// bytes used), board list (at most 1792), board-type file, boot-loader
// revision file. A missing part is empty.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "package/package.h"
#include "version/check.h"
#include "version/head.h"
#include "version/identity.h"
#include "version/ver_cmp.h"

namespace {

std::string_view UpToZero(std::string_view s) {
    return s.substr(0, s.find('\0'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RestartInterruptedCalls();
    if (size == 0) {
        return 0;
    }
    const uint8_t control = data[0];
    std::vector<std::string> parts =
        fuzz::Split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), "\n--\n");
    parts.resize(5);
    std::string_view versionHead = std::string_view(parts[1]).substr(0, kPackageHeadSize);
    std::string_view boardList = std::string_view(parts[2]).substr(0, kPackageBoardListSize);

    static const std::string versionFile = fuzz::TempDir::File("version");
    static const std::string boardFile = fuzz::TempDir::File("board_type");
    static const std::string ubootFile = fuzz::TempDir::File("uboot_rev");
    static const std::string cmdlineFile = fuzz::TempDir::File("cmdline");
    fuzz::WriteFile(versionFile, parts[0]);
    fuzz::WriteFile(boardFile, parts[3]);
    fuzz::WriteFile(ubootFile, parts[4]);
    fuzz::WriteFile(cmdlineFile, "console=ttyS0 root=/dev/mtdblock4 rootfstype=squashfs\n");
    IDENTITY_SOURCES_S sources;
    sources.VersionFile = versionFile.c_str();
    sources.BoardTypeFile = boardFile.c_str();
    sources.UbootRevFile = ubootFile.c_str();
    sources.CmdlineFile = cmdlineFile.c_str();

    const int force = control & 1;
    const uint32_t preset = 0xDEADBEEFu;
    uint32_t crc = preset;
    int r = UPDATE_CheckUpdateValid(force, versionHead, boardList, (control & 2) ? nullptr : &crc,
                                    sources);
    FUZZ_CHECK(r == 0 || r == -2 || r == -3);

    // The same decision from its parts.
    IdentityText pub;
    IdentityText inner;
    BuildDateText date;
    BuildTimeText time;
    FUZZ_CHECK(UPDATE_GetCurrentVersion(pub, inner, date, time, versionFile.c_str()) == 0);
    FUZZ_CHECK(UpdateLocalPubVersion.view() == pub.view());
    FUZZ_CHECK(UpdateLocalInnerVersion.view() == inner.view());
    PACKAGE_HEAD_S head = UPDATE_SplitVersionHead(UpToZero(versionHead));
    FUZZ_CHECK(UpdateImagePubVersion.view() == head.PubVersion.view());
    if ((control & 2) == 0) {
        uint32_t want = head.FieldCount >= 4 ? UPDATE_CrcSumValue(head.CrcSum.view()) : preset;
        FUZZ_CHECK(crc == want);
    }
    IdentityText board("Unknown");
    UPDATE_GetBoardType(board, boardFile.c_str());
    bool compatible = UPDATE_CheckBoardCompatible(boardList, board.c_str()) == 0;
    FUZZ_CHECK((r == -3) == !compatible);
    // An unreadable or empty board type never passes, nor one that the list
    // does not hold at all.
    std::string_view kept = board.view().substr(0, kCompatibleEntryKept);
    if (board.empty() || UpToZero(boardList).find(kept) == std::string_view::npos) {
        FUZZ_CHECK(r == -3);
    }
    if (compatible) {
        bool newer = ver_cmp_CompareVersion(head.PubVersion.c_str(), pub.c_str()) > 0;
        FUZZ_CHECK(r == (force == 1 || newer ? 0 : -2));
    }
    return 0;
}
