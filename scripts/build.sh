#!/bin/sh
# Configures and builds one tree.
#   scripts/build.sh release    gcc, optimised, with tests and benchmarks -> build/release
#   scripts/build.sh sanitize   clang, ASan+UBSan, fuzz targets on libFuzzer -> build/sanitize
set -eu
cd "$(dirname "$0")/.."
kind="${1:-release}"
jobs="$(nproc)"
case "$kind" in
  release)
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
    cmake --build build/release -j"$jobs"
    ;;
  sanitize)
    cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DKOVRELD_SANITIZE=ON -DKOVRELD_FUZZ=ON -DKOVRELD_BENCH=OFF >/dev/null
    cmake --build build/sanitize -j"$jobs"
    ;;
  *) echo "usage: $0 release|sanitize" >&2; exit 2 ;;
esac
