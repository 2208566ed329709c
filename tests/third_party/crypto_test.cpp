// wolfCrypt as the static build compiles it: known answers that another
// implementation made, so that a header configured unlike the library (its
// types laid out differently) or a wrong assembly path of the target fails.
#include <wolfssl/options.h>

#include <wolfssl/wolfcrypt/asn_public.h>
#include <wolfssl/wolfcrypt/ecc.h>
#include <wolfssl/wolfcrypt/random.h>
#include <wolfssl/wolfcrypt/sha256.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const char* hex) {
    Bytes out;
    for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

Bytes DigestOf(const std::string& data, std::size_t piece) {
    wc_Sha256 sha;
    EXPECT_EQ(wc_InitSha256(&sha), 0);
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t n = std::min(piece, data.size() - at);
        EXPECT_EQ(wc_Sha256Update(&sha, reinterpret_cast<const byte*>(data.data() + at),
                                  static_cast<word32>(n)),
                  0);
    }
    Bytes digest(WC_SHA256_DIGEST_SIZE);
    EXPECT_EQ(wc_Sha256Final(&sha, digest.data()), 0);
    wc_Sha256Free(&sha);
    return digest;
}

// A test key made with openssl ecparam -name prime256v1 -genkey, and the
// signature openssl dgst -sha256 -sign made with it over "abc".
constexpr char kPrivatePem[] = "-----BEGIN EC PRIVATE KEY-----\n"
                               "MHcCAQEEIHNzwuBdqi1vhhV+hxCvM/k2BHRBE2T8ThGj36Sb64kyoAoGCCqGSM49\n"
                               "AwEHoUQDQgAE5Oi9AW+O2v3T3DJ/y8dtgsKzV1CXs7ETkSoKmQwVPjGGNapBap/C\n"
                               "ZrG67/JFK3aN8WzUp6TTwJjDHuCxz2KIXQ==\n"
                               "-----END EC PRIVATE KEY-----\n";
constexpr char kPkcs8Pem[] = "-----BEGIN PRIVATE KEY-----\n"
                             "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgc3PC4F2qLW+GFX6H\n"
                             "EK8z+TYEdEETZPxOEaPfpJvriTKhRANCAATk6L0Bb47a/dPcMn/Lx22CwrNXUJez\n"
                             "sRORKgqZDBU+MYY1qkFqn8Jmsbrv8kUrdo3xbNSnpNPAmMMe4LHPYohd\n"
                             "-----END PRIVATE KEY-----\n";
constexpr char kPublicPem[] = "-----BEGIN PUBLIC KEY-----\n"
                              "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE5Oi9AW+O2v3T3DJ/y8dtgsKzV1CX\n"
                              "s7ETkSoKmQwVPjGGNapBap/CZrG67/JFK3aN8WzUp6TTwJjDHuCxz2KIXQ==\n"
                              "-----END PUBLIC KEY-----\n";
constexpr char kSignatureOfAbc[] =
    "30460221009a8d8490174f3eba7d831ab058aab4441335ca0eeca28a280495c5f5010c3492"
    "022100c28a4263bff6ab986c9083d7b593ce4c88c3abc96287f4a92e8330d9c6568a2c";

struct EccKey {
    ecc_key key;
    EccKey() { wc_ecc_init(&key); }
    ~EccKey() { wc_ecc_free(&key); }
    EccKey(const EccKey&) = delete;
    EccKey& operator=(const EccKey&) = delete;
};

Bytes PublicDer() {
    Bytes der(256);
    const int n =
        wc_PubKeyPemToDer(reinterpret_cast<const unsigned char*>(kPublicPem), sizeof kPublicPem - 1,
                          der.data(), static_cast<int>(der.size()));
    der.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return der;
}

bool LoadPublic(EccKey& k) {
    Bytes der = PublicDer();
    word32 at = 0;
    return !der.empty() &&
           wc_EccPublicKeyDecode(der.data(), &at, &k.key, static_cast<word32>(der.size())) == 0;
}

bool LoadPrivate(EccKey& k, const char* pem = kPrivatePem) {
    Bytes der(256);
    const int n = wc_KeyPemToDer(reinterpret_cast<const unsigned char*>(pem),
                                 static_cast<int>(std::strlen(pem)), der.data(),
                                 static_cast<int>(der.size()), nullptr);
    if (n <= 0) {
        return false;
    }
    word32 at = 0;
    return wc_EccPrivateKeyDecode(der.data(), &at, &k.key, static_cast<word32>(n)) == 0;
}

bool Verifies(const Bytes& signature, const Bytes& digest) {
    EccKey pub;
    EXPECT_TRUE(LoadPublic(pub));
    int verified = 0;
    const int rc =
        wc_ecc_verify_hash(signature.data(), static_cast<word32>(signature.size()), digest.data(),
                           static_cast<word32>(digest.size()), &verified, &pub.key);
    return rc == 0 && verified == 1;
}

TEST(ThirdPartyCrypto, HeadersDescribeTheLibrary) {
    // The integer sizes that the headers lay the math types out with.
    EXPECT_TRUE(CheckCtcSettings());
}

TEST(ThirdPartyCrypto, Sha256KnownAnswersInAnyPieces) {
    const struct {
        std::string data;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{4096}}) {
            if (piece == 1 && c.data.size() > 1000) {
                continue;
            }
            EXPECT_EQ(DigestOf(c.data, piece), FromHex(c.digest))
                << c.data.substr(0, 8) << " in pieces of " << piece;
        }
        Bytes once(WC_SHA256_DIGEST_SIZE);
        ASSERT_EQ(wc_Sha256Hash(reinterpret_cast<const byte*>(c.data.data()),
                                static_cast<word32>(c.data.size()), once.data()),
                  0);
        EXPECT_EQ(once, FromHex(c.digest));
    }
}

TEST(ThirdPartyCrypto, EcdsaP256VerifiesAnotherImplementationsSignature) {
    const Bytes digest = DigestOf("abc", 3);
    const Bytes signature = FromHex(kSignatureOfAbc);
    EXPECT_TRUE(Verifies(signature, digest));
    Bytes changed = signature;
    changed[20] ^= 0x01;
    EXPECT_FALSE(Verifies(changed, digest));
    EXPECT_FALSE(Verifies(signature, DigestOf("abd", 3)));
}

// A private key in either PEM form gives the public key that openssl wrote,
// in the same DER form (the key identifier is a digest of it).
TEST(ThirdPartyCrypto, PrivateKeyInEitherPemFormGivesItsPublicKey) {
    for (const char* pem : {kPrivatePem, kPkcs8Pem}) {
        EccKey priv;
        ASSERT_TRUE(LoadPrivate(priv, pem)) << pem;
        EXPECT_EQ(wc_ecc_get_curve_id(priv.key.idx), ECC_SECP256R1);
        ASSERT_EQ(wc_ecc_make_pub(&priv.key, nullptr), 0);
        Bytes der(256);
        const int n =
            wc_EccPublicKeyToDer(&priv.key, der.data(), static_cast<word32>(der.size()), 1);
        ASSERT_GT(n, 0);
        der.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(der, PublicDer());
    }
}

TEST(ThirdPartyCrypto, EcdsaP256SignsWithAPemKey) {
    EccKey priv;
    ASSERT_TRUE(LoadPrivate(priv));
    WC_RNG rng;
    ASSERT_EQ(wc_InitRng(&rng), 0);
    ASSERT_EQ(wc_ecc_set_rng(&priv.key, &rng), 0);
    const Bytes digest = DigestOf("signed here", 11);
    Bytes signature(ECC_MAX_SIG_SIZE);
    word32 length = static_cast<word32>(signature.size());
    ASSERT_EQ(wc_ecc_sign_hash(digest.data(), static_cast<word32>(digest.size()), signature.data(),
                               &length, &rng, &priv.key),
              0);
    wc_FreeRng(&rng);
    signature.resize(length);
    EXPECT_TRUE(Verifies(signature, digest));
}

} // namespace
