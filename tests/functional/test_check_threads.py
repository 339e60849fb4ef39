"""Input signatures checked by the connecting thread alone or by many
threads give the same node: the same block files produce the same log
lines, byte for byte (the times and paths a start reports aside), the same
refusals with the same first error, and the same best block. The test
network checks every input's signature when a block connects."""

import os
import re
import time

import blockbuilder as bb

# Signature-check threads beside the connecting thread: none (every input
# in turn, as the serial rules read), one, and many.
THREADS = ["0", "1", "7"]
CONNECT_TAIL = ["SetBestChain() : SetBestChainInner failed", "AcceptBlock() : AddToBlockIndex failed",
                "ProcessBlock() : AcceptBlock FAILED"]


def build_blocks():
    """Coinbase-only blocks until sixteen coinbases have matured, a block of
    good spends, then blocks on it with a forged signature, a bad signature
    followed by an immature spend, a bad signature followed by a double
    spend, and finally a good sibling of them. Returns (blocks, the errors
    each block gives, the chain ending with the sibling)."""
    def build():
        length = 25
        chain = bb.Chain("testnet", start_time=int(time.time()) - (length + 10) * bb.TARGET_SPACING,
                         tag=b"threads")
        chain.extend(length)
        expected = [[] for _ in range(length)]

        # Good spends: one coinbase split in four, two of those spent in
        # the same block, and three coinbases gathered by one transaction.
        split = chain.spend([chain.coinbase_coin(1)], values=[10 * bb.COIN] * 4 + [9 * bb.COIN])
        pair = chain.spend(chain.coins(split)[:2])
        gather = chain.spend([chain.coinbase_coin(h) for h in (2, 3, 4)])
        chain.add([split, pair, gather])
        expected.append([])

        forged = chain.spend([chain.coinbase_coin(5)])
        bb.sign_pay_to_pubkey(forged, 0, bb.Key(bb.TEST_SECRET + 1), chain.coinbase_coin(5).script)
        bad = ["ConnectInputs() : %s VerifySignature failed" % forged.txid_hex] + CONNECT_TAIL
        # Block 27 may spend coinbases up to height 17: 18 is one short.
        immature = chain.spend([chain.coinbase_coin(18)])
        spend6 = chain.spend([chain.coinbase_coin(6)])
        spend6_again = chain.spend([chain.coinbase_coin(6)], fee=2 * bb.MIN_TX_FEE)
        defective = [chain.build([forged]),
                     chain.build([forged, immature]),
                     chain.build([forged, spend6, spend6_again])]
        sibling = chain.build([spend6, chain.spend([chain.coinbase_coin(h) for h in (7, 8, 9)])])
        chain.append(sibling)
        blocks = chain.blocks[1:-1] + defective + [sibling]
        expected += [bad] * len(defective) + [[]]
        return blocks, expected, chain

    return bb.cached("check_threads_blocks", build)


# The main thread's lines after the import thread has started: they may
# fall between the import thread's lines wherever the scheduler puts them,
# so they are compared apart, as a sorted list.
MAIN_AFTER_IMPORT = ("ERROR: CAddrman::Read() : open failed", "Invalid or missing peers.dat; recreating",
                     "setKeyPool.size() = ", "mapWallet.size() = ", "mapAddressBook.size() = ",
                     "DNS seeding disabled")


def comparable(run, node):
    """The lines of a start's log that must not depend on the thread
    count: those naming this node's directory or ports, and the times
    taken, are left out."""
    lines = []
    main_lines = []
    for line in run.log().splitlines():
        if node.datadir in line or re.search(r"\d+ms$", line) or line.startswith("Startup time"):
            continue
        # The main thread's start-up messages may fall between the import
        # thread's, wherever the scheduler puts them.
        if line.startswith("init message: "):
            continue
        # So may its summary, which counts the blocks imported so far.
        if line.startswith(("mapBlockIndex.size() = ", "nBestHeight = ")):
            continue
        if line.startswith(MAIN_AFTER_IMPORT):
            main_lines.append(line)
            continue
        if str(node.p2p_port) in line or str(node.rpc_port) in line or str(node.dead_port) in line:
            continue
        # The network threads log their start and end whenever they run.
        if re.fullmatch(r"\w+ thread (start|exit|interrupt|stop)", line):
            continue
        lines.append(line)
    return lines + sorted(main_lines)


def check_threads(node):
    """The signature-check threads the node's process runs, by name."""
    task_dir = "/proc/%d/task" % node.process.pid
    names = []
    for task in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, task, "comm")) as f:
                names.append(f.read().strip())
        except OSError:
            pass  # a thread that ended meanwhile
    return names.count("Kovrel-scriptch")


def test_same_log_and_best_block_with_one_thread_and_many(env):
    blocks, expected, chain = build_blocks()
    path = bb.write_import_file(env.path("chain.dat"), chain.net, blocks)

    logs = {}
    for threads in THREADS:
        node = env.node("threads" + threads, network="testnet")
        node.extra_env["KOVRELD_SCRIPT_CHECK_THREADS"] = threads
        run = bb.Run(node, imports=[path]).wait_ready()
        assert run.wait_imported() == [len(blocks) - 3]
        assert check_threads(node) == int(threads)
        assert run.errors() == [e for errors in expected for e in errors], threads
        assert run.best() == bb.best_of(chain), threads
        logs[threads] = comparable(run, node)
        assert node.stop() == 0

    serial = logs[THREADS[0]]
    assert any(line.startswith("SetBestChain: new best=") for line in serial)
    for threads in THREADS[1:]:
        assert logs[threads] == serial, "with %s threads:\n%s\n\nwith %s:\n%s" % (
            threads, "\n".join(logs[threads]), THREADS[0], "\n".join(serial))


def test_one_check_thread_fewer_than_processors_by_default(env):
    node = env.node(network="testnet")
    node.extra_env["KOVRELD_SCRIPT_CHECK_THREADS"] = ""  # not set: the default
    bb.Run(node).wait_ready()
    # The node inherits this process's processors (a CI run may be held to
    # fewer than the machine has, with taskset).
    assert check_threads(node) == max(0, len(os.sched_getaffinity(0)) - 1)
    assert node.stop() == 0
