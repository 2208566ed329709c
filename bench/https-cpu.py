#!/usr/bin/python3
"""CPU of the cloud download over HTTPS: the static build (what ships, libcurl
on wolfSSL) against the dynamic build (Debian's libcurl on OpenSSL), in one
boot of the virtual recorder.

nginx on the recorder's loopback serves one package of --mib MiB over HTTP
and over HTTPS (TLS 1.2 and 1.3, the test CA's ECDSA P-256 certificate, which
the recorder trusts). Each
update binary runs `update -mycloud URL all -check` over both schemes, the
binaries by turns, for a few rounds; each run's CPU time (user + system, as
wait4 reports it) is taken. Printed, medians: CPU milliseconds per MiB over
HTTPS and over HTTP, the part TLS adds (the difference), each binary's HTTPS
CPU relative to the first binary's, and the TLS version and cipher nginx
logged for the binary's HTTPS requests.

    /usr/bin/python3 bench/https-cpu.py [--bin NAME=PATH ...] [--mib 64] [--rounds 3]
                                        [--host 127.0.0.1]
    (default: --bin dynamic=build/update --bin static=build-static-host/update)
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
from vrec.tls import make_pki, trust  # noqa: E402

MIB = 1 << 20
# The flash emulation is the harness's, not the recorder's: no run needs it.
ENV = {"LD_PRELOAD": ""}
VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"

# Runs inside the recorder: each binary over each scheme, by turns.
RUNNER = r'''
import json, os, subprocess, sys, time

rounds, host, names = int(sys.argv[1]), sys.argv[2], sys.argv[3:]

def clean():
    for f in ("/tmp/Program.bin", "/tmp/download_stat.log", "/tmp/update_rate.log"):
        try:
            os.unlink(f)
        except FileNotFoundError:
            pass

for _ in range(rounds):
    for name in names:
        for scheme in ("http", "https"):
            clean()
            argv = [f"/bench/{name}/update", "-mycloud", f"{scheme}://{host}/Program.bin",
                    "all", "-check"]
            started = time.perf_counter()
            child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(child.pid, 0)
            print(json.dumps({"name": name, "scheme": scheme,
                              "seconds": time.perf_counter() - started,
                              "user": usage.ru_utime, "sys": usage.ru_stime,
                              "status": os.waitstatus_to_exitcode(status)}), flush=True)
clean()
'''


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", default=[], metavar="NAME=PATH",
                    help="an update binary to measure (repeatable; the first is the reference)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--host", default="127.0.0.1",
                    help="the server's name in the address (the certificate names 127.0.0.1 "
                         "and localhost)")
    args = ap.parse_args()
    bins = args.bin or [f"dynamic={REPO / 'build' / 'update'}",
                        f"static={REPO / 'build-static-host' / 'update'}"]
    binaries = {}
    for item in bins:
        name, _, path = item.partition("=")
        if not name or not Path(path).is_file():
            sys.exit(f"https-cpu: {item}: expected NAME=PATH of an update binary")
        binaries[name] = Path(path).resolve()

    with tempfile.TemporaryDirectory(prefix="bench-https.") as tmp:
        tmp = Path(tmp)
        pkg = build_package(tmp / "pkg", boards=(BOARD,),
                            images={PROGRAM: os.urandom(args.mib * MIB - 8192)})
        size = pkg.stat().st_size
        pki = make_pki(tmp / "pki")
        rec = Recorder.create(tmp / "rec", board_type=BOARD + "\n", version=VERSION)
        trust(rec, pki)
        for name, path in binaries.items():
            rec.write_file(f"/bench/{name}/update", path.read_bytes(), mode=0o755)
        rec.write_file("/bench/runner.py", RUNNER.encode())
        b = rec.run(["/usr/bin/python3", "/bench/runner.py", str(args.rounds), args.host,
                     *binaries],
                    servers=[HTTP({"Program.bin": pkg}, tls=pki, tls_protocols="TLSv1.2 TLSv1.3")], timeout=3600, env=ENV)
        if b.status != 0:
            sys.exit(f"benchmark boot failed ({b.ended} {b.status}):\n{b.stdout}\n{b.stderr}")
        runs = [json.loads(line) for line in b.stdout.splitlines() if line.startswith("{")]
        https_log = [r for r in b.http_requests if r["scheme"] == "https"]

    for r in runs:
        if r["status"] != 0:
            sys.exit(f"{r['name']} over {r['scheme']} failed with status {r['status']}")
    mib = size / MIB
    cpu = {}
    for name in binaries:
        for scheme in ("http", "https"):
            mine = [r for r in runs if r["name"] == name and r["scheme"] == scheme]
            cpu[name, scheme] = (statistics.median((r["user"] + r["sys"]) / mib for r in mine),
                                 statistics.median(r["user"] / mib for r in mine),
                                 statistics.median(r["sys"] / mib for r in mine))
    # nginx logs the requests in the order the runner made them.
    order = [r["name"] for r in runs if r["scheme"] == "https"]
    print(f"package {mib:.0f} MiB, {args.rounds} rounds, medians, CPU ms per MiB (user + sys)")
    first = next(iter(binaries))
    for name in binaries:
        https, http = cpu[name, "https"], cpu[name, "http"]
        seen = sorted({(log["tls"], log["cipher"])
                       for who, log in zip(order, https_log) if who == name})
        print(f"{name:<10} https {https[0] * 1e3:7.2f} (user {https[1] * 1e3:6.2f}, sys "
              f"{https[2] * 1e3:6.2f})  http {http[0] * 1e3:7.2f}  TLS adds "
              f"{(https[0] - http[0]) * 1e3:7.2f}  https / {first} "
              f"{https[0] / cpu[first, 'https'][0]:.2f}  {seen}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
