#include "script.h"

#include "core.h"

#include <benchmark/benchmark.h>

#include <chrono>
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

// The signature hash of every input of a payment of n inputs, as signing
// and verifying it take them: by SignatureHash, each over the whole copy,
// and by one CSignatureHasher of the transaction (its construction
// included). "speedup" is the plain time over the hasher's, in one run.
static void BM_SignatureHashEveryInputPlainAndHasher(benchmark::State& state)
{
    const unsigned int nInputs = (unsigned int)state.range(0);
    CTransaction tx;
    tx.nTime = 1400000000;
    for (unsigned int i = 0; i < nInputs; i++)
        tx.vin.push_back(CTxIn(uint256(i + 1), i % 3, ScriptSig()));
    CScript scriptCode;
    scriptCode.SetDestination(CKeyID(uint160(7)));
    tx.vout.push_back(CTxOut(COIN, scriptCode));
    tx.vout.push_back(CTxOut(2 * COIN, scriptCode));

    double dPlain = 0, dHasher = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (unsigned int i = 0; i < nInputs; i++)
            benchmark::DoNotOptimize(SignatureHash(scriptCode, tx, i, SIGHASH_ALL));
        auto middle = std::chrono::steady_clock::now();
        const CSignatureHasher hasher(tx);
        for (unsigned int i = 0; i < nInputs; i++)
            benchmark::DoNotOptimize(hasher.SignatureHash(scriptCode, i, SIGHASH_ALL));
        auto end = std::chrono::steady_clock::now();
        dPlain += std::chrono::duration<double>(middle - start).count();
        dHasher += std::chrono::duration<double>(end - middle).count();
    }
    state.counters["plain_ms"] = 1000 * dPlain / state.iterations();
    state.counters["hasher_ms"] = 1000 * dHasher / state.iterations();
    state.counters["speedup"] = dPlain / dHasher;
}
BENCHMARK(BM_SignatureHashEveryInputPlainAndHasher)->Arg(2)->Arg(10)->Arg(550)->Unit(benchmark::kMillisecond);
