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
