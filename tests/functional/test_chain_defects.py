"""Blocks with one defect on top of a valid chain: each is refused with its
own reason and the chain goes on without it. On the regression-test
network the node stays in its initial download (it counts against the main
network's hardened checkpoints), so it checks no transaction signatures
there; the signature cases run on the test network."""

import time

import blockbuilder as bb
from harness import cases

# The valid prefix the defective blocks build on.
PREFIX = {"regtest": 90, "testnet": 14}
TAIL = ["ProcessBlock() : AcceptBlock FAILED"]
# A block whose transactions fail to connect has been stored and indexed
# already; it is refused when it cannot become the best block.
CONNECT_TAIL = ["SetBestChain() : SetBestChainInner failed", "AcceptBlock() : AddToBlockIndex failed"] + TAIL
CHECK_TAIL = ["ProcessBlock() : CheckBlock FAILED"]


def prefix_chain(network):
    if network == "regtest":
        return bb.spending_chain("regtest", 240)
    return bb.spending_chain("testnet", PREFIX["testnet"])


# Each defect takes the branch at the prefix's tip and the full chain, and
# returns the defective next block with the errors the node logs for it.

def bad_merkle_root(branch, base):
    block = branch.build()
    block.merkle = bb.sha256d(b"not the root")
    return block.solve(), ["CheckBlock() : hashMerkleRoot mismatch"] + CHECK_TAIL


def wrong_bits(branch, base):
    required = branch.next_bits()
    block = branch.build(bits=required - 1)  # a harder target, still a valid one
    return block, ["AcceptBlock() : incorrect proof-of-work, nBits: %d, Target: %d" % (required - 1, required)] + TAIL


def time_too_far_ahead(branch, base):
    block = branch.build(time=int(time.time()) + 3600)
    return block, ["CheckBlock() : block timestamp too far in the future"] + CHECK_TAIL


def second_coinbase(branch, base):
    height, when = branch.height + 1, branch.next_time()
    extra = branch.coinbase(height, when, bb.COIN, bb.push_int(height) + bb.push_data(b"second"))
    block = branch.build([extra], time=when, coinbase_value=bb.POW_SUBSIDY)
    return block, ["CheckBlock() : more than one coinbase"] + CHECK_TAIL


def coinbase_without_height(branch, base):
    height = branch.height + 1
    block = branch.build(coinbase_script=bb.push_int(height + 1) + bb.push_data(branch.tag))
    return block, ["AcceptBlock() : block height mismatch in coinbase"] + TAIL


def coinbase_claims_too_much(branch, base):
    block = branch.build(coinbase_value=bb.POW_SUBSIDY + 1)
    return block, ["ConnectBlock() : coinbase reward exceeded (actual=%d vs calculated=%d)"
                   % (bb.POW_SUBSIDY + 1, bb.POW_SUBSIDY)] + CONNECT_TAIL


def immature_coinbase_spend(branch, base):
    # The youngest coinbase the next block may not spend yet: one block
    # short of maturity.
    height = branch.height + 1
    spent = height - base.net.maturity + 1
    block = branch.build([branch.spend([base.coinbase_coin(spent)])])
    return block, ["ConnectInputs() : tried to spend coinbase at depth %d" % (height - spent)] + CONNECT_TAIL


def double_spend(branch, base):
    # The coinbase of height 5 was spent by the second transaction of block
    # 85; the node names where that spender lies in its first block file.
    tx = branch.spend([base.coinbase_coin(5)], values=[7 * bb.COIN, 40 * bb.COIN])
    positions = bb.disk_positions(base.blocks[:86])
    spender_pos = bb.tx_position(base.blocks[85], positions[85], 1)
    assert base.blocks[85].txs[1].vin[0].prevout.txid == base.coinbase_coin(5).outpoint.txid
    return branch.build([tx]), ["ConnectInputs() : %s prev tx already used at (nFile=1, nBlockPos=%d, nTxPos=%d)"
                                % (tx.txid_hex, positions[85], spender_pos)] + CONNECT_TAIL


def bad_signature(branch, base):
    coin = base.coinbase_coin(branch.height + 1 - base.net.maturity)
    tx = branch.spend([coin])
    bb.sign_pay_to_pubkey(tx, 0, bb.Key(bb.TEST_SECRET + 1), coin.script)  # another key's signature
    return branch.build([tx]), ["ConnectInputs() : %s VerifySignature failed" % tx.txid_hex] + CONNECT_TAIL


@cases(("bad-merkle-root", "regtest", bad_merkle_root),
       ("wrong-bits", "regtest", wrong_bits),
       ("time-too-far-ahead", "regtest", time_too_far_ahead),
       ("second-coinbase", "regtest", second_coinbase),
       ("coinbase-without-height", "regtest", coinbase_without_height),
       ("coinbase-claims-too-much", "regtest", coinbase_claims_too_much),
       ("immature-coinbase-spend", "regtest", immature_coinbase_spend),
       ("double-spend", "regtest", double_spend),
       ("immature-coinbase-spend-testnet", "testnet", immature_coinbase_spend),
       ("bad-signature-testnet", "testnet", bad_signature))
def test_defective_block_is_refused(env, network, defect):
    base = prefix_chain(network)
    height = PREFIX[network]
    branch = base.fork(height, b"defect")
    block, expected = defect(branch, base)
    # A valid block of the same height follows the defective one.
    sibling = branch.build()
    node = env.node(network=network)
    path = bb.write_import_file(env.path("chain.dat"), base.net, base.blocks[1:height + 1] + [block, sibling])

    run = bb.Run(node, imports=[path]).wait_ready()
    assert run.wait_imported() == [height + 1]
    assert run.errors() == expected
    branch.append(sibling)
    # The prefix's tip stayed the best block until the sibling came.
    assert bb.best_chain_switches(run.log())[-2:] == [bb.best_of(base, height), bb.best_of(branch)]
    assert node.stop() == 0


def test_orphans_from_import_files_are_not_kept(env):
    # A block from an import file whose parent is unknown is logged as an
    # orphan and dropped (it still counts as loaded); a later file brings it
    # again once the parent is there.
    chain = bb.spending_chain("regtest", 240)
    k = 20
    blocks = chain.blocks
    first = bb.write_import_file(env.path("first.dat"), chain.net,
                                 blocks[1:k + 1] + [blocks[k + 2], blocks[k + 1], blocks[k + 3]])
    second = bb.write_import_file(env.path("second.dat"), chain.net, [blocks[k + 2], blocks[k + 3]])
    node = env.node()

    run = bb.Run(node, imports=[first, second]).wait_ready()
    assert run.wait_imported() == [k + 3, 2]
    log = run.log()
    orphans = [line for line in log.splitlines() if line.startswith("ProcessBlock: ORPHAN BLOCK")]
    assert orphans == ["ProcessBlock: ORPHAN BLOCK 0, prev=%s" % blocks[k + 1].hash_hex,
                       "ProcessBlock: ORPHAN BLOCK 0, prev=%s" % blocks[k + 2].hash_hex]
    assert bb.best_chain_switches(log)[-3:] == [bb.best_of(chain, h) for h in (k + 1, k + 2, k + 3)]
    assert run.errors() == []
    assert node.stop() == 0
