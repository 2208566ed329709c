// The manufacturing file's adapter: the archive's copy is loaded only with
// this recorder's own serial numbers, MAC address and activation code.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string_view>
#include <unistd.h>

#include "custom/command.h"
#include "custom/custom.h"
#include "run/exec.h"
#include "run/fd.h"
#include "run/fsafe.h"
#include "run/log.h"
#include "run/paths.h"

static constexpr char kLogModule[] = "update";

namespace {

// The next piece of a line: up to and including its line end, at most cap
// bytes. Bytes are taken as they are (zero bytes included). 0 at the end.
std::size_t ReadPiece(FILE* in, char* buf, std::size_t cap) {
    std::size_t n = 0;
    while (n < cap) {
        int c = getc_unlocked(in);
        if (c == EOF) {
            break;
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    return n;
}

constexpr std::size_t kKeyCount = std::size(kManuProtectedKeys);

// The position of the protected key a line begins with, or kKeyCount. The
// key is the text before the first colon; it "begins with" a protected key
// exactly when the line does (no protected key holds a colon).
std::size_t ProtectedKey(std::string_view piece) {
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        if (piece.substr(0, std::strlen(kManuProtectedKeys[i])) == kManuProtectedKeys[i]) {
            return i;
        }
    }
    return kKeyCount;
}

// The recorder's lines, looked up once per key and file: a file of many
// protected lines costs one lookup per key, not one per line.
struct KeyCache {
    bool Asked[kKeyCount] = {};
    int Found[kKeyCount] = {};
    ManuLine Line[kKeyCount];

    // The lookup's answer (1, 0 or -1), with line set to the recorder's line
    // when it has one.
    int Get(std::size_t key, const MANU_SOURCE_S& lookup, const ManuLine*& line) {
        if (!Asked[key]) {
            Asked[key] = true;
            Found[key] = lookup.Lookup != nullptr
                             ? lookup.Lookup(kManuProtectedKeys[key], Line[key], lookup.Context)
                             : 0;
        }
        line = Found[key] == 1 ? &Line[key] : nullptr;
        return Found[key];
    }
};

} // namespace

int UPDATE_LookupNvram(const char* key, ManuLine& line, void* /*context*/) {
    CustomCmd cmd;
    if (!CUSTOM_BuildCommand(cmd, "cat %s | grep %s", kProcNvramPath, FUNC_Quote(key).c_str())) {
        return -1;
    }
    // The line as the read gives it, its line end included; a read that hangs
    // ends at the tools' deadline.
    return FUNC_ReadCommandLine(cmd.c_str(), line);
}

int UPDATE_AdaptManuLines(FILE* source, int destination, const MANU_SOURCE_S& lookup) {
    char piece[kManuPiece];
    bool lineStart = true;
    // The rest of a replaced line is being skipped, up to its line end.
    bool skipping = false;
    KeyCache cache;
    auto put = [&](const char* data, std::size_t len) {
        return FUNC_WriteFull(destination, data, len) == 0;
    };
    for (;;) {
        std::size_t n = ReadPiece(source, piece, sizeof piece);
        if (n == 0) {
            return std::ferror(source) ? 1 : 0;
        }
        const bool ends = piece[n - 1] == '\n';
        if (skipping) {
            skipping = !ends;
            lineStart = ends;
            continue;
        }
        if (lineStart) {
            std::size_t key = ProtectedKey(std::string_view(piece, n));
            const ManuLine* own = nullptr;
            if (key < kKeyCount && cache.Get(key, lookup, own) < 0) {
                return 3;
            }
            if (own != nullptr) {
                // The recorder's line replaces the archive's whole, with the
                // line end it was read with (the archive's own is dropped).
                // One that has none (cut at 511 characters) still ends here:
                // the next line stays a line of its own.
                if (!put(own->c_str(), own->size())) {
                    return 2;
                }
                if ((own->empty() || own->view().back() != '\n') && !put("\n", 1)) {
                    return 2;
                }
                skipping = !ends;
                lineStart = ends;
                continue;
            }
        }
        if (!put(piece, n)) {
            return 2;
        }
        lineStart = ends;
    }
}

int UPDATE_AdaptManuInfo(const char* source, const char* destination, const MANU_SOURCE_S& lookup) {
    UniqueFile in(std::fopen(source, "re"));
    if (!in) {
        UPDATE_REPORT("Read MaunInfoFile: %s failed", source);
        return -1;
    }
    // Made anew: whatever is at the name is removed without following it, and
    // the file is created with O_EXCL|O_NOFOLLOW.
    UniqueFd out = FUNC_CreateNew(destination, 0777, O_RDWR);
    if (!out.ok()) {
        UPDATE_REPORT("Write MaunInfoFile: %s failed", destination);
        return -1;
    }
    int rc = UPDATE_AdaptManuLines(in.get(), out.get(), lookup);
    if (rc == 1) {
        UPDATE_REPORT("Read MaunInfoFile: %s failed", source);
        return -1;
    }
    if (rc == 3) {
        UPDATE_REPORT("Read the recorder's own manufacturing information failed: %s not loaded",
                      source);
        return -1;
    }
    if (rc != 0) {
        UPDATE_REPORT("Write MaunInfoFile: %s failed", destination);
        return -1;
    }
    int fd = out.fd;
    out.fd = -1;
    if (close(fd) != 0) {
        UPDATE_REPORT("Write MaunInfoFile: %s failed", destination);
        return -1;
    }
    return 0;
}
