// Benchmarks of the stake modifier computation that block indexing runs for
// every new block-index entry.
#include "kernel.h"

#include "hash.h"
#include "main.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

const int nChainLength = 10000;

// A generated 10,000-block chain, two minutes apart with jitter, half of the
// blocks proof of stake, with random proofs and entropy bits and the
// modifiers block indexing stores. Built once and kept for the process; its
// entries are in mapBlockIndex only while a benchmark holds a
// CIndexedChain (a generation asks the map for the blocks it selects), so
// that every benchmark leaves the map as it found it.
struct StakeChain {
    std::vector<uint256> vHash;
    std::vector<CBlockIndex> vIndex;

    StakeChain() : vHash(nChainLength), vIndex(nChainLength)
    {
        std::mt19937 rng(7);
        const int64 nTime0 = 1500012000;
        for (int i = 0; i < nChainLength; i++) {
            std::string s = "bench block " + std::to_string(i);
            vHash[i] = Hash(s.begin(), s.end());
            CBlockIndex& index = vIndex[i];
            index.nHeight = i;
            index.pprev = i ? &vIndex[i - 1] : nullptr;
            if (i)
                vIndex[i - 1].pnext = &index;
            index.nTime = (unsigned int)(nTime0 + i * 120 + (int64)(rng() % 60));
            if (rng() % 2)
                index.SetProofOfStake();
            index.SetStakeEntropyBit(rng() % 2);
            std::string p = "proof " + std::to_string(i);
            index.hashProof = Hash(p.begin(), p.end());
        }
        Index();
        for (CBlockIndex& index : vIndex) {
            uint64 nModifier = 0;
            bool fGenerated = false;
            ComputeNextStakeModifier(index.pprev, nModifier, fGenerated);
            index.SetStakeModifier(nModifier, fGenerated);
        }
        Unindex();
    }

    void Index()
    {
        for (int i = 0; i < nChainLength; i++)
            vIndex[i].phashBlock = &mapBlockIndex.insert(std::make_pair(vHash[i], &vIndex[i])).first->first;
    }

    void Unindex()
    {
        for (int i = 0; i < nChainLength; i++) {
            const auto it = mapBlockIndex.find(vHash[i]);
            if (it != mapBlockIndex.end() && it->second == &vIndex[i])
                mapBlockIndex.erase(it);
        }
    }
};

StakeChain& Chain()
{
    static StakeChain chain;
    return chain;
}

// The chain, in mapBlockIndex for the holder's lifetime.
struct CIndexedChain {
    StakeChain& chain;
    CIndexedChain() : chain(Chain()) { chain.Index(); }
    ~CIndexedChain() { chain.Unindex(); }
    CIndexedChain(const CIndexedChain&) = delete;
    CIndexedChain& operator=(const CIndexedChain&) = delete;
};

// The parent of the last block that generated a new modifier: computing the
// next modifier from it is one full generation, 64 rounds.
const CBlockIndex* LastGenerationParent()
{
    const StakeChain& chain = Chain();
    int nHeight = nChainLength - 1;
    while (!chain.vIndex[nHeight].GeneratedStakeModifier())
        nHeight--;
    return chain.vIndex[nHeight].pprev;
}

// The modifiers of 2,500 consecutive blocks starting at height range(0):
// the cost per block must not grow with the height (the candidates are
// bounded by the selection interval, about 6,350 blocks here).
void BM_StakeModifierPerBlock(benchmark::State& state)
{
    CIndexedChain indexed;
    const StakeChain& chain = indexed.chain;
    const int nBegin = std::max(1, (int)state.range(0));
    const int nEnd = std::min(nChainLength, (int)state.range(0) + 2500);
    int nGenerated = 0;
    for (auto _ : state) {
        nGenerated = 0;
        for (int i = nBegin; i < nEnd; i++) {
            uint64 nModifier = 0;
            bool fGenerated = false;
            if (!ComputeNextStakeModifier(chain.vIndex[i].pprev, nModifier, fGenerated))
                state.SkipWithError("a modifier could not be computed");
            benchmark::DoNotOptimize(nModifier);
            nGenerated += fGenerated;
        }
    }
    state.SetItemsProcessed(state.iterations() * (nEnd - nBegin));
    state.counters["generations"] = nGenerated;
}
BENCHMARK(BM_StakeModifierPerBlock)->Arg(0)->Arg(2500)->Arg(5000)->Arg(7500)->Unit(benchmark::kMillisecond);

// One generation of a new modifier at the tip, with a full selection
// interval of candidates: the expensive case, 64 rounds.
void BM_StakeModifierGeneration(benchmark::State& state)
{
    CIndexedChain indexed;
    const CBlockIndex* pindexPrev = LastGenerationParent();
    for (auto _ : state) {
        uint64 nModifier = 0;
        bool fGenerated = false;
        if (!ComputeNextStakeModifier(pindexPrev, nModifier, fGenerated))
            state.SkipWithError("the modifier could not be computed");
        benchmark::DoNotOptimize(nModifier);
    }
}
BENCHMARK(BM_StakeModifierGeneration)->Unit(benchmark::kMicrosecond);

// The same generation with range(0) further entries in mapBlockIndex, as a
// long chain's index holds: the candidates are the entries the walk back
// through pprev finds, so the cost must not grow with the size of the map
// (compare the two arguments).
void BM_StakeModifierGenerationBesideLargeIndex(benchmark::State& state)
{
    CIndexedChain indexed;
    const CBlockIndex* pindexPrev = LastGenerationParent();
    const int nExtra = (int)state.range(0);
    std::vector<CBlockIndex> vExtra(nExtra);
    std::vector<uint256> vExtraHash(nExtra);
    for (int i = 0; i < nExtra; i++) {
        std::string s = "bench extra entry " + std::to_string(i);
        vExtraHash[i] = Hash(s.begin(), s.end());
        vExtra[i].phashBlock = &mapBlockIndex.insert(std::make_pair(vExtraHash[i], &vExtra[i])).first->first;
    }
    for (auto _ : state) {
        uint64 nModifier = 0;
        bool fGenerated = false;
        if (!ComputeNextStakeModifier(pindexPrev, nModifier, fGenerated))
            state.SkipWithError("the modifier could not be computed");
        benchmark::DoNotOptimize(nModifier);
    }
    for (const uint256& hash : vExtraHash)
        mapBlockIndex.erase(hash);
}
BENCHMARK(BM_StakeModifierGenerationBesideLargeIndex)->Arg(0)->Arg(70000)->Unit(benchmark::kMicrosecond);

} // namespace
