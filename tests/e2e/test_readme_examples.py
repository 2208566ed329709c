"""The package descriptions of tools/README.md, as a reader would use them:
each builds with the package tool on the board it names, and that package
installs on that board, every component landing in its partition."""

import io
import re
import subprocess
import zipfile

import pytest

from vrec.servers import TFTP

from e2e_util import TOP, pkgtool

README = TOP / "tools" / "README.md"
VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"
# What "all" with "uboot" writes on a board that has the partitions.
WRITTEN = ("uboot", "kernel", "program", "web", "slave-uboot", "slave-kernel", "slave-program")


def examples():
    """(profile or None, description text) of every marked description."""
    text = README.read_text()
    found = re.findall(r"<!-- description(?:: profile (\d+))? -->\n```\n(.*?)```", text, re.S)
    assert found, "no marked descriptions in tools/README.md"
    return [(int(p) if p else None, body) for p, body in found]


def sections(description):
    """[(section, {key: value})] of a description, comments cut off (the
    examples quote no "#")."""
    out = []
    for raw in description.splitlines():
        line = raw.split("#", 1)[0].strip()
        if line.startswith("["):
            out.append((line[1:-1], {}))
        elif "=" in line and out:
            key, _, value = line.partition("=")
            out[-1][1][key.strip()] = value.strip()
        elif line and out:
            out[-1][1][line] = None  # a board
    return out


def inputs(description):
    """{section: input file} of the image sections."""
    return {name: keys["file"] for name, keys in sections(description) if "file" in keys}


def content(name):
    if name.endswith(".zip"):
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            z.writestr("oem/manuinfo.txt", "VENDOR:example\n")
        return out.getvalue()
    seed = f"<{name}>".encode()
    return seed * (3000 // len(seed))


def board_devices(profile):
    """component -> partition, as `pkgtool --profile N board` lists them."""
    out = subprocess.run([str(pkgtool()), "--profile", str(profile), "board"], check=True,
                         capture_output=True, text=True).stdout
    rows = (line.split() for line in out.splitlines()[2:])
    return {row[0]: row[2] for row in rows if row[2].startswith("/dev/")}


def build(folder, profile, description):
    folder.mkdir()
    for name in inputs(description).values():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content(name))
    (folder / "example.desc").write_text(description)
    args = [str(pkgtool())] + (["--profile", str(profile)] if profile is not None else [])
    run = subprocess.run(args + ["build", str(folder / "example.desc"), str(folder / "Program.bin")],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    # The only warning a README example may earn is about the configuration.
    warnings = [line for line in run.stderr.splitlines() if "warning" in line]
    assert all("[image config]" in line for line in warnings), run.stderr
    return folder / "Program.bin"


@pytest.mark.parametrize("number", range(len(examples())))
def test_readme_description_builds_and_installs_on_its_board(tmp_path, make_recorder,
                                                             vrec_profile, number):
    profile, description = examples()[number]
    package = build(tmp_path / "example", profile, description)
    if profile is None or profile != vrec_profile:
        return  # built; installed in the pass of the build made for its board
    board = next(iter(dict(sections(description))["boards"]))
    rec = make_recorder(board_type=board, version=VERSION)
    boot = rec.update("-tftp", "127.0.0.1", "all", "uboot", "-loop", "-wait", stdin=b"y\r",
                      servers=[TFTP({"Program.bin": package})], timeout=120)
    assert boot.ended == "exit" and boot.status == 0, boot.stdout
    named = {section[len("image "):]: name for section, name in inputs(description).items()}
    devices = board_devices(profile)
    checked = [c for c in WRITTEN if c in named and c in devices]
    assert "kernel" in checked and "program" in checked
    for component in checked:
        assert rec.holds(devices[component], content(named[component])), component
