// Signals, cancellation, the console and the instance lock. Each case runs in
// a child process of its own (a death test): the handlers, the hold and the
// cancellation are process-wide and never undone within a run.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run/exec.h"
#include "run/instance.h"
#include "run/paths.h"
#include "run/signals.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

void Say(const char* text) {
    ssize_t n = write(STDERR_FILENO, text, std::strlen(text));
    (void)n;
}

// Waits until the file exists and is not empty; its content.
std::string WaitForFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        std::string text = testutil::ReadFile(path);
        if (!text.empty()) {
            return text;
        }
        std::this_thread::sleep_for(10ms);
    }
    return "";
}

// Whether the process is gone (or only a zombie waiting to be reaped).
bool Gone(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        std::string stat = testutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty() || stat.find(") Z ") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(Signals, HeldUntilTheOutermostEndThenHonoured) {
    EXPECT_EXIT(
        {
            UPDATE_InitSignals();
            UPDATE_ReleaseSignals(); // an end without a hold changes nothing
            UPDATE_HoldSignals();
            kill(getpid(), SIGTERM);
            kill(getpid(), SIGINT);
            Say("alive in the hold\n");
            UPDATE_HoldSignals();
            UPDATE_ReleaseSignals();
            Say("alive after the inner end\n");
            UPDATE_ReleaseSignals();
            Say("alive after the end\n");
            _exit(0);
        },
        testing::KilledBySignal(SIGTERM), "alive in the hold\nalive after the inner end\n$");
}

TEST(Signals, PipeAndHangUpAreIgnoredForTheWholeRun) {
    EXPECT_EXIT(
        {
            UPDATE_InitSignals();
            kill(getpid(), SIGHUP);
            int fds[2];
            if (pipe(fds) != 0) {
                _exit(2);
            }
            close(fds[0]);
            ssize_t n = write(fds[1], "x", 1);
            _exit(n < 0 && errno == EPIPE ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Signals, AStopOutsideTheHoldEndsTheRunAndItsChildren) {
    testutil::TempDir dir;
    std::string pidFile = dir / "pid";
    std::string cmd = "echo $$ > " + pidFile + "; exec sleep 30";
    EXPECT_EXIT(
        {
            UPDATE_InitSignals();
            std::thread child([&] { FUNC_System(cmd.c_str()); });
            child.detach();
            WaitForFile(pidFile);
            kill(getpid(), SIGINT);
            std::this_thread::sleep_for(5s);
            _exit(0);
        },
        testing::KilledBySignal(SIGINT), "");
    pid_t sleeper = std::atoi(testutil::ReadFile(pidFile).c_str());
    ASSERT_GT(sleeper, 1);
    EXPECT_TRUE(Gone(sleeper)) << "the child outlived the run";
}

// What a child sees: its blocked, ignored and caught signals (the standard
// ones: the C library keeps two real-time signals of its own ignored in the
// children it spawns), and whether it leads a process group of its own.
struct ChildView {
    uint64_t Blocked = ~0ull;
    uint64_t Ignored = ~0ull;
    uint64_t Caught = ~0ull;
    bool OwnGroup = false;
};

ChildView ReadChildView(const std::string& path) {
    ChildView view;
    std::istringstream in(testutil::ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        auto field = [&](const char* name, uint64_t& out) {
            if (line.rfind(name, 0) == 0) {
                out = std::stoull(line.substr(std::strlen(name)), nullptr, 16) & 0x7fffffffull;
            }
        };
        field("SigBlk:", view.Blocked);
        field("SigIgn:", view.Ignored);
        field("SigCgt:", view.Caught);
        if (line.find(") ") != std::string::npos && line.rfind("Name", 0) != 0) {
            // pid (comm) state ppid pgrp ...
            std::istringstream stat(line.substr(line.rfind(") ") + 2));
            std::string state;
            long ppid = 0;
            long pgrp = 0;
            stat >> state >> ppid >> pgrp;
            view.OwnGroup = pgrp == std::stol(line);
        }
    }
    return view;
}

TEST(Children, StartWithDefaultDispositionsAnEmptyMaskAndTheirOwnGroup) {
    testutil::TempDir dir;
    std::string sys = dir / "system";
    std::string exe = dir / "exec";
    std::string popened = dir / "popen";
    auto probe = [](const std::string& out) {
        return "exec cat /proc/self/status /proc/self/stat > " + out;
    };
    std::string sysCmd = probe(sys);
    std::string exeCmd = probe(exe);
    std::string popenCmd = probe(popened);
    auto run = [&] {
        UPDATE_InitSignals();
        UPDATE_HoldSignals();
        // The caller's own mask must not reach the children either.
        sigset_t usr;
        sigemptyset(&usr);
        sigaddset(&usr, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr, nullptr);
        FUNC_System(sysCmd.c_str());
        char sh[] = "/bin/sh";
        char dashC[] = "-c";
        char* argv[] = {sh, dashC, exeCmd.data(), nullptr};
        FUNC_ExecArgv(argv);
        pthread_sigmask(SIG_UNBLOCK, &usr, nullptr);
        FILE* p = popen(popenCmd.c_str(), "r");
        if (p != nullptr) {
            pclose(p);
        }
        _exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
    for (const std::string& out : {sys, exe, popened}) {
        ChildView view = ReadChildView(out);
        EXPECT_EQ(view.Blocked, 0u) << out;
        EXPECT_EQ(view.Ignored, 0u) << out;
        EXPECT_EQ(view.Caught, 0u) << out;
    }
    EXPECT_TRUE(ReadChildView(sys).OwnGroup);
    EXPECT_TRUE(ReadChildView(exe).OwnGroup);
}

TEST(Children, OutsideTheForegroundGroupReadNoTerminal) {
    testutil::TempDir dir;
    std::string own = dir / "own";
    std::string console = dir / "console";
    std::string exe = dir / "exec";
    std::string ownCmd = "exec readlink /proc/self/fd/0 > " + own;
    std::string consoleCmd = "exec readlink /proc/self/fd/0 > " + console;
    std::string exeCmd = "exec readlink /proc/self/fd/0 > " + exe;
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto run = [&] {
        dup2(slave, STDIN_FILENO);
        FUNC_System(ownCmd.c_str());
        FUNC_System(consoleCmd.c_str(), kRunOnConsole);
        char sh[] = "/bin/sh";
        char dashC[] = "-c";
        char* argv[] = {sh, dashC, exeCmd.data(), nullptr};
        FUNC_ExecArgv(argv);
        _exit(0);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
    EXPECT_EQ(testutil::ReadFile(own), "/dev/null\n");
    EXPECT_EQ(testutil::ReadFile(exe), "/dev/null\n");
    EXPECT_EQ(testutil::ReadFile(console).rfind("/dev/pts/", 0), 0u) << testutil::ReadFile(console);
    close(slave);
    close(master);
}

TEST(Cancel, KillsTheFetchClientAndStopsFurtherSteps) {
    EXPECT_EXIT(
        {
            std::atomic<int> client{99};
            std::atomic<int> other{99};
            auto started = std::chrono::steady_clock::now();
            std::thread a([&] { client = FUNC_System("sleep 30", kRunCancellable); });
            std::thread b([&] { other = FUNC_System("sleep 0.6; exit 7"); });
            std::this_thread::sleep_for(300ms);
            if (UPDATE_CheckCancel("Step") != 0 || UPDATE_IsCancelled()) {
                _exit(10);
            }
            UPDATE_Cancel();
            a.join();
            b.join();
            bool quick = std::chrono::steady_clock::now() - started < 5s;
            // A client started after the cancellation does not get to run.
            int late = FUNC_System("exit 0", kRunCancellable);
            int checked = UPDATE_CheckCancel("Writing the kernel");
            bool ok = client == -1 && other == 7 && late == -1 && checked == -1 && quick &&
                      UPDATE_IsCancelled();
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Opens a pseudo-terminal as standard input, in cooked mode with echo.
struct Console {
    int master = -1;
    int slave = -1;
    Console() {
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        struct termios t = {};
        tcgetattr(slave, &t);
        t.c_lflag |= ECHO | ICANON | ISIG;
        tcsetattr(slave, TCSANOW, &t);
    }
    ~Console() {
        close(slave);
        close(master);
    }
    bool Cooked() const {
        struct termios t = {};
        tcgetattr(slave, &t);
        return (t.c_lflag & (ECHO | ICANON | ISIG)) == (ECHO | ICANON | ISIG);
    }
    void WaitRaw() const {
        for (int i = 0; i < 500 && Cooked(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
};

TEST(Console, RestoredWhenTheRunIsCancelledDuringTheQuestion) {
    Console console;
    EXPECT_EXIT(
        {
            dup2(console.slave, STDIN_FILENO);
            std::atomic<int> answer{99};
            std::thread question([&] { answer = FUNC_Confirm(); });
            console.WaitRaw();
            bool wasRaw = !console.Cooked();
            UPDATE_Cancel();
            question.join();
            _exit(wasRaw && answer == -1 && console.Cooked() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Console, RestoredWhenASignalEndsTheRunDuringTheQuestion) {
    Console console;
    EXPECT_EXIT(
        {
            UPDATE_InitSignals();
            dup2(console.slave, STDIN_FILENO);
            std::thread question([] { FUNC_Confirm(); });
            question.detach();
            console.WaitRaw();
            if (console.Cooked()) {
                _exit(1);
            }
            kill(getpid(), SIGTERM);
            std::this_thread::sleep_for(5s);
            _exit(2);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_TRUE(console.Cooked());
}

// The lock on "/tmp/update.lock": held by the test process itself (another
// open file of the file, as a second instance would hold it), the child
// process must see it taken, whatever the environment names, unless the
// descriptor named is the holder's own (an image that the holder started).
TEST(InRecorderInstance, TheLockDecidesAndAForgedDescriptorIsNotTrusted) {
    SKIP_UNLESS_IN_RECORDER();
    int holder = open(kInstanceLockPath, O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    std::string holderFd = std::to_string(holder);
    struct {
        const char* env;
        int result;
    } whileHeld[] = {
        {nullptr, kInstanceBusy}, {"0", kInstanceBusy},   {"junk", kInstanceBusy},
        {"-1", kInstanceBusy},    {"own", kInstanceBusy}, {holderFd.c_str(), kInstanceHeld},
    };
    for (const auto& c : whileHeld) {
        EXPECT_EXIT(
            {
                // A descriptor of its own on the file, as a forger would open.
                int forged = open(kInstanceLockPath, O_RDONLY);
                std::string own = std::to_string(forged);
                if (c.env == nullptr) {
                    unsetenv(kInstanceLockEnv);
                } else {
                    setenv(kInstanceLockEnv, std::string(c.env) == "own" ? own.c_str() : c.env, 1);
                }
                _exit(UPDATE_LockInstance() == c.result ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << (c.env ? c.env : "(none)");
    }
    close(holder);
    // Free: the lock is taken, its number published, and it survives exec.
    EXPECT_EXIT(
        {
            unsetenv(kInstanceLockEnv);
            if (UPDATE_LockInstance() != kInstanceHeld) {
                _exit(1);
            }
            const char* named = std::getenv(kInstanceLockEnv);
            int fd = named != nullptr ? std::atoi(named) : -1;
            int flags = fcntl(fd, F_GETFD);
            bool keptOverExec = flags >= 0 && (flags & FD_CLOEXEC) == 0;
            // Asked again, the holder still holds it.
            _exit(keptOverExec && UPDATE_LockInstance() == kInstanceHeld ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

// Something else at the lock's name: refused at once, whatever it is, and
// never followed or waited for (a FIFO would hang a blocking open).
TEST(InRecorderInstance, AnythingButARootLockFileIsRefused) {
    SKIP_UNLESS_IN_RECORDER();
    const std::string target = "/tmp/lock-target";
    struct {
        const char* name;
        const char* plant; // shell commands
        FILE_TRUST_E why;
    } cases[] = {
        {"link to a file", "echo root > /tmp/lock-target; ln -s /tmp/lock-target /tmp/update.lock",
         TRUST_LINK},
        {"dangling link", "ln -s /tmp/lock-target /tmp/update.lock", TRUST_LINK},
        {"fifo", "mkfifo /tmp/update.lock", TRUST_NOT_REGULAR},
        {"folder", "mkdir /tmp/update.lock", TRUST_NOT_REGULAR},
        {"writable by others", "touch /tmp/update.lock; chmod 666 /tmp/update.lock",
         TRUST_WRITABLE},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(std::system("rm -rf /tmp/update.lock /tmp/lock-target"), 0);
        ASSERT_EQ(std::system(c.plant), 0) << c.name;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EXIT(
            {
                unsetenv(kInstanceLockEnv);
                FILE_TRUST_E why = TRUST_OK;
                int r = UPDATE_LockInstance(&why);
                _exit(r == kInstanceRefused && why == c.why ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.name;
        // A dangling link is not followed into making its target.
        if (std::string(c.name) == "dangling link") {
            EXPECT_NE(access(target.c_str(), F_OK), 0);
        }
    }
    ASSERT_EQ(std::system("rm -rf /tmp/update.lock /tmp/lock-target"), 0);
}

} // namespace
