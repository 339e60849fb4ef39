// Benchmarks of the address manager: Add, Select, Good and GetAddr on a
// full table, and writing and reading back the peers file for tables of
// growing size (the fitted complexity shows whether the cost stays linear
// in the entries).
#include "../tests/test_state.h"

#include "../tests/addrman_check.h"
#include "../tests/log_capture.h"
#include "../tests/test_datadir.h"
#include "addrman.h"

#include "chainparams.h"
#include "hash.h"
#include "util.h"
#include "version.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const int64 NOW = 1700000000;

// Addresses last seen within the last hour or so.
CAddress BenchAddr(int n)
{
    return testutil::SpreadAddr(n, NOW - 1000 - n % 3600);
}

CNetAddr BenchSource(int n)
{
    struct in_addr in4;
    in4.s_addr = htonl(0xFB000001u | (uint32_t)(n % 4096) << 8);
    return CNetAddr(in4);
}

// A manager filled through a peers file of the older format: nNew new and
// nTried tried records, each placed by its key (collisions drop some, as a
// real table would).
std::unique_ptr<CAddrMan> Table(int nNew, int nTried)
{
    std::unique_ptr<CAddrMan> man(new CAddrMan());
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss.write(reinterpret_cast<const char*>(Params().MessageStart()), 4);
    ss << (unsigned char)0 << (unsigned char)32 << GetRandHash() << nNew << nTried << 0;
    for (int n = 0; n < nNew + nTried; n++) {
        CAddrInfo info(BenchAddr(n), BenchSource(n));
        if (n >= nNew)
            info.nLastSuccess = NOW - 100;
        ss << info;
    }
    std::vector<unsigned char> vch(ss.begin(), ss.end());
    const uint256 hash = Hash(vch.begin(), vch.end());
    vch.insert(vch.end(), hash.begin(), hash.end());
    if (!CAddrDB::Load(*man, vch))
        throw std::runtime_error("filling the benchmark table failed");
    return man;
}

std::unique_ptr<CAddrMan> FullTable()
{
    return Table(ADDRMAN_NEW_MAX, ADDRMAN_TRIED_MAX);
}

// The mock clock and a silent log for one benchmark.
class BenchClock
{
public:
    testutil::CQuietLog quiet;
    BenchClock() { SetMockTime(NOW); }
    ~BenchClock() { SetMockTime(0); }
};

void BM_AddrManAddToFullTable(benchmark::State& state)
{
    BenchClock clock;
    std::unique_ptr<CAddrMan> man = FullTable();
    int n = ADDRMAN_NEW_MAX + ADDRMAN_TRIED_MAX;
    for (auto _ : state) {
        benchmark::DoNotOptimize(man->Add(BenchAddr(n), BenchSource(n)));
        n++;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["entries"] = man->size();
}
BENCHMARK(BM_AddrManAddToFullTable);

void BM_AddrManSelectFromFullTable(benchmark::State& state)
{
    BenchClock clock;
    std::unique_ptr<CAddrMan> man = FullTable();
    for (auto _ : state)
        benchmark::DoNotOptimize(man->Select());
    state.SetItemsProcessed(state.iterations());
    state.counters["entries"] = man->size();
}
BENCHMARK(BM_AddrManSelectFromFullTable);

// A nearly empty table: the walk over empty slots is the cost.
void BM_AddrManSelectFromSparseTable(benchmark::State& state)
{
    BenchClock clock;
    std::unique_ptr<CAddrMan> man = Table(10, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(man->Select());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddrManSelectFromSparseTable);

void BM_AddrManGood(benchmark::State& state)
{
    BenchClock clock;
    std::unique_ptr<CAddrMan> man = FullTable();
    const std::vector<CAddress> vAddr = man->GetAddr();
    size_t i = 0;
    for (auto _ : state)
        man->Good(vAddr[i++ % vAddr.size()], NOW);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddrManGood);

void BM_AddrManGetAddr(benchmark::State& state)
{
    BenchClock clock;
    std::unique_ptr<CAddrMan> man = FullTable();
    for (auto _ : state)
        benchmark::DoNotOptimize(man->GetAddr());
}
BENCHMARK(BM_AddrManGetAddr)->Unit(benchmark::kMicrosecond);

// Writing peers.dat (build, write, sync, rename) for a table of about
// range(0) entries, four new to one tried.
void BM_PeersFileWrite(benchmark::State& state)
{
    BenchClock clock;
    testutil::CTempDataDir datadir(CChainParams::MAIN, "kovrel-addrman-bench");
    std::unique_ptr<CAddrMan> man = Table(state.range(0) * 4 / 5, state.range(0) / 5);
    CAddrDB adb;
    for (auto _ : state)
        if (!adb.Write(*man))
            state.SkipWithError("write failed");
    state.SetComplexityN(man->size());
    state.counters["entries"] = man->size();
}
BENCHMARK(BM_PeersFileWrite)->RangeMultiplier(4)->Range(1024, 65536)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// Reading it back into a fresh manager.
void BM_PeersFileRead(benchmark::State& state)
{
    BenchClock clock;
    testutil::CTempDataDir datadir(CChainParams::MAIN, "kovrel-addrman-bench");
    std::unique_ptr<CAddrMan> man = Table(state.range(0) * 4 / 5, state.range(0) / 5);
    CAddrDB adb;
    if (!adb.Write(*man))
        state.SkipWithError("write failed");
    std::unique_ptr<CAddrMan> back(new CAddrMan());
    for (auto _ : state)
        if (!adb.Read(*back))
            state.SkipWithError("read failed");
    state.SetComplexityN(man->size());
    state.counters["entries"] = back->size();
}
BENCHMARK(BM_PeersFileRead)->RangeMultiplier(4)->Range(1024, 65536)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

} // namespace
