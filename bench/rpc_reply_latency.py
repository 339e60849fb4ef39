#!/usr/bin/env python3
"""Latency of large RPC replies to a client on one kept-alive connection.

    python3 bench/rpc_reply_latency.py --build build/release [--calls 200] [--outputs 1350] [--runs 1]

Starts a node on the regression-test network and, as soon as its RPC server
answers, makes --calls calls of "decoderawtransaction" on a transaction of
--outputs pay-to-key-hash outputs (a reply of about 300 KB for 1,350) from
Python's http.client over one kept-alive connection, the way client
libraries talk to the node. Each call is timed from the request's first
byte to the reply's last. Prints the reply size and the minimum, median and
maximum time per call, and how many calls took longer than the goal: none
above 20 ms on an idle machine. A reply written in many small pieces
without TCP_NODELAY stalls on the client's delayed acknowledgement (about
40 ms on Linux), most often in the first seconds after start-up, while the
kernel still acknowledges quickly. With --runs above 1 every run uses a
fresh node; the summary gives the largest maximum."""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import blockbuilder as bb  # noqa: E402
import harness  # noqa: E402

GOAL_MS = 20.0


def wide_transaction(outputs):
    """Hex of a transaction with one made-up input and many outputs, each
    paying a different key hash."""
    vin = [bb.TxIn(bb.OutPoint(bb.sha256d(b"rpc reply latency"), 0))]
    vout = [bb.TxOut(1000 + n, b"\x76\xa9\x14" + bb.sha256d(n.to_bytes(4, "little"))[:20] + b"\x88\xac")
            for n in range(outputs)]
    return bb.Transaction(vin, vout, int(time.time())).serialize().hex()


def one_run(binary, ports, calls, outputs, timeout):
    """Returns (reply bytes, list of seconds per call)."""
    env = harness.TestEnv(binary, "bench-rpc-reply", ports)
    try:
        node = env.node("node")
        node.start()
        node.wait_for_rpc(timeout=timeout)
        body = json.dumps({"method": "decoderawtransaction", "params": [wide_transaction(outputs)], "id": 1})
        rpc = node.rpc
        times = []
        size = 0
        for _ in range(calls):
            start = time.perf_counter()
            status, _, data = rpc.post(body)
            times.append(time.perf_counter() - start)
            assert status == 200, (status, data[:200])
            size = len(data)
        rpc.close()
        node.stop()
        return size, times
    finally:
        env.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory holding Kovreld")
    parser.add_argument("--binary", help="the executable to time (default: Kovreld in --build)")
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--outputs", type=int, default=1350, help="outputs of the decoded transaction")
    parser.add_argument("--runs", type=int, default=1, help="runs, each on a fresh node")
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()

    binary = os.path.abspath(args.binary or os.path.join(args.build, "Kovreld"))
    ports = harness.PortAllocator()
    maxima = []
    for run in range(args.runs):
        size, times = one_run(binary, ports, args.calls, args.outputs, args.timeout)
        ms = sorted(t * 1000 for t in times)
        over = sum(1 for t in ms if t > GOAL_MS)
        maxima.append(ms[-1])
        print("run %d: %d calls, reply %d bytes: min %.1f ms, median %.1f ms, max %.1f ms; %d above %.0f ms"
              % (run + 1, len(ms), size, ms[0], statistics.median(ms), ms[-1], over, GOAL_MS), flush=True)
    worst = max(maxima)
    print("largest maximum %.1f ms: goal (at most %.0f ms) %s" % (worst, GOAL_MS, "met" if worst <= GOAL_MS else "missed"))
    return 0 if worst <= GOAL_MS else 1


if __name__ == "__main__":
    sys.exit(main())
