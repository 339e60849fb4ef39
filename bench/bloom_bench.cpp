// Connection filters: IsRelevantAndUpdate over every transaction of a
// 2,000-transaction block against a loaded filter (1,000 elements at a
// 0.01% false-positive rate, outpoints added on match), as when a filtered
// block is served. Each transaction's id has to be computed for the test;
// "txid_share" is the part of the time that hashing the ids alone takes.
#include "bloom.h"
#include "core.h"
#include "hash.h"
#include "script.h"
#include "util.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

uint160 KeyHash(uint64_t n)
{
    return Hash160(reinterpret_cast<const unsigned char*>(&n), reinterpret_cast<const unsigned char*>(&n + 1));
}

std::vector<CTransaction> BlockTransactions(size_t nTx)
{
    std::vector<CTransaction> vtx;
    for (size_t i = 0; i < nTx; i++) {
        std::vector<CTxIn> vin(1);
        const uint64_t n = i;
        vin[0].prevout = COutPoint(Hash(reinterpret_cast<const unsigned char*>(&n),
                                        reinterpret_cast<const unsigned char*>(&n + 1)),
                                   static_cast<unsigned int>(i % 3));
        // Shaped like a signature and a compressed key.
        vin[0].scriptSig << std::vector<unsigned char>(72, static_cast<unsigned char>(i))
                         << std::vector<unsigned char>(33, static_cast<unsigned char>(i >> 8));
        std::vector<CTxOut> vout(2);
        for (size_t j = 0; j < 2; j++) {
            vout[j].nValue = 1000000;
            vout[j].scriptPubKey << OP_DUP << OP_HASH160 << KeyHash(2 * i + j) << OP_EQUALVERIFY << OP_CHECKSIG;
        }
        vtx.push_back(CTransaction(1, 1500000000, vin, vout, 0, ""));
    }
    return vtx;
}

} // namespace

static void BloomIsRelevantAndUpdateBlock(benchmark::State& state)
{
    const std::vector<CTransaction> vtx = BlockTransactions(2000);
    CBloomFilter loaded(1000, 0.0001, 0x12345678, BLOOM_UPDATE_ALL);
    // 20 of the block's keys among 1,000 the peer watches.
    for (uint64_t i = 0; i < 1000; i++) {
        const uint160 hash = KeyHash(i < 20 ? i * 150 : 1000000 + i);
        loaded.insert(std::vector<unsigned char>(hash.begin(), hash.end()));
    }

    double dMatch = 0;
    size_t nMatched = 0;
    for (auto _ : state) {
        CBloomFilter filter = loaded; // matching adds outpoints
        auto start = std::chrono::steady_clock::now();
        nMatched = 0;
        for (const CTransaction& tx : vtx)
            nMatched += filter.IsRelevantAndUpdate(tx);
        dMatch += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(nMatched);
    }

    auto start = std::chrono::steady_clock::now();
    for (const CTransaction& tx : vtx)
        benchmark::DoNotOptimize(tx.GetHash());
    const double dHash = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.SetItemsProcessed(state.iterations() * vtx.size());
    state.counters["matched"] = static_cast<double>(nMatched);
    state.counters["txid_share"] = dHash * state.iterations() / dMatch;
}
BENCHMARK(BloomIsRelevantAndUpdateBlock)->Unit(benchmark::kMillisecond);
