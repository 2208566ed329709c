"""Shared values and helpers of the end-to-end tests."""

import os
import subprocess
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
# Every binary of a run comes from the build under test.
BUILD = Path(os.environ.get("VREC_BUILD_DIR") or TOP / "build")
BOARD = "NVR-3536-TEST"

# Table positions of the components on the NAND board (profile 7) and on the
# NOR board (profile 3): kernel 3, program 4, web 5, update tool 8.
KERNEL, PROGRAM, WEB = 3, 4, 5


def pkgtool():
    tool = BUILD / "pkgtool"
    if not tool.exists():
        pytest.fail(f"{tool} is missing: build the project first")
    return tool


def build_package(folder, public="B1021", inner="V1.0.2.1021", boards=(BOARD,), images=None,
                  crc="auto", name="Program.bin", lengths=None, layout=()):
    """Builds a package with the package tool in folder and returns its path.

    images: {table position: bytes}; boards: compatible board types; crc: the
    head's checksum field ("auto", "wrong", "none" or a literal text);
    lengths: {table position: FileLength claimed instead of the bytes' size};
    layout: lines of the description's [layout] section."""
    folder.mkdir(parents=True, exist_ok=True)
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
    if layout:
        lines += ["[layout]", *layout]
    desc = folder / "package.desc"
    desc.write_text("\n".join(lines) + "\n")
    out = folder / name
    subprocess.run([str(pkgtool()), "build", str(desc), str(out)], check=True,
                   capture_output=True)
    return out
