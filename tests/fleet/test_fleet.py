"""The fleet rehearsal (scripts/fleet.py): how a recorder's end is judged, how
faults are spread, that its links do what they claim, that an interrupted run
leaves nothing behind, and a fleet against another server over HTTPS."""

import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
import types
from types import SimpleNamespace

import pytest

TOP = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VREC_BUILD_DIR") or TOP / "build")
SCRIPT = TOP / "scripts" / "fleet.py"

# The script, loaded as a module of its own (it is no package).
fleet = types.ModuleType("fleet")
fleet.__file__ = str(SCRIPT)
sys.modules["fleet"] = fleet
exec(compile(SCRIPT.read_text(), str(SCRIPT), "exec"), fleet.__dict__)

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="network namespaces need real root")


def member(ended="exit", status=0, states=(), verified=True, code=None, reason=None, error=None):
    """A recorder whose boot ended so, its status file having passed through states."""
    m = fleet.Member(0, fleet.recorder_addr(0), [])
    if error:
        m.error = error
        return m
    objs = [(float(k), {"state": s, "code": code if s == "failed" else 0, "reason": reason})
            for k, s in enumerate(states)]
    m.boot = SimpleNamespace(ended=ended, status=status, status_file=objs, maxrss_kib=1000)
    m.ended_at = 100.0
    m.verified = verified
    return m


@pytest.mark.parametrize("m, check_only, kind, cause", [
    (member(states=("fetching", "installing", "done")), False, "updated", None),
    # what the rehearsal exists to catch: success said, a partition not written
    (member(states=("fetching", "installing", "done"), verified=False), False, "false-success",
     "a partition does not hold its image"),
    (member(status=0, states=("fetching", "failed"), code=-4), False, "false-success",
     "exit status 0, state failed"),
    (member(status=255, states=("fetching", "done")), False, "false-success", "exit status 255, state done"),
    (member(status=252, states=("fetching", "checking", "failed"), code=-4, reason="checksum wrong"), False,
     "failed", "code -4 (package checksum wrong): checksum wrong"),
    (member(status=4, states=("fetching", "failed"), code=4, reason="Fail to call curl_easy_perform, err:56"),
     False, "failed", "code 4: Fail to call curl_easy_perform, err:56"),
    # a static binary: the harness sees no status file, the exit status decides
    (member(status=0, verified=None), True, "updated", None),
    (member(status=255, verified=None), True, "failed", "code -1: no reason given"),
    (member(ended="timeout", status=0, states=("fetching",)), False, "unclean", "boot ended by timeout"),
    (member(ended="signal", status=9), False, "unclean", "boot ended by signal 9"),
    (member(error="harness: the container did not start"), False, "unclean",
     "harness: the container did not start"),
], ids=["updated", "partition-not-written", "success-exit-failed-state", "failure-exit-done-state",
        "checksum", "download", "static-updated", "static-failed", "timeout", "signal", "harness"])
def test_how_a_recorders_end_is_judged(m, check_only, kind, cause):
    assert fleet.outcome(m, check_only) == (kind, cause)


def test_false_successes_and_unclean_ends_miss_the_first_goal():
    f = SimpleNamespace(members=[member(states=("done",)), member(states=("done",), verified=False),
                                 member(ended="timeout", status=0)], t0=0.0, waves=[])
    figures = fleet.summarize(f, [], 1000, False, None, None)
    assert (figures["updated"], len(figures["false_success"]), len(figures["unclean"])) == (1, 1, 1)
    args = fleet.parse_args(["3", "--require-all"])
    assert [(text.split(" (")[0], met) for text, met, _ in fleet.goals(figures, args)] == [
        ("every recorder updated or cleanly failed", False), ("every recorder updated", False)]


@pytest.mark.parametrize("count, drop, delay, loss, cut", [
    (200, 5, 10, 0, 0), (20, 5, 10, 0, 0), (3, 50, 50, 50, 0), (7, 0, 0, 20, 20)])
def test_link_faults_go_to_separate_recorders_in_their_shares(count, drop, delay, loss, cut):
    args = fleet.parse_args([str(count), "--drop", str(drop), "--delay", str(delay), "--loss", str(loss),
                             "--cut", str(cut)])
    f = fleet.choose_faults(count, args, 3000, seed=7)
    sets = [set(f.drop), set(f.delay), set(f.loss), set(f.cut)]
    assert [len(s) for s in sets] == [fleet.share(count, p) for p in (drop, delay, loss, cut)]
    assert all(0 <= i < count for s in sets for i in s)
    if sum(len(s) for s in sets) <= count:
        assert len(set().union(*sets)) == sum(len(s) for s in sets)
    assert set(f.drop.values()) <= {1000}  # a third of the package by default


def test_the_server_counts_what_it_sent_on_its_link():
    # 3 full-size packets (GSO counts one set of headers each) and a pure ACK.
    before, after = (1000, 10), (1000 + 3 * (1448 + 66) + 66, 14)
    assert fleet.payload_sent(before, after) == 3 * 1448


@pytest.fixture
def network(tmp_path):
    """A fleet network of five recorders: r0 plain, r1 delayed, r2 resetting
    connections after 200 kB, r3 to be cut, r4 losing every packet from the
    server, and nginx with a 4 MB/s limit serving 1 MB."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need real root")
    faults = fleet.Faults(delay={1: "40+10"}, drop={2: 200_000}, cut={3: (0, 0)}, loss={4: 100})
    net = fleet.Network(f"{fleet.NAME}{os.getpid()}t", 5, tmp_path)
    server = None
    try:
        net.create(faults)
        data = tmp_path / "Program.bin"
        data.write_bytes(os.urandom(1_000_000))
        server = fleet.Server(net, tmp_path / "server", data, 4e6)
        server.limit()
        server.start()
        yield net, server
    finally:
        if server:
            server.end()
        net.remove()


def curl(net, i, *extra, seconds=30):
    p = net.run(["curl", "-s", "-o", "/dev/null", "--max-time", str(seconds), "-w",
                 "%{http_code} %{size_download} %{time_connect} %{time_total}", *extra,
                 f"http://{fleet.SERVER_ADDR}/Program.bin"], host=f"r{i}", check=False)
    code, size, connect, total = p.stdout.split()
    return p.returncode, int(code), int(size), float(connect), float(total)


@needs_root
def test_the_links_delay_reset_and_limit_as_told(network):
    net, server = network
    rc, code, size, connect, total = curl(net, 0)
    assert (rc, code, size) == (0, 200, 1_000_000)
    assert total > 0.2  # 1 MB through the 4 MB/s limit
    # one round trip is two crossings of 40 +- 10 ms
    rc, code, size, connect, _ = curl(net, 1)
    assert (rc, size) == (0, 1_000_000)
    assert connect >= 0.06
    # the connection is reset under the recorder (curl: receive failure), and
    # the server's end of it goes too (the recorder's own reset reaches it)
    rc, code, size, _, _ = curl(net, 2)
    assert rc == 56 and 150_000 < size < 400_000
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and connected(server, fleet.recorder_addr(2)):
        time.sleep(0.1)
    assert not connected(server, fleet.recorder_addr(2))
    # a range request on the same link gets its own allowance again
    rc, code, size, _, _ = curl(net, 2, "-r", "900000-")
    assert (rc, code, size) == (0, 206, 100_000)


def connected(server, addr):
    """Whether the server's namespace holds an established connection from addr."""
    hexaddr = "".join(f"{int(b):02X}" for b in reversed(addr.split(".")))
    rows = [line.split() for line in Path(f"/proc/{server.proc.pid}/net/tcp").read_text().splitlines()[1:]]
    return any(f[2].startswith(hexaddr + ":") and f[3] == "01" for f in rows)



@needs_root
def test_a_cut_link_carries_nothing_until_mended_and_a_lossy_one_loses(network):
    net, _ = network
    assert curl(net, 3)[:3] == (0, 200, 1_000_000)
    net.set_cut(3, True)
    assert curl(net, 3, seconds=1)[0] == 28  # nothing arrives: curl's time-out
    net.set_cut(3, False)
    assert curl(net, 3)[:3] == (0, 200, 1_000_000)
    assert curl(net, 4, seconds=1)[0] == 28  # 100 % of the server's packets lost


@needs_root
def test_network_removal_leaves_no_namespace_or_process(tmp_path):
    net = fleet.Network(f"{fleet.NAME}{os.getpid()}u", 2, tmp_path)
    net.create(fleet.Faults(delay={0: "10"}))
    helpers = [h.pid for h in net.helpers]
    assert len(helpers) == 2
    net.remove()
    assert not [n for n in fleet.list_namespaces() if n.startswith(net.prefix + "-")]
    assert not [pid for pid in helpers if fleet.alive(pid) and not zombie(pid)]


def zombie(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(") ")[1].startswith("Z")
    except OSError:
        return True


def leftovers(pid, workdir):
    spaces = [n for n in fleet.list_namespaces() if n.startswith(f"{fleet.NAME}{pid}-")]
    folders = list(Path(workdir).glob(f"{fleet.NAME}{pid}-*"))
    procs = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                cmd = Path(f"/proc/{entry}/cmdline").read_bytes()
            except OSError:
                continue
            if f"{fleet.NAME}{pid}-".encode() in cmd and not zombie(int(entry)):
                procs.append(int(entry))
    return spaces, folders, procs


@needs_root
@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupted_fleet_leaves_nothing_behind(tmp_path, signo):
    p = subprocess.Popen([sys.executable, str(SCRIPT), "3", "--update-bin", str(BUILD / "update"),
                          "--package-mib", "1", "--rate", "0.2", "--delay", "34", "--drop", "34",
                          "--workdir", str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # started: the recorders are booting
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and len(list(tmp_path.glob(f"{fleet.NAME}{p.pid}-*/recorders/r2/.vrec/boot/"
                                                                   "init.log"))) == 0:
        time.sleep(0.1)
    time.sleep(1)
    assert leftovers(p.pid, tmp_path)[2], "the fleet did not start"
    p.send_signal(signo)
    _, err = p.communicate(timeout=60)
    assert p.returncode == 130, err
    assert b"interrupted" in err
    assert leftovers(p.pid, tmp_path) == ([], [], [])


@pytest.fixture(scope="module")
def https_server(tmp_path_factory):
    """nginx on this machine's loopback (a port of its own) serving a fleet
    package over HTTPS with the test PKI's certificate."""
    if os.geteuid() != 0:
        pytest.skip("the fleet needs real root")
    from vrec.tls import make_pki
    folder = tmp_path_factory.mktemp("https")
    pki = make_pki(folder / "pki")
    (folder / "www").mkdir()
    (folder / "tmp").mkdir()
    package, _ = fleet.make_package(folder / "www", BUILD / "pkgtool", 7, 1, BUILD / "update", 3, fleet.BOARD)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = folder / "nginx.conf"
    conf.write_text(f"""daemon off; master_process off; pid {folder}/nginx.pid;
error_log {folder}/error.log; events {{ worker_connections 64; }}
http {{ access_log {folder}/access.log; client_body_temp_path {folder}/tmp/b; proxy_temp_path {folder}/tmp/p;
fastcgi_temp_path {folder}/tmp/f; uwsgi_temp_path {folder}/tmp/u; scgi_temp_path {folder}/tmp/s;
server {{ listen 127.0.0.1:{port} ssl; ssl_certificate {pki.cert}; ssl_certificate_key {pki.key};
root {folder}/www; }} }}
""")
    nginx = subprocess.Popen(["nginx", "-p", str(folder), "-e", str(folder / "error.log"), "-c", str(conf)])
    try:
        for _ in range(100):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.05)
        yield SimpleNamespace(url=f"https://127.0.0.1:{port}/Program.bin", package=package, pki=pki)
    finally:
        nginx.terminate()
        nginx.wait()


@needs_root
@pytest.mark.parametrize("trusted", [True, False], ids=["trusted-ca", "untrusted-ca"])
def test_a_fleet_against_another_https_server(https_server, tmp_path, trusted):
    bundle = https_server.pki.ca if trusted else https_server.pki.untrusted_ca
    p = subprocess.run([sys.executable, str(SCRIPT), "2", "--update-bin", str(BUILD / "update"),
                        "--url", https_server.url, "--package", str(https_server.package),
                        "--ca-bundle", str(bundle), "--check", "--goals", "--workdir", str(tmp_path)],
                       capture_output=True, text=True, timeout=120)
    out = p.stdout
    assert p.returncode == 0, out + p.stderr
    assert "resumes:                  not seen (another server)" in out
    if trusted:
        assert "recorders updated:        2 of 2" in out
    else:
        # refused by libcurl's certificate check: a clean failure on each
        assert "recorders updated:        0 of 2" in out
        assert re.search(r"\n\s+2  failed: code \d+: .*err:60", out), out
    assert not list(tmp_path.iterdir())
