"""The wallets of two nodes holding the same keys, against a model computed
from the chain and the pools (walletpair.py): random payments from coins
and from pending change, rival payments of the other wallet, blocks holding
any part of the pools (a parent without its child, a rival), reorganisations,
clean restarts and kills, with the balance, the listing and a payment of the
whole balance checked after every step. A short run with a fixed seed; the
long one is bench/wallet_model.py."""

import walletpair

STEPS = 40
SEED = 5


def test_wallets_follow_the_model(env):
    counts = walletpair.run_model(env, STEPS, SEED, log=env.note)
    # The seed reaches every kind of step.
    assert set(counts) == set(walletpair.STEPS), counts
