#include "sequence/thread.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <unistd.h>

#include "fetch/progress.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update";

UPDATE_PROGRESS_S UpdateProgress = {};
pthread_mutex_t ProgressLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The end of the update thread, announced under ProgressLock.
pthread_cond_t g_threadEnded = PTHREAD_COND_INITIALIZER;
bool g_threadRunning = false;

struct ThreadStart {
    UPDATE_ROUTINE Routine;
    UpdateRequest Request;
};

struct Locked {
    Locked() { pthread_mutex_lock(&ProgressLock); }
    ~Locked() { pthread_mutex_unlock(&ProgressLock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

void* ThreadMain(void* arg) {
    {
        // The thread owns its start record, request copy included.
        std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
        start->Routine(start->Request);
    }
    Locked hold;
    g_threadRunning = false;
    pthread_cond_broadcast(&g_threadEnded);
    return nullptr;
}

} // namespace

void UPDATE_ResetProgress() {
    Locked hold;
    UpdateProgress = {};
}

int UPDATE_InitLock() {
    // The lock is statically initialised with default attributes; initialising
    // it again here would be undefined while anything could hold it.
    return 0;
}

void UPDATE_SetProgress(int32_t error, int32_t percent, int32_t done) {
    Locked hold;
    if (error != 0) {
        UpdateProgress.ErrorCode = error;
    } else {
        UpdateProgress.Percent = percent;
        UpdateProgress.Done = done;
    }
}

void UPDATE_ReportFail(int32_t code) {
    UPDATE_SetRate(kRateFailed);
    UPDATE_SetProgress(code, 0, 0);
}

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
    pthread_t thread;
    {
        Locked hold;
        g_threadRunning = true;
    }
    int err = pthread_create(&thread, &attr, ThreadMain, start.get());
    pthread_attr_destroy(&attr);
    if (err != 0) {
        Locked hold;
        g_threadRunning = false;
        return -1;
    }
    start.release();
    return 0;
}

bool UPDATE_ThreadRunning() {
    Locked hold;
    return g_threadRunning;
}

bool UPDATE_WaitThread(unsigned timeoutSeconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutSeconds;
    Locked hold;
    while (g_threadRunning) {
        if (pthread_cond_timedwait(&g_threadEnded, &ProgressLock, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    return !g_threadRunning;
}

int UPDATE_Watch(unsigned pollMillis, unsigned stallLimit) {
    UPDATE_REPORT("Begin to start watch!");
    int32_t highest = 0;
    unsigned stalled = 0;
    int result = 0;
    do {
        pthread_mutex_lock(&ProgressLock);
        if (UpdateProgress.ErrorCode != 0) {
            result = UpdateProgress.ErrorCode;
            pthread_mutex_unlock(&ProgressLock);
            UPDATE_REPORT("err:%d!\n", result);
            return result;
        }
        if (UpdateProgress.Done == 1 || UpdateProgress.Percent >= 100) {
            pthread_mutex_unlock(&ProgressLock);
            return 0;
        }
        if (UpdateProgress.Percent > highest) {
            highest = UpdateProgress.Percent;
            stalled = 0;
        } else {
            ++stalled;
        }
        pthread_mutex_unlock(&ProgressLock);
        struct timespec pause = {static_cast<time_t>(pollMillis / 1000),
                                 static_cast<long>(pollMillis % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    } while (stalled <= stallLimit);
    return -5;
}
