"""A salvage that loses pending payments: the balance forms still agree with
the chain and the pool.

A wallet of many keys, paid by the chain, makes pending payments (some on
the change of others; a block holds the first ones), and is stopped; a
page of its file that holds records of pending payments is zeroed. The
start that follows salvages the file and rescans; the pool went with the
restart, and the payments of the zeroed page are gone for good. Then
getbalance, getbalance "*" 0 and listunspent 0 must agree with the model:
the outputs to the wallet's scripts of the chain's transactions and of the
pool's (asked of the node with getrawmempool and getrawtransaction), less
what the chain and the pool spend. A kept payment whose parent was lost
(in neither the wallet, the chain nor the pool) cannot be offered: it
counts in no balance form, is listed by no listing (listtransactions
included), holds none of its coins, and the log names it. checkwallet is
clean, the next start shows the same, and a payment of the whole balance
is accepted.

The model's inputs come from the chain the test built and the pool, never
from the wallet's balances; the wallet is asked only which records it kept
(gettransaction) and, before the damage, for payments."""

import os
import random
import time

import blockbuilder as bb
import walletpair as wp
from harness import RPCError, cases, wait_until

COIN = bb.COIN
KEYS = 200
PAYMENTS = 40
PER_BLOCK = 10
FEE = 10000
ELSEWHERE = bb.Key(0x5A17A6E)
WAITING_TEXT = "waits for a parent in neither the wallet, the main chain nor the pool"


def payment_value(i):
    return 4 * COIN + i * 1000


def chain():
    """Coinbases to anyone (OP_1) until they mature, then blocks of
    PER_BLOCK payments of payment_value(i) to wallet key i, each block
    splitting a matured coinbase first."""
    def build():
        keys = bb.wallet_keys(KEYS)
        net = bb.network("regtest")
        blocks = net.maturity + PAYMENTS // PER_BLOCK
        c = bb.Chain("regtest", start_time=int(time.time()) - (blocks + 40) * bb.TARGET_SPACING,
                     tag=b"salvage pending")
        anyone = bytes([bb.OP_1])
        c.pay_to_key = lambda: anyone
        c.extend(net.maturity)
        for b in range(PAYMENTS // PER_BLOCK):
            when = c.next_time()
            coin = c.coinbase_coin(b + 1)
            share = (coin.value - bb.MIN_TX_FEE) // PER_BLOCK
            split = bb.Transaction([bb.TxIn(coin.outpoint)], [bb.TxOut(share, anyone)] * PER_BLOCK, when)
            c.remember(split)
            txs = [split]
            for n in range(PER_BLOCK):
                i = b * PER_BLOCK + n
                tx = bb.Transaction([bb.TxIn(split.outpoint(n))],
                                    [bb.TxOut(payment_value(i), bb.pay_to_pubkey(keys[i].pubkey))], when)
                c.remember(tx)
                txs.append(tx)
            c.add(txs, time=when)
        return c
    return bb.cached(("salvage pending chain", KEYS, PAYMENTS), build)


class Scenario:
    """The node, the chain it follows (the test's blocks), the wallet's
    scripts and the transactions the wallet made."""

    def __init__(self, env):
        self.env = env
        self.chain = chain().fork(chain().height, b"salvage pending branch")
        self.chain.pay_to_key = lambda: bytes([bb.OP_1])
        self.txs = {}
        self.chain_txids()
        self.scripts = {bb.pay_to_pubkey(k.pubkey).hex() for k in bb.wallet_keys(KEYS)}
        self.made = []  # txids the wallet made, in order
        node = self.node = env.node()
        bb.wallet_file_with_keys(node, bb.wallet_keys(KEYS))
        path = bb.write_import_file(env.path("chain.dat"), self.chain.net, self.chain.blocks[1:])
        run = bb.Run(node, "-staking=0", imports=[path]).wait_ready(120)
        run.wait_imported()
        node.wait_for_rpc()
        self.elsewhere = node.rpc.validatepubkey(ELSEWHERE.pubkey.hex())["address"]

    @property
    def rpc(self):
        return self.node.rpc

    def chain_txids(self):
        txids = set()
        for block in self.chain.blocks:
            for t in block.txs:
                txid = bb.hash_hex(t.txid)
                if txid not in self.txs:
                    self.txs[txid] = wp.Tx(t.serialize())
                txids.add(txid)
        return txids

    def own_address(self):
        address = self.rpc.getnewaddress()
        self.scripts.add(wp.p2pkh_script(address))
        return address

    def record(self, txid, destination=None):
        tx = wp.Tx(bytes.fromhex(self.rpc.getrawtransaction(txid)))
        self.txs[txid] = tx
        if destination is not None:
            # sendtoaddress: every output but the payment is change.
            dest = wp.p2pkh_script(destination)
            self.scripts.update(s for _, s in tx.vout if s != dest)
        self.made.append(txid)

    def pay(self, rng):
        """One payment: a raw one spending a pending output of the wallet
        (with a confirmed coin now and then) into a payment elsewhere and
        one or two outputs of its own, or a sendtoaddress."""
        pending = [u for u in self.rpc.listunspent(0) if u["confirmations"] == 0]
        if pending and rng.random() < 0.7:
            inputs = [rng.choice(pending)]
            if rng.random() < 0.4:
                inputs.append(rng.choice(self.rpc.listunspent(1)))
            total = sum(wp.units(u["amount"]) for u in inputs)
            if total < 4 * FEE:
                return
            paid = rng.randrange(FEE, total // 2) // 1000 * 1000
            outputs = {self.elsewhere: wp.amount(paid)}
            rest = total - paid - FEE
            if rng.random() < 0.3:
                outputs[self.own_address()] = wp.amount(rest // 2)
                rest -= rest // 2
            outputs[self.own_address()] = wp.amount(rest)
            raw = self.rpc.createrawtransaction([{"txid": u["txid"], "vout": u["vout"]} for u in inputs], outputs)
            signed = self.rpc.signrawtransaction(raw)
            assert signed["complete"] is True, signed
            self.record(self.rpc.sendrawtransaction(signed["hex"]))
        else:
            to = self.elsewhere if rng.random() < 0.6 else self.own_address()
            value = rng.randrange(COIN // 2, 3 * COIN) // 1000 * 1000
            self.record(self.rpc.sendtoaddress(to, wp.amount(value)), to)

    def mine_pool(self):
        """A block holding the whole pool, parents first."""
        pool = set(self.rpc.getrawmempool())
        order, done = [], set()
        while len(order) < len(pool):
            for t in sorted(pool - done):
                if all(h not in pool or h in done for h, _ in self.txs[t].vin):
                    order.append(t)
                    done.add(t)
        txs = [self.txs[t] for t in order]
        when = max([self.chain.tip.time + 1] + [t.time for t in txs])
        wait_until(lambda: time.time() + 14 >= when, timeout=60, what="the clock to reach the block's time")
        block = self.chain.build([wp.BlockTx(t) for t in txs], time=when, coinbase_value=bb.POW_SUBSIDY)
        self.chain.append(block)
        assert self.rpc.submitblock(block.serialize().hex()) is None
        assert self.rpc.getbestblockhash() == block.hash_hex
        assert self.rpc.getrawmempool() == []

    def model(self, pool):
        """(balance, listing) by the chain and the pool: the outputs to the
        wallet's scripts of their transactions that neither spends."""
        places = self.chain_txids() | set(pool)
        for t in pool:
            if t not in self.txs:
                self.txs[t] = wp.Tx(bytes.fromhex(self.rpc.getrawtransaction(t)))
        spent = set()
        for t in places:
            if not self.txs[t].coinbase:
                spent.update(self.txs[t].vin)
        listing = {}
        for t in places:
            for n, (value, script) in enumerate(self.txs[t].vout):
                if script in self.scripts and (t, n) not in spent:
                    listing[(t, n)] = value
        return sum(listing.values()), set(listing)

    def forms(self):
        unspent = self.rpc.listunspent(0)
        return (wp.units(self.rpc.getbalance()), wp.units(self.rpc.getbalance("*", 0)),
                sum(wp.units(u["amount"]) for u in unspent), {(u["txid"], u["vout"]) for u in unspent})

    def check(self, what):
        pool = self.rpc.getrawmempool()
        balance, listing = self.model(pool)
        got, flows, listed, got_listing = self.forms()
        assert (got, flows, listed) == (balance, balance, balance), (
            "%s: getbalance %s, getbalance \"*\" 0 %s, listunspent 0 %s; the chain and the pool give %s; "
            "listed and not in the model %s; in the model and not listed %s; checkwallet %s"
            % (what, wp.amount(got), wp.amount(flows), wp.amount(listed), wp.amount(balance),
               sorted(got_listing - listing), sorted(listing - got_listing), self.rpc.checkwallet()))
        assert got_listing == listing, what
        assert self.rpc.checkwallet() == {"wallet check passed": True}, what
        return balance


def page_size(path):
    with open(path, "rb") as f:
        return int.from_bytes(f.read(24)[20:24], "little")


def leaf_keys(data, size):
    """{page number: the keys its index names} of every leaf page of a
    btree file: a page header of 26 bytes (the entry count at 20, the page
    type at 25, 5 for a leaf), then one 2-byte offset per entry, keys and
    data alternating; an item is its length (2 bytes), its type (1 for
    plain bytes) and the bytes."""
    pages = {}
    for page in range(1, len(data) // size):
        p = data[page * size:(page + 1) * size]
        if p[25] != 5:
            continue
        entries = int.from_bytes(p[20:22], "little")
        keys = []
        for i in range(0, entries, 2):
            at = int.from_bytes(p[26 + 2 * i:28 + 2 * i], "little")
            if at + 3 > size or p[at + 2] != 1:
                continue
            length = int.from_bytes(p[at:at + 2], "little")
            keys.append(bytes(p[at + 3:at + 3 + length]))
        pages[page] = keys
    return pages


def record_pages(path, txids):
    """{page number: txids whose "tx" record the page's index names and
    whose key bytes occur nowhere else in the file (no stale copy the
    salvage could take back)}, of the pages that hold "tx" records alone
    (the loss of other kinds, keys above all, is not what this test is
    about)."""
    with open(path, "rb") as f:
        data = f.read()
    size = page_size(path)
    wanted = {b"\x02tx" + bytes.fromhex(t)[::-1]: t for t in txids}
    pages = {}
    for page, keys in leaf_keys(data, size).items():
        if not all(key.startswith(b"\x02tx") for key in keys):
            continue
        for key in keys:
            if key in wanted and data.count(key) == 1:
                pages.setdefault(page, set()).add(wanted[key])
    return pages


def zero_page(path, page):
    size = page_size(path)
    with open(path, "r+b") as f:
        f.seek(page * size)
        f.write(bytes(size))


def lose_a_page_of_pending_payments(env, seed, payments):
    rng = random.Random(seed)
    s = Scenario(env)
    for i in range(payments):
        s.pay(rng)
        if i == payments // 3:
            s.mine_pool()
    before = s.check("before the damage")
    pending = set(s.rpc.getrawmempool())
    assert len(pending) >= payments // 3, pending
    assert s.node.stop() == 0
    s.rpc.close()

    path = os.path.join(s.node.net_dir, "wallet.dat")
    pages = record_pages(path, pending)
    # Mostly a page whose loss leaves a kept payment waiting for a lost
    # parent, when there is one.
    def orphans(page):
        lost = pages[page]
        return [t for t in pending - lost if any(h in lost for h, _ in s.txs[t].vin)]
    candidates = sorted(pages)
    assert candidates, "every pending record has a stale copy in the file"
    waiting_pages = [p for p in candidates if orphans(p)]
    page = rng.choice(waiting_pages if waiting_pages and rng.random() < 0.7 else candidates)
    env.note("seed %d: %d pending, pages %s, zeroing page %d (%d pending records, %d orphans)"
             % (seed, len(pending), {p: len(v) for p, v in pages.items()}, page, len(pages[page]),
                len(orphans(page))))
    zero_page(path, page)

    run = bb.Run(s.node, "-staking=0").wait_ready(120)
    s.node.wait_for_rpc()
    log = run.log()
    assert "Salvage(aggressive) found " in log, log
    assert "rescanning the chain" in log, log
    # The zeroed page held no key: the model's scripts are all the
    # wallet's still.
    assert all(s.rpc.validatepubkey(k.pubkey.hex())["ismine"] for k in bb.wallet_keys(KEYS))
    kept = set()
    for t in s.made:
        try:
            s.rpc.gettransaction(t)
            kept.add(t)
        except RPCError:
            pass
    lost = pending - kept
    assert lost, "the zeroed page held no pending record the salvage lost"
    pool = set(s.rpc.getrawmempool())
    chain_txids = s.chain_txids()
    # Kept payments outside the chain and the pool wait for a lost parent
    # (or for one that waits).
    waiting = {t for t in kept if t not in pool and t not in chain_txids}
    after = s.check("after the salvage (lost %d, waiting %d)" % (len(lost), len(waiting)))
    for t in waiting:
        assert any(h in lost or h in waiting for h, _ in s.txs[t].vin), t
        assert any(t in line and WAITING_TEXT in line for line in log.splitlines()), (t, log)
    # A waiting payment is listed whole or not at all; by its rule not at
    # all: no "send" line of a sum that no balance lost.
    listed = {e["txid"] for e in s.rpc.listtransactions("*", 100000) if "txid" in e}
    assert not (waiting & listed), sorted(waiting & listed)
    env.note("seed %d: balance %s before, %s after; %d lost, %d waiting"
             % (seed, wp.amount(before), wp.amount(after), len(lost), len(waiting)))

    # The next start shows the same.
    assert s.node.stop() == 0
    s.rpc.close()
    bb.Run(s.node, "-staking=0").wait_ready(120)
    s.node.wait_for_rpc()
    assert s.check("at the start after") == after

    # The coins the lost and the waiting payments spent are spendable.
    fee = 1000 * (1 + (100 + 180 * len(s.rpc.listunspent(0))) // 1000)
    s.record(s.rpc.sendtoaddress(s.elsewhere, wp.amount(after - fee)), s.elsewhere)
    assert s.made[-1] in s.rpc.getrawmempool()
    s.check("after a payment of the whole balance")
    assert s.node.stop() == 0
    return len(waiting)


@cases(*[("seed-%d" % seed, seed) for seed in range(1, 9)])
def test_balance_forms_agree_after_losing_pending_payments(env, seed):
    lose_a_page_of_pending_payments(env, seed, 24)
