#!/bin/sh
# Runs the flash applets, the flash writer and the update command's full
# updates on Linux's own MTD drivers (mtdram, nandsim) in QEMU guests that look
# like a recorder, and compares every step with the same scenario in the
# virtual recorder; the armhf build on the armhf kernel must give the x86-64
# results byte for byte. See scripts/kernel_vm.py.
#
#   scripts/kernel-vm.sh [--arch amd64|armhf|all] [--scenario NAME]... [--static]
#
# Needs the host builds (build/: update, pkgtool, tests/flash_driver, vrec/;
# build-nor/: update and pkgtool for the NOR board of profile 3) and the armhf
# build (build-armhf/: update, tests/flash_driver); with --static the guests
# take the static builds instead (build-static-host/, build-static-nor/ and
# build-static-armhf/, presets static, static-nor and armhf-static) while the
# virtual recorder keeps build/ and build-nor/. qemu-system-x86,
# qemu-system-arm, gcc and gcc-arm-linux-gnueabihf with zlib for both
# (scripts/setup-debian.sh installs them). Downloads Debian's kernel, busybox
# and mtd-utils packages once into build/kvm-cache.
set -eu
cd "$(dirname "$0")/.."
exec /usr/bin/python3 scripts/kernel_vm.py "$@"
