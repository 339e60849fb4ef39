"""Raw transactions end to end between two nodes on one chain: a spend
created and signed with the wallet's key on one node reaches the other's
pool; a spend signed with a key given in the call (the signing node's
wallet does not hold it) goes the other way; a 2-of-3 multisignature output
is funded, signed by one key on each node, merged and sent, and both pools
hold it. The coins are coinbases of blocks built here, paying a key the
tests know."""

import blockbuilder as bb
from harness import wait_until
from test_rpc_rawtx import PUBKEYS, output_script

LENGTH = 85  # coinbases 1 to 5 are mature (80 confirmations)
FEE = 10000  # base units, above the pool's minimum for these sizes


def chain():
    return bb.recent_chain("regtest", LENGTH, b"raw tx nodes")


def coinbase(c, height):
    """(txid hex, value in base units) of the coinbase at height."""
    tx = c.blocks[height].txs[0]
    return tx.txid_hex, tx.vout[0].value


def coins(units):
    return round(units / bb.COIN, 6)


def two_nodes(env):
    """a holding the chain, b connected to a and synced."""
    c = chain()
    a, b = env.node("a"), env.node("b")
    path = bb.write_import_file(env.path("chain.dat"), c.net, c.blocks[1:])
    run = bb.Run(a, imports=[path]).wait_ready()
    assert run.wait_imported() == [LENGTH]
    a.wait_for_rpc()
    b.start("-connect=127.0.0.1:%d" % a.p2p_port)
    b.wait_for_rpc()
    wait_until(lambda: b.rpc.getbestblockhash() == c.tip.hash_hex, timeout=120, what="b to sync the chain")
    return c, a, b


def in_pool(node, txid):
    wait_until(lambda: txid in node.rpc.getrawmempool(), timeout=60,
               what="%s in the pool of %s" % (txid, node.name))


def test_raw_transactions_between_two_nodes(env):
    c, a, b = two_nodes(env)
    chain_secret = bb.secret_text(c.key.secret)
    assert a.rpc.importprivkey(chain_secret, "", False) is None

    # Signed with the wallet's key on a, seen in b's pool.
    txid1, value1 = coinbase(c, 1)
    to_b = b.rpc.getnewaddress()
    raw = a.rpc.createrawtransaction([{"txid": txid1, "vout": 0}], {to_b: coins(value1 - FEE)})
    signed = a.rpc.signrawtransaction(raw)
    assert signed["complete"] is True, signed
    sent = a.rpc.sendrawtransaction(signed["hex"])
    assert sent == b.rpc.decoderawtransaction(signed["hex"])["txid"]
    in_pool(b, sent)
    # Already pooled: b answers with the hash and relays it again.
    assert b.rpc.sendrawtransaction(signed["hex"]) == sent

    # b's wallet lacks the chain's key; given in the call, it signs.
    txid2, value2 = coinbase(c, 2)
    raw = b.rpc.createrawtransaction([{"txid": txid2, "vout": 0}], {a.rpc.getnewaddress(): coins(value2 - FEE)})
    assert b.rpc.signrawtransaction(raw)["complete"] is False
    signed = b.rpc.signrawtransaction(raw, None, [chain_secret])
    assert signed["complete"] is True, signed
    sent = b.rpc.sendrawtransaction(signed["hex"])
    in_pool(a, sent)

    # 2 of 3: funded from a's wallet, signed by key 1 on a and key 3 on b.
    redeem = "52" + "".join("21" + k for k in PUBKEYS) + "53ae"
    p2sh = a.rpc.decodescript(redeem)["p2sh"]
    txid3, value3 = coinbase(c, 3)
    raw = a.rpc.createrawtransaction([{"txid": txid3, "vout": 0}], {p2sh: coins(value3 - FEE)})
    funding = a.rpc.sendrawtransaction(a.rpc.signrawtransaction(raw)["hex"])
    in_pool(b, funding)

    prev = [{"txid": funding, "vout": 0, "scriptPubKey": output_script(a.rpc, p2sh), "redeemScript": redeem}]
    to_key = a.rpc.validatepubkey(PUBKEYS[0])["address"]
    spend = a.rpc.createrawtransaction([{"txid": funding, "vout": 0}], {to_key: coins(value3 - 2 * FEE)})
    first = a.rpc.signrawtransaction(spend, prev, [bb.secret_text(1)])
    second = b.rpc.signrawtransaction(spend, prev, [bb.secret_text(3)])
    assert first["complete"] is False and second["complete"] is False
    merged = a.rpc.signrawtransaction(first["hex"] + second["hex"], prev, [])
    assert merged["complete"] is True, merged
    sent = a.rpc.sendrawtransaction(merged["hex"])
    in_pool(b, sent)
    assert funding in a.rpc.getrawmempool() and sent in a.rpc.getrawmempool()

    assert a.stop() == 0
    assert b.stop() == 0
