/* The watched files of a kernel VM guest, recorded as the virtual recorder
 * records them.
 *
 *   kernel_vm_watch READY-FILE
 *
 * In the virtual recorder the preloaded library notes every write to the
 * progress file "/tmp/update_rate.log" and to the reset request
 * "/proc/rmc/test" (a plain file on the recorder and in the guest), with the
 * file's contents after the write, as JSON lines in /.vrec/boot/watch.rate and
 * watch.rmc. A static binary is out of the library's reach, so in the guests
 * this process does it from inotify: every modification of either file
 * appends {"t":..., "pid":0, "data":null, "content":"..."}. It runs at a
 * real-time priority on the guest's one processor, so it reads the file
 * before the writer is scheduled again and no value is skipped. READY-FILE is
 * created once both folders are watched.
 */
#define _GNU_SOURCE 1

#include <sched.h>
#include <stdlib.h>
#include <sys/inotify.h>

#include "common.h"

struct watched {
    const char* folder;
    const char* name;
    const char* record;
    int wd;
};

static struct watched files[] = {
    {"/tmp", "update_rate.log", VREC_STATE_DIR "/boot/watch.rate", -1},
    {"/proc/rmc", "test", VREC_STATE_DIR "/boot/watch.rmc", -1},
};

static void record(const struct watched* w) {
    char path[256];
    snprintf(path, sizeof path, "%s/%s", w->folder, w->name);
    char content[4096];
    long n = vr_read_file(path, content, sizeof content);
    char line[16384];
    struct vr_buf b;
    vb_init(&b, line, sizeof line);
    vb_puts(&b, "{\"t\":");
    vb_time(&b);
    vb_puts(&b, ",\"pid\":0,\"data\":null,\"content\":");
    if (n < 0) {
        vb_puts(&b, "null");
    } else {
        vb_json_str(&b, content, (size_t)n);
    }
    vb_puts(&b, "}\n");
    vr_append(w->record, line, b.len);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: kernel_vm_watch READY-FILE\n");
        return 2;
    }
    struct sched_param sp = {.sched_priority = 50};
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) {
        perror("kernel_vm_watch: SCHED_FIFO");
        return 1;
    }
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        perror("kernel_vm_watch: inotify");
        return 1;
    }
    size_t count = sizeof files / sizeof files[0];
    for (size_t i = 0; i < count; i++) {
        files[i].wd = inotify_add_watch(fd, files[i].folder, IN_MODIFY);
        if (files[i].wd < 0) {
            fprintf(stderr, "kernel_vm_watch: %s: %s\n", files[i].folder, strerror(errno));
            return 1;
        }
    }
    vr_append(argv[1], "", 0);
    char events[8192] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
        ssize_t n = read(fd, events, sizeof events);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return 1;
        }
        for (char* p = events; p < events + n;) {
            const struct inotify_event* e = (const struct inotify_event*)p;
            for (size_t i = 0; i < count; i++) {
                if (e->wd == files[i].wd && e->len && strcmp(e->name, files[i].name) == 0) {
                    record(&files[i]);
                }
            }
            p += sizeof *e + e->len;
        }
    }
}
