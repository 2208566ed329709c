#!/bin/sh
# Builds the libraries that the fully static update links and that Debian
# ships no usable static archive of: wolfSSL (TLS for libcurl, and the crypto
# of the package signatures), libcurl (HTTP, HTTPS and FTP, on wolfSSL and
# c-ares) and Mini-XML, each from Debian's own source package (apt-get source,
# which needs a deb-src entry: scripts/setup-debian.sh adds it). c-ares and
# zlib come as static archives with their -dev packages.
#
#   scripts/third-party.sh --out DIR --cc CC [--host TRIPLET] [--toolchain FILE]
#                          [--ca-bundle PATH] [--jobs N]
#
# Installs into DIR/install/wolfssl, DIR/install/curl and DIR/install/mxml
# (include/, lib/). Each library is rebuilt only when its key changes: the
# source version, the configure options, the compiler, this script and the
# keys of the libraries it is built on. The downloaded sources stay in
# DIR/src; DIR/logs keeps the configure and build output.
#
# Every library is compiled hardened, as the update executable is: stack
# protector, _FORTIFY_SOURCE=2 and position-independent code (the static-pie
# link needs it).
set -eu

out= cc= host= toolchain= jobs=
ca_bundle=/etc/ssl/certs/ca-certificates.crt
while [ $# -gt 0 ]; do
    case $1 in
    --out) out=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    --toolchain) toolchain=$2; shift 2 ;;
    --ca-bundle) ca_bundle=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) echo "third-party: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -n "$out" ] && [ -n "$cc" ] || { echo "third-party: --out and --cc are required" >&2; exit 2; }
[ -n "$jobs" ] || jobs=${UPDATE_JOBS:-$(nproc)}
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
mkdir -p "$out/src" "$out/install" "$out/logs"
out=$(cd "$out" && pwd)

# The source package NAME, downloaded and unpacked once per build tree (with
# Debian's patches applied); prints the unpacked folder.
source_dir() {
    name=$1
    dsc=$(ls "$out/src/${name}_"*.dsc 2>/dev/null | head -n 1 || true)
    if [ -z "$dsc" ]; then
        (cd "$out/src" && apt-get source -qq --download-only "$name") >"$out/logs/$name-download.log" 2>&1 || {
            cat "$out/logs/$name-download.log" >&2
            echo "third-party: apt-get source $name failed: is there a deb-src entry (scripts/setup-debian.sh)?" >&2
            exit 1
        }
        dsc=$(ls "$out/src/${name}_"*.dsc | head -n 1)
    fi
    dir="$out/src/$(basename "$dsc" .dsc)"
    if [ ! -d "$dir" ]; then
        rm -rf "$dir.tmp"
        dpkg-source --no-check -x "$dsc" "$dir.tmp" >"$out/logs/$name-unpack.log" 2>&1
        mv "$dir.tmp" "$dir"
    fi
    echo "$dir"
}

# key NAME OPTIONS...: a digest of what the build of NAME depends on.
key() {
    name=$1; shift
    {
        basename "$(ls "$out/src/${name}_"*.dsc)"
        printf '%s\n' "$@"
        "$cc" --version | head -n 1
        "$cc" -dumpmachine
        cat "$script"
        [ -z "$toolchain" ] || cat "$toolchain"
    } | sha256sum | cut -c1-16
}

up_to_date() { [ -f "$out/install/$1.key" ] && [ "$(cat "$out/install/$1.key")" = "$2" ]; }

elapsed() { echo $(($(date +%s) - $1)); }

# The compiler flags of every library. _FORTIFY_SOURCE is kept apart: wolfSSL
# copies each -D of its configure flags into its installed options.h, where it
# would redefine the macro for everything that includes the header.
harden_cflags="-fstack-protector-strong -fPIE"
harden_cppflags="-D_FORTIFY_SOURCE=2"

# ---------------------------------------------------------------------------
# wolfSSL: a TLS 1.2 and 1.3 client for libcurl, and the crypto the package
# signatures need (SHA-256, ECDSA P-256 signing and verifying, keys read from
# PEM, the hash DRBG). Nothing below TLS 1.2 is compiled in, so no caller can
# ask for it. Certificates are checked against their DNS and IP-address
# names; SNI, ECDHE on P-256/P-384, RSA (PKCS#1 v1.5 and PSS) and ECDSA
# certificates, AES-GCM, AES-CBC and ChaCha20-Poly1305. Timing resistance and
# RSA blinding stay on (the default). Its own configure (after autoreconf:
# Debian's patches change the automake inputs).
wolfssl_options="--disable-shared --enable-static --disable-examples --disable-crypttests
--disable-benchmark --enable-reproducible-build --disable-debug --enable-harden
--enable-tls13 --enable-tlsv12 --disable-oldtls --enable-sni --enable-ip-alt-name
--enable-supportedcurves --enable-extended-master
--enable-ecc --enable-rsa --enable-rsapss --disable-dh
--enable-aesgcm --enable-aescbc --enable-chacha --enable-poly1305
--enable-sha384 --enable-sha512 --disable-sha3 --disable-sha224 --disable-md5
--disable-des3 --disable-pkcs12 --disable-pwdbased --disable-errorstrings --enable-opensslextra
--enable-sp --enable-sp-asm"
# Defines without a configure switch: PEM public keys (the trusted keys), and
# the sizes of long and long long, which the headers need to lay out their
# types as the library does (configure keeps them in a header it does not
# install; libcurl's own configuration defines only the first).
sizes=$(printf '__SIZEOF_LONG__ __SIZEOF_LONG_LONG__\n' | "$cc" -E -P -x c - | tr -s ' ' ' ')
wolfssl_defines="-DWOLFSSL_PUB_PEM_TO_DER -DSIZEOF_LONG=${sizes% *} -DSIZEOF_LONG_LONG=${sizes#* }"
case $("$cc" -dumpmachine) in
x86_64-*) wolfssl_options="$wolfssl_options --enable-aesni --enable-intelasm" ;;
esac

build_wolfssl() {
    src=$(source_dir wolfssl)
    k=$(key wolfssl $wolfssl_options $wolfssl_defines $harden_cflags $harden_cppflags)
    up_to_date wolfssl "$k" && return 0
    t=$(date +%s)
    echo "third-party: building wolfSSL from $(basename "$src") ($jobs jobs)" >&2
    b="$out/build-wolfssl"
    rm -rf "$b" "$out/install/wolfssl" "$out/install/wolfssl.key"
    cp -a "$src" "$b"
    log="$out/logs/wolfssl-build.log"
    hostopt=
    [ -z "$host" ] || hostopt="--host=$host"
    if ! (cd "$b" && ./autogen.sh &&
          CC="$cc" CFLAGS="-O2 $harden_cflags $wolfssl_defines" ./configure $hostopt \
              $wolfssl_options --prefix="$out/install/wolfssl" --libdir="$out/install/wolfssl/lib" &&
          make -j "$jobs" CPPFLAGS="$harden_cppflags" && make install) >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "third-party: wolfSSL failed (log: $log)" >&2
        exit 1
    fi
    rm -rf "$out/install/wolfssl/share" "$out/install/wolfssl/bin"
    echo "$k" >"$out/install/wolfssl.key"
    echo "third-party: wolfSSL built in $(elapsed "$t") s" >&2
}

# ---------------------------------------------------------------------------
# libcurl: the easy interface over HTTP, HTTPS and FTP, nothing else. Its CMake
# build needs no regenerated autotools files (Debian's patches change the
# automake inputs, which its packaging regenerates). The file scheme stays
# built in although no transfer uses it: without it libcurl cannot parse a
# "file://" address at all (CURLE_URL_MALFORMAT), while with it the command's
# protocol list refuses such a redirect as unsupported, as Debian's libcurl
# does (CURLE_UNSUPPORTED_PROTOCOL).
curl_options="-DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
-DPICKY_COMPILER=OFF -DCURL_WERROR=OFF
-DCURL_DISABLE_DICT=ON -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_IMAP=ON
-DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_POP3=ON
-DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_TELNET=ON
-DCURL_DISABLE_TFTP=ON
-DCURL_ENABLE_SSL=ON -DCURL_USE_WOLFSSL=ON -DCURL_USE_MBEDTLS=OFF -DCURL_USE_OPENSSL=OFF
-DENABLE_ARES=ON -DENABLE_THREADED_RESOLVER=OFF
-DCURL_CA_BUNDLE=$ca_bundle -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
-DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF
-DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
-DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON
-DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_NTLM=ON
-DCURL_DISABLE_LIBCURL_OPTION=ON -DCURL_DISABLE_PROGRESS_METER=ON -DENABLE_UNIX_SOCKETS=OFF
-DCMAKE_BUILD_TYPE=MinSizeRel"

build_curl() {
    src=$(source_dir curl)
    k=$(key curl $curl_options $harden_cflags $harden_cppflags "wolfssl $(cat "$out/install/wolfssl.key")")
    up_to_date curl "$k" && return 0
    t=$(date +%s)
    echo "third-party: building libcurl from $(basename "$src") ($jobs jobs)" >&2
    b="$out/build-curl"
    rm -rf "$b" "$out/install/curl" "$out/install/curl.key"
    set -- $curl_options "-DCMAKE_C_FLAGS=$harden_cflags $harden_cppflags" \
        "-DWolfSSL_INCLUDE_DIR=$out/install/wolfssl/include" \
        "-DWolfSSL_LIBRARY=$out/install/wolfssl/lib/libwolfssl.a"
    if [ -n "$toolchain" ]; then
        set -- "$@" "-DCMAKE_TOOLCHAIN_FILE=$toolchain"
    else
        set -- "$@" "-DCMAKE_C_COMPILER=$cc"
    fi
    log="$out/logs/curl-build.log"
    if ! { cmake -S "$src" -B "$b" -G Ninja "-DCMAKE_INSTALL_PREFIX=$out/install/curl" \
               -DCMAKE_INSTALL_LIBDIR=lib "$@" &&
           cmake --build "$b" -j "$jobs" && cmake --install "$b"; } >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "third-party: libcurl failed (log: $log)" >&2
        exit 1
    fi
    echo "$k" >"$out/install/curl.key"
    echo "third-party: libcurl built in $(elapsed "$t") s" >&2
}

# ---------------------------------------------------------------------------
# Mini-XML: its own configure and Makefile, the static archive only.
mxml_options="--disable-shared --enable-threads"

build_mxml() {
    src=$(source_dir mxml)
    k=$(key mxml $mxml_options)
    up_to_date mxml "$k" && return 0
    t=$(date +%s)
    echo "third-party: building Mini-XML from $(basename "$src")" >&2
    b="$out/build-mxml"
    rm -rf "$b" "$out/install/mxml" "$out/install/mxml.key"
    cp -a "$src" "$b"
    log="$out/logs/mxml-build.log"
    hostopt=
    [ -z "$host" ] || hostopt="--host=$host"
    if ! { (cd "$b" && CC="$cc" CFLAGS="-O2 $harden_cflags" CPPFLAGS="$harden_cppflags" \
                 ./configure $hostopt $mxml_options --prefix=/ &&
            make -j "$jobs" libmxml.a) &&
           mkdir -p "$out/install/mxml/include" "$out/install/mxml/lib" &&
           cp "$b/mxml.h" "$out/install/mxml/include/" &&
           cp "$b/libmxml.a" "$out/install/mxml/lib/"; } >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "third-party: Mini-XML failed (log: $log)" >&2
        exit 1
    fi
    echo "$k" >"$out/install/mxml.key"
    echo "third-party: Mini-XML built in $(elapsed "$t") s" >&2
}

build_wolfssl
build_curl
build_mxml
