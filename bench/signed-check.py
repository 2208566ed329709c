#!/usr/bin/python3
"""What a signature costs a check, in the virtual recorder.

1. A recorder with a trusted key: `update -local DIR all -check` of a signed
   package (one read pass: checksum and SHA-256, then the ECDSA check)
   against coreutils' `sha256sum` of the same file, the floor of any
   signature check. Target: at most 1.3x.
2. A recorder without keys: the same check by this build against the same
   check by a build of the code before signatures (--baseline, e.g. main
   built in a tree of its own). Target: at most 1.05x.

Each pair runs back to back, alternating, for a few rounds in one boot per
recorder, on a package held in the page cache; a ratio is taken per round and
the median of the ratios is reported.

    /usr/bin/python3 bench/signed-check.py [--build build] [--baseline DIR] [--rounds 7] [--mib 256]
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

from vrec.recorder import Recorder  # noqa: E402

BOARD = "NVR-BENCH"
VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"

# Runs inside the recorder: the two commands in turn, each timed.
RUNNER = r'''
import json, subprocess, sys, time

ROUNDS, A, B = int(sys.argv[1]), json.loads(sys.argv[2]), json.loads(sys.argv[3])

def run(argv):
    started = time.perf_counter()
    status = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    return {"seconds": time.perf_counter() - started, "status": status}

for argv in (A, B):  # the package into the page cache
    run(argv)
for i in range(ROUNDS):
    first, second = (A, B) if i % 2 == 0 else (B, A)
    out = {"a" if first is A else "b": run(first)}
    out["a" if second is A else "b"] = run(second)
    print(json.dumps(out), flush=True)
'''


def compare(rec, rounds, a, b):
    rec.write_file("/bench/run.py", RUNNER)
    boot = rec.boot(["/usr/bin/python3", "/bench/run.py", str(rounds), json.dumps(a), json.dumps(b)],
                    timeout=3600)
    if boot.ended != "exit" or boot.status != 0:
        sys.exit(f"benchmark boot failed: {boot!r}\n{boot.stderr}")
    rows = [json.loads(line) for line in boot.stdout.splitlines() if line.startswith("{")]
    failed = [r for r in rows for run in r.values() if run["status"] != 0]
    if failed:
        sys.exit(f"commands failed: {failed}\n{rec.log_text()[-2000:]}")
    ta = [r["a"]["seconds"] for r in rows]
    tb = [r["b"]["seconds"] for r in rows]
    return ta, tb, statistics.median(x / y for x, y in zip(ta, tb))


def show(name, times):
    return f"{name:<44} median {statistics.median(times):.3f} s  (runs: {', '.join(f'{t:.3f}' for t in times)})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.environ.get("VREC_BUILD_DIR", str(REPO / "build")))
    parser.add_argument("--baseline", help="build tree of the code before signatures (its update)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--mib", type=int, default=256)
    args = parser.parse_args()
    build = Path(args.build).resolve()
    os.environ["VREC_BUILD_DIR"] = str(build)
    os.environ["VREC_UPDATE_BIN"] = str(build / "update")
    ok = True

    with tempfile.TemporaryDirectory(prefix="signed-check-bench.", dir=os.environ.get("BENCH_TMPDIR")) as tmp:
        tmp = Path(tmp)
        key, pub = tmp / "owner.pem", tmp / "owner.pub.pem"
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key], check=True)
        subprocess.run(["openssl", "ec", "-in", key, "-pubout", "-out", pub], check=True,
                       stderr=subprocess.DEVNULL)
        payload = tmp / "payload.bin"
        with open(payload, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
            f.truncate((args.mib << 20) - 8192)  # the package is then mib MiB
        desc = tmp / "package.desc"
        tail = tmp / "tail.bin"
        tail.write_bytes(os.urandom(4096))
        desc.write_text(f"[head]\ninner = V1.0.2.1021\npublic = B1021\n[boards]\n{BOARD}\n"
                        f"[image 3]\nfile = {payload}\n[image 4]\nfile = {tail}\n")
        package = tmp / "Program.bin"
        subprocess.run([str(build / "pkgtool"), "build", str(desc), str(package), "--sign", str(key)],
                       check=True, stdout=subprocess.DEVNULL)
        payload.unlink()
        size = package.stat().st_size
        check = ["/bin/update", "-local", "/pkg", "all", "-check"]

        keyed = Recorder.create(tmp / "keyed", profile=7, board_type=BOARD, version=VERSION, trust_keys=[pub])
        keyed.host_path("/pkg").mkdir()
        os.link(package, keyed.host_path("/pkg/Program.bin"))
        ta, tb, ratio = compare(keyed, args.rounds, check, ["/usr/bin/sha256sum", "/pkg/Program.bin"])
        print(f"package: {size / 1048576:.0f} MiB, local, in the page cache; {args.rounds} rounds")
        print(show("keyed recorder: update -local DIR all -check", ta))
        print(show("sha256sum FILE", tb))
        print(f"ratio (median of the rounds' ratios): {ratio:.3f}  (target <= 1.3)")
        ok = ok and ratio <= 1.3

        if args.baseline:
            base = Path(args.baseline).resolve() / "update"
            plain = Recorder.create(tmp / "plain", profile=7, board_type=BOARD, version=VERSION)
            plain.host_path("/pkg").mkdir()
            os.link(package, plain.host_path("/pkg/Program.bin"))
            plain.write_file("/opt/update-before", base.read_bytes(), mode=0o755)
            ta, tb, ratio = compare(plain, args.rounds, check, ["/opt/update-before"] + check[1:])
            print(show("recorder without keys: this build's check", ta))
            print(show(f"the same check by {base}", tb))
            print(f"ratio (median of the rounds' ratios): {ratio:.3f}  (target <= 1.05)")
            ok = ok and ratio <= 1.05
        else:
            print("recorder without keys: no --baseline build given, not compared")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
