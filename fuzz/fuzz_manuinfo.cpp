// The manufacturing file's adapter on arbitrary text, with the recorder's own
// lines given for three of the four protected keys. The copy keeps the number
// of lines; a file without a protected line comes out byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "custom/custom.h"

namespace {

int Lookup(const char* key, ManuLine& line, void*) {
    if (std::strcmp(key, "ACTIVE_CODE") == 0) {
        return 0;
    }
    line.format("%s:recorder-value", key);
    return 1;
}

std::size_t Lines(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        n += c == '\n';
    }
    return n + (!s.empty() && s.back() != '\n');
}

bool HasProtectedLine(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find('\n', start);
        std::string_view line = s.substr(start, end == std::string_view::npos ? end : end - start);
        // Only the first 511 bytes of a line are looked at.
        for (const char* key : kManuProtectedKeys) {
            if (line.substr(0, std::strlen(key)) == key) {
                return true;
            }
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int out = memfd_create("adapted", MFD_CLOEXEC);
    if (out < 0 || ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0) {
        std::abort();
    }
    std::string input(reinterpret_cast<const char*>(data), size);
    FILE* in = size > 0 ? fmemopen(input.data(), size, "r") : std::fopen("/dev/null", "re");
    if (in == nullptr) {
        std::abort();
    }
    MANU_SOURCE_S source{Lookup, nullptr};
    int rc = UPDATE_AdaptManuLines(in, out, source);
    std::fclose(in);
    if (rc != 0) {
        std::abort();
    }
    std::string written(static_cast<std::size_t>(lseek(out, 0, SEEK_END)), '\0');
    if (pread(out, written.data(), written.size(), 0) != static_cast<ssize_t>(written.size())) {
        std::abort();
    }
    if (Lines(written) != Lines(input)) {
        std::abort();
    }
    if (!HasProtectedLine(input) && written != input) {
        std::abort();
    }
    return 0;
}
