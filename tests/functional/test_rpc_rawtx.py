"""The node status, address and raw-transaction commands of a running node:
getinfo's members, the validate commands, verifymessage's refusals, and a
transaction created, signed with given keys (a single key, and a 2-of-3
multisignature signed by two signers and merged), and offered to the pool,
with every refusal text as a caller sees it."""

import blockbuilder as bb
from harness import RPCError, expect_rpc_error

# Secrets 1, 2 and 3: their compressed public keys are the generator point,
# its double and its triple.
PUBKEYS = ["0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
           "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5",
           "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"]

INFO_NODE = ["version", "protocolversion", "blocks", "timeoffset", "moneysupply", "connections", "proxy", "ip",
             "difficulty", "testnet", "paytxfee", "mininput", "errors"]





def output_script(rpc, address):
    """The output script paying an address, as the node builds it."""
    tx = rpc.createrawtransaction([], {address: 1})
    asm = rpc.decoderawtransaction(tx)["vout"][0]["scriptPubKey"]["asm"].split()
    if asm[0] == "OP_DUP":
        return "76a914" + asm[2] + "88ac"
    return "a914" + asm[1] + "87"


def test_status_and_address_commands(env):
    # Without a wallet: getinfo has only the node's members.
    node = env.rpc_node("-disablewallet")
    rpc = node.rpc
    info = rpc.getinfo()
    assert list(info) == INFO_NODE, info
    assert info["protocolversion"] == 60012 and info["testnet"] is False
    assert info["blocks"] == 0 and info["connections"] == 0 and info["proxy"] == ""
    assert list(info["difficulty"]) == ["proof-of-work", "proof-of-stake"]
    expect_rpc_error(lambda: rpc.getinfo(1), -1, "getinfo\nReturns an object containing various state info.")

    # Without a wallet the wallet commands do not exist.
    for method, params in [("walletpassphrase", ["x", 1]), ("walletlock", []), ("encryptwallet", ["x"]),
                           ("walletpassphrasechange", ["a", "b"]), ("listunspent", [])]:
        expect_rpc_error(lambda: rpc.call(method, *params), -32601, "Method not found (disabled)")

    key = rpc.validatepubkey(PUBKEYS[1])
    address = key["address"]
    assert key == {"isvalid": True, "address": address, "iscompressed": True, "ismine": False}, key
    assert rpc.validateaddress(" %s " % address) == {"isvalid": True, "address": address, "ismine": False}
    assert rpc.validateaddress(address[:-1]) == {"isvalid": False}
    assert rpc.validatepubkey("04" + PUBKEYS[1][2:]) == {"isvalid": False}

    script_address = rpc.decodescript("51")["p2sh"]
    expect_rpc_error(lambda: rpc.verifymessage(script_address, "!!", "m"), -3, "Address does not refer to key")
    expect_rpc_error(lambda: rpc.verifymessage("nonsense", "", "m"), -3, "Invalid address")
    expect_rpc_error(lambda: rpc.verifymessage(address, "ab!d", "m"), -5, "Malformed base64 encoding")
    assert rpc.verifymessage(address, "A" * 88, "m") is False
    assert node.stop() == 0


def test_create_sign_merge_and_refusals(env):
    node = env.rpc_node()
    rpc = node.rpc
    addresses = [rpc.validatepubkey(k)["address"] for k in PUBKEYS]
    txid = "33" * 32

    # One key.
    raw = rpc.createrawtransaction([{"txid": txid, "vout": 0}], {addresses[1]: 2.5})
    prev = [{"txid": txid, "vout": 0, "scriptPubKey": output_script(rpc, addresses[1])}]
    unsigned = rpc.signrawtransaction(raw, prev, [bb.secret_text(1)])
    assert unsigned == {"hex": raw, "complete": False}, unsigned
    signed = rpc.signrawtransaction(raw, prev, [bb.secret_text(2)])
    assert list(signed) == ["hex", "complete"] and signed["complete"] is True, signed
    assert rpc.signrawtransaction(signed["hex"], prev, [])["complete"] is True
    # Its input is found nowhere: the pool refuses it.
    expect_rpc_error(lambda: rpc.sendrawtransaction(signed["hex"]), -22, "TX rejected")

    # 2 of 3 over two signers, merged.
    redeem = "52" + "".join("21" + k for k in PUBKEYS) + "53ae"
    p2sh_address = rpc.decodescript(redeem)["p2sh"]
    prev_p2sh = [{"txid": txid, "vout": 1, "scriptPubKey": output_script(rpc, p2sh_address), "redeemScript": redeem}]
    raw2 = rpc.createrawtransaction([{"txid": txid, "vout": 1}], {addresses[0]: 1})
    first = rpc.signrawtransaction(raw2, prev_p2sh, [bb.secret_text(1)])
    second = rpc.signrawtransaction(raw2, prev_p2sh, [bb.secret_text(3)])
    assert not first["complete"] and not second["complete"]
    merged = rpc.signrawtransaction(first["hex"] + second["hex"], prev_p2sh, [])
    assert merged["complete"] is True, merged
    assert len(rpc.decoderawtransaction(merged["hex"])["vin"]) == 1

    # Every refusal, as a caller reads it.
    addr = addresses[0]
    rows = [
        ("createrawtransaction", [{}, {}], -3, "Expected type array, got obj"),
        ("createrawtransaction", [[{"vout": 0}], {}], -8, "Invalid parameter, missing txid key"),
        ("createrawtransaction", [[{"txid": "abc", "vout": 0}], {}], -8, "Invalid parameter, expected hex txid"),
        ("createrawtransaction", [[{"txid": "ab", "vout": 1.5}], {}], -8, "Invalid parameter, missing vout key"),
        ("createrawtransaction", [[{"txid": "ab", "vout": -1}], {}], -8, "Invalid parameter, vout must be positive"),
        ("createrawtransaction", [[], {"nonsense": 1}], -5, "Invalid Kovrel address: nonsense"),
        ("createrawtransaction", [[], {addr: 0}], -3, "Invalid amount"),
        ("signrawtransaction", [""], -22, "Missing transaction"),
        ("signrawtransaction", [raw + "00"], -22, "TX decode failed"),
        ("signrawtransaction", [raw, None, ["nonsense"]], -5, "Invalid private key"),
        ("signrawtransaction", [raw, ["x"]], -22, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}"),
        ("signrawtransaction", [raw, [{"vout": 0, "scriptPubKey": "51"}]], -3, "Missing txid"),
        ("signrawtransaction", [raw, [{"txid": "abc", "vout": 0, "scriptPubKey": "51"}]], -22,
         "txid must be hexadecimal"),
        ("signrawtransaction", [raw, [{"txid": "ab", "vout": -1, "scriptPubKey": "51"}]], -22,
         "vout must be positive"),
        ("signrawtransaction", [raw, [{"txid": "ab", "vout": 0, "scriptPubKey": "5"}]], -22,
         "scriptPubKey must be hexadecimal"),
        ("signrawtransaction", [raw, prev + [dict(prev[0], scriptPubKey="51")]], -22,
         "Previous output scriptPubKey mismatch:\nOP_DUP OP_HASH160 %s OP_EQUALVERIFY OP_CHECKSIG\nvs:\n1"
         % prev[0]["scriptPubKey"][6:46]),
        ("signrawtransaction", [raw2, [dict(prev_p2sh[0], redeemScript=None)], []], -3, "Missing redeemScript"),
        ("signrawtransaction", [raw2, [dict(prev_p2sh[0], redeemScript="xy")], []], -8,
         "redeemScript must be hexadecimal string (not 'xy')"),
        ("signrawtransaction", [raw, None, None, "all"], -8, "Invalid sighash param"),
        ("sendrawtransaction", ["01"], -22, "TX decode failed"),
        ("sendrawtransaction", [1], -3, "Expected type str, got int"),
    ]
    for method, params, code, message in rows:
        expect_rpc_error(lambda: rpc.call(method, *params), code, message)
    # The secret never shows in a refusal.
    try:
        rpc.signrawtransaction(raw, None, [bb.secret_text(2)[:-1]])
    except RPCError as e:
        assert bb.secret_text(2)[:-1] not in repr(e.error)
    assert node.stop() == 0
