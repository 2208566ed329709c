/*
 * Writes time-stamped lines to an optional log file and bare text to standard output, and keeps
 * the latest reported messages in a ring. LOG_Report sends one message through all three in turn:
 * file, ring, console. One mutex guards the file handle and the ring, while console output relies
 * on the lock of stdout itself.
 */
#include "run/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "run/lock.h"
#include "run/text.h"

namespace {

// The handle is shared by the main thread and the update thread. Every use
// happens under this lock, so closing the log can never pull the stream from
// under a writer: a line written after the close is simply not logged.
pthread_mutex_t g_logLock = PTHREAD_MUTEX_INITIALIZER;
FILE* g_log = nullptr;
// The latest reported lines, a ring (under g_logLock).
LOG_REPORT_S g_recent[kRecentReports];
int g_recentNext = 0;
int g_recentHeld = 0;

// Formats before taking the lock, so that writers wait only for the copy. The format is kept as a
// pointer, so it must outlive its entry, as a string literal does.
void Remember(const char* fmt, va_list ap) {
    LOG_REPORT_S entry;
    entry.Format = fmt;
    entry.Line.vformat(fmt, ap);
    Locked hold(g_logLock);
    g_recent[g_recentNext] = entry;
    g_recentNext = (g_recentNext + 1) % kRecentReports;
    if (g_recentHeld < kRecentReports) {
        ++g_recentHeld;
    }
}

// Judges the format, not the finished text: "%s" with an argument that ends in a line end still
// gets another one.
bool NeedsEol(bool eol, const char* fmt) {
    if (!eol) {
        return false;
    }
    std::size_t n = std::strlen(fmt);
    return n == 0 || fmt[n - 1] != '\n';
}

} // namespace

bool LOG_Open(const char* path) {
    // Opened outside the lock, so a slow open holds up no writer. If it fails, the old log is
    // still closed and g_log becomes null.
    FILE* f = std::fopen(path, "a+");
    Locked hold(g_logLock);
    if (g_log != nullptr) {
        std::fclose(g_log);
    }
    g_log = f;
    return f != nullptr;
}

void LOG_Close() {
    Locked hold(g_logLock);
    if (g_log != nullptr) {
        std::fclose(g_log);
        g_log = nullptr;
    }
}

bool LOG_IsOpen() {
    Locked hold(g_logLock);
    return g_log != nullptr;
}

void LOG_VWrite(const char* module, int line, bool eol, const char* fmt, va_list ap) {
    Locked hold(g_logLock);
    if (g_log == nullptr) {
        return;
    }
    time_t now = std::time(nullptr);
    struct tm tmNow = {};
    localtime_r(&now, &tmNow);
    Text<12> date;
    Text<12> clock;
    date.format("%.4d-%.2d-%.2d", tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday);
    clock.format("%.2d:%.2d:%.2d", tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
    std::fprintf(g_log, "%s %s[%s %d]", date.c_str(), clock.c_str(), module, line);
    std::vfprintf(g_log, fmt, ap);
    if (NeedsEol(eol, fmt)) {
        std::fputc('\n', g_log);
    }
    std::fflush(g_log);
}

void LOG_VConsole(bool eol, const char* fmt, va_list ap) {
    // Held over text and line end together, so that another thread's output cannot land between
    // them.
    flockfile(stdout);
    std::vfprintf(stdout, fmt, ap);
    if (NeedsEol(eol, fmt)) {
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    funlockfile(stdout);
}

void LOG_Write(const char* module, int line, bool eol, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LOG_VWrite(module, line, eol, fmt, ap);
    va_end(ap);
}

int LOG_RecentReports(LOG_REPORT_S* out, int max) {
    Locked hold(g_logLock);
    int n = 0;
    for (; n < max && n < g_recentHeld; ++n) {
        // Steps back from the next free slot. With g_recentNext at 2, n = 0 reads slot 1 and n = 2
        // reads (2 - 1 - 2 + 8) % 8 = 7; adding kRecentReports keeps the index from going
        // negative.
        out[n] = g_recent[(g_recentNext - 1 - n + kRecentReports) % kRecentReports];
    }
    return n;
}

void LOG_ForgetReports() {
    Locked hold(g_logLock);
    g_recentHeld = 0;
    g_recentNext = 0;
}

void LOG_Report(const char* module, int line, bool eol, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LOG_VWrite(module, line, eol, fmt, ap);
    va_end(ap);
    // A va_list is used up by one pass, so each of the three consumers gets a fresh start.
    va_start(ap, fmt);
    Remember(fmt, ap);
    va_end(ap);
    va_start(ap, fmt);
    LOG_VConsole(eol, fmt, ap);
    va_end(ap);
}

void LOG_Console(bool eol, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LOG_VConsole(eol, fmt, ap);
    va_end(ap);
}
