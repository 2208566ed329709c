"""NVRAM access through the flash test driver inside the virtual recorder."""

import pytest
from flashtest import driver_args, install_driver, install_shim, lines

DEVICE = "/dev/hal_nvram"


def nvram(rec, *words, env=None):
    """One NVRAM routine: (result, value read or None, console lines, log lines)."""
    boot = rec.boot(driver_args(rec, "nvram", *words), env=env, timeout=30)
    assert boot.ended == "exit" and boot.status == 0, boot.stderr
    out = lines(boot.stdout)
    assert out[-1] == "" and out[-2].startswith("result "), out
    result = int(out[-2].split()[1])
    out = out[:-2]
    value = None
    if words[0] == "get":
        assert out[-1].startswith("value ")
        value = out.pop()[len("value "):]
    return result, value, out, boot.log


@pytest.fixture
def rec(make_recorder):
    r = make_recorder(nvram={"slave_bootcmd": "bootm 0x91000000", "ethaddr": "00:11:22:33:44:55"})
    install_driver(r)
    return r


def test_round_trip(rec):
    name, value = "n" * 63, "v" * 1023
    assert nvram(rec, "get", "slave_bootcmd")[:3] == (0, "bootm 0x91000000", [])
    assert nvram(rec, "set", "ethaddr", "aa:bb:cc")[:3] == (0, None, [])
    assert nvram(rec, "setenv", "sync_mmap", "1")[:3] == (0, None, [])
    # the longest name and value; longer ones are cut to the record's fields
    assert nvram(rec, "set", name + "tail", value + "tail")[0] == 0
    assert nvram(rec, "get", name)[:2] == (0, value)
    assert rec.nvram() == {"slave_bootcmd": "bootm 0x91000000", "ethaddr": "aa:bb:cc", "sync_mmap": "1",
                           name: value}
    assert nvram(rec, "get", "ethaddr")[:2] == (0, "aa:bb:cc")


def test_missing_device(rec):
    (rec.root / DEVICE.lstrip("/")).unlink()
    for op in (["get", "ethaddr"], ["set", "ethaddr", "x"]):
        result, _, console, log = nvram(rec, *op)
        assert (result, console) == (-2, [f"open {DEVICE}"])
        assert [(e.module, e.message) for e in log] == [("update_nvram", f"open {DEVICE}")]
    result, _, console, log = nvram(rec, "setenv", "sync_mmap", "1")
    assert result == -1 and log == []
    assert len(console) == 1 and console[0].startswith(f"open {DEVICE} failed in SetEnvToFlash at line ")
    assert int(console[0].rsplit(" ", 1)[1]) > 0


@pytest.mark.parametrize("words, fault, result, message, logged", [
    (["get", "nothing"], None, -2, "Failed to get nvram value of nothing, errno(No such file or directory)", True),
    (["get", "ethaddr"], "nvget", -2, "Failed to get nvram value of ethaddr, errno(Input/output error)", True),
    (["set", "ethaddr", "x"], "nvset", -2,
     "Failed to set nvram value(x) of ethaddr, errno(Input/output error)", True),
    (["setenv", "sync_mmap", "1"], "nvset", -1,
     "Failed to set nvram value(1) of sync_mmap, errno(Input/output error)", False),
])
def test_request_failures(rec, words, fault, result, message, logged):
    if fault:
        rec.fault("nvram", fault, nth=1, errno="EIO")
    got, _, console, log = nvram(rec, *words)
    assert (got, console) == (result, [message])
    assert [(e.module, e.message) for e in log] == ([("update_nvram", message)] if logged else [])
    assert rec.nvram()["ethaddr"] == "00:11:22:33:44:55"


def test_positive_request_result(rec):
    # a driver that answers a served request with a positive number: a failure
    # for the get and set routines, success for SetEnvToFlash
    env = install_shim(rec)(nvram_result=1)
    got, _, console, _ = nvram(rec, "get", "ethaddr", env=env)
    assert got == -2 and console[0].startswith("Failed to get nvram value of ethaddr, errno(")
    got, _, console, _ = nvram(rec, "set", "ethaddr", "x", env=env)
    assert got == -2 and console[0].startswith("Failed to set nvram value(x) of ethaddr, errno(")
    assert nvram(rec, "setenv", "sync_mmap", "1", env=env)[:3] == (0, None, [])
    assert rec.nvram()["sync_mmap"] == "1"
