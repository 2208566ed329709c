"""Installing a package: every component written straight out of the package
into its partition, the customisation carried across, the progress, the
history and the reboot; runs of single components; failures; refusals."""

import io
import json
import re
import subprocess
import zipfile

import pytest

from vrec.servers import TFTP

from e2e_util import BOARD, BUILD, PRIVATE_DIR, after_write, assert_flash, build_package, private_path

VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"
PACKAGE_INNER = "V1.0.2.1021"
NVRAM = {"MAC_ADDRESS": "00:11:22:33:44:55", "DEVICE_SERIAL_NUMBER": "REC-0001"}
HISTORY = "/var/runtime/log/update_record.log"

# Component slots of the board profiles, and the layout region of each.
SLOT_REGION = {1: 1, 3: 3, 4: 4, 5: 5, 6: 6, 10: 9, 11: 10, 12: 11}
NAMES = {1: "uboot", 3: "config", 4: "kernel", 5: "program", 6: "web", 10: "slave uboot",
         11: "slave kernel", 12: "slave program"}
BOOTLOGO_SLOT = 9
WRITE_TOOLS = ("flashcp", "flash_eraseall", "nandwrite", "nandwrite_mboot", "ubiupdatevol")


def catalogue(number):
    out = subprocess.run([str(BUILD / "tests" / "catalogue_dump")], check=True,
                         capture_output=True, text=True).stdout
    return next(p for p in json.loads(out)["profiles"] if p["number"] == number)


class Board:
    """The board the binary under test was built for, as its catalogue says."""

    def __init__(self, number):
        self.number = number
        self.profile = catalogue(number)
        self.nor = self.profile["flash_kind"] == 1
        self.layout = self.profile["layout"]

    def index(self, slot):
        return self.profile["slots"][slot]["image_index"]

    def device(self, slot):
        return self.profile["slots"][slot]["device"]

    def region(self, slot):
        return self.layout[SLOT_REGION[slot]]

    def has(self, slot):
        return self.device(slot) is not None and self.region(slot)["size"] > 0

    @property
    def web_index(self):
        return self.index(6)

    def written(self, slot, before, image):
        """The slot's partition after the installation wrote image into it,
        given what it held before: on NOR flashcp erases only the blocks it
        writes, on NAND the partition is erased whole first."""
        return after_write(before, image, 0, self.region(slot)["erase_size"] if self.nor else None)


def payload(slot, length=5000):
    seed = f"{NAMES[slot]}-image-".encode()
    return (seed * (length // len(seed) + 1))[:length]


def custom_archive(manuinfo=b"MAC_ADDRESS:AA:AA:AA:AA:AA:AA\nVENDOR:acme\n"
                   b"DEVICE_SERIAL_NUMBER:OEM-9\n", extra=()):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("oem/manuinfo.txt", manuinfo)
        for name, data in extra:
            z.writestr(name, data)
    return out.getvalue()


def full_package(folder, board, *, skip=(), sizes=None, custom=True, crc="auto", extra=None,
                 lengths=None, layout=(), flash_shift=None):
    """A package with every component the board has (slots in skip left out),
    its boot logo and a customisation archive; no update tool of its own
    unless extra ({table position: bytes}) brings one. Each component's
    FlashOffset is its region's (moved by flash_shift: {slot: bytes})."""
    images, flash = {}, {}
    for slot in SLOT_REGION:
        if slot in skip or not board.has(slot):
            continue
        images[board.index(slot)] = payload(slot, (sizes or {}).get(slot, 5000 + 97 * slot))
        flash[board.index(slot)] = board.region(slot)["offset"] + (flash_shift or {}).get(slot, 0)
    if custom:
        images[board.index(BOOTLOGO_SLOT)] = b"\x1f\x8b boot logo"
        images[board.web_index + 5] = custom_archive()
    images.update(extra or {})
    return build_package(folder, images=images, flash=flash, crc=crc, inner=PACKAGE_INNER,
                         lengths=lengths, layout=layout)


@pytest.fixture
def board(vrec_profile):
    return Board(vrec_profile)


@pytest.fixture
def rec(make_recorder):
    return make_recorder(board_type=BOARD, version=VERSION, nvram=NVRAM)


def update(rec, package, *words, **kw):
    return rec.update("-tftp", "127.0.0.1", *words, servers=[TFTP({"Program.bin": package})],
                      timeout=120, **kw)


def writer_lines(boot):
    """The flash commands the run echoed, in order."""
    return [m for m in boot.messages if re.match(r"^(/tmp/busybox |/usr/sbin/)", m)]


def published(boot):
    values = []
    for _, value in boot.rates:
        if not values or values[-1] != value:
            values.append(value)
    return values


def partitions(rec, board):
    return {slot: rec.read_flash(board.device(slot)) for slot in SLOT_REGION if board.has(slot)}


def test_full_update_writes_every_component(rec, board, tmp_path):
    package = full_package(tmp_path, board)
    before = partitions(rec, board)
    boot = update(rec, package, "all", "-loop")
    assert boot.ended == "exit" and boot.status == 0, boot.stdout
    # Each partition holds its sub-image and nothing else (the configuration
    # is reset, the boot loader is not part of "all").
    for slot in (4, 5, 6, 11, 12):
        if board.has(slot):
            assert_flash(rec, board.device(slot),
                         board.written(slot, before[slot], payload(slot, 5000 + 97 * slot)),
                         NAMES[slot])
    assert rec.read_flash(board.device(1)).count(b"\xff") == board.region(1)["size"]
    # The writer's commands in the run's order: kernel, program, web, then the
    # secondary processor's kernel and program.
    devices = [board.device(s) for s in (4, 5, 6, 11, 12) if board.has(s)]
    lines = writer_lines(boot)
    if board.nor:
        offsets = [str(board.region(s)["offset"]) for s in (4, 5, 6, 11, 12) if board.has(s)]
        assert [line.split()[7] for line in lines] == offsets
        assert all(line.endswith(" /tmp/Program.bin /dev/mtd0") for line in lines)
    else:
        erased = [line.split()[-1] for line in lines if " flash_eraseall " in line]
        written = [line.split()[2] for line in lines if line.startswith("/usr/sbin/nandwrite -p ")]
        assert erased == devices and written == devices
    assert published(boot) == [60, 65, 70, 80, 85, 90, 95, 99, 100]
    history = rec.read_file(HISTORY).decode().splitlines()
    assert history[:2] == ["Previous Verion: V1.0.2.1020", f"Upgraded Verion: {PACKAGE_INNER}"]
    assert len(history) == 3
    out = boot.stdout
    assert "update all success!\n" in out
    # The thread's last words ("done!") may come during the reboot's first pause.
    assert "update all success!\nUpdate success. System reboot now..." in out
    assert len(boot.sigterms()) == 3 and [data for _, data in boot.rmc] == [b"r"]
    # The customisation went with the run: the logo to flash_tool, and the
    # manufacturing file to loadtools with the recorder's own identity.
    tools = [argv[0] for argv in boot.tools() if argv[0] in ("flash_tool", "loadtools")]
    assert tools[0] == "flash_tool"
    manuinfo = [p for name, p in rec.loaded() if "manuinfo" in name.lower()]
    assert manuinfo and manuinfo[-1].read_bytes() == (
        b"MAC_ADDRESS:00:11:22:33:44:55\nVENDOR:acme\nDEVICE_SERIAL_NUMBER:REC-0001\n")
    assert "/tmp/Program.bin" not in boot.tmp
    # The RAM copy's and the customisation's command lines, ordinary paths as
    # they are.
    shell = [argv[2] for argv in boot.tools() if argv[:2] == ["sh", "-c"]]
    assert any(re.fullmatch(r"cp  -f /bin/update " + private_path("memupdate"), line) for line in shell)
    assert any(re.fullmatch(r"mkdir -p ({0})/oem;unzip /tmp/custom.zip -d \1".format(PRIVATE_DIR), line)
               for line in shell)
    assert "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo" in shell


DEVCAP = ('<?xml version="1.0" encoding="UTF-8"?>\n<DevCap>\n<Ui><ACustomCfg SupportLanguage="3"/>'
          "<CurLanguage>1</CurLanguage></Ui>\n</DevCap>\n")


def test_language_settings_and_collectors_before_the_first_write(make_recorder, board, tmp_path):
    """The installation itself carries the language settings and stops every
    JFFS2 collector, both before it erases or writes anything."""
    rec = make_recorder(board_type=BOARD, version=VERSION, nvram=NVRAM, devcap=DEVCAP)
    package = full_package(tmp_path, board)
    boot = update(rec, package, "all", "-loop", "-wait")
    assert boot.status == 0, boot.stdout
    first_write = min(op["t"] for op in boot.mtdlog if op.get("op") in ("erase", "write"))
    language = [e for e in boot.journal if e["tool"] == "loadtools"
                and e["argv"][1:] == ["/tmp/cfginfo.txt", "CfgInfo"]]
    assert len(language) == 1 and language[0]["t"] < first_write
    assert rec.host_path(language[0]["copy"]).read_bytes() == (
        b"@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n$$\r\n")
    killed = [e for e in boot.journal if e["tool"] == "killall" and e["argv"][1:2] == ["-9"]]
    assert [e["argv"][2] for e in killed] == [f"jffs2_gcd_mtd{i}" for i in range(len(rec.devices))]
    assert killed and max(e["t"] for e in killed) < first_write


@pytest.mark.parametrize("words, slots, results", [
    pytest.param(("uImage", "config"), (4, 3, 11), ["uImage", "config"], id="kernel-and-config"),
    pytest.param(("slaveuboot",), (10,), ["slave_uboot"], id="slave-uboot"),
    pytest.param(("uboot",), (1, 10), ["uboot"], id="uboot"),
])
def test_single_components_change_only_their_partitions(rec, board, tmp_path, words, slots,
                                                        results):
    slots = tuple(s for s in slots if board.has(s))
    if not slots:
        pytest.skip("the board has none of these partitions")
    package = full_package(tmp_path, board)
    before = partitions(rec, board)
    boot = update(rec, package, *words, "-loop", "-wait", stdin=b"y\r")
    assert boot.ended == "exit" and boot.status == 0, boot.stdout
    after = partitions(rec, board)
    for slot, data in after.items():
        if slot == 3:
            continue  # the configuration is reset, not written
        if slot in slots:
            assert_flash(rec, board.device(slot),
                         board.written(slot, before[slot], payload(slot, 5000 + 97 * slot)),
                         NAMES[slot])
        else:
            assert data == before[slot], NAMES[slot]
    for name in results:
        assert f"update {name} success!\n" in boot.stdout
    assert boot.sigterms() == []
    # A boot-loader run never carries the customisation.
    if "uboot" in words:
        assert [argv for argv in boot.tools() if argv[0] in ("flash_tool", "loadtools")
                and "ManuInfo" in argv] == []


def test_failing_kernel_write_stops_the_run(rec, board, tmp_path):
    package = full_package(tmp_path, board)
    before = partitions(rec, board)
    rec.fault(board.device(4) if not board.nor else "mtd0", "write", 1, 0)
    boot = update(rec, package, "all", "-loop")
    assert boot.status != 0
    assert "update uImage failed." in boot.messages
    assert "update failed! please try again!, ulRet=-1\n" in boot.stdout
    assert "Update failed. System reboot soon...\n" in boot.stdout
    after = partitions(rec, board)
    for slot in (5, 6, 11, 12):
        if board.has(slot):
            assert after[slot] == before[slot], NAMES[slot]
    assert len(boot.sigterms()) == 3


def test_failing_web_write_still_writes_the_boot_loader(rec, board, tmp_path):
    if board.nor:
        pytest.skip("on NOR every component goes through the one whole-chip device")
    package = full_package(tmp_path, board)
    before = rec.read_flash(board.device(1))
    rec.fault(board.device(6), "write", 1, 0)
    boot = update(rec, package, "all", "uboot", "-loop", stdin=b"y\r")
    assert "update web oem activex & logo......" in boot.messages
    assert_flash(rec, board.device(1), board.written(1, before, payload(1, 5000 + 97)))
    assert 85 in published(boot)
    # ... and the update ends as failed (the boot loader whole), with a reboot.
    assert "update web oem activex & logo failed." in boot.messages
    assert not rec.holds(board.device(6), payload(6, 5000 + 97 * 6))
    assert boot.status == 255, boot.stdout
    assert "update failed! please try again!, ulRet=-1\n" in boot.stdout
    assert "success!" not in boot.stdout
    assert published(boot)[-1] == 101
    assert len(boot.sigterms()) == 3


def config_recorder(make_recorder):
    # A root file system whose configuration lives in its partition: the
    # configuration step erases it (on UBI it only empties "/var/runtime").
    return make_recorder(board_type=BOARD, version=VERSION, nvram=NVRAM,
                         cmdline="mem=256M console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=jffs2")


def test_failing_config_erase_fails_the_update(make_recorder, board, tmp_path):
    rec = config_recorder(make_recorder)
    package = full_package(tmp_path, board)
    rec.fault(board.device(3), "erase", 1, 0)
    boot = update(rec, package, "config", "-loop")
    assert "loading config...." in boot.messages
    assert "update config failed." in boot.messages
    assert boot.status == 255, boot.stdout
    assert "update config success!" not in boot.stdout
    assert published(boot)[-1] == 101


# A boot-loader step whose erase or write fails: retried within the writer's
# attempts; when every attempt fails the recorder is not rebooted (it would
# not start again) and the run says which partition is not whole.
@pytest.mark.parametrize("op, count", [("write", 1), ("erase", 1), ("write", 0), ("erase", 0)],
                         ids=["write-once", "erase-once", "write-always", "erase-always"])
def test_failing_boot_loader_step(rec, board, tmp_path, op, count):
    package = full_package(tmp_path, board)
    # On NOR the boot loader is copied into the whole-chip device.
    rec.fault(board.device(1) if not board.nor else "mtd0", op, 1, count)
    boot = update(rec, package, "uboot", "-loop", stdin=b"y\r")
    loader = payload(1, 5000 + 97)
    if count == 1:
        assert boot.status == 0, boot.stdout
        assert rec.holds(board.device(1), loader)
        assert "update uboot success!\n" in boot.stdout
        assert len(boot.sigterms()) == 3
        return
    warning = (f"!!! The boot loader partition {board.device(1)} is not whole: the recorder would not "
               "start again. It is not rebooted. Keep it powered and do not reboot it until the boot "
               "loader is written again (run the update again). !!!")
    assert boot.status == 246, boot.stdout
    assert boot.messages.count(warning) == 2
    assert boot.stdout.rstrip("\n").endswith(warning)
    assert "NAND flash write final failed." in boot.messages or "NOR flash write final failed." in boot.messages
    assert "update failed! please try again!, ulRet=-10\n" in boot.stdout
    assert "Update failed. System reboot soon..." not in boot.stdout
    assert boot.sigterms() == [] and boot.rmc == []
    assert published(boot)[-1] == 101


def test_failing_boot_logo_tool_fails_with_its_status(rec, board, tmp_path):
    package = full_package(tmp_path, board)
    rec.fail("flash_tool", times=1, status=1)
    boot = update(rec, package, "all", "-loop")
    assert "UPDATE_LoadLogoFile bootlogo_non.gz failed." in boot.messages
    assert "update failed! please try again!, ulRet=1\n" in boot.stdout
    assert boot.status == 1, boot.stdout
    assert published(boot)[-1] == 101
    assert len(boot.sigterms()) == 3


@pytest.mark.parametrize("force", [False, True], ids=["plain", "forced"])
def test_wrong_checksum_writes_nothing(rec, board, tmp_path, force):
    package = full_package(tmp_path, board, crc="wrong")
    words = ("all", "-loop") + (("-force",) if force else ())
    boot = update(rec, package, *words)
    assert boot.status != 0
    assert "update check crc failed.\n" in boot.stdout
    assert [op for op in boot.mtdlog if op.get("op") in ("erase", "write")] == []
    assert [argv for argv in boot.tools() if argv[0] in WRITE_TOOLS] == []


def test_absent_component_is_left_alone(rec, board, tmp_path):
    package = full_package(tmp_path, board, skip=(5,))
    before = partitions(rec, board)
    boot = update(rec, package, "all", "-loop")
    assert boot.status == 0, boot.stdout
    assert partitions(rec, board)[5] == before[5]
    assert any("carries no program image" in m for m in boot.messages)
    assert published(boot)[:2] == [60, 65]


def test_component_larger_than_its_partition_refuses_the_whole_run(rec, board, tmp_path):
    size = board.region(6)["size"] + 1
    # The package tool refuses to build such a package unless told to.
    package = full_package(tmp_path, board, sizes={6: size}, custom=False,
                           layout=("fit = unchecked",))
    boot = update(rec, package, "all", "-loop")
    assert boot.status != 0
    assert any("is larger than its partition" in m for m in boot.messages)
    assert [op for op in boot.mtdlog if op.get("op") in ("erase", "write")] == []


@pytest.mark.parametrize("present", ["busybox", "update", "none"])
def test_flash_applets_tool_is_provided(rec, board, tmp_path, present):
    package = full_package(tmp_path, board, custom=False)
    before = rec.read_flash(board.device(4))
    setup = {"busybox": "ln -s /bin/busybox /tmp/busybox; ",
             "update": "cp /bin/update /tmp/update; ", "none": ""}[present]
    boot = rec.shell(setup + "update -tftp 127.0.0.1 uImage -loop -wait; echo status=$?; "
                     "ls -l /tmp/busybox", servers=[TFTP({"Program.bin": package})], timeout=120)
    assert "status=0" in boot.stdout, boot.stdout
    listing = boot.stdout.strip().splitlines()[-1]
    if present == "busybox":
        # A link is run only when it is the command's own link to a trusted
        # "/tmp/update": any other is replaced by a copy of the running tool.
        assert "->" not in listing and listing.startswith("-rwx")
        assert boot.tools("cp") and boot.tools("cp")[-1][-1].endswith("/busybox")
    elif present == "update":
        assert listing.endswith("-> /tmp/update")
    else:
        assert "->" not in listing and listing.startswith("-rwx")
    assert_flash(rec, board.device(4), board.written(4, before, payload(4, 5000 + 97 * 4)))


def refusals(boot):
    return [m for m in boot.messages if m.startswith("update refused: ") or " lies outside " in m
            or m == "update check crc failed."]


# Each package: installed, checked with -check, checked with pkgtool. The three
# refuse it together or accept it together ("nor": refused on a NOR board
# only, where a component is placed by its FlashOffset).
@pytest.mark.parametrize("case", [
    dict(name="intact", refused=False),
    dict(name="program_absent", skip=(5,), refused=False),
    dict(name="kernel_larger_than_its_partition", grow=4, refused=True),
    dict(name="web_larger_than_its_partition", grow=6, refused=True),
    dict(name="kernel_before_its_region", flash_shift={4: -0x10000}, refused="nor"),
    dict(name="program_past_its_region", flash_shift={5: "end"}, refused="nor"),
    # The last sub-image claims one byte more than the file holds.
    dict(name="record_past_the_end_of_the_file", past_the_end=True, refused=True),
    dict(name="wrong_checksum", crc="wrong", refused=True),
], ids=lambda c: c["name"])
def test_check_refuses_what_the_installation_refuses(rec, board, tmp_path, case):
    refused = board.nor if case["refused"] == "nor" else case["refused"]
    sizes = None
    if "grow" in case:
        if not board.has(case["grow"]):
            pytest.skip("the board has no such partition")
        sizes = {case["grow"]: board.region(case["grow"])["size"] + 1}
    shift = {}
    for slot, delta in (case.get("flash_shift") or {}).items():
        # "end": the image's last byte one past its region
        shift[slot] = board.region(slot)["size"] - (5000 + 97 * slot) + 1 if delta == "end" \
            else delta
    lengths = {}
    if case.get("past_the_end"):
        last = max((s for s in SLOT_REGION if board.has(s)), key=board.index)
        lengths = {board.index(last): 5000 + 97 * last + 1}
    # (the package tool builds what the recorder refuses only when told to)
    package = full_package(tmp_path, board, skip=case.get("skip", ()), sizes=sizes, custom=False,
                           crc=case.get("crc", "auto"), lengths=lengths, flash_shift=shift,
                           layout=("fit = unchecked",))

    tool = subprocess.run([str(BUILD / "pkgtool"), "check", str(package)], capture_output=True,
                          text=True)
    kernel_before = rec.read_flash(board.device(4))
    check = update(rec, package, "all", "-check")
    install = update(rec, package, "all", "-loop", "-wait")

    assert (tool.returncode != 0) == refused, tool.stdout + tool.stderr
    assert (check.status != 0) == refused, check.stdout
    assert (install.status != 0) == refused, install.stdout
    # The same refusal, made before anything is written; the check writes nothing.
    assert refusals(check) == refusals(install)
    assert bool(refusals(install)) == refused
    assert [op for op in check.mtdlog if op.get("op") in ("erase", "write")] == []
    if refused:
        assert [op for op in install.mtdlog if op.get("op") in ("erase", "write")] == []
        for line in refusals(install):
            if line.startswith("update refused: "):
                assert line + "\n" in tool.stdout
    else:
        assert_flash(rec, board.device(4),
                     board.written(4, kernel_before, payload(4, 5000 + 97 * 4)))
