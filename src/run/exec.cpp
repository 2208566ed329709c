#include "run/exec.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "run/fd.h"
#include "run/lock.h"
#include "run/log.h"

extern char** environ;

static constexpr char kLogModule[] = "update";

int DaemonsKilled = 0;

namespace {

// The signals whose handling the command changes; every child gets them back
// at their defaults.
constexpr int kChildDefaultSignals[] = {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT};

// The running children, as kill targets (-pgid for a child in its own group,
// the pid otherwise; 0 for a free slot). Lock-free, so a signal handler may
// read them.
constexpr int kMaxChildren = 8;
// A slot being filled: never a kill target.
constexpr pid_t kReserved = std::numeric_limits<pid_t>::min();
std::atomic<pid_t> g_children[kMaxChildren];
std::atomic<bool> g_childCancellable[kMaxChildren];
std::atomic<bool> g_cancelled{false};

static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

bool IsTarget(pid_t target) {
    return target != 0 && target != kReserved && target != -1;
}

// A tracked child: registered while it runs; -1 when no slot was free (the
// child still runs, untracked).
struct ChildSlot {
    int Index = -1;
    ChildSlot(pid_t target, bool cancellable) {
        for (int i = 0; i < kMaxChildren; ++i) {
            pid_t none = 0;
            if (g_children[i].compare_exchange_strong(none, kReserved)) {
                g_childCancellable[i].store(cancellable);
                g_children[i].store(target);
                Index = i;
                break;
            }
        }
        // A cancellation that came before the registration still reaches it.
        if (cancellable && g_cancelled.load()) {
            kill(target, SIGKILL);
        }
    }
    ~ChildSlot() {
        if (Index >= 0) {
            g_children[Index].store(0);
        }
    }
    ChildSlot(const ChildSlot&) = delete;
    ChildSlot& operator=(const ChildSlot&) = delete;
};

// When a deadline of that many seconds from now ends (0 for none).
int64_t DeadlineFromNow(unsigned seconds) {
    return seconds == 0 ? 0 : MonotonicNanos() + static_cast<int64_t>(seconds) * 1000000000;
}

// Between two looks at a child that runs under a deadline: short at first
// (most commands end at once), then up to 50 ms, never past the deadline.
void PauseBeforeLooking(int64_t end, long& pauseNanos) {
    int64_t left = end - MonotonicNanos();
    long wait = left < pauseNanos ? static_cast<long>(left > 0 ? left : 0) : pauseNanos;
    struct timespec ts = {0, wait};
    nanosleep(&ts, nullptr);
    pauseNanos = pauseNanos * 2 > 50000000 ? 50000000 : pauseNanos * 2;
}

// Kills a child (its process group when it has one of its own) whose
// deadline ended.
void KillAtDeadline(pid_t pid, bool ownGroup, unsigned seconds, const char* what) {
    UPDATE_REPORT("%d (%s) did not end within %u seconds: killed", pid, what, seconds);
    if (ownGroup) {
        kill(-pid, SIGKILL);
    }
    kill(pid, SIGKILL);
}

int WaitChild(pid_t pid, int* status) {
    for (;;) {
        pid_t got = waitpid(pid, status, 0);
        if (got == pid) {
            return 0;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return -1;
    }
}

// The wake-up of a question on the console when the run is cancelled.
int CancelPipe(int end) {
    static int fds[2] = {-1, -1};
    static const bool made = pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
    return made ? fds[end] : -1;
}

} // namespace

namespace {

// The read end of a command's output pipe (non-blocking) and where its first
// line goes; the rest of the output is read and dropped, so a command that
// writes much is never blocked on a full pipe and costs no memory.
struct OutputReader {
    int Fd = -1;
    char* Line = nullptr;
    std::size_t Cap = 0; // bytes Line may take, its terminator not counted
    std::size_t Len = 0;
    bool LineDone = false;
    bool Eof = false;

    void take(const char* data, std::size_t n) {
        for (std::size_t i = 0; i < n && !LineDone; ++i) {
            Line[Len++] = data[i];
            LineDone = data[i] == '\n' || Len == Cap;
        }
    }
    // Reads what the pipe holds now.
    void drain() {
        char chunk[4096];
        for (;;) {
            ssize_t n = read(Fd, chunk, sizeof chunk);
            if (n > 0) {
                take(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            Eof = n == 0;
            return;
        }
    }
};

// Waits for output until the end, or at most 50 ms, then reads it.
void AwaitOutput(OutputReader& out, int64_t end) {
    int64_t left = end != 0 ? end - MonotonicNanos() : 50000000;
    int wait = left <= 0 ? 0 : left >= 50000000 ? 50 : static_cast<int>(left / 1000000) + 1;
    struct pollfd p = {out.Fd, POLLIN, 0};
    poll(&p, 1, wait);
    out.drain();
}

// Runs /bin/sh with these arguments as FUNC_System describes; with out, its
// standard output is a pipe that out reads while it runs.
int RunShell(char* const argv[], int flags, unsigned deadline, OutputReader* out = nullptr) {
    if ((flags & kRunCancellable) != 0 && g_cancelled.load()) {
        return -1;
    }
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        return -1;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : kChildDefaultSignals) {
        sigaddset(&defaults, sig);
    }
    short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    const bool ownGroup = (flags & kRunOnConsole) == 0;
    if (ownGroup) {
        spawnFlags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, spawnFlags);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A child outside the terminal's foreground group that read the terminal
    // would be stopped (SIGTTIN) for good: it reads an empty input instead.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (ownGroup && isatty(STDIN_FILENO)) {
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    UniqueFd outRead;
    UniqueFd outWrite;
    if (out != nullptr) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&files);
            posix_spawnattr_destroy(&attr);
            return -1;
        }
        outRead = UniqueFd(ends[0]);
        outWrite = UniqueFd(ends[1]);
        fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
        // The duplicate on standard output loses close-on-exec; both pipe
        // ends themselves close at the exec.
        posix_spawn_file_actions_adddup2(&files, outWrite.get(), STDOUT_FILENO);
        out->Fd = outRead.get();
    }
    pid_t pid = -1;
    int err = posix_spawn(&pid, "/bin/sh", &files, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    outWrite.reset();
    if (err != 0) {
        return -1;
    }
    bool killed = false;
    {
        // Unregistered once it has ended but before it is reaped: its id
        // cannot belong to another process while it may still be signalled.
        ChildSlot slot(ownGroup ? -pid : pid, (flags & kRunCancellable) != 0);
        const int64_t end = DeadlineFromNow(deadline);
        long pause = 1000000;
        for (;;) {
            siginfo_t ended = {};
            const bool look = (end != 0 || (out != nullptr && !out->Eof)) && !killed;
            int options = WEXITED | WNOWAIT | (look ? WNOHANG : 0);
            if (waitid(P_PID, static_cast<id_t>(pid), &ended, options) != 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -1;
            }
            if (ended.si_pid == pid) {
                break;
            }
            if (end != 0 && MonotonicNanos() >= end) {
                // The shell's first word only: a command line may hold a
                // password.
                KillAtDeadline(pid, ownGroup, deadline, "sh -c");
                killed = true;
                continue;
            }
            if (out != nullptr && !out->Eof) {
                AwaitOutput(*out, end);
            } else {
                PauseBeforeLooking(end, pause);
            }
        }
    }
    int status = 0;
    if (WaitChild(pid, &status) != 0) {
        return -1;
    }
    if (out != nullptr && !out->Eof) {
        // What the shell wrote before it ended.
        out->drain();
    }
    if (killed || (status & 0x7f)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace

int FUNC_System(const char* cmd, int flags, unsigned deadline) {
    char sh[] = "sh";
    char dashC[] = "-c";
    std::string line(cmd);
    char* argv[] = {sh, dashC, line.data(), nullptr};
    return RunShell(argv, flags, deadline);
}

int FUNC_ReadCommandLine(const char* cmd, char* line, std::size_t capacity, unsigned deadline) {
    char sh[] = "sh";
    char dashC[] = "-c";
    std::string text(cmd);
    char* argv[] = {sh, dashC, text.data(), nullptr};
    OutputReader out;
    out.Line = line;
    out.Cap = capacity;
    line[0] = '\0';
    int rc = RunShell(argv, 0, deadline, &out);
    line[out.Len] = '\0';
    if (rc == -1) {
        return -1;
    }
    return out.Len != 0 ? 1 : 0;
}

int FUNC_SystemBounded(const char* cmd, long long maxFileBytes, int flags, unsigned deadline) {
    // The shell sets the limit (in 512-byte blocks) and then runs the line
    // itself as its argument: the line is not changed or re-quoted.
    char sh[] = "sh";
    char dashC[] = "-c";
    std::string wrapper = "ulimit -f " + std::to_string(maxFileBytes > 0 ? maxFileBytes / 512 : 0) +
                          " 2>/dev/null; eval \"$1\"";
    std::string line(cmd);
    char* argv[] = {sh, dashC, wrapper.data(), sh, line.data(), nullptr};
    return RunShell(argv, flags, deadline);
}

int FUNC_ExecArgv(char* const argv[], unsigned deadline) {
    // The child shares our memory until it executes (vfork), so it must not
    // touch stdio or format anything. An exec failure travels back as the
    // error number through a close-on-exec pipe: the pipe reads empty when
    // the exec succeeded, and the parent does the reporting. No signal handler
    // may run in the child before it has its default dispositions back: all
    // signals stay blocked from before the vfork until the child has reset
    // them (and in the parent until the vfork returns).
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        UPDATE_REPORT("Failed to vfork %s\n", std::strerror(errno));
        return -1;
    }
    UniqueFd reportRead(ends[0]);
    UniqueFd reportWrite(ends[1]);
    const int reportFd = reportWrite.get();
    const bool terminalInput = isatty(STDIN_FILENO) != 0;
    sigset_t all;
    sigfillset(&all);
    sigset_t saved;
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t pid = vfork();
    if (pid == 0) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : kChildDefaultSignals) {
            sigaction(sig, &dfl, nullptr);
        }
        setpgid(0, 0);
        if (terminalInput) {
            // Outside the foreground group the terminal cannot be read.
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                close(null);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv, environ);
        int err = errno;
        ssize_t ignored = write(reportFd, &err, sizeof err);
        (void)ignored;
        _exit(1);
    }
    int forkErr = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    reportWrite.reset();
    if (pid < 0) {
        UPDATE_REPORT("Failed to vfork %s\n", std::strerror(forkErr));
        return -1;
    }
    ChildSlot slot(-pid, false);
    int execErr = 0;
    ssize_t got;
    do {
        got = read(reportRead.get(), &execErr, sizeof execErr);
    } while (got < 0 && errno == EINTR);
    reportRead.reset();
    if (got == static_cast<ssize_t>(sizeof execErr)) {
        // The child has ended (or is ending) with status 1; collect it.
        int ignored = 0;
        WaitChild(pid, &ignored);
        UPDATE_REPORT("Failed to exe cmd %s\n", std::strerror(execErr));
        return 1;
    }
    const int64_t end = DeadlineFromNow(deadline);
    long pause = 1000000;
    bool killed = false;
    for (;;) {
        int status = 0;
        int options = WUNTRACED | WCONTINUED | (end != 0 && !killed ? WNOHANG : 0);
        pid_t got = waitpid(pid, &status, options);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0) {
            // Still running, or stopped: a stopped child's deadline runs on.
            if (MonotonicNanos() >= end) {
                KillAtDeadline(pid, true, deadline, argv[0]);
                killed = true;
            } else {
                PauseBeforeLooking(end, pause);
            }
            continue;
        }
        if (got != pid) {
            UPDATE_REPORT("Failed to waitpid %s\n", std::strerror(errno));
            return -1;
        }
        if (WIFSIGNALED(status)) {
            if (!killed) {
                UPDATE_REPORT("%d killed by signal %d\n", pid, WTERMSIG(status));
            }
            return -1;
        }
        if (killed && !WIFEXITED(status)) {
            continue; // a stop or continue report before the kill took effect
        }
        if (killed) {
            return -1;
        }
        if (WIFSTOPPED(status)) {
            UPDATE_REPORT("%d stopped by signal %d\n", pid, WSTOPSIG(status));
            continue;
        }
        if (WIFCONTINUED(status)) {
            UPDATE_REPORT("%d continued by signal\n", pid);
            continue;
        }
        return WEXITSTATUS(status);
    }
}

void FUNC_KillChildren(int sig) {
    for (int i = 0; i < kMaxChildren; ++i) {
        pid_t target = g_children[i].load();
        if (IsTarget(target)) {
            kill(target, sig);
        }
    }
}

void UPDATE_Cancel() {
    g_cancelled.store(true);
    for (int i = 0; i < kMaxChildren; ++i) {
        pid_t target = g_children[i].load();
        if (IsTarget(target) && g_childCancellable[i].load()) {
            kill(target, SIGKILL);
        }
    }
    FUNC_RestoreConsole();
    int wake = CancelPipe(1);
    if (wake >= 0) {
        ssize_t ignored = write(wake, "x", 1);
        (void)ignored;
    }
}

bool UPDATE_IsCancelled() {
    return g_cancelled.load();
}

int UPDATE_CheckCancel(const char* step) {
    if (!g_cancelled.load()) {
        return 0;
    }
    UPDATE_REPORT("%s not started: the update was stopped", step);
    return -1;
}

int FUNC_ExecCmd(const char* cmd, unsigned deadline) {
    int len = static_cast<int>(std::strlen(cmd));
    if (len > kExecMaxLine) {
        UPDATE_REPORT("Invalid argument: cmd len %d\n", len);
        return -1;
    }
    // One block of 31 slots of 64 bytes, and the vector that points into it.
    using Slot = char[kExecMaxWordLen + 1];
    std::unique_ptr<Slot[]> words(new (std::nothrow) Slot[kExecMaxWords + 1]());
    if (!words) {
        return ENOMEM;
    }
    char* argv[kExecMaxWords + 1] = {};
    int count = 0;
    const char* p = cmd;
    for (;;) {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') {
            ++p;
        }
        int wordLen = static_cast<int>(p - start);
        if (count >= kExecMaxWords || wordLen > kExecMaxWordLen) {
            UPDATE_REPORT("Invalid argument: arg num %d arg len %d\n", count, wordLen);
            return -1;
        }
        std::memcpy(words[count], start, static_cast<std::size_t>(wordLen));
        words[count][wordLen] = '\0';
        argv[count] = words[count];
        ++count;
    }
    if (count == 0) {
        UPDATE_REPORT("Invalid argument: arg num %d arg len %d\n", count, 0);
        return -1;
    }
    argv[count] = nullptr;
    return FUNC_ExecArgv(argv, deadline);
}

int FUNC_KillDaemons() {
    DaemonsKilled = 1;
    return FUNC_System("killall daemon core");
}

bool FUNC_IsPlainWord(std::string_view value) {
    if (value.empty()) {
        return false;
    }
    for (char c : value) {
        // (strchr finds the terminating zero too: a zero byte is no plain character.)
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     (c != '\0' && std::strchr("_./:=@%+,-", c) != nullptr);
        if (!plain) {
            return false;
        }
    }
    return true;
}

ShellWord FUNC_Quote(std::string_view value) {
    ShellWord out;
    if (FUNC_IsPlainWord(value)) {
        out.append(value);
        return out;
    }
    out.append("'");
    for (char c : value) {
        if (c == '\'') {
            out.append("'\\''");
        } else {
            out.append(std::string_view(&c, 1));
        }
    }
    out.append("'");
    return out;
}

namespace {

// The answer to the question, one process-wide text.
Text<512> g_answer;
// The console as it was before the question, while the question has it raw.
struct termios g_savedConsole;
std::atomic<bool> g_consoleChanged{false};

void Echo(const char* s, std::size_t n) {
    std::fwrite(s, 1, n, stdout);
    std::fflush(stdout);
}

} // namespace

int FUNC_ReadLine(char* buf, int fd) {
    constexpr int kMax = 511;
    int cursor = 0;
    bool escape = false;
    bool bracket = false;
    for (;;) {
        if (g_cancelled.load()) {
            break;
        }
        struct pollfd wait[2] = {{fd, POLLIN, 0}, {CancelPipe(0), POLLIN, 0}};
        if (poll(wait, wait[1].fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (wait[1].revents != 0) {
            if (g_cancelled.load()) {
                break;
            }
            // A wake-up of another process (the pipe is inherited over fork).
            char drain[16];
            ssize_t ignored = read(wait[1].fd, drain, sizeof drain);
            (void)ignored;
            continue;
        }
        unsigned char c = 0;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || c == '\r') {
            break;
        }
        if (c == 8) {
            if (cursor > 0) {
                --cursor;
                Echo("\b \b", 3);
            }
        } else if (c == 27) {
            escape = true;
        } else if (c == '[') {
            if (escape) {
                bracket = true;
            }
        } else if ((c == 'A' || c == 'B' || c == 'C' || c == 'D') && bracket) {
            escape = false;
            bracket = false;
        } else if (c >= 32 && c <= 126) {
            if (cursor < kMax) {
                Echo(reinterpret_cast<const char*>(&c), 1);
                buf[cursor++] = static_cast<char>(c);
            }
        }
    }
    buf[cursor] = '\0';
    return 0;
}

void FUNC_RestoreConsole() {
    if (g_consoleChanged.exchange(false)) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedConsole);
    }
}

int FUNC_Confirm() {
    struct termios saved = {};
    bool haveTerm = tcgetattr(STDIN_FILENO, &saved) == 0;
    struct termios work = saved;
    work.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    UPDATE_CONSOLE_NOEOL("\r\nplease make sure the device will not be powered off or rebooted "
                         "while updating!");
    UPDATE_CONSOLE_NOEOL("\r\nplease confirm (y/n):");
    if (haveTerm) {
        // Kept where the run's every way out (the end of the run, a signal
        // that ends it, a cancellation) finds it.
        g_savedConsole = saved;
        g_consoleChanged.store(true);
    }
    if (!haveTerm || tcsetattr(STDIN_FILENO, TCSAFLUSH, &work) != 0) {
        UPDATE_LOG("Set Attributes First Failed!\n");
    }
    cfmakeraw(&work);
    work.c_cc[VMIN] = 1;
    work.c_cc[VTIME] = 0;
    if (!haveTerm || tcsetattr(STDIN_FILENO, TCSAFLUSH, &work) != 0) {
        UPDATE_LOG("Set Attributes Second Failed!\n");
    }
    if (haveTerm && g_cancelled.load()) {
        // Cancelled while the terminal was being changed: the restore may
        // have come before the change.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    g_answer.fill(Text<512>::kCapacity,
                  [](char* dst, std::size_t) { return FUNC_ReadLine(dst, STDIN_FILENO); });
    FUNC_RestoreConsole();
    return (g_answer == "yes" || g_answer == "y") ? 0 : -1;
}
