#!/bin/sh
# Checking a package held in the page cache: "pkgtool check" (the update
# command's own checksum test) against cksum and against cat of the same
# 256 MiB file, interleaved in one run; then the peak memory of the check
# above the same process checking an empty package.
#   scripts/bench-check.sh [build-dir]      (default: build-bench)
# BENCH_ROUNDS (default 7) sets the number of interleaved rounds; BENCH_MIB
# (default 256) the package size.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-bench"}
rounds=${BENCH_ROUNDS:-7}
mib=${BENCH_MIB:-256}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DUPDATE_BUILD_BENCH=ON -DUPDATE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target pkgtool >/dev/null

work="$build/bench-check"
mkdir -p "$work"
if [ ! -s "$work/payload.bin" ] || [ "$(stat -c %s "$work/payload.bin")" -ne $((mib * 1048576)) ]; then
    head -c $((mib * 1048576)) /dev/urandom >"$work/payload.bin"
fi
cat >"$work/big.desc" <<DESC
[head]
inner = V2.1.0.77
public = B1021
[boards]
NVR-A
[image 0]
file = payload.bin
DESC
cat >"$work/empty.desc" <<DESC
[head]
inner = V2.1.0.77
public = B1021
[layout]
count = 1
DESC
"$build/pkgtool" build "$work/big.desc" "$work/Program.bin" >/dev/null
"$build/pkgtool" build "$work/empty.desc" "$work/empty.bin" >/dev/null

/usr/bin/python3 - "$build/pkgtool" "$work/Program.bin" "$work/empty.bin" "$rounds" <<'PY'
import os, resource, statistics, subprocess, sys, time

tool, pkg, empty, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
size = os.path.getsize(pkg)
null = subprocess.DEVNULL
commands = {
    "pkgtool check": [tool, "check", pkg],
    "cksum": ["cksum", pkg],
    "cat >/dev/null": ["cat", pkg],
}
for _ in range(2):  # into the page cache
    subprocess.run(["cat", pkg], stdout=null, check=True)
times = {k: [] for k in commands}
for _ in range(rounds):
    for name, cmd in commands.items():
        t0 = time.perf_counter()
        subprocess.run(cmd, stdout=null, check=True)
        times[name].append(time.perf_counter() - t0)
rate = {}
print("%d MiB package, %d interleaved rounds (median, best):" % (size >> 20, rounds))
for name, ts in times.items():
    rate[name] = size / statistics.median(ts)
    print("  %-16s %6.2f GB/s  %6.2f GB/s" % (name, rate[name] / 1e9, size / min(ts) / 1e9))
r1 = rate["pkgtool check"] / rate["cksum"]
r2 = rate["pkgtool check"] / rate["cat >/dev/null"]
print("check / cksum = %.2f (target >= 1.2)" % r1)
print("check / cat   = %.2f (target >= 0.8)" % r2)

def peak_kib(cmd):
    # Each measurement in a fresh interpreter, so that the children's peak
    # is this one command's.
    code = ("import resource, subprocess, sys;"
            "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True);"
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    return int(subprocess.run([sys.executable, "-c", code] + cmd, capture_output=True,
                              text=True, check=True).stdout)

base = min(peak_kib([tool, "check", empty]) for _ in range(3))
big = max(peak_kib([tool, "check", pkg]) for _ in range(3))
print("peak memory: empty package %d KiB, %d MiB package %d KiB, above baseline %d KiB "
      "(target < 2048)" % (base, size >> 20, big, big - base))
ok = r1 >= 1.2 and r2 >= 0.8 and big - base < 2048
print("targets met" if ok else "targets NOT met")
PY
