"""Unit tests that touch the recorder's fixed paths, run inside the recorder."""

import os
import subprocess

import pytest

from e2e_util import BUILD

UNIT_TESTS = sorted(p for p in (BUILD / "tests").glob("unit_*")
                    if p.is_file() and not p.suffix and os.access(p, os.X_OK))


def test_unit_binaries_exist():
    assert UNIT_TESTS, f"no unit test binaries in {BUILD / 'tests'}: build the project first"


@pytest.mark.parametrize("binary", UNIT_TESTS, ids=lambda p: p.name)
def test_in_recorder_unit_tests(recorder, binary):
    listed = subprocess.run([str(binary), "--gtest_list_tests", "--gtest_filter=InRecorder*"],
                            capture_output=True, text=True, check=True).stdout
    if "InRecorder" not in listed:
        pytest.skip(f"{binary.name} has no in-recorder tests")
    recorder.write_file("/opt/unit_tests", binary.read_bytes(), mode=0o755)
    boot = recorder.run(["/opt/unit_tests", "--gtest_filter=InRecorder*", "--gtest_brief=1"],
                        env={"VREC_INSIDE": "1"})
    print(boot.stdout)
    assert boot.status == 0, boot.stdout + boot.stderr
    assert "[  PASSED  ]" in boot.stdout
    assert "SKIPPED" not in boot.stdout
    if binary.name == "unit_sequence":
        # The update that the watch gave up on (InRecorderStall) wrote nothing.
        assert [op for op in boot.mtdlog if op.get("op") in ("erase", "write")] == []
    if binary.name == "unit_flash":
        # The JFFS2 collectors were stopped one partition after the other.
        killed = [argv for argv in boot.tools("killall")]
        assert killed == [["killall", "-9", f"jffs2_gcd_mtd{i}"] for i in range(len(killed))]
        assert len(killed) == len(recorder.devices)
