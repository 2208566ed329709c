/* Faults of the boot: the per-device operation counters, the injected
 * errors, the power cut, and the operation log. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE 1

#include <signal.h>

#include "mtdemu.h"

/* ---- counters, faults, power cut, operation log ----------------------------- */

unsigned long bump(int slot) {
    if (!g.counters || slot < 0 || slot >= COUNTER_SLOTS) {
        return 0;
    }
    return __atomic_add_fetch(&g.counters[slot], 1, __ATOMIC_SEQ_CST);
}

/* Counts one call of op on device d; the errno to fail it with, or 0. */
int injected(int d, int op) {
    unsigned long n = bump(1 + d * OP_COUNT + op);
    for (int i = 0; i < g.nfault; i++) {
        const struct fault* f = &g.fault[i];
        if (f->dev == d && f->op == op && n >= f->nth && (f->count == 0 || n < f->nth + f->count)) {
            return f->err;
        }
    }
    return 0;
}

/* The flash operations that passed the power check before the cut, counted
 * when they have ended (logged), so that the cut waits for them: an
 * operation numbered before the cut happens before it, also in another
 * process. A thread's check and the end of that operation pair up. */
#define ENDED_SLOT (COUNTER_SLOTS - 2)
static __thread int op_pending;

void oplog(int d, const char* op, uint64_t off, uint64_t len, int err, const char* extra) {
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
    if (op_pending) {
        op_pending = 0;
        bump(ENDED_SLOT);
    }
}

/* The power cut: the n-th flash operation of the boot that matches the aim
 * (a device, an operation, or any) is the last. Its first TORN bytes still
 * reach the flash, the rest does not; then the init, told by a signal, kills
 * every process of the container, and this one stops where it is. Every
 * operation after the cut, in any process, stops the same way. */
#define POWER_OFF_SLOT (COUNTER_SLOTS - 1)

void power_lost(void) {
    /* the operations numbered before this one end first (at most 2 s: an
     * operation that ends without a log line is not waited for longer) */
    for (int i = 0; i < 2000 && g.counters &&
                    __atomic_load_n(&g.counters[ENDED_SLOT], __ATOMIC_SEQ_CST) + 1 < g.powercut_at;
         i++) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
    }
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
int power_check(int d, int op, uint64_t off, uint64_t len, uint64_t* torn) {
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
        op_pending = 1;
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
