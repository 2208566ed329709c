"""Handing an installation over to the update tool that the package carries:
the launch, the package's directory and second name, the parameters, the
checksum tested before anything out of the package runs, and the RAM copy of
the running tool."""

import re
import shlex
import stat

import pytest

from vrec.servers import TFTP

from e2e_util import assert_flash

import test_install
from test_install import full_package, payload, published

from e2e_util import private_path

# The installation tests' board and recorder.
board = test_install.board
rec = test_install.rec

# What the stand-in tool records, on the recorder's disk.
RECORD = "/var/standin.args"
NLINK = "/var/standin.nlink"
MAIN_SLOTS = (4, 5, 6, 11, 12)
CRC_FAILED = 252  # -4, the checksum failure, as an exit status


def standin(status=0, script=""):
    """An update tool that records its arguments (one a line) and how many
    names the package has while it runs, runs script and exits with status."""
    return (f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {RECORD}\n"
            f"stat -c %h \"$3/Program.bin\" > {NLINK} 2>/dev/null\n{script}\nexit {status}\n"
            ).encode()


# A successful child removes the package it installed from; so does this one.
REMOVES_PACKAGE = 'rm -f "$3/Program.bin"'


def package_with_tool(tmp_path, board, tool, **kw):
    return full_package(tmp_path, board, extra={board.web_index + 3: tool}, **kw)


def launch_line(dir_word, para):
    return f"chmod +x /tmp/busybox; /tmp/busybox update -local {dir_word} {para} -loop"


def ram_copies(boot):
    """The copies of the running tool for "/tmp/memupdate" (made in a private
    folder of the run, then renamed into place)."""
    return [argv[2] for argv in boot.tools() if argv[:2] == ["sh", "-c"]
            and re.fullmatch(r"cp  -f .* " + private_path("memupdate"), argv[2])]


def launches(boot):
    return [argv[2] for argv in boot.tools() if argv[:2] == ["sh", "-c"]
            and argv[2].startswith("chmod +x /tmp/busybox")]


def recorded(rec):
    try:
        return rec.read_file(RECORD).decode().splitlines()
    except FileNotFoundError:
        return None


def tftp(rec, package, *words, **kw):
    return rec.update("-tftp", "127.0.0.1", *words, servers=[TFTP({"Program.bin": package})],
                      timeout=180, **kw)


def test_real_tool_installs_the_all_run(rec, board, tmp_path, update_binary):
    tool = update_binary.read_bytes()
    package = package_with_tool(tmp_path, board, tool)
    before = {slot: rec.read_flash(board.device(slot)) for slot in MAIN_SLOTS if board.has(slot)}
    boot = tftp(rec, package, "all")
    assert boot.ended == "exit" and boot.status == 0, boot.stdout[-3000:]
    line = launch_line("/tmp/", "all  -w")
    assert launches(boot) == [line]
    assert line in boot.messages
    assert f"Launch update cmd ({line})\n" in boot.stdout
    # The child, started from "/tmp/busybox", installs by itself.
    assert "Start update process: update -local /tmp/ all -w -loop " in boot.messages
    assert boot.tmp["/tmp/busybox"]["size"] == len(tool)
    assert boot.tmp["/tmp/busybox"]["mode"] & stat.S_IXUSR
    for slot, data in before.items():
        assert_flash(rec, board.device(slot),
                     board.written(slot, data, payload(slot, 5000 + 97 * slot)), str(slot))
    # After the child the package is under its name again: moved back when
    # the child removed it, or found in place, its second name then removed.
    messages = boot.messages
    made = messages.index("create hard link /tmp//lnAll.bin success")
    back = [i for i, m in enumerate(messages) if m in (
        "rename /tmp//lnAll.bin to /tmp//Program.bin success",
        "remove /tmp//lnAll.bin: /tmp//Program.bin still in place")]
    assert len(back) == 1 and made < messages.index(line) < back[0]
    assert "/tmp//lnAll.bin" not in boot.tmp and "/tmp/lnAll.bin" not in boot.tmp
    # The parent ends as after an update of its own: 20, the child's values,
    # its own end, the reboot.
    assert published(boot) == [20, 60, 65, 70, 80, 85, 90, 95, 99, 100, 99, 100]
    assert "update all success!\n" in boot.stdout  # the child's result lines
    assert "Update success. System reboot now..." in boot.stdout
    assert len(boot.sigterms()) == 3


def test_real_tool_does_not_hand_unknown_words_over_again(rec, board, tmp_path, update_binary):
    package = package_with_tool(tmp_path, board, update_binary.read_bytes())
    before = {slot: rec.read_flash(board.device(slot)) for slot in MAIN_SLOTS if board.has(slot)}
    boot = tftp(rec, package, "all", "-newword")
    assert launches(boot) == [launch_line("/tmp/", "all -newword ")]
    assert "unknown arguments for the package's update tool: -newword \n" in boot.stdout
    assert boot.status == 255
    for slot, data in before.items():
        assert rec.read_flash(board.device(slot)) == data


@pytest.mark.parametrize("words, tail", [
    pytest.param(("-newword",), ["-newword"], id="one-word"),
    pytest.param(("-x", "two words", "it's"), ["-x", "two words", "it's"], id="quoted-words"),
])
def test_unknown_words_hand_the_command_line_over(rec, board, tmp_path, words, tail):
    tool = standin(0)
    package = package_with_tool(tmp_path, board, tool)
    boot = tftp(rec, package, "all", *words)
    assert boot.status == 0, boot.stdout
    args = recorded(rec)
    assert args[:4] == ["update", "-local", "/tmp/", "all"]
    assert args[-len(tail) - 1:] == tail + ["-loop"]
    assert boot.tmp["/tmp/busybox"]["size"] == len(tool)
    # No log is open on this path: the launch shows on the console only.
    [line] = launches(boot)
    assert f"Launch update cmd ({line})\n" in boot.stdout


def test_package_without_a_tool_ends_the_hand_over(rec, board, tmp_path):
    package = package_with_tool(tmp_path, board, b"x", lengths={board.web_index + 3: 0})
    boot = tftp(rec, package, "all", "-newword")
    assert boot.status == 255
    assert "RelocateUpdate failed.\n" in boot.stdout
    assert published(boot)[-1] == 101
    assert launches(boot) == [] and "/tmp/busybox" not in boot.tmp


@pytest.mark.parametrize("words, para", [
    pytest.param(("all",), "all  -w", id="all"),
    pytest.param(("all", "-force"), "all  -f -w", id="all-forced"),
    pytest.param(("uboot",), "uboot  -w", id="uboot"),
    pytest.param(("uboot", "-force"), "uboot  -f -w", id="uboot-forced"),
])
def test_run_parameters(rec, board, tmp_path, words, para):
    package = package_with_tool(tmp_path, board, standin(0))
    boot = tftp(rec, package, *words, "-wait")
    assert boot.status == 0, boot.stdout
    assert f"after encode, szUpdatePara: {para}\n" in boot.stdout
    assert launches(boot) == [launch_line("/tmp/", para)]
    assert recorded(rec) == ["update", "-local", "/tmp/", *para.split(), "-loop"]
    # The child asks its own questions: the parent asks none.
    assert "risk to update u-boot" not in boot.stdout
    assert published(boot)[0] == 20
    assert boot.sigterms() == []


@pytest.mark.parametrize("where", ["tmp", "relocated", "tmpfs", "link-exists", "package-kept"])
def test_package_directory_and_link(rec, board, tmp_path, where):
    # The stand-in removes the package as a successful child does, except
    # where it keeps it (a tool that leaves the package where it was).
    package = package_with_tool(
        tmp_path, board, standin(0, "" if where == "package-kept" else REMOVES_PACKAGE))
    rec.write_file("/var/pkg/Program.bin", package.read_bytes())
    servers = []
    if where == "tmp":
        script = "update -tftp 127.0.0.1 all -wait"
        servers = [TFTP({"Program.bin": package})]
        dir_, link = "/tmp/", "/tmp//lnAll.bin"
    elif where == "relocated":  # "/var" lies on the recorder's disk, not in memory
        script = "update -local /var/pkg all -wait"
        dir_, link = "/tmp", "/tmp/lnAll.bin"
    else:
        script = ("mkdir /tmp/pkg && cp /var/pkg/Program.bin /tmp/pkg/ && "
                  + ("echo keep > /tmp/pkg/lnAll.bin && " if where == "link-exists" else "")
                  + "update -local /tmp/pkg all -wait")
        dir_, link = "/tmp/pkg/", "/tmp/pkg//lnAll.bin"
    boot = rec.shell(script + "; echo status=$?", servers=servers, timeout=180)
    assert "status=0" in boot.stdout, boot.stdout
    assert launches(boot) == [launch_line(dir_, "all  -w")]
    relocation = "update relocate /var/pkg/Program.bin -> /tmp/Program.bin"
    assert (relocation in boot.messages) == (where == "relocated")
    package_path = f"{dir_}/Program.bin"
    if where == "link-exists":
        # Left alone: no link made, nothing moved back.
        assert rec.read_file(NLINK).decode().strip() == "1"
        assert not any("create hard link" in m for m in boot.messages)
        assert boot.tmp["/tmp/pkg/lnAll.bin"]["size"] == 5
        assert "/tmp/pkg/Program.bin" not in boot.tmp
    else:
        assert rec.read_file(NLINK).decode().strip() == "2"
        assert f"create hard link {link} success" in boot.messages
        if where == "package-kept":
            assert f"remove {link}: {package_path} still in place" in boot.messages
        else:
            assert f"rename {link} to {package_path} success" in boot.messages
        assert link.replace("//", "/") not in boot.tmp
    if where in ("tmpfs", "package-kept"):
        assert boot.tmp["/tmp/pkg/Program.bin"]["size"] == len(package.read_bytes())
    if where == "relocated":
        assert rec.read_file("/var/pkg/Program.bin") == package.read_bytes()


def test_child_failure_is_the_run_result(rec, board, tmp_path):
    package = package_with_tool(tmp_path, board, standin(3))
    boot = tftp(rec, package, "all", "-force")
    line = launch_line("/tmp/", "all  -f -w")
    assert boot.status == 3
    assert f"Launch update cmd ({line}) failed\n" in boot.stdout
    assert "update All.bin failed! ulRet=3\n" in boot.stdout
    assert published(boot)[-1] == 101
    assert len(boot.sigterms()) == 3  # a failed update reboots


@pytest.mark.parametrize("force", [False, True], ids=["plain", "forced"])
@pytest.mark.parametrize("path", ["run", "unknown-word"])
def test_damaged_package_never_runs_its_tool(rec, board, tmp_path, path, force):
    package = package_with_tool(tmp_path, board, standin(0), crc="wrong")
    words = ["all"] + (["-newword"] if path == "unknown-word" else []) + (
        ["-force"] if force else [])
    boot = tftp(rec, package, *words, "-wait")
    assert boot.status == CRC_FAILED
    assert "update check crc failed.\n" in boot.stdout
    assert recorded(rec) is None
    assert launches(boot) == [] and "/tmp/busybox" not in boot.tmp
    assert published(boot)[-1] == 101
    assert [op for op in boot.mtdlog if op.get("op") in ("erase", "write")] == []


@pytest.mark.parametrize("name", ["/tmp/memupdate", "/tmp/busybox"])
def test_copies_in_tmp_do_not_copy_themselves(rec, board, tmp_path, name):
    package = full_package(tmp_path, board, custom=False)
    before = rec.read_flash(board.device(4))
    command = f"{name} update" if name == "/tmp/busybox" else name
    boot = rec.shell(f"cp /bin/update {name} && {command} -tftp 127.0.0.1 uImage -loop -wait; "
                     "echo status=$?", servers=[TFTP({"Program.bin": package})], timeout=180)
    assert "status=0" in boot.stdout, boot.stdout
    assert ram_copies(boot) == []
    assert_flash(rec, board.device(4), board.written(4, before, payload(4, 5000 + 97 * 4)))


@pytest.mark.parametrize("length, refused", [(63, False), (64, True)])
def test_executable_path_length(rec, board, tmp_path, length, refused):
    package = full_package(tmp_path, board, custom=False)
    folder = "/tmp/" + "d" * (length - len("/tmp/") - len("/update"))
    path = f"{folder}/update"
    assert len(path) == length
    boot = rec.shell(f"mkdir -p {folder} && cp /bin/update {path} && "
                     f"{path} -tftp 127.0.0.1 uImage -loop -wait; echo status=$?",
                     servers=[TFTP({"Program.bin": package})], timeout=180)
    copies = ram_copies(boot)
    if refused:
        assert "read update link failed, error: File name too long\n" in boot.stdout
        assert "status=255" in boot.stdout
        assert copies == []
        assert [op for op in boot.mtdlog if op.get("op") in ("erase", "write")] == []
    else:
        assert "status=0" in boot.stdout, boot.stdout
        assert len(copies) == 1 and copies[0].startswith(f"cp  -f {path} /tmp/update.run.")


def test_real_tool_asks_the_boot_loader_question_itself(rec, board, tmp_path, update_binary):
    package = package_with_tool(tmp_path, board, update_binary.read_bytes())
    before = rec.read_flash(board.device(1))
    boot = tftp(rec, package, "uboot", "-wait", stdin=b"y\r")
    assert boot.status == 0, boot.stdout[-3000:]
    assert launches(boot) == [launch_line("/tmp/", "uboot  -w")]
    # Asked once, by the child that installs, on the recorder's console.
    assert boot.stdout.count("warning: it will be a risk to update u-boot!") == 1
    assert_flash(rec, board.device(1), board.written(1, before, payload(1, 5000 + 97)))


@pytest.mark.parametrize("words", [("all",), ("all", "-newword")], ids=["run", "unknown-word"])
def test_directory_that_would_name_another_package(rec, board, tmp_path, words):
    """A package under ".../Program.bin.old/" whose directory, cut at the
    first "Program.bin", would be "/tmp/pkg/", where another package lies."""
    package = package_with_tool(tmp_path, board, standin(0))
    rec.write_file("/var/pkg/Program.bin", package.read_bytes())
    boot = rec.shell("mkdir -p /tmp/pkg/Program.bin.old && echo other > /tmp/pkg/Program.bin && "
                     "cp /var/pkg/Program.bin /tmp/pkg/Program.bin.old/ && "
                     f"update -local /tmp/pkg/Program.bin.old {' '.join(words)} -wait; "
                     "echo status=$?", timeout=180)
    if "-newword" in words:
        assert "status=255" in boot.stdout
        assert "update invalid bin file /tmp/pkg/Program.bin.old/Program.bin (its directory " \
            "would name another file)\n" in boot.stdout
        assert recorded(rec) is None and launches(boot) == []
    else:
        # Relocated: the tool is started on the package that was checked.
        assert "status=0" in boot.stdout, boot.stdout
        assert ("update relocate /tmp/pkg/Program.bin.old/Program.bin -> /tmp/Program.bin"
                in boot.messages)
        assert launches(boot) == [launch_line("/tmp", "all  -w")]
    assert boot.tmp["/tmp/pkg/Program.bin"]["size"] == 6


@pytest.mark.parametrize("words, folder, tail, logged", [
    # A run handed to the package's tool: the parameters of the run.
    pytest.param(("all",), None, "-local /tmp/ all  -w -loop", True, id="run"),
    # Words this tool does not know, with the log not yet open.
    pytest.param(("all", "-newopt", "x1"), None, "-local /tmp/ all -w -newopt x1  -loop", False,
                 id="ordinary-words"),
    pytest.param(("all", "-opt=a,b:c@d%e+f", "two words", "it's", "$(reboot)", ""), None,
                 "-local /tmp/ all -w -opt=a,b:c@d%e+f 'two words' 'it'\\''s' '$(reboot)' ''  -loop",
                 False, id="unusual-words"),
    pytest.param(("all",), "/tmp/my pkg", "-local '/tmp/my pkg/' all  -w -loop", True,
                 id="unusual-directory"),
    # A check-only run is handed over as one.
    pytest.param(("all", "-check", "-newopt"), None, "-local /tmp/ all -w -check -newopt  -loop",
                 False, id="check-only"),
    pytest.param(("all", "-newopt"), "/tmp/my pkg", "-local '/tmp/my pkg/' all -w -newopt  -loop",
                 False, id="unusual-directory-and-word"),
])
def test_hand_over_texts(rec, board, tmp_path, words, folder, tail, logged):
    """The launch line as the shell runs it, on the console and in the log:
    ordinary words and paths as they are, only unusual ones quoted, and the
    tool given every word unchanged."""
    package = package_with_tool(tmp_path, board, standin(0))
    method = ("-tftp", "127.0.0.1") if folder is None else ("-local", folder)
    command = " ".join(shlex.quote(w) for w in ("update", *method, *words, "-wait"))
    if folder is None:
        boot = rec.shell(f"{command}; echo status=$?", servers=[TFTP({"Program.bin": package})],
                         timeout=180)
    else:
        rec.write_file("/var/pkg/Program.bin", package.read_bytes())
        boot = rec.shell(f"mkdir -p {shlex.quote(folder)} && cp /var/pkg/Program.bin "
                         f"{shlex.quote(folder)}/ && {command}; echo status=$?", timeout=180)
    assert "status=0" in boot.stdout, boot.stdout
    line = f"chmod +x /tmp/busybox; /tmp/busybox update {tail}"
    assert launches(boot) == [line]
    assert f"Launch update cmd ({line})\n" in boot.stdout
    assert (line in boot.messages) == logged
    assert (f"Launch update cmd ({line})" in boot.messages) == logged
    # The shell handed the tool the words as they were given.
    directory = "/tmp/" if folder is None else folder + "/"
    unknown = [w for w in words if w != "all"]
    flags = ["-w"] if logged else ["-w", *unknown]
    assert recorded(rec) == ["update", "-local", directory, "all", *flags, "-loop"]
