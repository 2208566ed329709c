#!/usr/bin/python3
"""A fleet of virtual recorders updating from one HTTP server.

    scripts/fleet.py N [options]

Makes N virtual recorders, each in a network namespace of its own with one
link to a bridge, and nginx (byte ranges; a rate limit for all it sends) in
another namespace on the same bridge, serving one package. Every recorder
runs `update -mycloud URL all` at once, or a share of the fleet at a time
(--waves): the full installation into its emulated flash with a dynamic
build, the check-only run with a static one. Links can be delayed (vde_switch
with wirefilter), reset their connections, lose packets or go dark for a while
(nftables), and the server can be restarted mid-run. The command prints what
the fleet did: recorders updated, failed by cause, resumes, the time to the
last one, the bytes the server sent against package size x N, the peak memory
per recorder and the server's CPU; --goals makes it fail when a goal is
missed. With --url the recorders use this machine's network and fetch from
that server instead (a CDN, a staging server; --ca-bundle for HTTPS).

Addresses stay in the loopback range: the fleet's network is 127.77.0.0/16
inside its own namespaces (the server 127.77.0.1, recorder i 127.77.1.i+1),
reached by nothing outside them. Real root only. The fleet is bounded (at most
250 recorders, --deadline seconds), and whatever it made (namespaces, links,
processes, the recorders' folders) is removed at the end, also on Ctrl-C or
SIGTERM; a run that was killed outright is cleaned up by the next one.
"""

import argparse
import json
import math
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO))

from vrec.recorder import Recorder, RecorderError, dynamically_linked  # noqa: E402

MAX_FLEET = 250
NAME = "fleet"  # prefix of the namespaces and folders a run makes: fleet<pid>-...
SERVER_ADDR = "127.77.0.1"
NET_BITS = 16
SERVER_MAC = "02:66:6c:00:00:01"
PORT = 80
BOARD = "NVR-3536-FLEET"
RECORDER_VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"
PACKAGE_PUBLIC, PACKAGE_INNER = "B1021", "V1.0.2.1021"
MIB = 1 << 20

SYSCTL = "/usr/sbin/sysctl"
# Set on every host of the fleet: no IPv6 chatter, and loopback-range
# addresses routed over the links.
HOST_SYSCTLS = ("net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1",
                "net.ipv4.conf.all.route_localnet=1")
# What every packet the server sends carries besides TCP's payload: the
# Ethernet, IPv4 and TCP headers (with the timestamps option). A link counts a
# segmentation-offloaded packet once, with one set of headers.
PACKET_HEADERS = 14 + 20 + 32


def failure_codes(paths_h=REPO / "src" / "run" / "paths.h"):
    """{code: what it means} of the update command's failure codes, as the
    one header that names them says (its exit status is a code's low 8 bits)."""
    codes = {}
    try:
        text = paths_h.read_text()
    except OSError:
        return codes
    for m in re.finditer(r"constexpr int32_t kFail(\w+) = (-\d+);[ \t]*(?://[ \t]*(.*))?", text):
        codes[int(m[2])] = (m[3] or m[1]).strip()
    return codes


CODES = failure_codes()


class FleetError(Exception):
    pass


def recorder_addr(i):
    return f"127.77.1.{i + 1}"


def recorder_mac(i):
    return f"02:66:6c:01:00:{i + 1:02x}"


def in_namespace(path, argv):
    """The command line that runs a helper of the fleet in one of its
    namespaces; the helper is killed when the thread that started it ends (the
    whole run too, when it is killed outright)."""
    return ["setpriv", "--pdeathsig", "KILL", "--", "nsenter", f"--net={path}", "--", *argv]


def human_bytes(n):
    return f"{n / 1e9:.3f} GB" if n >= 1e9 else f"{n / 1e6:.2f} MB"


# --- Faults of the links and of the server ------------------------------------

@dataclass
class Faults:
    """Which recorders' links do what; indexes into the fleet."""

    drop: dict = field(default_factory=dict)   # i -> bytes after which each connection is reset
    delay: dict = field(default_factory=dict)  # i -> wirefilter delay "MS+JITTER" (each way)
    loss: dict = field(default_factory=dict)   # i -> percent of the server's packets dropped
    cut: dict = field(default_factory=dict)    # i -> (at, seconds): every packet dropped meanwhile
    restarts: list = field(default_factory=list)  # seconds after the start: the server restarted

    def of(self, i):
        out = []
        if i in self.drop:
            out.append(f"drop@{self.drop[i]}")
        if i in self.delay:
            out.append(f"delay {self.delay[i]}")
        if i in self.loss:
            out.append(f"loss {self.loss[i]}%")
        if i in self.cut:
            out.append(f"cut {self.cut[i][0]}+{self.cut[i][1]}s")
        return out


def share(count, percent):
    """How many of count recorders a share in percent is (at least one for a
    share above 0)."""
    if percent <= 0:
        return 0
    return min(count, max(1, round(count * percent / 100)))


def choose_faults(count, args, package_size, seed):
    """Spreads the faults over the fleet: disjoint sets of recorders for the
    link faults (as far as the fleet goes), chosen by the seed."""
    rng = random.Random(seed)
    order = list(range(count))
    rng.shuffle(order)
    faults = Faults(restarts=sorted(args.restart_at))
    taken = 0

    def pick(percent):
        nonlocal taken
        n = share(count, percent)
        chosen = [order[(taken + k) % count] for k in range(n)]
        taken += n
        return chosen

    every = args.drop_after or max(1, package_size // 3)
    for i in pick(args.drop):
        faults.drop[i] = every
    for i in pick(args.delay):
        faults.delay[i] = args.delay_ms
    for i in pick(args.loss):
        faults.loss[i] = args.loss_rate
    for i in pick(args.cut):
        faults.cut[i] = (args.cut_at, args.cut_for)
    return faults


def nft_ruleset(faults, i):
    """The nftables rules of recorder i's own namespace, or None."""
    rules_out, rules_in = [], []
    if i in faults.drop:
        # The recorder's next packet to the server once the connection has
        # brought more than that many bytes is refused with a reset to the
        # recorder's own socket: the download sees the connection dropped.
        # The recorder's own reset that follows goes through, so that the
        # server sees the connection end too.
        rules_out.append(f"ip daddr {SERVER_ADDR} tcp dport {PORT} tcp flags & rst == 0 "
                         f"ct reply bytes > {faults.drop[i]} reject with tcp reset")
    if i in faults.loss:
        per_mille = max(1, round(faults.loss[i] * 10))
        chance = f"numgen random mod 1000 < {per_mille} " if per_mille < 1000 else ""
        rules_in.append(f"ip saddr {SERVER_ADDR} {chance}drop")
    if i in faults.cut:
        rules_in.append("jump cut")
        rules_out.append("jump cut")
    if not rules_in and not rules_out:
        return None
    lines = ["table inet fleet {", "  chain cut {", "  }",
             "  chain out {", "    type filter hook output priority 0; policy accept;"]
    lines += [f"    {r}" for r in rules_out]
    lines += ["  }", "  chain in {", "    type filter hook input priority 0; policy accept;"]
    lines += [f"    {r}" for r in rules_in]
    lines += ["  }", "}"]
    return "\n".join(lines) + "\n"


# --- The network: namespaces, the bridge, the links ---------------------------

class Network:
    """The fleet's namespaces: a switch (the bridge, the delaying links'
    helpers), the server and one per recorder, all named <prefix>-..."""

    def __init__(self, prefix, count, folder):
        self.prefix = prefix
        self.count = count
        self.folder = folder
        self.made = []    # namespaces created
        self.helpers = []  # vde_switch and wirefilter processes (stdin pipes: EOF ends them)

    def name(self, host):
        return f"{self.prefix}-{host}"

    def path(self, host):
        return f"/run/netns/{self.name(host)}"

    def run(self, argv, host=None, stdin=None, check=True):
        cmd = (["nsenter", f"--net={self.path(host)}", "--"] if host else []) + list(argv)
        p = subprocess.run(cmd, input=stdin, capture_output=True, text=True)
        if check and p.returncode != 0:
            raise FleetError(f"{' '.join(cmd)}: {p.stderr.strip() or p.stdout.strip()}")
        return p

    def ip(self, host, lines):
        self.run(["ip", "-batch", "-"], host=host, stdin="\n".join(lines) + "\n")

    def host_setup(self, host, addr, mac_peers):
        """Loopback, the address, loopback-range routing, static neighbours."""
        self.run([SYSCTL, "-q", "-w", *HOST_SYSCTLS], host=host)
        lines = ["link set lo up",
                 # 127.0.0.0/8 is all local by default; the fleet's net is not.
                 "route del local 127.0.0.0/8 dev lo table local",
                 "route add local 127.0.0.0/16 dev lo table local",
                 f"addr add {addr}/{NET_BITS} dev eth0", "link set eth0 up"]
        lines += [f"neigh replace {a} lladdr {m} dev eth0 nud permanent" for a, m in mac_peers]
        self.ip(host, lines)

    def create(self, faults, threads=8):
        hosts = ["sw", "srv"] + [f"r{i}" for i in range(self.count)]
        self.made = list(hosts)  # removed at the end even if the creation stops half-way
        self.run(["ip", "-batch", "-"], stdin="".join(f"netns add {self.name(h)}\n" for h in hosts))
        self.run([SYSCTL, "-q", "-w", *HOST_SYSCTLS[:2]], host="sw")
        lines = ["link add br0 type bridge", "link set br0 up",
                 f"link add s0 type veth peer name eth0 address {SERVER_MAC} netns {self.name('srv')}",
                 "link set s0 master br0 up"]
        for i in range(self.count):
            lines.append(f"link add r{i} type veth peer name eth0 address {recorder_mac(i)} "
                         f"netns {self.name(f'r{i}')}")
            if i in faults.delay:
                lines += [f"link add b{i} type bridge", f"link set b{i} up", f"link set r{i} master b{i} up"]
            else:
                lines.append(f"link set r{i} master br0 up")
        self.ip("sw", lines)
        jobs = [("srv", SERVER_ADDR, [(recorder_addr(i), recorder_mac(i)) for i in range(self.count)])]
        jobs += [(f"r{i}", recorder_addr(i), [(SERVER_ADDR, SERVER_MAC)]) for i in range(self.count)]
        parallel(lambda job: self.host_setup(*job), jobs, threads)
        for i in range(self.count):
            rules = nft_ruleset(faults, i)
            if rules:
                self.run(["nft", "-f", "-"], host=f"r{i}", stdin=rules)
        if faults.delay:
            self.delay_links(faults.delay)

    def delay_links(self, delays):
        """Each delayed link: the recorder's bridge port, a hub with a tap on
        it, wirefilter between that hub and a second tap on the fleet's bridge."""
        vde = self.folder / "vde"
        vde.mkdir(parents=True, exist_ok=True)
        for i in delays:
            self.helper(["vde_switch", "--hub", "--tap", f"ta{i}", "--sock", str(vde / f"hub{i}")],
                        vde / f"hub{i}.log")
        self.wait_links([f"ta{i}" for i in delays])
        self.ip("sw", [f"link set ta{i} master b{i} up" for i in delays])
        for i, delay in delays.items():
            self.helper(["wirefilter", "-v", f"{vde / f'hub{i}'}:tap://tb{i}", "-d", delay], vde / f"filter{i}.log")
        self.wait_links([f"tb{i}" for i in delays])
        self.ip("sw", [f"link set tb{i} master br0 up" for i in delays])

    def helper(self, argv, log):
        with open(log, "wb") as out:
            self.helpers.append(subprocess.Popen(in_namespace(self.path("sw"), argv),
                                                 stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT))

    def wait_links(self, names, seconds=15):
        deadline = time.monotonic() + seconds
        while True:
            out = self.run(["ip", "-o", "link", "show"], host="sw").stdout
            have = {m for m in re.findall(r"^\d+: ([^:@]+)", out, re.M)}
            missing = [n for n in names if n not in have]
            if not missing:
                return
            dead = [h for h in self.helpers if h.poll() is not None]
            if dead or time.monotonic() > deadline:
                raise FleetError(f"the delaying links did not come up ({', '.join(missing[:5])}); "
                                 f"see {self.folder / 'vde'}")
            time.sleep(0.05)

    def set_cut(self, i, on):
        cmd = ["nft", "add", "rule", "inet", "fleet", "cut", "drop"] if on else \
            ["nft", "flush", "chain", "inet", "fleet", "cut"]
        self.run(cmd, host=f"r{i}", check=False)

    def link_counters(self, host="srv", dev="eth0"):
        """(bytes, packets) a host has sent on its link."""
        out = self.run(["ip", "-s", "-j", "link", "show", dev], host=host, check=False).stdout
        try:
            tx = json.loads(out)[0]["stats64"]["tx"]
            return tx["bytes"], tx["packets"]
        except (ValueError, LookupError):
            return None

    def remove(self):
        """Ends every process in the fleet's namespaces and removes them."""
        for h in self.helpers:
            if h.poll() is None:
                h.stdin.close()
        kill_namespaces([self.name(h) for h in self.made])
        for h in self.helpers:
            try:
                h.wait(timeout=5)
            except subprocess.TimeoutExpired:
                h.kill()
                h.wait()
        self.made = []


def kill_containers(folder):
    """SIGKILL to every process whose root is one of the fleet's recorders
    (process 1 of each container first: that ends the container)."""
    inside = str(folder) + "/"
    for _ in range(50):
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink(f"/proc/{entry}/root").startswith(inside):
                        found.append(int(entry))
                except OSError:
                    pass
        if not found:
            return
        for pid in sorted(found):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)


def namespace_pids(name):
    p = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True)
    return [int(x) for x in p.stdout.split()]


def kill_namespaces(names):
    """SIGKILL to every process in these namespaces (their own, by id), then
    the namespaces removed."""
    for _ in range(50):
        pids = [pid for n in names for pid in namespace_pids(n)]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    existing = set(list_namespaces())
    gone = [n for n in names if n in existing]
    if gone:
        subprocess.run(["ip", "-batch", "-"], input="".join(f"netns del {n}\n" for n in gone),
                       capture_output=True, text=True)


def list_namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def clean_leftovers(parent):
    """Namespaces and folders of fleet runs whose process no longer exists
    (a run killed outright): removed. Returns what was removed."""
    pattern = re.compile(rf"^{NAME}(\d+)-")
    stale = [n for n in list_namespaces() if (m := pattern.match(n)) and not alive(int(m[1]))]
    if stale:
        kill_namespaces(stale)
    folders = []
    made = re.compile(rf"^{NAME}(\d+)-[A-Za-z0-9_]{{8}}$")  # tempfile.mkdtemp's names
    for p in Path(parent).glob(f"{NAME}*-*"):
        m = made.match(p.name)
        if m and p.is_dir() and not alive(int(m[1])):
            shutil.rmtree(p, ignore_errors=True)
            folders.append(str(p))
    return stale + folders


# The recorders' roots live in memory when there is room: their flash, NVRAM
# and the files a run syncs (its last result) then cost no disk, and the disk's
# load from other work cannot stall a recorder's fsync for seconds.
SHM = "/dev/shm"


def choose_workdir(count, package_mib):
    need = count * (package_mib + 2) * MIB * 2 + 256 * MIB
    try:
        st = os.statvfs(SHM)
        if st.f_bavail * st.f_frsize > need and os.access(SHM, os.W_OK):
            return SHM
    except OSError:
        pass
    return tempfile.gettempdir()


def parallel(fn, items, threads):
    """fn on every item, by a few threads; the first error is raised. When
    the caller is interrupted, the threads finish the item they are on and
    stop, before the interruption goes on."""
    errors = []
    items = list(items)
    lock = threading.Lock()
    cancel = threading.Event()
    finished = threading.Semaphore(0)  # one release per worker that ended

    def worker():
        try:
            while not cancel.is_set():
                with lock:
                    if not items or errors:
                        return
                    item = items.pop()
                try:
                    fn(item)
                except Exception as e:  # noqa: BLE001 (handed to the caller)
                    with lock:
                        errors.append(e)
        finally:
            finished.release()

    for _ in range(threads):
        threading.Thread(target=worker, daemon=True).start()
    # Counted, not joined: a join that an interruption cut short may later
    # report a thread that still works as ended.
    waited = 0
    try:
        while waited < threads:
            finished.acquire()
            waited += 1
    finally:
        cancel.set()
        end = time.monotonic() + 30
        while waited < threads and finished.acquire(timeout=max(0.0, end - time.monotonic())):
            waited += 1
    if errors:
        raise errors[0]


# --- The server ----------------------------------------------------------------

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 1;
user root root;
pid {dir}/nginx.pid;
error_log {dir}/error.log notice;
worker_rlimit_nofile 8192;
events {{ worker_connections 4096; }}
http {{
    log_format fleet escape=json '{{"addr":"$remote_addr","range":"$http_range","status":$status,'
                                 '"body":$body_bytes_sent,"bytes":$bytes_sent,"time":$request_time,'
                                 '"msec":$msec,"path":"$uri"}}';
    access_log {dir}/access.log fleet;
    client_body_temp_path {dir}/tmp/body;
    proxy_temp_path {dir}/tmp/proxy;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    server {{
        listen {addr}:{port} backlog=4096;
        root {dir}/www;
    }}
}}
"""


class Server:
    """nginx in the server's namespace; its rate limit is on its link (htb)."""

    def __init__(self, net, folder, package, rate):
        self.net = net
        self.dir = folder
        self.rate = rate
        self.proc = None
        self.cpu = 0.0
        self.started_at = []
        self.lock = threading.Lock()  # a restart against the end of the run
        self.error = None
        (folder / "www").mkdir(parents=True)
        (folder / "tmp").mkdir()
        os.link(package, folder / "www" / package.name)
        (folder / "nginx.conf").write_text(NGINX_CONF.format(dir=folder, addr=SERVER_ADDR, port=PORT))

    def limit(self):
        if self.rate:
            bits = int(self.rate * 8)
            self.net.run(["tc", "qdisc", "replace", "dev", "eth0", "root", "handle", "1:", "htb", "default", "1"],
                         host="srv")
            self.net.run(["tc", "class", "add", "dev", "eth0", "parent", "1:", "classid", "1:1", "htb",
                          "rate", f"{bits}bit", "ceil", f"{bits}bit"], host="srv")

    def start(self):
        self.proc = subprocess.Popen(in_namespace(self.net.path("srv"), [
            "nginx", "-p", str(self.dir), "-e", str(self.dir / "error.log"), "-c", str(self.dir / "nginx.conf")]),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.dir / "nginx.out", "ab"))
        self.started_at.append(time.time())
        deadline = time.monotonic() + 10
        while not self.listening():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise FleetError(f"nginx did not start: {(self.dir / 'error.log').read_text(errors='replace')[-800:]}")
            time.sleep(0.02)

    def listening(self):
        try:
            table = Path(f"/proc/{self.proc.pid}/net/tcp").read_text()
        except OSError:
            return False
        rows = [line.split() for line in table.splitlines()[1:]]
        return any(r[1].endswith(f":{PORT:04X}") and r[3] == "0A" for r in rows if len(r) > 3)

    def stop(self):
        """Fast shutdown: every connection is dropped. Adds up its CPU time."""
        if self.proc is None or self.proc.returncode is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            _, _, usage = os.wait4(self.proc.pid, 0)
        except ChildProcessError:
            return
        self.proc.returncode = 0
        self.cpu += usage.ru_utime + usage.ru_stime

    def restart(self, down=0.0):
        with self.lock:
            self.stop()
            time.sleep(down)
            try:
                self.start()
            except FleetError as e:
                self.error = str(e)

    def end(self):
        with self.lock:
            self.stop()

    def requests(self):
        out = []
        log = self.dir / "access.log"
        if log.exists():
            for line in log.read_text(errors="replace").splitlines():
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out


# --- The package and the recorders ---------------------------------------------

# The components an update with "all" writes (where the board has them).
ALL_COMPONENTS = ("kernel", "program", "web", "slave-kernel", "slave-program")


def board_components(pkgtool, profile):
    """{component: (partition, size, table position)} of the board, as the
    package tool lists it."""
    out = subprocess.run([str(pkgtool), "--profile", str(profile), "board"], check=True,
                         capture_output=True, text=True).stdout
    parts = {}
    for m in re.finditer(r"^\s+(\S+)\s+(\d+)\s+/dev/(mtd\d+)\s+0x[0-9A-Fa-f]+\s+0x([0-9A-Fa-f]+)", out, re.M):
        parts[m[1]] = (m[3], int(m[4], 16), int(m[2]))
    return parts


def package_images(folder, pkgtool, profile, package):
    """{partition: image} of the components "all" writes that a package
    carries (another server's package)."""
    images = {}
    for name, (dev, _, position) in board_components(pkgtool, profile).items():
        if name not in ALL_COMPONENTS:
            continue
        out = folder / f"{name}.img"
        p = subprocess.run([str(pkgtool), "--profile", str(profile), "extract", str(package), str(position),
                            str(out)], capture_output=True, text=True)
        if p.returncode == 0 and out.stat().st_size > 0:
            images[dev] = out.read_bytes()
    return images


def make_package(folder, pkgtool, profile, mib, tool, seed, board):
    """A package with a kernel, a program and (where the board has one) a web
    image of about mib MiB together, and the update tool. Returns the path
    and {partition: image}."""
    parts = board_components(pkgtool, profile)
    total = int(mib * MIB)
    rng = random.Random(seed)
    sizes = {}
    if "web" in parts:
        sizes["web"] = min(total // 8, parts["web"][1] // 2)
    sizes["kernel"] = min(total // 4, parts["kernel"][1] // 2)
    sizes["program"] = min(max(4096, total - sum(sizes.values())), parts["program"][1])
    desc = ["[head]", f"inner = {PACKAGE_INNER}", f"public = {PACKAGE_PUBLIC}", "[boards]", board]
    images = {}
    for name, size in sizes.items():
        data = rng.randbytes(size)
        (folder / name).write_bytes(data)
        images[parts[name][0]] = data
        desc += [f"[image {name}]", f"file = {folder / name}"]
    if tool:
        desc += ["[image tool]", f"file = {tool}"]
    (folder / "package.desc").write_text("\n".join(desc) + "\n")
    package = folder / "Program.bin"
    subprocess.run([str(pkgtool), "--profile", str(profile), "build", str(folder / "package.desc"), str(package)],
                   check=True, capture_output=True)
    return package, images


def build_profile(update_bin):
    cache = Path(update_bin).parent / "CMakeCache.txt"
    try:
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith("UPDATE_BOARD_PROFILE:"):
                return int(line.partition("=")[2])
    except (OSError, ValueError):
        pass
    return int(os.environ.get("VREC_PROFILE", "7"))


@dataclass
class Member:
    """One recorder of the fleet and what its boot did."""

    index: int
    addr: str
    faults: list
    rec: object = None
    wave: int = 0
    launched: float = None
    ended_at: float = None
    boot: object = None
    error: str = None
    verified: bool = None  # partitions hold their images (full installations)

    def statuses(self):
        return [(t, o) for t, o in (self.boot.status_file if self.boot else []) if o]

    def final_status(self):
        objs = self.statuses()
        return objs[-1][1] if objs else {}

    def done_at(self):
        """When the recorder's status said done (the last time it did); for a
        binary whose status file the harness does not see (a static one), the
        end of its boot."""
        if not self.statuses():
            return self.ended_at if (self.boot and self.boot.ended == "exit" and self.boot.status == 0) else None
        times = [t for t, o in self.statuses() if o.get("state") == "done"]
        return times[-1] if times else None


def outcome(m, check_only):
    """("updated" | "failed" | "unclean" | "false-success", cause): updated,
    cleanly failed (the command said so), ended some other way (a time-out, a
    signal, the harness), or a success reported while a partition does not
    hold its image or the command's own status says otherwise."""
    if m.boot is None:
        return "unclean", m.error or "not started"
    b = m.boot
    if b.ended != "exit":
        return "unclean", f"boot ended by {b.ended}" + (f" {b.status}" if b.ended == "signal" else "")
    seen = bool(m.statuses())
    state = m.final_status().get("state")
    if b.status == 0 or state == "done":
        if seen and (b.status != 0 or state != "done"):
            return "false-success", f"exit status {b.status}, state {state}"
        if not check_only and m.verified is False:
            return "false-success", "a partition does not hold its image"
        return "updated", None
    code = m.final_status().get("code")
    if code is None:
        code = b.status - 256 if b.status > 127 else b.status
    reason = m.final_status().get("reason") or "no reason given"
    name = f" ({CODES[code]})" if code in CODES else ""
    return "failed", f"code {code}{name}: {reason}"


def holds(rec, device, data, piece=1 << 20):
    """Whether a recorder's partition starts with data, compared a piece at a
    time (a fleet's worth of whole images would not fit in memory)."""
    view = memoryview(data)
    return all(rec.read_flash(device, at, len(view[at:at + piece])) == view[at:at + piece]
               for at in range(0, len(view), piece))


# --- The run -------------------------------------------------------------------

class Interrupted(Exception):
    pass


def on_signal(signo, frame):
    raise Interrupted(signal.Signals(signo).name)


class Fleet:
    def __init__(self, args):
        self.args = args
        self.members = []
        self.net = None
        self.server = None
        self.stop = threading.Event()
        self.t0 = None
        self.t_end = None
        self.waves = []
        # Boots running: counted rather than joined (a join that an
        # interruption cut short may later report a running thread as ended).
        self.active = 0
        self.changed = threading.Condition()

    def join(self, seconds):
        """Waits (at most seconds) until no boot runs; True when none does."""
        end = time.monotonic() + seconds
        with self.changed:
            while self.active and end - time.monotonic() > 0:
                self.changed.wait(min(0.5, end - time.monotonic()))
            return self.active == 0

    def boot_one(self, m, url, update_bin, check_only, deadline):
        try:
            self.boot_member(m, url, update_bin, check_only, deadline)
        finally:
            with self.changed:
                self.active -= 1
                self.changed.notify_all()

    def boot_member(self, m, url, update_bin, check_only, deadline):
        words = ["update", "-mycloud", url, "all"] + (["-check"] if check_only else [])
        timeout = max(30, int(deadline - time.time()))
        m.launched = time.time()
        try:
            m.boot = m.rec.boot(words, timeout=timeout, update=update_bin,
                                network="host" if self.net is None else self.net.path(f"r{m.index}"))
        except RecorderError as e:
            m.error = f"harness: {str(e).splitlines()[0]}"
        m.ended_at = time.time()
        if m.boot:
            # What the figures need of a boot; the rest (the console, the flash
            # operations, the tool calls) would be hundreds of MB in a big fleet.
            m.boot.console_tail = m.boot.stdout[-2000:]
            m.boot.stdout_bytes = m.boot.stderr_bytes = b""
            m.boot.mtdlog, m.boot.journal, m.boot.rates, m.boot.log = [], [], [], []

    def schedule(self, faults):
        """The server's restarts and the links' cuts, at their times after the start."""
        events = [(at, "restart", None) for at in faults.restarts]
        for i, (at, seconds) in faults.cut.items():
            events += [(at, "cut", i), (at + seconds, "mend", i)]
        events.sort(key=lambda e: e[0])

        def run():
            for at, what, i in events:
                if self.stop.wait(max(0.0, self.t0 + at - time.time())):
                    return
                if what == "restart" and self.server:
                    self.server.restart(self.args.down)
                elif what in ("cut", "mend"):
                    self.net.set_cut(i, what == "cut")
            # A server this thread started lives as long as the thread.
            self.stop.wait()

        if events:
            threading.Thread(target=run, daemon=True).start()

    def run(self, url, update_bin, check_only, images, faults, deadline):
        size = max(1, math.ceil(len(self.members) * self.args.waves / 100)) if self.args.waves else len(self.members)
        groups = [self.members[k:k + size] for k in range(0, len(self.members), size)]
        self.t0 = time.time()
        self.schedule(faults)
        for w, group in enumerate(groups, 1):
            if time.time() >= deadline or self.stop.is_set():
                for m in group:
                    m.error = "not started: deadline"
                continue
            started = time.time()
            for m in group:
                m.wave = w
                with self.changed:
                    self.active += 1
                threading.Thread(target=self.boot_one, args=(m, url, update_bin, check_only, deadline),
                                 daemon=True).start()
            while not self.join(3600):
                pass
            self.waves.append((w, len(group), time.time() - started))
            if not check_only:
                for m in group:
                    if m.boot:
                        m.verified = all(holds(m.rec, dev, data) for dev, data in images.items())
        self.t_end = time.time()


def payload_sent(before, after):
    """TCP payload bytes the server put on its link between two readings of
    its counters (retransmissions included)."""
    if before is None or after is None:
        return None
    return (after[0] - before[0]) - PACKET_HEADERS * (after[1] - before[1])


def summarize(fleet, requests, package_size, check_only, sent, rate):
    """The fleet's figures (a dict), from the members, the server's log and
    the payload it sent (None: another server)."""
    members = fleet.members
    by_addr = {}
    for r in requests:
        by_addr.setdefault(r.get("addr"), []).append(r)
    results = {"updated": [], "failed": [], "unclean": [], "false-success": []}
    causes = {}
    for m in members:
        kind, cause = outcome(m, check_only)
        results[kind].append(m.index)
        if kind != "updated":
            causes[f"{kind}: {cause}"] = causes.get(f"{kind}: {cause}", 0) + 1
    mine = [r for r in requests if r.get("path") == "/Program.bin"]
    resumes = [r for r in mine if r.get("status") == 206]
    body = sum(int(r.get("body") or 0) for r in mine)
    done = [m.done_at() for m in members if m.index in results["updated"] and m.done_at()]
    ends = [m.ended_at for m in members if m.ended_at]
    last = (max(done) - fleet.t0) if done else None
    rss = sorted(m.boot.maxrss_kib for m in members if m.boot and m.boot.maxrss_kib)
    n = len(members)
    out = {
        "recorders": n,
        "updated": len(results["updated"]),
        "failed": n - len(results["updated"]),
        "causes": dict(sorted(causes.items(), key=lambda kv: -kv[1])),
        "unclean": results["unclean"],
        "false_success": results["false-success"],
        "requests": len(mine),
        "resumes": len(resumes),
        "resuming_recorders": len({r.get("addr") for r in resumes}),
        "started_over": sum(max(0, sum(1 for r in by_addr.get(m.addr, []) if r.get("status") == 200) - 1)
                            for m in members),
        "time_to_last": last,
        "t0": fleet.t0,
        # the server's first request began and its last answer ended (its log)
        "serving": ((min(r["msec"] - r["time"] for r in mine) - fleet.t0, max(r["msec"] for r in mine) - fleet.t0)
                    if mine else None),
        "time_to_last_end": (max(ends) - fleet.t0) if ends else None,
        "median_done": (statistics.median(done) - fleet.t0) if done else None,
        "package_size": package_size,
        "bytes_sent": sent,
        "bytes_ratio": sent / (package_size * n) if sent is not None else None,
        "bytes_logged": body,
        "rate": rate,
        "ideal_time": sent / rate if (rate and sent is not None) else None,
        "peak_rss_kib": {"median": statistics.median(rss), "max": rss[-1]} if rss else None,
        "waves": fleet.waves,
    }
    # Waves wait for each other: only a fleet all at once has the server's
    # limit as its bound.
    if out["ideal_time"] and last and len(fleet.waves) <= 1:
        out["time_ratio"] = last / out["ideal_time"]
    return out


def goals(figures, args):
    """(text, met, value) of each goal that applies."""
    out = [("every recorder updated or cleanly failed",
            not figures["unclean"] and not figures["false_success"],
            f"{len(figures['false_success'])} false successes, {len(figures['unclean'])} unclean")]
    if args.require_all:
        out.append(("every recorder updated", figures["updated"] == figures["recorders"],
                    f"{figures['updated']} of {figures['recorders']}"))
    if figures["bytes_ratio"] is not None:
        out.append((f"bytes sent <= {args.max_bytes_ratio} x package size x N",
                    figures["bytes_ratio"] <= args.max_bytes_ratio, f"{figures['bytes_ratio']:.3f}"))
    if figures.get("time_ratio") is not None:
        out.append((f"time to the last <= {args.max_time_ratio} x bytes sent / limit",
                    figures["time_ratio"] <= args.max_time_ratio, f"{figures['time_ratio']:.2f}"))
    elif figures["rate"] and figures["bytes_sent"] is not None and len(figures["waves"]) <= 1:
        out.append(("time to the last <= bytes sent / limit", False, "no recorder updated"))
    return out


def report(figures, fleet, description, faults_text, server_cpu, goal_list):
    p = print
    n = figures["recorders"]
    p(description)
    if faults_text:
        p("faults: " + "; ".join(faults_text))
    p(f"recorders updated:        {figures['updated']} of {n}")
    if figures["causes"]:
        p(f"failed by cause:          {figures['failed']}")
        for cause, count in figures["causes"].items():
            p(f"  {count:4d}  {cause}")
    else:
        p("failed by cause:          none")
    if figures["bytes_sent"] is not None:
        p(f"resumes:                  {figures['resumes']} (by {figures['resuming_recorders']} recorders; "
          f"{figures['started_over']} downloads started over)")
    else:
        p("resumes:                  not seen (another server)")
    if figures["time_to_last"] is not None:
        line = f"time to the last one:     {figures['time_to_last']:.1f} s (median {figures['median_done']:.1f} s"
        if figures.get("time_ratio"):
            line += f"; bytes sent / limit {figures['ideal_time']:.1f} s: {figures['time_ratio']:.2f}x"
        p(line + ")")
        if figures.get("serving"):
            p(f"  the server answered from {figures['serving'][0]:.1f} s to {figures['serving'][1]:.1f} s")
    else:
        p("time to the last one:     no recorder updated")
    for w, count, seconds in figures["waves"] if len(figures["waves"]) > 1 else []:
        p(f"  wave {w}: {count} recorders, {seconds:.1f} s")
    if figures["bytes_sent"] is not None:
        p(f"bytes the server sent:    {human_bytes(figures['bytes_sent'])} = {figures['bytes_ratio']:.3f} x "
          f"package size ({figures['package_size']} bytes) x {n} (TCP payload on its link; "
          f"its log shows {human_bytes(figures['bytes_logged'])} of the requests that ended)")
    rss = figures["peak_rss_kib"]
    if rss:
        p(f"peak memory per recorder: median {rss['median'] / 1024:.1f} MiB, max {rss['max'] / 1024:.1f} MiB")
    if server_cpu is not None and fleet.t_end:
        wall = fleet.t_end - fleet.t0
        p(f"server CPU:               {server_cpu:.2f} s ({100 * server_cpu / wall:.1f} % of one core "
          f"over {wall:.1f} s)")
    if goal_list:
        p("goals:")
        for text, met, value in goal_list:
            p(f"  {'met   ' if met else 'MISSED'}  {text} ({value})")


def parse_args(argv):
    ap = argparse.ArgumentParser(
        prog="fleet.py", description="A fleet of virtual recorders updating from one HTTP server.")
    ap.add_argument("count", type=int, help=f"recorders in the fleet (1-{MAX_FLEET})")
    ap.add_argument("--update-bin", default=str(REPO / "build" / "update"),
                    help="the update binary: dynamic, the full installation; static, the check-only run (build/update)")
    ap.add_argument("--check", action="store_true",
                    help="the check-only run with a dynamic build too (the download and the checks, no flash)")
    ap.add_argument("--pkgtool", help="the package tool (default: beside the update binary, else build/pkgtool)")
    ap.add_argument("--package-mib", type=float, default=8.0, help="size of the package's images together (%(default)s)")
    ap.add_argument("--rate", type=float, default=50.0,
                    help="the server's rate limit, MB/s for everything it sends (%(default)s; 0: none)")
    ap.add_argument("--waves", type=float, default=0,
                    help="percent of the fleet at a time; the next wave starts when the last one has ended (its boots, the reboot included)")
    ap.add_argument("--drop", type=float, default=0, help="percent of links that reset each connection")
    ap.add_argument("--drop-after", type=int, default=0,
                    help="bytes a connection on such a link carries before it is reset (default: a third "
                         "of the package)")
    ap.add_argument("--delay", type=float, default=0, help="percent of links that are delayed")
    ap.add_argument("--delay-ms", default="50+20", help="their delay, MS+JITTER, each way (%(default)s)")
    ap.add_argument("--loss", type=float, default=0, help="percent of links that lose packets")
    ap.add_argument("--loss-rate", type=float, default=1.0, help="percent of the server's packets they lose (%(default)s)")
    ap.add_argument("--cut", type=float, default=0, help="percent of links that go dark for a while")
    ap.add_argument("--cut-at", type=float, default=5.0, help="seconds after the start the cut begins (%(default)s)")
    ap.add_argument("--cut-for", type=float, default=10.0, help="seconds the cut lasts (%(default)s)")
    ap.add_argument("--restart-at", type=float, action="append", default=[],
                    help="seconds after the start at which the server is restarted, dropping every "
                         "connection (repeatable)")
    ap.add_argument("--down", type=float, default=0.0, help="seconds the server stays down at a restart (%(default)s)")
    ap.add_argument("--seed", type=int, default=1, help="which recorders get which fault; the images (%(default)s)")
    ap.add_argument("--deadline", type=float, default=600, help="seconds the whole run may take (%(default)s)")
    ap.add_argument("--url", help="fetch from this server instead of the fleet's nginx, over this "
                                  "machine's network (no link faults, no server figures)")
    ap.add_argument("--package", help="with --url: the package that server serves (for the checks)")
    ap.add_argument("--ca-bundle", help="the CA bundle the recorders trust for HTTPS")
    ap.add_argument("--board-type", default=BOARD, help="the recorders' board type, one the package lists (%(default)s)")
    ap.add_argument("--installed-version", default=RECORDER_VERSION.replace("\n", "\\n"),
                    help="the recorders' \"/.version\" (\\n for a line end), older than the package's")
    ap.add_argument("--goals", action="store_true", help="fail (status 1) when a goal is missed")
    ap.add_argument("--require-all", action="store_true", help="a goal: every recorder updated")
    ap.add_argument("--max-bytes-ratio", type=float, default=1.05,
                    help="the bytes goal: what the server sent over package size x N (%(default)s)")
    ap.add_argument("--max-time-ratio", type=float, default=1.2,
                    help="the time goal: the time to the last one over bytes sent / limit (%(default)s)")
    ap.add_argument("--workdir", help="where the fleet's folder is made (default: /dev/shm when it has room, "
                                      "else the temporary folder)")
    ap.add_argument("--keep", action="store_true", help="keep the recorders' folder (its path is printed)")
    ap.add_argument("--json", help="write the figures and every recorder's result to this file")
    args = ap.parse_args(argv)
    if not 1 <= args.count <= MAX_FLEET:
        ap.error(f"a fleet has 1 to {MAX_FLEET} recorders")
    for name in ("drop", "delay", "loss", "cut", "waves"):
        if not 0 <= getattr(args, name) <= 100:
            ap.error(f"--{name} is a percentage")
    for name in ("rate", "drop_after", "cut_at", "cut_for", "down"):
        if getattr(args, name) < 0:
            ap.error(f"--{name.replace('_', '-')} cannot be negative")
    if args.package_mib <= 0 or any(t < 0 for t in args.restart_at):
        ap.error("--package-mib is above 0, --restart-at 0 or more")
    if not 0 < args.loss_rate <= 100:
        ap.error("--loss-rate is a percentage above 0")
    if not re.fullmatch(r"\d+(\.\d+)?(\+\d+(\.\d+)?)?", args.delay_ms):
        ap.error("--delay-ms is MS or MS+JITTER")
    if args.url:
        if any(getattr(args, n) for n in ("drop", "delay", "loss", "cut", "restart_at")):
            ap.error("link and server faults need the fleet's own server (no --url)")
        if not args.package:
            ap.error("--url needs --package, the package that server serves")
        if not re.match(r"^https?://", args.url):
            ap.error("--url is an http:// or https:// address")
    if args.deadline < 30:
        ap.error("--deadline is at least 30 seconds")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if os.geteuid() != 0:
        sys.exit("fleet.py: needs real root (network namespaces)")
    for tool in ("nginx", "nft", "vde_switch", "wirefilter", "nsenter", "tc"):
        if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
            sys.exit(f"fleet.py: {tool} is not installed (scripts/setup-debian.sh installs it)")
    update_bin = Path(args.update_bin).resolve()
    if not update_bin.is_file():
        sys.exit(f"fleet.py: {update_bin}: no such file (build it first)")
    pkgtool = Path(args.pkgtool) if args.pkgtool else update_bin.parent / "pkgtool"
    if not pkgtool.exists():
        pkgtool = REPO / "build" / "pkgtool"
    check_only = args.check or not dynamically_linked(update_bin)
    profile = build_profile(update_bin)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    removed = [x for d in dict.fromkeys([SHM, tempfile.gettempdir(), args.workdir or SHM]) if os.path.isdir(d)
               for x in clean_leftovers(d)]
    if args.workdir is None:
        args.workdir = choose_workdir(args.count, args.package_mib)
    if removed:
        print(f"removed what earlier fleet runs left: {', '.join(removed)}", file=sys.stderr)
    folder = Path(tempfile.mkdtemp(prefix=f"{NAME}{os.getpid()}-", dir=args.workdir))
    fleet = Fleet(args)
    status = 0
    try:
        status = rehearse(fleet, args, folder, update_bin, pkgtool, check_only, profile)
    except Interrupted as e:
        print(f"\nfleet.py: interrupted ({e}); cleaning up", file=sys.stderr)
        status = 130
    except FleetError as e:
        print(f"fleet.py: {e}", file=sys.stderr)
        status = 2
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        fleet.stop.set()
        kill_containers(folder)
        if fleet.server:
            fleet.server.end()
        if fleet.net:
            fleet.net.remove()
        if not fleet.join(30):
            print("fleet.py: some boots did not end", file=sys.stderr)
        if args.keep:
            print(f"the recorders are kept in {folder}", file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)
            if folder.exists():
                print(f"fleet.py: {folder} could not be removed whole", file=sys.stderr)
    return status


def rehearse(fleet, args, folder, update_bin, pkgtool, check_only, profile):
    (folder / "package").mkdir()
    if args.url:
        package = Path(args.package).resolve()
        images = package_images(folder / "package", pkgtool, profile, package)
    else:
        package, images = make_package(folder / "package", pkgtool, profile, args.package_mib,
                                       update_bin if not check_only else None, args.seed, args.board_type)
    size = package.stat().st_size
    faults = choose_faults(args.count, args, size, args.seed) if not args.url else Faults()
    deadline = time.time() + args.deadline

    roots = folder / "recorders"
    roots.mkdir()
    fleet.members = [Member(i, recorder_addr(i) if not args.url else "", faults.of(i)) for i in range(args.count)]

    def create(m):
        m.rec = Recorder.create(roots / f"r{m.index}", profile=profile, board_type=args.board_type + "\n",
                                version=args.installed_version.replace("\\n", "\n"))
        if args.ca_bundle:
            shutil.copyfile(args.ca_bundle, m.rec.state / "ca-certificates.crt")

    setup_started = time.time()
    parallel(create, fleet.members, 8)
    recorders_made = time.time()
    if not args.url:
        fleet.net = Network(f"{NAME}{os.getpid()}", args.count, folder)
        fleet.net.create(faults)
        fleet.server = Server(fleet.net, folder / "server", package, args.rate * 1e6)
        fleet.server.limit()
        fleet.server.start()
        url = f"http://{SERVER_ADDR}/{package.name}"
    else:
        url = args.url
    before = fleet.net.link_counters() if fleet.net else None

    kind = "check-only run" if check_only else "full installation"
    words = f"update -mycloud {url} all" + (" -check" if check_only else "")
    limit = f"server limit {args.rate:g} MB/s" if args.rate and not args.url else "no limit of its own"
    waves = f"waves of {args.waves:g} %" if args.waves else "all at once"
    description = (f"fleet of {args.count}: {kind} ({words}), {update_bin}, board profile {profile}\n"
                   f"package {size / MIB:.2f} MiB ({size} bytes); {limit}; {waves}")
    faults_text = []
    if faults.drop:
        faults_text.append(f"{len(faults.drop)} links reset each connection after "
                           f"{human_bytes(next(iter(faults.drop.values())))}")
    if faults.delay:
        faults_text.append(f"{len(faults.delay)} links delayed {args.delay_ms} ms each way")
    if faults.loss:
        faults_text.append(f"{len(faults.loss)} links lose {args.loss_rate:g} % of the server's packets")
    if faults.cut:
        faults_text.append(f"{len(faults.cut)} links dark from {args.cut_at:g} s for {args.cut_for:g} s")
    if faults.restarts:
        faults_text.append("server restarted at " + ", ".join(f"{t:g} s" for t in faults.restarts))
    print(f"{description.splitlines()[0]}: recorders made in {recorders_made - setup_started:.1f} s, the network "
          f"in {time.time() - recorders_made:.1f} s; started", file=sys.stderr, flush=True)

    fleet.run(url, update_bin, check_only, images, faults, deadline)
    fleet.stop.set()
    cpu = None
    if fleet.server:
        fleet.server.end()
        cpu = fleet.server.cpu
        if fleet.server.error:
            print(f"fleet.py: the server's restart failed: {fleet.server.error}", file=sys.stderr)
    after = fleet.net.link_counters() if fleet.net else None
    requests = fleet.server.requests() if fleet.server else []
    figures = summarize(fleet, requests, size, check_only, payload_sent(before, after),
                        args.rate * 1e6 if (args.rate and not args.url) else None)
    figures["server_cpu"] = cpu
    goal_list = goals(figures, args) if args.goals else []
    report(figures, fleet, description, faults_text, cpu, goal_list)
    if args.json:
        per = []
        for m in fleet.members:
            kind_, cause = outcome(m, check_only)
            final = m.final_status()
            per.append({"index": m.index, "addr": m.addr, "faults": m.faults, "wave": m.wave, "outcome": kind_,
                        "cause": cause, "launched": m.launched and m.launched - fleet.t0,
                        "done": m.done_at() and m.done_at() - fleet.t0,
                        "ended": m.ended_at and m.ended_at - fleet.t0,
                        "maxrss_kib": m.boot.maxrss_kib if m.boot else None,
                        "console_tail": m.boot.console_tail if (m.boot and kind_ != "updated") else None,
                        "code": final.get("code"),
                        "requests": [r for r in requests if r.get("addr") == m.addr]})
        Path(args.json).write_text(json.dumps({"figures": figures, "goals": goal_list, "recorders": per},
                                              indent=1, default=str) + "\n")
    return 1 if any(not met for _, met, _ in goal_list) else 0


if __name__ == "__main__":
    sys.exit(main())
