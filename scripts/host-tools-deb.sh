#!/bin/sh
# The Debian package of the host tools, as a release engineer uses it: made
# with cpack from the release build (build/), installed on this machine, and
# then its own pkgtool builds a package for the NOR board (profile 3) that its
# own virtual recorder installs with the NOR build (build-nor/update), every
# component compared with its partition. The package is removed again at the
# end. Needs root, or sudo.
#   scripts/host-tools-deb.sh        (after the release and the NOR build)
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null; then
        sudo "$@"
    else
        echo "host-tools-deb.sh: installing a package needs root (or sudo)" >&2
        exit 1
    fi
}
for need in build/pkgtool build-nor/update; do
    [ -e "$need" ] || { echo "host-tools-deb.sh: $need is missing: build it first" >&2; exit 1; }
done

work=$(mktemp -d)
installed=0
cleanup() {
    if [ "$installed" -eq 1 ]; then
        as_root apt-get remove -y -qq -o DPkg::Lock::Timeout=600 recorder-update-tools >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

rm -rf build/deb
(cd build && cpack -B "$top/build/deb" >/dev/null)
deb=$(ls "$top"/build/deb/recorder-update-tools_*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -qx './usr/bin/pkgtool'
as_root apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$deb" >/dev/null
installed=1

# From here on only what the package installed, used from another folder.
cd "$work"
pkgtool=/usr/bin/pkgtool
vrec=/usr/bin/vrec
"$pkgtool" --version
"$pkgtool" --help >/dev/null
for page in update pkgtool vrec; do
    test -s "/usr/share/man/man1/$page.1.gz"
done

head -c 300000 /dev/urandom >uImage
head -c 1000000 /dev/urandom >program.img
head -c 200000 /dev/urandom >web.img
cat >nor.desc <<'DESC'
[head]
inner = V3.1.2.1022
public = B1022
[boards]
NVR-3520-A
[image kernel]
file = uImage
[image program]
file = program.img
[image web]
file = web.img
DESC
mkdir srv
"$pkgtool" --profile 3 build nor.desc srv/Program.bin
"$pkgtool" --profile 3 show srv/Program.bin | grep -q "  kernel        /dev/mtd4$"

"$vrec" create rec --profile 3 --board-type NVR-3520-A \
    --version 'PUB:B1021\nINN:V3.1.2.1021\nBUILD:2026-01-01 00:00:00\n'
"$vrec" run -q rec --update-bin "$top/build-nor/update" --tftp srv -- \
    update -tftp 127.0.0.1 all -loop -wait >run.out 2>&1 || { cat run.out; exit 1; }
grep -q "update all success!" run.out || { cat run.out; exit 1; }
"$vrec" show rec --compare mtd4=uImage --compare mtd5=program.img --compare mtd6=web.img >show.out
for dev in mtd4 mtd5 mtd6; do
    grep "^/dev/$dev " show.out | grep -q "EQUALS the given data" || { cat show.out; exit 1; }
done
"$vrec" status rec | grep -q '"state":"done"'
echo "host tools package: installed; its pkgtool built a NOR package that the NOR build installed"
