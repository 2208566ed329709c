"""An installation that did not end (the power went in the middle) is finished
by the next run of the same package, although the recorder, booted with the
new program, now reports the package's own version: the record of the
installation in NVRAM ("update_pending") lets the version check pass for that
package only."""

import pytest

from vrec.servers import TFTP

from e2e_util import BOARD, KERNEL, PROGRAM, WEB

OLD = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"
# What the recorder reports once it booted with the package's program.
NEW = "PUB:B1021\nINN:V1.0.2.1021\nBUILD:2026-10-02 08:00:00\n"
INNER = "V1.0.2.1021"
IMAGES = {KERNEL: b"kernel-image" * 400, PROGRAM: b"program-image" * 900, WEB: b"web-image" * 500}
PENDING = "update_pending"
# Device of each table position on the boards under test (profiles 7 and 3).
DEVICES = {KERNEL: "mtd4", PROGRAM: "mtd5", WEB: "mtd6"}


def finishing(bits):
    return (f"update_pending records an installation of {INNER} (components 0x{bits:03x}) that did "
            "not end: the version check counts as passed and every requested component is written "
            "again")


def update(rec, package, *words):
    # "-wait": a run that succeeds leaves the recorder running (a failed one
    # still reboots it).
    return rec.update("-tftp", "127.0.0.1", *words, "-loop", "-wait",
                      servers=[TFTP({"Program.bin": package})], timeout=120)


def flash_ops(boot):
    return [op for op in boot.mtdlog if op.get("op") in ("erase", "write")]


def test_power_cut_in_the_middle_is_finished_by_the_same_words(make_recorder, make_package):
    package = make_package(images=IMAGES)
    # How many flash operations the whole installation makes.
    probe = make_recorder(board_type=BOARD, version=OLD)
    whole = update(probe, package, "all")
    assert whole.status == 0, whole.stdout
    total = len(flash_ops(whole))
    assert probe.nvram().get(PENDING) == ""

    rec = make_recorder(board_type=BOARD, version=OLD)
    rec.powercut(total // 2)
    cut = update(rec, package, "all")
    assert cut.ended == "powercut"
    record = rec.nvram()[PENDING]
    assert record.endswith(f" {INNER}")
    bits = int(record.split()[0], 16)
    # The recorder boots with the new program and reports its version.
    rec.set_version(NEW)

    again = update(rec, package, "all")
    assert again.status == 0, again.stdout
    assert finishing(bits) in again.messages
    assert "Local version bigger than or equal as update version, not need update!" not in again.stdout
    for index, device in DEVICES.items():
        assert rec.holds(device, IMAGES[index]), device
    assert rec.nvram()[PENDING] == ""


# The record decides for the package of its version only, and never past the
# checksum. The recorder already reports the package's version.
CASES = [
    # name, record, package checksum, exit status, console line, record after
    ("no record", None, "auto", 254,
     "Local version bigger than or equal as update version, not need update!\n", None),
    ("record of another version", "0x0a3 V1.0.2.1019", "auto", 254,
     "Local version bigger than or equal as update version, not need update!\n", "0x0a3 V1.0.2.1019"),
    ("cleared record", "", "auto", 254,
     "Local version bigger than or equal as update version, not need update!\n", ""),
    ("record, package damaged", f"0x001 {INNER}", "wrong", 252, "update check crc failed.\n",
     f"0x001 {INNER}"),
    ("record of this package", f"0x001 {INNER}", "auto", 0, "update uImage success!\n", ""),
    # What the record holds beyond the words stays to be written.
    ("record of more components", f"0x0a3 {INNER}", "auto", 0,
     f"update_pending: components 0x0a2 of {INNER} are still to be written\n", f"0x0a2 {INNER}"),
]


@pytest.mark.parametrize("name, record, crc, status, line, after", CASES, ids=[c[0] for c in CASES])
def test_the_record_passes_the_version_of_its_package_only(make_recorder, make_package, name, record,
                                                          crc, status, line, after):
    nvram = {PENDING: record} if record is not None else {}
    rec = make_recorder(board_type=BOARD, version=NEW, nvram=nvram)
    package = make_package(images=IMAGES, crc=crc)
    boot = update(rec, package, "uImage")
    assert boot.status == status, boot.stdout
    assert line in boot.stdout
    said = [m for m in boot.messages if m.startswith("update_pending records")]
    assert said == ([finishing(int(record.split()[0], 16))] if status != 254 else [])
    assert rec.nvram().get(PENDING) == after
    if status == 0:
        assert rec.holds(DEVICES[KERNEL], IMAGES[KERNEL])
    else:
        assert flash_ops(boot) == []
