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


def forged(tx, n_in):
    """tx with input n_in's signature altered: still DER, never valid."""
    vin = [bb.TxIn(i.prevout, i.script_sig, i.sequence) for i in tx.vin]
    sig = bytearray(vin[n_in].script_sig)
    sig[-3] ^= 0x01  # a byte of s, below its sign bit
    vin[n_in].script_sig = bytes(sig)
    return bb.Transaction(vin, tx.vout, tx.time, tx.version, tx.locktime, tx.comment)


def test_check_threads_import_the_same_as_one_thread(env):
    # Blocks whose spends are verified on check threads started before each
    # block is written, and for the next block while the previous one is
    # committed: a block spending its parent's outputs, and a block with a
    # forged last input followed by blocks on it, give the same best chain,
    # count and errors as verifying input after input.
    net = bb.network("testnet")
    chain = bb.Chain("testnet", start_time=int(bb._time.time()) - 40 * bb.TARGET_SPACING, tag=b"threads")
    chain.extend(net.maturity + 4)
    split = chain.spend([chain.coinbase_coin(1)], values=[bb.POW_SUBSIDY // 4 - bb.MIN_TX_FEE] * 4, fee=None)
    chain.add([split])
    coins = chain.coins(split)
    chain.add([chain.spend(coins[0:2]), chain.spend(coins[2:4])])  # spends its parent's outputs
    good_height = chain.height
    bad = forged(chain.spend([chain.coinbase_coin(2), chain.coinbase_coin(3)]), 1)
    chain.add([chain.spend([chain.coinbase_coin(4)]), bad])
    chain.extend(2)
    path = bb.write_import_file(env.path("chain.dat"), chain.net, chain.blocks[1:])

    outcomes = []
    for threads in (0, 3):
        node = env.node("threads%d" % threads, network="testnet")
        node.extra_env["KOVRELD_SCRIPT_CHECK_THREADS"] = str(threads)
        run = bb.Run(node, imports=[path]).wait_ready()
        outcomes.append((run.wait_imported(), run.best(), run.errors()))
        assert node.stop() == 0
    assert outcomes[1] == outcomes[0]
    loaded, best, errors = outcomes[0]
    assert loaded == [good_height]
    assert best == bb.best_of(chain, good_height)
    assert "ConnectInputs() : %s VerifySignature failed" % bad.txid_hex in errors
