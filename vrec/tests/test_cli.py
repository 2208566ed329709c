"""The command line for people: create a recorder, run in it, look at it."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import write_package

REPO = Path(__file__).resolve().parents[2]


def vrec(*args, check=True):
    p = subprocess.run([sys.executable, "-m", "vrec", *map(str, args)], cwd=REPO, capture_output=True, text=True)
    if check and p.returncode != 0:
        raise AssertionError(f"vrec {args} exited {p.returncode}: {p.stderr}")
    return p


def test_create_run_and_look(tmp_path, update_binary):
    root = tmp_path / "rec"
    vrec("create", root, "--profile", "4", "--board-type", "DXS-N7204", "--version", r"PUB:R3119\nINN:X1\n",
         "--bad-block", "mtd5:0x10000", "--nvram", "ethaddr=00:01")
    image = tmp_path / "kernel.img"
    image.write_bytes(b"K" * 5000)
    (tmp_path / "srv").mkdir()
    (tmp_path / "srv" / "Program.bin").write_bytes(b"P" * 3000)
    run = vrec("run", root, "--tftp", tmp_path / "srv", "--daemon", "core", "--", "sh", "-c",
               "cat /proc/board_type /.version; flash_eraseall /dev/mtd4 >/dev/null 2>&1;"
               " dd if=/dev/zero bs=1 count=0 2>/dev/null; /.vrec/tools/vrec-mtdctl erase /dev/mtd4 0 0x10000;"
               " /.vrec/tools/vrec-mtdctl erase /dev/mtd4 0x10000 0x10000;"
               " tftp -g -r Program.bin -l /tmp/p 127.0.0.1 2>/dev/null && wc -c < /tmp/p; pidof core >/dev/null && echo core;"
               " exit 3", check=False)
    assert run.returncode == 3
    assert run.stdout.split() == ["DXS-N7204", "PUB:R3119", "INN:X1", "ok", "ok", "3000", "core"]
    assert "[vrec] boot 1 ended: exit 3" in run.stderr
    assert "/dev/mtd4 erase 0x10000+0x10000 errno 0" in vrec("mtdlog", root).stdout

    vrec("write", root, "mtd4", image)
    show = vrec("show", root, "--compare", f"mtd4={image}", "--compare", f"mtd5={image}@100+10").stdout
    assert "profile 4, NOR flash of 0x800000 bytes" in show
    assert "bad blocks at 0x210000" in show
    lines = {line.split()[0]: line for line in show.splitlines() if line.startswith("/dev/mtd")}
    assert "EQUALS the given data" in lines["/dev/mtd4"]
    assert "erased, DIFFERS from the given data" in lines["/dev/mtd5"]

    assert vrec("read", root, "mtd4", "--length", "4").stdout == "KKKK"
    journal = vrec("journal", root, "--tool", "tftp").stdout
    assert journal.strip() == "boot 1 pid " + journal.split()[3] + " tftp -g -r Program.bin -l /tmp/p 127.0.0.1"
    assert vrec("nvram", root, "--set", "a=b").stdout.splitlines() == ["ethaddr:00:01", "a:b"]
    vrec("fail", root, "cat", "1", "--status", "7")
    assert vrec("run", root, "-q", "--", "cat", "/.version", check=False).returncode == 7


# Mistakes on the command line: each is one line on standard error and status
# 2, never a traceback. "ROOT" is a recorder that exists.
BAD_INPUT = [
    ("create NEW --profile 9", "vrec: --profile 9: no board profile (0-8)"),
    ("create NEW --version-file /nonexistent/v", "vrec: --version-file /nonexistent/v: No such file"),
    ("create NEW --unlock EFROB", "vrec: --unlock: no errno 'EFROB'"),
    ("create NEW --bad-block mtd5:x", "vrec: --bad-block 'mtd5:x': expected [DEVICE:]OFFSET"),
    ("create NEW --nvram novalue", "vrec: --nvram 'novalue': expected NAME=VALUE"),
    ("create ROOT", "vrec: ROOT already holds a recorder"),
    ("run ROOT --fault bogus -- true", "vrec: --fault 'bogus': expected DEV:OP"),
    ("run ROOT --fault mtd4:frob -- true", "vrec: --fault 'mtd4:frob': no operation 'frob'"),
    ("run ROOT --fault mtd99:write -- true", "vrec: no MTD device 'mtd99'"),
    ("run ROOT --fault mtd4:write:x -- true", "vrec: --fault 'mtd4:write:x': NTH and COUNT are numbers"),
    ("run ROOT --powercut 3:mtd4:read -- true", "vrec: --powercut '3:mtd4:read': OP is erase or write"),
    ("run ROOT --tftp /nonexistent -- true", "vrec: --tftp /nonexistent: no such file or folder"),
    ("run ROOT --ftp-login nobody --ftp /etc/hostname -- true", "vrec: --ftp-login 'nobody': expected USER:PASSWORD"),
    ("run ROOT --fault-plan /etc/hostname -- true", "vrec: --fault-plan needs --fault-http"),
    ("run ROOT --update-bin /etc/hostname -- true", "vrec: --update-bin /etc/hostname: not an ELF executable"),
    ("run ROOT --update-bin /nonexistent -- true", "vrec: --update-bin /nonexistent: no such file"),
    ("run ROOT --timeout 0 -- true", "vrec: --timeout 0.0: a number of seconds above 0"),
    ("run /nonexistent -- true", "vrec: /nonexistent: no such folder"),
    ("run /etc -- true", "vrec: /etc is not a recorder root"),
    ("fail ROOT notatool 2", "vrec: no tool 'notatool' on the recorder"),
    ("fail ROOT cat -1", "vrec: argument times: not a count: '-1'"),
    ("show ROOT --compare mtd4", "vrec: --compare 'mtd4': expected DEVICE=FILE"),
    ("show ROOT --compare mtd4=/nonexistent", "vrec: --compare /nonexistent: No such file"),
    ("show ROOT -- ls", "vrec: a command after -- is for run, not show"),
    ("journal ROOT --boot first", "vrec: --boot 'first': all, last or a boot number"),
    ("read ROOT mtd4 -o /nonexistent/out", "vrec: -o /nonexistent/out: No such file"),
    ("frob ROOT", "vrec: argument cmd: invalid choice: 'frob'"),
    ("", "vrec: the following arguments are required: cmd"),
]


@pytest.fixture(scope="module")
def cli_root(tmp_path_factory):
    root = tmp_path_factory.mktemp("cli") / "rec"
    vrec("create", root)
    return root


@pytest.mark.parametrize("args, message", BAD_INPUT, ids=[a or "nothing" for a, _ in BAD_INPUT])
def test_bad_input_is_one_line_and_status_2(cli_root, tmp_path, args, message):
    words = [w.replace("ROOT", str(cli_root)).replace("NEW", str(tmp_path / "new")) for w in args.split()]
    p = vrec(*words, check=False)
    assert p.returncode == 2, p.stderr
    lines = p.stderr.splitlines()
    assert len(lines) == 1, p.stderr
    assert lines[0].startswith(message.replace("ROOT", str(cli_root))), p.stderr
    assert not (tmp_path / "new").exists() or args.startswith("create ROOT")


def test_runs_from_any_folder(tmp_path):
    """As a folder ("python3 PATH/vrec"), wherever the caller stands."""
    p = subprocess.run([sys.executable, str(REPO / "vrec"), "create", "rec", "--profile", "4"],
                       cwd=tmp_path, capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith(f"recorder root {tmp_path / 'rec'}: profile 4")


def test_a_closed_pipe_ends_it_quietly(tmp_path):
    root = tmp_path / "rec"
    vrec("create", root)
    entry = json.dumps({"boot": 1, "pid": 7, "tool": "cat", "argv": ["cat", "/proc/mtd"]})
    (root / ".vrec" / "journal").write_text((entry + "\n") * 20000)
    p = subprocess.Popen([sys.executable, "-m", "vrec", "journal", str(root)], cwd=REPO,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert p.stdout.read(10) == b"boot 1 pid"
    p.stdout.close()
    _, err = p.communicate(timeout=60)
    assert err == b""
    assert p.returncode == 141


def test_a_static_update_binary_is_explained(tmp_path, update_binary):
    source = tmp_path / "static.c"
    source.write_text("int main(void) { return 3; }\n")
    static = tmp_path / "static-update"
    if subprocess.run(["cc", "-static", "-o", str(static), str(source)], capture_output=True).returncode:
        pytest.skip("no static C library to link a static program")
    root = tmp_path / "rec"
    vrec("create", root)
    p = vrec("run", root, "--update-bin", static, "--", "update", check=False)
    assert p.returncode == 3
    assert "is statically linked" in p.stderr and "-check" in p.stderr
    assert "kernel-vm.sh --static" in p.stderr
    plain = vrec("run", root, "--update-bin", update_binary, "--", "true")
    assert "statically linked" not in plain.stderr


def test_the_installed_program_brings_its_version(tmp_path, update_binary):
    pkgtool = Path(update_binary).parent / "pkgtool"
    if not pkgtool.exists():
        pytest.skip(f"no package tool beside {update_binary}")
    (tmp_path / "srv").mkdir()
    (tmp_path / "program.img").write_bytes(b"program" * 1000)
    (tmp_path / "p.desc").write_text("[head]\ninner = V9.0.0.2\npublic = B2002\n[boards]\nBOARD-A\n"
                                     "[image program]\nfile = program.img\n")
    subprocess.run([str(pkgtool), "build", str(tmp_path / "p.desc"), str(tmp_path / "srv" / "Program.bin")],
                   check=True, capture_output=True)
    root = tmp_path / "rec"
    vrec("create", root, "--board-type", "BOARD-A", "--version", r"PUB:B2001\nINN:V9.0.0.1\nBUILD:2026-01-02 03:04:05\n")
    for keep, expected in ((["--keep-version"], "PUB:B2001\nINN:V9.0.0.1\n"), ([], "PUB:B2002\nINN:V9.0.0.2\n")):
        p = vrec("run", root, "-q", "--update-bin", update_binary, "--tftp", tmp_path / "srv", *keep, "--",
                 "update", "-tftp", "127.0.0.1", "program", "-loop", "-wait", "-force", check=False)
        assert p.returncode == 0, p.stdout
        assert (root / ".version").read_text() == expected + "BUILD:2026-01-02 03:04:05\n"
    # A check installs nothing: the version stays.
    vrec("run", root, "-q", "--update-bin", update_binary, "--tftp", tmp_path / "srv", "--",
         "update", "-tftp", "127.0.0.1", "all", "-check", "-force")
    assert (root / ".version").read_text().startswith("PUB:B2002\n")


def test_install_a_factory_package_and_boot_by_the_model(tmp_path, update_binary):
    root = tmp_path / "rec"
    vrec("create", root)
    images = {0: b"U" * 70000, 3: b"K" * 90000, 4: b"P" * 90000}
    package = write_package(tmp_path / "old.bin", "R3120P01", "OLD", images)
    out = vrec("install", root, package, "--uboot-rev", "UB57", "--env").stdout
    assert out.splitlines()[0] == "uboot R3120P01 (70000 bytes) -> /dev/mtd1, environment of 0x80000 bytes"
    assert vrec("show", root).stdout.splitlines()[-1] == (
        "boot model: uboot R3120P01, kernel R3120P01, program R3120P01; starts")
    assert vrec("run", root, "-q", "--", "cat", "/.version").stdout.startswith("PUB:R3120P01\nINN:OLD\n")
    vrec("write", root, "mtd4", package)  # a kernel partition that no longer starts with its image
    run = vrec("run", root, "--", "true", check=False)
    assert run.returncode == 2
    assert run.stderr == "vrec: the recorder does not start: the kernel partition /dev/mtd4 holds no whole image\n"
