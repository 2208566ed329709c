"""Debug mode: one raw image fetched by TFTP or FTP (or found in place) and
written straight into its partition."""

import re

import pytest

from vrec.profiles import NOR
from vrec.servers import FTP, TFTP

from e2e_util import BOARD, PRIVATE_DIR, after_write, assert_flash, private_path

KERNEL_DEV, PROGRAM_DEV = "mtd4", "mtd5"  # the kernel and program slots' devices


def image(n, seed):
    return bytes(((i * 37 + seed + (i >> 10)) & 0xFF) ^ 0xA5 for i in range(n))


@pytest.fixture
def rec(make_recorder):
    return make_recorder(board_type=BOARD + "\n")


def written(rec, device, before, data):
    """The partition after the image was written to its start: a NOR board's
    flashcp erases the blocks it writes, a NAND board's partition is erased
    whole first."""
    return after_write(before, data, 0, rec.profile.erasesize if rec.profile.flash == NOR else None)


def flash_ops(boot):
    return [(op.get("dev"), op.get("op")) for op in boot.mtdlog if op.get("op") in ("erase", "write")]


def touched(boot):
    return {dev for dev, _ in flash_ops(boot)}


@pytest.mark.parametrize("method", ["tftp", "ftp"])
def test_program_image_is_written_to_its_partition(rec, method):
    data = image(150_000, 1)
    password = "pa55'w;rd"
    # The client writes into a private folder of the run; the image is then
    # renamed to "/tmp/program.img".
    local = private_path("program.img")
    if method == "tftp":
        args, servers = ["-tftp", "127.0.0.1"], [TFTP({"program.img": data})]
        cmd = re.escape("tftp -g -r program.img -l ") + local + \
            re.escape(" 127.0.0.1 -b 8192")
    else:
        args = ["-ftp", "127.0.0.1", "-u", "ops", "-p", password]
        servers = [FTP({"program.img": data}, user="ops", password=password)]
        cmd = re.escape("ftpget -u ops -p ****** 127.0.0.1 ") + local + \
            re.escape(" program.img")
    before = rec.read_flash(PROGRAM_DEV)
    boot = rec.update(*args, "program", "-debug", "-wait", servers=servers, daemons=["daemon"])
    assert boot.status == 0, boot.stdout
    assert_flash(rec, PROGRAM_DEV, written(rec, PROGRAM_DEV, before, data))
    assert touched(boot) == {f"/dev/{PROGRAM_DEV}"}
    assert [v for _, v in boot.rates] == [5, 10, 40]
    assert ["killall", "daemon", "core"] in boot.tools("killall")
    assert "loadinging...." in boot.messages
    assert [m for m in boot.messages if re.fullmatch("loading cmd: " + cmd, m)], boot.messages
    assert boot.tmp["/tmp/program.img"]["type"] == "f"
    assert not [p for p in boot.tmp if re.match(PRIVATE_DIR, p)]
    assert "loading done!" in boot.messages
    assert password not in rec.log_text() and password not in boot.stdout
    assert boot.sigterms() == []


def test_kernel_wins_over_program(rec):
    kernel, program = image(60_000, 2), image(70_000, 3)
    rec.program_flash(PROGRAM_DEV, 0, b"old program" * 100)
    before = {dev: rec.read_flash(dev) for dev in (KERNEL_DEV, PROGRAM_DEV)}
    boot = rec.update("-tftp", "127.0.0.1", "uImage", "program", "-debug", "-wait",
                      servers=[TFTP({"uImage": kernel, "program.img": program})])
    assert boot.status == 0, boot.stdout
    assert_flash(rec, KERNEL_DEV, written(rec, KERNEL_DEV, before[KERNEL_DEV], kernel))
    assert touched(boot) == {f"/dev/{KERNEL_DEV}"}
    assert_flash(rec, PROGRAM_DEV, before[PROGRAM_DEV])
    assert [argv[3] for argv in boot.tools("tftp")] == ["uImage"]


def test_config_is_refused_before_anything_stops(rec):
    boot = rec.update("-tftp", "127.0.0.1", "config", "-debug", "-wait",
                      servers=[TFTP({"config": b"x" * 5000})], daemons=["daemon"])
    assert boot.status == 255
    out = boot.stdout
    assert "not support this type, please check you param!\n" in out
    assert "load or update failed!\n" in out
    assert boot.tools("killall") == [] and boot.tools("tftp") == []
    assert boot.rates == []
    assert flash_ops(boot) == []


def test_three_failed_fetches_leave_the_partition(rec):
    rec.program_flash(PROGRAM_DEV, 0, b"old program" * 100)
    before = rec.read_flash(PROGRAM_DEV)
    boot = rec.update("-tftp", "127.0.0.1", "program", "-debug", "-wait")
    assert boot.status == 255
    out = boot.stdout
    assert "load image file failed! please try again!\n" in out
    assert "load or update failed!\n" in out
    assert len(boot.tools("tftp")) == 3
    assert boot.duration >= 3
    assert [v for _, v in boot.rates] == [5, 10]
    assert flash_ops(boot) == []
    assert_flash(rec, PROGRAM_DEV, before)
    # The failure's own reboot command line ran.
    assert [data for _, data in boot.rmc] == [b"r\n"]


@pytest.mark.parametrize("case", [
    # A local directory holds the image under its own name.
    dict(name="local_dir", args=["-local", "/mnt/usb", "program", "-debug", "-wait"],
         files={"/mnt/usb/program.img": 1}, written=PROGRAM_DEV),
    # For the cloud the image must already be in its fixed file.
    dict(name="cloud_in_place", args=["-mycloud", "http://127.0.0.1/x", "uImage", "-debug", "-wait"],
         copy="/tmp/uImage", written=KERNEL_DEV),
    dict(name="cloud_missing", args=["-mycloud", "http://127.0.0.1/x", "uImage", "-debug", "-wait"],
         written=None),
    dict(name="local_missing", args=["-local", "/mnt/none", "program", "-debug", "-wait"],
         written=None),
    # An empty file is no image: the partition is not erased for it.
    dict(name="local_empty", args=["-local", "/mnt/usb", "program", "-debug", "-wait"],
         files={"/mnt/usb/program.img": 0}, written=None),
    # A directory name that leaves no room for the image's name is refused
    # before anything is stopped, never cut into another path.
    dict(name="path_too_long", args=["-local", "/mnt/" + "d" * 500, "program", "-debug", "-wait"],
         written=None, message="The image path is too long: /mnt/"),
], ids=lambda c: c["name"])
def test_image_in_place(rec, case):
    data = image(40_000, 4)
    for path, size in case.get("files", {}).items():
        rec.write_file(path, data if size else b"")
    script = ""
    if case.get("copy"):
        rec.write_file("/img", data)
        script = f"cp /img {case['copy']} && "
    script += "update " + " ".join(case["args"])
    before = {dev: rec.read_flash(dev) for dev in (KERNEL_DEV, PROGRAM_DEV)}
    boot = rec.shell(script)
    if case["written"]:
        assert boot.status == 0, boot.stdout
        dev = case["written"]
        assert_flash(rec, dev, written(rec, dev, before[dev], data))
        assert touched(boot) == {f"/dev/{case['written']}"}
    else:
        assert boot.status == 255, boot.stdout
        assert case.get("message", "update uImage failed.\n") in boot.stdout
        assert flash_ops(boot) == []
        for dev, data in before.items():
            assert_flash(rec, dev, data)
        if "message" in case:
            assert boot.rates == [] and boot.tools("killall") == []
    assert boot.tools("tftp") == [] and boot.tools("ftpget") == []
