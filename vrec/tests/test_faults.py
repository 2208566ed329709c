"""Faults made on request: failing device operations, power cuts, failing tools."""

import pytest
from conftest import MTDCTL, run_cases

BLOCK = 0x20000
PAGE = 2048


@pytest.mark.parametrize("op, nth, count, errno, cases, want", [
    ("write", 2, 1, "EIO",
     [f"{MTDCTL} write /dev/mtd4 0 /p.bin", f"{MTDCTL} write /dev/mtd4 {PAGE} /p.bin",
      f"{MTDCTL} write /dev/mtd4 {2 * PAGE} /p.bin"],
     [f"ok {PAGE}", "error EIO", f"ok {PAGE}"]),
    ("erase", 1, 0, "EROFS",
     [f"{MTDCTL} erase /dev/mtd4 0 {BLOCK}", f"{MTDCTL} erase /dev/mtd4 {BLOCK} {BLOCK}"],
     ["error EROFS", "error EROFS"]),
    ("getinfo", 1, 1, "ENODEV",
     [f"{MTDCTL} info /dev/mtd4", f"{MTDCTL} info /dev/mtd4 | cut -d' ' -f1-2"],
     ["error ENODEV", "ok type=4"]),
])
def test_nth_operation_of_a_device_fails(recorder, op, nth, count, errno, cases, want):
    recorder.write_file("/p.bin", b"\0" * PAGE)
    recorder.fault("mtd4", op, nth=nth, count=count, errno=errno)
    out, boot = run_cases(recorder, list(enumerate(cases)))
    assert [out[str(i)] for i in range(len(cases))] == want
    # a fault holds for one boot only
    out, _ = run_cases(recorder, [("again", cases[0])])
    assert out["again"].startswith("ok")


def test_faults_count_per_device(recorder):
    recorder.write_file("/p.bin", b"\0" * PAGE)
    recorder.fault("mtd5", "write", nth=1)
    out, _ = run_cases(recorder, [("mtd4", f"{MTDCTL} write /dev/mtd4 0 /p.bin"),
                                  ("mtd5", f"{MTDCTL} write /dev/mtd5 0 /p.bin")])
    assert out == {"mtd4": f"ok {PAGE}", "mtd5": "error EIO"}


def test_power_cut_leaves_flash_as_it_was(recorder):
    first = bytes(range(256)) * (PAGE // 256)
    recorder.write_file("/first.bin", first)
    recorder.write_file("/second.bin", b"\x55" * PAGE)
    recorder.program_flash("mtd4", BLOCK, b"\0" * 16)
    recorder.powercut(3)
    boot = recorder.shell(f"""
        sleep 60 &
        echo gone > /tmp/before-the-cut
        {MTDCTL} erase /dev/mtd4 0 {BLOCK} && echo erased
        {MTDCTL} write /dev/mtd4 0 /first.bin && echo written
        {MTDCTL} erase /dev/mtd4 {BLOCK} {BLOCK} && echo erased again
        echo after the cut
    """)
    assert boot.ended == "powercut"
    assert boot.stdout.split() == ["ok", "erased", "ok", str(PAGE), "written"]
    assert boot.duration < 10  # the background sleep died with the rest
    # operation 3 never happened: the second block keeps its old bytes
    assert recorder.read_flash("mtd4", 0, PAGE) == first
    assert recorder.read_flash("mtd4", BLOCK, 16) == b"\0" * 16
    # the next boot finds the flash as it was, and a fresh /tmp
    out, boot = run_cases(recorder, [
        ("flash", f"dd if=/dev/mtd4 bs={PAGE} count=1 2>/dev/null | cmp - /first.bin && echo same"),
        ("tmp", "ls -A /tmp | wc -l"),
    ])
    assert out == {"flash": "same", "tmp": "0"}
    assert boot.ended == "exit"


def test_power_cut_stops_every_writer(recorder):
    # two processes write at once; after the cut neither writes anything more
    recorder.write_file("/p.bin", b"\0" * PAGE)
    recorder.powercut(5)
    boot = recorder.shell(f"""
        for i in 0 1 2 3 4 5 6 7; do {MTDCTL} write /dev/mtd4 $((i * {PAGE})) /p.bin; done &
        for i in 0 1 2 3 4 5 6 7; do {MTDCTL} write /dev/mtd5 $((i * {PAGE})) /p.bin; done
        wait
    """)
    assert boot.ended == "powercut"
    written = [e for e in boot.mtdlog if e["op"] == "write" and "powercut" not in e]
    assert len(written) == 4
    programmed = sum(recorder.read_flash(d, i * PAGE, 1) == b"\0" for d in ("mtd4", "mtd5") for i in range(8))
    assert programmed == 4


@pytest.mark.parametrize("tool, command, failing_output", [
    ("nandwrite", "nandwrite -p /dev/mtd4 -g 0 -l 2048 -m /p.bin", "nandwrite: failing on request"),
    ("cp", "cp /p.bin /tmp/q", "cp: failing on request"),
    ("loadtools", "loadtools /p.bin ManuInfo", "loadtools: failing on request"),
])
def test_tool_fails_its_next_calls_on_request(recorder, tool, command, failing_output):
    recorder.write_file("/p.bin", b"\0" * PAGE)
    recorder.fail(tool, times=2, status=3)
    out, boot = run_cases(recorder, [(str(i), f"{command}; echo status $?") for i in range(3)])
    assert out["0"] == out["1"] == f"{failing_output}\nstatus 3"
    assert out["2"] != out["0"]
    calls = [e for e in boot.journal if e["tool"] == tool]
    assert [e.get("fail") for e in calls] == [3, 3, None]


@pytest.mark.parametrize("aim, survivors", [
    # (arguments of powercut, writes that reached the flash: (device, page))
    ((3,), [("mtd4", 0), ("mtd5", 0)]),
    ((3, "mtd5", "write"), [("mtd4", 0), ("mtd5", 0), ("mtd4", 1), ("mtd5", 1), ("mtd4", 2)]),
    ((1, "mtd4", "erase"), [("mtd4", 0), ("mtd5", 0), ("mtd4", 1), ("mtd5", 1), ("mtd4", 2), ("mtd5", 2)]),
    ((2, None, "write"), [("mtd4", 0)]),
])
def test_power_cut_aimed_at_a_device_and_an_operation(recorder, aim, survivors):
    recorder.write_file("/p.bin", b"\0" * PAGE)
    recorder.powercut(*aim)
    writes = "".join(f"{MTDCTL} write /dev/mtd{dev} {page * PAGE} /p.bin\n"
                     for page in range(3) for dev in (4, 5))
    boot = recorder.shell(writes + f"{MTDCTL} erase /dev/mtd4 {BLOCK} {BLOCK}\n{MTDCTL} erase /dev/mtd4 0 {BLOCK}\n")
    assert boot.ended == "powercut"
    held = [(dev, page) for page in range(3) for dev in ("mtd4", "mtd5")
            if recorder.read_flash(dev, page * PAGE, PAGE) == b"\0" * PAGE]
    assert sorted(held) == sorted(survivors)
    cut = [e for e in boot.mtdlog if "powercut" in e]
    assert len(cut) == 1 and cut[0]["torn"] == 0


def test_torn_operations_write_or_erase_only_their_start(make_recorder):
    # NAND: a torn write programs whole pages only
    rec = make_recorder()
    rec.write_file("/four.bin", bytes(range(256)) * (4 * PAGE // 256))
    rec.powercut(1, "mtd4", "write", torn=2 * PAGE + 100)
    boot = rec.shell(f"{MTDCTL} write /dev/mtd4 0 /four.bin; echo after")
    assert boot.ended == "powercut" and "after" not in boot.stdout
    assert rec.read_flash("mtd4", 0, 4 * PAGE) == (bytes(range(256)) * (2 * PAGE // 256)
                                                   + b"\xff" * (2 * PAGE))
    assert [(e["op"], e["len"], e["torn"]) for e in boot.mtdlog if "powercut" in e] == [
        ("write", 4 * PAGE, 2 * PAGE + 100)]
    # the pages the torn write programmed count as programmed: writing them again is marked
    rec.write_file("/page.bin", b"\xff" * PAGE)
    boot = rec.shell(f"{MTDCTL} write /dev/mtd4 {PAGE} /page.bin; {MTDCTL} write /dev/mtd4 {2 * PAGE} /page.bin")
    assert [e.get("reprogrammed", False) for e in boot.mtdlog if e["op"] == "write"] == [True, False]

    # NOR: a torn write stops at a byte; a torn erase leaves the end of its range alone
    nor = make_recorder(profile=3)
    nor.program_flash("mtd4", 0, b"\0" * 0x20000)
    nor.write_file("/five.bin", b"\x12\x34\x56\x78\x9a")
    nor.powercut(2, "mtd4", torn=3)
    boot = nor.shell(f"{MTDCTL} erase /dev/mtd4 0x10000 0x10000; {MTDCTL} write /dev/mtd4 0x10000 /five.bin")
    assert boot.ended == "powercut"
    assert nor.read_flash("mtd4", 0x10000, 6) == b"\x12\x34\x56\xff\xff\xff"
    nor.powercut(1, "mtd4", "erase", torn=0x8000)
    boot = nor.shell(f"{MTDCTL} erase /dev/mtd4 0 0x10000")
    assert boot.ended == "powercut"
    assert nor.read_flash("mtd4", 0, 0x10000) == b"\xff" * 0x8000 + b"\0" * 0x8000


@pytest.mark.parametrize("mode, script, want, stderr", [
    # a crash: the tool dies of SIGSEGV, having done nothing
    ("crash", "cp /p.bin /tmp/q; echo status $?; ls /tmp", ["status 139"], "cp: crashing on request"),
    # a hang: the tool waits until it is killed
    ("hang", "cp /p.bin /tmp/q & p=$!; sleep 0.5; kill -0 $p && echo running; kill -9 $p; wait $p;"
             " echo status $?; ls /tmp", ["running", "status 137"], "cp: hanging on request"),
    # a stop: the tool stops itself; continued, it does its work
    ("stop", "cp /p.bin /tmp/q & p=$!; sleep 0.5; sed -n 's/^State:.\\(.\\).*/\\1/p' /proc/real/$p/status;"
             " kill -CONT $p; wait $p; echo status $?; ls /tmp", ["T", "status 0", "q"], "cp: stopping on request"),
])
def test_tool_crashes_hangs_or_stops_on_request(recorder, mode, script, want, stderr):
    recorder.write_file("/p.bin", b"\0" * PAGE)
    recorder.fail("cp", mode=mode)
    boot = recorder.shell(script, timeout=30)
    assert boot.stdout.splitlines() == want
    assert stderr in boot.stderr
    assert [(e.get("fail"), e.get("mode")) for e in boot.journal if e["tool"] == "cp"] == [(1, mode)]


@pytest.mark.parametrize("runner, mode, status", [
    # the update command runs the applets by its own executable, which the
    # emulation sees: the failure is taken there, and the call journalled once
    ("cp /bin/update /tmp/busybox && /tmp/busybox", "exit", 4),
    ("cp /bin/update /tmp/busybox && /tmp/busybox", "crash", 139),
    # through the recorder's BusyBox the stand-in takes it first, and the
    # update binary it starts takes none
    ("/bin/busybox", "exit", 4),
], ids=["own-exit", "own-crash", "busybox"])
def test_the_update_binarys_flash_applets_fail_on_request(recorder, runner, mode, status):
    recorder.fail("flash_eraseall", times=1, status=4, mode=mode)
    boot = recorder.shell(f"{runner} flash_eraseall /dev/mtd4 >/dev/null; echo status $?;"
                          f" {runner} flash_eraseall /dev/mtd4 >/dev/null; echo status $?")
    assert boot.stdout.split() == ["status", str(status), "status", "0"]
    calls = [e for e in boot.journal if e["tool"] == "flash_eraseall"]
    assert [c.get("fail") for c in calls] == [4, None]
    # the failing call erased nothing, the second the whole partition
    erases = [e for e in boot.mtdlog if e["op"] == "erase"]
    assert {e["pid"] for e in erases} == {calls[1]["pid"]}


def test_silent_faults_report_success(recorder):
    data = bytes(range(256)) * (PAGE // 256)
    recorder.write_file("/p.bin", data)
    recorder.program_flash("mtd4", 0, data)
    recorder.fault("mtd4", "read", nth=1, errno="WRONG")
    recorder.fault("mtd5", "write", nth=1, errno="LOST")
    read = f"dd if=/dev/mtd4 bs={PAGE} count=1 2>/dev/null"
    out, boot = run_cases(recorder, [
        ("wrong", f"{read} | cmp -l - /p.bin | wc -l"),
        ("again", f"{read} | cmp - /p.bin && echo same"),
        ("lost", f"{MTDCTL} write /dev/mtd5 0 /p.bin"),
        ("kept", f"{MTDCTL} write /dev/mtd5 {PAGE} /p.bin"),
    ])
    # one bit wrong in every 512 bytes of the first read only
    assert out == {"wrong": str(PAGE // 512), "again": "same", "lost": f"ok {PAGE}", "kept": f"ok {PAGE}"}
    assert recorder.read_flash("mtd5", 0, PAGE) == b"\xff" * PAGE
    assert recorder.read_flash("mtd5", PAGE, PAGE) == data
    assert [(e["op"], e.get("wrong"), e.get("lost")) for e in boot.mtdlog if e["dev"] != "/dev/mtd4"
            or e.get("wrong")] == [("read", True, None), ("write", None, True), ("write", None, None)]
    with pytest.raises(ValueError):
        recorder.fault("mtd4", "erase", errno="LOST")
