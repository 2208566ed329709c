#!/usr/bin/python3
"""The cloud download against curl, side by side in one run of the virtual recorder.

A package (120 MiB by default: the NAND board takes at most 128 MiB) is served
by nginx on the recorder's loopback. In the same boot, `update -mycloud URL
all -check` and `curl -s -o FILE URL` fetch it in turn, round after round, at
nginx's limit_rate of 12.5 MB/s (a 100 Mbit/s line), 125 MB/s (gigabit) and
without a limit. Each is timed until the file is complete: curl until it ends,
the update command until "/tmp/Program.bin" is there (the download lands under
that name only when it is whole; the check that follows is not timed). The
medians' ratio, update to curl, must be at least 0.97, 0.95 and 0.5.

Peak memory: the maximum resident set of the update command (`/usr/bin/time
-f %M`) for a
32 MiB and the big package without a limit: it must not grow with the
package; with --baseline-bin the same two runs of another build (today's) are
measured in the same boot, and the peak may be at most 4 MiB above it.

--check is the correctness part (CI): small packages, one round at each
limit; every file the update command and curl downloaded must be the package
byte for byte, every run must succeed, and the peak must not grow with the
package. No timing is judged.

    /usr/bin/python3 bench/download-vs-curl.py [--update-bin build/update] [--rounds 5]
        [--mib 120] [--baseline-bin OLD/update] [--limits "125 MB/s,unlimited"] [--check]
"""

import argparse
import hashlib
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
# (name, nginx limit_rate in bytes per second, the least ratio to curl)
LIMITS = (("12.5 MB/s", 12_500_000, 0.97), ("125 MB/s", 125_000_000, 0.95),
          ("unlimited", None, 0.5))
# The flash emulation and its file watches are the harness's, not the recorder's:
# neither command needs them here.
ENV = {"LD_PRELOAD": ""}
VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"
# The peak may grow this much with the package: the pages of the 2 MiB receive
# buffer are used as the reads grow (a bigger package gets more large reads),
# and 1 MiB of measurement noise. A package held in memory grows it by MiBs.
GROWTH_KIB = 3072
ABOVE_BASELINE_KIB = 4096

# Runs inside the recorder: times each command, reads its resource use and the
# digest of what it downloaded.
RUNNER = r'''
import hashlib, json, os, sys, time

ROUNDS, MEMORY, SIZE = int(sys.argv[1]), sys.argv[2] == "1", int(sys.argv[3])
BIG = "http://127.0.0.1/Program.bin"
SMALL = "http://127.0.0.1/small/Program.bin"
PACKAGE, CURL_FILE, RSS_FILE = "/tmp/Program.bin", "/tmp/c.bin", "/bench/maxrss"

def clean():
    for f in (PACKAGE, "/tmp/download_stat.log", "/tmp/update_rate.log", CURL_FILE):
        try:
            os.unlink(f)
        except FileNotFoundError:
            pass

def digest(path):
    h = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
    except FileNotFoundError:
        return None
    return h.hexdigest()

QUIET = [(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
         (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]

def running(pid):
    return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None

def run(kind, argv, file, size=None):
    clean()
    started = time.perf_counter()
    # The peak memory as /usr/bin/time sees it: the command's own (wait4 here
    # would also count this interpreter, whose memory the spawned child shares
    # until its exec).
    timed = ["/usr/bin/time", "-f", "%M", "-o", RSS_FILE] + argv
    pid = os.posix_spawn(timed[0], timed, os.environ, file_actions=QUIET)
    complete = None
    while size is not None and complete is None and running(pid):
        # Until the whole file is in place under its name.
        try:
            if os.stat(file).st_size == size:
                complete = time.perf_counter()
        except FileNotFoundError:
            pass
        time.sleep(0.0005)
    _, status = os.waitpid(pid, 0)
    ended = time.perf_counter()
    with open(RSS_FILE) as f:
        maxrss = int(f.read().split()[-1])
    print(json.dumps({"kind": kind, "argv": argv, "seconds": (complete or ended) - started,
                      "maxrss_kib": maxrss, "sha256": digest(file),
                      "status": os.waitstatus_to_exitcode(status)}), flush=True)

update = lambda binary, url: [binary, "-mycloud", url, "all", "-check"]
for _ in range(ROUNDS):
    run("update", update("/bin/update", BIG), PACKAGE, SIZE)
    run("curl", ["/usr/bin/curl", "-s", "-o", CURL_FILE, BIG], CURL_FILE)
if MEMORY:
    for name, binary in (("update", "/bin/update"), ("baseline", "/opt/baseline")):
        if os.path.exists(binary):
            run(name + "-small", update(binary, SMALL), PACKAGE)
            run(name + "-big", update(binary, BIG), PACKAGE)
clean()
'''


def boot(rec, big, small, limit, rounds, memory, update_bin, size):
    server = HTTP({"Program.bin": big, "small/Program.bin": small}, limit_rate=limit)
    rec.write_file("/bench/runner.py", RUNNER.encode())
    b = rec.run(["/usr/bin/python3", "/bench/runner.py", str(rounds), "1" if memory else "0",
                 str(size)], servers=[server], timeout=3600, update=update_bin, env=ENV)
    if b.status != 0:
        sys.exit(f"benchmark boot failed ({b.ended} {b.status}):\n{b.stdout}\n{b.stderr}")
    return [json.loads(line) for line in b.stdout.splitlines() if line.startswith("{")]


def throughput(runs, kind, size):
    return statistics.median(size / r["seconds"] for r in runs if r["kind"] == kind)


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--update-bin", default=str(REPO / "build" / "update"))
    ap.add_argument("--baseline-bin", help="another build whose peak memory is measured beside")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mib", type=int, default=120)
    ap.add_argument("--check", action="store_true", help="correctness only (CI): small, no timing")
    ap.add_argument("--limits", default=",".join(n for n, _, _ in LIMITS),
                    help="the limits to run, of: " + ", ".join(n for n, _, _ in LIMITS))
    args = ap.parse_args()
    limits = [entry for entry in LIMITS if entry[0] in args.limits.split(",")]
    update_bin = Path(args.update_bin).resolve()
    rounds, mib, small_mib = (1, 16, 4) if args.check else (args.rounds, args.mib, 32)

    failures = []
    with tempfile.TemporaryDirectory(prefix="bench-download.") as tmp:
        tmp = Path(tmp)
        big = build_package(tmp / "big", boards=(BOARD,),
                            images={PROGRAM: os.urandom(mib * MIB - 8192)})
        small = build_package(tmp / "small", boards=(BOARD,),
                              images={PROGRAM: os.urandom(small_mib * MIB - 8192)})
        size = big.stat().st_size
        digests = {big: sha256(big), small: sha256(small)}
        rec = Recorder.create(tmp / "rec", board_type=BOARD + "\n", version=VERSION)
        if args.baseline_bin:
            rec.write_file("/opt/baseline", Path(args.baseline_bin).read_bytes(), mode=0o755)
        results = {}
        for name, limit, _ in limits:
            results[name] = boot(rec, big, small, limit, rounds, limit is None, update_bin, size)

    for name, runs in results.items():
        for r in runs:
            wanted = digests[small] if r["kind"].endswith("-small") else digests[big]
            if r["status"] != 0:
                failures.append(f"{name}: {r['argv']} ended with status {r['status']}")
            elif not r["kind"].startswith("baseline") and r["sha256"] != wanted:
                failures.append(f"{name}: {r['argv']} left a file that is not the package")

    print(f"package {size / MIB:.0f} MiB, {rounds} round(s) at each limit, medians")
    if not args.check:
        for name, _, goal in limits:
            runs = results[name]
            u, c = throughput(runs, "update", size), throughput(runs, "curl", size)
            ratio = u / c
            print(f"{name:>10}: update {u / 1e6:7.2f} MB/s, curl {c / 1e6:7.2f} MB/s, "
                  f"ratio {ratio:.3f} (goal >= {goal})")
            if ratio < goal:
                failures.append(f"{name}: ratio {ratio:.3f} below {goal}")
    mem = {r["kind"]: r["maxrss_kib"] for r in results.get("unlimited", []) if "-" in r["kind"]}
    for who in ("update", "baseline"):
        if f"{who}-big" not in mem:
            continue
        print(f"peak memory of {who}: {small_mib} MiB package {mem[who + '-small']} KiB, "
              f"{size / MIB:.0f} MiB package {mem[who + '-big']} KiB")
        if mem[who + "-big"] - mem[who + "-small"] > GROWTH_KIB:
            failures.append(f"the peak memory of {who} grows with the package")
    if "baseline-big" in mem:
        above = max(mem["update-big"], mem["update-small"]) - max(mem["baseline-big"],
                                                                   mem["baseline-small"])
        print(f"peak memory above the baseline: {above} KiB (at most {ABOVE_BASELINE_KIB})")
        if above > ABOVE_BASELINE_KIB:
            failures.append(f"the peak memory is {above} KiB above the baseline")
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("all downloads complete and equal to the package" if args.check else "passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
