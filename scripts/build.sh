#!/bin/sh
# Configures and builds one tree.
#   scripts/build.sh release    gcc, optimised, with tests and benchmarks -> build/release
#   scripts/build.sh sanitize   clang, ASan+UBSan, fuzz targets on libFuzzer, and the check
#                               that every source compiles alone (alone_check) -> build/sanitize
# Further arguments name the targets to build instead of all of them, e.g.
#   scripts/build.sh release Kovreld unit_tests
# KOVRELD_DEBUG_INFO=lines|full in the environment sets the optimised
# library's and Kovreld's debug information (CMakeLists.txt); unset, the
# tree keeps what it was configured with (full at first).
set -eu
cd "$(dirname "$0")/.."
kind="${1:-release}"
if [ $# -gt 0 ]; then shift; fi
targets=""
for t in "$@"; do targets="$targets --target $t"; done
jobs="$(nproc)"
case "$kind" in
  release)
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
          ${KOVRELD_DEBUG_INFO:+-DKOVRELD_DEBUG_INFO=$KOVRELD_DEBUG_INFO} >/dev/null
    # shellcheck disable=SC2086
    cmake --build build/release -j"$jobs" $targets
    ;;
  sanitize)
    cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DKOVRELD_SANITIZE=ON -DKOVRELD_FUZZ=ON -DKOVRELD_BENCH=OFF -DKOVRELD_ALONE_CHECK=ON >/dev/null
    # shellcheck disable=SC2086
    cmake --build build/sanitize -j"$jobs" $targets
    ;;
  *) echo "usage: $0 release|sanitize [target ...]" >&2; exit 2 ;;
esac
