#include "bignum.h"
#include "uint256.h"

#include <benchmark/benchmark.h>

#include <string>

// A chain trust of 35 decimal digits, as a long chain has.
static uint256 LongChainTrust()
{
    return uint256("1b4f3c9a2e7d5f8a1c3e5b7d9f1a3c");
}

// The trust in decimal, as the new-best log line writes it for every
// connected block.
static void BM_TrustDecimal(benchmark::State& state)
{
    const uint256 nTrust = LongChainTrust();
    for (auto _ : state) {
        std::string str = nTrust.GetDecimal();
        benchmark::DoNotOptimize(str);
    }
}
BENCHMARK(BM_TrustDecimal);

// The same text through the big-number type, for comparison: a number made
// and divided with allocations on every call.
static void BM_TrustDecimalThroughBigNum(benchmark::State& state)
{
    const uint256 nTrust = LongChainTrust();
    for (auto _ : state) {
        std::string str = CBigNum(nTrust).ToString();
        benchmark::DoNotOptimize(str);
    }
}
BENCHMARK(BM_TrustDecimalThroughBigNum);
