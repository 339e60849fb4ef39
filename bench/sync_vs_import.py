#!/usr/bin/env python3
"""Chain sync over loopback against block import, as a ratio in one run.

    python3 bench/sync_vs_import.py --build build/release [--blocks 3000]

Builds a regression-test chain of proof-of-work blocks (coinbase only) with
the tests' block builder and times, each on a fresh data directory:
  import: a node started with -loadblock of the chain's file, until its best
          height is the chain's;
  sync:   a node started with -connect to a second node that already holds
          the chain (made by the import run), until the same height.
Both times run from the process start, so start-up counts in both. Prints
the two times and sync / import; the goal is at most 1.25. --keep leaves
the data directories and logs for a look at where the time went."""

import argparse
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import blockbuilder as bb  # noqa: E402
import harness  # noqa: E402

GOAL = 1.25


def build_chain(length):
    chain = bb.Chain("regtest", start_time=int(time.time()) - (length + 30) * bb.TARGET_SPACING, tag=b"bench sync")
    return chain.extend(length)


def wait_height(node, height, timeout):
    harness.wait_until(lambda: node.rpc.getblockcount() == height, timeout, "%s at height %d" % (node.name, height))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory holding Kovreld")
    parser.add_argument("--blocks", type=int, default=3000)
    parser.add_argument("--timeout", type=float, default=900)
    parser.add_argument("--keep", action="store_true", help="keep the data directories")
    args = parser.parse_args()

    binary = os.path.abspath(os.path.join(args.build, "Kovreld"))
    print("building a chain of %d blocks" % args.blocks, flush=True)
    chain = build_chain(args.blocks)

    ports = harness.PortAllocator()
    env = harness.TestEnv(binary, "bench-sync", ports)
    try:
        path = bb.write_import_file(env.path("chain.dat"), chain.net, chain.blocks[1:])

        # Import on a fresh data directory.
        source = env.node("source")
        start = time.monotonic()
        source.start("-loadblock=" + path)
        source.wait_for_rpc(timeout=args.timeout)
        wait_height(source, args.blocks, args.timeout)
        t_import = time.monotonic() - start
        assert source.rpc.getbestblockhash() == chain.tip.hash_hex

        # Sync from it on another fresh data directory.
        sink = env.node("sink")
        start = time.monotonic()
        sink.start("-connect=127.0.0.1:%d" % source.p2p_port)
        sink.wait_for_rpc(timeout=args.timeout)
        wait_height(sink, args.blocks, args.timeout)
        t_sync = time.monotonic() - start
        assert sink.rpc.getbestblockhash() == chain.tip.hash_hex

        print("import: %.2f s (%.0f blocks/s)" % (t_import, args.blocks / t_import))
        print("sync:   %.2f s (%.0f blocks/s)" % (t_sync, args.blocks / t_sync))
        ratio = t_sync / t_import
        print("sync / import: %.2f (goal <= %.2f: %s)" % (ratio, GOAL, "met" if ratio <= GOAL else "missed"))
        sink.stop()
        source.stop()
    finally:
        if args.keep:
            print("kept in " + env.root)
        else:
            env.cleanup()
        ports.close()


if __name__ == "__main__":
    main()
