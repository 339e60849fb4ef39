"""What a restart makes of the stored chain: after a kill during an import,
after damage to a stored block's transactions (the best chain moves back
below it) or to a stored header (start-up fails), at several check
depths; and with the clock behind the newest blocks (no damage)."""

import os
import re
import time

import blockbuilder as bb
from harness import cases, freeze_at, kill_inside

LENGTH = 30  # the chain the damage tests store


# Blocks of the long chain whose coinbase pays the node's wallet: the
# moments a kill may land on, the preferred one first.
KILL_HEIGHTS = (50, 20)


def long_chain():
    def build():
        n = 6000
        chain = bb.Chain("regtest", start_time=int(time.time()) - (n + 30) * bb.TARGET_SPACING,
                         spacing=lambda h: 60 if h % 3 == 0 else 150, tag=b"long")
        key, (wallet_key,) = chain.key, bb.wallet_keys(1)
        for height in range(1, n + 1):
            chain.key = wallet_key if height in KILL_HEIGHTS else key
            chain.extend(1)
        chain.key = key
        return chain
    return bb.cached("restart.long", build)


def test_kill_during_import(env):
    chain = long_chain()
    path = bb.write_import_file(env.path("chain.dat"), chain.net, chain.blocks[1:])
    node = env.node()
    bb.wallet_file_with_keys(node, bb.wallet_keys(1))

    # The node imports thousands of blocks a second, faster than a test can
    # follow its log: it stops itself once its wallet has the coinbase of
    # a block early in the chain, and is killed there. No wait for the end
    # of start-up: the import runs beside it.
    run = kill_inside(node, lambda txid: bb.Run(node, freeze_at(txid), imports=[path]),
                      [chain.blocks[h].txs[0].txid_hex for h in KILL_HEIGHTS],
                      lambda run: not re.search(bb.LOADED_RE, run.log(), re.M))
    assert not re.search(bb.LOADED_RE, run.log(), re.M), "the import ended before the kill"
    reached = run.best().height

    # The node comes back on a block of the chain at least as high as the
    # last one it announced, and a second import completes the chain.
    run = bb.Run(node, imports=[path]).wait_ready()
    (best,) = bb.loaded_best(run.log())
    assert best.height >= reached
    assert best == bb.best_of(chain, best.height)
    (loaded,) = run.wait_imported()
    assert run.best() == bb.best_of(chain)
    # The blocks it has are refused as known: those of the best chain, and
    # one more when the kill came after that block was indexed but before
    # it was connected.
    known = [int(h) for h in re.findall(r"^ProcessBlock\(\) : already have block (\d+) ",
                                        "\n".join(run.errors()), re.M)]
    assert known == list(range(1, len(known) + 1)) and len(known) - best.height in (0, 1)
    assert loaded == chain.height - len(known)
    assert node.stop() == 0


def stored_chain(env):
    """A node that has imported the first LENGTH blocks of a chain and
    stopped; returns the node and the chain."""
    chain = bb.spending_chain("regtest", 240)
    node = env.node()
    path = bb.write_import_file(env.path("chain.dat"), chain.net, chain.blocks[1:LENGTH + 1])
    run = bb.Run(node, imports=[path]).wait_ready()
    assert run.wait_imported() == [LENGTH]
    assert node.stop() == 0
    return node, chain


def damage_block(node, block, offset_in_block, xor=0x01):
    """Flips bits of one byte of a stored block, offset_in_block bytes after
    its first header byte."""
    path = os.path.join(node.net_dir, "blk0001.dat")
    with open(path, "r+b") as f:
        data = f.read()
        start = data.find(block.serialize())
        assert start >= 0 and data.count(block.serialize()) == 1
        f.seek(start + offset_in_block)
        f.write(bytes([data[start + offset_in_block] ^ xor]))


def coinbase_tag_offset(height):
    """Offset in a block of the first byte of its coinbase's tag (after the
    height push in the coinbase script)."""
    return 80 + 1 + 4 + 4 + 1 + 36 + 1 + len(bb.push_int(height)) + 1


# (label, damaged height (0: genesis), -checkblocks argument,
#  depth reported, height the best chain ends at)
@cases(("recent-block", LENGTH - 3, [], LENGTH, LENGTH - 4),
       ("beyond-depth", 2, ["-checkblocks=20"], 20, LENGTH),
       ("whole-chain", 2, ["-checkblocks=0"], LENGTH, 1),
       ("genesis-not-checked", 0, ["-checkblocks=0"], LENGTH, LENGTH))
def test_damaged_transaction(env, height, args, depth, best_height):
    node, chain = stored_chain(env)
    block = chain.blocks[height]
    if height == 0:
        # Inside the text of the genesis coinbase's script.
        damage_block(node, block, 80 + 1 + 4 + 4 + 1 + 36 + 1 + 10)
    else:
        damage_block(node, block, coinbase_tag_offset(height))

    run = bb.Run(node, *args).wait_ready()
    log = run.log()
    assert "Verifying last %d blocks at level 1\n" % depth in log
    if best_height == LENGTH:
        assert run.errors() == [] and bb.best_chain_switches(log) == []
        assert bb.loaded_best(log) == [bb.best_of(chain, LENGTH)]
    else:
        assert run.errors() == ["CheckBlock() : hashMerkleRoot mismatch"]
        assert "LoadBlockIndex() : *** found bad block at %d, hash=%s\n" % (height, block.hash_hex) in log
        assert "LoadBlockIndex() : *** moving best chain pointer back to block %d\n" % best_height in log
        fork = chain.blocks[best_height]
        assert "REORGANIZE: Disconnect %d blocks; %s..%s\n" % (
            LENGTH - best_height, fork.hash_hex, chain.blocks[LENGTH].hash_hex) in log
        assert bb.best_chain_switches(log) == [bb.best_of(chain, best_height)]
    assert node.stop() == 0

    # The next start finds the chain where this one left it.
    run = bb.Run(node, "-checkblocks=1").wait_ready()
    assert bb.loaded_best(run.log()) == [bb.best_of(chain, best_height)]
    assert node.stop() == 0


NONCE_OFFSET = 76


def nonce_damage(block, meets_target):
    """A bit pattern for the nonce's first byte that leaves a header whose
    hash meets the block's target, or one whose hash does not."""
    for xor in range(1, 256):
        header = bytearray(block.header())
        header[NONCE_OFFSET] ^= xor
        damaged = bb.Block(block.prev, block.time, block.bits, [], version=block.version, merkle=block.merkle,
                           nonce=int.from_bytes(header[NONCE_OFFSET:NONCE_OFFSET + 4], "little"))
        if damaged.meets_target() == meets_target:
            return xor
    raise AssertionError("no such change of the nonce's first byte")


@cases(("hash-differs", True, "CBlock::ReadFromDisk() : GetHash() doesn't match index"),
       ("no-proof-of-work", False, "CBlock::ReadFromDisk() : errors in block header"))
def test_damaged_header_stops_start_up(env, meets_target, message):
    node, chain = stored_chain(env)
    block = chain.blocks[LENGTH - 2]
    damage_block(node, block, NONCE_OFFSET, nonce_damage(block, meets_target))

    offset = len(node.log())
    assert node.run() == 1
    log = node.log()[offset:]
    expected = [message, "LoadBlockIndex() : block.ReadFromDisk failed"]
    if not meets_target:
        expected.insert(0, "CheckProofOfWork() : hash doesn't match nBits")
    assert bb.error_lines(log) == expected
    assert "Error loading block database" in node.stderr()
    assert "init message: Done loading" not in log


# How far behind the clock of a start runs (libfaketime), and the library.
CLOCK_BEHIND = -120
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def test_clock_behind_keeps_the_stored_chain(env):
    """Blocks b1..b3 stamped less than a minute ago end the best chain, with
    a payment P in b1, and a stale block s1 (stamped long ago) stands at
    b1's height. A start whose clock runs 120 s behind finds b1..b3 only
    ahead of its clock, which is no damage: the best chain stays on b3 and
    no trust is recorded as invalid; the next start, with the clock right,
    is on b3 too, with P in b1."""
    assert os.path.exists(FAKETIME_LIBRARY), "libfaketime is missing (scripts/install-deps.sh installs it)"
    base = bb.recent_chain("regtest", 85, b"clock behind")
    chain = base.fork(base.height, b"clock behind b")
    stale = base.fork(base.height, b"clock behind s")
    s1 = stale.add(time=base.tip.time + 60)
    now = int(time.time())
    payment = chain.spend([chain.coinbase_coin(1)], time=now - 50)
    b = [chain.add([payment], time=now - 45), chain.add(time=now - 35), chain.add(time=now - 25)]
    path = bb.write_import_file(env.path("chain.dat"), chain.net, base.blocks[1:] + [s1] + b)
    node = env.node()
    run = bb.Run(node, imports=[path]).wait_ready()
    assert run.wait_imported() == [base.height + 4]
    node.wait_for_rpc()
    assert node.rpc.getbestblockhash() == b[2].hash_hex
    assert node.stop() == 0
    node.rpc.close()

    node.extra_env = {"LD_PRELOAD": FAKETIME_LIBRARY, "FAKETIME": "%+d" % CLOCK_BEHIND,
                      "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    run = bb.Run(node).wait_ready()
    node.wait_for_rpc()
    log = run.log()
    assert "found bad block" not in log, log
    assert "moving best chain pointer back" not in log, log
    assert "InvalidChainFound" not in log, log
    assert node.rpc.getbestblockhash() == b[2].hash_hex
    # The clock did run behind: the check met the blocks ahead of it.
    for block in b:
        assert "hash=%s is ahead of the clock" % block.hash_hex in log, log
    assert node.stop() == 0
    node.rpc.close()

    node.extra_env = {}
    run = bb.Run(node).wait_ready()
    node.wait_for_rpc()
    assert "InvalidChainFound" not in run.log()
    assert node.rpc.getbestblockhash() == b[2].hash_hex
    assert node.rpc.getblockhash(base.height + 1) == b[0].hash_hex
    assert payment.txid_hex in node.rpc.getblock(b[0].hash_hex)["tx"]
    assert node.stop() == 0
