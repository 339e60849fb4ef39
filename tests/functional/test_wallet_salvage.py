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
from harness import cases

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
