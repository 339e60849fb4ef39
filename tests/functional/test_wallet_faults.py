"""The wallet on a full disk: the data directory lies on a small tmpfs that a
filler file fills up, then a key-pool refill, an encryption or a payment
runs and the node stops. Neither may lose a key or answer success for what it could not
write: a run that could not write the wallet ends with an "Error: ..." line
and exit code 1. Once the filler is gone the node starts again, and
dumpwallet lists every key it listed before (and, after a refill that
answered success, every new one). Blocks that pay the wallet while only the
database log's directory is full stop the node the same way, and the next
start has every payment. Mounting needs root: the tests skip otherwise, and
unmount what they mounted."""

import contextlib
import decimal
import errno
import os
import re
import shutil
import signal
import subprocess

import blockbuilder as bb
from harness import RPCError, SkipTest, cases, read_text, wait_until

ENCRYPTED = ("wallet encrypted; Kovrel server stopping, restart to run with encrypted wallet. "
             "The keypool has been flushed, you need to make a new backup.")


@contextlib.contextmanager
def small_tmpfs(env, size="96m", path=None):
    """A tmpfs of the given size mounted for the test's duration, on path (an
    existing directory, whose files it hides) or on a new directory."""
    if os.geteuid() != 0:
        raise SkipTest("mounting a tmpfs needs root")
    if path is None:
        path = env.path("tmpfs")
        os.mkdir(path)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise SkipTest("cannot mount a tmpfs here: %s" % done.stdout.decode(errors="replace").strip())
    try:
        yield path
    finally:
        # Whatever still runs on the mount goes first (only this test's nodes).
        for node in env.nodes:
            if node.process is not None and node.process.running():
                node.process.send(signal.SIGKILL)
                node.process.wait(30, "%s to die before the unmount" % node.name)
        if subprocess.run(["umount", path], stdin=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["umount", "-l", path], stdin=subprocess.DEVNULL)


def fill_disk(directory):
    """Writes a filler file until the file system has no byte left."""
    filler = os.path.join(directory, "filler")
    with open(filler, "wb", buffering=0) as f:
        for chunk in (1 << 20, 1 << 12, 1):
            block = b"\0" * chunk
            while True:
                try:
                    f.write(block)
                except OSError as e:
                    assert e.errno == errno.ENOSPC, e
                    break
    return filler


def start(node, *args):
    node.start(*args)
    node.wait_for_rpc()
    node.wait_ready()
    return node.rpc


def dumped_keys(rpc, path):
    """The private keys (their text form) of a dumpwallet file."""
    assert rpc.dumpwallet(path) is None
    with open(path) as f:
        return {line.split()[0] for line in f if line.strip() and not line.startswith("#")}


def wallet_node(env, datadir):
    node = env.node(datadir=datadir)
    rpc = start(node)
    return node, rpc


def stopped_honestly(node, code):
    """A run that could not write the wallet says so and ends with 1."""
    stderr = open(node.stderr_path, "rb").read().decode(errors="replace")
    if "Error: The wallet" in stderr:
        assert code == 1, (code, stderr)
    assert code in (0, 1), (code, stderr)
    if code == 1:
        assert "Error: " in stderr, stderr
    assert "EnvShutdown exception" not in node.log() or code == 1, code


def stop_on_full_disk(node, rpc):
    """Asks the node to stop (a signal when it cannot answer) and checks
    that it ends honestly."""
    try:
        rpc.stop()
    except (RPCError, OSError):
        node.process.send(signal.SIGTERM)
    code = node.process.wait(120, "the node to stop on a full disk")
    stopped_honestly(node, code)


def test_refill_on_a_full_disk_loses_no_key(env):
    with small_tmpfs(env) as mount:
        datadir = os.path.join(mount, "data")
        os.mkdir(datadir)
        node, rpc = wallet_node(env, datadir)
        before = dumped_keys(rpc, env.path("before.dump"))
        assert before

        filler = fill_disk(mount)
        try:
            refilled = rpc.keypoolrefill(2000) is None
        except RPCError as e:
            refilled = False
            assert e.code != 0, e.error
        stop_on_full_disk(node, rpc)

        os.remove(filler)
        rpc = start(node)
        after = dumped_keys(rpc, env.path("after.dump"))
        assert before <= after, "keys lost: %d" % len(before - after)
        if refilled:
            # An answered refill holds its keys.
            assert rpc.getinfo()["keypoolsize"] >= 2000
            assert len(after) >= len(before) + 1900
        for _ in range(5):
            rpc.getnewaddress()
        assert node.stop() == 0


def test_encryption_on_a_full_disk_is_all_or_nothing(env):
    with small_tmpfs(env) as mount:
        datadir = os.path.join(mount, "data")
        os.mkdir(datadir)
        node, rpc = wallet_node(env, datadir)
        for _ in range(20):
            rpc.getnewaddress()
        before = dumped_keys(rpc, env.path("before.dump"))

        filler = fill_disk(mount)
        answer = None
        try:
            answer = rpc.encryptwallet("pw1")
        except (RPCError, OSError):
            pass  # an error answer, or the process ended inside the call
        code = node.process.wait(120, "the node to stop after encryptwallet")
        stopped_honestly(node, code)
        if answer == ENCRYPTED:
            assert code == 0, code

        os.remove(filler)
        rpc = start(node)
        if "unlocked_until" in rpc.getinfo():
            assert rpc.walletpassphrase("pw1", 600) is None
        else:
            assert answer != ENCRYPTED, "encryption answered success but the wallet is plain"
        after = dumped_keys(rpc, env.path("after.dump"))
        assert before <= after, "keys lost: %d" % len(before - after)
        rpc.getnewaddress()
        assert node.stop() == 0
        # No plain secret of the old keys stays in a file of the data
        # directory once encryption answered success.
        if answer == ENCRYPTED:
            assert_no_plain_secrets(datadir, before)


def files_with_plain_secrets(datadir, keys):
    """The files under datadir that hold the raw secret of a dumped key, each
    with the number of such secrets. A Base58 secret decodes to a version
    byte, 32 secret bytes and maybe a compression flag, then 4 check
    bytes."""
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    secrets = []
    for text in keys:
        n = 0
        for c in text:
            n = n * 58 + alphabet.index(c)
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        secrets.append(raw[1:33])
    found = {}
    for dirpath, _, files in os.walk(datadir):
        for name in files:
            with open(os.path.join(dirpath, name), "rb") as f:
                data = f.read()
            count = sum(1 for secret in secrets if secret in data)
            if count:
                found[os.path.join(dirpath, name)] = count
    return found


def assert_no_plain_secrets(datadir, keys):
    """The raw secrets of the dumped keys appear in no file under datadir."""
    found = files_with_plain_secrets(datadir, keys)
    assert not found, "plain secrets of %d keys in: %s" % (len(keys), found)


SEND_CHAIN_LENGTH = 85  # regtest coinbases mature after 80 blocks: 5 spendable
PAYMENT_COMMENT = "c" * 16384  # kept in the wallet's record of the payment


def wallet_state(rpc):
    """What a payment changes: the balance and every transaction entry."""
    entries = {(e["txid"], e["category"], e["amount"]) for e in rpc.listtransactions("*", 1000)}
    return rpc.getbalance(), entries


NOT_WRITTEN = "Error: The wallet file could not be written: No space left on device"
# The wallet's lines for the moments a full disk may refuse a write.
TOP_UP_FAILED = "ReserveKeyFromKeyPool() : the key pool could not be topped up"
# What refused the payment itself, as the sending command logs it: the first
# of its records (the change key's keep, its order position, its own record).
PAYMENT_REFUSED = re.compile(r"^SendMoney\(\) : (KeepKey\(\) : erasing key-pool entry \d+ from the wallet file failed|"
                             r"IncOrderPosNext\(\) : writing the next order position failed|"
                             r"CommitTransaction\(\) : writing the transaction to the wallet failed; it was not sent)$",
                             re.M)


@cases(("the payment's records", "records"), ("the key pool's top-up", "top-up"))
def test_payment_on_a_full_disk_is_there_or_not(env, moment):
    """A payment on a full disk, with the fault at a chosen moment. Its
    change key comes from the key pool, whose reservation tops the pool up
    first. "records": the pool was filled before the disk, so the
    reservation writes nothing, and the payment's own records meet the full
    disk. "top-up": the wallet was made with -keypool=1, so its pool (one
    key) is a hundred keys short of the default target, far more records
    than the full disk leaves room for: the top-up meets the full disk, and
    the payment goes on with the key the pool still holds, until its own
    records meet the full disk too. Either way the answer is -4 with the
    cause, and the next start has nothing of the payment."""
    with small_tmpfs(env) as mount:
        datadir = os.path.join(mount, "data")
        os.mkdir(datadir)
        node = env.node(datadir=datadir)
        # The debug log, which tells the moments apart, lies on the test's
        # own disk (through a link): on the full disk its lines would be
        # cut short or lost.
        os.makedirs(node.net_dir)
        os.symlink(env.path("debug.log"), node.debug_log)
        keypool = "-keypool=1"
        if moment == "top-up":
            # The wallet is made elsewhere and copied in (its clean stop
            # detached it from the database log): a restart on the small
            # disk would recover the log, which fills the current log file
            # to its full size with zeros, and the log's writes would then
            # find room on a full disk.
            maker = env.node()
            assert bb.Run(maker, keypool).wait_ready().node.stop() == 0
            shutil.copy(os.path.join(maker.net_dir, "wallet.dat"), node.net_dir)
            keypool = "-keypool=100"
        # Coins: a regtest chain imported at start, its key imported into
        # the wallet (regtest mines nothing itself).
        c = bb.recent_chain("regtest", SEND_CHAIN_LENGTH, b"wallet faults send")
        path = bb.write_import_file(env.path("chain.dat"), c.net, c.blocks[1:])
        run = bb.Run(node, keypool, imports=[path]).wait_ready()
        assert run.wait_imported() == [SEND_CHAIN_LENGTH]
        node.wait_for_rpc()
        rpc = node.rpc
        assert rpc.importprivkey(bb.secret_text(c.key.secret), "") is None
        to = rpc.validatepubkey(bb.Key(0x5E4E).pubkey.hex())["address"]
        if moment == "records":
            # The target and one more: the reservation takes a key without
            # writing one. (Nothing in the other row reserves a key before
            # the payment; getinfo would.)
            assert rpc.keypoolrefill() is None
        balance, entries = wallet_state(rpc)
        assert balance > 2, balance
        keys = dumped_keys(rpc, env.path("before.dump"))

        filler = fill_disk(mount)
        offset = len(run.log())
        error = None
        try:
            # The comment makes the payment's record larger than a page of
            # the file system: the full disk leaves less room than that at
            # the end of the database log, so its write must fail.
            txid = rpc.sendtoaddress(to, 2, PAYMENT_COMMENT)
            raise AssertionError("a payment of %d bytes fitted on a full disk: %s" % (len(PAYMENT_COMMENT), txid))
        except RPCError as e:
            error = e.error
        log = run.log()[offset:]
        # The fault fired where the row says, and nowhere before.
        top_up = log.find(TOP_UP_FAILED)
        refused = PAYMENT_REFUSED.search(log)
        if moment == "top-up":
            assert top_up >= 0, log[-3000:]
            assert "keypool reserve " in log[top_up:], log[-3000:]
        else:
            assert top_up < 0 and "keypool added key" not in log, log[-3000:]
        assert refused is not None and refused.start() > top_up, log[-3000:]
        assert error == {"code": -4, "message": NOT_WRITTEN}, error
        stop_on_full_disk(node, rpc)

        os.remove(filler)
        rpc = start(node)
        after_balance, after_entries = wallet_state(rpc)
        after_keys = dumped_keys(rpc, env.path("after.dump"))
        assert keys <= after_keys, "keys lost: %d" % len(keys - after_keys)
        # Answered as not sent: nothing of it is in the wallet.
        assert after_entries == entries and after_balance == balance, (error, after_entries - entries)
        check = rpc.checkwallet()
        assert check == {"wallet check passed": True}, (check, error)
        rpc.getnewaddress()
        assert node.stop() == 0


SENT_FREE_BYTES = 8192  # room left in the log directory: a few small records, not the large one


def test_sent_payment_on_a_full_log_directory_is_answered_with_its_id(env):
    """Only the database log's directory is short of room: a payment's own
    record (small) still fits, the record of the coin it spends (large: the
    record of an earlier payment with a long comment) does not. The payment
    is sent all the same, so the answer is its id, not an error a client
    would pay again after. Once there is room again the next start has the
    payment, and the balance is lower by exactly its amount and fee."""
    with contextlib.ExitStack() as stack:
        c = bb.recent_chain("regtest", SEND_CHAIN_LENGTH, b"wallet faults sent")
        path = bb.write_import_file(env.path("chain.dat"), c.net, c.blocks[1:])
        node = env.node()
        run = bb.Run(node, imports=[path]).wait_ready()
        assert run.wait_imported() == [SEND_CHAIN_LENGTH]
        node.wait_for_rpc()
        rpc = node.rpc
        assert rpc.importprivkey(bb.secret_text(c.key.secret), "") is None
        # Every coin into one payment to the wallet itself, whose record
        # carries a long comment: the next payment can only spend its
        # outputs, and rewrites that record to mark one spent.
        balance = rpc.getbalance()
        large = rpc.sendtoaddress(rpc.getnewaddress(), float(balance - decimal.Decimal("0.1")), PAYMENT_COMMENT)
        assert node.stop() == 0

        # The log directory on a tmpfs of its own (the clean stop detached
        # the wallet file from the old log files it hides).
        stack.enter_context(small_tmpfs(env, "24m", path=os.path.join(node.net_dir, "database")))
        run = bb.Run(node).wait_ready()
        node.wait_for_rpc()
        rpc = node.rpc
        balance, entries = wallet_state(rpc)
        to = rpc.validatepubkey(bb.Key(0x5E4E).pubkey.hex())["address"]
        mount = os.path.join(node.net_dir, "database")
        filler = fill_disk(mount)
        os.truncate(filler, os.path.getsize(filler) - SENT_FREE_BYTES)
        txid = None
        try:
            txid = rpc.sendtoaddress(to, 1)
        except RPCError as e:
            error = e.error
        else:
            error = None
        # The fault fired: the spent coin's record could not be written.
        assert re.search(r"^CommitTransaction\(\) : writing spent coin %s failed$" % large, run.log(), re.M), \
            run.log()[-3000:]
        assert error is None, error
        assert re.fullmatch(r"[0-9a-f]{64}", txid), txid
        if "Error: Transaction %s was sent, but the wallet file may lack it" % txid in run.log():
            # The log could not be flushed after the refused record either:
            # the payment's own record is not known to be on disk, and the
            # node stops itself.
            code = node.process.wait(60, "the node to stop after the payment")
            assert code == 1, code
        else:
            assert "transaction %s was sent; the wallet file lacks some of its records" % txid in run.log()
            stop_on_full_disk(node, rpc)

        # Room again: the payment is in the wallet, its coin spent.
        os.remove(filler)
        run = bb.Run(node).wait_ready()
        node.wait_for_rpc()
        rpc = node.rpc
        after_balance, after_entries = wallet_state(rpc)
        sent = after_entries - entries
        assert {(t, cat) for t, cat, _ in sent} == {(txid, "send")}, sent
        wait_until(lambda: txid in rpc.getrawmempool(), what="the payment in the memory pool")
        fee = -rpc.gettransaction(txid)["fee"]
        assert fee > 0
        assert after_balance == balance - 1 - fee, (after_balance, balance, fee)
        assert rpc.checkwallet() == {"wallet check passed": True}
        assert node.stop() == 0


LOG_DIR_PAYMENTS = 300  # 100 a block
LOG_DIR_KEYS = 10


def received(rpc):
    """The wallet's received payments: txid -> amount in base units."""
    return {t["txid"]: round(t["amount"] * bb.COIN)
            for t in rpc.listtransactions("*", LOG_DIR_PAYMENTS + 10) if t["category"] == "receive"}


def test_block_payments_on_a_full_log_directory_stop_the_node(env):
    """Only the directory of the database log is full (a tmpfs of its own;
    the data directory has room, so the low-space guard does not fire).
    Blocks given with submitblock pay the wallet: their records cannot be
    written, so the node stops with an "Error: ..." line and exit code 1
    instead of answering ok and running on. Once there is room again the
    next start rescans what the node stored and has every payment of it;
    after the remaining blocks every payment is there and the balance is
    their sum, counted from what the blocks paid."""
    c, paid = bb.payments_chain("regtest", LOG_DIR_PAYMENTS, LOG_DIR_KEYS, tag=b"full log directory")
    first = bb.network("regtest").maturity + 1  # the first block with payments
    prefix = bb.write_import_file(env.path("prefix.dat"), c.net, c.blocks[1:first])
    node = env.node()
    run = bb.Run(node, imports=[prefix]).wait_ready()
    assert run.wait_imported() == [first - 1]
    node.wait_for_rpc()
    for key in bb.wallet_keys(LOG_DIR_KEYS):
        assert node.rpc.importprivkey(bb.secret_text(key.secret), "", False) is None
    assert node.stop() == 0

    # The log directory on a tmpfs of its own: the clean stop detached the
    # wallet file, so the old log files it hides hold nothing it needs.
    # Room for more than one log file (10 MiB): recovery after a write that
    # failed fills the rest of the log file with zeros.
    with small_tmpfs(env, "24m", path=os.path.join(node.net_dir, "database")) as mount:
        run = bb.Run(node).wait_ready()
        node.wait_for_rpc()
        filler = fill_disk(mount)
        answers = []
        for block in c.blocks[first:]:
            try:
                answers.append(node.rpc.submitblock(block.serialize().hex()))
            except (RPCError, OSError):
                break  # the node is stopping
        # The fault fired: the first payment block was taken, and writes to
        # the log failed (the library says so in db.log).
        assert answers and answers[0] is None, answers
        db_log = os.path.join(node.net_dir, "db.log")
        wait_until(lambda: "No space left on device" in read_text(db_log), 30, "a log write to fail")
        code = node.process.wait(60, "the node to stop after the refused wallet writes")
        assert re.search(r"^\*\*\* Error: The wallet's records of a block could not be written to the wallet "
                         r"file \(No space left on device\)\. Free disk space", run.log(), re.M), run.log()[-3000:]
        assert code == 1, code
        stderr = node.stderr()
        assert "Error: The wallet's records of a block could not be written to the wallet file" in stderr, stderr

        # Room again: the next start rescans from the wallet's best block,
        # which stayed before the payments.
        os.remove(filler)
        run = bb.Run(node).wait_ready()
        node.wait_for_rpc()
        rpc = node.rpc
        stored = rpc.getblockcount() - first + 1
        assert stored >= 1, stored
        assert received(rpc) == dict(paid[:stored * 100]), "payments of the stored blocks lost"
        for block in c.blocks[first + stored:]:
            assert rpc.submitblock(block.serialize().hex()) is None
        assert received(rpc) == dict(paid)
        assert round(rpc.getbalance() * bb.COIN) == sum(bb.payment_value(i) for i in range(LOG_DIR_PAYMENTS))
        assert node.stop() == 0
