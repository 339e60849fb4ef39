"""A salvaged wallet gets its balance back by itself: a wallet of many keys
that the chain pays is stopped and damaged, and the first start after the
salvage rescans the chain (the log says so), so that the balance is what
the chain gives the keys the salvage kept.

- The file's first page (its meta page) zeroed: the salvage at start-up
  keeps every key (no page holding one was touched) and the node starts.
- The file cut short: -salvagewallet keeps the keys of the pages left and
  ends the start (exit 1) saying which pages were lost; the next plain
  start, on the keys-only file it left, rescans instead of taking a new
  wallet's path."""

import os

import blockbuilder as bb
from harness import READY_LINE, cases, wait_until

KEYS = 200
PAYMENTS = 400
RESCAN_LINE = "The wallet file records no best block (a salvage rebuilt it): rescanning the chain\n"


def chain():
    return bb.payments_chain("regtest", PAYMENTS, KEYS, tag=b"wallet salvage")


def paid_wallet(env):
    """A node whose wallet holds the KEYS keys and has received every
    payment of the chain, stopped; (node, {address: index}, payments)."""
    c, paid = chain()
    path = bb.write_import_file(env.path("chain.dat"), c.net, c.blocks[1:])
    node = env.node()
    bb.wallet_file_with_keys(node, bb.wallet_keys(KEYS))
    run = bb.Run(node, imports=[path]).wait_ready()
    run.wait_imported()
    node.wait_for_rpc()
    pubkeys = {k.pubkey.hex(): i for i, k in enumerate(bb.wallet_keys(KEYS))}
    addresses = {}
    for entry in node.rpc.listreceivedbyaddress(0, True):
        info = node.rpc.validateaddress(entry["address"])
        if info.get("pubkey") in pubkeys:
            addresses[entry["address"]] = pubkeys[info["pubkey"]]
    assert len(addresses) == KEYS
    assert round(node.rpc.getbalance() * bb.COIN) == sum(v for _, v in paid)
    assert node.stop() == 0
    return node, addresses, paid


def chain_balance(node, addresses, paid):
    """What the chain gives the keys the wallet holds now; the number of
    those keys."""
    held = {i for a, i in addresses.items() if node.rpc.validateaddress(a)["ismine"]}
    return sum(v for n, (_, v) in enumerate(paid) if n % KEYS in held), len(held)


def wallet_file(node):
    return os.path.join(node.net_dir, "wallet.dat")


def page_size(path):
    with open(path, "rb") as f:
        return int.from_bytes(f.read(24)[20:24], "little")


def zero_meta_page(path):
    size = page_size(path)
    with open(path, "r+b") as f:
        f.write(bytes(size))


def cut_short(path):
    """Cuts the file inside a page, past half of it."""
    size = page_size(path)
    length = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.truncate((length // size * 2 // 3) * size + size // 3)


@cases(("meta-page-zeroed", "meta page"), ("cut-short", "truncated"))
def test_first_start_after_a_salvage_rescans(env, damage):
    node, addresses, paid = paid_wallet(env)
    path = wallet_file(node)
    if damage == "meta page":
        zero_meta_page(path)
        run = bb.Run(node)
    else:
        cut_short(path)
        run = bb.Run(node, "-salvagewallet")
        # The pages cut off are lost: the start ends and says so.
        assert node.process.wait(120, "the salvaging start to end") == 1
        assert "Error: Salvage found errors, all data may not be recoverable.\n" in run.log()
        assert "wallet.dat was salvaged with losses: " in node.stderr(), node.stderr()
        assert " were not read as sound pages" in node.stderr(), node.stderr()
        assert [n for n in os.listdir(node.net_dir) if n.startswith("wallet.") and n.endswith(".bak")]
        run = bb.Run(node)
    run.wait_ready(120)
    log = run.log()
    node.wait_for_rpc()
    if damage == "meta page":
        assert "Salvage(aggressive) found " in log, log
    expected, held = chain_balance(node, addresses, paid)
    if damage == "meta page":
        assert held == KEYS
    else:
        assert held > 0
    assert expected > 0
    assert round(node.rpc.getbalance() * bb.COIN) == expected
    assert RESCAN_LINE in log, log
    assert node.stop() == 0

    # The rescan recorded the best block: the next start rescans nothing.
    run = bb.Run(node).wait_ready(120)
    assert RESCAN_LINE not in run.log()
    node.wait_for_rpc()
    assert round(node.rpc.getbalance() * bb.COIN) == expected
    assert node.stop() == 0


B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def wif_secret(text):
    """The 32 secret bytes of a private key as dumpprivkey gives it."""
    n = 0
    for c in text:
        n = n * 58 + B58.index(c)
    raw = n.to_bytes(38, "big")
    return raw[1:33]


def leaf_items(data, size):
    """The items of every btree leaf among the whole pages after the first
    of a wallet file's bytes that the library's aggressive salvage reads: those
    an index slot names, the slots past the item count included (a page's
    stale items), but not what lies in its free space unnamed; as a list
    of (page number, item bytes)."""
    items = []
    for page in range(1, len(data) // size):
        p = data[page * size:(page + 1) * size]
        if int.from_bytes(p[8:12], "little") != page or p[25] != 5:
            continue
        items_start = int.from_bytes(p[22:24], "little")
        for slot in range(26, min(items_start, size) - 1, 2):
            off = int.from_bytes(p[slot:slot + 2], "little")
            if off < items_start or off + 3 > size or p[off + 2] & 0x7F != 1:
                continue
            length = int.from_bytes(p[off:off + 2], "little")
            if off + 3 + length <= size:
                items.append((page, p[off + 3:off + 3 + length]))
    return items


def test_meta_page_lost_and_cut_keeps_every_key_it_holds(env):
    """A plain wallet of 461 keys, most of them handed out one by one (the
    pool refilled after each, so that page splits leave stale copies of
    key records), whose meta page is zeroed and which is cut after page
    30, 40 and 48: every key whose record (its public key and its secret)
    a leaf left in the file still holds comes back, and the loss of the
    pages cut off is reported, although no meta page tells where the file
    ended."""
    node = env.node()
    node.start()
    node.wait_for_rpc()
    node.wait_ready(60)
    for _ in range(360):
        node.rpc.getnewaddress()
    dump = env.path("keys.txt")
    node.rpc.dumpwallet(dump)
    with open(dump) as f:
        addresses = [w.split("=", 1)[1] for line in f for w in line.split() if w.startswith("addr=")]
    assert len(addresses) == 461, len(addresses)
    records = {}
    for a in addresses:
        pub = bytes.fromhex(node.rpc.validateaddress(a)["pubkey"])
        records[a] = (b"\x03key" + bytes([len(pub)]) + pub, wif_secret(node.rpc.dumpprivkey(a)))
    assert node.stop() == 0
    path = wallet_file(node)
    with open(path, "rb") as f:
        sound = f.read()
    size = page_size(path)
    kept_figures = []
    for cut in (30, 40, 48):
        damaged = bytes(size) + sound[size:(cut + 1) * size]
        assert len(damaged) < len(sound), "the cut removes pages"
        with open(path, "wb") as f:
            f.write(damaged)
        items = leaf_items(damaged, size)
        key_pages = {}
        for page, item in items:
            key_pages.setdefault(item, set()).add(page)
        secret_pages = {}
        for page, item in items:
            for a, (_, secret) in records.items():
                if secret in item:
                    secret_pages.setdefault(a, set()).add(page)
        held = {a for a, (key, _) in records.items() if key_pages.get(key, set()) & secret_pages.get(a, set())}
        run = bb.Run(node, "-salvagewallet")
        wait_until(lambda: not node.process.running() or READY_LINE in run.log(), 120,
                   "the salvaging start to end or run")
        reported = not node.process.running()
        if reported:
            assert node.process.wait() == 1, run.log()
            assert "wallet.dat was salvaged with losses: " in node.stderr(), node.stderr()
        else:
            assert node.stop() == 0
        run = bb.Run(node).wait_ready(120)
        node.wait_for_rpc()
        kept = {a for a in addresses if node.rpc.validateaddress(a)["ismine"]}
        assert node.stop() == 0
        kept_figures.append((cut, len(held), len(kept), len(held - kept), reported))
        for n in os.listdir(node.net_dir):
            if n.startswith("wallet.") and n.endswith(".bak"):
                os.remove(os.path.join(node.net_dir, n))
    print("cut, keys held, kept, held but not kept, loss reported: %s" % kept_figures)
    for _, _, _, missing, reported in kept_figures:
        assert reported and missing == 0, kept_figures


def first_internal_page(data, size):
    """The first btree internal page of a wallet file's bytes."""
    for page in range(1, len(data) // size):
        if data[page * size + 25] == 3 and int.from_bytes(data[page * size + 8:page * size + 12], "little") == page:
            return page
    raise AssertionError("no internal page")


def root_points_to_itself(data, size):
    page = first_internal_page(data, size)
    b = page * size
    first = int.from_bytes(data[b + 26:b + 28], "little")
    return data[:b + first + 4] + page.to_bytes(4, "little") + data[b + first + 8:]


def checksum_flag(data, size):
    return data[:26] + b"\x01" + data[27:]


def leaf_typed_as_heap_page(data, size):
    pages = [p for p in range(2, len(data) // size) if data[p * size + 25] == 5]
    b = pages[-1] * size
    return data[:b + 25] + b"\x0f" + data[b + 26:]


@cases(("root-child-to-itself", root_points_to_itself), ("checksum-flag", checksum_flag),
       ("leaf-typed-as-heap-page", leaf_typed_as_heap_page))
def test_one_damaged_field_starts_bounded(env, damage):
    """One damaged field of a sound wallet file: the start checks the pages
    before the library reads any (these hung it, made it panic at every
    start or free a block twice), rebuilds the file and runs, keeping the
    keys no damaged page held; it never advises starting again."""
    node = env.node()
    node.start()
    node.wait_for_rpc()
    node.wait_ready(60)
    dump = env.path("keys.txt")
    node.rpc.dumpwallet(dump)
    with open(dump) as f:
        addresses = [w.split("=", 1)[1] for line in f for w in line.split() if w.startswith("addr=")]
    assert node.stop() == 0
    path = wallet_file(node)
    with open(path, "rb") as f:
        sound = f.read()
    damaged = damage(sound, page_size(path))
    with open(path, "wb") as f:
        f.write(damaged)
    run = bb.Run(node)
    wait_until(lambda: not node.process.running() or READY_LINE in run.log(), 60, "the start to run or end")
    assert node.process.running(), run.log()
    log = run.log()
    assert "Start it again" not in log + node.stderr(), log
    assert "Salvage(aggressive) found " in log, log
    node.wait_for_rpc()
    kept = sum(1 for a in addresses if node.rpc.validateaddress(a)["ismine"])
    if damage is not leaf_typed_as_heap_page:
        assert kept == len(addresses), (kept, len(addresses))
    assert node.stop() == 0
