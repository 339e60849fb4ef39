#!/usr/bin/env python3
"""Wallet soak: three nodes paying each other for a long time (not in CI).

    python3 bench/wallet_soak.py --build build/release [--minutes 20] [--keep]

Three regression-test nodes on loopback, in a line (1 connects to 0 and 2),
each importing the same chain of proof-of-work blocks; node 0 gets the
chain's coinbases (importprivkey) and funds the other two. Then, for the
given minutes:
  - every half second a payment ("sendtoaddress") from a random node to a
    fresh address of another, of a random amount from 0.01 to 2 coins;
  - every 15 to 25 s a block made here from the three memory pools (parents
    before children), submitted to every node with "submitblock" (the
    regression-test network never leaves its initial download, so the node
    offers no work of its own); its coinbase pays a key no wallet holds;
  - every 10 s a sample of each node's resident memory, open descriptors,
    threads and per-thread CPU time (/proc).
At the end the payments stop and the script checks:
  - no payment was refused, and every payment answered with an id is in
    its sender's wallet and pool, or in a block;
  - each wallet's state (balance, coins listed as unspent with their
    confirmations above 0 or not, the check command's answer) is the same
    after a restart of every node;
  - once blocks confirm everything: no pool holds anything, every answered
    payment is confirmed, each balance is the sum of its unspent coins to
    the base unit, the check command finds nothing, and the three balances
    together are the funded total, plus the imported coinbases that matured
    since, less every answered payment's fee;
  - no thread spun: none used 80 % or more of a core in 3 or more
    successive samples.
It prints the figures (payments, blocks, memory, descriptors, threads, the
busiest threads) and exits 1 when a check failed. --keep leaves the data
directories and logs."""

import argparse
import decimal
import os
import random
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import blockbuilder as bb  # noqa: E402
import harness  # noqa: E402

CHAIN_LENGTH = 100  # coinbases 1 to 20 are mature for node 0
FUNDING_ADDRESSES = 10  # coins each of nodes 1 and 2 receives from node 0
FUNDING_AMOUNT = 25
PAY_INTERVAL = 0.5
BLOCK_INTERVAL = (15, 25)
SAMPLE_INTERVAL = 10
SPIN_SHARE = 0.8
SPIN_SAMPLES = 3
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
NODE_ARGS = ("-staking=0", "-keypool=20")
REFUSED_CODE = -4


def coins(units):
    return decimal.Decimal(units) / bb.COIN


# ---------------------------------------------------------------------------
# Blocks from the pools
# ---------------------------------------------------------------------------

class RawTx:
    """A pooled transaction as the block builder takes it: its bytes."""

    def __init__(self, info):
        self.data = bytes.fromhex(info["hex"])
        self.txid = bb.sha256d(self.data)
        self.txid_hex = info["txid"]
        self.time = info["time"]
        self.parents = {i["txid"] for i in info["vin"] if "txid" in i}

    def serialize(self):
        return self.data


class BlockMaker:
    """Makes the chain's next blocks from the nodes' pools. It is the only
    block producer, so it keeps the tip's times and bits itself."""

    def __init__(self, chain, rpcs):
        self.net = chain.net
        self.times = [b.time for b in chain.blocks]
        self.bits = [b.bits for b in chain.blocks]
        self.tip = chain.tip.hash
        self.rpcs = rpcs
        self.key = bb.Key(0x50A4)
        self.made = 0
        self.confirmed = 0

    def pooled(self):
        """The union of the pools, parents before children."""
        txs = {}
        for rpc in self.rpcs:
            for txid in rpc.getrawmempool():
                if txid not in txs:
                    try:
                        txs[txid] = RawTx(rpc.getrawtransaction(txid, 1))
                    except harness.RPCError:
                        pass  # left the pool meanwhile
        ordered, done = [], set()

        def visit(tx):
            if tx.txid_hex in done:
                return
            done.add(tx.txid_hex)
            for parent in tx.parents:
                if parent in txs:
                    visit(txs[parent])
            ordered.append(tx)
        for tx in txs.values():
            visit(tx)
        return ordered

    def make(self):
        """One block on the tip with what the pools hold; every node takes
        it. Returns the number of transactions it confirmed."""
        now = int(time.time())
        block_time = max(self.times[-1] + 1, now)
        pooled = self.pooled()
        in_pool = {tx.txid_hex for tx in pooled}
        # A transaction newer than the block waits, and so do its children.
        kept, ids = [], set()
        for tx in pooled:
            if tx.time <= block_time and all(p in ids or p not in in_pool for p in tx.parents):
                kept.append(tx)
                ids.add(tx.txid_hex)
        height = len(self.times)
        coinbase = bb.Transaction([bb.TxIn(bb.OutPoint(), bb.push_int(height) + bb.push_data(b"wallet soak"))],
                                  [bb.TxOut(bb.POW_SUBSIDY, bb.pay_to_pubkey(self.key.pubkey))], block_time)
        bits = bb.next_target(self.net, self.times, self.bits)
        block = bb.Block(self.tip, block_time, bits, [coinbase] + kept).solve()
        hex_block = block.serialize().hex()
        # The first node must take it; the others may have it from a peer
        # already (a known block is answered "rejected" too).
        for n, rpc in enumerate(self.rpcs):
            result = rpc.submitblock(hex_block)
            if n == 0 and result is not None:
                raise AssertionError("block %d refused: %r" % (height, result))
        for rpc in self.rpcs:
            harness.wait_until(lambda: rpc.getbestblockhash() == block.hash_hex, 60, "block %d taken" % height)
        self.times.append(block_time)
        self.bits.append(bits)
        self.tip = block.hash
        self.made += 1
        self.confirmed += len(kept)
        return len(kept)


# ---------------------------------------------------------------------------
# Samples from /proc
# ---------------------------------------------------------------------------

def thread_times(pid):
    """{tid: (name, CPU seconds)} of every thread of the process."""
    out = {}
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open("%s/%s/stat" % (task_dir, tid)) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / CLOCK_TICKS)
    return out


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler:
    """Samples one node's process; finds spinning threads."""

    def __init__(self, node):
        self.node = node
        self.rows = []  # (elapsed, rss KiB, descriptors, threads)
        self.prev = None
        self.prev_time = None
        self.prev_pid = None
        self.busy_run = {}  # tid -> successive busy samples
        self.spins = []  # (tid, name, samples, share) of each spin seen
        self.max_share = {}  # name -> the largest share of a core in one sample
        self.cpu_total = {}  # name -> CPU seconds over the run (threads of one name summed)

    def sample(self, elapsed):
        pid = self.node.process.pid
        try:
            fds = len(os.listdir("/proc/%d/fd" % pid))
            times = thread_times(pid)
            rss = rss_kib(pid)
        except OSError:
            return  # restarting
        now = time.monotonic()
        self.rows.append((elapsed, rss, fds, len(times)))
        if self.prev is not None and self.prev_pid == pid:
            span = now - self.prev_time
            for tid, (name, cpu) in times.items():
                used = cpu - self.prev.get(tid, (name, 0.0))[1]
                share = used / span if span > 0 else 0
                self.max_share[name] = max(self.max_share.get(name, 0), share)
                self.cpu_total[name] = self.cpu_total.get(name, 0) + used
                if share >= SPIN_SHARE:
                    self.busy_run[tid] = self.busy_run.get(tid, 0) + 1
                    if self.busy_run[tid] == SPIN_SAMPLES:
                        self.spins.append((tid, name, SPIN_SAMPLES, share))
                else:
                    self.busy_run[tid] = 0
        self.prev, self.prev_time, self.prev_pid = times, now, pid

    def summary(self):
        def stat(i):
            values = [r[i] for r in self.rows]
            return "%d / %d / %d" % (values[0], values[-1], max(values)) if values else "-"
        busiest = sorted(self.cpu_total.items(), key=lambda kv: -kv[1])[:4]
        return ("%s: rss KiB (first / last / max) %s; descriptors %s; threads %s; busiest threads %s" %
                (self.node.name, stat(1), stat(2), stat(3),
                 ", ".join("%s %.1f s (peak %.0f %%)" % (n, c, 100 * self.max_share[n]) for n, c in busiest)))


# ---------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------

def wallet_state(rpc):
    """What a restart must keep: the balance (own pending change included),
    the confirmed unspent coins and the check command's answer. (Unconfirmed
    coins received from the others may wait for their parents to come back
    to the pool.)"""
    unspent = sorted((u["txid"], u["vout"], str(u["amount"])) for u in rpc.listunspent(1))
    return rpc.getbalance(), unspent, rpc.checkwallet()


def start_node(node, connect_to=(), imports=()):
    args = list(NODE_ARGS) + ["-connect=127.0.0.1:%d" % n.p2p_port for n in connect_to]
    run = bb.Run(node, *args, imports=imports).wait_ready(timeout=120)
    node.wait_for_rpc()
    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--minutes", type=float, default=20.0)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    binary = os.path.abspath(os.path.join(args.build, "Kovreld"))
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    print("seed %d, %.1f minutes" % (seed, args.minutes), flush=True)

    harness.become_subreaper()
    ports = harness.PortAllocator()
    env = harness.TestEnv(binary, "wallet-soak", ports)
    failures = []
    try:
        chain = bb.Chain("regtest", start_time=int(time.time()) - (CHAIN_LENGTH + 30) * bb.TARGET_SPACING,
                         tag=b"wallet soak").extend(CHAIN_LENGTH)
        path = bb.write_import_file(env.path("chain.dat"), chain.net, chain.blocks[1:])
        nodes = [env.node("n%d" % i) for i in range(3)]
        for node in (nodes[0], nodes[2]):
            run = start_node(node, imports=[path])
            assert run.wait_imported() == [CHAIN_LENGTH]
        run = start_node(nodes[1], connect_to=(nodes[0], nodes[2]), imports=[path])
        assert run.wait_imported() == [CHAIN_LENGTH]
        for node in nodes:
            harness.wait_until(lambda: node.rpc.getblockcount() == CHAIN_LENGTH, 60, node.name + "'s chain")
        maker = BlockMaker(chain, [n.rpc_client(timeout=120) for n in nodes])

        # Funding: node 0 holds the chain's key and pays the other two.
        rpc0 = nodes[0].rpc
        rpc0.importprivkey(bb.secret_text(chain.key.secret), "")
        for node in nodes[1:]:
            rpc0.sendmany("", {node.rpc.getnewaddress(): FUNDING_AMOUNT for _ in range(FUNDING_ADDRESSES)})
        maker.make()
        funded = sum(n.rpc.getbalance() for n in nodes)
        funded_height = rpc0.getblockcount()
        print("funded: %s" % ", ".join("%s %s" % (n.name, n.rpc.getbalance()) for n in nodes), flush=True)

        samplers = [Sampler(n) for n in nodes]
        stop = threading.Event()
        started = time.monotonic()
        errors = []

        def background():
            next_block = started + rng.uniform(*BLOCK_INTERVAL)
            next_sample = started
            while not stop.is_set():
                now = time.monotonic()
                try:
                    if now >= next_sample:
                        for s in samplers:
                            s.sample(now - started)
                        next_sample += SAMPLE_INTERVAL
                    if now >= next_block:
                        maker.make()
                        next_block = time.monotonic() + rng.uniform(*BLOCK_INTERVAL)
                except Exception as e:  # noqa: BLE001 - reported at the end
                    errors.append("background: %r" % e)
                    stop.set()
                stop.wait(0.2)
        worker = threading.Thread(target=background, name="soak-blocks", daemon=True)
        worker.start()

        answered = []  # (sender index, txid, amount)
        refused, other = [], []
        deadline = started + args.minutes * 60
        next_pay = time.monotonic()
        while time.monotonic() < deadline and not stop.is_set():
            a, b = rng.sample(range(3), 2)
            amount = decimal.Decimal(rng.randrange(1, 201)) / 100
            try:
                to = nodes[b].rpc.getnewaddress()
                answered.append((a, nodes[a].rpc.sendtoaddress(to, float(amount)), amount))
            except harness.RPCError as e:
                (refused if e.error.get("code") == REFUSED_CODE else other).append((a, e.error))
            next_pay += PAY_INTERVAL
            time.sleep(max(0.0, next_pay - time.monotonic()))
        stop.set()
        worker.join()
        failures += errors
        elapsed = time.monotonic() - started
        print("%.0f s: %d payments answered, %d refused, %d other errors; %d blocks, %d transactions confirmed" %
              (elapsed, len(answered), len(refused), len(other), maker.made, maker.confirmed), flush=True)
        if refused:
            failures.append("%d payments refused, first: %r" % (len(refused), refused[0]))
        if other:
            print("other errors (first 3): %r" % other[:3])

        # Every answered payment is pending (in its sender's pool) or in a block.
        for a, txid, _ in answered:
            tx = nodes[a].rpc.gettransaction(txid)
            if tx["confirmations"] < 1 and txid not in nodes[a].rpc.getrawmempool():
                failures.append("payment %s of %s is neither confirmed nor pending" % (txid, nodes[a].name))
                break

        # A restart changes nothing.
        before = [wallet_state(n.rpc) for n in nodes]
        for s in samplers:
            s.sample(time.monotonic() - started)
        for node in nodes:
            assert node.stop(timeout=120) == 0
            node.rpc.close()
            node._rpc = None
        for node in (nodes[0], nodes[2]):
            start_node(node)
        start_node(nodes[1], connect_to=(nodes[0], nodes[2]))
        after = [wallet_state(n.rpc) for n in nodes]
        for node, x, y in zip(nodes, before, after):
            if x != y:
                failures.append("%s changed across the restart: balance %s -> %s, %d -> %d coins, check %r -> %r" %
                                (node.name, x[0], y[0], len(x[1]), len(y[1]), x[2], y[2]))
        maker.rpcs = [n.rpc_client(timeout=120) for n in nodes]
        for a, txid, _ in answered:
            if nodes[a].rpc.gettransaction(txid)["confirmations"] < 1 and txid not in nodes[a].rpc.getrawmempool():
                failures.append("payment %s of %s is not offered again after the restart" % (txid, nodes[a].name))
                break

        # Confirm everything.
        for _ in range(10):
            if not any(n.rpc.getrawmempool() for n in nodes):
                break
            maker.make()
        pending = {n.name: len(n.rpc.getrawmempool()) for n in nodes if n.rpc.getrawmempool()}
        if pending:
            failures.append("still pending after 10 blocks: %r" % pending)
        fees = 0
        for a, txid, _ in answered:
            tx = nodes[a].rpc.gettransaction(txid)
            if tx["confirmations"] < 1:
                failures.append("payment %s of %s never confirmed" % (txid, nodes[a].name))
            fees += tx.get("fee", 0)
        for node in nodes:
            balance = node.rpc.getbalance()
            unspent = sum(u["amount"] for u in node.rpc.listunspent(1))
            check = node.rpc.checkwallet()
            if balance != unspent or check != {"wallet check passed": True}:
                failures.append("%s: balance %s, unspent coins %s, check %r" % (node.name, balance, unspent, check))
        # The imported chain's coinbases go on maturing for node 0.
        def mature(height):
            return min(CHAIN_LENGTH, max(0, height - chain.net.maturity))
        matured = (mature(rpc0.getblockcount()) - mature(funded_height)) * coins(bb.POW_SUBSIDY)
        total = sum(n.rpc.getbalance() for n in nodes)
        if total != funded + matured + fees:
            failures.append("balances add up to %s, expected %s (funded %s, matured since %s, fees %s)" %
                            (total, funded + matured + fees, funded, matured, fees))
        print("fees paid %s; balances %s" % (-fees, ", ".join("%s %s" % (n.name, n.rpc.getbalance()) for n in nodes)))

        for s in samplers:
            print(s.summary())
            for tid, name, n, share in s.spins:
                failures.append("%s: thread %d (%s) used %.0f %% of a core for %d samples" %
                                (s.node.name, tid, name, 100 * share, n))
        for node in nodes:
            node.stop(timeout=120)
    except Exception:
        if not args.keep:
            print(env.report(60))
        raise
    finally:
        if args.keep:
            print("kept: %s" % env.root)
        else:
            env.cleanup()
        ports.close()
    for f in failures:
        print("FAILED: " + f)
    print("soak %s" % ("failed" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
