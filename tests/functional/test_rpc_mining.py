"""The work commands of a running node, seen by an external miner written
here: the checks made before any work is offered (no peer, still
downloading), the 128-byte work data, the hash buffer and the target of a
work unit, units that stay solvable on one tip and are refused once it moved,
a solved work unit, a solved extended unit and a block built from a template
accepted and relayed to a second node, and the kernel test without a kernel.

The regression-test network never leaves its initial download, so mining
runs on the test network, on a chain built here and stamped a little in the
past (the test network leaves its download at once when its tip is less
than eight hours old)."""

import struct

import blockbuilder as bb
from harness import expect_rpc_error, wait_until
from workminer import header_of, solve_unit, swap_words

CHAIN_LENGTH = 24
HASH1 = "00" * 32 + "00000080" + "00" * 24 + "00010000"
EXTRA = b"external miner"


def chain():
    return bb.recent_chain("testnet", CHAIN_LENGTH, b"rpc mining", margin=30)


def start_pair(env):
    """Node a (with its wallet) on the chain, and node b, which a does not
    know of yet; returns (a, b) once a has the chain."""
    c = chain()
    a = env.node("a", network="testnet")
    path = bb.write_import_file(env.path("blocks.dat"), c.net, c.blocks[1:])
    run = bb.Run(a, "-debug", imports=[path])
    run.wait_ready()
    assert run.wait_imported() == [CHAIN_LENGTH]
    wait_until(lambda: a.rpc.getblockcount() == CHAIN_LENGTH, what="a's imported chain")
    b = env.node("b", network="testnet")
    return a, b


def connect(a, b):
    """Starts b connected to a and waits until a counts the connection."""
    b.start("-connect=127.0.0.1:%d" % a.p2p_port)
    b.wait_ready()
    wait_until(lambda: a.rpc.getinfo()["connections"] >= 1, what="b to connect to a")


def wait_same_best(a, b):
    best = a.rpc.getbestblockhash()
    wait_until(lambda: b.rpc.getbestblockhash() == best, timeout=60, what="b to take a's new block")
    return best


def test_regression_test_network_never_offers_work(env):
    a = env.rpc_node()
    rpc = a.rpc
    calls = [("getwork", []), ("getworkex", []), ("getblocktemplate", []), ("checkkernel", [[]])]
    for method, params in calls:
        expect_rpc_error(lambda: rpc.call(method, *params), -9, "Kovrel is not connected!")
    b = env.node("b")
    b.start("-connect=127.0.0.1:%d" % a.p2p_port)
    b.wait_ready()
    wait_until(lambda: rpc.getinfo()["connections"] >= 1, what="b to connect")
    for method, params in calls:
        expect_rpc_error(lambda: rpc.call(method, *params), -10, "Kovrel is downloading blocks...")
    # A submission is refused by the same checks before it is looked at.
    expect_rpc_error(lambda: rpc.getwork("00" * 128), -10, "Kovrel is downloading blocks...")
    assert b.stop() == 0
    assert a.stop() == 0


def test_work_units_and_templates_solved_by_an_external_miner(env):
    c = chain()
    a, b = start_pair(env)
    rpc = a.rpc
    expect_rpc_error(lambda: rpc.getwork(), -9, "Kovrel is not connected!")
    connect(a, b)
    wait_same_best(a, b)

    # Two units on one tip: the same previous block, new extra nonces.
    first, second = rpc.getwork(), rpc.getwork()
    assert list(first) == ["midstate", "data", "hash1", "target"], first
    assert first["data"] != second["data"]
    template = rpc.getblocktemplate()
    header = header_of(first)
    data = swap_words(bytes.fromhex(first["data"]))
    version, prev, merkle, time_, bits, nonce = struct.unpack("<i32s32sIII", header)
    assert version == 7 and nonce == 0
    assert prev == c.tip.hash == header_of(second)[4:36]
    assert merkle != header_of(second)[36:68]
    assert bits == int(template["bits"], 16) == c.next_bits()
    assert data[80:] == b"\x80" + b"\x00" * 45 + b"\x02\x80"
    assert first["hash1"] == HASH1
    assert int.from_bytes(bytes.fromhex(first["target"]), "little") == int(template["target"], 16) \
        == bb.set_compact(bits)
    assert len(bytes.fromhex(first["midstate"])) == 32
    assert time_ >= template["mintime"] == c.tip.time + 1

    # Refusals before the cache, and a root the node never handed out.
    for bad in (first["data"][:-2], first["data"] + "00"):
        expect_rpc_error(lambda: rpc.getwork(bad), -8, "Invalid parameter")
    foreign = bytearray(data)
    foreign[40] ^= 1
    assert rpc.getwork(swap_words(bytes(foreign)).hex()) is False

    # The first unit, solved after the second was handed out.
    solved = solve_unit(first)
    assert rpc.getwork(solved) is True
    best = wait_same_best(a, b)
    assert best == bb.hash_hex(bb.sha256d(header_of({"data": solved})))
    # The second was built on the old tip: refused now.
    assert rpc.getwork(solve_unit(second)) is False
    assert rpc.getblockcount() == CHAIN_LENGTH + 1

    # An extended unit: the coinbase alone, so an empty branch and the
    # coinbase's txid as the root.
    ex = rpc.getworkex()
    assert list(ex) == ["data", "target", "coinbase", "merkle"], ex
    assert ex["merkle"] == []
    assert bb.sha256d(bytes.fromhex(ex["coinbase"])) == header_of(ex)[36:68]
    assert header_of(ex)[4:36] == bytes.fromhex(best)[::-1]
    assert rpc.getworkex(solve_unit(ex)) is True
    wait_same_best(a, b)

    # A pooled spend, then a template that lists it; the miner builds the
    # block itself and pays its own key.
    spend = c.spend([c.coinbase_coin(1)])
    assert rpc.sendrawtransaction(spend.serialize().hex()) == spend.txid_hex
    template = rpc.getblocktemplate({"mode": "template"})
    assert template["previousblockhash"] == rpc.getbestblockhash()
    assert template["height"] == CHAIN_LENGTH + 3
    assert [t["hash"] for t in template["transactions"]] == [spend.txid_hex]
    entry = template["transactions"][0]
    assert entry == {"data": spend.serialize().hex(), "hash": spend.txid_hex, "fee": bb.MIN_TX_FEE,
                     "depends": [], "sigops": 1}, entry
    assert template["coinbasevalue"] == bb.POW_SUBSIDY + bb.MIN_TX_FEE
    coinbase = bb.Transaction([bb.TxIn(bb.OutPoint(), bb.push_int(template["height"]) + bb.push_data(EXTRA))],
                              [bb.TxOut(template["coinbasevalue"], c.pay_to_key())], template["curtime"])
    block = bb.Block(bytes.fromhex(template["previousblockhash"])[::-1], template["curtime"],
                     int(template["bits"], 16), [coinbase, spend]).solve()
    assert rpc.submitblock(block.serialize().hex()) is None
    assert wait_same_best(a, b) == block.hash_hex
    assert rpc.getblocktemplate()["transactions"] == []
    # The same block again is refused.
    assert rpc.submitblock(block.serialize().hex()) == "rejected"
    expect_rpc_error(lambda: rpc.submitblock(block.serialize().hex()[:100]), -22, "Block decode failed")

    # A chain output far too young to stake is no kernel.
    kernel = rpc.checkkernel([{"txid": c.blocks[CHAIN_LENGTH].txs[0].txid_hex, "vout": 0}], True)
    assert kernel == {"found": False}, kernel
    assert b.stop() == 0
    assert a.stop() == 0


def test_template_without_a_wallet(env):
    a, b = start_pair(env)
    a.stop()
    a.start("-disablewallet")
    a.wait_for_rpc()
    connect(a, b)
    expect_rpc_error(lambda: a.rpc.getblocktemplate(), -32601, "Method not found (disabled)")
    expect_rpc_error(lambda: a.rpc.getwork(), -32601, "Method not found (disabled)")
    assert b.stop() == 0
    assert a.stop() == 0
