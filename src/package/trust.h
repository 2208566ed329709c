// The recorder's trusted package keys and its verdict on a package.
//
// The policy comes from the recorder alone: the PEM public keys in its key
// directory (kTrustedKeysDir). A recorder is keyed when that directory holds
// at least one entry named "*.pem" (a name not starting with "."); then a
// package is installed, checked or run only when it carries a signature that
// holds for one of the usable keys among them. An entry that is not a regular
// file owned by root and writable by nobody else, or that holds no EC P-256
// public key, is not used (a log line says why) but still makes the recorder
// keyed: a damaged key never opens the recorder to unsigned packages. A key
// directory that exists but cannot be trusted (itself or a directory above it
// not owned by root, the user the command runs as, or writable by group or
// others; a directory above it may be writable when it has the sticky bit)
// refuses every package.
// Without the directory, or without "*.pem" entries in it, nothing here reads
// the package: the recorder behaves as one that has never heard of keys.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "package/package.h"
#include "package/signature.h"
#include "run/text.h"

using KeyName = Text<256>;

struct TRUSTED_KEY_S {
    PUBLIC_KEY_S Key;
    KeyName Name; // the file's name in the directory
};

struct TRUSTED_KEYS_S {
    bool Keyed = false;              // packages must be signed
    Text<512> Unsafe;                // why the directory cannot be trusted; empty when it can
    std::vector<TRUSTED_KEY_S> Keys; // the usable keys, by file name
};

// Reads the key directory. Every entry left out is logged with its reason.
void UPDATE_LoadTrustedKeys(const char* dir, TRUSTED_KEYS_S& keys);

enum SIGNATURE_VERDICT_E : int {
    VERDICT_HOLDS = 0,       // signed by a trusted key, and the signature holds
    VERDICT_UNSIGNED = 1,    // no signature
    VERDICT_MALFORMED = 2,   // a signature field that is not one
    VERDICT_UNKNOWN_KEY = 3, // signed by a key the recorder does not hold
    VERDICT_BROKEN = 4,      // signed by a trusted key, but the signature does not hold
    VERDICT_UNSAFE_KEYS = 5, // the key directory cannot be trusted
};

// The verdict of these keys on a package's digest; *by is the key that the
// signature names when the recorder holds it.
SIGNATURE_VERDICT_E UPDATE_JudgeSignature(const TRUSTED_KEYS_S& keys,
                                          const PACKAGE_DIGEST_S& digest, PACKAGE_SIGNATURE_S& sig,
                                          const TRUSTED_KEY_S** by);

// What a caller has read out of the package by name before the check and
// decides with; each part may be null.
struct PACKAGE_HELD_S {
    const VersionHead* Head = nullptr;
    const BoardList* Boards = nullptr;
    const SUB_IMAGE_TABLE_S* Table = nullptr;
};
// Whether those are the bytes the pass read (and the signature covers).
bool UPDATE_HeldMatches(const PACKAGE_HELD_S& held, const PACKAGE_DIGEST_S& digest);

// The result of UPDATE_VerifyPackage.
struct PACKAGE_CHECK_S {
    bool Keyed = false;   // the recorder holds keys: the signature was judged
    bool Counted = false; // the pass counted the checksum
    uint32_t Crc = 0;     // the checksum counted
    // What the pass read (on a keyed recorder), for what is read by name later.
    std::unique_ptr<PACKAGE_DIGEST_S> Digest;
};

// On a keyed recorder: one read pass over the package judges its signature
// and counts its checksum; what the caller holds must be what the pass read.
// 0 when the signature holds (check.Counted, check.Crc); kFailSignature after
// one line, on the console and in the log, that says why; -1 when the package
// cannot be read ("open file %s failed!", "Count crc failed!", log only). On a
// recorder without keys nothing is read: 0.
int UPDATE_VerifyPackage(const char* package, const PACKAGE_HELD_S& held, PACKAGE_CHECK_S& check);

// On a keyed recorder, what the caller read by name after UPDATE_VerifyPackage
// must be what the signature covers. 0, or kFailSignature (reported).
int UPDATE_CheckHeld(const PACKAGE_CHECK_S& check, const PACKAGE_HELD_S& held, const char* package);

// The test before a package is used: on a recorder without keys exactly
// UPDATE_CheckCrc; on a keyed one UPDATE_VerifyPackage and the checksum, in
// one pass. 0; -1 checksum wrong or package unreadable (UPDATE_CheckCrc's
// messages); kFailSignature (reported).
int UPDATE_CheckPackage(uint32_t expected, const char* package, const PACKAGE_HELD_S& held);

// The checksum test on a checksum already counted: UPDATE_CheckCrc's log line,
// 0 when they are equal, else -1.
int UPDATE_CompareCrc(uint32_t expected, uint32_t counted);

// Whether a single-image update may run: it carries no signature, so not on a
// keyed recorder unless the build allows it. 0, or kFailSignature after the
// reason (reported).
int UPDATE_CheckUnsignedImageAllowed();
