// The whole-package update thread and the main thread's watch over it.
//
// The two threads share one small record, UpdateProgress, under ProgressLock.
// The update thread works on its own copy of the request, so nothing the main
// thread releases is ever used by it; the main thread waits for the thread's
// end before it lets the process go (UPDATE_WaitThread).
#pragma once

#include <cstdint>
#include <pthread.h>

#include "run/request.h"

struct UPDATE_PROGRESS_S {
    int32_t ErrorCode; // 0 while no failure was published, else the failure code
    int32_t Percent;   // the last progress value published
    int32_t Done;      // 1 when a check-only run ended successfully
};

extern UPDATE_PROGRESS_S UpdateProgress;
extern pthread_mutex_t ProgressLock;

// Clears the progress record and the thread state (process start).
void UPDATE_ResetProgress();
int UPDATE_InitLock();
void UPDATE_SetProgress(int32_t error, int32_t percent, int32_t done);
// Publishes 101, then the failure code.
void UPDATE_ReportFail(int32_t code);

using UPDATE_ROUTINE = void (*)(const UpdateRequest& req);
// Starts the routine on a detached thread with its own copy of the request.
// 0, or -1 when the thread cannot be started.
int UPDATE_StartThread(UPDATE_ROUTINE routine, const UpdateRequest& req);
// Whether a thread started by UPDATE_StartThread is still running.
bool UPDATE_ThreadRunning();
// Waits until the update thread has ended, at most the given time; true when
// it has ended (or none was started).
bool UPDATE_WaitThread(unsigned timeoutSeconds);

// Polls the progress until failure, completion or a stall of more than
// stallLimit polls without progress. 0, the update's ErrorCode, or -5.
int UPDATE_Watch(unsigned pollMillis = 1000, unsigned stallLimit = 600);

// The update itself, run on the update thread.
void UPDATE_LoadUpdate(const UpdateRequest& req);
