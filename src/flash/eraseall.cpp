// flash_eraseall: erases a whole MTD device block by block, leaving alone the
// blocks the device reports as bad.
//
//     flash_eraseall DEVICE
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/applet_io.h"
#include "flash/applets.h"
#include "flash/mtd.h"

namespace {

// The applet's flags word.
constexpr unsigned kCheckBadBlocks = 8;
// Set from the device's type; it decides whether a missing bad-block query is fatal.
constexpr unsigned kNand = 4;
constexpr unsigned kQuiet = 2;

void ShowProgress(uint32_t eraseSize, uint64_t start, uint64_t size) {
    uint64_t percent = 100;
    // An empty device counts as complete, which also avoids a division by zero.
    if (size != 0) {
        percent = start * 100u / size;
    }
    std::printf("\rErasing %u Kibyte @ %llx - %2u%% complete.", eraseSize / 1024,
                static_cast<unsigned long long>(start), static_cast<unsigned>(percent));
    std::fflush(stdout);
}

// Reads errno itself, so it must be called straight after the failed request, before any output
// can change errno.
int RequestFailed(unsigned long request) {
    return FLASH_AppletError("ioctl %#lx failed (error %s)", request, std::strerror(errno));
}

} // namespace

int FLASH_EraseAllMain(int argc, char** argv) {
    if (argc < 2) {
        return FLASH_AppletUsage("Usage: %s DEVICE", argv[0]);
    }
    const char* path = argv[1];
    unsigned flags = kCheckBadBlocks;

    MTD_DEV_S dev;
    if (MTD_Open(path, O_RDWR, dev) != 0) {
        return FLASH_AppletError("can't open '%s' (error %s)", path, std::strerror(errno));
    }
    struct stat st = {};
    // The check is made on the open descriptor, so it concerns the very object that will be
    // erased, not whatever the path names later.
    if (fstat(dev.Fd.get(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return FLASH_AppletError("%s: not a char device", path);
    }
    if (MTD_ReadInfo(dev) != 0) {
        return RequestFailed(MTD_InfoRequest());
    }
    const MTD_INFO_S& info = dev.Info;
    // The loop below advances by the erase size; with 0 it would stay on the first block forever.
    if (info.EraseSize == 0) {
        return FLASH_AppletError("%s reports an erase size of 0", path);
    }
    if (info.Type == MTD_TYPE_NAND) {
        flags |= kNand;
    }

    // Called after the last check and before the first erase, so a hang-up can still end the
    // applet while the device is untouched.
    FLASH_AppletKeepRunning();
    uint64_t start = 0;
    for (; start < info.Size; start += info.EraseSize) {
        if (flags & kCheckBadBlocks) {
            // Above 0 means a bad block, 0 a good one, below 0 a failed query with the reason in
            // errno.
            int bad = MTD_IsBadBlock(dev, start);
            if (bad > 0) {
                if (!(flags & kQuiet)) {
                    std::printf("update: \nSkipping bad block at 0x%08llx\n",
                                static_cast<unsigned long long>(start));
                    std::fflush(stdout);
                }
                continue;
            }
            if (bad < 0) {
                if (errno != EOPNOTSUPP) {
                    return FLASH_AppletError("MEMGETBADBLOCK error (error %s)",
                                             std::strerror(errno));
                }
                // The device has no bad-block query: it is not asked again for later blocks. On
                // NAND the run stops here, because bad blocks could not be told from good ones;
                // other types go on to erase this block.
                flags &= ~kCheckBadBlocks;
                if (flags & kNand) {
                    return FLASH_AppletError("bad block check not available");
                }
            }
        }
        if (!(flags & kQuiet)) {
            ShowProgress(info.EraseSize, start, info.Size);
        }
        if (MTD_Erase(dev, start, info.EraseSize) != 0) {
            return RequestFailed(MTD_EraseRequest(start, info.EraseSize));
        }
    }
    if (!(flags & kQuiet)) {
        ShowProgress(info.EraseSize, start, info.Size);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
