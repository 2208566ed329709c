"""What another local user puts into the world-writable "/tmp" before or
during root's update: links at every fixed name the command creates, planted
programs, a planted package, things at the lock's name, a race on the
customisation folder. The root files the links point at stay untouched, no
planted program runs, no planted package is installed, and the update either
goes on correctly or refuses clearly at once.

Each test boots a recorder with a real second user (uid 65534, "/tmp" mode
1777; the second_user fixture, real root only)."""

import io
import re
import zipfile

import pytest

from vrec.servers import HTTP, TFTP

import test_install
from test_install import full_package, payload
from test_custom import install_driver
from test_handover import package_with_tool

from e2e_util import PRIVATE_DIR

board = test_install.board

VICTIM = "/var/victim.txt"  # a root file that planted links point at
VICTIM_TEXT = b"root's own file, to stay as it is\n"
VICTIM_DIR = "/var/victim.d"  # a root folder that a planted /tmp/oem points at
MARK = "/var/ran-as-root"  # what a planted program leaves when root runs it
# A planted program: it would leave its mark if root ran it.
PLANTED_PROGRAM = f"#!/bin/sh\n[ \"$(id -u)\" = 0 ] && echo \"$0 $*\" >> {MARK}\nexit 0\n"
DEVCAP = ('<?xml version="1.0" encoding="UTF-8"?>\n<DevCap>\n<Ui><ACustomCfg SupportLanguage="3"/>'
          '<CurLanguage>1</CurLanguage></Ui>\n</DevCap>\n')
LANGUAGE_FILE = b"@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n$$\r\n"
MANUINFO = b"MAC_ADDRESS:AA:AA:AA:AA:AA:AA\nVENDOR:acme\n"
ADAPTED = b"MAC_ADDRESS:00:11:22:33:44:55\nVENDOR:acme\n"
LOGO = b"\x1f\x8b boot logo"
RES = b"PK resources of the reseller"
URL = "http://127.0.0.1/Program.bin"
REFUSED = "Update refused: /tmp/update.lock {}; it is no lock file of this command.\n"

# The fixed names an installation run creates in "/tmp".
INSTALL_NAMES = ("/tmp/memupdate", "/tmp/busybox", "/tmp/Program.bin", "/tmp/update_rate.log",
                 "/tmp/psResult", "/tmp/custom.zip", "/tmp/bootlogo_non.gz", "/tmp/cfginfo.txt",
                 "/tmp/res_compress.tar.gz")


@pytest.fixture
def rec(make_recorder):
    r = make_recorder(board_type=test_install.BOARD, version=test_install.VERSION,
                      nvram=test_install.NVRAM, devcap=DEVCAP)
    r.write_file(VICTIM, VICTIM_TEXT)
    r.host_path(VICTIM_DIR).mkdir()
    return r


def archive():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("oem/manuinfo.txt", MANUINFO)
        z.writestr("oem/bootlogo_non.gz", LOGO)
        z.writestr("oem/res.zip", RES)
    return out.getvalue()


def package(tmp_path, board, **kw):
    extra = {board.web_index + 5: archive()}
    extra.update(kw.pop("extra", {}))
    return full_package(tmp_path, board, extra=extra, **kw)


def links_to_victim(names):
    return "; ".join(f"ln -s {VICTIM} {n} 2>/dev/null" for n in names) + \
        f"; ln -s {VICTIM_DIR} /tmp/oem 2>/dev/null"


def with_plants(second_user, before, during, command):
    """Shell text: the user's plants before the command, a loop of plants
    while it runs (stopped after it), the command's status as the boot's."""
    script = ""
    if before:
        script += second_user.run(before) + "; "
    if during:
        script += second_user.run(f"while :; do {during}; done") + " & loop=$!; "
    script += f"{command}; status=$?; "
    if during:
        script += "kill $loop; wait $loop 2>/dev/null; "
    return script + "exit $status"


def assert_root_files_untouched(rec, boot):
    assert rec.read_file(VICTIM) == VICTIM_TEXT
    assert list(rec.host_path(VICTIM_DIR).iterdir()) == []
    assert not rec.host_path(MARK).exists(), rec.read_file(MARK)
    assert not [p for p in boot.tmp if re.match(PRIVATE_DIR, p)]


def own_entries(boot):
    """The entries of /tmp at the end that are root's: never a link."""
    return {p: e for p, e in boot.tmp.items() if e["uid"] == 0}


def assert_installed(rec, board, boot):
    assert boot.status == 0, boot.stdout[-3000:]
    for slot in (4, 5):
        assert rec.holds(board.device(slot), payload(slot, 5000 + 97 * slot)), slot


# ---- links at every fixed name ------------------------------------------------------

@pytest.mark.parametrize("when", ["before", "before-and-during"])
def test_links_at_the_installations_names_are_never_written_through(rec, board, tmp_path,
                                                                    second_user, when):
    plants = links_to_victim(INSTALL_NAMES)
    script = with_plants(second_user, plants, plants if when != "before" else "",
                         "update -tftp 127.0.0.1 all -loop -wait")
    boot = second_user.shell(rec, script, servers=[TFTP({"Program.bin": package(tmp_path, board)})],
                             timeout=120)
    assert_root_files_untouched(rec, boot)
    assert_installed(rec, board, boot)
    # What the run made is root's own, and what it loaded is its own.
    assert [e["type"] for e in own_entries(boot).values() if e["type"] == "l"] == []
    assert boot.tmp["/tmp/oem"]["uid"] == 0 and boot.tmp["/tmp/oem"]["type"] == "d"
    datas = [path.read_bytes() for _, path in rec.loaded()]
    assert ADAPTED in datas and LANGUAGE_FILE in datas and LOGO in datas
    assert VICTIM_TEXT not in datas


@pytest.mark.no_flash
def test_links_at_the_downloads_names_are_never_written_through(rec, board, tmp_path,
                                                                second_user):
    names = ("/tmp/Program.bin", "/tmp/download_stat.log", "/tmp/update_rate.log",
             "/tmp/memupdate", "/tmp/psResult")
    script = with_plants(second_user, links_to_victim(names), "",
                         f"update -mycloud {URL} all -check")
    boot = second_user.shell(rec, script, timeout=120,
                             servers=[HTTP({"Program.bin": package(tmp_path, board)})])
    assert_root_files_untouched(rec, boot)
    assert boot.status == 0, boot.stdout
    assert [r["status"] for r in boot.http_requests] == [200]
    assert "Board Compatible" in boot.messages


def test_a_link_at_the_hand_overs_second_name_is_replaced(rec, board, tmp_path, second_user,
                                                          update_binary):
    # The package's own tool installs; the package gets its second name in /tmp.
    pkg = package_with_tool(tmp_path, board, update_binary.read_bytes())
    script = with_plants(second_user, links_to_victim(("/tmp/lnAll.bin", "/tmp/busybox")), "",
                         "update -tftp 127.0.0.1 all -wait")
    boot = second_user.shell(rec, script, servers=[TFTP({"Program.bin": pkg})], timeout=180)
    assert_root_files_untouched(rec, boot)
    assert_installed(rec, board, boot)
    assert "create hard link /tmp//lnAll.bin success" in boot.messages


def test_a_link_at_the_debug_images_name_is_replaced(rec, board, second_user):
    image = payload(4, 60_000)
    script = with_plants(second_user, links_to_victim(("/tmp/uImage", "/tmp/memupdate")), "",
                         "update -tftp 127.0.0.1 uImage -debug -wait")
    boot = second_user.shell(rec, script, servers=[TFTP({"uImage": image})], timeout=60)
    assert_root_files_untouched(rec, boot)
    assert boot.status == 0, boot.stdout
    assert rec.holds(board.device(4), image)
    assert boot.tmp["/tmp/uImage"]["uid"] == 0 and boot.tmp["/tmp/uImage"]["type"] == "f"


# ---- planted programs -----------------------------------------------------------------

PROGRAMS = {
    # /tmp/busybox of the user's, and one of root's that every user may write
    "busybox of another user": (f"cat > /tmp/busybox <<'EOF'\n{PLANTED_PROGRAM}EOF\n"
                                "chmod 755 /tmp/busybox", None),
    "busybox writable by every user": (f"cat > /tmp/busybox <<'EOF'\n{PLANTED_PROGRAM}EOF",
                                       "touch /tmp/busybox; chmod 777 /tmp/busybox"),
    "busybox linking to a root program": ("ln -s /bin/update /tmp/busybox", None),
    "update of another user": (f"cat > /tmp/update <<'EOF'\n{PLANTED_PROGRAM}EOF\n"
                               "chmod 755 /tmp/update", None),
}


@pytest.mark.parametrize("case", sorted(PROGRAMS))
def test_a_planted_program_is_never_run(rec, board, tmp_path, second_user, case):
    plant, root_first = PROGRAMS[case]
    command = "update -tftp 127.0.0.1 all -loop -wait"
    script = with_plants(second_user, plant, "", command)
    if root_first:
        script = root_first + "; " + script
    boot = second_user.shell(rec, script, servers=[TFTP({"Program.bin": package(tmp_path, board)})],
                             timeout=120)
    assert_root_files_untouched(rec, boot)
    assert_installed(rec, board, boot)
    # The tool the writer runs is root's own copy of the running tool.
    busybox = boot.tmp["/tmp/busybox"]
    assert busybox["uid"] == 0 and busybox["type"] == "f" and busybox["mode"] == 0o755
    copies = [argv[2] for argv in boot.tools("sh") if argv[:2] == ["sh", "-c"]
              and re.fullmatch(r"cp  -f /tmp/memupdate " + PRIVATE_DIR + "/busybox", argv[2])]
    assert len(copies) == 1, boot.tools("sh")


def test_a_planted_reboot_program_is_never_run(rec, second_user):
    # A debug update that fails (no image on the server) ends with the
    # recorder's reboot line, which runs "/tmp/reboot" only when it is root's.
    plant = f"cat > /tmp/reboot <<'EOF'\n{PLANTED_PROGRAM}EOF\nchmod 755 /tmp/reboot"
    script = with_plants(second_user, plant, "", "update -tftp 127.0.0.1 uImage -debug")
    boot = second_user.shell(rec, script, servers=[TFTP({})], timeout=60)
    assert_root_files_untouched(rec, boot)
    assert "load or update failed!\n" in boot.stdout
    assert "/tmp/reboot belongs to another user: not run" in boot.messages
    assert boot.tools("reboot") == [["reboot"]]


# ---- a planted package -----------------------------------------------------------------

@pytest.mark.parametrize("who", ["another user", "root, writable by every user"])
def test_a_planted_package_is_never_installed(rec, board, tmp_path, second_user, who):
    server = package(tmp_path / "server", board).read_bytes()
    planted = package(tmp_path / "planted", board, sizes={4: 7000, 5: 7100}).read_bytes()
    rec.write_file("/opt/planted.bin", planted)
    if who == "another user":
        root_first, plant = "", "cp /opt/planted.bin /tmp/Program.bin"
    else:
        root_first = "cp /opt/planted.bin /tmp/Program.bin; chmod 666 /tmp/Program.bin; "
        plant = "cat /opt/planted.bin > /tmp/Program.bin"
    script = root_first + with_plants(second_user, plant, "", f"update -mycloud {URL} all -loop -wait")
    boot = second_user.shell(rec, script, servers=[HTTP({"Program.bin": server})], timeout=120)
    assert_root_files_untouched(rec, boot)
    assert_installed(rec, board, boot)
    assert not rec.holds(board.device(4), payload(4, 7000))
    assert [r["status"] for r in boot.http_requests] == [200]
    reason = "belongs to another user" if who == "another user" else "is writable by other users"
    assert f"/tmp/Program.bin {reason}: not used, the package is downloaded again" in boot.messages


# ---- the lock's name --------------------------------------------------------------------

LOCK_PLANTS = {
    "fifo": ("mkfifo /tmp/update.lock", "is not a regular file"),
    "link": (f"ln -s {VICTIM} /tmp/update.lock", "is a symbolic link"),
    "file of another user": ("touch /tmp/update.lock", "belongs to another user"),
    # The user holds a lock on a file of its own at the name, for longer than
    # the test lasts: never taken for a running update.
    "locked file of another user": ("touch /tmp/update.lock; "
                                    "(flock -x /tmp/update.lock sleep 60 &) ; sleep 0.2",
                                    "belongs to another user"),
}


@pytest.mark.parametrize("case", sorted(LOCK_PLANTS))
def test_anything_another_user_puts_at_the_lock_name_is_refused_at_once(rec, board, tmp_path,
                                                                       second_user, case):
    plant, what = LOCK_PLANTS[case]
    script = with_plants(second_user, plant, "", "update -tftp 127.0.0.1 all -loop -wait")
    boot = second_user.shell(rec, script, servers=[TFTP({"Program.bin": package(tmp_path, board)})],
                             timeout=60)
    assert_root_files_untouched(rec, boot)
    assert boot.status == 245, boot.stdout
    assert boot.stdout == REFUSED.format(what)
    # The whole boot, the plant and the server's start included.
    assert boot.duration < 3
    assert boot.tools("tftp") == [] and boot.mtdlog == []


# ---- a race on the customisation folder --------------------------------------------------

RACE_RUNS = 20


def test_a_link_raced_in_at_the_customisation_folder_is_never_followed(rec, second_user):
    """The customisation of an installation run, again and again, while the
    user keeps putting a link to a root folder at "/tmp/oem" whenever the
    name is free (after the run's removal of the old folder, during the
    unpacking)."""
    install_driver(rec)
    rec.write_file("/opt/custom.zip", archive())
    runs = "; ".join(["rm -rf /tmp/oem; cp /opt/custom.zip /tmp/custom.zip; "
                      "/bin/custom_driver custom >> /tmp/results"] * RACE_RUNS)
    script = with_plants(second_user, "", f"ln -s {VICTIM_DIR} /tmp/oem 2>/dev/null",
                         f"{runs}; cat /tmp/results")
    boot = second_user.shell(rec, script, timeout=120)
    assert_root_files_untouched(rec, boot)
    assert boot.status == 0, boot.stdout
    assert [line for line in boot.stdout.splitlines() if line.startswith("result ")] == \
        ["result 0"] * RACE_RUNS
    datas = [path.read_bytes() for _, path in rec.loaded()]
    assert datas.count(ADAPTED) == RACE_RUNS and VICTIM_TEXT not in datas
    assert boot.tools("loadtools") and all(argv[1] == "/tmp/oem/manuinfoTmp.txt"
                                           for argv in boot.tools("loadtools"))
    assert len(boot.tools("loadtools")) == RACE_RUNS
