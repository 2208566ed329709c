"""Booting a recorder: the container, the faults of the next boot, and what
a boot did (Boot, with the log lines, signals and tool calls it recorded).
The functions taking `self` are methods of vrec.recorder.Recorder.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

from .root import (CAPS, PKG_DIR, RESULT_FILE, STATE, USR_SBIN_TOOLS, RecorderError, _errno, _json_lines, _latin1,
                   host_program, tools_dir, update_bin)


@dataclass
class LogLine:
    date: str
    time: str
    module: str
    line: int
    message: str

    _RE = re.compile(r"^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})\[(\S+) (-?\d+)\](.*)$", re.S)

    @classmethod
    def parse_all(cls, text):
        """Log lines of a log text. A line without the prefix is an entry of its
        own with module None (other programs append their error output to the
        log), except right after a prefixed line with an empty message, which it
        continues (a message that starts with a line end)."""
        entries = []
        for raw in text.splitlines():
            m = cls._RE.match(raw)
            if m:
                entries.append(cls(m[1], m[2], m[3], int(m[4]), m[5]))
            elif entries and entries[-1].module is not None and entries[-1].message == "":
                entries[-1].message = "\n" + raw
            else:
                entries.append(cls(None, None, None, 0, raw))
        return entries


@dataclass
class Signal:
    t: float  # wall clock
    mono: float  # seconds since the boot started
    signo: int
    name: str
    pid: int  # sender


@dataclass
class Boot:
    """What one boot of the recorder did."""

    args: list
    ended: str  # "exit", "signal", "powercut", "timeout", "server-failed", "no-start"
    status: int  # exit status of the command (for "signal": the signal number)
    stdout_bytes: bytes
    stderr_bytes: bytes
    duration: float
    log: list = field(default_factory=list)  # LogLine appended to /var/log/update.log
    rates: list = field(default_factory=list)  # (t, value) of each /tmp/update_rate.log rewrite
    journal: list = field(default_factory=list)  # stand-in calls of this boot
    signals: list = field(default_factory=list)  # Signal received by process 1
    rmc: list = field(default_factory=list)  # (t, bytes) written to /proc/rmc/test
    download_stat: list = field(default_factory=list)  # (t, text) of /tmp/download_stat.log
    status_file: list = field(default_factory=list)  # (t, object) of each /tmp/update_status.json
    tmp: dict = field(default_factory=dict)  # path -> entry of /tmp at the end of the boot
    mtdlog: list = field(default_factory=list)  # flash and NVRAM operations
    http_requests: list = field(default_factory=list)  # requests seen by the HTTP servers
    boot_dir: Path = None
    # The largest resident set (KiB) of the command or of a process it waited
    # for (its RAM copy, a hand-over, the tools); None when the command did not end.
    maxrss_kib: int = None
    start: object = None  # the boot model's BootState at power-on (None: no model applied)

    @property
    def stdout(self):
        return self.stdout_bytes.decode("utf-8", "replace")

    @property
    def stderr(self):
        return self.stderr_bytes.decode("utf-8", "replace")

    @property
    def messages(self):
        return [entry.message for entry in self.log]

    def tools(self, name=None):
        """Journal entries of one tool (or all), argv lists only."""
        return [e["argv"] for e in self.journal if name is None or e["tool"] == name]

    def sigterms(self):
        return [s for s in self.signals if s.name == "SIGTERM"]

    def __repr__(self):
        return (
            f"Boot({self.args!r}, ended={self.ended}, status={self.status}, "
            f"duration={self.duration:.2f}s)"
        )


FAIL_MODES = ("exit", "crash", "hang", "stop")


def fail(self, tool, times=1, status=1, mode="exit"):
    """Makes a tool (or BusyBox applet, or the update binary's flashcp and
    flash_eraseall applets) fail its next `times` calls: mode "exit" ends it
    with `status`, "crash" kills it with SIGSEGV, "hang" keeps it waiting
    until it is killed, "stop" stops it (SIGSTOP; continued, it runs
    normally)."""
    if mode not in FAIL_MODES:
        raise ValueError(f"a tool fails by {', '.join(FAIL_MODES)}, not {mode!r}")
    (self.state / "fail" / tool).write_text(f"{times} {status} {mode}\n")


# Faults that report success: a read that returns wrong bytes, a write that
# never reaches the flash.
SILENT_FAULTS = {"read": "WRONG", "write": "LOST"}


def fault(self, device, op, nth=1, count=1, errno="EIO"):
    """For the next boot: calls nth..nth+count-1 of op on device fail with errno
    (count 0: every call from nth on). op: erase, write, read, unlock,
    badblock, getinfo (MTD); nvget, nvset (NVRAM). errno "WRONG" (read) and
    "LOST" (write): the call reports success, a read with wrong bytes (one
    bit flipped in every 512), a write without programming anything."""
    path = "/dev/hal_nvram" if device in ("nvram", "/dev/hal_nvram") else self.device(device)["path"]
    if errno in SILENT_FAULTS.values():
        if SILENT_FAULTS.get(op) != errno:
            raise ValueError(f"{errno} is a fault of a {'read' if errno == 'WRONG' else 'write'}, not of {op}")
        code = "silent"
    else:
        code = _errno(errno)
    self._pending_faults.append(f"fault {path} {op} {nth} {count} {code}")


def powercut(self, at, device=None, op=None, torn=0):
    """For the next boot: the power goes at the at-th flash operation
    (erase or write, counted over all devices), or at the at-th one of
    that op ("erase" or "write") and/or on that device: powercut(3,
    "mtd2", "write") is the 3rd write to mtd2. That operation does not
    happen, except its first `torn` bytes (a write: whole pages on NAND;
    an erase: those bytes erased, the rest keeps its data)."""
    if op not in (None, "erase", "write"):
        raise ValueError(f"a power cut is aimed at an erase or a write, not {op!r}")
    path = self.device(device)["path"] if device is not None else "*"
    self._pending_powercut = f"{int(at)} {path} {op or '*'} {int(torn)}" if int(at) > 0 else 0


def journal(self, boot=None, tool=None):
    entries = _json_lines(self.state / "journal")
    return [e for e in entries if (boot is None or e.get("boot") == boot)
            and (tool is None or e.get("tool") == tool)]


def log_text(self):
    return self.host_path("/var/log/update.log").read_bytes().decode("utf-8", "replace")


def log_lines(self):
    return LogLine.parse_all(self.log_text())


def _etc_binds(own):
    """The container's "/etc": the host's, read-only. When the recorder root has
    files of its own there (its trusted package keys), a fresh "/etc" holds
    every entry of the host's with the recorder's own in their place."""
    mine = sorted(p.name for p in own.iterdir()) if own.is_dir() else []
    if not mine:
        return ["--ro-bind", "/etc", "/etc"]
    binds = ["--tmpfs", "/etc"]
    for entry in sorted(os.listdir("/etc")):
        host = os.path.join("/etc", entry)
        if entry in mine:
            continue
        if os.path.islink(host):
            binds += ["--symlink", os.readlink(host), f"/etc/{entry}"]
        else:
            binds += ["--ro-bind", host, f"/etc/{entry}"]
    for entry in mine:
        binds += ["--ro-bind", str(own / entry), f"/etc/{entry}"]
    return binds + ["--remount-ro", "/etc"]


# The second user of a boot with second_user=True (nobody), and the shell words
# that run a command as that user inside the recorder.
SECOND_UID = 65534
SECOND_GID = 65534
AS_SECOND_USER = f"/usr/bin/setpriv --reuid={SECOND_UID} --regid={SECOND_GID} --clear-groups --"


def _network_prefix(network):
    """What runs bwrap in the boot's network (see boot()): nothing for a fresh
    namespace or the caller's, nsenter for a namespace given by its path."""
    if network is None or network == "host":
        return []
    if os.geteuid() != 0:
        raise RecorderError("a boot in a given network namespace needs real root")
    if not Path(network).exists():
        raise RecorderError(f"{network}: no such network namespace")
    nsenter = shutil.which("nsenter", path="/usr/bin:/usr/sbin:/bin:/sbin")
    if not nsenter:
        raise RecorderError("nsenter is not installed on this machine")
    return [nsenter, f"--net={network}", "--"]


def _bwrap_command(self, inner, update, tools, second_user=False, tmp_size=None, network=None):
    root = str(self.root)
    cmd = _network_prefix(network) + ["bwrap"]
    # A user namespace of an ordinary bwrap maps uid 0 alone; two real users
    # need the container without one, which only real root can make.
    if not second_user:
        cmd += ["--unshare-user"]
    cmd += ["--unshare-pid"]
    if network is None:
        cmd += ["--unshare-net"]
    cmd += ["--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try"]
    if not second_user:
        cmd += ["--uid", "0", "--gid", "0"]
    cmd += [
        "--hostname", "recorder",
        "--die-with-parent",
        "--cap-drop", "ALL",
    ]
    for cap in CAPS:
        cmd += ["--cap-add", cap]
    cmd += ["--bind", root, "/", "--ro-bind", "/usr", "/usr", "--tmpfs", "/usr/sbin"]
    for name in USR_SBIN_TOOLS:
        cmd += ["--ro-bind", str(tools / "vrec-tool"), f"/usr/sbin/{name}"]
    cmd += ["--remount-ro", "/usr/sbin", "--ro-bind", "/usr/sbin", f"/{STATE}/host/sbin"]
    for d in ("/lib", "/lib64", "/lib32", "/libx32"):
        if os.path.exists(d):
            cmd += ["--ro-bind", d, d]
    cmd += _etc_binds(self.root / "etc") + ["--proc", "/proc/real"]
    bundle = self.state / "ca-certificates.crt"  # vrec.tls.trust(): the test CA
    if bundle.exists():
        cmd += ["--ro-bind", str(bundle), "/etc/ssl/certs/ca-certificates.crt"]
    for name in ("null", "zero", "full", "random", "urandom", "tty"):
        if os.path.exists(f"/dev/{name}"):
            cmd += ["--dev-bind", f"/dev/{name}", f"/dev/{name}"]
    if second_user:
        cmd += ["--perms", "1777"]  # as on a recorder: every user may write, the sticky bit
    if tmp_size:
        cmd += ["--size", str(int(tmp_size))]  # the recorder's RAM for "/tmp"
    cmd += [
        "--tmpfs", "/tmp",
        "--ro-bind", str(tools), f"/{STATE}/tools",
        "--ro-bind", str(PKG_DIR), f"/{STATE}/py/vrec",
        "--ro-bind", str(update), "/bin/update",
        "--chdir", "/",
        "--as-pid-1",
        f"/{STATE}/tools/vrec-init",
    ]
    return cmd + list(inner)


def _environment(self, env):
    e = {
        "PATH": "/bin:/sbin:/usr/bin:/usr/sbin",
        "HOME": "/root",
        "USER": "root",
        "LOGNAME": "root",
        "SHELL": "/bin/sh",
        "LANG": "C",
        "LD_PRELOAD": f"/{STATE}/tools/libvrecmtd.so",
        # A sanitized update binary must accept the preloaded library before its
        # runtime; its leak checker needs /proc/PID entries, which the recorder's
        # /proc does not list (they are under /proc/real). Options the caller
        # sets come later and win.
        "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0:" + os.environ.get("ASAN_OPTIONS", ""),
    }
    for k in ("TERM", "TZ", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        if k in os.environ:
            e[k] = os.environ[k]
    if env:
        e.update(env)
    return e


def boot(self, args, stdin=None, servers=(), timeout=120, env=None, keep_tmp=False,
         daemons=(), update=None, capture=True, second_user=False, follow_version=False,
         tmp_size=None, network=None, boot_model="strict"):
    """Boots the recorder and runs args (a list, or a shell-style string)
    inside it; returns a Boot. stdin: bytes or str fed to the command
    (default: nothing). servers: server objects (vrec.servers). daemons:
    names of stand-in processes to start first (e.g. "daemon", "core").
    timeout: seconds before the boot is cut off. keep_tmp: copy /tmp to
    the boot folder (Boot.boot_dir / "tmp") at the end. second_user: the
    container has a second, unprivileged user besides root (uid SECOND_UID;
    a command prefixed with AS_SECOND_USER runs as that user) and "/tmp"
    has mode 1777; only real root can boot so (RecorderError otherwise).
    follow_version: after an update that installed the program, the boot
    model learns the program image now in flash and "/.version" takes the
    package's versions (see follow_installed_version). tmp_size: the size of
    the boot's /tmp in bytes (default: the tmpfs default, half the host's
    memory). boot_model:
    on a recorder with registered images (vrec/bootmodel.py), "strict" (the
    default) starts it only when the model says it starts, else the Boot
    ends as "no-start" and nothing runs; "lenient" runs the command whatever
    the model says (the version of a whole program image still applies);
    None leaves the model out.
    network: None, a fresh network namespace with only loopback; "host", the
    caller's own; or the path of a network namespace ("/run/netns/NAME") the
    container joins (real root only). In a network that is not the boot's
    own, loopback is left as it is (servers listen on 127.0.0.1 alone), and
    the container's root is not that network's: its servers need ports of
    1024 or more."""
    if second_user and os.geteuid() != 0:
        raise RecorderError("a boot with a second user needs real root (no user namespace)")
    if isinstance(args, str):
        args = shlex.split(args)
    args = [str(a) for a in args]
    update = Path(update) if update else update_bin()
    tools = tools_dir()
    for needed in (update, tools / "vrec-init", tools / "vrec-tool", tools / "libvrecmtd.so"):
        if not needed.exists():
            raise RecorderError(f"{needed} is missing: build the project first "
                                "(cmake -S . -B build -G Ninja && cmake --build build)")
    start = None
    if boot_model and self.has_boot_model():
        start = self.power_on(strict=boot_model == "strict")
        if boot_model == "strict" and not start.starts:
            # the boot loader stops before Linux: the faults of this boot are spent
            self._pending_faults = []
            self._pending_powercut = 0
            return Boot(args=args, ended="no-start", status=0, stdout_bytes=b"", stderr_bytes=b"",
                        duration=0.0, start=start)
    boot_dir = self.state / "boot"
    if boot_dir.exists():
        shutil.rmtree(boot_dir)
    (boot_dir / "servers").mkdir(parents=True)
    self.config["boots"] += 1
    boot_id = self.config["boots"]
    self._save()
    (boot_dir / "id").write_text(f"{boot_id}\n")
    (boot_dir / "counters").write_bytes(b"\0" * 4096)
    faults = list(self._pending_faults)
    if self._pending_powercut:
        faults.append(f"powercut {self._pending_powercut}")
    (boot_dir / "faults.conf").write_text("\n".join(faults) + "\n")
    self._pending_faults = []
    self._pending_powercut = 0
    (self.root / "proc/rmc/test").write_bytes(b"")

    conf = [f"timeout\t{timeout}"]
    if keep_tmp:
        conf.append("keep_tmp\t1")
    srv_list = list(servers)
    if srv_list and network is None:
        conf.append(f"setup\t{host_program('ip')}\taddr\tadd\t127.0.0.2/8\tdev\tlo")
    for name in daemons:
        conf.append(f"daemon\t{name}")
    for s in srv_list:
        s.prepare(self)
        conf.append("\t".join(["server", s.name, s.proto, str(s.port)] + s.command(self)))
    (boot_dir / "init.conf").write_text("\n".join(conf) + "\n")

    log_path = self.host_path("/var/log/update.log")
    log_start = log_path.stat().st_size if log_path.exists() else 0
    journal_path = self.state / "journal"
    journal_start = journal_path.stat().st_size if journal_path.exists() else 0

    cmd = self._bwrap_command(args, update, tools, second_user=second_user, tmp_size=tmp_size,
                              network=network)
    inner_env = []
    for k, v in self._environment(env).items():
        inner_env += ["--setenv", k, v]
    at = cmd.index("bwrap") + 1  # bwrap's own options, after what runs it
    cmd[at:at] = ["--clearenv"] + inner_env
    if isinstance(stdin, str):
        stdin = stdin.encode()
    started = time.monotonic()
    started_wall = time.time()
    try:
        proc = subprocess.run(
            cmd,
            input=stdin if stdin is not None else (b"" if capture else None),
            stdout=subprocess.PIPE if capture else None,
            stderr=subprocess.PIPE if capture else None,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
            timeout=timeout + 30,
        )
    except subprocess.TimeoutExpired as e:
        raise RecorderError(f"the boot did not end within {timeout + 30} s") from e
    duration = time.monotonic() - started
    status_file = boot_dir / "status.json"
    if not status_file.exists():
        raise RecorderError(
            f"the container did not start (bwrap exit {proc.returncode}): "
            + (proc.stderr or b"").decode("utf-8", "replace")
        )
    st = json.loads(status_file.read_text())
    boot = Boot(
        args=args,
        ended=st["status"],
        status=st["value"],
        stdout_bytes=proc.stdout or b"",
        stderr_bytes=proc.stderr or b"",
        duration=duration,
        boot_dir=boot_dir,
        maxrss_kib=st.get("maxrss_kib"),
        start=start,
    )
    if boot.ended == "server-failed":
        logs = "\n".join(p.read_text(errors="replace") for p in (boot_dir / "servers").glob("*.log"))
        raise RecorderError("a server did not start:\n" + (boot_dir / "init.log").read_text() + logs)
    if log_path.exists():
        with open(log_path, "rb") as f:
            f.seek(log_start)
            boot.log = LogLine.parse_all(f.read().decode("utf-8", "replace"))
    if journal_path.exists():
        with open(journal_path, "rb") as f:
            f.seek(journal_start)
            for line in f.read().decode("latin-1").splitlines():
                try:
                    boot.journal.append(json.loads(line))
                except json.JSONDecodeError:
                    pass
    for w in _json_lines(boot_dir / "watch.rate"):
        content = w.get("content")
        if content is not None and content.strip().isdigit():
            boot.rates.append((w["t"], int(content)))
    boot.rmc = [(w["t"], _latin1(w["data"])) for w in _json_lines(boot_dir / "watch.rmc")]
    boot.download_stat = [(w["t"], w.get("content")) for w in _json_lines(boot_dir / "watch.dlstat")]
    for w in _json_lines(boot_dir / "watch.status"):
        try:
            boot.status_file.append((w["t"], json.loads(w.get("content") or "")))
        except json.JSONDecodeError:
            boot.status_file.append((w["t"], None))  # not one whole object: a torn write
    boot.signals = [Signal(s["t"], s["mono"], s["signo"], s["name"], s["pid"])
                    for s in _json_lines(boot_dir / "signals")]
    boot.tmp = {e["path"]: e for e in _json_lines(boot_dir / "tmp.list")}
    boot.mtdlog = _json_lines(boot_dir / "mtdlog")
    for s in srv_list:
        boot.http_requests += s.requests(self)
    if follow_version:
        follow_installed_version(self, started_wall)
    return boot


def follow_installed_version(self, since):
    """A recorder boots the program image an update installed, and reports
    the version that came with it. When the last result recorded after
    `since` is a finished update that included the program (UpdateType bit
    0x002), the boot model learns the program image now in flash as that
    package's (`learn_program`): "/.version" gets the package's public and
    inner versions (its BUILD line is kept), now and at every later boot that
    finds the image whole. True when it was learned."""
    record = self.host_path(RESULT_FILE)
    try:
        if record.stat().st_mtime < since:
            return False
        result = json.loads(record.read_text())
    except (OSError, ValueError):
        return False
    package = result.get("package") or {}
    try:
        program = int(result.get("update_type", "0"), 16) & 0x002
    except ValueError:
        return False
    if result.get("state") != "done" or not program or not package.get("inner"):
        return False
    return self.learn_program(package.get("public", ""), package["inner"])


def update(self, *args, **kw):
    """Runs the update binary with these arguments (argument 0 is "update")."""
    return self.boot(["update", *args], **kw)


def shell(self, script, **kw):
    """Runs a shell script inside one boot (for example two commands at once)."""
    return self.boot(["/bin/sh", "-c", script], **kw)
