// Script execution: verifying standard spends with and without the signature
// cache, and hashing a large transaction for signing.
#include "script.h"

#include "core.h"
#include "key.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

CKey BenchKey(unsigned char seed)
{
    unsigned char secret[32];
    for (unsigned char& b : secret)
        b = seed;
    CKey key;
    key.Set(secret, secret + 32, true);
    return key;
}

// A transaction spending nInputs outputs (every input with a typical
// pay-to-key-hash scriptSig) into two outputs.
CTransaction SpendingTx(unsigned int nInputs)
{
    CTransaction tx;
    tx.nTime = 1400000000;
    for (unsigned int i = 0; i < nInputs; i++)
        tx.vin.push_back(CTxIn(uint256(1000 + i), i,
                               CScript() << valtype(72, 0x30) << valtype(33, 0x02)));
    CScript out;
    out.SetDestination(CKeyID(uint160(7)));
    tx.vout.push_back(CTxOut(5000000, out));
    tx.vout.push_back(CTxOut(1000000, out));
    return tx;
}

valtype Sign(const CKey& key, const CScript& scriptCode, const CTransaction& tx)
{
    valtype sig;
    key.Sign(SignatureHash(scriptCode, tx, 0, SIGHASH_ALL), sig);
    sig.push_back(SIGHASH_ALL);
    return sig;
}

// Verifies a pay-to-key-hash spend. Cold: every check verifies the
// signature (NOCACHE keeps it out of the cache; the key is used by no other
// benchmark, so no lookup can hit). Warm: after the first check every one
// is answered from the cache.
void VerifyKeyHash(benchmark::State& state, unsigned char seed, unsigned int flags)
{
    const CKey key = BenchKey(seed);
    const CTransaction tx = SpendingTx(1);
    CScript scriptPubKey;
    scriptPubKey.SetDestination(key.GetPubKey().GetID());
    const CScript scriptSig = CScript() << Sign(key, scriptPubKey, tx) << key.GetPubKey();
    if (!VerifyScript(scriptSig, scriptPubKey, tx, 0, flags, 0))
        state.SkipWithError("spend does not verify");
    for (auto _ : state)
        benchmark::DoNotOptimize(VerifyScript(scriptSig, scriptPubKey, tx, 0, flags, 0));
}

} // namespace

static void BM_VerifyScriptKeyHashColdCache(benchmark::State& state)
{
    VerifyKeyHash(state, 0x51, SCRIPT_VERIFY_NOCACHE);
}
BENCHMARK(BM_VerifyScriptKeyHashColdCache);

static void BM_VerifyScriptKeyHashWarmCache(benchmark::State& state)
{
    VerifyKeyHash(state, 0x52, SCRIPT_VERIFY_NONE);
}
BENCHMARK(BM_VerifyScriptKeyHashWarmCache);

// Verifies a pay-to-pubkey spend (compressed key) without the cache: one
// signature verification of the kind of input bench/import_sig_bench.py
// imports, its reference rate for one core.
static void BM_VerifyScriptPayToPubkeyColdCache(benchmark::State& state)
{
    const CKey key = BenchKey(0x53);
    const CTransaction tx = SpendingTx(1);
    CScript scriptPubKey;
    scriptPubKey << key.GetPubKey() << OP_CHECKSIG;
    const CScript scriptSig = CScript() << Sign(key, scriptPubKey, tx);
    if (!VerifyScript(scriptSig, scriptPubKey, tx, 0, SCRIPT_VERIFY_NOCACHE, 0))
        state.SkipWithError("spend does not verify");
    for (auto _ : state)
        benchmark::DoNotOptimize(VerifyScript(scriptSig, scriptPubKey, tx, 0, SCRIPT_VERIFY_NOCACHE, 0));
}
BENCHMARK(BM_VerifyScriptPayToPubkeyColdCache);

// The same kind of spend as the one above, but 4,096 of them, each with its
// own key, transaction and signature, verified in turn: the rate at which
// one core verifies the distinct signatures of a chain. Verifying one
// signature again and again finds the verification tables' entries it uses
// in the nearest caches; distinct signatures use entries all over them.
static void BM_VerifyScriptPayToPubkeyDistinct(benchmark::State& state)
{
    const int nSpends = 4096;
    std::vector<CTransaction> vTx;
    std::vector<CScript> vScriptPubKey, vScriptSig;
    for (int i = 0; i < nSpends; i++) {
        unsigned char secret[32];
        for (int j = 0; j < 32; j++)
            secret[j] = (unsigned char)(0x80 + ((i >> (8 * (j % 2))) & 0xff) + j);
        CKey key;
        key.Set(secret, secret + 32, true);
        CTransaction tx = SpendingTx(1);
        tx.nTime += i;
        CScript scriptPubKey;
        scriptPubKey << key.GetPubKey() << OP_CHECKSIG;
        vScriptSig.push_back(CScript() << Sign(key, scriptPubKey, tx));
        vScriptPubKey.push_back(scriptPubKey);
        vTx.push_back(tx);
        if (!VerifyScript(vScriptSig[i], scriptPubKey, tx, 0, SCRIPT_VERIFY_NOCACHE, 0))
            state.SkipWithError("spend does not verify");
    }
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(VerifyScript(vScriptSig[i], vScriptPubKey[i], vTx[i], 0, SCRIPT_VERIFY_NOCACHE, 0));
        i = (i + 1) % nSpends;
    }
}
BENCHMARK(BM_VerifyScriptPayToPubkeyDistinct);

// A 2-of-3 multisignature spend signed by the first and the third key, so
// the second key is tried and fails: three verifications per check.
static void BM_VerifyScriptMultisig2of3(benchmark::State& state)
{
    const CKey k1 = BenchKey(0x61), k2 = BenchKey(0x62), k3 = BenchKey(0x63);
    const CTransaction tx = SpendingTx(1);
    CScript scriptPubKey;
    scriptPubKey.SetMultisig(2, {k1.GetPubKey(), k2.GetPubKey(), k3.GetPubKey()});
    const CScript scriptSig = CScript() << OP_0 << Sign(k1, scriptPubKey, tx) << Sign(k3, scriptPubKey, tx);
    if (!VerifyScript(scriptSig, scriptPubKey, tx, 0, SCRIPT_VERIFY_NOCACHE, 0))
        state.SkipWithError("spend does not verify");
    for (auto _ : state)
        benchmark::DoNotOptimize(VerifyScript(scriptSig, scriptPubKey, tx, 0, SCRIPT_VERIFY_NOCACHE, 0));
}
BENCHMARK(BM_VerifyScriptMultisig2of3);

// One signature hash of a transaction with many inputs (every input's check
// hashes the whole transaction once, so a block's inputs cost quadratically).
static void BM_SignatureHash(benchmark::State& state)
{
    const CTransaction tx = SpendingTx((unsigned int)state.range(0));
    CScript scriptCode;
    scriptCode.SetDestination(CKeyID(uint160(9)));
    const int nHashType = (int)state.range(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(SignatureHash(scriptCode, tx, 1, nHashType));
}
BENCHMARK(BM_SignatureHash)
    ->Args({100, SIGHASH_ALL})
    ->Args({100, SIGHASH_NONE})
    ->Args({100, SIGHASH_ALL | SIGHASH_ANYONECANPAY});
