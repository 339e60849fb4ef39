// Benchmarks of the block files: appending blocks (with and without the
// fsync commit), reading whole blocks and headers back, and scanning an
// import file.
#include "../tests/test_state.h"

#include "../tests/log_capture.h"
#include "../tests/test_datadir.h"
#include "main.h"

#include "chainparams.h"
#include "core.h"
#include "util.h"
#include "version.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstring>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// A temporary data directory on the regression-test network for one
// benchmark; the log stays off.
class BenchDataDir
{
public:
    testutil::CQuietLog quiet;
    testutil::CTempDataDir datadir{CChainParams::REGTEST, "kovrel-blockfile-bench"};
    fs::path dir = datadir.dir;
};

// A proof-of-work block of about 250 bytes per transaction that meets the
// regression-test target.
CBlock MakeBlock(int nTx)
{
    CBlock block;
    block.nTime = 1500000000;
    block.nBits = Params().ProofOfWorkLimit().GetCompact();
    for (int i = 0; i < nTx; i++) {
        CTransaction tx;
        tx.nTime = block.nTime;
        tx.vin.push_back(CTxIn(uint256((uint64)i + 1), 0, CScript() << std::vector<unsigned char>(107, 0x30)));
        tx.vout.push_back(CTxOut(COIN, CScript() << std::vector<unsigned char>(25, 0x76)));
        tx.vout.push_back(CTxOut(2 * COIN, CScript() << std::vector<unsigned char>(25, 0x76)));
        block.vtx.push_back(tx);
    }
    testutil::SolveBlock(block);
    return block;
}

void BM_BlockAppend(benchmark::State& state)
{
    BenchDataDir datadir;
    CBlock block = MakeBlock(state.range(0));
    // Initial download at a height whose write is not committed: only the
    // stdio flush happens.
    int nSavedHeight = nBestHeight;
    nBestHeight = 1;
    unsigned int nFile, nPos;
    for (auto _ : state)
        benchmark::DoNotOptimize(block.WriteToDisk(nFile, nPos));
    nBestHeight = nSavedHeight;
    state.SetBytesProcessed(state.iterations() * ::GetSerializeSize(block, SER_DISK, CLIENT_VERSION));
}
// Bounded iterations: every one adds a record to the file.
BENCHMARK(BM_BlockAppend)->Arg(1)->Arg(100)->Iterations(2000);

void BM_BlockAppendCommitted(benchmark::State& state)
{
    BenchDataDir datadir;
    CBlock block = MakeBlock(100);
    // Height + 1 a multiple of 500: every write is flushed and fsynced.
    int nSavedHeight = nBestHeight;
    nBestHeight = 499;
    unsigned int nFile, nPos;
    for (auto _ : state)
        benchmark::DoNotOptimize(block.WriteToDisk(nFile, nPos));
    nBestHeight = nSavedHeight;
}
BENCHMARK(BM_BlockAppendCommitted)->Iterations(200);

void BM_BlockRead(benchmark::State& state)
{
    BenchDataDir datadir;
    CBlock block = MakeBlock(state.range(0));
    unsigned int nFile, nPos;
    block.WriteToDisk(nFile, nPos);
    CBlock read;
    for (auto _ : state)
        benchmark::DoNotOptimize(read.ReadFromDisk(nFile, nPos));
    state.SetBytesProcessed(state.iterations() * ::GetSerializeSize(block, SER_DISK, CLIENT_VERSION));
}
BENCHMARK(BM_BlockRead)->Arg(1)->Arg(100);

void BM_BlockReadHeader(benchmark::State& state)
{
    BenchDataDir datadir;
    CBlock block = MakeBlock(100);
    unsigned int nFile, nPos;
    block.WriteToDisk(nFile, nPos);
    CBlock read;
    for (auto _ : state)
        benchmark::DoNotOptimize(read.ReadFromDisk(nFile, nPos, false));
}
BENCHMARK(BM_BlockReadHeader);

// An import file of 200 blocks of 100 transactions with 1000 bytes of
// garbage between records; every block is accepted.
void BM_ImportScan(benchmark::State& state)
{
    BenchDataDir datadir;
    CBlock block = MakeBlock(100);
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    for (int i = 0; i < 200; i++) {
        std::vector<unsigned char> vGarbage(1000, (unsigned char)i);
        ss << CFlatData(vGarbage.data(), vGarbage.data() + vGarbage.size());
        unsigned char pchStart[4];
        memcpy(pchStart, Params().MessageStart(), 4);
        ss << CFlatData(pchStart) << (unsigned int)::GetSerializeSize(block, SER_DISK, CLIENT_VERSION) << block;
    }
    fs::path path = datadir.dir / "import.dat";
    FILE* file = fopen(path.string().c_str(), "wb");
    std::vector<char> vData(ss.begin(), ss.end());
    fwrite(vData.data(), 1, vData.size(), file);
    fclose(file);

    ImportBlockFunc prev = SetImportBlockFunc([](CBlock&) { return true; });
    for (auto _ : state)
        benchmark::DoNotOptimize(LoadExternalBlockFile(fopen(path.string().c_str(), "rb")));
    SetImportBlockFunc(prev);
    state.SetBytesProcessed(state.iterations() * ss.size());
}
BENCHMARK(BM_ImportScan);

} // namespace
