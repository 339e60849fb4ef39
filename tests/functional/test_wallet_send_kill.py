"""A node killed (SIGKILL) in the middle of a payment that spends more than
500 coins loses nothing: after the next start the payment is in the
wallet and in the memory pool, every coin it spends is spent and no other,
and the balance is the coins' sum less the payment and its fee, by the
test's own count of the coins the chain paid.

The kill comes from the wallet's own notification command (-walletnotify),
which the wallet starts once the payment's record is written, while the
coins it spends are being written and the payment is offered to the pool
(tens of milliseconds for this many inputs): the command kills its parent,
the node, at once. The payment's call never gets an answer and the node ends
by that signal: the kill landed mid-send. (Every moment among the payment's
records is taken in turn, without a real kill, by the wallet's unit tests.)"""

import decimal
import os
import re
import shutil
import signal

import blockbuilder as bb
from harness import RPCError, signal_parent, wait_until

PAYMENTS = 600
KEYS = 10
AMOUNT = decimal.Decimal("5.5")  # about 540 of the coins (of 0.0100 to 0.0106 each)
KILL = signal_parent("KILL")  # run by the node's shell: its parent is the node
ATTEMPTS = 12  # runs of the payment, until one is killed before its answer


def chain():
    return bb.payments_chain("regtest", PAYMENTS, KEYS, tag=b"wallet send kill")


def coins_of(paid):
    """The coins the chain paid the wallet: (txid, vout) -> base units."""
    return {(txid, 0): value for txid, value in paid}


def prepare(env, path):
    """A data directory whose wallet holds the keys and has received every
    payment, left by a clean stop."""
    node = env.node("prepared")
    bb.wallet_file_with_keys(node, bb.wallet_keys(KEYS))
    run = bb.Run(node, imports=[path]).wait_ready()
    assert run.wait_imported() == [len(chain()[0].blocks) - 1]
    assert node.stop() == 0
    return node.datadir


def database_log(node):
    """The bytes of the wallet environment's log files."""
    directory = os.path.join(node.net_dir, "database")
    data = b""
    for name in sorted(os.listdir(directory)):
        if name.startswith("log."):
            with open(os.path.join(directory, name), "rb") as f:
                data += f.read()
    return data


def tx_key(txid):
    """The key of a "tx" record: the type, then the hash's bytes."""
    return b"\x02tx" + bytes.fromhex(txid)[::-1]


def unspent(rpc):
    return {(u["txid"], u["vout"]): round(u["amount"] * bb.COIN) for u in rpc.listunspent(0)}


def send_and_kill(env, node, datadir, coins):
    """Starts node on a copy of datadir and pays; returns the payment's
    answer (None when the kill came first) once the node's own notification
    command has killed it."""
    shutil.rmtree(node.datadir)
    shutil.copytree(datadir, node.datadir)
    to = bb.Key(0x5E4E).pubkey
    node.start("-walletnotify=" + KILL)
    node.wait_for_rpc()
    node.wait_ready()
    rpc = node.rpc
    assert unspent(rpc) == coins
    address = rpc.validatepubkey(to.hex())["address"]
    answer = None
    try:
        answer = rpc.sendtoaddress(address, float(AMOUNT))
    except (RPCError, OSError) as e:  # the connection ends with the node
        env.note("%s: the payment's call ended with %r" % (node.name, e))
    code = node.process.wait(60, "the node to be killed")
    # The kill came from the wallet's notification of the payment.
    assert code == -signal.SIGKILL, code
    return answer, address


def killed_send(env, datadir, coins):
    node = env.node("killed")
    # The command races the rest of the payment (its coins' records, the
    # pool, the relay: a few milliseconds): on a loaded machine its shell may
    # start only after the answer. Such a run shows nothing, so it is made
    # again from the same data directory; the kill must land before the
    # answer in one. (With six kill tests at once on six processors about
    # half the runs were answered first, and once five in a row; on two
    # processors with the whole suite, none.)
    for attempt in range(ATTEMPTS):
        answer, address = send_and_kill(env, node, datadir, coins)
        if answer is None:
            break
        env.note("attempt %d: the payment was answered before the kill (%s)" % (attempt + 1, answer))
    assert answer is None, "the payment was answered before the kill in each of %d runs" % ATTEMPTS
    log = database_log(node)

    # The next start: the payment is in the wallet and offered to the pool,
    # the coins it spends are spent and no other, and the balance agrees.
    run = bb.Run(node).wait_ready()
    node.wait_for_rpc()
    rpc = node.rpc
    sends = [t["txid"] for t in rpc.listtransactions("*", 1000) if t["category"] == "send"]
    assert len(sends) == 1, sends
    txid = sends[0]
    wait_until(lambda: txid in rpc.getrawmempool(), what="the payment in the memory pool")
    tx = rpc.getrawtransaction(txid, 1)
    spent = {(i["txid"], i["vout"]) for i in tx["vin"]}
    assert spent <= set(coins), "the payment spends coins the chain never paid"
    assert len(spent) > 500, len(spent)
    # The database log held the payment's record at the kill (a new record
    # carries its key: the type "tx" and the hash's bytes); the coins whose
    # records the kill left unwritten were marked again when the pool took
    # the payment at this start.
    assert log.find(tx_key(txid)) >= 0, "the payment's record was not in the log"
    marked = len(re.findall(r"^WalletUpdateSpent found spent coin ", run.log(), re.M))
    env.note("the kill left %d of the %d spent coins' records unwritten" % (marked, len(spent)))
    details = rpc.gettransaction(txid)
    fee = -round(details["fee"] * bb.COIN)
    assert fee > 0 and details["amount"] == -AMOUNT, details
    assert [(d["category"], d["amount"]) for d in details["details"]] == [("send", -AMOUNT)], details
    change = {(txid, o["n"]): round(o["value"] * bb.COIN) for o in tx["vout"]
              if o["scriptPubKey"].get("addresses") != [address]}
    assert len(change) == len(tx["vout"]) - 1, tx["vout"]
    assert sum(coins[c] for c in spent) == round(AMOUNT * bb.COIN) + fee + sum(change.values())
    expected = {c: v for c, v in coins.items() if c not in spent}
    expected.update(change)
    assert unspent(rpc) == expected
    assert round(rpc.getbalance() * bb.COIN) == sum(coins.values()) - round(AMOUNT * bb.COIN) - fee
    assert node.stop() == 0


def test_killed_payment_is_whole_after_restart(env):
    c, paid = chain()
    path = bb.write_import_file(env.path("chain.dat"), c.net, c.blocks[1:])
    datadir = prepare(env, path)
    coins = coins_of(paid)
    killed_send(env, datadir, coins)
