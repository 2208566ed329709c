/* Watched files (every rewrite recorded) and stdio streams over the
 * emulated devices. */
#undef _FILE_OFFSET_BITS
/* Puts stdio on top of the emulated devices and records what is written to watched files. A stream
   on a device gets a cookie that sends its reads, writes and seeks to the emulation, while other
   streams come from the real library. For a watched path, fopen also remembers the stream and the
   file's device and inode, so later descriptor writes can be matched by identity and fclose can
   record the final content. The stream table and those identities share one mutex. */
#define _GNU_SOURCE 1

#include <stdlib.h>
#include <sys/stat.h>

#include "mtdemu.h"

/* Parallel to watched_file_tag: a NULL slot is free, and a used one has its index into g.watch in
   the other array. */
static FILE* watched_files[MAX_WATCHED_FILES];
static int watched_file_tag[MAX_WATCHED_FILES];
static pthread_mutex_t watch_lock = PTHREAD_MUTEX_INITIALIZER;

/* ---- watched files ---------------------------------------------------------- */

int watch_by_path(const char* path) {
    /* The comparison is textual, so a relative path or another spelling of the same file gives -1. */
    if (!path || path[0] != '/') {
        return -1;
    }
    for (int i = 0; i < g.nwatch; i++) {
        if (strcmp(g.watch[i].path, path) == 0) {
            return i;
        }
    }
    return -1;
}

void watch_record(int w, const void* data, size_t n) {
    char content[4096];
    /* The file is read back here, so the caller must have completed its write first. An unreadable
       file is logged as null, which keeps it distinct from an empty one. */
    long clen = vr_read_file(g.watch[w].path, content, sizeof content);
    char line[12288];
    struct vr_buf b;
    vb_init(&b, line, sizeof line);
    vb_puts(&b, "{\"t\":");
    vb_time(&b);
    vb_printf(&b, ",\"pid\":%d,\"data\":", (int)getpid());
    vb_json_str(&b, data, n > 4096 ? 4096 : n);
    vb_puts(&b, ",\"content\":");
    if (clen < 0) {
        vb_puts(&b, "null");
    } else {
        vb_json_str(&b, content, (size_t)clen);
    }
    vb_puts(&b, "}\n");
    char path[256];
    snprintf(path, sizeof path, "%s/boot/watch.%s", g.state, g.watch[w].tag);
    vr_append(path, line, b.len);
}

/* A watched file is recognised by device and inode, so that writes through
 * a descriptor the shell duplicated, or one inherited across exec, count too. */
void watch_opened(const char* path, int flags, int fd) {
    if (fd < 0 || (flags & O_ACCMODE) == O_RDONLY || !active() || !g.nwatch) {
        return;
    }
    int w = watch_by_path(path);
    struct stat st;
    if (w < 0 || syscall(SYS_fstat, fd, &st) != 0) {
        return;
    }
    pthread_mutex_lock(&watch_lock);
    /* Each opening for writing refreshes the identity, because a file replaced by rename has a new
       inode under the same path. */
    g.watch[w].st_dev = st.st_dev;
    g.watch[w].st_ino = st.st_ino;
    g.watch[w].known = 1;
    pthread_mutex_unlock(&watch_lock);
}

/* After a successful write to a descriptor that is not a device. */
void watch_written(int fd, const struct stat* st, const void* data, size_t n) {
    if (!g.nwatch || fd < 0 || !S_ISREG(st->st_mode)) {
        return;
    }
    int w = -1;
    pthread_mutex_lock(&watch_lock);
    for (int i = 0; i < g.nwatch; i++) {
        if (g.watch[i].known && g.watch[i].st_ino == st->st_ino &&
            g.watch[i].st_dev == st->st_dev) {
            w = i;
            break;
        }
    }
    pthread_mutex_unlock(&watch_lock);
    /* Recording does file I/O, so it waits until the mutex is released; w stays usable as a plain
       index. */
    if (w >= 0) {
        watch_record(w, data, n);
    }
}

/* ---- stdio over an emulated device ---------------------------------------------- */

struct cookie {
    int fd;
    int dev;
};

static ssize_t ck_read(void* c, char* buf, size_t n) {
    struct cookie* k = c;
    return emu_rw(k->dev, k->fd, buf, n, -1, 0);
}
static ssize_t ck_write(void* c, const char* buf, size_t n) {
    struct cookie* k = c;
    long r = emu_rw(k->dev, k->fd, (void*)buf, n, -1, 1);
    return r < 0 ? 0 : r; /* stdio takes 0 as a write error */
}
static int ck_seek(void* c, off64_t* off, int whence) {
    struct cookie* k = c;
    off_t r = emu_lseek(k->dev, k->fd, (off_t)*off, whence);
    if (r < 0) {
        /* stdio expects the new position back through off, so it is stored only after a successful
           seek. */
        return -1;
    }
    *off = r;
    return 0;
}
static int ck_close(void* c) {
    struct cookie* k = c;
    int r = (int)vr_close(k->fd);
    free(k);
    return r;
}

/* Takes over fd: closing the stream closes it, and so does a failure here, so the caller must not
   close it again. */
FILE* device_stream(int fd, int d, const char* mode) {
    struct cookie* k = malloc(sizeof *k);
    if (!k) {
        vr_close(fd);
        /* Set after the close, which could itself change errno. */
        errno = ENOMEM;
        return NULL;
    }
    k->fd = fd;
    k->dev = d;
    cookie_io_functions_t io = {ck_read, ck_write, ck_seek, ck_close};
    FILE* f = fopencookie(k, mode, io);
    if (!f) {
        ck_close(k);
    }
    return f;
}

/* For example "w+e" gives O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC. A "b" changes nothing, and an
   unknown first letter gives -1. */
int mode_flags(const char* mode) {
    int plus = strchr(mode, '+') != NULL;
    int fl;
    switch (mode[0]) {
    case 'r':
        fl = plus ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        fl = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        fl = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        return -1;
    }
    if (strchr(mode, 'e')) {
        fl |= O_CLOEXEC;
    }
    return fl;
}

/* stdio: glibc's fopen opens through its internal open and reads through its
 * internal read, neither of which passes through this library. A stream on a
 * device is therefore built over the emulation with fopencookie. */

static void remember_stream(FILE* f, int w) {
    pthread_mutex_lock(&watch_lock);
    for (int i = 0; i < MAX_WATCHED_FILES; i++) {
        if (!watched_files[i]) {
            watched_files[i] = f;
            watched_file_tag[i] = w;
            break;
        }
    }
    pthread_mutex_unlock(&watch_lock);
}

EXPORT FILE* fopen(const char* path, const char* mode) {
    int d = path_device(path);
    if (d >= 0) {
        int fl = mode_flags(mode);
        if (fl < 0) {
            errno = EINVAL;
            return NULL;
        }
        if (g.dev[d].ro && (fl & O_ACCMODE) != O_RDONLY) {
            errno = EACCES;
            return NULL;
        }
        /* The node already exists, so creation and truncation are masked out of a "w" mode. */
        int fd = (int)syscall(SYS_openat, AT_FDCWD, path, fl & ~(O_CREAT | O_TRUNC), 0);
        if (fd < 0) {
            return NULL;
        }
        return device_stream(fd, d, mode);
    }
    REAL(FILE*, fopen, (const char*, const char*));
    FILE* f = real_fopen(path, mode);
    if (f && g.nwatch && (mode[0] != 'r' || strchr(mode, '+'))) {
        int w = watch_by_path(path);
        if (w >= 0) {
            remember_stream(f, w);
            /* O_WRONLY stands for whichever writing mode was used; it only has to pass the access
               test in watch_opened. */
            watch_opened(path, O_WRONLY, fileno(f));
        }
    }
    return f;
}
EXPORT FILE* fopen64(const char* path, const char* mode) {
    return fopen(path, mode);
}

EXPORT FILE* fdopen(int fd, const char* mode) {
    struct stat st = {0};
    int d = fd_device(fd, &st);
    if (d >= 0) {
        return device_stream(fd, d, mode);
    }
    REAL(FILE*, fdopen, (int, const char*));
    return real_fdopen(fd, mode);
}

EXPORT int fclose(FILE* f) {
    int w = -1;
    if (g.nwatch) {
        pthread_mutex_lock(&watch_lock);
        for (int i = 0; i < MAX_WATCHED_FILES; i++) {
            if (watched_files[i] == f) {
                /* The slot is freed before the real close, since afterwards another thread's fopen
                   may get the same FILE address. */
                watched_files[i] = NULL;
                w = watched_file_tag[i];
                break;
            }
        }
        pthread_mutex_unlock(&watch_lock);
    }
    REAL(int, fclose, (FILE*));
    int r = real_fclose(f);
    if (w >= 0) {
        /* Recorded after the close has flushed stdio's buffer, so the content is complete. The
           written bytes are not known here, hence the empty data. */
        watch_record(w, "", 0);
    }
    return r;
}
