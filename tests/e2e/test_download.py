"""The package downloaded from a cloud address over HTTP(S): resume after a
stall or a dropped connection, servers that answer a resumed request wrongly,
bounds, refusals and failures."""

import re

import pytest

from vrec.servers import HTTP, FaultHTTP
from vrec.tls import trust

import cloud
from cloud import (PACKAGE_FILE, STAT_FILE, assert_download_failed, big_images, breakpoint_lines,
                   kept, largest_package, stat_records)

rec = cloud.rec

FAULT = "http://127.0.0.1:8080"


# The test certificate names 127.0.0.1 and localhost: an address and a host
# name, both checked by each build's TLS library.
@pytest.mark.parametrize("url", [
    pytest.param("http://127.0.0.1/Program.bin", marks=pytest.mark.no_flash),
    pytest.param("https://127.0.0.1/Program.bin", marks=pytest.mark.no_flash),
    pytest.param("https://localhost/Program.bin", marks=pytest.mark.no_flash),
])
def test_package_download_and_check(rec, make_package, pki, url, watched):
    package = make_package(images=big_images()).read_bytes()
    trust(rec, pki)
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
        # The download's own rate was shown on the way (how many steps depends
        # on how the reads fall).
        assert any(0 < v < 50 for v in values), values
    assert breakpoint_lines(boot) == []
    assert "Board Compatible" in boot.messages
    assert [(r["scheme"], r["status"]) for r in boot.http_requests] == [(url.split(":")[0], 200)]
    # A passed check cleans nothing up: the installation that follows finds
    # the checked package, and the progress file shows where the run stood.
    assert [argv for argv in boot.tools("rm") if PACKAGE_FILE in argv] == []
    assert kept(boot, "/tmp/update_rate.log") == b"50"


@pytest.mark.no_flash
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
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


def resume_case(name, plans, requests, messages, sent=None):
    return pytest.param(plans, requests, messages, sent, id=name)


def rates_in_records(boot):
    return [int(text.rsplit(":", 1)[1]) for text in stat_records(boot)]


# A stall costs the 30 seconds of the low-speed rule: few cases, run in parallel.
# sent: the body bytes the server sent in all, when the download resumed in place.
@pytest.mark.no_flash
@pytest.mark.parametrize("plans,requests,messages,sent", [
    # The rest is smaller than the smallest package: the whole file still counts.
    resume_case("stall_then_resume", lambda n: [{"stall_after": n - 4000}, {}],
                lambda n: [("", 200), (f"bytes={n - 4000}-", 206)],
                ["Http breakpoint transmission fails. err is 28/200",
                 "Http breakpoint transmission fails. err is 0/206"], sent=True),
    # A connection closed before the announced end (18) or reset (56) is
    # resumed as a stall is, without its 30 seconds.
    resume_case("dropped_then_resume", lambda n: [{"close_after": 50000}, {}],
                lambda n: [("", 200), ("bytes=50000-", 206)],
                ["Http breakpoint transmission fails. err is 18/200",
                 "Http breakpoint transmission fails. err is 0/206"], sent=True),
    resume_case("reset_then_resume", lambda n: [{"reset_after": 70000}, {}],
                lambda n: [("", 200), ("bytes=70000-", 206)],
                ["Http breakpoint transmission fails. err is 56/200",
                 "Http breakpoint transmission fails. err is 0/206"], sent=True),
    resume_case("dropped_twice", lambda n: [{"close_after": 40000}, {"close_after": 40000}, {}],
                lambda n: [("", 200), ("bytes=40000-", 206), ("bytes=80000-", 206)],
                ["Http breakpoint transmission fails. err is 18/200",
                 "Http breakpoint transmission fails. err is 18/206",
                 "Http breakpoint transmission fails. err is 0/206"], sent=True),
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
def test_stalled_download_is_resumed(rec, make_package, plans, requests, messages, sent, watched):
    package = make_package(images=big_images()).read_bytes()
    n = len(package)
    boot = rec.update("-mycloud", f"{FAULT}/Program.bin", "all", "-check", keep_tmp=True,
                      servers=[FaultHTTP({"Program.bin": package},
                                         faults={"/Program.bin": plans(n)})], timeout=150)
    assert boot.status == 0, boot.stdout
    assert kept(boot, PACKAGE_FILE) == package
    assert [(r["range"], r["status"]) for r in boot.http_requests] == requests(n)
    shown = [m for m in boot.messages if m.startswith(("Http", "The server"))]
    assert shown == messages
    if sent:
        # Resumed where it broke off: every byte crossed the line once.
        assert sum(r["bytes"] for r in boot.http_requests) == n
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
    # Dropped before the first byte: no attempt that brought something to resume.
    dict(name="dropped_at_once", path="/Program.bin", plans=[{"close_after": 0}], status=4,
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


MIB = 1 << 20
SMALL_TMP = 24 * MIB  # a recorder short of memory: its /tmp
BOARD_LINE = "The package is larger than this board can take: {} bytes announced, at most {}."
ENDLESS_BOARD = ("The server sends more than {} bytes, the largest package this board can take: "
                 "download stopped.")
ENDLESS_TMP = re.compile(r"The server sends more than (\d+) bytes, the free space of /tmp: "
                         r"download stopped\.")
TMP_LINE = re.compile(r"The package does not fit into /tmp: (\d+) bytes announced, (\d+) free\.")


# The bounds of a download: what the board can take (its head and partitions)
# and what /tmp has free, less a reserve that the run keeps for its own files.
@pytest.mark.no_flash
@pytest.mark.parametrize("case", [
    dict(name="announced_past_the_board", plans=[{"announce": 50 * 10**9}], code=-7),
    dict(name="announced_past_tmp", plans=[{"announce": SMALL_TMP}], tmp=SMALL_TMP, code=-8),
    dict(name="endless_past_the_board", plans=[{"endless": True}], code=-12),
    dict(name="endless_past_tmp", plans=[{"endless": True}], tmp=SMALL_TMP, code=-12),
], ids=lambda c: c["name"])
def test_a_download_past_its_bound_is_stopped(rec, make_package, vrec_profile, case, watched):
    package = make_package(images=big_images(20_000)).read_bytes()
    boot = rec.update("-mycloud", f"{FAULT}/Program.bin", "all", "-check", tmp_size=case.get("tmp"),
                      servers=[FaultHTTP({"Program.bin": package},
                                         faults={"/Program.bin": case["plans"]})], timeout=90)
    assert_download_failed(boot, case["code"])
    big = largest_package(vrec_profile)
    out = boot.stdout
    if case["name"] == "announced_past_the_board":
        assert BOARD_LINE.format(50 * 10**9, big) + "\n" in out
    elif case["name"] == "announced_past_tmp":
        announced, free = map(int, TMP_LINE.search(out).groups())
        assert announced == SMALL_TMP and free <= SMALL_TMP - MIB
    elif case.get("tmp"):
        # Stopped before /tmp was full: the reserve stayed free.
        stopped = int(ENDLESS_TMP.search(out)[1])
        assert SMALL_TMP // 2 < stopped <= SMALL_TMP - MIB
    else:
        assert ENDLESS_BOARD.format(big) + "\n" in out
    # Its own message, no transfer fault, nothing left of it.
    assert "Fail to call curl_easy_perform" not in out
    assert "failed to write" not in out
    assert "Download failed err is[4]\n" in out
    assert PACKAGE_FILE not in boot.tmp and STAT_FILE not in boot.tmp
    assert len(boot.http_requests) == 1
    if watched:
        assert stat_records(boot)[-1].startswith("Stat:4,DownladRate:")
        if case["name"].startswith("announced"):
            # Refused before the first byte: no progress of it was ever shown.
            assert all(text.endswith(":0") for text in stat_records(boot))


def test_a_checked_cloud_package_is_installed_without_a_second_download(rec, make_package):
    images = big_images(60_000)
    package = make_package(images=images).read_bytes()
    url = f"{FAULT}/Program.bin"
    boot = rec.shell(f"update -mycloud {url} all -check; echo check=$?; "
                     f"update -mycloud {url} all -loop -wait; echo install=$?",
                     servers=[FaultHTTP({"Program.bin": package})], timeout=120)
    assert "check=0\n" in boot.stdout and "install=0\n" in boot.stdout, boot.stdout
    assert [(r["method"], r["status"]) for r in boot.http_requests] == [("GET", 200)]
    for image in images.values():
        assert any(rec.holds(dev, image) for dev in ("mtd4", "mtd5")), "an image was not written"
