#!/usr/bin/env python3
"""How long a chain query waits while the wallet refills its key pool.

    python3 bench/refill_latency.py --build build/release [--keys 2000] [--runs 3]

Starts a regression-test node with a fresh wallet and, in each run, sends
"keypoolrefill" for a pool grown by --keys entries on one connection while
a second connection sends "getblockcount" every 10 ms until the refill has
answered. A run prints the refill's time, the number of queries and their
slowest and median answer times, beside the slowest of as many queries sent
to the idle node just before. With --runs above 1 the slowest answers' min,
median and max over the runs follow; the goal is a median of at most 50 ms.
"""

import argparse
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import harness  # noqa: E402

GOAL_MS = 50.0
POLL_SECONDS = 0.010


def poll(client, until, queries):
    """Sends getblockcount every 10 ms until until() holds; appends each
    answer time (ms) to queries."""
    while not until():
        start = time.monotonic()
        client.getblockcount()
        queries.append(1000 * (time.monotonic() - start))
        time.sleep(POLL_SECONDS)


def one_run(node, target):
    """Refills the pool to target entries while polling; returns (refill
    seconds, answer times during the refill, answer times when idle)."""
    query = node.rpc_client()
    refill = node.rpc_client(timeout=600)
    try:
        idle = []
        deadline = time.monotonic() + 0.5
        poll(query, lambda: time.monotonic() > deadline, idle)

        done = threading.Event()
        result = {}

        def run_refill():
            start = time.monotonic()
            try:
                refill.keypoolrefill(target)
            finally:
                result["seconds"] = time.monotonic() - start
                done.set()

        thread = threading.Thread(target=run_refill)
        busy = []
        thread.start()
        poll(query, done.is_set, busy)
        thread.join()
        return result["seconds"], busy, idle
    finally:
        query.close()
        refill.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory holding Kovreld")
    parser.add_argument("--binary", help="the executable to time (default: Kovreld in --build)")
    parser.add_argument("--keys", type=int, default=2000, help="keys each refill adds")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    binary = os.path.abspath(args.binary or os.path.join(args.build, "Kovreld"))
    ports = harness.PortAllocator()
    env = harness.TestEnv(binary, "bench-refill", ports)
    slowest = []
    try:
        node = env.rpc_node("-keypool=1")
        target = 1
        for run in range(args.runs):
            target += args.keys
            seconds, busy, idle = one_run(node, target)
            slowest.append(max(busy) if busy else 0.0)
            print("run %d: refill of %d keys %.2f s; %d queries during it: slowest %.1f ms, median %.1f ms; "
                  "idle: slowest %.1f ms"
                  % (run + 1, args.keys, seconds, len(busy), slowest[-1],
                     statistics.median(busy) if busy else 0.0, max(idle) if idle else 0.0), flush=True)
        node.stop()
    finally:
        env.cleanup()
        ports.close()

    if len(slowest) > 1:
        print("slowest answer during a refill over %d runs: min %.1f ms, median %.1f ms, max %.1f ms"
              % (len(slowest), min(slowest), statistics.median(slowest), max(slowest)))
    median = statistics.median(slowest)
    print("chain query during a refill: %.1f ms (goal <= %.0f ms: %s)"
          % (median, GOAL_MS, "met" if median <= GOAL_MS else "missed"))


if __name__ == "__main__":
    main()
