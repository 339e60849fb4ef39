#!/usr/bin/env python3
"""Counts the leak checks libFuzzer runs while fuzzing one target.

    leak_checks.py FUZZ_EXECUTABLE TARGET CORPUS_DIR [--runs N] [--max-share F]

libFuzzer runs LeakSanitizer after an input that ended with more
allocations than it began with (twice in a row: the input is run again
first), and after a thousand such checks it stops checking for leaks for
the rest of the run. A target whose inputs keep state that grows therefore
fuzzes without leak detection after a while, and slowly until then. This
fuzzes TARGET for N inputs from a copy of its corpus (a fixed seed) and
counts the checks: LeakSanitizer lists the suppressions it used at each
check (fuzz_main.cpp suppresses the database library's environment, which
the wallet targets keep open, so every check lists it), and once more when
the process ends. It fails if more than the share F of the inputs were
checked, or if no check was seen at all (then the count is not what it
claims to be).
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
    parser.add_argument("--max-share", type=float, default=0.05)
    opts = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kovrel-leak-checks-") as work:
        corpus = os.path.join(work, "corpus")
        shutil.copytree(opts.corpus, corpus)  # libFuzzer adds to the first directory
        env = dict(os.environ)
        env["KOVRELD_FUZZ_TARGET"] = opts.target
        env["ASAN_OPTIONS"] = "detect_leaks=1"
        env["LSAN_OPTIONS"] = "print_suppressions=1"
        proc = subprocess.run(
            [opts.executable, "-seed=1", "-runs=%d" % opts.runs, "-detect_leaks=1", "-print_final_stats=1", corpus],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work)
        output = proc.stdout.decode("utf-8", "replace")
    if proc.returncode != 0:
        sys.stdout.write(output)
        print("leak_checks: %s exited with %d" % (opts.target, proc.returncode))
        return 1
    lists = output.count("Suppressions used:")
    if lists == 0:
        sys.stdout.write(output)
        print("leak_checks: no leak check seen, not even at exit: the count would mean nothing")
        return 1
    checks = lists - 1  # the one at exit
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
