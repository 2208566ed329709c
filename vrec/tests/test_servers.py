"""Servers on the recorder's loopback, reached with the recorder's own clients."""

from conftest import run_cases

import vrec

PACKAGE = bytes((i * 31 + 7) & 0xFF for i in range(300_000))


def test_tftp_and_ftp_downloads_through_the_busybox_clients(recorder):
    recorder.write_file("/pkg", PACKAGE)
    out, boot = run_cases(recorder, [
        ("tftp", "tftp -g -r Program.bin -l /tmp/t.bin 127.0.0.1 -b 8192 2>/dev/null; echo $?; cmp /tmp/t.bin /pkg && echo same"),
        ("tftp sub", "tftp -g -r /mnt/Program.bin -l /tmp/s.bin 127.0.0.1 -b 8192 2>/dev/null; echo $?"),
        ("tftp missing", "tftp -g -r Nothing.bin -l /tmp/n.bin 127.0.0.1 -b 8192 >/dev/null 2>&1; echo $?"),
        ("ftp", "ftpget -u admin -p 'pa ss' 127.0.0.1 /tmp/f.bin Program.bin 2>/dev/null; echo $?; cmp /tmp/f.bin /pkg && echo same"),
        ("ftp wrong password", "ftpget -u admin -p nope 127.0.0.1 /tmp/w.bin Program.bin >/dev/null 2>&1; echo $?"),
    ], servers=[vrec.TFTP({"Program.bin": PACKAGE, "mnt/Program.bin": b"small"}),
                vrec.FTP({"Program.bin": PACKAGE}, user="admin", password="pa ss")])
    assert out["tftp"] == "0\nsame"
    assert out["tftp sub"] == "0"
    assert out["tftp missing"] != "0"
    assert out["ftp"] == "0\nsame"
    assert out["ftp wrong password"] != "0"
    assert boot.tmp["/tmp/t.bin"]["size"] == len(PACKAGE) == boot.tmp["/tmp/f.bin"]["size"]
    assert boot.tmp["/tmp/s.bin"]["size"] == 5


FETCH = ("python3 -c 'import sys, urllib.request\n"
         "req = urllib.request.Request(sys.argv[1], headers={\"Range\": sys.argv[2]} if sys.argv[2] else {})\n"
         "try:\n"
         "    r = urllib.request.urlopen(req, timeout=3); body = r.read()\n"
         "    print(r.status, len(body), r.headers.get(\"Content-Range\"), r.headers.get(\"Content-Length\"), body[:4].hex())\n"
         "except Exception as e: print(type(e).__name__, getattr(e, \"code\", \"\"))'")


def test_nginx_answers_a_ranged_request(recorder):
    out, boot = run_cases(recorder, [
        ("range", f"{FETCH} http://127.0.0.1/Program.bin 'bytes=1000-1999'"),
        ("open range", f"{FETCH} http://127.0.0.1/Program.bin 'bytes=299990-'"),
        ("whole", f"{FETCH} http://127.0.0.1/Program.bin ''"),
        ("resume", "wget -q -O /tmp/w.bin http://127.0.0.1/Program.bin && head -c 1000 /tmp/w.bin > /tmp/c.bin"
                   " && wget -q -c -O /tmp/c.bin http://127.0.0.1/Program.bin; cmp /tmp/w.bin /tmp/c.bin && echo same"),
    ], servers=[vrec.HTTP({"Program.bin": PACKAGE})])
    assert out["range"] == f"206 1000 bytes 1000-1999/{len(PACKAGE)} 1000 {PACKAGE[1000:1004].hex()}"
    assert out["open range"] == f"206 10 bytes 299990-299999/{len(PACKAGE)} 10 {PACKAGE[299990:299994].hex()}"
    assert out["whole"] == f"200 {len(PACKAGE)} None {len(PACKAGE)} {PACKAGE[:4].hex()}"
    assert out["resume"] == "same"
    ranges = [r["range"] for r in boot.http_requests]
    assert ranges == ["bytes=1000-1999", "bytes=299990-", "-", "-", "bytes=1000-"]


# (BusyBox's wget -T crashes on a stalled transfer, so a stall is watched from Python)
STALLED = ("python3 -c 'import socket, urllib.request\n"
           "r = urllib.request.urlopen(\"{url}\", timeout=1); got = b\"\"\n"
           "try:\n"
           "    while True:\n"
           "        piece = r.read(1)\n"
           "        if not piece: break\n"
           "        got += piece\n"
           "except (socket.timeout, TimeoutError): print(\"timed out after\", len(got), \"bytes\")'")


def test_fault_server_misbehaves_as_asked(recorder):
    faults = {
        "/closed.bin": [{"close_after": 5000}, {}],
        "/stalled.bin": [{"stall_after": 100}],
        "/gone.bin": [{"status": 404}],
        "/nolength.bin": [{"no_length": True}],
        "/moved.bin": [{"redirect": "/Program.bin"}],
    }
    files = {name.lstrip("/"): PACKAGE for name in faults}
    files["Program.bin"] = PACKAGE
    base = "http://127.0.0.1:8080"
    out, boot = run_cases(recorder, [
        ("closed", f"wget -q -O /tmp/a {base}/closed.bin 2>/dev/null; echo $?; wc -c < /tmp/a"),
        ("closed again", f"wget -q -O /tmp/b {base}/closed.bin 2>/dev/null; echo $?; wc -c < /tmp/b"),
        ("stalled", STALLED.format(url=f"{base}/stalled.bin")),
        ("gone", f"{FETCH} {base}/gone.bin ''"),
        ("nolength", f"{FETCH} {base}/nolength.bin ''"),
        ("moved", f"{FETCH} {base}/moved.bin ''"),
        ("range", f"{FETCH} {base}/Program.bin 'bytes=10-19'"),
    ], servers=[vrec.FaultHTTP(files, faults=faults)])
    assert out["closed"].split() == ["1", "5000"]
    assert out["closed again"].split() == ["0", str(len(PACKAGE))]
    assert out["stalled"] == "timed out after 100 bytes"
    assert out["gone"] == "HTTPError 404"
    assert out["nolength"] == f"200 {len(PACKAGE)} None None {PACKAGE[:4].hex()}"
    assert out["moved"] == f"200 {len(PACKAGE)} None {len(PACKAGE)} {PACKAGE[:4].hex()}"
    assert out["range"] == f"206 10 bytes 10-19/{len(PACKAGE)} 10 {PACKAGE[10:14].hex()}"
    closed = [r for r in boot.http_requests if r["path"] == "/closed.bin"]
    assert [r["request"] for r in closed] == [0, 1]
