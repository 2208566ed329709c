#include "run/fd.h"

#include <cerrno>
#include <cstdint>

ssize_t FUNC_ReadFull(int fd, void* buf, std::size_t len) {
    auto* p = static_cast<uint8_t*>(buf);
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, p + got, len - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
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
    auto* p = static_cast<uint8_t*>(buf);
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, p + got, len - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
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
