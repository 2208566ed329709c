/* The recorder's own tools, as one program chosen by the name it is run under.
 *
 *   nandwrite -p|-o DEVICE -g OFFSET -l LENGTH -m FILE
 *   nandwrite_mboot -g OFFSET -l LENGTH -m FILE        (the boot loader partition)
 *   ubiupdatevol VOLUME --skip OFFSET -s LENGTH FILE   (the volume kept as a file)
 *   loadtools FILE ManuInfo|CfgInfo, flash_tool w FILE (a copy is kept)
 *   pidof, killall                                     (processes of the container)
 *   mount, reboot                                      (recorded only)
 *   busybox APPLET ..., or any applet name             (flashcp and flash_eraseall go
 *                                                       to the update binary, all others
 *                                                       to the distribution's BusyBox)
 *
 * Every call appends its command line to the recorder's journal, and a tool
 * can be told to fail its next n calls: exit with a status, crash, hang or stop
 * (a file under /.vrec/fail, see standin.h).
 */
#define _GNU_SOURCE 1

#include <ctype.h>
#include <dirent.h>
#include <getopt.h>
#include <limits.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "common.h"
#include "standin.h"

#define BUSYBOX "/usr/bin/busybox"
#define STATE VREC_STATE_DIR

/* The result points into p and is not a copy. A path ending in a slash gives an empty name. */
static const char* base_name(const char* p) {
    const char* s = strrchr(p, '/');
    return s ? s + 1 : p;
}

/* Ends the whole program with status 1 on a bad number, so callers need no error path. Base 0
   accepts several notations: "0x20000" is 131072 and "010" is 8. */
static unsigned long number(const char* tool, const char* text) {
    char* end = NULL;
    /* strtoul reports overflow only through errno, so an older value must be cleared first. */
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno || !end || *end || !*text) {
        fprintf(stderr, "%s: invalid number '%s'\n", tool, text);
        exit(1);
    }
    return v;
}

/* ---- NAND writing --------------------------------------------------------- */

/* Writes len bytes of file from offset into device from its start, a page-
 * padded erase block per write, skipping the blocks the device reports bad.
 * The device is written, not erased: erasing is the caller's business. */
static int nand_copy(const char* tool, const char* device, const char* file, unsigned long off,
                     unsigned long len) {
    int fd = open(device, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "%s: %s: %s\n", tool, device, strerror(errno));
        return 1;
    }
    struct mtd_info_user mi;
    if (ioctl(fd, MEMGETINFO, &mi) != 0) {
        fprintf(stderr, "%s: %s: not an MTD device (%s)\n", tool, device, strerror(errno));
        close(fd);
        return 1;
    }
    int in = open(file, O_RDONLY);
    if (in < 0) {
        fprintf(stderr, "%s: %s: %s\n", tool, file, strerror(errno));
        close(fd);
        return 1;
    }
    struct stat st;
    fstat(in, &st);
    unsigned long size = (unsigned long)st.st_size;
    /* This test must precede the subtractions below: with off at most size, size - off cannot wrap
       around. */
    if (off > size) {
        fprintf(stderr, "%s: %s: offset %lu beyond its end\n", tool, file, off);
        close(in);
        close(fd);
        return 1;
    }
    /* A length of 0, also the default when -l is absent, means everything from the offset to the
       end of the file. */
    if (len == 0) {
        len = size - off;
    }
    if (len > size - off) {
        fprintf(stderr, "%s: %s: short input (%lu bytes from %lu, file has %lu)\n", tool, file, len,
                off, size);
        close(in);
        close(fd);
        return 1;
    }
    unsigned char* buf = malloc(mi.erasesize);
    if (!buf) {
        fprintf(stderr, "%s: out of memory\n", tool);
        close(in);
        close(fd);
        return 1;
    }
    /* pos walks the device and src walks the file. They drift apart at a bad block, which advances
       pos only, so no input is lost. With 0x20000-byte blocks and the second one bad, the file's
       second chunk lands at 0x40000. */
    unsigned long pos = 0;
    unsigned long src = off;
    unsigned long left = len;
    int rc = 0;
    while (left > 0) {
        /* Checked on every turn, since skipped bad blocks use up room too: input that would fit on
           a device without them can still run out of space. */
        if (pos >= mi.size) {
            fprintf(stderr, "%s: not enough space on %s (%lu bytes left)\n", tool, device, left);
            rc = 1;
            break;
        }
        long long at = (long long)pos;
        int bad = ioctl(fd, MEMGETBADBLOCK, &at);
        /* A device without bad block support answers EOPNOTSUPP, and its blocks count as good. */
        if (bad < 0 && errno != EOPNOTSUPP) {
            fprintf(stderr, "%s: MEMGETBADBLOCK at 0x%lx: %s\n", tool, pos, strerror(errno));
            rc = 1;
            break;
        }
        if (bad > 0) {
            printf("Bad block at %lx, skipping\n", pos);
            pos += mi.erasesize;
            continue;
        }
        unsigned long k = left < mi.erasesize ? left : mi.erasesize;
        if (pread(in, buf, k, (off_t)src) != (ssize_t)k) {
            fprintf(stderr, "%s: %s: read error at %lu\n", tool, file, src);
            rc = 1;
            break;
        }
        /* Rounds up to whole pages, because NAND is written by the page. With 2048-byte pages, a
           last chunk of 5000 bytes becomes 6144, the final 1144 filled with 0xff, the value of
           erased flash. The result stays within buf as an erase block is a whole number of pages. */
        unsigned long padded = (k + mi.writesize - 1) / mi.writesize * mi.writesize;
        memset(buf + k, 0xff, padded - k);
        if (pwrite(fd, buf, padded, (off_t)pos) != (ssize_t)padded) {
            fprintf(stderr, "%s: write error at 0x%lx on %s: %s\n", tool, pos, device,
                    strerror(errno));
            rc = 1;
            break;
        }
        /* The next chunk starts at the next erase block even when this one was not filled. */
        pos += mi.erasesize;
        src += k;
        left -= k;
    }
    free(buf);
    close(in);
    close(fd);
    return rc;
}

/* Serves both nandwrite and nandwrite_mboot. Without with_device the target is fixed and -p and -o
   are not in the option string, so they end in the usage message. */
static int nandwrite_main(const char* tool, int argc, char** argv, int with_device) {
    const char* device = with_device ? NULL : "/dev/mtd1";
    const char* file = NULL;
    unsigned long off = 0, len = 0;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, with_device ? "p:o:g:l:m:" : "g:l:m:")) != -1) {
        switch (c) {
        case 'p':
        case 'o':
            device = optarg;
            break;
        case 'g':
            off = number(tool, optarg);
            break;
        case 'l':
            len = number(tool, optarg);
            break;
        case 'm':
            file = optarg;
            break;
        default:
            /* An unknown option clears both names and moves optind past the end, so scanning stops
               and the usage message follows even if valid options came earlier. */
            device = NULL;
            file = NULL;
            optind = argc + 1;
            break;
        }
    }
    if (!device || !file) {
        fprintf(stderr, "Usage: %s %s-g OFFSET -l LENGTH -m FILE\n", tool,
                with_device ? "-p|-o DEVICE " : "");
        return 1;
    }
    return nand_copy(tool, device, file, off, len);
}

/* ---- UBI volume ------------------------------------------------------------ */

static int ubiupdatevol_main(int argc, char** argv) {
    const char* volume = NULL;
    const char* file = NULL;
    unsigned long skip = 0, len = 0;
    for (int i = 1; i < argc; i++) {
        /* An option that lacks its value fails the i + 1 test, falls through to the check for a
           leading dash and ends in the usage message. */
        if (strcmp(argv[i], "--skip") == 0 && i + 1 < argc) {
            skip = number("ubiupdatevol", argv[++i]);
        } else if ((strcmp(argv[i], "-s") == 0 || strcmp(argv[i], "--size") == 0) && i + 1 < argc) {
            len = number("ubiupdatevol", argv[++i]);
        } else if (argv[i][0] == '-') {
            volume = NULL;
            break;
        } else if (!volume) {
            volume = argv[i];
        } else {
            file = argv[i];
        }
    }
    if (!volume || !file) {
        fprintf(stderr, "Usage: ubiupdatevol UBI_DEVICE [--skip OFFSET] [-s LENGTH] FILE\n");
        return 1;
    }
    struct stat st;
    if (stat(volume, &st) != 0) {
        fprintf(stderr, "ubiupdatevol: cannot open %s: %s\n", volume, strerror(errno));
        return 1;
    }
    int in = open(file, O_RDONLY);
    /* st is reused: from here on it describes the input file and no longer the volume. */
    if (in < 0 || fstat(in, &st) != 0) {
        fprintf(stderr, "ubiupdatevol: cannot open %s: %s\n", file, strerror(errno));
        return 1;
    }
    unsigned long size = (unsigned long)st.st_size;
    /* skip is compared first so that size - skip cannot wrap. For a 100-byte file, skip 60 with
       length 50 is refused, as only 40 bytes remain. */
    if (skip > size || (len && len > size - skip)) {
        fprintf(stderr, "ubiupdatevol: %s: short input\n", file);
        close(in);
        return 1;
    }
    if (!len) {
        len = size - skip;
    }
    char out_path[PATH_MAX];
    /* The result is ignored because the directory usually exists already; a real problem shows up
       when the file is opened. */
    mkdir(STATE "/ubi", 0755);
    snprintf(out_path, sizeof out_path, STATE "/ubi/%s", base_name(volume));
    int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        fprintf(stderr, "ubiupdatevol: %s: %s\n", volume, strerror(errno));
        close(in);
        return 1;
    }
    char buf[65536];
    unsigned long done = 0;
    while (done < len) {
        size_t k = len - done < sizeof buf ? len - done : sizeof buf;
        ssize_t r = pread(in, buf, k, (off_t)(skip + done));
        /* A read may return less than asked, and done then advances by what came. A read of 0
           means the file ended before len bytes were copied, which counts as an error. */
        if (r <= 0 || write(out, buf, (size_t)r) != r) {
            fprintf(stderr, "ubiupdatevol: write error\n");
            close(in);
            close(out);
            return 1;
        }
        done += (unsigned long)r;
    }
    close(in);
    close(out);
    return 0;
}

/* ---- loadtools, flash_tool: keep what was loaded ------------------------------- */

static int copy_file(const char* tool, const char* from, const char* to) {
    int in = open(from, O_RDONLY);
    if (in < 0) {
        fprintf(stderr, "%s: %s: %s\n", tool, from, strerror(errno));
        return 1;
    }
    mkdir(STATE "/loaded", 0755);
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        fprintf(stderr, "%s: %s: %s\n", tool, to, strerror(errno));
        close(in);
        return 1;
    }
    char buf[65536];
    ssize_t r;
    int rc = 0;
    while ((r = read(in, buf, sizeof buf)) > 0) {
        if (write(out, buf, (size_t)r) != r) {
            rc = 1;
            break;
        }
    }
    /* The loop ends on both end of file and a read error; only a negative r tells them apart. */
    if (r < 0) {
        rc = 1;
    }
    close(in);
    close(out);
    return rc;
}

/* Boot id and process id keep the copies of different calls apart. In boot 7, process 123 loading
   /tmp/a.bin as CfgInfo gives "7.123.loadtools.CfgInfo.a.bin"; with a NULL kind that part and its
   dot are left out. */
static void copy_name(char* out, size_t cap, const char* tool, const char* kind, const char* file) {
    snprintf(out, cap, STATE "/loaded/%ld.%d.%s%s%s.%s", vr_boot_id(), (int)getpid(), tool,
             kind ? "." : "", kind ? kind : "", base_name(file));
}

/* ---- processes of the container --------------------------------------------- */

static const char* proc_root(void) {
    static const char* root;
    if (!root) {
        struct stat st;
        root = stat("/proc/real/self", &st) == 0 ? "/proc/real" : "/proc";
    }
    return root;
}

/* BusyBox's rule: the name matches comm (15 characters kept by the kernel),
 * the base name of argument 0, or the base name of the executable. */
static int process_named(pid_t pid, const char* name) {
    char path[PATH_MAX];
    char text[4096];
    snprintf(path, sizeof path, "%s/%d/comm", proc_root(), (int)pid);
    long n = vr_read_file(path, text, sizeof text);
    if (n > 0) {
        if (text[n - 1] == '\n') {
            text[n - 1] = '\0';
        }
        /* Comparing 15 characters lets a long name match its shortened comm: "recorder-service" is
           found under "recorder-servic". */
        if (strncmp(text, name, 15) == 0 && (strlen(text) < 15 || strlen(name) >= 15)) {
            return 1;
        }
    }
    snprintf(path, sizeof path, "%s/%d/cmdline", proc_root(), (int)pid);
    /* The arguments in cmdline are separated by zero bytes, so text read as a string is argument 0
       alone. */
    if (vr_read_file(path, text, sizeof text) > 0 && strcmp(base_name(text), name) == 0) {
        return 1;
    }
    snprintf(path, sizeof path, "%s/%d/exe", proc_root(), (int)pid);
    ssize_t k = readlink(path, text, sizeof text - 1);
    if (k > 0) {
        text[k] = '\0';
        /* The kernel adds this 10-character suffix to the link when the executable has been
           removed or replaced. It is cut only at the very end of the text, so the process is still
           found by its old name. */
        char* del = strstr(text, " (deleted)");
        if (del && del[10] == '\0') {
            *del = '\0';
        }
        if (strcmp(base_name(text), name) == 0) {
            return 1;
        }
    }
    return 0;
}

/* Process ids with that name, highest first (as pidof lists them). */
static int find_processes(const char* name, pid_t* out, int cap) {
    DIR* d = opendir(proc_root());
    int n = 0;
    if (!d) {
        return 0;
    }
    struct dirent* e;
    while ((e = readdir(d)) && n < cap) {
        /* Process directories are the entries whose names start with a digit; the rest of the
           listing is passed over. */
        if (!isdigit((unsigned char)e->d_name[0])) {
            continue;
        }
        pid_t pid = (pid_t)atoi(e->d_name);
        if (process_named(pid, name)) {
            out[n++] = pid;
        }
    }
    closedir(d);
    /* Sorting is needed because readdir promises no order. */
    for (int i = 0; i < n; i++) {
        for (int j = i + 1; j < n; j++) {
            if (out[j] > out[i]) {
                pid_t t = out[i];
                out[i] = out[j];
                out[j] = t;
            }
        }
    }
    return n;
}

/* Prints the ids of all names on one line and exits with 0 if at least one was printed, else 1. */
static int pidof_main(int argc, char** argv) {
    int single = 0;
    pid_t omit[64];
    int nomit = 0;
    int c;
    optind = 1;
    while ((c = getopt(argc, argv, "so:")) != -1) {
        if (c == 's') {
            single = 1;
        } else if (c == 'o') {
            /* strtok writes into its input, so it works on a duplicate and leaves the argument
               intact. "-o 12,%PPID" omits process 12 and the parent of this one. */
            char* list = strdup(optarg);
            for (char* t = strtok(list, ","); t && nomit < 64; t = strtok(NULL, ",")) {
                omit[nomit++] = strcmp(t, "%PPID") == 0 ? getppid() : (pid_t)atoi(t);
            }
            free(list);
        } else {
            fprintf(stderr, "Usage: pidof [-s] [-o PID] NAME...\n");
            return 1;
        }
    }
    /* Doubles as the separator switch and the exit status: it stays 1 until an id is printed. */
    int first = 1;
    for (int i = optind; i < argc; i++) {
        pid_t pids[1024];
        int n = find_processes(argv[i], pids, 1024);
        for (int k = 0; k < n; k++) {
            int skip = 0;
            for (int m = 0; m < nomit; m++) {
                skip |= omit[m] == pids[k];
            }
            if (skip) {
                continue;
            }
            printf(first ? "%d" : " %d", (int)pids[k]);
            first = 0;
            if (single) {
                /* Leaves only the inner loop, so -s gives one id for each name. Omitted ids were
                   passed over before this point and do not use up that one. */
                break;
            }
        }
    }
    if (!first) {
        putchar('\n');
    }
    return first;
}

/* Accepts "9", "KILL" and "SIGKILL" alike, all giving 9. Names are case-sensitive, and an unknown
   one gives -1. */
static int signal_number(const char* s) {
    if (isdigit((unsigned char)s[0])) {
        return atoi(s);
    }
    if (strncmp(s, "SIG", 3) == 0) {
        s += 3;
    }
    for (int i = 1; i < NSIG; i++) {
        const char* abbrev = sigabbrev_np(i);
        if (abbrev && strcmp(abbrev, s) == 0) {
            return i;
        }
    }
    return -1;
}

static int killall_main(int argc, char** argv) {
    int sig = SIGTERM;
    int quiet = 0;
    int i = 1;
    /* Options end at the first argument without a dash, or at a lone "-", which is then taken as a
       name. */
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
        if (strcmp(argv[i], "-q") == 0) {
            quiet = 1;
        } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            sig = signal_number(argv[++i]);
        } else {
            sig = signal_number(argv[i] + 1);
        }
        if (sig < 0) {
            fprintf(stderr, "killall: bad signal name '%s'\n", argv[i]);
            return 1;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "Usage: killall [-q] [-SIG] NAME...\n");
        return 1;
    }
    int rc = 0;
    for (; i < argc; i++) {
        pid_t pids[1024];
        int n = find_processes(argv[i], pids, 1024);
        int killed = 0;
        for (int k = 0; k < n; k++) {
            /* A name can match this process itself or the container's init; signalling either
               would end the call early or the container. */
            if (pids[k] == getpid() || pids[k] == 1) {
                continue;
            }
            if (kill(pids[k], sig) == 0) {
                killed++;
            }
        }
        if (!killed) {
            if (!quiet) {
                fprintf(stderr, "killall: %s: no process killed\n", argv[i]);
            }
            /* One name without a signalled process makes the whole call fail, though the remaining
               names are still handled. -q silences the message, not the status. */
            rc = 1;
        }
    }
    return rc;
}

/* Without arguments it lists the current mounts; with arguments it mounts nothing and reports
   success. */
static int mount_main(int argc, char** argv) {
    (void)argv;
    if (argc == 1) {
        char text[65536];
        if (vr_read_file("/proc/self/mounts", text, sizeof text) > 0) {
            fputs(text, stdout);
        }
    }
    return 0;
}

/* ---- dispatch ------------------------------------------------------------------ */

static int is_update_applet(const char* name) {
    return strcmp(name, "flashcp") == 0 || strcmp(name, "flash_eraseall") == 0;
}

/* Ends with NULL, which stops the loop in is_own_tool. A name added here also needs its own branch
   in main, or it falls through to BusyBox. */
static const char* const own_tools[] = {
    "nandwrite", "nandwrite_mboot", "ubiupdatevol", "loadtools", "flash_tool",
    "pidof",     "killall",         "mount",        "reboot",    NULL};

static int is_own_tool(const char* name) {
    for (int i = 0; own_tools[i]; i++) {
        if (strcmp(own_tools[i], name) == 0) {
            return 1;
        }
    }
    return 0;
}

/* Settles the tool's name, takes a failure, journals the call, carries out the failure and only
   then dispatches. The journal line must come before the failure, because a crash or a hang does
   not return. */
int main(int argc, char** argv) {
    if (argc < 1) {
        return 1;
    }
    const char* name = base_name(argv[0]);
    char** tool_argv = argv;
    int tool_argc = argc;
    /* "busybox APPLET ARGS": the applet sees itself as argument 0 */
    if (strcmp(name, "busybox") == 0 && argc > 1 &&
        (is_own_tool(argv[1]) || is_update_applet(argv[1]))) {
        name = argv[1];
        tool_argv = argv + 1;
        tool_argc = argc - 1;
    } else if (strcmp(name, "busybox") == 0 && argc > 1 && argv[1][0] != '-') {
        /* Only the name changes here, for the journal and the fail counter: "busybox ls /tmp"
           counts as ls, but argv stays whole for the BusyBox run at the end. "busybox --help"
           keeps the name busybox. */
        name = base_name(argv[1]);
    }

    int mode = VR_FAIL_EXIT;
    /* Each call lowers the counter, so this must happen exactly once per run. */
    int fail = vr_take_failure(name, &mode);
    /* a tool stopped on request runs on normally once it is continued */
    int runs = fail < 0 || mode == VR_FAIL_STOP;
    /* Stays empty unless a copy is to be kept. The name is chosen before journalling so that the
       journal and copy_file use the same one. */
    char copy[PATH_MAX] = {0};
    if (runs && strcmp(name, "loadtools") == 0 && tool_argc == 3) {
        copy_name(copy, sizeof copy, "loadtools", tool_argv[2], tool_argv[1]);
    } else if (runs && strcmp(name, "flash_tool") == 0 && tool_argc == 3 &&
               strcmp(tool_argv[1], "w") == 0) {
        copy_name(copy, sizeof copy, "flash_tool", NULL, tool_argv[2]);
    }
    vr_journal(name, argc, argv, fail, mode, copy[0] ? copy : NULL);
    if (fail >= 0) {
        int status = vr_fail_now(name, fail, mode);
        /* A negative status comes from a stop that has been continued; the tool then goes on to
           its normal work. */
        if (status >= 0) {
            return status;
        }
    }

    if (is_update_applet(name)) {
        const char* update = getenv("VREC_UPDATE");
        if (!update || !*update) {
            update = "/bin/update";
        }
        /* Room for "busybox", the applet's name, its tool_argc - 1 arguments and the closing NULL,
           which calloc supplies. "flashcp a b" has a tool_argc of 3 and needs 5 slots. */
        char** args = calloc((size_t)tool_argc + 2, sizeof *args);
        args[0] = (char*)"busybox";
        args[1] = (char*)name;
        for (int i = 1; i < tool_argc; i++) {
            args[i + 1] = tool_argv[i];
        }
        /* this call is journalled and its failure taken: the applet inside
         * the update binary must not take another */
        setenv("VREC_APPLET_SEEN", "1", 1);
        execv(update, args);
        /* Reached only when execv failed, since success replaces this program. 127 is the shell's
           status for a command it cannot find. */
        fprintf(stderr, "%s: cannot run %s: %s\n", name, update, strerror(errno));
        return 127;
    }
    if (strcmp(name, "nandwrite") == 0) {
        return nandwrite_main(name, tool_argc, tool_argv, 1);
    }
    if (strcmp(name, "nandwrite_mboot") == 0) {
        return nandwrite_main(name, tool_argc, tool_argv, 0);
    }
    if (strcmp(name, "ubiupdatevol") == 0) {
        return ubiupdatevol_main(tool_argc, tool_argv);
    }
    if (strcmp(name, "loadtools") == 0) {
        if (tool_argc != 3 ||
            (strcmp(tool_argv[2], "ManuInfo") != 0 && strcmp(tool_argv[2], "CfgInfo") != 0)) {
            fprintf(stderr, "Usage: loadtools FILE ManuInfo|CfgInfo\n");
            return 1;
        }
        return copy_file(name, tool_argv[1], copy);
    }
    if (strcmp(name, "flash_tool") == 0) {
        /* An empty copy here means the command line was not exactly "w FILE". */
        if (!copy[0]) {
            fprintf(stderr, "Usage: flash_tool w FILE\n");
            return 1;
        }
        return copy_file(name, tool_argv[2], copy);
    }
    if (strcmp(name, "pidof") == 0) {
        return pidof_main(tool_argc, tool_argv);
    }
    if (strcmp(name, "killall") == 0) {
        return killall_main(tool_argc, tool_argv);
    }
    if (strcmp(name, "mount") == 0) {
        return mount_main(tool_argc, tool_argv);
    }
    /* Nothing is restarted: the journal line written above is the whole effect. */
    if (strcmp(name, "reboot") == 0) {
        return 0;
    }
    /* Passes the original argv, because BusyBox picks the applet from argument 0, or from argument
       1 when called as busybox. */
    execv(BUSYBOX, argv);
    fprintf(stderr, "%s: cannot run %s: %s\n", name, BUSYBOX, strerror(errno));
    return 127;
}
