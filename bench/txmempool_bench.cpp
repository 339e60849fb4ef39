// Benchmarks of the memory pool's acceptance.
#include "../tests/test_state.h"

#include "../tests/txchain_fixture.h"

#include <benchmark/benchmark.h>

#include <vector>

// A chain of 1,000 one-input transactions, each spending its predecessor,
// accepted one after another: the first from a confirmed coinbase, every
// other from the pool. Each round signs a fresh chain (outside the timing)
// so that no signature is answered from the signature cache.
static void MemPoolAcceptChainOf1000(benchmark::State& state)
{
    const int nLength = 1000;
    txtest::CQuietLog quiet;
    txtest::CTestChain chain("kovrel-bench-mempool");
    chain.ExtendTo(81);
    const txtest::CCoin coin = chain.Coinbase(1);
    int64 nRound = 0;
    for (auto _ : state) {
        state.PauseTiming();
        mempool.clear();
        std::vector<CTransaction> vtx;
        vtx.reserve(nLength);
        txtest::CCoin prev = coin;
        for (int i = 0; i < nLength; i++) {
            vtx.push_back(chain.Pay(prev, i == 0 ? 1000 + nRound : 1000));
            prev = txtest::CCoin{vtx.back(), 0};
        }
        nRound++;
        state.ResumeTiming();

        LOCK(cs_main);
        for (CTransaction& tx : vtx) {
            if (!AcceptToMemoryPool(mempool, tx, true, nullptr)) {
                state.SkipWithError("a transaction of the chain was refused");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * nLength);
}
BENCHMARK(MemPoolAcceptChainOf1000)->Unit(benchmark::kMillisecond);
