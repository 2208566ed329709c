// Helpers shared by the fuzz targets: one private directory per process for
// every file a target writes, whole-file writes and reads, and input splitting.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace fuzz {

// Whether a path can be handed to the shell unquoted: readers that run
// "cat FILE" through a pipe must see exactly the file meant.
inline bool ShellPlain(std::string_view path) {
    for (char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return !path.empty() && path[0] == '/';
}

// A directory of this process's own, made by mkdtemp under $TMPDIR (or /tmp
// when $TMPDIR is unset or not a plain absolute path) and removed at exit.
class TempDir {
  public:
    static const std::string& Path() {
        static TempDir dir;
        return dir.path_;
    }
    // A file name in the directory; names are plain words chosen by the targets.
    static std::string File(std::string_view name) { return Path() + "/" + std::string(name); }

  private:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string root = base != nullptr && ShellPlain(base) ? base : "/tmp";
        while (root.size() > 1 && root.back() == '/') {
            root.pop_back();
        }
        std::string pattern = root + "/update-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr || !ShellPlain(pattern)) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string path_;
};

// The fuzzer's own timer signal interrupts a blocking read (of a command's
// pipe, say) that the recorder, which catches no signals, never sees
// interrupted. Called at the start of every input: the timer's handler is
// made to restart interrupted calls.
inline void RestartInterruptedCalls() {
    static bool done = false;
    if (done) {
        return;
    }
    struct sigaction act = {};
    if (::sigaction(SIGALRM, nullptr, &act) == 0 && act.sa_handler != SIG_DFL &&
        act.sa_handler != SIG_IGN) {
        act.sa_flags |= SA_RESTART;
        ::sigaction(SIGALRM, &act, nullptr);
        done = true;
    }
}

// Replaces the file with exactly these bytes.
inline void WriteFile(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The whole file; false when it cannot be opened or read.
inline bool ReadFile(const std::string& path, std::string& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return n == 0;
}

// The input cut at every occurrence of the separator (k separators give k + 1
// parts).
inline std::vector<std::string> Split(std::string_view input, std::string_view sep) {
    std::vector<std::string> parts;
    for (;;) {
        std::size_t at = input.find(sep);
        if (at == std::string_view::npos) {
            parts.emplace_back(input);
            return parts;
        }
        parts.emplace_back(input.substr(0, at));
        input.remove_prefix(at + sep.size());
    }
}

// Stops the run with a message naming the broken invariant.
// The message goes where the sanitizers report: the runs close the standard
// error stream that the readers write to.
[[noreturn]] inline void Fail(const char* what) {
    std::string summary = std::string("invariant broken: ") + what;
    __sanitizer_report_error_summary(summary.c_str());
    std::abort();
}

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ::fuzz::Fail(#cond);                                                                   \
        }                                                                                          \
    } while (0)

} // namespace fuzz
