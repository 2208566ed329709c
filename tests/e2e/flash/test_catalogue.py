"""The virtual recorder's partition tables (vrec/profiles.py) against the
board catalogue compiled into the update binary, entry by entry. The
catalogue is printed by the build's catalogue_dump; no recorder is booted."""

import json
import re
import subprocess

import pytest

from vrec import profiles
from vrec.recorder import update_bin

# The layout region each written component slot goes to.
SLOT_REGIONS = {1: 1, 3: 3, 4: 4, 5: 5, 6: 6, 10: 9, 11: 10, 12: 11, 13: 16}


@pytest.fixture(scope="module")
def catalogue():
    dump = update_bin().parent / "tests" / "catalogue_dump"
    if not dump.exists():
        pytest.fail(f"{dump} is missing: build the project first")
    out = subprocess.run([str(dump)], check=True, capture_output=True, text=True).stdout
    return {p["number"]: p for p in json.loads(out)["profiles"]}


def test_the_same_boards(catalogue):
    assert sorted(catalogue) == sorted(profiles.PROFILES) == list(range(9))


@pytest.mark.parametrize("number", range(9))
def test_partition_table_agrees_with_the_catalogue(catalogue, number):
    compiled, modelled = catalogue[number], profiles.profile(number)
    assert modelled.number == number
    assert modelled.flash == (profiles.NOR if compiled["flash_kind"] == 1 else profiles.NAND)
    layout = compiled["layout"]
    assert len(layout) == 18
    present = [(n, r["name"], r["offset"], r["size"]) for n, r in enumerate(layout) if r["size"] != 0]
    assert [(r.number, r.name, r.offset, r.size) for r in modelled.regions] == present
    assert {r["erase_size"] for r in layout if r["size"] != 0} == {modelled.erasesize}
    for region in profiles.NUMBERED_REGIONS.get(number, {}):
        assert modelled.region(region) is not None


@pytest.mark.parametrize("number", range(9))
def test_slot_devices_are_the_partitions_of_their_regions(catalogue, number):
    compiled = catalogue[number]
    checked = 0
    for slot, region in SLOT_REGIONS.items():
        device = compiled["slots"][slot]["device"]
        match = re.fullmatch(r"/dev/mtd(\d+)", device or "")
        if not match or compiled["layout"][region]["size"] == 0:
            continue  # no flash partition (a disk board, or a slot the layout has no region for)
        assert int(match.group(1)) == profiles.partition_number(number, region), (slot, device)
        checked += 1
    assert checked > 0 or number == 5


@pytest.mark.parametrize("number", range(9))
def test_boot_components_are_the_catalogues(catalogue, number):
    # the boot model of the virtual recorder finds the boot loader, kernel and
    # program images by these slots and table positions
    compiled = catalogue[number]
    for name, slot, region, index in profiles.BOOT_COMPONENTS:
        device = compiled["slots"][slot]["device"]
        if not re.fullmatch(r"/dev/mtd\d+", device or "") or compiled["layout"][region]["size"] == 0:
            continue
        assert compiled["slots"][slot]["image_index"] == index, (name, slot)
        assert SLOT_REGIONS[slot] == region, name
