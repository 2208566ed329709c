#!/bin/sh
# Installs everything the build, the tests and the virtual recorder need on a
# Debian 12 machine: the host tool chain and libraries, the armhf cross tool
# chain with the armhf libraries, the recorder's servers and the test runners,
# and QEMU's system emulators for the kernel VM job.
set -eu

if [ "$(id -u)" -ne 0 ]; then
    exec sudo "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive
stamp=/var/lib/recorder-update-setup.v5
if [ -f "$stamp" ] && [ "${1:-}" != "--force" ]; then
    exit 0
fi

dpkg --add-architecture armhf
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build pkg-config git file time \
    libcurl4-openssl-dev libmxml-dev libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev \
    clang libclang-rt-14-dev clang-format \
    bubblewrap busybox tftpd-hpa python3 python3-pyftpdlib nginx-light \
    python3-pytest python3-pytest-xdist pyflakes3 iproute2 coreutils diffutils \
    u-boot-tools libubootenv-tool \
    openssl ca-certificates curl \
    g++-arm-linux-gnueabihf qemu-user-static qemu-system-x86 qemu-system-arm \
    libc6:armhf libstdc++6:armhf libcurl4-openssl-dev:armhf libmxml-dev:armhf libgtest-dev:armhf zlib1g-dev:armhf
# Services the packages may have started on the host are not used: the virtual
# recorder starts its own servers inside its network namespace.
for svc in tftpd-hpa nginx; do
    (service "$svc" stop || true) >/dev/null 2>&1
done
touch "$stamp"
