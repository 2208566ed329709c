"""The NVRAM driver: requests 0x40614 (read) and 0x40615 (write) on a
1088-byte record, values kept in the recorder root and listed in /proc/nvram."""

from conftest import MTDCTL, run_cases

# raw requests with records the helper cannot build (a name without its NUL)
RAW = ("python3 -c 'import fcntl, os, sys\n"
       "fd = os.open(\"/dev/hal_nvram\", os.O_RDWR)\n"
       "rec = bytearray(sys.argv[1].encode().ljust(64, b\"\\0\")[:64] + sys.argv[2].encode().ljust(1024, b\"\\0\")[:1024])\n"
       "try: fcntl.ioctl(fd, int(sys.argv[3], 0), rec); print(\"ok\", rec[64:].rstrip(b\"\\0\").decode())\n"
       "except OSError as e: print(\"error\", __import__(\"errno\").errorcode[e.errno])'")


def test_nvram_round_trip(make_recorder):
    long_name = "n" * 63
    long_value = "v" * 1023
    bootcmd = "sf probe 0;sf read 0x91000000 0x0 0x100000;bootm 0x91000000"
    rec = make_recorder(nvram={"slave_bootcmd": bootcmd, "ethaddr": "00:11:22:33:44:55"})
    out, boot = run_cases(rec, [
        ("get preset", f"{MTDCTL} nvget slave_bootcmd"),
        ("set new", f"{MTDCTL} nvset sync_mmap 1"),
        ("overwrite", f"{MTDCTL} nvset ethaddr 'aa:bb'"),
        ("long name", f"{MTDCTL} nvset {long_name} {long_value}"),
        ("get long", f"{MTDCTL} nvget {long_name} | wc -c"),
        ("missing", f"{MTDCTL} nvget nothing"),
        ("listing", "cat /proc/nvram"),
        ("name without its end", f"{RAW} {'x' * 64} 1 0x40615"),
        ("other request", f"{RAW} ethaddr '' 0x40616"),
        ("raw get", f"{RAW} sync_mmap '' 0x40614"),
    ])
    assert out["get preset"] == f"ok {bootcmd}"
    assert out["set new"] == out["overwrite"] == out["long name"] == "ok"
    assert out["get long"] == str(len("ok ") + 1023 + 1)
    assert out["missing"] == "error ENOENT"
    assert out["listing"].splitlines() == [
        f"slave_bootcmd:{bootcmd}", "ethaddr:aa:bb", "sync_mmap:1", f"{long_name}:{long_value}"]
    assert out["name without its end"] == "error EINVAL"
    assert out["other request"] == "error ENOTTY"
    assert out["raw get"] == "ok 1"
    assert rec.nvram() == {"slave_bootcmd": bootcmd, "ethaddr": "aa:bb", "sync_mmap": "1",
                           long_name: long_value}
    sets = [(e["name"], e["value"]) for e in boot.mtdlog if e["op"] == "nvset" and e["errno"] == 0]
    assert sets == [("sync_mmap", "1"), ("ethaddr", "aa:bb"), (long_name, long_value)]


def test_nvram_request_fails_on_request(recorder):
    recorder.fault("nvram", "nvset", nth=1, errno="EIO")
    out, _ = run_cases(recorder, [("set", f"{MTDCTL} nvset a b"), ("again", f"{MTDCTL} nvset a c"),
                                  ("get", f"{MTDCTL} nvget a")])
    assert out == {"set": "error EIO", "again": "ok", "get": "ok c"}
