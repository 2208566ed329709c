#!/bin/sh
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for a bounded time, starting from the seeds in
# fuzz/seeds. Any crash, leak or sanitizer report fails the script.
#   scripts/fuzz.sh [seconds-per-target]     (default 60, or FUZZ_SECONDS)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
build=${FUZZ_BUILD:-"$root/build-fuzz"}
cxx=${FUZZ_CXX:-clang++-14}
command -v "$cxx" >/dev/null 2>&1 || cxx=clang++

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build" >/dev/null

# Leaks inside the XML library itself are known and bounded (see the file).
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

status=0
for target in version package manuinfo language archive bootcmd; do
    corpus="$build/corpus-$target"
    mkdir -p "$corpus"
    echo "fuzz_$target: ${seconds}s"
    # Standard output carries the readers' console messages: closed.
    if ! "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=16384 -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/$target-" \
        "$corpus" "$root/fuzz/seeds/$target" >"$build/fuzz_$target.log" 2>&1; then
        echo "fuzz_$target FAILED; see $build/fuzz_$target.log"
        tail -n 40 "$build/fuzz_$target.log"
        status=1
    else
        grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz_$target.log" || true
    fi
done
exit $status
