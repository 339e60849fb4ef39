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

import blockbuilder as bb
import walletpair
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
