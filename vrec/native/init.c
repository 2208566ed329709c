/* Process 1 of a recorder boot.
 *
 *   vrec-init COMMAND [ARG...]
 *
 * Runs the set-up commands, the recorder's stand-in daemons and the servers
 * that /.vrec/boot/init.conf lists (each server is waited for until it
 * listens), then runs COMMAND with the init's standard streams. Every signal
 * sent to process 1 is recorded with its time; nothing is acted on, so the
 * reboot procedure of the command under test can be watched whole. The boot
 * ends when COMMAND ends, when the time limit runs out, or when the power is
 * cut (the preloaded flash emulation asks for that at the chosen operation):
 * the init then lists /tmp, kills every process of the container at once and
 * exits. What happened is left in /.vrec/boot (status.json, signals, tmp.list).
 *
 * init.conf lines, fields separated by tabs:
 *   timeout SECONDS
 *   keep_tmp 1
 *   setup ARG0 ARG1 ...
 *   daemon NAME
 *   server NAME tcp|udp|none PORT ARG0 ARG1 ...
 */
#define _GNU_SOURCE 1

#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common.h"
#include "recorder_abi.h"

/* Blocks all signals at the start and reads them from a signalfd, so one poll loop handles child
   exits, recorded signals, the power cut and the time limit with no handler running. The
   configuration is worked through first, line by line and in order, and a server that fails ends
   the boot before the command starts. Each way out of the loop writes the status and then calls
   end_boot, which does not return. The start time, the time limit and the keep_tmp flag are
   file-wide state: t0 must be set before anything is logged, since the log lines and the status
   measure from it. */
#define BOOT VREC_STATE_DIR "/boot"

static struct timespec t0;
static sigset_t all_signals;

static double since_start(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t0.tv_sec) + (double)(now.tv_nsec - t0.tv_nsec) / 1e9;
}

__attribute__((format(printf, 1, 2))) static void say(const char* fmt, ...) {
    char line[2048];
    struct vr_buf b;
    vb_init(&b, line, sizeof line);
    vb_printf(&b, "%.6f ", since_start());
    va_list ap;
    va_start(ap, fmt);
    /* The message goes right after the time prefix and is cut to the space left in the line.
       vsnprintf bypasses the buffer helper, so the length has to be measured again before the
       newline is added. */
    vsnprintf(line + b.len, sizeof line - b.len, fmt, ap);
    va_end(ap);
    b.len = strlen(line);
    vb_putc(&b, '\n');
    vr_append(BOOT "/init.log", line, b.len);
}

/* A blocked signal mask survives both fork and exec. Without this reset, children would inherit
   the init's fully blocked mask and a plain SIGTERM would stay pending in them. */
static void child_defaults(void) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
}

/* The argv array must end with NULL. With a log, the child reads from /dev/null and appends both
   output streams to that file; with a NULL log it keeps the init's own streams, which is how the
   command under test is run. The caller gets the pid at once and decides whether to wait. */
static pid_t spawn(char** argv, const char* log) {
    pid_t pid = fork();
    if (pid == 0) {
        child_defaults();
        if (log) {
            int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) {
                dup2(null, 0);
            }
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
        }
        execvp(argv[0], argv);
        fprintf(stderr, "vrec-init: cannot run %s: %s\n", argv[0], strerror(errno));
        /* _exit leaves stdio buffers copied by the fork unflushed, so the parent's pending output
           cannot appear twice. 127 is the shell's status for a command that could not be run. */
        _exit(127);
    }
    return pid;
}

/* True when something listens on 127.0.0.1 or any address at that port. */
static int listening(const char* proto, int port) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/net/%s", proto);
    FILE* f = fopen(path, "r");
    if (!f) {
        return 0;
    }
    char line[512];
    int found = 0;
    /* The kernel prints socket states in hex: 0A is a listening TCP socket, and 07 is what a bound
       but unconnected UDP socket shows. */
    unsigned want_state = strcmp(proto, "tcp") == 0 ? 0x0a : 0x07;
    while (fgets(line, sizeof line, f)) {
        unsigned addr, lport, raddr, rport, state;
        /* The skipped slot number does not count, so a full match is 5. Ports are in hex too: a
           local port shown as 1F90 compares equal to 8080. The heading line of the table fails to
           match and is passed over. */
        if (sscanf(line, " %*d: %x:%x %x:%x %x", &addr, &lport, &raddr, &rport, &state) == 5 &&
            (int)lport == port && state == want_state) {
            found = 1;
            break;
        }
    }
    fclose(f);
    return found;
}

/* Cuts the line in place, so the fields point into the caller's text and live as long as it does.
   "setup", tab, "ls" gives two fields, a NULL and the result 2. Two tabs in a row give an empty
   field. At most cap - 1 fields are kept, leaving room for the NULL that execvp needs; text beyond
   them is ignored. */
static int split_tabs(char* line, char** out, int cap) {
    int n = 0;
    char* p = line;
    while (n < cap - 1) {
        out[n++] = p;
        char* tab = strchr(p, '\t');
        if (!tab) {
            break;
        }
        *tab = '\0';
        p = tab + 1;
    }
    out[n] = NULL;
    return n;
}

static double limit = 0;
static int keep_tmp = 0;

static int start_from_conf(void) {
    static char text[65536];
    if (vr_read_file(BOOT "/init.conf", text, sizeof text) < 0) {
        return 0;
    }
    char* line = text;
    while (line && *line) {
        char* end = strchr(line, '\n');
        if (end) {
            *end = '\0';
        }
        char* f[128];
        int n = split_tabs(line, f, 128);
        if (n >= 2 && strcmp(f[0], "timeout") == 0) {
            limit = atof(f[1]);
        } else if (n >= 2 && strcmp(f[0], "keep_tmp") == 0) {
            keep_tmp = atoi(f[1]);
        } else if (n >= 2 && strcmp(f[0], "setup") == 0) {
            pid_t pid = spawn(f + 1, BOOT "/setup.log");
            int st = 0;
            /* Waiting here keeps the order of the file: a later line can rely on what this command
               has done. A non-zero status is logged but does not stop the boot. */
            waitpid(pid, &st, 0);
            say("setup %s: status %d", f[1], st);
        } else if (n >= 2 && strcmp(f[0], "daemon") == 0) {
            pid_t pid = fork();
            if (pid == 0) {
                child_defaults();
                prctl(PR_SET_NAME, f[1]);
                for (;;) {
                    pause();
                }
            }
            say("daemon %s: pid %d", f[1], (int)pid);
        } else if (n >= 5 && strcmp(f[0], "server") == 0) {
            char log[256];
            snprintf(log, sizeof log, BOOT "/servers/%s.log", f[1]);
            pid_t pid = spawn(f + 4, log);
            int port = atoi(f[3]);
            /* A server marked "none" has no port to probe, so it counts as ready at once and the
               loop below is skipped. */
            int ready = strcmp(f[2], "none") == 0;
            /* 5000 tries with 2 ms between them give a server at least 10 seconds. Checking for
               its exit on each turn ends the wait early when it dies during start-up. */
            for (int i = 0; i < 5000 && !ready; i++) {
                int st;
                if (waitpid(pid, &st, WNOHANG) == pid) {
                    say("server %s: ended before it listened (status %d)", f[1], st);
                    return -1;
                }
                ready = listening(f[2], port);
                if (!ready) {
                    usleep(2000);
                }
            }
            if (!ready) {
                say("server %s: not listening on %s port %d", f[1], f[2], port);
                return -1;
            }
            say("server %s: pid %d, %s port %d", f[1], (int)pid, f[2], port);
        }
        line = end ? end + 1 : NULL;
    }
    return 0;
}

/* nftw passes no caller data to its callback, so the output descriptor is shared through this
   variable. */
static int list_fd = -1;

static int list_entry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    (void)type;
    /* Level 0 is the starting directory itself; only what lies below it is listed. Returning 0
       keeps the walk going. */
    if (ftw->level == 0) {
        return 0;
    }
    char line[8192];
    struct vr_buf b;
    vb_init(&b, line, sizeof line);
    vb_puts(&b, "{\"path\":");
    vb_json_cstr(&b, path);
    char kind = S_ISDIR(st->st_mode)   ? 'd'
                : S_ISLNK(st->st_mode) ? 'l'
                : S_ISREG(st->st_mode) ? 'f'
                                       : 'o';
    vb_printf(&b, ",\"type\":\"%c\",\"mode\":%u,\"size\":%lld,\"nlink\":%lu,\"uid\":%u", kind,
              (unsigned)(st->st_mode & 07777), (long long)st->st_size, (unsigned long)st->st_nlink,
              (unsigned)st->st_uid);
    if (S_ISLNK(st->st_mode)) {
        char target[4096];
        /* readlink adds no terminator, so one byte is held back for it. */
        ssize_t k = readlink(path, target, sizeof target - 1);
        if (k >= 0) {
            target[k] = '\0';
            vb_puts(&b, ",\"link\":");
            vb_json_cstr(&b, target);
        }
    }
    vb_puts(&b, "}\n");
    vr_write(list_fd, line, b.len);
    return 0;
}

/* The file is truncated on each call, so it holds one record, the latest. */
static void write_status(const char* what, int value) {
    char line[256];
    struct vr_buf b;
    vb_init(&b, line, sizeof line);
    vb_printf(&b, "{\"status\":\"%s\",\"value\":%d,\"duration\":%.6f,\"t\":", what, value,
              since_start());
    vb_time(&b);
    vb_puts(&b, "}\n");
    int fd = open(BOOT "/status.json", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        vr_write(fd, line, b.len);
        close(fd);
    }
}

static void record_signal(const struct signalfd_siginfo* si) {
    char line[256];
    struct vr_buf b;
    vb_init(&b, line, sizeof line);
    vb_puts(&b, "{\"t\":");
    vb_time(&b);
    /* The name comes without its "SIG" prefix, and is NULL for numbers that have none, such as
       real-time signals, which are recorded as "SIG?". */
    const char* name = sigabbrev_np((int)si->ssi_signo);
    vb_printf(&b, ",\"mono\":%.6f,\"signo\":%u,\"name\":\"SIG%s\",\"pid\":%u,\"code\":%d}\n",
              since_start(), si->ssi_signo, name ? name : "?", si->ssi_pid, si->ssi_code);
    vr_append(BOOT "/signals", line, b.len);
}

static void end_boot(int code) {
    list_fd = open(BOOT "/tmp.list", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (list_fd >= 0) {
        /* FTW_PHYS reports symbolic links themselves instead of following them, so the walk cannot
           leave /tmp through a link. */
        nftw("/tmp", list_entry, 32, FTW_PHYS);
        close(list_fd);
    }
    if (keep_tmp) {
        /* The trailing "/." copies the contents of /tmp, hidden files included, straight into the
           target directory. The copy is waited for because the kill below would stop it halfway. */
        char* cp[] = {(char*)"cp", (char*)"-a", (char*)"/tmp/.", (char*)BOOT "/tmp", NULL};
        mkdir(BOOT "/tmp", 0755);
        pid_t pid = spawn(cp, BOOT "/setup.log");
        waitpid(pid, NULL, 0);
    }
    /* On Linux, -1 reaches every process the caller may signal except itself and process 1, so the
       init survives to collect the dead. The loop ends when no child is left. */
    kill(-1, SIGKILL);
    while (waitpid(-1, NULL, 0) > 0 || errno == EINTR) {
    }
    exit(code);
}

int main(int argc, char** argv) {
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (argc < 2) {
        fprintf(stderr, "usage: vrec-init COMMAND [ARG...]\n");
        return 2;
    }
    sigfillset(&all_signals);
    /* Blocking must come before signalfd and before the first fork: a signal that arrives during
       set-up then stays pending and is read later by the main loop. */
    sigprocmask(SIG_BLOCK, &all_signals, NULL);
    int sfd = signalfd(-1, &all_signals, SFD_CLOEXEC);
    mkdir(BOOT "/servers", 0755);
    if (start_from_conf() != 0) {
        write_status("server-failed", 0);
        end_boot(125);
    }
    say("command %s", argv[1]);
    pid_t main_pid = spawn(argv + 1, NULL);
    for (;;) {
        int wait_ms = -1;
        if (limit > 0) {
            double left = limit - since_start();
            if (left <= 0) {
                say("time limit of %.1f s reached", limit);
                write_status("timeout", 0);
                end_boot(128 + SIGKILL);
            }
            /* Rounding down alone would turn the last fraction of a millisecond into a zero
               timeout and a busy loop. With 0.0004 s left this waits 1 ms. */
            wait_ms = (int)(left * 1000) + 1;
        }
        struct pollfd p = {sfd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) {
            continue;
        }
        struct signalfd_siginfo si;
        if (read(sfd, &si, sizeof si) != sizeof si) {
            continue;
        }
        if (si.ssi_signo == SIGCHLD) {
            int st;
            pid_t pid;
            /* Pending SIGCHLDs merge into one, so a single read may stand for several dead
               children, including orphans handed to process 1. All are reaped here. */
            while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
                if (pid == main_pid) {
                    if (WIFEXITED(st)) {
                        say("command exited with %d", WEXITSTATUS(st));
                        write_status("exit", WEXITSTATUS(st));
                        end_boot(WEXITSTATUS(st));
                    }
                    say("command killed by signal %d", WTERMSIG(st));
                    write_status("signal", WTERMSIG(st));
                    /* Follows the shell's convention: death by SIGTERM, 15, ends the boot with
                       143. */
                    end_boot(128 + WTERMSIG(st));
                }
            }
            /* These codes mark a SIGCHLD raised by the kernel for a child, which is housekeeping.
               One sent by a process with kill carries another code and is recorded below. */
            if (si.ssi_code == CLD_EXITED || si.ssi_code == CLD_KILLED ||
                si.ssi_code == CLD_DUMPED || si.ssi_code == CLD_STOPPED ||
                si.ssi_code == CLD_CONTINUED || si.ssi_code == CLD_TRAPPED) {
                continue;
            }
        }
        /* The number alone is not enough: the signal must also be queued with the agreed value.
           The same signal sent by a plain kill is recorded like any other. */
        if (si.ssi_signo == VR_POWERCUT_SIGNAL && si.ssi_code == SI_QUEUE &&
            si.ssi_int == VR_POWERCUT_MAGIC) {
            say("power cut requested by pid %u", si.ssi_pid);
            /* every process stops here, in the middle of whatever it does */
            kill(-1, SIGKILL);
            /* The status is written after the kill, so the processes are not left running while
               the init does its file work. */
            write_status("powercut", 0);
            end_boot(128 + SIGKILL);
        }
        record_signal(&si);
    }
}
