// Benchmarks of block assembly: a template from a memory pool of 1,000 and
// of 5,000 transactions, in one run, with the ratio of their costs.
#include "../tests/test_state.h"
#include "../tests/txchain_fixture.h"

#include "miner.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

// A chain whose coinbases pay nOutputs outputs each, enough for nCoins
// spends, and nCoins signed pool transactions on it: four in five spend a
// coin of the chain, every fifth spends the transaction before it, so that
// it waits for its parent. Fees vary from one to the next, so that neither
// order is the pool's own.
struct CPoolOnChain {
    txtest::CTestChain chain{"kovrel-bench-miner"};
    std::vector<CTransaction> vtx;

    explicit CPoolOnChain(int nCoins)
    {
        const int nOutputs = 100;
        chain.ExtendTo(0);
        while (chain.Height() * nOutputs < nCoins) {
            CBlock block = chain.MakeBlock();
            CTransaction& coinbase = block.vtx[0];
            coinbase.vout.assign(nOutputs, CTxOut(50 * COIN / nOutputs, chain.scriptPayKey));
            testutil::SolveBlock(block);
            if (!chain.Connect(block))
                throw std::runtime_error("CPoolOnChain: a funding block was refused");
        }
        chain.ExtendTo(chain.Height() + 10);  // some depth for every coin
        vtx.reserve(nCoins);
        for (int i = 0; i < nCoins; i++) {
            const int64 nFee = 1000 + (i * 7919) % 5000;
            if (i % 5 == 4) {
                vtx.push_back(chain.Pay(txtest::CCoin{vtx.back(), 0}, nFee));
            } else {
                const int nCoin = i - i / 5;  // the coins used so far
                vtx.push_back(chain.Pay(chain.Coinbase(1 + nCoin / nOutputs, nCoin % nOutputs), nFee));
            }
        }
    }

    void FillPool(int n) const
    {
        mempool.clear();
        for (int i = 0; i < n; i++)
            mempool.addUnchecked(vtx[i].GetHash(), vtx[i]);
    }
};

// Seconds for one template from the pool as it is; the transactions taken
// in *pnTaken.
double AssembleOnce(uint64* pnTaken)
{
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<CBlock> pblock = CreateNewBlock(nullptr, true);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(pblock.get());
    *pnTaken = pblock ? pblock->vtx.size() - 1 : 0;
    return elapsed.count();
}

} // namespace

// Proof-of-stake templates (no key involved) with a size budget that the
// rising minimum fee, not -blockmaxsize, ends: about 2,000 of the larger
// pool's transactions are taken. Both pools' signatures are in the
// signature cache, as pool acceptance leaves them. The goal: the larger
// pool costs at most 6 times the smaller ("ratio").
static void MinerCreateNewBlock(benchmark::State& state)
{
    testutil::CStateGuard guard;
    txtest::CQuietLog quiet;
    const int nSmall = 1000, nLarge = 5000;
    CPoolOnChain pool(nLarge);
    nCoinbaseMaturity = 0;
    mapArgs["-blockmaxsize"] = "999000";
    uint64 nTakenSmall = 0, nTakenLarge = 0;
    pool.FillPool(nLarge);
    AssembleOnce(&nTakenLarge);  // verifies and caches every signature once

    double dSmall = 0, dLarge = 0;
    for (auto _ : state) {
        state.PauseTiming();
        pool.FillPool(nSmall);
        state.ResumeTiming();
        dSmall += AssembleOnce(&nTakenSmall);
        state.PauseTiming();
        pool.FillPool(nLarge);
        state.ResumeTiming();
        dLarge += AssembleOnce(&nTakenLarge);
    }
    mempool.clear();
    state.counters["ms_1000"] = 1000 * dSmall / state.iterations();
    state.counters["ms_5000"] = 1000 * dLarge / state.iterations();
    state.counters["taken_1000"] = nTakenSmall;
    state.counters["taken_5000"] = nTakenLarge;
    state.counters["ratio"] = dLarge / dSmall;
}
BENCHMARK(MinerCreateNewBlock)->Unit(benchmark::kMillisecond)->Iterations(5);
