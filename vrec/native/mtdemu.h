/* The parts of the MTD and NVRAM emulation (libvrecmtd.so): its state, read
 * from the recorder's configuration, and what one part calls in another. */
#pragma once

#include <dlfcn.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "common.h"
#include "recorder_abi.h"

#define EXPORT __attribute__((visibility("default")))

/* The function this library stands in front of. */
#define REAL(ret, name, args)                                                                      \
    static ret(*real_##name) args;                                                                 \
    if (!real_##name) {                                                                            \
        real_##name = (ret(*) args)dlsym(RTLD_NEXT, #name);                                        \
    }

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
extern const char* const op_names[OP_COUNT];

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
    int err; /* an errno, or FAULT_SILENT */
};

/* A fault that reports success and does the wrong thing: a read returns
 * wrong bytes, a write does not reach the flash. */
#define FAULT_SILENT (-1)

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

struct emu_state {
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
};
extern struct emu_state g;

/* the device table (mtdemu_devices.c) */
int active(void);
int find_device_by_path(const char* path);
int op_by_name(const char* w);
int match_stat(dev_t dev, ino_t ino);
int fd_device(int fd, struct stat* st);
int path_device(const char* path);
void patch_stat(struct stat* st, int idx);
void patch_statx(struct statx* stx, int idx);

/* faults, power cut, operation log (mtdemu_faults.c) */
unsigned long bump(int slot);
int injected(int d, int op);
void oplog(int d, const char* op, uint64_t off, uint64_t len, int err, const char* extra);
int power_check(int d, int op, uint64_t off, uint64_t len, uint64_t* torn);
void power_lost(void) __attribute__((noreturn));

/* flash rules and MTD requests (mtdemu_flash.c) */
int is_bad(uint64_t abs_off, uint32_t erasesize);
long flash_read(int d, void* buf, size_t n, uint64_t pos);
long flash_write(int d, const void* buf, size_t n, uint64_t pos);
int flash_erase(int d, int fd, uint64_t start, uint64_t len);
long emu_rw(int d, int fd, void* buf, size_t n, off_t at, int is_write);
off_t emu_lseek(int d, int fd, off_t off, int whence);
int mtd_ioctl(int d, int fd, unsigned long req, void* arg);

/* NVRAM (mtdemu_nvram.c) */
int nvram_ioctl(int d, int fd, unsigned long req, void* arg);

/* watched files and stdio streams (mtdemu_stdio.c) */
int watch_by_path(const char* path);
void watch_record(int w, const void* data, size_t n);
void watch_opened(const char* path, int flags, int fd);
void watch_written(int fd, const struct stat* st, const void* data, size_t n);
