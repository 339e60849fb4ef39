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
import re
import shutil
import signal
import socket

import blockbuilder as bb
import wirepeer as wp
from harness import cases, wait_until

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


INBOUND_CAP_RE = re.compile(r"^inbound peers capped at (\d+) by the descriptor limit$", re.MULTILINE)
FLOOD = 150  # connections of each kind: more than -maxconnections lets in


def call(node, method, *params):
    """One call on a connection of its own (an idle one the server closed
    to make room is no answer)."""
    client = node.rpc_client(timeout=20)
    try:
        return client.call(method, *params)
    finally:
        client.close()


def flood(port, count):
    """Loopback connections that send nothing, left open."""
    socks = []
    for _ in range(count):
        socks.append(socket.create_connection(("127.0.0.1", port), timeout=10))
    return socks


# A hard limit between the start's need and the need plus -maxconnections:
# peers and idle RPC clients, more than the node lets in, connect and stay.
# The node keeps the descriptors its own files need: it stays up, answers
# RPC, pays (the wallet's records written), and writes a block a peer sends,
# whose coinbase pays the wallet. Nothing of that is lost at the next start.
@cases(("limit-100", 100), ("limit-180", 180))
def test_peers_and_idle_clients_cannot_take_the_descriptors_the_node_needs(env, limit):
    datadir, _ = prepare(env)
    c, _ = chain()
    node = env.node("flooded")
    shutil.rmtree(node.datadir, ignore_errors=True)
    shutil.copytree(datadir, node.datadir)
    node.start(prefix=limited(limit, limit))
    node.wait_for_rpc()
    # The start says how many inbound peers the limit leaves room for (the
    # flood must show whether the node keeps to it: without the line, the
    # -maxconnections default's 109).
    capped = INBOUND_CAP_RE.search(node.log())
    cap = int(capped.group(1)) if capped else 125 - 16
    assert 0 < cap < FLOOD, cap

    branch = c.fork(c.height, b"descriptor flood")
    key = bb.wallet_keys(KEYS)[0]
    branch.pay_to_key = lambda: bb.pay_to_pubkey(key.pubkey)
    block = branch.add()
    coinbase = block.txs[0].txid_hex
    socks = []
    # The peer that sends the block is in before the flood, as one of the
    # inbound peers the cap allows.
    with wp.WirePeer(node) as peer:
        try:
            peer.handshake(height=branch.height)
            socks += flood(node.p2p_port, FLOOD)
            socks += flood(node.rpc_port, FLOOD)
            # Every inbound peer the cap allows is in; the rest were closed.
            wait_until(lambda: call(node, "getconnectioncount") == cap, 60, "the inbound peers to be in")
            txid, state = pay(node)
            peer.send("block", block.serialize())
            peer.sync()
            wait_until(lambda: call(node, "getblockcount") == branch.height, 60, "the peer's block to be taken")
            assert call(node, "gettransaction", coinbase)["txid"] == coinbase
            assert call(node, "getconnectioncount") == cap
            # Room is left: the node holds fewer descriptors than its limit.
            held = len(os.listdir("/proc/%d/fd" % node.process.pid))
            env.note("limit %d: inbound cap %d, %d descriptors held under the flood" % (limit, cap, held))
            assert held < limit, (held, limit)
        finally:
            for s in socks:
                s.close()
    assert node.stop() == 0
    log = node.log()
    assert "Too many open files" not in log and bb.error_lines(log) == [], bb.error_lines(log)
    assert capped, "no inbound cap was logged"

    node.start()
    node.wait_for_rpc()
    assert call(node, "getblockcount") == branch.height
    assert wallet_state(node.rpc, txid) == state
    assert node.rpc.gettransaction(coinbase)["txid"] == coinbase
    assert node.stop() == 0


NEED_RE = re.compile(r"^Error: The node needs at least (\d+) file descriptors \(open files\), but the system "
                     r"allows it only 40\. Nothing was opened or changed\.", re.MULTILINE)


def tree(path):
    """Every entry under path, with its kind, size and modification time."""
    entries = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            entries[os.path.relpath(full, path)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return entries


# A start refused for want of descriptors leaves the data directory as it
# found it, a fresh one or one a node has used: no lock file, no network
# directory, no log line; and with -daemon nothing says the server starts.
@cases(("fresh", False, ()), ("fresh-daemon", False, ("-daemon",)), ("used-daemon", True, ("-daemon",)))
def test_a_start_refused_for_descriptors_touches_nothing(env, used, args):
    node = env.node()
    if used:
        node.start()
        node.wait_ready()
        assert node.stop() == 0
    before = tree(node.datadir)
    node.start(*args, prefix=limited(40, 40))
    assert node.process.wait(60, "the refused start to end") == 1
    assert NEED_RE.search(node.stderr()), node.stderr()
    assert node.stdout() == "", node.stdout()
    assert tree(node.datadir) == before
