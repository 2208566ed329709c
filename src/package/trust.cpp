#include "package/trust.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "run/fd.h"
#include "run/fsafe.h"
#include "run/log.h"
#include "run/paths.h"

static constexpr char kLogModule[] = "update";

namespace {

using Reason = Text<512>;

// A directory on the key directory's path: owned by root (the user this
// command runs as) and writable by nobody else, so that nobody else can put,
// remove or rename a key or a directory or link on the way to one. A
// directory above the key directory may be writable by others when it has the
// sticky bit ("/tmp"): nobody else can rename or remove root's entries there.
bool TrustedDirectory(const char* path, bool follow, bool above, Reason& why) {
    struct stat st = {};
    if ((follow ? ::stat(path, &st) : ::lstat(path, &st)) != 0) {
        why.format("%s cannot be examined: %s", path, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why.format("%s is not a directory", path);
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        why.format("%s is owned by uid %u, not by root", path, static_cast<unsigned>(st.st_uid));
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(above && (st.st_mode & S_ISVTX))) {
        why.format("%s is writable by group or others (mode %04o)", path,
                   static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

// "/" and every directory from there down to path, each prefix as written.
// With holdsFile, path is the directory a file lies in, and it too may be a
// sticky one: nobody else can rename or remove root's file there.
bool TrustedPrefixes(const char* path, bool follow, Reason& why, bool holdsFile = false) {
    char buf[PATH_MAX];
    const std::size_t n = ::strnlen(path, sizeof buf);
    if (n == 0 || n >= sizeof buf || path[0] != '/') {
        why.format("%s is not an absolute path", path);
        return false;
    }
    std::memcpy(buf, path, n + 1);
    std::size_t last = n;
    while (last > 1 && buf[last - 1] == '/') {
        --last;
    }
    if (!TrustedDirectory("/", follow, last > 1 || holdsFile, why)) {
        return false;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        if ((buf[i] == '/' || buf[i] == '\0') && buf[i - 1] != '/') {
            const char kept = buf[i];
            buf[i] = '\0';
            const bool ok = TrustedDirectory(buf, follow, i < last || holdsFile, why);
            buf[i] = kept;
            if (!ok) {
                return false;
            }
        }
    }
    return true;
}

// The key directory and every directory above it: along the path as written
// (links followed, so each directory holding a link is checked too) and along
// the path with every link resolved.
bool TrustedPath(const char* dir, Reason& why) {
    char resolved[PATH_MAX];
    if (::realpath(dir, resolved) == nullptr) {
        why.format("%s cannot be resolved: %s", dir, std::strerror(errno));
        return false;
    }
    return TrustedPrefixes(dir, true, why) && TrustedPrefixes(resolved, false, why);
}

bool IsKeyName(std::string_view name) {
    constexpr std::string_view kSuffix = ".pem";
    return name.size() > kSuffix.size() && name[0] != '.' &&
           name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// One "*.pem" entry: a regular file of root's that nobody else can write
// (opened without following a link), holding an EC P-256 public key. false
// with the reason otherwise.
bool ReadKey(const char* dir, const char* name, TRUSTED_KEY_S& key, Reason& why) {
    SafePath path;
    int length = path.format("%s/%s", dir, name);
    if (length < 0 || static_cast<std::size_t>(length) > SafePath::kCapacity) {
        why.set("its path is too long");
        return false;
    }
    UniqueFd fd;
    FILE_TRUST_E trust = FUNC_OpenTrusted(path.c_str(), O_RDONLY, fd);
    if (trust != TRUST_OK) {
        why.format("it %s", FUNC_TrustText(trust));
        return false;
    }
    std::unique_ptr<char[]> text(new (std::nothrow) char[kPublicKeyPemMax + 1]);
    if (!text) {
        why.set("no memory to read it");
        return false;
    }
    ssize_t n = FUNC_ReadFull(fd.get(), text.get(), kPublicKeyPemMax + 1);
    if (n < 0) {
        why.format("it cannot be read: %s", std::strerror(errno));
        return false;
    }
    if (static_cast<std::size_t>(n) > kPublicKeyPemMax) {
        why.format("it is larger than %zu bytes", kPublicKeyPemMax);
        return false;
    }
    if (UPDATE_PublicKeyFromPem(text.get(), static_cast<std::size_t>(n), key.Key) != 0) {
        why.set("it holds no EC P-256 public key (PEM \"PUBLIC KEY\")");
        return false;
    }
    key.Name.set(name);
    return true;
}

void ReportVerdict(SIGNATURE_VERDICT_E verdict, const TRUSTED_KEYS_S& keys,
                   const PACKAGE_SIGNATURE_S& sig, const TRUSTED_KEY_S* by) {
    const KeyIdText id = UPDATE_KeyIdText(sig.KeyId);
    switch (verdict) {
    case VERDICT_HOLDS:
        UPDATE_REPORT("package signature holds: signed by trusted key %s (%s/%s)", id.c_str(),
                      kTrustedKeysDir, by->Name.c_str());
        break;
    case VERDICT_UNSIGNED:
        UPDATE_REPORT("update refused: the package is not signed, and this recorder takes only "
                      "packages signed by a key in %s",
                      kTrustedKeysDir);
        break;
    case VERDICT_MALFORMED:
        UPDATE_REPORT("update refused: the package's signature field (bytes %u-%u) is malformed",
                      kSignatureOffset, kSignatureOffset + kSignatureSize - 1);
        break;
    case VERDICT_UNKNOWN_KEY:
        UPDATE_REPORT("update refused: the package is signed by key %s, which this recorder "
                      "does not trust",
                      id.c_str());
        break;
    case VERDICT_BROKEN:
        UPDATE_REPORT("update refused: the package's signature by key %s does not hold: the "
                      "package was changed after it was signed",
                      id.c_str());
        break;
    case VERDICT_UNSAFE_KEYS:
        UPDATE_REPORT("update refused: the trusted key directory %s cannot be trusted: %s",
                      kTrustedKeysDir, keys.Unsafe.c_str());
        break;
    }
}

// Where the package lies on a keyed recorder: a regular file of root's that
// nobody else can write, in folders that nobody else can change (a sticky
// folder such as "/tmp" counts: nobody else can rename or remove root's file
// there). The flash writers and the package's own tool read the package by
// name after the pass, so what the pass verified must stay what they read:
// true, or false with the reason.
bool PlacedSafely(const char* package, int fd, Reason& why) {
    const FILE_TRUST_E file = FUNC_JudgeOpenFile(fd);
    if (file != TRUST_OK) {
        why.format("it %s", FUNC_TrustText(file));
        return false;
    }
    // The folder as written, made absolute from the working folder.
    char dir[PATH_MAX];
    std::size_t at = 0;
    if (package[0] != '/') {
        if (::getcwd(dir, sizeof dir) == nullptr) {
            why.format("the working folder cannot be read: %s", std::strerror(errno));
            return false;
        }
        at = std::strlen(dir);
        dir[at++] = '/';
    }
    const std::size_t n = ::strnlen(package, sizeof dir);
    if (n + at >= sizeof dir) {
        why.set("its path is too long");
        return false;
    }
    std::memcpy(dir + at, package, n + 1);
    char* slash = std::strrchr(dir, '/');
    slash[slash == dir ? 1 : 0] = '\0';
    char resolved[PATH_MAX];
    if (::realpath(dir, resolved) == nullptr) {
        why.format("%s cannot be resolved: %s", dir, std::strerror(errno));
        return false;
    }
    return TrustedPrefixes(dir, true, why, true) && TrustedPrefixes(resolved, false, why, true);
}

// Opens the package and runs the one pass. 0; -1 after the log line;
// kFailSignature (reported) when the package lies where others could change
// it.
int DigestPass(const char* package, uint32_t* crc, PACKAGE_DIGEST_S& digest) {
    UniqueFd fd(::open(package, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        UPDATE_LOG("open file %s failed!", package);
        return -1;
    }
    Reason why;
    if (!PlacedSafely(package, fd.get(), why)) {
        UPDATE_REPORT("update refused: the package %s lies where others could change it after "
                      "its signature was checked: %s",
                      package, why.c_str());
        return kFailSignature;
    }
    if (UPDATE_CountFileDigest(fd.get(), crc, digest) != 0) {
        UPDATE_LOG("Count crc failed!");
        return -1;
    }
    return 0;
}

} // namespace

void UPDATE_LoadTrustedKeys(const char* dir, TRUSTED_KEYS_S& keys) {
    keys = TRUSTED_KEYS_S{};
    struct stat st = {};
    if (::lstat(dir, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return; // no key directory: a recorder without keys
    }
    Reason why;
    if (!TrustedPath(dir, why)) {
        keys.Keyed = true;
        keys.Unsafe.set(why.view());
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir), ::closedir);
    if (!listing) {
        keys.Keyed = true;
        keys.Unsafe.format("%s cannot be read: %s", dir, std::strerror(errno));
        return;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        if (!IsKeyName(entry->d_name)) {
            continue;
        }
        keys.Keyed = true;
        TRUSTED_KEY_S key;
        if (ReadKey(dir, entry->d_name, key, why)) {
            keys.Keys.push_back(key);
        } else {
            UPDATE_LOG("trusted key %s/%s is not used: %s", dir, entry->d_name, why.c_str());
        }
    }
    std::sort(keys.Keys.begin(), keys.Keys.end(),
              [](const TRUSTED_KEY_S& a, const TRUSTED_KEY_S& b) {
                  return a.Name.view() < b.Name.view();
              });
}

SIGNATURE_VERDICT_E UPDATE_JudgeSignature(const TRUSTED_KEYS_S& keys,
                                          const PACKAGE_DIGEST_S& digest, PACKAGE_SIGNATURE_S& sig,
                                          const TRUSTED_KEY_S** by) {
    *by = nullptr;
    sig = PACKAGE_SIGNATURE_S{};
    if (!keys.Unsafe.empty()) {
        return VERDICT_UNSAFE_KEYS;
    }
    switch (UPDATE_ParseSignature(digest.Start + kSignatureOffset, sig)) {
    case SIGNATURE_ABSENT:
        return VERDICT_UNSIGNED;
    case SIGNATURE_MALFORMED:
        return VERDICT_MALFORMED;
    case SIGNATURE_PRESENT:
        break;
    }
    for (const TRUSTED_KEY_S& key : keys.Keys) {
        if (std::memcmp(key.Key.Id, sig.KeyId, kKeyIdSize) != 0) {
            continue;
        }
        if (*by == nullptr) {
            *by = &key;
        }
        if (UPDATE_VerifyDigest(key.Key, sig, digest.Hash) == 1) {
            *by = &key;
            return VERDICT_HOLDS;
        }
    }
    return *by != nullptr ? VERDICT_BROKEN : VERDICT_UNKNOWN_KEY;
}

bool UPDATE_HeldMatches(const PACKAGE_HELD_S& held, const PACKAGE_DIGEST_S& digest) {
    auto text = [&](std::size_t at, std::size_t size) {
        const char* p = reinterpret_cast<const char*>(digest.Start + at);
        return std::string_view(p, ::strnlen(p, size));
    };
    if (held.Head != nullptr && held.Head->view() != text(0, kPackageHeadSize)) {
        return false;
    }
    if (held.Boards != nullptr &&
        held.Boards->view() != text(kPackageBoardListOffset, kPackageBoardListSize)) {
        return false;
    }
    if (held.Table != nullptr) {
        const SUB_IMAGE_TABLE_S& table = *held.Table;
        const std::size_t bytes = static_cast<std::size_t>(table.Held) * kPackageRecordSize;
        if (kPackageTableOffset + bytes > kPackageStartKept ||
            table.Count != UPDATE_LoadLe32(digest.Start + kPackageCountOffset) ||
            (bytes > 0 &&
             std::memcmp(table.Bytes.get(), digest.Start + kPackageTableOffset, bytes) != 0)) {
            return false;
        }
    }
    return true;
}

int UPDATE_VerifyPackage(const char* package, const PACKAGE_HELD_S& held, PACKAGE_CHECK_S& check) {
    check = PACKAGE_CHECK_S{};
    TRUSTED_KEYS_S keys;
    UPDATE_LoadTrustedKeys(kTrustedKeysDir, keys);
    if (!keys.Keyed) {
        return 0;
    }
    check.Keyed = true;
    PACKAGE_SIGNATURE_S sig;
    const TRUSTED_KEY_S* by = nullptr;
    if (!keys.Unsafe.empty()) {
        ReportVerdict(VERDICT_UNSAFE_KEYS, keys, sig, by);
        return kFailSignature;
    }
    check.Digest.reset(new (std::nothrow) PACKAGE_DIGEST_S());
    if (!check.Digest) {
        UPDATE_CONSOLE("malloc head memery failed!");
        return -1;
    }
    if (int r = DigestPass(package, &check.Crc, *check.Digest); r != 0) {
        return r;
    }
    check.Counted = true;
    SIGNATURE_VERDICT_E verdict = UPDATE_JudgeSignature(keys, *check.Digest, sig, &by);
    ReportVerdict(verdict, keys, sig, by);
    if (verdict != VERDICT_HOLDS) {
        return kFailSignature;
    }
    return UPDATE_CheckHeld(check, held, package);
}

int UPDATE_CheckHeld(const PACKAGE_CHECK_S& check, const PACKAGE_HELD_S& held,
                     const char* package) {
    if (!check.Keyed) {
        return 0;
    }
    if (!check.Digest || !UPDATE_HeldMatches(held, *check.Digest)) {
        UPDATE_REPORT("update refused: the package %s changed while it was checked", package);
        return kFailSignature;
    }
    return 0;
}

int UPDATE_CompareCrc(uint32_t expected, uint32_t counted) {
    UPDATE_LOG("Read head crc: %u, count file crc: %u.", expected, counted);
    return expected == counted ? 0 : -1;
}

int UPDATE_CheckPackage(uint32_t expected, const char* package, const PACKAGE_HELD_S& held) {
    PACKAGE_CHECK_S check;
    int r = UPDATE_VerifyPackage(package, held, check);
    if (r != 0) {
        return r;
    }
    if (!check.Keyed) {
        return UPDATE_CheckCrc(expected, package);
    }
    return UPDATE_CompareCrc(expected, check.Crc);
}

int UPDATE_CheckUnsignedImageAllowed() {
    TRUSTED_KEYS_S keys;
    UPDATE_LoadTrustedKeys(kTrustedKeysDir, keys);
    if (!keys.Keyed) {
        return 0;
    }
    if (kBuildAllowUnsignedDebugImage) {
        UPDATE_LOG("single image update on a recorder with trusted keys: this build allows it "
                   "unsigned");
        return 0;
    }
    UPDATE_REPORT("update refused: a single image carries no signature, and this recorder takes "
                  "only packages signed by a key in %s",
                  kTrustedKeysDir);
    return kFailSignature;
}
