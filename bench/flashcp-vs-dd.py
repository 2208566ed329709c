#!/usr/bin/python3
"""flashcp against dd on emulated NOR and NAND flash, in the virtual recorder.

A 32 MiB image is copied to a 32 MiB device with `update flashcp`, and, in the
same boot, the same bytes are written to the same device with
`dd bs=8k oflag=sync` after an erase (`update flash_eraseall`) and compared
back with `cmp`. The two alternate for a few rounds; the ratio of the medians
is the applet's time over the pair's (target: at most 1.1). This is done on
two boards, one boot each:

- NOR: the whole 32 MiB chip "/dev/mtd0" of profile 3 (64 KiB blocks);
- NAND: a 32 MiB partition "/dev/mtd20" added for the benchmark to profile 7
  (128 KiB blocks, 2 KiB pages), over the start of its program region, since
  none of that board's own partitions has 32 MiB.

Peak memory (NOR board): the applet's maximum resident set for a 4 MiB and a
32 MiB copy, less that of the same binary printing its usage line (target:
under 1 MiB above that baseline, whatever the image size).

    /usr/bin/python3 bench/flashcp-vs-dd.py [--update-bin build/update] [--rounds 5]
        [--boards nor,nand]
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

MIB = 1 << 20
IMAGE_SIZE = 32 * MIB
NOR_DEVICE = "/dev/mtd0"  # the whole 32 MiB chip of profile 3
NAND_DEVICE = "/dev/mtd20"
NAND_INDEX = 20

# Runs inside the recorder: times each command and reads its own resource use.
RUNNER = r'''
import json, os, subprocess, sys, time

IMAGE, DEVICE, ROUNDS = sys.argv[1], sys.argv[2], int(sys.argv[3])
SIZE = os.path.getsize(IMAGE)

def run(argv):
    started = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    return {"argv": argv, "seconds": time.perf_counter() - started,
            "maxrss_kib": usage.ru_maxrss, "status": os.waitstatus_to_exitcode(status)}

def emit(kind, *results):
    print(json.dumps({"kind": kind, "runs": list(results)}), flush=True)

flashcp = ["/bin/update", "flashcp", IMAGE, DEVICE]
pair = [["/bin/update", "flash_eraseall", DEVICE],
        ["/usr/bin/dd", "if=" + IMAGE, "of=" + DEVICE, "bs=8k", "oflag=sync"],
        ["/usr/bin/cmp", IMAGE, DEVICE]]
for _ in range(ROUNDS):
    emit("flashcp", run(flashcp))
    emit("pair", *[run(argv) for argv in pair])
if len(sys.argv) > 4 and sys.argv[4] == "memory":
    emit("baseline", run(["/bin/update", "flashcp", "-h"]))
    emit("flashcp-4MiB", run(["/bin/update", "flashcp", "-l", str(4 << 20), IMAGE, DEVICE]))
    emit("flashcp-32MiB", run(flashcp))
'''


def add_nand_partition(rec):
    """A 32 MiB partition over the start of profile 7's program region."""
    program = rec.profile.region(5)
    template = next(d for d in rec.config["devices"] if d["index"] == 5)
    device = dict(template, index=NAND_INDEX, path=NAND_DEVICE, block=f"/dev/mtdblock{NAND_INDEX}",
                  name="bench", offset=program.offset, size=IMAGE_SIZE)
    rec.config["devices"].append(device)
    rec._save()
    rec._write_mtd_conf()
    for path in (device["path"], device["block"]):
        rec.host_path(path).touch()


def run_board(board, rounds, tmp):
    profile, device = (3, NOR_DEVICE) if board == "nor" else (7, NAND_DEVICE)
    rec = Recorder.create(Path(tmp) / f"recorder-{board}", profile=profile)
    if board == "nand":
        add_nand_partition(rec)
    image = os.urandom(IMAGE_SIZE)
    rec.write_file("/bench/image", image)
    rec.write_file("/bench/run.py", RUNNER)
    argv = ["/usr/bin/python3", "/bench/run.py", "/bench/image", device, str(rounds)]
    if board == "nor":
        argv.append("memory")
    boot = rec.boot(argv, timeout=1800)
    if boot.ended != "exit" or boot.status != 0:
        sys.exit(f"benchmark boot failed: {boot!r}\n{boot.stderr}")
    records = [json.loads(line) for line in boot.stdout.splitlines() if line.startswith("{")]
    if rec.read_flash(device) != image:
        sys.exit(f"the {board} flash does not hold the image after the benchmark")
    failed = [r for rec_ in records if rec_["kind"] != "baseline" for r in rec_["runs"] if r["status"] != 0]
    if failed:
        sys.exit(f"commands failed on {board}: {failed}")
    return records


def report(board, records, rounds):
    by_kind = {}
    for r in records:
        by_kind.setdefault(r["kind"], []).append(sum(run["seconds"] for run in r["runs"]))
    flashcp = statistics.median(by_kind["flashcp"])
    pair = statistics.median(by_kind["pair"])
    where = ("the whole chip /dev/mtd0 of a NOR board (profile 3)" if board == "nor"
             else "a 32 MiB partition /dev/mtd20 of a NAND board (profile 7)")
    print(f"{board.upper()}: {IMAGE_SIZE // MIB} MiB to {where}, {rounds} rounds")
    print(f"  flashcp (erase, write, verify):             median {flashcp:.3f} s  "
          f"(runs: {', '.join(f'{s:.3f}' for s in by_kind['flashcp'])})")
    print(f"  flash_eraseall + dd bs=8k oflag=sync + cmp: median {pair:.3f} s  "
          f"(runs: {', '.join(f'{s:.3f}' for s in by_kind['pair'])})")
    print(f"  ratio flashcp / pair: {flashcp / pair:.3f}  (target <= 1.1)")
    rss = {r["kind"]: r["runs"][0]["maxrss_kib"] for r in records if r["kind"] not in ("flashcp", "pair")}
    if "baseline" in rss:
        base = rss["baseline"]
        for kind in ("flashcp-4MiB", "flashcp-32MiB"):
            above = rss[kind] - base
            print(f"  peak memory {kind}: {rss[kind]} KiB, {above} KiB above the baseline of {base} KiB "
                  f"(target < 1024 KiB)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--update-bin", default=os.environ.get("VREC_UPDATE_BIN", str(REPO / "build/update")))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--boards", default="nor,nand")
    args = parser.parse_args()
    os.environ["VREC_UPDATE_BIN"] = str(Path(args.update_bin).resolve())
    boards = [b for b in args.boards.split(",") if b]
    if not set(boards) <= {"nor", "nand"}:
        sys.exit("--boards takes nor, nand or both")

    with tempfile.TemporaryDirectory(prefix="flashcp-bench.") as tmp:
        results = {board: run_board(board, args.rounds, tmp) for board in boards}
    for board in boards:
        report(board, results[board], args.rounds)


if __name__ == "__main__":
    main()
