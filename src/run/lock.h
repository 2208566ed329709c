// The one lock style of the program: a pthread mutex held for a scope, a
// condition variable that waits on the monotonic clock (so that setting the
// system clock during a run changes no wait), and that clock itself.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <pthread.h>

// Nanoseconds of the monotonic clock.
inline int64_t MonotonicNanos() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Holds a mutex from construction to the end of the scope (or unlock()).
struct Locked {
    explicit Locked(pthread_mutex_t& m) : mutex(&m) { pthread_mutex_lock(mutex); }
    ~Locked() { unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    void unlock() {
        if (held) {
            pthread_mutex_unlock(mutex);
            held = false;
        }
    }
    // Takes the mutex again after unlock().
    void lock() {
        if (!held) {
            pthread_mutex_lock(mutex);
            held = true;
        }
    }
    pthread_mutex_t* mutex;
    bool held = true;
};

// A condition variable on the monotonic clock.
struct MonotonicCond {
    MonotonicCond() {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~MonotonicCond() { pthread_cond_destroy(&cond); }
    MonotonicCond(const MonotonicCond&) = delete;
    MonotonicCond& operator=(const MonotonicCond&) = delete;

    void broadcast() { pthread_cond_broadcast(&cond); }
    void signal() { pthread_cond_signal(&cond); }
    // Waits (the mutex held by the caller) until signalled.
    void wait(pthread_mutex_t& mutex) { pthread_cond_wait(&cond, &mutex); }
    // Waits (the mutex held by the caller) until signalled or the monotonic
    // clock reaches deadline; false when the deadline passed.
    bool waitUntil(pthread_mutex_t& mutex, int64_t deadline) {
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(deadline / 1000000000);
        ts.tv_nsec = static_cast<long>(deadline % 1000000000);
        return pthread_cond_timedwait(&cond, &mutex, &ts) != ETIMEDOUT;
    }

    pthread_cond_t cond;
};
