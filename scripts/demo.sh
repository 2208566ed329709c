#!/bin/sh
# The main job: builds the update command and the package tool, makes a
# package, and runs the command on a virtual recorder (a NAND board, profile 7)
# the way a person at the recorder's console would: the identity, a check-only
# update of the package fetched by TFTP, then the full update, after which the
# partitions are compared with the package's sub-images and the reboot shown.
# Last, a second package that carries its own update tool (this build's
# update command) is installed by that tool: the hand-over.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
scripts/setup-debian.sh
cmake --preset release >/dev/null
cmake --build build -j "$(nproc)" --target update pkgtool vrec-init vrec-tool vrecmtd vrec-mtdctl

work=$(mktemp -d /tmp/update-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp demo/package.desc demo/package-handover.desc "$work/"
cp build/update "$work/update-tool"
head -c 3000000 /dev/urandom >"$work/kernel.img"
head -c 8000000 /dev/urandom >"$work/program.img"
head -c 1000000 /dev/urandom >"$work/web.img"
head -c 3000000 /dev/urandom >"$work/kernel2.img"
head -c 8000000 /dev/urandom >"$work/program2.img"
head -c 1000000 /dev/urandom >"$work/web2.img"
mkdir "$work/tftp" "$work/tftp2"
echo "\$ pkgtool build package.desc Program.bin"
build/pkgtool build "$work/package.desc" "$work/tftp/Program.bin"
echo "\$ pkgtool show Program.bin"
build/pkgtool show "$work/tftp/Program.bin"

vrec() { /usr/bin/python3 -m vrec "$@"; }
vrec create "$work/recorder" --profile 7 --board-type NVR-3536-DEMO --version-file demo/version \
    --uboot-rev UB58 >/dev/null

echo
echo "---- recorder console ----"
echo "# update -v"
vrec run -q "$work/recorder" -- update -v
echo "# update -tftp 127.0.0.1 all -check"
status=0
vrec run -q "$work/recorder" --tftp "$work/tftp" -- update -tftp 127.0.0.1 all -check || status=$?
echo "# echo \$?"
echo "$status"
[ "$status" -eq 0 ]
echo "# update -tftp 127.0.0.1 all"
status=0
vrec run -q "$work/recorder" --tftp "$work/tftp" -- update -tftp 127.0.0.1 all || status=$?
echo
echo "# echo \$?"
echo "$status"
echo "---- end of console ----"
echo
echo "\$ vrec progress   (the values /tmp/update_rate.log showed)"
vrec progress "$work/recorder"
echo "\$ vrec signals    (the reboot: SIGTERMs to process 1, then the reset request)"
vrec signals "$work/recorder"
echo "\$ vrec show --compare ...   (the partitions against the package's sub-images)"
vrec show "$work/recorder" --compare mtd4="$work/kernel.img" --compare mtd5="$work/program.img" \
    --compare mtd6="$work/web.img"
echo
echo "\$ tail -n 8 /var/log/update.log   (on the recorder)"
vrec log "$work/recorder" | tail -n 8
[ "$status" -eq 0 ]

echo
echo "\$ pkgtool build package-handover.desc Program.bin   (with its own update tool)"
build/pkgtool build "$work/package-handover.desc" "$work/tftp2/Program.bin"
echo
echo "---- recorder console ----"
echo "# update -tftp 127.0.0.1 all"
status=0
vrec run -q "$work/recorder" --tftp "$work/tftp2" -- update -tftp 127.0.0.1 all >"$work/handover.out" ||
    status=$?
grep -v "^Erasing" "$work/handover.out" | grep -E "szUpdatePara|Launch update|Start update|success|done" ||
    true
echo
echo "# echo \$?"
echo "$status"
echo "---- end of console ----"
echo
echo "\$ vrec journal --boot last   (the launch: the package's tool in /tmp/busybox)"
vrec journal "$work/recorder" --boot last | grep -F "chmod +x /tmp/busybox" || true
echo "\$ vrec progress   (20 at the hand-over, then the package's tool)"
vrec progress "$work/recorder"
echo "\$ vrec show --compare ...   (the partitions against the second package)"
vrec show "$work/recorder" --compare mtd4="$work/kernel2.img" --compare mtd5="$work/program2.img" \
    --compare mtd6="$work/web2.img"
[ "$status" -eq 0 ]
