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
 */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE 1

#include <dlfcn.h>
#include <grp.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "common.h"

#define EXPORT __attribute__((visibility("default")))

/* Kernel-internal "operation not supported", seen by user space as 524. */
#define VR_ENOTSUPP 524

/* NVRAM driver requests and record. */
#define NVRAM_IOC_GET 0x40614
#define NVRAM_IOC_SET 0x40615
struct nvram_entry {
    char Name[64];
    char Value[1024];
};

/* The init ends the boot when it receives this signal with this value. */
#define VR_POWERCUT_SIGNAL SIGPWR
#define VR_POWERCUT_MAGIC 0x56524543

enum { K_MTD, K_MTDBLOCK, K_NVRAM };
enum {
    OP_ERASE,
    OP_WRITE,
    OP_READ,
    OP_UNLOCK,
    OP_BADBLOCK,
    OP_GETINFO,
    OP_NVGET,
    OP_NVSET,
    OP_COUNT
};
static const char* const op_names[OP_COUNT] = {"erase",    "write",   "read",  "unlock",
                                               "badblock", "getinfo", "nvget", "nvset"};

struct device {
    char path[64];
    int kind;
    int index; /* N of mtdN / mtdblockN */
    int type;  /* MTD_NORFLASH or MTD_NANDFLASH */
    uint64_t offset, size;
    uint32_t erasesize, writesize, oobsize;
    uint32_t subpage;   /* NAND: smallest write unit (a page, or a sub-page of it) */
    int unlock_errno;   /* 0: MEMLOCK/MEMUNLOCK succeed */
    int badblock_errno; /* 0: MEMGETBADBLOCK answers from the bad-block list */
    int ro;             /* the read-only node of mtdN ("/dev/mtdNro") */
    dev_t st_dev;
    ino_t st_ino;
    int present;
};

struct fault {
    int dev, op;
    unsigned long nth, count;
    int err;
};

struct watch {
    char path[128];
    char tag[16];
    /* the file as last seen: at start-up, and at every open for writing */
    dev_t st_dev;
    ino_t st_ino;
    int known;
};

#define MAX_DEVICES 80
#define MAX_BAD 512
#define MAX_FAULTS 64
#define MAX_WATCHES 8
#define MAX_WATCHED_FILES 32
#define COUNTER_SLOTS 1024

static struct {
    int active;
    char state[128];
    char chip[192];
    uint64_t chip_size;
    char programmed[192]; /* one bit per PROGRAM_UNIT of the chip: programmed since erased */
    char nvram_store[192];
    char nvram_listing[192];
    struct device dev[MAX_DEVICES];
    int ndev;
    uint64_t bad[MAX_BAD];
    int nbad;
    struct fault fault[MAX_FAULTS];
    int nfault;
    unsigned long powercut_at; /* the n-th matching flash operation cuts the power */
    int powercut_dev;          /* matching: on this device (-1: any) */
    int powercut_op;           /* matching: this operation, OP_ERASE or OP_WRITE (-1: either) */
    uint64_t powercut_torn;    /* bytes of the cut operation that still happen */
    struct watch watch[MAX_WATCHES];
    int nwatch;
    volatile uint32_t* counters;
} g;

static FILE* watched_files[MAX_WATCHED_FILES];
static int watched_file_tag[MAX_WATCHED_FILES];
static pthread_mutex_t watch_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t init_once = PTHREAD_ONCE_INIT;

#define REAL(ret, name, args)                                                                      \
    static ret(*real_##name) args;                                                                 \
    if (!real_##name) {                                                                            \
        real_##name = (ret(*) args)dlsym(RTLD_NEXT, #name);                                        \
    }

/* ---- configuration ---------------------------------------------------- */

static char* next_word(char** p) {
    char* s = *p;
    while (*s == ' ' || *s == '\t') {
        s++;
    }
    if (!*s) {
        *p = s;
        return NULL;
    }
    char* w = s;
    while (*s && *s != ' ' && *s != '\t') {
        s++;
    }
    if (*s) {
        *s++ = '\0';
    }
    *p = s;
    return w;
}

static uint64_t num(const char* w) {
    return w ? strtoull(w, NULL, 0) : 0;
}

static void copy(char* dst, size_t cap, const char* src) {
    if (!src) {
        src = "";
    }
    size_t n = strlen(src);
    if (n >= cap) {
        n = cap - 1;
    }
    memcpy(dst, src, n);
    dst[n] = '\0';
}

static int find_device_by_path(const char* path) {
    for (int i = 0; i < g.ndev; i++) {
        if (strcmp(g.dev[i].path, path) == 0) {
            return i;
        }
    }
    return -1;
}

static int op_by_name(const char* w) {
    for (int i = 0; i < OP_COUNT; i++) {
        if (w && strcmp(w, op_names[i]) == 0) {
            return i;
        }
    }
    return -1;
}

/* One line of mtd.conf or faults.conf. */
static void parse_line(char* line) {
    char* p = line;
    char* key = next_word(&p);
    if (!key || key[0] == '#') {
        return;
    }
    if (strcmp(key, "chip") == 0) {
        copy(g.chip, sizeof g.chip, next_word(&p));
        g.chip_size = num(next_word(&p));
    } else if (strcmp(key, "mtd") == 0 && g.ndev < MAX_DEVICES) {
        /* mtd N PATH nor|nand OFFSET SIZE ERASESIZE WRITESIZE OOBSIZE UNLOCK_ERRNO BADBLOCK_ERRNO
         *     [SUBPAGE] */
        struct device* d = &g.dev[g.ndev];
        memset(d, 0, sizeof *d);
        d->kind = K_MTD;
        d->index = (int)num(next_word(&p));
        copy(d->path, sizeof d->path, next_word(&p));
        const char* type = next_word(&p);
        d->type = (type && strcmp(type, "nor") == 0) ? MTD_NORFLASH : MTD_NANDFLASH;
        d->offset = num(next_word(&p));
        d->size = num(next_word(&p));
        d->erasesize = (uint32_t)num(next_word(&p));
        d->writesize = (uint32_t)num(next_word(&p));
        d->oobsize = (uint32_t)num(next_word(&p));
        d->unlock_errno = (int)num(next_word(&p));
        d->badblock_errno = (int)num(next_word(&p));
        d->subpage = (uint32_t)num(next_word(&p));
        if (d->erasesize == 0 || d->writesize == 0) {
            return;
        }
        if (d->subpage == 0 || d->subpage > d->writesize || d->writesize % d->subpage) {
            d->subpage = d->writesize;
        }
        g.ndev++;
    } else if (strcmp(key, "mtdblock") == 0 && g.ndev < MAX_DEVICES) {
        /* mtdblock N PATH: the block device over mtdN (declared before) */
        int n = (int)num(next_word(&p));
        const char* path = next_word(&p);
        for (int i = 0; i < g.ndev; i++) {
            if (g.dev[i].kind == K_MTD && g.dev[i].index == n) {
                struct device* d = &g.dev[g.ndev++];
                *d = g.dev[i];
                d->kind = K_MTDBLOCK;
                copy(d->path, sizeof d->path, path);
                break;
            }
        }
    } else if (strcmp(key, "mtdro") == 0 && g.ndev < MAX_DEVICES) {
        /* mtdro N PATH: the read-only node of mtdN (declared before) */
        int n = (int)num(next_word(&p));
        const char* path = next_word(&p);
        for (int i = 0; i < g.ndev; i++) {
            if (g.dev[i].kind == K_MTD && !g.dev[i].ro && g.dev[i].index == n) {
                struct device* d = &g.dev[g.ndev++];
                *d = g.dev[i];
                d->ro = 1;
                copy(d->path, sizeof d->path, path);
                break;
            }
        }
    } else if (strcmp(key, "programmed") == 0) {
        /* programmed PATH: the map of programmed NAND units */
        copy(g.programmed, sizeof g.programmed, next_word(&p));
    } else if (strcmp(key, "nvram") == 0 && g.ndev < MAX_DEVICES) {
        /* nvram DEVICE STORE LISTING */
        struct device* d = &g.dev[g.ndev++];
        memset(d, 0, sizeof *d);
        d->kind = K_NVRAM;
        copy(d->path, sizeof d->path, next_word(&p));
        copy(g.nvram_store, sizeof g.nvram_store, next_word(&p));
        copy(g.nvram_listing, sizeof g.nvram_listing, next_word(&p));
    } else if (strcmp(key, "bad") == 0) {
        /* bad OFFSET: absolute chip offset of a bad erase block */
        if (g.nbad < MAX_BAD) {
            g.bad[g.nbad++] = num(next_word(&p));
        }
    } else if (strcmp(key, "watch") == 0 && g.nwatch < MAX_WATCHES) {
        struct watch* w = &g.watch[g.nwatch++];
        copy(w->path, sizeof w->path, next_word(&p));
        copy(w->tag, sizeof w->tag, next_word(&p));
    } else if (strcmp(key, "fault") == 0 && g.nfault < MAX_FAULTS) {
        /* fault DEVICE OP NTH COUNT ERRNO: calls NTH .. NTH+COUNT-1 (COUNT 0: all from NTH) fail */
        const char* path = next_word(&p);
        int d = path ? find_device_by_path(path) : -1;
        int op = op_by_name(next_word(&p));
        struct fault* f = &g.fault[g.nfault];
        f->nth = num(next_word(&p));
        f->count = num(next_word(&p));
        f->err = (int)num(next_word(&p));
        if (d >= 0 && op >= 0 && f->nth > 0 && f->err > 0) {
            f->dev = d;
            f->op = op;
            g.nfault++;
        }
    } else if (strcmp(key, "powercut") == 0) {
        /* powercut N [DEVICE|* [erase|write|* [TORN]]] */
        g.powercut_at = num(next_word(&p));
        const char* path = next_word(&p);
        const char* op = next_word(&p);
        g.powercut_dev = path && strcmp(path, "*") != 0 ? find_device_by_path(path) : -1;
        g.powercut_op = op && strcmp(op, "*") != 0 ? op_by_name(op) : -1;
        g.powercut_torn = num(next_word(&p));
        if ((path && strcmp(path, "*") != 0 && g.powercut_dev < 0) ||
            (op && strcmp(op, "*") != 0 && g.powercut_op != OP_ERASE &&
             g.powercut_op != OP_WRITE)) {
            g.powercut_at = 0; /* aimed at nothing this recorder has */
        }
    }
}

static void parse_file(const char* path) {
    static char text[65536];
    if (vr_read_file(path, text, sizeof text) < 0) {
        return;
    }
    char* line = text;
    while (*line) {
        char* end = strchr(line, '\n');
        if (end) {
            *end = '\0';
        }
        parse_line(line);
        if (!end) {
            break;
        }
        line = end + 1;
    }
}

static void init(void) {
    const char* state = getenv("VREC_STATE");
    copy(g.state, sizeof g.state, state && *state ? state : VREC_STATE_DIR);
    char path[256];
    snprintf(path, sizeof path, "%s/mtd.conf", g.state);
    parse_file(path);
    snprintf(path, sizeof path, "%s/boot/faults.conf", g.state);
    parse_file(path);
    for (int i = 0; i < g.ndev; i++) {
        struct stat st;
        if (syscall(SYS_newfstatat, AT_FDCWD, g.dev[i].path, &st, 0) == 0 && S_ISREG(st.st_mode)) {
            g.dev[i].st_dev = st.st_dev;
            g.dev[i].st_ino = st.st_ino;
            g.dev[i].present = 1;
        }
    }
    for (int i = 0; i < g.nwatch; i++) {
        struct stat st;
        if (syscall(SYS_newfstatat, AT_FDCWD, g.watch[i].path, &st, 0) == 0) {
            g.watch[i].st_dev = st.st_dev;
            g.watch[i].st_ino = st.st_ino;
            g.watch[i].known = 1;
        }
    }
    snprintf(path, sizeof path, "%s/boot/counters", g.state);
    int fd = (int)vr_open(path, O_RDWR, 0);
    if (fd >= 0) {
        void* m = (void*)syscall(SYS_mmap, NULL, COUNTER_SLOTS * 4, PROT_READ | PROT_WRITE,
                                 MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) {
            g.counters = (volatile uint32_t*)m;
        }
        vr_close(fd);
    }
    g.active = g.ndev > 0 || g.nwatch > 0;
}

static inline int active(void) {
    pthread_once(&init_once, init);
    return g.active;
}

/* ---- recognising the devices ---------------------------------------------- */

static int match_stat(dev_t dev, ino_t ino) {
    for (int i = 0; i < g.ndev; i++) {
        if (g.dev[i].present && g.dev[i].st_ino == ino && g.dev[i].st_dev == dev) {
            return i;
        }
    }
    return -1;
}

/* Index of the device behind fd, or -1; st receives the file's status. */
static int fd_device(int fd, struct stat* st) {
    if (!active() || fd < 0) {
        return -1;
    }
    if (syscall(SYS_fstat, fd, st) != 0) {
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        return -1;
    }
    return match_stat(st->st_dev, st->st_ino);
}

static int path_device(const char* path) {
    struct stat st;
    if (!active() || !path) {
        return -1;
    }
    if (syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return match_stat(st.st_dev, st.st_ino);
}

static void device_numbers(const struct device* d, unsigned* major_no, unsigned* minor_no,
                           mode_t* type) {
    switch (d->kind) {
    case K_MTD:
        *major_no = 90;
        *minor_no = (unsigned)d->index * 2 + (d->ro ? 1u : 0u);
        *type = S_IFCHR;
        break;
    case K_MTDBLOCK:
        *major_no = 31;
        *minor_no = (unsigned)d->index;
        *type = S_IFBLK;
        break;
    default:
        *major_no = 10;
        *minor_no = 240;
        *type = S_IFCHR;
        break;
    }
}

static void patch_stat(struct stat* st, int idx) {
    unsigned ma, mi;
    mode_t type;
    device_numbers(&g.dev[idx], &ma, &mi, &type);
    st->st_mode = (st->st_mode & 07777) | type;
    st->st_rdev = makedev(ma, mi);
    st->st_size = 0;
    st->st_blocks = 0;
    st->st_blksize = 4096;
}

static void patch_statx(struct statx* stx, int idx) {
    unsigned ma, mi;
    mode_t type;
    device_numbers(&g.dev[idx], &ma, &mi, &type);
    stx->stx_mode = (uint16_t)((stx->stx_mode & 07777) | type);
    stx->stx_rdev_major = ma;
    stx->stx_rdev_minor = mi;
    stx->stx_size = 0;
    stx->stx_blocks = 0;
    stx->stx_blksize = 4096;
}

/* ---- counters, faults, power cut, operation log ----------------------------- */

static unsigned long bump(int slot) {
    if (!g.counters || slot < 0 || slot >= COUNTER_SLOTS) {
        return 0;
    }
    return __atomic_add_fetch(&g.counters[slot], 1, __ATOMIC_SEQ_CST);
}

/* Counts one call of op on device d; the errno to fail it with, or 0. */
static int injected(int d, int op) {
    unsigned long n = bump(1 + d * OP_COUNT + op);
    for (int i = 0; i < g.nfault; i++) {
        const struct fault* f = &g.fault[i];
        if (f->dev == d && f->op == op && n >= f->nth && (f->count == 0 || n < f->nth + f->count)) {
            return f->err;
        }
    }
    return 0;
}

static void oplog(int d, const char* op, uint64_t off, uint64_t len, int err, const char* extra) {
    char line[4096];
    struct vr_buf b;
    vb_init(&b, line, sizeof line);
    vb_puts(&b, "{\"t\":");
    vb_time(&b);
    vb_printf(&b, ",\"pid\":%d,\"dev\":", (int)getpid());
    vb_json_cstr(&b, g.dev[d].path);
    vb_printf(&b, ",\"op\":\"%s\",\"off\":%llu,\"len\":%llu,\"errno\":%d", op,
              (unsigned long long)off, (unsigned long long)len, err);
    if (extra) {
        vb_puts(&b, extra);
    }
    vb_puts(&b, "}\n");
    char path[256];
    snprintf(path, sizeof path, "%s/boot/mtdlog", g.state);
    vr_append(path, line, b.len);
}

/* The power cut: the n-th flash operation of the boot that matches the aim
 * (a device, an operation, or any) is the last. Its first TORN bytes still
 * reach the flash, the rest does not; then the init, told by a signal, kills
 * every process of the container, and this one stops where it is. Every
 * operation after the cut, in any process, stops the same way. */
#define POWER_OFF_SLOT (COUNTER_SLOTS - 1)

static void power_lost(void) {
    union sigval v;
    v.sival_int = VR_POWERCUT_MAGIC;
    sigqueue(1, VR_POWERCUT_SIGNAL, v);
    for (;;) {
        pause();
    }
}

static void stop_forever(void) {
    for (;;) {
        pause();
    }
}

/* Before a flash operation that is about to happen: 0 to go on, 1 when it is
 * the cut (the caller carries out the first *torn bytes, then calls
 * power_lost). */
static int power_check(int d, int op, uint64_t off, uint64_t len, uint64_t* torn) {
    if (!g.powercut_at || !g.counters) {
        return 0;
    }
    if (__atomic_load_n(&g.counters[POWER_OFF_SLOT], __ATOMIC_SEQ_CST)) {
        stop_forever();
    }
    if ((g.powercut_dev >= 0 && g.powercut_dev != d) ||
        (g.powercut_op >= 0 && g.powercut_op != op)) {
        return 0;
    }
    unsigned long n = bump(0);
    if (n < g.powercut_at) {
        return 0;
    }
    if (n > g.powercut_at) {
        stop_forever();
    }
    __atomic_store_n(&g.counters[POWER_OFF_SLOT], 1, __ATOMIC_SEQ_CST);
    *torn = g.powercut_torn < len ? g.powercut_torn : len;
    char extra[96];
    snprintf(extra, sizeof extra, ",\"powercut\":%lu,\"torn\":%llu", n, (unsigned long long)*torn);
    oplog(d, op_names[op], off, len, 0, extra);
    return 1;
}

static int store_open(void) {
    int fd = (int)vr_open(g.chip, O_RDWR, 0);
    if (fd >= 0) {
        syscall(SYS_flock, fd, LOCK_EX);
    }
    return fd;
}

static int is_bad(uint64_t abs_off, uint32_t erasesize) {
    uint64_t block = abs_off - abs_off % erasesize;
    for (int i = 0; i < g.nbad; i++) {
        if (g.bad[i] - g.bad[i] % erasesize == block) {
            return 1;
        }
    }
    return 0;
}

static int range_has_bad(const struct device* d, uint64_t off, uint64_t len) {
    if (!len) {
        return 0;
    }
    uint64_t first = off - off % d->erasesize;
    for (uint64_t b = first; b < off + len; b += d->erasesize) {
        if (is_bad(d->offset + b, d->erasesize)) {
            return 1;
        }
    }
    return 0;
}

/* ---- flash data path ---------------------------------------------------------- */

#define CHUNK 16384

/* The map of programmed NAND units: one bit per PROGRAM_UNIT bytes of the
 * chip, set by a write, cleared by an erase. A NAND page (or sub-page) must
 * not be programmed twice between erases; the map lets the log say when a
 * write did, even when the data would not have changed a bit. */
#define PROGRAM_UNIT 512

/* Sets (value 1) or clears the bits of [abs, abs+len); with value 1 returns
 * whether any of them was already set. Called with the chip store locked. */
static int mark_programmed(uint64_t abs, uint64_t len, int value) {
    if (!g.programmed[0] || !len) {
        return 0;
    }
    int fd = (int)vr_open(g.programmed, O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        return 0;
    }
    uint64_t first = abs / PROGRAM_UNIT;
    uint64_t last = (abs + len - 1) / PROGRAM_UNIT;
    int was = 0;
    unsigned char bits[512];
    for (uint64_t byte = first / 8; byte <= last / 8; byte += sizeof bits) {
        size_t k = (size_t)(last / 8 - byte + 1 < sizeof bits ? last / 8 - byte + 1 : sizeof bits);
        long r = vr_pread(fd, bits, k, (off_t)byte);
        if (r < (long)k) {
            memset(bits + (r > 0 ? r : 0), 0, k - (size_t)(r > 0 ? r : 0));
        }
        for (size_t i = 0; i < k; i++) {
            for (int bit = 0; bit < 8; bit++) {
                uint64_t unit = (byte + i) * 8 + (uint64_t)bit;
                if (unit < first || unit > last) {
                    continue;
                }
                unsigned char m = (unsigned char)(1u << bit);
                if (value) {
                    was |= (bits[i] & m) != 0;
                    bits[i] |= m;
                } else {
                    bits[i] &= (unsigned char)~m;
                }
            }
        }
        vr_pwrite(fd, bits, k, (off_t)byte);
    }
    vr_close(fd);
    return was;
}

static long flash_read(int d, void* buf, size_t n, uint64_t pos) {
    const struct device* dv = &g.dev[d];
    if (pos >= dv->size) {
        return 0;
    }
    if (n > dv->size - pos) {
        n = (size_t)(dv->size - pos);
    }
    int err = injected(d, OP_READ);
    if (err) {
        errno = err;
        return -1;
    }
    int fd = (int)vr_open(g.chip, O_RDONLY, 0);
    if (fd < 0) {
        errno = EIO;
        return -1;
    }
    unsigned char* out = buf;
    size_t done = 0;
    while (done < n) {
        long r = vr_pread(fd, out + done, n - done, (off_t)(dv->offset + pos + done));
        if (r <= 0) {
            /* past the end of a short store file: erased */
            memset(out + done, 0, n - done);
            break;
        }
        done += (size_t)r;
    }
    vr_close(fd);
    for (size_t i = 0; i < n; i++) {
        out[i] = (unsigned char)~out[i];
    }
    return (long)n;
}

/* Programs n bytes at pos. MTD devices AND the data into the flash (a write
 * can only clear bits); the block device replaces the bytes, as the kernel's
 * block layer over MTD erases and rewrites behind the scenes. */
static long flash_write(int d, const void* buf, size_t n, uint64_t pos) {
    const struct device* dv = &g.dev[d];
    int err = injected(d, OP_WRITE);
    int bad = 0;
    if (dv->kind == K_MTD) {
        /* a write starting at or past the end: no space (pwrite can get
         * there, a seek cannot); one across the end is cut short */
        if (pos >= dv->size) {
            errno = ENOSPC;
            return -1;
        }
        if (n > dv->size - pos) {
            n = (size_t)(dv->size - pos);
        }
        if (n == 0) {
            return 0;
        }
        if (pos % dv->subpage || n % dv->subpage) {
            oplog(d, "write", pos, n, EINVAL, ",\"unaligned\":true");
            errno = EINVAL;
            return -1;
        }
        /* the raw NAND write path does not look at the bad-block table: the
         * data goes into a block marked bad all the same */
        bad = range_has_bad(dv, pos, n);
    } else {
        if (pos >= dv->size) {
            errno = ENOSPC;
            return -1;
        }
        if (n > dv->size - pos) {
            n = (size_t)(dv->size - pos);
        }
    }
    uint64_t torn = 0;
    int cut = power_check(d, OP_WRITE, pos, n, &torn);
    if (cut) {
        /* what reaches the flash of a torn write: whole write units */
        n = (size_t)(torn - torn % (dv->kind == K_MTD ? dv->subpage : 1));
        if (n == 0) {
            power_lost();
        }
    }
    if (err && !cut) {
        oplog(d, "write", pos, n, err, ",\"injected\":true");
        errno = err;
        return -1;
    }
    int fd = store_open();
    if (fd < 0) {
        errno = EIO;
        return -1;
    }
    const unsigned char* in = buf;
    unsigned char cur[CHUNK];
    int unerased = 0;
    int reprogrammed =
        dv->kind == K_MTD && dv->type == MTD_NANDFLASH && mark_programmed(dv->offset + pos, n, 1);
    for (size_t done = 0; done < n;) {
        size_t k = n - done < CHUNK ? n - done : CHUNK;
        off_t at = (off_t)(dv->offset + pos + done);
        int changed = 0;
        if (dv->kind == K_MTD) {
            long r = vr_pread(fd, cur, k, at);
            if (r < (long)k) {
                memset(cur + (r > 0 ? r : 0), 0, k - (size_t)(r > 0 ? r : 0));
            }
            for (size_t i = 0; i < k; i++) {
                unsigned char inv = (unsigned char)~in[done + i];
                /* cur holds the inverted old byte: a data bit 1 over a stored 1 wants 0 -> 1 */
                if (in[done + i] & cur[i]) {
                    unerased = 1;
                }
                if ((cur[i] | inv) != cur[i]) {
                    cur[i] |= inv;
                    changed = 1;
                }
            }
        } else {
            for (size_t i = 0; i < k; i++) {
                cur[i] = (unsigned char)~in[done + i];
            }
            changed = 1;
        }
        if (changed && vr_pwrite(fd, cur, k, at) != (long)k) {
            vr_close(fd);
            errno = EIO;
            return -1;
        }
        done += k;
    }
    vr_close(fd);
    if (cut) {
        power_lost();
    }
    char extra[64];
    snprintf(extra, sizeof extra, "%s%s%s", unerased ? ",\"unerased\":true" : "",
             reprogrammed ? ",\"reprogrammed\":true" : "", bad ? ",\"bad\":true" : "");
    oplog(d, "write", pos, n, 0, extra[0] ? extra : NULL);
    return (long)n;
}

static int flash_erase(int d, int fd, uint64_t start, uint64_t len) {
    const struct device* dv = &g.dev[d];
    int err = injected(d, OP_ERASE);
    int fl = (int)syscall(SYS_fcntl, fd, F_GETFL);
    if ((fl & O_ACCMODE) == O_RDONLY) {
        errno = EPERM;
        return -1;
    }
    if (start >= dv->size || len > dv->size - start) {
        oplog(d, "erase", start, len, EINVAL, NULL);
        errno = EINVAL;
        return -1;
    }
    if (len == 0) {
        return 0;
    }
    if (start % dv->erasesize || len % dv->erasesize) {
        oplog(d, "erase", start, len, EINVAL, ",\"unaligned\":true");
        errno = EINVAL;
        return -1;
    }
    uint64_t torn = 0;
    int cut = power_check(d, OP_ERASE, start, len, &torn);
    if (cut) {
        /* a torn erase: its first bytes are erased, the rest keeps its data */
        len = torn;
        if (len == 0) {
            power_lost();
        }
    }
    if (err && !cut) {
        oplog(d, "erase", start, len, err, ",\"injected\":true");
        errno = err;
        return -1;
    }
    int sfd = store_open();
    if (sfd < 0) {
        errno = EIO;
        return -1;
    }
    for (uint64_t b = start; b < start + len; b += dv->erasesize) {
        if (is_bad(dv->offset + b, dv->erasesize)) {
            vr_close(sfd);
            if (cut) {
                power_lost();
            }
            oplog(d, "erase", b, dv->erasesize, EIO, ",\"bad\":true");
            errno = EIO;
            return -1;
        }
        off_t at = (off_t)(dv->offset + b);
        uint32_t size =
            start + len - b < dv->erasesize ? (uint32_t)(start + len - b) : dv->erasesize;
        mark_programmed(dv->offset + b, size, 0);
        if (syscall(SYS_fallocate, sfd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at,
                    (off_t)size) != 0) {
            static const unsigned char zero[CHUNK];
            for (uint32_t k = 0; k < size; k += CHUNK) {
                uint32_t m = size - k < CHUNK ? size - k : CHUNK;
                vr_pwrite(sfd, zero, m, at + k);
            }
        }
    }
    vr_close(sfd);
    if (cut) {
        power_lost();
    }
    oplog(d, "erase", start, len, 0, NULL);
    return 0;
}

/* read/write at the descriptor's position (pos < 0) or at an explicit one. */
static long emu_rw(int d, int fd, void* buf, size_t n, off_t at, int is_write) {
    const struct device* dv = &g.dev[d];
    int fl = (int)syscall(SYS_fcntl, fd, F_GETFL);
    if ((fl & O_ACCMODE) == (is_write ? O_RDONLY : O_WRONLY)) {
        errno = EBADF;
        return -1;
    }
    if (dv->kind == K_NVRAM) {
        errno = EINVAL;
        return -1;
    }
    int explicit_pos = at >= 0;
    if (!explicit_pos) {
        at = (off_t)syscall(SYS_lseek, fd, 0, SEEK_CUR);
        if (at < 0) {
            return -1;
        }
    }
    long r = is_write ? flash_write(d, buf, n, (uint64_t)at) : flash_read(d, buf, n, (uint64_t)at);
    if (r > 0 && !explicit_pos) {
        syscall(SYS_lseek, fd, at + r, SEEK_SET);
    }
    return r;
}

static off_t emu_lseek(int d, int fd, off_t off, int whence) {
    const struct device* dv = &g.dev[d];
    if (dv->kind == K_NVRAM) {
        return (off_t)syscall(SYS_lseek, fd, off, whence);
    }
    off_t base;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = (off_t)syscall(SYS_lseek, fd, 0, SEEK_CUR);
        break;
    case SEEK_END:
        base = (off_t)dv->size;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    off_t pos = base + off;
    if (pos < 0 || (uint64_t)pos > dv->size) {
        errno = EINVAL;
        return -1;
    }
    return (off_t)syscall(SYS_lseek, fd, pos, SEEK_SET);
}

/* ---- NVRAM ---------------------------------------------------------------- */

/* The store holds one "name=value" line per entry, with backslash, line end
 * and carriage return escaped; /proc/nvram is rewritten after every change
 * as the driver's "name:value" listing. */

static char* nv_load(int fd, size_t* len) {
    struct stat st;
    if (syscall(SYS_fstat, fd, &st) != 0) {
        return NULL;
    }
    char* text = malloc((size_t)st.st_size + 1);
    if (!text) {
        return NULL;
    }
    long n = st.st_size > 0 ? vr_pread(fd, text, (size_t)st.st_size, 0) : 0;
    if (n < 0) {
        n = 0;
    }
    text[n] = '\0';
    *len = (size_t)n;
    return text;
}

static size_t nv_unescape(const char* s, size_t n, char* out, size_t cap) {
    size_t k = 0;
    for (size_t i = 0; i < n && k + 1 < cap; i++) {
        char c = s[i];
        if (c == '\\' && i + 1 < n) {
            char e = s[++i];
            c = e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        }
        out[k++] = c;
    }
    out[k] = '\0';
    return k;
}

static void nv_escape(struct vr_buf* b, const char* s) {
    for (; *s; s++) {
        if (*s == '\\') {
            vb_puts(b, "\\\\");
        } else if (*s == '\n') {
            vb_puts(b, "\\n");
        } else if (*s == '\r') {
            vb_puts(b, "\\r");
        } else {
            vb_putc(b, *s);
        }
    }
}

/* Finds the line of name; start and end of the value part, or -1. */
static long nv_find(const char* text, size_t len, const char* name, size_t* vstart, size_t* lend) {
    size_t nl = strlen(name);
    size_t i = 0;
    while (i < len) {
        size_t e = i;
        while (e < len && text[e] != '\n') {
            e++;
        }
        if (e - i > nl && memcmp(text + i, name, nl) == 0 && text[i + nl] == '=') {
            *vstart = i + nl + 1;
            *lend = e;
            return (long)i;
        }
        i = e + 1;
    }
    return -1;
}

static void nv_write_listing(const char* text, size_t len) {
    char* out = malloc(len + 1);
    if (!out) {
        return;
    }
    size_t k = 0;
    size_t i = 0;
    while (i < len) {
        size_t e = i;
        while (e < len && text[e] != '\n') {
            e++;
        }
        const char* eq = memchr(text + i, '=', e - i);
        if (eq) {
            size_t nlen = (size_t)(eq - (text + i));
            memcpy(out + k, text + i, nlen);
            k += nlen;
            out[k++] = ':';
            k += nv_unescape(eq + 1, (size_t)(text + e - (eq + 1)), out + k, len + 1 - k);
            out[k++] = '\n';
        }
        i = e + 1;
    }
    int fd = (int)vr_open(g.nvram_listing, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        vr_write(fd, out, k);
        vr_close(fd);
    }
    free(out);
}

static int nvram_ioctl(int d, int fd, unsigned long req, void* arg) {
    struct nvram_entry* e = arg;
    if (req != NVRAM_IOC_GET && req != NVRAM_IOC_SET) {
        errno = ENOTTY;
        return -1;
    }
    int is_set = req == NVRAM_IOC_SET;
    int err = injected(d, is_set ? OP_NVSET : OP_NVGET);
    (void)fd;
    if (!e) {
        errno = EFAULT;
        return -1;
    }
    if (!memchr(e->Name, '\0', sizeof e->Name) || !e->Name[0] ||
        (is_set && !memchr(e->Value, '\0', sizeof e->Value)) || strchr(e->Name, '=') ||
        strchr(e->Name, '\n')) {
        errno = EINVAL;
        return -1;
    }
    char extra[1400];
    struct vr_buf b;
    vb_init(&b, extra, sizeof extra);
    vb_puts(&b, ",\"name\":");
    vb_json_cstr(&b, e->Name);
    if (err) {
        vb_puts(&b, ",\"injected\":true");
        oplog(d, op_names[is_set ? OP_NVSET : OP_NVGET], 0, 0, err, extra);
        errno = err;
        return -1;
    }
    int sfd = (int)vr_open(g.nvram_store, O_RDWR | O_CREAT, 0644);
    if (sfd < 0) {
        errno = EIO;
        return -1;
    }
    syscall(SYS_flock, sfd, is_set ? LOCK_EX : LOCK_SH);
    size_t len = 0;
    char* text = nv_load(sfd, &len);
    if (!text) {
        vr_close(sfd);
        errno = ENOMEM;
        return -1;
    }
    size_t vstart = 0, lend = 0;
    long at = nv_find(text, len, e->Name, &vstart, &lend);
    int rc = 0;
    if (!is_set) {
        if (at < 0) {
            errno = ENOENT;
            rc = -1;
        } else {
            memset(e->Value, 0, sizeof e->Value);
            nv_unescape(text + vstart, lend - vstart, e->Value, sizeof e->Value);
        }
    } else {
        size_t cap = len + 2 * sizeof e->Value + sizeof e->Name + 4;
        char* out = malloc(cap);
        if (!out) {
            rc = -1;
            errno = ENOMEM;
        } else {
            struct vr_buf ob;
            vb_init(&ob, out, cap);
            size_t keep_to = at < 0 ? len : (size_t)at;
            for (size_t i = 0; i < keep_to; i++) {
                vb_putc(&ob, text[i]);
            }
            if (ob.len && out[ob.len - 1] != '\n') {
                vb_putc(&ob, '\n');
            }
            vb_puts(&ob, e->Name);
            vb_putc(&ob, '=');
            nv_escape(&ob, e->Value);
            vb_putc(&ob, '\n');
            if (at >= 0 && lend + 1 < len) {
                for (size_t i = lend + 1; i < len; i++) {
                    vb_putc(&ob, text[i]);
                }
            }
            syscall(SYS_ftruncate, sfd, 0);
            vr_pwrite(sfd, out, ob.len, 0);
            nv_write_listing(out, ob.len);
            free(out);
        }
        vb_puts(&b, ",\"value\":");
        vb_json_cstr(&b, e->Value);
    }
    free(text);
    vr_close(sfd);
    oplog(d, op_names[is_set ? OP_NVSET : OP_NVGET], 0, 0, rc ? errno : 0, extra);
    return rc;
}

/* ---- MTD requests ----------------------------------------------------------- */

/* Requests that change the flash: on a read-only descriptor the kernel
 * refuses them (EPERM) before it looks at anything else. An unknown request
 * is ENOTTY on any descriptor. */
static int mtd_changing_request(unsigned long req) {
    switch (req) {
    case MEMERASE:
    case MEMERASE64:
    case MEMLOCK:
    case MEMUNLOCK:
    case MEMWRITE:
    case MEMWRITEOOB:
    case MEMWRITEOOB64:
    case MEMSETBADBLOCK:
        return 1;
    default:
        return 0;
    }
}

static int mtd_lock_request(int d, int writable, unsigned long req, const void* arg) {
    const struct device* dv = &g.dev[d];
    const char* what = req == MEMLOCK ? "lock" : "unlock";
    int err = injected(d, OP_UNLOCK);
    if (!writable) {
        errno = EPERM;
        return -1;
    }
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    const struct erase_info_user* ei = arg;
    /* a chip without lock support says so before it looks at the range;
     * one with it checks the range first, then asks the driver */
    if (dv->unlock_errno == EOPNOTSUPP) {
        err = EOPNOTSUPP;
    } else if (ei->start >= dv->size || ei->length > dv->size - ei->start) {
        err = EINVAL;
    } else if (ei->length == 0) {
        err = 0;
    } else if (!err) {
        err = dv->unlock_errno;
    }
    oplog(d, what, ei->start, ei->length, err, NULL);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

static int mtd_ioctl(int d, int fd, unsigned long req, void* arg) {
    const struct device* dv = &g.dev[d];
    int fl = (int)syscall(SYS_fcntl, fd, F_GETFL);
    int writable = (fl & O_ACCMODE) != O_RDONLY;
    if (dv->kind == K_MTDBLOCK) {
        if (req != BLKGETSIZE64 && req != BLKGETSIZE && req != BLKSSZGET) {
            errno = ENOTTY;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        if (req == BLKGETSIZE64) {
            *(uint64_t*)arg = dv->size;
        } else if (req == BLKGETSIZE) {
            *(unsigned long*)arg = (unsigned long)(dv->size / 512);
        } else {
            *(int*)arg = 512;
        }
        return 0;
    }
    if (mtd_changing_request(req) && !writable) {
        errno = EPERM;
        return -1;
    }
    switch (req) {
    case MEMGETINFO: {
        int err = injected(d, OP_GETINFO);
        if (err) {
            errno = err;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        struct mtd_info_user* mi = arg;
        memset(mi, 0, sizeof *mi);
        mi->type = (unsigned char)dv->type;
        mi->flags = dv->type == MTD_NORFLASH ? MTD_CAP_NORFLASH : MTD_CAP_NANDFLASH;
        mi->size = (uint32_t)dv->size;
        mi->erasesize = dv->erasesize;
        mi->writesize = dv->writesize;
        mi->oobsize = dv->oobsize;
        return 0;
    }
    case MEMERASE:
    case MEMERASE64: {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        if (req == MEMERASE) {
            const struct erase_info_user* ei = arg;
            return flash_erase(d, fd, ei->start, ei->length);
        }
        const struct erase_info_user64* ei = arg;
        return flash_erase(d, fd, ei->start, ei->length);
    }
    case MEMLOCK:
    case MEMUNLOCK:
        return mtd_lock_request(d, writable, req, arg);
    case MEMISLOCKED: {
        /* raw NAND has no lock query at all */
        if (dv->type == MTD_NANDFLASH || dv->unlock_errno == EOPNOTSUPP) {
            errno = EOPNOTSUPP;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        const struct erase_info_user* ei = arg;
        if (ei->start >= dv->size || ei->length > dv->size - ei->start) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }
    case MEMGETREGIONCOUNT:
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        *(int*)arg = 0;
        return 0;
    case MEMGETBADBLOCK: {
        int err = injected(d, OP_BADBLOCK);
        if (!err && dv->badblock_errno) {
            err = dv->badblock_errno;
        }
        if (err) {
            errno = err;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        long long off = *(const long long*)arg;
        if (off < 0 || (uint64_t)off >= dv->size) {
            errno = EINVAL;
            return -1;
        }
        return is_bad(dv->offset + (uint64_t)off, dv->erasesize);
    }
    default: {
        char extra[48];
        snprintf(extra, sizeof extra, ",\"request\":\"%#lx\"", req);
        oplog(d, "ioctl", 0, 0, ENOTTY, extra);
        errno = ENOTTY;
        return -1;
    }
    }
}

/* ---- watched files ---------------------------------------------------------- */

static int watch_by_path(const char* path) {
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

static void watch_record(int w, const void* data, size_t n) {
    char content[4096];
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
static void watch_opened(const char* path, int flags, int fd) {
    if (fd < 0 || (flags & O_ACCMODE) == O_RDONLY || !active() || !g.nwatch) {
        return;
    }
    int w = watch_by_path(path);
    struct stat st;
    if (w < 0 || syscall(SYS_fstat, fd, &st) != 0) {
        return;
    }
    pthread_mutex_lock(&watch_lock);
    g.watch[w].st_dev = st.st_dev;
    g.watch[w].st_ino = st.st_ino;
    g.watch[w].known = 1;
    pthread_mutex_unlock(&watch_lock);
}

/* After a successful write to a descriptor that is not a device. */
static void watch_written(int fd, const struct stat* st, const void* data, size_t n) {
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

static FILE* device_stream(int fd, int d, const char* mode) {
    struct cookie* k = malloc(sizeof *k);
    if (!k) {
        vr_close(fd);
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

static int mode_flags(const char* mode) {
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
        watch_record(w, "", 0);
    }
    return r;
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
