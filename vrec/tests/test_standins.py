"""The recorder's own tools: what they do and how they are recorded."""

import pytest
from conftest import run_cases

BLOCK = 0x20000
PAGE = 2048


def image(n):
    return bytes((i * 13 + 5) & 0xFF for i in range(n))


@pytest.mark.parametrize("form", ["-p", "-o"])
def test_nandwrite_writes_from_the_start_padded_and_skips_bad_blocks(make_recorder, form):
    rec = make_recorder(bad_blocks=[("mtd4", BLOCK)])
    data = image(0x10000 + 2 * BLOCK + 100)
    rec.write_file("/Program.bin", data)
    length = 2 * BLOCK + 100
    boot = rec.shell(f"nandwrite {form} /dev/mtd4 -g 0x10000 -l {length} -m /Program.bin; echo status $?")
    assert boot.stdout.splitlines() == [f"Bad block at {BLOCK:x}, skipping", "status 0"]
    piece = data[0x10000:]
    assert rec.read_flash("mtd4", 0, BLOCK) == piece[:BLOCK]
    assert rec.read_flash("mtd4", BLOCK, 16) == b"\xff" * 16  # the bad block is left alone
    assert rec.read_flash("mtd4", 2 * BLOCK, BLOCK) == piece[BLOCK:2 * BLOCK]
    # the last page is padded with erased bytes, and nothing more is written
    assert rec.read_flash("mtd4", 3 * BLOCK, PAGE) == piece[2 * BLOCK:] + b"\xff" * (PAGE - 100)
    assert [e["len"] for e in boot.mtdlog if e["op"] == "write"] == [BLOCK, BLOCK, PAGE]
    assert boot.tools("nandwrite") == [["nandwrite", form, "/dev/mtd4", "-g", "0x10000", "-l", str(length),
                                        "-m", "/Program.bin"]]


@pytest.mark.parametrize("name, command, message", [
    ("too big", "nandwrite -p /dev/mtd2 -g 0 -l 0 -m /big.bin", "not enough space on /dev/mtd2"),
    ("short input", "nandwrite -p /dev/mtd4 -g 16 -l 4096 -m /small.bin", "short input"),
    ("not a device", "nandwrite -p /small.bin -g 0 -l 1 -m /small.bin", "not an MTD device"),
    ("no device", "nandwrite -g 0 -l 1 -m /small.bin", "Usage"),
    ("not erased", "nandwrite -p /dev/mtd6 -g 0 -l 0 -m /small.bin", None),
])
def test_nandwrite_failures(recorder, name, command, message):
    recorder.write_file("/big.bin", b"\0" * (0x80000 + 1))
    recorder.write_file("/small.bin", b"\0" * 4096)
    recorder.program_flash("mtd6", 0, b"\x00" * 16)
    boot = recorder.shell(f"{command}; echo status $?")
    if message is None:
        # nandwrite does not erase: writing over old data succeeds, the flash keeps the AND
        assert boot.stdout.strip().endswith("status 0")
        assert [e.get("unerased", False) for e in boot.mtdlog if e["op"] == "write"] == [False]
        return
    assert boot.stdout.strip().endswith("status 1")
    assert message in boot.stderr


def test_boot_loader_and_ubi_writers(make_recorder):
    rec = make_recorder(profile=6)
    data = image(5000)
    rec.write_file("/Program.bin", data)
    out, boot = run_cases(rec, [
        ("mboot", "nandwrite_mboot -g 100 -l 3000 -m /Program.bin; echo $?"),
        ("ubi", "ubiupdatevol /dev/ubi0_0 --skip 1000 -s 2000 /Program.bin; echo $?"),
        ("ubi missing", "ubiupdatevol /dev/ubi1_0 --skip 0 -s 1 /Program.bin; echo $?"),
    ])
    assert out["mboot"] == "0" and out["ubi"] == "0"
    assert out["ubi missing"].endswith("1")
    assert rec.read_flash("mtd1", 0, 3000) == data[100:3100]
    assert rec.read_flash("mtd1", 3000, 1096) == b"\xff" * 1096
    assert rec.ubi_volume() == data[1000:3000]
    assert [e["tool"] for e in boot.journal if e["tool"] != "sh"] == [
        "nandwrite_mboot", "ubiupdatevol", "ubiupdatevol"]


def test_loadtools_and_flash_tool_keep_what_they_were_given(recorder):
    recorder.write_file("/tmp-src/manu.txt", "serial=42\n")
    recorder.write_file("/tmp-src/logo.gz", b"\x1f\x8b logo")
    out, boot = run_cases(recorder, [
        ("manu", "loadtools /tmp-src/manu.txt ManuInfo; echo $?"),
        ("logo", "flash_tool w /tmp-src/logo.gz; echo $?"),
        ("bad kind", "loadtools /tmp-src/manu.txt Other; echo $?"),
        ("missing", "loadtools /nothing CfgInfo; echo $?"),
        ("mount", "mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime; echo $?"),
        ("reboot", "reboot; echo $?"),
    ])
    assert out["manu"] == out["logo"] == out["mount"] == out["reboot"] == "0"
    assert out["bad kind"].endswith("1") and out["missing"].endswith("1")
    loaded = [(name, path.read_bytes()) for name, path in recorder.loaded()]
    assert [(name.split(".", 2)[2], content) for name, content in loaded] == [
        ("loadtools.ManuInfo.manu.txt", b"serial=42\n"), ("flash_tool.logo.gz", b"\x1f\x8b logo")]
    assert boot.tools("mount") == [["mount", "-o", "remount,ro", "-t", "yaffs2", "/dev/mtdblock3", "/var/runtime"]]
    assert boot.tools("reboot") == [["reboot"]]


def test_pidof_and_killall_find_the_recorders_processes(recorder):
    out, boot = run_cases(recorder, [
        ("pidof", "pidof daemon core sleep"),
        ("none", "pidof nothing; echo status $?"),
        ("killall", "killall daemon core; echo status $?"),
        ("after", "sleep 0.1; pidof daemon core; echo status $?"),
        ("nobody", "killall -9 jffs2_gcd_mtd0; echo status $?"),
    ], daemons=["daemon", "core"])
    pids = out["pidof"].split(" ")
    assert all(p.isdigit() for p in pids) and len(pids) == 2 and pids[0] != pids[1]
    assert out["none"] == "status 1"
    assert out["killall"] == "status 0"
    assert out["after"] == "status 1"
    assert out["nobody"] == "killall: jffs2_gcd_mtd0: no process killed\nstatus 1"


def test_pidof_counts_a_running_update(recorder):
    # two copies of the update binary: pidof names both, by argument 0 and executable
    boot = recorder.shell("update 5 & a=$!; /bin/update 5 & b=$!;"
                          " until [ \"$(cat /proc/real/$a/comm /proc/real/$b/comm)\" = \"update\nupdate\" ]; do"
                          " sleep 0.01; done; pidof update; kill $a $b", update="/usr/bin/sleep", timeout=20)
    assert len(boot.stdout.split()) == 2 and boot.stdout.count(" ") == 1


def test_busybox_routes_the_flash_applets_to_the_update_binary(recorder, tmp_path):
    fake = tmp_path / "fake-update"
    fake.write_text("#!/bin/sh\necho \"update got: $*\"\n")
    fake.chmod(0o755)
    out, boot = run_cases(recorder, [
        ("flashcp", "/bin/busybox flashcp -g 1 -l 2 -o 3 /tmp/Program.bin /dev/mtd0"),
        ("eraseall", "/bin/busybox flash_eraseall /dev/mtd3"),
        ("by name", "flash_eraseall /dev/mtd4"),
        ("other applet", "/bin/busybox echo plain busybox"),
    ], update=fake)
    assert out == {"flashcp": "update got: flashcp -g 1 -l 2 -o 3 /tmp/Program.bin /dev/mtd0",
                   "eraseall": "update got: flash_eraseall /dev/mtd3",
                   "by name": "update got: flash_eraseall /dev/mtd4",
                   "other applet": "plain busybox"}
    assert [e["tool"] for e in boot.journal if e["tool"] != "sh"] == [
        "flashcp", "flash_eraseall", "flash_eraseall", "echo"]
