"""The wallets of two nodes holding the same keys, against a model computed
from the chain and the pools (walletpair.py): random payments from coins
and from pending change, rival payments of the other wallet, blocks holding
any part of the pools (a parent without its child, a rival), reorganisations
(with and without conflicts, and one that brings a confirmed rival back),
clean restarts and kills (also right after a reorganisation: a clean one
keeps the pool), a start with the clock behind (the pool refuses recent
payments for their time, and they keep their coins; an outside rival of
such a held payment may then enter the pool, which shuts it out at once,
and a payment follows it; the start with the right clock, after a stop or
a kill, puts back the pool of the stop, the rival and that payment in it),
with the balance, the
listing, the pool and a payment of the whole balance checked after every
step. Short runs with fixed
seeds on both networks (the test network puts the transactions of
disconnected blocks back into the pool, the regression-test network leaves
that to the wallets); the long one is bench/wallet_model.py."""

import walletpair
from harness import cases

STEPS = 40


@cases(("regtest", "regtest", 5), ("testnet", "testnet", 5))
def test_wallets_follow_the_model(env, network, seed):
    counts = walletpair.run_model(env, STEPS, seed, log=env.note, network=network)
    # The seed reaches every kind of step, and a restart right after a
    # switch.
    assert set(walletpair.STEPS) <= set(counts), counts
    assert counts.get("restart after a switch", 0) > 0, counts
    if network == "regtest":
        # The pool refused a payment for its time (the test network's pool
        # has no such policy).
        assert counts.get("held by the clock", 0) > 0, counts
        # An outside rival of a held payment entered the pool.
        assert counts.get("outside rival of a held payment", 0) > 0, counts
