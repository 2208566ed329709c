/*
 * Wraps the ioctls and positioned I/O of an MTD device behind functions that share one MTD_DEV_S.
 * MTD_Open supplies the descriptor, and MTD_GetInfo or MTD_ReadInfo then fills in the geometry
 * that MTD_RangeFits and MTD_BlockCount take. Erase, unlock, read and write use the descriptor
 * alone and do not compare a range with the device size, so that check belongs to the caller.
 */
#include "flash/mtd.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

int Refuse() {
    errno = EINVAL;
    return -1;
}

// The range as a 32-bit erase_info_user, when it fits one.
bool Narrow(uint64_t start, uint64_t length, erase_info_user& range) {
    if (start > kMax32 || length > kMax32) {
        return false;
    }
    range.start = static_cast<uint32_t>(start);
    range.length = static_cast<uint32_t>(length);
    return true;
}

// Subtracting from the limit keeps the test from wrapping, as offset + len could. With a 32-bit
// off_t, offset 0x7ffffff0 leaves 0xf, so len 0x10 is refused.
bool OffsetFits(uint64_t offset, std::size_t len) {
    constexpr uint64_t kMaxOff = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    return offset <= kMaxOff && len <= kMaxOff - offset;
}

} // namespace

int MTD_Open(const char* path, int flags, MTD_DEV_S& dev) {
    if (path == nullptr) {
        return Refuse();
    }
    UniqueFd fd(::open(path, flags | O_CLOEXEC));
    if (!fd.ok()) {
        return -1;
    }
    // dev changes only after a successful open, and geometry from an earlier device is cleared
    // with it.
    dev.Fd = std::move(fd);
    dev.Info = {};
    return 0;
}

int MTD_GetInfo(MTD_DEV_S& dev) {
    if (MTD_ReadInfo(dev) != 0) {
        return -1;
    }
    // Info is already filled in when this refusal happens.
    if (dev.Info.EraseSize == 0) {
        return Refuse();
    }
    return 0;
}

int MTD_ReadInfo(MTD_DEV_S& dev) {
    mtd_info_user info = {};
    if (ioctl(dev.Fd.get(), MEMGETINFO, &info) < 0) {
        return -1;
    }
    dev.Info.Type = info.type;
    dev.Info.Flags = info.flags;
    dev.Info.Size = info.size;
    dev.Info.EraseSize = info.erasesize;
    dev.Info.WriteSize = info.writesize;
    dev.Info.OobSize = info.oobsize;
    return 0;
}

// An empty range starting exactly at Size fits.
bool MTD_RangeFits(const MTD_INFO_S& info, uint64_t start, uint64_t length) {
    return start <= info.Size && length <= info.Size - start;
}

// With 0x20000-byte blocks, start 0x1f000 and length 0x2000 end at byte 0x20fff, so blocks 0 and 1
// give 2.
uint64_t MTD_BlockCount(const MTD_INFO_S& info, uint64_t start, uint64_t length) {
    if (length == 0 || info.EraseSize == 0) {
        return 0;
    }
    uint64_t first = start / info.EraseSize;
    uint64_t lastByte = start + (length - 1); // callers check the range first
    if (lastByte < start) {
        lastByte = std::numeric_limits<uint64_t>::max();
    }
    return lastByte / info.EraseSize - first + 1;
}

unsigned long MTD_InfoRequest() {
    return MEMGETINFO;
}

// Must choose by the same Narrow test as MTD_Erase, or messages would name the wrong request.
unsigned long MTD_EraseRequest(uint64_t start, uint64_t length) {
    erase_info_user range = {};
    return Narrow(start, length, range) ? MEMERASE : MEMERASE64;
}

int MTD_Erase(const MTD_DEV_S& dev, uint64_t start, uint64_t length) {
    erase_info_user range = {};
    if (Narrow(start, length, range)) {
        return ioctl(dev.Fd.get(), MEMERASE, &range) < 0 ? -1 : 0;
    }
    erase_info_user64 wide = {start, length};
    return ioctl(dev.Fd.get(), MEMERASE64, &wide) < 0 ? -1 : 0;
}

int MTD_IsBadBlock(const MTD_DEV_S& dev, uint64_t offset) {
    // loff_t is signed, so larger offsets would turn negative.
    if (offset > static_cast<uint64_t>(std::numeric_limits<loff_t>::max())) {
        return Refuse();
    }
    loff_t at = static_cast<loff_t>(offset);
    int rc = ioctl(dev.Fd.get(), MEMGETBADBLOCK, &at);
    if (rc < 0) {
        return -1;
    }
    return rc > 0 ? 1 : 0;
}

int MTD_Unlock(const MTD_DEV_S& dev, uint64_t start, uint64_t length) {
    erase_info_user range = {};
    // Unlike erase, there is no 64-bit fallback here.
    if (!Narrow(start, length, range)) {
        return Refuse();
    }
    return ioctl(dev.Fd.get(), MEMUNLOCK, &range) < 0 ? -1 : 0;
}

ssize_t MTD_ReadAt(const MTD_DEV_S& dev, uint64_t offset, void* buf, std::size_t len) {
    // The count is returned as ssize_t, which bounds len too.
    if (!OffsetFits(offset, len) || len > static_cast<std::size_t>(SSIZE_MAX)) {
        return Refuse();
    }
    return FUNC_PReadFull(dev.Fd.get(), buf, len, static_cast<off_t>(offset));
}

int MTD_WriteAtCounted(const MTD_DEV_S& dev, uint64_t offset, const void* buf, std::size_t len,
                       std::size_t& written) {
    // Cleared first so that a refused call reports zero bytes.
    written = 0;
    if (!OffsetFits(offset, len)) {
        return Refuse();
    }
    return FUNC_PWriteFull(dev.Fd.get(), buf, len, static_cast<off_t>(offset), &written);
}

int MTD_WriteAt(const MTD_DEV_S& dev, uint64_t offset, const void* buf, std::size_t len) {
    std::size_t written = 0;
    return MTD_WriteAtCounted(dev, offset, buf, len, written);
}
