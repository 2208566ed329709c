// Package head and sub-image table readers on arbitrary files, the checksum
// paths against the one-table reference on the same bytes, and the signature
// digest and field.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/crc_internal.h"
#include "package/package.h"
#include "package/signature.h"
#include "version/head.h"

#include <wolfssl/options.h>

#include <wolfssl/wolfcrypt/hash.h>

namespace {

// A public key to check signatures against (no key of anyone's: a fuzzed
// signature never holds for it).
const char kPublicKey[] = "-----BEGIN PUBLIC KEY-----\n"
                          "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEGX1d/9W8Z2AqlKNnTyKyOqF9h3x8\n"
                          "bSQouSR429f4emWZrRx271q0XPFs+WXccJHDvmZppfGCWTZBbvFCuMkJMA==\n"
                          "-----END PUBLIC KEY-----\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = ::memfd_create("package", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    // Both ways of running the checksum pass give the checksum of the bytes
    // from offset 4096; with a digest the same pass also gives the SHA-256 of
    // the whole file with the signature field zeroed, and its first bytes.
    const uint32_t region =
        size > 4096 ? UPDATE_CrcRun(CRC_PATH_ONE_TABLE, data + 4096, size - 4096, kCrcInit)
                    : kCrcInit;
    std::string zeroed(reinterpret_cast<const char*>(data), size);
    for (std::size_t i = kSignatureOffset; i < kSignatureOffset + kSignatureSize && i < size; ++i) {
        zeroed[i] = '\0';
    }
    uint8_t sha[kSha256Size];
    wc_Sha256Hash(reinterpret_cast<const uint8_t*>(zeroed.data()),
                  static_cast<word32>(zeroed.size()), sha);
    auto digest = std::make_unique<PACKAGE_DIGEST_S>();
    for (auto pass : {crcimpl::CRC_PASS_SPLIT, crcimpl::CRC_PASS_SEQUENTIAL}) {
        uint32_t got = 0;
        if (crcimpl::CountFdCrc(fd, &got, pass) != 0 || got != region) {
            std::abort();
        }
        if (crcimpl::CountFdCrc(fd, &got, pass, digest.get()) != 0 || got != region ||
            std::memcmp(digest->Hash, sha, sizeof sha) != 0 || digest->Size != size ||
            std::memcmp(digest->Start, data, std::min<std::size_t>(size, kPackageStartKept)) != 0) {
            std::abort();
        }
    }
    // The signature field as the recorder reads it, and its check with a key.
    PACKAGE_SIGNATURE_S sig;
    if (UPDATE_ParseSignature(digest->Start + kSignatureOffset, sig) == SIGNATURE_PRESENT) {
        uint8_t field[kSignatureSize];
        if (UPDATE_FormatSignature(sig, field) != 0 ||
            std::memcmp(field, digest->Start + kSignatureOffset, sizeof field) != 0) {
            std::abort();
        }
        static PUBLIC_KEY_S key = [] {
            PUBLIC_KEY_S k;
            if (UPDATE_PublicKeyFromPem(kPublicKey, sizeof kPublicKey - 1, k) != 0) {
                std::abort();
            }
            return k;
        }();
        std::memcpy(sig.KeyId, key.Id, kKeyIdSize);
        if (UPDATE_VerifyDigest(key, sig, digest->Hash) < 0) {
            std::abort();
        }
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    VersionHead head;
    BoardList boards;
    if (UPDATE_ReadPackageHead(path.c_str(), head, boards) == 0) {
        PACKAGE_HEAD_S h = UPDATE_SplitVersionHead(head.view());
        uint32_t expected = h.FieldCount >= 4 ? UPDATE_CrcSumValue(h.CrcSum.view()) : 0;
        UPDATE_CheckCrc(expected, path.c_str());
    }

    SUB_IMAGE_TABLE_S table = UPDATE_GetFileStruct(path.c_str());
    if (table) {
        if (table.Held > table.Count || table.Held > UPDATE_ConsultedRecords()) {
            std::abort();
        }
        for (uint32_t bits : {0x0e3u, 0x0a3u, 0x004u, 0x150u, 0xfffu}) {
            UPDATE_CheckPackageRecords(table, path.c_str(), bits);
        }
        for (int64_t i = -1; i <= static_cast<int64_t>(table.Held) + 1 && i < 64; ++i) {
            FILE_STRUCT_S r = UPDATE_GetSubImage(table, i);
            if (r.FileName.size() > kRecordNameSize) {
                std::abort();
            }
            if ((i < 0 || i >= static_cast<int64_t>(table.Held)) && r.FileLength != 0) {
                std::abort();
            }
        }
        if (UPDATE_GetSubImage(table, table.Count).FileLength != 0) {
            std::abort();
        }
    }
    ::close(fd);

    uint32_t want = UPDATE_CrcRun(CRC_PATH_ONE_TABLE, data, size, kCrcInit);
    for (int p = CRC_PATH_TABLE; p < CRC_PATH_COUNT; ++p) {
        auto crcPath = static_cast<CrcPath>(p);
        if (UPDATE_CrcPathAvailable(crcPath) &&
            UPDATE_CrcRun(crcPath, data, size, kCrcInit) != want) {
            std::abort();
        }
    }
    return 0;
}
