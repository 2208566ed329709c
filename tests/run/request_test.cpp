/*
 * Runs the updater's command-line handling from raw words to the text handed to a relaunched tool.
 * A table of command lines goes through UPDATE_ParseArgs, and every field of the resulting request
 * and the list of unknown words are compared. Further tests cover over-long values, the usage
 * text, the address checks and the masked start message. The last ones encode a request and its
 * unknown words back into one argument string, mostly by parsing first, so a change in the parser
 * can show up there too.
 */
#include "run/args.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash/profile.h"
#include "run/log.h"
#include "testutil.h"

namespace {

using testutil::Argv;

// One command line and the request it must produce. The rows are filled by position, so a new
// field belongs at the end with a default; put elsewhere, it would shift the values of the
// existing rows.
struct ParseCase {
    const char* name;
    std::vector<std::string> args; // without argument 0
    int result;
    // Bit 0x040 is added to an ordinary update and left out with -loop, so "all" gives 0x0e3 and
    // "all -loop" gives 0x0a3.
    uint16_t updateType; // the bits the words ask for (before the board's mask)
    // Stays 30 unless a query is asked for: -v makes it 20 and -i makes it 0. The order counts,
    // since -v drops the component bits collected so far: "all -v" ends with 0, while "-v all"
    // keeps 0x0a3.
    uint16_t queryType;
    // The rows expect 1 for -ftp, 3 for -local and 5 for -mycloud; 0 stands both for -tftp and for
    // a line without a protocol.
    uint16_t transType;
    // Starts at 1 and is cleared by -w or -wait. -local sets it to 1 again, so "-wait -local
    // /mnt/usb all" reboots, whereas the same words with -wait at the end do not.
    uint16_t rebootFlag;
    uint16_t forceFlag = 0;
    uint16_t checkFlag = 0;
    // Set as soon as -fix has its one value, even a value that is not accepted: "-fix 2" gives
    // fixFlag 1, fixValue 0 and the unknown word "2 ".
    uint16_t fixFlag = 0;
    uint16_t fixValue = 0;
    // The last address wins when the option is repeated. A -mycloud address shows up neither here
    // nor in path.
    const char* remote = "";
    // -u takes the following word whatever it looks like, so "-u -v" names the user "-v" and
    // starts no query. With no word after it, -u is accepted and the default stays.
    const char* user = "admin";
    const char* path = "";
    // Each unknown word is followed by a blank, and words with special characters are put in
    // single quotes for a shell. An inner quote closes the string, is escaped, and opens it again:
    // a'b;c becomes 'a'\''b;c'.
    const char* unknown = "";
};

// Expectations as the words ask; the component bits are then masked with the
// board's capability mask (the added hand-over bit 0x040 is never masked).
const ParseCase kCases[] = {
    {"tftp_three_args_refused", {"-tftp", "1.2.3.4"}, -1, 0, 30, 0, 1},
    {"tftp_four_args", {"-tftp", "1.2.3.4", "all"}, 0, 0x0e3, 30, 0, 1, 0, 0, 0, 0, "1.2.3.4"},
    {"all_loop", {"-tftp", "1.2.3.4", "all", "-loop"}, 0, 0x0a3, 30, 0, 1, 0, 0, 0, 0, "1.2.3.4"},
    {"tftp_eleven_args_refused",
     {"-tftp", "1.2.3.4", "all", "-f", "-f", "-f", "-f", "-f", "-f", "-f"},
     -1,
     0,
     30,
     0,
     1},
    {"ftp_thirteen_args",
     {"-ftp", "1.2.3.4", "all", "-u", "bob", "-p", "pw", "-f", "-f", "-f", "-f", "-w"},
     0,
     0x0e3,
     30,
     1,
     0,
     1,
     0,
     0,
     0,
     "1.2.3.4",
     "bob"},
    {"fix_one", {"-fix", "1"}, 0, 0x040, 30, 0, 1, 0, 0, 1, 1},
    {"fix_two_is_unknown", {"-fix", "2"}, -1, 0x040, 30, 0, 1, 0, 0, 1, 0, "", "admin", "", "2 "},
    {"fix_wrong_count", {"-fix", "1", "0"}, -1, 0, 30, 0, 1},
    {"uimage_program",
     {"-tftp", "1.2.3.4", "uImage", "program"},
     0,
     0x043,
     30,
     0,
     1,
     0,
     0,
     0,
     0,
     "1.2.3.4"},
    {"v_then_all_updates", {"-v", "all"}, 0, 0x0a3, 20, 0, 1},
    {"all_then_v_queries", {"all", "-v"}, 0, 0, 20, 0, 1},
    {"user_takes_v", {"-u", "-v"}, 0, 0x040, 30, 0, 1, 0, 0, 0, 0, "", "-v"},
    {"tvconfig_only_where_supported",
     {"-tftp", "1.2.3.4", "tvconfig"},
     0,
     0x840,
     30,
     0,
     1,
     0,
     0,
     0,
     0,
     "1.2.3.4"},
    {"inner_version", {"-i"}, 0, 0, 0, 0, 1},
    {"help", {"-h"}, 0, 0, 30, 0, 1},
    {"local_after_wait_reboots",
     {"-wait", "-local", "/mnt/usb", "all"},
     0,
     0x0e3,
     30,
     3,
     1,
     0,
     0,
     0,
     0,
     "",
     "admin",
     "/mnt/usb"},
    {"wait_after_local",
     {"-local", "/mnt/usb", "all", "-wait"},
     0,
     0x0e3,
     30,
     3,
     0,
     0,
     0,
     0,
     0,
     "",
     "admin",
     "/mnt/usb"},
    {"web_is_unknown", {"-web", "x"}, -1, 0x040, 30, 0, 1, 0, 0, 0, 0, "", "admin", "", "-web x "},
    {"value_as_last_argument",
     {"-tftp", "1.2.3.4", "all", "-u"},
     0,
     0x0e3,
     30,
     0,
     1,
     0,
     0,
     0,
     0,
     "1.2.3.4"},
    {"value_replaced",
     {"-tftp", "1.1.1.1", "all", "-tftp", "2.2.2.2"},
     0,
     0x0e3,
     30,
     0,
     1,
     0,
     0,
     0,
     0,
     "2.2.2.2"},
    {"check_force_path",
     {"-tftp", "1.2.3.4", "u-boot", "-c", "-f", "-P", "dir"},
     0,
     0x044,
     30,
     0,
     1,
     1,
     1,
     0,
     0,
     "1.2.3.4",
     "admin",
     "dir"},
    {"unknown_with_quote",
     {"-tftp", "1.2.3.4", "all", "a'b;c"},
     -1,
     0x0e3,
     30,
     0,
     1,
     0,
     0,
     0,
     0,
     "1.2.3.4",
     "admin",
     "",
     "'a'\\''b;c' "},
    {"mycloud", {"-mycloud", "http://x/y", "all", "-d"}, 0, 0x0e3, 30, 5, 1},
};

class ParseArgs : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgs, FillsRequest) {
    const ParseCase& c = GetParam();
    // Argument 0 counts towards the limits, so the numbers in the case names are argc:
    // tftp_four_args has three words of its own.
    std::vector<std::string> words = {"update"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Argv argv(words);
    UpdateRequest req{};
    UnknownArgs unknown;
    ASSERT_EQ(FLASH_LoadProfile(), 0);
    EXPECT_EQ(UPDATE_ParseArgs(argv.argc(), argv.argv(), req, unknown), c.result);
    const uint32_t mask = FLASH_GetCapabilityMask();
    // Repeats the parser's masking on the expected side, so the table holds on any board. With a
    // mask of 0x003, 0x0e3 becomes 0x043: 0x0a3 is cut down to 0x003 and 0x040 is put back.
    const uint32_t expected = (c.updateType & 0x040) | (c.updateType & ~0x040u & mask);
    EXPECT_EQ(req.UpdateType, expected);
    EXPECT_EQ(req.QueryType, c.queryType);
    EXPECT_EQ(req.TransType, c.transType);
    EXPECT_EQ(req.RebootFlag, c.rebootFlag);
    EXPECT_EQ(req.ForceFlag, c.forceFlag);
    EXPECT_EQ(req.CheckFlag, c.checkFlag);
    EXPECT_EQ(req.FixFlag, c.fixFlag);
    EXPECT_EQ(req.FixValue, c.fixValue);
    EXPECT_EQ(req.Remote.view(), c.remote);
    EXPECT_EQ(req.User.view(), c.user);
    EXPECT_EQ(req.Path.view(), c.path);
    EXPECT_EQ(unknown.view(), c.unknown);
}

// Case names become part of the test name, as in Table/ParseArgs.FillsRequest/fix_one, so they
// must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ParseArgs, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseArgs, RefusesValuesLongerThanTheirFieldAndKeepsDefaults) {
    // A value at its field's limit is taken whole; one character more is
    // refused (a cut value would name another user, folder or address).
    struct {
        std::vector<std::string> args;
        int result;
        const char* console;
    } cases[] = {
        {{"-ftp", "1.2.3.4", "all", "-p", std::string(31, 'p')}, 0, ""},
        {{"-ftp", "1.2.3.4", "all", "-p", std::string(32, 'p')},
         kParseRefused,
         "The value of -p is too long: 32 characters, at most 31\n"},
        {{"-ftp", "1.2.3.4", "all", "-u", std::string(40, 'u')},
         kParseRefused,
         "The value of -u is too long: 40 characters, at most 31\n"},
        {{"-tftp", "1.2.3.4", "all", "-P", std::string(511, 'd')}, 0, ""},
        {{"-tftp", "1.2.3.4", "all", "-P", std::string(700, 'd')},
         kParseRefused,
         "The value of -P is too long: 700 characters, at most 511\n"},
        {{"-local", std::string(512, 'l'), "all"},
         kParseRefused,
         "The value of -local is too long: 512 characters, at most 511\n"},
        {{"-tftp", std::string(32, '1'), "all"},
         kParseRefused,
         "The value of -tftp is too long: 32 characters, at most 31\n"},
        // The cloud address is the download's to judge: kept at 255.
        {{"-mycloud", std::string(256, 'u'), "all"}, 0, ""},
        // Refused even beside an unknown argument: no hand-over either.
        {{"-ftp", "1.2.3.4", "all", "-x", "-u", std::string(40, 'u')},
         kParseRefused,
         "The value of -u is too long: 40 characters, at most 31\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"update"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        Argv argv(words);
        UpdateRequest req{};
        UnknownArgs unknown;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_ParseArgs(argv.argc(), argv.argv(), req, unknown), c.result);
        // The whole output is compared, so an accepted value must print nothing, and a refused one
        // exactly its single line, even with an unknown word beside it.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
    }

    Argv plain({"update", "-tftp", "1.2.3.4", "all"});
    UpdateRequest def{};
    UnknownArgs unknown;
    EXPECT_EQ(UPDATE_ParseArgs(plain.argc(), plain.argv(), def, unknown), 0);
    EXPECT_EQ(def.Password.view(), kBuildFtpPassword);
}

TEST(ParseArgs, UnknownListKeepsWholeWordsOnly) {
    // The -local form is needed for a line this long: -tftp is already refused at 11 arguments,
    // before any word reaches the unknown list.
    std::vector<std::string> words = {"update", "-local", "/x"};
    // Words the list must quote (each holds a blank).
    for (int i = 0; i < 40; ++i) {
        words.push_back(std::string(10, static_cast<char>('a' + i % 26)) + " " +
                        std::string(9, static_cast<char>('a' + i % 26)));
    }
    Argv argv(words);
    UpdateRequest req{};
    UnknownArgs unknown;
    EXPECT_EQ(UPDATE_ParseArgs(argv.argc(), argv.argv(), req, unknown), -1);
    // Each word is 20 characters, 2 quotes and a blank: 22 of them fit in 511.
    EXPECT_EQ(unknown.size(), 22u * 23u);
    // A closing quote and a blank at the end show that the last word is complete. A 23rd word
    // would need 529 characters, and cutting it to fit would leave a quote open.
    EXPECT_EQ(unknown.view().substr(unknown.size() - 2), "' ");
}

TEST(Usage, PrintsTheHelpText) {
    testing::internal::CaptureStdout();
    UPDATE_Usage();
    std::string out = testing::internal::GetCapturedStdout();
    const char* expected = "Update v2.01\n"
                           "update software of device.\n\n"
                           "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
                           "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
                           "PROTOCOL:\n"
                           "        -tftp           load remote file with tftp protocol\n"
                           "        -ftp            load remote file with  ftp protocol\n"
                           "        -local          load file from local path\n"
                           "        -mycloud        load file from cloud\n"
                           "FILE:\n"
                           "        all             update uImage, program and webctrl of device\n"
                           "        uImage          update uImage  of device\n"
                           "        program         update program of device\n"
                           "        config          update config of device\n"
                           "        u-boot          update u-boot  of device\n"
                           "        activex         update activex and logo of device\n"
                           "        slaveuboot      update slave uboot of device\n"
                           "        slavekernel     update slave kernel of device\n"
                           "        slaveprogram    update slave program of device\n"
                           "OPTION:\n"
                           "        -username ftp username to be used\n"
                           "        -password ftp password to be used\n"
                           "        -reboot   reboot  device after update\n"
                           "        -wait     not reboot device after update\n"
                           "        -force    force update and ignore version\n"
                           "        -path     path of files in tftp or ftp server\n"
                           "        -help     print help\n";
    // The slave entries depend on the board, so the mask picks the check. With one of the 0x700
    // bits set the full text must match; without them just the absence of "slave" is tested, not
    // the remaining lines.
    if (FLASH_GetCapabilityMask() & 0x700) {
        EXPECT_EQ(out, expected);
    } else {
        EXPECT_EQ(out.find("slave"), std::string::npos);
    }
}

TEST(CheckIpAddr, AcceptsDottedQuadsBySyntaxOnly) {
    struct {
        const char* addr;
        int result;
        const char* console;
    } cases[] = {
        {"127.0.0.1", 0, ""},
        {"999.1.1.1", 0, ""},
        {"1.2.3", -1, "ip address  error(i)\n"},
        {"1..2.3", -1, "ip address  error(j)\n"},
        {"1.2.3.4.5", -1, "ip address  error(i)\n"},
        {"1.2.3.1234", -1, "ip address  error(i)\n"},
        {"1234.2.3.4", -1, "ip address  error(j)\n"},
        {"1.2.3.", -1, "ip address  error(i)\n"},
        {"1.2.3.x", -1, ""},
        {"", -1, "ip address  error(i)\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckIpAddr(c.addr), c.result) << c.addr;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.addr;
    }
}

TEST(CheckRemote, NeedsAnAddressForTftpAndFtpOnly) {
    UpdateRequest req{};
    req.TransType = TRANS_LOCAL;
    EXPECT_EQ(UPDATE_CheckRemote(req), 0);
    req.TransType = TRANS_MYCLOUD;
    EXPECT_EQ(UPDATE_CheckRemote(req), 0);

    req.TransType = TRANS_FTP;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemote(req), -1);
    // rfind with position 0 can match only at the very start, so this asks whether the output
    // begins with the usage text. An empty address brings up the help, not an "invalid remote
    // address" line.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Update v2.01\n", 0), 0u);

    // UPDATE_CheckIpAddr prints nothing for this address, as the table above shows, so the message
    // below is the entire output.
    req.Remote.set("1.2.3.x");
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemote(req), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid remote address: 1.2.3.x\n");
}

// Both spellings of the option must be masked, each with six asterisks whatever the password's
// length, so the output does not give the length away either. The request keeps the later value,
// but the earlier one is still among the arguments and has to be hidden as well.
TEST(LogStart, MasksThePassword) {
    testutil::TempDir dir;
    ASSERT_TRUE(LOG_Open((dir / "update.log").c_str()));
    Argv argv({"update", "-ftp", "1.2.3.4", "all", "-u", "bob", "-password",
               "s3cret-and-long-password-here", "-p", "x"});
    UpdateRequest req{};
    UnknownArgs unknown;
    ASSERT_EQ(UPDATE_ParseArgs(argv.argc(), argv.argv(), req, unknown), 0);
    testing::internal::CaptureStdout();
    UPDATE_LogStart(argv.argc(), argv.argv(), req);
    std::string console = testing::internal::GetCapturedStdout();
    LOG_Close();
    std::string log = testutil::ReadFile(dir / "update.log");
    EXPECT_EQ(console, "Start update process: update -ftp 1.2.3.4 all -u bob -password ****** -p "
                       "****** \n");
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    // Every joined word is followed by a blank, so an unmasked last password would end its line as
    // " x ".
    EXPECT_EQ(log.find(" x \n"), std::string::npos);
    auto messages = testutil::LogMessages(dir / "update.log");
    ASSERT_EQ(messages.size(), 2u);
    std::string expected = "TransType:1, UpdateType:";
    expected += std::to_string(req.UpdateType);
    expected += ", ForceFlag:0, remote:1.2.3.4, user:bob, password:******";
    // The second message goes to the log file alone; the console comparison above has room for the
    // first one only.
    EXPECT_EQ(messages[1], expected);
}

TEST(LogStart, CutsTheJoinedArguments) {
    std::vector<std::string> words = {"update", "-local", "/p"};
    for (int i = 0; i < 30; ++i) {
        words.push_back(std::string(30, 'w'));
    }
    Argv argv(words);
    UpdateRequest req{};
    testing::internal::CaptureStdout();
    UPDATE_LogStart(argv.argc(), argv.argv(), req);
    std::string console = testing::internal::GetCapturedStdout();
    // The joined words would take 947 characters: 17 for the first three and 30 times 31 for the
    // rest. They are cut to 511, and the extra 1 is the line end.
    EXPECT_EQ(console.size(), std::string("Start update process: ").size() + 511 + 1);
}

// A word is written when the bits name exactly one known choice. For anything else fallback
// decides: 0x003 gives "all " with 0 and an empty text with 1, where the caller gets no component
// word at all.
TEST(Encode, RelaunchWords) {
    struct {
        uint32_t bits;
        int fallback;
        const char* text;
    } cases[] = {
        {0x001, 1, "uImage "},       {0x004, 0, "uboot "}, {0x0a3, 1, "all "},
        {0x400, 1, "slaveprogram "}, {0x003, 1, ""},       {0x003, 0, "all "},
        {0x010, 0, "all "},          {0x800, 1, ""},
    };
    for (const auto& c : cases) {
        UpdatePara para;
        UPDATE_EncodeType(c.bits, c.fallback, para);
        EXPECT_EQ(para.view(), c.text) << c.bits;
    }
    // UPDATE_EncodeFlags appends and puts a blank before each flag, hence the two blanks after
    // "all". Its first number asks for -f; the second selects -r when 1 and -w when 0.
    UpdatePara flags("all ");
    UPDATE_EncodeFlags(1, 0, flags);
    EXPECT_EQ(flags.view(), "all  -f -w");
    UpdatePara reboot;
    UPDATE_EncodeFlags(0, 1, reboot);
    EXPECT_EQ(reboot.view(), " -r");
}

TEST(Encode, ParaFromRequestAndUnknownArguments) {
    Argv argv({"update", "-tftp", "1.2.3.4", "uImage", "program", "-f", "-w", "--new", "x y"});
    UpdateRequest req{};
    UnknownArgs unknown;
    ASSERT_EQ(UPDATE_ParseArgs(argv.argc(), argv.argv(), req, unknown), -1);
    // The old content must be replaced, not extended. Two components have no single word, so the
    // text starts with the flags and the choice of uImage and program is not passed on.
    UpdatePara para("stale");
    UPDATE_EncodePara(req, unknown, para);
    EXPECT_EQ(para.view(), "-f -w --new 'x y' ");

    Argv single({"update", "-tftp", "1.2.3.4", "uboot", "--new"});
    UpdateRequest one{};
    UnknownArgs unknownOne;
    UPDATE_ParseArgs(single.argc(), single.argv(), one, unknownOne);
    // The 0x040 bit that parsing adds must not hide a single component: the word is still found.
    UPDATE_EncodePara(one, unknownOne, para);
    EXPECT_EQ(para.view(), "uboot --new ");

    // A check-only run stays one in the hands of the tool that takes it over.
    const struct {
        std::vector<std::string> args;
        const char* para;
    } checks[] = {
        {{"update", "-tftp", "1.2.3.4", "all", "-check", "-someword"}, "all -check -someword "},
        {{"update", "-tftp", "1.2.3.4", "all", "-c", "-f", "-w", "-x"}, "all -f -w -check -x "},
        {{"update", "-local", "/p", "-someword", "-c"}, "-check -someword "},
    };
    // The order of the output is fixed as component, -f, -w, -check, then the unknown words,
    // wherever they stood on the command line. In the third case -c comes last but is written
    // first, and no component was named, so none appears.
    for (const auto& c : checks) {
        Argv words(c.args);
        UpdateRequest req{};
        UnknownArgs unknownWords;
        ASSERT_EQ(UPDATE_ParseArgs(words.argc(), words.argv(), req, unknownWords), -1);
        UPDATE_EncodePara(req, unknownWords, para);
        EXPECT_EQ(para.view(), c.para);
    }
}

TEST(Encode, ParaKeepsUnknownWordsWhole) {
    // 21 words of 20 characters that must be quoted (23 each, quoted with a
    // blank) and one of 27 quoted whose blank lies inside its quotes: a list
    // of 511 characters.
    std::vector<std::string> words = {"update", "-local", "/x", "uboot", "-f", "-w"};
    for (int i = 0; i < 21; ++i) {
        // The exclamation mark forces the quoting: 19 letters and the mark make 20 characters, two
        // quotes and the blank bring them to 23, and 21 such words fill 483.
        words.push_back(std::string(19, static_cast<char>('a' + i)) + "!");
    }
    words.push_back("q' " + std::string(19, 'r'));
    Argv argv(words);
    UpdateRequest req{};
    UnknownArgs unknown;
    ASSERT_EQ(UPDATE_ParseArgs(argv.argc(), argv.argv(), req, unknown), -1);
    ASSERT_EQ(unknown.size(), 511u);
    // Offset 483 is where the last word starts; its 27 quoted characters and the blank complete
    // the 511.
    ASSERT_EQ(unknown.view().substr(483), "'q'\\'' rrrrrrrrrrrrrrrrrrr' ");
    // After "uboot -f -w " the last word no longer fits: it is left out, not
    // cut at its inner blank.
    UpdatePara para;
    UPDATE_EncodePara(req, unknown, para);
    // The prefix takes 12 characters, so the text ends at 12 + 483 = 495; with the last word's 28
    // it would have reached 523.
    EXPECT_EQ(para.view(), "uboot -f -w " + std::string(unknown.view().substr(0, 483)));
}

} // namespace
