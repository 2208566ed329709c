#include "flash/jffs2.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run/exec.h"
#include "run/fd.h"
#include "run/log.h"
#include "run/text.h"

static constexpr char kLogModule[] = "update";

int FLASH_CountMtd(const char* path) {
    UniqueFile f(std::fopen(path, "r"));
    if (!f) {
        UPDATE_REPORT("Failed to open %s", std::strerror(errno));
        return 0;
    }
    // Lines arrive in pieces of at most 511 characters; only a piece that
    // starts a line can start with "mtd".
    char piece[512];
    bool lineStart = true;
    int count = 0;
    while (std::fgets(piece, sizeof piece, f.get()) != nullptr) {
        if (lineStart && std::strncmp(piece, "mtd", 3) == 0) {
            ++count;
        }
        std::size_t n = std::strlen(piece);
        lineStart = n > 0 && piece[n - 1] == '\n';
    }
    return count;
}

void FLASH_KillJffs2Gc() {
    int n = FLASH_CountMtd();
    for (int i = 0; i < n; ++i) {
        Text<512> cmd;
        cmd.format("killall -9 jffs2_gcd_mtd%d", i);
        UPDATE_REPORT("kill cmd %s", cmd.c_str());
        FUNC_System(cmd.c_str());
    }
}
