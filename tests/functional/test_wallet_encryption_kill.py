"""A node killed after encryptwallet answered: at once, or at a random
moment of the shutdown that follows the answer. The database log still held
the plain keys written before the encryption; the next start and a clean
stop must leave no plain secret of those keys in any file of the data
directory, and the passphrase must open a wallet that has every one of
them."""

import random
import signal
import time

from test_wallet_faults import ENCRYPTED, assert_no_plain_secrets, dumped_keys, files_with_plain_secrets, start

PASSPHRASE = "kill after the answer"
KILLED = -signal.SIGKILL


def encrypt(env, node):
    """A new wallet's keys (as dumped), then its encryption; returns the
    keys and the time of the answer."""
    rpc = start(node)
    keys = dumped_keys(rpc, env.path(node.name + ".before"))
    assert len(keys) > 100, len(keys)
    assert rpc.encryptwallet(PASSPHRASE) == ENCRYPTED
    return keys, time.monotonic()


def restart_and_check(env, node, keys):
    """Starts the node again, checks its wallet is encrypted with every
    key, stops it cleanly and scans its data directory."""
    rpc = start(node)
    assert "unlocked_until" in rpc.getinfo()
    assert rpc.walletpassphrase(PASSPHRASE, 600) is None
    after = dumped_keys(rpc, env.path(node.name + ".after"))
    assert keys <= after, "keys lost: %d" % len(keys - after)
    assert node.stop() == 0
    assert_no_plain_secrets(node.datadir, keys)


def test_kill_after_encryption_leaves_no_plain_secret(env):
    # A clean stop after the answer: its length is the window in which the
    # random kills below fall.
    clean = env.node("clean")
    keys, answered = encrypt(env, clean)
    assert clean.process.wait(60, "the node to stop after encryptwallet") == 0
    window = time.monotonic() - answered
    restart_and_check(env, clean, keys)

    rng = random.Random()
    seed = rng.randrange(1 << 32)
    rng.seed(seed)
    env.note("kill moments from seed %d, window %.3f s" % (seed, window))
    for i, delay in enumerate([0.0] + [rng.uniform(0, window) for _ in range(2)]):
        node = env.node("killed%d" % i)
        keys, answered = encrypt(env, node)
        if delay:
            time.sleep(max(0.0, answered + delay - time.monotonic()))
        node.process.send(signal.SIGKILL)
        code = node.process.wait(60, "the killed node to end")
        env.note("kill %d at %.3f s: exit code %d" % (i, delay, code))
        if delay == 0.0:
            # The fault fired: the node died inside its shutdown, and the
            # plain keys were still on disk.
            assert code == KILLED, code
            assert files_with_plain_secrets(node.datadir, keys), "the log held no plain secret"
        else:
            # Later than the whole shutdown, the kill finds it ended.
            assert code in (KILLED, 0), code
        restart_and_check(env, node, keys)
