// Benchmarks of block acceptance: importing signature-checked spends beside
// the single-core signature rate, reorganisations of two depths, and
// loading a long block index at restart beside importing it.
#include "../tests/test_state.h"

#include "../tests/chain_fixture.h"
#include "../tests/txchain_fixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using chaintest::CChainNode;

namespace {

// Verifications of one signature per second on this core.
double SignatureVerificationRate()
{
    CKey key;
    key.MakeNewKey(true);
    const CPubKey pubkey = key.GetPubKey();
    const uint256 hash = SerializeHash(std::string("rate"));
    std::vector<unsigned char> vchSig;
    key.Sign(hash, vchSig);
    const int nCount = 2000;
    const auto start = std::chrono::steady_clock::now();
    int nValid = 0;
    for (int i = 0; i < nCount; i++)
        nValid += pubkey.Verify(hash, vchSig) ? 1 : 0;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(nValid);
    return nCount / elapsed.count();
}

// A test-network chain: nFunding blocks whose coinbases pay 100 outputs,
// two blocks for maturity, then nFunding blocks that each spend one funding
// coinbase's 100 outputs in one signed transaction. Twenty spending blocks
// (2,000 inputs) per run, so that what each block costs besides its
// signatures (its write, the index records, the commit) weighs little
// beside them.
struct CSpendChain {
    std::vector<CBlock> vPrefix;
    std::vector<CBlock> vSpends;
    unsigned int nInputs = 0;
};

const CSpendChain& SpendChain()
{
    static std::unique_ptr<CSpendChain> pchain;
    if (pchain)
        return *pchain;
    pchain.reset(new CSpendChain);
    const int nFunding = 20;
    const int nOutputs = 100;
    txtest::CQuietLog quiet;
    CChainNode node(CChainParams::TESTNET, "kovrel-bench-chain");
    nCoinbaseMaturity = 2;
    const CBlockIndex* pprev = pindexGenesisBlock;
    std::vector<CTransaction> vFunding;
    for (int i = 0; i < nFunding + 2; i++) {
        CBlock block = node.MakeBlock(pprev);
        if (i < nFunding) {
            CTransaction& coinbase = block.vtx[0];
            const int64 nValue = coinbase.vout[0].nValue / nOutputs;
            coinbase.vout.assign(nOutputs, CTxOut(nValue, node.scriptPayKey));
            CChainNode::Solve(block);
            vFunding.push_back(coinbase);
        }
        CChainNode::Process(block);
        pprev = CChainNode::Index(block);
        pchain->vPrefix.push_back(block);
    }
    for (const CTransaction& funding : vFunding) {
        std::vector<std::pair<CTransaction, unsigned int> > vFrom;
        for (unsigned int n = 0; n < funding.vout.size(); n++)
            vFrom.push_back(std::make_pair(funding, n));
        const CTransaction spend = node.Spend(vFrom, {funding.GetValueOut() - COIN}, pprev->nTime + 60);
        CBlock block = node.MakeBlock(pprev, {spend});
        CChainNode::Process(block);
        pprev = CChainNode::Index(block);
        pchain->vSpends.push_back(block);
        pchain->nInputs += spend.vin.size();
    }
    return *pchain;
}

// Regression-test blocks 1..nLength, built once (again only when a longer
// chain is asked for than any before; at least 20,000 blocks).
std::vector<CBlock> LongChain(int nLength)
{
    static std::vector<CBlock> vBlocks;
    if ((int)vBlocks.size() < nLength) {
        const int nMax = std::max(20000, nLength);
        txtest::CQuietLog quiet;
        CChainNode node(CChainParams::REGTEST, "kovrel-bench-chain");
        // At the target spacing the target stays where it starts, so the
        // nonce search costs the same for the last block as for the first.
        node.nSpacing = nStakeTargetSpacing;
        node.nTimeBase = GetAdjustedTime() - node.nSpacing * (nMax + 100);
        vBlocks = node.Extend(pindexGenesisBlock, nMax);
    }
    return std::vector<CBlock>(vBlocks.begin(), vBlocks.begin() + nLength);
}

// Seconds to connect the spending blocks of chain on a new node whose
// prefix is already connected, with nThreads signature-check threads
// beside the connecting thread; negative when a block was refused.
double ImportSpends(const CSpendChain& chain, int nThreads)
{
    std::unique_ptr<CChainNode> pnode(new CChainNode(CChainParams::TESTNET, "kovrel-bench-chain"));
    nCoinbaseMaturity = 2;
    for (const CBlock& block : chain.vPrefix)
        CChainNode::Process(block);
    StartScriptCheckThreads(nThreads);
    const auto start = std::chrono::steady_clock::now();
    bool fAccepted = true;
    for (const CBlock& block : chain.vSpends)
        fAccepted = fAccepted && CChainNode::Process(block);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    StopScriptCheckThreads();
    return fAccepted ? elapsed.count() : -1;
}

} // namespace

// Connecting blocks of signed spends: every input's signature is verified
// once (blocks never use the signature cache), by the connecting thread
// alone, with one signature-check thread beside it (2 cores) and with one
// per remaining core. Reported as inputs per second beside the rate at
// which one core verifies single signatures, measured in the same run, and
// as ratios to it (goals: 0.85, 1.5 and, on 8 cores, 3).
static void ChainImportSignedInputs(benchmark::State& state)
{
    // Signing verifies what it signed through the process-wide cache; with
    // the cache off no import can find its signatures there. The option goes
    // back afterwards: later benchmarks measure the cache.
    testutil::CStateGuard guard;
    mapArgs["-maxsigcachesize"] = "0";
    const CSpendChain& chain = SpendChain();
    if (GetSignatureCacheSize() != 0) {
        state.SkipWithError("the signature cache holds entries made before this benchmark");
        return;
    }
    txtest::CQuietLog quiet;
    const int nAll = std::max(1, (int)std::thread::hardware_concurrency()) - 1;
    const std::vector<int> vThreads = {0, 1, nAll};
    std::vector<double> vSeconds(vThreads.size(), 0);
    double dSigSeconds = 0;
    int nSigRounds = 0;
    for (auto _ : state) {
        // The single-core rate beside every round, so that a machine busy
        // with other work weighs on both alike.
        dSigSeconds += 1 / SignatureVerificationRate();
        nSigRounds++;
        for (size_t i = 0; i < vThreads.size(); i++) {
            const double dSeconds = ImportSpends(chain, vThreads[i]);
            if (dSeconds < 0) {
                state.SkipWithError("a spending block was refused");
                return;
            }
            vSeconds[i] += dSeconds;
        }
    }
    const double dSigRate = nSigRounds / dSigSeconds;
    state.counters["sigverify_per_s"] = dSigRate;
    const char* const pszNames[] = {"1core", "2cores", "allcores"};
    for (size_t i = 0; i < vThreads.size(); i++) {
        const double dInputRate = chain.nInputs * state.iterations() / vSeconds[i];
        state.counters[std::string("inputs_per_s_") + pszNames[i]] = dInputRate;
        state.counters[std::string("ratio_") + pszNames[i]] = dInputRate / dSigRate;
    }
    state.counters["cores"] = nAll + 1;
}
BENCHMARK(ChainImportSignedInputs)->Unit(benchmark::kMillisecond)->Iterations(5);

// The block that makes a side branch of depth + 1 blocks the best chain,
// disconnecting depth blocks and connecting depth + 1 in one batch.
static void ChainReorganise(benchmark::State& state)
{
    const int nDepth = (int)state.range(0);
    txtest::CQuietLog quiet;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<CChainNode> pnode(new CChainNode(CChainParams::REGTEST, "kovrel-bench-chain"));
        pnode->Extend(pindexGenesisBlock, nDepth, "a");
        std::vector<CBlock> vSide = pnode->Extend(pindexGenesisBlock, nDepth, "b");
        CBlock last = pnode->MakeBlock(CChainNode::Index(vSide.back()), {}, "b");
        state.ResumeTiming();

        if (!CChainNode::Process(last))
            state.SkipWithError("the reorganisation failed");

        state.PauseTiming();
        pnode.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * nDepth);
}
BENCHMARK(ChainReorganise)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// CPU seconds the calling thread has used.
double ThreadCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Imports the first nShort and then all nLong blocks of one chain into new
// stores, nRounds times in turn, and sets the counters from the fastest
// import of each length: ratio (wall-clock time, the store's background
// compaction included), ratio_cpu (the importing thread's own CPU time, the
// least of each length's rounds), microseconds per block of each import,
// and with nWindows > 0 the per-block cost of each nWindows-th of the
// fastest long import, which shows where it grows. Other work on a shared
// machine only ever slows an import down, and a short import is over in a
// fraction of a second (on a shared virtual machine the same 5,000 blocks
// took 28 or 43 microseconds each from one run to the next), so each length
// counts its fastest round. Rounds cannot help when the processor stays
// slow for the whole run: see bench/cpu_probe.py for choosing processors.
static void ImportRatio(benchmark::State& state, int nShort, int nLong, int nWindows, int nRounds)
{
    const std::vector<int> vLengths = {nShort, nLong};
    std::vector<double> vSeconds(vLengths.size(), 1e300);
    std::vector<double> vCpuSeconds(vLengths.size(), 1e300);
    std::vector<double> vWindowSeconds(nWindows, 0);
    const std::vector<CBlock> vAll = LongChain(nLong);
    for (auto _ : state) {
        for (int nRound = 0; nRound < nRounds; nRound++) {
            for (size_t i = 0; i < vLengths.size(); i++) {
                state.PauseTiming();
                txtest::CQuietLog quiet;
                std::unique_ptr<CChainNode> pnode(new CChainNode(CChainParams::REGTEST, "kovrel-bench-chain"));
                state.ResumeTiming();
                const auto start = std::chrono::steady_clock::now();
                const double dCpuStart = ThreadCpuSeconds();
                const int nWindow = nWindows > 0 ? vLengths[i] / nWindows : 0;
                std::vector<double> vWindows(nWindows, 0);
                auto windowStart = start;
                for (int n = 0; n < vLengths[i]; n++) {
                    CChainNode::Process(vAll[n]);
                    if (nWindow > 0 && (n + 1) % nWindow == 0) {
                        const auto now = std::chrono::steady_clock::now();
                        vWindows[n / nWindow] = std::chrono::duration<double>(now - windowStart).count();
                        windowStart = now;
                    }
                }
                const double dCpu = ThreadCpuSeconds() - dCpuStart;
                const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                vCpuSeconds[i] = std::min(vCpuSeconds[i], dCpu);
                if (dSeconds < vSeconds[i]) {
                    vSeconds[i] = dSeconds;
                    if (i + 1 == vLengths.size())
                        vWindowSeconds = vWindows;
                }
                state.PauseTiming();
                pnode.reset();
                state.ResumeTiming();
            }
        }
    }
    for (size_t i = 0; i < vLengths.size(); i++)
        state.counters["us_per_block_" + std::to_string(vLengths[i])] = 1e6 * vSeconds[i] / vLengths[i];
    for (int w = 0; w < nWindows; w++)
        state.counters["us_per_block_q" + std::to_string(w + 1)] = 1e6 * vWindowSeconds[w] / (nLong / nWindows);
    state.counters["ratio"] = vSeconds[1] / vSeconds[0];
    state.counters["ratio_cpu"] = vCpuSeconds[1] / vCpuSeconds[0];
    state.SetItemsProcessed(state.iterations() * nRounds * (nShort + nLong));
}

// Chains of 5,000 and of 20,000 blocks: a block costs the same at any
// height when the larger takes at most 4.4 times as long as the smaller.
static void ChainImportBlocks(benchmark::State& state)
{
    ImportRatio(state, 5000, 20000, 0, 3);
}
BENCHMARK(ChainImportBlocks)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the ordering of syncs costs the initial download: a 20,000-block
// import into a new store (long enough for the store to compact its log
// into tables, which syncs them) with the block files synced before every
// sync of the store ("after"), beside the same import without ("before").
// Both commit every 500th block. Rounds alternate, so that a machine busy
// with other work weighs on both alike; ratio = after / before (goal: at
// most 1.05), by wall-clock time since the syncs wait on the disk.
static void ChainImportSyncOrderCost(benchmark::State& state)
{
    const std::vector<CBlock> vBlocks = LongChain(20000);
    testutil::CStateGuard guard;
    txtest::CQuietLog quiet;
    double vSeconds[2] = {0, 0};  // before, after
    for (auto _ : state) {
        for (int nOrdered = 0; nOrdered < 2; nOrdered++) {
            state.PauseTiming();
            std::unique_ptr<CChainNode> pnode(new CChainNode(CChainParams::REGTEST, "kovrel-bench-chain"));
            SetTxDBOrderedSync(nOrdered != 0);
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            for (const CBlock& block : vBlocks)
                CChainNode::Process(block);
            vSeconds[nOrdered] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.PauseTiming();
            pnode.reset();
            SetTxDBOrderedSync(true);
            state.ResumeTiming();
        }
    }
    state.counters["us_per_block_before"] = 1e6 * vSeconds[0] / state.iterations() / vBlocks.size();
    state.counters["us_per_block_after"] = 1e6 * vSeconds[1] / state.iterations() / vBlocks.size();
    state.counters["ratio"] = vSeconds[1] / vSeconds[0];
    state.SetItemsProcessed(state.iterations() * 2 * vBlocks.size());
}
BENCHMARK(ChainImportSyncOrderCost)->Iterations(3)->Unit(benchmark::kMillisecond);

// A restart's load of the block index of N blocks, with the default
// verification of the last 500 blocks.
static void ChainLoadBlockIndex(benchmark::State& state)
{
    const std::vector<CBlock> vBlocks = LongChain((int)state.range(0));
    txtest::CQuietLog quiet;
    CChainNode node(CChainParams::REGTEST, "kovrel-bench-chain");
    for (const CBlock& block : vBlocks)
        CChainNode::Process(block);
    for (auto _ : state) {
        if (!node.Restart())
            state.SkipWithError("the load failed");
    }
    state.SetItemsProcessed(state.iterations() * vBlocks.size());
}
BENCHMARK(ChainLoadBlockIndex)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Chains of 5,000 and of 80,000 blocks: a block costs about the same at
// any height when the larger takes at most 17.6 times as long as the
// smaller (1.1 times linear).
static void ChainImportBlocksLong(benchmark::State& state)
{
    ImportRatio(state, 5000, 80000, 4, 3);
}
BENCHMARK(ChainImportBlocksLong)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bytes the process has taken from the allocator and not given back.
double HeapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return (double)info.uordblks + (double)info.hblkhd;
}

// Resident bytes of the process (file-backed mappings of the store's tables
// included).
double ResidentBytes()
{
    long nPages = 0, nResident = 0;
    FILE* file = fopen("/proc/self/statm", "r");
    if (file) {
        if (fscanf(file, "%ld %ld", &nPages, &nResident) != 2)
            nResident = 0;
        fclose(file);
    }
    return (double)nResident * 4096;
}

// Memory per block-index entry after importing range(0) blocks into a new
// store, and after a restart (store closed, tree dropped) loads the same
// index again: the heap the process took (kb_heap_*: the tree and the
// store's buffers and cache) and its resident size (kb_rss_*: mapped files
// too), each grown from the moment before, divided by the entries. Goal on
// the 80,000-block chain: at most 0.5 KB per entry in both. (The store's
// write buffer, up to 8 MiB after an import, weighs more on a short chain.)
static void ChainBlockIndexMemory(benchmark::State& state)
{
    const std::vector<CBlock> vBlocks = LongChain((int)state.range(0));
    txtest::CQuietLog quiet;
    double dHeapImport = 0, dHeapLoad = 0, dRssImport = 0, dRssLoad = 0, dEntries = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const double dHeap0 = HeapBytes(), dRss0 = ResidentBytes();
        std::unique_ptr<CChainNode> pnode(new CChainNode(CChainParams::REGTEST, "kovrel-bench-chain"));
        for (const CBlock& block : vBlocks)
            CChainNode::Process(block);
        dHeapImport += HeapBytes() - dHeap0;
        dRssImport += ResidentBytes() - dRss0;

        CChainNode::Forget();
        CTxDB("r").Close();
        malloc_trim(0);
        const double dHeap1 = HeapBytes(), dRss1 = ResidentBytes();
        if (!LoadBlockIndex())
            state.SkipWithError("the load failed");
        dHeapLoad += HeapBytes() - dHeap1;
        dRssLoad += ResidentBytes() - dRss1;
        {
            LOCK(cs_main);
            dEntries += mapBlockIndex.size();
        }
        pnode.reset();
    }
    const double dPerEntryKB = 1.0 / 1024 / dEntries;
    state.counters["kb_heap_import"] = dHeapImport * dPerEntryKB;
    state.counters["kb_heap_restart"] = dHeapLoad * dPerEntryKB;
    state.counters["kb_rss_import"] = dRssImport * dPerEntryKB;
    state.counters["kb_rss_restart"] = dRssLoad * dPerEntryKB;
}
BENCHMARK(ChainBlockIndexMemory)->Arg(80000)->Iterations(1)->Unit(benchmark::kMillisecond);
