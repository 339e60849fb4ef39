"""Payments between two wallets on the test network: coins come from blocks
that the tests' external miner solves for the first node (they pay its
wallet and mature after 10 more blocks); a payment made there reaches the
second node over the peer network, is mined into a block, and both wallets
agree on the balances and list the same coins as unspent; several recipients in one transaction; the fee rate
and what a payment pays; refused sends answer with the wallet's own texts.
And a payment the memory pool refuses: the wallet forgets it, and its coin
stays spent while the pool holds the rival that spends it.

The regression-test network never leaves its initial download, so mining
runs on the test network, on a chain built here and stamped a little in
the past."""

import decimal

import blockbuilder as bb
import wirepeer as wp
from harness import expect_rpc_error, wait_until
from workminer import mine

CHAIN_LENGTH = 24
MATURITY = 10
NODE_ARGS = ("-staking=0",)
SETTXFEE_HELP = "settxfee <amount>\n<amount> is a real and is rounded to the nearest 0.01"


def chain():
    return bb.recent_chain("testnet", CHAIN_LENGTH, b"wallet send", margin=30)


def amount(units):
    return decimal.Decimal(units) / bb.COIN


def start_pair(env):
    """Node a on the chain, node b connected to it and synchronised."""
    c = chain()
    a = env.node("a", network="testnet")
    path = bb.write_import_file(env.path("blocks.dat"), c.net, c.blocks[1:])
    run = bb.Run(a, *NODE_ARGS, imports=[path])
    run.wait_ready()
    assert run.wait_imported() == [CHAIN_LENGTH]
    wait_until(lambda: a.rpc.getblockcount() == CHAIN_LENGTH, what="a's imported chain")
    b = env.node("b", network="testnet")
    b.start(*NODE_ARGS, "-connect=127.0.0.1:%d" % a.p2p_port)
    b.wait_ready()
    wait_until(lambda: a.rpc.getinfo()["connections"] >= 1, what="b to connect to a")
    wait_until(lambda: b.rpc.getblockcount() == CHAIN_LENGTH, timeout=60, what="b to take a's chain")
    return a, b


def mine_synced(a, b, n=1):
    """n blocks mined on a for a's wallet; returns the last once b has it."""
    for _ in range(n):
        best = mine(a.rpc)
    wait_until(lambda: b.rpc.getbestblockhash() == best, timeout=60, what="b to take a's new block")
    return best


def test_payments_between_two_wallets(env):
    a, b = start_pair(env)
    arpc, brpc = a.rpc, b.rpc
    subsidy = amount(bb.POW_SUBSIDY)
    mined = MATURITY + 2
    mine_synced(a, b, mined)
    # A coinbase is spendable once MATURITY blocks are on top of its own.
    assert arpc.getbalance() == (mined - MATURITY) * subsidy
    assert brpc.getbalance("*", 0) == 0
    sent = []  # (txid, amount) of every payment to b
    # a's spendable coins are its mature coinbases, one entry each.
    coins = arpc.listunspent()
    assert len(coins) == mined - MATURITY and sum(c["amount"] for c in coins) == arpc.getbalance(), coins
    assert all(c["vout"] == 0 and c["confirmations"] > MATURITY for c in coins), coins
    assert brpc.listunspent(0) == []

    # One payment: relayed to b, where it waits unconfirmed, then mined.
    to = brpc.getnewaddress("from a")
    before = arpc.getbalance()
    txid = arpc.sendtoaddress(to, 12.5, "for b", "node b", "paid on the chain")
    sent.append((txid, decimal.Decimal("12.5")))
    wait_until(lambda: brpc.getreceivedbyaddress(to, 0) == decimal.Decimal("12.5"), what="the payment at b")
    assert brpc.getreceivedbyaddress(to) == 0
    assert brpc.getbalance() == 0, "not trusted at b before it is confirmed"
    details = arpc.gettransaction(txid)
    assert details["amount"] == decimal.Decimal("-12.5") and details["confirmations"] == 0
    assert details["comment"] == "for b" and details["to"] == "node b"
    assert details["fee"] == -amount(bb.MIN_TX_FEE), details
    assert arpc.getbalance() == before - decimal.Decimal("12.5") + details["fee"], "the change is trusted at once"
    assert txid in arpc.getrawmempool()
    # At b the payment is listed only once unconfirmed outputs are asked
    # for; at a the coin it spent is gone and the change is listed.
    raw = arpc.getrawtransaction(txid, 1)
    vout = [o["value"] for o in raw["vout"]].index(decimal.Decimal("12.5"))
    asm = raw["vout"][vout]["scriptPubKey"]["asm"].split()
    entry = {"txid": txid, "vout": vout, "address": to, "account": "from a",
             "scriptPubKey": "76a914" + asm[2] + "88ac", "amount": decimal.Decimal("12.5"), "confirmations": 0}
    assert brpc.listunspent() == []
    unconfirmed = brpc.listunspent(0)
    assert unconfirmed == [entry] and list(unconfirmed[0]) == list(entry), unconfirmed
    assert brpc.listunspent(0, 9999999, [to]) == [entry]
    assert brpc.listunspent(0, 9999999, [brpc.getnewaddress()]) == []
    assert {(c["txid"], c["vout"]) for c in arpc.listunspent(0)} == \
        ({(c["txid"], c["vout"]) for c in coins} - {(i["txid"], i["vout"]) for i in raw["vin"]}) | {(txid, n) for n in range(len(raw["vout"])) if n != vout}

    best = mine_synced(a, b)
    mined += 1
    assert txid in arpc.getblock(best)["tx"]
    assert brpc.listunspent() == [dict(entry, confirmations=1)]
    assert brpc.gettransaction(txid)["confirmations"] == 1 == arpc.gettransaction(txid)["confirmations"]
    assert brpc.getbalance() == decimal.Decimal("12.5") == brpc.getreceivedbyaddress(to)
    assert [(e["category"], e["amount"]) for e in brpc.listtransactions()] == [("receive", decimal.Decimal("12.5"))]

    # Several recipients in one transaction, charged to an account.
    one, two = brpc.getnewaddress("one"), brpc.getnewaddress("two")
    txid = arpc.sendmany("", {one: 1, two: 2.25}, 1, "two at once")
    sent += [(txid, decimal.Decimal(1)), (txid, decimal.Decimal("2.25"))]
    wait_until(lambda: brpc.getreceivedbyaddress(two, 0) == decimal.Decimal("2.25"), what="the second payment at b")
    details = arpc.gettransaction(txid)
    assert [(d["address"], d["amount"]) for d in details["details"] if d["category"] == "send"] == [
        (one, decimal.Decimal(-1)), (two, decimal.Decimal("-2.25"))]
    assert details["comment"] == "two at once"
    assert brpc.getreceivedbyaddress(one, 0) == 1

    # The fee rate: whole cents per started 1,000 bytes, never below the
    # minimum fee.
    assert arpc.settxfee(0.05) is True
    txid = arpc.sendtoaddress(one, 1)
    sent.append((txid, decimal.Decimal(1)))
    assert arpc.gettransaction(txid)["fee"] == decimal.Decimal("-0.05")
    expect_rpc_error(lambda: arpc.settxfee(0.0005), -1, SETTXFEE_HELP)
    assert arpc.settxfee(0.009) is True  # no cent: no fee of its own
    txid = arpc.sendtoaddress(two, 0.5)
    sent.append((txid, decimal.Decimal("0.5")))
    assert arpc.gettransaction(txid)["fee"] == -amount(bb.MIN_TX_FEE)

    # Refused sends keep the wallet's texts and change nothing.
    balance = arpc.getbalance()
    expect_rpc_error(lambda: arpc.sendtoaddress(to, 1000000), -4, "Insufficient funds")
    expect_rpc_error(lambda: arpc.sendtoaddress(to, float(balance - amount(500))), -4,
                     "Error: This transaction requires a transaction fee of at least 0.001 because of its amount, "
                     "complexity, or use of recently received funds!")
    expect_rpc_error(lambda: arpc.sendtoaddress("nonsense", 1), -5, "Invalid Kovrel address")
    expect_rpc_error(lambda: arpc.sendtoaddress(to, 0), -3, "Invalid amount")
    expect_rpc_error(lambda: brpc.sendfrom("one", to, 100), -6, "Account has insufficient funds")
    assert arpc.getbalance() == balance

    # All of it confirmed: both wallets agree.
    best = mine_synced(a, b)
    mined += 1
    txids = {t for t, _ in sent}
    assert txids - {sent[0][0]} <= set(arpc.getblock(best)["tx"])
    received = sum(v for _, v in sent)
    assert brpc.getbalance() == received == brpc.getbalance("*", 0)
    fees = sum(-arpc.gettransaction(t)["fee"] for t in txids)
    # The coinbases of the blocks mined here that have matured all carried
    # the subsidy alone (the payments are in the last two blocks).
    assert arpc.getbalance() == (mined - MATURITY) * subsidy - received - fees
    assert all(brpc.gettransaction(t)["confirmations"] == arpc.gettransaction(t)["confirmations"] >= 1
               for t in txids)
    assert b.stop() == 0
    assert a.stop() == 0


REGTEST_CHAIN_LENGTH = 85
REGTEST_MATURE = REGTEST_CHAIN_LENGTH - 80  # coinbases the wallet may spend
REJECTED = ("Error: The transaction was rejected! This might happen if some of the coins in your wallet were already "
            "spent, such as if you used a copy of wallet.dat and coins were spent in the copy but not marked as spent "
            "here.")


def regtest_chain():
    return bb.recent_chain("regtest", REGTEST_CHAIN_LENGTH, b"wallet send refused")


def regtest_node(env):
    """A node that imported the regression-test chain, its RPC server up.
    Returns (the chain, the node)."""
    c = regtest_chain()
    node = env.node()
    path = bb.write_import_file(env.path("chain.dat"), c.net, c.blocks[1:])
    run = bb.Run(node, *NODE_ARGS, imports=[path]).wait_ready()
    assert run.wait_imported() == [REGTEST_CHAIN_LENGTH]
    node.wait_for_rpc()
    return c, node


def node_with_unseen_spend(env):
    """A node on the regression-test chain whose wallet holds the chain's
    key, while its pool holds a peer's spend of every coin the wallet may
    spend, made before the wallet held the key: the wallet never heard of
    it. Returns (node, the spend, a key of someone else)."""
    c, node = regtest_node(env)
    rpc = node.rpc
    elsewhere = bb.Key(0x5E4D)
    spend = bb.Transaction([bb.TxIn(c.coinbase_coin(h).outpoint) for h in range(1, REGTEST_MATURE + 1)],
                           [bb.TxOut(REGTEST_MATURE * bb.POW_SUBSIDY - bb.COIN, bb.pay_to_pubkey(elsewhere.pubkey))],
                           c.next_time())
    for n, h in enumerate(range(1, REGTEST_MATURE + 1)):
        bb.sign_pay_to_pubkey(spend, n, c.key, c.coinbase_coin(h).script)
    with wp.WirePeer(node) as peer:
        peer.handshake(height=0)
        peer.send("tx", spend.serialize())
        wait_until(lambda: rpc.getrawmempool() == [spend.txid_hex], what="the peer's spend in the pool")
    assert rpc.importprivkey(bb.secret_text(c.key.secret), "") is None
    assert rpc.getbalance() == REGTEST_MATURE * amount(bb.POW_SUBSIDY)
    assert rpc.checkwallet() == {"wallet check passed": True}
    return node, spend, elsewhere


def refused_payment(env):
    """node_with_unseen_spend, and a payment to someone else that conflicts
    with the pooled spend: refused (-4) and forgotten, so the pool and the
    wallet's listing are as before it. Returns (node, the address paid, the
    listing)."""
    node, spend, elsewhere = node_with_unseen_spend(env)
    rpc = node.rpc
    to = rpc.validatepubkey(elsewhere.pubkey.hex())["address"]
    received = rpc.listtransactions("*", 100)
    expect_rpc_error(lambda: rpc.sendtoaddress(to, 1), -4, REJECTED)
    assert rpc.getrawmempool() == [spend.txid_hex]
    assert rpc.listtransactions("*", 100) == received
    return node, to, received


def test_payment_refused_by_the_pool_then_repaired(env):
    node, _, _ = refused_payment(env)
    rpc = node.rpc
    subsidy = amount(bb.POW_SUBSIDY)

    # Its coin stays spent, as the pooled spend spends it.
    assert rpc.getbalance() == (REGTEST_MATURE - 1) * subsidy
    assert rpc.checkwallet() == {"wallet check passed": True}
    assert rpc.repairwallet() == {"wallet check passed": True}
    assert rpc.getbalance() == (REGTEST_MATURE - 1) * subsidy
    assert node.stop() == 0
