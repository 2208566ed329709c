#!/bin/sh
# The package tool as people use it: build, show, check and extract on a
# small package in a temporary directory.
#   pkgtool_test.sh PKGTOOL [CATALOGUE_DUMP PROFILE]
# With the board catalogue's dump and the built-in profile number, the package
# puts its components where that board's installation writes them (on a NOR
# board, at their regions' offsets).
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# FlashOffset of table positions 4 and 5: the regions of their components on a
# NOR board; on a NAND board (which ignores it) 0x100000 and 0.
flash4=0x100000
flash5=0x0
if [ $# -ge 3 ]; then
    set -- $("$2" | python3 -c '
import json, sys
number = int(sys.argv[1])
p = next(p for p in json.load(sys.stdin)["profiles"] if p["number"] == number)
regions = {1: 1, 3: 3, 4: 4, 5: 5, 6: 6, 10: 9, 11: 10, 12: 11}
offsets = {s["image_index"]: p["layout"][regions[i]]["offset"]
           for i, s in enumerate(p["slots"]) if i in regions and s["device"]}
if p["flash_kind"] == 1:
    print(hex(offsets[4]), hex(offsets[5]))
else:
    print("0x100000 0x0")
' "$3")
    flash4=$1
    flash5=$2
fi
show4=$(printf '0x%08X' "$flash4")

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
flash = FLASH4
[image 5]
file = app.img
flash = FLASH5
DESC
sed -i "s/^flash = FLASH4\$/flash = $flash4/; s/^flash = FLASH5\$/flash = $flash5/" "$dir/pkg.desc"

"$tool" build "$dir/pkg.desc" "$dir/Program.bin" >"$dir/out" || fail "build"
grep -q "built $dir/Program.bin: 2 sub-image(s)" "$dir/out" || fail "build output: $(cat "$dir/out")"

"$tool" show "$dir/Program.bin" >"$dir/show" || fail "show exit $?"
for want in "public version  B1021" "    1 NVR-A" "    2 NVR-B" "count 6, 6 record(s)" \
    "uImage" "$show4" ": holds"; do
    grep -qF -- "$want" "$dir/show" || fail "show lacks '$want': $(cat "$dir/show")"
done
"$tool" check "$dir/Program.bin" >/dev/null || fail "check"

"$tool" extract "$dir/Program.bin" 5 "$dir/app.out" >/dev/null || fail "extract"
cmp -s "$dir/app.img" "$dir/app.out" || fail "extracted bytes differ"
if "$tool" extract "$dir/Program.bin" 3 "$dir/none.out" 2>"$dir/err"; then fail "absent extracted"; fi
grep -q "sub-image 3 is absent" "$dir/err" || fail "absent message: $(cat "$dir/err")"

sed 's/^public = B1021$/public = B1021\ncrc = wrong/' "$dir/pkg.desc" >"$dir/wrong.desc"
"$tool" build "$dir/wrong.desc" "$dir/wrong.bin" >/dev/null || fail "build wrong"
status=0
"$tool" show "$dir/wrong.bin" >"$dir/show" || status=$?
[ "$status" -eq 1 ] || fail "show of a wrong checksum exits $status"
grep -q ": WRONG" "$dir/show" || fail "show does not flag the checksum"

# Changing a byte before offset 4096 keeps the checksum; one after breaks it.
printf 'X' | dd of="$dir/Program.bin" bs=1 seek=4000 conv=notrunc 2>/dev/null
"$tool" check "$dir/Program.bin" >/dev/null || fail "byte before 4096 changed the checksum"
printf 'X' | dd of="$dir/Program.bin" bs=1 seek=4100 conv=notrunc 2>/dev/null
if "$tool" check "$dir/Program.bin" >/dev/null; then fail "byte after 4096 kept the checksum"; fi

if "$tool" build "$dir/missing.desc" "$dir/x.bin" 2>"$dir/err"; then fail "missing description"; fi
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
"$tool" build "$dir/readme/pkg.desc" "$dir/readme.bin" >/dev/null 2>"$dir/err" ||
    fail "README example does not build: $(cat "$dir/err")"
# Its offsets are for a NAND board; a NOR board whose regions lie elsewhere
# refuses it, for that reason only.
status=0
"$tool" show "$dir/readme.bin" >"$dir/show" 2>"$dir/err" || status=$?
if [ "$status" -ne 0 ]; then
    [ "$status" -eq 1 ] && [ "$flash4" != 0x100000 ] &&
        grep -q "a component the installation refuses to write" "$dir/err" ||
        fail "show of the README example exits $status: $(cat "$dir/err")"
fi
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
"$tool" build "$dir/boards.desc" "$dir/boards.bin" >/dev/null || fail "build boards"
"$tool" show "$dir/boards.bin" >"$dir/show" || fail "show boards"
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
    "$tool" $args >/dev/null 2>"$dir/err" || status=$?
    [ "$status" -eq 2 ] || fail "$args: exit $status"
    grep -q "^pkgtool: the output .* is the " "$dir/err" || fail "$args: $(cat "$dir/err")"
done
cmp -s "$dir/pkg.desc" "$dir/pkg.desc.orig" || fail "description changed"
cmp -s "$dir/app.img" "$dir/app.img.orig" || fail "input changed"
cmp -s "$dir/Program.bin" "$dir/Program.bin.orig" || fail "package changed"

# Packages the recorder refuses make show and check exit 1.
while IFS='|' read -r name layout want; do
    printf '%s\n[layout]\n%b\n' "$(cat "$dir/pkg.desc")" "$layout" >"$dir/refused.desc"
    "$tool" build "$dir/refused.desc" "$dir/refused.bin" >/dev/null || fail "$name: build"
    for cmd in check show; do
        status=0
        "$tool" $cmd "$dir/refused.bin" >"$dir/out.txt" 2>"$dir/err" || status=$?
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
"$tool" build "$dir/long.desc" "$dir/long.bin" >/dev/null || fail "build long"
status=0
"$tool" check "$dir/long.bin" >"$dir/out.txt" 2>/dev/null || status=$?
[ "$status" -eq 1 ] || fail "record past the end: check exits $status"
grep -q "^sub image 5 (app.img) lies outside the package: offset [0-9]* + length 12" "$dir/out.txt" ||
    fail "record past the end: $(cat "$dir/out.txt")"
"$tool" show "$dir/long.bin" 2>/dev/null | grep -q "app.img .*(ends past the end of the file)" ||
    fail "show does not mark the record"
echo "pkgtool: all checks passed"
