"""The package checksum pass on a device whose reads fail, inside the recorder."""

from e2e_util import BUILD


def test_read_error_inside_the_checksum_pass(recorder):
    recorder.write_file("/opt/unit_tests", (BUILD / "tests" / "unit_package").read_bytes(), mode=0o755)
    # Something to checksum beyond zeros.
    recorder.program_flash("mtd4", 0, bytes(range(256)) * 4096)
    recorder.fault("mtd4", "read", nth=5, count=1, errno="EIO")
    boot = recorder.run(["/opt/unit_tests", "--gtest_filter=RecorderFault.*", "--gtest_brief=1"],
                        env={"VREC_INSIDE": "1", "VREC_CRC_FAULT_DEVICE": "/dev/mtd4"},
                        timeout=60)
    assert boot.ended == "exit" and boot.status == 0, boot.stdout + boot.stderr
    assert "[  PASSED  ] 1 test" in boot.stdout
    assert "SKIPPED" not in boot.stdout
