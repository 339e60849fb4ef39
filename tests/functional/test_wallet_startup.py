"""The wallet's steps at start-up and shutdown: a new wallet file with its
key pool, a wallet file that needs a newer program (refused, and left as it
was), a wallet file that cannot be salvaged (refused, and kept under its
name, so that the next start does not make a new, empty wallet),
-salvagewallet on a sound file and on one whose key does not read (named by
the refusal), a start on a full disk (refused, nothing moved aside, the next
start has every entry), a log removal after an encryption that the file
system refuses (reported at the shutdown and by the next start, carried out
once it can be), a start after a kill whose database log the node may
not write (refused, nothing moved aside, the next start has every entry),
a wallet file the node may not read (refused with the reason, not taken
for damage), and the first RPC answers after a start, which see the
wallet's pending payments offered again."""

import decimal
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import time

import blockbuilder as bb
from harness import READY_LINE, HTTPSocket, SkipTest, files_under, http_post
from test_wallet_send import NODE_ARGS, REGTEST_MATURE, amount, regtest_node
from test_startup import as_root_without_file_permission_override
from test_wallet_faults import (ENCRYPTED, assert_no_plain_secrets, dumped_keys, files_with_plain_secrets,
                                fill_disk, small_tmpfs, start)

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


def receiving_addresses(rpc):
    """Every address of the wallet's address book with its label."""
    return {(e["address"], e["account"]) for e in rpc.listreceivedbyaddress(0, True)}


def log_directory(node):
    """The names and sizes of the files of the node's database log."""
    path = os.path.join(node.net_dir, "database")
    return {name: os.path.getsize(os.path.join(path, name)) for name in os.listdir(path)}


def moved_logs(node):
    return [n for n in os.listdir(node.net_dir) if n.startswith("database.") and n.endswith(".bak")]


def test_start_on_a_full_disk_moves_nothing_aside(env):
    with small_tmpfs(env, "64m") as mount:
        datadir = os.path.join(mount, "data")
        os.mkdir(datadir)
        node = env.node(datadir=datadir)
        rpc = start(node)
        for i in range(40):
            rpc.getnewaddress("entry %d" % i)
        before = receiving_addresses(rpc)
        assert len(before) == 41, len(before)
        # Killed: the wallet file's pages depend on the log, which holds
        # what the file may lack.
        node.process.send(signal.SIGKILL)
        assert node.process.wait(30, "the killed node to end") == -signal.SIGKILL
        log = log_directory(node)

        filler = fill_disk(mount)
        assert node.run() == 1
        assert moved_logs(node) == []
        assert log_directory(node) == log
        # The fault fired: the environment could not recover for lack of
        # space, and said so.
        assert node.stderr() == ("Error: The wallet database environment in %s could not be opened: No space left "
                                 "on device. Nothing was moved or changed. Free disk space and start again.\n"
                                 % node.net_dir), node.stderr()
        assert READY_LINE not in last_run(node.log())

        os.remove(filler)
        rpc = start(node)
        assert receiving_addresses(rpc) == before
        assert node.stop() == 0


def test_wallet_with_a_key_that_does_not_read_names_salvagewallet(env):
    node = env.node()
    rpc = start(node)
    keys = dumped_keys(rpc, env.path("before.dump"))
    address = rpc.getnewaddress("lost")
    damaged = rpc.dumpprivkey(address)
    assert node.stop() == 0
    # The key record's secret changes wherever the file holds it: it no
    # longer matches the public key and the hash stored beside it.
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    n = 0
    for c in damaged:
        n = n * 58 + alphabet.index(c)
    secret = n.to_bytes((n.bit_length() + 7) // 8, "big")[1:33]
    path = wallet_path(node)
    data = read_bytes(path)
    assert secret in data
    with open(path, "wb") as f:
        f.write(data.replace(secret, bytes([secret[0] ^ 1]) + secret[1:]))

    assert node.run() == 1
    assert node.stderr() == ("Error: Error loading wallet.dat: Wallet corrupted. Starting with -salvagewallet may "
                             "recover the keys that can still be read (the transactions then come back through a "
                             "rescan).\n\n"), node.stderr()

    # As the message says: every other key comes back.
    offset = len(node.log())
    node.start("-salvagewallet")
    node.wait_for_rpc()
    node.wait_ready(source=lambda: node.log()[offset:])
    assert "WARNING: CWalletDB::Recover skipping key: Error reading wallet database: CPubKey/CPrivKey corrupt" \
        in node.log()[offset:]
    after = dumped_keys(node.rpc, env.path("after.dump"))
    assert damaged in keys and damaged not in after
    assert keys - {damaged} <= after, "keys lost: %d" % len(keys - {damaged} - after)
    assert node.stop() == 0


def chattr(*args):
    return subprocess.run(["chattr"] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)


def test_log_removal_refused_after_encryption(env):
    if os.geteuid() != 0:
        raise SkipTest("making a directory immutable needs root")
    node = env.node()
    rpc = start(node)
    keys = dumped_keys(rpc, env.path("before.dump"))
    log_dir = os.path.join(node.net_dir, "database")
    log_file = os.path.join(log_dir, "log.0000000001")
    # Nothing in the log directory can be removed, not even by root.
    done = chattr("+i", log_dir)
    if done.returncode != 0:
        raise SkipTest("cannot make a directory immutable here: %s" % done.stdout.decode(errors="replace").strip())
    refused = "removing %s: Operation not permitted" % log_file
    try:
        assert rpc.encryptwallet("refused removal") == ENCRYPTED
        assert node.process.wait(60, "the node to stop after encryptwallet") == 1
        # The fault fired: the log still holds plain keys.
        assert files_with_plain_secrets(log_dir, keys), "the log held no plain secret"
        assert node.stderr() == ("Error: The database log or the old wallet file, which hold unencrypted wallet "
                                 "keys, could not be removed (%s); the next start removes them. Start again once "
                                 "the cause is removed.\n" % refused), node.stderr()

        # The next start tries again, and refuses to run beside them.
        assert node.run() == 1
        assert node.stderr() == ("Error: The database log, which may hold unencrypted wallet keys, could not be "
                                 "removed (%s). Start again once the cause is removed.\n" % refused), node.stderr()
        assert READY_LINE not in last_run(node.log())
    finally:
        chattr("-i", log_dir)

    rpc = start(node)
    assert rpc.walletpassphrase("refused removal", 600) is None
    after = dumped_keys(rpc, env.path("after.dump"))
    assert keys <= after, "keys lost: %d" % len(keys - after)
    assert node.stop() == 0
    assert_no_plain_secrets(node.datadir, keys)


UNWRITABLE_LOG_CHAIN_LENGTH = 85  # regtest coinbases mature after 80 blocks: 5 spendable


def in_log(node, needle):
    """Whether needle is in a file of the database log."""
    log_dir = os.path.join(node.net_dir, "database")
    return any(needle in read_bytes(os.path.join(log_dir, name)) for name in os.listdir(log_dir))


def killed_after_a_payment(env, tag):
    """A node killed after a payment and a new address, both in its database
    log (the wallet file's pages depend on it). Returns the node, what its
    wallet showed before the kill and the log directory's files."""
    c = bb.recent_chain("regtest", UNWRITABLE_LOG_CHAIN_LENGTH, tag)
    path = bb.write_import_file(env.path("chain.dat"), c.net, c.blocks[1:])
    node = env.node()
    run = bb.Run(node, imports=[path]).wait_ready()
    assert run.wait_imported() == [UNWRITABLE_LOG_CHAIN_LENGTH]
    node.wait_for_rpc()
    assert node.rpc.importprivkey(bb.secret_text(c.key.secret), "") is None
    assert node.stop() == 0
    # No flush detaches the wallet file from the log before the kill.
    rpc = start(node, "-flushwallet=0")
    to = rpc.validatepubkey(bb.Key(0x10C0).pubkey.hex())["address"]
    txid = rpc.sendtoaddress(to, 2)
    address = rpc.getnewaddress("made before the kill")
    before = wallet_entries(rpc, txid)
    pubkey = bytes.fromhex(rpc.validateaddress(address)["pubkey"])
    node.process.send(signal.SIGKILL)
    assert node.process.wait(30, "the killed node to end") == -signal.SIGKILL
    # The log holds both; recovery replays it, and must write it.
    assert in_log(node, bytes.fromhex(txid)[::-1]), "the payment is not in the log"
    assert in_log(node, pubkey), "the address is not in the log"
    return node, txid, before, log_directory(node)


def wallet_entries(rpc, txid):
    return rpc.getbalance(), receiving_addresses(rpc), rpc.gettransaction(txid)["amount"]


def refused_twice(node, log, reason):
    """Two starts stop with exit 1 and the error that names the data
    directory and reason; nothing is moved aside or changed."""
    for _ in range(2):
        assert node.run() == 1
        assert moved_logs(node) == []
        assert log_directory(node) == log
        # The fault fired: recovery could not write the log, and said why.
        assert node.stderr() == ("Error: The wallet database environment in %s could not be opened: %s. Nothing "
                                 "was moved or changed. Start again once the cause is removed.\n"
                                 % (node.net_dir, reason)), node.stderr()
        assert READY_LINE not in last_run(node.log())


def test_start_with_an_immutable_log_moves_nothing_aside(env):
    """A log file that not even root may write (immutable) after a kill:
    the start is refused with the cause, nothing is moved aside; once the
    file is writable again the next start recovers from the log and has the
    payment and the address."""
    if os.geteuid() != 0:
        raise SkipTest("making a file immutable needs root")
    node, txid, before, log = killed_after_a_payment(env, b"immutable wallet log")
    newest = os.path.join(node.net_dir, "database", max(n for n in log if n.startswith("log.")))
    done = chattr("+i", newest)
    if done.returncode != 0:
        raise SkipTest("cannot make a file immutable here: %s" % done.stdout.decode(errors="replace").strip())
    try:
        refused_twice(node, log, "Operation not permitted")
    finally:
        # Wherever the file went (a start that moved the log aside took it).
        chattr("-R", "-i", node.net_dir)

    rpc = start(node)
    assert wallet_entries(rpc, txid) == before
    assert node.stop() == 0


def test_start_with_a_read_only_log_directory_moves_nothing_aside(env):
    """The same with the log directory on a read-only file system (a tmpfs
    of its own, holding the killed node's log files, remounted read-only)."""
    node, txid, before, log = killed_after_a_payment(env, b"read-only wallet log")
    log_dir = os.path.join(node.net_dir, "database")
    saved = env.path("saved-log")
    shutil.copytree(log_dir, saved)
    with small_tmpfs(env, "64m", path=log_dir) as mount:
        for name in os.listdir(saved):
            shutil.copy2(os.path.join(saved, name), os.path.join(mount, name))
        done = subprocess.run(["mount", "-o", "remount,ro", mount], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            raise SkipTest("cannot remount a tmpfs read-only here: %s" % done.stdout.decode(errors="replace"))
        refused_twice(node, log, "Read-only file system")
        # The mount goes, and with it the files it held: the log is back
        # as it was left by the kill.
    assert log_directory(node) == log

    rpc = start(node)
    assert wallet_entries(rpc, txid) == before
    assert node.stop() == 0


def test_wallet_file_the_node_may_not_read(env):
    """A wallet file without permissions after a clean stop, for a node
    that cannot override them: the verification cannot read it, which says
    nothing of its contents. The start is refused with the file and the
    reason, no salvage runs, nothing is moved or changed; once the file is
    readable again the node starts with the wallet it had."""
    prefix = as_root_without_file_permission_override()
    node = new_wallet(env)
    rpc = start(node)
    address = rpc.getnewaddress("kept")
    assert node.stop() == 0
    path = wallet_path(node)
    content = read_bytes(path)
    files = files_under(node.net_dir)
    os.chmod(path, 0)
    try:
        node.start(prefix=prefix)
        assert node.process.wait(30, "the node to exit") == 1
        assert node.stderr() == ("Error: The wallet file wallet.dat could not be opened: Permission denied. "
                                 "Nothing was moved or changed. Start again once the cause is removed.\n"), node.stderr()
        assert "salvage" not in last_run(node.log()).lower()
        assert files_under(node.net_dir) == files
    finally:
        os.chmod(path, 0o600)
    assert read_bytes(path) == content

    rpc = start(node)
    assert rpc.getaddressesbyaccount("kept") == [address]
    assert node.stop() == 0


def first_answer(node, requests, timeout=60):
    """Sends the batch requests ((method, params) pairs) on the first
    connection the node's RPC server accepts, trying again at once while
    nothing listens (the moment the port opens is what counts); returns
    the replies."""
    body = json.dumps([{"method": m, "params": list(p), "id": i} for i, (m, p) in enumerate(requests)],
                      default=float)
    deadline = time.monotonic() + timeout
    while True:
        assert node.process.running(), "the node ended before its RPC server answered"
        assert time.monotonic() < deadline, "the RPC server did not open"
        try:
            sock = HTTPSocket(node.rpc_port)
            break
        except (ConnectionRefusedError, ConnectionResetError, socket.timeout):
            continue
    try:
        sock.send(http_post(body, auth=node.rpc_auth))
        reply = sock.read_reply()
    finally:
        sock.close()
    assert reply is not None and reply.status == 200, reply and reply.raw
    return reply.json()


def test_first_answers_after_a_start_see_the_offered_payments(env):
    """A payment that spent every coin is pending; its change is all the
    wallet may spend. At each start the first answers of the RPC server,
    taken the moment its port opens, already count that change (start-up
    has offered the pending payments to the pool before it serves): the
    balance is the one before the stop, and a payment from the change is
    made. Before, the server answered first in about half the starts:
    balance 0, payment refused for insufficient funds."""
    c, node = regtest_node(env)
    rpc = node.rpc
    assert rpc.importprivkey(bb.secret_text(c.key.secret), "") is None
    total = REGTEST_MATURE * amount(bb.POW_SUBSIDY)
    assert rpc.getbalance() == total
    to = rpc.validatepubkey(bb.Key(0x5E4E).pubkey.hex())["address"]
    first = rpc.sendtoaddress(to, total - 5)
    assert len(rpc.gettransaction(first)["details"]) == 1
    balance = rpc.getbalance()
    assert 4 < balance < 5, balance
    step = decimal.Decimal("0.1")
    for start in range(16):
        rpc.close()
        assert node.stop() == 0
        run = bb.Run(node, *NODE_ARGS)
        replies = first_answer(node, [("getbalance", []), ("sendtoaddress", [to, step])])
        assert replies[0]["error"] is None and decimal.Decimal(str(replies[0]["result"])) == balance, \
            (start, replies, balance)
        assert replies[1]["error"] is None, (start, replies)
        run.wait_ready()
        fee = -rpc.gettransaction(replies[1]["result"])["fee"]
        balance -= step + fee
        assert rpc.getbalance() == balance
    assert node.stop() == 0
