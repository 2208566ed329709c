// Test driver for the customisation routines, run inside the virtual recorder
// by the end-to-end tests:
//
//     custom_driver custom [ARCHIVE]   UPDATE_LoadCustom (default "/tmp/custom.zip")
//     custom_driver language           UPDATE_LoadLanguageCfg
//     custom_driver install [ARCHIVE]  both, in the order of an installation run
//
// The update log is opened as the update command opens it. The last line
// printed is "result N" with UPDATE_LoadCustom's result (0 for "language");
// the exit status is 0 unless the command line was wrong.
#include <cstdio>
#include <cstring>
#include <string>

#include "custom/custom.h"
#include "custom/language.h"
#include "run/log.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: custom_driver custom|language|install [ARCHIVE]\n");
        return 2;
    }
    std::string cmd = argv[1];
    const char* archive = argc == 3 ? argv[2] : kCustomArchivePath;
    if (cmd != "custom" && cmd != "language" && cmd != "install") {
        std::fprintf(stderr, "custom_driver: unknown command %s\n", argv[1]);
        return 2;
    }
    LOG_Open("/var/log/update.log");
    int result = 0;
    if (cmd == "language" || cmd == "install") {
        UPDATE_LoadLanguageCfg();
    }
    if (cmd == "custom" || cmd == "install") {
        result = UPDATE_LoadCustom(archive);
    }
    std::printf("result %d\n", result);
    LOG_Close();
    return 0;
}
