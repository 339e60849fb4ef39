#!/usr/bin/env python3
"""Signature-checked block import against the single-core verification rate,
as ratios in one run.

    python3 bench/import_sig_bench.py --build build/release [--inputs 50400] [--cores 1,2,6,8] [--cpus 0-7] [--runs 3]

Builds (once; kept in --cache) a test-network chain whose blocks spend
--inputs signed pay-to-pubkey inputs, then for each count of cores C in
--cores imports it on a fresh data directory with -loadblock, the node
pinned to the first C processors of --cpus and verifying on C - 1 check
threads beside the connecting thread (KOVRELD_SCRIPT_CHECK_THREADS). The
import time is the node's own "Loaded ... in Nms" line (the scan of the
file, start-up excluded). Every core count is imported --runs times, the
counts taking turns.

The verification rate is bench_kovreld's BM_VerifyScriptPayToPubkeyColdCache
(one verification of the same kind of input) on the first processor of
--cpus, the median of three repetitions. It is measured before the first
import and again after every import, and each import is set against the
faster of the two measurements beside it: on a shared virtual machine a
processor's speed changes within minutes (this machine's ran at 55-100 %
of the fastest, and which one was slow changed between probes), so a
reference measured minutes away from an import says little about the
processor the import ran on, and other work only ever slows a measurement
down (a reference measured once while the host was busy made a 0.84 import
read 1.00). Each core count's ratios are reported as min / median / max
over the runs; the median decides the goal. Give --cpus in an order whose
first processors run at about equal speed on cores of their own: the
script probes them first (cpu_probe.py) and warns otherwise (two
processors chosen badly imported 15 % slower than two chosen well).
Prints, per core count:

    imported inputs per second / single-core verifications per second

and, for information, the median of the same against
BM_VerifyScriptPayToPubkeyDistinct (4,096 distinct keys and signatures
verified in turn, measured alike): the rate one core reaches on a chain's
distinct signatures, some 10 % below the reference, which verifies one
signature again and again and so finds the library's tables in the nearest
caches.

Goals: 1 core >= 0.85, 2 cores >= 1.5, 8 cores >= 4.0. Run it on a quiet
machine: every other process on the chosen processors lowers the ratios.
Building the chain signs every input in Python (a few minutes for 50,400
inputs); later runs with the same --inputs reuse the cached file."""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))

import blockbuilder as bb  # noqa: E402
import cpu_probe  # noqa: E402
import harness  # noqa: E402

GOALS = {1: 0.85, 2: 1.5, 8: 4.0}
INPUTS_PER_TX = 10
SPLIT_OUTPUTS = 1000   # outputs of one coinbase's split (1000 sigops in the block)
SPLITS_PER_BLOCK = 10  # the legacy sigop limit is 20,000 per block
TXS_PER_BLOCK = 100    # 1,000 inputs per block


def tx_fee(n_in, n_out):
    size = 10 + 115 * n_in + 44 * n_out
    return (2 + size // 1000) * bb.MIN_TX_FEE


def build_chain(n_inputs):
    """Coinbase blocks until the coinbases to split are mature, blocks that
    split them, then blocks of 10-input spends. Returns (chain, signed
    inputs in the chain)."""
    n_splits = max(1, -(-n_inputs // SPLIT_OUTPUTS))
    n_spend_tx = n_inputs // INPUTS_PER_TX
    n_blocks = n_splits + bb.network("testnet").maturity + 2 + -(-n_splits // SPLITS_PER_BLOCK) \
        + -(-n_spend_tx // TXS_PER_BLOCK)
    chain = bb.Chain("testnet", start_time=int(time.time()) - (n_blocks + 20) * bb.TARGET_SPACING,
                     tag=b"bench import sig")
    chain.extend(n_splits + bb.network("testnet").maturity + 1)
    signed = 0
    coins = []
    splits = []
    for h in range(1, n_splits + 1):
        coin = chain.coinbase_coin(h)
        value = (coin.value - tx_fee(1, SPLIT_OUTPUTS)) // SPLIT_OUTPUTS
        splits.append(chain.spend([coin], values=[value] * SPLIT_OUTPUTS, fee=None))
        signed += 1
        if len(splits) == SPLITS_PER_BLOCK or h == n_splits:
            chain.add(splits)
            for tx in splits:
                coins += chain.coins(tx)
            splits = []
    txs = []
    for i in range(n_spend_tx):
        group = coins[i * INPUTS_PER_TX:(i + 1) * INPUTS_PER_TX]
        txs.append(chain.spend(group, fee=tx_fee(len(group), 1)))
        signed += len(group)
        if len(txs) == TXS_PER_BLOCK or i == n_spend_tx - 1:
            chain.add(txs)
            txs = []
        if i % 500 == 0:
            print("  signed %d inputs" % signed, flush=True)
    return chain, signed


def cached_chain(cache, n_inputs):
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, "import-sig-%d.dat" % n_inputs)
    meta_path = path + ".json"
    if os.path.exists(path) and os.path.exists(meta_path):
        with open(meta_path) as f:
            return path, json.load(f)
    print("building a chain with %d signed inputs (cached in %s)" % (n_inputs, cache), flush=True)
    chain, signed = build_chain(n_inputs)
    bb.write_import_file(path + ".tmp", chain.net, chain.blocks[1:])
    meta = {"height": chain.height, "tip": chain.tip.hash_hex, "inputs": signed}
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    os.replace(path + ".tmp", path)
    return path, meta


REFERENCE = "BM_VerifyScriptPayToPubkeyColdCache"
DISTINCT = "BM_VerifyScriptPayToPubkeyDistinct"


def verify_ns(build, cpu):
    """Nanoseconds per pay-to-pubkey verification on one processor, by
    benchmark name: the reference and the distinct-signature rate."""
    out = subprocess.run(["taskset", "-c", str(cpu), os.path.join(build, "bench", "bench_kovreld"),
                          "--benchmark_filter=^(%s|%s)$" % (REFERENCE, DISTINCT),
                          "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                          "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    found = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
            found[b["run_name"]] = b["real_time"] * scale
    if set(found) != {REFERENCE, DISTINCT}:
        raise RuntimeError("no median of both verification benchmarks in the output")
    return found


def import_ms(env, path, meta, cpus, threads, run, timeout):
    node = env.node("import-%dc-%d" % (len(cpus), run), network="testnet")
    node.extra_env["KOVRELD_SCRIPT_CHECK_THREADS"] = str(threads)
    node.start("-loadblock=" + path, prefix=("taskset", "-c", ",".join(map(str, cpus))))
    # The import is awaited on its closing line in the log, not by asking
    # the node: on one core every call answered would be time taken from
    # the import it measures.
    loaded = re.compile(r"Loaded (\d+) blocks from external file in (\d+)ms")
    found = []

    def done():
        found[:] = loaded.findall(harness.read_text(node.debug_log))
        if not found and not node.process.running():
            raise AssertionError("the node exited before its import ended")
        return bool(found)
    harness.wait_until(done, timeout, "the import's closing line")
    node.wait_for_rpc(timeout=timeout)
    assert node.rpc.getblockcount() == meta["height"]
    assert node.rpc.getbestblockhash() == meta["tip"]
    node.stop()
    return int(found[-1][1])


def load_text():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build directory holding Kovreld and bench/bench_kovreld")
    parser.add_argument("--inputs", type=int, default=50400)
    parser.add_argument("--cores", default="1,2,6,8", help="core counts to import with")
    parser.add_argument("--cpus", default="0-7", help="the processors to use, the first for one core")
    parser.add_argument("--node", default=None,
                        help="the Kovreld to import with (default: <build>/Kovreld), e.g. an older build for a before/after")
    parser.add_argument("--cache", default=None, help="where the chain file is kept (default: <build>/bench-cache)")
    parser.add_argument("--runs", type=int, default=3,
                        help="imports per core count; their ratios give the min, median and max")
    parser.add_argument("--timeout", type=float, default=1800)
    parser.add_argument("--keep", action="store_true", help="keep the data directories")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    cpus = cpu_probe.cpu_list(args.cpus)
    cores = [int(c) for c in args.cores.split(",")]
    if max(cores) > len(cpus):
        parser.error("--cores asks for more processors than --cpus gives")
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    path, meta = cached_chain(args.cache or os.path.join(build, "bench-cache"), args.inputs)
    print("chain: %d blocks, %d signed inputs; load average before: %s" % (meta["height"], meta["inputs"],
                                                                           load_text()), flush=True)

    for line in cpu_probe.warning(cpus[:max(cores)]):
        print(line, flush=True)
    # refs[k] is the reference measured before import k (and after import
    # k - 1); imports[k] = (core count, milliseconds).
    refs = [verify_ns(build, cpus[0])]
    imports = []
    ports = harness.PortAllocator()
    env = harness.TestEnv(os.path.abspath(args.node or os.path.join(build, "Kovreld")), "bench-import-sig", ports)
    try:
        for run in range(args.runs):
            for c in cores:
                ms = import_ms(env, path, meta, cpus[:c], c - 1, run, args.timeout)
                imports.append((c, ms))
                refs.append(verify_ns(build, cpus[0]))
                print("  %d core(s): import %d ms; verification %.1f us before, %.1f us after"
                      % (c, ms, refs[-2][REFERENCE] / 1e3, refs[-1][REFERENCE] / 1e3), flush=True)
    finally:
        if args.keep:
            print("kept in " + env.root)
        else:
            env.cleanup()
        ports.close()
    print("load average after: %s" % load_text())
    print("verification: %.1f-%.1f us; distinct signatures: %.1f-%.1f us (the spread of the measurements)"
          % tuple(f(r[name] for r in refs) / 1e3 for name in (REFERENCE, DISTINCT) for f in (min, max)))
    print("cores  import ms (fastest)  ratio min / median / max  goal             of distinct (median)")
    for c in cores:
        ratios, distinct, fastest = [], [], None
        for k, (count, ms) in enumerate(imports):
            if count != c:
                continue
            fastest = ms if fastest is None else min(fastest, ms)
            inputs_per_s = meta["inputs"] / (ms / 1000.0)
            # The faster of the two references beside this import.
            ratios.append(inputs_per_s * min(refs[k][REFERENCE], refs[k + 1][REFERENCE]) / 1e9)
            distinct.append(inputs_per_s * min(refs[k][DISTINCT], refs[k + 1][DISTINCT]) / 1e9)
        low, mid, high = min(ratios), statistics.median(ratios), max(ratios)
        goal = GOALS.get(c)
        verdict = ">= %.2f: %s" % (goal, "met" if mid >= goal else "missed") if goal else "-"
        print("%5d  %17d  %6.2f / %6.2f / %5.2f  %-15s  %5.2f" % (c, fastest, low, mid, high, verdict,
                                                                statistics.median(distinct)))


if __name__ == "__main__":
    main()
