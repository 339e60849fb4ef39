"""Wallet payments that are valid against the chain but not in the pool
(walletpair.py's two nodes holding the same keys). After every chain event
the wallet offers its pending payments to the pool as start-up does, so
what it shows never changes with a restart; a payment in neither the chain
nor the pool holds no coin; and a rebroadcast announces only what the
node's own pool holds.

- A reorganisation without conflicts on the regression-test network, whose
  pool takes nothing back from the disconnected blocks (they lie below the
  checkpoints there): the wallet's payment goes back into the pool and its
  change counts, before and after a restart.
- On the test network, a rival Q of payment P (Q spends one of P's two
  coins) is confirmed, then a reorganisation takes Q's block away and puts
  Q back into the pool: P is refused there, and the other coin P spent is
  spendable again; a restart keeps Q in the pool, not P.
- A forced rebroadcast then announces Q and never P."""

import signal
import struct
import time

import blockbuilder as bb
import walletpair
from harness import cases
from test_wallet_conflicts import announced, rival

COIN = bb.COIN


def test_reorganisation_without_conflicts_puts_the_payment_back(env):
    pair = walletpair.Pair(env, tag=b"outside the pool, no conflict")
    a = pair.a
    balance, coins = a.check("at the start")
    assert balance == 5 * 50 * COIN, balance
    x = a.pay(pair.elsewhere, 20 * COIN)
    assert len(x.vin) == 1
    fee = walletpair.units(-a.rpc.gettransaction(x.txid)["fee"])
    pair.mine([x])
    # A branch from below x's block, its first block empty.
    pair.reorganise(1, first=[])
    assert x.txid not in pair.chain_height

    # By hand: the mature coins, of which x spent one, and x's change.
    expected = pair.matured_base() - 20 * COIN - fee
    for what, sig in (("after the reorganisation", None), ("after a clean restart", signal.SIGTERM),
                      ("after a kill", signal.SIGKILL)):
        if sig is not None:
            a.restart(sig)
        assert walletpair.units(a.rpc.getbalance()) == expected, (what, a.rpc.getbalance())
        assert a.rpc.gettransaction(x.txid)["confirmations"] == 0, what
        assert x.txid in a.rpc.getrawmempool(), what
        pair.observe()
        a.check(what)

    # The change is spendable: a payment that needs every coin.
    y = a.pay(pair.elsewhere, expected - 2 * COIN)
    assert x.txid in [h for h, _ in y.vin], y.vin
    pair.observe()
    balance, coins = a.check("at the end")
    assert a.pay_all(balance, coins, "at the end") is not None
    for w in pair.wallets:
        assert w.node.stop() == 0


def rival_brought_back(env, tag):
    """Test network: a's P pays 60 from two of a's five coins, c1 and c2; b's
    rival Q spends c1 and is confirmed; a reorganisation of one block takes
    Q's block away, and the pool takes Q back. Returns (pair, P, Q)."""
    pair = walletpair.Pair(env, tag=tag, network="testnet")
    a = pair.a
    balance, coins = a.check("at the start")
    assert balance == 5 * 50 * COIN and len(coins) == 5, (balance, coins)
    p = a.pay(pair.elsewhere, 60 * COIN)
    assert len(p.vin) == 2, p.vin
    q = rival(pair, p.vin[0], {pair.elsewhere: 50 * COIN - 1000})
    pair.txs[q.txid] = q
    pair.mine([q])
    assert p.txid not in a.pool
    pair.reorganise(1, first=[])
    assert q.txid not in pair.chain_height and p.txid not in pair.chain_height
    assert q.txid in a.pool and p.txid not in a.pool, (a.pool, p.txid, q.txid)
    return pair, p, q


def test_payment_shut_out_by_a_rival_holds_no_coin(env):
    pair, p, q = rival_brought_back(env, b"outside the pool, rival back")
    a = pair.a
    # By hand: every mature coin but c1, which Q spends (Q pays elsewhere).
    expected = pair.matured_base() - 50 * COIN
    for what in ("after the reorganisation", "after a clean restart"):
        assert walletpair.units(a.rpc.getbalance()) == expected, (what, a.rpc.getbalance())
        assert walletpair.units(a.rpc.getbalance("*", 0)) == expected, (what, a.rpc.getbalance("*", 0))
        assert a.rpc.gettransaction(p.txid)["confirmations"] == -1, what
        pool = a.rpc.getrawmempool()
        assert q.txid in pool and p.txid not in pool, (what, pool)
        assert a.rpc.checkwallet() == {"wallet check passed": True}, what
        pair.observe()
        a.check(what)
        if what == "after the reorganisation":
            a.restart()

    # Every coin, c2 among them: more than the balance without c2.
    n = a.pay(pair.elsewhere, expected - 2 * COIN)
    assert p.vin[1] in n.vin, (n.vin, p.vin)
    assert n.txid in a.rpc.getrawmempool()
    # A restart keeps the pool as it was: Q and the new payment, not P.
    a.restart(signal.SIGKILL)
    pool = a.rpc.getrawmempool()
    assert sorted(pool) == sorted([q.txid, n.txid]), (pool, q.txid, n.txid)
    pair.observe()
    balance, coins = a.check("after a kill")
    assert a.rpc.repairwallet() == {"wallet check passed": True}
    assert a.pay_all(balance, coins, "at the end") is not None
    for w in pair.wallets:
        assert w.node.stop() == 0


def test_rebroadcast_announces_only_what_the_pool_holds(env):
    pair, p, q = rival_brought_back(env, b"outside the pool, rebroadcast")
    a = pair.a
    for what in ("after the reorganisation", "after a clean restart"):
        heard = announced(a.node, q.txid)
        assert q.txid in heard and p.txid not in heard, (what, heard, p.txid)
        a.restart()
        pair.observe()
        assert q.txid in a.pool and p.txid not in a.pool, (what, a.pool)
    for w in pair.wallets:
        assert w.node.stop() == 0


def pay_on_change(pair, w, prev):
    """w's payment of one coin to someone else from prev's change alone,
    its own change to a shared address, sent through the raw commands."""
    n, (value, _) = next((i, out) for i, out in enumerate(prev.vout)
                         if out[1] != pair.script_of[pair.elsewhere])
    change = pair.shared_addresses[0]
    raw = w.rpc.createrawtransaction([{"txid": prev.txid, "vout": n}],
                                     {pair.elsewhere: walletpair.amount(COIN),
                                      change: walletpair.amount(value - COIN - 10 * bb.MIN_TX_FEE)})
    signed = w.rpc.signrawtransaction(raw)
    assert signed["complete"] is True, signed
    txid = w.rpc.sendrawtransaction(signed["hex"])
    return w.record_send(txid, {pair.script_of[pair.elsewhere]})


def test_restart_keeps_the_rival_whose_block_left_last(env):
    """Test network: a's chained payments P1..P4 (P1 from one coin c1, each
    on the change of the one before); a block b1 holds P1 and P2; a branch
    whose first block g1 (as high as b1) holds b's rival Q of c1 takes
    over; then a branch from below both, holding nothing. The chain puts Q
    back into the pool (g1 left last), P1..P4 stay outside it, shut out,
    holding nothing; a clean restart keeps it so, although a recorded P1
    before Q."""
    pair = walletpair.Pair(env, tag=b"outside the pool, left last", network="testnet")
    a = pair.a
    chain = [a.pay(pair.elsewhere, 10 * COIN)]
    assert len(chain[0].vin) == 1, chain[0].vin
    for _ in range(3):
        chain.append(pay_on_change(pair, a, chain[-1]))
    pair.mine(chain[:2])
    q = rival(pair, chain[0].vin[0], {pair.elsewhere: 50 * COIN - 1000})
    pair.txs[q.txid] = q
    pair.reorganise(1, first=[q])
    assert q.txid in pair.chain_height
    pair.reorganise(2, first=[])
    assert q.txid not in pair.chain_height and chain[0].txid not in pair.chain_height
    # By hand: every mature coin but c1, which Q spends (paying elsewhere).
    expected = pair.matured_base() - 50 * COIN
    for what in ("after the reorganisations", "after a clean restart"):
        pool = a.rpc.getrawmempool()
        assert q.txid in pool, (what, pool)
        assert not {p.txid for p in chain} & set(pool), (what, pool)
        assert walletpair.units(a.rpc.getbalance()) == expected, (what, a.rpc.getbalance())
        assert walletpair.units(a.rpc.getbalance("*", 0)) == expected, (what, a.rpc.getbalance("*", 0))
        assert a.rpc.gettransaction(chain[0].txid)["confirmations"] == -1, what
        pair.observe()
        a.check(what)
        if what == "after the reorganisations":
            a.restart()
    for w in pair.wallets:
        assert w.node.stop() == 0


def test_policy_refusal_keeps_the_coins(env):
    """Regression-test network: a's payment P and C, a payment on P's
    change, are pending when a starts with its clock two minutes behind:
    the pool refuses both for their time (a refusal of policy), which
    proves no conflict. They keep their coins: the balance forms and the
    listing are those of before, a payment made meanwhile spends neither
    P's coin nor its change, and with the clock right P and C are back in
    the pool, as is that payment."""
    pair = walletpair.Pair(env, tag=b"outside the pool, clock behind")
    a = pair.a
    p = a.pay(pair.elsewhere, 20 * COIN)
    c = pay_on_change(pair, a, p)
    pair.observe()
    before, _ = a.check("before the restart")
    listed_before = {(e["txid"], e["vout"]) for e in a.rpc.listunspent(0)}

    run_log = len(a.node.log())
    a.restart(clock_offset=walletpair.CLOCK_BEHIND)
    log = a.node.log()[run_log:]
    assert "nonstandard transaction: time-too-new" in log, "the pool did not refuse them for their time"
    pool = a.rpc.getrawmempool()
    assert p.txid not in pool and c.txid not in pool, pool
    assert walletpair.units(a.rpc.getbalance()) == before, (a.rpc.getbalance(), walletpair.amount(before))
    assert walletpair.units(a.rpc.getbalance("*", 0)) == before, a.rpc.getbalance("*", 0)
    assert {(e["txid"], e["vout"]) for e in a.rpc.listunspent(0)} == listed_before
    assert a.rpc.gettransaction(p.txid)["confirmations"] == 0
    assert a.rpc.checkwallet() == {"wallet check passed": True}
    assert "%s stays outside the pool (the relay policy" % p.txid in log
    a.skewed = True
    pair.observe()
    a.check("with the clock behind")
    a.skewed = False

    # A payment now: answered or refused, it spends nothing P or C spends.
    n = None
    try:
        n = a.pay(pair.elsewhere, 20 * COIN)
    except Exception as e:  # refused: its coins were those of a held payment's change
        env.note("payment with the clock behind refused: %s" % e)
    if n is not None:
        assert not set(n.vin) & (set(p.vin) | set(c.vin)), (n.vin, p.vin, c.vin)

    a.restart()
    pool = a.rpc.getrawmempool()
    assert p.txid in pool and c.txid in pool, pool
    for t in [p, c] + ([n] if n is not None else []):
        assert t.txid in pool, (t.txid, pool)
        assert a.rpc.gettransaction(t.txid)["confirmations"] == 0
    pair.observe()
    balance, coins = a.check("with the clock right")
    assert a.pay_all(balance, coins, "at the end") is not None
    for w in pair.wallets:
        assert w.node.stop() == 0


PASSPHRASE = "a pass phrase"


def held_chain_shut_out_by_an_outside_rival(env, tag, locked):
    """Regression-test network: a's chained payments P1..P3 (P1 from one
    coinbase c1, each on the change of the one before) are pending when a
    starts with its clock behind, so that the pool refuses them for their
    time; R, a rival of P1 spending c1 and paying a shared key, enters the
    pool from outside (sendrawtransaction), which shuts P1..P3 out; N, a
    payment of a's whole balance then, is answered and pooled. With locked,
    a's wallet is encrypted and locked at every start. Returns (pair, P1..P3,
    R, N, the balance N left)."""
    pair = walletpair.Pair(env, tag=tag)
    a = pair.a
    if locked:
        assert "wallet encrypted" in a.rpc.encryptwallet(PASSPHRASE)
        assert a.node.process.wait(60, "a to stop after its encryption") == 0
        a.rpc.close()
        a.start()
        assert a.rpc.walletpassphrase(PASSPHRASE, 600) is None
    tip = pair.chain.tip.time
    walletpair.wait_until(lambda: time.time() >= tip + 8, timeout=60, what="the clock to pass the tip's time")
    chain = [a.pay(pair.elsewhere, 10 * COIN)]
    assert len(chain[0].vin) == 1, chain[0].vin
    for _ in range(2):
        chain.append(pay_on_change(pair, a, chain[-1]))
    pair.observe()
    assert {p.txid for p in chain} <= a.pool

    run_log = len(a.node.log())
    a.restart(clock_offset=min(-1, int(tip - 15 - time.time())))
    assert "nonstandard transaction: time-too-new" in a.node.log()[run_log:], "the clock did not hold them"
    pool = a.rpc.getrawmempool()
    assert not {p.txid for p in chain} & set(pool), pool
    assert a.rpc.gettransaction(chain[0].txid)["confirmations"] == 0

    # R: c1 to a shared key, stamped as c1 (the clock behind allows that).
    c1 = chain[0].vin[0]
    coin = pair.txs[c1[0]]
    raw = bytes.fromhex(a.rpc.createrawtransaction([{"txid": c1[0], "vout": c1[1]}],
                                                   {pair.shared_addresses[1]: walletpair.amount(50 * COIN - 1000)}))
    raw = raw[:4] + struct.pack("<I", coin.time) + raw[8:]
    signed = pair.b.rpc.signrawtransaction(raw.hex())
    assert signed["complete"] is True, signed
    r_txid = a.rpc.sendrawtransaction(signed["hex"])
    r = pair.fetch(r_txid, a)
    for p in chain:
        assert a.rpc.gettransaction(p.txid)["confirmations"] == -1, p.txid
    balance = walletpair.units(a.rpc.getbalance())
    if locked:
        assert a.rpc.walletpassphrase(PASSPHRASE, 600) is None
    n = a.pay(pair.shared_addresses[0], balance - 10 * bb.MIN_TX_FEE)
    assert n.txid in a.rpc.getrawmempool()
    assert r.txid in a.rpc.getrawmempool()
    if locked:
        assert a.rpc.walletlock() is None
    left = walletpair.units(a.rpc.getbalance())
    return pair, chain, r, n, left


@cases(("plain", False), ("locked", True))
def test_restart_keeps_an_outside_rival_and_the_payment_answered_on_it(env, locked):
    """The pool at the stop comes back at the start: R and N pooled, P1..P3
    shut out (a record a pooled rival shut out stays so while the rival is
    pooled), the balance that of before, after a clean restart and after a
    kill, with the right clock."""
    pair, chain, r, n, left = held_chain_shut_out_by_an_outside_rival(
        env, b"outside the pool, outside rival, %s" % (b"locked" if locked else b"plain"), locked)
    a = pair.a
    for what, sig in (("a clean restart", signal.SIGTERM), ("a kill", signal.SIGKILL)):
        a.restart(sig)
        pool = a.rpc.getrawmempool()
        assert r.txid in pool and n.txid in pool, (what, pool, r.txid, n.txid)
        assert not {p.txid for p in chain} & set(pool), (what, pool)
        for p in chain:
            assert a.rpc.gettransaction(p.txid)["confirmations"] == -1, (what, p.txid)
        assert a.rpc.gettransaction(n.txid)["confirmations"] == 0, what
        assert walletpair.units(a.rpc.getbalance()) == left, (what, a.rpc.getbalance(), walletpair.amount(left))
        assert a.rpc.checkwallet() == {"wallet check passed": True}, what
        pair.observe()
        a.check("after " + what)
    for w in pair.wallets:
        assert w.node.stop() == 0


def test_held_answer_names_the_refusal_recorded(env):
    """Regression-test network: a's payment P is refused for its time at a
    start with the clock behind. Once the clock has passed P's time, and
    before the next offer, a payment that needs P's change is answered
    with the rule that holds P ("time-too-new"), not a guess at the policy
    asked again; a rebroadcast's offer then takes P."""
    pair = walletpair.Pair(env, tag=b"outside the pool, held answer")
    a = pair.a
    tip = pair.chain.tip.time
    walletpair.wait_until(lambda: time.time() >= tip + 8, timeout=60, what="the clock to pass the tip's time")
    p = a.pay(pair.elsewhere, 10 * COIN)
    pair.observe()
    balance, _ = a.check("before the restart")
    # Behind by enough that P's time lies beyond the 15 s ahead that the
    # pool allows for about 10 s after the restart, and the tip within
    # them (P was made 8 s after it, at the least).
    offset = min(-1, int(p.time - 15 - time.time()) - 10)
    assert offset >= tip - 15 - time.time(), (offset, tip, p.time)
    run_log = len(a.node.log())
    a.restart(clock_offset=offset)
    assert "nonstandard transaction: time-too-new" in a.node.log()[run_log:], "the clock did not hold P"
    assert p.txid not in a.rpc.getrawmempool()
    # The node's clock allows P's time from then on (15 s ahead).
    walletpair.wait_until(lambda: time.time() + offset + 15 >= p.time + 2, timeout=60,
                          what="the node's clock to allow P's time")
    try:
        a.rpc.sendtoaddress(pair.elsewhere, walletpair.amount(balance - 2 * COIN))
        assert False, "a payment that needs P's change was answered"
    except Exception as e:
        text = str(e)
    assert "does not take yet: time-too-new" in text, text
    a.rpc.resendtx()
    assert p.txid in a.rpc.getrawmempool()
    for w in pair.wallets:
        assert w.node.stop() == 0


def test_payment_refused_for_good_holds_no_coin(env):
    """Regression-test network: X, a payment from one of a's coins with
    change to a shared key and an output of no value (which no pool of
    this node takes: "dust"), is confirmed; a reorganisation takes its
    block away (this network's pool takes nothing back). The pool refuses
    X for good: X holds nothing, its coin is spendable again, and the
    balance and the answers agree (a payment of the whole balance goes),
    also after a restart."""
    pair = walletpair.Pair(env, tag=b"outside the pool, refused for good")
    a = pair.a
    balance, coins = a.check("at the start")
    c1 = coins[0]
    raw = bytes.fromhex(a.rpc.createrawtransaction(
        [{"txid": c1[0], "vout": c1[1]}],
        {pair.shared_addresses[1]: walletpair.amount(20 * COIN), pair.elsewhere: walletpair.amount(1)}))
    # The two pay-to-key-hash outputs (8 bytes of value, 26 of script) end
    # before the lock time and the empty comment: the one of value 1 made 0.
    assert raw[-1] == 0, raw.hex()
    outputs = [len(raw) - 5 - 34 * k for k in (2, 1)]
    at = [o for o in outputs if raw[o:o + 8] == struct.pack("<q", 1)]
    assert len(at) == 1, raw.hex()
    raw = raw[:at[0]] + struct.pack("<q", 0) + raw[at[0] + 8:]
    signed = a.rpc.signrawtransaction(raw.hex())
    assert signed["complete"] is True, signed
    x = walletpair.Tx(bytes.fromhex(signed["hex"]))
    pair.txs[x.txid] = x
    pair.mine([x])
    assert x.txid in pair.chain_height
    pair.reorganise(1, first=[])
    assert x.txid not in pair.chain_height
    log = a.node.log()
    assert "nonstandard transaction: dust" in log, "the pool did not refuse X for its output"
    # By hand: every mature coin, c1 among them.
    expected = pair.matured_base()
    for what in ("after the reorganisation", "after a restart"):
        assert x.txid not in a.rpc.getrawmempool(), what
        assert a.rpc.gettransaction(x.txid)["confirmations"] == -1, what
        assert walletpair.units(a.rpc.getbalance()) == expected, (what, a.rpc.getbalance())
        assert walletpair.units(a.rpc.getbalance("*", 0)) == expected, (what, a.rpc.getbalance("*", 0))
        assert (c1[0], c1[1]) in {(e["txid"], e["vout"]) for e in a.rpc.listunspent(0)}, what
        if what == "after the reorganisation":
            a.restart()
    n = a.pay(pair.elsewhere, expected - 2 * COIN)
    assert c1 in n.vin, (n.vin, c1)
    assert n.txid in a.rpc.getrawmempool()
    for w in pair.wallets:
        assert w.node.stop() == 0


def test_restart_after_a_switch_keeps_the_payment_pooled_at_the_stop(env):
    """Test network: X, a payment from someone else's coin e to a shared key,
    is confirmed; C, a's payment from X's output and a coin c2, is pooled. A
    switch whose first block holds X', someone else's rival of X, kills X
    and C; N, a payment of a's whole balance, spends c2. A second switch
    takes X' away: the chain puts X' back into the pool, which shuts X out
    and C with it. A restart then loses X' (it is not the wallet's), so X
    goes back into the pool, but N, pooled at the stop, keeps its place:
    C, which a block never held, stays shut out."""
    pair = walletpair.Pair(env, tag=b"outside the pool, pooled at the stop", network="testnet")
    a = pair.a
    # A coinbase of someone else's key, mature.
    first = pair.chain.height + 1
    while pair.chain.height - first + 1 <= pair.maturity:
        pair.mine([])
    e = pair.chain.coinbase_coin(first)
    # Not before e, nor ahead of the clock (the pool takes X' back).
    stamp = max(pair.chain.blocks[first].time, min(pair.chain.tip.time, int(time.time())))

    def from_e(outputs, comment):
        tx = bb.Transaction([bb.TxIn(e.outpoint)], [bb.TxOut(v, bytes.fromhex(s_)) for v, s_ in outputs],
                            stamp, comment=comment)
        bb.sign_pay_to_pubkey(tx, 0, walletpair.ELSEWHERE, e.script)
        t = walletpair.Tx(tx.serialize())
        pair.txs[t.txid] = t
        return t

    shared = pair.script_of[pair.shared_addresses[0]]
    x = from_e([(20 * COIN, shared), (e.value - 20 * COIN - 10 * bb.MIN_TX_FEE, walletpair.ELSEWHERE_SCRIPT.hex())],
               b"X")
    x_rival = from_e([(e.value - 10 * bb.MIN_TX_FEE, walletpair.ELSEWHERE_SCRIPT.hex())], b"X'")
    pair.mine([x])
    assert x.txid in a.known, "the wallet did not record X"
    _, coins = a.check("after X")
    c2 = next(c for c in coins if c[0] != x.txid)
    raw = a.rpc.createrawtransaction([{"txid": x.txid, "vout": 0}, {"txid": c2[0], "vout": c2[1]}],
                                     {pair.elsewhere: walletpair.amount(20 * COIN + pair.txs[c2[0]].vout[c2[1]][0]
                                                                        - 10 * bb.MIN_TX_FEE)})
    signed = a.rpc.signrawtransaction(raw)
    assert signed["complete"] is True, signed
    c = a.record_send(a.rpc.sendrawtransaction(signed["hex"]), {pair.script_of[pair.elsewhere]})
    pair.observe()

    pair.reorganise(1, first=[x_rival])
    assert x_rival.txid in pair.chain_height and x.txid not in pair.chain_height
    balance, coins = a.check("after the first switch")
    n = a.pay_all(balance, coins, "after the first switch")
    assert c2 in n.vin, (n.vin, c2)
    height_of_rival = pair.chain_height[x_rival.txid]
    pair.reorganise(pair.chain.height - height_of_rival + 1, first=[])
    assert x_rival.txid not in pair.chain_height
    pool = a.rpc.getrawmempool()
    assert x_rival.txid in pool and n.txid in pool, (pool, x_rival.txid, n.txid)
    assert x.txid not in pool and c.txid not in pool, pool
    balance, _ = a.check("after the second switch")

    a.restart()
    pool = a.rpc.getrawmempool()
    assert n.txid in pool, ("the answered payment left the pool", pool, n.txid)
    assert x.txid in pool and c.txid not in pool and x_rival.txid not in pool, (pool, x.txid, c.txid)
    assert a.rpc.gettransaction(c.txid)["confirmations"] == -1
    pair.observe()
    a.check("after the restart")
    for w in pair.wallets:
        assert w.node.stop() == 0


def test_start_with_the_clock_behind_keeps_out_a_record_the_held_rival_shut_out(env):
    """Regression-test network: R, a rival of a's payment P (R spends P's
    coin, dated 20 s after P), is mined, and a switch takes its block away:
    the offer that follows pools R, once in a block, and shuts P out. A
    start with the clock between the two times: the pool refuses R for its
    time, and P stays shut out, since R, pooled at the stop, claims the coin
    first (taking P would leave R refused for good once the clock is
    right). With the clock right R is pooled again and P still shut out."""
    pair = walletpair.Pair(env, tag=b"outside the pool, held rival first")
    a = pair.a
    p = a.pay(pair.elsewhere, 10 * COIN)
    assert len(p.vin) == 1, p.vin
    c1 = p.vin[0]
    value = pair.txs[c1[0]].vout[c1[1]][0]
    raw = bytes.fromhex(pair.b.rpc.createrawtransaction([{"txid": c1[0], "vout": c1[1]}],
                                                        {pair.elsewhere: walletpair.amount(value - 10000)}))
    raw = raw[:4] + struct.pack("<I", p.time + 20) + raw[8:]
    signed = pair.b.rpc.signrawtransaction(raw.hex())
    assert signed["complete"] is True, signed
    r = walletpair.Tx(bytes.fromhex(signed["hex"]))
    pair.txs[r.txid] = r
    pair.mine([r])
    pair.reorganise(1, first=[])
    pool = a.rpc.getrawmempool()
    assert r.txid in pool and p.txid not in pool, (pool, r.txid, p.txid)
    assert a.rpc.gettransaction(p.txid)["confirmations"] == -1
    assert pair.chain.tip.time <= p.time, "the tip lies beyond the clock behind"

    # The clock 7 s behind P's time: the pool takes what is dated up to
    # 15 s ahead, so P would pass and R not (until 12 s of start-up).
    run_log = len(a.node.log())
    a.restart(clock_offset=min(-1, int(p.time - 7 - time.time())))
    log = a.node.log()[run_log:]
    assert "nonstandard transaction: time-too-new" in log, "the clock did not hold R"
    pool = a.rpc.getrawmempool()
    assert r.txid not in pool, pool
    assert p.txid not in pool, ("a start with the clock behind took back what the pool held", pool)
    assert a.rpc.gettransaction(p.txid)["confirmations"] == -1
    assert a.rpc.checkwallet() == {"wallet check passed": True}

    a.restart()
    pool = a.rpc.getrawmempool()
    assert r.txid in pool and p.txid not in pool, (pool, r.txid, p.txid)
    assert a.rpc.gettransaction(p.txid)["confirmations"] == -1
    pair.observe()
    a.check("with the clock right")
    for w in pair.wallets:
        assert w.node.stop() == 0
