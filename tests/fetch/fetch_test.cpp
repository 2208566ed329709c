#include "fetch/fetch.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fetch/bounds.h"
#include "run/log.h"
#include "run/paths.h"
#include "testutil.h"

namespace {

std::string Build(uint16_t trans, const std::string& name, const std::string& user = "admin",
                  const std::string& password = "pw", int* result = nullptr) {
    FetchCmd cmd;
    int r = UPDATE_BuildGetCmd(trans, "127.0.0.1", user.c_str(), password.c_str(), name.c_str(), "",
                               cmd);
    if (result != nullptr) {
        *result = r;
    }
    return cmd.c_str();
}

// The client's error output goes to the log file whenever that file can be
// appended to (also on the hand-over path, where no log is open); without the
// log's folder it stays on the console, since the shell would refuse a
// redirection into a missing folder and run nothing.
TEST(InRecorderFetchCommand, SendsTheClientsErrorsToTheLogWheneverItCanBeAppended) {
    SKIP_UNLESS_IN_RECORDER();
    const std::string tftp = "mkdir -p /tmp;tftp -g -r Program.bin -l /tmp/Program.bin "
                             "127.0.0.1 -b 8192";
    const std::string ftp = "mkdir -p /tmp;ftpget -u admin -p pw 127.0.0.1 "
                            "/tmp/Program.bin Program.bin";
    const std::string redirect = " 2>>/var/log/update.log";
    LOG_Close();
    ASSERT_EQ(std::system("mkdir -p /var/log && rm -f /var/log/update.log"), 0);
    struct {
        const char* setup;
        bool logOpen;
        bool redirected;
    } cases[] = {
        {"true", false, true},                       // no log open, no file yet
        {"touch /var/log/update.log", false, true},  // no log open, the file there
        {"true", true, true},                        // the log open
        {"mv /var/log /var/log.away", false, false}, // no folder for it
        {"mv /var/log.away /var/log", false, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(std::system(c.setup), 0) << c.setup;
        if (c.logOpen) {
            ASSERT_TRUE(LOG_Open("/var/log/update.log"));
        }
        const std::string tail = c.redirected ? redirect : "";
        EXPECT_EQ(Build(TRANS_TFTP, "Program.bin"), tftp + tail) << c.setup;
        EXPECT_EQ(Build(TRANS_FTP, "Program.bin"), ftp + tail) << c.setup;
        LOG_Close();
    }
}

// The deadline of the whole download holds for the TFTP client too: a client
// that is still fetching when it ends is stopped there (not at the client's
// own, longer deadline), with the download's message and code, and no try
// begins once it has passed. Nothing of the file stays.
TEST(FetchOnce, ATftpFetchEndsAtTheDeadlineOfTheWholeDownload) {
    testutil::TempDir dir;
    const std::string local = dir / "Program.bin";
    const std::string marker = dir / "ran";
    const struct {
        const char* what;
        unsigned seconds;   // the download's deadline
        int64_t pastNanos;  // how long ago the download began
        std::string client; // the client's command line
        bool runs;          // whether the client is started at all
    } cases[] = {
        {"a client that hangs", 1, 0, "touch " + marker + "; echo x > " + local + "; sleep 8",
         true},
        {"a try after the deadline", 1, 2000000000, "touch " + marker, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(marker);
        DOWNLOAD_BOUNDS_S bounds = UPDATE_DownloadBounds(local.c_str(), c.seconds);
        bounds.Deadline -= c.pastNanos;
        testing::internal::CaptureStdout();
        const auto start = std::chrono::steady_clock::now();
        int r = UPDATE_FetchOnce(TRANS_TFTP, "127.0.0.1", "", "", "Program.bin", local.c_str(),
                                 c.client.c_str(), bounds);
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, kFailDeadline) << c.what << "\n" << out;
        EXPECT_NE(out.find("The download did not end within 1 seconds: stopped.\n"),
                  std::string::npos)
            << c.what << "\n"
            << out;
        EXPECT_LT(took, std::chrono::seconds(4)) << c.what;
        EXPECT_EQ(std::filesystem::exists(marker), c.runs) << c.what;
        EXPECT_FALSE(std::filesystem::exists(local)) << c.what;
    }
}

TEST(FetchCommand, ACommandThatWouldNotFitIsRefusedNotCut) {
    // The TFTP command around the name is 86 characters with the log open
    // (plain words, none quoted): a name of 425 characters makes 511, one
    // more is refused.
    testutil::TempDir dir;
    ASSERT_TRUE(LOG_Open((dir / "update.log").c_str()));
    int result = 9;
    std::string fits = Build(TRANS_TFTP, std::string(425, 'n'), "admin", "pw", &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fits.size(), 511u);
    EXPECT_EQ(fits.substr(fits.size() - 23), " 2>>/var/log/update.log");
    testing::internal::CaptureStdout();
    std::string cut = Build(TRANS_TFTP, std::string(426, 'n'), "admin", "pw", &result);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "The fetch command is too long: 512 characters, at most 511\n");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(cut, "");
    // Quotes in a value grow its shell word: refused by the quoted length.
    testing::internal::CaptureStdout();
    Build(TRANS_FTP, std::string(100, '\''), std::string(31, '\''), std::string(31, '\''), &result);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1);
    LOG_Close();
}

TEST(PackagePaths, ANameThatWouldNotFitIsRefusedNotCut) {
    struct {
        uint16_t trans;
        std::size_t pathLen;
        int result;
    } cases[] = {
        {TRANS_LOCAL, 499, 0},  // 499 + "/Program.bin" = 511
        {TRANS_LOCAL, 500, -1}, // would open ".../Progra"
        {TRANS_TFTP, 499, 0},
        {TRANS_TFTP, 511, -1},
    };
    for (const auto& c : cases) {
        UpdateRequest req{};
        req.TransType = c.trans;
        req.PathFlag = 1;
        req.Path.set(std::string(c.pathLen, 'd'));
        PackagePath name;
        PackagePath work;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_GetPackagePaths(req, name, work), c.result) << c.pathLen;
        std::string out = testing::internal::GetCapturedStdout();
        if (c.result == 0) {
            EXPECT_EQ(name.view(), std::string(c.pathLen, 'd') + "/Program.bin");
            EXPECT_EQ(out, "");
        } else {
            EXPECT_TRUE(name.empty());
            EXPECT_EQ(out, "The package path is too long: " + std::to_string(c.pathLen + 12) +
                               " characters, at most 511\n");
        }
    }
}

TEST(PackagePaths, CheckedBeforeAnythingRuns) {
    UpdateRequest req{};
    req.TransType = TRANS_FTP;
    req.User.set("admin");
    req.Password.set("pw");
    req.Remote.set("127.0.0.1");
    EXPECT_EQ(UPDATE_CheckFetchFits(req), 0);
    // The longest command (with the log redirection) must fit, even while
    // no log is open.
    LOG_Close();
    req.PathFlag = 1;
    req.Path.set(std::string(380, '\''));
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckFetchFits(req), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("The fetch command is too long: "),
              std::string::npos);
    req.TransType = TRANS_LOCAL;
    req.Path.set(std::string(300, '\''));
    EXPECT_EQ(UPDATE_CheckFetchFits(req), 0);
}

} // namespace
