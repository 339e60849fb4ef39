#!/usr/bin/env python3
"""Chain sync over loopback against block import, as a ratio in one run.

    python3 bench/sync_vs_import.py --build build/release [--blocks 3000] [--runs 3]

Builds a regression-test chain of proof-of-work blocks (coinbase only) with
the tests' block builder and times, each on a fresh data directory:
  import: a node started with -loadblock of the chain's file, until its best
          height is the chain's;
  sync:   a node started with -connect to a second node that already holds
          the chain (made by the import run), until the same height.
Both times run from the process start, so start-up counts in both. Each run
prints the two times, the CPU seconds each node spent during the sync, and
sync / import; with --runs above 1 the ratios' minimum, median and maximum
follow (the chain is built once and every run uses it). The goal is at most
1.25. --keep leaves the data directories and logs for a look at where the
time went. Run it under taskset to keep both nodes on chosen processors: of
about equal speed, no two sharing a physical core (the script probes them
first with cpu_probe.py and warns otherwise). On a shared virtual machine
the same binary's ratio ranged from 1.08 to 1.58 on processors 0-5, and
from 1.16 to 1.20 on 0,2,4,6 in minutes when they ran steadily; processors
that probed alike can still drift apart within minutes."""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import blockbuilder as bb  # noqa: E402
import cpu_probe  # noqa: E402
import harness  # noqa: E402

GOAL = 1.25
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def build_chain(length):
    chain = bb.Chain("regtest", start_time=int(time.time()) - (length + 30) * bb.TARGET_SPACING, tag=b"bench sync")
    return chain.extend(length)


def wait_height(node, height, timeout):
    harness.wait_until(lambda: node.rpc.getblockcount() == height, timeout, "%s at height %d" % (node.name, height))


def cpu_seconds(node):
    """User plus system CPU seconds the node's process has used so far."""
    with open("/proc/%d/stat" % node.process.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def one_run(binary, ports, chain, path, timeout, keep):
    """Imports the chain on one node and syncs a second from it; returns
    (import seconds, sync seconds, source CPU during sync, sink CPU)."""
    env = harness.TestEnv(binary, "bench-sync", ports)
    try:
        # Import on a fresh data directory.
        source = env.node("source")
        start = time.monotonic()
        source.start("-loadblock=" + path)
        source.wait_for_rpc(timeout=timeout)
        wait_height(source, len(chain.blocks) - 1, timeout)
        t_import = time.monotonic() - start
        assert source.rpc.getbestblockhash() == chain.tip.hash_hex

        # Sync from it on another fresh data directory.
        sink = env.node("sink")
        cpu_source = cpu_seconds(source)
        start = time.monotonic()
        sink.start("-connect=127.0.0.1:%d" % source.p2p_port)
        sink.wait_for_rpc(timeout=timeout)
        wait_height(sink, len(chain.blocks) - 1, timeout)
        t_sync = time.monotonic() - start
        cpu_source = cpu_seconds(source) - cpu_source
        cpu_sink = cpu_seconds(sink)
        assert sink.rpc.getbestblockhash() == chain.tip.hash_hex
        sink.stop()
        source.stop()
        return t_import, t_sync, cpu_source, cpu_sink
    finally:
        if keep:
            print("kept in " + env.root)
        else:
            env.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory holding Kovreld")
    parser.add_argument("--binary", help="the executable to time (default: Kovreld in --build)")
    parser.add_argument("--blocks", type=int, default=3000)
    parser.add_argument("--runs", type=int, default=1, help="import/sync pairs to time on the same chain")
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("--keep", action="store_true", help="keep the data directories")
    args = parser.parse_args()

    binary = os.path.abspath(args.binary or os.path.join(args.build, "Kovreld"))
    for line in cpu_probe.warning(sorted(os.sched_getaffinity(0))):
        print(line, flush=True)
    print("building a chain of %d blocks" % args.blocks, flush=True)
    chain = build_chain(args.blocks)

    ports = harness.PortAllocator()
    env = harness.TestEnv(binary, "bench-chain", ports)
    ratios = []
    try:
        path = bb.write_import_file(env.path("chain.dat"), chain.net, chain.blocks[1:])
        for run in range(args.runs):
            t_import, t_sync, cpu_source, cpu_sink = one_run(binary, ports, chain, path, args.timeout, args.keep)
            ratio = t_sync / t_import
            ratios.append(ratio)
            print("run %d: import %.2f s (%.0f blocks/s), sync %.2f s (%.0f blocks/s), "
                  "CPU during sync: source %.2f s, sink %.2f s; sync / import %.2f"
                  % (run + 1, t_import, args.blocks / t_import, t_sync, args.blocks / t_sync,
                     cpu_source, cpu_sink, ratio), flush=True)
    finally:
        env.cleanup()
        ports.close()

    if len(ratios) > 1:
        print("sync / import over %d runs: min %.2f, median %.2f, max %.2f"
              % (len(ratios), min(ratios), statistics.median(ratios), max(ratios)))
    ratio = statistics.median(ratios)
    print("sync / import: %.2f (goal <= %.2f: %s)" % (ratio, GOAL, "met" if ratio <= GOAL else "missed"))


if __name__ == "__main__":
    main()
