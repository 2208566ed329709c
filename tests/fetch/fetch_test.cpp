#include "fetch/fetch.h"

#include <string>

#include <gtest/gtest.h>

#include "run/log.h"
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

TEST(FetchCommand, SendsTheClientsErrorsToTheLogOnlyWhileItIsOpen) {
    LOG_Close();
    EXPECT_EQ(Build(TRANS_TFTP, "Program.bin"),
              "mkdir -p /tmp;tftp -g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192");
    EXPECT_EQ(Build(TRANS_FTP, "Program.bin"),
              "mkdir -p /tmp;ftpget -u admin -p pw 127.0.0.1 /tmp/Program.bin Program.bin");
    testutil::TempDir dir;
    ASSERT_TRUE(LOG_Open((dir / "update.log").c_str()));
    EXPECT_EQ(Build(TRANS_TFTP, "Program.bin"),
              "mkdir -p /tmp;tftp -g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192 "
              "2>>/var/log/update.log");
    EXPECT_EQ(Build(TRANS_FTP, "Program.bin"),
              "mkdir -p /tmp;ftpget -u admin -p pw 127.0.0.1 /tmp/Program.bin "
              "Program.bin 2>>/var/log/update.log");
    LOG_Close();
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
