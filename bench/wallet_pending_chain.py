#!/usr/bin/env python3
"""What a chain of pending payments costs a wallet, as ratios in one run.

    python3 bench/wallet_pending_chain.py --build build/release [--short 25] [--long 400] [--calls 15]

One regression-test node on a chain built by the tests' block builder,
whose wallet holds the chain's key: its five mature coins are gathered
into one, then every payment (0.01 to someone else) spends the change of
the one before, none confirmed. With --short and again with --long
payments pending, it times getbalance (median of --calls calls),
sendtoaddress (median of 5 further payments, which the chain then keeps)
and the size of a backup of the wallet file (backupwallet: every page the
file holds). Prints the figures and the ratios long / short; a cost linear
in the chain's length gives long / short (16 for 400 and 25); the goals
are at most 20 for getbalance and sendtoaddress and a file whose growth
per payment stays the same (ratio of the growth per payment, long / short,
at most 1.5)."""

import argparse
import decimal
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import blockbuilder as bb  # noqa: E402
import harness  # noqa: E402

GOALS = {"getbalance": 20.0, "sendtoaddress": 20.0, "file growth per payment": 1.5}
SEND_SAMPLES = 5


def timed(call):
    started = time.perf_counter()
    result = call()
    return time.perf_counter() - started, result


def measure(node, env, label, calls, elsewhere):
    rpc = node.rpc
    balance_times = [timed(rpc.getbalance)[0] for _ in range(calls)]
    path = env.path("backup-%s.dat" % label)
    assert rpc.backupwallet(path) is None
    size = os.path.getsize(path)
    send_times = []
    for _ in range(SEND_SAMPLES):
        seconds, txid = timed(lambda: rpc.sendtoaddress(elsewhere, decimal.Decimal("0.01")))
        send_times.append(seconds)
    return statistics.median(balance_times), statistics.median(send_times), size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory holding Kovreld")
    parser.add_argument("--short", type=int, default=25)
    parser.add_argument("--long", type=int, default=400)
    parser.add_argument("--calls", type=int, default=15)
    args = parser.parse_args()

    binary = os.path.abspath(os.path.join(args.build, "Kovreld"))
    chain = bb.recent_chain("regtest", 85, b"bench pending chain")
    ports = harness.PortAllocator()
    env = harness.TestEnv(binary, "bench-pending-chain", ports)
    try:
        node = env.node("a")
        path = bb.write_import_file(env.path("chain.dat"), chain.net, chain.blocks[1:])
        run = bb.Run(node, "-staking=0", imports=[path])
        run.wait_ready(120)
        assert run.wait_imported() == [85]
        node.wait_for_rpc()
        rpc = node.rpc
        assert rpc.importprivkey(bb.secret_text(chain.key.secret), "") is None
        elsewhere = rpc.validatepubkey(bb.Key(0xE15E).pubkey.hex())["address"]
        # One coin: the five gathered, the fee of 1,000 units paid.
        balance = rpc.getbalance()
        rpc.sendtoaddress(rpc.getnewaddress(), balance - decimal.Decimal("0.001"))
        assert len(rpc.listunspent(0)) == 1

        path0 = env.path("backup-0.dat")
        assert rpc.backupwallet(path0) is None
        size0 = os.path.getsize(path0)
        pending = 0
        figures = {}
        for label, target in (("short", args.short), ("long", args.long)):
            while pending < target:
                rpc.sendtoaddress(elsewhere, decimal.Decimal("0.01"))
                pending += 1
            figures[label] = (pending,) + measure(node, env, label, args.calls, elsewhere)
            pending += SEND_SAMPLES
            assert len(rpc.getrawmempool()) == pending + 1
        assert node.stop() == 0
    finally:
        env.cleanup()
        ports.close()

    print("%-10s %9s %16s %18s %14s" % ("pending", "payments", "getbalance ms", "sendtoaddress ms", "file bytes"))
    for label in ("short", "long"):
        n, tb, ts, size = figures[label]
        print("%-10s %9d %16.2f %18.2f %14d" % (label, n, tb * 1000, ts * 1000, size))
    (n1, tb1, ts1, s1), (n2, tb2, ts2, s2) = figures["short"], figures["long"]
    ratios = {"getbalance": tb2 / tb1, "sendtoaddress": ts2 / ts1,
              "file growth per payment": ((s2 - size0) / n2) / ((s1 - size0) / n1)}
    print("linear would give %.1f for the timings (%d / %d)" % (n2 / n1, n2, n1))
    failed = False
    for name, goal in GOALS.items():
        ok = ratios[name] <= goal
        failed |= not ok
        print("%-26s %8.2f  goal <= %.1f  %s" % (name, ratios[name], goal, "met" if ok else "MISSED"))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
