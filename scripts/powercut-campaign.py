#!/usr/bin/python3
"""Power cuts and faults over a full update with the boot loader, in the
virtual recorder.

For each board (NAND: profile 7, the release build in build/; NOR: profile 3,
build-nor/) the campaign makes a recorder that a factory programmed with an
older package (its boot loader, kernel and program registered with the boot
model, vrec/bootmodel.py), and a newer package with every component of the
board. A dry run of the words ("-tftp 127.0.0.1 all uboot", or "-local
/mnt/usb all uboot") lists the flash operations of the full update. Then:

- power cuts: at every Nth operation, at every operation of the environment
  and boot-loader partitions and at the first and last operation of every
  partition, plainly (the operation does not happen) and torn (its first half
  does); after each, what the flash holds (the boot loader, kernel and program
  whole? does the boot loader in flash accept an environment copy at its own
  block size?), and, where the three images are whole, the recorder started
  and the same words run again without -force: do they complete the update?
- faults: every tool the update runs made to fail once, always, to crash and
  to hang (the flash tools also to stop), flash erases, writes and reads
  failing once and always, reads returning wrong bytes and writes that do not
  stick, NVRAM reads and writes failing, and "/tmp" too small; after each,
  what the run said (success?), what the partitions hold, whether it rebooted
  with a boot-loader partition not whole, whether it hung.

It prints both tables and the goals; with --gate it exits 1 when a goal is
missed. Runs go in parallel (--jobs), each on its own copy of the recorder.

    scripts/powercut-campaign.py                        # everything, both boards
    scripts/powercut-campaign.py --boards nand --every 25 --max-cuts 80 --jobs 16
    scripts/powercut-campaign.py --no-faults --json cuts.json
"""

import argparse
import concurrent.futures
import io
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP))

from vrec import envblock  # noqa: E402
from vrec.recorder import Recorder, RecorderError  # noqa: E402
from vrec.servers import TFTP  # noqa: E402

BOARD_TYPE = "DXS-N9616-H"
PRODUCT = "WJDHA714K604C19"
OLD, NEW = "R3120P01", "R3122P15"
LOCAL_DIR = "/mnt/usb"
ANSWER = "y\n"  # to "warning: it will be a risk to update u-boot!"

# Component slots of the board profiles: name and layout region.
SLOTS = {1: ("uboot", 1), 4: ("kernel", 4), 5: ("program", 5), 6: ("web", 6),
         10: ("slave uboot", 9), 11: ("slave kernel", 10), 12: ("slave program", 11)}
LOADER_SLOTS = (1, 10)
BOOTLOGO_SLOT = 9
SIZES = {1: 200_000, 4: 600_000, 5: 1_000_000, 6: 200_000, 10: 60_000, 11: 150_000, 12: 150_000}
# NOR components are copied 8 KiB at a time: smaller boot loaders keep the
# number of their operations near the NAND board's
NOR_SIZES = {**SIZES, 1: 64_000, 10: 24_000}
FLASH_TOOLS = ("flashcp", "flash_eraseall", "nandwrite", "nandwrite_mboot", "ubiupdatevol")
ALWAYS = 100000  # "always": more calls than any run makes


@dataclass
class Board:
    key: str
    profile: int
    build: str
    factory_rev: str  # "/proc/uboot_rev" of the factory's boot loader
    new_rev: str  # and of the package's
    note: str
    catalogue: dict = field(default=None)
    binary: Path = None  # --update-bin: another build of the same board

    @property
    def update_bin(self):
        return self.binary or TOP / self.build / "update"

    def title(self):
        binary = self.update_bin
        shown = binary.relative_to(TOP) if binary.is_relative_to(TOP) else binary
        return f"{self.key.upper()} ({self.note}; {shown})"

    def load_catalogue(self):
        dump = TOP / self.build / "tests" / "catalogue_dump"
        out = subprocess.run([str(dump)], check=True, capture_output=True, text=True).stdout
        self.catalogue = next(p for p in json.loads(out)["profiles"] if p["number"] == self.profile)

    def slot(self, number):
        s = self.catalogue["slots"][number]
        region = self.catalogue["layout"][SLOTS[number][1]] if number in SLOTS else None
        return s["image_index"], s["device"], region

    def components(self):
        """slot -> (name, table position, device, region) of every component
        the board has a partition for."""
        out = {}
        for number, (name, _) in SLOTS.items():
            index, device, region = self.slot(number)
            if device and region and region["size"]:
                out[number] = (name, index, device, region)
        return out


BOARDS = {
    # The factory's boot loader (revision 57, package minor 20) reads blocks of
    # 0x80000 bytes; the package's (revision 58, minor 22 patch 15) 0x20000:
    # the update rewrites the environment ("Local need to update env").
    "nand": Board("nand", 7, "build", "UB57", "UB58",
                  "profile 7; the environment is rewritten for the new boot loader"),
    # The NOR board's environment partitions hold 0x10000 bytes, less than
    # either block: its boot loaders read the whole partition, and the versions
    # are chosen so that no rewrite is asked for (it would be refused).
    "nor": Board("nor", 3, "build-nor", "UB58", "UB58",
                 "profile 3; no environment rewrite (64 KiB partitions)"),
}


# ---- packages --------------------------------------------------------------------------


def image_bytes(seed, length):
    return random.Random(seed).randbytes(length)


def custom_archive(version):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("oem/manuinfo.txt", f"MAC_ADDRESS:AA:AA:AA:AA:AA:AA\nVENDOR:{version}\n")
    return out.getvalue()


def build_package(board, folder, public):
    """A package of every component the board has, its boot logo and a
    customisation archive; NOR components at their regions' offsets."""
    folder.mkdir(parents=True, exist_ok=True)
    lines = ["[head]", f"inner = {PRODUCT}-{public}", "tag = campaign", f"public = {public}",
             "crc = auto", "[boards]", BOARD_TYPE]
    nor = board.catalogue["flash_kind"] == 1
    sizes = NOR_SIZES if nor else SIZES
    images = {}
    for number, (name, index, _device, region) in board.components().items():
        images[index] = (image_bytes(f"{public}/{name}", sizes[number]), region["offset"] if nor else None)
    logo, _, _ = board.slot(BOOTLOGO_SLOT)
    images[logo] = (b"\x1f\x8b boot logo " + public.encode(), None)
    web, _, _ = board.slot(6)
    images[web + 5] = (custom_archive(public), None)
    for index, (data, flash) in sorted(images.items()):
        part = folder / f"image{index}"
        part.write_bytes(data)
        lines += [f"[image {index}]", f"file = {part}"]
        if flash is not None:
            lines.append(f"flash = {flash:#x}")
    desc = folder / "package.desc"
    desc.write_text("\n".join(lines) + "\n")
    out = folder / "Program.bin"
    subprocess.run([str(TOP / board.build / "pkgtool"), "build", str(desc), str(out)], check=True,
                   capture_output=True)
    return out, {index: data for index, (data, _) in images.items()}


# ---- one run ---------------------------------------------------------------------------


@dataclass
class Setup:
    board: Board
    work: Path
    template: Path
    package: Path
    images: dict  # table position -> bytes of the new package
    words: list
    source: str
    timeout: float
    hang_timeout: float
    keep: bool
    ops: list = field(default_factory=list)  # flash operations of the dry run

    def copy(self, name):
        root = self.work / name
        if root.exists():
            shutil.rmtree(root)
        subprocess.run(["cp", "-a", "--sparse=always", str(self.template), str(root)], check=True)
        return Recorder(root)

    def done(self, rec):
        if not self.keep:
            shutil.rmtree(rec.root, ignore_errors=True)

    def run(self, rec, timeout=None, boot_model="strict", tmp_size=None):
        servers = [TFTP({"Program.bin": self.package})] if self.source == "tftp" else []
        return rec.update(*self.words, stdin=ANSWER, servers=servers, timeout=timeout or self.timeout,
                          update=self.board.update_bin, boot_model=boot_model, tmp_size=tmp_size)

    def partitions(self, rec):
        """name -> "new", "old" or "not whole" for every component the
        words write."""
        out = {}
        for number, (name, index, device, _) in self.board.components().items():
            data = self.images.get(index)
            if not data:
                continue
            if rec.holds_image(device, data):
                out[name] = "new"
            else:
                out[name] = "not whole"
        for name, entry in rec.boot_state().images.items():
            if entry is not None and name in out and out[name] != "new":
                out[name] = "old"
        return out


def flash_ops(boot):
    """The erases and writes the emulation counted, in order."""
    return [op for op in boot.mtdlog if op.get("op") in ("erase", "write")
            and not op.get("unaligned") and (op.get("errno") == 0 or op.get("bad"))]


def region_of(board, op, devices):
    """The component whose region an operation lies in (by chip address)."""
    base = devices[op["dev"]]
    at = base + op["off"]
    for number, (name, _index, _device, region) in board.components().items():
        if region["offset"] <= at < region["offset"] + region["size"]:
            return name
    for device, name in (("/dev/mtd2", "env"), ("/dev/mtd7", "backup env")):
        if op["dev"] == device:
            return name
    return "other"


def classify_state(rec):
    state = rec.boot_state()
    return {
        "loader_whole": state.whole("uboot"),
        "loader": (state.images["uboot"] or {}).get("public"),
        "env_accepted": state.env_accepted,
        "kernel_whole": state.whole("kernel"),
        "program_whole": state.whole("program"),
        "images_whole": state.images_whole,
        "starts": state.starts,
        "version": (state.images.get("program") or {}).get("public"),
        "reasons": state.reasons,
    }


def summary_of(boot):
    tail = [line for line in boot.stdout.splitlines() if line.strip()][-3:]
    return {"ended": boot.ended, "status": boot.status, "duration": round(boot.duration, 2),
            "rebooted": bool(boot.sigterms() or boot.rmc), "tail": tail}


def completed(setup, rec, boot):
    """The same words completed the update: success, every component the
    new package's, a boot loader that accepts its environment."""
    parts = setup.partitions(rec)
    return (boot.ended == "exit" and boot.status == 0
            and all(v == "new" for v in parts.values()) and rec.boot_state().starts), parts


def cut_run(setup, cut):
    index, torn = cut["index"], cut["torn"]
    rec = setup.copy(f"cut-{index}-{torn}")
    try:
        rec.powercut(index, torn=torn)
        first = setup.run(rec)
        result = dict(cut, reached=first.ended == "powercut", first=summary_of(first))
        result.update(classify_state(rec))
        result["rerun"] = None
        if result["images_whole"]:
            # A boot loader that accepts no environment copy is counted in its
            # own column; the re-run goes on as if it had started with its
            # built-in environment, so that what the re-run does is seen too.
            again = setup.run(rec, boot_model="lenient")
            ok, parts = completed(setup, rec, again)
            result["rerun"] = dict(summary_of(again), completed=ok, partitions=parts,
                                   refused="Local version bigger than or equal" in again.stdout)
        return result
    finally:
        setup.done(rec)


def fault_run(setup, fault):
    rec = setup.copy(f"fault-{fault['id']}")
    try:
        kind = fault["kind"]
        tmp_size = None
        if kind == "tool":
            rec.fail(fault["tool"], times=fault["times"], status=fault.get("status", 1), mode=fault["mode"])
        elif kind == "mtd":
            rec.fault(fault["device"], fault["op"], nth=fault["nth"], count=fault["count"],
                      errno=fault["errno"])
        elif kind == "tmp":
            tmp_size = fault["size"]
        boot = setup.run(rec, timeout=setup.hang_timeout, tmp_size=tmp_size)
        state = rec.boot_state()
        parts = setup.partitions(rec)
        success = boot.ended == "exit" and boot.status == 0
        result = dict(fault, **summary_of(boot))
        result.update(
            success=success,
            partitions=parts,
            not_holding=sorted(k for k, v in parts.items() if v != "new"),
            loader_whole=state.whole("uboot"),
            env_accepted=state.env_accepted,
            hung=boot.ended == "timeout",
        )
        result["success_not_holding"] = success and bool(result["not_holding"])
        result["reboot_loader_not_whole"] = result["rebooted"] and not result["loader_whole"]
        result["reboot_no_env"] = result["rebooted"] and state.env_accepted is False
        return result
    finally:
        setup.done(rec)


# ---- what to run -----------------------------------------------------------------------


def cut_points(setup, every, max_cuts):
    """(index, torn) positions: every Nth operation, every operation of the
    environment and boot-loader partitions, the first and last of each
    partition; each plain and torn (its first half happens)."""
    board, ops = setup.board, setup.ops
    loaders = {board.components()[n][0] for n in LOADER_SLOTS if n in board.components()}
    keep, sampled = set(), set()
    previous = None
    for i, op in enumerate(ops, start=1):
        where = op["where"]
        if where in ("env", "backup env") or where in loaders:
            keep.add(i)
        if where != previous:
            keep.add(i)
            if i > 1:
                keep.add(i - 1)
        previous = where
        if every and (i - 1) % every == 0:
            sampled.add(i)
    keep.add(len(ops))
    chosen = sorted(keep)
    rest = sorted(sampled - keep)
    if max_cuts:
        room = max(0, max_cuts // 2 - len(chosen))
        if len(rest) > room:
            rest = [rest[round(k * (len(rest) - 1) / max(1, room - 1))] for k in range(room)] if room else []
    indices = sorted(set(chosen) | set(rest))
    cuts = []
    for i in indices:
        op = ops[i - 1]
        for torn in (0, max(1, op["len"] // 2)):
            cuts.append({"index": i, "torn": torn, "op": op["op"], "where": op["where"], "len": op["len"]})
    return cuts


def faults(setup, tools):
    """Every fault of the table."""
    board, ops = setup.board, setup.ops
    out = []

    def add(**f):
        f["id"] = len(out) + 1
        out.append(f)

    for tool in tools:
        add(kind="tool", name=f"{tool} fails once", tool=tool, mode="exit", times=1)
        add(kind="tool", name=f"{tool} fails always", tool=tool, mode="exit", times=ALWAYS)
        add(kind="tool", name=f"{tool} crashes", tool=tool, mode="crash", times=1)
        add(kind="tool", name=f"{tool} hangs", tool=tool, mode="hang", times=1, slow=True)
        if tool in FLASH_TOOLS:
            add(kind="tool", name=f"{tool} stops", tool=tool, mode="stop", times=1, slow=True)
    # flash operations: the first of each kind in each component's region,
    # counted on the device the update issues it on
    seen = set()
    counts = {}
    for op in ops:
        key = (op["dev"], op["op"])
        counts[key] = counts.get(key, 0) + 1
        what = (op["where"], op["op"])
        if what in seen or op["where"] == "other":
            continue
        seen.add(what)
        nth = counts[key]
        on = op["where"]
        add(kind="mtd", name=f"{on}: {op['op']} fails once", device=op["dev"], op=op["op"], nth=nth,
            count=1, errno="EIO")
        add(kind="mtd", name=f"{on}: {op['op']}s fail from the first on", device=op["dev"], op=op["op"],
            nth=nth, count=0, errno="EIO")
        if op["op"] == "write" and on in ("uboot", "kernel", "program"):
            lost = dict(kind="mtd", name=f"{on}: a write does not stick", device=op["dev"], op="write",
                        nth=nth, count=1, errno="LOST")
            if on == "uboot" and "nandwrite_mboot" in tools:
                # The boot loader's own NAND tool lays the image out its own
                # way (copies, spare area): the update cannot read it back,
                # and only the tool can tell that its write stuck.
                lost["outside"] = "the boot loader's own tool is not read back"
            add(**lost)
    devices = {d["path"] for d in setup_devices(setup)}
    for device, name in (("/dev/mtd2", "env"), ("/dev/mtd7", "backup env")):
        if device in devices and any(op["dev"] == device for op in ops):
            add(kind="mtd", name=f"{name}: read fails", device=device, op="read", nth=1, count=1,
                errno="EIO")
            add(kind="mtd", name=f"{name}: read returns wrong bytes", device=device, op="read", nth=1,
                count=1, errno="WRONG")
    # a read that returns wrong bytes, once, on the devices the boot
    # components are written through
    for device in sorted({op["dev"] for op in ops if op["where"] in ("uboot", "kernel", "program")}):
        add(kind="mtd", name=f"{device}: a read returns wrong bytes", device=device, op="read", nth=1,
            count=1, errno="WRONG")
    for op in ("nvget", "nvset"):
        add(kind="mtd", name=f"NVRAM {op} fails once", device="nvram", op=op, nth=1, count=1,
            errno="EIO")
        add(kind="mtd", name=f"NVRAM {op} fails always", device="nvram", op=op, nth=1, count=0,
            errno="EIO")
    binary = board.update_bin.stat().st_size
    package = setup.package.stat().st_size
    for name, size in (("/tmp too small for the RAM copy", binary // 2),
                       ("/tmp too small for the package", binary + package // 2),
                       ("/tmp too small for the flash tool copy", binary + package + binary // 2)):
        add(kind="tmp", name=name, size=(size // 4096 + 1) * 4096)
    return out


def setup_devices(setup):
    return Recorder(setup.template).devices


# ---- tables ----------------------------------------------------------------------------


def pct(n, total):
    return f"{n} ({100.0 * n / total:.0f} %)" if total else "0"


def cut_table(board, cuts):
    groups = {"plain": [c for c in cuts if c["torn"] == 0], "torn": [c for c in cuts if c["torn"]],
              "all": cuts}
    rows = [
        ("cut points", lambda c: True),
        ("cut not reached (the run ended before it)", lambda c: not c["reached"]),
        ("boot-loader partition not whole", lambda c: not c["loader_whole"]),
        ("loader in flash accepting no environment copy", lambda c: c["loader_whole"] and c["env_accepted"] is False),
        ("kernel or program partition not whole", lambda c: c["loader_whole"] and not (c["kernel_whole"] and c["program_whole"])),
        ("recorder starts", lambda c: c["starts"]),
        ("re-run (images whole)", lambda c: c["rerun"] is not None),
        ("recovered without -force", lambda c: c["rerun"] is not None and c["rerun"]["completed"]),
        ("not recovered without -force", lambda c: c["rerun"] is not None and not c["rerun"]["completed"]),
        ("  of them refused as not newer", lambda c: c["rerun"] is not None and not c["rerun"]["completed"]
         and c["rerun"]["refused"]),
    ]
    lines = [f"Power cuts, {board.title()}", "",
             "| | plain | torn | all |", "|---|---|---|---|"]
    for label, test in rows:
        cells = [pct(sum(1 for c in g if test(c)), len(g)) if label != "cut points" else str(len(g))
                 for g in groups.values()]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def fault_table(board, results):
    lines = [f"Faults, {board.title()}", "",
             "| fault | end | success reported | partitions not holding their image | rebooted | "
             "loader whole | loader accepts env | hung |",
             "|---|---|---|---|---|---|---|---|"]
    yes = {True: "yes", False: "no", None: "-"}
    for r in results:
        end = f"{r['ended']} {r['status']}" if r["ended"] == "exit" else r["ended"]
        lines.append(f"| {r['name']} | {end} | {yes[r['success']]} | {', '.join(r['not_holding']) or '-'} | "
                     f"{yes[r['rebooted']]} | {yes[r['loader_whole']]} | {yes[r['env_accepted']]} | "
                     f"{yes[r['hung']]} |")
    totals = {
        "runs": len(results),
        "success reported with a partition not holding its image": sum(r["success_not_holding"] for r in results),
        "rebooted with the boot-loader partition not whole": sum(r["reboot_loader_not_whole"] for r in results),
        "rebooted into a loader accepting no environment copy": sum(r["reboot_no_env"] for r in results),
        "hung": sum(r["hung"] for r in results),
    }
    lines += ["", "| fault runs | count |", "|---|---|"]
    lines += [f"| {k} | {v} |" for k, v in totals.items()]
    return "\n".join(lines)


def goals(cuts, results):
    # faults only a platform tool can see are shown in the table, not counted
    results = [r for r in results if not r.get("outside")]
    return {
        "cut points after which the loader accepts no environment copy (torn loader apart)":
            sum(1 for c in cuts if c["loader_whole"] and c["env_accepted"] is False),
        "cut points after which the same words without -force do not complete":
            sum(1 for c in cuts if c["rerun"] is not None and not c["rerun"]["completed"]),
        "fault runs reporting success with a partition not holding its image":
            sum(r["success_not_holding"] for r in results),
        "fault runs rebooting with a boot-loader partition not whole":
            sum(r["reboot_loader_not_whole"] for r in results),
        "hung tools": sum(r["hung"] for r in results),
    }


# ---- the campaign ----------------------------------------------------------------------


def prepare(board, work, args):
    os.environ["VREC_TOOLS_DIR"] = str(TOP / board.build / "vrec")
    board.load_catalogue()
    work.mkdir(parents=True, exist_ok=True)
    old, _ = build_package(board, work / "old", OLD)
    new, images = build_package(board, work / "new", NEW)
    template = work / "template"
    if template.exists():
        shutil.rmtree(template)
    factory = Recorder.create(template, profile=board.profile, board_type=BOARD_TYPE,
                              uboot_rev=board.factory_rev)
    factory.install_package(old, uboot_rev=board.factory_rev, env=envblock.DEFAULT_ENV)
    factory.register_package(new, uboot_rev=board.new_rev)
    if args.source == "local":
        factory.write_file(f"{LOCAL_DIR}/Program.bin", new.read_bytes())
        words = ["-local", LOCAL_DIR, "all", "uboot"]
    else:
        words = ["-tftp", "127.0.0.1", "all", "uboot"]
    setup = Setup(board, work, template, new, images, words, args.source, args.timeout,
                  args.hang_timeout, args.keep)
    start = factory.boot_state()
    if not start.starts:
        raise RecorderError(f"the factory recorder does not start: {start.reasons}")
    # the dry run: the operations of a full update, and a baseline that works
    rec = setup.copy("dry-run")
    boot = setup.run(rec)
    ok, parts = completed(setup, rec, boot)
    if not ok:
        raise RecorderError(f"the full update without faults does not complete on {board.key}: "
                            f"{summary_of(boot)} {parts}")
    devices = {d["path"]: d["offset"] for d in rec.devices}
    setup.ops = [dict(op, where=region_of(board, op, devices)) for op in flash_ops(boot)]
    tools = sorted({e["tool"] for e in boot.journal})
    setup.done(rec)
    return setup, tools


def run_all(tasks, jobs):
    """Runs (function, setup, item) tasks on a pool; their results in the
    order of the tasks."""
    results = [None] * len(tasks)
    started = time.monotonic()
    # the longest runs (hung tools wait for their time limit) start first
    order = sorted(range(len(tasks)), key=lambda i: not tasks[i][2].get("slow"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(tasks[i][0], tasks[i][1], tasks[i][2]): i for i in order}
        for n, f in enumerate(concurrent.futures.as_completed(futures), start=1):
            results[futures[f]] = f.result()
            if n % 50 == 0 or n == len(futures):
                print(f"  {n}/{len(futures)} runs, {time.monotonic() - started:.0f} s", file=sys.stderr,
                      flush=True)
    return results


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--boards", default="nand,nor", help="nand, nor or both (default)")
    p.add_argument("--every", type=int, default=1, help="cut at every Nth operation (default 1: all)")
    p.add_argument("--max-cuts", type=int, default=0,
                   help="thin the every-Nth cut positions so that a board has at most this many "
                        "(0: no limit); those of the environment and boot-loader partitions and of "
                        "partition boundaries are always kept")
    p.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="recorders at once")
    p.add_argument("--source", choices=("tftp", "local"), default="tftp",
                   help="fetch the package by TFTP (default) or from a local folder")
    p.add_argument("--no-cuts", action="store_true", help="leave the power cuts out")
    p.add_argument("--no-faults", action="store_true", help="leave the faults out")
    p.add_argument("--faults-matching", metavar="REGEX",
                   help="only the faults whose names match (for example 'hangs|stops')")
    p.add_argument("--timeout", type=float, default=180, help="seconds a run may take (default 180)")
    p.add_argument("--hang-timeout", type=float, default=300,
                   help="seconds a fault run may take before it counts as hung (default 300)")
    p.add_argument("--update-bin", action="append", default=[], metavar="BOARD=PATH",
                   help="run this update binary on the board (a build of the same profile, for "
                        "example with other tool deadlines); its package tool and catalogue still "
                        "come from the board's build folder")
    p.add_argument("--work", help="folder for the recorders (default: a temporary one)")
    p.add_argument("--keep", action="store_true", help="keep every run's recorder")
    p.add_argument("--json", help="write every run's details to this file")
    p.add_argument("--gate", action="store_true", help="exit 1 when a goal is missed")
    args = p.parse_args(argv)

    keys = [k.strip() for k in args.boards.split(",") if k.strip()]
    for k in keys:
        if k not in BOARDS:
            p.error(f"no board {k!r} (nand, nor)")
    for item in args.update_bin:
        k, eq, path = item.partition("=")
        if not eq or k not in BOARDS or not Path(path).is_file():
            p.error(f"--update-bin {item!r}: BOARD=PATH of an existing file (boards nand, nor)")
        BOARDS[k].binary = Path(path).resolve()
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="powercut-campaign."))
    report = {"words": None, "boards": {}}
    missed = False
    started = time.monotonic()
    try:
        setups, tasks = {}, []
        for key in keys:
            setup, tools = prepare(BOARDS[key], work / key, args)
            setups[key] = setup
            report["words"] = " ".join(["update", *setup.words])
            report["boards"][key] = {"profile": setup.board.profile, "update": str(setup.board.update_bin),
                                     "operations": len(setup.ops), "tools": tools}
            print(f"{key}: {len(setup.ops)} flash operations in a full update "
                  f"(update {' '.join(setup.words)}), {setup.board.update_bin}", file=sys.stderr, flush=True)
            if not args.no_cuts:
                tasks += [(cut_run, setup, c) for c in cut_points(setup, args.every, args.max_cuts)]
            if not args.no_faults:
                tasks += [(fault_run, setup, f) for f in faults(setup, tools)
                          if not args.faults_matching or re.search(args.faults_matching, f["name"])]
        results = run_all(tasks, args.jobs)
        for key, setup in setups.items():
            mine = [(fn, r) for (fn, s, _), r in zip(tasks, results) if s is setup]
            cut_results = [r for fn, r in mine if fn is cut_run]
            fault_results = [r for fn, r in mine if fn is fault_run]
            board_goals = goals(cut_results, fault_results)
            report["boards"][key].update(cuts=cut_results, faults=fault_results, goals=board_goals)
            if cut_results:
                print(cut_table(setup.board, cut_results) + "\n")
            if fault_results:
                print(fault_table(setup.board, fault_results) + "\n")
            print(f"Goals, {key.upper()} (each wants 0):")
            for name, value in board_goals.items():
                print(f"  {name}: {value}")
                missed |= value != 0
            for r in fault_results:
                if r.get("outside"):
                    print(f"  not counted: {r['name']} ({r['outside']})")
            print()
        report["seconds"] = round(time.monotonic() - started, 1)
        print(f"{len(tasks)} runs in {report['seconds']} s", flush=True)
    finally:
        if args.json:
            Path(args.json).write_text(json.dumps(report, indent=1))
        if not args.work and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    if args.gate and missed:
        print("powercut-campaign: a goal is missed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
