#!/bin/sh
# Installs what is missing, builds, and runs every test:
#   1. unit tests (gcc, optimised build)
#   2. functional tests against the real Kovreld executable
#   3. unit tests again and the fuzz-corpus replay, under ASan+UBSan (clang)
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
jobs="$(nproc)"

# The optimised build makes only what this script runs there: Kovreld, the
# unit tests and the benchmarks' compile check (target test_programs).
sh scripts/build.sh release test_programs
ctest --test-dir build/release -L unit -j"$jobs" --output-on-failure

if [ -d tests/functional ] && ls tests/functional/test_*.py >/dev/null 2>&1; then
  python3 tests/functional/run.py --build build/release
fi

sh scripts/build.sh sanitize
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize -j"$jobs" --output-on-failure
