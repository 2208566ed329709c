/*
 * Formats each message twice, first to measure it and then into a buffer of that size, so a line
 * of any length goes out whole in a single fwrite. Both message functions share this path and hand
 * back its 1, which lets a caller report and return in one statement.
 */
#include "flash/applet_io.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

constexpr char kPrefix[] = "update: ";

int WriteLine(bool prefixed, const char* fmt, va_list ap) {
    va_list again;
    // The measuring pass uses up ap, so the copy for the second pass must be taken before it.
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    if (n < 0) {
        va_end(again);
        return 1;
    }
    std::size_t prefix = prefixed ? sizeof kPrefix - 1 : 0;
    std::vector<char> line(prefix + static_cast<std::size_t>(n) + 2);
    for (std::size_t i = 0; i < prefix; ++i) {
        line[i] = kPrefix[i];
    }
    std::vsnprintf(line.data() + prefix, static_cast<std::size_t>(n) + 1, fmt, again);
    va_end(again);
    // The newline replaces the terminating null that vsnprintf put there; fwrite gets an explicit
    // length and needs none.
    line[prefix + static_cast<std::size_t>(n)] = '\n';
    std::fwrite(line.data(), 1, prefix + static_cast<std::size_t>(n) + 1, stderr);
    std::fflush(stderr);
    return 1;
}

} // namespace

int FLASH_AppletError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = WriteLine(true, fmt, ap);
    va_end(ap);
    return rc;
}

int FLASH_AppletUsage(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = WriteLine(false, fmt, ap);
    va_end(ap);
    return rc;
}

void FLASH_AppletKeepRunning() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, nullptr);
    sigaction(SIGPIPE, &ignore, nullptr);
}
