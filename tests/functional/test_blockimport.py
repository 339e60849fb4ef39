"""The start-up block import of the data directory's "bootstrap.dat"."""

import os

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
