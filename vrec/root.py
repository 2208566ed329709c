"""The recorder root on disk: its creation, its own files ("/proc", "/.version",
"/var", the device placeholders, the BusyBox links) and the harness state under
"/.vrec". The functions taking `self` are methods of vrec.recorder.Recorder.
"""


import errno as errno_mod
import json
import os
import shutil
import subprocess
from pathlib import Path

from . import envblock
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

# The device-capability file of the recorder's software.
DEVCAP_FILE = "/var/devcap/devcap.xml"
# The update command's last-result record.
RESULT_FILE = "/var/runtime/log/update_result.json"

# Where the update binary looks for its trusted package keys unless its build
# says otherwise (UPDATE_TRUSTED_KEYS_DIR).
DEFAULT_KEYS_DIR = "/etc/update/keys"

# Files whose every rewrite is recorded during a boot.
WATCHES = {"rate": "/tmp/update_rate.log", "rmc": "/proc/rmc/test", "dlstat": "/tmp/download_stat.log",
           "status": "/tmp/update_status.json"}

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
    """Where the preload library, init and tools were built (or installed:
    beside the package, in native-bin)."""
    d = os.environ.get("VREC_TOOLS_DIR")
    if d:
        return Path(d)
    build = os.environ.get("VREC_BUILD_DIR")
    if build:
        return Path(build) / "vrec"
    installed = PKG_DIR / "native-bin"
    return installed if installed.is_dir() else REPO / "build" / "vrec"


def update_bin():
    """The update binary under test."""
    b = os.environ.get("VREC_UPDATE_BIN")
    if b:
        return Path(b)
    build = os.environ.get("VREC_BUILD_DIR")
    return Path(build) / "update" if build else REPO / "build" / "update"


def dynamically_linked(path):
    """Whether the ELF file at path names a program interpreter: only then
    does the preloaded device emulation reach it. ValueError when it is no
    ELF file."""
    with open(path, "rb") as f:
        head = f.read(64)
        if len(head) < 64 or head[:4] != b"\x7fELF":
            raise ValueError("not an ELF executable")
        wide, order = head[4] == 2, "little" if head[5] == 1 else "big"
        if wide:
            phoff, phentsize, phnum = (int.from_bytes(head[32:40], order), int.from_bytes(head[54:56], order),
                                       int.from_bytes(head[56:58], order))
        else:
            phoff, phentsize, phnum = (int.from_bytes(head[28:32], order), int.from_bytes(head[42:44], order),
                                       int.from_bytes(head[44:46], order))
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    pt_interp = 3
    return any(int.from_bytes(table[i * phentsize:i * phentsize + 4], order) == pt_interp for i in range(phnum))


def keys_dir(update=None):
    """The directory in which the update binary under test looks for its
    trusted package keys: its build's UPDATE_TRUSTED_KEYS_DIR (read from the
    CMakeCache.txt beside the binary), or the default."""
    cache = Path(update or update_bin()).parent / "CMakeCache.txt"
    try:
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith("UPDATE_TRUSTED_KEYS_DIR:"):
                return line.partition("=")[2] or DEFAULT_KEYS_DIR
    except OSError:
        pass
    return DEFAULT_KEYS_DIR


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


def _json_lines(path):
    try:
        text = path.read_text(encoding="latin-1")
    except FileNotFoundError:
        return []
    return parse_json_lines(text)


def parse_json_lines(text):
    """The records of a file of one JSON object a line (lines that are not one
    are passed over)."""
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


class RecorderError(Exception):
    pass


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
    devcap=None,
    env=None,
    env_size=None,
    trust_keys=(),
):
    """Makes a recorder root for a board profile.

    bad_blocks: chip offsets, or (device, offset) pairs, of bad erase blocks.
    nvram: initial NVRAM values (default: "slave_bootcmd" on boards with
        the secondary processor's partitions).
    extra_regions: also list the logo, environment-copy and erase-counter
        regions (12-17) as partitions.
    old_kernel: MEMGETBADBLOCK on NOR fails with EOPNOTSUPP, as older
        kernels answer, instead of returning 0.
    unlock: errno of MEMLOCK/MEMUNLOCK (0 for success); by default NOR
        chips unlock and NAND chips answer the kernel's ENOTSUPP (524).
    ubi: create "/dev/ubi0_0" (default: when the layout has a tvconfig region).
    subpage: NAND only, the smallest write the driver takes, a divisor of
        the page of at least 512 bytes (default: the whole page, 2048).
    devcap: contents of the device-capability file "/var/devcap/devcap.xml"
        (default: none).
    env, env_size: variables and block size of the environment image put
        into "/dev/mtd2" and "/dev/mtd7" (see vrec/envblock.py).
    trust_keys: PEM public key files to install as trusted package keys
        (see trust_key).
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
    if nvram is None and prof.region(9) is not None:
        nvram = {"slave_bootcmd": envblock.DEFAULT_SLAVE_BOOTCMD}
    rec._write_nvram(dict(nvram or {}))
    rec.set_devcap(devcap)
    envblock.install(rec, env, env_size)
    for b in bad_blocks:
        if isinstance(b, (tuple, list)):
            rec.add_bad_block(b[1], device=b[0])
        else:
            rec.add_bad_block(b)
    for key in trust_keys:
        rec.trust_key(key)
    return rec


def _save(self):
    (self.state / "config.json").write_text(json.dumps(self.config, indent=1))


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


def set_devcap(self, text):
    """Contents of the device-capability file "/var/devcap/devcap.xml" (text
    or bytes); None removes the file."""
    path = self.root / DEVCAP_FILE.lstrip("/")
    if text is None:
        path.unlink(missing_ok=True)
    else:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode() if isinstance(text, str) else text)


def write_file(self, path, data, mode=0o644):
    """Puts a file into the recorder's file system (path as seen inside)."""
    target = self.root / str(path).lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(data.encode() if isinstance(data, str) else data)
    os.chmod(target, mode)
    return target


def trust_key(self, key, name=None):
    """Installs a PEM public key (a path, or the PEM text or bytes) as a trusted
    package key: a file of 0644 in the key directory of the binary under test
    (vrec.root.keys_dir()), the directories on the way 0755, as on a recorder
    whose owner put it there. name: the file's name (default: the path's
    name, or "key.pem"; ".pem" is added when missing). Returns the path
    inside the recorder."""
    if isinstance(key, (bytes, bytearray)) or (isinstance(key, str) and "-----BEGIN" in key):
        data, default = (key.encode() if isinstance(key, str) else bytes(key)), "key.pem"
    else:
        if not Path(key).is_file():
            raise RecorderError(f"{key}: no such key file")
        data, default = Path(key).read_bytes(), Path(key).name
    name = name or default
    if not name.endswith(".pem"):
        name += ".pem"
    folder = keys_dir().rstrip("/")
    # Nobody but root may change the way to the keys: "/" and every directory
    # down to them are root's own (the caller's, seen from inside) and 0755.
    os.chmod(self.root, 0o755)
    path = self.root
    for part in folder.strip("/").split("/"):
        path = path / part
        path.mkdir(exist_ok=True)
        os.chmod(path, 0o755)
    target = path / name
    target.write_bytes(data)
    os.chmod(target, 0o644)
    return f"{folder}/{name}"


def trusted_keys(self):
    """Names of the key files installed in the recorder's key directory."""
    folder = self.host_path(keys_dir())
    return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


def read_file(self, path):
    return (self.root / str(path).lstrip("/")).read_bytes()


def host_path(self, path):
    """The host path of a path inside the recorder (/tmp excluded: it lives
    only during a boot)."""
    return self.root / str(path).lstrip("/")


def loaded(self):
    """Files that loadtools and flash_tool were given, oldest first: (name, host path)."""
    d = self.state / "loaded"
    return sorted(((p.name, p) for p in d.iterdir()), key=lambda item: item[1].stat().st_mtime_ns)


def ubi_volume(self, name="ubi0_0"):
    p = self.state / "ubi" / name
    return p.read_bytes() if p.exists() else None
