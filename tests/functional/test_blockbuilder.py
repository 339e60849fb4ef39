"""The tests' own block builder against fixed values and against the node:
genesis blocks, targets, keys and signatures, and import files that the
node reads record by record."""

import hashlib
import os
import re
import time

import blockbuilder as bb
from harness import cases


@cases(("regtest", "regtest", "d16bb0a87430c7e49e121e333d129713d7c1fbff73a42270c11e6bd90190b8f5"),
       ("testnet", "testnet", "056bec857566b2385a293f366d6a97d012d8f072303690cd9966952dd19e7309"),
       ("main", "main", "4db398d7d3ba3d9f0e40c4e1758916717f59a44acdba739f7ed67e6a55f25d41"))
def test_genesis_block(env, name, expected_hash):
    genesis = bb.genesis_block(bb.NETWORKS[name])
    assert genesis.hash_hex == expected_hash
    assert bb.hash_hex(genesis.merkle) == "dbb5f8d0ffc139e29c47765fa315cafb8df7c0e14837fba4af3f9422861daf36"
    # One transaction: the root is its txid.
    assert genesis.merkle == genesis.txs[0].txid
    assert len(genesis.txs[0].serialize()) == 113
    assert len(genesis.header()) == 80


def test_merkle_root_pairs_odd_entry_with_itself(env):
    t1, t2, t3 = (bb.sha256d(bytes([i])) for i in range(3))
    assert bb.merkle_root([t1, t2, t3]) == bb.sha256d(bb.sha256d(t1 + t2) + bb.sha256d(t3 + t3))
    assert bb.merkle_root([]) == bb.ZERO_HASH


@cases(("0x1d00ffff", 0x1d00ffff, 0x00ffff * 256 ** 26, 0x1d00ffff),
       ("size-1", 0x01123456, 0x12, 0x01120000),
       ("size-2", 0x02123456, 0x1234, 0x02123400),
       ("size-3", 0x03123456, 0x123456, 0x03123456),
       ("negative", 0x04923456, -0x12345600, 0x04923456),
       ("sign-byte-added", 0x02008000, 0x80, 0x02008000),
       ("regtest-limit", 0x207fffff, 0x7fffff << 232, 0x207fffff))
def test_compact_targets(env, bits, value, normalized):
    assert bb.set_compact(bits) == value
    assert bb.get_compact(value) == normalized


def test_next_target_follows_spacing(env):
    net = bb.NETWORKS["testnet"]
    limit = net.pow_limit_bits
    # The first two blocks after genesis get the limit whatever their times.
    assert bb.next_target(net, [0], [limit]) == limit
    assert bb.next_target(net, [0, 1000], [limit, limit]) == limit
    bits = 0x1e0fffff
    base = bb.set_compact(bits)
    t = 1500000000
    for spacing, expected in ((120, base),
                              (0, base * 13680 // 13920),
                              (-50, base),  # a negative spacing counts as 120 s
                              (1000, base * (13680 + 2000) // 13920)):
        got = bb.next_target(net, [0, t, t + spacing], [limit, bits, bits])
        assert got == bb.get_compact(expected), (spacing, hex(got))
    # A slow block at the limit stays at the limit.
    assert bb.next_target(net, [0, t, t + 1000], [limit, limit, limit]) == limit
    # Before the second switch-over time the main-like networks keep the old
    # rule, which lets a negative spacing through.
    regtest = bb.NETWORKS["regtest"]
    old = bb.HARDFORK_TIME2 - 1000
    assert bb.next_target(regtest, [0, old, old - 60], [limit, bits, bits]) == \
        bb.get_compact(base * (114 * 120 - 120) // (116 * 120))


def test_keys_and_signatures(env):
    master = bb.Key(bb.MASTER_SECRET)
    assert master.pubkey_uncompressed.hex() == bb.MASTER_PUBKEY_HEX

    # Nonces are deterministic (RFC 6979): a fixed key and digest give the
    # same DER bytes in every run (s here is a lower-half value).
    one = bb.Key(1)
    digest = hashlib.sha256(b"Kovrel functional tests").digest()
    assert one.sign(digest).hex() == (
        "3045022100a61f33806e9667f54d183255dc9e27d9da0ab6aa967a1eb6419b814cf0cc9f8e"
        "022036af87a6886f7f3eb6d49ed598e7211b3f3f0116991d9dfd46981686e5b91f12")
    assert bb.verify(one.pubkey, digest, one.sign(digest))

    # Signed spends of a chain: every input signature verifies over its
    # signature hash, has a low s, and fails for another digest or key.
    chain = bb.Chain("testnet", tag=b"keys")
    chain.extend(2)
    tx = chain.spend([chain.coinbase_coin(1), chain.coinbase_coin(2)], values=[70 * bb.COIN, 29 * bb.COIN])
    other = bb.Key(bb.TEST_SECRET + 1)
    for n, height in enumerate((1, 2)):
        script_sig = tx.vin[n].script_sig
        assert script_sig[0] == len(script_sig) - 1  # one push: signature and hash type
        sig, hash_type = script_sig[1:-1], script_sig[-1]
        assert hash_type == bb.SIGHASH_ALL
        digest = bb.signature_hash(tx, n, chain.coinbase_coin(height).script)
        assert bb.verify(chain.key.pubkey, digest, sig)
        assert bb.is_low_s(sig)
        assert not bb.verify(chain.key.pubkey, bb.sha256d(digest), sig)
        assert not bb.verify(other.pubkey, digest, sig)
        # The same signature with the high s also verifies, but is not low.
        r, s = bb.der_decode(sig)
        high = bb.der_encode(r, bb.N - s)
        assert bb.verify(chain.key.pubkey, digest, high) and not bb.is_low_s(high)
    # The signature hash commits to the outputs.
    changed = bb.Transaction(tx.vin, [bb.TxOut(70 * bb.COIN - 1, tx.vout[0].script), tx.vout[1]], tx.time)
    assert bb.signature_hash(changed, 0, chain.coinbase_coin(1).script) != \
        bb.signature_hash(tx, 0, chain.coinbase_coin(1).script)


def test_built_chain_meets_the_rules_it_can_check_alone(env):
    now = int(time.time())
    chain = bb.Chain("regtest", start_time=now - 30 * 120, spacing=lambda h: 30 if h % 2 else 210)
    chain.extend(12)
    prev = chain.blocks[0]
    for block in chain.blocks[1:]:
        assert block.prev == prev.hash and block.time > prev.time
        assert block.meets_target()
        coinbase = block.txs[0]
        assert coinbase.is_coinbase() and coinbase.time == block.time
        assert 2 <= len(coinbase.vin[0].script_sig) <= 100
        prev = block
    # The fast blocks lower the target below the limit.
    assert any(block.bits != chain.net.pow_limit_bits for block in chain.blocks[3:])


def test_import_file_is_read_block_by_block(env):
    """The node reads every record of a built import file as one whole
    block with the hash the builder computed."""
    def build():
        chain = bb.Chain("regtest", start_time=int(time.time()) - 110 * 120, tag=b"import-check")
        for height in range(1, 91):
            txs = []
            if height > 80:
                coin = chain.coinbase_coin(height - 80)
                tx = chain.spend([coin], values=[10 * bb.COIN, coin.value - 10 * bb.COIN - bb.MIN_TX_FEE])
                txs = [tx, chain.spend(chain.coins(tx)[:1], comment="second in its block")]
            chain.add(txs)
        return chain

    chain = bb.cached("test_blockbuilder.import", build)
    node = env.node()
    path = bb.write_import_file(env.path("blocks.dat"), chain.net, chain.blocks[1:],
                                prefix=os.urandom(1000).replace(chain.net.magic[:1], b"\x00"))
    node.start("-loadblock=" + path)
    node.wait_ready()
    loaded = int(node.wait_for_log(bb.LOADED_RE, timeout=60).group(1))
    log = node.log()
    hashes = [b.hash_hex for b in chain.blocks[1:]]
    dropped = re.findall(r"^LoadExternalBlockFile\(\) : no block consumer, dropped block ([0-9a-f]{64})$",
                         log, re.M)
    if dropped:
        # A node without block acceptance: it hands each record's block on,
        # in file order, and counts none as loaded.
        assert dropped == hashes
        assert loaded == 0
    else:
        # A node with block acceptance takes the whole chain.
        assert loaded == len(hashes)
        assert bb.best_chain_switches(log)[-1] == bb.best_of(chain)
    assert "error caught during load" not in log
    assert node.stop() == 0


def test_sync_checkpoint_is_signed_by_the_master_key(env):
    genesis = bb.genesis_block(bb.NETWORKS["regtest"])
    message, sig = bb.sync_checkpoint(bb.Key(bb.MASTER_SECRET), genesis.hash)
    assert message == bytes.fromhex("01000000") + genesis.hash
    master = bytes.fromhex(bb.MASTER_PUBKEY_HEX)
    assert bb.verify(master, bb.sha256d(message), sig)
    _, other_sig = bb.sync_checkpoint(bb.Key(), genesis.hash)
    assert not bb.verify(master, bb.sha256d(message), other_sig)
