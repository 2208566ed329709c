/*
 * Checks that a NAND partition holds the bytes of an image by walking both in step.
 * FLASH_CompareWritten does the walk through three callbacks and opens nothing itself, stopping at
 * the first difference or failure. FLASH_VerifyNand opens the device and the file, supplies those
 * callbacks and turns the outcome into a report and a return value.
 */
#include "flash/readback.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "run/fd.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update";

FLASH_READBACK_S FLASH_CompareWritten(const MTD_INFO_S& info, uint64_t length,
                                      const FLASH_READBACK_IO_S& io) {
    FLASH_READBACK_S out;
    if (length == 0) {
        return out;
    }
    // The erase size is the step of the walk; with zero neither position would advance and the
    // loop would not end.
    if (info.EraseSize == 0) {
        out.Result = FLASH_READBACK_NO_ROOM;
        return out;
    }
    std::vector<uint8_t> flash(info.EraseSize);
    std::vector<uint8_t> image(info.EraseSize);
    bool checkBad = true;
    // pos counts flash bytes and also moves over bad blocks, while done counts image bytes
    // compared. With 0x20000-byte blocks, block 1 bad and length 0x30000, the second share (done
    // 0x20000, 0x10000 bytes) is read at pos 0x40000.
    uint64_t pos = 0;
    uint64_t done = 0;
    while (done < length) {
        if (pos >= info.Size) {
            out.Result = FLASH_READBACK_NO_ROOM;
            out.At = pos;
            return out;
        }
        if (checkBad) {
            int bad = io.IsBad(pos);
            if (bad < 0) {
                if (errno != EOPNOTSUPP) {
                    out = {FLASH_READBACK_BADBLOCK_FAILED, pos, errno};
                    return out;
                }
                // Without bad-block support the answer would be the same for later blocks, so the
                // query is dropped and this block is compared.
                checkBad = false;
            } else if (bad > 0) {
                pos += info.EraseSize;
                continue;
            }
        }
        std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(length - done, info.EraseSize));
        // A short read need not set errno, so it is cleared first; a stored 0 then means "read
        // short".
        errno = 0;
        if (io.ReadImage(done, image.data(), k) != static_cast<ssize_t>(k)) {
            out = {FLASH_READBACK_IMAGE_UNREADABLE, done, errno};
            return out;
        }
        errno = 0;
        if (io.ReadFlash(pos, flash.data(), k) != static_cast<ssize_t>(k)) {
            out = {FLASH_READBACK_FLASH_UNREADABLE, pos, errno};
            return out;
        }
        if (std::memcmp(flash.data(), image.data(), k) != 0) {
            std::size_t i = 0;
            // Needs no bound: memcmp has just found a difference within the first k bytes.
            while (flash[i] == image[i]) {
                ++i;
            }
            out.Result = FLASH_READBACK_DIFFERS;
            out.At = pos + i;
            return out;
        }
        pos += info.EraseSize;
        done += k;
    }
    return out;
}

int FLASH_VerifyNand(const char* device, const char* file, uint64_t fileOffset, uint64_t length) {
    MTD_DEV_S dev;
    if (MTD_Open(device, O_RDONLY, dev) != 0 || MTD_GetInfo(dev) != 0) {
        UPDATE_REPORT("NAND flash verify failed: cannot open %s (error %s)", device,
                      std::strerror(errno));
        return -1;
    }
    UniqueFd in(open(file, O_RDONLY | O_CLOEXEC));
    if (!in.ok()) {
        UPDATE_REPORT("NAND flash verify failed: cannot open %s (error %s)", file,
                      std::strerror(errno));
        return -1;
    }
    FLASH_READBACK_IO_S io;
    // The callbacks hold dev and in by reference, so io must not outlive this function.
    io.IsBad = [&dev](uint64_t offset) { return MTD_IsBadBlock(dev, offset); };
    io.ReadFlash = [&dev](uint64_t offset, void* buf, std::size_t len) {
        return MTD_ReadAt(dev, offset, buf, len);
    };
    io.ReadImage = [&in, fileOffset](uint64_t offset, void* buf, std::size_t len) {
        return FUNC_PReadFull(in.get(), buf, len, static_cast<off_t>(fileOffset + offset));
    };
    FLASH_READBACK_S r = FLASH_CompareWritten(dev.Info, length, io);
    auto at = static_cast<unsigned long long>(r.At);
    const char* why = r.Errno != 0 ? std::strerror(r.Errno) : "short read";
    switch (r.Result) {
    case FLASH_READBACK_SAME:
        UPDATE_LOG("%s read back: %llu bytes as written", device,
                   static_cast<unsigned long long>(length));
        return 0;
    case FLASH_READBACK_DIFFERS:
        UPDATE_REPORT("NAND flash verify failed: %s holds other bytes than the image at 0x%llx",
                      device, at);
        break;
    case FLASH_READBACK_NO_ROOM:
        UPDATE_REPORT("NAND flash verify failed: the good blocks of %s end before the image does",
                      device);
        break;
    case FLASH_READBACK_BADBLOCK_FAILED:
        UPDATE_REPORT("NAND flash verify failed: bad-block query of %s at 0x%llx (error %s)",
                      device, at, why);
        break;
    case FLASH_READBACK_FLASH_UNREADABLE:
        UPDATE_REPORT("NAND flash verify failed: cannot read %s at 0x%llx (%s)", device, at, why);
        break;
    case FLASH_READBACK_IMAGE_UNREADABLE:
        // For this result At counts from the image's start, so fileOffset is added: 0x40000 plus
        // 0x20000 reports 0x60000.
        UPDATE_REPORT("NAND flash verify failed: cannot read %s at 0x%llx (%s)", file,
                      static_cast<unsigned long long>(fileOffset) + at, why);
        break;
    }
    return -1;
}
