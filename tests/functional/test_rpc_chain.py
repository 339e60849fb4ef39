"""The chain query commands of a node holding a chain the tests built: every
block of the best chain and of a side branch as "getblock" and
"getblockbynumber" show it, compared member by member (and in order) with
what the block builder knows, with and without transaction details; the
heights, the best hash, the difficulty, the synchronised checkpoint, the
empty memory pool; transactions by id with their block fields; unknown
hashes and the range errors."""

import decimal
import json
import time

import blockbuilder as bb
from harness import RPCError, expect_rpc_error

LENGTH = 240
FORK = 236  # the side branch leaves the best chain after this height


def chains():
    def build():
        main = bb.spending_chain("regtest", LENGTH)
        side = main.fork(FORK, b"side branch")
        side.extend(2)
        return main, side
    return bb.cached("rpc chain", build)


def call_pairs(rpc, method, *params):
    """The result of a call with every object as its list of (name, value)
    pairs in the order received, so that order and repeated names show."""
    status, _, data = rpc.post(json.dumps({"method": method, "params": list(params), "id": 1}))
    reply = json.loads(data, parse_float=decimal.Decimal, object_pairs_hook=list)
    reply = dict(reply)
    assert reply["error"] is None and status == 200, reply
    return reply["result"]


def amount(value):
    return decimal.Decimal(value).scaleb(-6).quantize(decimal.Decimal("0.00000001"))


def difficulty(bits):
    exponent, mantissa = bits >> 24, bits & 0xFFFFFF
    d = 65535.0 / mantissa
    while exponent < 29:
        d *= 256.0
        exponent += 1
    while exponent > 29:
        d /= 256.0
        exponent -= 1
    return decimal.Decimal("%.8f" % d)


def script_asm(script):
    """The text form of the scripts the builder writes: data pushes (all
    longer than 4 bytes here) as hex, OP_CHECKSIG by name."""
    words, i = [], 0
    while i < len(script):
        op = script[i]
        if 1 <= op <= 75:
            data = script[i + 1:i + 1 + op]
            assert len(data) > 4
            words.append(data.hex())
            i += 1 + op
        elif op == bb.OP_CHECKSIG:
            words.append("OP_CHECKSIG")
            i += 1
        else:
            raise AssertionError("unexpected opcode %02x" % op)
    return " ".join(words)


def tx_pairs(tx, address):
    """The transaction object of TxToJSON without block fields."""
    vin = []
    for txin in tx.vin:
        if tx.is_coinbase():
            vin.append([("coinbase", txin.script_sig.hex()), ("sequence", txin.sequence)])
        else:
            vin.append([("txid", bb.hash_hex(txin.prevout.txid)), ("vout", txin.prevout.n),
                        ("scriptSig", [("asm", script_asm(txin.script_sig)), ("hex", txin.script_sig.hex())]),
                        ("sequence", txin.sequence)])
    vout = []
    for n, out in enumerate(tx.vout):
        if out.script:
            script = [("asm", script_asm(out.script)), ("reqSigs", 1), ("type", "pubkey"), ("addresses", [address])]
        else:
            script = [("asm", ""), ("type", "nonstandard")]  # the genesis block's output
        vout.append([("value", amount(out.value)), ("n", n), ("scriptPubKey", script)])
    return [("txid", tx.txid_hex), ("version", tx.version), ("time", tx.time), ("locktime", tx.locktime),
            ("vin", vin), ("vout", vout), ("tx-comment", tx.comment.decode())]


def block_pairs(result, chain, height, best_height, next_hash, address, txinfo):
    """The expected pairs of blockToJSON for chain's block at height
    (best_height None: a block off the best chain). The stake fields the
    builder does not model (entropy bit, modifier and its flag) are taken
    from the result once their form is checked. The money a block made is
    counted when it is connected: a block never on the best chain shows
    0."""
    block = chain.blocks[height]
    got = dict(result)
    assert got["flags"] in ("proof-of-work", "proof-of-work stake-modifier"), got["flags"]
    assert got["entropybit"] in (0, 1)
    assert len(got["modifier"]) == 16 and int(got["modifier"], 16) >= 0
    pairs = [("hash", block.hash_hex),
             ("confirmations", best_height - height + 1 if best_height is not None else -1),
             ("size", len(block.serialize())),
             ("height", height),
             ("version", block.version),
             ("merkleroot", bb.hash_hex(block.merkle)),
             ("mint", amount(sum(o.value for o in block.txs[0].vout) if best_height is not None else 0)),
             ("time", block.time),
             ("nonce", block.nonce),
             ("bits", "%08x" % block.bits),
             ("difficulty", difficulty(block.bits)),
             ("blocktrust", "%x" % bb.block_trust(block.bits)),
             ("chaintrust", "%x" % chain.trust(height))]
    if height > 0:
        pairs.append(("previousblockhash", chain.blocks[height - 1].hash_hex))
    if next_hash is not None:
        pairs.append(("nextblockhash", next_hash))
    pairs += [("flags", got["flags"]), ("proofhash", block.hash_hex), ("entropybit", got["entropybit"]),
              ("modifier", got["modifier"])]
    if txinfo:
        pairs.append(("tx", [[("txid", tx.txid_hex)] + tx_pairs(tx, address) for tx in block.txs]))
    else:
        pairs.append(("tx", [tx.txid_hex for tx in block.txs]))
    return pairs


def start(env, main, side):
    node = env.node()
    path = bb.write_import_file(env.path("chain.dat"), main.net, main.blocks[1:] + side.blocks[FORK + 1:])
    run = bb.Run(node, imports=[path]).wait_ready()
    assert run.wait_imported() == [LENGTH + 2]
    assert run.best() == bb.best_of(main)
    node.wait_for_rpc()
    return node


def test_blocks_of_the_best_chain_member_by_member(env):
    main, side = chains()
    node = start(env, main, side)
    rpc = node.rpc
    address = rpc.validatepubkey(main.key.pubkey.hex())["address"]

    assert rpc.getblockcount() == LENGTH
    assert rpc.getbestblockhash() == main.tip.hash_hex
    assert rpc.getrawmempool() == []
    for height in range(LENGTH + 1):
        assert rpc.getblockhash(height) == main.blocks[height].hash_hex

    # Every block without details; a sample, spends among them, with them.
    detailed = {0, 1, 81, 85, 98, 119, 140, 175, FORK, LENGTH}
    for height in range(LENGTH + 1):
        next_hash = main.blocks[height + 1].hash_hex if height < LENGTH else None
        for txinfo in ((False, True) if height in detailed else (False,)):
            by_hash = call_pairs(rpc, "getblock", main.blocks[height].hash_hex, txinfo)
            expected = block_pairs(by_hash, main, height, LENGTH, next_hash, address, txinfo)
            assert by_hash == expected, (height, txinfo, by_hash, expected)
            assert call_pairs(rpc, "getblockbynumber", height, txinfo) == by_hash, height
    # Without the flag the details are off.
    assert call_pairs(rpc, "getblock", main.tip.hash_hex) == call_pairs(rpc, "getblock", main.tip.hash_hex, False)

    # The difficulty: the latest work block's, and the genesis block's for the
    # kind with no block.
    assert rpc.getdifficulty() == {"proof-of-work": difficulty(main.tip.bits),
                                   "proof-of-stake": difficulty(main.blocks[0].bits)}

    checkpoint = call_pairs(rpc, "getcheckpoint")
    assert [name for name, _ in checkpoint] == ["synccheckpoint", "height", "timestamp", "policy"], checkpoint
    checkpoint = dict(checkpoint)
    height = checkpoint["height"]
    assert checkpoint["synccheckpoint"] == main.blocks[height].hash_hex
    assert checkpoint["timestamp"] == time.strftime("%Y-%m-%d %H:%M:%S UTC",
                                                    time.gmtime(main.blocks[height].time))
    assert checkpoint["policy"] in ("strict", "advisory", "permissive")
    assert node.stop() == 0


def test_side_branch_and_transactions_by_id(env):
    main, side = chains()
    node = start(env, main, side)
    rpc = node.rpc
    address = rpc.validatepubkey(main.key.pubkey.hex())["address"]

    # The side branch: known, unconfirmed, without a next block; the block
    # it leaves from names the best chain's next block.
    for height in (FORK + 1, FORK + 2):
        got = call_pairs(rpc, "getblock", side.blocks[height].hash_hex, True)
        assert got == block_pairs(got, side, height, None, None, address, True), (height, got)
    fork = dict(call_pairs(rpc, "getblock", main.blocks[FORK].hash_hex))
    assert fork["nextblockhash"] == main.blocks[FORK + 1].hash_hex and fork["confirmations"] == LENGTH - FORK + 1
    assert rpc.getblockhash(FORK + 1) == main.blocks[FORK + 1].hash_hex

    # Transactions of the best chain with their block fields; one of the
    # side branch only was never connected.
    for height in (1, 85, 140, LENGTH):
        block = main.blocks[height]
        for tx in block.txs:
            raw = rpc.getrawtransaction(tx.txid_hex)
            assert raw == tx.serialize().hex()
            assert rpc.getrawtransaction(tx.txid_hex, 0) == raw
            got = call_pairs(rpc, "getrawtransaction", tx.txid_hex, 1)
            assert got == [("hex", raw)] + tx_pairs(tx, address) + [
                ("blockhash", block.hash_hex), ("confirmations", LENGTH - height + 1), ("blocktime", block.time)], got
            assert call_pairs(rpc, "decoderawtransaction", raw) == tx_pairs(tx, address)
    expect_rpc_error(lambda: rpc.getrawtransaction(side.blocks[FORK + 1].txs[0].txid_hex), -5,
                     "No information available about transaction")
    assert node.stop() == 0


def test_unknown_hashes_and_range_errors(env):
    main, side = chains()
    node = start(env, main, side)
    rpc = node.rpc
    unknown = bb.hash_hex(bb.sha256d(b"no such block"))
    rows = [
        ("getblock", [unknown], -5, "Block not found"),
        ("getblock", ["no hex here"], -5, "Block not found"),
        ("getblock", [main.tip.hash_hex[:-1]], -5, "Block not found"),
        ("getblock", [5], -1, "value is type int, expected str"),
        ("getblockhash", [-1], -1, "Block number out of range."),
        ("getblockhash", [LENGTH + 1], -1, "Block number out of range."),
        ("getblockhash", ["1"], -1, "value is type str, expected int"),
        ("getblockbynumber", [-1], -1, "Block number out of range."),
        ("getblockbynumber", [LENGTH + 1, True], -1, "Block number out of range."),
        ("getrawtransaction", [unknown], -5, "No information available about transaction"),
    ]
    for method, params, code, message in rows:
        expect_rpc_error(lambda: rpc.call(method, *params), code, message)
    # A hash text with a "0x" prefix and blanks before it still names the block.
    assert rpc.getblock("  0x" + main.tip.hash_hex)["height"] == LENGTH
    for method, params in [("getblockcount", [1]), ("getblock", []), ("getblockhash", []),
                           ("getblockbynumber", [1, True, 1])]:
        try:
            rpc.call(method, *params)
            raise AssertionError("%s accepted %r" % (method, params))
        except RPCError as e:
            assert e.error["code"] == -1 and e.error["message"].startswith(method), e.error
    assert node.stop() == 0
