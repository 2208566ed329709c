// Owned file descriptor and full reads and writes that ride out EINTR and
// short transfers.
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <unistd.h>

struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    bool ok() const { return fd >= 0; }
    int get() const { return fd; }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
};

// Reads until len bytes or the end of the file. Bytes read, or -1 on error.
ssize_t FUNC_ReadFull(int fd, void* buf, std::size_t len);
// Writes all len bytes. 0, or -1 on error.
int FUNC_WriteFull(int fd, const void* buf, std::size_t len);
