"""Trusted package keys: where the recorder's build looks for them, as the
recorder's owner would have put them there, beside the host's "/etc"."""

import subprocess
import sys
from pathlib import Path

from vrec.recorder import Recorder
from vrec.root import DEFAULT_KEYS_DIR, keys_dir

from conftest import run_cases

REPO = Path(__file__).resolve().parents[2]
PEM = "-----BEGIN PUBLIC KEY-----\nMFkw...\n-----END PUBLIC KEY-----\n"


def test_keys_inside_the_recorder(tmp_path, update_binary):
    key = tmp_path / "owner.pub.pem"
    key.write_text(PEM)
    created = subprocess.run([sys.executable, "-m", "vrec", "create", tmp_path / "rec", "--trust-key", key,
                              "--trust-key", key], cwd=REPO, capture_output=True, text=True, check=True)
    folder = keys_dir()
    assert f"trusted package key {folder}/owner.pub.pem" in created.stdout
    rec = Recorder(tmp_path / "rec")
    rec.trust_key(PEM.encode(), name="second")
    assert rec.trusted_keys() == ["owner.pub.pem", "second.pem"]
    out, boot = run_cases(rec, [
        ("modes", f"stat -c '%a %u' / /etc {folder} {folder}/owner.pub.pem"),
        ("key", f"cat {folder}/second.pem"),
        ("host", "test -s /etc/hosts && test -d /etc/ssl/certs && echo host files there"),
        ("read-only", "touch /etc/x 2>/dev/null && echo writable || echo read-only"),
    ])
    assert out["modes"].split("\n") == ["755 0", "755 0", "755 0", "644 0"]
    assert out["key"] == PEM.strip()
    assert out["host"] == "host files there"
    assert out["read-only"] == "read-only"


def test_no_keys_no_directory(recorder):
    out, _ = run_cases(recorder, [("keys", f"ls {keys_dir()} 2>&1 >/dev/null | wc -l")])
    assert out["keys"] == "1"  # "No such file or directory"
    assert recorder.trusted_keys() == []


def test_the_build_names_the_directory(tmp_path):
    fake = tmp_path / "update"
    fake.write_bytes(b"")
    assert keys_dir(fake) == DEFAULT_KEYS_DIR
    (tmp_path / "CMakeCache.txt").write_text("X:BOOL=ON\nUPDATE_TRUSTED_KEYS_DIR:STRING=/opt/keys\n")
    assert keys_dir(fake) == "/opt/keys"
