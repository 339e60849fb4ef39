#include "script.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// A pay-to-key-hash spend: signature push, key push; and its output script.
CScript ScriptSig()
{
    return CScript() << std::vector<unsigned char>(72, 0x30) << std::vector<unsigned char>(33, 0x02);
}

} // namespace

// Counting signature operations walks every script of every transaction of
// every block connected.
static void BM_GetSigOpCount(benchmark::State& state)
{
    CScript script = ScriptSig();
    CScript out;
    out.SetDestination(CKeyID(uint160(7)));
    script += out;
    for (auto _ : state)
        benchmark::DoNotOptimize(script.GetSigOpCount(true));
    state.SetBytesProcessed(state.iterations() * script.size());
}
BENCHMARK(BM_GetSigOpCount);

// Signature checks remove the signature's push from the script code; the
// worst case is a maximal script (10,000 bytes) made of matches.
static void BM_FindAndDeleteAllMatches(benchmark::State& state)
{
    CScript code;
    code.assign(10000, OP_CODESEPARATOR);
    const CScript b = CScript() << OP_CODESEPARATOR;
    for (auto _ : state) {
        CScript edited = code;
        benchmark::DoNotOptimize(edited.FindAndDelete(b));
    }
    state.SetBytesProcessed(state.iterations() * code.size());
}
BENCHMARK(BM_FindAndDeleteAllMatches);

// The common case: nothing to remove from a short script code.
static void BM_FindAndDeleteNoMatch(benchmark::State& state)
{
    CScript code;
    code.SetDestination(CKeyID(uint160(7)));
    const CScript b = CScript() << std::vector<unsigned char>(72, 0x30);
    for (auto _ : state) {
        CScript edited = code;
        benchmark::DoNotOptimize(edited.FindAndDelete(b));
    }
}
BENCHMARK(BM_FindAndDeleteNoMatch);
