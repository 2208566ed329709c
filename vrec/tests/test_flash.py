"""Flash semantics of the emulated MTD devices, driven through ordinary
programs inside the recorder."""

import pytest
from conftest import MTDCTL, run_cases

PAGE = 2048
BLOCK = 0x20000


def pattern(n, seed=0):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def test_erase_sets_ff_and_writes_only_clear_bits(recorder):
    recorder.write_file("/a.bin", pattern(4 * PAGE))
    recorder.write_file("/b.bin", bytes([0x0F]) * (4 * PAGE))
    out, boot = run_cases(recorder, [
        ("erase", f"{MTDCTL} erase /dev/mtd4 0 {BLOCK}"),
        ("erased", f"dd if=/dev/mtd4 bs={PAGE} count=4 2>/dev/null | tr -d '\\377' | wc -c"),
        ("write", f"dd if=/a.bin of=/dev/mtd4 bs={PAGE} 2>/dev/null && echo done"),
        ("readback", f"dd if=/dev/mtd4 of=/tmp/back bs={PAGE} count=4 2>/dev/null; cmp /tmp/back /a.bin && echo same"),
        # the same pages written again without an erase: old AND new
        ("rewrite", f"dd if=/b.bin of=/dev/mtd4 bs={PAGE} 2>/dev/null && echo done"),
    ])
    assert out["erase"] == "ok"
    assert out["erased"] == "0"
    assert out["write"] == "done"
    assert out["readback"] == "same"
    assert out["rewrite"] == "done"
    flash = recorder.read_flash("mtd4", 0, 4 * PAGE)
    assert flash == bytes(a & 0x0F for a in pattern(4 * PAGE))
    # the emulation notes a write that wanted to set bits, so a missing erase is visible
    writes = [e for e in boot.mtdlog if e["op"] == "write"]
    assert [e.get("unerased", False) for e in writes] == [False] * 4 + [True] * 4

    boot = recorder.shell(f"{MTDCTL} erase /dev/mtd4 0 {BLOCK}")
    assert recorder.read_flash("mtd4", 0, BLOCK) == b"\xff" * BLOCK


SEEK = ("python3 -c 'import os, sys; fd = os.open(\"/dev/mtd4\", os.O_RDONLY)\n"
        "try: print(os.lseek(fd, int(sys.argv[1]), int(sys.argv[2])))\n"
        "except OSError as e: print(__import__(\"errno\").errorcode[e.errno])'")

NAND_LAYOUT = ("ok eccbytes=24 eccpos=" + ",".join(str(i) for i in range(40, 64))
               + " oobavail=38 oobfree=2:38,64:0")

# (name, command, expected output): answers to bad requests. Each of them was
# seen on Linux 6.1 with nandsim (scripts/kernel-vm.sh asks the kernel the
# same questions).
NAND_ERRORS = [
    ("erase start not on a block", f"{MTDCTL} erase /dev/mtd4 0x800 {BLOCK}", "error EINVAL"),
    ("erase length not whole blocks", f"{MTDCTL} erase /dev/mtd4 0 0x1000", "error EINVAL"),
    ("erase past the end", f"{MTDCTL} erase /dev/mtd4 0x7e0000 {2 * BLOCK}", "error EINVAL"),
    ("erase at the end", f"{MTDCTL} erase /dev/mtd4 0x800000 {BLOCK}", "error EINVAL"),
    ("erase of length 0", f"{MTDCTL} erase /dev/mtd4 0 0", "ok"),
    ("erase on a read-only descriptor", f"{MTDCTL} erase /dev/mtd4 0 {BLOCK} ro", "error EPERM"),
    ("write off a page boundary", f"{MTDCTL} write /dev/mtd4 1 /page.bin", "error EINVAL"),
    ("write of part of a page", f"{MTDCTL} write /dev/mtd4 0 /half.bin", "error EINVAL"),
    ("write at the end", f"{MTDCTL} write /dev/mtd4 0x800000 /page.bin", "error ENOSPC"),
    ("write past the end", f"{MTDCTL} write /dev/mtd4 0x900000 /page.bin", "error ENOSPC"),
    ("fsync", f"{MTDCTL} fsync /dev/mtd4", "error EINVAL"),
    ("lock query on NAND", f"{MTDCTL} islocked /dev/mtd4 0 {BLOCK}", "error EOPNOTSUPP"),
    ("unlock past the end", f"{MTDCTL} unlock /dev/mtd4 0 0x900000", "error EINVAL"),
    ("unlock of length 0", f"{MTDCTL} unlock /dev/mtd4 0 0", "ok"),
    ("unlock in range", f"{MTDCTL} unlock /dev/mtd4 0 {BLOCK}", "error ?"),
    ("unknown request, no argument", f"{MTDCTL} ioctl /dev/mtd4 0x4d7f rw", "error ENOTTY"),
    ("unknown request on a read-only descriptor", f"{MTDCTL} ioctl /dev/mtd4 0x4d7f ro", "error ENOTTY"),
    ("known request, no argument", f"{MTDCTL} ioctl /dev/mtd4 0x80204d01 rw", "error EFAULT"),
    ("read-only node for writing", f"{MTDCTL} open /dev/mtd4ro rw", "error EACCES"),
    ("read-only node for reading", f"{MTDCTL} open /dev/mtd4ro ro && dd if=/dev/mtd4ro bs={PAGE} count=1 "
     "2>/dev/null | wc -c", f"ok\n{PAGE}"),
    ("shell redirection into it", "{ echo x > /dev/mtd4ro; } 2>/dev/null || echo refused", "refused"),
    ("write of whole pages", f"{MTDCTL} write /dev/mtd4 {PAGE} /page.bin", f"ok {PAGE}"),
    ("write across the end is cut", f"{MTDCTL} write /dev/mtd4 {0x800000 - PAGE} /twopages.bin", f"ok {PAGE}"),
    ("read past the end", "dd if=/dev/mtd4 bs=4096 skip=2048 count=1 2>/dev/null | wc -c", "0"),
    ("seek to the end", f"{SEEK} 0 2", "8388608"),
    ("seek past the end", f"{SEEK} 8388609 0", "EINVAL"),
    # the legacy ECC layout query (mtd-utils' NAND writer asks it): that of a
    # large-page chip with software Hamming ECC, on any descriptor
    ("ECC layout", f"{MTDCTL} ecclayout /dev/mtd4 rw", NAND_LAYOUT),
    ("ECC layout on a read-only descriptor", f"{MTDCTL} ecclayout /dev/mtd4ro ro", NAND_LAYOUT),
    ("ECC layout of the block device", f"{MTDCTL} ecclayout /dev/mtdblock4 ro", "error ENOTTY"),
]


def test_answers_to_bad_requests_on_nand(recorder):
    recorder.write_file("/page.bin", b"\0" * PAGE)
    recorder.write_file("/half.bin", b"\0" * (PAGE // 2))
    recorder.write_file("/twopages.bin", b"\0" * (2 * PAGE))
    out, _ = run_cases(recorder, [(name, cmd) for name, cmd, _ in NAND_ERRORS])
    assert {name: out[name] for name, _, _ in NAND_ERRORS} == {name: want for name, _, want in NAND_ERRORS}


def test_nor_takes_writes_of_any_size_at_any_offset(make_recorder):
    rec = make_recorder(profile=3)
    rec.write_file("/three.bin", b"\x12\x34\x56")
    out, _ = run_cases(rec, [
        ("erase", f"{MTDCTL} erase /dev/mtd4 0 0x10000"),
        ("odd write", f"{MTDCTL} write /dev/mtd4 5 /three.bin"),
        ("erase unaligned", f"{MTDCTL} erase /dev/mtd4 0x8000 0x10000"),
        # a NOR chip has no OOB layout to give
        ("ECC layout", f"{MTDCTL} ecclayout /dev/mtd4 ro"),
    ])
    assert out == {"erase": "ok", "odd write": "ok 3", "erase unaligned": "error EINVAL",
                   "ECC layout": "error EOPNOTSUPP"}
    assert rec.read_flash("mtd4", 0, 10) == b"\xff" * 5 + b"\x12\x34\x56\xff\xff"


def test_chip_device_and_partitions_share_the_bytes(recorder):
    kernel = recorder.device("mtd4")
    recorder.write_file("/p.bin", pattern(PAGE, 3))
    at = kernel["offset"] + 3 * BLOCK
    out, _ = run_cases(recorder, [
        ("erase via chip", f"{MTDCTL} erase /dev/mtd0 {at} {BLOCK}"),
        ("write via chip", f"{MTDCTL} write /dev/mtd0 {at + PAGE} /p.bin"),
        ("seen in partition", f"dd if=/dev/mtd4 bs={PAGE} skip={3 * BLOCK // PAGE + 1} count=1 2>/dev/null | cmp - /p.bin && echo same"),
        ("seen in block device", f"dd if=/dev/mtdblock4 bs={PAGE} skip={3 * BLOCK // PAGE + 1} count=1 2>/dev/null | cmp - /p.bin && echo same"),
    ])
    assert out == {"erase via chip": "ok", "write via chip": f"ok {PAGE}", "seen in partition": "same",
                   "seen in block device": "same"}
    assert recorder.read_flash("mtd4", 3 * BLOCK + PAGE, PAGE) == pattern(PAGE, 3)
    # and only there: the neighbouring partition is untouched
    assert recorder.read_flash("mtd5", 0, BLOCK) == b"\xff" * BLOCK


@pytest.mark.parametrize("profile, flash_type, flags, erasesize, writesize, oobsize, sizes", [
    (7, 4, 0x400, 0x20000, 2048, 64, {"mtd0": 0x8000000, "mtd4": 0x800000, "mtd11": 0x840000}),
    (3, 3, 0xC00, 0x10000, 1, 0, {"mtd0": 0x2000000, "mtd4": 0x300000, "mtd11": 0x600000}),
    (4, 3, 0xC00, 0x10000, 1, 0, {"mtd0": 0x800000, "mtd4": 0x150000, "mtd5": 0x600000}),
])
def test_devices_of_a_profile(make_recorder, profile, flash_type, flags, erasesize, writesize, oobsize, sizes):
    rec = make_recorder(profile=profile)
    cases = [(dev, f"{MTDCTL} info /dev/{dev}") for dev in sizes]
    cases += [("stat mtd4", f"{MTDCTL} stat /dev/mtd4"), ("stat block", f"{MTDCTL} stat /dev/mtdblock4"),
              ("stat ro", f"{MTDCTL} stat /dev/mtd4ro"),
              ("stat nvram", f"{MTDCTL} stat /dev/hal_nvram"),
              ("test -c", "test -c /dev/mtd4 && test -b /dev/mtdblock4 && test -c /dev/hal_nvram && echo yes"),
              ("proc mtd", "cat /proc/mtd")]
    out, _ = run_cases(rec, cases)
    for dev, size in sizes.items():
        assert out[dev] == (f"ok type={flash_type} flags={flags:#x} size={size:#x} erasesize={erasesize:#x} "
                            f"writesize={writesize} oobsize={oobsize}")
    assert out["stat mtd4"] == "ok stat=chr:90:8 lstat=chr:90:8 fstat=chr:90:8 statx=chr:90:8 size=0"
    assert out["stat block"] == "ok stat=blk:31:4 lstat=blk:31:4 fstat=blk:31:4 statx=blk:31:4 size=0"
    assert out["stat ro"] == "ok stat=chr:90:9 lstat=chr:90:9 fstat=chr:90:9 statx=chr:90:9 size=0"
    assert out["stat nvram"].startswith("ok stat=chr:")
    assert out["test -c"] == "yes"
    lines = out["proc mtd"].splitlines()
    assert lines[0] == "dev:    size   erasesize  name"
    layout = [r for r in rec.profile.regions if r.number < 12]
    assert lines[1:] == [f'mtd{r.number}: {r.size:08x} {erasesize:08x} "{r.name}"' for r in layout]


def test_bad_blocks_on_nand(make_recorder):
    rec = make_recorder(bad_blocks=[("mtd5", BLOCK)])
    rec.write_file("/page.bin", b"\0" * PAGE)
    rec.program_flash("mtd5", 0, b"\0" * 16)
    rec.program_flash("mtd5", 2 * BLOCK, b"\0" * 16)
    out, boot = run_cases(rec, [
        ("good", f"{MTDCTL} bad /dev/mtd5 0"),
        ("bad", f"{MTDCTL} bad /dev/mtd5 {BLOCK + 0x800}"),
        ("same block through the chip", f"{MTDCTL} bad /dev/mtd0 {rec.device('mtd5')['offset'] + BLOCK}"),
        ("past the end", f"{MTDCTL} bad /dev/mtd5 {rec.device('mtd5')['size']}"),
        ("erase over it", f"{MTDCTL} erase /dev/mtd5 0 {3 * BLOCK}"),
        ("write into it", f"{MTDCTL} write /dev/mtd5 {BLOCK} /page.bin"),
    ])
    assert out == {"good": "ok 0", "bad": "ok 1", "same block through the chip": "ok 1",
                   "past the end": "error EINVAL", "erase over it": "error EIO", "write into it": f"ok {PAGE}"}
    # the kernel erases block by block and stops at the bad one
    assert rec.read_flash("mtd5", 0, 16) == b"\xff" * 16
    assert rec.read_flash("mtd5", 2 * BLOCK, 16) == b"\0" * 16
    # the raw NAND write path does not look at the bad-block table: the data is there
    assert rec.read_flash("mtd5", BLOCK, PAGE) == b"\0" * PAGE
    assert [e.get("bad") for e in boot.mtdlog if e["op"] == "write"] == [True]

    # a block that really fails is a fault of the boot
    rec.fault("mtd5", "write", errno="EIO")
    out, _ = run_cases(rec, [("failing write", f"{MTDCTL} write /dev/mtd5 {BLOCK + PAGE} /page.bin")])
    assert out["failing write"] == "error EIO"
    assert rec.read_flash("mtd5", BLOCK + PAGE, PAGE) == b"\xff" * PAGE


@pytest.mark.parametrize("subpage, answers", [
    (None, {"sub-page": "error EINVAL", "sub-page off its boundary": "error EINVAL", "page": f"ok {PAGE}"}),
    (512, {"sub-page": "ok 512", "sub-page off its boundary": "error EINVAL", "page": f"ok {PAGE}"}),
])
def test_sub_page_writes_are_a_setting_of_the_recorder(make_recorder, subpage, answers):
    rec = make_recorder(**({} if subpage is None else {"subpage": subpage}))
    rec.write_file("/sub.bin", b"\0" * 512)
    rec.write_file("/page.bin", b"\0" * PAGE)
    out, _ = run_cases(rec, [
        ("sub-page", f"{MTDCTL} write /dev/mtd4 512 /sub.bin"),
        ("sub-page off its boundary", f"{MTDCTL} write /dev/mtd4 {PAGE + 256} /sub.bin"),
        ("page", f"{MTDCTL} write /dev/mtd4 {4 * PAGE} /page.bin"),
    ])
    assert out == answers
    want = b"\xff" * 512 + b"\0" * 512 + b"\xff" * 1024 if subpage else b"\xff" * PAGE
    assert rec.read_flash("mtd4", 0, PAGE) == want


def test_a_nand_page_programmed_twice_is_marked(make_recorder):
    rec = make_recorder(subpage=512)
    rec.write_file("/ff.bin", b"\xff" * PAGE)
    rec.write_file("/sub.bin", b"\x55" * 512)
    rec.program_flash("mtd4", 3 * BLOCK, b"\x12")
    out, boot = run_cases(rec, [
        # an all-0xFF page changes no bit, but it is a program all the same
        ("ff", f"{MTDCTL} write /dev/mtd4 0 /ff.bin"),
        ("ff again", f"{MTDCTL} write /dev/mtd4 0 /ff.bin"),
        ("first sub-page", f"{MTDCTL} write /dev/mtd4 {PAGE} /sub.bin"),
        ("second sub-page", f"{MTDCTL} write /dev/mtd4 {PAGE + 512} /sub.bin"),
        ("first sub-page again", f"{MTDCTL} write /dev/mtd4 {PAGE} /sub.bin"),
        ("over factory data", f"{MTDCTL} write /dev/mtd4 {3 * BLOCK} /ff.bin"),
        ("erase", f"{MTDCTL} erase /dev/mtd4 0 {BLOCK}"),
        ("after the erase", f"{MTDCTL} write /dev/mtd4 0 /ff.bin"),
    ])
    assert "error" not in " ".join(out.values())
    writes = [(e["off"], e.get("reprogrammed", False), e.get("unerased", False))
              for e in boot.mtdlog if e["op"] == "write"]
    assert writes == [(0, False, False), (0, True, False), (PAGE, False, False), (PAGE + 512, False, False),
                      (PAGE, True, False), (3 * BLOCK, True, True), (0, False, False)]


@pytest.mark.parametrize("old_kernel, answer", [(False, "ok 0"), (True, "error EOPNOTSUPP")])
def test_bad_block_query_on_nor(make_recorder, old_kernel, answer):
    rec = make_recorder(profile=3, old_kernel=old_kernel)
    out, _ = run_cases(rec, [("query", f"{MTDCTL} bad /dev/mtd4 0")])
    assert out["query"] == answer


@pytest.mark.parametrize("profile, unlock, answer", [
    (3, None, "ok"),
    (7, None, "error 524"),
    (3, "EOPNOTSUPP", "error EOPNOTSUPP"),
])
def test_unlock_is_recorded(make_recorder, profile, unlock, answer):
    rec = make_recorder(profile=profile, unlock=unlock)
    out, boot = run_cases(rec, [("unlock", f"{MTDCTL} unlock /dev/mtd0 0 {rec.device('mtd0')['size']}")])
    assert out["unlock"].replace("error ?", "error 524") == answer
    assert [(e["dev"], e["op"], e["off"], e["len"]) for e in boot.mtdlog] == [
        ("/dev/mtd0", "unlock", 0, rec.device("mtd0")["size"])]


def test_stdio_streams_on_a_device_read_the_flash(recorder):
    recorder.program_flash("mtd4", 0, b"\x01\x02\x03\x04")
    out, _ = run_cases(recorder, [("fread", f"{MTDCTL} fread /dev/mtd4 6")])
    assert out["fread"] == "ok 6 01020304ffff"


def test_flash_costs_only_what_was_written(recorder):
    assert recorder.config["chip_size"] == 128 << 20
    assert recorder.disk_usage() < 64 << 10
    recorder.write_file("/mb.bin", b"\0" * (1 << 20))
    recorder.shell(f"flash_eraseall /dev/mtd5 >/dev/null 2>&1; {MTDCTL} erase /dev/mtd5 0 0x100000;"
                   f" {MTDCTL} write /dev/mtd5 0 /mb.bin")
    assert (1 << 20) <= recorder.disk_usage() < (2 << 20)
    recorder.shell(f"{MTDCTL} erase /dev/mtd5 0 0x100000")
    assert recorder.disk_usage() < 64 << 10
