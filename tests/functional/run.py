#!/usr/bin/env python3
"""Runs the functional tests against a built Kovreld.

    python3 tests/functional/run.py --build build/release [-j N] [NAME ...]

Every function named test_* in a tests/functional/test_*.py file is a test;
one decorated with harness.cases runs once per row. Each test (row) gets its
own environment (harness.TestEnv) and tests run in parallel threads. Ports
come from a block drawn from a per-run seed; set KOVRELD_PORT_SEED to the
one a run printed to use its ports again. A failed test prints its traceback
and the nodes' output and logs; a test that raises harness.SkipTest is
reported as skipped, with its reason. The last line is
"N passed, N failed"; the exit code is non-zero when anything failed.

Tests start longest first, so that a slow one overlaps the rest instead of
running alone at the end: by the durations the last run in the same build
directory recorded (functional-durations.json there), and in a build with
no record yet by SLOW_FIRST, the tests known to take minutes. The order
only schedules; every test still runs.
"""

import argparse
import importlib.util
import json
import os
import signal
import sys
import threading
import time
import traceback
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402


def discover(patterns):
    tests = []
    for fname in sorted(os.listdir(HERE)):
        if not (fname.startswith("test_") and fname.endswith(".py")):
            continue
        modname = fname[:-3]
        spec = importlib.util.spec_from_file_location(modname, os.path.join(HERE, fname))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for attr in sorted(vars(module)):
            fn = getattr(module, attr)
            if not (attr.startswith("test_") and callable(fn)):
                continue
            rows = getattr(fn, "cases", None)
            if rows is None:
                tests.append(("%s.%s" % (modname, attr), fn, ()))
            else:
                for row in rows:
                    tests.append(("%s.%s[%s]" % (modname, attr, row[0]), fn, tuple(row[1:])))
    if patterns:
        tests = [t for t in tests if any(p in t[0] for p in patterns)]
    return tests


# Name prefixes of the tests that take longest, started first in a build
# directory without recorded durations (longest first).
SLOW_FIRST = (
    "test_staking.",
    "test_rpc_server.test_misbehaving_clients",
)

DURATIONS_FILE = "functional-durations.json"


def load_durations(build):
    try:
        with open(os.path.join(build, DURATIONS_FILE)) as f:
            durations = json.load(f)
        return {k: float(v) for k, v in durations.items()}
    except (OSError, ValueError, AttributeError, TypeError):
        return {}


def save_durations(build, durations):
    path = os.path.join(build, DURATIONS_FILE)
    try:
        with open(path + ".tmp", "w") as f:
            json.dump(durations, f, indent=0, sort_keys=True)
        os.replace(path + ".tmp", path)
    except OSError:
        pass  # only a schedule hint for the next run


def schedule(tests, durations):
    """Longest first: recorded durations, else the SLOW_FIRST rank, else
    discovery order."""
    def key(item):
        index, test = item
        name = test[0]
        for rank, prefix in enumerate(SLOW_FIRST):
            if name.startswith(prefix):
                hint = (len(SLOW_FIRST) - rank) * 1e6
                break
        else:
            hint = 0.0
        return (-durations.get(name, hint), index)
    return [t for _, t in sorted(enumerate(tests), key=key)]


def _interrupt(signum, frame):
    raise KeyboardInterrupt()


class Runner:
    def __init__(self, binary):
        self.binary = binary
        self.ports = harness.PortAllocator()
        self.lock = threading.Lock()
        self.envs = set()
        self.passed = 0
        self.skipped = 0
        self.failed = []
        self.interrupted = False
        self.durations = {}

    def run_one(self, test):
        name, fn, args = test
        start = time.monotonic()
        env = harness.TestEnv(self.binary, name, self.ports)
        with self.lock:
            self.envs.add(env)
        error = None
        skipped = None
        try:
            fn(env, *args)
        except harness.SkipTest as e:
            skipped = str(e)
        except BaseException:  # noqa: B902 - a failing test must never stop the run
            error = traceback.format_exc()
        report = env.report() if error else ""
        try:
            env.cleanup()
        except Exception:
            error = (error or "") + "cleanup failed:\n" + traceback.format_exc()
        with self.lock:
            self.envs.discard(env)
            if self.interrupted:
                return  # killed from outside: neither passed nor failed
            elapsed = time.monotonic() - start
            self.durations[name] = round(elapsed, 1)
            if error is None and skipped is not None:
                self.skipped += 1
                print("SKIP %s: %s" % (name, skipped), flush=True)
            elif error is None:
                self.passed += 1
                print("PASS %s (%.1f s)" % (name, elapsed), flush=True)
            else:
                self.failed.append(name)
                print("FAIL %s (%.1f s)\n%s\n%s\n---- end of %s" % (name, elapsed, error, report, name),
                      flush=True)

    def cleanup_all(self):
        with self.lock:
            envs = list(self.envs)
        for env in envs:
            env.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build directory holding the Kovreld executable")
    parser.add_argument("-j", "--jobs", type=int, default=min(8, os.cpu_count() or 1),
                        help="tests run at once (default: up to 8)")
    parser.add_argument("names", nargs="*", help="run only tests whose name contains one of these")
    opts = parser.parse_args()

    binary = os.path.abspath(os.path.join(opts.build, "Kovreld"))
    if not os.access(binary, os.X_OK):
        print("no executable at %s" % binary, file=sys.stderr)
        print("0 passed, 1 failed")
        return 1

    harness.become_subreaper()
    tests = discover(opts.names)
    if not tests:
        print("no tests found", file=sys.stderr)
        print("0 passed, 1 failed")
        return 1

    tests = schedule(tests, load_durations(opts.build))
    runner = Runner(binary)
    print("ports %d-%d (KOVRELD_PORT_SEED=%d)" % (runner.ports.base, runner.ports.base + runner.ports.BLOCK - 1,
                                                  runner.ports.seed), flush=True)
    signal.signal(signal.SIGTERM, _interrupt)
    pool = ThreadPoolExecutor(max_workers=max(1, opts.jobs))
    try:
        futures = [pool.submit(runner.run_one, t) for t in tests]
        for f in futures:
            f.result()
    except KeyboardInterrupt:
        # A runner stopped from outside still removes its nodes and
        # directories; the tests still running then fail quickly.
        with runner.lock:
            runner.interrupted = True
        pool.shutdown(wait=False, cancel_futures=True)
        runner.cleanup_all()
        pool.shutdown(wait=True)
        harness.reap_orphans()
        print("interrupted", file=sys.stderr)
        print("%d passed, %d failed" % (runner.passed, len(runner.failed) + 1))
        return 1
    pool.shutdown()
    harness.reap_orphans()
    runner.ports.close()
    recorded = load_durations(opts.build)
    recorded.update(runner.durations)
    save_durations(opts.build, recorded)

    if runner.failed:
        print("failed: " + ", ".join(runner.failed))
    if runner.skipped:
        print("%d skipped" % runner.skipped)
    print("%d passed, %d failed" % (runner.passed, len(runner.failed)))
    return 1 if runner.failed else 0


if __name__ == "__main__":
    sys.exit(main())
