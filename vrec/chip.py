"""The recorder's flash chip: the MTD devices of the board profile, their
bad blocks and options, and the chip store seen from outside (what a factory
programmer reads and writes). The functions taking `self` are methods of
vrec.recorder.Recorder.
"""

import os

from .profiles import NAND
from .root import _INVERT, PROGRAM_UNIT, STATE, WATCHES, _errno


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


def _punch(fd, offset, length):
    """Frees the disk blocks of a range (it reads back as zero, i.e. erased)."""
    import ctypes
    import ctypes.util

    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    falloc_fl_keep_size, falloc_fl_punch_hole = 1, 2
    mode = falloc_fl_punch_hole | falloc_fl_keep_size
    return libc.fallocate(fd, mode, ctypes.c_long(offset), ctypes.c_long(length)) == 0
