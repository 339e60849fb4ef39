#!/usr/bin/env python3
"""What paying from and listing a large wallet costs a node, as ratios in
one run, optionally against another build of the node ("before").

    python3 bench/wallet_send.py --build build/release [--base OTHER/Kovreld] [--runs 3] [--keys 200]

Builds three regression-test chains of separate payments of one coin each
(1,000 and 10,000 payments to bare keys, and 10,000 to key hashes, the
coins real wallets hold: change and new addresses are key hashes), 49 a
block, to --keys keys, stamped 45 days in the past so that every coin is old
enough to stake, and a wallet that holds those keys (imported once, then
copied into each data directory). For each node build and each chain, a
node starts on a copy of the wallet and takes the chain block by block
through "submitblock"; then it is timed from an RPC client on one
kept-alive connection. The nodes of the two chains of 10,000 coins run at
once and each payment figure is taken on one, then the other, in turn, so
that their ratio compares moments of the same load:
  list:       listtransactions "*" 10 (median of 200 calls);
  sinceblock: listsinceblock of the best block (median of 20 calls);
  staking:    getstakinginfo (median of 50 calls, no wallet change between);
  send 3:     sendtoaddress of 3 coins (median of 5 payments);
  sendmany 100: sendmany of 1 coin to each of 100 addresses (one payment);
  send 550:   (10,000 coins) sendtoaddress of 549 coins, which spends 550
              coins of the wallet (median of 5 payments);
  syncs:      (10,000 coins) the fsync and fdatasync calls of every thread
              of the node during a further 550-coin payment, counted from
              outside with strace attached to the node for that payment
              alone (strace stops the node at each of those calls, so this
              payment is not timed).
Each run prints the figures per build, then the goals' ratios; with --runs
above 1 the medians of each figure over the runs are shown as well. Goals
(for the build under test): syncs <= 20 (bare keys); send 550 / send 3 at
10k <= 4 for bare keys and <= 5 for key hashes; send 550 of key hashes /
of bare keys <= 1.1; list at 10k / list at 1k <= 2.5; and, with --base,
send 3 at 10k of the base / of the build >= 3. --keep leaves the data
directories and logs."""

import argparse
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import blockbuilder as bb  # noqa: E402
import harness  # noqa: E402

PER_BLOCK = 49
AGE_DAYS = 45
OP_DUP, OP_HASH160, OP_EQUALVERIFY = 0x76, 0xA9, 0x88


def pay_to_key_hash(pubkey):
    key_hash = hashlib.new("ripemd160", hashlib.sha256(pubkey).digest()).digest()
    return bytes([OP_DUP, OP_HASH160]) + bb.push_data(key_hash) + bytes([OP_EQUALVERIFY, bb.OP_CHECKSIG])


# (label, payments, the coins' script for a public key)
SIZES = (("1k", 1000, bb.pay_to_pubkey), ("10k", 10000, bb.pay_to_pubkey), ("10k-kh", 10000, pay_to_key_hash))


def coins_chain(payments, key_count, pay_to):
    """A chain of payments of one coin each to the wallet_keys(key_count),
    each to the script pay_to(public key), PER_BLOCK a block: (chain, number
    of payments). Nothing needs a signature: the coinbases pay to OP_1, and
    each payment block splits a matured coinbase into PER_BLOCK outputs to
    OP_1, each spent by a payment of its own within the block."""
    keys = bb.wallet_keys(key_count)
    net = bb.network("regtest")
    start = int(time.time()) - AGE_DAYS * 86400
    chain = bb.Chain("regtest", start_time=start, tag=b"bench send %d" % payments)
    anyone = bytes([bb.OP_1])
    chain.pay_to_key = lambda: anyone
    chain.extend(net.maturity)
    paid, height = 0, 1
    while paid < payments:
        count = min(PER_BLOCK, payments - paid)
        stamp = chain.next_time()
        coin = chain.coinbase_coin(height)
        height += 1
        share = (coin.value - bb.MIN_TX_FEE) // count
        split = bb.Transaction([bb.TxIn(coin.outpoint)], [bb.TxOut(share, anyone)] * count, stamp)
        chain.remember(split)
        txs = [split]
        for n in range(count):
            tx = bb.Transaction([bb.TxIn(split.outpoint(n))],
                                [bb.TxOut(bb.COIN, pay_to(keys[paid % key_count].pubkey))], stamp)
            chain.remember(tx)
            txs.append(tx)
            paid += 1
        chain.add(txs, time=stamp)
    return chain, paid


def timed(call):
    started = time.perf_counter()
    result = call()
    return time.perf_counter() - started, result


def median_ms(call, n):
    return 1000 * statistics.median(timed(call)[0] for _ in range(n))


def count_syncs(node, pay, timeout):
    """The fsync and fdatasync calls of the node's threads during pay()."""
    out = node.env.path("strace-%s-%d.txt" % (node.name, node.runs))
    tracer = subprocess.Popen(["strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", out,
                               "-p", str(node.process.pid)], stderr=subprocess.PIPE)
    # strace reports the attachment (to every thread of the process, with
    # -f) once it has taken place.
    line = tracer.stderr.readline()
    if b"attached" not in line:
        raise AssertionError("strace did not attach: %r" % line)
    pay()
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout)
    calls = 0
    with open(out) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] in ("fsync", "fdatasync"):
                calls += int(fields[3])
    return calls


class MeasuredNode:
    """A node of one build started on a copy of the wallet, which has taken
    the chain's blocks through "submitblock"; its figures so far."""

    def __init__(self, env, binary_label, label, path_blocks, wallet, payments, timeout):
        self.node = env.node("%s-%s" % (binary_label, label))
        self.payments = payments
        self.timeout = timeout
        os.makedirs(self.node.net_dir, exist_ok=True)
        shutil.copy(wallet, os.path.join(self.node.net_dir, "wallet.dat"))
        self.node.start()
        self.node.wait_for_rpc(timeout=timeout)
        self.node.wait_ready(timeout)
        self.rpc = self.node.rpc_client(timeout=timeout)
        for hex_block in path_blocks:
            result = self.rpc.submitblock(hex_block)
            assert result is None, result
        assert self.rpc.getblockcount() == len(path_blocks)
        assert round(self.rpc.getbalance() * bb.COIN) == payments * bb.COIN, self.rpc.getbalance()
        self.to = self.rpc.validatepubkey(bb.Key(0x5E4E).pubkey.hex())["address"]
        self.figures = {}
        self.sends = {}

    def time_reads(self):
        rpc = self.rpc
        best = rpc.getbestblockhash()
        self.figures["list"] = median_ms(lambda: rpc.listtransactions("*", 10), 200)
        self.figures["sinceblock"] = median_ms(lambda: rpc.listsinceblock(best), 20)
        info = rpc.getstakinginfo()
        assert info["weight"] == self.payments * bb.COIN, info
        self.figures["staking"] = median_ms(rpc.getstakinginfo, 50)

    def pay(self, name, amount, inputs=None):
        """Times one sendtoaddress of amount coins under the figure name."""
        elapsed, txid = timed(lambda: self.rpc.sendtoaddress(self.to, amount))
        if inputs is not None:
            assert len(self.rpc.getrawtransaction(txid, 1)["vin"]) == inputs
        self.sends.setdefault(name, []).append(elapsed)
        self.figures[name] = 1000 * statistics.median(self.sends[name])

    def pay_many(self):
        rpc = self.rpc
        many = {rpc.validatepubkey(bb.Key(0x5E4F + n).pubkey.hex())["address"]: 1 for n in range(100)}
        elapsed, txid = timed(lambda: rpc.sendmany("", many))
        assert len(rpc.getrawtransaction(txid, 1)["vout"]) in (100, 101)
        self.figures["sendmany 100"] = 1000 * elapsed

    def count_syncs(self):
        self.figures["syncs"] = count_syncs(self.node, lambda: self.rpc.sendtoaddress(self.to, 549), self.timeout)

    def stop(self):
        self.rpc.close()
        assert self.node.stop(timeout=self.timeout) == 0


def measure_group(env, binary_label, group, wallet, timeout):
    """Times the nodes of the chains of group ({label: (blocks, payments)}),
    all started at once: each kind of payment is made on each node in turn,
    so that the figures of the nodes are taken in the same moments of a
    machine whose load changes. Returns {label: figures}."""
    nodes = {}
    try:
        for label, (blocks, payments) in group.items():
            nodes[label] = MeasuredNode(env, binary_label, label, blocks, wallet, payments, timeout)
        for n in nodes.values():
            n.time_reads()
        for _ in range(5):
            for n in nodes.values():
                n.pay("send 3", 3)
        for n in nodes.values():
            n.pay_many()
        large = [n for n in nodes.values() if n.payments >= 10000]
        for _ in range(5):
            for n in large:
                n.pay("send 550", 549, 550)
        for n in large:
            n.count_syncs()
    finally:
        for n in nodes.values():
            n.stop()
    return {label: n.figures for label, n in nodes.items()}


def one_run(builds, ports, chains, wallet, timeout, keep):
    env = harness.TestEnv(builds[0][1], "bench-send", ports)
    figures = {}
    try:
        for build_label, binary in builds:
            env.binary = binary
            for labels in (("1k",), ("10k", "10k-kh")):
                group = {label: chains[label] for label in labels}
                for label, f in measure_group(env, build_label, group, wallet, timeout).items():
                    figures[(build_label, label)] = f
    finally:
        if keep:
            print("kept in " + env.root)
        else:
            env.cleanup()
    return figures


ROWS = [("list", "1k"), ("list", "10k"), ("list", "10k-kh"), ("sinceblock", "1k"), ("sinceblock", "10k"),
        ("sinceblock", "10k-kh"), ("staking", "1k"), ("staking", "10k"), ("staking", "10k-kh"), ("send 3", "1k"),
        ("send 3", "10k"), ("send 3", "10k-kh"), ("sendmany 100", "1k"), ("sendmany 100", "10k"),
        ("sendmany 100", "10k-kh"), ("send 550", "10k"), ("send 550", "10k-kh"), ("syncs", "10k"),
        ("syncs", "10k-kh")]


def table(figures, builds):
    lines = ["%-22s" % "figure (ms; syncs: calls)" + "".join("%12s" % b for b, _ in builds)]
    for name, label in ROWS:
        values = [figures.get((b, label), {}).get(name) for b, _ in builds]
        lines.append("%-22s" % ("%s %s" % (name, label)) +
                     "".join("%12s" % ("-" if v is None else "%.2f" % v if name != "syncs" else "%d" % v)
                             for v in values))
    return "\n".join(lines)


def ratios(figures, builds):
    """(name, value, goal text, met) for the build under test."""
    new = builds[0][0]
    f = lambda label, name: figures[(new, label)][name]  # noqa: E731
    send_ratio = f("10k", "send 550") / f("10k", "send 3")
    send_ratio_kh = f("10k-kh", "send 550") / f("10k-kh", "send 3")
    kinds = f("10k-kh", "send 550") / f("10k", "send 550")
    out = [("syncs during a 550-coin payment", f("10k", "syncs"), "<= 20", f("10k", "syncs") <= 20),
           ("send 550 / send 3 at 10k", send_ratio, "<= 4", send_ratio <= 4),
           ("send 550 / send 3 at 10k-kh", send_ratio_kh, "<= 5", send_ratio_kh <= 5),
           ("send 550: key hashes / bare keys", kinds, "<= 1.1", kinds <= 1.1),
           ("list 10k / list 1k", f("10k", "list") / f("1k", "list"), "<= 2.5",
            f("10k", "list") / f("1k", "list") <= 2.5)]
    if len(builds) > 1:
        base = builds[1][0]
        r = figures[(base, "10k")]["send 3"] / f("10k", "send 3")
        out.append(("send 3 at 10k: base / build", r, ">= 3", r >= 3))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory holding Kovreld")
    parser.add_argument("--binary", help="the executable under test (default: Kovreld in --build)")
    parser.add_argument("--base", help="another executable to time the same way (the \"before\")")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--keys", type=int, default=200)
    parser.add_argument("--timeout", type=float, default=1800)
    parser.add_argument("--keep", action="store_true", help="keep the data directories")
    args = parser.parse_args()

    builds = [("build", os.path.abspath(args.binary or os.path.join(args.build, "Kovreld")))]
    if args.base:
        builds.append(("base", os.path.abspath(args.base)))
    print("building the chains of 1,000 and 10,000 payments to %d keys (and 10,000 to their hashes)" % args.keys,
          flush=True)
    started = time.monotonic()
    chains = {}
    for label, n, pay_to in SIZES:
        c, paid = coins_chain(n, args.keys, pay_to)
        chains[label] = ([b.serialize().hex() for b in c.blocks[1:]], paid)
    print("built in %.0f s" % (time.monotonic() - started), flush=True)

    ports = harness.PortAllocator()
    env = harness.TestEnv(builds[0][1], "bench-send-files", ports)
    runs = []
    try:
        wallet = bb.wallet_file_with_keys(env.node("keys"), bb.wallet_keys(args.keys), args.timeout)
        for run in range(args.runs):
            figures = one_run(builds, ports, chains, wallet, args.timeout, args.keep)
            runs.append(figures)
            print("run %d" % (run + 1))
            print(table(figures, builds), flush=True)
            for name, value, goal, met in ratios(figures, builds):
                print("  %-34s %8.2f  %-6s %s" % (name, value, goal, "met" if met else "missed"), flush=True)
    finally:
        env.cleanup()
        ports.close()

    if len(runs) > 1:
        medians = {key: {name: statistics.median(r[key][name] for r in runs) for name in runs[0][key]}
                   for key in runs[0]}
        print()
        print("medians over %d runs" % len(runs))
        print(table(medians, builds))
        for name, value, goal, met in ratios(medians, builds):
            print("  %-34s %8.2f  %-6s %s" % (name, value, goal, "met" if met else "missed"))


if __name__ == "__main__":
    main()
