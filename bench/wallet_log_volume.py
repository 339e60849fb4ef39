#!/usr/bin/env python3
"""How much database log a payer can make a wallet keep on disk, as ratios in
one run.

    python3 bench/wallet_log_volume.py --build build/release [--base OTHER_BUILD] [--keep]

Builds, with the tests' block builder, a regression-test chain whose
coinbases pay OP_1 (spent without signatures), and on its tip the blocks
that pay a wallet's keys with pay-to-public-key outputs:
  2,000 outputs:   one payment of 2,000 outputs;
  6,000 outputs:   one payment of 6,000 outputs;
  block of 10:     one block of ten payments of 2,000 outputs each;
  240 blocks:      2,400 payments of 150 outputs, ten a block.
For each scenario and each build (--build, and --base when given, one after
the other within the run) a node on a fresh data directory, with a wallet
that holds the keys, takes the chain's first blocks with -loadblock and then
the paying blocks with submitblock. Measured: the disk space the data
directory's "database" directory (the log) takes, in allocated blocks (the
library makes each log file its full size sparsely), just before the first
submitblock and after each one; the growth (at the end, and the peak) is
divided by the bytes of the payments. Goal: a growth of at most 10 times
the payments in every scenario. --only NAME measures one scenario (may be
repeated); --keep leaves the data directories."""

import argparse
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import blockbuilder as bb  # noqa: E402
import harness  # noqa: E402

GOAL = 10.0
KEYS = 20
SCENARIOS = [("2,000 outputs", 1, 1, 2000),
             ("6,000 outputs", 1, 1, 6000),
             ("block of 10", 1, 10, 2000),
             ("240 blocks", 240, 10, 150)]  # (name, blocks, payments a block, outputs a payment)


def build_chain():
    """The chain's first blocks (maturity plus enough coinbases for the
    largest scenario) and, per scenario, its paying blocks on that tip:
    (chain, {name: ([blocks], payment bytes)})."""
    net = bb.network("regtest")
    coinbases = max(blocks * per_block for _, blocks, per_block, _ in SCENARIOS)
    paying = max(blocks for _, blocks, _, _ in SCENARIOS)
    length = net.maturity + coinbases
    start = int(time.time()) - (length + paying + 30) * bb.TARGET_SPACING
    anyone = bytes([bb.OP_1])
    chain = bb.Chain("regtest", start_time=start, tag=b"bench log volume")
    chain.pay_to_key = lambda: anyone
    chain.extend(length)
    keys = [bb.Key(bb.WALLET_SECRET_BASE + i) for i in range(KEYS)]
    scripts = [bb.pay_to_pubkey(key.pubkey) for key in keys]
    prefix_len = len(chain.blocks)
    scenarios = {}
    for name, blocks, per_block, outputs in SCENARIOS:
        fork = chain.fork(prefix_len - 1, name.encode())
        payment_bytes = 0
        built = []
        height = 1
        for _ in range(blocks):
            txs = []
            for _ in range(per_block):
                coin = fork.coinbase_coin(height)
                height += 1
                value = (coin.value - bb.MIN_TX_FEE) // outputs
                tx = bb.Transaction([bb.TxIn(coin.outpoint)],
                                    [bb.TxOut(value, scripts[n % KEYS]) for n in range(outputs)],
                                    fork.next_time())
                fork.remember(tx)
                txs.append(tx)
                payment_bytes += len(tx.serialize())
            built.append(fork.add(txs))
        scenarios[name] = (built, payment_bytes)
    return chain, keys, scenarios


def disk_usage(directory):
    total = 0
    for name in os.listdir(directory):
        st = os.stat(os.path.join(directory, name))
        total += st.st_blocks * 512
    return total


def measure(env, binary, label, prefix, prefix_blocks, wallet, blocks, timeout, keep):
    """(growth at the end, peak growth, seconds of submitblock) of one
    scenario on one build."""
    node = env.node(label)
    os.makedirs(node.net_dir, exist_ok=True)
    shutil.copy(wallet, os.path.join(node.net_dir, "wallet.dat"))
    saved = env.binary
    env.binary = binary
    try:
        run = bb.Run(node, imports=[prefix])
    finally:
        env.binary = saved
    run.wait_ready(timeout)
    assert run.wait_imported(timeout) == [prefix_blocks]
    node.wait_for_rpc(timeout=timeout)
    rpc = harness.RPCClient(node.rpc_port, node.rpc_user, node.rpc_password, timeout=timeout)
    logdir = os.path.join(node.net_dir, "database")
    before = disk_usage(logdir)
    peak = 0
    started = time.monotonic()
    for block in blocks:
        assert rpc.submitblock(block.serialize().hex()) is None
        peak = max(peak, disk_usage(logdir) - before)
    seconds = time.monotonic() - started
    growth = disk_usage(logdir) - before
    assert rpc.getblockcount() == prefix_blocks + len(blocks)
    rpc.close()
    assert node.stop(timeout=timeout) == 0, "%s did not stop cleanly" % label
    if not keep:
        # An old build's log takes gigabytes.
        shutil.rmtree(node.datadir, ignore_errors=True)
    return growth, peak, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory holding Kovreld")
    parser.add_argument("--base", help="another build directory to measure in the same run (e.g. main's)")
    parser.add_argument("--timeout", type=float, default=1800)
    parser.add_argument("--only", action="append", help="measure only this scenario (may be repeated)")
    parser.add_argument("--keep", action="store_true", help="keep the data directories")
    args = parser.parse_args()
    if args.only:
        SCENARIOS[:] = [s for s in SCENARIOS if s[0] in args.only]
        if not SCENARIOS:
            parser.error("no such scenario; the scenarios: 2,000 outputs, 6,000 outputs, block of 10, 240 blocks")

    builds = [("this", os.path.abspath(os.path.join(args.build, "Kovreld")))]
    if args.base:
        builds.append(("base", os.path.abspath(os.path.join(args.base, "Kovreld"))))
    print("building the chain", flush=True)
    chain, keys, scenarios = build_chain()

    ports = harness.PortAllocator()
    env = harness.TestEnv(builds[0][1], "bench-log-volume", ports)
    results = {}
    try:
        prefix = bb.write_import_file(env.path("prefix.dat"), chain.net, chain.blocks[1:])
        wallet = bb.wallet_file_with_keys(env.node("keys"), keys, args.timeout)
        for name, (blocks, payment_bytes) in scenarios.items():
            for label, binary in builds:
                growth, peak, seconds = measure(env, binary, "%s-%s" % (label, name.replace(",", "").replace(" ", "-")),
                                                prefix, len(chain.blocks) - 1, wallet, blocks, args.timeout,
                                                args.keep)
                results[(name, label)] = (growth, peak, seconds)
                print("%-14s %-5s payments %9d B  log growth %12d B (%7.1fx)  peak %12d B (%7.1fx)  %7.1f s"
                      % (name, label, payment_bytes, growth, growth / payment_bytes, peak, peak / payment_bytes,
                         seconds), flush=True)
    finally:
        if args.keep:
            print("kept in " + env.root)
        else:
            env.cleanup()
        ports.close()

    print()
    header = "%-14s %11s" % ("scenario", "payments B")
    for label, _ in builds:
        header += " %14s %9s %9s" % (label + " growth B", "ratio", "peak")
    print(header + "  goal")
    missed = False
    for name, (_, payment_bytes) in scenarios.items():
        line = "%-14s %11d" % (name, payment_bytes)
        for label, _ in builds:
            growth, peak, _ = results[(name, label)]
            line += " %14d %9.1f %9.1f" % (growth, growth / payment_bytes, peak / payment_bytes)
        ratio = results[(name, "this")][1] / payment_bytes
        met = ratio <= GOAL
        missed = missed or not met
        print(line + "  peak <= %g: %s" % (GOAL, "met" if met else "missed"))
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
