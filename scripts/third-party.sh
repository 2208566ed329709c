#!/bin/sh
# Builds the libraries that the fully static update links and that Debian
# ships no usable static archive of: libcurl (HTTP and HTTPS only, mbed TLS,
# c-ares) and Mini-XML, each from Debian's own source package (apt-get source,
# which needs a deb-src entry: scripts/setup-debian.sh adds it). mbed TLS,
# c-ares and zlib come as static archives with their -dev packages.
#
#   scripts/third-party.sh --out DIR --cc CC [--host TRIPLET] [--toolchain FILE]
#                          [--ca-bundle PATH] [--jobs N]
#
# Installs into DIR/install/curl and DIR/install/mxml (include/, lib/). Each
# library is rebuilt only when its key changes: the source version, the
# configure options, the compiler and this script. The downloaded sources stay
# in DIR/src; DIR/logs keeps the configure and build output.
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

# ---------------------------------------------------------------------------
# libcurl: the easy interface over HTTP and HTTPS, nothing else. Its CMake
# build needs no regenerated autotools files (Debian's patches change the
# automake inputs, which its packaging regenerates). The file scheme stays
# built in although no transfer uses it: without it libcurl cannot parse a
# "file://" address at all (CURLE_URL_MALFORMAT), while with it the command's
# protocol list refuses such a redirect as unsupported, as Debian's libcurl
# does (CURLE_UNSUPPORTED_PROTOCOL).
curl_options="-DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
-DPICKY_COMPILER=OFF -DCURL_WERROR=OFF
-DCURL_DISABLE_DICT=ON -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_IMAP=ON
-DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_POP3=ON
-DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_TELNET=ON
-DCURL_DISABLE_TFTP=ON
-DCURL_ENABLE_SSL=ON -DCURL_USE_MBEDTLS=ON -DCURL_USE_OPENSSL=OFF
-DENABLE_ARES=ON -DENABLE_THREADED_RESOLVER=OFF
-DCURL_CA_BUNDLE=$ca_bundle -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
-DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF
-DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
-DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON
-DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_NTLM=ON
-DCURL_DISABLE_LIBCURL_OPTION=ON -DCURL_DISABLE_PROGRESS_METER=ON -DENABLE_UNIX_SOCKETS=OFF
-DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_POSITION_INDEPENDENT_CODE=OFF"

build_curl() {
    src=$(source_dir curl)
    k=$(key curl $curl_options)
    up_to_date curl "$k" && return 0
    t=$(date +%s)
    echo "third-party: building libcurl from $(basename "$src") ($jobs jobs)" >&2
    b="$out/build-curl"
    rm -rf "$b" "$out/install/curl" "$out/install/curl.key"
    set -- $curl_options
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
    if ! { (cd "$b" && CC="$cc" CFLAGS="-O2" ./configure $hostopt $mxml_options --prefix=/ &&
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

build_curl
build_mxml
