#!/usr/bin/python3
"""What reading NAND components back costs: a full update on the virtual
recorder's NAND board (profile 7) by the build that reads every component back
after its write (the default) against the same update by a build without the
read-back (-DUPDATE_NAND_READBACK=OFF), alternating in one boot, on the same
package; the difference of the medians, in all and per MiB read back.

    cmake -S . -B build-noreadback -G Ninja -DCMAKE_BUILD_TYPE=Release \\
          -DUPDATE_NAND_READBACK=OFF -DUPDATE_BUILD_TESTS=OFF
    cmake --build build-noreadback --target update
    /usr/bin/python3 bench/nand-readback.py [--build build] [--without build-noreadback] [--rounds 5]
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "bench"))

from vrec.recorder import Recorder  # noqa: E402

MIB = 1 << 20
BOARD = "NVR-BENCH"
VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"
# Components by slot: kernel, program, web, secondary kernel and program.
SIZES = {4: 4 * MIB, 5: 32 * MIB, 6: 4 * MIB, 11: 2 * MIB, 12: 4 * MIB}

RUNNER = r'''
import json, subprocess, sys, time
rounds = int(sys.argv[1])
for _ in range(rounds):
    for build in ("with", "without"):
        started = time.perf_counter()
        done = subprocess.run(["/bench/" + build, "-local", "/pkg", "all", "-loop", "-wait"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print(json.dumps({"build": build, "seconds": time.perf_counter() - started,
                          "status": done.returncode}), flush=True)
# Reading the program partition alone (what the read-back reads of it), as a
# rate of the emulated flash.
started = time.perf_counter()
done = subprocess.run(["dd", "if=/dev/mtd5", "of=/dev/null", "bs=131072", "count=256"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(json.dumps({"build": "read", "seconds": time.perf_counter() - started,
                  "status": done.returncode}), flush=True)
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build"))
    parser.add_argument("--without", default=str(REPO / "build-noreadback"))
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build = Path(args.build).resolve()
    without = Path(args.without).resolve() / "update"
    if not without.exists():
        sys.exit(f"{without} is missing: build it as the usage says")
    install = __import__("install")
    with tempfile.TemporaryDirectory(prefix="readback-bench.") as tmp:
        tmp = Path(tmp)
        package = install.make_package(build, tmp, 7, SIZES)
        os.environ["VREC_BUILD_DIR"] = str(build)
        os.environ["VREC_UPDATE_BIN"] = str(build / "update")
        rec = Recorder.create(tmp / "rec", profile=7, board_type=BOARD, version=VERSION)
        rec.write_file("/pkg/Program.bin", package.read_bytes())
        rec.write_file("/bench/with", (build / "update").read_bytes(), mode=0o755)
        rec.write_file("/bench/without", without.read_bytes(), mode=0o755)
        rec.write_file("/bench/run.py", RUNNER)
        boot = rec.boot(["/usr/bin/python3", "/bench/run.py", str(args.rounds)], timeout=3600)
        if boot.ended != "exit" or boot.status != 0:
            sys.exit(f"benchmark boot failed: {boot!r}\n{boot.stderr}")
        records = [json.loads(line) for line in boot.stdout.splitlines() if line.startswith("{")]
        failed = [r for r in records if r["status"] != 0]
        if failed:
            sys.exit(f"updates failed: {failed}")
        read = [m for m in boot.messages if " read back: " in m]
        per_run = sum(int(m.split(" read back: ")[1].split()[0]) for m in read) / args.rounds
    med = {b: statistics.median(r["seconds"] for r in records if r["build"] == b)
           for b in ("with", "without")}
    cost = med["with"] - med["without"]
    mib = per_run / MIB
    print(f"full update on the NAND board (profile 7), {sum(SIZES.values()) // MIB} MiB of "
          f"components, {args.rounds} rounds each:")
    print(f"  with the read-back:    median {med['with']:.3f} s ({mib:.1f} MiB read back per run)")
    print(f"  without the read-back: median {med['without']:.3f} s")
    print(f"  cost: {cost:.3f} s ({100 * cost / med['without']:.1f} %), "
          f"{1000 * cost / mib if mib else 0:.1f} ms per MiB read back")
    read = next(r["seconds"] for r in records if r["build"] == "read")
    print(f"  reading 32 MiB of the emulated program partition (dd): {read:.3f} s, "
          f"{1000 * read / 32:.1f} ms per MiB")


if __name__ == "__main__":
    main()
