/*
 * Runs UPDATE_Watch on the test's thread while a second thread publishes progress, and checks the
 * watch's result and console output. The two meet only in the shared progress record, which is
 * reset around each test. A publisher must be joined before the record is reset or another one
 * starts.
 */
#include "fetch/progress.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

class Watch : public ::testing::Test {
  protected:
    void SetUp() override { UPDATE_ResetProgress(); }
    // Joins before the reset, so that a late value cannot land in the next test's record.
    // Destroying a thread that is still joinable would end the program.
    void TearDown() override {
        if (publisher.joinable()) {
            publisher.join();
        }
        UPDATE_ResetProgress();
    }
    // Publishes the values one by one, a few milliseconds apart.
    void Publish(std::vector<int32_t> values, int32_t error = 0, int32_t done = 0) {
        // Captures copies, because Publish returns while the thread still needs the values.
        publisher = std::thread([values, error, done] {
            for (int32_t v : values) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                UPDATE_SetProgress(0, v, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            // With neither set, the last value alone has to end the watch, as 100 does.
            if (error != 0 || done != 0) {
                UPDATE_SetProgress(error, 0, done);
            }
        });
    }
    std::thread publisher;
};

TEST_F(Watch, EndsOnCompletionFailureOrCheckDone) {
    struct {
        std::vector<int32_t> values;
        int32_t error;
        int32_t done;
        int result;
        std::string console;
    } cases[] = {
        {{20, 60, 99, 100}, 0, 0, 0, "Begin to start watch!\n"},
        {{20, 60}, -4, 0, -4, "Begin to start watch!\nerr:-4!\n"},
        {{}, 0, 1, 0, "Begin to start watch!\n"},
        {{101}, 0, 0, 0, "Begin to start watch!\n"},
    };
    for (auto& c : cases) {
        // The 100 left by the first case would otherwise end the next watch at once.
        UPDATE_ResetProgress();
        Publish(c.values, c.error, c.done);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_Watch(1, 1000), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console);
        publisher.join();
    }
}

TEST_F(Watch, StallsWhenProgressDoesNotRise) {
    // No value at all, then values that only repeat or fall: both stall.
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_Watch(1, 5), -5);
    // Only the first 40 is a new high; after the last value, 20, nothing more comes.
    Publish({40, 40, 30, 40, 20});
    EXPECT_EQ(UPDATE_Watch(5, 20), -5);
    testing::internal::GetCapturedStdout();
}

TEST_F(Watch, RisingProgressKeepsItAlive) {
    // Each value rises within the stall limit: the watch lasts far longer
    // than the limit alone would allow, and ends with the last value.
    std::vector<int32_t> values;
    for (int32_t v = 1; v <= 100; ++v) {
        values.push_back(v);
    }
    // A hundred sleeps of 3 milliseconds make the run at least 300 milliseconds long.
    Publish(values);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_Watch(1, 40), 0);
    testing::internal::GetCapturedStdout();
}

TEST(SetProgress, ErrorKeepsPercent) {
    UPDATE_ResetProgress();
    UPDATE_SetProgress(0, 65, 0);
    // With an error code set, the 10 and the 1 are ignored: percent stays 65 and Done stays 0.
    UPDATE_SetProgress(-2, 10, 1);
    EXPECT_EQ(UpdateProgress.ErrorCode, -2);
    EXPECT_EQ(UpdateProgress.Percent, 65);
    EXPECT_EQ(UpdateProgress.Done, 0);
    UPDATE_ResetProgress();
}

} // namespace
