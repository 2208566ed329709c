"""Command line of the virtual recorder (see vrec/README.md).

    vrec create ROOT [--profile 7] [--board-type T] [--version-file F] ...
    vrec run ROOT [--tftp DIR] [--ftp DIR] [--http DIR] ... -- update -v
    vrec show ROOT [--compare mtd4=FILE[@OFFSET[+LENGTH]]]
    vrec journal|nvram|log|progress|status|signals|mtdlog ROOT
    vrec fail ROOT TOOL [TIMES] [--status N] [--mode exit|crash|hang|stop]
    vrec install ROOT PACKAGE [--uboot-rev R] [--env] [--register-only]
    vrec read ROOT DEVICE [-o FILE] | write ROOT DEVICE FILE

"vrec" is the installed command, "python3 -m vrec" from the repository root
(or with it on PYTHONPATH), or "python3 PATH/TO/vrec" from anywhere. A
mistake on the command line is one line on standard error and status 2.
"""

import argparse
import errno
import json
import os
import signal
import sys
from pathlib import Path

if not __package__:
    # Run as a folder ("python3 path/to/vrec ..."): import the package itself.
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    __package__ = "vrec"

from vrec.recorder import (BIN_TOOLS, DEFAULT_BOARD, DEFAULT_CMDLINE, DEFAULT_UBOOT, DEFAULT_VERSION,  # noqa: E402
                           SBIN_TOOLS, USR_SBIN_TOOLS, Recorder, RecorderError, _errno, busybox_applets,
                           dynamically_linked, keys_dir, update_bin)
from vrec import envblock  # noqa: E402
from vrec.servers import FTP, HTTP, TFTP, FaultHTTP  # noqa: E402


class UsageError(Exception):
    """A mistake on the command line: one line, status 2."""


class Parser(argparse.ArgumentParser):
    """argparse, with its complaints as one line and status 2."""

    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


def _int(text):
    try:
        return int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _count(text):
    n = _int(text)
    if n < 0:
        raise argparse.ArgumentTypeError(f"not a count: {text!r}")
    return n


def _files(folder, option):
    """name -> path of every file under a folder (or of one file)."""
    p = Path(folder)
    if p.is_file():
        return {p.name: p}
    if not p.is_dir():
        raise UsageError(f"{option} {folder}: no such file or folder")
    return {str(f.relative_to(p)): f for f in p.rglob("*") if f.is_file()}


def _read(path, option, text=False):
    try:
        return Path(path).read_text() if text else Path(path).read_bytes()
    except OSError as e:
        raise UsageError(f"{option} {path}: {e.strerror}") from None


def _errno_value(text, option):
    """An errno given as a number or a name (EIO, ENOTSUPP, ...)."""
    if text.isdigit():
        return int(text)
    try:
        return _errno(text)
    except AttributeError:
        raise UsageError(f"{option}: no errno {text!r} (a number or a name such as EIO)") from None


def _recorder(root):
    if not Path(root).is_dir():
        raise UsageError(f"{root}: no such folder (make a recorder with: vrec create {root})")
    return Recorder(root)


def _static_note(update):
    """What a statically linked update binary can and cannot do here."""
    print(f"vrec: note: {update} is statically linked, and the recorder's device emulation is a "
          "preloaded library, which a static program never loads. It runs, and what needs no "
          "emulated device works: -v, -h, fetches by TFTP, FTP, a local path or HTTP(S), and "
          "check-only runs (-check). Nothing it does to the flash or the NVRAM reaches the "
          "emulated chip, so installations, -fix and its flash applets fail, and the progress, "
          "status and reset-request files, the operation log (mtdlog) and show see nothing it "
          "writes. The tools it runs (nandwrite, BusyBox) are dynamic and still emulated. "
          "Install with the dynamic build (build/update); for flash work of the static build "
          "use scripts/kernel-vm.sh --static (Linux's own MTD drivers).", file=sys.stderr)


def _name_value(items, option):
    out = {}
    for kv in items:
        k, eq, v = kv.partition("=")
        if not eq or not k:
            raise UsageError(f"{option} {kv!r}: expected NAME=VALUE")
        out[k] = v
    return out


def cmd_create(a):
    if a.profile not in range(9):
        raise UsageError(f"--profile {a.profile}: no board profile (0-8)")
    version = _read(a.version_file, "--version-file", text=True) if a.version_file else a.version.replace(
        "\\n", "\n")
    bad = []
    for b in a.bad_block:
        dev, _, off = b.rpartition(":")
        try:
            bad.append((dev, int(off, 0)) if dev else int(off, 0))
        except ValueError:
            raise UsageError(f"--bad-block {b!r}: expected [DEVICE:]OFFSET") from None
    nvram = _name_value(a.nvram, "--nvram")
    devcap = _read(a.devcap, "--devcap") if a.devcap else None
    unlock = None if a.unlock is None else _errno_value(a.unlock, "--unlock")
    rec = Recorder.create(a.root, profile=a.profile, board_type=a.board_type, version=version,
                          uboot_rev=a.uboot_rev, cmdline=a.cmdline, bad_blocks=bad, nvram=nvram or None,
                          extra_regions=a.extra_regions, old_kernel=a.old_kernel, devcap=devcap,
                          unlock=unlock, subpage=a.subpage, trust_keys=a.trust_key)
    print(f"recorder root {rec.root}: profile {rec.profile.number} ({rec.profile.flash.upper()}, "
          f"{rec.config['chip_size'] // (1 << 20)} MiB), {len(rec.devices)} MTD devices")
    for name in rec.trusted_keys():
        print(f"trusted package key {keys_dir()}/{name}")
    return 0


FAULT_OPS = ("erase", "write", "read", "unlock", "badblock", "getinfo", "nvget", "nvset")


def _fault(rec, item):
    parts = item.split(":")
    if len(parts) < 2 or len(parts) > 5 or not parts[0]:
        raise UsageError(f"--fault {item!r}: expected DEV:OP[:NTH[:COUNT[:ERRNO]]]")
    dev, op = parts[0], parts[1]
    if op not in FAULT_OPS:
        raise UsageError(f"--fault {item!r}: no operation {op!r} (one of {', '.join(FAULT_OPS)})")
    try:
        nth = int(parts[2]) if len(parts) > 2 else 1
        count = int(parts[3]) if len(parts) > 3 else 1
    except ValueError:
        raise UsageError(f"--fault {item!r}: NTH and COUNT are numbers") from None
    word = parts[4] if len(parts) > 4 else "EIO"
    err = word if word in ("WRONG", "LOST") else _errno_value(word, "--fault")
    rec.fault(dev, op, nth, count, err)


def _powercut(rec, text):
    n, _, rest = text.partition(":")
    dev, _, rest = rest.partition(":")
    op, _, torn = rest.partition(":")
    try:
        at, torn = int(n), (int(torn, 0) if torn else 0)
    except ValueError:
        raise UsageError(f"--powercut {text!r}: expected N[:DEV[:OP[:TORN]]] with numbers N and TORN") from None
    if op and op not in ("erase", "write"):
        raise UsageError(f"--powercut {text!r}: OP is erase or write, not {op!r}")
    rec.powercut(at, device=dev or None, op=op or None, torn=torn)


def cmd_run(a):
    rec = _recorder(a.root)
    update = Path(a.update_bin) if a.update_bin else update_bin()
    if not update.is_file():
        where = "--update-bin" if a.update_bin else "the update binary"
        raise UsageError(f"{where} {update}: no such file (build the project, or give --update-bin "
                         "or VREC_UPDATE_BIN)")
    try:
        static = not dynamically_linked(update)
    except ValueError as e:
        raise UsageError(f"--update-bin {update}: {e}") from None
    servers = []
    if a.tftp:
        servers.append(TFTP(_files(a.tftp, "--tftp")))
    if a.ftp:
        user, colon, password = a.ftp_login.partition(":")
        if not colon or not user:
            raise UsageError(f"--ftp-login {a.ftp_login!r}: expected USER:PASSWORD")
        servers.append(FTP(_files(a.ftp, "--ftp"), user=user, password=password))
    if a.http:
        servers.append(HTTP(_files(a.http, "--http")))
    if a.fault_plan and not a.fault_http:
        raise UsageError("--fault-plan needs --fault-http")
    if a.fault_http:
        try:
            faults = json.loads(_read(a.fault_plan, "--fault-plan", text=True)) if a.fault_plan else {}
        except json.JSONDecodeError as e:
            raise UsageError(f"--fault-plan {a.fault_plan}: not JSON ({e})") from None
        servers.append(FaultHTTP(_files(a.fault_http, "--fault-http"), faults=faults))
    for item in a.fault:
        _fault(rec, item)
    if a.powercut:
        _powercut(rec, a.powercut)
    if a.timeout <= 0:
        raise UsageError(f"--timeout {a.timeout}: a number of seconds above 0")
    args = a.command
    if not args:
        args = ["/bin/sh"]
    if static and not a.quiet:
        _static_note(update)
    boot = rec.boot(args, servers=servers, timeout=a.timeout, keep_tmp=a.keep_tmp,
                    daemons=a.daemon, update=update, capture=False, follow_version=not a.keep_version,
                    tmp_size=a.tmp_size)
    if boot.ended == "no-start":
        print("vrec: the recorder does not start: " + "; ".join(boot.start.reasons), file=sys.stderr)
        return 2
    if not a.quiet:
        print(f"[vrec] boot {rec.config['boots']} ended: {boot.ended} {boot.status} after "
              f"{boot.duration:.2f} s; {len(boot.signals)} signals to process 1; "
              f"{len(boot.journal)} tool calls; progress {[v for _, v in boot.rates]}", file=sys.stderr)
    if boot.ended == "exit":
        return boot.status
    return 128 + (boot.status if boot.ended == "signal" else 9)


def cmd_show(a):
    rec = _recorder(a.root)
    compare = {}
    for item in a.compare:
        dev, eq, rest = item.partition("=")
        if not eq or not dev or not rest:
            raise UsageError(f"--compare {item!r}: expected DEVICE=FILE[@OFFSET[+LENGTH]]")
        path, _, rng = rest.partition("@")
        data = _read(path, "--compare")
        if rng:
            off, _, length = rng.partition("+")
            try:
                off = int(off, 0)
                data = data[off: off + int(length, 0)] if length else data[off:]
            except ValueError:
                raise UsageError(f"--compare {item!r}: OFFSET and LENGTH are numbers") from None
        compare[rec.device(dev)["path"]] = data
    cfg = rec.config
    print(f"profile {rec.profile.number}, {rec.profile.flash.upper()} flash of {cfg['chip_size']:#x} bytes, "
          f"erase block {rec.profile.erasesize:#x}, {cfg['boots']} boots")
    for name in ("board_type", "uboot_rev", "cmdline"):
        p = rec.root / "proc" / name
        print(f"/proc/{name}: {p.read_text().rstrip() if p.exists() else '(none)'}")
    v = rec.root / ".version"
    print("/.version: " + (" | ".join(v.read_text().splitlines()) if v.exists() else "(none)"))
    if cfg["bad_blocks"]:
        print("bad blocks at " + ", ".join(f"{b:#x}" for b in cfg["bad_blocks"]))
    print(f"{'device':<14} {'name':<16} {'offset':>10} {'size':>10}  contents")
    for d in rec.devices:
        info = rec.partition_summary(d["path"], compare.get(d["path"]))
        what = "erased" if info["erased"] else f"programmed up to {info['used']:#x}"
        if "equal" in info:
            what += ", " + ("EQUALS the given data" if info["equal"] else "DIFFERS from the given data")
            if info["equal"] and not info["rest_erased"]:
                what += " (more data after it)"
        print(f"{d['path']:<14} {d['name']:<16} {d['offset']:#10x} {d['size']:#10x}  {what}")
    print(f"chip store: {rec.disk_usage()} bytes on disk")
    if rec.has_boot_model():
        state = rec.boot_state()
        held = ", ".join(f"{name} {entry['public'] if entry else 'not whole'}"
                         for name, entry in state.images.items() if name not in state.unknown)
        print(f"boot model: {held}; " + ("starts" if state.starts else "does not start: " + "; ".join(state.reasons)))
    return 0


def cmd_install(a):
    rec = _recorder(a.root)
    _read(a.package, "install")
    if a.register_only:
        added = rec.register_package(a.package, uboot_rev=a.uboot_rev, env_size=a.env_size)
    else:
        added = rec.install_package(a.package, uboot_rev=a.uboot_rev, env_size=a.env_size,
                                    env=envblock.DEFAULT_ENV if a.env else None)
    for e in added:
        print(f"{e['component']} {e['public']} ({e['length']} bytes) -> {e['device']}"
              + (f", environment of {e['env_size']:#x} bytes" if "env_size" in e else ""))
    return 0


def cmd_journal(a):
    rec = _recorder(a.root)
    if a.boot not in ("all", "last") and not a.boot.isdigit():
        raise UsageError(f"--boot {a.boot!r}: all, last or a boot number")
    boot = rec.config["boots"] if a.boot == "last" else (None if a.boot == "all" else int(a.boot))
    for e in rec.journal(boot=boot, tool=a.tool):
        mark = f" [failed on request: {e['fail']}]" if "fail" in e else ""
        print(f"boot {e.get('boot')} pid {e.get('pid')}: " + " ".join(e.get("argv", [])) + mark)
    return 0


def cmd_nvram(a):
    rec = _recorder(a.root)
    for k, v in _name_value(a.set or [], "--set").items():
        rec.set_nvram(k, v)
    for k, v in rec.nvram().items():
        print(f"{k}:{v}")
    return 0


def cmd_log(a):
    sys.stdout.write(_recorder(a.root).log_text())
    return 0


def _boot_lines(rec, name):
    from .recorder import _json_lines

    return _json_lines(rec.state / "boot" / name)


def cmd_progress(a):
    rec = _recorder(a.root)
    for w in _boot_lines(rec, "watch.rate"):
        print(f"{w['t']:.3f} {w['content']}")
    return 0


def cmd_signals(a):
    rec = _recorder(a.root)
    for s in _boot_lines(rec, "signals"):
        print(f"{s['mono']:9.3f} s  {s['name']} from pid {s['pid']}")
    for w in _boot_lines(rec, "watch.rmc"):
        print(f"{w['t']:.3f} /proc/rmc/test <- {w['data']!r}")
    return 0


def cmd_mtdlog(a):
    rec = _recorder(a.root)
    for e in _boot_lines(rec, "mtdlog"):
        extra = {k: v for k, v in e.items() if k not in ("t", "pid", "dev", "op", "off", "len", "errno")}
        print(f"pid {e['pid']} {e['dev']} {e['op']} {e['off']:#x}+{e['len']:#x} errno {e['errno']}"
              + (f" {extra}" if extra else ""))
    return 0


def cmd_status(a):
    rec = _recorder(a.root)
    for w in _boot_lines(rec, "watch.status"):
        print(f"{w['t']:.3f} {(w.get('content') or '').strip()}")
    result = rec.host_path("/var/runtime/log/update_result.json")
    if result.exists():
        print("last result: " + result.read_text().strip())
    return 0


def known_tools():
    """The names the recorder's tools and BusyBox applets answer to."""
    return set(BIN_TOOLS + SBIN_TOOLS + USR_SBIN_TOOLS) | {name for _, name in busybox_applets()}


def cmd_fail(a):
    rec = _recorder(a.root)
    if a.tool not in known_tools():
        raise UsageError(f"no tool {a.tool!r} on the recorder: one of its own tools ("
                         f"{', '.join(sorted(BIN_TOOLS + SBIN_TOOLS + USR_SBIN_TOOLS))}) or a BusyBox "
                         "applet (tftp, cat, ...)")
    rec.fail(a.tool, a.times, a.status, a.mode)
    return 0


def cmd_read(a):
    rec = _recorder(a.root)
    data = rec.read_flash(a.device, a.offset, a.length)
    if a.output:
        try:
            Path(a.output).write_bytes(data)
        except OSError as e:
            raise UsageError(f"-o {a.output}: {e.strerror}") from None
    else:
        sys.stdout.buffer.write(data)
    return 0


def cmd_write(a):
    rec = _recorder(a.root)
    rec.program_flash(a.device, a.offset, _read(a.file, "write"))
    return 0


def main(argv=None):
    p = Parser(prog="vrec", description="The virtual recorder (vrec/README.md).")
    sub = p.add_subparsers(dest="cmd", required=True, parser_class=Parser)

    c = sub.add_parser("create", help="make a recorder root")
    c.add_argument("root")
    c.add_argument("--profile", type=int, default=7, help="board profile 0-8 (default 7)")
    c.add_argument("--board-type", default=DEFAULT_BOARD, help="first line of /proc/board_type")
    c.add_argument("--version", default=DEFAULT_VERSION, help="contents of /.version (\\n for line ends)")
    c.add_argument("--version-file", help="file to copy to /.version")
    c.add_argument("--uboot-rev", default=DEFAULT_UBOOT, help="first line of /proc/uboot_rev")
    c.add_argument("--cmdline", default=DEFAULT_CMDLINE, help="/proc/cmdline (names the root file system)")
    c.add_argument("--bad-block", action="append", default=[], metavar="[DEVICE:]OFFSET",
                   help="a bad erase block (offset in the device, or in the chip)")
    c.add_argument("--nvram", action="append", default=[], metavar="NAME=VALUE")
    c.add_argument("--extra-regions", action="store_true", help="also list regions 12-17 as partitions")
    c.add_argument("--old-kernel", action="store_true", help="MEMGETBADBLOCK on NOR fails with EOPNOTSUPP")
    c.add_argument("--unlock", help="errno of MEMUNLOCK (0, EOPNOTSUPP, 524...)")
    c.add_argument("--devcap", metavar="FILE", help="file to copy to /var/devcap/devcap.xml")
    c.add_argument("--subpage", type=int, help="NAND: smallest write the driver takes (default 2048, a page)")
    c.add_argument("--trust-key", action="append", default=[], metavar="PUB.pem",
                   help="install a PEM public key as a trusted package key (repeatable)")
    c.set_defaults(func=cmd_create)

    r = sub.add_parser("run", help="boot the recorder and run a command in it")
    r.add_argument("root")
    r.add_argument("--timeout", type=float, default=3600, help="seconds before the boot is cut off")
    r.add_argument("--tftp", metavar="DIR|FILE", help="serve by TFTP on 127.0.0.1:69")
    r.add_argument("--ftp", metavar="DIR|FILE", help="serve by FTP on 127.0.0.1:21")
    r.add_argument("--ftp-login", default="admin:secret", metavar="USER:PASSWORD")
    r.add_argument("--http", metavar="DIR|FILE", help="serve by nginx on 127.0.0.1:80")
    r.add_argument("--fault-http", metavar="DIR|FILE", help="serve by the fault server on 127.0.0.1:8080")
    r.add_argument("--fault-plan", metavar="JSON", help="fault plans of the fault server (path -> list)")
    r.add_argument("--fault", action="append", default=[], metavar="DEV:OP[:NTH[:COUNT[:ERRNO]]]",
                   help="make the n-th erase/write/... of a device fail in this boot "
                        "(ERRNO WRONG: a read returns wrong bytes; LOST: a write is not programmed)")
    r.add_argument("--powercut", metavar="N[:DEV[:OP[:TORN]]]",
                   help="cut the power at the n-th flash operation (of OP, erase or write, on DEV); "
                        "its first TORN bytes still happen")
    r.add_argument("--daemon", action="append", default=[], metavar="NAME",
                   help="start a stand-in process with that name (e.g. daemon, core)")
    r.add_argument("--keep-tmp", action="store_true", help="keep /tmp in .vrec/boot/tmp")
    r.add_argument("--tmp-size", type=_count, metavar="BYTES", help="size of /tmp in this boot")
    r.add_argument("--update-bin", help="the update binary (default: build/update)")
    r.add_argument("--keep-version", action="store_true",
                   help="the boot model does not learn the program an update of this boot installs "
                        "(by default it does, and /.version takes the package's versions, as the new "
                        "program image would bring them)")
    r.add_argument("-q", "--quiet", action="store_true", help="no summary line at the end")
    r.add_argument("command", nargs="*", help="the command and its arguments, after --")
    r.set_defaults(func=cmd_run)

    s = sub.add_parser("show", help="profile, identity and what each partition holds")
    s.add_argument("root")
    s.add_argument("--compare", action="append", default=[], metavar="DEVICE=FILE[@OFFSET[+LENGTH]]",
                   help="tell whether a partition holds that file or part of a file (a sub-image)")
    s.set_defaults(func=cmd_show)

    i = sub.add_parser("install", help="program a package's boot loader, kernel and program as a factory "
                                        "would, for the boot model")
    i.add_argument("root")
    i.add_argument("package")
    i.add_argument("--uboot-rev", help="/proc/uboot_rev while its boot loader is in flash")
    i.add_argument("--env-size", type=_count, help="environment block size its boot loader reads "
                                                   "(default by the package's version)")
    i.add_argument("--env", action="store_true", help="remake both environment copies at that size")
    i.add_argument("--register-only", action="store_true",
                   help="only show the boot model the package's images (a package an update will write)")
    i.set_defaults(func=cmd_install)

    j = sub.add_parser("journal", help="command lines the recorder's tools were called with")
    j.add_argument("root")
    j.add_argument("--boot", default="all", help="all (default), last, or a boot number")
    j.add_argument("--tool")
    j.set_defaults(func=cmd_journal)

    n = sub.add_parser("nvram", help="the NVRAM values (and set some)")
    n.add_argument("root")
    n.add_argument("--set", action="append", metavar="NAME=VALUE")
    n.set_defaults(func=cmd_nvram)

    for name, func, text in (("log", cmd_log, "the update log"),
                             ("progress", cmd_progress, "progress file values of the last boot"),
                             ("status", cmd_status, "status file objects of the last boot, and the last result"),
                             ("signals", cmd_signals, "signals to process 1 and reset requests, last boot"),
                             ("mtdlog", cmd_mtdlog, "flash and NVRAM operations of the last boot")):
        x = sub.add_parser(name, help=text)
        x.add_argument("root")
        x.set_defaults(func=func)

    f = sub.add_parser("fail", help="make a tool fail its next calls")
    f.add_argument("root")
    f.add_argument("tool")
    f.add_argument("times", type=_count, nargs="?", default=1)
    f.add_argument("--status", type=int, default=1)
    f.add_argument("--mode", default="exit", choices=("exit", "crash", "hang", "stop"),
                   help="exit with the status (default), crash (SIGSEGV), hang until killed, "
                        "stop (SIGSTOP)")
    f.set_defaults(func=cmd_fail)

    rd = sub.add_parser("read", help="read a partition's bytes")
    rd.add_argument("root")
    rd.add_argument("device")
    rd.add_argument("--offset", type=_int, default=0)
    rd.add_argument("--length", type=_count)
    rd.add_argument("-o", "--output")
    rd.set_defaults(func=cmd_read)

    w = sub.add_parser("write", help="program bytes into a partition (factory programming)")
    w.add_argument("root")
    w.add_argument("device")
    w.add_argument("file")
    w.add_argument("--offset", type=_int, default=0)
    w.set_defaults(func=cmd_write)

    argv = list(sys.argv[1:] if argv is None else argv)
    command = None
    if "--" in argv:
        at = argv.index("--")
        argv, command = argv[:at], argv[at + 1:]
    try:
        a = p.parse_args(argv)
        if command is not None:
            if a.cmd != "run":
                raise UsageError(f"a command after -- is for run, not {a.cmd}")
            a.command = (getattr(a, "command", None) or []) + command
        return a.func(a)
    except UsageError as e:
        print(f"vrec: {e}", file=sys.stderr)
        return 2
    except KeyError as e:
        print(f"vrec: {e.args[0] if e.args else e}", file=sys.stderr)
        return 2
    except (RecorderError, ValueError) as e:
        print(f"vrec: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        if e.errno == errno.EPIPE:
            raise
        print(f"vrec: {e.filename or ''}{': ' if e.filename else ''}{e.strerror or e}", file=sys.stderr)
        return 2


def run():
    """The command's entry: main(), ending quietly when the reader of its
    output went away (a pipe into head)."""
    try:
        status = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # Output after this point would fail again: send it nowhere.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        status = 128 + signal.SIGPIPE
    except KeyboardInterrupt:
        status = 128 + signal.SIGINT
    return status


if __name__ == "__main__":
    sys.exit(run())
