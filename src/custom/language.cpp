/*
 * Turns the language settings of the device-capability XML into a small configuration file and has
 * UPDATE_LoadCfgInfo load it. UPDATE_LoadLanguageCfg runs the steps in order: settings that are
 * missing or contradict each other end it before a file is made, a file written only in part is
 * deleted unloaded, and a failed load is merely reported. A language number serves both as an
 * index into kLanguageTable and as a bit position in the mask.
 */
#include "custom/language.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <mxml.h>
#include <unistd.h>

#include "custom/command.h"
#include "custom/custom.h"
#include "run/exec.h"
#include "run/fd.h"
#include "run/fsafe.h"
#include "run/log.h"
#include "run/text.h"

static constexpr char kLogModule[] = "update";

// Looked up by position, so an entry's place must equal its number: current language 8 picks DE,
// and bit 8 of the mask stands for the same entry. The last two entries fill the table up to the
// mask's 32 bits.
const LANGUAGE_INFO_S kLanguageTable[kLanguageCount] = {
    {0, "ZH"},  {1, "EN"},  {2, "ZH_TW"}, {3, "JA"},  {4, "KO"},  {5, "FR"},   {6, "ES"},
    {7, "RU"},  {8, "DE"},  {9, "FA"},    {10, "PL"}, {11, "ID"}, {12, "TH"},  {13, "PT"},
    {14, "AR"}, {15, "IW"}, {16, "IT"},   {17, "EL"}, {18, "CS"}, {19, "TR"},  {20, "DA"},
    {21, "NO"}, {22, "RO"}, {23, "DU"},   {24, "SK"}, {25, "HU"}, {26, "BUL"}, {27, "CRO"},
    {28, "LV"}, {29, "UK"}, {0, ""},      {0, ""},
};

namespace {

struct XmlDeleter {
    void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};
using XmlTree = std::unique_ptr<mxml_node_t, XmlDeleter>;

// An unsigned decimal number: blanks before it skipped, read up to the first
// non-digit, a value beyond 32 bits taken as all bits set. False when no
// digit is there.
bool ReadDecimal(const char* text, uint32_t& value) {
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    if (!std::isdigit(static_cast<unsigned char>(*text))) {
        return false;
    }
    uint64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        v = v * 10 + static_cast<uint64_t>(*text - '0');
        // Once past 32 bits the sum is held at 4294967296, so that further digits cannot wrap the
        // 64-bit value back into range; 4294967296 and anything larger come out as 4294967295.
        if (v > UINT32_MAX) {
            v = UINT32_MAX + 1ull;
        }
    }
    value = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
    return true;
}

} // namespace

int UPDATE_GetXmlLanguage(uint32_t& maskOut, uint8_t& currentOut, const LANGUAGE_PATHS_S& paths) {
    uint32_t mask = 0;
    uint32_t current = kNoLanguage;
    const char* path = paths.DevcapFile;
    if (access(path, F_OK) != 0) {
        UPDATE_REPORT("%s inexistence", path);
        return -1;
    }
    XmlTree tree;
    {
        UniqueFile file(std::fopen(path, "re"));
        if (!file) {
            UPDATE_REPORT("Failed to open file(%s)", path);
            return -1;
        }
        tree.reset(mxmlLoadFile(nullptr, file.get(), MXML_NO_CALLBACK));
    }
    if (!tree) {
        UPDATE_REPORT("XmlNode is NULL.");
        return -1;
    }

    mxml_node_t* custom =
        mxmlFindElement(tree.get(), tree.get(), "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    if (custom == nullptr) {
        UPDATE_REPORT("A custom node is NULL.");
    } else if (const char* attr = mxmlElementGetAttr(custom, "SupportLanguage")) {
        if (!ReadDecimal(attr, mask)) {
            mask = 0;
        }
    }

    mxml_node_t* cur =
        mxmlFindElement(tree.get(), tree.get(), "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (cur == nullptr) {
        UPDATE_REPORT("Current language node is NULL.");
    } else if (const char* text = mxmlGetText(cur, nullptr)) {
        if (!ReadDecimal(text, current)) {
            current = kNoLanguage;
            UPDATE_REPORT("Failed to change current language(%s).", text);
        }
    }

    if (mask == 0 && current == kNoLanguage) {
        UPDATE_REPORT("Default and support language are inexistence.");
        return -1;
    }
    // With only one of the two settings there is nothing to compare. With both, the current
    // language must be in the mask: mask 6 has bits 1 and 2, so 1 is accepted and 3 refused. The
    // range test comes before the shift, since shifting a 32-bit value by 32 or more is undefined.
    if (mask == 0 || current == kNoLanguage ||
        (current < kLanguageCount && (mask & (1u << current)) != 0)) {
        maskOut = mask;
        // Clamped before narrowing: 256 would otherwise become 0, which is the language ZH.
        currentOut = current > kNoLanguage ? kNoLanguage : static_cast<uint8_t>(current);
        return 0;
    }
    UPDATE_REPORT("Default language(%u) is not in support language(%u).", current, mask);
    return -1;
}

int UPDATE_WriteLanguageCfg(const char* path, uint32_t mask, uint8_t current) {
    // Made anew: a link at the name is removed, never written through.
    UniqueFd fd = FUNC_CreateNew(path, 0666);
    UniqueFile file(fd.ok() ? fdopen(fd.get(), "w") : nullptr);
    if (!file) {
        UPDATE_REPORT("Failed to open %s.", path);
        return -1;
    }
    fd.fd = -1; // the stream owns it
    FILE* f = file.get();
    std::fputs("@@\r\n", f);
    std::fputs("E_CONFIG_VER:1.00\r\n", f);
    if (current != kNoLanguage && current < kLanguageCount) {
        Text<64> line;
        line.format("DEFAULT_LANGUAGE:%s", kLanguageTable[current].Code);
        std::fprintf(f, "%s\r\n", line.c_str());
    }
    if (mask != 0) {
        Text<64> line;
        // Hexadecimal without a prefix, although the XML gives the mask in decimal: 1023 is
        // written as 3ff.
        line.format("SUPPORT_LANGUAGE:%x", mask);
        std::fprintf(f, "%s\r\n", line.c_str());
    }
    std::fputs("$$\r\n", f);
    // A file cut short (a full /tmp) is not loaded.
    bool failed = std::ferror(f) != 0;
    // The error flag is read beforehand because the stream is gone after the close. fclose stands
    // first so that it runs in either case; it flushes the buffered text, so a full file system
    // may show only here. release keeps the deleter from closing a second time.
    if (std::fclose(file.release()) != 0 || failed) {
        UPDATE_REPORT("Failed to write %s.", path);
        return -2;
    }
    return 0;
}

void UPDATE_LoadLanguageCfg(const LANGUAGE_PATHS_S& paths) {
    uint32_t mask = 0;
    uint8_t current = kNoLanguage;
    if (UPDATE_GetXmlLanguage(mask, current, paths) != 0) {
        return;
    }
    UPDATE_REPORT("Get xml language default:%u, support:%d.", current, static_cast<int>(mask));
    int written = UPDATE_WriteLanguageCfg(paths.CfgFile, mask, current);
    if (written == -1) {
        return;
    }
    // A file cut short is not loaded, but removed all the same.
    if (written == 0) {
        long rc = UPDATE_LoadCfgInfo(paths.CfgFile);
        if (rc != 0) {
            UPDATE_REPORT("Failed to load %s, %ld.", paths.CfgFile, rc);
        }
    }
    CustomCmd remove;
    // The path is quoted so that blanks or shell characters in it stay part of one argument; the
    // removal's own result is not looked at.
    if (CUSTOM_BuildCommand(remove, "rm -f %s", FUNC_Quote(paths.CfgFile).c_str())) {
        FUNC_System(remove.c_str());
    }
}
