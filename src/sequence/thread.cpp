/*
 * Runs a routine on a detached thread and lets others wait, up to a time limit, for its end. The
 * starter copies the request into a heap record that the new thread takes over and frees. A
 * detached thread cannot be joined, so a flag under one lock, with a broadcast when it drops,
 * announces the end.
 */
#include "sequence/thread.h"

#include <memory>
#include <new>
#include <pthread.h>

#include "fetch/progress.h"
#include "run/lock.h"

namespace {

// The update thread's life, announced under its own lock.
pthread_mutex_t g_threadLock = PTHREAD_MUTEX_INITIALIZER;
MonotonicCond g_threadEnded;
bool g_threadRunning = false;

struct ThreadStart {
    UPDATE_ROUTINE Routine;
    UpdateRequest Request;
};

void* ThreadMain(void* arg) {
    {
        // The thread owns its start record, request copy included.
        std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
        start->Routine(start->Request);
    }
    UPDATE_EndPublishing();
    Locked hold(g_threadLock);
    g_threadRunning = false;
    g_threadEnded.broadcast();
    return nullptr;
}

} // namespace

int UPDATE_StartThread(UPDATE_ROUTINE routine, const UpdateRequest& req) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return -1;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        pthread_attr_destroy(&attr);
        return -1;
    }
    std::unique_ptr<ThreadStart> start(new (std::nothrow) ThreadStart{routine, req});
    if (!start) {
        pthread_attr_destroy(&attr);
        return -1;
    }
    {
        Locked hold(g_threadLock);
        // Set before the thread exists: a routine that ended at once would otherwise clear the
        // flag first, and waiters would then sit out their whole timeout.
        g_threadRunning = true;
    }
    pthread_t thread;
    int err = pthread_create(&thread, &attr, ThreadMain, start.get());
    pthread_attr_destroy(&attr);
    if (err != 0) {
        Locked hold(g_threadLock);
        g_threadRunning = false;
        return -1;
    }
    // The thread owns the record now and may already have freed it.
    start.release();
    return 0;
}

bool UPDATE_ThreadRunning() {
    Locked hold(g_threadLock);
    return g_threadRunning;
}

bool UPDATE_WaitThread(unsigned timeoutSeconds) {
    // The cast comes first because 30 seconds are 30000000000 ns, too many for 32 bits.
    int64_t deadline = MonotonicNanos() + static_cast<int64_t>(timeoutSeconds) * 1000000000;
    Locked hold(g_threadLock);
    while (g_threadRunning) {
        if (!g_threadEnded.waitUntil(g_threadLock, deadline)) {
            break;
        }
    }
    return !g_threadRunning;
}
