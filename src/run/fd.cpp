/*
 * Repeats short or interrupted transfers until the whole length is done, and reads and compares
 * the running program's own path. Both readers share one loop and differ only in the call they
 * hand it, so a count below the length means the end of the file. The writers loop on their own,
 * and the positioned one can also report partial progress.
 */
#include "run/fd.h"

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "run/paths.h"

namespace {

// Reads until len bytes or the end of the file, riding out EINTR and short
// reads; readAt(p, n, done) reads at most n bytes to p after done bytes.
template <class F> ssize_t ReadLoop(void* buf, std::size_t len, F&& readAt) {
    auto* p = static_cast<uint8_t*>(buf);
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = readAt(p + got, len - got, got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Bytes already read are not reported here: the caller gets -1 and cannot tell how far
            // buf was filled.
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

ssize_t FUNC_ReadFull(int fd, void* buf, std::size_t len) {
    return ReadLoop(buf, len,
                    [fd](uint8_t* p, std::size_t n, std::size_t) { return ::read(fd, p, n); });
}

int FUNC_WriteFull(int fd, const void* buf, std::size_t len) {
    const auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

ssize_t FUNC_PReadFull(int fd, void* buf, std::size_t len, off_t offset) {
    // pread leaves the descriptor's position alone, so each round adds the progress itself: offset
    // 4096 with 1000 bytes done continues at 5096.
    return ReadLoop(buf, len, [fd, offset](uint8_t* p, std::size_t n, std::size_t done) {
        return ::pread(fd, p, n, offset + static_cast<off_t>(done));
    });
}

int FUNC_PWriteFull(int fd, const void* buf, std::size_t len, off_t offset, std::size_t* written) {
    const auto* p = static_cast<const uint8_t*>(buf);
    std::size_t done = 0;
    int rc = 0;
    while (done < len) {
        ssize_t n = ::pwrite(fd, p + done, len - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            rc = -1;
            break;
        }
        if (n == 0) {
            // A device that takes nothing more is full.
            errno = ENOSPC;
            rc = -1;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written != nullptr) {
        *written = done;
    }
    return rc;
}

int FUNC_ReadSelfPath(Text<64>& path) {
    char self[64];
    ssize_t n = ::readlink(kSelfExePath, self, sizeof self);
    if (n < 0) {
        return errno;
    }
    // readlink cuts a long path silently and adds no terminator, so a full buffer of 64 may be a
    // cut path; 63 characters is the longest accepted.
    if (n >= static_cast<ssize_t>(sizeof self)) {
        return ENAMETOOLONG;
    }
    path.set(std::string_view(self, static_cast<std::size_t>(n)));
    return 0;
}

bool FUNC_SelfPathIs(std::string_view self, std::string_view path) {
    constexpr std::string_view kDeleted = " (deleted)";
    // The link text "/tmp/update (deleted)" loses its last 10 characters and then equals
    // "/tmp/update".
    if (self.size() > kDeleted.size() && self.substr(self.size() - kDeleted.size()) == kDeleted) {
        self.remove_suffix(kDeleted.size());
    }
    return self == path;
}
