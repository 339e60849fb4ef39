#include "bignum.h"

#include <benchmark/benchmark.h>

// Target to number and back, as block acceptance does for every block.
static void BM_BigNumCompactRoundTrip(benchmark::State& state)
{
    unsigned int nBits = 0x1d00ffff;
    for (auto _ : state) {
        CBigNum bn;
        bn.SetCompact(nBits);
        nBits = bn.GetCompact();
        benchmark::DoNotOptimize(nBits);
    }
}
BENCHMARK(BM_BigNumCompactRoundTrip);
