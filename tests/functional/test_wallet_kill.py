"""A wallet killed while it receives or rescans loses no payment: a node
whose wallet holds the keys of a chain of separate payments is killed
(SIGKILL) at several moments of an import of that chain, and another at
several moments of its start-up rescan of it; each start after a kill finds
part of the payments in the wallet (the kill landed mid-operation), its
rescan from the wallet's best-block record brings back the rest of what the
node had stored, and once the chain is complete the wallet holds every
payment with its amount, and the balance is their sum.

A moment is a payment: the node's own wallet command (-walletnotify), run
for each transaction the wallet adds, stops the node (SIGSTOP) once that
payment is in. The node freezes a few milliseconds after the moment however
fast it imports, where a test polling its log could see it only after the
import had ended; the test kills it there while its log still shows the
operation unfinished."""

import os
import re
import shutil

import blockbuilder as bb
from harness import cases, freeze_at, kill_inside

PAYMENTS = 2000
KEYS = 20
RESCAN_RE = re.compile(r"^Rescanning last \d+ blocks \(from block \d+\)\.\.\.$((?s:.*?))^ rescan +\d+ms$", re.M)
ADDED_RE = re.compile(r"^AddToWallet ([0-9a-f]{64})  (new)?", re.M)


def chain():
    return bb.payments_chain("regtest", PAYMENTS, KEYS, tag=b"wallet kill")


def rescanned(run):
    """(payments the wallet had, payments the rescan added), by the
    AddToWallet lines of a start's rescan (of all of them when the start
    was killed before its rescan ended)."""
    m = RESCAN_RE.search(run.log())
    lines = m.group(1) if m else run.log()
    had, added = set(), set()
    for txid, new in ADDED_RE.findall(lines):
        (added if new else had).add(txid)
    return had, added


def rescan_from(run):
    return int(re.search(r"^Rescanning last \d+ blocks \(from block (\d+)\)", run.log(), re.M).group(1))


def check_every_payment(node, paid):
    """The wallet holds every payment with its amount; the balance is
    their sum."""
    node.wait_for_rpc()
    listed = node.rpc.listtransactions("*", PAYMENTS + 10)
    received = {t["txid"]: round(t["amount"] * bb.COIN) for t in listed if t["category"] == "receive"}
    assert received == dict(paid)
    assert round(node.rpc.getbalance() * bb.COIN) == sum(v for _, v in paid)


def receive(env, path, paid):
    """Killed while it imports the chain, at three heights among the payment
    blocks, each start going on from where the last one was killed. Each
    next start rescans from the wallet's best block (the regression-test
    network records it only at start-up and shutdown)."""
    node = env.node()
    bb.wallet_file_with_keys(node, bb.wallet_keys(KEYS))
    order = [txid for txid, _ in paid]
    first = bb.network("regtest").maturity + 1
    blocks = (PAYMENTS + 99) // 100
    last = first + blocks - 1
    reached = None

    def start(txid=None):
        run = bb.Run(node, *([freeze_at(txid)] if txid else []), imports=[path])
        if reached is not None:
            # The rescan runs from the wallet's best block (where the last
            # completed start-up left it) to the blocks stored, at least up
            # to the last one the killed start logged. What the wallet had
            # and what the rescan found missing are exactly their payments.
            node.wait_for_log(RESCAN_RE.pattern, 120, source=run.log)
            had, added = rescanned(run)
            assert 0 < len(had) < PAYMENTS, "the kill landed mid-receive"
            begin = (rescan_from(run) - first) * 100 if rescan_from(run) >= first else 0
            stored = had | added
            assert stored == set(order[begin:begin + len(stored)])
            assert begin + len(stored) >= (reached - first + 1) * 100
        return run

    def height(run):
        return run.best().height if run.best() is not None else -1

    for fraction in (0.15, 0.4, 0.65):
        # The first payments of blocks, later moments first; the earliest
        # lies past the last kill. The block after the logged best one may
        # have been stored (and its payments written) before the kill: a
        # moment there would come in the next start's rescan.
        target = first + int(blocks * fraction)
        low = first if reached is None else reached + 2
        assert low <= target
        moments = [order[(h - first) * 100] for h in sorted({target, (low + target) // 2, low}, reverse=True)]
        # The block after the logged best one may be in its connection:
        # the kill is inside the import while two blocks are still to come.
        run = kill_inside(node, start, moments, lambda r: height(r) + 1 < last)
        reached = height(run)
    run = start()
    run.wait_ready()
    run.wait_imported()
    check_every_payment(node, paid)
    assert node.stop() == 0


def rescan(env, path, paid):
    """Killed twice during the start-up rescan that finds the payments: a
    node that stored the chain without a wallet, then started with the
    keys (its best-block record on the genesis block)."""
    node = env.node()
    wallet = bb.wallet_file_with_keys(env.node("keys"), bb.wallet_keys(KEYS))
    run = bb.Run(node, "-disablewallet", imports=[path]).wait_ready()
    run.wait_imported()
    assert node.stop() == 0
    shutil.copy(wallet, os.path.join(node.net_dir, "wallet.dat"))

    order = [txid for txid, _ in paid]

    # Payments the rescan adds after the first `past` (which a start before
    # logged; the file holds no more than that), later moments first.
    def moments(past, *shares):
        return [order[past + int(PAYMENTS * share)] for share in shares]

    # The log runs ahead of the file: while it shows payments unscanned,
    # the file lacks them too.
    def unfinished(run):
        had, added = rescanned(run)
        return len(had | added) < PAYMENTS

    def start(txid):
        return bb.Run(node, freeze_at(txid))

    run = kill_inside(node, start, moments(0, 0.2, 0.1, 0.05, 0.02), unfinished)
    # The second start finds what the first one wrote and adds more.
    had, added = rescanned(run)
    run = kill_inside(node, start, moments(len(had | added), 0.3, 0.15, 0.05, 0.01), unfinished)
    had, added_then = rescanned(run)
    assert 0 < len(had) < PAYMENTS and added_then, "the first kill landed mid-rescan"
    run = bb.Run(node).wait_ready()
    had, added_now = rescanned(run)
    assert 0 < len(had) < PAYMENTS and added_now, "the second kill landed mid-rescan"
    assert had | added_now == {txid for txid, _ in paid}
    check_every_payment(node, paid)
    assert node.stop() == 0


@cases(("receive", receive), ("rescan", rescan))
def test_kill_loses_no_payment(env, scenario):
    c, paid = chain()
    path = bb.write_import_file(env.path("chain.dat"), c.net, c.blocks[1:])
    scenario(env, path, paid)
