#!/bin/sh
# The main job: builds the update command and shows it at work.
set -eu
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target update
echo '$ update -h'
./build/update -h
echo '$ update -v'
./build/update -v
