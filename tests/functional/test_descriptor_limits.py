"""Starts with too few file descriptors lose nothing. A node pays (its
payment's record, the spent coins' and the key-pool key of its change
written to the wallet), then is killed (SIGKILL: the records are in the
database log only, the wallet file left without them) or stopped cleanly.
It is then started under a table of descriptor limits (`ulimit -n`, hard
and soft); each such start either runs normally, with the payment, or
ends with an "Error: ..." line and exit code 1. The next normal start
holds every record answered before the kill: the payment, its change
(whose key came from the key pool) and the balance, by the test's own
count of the coins the chain paid."""

import decimal
import os
import shutil
import signal

import blockbuilder as bb
from harness import cases

PAYMENTS = 40
KEYS = 4
AMOUNT = decimal.Decimal("0.025")  # a few of the coins (0.0100 to 0.0104 each)


def chain():
    return bb.payments_chain("regtest", PAYMENTS, KEYS, per_block=20, tag=b"descriptor limits")


def prepare(env):
    """A data directory whose wallet holds the keys and has received every
    payment, left by a clean stop; the payments' total."""
    c, paid = chain()
    path = bb.write_import_file(env.path("chain.dat"), c.net, c.blocks[1:])
    node = env.node("prepared")
    bb.wallet_file_with_keys(node, bb.wallet_keys(KEYS))
    run = bb.Run(node, imports=[path]).wait_ready()
    assert run.wait_imported() == [len(c.blocks) - 1]
    assert node.stop() == 0
    return node.datadir, sum(v for _, v in paid)


def wallet_state(rpc, txid):
    """What the wallet answers about the payment: its amount and fee, its
    change outputs' addresses (keys taken from the key pool) and whether
    they are the wallet's, the balance and the key count."""
    details = rpc.gettransaction(txid)
    tx = rpc.getrawtransaction(txid, 1)
    change = sorted(a for o in tx["vout"] for a in o["scriptPubKey"].get("addresses", [])
                    if rpc.validateaddress(a).get("ismine"))
    return {"amount": details["amount"], "fee": details["fee"], "change": change,
            "balance": rpc.getbalance()}


def pay(node):
    """Pays from the running node; the payment's txid and the wallet's
    answers about it."""
    rpc = node.rpc
    to = rpc.validatepubkey(bb.Key(0xDE5C).pubkey.hex())["address"]
    txid = rpc.sendtoaddress(to, float(AMOUNT))
    state = wallet_state(rpc, txid)
    assert state["amount"] == -AMOUNT and len(state["change"]) == 1, state
    return txid, state


def limited(soft, hard):
    """The command line that runs the node under a descriptor limit, as
    `ulimit -n` sets it (the shell execs the node: it stays the process
    started)."""
    return ("sh", "-c", 'ulimit -S -n %d && ulimit -H -n %d && exec "$@"' % (soft, hard), "sh")


# Limits (soft, hard) as `ulimit -n N` sets them (both), and one whose
# hard limit lets the node raise its soft one.
LOW = ((5, 5), (8, 8), (9, 9), (12, 12), (16, 16))
HIGH = ((21, 21), (22, 22), (32, 32), (64, 64), (8, 4096))


def start_limited(env, node, soft, hard, txid, state):
    """A start under the limit: it runs normally with the payment, or
    refuses with an "Error: ..." line and exit code 1."""
    node.start(prefix=limited(soft, hard))
    try:
        node.wait_for_rpc()
        running = True
    except AssertionError:
        running = False
    if running:
        assert wallet_state(node.rpc, txid) == state
        assert node.stop() == 0
        env.note("limit %d/%d: ran" % (soft, hard))
    else:
        code = node.process.wait(60, "the limited start to end")
        assert code == 1, code
        stderr = node.stderr()
        assert "Error:" in stderr, stderr
        env.note("limit %d/%d: %s" % (soft, hard, stderr.strip().splitlines()[-1]))


@cases(("kill-low", "kill", LOW), ("kill-high", "kill", HIGH), ("stop-low", "stop", LOW), ("stop-high", "stop", HIGH))
def test_start_under_a_descriptor_limit_loses_nothing(env, ending, limits):
    datadir, total = prepare(env)
    node = env.node("limited")
    for soft, hard in limits:
        shutil.rmtree(node.datadir, ignore_errors=True)
        shutil.copytree(datadir, node.datadir)

        # The paying run: the flush thread is off, so that nothing but the
        # records' own writes reach the files before the kill.
        node.start("-flushwallet=0")
        node.wait_for_rpc()
        txid, state = pay(node)
        fee = round(state["fee"] * bb.COIN)
        assert round(state["balance"] * bb.COIN) == total - round(AMOUNT * bb.COIN) + fee
        if ending == "kill":
            node.process.send(signal.SIGKILL)
            assert node.process.wait(30, "the node to die") == -signal.SIGKILL
        else:
            assert node.stop() == 0

        start_limited(env, node, soft, hard, txid, state)

        # The next normal start holds every record answered before.
        node.start()
        node.wait_for_rpc()
        assert wallet_state(node.rpc, txid) == state, "limit %d/%d" % (soft, hard)
        assert node.stop() == 0
