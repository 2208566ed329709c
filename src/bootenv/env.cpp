#include "bootenv/env.h"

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

// One environment device: its name in the messages, the device and the bytes
// read from it (up to the larger block size).
struct ENV_COPY_S {
    const char* Name; // "Env" or "BakEnv"
    const char* Path;
    MTD_DEV_S Dev;
    IoBuffer Data;
    std::size_t Have = 0;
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
    return 0;
}

// Erases, writes and reads back the first block of a device; 0 only when
// the block read back is the one written.
int WriteCopy(const ENV_COPY_S& copy, uint32_t blockSize, uint8_t* check) {
    if (MTD_Erase(copy.Dev, 0, blockSize) != 0) {
        int lRet = -1;
        UPDATE_REPORT("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d", copy.Name, 0U,
                      blockSize, lRet);
        return lRet;
    }
    if (MTD_WriteAt(copy.Dev, 0, copy.Data.get(), blockSize) != 0) {
        int lRet = -1;
        UPDATE_REPORT("Failed to wirte bakenv");
        UPDATE_LOG("%s write of 0x%x bytes to %s: %s", copy.Name, blockSize, copy.Path,
                   std::strerror(errno));
        return lRet;
    }
    std::memset(check, 0, blockSize);
    ssize_t n = MTD_ReadAt(copy.Dev, 0, check, blockSize);
    if (n != static_cast<ssize_t>(blockSize) || !ENV_BlockValid(check, blockSize) ||
        std::memcmp(check, copy.Data.get(), blockSize) != 0) {
        UPDATE_REPORT("%s Failed to verify flash: the block read back from %s (%zd of 0x%x "
                      "bytes) is not the one written",
                      copy.Name, copy.Path, n, blockSize);
        return -1;
    }
    return 0;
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
        std::memcpy(env.Data.get(), bak.Data.get(), blockSize);
    } else if (envValid && !bakValid) {
        UPDATE_REPORT("BakEnv holds no valid environment, it is rewritten from Env");
        std::memcpy(bak.Data.get(), env.Data.get(), blockSize);
    }

    for (ENV_COPY_S* copy : {&env, &bak}) {
        StoreLe32(copy->Data.get(), ENV_BlockCrc(copy->Data.get(), blockSize));
    }
    UPDATE_LOG("env block size 0x%x, crc length 0x%x, env crc 0x%08x, bakenv crc 0x%08x", blockSize,
               blockSize - kEnvCrcSize, LoadLe32(env.Data.get()), LoadLe32(bak.Data.get()));

    // The environment first; the backup is touched only once the new
    // environment has been read back intact.
    int r = WriteCopy(env, blockSize, check.get());
    if (r != 0) {
        return r;
    }
    return WriteCopy(bak, blockSize, check.get());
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
