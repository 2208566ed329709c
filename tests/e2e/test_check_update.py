"""Fetching a package and deciding on it: check-only runs, refusals, failures."""

import re

import pytest

from vrec.servers import FTP, TFTP

from e2e_util import BOARD, KERNEL, PROGRAM, nothing_written, private_path

REMOVED_BY_CLEANUP = ("/tmp/Program.bin", "/tmp/psResult", "/tmp/update_rate.log")
VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"


@pytest.fixture
def rec(make_recorder):
    return make_recorder(board_type=BOARD + "\n", version=VERSION)


@pytest.mark.no_flash
def test_tftp_check_with_good_checksum(rec, make_package):
    package = make_package()
    boot = rec.update("-tftp", "127.0.0.1", "all", "-check", keep_tmp=True,
                      servers=[TFTP({"Program.bin": package})])
    assert boot.status == 0, boot.stdout
    assert boot.sigterms() == []
    assert boot.rmc == []
    assert nothing_written(rec, boot)
    # A passed check cleans nothing up: the checked package stays for the run
    # that installs it.
    assert (boot.boot_dir / "tmp" / "Program.bin").read_bytes() == package.read_bytes()
    assert [argv for argv in boot.tools("rm") if "/tmp/Program.bin" in argv] == []
    out = boot.stdout
    # The fetch's two lines, in order (the main thread's watch line may come
    # between them).
    lines = out.splitlines()
    assert lines.index("done!") > lines.index("loading Program.bin....")
    assert "Begin to start watch!\n" in out
    messages = boot.messages
    assert any(m.startswith("Read head crc: ") for m in messages)
    assert "Board Compatible" in messages


@pytest.mark.no_flash
def test_tftp_check_with_bad_checksum(rec, make_package):
    package = make_package(crc="wrong")
    boot = rec.update("-tftp", "127.0.0.1", "all", "-check",
                      servers=[TFTP({"Program.bin": package})])
    assert boot.status == 252
    assert "update check crc failed.\n" in boot.stdout
    assert "load or update failed!err:-4\n" in boot.stdout
    assert boot.sigterms() == []
    assert nothing_written(rec, boot)
    for path in REMOVED_BY_CLEANUP:
        assert path not in boot.tmp


@pytest.mark.no_flash
def test_ftp_check_never_shows_the_password(rec, make_package):
    package = make_package()
    password = "pa55'word;x"
    boot = rec.update("-ftp", "127.0.0.1", "all", "-check", "-u", "ops", "-p", password,
                      servers=[FTP({"Program.bin": package}, user="ops", password=password)])
    assert boot.status == 0, boot.stdout
    log = rec.log_text()
    assert password not in log
    assert password not in boot.stdout
    shown = (re.escape("loading cmd: mkdir -p /tmp;ftpget -u ops -p ****** 127.0.0.1 ") +
             private_path("Program.bin") + re.escape(" Program.bin 2>>/var/log/update.log"))
    assert [m for m in boot.messages if re.fullmatch(shown, m)], boot.messages
    assert "password:******" in [m.split(", ")[-1] for m in boot.messages]


@pytest.mark.no_flash
def test_ftp_password_is_on_no_command_line(rec, make_package):
    """The password travels from the command line of the update command
    itself to the FTP server, and through no other process: every process's
    command line is read again and again while the (slowed) fetch runs."""
    package = make_package(images={PROGRAM: bytes(range(256)) * 1200})
    password = "s3cret-Pw9"
    rec.write_file("/opt/pw", password)
    script = ("update -ftp 127.0.0.1 all -check -u ops -p \"$(cat /opt/pw)\" > /tmp/out 2>&1 & "
              "pid=$!; n=0; "
              "while kill -0 $pid 2>/dev/null; do n=$((n + 1)); "
              "for f in /proc/real/[0-9]*; do [ \"${f##*/}\" = $pid ] && continue; "
              "tr '\\0' ' ' < $f/cmdline 2>/dev/null; echo; done; done > /tmp/cmdlines; "
              "wait $pid; echo status=$?; echo samples=$n; cat /tmp/out")
    boot = rec.shell(script, keep_tmp=True, timeout=60,
                     servers=[FTP({"Program.bin": package}, user="ops", password=password,
                                  rate=100_000)])
    out = boot.stdout
    assert "status=0\n" in out, out
    assert int(re.search(r"samples=(\d+)", out)[1]) >= 10
    seen = (boot.boot_dir / "tmp" / "cmdlines").read_text(errors="replace")
    assert "ftpserver.py" in seen  # the reader saw the other processes
    assert password not in seen
    assert boot.tools("ftpget") == []


# The TFTP client announces nothing: what it brings is cut at the bound. The
# FTP server announces the size: refused before the first byte.
@pytest.mark.no_flash
@pytest.mark.parametrize("method,code,line", [
    ("tftp", -12, r"The server sends more than (\d+) bytes, the free space of /tmp: download "
                  r"stopped\.\n"),
    ("ftp", -8, r"The package does not fit into /tmp: 12341248 bytes announced, (\d+) free\.\n"),
])
def test_a_fetch_past_the_free_space_of_tmp_is_stopped(rec, make_package, method, code, line):
    """Bounded by the free space of /tmp, less a reserve; not tried again;
    nothing of it stays."""
    tmp = 8 << 20
    package = make_package(images={PROGRAM: bytes(range(251)) * (48 << 10)})  # 12 MiB
    if method == "tftp":
        args, server = ["-tftp", "127.0.0.1"], TFTP({"Program.bin": package})
    else:
        args = ["-ftp", "127.0.0.1", "-u", "ops", "-p", "pw"]
        server = FTP({"Program.bin": package}, user="ops", password="pw")
    assert package.stat().st_size == 12341248
    boot = rec.update(*args, "all", "-check", tmp_size=tmp, servers=[server], timeout=60)
    out = boot.stdout
    assert boot.status == code & 0xFF, out
    stopped = re.search(line, out)
    assert stopped and int(stopped[1]) <= tmp - (1 << 20), out
    assert "load bin file failed!" not in out
    assert f"load or update failed!err:{code}\n" in out
    assert "/tmp/Program.bin" not in boot.tmp
    if method == "tftp":
        assert len(boot.tools("tftp")) == 1


@pytest.mark.no_flash
def test_local_check_reads_the_package_in_place(rec, make_package):
    package = make_package()
    rec.write_file("/mnt/usb/Program.bin", package.read_bytes())
    boot = rec.update("-local", "/mnt/usb", "all", "-check")
    assert boot.status == 0, boot.stdout
    assert "loading Program.bin" not in boot.stdout
    assert "open file:/mnt/usb/Program.bin" in boot.messages
    assert "/tmp/Program.bin" not in boot.tmp
    assert rec.host_path("/mnt/usb/Program.bin").exists()


@pytest.mark.no_flash
@pytest.mark.parametrize("case", [
    dict(name="board_not_listed", boards=("OTHER-BOARD",), public="B1021", force=False,
         status=253, lines=["Board type is not compatible.\n", "check update valid failed.\n"]),
    dict(name="installed_not_older", boards=(BOARD,), public="B1020", force=False, status=254,
         lines=["Local version bigger than or equal as update version, not need update!\n",
                "check update valid failed.\n"]),
    dict(name="forced_older", boards=(BOARD,), public="B1019", force=True, status=0, lines=[]),
    dict(name="forced_board_not_listed", boards=("OTHER-BOARD",), public="B1021", force=True,
         status=253, lines=["Board type is not compatible.\n"]),
], ids=lambda c: c["name"])
def test_refusals_before_anything_is_written(rec, make_package, case):
    package = make_package(boards=case["boards"], public=case["public"])
    args = ["-tftp", "127.0.0.1", "all", "-check"] + (["-f"] if case["force"] else [])
    boot = rec.update(*args, servers=[TFTP({"Program.bin": package})])
    assert boot.status == case["status"], boot.stdout
    for line in case["lines"]:
        assert line in boot.stdout
        assert line.rstrip("\n") in boot.messages
    if case["status"]:
        assert f"err:{case['status'] - 256}!\n" in boot.stdout
    assert nothing_written(rec, boot)
    assert boot.sigterms() == []


TOOL = 8  # the web component's position + 3 on both boards
KERNEL_BYTES = b"kernel-image" * 100
PROGRAM_BYTES = b"program-image" * 300


@pytest.mark.no_flash
@pytest.mark.parametrize("case", [
    # The last sub-image claims one byte more than the file holds.
    dict(name="program_past_the_end", images={KERNEL: KERNEL_BYTES, PROGRAM: PROGRAM_BYTES},
         lengths={PROGRAM: len(PROGRAM_BYTES) + 1}, args=["all"], bad=[PROGRAM]),
    dict(name="no_payload", images={KERNEL: KERNEL_BYTES, PROGRAM: PROGRAM_BYTES},
         layout=["size = 4096"], args=["all"], bad=[KERNEL, PROGRAM]),
    dict(name="program_past_the_end_not_asked_for",
         images={KERNEL: KERNEL_BYTES, PROGRAM: PROGRAM_BYTES},
         lengths={PROGRAM: len(PROGRAM_BYTES) + 1}, args=["uImage"], bad=[]),
    dict(name="update_tool_past_the_end", images={KERNEL: KERNEL_BYTES, TOOL: b"tool" * 10},
         lengths={TOOL: 1 << 20}, args=["all"], bad=[TOOL]),
    dict(name="update_tool_past_the_end_with_loop", images={KERNEL: KERNEL_BYTES,
                                                            TOOL: b"tool" * 10},
         lengths={TOOL: 1 << 20}, args=["all", "-loop"], bad=[]),
], ids=lambda c: c["name"])
def test_check_refuses_records_outside_the_package(rec, make_package, case):
    """A check-only run refuses a package whose records the run would read
    past the end of the file, before anything is written."""
    package = make_package(images=case["images"], lengths=case.get("lengths"),
                           layout=case.get("layout", ()))
    rec.write_file("/mnt/usb/Program.bin", package.read_bytes())
    boot = rec.update("-local", "/mnt/usb", *case["args"], "-check")
    out = boot.stdout
    for index in case["bad"]:
        line = next((m for m in boot.messages if m.startswith(f"sub image {index} (image{index}) "
                                                             "lies outside the package: ")), None)
        assert line is not None, out
        assert line.endswith(". BinFile:/mnt/usb/Program.bin")
        assert line + "\n" in out
    assert out.count("lies outside the package") == len(case["bad"])
    if case["bad"]:
        assert boot.status == 255, out
        assert "err:-1!\n" in out
        # The checksum held: the refusal is the records' own.
        assert "update check crc failed." not in out
    else:
        assert boot.status == 0, out
    assert nothing_written(rec, boot)
    assert boot.sigterms() == []
    assert boot.rmc == []


def test_failed_update_reboots(rec, make_package):
    package = make_package(boards=("OTHER-BOARD",))
    boot = rec.update("-tftp", "127.0.0.1", "all", "-wait",
                      servers=[TFTP({"Program.bin": package})])
    assert boot.status == 253
    assert "Update failed. System reboot soon...\n" in boot.stdout
    terms = boot.sigterms()
    assert len(terms) == 3
    gaps = [round(b.mono - a.mono) for a, b in zip(terms, terms[1:])]
    assert gaps == [2, 1]
    assert [data for _, data in boot.rmc] == [b"r"]
    # The reset request comes after the last signal (3 s after the first).
    assert boot.rmc[0][0] - terms[0].t >= 2.9
    assert nothing_written(rec, boot)


@pytest.mark.no_flash
def test_unreachable_tftp_server(rec):
    boot = rec.update("-tftp", "127.0.0.1", "all", "-check")
    assert boot.status == 255
    out = boot.stdout
    assert "load bin file failed! please try again!\n" in out
    assert out.count("Get remote bin file failed.\n") == 1
    assert "compare version failed.\n" in out
    # The client ran three times; its own complaints went to the log file.
    assert rec.log_text().count("tftp:") >= 3
    assert boot.duration >= 3


@pytest.mark.no_flash
def test_second_instance_is_refused(rec, make_package):
    package = make_package()
    # The first fetch fails once, so the first run lives at least its one-second
    # pause before the retry while the second one starts.
    rec.fail("tftp", 1)
    script = ("update -tftp 127.0.0.1 all -check > /tmp/first.out 2>&1 & "
              "sleep 0.5; update -tftp 127.0.0.1 all -check; echo second=$?; wait; "
              "cat /tmp/first.out")
    log_before = rec.log_text()
    boot = rec.shell(script, servers=[TFTP({"Program.bin": package})])
    out = boot.stdout
    assert "Update is running, please wait.\nsecond=255\n" in out
    # Only the first instance wrote to the log.
    assert rec.log_text()[len(log_before):].count("Start update process: ") == 1


@pytest.mark.no_flash
def test_shell_metacharacters_reach_the_client_as_one_word(rec, make_package):
    package = make_package()
    folder = "a'b;touch /tmp/pwned;c"
    boot = rec.update("-tftp", "127.0.0.1", "-P", folder, "all", "-check",
                      servers=[TFTP({f"{folder}/Program.bin": package})])
    assert boot.status == 0, boot.stdout
    assert "/tmp/pwned" not in boot.tmp
