#!/bin/sh
# Installs what is missing, builds, and starts the node in the foreground on
# the regression-test network with a data directory of its own (that network
# has no seeds, so nothing leaves this machine). Extra arguments are passed on.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/build.sh release
datadir="${KOVRELD_DATADIR:-$PWD/build/regtest-data}"
mkdir -p "$datadir"
exec build/release/Kovreld -regtest -datadir="$datadir" -printtoconsole "$@"
