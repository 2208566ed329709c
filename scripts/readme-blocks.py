#!/usr/bin/python3
"""Runs the command blocks of a README that are marked runnable.

Every fenced ```sh block must follow a marker line: "<!-- runnable -->" or
"<!-- not run: REASON -->". The runnable ones are run in order in one shell
(sh -eu), from the repository root, as a reader who types them one after the
other would: what one block sets, the next one sees. A block that fails ends
the run; the output names the block's line.

    scripts/readme-blocks.py [README.md] [--timeout SECONDS] [--list]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
MARKER = re.compile(r"^<!-- (runnable|not run: .+) -->$")


def blocks(text):
    """(line, runnable, body) of every ```sh block; ValueError when one has no
    marker."""
    lines = text.splitlines()
    found = []
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```sh":
            start = i + 1
            marker = lines[i - 1].strip() if i > 0 else ""
            m = MARKER.match(marker)
            if not m:
                raise ValueError(f"line {start}: a sh block without <!-- runnable --> or <!-- not run: ... -->")
            end = start
            while end < len(lines) and lines[end].strip() != "```":
                end += 1
            if end == len(lines):
                raise ValueError(f"line {start}: the sh block is not closed")
            found.append((start, m[1] == "runnable", "\n".join(lines[start:end])))
            i = end
        i += 1
    return found


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("readme", nargs="?", default=str(TOP / "README.md"))
    p.add_argument("--timeout", type=float, default=1200, help="seconds for all blocks together")
    p.add_argument("--list", action="store_true", help="list the blocks, run nothing")
    a = p.parse_args()
    try:
        found = blocks(Path(a.readme).read_text())
    except (OSError, ValueError) as e:
        print(f"readme-blocks: {a.readme}: {e}", file=sys.stderr)
        return 2
    name = Path(a.readme).name
    if a.list:
        for line, runnable, body in found:
            print(f"{name}:{line}: {'runnable' if runnable else 'not run'}: {body.splitlines()[0]}")
        return 0
    script = ["set -eu"]
    for line, runnable, body in found:
        if runnable:
            script += [f"printf '\\n==== %s\\n' '{name}:{line}'", body]
    run = len([b for b in found if b[1]])
    print(f"readme-blocks: {run} of {len(found)} blocks of {name} run", flush=True)
    # What the blocks make with mktemp goes into one folder, removed at the end.
    with tempfile.TemporaryDirectory(prefix="readme-blocks.") as tmp:
        env = dict(os.environ, TMPDIR=tmp)
        try:
            proc = subprocess.run(["sh", "-c", "\n".join(script) + "\n"], cwd=TOP, env=env,
                                  timeout=a.timeout)
        except subprocess.TimeoutExpired:
            print(f"readme-blocks: {name}: the blocks took more than {a.timeout:.0f} s", file=sys.stderr)
            return 1
    if proc.returncode != 0:
        print(f"readme-blocks: {name}: the last block shown above failed (status {proc.returncode})",
              file=sys.stderr)
        return 1
    print(f"readme-blocks: {name}: every runnable block passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
