#!/usr/bin/python3
"""The cloud download against curl, in one run of the virtual recorder.

A 256 MiB package is served by nginx on the recorder's loopback. In the same
boot, `update -mycloud URL all -check` (download, then the check-only run)
and `curl -s -o FILE URL` fetch it in turn for a few rounds. First with
nginx's limit_rate at 12.5 MB/s (the recorder's 100 Mbit/s Ethernet): the
ratio of the update's throughput to curl's, medians, must be at least 0.9.
Then unlimited, where the 1 ms pause after every chunk written bounds the
update's figure.

Peak memory: the maximum resident set of the update command for a 32 MiB and
the 256 MiB package (unlimited): it must not grow with the package.

    /usr/bin/python3 bench/download-vs-curl.py [--update-bin build/update] [--rounds 3]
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
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from e2e_util import BOARD, PROGRAM, build_package  # noqa: E402
from vrec.recorder import Recorder  # noqa: E402
from vrec.servers import HTTP  # noqa: E402

MIB = 1 << 20
LINE_RATE = 12_500_000  # bytes per second
# The flash emulation and its file watches are the harness's, not the recorder's:
# neither command needs them here.
ENV = {"LD_PRELOAD": ""}
VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"

# Runs inside the recorder: times each command and reads its own resource use.
RUNNER = r'''
import json, os, subprocess, sys, time

ROUNDS, MEMORY = int(sys.argv[1]), sys.argv[2] == "1"
BIG = "http://127.0.0.1/Program.bin"
SMALL = "http://127.0.0.1/small/Program.bin"

def clean():
    for f in ("/tmp/Program.bin", "/tmp/download_stat.log", "/tmp/update_rate.log", "/tmp/c.bin"):
        try:
            os.unlink(f)
        except FileNotFoundError:
            pass

def run(kind, argv):
    clean()
    started = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    print(json.dumps({"kind": kind, "argv": argv, "seconds": time.perf_counter() - started,
                      "maxrss_kib": usage.ru_maxrss,
                      "status": os.waitstatus_to_exitcode(status)}), flush=True)

update = lambda url: ["/bin/update", "-mycloud", url, "all", "-check"]
for _ in range(ROUNDS):
    run("update", update(BIG))
    run("curl", ["/usr/bin/curl", "-s", "-o", "/tmp/c.bin", BIG])
if MEMORY:
    run("update-32MiB", update(SMALL))
    run("update-256MiB", update(BIG))
clean()
'''


def boot(rec, big, small, limit, rounds, memory, update_bin):
    server = HTTP({"Program.bin": big, "small/Program.bin": small}, limit_rate=limit)
    rec.write_file("/bench/runner.py", RUNNER.encode())
    b = rec.run(["/usr/bin/python3", "/bench/runner.py", str(rounds), "1" if memory else "0"],
                servers=[server], timeout=1800, update=update_bin, env=ENV)
    if b.status != 0:
        sys.exit(f"benchmark boot failed ({b.ended} {b.status}):\n{b.stdout}\n{b.stderr}")
    runs = [json.loads(line) for line in b.stdout.splitlines() if line.startswith("{")]
    for r in runs:
        if r["status"] != 0:
            sys.exit(f"{r['argv']} failed with status {r['status']}")
    return runs


def throughput(runs, kind, size):
    return statistics.median(size / r["seconds"] for r in runs if r["kind"] == kind)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--update-bin", default=str(REPO / "build" / "update"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--mib", type=int, default=256)
    args = ap.parse_args()
    update_bin = Path(args.update_bin).resolve()

    with tempfile.TemporaryDirectory(prefix="bench-download.") as tmp:
        tmp = Path(tmp)
        big = build_package(tmp / "big", boards=(BOARD,),
                            images={PROGRAM: os.urandom(args.mib * MIB - 8192)})
        small = build_package(tmp / "small", boards=(BOARD,),
                              images={PROGRAM: os.urandom(32 * MIB - 8192)})
        size = big.stat().st_size
        rec = Recorder.create(tmp / "rec", board_type=BOARD + "\n", version=VERSION)

        limited = boot(rec, big, small, LINE_RATE, args.rounds, False, update_bin)
        unlimited = boot(rec, big, small, None, args.rounds, True, update_bin)

    mb = 1e6
    lu, lc = throughput(limited, "update", size), throughput(limited, "curl", size)
    uu, uc = throughput(unlimited, "update", size), throughput(unlimited, "curl", size)
    mem = {r["kind"]: r["maxrss_kib"] for r in unlimited if r["kind"].startswith("update-")}
    ratio = lu / lc
    print(f"package {size / MIB:.0f} MiB, {args.rounds} rounds, medians")
    print(f"limit 12.5 MB/s: update {lu / mb:6.2f} MB/s, curl {lc / mb:6.2f} MB/s, "
          f"ratio {ratio:.3f} (target >= 0.9)")
    print(f"unlimited:       update {uu / mb:6.2f} MB/s, curl {uc / mb:6.2f} MB/s, "
          f"ratio {uu / uc:.3f}")
    print(f"peak memory of update: 32 MiB package {mem['update-32MiB']} KiB, "
          f"{size / MIB:.0f} MiB package {mem['update-256MiB']} KiB")
    grows = mem["update-256MiB"] - mem["update-32MiB"] > 1024
    if ratio < 0.9 or grows:
        print("FAILED: " + ("throughput ratio below 0.9 " if ratio < 0.9 else "")
              + ("peak memory grows with the package" if grows else ""))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
