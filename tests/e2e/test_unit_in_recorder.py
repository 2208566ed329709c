"""Unit tests that touch the recorder's fixed paths, run inside the recorder."""

from e2e_util import BUILD


def test_in_recorder_unit_tests(recorder):
    binary = BUILD / "unit_tests"
    recorder.write_file("/opt/unit_tests", binary.read_bytes(), mode=0o755)
    boot = recorder.run(["/opt/unit_tests", "--gtest_filter=InRecorder*", "--gtest_brief=1"],
                        env={"VREC_INSIDE": "1"})
    print(boot.stdout)
    assert boot.status == 0, boot.stdout + boot.stderr
    assert "[  PASSED  ]" in boot.stdout
    assert "SKIPPED" not in boot.stdout
    # The JFFS2 collectors were stopped one partition after the other.
    killed = [argv for argv in boot.tools("killall")]
    assert killed == [["killall", "-9", f"jffs2_gcd_mtd{i}"] for i in range(len(killed))]
    assert len(killed) == len(recorder.devices)
