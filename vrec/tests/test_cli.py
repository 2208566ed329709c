"""The command line for people: create a recorder, run in it, look at it."""

import subprocess
import sys
from pathlib import Path

from conftest import write_package

REPO = Path(__file__).resolve().parents[2]


def vrec(*args, check=True):
    p = subprocess.run([sys.executable, "-m", "vrec", *map(str, args)], cwd=REPO, capture_output=True, text=True)
    if check and p.returncode != 0:
        raise AssertionError(f"vrec {args} exited {p.returncode}: {p.stderr}")
    return p


def test_create_run_and_look(tmp_path, update_binary):
    root = tmp_path / "rec"
    vrec("create", root, "--profile", "4", "--board-type", "DXS-N7204", "--version", r"PUB:R3119\nINN:X1\n",
         "--bad-block", "mtd5:0x10000", "--nvram", "ethaddr=00:01")
    image = tmp_path / "kernel.img"
    image.write_bytes(b"K" * 5000)
    (tmp_path / "srv").mkdir()
    (tmp_path / "srv" / "Program.bin").write_bytes(b"P" * 3000)
    run = vrec("run", root, "--tftp", tmp_path / "srv", "--daemon", "core", "--", "sh", "-c",
               "cat /proc/board_type /.version; flash_eraseall /dev/mtd4 >/dev/null 2>&1;"
               " dd if=/dev/zero bs=1 count=0 2>/dev/null; /.vrec/tools/vrec-mtdctl erase /dev/mtd4 0 0x10000;"
               " /.vrec/tools/vrec-mtdctl erase /dev/mtd4 0x10000 0x10000;"
               " tftp -g -r Program.bin -l /tmp/p 127.0.0.1 2>/dev/null && wc -c < /tmp/p; pidof core >/dev/null && echo core;"
               " exit 3", check=False)
    assert run.returncode == 3
    assert run.stdout.split() == ["DXS-N7204", "PUB:R3119", "INN:X1", "ok", "ok", "3000", "core"]
    assert "[vrec] boot 1 ended: exit 3" in run.stderr
    assert "/dev/mtd4 erase 0x10000+0x10000 errno 0" in vrec("mtdlog", root).stdout

    vrec("write", root, "mtd4", image)
    show = vrec("show", root, "--compare", f"mtd4={image}", "--compare", f"mtd5={image}@100+10").stdout
    assert "profile 4, NOR flash of 0x800000 bytes" in show
    assert "bad blocks at 0x210000" in show
    lines = {line.split()[0]: line for line in show.splitlines() if line.startswith("/dev/mtd")}
    assert "EQUALS the given data" in lines["/dev/mtd4"]
    assert "erased, DIFFERS from the given data" in lines["/dev/mtd5"]

    assert vrec("read", root, "mtd4", "--length", "4").stdout == "KKKK"
    journal = vrec("journal", root, "--tool", "tftp").stdout
    assert journal.strip() == "boot 1 pid " + journal.split()[3] + " tftp -g -r Program.bin -l /tmp/p 127.0.0.1"
    assert vrec("nvram", root, "--set", "a=b").stdout.splitlines() == ["ethaddr:00:01", "a:b"]
    vrec("fail", root, "cat", "1", "--status", "7")
    assert vrec("run", root, "-q", "--", "cat", "/.version", check=False).returncode == 7


def test_install_a_factory_package_and_boot_by_the_model(tmp_path, update_binary):
    root = tmp_path / "rec"
    vrec("create", root)
    images = {0: b"U" * 70000, 3: b"K" * 90000, 4: b"P" * 90000}
    package = write_package(tmp_path / "old.bin", "R3120P01", "OLD", images)
    out = vrec("install", root, package, "--uboot-rev", "UB57", "--env").stdout
    assert out.splitlines()[0] == "uboot R3120P01 (70000 bytes) -> /dev/mtd1, environment of 0x80000 bytes"
    assert vrec("show", root).stdout.splitlines()[-1] == (
        "boot model: uboot R3120P01, kernel R3120P01, program R3120P01; starts")
    assert vrec("run", root, "-q", "--", "cat", "/.version").stdout.startswith("PUB:R3120P01\nINN:OLD\n")
    vrec("write", root, "mtd4", package)  # a kernel partition that no longer starts with its image
    run = vrec("run", root, "--", "true", check=False)
    assert run.returncode == 2
    assert run.stderr == "vrec: the recorder does not start: the kernel partition /dev/mtd4 holds no whole image\n"
