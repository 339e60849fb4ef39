"""Proof-of-stake minting end to end: a node whose wallet holds a coin older
than the stake minimum age reports that it is staking, mints a
proof-of-stake block with that coin, and a second node accepts it; the
stake reward shows in the first node's wallet.

Staking runs only on the test network (the regression-test network never
leaves its initial download), whose proof-of-stake target is so narrow that
an ordinary coin would find a kernel once in months. The chain is built
here so that the coin is a kernel at a chosen future 16-second slot: a
kernel hash depends only on the stake modifier of the tip, the coin's block
time, its transaction's time and id, its output index and the slot, all
known before the coin's block is sent. The modifier is read from the node;
it stays the same for every block whose parent lies in the same six-hour
modifier interval as the block that generated it, so the whole chain is
stamped within one such interval. The coin's transaction spends
anyone-can-spend coinbases, so that its id can be varied through an input
script without signing it again."""

import hashlib
import struct
import time

import blockbuilder as bb
from harness import wait_until

MODIFIER_INTERVAL = 6 * 60 * 60
STAKE_MIN_AGE = 2 * 60 * 60          # on the test network
SLOT = 16
COINS = 20                           # coinbases gathered into the staked coin
SPACING = bb.TARGET_SPACING
FEE = 10000
OP_TRUE = b"\x51"
# The proof-of-stake target of a chain without proof-of-stake blocks.
STAKE_TARGET = bb.set_compact(bb.get_compact(((1 << 256) - 1) >> 48))


def grind_coin(prevouts, value, script, tx_time, modifier, slot):
    """A transaction spending the anyone-can-spend prevouts into one output
    of value to script, whose output 0 is a kernel at slot; the last input
    script carries the nonce that makes it so."""
    target = STAKE_TARGET * value
    vin = [bb.TxIn(p, b"") for p in prevouts]
    vin[-1].script_sig = b"\x08" + bytes(8)
    tx = bb.Transaction(vin, [bb.TxOut(value, script)], tx_time)
    data = tx.serialize()
    # After the nonce: the last input's sequence, the outputs, locktime and
    # the empty comment.
    after = 4 + len(bb.compact_size(1) + tx.vout[0].serialize()) + 4 + 1
    prefix = hashlib.sha256(data[:len(data) - after - 8])
    suffix = data[len(data) - after:]
    kernel_prefix = struct.pack("<QII", modifier, tx_time, tx_time)
    kernel_suffix = struct.pack("<II", 0, slot)
    for nonce in range(1 << 40):
        h = prefix.copy()
        h.update(struct.pack("<Q", nonce) + suffix)
        txid = hashlib.sha256(h.digest()).digest()
        proof = hashlib.sha256(hashlib.sha256(kernel_prefix + txid + kernel_suffix).digest()).digest()
        if int.from_bytes(proof, "little") <= target:
            tx.vin[-1].script_sig = b"\x08" + struct.pack("<Q", nonce)
            assert tx.txid == txid
            return tx
    raise RuntimeError("no nonce makes a kernel")


def plan_times(now):
    """(start time of the chain, time of the coin's block): the coin's block
    at least the minimum age before a slot about 100 s from now, every block
    within one modifier interval."""
    latest = int(now) + 100 - STAKE_MIN_AGE - 30
    window = latest // MODIFIER_INTERVAL * MODIFIER_INTERVAL
    span = (COINS + bb.network("testnet").maturity - 1) * SPACING
    if latest - window >= span + SPACING:
        coin_time = latest
    else:
        # Too early in this interval: the end of the previous one.
        coin_time = window - 2 * SPACING
    return coin_time - span, coin_time


def test_a_staking_node_mints_a_block_a_second_node_accepts(env):
    a = env.node("a", network="testnet")
    a.start("-debug")
    a.wait_for_rpc()
    rpc = a.rpc
    pubkey = bytes.fromhex(rpc.validateaddress(rpc.getnewaddress())["pubkey"])

    start_time, coin_time = plan_times(time.time())
    c = bb.Chain("testnet", start_time=start_time, spacing=SPACING, tag=b"staking")
    c.pay_to_key = lambda: OP_TRUE
    maturity = c.net.maturity
    for _ in range(COINS + maturity - 1):
        block = c.add()
        assert rpc.submitblock(block.serialize().hex()) is None
    assert rpc.getblockcount() == COINS + maturity - 1
    modifier = int(rpc.getblock(c.tip.hash_hex)["modifier"], 16)
    assert rpc.getblock(c.blocks[3].hash_hex)["modifier"] == "%016x" % modifier

    # b connects now: a's staking thread waits a minute once it has a peer,
    # then searches every new slot.
    b = env.node("b", network="testnet")
    b.start("-connect=127.0.0.1:%d" % a.p2p_port, "-staking=0")
    b.wait_ready()
    wait_until(lambda: rpc.getinfo()["connections"] >= 1, what="b to connect to a")
    slot = (int(time.time()) + 100 + SLOT - 1) // SLOT * SLOT
    assert coin_time + STAKE_MIN_AGE <= slot

    value = COINS * bb.POW_SUBSIDY - FEE
    prevouts = [c.coinbase_coin(h).outpoint for h in range(1, COINS + 1)]
    coin = grind_coin(prevouts, value, bb.pay_to_pubkey(pubkey), coin_time, modifier, slot)
    c.remember(coin)
    block = c.add([coin], time=coin_time)
    assert rpc.submitblock(block.serialize().hex()) is None
    height = rpc.getblockcount()
    assert height == COINS + maturity
    assert rpc.getblock(block.hash_hex)["modifier"] == "%016x" % modifier

    # Searching with the coin's weight before the slot comes.
    def staking():
        info = rpc.getstakinginfo()
        return info if info["staking"] else None
    info = wait_until(staking, timeout=slot - time.time() + 30, what="a to search for a kernel")
    assert info["enabled"] is True
    assert info["weight"] == value, info
    assert rpc.getmininginfo()["stakeweight"] == {"minimum": value, "maximum": 0, "combined": value}

    # The slot: a mints on its tip and b takes the block.
    wait_until(lambda: rpc.getblockcount() == height + 1, timeout=slot - time.time() + 60,
               what="a to mint a proof-of-stake block")
    best = rpc.getbestblockhash()
    minted = rpc.getblock(best, True)
    assert minted["flags"].startswith("proof-of-stake"), minted["flags"]
    assert minted["time"] == slot, (minted["time"], slot)
    assert "signature" in minted
    coinstake = minted["tx"][1]
    assert coinstake["vin"][0]["txid"] == coin.txid_hex and coinstake["vin"][0]["vout"] == 0
    wait_until(lambda: b.rpc.getbestblockhash() == best, timeout=60, what="b to accept a's block")

    # The coinstake waits to mature; its gain is the reward.
    entries = [e for e in rpc.listtransactions() if e.get("txid") == coinstake["txid"]]
    assert entries and entries[0]["category"] == "immature" and entries[0]["amount"] > 0, entries
    assert b.stop() == 0
    assert a.stop() == 0
