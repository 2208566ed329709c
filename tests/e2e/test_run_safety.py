"""Run safety: one update at a time however it is started, and no signal, lost
console or stalled server cuts a run in the middle."""

import re

import pytest

from vrec.servers import FTP, PYTHON, TFTP, _Server

from e2e_util import BOARD, private_path

VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"
REFUSAL = "Update is running, please wait.\n"
CHECK = "-tftp 127.0.0.1 all -check"
INSTALL = "-tftp 127.0.0.1 all"


@pytest.fixture
def rec(make_recorder):
    return make_recorder(board_type=BOARD + "\n", version=VERSION)


class StalledFTP(_Server):
    """An FTP port that accepts every connection and never says a word. It
    marks in /tmp that a client is connected (ftp.connected) and that one
    went away (ftp.closed)."""

    name = "stalledftp"
    port = 21

    def command(self, rec):
        # One line (the boot's server list is line by line): run through exec.
        script = "\n".join([
            "import socket, threading",
            "s = socket.socket()",
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)",
            "s.bind(('127.0.0.1', 21)); s.listen(16)",
            "def hold(c):",
            "    open('/tmp/ftp.connected', 'w').close()",
            "    while c.recv(4096): pass",
            "    open('/tmp/ftp.closed', 'w').close()",
            "while True:",
            "    threading.Thread(target=hold, args=(s.accept()[0],), daemon=True).start()",
        ])
        return [PYTHON, "-c", f"exec({script!r})"]


def flash_writes(boot):
    return [op for op in boot.mtdlog if op.get("op") in ("erase", "write")]


def started_runs(boot):
    return [m for m in boot.messages if m.startswith("Start update process: ")]


# ---- one instance -----------------------------------------------------------------

# How each of the pair is started: by name (found on PATH), by path, or by
# path with a forged lock descriptor (a descriptor of its own on the lock file,
# named in the environment: it must not count as holding the lock).
STARTS = {
    "name": "update",
    "path": "/bin/update",
    "forged": "UPDATE_LOCK_FD=7 /bin/update",
}
FORGED_REDIRECT = " 7<>/tmp/update.lock"

# The table of starts: (first, second, check-only, delay of the second in
# seconds, whether the first fetch fails once). The delays put the second
# start at the first one's start, its RAM copy, its exec and its fetch; a run
# whose first fetch fails lives past its one-second pause, so a later start
# still meets it.
PAIRS = []
ORDERS = (("name", "name"), ("name", "path"), ("path", "name"), ("path", "path"))
for delay, slow in (("0", False), ("0", False), ("0.002", False), ("0.01", True),
                    ("0.05", True)):
    for order in ORDERS + (("name", "forged"),):
        PAIRS.append((*order, True, delay, slow))
for delay, slow in (("0", False), ("0.01", False)):
    for order in ORDERS + (("forged", "path"),):
        PAIRS.append((*order, False, delay, slow))
for delay, slow in (("0", False), ("0.005", False)):
    for order in ORDERS + (("path", "forged"),):
        PAIRS.append((*order, True, delay, slow))
for order in ORDERS + (("forged", "name"),):
    PAIRS.append((*order, False, "0.2", True))
assert len(PAIRS) == 50


def start(how, args, name):
    line = f"{STARTS[how]} {args} > /tmp/{name}.out 2>&1"
    if how == "forged":
        line += FORGED_REDIRECT
    return f"({line}; echo $? > /tmp/{name}.status) &"


def pair_id(pair):
    first, second, check, delay, slow = pair
    return f"{first}-{second}-{'check' if check else 'install'}-{delay}{'-slow' if slow else ''}"


@pytest.mark.parametrize("pair", PAIRS, ids=pair_id)
def test_pairs_started_at_once_make_exactly_one_run(rec, make_package, pair):
    first, second, check, delay, slow = pair
    args = CHECK if check else INSTALL
    if slow:
        rec.fail("tftp", 1)
    script = " ".join([
        start(first, args, "a"),
        f"sleep {delay};" if delay != "0" else "",
        start(second, args, "b"),
        "wait;",
        "for x in a b; do echo \"== $x $(cat /tmp/$x.status)\"; cat /tmp/$x.out; done",
    ])
    boot = rec.shell(script, servers=[TFTP({"Program.bin": make_package()})], timeout=60)
    found = re.findall(r"== ([ab]) (\d+)\n(.*?)(?=== [ab] |\Z)", boot.stdout, re.S)
    parts = {name: (int(status), out) for name, status, out in found}
    assert set(parts) == {"a", "b"}, boot.stdout
    refused = [k for k, (status, out) in parts.items() if out == REFUSAL]
    assert len(refused) == 1, boot.stdout
    assert parts[refused[0]][0] == 255
    ran = "b" if refused == ["a"] else "a"
    status, out = parts[ran]
    assert len(started_runs(boot)) == 1, boot.stdout
    assert out.count("Start update process: ") == 1
    # One RAM copy, one fetch: the refused one touched nothing.
    assert len(boot.tools("tftp")) == (2 if slow else 1)
    assert len([argv for argv in boot.tools("cp")
                if re.fullmatch(private_path("memupdate"), argv[-1])]) == 1
    if check:
        assert status == 0, out
        assert "Begin to start watch!\n" in out
        assert boot.sigterms() == []
        assert boot.rmc == []
        # The passed check keeps its package for the installation.
        assert "/tmp/Program.bin" in boot.tmp
        assert flash_writes(boot) == []
    else:
        assert status == 0, out
        assert "Update success. System reboot now..." in out
        assert len(boot.sigterms()) == 3
        # One installation: the package's kernel and program, written once each.
        writes = [m for m in boot.messages
                  if m.startswith(("/tmp/busybox flashcp ", "/usr/sbin/nandwrite "))]
        assert len(writes) == 2, writes


def test_a_run_from_the_ram_copy_keeps_the_lock(rec, make_package):
    """The re-executed image holds the lock it inherited: a start while it
    fetches is refused, and it never refuses itself."""
    rec.fail("tftp", 1)  # the first fetch fails: the run lives past its 1 s pause
    script = (f"update {CHECK} > /tmp/a.out 2>&1 & "
              "while ! pidof memupdate > /dev/null; do sleep 0.01; done; sleep 0.2; "
              f"update {CHECK}; echo second=$?; wait $!; echo first=$?; cat /tmp/a.out; "
              "ls -d /tmp/memupdate /tmp/update.run.* 2>&1")
    boot = rec.shell(script, servers=[TFTP({"Program.bin": make_package()})])
    out = boot.stdout
    assert REFUSAL + "second=255\n" in out
    assert "first=0\n" in out
    assert out.count("Start update process: ") == 1
    # The copy's private folder went once the copy was in place.
    assert "/tmp/update.run.*: No such file" in out


@pytest.mark.parametrize("blocker,what", [
    ("mkdir /tmp/update.lock", "is not a regular file"),
    ("ln -s /tmp/elsewhere /tmp/update.lock", "is a symbolic link"),
    ("mkfifo /tmp/update.lock", "is not a regular file"),
    ("touch /tmp/update.lock; chmod 622 /tmp/update.lock", "is writable by other users"),
], ids=["folder", "symlink", "fifo", "writable"])
def test_anything_but_a_lock_file_at_the_lock_name_is_refused(rec, make_package, blocker, what):
    """The lock's name taken by something that is no lock file of root's: every
    start is refused at once with its own code, and nothing is touched (a
    planted link is not followed, a FIFO does not block the open)."""
    script = (f"{blocker}; update {CHECK}; echo status=$?; ls /tmp/elsewhere 2>&1")
    boot = rec.shell(script, servers=[TFTP({"Program.bin": make_package()})], timeout=20)
    out = boot.stdout
    assert out.startswith(f"Update refused: /tmp/update.lock {what}; it is no lock file of "
                          "this command.\nstatus=245\n"), out
    assert "/tmp/elsewhere: No such file" in out
    assert started_runs(boot) == [] and boot.tools("tftp") == []
    assert boot.duration < 5


# ---- signals ----------------------------------------------------------------------

def test_a_reader_that_quits_does_not_end_the_run(rec, make_package):
    script = (f"(update {CHECK}; echo $? > /tmp/status) | head -c 10; echo; "
              "echo status=$(cat /tmp/status)")
    boot = rec.shell(script, servers=[TFTP({"Program.bin": make_package()})])
    assert "status=0\n" in boot.stdout, boot.stdout
    # The log went on after the console was gone, to the end of the run.
    assert "done!" in boot.messages
    assert "Begin to start watch!" in boot.messages
    assert any(m.startswith("Read head crc: ") for m in boot.messages)
    assert "Board Compatible" in boot.messages


@pytest.mark.parametrize("target", ["process", "group"])
def test_a_hang_up_does_not_end_the_run(rec, make_package, target):
    rec.fail("tftp", 1)  # the first fetch fails: the hang-up comes in the retry pause
    kill = "kill -HUP $pid" if target == "process" else "kill -HUP -$pid"
    script = (f"setsid update {CHECK} > /tmp/out 2>&1 & pid=$!; "
              "while ! pidof memupdate > /dev/null; do sleep 0.01; done; sleep 0.3; "
              f"{kill}; wait $pid; echo status=$?; cat /tmp/out")
    boot = rec.shell(script, servers=[TFTP({"Program.bin": make_package()})])
    assert "status=0\n" in boot.stdout, boot.stdout
    assert "done!\n" in boot.stdout


@pytest.mark.parametrize("signal,status", [("INT", 130), ("TERM", 143)])
@pytest.mark.parametrize("check", [True, False], ids=["check", "install"])
def test_a_stop_during_the_fetch_ends_the_run_and_its_client(rec, signal, status, check):
    """Before the recorder's applications are stopped nothing is written: a
    Ctrl-C or SIGTERM ends the run at once, and the fetch (in the process:
    its connection) with it."""
    args = "-ftp 127.0.0.1 all" + (" -check" if check else "")
    script = (f"update {args} > /tmp/out 2>&1 & pid=$!; "
              "while [ ! -e /tmp/ftp.connected ]; do sleep 0.01; done; "
              f"kill -{signal} $pid; wait $pid; echo status=$?; sleep 0.3; "
              "[ -e /tmp/ftp.closed ] && echo closed; cat /tmp/out")
    boot = rec.shell(script, servers=[StalledFTP()], timeout=30)
    out = boot.stdout
    assert f"status={status}\n" in out, out
    assert "closed\n" in out
    assert boot.sigterms() == []
    assert flash_writes(boot) == []


@pytest.mark.parametrize("signal,status,number", [("INT", 130, 2), ("TERM", 143, 15),
                                                  ("QUIT", 131, 3)])
def test_a_stop_after_the_applications_are_stopped_waits_for_the_installation(
        rec, make_package, signal, status, number):
    """The signal comes while the recorder's applications are being stopped:
    it is held until the installation step has ended, then ends the run."""
    killall = rec.host_path("/bin/killall")
    killall.unlink()
    rec.write_file("/bin/killall", "#!/bin/sh\n"
                   f"if [ \"$1\" = daemon ]; then kill -{signal} $(pidof memupdate); sleep 0.3; fi\n"
                   "echo \"$@\" >> /tmp/killall.args\n", mode=0o755)
    script = (f"update {INSTALL} > /tmp/out 2>&1; echo status=$?; cat /tmp/out; "
              "cat /tmp/killall.args")
    boot = rec.shell(script, servers=[TFTP({"Program.bin": make_package()})], timeout=60)
    out = boot.stdout
    assert f"status={status}\n" in out, out
    # The killall ran to its end, and the installation after it to its end
    # too: the signal is honoured only then.
    assert "daemon core\n" in out
    stopped = out.index(f"Stopped by signal {number} ")
    assert "Write flash over." in out[:stopped]
    assert boot.sigterms() == []


# ---- stalled server ---------------------------------------------------------------

def test_stalled_ftp_server_leaves_no_client_after_the_run(rec):
    """The watch's give-up after a stall is tested in the recorder with a short
    period (unit_sequence, InRecorderStall); here the run is stopped by the
    caller while the fetch hangs, without a console: no connection outlives it."""
    script = ("update -ftp 127.0.0.1 all -check < /dev/null > /tmp/out 2>&1 & pid=$!; "
              "while [ ! -e /tmp/ftp.connected ]; do sleep 0.01; done; sleep 0.2; "
              "kill -TERM $pid; wait $pid; sleep 0.3; [ -e /tmp/ftp.closed ] && echo closed; "
              "echo processes=$(pidof memupdate update); cat /tmp/out")
    boot = rec.shell(script, servers=[StalledFTP()], timeout=30)
    assert "closed\nprocesses=\n" in boot.stdout, boot.stdout
    assert flash_writes(boot) == []


# ---- the log folder missing -------------------------------------------------------

@pytest.mark.parametrize("method", ["tftp", "ftp"])
def test_checks_pass_without_the_log_folder(rec, make_package, method):
    log_dir = rec.host_path("/var/log")
    for f in log_dir.iterdir():
        f.unlink()
    log_dir.rmdir()
    package = make_package()
    if method == "tftp":
        server = TFTP({"Program.bin": package})
        args = ["-tftp", "127.0.0.1", "all", "-check"]
    else:
        server = FTP({"Program.bin": package}, user="ops", password="pw")
        args = ["-ftp", "127.0.0.1", "all", "-check", "-u", "ops", "-p", "pw"]
    boot = rec.update(*args, servers=[server])
    out = boot.stdout
    assert boot.status == 0, out
    assert "Open log file /var/log/update.log failed\n" in out
    for line in ("Start update process: ", "loading Program.bin....\n", "done!\n",
                 "Begin to start watch!\n", "Image version B1021 "):
        assert line in out
    # The TFTP client ran once; FTP runs in the process.
    assert len(boot.tools("tftp")) == (1 if method == "tftp" else 0)
    assert boot.tools("ftpget") == []
    assert not log_dir.exists()


def test_client_errors_stay_on_the_console_without_a_log(rec):
    log_dir = rec.host_path("/var/log")
    for f in log_dir.iterdir():
        f.unlink()
    log_dir.rmdir()
    boot = rec.update("-tftp", "127.0.0.1", "all", "-check", servers=[TFTP({})])
    assert boot.status == 255
    assert "load bin file failed! please try again!\n" in boot.stdout
    # The client ran (three times) and its own complaints reached the console.
    assert len(boot.tools("tftp")) == 3
    assert "tftp" in boot.stderr


# ---- over-long values -------------------------------------------------------------

@pytest.mark.parametrize("case", [
    dict(name="path_field", args=["-tftp", "127.0.0.1", "-P", "d" * 600, "all", "-check"],
         line="The value of -P is too long: 600 characters, at most 511\n"),
    dict(name="path_with_name", args=["-tftp", "127.0.0.1", "-P", "d" * 505, "all", "-check"],
         line="The package path is too long: 517 characters, at most 511\n"),
    dict(name="local_folder", args=["-local", "/mnt/" + "l" * 500, "all", "-check"],
         line="The package path is too long: 517 characters, at most 511\n"),
    dict(name="user", args=["-ftp", "127.0.0.1", "all", "-check", "-u", "u" * 40],
         line="The value of -u is too long: 40 characters, at most 31\n"),
    dict(name="password", args=["-ftp", "127.0.0.1", "all", "-check", "-p", "p" * 32],
         line="The value of -p is too long: 32 characters, at most 31\n"),
    dict(name="ftp_command", args=["-ftp", "127.0.0.1", "-P", "'" * 100, "all", "-check",
                                   "-u", "'" * 31, "-p", "'" * 31],
         line="The fetch command is too long: "),
], ids=lambda c: c["name"])
def test_over_long_values_are_refused_before_anything_runs(rec, case):
    log_before = rec.log_text()
    boot = rec.update(*case["args"])
    assert boot.status == 255
    assert case["line"] in boot.stdout
    # Nothing ran: no client, no RAM copy, no log line, no reboot.
    assert boot.journal == []
    assert rec.log_text() == log_before
    assert boot.sigterms() == []


# ---- clean-up ---------------------------------------------------------------------

def test_passed_local_check_keeps_the_users_package(rec, make_package):
    rec.write_file("/opt/Program.bin", make_package().read_bytes())
    boot = rec.shell("cp /opt/Program.bin /tmp/Program.bin && "
                     "update -local /tmp all -check; echo status=$?")
    assert "status=0\n" in boot.stdout, boot.stdout
    assert "/tmp/Program.bin" in boot.tmp
    assert "/tmp/update_rate.log" not in boot.tmp


def test_failed_local_check_keeps_the_users_package(rec, make_package):
    rec.write_file("/opt/Program.bin", make_package(crc="wrong").read_bytes())
    boot = rec.shell("cp /opt/Program.bin /tmp/Program.bin && "
                     "update -local /tmp all -check; echo status=$?")
    assert "status=252\n" in boot.stdout, boot.stdout
    assert "/tmp/Program.bin" in boot.tmp
