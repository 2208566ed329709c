#!/bin/sh
# Installs everything the build, the tests and the virtual recorder need on a
# Debian 12 machine: the host tool chain and libraries, the armhf cross tool
# chain with the armhf libraries, the recorder's servers and the test runners,
# and QEMU's system emulators for the kernel VM job.
set -eu

if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "setup-debian.sh installs Debian packages: run it as root (there is no sudo here)" >&2
        exit 1
    fi
    exec sudo "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive

# The static build compiles wolfSSL, libcurl and Mini-XML from Debian's source
# packages (apt-get source). The source entries mirror the machine's own
# binary entries for this Debian release (same URIs, suites and keys, read
# from the existing files at run time), in whichever format they are written.
src_list=/etc/apt/sources.list.d/recorder-update-src.list
src_sources=/etc/apt/sources.list.d/recorder-update-src.sources
add_source_entries() {
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    rm -f "$src_list" "$src_sources"
    # one-line format: "deb [options] URI SUITE COMPONENT..."
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk -v c="$codename" '$1 == "deb" {
                 i = 2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                 if ($(i + 1) == c || index($(i + 1), c "-") == 1) { sub(/^deb/, "deb-src"); print } }' "$f"
    done | sort -u >"$src_list.new"
    if [ -s "$src_list.new" ]; then mv "$src_list.new" "$src_list"; else rm -f "$src_list.new"; fi
    # deb822 format: each stanza of type deb for this release, as type deb-src
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v c="$codename" 'BEGIN { RS = ""; ORS = "\n\n" }
             {
                 n = split($0, line, "\n"); deb = 0; ours = 0
                 for (k = 1; k <= n; k++) {
                     if (line[k] ~ /^Types:/ && line[k] ~ /[ \t]deb([ \t]|$)/) deb = 1
                     if (line[k] ~ /^Suites:/) {
                         m = split(line[k], w, /[ \t]+/)
                         for (j = 2; j <= m; j++) if (w[j] == c || index(w[j], c "-") == 1) ours = 1
                     }
                 }
                 if (!deb || !ours) next
                 out = ""
                 for (k = 1; k <= n; k++) {
                     if (line[k] ~ /^Types:/) line[k] = "Types: deb-src"
                     if (line[k] !~ /^#/) out = out line[k] "\n"
                 }
                 printf "%s\n", out
             }' "$f"
    done >"$src_sources.new"
    if [ -s "$src_sources.new" ]; then mv "$src_sources.new" "$src_sources"; else rm -f "$src_sources.new"; fi
    chmod 644 "$src_list" "$src_sources" 2>/dev/null || true
}
stamp=/var/lib/recorder-update-setup.v8
if [ -f "$stamp" ] && [ "${1:-}" != "--force" ]; then
    exit 0
fi

dpkg --add-architecture armhf
add_source_entries
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build pkg-config git file time \
    libcurl4-openssl-dev libmxml-dev libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev \
    libwolfssl-dev libwolfssl35:armhf \
    clang libclang-rt-14-dev clang-format \
    bubblewrap busybox tftpd-hpa python3 python3-pyftpdlib nginx-light \
    python3-pytest python3-pytest-xdist pyflakes3 iproute2 coreutils diffutils \
    u-boot-tools libubootenv-tool \
    dpkg-dev autoconf automake libtool libc-ares-dev libc-ares-dev:armhf \
    openssl ca-certificates curl \
    g++-arm-linux-gnueabihf qemu-user-static qemu-system-x86 qemu-system-arm \
    libc6:armhf libstdc++6:armhf libcurl4-openssl-dev:armhf libmxml-dev:armhf libgtest-dev:armhf zlib1g-dev:armhf
# libwolfssl-dev cannot be installed for armhf beside the host's (the two
# differ in wolfssl/options.h only): the armhf build takes the headers of the
# armhf package, unpacked here, and links libwolfssl35:armhf.
wolfssl_armhf=/usr/local/lib/recorder-update/wolfssl-arm-linux-gnueabihf
wolfssl_version=$(dpkg-query -W -f '${Version}' libwolfssl35:armhf)
if [ "$(cat "$wolfssl_armhf/version" 2>/dev/null)" != "$wolfssl_version" ]; then
    work=$(mktemp -d)
    chown _apt "$work" 2>/dev/null || true # apt's download user writes there
    (cd "$work" && apt-get download -qq "libwolfssl-dev:armhf=$wolfssl_version")
    rm -rf "$wolfssl_armhf"
    mkdir -p "$wolfssl_armhf"
    dpkg-deb -x "$work"/libwolfssl-dev_*_armhf.deb "$wolfssl_armhf"
    echo "$wolfssl_version" >"$wolfssl_armhf/version"
    rm -rf "$work"
fi
# Services the packages may have started on the host are not used: the virtual
# recorder starts its own servers inside its network namespace.
for svc in tftpd-hpa nginx; do
    (service "$svc" stop || true) >/dev/null 2>&1
done
touch "$stamp"
