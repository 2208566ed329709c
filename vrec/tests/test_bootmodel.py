"""The boot model: a recorder starts only with a whole boot loader, kernel
and program and an environment copy its boot loader accepts, and then
reports the version of the program image in flash."""

import pytest
from conftest import write_package
from vrec import envblock

BLOCK = 0x20000


def images(tag, sizes=(70000, 300000, 500000)):
    """Boot loader (0), kernel (3) and program (4) images of one package."""
    return {index: (tag.encode() * size)[:size] for index, size in zip((0, 3, 4), sizes)}


@pytest.fixture
def packages(tmp_path):
    old = write_package(tmp_path / "old.bin", "R3120P01", "OLD-INNER", images("old"))
    new = write_package(tmp_path / "new.bin", "R3122P15", "NEW-INNER", images("new"))
    return old, new


def factory(make_recorder, packages, profile=7):
    rec = make_recorder(profile=profile)
    rec.install_package(packages[0], uboot_rev="UB57", env=envblock.DEFAULT_ENV)
    rec.register_package(packages[1], uboot_rev="UB58")
    return rec


@pytest.mark.parametrize("profile, env_size", [
    (7, 0x80000),
    (3, 0x10000),  # 64 KiB partitions: the boot loader reads the whole partition
])
def test_factory_recorder_starts_and_says_what_it_holds(make_recorder, packages, profile, env_size):
    rec = factory(make_recorder, packages, profile)
    state = rec.boot_state()
    assert state.starts and state.reasons == []
    assert [e["public"] for e in state.images.values()] == ["R3120P01"] * 3
    assert envblock.block_valid(rec.read_flash("mtd2"), env_size)
    boot = rec.shell("cat /.version /proc/uboot_rev")
    assert boot.ended == "exit"
    assert boot.stdout == "PUB:R3120P01\nINN:OLD-INNER\nBUILD:2024-03-01 10:20:30\nUB57\n"
    assert boot.start.starts


POSITIONS = {"mtd1": 0, "mtd4": 3, "mtd5": 4}


def _erase(rec, device):
    rec.erase_flash(device)


def _tear(rec, device):
    """The partition holds the first block of its image only."""
    rec.erase_flash(device)
    rec.program_flash(device, 0, images("old")[POSITIONS[device]][:BLOCK])


@pytest.mark.parametrize("damage, reason", [
    (lambda rec: _erase(rec, "mtd1"), "the boot loader partition /dev/mtd1 holds no whole image"),
    (lambda rec: _tear(rec, "mtd4"), "the kernel partition /dev/mtd4 holds no whole image"),
    (lambda rec: _tear(rec, "mtd5"), "the program partition /dev/mtd5 holds no whole image"),
    # both copies valid, but at the new boot loader's size only
    (lambda rec: envblock.install(rec, None, 0x20000),
     "the boot loader accepts no environment copy at 0x80000 bytes"),
    (lambda rec: (_erase(rec, "mtd2"), _erase(rec, "mtd7")),
     "the boot loader accepts no environment copy at 0x80000 bytes"),
    # one copy is enough
    (lambda rec: _erase(rec, "mtd7"), None),
], ids=["loader-erased", "kernel-torn", "program-torn", "env-other-size", "env-erased", "one-copy"])
def test_what_keeps_the_recorder_from_starting(make_recorder, packages, damage, reason):
    rec = factory(make_recorder, packages)
    damage(rec)
    boot = rec.shell("echo started")
    if reason is None:
        assert boot.ended == "exit" and boot.stdout == "started\n"
        return
    assert boot.ended == "no-start" and boot.stdout == ""
    assert boot.start.reasons == [reason]
    # leniently the command runs all the same
    boot = rec.shell("echo started", boot_model="lenient")
    assert boot.stdout == "started\n" and not boot.start.starts


def test_version_and_loader_revision_follow_the_images_in_flash(make_recorder, packages):
    rec = factory(make_recorder, packages)
    new = images("new")
    rec.erase_flash("mtd5")
    rec.program_flash("mtd5", 0, new[4])
    boot = rec.shell("cat /.version /proc/uboot_rev")
    assert boot.stdout == "PUB:R3122P15\nINN:NEW-INNER\nBUILD:2024-03-01 10:20:30\nUB57\n"
    # the new boot loader reads blocks of 0x20000 bytes: the old ones no longer do
    rec.erase_flash("mtd1")
    rec.program_flash("mtd1", 0, new[0])
    assert rec.shell("true").start.reasons == [
        "the boot loader accepts no environment copy at 0x20000 bytes"]
    envblock.install(rec, None, 0x20000)
    boot = rec.shell("cat /proc/uboot_rev")
    assert boot.stdout == "UB58\n"


def test_nand_images_skip_the_bad_blocks(make_recorder, packages):
    rec = make_recorder(bad_blocks=[("mtd4", 0), ("mtd4", 2 * BLOCK)])
    rec.install_package(packages[0], uboot_rev="UB57", env=envblock.DEFAULT_ENV)
    kernel = images("old")[3]
    assert rec.boot_state().whole("kernel")
    assert rec.holds_image("mtd4", kernel)
    assert rec.read_flash("mtd4", BLOCK, BLOCK) == kernel[:BLOCK]
    assert rec.read_flash("mtd4", 3 * BLOCK, BLOCK) == kernel[BLOCK:2 * BLOCK]
    assert not rec.holds("mtd4", kernel)


def test_a_recorder_without_images_has_no_boot_model(recorder):
    assert not recorder.has_boot_model()
    boot = recorder.shell("echo started")
    assert boot.stdout == "started\n" and boot.start is None


def test_a_program_an_update_installed_is_learned(recorder):
    # what an update left in the program partition, under the package's versions
    recorder.program_flash("mtd5", 0, b"program" * 9000)
    assert recorder.learn_program("B2002", "V9.0.0.2")
    assert recorder.read_file("/.version") == b"PUB:B2002\nINN:V9.0.0.2\nBUILD:2024-03-01 10:20:30\n"
    # the model knows no boot loader or kernel: they do not keep it from starting
    recorder.set_version("PUB:OTHER\n")
    boot = recorder.shell("cat /.version")
    assert boot.stdout.startswith("PUB:B2002\n") and boot.start.unknown == {"uboot", "kernel"}
    recorder.erase_flash("mtd5")
    boot = recorder.shell("true")
    assert boot.ended == "no-start"
    assert boot.start.reasons == ["the program partition /dev/mtd5 holds no whole image"]
