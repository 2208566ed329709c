"""The command's entry: help, queries, applets."""

import re

import pytest

from e2e_util import private_path

HELP_START = "Update v2.01\nupdate software of device.\n\nUsage: update PROTOCOL"


def test_no_arguments_prints_help_and_exits_255(recorder):
    boot = recorder.update()
    assert boot.status == 255
    assert boot.stdout.startswith(HELP_START)
    assert boot.stdout.endswith("        -help     print help\n")


@pytest.mark.parametrize("args", [["-h"], ["-help"], ["update", "-h"]])
def test_help(recorder, args):
    boot = recorder.update(*args)
    assert boot.status == 0
    assert boot.stdout.startswith(HELP_START)


def test_version_report_shows_the_recorder_identity(make_recorder):
    rec = make_recorder(board_type="NVR-3536-X1\n", uboot_rev="U58.2\n",
                        version="PUB:  B1020P01\nINN: V3.1.2.1020\nBUILD: 2026-11-30 12:34:56\n")
    for args in (["-v"], ["update", "-v"], ["-version"]):
        boot = rec.update(*args)
        assert boot.status == 0
        assert boot.stdout == ("Current version: B1020P01\n"
                               "Inerversion: V3.1.2.1020\n"
                               "Board type: NVR-3536-X1\n"
                               "Uboot version: U58.2\n"
                               "Build date: 2026-11-30 12:34:56\n")
    boot = rec.update("-i")
    assert boot.status == 0
    assert boot.stdout == "Inerversion: V3.1.2.1020\n"
    # Queries neither open the log nor count instances.
    assert rec.log_text() == ""
    assert boot.tools("pidof") == []


def test_version_report_without_version_file(recorder):
    recorder.host_path("/.version").unlink()
    boot = recorder.update("-v")
    assert boot.status == 0
    assert boot.stdout.startswith("open version file error\nCurrent version: Unknown\n"
                                  "Inerversion: Unknown\n")
    assert boot.stdout.endswith("Build date:  \n")


def test_applet_sees_its_own_name(recorder):
    boot = recorder.update("flashcp", "-h")
    assert boot.status == 1
    assert boot.stderr == "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"
    boot = recorder.update("flash_eraseall")
    assert boot.status == 1
    assert boot.stderr.startswith("Usage: flash_eraseall")


def test_word_that_is_no_applet_is_an_argument(recorder):
    # "all" is parsed; with no address it ends in the help text.
    boot = recorder.update("all", "-v")
    assert boot.status == 0
    assert boot.stdout.startswith("Current version: ")


def test_failing_ram_copy_says_why_on_the_console_and_in_the_log(recorder, update_binary):
    # A "/tmp" too small for the copy (made in a private folder of the run,
    # where nothing else can stand in its way).
    size = update_binary.stat().st_size
    boot = recorder.update("-tftp", "127.0.0.1", "all", "-loop", tmp_size=size // 2)
    why = re.compile(r"failed to copy /bin/update to " + private_path("memupdate") +
                     r" to run from RAM: /tmp has \d+ bytes free, the copy needs " + str(size))
    assert [line for line in boot.stdout.splitlines() if why.fullmatch(line)], boot.stdout
    assert [m for m in boot.messages if why.fullmatch(m)], boot.messages
    assert boot.status == 255
