// Signing and verifying packages in the package tool.
//
// Keys are PEM files as "openssl ecparam -name prime256v1 -genkey -noout"
// (private, "EC PRIVATE KEY"; PKCS#8 "PRIVATE KEY" works too) and
// "openssl ec -pubout" (public, "PUBLIC KEY") make them. The signature field
// and the digest are the update command's own (package/signature.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/signature.h"

struct PKG_SIGNING_KEY_S {
    std::vector<uint8_t> PrivateDer; // the private key, DER
    PUBLIC_KEY_S Public;             // its public key and identifier
};

// Reads a private EC P-256 key. false with a message otherwise.
bool PKG_LoadSigningKey(const std::string& path, PKG_SIGNING_KEY_S& key, std::string& error);
// Reads a public EC P-256 key. false with a message otherwise.
bool PKG_LoadPublicKey(const std::string& path, PUBLIC_KEY_S& key, std::string& error);

// The signature of a digest.
bool PKG_SignDigest(const PKG_SIGNING_KEY_S& key, const uint8_t* sha256, PACKAGE_SIGNATURE_S& sig,
                    std::string& error);

enum PKG_SIGN_E : int {
    PKG_SIGNED = 0,
    PKG_SIGN_REFUSED = 1, // the package cannot carry a signature, or would be refused anyway
    PKG_SIGN_ERROR = 2,   // a file could not be read or written
};

// Signs the package in place and atomically: a copy in the same directory
// gets the signature field and is renamed over the package (whose mode it
// keeps). Refused: a package shorter than the fixed part, a board list that
// reaches into the field, a field that holds something other than a signature
// (a signature is replaced), a checksum that does not hold.
PKG_SIGN_E PKG_SignFile(const std::string& path, const PKG_SIGNING_KEY_S& key,
                        std::string& message);

enum PKG_VERIFY_E : int {
    PKG_VERIFY_HOLDS = 0,
    PKG_VERIFY_FAILS = 1, // unsigned, another key, malformed, or it does not hold
    PKG_VERIFY_ERROR = 2, // the package cannot be read
};

// Whether the package carries a signature by the key that holds; the message
// says what was found.
PKG_VERIFY_E PKG_VerifyFile(const std::string& path, const PUBLIC_KEY_S& key, std::string& message);

// The signature line of "show": whether the package is signed and by which
// key identifier.
std::string PKG_SignatureSummary(const uint8_t* field);
