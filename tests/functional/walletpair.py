"""Two nodes whose wallets hold the same keys (on the regression-test
network, or on the test network, where a reorganisation puts the
transactions of the blocks it disconnects back into the pool), fed blocks
that the test builds from transactions it chooses, and a model of what each
wallet may spend, computed from the chain's outputs and the node's memory
pool, never through the wallet's own commands.

The nodes are not connected to each other: each has its own pool, so each
wallet's payments are rivals of the other's when they spend a shared coin.
Every block is built here (blockbuilder.py) from transactions the nodes
answered with, and handed to both with submitblock; both must end on the
same best block. Coinbases of these blocks pay a key neither wallet holds.

Times: a block must be later than its parent (after the second switch-over
time), not later than the node's clock plus 15 s, and not earlier than its
transactions, which the wallets stamp with the clock. The base chain ends
well in the past; the first block holding a payment jumps to the clock, and
every block after it is at least a second later than its parent (the test
waits for the clock when it runs that far ahead). Each such short step
raises the proof-of-work target's difficulty by about 2.5%, so a run of
several hundred blocks starts over on a fresh pair (the bench script does).

The model (Wallet.expected): a transaction the wallet knows is confirmed
(in the main chain), pending (in the pool, or not dead) or dead (an input
spent in the main chain by another transaction, or a dead parent). A
pending one outside the pool is shut out (a pooled transaction other than
itself spends one of its inputs, or a held rival does, or a known parent
is shut out) or held (anything else: a parent in neither the chain nor the
pool, a refusal of the pool's policy). Of two rivals held, one holds the
coin they share: the one the pool held before the node's clock went back
(see clock_back), else the one the wallet shows pending (its
confirmations 0), which must be one alone. An output of the wallet is spent when the chain, a
pooled transaction or a held one spends it: a shut-out transaction holds
nothing. A held transaction paid by the wallet counts as a pooled one. The
balance adds the unspent outputs of the trusted transactions: confirmed (a
coinbase once maturity + 1 deep), or pooled, paid by the wallet and
spending only confirmed outputs or outputs of trusted known transactions.
The listing (listunspent 0) lists the unspent outputs of the confirmed
(mature) and pooled transactions.

Besides the model, each check asks of the pool (Wallet.check_pool), with
the chain taken from the blocks the test built: no pooled transaction
spends an output that the chain spends or lacks; and every pending
transaction the wallet knows is in the pool or shut out of it (an input
spent by a pooled transaction, or a parent that is in neither the chain nor
the pool), since the wallet offers its pending transactions at every chain
event as at start-up."""

import decimal
import signal
import struct
import time

import blockbuilder as bb
from harness import wait_until
from wirepeer import Reader

COIN = bb.COIN
BASE_LENGTH = 85
# A base chain of the test network leaves as many coins mature as the
# regression-test one (its coinbases mature after 10 blocks).
TESTNET_BASE_LENGTH = 15
NODE_ARGS = ("-staking=0",)
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
# How far behind a node's clock runs for a test whose chain lies well in
# the past: more than the 15 s a transaction's time may lie ahead of it.
CLOCK_BEHIND = -120
# The key the test blocks' coinbases and the payments to "elsewhere" pay.
ELSEWHERE = bb.Key(0x0E15E3)
ELSEWHERE_SCRIPT = bb.pay_to_pubkey(ELSEWHERE.pubkey)
# Keys both wallets hold besides the chain's own (which the base chain's
# coinbases pay).
SHARED_SECRETS = (0x5A4ED01, 0x5A4ED02)


def amount(units):
    return decimal.Decimal(units) / COIN


def units(value):
    return int(decimal.Decimal(value) * COIN)


# ---------------------------------------------------------------------------
# Transactions as the nodes serialize them

class Tx:
    """A transaction parsed from its bytes: txid and the spent outpoints as
    hex texts, outputs as (value, script hex)."""

    def __init__(self, raw):
        self.raw = bytes(raw)
        self.txid = bb.hash_hex(bb.sha256d(self.raw))
        r = Reader(self.raw)
        _, self.time = r.unpack("<iI")
        self.vin = []
        for _ in range(r.compact_size()):
            prev = r.take(32)
            n, = r.unpack("<I")
            r.var_bytes()
            r.take(4)
            self.vin.append((bb.hash_hex(prev), n))
        self.vout = []
        for _ in range(r.compact_size()):
            value, = r.unpack("<q")
            self.vout.append((value, r.var_bytes().hex()))
        self.coinbase = len(self.vin) == 1 and self.vin[0] == ("00" * 32, 0xFFFFFFFF)


class BlockTx:
    """A transaction as blockbuilder's Block takes it."""

    def __init__(self, tx):
        self.raw = tx.raw
        self.txid = bb.sha256d(tx.raw)
        self.vout = []  # nothing for the chain to remember

    def serialize(self):
        return self.raw


def judged(txs, txid, memo, settled, judge, is_parent):
    """The memoised verdict on txid: settled(t) when that is not None, else
    judge(t) once every parent h with is_parent(h) has its verdict (parents
    first, without recursion)."""
    stack = [txid]
    while stack:
        t = stack[-1]
        if t in memo:
            stack.pop()
            continue
        verdict = settled(t)
        if verdict is None:
            parents = [h for h, _ in txs[t].vin if is_parent(h) and h not in memo]
            if parents:
                stack.extend(parents)
                continue
            verdict = judge(t)
        memo[t] = verdict
        stack.pop()
    return memo[txid]


# ---------------------------------------------------------------------------
# One node and its wallet, with the test's record of what it knows

class Wallet:
    def __init__(self, pair, name):
        self.pair = pair
        self.node = pair.env.node(name, network=pair.network)
        self.name = name
        self.scripts = set(pair.shared_scripts)  # output scripts the wallet holds keys for
        self.known = set()  # txids the wallet has recorded
        self.pool = set()
        # While the node's clock is behind (clock_back), the pool may refuse
        # the wallet's pending payments for their time.
        self.skewed = False
        self.pool_before_skew = set()

    @property
    def rpc(self):
        return self.node.rpc

    def start(self, imports=(), clock_offset=0):
        """Starts the node; with clock_offset (seconds, negative: behind)
        its clock runs that far from the real one (libfaketime)."""
        self.node.extra_env = {}
        if clock_offset:
            self.node.extra_env = {"LD_PRELOAD": FAKETIME_LIBRARY, "FAKETIME": "%+d" % clock_offset,
                                   "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        run = bb.Run(self.node, *NODE_ARGS, imports=imports)
        run.wait_ready(120)
        if imports:
            assert run.wait_imported() == [self.pair.base_length]
        self.node.wait_for_rpc()
        return run

    def restart(self, sig=signal.SIGTERM, clock_offset=0):
        code = self.node.stop(sig)
        self.rpc.close()
        assert code == (-signal.SIGKILL if sig == signal.SIGKILL else 0), code
        self.start(clock_offset=clock_offset)

    def offerable_pool(self):
        """The pooled transactions the wallet knows whose pooled ancestors it
        knows too: those a start-up can put back (the pool forgets the
        rest)."""
        txs, chain = self.pair.txs, self.pair.chain_height
        ok = {}

        def offerable(t):
            return judged(txs, t, ok, lambda u: False if u not in self.known or u not in self.pool else None,
                          lambda u: all(h in chain or ok[h] for h, _ in txs[u].vin), lambda h: h not in chain)
        return {t for t in self.pool if offerable(t)}

    # -- what the wallet sends --------------------------------------------------
    def record_send(self, txid, destinations):
        """A payment the wallet answered with txid: its change outputs (those
        to no destination script) are the wallet's from now on."""
        tx = self.pair.fetch(txid, self)
        for _, script in tx.vout:
            if script not in destinations:
                self.scripts.add(script)
        self.known.add(txid)
        return tx

    def pay(self, address, value):
        txid = self.rpc.sendtoaddress(address, amount(value))
        return self.record_send(txid, {self.pair.script_of[address]})

    # -- what the wallet sees ---------------------------------------------------
    def observe(self):
        """Reads the pool and records what the wallet has seen: every
        transaction of the main chain or the pool that pays it or spends
        its outputs."""
        self.pool = set(self.rpc.getrawmempool())
        for txid in self.pool:
            self.pair.fetch(txid, self)
        for txid in list(self.pair.chain_txids) + sorted(self.pool):
            if txid not in self.known and self.involves(self.pair.txs[txid]):
                self.known.add(txid)

    def involves(self, tx):
        txs = self.pair.txs
        if any(script in self.scripts for _, script in tx.vout):
            return True
        return any(h in self.known and n < len(txs[h].vout) and txs[h].vout[n][1] in self.scripts
                   for h, n in tx.vin)

    def expected(self):
        """(balance, listing as a set of (txid, n), the coins behind the
        balance) by the model in the module's text."""
        p = self.pair
        txs, chain, spent_chain = p.txs, p.chain_height, p.spent_in_chain
        known = self.known

        def known_parent(h):
            return h in known

        dead = {}

        def spends_what_is_gone(t):
            for h, n in txs[t].vin:
                if spent_chain.get((h, n), t) != t:
                    return True
                if h in chain and n >= len(txs[h].vout):
                    return True
                if h in known and dead[h]:
                    return True
            return False

        def is_dead(txid):
            return judged(txs, txid, dead, lambda t: False if t in chain or t in self.pool else None,
                          spends_what_is_gone, known_parent)

        for t in self.known:
            is_dead(t)
        spent_pool = {}
        for t in self.pool:
            for outpoint in txs[t].vin:
                spent_pool[outpoint] = t
        held = self.held_records(dead, spent_pool)
        self.last_held = held
        # What the wallet counts as pooled: the pool, and the held payments
        # of the wallet.
        pooled = set(self.pool) | {t for t in held if self.from_me(txs[t])}
        spent = set(spent_chain)
        for t in self.pool | held:
            spent.update(txs[t].vin)

        trusted = {}

        def settled_trust(t):
            if t in chain:
                return True
            if t not in pooled or not self.from_me(txs[t]):
                return False
            return None

        def is_trusted(txid):
            return judged(txs, txid, trusted, settled_trust,
                          lambda t: all(trusted[h] if h in known else h in chain for h, _ in txs[t].vin), known_parent)

        self.last_dead = dead
        # Pooled transactions the wallet does not trust (a payment from
        # another wallet, or one spending such): their inputs are spent,
        # but their flows are not counted.
        self.last_untrusted_pool = sorted(t for t in pooled if t in known and not is_trusted(t))
        tip = p.chain.height
        balance, listing, coins = 0, set(), []
        for t in self.known:
            tx = txs[t]
            if t in chain:
                if tx.coinbase and tip - chain[t] + 1 <= p.maturity:
                    continue
            elif t not in pooled:
                continue
            for n, (value, script) in enumerate(tx.vout):
                if script not in self.scripts or (t, n) in spent:
                    continue
                listing.add((t, n))
                if is_trusted(t):
                    balance += value
                    coins.append((t, n))
        return balance, listing, coins

    def held_records(self, dead, spent_pool):
        """The known transactions outside the chain and the pool that are
        neither dead nor shut out (see the module's text), with the rivals
        among them settled: each loser, and what descends from it, is shut
        out."""
        p = self.pair
        txs, chain, known = p.txs, p.chain_height, self.known
        losers = set()
        while True:
            shut = {}
            for t in known:
                judged(txs, t, shut,
                       lambda u: False if u in chain or u in self.pool or dead[u] or txs[u].coinbase else None,
                       lambda u: (u in losers or any(spent_pool.get(o, u) != u for o in txs[u].vin)
                                  or any(h in known and shut[h] for h, _ in txs[u].vin)),
                       lambda h: h in known)
            held = {t for t in known if t not in chain and t not in self.pool and not dead[t]
                    and not txs[t].coinbase and not shut[t]}
            spenders = {}
            for t in sorted(held):
                for o in txs[t].vin:
                    spenders.setdefault(o, []).append(t)
            rivals = [ts for ts in spenders.values() if len(ts) > 1]
            if not rivals:
                return held
            # While skewed, the rivals of a record the pool held before
            # lose first: what descends from them is shut out with them,
            # so a contest among their children is no contest (the wallet
            # shows none of them pending).
            before = [ts for ts in rivals if self.skewed and any(t in self.pool_before_skew for t in ts)]
            for ts in before or rivals:
                losers.update(t for t in ts if t != self.rival_holding(ts))

    def rival_holding(self, rivals):
        """Of held rivals, the one that holds their coin (the module's
        text)."""
        before = [t for t in rivals if t in self.pool_before_skew]
        if self.skewed and before:
            assert len(before) == 1, before
            return before[0]
        pending = [t for t in rivals if self.rpc.gettransaction(t)["confirmations"] == 0]
        assert len(pending) == 1, "%s: held rivals %s, shown pending: %s (%s)" % (
            self.name, rivals, pending, "; ".join("%s: %s" % (t[:10], self.inputs_of(t)) for t in rivals))
        return pending[0]

    def from_me(self, tx):
        txs = self.pair.txs
        return any(h in self.known and n < len(txs[h].vout) and txs[h].vout[n][1] in self.scripts
                   for h, n in tx.vin)

    def check(self, what=""):
        """The node's balance and listing against the model; returns the
        model's (balance, coins)."""
        balance, listing, coins = self.expected()
        got_balance = units(self.rpc.getbalance())
        got_listing = {(e["txid"], e["vout"]) for e in self.rpc.listunspent(0)}
        assert (got_balance, got_listing) == (balance, listing), (
            "%s %s: getbalance %s, model %s; listed and not in the model %s; in the model and not listed %s"
            % (self.name, what, amount(got_balance), amount(balance), self.explain(got_listing - listing),
               self.explain(listing - got_listing)))
        # The flows of the trusted transactions add up to the coins, unless
        # the pool holds a transaction the wallet does not trust (a payment
        # of the other wallet from coins of its own, unconfirmed, and what
        # spends it).
        if not self.last_untrusted_pool:
            flows = units(self.rpc.getbalance("*", 0))
            assert flows == balance, "%s %s: getbalance \"*\" 0 %s, getbalance %s" % (
                self.name, what, amount(flows), amount(balance))
        self.check_pool(what)
        return balance, coins

    def check_pool(self, what=""):
        """The node's pool against the chain the test built (see the module's
        text): nothing in it conflicts with the chain, and every pending
        transaction the wallet knows is in it or shut out of it."""
        p = self.pair
        txs, chain, spent_chain = p.txs, p.chain_height, p.spent_in_chain
        spent_in_pool = {}
        for t in self.pool:
            for h, n in txs[t].vin:
                assert spent_chain.get((h, n)) is None, "%s %s: pooled %s spends %s:%d, which %s spends in the chain" % (
                    self.name, what, t, h, n, spent_chain.get((h, n)))
                assert h in self.pool or (h in chain and n < len(txs[h].vout)), (
                    "%s %s: pooled %s spends %s:%d, in neither the chain nor the pool" % (self.name, what, t, h, n))
                assert (h, n) not in spent_in_pool, "%s %s: %s and %s both spend %s:%d in the pool" % (
                    self.name, what, t, spent_in_pool[(h, n)], h, n)
                spent_in_pool[(h, n)] = t
        self.expected()  # the verdicts on the known transactions
        if self.skewed:
            # The held ones stand for the pool the right clock would fill:
            # a rival of one is shut out as by a pooled one.
            for t in self.last_held:
                for o in txs[t].vin:
                    spent_in_pool.setdefault(o, t)
        for t in self.known:
            tx = txs[t]
            if t in chain or t in self.pool or tx.coinbase or self.last_dead.get(t):
                continue
            if self.skewed and t in self.last_held:
                continue  # the pool may refuse it for its time
            shut_out = any(spent_in_pool.get((h, n), t) != t or (h not in chain and h not in self.pool)
                           for h, n in tx.vin)
            assert shut_out, "%s %s: pending %s is outside the pool, which does not shut it out (%s)" % (
                self.name, what, t, self.inputs_of(t))

    def explain(self, outpoints):
        """What the test knows of each outpoint: its transaction's place and
        every transaction it has met that spends it."""
        p = self.pair
        lines = []
        for t, n in sorted(outpoints):
            where = ("chain %d" % p.chain_height[t] if t in p.chain_height else "pool" if t in self.pool
                     else "known" if t in self.known else "unknown")
            spenders = [(s, "chain" if s in p.chain_height else "pool" if s in self.pool
                         else "known" if s in self.known else "unknown")
                        for s, tx in p.txs.items() if (t, n) in tx.vin]
            lines.append("%s:%d (%s) spent by %s" % (t, n, where, spenders))
            for s_, place in spenders:
                if place == "known":
                    lines.append("  %s: %s" % (s_[:10], self.inputs_of(s_)))
        return "[" + "; ".join(lines) + "]"

    def inputs_of(self, txid, depth=0):
        p = self.pair
        parts = []
        for h, n in p.txs[txid].vin:
            place = ("chain" if h in p.chain_height else "pool" if h in self.pool
                     else "known" if h in self.known else "unknown")
            by = p.spent_in_chain.get((h, n))
            text = "%s:%d %s%s%s" % (h[:10], n, place, " spent in chain by %s" % by[:10] if by else "",
                                     " DEAD" if getattr(self, "last_dead", {}).get(h) else "")
            if place == "known" and depth < 8:
                text += " <- (%s)" % self.inputs_of(h, depth + 1)
            parts.append(text)
        return ", ".join(parts)

    def pay_all(self, balance, coins, what=""):
        """A payment of the whole spendable amount, less a fee that covers
        as many inputs as the model counts, to a shared address: accepted,
        answered with a txid that is in the pool. None when the balance
        does not cover the fee."""
        fee = 1000 * (1 + (100 + 180 * len(coins)) // 1000)
        if balance <= fee + 1000:
            return None
        address = self.pair.shared_addresses[0]
        try:
            tx = self.pay(address, balance - fee)
        except Exception as e:
            raise AssertionError("%s %s: a payment of the whole balance %s was refused: %s"
                                 % (self.name, what, amount(balance), e))
        assert tx.txid in self.rpc.getrawmempool(), "%s %s: answered %s, not in the pool" % (self.name, what, tx.txid)
        return tx


# ---------------------------------------------------------------------------
# The pair

class Pair:
    def __init__(self, env, tag=b"wallet pair", network="regtest"):
        self.env = env
        self.network = network
        self.maturity = bb.network(network).maturity
        self.base_length = TESTNET_BASE_LENGTH if network == "testnet" else BASE_LENGTH
        base = bb.recent_chain(network, self.base_length, tag)
        self.branches = 0
        self.chain = self.branch(base, base.height)
        self.txs = {}
        for block in base.blocks:
            for t in block.txs:
                tx = Tx(t.serialize())
                self.txs[tx.txid] = tx
        self.index_chain()

        self.chain_key = base.key
        keys = [base.key] + [bb.Key(s) for s in SHARED_SECRETS]
        self.shared_scripts = set()
        for key in keys:
            self.shared_scripts.add(bb.pay_to_pubkey(key.pubkey).hex())
        self.wallets = [Wallet(self, "a"), Wallet(self, "b")]
        path = bb.write_import_file(env.path("base.dat"), base.net, base.blocks[1:])
        for w in self.wallets:
            w.start(imports=[path])
            for key in keys:
                assert w.rpc.importprivkey(bb.secret_text(key.secret), "shared") is None
        rpc = self.wallets[0].rpc
        # The addresses of the shared keys (pay-to-key-hash: the wallets hold
        # those scripts too), and of a key of neither wallet.
        self.shared_addresses = [rpc.validatepubkey(key.pubkey.hex())["address"] for key in keys]
        self.elsewhere = rpc.validatepubkey(ELSEWHERE.pubkey.hex())["address"]
        self.script_of = {a: p2pkh_script(a) for a in self.shared_addresses + [self.elsewhere]}
        self.shared_scripts.update(self.script_of[a] for a in self.shared_addresses)
        for w in self.wallets:
            w.scripts = set(self.shared_scripts)
        self.observe()

    def matured_base(self):
        """The value of the base chain's coinbases (the shared key's) that
        are mature at the tip."""
        return 50 * COIN * min(self.chain.height - self.maturity, self.base_length)

    @property
    def a(self):
        return self.wallets[0]

    @property
    def b(self):
        return self.wallets[1]

    def branch(self, chain, height):
        self.branches += 1
        c = chain.fork(height, b"test branch %d" % self.branches)
        c.pay_to_key = lambda: ELSEWHERE_SCRIPT
        return c

    def fetch(self, txid, wallet):
        """The transaction from the test's record, else from the node."""
        if txid not in self.txs:
            self.txs[txid] = Tx(bytes.fromhex(wallet.rpc.getrawtransaction(txid)))
        return self.txs[txid]

    # -- the chain ------------------------------------------------------------
    def index_chain(self):
        """The main chain's transactions: height by txid, the spender of
        every outpoint the chain spends, the txids in chain order."""
        self.chain_height, self.spent_in_chain, self.chain_txids = self.index_blocks(self.chain.blocks)

    def index_blocks(self, blocks):
        heights, spent, txids = {}, {}, []
        for height, block in enumerate(blocks):
            for t in block.txs:
                txid = bb.hash_hex(t.txid)
                tx = self.txs.get(txid)
                if tx is None:
                    tx = self.txs[txid] = Tx(t.serialize())
                heights[txid] = height
                txids.append(txid)
                if not tx.coinbase:
                    for outpoint in tx.vin:
                        spent[outpoint] = txid
        return heights, spent, txids

    def block_time(self, branch, txs):
        """The earliest time a block on branch holding txs may have, moved up
        by at most the target spacing towards the clock (a long step keeps
        the target from hardening); waits while that lies more than 14 s
        ahead of the clock."""
        need = max([branch.tip.time + 1] + [t.time for t in txs])
        t = max(need, min(int(time.time()) + 10, branch.tip.time + bb.TARGET_SPACING))
        wait_until(lambda: time.time() + 14 >= t, timeout=60, what="the clock to reach the next block's time")
        return t

    def build(self, branch, txs):
        block = branch.build([BlockTx(t) for t in txs], time=self.block_time(branch, txs),
                             coinbase_value=bb.POW_SUBSIDY)
        return branch.append(block)

    def submit(self, block):
        for w in self.wallets:
            assert w.rpc.submitblock(block.serialize().hex()) is None, (w.name, block.hash_hex)

    def mine(self, txs):
        """A block on the tip holding txs, given to both nodes."""
        self.submit(self.build(self.chain, txs))
        self.settle()

    def reorganise(self, depth, rng=None, take=0.5, first=None):
        """A branch from depth blocks below the tip, given to both nodes:
        its first block holds first, or a random subset (each with
        probability take) of the pooled transactions that fit the chain at
        the fork; the rest are empty; blocks are added until it outweighs
        the main chain."""
        fork = self.chain.height - depth
        assert fork >= self.base_length
        branch = self.branch(self.chain, fork)
        first = list(first or [])
        if rng is not None:
            heights, spent, _ = self.index_blocks(branch.blocks)
            first = self.valid_subset(self.pooled(), rng, take, heights, spent, fork)
        lists = [first]
        while lists or branch.trust() <= self.chain.trust():
            self.submit(self.build(branch, lists.pop(0) if lists else []))
        self.chain = branch
        self.settle()

    def pooled(self):
        """The transactions of both pools, in the order the test met them
        (a parent before its children)."""
        pools = self.a.pool | self.b.pool
        return [tx for txid, tx in self.txs.items() if txid in pools]

    def settle(self):
        self.index_chain()
        for w in self.wallets:
            assert w.rpc.getbestblockhash() == self.chain.tip.hash_hex, w.name
        self.observe()

    def observe(self):
        for w in self.wallets:
            w.observe()

    def valid_subset(self, candidates, rng, take=0.5, heights=None, spent_chain=None, tip=None):
        """Transactions of candidates (in order) that one block on a chain
        (the main chain unless heights, spent_chain and tip describe another)
        may hold together, each taken with probability take: inputs unspent
        in that chain (a coinbase old enough) or outputs of an earlier one
        taken; no two spend the same output."""
        if heights is None:
            heights, spent_chain, tip = self.chain_height, self.spent_in_chain, self.chain.height
        height = tip + 1
        spent, created, chosen = set(), set(), []
        for tx in candidates:
            if tx.txid in heights or rng.random() >= take:
                continue
            ok = True
            for h, n in tx.vin:
                if (h, n) in spent or (h, n) in spent_chain:
                    ok = False
                elif h in heights:
                    parent = self.txs[h]
                    if n >= len(parent.vout) or (parent.coinbase and height - heights[h] < self.maturity):
                        ok = False
                elif h not in created:
                    ok = False
            if ok:
                spent.update(tx.vin)
                created.add(tx.txid)
                chosen.append(tx)
        return chosen


def p2pkh_script(address):
    """The pay-to-key-hash script of a Base58Check address."""
    n = 0
    for ch in address:
        n = n * 58 + bb.B58.index(ch)
    data = n.to_bytes(25, "big")
    return "76a914" + data[1:21].hex() + "88ac"


# ---------------------------------------------------------------------------
# The randomized model run

STEPS = ("pay", "pay", "pay", "block", "block", "reorganise", "rival", "restart", "clock")


def restart_keeps_the_pool(pair, w, sig, what):
    """Restarts w (stopped or killed); its pool must hold what it held
    before, as far as start-up can know it (Wallet.offerable_pool): the
    wallet records what its pool holds as it changes, so a kill keeps it
    too."""
    pair.observe()
    before = w.offerable_pool()
    w.restart(sig)
    pair.observe()
    after = w.offerable_pool()
    assert after == before, "%s %s: a restart changed the pool: lost %s, gained %s" % (
        w.name, what, sorted(before - after), sorted(after - before))


def outside_rival(pair, w, rng):
    """While w's clock is behind: a rival R of a payment P that w holds (R
    spends one of P's inputs that the chain or the pool holds, and pays a
    shared key, stamped by w's own clock, so that the pool takes it) enters w's
    pool from outside (sendrawtransaction). P is shut out at once, with what
    descends from it, and no balance form counts P's outputs beside R's (the
    model's check). False when w holds no such payment."""
    tip = pair.chain.tip.time
    candidates = []
    for t in sorted(w.last_held):
        if not w.from_me(pair.txs[t]):
            continue
        for h, n in pair.txs[t].vin:
            coin = pair.txs.get(h)
            # An output of the chain or the pool (so that the pool takes R)
            # stamped no later than the tip: R takes its input's stamp, which
            # the clock, running 15 s behind the tip, allows.
            if ((h in pair.chain_height or h in w.pool) and coin.vout[n][1] in w.scripts
                    and coin.vout[n][0] > 20000 and coin.time <= tip):
                candidates.append((h, n, coin.vout[n][0], coin.time))
    if not candidates:
        return False
    h, n, value, stamp = rng.choice(candidates)
    raw = bytes.fromhex(w.rpc.createrawtransaction([{"txid": h, "vout": n}],
                                                   {rng.choice(pair.shared_addresses): amount(value - 10000)}))
    # The stamp follows the version (4 bytes each).
    raw = raw[:4] + struct.pack("<I", stamp) + raw[8:]
    signed = w.rpc.signrawtransaction(raw.hex())
    assert signed["complete"] is True, signed
    txid = w.rpc.sendrawtransaction(signed["hex"])
    pair.fetch(txid, w)
    return True


def clock_back(pair, w, what, rng=None):
    """w makes a payment once the clock has passed the tip's time, then
    starts with its clock behind, so that the tip lies just within the
    15 s a block may lie ahead (a tip beyond that would be taken back at
    start-up) and the payment beyond what a transaction may: the pool
    refuses it for its time (a refusal of policy), with its children. The
    pending payments hold their coins (the model's check while skewed); a
    start with the right clock puts the pool back as it was. With rng, an
    outside rival of a held payment may enter the pool while skewed
    (outside_rival), and a payment N is then made; the start with the
    right clock (after a clean stop or a kill) then puts back the pool of
    the stop, the rival and N in it, with the held payments that the rival
    did not shut out: a record a pooled rival shut out stays so, and no
    answered payment leaves the pool. Returns how many known transactions
    were held while skewed, and whether an outside rival entered the
    pool."""
    tip = pair.chain.tip.time
    wait_until(lambda: time.time() >= tip + 8, timeout=60, what="the clock to pass the tip's time")
    balance, _ = w.check(what + " before the clock goes back")
    if balance > 2 * COIN:
        w.pay(pair.elsewhere, COIN)
    pair.observe()
    before = w.offerable_pool()
    w.pool_before_skew = before
    w.restart(clock_offset=min(-1, int(tip - 15 - time.time())))
    w.skewed = True
    try:
        pair.observe()
        w.check(what + " with the clock behind")
        held = len(w.last_held)
        rival = rng is not None and rng.random() < 0.5 and outside_rival(pair, w, rng)
        sig = signal.SIGTERM
        if rival:
            pair.observe()
            balance, coins = w.check(what + " with the clock behind and an outside rival of a held payment in the pool")
            payment_on_the_rival(pair, w, coins, rng)
            pair.observe()
            w.check(what + " with the clock behind, an outside rival and a payment after it")
            sig = rng.choice((signal.SIGTERM, signal.SIGKILL))
        # What the stop leaves: the pool, and the held records (the right
        # clock lets the pool take them).
        before = w.offerable_pool() | (before & w.last_held)
    finally:
        w.skewed = False
    w.restart(sig)
    pair.observe()
    after = w.offerable_pool()
    assert after == before, "%s %s: the pool after the clock came right: lost %s, gained %s" % (
        w.name, what, sorted(before - after), sorted(after - before))
    return held, rival


def payment_on_the_rival(pair, w, coins, rng):
    """While skewed, after an outside rival entered the pool: a payment of
    w from the coins the model counts that no held record made (a coin
    dated after the clock behind may still be refused: the answer names
    that). Returns the payment, or None."""
    value = sum(pair.txs[t].vout[n][0] for t, n in coins if t not in w.last_held)
    if value <= 4 * COIN:
        return None
    try:
        return w.pay(rng.choice(pair.shared_addresses + [pair.elsewhere]), value // 2 // 1000 * 1000)
    except Exception as e:
        if "dated" not in str(e) and "held by a payment" not in str(e):
            raise
        return None


def rival_back(pair, w, rng):
    """The other wallet's rival R of a pooled payment P of w (R spends one of
    P's confirmed inputs of a shared key, paying elsewhere) is confirmed,
    which kills P; then a reorganisation of one block, holding nothing,
    takes R's block away, so that R and P are both valid against the chain
    again and R, once in a block, comes back to the pools first. False
    when w has no such payment."""
    other = pair.b if w is pair.a else pair.a
    candidates = []
    for t in sorted(w.pool):
        for h, n in pair.txs[t].vin:
            if h in pair.chain_height and pair.txs[h].vout[n][1] in pair.shared_scripts:
                candidates.append((h, n, pair.txs[h].vout[n][0]))
    candidates = [c for c in candidates if c[2] > 20000]
    if not candidates:
        return False
    h, n, value = rng.choice(candidates)
    raw = other.rpc.createrawtransaction([{"txid": h, "vout": n}], {pair.elsewhere: amount(value - 10000)})
    signed = other.rpc.signrawtransaction(raw)
    assert signed["complete"] is True, signed
    r = Tx(bytes.fromhex(signed["hex"]))
    pair.txs[r.txid] = r
    pair.mine([r])
    pair.reorganise(1, first=[])
    return True


def run_model(env, steps, seed, log=print, tag=b"wallet model", network="regtest"):
    """steps random steps on a fresh pair (random.Random(seed)) of network:
    payments of either wallet, from its coins and its pending change, to
    someone else or to a shared key; blocks holding a random part of the
    two pools; reorganisations of 1 to 3 blocks whose first block holds a
    random part of the pools that fits the chain at the fork (none: a
    reorganisation without conflicts); a rival of a pooled payment
    confirmed and taken away again (rival_back); clean restarts and kills,
    also right after a reorganisation (a clean restart must keep the pool);
    a start with the clock behind (clock_back: a refusal of the pool's
    policy, which keeps the coins held), and while it runs behind, an
    outside rival of a held payment entering the pool (outside_rival).
    After every step, each wallet's balance and listing are compared with
    the model, its pool is checked against the chain, and a payment of its
    whole balance must be accepted. Returns the counts of the kinds of step
    taken."""
    import random
    rng = random.Random(seed)
    pair = Pair(env, tag=tag, network=network)
    counts = {}
    for step in range(steps):
        kind = rng.choice(STEPS)
        w = rng.choice(pair.wallets)
        if kind in ("reorganise", "rival") and pair.chain.height - 3 < pair.base_length:
            kind = "block"
        if kind == "rival" and not rival_back(pair, w, rng):
            kind = "block"
        what = "step %d (%s)" % (step, kind)
        if kind == "pay":
            balance, _ = w.check(what + " before paying")
            if balance > 4 * COIN:
                choice = rng.random()
                value = rng.randrange(COIN, balance // 3) // 1000 * 1000
                if choice < 0.5:
                    w.pay(pair.elsewhere, value)
                else:
                    w.pay(rng.choice(pair.shared_addresses), value)
                what += " by " + w.name
        elif kind == "block":
            txs = pair.valid_subset(pair.pooled(), rng, take=rng.choice((0.25, 0.5, 1.0)))
            pair.mine(txs)
            what += " holding %d" % len(txs)
        elif kind == "reorganise":
            pair.reorganise(rng.randint(1, 3), rng, take=rng.choice((0.0, 0.5, 1.0)))
        elif kind == "rival":
            what += " of a payment of " + w.name
        elif kind == "restart":
            sig = rng.choice((signal.SIGTERM, signal.SIGKILL))
            what += " of %s (%s)" % (w.name, "killed" if sig == signal.SIGKILL else "stopped")
            restart_keeps_the_pool(pair, w, sig, what)
        elif kind == "clock":
            what += " of %s" % w.name
            held, rival = clock_back(pair, w, what, rng)
            counts["held by the clock"] = counts.get("held by the clock", 0) + held
            if rival:
                counts["outside rival of a held payment"] = counts.get("outside rival of a held payment", 0) + 1
        if kind in ("reorganise", "rival") and rng.random() < 0.5:
            # Right after the switch, before anything else happens.
            sig = rng.choice((signal.SIGTERM, signal.SIGTERM, signal.SIGKILL))
            what += ", then a restart of %s (%s)" % (w.name, "killed" if sig == signal.SIGKILL else "stopped")
            restart_keeps_the_pool(pair, w, sig, what)
            counts["restart after a switch"] = counts.get("restart after a switch", 0) + 1
        counts[kind] = counts.get(kind, 0) + 1
        pair.observe()
        for wallet in pair.wallets:
            balance, coins = wallet.check(what)
            wallet.pay_all(balance, coins, what)
        pair.observe()
        if log:
            log("%s: balances %s" % (what, ", ".join(str(amount(wl.expected()[0])) for wl in pair.wallets)))
    for wallet in pair.wallets:
        wallet.check("at the end")
        assert wallet.rpc.checkwallet() == {"wallet check passed": True}, wallet.name
    for wallet in pair.wallets:
        assert wallet.node.stop() == 0
    return counts
