/*
 * Converts the 128-byte signature field to and from PACKAGE_SIGNATURE_S, loads P-256 public keys
 * from PEM, and checks an ECDSA signature against a SHA-256 with wolfCrypt. Parsing and formatting
 * share the offsets below, so what one writes the other accepts. Loading a key and verifying with
 * it both go through DecodeP256, which holds the curve rule in one place.
 */
#include "package/signature.h"

#include <cstring>

#include "package/ecc_key.h"

// wolfSSL's build options come first: they decide what its headers declare.
#include <wolfssl/options.h>

#include <wolfssl/wolfcrypt/asn_public.h>
#include <wolfssl/wolfcrypt/ecc.h>
#include <wolfssl/wolfcrypt/hash.h>
#include <wolfssl/wolfcrypt/sha256.h>

namespace {

// Offsets count from the start of the field, not of the package: identifier 8, length 16, DER 18,
// padding 90.
constexpr std::size_t kIdAt = kSignatureMagicSize;
constexpr std::size_t kLengthAt = kIdAt + kKeyIdSize;
constexpr std::size_t kDerAt = kLengthAt + 2;
constexpr std::size_t kPaddingAt = kDerAt + kSignatureDerMax;
static_assert(kPaddingAt <= kSignatureSize, "the field's parts fit its 128 bytes");

bool AllZero(const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Whether the DER SubjectPublicKeyInfo holds an EC P-256 public key; decodes
// it into key.
bool DecodeP256(const uint8_t* der, std::size_t length, EccKey& key) {
    // The length is bounded before it is narrowed to word32; length 0 also turns away a
    // PUBLIC_KEY_S that was never filled.
    if (!key.Ready || length == 0 || length > kPublicKeyDerMax) {
        return false;
    }
    word32 at = 0;
    if (wc_EccPublicKeyDecode(der, &at, &key.Key, static_cast<word32>(length)) != 0) {
        return false;
    }
    // The decoder accepts other curves too, so the curve is checked after it.
    return wc_ecc_get_curve_id(key.Key.idx) == ECC_SECP256R1;
}

} // namespace

KeyIdText UPDATE_KeyIdText(const uint8_t* id) {
    KeyIdText text;
    for (std::size_t i = 0; i < kKeyIdSize; ++i) {
        text.appendf("%02x", id[i]);
    }
    return text;
}

SignatureField UPDATE_ParseSignature(const uint8_t* field, PACKAGE_SIGNATURE_S& out) {
    out = PACKAGE_SIGNATURE_S{};
    // This test must precede the magic test, which would call an unsigned package malformed.
    if (AllZero(field, kSignatureSize)) {
        return SIGNATURE_ABSENT;
    }
    if (std::memcmp(field, kSignatureMagic, kSignatureMagicSize) != 0) {
        return SIGNATURE_MALFORMED;
    }
    const std::size_t length = static_cast<std::size_t>(field[kLengthAt]) |
                               (static_cast<std::size_t>(field[kLengthAt + 1]) << 8);
    // The length is bounded first, so the subtraction cannot wrap. With length 70, the 128 - 18 -
    // 70 = 40 bytes after the signature must be zero.
    if (length < kSignatureDerMin || length > kSignatureDerMax ||
        !AllZero(field + kDerAt + length, kSignatureSize - kDerAt - length)) {
        return SIGNATURE_MALFORMED;
    }
    std::memcpy(out.KeyId, field + kIdAt, kKeyIdSize);
    std::memcpy(out.Der, field + kDerAt, length);
    out.DerLength = length;
    return SIGNATURE_PRESENT;
}

int UPDATE_FormatSignature(const PACKAGE_SIGNATURE_S& sig, uint8_t* field) {
    if (sig.DerLength < kSignatureDerMin || sig.DerLength > kSignatureDerMax) {
        return -1;
    }
    // Clearing first supplies the zero padding that UPDATE_ParseSignature demands after a short
    // signature.
    std::memset(field, 0, kSignatureSize);
    std::memcpy(field, kSignatureMagic, kSignatureMagicSize);
    std::memcpy(field + kIdAt, sig.KeyId, kKeyIdSize);
    field[kLengthAt] = static_cast<uint8_t>(sig.DerLength);
    field[kLengthAt + 1] = static_cast<uint8_t>(sig.DerLength >> 8);
    std::memcpy(field + kDerAt, sig.Der, sig.DerLength);
    return 0;
}

bool UPDATE_BoardListLeavesField(const uint8_t* boardList) {
    // A list with no terminating zero counts as 1792 characters, over the limit of 1663, and is
    // refused.
    return ::strnlen(reinterpret_cast<const char*>(boardList), kPackageBoardListSize) <=
           kSignableBoardListText;
}

void UPDATE_KeyIdOf(const uint8_t* der, std::size_t length, uint8_t* id) {
    uint8_t hash[kSha256Size] = {};
    // The hash needs a full 32-byte buffer; id has room for only 8.
    wc_Sha256Hash(der, static_cast<word32>(length), hash);
    std::memcpy(id, hash, kKeyIdSize);
}

int UPDATE_PublicKeyFromPem(const char* pem, std::size_t length, PUBLIC_KEY_S& key) {
    key = PUBLIC_KEY_S{};
    if (length == 0 || length > kPublicKeyPemMax) {
        return -1;
    }
    int n = wc_PubKeyPemToDer(reinterpret_cast<const unsigned char*>(pem), static_cast<int>(length),
                              key.Der, sizeof key.Der);
    if (n <= 0) {
        return -1;
    }
    EccKey decoded;
    if (!DecodeP256(key.Der, static_cast<std::size_t>(n), decoded)) {
        key = PUBLIC_KEY_S{};
        return -1;
    }
    // DerLength is set only once the key has decoded, so a refused key keeps length 0.
    key.DerLength = static_cast<std::size_t>(n);
    UPDATE_KeyIdOf(key.Der, key.DerLength, key.Id);
    return 0;
}

int UPDATE_VerifyDigest(const PUBLIC_KEY_S& key, const PACKAGE_SIGNATURE_S& sig,
                        const uint8_t* sha256) {
    EccKey decoded;
    if (!DecodeP256(key.Der, key.DerLength, decoded)) {
        return -1;
    }
    int holds = 0;
    // The return code tells whether the check could run, holds whether the signature matched; both
    // are needed.
    if (wc_ecc_verify_hash(sig.Der, static_cast<word32>(sig.DerLength), sha256, kSha256Size, &holds,
                           &decoded.Key) != 0) {
        return 0; // not a signature this key can have made (bad encoding, out of range)
    }
    return holds == 1 ? 1 : 0;
}
