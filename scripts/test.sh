#!/bin/sh
# Installs what is missing, checks the module layers, builds, and runs every test:
#   0. scripts/check-layers.py: its self-test, then src/ (no build needed, fails fast);
#      scripts/check-function-length.py the same way (no function in src/ past 120 lines);
#      the self-test of the packer of the batched compiles (cmake/unity_batches.py)
#   1. unit tests (gcc, optimised build)
#   2. functional tests against the real Kovreld executable
#   3. unit tests again (each file once, shuffled) and the fuzz-corpus replay,
#      under ASan+UBSan (clang); that build also checks that every source
#      compiles alone (its syntax-only pass, without the batches and
#      precompiled headers the builds use)
# The sanitizer build for 3 runs in the background at low priority from the
# start, and its tests right after it: they take the CPU that the optimised
# build's links and, above all, the tests of 1 and 2 leave idle (the
# functional tests mostly wait on their nodes). The build's output goes to
# build/sanitize-build.log, printed if it fails; the tests' output to
# build/sanitize-test.log, printed at the end.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
jobs="$(nproc)"

python3 scripts/check-layers.py --self-test
python3 scripts/check-layers.py
python3 scripts/check-function-length.py --self-test
python3 scripts/check-function-length.py
python3 cmake/unity_batches.py --self-test

mkdir -p build
san_log=build/sanitize-build.log
san_test_log=build/sanitize-test.log
rm -f "$san_test_log"
# In a session of its own, so that a failure or an interrupt here stops the
# whole build, compilers included. Where the kernel shares CPU between
# sessions first (autogroups), a new session would take half of it whatever
# its nice value: the session's own share is lowered as well.
# Status 90: the build failed, and its tests did not run.
setsid sh -c 'echo 10 >/proc/self/autogroup 2>/dev/null || :
              nice -n 10 sh scripts/build.sh sanitize >"$1" 2>&1 || exit 90
              ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
              UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
                exec nice -n 10 ctest --test-dir build/sanitize -j"$2" --output-on-failure >"$3" 2>&1' \
      sanitize "$san_log" "$jobs" "$san_test_log" &
san_pid=$!
stop_sanitize_build() {
  kill -TERM "-$san_pid" 2>/dev/null || true
}
trap stop_sanitize_build EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The optimised build makes only what this script runs there: Kovreld, the
# unit tests and the benchmarks' compile check (target test_programs), with
# line tables for debug information (file and line in backtraces; full
# debug information made the library's compiles some 60% slower).
KOVRELD_DEBUG_INFO=lines sh scripts/build.sh release test_programs
ctest --test-dir build/release -L unit -j"$jobs" --output-on-failure

if [ -d tests/functional ] && ls tests/functional/test_*.py >/dev/null 2>&1; then
  python3 tests/functional/run.py --build build/release
fi

echo "test.sh: waiting for the sanitizer build and its tests (logs: $san_log, $san_test_log)"
san_status=0
wait "$san_pid" || san_status=$?
trap - EXIT
if [ "$san_status" -eq 90 ] || [ ! -f "$san_test_log" ]; then
  cat "$san_log" >&2
  echo "test.sh: the sanitizer build failed (status $san_status; log above, in $san_log)" >&2
  exit 1
fi
cat "$san_test_log"
if [ "$san_status" -ne 0 ]; then
  echo "test.sh: the tests under the sanitizers failed (status $san_status; output above, in $san_test_log)" >&2
  exit 1
fi
