"""Shared values and helpers of the end-to-end tests."""

import functools
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
# Every binary of a run comes from the build under test.
BUILD = Path(os.environ.get("VREC_BUILD_DIR") or TOP / "build")
BOARD = "NVR-3536-TEST"
# A private folder of one run in "/tmp" (mkdtemp of "/tmp/update.run."), as a
# regular expression: fetch clients and copies write into one.
PRIVATE_DIR = r"/tmp/update\.run\.[A-Za-z0-9]{6}"


def private_path(name):
    """A regular expression for name inside a private folder of the run."""
    return PRIVATE_DIR + "/" + re.escape(name)

# Table positions of the components on the NAND board (profile 7) and on the
# NOR board (profile 3): kernel 3, program 4, web 5, update tool 8.
KERNEL, PROGRAM, WEB = 3, 4, 5


@functools.lru_cache(maxsize=None)
def nor_flash_offsets():
    """{table position: the chip offset of its component's region} of the
    board the build under test was made for, when it is a NOR board (whose
    writer puts each component at its record's FlashOffset); {} otherwise."""
    dump = BUILD / "tests" / "catalogue_dump"
    number = int(os.environ.get("VREC_PROFILE", "7"))
    if not dump.exists():
        return {}
    out = subprocess.run([str(dump)], check=True, capture_output=True, text=True).stdout
    prof = next(p for p in json.loads(out)["profiles"] if p["number"] == number)
    if prof["flash_kind"] != 1:
        return {}
    regions = {1: 1, 3: 3, 4: 4, 5: 5, 6: 6, 10: 9, 11: 10, 12: 11}
    return {prof["slots"][slot]["image_index"]: prof["layout"][region]["offset"]
            for slot, region in regions.items() if prof["slots"][slot]["device"]}


def pkgtool():
    tool = BUILD / "pkgtool"
    if not tool.exists():
        pytest.fail(f"{tool} is missing: build the project first")
    return tool


def build_package(folder, public="B1021", inner="V1.0.2.1021", boards=(BOARD,), images=None,
                  crc="auto", name="Program.bin", lengths=None, layout=(), flash=None):
    """Builds a package with the package tool in folder and returns its path.

    images: {table position: bytes}; boards: compatible board types; crc: the
    head's checksum field ("auto", "wrong", "none" or a literal text);
    lengths: {table position: FileLength claimed instead of the bytes' size};
    layout: lines of the description's [layout] section; flash: {table
    position: FlashOffset} (default: on a NOR board, each component's region
    offset)."""
    folder.mkdir(parents=True, exist_ok=True)
    if flash is None:
        flash = nor_flash_offsets()
    lines = ["[head]", f"inner = {inner}", "tag = test", f"public = {public}", f"crc = {crc}",
             "[boards]", *boards]
    images = images if images is not None else {KERNEL: b"kernel-image" * 100,
                                                 PROGRAM: b"program-image" * 300}
    for index, data in sorted(images.items()):
        part = folder / f"image{index}"
        part.write_bytes(data)
        lines += [f"[image {index}]", f"file = {part}"]
        if lengths and index in lengths:
            lines.append(f"length = {lengths[index]}")
        if flash and index in flash:
            lines.append(f"flash = {flash[index]:#x}")
    if layout:
        lines += ["[layout]", *layout]
    desc = folder / "package.desc"
    desc.write_text("\n".join(lines) + "\n")
    out = folder / name
    subprocess.run([str(pkgtool()), "build", str(desc), str(out)], check=True,
                   capture_output=True)
    return out


def after_write(before, image, at=0, erase_size=None):
    """A partition's bytes after image was written into it at offset at, given
    its bytes before: the image, erased flash in what the write erased, and
    the old bytes everywhere else. erase_size None: the whole partition was
    erased first (flash_eraseall before a NAND write); otherwise only the
    erase blocks the image covers (flashcp on NOR)."""
    if erase_size is None:
        start, end = 0, len(before)
    else:
        start = at - at % erase_size
        end = min(len(before), -(-(at + len(image)) // erase_size) * erase_size)
    out = bytearray(before)
    out[start:end] = b"\xff" * (end - start)
    out[at:at + len(image)] = image
    return bytes(out)


def assert_flash(rec, device, expected, what=None):
    """The whole partition holds expected. On a difference, the assertion
    names where it begins and what lies there (not megabytes of bytes)."""
    data = rec.read_flash(device)
    if data == expected:
        return
    n = min(len(data), len(expected))
    chunk = 4096
    at = next((i for i in range(0, n, chunk) if data[i:i + chunk] != expected[i:i + chunk]), n)
    at = next((i for i in range(at, min(at + chunk, n)) if data[i] != expected[i]), n)
    label = f"{device}{f' ({what})' if what else ''}"
    raise AssertionError(
        f"{label}: {len(data)} bytes, expected {len(expected)}; first difference at {at:#x}: "
        f"holds {data[at:at + 16].hex()}, expected {expected[at:at + 16].hex()}")


def device_placeholders(rec):
    """The recorder root's device files: empty placeholders that the preloaded
    emulation stands in for."""
    paths = ["/dev/hal_nvram", "/dev/ubi0_0"]
    for d in rec.devices:
        paths += [d["path"], d["path"] + "ro", d["block"]]
    return [p for p in paths if rec.host_path(p).exists()]


def nothing_written(rec, boot):
    """Whether the boot wrote nothing to flash or NVRAM, by both ways a write
    could go: through the emulation, whose operation log records every erase
    and write of a dynamically linked program (the recorder's NAND tools
    among them, whoever starts them); and, for a static update binary, which
    the emulation cannot reach, into the device placeholders themselves,
    which it would open as plain files and which stay empty otherwise."""
    logged = [op for op in boot.mtdlog if op.get("op") in ("erase", "write", "nvset")]
    grown = [p for p in device_placeholders(rec) if rec.host_path(p).stat().st_size != 0]
    return logged == [] and grown == []
