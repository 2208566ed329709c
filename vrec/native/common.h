/* Helpers shared by the preload library, the init and the stand-in tools.
 *
 * Everything here talks to the kernel through syscall(2) directly, so that
 * the preload library can use it from inside its own read/write/open
 * wrappers without calling back into itself.
 */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Where the recorder keeps its harness state, as seen inside the container. */
#define VREC_STATE_DIR "/.vrec"

static inline long vr_open(const char* path, int flags, int mode) {
    return syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode);
}
static inline long vr_close(int fd) {
    return syscall(SYS_close, fd);
}
/* pread64 and pwrite64 take a 64-bit offset: one argument on a 64-bit
 * target; on 32-bit ARM (the kernel VM job's armhf guests run these tools) a
 * register pair that starts at an even register, after a padding word. */
#if defined(__arm__) && defined(__ARMEL__)
#define VR_OFFSET_ARGS(off)                                                                        \
    0, (long)((unsigned long long)(off)&0xffffffffu), (long)((long long)(off) >> 32)
#elif __SIZEOF_POINTER__ == 8
#define VR_OFFSET_ARGS(off) (off)
#else
#error "pread64 and pwrite64 arguments of this target are not known"
#endif
static inline long vr_pread(int fd, void* buf, size_t n, off_t off) {
    return syscall(SYS_pread64, fd, buf, n, VR_OFFSET_ARGS(off));
}
static inline long vr_pwrite(int fd, const void* buf, size_t n, off_t off) {
    return syscall(SYS_pwrite64, fd, buf, n, VR_OFFSET_ARGS(off));
}
static inline long vr_write(int fd, const void* buf, size_t n) {
    return syscall(SYS_write, fd, buf, n);
}

/* Whole small file into buf (zero-terminated); length or -1. */
static inline long vr_read_file(const char* path, char* buf, size_t cap) {
    int fd = (int)vr_open(path, O_RDONLY, 0);
    if (fd < 0) {
        return -1;
    }
    size_t used = 0;
    while (used + 1 < cap) {
        long n = vr_pread(fd, buf + used, cap - 1 - used, (off_t)used);
        if (n <= 0) {
            break;
        }
        used += (size_t)n;
    }
    buf[used] = '\0';
    vr_close(fd);
    return (long)used;
}

/* Appends one line to a file, creating it; the write is one O_APPEND write,
 * so lines of concurrent processes never interleave. */
static inline void vr_append(const char* path, const char* line, size_t len) {
    int fd = (int)vr_open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) {
        return;
    }
    vr_write(fd, line, len);
    vr_close(fd);
}

/* A growing text in a caller's buffer, always zero-terminated, cut at the end. */
struct vr_buf {
    char* p;
    size_t cap;
    size_t len;
};

static inline void vb_init(struct vr_buf* b, char* p, size_t cap) {
    b->p = p;
    b->cap = cap;
    b->len = 0;
    p[0] = '\0';
}

static inline void vb_putc(struct vr_buf* b, char c) {
    if (b->len + 1 < b->cap) {
        b->p[b->len++] = c;
        b->p[b->len] = '\0';
    }
}

static inline void vb_puts(struct vr_buf* b, const char* s) {
    while (*s) {
        vb_putc(b, *s++);
    }
}

__attribute__((format(printf, 2, 3))) static inline void vb_printf(struct vr_buf* b,
                                                                   const char* fmt, ...) {
    if (b->len + 1 >= b->cap) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(b->p + b->len, b->cap - b->len, fmt, ap);
    va_end(ap);
    if (n > 0) {
        b->len += (size_t)n;
        if (b->len >= b->cap) {
            b->len = b->cap - 1;
        }
    }
}

/* A JSON string literal of n bytes of s (bytes outside ASCII as \u00XX, so
 * the reader gets them back one for one as code points 0-255). */
static inline void vb_json_str(struct vr_buf* b, const char* s, size_t n) {
    static const char hex[] = "0123456789abcdef";
    vb_putc(b, '"');
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\') {
            vb_putc(b, '\\');
            vb_putc(b, (char)c);
        } else if (c == '\n') {
            vb_puts(b, "\\n");
        } else if (c < 0x20 || c >= 0x7f) {
            vb_puts(b, "\\u00");
            vb_putc(b, hex[c >> 4]);
            vb_putc(b, hex[c & 15]);
        } else {
            vb_putc(b, (char)c);
        }
    }
    vb_putc(b, '"');
}

static inline void vb_json_cstr(struct vr_buf* b, const char* s) {
    vb_json_str(b, s, strlen(s));
}

/* Wall-clock time as seconds with nanoseconds, for journal and log lines. */
static inline void vb_time(struct vr_buf* b) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    vb_printf(b, "%lld.%09ld", (long long)ts.tv_sec, ts.tv_nsec);
}
