#!/bin/sh
# Signing with the package tool as a release pipeline does it, with keys made
# by openssl, and the signature checked by openssl on the same bytes (and an
# openssl signature checked by the tool): the signature is a standard one.
#   pkgtool_sign_test.sh PKGTOOL
set -eu
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

for name in owner other; do
    openssl ecparam -name prime256v1 -genkey -noout -out "$dir/$name.pem"
    openssl ec -in "$dir/$name.pem" -pubout -out "$dir/$name.pub.pem" 2>/dev/null
done
id=$(openssl ec -pubin -in "$dir/owner.pub.pem" -outform DER 2>/dev/null | sha256sum | cut -c1-16)

printf 'kernel image bytes' >"$dir/uImage"
cat >"$dir/pkg.desc" <<'DESC'
[head]
inner = V2.1.0.77
public = B1021
[boards]
NVR-A
[image 3]
file = uImage
DESC

"$tool" build "$dir/pkg.desc" "$dir/Program.bin" --sign "$dir/owner.pem" >"$dir/out" ||
    fail "build --sign: $(cat "$dir/out")"
grep -q "^signed $dir/Program.bin with key $id\$" "$dir/out" || fail "build --sign output: $(cat "$dir/out")"
"$tool" show "$dir/Program.bin" >"$dir/show" || fail "show of a signed package"
grep -q "^signature: signed by key $id " "$dir/show" || fail "show: $(grep signature "$dir/show")"
"$tool" verify "$dir/Program.bin" --key "$dir/owner.pub.pem" >"$dir/out" || fail "verify: $(cat "$dir/out")"
grep -q "signature by key $id holds" "$dir/out" || fail "verify output: $(cat "$dir/out")"
status=0
"$tool" verify "$dir/Program.bin" --key "$dir/other.pub.pem" >"$dir/out" || status=$?
[ "$status" -eq 1 ] || fail "verify with another key exits $status"

# The same bytes, checked by openssl: the DER signature out of bytes 1938.. of
# the field (its length at 1936), over the file with bytes 1920-2047 zeroed.
extract() { # PACKAGE SIGNATURE ZEROED
    len=$(od -An -tu2 -j1936 -N2 "$1" | tr -d ' ')
    dd if="$1" of="$2" bs=1 skip=1938 count="$len" 2>/dev/null
    cp "$1" "$3"
    dd if=/dev/zero of="$3" bs=1 seek=1920 count=128 conv=notrunc 2>/dev/null
}
extract "$dir/Program.bin" "$dir/sig.der" "$dir/zeroed.bin"
openssl dgst -sha256 -verify "$dir/owner.pub.pem" -signature "$dir/sig.der" "$dir/zeroed.bin" \
    >/dev/null || fail "openssl does not verify the tool's signature"
if openssl dgst -sha256 -verify "$dir/other.pub.pem" -signature "$dir/sig.der" "$dir/zeroed.bin" \
    >/dev/null 2>&1; then fail "openssl verifies with another key"; fi

# One byte changed anywhere outside the field: neither accepts it.
for at in 10 300 2100 4100; do
    cp "$dir/Program.bin" "$dir/changed.bin"
    printf 'Z' | dd of="$dir/changed.bin" bs=1 seek=$at conv=notrunc 2>/dev/null
    if "$tool" verify "$dir/changed.bin" --key "$dir/owner.pub.pem" >/dev/null; then
        fail "verify accepts a byte changed at $at"
    fi
    extract "$dir/changed.bin" "$dir/sig2.der" "$dir/zeroed2.bin"
    if openssl dgst -sha256 -verify "$dir/owner.pub.pem" -signature "$dir/sig2.der" \
        "$dir/zeroed2.bin" >/dev/null 2>&1; then fail "openssl accepts a byte changed at $at"; fi
done

# An openssl signature put into the field by hand is one the tool accepts.
"$tool" build "$dir/pkg.desc" "$dir/hand.bin" >/dev/null
openssl dgst -sha256 -sign "$dir/owner.pem" -out "$dir/hand.der" "$dir/hand.bin"
len=$(stat -c %s "$dir/hand.der")
{
    printf 'PKGSIG\001\000'
    openssl ec -pubin -in "$dir/owner.pub.pem" -outform DER 2>/dev/null |
        openssl dgst -sha256 -binary | head -c 8
    printf "\\$(printf %03o "$len")\\000"
} >"$dir/field"
dd if="$dir/field" of="$dir/hand.bin" bs=1 seek=1920 conv=notrunc 2>/dev/null
dd if="$dir/hand.der" of="$dir/hand.bin" bs=1 seek=1938 conv=notrunc 2>/dev/null
"$tool" verify "$dir/hand.bin" --key "$dir/owner.pub.pem" >"$dir/out" ||
    fail "the tool does not verify openssl's signature: $(cat "$dir/out")"

# Signing in place: the mode stays, nothing is left beside the package, a
# second signature replaces the first.
chmod 640 "$dir/Program.bin"
"$tool" sign "$dir/Program.bin" --key "$dir/other.pem" >/dev/null || fail "sign"
[ "$(stat -c %a "$dir/Program.bin")" = 640 ] || fail "sign changed the mode"
[ "$(ls "$dir" | grep -c '\.sign\.')" -eq 0 ] || fail "sign left a file: $(ls "$dir")"
"$tool" verify "$dir/Program.bin" --key "$dir/other.pub.pem" >/dev/null || fail "re-signed"

# A board list that reaches into the field cannot be signed: no package is
# left by build --sign.
{
    printf '[head]\ninner = a\npublic = B1\n[boards]\n'
    i=0
    while [ $i -lt 95 ]; do printf 'BOARD-NUMBER-%04d\n' $i; i=$((i + 1)); done
} >"$dir/long.desc"
status=0
"$tool" build "$dir/long.desc" "$dir/long.bin" --sign "$dir/owner.pem" 2>"$dir/err" || status=$?
[ "$status" -eq 2 ] || fail "build --sign of a long board list exits $status"
grep -q "reaches into bytes 1920-2047" "$dir/err" || fail "long list message: $(cat "$dir/err")"
[ ! -e "$dir/long.bin" ] || fail "build --sign left an unsigned package"
"$tool" build "$dir/long.desc" "$dir/long.bin" >/dev/null
status=0
"$tool" sign "$dir/long.bin" --key "$dir/owner.pem" 2>"$dir/err" || status=$?
[ "$status" -eq 1 ] || fail "sign of a long board list exits $status"

# Wrong keys and usage.
status=0
"$tool" sign "$dir/long.bin" --key "$dir/owner.pub.pem" 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "sign with a public key exits $status"
status=0
"$tool" verify "$dir/hand.bin" 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "verify without a key exits $status"
echo "pkgtool signing: all checks passed"
