"""Two nodes whose wallets hold the same keys (walletpair.py): node a pays P
from all of its coins and C on P's change; node b spends one of P's coins in
a rival R, which a block the test builds confirms (directly, or through a
reorganisation away from a block holding P). Then P and C are dead: they
leave a's pool, the coins P spent besides R's come back, the balance and
the listing are the model's, nothing relays P or C (counted with the tests'
own wire peer at each rebroadcast), and so it stays across a clean restart
and a kill. A payment to a that its sender double-spends in a block is no
longer listed or counted as received. A payment of the whole balance is
accepted at the end."""

import signal

import blockbuilder as bb
import walletpair
import wirepeer as wp
from harness import wait_until

COIN = bb.COIN


def rival(pair, outpoint, outputs):
    """b's raw transaction spending outpoint, paying outputs (address to
    base units), signed by b's wallet and in b's pool."""
    rpc = pair.b.rpc
    raw = rpc.createrawtransaction([{"txid": outpoint[0], "vout": outpoint[1]}],
                                   {a: walletpair.amount(v) for a, v in outputs.items()})
    signed = rpc.signrawtransaction(raw)
    assert signed["complete"] is True, signed
    return walletpair.Tx(bytes.fromhex(signed["hex"]))


def announced(node, live):
    """The transactions a fresh peer hears of at a forced rebroadcast,
    once the announcement of live has arrived."""
    seen = set()

    def read(payload):
        seen.update(bb.hash_hex(h) for t, h in wp.read_inv(payload) if t == wp.MSG_TX)

    with wp.WirePeer(node) as peer:
        peer.handshake()
        peer.sync()
        peer.take("inv")
        node.rpc.resendtx()

        def heard():
            try:
                read(peer.wait_for("inv", timeout=0.5))
            except AssertionError:
                pass
            return live in seen
        wait_until(heard, what="the rebroadcast of a live payment")
        peer.sync()
        for payload in peer.take("inv"):
            read(payload)
    return seen


def pay_p_and_c(pair):
    """P: all five mature coins but 10 to elsewhere; C: 5 of P's change."""
    a = pair.a
    balance, coins = a.check("at the start")
    assert balance == 5 * 50 * COIN and len(coins) == 5, (balance, coins)
    p = a.pay(pair.elsewhere, balance - 10 * COIN)
    assert sorted(p.vin) == sorted(coins)
    c = a.pay(pair.elsewhere, 5 * COIN)
    assert c.vin == [(p.txid, n) for n, (_, s) in enumerate(p.vout) if s in a.scripts]
    pair.observe()
    return p, c


def check_dead(pair, p, c, live, what):
    """P and its child C are dead (out of the pool, never announced again
    beside the live payment) and a's coins and balance follow."""
    a = pair.a
    pair.observe()
    assert p.txid not in a.pool and c.txid not in a.pool, what
    # By hand: the four coins P spent besides R's are a's again (the live
    # payment may have spent one); the model says the rest.
    balance, coins = a.check(what)
    others = set(p.vin) - set(pair.spent_in_chain)
    assert len(others) == 4 and others <= set(coins) | set(live.vin), (what, coins)
    assert a.rpc.checkwallet() == {"wallet check passed": True}, what
    heard = announced(a.node, live.txid)
    assert p.txid not in heard and c.txid not in heard, (what, heard)
    return balance


def restarts(pair, p, c, live):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pair.a.restart(sig)
        check_dead(pair, p, c, live, "after a %s" % ("kill" if sig == signal.SIGKILL else "clean restart"))


def test_rival_confirmed_while_the_payment_waits(env):
    pair = walletpair.Pair(env, tag=b"wallet conflicts")
    a, b = pair.a, pair.b
    p, c = pay_p_and_c(pair)
    mine_address = b.rpc.getnewaddress()  # b's alone
    r = rival(pair, p.vin[0], {pair.elsewhere: 40 * COIN, mine_address: 10 * COIN - 1000})
    b.record_send(b.rpc.sendrawtransaction(r.raw.hex()), {pair.script_of[pair.elsewhere]})
    pair.observe()
    pair.mine([r])

    live = a.pay(pair.elsewhere, 1 * COIN)

    check_dead(pair, p, c, live, "after the rival's block")
    restarts(pair, p, c, live)

    # b pays a from b's own coin, and spends that coin again in a block.
    to_a = a.rpc.getnewaddress()
    outpoint = (r.txid, [s for _, s in r.vout].index(walletpair.p2pkh_script(mine_address)))
    t = rival(pair, outpoint, {to_a: 5 * COIN, pair.elsewhere: 5 * COIN - 2000})
    assert a.rpc.sendrawtransaction(t.raw.hex()) == t.txid
    a.known.add(t.txid)
    pair.observe()
    assert a.rpc.getreceivedbyaddress(to_a, 0) == 5
    t2 = rival(pair, outpoint, {pair.elsewhere: 10 * COIN - 2000})
    pair.mine([t2])
    assert t.txid not in a.pool
    assert a.rpc.getreceivedbyaddress(to_a, 0) == 0
    assert [e for e in a.rpc.listtransactions("*", 100) if e.get("txid") == t.txid] == []
    balance, coins = a.check("after the double-spent payment to a")
    assert a.pay_all(balance, coins, "at the end") is not None
    for w in pair.wallets:
        assert w.node.stop() == 0


def test_reorganisation_brings_the_rival_in(env):
    pair = walletpair.Pair(env, tag=b"wallet conflicts reorg")
    a = pair.a
    balance, coins = a.check("at the start")
    p = a.pay(pair.elsewhere, balance - 10 * COIN)
    r = rival(pair, p.vin[0], {pair.elsewhere: 50 * COIN - 1000})
    pair.b.record_send(pair.b.rpc.sendrawtransaction(r.raw.hex()), {pair.script_of[pair.elsewhere]})
    pair.observe()
    pair.mine([p])
    c = a.pay(pair.elsewhere, 5 * COIN)
    pair.observe()
    assert c.txid in a.pool
    # A branch from below P's block whose first block holds R.
    pair.reorganise(1, first=[r])
    assert r.txid in pair.chain_height and p.txid not in pair.chain_height

    live = a.pay(pair.elsewhere, 1 * COIN)

    check_dead(pair, p, c, live, "after the reorganisation")
    restarts(pair, p, c, live)
    balance, coins = a.check("at the end")
    assert a.pay_all(balance, coins, "at the end") is not None
    for w in pair.wallets:
        assert w.node.stop() == 0
