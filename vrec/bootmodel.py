"""The boot model: whether the recorder starts after what was done to its
flash, and what it then reports.

A real recorder starts when its boot loader, kernel and program partitions
each hold a whole image and the boot loader accepts one of the two
environment copies ("/dev/mtd2", "/dev/mtd7") at its own block size; it then
reports the version that came with the program image in flash. The model
knows an image by the packages it was shown: `register_package` records, for
the boot loader, kernel and program sub-images of a package, their length
and SHA-256, the package's versions, and for the boot loader its revision
("/proc/uboot_rev") and the block size of the environment it reads (by the
package's version, see envblock.loader_block_size; at most the partition's
size). A partition holds a whole image when its first bytes, read as the boot
loader reads NAND (skipping the blocks marked bad), are one of those images.

`install_package` programs a package's boot components as a factory would
and registers them. Once a recorder has registered images, every boot first
applies the model (`power_on`): a recorder that would not start runs nothing
(the Boot ends as "no-start"); one that starts gets the "/.version" of its
program image and the "/proc/uboot_rev" of its boot loader. The functions
taking `self` are methods of vrec.recorder.Recorder.
"""

import hashlib
import json
from dataclasses import dataclass, field

from . import envblock
from . import package as package_mod
from .profiles import BOOT_COMPONENTS, NAND

IMAGES = "images.json"
DEFAULT_BUILD = "2024-03-01 10:20:30"


@dataclass
class BootState:
    """What the recorder holds at power-on, and whether it starts."""

    images: dict = field(default_factory=dict)  # component -> image entry held whole, or None
    partitions: dict = field(default_factory=dict)  # component -> device path
    env_size: int = None  # block size the boot loader in flash reads (None: no whole loader)
    env_copies: dict = field(default_factory=dict)  # device -> accepted at env_size
    reasons: list = field(default_factory=list)  # why it does not start
    unknown: set = field(default_factory=set)  # components the model knows no image of

    def whole(self, component):
        return self.images.get(component) is not None

    @property
    def env_accepted(self):
        """True/False: whether the boot loader in flash accepts an environment
        copy; None when no whole boot loader is in flash."""
        if self.env_size is None:
            return None
        return any(self.env_copies.values())

    @property
    def images_whole(self):
        """Every component the model knows images of holds one whole."""
        return all(self.whole(c) or c in self.unknown for c in self.images)

    @property
    def starts(self):
        return self.images_whole and self.env_accepted is not False

    @property
    def version(self):
        """The "/.version" text of the program image in flash, or None."""
        entry = self.images.get("program")
        return version_text(entry) if entry else None


def version_text(entry):
    return f"PUB:{entry['public']}\nINN:{entry['inner']}\nBUILD:{entry['build']}\n"


def _images_path(self):
    return self.state / IMAGES


def registered_images(self):
    """The images the boot model knows, oldest first."""
    try:
        return json.loads(_images_path(self).read_text())["images"]
    except FileNotFoundError:
        return []


def has_boot_model(self):
    return _images_path(self).exists()


def _boot_devices(self):
    """component -> device path of its partition on this board."""
    out = {}
    for name, _slot, region, _index in BOOT_COMPONENTS:
        r = self.profile.region(region)
        if r is None:
            continue
        for d in self.config["devices"]:
            if d["offset"] == r.offset and d["size"] == r.size and d["name"] == r.name:
                out[name] = d["path"]
                break
    return out


def read_image_area(self, device, length):
    """The first length bytes of a partition as a boot loader reads them: on
    NAND the blocks marked bad are skipped (as the NAND tools skip them when
    they write)."""
    d = self.device(device)
    length = min(length, d["size"])
    bad = set(self.config["bad_blocks"])
    if self.config["flash"] != NAND or not bad:
        return self.read_flash(d["path"], 0, length)
    es = self.profile.erasesize
    out, off = bytearray(), 0
    while len(out) < length and off < d["size"]:
        if d["offset"] + off not in bad:
            out += self.read_flash(d["path"], off, es)
        off += es
    return bytes(out[:length])


def holds_image(self, device, data):
    """True when the partition holds data whole from its start (bad blocks
    skipped on NAND)."""
    return self.read_image_area(device, len(data)) == bytes(data)


def register_package(self, path, uboot_rev=None, env_size=None, build=DEFAULT_BUILD):
    """Shows the boot model a package: its boot loader, kernel and program
    sub-images become images the recorder can start from. uboot_rev: what
    "/proc/uboot_rev" says while its boot loader is in flash (None: left as
    it is); env_size: the environment block size that boot loader reads
    (default by the package's version). Returns the entries added."""
    pkg = package_mod.read(path)
    devices = _boot_devices(self)
    known = registered_images(self)
    added = []
    for name, _slot, _region, index in BOOT_COMPONENTS:
        data = pkg.image(index)
        if name not in devices or not data:
            continue
        entry = {"component": name, "device": devices[name], "length": len(data),
                 "sha256": hashlib.sha256(data).hexdigest(), "package": str(pkg.path),
                 "public": pkg.public, "inner": pkg.inner, "build": build}
        if name == "uboot":
            entry["uboot_rev"] = uboot_rev
            entry["env_size"] = int(env_size or envblock.loader_block_size(pkg.public))
        known = [e for e in known if (e["component"], e["sha256"]) != (name, entry["sha256"])]
        known.append(entry)
        added.append(entry)
    _images_path(self).write_text(json.dumps({"images": known}, indent=1))
    return added


def learn_program(self, public, inner, build=None):
    """Registers what the program partition holds now (up to its last
    programmed byte, read as a boot loader reads it) as the program image of
    a package with these versions, an image an update has just installed,
    and gives "/.version" those versions. build: its BUILD line (default: the
    one "/.version" has now). False when the partition is erased."""
    device = _boot_devices(self).get("program")
    if device is None:
        return False
    data = read_image_area(self, device, self.device(device)["size"]).rstrip(b"\xff")
    if not data:
        return False
    if build is None:
        old = self.host_path("/.version")
        lines = old.read_text().splitlines() if old.exists() else []
        build = next((line[6:] for line in lines if line.startswith("BUILD:")), DEFAULT_BUILD)
    entry = {"component": "program", "device": device, "length": len(data),
             "sha256": hashlib.sha256(data).hexdigest(), "package": None,
             "public": public, "inner": inner, "build": build}
    known = [e for e in registered_images(self) if (e["component"], e["sha256"]) != ("program", entry["sha256"])]
    _images_path(self).write_text(json.dumps({"images": known + [entry]}, indent=1))
    self.set_version(version_text(entry))
    return True


def install_package(self, path, uboot_rev=None, env_size=None, build=DEFAULT_BUILD, env=None):
    """Programs the boot loader, kernel and program images of a package into
    their partitions as a factory would (each partition erased, the image
    from its start, bad blocks skipped on NAND), registers them, and makes
    "/.version" and "/proc/uboot_rev" say what came with them. env: a dict
    of variables to put into both environment copies at the new boot
    loader's block size (None: the environment is left as it is)."""
    added = register_package(self, path, uboot_rev=uboot_rev, env_size=env_size, build=build)
    pkg = package_mod.read(path)
    bad = set(self.config["bad_blocks"])
    es = self.profile.erasesize
    for entry in added:
        index = next(i for n, _s, _r, i in BOOT_COMPONENTS if n == entry["component"])
        data = pkg.image(index)
        d = self.device(entry["device"])
        self.erase_flash(d["path"])
        off = 0
        while data:
            if off >= d["size"]:
                raise ValueError(f"{pkg.path}: the {entry['component']} image does not fit {d['path']}")
            if self.config["flash"] == NAND and d["offset"] + off in bad:
                off += es
                continue
            piece, data = data[:es], data[es:]
            self.program_flash(d["path"], off, piece)
            off += es
        if entry["component"] == "program":
            self.set_version(version_text(entry))
        if entry["component"] == "uboot" and uboot_rev:
            self.set_uboot_rev(uboot_rev)
    loader = next((e for e in added if e["component"] == "uboot"), None)
    if env is not None and loader is not None:
        for device in envblock.ENV_DEVICES:
            if any(d["path"] == device for d in self.config["devices"]):
                self.erase_flash(device)
        envblock.install(self, env, loader["env_size"])
    return added


def boot_state(self):
    """What the flash holds now, by the boot model (BootState)."""
    state = BootState()
    devices = _boot_devices(self)
    entries = registered_images(self)
    for name, *_ in BOOT_COMPONENTS:
        if name not in devices:
            continue
        device = devices[name]
        state.partitions[name] = device
        candidates = [e for e in entries if e["component"] == name]
        held = None
        if candidates:
            area = read_image_area(self, device, max(e["length"] for e in candidates))
            for e in reversed(candidates):
                if len(area) >= e["length"] and hashlib.sha256(area[:e["length"]]).hexdigest() == e["sha256"]:
                    held = e
                    break
        state.images[name] = held
        if not candidates:
            state.unknown.add(name)
        elif held is None:
            what = {"uboot": "boot loader", "kernel": "kernel", "program": "program"}[name]
            state.reasons.append(f"the {what} partition {device} holds no whole image")
    loader = state.images.get("uboot")
    if loader is not None:
        state.env_size = loader["env_size"]
        for path in envblock.ENV_DEVICES:
            try:
                d = self.device(path)
            except KeyError:
                continue
            size = min(loader["env_size"], d["size"])
            state.env_copies[path] = envblock.block_valid(self.read_flash(path, 0, size), size)
        if not state.env_accepted:
            state.reasons.append(f"the boot loader accepts no environment copy at {loader['env_size']:#x} bytes")
    return state


def power_on(self, strict=True):
    """Applies the boot model before a boot: when the recorder starts (or,
    with strict False, whenever the image is whole), "/.version" becomes that
    of the program image in flash and "/proc/uboot_rev" that of the boot
    loader. Returns the BootState."""
    state = boot_state(self)
    if state.starts or not strict:
        if state.whole("program"):
            self.set_version(state.version)
        loader = state.images.get("uboot")
        if loader is not None and loader.get("uboot_rev"):
            self.set_uboot_rev(loader["uboot_rev"])
    return state
