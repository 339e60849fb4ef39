"""Random damage to the wallet file of a node with pending payments, taken
through real starts.

A wallet (plain, or encrypted before its payments) that the chain pays
makes pending payments (chains of them, a block holding the first ones)
and is stopped. Its file is then damaged at random, case by case, each
drawn from a seed: page 0 lost (with a cut or not), or 1-5 pages zeroed,
random, typed as heap, hash or queue pages, or linked to themselves, to
page 0 or past the end; now and then a cut. Every case starts the node on
the damaged file (with -salvagewallet now and then) and checks:

- the start ends running, or with "Error:" and exit 1, within a bound; a
  -salvagewallet that lost pages is followed by the start the user is told
  to make;
- every key of the wallet whose record the library's own aggressive
  salvage (db5.3_dump -R) still reads in the damaged file (with a lost
  page 0, in the file's other pages under the sound page 0, as the dump
  reads nothing without one) is the wallet's, its secret given by
  dumpprivkey (after the unlock with the passphrase, which must open an
  encrypted wallet);
- a loss is reported ("with losses") when a page of the file's tree was
  destroyed or cut off;
- getbalance, getbalance "*" 0 and listunspent 0 equal the chain and the
  pool (the model of test_wallet_salvage_pending) for the scripts whose
  keys the wallet still holds.

KOVRELD_WALLET_DAMAGE_SEED (the first case's seed) and
KOVRELD_WALLET_DAMAGE_COUNT (cases per wallet) ask for more; a failure
names its seed."""

import os
import random
import shutil
import signal
import subprocess
import time

import blockbuilder as bb
from harness import READY_LINE, RPCError, SkipTest, cases, wait_until
from test_wallet_salvage_pending import Scenario

PASSPHRASE = "random damage passphrase"
PAYMENTS = 16
BOUND = 120  # seconds a start may take
P_IBTREE, P_LBTREE, P_OVERFLOW = 3, 5, 7
OTHER_TYPES = [14, 15, 16, 2, 13, 8, 10, 11]  # heap, hash and queue pages
DUMP = shutil.which("db5.3_dump")


def page_size(data):
    return int.from_bytes(data[20:24], "little")


def damage(data, seed):
    """(damaged bytes, what was done, tree pages destroyed or cut off)."""
    rng = random.Random(seed)
    data = bytearray(data)
    size = page_size(data)
    pages = len(data) // size
    sound = bytes(data)
    what, destroyed = [], set()

    def kind(page):
        return sound[page * size + 25]

    def lost(page):
        if kind(page) in (P_IBTREE, P_LBTREE, P_OVERFLOW):
            destroyed.add(page)

    shape = rng.randrange(8)
    if shape in (0, 1):
        data[0:size] = bytes(size) if rng.random() < 0.67 else rng.randbytes(size)
        what.append("page 0 lost")
    elif shape == 2:
        last = 0xFFFFFFFF if rng.random() < 0.5 else pages + 1 + rng.randrange(64)
        data[32:36] = last.to_bytes(4, "little")
        what.append("page 0 names last page %d" % last)
    if shape != 0:
        for _ in range(1 + rng.randrange(5)):
            page = 1 + rng.randrange(pages - 1)
            at = page * size
            op = rng.randrange(6)
            if op == 0:
                data[at:at + size] = bytes(size)
                lost(page)
                what.append("page %d (type %d) zeroed" % (page, kind(page)))
            elif op == 1:
                data[at:at + size] = rng.randbytes(size)
                if rng.random() < 0.5:
                    data[at + 8:at + 12] = page.to_bytes(4, "little")
                lost(page)
                what.append("page %d (type %d) random" % (page, kind(page)))
            elif op == 2:
                t = rng.choice(OTHER_TYPES)
                data[at + 25] = t
                lost(page)
                what.append("page %d (type %d) typed %d" % (page, kind(page), t))
            else:
                to = rng.choice([page, 0, pages + rng.randrange(16), 0xFFFFFFF0])
                field = rng.choice([12, 16])
                data[at + field:at + field + 4] = to.to_bytes(4, "little")
                what.append("page %d (type %d) %s -> %d" % (page, kind(page), "next" if field == 16 else "prev", to))
    if pages > 3 and (shape == 1 or rng.random() < 1 / 6):
        cut = 2 + rng.randrange(pages - 2)
        inside = 0 if rng.random() < 0.5 else 1 + rng.randrange(size - 1)
        del data[cut * size + inside:]
        for page in range(cut, pages):
            lost(page)
        what.append("cut at page %d + %d bytes" % (cut, inside))
    return bytes(data), ", ".join(what), destroyed


def dump_items(text):
    """The items of a dump without -p: a line of hex digits after a space
    each."""
    items = []
    for line in text.splitlines():
        if line.startswith(" ") and len(line) % 2 == 1:
            try:
                items.append(bytes.fromhex(line[1:]))
            except ValueError:
                pass
    return items


def key_records(path, kind):
    """{key bytes: value bytes} of the sound file's key records of kind
    ("key" or "ckey")."""
    out = subprocess.run([DUMP, path], capture_output=True, timeout=60, check=True).stdout.decode()
    items = dump_items(out)
    prefix = bytes([len(kind)]) + kind.encode()
    return {items[i]: items[i + 1] for i in range(0, len(items) - 1, 2) if items[i].startswith(prefix)}


def records_the_library_reads(path, records):
    """The keys of records (key bytes -> value bytes) that the library's
    aggressive salvage prints, key and value one after the other; a
    salvage that does not end within 20 s counts with what it printed."""
    try:
        out = subprocess.run([DUMP, "-R", path], capture_output=True, timeout=20).stdout
    except subprocess.TimeoutExpired as e:
        out = e.output or b""
    items = dump_items(out.decode(errors="replace"))
    return {items[i] for i in range(len(items) - 1) if records.get(items[i]) == items[i + 1]}


def public_key(record_key):
    """The public key (hex) a key record's key names: the type's bytes,
    then the key's length and bytes."""
    return record_key[1 + record_key[0] + 1:].hex()


def made_wallet(env, encrypted):
    """A stopped node whose wallet made pending payments; the scenario."""
    s = Scenario(env)
    if encrypted:
        s.rpc.encryptwallet(PASSPHRASE)
        s.node.process.wait(60, "the node to stop after encryptwallet")
        s.rpc.close()
        bb.Run(s.node, "-staking=0").wait_ready(120)
        s.node.wait_for_rpc()
        s.rpc.walletpassphrase(PASSPHRASE, 100000)
    rng = random.Random(88)
    for i in range(PAYMENTS):
        s.pay(rng)
        if i == PAYMENTS // 3:
            s.mine_pool()
    s.check("before the damage")
    assert s.node.stop() == 0
    s.rpc.close()
    return s


def clear_wallet_state(node):
    """The wallet file, its backups and the database log go: each case
    starts from its damaged file alone."""
    for name in os.listdir(node.net_dir):
        if name.startswith("wallet.") or name.startswith("__db") or name in ("database", "db.log"):
            path = os.path.join(node.net_dir, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def start(node, *args):
    """Starts the node and waits until it runs (True) or has exited
    (False, with its exit code checked to be 1 after an "Error:")."""
    run = bb.Run(node, "-staking=0", *args)
    started = time.monotonic()

    def settled():
        if not node.process.running():
            return "exited"
        return "ready" if READY_LINE in run.log() else None
    state = wait_until(settled, BOUND, "the start to run or end")
    if state == "exited":
        code = node.process.wait(10)
        assert code == 1, "exit code %r" % code
        assert "Error:" in node.stderr() + run.log(), run.log()[-2000:]
        return False, run, time.monotonic() - started
    node.wait_ready(BOUND, source=run.log)
    node.wait_for_rpc()
    return True, run, time.monotonic() - started


def p2pkh_version(address):
    n = 0
    for ch in address:
        n = n * 58 + bb.B58.index(ch)
    return n.to_bytes(25, "big")[0]


def b58check(payload):
    data = payload + bb.sha256d(payload)[:4]
    n = int.from_bytes(data, "big")
    text = ""
    while n:
        n, r = divmod(n, 58)
        text = bb.B58[r] + text
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + text


def owned_scripts(s, version):
    """The scripts of the model whose keys the wallet says it holds: the
    balance forms are checked against the chain and the pool for these
    (what a lost key held is no longer the wallet's to count)."""
    owned = set()
    for script in s.scripts:
        if script.startswith("21") and script.endswith("ac") and len(script) == 70:
            mine = s.rpc.validatepubkey(script[2:68])["ismine"]
        elif script.startswith("76a914") and script.endswith("88ac") and len(script) == 50:
            mine = s.rpc.validateaddress(b58check(bytes([version]) + bytes.fromhex(script[6:46])))["ismine"]
        else:
            raise AssertionError("a script of unknown form " + script)
        if mine:
            owned.add(script)
    return owned


def one_case(env, s, sound, records, seed, encrypted):
    node = s.node
    path = os.path.join(node.net_dir, "wallet.dat")
    clear_wallet_state(node)
    data, what, destroyed = damage(sound, seed)
    with open(path, "wb") as f:
        f.write(data)
    read = records_the_library_reads(path, records)
    if "page 0 lost" in what:
        # The library's dump reads nothing of a file without its meta
        # page: it reads the other pages as they are under the sound one.
        other = env.path("meta-restored.dat")
        with open(other, "wb") as f:
            f.write(sound[:page_size(sound)] + data[page_size(sound):])
        read |= records_the_library_reads(other, records)
    # Without its master key record no key of an encrypted wallet opens or
    # can be proven the wallet's: nothing to check of them.
    master = not encrypted or any(k.startswith(b"\x04mkey") for k in read)
    read = {public_key(k) for k in read if not k.startswith(b"\x04mkey")} if master else set()
    salvage = seed % 4 == 0
    label = "seed %d (%s%s)" % (seed, what, ", -salvagewallet" if salvage else "")
    env.note(label + ": the library reads %d keys" % len(read))
    running, run, seconds = start(node, *(["-salvagewallet"] if salvage else []))
    log = node.stderr() + run.log()
    if not running and salvage and "salvaged with losses" in log:
        running, run, seconds = start(node)
        log += node.stderr() + run.log()
    if not running:
        assert not read, "%s: the start failed while the library reads %d keys" % (label, len(read))
        return "error"
    if destroyed:
        assert "with losses" in log, "%s: tree pages %s destroyed, no loss reported" % (label, sorted(destroyed))
    if encrypted:
        try:
            s.rpc.walletpassphrase(PASSPHRASE, 100000)
        except RPCError as e:
            if read:
                raise AssertionError("%s: the passphrase was refused: %s" % (label, e))
    missing = []
    for pub in sorted(read):
        address = s.rpc.validatepubkey(pub)["address"]
        try:
            s.rpc.dumpprivkey(address)
        except RPCError:
            missing.append(pub)
    assert not missing, "%s: %d of the %d keys the library reads were not kept" % (label, len(missing), len(read))
    scripts = s.scripts
    version = p2pkh_version(s.elsewhere)
    s.scripts = owned_scripts(s, version)
    try:
        s.check("%s, %d of %d scripts held" % (label, len(s.scripts), len(scripts)))
    finally:
        s.scripts = scripts
    assert node.stop() == 0
    s.rpc.close()
    env.note("%s: ran, %d keys checked, %.1f s" % (label, len(read), seconds))
    return "running"


def random_damage(env, encrypted):
    if DUMP is None:
        raise SkipTest("db5.3_dump (package db5.3-util) is not installed")
    first = int(os.environ.get("KOVRELD_WALLET_DAMAGE_SEED", "8800000"), 0)
    count = int(os.environ.get("KOVRELD_WALLET_DAMAGE_COUNT", "4"), 0)
    s = made_wallet(env, encrypted)
    path = os.path.join(s.node.net_dir, "wallet.dat")
    with open(path, "rb") as f:
        sound = f.read()
    records = key_records(path, "ckey" if encrypted else "key")
    assert len(records) > 200, len(records)
    if encrypted:
        records.update(key_records(path, "mkey"))
    outcomes, failures = {}, []
    for seed in range(first, first + count):
        try:
            outcome = one_case(env, s, sound, records, seed, encrypted)
        except AssertionError as e:
            # The other seeds still run: a failure names its seed.
            failures.append(str(e) if str(e).startswith("seed ") else "seed %d: %s" % (seed, e))
            outcome = "failed"
            if s.node.process.running():
                # A start that hangs answers no stop request.
                s.node.process.send(signal.SIGKILL)
                s.node.process.wait(60)
            s.rpc.close()
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    env.note("%s wallet, seeds %d..%d: %s" % ("encrypted" if encrypted else "plain", first, first + count - 1,
                                              outcomes))
    assert not failures, "%d of %d damaged files failed (KOVRELD_WALLET_DAMAGE_SEED=<seed> " \
        "KOVRELD_WALLET_DAMAGE_COUNT=1 replays one):\n%s" % (len(failures), count, "\n".join(failures))


@cases(("plain", False), ("encrypted", True))
def test_random_damage(env, encrypted):
    random_damage(env, encrypted)
