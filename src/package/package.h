// The update package "Program.bin": layout, sub-image table, copy-out and
// checksum.
//
// Layout (absolute offsets, numbers unsigned little-endian):
//     0     256 bytes  version head: "$"-separated text fields
//     256   1792 bytes compatible-board list: "$"-separated board types
//     2048  4 bytes    sub-image count (0 is invalid)
//     2052  144*count  sub-image table, packed records
//     4096  ...        sub-image bytes; their CRC-32/MPEG-2 is in the head
// The first 4096 bytes are never covered by the checksum; a table longer than
// fourteen records simply continues into the checksummed region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <sys/types.h>

#include "run/text.h"

constexpr uint32_t kPackageHeadSize = 256;
constexpr uint32_t kPackageBoardListOffset = 256;
constexpr uint32_t kPackageBoardListSize = 1792;
constexpr uint32_t kPackageCountOffset = 2048;
constexpr uint32_t kPackageTableOffset = 2052;
constexpr uint32_t kPackageRecordSize = 144;
constexpr uint32_t kPackageCrcOffset = 4096;
// A copy works through one buffer of this size, the checksum pass through one
// per worker (two).
constexpr std::size_t kPackageBufferSize = 262144;

constexpr uint32_t kRecordNameSize = 128;

// Two records are found by their distance from the web component's table
// position: the update tool the package carries and its customisation archive.
constexpr int kToolAfterWeb = 3;
constexpr int kCustomAfterWeb = 5;

// One sub-image record as it lies in the file: FileName (128 bytes), then
// FileLength, FileOffset, FlashOffset and a reserved word.
struct FILE_STRUCT_S {
    Text<kRecordNameSize + 1> FileName; // only logged
    uint32_t FileLength = 0;            // 0: the sub-image is absent
    uint32_t FileOffset = 0;            // absolute offset in the package
    uint32_t FlashOffset = 0;           // absolute offset in the flash chip (NOR)
    uint32_t Reserved = 0;              // written by the package builder, never read
};

// Decodes / encodes one 144-byte record byte by byte, whatever the host's
// byte order and the record's alignment.
FILE_STRUCT_S UPDATE_DecodeFileStruct(const uint8_t* bytes);
void UPDATE_EncodeFileStruct(const FILE_STRUCT_S& record, uint8_t* bytes);

uint32_t UPDATE_LoadLe32(const uint8_t* p);
void UPDATE_StoreLe32(uint8_t* p, uint32_t value);

// The sub-image table read from a package. Only the records the command can
// consult are kept (UPDATE_ConsultedRecords), and of those only what the file
// holds; every other position reads as an all-zero record. Count 0 means no
// table.
struct SUB_IMAGE_TABLE_S {
    uint32_t Count = 0;               // the count written in the package
    uint32_t Held = 0;                // records kept in Bytes (at most Count)
    std::unique_ptr<uint8_t[]> Bytes; // Held * 144 bytes

    explicit operator bool() const { return Count != 0; }
};

// Number of table positions the command can consult on the current board
// profile: 0 up to the profile's highest ImageIndex plus 5 (the update tool
// and the customisation archive lie 3 and 5 past the web component's
// position, which is one of the profile's own).
uint32_t UPDATE_ConsultedRecords();

// Reads the count and the table's consulted records. On failure (unreadable
// file, count 0, a table beyond 32 bits, no memory) reports the reason and
// returns an empty table. Whatever the count, the table costs at most
// UPDATE_ConsultedRecords() records of memory.
SUB_IMAGE_TABLE_S UPDATE_GetFileStruct(const char* package);

// The record at a table position. A position below 0 or at or beyond the
// count (or lying past the end of the file) is an absent sub-image: an
// all-zero record.
FILE_STRUCT_S UPDATE_GetSubImage(const SUB_IMAGE_TABLE_S& table, int64_t index);

// 0 when every record that an update for these UpdateType bits will read out
// of the package lies inside the package file (FileOffset + FileLength at
// most its size); otherwise reports each record that does not and returns -1.
// The records are those of the update's runs on the current board profile:
// the components' slots, the secondary processor's slots where the layout
// has their regions, the update tool when UPDATE_TYPE_UPDATE hands the runs
// over (and the components the tool is then asked to install), and the
// customisation archive with the boot logo in runs that carry them. Absent
// records (FileLength 0) are left to the installation. A caller whose run will
// also renew the secondary boot loader adds UPDATE_TYPE_SLAVE_UBOOT.
int UPDATE_CheckPackageRecords(const SUB_IMAGE_TABLE_S& table, const char* package,
                               uint32_t updateType);

// Copies FileLength bytes from FileOffset of the package into a file of its
// own (created 0777, truncated), or up to the end of the package when that
// comes first. 0, or -1.
int UPDATE_UnpackFile(const char* package, uint32_t fileOffset, uint32_t fileLength,
                      const char* output);
// The same for a file at a fixed name in a folder that other users can write
// ("/tmp/busybox", "/tmp/custom.zip"): the copy is written under a fresh name
// beside output and renamed over it once whole, whatever was at the name (a
// link is replaced, never written through), with exactly that mode. 0, or -1
// (output then unchanged).
int UPDATE_UnpackFileAnew(const char* package, uint32_t fileOffset, uint32_t fileLength,
                          const char* output, mode_t mode);

// 0 when the checksum of the package from offset 4096 equals expected, -1
// otherwise (also when the package cannot be read).
int UPDATE_CheckCrc(uint32_t expected, const char* package);
// Checksum of an open package from offset 4096 into *crc: 0, or -1. Reads
// at absolute offsets (the descriptor is left positioned at 4096), on the
// calling thread and one helper thread that it joins before returning.
int UPDATE_CountFileCrc(int fd, uint32_t* crc);

// --- The version head and the compatible-board list ---

// The first 256 bytes and the next 1792 bytes, each kept with a terminating
// zero even when the file's bytes have none.
using VersionHead = Text<kPackageHeadSize + 1>;
using BoardList = Text<kPackageBoardListSize + 1>;

// Reads the first 256 and the next 1792 bytes of a package (short reads
// accepted). 0, or -1 when the file cannot be opened or read. Silent: the
// callers word their own failures.
int UPDATE_ReadPackageHead(const char* package, VersionHead& head, BoardList& boards);
