#!/usr/bin/python3
"""Checks the hardening of an update executable, as CI does for the build
that ships.

    scripts/check-hardening.py BINARY --map MAP [--static] [--static-exec] [--stripped]

From the ELF headers (readelf): a position-independent executable (type DYN
with the PIE flag: dynamic, or static-pie), or with --static-exec a plain
static executable where the C library cannot link static-pie; full RELRO (a
GNU_RELRO segment, and BIND_NOW wherever there is a dynamic section: a
static executable binds nothing lazily); a stack that is not executable;
with --static no program interpreter; with --stripped no symbol table and no
debug information.

From the link map with its cross references (the linker's -Map and --cref,
written next to the unstripped executable): each library built from source
(our code, and with --static libcurl.a, libwolfssl.a and libmxml.a, which
a dynamic build takes from Debian) has objects that call the
stack protector (__stack_chk_fail, or __stack_chk_guard on ARM) and objects
that call FORTIFY's checked functions (__*_chk). The other inputs (the C and
C++ run-time libraries, c-ares, zlib: Debian's archives) are listed with
their figures. Prints a table; exits 1 on a failed check.
"""

import argparse
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

BUILT_FROM_SOURCE = ("libcurl.a", "libwolfssl.a", "libmxml.a")
STACK_PROTECTOR = {"__stack_chk_fail", "__stack_chk_guard", "__stack_chk_fail_local"}
CHECKED = re.compile(r"^__\w+_chk$")


def readelf(binary, *flags):
    return subprocess.run(["readelf", "-W", *flags, str(binary)], check=True, capture_output=True,
                          text=True).stdout


def library_of(path):
    """The archive an input object came from (its file name), or the object."""
    m = re.search(r"([^/]+\.a)\(([^)]+)\)$", path)
    return (m.group(1), m.group(2)) if m else (Path(path).name, Path(path).name)


def cross_references(map_file):
    """{symbol: [referencing input, ...]} from the map's cross reference table
    (each symbol's first file defines it; the ones after it refer to it)."""
    refs = {}
    symbol = None
    in_table = False
    for line in Path(map_file).read_text(errors="replace").splitlines():
        if line.startswith("Cross Reference Table"):
            in_table = True
            continue
        if not in_table or not line.strip() or line.startswith("Symbol "):
            continue
        if not line[0].isspace():
            parts = line.split(None, 1)
            symbol = parts[0]
            refs[symbol] = []  # the first file is the definition
            continue
        if symbol is not None:
            refs[symbol].append(line.strip())
    return refs


def check_elf(binary, args, failures):
    header, segments = readelf(binary, "-h"), readelf(binary, "-l")
    dynamic = readelf(binary, "-d")
    kind = re.search(r"Type:\s+(\w+)", header).group(1)
    interp = "Requesting program interpreter" in segments or re.search(r"^\s*INTERP\s", segments, re.M)
    has_dynamic = "There is no dynamic section" not in dynamic
    pie = kind == "DYN" and re.search(r"FLAGS_1.*\bPIE\b", dynamic) is not None
    now = re.search(r"\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b|\(BIND_NOW\)", dynamic) is not None
    relro = re.search(r"^\s*GNU_RELRO\s", segments, re.M) is not None
    stack = re.search(r"^\s*GNU_STACK\s.*$", segments, re.M)
    exec_stack = stack is None or "E" in stack.group(0).split()[-2]
    sections = readelf(binary, "-S")
    symtab = re.search(r"\]\s+\.symtab\s", sections) is not None
    debug = re.search(r"\]\s+\.debug_", sections) is not None

    def verdict(name, ok, text):
        print(f"  {name:<22} {text}{'' if ok else '   <- FAILED'}")
        if not ok:
            failures.append(name)

    print(f"{binary}:")
    if pie:
        verdict("position independent", True, "yes (static-pie)" if not interp else "yes (PIE)")
    else:
        allowed = args.static_exec and kind == "EXEC" and not interp
        verdict("position independent", allowed,
                f"no: type {kind}" + (" (static-pie cannot be linked here)" if allowed else ""))
    verdict("RELRO", relro, "GNU_RELRO segment" if relro else "no GNU_RELRO segment")
    if has_dynamic:
        verdict("BIND_NOW", now, "yes" if now else "no: lazy binding")
    else:
        verdict("BIND_NOW", True, "no dynamic section: nothing is bound lazily")
    verdict("stack not executable", not exec_stack, stack.group(0).split()[-2] if stack else "none")
    if args.static:
        verdict("no interpreter", not interp, "none" if not interp else "has one")
    if args.stripped:
        verdict("stripped", not symtab and not debug,
                "no symbols, no debug information" if not (symtab or debug) else
                f"symbol table: {symtab}, debug information: {debug}")


def ours(lib):
    return lib.startswith("libupdate_") or lib.endswith(".cpp.o")


def check_map(map_file, static, failures):
    refs = cross_references(map_file)
    protector = defaultdict(set)
    checked = defaultdict(set)
    inputs = defaultdict(set)
    for symbol, users in refs.items():
        for user in users:
            lib, member = library_of(user)
            inputs[lib].add(member)
            if symbol in STACK_PROTECTOR:
                protector[lib].add(member)
            elif CHECKED.match(symbol):
                checked[lib].add(member)
    print(f"{map_file}: objects that call the stack protector / FORTIFY's checked functions,")
    print("  of the objects that call anything")
    # Not every object has something to guard (a function without a local
    # array or an address taken, a copy of known size): our code is checked
    # as a whole, each library built from source on its own.
    groups = {"our code": sorted(lib for lib in inputs if ours(lib))}
    for lib in BUILT_FROM_SOURCE:
        if lib in inputs:
            groups[lib] = [lib]
        elif static:
            print(f"  {lib:<24} not linked   <- FAILED")
            failures.append(lib)
    for name, libs in groups.items():
        p = sum(len(protector[lib]) for lib in libs)
        c = sum(len(checked[lib]) for lib in libs)
        n = sum(len(inputs[lib]) for lib in libs)
        ok = p > 0 and c > 0
        print(f"  {name:<24} {p:4} / {c:4} of {n:4}  (built from source){'' if ok else '   <- FAILED'}")
        if not ok:
            failures.append(name)
        if name == "our code":
            for lib in libs:
                print(f"    {lib:<22} {len(protector[lib]):4} / {len(checked[lib]):4} of "
                      f"{len(inputs[lib]):4}")
    # A shared library (the dynamic build's) is not part of the executable.
    for lib in sorted(lib for lib in inputs
                      if not ours(lib) and lib not in BUILT_FROM_SOURCE and ".so" not in lib):
        print(f"  {lib:<24} {len(protector[lib]):4} / {len(checked[lib]):4} of "
              f"{len(inputs[lib]):4}  (as its package built it)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary")
    ap.add_argument("--map", required=True, help="the link map (-Map, --cref) of the binary")
    ap.add_argument("--static", action="store_true", help="must have no program interpreter")
    ap.add_argument("--static-exec", action="store_true",
                    help="a plain static executable (not static-pie) is accepted")
    ap.add_argument("--stripped", action="store_true", help="must carry no symbols or debug info")
    args = ap.parse_args()
    failures = []
    check_elf(args.binary, args, failures)
    check_map(args.map, args.static, failures)
    if failures:
        print("hardening check FAILED: " + ", ".join(failures))
        return 1
    print("hardening check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
