"""The start-up block import of the data directory's "bootstrap.dat"."""

import os
import re

import blockbuilder as bb
from harness import read_text, wait_until


def test_bootstrap_file_is_scanned_and_moved_aside(env):
    node = env.node()
    os.makedirs(node.net_dir)
    bootstrap = os.path.join(node.net_dir, "bootstrap.dat")
    old = bootstrap + ".old"
    # Bytes that hold no block record: nothing is loaded, yet the file is
    # moved aside so that the next start does not scan it again.
    garbage = bytes(range(256)) * 300
    with open(bootstrap, "wb") as f:
        f.write(garbage)

    node.start()
    node.wait_ready()
    node.wait_for_log(r"^Loaded 0 blocks from external file in \d+ms$")
    wait_until(lambda: os.path.exists(old), what="bootstrap.dat.old")
    assert not os.path.exists(bootstrap)
    with open(old, "rb") as f:
        assert f.read() == garbage
    assert node.stop() == 0
    assert "error caught during load" not in read_text(node.debug_log)


def test_bootstrap_blocks_become_the_best_chain(env):
    # A bootstrap file of real blocks, after a few bytes that are no record:
    # each block becomes the best block in turn, then the file is moved
    # aside. The next start loads that chain from the store and finds no
    # bootstrap file to import again.
    chain = bb.Chain("regtest", tag=b"bootstrap").extend(5)
    node = env.node()
    os.makedirs(node.net_dir)
    bootstrap = os.path.join(node.net_dir, "bootstrap.dat")
    old = bootstrap + ".old"
    bb.write_import_file(bootstrap, chain.net, chain.blocks[1:], prefix=b"\x00not a record")
    with open(bootstrap, "rb") as f:
        data = f.read()

    run = bb.Run(node).wait_ready()
    node.wait_for_log(r"^Loaded 5 blocks from external file in \d+ms$", source=run.log)
    wait_until(lambda: os.path.exists(old), what="bootstrap.dat.old")
    assert not os.path.exists(bootstrap)
    with open(old, "rb") as f:
        assert f.read() == data
    # The genesis block at this first start, then each imported block.
    assert bb.best_chain_switches(run.log()) == [bb.best_of(chain, h) for h in range(chain.height + 1)]
    assert run.errors() == []
    assert node.stop() == 0

    run = bb.Run(node).wait_ready()
    assert bb.loaded_best(run.log()) == [bb.best_of(chain)]
    assert node.stop() == 0
    # Stopped, the import thread has ended: it read no file this time.
    assert not re.search(bb.LOADED_RE, run.log(), re.M)
    assert bb.best_chain_switches(run.log()) == []
    assert os.path.exists(old) and not os.path.exists(bootstrap)
