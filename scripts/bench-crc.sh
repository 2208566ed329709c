#!/bin/sh
# Builds and runs the checksum benchmark (Google Benchmark, one 64 MiB buffer,
# all paths and zlib in one run, repetitions interleaved at random so that a
# change of machine load falls on all of them alike) and prints the throughput ratios that the
# checksum is held to: table form >= zlib crc32(), table form >= 4x the
# one-table loop.
#   scripts/bench-crc.sh [build-dir]     (default: build-bench)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-bench"}
reps=${BENCH_REPETITIONS:-9}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DUPDATE_BUILD_BENCH=ON -DUPDATE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target crc_bench >/dev/null

out="$build/crc_bench.json"
"$build/crc_bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$out" --benchmark_out_format=json >/dev/null 2>"$build/crc_bench.log"

/usr/bin/python3 - "$out" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
rate = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median" or "bytes_per_second" not in b:
        continue
    name = b["run_name"].replace("BM_Path/path:", "path")
    label = b.get("label", "")
    key = {"path0": "one-table", "path1": "table16", "path2": "pclmulqdq",
           "path3": "vpclmulqdq", "path4": "pmull", "BM_ZlibCrc32": "zlib-crc32",
           "BM_CountCrc": "UPDATE_CountCrc"}.get(name, name)
    if key == "UPDATE_CountCrc" and label:
        key += " (" + label + ")"
    rate[key] = b["bytes_per_second"]
for k, v in rate.items():
    print("%-30s %8.2f GB/s" % (k, v / 1e9))
t, z, o = rate.get("table16"), rate.get("zlib-crc32"), rate.get("one-table")
ok = True
if t and z:
    r = t / z
    ok &= r >= 1.0
    print("table16 / zlib       = %.2f  (target >= 1.0)" % r)
if t and o:
    r = t / o
    ok &= r >= 4.0
    print("table16 / one-table  = %.2f  (target >= 4.0)" % r)
for k, v in rate.items():
    if k.startswith("UPDATE_CountCrc") and z:
        print("%s / zlib = %.2f" % (k, v / z))
print("targets met" if ok else "targets NOT met")
PY
