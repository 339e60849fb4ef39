"""Reorganisation: a competing branch that gains more trust replaces the
best chain, also when the two branches spend one output differently; a
heavier branch that holds an invalid block does not."""

import blockbuilder as bb

FORK_HEIGHT = 100


def branches():
    """From a common prefix of 100 blocks: branch a (3 blocks), branch b
    (4 blocks) and branch c (5 blocks, its second block spends an immature
    coinbase). a and b spend the coinbase of height 21 to different
    outputs."""
    def build():
        base = bb.spending_chain("regtest", 240)
        a, b, c = (base.fork(FORK_HEIGHT, tag) for tag in (b"branch a", b"branch b", b"branch c"))
        coin = base.coinbase_coin(21)
        a.add([a.spend([coin], values=[coin.value - bb.MIN_TX_FEE])])
        b.add([b.spend([coin], values=[30 * bb.COIN, coin.value - 30 * bb.COIN - bb.MIN_TX_FEE])])
        a.extend(2)
        b.extend(3)
        c.add()
        c.add([c.spend([base.coinbase_coin(30)])])
        c.extend(3)
        return base, a, b, c

    return bb.cached("reorg.branches", build)


def reorganize_lines(fork, old_tip, new_tip, disconnect, connect):
    return ["REORGANIZE\n",
            "REORGANIZE: Disconnect %d blocks; %s..%s\n" % (disconnect, fork.hash_hex, old_tip.hash_hex),
            "REORGANIZE: Connect %d blocks; %s..%s\n" % (connect, fork.hash_hex, new_tip.hash_hex)]


def reorganize_log(log):
    """The log's reorganisation lines, in order. Other threads (start-up
    finishing beside an import) may write lines between them."""
    return [line for line in log.splitlines(True) if line.startswith("REORGANIZE")]


def test_heavier_branch_takes_over(env):
    base, a, b, _ = branches()
    prefix = base.blocks[1:FORK_HEIGHT + 1]
    assert b.trust() > a.trust() and b.trust(FORK_HEIGHT + 3) == a.trust()
    node = env.node()
    path = bb.write_import_file(env.path("chain.dat"), base.net,
                                prefix + a.blocks[FORK_HEIGHT + 1:] + b.blocks[FORK_HEIGHT + 1:])

    run = bb.Run(node, imports=[path]).wait_ready()
    assert run.wait_imported() == [FORK_HEIGHT + 7]
    log = run.log()
    switches = bb.best_chain_switches(log)
    # b's first three blocks only join the tree (equal trust is not more);
    # its fourth switches in one batch.
    assert switches[-4:] == [bb.best_of(a, FORK_HEIGHT + 1), bb.best_of(a, FORK_HEIGHT + 2),
                             bb.best_of(a), bb.best_of(b)]
    fork = base.blocks[FORK_HEIGHT]
    assert reorganize_log(log) == reorganize_lines(fork, a.tip, b.tip, 3, 4) + ["REORGANIZE: done\n"]
    assert "Postponing" not in log
    assert run.errors() == []
    assert node.stop() == 0

    # The switch was stored: the restart starts from b, whose spend of the
    # coinbase of height 21 is the one in the transaction index. A block
    # spending b's output connects; one spending a's output (not on the
    # best chain) cannot fetch it.
    extend = b.fork(b.height, b"after restart")
    spend_b = extend.spend(extend.coins(b.blocks[FORK_HEIGHT + 1].txs[1])[:1])
    good = extend.build([spend_b])
    spend_a = a.spend(a.coins(a.blocks[FORK_HEIGHT + 1].txs[1]), time=good.time)
    bad = extend.build([spend_a], coinbase_value=bb.POW_SUBSIDY)
    path2 = bb.write_import_file(env.path("more.dat"), base.net, [bad, good])
    run = bb.Run(node, imports=[path2]).wait_ready()
    assert bb.loaded_best(run.log()) == [bb.best_of(b)]
    assert run.wait_imported() == [1]
    extend.append(good)
    assert run.best() == bb.best_of(extend)
    assert run.errors() == [
        "FetchInputs() : %s prev tx %s index entry not found" % (
            spend_a.txid_hex, a.blocks[FORK_HEIGHT + 1].txs[1].txid_hex),
        "SetBestChain() : SetBestChainInner failed",
        "AcceptBlock() : AddToBlockIndex failed",
        "ProcessBlock() : AcceptBlock FAILED",
    ]
    assert node.stop() == 0


def test_invalid_heavier_branch_is_not_taken(env):
    base, _, b, c = branches()
    prefix = base.blocks[1:FORK_HEIGHT + 1]
    assert c.trust() > b.trust()
    node = env.node()
    path = bb.write_import_file(env.path("chain.dat"), base.net,
                                prefix + b.blocks[FORK_HEIGHT + 1:] + c.blocks[FORK_HEIGHT + 1:])

    run = bb.Run(node, imports=[path]).wait_ready()
    # c's fifth block is refused: connecting c fails at its second block,
    # inside the one batch of the reorganisation.
    assert run.wait_imported() == [FORK_HEIGHT + 8]
    log = run.log()
    assert run.best() == bb.best_of(b)
    immature = c.blocks[FORK_HEIGHT + 2]
    assert run.errors() == [
        "ConnectInputs() : tried to spend coinbase at depth %d" % (FORK_HEIGHT + 2 - 30),
        "Reorganize() : ConnectBlock %s failed" % immature.hash_hex,
        "SetBestChain() : Reorganize failed",
        "AcceptBlock() : AddToBlockIndex failed",
        "ProcessBlock() : AcceptBlock FAILED",
    ]
    assert reorganize_log(log) == reorganize_lines(base.blocks[FORK_HEIGHT], b.tip, c.tip, 4, 5)
    assert "InvalidChainFound: invalid block=%s  height=%d  trust=%d  " % (
        c.tip.hash_hex, c.height, c.trust()) in log
    assert node.stop() == 0

    # The abandoned batch left the stored chain on b.
    run = bb.Run(node).wait_ready()
    assert bb.loaded_best(run.log()) == [bb.best_of(b)]
    assert node.stop() == 0
