#include "run/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "run/exec.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update";

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

std::atomic<int> g_holdDepth{0};
std::atomic<int> g_heldSignal{0};

static_assert(std::atomic<int>::is_always_lock_free);

// Ends the process by the signal, as its default action would, after the
// children and the console were seen to. Safe in a signal handler.
void EndBySignal(int sig) {
    FUNC_RestoreConsole();
    FUNC_KillChildren(SIGKILL);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    // In the handler the signal is blocked until the handler returns, and
    // then ends the process; elsewhere it does so at once.
    raise(sig);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
}

void OnStopSignal(int sig) {
    int savedErrno = errno;
    if (g_holdDepth.load() > 0) {
        int none = 0;
        g_heldSignal.compare_exchange_strong(none, sig);
        errno = savedErrno;
        return;
    }
    EndBySignal(sig);
    errno = savedErrno;
}

void OnIgnoredSignal(int) {}

} // namespace

void UPDATE_InitSignals() {
    struct sigaction ignore = {};
    ignore.sa_handler = OnIgnoredSignal;
    ignore.sa_flags = SA_RESTART;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGHUP, &ignore, nullptr);

    struct sigaction stop = {};
    stop.sa_handler = OnStopSignal;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    for (int sig : kStopSignals) {
        sigaddset(&stop.sa_mask, sig);
    }
    for (int sig : kStopSignals) {
        sigaction(sig, &stop, nullptr);
    }
}

void UPDATE_HoldSignals() {
    g_holdDepth.fetch_add(1);
}

void UPDATE_ReleaseSignals() {
    int depth = g_holdDepth.load();
    do {
        if (depth <= 0) {
            return; // no hold to end
        }
    } while (!g_holdDepth.compare_exchange_weak(depth, depth - 1));
    if (depth != 1) {
        return;
    }
    int sig = g_heldSignal.exchange(0);
    if (sig != 0) {
        UPDATE_REPORT("Stopped by signal %d (%s), held until the installation ended", sig,
                      strsignal(sig));
        EndBySignal(sig);
    }
}
