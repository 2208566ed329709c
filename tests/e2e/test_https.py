"""The cloud download over HTTPS: where a redirect may lead, the TLS versions
spoken, and the names a server certificate must carry. Check-only runs: the
static build (what ships) runs them too."""

import pytest

from vrec.servers import HTTP
from vrec.tls import trust

import cloud
from cloud import assert_download_failed, big_images

rec = cloud.rec

pytestmark = pytest.mark.no_flash

SERVED = "https://127.0.0.1/Program.bin"


@pytest.fixture
def package(make_package):
    return make_package(images=big_images(20_000)).read_bytes()


def requests(boot):
    return [(r["scheme"], r["host"], r["path"], r["status"]) for r in boot.http_requests]


def untrusted_code(watched):
    # libcurl's code for a certificate no trusted CA signed: 60 on OpenSSL
    # (the dynamic build), 77 on wolfSSL (the static build).
    return 60 if watched else 77


def assert_checked(boot):
    assert boot.status == 0, boot.stdout
    assert "Board Compatible" in boot.messages


def assert_refused(boot, err):
    assert_download_failed(boot, 4)
    assert f"Fail to call curl_easy_perform, err:{err}" in boot.stdout


@pytest.mark.parametrize("start,to,err,served", [
    pytest.param("https://127.0.0.1/moved.bin", "http://127.0.0.1/Program.bin", 1,
                 [("https", "127.0.0.1", "/moved.bin", 302)], id="https_to_http"),
    pytest.param("https://127.0.0.1/moved.bin", "https://localhost/Program.bin", None,
                 [("https", "127.0.0.1", "/moved.bin", 302),
                  ("https", "localhost", "/Program.bin", 200)], id="https_to_another_https_host"),
    # The host redirected to is checked as the first one was.
    pytest.param("https://127.0.0.1/moved.bin", "https://127.0.0.1:4443/Program.bin", "untrusted",
                 [("https", "127.0.0.1", "/moved.bin", 302)], id="https_to_untrusted_https"),
    pytest.param("http://127.0.0.1/moved.bin", "https://127.0.0.1/Program.bin", None,
                 [("http", "127.0.0.1", "/moved.bin", 302),
                  ("https", "127.0.0.1", "/Program.bin", 200)], id="http_to_https"),
])
def test_redirect(rec, package, pki, watched, start, to, err, served):
    trust(rec, pki)
    server = HTTP({"Program.bin": package}, tls=pki, redirects={"/moved.bin": to})
    boot = rec.update("-mycloud", start, "all", "-check", servers=[server])
    if err is None:
        assert_checked(boot)
    else:
        assert_refused(boot, untrusted_code(watched) if err == "untrusted" else err)
    assert requests(boot) == served


# A client that may speak the old version shows that the server does; the
# update command, in the same boot, refuses it.
@pytest.mark.parametrize("version,curl_versions", [
    ("TLSv1", "--tlsv1.0 --tls-max 1.0"),
    ("TLSv1.1", "--tlsv1.1 --tls-max 1.1"),
])
def test_server_below_tls_1_2_is_refused(rec, package, pki, version, curl_versions):
    trust(rec, pki)
    server = HTTP({"Program.bin": package}, tls=pki, tls_protocols=version)
    boot = rec.shell(f"/usr/bin/curl -sS -o /dev/null {curl_versions} --ciphers DEFAULT:@SECLEVEL=0 "
                     f"{SERVED}; echo control=$?; "
                     f"exec update -mycloud {SERVED} all -check", servers=[server])
    assert "control=0\n" in boot.stdout, boot.stdout
    assert_refused(boot, 35)
    assert [(r["tls"], r["status"]) for r in boot.http_requests] == [(version, 200)]


def test_tls_1_3_only_server_is_accepted(rec, package, pki):
    trust(rec, pki)
    server = HTTP({"Program.bin": package}, tls=pki, tls_protocols="TLSv1.3")
    boot = rec.update("-mycloud", SERVED, "all", "-check", servers=[server])
    assert_checked(boot)
    assert [(r["tls"], r["status"]) for r in boot.http_requests] == [("TLSv1.3", 200)]


# The certificate on port 8443 is signed by the trusted CA for another host.
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_certificate_for_another_name_is_refused(rec, package, pki, host):
    trust(rec, pki)
    boot = rec.update("-mycloud", f"https://{host}:8443/Program.bin", "all", "-check",
                      servers=[HTTP({"Program.bin": package}, tls=pki)])
    assert_refused(boot, 60)
    assert [r for r in boot.http_requests if r["status"] == 200] == []
