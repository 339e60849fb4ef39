// Benchmarks of the transaction and block-index database: batched index
// writes, point reads that hit and miss, and reads through a handle with a
// long pending batch.
#include "../tests/test_state.h"

#include "txdb-leveldb.h"

#include "hash.h"
#include "main.h"
#include "util.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// A store in a temporary data directory for the length of one benchmark.
class BenchStore
{
public:
    BenchStore()
    {
        dir = fs::temp_directory_path() / fs::unique_path("kovrel-txdb-bench-%%%%-%%%%");
        fs::create_directories(dir);
        mapArgs["-datadir"] = dir.string();
        ClearDatadirCache();
        fPrintToDebugLog = false;
        CTxDB db("cr+");
    }
    ~BenchStore()
    {
        CTxDB("r").Close();
        fs::remove_all(dir);
    }
    // Closes and reopens the store, which moves its log into table files:
    // reads then go through the tables, their Bloom filters and the cache.
    void Reopen()
    {
        CTxDB("r").Close();
        CTxDB db("r");
    }

private:
    testutil::CStateGuard state; // first made, last put back
    fs::path dir;
};

// Transaction ids spread like real ones.
uint256 TxId(uint64 n)
{
    const unsigned char* p = (const unsigned char*)&n;
    return Hash(p, p + sizeof(n));
}

CTxIndex SampleTxIndex(uint64 n)
{
    CTxIndex txindex(CDiskTxPos(1, (unsigned int)n * 300, (unsigned int)n * 300 + 81), 2);
    txindex.vSpent[0] = CDiskTxPos(1, 5000, 5100);
    return txindex;
}

// Records written per second in batches of state.range(0) (one chain step
// writes one batch).
void BM_TxIndexBatchWrite(benchmark::State& state)
{
    BenchStore store;
    const int nBatch = (int)state.range(0);
    uint64 n = 0;
    for (auto _ : state) {
        CTxDB db("r+");
        db.TxnBegin();
        for (int i = 0; i < nBatch; i++, n++)
            db.UpdateTxIndex(TxId(n), SampleTxIndex(n));
        if (!db.TxnCommit())
            state.SkipWithError("commit failed");
    }
    state.SetItemsProcessed((int64_t)n);
}
BENCHMARK(BM_TxIndexBatchWrite)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

const uint64 nStoredRecords = 200000;

// Random point reads of a store of 200,000 records; state.range(0) is 1 for
// ids that are stored and 0 for ids that are not (a miss is answered by the
// Bloom filter without reading a data block).
void BM_TxIndexRead(benchmark::State& state)
{
    BenchStore store;
    {
        CTxDB db("r+");
        for (uint64 n = 0; n < nStoredRecords; n += 10000) {
            db.TxnBegin();
            for (uint64 i = n; i < n + 10000; i++)
                db.UpdateTxIndex(TxId(i), SampleTxIndex(i));
            db.TxnCommit();
        }
    }
    store.Reopen();

    // The ids to look up, in random order, made before timing starts.
    const bool fHit = state.range(0) != 0;
    std::vector<uint256> vIds(1 << 16);
    uint64 nMix = 1;
    for (uint256& id : vIds) {
        nMix = nMix * 6364136223846793005ULL + 1442695040888963407ULL;
        id = TxId((nMix >> 33) % nStoredRecords + (fHit ? 0 : nStoredRecords));
    }

    int64_t nFound = 0;
    size_t i = 0;
    CTxDB db("r");
    for (auto _ : state) {
        CTxIndex txindex;
        nFound += db.ReadTxIndex(vIds[i++ & (vIds.size() - 1)], txindex);
    }
    state.counters["found"] = benchmark::Counter((double)nFound, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TxIndexRead)->ArgName("hit")->Arg(1)->Arg(0);

// A read through a handle whose pending batch holds state.range(0) writes:
// half the reads find a pending record, half fall through to the store. The
// time per read must not grow with the batch.
void BM_ReadThroughPendingBatch(benchmark::State& state)
{
    BenchStore store;
    const uint64 nPending = (uint64)state.range(0);
    std::vector<uint256> vIds(2 * nPending);
    for (uint64 n = 0; n < vIds.size(); n++)
        vIds[n] = TxId(n);
    CTxDB db("r+");
    db.TxnBegin();
    for (uint64 n = 0; n < nPending; n++)
        db.UpdateTxIndex(vIds[n], SampleTxIndex(n));
    size_t i = 0;
    for (auto _ : state) {
        CTxIndex txindex;
        benchmark::DoNotOptimize(db.ReadTxIndex(vIds[i], txindex));
        if (++i == vIds.size())
            i = 0;
    }
    db.TxnAbort();
}
BENCHMARK(BM_ReadThroughPendingBatch)->ArgName("pending")->Arg(10)->Arg(1000)->Arg(10000);

} // namespace
