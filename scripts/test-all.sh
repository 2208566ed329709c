#!/bin/sh
# Builds and runs every test on a Debian 12 machine: unit tests (also under
# AddressSanitizer with UndefinedBehaviorSanitizer), a NOR-board build, the
# armhf cross build and the static armhf build (what ships: installed
# stripped, its hardening and size checked) with their unit tests under
# user-mode emulation, the static host build, the end-to-end tests
# inside the virtual recorder (those without emulated devices on the static
# build too), a bounded power-cut and fault campaign over a full update with
# the boot loader, a fleet of recorders against one server, and the flash
# layer and full updates on the kernel's MTD drivers in QEMU guests (x86-64 and
# armhf, dynamic and static builds) against the recorder.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc)
# The end-to-end tests mostly wait (for reboots, retries, stalled servers):
# 16 at once, several to a core on a small machine (on 2 cores: about half
# the CPU busy, the NAND run 2.5 minutes instead of 5 with 6 at once).
e2e_jobs=16
if [ "$jobs" -gt "$e2e_jobs" ]; then
    e2e_jobs=$jobs
fi

scripts/setup-debian.sh

started=$(date +%s)
# Each step's heading carries the minutes and seconds since the start, so a
# CI log shows where the time goes.
step() {
    t=$(($(date +%s) - started))
    printf '\n==== [%d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*"
}

step "code style"
git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' 'tools/*.h' \
    'vrec/*.c' 'vrec/*.h' 'bench/*.cpp' 'fuzz/*.cpp' | xargs -r clang-format --dry-run --Werror

step "module layering, failure codes by name, and Python checks"
scripts/check-layers.py
scripts/check-codes.py
git ls-files '*.py' | xargs -r pyflakes3

step "release build (host, dynamic) and unit tests"
cmake --preset release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure
scripts/check-hardening.py build/update --map build/update.map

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

step "static armhf build (what ships): installed stripped, its hardening and size, its unit tests under qemu-arm-static"
# The first run builds wolfSSL, libcurl and Mini-XML from Debian's source
# packages into build-static-armhf/third_party; later runs reuse them.
cmake --preset armhf-static >/dev/null
cmake --build build-static-armhf -j "$jobs"
rm -rf build-static-armhf/install
cmake --install build-static-armhf --strip --prefix "$top/build-static-armhf/install" >/dev/null
shipped=build-static-armhf/install/bin/update
file "$shipped"
# Debian 12's armhf C library cannot link static-pie: a static executable.
scripts/check-hardening.py "$shipped" --map build-static-armhf/update.map --static --static-exec --stripped
size=$(stat -c %s "$shipped")
awk -v n="$size" 'BEGIN { printf "size of the installed static armhf update: %d bytes (%.2f MiB)\n", n, n / 1048576 }'
if [ "$size" -gt $((2 * 1048576)) ]; then
    echo "the static armhf update is larger than 2 MiB" >&2
    exit 1
fi
qemu-arm-static "$shipped" -h | head -n 1
ctest --test-dir build-static-armhf -j "$jobs" --output-on-failure

step "static host build and its unit tests"
cmake --preset static >/dev/null
cmake --build build-static-host -j "$jobs"
file build-static-host/update
scripts/check-hardening.py build-static-host/update --map build-static-host/update.map --static
ctest --test-dir build-static-host -j "$jobs" --output-on-failure

step "static host build for the NOR board (profile 3): the kernel VM job's NOR guest"
# Its third-party libraries are build-static-host's (UPDATE_THIRD_PARTY_DIR).
cmake --preset static-nor >/dev/null
cmake --build build-static-nor -j "$jobs" --target update
scripts/check-hardening.py build-static-nor/update --map build-static-nor/update.map --static

step "virtual recorder's own tests, as root and as an ordinary user"
scripts/vrec-tests.sh build

step "end-to-end tests in the virtual recorder, NAND board (profile 7)"
VREC_BUILD_DIR="$top/build" /usr/bin/python3 -m pytest -q -n "$e2e_jobs" tests/e2e

step "end-to-end tests in the virtual recorder, NOR board (profile 3)"
VREC_BUILD_DIR="$top/build-nor" VREC_UPDATE_BIN="$top/build-nor/update" VREC_PROFILE=3 \
    /usr/bin/python3 -m pytest -q -n "$e2e_jobs" tests/e2e

step "cloud download against curl: the benchmark's correctness part (no timing)"
# Every file the cloud download and curl fetched at 12.5 MB/s, 125 MB/s and
# unlimited is the package byte for byte; the peak memory does not grow with it.
/usr/bin/python3 bench/download-vs-curl.py --check --update-bin build/update

step "fleet rehearsal: its own tests, then 20 recorders against one server with faulty links"
# 5 % of the links (one) reset every connection, 10 % (two) are delayed by
# 50 +- 20 ms each way; it fails when a goal is missed: every recorder
# updated, none claiming success with a partition not holding its image, the
# server's bytes at most 1.05 x package size x 20, the time to the last one
# within 1.2 x those bytes over the server's limit.
# Its own tests wait on links and boots; few at a time, so that the links'
# helpers (wirefilter, vde_switch) are not starved of the two cores.
/usr/bin/python3 -m pytest -q -n 3 tests/fleet
scripts/fleet.py 20 --package-mib 1.5 --rate 0.8 --drop 5 --delay 10 --goals --require-all

step "power cuts and faults over a full update with the boot loader (bounded campaign)"
# The release and NOR configurations with tool deadlines of seconds (presets
# campaign, campaign-nor; only the update binary), so that a hung tool is
# killed within the run; 64 cut positions per board and every fault. The runs
# mostly wait, so many recorders run at once. It fails when a goal is missed.
cmake --preset campaign >/dev/null
cmake --build build-campaign -j "$jobs" --target update
cmake --preset campaign-nor >/dev/null
cmake --build build-campaign-nor -j "$jobs" --target update
campaign_jobs=$((jobs * 40))
if [ "$campaign_jobs" -gt 96 ]; then
    campaign_jobs=96
fi
/usr/bin/python3 scripts/powercut-campaign.py --every 10 --max-cuts 64 --hang-timeout 150 \
    --update-bin nand=build-campaign/update --update-bin nor=build-campaign-nor/update \
    --jobs "$campaign_jobs" --gate

step "Debian package of the host tools: made, installed, its pkgtool's NOR package installed by the NOR build"
scripts/host-tools-deb.sh

step "end-to-end tests without emulated devices, static host build"
# The preloaded device emulation cannot reach a static binary: the check-only
# fetches by TFTP, FTP, local path, HTTP and HTTPS (tests marked no_flash).
VREC_BUILD_DIR="$top/build-static-host" VREC_UPDATE_BIN="$top/build-static-host/update" \
    /usr/bin/python3 -m pytest -q -n "$e2e_jobs" -m no_flash tests/e2e

step "the README's runnable command blocks (after the builds they use)"
scripts/readme-blocks.py README.md

step "flash layer on Linux's own MTD drivers in QEMU guests, against the virtual recorder"
scripts/kernel-vm.sh

step "the same and full updates with the static builds (x86-64, NAND and NOR, and armhf) in the guests"
scripts/kernel-vm.sh --static

step "all tests passed"
