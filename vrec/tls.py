"""Certificates for the recorder's HTTPS servers, made at test time.

make_pki(folder) runs Debian's openssl to make, in folder:
  - a test CA, and a server certificate for 127.0.0.1 (and localhost) that it
    signs: the recorder trusts this CA once trust(rec, pki) was called;
  - a second CA that nothing trusts, and a server certificate for 127.0.0.1
    signed by it;
  - a certificate that the test CA signs for another host only
    ("elsewhere.test"), to be refused wherever it is served.
No private key is kept anywhere but in that folder.

trust(rec, pki) makes the test CA the only root that the recorder's TLS
clients trust: the bundle is bound over /etc/ssl/certs/ca-certificates.crt
inside the container only (the host's /etc is never touched).
"""

import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

# Where the recorder root keeps the bundle that a boot binds over the system's.
CA_BUNDLE = "ca-certificates.crt"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


@dataclass
class PKI:
    folder: Path
    ca: Path  # the trusted CA's certificate
    cert: Path  # server certificate signed by the trusted CA
    key: Path
    untrusted_ca: Path
    untrusted_cert: Path  # server certificate signed by the CA nobody trusts
    untrusted_key: Path
    wrong_name_cert: Path  # signed by the trusted CA, for another host
    wrong_name_key: Path


def _openssl(*args, cwd):
    exe = shutil.which("openssl", path="/usr/bin:/bin")
    if not exe:
        raise RuntimeError("openssl is not installed (scripts/setup-debian.sh installs it)")
    subprocess.run([exe, *args], cwd=cwd, check=True, capture_output=True)


def _ca(folder, name, subject):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "3",
             "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)


def _server(folder, name, ca, names="IP:127.0.0.1,DNS:localhost", cn="127.0.0.1"):
    (folder / f"{name}.ext").write_text(
        f"subjectAltName={names}\nbasicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={cn}", cwd=folder)
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-out", f"{name}.pem", "-days", "2",
             "-extfile", f"{name}.ext", cwd=folder)


def make_pki(folder):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    _ca(folder, "ca", "/CN=Recorder test CA")
    _server(folder, "server", "ca")
    _ca(folder, "other-ca", "/CN=Untrusted test CA")
    _server(folder, "other-server", "other-ca")
    _server(folder, "wrong-name", "ca", names="DNS:elsewhere.test", cn="elsewhere.test")
    return PKI(folder, folder / "ca.pem", folder / "server.pem", folder / "server.key",
               folder / "other-ca.pem", folder / "other-server.pem", folder / "other-server.key",
               folder / "wrong-name.pem", folder / "wrong-name.key")


def trust(rec, pki):
    """The recorder's TLS clients trust the test CA, and only it, from the next boot on."""
    shutil.copyfile(pki.ca, rec.state / CA_BUNDLE)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A test PKI made once per test process."""
    return make_pki(tmp_path_factory.mktemp("pki"))
