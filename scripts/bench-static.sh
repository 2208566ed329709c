#!/bin/sh
# The checksum pass of the static armhf build against the dynamic one, under
# qemu-arm-static -cpu max (the PMULL path): bench/crc_pass_bench, linked as
# the update executable is in each build, over the same cached 64 MiB file,
# the two run by turns. Prints the median rate of each way and the ratio
# static / dynamic of the update command's own pass ("split"), which should
# be 1 within the noise.
#   scripts/bench-static.sh [dynamic-build [static-build]]
#   (default: build-armhf-bench and build-static-armhf-bench)
# BENCH_ROUNDS (default 5) sets the number of turns.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dyn=${1:-"$root/build-armhf-bench"}
sta=${2:-"$root/build-static-armhf-bench"}
rounds=${BENCH_ROUNDS:-5}
for b in "$dyn" "$sta"; do
    static=OFF
    [ "$b" = "$sta" ] && static=ON
    cmake -S "$root" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DUPDATE_BUILD_TESTS=OFF -DUPDATE_BUILD_BENCH=ON \
        -DUPDATE_STATIC=$static >/dev/null
    cmake --build "$b" --target crc_pass_bench >/dev/null
done
file "$sta/crc_pass_bench" | grep -q "statically linked" || { echo "bench-static: $sta is not static"; exit 1; }
file "$dyn/crc_pass_bench" | grep -q "dynamically linked" || { echo "bench-static: $dyn is not dynamic"; exit 1; }
work="$sta/bench-static"
mkdir -p "$work"
[ -s "$work/payload.bin" ] || head -c $((64 * 1048576)) /dev/urandom >"$work/payload.bin"
cat "$work/payload.bin" >/dev/null
: >"$work/rates"
i=0
while [ "$i" -lt "$rounds" ]; do
    for kind in dynamic static; do
        b=$dyn
        [ "$kind" = static ] && b=$sta
        qemu-arm-static -cpu max "$b/crc_pass_bench" "$work/payload.bin" 3 |
            sed -n "s/^ *\([a-z ]*[a-z]\) *\([0-9.]*\) GB\/s.*/$kind \1 \2/p" >>"$work/rates"
    done
    i=$((i + 1))
done
/usr/bin/python3 - "$work/rates" <<'PY'
import statistics, sys
rates = {}
for line in open(sys.argv[1]):
    kind, *way, rate = line.split()
    rates.setdefault((" ".join(way), kind), []).append(float(rate))
ways = sorted({w for w, _ in rates})
for w in ways:
    d, s = statistics.median(rates[(w, "dynamic")]), statistics.median(rates[(w, "static")])
    spread = lambda v: f"{min(v):.3f}-{max(v):.3f}"
    print(f"{w:<12} dynamic {d:6.3f} GB/s ({spread(rates[(w, 'dynamic')])})  "
          f"static {s:6.3f} GB/s ({spread(rates[(w, 'static')])})  static/dynamic {s / d:.3f}")
PY
