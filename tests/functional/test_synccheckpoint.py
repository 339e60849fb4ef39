"""Synchronised checkpoints as far as a node without peers shows them: the
checkpoint a new store starts from, the reset to the hardened checkpoints
on the main network, the signing key option, and the refusal of a side
block older than the checkpoint. Checkpoints only travel in peer messages
and a signing node only signs after blocks from peers, so receiving,
refusing and switching to signed checkpoints need the peer-to-peer
network."""

import blockbuilder as bb
from harness import cases

MAIN_TOP_HARDENED = "cc9b668e2dc4dd400cb1d46b926987eb6c66a88aa39256a01d8ef7ef7c2f92d6"


@cases(("regtest", "regtest"), ("testnet", "testnet"), ("main", None))
def test_new_store_starts_from_genesis_checkpoint(env, network):
    genesis = bb.genesis_block(bb.network(network)).hash_hex
    node = env.node(network=network)

    run = bb.Run(node).wait_ready()
    reset = [line for line in run.log().splitlines() if line.startswith("ResetSyncCheckpoint")]
    if network is None:
        # The main network's store gets the master key record and falls back
        # to its hardened checkpoints: the top one is not there, so it waits
        # for it and takes the genesis block meanwhile.
        assert reset == ["ResetSyncCheckpoint: pending for sync-checkpoint %s" % MAIN_TOP_HARDENED,
                         "ResetSyncCheckpoint: sync-checkpoint reset to %s" % genesis]
    else:
        assert reset == []
    assert run.errors() == []
    assert node.stop() == 0

    # The stored checkpoint and key record are taken as they are.
    run = bb.Run(node).wait_ready()
    log = run.log()
    assert "LoadBlockIndex(): synchronized checkpoint %s\n" % genesis in log
    assert "ResetSyncCheckpoint" not in log
    assert node.stop() == 0


@cases(("master-key", bb.Key(bb.MASTER_SECRET).ec_private_key_der().hex(), True),
       # Another key could only sign checkpoints that every node refuses.
       ("other-key", bb.Key().ec_private_key_der().hex(), False),
       ("not-a-key", "0123456789abcdef", False),
       ("not-hex", "master", False))
def test_checkpoint_key_option(env, value, usable):
    node = env.node()
    run = bb.Run(node, "-checkpointkey=" + value).wait_ready()
    message = "Unable to sign checkpoint, wrong checkpointkey?"
    # A key that cannot sign is reported, and the node runs on without one.
    assert (message in node.stderr()) == (not usable)
    assert (message in run.log()) == (not usable)
    assert node.stop() == 0


def test_signing_node_does_not_checkpoint_imported_blocks(env):
    chain = bb.spending_chain("regtest", 240)
    node = env.node()
    key = bb.Key(bb.MASTER_SECRET).ec_private_key_der().hex()
    path = bb.write_import_file(env.path("chain.dat"), chain.net, chain.blocks[1:31])

    run = bb.Run(node, "-checkpointkey=" + key, imports=[path]).wait_ready()
    assert run.wait_imported() == [30]
    assert "SyncCheckpoint" not in run.log()
    assert node.stop() == 0

    run = bb.Run(node).wait_ready()
    assert "LoadBlockIndex(): synchronized checkpoint %s\n" % chain.blocks[0].hash_hex in run.log()
    assert node.stop() == 0


def test_side_block_older_than_checkpoint_is_refused(env):
    # The checkpoint is the genesis block. A block off the best chain whose
    # time lies before the checkpoint's is refused before any other check.
    chain = bb.spending_chain("regtest", 240)
    node = env.node()
    old = chain.fork(0, b"old side").build(time=chain.net.genesis_time - 1000)
    path = bb.write_import_file(env.path("chain.dat"), chain.net, chain.blocks[1:6] + [old])

    run = bb.Run(node, imports=[path]).wait_ready()
    assert run.wait_imported() == [5]
    assert run.errors() == ["ProcessBlock() : block with timestamp before last checkpoint"]
    assert run.best() == bb.best_of(chain, 5)
    assert node.stop() == 0
