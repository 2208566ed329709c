#include "flash/applets.h"

#include <cstdio>

// Placeholders until the applets are built: they say they are missing.
static int Missing(char** argv) {
    std::fprintf(stderr, "update: %s: applet not available in this build\n", argv[0]);
    return 1;
}

int FLASH_FlashcpMain(int argc, char** argv) {
    (void)argc;
    return Missing(argv);
}

int FLASH_EraseAllMain(int argc, char** argv) {
    (void)argc;
    return Missing(argv);
}
