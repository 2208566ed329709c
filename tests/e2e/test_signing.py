"""Signed packages: a recorder that holds trusted keys installs, checks and
runs only what one of them signed, and refuses everything else before
anything is stopped, written, unpacked or run; a recorder without keys does
what it always did. The packages and keys are made once per module."""

import os
import shutil
import subprocess

import pytest

from vrec.servers import TFTP

import test_install
from e2e_util import BOARD, pkgtool
from test_handover import launches, recorded, standin
from test_install import NVRAM, SLOT_REGION, VERSION, WRITE_TOOLS, Board, full_package, payload, published

FIELD = 1920  # the signature field: bytes 1920-2047
REFUSED = 250  # -6 as an exit status
MAIN_SLOTS = (4, 5, 6, 11, 12)
PROGRAM_SLOT = 5


def run(*args):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True).stdout


def crc_mpeg2(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def with_checksum(data):
    """The package with its head's checksum field set to the checksum of its
    bytes from offset 4096."""
    head = bytes(data[:256]).rstrip(b"\0").split(b"$")
    head[3] = str(crc_mpeg2(data[4096:])).encode()
    text = b"$".join(head)
    data[:256] = text + bytes(256 - len(text))
    return data


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Two key pairs made as the README says: the owner's and another."""
    folder = tmp_path_factory.mktemp("keys")
    out = {}
    for name in ("owner", "other"):
        private, public = folder / f"{name}.pem", folder / f"{name}.pub.pem"
        run("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", private)
        run("openssl", "ec", "-in", private, "-pubout", "-out", public)
        out[name] = (private, public)
    return out


@pytest.fixture(scope="module")
def board_m():
    """The board under test (the installation tests' Board), once per module."""
    return Board(int(os.environ.get("VREC_PROFILE", "7")))


@pytest.fixture(scope="module")
def packages(tmp_path_factory, keys, board_m):
    """name -> (package bytes, {slot: what the partition must hold once it is
    installed}). Every changed package keeps a checksum that holds, so that
    only the signature tells it from the signed one."""
    folder = tmp_path_factory.mktemp("packages")
    plain = full_package(folder / "plain", board_m)
    signed = folder / "signed.bin"
    shutil.copyfile(plain, signed)
    run(pkgtool(), "sign", signed, "--key", keys["owner"][0])
    base = signed.read_bytes()
    images = {slot: payload(slot, 5000 + 97 * slot) for slot in MAIN_SLOTS if board_m.has(slot)}

    def changed(edit):
        data = bytearray(base)
        edit(data)
        return bytes(with_checksum(data))

    def head(data):  # the ignored head field 1 ("test")
        at = bytes(data[:256]).index(b"$test$") + 1
        data[at] = ord("T")

    def boards(data):  # the list's end marker becomes one more (empty) entry
        data[256 + len(BOARD)] = ord("$")

    def table(data):  # the kernel record's reserved word
        data[2052 + board_m.index(4) * 144 + 140] ^= 0x01

    program_at = int.from_bytes(base[2052 + board_m.index(PROGRAM_SLOT) * 144 + 132:][:4], "little")

    def body(data):
        data[program_at + 10] ^= 0x20

    def signature(data):  # the last byte of the signature itself
        length = data[FIELD + 16] | data[FIELD + 17] << 8
        data[FIELD + 18 + length - 1] ^= 0x01

    changed_program = bytearray(images[PROGRAM_SLOT])
    changed_program[10] ^= 0x20
    out = {"unsigned": (plain.read_bytes(), images), "signed": (base, images)}
    for name, edit in (("head", head), ("boards", boards), ("table", table),
                       ("signature", signature)):
        out[name] = (changed(edit), images)
    out["body"] = (changed(body), {**images, PROGRAM_SLOT: bytes(changed_program)})
    return out


def keyed(make_recorder, keys, which):
    trust = [] if which == "none" else [keys[which][1]]
    return make_recorder(board_type=BOARD, version=VERSION, nvram=NVRAM, trust_keys=trust)


def partitions(rec, board):
    return {slot: rec.read_flash(board.device(slot)) for slot in SLOT_REGION if board.has(slot)}


def assert_refused(boot, rec, board, before, reason, log=True):
    """Refused with the one line that says why (on the console and, where the
    run has its log open, in the log), and nothing stopped, written, unpacked
    or run: the operation log, the tool journal and "/tmp" prove it."""
    assert boot.status == REFUSED, boot.stdout[-3000:]
    lines = [line for line in boot.stdout.splitlines() if line.startswith("update refused:")]
    assert len(lines) == 1 and reason in lines[0], boot.stdout[-3000:]
    assert (lines[0] in boot.messages) == log
    assert published(boot)[-1] == 101
    assert [op for op in boot.mtdlog if op.get("op") in ("erase", "write")] == []
    ran = [argv[0] for argv in boot.tools()]
    for tool in ("killall", "flash_tool", "loadtools", "unzip") + WRITE_TOOLS:
        assert tool not in ran, ran
    for path in ("/tmp/busybox", "/tmp/oem", "/tmp/custom.zip", "/tmp/bootlogo_non.gz"):
        assert path not in boot.tmp
    assert partitions(rec, board) == before


def refusals_on_nand_only(board):
    """A refusal comes before any step of the board's own (nothing is written):
    the NAND board's run covers it, and each refused installation costs the
    reboot's nine seconds."""
    if board.nor:
        pytest.skip("refused before any board-specific step: covered by the NAND board's run")


REASONS = {"unsigned": "is not signed", "other": "which this recorder does not trust",
           "changed": "does not hold"}


@pytest.mark.parametrize("package", ["unsigned", "signed", "head", "boards", "table", "body",
                                     "signature"])
@pytest.mark.parametrize("trust", ["none", "owner", "other"])
def test_installation_by_key_and_package(make_recorder, keys, packages, board_m, trust, package):
    installs = trust == "none" or (trust == "owner" and package == "signed")
    if not installs:
        refusals_on_nand_only(board_m)
    rec = keyed(make_recorder, keys, trust)
    data, images = packages[package]
    rec.write_file("/var/pkg/Program.bin", data)
    before = partitions(rec, board_m)
    boot = rec.update("-local", "/var/pkg", "all", "-loop", "-wait", daemons=("daemon", "core"),
                      timeout=120)
    if installs:
        assert boot.status == 0, boot.stdout[-3000:]
        for slot, image in images.items():
            assert rec.holds(board_m.device(slot), image), slot
        assert published(boot)[-2:] == [99, 100]
        holds = [m for m in boot.messages if m.startswith("package signature holds")]
        assert bool(holds) == (trust == "owner")
        assert not any(m.startswith("update refused:") for m in boot.messages)
    else:
        reason = (REASONS["unsigned"] if package == "unsigned"
                  else REASONS["other"] if trust == "other" else REASONS["changed"])
        assert_refused(boot, rec, board_m, before, reason)


@pytest.mark.parametrize("force", [False, True], ids=["plain", "forced"])
@pytest.mark.parametrize("path", ["run", "unknown-word"])
@pytest.mark.parametrize("signer", [None, "other"], ids=["unsigned", "other-key"])
def test_forged_tool_never_runs_on_a_keyed_recorder(make_recorder, keys, board_m, tmp_path,
                                                    signer, path, force):
    refusals_on_nand_only(board_m)
    package = test_install.full_package(tmp_path, board_m, extra={board_m.web_index + 3: standin(0)})
    if signer:
        run(pkgtool(), "sign", package, "--key", keys[signer][0])
    rec = keyed(make_recorder, keys, "owner")
    before = partitions(rec, board_m)
    words = ["all"] + (["-newword"] if path == "unknown-word" else []) + (["-force"] if force else [])
    boot = rec.update("-tftp", "127.0.0.1", *words, "-wait", servers=[TFTP({"Program.bin": package})],
                      timeout=120)
    assert recorded(rec) is None
    assert launches(boot) == []
    # The hand-over of unknown words runs before the log is opened: its lines
    # are on the console only.
    assert_refused(boot, rec, board_m, before,
                   REASONS["other"] if signer else REASONS["unsigned"], log=path == "run")


def test_signed_tool_runs_on_a_keyed_recorder(make_recorder, keys, board_m, tmp_path):
    package = test_install.full_package(tmp_path, board_m, extra={board_m.web_index + 3: standin(0)})
    run(pkgtool(), "sign", package, "--key", keys["owner"][0])
    rec = keyed(make_recorder, keys, "owner")
    boot = rec.update("-tftp", "127.0.0.1", "all", "-wait", servers=[TFTP({"Program.bin": package})],
                      timeout=120)
    assert boot.status == 0, boot.stdout[-3000:]
    assert recorded(rec)[:3] == ["update", "-local", "/tmp/"]


@pytest.mark.no_flash
@pytest.mark.parametrize("trust, package, status, line", [
    pytest.param("owner", "signed", 0, "package signature holds: signed by trusted key", id="holds"),
    pytest.param("owner", "unsigned", REFUSED, "update refused: the package is not signed",
                 id="unsigned"),
    pytest.param("owner", "body", REFUSED, "update refused: the package's signature by key",
                 id="changed"),
    pytest.param("other", "signed", REFUSED, "update refused: the package is signed by key",
                 id="other-key"),
    pytest.param("none", "signed", 0, None, id="no-keys"),
])
def test_check_reports_the_verdict(make_recorder, keys, packages, trust, package, status, line,
                                   watched):
    rec = keyed(make_recorder, keys, trust)
    rec.write_file("/var/pkg/Program.bin", packages[package][0])
    boot = rec.update("-local", "/var/pkg", "all", "-check", timeout=60)
    assert boot.status == status, boot.stdout
    verdicts = [s for s in boot.stdout.splitlines()
                if s.startswith(("package signature holds", "update refused:"))]
    if line is None:
        assert verdicts == []  # a recorder without keys says nothing of signatures
    else:
        assert len(verdicts) == 1 and verdicts[0].startswith(line), boot.stdout
    assert boot.sigterms() == []
    if status == REFUSED:
        assert "load or update failed!err:-6" in boot.stdout
    if watched:
        assert [op for op in boot.mtdlog if op.get("op") in ("erase", "write")] == []


# The flash writers and the package's own tool read a local package by name
# after its signature was checked: on a keyed recorder it must lie where
# nobody else can change it. A recorder without keys does not ask.
@pytest.mark.no_flash
@pytest.mark.parametrize("trust, folder, file, status, line", [
    pytest.param("owner", 0o777, 0o644, REFUSED, "update refused: the package /var/pkg/Program.bin "
                 "lies where others could change it after its signature was checked: /var/pkg is "
                 "writable by group or others (mode 0777)", id="folder-writable-by-others"),
    pytest.param("owner", 0o755, 0o666, REFUSED, "update refused: the package /var/pkg/Program.bin "
                 "lies where others could change it after its signature was checked: it is writable "
                 "by other users", id="file-writable-by-others"),
    pytest.param("owner", 0o1777, 0o644, 0, "package signature holds", id="sticky-folder"),
    pytest.param("none", 0o777, 0o666, 0, None, id="no-keys"),
])
def test_local_package_others_could_change(make_recorder, keys, packages, trust, folder, file,
                                           status, line):
    rec = keyed(make_recorder, keys, trust)
    rec.write_file("/var/pkg/Program.bin", packages["signed"][0])
    rec.host_path("/var/pkg").chmod(folder)
    rec.host_path("/var/pkg/Program.bin").chmod(file)
    boot = rec.update("-local", "/var/pkg", "all", "-check", timeout=60)
    assert boot.status == status, boot.stdout
    if line is None:
        assert "signature" not in boot.stdout
    else:
        assert line in boot.stdout, boot.stdout


@pytest.mark.no_flash
@pytest.mark.parametrize("damage, status, line, logged", [
    pytest.param("group-writable", REFUSED, "update refused: the trusted key directory "
                 "/etc/update/keys cannot be trusted: /etc/update/keys is writable by group or others",
                 None, id="group-writable"),
    pytest.param("symlink", REFUSED, "which this recorder does not trust",
                 "trusted key /etc/update/keys/owner.pem is not used: it is a symbolic link",
                 id="symlink"),
    pytest.param("garbage-beside", 0, "package signature holds",
                 "trusted key /etc/update/keys/broken.pem is not used: it holds no EC P-256 public key",
                 id="broken-key-beside"),
    pytest.param("rotation", 0, "package signature holds: signed by trusted key", None, id="rotation"),
])
def test_key_directory_rules(make_recorder, keys, packages, damage, status, line, logged):
    rec = make_recorder(board_type=BOARD, version=VERSION, nvram=NVRAM)
    if damage == "group-writable":
        rec.trust_key(keys["owner"][1], name="owner.pem")
        rec.host_path("/etc/update/keys").chmod(0o775)
    elif damage == "symlink":  # the only key, a link to a file elsewhere
        rec.trust_key(keys["owner"][1], name="owner.pem")
        rec.write_file("/var/keys/owner.pem", rec.read_file("/etc/update/keys/owner.pem"))
        rec.host_path("/etc/update/keys/owner.pem").unlink()
        rec.host_path("/etc/update/keys/owner.pem").symlink_to("/var/keys/owner.pem")
    elif damage == "garbage-beside":
        rec.trust_key(keys["owner"][1], name="owner.pem")
        rec.trust_key(b"-----BEGIN PUBLIC KEY-----\nnot a key\n", name="broken.pem")
    else:  # the old key and the new one: a package signed by the old still installs
        rec.trust_key(keys["other"][1], name="new.pem")
        rec.trust_key(keys["owner"][1], name="old.pem")
    rec.write_file("/var/pkg/Program.bin", packages["signed"][0])
    boot = rec.update("-local", "/var/pkg", "all", "-check", timeout=60)
    assert boot.status == status, boot.stdout
    assert line in boot.stdout
    if logged:
        assert any(m.startswith(logged) for m in boot.messages), boot.messages


def test_single_image_refused_on_a_keyed_recorder(make_recorder, keys, board_m):
    refusals_on_nand_only(board_m)
    rec = keyed(make_recorder, keys, "owner")
    before = partitions(rec, board_m)
    boot = rec.update("-tftp", "127.0.0.1", "uImage", "-debug", daemons=("daemon", "core"),
                      servers=[TFTP({"uImage": payload(4)})], timeout=60)
    assert boot.status == REFUSED, boot.stdout
    assert ("update refused: a single image carries no signature, and this recorder takes only "
            "packages signed by a key in /etc/update/keys\n") in boot.stdout
    ran = [argv[0] for argv in boot.tools()]
    assert "tftp" not in ran and "killall" not in ran, ran
    assert [op for op in boot.mtdlog if op.get("op") in ("erase", "write")] == []
    assert partitions(rec, board_m) == before
