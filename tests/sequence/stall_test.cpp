// A watch that gives up stops the work: run inside the recorder against an
// FTP port that accepts and never answers, with a watch period of
// milliseconds instead of seconds.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fetch/progress.h"
#include "run/exec.h"
#include "sequence/thread.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// Listens on 127.0.0.1:21, accepts every connection and says nothing.
struct SilentServer {
    int Listener = -1;
    std::atomic<bool> Stop{false};
    std::mutex Lock;
    std::vector<int> Held;
    std::thread Acceptor;

    size_t Connections() {
        std::lock_guard<std::mutex> hold(Lock);
        return Held.size();
    }
    // Whether every connection it holds was closed by the client.
    bool AllClosed() {
        std::lock_guard<std::mutex> hold(Lock);
        for (int fd : Held) {
            pollfd p = {fd, POLLIN, 0};
            char byte;
            if (poll(&p, 1, 0) != 1 || recv(fd, &byte, 1, MSG_DONTWAIT) != 0) {
                return false;
            }
        }
        return true;
    }

    SilentServer() {
        Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(21);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(Listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(Listener, 8), 0);
        Acceptor = std::thread([this] {
            while (!Stop.load()) {
                pollfd p = {Listener, POLLIN, 0};
                if (poll(&p, 1, 20) > 0) {
                    int fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
                    std::lock_guard<std::mutex> hold(Lock);
                    Held.push_back(fd);
                }
            }
        });
    }
    ~SilentServer() {
        Stop = true;
        Acceptor.join();
        for (int fd : Held) {
            close(fd);
        }
        close(Listener);
    }
};

TEST(InRecorderStall, AWatchThatGivesUpEndsTheFetchAndTheThread) {
    SKIP_UNLESS_IN_RECORDER();
    SilentServer server;
    UPDATE_ResetProgress();
    UpdateRequest req{};
    req.TransType = TRANS_FTP;
    req.UpdateType = UPDATE_TYPE_ALL;
    req.RebootFlag = 1;
    req.Remote.set("127.0.0.1");
    req.User.set("admin");
    req.Password.set("pw");

    testing::internal::CaptureStdout();
    ASSERT_EQ(UPDATE_StartThread(UPDATE_LoadUpdate, req), 0);
    for (int i = 0; i < 500 && server.Connections() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    bool clientSeen = server.Connections() > 0;
    // 10 periods of 20 ms without progress: the watch gives up.
    EXPECT_EQ(UPDATE_Watch(20, 10), -5);
    UPDATE_Cancel();
    EXPECT_TRUE(UPDATE_WaitThread(10));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(clientSeen);

    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server.AllClosed()) << "the fetch's connection outlived the watch";
    // One try only (the retries are not started), and nothing after it.
    const std::string watch = "Begin to start watch!\n";
    ASSERT_NE(out.find(watch), std::string::npos) << out;
    out.erase(out.find(watch), watch.size());
    EXPECT_EQ(out, "loading Program.bin....\n"
                   "load bin file failed! please try again!\nGet remote bin file failed.\n"
                   "compare version failed.\n");
    EXPECT_EQ(DaemonsKilled, 0);
    EXPECT_EQ(UPDATE_CheckCancel("Writing the kernel"), -1);
}

} // namespace
