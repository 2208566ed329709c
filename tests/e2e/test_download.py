"""The package downloaded from a cloud address over HTTP(S): resume after a
stall, servers that answer a resumed request wrongly, refusals and failures."""

import pytest

from vrec.servers import HTTP, FaultHTTP
from vrec.tls import trust

import cloud
from cloud import (PACKAGE_FILE, STAT_FILE, assert_download_failed, big_images, breakpoint_lines,
                   keep_package, kept, stat_records)

rec = cloud.rec

FAULT = "http://127.0.0.1:8080"


# The static build's TLS library (Debian 12's mbed TLS 2.28) matches a server
# certificate's DNS names only, never its IP addresses: its HTTPS runs go to a
# named host ("localhost", in the test certificate's names).
@pytest.mark.parametrize("url", [
    pytest.param("http://127.0.0.1/Program.bin", marks=pytest.mark.no_flash),
    "https://127.0.0.1/Program.bin",
    pytest.param("https://localhost/Program.bin", marks=pytest.mark.no_flash),
])
def test_package_download_and_check(rec, make_package, pki, url, watched):
    package = make_package(images=big_images()).read_bytes()
    trust(rec, pki)
    keep_package(rec)
    boot = rec.update("-mycloud", url, "all", "-check",
                      servers=[HTTP({"Program.bin": package}, tls=pki, limit_rate=300_000)],
                      keep_tmp=True)
    assert boot.status == 0, boot.stdout
    assert kept(boot, PACKAGE_FILE) == package
    assert kept(boot, STAT_FILE) == b"Stat:0,DownladRate:100"
    if watched:
        records = stat_records(boot)
        assert records[0] == "Stat:1,DownladRate:0"
        assert records[-1] == "Stat:0,DownladRate:100"
        # One scale for download and installation: the download fills 0 to 50.
        values = [v for _, v in boot.rates]
        assert values[0] == 0 and values[-1] == 50
        assert values == sorted(values)
        assert len(set(values)) > 3
    assert breakpoint_lines(boot) == []
    assert "Board Compatible" in boot.messages
    assert [(r["scheme"], r["status"]) for r in boot.http_requests] == [(url.split(":")[0], 200)]
    # The check-only run's clean-up was asked for.
    assert ["rm", "-rf", PACKAGE_FILE, "/tmp/psResult"] in boot.tools("rm")


@pytest.mark.parametrize("host", ["127.0.0.1", pytest.param("localhost", marks=pytest.mark.no_flash)])
def test_untrusted_certificate_is_refused(rec, make_package, pki, host, watched):
    package = make_package().read_bytes()
    trust(rec, pki)
    boot = rec.update("-mycloud", f"https://{host}:4443/Program.bin", "all", "-check",
                      servers=[HTTP({"Program.bin": package}, tls=pki)])
    assert_download_failed(boot, 4)
    out = boot.stdout
    # libcurl's code for a server certificate that no trusted CA signed: 60
    # on OpenSSL (Debian's libcurl, the dynamic build), 77 on wolfSSL (the
    # static build).
    err = 60 if watched else 77
    assert f"Http breakpoint transmission fails. err is {err}/0\n" in out
    assert "Download failed err is[4]\n" in out
    assert f"Fail to call curl_easy_perform, err:{err}" in out
    # Nothing of the download is left; the status file tells field tools why.
    kept = ("/tmp", "/tmp/memupdate", "/tmp/update.lock", "/tmp/update_status.json")
    assert [p for p in boot.tmp if p not in kept] == []
    assert [r for r in boot.http_requests if r["status"] == 200] == []


def resume_case(name, plans, requests, messages):
    return pytest.param(plans, requests, messages, id=name)


def rates_in_records(boot):
    return [int(text.rsplit(":", 1)[1]) for text in stat_records(boot)]


# A stall costs the 30 seconds of the low-speed rule: few cases, run in parallel.
@pytest.mark.no_flash
@pytest.mark.parametrize("plans,requests,messages", [
    # The rest is smaller than the smallest package: the whole file still counts.
    resume_case("stall_then_resume", lambda n: [{"stall_after": n - 4000}, {}],
                lambda n: [("", 200), (f"bytes={n - 4000}-", 206)],
                ["Http breakpoint transmission fails. err is 28/200",
                 "Http breakpoint transmission fails. err is 0/206"]),
    resume_case("range_ignored", lambda n: [{"stall_after": 50000}, {"ranges": False}],
                lambda n: [("", 200), ("bytes=50000-", 200), ("", 200)],
                ["Http breakpoint transmission fails. err is 28/200",
                 "Http breakpoint transmission fails. err is 33/200",
                 "The server did not resume at byte 50000 (code 200, from -1), download "
                 "starts over."]),
    resume_case("wrong_offset", lambda n: [{"stall_after": 50000}, {"range_start": 1000}],
                lambda n: [("", 200), ("bytes=50000-", 206), ("", 200)],
                ["Http breakpoint transmission fails. err is 28/200",
                 "Http breakpoint transmission fails. err is 33/206",
                 "The server did not resume at byte 50000 (code 206, from 1000), download "
                 "starts over."]),
])
def test_stalled_download_is_resumed(rec, make_package, plans, requests, messages, watched):
    package = make_package(images=big_images()).read_bytes()
    n = len(package)
    keep_package(rec)
    boot = rec.update("-mycloud", f"{FAULT}/Program.bin", "all", "-check", keep_tmp=True,
                      servers=[FaultHTTP({"Program.bin": package},
                                         faults={"/Program.bin": plans(n)})], timeout=150)
    assert boot.status == 0, boot.stdout
    assert kept(boot, PACKAGE_FILE) == package
    assert [(r["range"], r["status"]) for r in boot.http_requests] == requests(n)
    shown = [m for m in boot.messages if m.startswith(("Http", "The server"))]
    assert shown == messages
    assert kept(boot, STAT_FILE) == b"Stat:0,DownladRate:100"
    if not watched:
        return
    assert stat_records(boot)[-1] == "Stat:0,DownladRate:100"
    assert boot.rates[-1][1] == 50
    if len(requests(n)) == 2:
        # Resumed in place: the rate is of the whole file and never goes back.
        assert rates_in_records(boot) == sorted(rates_in_records(boot))
        assert [v for _, v in boot.rates] == sorted(v for _, v in boot.rates)


@pytest.mark.no_flash
def test_stall_before_the_first_byte_fails(rec, make_package, watched):
    package = make_package(images=big_images()).read_bytes()
    boot = rec.update("-mycloud", f"{FAULT}/Program.bin", "all", "-check", timeout=150,
                      servers=[FaultHTTP({"Program.bin": package},
                                         faults={"/Program.bin": [{"stall_after": 0}]})])
    assert_download_failed(boot, 4)
    assert "Fail to call curl_easy_perform, err:28" in boot.stdout
    if watched:
        assert stat_records(boot)[-1] == "Stat:4,DownladRate:0"
    assert PACKAGE_FILE not in boot.tmp and STAT_FILE not in boot.tmp
    assert len(boot.http_requests) == 1
    assert boot.duration >= 30


@pytest.mark.no_flash
@pytest.mark.parametrize("case", [
    dict(name="not_found", path="/Program.bin", plans=[{"status": 404}], status=2,
         lines=["Http breakpoint transmission fails. err is 0/404\n",
                "File too small, maybe no file on website."], requests=1),
    dict(name="no_length", path="/Program.bin", plans=[{"no_length": True}], status=2,
         lines=["File too small, maybe no file on website."], requests=1),
    dict(name="dropped", path="/Program.bin", plans=[{"close_after": 3000}], status=4,
         lines=["Http breakpoint transmission fails. err is 18/200\n",
                "Fail to call curl_easy_perform, err:18"], requests=1),
    dict(name="redirect_to_ftp", path="/Program.bin",
         plans=[{"redirect": "ftp://127.0.0.1/Program.bin"}], status=4,
         lines=["Fail to call curl_easy_perform, err:1"], requests=1),
    dict(name="redirect_to_file", path="/Program.bin",
         plans=[{"redirect": "file:///etc/passwd"}], status=4,
         lines=["Fail to call curl_easy_perform, err:1"], requests=1),
    dict(name="ftp_address", url="ftp://127.0.0.1/Program.bin", path="/Program.bin", plans=[],
         status=4, lines=["Fail to call curl_easy_perform, err:1"], requests=0),
    dict(name="redirect_to_http", path="/moved.bin", plans=[{"redirect": "/Program.bin"}],
         status=0, lines=["Http breakpoint transmission fails."], requests=2, absent=True),
], ids=lambda c: c["name"])
def test_answers_that_end_the_download(rec, make_package, case, watched):
    package = make_package(images=big_images(20_000)).read_bytes()
    url = case.get("url", FAULT + case["path"])
    boot = rec.update("-mycloud", url, "all", "-check",
                      servers=[FaultHTTP({"Program.bin": package, "moved.bin": package},
                                         faults={case["path"]: case["plans"]})])
    if case["status"]:
        assert_download_failed(boot, case["status"])
    else:
        assert boot.status == 0, boot.stdout
    for line in case["lines"]:
        assert (line in boot.stdout) != case.get("absent", False), line
    assert len(boot.http_requests) == case["requests"]
    if case["status"]:
        assert PACKAGE_FILE not in boot.tmp and STAT_FILE not in boot.tmp
        if watched:
            assert stat_records(boot)[-1].startswith(f"Stat:{case['status']},DownladRate:")


@pytest.mark.no_flash
def test_package_already_in_place_is_not_fetched(rec, make_package):
    package = make_package()
    rec.write_file("/pkg/Program.bin", package.read_bytes())
    boot = rec.shell(f"cp /pkg/Program.bin {PACKAGE_FILE} && "
                     f"update -mycloud {FAULT}/Program.bin all -check",
                     servers=[FaultHTTP({"Program.bin": b"not this one" * 2000})])
    assert boot.status == 0, boot.stdout
    assert boot.http_requests == []
    assert boot.download_stat == []
    assert STAT_FILE not in boot.tmp


@pytest.mark.no_flash
def test_long_address_is_cut_to_255_characters(rec, make_package):
    package = make_package(images=big_images(20_000))
    url = f"{FAULT}/" + "d" * 200 + "/" + "p" * 77 + ".bin"
    assert len(url) > 300
    served = url[:255][len(FAULT):]
    boot = rec.update("-mycloud", url, "all", "-check",
                      servers=[FaultHTTP({served.lstrip("/"): package})])
    assert boot.status == 0, boot.stdout
    assert [r["path"] for r in boot.http_requests] == [served]
