#!/usr/bin/env python3
"""What records the pool can never take cost a block's connection, as a
ratio in one run.

    python3 bench/wallet_parked_refusals.py --build build/release [--records 1000] [--blocks 40] [--base OTHER_BUILD]

Two regression-test nodes on one chain built by the tests' block builder.
A block of a branch holds Z, a transaction of a key neither wallet holds
with --records outputs, and one payment Y of each output to a key that
the first node's wallet holds (the second's does not); then a longer
branch whose first block holds a rival of Z takes over. The pool puts
nothing back on this network, so the first wallet keeps --records pending
payments whose parent is in neither the wallet, the chain nor the pool:
lasting refusals. Then --blocks empty blocks are given to both nodes in
turn (submitblock), and each node's median time per block is measured.
Prints both medians and their ratio; the goal is a ratio of at most 1.2
(the records add at most 20% to a block's connection). With --base, the
same run with another build's executable follows, for comparison."""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import blockbuilder as bb  # noqa: E402
import harness  # noqa: E402

GOAL = 1.2
WALLET_SECRET = 0x9A4C3D
BASE_LENGTH = 90


def build_chain(records, blocks, tag):
    """The base chain, the branch block holding Z and the Y's, the rival
    branch and the measured blocks on it."""
    base = bb.recent_chain("regtest", BASE_LENGTH, tag)
    wallet_key = bb.Key(WALLET_SECRET)
    coin = base.coinbase_coin(1)
    value = (coin.value - 10 * bb.MIN_TX_FEE) // records
    z = base.spend([coin], values=[value] * records, time=base.tip.time + 1)
    ys = []
    for n in range(records):
        y = bb.Transaction([bb.TxIn(z.outpoint(n))], [bb.TxOut(value - bb.MIN_TX_FEE, bb.pay_to_pubkey(
            wallet_key.pubkey))], z.time)
        bb.sign_pay_to_pubkey(y, 0, base.key, z.vout[n].script)
        ys.append(y)
    step = 30
    branch_a = base.fork(base.height, b"branch a")
    branch_a.add([z] + ys, time=base.tip.time + step, coinbase_value=bb.POW_SUBSIDY)
    branch_b = base.fork(base.height, b"branch b")
    rival = base.spend([coin], time=base.tip.time + 1)
    branch_b.add([rival], time=base.tip.time + step, coinbase_value=bb.POW_SUBSIDY)
    branch_b.add([], time=branch_b.tip.time + step)
    measured = []
    for _ in range(blocks):
        measured.append(branch_b.add([], time=branch_b.tip.time + step))
    return base, wallet_key, branch_a.tip, branch_b.blocks[base.height + 1:base.height + 3], measured


def run(binary, records, blocks, tag):
    base, wallet_key, block_a, switch, measured = build_chain(records, blocks, tag)
    env = harness.TestEnv(binary, "bench-parked-refusals", harness.PortAllocator())
    try:
        path = bb.write_import_file(env.path("base.dat"), base.net, base.blocks[1:])
        nodes = []
        for name, holds in (("records", True), ("none", False)):
            node = env.node(name)
            run = bb.Run(node, "-staking=0", imports=[path])
            run.wait_ready(120)
            assert run.wait_imported() == [BASE_LENGTH]
            node.wait_for_rpc()
            if holds:
                assert node.rpc.importprivkey(bb.secret_text(WALLET_SECRET), "records") is None
            nodes.append(node)
        for node in nodes:
            assert node.rpc.submitblock(block_a.serialize().hex()) is None
        listed = nodes[0].rpc.listtransactions("*", records + 10)
        assert len(listed) == records, ("the wallet holds the Y's", len(listed))
        for block in switch:
            for node in nodes:
                assert node.rpc.submitblock(block.serialize().hex()) is None
        for node in nodes:
            assert node.rpc.getbestblockhash() == switch[-1].hash_hex
        assert nodes[0].rpc.getrawmempool() == []
        times = ([], [])
        for k, block in enumerate(measured):
            # Each node first every other block: neither gains from going
            # first.
            for i in ((0, 1) if k % 2 == 0 else (1, 0)):
                node = nodes[i]
                started = time.perf_counter()
                assert node.rpc.submitblock(block.serialize().hex()) is None
                times[i].append(time.perf_counter() - started)
        for node in nodes:
            assert node.rpc.getbestblockhash() == measured[-1].hash_hex
            assert node.stop() == 0
        return [statistics.median(t) for t in times]
    finally:
        env.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory holding Kovreld")
    parser.add_argument("--base", help="another build directory, measured the same way after --build")
    parser.add_argument("--records", type=int, default=1000)
    parser.add_argument("--blocks", type=int, default=40)
    args = parser.parse_args()
    builds = [args.build] + ([args.base] if args.base else [])
    worst = 0.0
    for i, build in enumerate(builds):
        binary = os.path.abspath(os.path.join(build, "Kovreld"))
        with_records, without = run(binary, args.records, args.blocks, b"parked refusals")
        ratio = with_records / without
        if i == 0:
            worst = ratio
        print("%s: %d lasting refusals: %.2f ms a block; none: %.2f ms a block; ratio %.2f (goal at most %.1f)"
              % (build, args.records, with_records * 1000, without * 1000, ratio, GOAL), flush=True)
    return 0 if worst <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
