/* The flash rules: the chip store and its map of programmed NAND units,
 * reads, writes and erases of the MTD and block devices, and the MTD
 * requests. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE 1

#include <linux/fs.h>
#include <sys/stat.h>

#include "mtdemu.h"

static int store_open(void) {
    int fd = (int)vr_open(g.chip, O_RDWR, 0);
    if (fd >= 0) {
        syscall(SYS_flock, fd, LOCK_EX);
    }
    return fd;
}

int is_bad(uint64_t abs_off, uint32_t erasesize) {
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

long flash_read(int d, void* buf, size_t n, uint64_t pos) {
    const struct device* dv = &g.dev[d];
    if (pos >= dv->size) {
        return 0;
    }
    if (n > dv->size - pos) {
        n = (size_t)(dv->size - pos);
    }
    int err = injected(d, OP_READ);
    if (err && err != FAULT_SILENT) {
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
    if (err == FAULT_SILENT) {
        /* wrong bytes: one bit flipped in every 512 */
        for (size_t i = 0; i < n; i += 512) {
            out[i] ^= 0x01;
        }
        oplog(d, "read", pos, n, 0, ",\"wrong\":true");
    }
    return (long)n;
}

/* Programs n bytes at pos. MTD devices AND the data into the flash (a write
 * can only clear bits); the block device replaces the bytes, as the kernel's
 * block layer over MTD erases and rewrites behind the scenes. */
long flash_write(int d, const void* buf, size_t n, uint64_t pos) {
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
    if (err == FAULT_SILENT && !cut) {
        /* reported written, never programmed */
        oplog(d, "write", pos, n, 0, ",\"injected\":true,\"lost\":true");
        return (long)n;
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

int flash_erase(int d, int fd, uint64_t start, uint64_t len) {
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
long emu_rw(int d, int fd, void* buf, size_t n, off_t at, int is_write) {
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

off_t emu_lseek(int d, int fd, off_t off, int whence) {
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

int mtd_ioctl(int d, int fd, unsigned long req, void* arg) {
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
    case ECCGETLAYOUT: {
        /* The kernel's legacy answer: a chip without an OOB layout (NOR)
         * has none to give; the NAND chip gives the layout of a large-page
         * chip with software Hamming ECC (3 bytes per 256), as nandsim does:
         * the ECC bytes from 40 (80 with 128 OOB bytes), free bytes from 2 up
         * to them and after them. */
        uint32_t at = dv->oobsize == 128 ? 80 : 40;
        uint32_t ecc = dv->writesize / 256 * 3;
        /* (a chip whose ECC bytes would not fit its OOB is not modelled) */
        if (dv->type != MTD_NANDFLASH || (dv->oobsize != 64 && dv->oobsize != 128) ||
            at + ecc > dv->oobsize) {
            errno = EOPNOTSUPP;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        struct nand_ecclayout_user* lay = arg;
        memset(lay, 0, sizeof *lay);
        for (uint32_t i = 0; i < ecc && i < MTD_MAX_ECCPOS_ENTRIES; i++) {
            lay->eccpos[i] = at + i;
            lay->eccbytes++;
        }
        lay->oobfree[0].offset = 2;
        lay->oobfree[0].length = at - 2;
        lay->oobfree[1].offset = at + ecc;
        lay->oobfree[1].length = dv->oobsize - at - ecc;
        lay->oobavail = lay->oobfree[0].length + lay->oobfree[1].length;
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
