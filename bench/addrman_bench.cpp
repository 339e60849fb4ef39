// Benchmarks of the address manager: Add, Select, Good and GetAddr on a
// full table, and writing and reading back the peers file for tables of
// growing size (the fitted complexity shows whether the cost stays linear
// in the entries).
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

// Distinct routable IPv4 addresses over many /16 groups.
CAddress BenchAddr(int n)
{
    static const int vFirst[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41};
    struct in_addr in4;
    in4.s_addr = htonl((uint32_t)vFirst[n % 40] << 24 | (uint32_t)((n / 40) % 256) << 16 |
                       (uint32_t)((n / 10240) % 256) << 8 | (uint32_t)(1 + (n / 2621440) % 250));
    CAddress addr(CService(in4, 8333));
    addr.nTime = NOW - 1000 - n % 3600;
    return addr;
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
void Fill(CAddrMan& man, int nNew, int nTried)
{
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
    if (!CAddrDB::Load(man, vch))
        throw std::runtime_error("filling the benchmark table failed");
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
    std::unique_ptr<CAddrMan> man(new CAddrMan());
    Fill(*man, ADDRMAN_NEW_MAX, ADDRMAN_TRIED_MAX);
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
    std::unique_ptr<CAddrMan> man(new CAddrMan());
    Fill(*man, ADDRMAN_NEW_MAX, ADDRMAN_TRIED_MAX);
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
    std::unique_ptr<CAddrMan> man(new CAddrMan());
    Fill(*man, 10, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(man->Select());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddrManSelectFromSparseTable);

void BM_AddrManGood(benchmark::State& state)
{
    BenchClock clock;
    std::unique_ptr<CAddrMan> man(new CAddrMan());
    Fill(*man, ADDRMAN_NEW_MAX, ADDRMAN_TRIED_MAX);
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
    std::unique_ptr<CAddrMan> man(new CAddrMan());
    Fill(*man, ADDRMAN_NEW_MAX, ADDRMAN_TRIED_MAX);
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
    std::unique_ptr<CAddrMan> man(new CAddrMan());
    Fill(*man, state.range(0) * 4 / 5, state.range(0) / 5);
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
    std::unique_ptr<CAddrMan> man(new CAddrMan());
    Fill(*man, state.range(0) * 4 / 5, state.range(0) / 5);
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
