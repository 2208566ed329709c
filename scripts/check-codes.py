#!/usr/bin/python3
"""Fails when product code writes an update's failure code as a number.

The failure codes that callers and scripts read (kFailVersion, kFailBoard,
kFailChecksum, ... and the helpers' own) are named once in src/run/paths.h;
everywhere else they are used by name. This check finds a literal -2 to -17
used as a value (returned, assigned, compared, passed) in src/ outside that
file, comments and string literals left out. A few routines have results of
their own that are no failure code of an update; they are listed below.

    scripts/check-codes.py            (from anywhere in the tree)
"""

import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[1] / "src"
NAMED_HERE = "run/paths.h"

# Results of their own (file, the literal): not an update's failure code.
OWN_RESULTS = {
    ("bootenv/nvram.cpp", -2),    # the NVRAM access: -2 on any failure
    ("custom/language.cpp", -2),  # the settings file could not be written whole
    ("run/args.h", -2),           # kParseRefused, named there
}

# A minus sign that starts a number (after an operator, a bracket, a comma or
# "return"), not a subtraction.
LITERAL = re.compile(r"(?:\breturn|[=(,<>!?:]|&&|\|\|)\s*-\s*(\d+)\b")


def strip(text):
    """The source without comments, string and character literals (each
    replaced by a blank, so that line numbers stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(" ")
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def main():
    bad = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        rel = path.relative_to(SRC).as_posix()
        if rel == NAMED_HERE:
            continue
        code = strip(path.read_text(encoding="utf-8", errors="replace"))
        for m in LITERAL.finditer(code):
            value = -int(m.group(1))
            if -17 <= value <= -2 and (rel, value) not in OWN_RESULTS:
                line = code.count("\n", 0, m.start()) + 1
                bad.append(f"src/{rel}:{line}: the failure code {value} as a number: use its "
                           f"name from src/{NAMED_HERE}")
    for b in bad:
        print(b, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
