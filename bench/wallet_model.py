#!/usr/bin/env python3
"""The long run of the wallet model test: two nodes (of the regression-test
network, or of the test network with --network testnet) whose wallets hold
the same keys, driven by random payments, blocks holding any
part of their pools, reorganisations, restarts and kills (a clean restart,
also right after a reorganisation, must keep the pool), starts with the
clock behind (the pool refuses recent payments for their time, and an
outside rival of such a held payment may enter the pool, a payment
follow it, and the start with the right clock must put back the pool of
the stop), with each
wallet's balance, listing and a payment of its whole balance compared with
a model computed from the chain and the pools after every step
(tests/functional/walletpair.py; the short run is test_wallet_model.py).

    python3 bench/wallet_model.py --build build/release [--steps 10000] [--epoch 500] [--seed 1]
                                  [--network regtest|testnet]

The steps are run in epochs on fresh nodes and a fresh chain (each short
block step makes the next block's proof of work about 2.5% harder; an
epoch keeps that below a few thousand hashes a block). Epoch i uses the
seed seed + i. Stops at the first difference, naming the epoch, its seed
and the step; prints the counts of each kind of step at the end."""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import harness  # noqa: E402
import walletpair  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory holding Kovreld")
    parser.add_argument("--steps", type=int, default=10000)
    parser.add_argument("--epoch", type=int, default=500, help="steps per fresh pair of nodes")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--network", choices=("regtest", "testnet"), default="regtest")
    parser.add_argument("--verbose", action="store_true", help="print every step")
    args = parser.parse_args()

    binary = os.path.abspath(os.path.join(args.build, "Kovreld"))
    ports = harness.PortAllocator()
    totals = {}
    done = 0
    started = time.monotonic()
    epoch = 0
    try:
        while done < args.steps:
            steps = min(args.epoch, args.steps - done)
            seed = args.seed + epoch
            env = harness.TestEnv(binary, "bench-wallet-model-%d" % epoch, ports)
            ok = False
            try:
                counts = walletpair.run_model(env, steps, seed, log=print if args.verbose else None,
                                              tag=b"wallet model %d" % epoch, network=args.network)
                ok = True
            except Exception:
                print("epoch %d (seed %d) failed after %d steps in all; its data: %s"
                      % (epoch, seed, done, env.root), flush=True)
                for process in env.processes:
                    if process.running():
                        process.send(9)
                raise
            finally:
                if ok:
                    env.cleanup()
            for kind, n in counts.items():
                totals[kind] = totals.get(kind, 0) + n
            done += steps
            epoch += 1
            print("epoch %d (seed %d): %d steps %s; %d steps in %.0f s, no difference"
                  % (epoch - 1, seed, steps, counts, done, time.monotonic() - started), flush=True)
    finally:
        ports.close()
    print("%d steps in %d epochs, %.0f s, no difference; steps by kind: %s"
          % (done, epoch, time.monotonic() - started, totals))


if __name__ == "__main__":
    main()
