// Test driver for the flash writer and the NVRAM routines, run inside the
// virtual recorder by the end-to-end tests:
//
//     flash_driver [-profile N] writecomponent DEVICE PACKAGE OFFSET LENGTH FLASHOFFSET
//     flash_driver [-profile N] writeimage DEVICE IMAGE OFFSET LENGTH FLASHOFFSET
//     flash_driver [-profile N] unlock
//     flash_driver nvram get NAME | nvram set NAME VALUE | nvram setenv NAME VALUE
//
// DEVICE "@N" stands for the device of slot N of the bound profile (the
// built-in one unless -profile names another). The update log is opened as the
// update command opens it. The last line printed is "result N" with the
// routine's result; the exit status is 0 unless the command line was wrong.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bootenv/nvram.h"
#include "flash/profile.h"
#include "flash/writer.h"
#include "run/log.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: flash_driver [-profile N] writecomponent|writeimage DEVICE FILE "
                 "OFFSET LENGTH FLASHOFFSET | unlock | nvram get|set|setenv NAME [VALUE]\n");
    return 2;
}

const char* Device(const char* word) {
    if (word[0] == '@') {
        const char* device = FLASH_GetDevice(std::atoi(word + 1));
        return device != nullptr ? device : "";
    }
    return word;
}

uint32_t Number(const char* word) {
    return static_cast<uint32_t>(std::strtoul(word, nullptr, 0));
}

int Nvram(int argc, char** argv, int& result) {
    if (argc < 2) {
        return Usage();
    }
    std::string op = argv[0];
    NVRAM_ENTRY_S entry;
    entry.Name.set(argv[1]);
    if (op == "get" && argc == 2) {
        result = update_nvram_Get(entry);
        std::printf("value %s\n", entry.Value.c_str());
    } else if ((op == "set" || op == "setenv") && argc == 3) {
        entry.Value.set(argv[2]);
        result = op == "set" ? update_nvram_Set(entry) : SetEnvToFlash(entry);
    } else {
        return Usage();
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int i = 1;
    int32_t profile = kBuiltInProfile;
    if (i + 1 < argc && std::strcmp(argv[i], "-profile") == 0) {
        profile = std::atoi(argv[i + 1]);
        i += 2;
    }
    if (i >= argc || FLASH_BindProfile(profile) != 0) {
        return Usage();
    }
    std::string cmd = argv[i++];
    int rest = argc - i;
    char** args = argv + i;
    LOG_Open("/var/log/update.log");
    int result = 0;
    if ((cmd == "writecomponent" || cmd == "writeimage") && rest == 5) {
        auto write = cmd == "writecomponent" ? FLASH_WriteComponent : FLASH_WriteImage;
        result = write(Device(args[0]), args[1], FLASH_GetFlashKind(), Number(args[2]),
                       Number(args[3]), Number(args[4]));
    } else if (cmd == "unlock" && rest == 0) {
        FLASH_UnlockChip();
    } else if (cmd == "nvram") {
        if (Nvram(rest, args, result) != 0) {
            LOG_Close();
            return 2;
        }
    } else {
        LOG_Close();
        return Usage();
    }
    LOG_Close();
    std::printf("result %d\n", result);
    return 0;
}
