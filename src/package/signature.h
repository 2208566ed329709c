// The package signature: an ECDSA P-256 signature over the SHA-256 of the
// whole package file with the signature field itself zeroed.
//
// The field is the unused tail of the compatible-board list: bytes 1920-2047,
// after the list's terminating zero, outside the checksummed region. A
// recorder reads the list only up to that zero, so the field is invisible to
// every reader of the board list, old or new. Layout (numbers little-endian):
//
//     1920   8  magic "PKGSIG" 0x01 0x00 (format 1)
//     1928   8  key identifier: the first 8 bytes of the SHA-256 of the
//               signing key's public key, DER SubjectPublicKeyInfo
//     1936   2  length of the DER signature (8 to 72)
//     1938  72  the signature, DER ECDSA-Sig-Value, zero-padded
//     2010  38  zero
//
// All zero: the package is not signed. The signature is the standard one over
// SHA-256 of the bytes, so any ECDSA tool checks it on the file with the field
// zeroed. Crypto is wolfSSL's wolfCrypt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/package.h"
#include "run/text.h"

constexpr uint32_t kSignatureOffset = 1920;
constexpr uint32_t kSignatureSize = 128;
constexpr std::size_t kSignatureMagicSize = 8;
constexpr uint8_t kSignatureMagic[kSignatureMagicSize] = {'P', 'K', 'G', 'S', 'I', 'G', 1, 0};
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kSignatureDerMin = 8;
constexpr std::size_t kSignatureDerMax = 72;
constexpr std::size_t kSha256Size = 32;
// The largest public key file read, and the largest DER public key kept.
constexpr std::size_t kPublicKeyPemMax = 16384;
constexpr std::size_t kPublicKeyDerMax = 256;

static_assert(kSignatureOffset + kSignatureSize == kPackageCountOffset,
              "the field ends where the board list ends");
static_assert(kSignatureOffset > kPackageBoardListOffset, "the field lies in the board list");

// The board list's text must end (its zero) before the field: at most this
// many characters.
constexpr std::size_t kSignableBoardListText = kSignatureOffset - kPackageBoardListOffset - 1;

using KeyId = uint8_t[kKeyIdSize];
// A key identifier as 16 lower-case hexadecimal digits.
using KeyIdText = Text<2 * kKeyIdSize + 1>;
KeyIdText UPDATE_KeyIdText(const uint8_t* id);

enum SignatureField : int {
    SIGNATURE_ABSENT = 0,    // the field is all zero: not signed
    SIGNATURE_PRESENT = 1,   // a well-formed signature field
    SIGNATURE_MALFORMED = 2, // anything else
};

struct PACKAGE_SIGNATURE_S {
    uint8_t KeyId[kKeyIdSize] = {};
    uint8_t Der[kSignatureDerMax] = {};
    std::size_t DerLength = 0;
};

// Reads the 128-byte field.
SignatureField UPDATE_ParseSignature(const uint8_t* field, PACKAGE_SIGNATURE_S& out);
// Writes the 128-byte field. 0, or -1 when the signature's length is outside
// 8-72 bytes (nothing written then).
int UPDATE_FormatSignature(const PACKAGE_SIGNATURE_S& sig, uint8_t* field);
// Whether the board list (the package's 1792 bytes from offset 256) ends
// before the field, so that the field can hold a signature.
bool UPDATE_BoardListLeavesField(const uint8_t* boardList);

// --- One read pass over a package ---

// The first bytes of a package that the pass keeps: the head, the board list
// and the sub-image table as far as the command ever consults it.
constexpr std::size_t kPackageStartKept = 8192;

struct PACKAGE_DIGEST_S {
    uint8_t Hash[kSha256Size] = {}; // SHA-256 of the whole file, the field zeroed
    // The file's first bytes as the pass read them (zero past the end of the
    // file), the signature field as the file holds it.
    uint8_t Start[kPackageStartKept] = {};
    uint64_t Size = 0; // bytes the pass read in all
};

// The checksum of an open package from offset 4096 (as UPDATE_CountFileCrc)
// and, in the same read pass, the SHA-256 of the whole file with the field
// zeroed: the region's blocks are hashed in file order as the checksum
// workers read them. 0, or -1 (the checksum's own messages).
int UPDATE_CountFileDigest(int fd, uint32_t* crc, PACKAGE_DIGEST_S& digest);

// --- Keys and the signature check ---

// A public key: its DER SubjectPublicKeyInfo and identifier.
struct PUBLIC_KEY_S {
    uint8_t Der[kPublicKeyDerMax] = {};
    std::size_t DerLength = 0;
    uint8_t Id[kKeyIdSize] = {};
};

// Takes a PEM "PUBLIC KEY" (as "openssl ec -pubout" writes it). 0, or -1 when
// the text holds no EC P-256 public key.
int UPDATE_PublicKeyFromPem(const char* pem, std::size_t length, PUBLIC_KEY_S& key);
// The identifier of a DER SubjectPublicKeyInfo.
void UPDATE_KeyIdOf(const uint8_t* der, std::size_t length, uint8_t* id);
// 1 when the signature over the digest holds for the key, 0 when it does not,
// -1 when the key cannot be used.
int UPDATE_VerifyDigest(const PUBLIC_KEY_S& key, const PACKAGE_SIGNATURE_S& sig,
                        const uint8_t* sha256);
