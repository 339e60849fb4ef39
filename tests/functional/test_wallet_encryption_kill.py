"""A node killed after encryptwallet answered: at once, or at a random
moment of the shutdown that follows the answer. The database log still held
the plain keys written before the encryption; the next start and a clean
stop must leave no plain secret of those keys in any file of the data
directory, and the passphrase must open a wallet that has every one of
them. Each kill lands while the node runs: the node is frozen (SIGSTOP) at
the moment and killed only when it was still running; a moment that came
after the node had ended is drawn again, earlier."""

import os
import random
import signal
import time

from harness import wait_until
from test_wallet_faults import ENCRYPTED, assert_no_plain_secrets, dumped_keys, files_with_plain_secrets, start

PASSPHRASE = "kill after the answer"
KILLED = -signal.SIGKILL
# Moments drawn for one kill before the test gives up: each later one is
# drawn before the one that came too late.
MAX_DRAWS = 8


def encrypt(env, node):
    """A new wallet's keys (as dumped), then its encryption; returns the
    keys and the time of the answer."""
    rpc = start(node)
    keys = dumped_keys(rpc, env.path(node.name + ".before"))
    assert len(keys) > 100, len(keys)
    assert rpc.encryptwallet(PASSPHRASE) == ENCRYPTED
    return keys, time.monotonic()


def freeze(process):
    """Stops the process (SIGSTOP). True when it was still running: it is
    now stopped, so a kill lands inside its run. False when it had ended
    (or was ending) already."""
    if process.poll() is not None:
        return False
    os.kill(process.pid, signal.SIGSTOP)
    state = wait_until(lambda: "ended" if process.poll() is not None
                       else "stopped" if process.main_thread_state() == "T" else None,
                       60, "the node to stop or end")
    return state == "stopped"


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
    for i, first in enumerate([0.0, rng.uniform(0, window), rng.uniform(0, window)]):
        delay = first
        for draw in range(MAX_DRAWS):
            node = env.node("killed%d.%d" % (i, draw))
            keys, answered = encrypt(env, node)
            time.sleep(max(0.0, answered + delay - time.monotonic()))
            if freeze(node.process):
                break
            # Too late: the node had ended its shutdown. Its data directory
            # is done with; the next moment comes earlier.
            code = node.process.returncode
            env.note("kill %d at %.3f s came after the end (exit code %d)" % (i, delay, code))
            assert code == 0, code
            delay = rng.uniform(0, delay)
        else:
            raise AssertionError("no kill landed in %d moments from %.3f s" % (MAX_DRAWS, first))
        # The fault fired: the node was stopped while it ran, so the kill
        # ends it inside its shutdown.
        node.process.send(signal.SIGKILL)
        code = node.process.wait(60, "the killed node to end")
        env.note("kill %d at %.3f s: exit code %d" % (i, delay, code))
        assert code == KILLED, code
        if delay == 0.0:
            # At once: the plain keys were still on disk.
            assert files_with_plain_secrets(node.datadir, keys), "the log held no plain secret"
        restart_and_check(env, node, keys)
