#!/usr/bin/python3
"""A full update on the virtual recorder: its peak memory against the package
size, and its time against the writer's own command lines run by hand.

1. Peak memory. `update -local /pkg all -loop -wait` installs packages of 16,
   64 and 256 MiB on the NAND board (profile 7); /usr/bin/time gives the
   command's own peak, compared with the same binary printing its help text
   (target: at most 4 MiB above that at 256 MiB, and no growth with the size).
2. Time. On the NOR board (profile 3) the same full update, and then, in the
   same boot, the flash command lines it ran (taken from the recorder's
   journal) run again by hand on the same package, alternating for a few
   rounds; the ratio of the medians is the command's time over the commands'
   (target: at most 1.15: the command adds only its checksum pass and its
   bookkeeping).

    /usr/bin/python3 bench/install.py [--build build] [--build-nor build-nor] [--rounds 5]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from vrec.recorder import Recorder  # noqa: E402

MIB = 1 << 20
BOARD = "NVR-BENCH"
VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"
SLOT_REGION = {4: 4, 5: 5, 6: 6, 11: 10, 12: 11}

RUNNER = r'''
import json, subprocess, sys, time

def run(argv, shell=False):
    started = time.perf_counter()
    cmd = ["/usr/bin/time", "-f", "@@%M"] + (["/bin/sh", "-c", argv] if shell else argv)
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    peak = [l for l in done.stderr.splitlines() if l.startswith("@@")]
    return {"seconds": time.perf_counter() - started, "status": done.returncode,
            "maxrss_kib": int(peak[-1][2:]) if peak else -1}

mode = sys.argv[1]
if mode == "memory":
    print(json.dumps({"kind": "baseline", **run(["/bin/update", "-h"])}), flush=True)
    print(json.dumps({"kind": "update", **run(["/bin/update", "-local", "/pkg", "all", "-loop",
                                              "-wait"])}), flush=True)
else:
    rounds = int(sys.argv[2])
    for _ in range(rounds):
        print(json.dumps({"kind": "update", **run(["/bin/update", "-local", "/pkg", "all", "-loop",
                                                  "-wait"])}), flush=True)
        lines = open("/bench/commands").read()
        print(json.dumps({"kind": "by-hand", **run(lines, shell=True)}), flush=True)
'''


def catalogue(build, number):
    out = subprocess.run([str(build / "tests" / "catalogue_dump")], check=True,
                         capture_output=True, text=True).stdout
    return next(p for p in json.loads(out)["profiles"] if p["number"] == number)


def make_package(build, folder, number, sizes, filler=0):
    """A package with the kernel, program, web and the secondary images of the
    board (sizes in bytes by slot), and filler bytes in an unused record."""
    prof = catalogue(build, number)
    lines = ["[head]", "inner = V1.0.2.1021", "public = B1021", "[boards]", BOARD]
    for slot, region in SLOT_REGION.items():
        if slot not in sizes or prof["layout"][region]["size"] == 0:
            continue
        part = folder / f"slot{slot}"
        with open(part, "wb") as f:
            f.write(os.urandom(sizes[slot]))
        lines += [f"[image {prof['slots'][slot]['image_index']}]", f"file = {part}",
                  f"flash = {prof['layout'][region]['offset']:#x}"]
    if filler:
        part = folder / "filler"
        with open(part, "wb") as f:
            f.truncate(filler)
        lines += ["[image 6]", f"file = {part}"]
    desc = folder / "package.desc"
    desc.write_text("\n".join(lines) + "\n")
    out = folder / "Program.bin"
    subprocess.run([str(build / "pkgtool"), "build", str(desc), str(out)], check=True,
                   stdout=subprocess.DEVNULL)
    return out


_recorders = iter(range(1000))


def boot_runner(build, tmp, number, package, mode, rounds=1, commands=None):
    os.environ["VREC_BUILD_DIR"] = str(build)
    os.environ["VREC_UPDATE_BIN"] = str(build / "update")
    rec = Recorder.create(tmp / f"rec{next(_recorders)}", profile=number,
                          board_type=BOARD, version=VERSION)
    rec.write_file("/pkg/Program.bin", package.read_bytes())
    rec.write_file("/bench/run.py", RUNNER)
    if commands is not None:
        rec.write_file("/bench/commands", commands)
    boot = rec.boot(["/usr/bin/python3", "/bench/run.py", mode, str(rounds)], timeout=3600)
    if boot.ended != "exit" or boot.status != 0:
        sys.exit(f"benchmark boot failed: {boot!r}\n{boot.stderr}")
    records = [json.loads(line) for line in boot.stdout.splitlines() if line.startswith("{")]
    failed = [r for r in records if r["status"] != 0]
    if failed:
        sys.exit(f"commands failed: {failed}")
    return rec, boot, records


def memory(build, tmp):
    print("peak memory of a full update (NAND board, profile 7), /usr/bin/time %M:")
    rows = []
    for mib in (16, 64, 256):
        folder = tmp / f"pkg{mib}"
        folder.mkdir()
        # Components of 10 MiB in all (fitting their partitions), the rest of
        # the package in an unused record that only the checksum reads.
        sizes = {4: 2 * MIB, 5: 4 * MIB, 6: 1 * MIB, 11: 1 * MIB, 12: 2 * MIB}
        used = sum(sizes.values())
        package = make_package(build, folder, 7, sizes, filler=mib * MIB - used - 8192)
        _, _, records = boot_runner(build, tmp, 7, package, "memory")
        base = next(r for r in records if r["kind"] == "baseline")["maxrss_kib"]
        peak = next(r for r in records if r["kind"] == "update")["maxrss_kib"]
        rows.append((mib, peak, peak - base))
        print(f"  {mib:4d} MiB package: {peak} KiB, {peak - base} KiB above `update -h` ({base} KiB)")
    print(f"  growth from 16 to 256 MiB: {rows[-1][1] - rows[0][1]} KiB (target: at most 4096 KiB "
          "above the start at 256 MiB)")


def timing(build, tmp, rounds):
    folder = tmp / "nor"
    folder.mkdir()
    sizes = {4: 2 * MIB, 5: 6 * MIB, 6: 1 * MIB, 11: 2 * MIB, 12: 3 * MIB}
    package = make_package(build, folder, 3, sizes)
    # One run to learn the command lines the update runs.
    rec, boot, _ = boot_runner(build, tmp, 3, package, "time", rounds=1, commands="true\n")
    lines = [m for m in boot.messages if m.startswith("/tmp/busybox ")]
    if not lines:
        sys.exit("the update ran no flash commands")
    # By hand: the same commands on the same package, with the flash tool the
    # update put in place.
    script = "".join(line.replace("/tmp/Program.bin", "/pkg/Program.bin") + " >/dev/null\n"
                     for line in lines)
    script = "[ -x /tmp/busybox ] || cp /bin/update /tmp/busybox\n" + script
    _, _, records = boot_runner(build, tmp, 3, package, "time", rounds=rounds, commands=script)
    upd = statistics.median(r["seconds"] for r in records if r["kind"] == "update")
    hand = statistics.median(r["seconds"] for r in records if r["kind"] == "by-hand")
    print(f"full update on the NOR board (profile 3), {sum(sizes.values()) // MIB} MiB of "
          f"components, {len(lines)} flash commands, {rounds} rounds:")
    print(f"  update -local /pkg all -loop -wait: median {upd:.3f} s")
    print(f"  the same flash commands by hand:    median {hand:.3f} s")
    print(f"  ratio: {upd / hand:.3f}  (target <= 1.15)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(REPO / "build"))
    parser.add_argument("--build-nor", default=str(REPO / "build-nor"))
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="install-bench.") as tmp:
        memory(Path(args.build).resolve(), Path(tmp))
        timing(Path(args.build_nor).resolve(), Path(tmp), args.rounds)


if __name__ == "__main__":
    main()
