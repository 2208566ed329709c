/* The device table of the emulation: the recorder's configuration (devices,
 * bad blocks, faults and power cut of the boot, watched files) read once per
 * process, and the recognition of a descriptor or a path as one of the
 * devices, with the status the stat calls report for it. */
#undef _FILE_OFFSET_BITS
/* Turns the recorder's configuration into the global g and answers which device, if any, a file
   is. The first active() in a process runs init, which parses mtd.conf and then boot/faults.conf,
   notes the device and inode number of the file behind each entry, and maps the shared counters.
   After that, fd_device and path_device query the real file and hand its numbers to match_stat.
   The index they return selects the entry in g.dev, and patch_stat or patch_statx uses it to make
   the regular file look like a device node. Configuration order matters, because a line can refer
   only to devices declared above it. */
#define _GNU_SOURCE 1

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "mtdemu.h"

struct emu_state g;
/* Indexed by the OP_ values, so the order must follow that enum. The same words are matched in
   fault and powercut lines and written to the operation log. */
const char* const op_names[OP_COUNT] = {"erase",    "write",   "read",  "unlock",
                                        "badblock", "getinfo", "nvget", "nvset"};
static pthread_once_t init_once = PTHREAD_ONCE_INIT;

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

/* Base 0 accepts hexadecimal and octal: "0x20000" gives 131072 and "010" gives 8. A missing or
   non-numeric word gives 0, which the callers treat as absent or default. */
static uint64_t num(const char* w) {
    return w ? strtoull(w, NULL, 0) : 0;
}

/* Cuts a long string to cap - 1 bytes and always terminates it, so a 64-byte path field holds at
   most 63 characters. NULL becomes an empty string. */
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

/* Compares the configured text exactly; a symbolic link or another spelling of the path does not
   match here, unlike in path_device. */
int find_device_by_path(const char* path) {
    for (int i = 0; i < g.ndev; i++) {
        if (strcmp(g.dev[i].path, path) == 0) {
            return i;
        }
    }
    return -1;
}

int op_by_name(const char* w) {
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
        /* The flash rules divide by both sizes, so a line without them is dropped: g.ndev has not
           moved yet and the next device reuses the slot. */
        if (d->erasesize == 0 || d->writesize == 0) {
            return;
        }
        /* The write unit must divide the page. With a 2048-byte page, 512 is kept, while 768
           leaves a remainder and becomes 2048, as does an omitted value. */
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
                /* The rest of the copy stays as in mtdN, so both nodes work on the same range of
                   the chip. Without a matching mtdN the line adds nothing. */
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
            /* A read-only copy keeps kind K_MTD and its index, so the ro test is what limits the
               search to the original. */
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
            /* The offset need not be aligned, as is_bad rounds it down to its erase block. */
            g.bad[g.nbad++] = num(next_word(&p));
        }
    } else if (strcmp(key, "watch") == 0 && g.nwatch < MAX_WATCHES) {
        struct watch* w = &g.watch[g.nwatch++];
        copy(w->path, sizeof w->path, next_word(&p));
        copy(w->tag, sizeof w->tag, next_word(&p));
    } else if (strcmp(key, "fault") == 0 && g.nfault < MAX_FAULTS) {
        /* fault DEVICE OP NTH COUNT ERRNO|silent: calls NTH .. NTH+COUNT-1 (COUNT 0: all from
         * NTH) fail; "silent" (read, write): they seem to succeed, a read with wrong bytes, a
         * write without reaching the flash */
        const char* path = next_word(&p);
        int d = path ? find_device_by_path(path) : -1;
        int op = op_by_name(next_word(&p));
        /* The slot is filled first and counted only if it proves valid; a refused line leaves it
           to be overwritten. */
        struct fault* f = &g.fault[g.nfault];
        f->nth = num(next_word(&p));
        f->count = num(next_word(&p));
        const char* err = next_word(&p);
        int silent = err && strcmp(err, "silent") == 0;
        f->err = silent ? FAULT_SILENT : (int)num(err);
        if (silent && op != OP_READ && op != OP_WRITE) {
            f->err = 0;
        }
        /* NTH starts at 1 because bump returns 0 when no counters are mapped, and that must match
           no fault. With NTH 3 and COUNT 2, the third and fourth calls fail and the fifth goes
           through. */
        if (d >= 0 && op >= 0 && f->nth > 0 && (f->err > 0 || f->err == FAULT_SILENT)) {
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
        /* -1 stands both for any and for a name that was not found, so the words are looked at
           again here. Otherwise a mistyped device would cut the power on whichever device came
           first. A read or an NVRAM operation is refused too, since power_check is asked only
           about erases and writes. */
        if ((path && strcmp(path, "*") != 0 && g.powercut_dev < 0) ||
            (op && strcmp(op, "*") != 0 && g.powercut_op != OP_ERASE &&
             g.powercut_op != OP_WRITE)) {
            g.powercut_at = 0; /* aimed at nothing this recorder has */
        }
    }
}

static void parse_file(const char* path) {
    /* Static to keep 64 KiB off the caller's stack. It needs no lock because only init uses it,
       and the second file overwrites the first, so parse_line must copy out whatever it keeps. */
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
        /* A last line without a newline has been parsed by now; there is nothing after it to step
           to. */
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
    /* Must come after mtd.conf: fault and powercut lines look up their device while being parsed. */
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
        /* Shared, so that every process mapping this file counts in the same sequence. If the file
           cannot be opened or mapped, counters stays NULL, and then neither a fault nor the power
           cut takes effect. */
        void* m = (void*)syscall(SYS_mmap, NULL, COUNTER_SLOTS * 4, PROT_READ | PROT_WRITE,
                                 MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) {
            g.counters = (volatile uint32_t*)m;
        }
        /* The mapping outlives the descriptor. */
        vr_close(fd);
    }
    g.active = g.ndev > 0 || g.nwatch > 0;
}

/* Threads arriving during the first call wait until init has finished, so g is complete when this
   returns. Functions here that do not call it themselves, such as match_stat, need it to have run
   before. */
int active(void) {
    pthread_once(&init_once, init);
    return g.active;
}

/* ---- recognising the devices ---------------------------------------------- */

int match_stat(dev_t dev, ino_t ino) {
    for (int i = 0; i < g.ndev; i++) {
        /* Compares the file's identity and not its name, so links and renamed paths are recognised
           as well. */
        if (g.dev[i].present && g.dev[i].st_ino == ino && g.dev[i].st_dev == dev) {
            return i;
        }
    }
    return -1;
}

/* Index of the device behind fd, or -1; st receives the file's status. */
int fd_device(int fd, struct stat* st) {
    /* On this early return st is left unfilled; the caller may use it only after the fstat has
       succeeded. */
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

int path_device(const char* path) {
    struct stat st;
    if (!active() || !path) {
        return -1;
    }
    /* Flag 0 follows symbolic links, so a link to a device's file counts as the device. */
    if (syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return match_stat(st.st_dev, st.st_ino);
}

/* Each mtdN owns two character minors, the even one writable and the odd one read-only: mtd3 gets
   6 and its read-only node 7. The block device mtdblock3 simply gets 3. */
static void device_numbers(const struct device* d, unsigned* major_no, unsigned* minor_no,
                           mode_t* type) {
    switch (d->kind) {
    case K_MTD:
        *major_no = VR_MTD_CHAR_MAJOR;
        *minor_no = (unsigned)d->index * 2 + (d->ro ? 1u : 0u);
        *type = S_IFCHR;
        break;
    case K_MTDBLOCK:
        *major_no = VR_MTD_BLOCK_MAJOR;
        *minor_no = (unsigned)d->index;
        *type = S_IFBLK;
        break;
    default:
        *major_no = VR_NVRAM_MAJOR;
        *minor_no = VR_NVRAM_MINOR;
        *type = S_IFCHR;
        break;
    }
}

void patch_stat(struct stat* st, int idx) {
    unsigned ma, mi;
    mode_t type;
    device_numbers(&g.dev[idx], &ma, &mi, &type);
    /* Keeps the permission bits and swaps the file type: 0100644 becomes 0020644 for a character
       device. */
    st->st_mode = (st->st_mode & 07777) | type;
    st->st_rdev = makedev(ma, mi);
    /* A device node reports no length; programs learn the flash size from MEMGETINFO or
       BLKGETSIZE64 instead. */
    st->st_size = 0;
    st->st_blocks = 0;
    st->st_blksize = 4096;
}

/* Must report the same values as patch_stat, or a program would see a different device depending
   on the call it uses. Here major and minor are separate fields, so makedev is not needed. */
void patch_statx(struct statx* stx, int idx) {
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
