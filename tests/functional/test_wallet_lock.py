"""An encrypted wallet over RPC: encryptwallet stops the node, which starts
again encrypted and locked; wrong and right passphrases; the timed relock;
an unlock for staking only; a passphrase change that survives a restart; a
node killed while it encrypts starts again with its wallet whole, plain or
encrypted. Signing a raw transaction with the wallet's keys is the probe of
the lock state."""

import signal
import threading

from harness import RPCError, expect_rpc_error, wait_until

LOCKED = "Error: Please enter the wallet passphrase with walletpassphrase first."
STAKING_ONLY = "Error: Wallet is unlocked for staking only."
ENCRYPTED = ("wallet encrypted; Kovrel server stopping, restart to run with encrypted wallet. "
             "The keypool has been flushed, you need to make a new backup.")


def wallet_node(env):
    return env.rpc_node()


def lock_state(rpc):
    """"unlocked", or the refusal text of signing with the wallet."""
    empty = rpc.createrawtransaction([], {})
    try:
        rpc.signrawtransaction(empty)
    except RPCError as e:
        assert e.code == -13, e.error
        return e.message
    return "unlocked"



def restart(node):
    offset = len(node.log())
    node.start()
    node.wait_for_rpc()
    node.wait_ready(source=lambda: node.log()[offset:])
    return node.rpc


def test_encrypt_unlock_relock_and_change(env):
    node = wallet_node(env)
    rpc = node.rpc
    assert "unlocked_until" not in rpc.getinfo()
    expect_rpc_error(lambda: rpc.walletlock(), -15, "Error: running with an unencrypted wallet, but walletlock was called.")
    expect_rpc_error(lambda: rpc.encryptwallet(""), -1, "encryptwallet <passphrase>\nEncrypts the wallet with <passphrase>.")

    assert rpc.encryptwallet("pass one") == ENCRYPTED
    assert node.process.wait(60, "the node to stop after encryptwallet") == 0

    rpc = restart(node)
    assert rpc.getinfo()["unlocked_until"] == 0
    assert lock_state(rpc) == LOCKED
    expect_rpc_error(lambda: rpc.encryptwallet("x"), -15,
                 "Error: running with an encrypted wallet, but encryptwallet was called.")
    expect_rpc_error(lambda: rpc.walletpassphrase("wrong", 60), -14, "Error: The wallet passphrase entered was incorrect.")
    # A bad timeout leaves the wallet locked.
    expect_rpc_error(lambda: rpc.walletpassphrase("pass one", "60"), -1, "value is type str, expected int")
    assert lock_state(rpc) == LOCKED

    # A short unlock ends by itself.
    assert rpc.walletpassphrase("pass one", 2) is None
    assert rpc.getinfo()["unlocked_until"] > 0
    assert lock_state(rpc) == "unlocked"
    wait_until(lambda: rpc.getinfo()["unlocked_until"] == 0, 30, "the timed relock")
    assert lock_state(rpc) == LOCKED

    # Staking only: unlocked, but the wallet's keys do not sign.
    assert rpc.walletpassphrase("pass one", 600, True) is None
    assert lock_state(rpc) == STAKING_ONLY
    assert rpc.walletpassphrase("pass one", 600) is None
    assert lock_state(rpc) == "unlocked"
    assert rpc.walletlock() is None
    assert lock_state(rpc) == LOCKED

    # A new passphrase, kept across a restart.
    expect_rpc_error(lambda: rpc.walletpassphrasechange("wrong", "pass two"), -14,
                 "Error: The wallet passphrase entered was incorrect.")
    assert rpc.walletpassphrasechange("pass one", "pass two") is None
    assert node.stop() == 0
    rpc = restart(node)
    expect_rpc_error(lambda: rpc.walletpassphrase("pass one", 60), -14,
                 "Error: The wallet passphrase entered was incorrect.")
    assert rpc.walletpassphrase("pass two", 60) is None
    assert lock_state(rpc) == "unlocked"
    assert node.stop() == 0


def test_killed_while_encrypting(env):
    node = wallet_node(env)
    keypool = node.rpc.getinfo()["keypoolsize"]
    client = node.rpc_client()
    thread = threading.Thread(target=lambda: _ignore_errors(lambda: client.encryptwallet("pass")), daemon=True)
    thread.start()
    node.wait_for_log("Encrypting Wallet with an nDeriveIterations of", 60)
    node.stop(signal.SIGKILL)
    thread.join(30)

    rpc = restart(node)
    info = rpc.getinfo()
    assert info["keypoolsize"] >= 1, info
    if "unlocked_until" in info:
        # The encryption was committed: the passphrase opens every key.
        assert rpc.walletpassphrase("pass", 60) is None
        assert lock_state(rpc) == "unlocked"
    else:
        # It was not: the wallet is plain, whole, and can be encrypted.
        assert info["keypoolsize"] == keypool, info
        assert lock_state(rpc) == "unlocked"
        assert rpc.encryptwallet("pass") == ENCRYPTED
        assert node.process.wait(60, "the node to stop after encryptwallet") == 0
        rpc = restart(node)
        assert rpc.walletpassphrase("pass", 60) is None
    assert node.stop() == 0


def _ignore_errors(call):
    try:
        call()
    except Exception:  # the node is killed under the call
        pass
