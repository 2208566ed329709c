// One update at a time.
//
// An exclusive advisory lock (flock) on "/tmp/update.lock" decides. The lock
// is taken before the update path does anything else, and is kept across the
// exec of the RAM copy: its descriptor stays open over exec, and its number
// travels in the environment (UPDATE_LOCK_FD), so that the re-executed image,
// and an update tool that this run starts, know that they hold it. A number
// found there is trusted only when it is open on that very file and the lock
// on it is ours.
#pragma once

constexpr int kInstanceHeld = 0;    // this process holds the lock
constexpr int kInstanceBusy = 1;    // another instance holds it
constexpr int kInstanceNoLock = -1; // the lock file cannot be opened

// Takes the lock, or recognises it as already held. kInstanceHeld,
// kInstanceBusy or kInstanceNoLock.
int UPDATE_LockInstance();
