/*
 * Signs packages with an EC P-256 key read from a PEM file, and checks such signatures. Signing
 * works on a copy beside the package: the copy is digested, examined by Unsignable, given its
 * signature field, flushed and then renamed over the original, so a failure before the rename
 * leaves the original as it was. Verifying digests the file the same way, compares the key id in
 * the field with the given key's and only then checks the signature itself. A loaded signing key
 * is kept as DER and decoded again for each signature.
 */
#include "pkgsign.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "package/ecc_key.h"
#include "package/package.h"
#include "run/fd.h"
#include "version/head.h"

// wolfSSL's build options come first: they decide what its headers declare.
#include <wolfssl/options.h>

#include <wolfssl/wolfcrypt/asn_public.h>
#include <wolfssl/wolfcrypt/ecc.h>
#include <wolfssl/wolfcrypt/random.h>

namespace {

// A random generator, freed on every way out.
struct Rng {
    // Ready tells whether initialisation succeeded; the destructor frees the generator only then,
    // and users must test it before use. Copying is deleted because two copies would free the same
    // state twice.
    WC_RNG Gen;
    bool Ready = false;
    Rng() { Ready = wc_InitRng(&Gen) == 0; }
    ~Rng() {
        if (Ready) {
            wc_FreeRng(&Gen);
        }
    }
    Rng(const Rng&) = delete;
    Rng& operator=(const Rng&) = delete;
};

// Serves private and public keys alike, with one size limit; a file of exactly kPublicKeyPemMax
// bytes is still accepted.
bool ReadSmallFile(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    if (text.size() > kPublicKeyPemMax) {
        error = path + ": larger than a key file (" + std::to_string(kPublicKeyPemMax) + " bytes)";
        return false;
    }
    return true;
}

// Decodes a DER private key (SEC1 or PKCS#8) of curve P-256 into key.
bool DecodePrivate(const std::vector<uint8_t>& der, EccKey& key) {
    word32 at = 0;
    // The order matters: the key must be initialised before decoding, and its curve index means
    // something only after decoding. The curve test is needed because the decoder can also accept
    // keys of other curves.
    return key.Ready &&
           wc_EccPrivateKeyDecode(der.data(), &at, &key.Key, static_cast<word32>(der.size())) ==
               0 &&
           wc_ecc_get_curve_id(key.Key.idx) == ECC_SECP256R1;
}

std::string Id(const uint8_t* id) {
    return UPDATE_KeyIdText(id).c_str();
}

// Copies the open file src to dst whole. 0, or errno.
int CopyAll(int src, int dst) {
    // Reads at explicit offsets but writes from dst's own position, so dst has to be at its start,
    // as a newly created file is.
    IoBuffer buf = FUNC_AllocIoBuffer(kPackageBufferSize);
    if (!buf) {
        return ENOMEM;
    }
    for (off_t at = 0;;) {
        ssize_t n = FUNC_PReadFull(src, buf.get(), kPackageBufferSize, at);
        if (n < 0) {
            // A failed read can leave errno at 0, which the caller would take for success, so EIO
            // stands in.
            return errno != 0 ? errno : EIO;
        }
        if (n == 0) {
            return 0;
        }
        if (FUNC_WriteFull(dst, buf.get(), static_cast<std::size_t>(n)) != 0) {
            return errno != 0 ? errno : EIO;
        }
        at += n;
    }
}

// Why the copy of a package cannot be signed as it is, or empty.
std::string Unsignable(const PACKAGE_DIGEST_S& digest, uint32_t crc) {
    // Comes first because the checks below read the head, the board list and the signature field
    // at fixed offsets from Start.
    if (digest.Size < kPackageCountOffset) {
        return "it ends at byte " + std::to_string(digest.Size) + ", before its board list does (" +
               std::to_string(kPackageCountOffset) + ")";
    }
    if (!UPDATE_BoardListLeavesField(digest.Start + kPackageBoardListOffset)) {
        const std::size_t used =
            ::strnlen(reinterpret_cast<const char*>(digest.Start + kPackageBoardListOffset),
                      kPackageBoardListSize);
        return "its board list (" + std::to_string(used) +
               " characters) reaches into bytes 1920-2047, where the signature goes (at most " +
               std::to_string(kSignableBoardListText) + " characters leave room)";
    }
    // An absent or well-formed signature passes, so a signed package can be signed again and the
    // new field replaces the old one. Other data in these bytes is refused rather than
    // overwritten.
    PACKAGE_SIGNATURE_S old;
    if (UPDATE_ParseSignature(digest.Start + kSignatureOffset, old) == SIGNATURE_MALFORMED) {
        return "bytes 1920-2047 hold data that is not a signature";
    }
    // The head may fill its whole area without a terminator, so its length is bounded by
    // kPackageHeadSize.
    const char* head = reinterpret_cast<const char*>(digest.Start);
    PACKAGE_HEAD_S fields =
        UPDATE_SplitVersionHead(std::string_view(head, ::strnlen(head, kPackageHeadSize)));
    // The checksum is field 3 counting from 0, so a head needs at least four fields to have one;
    // with fewer, 0 is compared instead.
    uint32_t expected = fields.FieldCount >= 4 ? UPDATE_CrcSumValue(fields.CrcSum.view()) : 0;
    if (expected != crc) {
        return "its checksum does not hold (the recorder refuses it)";
    }
    return "";
}

} // namespace

bool PKG_LoadSigningKey(const std::string& path, PKG_SIGNING_KEY_S& key, std::string& error) {
    key = PKG_SIGNING_KEY_S{};
    std::string pem;
    if (!ReadSmallFile(path, pem, error)) {
        return false;
    }
    // Base64 turns 3 bytes into 4 characters, so the DER is shorter than its PEM: 121 bytes take
    // 164 characters before the header lines. The extra byte keeps the buffer non-empty for an
    // empty file.
    std::vector<uint8_t> der(pem.size() + 1);
    int n = wc_KeyPemToDer(reinterpret_cast<const unsigned char*>(pem.data()),
                           static_cast<int>(pem.size()), der.data(), static_cast<int>(der.size()),
                           nullptr);
    if (n <= 0) {
        error = path + ": no unencrypted PEM private key in it";
        return false;
    }
    // Cut to the decoded length, because DecodePrivate and later PKG_SignDigest pass the vector's
    // size on as the key's length.
    der.resize(static_cast<std::size_t>(n));
    EccKey decoded;
    if (!DecodePrivate(der, decoded)) {
        error = path + ": not an EC P-256 (prime256v1) private key";
        return false;
    }
    // A key without its public part gets it computed.
    int m = wc_EccPublicKeyToDer(&decoded.Key, key.Public.Der, sizeof key.Public.Der, 1);
    // The null argument makes wolfSSL store the computed point in the key itself, so the same
    // export can then be tried again.
    if (m <= 0 && wc_ecc_make_pub(&decoded.Key, nullptr) == 0) {
        m = wc_EccPublicKeyToDer(&decoded.Key, key.Public.Der, sizeof key.Public.Der, 1);
    }
    if (m <= 0) {
        error = path + ": its public key cannot be derived";
        return false;
    }
    key.Public.DerLength = static_cast<std::size_t>(m);
    // The id is derived from the public part, so it can be matched with the id of a separately
    // loaded public key.
    UPDATE_KeyIdOf(key.Public.Der, key.Public.DerLength, key.Public.Id);
    key.PrivateDer = std::move(der);
    return true;
}

bool PKG_LoadPublicKey(const std::string& path, PUBLIC_KEY_S& key, std::string& error) {
    std::string pem;
    if (!ReadSmallFile(path, pem, error)) {
        return false;
    }
    if (UPDATE_PublicKeyFromPem(pem.data(), pem.size(), key) != 0) {
        error = path + ": not a PEM EC P-256 public key (\"PUBLIC KEY\")";
        return false;
    }
    return true;
}

// sha256 must point to kSha256Size bytes: the hash itself, not the data to be hashed. On failure
// sig must not be used.
bool PKG_SignDigest(const PKG_SIGNING_KEY_S& key, const uint8_t* sha256, PACKAGE_SIGNATURE_S& sig,
                    std::string& error) {
    sig = PACKAGE_SIGNATURE_S{};
    EccKey decoded;
    Rng rng;
    // The key keeps a pointer to the generator, so rng has to live until signing is done.
    if (!rng.Ready || !DecodePrivate(key.PrivateDer, decoded) ||
        wc_ecc_set_rng(&decoded.Key, &rng.Gen) != 0) {
        error = "the signing key cannot be used";
        return false;
    }
    // Goes in as the buffer's capacity and comes back as the signature's length. That length
    // varies, because DER drops leading zero bytes and adds one when the top bit is set: at most 2
    // + 2 * (2 + 33) = 72 bytes for P-256.
    word32 length = sizeof sig.Der;
    if (wc_ecc_sign_hash(sha256, kSha256Size, sig.Der, &length, &rng.Gen, &decoded.Key) != 0 ||
        length < kSignatureDerMin || length > kSignatureDerMax) {
        error = "signing failed";
        return false;
    }
    sig.DerLength = length;
    std::memcpy(sig.KeyId, key.Public.Id, kKeyIdSize);
    return true;
}

// PKG_SIGN_REFUSED means the package itself is unfit to be signed; PKG_SIGN_ERROR covers file and
// key failures.
PKG_SIGN_E PKG_SignFile(const std::string& path, const PKG_SIGNING_KEY_S& key,
                        std::string& message) {
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st = {};
    if (!in.ok() || ::fstat(in.get(), &st) != 0) {
        message = path + ": " + std::strerror(errno);
        return PKG_SIGN_ERROR;
    }
    if (!S_ISREG(st.st_mode)) {
        message = path + ": not a regular file";
        return PKG_SIGN_ERROR;
    }
    // The copy is what gets signed and renamed into place: the signature
    // covers exactly the bytes that land.
    std::string temp = path + ".sign.XXXXXX";
    // Created in the package's own folder because rename cannot cross file systems. mkostemp
    // writes the final name into temp, and the file starts out private to its owner, hence the
    // fchmod below.
    UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (!out.ok()) {
        message = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return PKG_SIGN_ERROR;
    }
    // For use once the temporary file exists. The message is built before the call, so its errno
    // text is read before unlink can change errno.
    auto fail = [&](PKG_SIGN_E result, const std::string& why) {
        ::unlink(temp.c_str());
        message = why;
        return result;
    };
    if (int err = CopyAll(in.get(), out.get()); err != 0) {
        return fail(PKG_SIGN_ERROR, "cannot copy " + path + ": " + std::strerror(err));
    }
    auto digest = std::make_unique<PACKAGE_DIGEST_S>();
    uint32_t crc = 0;
    if (UPDATE_CountFileDigest(out.get(), &crc, *digest) != 0) {
        return fail(PKG_SIGN_ERROR, "cannot read the copy of " + path);
    }
    if (std::string why = Unsignable(*digest, crc); !why.empty()) {
        return fail(PKG_SIGN_REFUSED, path + " cannot be signed: " + why);
    }
    PACKAGE_SIGNATURE_S sig;
    std::string error;
    // The hash is taken before the field is written, while verifying takes it afterwards. The
    // digest therefore must not depend on the signature field's contents.
    if (!PKG_SignDigest(key, digest->Hash, sig, error)) {
        return fail(PKG_SIGN_ERROR, error);
    }
    uint8_t field[kSignatureSize];
    UPDATE_FormatSignature(sig, field);
    // The field lies at bytes 1920-2047 and the package checksum covers bytes from 4096 on, so
    // writing it does not upset the checksum just tested. Mode and data are settled and flushed
    // before the rename, so that a crash does not leave the package's name on a half-written file.
    if (FUNC_PWriteFull(out.get(), field, sizeof field, kSignatureOffset) != 0 ||
        ::fchmod(out.get(), st.st_mode & 07777) != 0 || ::fsync(out.get()) != 0) {
        return fail(PKG_SIGN_ERROR, temp + ": " + std::strerror(errno));
    }
    out.reset();
    // Replaces the package in one step: others opening the path get either the old file or the
    // signed one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return fail(PKG_SIGN_ERROR,
                    "cannot rename " + temp + " to " + path + ": " + std::strerror(errno));
    }
    message = "signed " + path + " with key " + Id(key.Public.Id);
    return PKG_SIGNED;
}

// PKG_VERIFY_ERROR means the file could not be opened or read. An unsigned package, a malformed
// field, another key and a wrong signature all give PKG_VERIFY_FAILS and differ in the message.
PKG_VERIFY_E PKG_VerifyFile(const std::string& path, const PUBLIC_KEY_S& key,
                            std::string& message) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        message = path + ": " + std::strerror(errno);
        return PKG_VERIFY_ERROR;
    }
    auto digest = std::make_unique<PACKAGE_DIGEST_S>();
    uint32_t crc = 0;
    if (UPDATE_CountFileDigest(fd.get(), &crc, *digest) != 0) {
        message = "cannot read " + path;
        return PKG_VERIFY_ERROR;
    }
    PACKAGE_SIGNATURE_S sig;
    switch (UPDATE_ParseSignature(digest->Start + kSignatureOffset, sig)) {
    case SIGNATURE_ABSENT:
        message = path + ": not signed";
        return PKG_VERIFY_FAILS;
    case SIGNATURE_MALFORMED:
        message = path + ": the signature field (bytes 1920-2047) is malformed";
        return PKG_VERIFY_FAILS;
    case SIGNATURE_PRESENT:
        break;
    }
    // A matching id proves nothing by itself; it lets the message name the other key instead of
    // reporting a bad signature.
    if (std::memcmp(sig.KeyId, key.Id, kKeyIdSize) != 0) {
        message = path + ": signed by key " + Id(sig.KeyId) + ", not by key " + Id(key.Id);
        return PKG_VERIFY_FAILS;
    }
    // Only 1 counts as valid, so an error code from the check is treated as a failed signature
    // too.
    if (UPDATE_VerifyDigest(key, sig, digest->Hash) != 1) {
        message = path + ": the signature by key " + Id(sig.KeyId) + " does not hold";
        return PKG_VERIFY_FAILS;
    }
    message = path + ": signature by key " + Id(sig.KeyId) + " holds";
    return PKG_VERIFY_HOLDS;
}

// field must point to the whole signature field. No key or hash is at hand here, so the text tells
// which key the field names, not whether the signature holds.
std::string PKG_SignatureSummary(const uint8_t* field) {
    PACKAGE_SIGNATURE_S sig;
    switch (UPDATE_ParseSignature(field, sig)) {
    case SIGNATURE_ABSENT:
        return "signature: none (not signed)";
    case SIGNATURE_MALFORMED:
        return "signature: the field (bytes 1920-2047) is malformed";
    case SIGNATURE_PRESENT:
        break;
    }
    return "signature: signed by key " + Id(sig.KeyId) + " (" + std::to_string(sig.DerLength) +
           "-byte ECDSA P-256 signature; \"pkgtool verify\" checks it)";
}
