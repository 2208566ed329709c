// flash_eraseall: erases a whole MTD device block by block, leaving alone the
// blocks the device reports as bad.
//
//     flash_eraseall DEVICE
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/applets.h"
#include "run/fd.h"

namespace {

// The applet's flags word.
constexpr unsigned kCheckBadBlocks = 8;
constexpr unsigned kNand = 4;
constexpr unsigned kQuiet = 2;

void ShowProgress(uint32_t eraseSize, uint32_t start, uint32_t size) {
    unsigned percent = 100;
    if (size != 0) {
        percent = static_cast<unsigned>(uint64_t{start} * 100u / size);
    }
    std::printf("\rErasing %u Kibyte @ %x - %2u%% complete.", eraseSize / 1024, start, percent);
    std::fflush(stdout);
}

int IoctlFailed(unsigned request) {
    std::fprintf(stderr, "update: ioctl %#x failed (error %s)\n", request, std::strerror(errno));
    return 1;
}

} // namespace

int FLASH_EraseAllMain(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s DEVICE\n", argv[0]);
        return 1;
    }
    const char* path = argv[1];
    unsigned flags = kCheckBadBlocks;

    UniqueFd dev(open(path, O_RDWR));
    if (!dev.ok()) {
        std::fprintf(stderr, "update: can't open '%s' (error %s)\n", path, std::strerror(errno));
        return 1;
    }
    struct stat st = {};
    if (fstat(dev.get(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        std::fprintf(stderr, "update: %s: not a char device\n", path);
        return 1;
    }
    mtd_info_user info = {};
    if (ioctl(dev.get(), MEMGETINFO, &info) < 0) {
        return IoctlFailed(MEMGETINFO);
    }
    if (info.type == MTD_NANDFLASH) {
        flags |= kNand;
    }

    uint32_t start = 0;
    for (; start < info.size; start += info.erasesize) {
        if (flags & kCheckBadBlocks) {
            loff_t offset = start;
            int bad = ioctl(dev.get(), MEMGETBADBLOCK, &offset);
            if (bad > 0) {
                if (!(flags & kQuiet)) {
                    std::printf("update: \nSkipping bad block at 0x%08x\n", start);
                    std::fflush(stdout);
                }
                continue;
            }
            if (bad < 0) {
                if (errno != EOPNOTSUPP) {
                    std::fprintf(stderr, "update: MEMGETBADBLOCK error (error %s)\n",
                                 std::strerror(errno));
                    return 1;
                }
                flags &= ~kCheckBadBlocks;
                if (flags & kNand) {
                    std::fprintf(stderr, "update: bad block check not available\n");
                    return 1;
                }
            }
        }
        if (!(flags & kQuiet)) {
            ShowProgress(info.erasesize, start, info.size);
        }
        erase_info_user erase = {start, info.erasesize};
        if (ioctl(dev.get(), MEMERASE, &erase) < 0) {
            return IoctlFailed(MEMERASE);
        }
    }
    if (!(flags & kQuiet)) {
        ShowProgress(info.erasesize, start, info.size);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
