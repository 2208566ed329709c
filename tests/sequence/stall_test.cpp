// A watch that gives up stops the work: run inside the recorder against an
// FTP port that accepts and never answers, with a watch period of
// milliseconds instead of seconds.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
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

// Process ids of the container's processes started under that name (the
// recorder's applets run through a journaling wrapper: argument 0 tells).
std::vector<int> Processes(const std::string& name) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/real")) {
        std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string argv0 = testutil::ReadFile(entry.path().string() + "/cmdline").c_str();
        std::string base = argv0.substr(argv0.rfind('/') + 1);
        std::string stat = testutil::ReadFile(entry.path().string() + "/stat");
        if (base == name && stat.find(") Z ") == std::string::npos) {
            found.push_back(std::stoi(pid));
        }
    }
    return found;
}

// Listens on 127.0.0.1:21, accepts every connection and says nothing.
struct SilentServer {
    int Listener = -1;
    std::atomic<bool> Stop{false};
    std::vector<int> Held;
    std::thread Acceptor;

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
                    Held.push_back(accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC));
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

TEST(InRecorderStall, AWatchThatGivesUpKillsTheClientAndEndsTheThread) {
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
    for (int i = 0; i < 500 && Processes("ftpget").empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    bool clientSeen = !Processes("ftpget").empty();
    // 10 periods of 20 ms without progress: the watch gives up.
    EXPECT_EQ(UPDATE_Watch(20, 10), -5);
    UPDATE_Cancel();
    EXPECT_TRUE(UPDATE_WaitThread(10));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(clientSeen);

    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Processes("ftpget").empty()) << "the fetch client outlived the watch";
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
