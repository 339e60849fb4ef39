#!/usr/bin/env python3
"""What a wallet costs a node that receives and rescans many payments, as
ratios in one run.

    python3 bench/wallet_receive.py --build build/release [--runs 3] [--keys 200]

Builds two regression-test chains of separate payments with the tests'
block builder (100 payments a block, to --keys keys: 1,000 and 10,000
payments) and a wallet that holds those keys (imported once, then copied
into each data directory). Each run times, on fresh data directories:
  receive 1k, receive 10k: a node with the wallet imports the chain with
          -loadblock (the import's own "Loaded ... in N ms");
  import 10k without keys: the same import by a node whose wallet lacks
          the keys;
  rescan 10k: the node that received 10k, started again with -rescan
          (start-up's " rescan ... ms").
Each run prints the times and the three ratios; with --runs above 1 each
ratio's minimum, median and maximum follow, and the medians decide the
goals: receive 10k / receive 1k <= 11, receive 10k / import without keys
<= 20, rescan 10k / import without keys <= 20. --keep leaves the data
directories and logs."""

import argparse
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import blockbuilder as bb  # noqa: E402
import harness  # noqa: E402

GOALS = [("receive 10k / receive 1k", 11.0),
         ("receive 10k / import without keys", 20.0),
         ("rescan 10k / import without keys", 20.0)]
LOADED_RE = r"^Loaded (\d+) blocks from external file in (\d+)ms$"
RESCAN_RE = r"^ rescan +(\d+)ms$"


def new_node(env, name, wallet):
    node = env.node(name)
    if wallet:
        os.makedirs(node.net_dir, exist_ok=True)
        shutil.copy(wallet, os.path.join(node.net_dir, "wallet.dat"))
    return node


def import_ms(node, path, blocks, timeout):
    """Starts the node with the import and returns the import's time in
    milliseconds; the node is left running."""
    run = bb.Run(node, imports=[path])
    m = node.wait_for_log(LOADED_RE, timeout, source=run.log)
    assert int(m.group(1)) == blocks, m.group(0)
    return int(m.group(2))


def wallet_payments(node, timeout):
    node.wait_for_rpc(timeout=timeout)
    return sum(1 for t in node.rpc.listtransactions("*", 100000) if t["category"] == "receive")


def one_run(binary, ports, chains, wallet, timeout, keep):
    env = harness.TestEnv(binary, "bench-wallet", ports)
    times = {}
    try:
        for label, (path, blocks, payments) in chains.items():
            node = new_node(env, "receive" + label, wallet)
            times["receive " + label] = import_ms(node, path, blocks, timeout)
            assert wallet_payments(node, timeout) == payments
            if label == "10k":
                assert node.stop(timeout=timeout) == 0
                run = bb.Run(node, "-rescan")
                m = node.wait_for_log(RESCAN_RE, timeout, source=run.log)
                times["rescan 10k"] = int(m.group(1))
                run.wait_ready(timeout)
            assert node.stop(timeout=timeout) == 0
        path, blocks, _ = chains["10k"]
        node = new_node(env, "nokeys", None)
        times["import without keys"] = import_ms(node, path, blocks, timeout)
        assert wallet_payments(node, timeout) == 0
        assert node.stop(timeout=timeout) == 0
    finally:
        if keep:
            print("kept in " + env.root)
        else:
            env.cleanup()
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory holding Kovreld")
    parser.add_argument("--binary", help="the executable to time (default: Kovreld in --build)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keys", type=int, default=200)
    parser.add_argument("--timeout", type=float, default=1800)
    parser.add_argument("--keep", action="store_true", help="keep the data directories")
    args = parser.parse_args()

    binary = os.path.abspath(args.binary or os.path.join(args.build, "Kovreld"))
    print("building the chains of 1,000 and 10,000 payments to %d keys" % args.keys, flush=True)
    started = time.monotonic()
    built = {label: bb.payments_chain("regtest", n, args.keys, tag=b"bench wallet")
             for label, n in (("1k", 1000), ("10k", 10000))}
    print("built in %.0f s" % (time.monotonic() - started), flush=True)

    ports = harness.PortAllocator()
    env = harness.TestEnv(binary, "bench-wallet-files", ports)
    ratios = {name: [] for name, _ in GOALS}
    try:
        chains = {}
        for label, (c, paid) in built.items():
            path = bb.write_import_file(env.path("chain%s.dat" % label), c.net, c.blocks[1:])
            chains[label] = (path, len(c.blocks) - 1, len(paid))
        wallet = bb.wallet_file_with_keys(env.node("keys"), bb.wallet_keys(args.keys), args.timeout)
        for run in range(args.runs):
            t = one_run(binary, ports, chains, wallet, args.timeout, args.keep)
            r = [t["receive 10k"] / t["receive 1k"],
                 t["receive 10k"] / t["import without keys"],
                 t["rescan 10k"] / t["import without keys"]]
            for (name, _), value in zip(GOALS, r):
                ratios[name].append(value)
            print("run %d: receive 1k %d ms, receive 10k %d ms, import 10k without keys %d ms, rescan 10k %d ms; "
                  "ratios %.1f, %.1f, %.1f"
                  % (run + 1, t["receive 1k"], t["receive 10k"], t["import without keys"], t["rescan 10k"], *r),
                  flush=True)
    finally:
        env.cleanup()
        ports.close()

    print()
    print("%-36s %8s %8s %8s %8s  %s" % ("ratio", "min", "median", "max", "goal", ""))
    for name, goal in GOALS:
        values = ratios[name]
        median = statistics.median(values)
        print("%-36s %8.1f %8.1f %8.1f %8s  %s" % (name, min(values), median, max(values), "<= %g" % goal,
                                                  "met" if median <= goal else "missed"))


if __name__ == "__main__":
    main()
