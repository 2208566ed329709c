/*
 * Reads an update package's sub-image table and head, and copies byte ranges of the package into
 * files. The table stays in memory as raw little-endian bytes, and a record is decoded only when
 * it is looked up by position. A caller loads the table, asks for a record, then passes its offset
 * and length to one of the two unpack functions. Those share one copy loop and differ in how they
 * open and finish the output. No state is kept between calls: whatever takes a package path opens
 * the package itself.
 */
#include "package/package.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/profile.h"
#include "run/fd.h"
#include "run/fsafe.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update";

// The bytes 04 03 02 01 give 0x01020304. Each byte is widened before its shift, so the top one
// never lands in the sign bit of an int.
uint32_t UPDATE_LoadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void UPDATE_StoreLe32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

FILE_STRUCT_S UPDATE_DecodeFileStruct(const uint8_t* bytes) {
    FILE_STRUCT_S r;
    // A name that fills all 128 bytes has no terminating zero in the record, so strnlen keeps the
    // scan from running on into FileLength.
    r.FileName.set(
        std::string_view(reinterpret_cast<const char*>(bytes),
                         strnlen(reinterpret_cast<const char*>(bytes), kRecordNameSize)));
    r.FileLength = UPDATE_LoadLe32(bytes + 128);
    r.FileOffset = UPDATE_LoadLe32(bytes + 132);
    r.FlashOffset = UPDATE_LoadLe32(bytes + 136);
    r.Reserved = UPDATE_LoadLe32(bytes + 140);
    return r;
}

void UPDATE_EncodeFileStruct(const FILE_STRUCT_S& record, uint8_t* bytes) {
    // Clearing first leaves zeros behind a short name; a name of 128 characters fills the field
    // and gets no terminator, which the decoder accepts.
    std::memset(bytes, 0, kPackageRecordSize);
    std::size_t n = record.FileName.size();
    std::memcpy(bytes, record.FileName.c_str(), n < kRecordNameSize ? n : kRecordNameSize);
    UPDATE_StoreLe32(bytes + 128, record.FileLength);
    UPDATE_StoreLe32(bytes + 132, record.FileOffset);
    UPDATE_StoreLe32(bytes + 136, record.FlashOffset);
    UPDATE_StoreLe32(bytes + 140, record.Reserved);
}

// Starting from 0 means negative image indexes never lower the result. The 6 turns the last
// position, highest + 5, into a count: a highest index of 7 gives 13 records, positions 0 to 12.
uint32_t UPDATE_ConsultedRecords() {
    int32_t highest = 0;
    for (const PROFILE_SLOT_S& slot : FLASH_Profile().Slots) {
        highest = std::max(highest, slot.ImageIndex);
    }
    return static_cast<uint32_t>(highest) + 6;
}

SUB_IMAGE_TABLE_S UPDATE_GetFileStruct(const char* package) {
    UniqueFd fd(::open(package, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        UPDATE_REPORT("Get patifition failed. BinFile:%s", package);
        return {};
    }
    if (::lseek(fd.get(), kPackageCountOffset, SEEK_SET) < 0) {
        UPDATE_REPORT("lseek image file failed. BinFile:%s", package);
        return {};
    }
    uint8_t countBytes[4] = {};
    if (FUNC_ReadFull(fd.get(), countBytes, sizeof countBytes) != sizeof countBytes) {
        UPDATE_REPORT("Read image file failed. BinFile:%s", package);
        return {};
    }
    uint32_t count = UPDATE_LoadLe32(countBytes);
    if (count == 0) {
        UPDATE_REPORT("Read image file failed. BinFile:%s", package);
        return {};
    }
    UPDATE_REPORT("sub image count %lu", static_cast<unsigned long>(count));

    // The product is formed in 64 bits because a large count would wrap in 32. The largest count
    // that passes the test is 29826161.
    uint64_t tableBytes = static_cast<uint64_t>(count) * kPackageRecordSize;
    if (tableBytes > 0xFFFFFFFFull) {
        UPDATE_REPORT("malloc pstFileStruct failed.");
        return {};
    }
    // Only the records the command can consult are kept, and of those only
    // what the file holds: every other position reads as all zero anyway, so
    // a wild count costs no memory.
    uint64_t held = std::min<uint64_t>(count, UPDATE_ConsultedRecords());
    // Only a regular file has a size to go by; for anything else the limit from the profile stands
    // and the read below finds out what is there.
    struct stat st = {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        uint64_t avail = size > kPackageTableOffset ? size - kPackageTableOffset : 0;
        // Rounds up so that a record cut by the end of the file is still kept: 200 bytes after the
        // table offset give (200 + 143) / 144 = 2 records, the second with 56 bytes from the file
        // and zeros after them.
        held = std::min<uint64_t>(held, (avail + kPackageRecordSize - 1) / kPackageRecordSize);
    }
    SUB_IMAGE_TABLE_S table;
    if (held > 0) {
        std::size_t bytes = static_cast<std::size_t>(held * kPackageRecordSize);
        // The trailing parentheses zero the buffer, which the short read below relies on. That
        // read needs no seek, since reading the 4 count bytes left the descriptor at the table's
        // start.
        table.Bytes.reset(new (std::nothrow) uint8_t[bytes]());
        if (!table.Bytes) {
            UPDATE_REPORT("malloc pstFileStruct failed.");
            return {};
        }
        // A short read is accepted: what the file lacks stays zero.
        if (FUNC_ReadFull(fd.get(), table.Bytes.get(), bytes) < 0) {
            UPDATE_REPORT("Read image file failed.");
            return {};
        }
    }
    // Count stays as the package states it even when fewer records are held, possibly none with
    // Bytes null, so a lookup must be limited by Held as well.
    table.Count = count;
    table.Held = static_cast<uint32_t>(held);
    return table;
}

FILE_STRUCT_S UPDATE_GetSubImage(const SUB_IMAGE_TABLE_S& table, int64_t index) {
    // Comparing as int64_t keeps a negative index negative and a count above INT32_MAX positive.
    // The Held test also keeps a null Bytes from being used.
    if (index < 0 || index >= static_cast<int64_t>(table.Count) ||
        index >= static_cast<int64_t>(table.Held)) {
        return FILE_STRUCT_S{};
    }
    return UPDATE_DecodeFileStruct(table.Bytes.get() +
                                   static_cast<std::size_t>(index) * kPackageRecordSize);
}

namespace {

// The copy of UPDATE_UnpackFile: open(output) gives the output's descriptor
// (invalid on failure, after which the output is reported).
template <class Open>
int UnpackInto(const char* package, uint32_t fileOffset, uint32_t fileLength, const char* output,
               Open&& openOutput) {
    IoBuffer buf = FUNC_AllocIoBuffer(kPackageBufferSize);
    if (!buf) {
        UPDATE_CONSOLE("malloc head memery failed!");
        return -1;
    }
    UniqueFd in(::open(package, O_RDONLY | O_CLOEXEC));
    if (!in.ok()) {
        UPDATE_REPORT("Get Binfile: %s failed", package);
        return -1;
    }
    if (::lseek(in.get(), static_cast<off_t>(fileOffset), SEEK_SET) < 0) {
        UPDATE_REPORT("lseek image file failed. BinFile:%s", package);
        return -1;
    }
    // The output is opened last, so a package that can't be opened or positioned leaves an
    // existing output file untouched.
    int out = openOutput();
    if (out < 0) {
        UPDATE_REPORT("open pszUnpackFileName file:%s. fail", output);
        return -1;
    }
    uint32_t left = fileLength;
    while (left > 0) {
        // A length of 300000 is copied as 262144 bytes and then 37856. Since n never exceeds want,
        // nor want left, the subtraction below can't wrap.
        std::size_t want = left < kPackageBufferSize ? left : kPackageBufferSize;
        ssize_t n = FUNC_ReadFull(in.get(), buf.get(), want);
        if (n < 0) {
            UPDATE_REPORT("read bin file fail");
            return -1;
        }
        if (n == 0) {
            break; // the package ends first
        }
        if (FUNC_WriteFull(out, buf.get(), static_cast<std::size_t>(n)) != 0) {
            UPDATE_REPORT("write new file fail");
            return -1;
        }
        left -= static_cast<uint32_t>(n);
        // A short read means the package has ended. The result is still 0, so a caller that needs
        // the whole length must compare the record with the package size itself.
        if (static_cast<std::size_t>(n) < want) {
            break;
        }
    }
    return 0;
}

} // namespace

int UPDATE_UnpackFile(const char* package, uint32_t fileOffset, uint32_t fileLength,
                      const char* output) {
    // Declared outside the lambda so that the descriptor outlives the opening call and stays valid
    // for the whole copy.
    UniqueFd out;
    return UnpackInto(package, fileOffset, fileLength, output, [&] {
        out = UniqueFd(::open(output, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
        return out.get();
    });
}

int UPDATE_UnpackFileAnew(const char* package, uint32_t fileOffset, uint32_t fileLength,
                          const char* output, mode_t mode) {
    FRESH_FILE_S fresh;
    int r = UnpackInto(package, fileOffset, fileLength, output, [&] {
        return FUNC_BeginFresh(fresh, output, mode) == 0 ? fresh.Fd.get() : -1;
    });
    // A failed copy returns before the commit, so a partial file is never put under the output
    // name.
    if (r != 0) {
        return r;
    }
    if (FUNC_CommitFresh(fresh) != 0) {
        UPDATE_REPORT("put %s in place failed: %s", output, std::strerror(errno));
        return -1;
    }
    return 0;
}

int UPDATE_ReadPackageHead(const char* package, VersionHead& head, BoardList& boards) {
    head.clear();
    boards.clear();
    UniqueFd fd(::open(package, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        return -1;
    }
    // The second read depends on this one having moved the descriptor to offset 256. Only a
    // negative result is a failure, so a file of 100 bytes gives a short head, an empty board list
    // and 0.
    if (FUNC_ReadFullText(fd.get(), head, kPackageHeadSize) < 0) {
        return -1;
    }
    if (FUNC_ReadFullText(fd.get(), boards, kPackageBoardListSize) < 0) {
        return -1;
    }
    return 0;
}
