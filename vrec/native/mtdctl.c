/* A small ioctl client for the MTD and NVRAM devices, for checks run inside
 * the recorder (tests and people at its shell).
 *
 *   vrec-mtdctl info DEVICE
 *   vrec-mtdctl erase|lock|unlock DEVICE START LENGTH [ro]
 *   vrec-mtdctl bad DEVICE OFFSET
 *   vrec-mtdctl write DEVICE OFFSET FILE      (the whole file in one pwrite)
 *   vrec-mtdctl islocked DEVICE START LENGTH
 *   vrec-mtdctl ecclayout DEVICE rw|ro       (ECCGETLAYOUT)
 *   vrec-mtdctl open DEVICE rw|ro             (opens and closes)
 *   vrec-mtdctl ioctl DEVICE REQUEST rw|ro    (the request with a NULL argument)
 *   vrec-mtdctl fsync DEVICE                  (fsync, then fdatasync)
 *   vrec-mtdctl stat PATH                     (stat, lstat, fstat and statx)
 *   vrec-mtdctl fread PATH LENGTH             (through stdio; bytes in hex)
 *   vrec-mtdctl nvget NAME
 *   vrec-mtdctl nvset NAME VALUE
 *
 * Prints "ok ..." and exits 0, or "error NAME" (the errno name) and exits 1.
 */
#define _GNU_SOURCE 1

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "recorder_abi.h"

/* Runs one device request per invocation and turns its outcome into a line of output and an exit
   status, 2 being kept for bad arguments. Commands that take a path or a name, or choose their
   open mode in their own way, are handled first; the rest share one open of the device further
   down and are told apart after it. A failed call goes straight to this function, which reads
   errno, so nothing that could change errno may come between the two. Descriptors left open are
   closed by the exit of the process. */
static int fail(void) {
    const char* name = strerrorname_np(errno);
    printf("error %s\n", name ? name : "?");
    return 1;
}

/* Base 0 lets the prefix choose: 0x20000 and 131072 are the same offset, and a leading 0 means
   octal. Text that is no number gives 0. */
static unsigned long long num(const char* s) {
    return strtoull(s, NULL, 0);
}

static const char* kind(mode_t m) {
    return S_ISCHR(m) ? "chr" : S_ISBLK(m) ? "blk" : S_ISREG(m) ? "reg" : "other";
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: vrec-mtdctl info|erase|lock|unlock|bad|write|stat|fread|nvget|nvset ...\n");
        return 2;
    }
    const char* cmd = argv[1];
    if (strcmp(cmd, "stat") == 0) {
        struct stat a, b, c;
        struct statx x;
        int fd = open(argv[2], O_RDONLY);
        /* The same file is looked up by four routes so that their answers can be compared on one
           line; a character device 90:4 prints as chr:90:4. lstat differs from the others on a
           symbolic link, where it describes the link and not its target. */
        if (stat(argv[2], &a) || lstat(argv[2], &b) || fd < 0 || fstat(fd, &c) ||
            statx(AT_FDCWD, argv[2], 0, STATX_BASIC_STATS, &x)) {
            return fail();
        }
        printf("ok stat=%s:%u:%u lstat=%s:%u:%u fstat=%s:%u:%u statx=%s:%u:%u size=%lld\n",
               kind(a.st_mode), major(a.st_rdev), minor(a.st_rdev), kind(b.st_mode),
               major(b.st_rdev), minor(b.st_rdev), kind(c.st_mode), major(c.st_rdev),
               minor(c.st_rdev), kind(x.stx_mode), x.stx_rdev_major, x.stx_rdev_minor,
               (long long)a.st_size);
        return 0;
    }
    if (strcmp(cmd, "fread") == 0 && argc == 4) {
        FILE* f = fopen(argv[2], "r");
        if (!f) {
            return fail();
        }
        size_t n = (size_t)num(argv[3]);
        /* malloc(0) may return NULL, so at least one byte is requested. The bytes are unsigned so
           that 0xff prints as ff and is not sign-extended. */
        unsigned char* buf = malloc(n ? n : 1);
        size_t got = fread(buf, 1, n, f);
        printf("ok %zu ", got);
        /* Only the bytes that arrived are printed: asking for 100 from a 3-byte file gives "ok 3"
           and six hex digits. */
        for (size_t i = 0; i < got; i++) {
            printf("%02x", buf[i]);
        }
        printf("\n");
        fclose(f);
        free(buf);
        return 0;
    }
    if (strcmp(cmd, "nvget") == 0 || strcmp(cmd, "nvset") == 0) {
        struct vr_nvram_entry e;
        memset(&e, 0, sizeof e);
        /* The entry is zeroed first and the copy stops one byte short, so the name stays
           terminated even when a long one is cut. The value below is treated the same way. */
        strncpy(e.Name, argv[2], sizeof e.Name - 1);
        int set = strcmp(cmd, "nvset") == 0;
        if (set) {
            if (argc < 4) {
                return 2;
            }
            strncpy(e.Value, argv[3], sizeof e.Value - 1);
        }
        int fd = open("/dev/hal_nvram", O_RDWR);
        /* One structure serves both directions: a get sends the name and finds the answer in
           Value, a set sends both. */
        if (fd < 0 || ioctl(fd, set ? VR_NVRAM_IOC_SET : VR_NVRAM_IOC_GET, &e) != 0) {
            return fail();
        }
        printf("ok %s\n", set ? "" : e.Value);
        return 0;
    }
    if (strcmp(cmd, "ecclayout") == 0 && argc == 4) {
        int fd = open(argv[2], strcmp(argv[3], "ro") == 0 ? O_RDONLY : O_RDWR);
        struct nand_ecclayout_user lay;
        memset(&lay, 0, sizeof lay);
        if (fd < 0 || ioctl(fd, ECCGETLAYOUT, &lay) != 0) {
            return fail();
        }
        printf("ok eccbytes=%u eccpos=", lay.eccbytes);
        /* The count comes from the driver, so the loop is also bounded by the size of the array. */
        for (unsigned i = 0; i < lay.eccbytes && i < MTD_MAX_ECCPOS_ENTRIES; i++) {
            printf("%s%u", i ? "," : "", lay.eccpos[i]);
        }
        printf(" oobavail=%u oobfree=", lay.oobavail);
        /* The free areas have no count; an entry with offset and length both 0 is taken as unused.
           Commas follow the number of areas shown, not the index, because unused entries are
           skipped: {2,38} followed by zeros prints "2:38". */
        for (unsigned i = 0, shown = 0; i < MTD_MAX_OOBFREE_ENTRIES; i++) {
            if (lay.oobfree[i].offset != 0 || lay.oobfree[i].length != 0) {
                printf("%s%u:%u", shown++ ? "," : "", lay.oobfree[i].offset, lay.oobfree[i].length);
            }
        }
        printf("\n");
        close(fd);
        return 0;
    }
    if ((strcmp(cmd, "open") == 0 || strcmp(cmd, "ioctl") == 0) && argc >= 4) {
        /* The mode is the last argument, which is the fourth word for open and the fifth for
           ioctl. Anything but "ro" opens for reading and writing. */
        int ro = strcmp(argv[argc - 1], "ro") == 0;
        int fd = open(argv[2], ro ? O_RDONLY : O_RDWR);
        if (fd < 0) {
            return fail();
        }
        /* Only a negative result is a failure, since a request may return a positive value. */
        if (cmd[0] == 'i' && ioctl(fd, (unsigned long)num(argv[3]), NULL) < 0) {
            return fail();
        }
        printf("ok\n");
        close(fd);
        return 0;
    }
    int ro = argc > 5 && strcmp(argv[5], "ro") == 0;
    /* The device is opened before the command is recognised, so an unknown command on a device
       that cannot be opened reports the open error with status 1, not bad arguments with 2. */
    int fd = open(argv[2], ro ? O_RDONLY : O_RDWR);
    if (fd < 0) {
        return fail();
    }
    if (strcmp(cmd, "info") == 0) {
        struct mtd_info_user mi;
        if (ioctl(fd, MEMGETINFO, &mi) != 0) {
            return fail();
        }
        printf("ok type=%u flags=%#x size=%#x erasesize=%#x writesize=%u oobsize=%u\n", mi.type,
               mi.flags, mi.size, mi.erasesize, mi.writesize, mi.oobsize);
        return 0;
    }
    if ((strcmp(cmd, "erase") == 0 || strcmp(cmd, "lock") == 0 || strcmp(cmd, "unlock") == 0) &&
        argc >= 5) {
        /* The fields are start and length, 32 bits each in this request. 0x20000 0x20000 covers
           bytes 0x20000 to 0x3ffff. */
        struct erase_info_user ei = {(unsigned)num(argv[3]), (unsigned)num(argv[4])};
        /* The first letter is enough here, as the test above admits only erase, lock and unlock. */
        unsigned long req = cmd[0] == 'e' ? MEMERASE : cmd[0] == 'l' ? MEMLOCK : MEMUNLOCK;
        if (ioctl(fd, req, &ei) != 0) {
            return fail();
        }
        printf("ok\n");
        return 0;
    }
    if (strcmp(cmd, "islocked") == 0 && argc == 5) {
        struct erase_info_user ei = {(unsigned)num(argv[3]), (unsigned)num(argv[4])};
        /* The answer is the return value itself, so 0 is a valid reply and only a negative one is
           an error. */
        int r = ioctl(fd, MEMISLOCKED, &ei);
        if (r < 0) {
            return fail();
        }
        printf("ok %d\n", r);
        return 0;
    }
    if (strcmp(cmd, "fsync") == 0) {
        /* fdatasync is tried only once fsync has succeeded. On an emulated MTD character device
           fsync already gives EINVAL, so the output is "error EINVAL". */
        if (fsync(fd) != 0) {
            return fail();
        }
        if (fdatasync(fd) != 0) {
            return fail();
        }
        printf("ok\n");
        return 0;
    }
    if (strcmp(cmd, "bad") == 0 && argc == 4) {
        /* The request reads a 64-bit offset through the pointer, so a narrower variable would not
           do. */
        long long off = (long long)num(argv[3]);
        int r = ioctl(fd, MEMGETBADBLOCK, &off);
        if (r < 0) {
            return fail();
        }
        printf("ok %d\n", r);
        return 0;
    }
    if (strcmp(cmd, "write") == 0 && argc == 5) {
        int in = open(argv[4], O_RDONLY);
        struct stat st;
        if (in < 0 || fstat(in, &st) != 0) {
            return fail();
        }
        /* The extra byte keeps the request above zero for an empty file. */
        char* buf = malloc((size_t)st.st_size + 1);
        if (read(in, buf, (size_t)st.st_size) != st.st_size) {
            return fail();
        }
        /* One call for the whole file lets the device judge the length and offset as a single
           write. Nothing is padded to a page, and a partial write still counts as ok, with the
           bytes written shown. */
        ssize_t w = pwrite(fd, buf, (size_t)st.st_size, (off_t)num(argv[3]));
        if (w < 0) {
            return fail();
        }
        printf("ok %zd\n", w);
        return 0;
    }
    fprintf(stderr, "vrec-mtdctl: bad arguments\n");
    return 2;
}
