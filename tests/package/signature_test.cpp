// Package signatures: the field, the keys, the digest taken in the checksum's
// read pass, the verdict of the recorder's keys, the key directory's rules and
// the package tool's signing of a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "package/crc.h"
#include "package/crc_internal.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/trust.h"
#include "pkgsign.h"
#include "run/fd.h"
#include "run/fsafe.h"
#include "test_files.h"

#include <wolfssl/options.h>

#include <wolfssl/wolfcrypt/hash.h>
#include <wolfssl/wolfcrypt/sha256.h>

namespace {

// The tests follow a package signature from its bytes in the file head to the recorder's verdict
// and the tool that writes it. Helpers make repeatable data, real key pairs through the openssl
// command, and reference hashes to compare with. The digest treats the signature field as zeros,
// so a signature can be added or replaced without changing what it covers. Later tests build on
// this: a digest is taken once from an open file, judged against sets of keys, and compared with
// the head, boards and table the caller already holds.
std::string Bytes(std::size_t n, uint32_t seed) {
    // The output of this generator is fixed by the C++ standard, so a seed gives the same bytes on
    // every run and a failure can be repeated.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

// A key pair made by openssl as the documentation says, in dir: NAME.pem
// (private) and NAME.pub.pem (public).
struct KeyPair {
    std::string Private, Public;
};
KeyPair MakeKeys(const TempDir& dir, const std::string& name,
                 const std::string& curve = "prime256v1") {
    KeyPair k{dir.file(name + ".pem"), dir.file(name + ".pub.pem")};
    // The private key has to come first, since the second command derives the public key from it.
    // The quotes keep paths with spaces in one piece, and only the second command's error output
    // is dropped.
    std::string cmd = "openssl ecparam -name " + curve + " -genkey -noout -out '" + k.Private +
                      "' && openssl ec -in '" + k.Private + "' -pubout -out '" + k.Public +
                      "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return k;
}

PUBLIC_KEY_S PublicKey(const std::string& path) {
    PUBLIC_KEY_S key;
    std::string pem = ReadAll(path);
    EXPECT_EQ(UPDATE_PublicKeyFromPem(pem.data(), pem.size(), key), 0) << path;
    return key;
}

PKG_SIGNING_KEY_S SigningKey(const std::string& path) {
    PKG_SIGNING_KEY_S key;
    std::string error;
    EXPECT_TRUE(PKG_LoadSigningKey(path, key, error)) << error;
    return key;
}

// A one-shot hash that serves as the reference for the digest built up block by block. It returns
// the 32 raw bytes, not text.
std::string HashOf(const std::string& data) {
    uint8_t out[kSha256Size];
    wc_Sha256Hash(reinterpret_cast<const uint8_t*>(data.data()), static_cast<word32>(data.size()),
                  out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string Hex(const void* p, std::size_t n) {
    std::string out;
    // Room for two hex digits and the terminating zero.
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<const uint8_t*>(p)[i]);
        out += two;
    }
    return out;
}
std::string Hex(const std::string& s) {
    return Hex(s.data(), s.size());
}

// What the signature covers: the file with bytes 1920-2047 (as far as it has
// them) zeroed.
std::string Zeroed(std::string data) {
    // The second condition handles files that end early: of 1930 bytes only 1920-1929 are cleared,
    // and a file of 1920 bytes or fewer is left as it is.
    for (std::size_t i = kSignatureOffset; i < kSignatureOffset + kSignatureSize && i < data.size();
         ++i) {
        data[i] = '\0';
    }
    return data;
}

// Filler with the shape of a signature, for tests of the field's layout. No key made it, so it
// must not verify against one.
PACKAGE_SIGNATURE_S SignatureOf(std::size_t derLength, uint8_t fill) {
    PACKAGE_SIGNATURE_S sig;
    std::memset(sig.KeyId, 0xA5, sizeof sig.KeyId);
    std::memset(sig.Der, fill, derLength);
    sig.DerLength = derLength;
    return sig;
}

const char kPackageDesc[] = R"([head]
inner = V1.0.2.1021
public = B1021
[boards]
NVR-A
[image 3]
file = kernel.img
[image 4]
file = program.img
)";

// Both images must exist before the package is built. Together they hold 303000 bytes, more than
// one 256 KiB block, so reading the package crosses a block boundary.
std::string SmallPackage(const TempDir& dir) {
    dir.write("kernel.img", Bytes(3000, 1));
    dir.write("program.img", Bytes(300000, 2));
    return BuildPackage(dir, kPackageDesc);
}

} // namespace

TEST(SignatureField, ParseAndFormat) {
    // Round trips at the length limits.
    for (std::size_t length : {kSignatureDerMin, std::size_t{70}, kSignatureDerMax}) {
        PACKAGE_SIGNATURE_S sig = SignatureOf(length, 0x30);
        uint8_t field[kSignatureSize];
        ASSERT_EQ(UPDATE_FormatSignature(sig, field), 0) << length;
        PACKAGE_SIGNATURE_S back;
        ASSERT_EQ(UPDATE_ParseSignature(field, back), SIGNATURE_PRESENT) << length;
        EXPECT_EQ(back.DerLength, length);
        EXPECT_EQ(std::memcmp(back.KeyId, sig.KeyId, kKeyIdSize), 0);
        EXPECT_EQ(std::memcmp(back.Der, sig.Der, length), 0);
        // The field starts with six letters, the format byte 1 and a zero. The signature's length
        // follows at bytes 16-17, low byte first, and the signature itself starts at byte 18; a
        // length of 70 is stored as 0x46, 0x00.
        EXPECT_EQ(std::memcmp(field, "PKGSIG\x01\x00", 8), 0);
        EXPECT_EQ(field[16] | (field[17] << 8), static_cast<int>(length));
    }
    // Zero and the lengths just outside both limits. The 0x77 filler shows whether a refused call
    // has already touched the caller's buffer.
    for (std::size_t length : {std::size_t{0}, kSignatureDerMin - 1, kSignatureDerMax + 1}) {
        uint8_t field[kSignatureSize];
        std::memset(field, 0x77, sizeof field);
        EXPECT_EQ(UPDATE_FormatSignature(SignatureOf(length, 1), field), -1) << length;
        EXPECT_EQ(field[0], 0x77) << "nothing written for " << length;
    }

    uint8_t zero[kSignatureSize] = {};
    PACKAGE_SIGNATURE_S out;
    // A field of zeros means an unsigned package, which must stay distinct from a damaged
    // signature because the two lead to different verdicts.
    EXPECT_EQ(UPDATE_ParseSignature(zero, out), SIGNATURE_ABSENT);

    // Every change to a well-formed field that leaves it no signature.
    uint8_t good[kSignatureSize];
    ASSERT_EQ(UPDATE_FormatSignature(SignatureOf(70, 0x30), good), 0);
    // Each row changes one byte of a field that is otherwise good. Setting the high length byte to
    // 1 turns 70 into 256 + 70 = 326, and the last two rows show that the bytes after the
    // signature must be zero.
    const struct {
        const char* What;
        std::size_t At;
        uint8_t Value;
    } kBroken[] = {
        {"magic", 0, 'X'},
        {"format byte", 6, 2},
        {"length too small", 16, 7},
        {"length too large", 16, 73},
        {"length high byte", 17, 1},
        {"byte after the signature", 18 + 70, 1},
        {"last byte of the field", kSignatureSize - 1, 1},
    };
    for (const auto& c : kBroken) {
        uint8_t field[kSignatureSize];
        // Every row starts again from the good field, so changes do not add up.
        std::memcpy(field, good, sizeof field);
        field[c.At] = c.Value;
        EXPECT_EQ(UPDATE_ParseSignature(field, out), SIGNATURE_MALFORMED) << c.What;
    }
    // A nonzero byte alone (a package made elsewhere using the tail).
    uint8_t stray[kSignatureSize] = {};
    stray[40] = 1;
    EXPECT_EQ(UPDATE_ParseSignature(stray, out), SIGNATURE_MALFORMED);
}

TEST(SignatureField, BoardListMustEndBeforeTheField) {
    for (std::size_t length : {std::size_t{0}, std::size_t{13}, kSignableBoardListText,
                               kSignableBoardListText + 1, std::size_t{kPackageBoardListSize}}) {
        std::vector<uint8_t> list(kPackageBoardListSize, 0);
        std::memset(list.data(), 'A', length);
        // The list starts at byte 256 of the package and the field at 1920. Text of 1663 bytes
        // ends at 1918 and leaves byte 1919 for its terminating zero; one more byte would push
        // that zero into the field.
        EXPECT_EQ(UPDATE_BoardListLeavesField(list.data()), length <= 1663) << length;
    }
}

TEST(SignatureKeys, PemKeysAndTheirIdentifiers) {
    TempDir dir;
    KeyPair a = MakeKeys(dir, "a");
    PUBLIC_KEY_S key = PublicKey(a.Public);
    // The identifier is the start of the SHA-256 of the DER public key, as
    // openssl writes it.
    std::string cmd = "openssl ec -pubin -in '" + a.Public + "' -outform DER -out '" +
                      dir.file("a.der") + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string der = ReadAll(dir.file("a.der"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key.Der), key.DerLength), der);
    // The expected identifier is computed from openssl's own DER output, so it does not depend on
    // the code under test.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key.Id), kKeyIdSize), HashOf(der).substr(0, 8));
    // Eight bytes written as two hex digits each.
    EXPECT_EQ(UPDATE_KeyIdText(key.Id).size(), 16u);

    // The private key gives the same public key, in either PEM form.
    PKG_SIGNING_KEY_S signing = SigningKey(a.Private);
    // The signing key carries its public half, which must match byte for byte; otherwise the
    // identifier put into a signature would not lead to the right key.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(signing.Public.Der), signing.Public.DerLength),
              der);
    // Rewrites the same private key in the PKCS#8 form, which has a different PEM header and
    // wrapping. The key identifier must come out the same.
    cmd = "openssl pkcs8 -topk8 -nocrypt -in '" + a.Private + "' -out '" + dir.file("a8.pem") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(std::memcmp(SigningKey(dir.file("a8.pem")).Public.Id, key.Id, kKeyIdSize), 0);

    // What is not an EC P-256 public key.
    KeyPair other = MakeKeys(dir, "p384", "secp384r1");
    std::string error;
    PUBLIC_KEY_S none;
    // A private key is refused where a public one is expected, and so is empty text.
    for (const std::string& text :
         {ReadAll(other.Public), ReadAll(a.Private), std::string("not a key"), std::string()}) {
        EXPECT_EQ(UPDATE_PublicKeyFromPem(text.data(), text.size(), none), -1) << text;
    }
    PKG_SIGNING_KEY_S refused;
    EXPECT_FALSE(PKG_LoadSigningKey(other.Private, refused, error));
    // The reverse mix-up: a public key file cannot serve for signing.
    EXPECT_FALSE(PKG_LoadSigningKey(a.Public, refused, error));
}

TEST(SignatureKeys, VerifyADigest) {
    TempDir dir;
    KeyPair a = MakeKeys(dir, "a");
    KeyPair b = MakeKeys(dir, "b");
    // Verification works on a finished hash, so no package file is needed here. The pointer d
    // refers to this string's bytes, which must stay alive while it is used.
    const std::string digest = HashOf("package bytes");
    const auto* d = reinterpret_cast<const uint8_t*>(digest.data());
    PACKAGE_SIGNATURE_S sig;
    std::string error;
    ASSERT_TRUE(PKG_SignDigest(SigningKey(a.Private), d, sig, error)) << error;

    // The result has three values: 1 when the signature holds, 0 when it does not, and -1 when the
    // key itself cannot be used, as with the empty key at the end.
    EXPECT_EQ(UPDATE_VerifyDigest(PublicKey(a.Public), sig, d), 1);
    EXPECT_EQ(UPDATE_VerifyDigest(PublicKey(b.Public), sig, d), 0);
    std::string other = HashOf("other bytes");
    EXPECT_EQ(UPDATE_VerifyDigest(PublicKey(a.Public), sig,
                                  reinterpret_cast<const uint8_t*>(other.data())),
              0);
    PACKAGE_SIGNATURE_S flipped = sig;
    // The last byte belongs to the second of the two numbers in an ECDSA signature. The encoding
    // therefore stays readable and only the value is wrong.
    flipped.Der[flipped.DerLength - 1] ^= 1;
    EXPECT_EQ(UPDATE_VerifyDigest(PublicKey(a.Public), flipped, d), 0);
    // Bytes that do not decode as a signature count as one that does not hold, not as an error.
    EXPECT_EQ(UPDATE_VerifyDigest(PublicKey(a.Public), SignatureOf(70, 0x30), d), 0);
    EXPECT_EQ(UPDATE_VerifyDigest(PUBLIC_KEY_S{}, sig, d), -1);
}

// File sizes around the field, the head and the 256 KiB blocks that the two
// workers hash in turn.
TEST(SignatureDigest, SameAsAOneShotHashInBothPasses) {
    TempDir dir;
    constexpr std::size_t kBlock = kPackageBufferSize;
    const std::string data = Bytes(4096 + 5 * kBlock + 100, 5);
    // All sizes are prefixes of one data string. 1930 ends inside the signature field, 4096 is a
    // head with no payload, and the sizes around 4096 + kBlock end one byte before, at and after a
    // block boundary.
    for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{1920}, std::size_t{1930},
                             std::size_t{2048}, std::size_t{4095}, std::size_t{4096},
                             std::size_t{4097}, std::size_t{8192}, 4096 + kBlock - 1, 4096 + kBlock,
                             4096 + kBlock + 1, 4096 + 2 * kBlock, 4096 + 5 * kBlock + 100}) {
        SCOPED_TRACE("file of " + std::to_string(size) + " bytes");
        const std::string file = data.substr(0, size);
        const std::string path = dir.write("pkg.bin", file);
        // The checksum covers only what follows the 4096-byte head, so a file of that size or less
        // must leave it at its starting value.
        const uint32_t crc = size > 4096 ? UPDATE_CrcRun(CRC_PATH_ONE_TABLE, file.data() + 4096,
                                                         size - 4096, kCrcInit)
                                         : kCrcInit;
        // The kept start is padded with zeros when the file is shorter. It is compared with the
        // unchanged file: the signature field is zeroed for the hash only, and its real bytes have
        // to survive here to be parsed later.
        std::string start = file.substr(0, kPackageStartKept);
        start.resize(kPackageStartKept, '\0');
        for (auto pass : {crcimpl::CRC_PASS_SPLIT, crcimpl::CRC_PASS_SEQUENTIAL}) {
            // Opened again for each pass, so both begin with the file position at 0.
            UniqueFd fd(::open(path.c_str(), O_RDONLY));
            ASSERT_TRUE(fd.ok());
            auto digest = std::make_unique<PACKAGE_DIGEST_S>();
            uint32_t got = 0;
            ASSERT_EQ(crcimpl::CountFdCrc(fd.get(), &got, pass, digest.get()), 0) << pass;
            EXPECT_EQ(got, crc) << pass;
            EXPECT_EQ(Hex(digest->Hash, kSha256Size), Hex(HashOf(Zeroed(file)))) << pass;
            EXPECT_EQ(std::memcmp(digest->Start, start.data(), kPackageStartKept), 0) << pass;
            EXPECT_EQ(digest->Size, size) << pass;
        }
    }
}

TEST(SignatureVerdict, KeysAgainstPackages) {
    TempDir dir;
    KeyPair a = MakeKeys(dir, "a");
    KeyPair b = MakeKeys(dir, "b");
    // Random bytes are enough, because the verdict depends on the digest and the kept start and
    // not on a valid package.
    const std::string file = Bytes(20000, 9);
    const std::string path = dir.write("pkg.bin", file);
    auto digest = std::make_unique<PACKAGE_DIGEST_S>();
    UniqueFd fd(::open(path.c_str(), O_RDONLY));
    uint32_t crc = 0;
    ASSERT_EQ(UPDATE_CountFileDigest(fd.get(), &crc, *digest), 0);

    std::string error;
    // Signs whatever hash the digest holds at the time of the call, so it must run before the hash
    // is altered further down.
    auto signedBy = [&](const KeyPair& k) {
        PACKAGE_SIGNATURE_S sig;
        EXPECT_TRUE(PKG_SignDigest(SigningKey(k.Private), digest->Hash, sig, error)) << error;
        return sig;
    };
    // Keyed is set even for an empty list. That stands for a recorder that has key entries but
    // none it can use, which must not be treated like one without keys.
    auto trusted = [&](std::initializer_list<const KeyPair*> keys) {
        TRUSTED_KEYS_S t;
        t.Keyed = true;
        for (const KeyPair* k : keys) {
            t.Keys.push_back(TRUSTED_KEY_S{PublicKey(k->Public), KeyName(k->Public.c_str())});
        }
        return t;
    };
    PACKAGE_SIGNATURE_S byA = signedBy(a);
    PACKAGE_SIGNATURE_S broken = byA;
    // Byte 10 lies within the first number of the signature. The key identifier is unchanged, so
    // the key is still found and the verdict is broken, not unknown key.
    broken.Der[10] ^= 0x01;
    TRUSTED_KEYS_S unsafe = trusted({&a});
    // Any text here marks the key directory as unsafe. The key is good and the signature matches,
    // yet the verdict must still be unsafe keys.
    unsafe.Unsafe.set("/etc/update/keys is writable by group or others (mode 0777)");

    const struct {
        const char* What;
        TRUSTED_KEYS_S Keys;
        int Field; // 0 none, 1 by a, 2 by b, 3 broken by a, 4 malformed
        SIGNATURE_VERDICT_E Verdict;
    } kCases[] = {
        {"unsigned", trusted({&a}), 0, VERDICT_UNSIGNED},
        {"signed by the key", trusted({&a}), 1, VERDICT_HOLDS},
        {"signed by the key, two keys held", trusted({&b, &a}), 1, VERDICT_HOLDS},
        {"signed by another key", trusted({&a}), 2, VERDICT_UNKNOWN_KEY},
        {"signature changed", trusted({&a}), 3, VERDICT_BROKEN},
        {"malformed field", trusted({&a}), 4, VERDICT_MALFORMED},
        {"no usable key", trusted({}), 1, VERDICT_UNKNOWN_KEY},
        {"unsafe key directory", unsafe, 1, VERDICT_UNSAFE_KEYS},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.What);
        // The field is rewritten in the kept start and the file is left alone. The hash stays
        // right for every case because it counts these bytes as zeros.
        uint8_t* field = digest->Start + kSignatureOffset;
        std::memset(field, 0, kSignatureSize);
        if (c.Field == 1 || c.Field == 2 || c.Field == 3) {
            UPDATE_FormatSignature(c.Field == 1 ? byA : c.Field == 2 ? signedBy(b) : broken, field);
        } else if (c.Field == 4) {
            // One nonzero byte in an empty field is neither absent nor a signature.
            field[5] = 1;
        }
        PACKAGE_SIGNATURE_S sig;
        const TRUSTED_KEY_S* by = nullptr;
        EXPECT_EQ(UPDATE_JudgeSignature(c.Keys, *digest, sig, &by), c.Verdict);
        // These two verdicts need a matching key, and it must be the key of pair a, also when b
        // comes first in the list.
        if (c.Verdict == VERDICT_HOLDS || c.Verdict == VERDICT_BROKEN) {
            ASSERT_NE(by, nullptr);
            EXPECT_EQ(by->Name.view(), a.Public);
        }
    }
    // A digest over other bytes: the same signature no longer holds.
    UPDATE_FormatSignature(byA, digest->Start + kSignatureOffset);
    // The identifier still finds key a, but the signature was made over a different hash.
    digest->Hash[0] ^= 1;
    PACKAGE_SIGNATURE_S sig;
    const TRUSTED_KEY_S* by = nullptr;
    EXPECT_EQ(UPDATE_JudgeSignature(trusted({&a}), *digest, sig, &by), VERDICT_BROKEN);
}

TEST(SignatureVerdict, WhatTheCallerHoldsMustBeWhatWasRead) {
    TempDir dir;
    const std::string path = SmallPackage(dir);
    VersionHead head;
    BoardList boards;
    ASSERT_EQ(UPDATE_ReadPackageHead(path.c_str(), head, boards), 0);
    SUB_IMAGE_TABLE_S table = UPDATE_GetFileStruct(path.c_str());
    ASSERT_TRUE(table);
    // The table the recorder consults fits in what the pass keeps.
    EXPECT_LE(kPackageTableOffset + UPDATE_ConsultedRecords() * kPackageRecordSize,
              kPackageStartKept);

    auto digest = std::make_unique<PACKAGE_DIGEST_S>();
    UniqueFd fd(::open(path.c_str(), O_RDONLY));
    uint32_t crc = 0;
    ASSERT_EQ(UPDATE_CountFileDigest(fd.get(), &crc, *digest), 0);
    // Head, boards and table were read separately from the digest pass. Comparing them shows that
    // the caller decided on the same bytes that were hashed, which would not hold if the file
    // changed in between.
    EXPECT_TRUE(UPDATE_HeldMatches(PACKAGE_HELD_S{&head, &boards, &table}, *digest));
    // Parts that are not given are not compared, so holding nothing matches any digest.
    EXPECT_TRUE(UPDATE_HeldMatches(PACKAGE_HELD_S{}, *digest));

    // One byte of each part that the caller decides with.
    for (std::size_t at : {std::size_t{2}, std::size_t{256}, std::size_t{kPackageCountOffset},
                           std::size_t{kPackageTableOffset + 3 * kPackageRecordSize + 128}}) {
        auto changed = std::make_unique<PACKAGE_DIGEST_S>(*digest);
        // The offsets fall in the version head, the board list, the image count and the length in
        // record 3, which is kernel.img. Each change is made on a new copy of the digest.
        changed->Start[at] ^= 0x01;
        EXPECT_FALSE(UPDATE_HeldMatches(PACKAGE_HELD_S{&head, &boards, &table}, *changed)) << at;
    }
    // The signature field is no part of what the caller holds.
    auto sigOnly = std::make_unique<PACKAGE_DIGEST_S>(*digest);
    sigOnly->Start[kSignatureOffset] = 'P';
    EXPECT_TRUE(UPDATE_HeldMatches(PACKAGE_HELD_S{&head, &boards, &table}, *sigOnly));
}

TEST(TrustedKeys, TheKeyDirectoryAndItsEntries) {
    TempDir dir;
    KeyPair a = MakeKeys(dir, "a");
    KeyPair b = MakeKeys(dir, "b");
    const std::string pemA = ReadAll(a.Public);
    const std::string pemB = ReadAll(b.Public);
    int n = 0;
    // Each case: a fresh key directory below dir, set up by the function.
    const struct {
        // Keyed tells whether signatures are demanded, Unsafe whether the directory itself is
        // rejected, and Usable how many keys were loaded. The three are separate: a rejected
        // directory is still keyed but gives no keys.
        const char* What;
        // A plain function pointer, so the lambdas cannot capture anything and receive the path
        // and both keys as arguments.
        void (*Setup)(const std::string& keys, const std::string& pemA, const std::string& pemB);
        bool Keyed;
        bool Unsafe;
        std::size_t Usable;
    } kCases[] = {
        {"no directory", [](const std::string&, const std::string&, const std::string&) {}, false,
         false, 0},
        {"empty directory",
         [](const std::string& k, const std::string&, const std::string&) {
             ::mkdir(k.c_str(), 0755);
         },
         false, false, 0},
        {"other names only",
         [](const std::string& k, const std::string& pa, const std::string&) {
             ::mkdir(k.c_str(), 0755);
             FUNC_WriteFresh((k + "/README").c_str(), pa.data(), pa.size(), 0644);
             // A leading dot or a further suffix after .pem keeps a file from counting as a key,
             // even when it holds a good one. With no other entries the directory is the same as
             // an empty one.
             FUNC_WriteFresh((k + "/.hidden.pem").c_str(), pa.data(), pa.size(), 0644);
             FUNC_WriteFresh((k + "/a.pem.old").c_str(), pa.data(), pa.size(), 0644);
         },
         false, false, 0},
        {"one key",
         [](const std::string& k, const std::string& pa, const std::string&) {
             ::mkdir(k.c_str(), 0755);
             FUNC_WriteFresh((k + "/owner.pem").c_str(), pa.data(), pa.size(), 0644);
         },
         true, false, 1},
        {"two keys (a rotation)",
         [](const std::string& k, const std::string& pa, const std::string& pb) {
             ::mkdir(k.c_str(), 0755);
             FUNC_WriteFresh((k + "/new.pem").c_str(), pb.data(), pb.size(), 0644);
             FUNC_WriteFresh((k + "/old.pem").c_str(), pa.data(), pa.size(), 0644);
         },
         true, false, 2},
        {"a good key and bad entries",
         [](const std::string& k, const std::string& pa, const std::string&) {
             ::mkdir(k.c_str(), 0755);
             FUNC_WriteFresh((k + "/good.pem").c_str(), pa.data(), pa.size(), 0644);
             // A key file writable by its group is skipped on its own; it does not make the whole
             // directory unsafe.
             FUNC_WriteFresh((k + "/writable.pem").c_str(), pa.data(), pa.size(), 0664);
             FUNC_WriteFresh((k + "/garbage.pem").c_str(), "not a key", 9, 0644);
             std::string big(kPublicKeyPemMax + 1, '\n');
             FUNC_WriteFresh((k + "/big.pem").c_str(), big.data(), big.size(), 0644);
             // The link leads to a good key, so following it would give two usable keys instead of
             // one. A pipe with no writer can block a plain open for reading, so a loader that
             // waited on it would hang this test.
             ASSERT_EQ(::symlink((k + "/good.pem").c_str(), (k + "/link.pem").c_str()), 0);
             ::mkfifo((k + "/fifo.pem").c_str(), 0644);
             ::mkdir((k + "/folder.pem").c_str(), 0755);
         },
         true, false, 1},
        {"only a bad entry: still keyed",
         [](const std::string& k, const std::string&, const std::string&) {
             ::mkdir(k.c_str(), 0755);
             // A spoiled key must not switch the signature check off. The recorder stays keyed
             // with nothing to verify against, and such a set judges a signed package as unknown
             // key.
             FUNC_WriteFresh((k + "/garbage.pem").c_str(), "not a key", 9, 0644);
         },
         true, false, 0},
        {"group-writable directory",
         [](const std::string& k, const std::string& pa, const std::string&) {
             ::mkdir(k.c_str(), 0755);
             FUNC_WriteFresh((k + "/owner.pem").c_str(), pa.data(), pa.size(), 0644);
             ::chmod(k.c_str(), 0775);
         },
         true, true, 0},
        {"sticky world-writable directory",
         [](const std::string& k, const std::string& pa, const std::string&) {
             ::mkdir(k.c_str(), 0755);
             // The sticky bit stops users from deleting each other's files but not from adding new
             // ones, so it does not make the directory acceptable.
             FUNC_WriteFresh((k + "/owner.pem").c_str(), pa.data(), pa.size(), 0644);
             ::chmod(k.c_str(), 01777);
         },
         true, true, 0},
        {"below a group-writable directory",
         [](const std::string& k, const std::string& pa, const std::string&) {
             // The key directory has a good mode, but whoever can write to its parent could
             // replace it. The mode is set again with chmod because mkdir's mode is reduced by the
             // process umask.
             std::string parent = k + ".parent";
             ::mkdir(parent.c_str(), 0775);
             ::chmod(parent.c_str(), 0775);
             ::mkdir((parent + "/keys").c_str(), 0755);
             FUNC_WriteFresh((parent + "/keys/owner.pem").c_str(), pa.data(), pa.size(), 0644);
             ASSERT_EQ(::symlink((parent + "/keys").c_str(), k.c_str()), 0);
         },
         true, true, 0},
        {"a link to a safe directory",
         [](const std::string& k, const std::string& pa, const std::string&) {
             // A link to the directory is followed, unlike a link in place of a key file, and the
             // directory it leads to is what gets checked.
             std::string real = k + ".real";
             ::mkdir(real.c_str(), 0755);
             FUNC_WriteFresh((real + "/owner.pem").c_str(), pa.data(), pa.size(), 0644);
             ASSERT_EQ(::symlink(real.c_str(), k.c_str()), 0);
         },
         true, false, 1},
        {"a file instead of a directory",
         [](const std::string& k, const std::string& pa, const std::string&) {
             // Something that is not a directory at the key path counts as keyed and unsafe, not
             // as a missing directory.
             FUNC_WriteFresh(k.c_str(), pa.data(), pa.size(), 0644);
         },
         true, true, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.What);
        // Only the name is made here. Whether anything exists at that path is up to the case's
        // setup, and the counter gives each case its own.
        std::string keys = dir.file("keys" + std::to_string(n++));
        c.Setup(keys, pemA, pemB);
        TRUSTED_KEYS_S got;
        UPDATE_LoadTrustedKeys(keys.c_str(), got);
        EXPECT_EQ(got.Keyed, c.Keyed);
        EXPECT_EQ(!got.Unsafe.empty(), c.Unsafe) << got.Unsafe.c_str();
        EXPECT_EQ(got.Keys.size(), c.Usable);
    }
}

TEST(TrustedKeys, AKeyOfAnotherUserIsNotUsed) {
    // Changing a file's owner needs root, so without it the test is skipped and not reported as
    // failed.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file away";
    }
    TempDir dir;
    KeyPair a = MakeKeys(dir, "a");
    std::string keys = dir.file("keys");
    ::mkdir(keys.c_str(), 0755);
    std::string pem = ReadAll(a.Public);
    FUNC_WriteFresh((keys + "/owner.pem").c_str(), pem.data(), pem.size(), 0644);
    // With only the file given away the directory is still accepted. The key is dropped, but its
    // entry keeps the recorder keyed.
    ASSERT_EQ(::chown((keys + "/owner.pem").c_str(), 1000, 1000), 0);
    TRUSTED_KEYS_S got;
    UPDATE_LoadTrustedKeys(keys.c_str(), got);
    EXPECT_TRUE(got.Keyed);
    EXPECT_TRUE(got.Keys.empty());
    // Now the directory belongs to another user as well, which makes it unsafe as a whole.
    ASSERT_EQ(::chown(keys.c_str(), 1000, 1000), 0);
    UPDATE_LoadTrustedKeys(keys.c_str(), got);
    EXPECT_TRUE(got.Keyed);
    EXPECT_FALSE(got.Unsafe.empty());
}

TEST(PackageToolSigning, SignsInPlaceAndRefusesWhatCannotBeSigned) {
    TempDir dir;
    KeyPair a = MakeKeys(dir, "a");
    KeyPair b = MakeKeys(dir, "b");
    const std::string path = SmallPackage(dir);
    ::chmod(path.c_str(), 0640);
    const std::string before = ReadAll(path);
    std::string message;
    ASSERT_EQ(PKG_SignFile(path, SigningKey(a.Private), message), PKG_SIGNED) << message;
    const std::string after = ReadAll(path);
    // Only the field changed; the mode stayed; nothing is left beside it.
    ASSERT_EQ(after.size(), before.size());
    // Compares everything before the field and everything from the image count on, so the field's
    // 128 bytes are the only ones left out.
    EXPECT_EQ(after.substr(0, kSignatureOffset), before.substr(0, kSignatureOffset));
    EXPECT_EQ(after.substr(kPackageCountOffset), before.substr(kPackageCountOffset));
    struct stat st = {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. 0640 is an uncommon mode for a
    // new file, so it shows that the mode was carried over.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(PKG_VerifyFile(path, PublicKey(a.Public), message), PKG_VERIFY_HOLDS) << message;
    EXPECT_EQ(PKG_VerifyFile(path, PublicKey(b.Public), message), PKG_VERIFY_FAILS);
    EXPECT_NE(message.find("signed by key"), std::string::npos) << message;

    // Signing again replaces the signature (a new key).
    ASSERT_EQ(PKG_SignFile(path, SigningKey(b.Private), message), PKG_SIGNED) << message;
    EXPECT_EQ(PKG_VerifyFile(path, PublicKey(b.Public), message), PKG_VERIFY_HOLDS) << message;
    EXPECT_EQ(PKG_VerifyFile(path, PublicKey(a.Public), message), PKG_VERIFY_FAILS);

    // Refused, the file untouched: a board list reaching into the field, a
    // field holding other data, a wrong checksum.
    auto refusedAfter = [&](const std::string& name, std::size_t at, char value) {
        std::string bytes = before;
        bytes[at] = value;
        std::string p = dir.write(name, bytes);
        EXPECT_EQ(PKG_SignFile(p, SigningKey(a.Private), message), PKG_SIGN_REFUSED) << name;
        EXPECT_EQ(ReadAll(p), bytes) << name;
        return message;
    };
    std::string longList = before;
    // One byte more than allowed: 256 + 1664 = 1920, so the text fills the space up to the field
    // and its terminating zero falls inside it. The head is outside the checksum, so the list is
    // the only reason to refuse.
    std::memset(longList.data() + 256, 'B', kSignableBoardListText + 1);
    std::string p = dir.write("long.bin", longList);
    EXPECT_EQ(PKG_SignFile(p, SigningKey(a.Private), message), PKG_SIGN_REFUSED);
    EXPECT_NE(message.find("reaches into bytes 1920-2047"), std::string::npos) << message;
    // Byte 2000 lies in the field and before 4096, so the checksum is still right and the foreign
    // data alone causes the refusal.
    EXPECT_NE(refusedAfter("tail.bin", 2000, 'x').find("not a signature"), std::string::npos);
    // Byte 5000 lies in the payload, so flipping one bit makes the stored checksum wrong.
    EXPECT_NE(refusedAfter("crc.bin", 5000, before[5000] ^ 1).find("checksum"), std::string::npos);
    std::vector<std::string> left;
    // Looks for leftover working files after both the successful and the refused signings above,
    // as they all took place in this directory.
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
        if (e.path().filename().string().find(".sign.") != std::string::npos) {
            left.push_back(e.path().string());
        }
    }
    EXPECT_TRUE(left.empty());
}
