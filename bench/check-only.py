#!/usr/bin/python3
"""A check-only update against the checksum alone, in one run of the virtual recorder.

`update -local DIR all -check` on a 16 MiB package (the whole command: RAM
copy, log, update thread, watch, checksum, clean-up) against
`pkgtool check` of the same file followed by one `update -h` (the checksum
and the start of a process), alternating for a few rounds in one boot. The
ratio of the medians is the command's time over the pair's (target: at most
1.5). Each command is timed and measured by /usr/bin/time, so the peak
memory is that of the command itself.

    /usr/bin/python3 bench/check-only.py [--build build] [--rounds 7] [--mib 16]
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

from vrec.recorder import Recorder  # noqa: E402

BOARD = "NVR-BENCH"

# Runs inside the recorder.
RUNNER = r'''
import json, subprocess, sys, time

PKG_DIR, ROUNDS = sys.argv[1], int(sys.argv[2])

def run(argv):
    started = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "@@%M", *argv], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - started
    peak = [line for line in done.stderr.splitlines() if line.startswith("@@")]
    return {"argv": argv, "seconds": seconds, "status": done.returncode,
            "maxrss_kib": int(peak[-1][2:]) if peak else -1}

def emit(kind, *results):
    print(json.dumps({"kind": kind, "runs": list(results)}), flush=True)

check = ["/bin/update", "-local", PKG_DIR, "all", "-check"]
pair = [["/opt/pkgtool", "check", PKG_DIR + "/Program.bin"], ["/bin/update", "-h"]]
for _ in range(ROUNDS):
    emit("check", run(check))
    emit("pair", *[run(argv) for argv in pair])
'''


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.environ.get("VREC_BUILD_DIR", str(REPO / "build")))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--mib", type=int, default=16)
    args = parser.parse_args()
    build = Path(args.build).resolve()
    os.environ["VREC_BUILD_DIR"] = str(build)
    os.environ["VREC_UPDATE_BIN"] = str(build / "update")

    with tempfile.TemporaryDirectory(prefix="check-bench.") as tmp:
        tmp = Path(tmp)
        payload = tmp / "payload.bin"
        payload.write_bytes(os.urandom(args.mib << 20))
        desc = tmp / "package.desc"
        desc.write_text(f"[head]\ninner = V1.0.2.1021\npublic = B1021\n[boards]\n{BOARD}\n"
                        f"[image 3]\nfile = {payload}\n")
        package = tmp / "Program.bin"
        import subprocess
        subprocess.run([str(build / "pkgtool"), "build", str(desc), str(package)], check=True,
                       stdout=subprocess.DEVNULL)
        rec = Recorder.create(tmp / "recorder", profile=7, board_type=BOARD,
                              version="PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n")
        rec.write_file("/pkg/Program.bin", package.read_bytes())
        rec.write_file("/opt/pkgtool", (build / "pkgtool").read_bytes(), mode=0o755)
        rec.write_file("/bench/run.py", RUNNER)
        boot = rec.boot(["/usr/bin/python3", "/bench/run.py", "/pkg", str(args.rounds)], timeout=1800)
        if boot.ended != "exit" or boot.status != 0:
            sys.exit(f"benchmark boot failed: {boot!r}\n{boot.stderr}")
        records = [json.loads(line) for line in boot.stdout.splitlines() if line.startswith("{")]

    failed = [r for rec_ in records for r in rec_["runs"] if r["status"] != 0]
    if failed:
        sys.exit(f"commands failed: {failed}")
    times = {}
    for r in records:
        times.setdefault(r["kind"], []).append(sum(run["seconds"] for run in r["runs"]))
    check = statistics.median(times["check"])
    pair = statistics.median(times["pair"])
    peak = max(run["maxrss_kib"] for r in records if r["kind"] == "check" for run in r["runs"])
    print(f"package: {args.mib} MiB, local, check only; {args.rounds} rounds")
    print(f"update -local DIR all -check:     median {check:.3f} s  "
          f"(runs: {', '.join(f'{s:.3f}' for s in times['check'])})")
    print(f"pkgtool check FILE + update -h:   median {pair:.3f} s  "
          f"(runs: {', '.join(f'{s:.3f}' for s in times['pair'])})")
    print(f"ratio: {check / pair:.2f}  (target <= 1.5)")
    print(f"peak memory of the check: {peak} KiB")


if __name__ == "__main__":
    main()
