"""A recorder root on disk and the boots run inside it.

A recorder root is a directory that becomes "/" of a bubblewrap container at
every boot. It holds the recorder's own files (proc files, "/.version",
"/var", the device placeholders under "/dev", the BusyBox applet links) and,
under "/.vrec", the harness state: the chip store (sparse, bytes inverted so
that holes read as erased flash), the NVRAM values, the journal of the
stand-in tools, the fail counters, and the files of the last boot.
"""

import errno as errno_mod
import json
import os
import re
import shlex
import shutil
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

from . import profiles as profiles_mod
from .profiles import NAND, NOR

PKG_DIR = Path(__file__).resolve().parent
REPO = PKG_DIR.parent
STATE = ".vrec"  # the harness state folder inside the root

DEFAULT_VERSION = "PUB:R3120P01\nINN:WJDHA714K604C19-R3120P01\nBUILD:2024-03-01 10:20:30\n"
DEFAULT_BOARD = "DXS-N9616-H"
DEFAULT_UBOOT = "UB58"
DEFAULT_CMDLINE = "mem=256M console=ttyAMA0,115200 ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs"

NAND_PAGE = 2048
NAND_OOB = 64
# The recorder's NAND controller computes its ECC in hardware over whole
# pages, so its driver takes only whole-page writes: that is the default. A
# software-ECC driver (the kernel's nandsim, say) takes 512-byte sub-pages.
NAND_SUBPAGE_DEFAULT = NAND_PAGE
# The unit of the map of programmed NAND units (see the emulation).
PROGRAM_UNIT = 512
# MEMUNLOCK answer of a NAND chip: the kernel-internal ENOTSUPP.
ENOTSUPP_KERNEL = 524

# The recorder's own tools, all one program under different names.
USR_SBIN_TOOLS = ("nandwrite", "nandwrite_mboot", "ubiupdatevol")
BIN_TOOLS = ("pidof", "killall", "mount", "loadtools", "flash_tool", "flashcp", "flash_eraseall")
SBIN_TOOLS = ("reboot",)

# Files whose every rewrite is recorded during a boot.
WATCHES = {"rate": "/tmp/update_rate.log", "rmc": "/proc/rmc/test", "dlstat": "/tmp/download_stat.log"}

CAPS = (
    "CAP_CHOWN",
    "CAP_DAC_OVERRIDE",
    "CAP_DAC_READ_SEARCH",
    "CAP_FOWNER",
    "CAP_FSETID",
    "CAP_KILL",
    "CAP_SETGID",
    "CAP_SETUID",
    "CAP_NET_BIND_SERVICE",
    "CAP_NET_ADMIN",
    "CAP_NET_RAW",
    "CAP_SYS_CHROOT",
)

_INVERT = bytes(255 - i for i in range(256))


def tools_dir():
    """Where the preload library, init and tools were built."""
    d = os.environ.get("VREC_TOOLS_DIR")
    if d:
        return Path(d)
    build = os.environ.get("VREC_BUILD_DIR")
    return Path(build) / "vrec" if build else REPO / "build" / "vrec"


def update_bin():
    """The update binary under test."""
    b = os.environ.get("VREC_UPDATE_BIN")
    if b:
        return Path(b)
    build = os.environ.get("VREC_BUILD_DIR")
    return Path(build) / "update" if build else REPO / "build" / "update"


def host_program(name):
    """Path inside the recorder of a host program (the host's /usr/sbin is
    reachable there as /.vrec/host/sbin)."""
    found = shutil.which(name, path="/usr/sbin:/usr/bin:/sbin:/bin")
    if not found:
        raise RecorderError(f"{name} is not installed on this machine")
    real = os.path.realpath(found)
    if real.startswith("/usr/sbin/"):
        return f"/{STATE}/host/sbin/" + real[len("/usr/sbin/"):]
    return real


def _errno(value):
    if isinstance(value, int):
        return value
    if value == "ENOTSUPP":
        return ENOTSUPP_KERNEL
    return getattr(errno_mod, value)


def busybox_applets():
    """(folder, name) of every applet of the distribution's BusyBox, placed as
    a BusyBox system places them: /bin and /sbin (the usr ones folded in)."""
    out = subprocess.run(["/usr/bin/busybox", "--list-full"], capture_output=True, text=True, check=True)
    applets = []
    for line in out.stdout.split():
        folder, _, name = line.rpartition("/")
        applets.append(("sbin" if folder.endswith("sbin") else "bin", name))
    return applets


# ---------------------------------------------------------------------------
# Results of a boot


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
    ended: str  # "exit", "signal", "powercut", "timeout", "server-failed"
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
    tmp: dict = field(default_factory=dict)  # path -> entry of /tmp at the end of the boot
    mtdlog: list = field(default_factory=list)  # flash and NVRAM operations
    http_requests: list = field(default_factory=list)  # requests seen by the HTTP servers
    boot_dir: Path = None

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


def _json_lines(path):
    try:
        text = path.read_text(encoding="latin-1")
    except FileNotFoundError:
        return []
    out = []
    for line in text.splitlines():
        if line.strip():
            try:
                out.append(json.loads(line))
            except json.JSONDecodeError:
                pass
    return out


def _latin1(s):
    return s.encode("latin-1") if s is not None else None


# ---------------------------------------------------------------------------


class RecorderError(Exception):
    pass


class Recorder:
    """A recorder root. Create one with Recorder.create(); open an existing one
    with Recorder(root)."""

    def __init__(self, root):
        self.root = Path(root).resolve()
        self.state = self.root / STATE
        try:
            self.config = json.loads((self.state / "config.json").read_text())
        except FileNotFoundError:
            raise RecorderError(f"{self.root} is not a recorder root (no {STATE}/config.json)") from None
        self.profile = profiles_mod.profile(self.config["profile"])
        self._pending_faults = []
        self._pending_powercut = 0

    # ---- creation ---------------------------------------------------------

    @classmethod
    def create(
        cls,
        root,
        profile=7,
        board_type=DEFAULT_BOARD,
        version=DEFAULT_VERSION,
        uboot_rev=DEFAULT_UBOOT,
        cmdline=DEFAULT_CMDLINE,
        bad_blocks=(),
        nvram=None,
        extra_regions=False,
        old_kernel=False,
        unlock=None,
        ubi=None,
        subpage=None,
    ):
        """Makes a recorder root for a board profile.

        bad_blocks: chip offsets, or (device, offset) pairs, of bad erase blocks.
        nvram: initial NVRAM values.
        extra_regions: also list the logo, environment-copy and erase-counter
            regions (12-17) as partitions.
        old_kernel: MEMGETBADBLOCK on NOR fails with EOPNOTSUPP, as older
            kernels answer, instead of returning 0.
        unlock: errno of MEMLOCK/MEMUNLOCK (0 for success); by default NOR
            chips unlock and NAND chips answer the kernel's ENOTSUPP (524).
        ubi: create "/dev/ubi0_0" (default: when the layout has a tvconfig region).
        subpage: NAND only, the smallest write the driver takes, a divisor of
            the page of at least 512 bytes (default: the whole page, 2048).
        """
        prof = profiles_mod.profile(profile)
        root = Path(root)
        if (root / STATE / "config.json").exists():
            raise RecorderError(f"{root} already holds a recorder")
        root.mkdir(parents=True, exist_ok=True)
        state = root / STATE
        for d in ("", "boot", "fail", "loaded", "ubi", "srv", "tools", "py", "host/sbin"):
            (state / d).mkdir(parents=True, exist_ok=True)
        for d in ("bin", "sbin", "usr", "lib", "lib64", "etc", "tmp", "mnt", "root", "dev/shm",
                  "proc/real", "proc/rmc", "var/log", "var/runtime/log", "var/devcap"):
            (root / d).mkdir(parents=True, exist_ok=True)

        numbered = profiles_mod.NUMBERED_REGIONS.get(prof.number, {})
        regions = [r for r in prof.regions
                   if extra_regions or r.number in profiles_mod.MAIN_REGIONS or r.number in numbered]
        if unlock is None:
            unlock = 0 if prof.flash == NOR else ENOTSUPP_KERNEL
        writesize = NAND_PAGE if prof.flash == NAND else 1
        if subpage is None:
            subpage = NAND_SUBPAGE_DEFAULT if prof.flash == NAND else 1
        if prof.flash == NAND and (subpage < PROGRAM_UNIT or NAND_PAGE % subpage):
            raise ValueError(f"sub-page {subpage}: a divisor of {NAND_PAGE} of at least {PROGRAM_UNIT}")
        if prof.flash == NOR:
            subpage = 1
        devices = []
        for r in regions:
            n = profiles_mod.partition_number(prof.number, r.number)
            devices.append(
                {
                    "index": n,
                    "path": f"/dev/mtd{n}",
                    "block": f"/dev/mtdblock{n}",
                    "name": r.name,
                    "offset": r.offset,
                    "size": r.size,
                    "erasesize": prof.erasesize,
                    "writesize": writesize,
                    "subpage": subpage,
                    "oobsize": NAND_OOB if prof.flash == NAND else 0,
                    "unlock_errno": _errno(unlock),
                    "badblock_errno": errno_mod.EOPNOTSUPP if (prof.flash == NOR and old_kernel) else 0,
                }
            )
        devices.sort(key=lambda d: d["index"])
        config = {
            "profile": prof.number,
            "flash": prof.flash,
            "chip_size": prof.chip_end,
            "devices": devices,
            "bad_blocks": [],
            "boots": 0,
        }
        (state / "config.json").write_text(json.dumps(config, indent=1))
        rec = cls.__new__(cls)
        rec.root = root.resolve()
        rec.state = rec.root / STATE
        rec.config = config
        rec.profile = prof
        rec._pending_faults = []
        rec._pending_powercut = 0

        with open(state / "chip.img", "wb") as f:
            f.truncate(prof.chip_end)
        for d in devices:
            for p in (d["path"], d["path"] + "ro", d["block"]):
                (root / p.lstrip("/")).touch()
        (root / "dev/hal_nvram").touch()
        if ubi or (ubi is None and prof.region(16) is not None):
            (root / "dev/ubi0_0").touch()
        for name in ("null", "zero", "full", "random", "urandom", "tty"):
            (root / "dev" / name).touch()
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            os.symlink(target, root / "dev" / name)
        (root / "bin/update").touch()

        # the recorder's proc files beside a real procfs for the process entries
        proc = root / "proc"
        os.symlink("real/self", proc / "self")
        os.symlink("real/thread-self", proc / "thread-self")
        for name in ("meminfo", "cpuinfo", "stat", "uptime", "loadavg", "filesystems", "sys", "net", "mounts"):
            os.symlink(f"real/{name}" if name not in ("net", "mounts") else f"self/{name}", proc / name)
        (proc / "rmc/test").write_bytes(b"")
        rec.set_board_type(board_type)
        rec.set_uboot_rev(uboot_rev)
        rec.set_cmdline(cmdline)
        rec.set_version(version)

        # a BusyBox system: every applet a link to /bin/busybox
        os.symlink("/.vrec/tools/vrec-tool", root / "bin/busybox")
        own = set(BIN_TOOLS + SBIN_TOOLS + USR_SBIN_TOOLS)
        for folder, name in busybox_applets():
            if name in own or name == "busybox":
                continue
            link = root / folder / name
            if not link.exists() and not link.is_symlink():
                os.symlink("/bin/busybox", link)
        for name in BIN_TOOLS:
            os.symlink("/.vrec/tools/vrec-tool", root / "bin" / name)
        for name in SBIN_TOOLS:
            os.symlink("/.vrec/tools/vrec-tool", root / "sbin" / name)
        (root / "var/log/update.log").touch()

        rec._write_mtd_conf()
        rec._write_nvram(dict(nvram or {}))
        for b in bad_blocks:
            if isinstance(b, (tuple, list)):
                rec.add_bad_block(b[1], device=b[0])
            else:
                rec.add_bad_block(b)
        return rec

    # ---- configuration ----------------------------------------------------------

    def _save(self):
        (self.state / "config.json").write_text(json.dumps(self.config, indent=1))

    def _write_mtd_conf(self):
        lines = [f"chip /{STATE}/chip.img {self.config['chip_size']}"]
        for d in self.config["devices"]:
            lines.append(
                "mtd {index} {path} {flash} {offset:#x} {size:#x} {erasesize:#x} {writesize} "
                "{oobsize} {unlock_errno} {badblock_errno} {sub}".format(
                    flash=self.config["flash"], sub=d.get("subpage", d["writesize"]), **d)
            )
        for d in self.config["devices"]:
            lines.append(f"mtdblock {d['index']} {d['block']}")
        for d in self.config["devices"]:
            lines.append(f"mtdro {d['index']} {d['path']}ro")
        if self.config["flash"] == NAND:
            lines.append(f"programmed /{STATE}/programmed.map")
        lines.append(f"nvram /dev/hal_nvram /{STATE}/nvram /proc/nvram")
        for off in self.config["bad_blocks"]:
            lines.append(f"bad {off:#x}")
        for tag, path in WATCHES.items():
            lines.append(f"watch {path} {tag}")
        (self.state / "mtd.conf").write_text("\n".join(lines) + "\n")
        self._write_proc_mtd()

    def _write_proc_mtd(self):
        text = "dev:    size   erasesize  name\n"
        for d in self.config["devices"]:
            text += f'mtd{d["index"]}: {d["size"]:08x} {d["erasesize"]:08x} "{d["name"]}"\n'
        self.write_proc("mtd", text)

    def write_proc(self, name, text):
        """Sets a file of the recorder's /proc (board_type, uboot_rev, cmdline, mtd, ...)."""
        path = self.root / "proc" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode() if isinstance(text, str) else text)

    def set_board_type(self, text):
        self.write_proc("board_type", text + "\n" if text and not text.endswith("\n") else text)

    def set_uboot_rev(self, text):
        self.write_proc("uboot_rev", text + "\n" if text and not text.endswith("\n") else text)

    def set_cmdline(self, text):
        self.write_proc("cmdline", text + "\n" if text and not text.endswith("\n") else text)

    def set_version(self, text):
        """Contents of "/.version"; None removes the file."""
        path = self.root / ".version"
        if text is None:
            path.unlink(missing_ok=True)
        else:
            path.write_text(text)

    def write_file(self, path, data, mode=0o644):
        """Puts a file into the recorder's file system (path as seen inside)."""
        target = self.root / str(path).lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data.encode() if isinstance(data, str) else data)
        os.chmod(target, mode)
        return target

    def read_file(self, path):
        return (self.root / str(path).lstrip("/")).read_bytes()

    def host_path(self, path):
        """The host path of a path inside the recorder (/tmp excluded: it lives
        only during a boot)."""
        return self.root / str(path).lstrip("/")

    # ---- devices and flash -------------------------------------------------------------

    @property
    def devices(self):
        return list(self.config["devices"])

    def device(self, name):
        """A partition by "/dev/mtdN", "mtdN", N or region name."""
        for d in self.config["devices"]:
            if name in (d["path"], d["path"][5:], d["index"], str(d["index"]), d["name"], d["block"]):
                return d
        raise KeyError(f"no MTD device {name!r}")

    def add_bad_block(self, offset, device=None):
        """Marks the erase block holding offset bad (offset within device, or a chip offset)."""
        es = self.profile.erasesize
        if device is not None:
            offset += self.device(device)["offset"]
        offset -= offset % es
        if offset not in self.config["bad_blocks"]:
            self.config["bad_blocks"].append(offset)
            self.config["bad_blocks"].sort()
        self._save()
        self._write_mtd_conf()

    def set_device_option(self, device, unlock_errno=None, badblock_errno=None):
        d = self.device(device)
        if unlock_errno is not None:
            d["unlock_errno"] = _errno(unlock_errno)
        if badblock_errno is not None:
            d["badblock_errno"] = _errno(badblock_errno)
        self._save()
        self._write_mtd_conf()

    def _range(self, device, offset, length):
        if device is None:
            base, size = 0, self.config["chip_size"]
        else:
            d = self.device(device)
            base, size = d["offset"], d["size"]
        if length is None:
            length = size - offset
        if offset < 0 or offset + length > size:
            raise ValueError(f"range {offset:#x}+{length:#x} outside {device} (size {size:#x})")
        return base + offset, length

    def read_flash(self, device=None, offset=0, length=None):
        """Bytes of a partition (or of the chip when device is None)."""
        at, length = self._range(device, offset, length)
        with open(self.state / "chip.img", "rb") as f:
            f.seek(at)
            data = f.read(length)
        data += b"\0" * (length - len(data))
        return data.translate(_INVERT)

    def program_flash(self, device, offset, data):
        """Puts bytes into flash as a factory programmer would (no flash semantics)."""
        at, _ = self._range(device, offset, len(data))
        with open(self.state / "chip.img", "r+b") as f:
            f.seek(at)
            f.write(bytes(data).translate(_INVERT))
        self._mark_programmed(at, len(data), True)

    def _mark_programmed(self, at, length, value):
        """Sets or clears the NAND units of a chip range in the map of
        programmed units, as a write or an erase of the emulation does."""
        if self.config["flash"] != NAND or length <= 0:
            return
        path = self.state / "programmed.map"
        first, last = at // PROGRAM_UNIT, (at + length - 1) // PROGRAM_UNIT
        with open(path, "a+b") as f:
            f.seek(first // 8)
            bits = bytearray(f.read(last // 8 - first // 8 + 1))
            bits += b"\0" * (last // 8 - first // 8 + 1 - len(bits))
            for unit in range(first, last + 1):
                i, m = unit // 8 - first // 8, 1 << (unit % 8)
                bits[i] = bits[i] | m if value else bits[i] & ~m
        with open(path, "r+b") as f:
            f.seek(first // 8)
            f.write(bytes(bits))

    def erase_flash(self, device=None):
        """Erases a partition (or the chip) from outside, as a factory programmer would."""
        at, length = self._range(device, 0, None)
        self._mark_programmed(at, length, False)
        with open(self.state / "chip.img", "r+b") as f:
            if not _punch(f.fileno(), at, length):
                f.seek(at)
                zero = b"\0" * (1 << 20)
                while length:
                    k = min(length, len(zero))
                    f.write(zero[:k])
                    length -= k

    def holds(self, device, data, offset=0):
        """True when the partition holds data at offset."""
        return self.read_flash(device, offset, len(data)) == bytes(data)

    def partition_summary(self, device, compare=None):
        """What a partition holds: erased, or how many bytes up to the last
        programmed one, and (with compare) whether it starts with those bytes
        and is erased after them."""
        d = self.device(device)
        data = self.read_flash(d["path"])
        end = len(data.rstrip(b"\xff"))
        info = {"device": d["path"], "name": d["name"], "offset": d["offset"], "size": d["size"],
                "used": end, "erased": end == 0}
        if compare is not None:
            info["equal"] = data[: len(compare)] == compare
            info["rest_erased"] = data[len(compare):].count(b"\xff") == len(data) - len(compare)
        return info

    def disk_usage(self):
        """Bytes of disk the chip store really takes."""
        return os.stat(self.state / "chip.img").st_blocks * 512

    # ---- NVRAM ------------------------------------------------------------------

    @staticmethod
    def _escape(value):
        return value.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")

    @staticmethod
    def _unescape(text):
        out, i = [], 0
        while i < len(text):
            c = text[i]
            if c == "\\" and i + 1 < len(text):
                i += 1
                c = {"n": "\n", "r": "\r"}.get(text[i], text[i])
            out.append(c)
            i += 1
        return "".join(out)

    def nvram(self):
        """The NVRAM values as a dict."""
        values = {}
        try:
            text = (self.state / "nvram").read_text(encoding="latin-1")
        except FileNotFoundError:
            return values
        for line in text.split("\n"):
            name, eq, value = line.partition("=")
            if eq:
                values[name] = self._unescape(value)
        return values

    def _write_nvram(self, values):
        for name, value in values.items():
            if not name or len(name) > 63 or "=" in name or "\n" in name:
                raise ValueError(f"bad NVRAM name {name!r}")
            if len(value) > 1023:
                raise ValueError(f"NVRAM value of {name} longer than 1023 characters")
        text = "".join(f"{k}={self._escape(v)}\n" for k, v in values.items())
        (self.state / "nvram").write_text(text, encoding="latin-1")
        self.write_proc("nvram", "".join(f"{k}:{v}\n" for k, v in values.items()).encode("latin-1"))

    def set_nvram(self, name, value):
        values = self.nvram()
        values[name] = value
        self._write_nvram(values)

    # ---- stand-ins and faults ----------------------------------------------------------

    def fail(self, tool, times=1, status=1):
        """Makes a tool (or BusyBox applet) fail its next `times` calls with `status`."""
        (self.state / "fail" / tool).write_text(f"{times} {status}\n")

    def fault(self, device, op, nth=1, count=1, errno="EIO"):
        """For the next boot: calls nth..nth+count-1 of op on device fail with errno
        (count 0: every call from nth on). op: erase, write, read, unlock,
        badblock, getinfo (MTD); nvget, nvset (NVRAM)."""
        path = "/dev/hal_nvram" if device in ("nvram", "/dev/hal_nvram") else self.device(device)["path"]
        self._pending_faults.append(f"fault {path} {op} {nth} {count} {_errno(errno)}")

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

    def loaded(self):
        """Files that loadtools and flash_tool were given, oldest first: (name, host path)."""
        d = self.state / "loaded"
        return sorted(((p.name, p) for p in d.iterdir()), key=lambda item: item[1].stat().st_mtime_ns)

    def ubi_volume(self, name="ubi0_0"):
        p = self.state / "ubi" / name
        return p.read_bytes() if p.exists() else None

    def log_text(self):
        return self.host_path("/var/log/update.log").read_bytes().decode("utf-8", "replace")

    def log_lines(self):
        return LogLine.parse_all(self.log_text())

    # ---- booting ----------------------------------------------------------------

    def _bwrap_command(self, inner, update, tools):
        root = str(self.root)
        cmd = [
            "bwrap",
            "--unshare-user", "--unshare-pid", "--unshare-net", "--unshare-ipc",
            "--unshare-uts", "--unshare-cgroup-try",
            "--uid", "0", "--gid", "0",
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
        cmd += ["--ro-bind", "/etc", "/etc", "--proc", "/proc/real"]
        for name in ("null", "zero", "full", "random", "urandom", "tty"):
            if os.path.exists(f"/dev/{name}"):
                cmd += ["--dev-bind", f"/dev/{name}", f"/dev/{name}"]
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
             daemons=(), update=None, capture=True):
        """Boots the recorder and runs args (a list, or a shell-style string)
        inside it; returns a Boot. stdin: bytes or str fed to the command
        (default: nothing). servers: server objects (vrec.servers). daemons:
        names of stand-in processes to start first (e.g. "daemon", "core").
        timeout: seconds before the boot is cut off. keep_tmp: copy /tmp to
        the boot folder (Boot.boot_dir / "tmp") at the end."""
        if isinstance(args, str):
            args = shlex.split(args)
        args = [str(a) for a in args]
        update = Path(update) if update else update_bin()
        tools = tools_dir()
        for needed in (update, tools / "vrec-init", tools / "vrec-tool", tools / "libvrecmtd.so"):
            if not needed.exists():
                raise RecorderError(f"{needed} is missing: build the project first "
                                    "(cmake -S . -B build -G Ninja && cmake --build build)")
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
        if srv_list:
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

        cmd = self._bwrap_command(args, update, tools)
        inner_env = []
        for k, v in self._environment(env).items():
            inner_env += ["--setenv", k, v]
        cmd[1:1] = ["--clearenv"] + inner_env
        if isinstance(stdin, str):
            stdin = stdin.encode()
        started = time.monotonic()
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
        boot.signals = [Signal(s["t"], s["mono"], s["signo"], s["name"], s["pid"])
                        for s in _json_lines(boot_dir / "signals")]
        boot.tmp = {e["path"]: e for e in _json_lines(boot_dir / "tmp.list")}
        boot.mtdlog = _json_lines(boot_dir / "mtdlog")
        for s in srv_list:
            boot.http_requests += s.requests(self)
        return boot

    # the names the fixtures document
    run = boot

    def update(self, *args, **kw):
        """Runs the update binary with these arguments (argument 0 is "update")."""
        return self.boot(["update", *args], **kw)

    def shell(self, script, **kw):
        """Runs a shell script inside one boot (for example two commands at once)."""
        return self.boot(["/bin/sh", "-c", script], **kw)


def _punch(fd, offset, length):
    """Frees the disk blocks of a range (it reads back as zero, i.e. erased)."""
    import ctypes
    import ctypes.util

    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    falloc_fl_keep_size, falloc_fl_punch_hole = 1, 2
    mode = falloc_fl_punch_hole | falloc_fl_keep_size
    return libc.fallocate(fd, mode, ctypes.c_long(offset), ctypes.c_long(length)) == 0
