// Benchmarks of the helpers on hot paths: hex texts of hashes, Base64 of
// message signatures and RPC credentials, and a debug message whose category
// is off (the cost every disabled LogPrint pays).
#include "../tests/test_state.h"

#include "util.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

static void HexStrHash(benchmark::State& state)
{
    std::vector<unsigned char> v(32);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (unsigned char)(i * 37);
    for (auto _ : state)
        benchmark::DoNotOptimize(HexStr(v));
}
BENCHMARK(HexStrHash);

static void ParseHexHash(benchmark::State& state)
{
    const std::string hex(64, 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseHex(hex));
}
BENCHMARK(ParseHexHash);

static void Base64RoundTrip(benchmark::State& state)
{
    const std::string plain(65, 'x'); // a compact signature's size
    for (auto _ : state) {
        std::string enc = EncodeBase64(plain);
        benchmark::DoNotOptimize(DecodeBase64(enc));
    }
}
BENCHMARK(Base64RoundTrip);

static void LogPrintCategoryOff(benchmark::State& state)
{
    testutil::CStateGuard guard;
    fDebug = false;
    for (auto _ : state)
        benchmark::DoNotOptimize(LogPrint("net", "message %d %s\n", 42, "text"));
}
BENCHMARK(LogPrintCategoryOff);
