/* The flash applets inside the update binary ("/tmp/busybox flashcp ...",
 * "update flash_eraseall ..."): the update command runs them by its own
 * executable, not through the recorder's "/bin/busybox", so no stand-in sees
 * those calls. The emulation, preloaded into them, journals each call and
 * carries out the failures requested for "flashcp" and "flash_eraseall"
 * (exit, crash, hang, stop: standin.h) before the program's own code runs.
 * A call that came through "/bin/busybox" was journalled there already
 * (VREC_APPLET_SEEN). */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE 1

#include "mtdemu.h"
#include "standin.h"

static const char* applet_base(const char* p) {
    const char* s = strrchr(p, '/');
    return s ? s + 1 : p;
}

static int is_self(const char* name) {
    char exe[PATH_MAX];
    long k = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", exe, sizeof exe - 1);
    if (k <= 0) {
        return 0;
    }
    exe[k] = '\0';
    return strcmp(applet_base(exe), name) == 0;
}

__attribute__((constructor)) static void applet_faults(int argc, char** argv, char** envp) {
    (void)envp;
    if (argc < 2 || !argv || !argv[1]) {
        return;
    }
    const char* name = applet_base(argv[1]);
    if (strcmp(name, "flashcp") != 0 && strcmp(name, "flash_eraseall") != 0) {
        return;
    }
    if (getenv("VREC_APPLET_SEEN")) {
        unsetenv("VREC_APPLET_SEEN");
        return;
    }
    /* the stand-in tool under the applet's name handles its own calls */
    if (is_self("vrec-tool") || !active()) {
        return;
    }
    int mode = VR_FAIL_EXIT;
    int fail = vr_take_failure(name, &mode);
    vr_journal(name, argc, argv, fail, mode, NULL);
    if (fail >= 0) {
        int status = vr_fail_now(name, fail, mode);
        if (status >= 0) {
            _exit(status);
        }
    }
}
