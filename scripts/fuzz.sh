#!/bin/sh
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for a bounded time, starting from the seeds in
# fuzz/seeds. The targets run side by side, at most FUZZ_JOBS at once (default:
# the number of processors), so the whole run takes about one target's time.
# Any crash, leak or sanitizer report fails the script.
#   scripts/fuzz.sh [seconds-per-target]     (default 60, or FUZZ_SECONDS)
#   FUZZ_TARGETS="args unpack" scripts/fuzz.sh   (a subset)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
build=${FUZZ_BUILD:-"$root/build-fuzz"}
cxx=${FUZZ_CXX:-clang++-14}
command -v "$cxx" >/dev/null 2>&1 || cxx=clang++
all="version package args fetch_head check unpack identity mtd download_stat bindir flashcp
     manuinfo language archive bootcmd"
targets=${FUZZ_TARGETS:-$all}
jobs=${FUZZ_JOBS:-$(nproc)}
# Leaks inside the XML library itself are known and bounded (see the file).
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# One target: scripts/fuzz.sh --run-one TARGET SECONDS BUILD (used below).
if [ "${1:-}" = "--run-one" ]; then
    target=$2 seconds=$3 build=$4
    corpus="$build/corpus-$target"
    mkdir -p "$corpus"
    # Every file a target writes goes to a directory of its own under here.
    export TMPDIR="$build/tmp"
    mkdir -p "$TMPDIR"
    cd "$build"
    # Standard output and error carry the readers' messages: closed (libFuzzer
    # and the sanitizers keep their own copy of the error stream).
    if "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=16384 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/$target-" \
        "$corpus" "$root/fuzz/seeds/$target" >"$build/fuzz_$target.log" 2>&1; then
        echo ok >"$build/fuzz_$target.status"
    else
        echo failed >"$build/fuzz_$target.status"
    fi
    exit 0
fi

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" >/dev/null

echo "fuzzing $(echo $targets | wc -w) targets for ${seconds}s each, $jobs at once"
rm -rf "$build/tmp"
for target in $targets; do
    rm -f "$build/fuzz_$target.status"
done
printf '%s\n' $targets | xargs -P "$jobs" -I{} sh "$root/scripts/fuzz.sh" --run-one {} "$seconds" "$build"

status=0
for target in $targets; do
    if [ "$(cat "$build/fuzz_$target.status" 2>/dev/null)" != ok ]; then
        echo "fuzz_$target FAILED; see $build/fuzz_$target.log"
        tail -n 40 "$build/fuzz_$target.log"
        status=1
    else
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz_$target.log")
        echo "fuzz_$target: ${runs:-?} runs"
    fi
done
exit $status
