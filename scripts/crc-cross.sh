#!/bin/sh
# Cross-builds the checksum for 32-bit ARM (armhf) and runs its paths against
# the reference under qemu: once on an ARMv8 processor model (the PMULL path
# is chosen) and once on an ARMv7 one (the table form is chosen).
# Needs: apt-get install g++-arm-linux-gnueabihf qemu-user-static
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/build-armhf"}
mkdir -p "$out"
arm-linux-gnueabihf-g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -I"$root/src" \
    "$root/tests/package/crc_cross_check.cpp" "$root/src/package/crc.cpp" \
    "$root/src/package/crc_arm.cpp" "$root/src/package/crc_x86.cpp" -o "$out/crc_cross_check"
for cpu in max cortex-a15; do
    echo "== qemu-arm -cpu $cpu"
    qemu-arm-static -cpu "$cpu" "$out/crc_cross_check"
done
