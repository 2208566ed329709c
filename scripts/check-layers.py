#!/usr/bin/python3
"""Fails when a source file includes a header of a module above its own.

The modules form one order, lowest first; a file may include headers of its
own module and of the modules below it, never of one above. The same order
is what the static libraries link (src/*/CMakeLists.txt).

    scripts/check-layers.py            (from anywhere in the tree)
"""

import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[1] / "src"

# Lowest first. Each entry: module name, and the files it holds (paths
# relative to src/, as glob patterns; the first matching entry wins).
ORDER = [
    ("main", ["run/update.*", "run/args.*", "run/main.cpp", "run/handover_top.*"]),
    ("run", ["run/*"]),
    ("version", ["version/*"]),
    ("nvram", ["bootenv/nvram.*"]),
    ("flash", ["flash/*"]),
    ("install", ["package/install*", "package/handover*"]),
    ("package", ["package/*"]),
    ("bootenv", ["bootenv/*"]),
    ("custom", ["custom/*"]),
    ("fetch", ["fetch/*"]),
    ("sequence", ["sequence/*"]),
]
RANK = ["run", "version", "nvram", "flash", "package", "bootenv", "custom", "fetch", "install",
        "sequence", "main"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(rel):
    for name, patterns in ORDER:
        if any(Path(rel).match(p) for p in patterns):
            return name
    return None


def main():
    errors = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(SRC).as_posix()
        own = module_of(rel)
        if own is None:
            errors.append(f"{rel}: belongs to no module (add it to scripts/check-layers.py)")
            continue
        for header in INCLUDE.findall(path.read_text()):
            if header == "build_config.h":
                continue
            target = module_of(header)
            if target is None:
                errors.append(f"{rel}: includes {header}, which belongs to no module")
            elif RANK.index(target) > RANK.index(own):
                errors.append(f"{rel} ({own}) includes {header} ({target}), a module above it")
    for line in errors:
        print(line)
    if errors:
        print(f"layering: {len(errors)} include(s) against the direction")
        return 1
    print("layering: every include goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
