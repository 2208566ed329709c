// The boot loader's environment blocks ("/dev/mtd2" and its backup
// "/dev/mtd7") and the decisions that tie the environment and the secondary
// processor's boot command to the versions of the recorder and the package.
//
// A block starts with the IEEE 802.3 CRC-32 (as zlib computes it) of the rest
// of the block, stored little-endian; no flag byte follows it. The block size
// the boot loader expects follows the package: 0x80000 before minor 22
// patch 15, 0x20000 from then on.
#pragma once

#include "run/paths.h"

#include <cstddef>
#include <cstdint>

#include "version/identity.h"

constexpr uint32_t kEnvBlockOld = 0x80000;
constexpr uint32_t kEnvBlockNew = 0x20000;
constexpr uint32_t kEnvCrcSize = 4;

// The inputs of the environment decision, as the readers of the recorder's
// identity and the version check leave them ("Unknown" when unreadable).
struct ENV_VERSIONS_S {
    IdentityText LocalInner; // installed inner version ("INN:")
    IdentityText LocalPub;   // installed public version ("PUB:")
    IdentityText ImagePub;   // the package's public version
    IdentityText UbootRev;   // first line of "/proc/uboot_rev"
    IdentityText BoardType;  // first line of "/proc/board_type"
};

// 1 when the environment CRCs must be redone for these versions (reporting
// "Image need to update env" or "Local need to update env"), else 0.
int ENV_DecideCrcUpdate(const ENV_VERSIONS_S& v);
// The same for this recorder: the version copies of the version check, the
// boot-loader revision and the board type read afresh.
int ENV_NeedCrcUpdate(const IDENTITY_SOURCES_S& sources = {});

// Block size for a package public version: 0x20000 from minor 22 patch 15
// on, 0x80000 before.
uint32_t ENV_BlockSize(const IdentityText& imagePub);
// CRC-32 of bytes 4 to size - 1 of a block (size >= 4).
uint32_t ENV_BlockCrc(const uint8_t* block, std::size_t size);
// 1 when the block's stored CRC matches its bytes 4 to size - 1.
bool ENV_BlockValid(const uint8_t* block, std::size_t size);

// A block that both boot loaders accept: its CRC word is the CRC over the
// small block (0x1fffc bytes) and the four bytes at kEnvBothSizesPatch, in the
// large block's unused tail, are chosen so that the CRC over the large block
// (0x7fffc bytes) comes out the same.
constexpr uint32_t kEnvBothSizesPatch = kEnvBlockOld - 4;
// One past the variables' terminating empty string, counted from the block's
// start; 0 when the first `size` bytes hold no terminated list.
std::size_t ENV_VariablesEnd(const uint8_t* block, std::size_t size);
// Makes a block of kEnvBlockOld bytes valid at both sizes: stores the CRC word
// and the four tail bytes, nothing else changes. 0; -1 (the block unchanged)
// when its variables do not end inside the small block.
int ENV_MakeBothSizes(uint8_t* block);

// Recomputes the CRCs of both blocks for the boot loader of the package in
// UpdateImagePubVersion and rewrites them one after the other, so that at
// every instant at least one block holds a valid CRC. A partition that holds
// the large block gets a block valid at both sizes (ENV_MakeBothSizes), so the
// boot loader in flash accepts it before the new one is written as well as
// after; a smaller partition gets a block of the package's size. Both blocks
// keep their data. 0, or a nonzero failure value; nothing is erased unless
// both blocks were read whole and can be made valid.
int ENV_UpdateCrc();
// The same for a given block size (the package's).
int ENV_RewriteBlocks(uint32_t blockSize);

// 1 when the update moves the secondary processor to the new memory layout
// (reporting "\nneed to update slave uboot"), else 0.
int ENV_DecideSlaveNew(const IdentityText& localPub, const IdentityText& imagePub);
int ENV_NeedSlaveNew();
// 1 when it moves it back to the old layout, else 0.
int ENV_DecideSlaveOld(const IdentityText& localPub, const IdentityText& imagePub);
int ENV_NeedSlaveOld();

// Runs the secondary boot-command fix-up for a memory layout (key 0 or 1)
// and reports its outcome; returns the fix-up's result.
int UPDATE_FixSlaveBootEnv(uint8_t key);
