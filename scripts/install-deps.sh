#!/bin/sh
# Installs every Debian 12 package the node, its tests, fuzzers and benchmarks
# need. Idempotent: when everything is present it returns without touching apt.
set -eu

PKGS="build-essential g++ cmake ccache pkg-config git
libboost-thread-dev libboost-filesystem-dev libboost-program-options-dev
libboost-system-dev libboost-date-time-dev libboost-iostreams-dev libboost-chrono-dev libboost-dev
libssl-dev libdb5.3++-dev libleveldb-dev libminiupnpc-dev libsecp256k1-dev
nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
clang libclang-rt-14-dev python3 libfaketime db5.3-util
curl openssl"

missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
    echo "install-deps: installing:$missing"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -q --no-install-recommends $missing
fi
