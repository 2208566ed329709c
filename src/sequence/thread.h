// The whole-package update thread. The main thread starts it, watches its
// progress (fetch/progress.h) and waits for its end before it lets the
// process go. The thread works on its own copy of the request, so nothing the
// main thread releases is ever used by it.
#pragma once

#include "run/request.h"

using UPDATE_ROUTINE = void (*)(const UpdateRequest& req);
// Starts the routine on a detached thread with its own copy of the request.
// 0, or -1 when the thread cannot be started.
int UPDATE_StartThread(UPDATE_ROUTINE routine, const UpdateRequest& req);
// Whether a thread started by UPDATE_StartThread is still running.
bool UPDATE_ThreadRunning();
// Waits until the update thread has ended, at most the given time (on the
// monotonic clock); true when it has ended (or none was started).
bool UPDATE_WaitThread(unsigned timeoutSeconds);

// The update itself, run on the update thread.
void UPDATE_LoadUpdate(const UpdateRequest& req);
