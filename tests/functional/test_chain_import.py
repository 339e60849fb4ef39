"""Chains imported from block files: every block becomes the best block in
turn, the best chain survives a restart, and signed spends are checked on
the test network."""

import os
import re

import blockbuilder as bb


def test_linear_chain_with_spends(env):
    chain = bb.spending_chain("regtest", 240)
    node = env.node()
    path = bb.write_import_file(env.path("chain.dat"), chain.net, chain.blocks[1:])

    run = bb.Run(node, imports=[path]).wait_ready()
    assert run.wait_imported() == [240]
    # The genesis block at the first start, then each imported block in turn,
    # with the trust the retargeted nBits give.
    assert bb.best_chain_switches(run.log()) == [bb.best_of(chain, h) for h in range(241)]
    assert run.errors() == []
    assert node.stop() == 0

    # A restart loads the stored best chain and checks its last blocks; the
    # same file again adds nothing.
    run = bb.Run(node, imports=[path]).wait_ready()
    assert bb.loaded_best(run.log()) == [bb.best_of(chain)]
    assert "Verifying last 240 blocks at level 1\n" in run.log()
    assert run.wait_imported() == [0]
    assert run.errors() == ["ProcessBlock() : already have block %d %s" % (h, chain.blocks[h].hash_hex)
                            for h in range(1, 241)]
    assert bb.best_chain_switches(run.log()) == []
    assert node.stop() == 0


def test_signed_spends_on_test_network(env):
    # Outside the initial download (the test network has no hardened
    # checkpoints and these blocks are recent) every input signature is
    # verified when a block connects.
    chain = bb.spending_chain("testnet", 14)
    assert sum(len(b.txs) - 1 for b in chain.blocks) >= 5
    node = env.node(network="testnet")
    path = bb.write_import_file(env.path("chain.dat"), chain.net, chain.blocks[1:])

    run = bb.Run(node, imports=[path]).wait_ready()
    assert run.wait_imported() == [14]
    assert run.best() == bb.best_of(chain)
    assert run.errors() == []
    assert node.stop() == 0


def test_garbage_and_foreign_records_are_skipped(env):
    # Bytes that are no record, a record of another network and a record
    # whose size field lies are passed over; the blocks around them load.
    chain = bb.spending_chain("regtest", 240)
    other = bb.spending_chain("testnet", 14)
    blocks = chain.blocks[1:11]
    lying = bytearray(bb.record(chain.net, blocks[5]))
    lying[4:8] = (len(lying) - 8 + 1).to_bytes(4, "little")  # one byte more than the block
    head = (b"\x00garbage\xfa\xbf" + bb.record(chain.net, blocks[0])
            + bb.record(other.net, other.blocks[1])
            + b"".join(bb.record(chain.net, b) for b in blocks[1:5]))
    data = (head + bytes(lying) + bb.record(chain.net, blocks[5])
            + b"".join(bb.record(chain.net, b) for b in blocks[6:]))
    path = env.path("mixed.dat")
    with open(path, "wb") as f:
        f.write(data)

    node = env.node()
    run = bb.Run(node, imports=[path]).wait_ready()
    assert run.wait_imported() == [10]
    assert run.best() == bb.best_of(chain, 10)
    assert not re.search(r"error caught during load", run.log())
    # The record whose block is shorter than its size field is reported
    # like every other record that does not hold a block.
    size = len(lying) - 8
    assert run.errors() == ["LoadExternalBlockFile() : record at offset %d of %s holds a block of %d bytes, "
                            "not %d, skipped" % (len(head), path, size, size + 1)]
    assert node.stop() == 0


def test_blocks_after_a_failed_write_are_not_counted(env):
    # The first block of the file cannot be written: the node stops, and the
    # blocks after it (orphans now, dropped) are not counted as loaded.
    chain = bb.spending_chain("regtest", 240)
    node = env.node()
    path = bb.write_import_file(env.path("chain.dat"), chain.net, chain.blocks[1:41])
    bb.Run(node).wait_ready()
    assert node.stop() == 0
    blk = os.path.join(node.net_dir, "blk0001.dat")
    os.rename(blk, blk + ".saved")
    os.mkdir(blk)

    run = bb.Run(node, imports=[path])
    assert node.process.wait(60, "the node to stop") == 1
    log = run.log()
    assert "ERROR: CBlock::WriteToDisk() : " in log
    # The closing line is missing only when the stop interrupted the scan.
    loaded = re.findall(bb.LOADED_RE, log, re.M)
    if loaded:
        assert loaded == ["0"]
        assert log.count("ProcessBlock: ORPHAN BLOCK") == 39
    assert run.best() is None
