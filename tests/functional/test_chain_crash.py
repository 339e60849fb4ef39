"""What a node makes of a crash, a damaged import file and files it cannot
write: killed during an import or a reorganisation it comes back on a chain
at least as good as the one it had stored, and a second import reaches the
best block; an undecodable record in an import file costs only itself; a
block file that cannot be written, or a full disk, stops the node with a
clear message and exit code 1."""

import os
import re
import shutil

import blockbuilder as bb
from harness import SkipTest, cases, freeze_at, kill_inside, wait_until

FORK_HEIGHT = 100
BRANCH_LENGTH = 40


def branches():
    """The spending chain up to FORK_HEIGHT + BRANCH_LENGTH (branch a, its
    blocks spend), and branch b from FORK_HEIGHT, one block longer and with
    the same targets: b outweighs a only with its last block."""
    def build():
        base = bb.spending_chain("regtest", 240)
        b = base.fork(FORK_HEIGHT, b"crash b")
        b.extend(BRANCH_LENGTH + 1)
        a = base.fork(FORK_HEIGHT + BRANCH_LENGTH, b"crash a")
        return a, b

    return bb.cached("crash.branches", build)


def current_best(run):
    """The best block of a start: the last switch it logged, else the one
    it loaded."""
    return run.best() or bb.loaded_best(run.log())[-1]


def best_below_fork(run):
    best = run.best()
    return best is None or best.height < FORK_HEIGHT


def not_reorganised(run):
    return "REORGANIZE\n" not in run.log()


def reorganisation_unfinished(run):
    return "REORGANIZE: done\n" not in run.log()


# Where the kill lands: while the import extends the chain (before the
# branch point, and among the blocks with spends of branch a), and inside
# the reorganisation to branch b that the file's last record brings, once
# it has been committed (the wallet learns b's transactions only then).
# The node imports far faster than a test can follow its log: its wallet
# holds the chains' key and the node stops itself once the wallet has one
# of the transactions listed (the first that lands where the case says).
@cases(("extending", lambda a, b: [a.blocks[h].txs[0] for h in (60, 40, 20)], best_below_fork),
       ("extending with spends", lambda a, b: [a.blocks[h].txs[-1] for h in (FORK_HEIGHT + 20, FORK_HEIGHT + 10)],
        not_reorganised),
       ("reorganising", lambda a, b: [b.blocks[FORK_HEIGHT + 1].txs[0]] * 3, reorganisation_unfinished))
def test_kill_during_import_and_reorganisation(env, moments, unfinished):
    a, b = branches()
    assert b.trust() > a.trust() and b.trust(a.height) == a.trust()
    node = env.node()
    path = bb.write_import_file(env.path("chain.dat"), a.net, a.blocks[1:] + b.blocks[FORK_HEIGHT + 1:])
    bb.wallet_file_with_keys(node, [a.key])

    run = kill_inside(node, lambda txid: bb.Run(node, freeze_at(txid), imports=[path]),
                      [tx.txid_hex for tx in moments(a, b)], unfinished)
    killed = run.log()
    reached = run.best()
    assert unfinished(run) and ("REORGANIZE\n" in killed) == (unfinished is reorganisation_unfinished), \
        "the kill came outside the operation the case names"
    # The reorganisation is logged only once b's last block is stored and
    # indexed: from then on the node had b whole.
    had_b = "REORGANIZE\n" in killed

    # Started again without an import, the node is on the best chain it had
    # stored: b when it had stored b, else a block of a at least as high as
    # the last one it announced.
    run = bb.Run(node).wait_ready()
    best = current_best(run)
    if had_b:
        assert best == bb.best_of(b)
    else:
        assert best.height >= reached.height and best == bb.best_of(a, best.height)
    assert node.stop() == 0

    # The same file imported again ends on b.
    run = bb.Run(node, imports=[path]).wait_ready()
    run.wait_imported()
    assert current_best(run) == bb.best_of(b)
    unexpected = [e for e in run.errors() if not e.startswith("ProcessBlock() : already have block ")]
    assert unexpected == []
    assert node.stop() == 0


def test_undecodable_record_is_skipped(env):
    """A record with a plausible size whose bytes are no block, in the middle
    of "bootstrap.dat": the blocks on both sides of it are imported, an
    error line names the file and the record's offset, and the file is put
    aside once read to its end."""
    a, _ = branches()
    node = env.node()
    os.makedirs(node.net_dir, exist_ok=True)
    before = b"".join(bb.record(a.net, block) for block in a.blocks[1:21])
    damaged = a.net.magic + (300).to_bytes(4, "little") + b"\xff" * 300
    after = b"".join(bb.record(a.net, block) for block in a.blocks[21:41])
    bootstrap = os.path.join(node.net_dir, "bootstrap.dat")
    with open(bootstrap, "wb") as f:
        f.write(before + damaged + after)

    run = bb.Run(node).wait_ready()
    node.wait_for_log(bb.LOADED_RE, 60, source=run.log)
    assert re.findall(bb.LOADED_RE, run.log(), re.M) == ["40"]
    assert run.best() == bb.best_of(a, 40)
    (error,) = run.errors()
    assert re.fullmatch(r"LoadExternalBlockFile\(\) : record at offset %d of .*/bootstrap\.dat does not decode \(.*\), skipped"
                        % len(before), error), error
    wait_until(lambda: os.path.exists(bootstrap + ".old"), 30, "bootstrap.dat to be put aside")
    assert not os.path.exists(bootstrap)
    assert node.stop() == 0


def block_file_unwritable(path):
    """A block file that cannot be opened for appending: a directory."""
    os.mkdir(path)
    return "Is a directory"


def block_file_on_full_disk(path):
    """A block file on a device that is always full."""
    if not os.path.exists("/dev/full"):
        raise SkipTest("no /dev/full")
    os.symlink("/dev/full", path)
    return "No space left on device"


@cases(("unwritable block file", block_file_unwritable),
       ("full disk", block_file_on_full_disk))
def test_write_failure_stops_the_node(env, make_file):
    a, _ = branches()
    node = env.node()
    path = bb.write_import_file(env.path("chain.dat"), a.net, a.blocks[1:11])
    # A first start writes the genesis block; then the block file is
    # replaced by one that cannot take the next block.
    bb.Run(node).wait_ready()
    assert node.stop() == 0
    blk = os.path.join(node.net_dir, "blk0001.dat")
    shutil.move(blk, blk + ".saved")
    reason = make_file(blk)

    run = bb.Run(node, imports=[path])
    code = node.process.wait(60, "the node to stop")
    message = "Error: A block could not be written to disk: %s" % reason
    assert code == 1
    # One "Error: " per line.
    assert message + "\n" in node.stderr() and "Error: " + message not in node.stderr(), node.stderr()
    assert "*** %s\n" % message in run.log()
    assert "ERROR: CBlock::WriteToDisk() : " in run.log()
    # Nothing after the failed block was taken.
    assert run.best() is None
