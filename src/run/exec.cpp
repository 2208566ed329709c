#include "run/exec.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "run/fd.h"
#include "run/log.h"

extern char** environ;

static constexpr char kLogModule[] = "update";

int DaemonsKilled = 0;

int FUNC_System(const char* cmd) {
    int status = std::system(cmd);
    if (status < 0) {
        return -1;
    }
    if (status & 0x7f) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int FUNC_ExecArgv(char* const argv[]) {
    // The child shares our memory until it executes (vfork), so it must not
    // touch stdio or format anything. An exec failure travels back as the
    // error number through a close-on-exec pipe: the pipe reads empty when
    // the exec succeeded, and the parent does the reporting.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        UPDATE_REPORT("Failed to vfork %s\n", std::strerror(errno));
        return -1;
    }
    UniqueFd reportRead(ends[0]);
    UniqueFd reportWrite(ends[1]);
    const int reportFd = reportWrite.get();
    pid_t pid = vfork();
    if (pid == 0) {
        execve(argv[0], argv, environ);
        int err = errno;
        ssize_t ignored = write(reportFd, &err, sizeof err);
        (void)ignored;
        _exit(1);
    }
    int forkErr = errno;
    reportWrite.reset();
    if (pid < 0) {
        UPDATE_REPORT("Failed to vfork %s\n", std::strerror(forkErr));
        return -1;
    }
    int execErr = 0;
    ssize_t got;
    do {
        got = read(reportRead.get(), &execErr, sizeof execErr);
    } while (got < 0 && errno == EINTR);
    reportRead.reset();
    if (got == static_cast<ssize_t>(sizeof execErr)) {
        // The child has ended (or is ending) with status 1; collect it.
        waitpid(pid, nullptr, 0);
        UPDATE_REPORT("Failed to exe cmd %s\n", std::strerror(execErr));
        return 1;
    }
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WUNTRACED | WCONTINUED);
        if (got != pid) {
            UPDATE_REPORT("Failed to waitpid %s\n", std::strerror(errno));
            return -1;
        }
        if (WIFSIGNALED(status)) {
            UPDATE_REPORT("%d killed by signal %d\n", pid, WTERMSIG(status));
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

int FUNC_ExecCmd(const char* cmd) {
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
    return FUNC_ExecArgv(argv);
}

int FUNC_KillDaemons() {
    DaemonsKilled = 1;
    return FUNC_System("killall daemon core");
}

ShellWord FUNC_Quote(std::string_view value) {
    ShellWord out;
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

int FUNC_Confirm() {
    struct termios saved = {};
    bool haveTerm = tcgetattr(STDIN_FILENO, &saved) == 0;
    struct termios work = saved;
    work.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    UPDATE_CONSOLE_NOEOL("\r\nplease make sure the device will not be powered off or rebooted "
                         "while updating!");
    UPDATE_CONSOLE_NOEOL("\r\nplease confirm (y/n):");
    if (!haveTerm || tcsetattr(STDIN_FILENO, TCSAFLUSH, &work) != 0) {
        UPDATE_LOG("Set Attributes First Failed!\n");
    }
    cfmakeraw(&work);
    work.c_cc[VMIN] = 1;
    work.c_cc[VTIME] = 0;
    if (!haveTerm || tcsetattr(STDIN_FILENO, TCSAFLUSH, &work) != 0) {
        UPDATE_LOG("Set Attributes Second Failed!\n");
    }
    g_answer.fill(Text<512>::kCapacity,
                  [](char* dst, std::size_t) { return FUNC_ReadLine(dst, STDIN_FILENO); });
    if (haveTerm) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    return (g_answer == "yes" || g_answer == "y") ? 0 : -1;
}
