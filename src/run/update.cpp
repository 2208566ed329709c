#include "run/update.h"

#include <cstring>

#include "flash/profile.h"
#include "run/log.h"

[[maybe_unused]] static constexpr char kLogModule[] = "update";

int UPDATE_Main(int argc, char** argv) {
    if (FLASH_LoadProfile() != 0) {
        return -1;
    }
    (void)argc;
    (void)argv;
    return 0;
}
