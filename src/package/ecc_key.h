// A wolfCrypt ecc_key that is freed on every way out, for the signature
// check and the package tool's signing.
#pragma once

// wolfSSL's build options come first: they decide what its headers declare.
#include <wolfssl/options.h>

#include <wolfssl/wolfcrypt/ecc.h>

struct EccKey {
    ecc_key Key;
    bool Ready = false;
    EccKey() { Ready = wc_ecc_init(&Key) == 0; }
    ~EccKey() {
        if (Ready) {
            wc_ecc_free(&Key);
        }
    }
    EccKey(const EccKey&) = delete;
    EccKey& operator=(const EccKey&) = delete;
};
