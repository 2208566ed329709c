"""What the customisation steps need of the recorder: the device-capability
file, the NVRAM listing read through the shell, and the archivers and date."""

import io
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

from conftest import run_cases

from vrec.recorder import Recorder

REPO = Path(__file__).resolve().parents[2]
DEVCAP = '<?xml version="1.0"?>\n<DevCap><ACustomCfg SupportLanguage="3"/></DevCap>\n'


def test_devcap_file_set_and_removed(make_recorder):
    rec = make_recorder(devcap=DEVCAP)
    out, _ = run_cases(rec, [("devcap", "cat /var/devcap/devcap.xml")])
    assert out["devcap"] == DEVCAP.strip()
    rec.set_devcap(None)
    out, _ = run_cases(rec, [("devcap", "test -e /var/devcap/devcap.xml; echo $?")])
    assert out["devcap"] == "1"
    assert not (make_recorder().host_path("/var/devcap/devcap.xml")).exists()


def test_devcap_option_of_create(tmp_path):
    source = tmp_path / "devcap.xml"
    source.write_text(DEVCAP)
    root = tmp_path / "rec"
    subprocess.run([sys.executable, "-m", "vrec", "create", str(root), "--devcap", str(source)],
                   cwd=REPO, check=True, capture_output=True)
    assert Recorder(root).read_file("/var/devcap/devcap.xml") == DEVCAP.encode()


def test_nvram_listing_through_the_shell(make_recorder):
    rec = make_recorder(nvram={"MAC_ADDRESS": "00:11:22:33:44:55", "DEVICE_SERIAL_NUMBER": "S1"})
    out, _ = run_cases(rec, [("mac", "cat /proc/nvram | grep MAC_ADDRESS"),
                             ("none", "cat /proc/nvram | grep ACTIVE_CODE; echo $?")])
    assert out == {"mac": "MAC_ADDRESS:00:11:22:33:44:55", "none": "1"}


def test_unzip_tar_and_date_run(recorder):
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("oem/res.zip", b"resources" * 100)
        z.writestr("oem/manuinfo.txt", "A:1\r\n")
    recorder.write_file("/opt/custom.zip", archive.getvalue())
    out, boot = run_cases(recorder, [
        ("unzip", "mkdir -p /tmp/oem;unzip /opt/custom.zip -d /tmp >/dev/null; echo $?; cat /tmp/oem/manuinfo.txt"),
        ("tar", "cd /tmp/oem && tar zcvf /tmp/res_compress.tar.gz res.zip; echo $?; cp /tmp/res_compress.tar.gz /opt/"),
        ("date", "date +%Y >/dev/null; echo $?"),
    ])
    assert out["unzip"] == "0\nA:1"
    assert out["tar"] == "res.zip\n0"
    assert out["date"] == "0"
    with tarfile.open(fileobj=io.BytesIO(recorder.read_file("/opt/res_compress.tar.gz")), mode="r:gz") as t:
        assert t.getnames() == ["res.zip"]
        assert t.extractfile("res.zip").read() == b"resources" * 100
    assert {"unzip", "tar", "date"} <= {e["tool"] for e in boot.journal}
