#!/bin/sh
# Builds and runs every test on a Debian 12 machine: unit tests (also under
# AddressSanitizer with UndefinedBehaviorSanitizer), a NOR-board build, the
# armhf cross build with its unit tests under user-mode emulation, the
# end-to-end tests inside the virtual recorder, and the flash layer on the
# kernel's MTD drivers in QEMU guests (x86-64 and armhf) against the recorder.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc)

scripts/setup-debian.sh

step() { printf '\n==== %s\n' "$*"; }

step "code style"
git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' 'tools/*.h' \
    'vrec/*.c' 'vrec/*.h' 'bench/*.cpp' 'fuzz/*.cpp' | xargs -r clang-format --dry-run --Werror

step "module layering and Python checks"
scripts/check-layers.py
git ls-files '*.py' | xargs -r pyflakes3

step "release build (what ships) and unit tests"
cmake --preset release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure

step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan -j "$jobs" --output-on-failure

step "thread tests under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build build-tsan -j "$jobs" --target unit_fetch unit_sequence unit_run unit_package
ctest --test-dir build-tsan -j "$jobs" --output-on-failure -R 'Watch|UpdateThread|SetProgress|ReportFail|ExecArgv|Log\.|CrcPass|Cancel|Signals|Console|Children'

step "fuzzing the readers of outside input (bounded)"
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

step "NOR board build (profile 3) and unit tests"
cmake --preset nor >/dev/null
cmake --build build-nor -j "$jobs"
ctest --test-dir build-nor -j "$jobs" --output-on-failure

step "armhf cross build and unit tests under qemu-arm-static"
cmake --preset armhf >/dev/null
cmake --build build-armhf -j "$jobs"
file build-armhf/update
qemu-arm-static build-armhf/update -h | head -n 1
ctest --test-dir build-armhf -j "$jobs" --output-on-failure

step "virtual recorder's own tests, as root and as an ordinary user"
scripts/vrec-tests.sh build

step "end-to-end tests in the virtual recorder, NAND board (profile 7)"
VREC_BUILD_DIR="$top/build" /usr/bin/python3 -m pytest -q -n "$jobs" tests/e2e

step "end-to-end tests in the virtual recorder, NOR board (profile 3)"
VREC_BUILD_DIR="$top/build-nor" VREC_UPDATE_BIN="$top/build-nor/update" VREC_PROFILE=3 \
    /usr/bin/python3 -m pytest -q -n "$jobs" tests/e2e

step "flash layer on Linux's own MTD drivers in QEMU guests, against the virtual recorder"
scripts/kernel-vm.sh

step "all tests passed"
