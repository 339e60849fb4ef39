"""The wallet's steps at start-up and shutdown: a new wallet file with its
key pool, a wallet file that needs a newer program (refused, and left as it
was), a wallet file that cannot be salvaged (refused, and kept under its
name, so that the next start does not make a new, empty wallet), and
-salvagewallet on a sound file."""

import os
import struct

from harness import READY_LINE

TOO_NEW = "Error: Error loading wallet.dat: Wallet requires newer version of Kovrel\n\n"
SALVAGE_FAILED = "Error: wallet.dat corrupt, salvage failed\n"


def wallet_path(node):
    return os.path.join(node.net_dir, "wallet.dat")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def last_run(log):
    return log.split("Kovrel version")[-1]


def new_wallet(env):
    node = env.node()
    node.start()
    node.wait_ready()
    assert node.stop() == 0
    log = node.log()
    assert "setKeyPool.size() = 100\nmapWallet.size() = 0\nmapAddressBook.size() = 1\n" in log, log
    return node


def test_wallet_needing_a_newer_program_is_left_alone(env):
    node = new_wallet(env)
    path = wallet_path(node)
    data = read_bytes(path)
    # The "minversion" record's value: an item header (length 4, plain
    # data) and the level of compressed keys, 60000. A page split may leave
    # a stale copy of the record in free space: every copy is changed.
    item = struct.pack("<HB", 4, 1) + struct.pack("<i", 60000)
    assert data.count(item) >= 1, "a minversion record"
    data = data.replace(item, struct.pack("<HB", 4, 1) + struct.pack("<i", 0x7fffffff))
    with open(path, "wb") as f:
        f.write(data)

    for _ in range(2):
        assert node.run() == 1
        assert node.stderr() == TOO_NEW, node.stderr()
        assert READY_LINE not in last_run(node.log())
        # Neither an upgrade, a first key, the best chain nor the shutdown
        # wrote into it.
        assert read_bytes(path) == data


def test_unsalvageable_wallet_keeps_its_name(env):
    node = env.node()
    os.makedirs(node.net_dir, exist_ok=True)
    path = wallet_path(node)
    junk = b"not a database " * 1000
    with open(path, "wb") as f:
        f.write(junk)

    for _ in range(2):
        assert node.run() == 1
        assert node.stderr() == SALVAGE_FAILED, node.stderr()
        assert read_bytes(path) == junk
        assert not [n for n in os.listdir(node.net_dir) if n.endswith(".bak")]


def test_salvagewallet_keeps_the_keys(env):
    node = new_wallet(env)
    # The first run's lines stay in the log: wait for this run's ready line.
    offset = len(node.log())
    node.start("-salvagewallet")
    node.wait_ready(source=lambda: node.log()[offset:])
    assert node.stop() == 0
    log = last_run(node.log())
    assert "Salvage(aggressive) found " in log, log
    # Every key comes back (the pool's and the default key), and only the
    # keys: without a default key or a pool this start is a first run, which
    # fills a new pool and takes the new default key from it.
    assert "Keys: 101 plaintext, 0 encrypted, 0 w/ metadata, 101 total\n" in log, log
    assert "Performing wallet upgrade to 60000\n" in log, log
    assert "setKeyPool.size() = 100\nmapWallet.size() = 0\nmapAddressBook.size() = 1\n" in log, log
    assert [n for n in os.listdir(node.net_dir) if n.startswith("wallet.") and n.endswith(".bak")]
