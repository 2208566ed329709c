#!/bin/sh
# The virtual recorder's command, installed as PREFIX/bin/vrec beside the
# Python package in PREFIX/lib/python3/dist-packages.
here=$(dirname "$(readlink -f "$0")")
PYTHONPATH="$here/../lib/python3/dist-packages${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONPATH
exec /usr/bin/python3 -m vrec "$@"
