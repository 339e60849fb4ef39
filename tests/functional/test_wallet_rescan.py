"""The wallet's place in the chain at start-up: a wallet that did not see
blocks the node stored while it ran without a wallet is rescanned from its
recorded best block and records the new one, so the next start rescans
nothing; -rescan rescans from the genesis block, except on a chain of the
genesis block alone; and the -upgradewallet limit, whose refusal below the
wallet's version is collected and ends start-up only after the peers file
has been read."""

import re

import blockbuilder as bb
from harness import READY_LINE, SHUTDOWN_DONE_LINE, cases

LENGTH = 6
RESCAN_RE = r"^Rescanning last (\d+) blocks \(from block (\d+)\)\.\.\.$"


def chain():
    return bb.recent_chain("regtest", LENGTH, b"wallet rescan")


def rescans(run):
    """(blocks, from height) of every rescan this start logged."""
    return [(int(n), int(h)) for n, h in re.findall(RESCAN_RE, run.log(), re.M)]


def start(node, *args, imports=()):
    return bb.Run(node, *args, imports=imports).wait_ready()


def test_rescan_from_the_recorded_best_block(env):
    node = env.node()
    # A new wallet on the genesis block alone: nothing to rescan, even
    # when asked.
    run = start(node, "-rescan")
    assert rescans(run) == []
    assert node.stop() == 0

    # Blocks stored without the wallet.
    c = chain()
    path = bb.write_import_file(env.path("chain.dat"), c.net, c.blocks[1:])
    run = start(node, "-disablewallet", imports=[path])
    assert run.wait_imported() == [LENGTH]
    assert node.stop() == 0

    run = start(node)
    assert rescans(run) == [(LENGTH, 0)], run.log()
    assert re.search(r"^ rescan +\d+ms$", run.log(), re.M)
    assert node.stop() == 0

    # The rescan recorded the best block: nothing to do the next time.
    run = start(node)
    assert rescans(run) == []
    assert node.stop() == 0

    run = start(node, "-rescan")
    assert rescans(run) == [(LENGTH, 0)]
    assert node.stop() == 0


# Each row: the option, the logged line, and the refusal on standard error
# (None: the node starts).
@cases(("below-the-wallet-version", "-upgradewallet=10000", "Allowing wallet upgrade up to 10000\n",
        "Error: Cannot downgrade wallet\n\n"),
       ("at-the-wallet-version", "-upgradewallet=60000", "Allowing wallet upgrade up to 60000\n", None),
       ("without-a-number", "-upgradewallet", "Performing wallet upgrade to 60000\n", None))
def test_upgrade_limit(env, option, line, refusal):
    node = env.node()
    start(node)
    assert node.stop() == 0

    run = bb.Run(node, option)
    if refusal:
        assert node.process.wait() == 1
        assert node.stderr() == refusal, node.stderr()
        log = run.log()
        # Collected with the wallet's errors, reported once the peers file
        # has been read.
        assert log.index(line) < log.index("Loaded 0 addresses from peers.dat  ") < log.index(refusal[:-1])
        assert READY_LINE not in log and log.endswith(SHUTDOWN_DONE_LINE + "\n")
        # The wallet itself is unharmed.
        run = start(node)
    else:
        run.wait_ready()
        assert node.stderr() == ""
        assert line in run.log()
    assert "setKeyPool.size() = 100\nmapWallet.size() = 0\nmapAddressBook.size() = 1\n" in run.log()
    assert node.stop() == 0
