#include "sequence/thread.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "fetch/progress.h"

namespace {

std::atomic<int> g_seenTransType{-1};
std::atomic<bool> g_release{false};

void CopyChecker(const UpdateRequest& req) {
    while (!g_release.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The caller's record is gone by now; this one is the thread's own.
    g_seenTransType = req.TransType;
    UPDATE_SetProgress(0, 100, 0);
}

TEST(UpdateThread, OwnsItsRequestAndAnnouncesItsEnd) {
    UPDATE_ResetProgress();
    auto req = std::make_unique<UpdateRequest>();
    req->TransType = TRANS_FTP;
    ASSERT_EQ(UPDATE_StartThread(CopyChecker, *req), 0);
    EXPECT_TRUE(UPDATE_ThreadRunning());
    req.reset();
    EXPECT_FALSE(UPDATE_WaitThread(0));
    g_release = true;
    EXPECT_TRUE(UPDATE_WaitThread(10));
    EXPECT_FALSE(UPDATE_ThreadRunning());
    EXPECT_EQ(g_seenTransType.load(), TRANS_FTP);
    UPDATE_ResetProgress();
}

} // namespace
