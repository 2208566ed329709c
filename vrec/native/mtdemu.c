/* MTD and NVRAM devices of the virtual recorder, as a preloaded library.
 *
 * The recorder root holds regular, empty placeholder files at /dev/mtdN,
 * /dev/mtdblockN and /dev/hal_nvram. This library recognises a descriptor or
 * a path as one of them by device and inode number, so a descriptor inherited
 * across exec or opened by a shell redirection works as well as one opened by
 * the program itself, and the file position stays the kernel's. For those
 * files it:
 *   - reports a character device (major 90, minor 2N for mtdN; 10/240 for the
 *     NVRAM) or a block device (major 31, minor N for mtdblockN) from every
 *     stat entry point;
 *   - serves read/write/lseek from one chip store per recorder root, with
 *     flash semantics: erase sets 0xFF, a write can only clear bits, NAND
 *     writes are whole pages at page offsets;
 *   - answers the MTD requests (MEMGETINFO, MEMERASE, MEMLOCK, MEMUNLOCK,
 *     MEMGETBADBLOCK, ...) and the NVRAM requests 0x40614/0x40615;
 *   - injects the faults of the boot: the n-th call of an operation on a
 *     device fails with a chosen errno, and the n-th flash operation cuts the
 *     power (the init ends the boot; this process stops where it is).
 * It also records every write to a few watched files (the progress file and
 * the platform reset request) and makes setgroups harmless in a user
 * namespace whose setgroups is denied.
 *
 * The chip store keeps every byte inverted, so the holes of a sparse file
 * read as erased flash and an erase is a hole punch: 128 MiB of flash costs
 * only what has been written.
 *
 * The parts: mtdemu_devices.c (the device table), mtdemu_flash.c (the flash
 * rules and MTD requests), mtdemu_nvram.c, mtdemu_stdio.c (watched files and
 * stdio streams), mtdemu_faults.c (faults, power cut, operation log); this
 * file holds the interposed system-call wrappers.
 */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE 1

#include <grp.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>

#include "mtdemu.h"

/* ---- interposed entry points ------------------------------------------------------ */

EXPORT ssize_t read(int fd, void* buf, size_t n) {
    struct stat st = {0};
    int d = fd_device(fd, &st);
    if (d >= 0) {
        return emu_rw(d, fd, buf, n, -1, 0);
    }
    REAL(ssize_t, read, (int, void*, size_t));
    return real_read(fd, buf, n);
}

EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
    if (n > buflen) {
        abort();
    }
    return read(fd, buf, n);
}

EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    struct stat st = {0};
    int d = fd_device(fd, &st);
    if (d >= 0) {
        return emu_rw(d, fd, (void*)buf, n, -1, 1);
    }
    REAL(ssize_t, write, (int, const void*, size_t));
    ssize_t r = real_write(fd, buf, n);
    if (r > 0 && g.active) {
        watch_written(fd, &st, buf, (size_t)r);
    }
    return r;
}

EXPORT ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    struct stat st = {0};
    int d = fd_device(fd, &st);
    if (d >= 0) {
        if (off < 0) {
            errno = EINVAL;
            return -1;
        }
        return emu_rw(d, fd, buf, n, off, 0);
    }
    REAL(ssize_t, pread, (int, void*, size_t, off_t));
    return real_pread(fd, buf, n, off);
}
EXPORT ssize_t pread64(int fd, void* buf, size_t n, off_t off) {
    return pread(fd, buf, n, off);
}
EXPORT ssize_t __pread_chk(int fd, void* buf, size_t n, off_t off, size_t buflen) {
    if (n > buflen) {
        abort();
    }
    return pread(fd, buf, n, off);
}
EXPORT ssize_t __pread64_chk(int fd, void* buf, size_t n, off_t off, size_t buflen) {
    return __pread_chk(fd, buf, n, off, buflen);
}

EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    struct stat st = {0};
    int d = fd_device(fd, &st);
    if (d >= 0) {
        if (off < 0) {
            errno = EINVAL;
            return -1;
        }
        return emu_rw(d, fd, (void*)buf, n, off, 1);
    }
    REAL(ssize_t, pwrite, (int, const void*, size_t, off_t));
    ssize_t r = real_pwrite(fd, buf, n, off);
    if (r > 0 && g.active) {
        watch_written(fd, &st, buf, (size_t)r);
    }
    return r;
}
EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
    return pwrite(fd, buf, n, off);
}

static ssize_t vec_rw(int d, int fd, const struct iovec* iov, int cnt, int is_write) {
    size_t total = 0;
    for (int i = 0; i < cnt; i++) {
        total += iov[i].iov_len;
    }
    char* tmp = malloc(total ? total : 1);
    if (!tmp) {
        errno = ENOMEM;
        return -1;
    }
    size_t at = 0;
    if (is_write) {
        for (int i = 0; i < cnt; i++) {
            memcpy(tmp + at, iov[i].iov_base, iov[i].iov_len);
            at += iov[i].iov_len;
        }
    }
    long r = emu_rw(d, fd, tmp, total, -1, is_write);
    if (r > 0 && !is_write) {
        size_t left = (size_t)r;
        for (int i = 0; i < cnt && left; i++) {
            size_t k = iov[i].iov_len < left ? iov[i].iov_len : left;
            memcpy(iov[i].iov_base, tmp + at, k);
            at += k;
            left -= k;
        }
    }
    free(tmp);
    return r;
}

EXPORT ssize_t readv(int fd, const struct iovec* iov, int cnt) {
    struct stat st = {0};
    int d = fd_device(fd, &st);
    if (d >= 0) {
        return vec_rw(d, fd, iov, cnt, 0);
    }
    REAL(ssize_t, readv, (int, const struct iovec*, int));
    return real_readv(fd, iov, cnt);
}

EXPORT ssize_t writev(int fd, const struct iovec* iov, int cnt) {
    struct stat st = {0};
    int d = fd_device(fd, &st);
    if (d >= 0) {
        return vec_rw(d, fd, iov, cnt, 1);
    }
    REAL(ssize_t, writev, (int, const struct iovec*, int));
    return real_writev(fd, iov, cnt);
}

EXPORT off_t lseek(int fd, off_t off, int whence) {
    struct stat st = {0};
    int d = fd_device(fd, &st);
    if (d >= 0) {
        return emu_lseek(d, fd, off, whence);
    }
    REAL(off_t, lseek, (int, off_t, int));
    return real_lseek(fd, off, whence);
}
EXPORT off_t lseek64(int fd, off_t off, int whence) {
    return lseek(fd, off, whence);
}

EXPORT int ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    struct stat st = {0};
    int d = fd_device(fd, &st);
    if (d >= 0) {
        return g.dev[d].kind == K_NVRAM ? nvram_ioctl(d, fd, req, arg) : mtd_ioctl(d, fd, req, arg);
    }
    REAL(int, ioctl, (int, unsigned long, ...));
    return real_ioctl(fd, req, arg);
}

/* The MTD character device has no fsync: the kernel answers EINVAL. */
EXPORT int fsync(int fd) {
    struct stat st;
    int d = fd_device(fd, &st);
    if (d >= 0 && g.dev[d].kind == K_MTD) {
        errno = EINVAL;
        return -1;
    }
    REAL(int, fsync, (int));
    return real_fsync(fd);
}
EXPORT int fdatasync(int fd) {
    struct stat st;
    int d = fd_device(fd, &st);
    if (d >= 0 && g.dev[d].kind == K_MTD) {
        errno = EINVAL;
        return -1;
    }
    REAL(int, fdatasync, (int));
    return real_fdatasync(fd);
}

EXPORT int ftruncate(int fd, off_t len) {
    struct stat st;
    if (fd_device(fd, &st) >= 0) {
        errno = EINVAL;
        return -1;
    }
    REAL(int, ftruncate, (int, off_t));
    return real_ftruncate(fd, len);
}
EXPORT int ftruncate64(int fd, off_t len) {
    return ftruncate(fd, len);
}

/* The kernel's MTD character device has no splice or mmap support. */
EXPORT ssize_t sendfile(int out, int in, off_t* off, size_t n) {
    struct stat st;
    if (fd_device(out, &st) >= 0 || fd_device(in, &st) >= 0) {
        errno = EINVAL;
        return -1;
    }
    REAL(ssize_t, sendfile, (int, int, off_t*, size_t));
    return real_sendfile(out, in, off, n);
}
EXPORT ssize_t sendfile64(int out, int in, off_t* off, size_t n) {
    return sendfile(out, in, off, n);
}

EXPORT ssize_t copy_file_range(int in, off64_t* inoff, int out, off64_t* outoff, size_t n,
                               unsigned int flags) {
    struct stat st;
    if (fd_device(out, &st) >= 0 || fd_device(in, &st) >= 0) {
        errno = EINVAL;
        return -1;
    }
    REAL(ssize_t, copy_file_range, (int, off64_t*, int, off64_t*, size_t, unsigned int));
    return real_copy_file_range(in, inoff, out, outoff, n, flags);
}

EXPORT ssize_t splice(int in, off64_t* inoff, int out, off64_t* outoff, size_t n,
                      unsigned int flags) {
    struct stat st;
    if (fd_device(out, &st) >= 0 || fd_device(in, &st) >= 0) {
        errno = EINVAL;
        return -1;
    }
    REAL(ssize_t, splice, (int, off64_t*, int, off64_t*, size_t, unsigned int));
    return real_splice(in, inoff, out, outoff, n, flags);
}

EXPORT void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    if (!(flags & MAP_ANONYMOUS) && fd >= 0) {
        struct stat st;
        if (fd_device(fd, &st) >= 0) {
            errno = ENODEV;
            return MAP_FAILED;
        }
    }
    return (void*)syscall(SYS_mmap, addr, len, prot, flags, fd, off);
}
EXPORT void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    return mmap(addr, len, prot, flags, fd, off);
}

/* stat family, glibc 2.33+ entry points and the older versioned ones */

EXPORT int fstat(int fd, struct stat* st) {
    REAL(int, fstat, (int, struct stat*));
    int r = real_fstat(fd, st);
    if (r == 0 && active() && S_ISREG(st->st_mode)) {
        int d = match_stat(st->st_dev, st->st_ino);
        if (d >= 0) {
            patch_stat(st, d);
        }
    }
    return r;
}
EXPORT int fstat64(int fd, struct stat64* st) {
    return fstat(fd, (struct stat*)st);
}

EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    REAL(int, fstatat, (int, const char*, struct stat*, int));
    int r = real_fstatat(dirfd, path, st, flags);
    if (r == 0 && active() && S_ISREG(st->st_mode)) {
        int d = match_stat(st->st_dev, st->st_ino);
        if (d >= 0) {
            patch_stat(st, d);
        }
    }
    return r;
}
EXPORT int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
    return fstatat(dirfd, path, (struct stat*)st, flags);
}
EXPORT int stat(const char* path, struct stat* st) {
    return fstatat(AT_FDCWD, path, st, 0);
}
EXPORT int stat64(const char* path, struct stat64* st) {
    return stat(path, (struct stat*)st);
}
EXPORT int lstat(const char* path, struct stat* st) {
    return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}
EXPORT int lstat64(const char* path, struct stat64* st) {
    return lstat(path, (struct stat*)st);
}

EXPORT int __fxstat(int ver, int fd, struct stat* st) {
    (void)ver;
    return fstat(fd, st);
}
EXPORT int __fxstat64(int ver, int fd, struct stat* st) {
    (void)ver;
    return fstat(fd, st);
}
EXPORT int __xstat(int ver, const char* path, struct stat* st) {
    (void)ver;
    return stat(path, st);
}
EXPORT int __xstat64(int ver, const char* path, struct stat* st) {
    (void)ver;
    return stat(path, st);
}
EXPORT int __lxstat(int ver, const char* path, struct stat* st) {
    (void)ver;
    return lstat(path, st);
}
EXPORT int __lxstat64(int ver, const char* path, struct stat* st) {
    (void)ver;
    return lstat(path, st);
}
EXPORT int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags) {
    (void)ver;
    return fstatat(dirfd, path, st, flags);
}
EXPORT int __fxstatat64(int ver, int dirfd, const char* path, struct stat* st, int flags) {
    (void)ver;
    return fstatat(dirfd, path, st, flags);
}

EXPORT int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* stx) {
    REAL(int, statx, (int, const char*, int, unsigned int, struct statx*));
    int r = real_statx(dirfd, path, flags, mask | STATX_INO | STATX_TYPE, stx);
    if (r == 0 && active() && S_ISREG(stx->stx_mode)) {
        int d = match_stat(makedev(stx->stx_dev_major, stx->stx_dev_minor), stx->stx_ino);
        if (d >= 0) {
            patch_statx(stx, d);
        }
    }
    return r;
}

/* rename family: a file renamed over a watched path is one rewrite of it
 * (a program that replaces a file whole writes it under a fresh name and
 * renames it into place) */

static int watch_renamed(const char* path, int r) {
    if (r == 0 && active() && g.nwatch) {
        int w = watch_by_path(path);
        if (w >= 0) {
            watch_record(w, "", 0);
        }
    }
    return r;
}

EXPORT int rename(const char* from, const char* to) {
    REAL(int, rename, (const char*, const char*));
    return watch_renamed(to, real_rename(from, to));
}
EXPORT int renameat(int fromdir, const char* from, int todir, const char* to) {
    REAL(int, renameat, (int, const char*, int, const char*));
    return watch_renamed(to, real_renameat(fromdir, from, todir, to));
}
EXPORT int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
    REAL(int, renameat2, (int, const char*, int, const char*, unsigned));
    return watch_renamed(to, real_renameat2(fromdir, from, todir, to, flags));
}

/* open family: to notice the watched files, and to refuse opening a
 * read-only node ("/dev/mtdNro") for writing, as the kernel does */

static int refuse_ro_node(int flags, int fd) {
    if (fd < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return fd;
    }
    struct stat st;
    int d = fd_device(fd, &st);
    if (d >= 0 && g.dev[d].ro) {
        vr_close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

static int open_mode(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

EXPORT int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = open_mode(flags, ap);
    va_end(ap);
    REAL(int, open, (const char*, int, ...));
    int fd = refuse_ro_node(flags, real_open(path, flags, mode));
    watch_opened(path, flags, fd);
    return fd;
}
EXPORT int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = open_mode(flags, ap);
    va_end(ap);
    return open(path, flags, mode);
}
EXPORT int __open_2(const char* path, int flags) {
    return open(path, flags, 0);
}
EXPORT int __open64_2(const char* path, int flags) {
    return open(path, flags, 0);
}

EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = open_mode(flags, ap);
    va_end(ap);
    REAL(int, openat, (int, const char*, int, ...));
    int fd = refuse_ro_node(flags, real_openat(dirfd, path, flags, mode));
    watch_opened(path, flags, fd);
    return fd;
}
EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = open_mode(flags, ap);
    va_end(ap);
    return openat(dirfd, path, flags, mode);
}
EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    return openat(dirfd, path, flags, 0);
}
EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
    return openat(dirfd, path, flags, 0);
}
EXPORT int creat(const char* path, mode_t mode) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
EXPORT int creat64(const char* path, mode_t mode) {
    return creat(path, mode);
}

/* A user namespace whose setgroups is denied refuses even setting the groups
 * a process already has; servers that drop privileges to root do exactly
 * that. Inside the recorder that refusal is taken as done. */
static int setgroups_denied(void) {
    char text[16];
    return vr_read_file("/proc/self/setgroups", text, sizeof text) > 0 &&
           strncmp(text, "deny", 4) == 0;
}

EXPORT int setgroups(size_t n, const gid_t* list) {
    REAL(int, setgroups, (size_t, const gid_t*));
    int r = real_setgroups(n, list);
    if (r != 0 && errno == EPERM && setgroups_denied()) {
        return 0;
    }
    return r;
}

EXPORT int initgroups(const char* user, gid_t group) {
    REAL(int, initgroups, (const char*, gid_t));
    int r = real_initgroups(user, group);
    if (r != 0 && errno == EPERM && setgroups_denied()) {
        return 0;
    }
    return r;
}
