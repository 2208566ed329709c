#include "fetch/progress.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "fetch/download.h"
#include "run/lock.h"
#include "run/paths.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> TmpEntries() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class InRecorderProgress : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_UNLESS_IN_RECORDER();
        UPDATE_ResetProgress();
        DownloadStat = {};
        fs::remove(kRateFilePath);
        fs::remove(kDownloadStatPath);
    }
    void TearDown() override {
        DownloadStat = {};
        UPDATE_ResetProgress();
    }
    static std::string Published() { return testutil::ReadFile(kRateFilePath); }
};

TEST_F(InRecorderProgress, WritesTheValueAlone) {
    UPDATE_SetRate(65);
    EXPECT_EQ(Published(), "65");
    EXPECT_EQ(UpdateProgress.Percent, 65);
    UPDATE_SetRate(5);
    EXPECT_EQ(Published(), "5");
    UPDATE_SetRate(kRateFailed);
    EXPECT_EQ(Published(), "101");
    EXPECT_EQ(UpdateProgress.ErrorCode, -1);
    EXPECT_EQ(UpdateProgress.Percent, 5);
}

TEST_F(InRecorderProgress, FoldsTheDownloadRateIn) {
    DownloadStat.Url.set("http://127.0.0.1/Program.bin");
    struct {
        const char* status;
        uint32_t value;
        const char* published;
    } cases[] = {
        {"Stat:0,DownladRate:37", 0, "18"},
        {"Stat:1,DownladRate:0", 0, "0"},
        {"Stat:0,DownladRate:100", 20, "60"},
        {"Stat:0,DownladRate:100", 100, "100"},
        {"Stat:0,DownladRate:100", 65, "82"},
        {"Stat:0,DownladRate:100", 101, "101"},
        // A rate beyond 100 counts as 100: the progress never passes 100.
        {"Stat:0,DownladRate:250", 100, "100"},
        {"Stat:0,DownladRate:250", 0, "50"},
        {"Stat:1,DownladRate:4294967295", 20, "60"},
    };
    for (const auto& c : cases) {
        testutil::WriteFile(kDownloadStatPath, c.status);
        UPDATE_SetRate(c.value);
        EXPECT_EQ(Published(), c.published) << c.status << " " << c.value;
    }
}

TEST_F(InRecorderProgress, FailedDownloadBecomesFailure) {
    DownloadStat.Url.set("http://127.0.0.1/Program.bin");
    testutil::WriteFile("/tmp/Program.bin", "partial");
    testutil::WriteFile("/tmp/keep.me", "other");
    testutil::WriteFile(kDownloadStatPath, "Stat:2,DownladRate:100");
    std::set<std::string> before = TmpEntries();

    testing::internal::CaptureStdout();
    UPDATE_SetRate(100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Download failed err is[2]\n");
    EXPECT_EQ(Published(), "101");
    EXPECT_EQ(UpdateProgress.ErrorCode, -1);

    std::set<std::string> after = TmpEntries();
    before.erase("Program.bin");
    before.erase("download_stat.log");
    before.insert("update_rate.log");
    EXPECT_EQ(after, before);

    // With the status file gone the download counts as failed (stat 4).
    UPDATE_ResetProgress();
    testing::internal::CaptureStdout();
    UPDATE_SetRate(40);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Download failed err is[4]\n");
    EXPECT_EQ(Published(), "101");

    // A status file that says nothing (empty, or not a status) is no
    // download in progress either: it cannot be read as one.
    for (const char* text : {"", "garbage", "\n"}) {
        UPDATE_ResetProgress();
        testutil::WriteFile(kDownloadStatPath, text);
        testing::internal::CaptureStdout();
        UPDATE_SetRate(40);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Download failed err is[5]\n")
            << "[" << text << "]";
        EXPECT_EQ(Published(), "101");
    }
}

TEST_F(InRecorderProgress, ReadsTheStatusRecord) {
    uint32_t rate = 9;
    uint32_t stat = 9;
    UPDATE_ReadDownloadStat(rate, stat);
    EXPECT_EQ(stat, 4u);
    EXPECT_EQ(rate, 0u);
    testutil::WriteFile(kDownloadStatPath, "Stat:0,Downlad");
    UPDATE_ReadDownloadStat(rate, stat);
    EXPECT_EQ(stat, 0u);
    EXPECT_EQ(rate, 0u);
    testutil::WriteFile(kDownloadStatPath, "");
    UPDATE_ReadDownloadStat(rate, stat);
    EXPECT_EQ(stat, 5u);
    EXPECT_EQ(rate, 0u);
    testutil::WriteFile(kDownloadStatPath, "Stat:3,DownladRate:77");
    UPDATE_ReadDownloadStat(rate, stat);
    EXPECT_EQ(stat, 3u);
    EXPECT_EQ(rate, 77u);
}

TEST_F(InRecorderProgress, FailureIsNeverSeenWithoutItsCode) {
    // A watcher spinning on the record while failures are published must see
    // either no failure or the failure with its own code, never the -1 that
    // stands for "failed, code not yet known": scripts read the exit status.
    std::atomic<bool> stop{false};
    std::atomic<long> looks{0};
    std::atomic<long> wrong{0};
    std::atomic<long> seen{0};
    std::thread watcher([&] {
        while (!stop.load()) {
            Locked hold(ProgressLock);
            ++looks;
            int32_t code = UpdateProgress.ErrorCode;
            if (code == -1) {
                ++wrong;
            } else if (code != 0) {
                ++seen;
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        UPDATE_ResetProgress();
        UPDATE_ReportFail(-4);
        if (i % 100 == 0) {
            // Now and then the watcher surely looks at a published failure
            // (a mutex lets the thread that just let go take it again, so a
            // busy machine may never let it in otherwise).
            const long before = looks.load();
            const int64_t end = MonotonicNanos() + 1000000000LL;
            while (looks.load() == before && MonotonicNanos() < end) {
                std::this_thread::yield();
            }
        }
    }
    stop = true;
    watcher.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(Published(), "101");
    // A failure without a code of its own still counts as a failure.
    UPDATE_ResetProgress();
    UPDATE_ReportFail(0);
    EXPECT_EQ(UpdateProgress.ErrorCode, -1);
    // Nor does one that would exit 0 (a raw wait status of exit status 1).
    UPDATE_ResetProgress();
    UPDATE_ReportFail(256);
    EXPECT_EQ(UpdateProgress.ErrorCode, -1);
}

// A failed download publishes 101 (-1, "failed, code not yet known") a moment
// before the update thread reports its own code: the watch ends with that
// code while the thread still runs, and with the -1 only once the thread has
// ended without one or the bounded wait is over.
TEST_F(InRecorderProgress, TheWatchEndsWithTheThreadsOwnCode) {
    struct {
        int32_t code; // reported by the thread after the 101, 0 for none
        bool ended;   // the thread ends after that
        int result;
    } cases[] = {
        {4, false, 4},
        {2, true, 2},
        {0, true, -1},
        {0, false, -1},
    };
    for (const auto& c : cases) {
        UPDATE_ResetProgress();
        std::thread publisher([&c] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            UPDATE_SetRate(kRateFailed);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (c.code != 0) {
                UPDATE_ReportFail(c.code);
            }
            if (c.ended) {
                UPDATE_EndPublishing();
            }
        });
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_Watch(1000, 600, 400), c.result) << c.code;
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Begin to start watch!\nerr:" + std::to_string(c.result) + "!\n");
        publisher.join();
    }
}

// A rate that does not parse is 0; a file without a status that parses tells
// nothing about a download and counts as unreadable (5), never as one in
// progress (0).
TEST(ParseDownloadStat, ARateThatDoesNotParseIsZeroAStatusIsUnreadable) {
    using namespace std::string_view_literals;
    struct {
        std::string_view text;
        uint32_t stat;
        uint32_t rate;
    } cases[] = {
        {"Stat:3,DownladRate:77", 3, 77},
        {"Stat:0,DownladRate:100\n", 0, 100},
        {"Stat:1,DownladRate:", 1, 0},
        {"Stat:0,Downlad", 0, 0},
        {"Stat:2", 2, 0},
        {"Stat: 4,DownladRate: 9", 4, 9},
        {"Stat:x,DownladRate:9", 5, 0},
        {"stat:3,DownladRate:9", 5, 0},
        {"", 5, 0},
        {"Stat:5\0,DownladRate:9"sv, 5, 0},
        {"Stat:\0007"sv, 5, 0},
    };
    for (const auto& c : cases) {
        uint32_t rate = 99;
        uint32_t stat = 99;
        UPDATE_ParseDownloadStat(c.text, rate, stat);
        EXPECT_EQ(stat, c.stat) << c.text;
        EXPECT_EQ(rate, c.rate) << c.text;
    }
}

} // namespace
