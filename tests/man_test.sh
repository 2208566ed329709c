#!/bin/sh
# The manual pages name every option and word the commands' own help lists,
# and format without a warning.
#   man_test.sh UPDATE PKGTOOL MANDIR
set -eu
update=$1
pkgtool=$2
man=$3
fail() { echo "FAIL: $*"; exit 1; }

# A word as it stands in the page source: each "-" written "\-".
in_page() { grep -qF -- "$(printf '%s' "$2" | sed 's/-/\\-/g')" "$man/$1"; }

# Options and commands of "pkgtool --help" (its component names included).
"$pkgtool" --help >/dev/null || fail "pkgtool --help exits $?"
for word in $("$pkgtool" --help | tr ' |[]' '\n\n\n\n' | grep -E '^(--[a-z-]+|build|sign|verify|show|check|extract|board)$' | sort -u) \
    $("$pkgtool" --help | sed -n '/^Components/,/^The/p' | sed '1d;$d'); do
    in_page pkgtool.1 "$word" || fail "pkgtool.1 does not name $word"
done

# Options and component words of "update -h".
for word in $("$update" -h | awk '$1 ~ /^-/ || (NF > 2 && $1 ~ /^[a-zA-Z-]+$/ && $0 ~ /^        /) { print $1 }'); do
    in_page update.1 "$word" || fail "update.1 does not name $word"
done

if command -v groff >/dev/null; then
    for page in "$man"/*.1; do
        out=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
        [ -z "$out" ] || fail "$page: $out"
    done
fi
echo "manual pages: every option named"
