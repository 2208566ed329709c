"""HTTPS on the recorder's loopback with certificates made at test time, and
the fault server's answers to a resumed request."""

import hashlib

from conftest import run_cases

import vrec
from vrec.tls import SYSTEM_BUNDLE, trust

DATA = bytes((i * 29 + 3) & 0xFF for i in range(50_000))
CURL = "rm -f /tmp/got; curl -s -o /tmp/got -w '%{{http_code}}' {url}; echo \" $?\"; cmp -s /tmp/got /data && echo same"


def test_https_with_the_trusted_and_the_untrusted_certificate(make_recorder, pki):
    host_bundle = hashlib.sha256(open(SYSTEM_BUNDLE, "rb").read()).hexdigest()
    cases = [
        ("trusted", CURL.format(url="https://127.0.0.1/Program.bin")),
        ("by name", CURL.format(url="https://localhost/Program.bin")),
        ("untrusted", CURL.format(url="https://127.0.0.1:4443/Program.bin")),
        ("plain", CURL.format(url="http://127.0.0.1/Program.bin")),
        ("bundle", f"cat {SYSTEM_BUNDLE} | grep -c 'BEGIN CERTIFICATE'"),
    ]
    servers = [vrec.HTTP({"Program.bin": DATA}, tls=pki)]
    trusting = make_recorder()
    trusting.write_file("/data", DATA)
    trust(trusting, pki)
    out, _ = run_cases(trusting, cases, servers=servers)
    assert out["trusted"] == "200 0\nsame"
    assert out["by name"] == "200 0\nsame"
    assert out["untrusted"] == "000 60"
    assert out["plain"] == "200 0\nsame"
    assert out["bundle"] == "1"
    # A recorder that was not told to trust the test CA trusts neither.
    other = make_recorder()
    out, _ = run_cases(other, cases[:1], servers=servers)
    assert out["trusted"] == "000 60"
    assert hashlib.sha256(open(SYSTEM_BUNDLE, "rb").read()).hexdigest() == host_bundle


def test_fault_server_answers_a_range_from_elsewhere(recorder):
    recorder.write_file("/data", DATA)
    faults = {"/shifted.bin": [{"range_start": 100}], "/whole.bin": [{"ranges": False}],
              "/away.bin": [{"redirect": "ftp://127.0.0.1/x"}]}
    files = {"shifted.bin": DATA, "whole.bin": DATA, "away.bin": DATA}
    head = "curl -s -D - -o /dev/null {range} http://127.0.0.1:8080/{name} | grep -i -E '^(HTTP|content-range|location)' | tr -d '\\r'"
    out, boot = run_cases(recorder, [
        ("shifted", head.format(range="-r 5000-", name="shifted.bin")),
        ("shifted whole", head.format(range="", name="shifted.bin")),
        ("whole", head.format(range="-r 5000-", name="whole.bin")),
        ("away", head.format(range="", name="away.bin")),
    ], servers=[vrec.FaultHTTP(files, faults=faults)])
    assert out["shifted"] == f"HTTP/1.1 206 Partial Content\nContent-Range: bytes 100-{len(DATA) - 1}/{len(DATA)}"
    assert out["shifted whole"] == "HTTP/1.1 200 OK"
    assert out["whole"] == "HTTP/1.1 200 OK"
    assert out["away"] == "HTTP/1.1 302 Found\nLocation: ftp://127.0.0.1/x"
