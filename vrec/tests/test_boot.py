"""One boot of the recorder: its container, process 1, and what it records."""

import os

import pytest
from conftest import run_cases


def test_container_is_a_recorder(make_recorder, tmp_path):
    rec = make_recorder(board_type="DXS-M731-T58@64-H", uboot_rev="U2.57", cmdline="root=/dev/mtdblock5 rootfstype=yaffs2",
                        version="PUB:R3118P02\nINN:PMQZA714K606C21\nBUILD:2023-11-02 08:09:10\n")
    rec.write_file("/var/devcap/devcap.xml", "<devcap/>")
    out, boot = run_cases(rec, [
        ("id", "id -u; id -g"),
        ("pid", "echo $$; cat /proc/real/1/comm"),
        ("board", "cat /proc/board_type /proc/uboot_rev /proc/cmdline"),
        ("version", "cat /.version"),
        ("path", "echo $PATH; command -v update; command -v nandwrite; command -v sh"),
        # the applet starts through the recorder's /bin/busybox, which then
        # executes Debian's: wait for that before reading the link
        ("exe", "sleep 5 & p=$!; for i in 1 2 3 4 5 6 7 8 9 10; do "
                "e=$(readlink /proc/real/$p/exe); [ \"$e\" = /usr/bin/busybox ] && break; "
                "usleep 100000; done; echo $e; kill $p"),
        ("tmp", "stat -f -c %t /tmp; ls -A /tmp | wc -l"),
        ("net", "ip -4 -o addr show lo | wc -l; ip -o link | wc -l"),
        ("host", "hostname"),
    ])
    assert out["id"] == "0\n0"
    assert out["pid"].splitlines()[1] == "vrec-init"
    assert out["board"] == "DXS-M731-T58@64-H\nU2.57\nroot=/dev/mtdblock5 rootfstype=yaffs2"
    assert out["version"] == "PUB:R3118P02\nINN:PMQZA714K606C21\nBUILD:2023-11-02 08:09:10"
    assert out["path"] == "/bin:/sbin:/usr/bin:/usr/sbin\n/bin/update\n/usr/sbin/nandwrite\n/bin/sh"
    assert out["exe"] == "/usr/bin/busybox"  # the process entries are the kernel's
    assert out["tmp"] == "1021994\n0"  # a fresh, empty tmpfs
    assert out["net"].splitlines() == ["1", "1"]  # loopback only
    assert out["host"] == "recorder"
    assert boot.ended == "exit" and boot.status == 0


def test_update_binary_is_reachable_as_update(make_recorder):
    rec = make_recorder()
    boot = rec.shell("update 5 & until [ \"$(cat /proc/real/$!/comm)\" = update ]; do sleep 0.01; done;"
                     " readlink /proc/real/$!/exe; tr '\\0' ' ' < /proc/real/$!/cmdline; kill $!",
                     update="/usr/bin/sleep", timeout=20)
    exe, cmdline = boot.stdout.splitlines()
    assert exe == "/bin/update" and len(exe) < 64
    assert cmdline.split() == ["update", "5"]


def test_tmp_is_fresh_at_every_boot_and_listed_at_its_end(recorder):
    boot = recorder.shell("mkdir /tmp/d; printf 12345 > /tmp/d/f; ln -s d/f /tmp/l; echo kept > /var/log/kept")
    assert boot.tmp["/tmp/d/f"]["size"] == 5 and boot.tmp["/tmp/d/f"]["type"] == "f"
    assert boot.tmp["/tmp/l"]["link"] == "d/f"
    boot = recorder.shell("ls -A /tmp; cat /var/log/kept")
    assert boot.stdout == "kept\n"


def test_signals_to_process_1_are_recorded(recorder):
    boot = recorder.shell("kill -TERM 1; sleep 0.3; kill -TERM 1; sleep 0.1; kill -USR1 1; kill -KILL 1; echo still here")
    assert boot.stdout == "still here\n"
    assert [s.name for s in boot.signals] == ["SIGTERM", "SIGTERM", "SIGUSR1"]
    # time-stamped when received (the wall clock and seconds since the boot began)
    assert boot.signals[0].mono < boot.signals[1].mono < boot.signals[2].mono
    assert boot.signals[0].t < boot.signals[1].t < boot.signals[2].t
    assert len({s.pid for s in boot.signals}) == 1 and boot.signals[0].pid > 1


def test_progress_file_rewrites_and_reset_requests_are_recorded(recorder):
    # the way the update command publishes progress: open, truncate, write, close
    writer = ("python3 -c 'import os\n"
              "for v in (0, 60, 65, 70, 101):\n"
              "    fd = os.open(\"/tmp/update_rate.log\", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
              "    os.write(fd, str(v).encode()); os.close(fd)'")
    boot = recorder.shell(f"{writer}; echo -n 5 > /tmp/update_rate.log; rm /tmp/update_rate.log;"
                          " echo r > /proc/rmc/test; echo -n r > /proc/rmc/test")
    assert [v for _, v in boot.rates] == [0, 60, 65, 70, 101, 5]
    assert [data for _, data in boot.rmc] == [b"r\n", b"r"]
    assert "/tmp/update_rate.log" not in boot.tmp


def test_time_limit_ends_the_boot(recorder):
    boot = recorder.shell("echo start; sleep 30", timeout=1)
    assert boot.ended == "timeout" and boot.stdout == "start\n"
    assert boot.duration < 10


def test_stdin_reaches_the_command(recorder):
    boot = recorder.boot(["sh", "-c", "read a; read b; echo \"$b $a\""], stdin="y\nn\n")
    assert boot.stdout == "n y\n"


def test_update_v_shows_what_the_recorder_was_given(make_recorder):
    rec = make_recorder(board_type="DXS-N9616-T", uboot_rev="UB61",
                        version="PUB:R3121P03\nINN:WJDHA714K604C19-X\nBUILD:2024-05-06 07:08:09\n")
    boot = rec.update("-v")
    assert boot.status == 0
    assert boot.stdout.splitlines() == [
        "Current version: R3121P03", "Inerversion: WJDHA714K604C19-X", "Board type: DXS-N9616-T",
        "Uboot version: UB61", "Build date: 2024-05-06 07:08:09"]


def test_nothing_reaches_the_host(recorder, tmp_path):
    marker = f"/tmp/only-inside-{tmp_path.name}"
    boot = recorder.shell(f"kill -TERM 1; echo x > {marker}; ls /proc | grep -c '^[0-9]'")
    assert boot.stdout.strip() == "0"  # the recorder's /proc lists no host processes
    assert not os.path.exists(marker)
    assert [s.name for s in boot.signals] == ["SIGTERM"]


def test_log_lines_are_parsed(recorder):
    recorder.write_file("/var/log/update.log", "old line from before\n")
    boot = recorder.shell(
        "echo '2024-01-02 03:04:05[update 120]Begin to start watch!' >> /var/log/update.log;"
        "echo 'tftp: server error: (1) File not found' >> /var/log/update.log;"
        "printf '2024-01-02 03:04:06[ver_cmp 7]\\nneed to update slave uboot\\n' >> /var/log/update.log")
    assert [(e.date, e.time, e.module, e.line, e.message) for e in boot.log] == [
        ("2024-01-02", "03:04:05", "update", 120, "Begin to start watch!"),
        (None, None, None, 0, "tftp: server error: (1) File not found"),
        ("2024-01-02", "03:04:06", "ver_cmp", 7, "\nneed to update slave uboot"),
    ]
    assert boot.messages[0] == "Begin to start watch!"


@pytest.fixture
def netns():
    """A network namespace of its own with loopback up and a pair of virtual
    Ethernet interfaces (real root only)."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need real root")
    import subprocess
    name = f"vrec-test-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", name], check=True)
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "-n", name, "link", "add", "fleet0", "type", "veth", "peer", "name", "fleet1"],
                       check=True)
        yield f"/run/netns/{name}"
    finally:
        subprocess.run(["ip", "netns", "del", name], check=True)


def test_a_boot_joins_a_given_network_namespace(make_recorder, netns):
    rec = make_recorder()
    # Servers still listen on loopback, which the boot leaves as it finds it;
    # the container's root is not the namespace's, so on a port of 1024 or more.
    from vrec.servers import HTTP
    boot = rec.shell("ip -o link | cut -d: -f2 | cut -d@ -f1; wget -q -O - http://127.0.0.1:8080/hello",
                     network=netns, servers=[HTTP({"hello": "hi\n"}, port=8080)])
    assert boot.status == 0, boot.stderr
    assert boot.stdout.split() == ["lo", "fleet1", "fleet0", "hi"]
    # A missing namespace is refused before anything starts.
    with pytest.raises(Exception, match="no such network namespace"):
        rec.shell("true", network=netns + "-gone")


@pytest.mark.parametrize("args", [
    ["/usr/bin/python3", "-c", "x = b'x' * (48 << 20)"],
    # a child the command waited for counts too (a RAM copy, a hand-over, a tool)
    ["/bin/sh", "-c", "/usr/bin/python3 -c \"x = b'x' * (48 << 20)\"; echo done"],
], ids=["command", "child"])
def test_the_peak_memory_of_the_command_is_recorded(make_recorder, args):
    boot = make_recorder().run(args)
    assert boot.status == 0, boot.stderr
    assert 48 << 10 < boot.maxrss_kib < 96 << 10
def test_tmp_can_be_given_a_size(recorder):
    fill = "dd if=/dev/zero of=/tmp/f bs=65536 count=32 2>/dev/null; echo $?; stat -f -c '%b %S' /tmp"
    status, blocks, size = recorder.shell(fill, tmp_size=1 << 20).stdout.split()
    assert status != "0" and int(blocks) * int(size) == 1 << 20
    # the size is the boot's: the next one has the default again
    assert recorder.shell(fill).stdout.split()[0] == "0"
