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
    // Only the first three characters of each line matter; the rest of a
    // line, however long and whatever bytes it holds, is skipped to its end.
    int count = 0;
    char head[3];
    std::size_t column = 0;
    for (int c; (c = std::getc(f.get())) != EOF;) {
        if (c == '\n') {
            column = 0;
            continue;
        }
        if (column < sizeof head) {
            head[column] = static_cast<char>(c);
            if (column == sizeof head - 1 && std::memcmp(head, "mtd", 3) == 0) {
                ++count;
            }
        }
        ++column;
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
