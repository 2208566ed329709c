#include "custom/language.h"

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

// A capability file that is not there at all.
const std::string kAbsent = "(absent)";

struct LanguageCase {
    const char* name;
    std::string xml;
    int result;
    uint32_t mask;    // when result is 0
    uint8_t current;  // when result is 0
    std::string file; // the configuration file written for those values
    std::string console;
};

std::string Doc(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n" + body + "\n</DevCap>\n";
}

const std::string kFrame = "@@\r\nE_CONFIG_VER:1.00\r\n";
const std::string kEnd = "$$\r\n";

TEST(Language, CapabilityFileTable) {
    const std::string custom3 = "<Ui><ACustomCfg SupportLanguage=\"3\" Other=\"x\"/></Ui>";
    const LanguageCase cases[] = {
        {"mask 3, current 1", Doc(custom3 + "<Lang><CurLanguage>1</CurLanguage></Lang>"), 0, 3, 1,
         kFrame + "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n" + kEnd, ""},
        {"current not offered", Doc(custom3 + "<CurLanguage>2</CurLanguage>"), -1, 0, 0, "",
         "Default language(2) is not in support language(3).\n"},
        {"no mask attribute, current 25", Doc("<ACustomCfg/><CurLanguage>25</CurLanguage>"), 0, 0,
         25, kFrame + "DEFAULT_LANGUAGE:HU\r\n" + kEnd, ""},
        {"only language 20 offered, no current", Doc("<ACustomCfg SupportLanguage=\"1048576\"/>"),
         0, 1048576, 255, kFrame + "SUPPORT_LANGUAGE:100000\r\n" + kEnd,
         "Current language node is NULL.\n"},
        {"current 40 without mask", Doc("<ACustomCfg/><CurLanguage>40</CurLanguage>"), 0, 0, 40,
         kFrame + kEnd, ""},
        {"current not a number", Doc(custom3 + "<CurLanguage>abc</CurLanguage>"), 0, 3, 255,
         kFrame + "SUPPORT_LANGUAGE:3\r\n" + kEnd, "Failed to change current language(abc).\n"},
        {"no capability file", kAbsent, -1, 0, 0, "", "@ inexistence\n"},
        {"not XML", "<DevCap><ACustomCfg SupportLanguage=\"3\"></DevCap", -1, 0, 0, "",
         "XmlNode is NULL.\n"},
        {"neither setting", Doc("<Other/>"), -1, 0, 0, "",
         "A custom node is NULL.\nCurrent language node is NULL.\n"
         "Default and support language are inexistence.\n"},
        {"mask beyond 32 bits",
         Doc("<ACustomCfg SupportLanguage=\"99999999999\"/><CurLanguage>5</CurLanguage>"), 0,
         0xffffffffu, 5, kFrame + "DEFAULT_LANGUAGE:FR\r\nSUPPORT_LANGUAGE:ffffffff\r\n" + kEnd,
         ""},
        {"language 31 has no code",
         Doc("<ACustomCfg SupportLanguage=\"2147483648\"/><CurLanguage>31</CurLanguage>"), 0,
         0x80000000u, 31, kFrame + "DEFAULT_LANGUAGE:\r\nSUPPORT_LANGUAGE:80000000\r\n" + kEnd, ""},
        {"current above 255 beside a mask", Doc(custom3 + "<CurLanguage>300</CurLanguage>"), -1, 0,
         0, "", "Default language(300) is not in support language(3).\n"},
        {"current above 255 alone", Doc("<CurLanguage>300</CurLanguage>"), 0, 0, 255, kFrame + kEnd,
         "A custom node is NULL.\n"},
        {"current 32 with every bit set",
         Doc("<ACustomCfg SupportLanguage=\"4294967295\"/><CurLanguage>32</CurLanguage>"), -1, 0, 0,
         "", "Default language(32) is not in support language(4294967295).\n"},
        {"mask digits end at a letter",
         Doc("<ACustomCfg SupportLanguage=\"12abc\"/><CurLanguage>2</CurLanguage>"), 0, 12, 2,
         kFrame + "DEFAULT_LANGUAGE:ZH_TW\r\nSUPPORT_LANGUAGE:c\r\n" + kEnd, ""},
        {"first element in document order wins",
         Doc("<A><B><ACustomCfg SupportLanguage=\"1\"/></B></A><ACustomCfg SupportLanguage=\"2\"/>"
             "<CurLanguage>0</CurLanguage><CurLanguage>1</CurLanguage>"),
         0, 1, 0, kFrame + "DEFAULT_LANGUAGE:ZH\r\nSUPPORT_LANGUAGE:1\r\n" + kEnd, ""},
        {"empty current element", Doc(custom3 + "<CurLanguage/>"), 0, 3, 255,
         kFrame + "SUPPORT_LANGUAGE:3\r\n" + kEnd, ""},
        {"current with blanks and a second word",
         Doc(custom3 + "<CurLanguage>\n  1  9\n</CurLanguage>"), 0, 3, 1,
         kFrame + "DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n" + kEnd, ""},
        {"signed mask is no number",
         Doc("<ACustomCfg SupportLanguage=\"-1\"/><CurLanguage>7</CurLanguage>"), 0, 0, 7,
         kFrame + "DEFAULT_LANGUAGE:RU\r\n" + kEnd, ""},
        {"root element itself is not searched",
         "<ACustomCfg SupportLanguage=\"3\"><x/></ACustomCfg>", -1, 0, 0, "",
         "A custom node is NULL.\nCurrent language node is NULL.\n"
         "Default and support language are inexistence.\n"},
    };
    for (const LanguageCase& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        LANGUAGE_PATHS_S paths;
        std::string devcap = dir / "devcap.xml";
        if (c.xml != kAbsent) {
            testutil::WriteFile(devcap, c.xml);
        }
        paths.DevcapFile = devcap.c_str();
        uint32_t mask = 0x5a5a;
        uint8_t current = 77;
        testing::internal::CaptureStdout();
        int rc = UPDATE_GetXmlLanguage(mask, current, paths);
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.result);
        std::string expected = c.console;
        if (auto at = expected.find('@'); at != std::string::npos) {
            expected.replace(at, 1, devcap);
        }
        EXPECT_EQ(console, expected);
        if (c.result != 0) {
            EXPECT_EQ(mask, 0x5a5au);
            EXPECT_EQ(current, 77);
            continue;
        }
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(current, c.current);
        std::string cfg = dir / "cfginfo.txt";
        testutil::WriteFile(cfg, "an older, longer file that must not shine through\n");
        EXPECT_EQ(UPDATE_WriteLanguageCfg(cfg.c_str(), mask, current), 0);
        EXPECT_EQ(testutil::ReadFile(cfg), c.file);
    }
}

TEST(Language, ConfigurationFileThatCannotBeWritten) {
    testutil::TempDir dir;
    std::string missing = dir / "no/such/folder/cfginfo.txt";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_WriteLanguageCfg(missing.c_str(), 3, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open " + missing + ".\n");
    // A file system that takes only a few bytes (here: a file-size limit of
    // 8 bytes): the file would be cut short, so it fails. (The file is made
    // anew at its name, so no device can stand in for a full file system.)
    std::string cut = dir / "cfginfo.txt";
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {};
            limit.rlim_cur = limit.rlim_max = 8;
            setrlimit(RLIMIT_FSIZE, &limit);
            _exit(UPDATE_WriteLanguageCfg(cut.c_str(), 3, 1) == -2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
