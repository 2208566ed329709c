// flashcp: copies a byte range of a file into an MTD device. The blocks the
// range occupies are erased, the range is written through one 8 KiB buffer and
// read back through a second one to verify it.
//
//     flashcp -g file_offset -l file_length -o flash_offset FILE DEVICE
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <mtd/mtd-user.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/applets.h"
#include "run/fd.h"

namespace {

constexpr std::size_t kChunk = 8192;

// Writes len bytes, repeating interrupted writes and continuing partial ones.
// The count written; when a write fails, what was written before it, or -1 (with
// errno) when nothing was.
ssize_t WriteAll(int fd, const char* buf, std::size_t len) {
    std::size_t done = 0;
    errno = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return done > 0 ? static_cast<ssize_t>(done) : n;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Progress on standard output: "\rLABEL: CUR/TOTAL (P%) ", flushed.
void ShowProgress(const char* label, unsigned long current, unsigned long total) {
    uint32_t percent = 0;
    if (total != 0) {
        percent = static_cast<uint32_t>(current) * 100u / static_cast<uint32_t>(total);
    }
    std::printf("\r%s: %lu/%lu (%u%%) ", label, current, total, percent);
    std::fflush(stdout);
}

void EndProgress() {
    std::printf("\n");
    std::fflush(stdout);
}

int Usage(const char* name) {
    std::fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", name);
    return 1;
}

struct FLASHCP_ARGS_S {
    unsigned long FileOffset = 0;
    unsigned long Length = 0;
    unsigned long FlashOffset = 0;
    const char* File = nullptr;
    const char* Device = nullptr;
};

// 0 when the command line is complete, otherwise the usage line was printed.
int ParseArgs(int argc, char** argv, FLASHCP_ARGS_S& args) {
    optind = 0; // a fresh scan, also when an earlier scan ran in this process
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, ":hg:l:o:")) != -1) {
        switch (opt) {
        case 'g':
            args.FileOffset = std::strtoul(optarg, nullptr, 0);
            break;
        case 'l':
            args.Length = std::strtoul(optarg, nullptr, 0);
            break;
        case 'o':
            args.FlashOffset = std::strtoul(optarg, nullptr, 0);
            break;
        default:
            return Usage(argv[0]);
        }
    }
    if (argc - optind < 2) {
        return Usage(argv[0]);
    }
    args.File = argv[optind];
    args.Device = argv[optind + 1];
    return 0;
}

int Erase(int dev, const FLASHCP_ARGS_S& args, uint32_t eraseSize) {
    uint32_t length = static_cast<uint32_t>(args.Length);
    uint32_t blocks = (eraseSize + length - 1) / eraseSize;
    erase_info_user erase = {static_cast<uint32_t>(args.FlashOffset), eraseSize};
    for (uint32_t block = 1; block <= blocks; ++block) {
        ShowProgress("Erasing block", block, blocks);
        if (ioctl(dev, MEMERASE, &erase) < 0) {
            int err = errno;
            std::fprintf(stderr, "update: erase error at 0x%llx on %s (error %s)\n",
                         static_cast<unsigned long long>(erase.start), args.Device,
                         std::strerror(err));
            return 1;
        }
        erase.start += eraseSize;
    }
    EndProgress();
    return 0;
}

int SeekBoth(int file, int dev, const FLASHCP_ARGS_S& args) {
    if (lseek(file, static_cast<off_t>(args.FileOffset), SEEK_SET) < 0) {
        std::fprintf(stderr, "update: lseek(%lu) (error %s)\n", args.FileOffset,
                     std::strerror(errno));
        return 1;
    }
    if (lseek(dev, static_cast<off_t>(args.FlashOffset), SEEK_SET) < 0) {
        std::fprintf(stderr, "update: lseek(%lu) (error %s)\n", args.FlashOffset,
                     std::strerror(errno));
        return 1;
    }
    return 0;
}

// Pass 1 (verify false) writes the range, pass 2 reads it back and compares.
int CopyPass(int file, int dev, const FLASHCP_ARGS_S& args, bool verify, char* data, char* check) {
    if (SeekBoth(file, dev, args) != 0) {
        return 1;
    }
    const char* label = verify ? "Verifying kb" : "Writing kb";
    unsigned long done = 0;
    std::size_t chunk = kChunk;
    while (done != args.Length) {
        if (args.Length - done < chunk) {
            chunk = args.Length - done;
        }
        ShowProgress(label, done / 1024, args.Length / 1024);
        if (FUNC_ReadFull(file, data, chunk) != static_cast<ssize_t>(chunk)) {
            std::fprintf(stderr, "update: short read\n");
            return 1;
        }
        if (!verify) {
            ssize_t wrote = WriteAll(dev, data, chunk);
            if (wrote != static_cast<ssize_t>(chunk)) {
                int err = errno;
                std::fprintf(stderr,
                             "update: write error at 0x%lx on %s, write returned %d (error %s)\n",
                             done, args.Device, static_cast<int>(wrote), std::strerror(err));
                return 1;
            }
        } else {
            if (FUNC_ReadFull(dev, check, chunk) != static_cast<ssize_t>(chunk)) {
                std::fprintf(stderr, "update: short read\n");
                return 1;
            }
            if (std::memcmp(data, check, chunk) != 0) {
                std::fprintf(stderr, "update: verification mismatch at 0x%lx\n", done);
                return 1;
            }
        }
        done += chunk;
    }
    EndProgress();
    return 0;
}

} // namespace

int FLASH_FlashcpMain(int argc, char** argv) {
    std::unique_ptr<char[]> data(new (std::nothrow) char[kChunk]);
    std::unique_ptr<char[]> check(new (std::nothrow) char[kChunk]);
    if (!data || !check) {
        std::fprintf(stderr, "update: out-of-memory\n");
        return 1;
    }
    FLASHCP_ARGS_S args;
    if (ParseArgs(argc, argv, args) != 0) {
        return 1;
    }
    UniqueFd file(open(args.File, O_RDONLY));
    if (!file.ok()) {
        std::fprintf(stderr, "update: can't open '%s' (error %s)\n", args.File,
                     std::strerror(errno));
        return 1;
    }
    UniqueFd dev(open(args.Device, O_RDWR | O_SYNC));
    if (!dev.ok()) {
        std::fprintf(stderr, "update: can't open '%s' (error %s)\n", args.Device,
                     std::strerror(errno));
        return 1;
    }
    struct stat st = {};
    if (fstat(file.get(), &st) != 0) {
        std::fprintf(stderr, "update: can't stat '%s' (error %s)\n", args.File,
                     std::strerror(errno));
        return 1;
    }
    mtd_info_user info = {};
    if (ioctl(dev.get(), MEMGETINFO, &info) < 0) {
        std::fprintf(stderr, "update: %s is not a MTD flash device\n", args.Device);
        return 1;
    }
    if (args.Length == 0) {
        args.Length = static_cast<unsigned long>(st.st_size);
    }
    if (Erase(dev.get(), args, info.erasesize) != 0) {
        return 1;
    }
    if (CopyPass(file.get(), dev.get(), args, false, data.get(), check.get()) != 0 ||
        CopyPass(file.get(), dev.get(), args, true, data.get(), check.get()) != 0) {
        return 1;
    }
    return 0;
}
