// Benchmarks of the block-tree data model.
#include "main.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// A 100,000-entry chain held outside mapBlockIndex: building a locator only
// follows pprev links and reads the hashes the nodes point at.
struct BenchChain {
    std::vector<uint256> vHash;
    std::vector<CBlockIndex> vIndex;

    explicit BenchChain(int nLength) : vHash(nLength), vIndex(nLength)
    {
        for (int i = 0; i < nLength; i++) {
            vHash[i] = uint256((uint64)i + 1);
            vIndex[i].phashBlock = &vHash[i];
            vIndex[i].nHeight = i;
            vIndex[i].pprev = i ? &vIndex[i - 1] : nullptr;
        }
    }
};

void BM_LocatorFromTip(benchmark::State& state)
{
    BenchChain chain(100000);
    const CBlockIndex* ptip = &chain.vIndex.back();
    CBlockLocator locator;
    for (auto _ : state) {
        locator.Set(ptip);
        benchmark::DoNotOptimize(locator.vHave.data());
    }
    state.counters["hashes"] = (double)locator.vHave.size();
}
BENCHMARK(BM_LocatorFromTip);

} // namespace
