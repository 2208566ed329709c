#!/bin/sh
# Runs the virtual recorder's own tests (vrec/tests) on a built tree: as the
# calling user and, when that is root, once more as an ordinary user, for
# whom the recorder's container runs in a user namespace.
#
#   scripts/vrec-tests.sh [BUILD_DIR]      (default: build)
#
# Needs: bubblewrap busybox tftpd-hpa python3-pyftpdlib nginx-light iproute2
# python3-pytest python3-pytest-xdist (scripts/setup-debian.sh installs them).
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)

echo "== virtual recorder tests as $(id -un)"
VREC_BUILD_DIR=$(realpath "$build") /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$jobs" vrec/tests

if [ "$(id -u)" -eq 0 ]; then
    user=vrec-tester
    if ! id "$user" >/dev/null 2>&1; then
        useradd --create-home --shell /bin/sh "$user"
    fi
    # a copy the ordinary user can read, wherever this tree lies
    work=$(mktemp -d /tmp/vrec-tests.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/build"
    cp -a vrec pytest.ini conftest.py "$work/"
    mkdir -p "$work/tests/e2e"
    cp -a "$build/vrec" "$work/build/vrec"
    cp -a "$build/update" "$work/build/update"
    chown -R "$user" "$work"
    echo "== virtual recorder tests as $user"
    (cd "$work" && runuser -u "$user" -- env HOME="$work" PYTHONDONTWRITEBYTECODE=1 \
        /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "$jobs" vrec/tests)
fi
