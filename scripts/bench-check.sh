#!/bin/sh
# Checking a package held in the page cache, and what checking costs in
# memory.
#
# 1. Throughput: "pkgtool check" (the update command's own checksum test)
#    against "cat FILE >/dev/null" and against "cksum FILE", on cached 256 MiB
#    and 64 MiB packages. Each round runs the three commands back to back (in
#    a rotating order) on the same file; the ratios are taken per round and
#    their median is held to the targets: check >= 0.9 x cat, >= 1.5 x cksum.
# 2. Peak memory of "update -local DIR all -check" inside the virtual
#    recorder, measured on the command itself by /usr/bin/time (its wait4 on
#    its direct child), for a 64 MiB package whose count is 6 and the same
#    package with the count 0x1C71C71: the two peaks must lie within 256 KiB.
# 3. For the record, the ways of running the checksum pass on the cached
#    256 MiB package (bench/crc_pass_bench.cpp): sequential, a reader thread
#    feeding the checksum, and the two workers the update command uses.
#
#   scripts/bench-check.sh [build-dir]      (default: build-bench)
# BENCH_ROUNDS (default 9) sets the number of rounds per package; each peak
# is the median of 7 runs. Needs /usr/bin/time (Debian package time).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-bench"}
rounds=${BENCH_ROUNDS:-9}

command -v /usr/bin/time >/dev/null || { echo "bench-check: /usr/bin/time is missing (package time)"; exit 2; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DUPDATE_BUILD_BENCH=ON -DUPDATE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target pkgtool update crc_pass_bench vrec-init vrec-tool vrecmtd >/dev/null

work="$build/bench-check"
mkdir -p "$work"
for mib in 256 64; do
    if [ ! -s "$work/payload$mib.bin" ] ||
        [ "$(stat -c %s "$work/payload$mib.bin")" -ne $((mib * 1048576 - 8192)) ]; then
        # The package is then exactly mib MiB.
        head -c $((mib * 1048576 - 8192)) /dev/urandom >"$work/payload$mib.bin"
    fi
done
# Kernel and program records at the built-in profile's positions 3 and 4, so
# that "all" finds its components; count 6 is what the table describes.
describe() { # payload-MiB count
    cat <<DESC
[head]
inner = V1.0.2.1021
public = B1021
[boards]
NVR-3536-BENCH
[image 3]
file = payload$1.bin
[image 4]
file = tail.bin
[layout]
count = $2
size = $(($1 * 1048576))
DESC
}
head -c 4096 /dev/urandom >"$work/tail.bin"
describe 256 6 >"$work/p256.desc"
describe 64 6 >"$work/p64.desc"
describe 64 0x1C71C71 >"$work/wild.desc"
for p in p256 p64 wild; do
    "$build/pkgtool" build "$work/$p.desc" "$work/$p.bin" >/dev/null
done

status=0
VREC_BUILD_DIR="$build" /usr/bin/python3 - "$root" "$build" "$work" "$rounds" <<'PY' || status=$?
import os, shutil, statistics, subprocess, sys, time
from pathlib import Path

root, build, work, rounds = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3]), int(sys.argv[4])
tool = str(build / "pkgtool")
null = subprocess.DEVNULL
ok = True

def timed(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, stdout=null, stderr=null, check=True)
    return time.perf_counter() - t0

for name in ("p256", "p64"):
    pkg = str(work / f"{name}.bin")
    size = os.path.getsize(pkg)
    commands = [("pkgtool check", [tool, "check", pkg]), ("cat", ["cat", pkg]),
                ("cksum", ["cksum", pkg])]
    for _ in range(3):  # into the page cache, and the tools into memory
        for _, cmd in commands:
            timed(cmd)
    times = {label: [] for label, _ in commands}
    vs_cat, vs_cksum = [], []
    for r in range(rounds):
        order = commands[r % 3:] + commands[:r % 3]
        t = {label: timed(cmd) for label, cmd in order}
        for label in t:
            times[label].append(t[label])
        vs_cat.append(t["cat"] / t["pkgtool check"])
        vs_cksum.append(t["cksum"] / t["pkgtool check"])
    print(f"{size >> 20} MiB package, {rounds} paired rounds (median, best):")
    for label, ts in times.items():
        print(f"  {label:14s} {size / statistics.median(ts) / 1e9:6.2f} GB/s"
              f"  {size / min(ts) / 1e9:6.2f} GB/s")
    r1, r2 = statistics.median(vs_cat), statistics.median(vs_cksum)
    print(f"  check / cat   = {r1:.2f} (paired median; target >= 0.9)")
    print(f"  check / cksum = {r2:.2f} (paired median; target >= 1.5)")
    ok &= r1 >= 0.9 and r2 >= 1.5

sys.path.insert(0, root)
from vrec.recorder import Recorder  # noqa: E402

rec_dir = work / "recorder"
shutil.rmtree(rec_dir, ignore_errors=True)
rec = Recorder.create(rec_dir, board_type="NVR-3536-BENCH\n",
                      version="PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n")
peaks = {}
for name, label in (("p64", "count 6"), ("wild", "count 0x1C71C71")):
    rec.write_file(f"/mnt/{name}/Program.bin", (work / f"{name}.bin").read_bytes())
    values = []
    for _ in range(7):
        boot = rec.shell(f"/usr/bin/time -f %M -o /tmp/peak update -local /mnt/{name} all -check"
                         " >/tmp/out 2>&1; echo status=$?; cat /tmp/peak; tail -n 3 /tmp/out",
                         update=build / "update", timeout=300)
        lines = boot.stdout.splitlines()
        if not lines or lines[0] != "status=0":
            print(f"update -check of the {label} package failed:\n{boot.stdout}{boot.stderr}")
            sys.exit(1)
        values.append(int(lines[1]))
    peaks[label] = statistics.median(values)
    print(f"peak memory of update -local DIR all -check, 64 MiB package, {label}: "
          f"{peaks[label]} KiB (runs: {', '.join(map(str, values))})")
gap = abs(peaks["count 6"] - peaks["count 0x1C71C71"])
print(f"  difference {gap} KiB (target <= 256)")
ok &= gap <= 256
print("targets met" if ok else "targets NOT met")
sys.exit(0 if ok else 1)
PY
echo "checksum pass on the 256 MiB package, by way of running it:"
"$build/crc_pass_bench" "$work/p256.bin" "$rounds"
exit $status
