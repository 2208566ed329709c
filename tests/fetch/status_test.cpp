// The status file for field tools and the last-result record: their JSON, the
// reason a failure is given, and how the files are replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fetch/status.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/request.h"
#include "testutil.h"

static constexpr char kLogModule[] = "update";

namespace fs = std::filesystem;

namespace {

TEST(StatusJson, TextsAreAlwaysValidStrings) {
    const struct {
        // A std::string and not a char pointer, so that a text can hold a zero byte: the last case
        // passes its length, 3, since the literal alone would end after "a".
        std::string text;
        const char* json;
    } cases[] = {
        {"", "\"\""},
        {"kernel", "\"kernel\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nend\t", "\"line\\u000aend\\u0009\""},
        {std::string("\xe4\x7f\x01", 3), "\"\\u00e4\\u007f\\u0001\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(STATUS_JsonString(c.text), c.json) << c.json;
    }
}

// The reported lines of a failure, oldest first, and the reason they give.
TEST(StatusReason, IsTheLastLineThatSaysWhy) {
    struct Case {
        const char* Name;
        // Captureless lambdas convert to this plain pointer. Each one makes its reports in the
        // order a run would, and the reason is then picked from what was kept.
        void (*Report)();
        const char* Reason;
    };
    const Case cases[] = {
        {"fetch",
         [] {
             // Going back from the newest line, "compare version failed." and "Get remote bin file
             // failed." only pass a failure on, so the third from the end is the reason. The
             // "loading" line before it is not a failure.
             UPDATE_REPORT("loading Program.bin....");
             UPDATE_REPORT("load bin file failed! please try again!");
             UPDATE_REPORT("Get remote bin file failed.");
             UPDATE_REPORT("compare version failed.");
         },
         "load bin file failed! please try again!"},
        {"board",
         [] {
             UPDATE_REPORT("Board type is not compatible.");
             UPDATE_REPORT("check update valid failed.");
         },
         "Board type is not compatible."},
        {"write",
         [] {
             // Both later lines only add the return code to the failure, so they are passed over
             // although they are newer.
             UPDATE_REPORT("NAND flash write final failed.");
             UPDATE_REPORT("update %s failed! ulRet=%d\n", "All.bin", -1);
             UPDATE_REPORT("update failed! please try again!, ulRet=%d\n", -1);
         },
         "NAND flash write final failed."},
        {"line ends inside", [] { UPDATE_REPORT("\nfailed to update back env iRet %d.\n", -1); },
         "failed to update back env iRet -1."},
        {"nothing but a wrapper", [] { UPDATE_REPORT("compare version failed."); },
         "compare version failed."},
        {"nothing reported", [] {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Reports outlive the case that made them: without this the last case, which reports
        // nothing and expects an empty reason, could find the lines of the case before it.
        LOG_ForgetReports();
        c.Report();
        EXPECT_EQ(STATUS_ReasonFromReports(), c.Reason);
    }
    LOG_ForgetReports();
}

// These tests write to fixed system paths, so they run only in the recorder environment. Each
// starts without status, result or package file and without kept reports, because the tests check
// both that files appear and that they stay absent.
class InRecorderStatus : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_UNLESS_IN_RECORDER();
        fs::remove(kStatusPath);
        fs::remove(kResultPath);
        fs::remove(kPackagePath);
        LOG_ForgetReports();
    }
    // Ends a run that a test has left open, as the link test does, so that the next test does not
    // begin inside it.
    void TearDown() override { STATUS_End(0); }

    static std::string Status() { return testutil::ReadFile(kStatusPath); }
    static std::string Result() { return testutil::ReadFile(kResultPath); }
    // Compares raw text, so the order and spacing of the JSON fields are checked too. A comma at
    // the end of a part closes a number: "90," cannot match 900.
    static bool Has(const std::string& json, const std::string& part) {
        return json.find(part) != std::string::npos;
    }
};

// Walks one run through its steps in order, from fetching to a failed write. The status file is
// read after each step, the result file from the start of installing on.
TEST_F(InRecorderStatus, FollowsTheRunAndKeepsTheResult) {
    UpdateRequest req{};
    req.TransType = TRANS_TFTP;
    req.UpdateType = UPDATE_TYPE_ALL;
    STATUS_Begin(req);
    EXPECT_TRUE(Has(Status(), "{\"state\":\"fetching\",\"percent\":0,\"check_only\":false,"))
        << Status();
    EXPECT_TRUE(Has(Status(), "\"fetch\":{\"done\":0,\"total\":null}")) << Status();

    // The client writes into a folder of its own; the file grows there.
    const std::string landing = "/tmp/status-landing";
    fs::create_directories(landing);
    testutil::WriteFile(landing + "/Program.bin", std::string(4096, 'p'));
    // Names the file that is being filled. After the tick its 4096 bytes are the done count, while
    // the total stays null because the full size is not known during the fetch.
    STATUS_Fetching((landing + "/Program.bin").c_str());
    STATUS_Tick();
    EXPECT_TRUE(Has(Status(), "\"fetch\":{\"done\":4096,\"total\":null}")) << Status();
    fs::remove_all(landing);

    // A size other than the 4096 above, so that done and total must come from the finished package
    // and not from the last tick.
    testutil::WriteFile(kPackagePath, std::string(5000, 'p'));
    // The version text is split at the dollar signs: the first field gives "inner" and the third
    // gives "public".
    STATUS_Checking("V2.0.0.9$tag$B1021$77");
    EXPECT_TRUE(Has(Status(), "\"state\":\"checking\"")) << Status();
    EXPECT_TRUE(Has(Status(), "\"fetch\":{\"done\":5000,\"total\":5000}")) << Status();
    EXPECT_TRUE(Has(Status(), "\"package\":{\"public\":\"B1021\",\"inner\":\"V2.0.0.9\"}"));
    EXPECT_FALSE(fs::exists(kResultPath)) << "nothing is installed yet";

    STATUS_Installing();
    EXPECT_TRUE(Has(Status(), "\"state\":\"installing\"")) << Status();
    EXPECT_TRUE(Has(Result(), "\"state\":\"installing\"")) << Result();
    // The type is written as a JSON string with hex digits, not as a number.
    EXPECT_TRUE(Has(Result(), "\"update_type\":\"0x0a3\"")) << Result();
    EXPECT_TRUE(Has(Result(), "\"code\":null")) << "a run that never ends says so: " << Result();

    // The space in the name becomes a hyphen in the JSON, so readers see "slave-kernel".
    STATUS_Writing("slave kernel", "/dev/mtd10", 3000);
    EXPECT_TRUE(Has(Status(), "\"component\":\"slave-kernel\",\"device\":\"/dev/mtd10\""));
    EXPECT_TRUE(Has(Status(), "\"write\":{\"done\":0,\"total\":3000}")) << Status();
    STATUS_Written();
    EXPECT_TRUE(Has(Status(), "\"write\":{\"done\":3000,\"total\":3000}")) << Status();
    // The slave kernel is fully written by now, so this step clears component and device.
    STATUS_Progress(90);
    EXPECT_TRUE(Has(Status(), "\"percent\":90,")) << Status();
    EXPECT_TRUE(Has(Status(), "\"component\":null,\"device\":null")) << Status();

    // No STATUS_Written follows, so the component is still set when the failure comes and stays in
    // the record.
    STATUS_Writing("slave program", "/dev/mtd11", 4000);
    UPDATE_REPORT("NAND flash write final failed.");
    UPDATE_REPORT("update failed! please try again!, ulRet=%d\n", -1);
    // The exit status is the low byte of the code: -1 gives 255. The reason is the first of the
    // two reports, since the second only wraps it.
    STATUS_Failed(-1);
    const std::string failed = Status();
    EXPECT_TRUE(Has(failed, "\"state\":\"failed\"")) << failed;
    EXPECT_TRUE(Has(failed, "\"component\":\"slave-program\"")) << "what failed stays: " << failed;
    EXPECT_TRUE(Has(failed, "\"code\":-1,\"exit_status\":255,"
                            "\"reason\":\"NAND flash write final failed.\""))
        << failed;
    EXPECT_TRUE(Has(Result(), "\"state\":\"failed\"")) << Result();
    EXPECT_TRUE(Has(Result(), "\"reason\":\"NAND flash write final failed.\"")) << Result();

    STATUS_End(-1); // the watch saw the same failure: nothing changes
    EXPECT_EQ(Status(), failed);
}

// STATUS_End alone has to supply the final state here, as no installing or failure call comes
// before it.
TEST_F(InRecorderStatus, EndsThatNoStepPublished) {
    struct Case {
        const char* Name;
        uint16_t CheckFlag;
        int32_t Result;
        const char* State;
        const char* Outcome;
        // Whether a result file exists afterwards. A check leaves none, while a stalled update is
        // recorded even though it never reached STATUS_Installing.
        bool Recorded;
    };
    const Case cases[] = {
        {"a check that passed", 1, 0, "\"state\":\"done\",\"percent\":100,\"check_only\":true",
         "\"code\":0,\"exit_status\":0,\"reason\":null", false},
        {"a stalled update", 0, -5, "\"state\":\"failed\"",
         "\"code\":-5,\"exit_status\":251,\"reason\":\"no progress for 601 seconds\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Keeps a record from an earlier case from being taken for this one's.
        fs::remove(kResultPath);
        UpdateRequest req{};
        req.CheckFlag = c.CheckFlag;
        STATUS_Begin(req);
        STATUS_End(c.Result);
        EXPECT_TRUE(Has(Status(), c.State)) << Status();
        EXPECT_TRUE(Has(Status(), c.Outcome)) << Status();
        EXPECT_EQ(fs::exists(kResultPath), c.Recorded);
        STATUS_Progress(30); // after the end, nothing more is written
        EXPECT_TRUE(Has(Status(), c.State));
    }
}

TEST_F(InRecorderStatus, ALinkUnderTheNameIsReplacedNotFollowed) {
    const std::string target = "/tmp/status-target";
    fs::remove(target);
    // The link dangles on purpose: writing through it would create the target, so a missing target
    // shows that the link was not followed.
    ASSERT_EQ(::symlink(target.c_str(), kStatusPath), 0);
    UpdateRequest req{};
    STATUS_Begin(req);
    EXPECT_FALSE(fs::exists(target));
    struct stat st = {};
    // lstat looks at the name itself, where stat would follow a link and hide that it is still
    // there.
    ASSERT_EQ(::lstat(kStatusPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // No temporary file is left beside it.
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        // rfind from position 0 tests for a prefix. The added dot keeps the status file itself
        // from matching.
        EXPECT_EQ(entry.path().string().rfind(std::string(kStatusPath) + ".", 0), std::string::npos)
            << entry.path();
    }
}

} // namespace
