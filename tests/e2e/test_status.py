"""The status a field tool reads: "/tmp/update_status.json", replaced whole at
every step of a run, and the last result "/var/runtime/log/update_result.json",
which outlives the reboot. Checked for a success, failures before and during
the installation, a check-only run and a power cut."""

import json

import pytest

from vrec.servers import TFTP

from e2e_util import BOARD
from test_install import Board, full_package, payload

VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"
RESULT = "/var/runtime/log/update_result.json"
STATES = ["fetching", "checking", "installing", "done"]
INSTALLED = {"public": "B1020", "inner": "V1.0.2.1020"}
PACKAGE = {"public": "B1021", "inner": "V1.0.2.1021"}


@pytest.fixture
def board(vrec_profile):
    return Board(vrec_profile)


@pytest.fixture
def rec(make_recorder):
    return make_recorder(board_type=BOARD, version=VERSION)


def update(rec, package, *words, **kw):
    files = {"Program.bin": package} if package else {}
    return rec.update("-tftp", "127.0.0.1", *words, servers=[TFTP(files)], timeout=120, **kw)


def objects(boot):
    """The status objects of a boot in order; each was a whole object."""
    found = [obj for _, obj in boot.status_file]
    assert found and None not in found, boot.status_file
    return found


def result(rec):
    return json.loads(rec.read_file(RESULT))


def states(found):
    out = []
    for obj in found:
        if not out or out[-1] != obj["state"]:
            out.append(obj["state"])
    return out


def test_success(rec, board, tmp_path):
    package = full_package(tmp_path, board)
    boot = update(rec, package, "all", "-loop", "-wait")
    assert boot.status == 0, boot.stdout
    found = objects(boot)
    assert states(found) == STATES
    percents = [obj["percent"] for obj in found]
    assert percents == sorted(percents) and percents[-1] == 100
    # The fetch's bytes, then every component's write with its partition.
    size = package.stat().st_size
    assert found[-1]["fetch"] == {"done": size, "total": size}
    kernel = [obj for obj in found if obj["component"] == "kernel"]
    length = len(payload(4, 5000 + 97 * 4))
    assert {obj["device"] for obj in kernel} == {board.device(4)}
    assert [obj["write"] for obj in kernel][:2] == [{"done": 0, "total": length},
                                                   {"done": length, "total": length}]
    written = [obj["component"] for obj in found if obj["write"] and obj["write"]["done"] == 0]
    assert written[:3] == ["kernel", "program", "web"]
    last = found[-1]
    assert (last["code"], last["exit_status"], last["reason"]) == (0, 0, None)
    assert last["package"] == PACKAGE and last["component"] is None
    record = result(rec)
    assert (record["state"], record["code"], record["reason"]) == ("done", 0, None)
    assert record["installed"] == INSTALLED and record["package"] == PACKAGE
    assert record["update_type"] == "0x0a3"


@pytest.mark.parametrize("case", ["board", "version", "fetch", "check only"])
def test_failure_before_the_installation(rec, board, tmp_path, case):
    words, code, reason = ("all", "-loop"), None, None
    if case == "board":
        rec.set_board_type("NVR-OTHER")
        package, code, reason = full_package(tmp_path, board), -3, "Board type is not compatible."
    elif case == "version":
        rec.set_version("PUB:B1021\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n")
        package, code = full_package(tmp_path, board), -2
        reason = "Local version bigger than or equal as update version, not need update!"
    elif case == "check only":
        package, code, reason = full_package(tmp_path, board, crc="wrong"), -4, "update check crc failed."
        words = ("all", "-check")
    else:
        package, code, reason = None, -1, "load bin file failed! please try again!"
    boot = update(rec, package, *words)
    assert boot.status == code & 0xFF, boot.stdout
    found = objects(boot)
    assert "installing" not in states(found)
    last = found[-1]
    assert (last["state"], last["code"], last["exit_status"], last["reason"]) == (
        "failed", code, code & 0xFF, reason)
    assert last["check_only"] == (case == "check only")
    if case == "check only":
        # A check installs nothing: no result is recorded, and its status
        # file stays for the caller (the progress file is removed).
        assert not rec.host_path(RESULT).exists()
        assert "/tmp/update_status.json" in boot.tmp
        assert "/tmp/update_rate.log" not in boot.tmp
        return
    record = result(rec)
    assert (record["state"], record["code"], record["reason"]) == ("failed", code, reason)
    assert record["installed"]["inner"] == INSTALLED["inner"]
    assert record["package"] == (None if case == "fetch" else PACKAGE)


def test_failure_during_the_installation(rec, board, tmp_path):
    package = full_package(tmp_path, board)
    if board.nor:
        # Every attempt of the whole-chip write of the kernel fails.
        rec.fault("mtd0", "write", 1, 0)
        code, reason = -1, "NOR flash write final failed."
    else:
        # Every erase fails (a failed erase is a failed attempt of the writer,
        # tried again; after the last one the writer fails).
        rec.fault(board.device(4), "erase", 1, 0)
        code, reason = -1, "NAND flash write final failed."
    boot = update(rec, package, "all", "-loop")
    assert boot.status == code & 0xFF
    found = objects(boot)
    assert states(found) == ["fetching", "checking", "installing", "failed"]
    last = found[-1]
    assert (last["component"], last["device"]) == ("kernel", board.device(4))
    assert (last["code"], last["exit_status"], last["reason"]) == (code, code & 0xFF, reason)
    record = result(rec)
    assert (record["state"], record["code"], record["reason"]) == ("failed", code, reason)
    assert record["package"] == PACKAGE


def test_power_cut_during_the_installation(rec, board, tmp_path):
    package = full_package(tmp_path, board)
    device = "mtd0" if board.nor else board.device(5)
    rec.powercut(2 if board.nor else 1, device=device, op="write")
    boot = update(rec, package, "all", "-loop")
    assert boot.ended == "powercut"
    assert objects(boot)[-1]["state"] == "installing"
    # After the reboot the record tells that this run never ended.
    record = result(rec)
    assert (record["state"], record["code"], record["reason"]) == ("installing", None, None)
    assert record["installed"] == INSTALLED and record["package"] == PACKAGE
    after = rec.shell("cat /tmp/update_status.json 2>/dev/null; echo end")
    assert after.stdout == "end\n"
    # The next run installs the package and says so.
    again = update(rec, package, "all", "-loop", "-wait")
    assert again.status == 0, again.stdout
    assert result(rec)["state"] == "done"
