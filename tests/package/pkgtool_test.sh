#!/bin/sh
# The package tool as people use it: build, show, check and extract on a
# small package in a temporary directory.
#   pkgtool_test.sh PKGTOOL
set -eu
tool=$1
# The packages below are for the NAND board whatever board the tool was built
# for; a later --profile on the command line wins.
pkg() { "$tool" --profile 7 "$@"; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

printf 'kernel image bytes' >"$dir/uImage"
printf 'application' >"$dir/app.img"
cat >"$dir/pkg.desc" <<'DESC'
[head]
inner = V2.1.0.77
tag = release
public = B1021
[boards]
NVR-A
NVR-B
[image 4]
file = uImage
flash = 0x100000
[image 5]
file = app.img
DESC

pkg build "$dir/pkg.desc" "$dir/Program.bin" >"$dir/out" || fail "build"
grep -q "built $dir/Program.bin: 2 sub-image(s)" "$dir/out" || fail "build output: $(cat "$dir/out")"

pkg show "$dir/Program.bin" >"$dir/show" || fail "show exit $?"
for want in "public version  B1021" "    1 NVR-A" "    2 NVR-B" "count 6, 6 record(s)" \
    "uImage" "0x00100000" ": holds"; do
    grep -qF -- "$want" "$dir/show" || fail "show lacks '$want': $(cat "$dir/show")"
done
pkg check "$dir/Program.bin" >/dev/null || fail "check"

pkg extract "$dir/Program.bin" 5 "$dir/app.out" >/dev/null || fail "extract"
cmp -s "$dir/app.img" "$dir/app.out" || fail "extracted bytes differ"
if pkg extract "$dir/Program.bin" 3 "$dir/none.out" 2>"$dir/err"; then fail "absent extracted"; fi
grep -q "sub-image 3 is absent" "$dir/err" || fail "absent message: $(cat "$dir/err")"

sed 's/^public = B1021$/public = B1021\ncrc = wrong/' "$dir/pkg.desc" >"$dir/wrong.desc"
pkg build "$dir/wrong.desc" "$dir/wrong.bin" >/dev/null || fail "build wrong"
status=0
pkg show "$dir/wrong.bin" >"$dir/show" || status=$?
[ "$status" -eq 1 ] || fail "show of a wrong checksum exits $status"
grep -q ": WRONG" "$dir/show" || fail "show does not flag the checksum"

# Changing a byte before offset 4096 keeps the checksum; one after breaks it.
printf 'X' | dd of="$dir/Program.bin" bs=1 seek=4000 conv=notrunc 2>/dev/null
pkg check "$dir/Program.bin" >/dev/null || fail "byte before 4096 changed the checksum"
printf 'X' | dd of="$dir/Program.bin" bs=1 seek=4100 conv=notrunc 2>/dev/null
if pkg check "$dir/Program.bin" >/dev/null; then fail "byte after 4096 kept the checksum"; fi

if pkg build "$dir/missing.desc" "$dir/x.bin" 2>"$dir/err"; then fail "missing description"; fi
grep -q "^pkgtool: cannot read description" "$dir/err" || fail "missing description message"

# The description example of the README builds as written, its trailing
# comments being comments.
readme=$(dirname "$0")/../../tools/README.md
mkdir -p "$dir/readme/out"
printf 'kernel' >"$dir/readme/out/uImage"
printf 'app' >"$dir/readme/out/app.img"
awk '/^## Description format/ { on = 1 } on && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' "$readme" >"$dir/readme/pkg.desc"
grep -q '# field 2' "$dir/readme/pkg.desc" || fail "README example not found: $(cat "$dir/readme/pkg.desc")"
pkg build "$dir/readme/pkg.desc" "$dir/readme.bin" >/dev/null 2>"$dir/err" ||
    fail "README example does not build: $(cat "$dir/err")"
pkg show "$dir/readme.bin" >"$dir/show" || fail "show of the README example"
for want in "  inner version   V2.1.0.77" "  field 1         release" "  public version  B1021" \
    "    1 NVR-3536-A" "    2 NVR-3536-B"; do
    grep -qx -- "$want" "$dir/show" || fail "README example: no line '$want': $(cat "$dir/show")"
done

# Quotes keep a "#"; empty board entries are counted as the recorder counts
# them, and entries past the 64th are marked.
{
    printf '[head]\ninner = "V1 #7"   # quoted\npublic = B1021\n[boards]\nNVR-A\n""\nNVR-B\n'
    i=4
    while [ $i -le 66 ]; do printf 'B%d\n' $i; i=$((i + 1)); done
    printf "[layout]\\ncount = 1\\n"
} >"$dir/boards.desc"
pkg build "$dir/boards.desc" "$dir/boards.bin" >/dev/null || fail "build boards"
pkg show "$dir/boards.bin" >"$dir/show" || fail "show boards"
for want in "  inner version   V1 #7" "    1 NVR-A" "    2 (empty: matches no board)" "    3 NVR-B" \
    "   64 B64" "   65 B65  (past entry 64: never consulted)" \
    "   66 B66  (past entry 64: never consulted)"; do
    grep -qx -- "$want" "$dir/show" || fail "boards: no line '$want': $(cat "$dir/show")"
done
grep -q "   64 B64  (past" "$dir/show" && fail "entry 64 marked"

# An output that is one of the inputs is refused and left as it was.
cp "$dir/pkg.desc" "$dir/pkg.desc.orig"
cp "$dir/app.img" "$dir/app.img.orig"
cp "$dir/Program.bin" "$dir/Program.bin.orig"
ln "$dir/Program.bin" "$dir/hardlink.bin"
for args in "build $dir/pkg.desc $dir/pkg.desc" "build $dir/pkg.desc $dir/app.img" \
    "extract $dir/Program.bin 5 $dir/Program.bin" "extract $dir/Program.bin 5 $dir/hardlink.bin"; do
    status=0
    # shellcheck disable=SC2086
    pkg $args >/dev/null 2>"$dir/err" || status=$?
    [ "$status" -eq 2 ] || fail "$args: exit $status"
    grep -q "^pkgtool: the output .* is the " "$dir/err" || fail "$args: $(cat "$dir/err")"
done
cmp -s "$dir/pkg.desc" "$dir/pkg.desc.orig" || fail "description changed"
cmp -s "$dir/app.img" "$dir/app.img.orig" || fail "input changed"
cmp -s "$dir/Program.bin" "$dir/Program.bin.orig" || fail "package changed"

# Packages the recorder refuses make show and check exit 1.
while IFS='|' read -r name layout want; do
    printf '%s\n[layout]\n%b\n' "$(cat "$dir/pkg.desc")" "$layout" >"$dir/refused.desc"
    pkg build "$dir/refused.desc" "$dir/refused.bin" >/dev/null || fail "$name: build"
    for cmd in check show; do
        status=0
        pkg $cmd "$dir/refused.bin" >"$dir/out.txt" 2>"$dir/err" || status=$?
        [ "$status" -eq 1 ] || fail "$name: $cmd exits $status"
        grep -qF -- "$want" "$dir/out.txt" || fail "$name: $cmd: no '$want': $(cat "$dir/out.txt")"
        grep -q "the recorder refuses this package" "$dir/err" || fail "$name: $cmd: $(cat "$dir/err")"
    done
done <<'CASES'
count 0|count = 0|Read image file failed. BinFile:
table beyond the file|size = 2000|Read image file failed. BinFile:
file ending inside the count|size = 2050|Read image file failed. BinFile:
table beyond 32 bits|count = 29826162|malloc pstFileStruct failed.
no payload|size = 4096|sub image 4 (uImage) lies outside the package
CASES
sed 's/^file = app.img$/file = app.img\nlength = 12/' "$dir/pkg.desc" >"$dir/long.desc"
pkg build "$dir/long.desc" "$dir/long.bin" >/dev/null || fail "build long"
status=0
pkg check "$dir/long.bin" >"$dir/out.txt" 2>/dev/null || status=$?
[ "$status" -eq 1 ] || fail "record past the end: check exits $status"
grep -q "^sub image 5 (app.img) lies outside the package: offset [0-9]* + length 12" "$dir/out.txt" ||
    fail "record past the end: $(cat "$dir/out.txt")"
pkg show "$dir/long.bin" 2>/dev/null | grep -q "app.img .*(ends past the end of the file)" ||
    fail "show does not mark the record"
# Help and version answer on standard output with status 0; a mistake on the
# command line is one line and status 2.
pkg --help >"$dir/out.txt" || fail "--help exits $?"
for want in "--profile N" "--help" "--version" "build DESCRIPTION PACKAGE" "slave-program"; do
    grep -qF -- "$want" "$dir/out.txt" || fail "--help lacks '$want'"
done
pkg --version | grep -q "^pkgtool [0-9]" || fail "--version"
while IFS='|' read -r args want; do
    status=0
    # shellcheck disable=SC2086
    pkg $args >/dev/null 2>"$dir/err" || status=$?
    [ "$status" -eq 2 ] || fail "$args: exit $status"
    grep -qF -- "$want" "$dir/err" || fail "$args: $(cat "$dir/err")"
done <<'CASES'
--profile 9 show x|pkgtool: no board profile "9" (0-8)
--profile|pkgtool: --profile needs a number 0-8
--frobnicate show x|pkgtool: unknown option --frobnicate
CASES

# Components by name, on the board --profile names: the NOR board puts each at
# its region's offset, and show names each record's component and partition.
cat >"$dir/named.desc" <<'DESC'
[head]
inner = V2.1.0.78
public = B1022
[boards]
NVR-A
[image kernel]
file = uImage
[image program]
file = app.img
DESC
pkg --profile 3 build "$dir/named.desc" "$dir/named.bin" >"$dir/out.txt" 2>"$dir/err" ||
    fail "named build: $(cat "$dir/err")"
grep -q "board profile 3$" "$dir/out.txt" || fail "named build: $(cat "$dir/out.txt")"
[ -s "$dir/err" ] && fail "named build warns: $(cat "$dir/err")"
pkg show --profile 3 "$dir/named.bin" >"$dir/show" || fail "show --profile 3"
grep -q "^      3 uImage .* 0x00270000 0x00000000  kernel        /dev/mtd4$" "$dir/show" ||
    fail "show names no kernel: $(cat "$dir/show")"
grep -q "^      4 app.img .* 0x00570000 0x00000000  program       /dev/mtd5$" "$dir/show" ||
    fail "show names no program: $(cat "$dir/show")"
pkg --profile 3 extract "$dir/named.bin" kernel "$dir/k.out" >/dev/null || fail "extract kernel"
cmp -s "$dir/uImage" "$dir/k.out" || fail "extracted kernel differs"
echo "pkgtool: all checks passed"
