/* The journal of tool calls and the failures made on request, shared by the
 * stand-in tools (vrec-tool) and the flash applets that run inside the update
 * binary (seen by the preloaded emulation, mtdemu_applets.c).
 *
 * A failure request is the file /.vrec/fail/TOOL holding "LEFT STATUS
 * [MODE]": the next LEFT calls of TOOL fail. MODE says how:
 *   exit   the tool ends at once with STATUS (the default);
 *   crash  the tool dies of SIGSEGV;
 *   hang   the tool never ends (until it is killed);
 *   stop   the tool stops itself (SIGSTOP); continued, it runs normally.
 */
#pragma once

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include "common.h"

enum { VR_FAIL_EXIT, VR_FAIL_CRASH, VR_FAIL_HANG, VR_FAIL_STOP };

static const char* const vr_fail_modes[] = {"exit", "crash", "hang", "stop"};

static inline long vr_boot_id(void) {
    char text[32];
    if (vr_read_file(VREC_STATE_DIR "/boot/id", text, sizeof text) <= 0) {
        return 0;
    }
    return strtol(text, NULL, 10);
}

static inline int vr_fail_mode(const char* word) {
    for (int i = 0; i < (int)(sizeof vr_fail_modes / sizeof vr_fail_modes[0]); i++) {
        if (strcmp(word, vr_fail_modes[i]) == 0) {
            return i;
        }
    }
    return VR_FAIL_EXIT;
}

/* Takes one from the tool's fail counter; the status to fail with (and the
 * mode in *mode), or -1 when this call is to run normally. */
static inline int vr_take_failure(const char* tool, int* mode) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, VREC_STATE_DIR "/fail/%s", tool);
    *mode = VR_FAIL_EXIT;
    int fd = (int)vr_open(path, O_RDWR, 0);
    if (fd < 0) {
        return -1;
    }
    syscall(SYS_flock, fd, LOCK_EX);
    char text[64] = {0};
    long n = vr_pread(fd, text, sizeof text - 1, 0);
    int status = -1;
    if (n > 0) {
        char* end = NULL;
        long left = strtol(text, &end, 10);
        long st = end && *end ? strtol(end, &end, 10) : 1;
        char word[16] = {0};
        if (end && sscanf(end, " %15s", word) == 1) {
            *mode = vr_fail_mode(word);
        }
        if (left > 0) {
            status = st > 0 && st < 256 ? (int)st : 1;
            char again[64];
            int k = snprintf(again, sizeof again, "%ld %ld %s\n", left - 1, st > 0 ? st : 1,
                             vr_fail_modes[*mode]);
            syscall(SYS_ftruncate, fd, 0);
            vr_pwrite(fd, again, (size_t)k, 0);
        }
    }
    vr_close(fd);
    return status;
}

/* Appends one call to the journal: the tool, its command line, and how it
 * was made to fail (fail >= 0) or the copy it keeps. */
static inline void vr_journal(const char* tool, int argc, char** argv, int fail, int mode,
                              const char* copy) {
    static char line[65536];
    struct vr_buf b;
    vb_init(&b, line, sizeof line);
    vb_printf(&b, "{\"boot\":%ld,\"t\":", vr_boot_id());
    vb_time(&b);
    vb_printf(&b, ",\"pid\":%d,\"tool\":", (int)getpid());
    vb_json_cstr(&b, tool);
    vb_puts(&b, ",\"argv\":[");
    for (int i = 0; i < argc; i++) {
        if (i) {
            vb_putc(&b, ',');
        }
        vb_json_cstr(&b, argv[i]);
    }
    vb_puts(&b, "]");
    if (fail >= 0) {
        vb_printf(&b, ",\"fail\":%d", fail);
        if (mode != VR_FAIL_EXIT) {
            vb_printf(&b, ",\"mode\":\"%s\"", vr_fail_modes[mode]);
        }
    }
    if (copy) {
        vb_puts(&b, ",\"copy\":");
        vb_json_cstr(&b, copy);
    }
    vb_puts(&b, "}\n");
    if (b.len + 1 >= sizeof line) {
        /* an over-long line is cut; keep it one line of valid JSON */
        vb_init(&b, line, sizeof line);
        vb_printf(&b, "{\"boot\":%ld,\"pid\":%d,\"tool\":", vr_boot_id(), (int)getpid());
        vb_json_cstr(&b, tool);
        vb_puts(&b, ",\"argv\":[],\"cut\":true}\n");
    }
    vr_append(VREC_STATE_DIR "/journal", line, b.len);
}

/* Carries out a failure on request. Returns the status to exit with (mode
 * exit), or -1 when the tool is to go on normally (a stop that was
 * continued); a crash or a hang does not return. */
static inline int vr_fail_now(const char* tool, int status, int mode) {
    switch (mode) {
    case VR_FAIL_CRASH: {
        fprintf(stderr, "%s: crashing on request\n", tool);
        fflush(stderr);
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        signal(SIGSEGV, SIG_DFL);
        sigset_t segv;
        sigemptyset(&segv);
        sigaddset(&segv, SIGSEGV);
        sigprocmask(SIG_UNBLOCK, &segv, NULL);
        raise(SIGSEGV);
        _exit(128 + SIGSEGV);
    }
    case VR_FAIL_HANG:
        fprintf(stderr, "%s: hanging on request\n", tool);
        fflush(stderr);
        for (;;) {
            pause();
        }
    case VR_FAIL_STOP:
        fprintf(stderr, "%s: stopping on request\n", tool);
        fflush(stderr);
        raise(SIGSTOP);
        return -1;
    default:
        fprintf(stderr, "%s: failing on request\n", tool);
        return status;
    }
}
