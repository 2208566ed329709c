"""The boot loader's environment in "/dev/mtd2" and "/dev/mtd7" at creation:
an image of mkenvimage that fw_printenv reads, and the secondary processor's
boot command in NVRAM on the boards that have its partitions."""

import pytest

from conftest import run_cases
from vrec import envblock


@pytest.mark.parametrize("profile, devices, size", [
    (7, ("mtd2", "mtd7"), 0x20000),
    (3, ("mtd2", "mtd7"), 0x10000),  # 64 KiB partitions hold a smaller block
    (0, ("mtd2", "mtd7"), 0x20000),
    (4, ("mtd2",), 0x10000),         # no backup partition
])
def test_environment_images_at_creation(make_recorder, profile, devices, size):
    rec = make_recorder(profile=profile)
    for device in devices:
        data = rec.read_flash(device)
        assert envblock.block_valid(data, size)
        status, values, _ = envblock.fw_printenv(data, size)
        assert status == 0
        assert values == envblock.DEFAULT_ENV
        assert data[size:] == b"\xff" * (len(data) - size)
    # The same bytes inside the recorder, through the device emulation.
    out, _ = run_cases(rec, [("env", "head -c 4096 /dev/mtd2 | tr '\\0' '\\n' | grep bootcmd=")])
    assert out["env"] == "bootcmd=" + envblock.DEFAULT_ENV["bootcmd"]


def test_chosen_variables_and_size(make_recorder):
    variables = {"bootcmd": "run a", "a": "b c;d"}
    rec = make_recorder(env=variables, env_size=0x80000)
    data = rec.read_flash("mtd7")
    assert envblock.fw_printenv(data, 0x80000)[:2] == (0, variables)
    assert envblock.fw_printenv(data, 0x20000)[0] != 0


def test_slave_boot_command_in_nvram(make_recorder):
    assert make_recorder(profile=7).nvram() == {"slave_bootcmd": envblock.DEFAULT_SLAVE_BOOTCMD}
    assert make_recorder(profile=0).nvram() == {}
    rec = make_recorder(profile=7, nvram={"other": "1"})
    assert rec.nvram() == {"other": "1"}
    rec.set_nvram("slave_bootcmd", "bootm 0x91000000")
    assert rec.nvram()["slave_bootcmd"] == "bootm 0x91000000"


@pytest.mark.parametrize("public, size", [
    ("R3122P15", envblock.BLOCK_NEW),
    ("R3123P00", envblock.BLOCK_NEW),
    ("R3122P14", envblock.BLOCK_OLD),
    ("R3120P01", envblock.BLOCK_OLD),
    ("B1021", envblock.BLOCK_OLD),  # no patch: before 22.15
])
def test_block_size_a_boot_loader_reads_follows_its_package(public, size):
    assert envblock.loader_block_size(public) == size
