// flashcp: copies a byte range of a file into an MTD device. The blocks the
// range occupies are erased, the range is written through one 8 KiB buffer and
// read back through a second one to verify it. Whether the range fits the file
// and the device is settled before anything is erased.
//
//     flashcp -g file_offset -l file_length -o flash_offset FILE DEVICE
#include "flash/flashcp.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/applet_io.h"
#include "flash/applets.h"
#include "flash/mtd.h"
#include "run/fd.h"

namespace {

// The size of both buffers and the upper limit of one step in CopyPass; the two must stay equal.
constexpr std::size_t kChunk = 8192;

using ull = unsigned long long;

// Progress on standard output: "\rLABEL: CUR/TOTAL (P%) ", flushed.
void ShowProgress(const char* label, uint64_t current, uint64_t total) {
    uint64_t percent = total != 0 ? current * 100u / total : 0;
    std::printf("\r%s: %llu/%llu (%u%%) ", label, static_cast<ull>(current),
                static_cast<ull>(total), static_cast<unsigned>(percent));
    std::fflush(stdout);
}

void EndProgress() {
    std::printf("\n");
    std::fflush(stdout);
}

int Usage(const char* name) {
    return FLASH_AppletUsage("Usage: %s [-v] -g file_offset -l file_length -o flash_offset", name);
}

// 0 when the command line is complete and its numbers valid, otherwise 1
// after the usage line or the number's message.
int ParseArgs(int argc, char** argv, FLASHCP_ARGS_S& args) {
    optind = 0; // a fresh scan, also when an earlier scan ran in this process
    // Silences getopt's own messages, so a bad option yields only the usage line.
    opterr = 0;
    const char* fileOffset = nullptr;
    const char* length = nullptr;
    const char* flashOffset = nullptr;
    int opt;
    // The leading colon makes getopt return ':' for an option without its value. That, an unknown
    // option and -h all end in the default case with the usage line and status 1. When an option
    // is repeated, the last value counts.
    while ((opt = getopt(argc, argv, ":hg:l:o:")) != -1) {
        switch (opt) {
        case 'g':
            fileOffset = optarg;
            break;
        case 'l':
            length = optarg;
            break;
        case 'o':
            flashOffset = optarg;
            break;
        default:
            return Usage(argv[0]);
        }
    }
    // FILE and DEVICE must both remain after the options; further operands are ignored.
    if (argc - optind < 2) {
        return Usage(argv[0]);
    }
    // Each entry refers to its field in args, so the loop parses straight into it. An option that
    // was not given keeps the field's default of 0.
    const struct {
        const char* text;
        uint64_t& value;
    } numbers[] = {
        {fileOffset, args.FileOffset}, {length, args.Length}, {flashOffset, args.FlashOffset}};
    for (const auto& number : numbers) {
        if (number.text != nullptr && !FLASH_ParseNumber(number.text, number.value)) {
            return FLASH_AppletError("invalid number '%s'", number.text);
        }
    }
    args.File = argv[optind];
    args.Device = argv[optind + 1];
    return 0;
}

// Erases range.Blocks blocks one after the other from EraseStart and stops at the first failure,
// leaving the earlier ones erased. The counter starts at 1 only for the display: three blocks of
// 0x20000 from 0x40000 are erased at 0x40000, 0x60000 and 0x80000.
int Erase(const MTD_DEV_S& dev, const FLASHCP_ARGS_S& args, const FLASHCP_RANGE_S& range) {
    uint64_t start = range.EraseStart;
    for (uint64_t block = 1; block <= range.Blocks; ++block) {
        ShowProgress("Erasing block", block, range.Blocks);
        if (MTD_Erase(dev, start, dev.Info.EraseSize) != 0) {
            // Copied at once, before building the message can change errno.
            int err = errno;
            return FLASH_AppletError("erase error at 0x%llx on %s (error %s)",
                                     static_cast<ull>(start), args.Device, std::strerror(err));
        }
        start += dev.Info.EraseSize;
    }
    EndProgress();
    return 0;
}

// Pass 1 (verify false) writes the range, pass 2 reads it back and compares.
int CopyPass(int file, const MTD_DEV_S& dev, const FLASHCP_ARGS_S& args, uint64_t length,
             bool verify, uint8_t* data, uint8_t* check) {
    const char* label = verify ? "Verifying kb" : "Writing kb";
    uint64_t done = 0;
    std::size_t chunk = kChunk;
    while (done != length) {
        // Only the last step can be shorter: a length of 20000 is handled as 8192, 8192 and 3616
        // bytes. The chunk then equals what is left, so done meets length exactly and the loop's
        // test for inequality ends it. A length of 0 skips the loop.
        if (length - done < chunk) {
            chunk = static_cast<std::size_t>(length - done);
        }
        ShowProgress(label, done / 1024, length / 1024);
        off_t at = static_cast<off_t>(args.FileOffset + done);
        // Both passes read the file, at an explicit position, so the second needs no rewind and
        // compares the flash with the file's contents rather than with what a buffer still holds.
        // A file that has shrunk since its size was taken ends here as a short read.
        if (FUNC_PReadFull(file, data, chunk, at) != static_cast<ssize_t>(chunk)) {
            return FLASH_AppletError("short read");
        }
        uint64_t flashAt = args.FlashOffset + done;
        if (!verify) {
            std::size_t written = 0;
            if (MTD_WriteAtCounted(dev, flashAt, data, chunk, written) != 0) {
                int err = errno;
                // What the write returned: the bytes it got through, or -1.
                long long returned = written > 0 ? static_cast<long long>(written) : -1;
                return FLASH_AppletError("write error at 0x%llx on %s, write returned %lld "
                                         "(error %s)",
                                         static_cast<ull>(done), args.Device, returned,
                                         std::strerror(err));
            }
        } else {
            // The flash goes into the second buffer, since data holds the file's bytes for the
            // comparison.
            if (MTD_ReadAt(dev, flashAt, check, chunk) != static_cast<ssize_t>(chunk)) {
                return FLASH_AppletError("short read");
            }
            if (std::memcmp(data, check, chunk) != 0) {
                return FLASH_AppletError("verification mismatch at 0x%llx", static_cast<ull>(done));
            }
        }
        done += chunk;
    }
    EndProgress();
    return 0;
}

} // namespace

bool FLASH_ParseNumber(const char* text, uint64_t& value) {
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
    // first character must be a digit.
    if (text == nullptr || !(text[0] >= '0' && text[0] <= '9')) {
        return false; // no sign, no blank, no empty value
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    // errno catches a value beyond 64 bits, and the end pointer catches trailing characters: "12k"
    // stops at the k, "08" at the 8 because a leading 0 means octal, and "0x" at the x. The
    // caller's value is left alone on failure.
    if (errno != 0 || end == text || *end != '\0') {
        return false;
    }
    value = v;
    return true;
}

FLASHCP_CHECK_E FLASH_FlashcpCheck(const FLASHCP_ARGS_S& args, uint64_t fileSize,
                                   const MTD_INFO_S& info, FLASHCP_RANGE_S& range) {
    // Cleared first, so a refused copy never shows blocks to erase. Length is filled in before the
    // range checks because the caller prints it in their messages.
    range = {};
    if (info.EraseSize == 0) {
        return FLASHCP_ERASE_SIZE_ZERO;
    }
    // Without a length the whole file size is taken, not the part after the file offset, so a file
    // offset above 0 then needs an explicit length to pass the next check.
    range.Length = args.Length != 0 ? args.Length : fileSize;
    // The offset is tested first so that the subtraction cannot wrap below 0, and no sum is formed
    // that could overflow. In a file of 0x1000 bytes, offset 0x800 leaves 0x800, so a length of
    // 0x900 is refused.
    if (args.FileOffset > fileSize || range.Length > fileSize - args.FileOffset) {
        return FLASHCP_OUTSIDE_FILE;
    }
    if (!MTD_RangeFits(info, args.FlashOffset, range.Length)) {
        return FLASHCP_OUTSIDE_DEVICE;
    }
    range.EraseStart = args.FlashOffset;
    // Rounds up to whole blocks: with blocks of 0x20000, a length of 0x50000 gives 2 + 1 = 3 and
    // 0x40000 gives 2. Testing the remainder avoids adding to the length, which could overflow.
    range.Blocks = range.Length / info.EraseSize + (range.Length % info.EraseSize != 0 ? 1 : 0);
    return FLASHCP_OK;
}

int FLASH_FlashcpMain(int argc, char** argv) {
    // Both buffers are obtained before anything is opened or erased, so a lack of memory here
    // cannot leave a half-written device.
    IoBuffer data = FUNC_AllocIoBuffer(kChunk);
    IoBuffer check = FUNC_AllocIoBuffer(kChunk);
    if (!data || !check) {
        return FLASH_AppletError("out-of-memory");
    }
    FLASHCP_ARGS_S args;
    if (ParseArgs(argc, argv, args) != 0) {
        return 1;
    }
    UniqueFd file(open(args.File, O_RDONLY | O_CLOEXEC));
    if (!file.ok()) {
        return FLASH_AppletError("can't open '%s' (error %s)", args.File, std::strerror(errno));
    }
    MTD_DEV_S dev;
    // O_SYNC asks that a write return only once the data has been passed on to the device, so
    // errors show at the write concerned.
    if (MTD_Open(args.Device, O_RDWR | O_SYNC, dev) != 0) {
        return FLASH_AppletError("can't open '%s' (error %s)", args.Device, std::strerror(errno));
    }
    struct stat st = {};
    if (fstat(file.get(), &st) != 0) {
        return FLASH_AppletError("can't stat '%s' (error %s)", args.File, std::strerror(errno));
    }
    if (MTD_ReadInfo(dev) != 0) {
        return FLASH_AppletError("%s is not a MTD flash device", args.Device);
    }
    // Only a regular file has a size that the range check can rely on.
    if (!S_ISREG(st.st_mode)) {
        return FLASH_AppletError("%s: not a regular file", args.File);
    }
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    FLASHCP_RANGE_S range;
    // The last decision before the device is changed: each refusal returns with its contents as
    // they were.
    switch (FLASH_FlashcpCheck(args, fileSize, dev.Info, range)) {
    case FLASHCP_OK:
        break;
    case FLASHCP_ERASE_SIZE_ZERO:
        return FLASH_AppletError("%s reports an erase size of 0", args.Device);
    case FLASHCP_OUTSIDE_FILE:
        return FLASH_AppletError("0x%llx bytes at 0x%llx do not lie inside '%s' (0x%llx bytes)",
                                 static_cast<ull>(range.Length), static_cast<ull>(args.FileOffset),
                                 args.File, static_cast<ull>(fileSize));
    case FLASHCP_OUTSIDE_DEVICE:
        return FLASH_AppletError("0x%llx bytes at 0x%llx do not fit %s (0x%llx bytes)",
                                 static_cast<ull>(range.Length), static_cast<ull>(args.FlashOffset),
                                 args.Device, static_cast<ull>(dev.Info.Size));
    }
    // From here on the old contents are being lost, so a dropped console must no longer end the
    // run. Before this point an interruption does no harm to the device.
    FLASH_AppletKeepRunning();
    if (Erase(dev, args, range) != 0) {
        return 1;
    }
    // The verifying pass starts only after the whole range has been written, and a failed write
    // skips it. Either failure has already printed its message, so only the status is left to
    // return.
    if (CopyPass(file.get(), dev, args, range.Length, false, data.get(), check.get()) != 0 ||
        CopyPass(file.get(), dev, args, range.Length, true, data.get(), check.get()) != 0) {
        return 1;
    }
    return 0;
}
