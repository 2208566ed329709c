// Log file and console messages.
//
// A message is written as a time-stamped line to the log file (when one is
// open) and, for reported messages, as the bare text on standard output,
// flushed at once. A line end is added to both unless the format already ends
// with one; the *_NOEOL forms add none.
//
// Each source file names its log module once, before using the macros:
//     static constexpr char kLogModule[] = "update";
#pragma once

#include <cstdarg>

#include "run/text.h"

// Opens the log file in mode "a+", closing a log that is already open.
// Returns false (and leaves no log open) when the file cannot be opened.
bool LOG_Open(const char* path);
// Closes the log; further log lines are dropped. Safe to call when closed.
void LOG_Close();
bool LOG_IsOpen();

__attribute__((format(printf, 4, 5))) void LOG_Write(const char* module, int line, bool eol,
                                                     const char* fmt, ...);
__attribute__((format(printf, 4, 5))) void LOG_Report(const char* module, int line, bool eol,
                                                      const char* fmt, ...);
__attribute__((format(printf, 2, 3))) void LOG_Console(bool eol, const char* fmt, ...);
void LOG_VWrite(const char* module, int line, bool eol, const char* fmt, va_list ap);
void LOG_VConsole(bool eol, const char* fmt, va_list ap);

// The latest reported lines (log and console), newest first, each with the
// format it was made from: where the reason of a failure is found.
constexpr int kRecentReports = 8;
struct LOG_REPORT_S {
    const char* Format = nullptr;
    Text<256> Line; // the formatted text, cut at its capacity
};
// Copies up to max of the latest reported lines, newest first; their number.
int LOG_RecentReports(LOG_REPORT_S* out, int max);
// Forgets them (a new run begins).
void LOG_ForgetReports();

// Log only.
#define UPDATE_LOG(...) LOG_Write(kLogModule, __LINE__, true, __VA_ARGS__)
#define UPDATE_LOG_NOEOL(...) LOG_Write(kLogModule, __LINE__, false, __VA_ARGS__)
// Log and console.
#define UPDATE_REPORT(...) LOG_Report(kLogModule, __LINE__, true, __VA_ARGS__)
#define UPDATE_REPORT_NOEOL(...) LOG_Report(kLogModule, __LINE__, false, __VA_ARGS__)
// Console only.
#define UPDATE_CONSOLE(...) LOG_Console(true, __VA_ARGS__)
#define UPDATE_CONSOLE_NOEOL(...) LOG_Console(false, __VA_ARGS__)
