#!/bin/sh
# The package tool as people use it: build, show, check and extract on a
# small package in a temporary directory.
#   pkgtool_test.sh PKGTOOL
set -eu
tool=$1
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

"$tool" build "$dir/pkg.desc" "$dir/Program.bin" >"$dir/out" || fail "build"
grep -q "built $dir/Program.bin: 2 sub-image(s)" "$dir/out" || fail "build output: $(cat "$dir/out")"

"$tool" show "$dir/Program.bin" >"$dir/show" || fail "show exit $?"
for want in "public version  B1021" "    1 NVR-A" "    2 NVR-B" "count 6, 6 record(s)" \
    "uImage" "0x00100000" ": holds"; do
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
echo "pkgtool: all checks passed"
