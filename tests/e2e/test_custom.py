"""Customisation and language settings carried across an update, in the
virtual recorder, through the customisation test driver (the installation
run calls the same two routines: the language settings first, then the
customisation archive copied out to "/tmp/custom.zip")."""

import io
import stat
import tarfile
import zipfile

import pytest

from vrec.recorder import update_bin

DRIVER = "/bin/custom_driver"
ARCHIVE_SOURCE = "/opt/custom.zip"

RECORDER_NVRAM = {
    "MAC_ADDRESS": "00:11:22:33:44:55",
    "DEVICE_SERIAL_NUMBER": "REC-0001",
    "BOARD_SERIAL_NUMBER": "BRD-77",
}


def install_driver(rec):
    path = update_bin().parent / "tests" / "custom_driver"
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first")
    rec.write_file(DRIVER, path.read_bytes(), mode=0o755)


def zip_of(*members):
    """A ZIP archive of (name, data) members; data None makes a folder, and a
    ("link", target) pair as data a symbolic link."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            if isinstance(data, tuple):
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                z.writestr(info, data[1])
            elif data is None:
                z.writestr(zipfile.ZipInfo(name if name.endswith("/") else name + "/"), b"")
            else:
                z.writestr(name, data)
    return out.getvalue()


def run_driver(rec, command, archive=None, **kw):
    """One boot: the archive (if any) copied to /tmp/custom.zip, then the driver."""
    install_driver(rec)
    script = f"{DRIVER} {command}"
    if archive is not None:
        rec.write_file(ARCHIVE_SOURCE, archive)
        script = f"cp {ARCHIVE_SOURCE} /tmp/custom.zip && {script}"
    boot = rec.shell(script, **kw)
    assert boot.ended == "exit" and boot.status == 0, boot.stdout + boot.stderr
    return boot


def result(boot):
    return int(boot.stdout.strip().splitlines()[-1].split()[1])


def loaded(rec, boot):
    """(tool, argv without the tool, bytes given) of every loadtools and
    flash_tool call of the boot, in order."""
    out = []
    for e in boot.journal:
        if e["tool"] in ("loadtools", "flash_tool") and e.get("copy"):
            out.append((e["tool"], e["argv"][1:], rec.host_path(e["copy"]).read_bytes()))
    return out


def tmp_files(boot):
    return {path for path, entry in boot.tmp.items() if entry.get("type") != "dir"}


def test_customisation_carries_the_recorders_identity(make_recorder):
    rec = make_recorder(nvram=RECORDER_NVRAM)
    long_line = b"NOTE:" + b"n" * 700 + b"\r\n"
    manuinfo = (b"MODEL:NVR-16\r\n"
                b"MAC_ADDRESS:de:ad:be:ef:00:01\r\n"
                b"VENDOR:O'Brien & \"Sons\" $(reboot) `id`; x\r\n"
                b"DEVICE_SERIAL_NUMBER:OTHER-9\r\n"
                b"ACTIVE_CODE:KEEP-ME\r\n"
                b"BOARD_SERIAL_NUMBER\r\n" + long_line +
                b"\r\n"
                b"LAST:no line end")
    # The recorder's lines as "/proc/nvram" gives them (a line feed ends
    # each); the archive's other lines byte for byte.
    adapted = (b"MODEL:NVR-16\r\n"
               b"MAC_ADDRESS:00:11:22:33:44:55\n"
               b"VENDOR:O'Brien & \"Sons\" $(reboot) `id`; x\r\n"
               b"DEVICE_SERIAL_NUMBER:REC-0001\n"
               b"ACTIVE_CODE:KEEP-ME\r\n"
               b"BOARD_SERIAL_NUMBER:BRD-77\n" + long_line +
               b"\r\n"
               b"LAST:no line end")
    cfginfo = b"@@\r\nE_CONFIG_VER:1.00\r\nCHANNELS:16\r\n$$\r\n"
    logo = b"\x1f\x8b\x08\x00logo" * 50
    resources = b"PK\x03\x04resources" * 200
    archive = zip_of(("oem/", None), ("oem/manuinfo.txt", manuinfo), ("oem/cfginfo.txt", cfginfo),
                     ("oem/bootlogo_non.gz", logo), ("oem/res.zip", resources))
    boot = run_driver(rec, "custom", archive)
    assert result(boot) == 0

    calls = loaded(rec, boot)
    assert [(tool, argv) for tool, argv, _ in calls] == [
        ("loadtools", ["/tmp/oem/manuinfoTmp.txt", "ManuInfo"]),
        ("loadtools", ["/tmp/oem/cfginfo.txt", "CfgInfo"]),
        ("flash_tool", ["w", "/tmp/bootlogo_non.gz"]),
        ("flash_tool", ["w", "/tmp/res_compress.tar.gz"]),
    ]
    assert calls[0][2] == adapted
    assert calls[1][2] == cfginfo
    assert calls[2][2] == logo
    with tarfile.open(fileobj=io.BytesIO(calls[3][2]), mode="r:gz") as packed:
        assert packed.getnames() == ["res.zip"]
        assert packed.extractfile("res.zip").read() == resources
    # The archive's own copy is left as it came; the logo was moved out.
    files = tmp_files(boot)
    assert {"/tmp/oem/manuinfo.txt", "/tmp/oem/manuinfoTmp.txt", "/tmp/bootlogo_non.gz"} <= files
    assert "/tmp/oem/bootlogo_non.gz" not in files
    assert boot.messages[:2] == ["UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.",
                                 "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo"]
    assert not [m for m in boot.messages if "failed" in m]


def test_archive_with_only_resources(recorder):
    boot = run_driver(recorder, "custom", zip_of(("oem/res.zip", b"only resources")))
    assert result(boot) == 0
    assert [(tool, argv) for tool, argv, _ in loaded(recorder, boot)] == [
        ("flash_tool", ["w", "/tmp/res_compress.tar.gz"])]
    assert boot.tools("loadtools") == []
    assert not [m for m in boot.messages if "failed" in m]


def test_failing_loads_do_not_stop_the_customisation(make_recorder):
    rec = make_recorder(nvram=RECORDER_NVRAM)
    rec.fail("loadtools", times=2)
    rec.fail("flash_tool", times=1)
    archive = zip_of(("oem/manuinfo.txt", b"A:1\n"), ("oem/cfginfo.txt", b"B:2\n"),
                     ("oem/bootlogo_non.gz", b"logo"), ("oem/res.zip", b"res"))
    boot = run_driver(rec, "custom", archive)
    assert result(boot) == 0
    assert [m for m in boot.messages if "failed" in m] == [
        "UPDATE_LoadManuInfo failed.", "UPDATE_LoadCfgInfo failed.",
        "UPDATE_LoadLogoFile bootlogo_non.gz failed."]
    assert [e["argv"][1:] for e in boot.journal if e["tool"] == "flash_tool"] == [
        ["w", "/tmp/bootlogo_non.gz"], ["w", "/tmp/res_compress.tar.gz"]]


def test_archive_that_cannot_be_unpacked(recorder):
    recorder.fail("unzip", times=1, status=9)
    boot = run_driver(recorder, "custom", zip_of(("oem/manuinfo.txt", b"A:1\n")))
    assert result(boot) == 9
    assert "tar file /tmp/custom.zip failed." in boot.messages
    assert boot.tools("loadtools") == []


# Each archive also carries a manufacturing file, which must not be loaded.
UNSAFE = {
    "parent member": ([("../escape.txt", b"out\n")], "member path with a \"..\" component",
                      "../escape.txt", "/tmp/escape.txt"),
    "member beside the oem folder": ([("escape.txt", b"out\n")], "member outside the oem folder",
                                     "escape.txt", "/tmp/escape.txt"),
    "absolute member": ([("/tmp/escape.txt", b"out\n")], "member with an absolute path",
                        "/tmp/escape.txt", "/tmp/tmp/escape.txt"),
    "symbolic link out of the folder": ([("oem/cfginfo.txt", ("link", "/.version"))],
                                        "symbolic link member", "oem/cfginfo.txt",
                                        "/tmp/oem/cfginfo.txt"),
}


@pytest.mark.parametrize("case", sorted(UNSAFE))
def test_unsafe_archive_loads_nothing(recorder, case):
    members, reason, member, outside = UNSAFE[case]
    archive = zip_of(("oem/manuinfo.txt", b"MAC_ADDRESS:x\n"), *members)

    # Unpacked as it is, the archive would put that file in place.
    recorder.write_file(ARCHIVE_SOURCE, archive)
    plain = recorder.shell(f"mkdir -p /tmp/oem; unzip {ARCHIVE_SOURCE} -d /tmp </dev/null >/dev/null 2>&1; true")
    assert outside in plain.tmp

    boot = run_driver(recorder, "custom", archive)
    assert result(boot) == -1
    refusal = f"custom archive /tmp/custom.zip refused: {reason} \"{member}\"; nothing of it is loaded."
    assert refusal in boot.stdout.splitlines()
    assert boot.messages == [refusal, "tar file /tmp/custom.zip failed."]
    assert [e["tool"] for e in boot.journal if e["tool"] not in ("sh", "cp")] == []
    assert set(boot.tmp) == {"/tmp/custom.zip"}


LANGUAGES = {
    "mask 3, current 1": ('<ACustomCfg SupportLanguage="3"/><CurLanguage>1</CurLanguage>',
                          b"DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n", "default:1, support:3", []),
    "no mask, current 25": ("<ACustomCfg/><CurLanguage>25</CurLanguage>",
                            b"DEFAULT_LANGUAGE:HU\r\n", "default:25, support:0", []),
    "only language 20, no current": ('<ACustomCfg SupportLanguage="1048576"/>',
                                     b"SUPPORT_LANGUAGE:100000\r\n", "default:255, support:1048576",
                                     ["Current language node is NULL."]),
    "current 40, no mask": ("<ACustomCfg/><CurLanguage>40</CurLanguage>", b"",
                            "default:40, support:0", []),
    "current not a number": ('<ACustomCfg SupportLanguage="3"/><CurLanguage>abc</CurLanguage>',
                             b"SUPPORT_LANGUAGE:3\r\n", "default:255, support:3",
                             ["Failed to change current language(abc)."]),
}


def devcap(body):
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<DevCap>\n<Ui>{body}</Ui>\n</DevCap>\n'


@pytest.mark.parametrize("case", sorted(LANGUAGES))
def test_language_settings_reach_loadtools(make_recorder, case):
    body, lines, got, notes = LANGUAGES[case]
    rec = make_recorder(devcap=devcap(body))
    boot = run_driver(rec, "language")
    assert [(tool, argv, data) for tool, argv, data in loaded(rec, boot)] == [
        ("loadtools", ["/tmp/cfginfo.txt", "CfgInfo"], b"@@\r\nE_CONFIG_VER:1.00\r\n" + lines + b"$$\r\n")]
    assert boot.stdout.splitlines() == notes + [f"Get xml language {got}.", "result 0"]
    assert boot.tools("rm") == [["rm", "-f", "/tmp/cfginfo.txt"]]
    assert "/tmp/cfginfo.txt" not in boot.tmp


@pytest.mark.parametrize("body, message", [
    ('<ACustomCfg SupportLanguage="3"/><CurLanguage>2</CurLanguage>',
     "Default language(2) is not in support language(3)."),
    ("<Other/>", "Default and support language are inexistence."),
])
def test_unusable_language_settings_load_nothing(make_recorder, body, message):
    rec = make_recorder(devcap=devcap(body))
    boot = run_driver(rec, "language")
    assert message in boot.stdout.splitlines()
    assert boot.tools("loadtools") == [] and boot.tools("rm") == []


def test_failed_load_still_removes_the_file(make_recorder):
    rec = make_recorder(devcap=devcap('<ACustomCfg SupportLanguage="3"/><CurLanguage>1</CurLanguage>'))
    rec.fail("loadtools", times=1, status=3)
    boot = run_driver(rec, "language")
    assert "Failed to load /tmp/cfginfo.txt, 3." in boot.stdout.splitlines()
    assert boot.tools("rm") == [["rm", "-f", "/tmp/cfginfo.txt"]]
    assert "/tmp/cfginfo.txt" not in boot.tmp


@pytest.mark.parametrize("capability, message", [
    ('<DevCap><ACustomCfg SupportLanguage="3"></DevCap', "XmlNode is NULL."),
    (b"\x00\xff<<<>>>", "XmlNode is NULL."),
    (None, "/var/devcap/devcap.xml inexistence"),
])
def test_bad_capability_file_stops_nothing(make_recorder, capability, message):
    rec = make_recorder(nvram=RECORDER_NVRAM, devcap=capability)
    boot = run_driver(rec, "install", zip_of(("oem/manuinfo.txt", b"MAC_ADDRESS:other\n")))
    assert message in boot.stdout.splitlines()
    assert result(boot) == 0
    assert [(tool, argv, data) for tool, argv, data in loaded(rec, boot)] == [
        ("loadtools", ["/tmp/oem/manuinfoTmp.txt", "ManuInfo"], b"MAC_ADDRESS:00:11:22:33:44:55\n")]
