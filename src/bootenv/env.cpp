#include "bootenv/env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <zlib.h>

#include "bootenv/update_nvram.h"
#include "flash/mtd.h"
#include "run/fd.h"
#include "run/log.h"
#include "version/check.h"

static constexpr char kLogModule[] = "update";

namespace {

// Inner versions of the products whose boot loaders changed the block size.
constexpr const char* kEnvProducts[] = {"PMQZA714K606C21", "WJDHA714K604C19"};
constexpr std::size_t kEnvProductKept = 15;
// Boards that keep their environment as it is.
constexpr const char* kEnvKeptBoards[] = {"DXS-M731-T58@32-H", "DXS-M731-T58@64-H"};

// Compares the characters of a version at an offset with a literal, at most
// as many as the literal has, stopping at a NUL. The texts are zero-filled
// to their capacity, so every offset used here lies inside them.
int CompareAt(const IdentityText& text, std::size_t offset, const char* literal) {
    static_assert(IdentityText::kCapacity > 8, "the offsets read lie inside the text");
    return std::strncmp(text.c_str() + offset, literal, std::strlen(literal));
}

int PackageMinor(const IdentityText& imagePub, const char* than) {
    return CompareAt(imagePub, 3, than);
}
int PackagePatch(const IdentityText& imagePub, const char* than) {
    return CompareAt(imagePub, 6, than);
}

void StoreLe32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

uint32_t LoadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// True when the bytes read hold an environment that a boot loader accepts
// at one of the two block sizes.
bool HoldsEnvironment(const uint8_t* data, std::size_t have) {
    for (uint32_t size : {kEnvBlockNew, kEnvBlockOld}) {
        if (have >= size && ENV_BlockValid(data, size)) {
            return true;
        }
    }
    return false;
}

// One environment device: its name in the messages, the device, the bytes
// read from it (up to the larger block size) and the size of the block
// written back.
struct ENV_COPY_S {
    const char* Name; // "Env" or "BakEnv"
    const char* Path;
    MTD_DEV_S Dev;
    IoBuffer Data;
    std::size_t Have = 0;
    uint32_t Size = 0;
};

int ReadCopy(ENV_COPY_S& copy, uint32_t blockSize) {
    ssize_t n = MTD_ReadAt(copy.Dev, 0, copy.Data.get(), kEnvBlockOld);
    if (n < 0) {
        UPDATE_REPORT("%s Failed to read flash", copy.Name);
        return -1;
    }
    copy.Have = static_cast<std::size_t>(n);
    if (copy.Have < blockSize) {
        UPDATE_REPORT("%s Failed to read flash: %s holds 0x%zx of the 0x%x bytes of a block",
                      copy.Name, copy.Path, copy.Have, blockSize);
        return -1;
    }
    // A partition that holds the large block gets one valid at both sizes.
    copy.Size = copy.Have >= kEnvBlockOld ? kEnvBlockOld : blockSize;
    return 0;
}

// The block written back: valid at both sizes where it is the large one,
// otherwise valid at its size. 0, or -1 after a message (nothing changed).
int SealCopy(ENV_COPY_S& copy) {
    if (copy.Size != kEnvBlockOld) {
        StoreLe32(copy.Data.get(), ENV_BlockCrc(copy.Data.get(), copy.Size));
        return 0;
    }
    if (ENV_MakeBothSizes(copy.Data.get()) != 0) {
        UPDATE_REPORT("%s Failed to update crc: the variables in %s do not end inside the first "
                      "0x%x bytes, nothing written",
                      copy.Name, copy.Path, kEnvBlockNew);
        return -1;
    }
    return 0;
}

// Erases, writes and reads back the first block of a device; 0 only when
// the block read back is the one written.
int WriteCopy(const ENV_COPY_S& copy, uint8_t* check) {
    const uint32_t size = copy.Size;
    if (MTD_Erase(copy.Dev, 0, size) != 0) {
        int lRet = -1;
        UPDATE_REPORT("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d", copy.Name, 0U,
                      size, lRet);
        return lRet;
    }
    if (MTD_WriteAt(copy.Dev, 0, copy.Data.get(), size) != 0) {
        int lRet = -1;
        UPDATE_REPORT("Failed to wirte bakenv");
        UPDATE_LOG("%s write of 0x%x bytes to %s: %s", copy.Name, size, copy.Path,
                   std::strerror(errno));
        return lRet;
    }
    std::memset(check, 0, size);
    ssize_t n = MTD_ReadAt(copy.Dev, 0, check, size);
    if (n != static_cast<ssize_t>(size) || !ENV_BlockValid(check, size) ||
        std::memcmp(check, copy.Data.get(), size) != 0) {
        UPDATE_REPORT("%s Failed to verify flash: the block read back from %s (%zd of 0x%x "
                      "bytes) is not the one written",
                      copy.Name, copy.Path, n, size);
        return -1;
    }
    return 0;
}

// The CRC register after four more bytes (a little-endian word).
uint32_t CrcAfterWord(uint32_t crc, uint32_t word) {
    uint8_t bytes[4];
    StoreLe32(bytes, word);
    return static_cast<uint32_t>(crc32(crc, bytes, 4));
}

// The word w with CrcAfterWord(crc, w) == target. The CRC is affine in the
// bytes it runs over: CrcAfterWord(crc, w) = CrcAfterWord(crc, 0) ^ L(w) for a
// linear map L, which is invertible for a CRC polynomial with a constant
// term. L is found column by column and the equation solved by elimination
// over GF(2). False only if L were singular.
bool SolveWord(uint32_t crc, uint32_t target, uint32_t& word) {
    const uint32_t base = CrcAfterWord(crc, 0);
    struct Row {
        uint32_t Image; // L of the combination
        uint32_t Combo; // which unit words make it up
    };
    Row rows[32];
    for (int i = 0; i < 32; ++i) {
        rows[i] = {CrcAfterWord(crc, 1U << i) ^ base, 1U << i};
    }
    // Row echelon form: rows[bit] leads with that bit, or is unused.
    Row pivots[32] = {};
    bool used[32] = {};
    for (Row r : rows) {
        for (int bit = 31; bit >= 0 && r.Image != 0; --bit) {
            if ((r.Image >> bit & 1U) == 0) {
                continue;
            }
            if (!used[bit]) {
                pivots[bit] = r;
                used[bit] = true;
                break;
            }
            r.Image ^= pivots[bit].Image;
            r.Combo ^= pivots[bit].Combo;
        }
    }
    uint32_t want = target ^ base;
    word = 0;
    for (int bit = 31; bit >= 0; --bit) {
        if ((want >> bit & 1U) == 0) {
            continue;
        }
        if (!used[bit]) {
            return false;
        }
        want ^= pivots[bit].Image;
        word ^= pivots[bit].Combo;
    }
    return want == 0;
}

} // namespace

int ENV_DecideCrcUpdate(const ENV_VERSIONS_S& v) {
    bool known = false;
    for (const char* product : kEnvProducts) {
        if (std::strncmp(v.LocalInner.c_str(), product, kEnvProductKept) == 0) {
            known = true;
        }
    }
    if (!known) {
        return 0;
    }
    for (const char* board : kEnvKeptBoards) {
        if (v.BoardType == board) {
            return 0;
        }
    }
    if (PackageMinor(v.ImagePub, "22") < 0 ||
        (PackageMinor(v.ImagePub, "22") == 0 && PackagePatch(v.ImagePub, "15") < 0)) {
        UPDATE_REPORT("Image need to update env");
        return 1;
    }
    if (CompareAt(v.UbootRev, 2, "58") < 0) {
        UPDATE_REPORT("Local need to update env");
        return 1;
    }
    return 0;
}

int ENV_NeedCrcUpdate(const IDENTITY_SOURCES_S& sources) {
    ENV_VERSIONS_S v;
    v.UbootRev.set("Unknown");
    v.BoardType.set("Unknown");
    UPDATE_GetUbootVersion(v.UbootRev, sources.UbootRevFile);
    UPDATE_GetBoardType(v.BoardType, sources.BoardTypeFile);
    v.LocalInner.set(UpdateLocalInnerVersion.view());
    v.LocalPub.set(UpdateLocalPubVersion.view());
    v.ImagePub.set(UpdateImagePubVersion.view());
    return ENV_DecideCrcUpdate(v);
}

uint32_t ENV_BlockSize(const IdentityText& imagePub) {
    if (PackageMinor(imagePub, "22") > 0 ||
        (PackageMinor(imagePub, "22") == 0 && PackagePatch(imagePub, "15") >= 0)) {
        return kEnvBlockNew;
    }
    return kEnvBlockOld;
}

uint32_t ENV_BlockCrc(const uint8_t* block, std::size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    if (size > kEnvCrcSize) {
        crc = crc32(crc, block + kEnvCrcSize, static_cast<uInt>(size - kEnvCrcSize));
    }
    return static_cast<uint32_t>(crc);
}

bool ENV_BlockValid(const uint8_t* block, std::size_t size) {
    return size >= kEnvCrcSize && LoadLe32(block) == ENV_BlockCrc(block, size);
}

std::size_t ENV_VariablesEnd(const uint8_t* block, std::size_t size) {
    if (size <= kEnvCrcSize) {
        return 0;
    }
    // "name=value" strings, each ended by a zero byte, and an empty string
    // after the last; an empty list is that empty string alone.
    if (block[kEnvCrcSize] == 0) {
        return kEnvCrcSize + 1;
    }
    for (std::size_t i = kEnvCrcSize + 1; i < size; ++i) {
        if (block[i] == 0 && block[i - 1] == 0) {
            return i + 1;
        }
    }
    return 0;
}

int ENV_MakeBothSizes(uint8_t* block) {
    // The variables, and everything a boot loader reads of them, lie inside
    // the small block; the four bytes changed lie in the tail only the large
    // block covers.
    if (ENV_VariablesEnd(block, kEnvBlockNew) == 0) {
        return -1;
    }
    const uint32_t small = ENV_BlockCrc(block, kEnvBlockNew);
    uLong before = crc32(0L, Z_NULL, 0);
    before = crc32(before, block + kEnvCrcSize, kEnvBothSizesPatch - kEnvCrcSize);
    uint32_t word = 0;
    if (!SolveWord(static_cast<uint32_t>(before), small, word)) {
        return -1;
    }
    StoreLe32(block + kEnvBothSizesPatch, word);
    StoreLe32(block, small);
    return 0;
}

int ENV_RewriteBlocks(uint32_t blockSize) {
    if (blockSize < kEnvCrcSize || blockSize > kEnvBlockOld) {
        UPDATE_REPORT("Env block size 0x%x is not supported", blockSize);
        return -1;
    }
    ENV_COPY_S env{"Env", kEnvDevicePath, {}, FUNC_AllocIoBuffer(kEnvBlockOld)};
    if (!env.Data) {
        UPDATE_REPORT("malloc environment failed.");
        return -1;
    }
    ENV_COPY_S bak{"BakEnv", kBackupEnvDevicePath, {}, FUNC_AllocIoBuffer(kEnvBlockOld)};
    if (!bak.Data) {
        UPDATE_REPORT("malloc environment_bak failed.");
        return -1;
    }
    IoBuffer check = FUNC_AllocIoBuffer(kEnvBlockOld);
    if (!check) {
        UPDATE_REPORT("malloc environment check failed.");
        return -1;
    }
    std::memset(env.Data.get(), 0, kEnvBlockOld);
    std::memset(bak.Data.get(), 0, kEnvBlockOld);

    if (MTD_Open(env.Path, O_RDWR | O_SYNC, env.Dev) != 0) {
        UPDATE_REPORT("Failed to open %s", env.Path);
        return -1;
    }
    if (MTD_Open(bak.Path, O_RDWR | O_SYNC, bak.Dev) != 0) {
        UPDATE_REPORT("Failed to open %s", bak.Path);
        return -1;
    }
    // Both copies are read whole before either is erased.
    if (ReadCopy(env, blockSize) != 0 || ReadCopy(bak, blockSize) != 0) {
        return -1;
    }

    // A copy that no boot loader would accept (one whose rewrite was cut
    // short, for instance) takes the data of the other copy instead of
    // getting a CRC stamped over whatever it holds.
    bool envValid = HoldsEnvironment(env.Data.get(), env.Have);
    bool bakValid = HoldsEnvironment(bak.Data.get(), bak.Have);
    if (!envValid && bakValid) {
        UPDATE_REPORT("Env holds no valid environment, it is rewritten from BakEnv");
        std::memcpy(env.Data.get(), bak.Data.get(), std::min<std::size_t>(env.Size, bak.Have));
    } else if (envValid && !bakValid) {
        UPDATE_REPORT("BakEnv holds no valid environment, it is rewritten from Env");
        std::memcpy(bak.Data.get(), env.Data.get(), std::min<std::size_t>(bak.Size, env.Have));
    }

    // Both blocks are made before either is erased.
    if (SealCopy(env) != 0 || SealCopy(bak) != 0) {
        return -1;
    }
    UPDATE_LOG("env block size 0x%x, crc length 0x%x; Env 0x%x bytes%s, crc 0x%08x; BakEnv 0x%x "
               "bytes%s, crc 0x%08x",
               blockSize, blockSize - kEnvCrcSize, env.Size,
               env.Size == kEnvBlockOld ? " (valid at both block sizes)" : "",
               LoadLe32(env.Data.get()), bak.Size,
               bak.Size == kEnvBlockOld ? " (valid at both block sizes)" : "",
               LoadLe32(bak.Data.get()));

    // The environment first; the backup is touched only once the new
    // environment has been read back intact.
    int r = WriteCopy(env, check.get());
    if (r != 0) {
        return r;
    }
    return WriteCopy(bak, check.get());
}

int ENV_UpdateCrc() {
    IdentityText imagePub;
    imagePub.set(UpdateImagePubVersion.view());
    return ENV_RewriteBlocks(ENV_BlockSize(imagePub));
}

int ENV_DecideSlaveNew(const IdentityText& localPub, const IdentityText& imagePub) {
    if (CompareAt(localPub, 1, "31") == 0 && CompareAt(localPub, 3, "19") < 0 &&
        PackageMinor(imagePub, "19") >= 0) {
        UPDATE_REPORT("\nneed to update slave uboot");
        return 1;
    }
    return 0;
}

int ENV_DecideSlaveOld(const IdentityText& localPub, const IdentityText& imagePub) {
    if (CompareAt(localPub, 1, "31") == 0 && CompareAt(localPub, 3, "19") >= 0 &&
        PackageMinor(imagePub, "19") < 0) {
        UPDATE_REPORT("\nneed to update slave uboot");
        return 1;
    }
    return 0;
}

int ENV_NeedSlaveNew() {
    IdentityText localPub, imagePub;
    localPub.set(UpdateLocalPubVersion.view());
    imagePub.set(UpdateImagePubVersion.view());
    return ENV_DecideSlaveNew(localPub, imagePub);
}

int ENV_NeedSlaveOld() {
    IdentityText localPub, imagePub;
    localPub.set(UpdateLocalPubVersion.view());
    imagePub.set(UpdateImagePubVersion.view());
    return ENV_DecideSlaveOld(localPub, imagePub);
}

int UPDATE_FixSlaveBootEnv(uint8_t key) {
    int r = update_nvram_FixupSlaveCmdEnv4Hi3536(key);
    if (r != 0) {
        UPDATE_REPORT("\nFailed to update main env");
    } else {
        UPDATE_REPORT("\nsuccess to update env");
    }
    return r;
}
