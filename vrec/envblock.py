"""The boot loader's environment on the virtual recorder.

"/dev/mtd2" (the environment) and "/dev/mtd7" (its backup) start with a real
boot-loader environment image made by Debian's `mkenvimage` (u-boot-tools): a
little-endian CRC-32 over the rest of the image, no flag byte, then the
"name=value" strings, each ended by a zero byte, padded with 0xff. Tests read
a block back with Debian's `fw_printenv` (libubootenv-tool), an independent
reader, given a configuration that names the file and the size.
"""

import os
import shutil
import subprocess
import tempfile
import zlib

ENV_DEVICES = ("/dev/mtd2", "/dev/mtd7")
BLOCK_NEW = 0x20000
BLOCK_OLD = 0x80000

DEFAULT_ENV = {
    "bootdelay": "1",
    "baudrate": "115200",
    "ethaddr": "00:11:22:33:44:55",
    "ipaddr": "192.168.1.10",
    "serverip": "192.168.1.2",
    "bootargs": "mem=256M console=ttyAMA0,115200 ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs",
    "bootcmd": "nand read 0x82000000 0xcc0000 0x800000;bootm 0x82000000",
}

# The secondary processor's boot command on boards with its partitions, in the
# old memory layout.
DEFAULT_SLAVE_BOOTCMD = ("sf probe 0;sf read 0x61000000 0x100000 0x300000;"
                         "sf read 0x62000000 0x400000 0x600000;bootm 0x61000000 0x62000000")


class EnvToolError(Exception):
    pass


def _tool(name, package):
    found = shutil.which(name, path="/usr/bin:/usr/sbin:/bin:/sbin")
    if not found:
        raise EnvToolError(f"{name} is not installed on this machine (Debian package {package})")
    return found


def make_image(variables, size):
    """An environment image of size bytes holding variables (a dict), made
    by mkenvimage."""
    text = "".join(f"{k}={v}\n" for k, v in variables.items())
    out = subprocess.run([_tool("mkenvimage", "u-boot-tools"), "-s", hex(size), "-o", "/dev/stdout", "-"],
                         input=text.encode(), capture_output=True, check=True)
    if len(out.stdout) != size:
        raise EnvToolError(f"mkenvimage gave {len(out.stdout)} bytes, not {size}")
    return out.stdout


def block_valid(data, size):
    """True when data holds a block of size bytes whose CRC is right."""
    return len(data) >= size and int.from_bytes(data[:4], "little") == zlib.crc32(data[4:size])


def loader_block_size(public):
    """Block size of the environment a boot loader reads, by the public
    version of the package it came with ("R3122P15": minor at offsets 3-4,
    patch at 6-7): 0x20000 from minor 22 patch 15 on, 0x80000 before. The
    update command chooses the block size of a rewrite by the same rule."""
    return BLOCK_NEW if (public[3:5], public[6:8]) >= ("22", "15") else BLOCK_OLD


def default_size(partition_size):
    """Block size of a recorder's environment at creation: the new size where
    the partition holds it, else the whole partition."""
    return min(partition_size, BLOCK_NEW)


def fw_printenv(data, size):
    """Reads an environment dump with fw_printenv, the block taken as size
    bytes from the start of data. Returns (exit status, {name: value}, output)."""
    tool = _tool("fw_printenv", "libubootenv-tool")
    with tempfile.TemporaryDirectory(prefix="vrec-env.") as d:
        image = os.path.join(d, "env.img")
        with open(image, "wb") as f:
            f.write(bytes(data))
        config = os.path.join(d, "fw_env.config")
        with open(config, "w") as f:
            f.write(f"{image} 0x0 {size:#x}\n")
        # No default environment: a block the reader rejects prints nothing.
        p = subprocess.run([tool, "-c", config, "-f", os.path.join(d, "none")],
                           capture_output=True, text=True, errors="replace")
    values = {}
    if p.returncode == 0:
        for line in p.stdout.splitlines():
            name, eq, value = line.partition("=")
            if eq:
                values[name] = value
    return p.returncode, values, p.stdout + p.stderr


def install(rec, variables=None, size=None):
    """Puts an environment image at the start of "/dev/mtd2" and "/dev/mtd7"
    of a new recorder (where the board has them), the rest of each partition
    erased. size: the block size (default: default_size of the partition)."""
    variables = DEFAULT_ENV if variables is None else variables
    for path in ENV_DEVICES:
        try:
            d = rec.device(path)
        except KeyError:
            continue
        block = min(size or default_size(d["size"]), d["size"])
        # The padding is what erased flash holds already: only the used part
        # is written, so the chip store stays sparse.
        rec.program_flash(path, 0, make_image(variables, block).rstrip(b"\xff"))
