#!/usr/bin/env python3
"""Counts the leak checks libFuzzer runs while fuzzing one target.

    leak_checks.py FUZZ_EXECUTABLE TARGET CORPUS_DIR [--runs N] [--max-share F]

libFuzzer runs LeakSanitizer after an input that ended with more
allocations than it began with (twice in a row: the input is run again
first), and after a thousand such checks it stops checking for leaks for
the rest of the run. A target whose inputs keep state that grows therefore
fuzzes without leak detection after a while, and slowly until then. This
fuzzes TARGET for N inputs from a copy of its corpus (a fixed seed) and
counts the checks: with KOVRELD_FUZZ_COUNT_LEAK_CHECKS set, fuzz_main.cpp
counts the calls that allocated more blocks than they freed by libFuzzer's
rule and prints the number of checks at exit. It fails if more than the
share F of the inputs were checked, or if that line is missing (then no
count was made).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("executable")
    parser.add_argument("target")
    parser.add_argument("corpus")
    parser.add_argument("--runs", type=int, default=1500)
    parser.add_argument("--max-share", type=float, default=0.01)
    opts = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kovrel-leak-checks-") as work:
        corpus = os.path.join(work, "corpus")
        shutil.copytree(opts.corpus, corpus)  # libFuzzer adds to the first directory
        env = dict(os.environ)
        env["KOVRELD_FUZZ_TARGET"] = opts.target
        env["ASAN_OPTIONS"] = "detect_leaks=1"
        env["KOVRELD_FUZZ_COUNT_LEAK_CHECKS"] = "1"
        proc = subprocess.run(
            [opts.executable, "-seed=1", "-runs=%d" % opts.runs, "-detect_leaks=1", "-print_final_stats=1", corpus],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work)
        output = proc.stdout.decode("utf-8", "replace")
    if proc.returncode != 0:
        sys.stdout.write(output)
        print("leak_checks: %s exited with %d" % (opts.target, proc.returncode))
        return 1
    counts = [line for line in output.splitlines() if line.startswith("fuzz: leak checks: ")]
    if len(counts) != 1:
        sys.stdout.write(output)
        print("leak_checks: the executable printed no count of its leak checks")
        return 1
    checks = int(counts[0].rsplit(":", 1)[1])
    executed = opts.runs
    for line in output.splitlines():
        if line.startswith("stat::number_of_executed_units:"):
            executed = int(line.rsplit(":", 1)[1])
    share = checks / max(1, executed)
    print("leak_checks: %s: %d leak checks in %d inputs (%.1f%%, at most %.1f%%)"
          % (opts.target, checks, executed, 100 * share, 100 * opts.max_share))
    for line in output.splitlines():
        if line.startswith("stat::average_exec_per_sec:"):
            print("leak_checks: " + line)
    return 0 if share <= opts.max_share else 1


if __name__ == "__main__":
    sys.exit(main())
