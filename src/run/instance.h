// One update at a time.
//
// An exclusive advisory lock (flock) on "/tmp/update.lock" decides. The lock
// is taken before the update path does anything else, and is kept across the
// exec of the RAM copy: its descriptor stays open over exec, and its number
// travels in the environment (UPDATE_LOCK_FD), so that the re-executed image,
// and an update tool that this run starts, know that they hold it. A number
// found there is trusted only when it is open on that very file and the lock
// on it is ours.
//
// "/tmp" is writable by every user: the name is opened without following a
// link and without blocking, and only a regular file of root's that nobody
// else can write counts as the lock. Anything else there (a link, a FIFO, a
// folder, another user's file, locked or not) is refused at once, never
// waited for and never taken for a running update.
#pragma once

#include "run/fsafe.h"

constexpr int kInstanceHeld = 0;    // this process holds the lock
constexpr int kInstanceBusy = 1;    // another instance holds it
constexpr int kInstanceRefused = 2; // something that is no lock file of ours has its name
constexpr int kInstanceNoLock = -1; // the lock file cannot be opened or created

// Takes the lock, or recognises it as already held. kInstanceHeld,
// kInstanceBusy, kInstanceRefused (why, when given, tells what is wrong with
// the entry) or kInstanceNoLock.
int UPDATE_LockInstance(FILE_TRUST_E* why = nullptr);
// Whether this process took the lock itself (not from the image that started
// it): only then may it clear what killed runs left behind.
bool UPDATE_LockTakenHere();
