#!/bin/sh
# Runs the flash applets and the flash writer's NAND path on Linux's own MTD
# drivers (mtdram, nandsim) in QEMU guests, and compares every step with the
# same scenario in the virtual recorder; the armhf build on the armhf kernel
# must give the x86-64 results byte for byte. See scripts/kernel_vm.py.
#
#   scripts/kernel-vm.sh [--arch amd64|armhf|all] [--scenario NAME]... [--static]
#
# Needs the host build (build/: update, tests/flash_driver, vrec/) and the
# armhf build (build-armhf/: update, tests/flash_driver); with --static the
# guests take the static builds instead (build-static-host/ and
# build-static-armhf/, presets static and armhf-static: no library goes into
# the initramfs) while the virtual recorder keeps build/. qemu-system-x86 and
# qemu-system-arm (scripts/setup-debian.sh installs them). Downloads Debian's
# kernel, busybox-static and mtd-utils packages once into build/kvm-cache.
set -eu
cd "$(dirname "$0")/.."
exec /usr/bin/python3 scripts/kernel_vm.py "$@"
