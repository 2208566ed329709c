// Owned file descriptors and streams, I/O buffer, and full reads and writes that
// ride out EINTR and short transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

#include "run/text.h"

// A stdio stream opened with fopen, or a command's pipe opened with popen.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct PipeCloser {
    void operator()(FILE* f) const { pclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
using UniquePipe = std::unique_ptr<FILE, PipeCloser>;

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

// The copy and checksum buffer, page-aligned: the kernel copies file pages
// into an aligned buffer several times faster than into a misaligned one.
struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using IoBuffer = std::unique_ptr<uint8_t, FreeDeleter>;
// A buffer of size bytes (a multiple of 4096), or null when memory is short.
inline IoBuffer FUNC_AllocIoBuffer(std::size_t size) {
    return IoBuffer(static_cast<uint8_t*>(std::aligned_alloc(4096, size)));
}

// Reads until len bytes or the end of the file. Bytes read, or -1 on error.
ssize_t FUNC_ReadFull(int fd, void* buf, std::size_t len);
// Writes all len bytes. 0, or -1 on error.
int FUNC_WriteFull(int fd, const void* buf, std::size_t len);
// The same at a file offset (pread/pwrite; the descriptor's position is left
// alone). FUNC_PWriteFull also tells how many bytes were written before a
// failure (all len on success) when written is given.
ssize_t FUNC_PReadFull(int fd, void* buf, std::size_t len, off_t offset);
int FUNC_PWriteFull(int fd, const void* buf, std::size_t len, off_t offset,
                    std::size_t* written = nullptr);

// Reads up to len bytes (at most the text's capacity) into text, riding out
// interrupted and short reads; the text ends after what was read. The count
// read, or -1 on error.
template <std::size_t N> ssize_t FUNC_ReadFullText(int fd, Text<N>& text, std::size_t len) {
    return text.fill(len,
                     [fd](char* dst, std::size_t room) { return FUNC_ReadFull(fd, dst, room); });
}

// Reads the next line of a stream into text, line end included, in pieces of
// at most the text's capacity (a longer line arrives in several calls). false
// at the end of the stream or on a read error.
template <std::size_t N> bool FUNC_GetLine(FILE* stream, Text<N>& text) {
    return text.fill(Text<N>::kCapacity, [stream](char* dst, std::size_t room) {
        return std::fgets(dst, static_cast<int>(room + 1), stream) != nullptr;
    });
}

// The running executable's path ("/proc/self/exe"), which must be shorter
// than 64 characters. 0, or the error number (ENAMETOOLONG for a longer one).
int FUNC_ReadSelfPath(Text<64>& path);
// Whether that path names path: also once path was replaced by another file,
// which the link then shows as path followed by " (deleted)".
bool FUNC_SelfPathIs(std::string_view self, std::string_view path);
