// Signature costs. BM_Verify is CPubKey::Verify of a DER signature (public
// key parse, strict DER parse, S normalisation, verification);
// BM_Verify_baseline is the bare library verification over the same inputs
// already parsed, so their ratio is our overhead. BM_Verify_OpenSSL is
// OpenSSL's verification of the same signature, for reference.
#include "key.h"
#include "uint256.h"

#include <benchmark/benchmark.h>

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <secp256k1.h>

#include <cstdlib>
#include <vector>

namespace {

struct SignedHash {
    CKey key;
    CPubKey pubkey;
    uint256 hash;
    std::vector<unsigned char> sig;

    explicit SignedHash(bool fCompressed)
    {
        if (!key.MakeNewKey(fCompressed))
            std::abort();
        pubkey = key.GetPubKey();
        for (int i = 0; i < 32; i++)
            hash.begin()[i] = (unsigned char)(i * 13 + 5);
        if (!key.Sign(hash, sig))
            std::abort();
    }
};

} // namespace

static void BM_Verify(benchmark::State& state)
{
    SignedHash s(state.range(0) != 0);
    for (auto _ : state) {
        bool ok = s.pubkey.Verify(s.hash, s.sig);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_Verify)->Arg(1)->Arg(0)->ArgName("compressed");

static void BM_Verify_baseline(benchmark::State& state)
{
    SignedHash s(state.range(0) != 0);
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_pubkey pubkey;
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ec_pubkey_parse(ctx, &pubkey, s.pubkey.begin(), s.pubkey.size()) ||
        !secp256k1_ecdsa_signature_parse_der(ctx, &sig, s.sig.data(), s.sig.size()))
        std::abort();
    for (auto _ : state) {
        int ok = secp256k1_ecdsa_verify(ctx, &sig, s.hash.begin(), &pubkey);
        benchmark::DoNotOptimize(ok);
    }
    secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_Verify_baseline)->Arg(1)->Arg(0)->ArgName("compressed");

// OpenSSL's EC_KEY interface is deprecated in OpenSSL 3; it is the classic
// verification path this line compares against.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static void BM_Verify_OpenSSL(benchmark::State& state)
{
    SignedHash s(true);
    EC_KEY* key = EC_KEY_new_by_curve_name(NID_secp256k1);
    const unsigned char* p = s.pubkey.begin();
    if (!o2i_ECPublicKey(&key, &p, s.pubkey.size()))
        std::abort();
    for (auto _ : state) {
        int ok = ECDSA_verify(0, s.hash.begin(), 32, s.sig.data(), (int)s.sig.size(), key);
        benchmark::DoNotOptimize(ok);
    }
    EC_KEY_free(key);
}
BENCHMARK(BM_Verify_OpenSSL);
#pragma GCC diagnostic pop

static void BM_Sign(benchmark::State& state)
{
    SignedHash s(true);
    std::vector<unsigned char> sig;
    for (auto _ : state) {
        bool ok = s.key.Sign(s.hash, sig);
        benchmark::DoNotOptimize(ok);
        s.hash.begin()[0] = sig[10]; // chain the iterations
    }
}
BENCHMARK(BM_Sign);

static void BM_RecoverCompact(benchmark::State& state)
{
    SignedHash s(true);
    std::vector<unsigned char> sig;
    if (!s.key.SignCompact(s.hash, sig))
        std::abort();
    for (auto _ : state) {
        CPubKey pubkey;
        bool ok = pubkey.RecoverCompact(s.hash, sig);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(pubkey);
    }
}
BENCHMARK(BM_RecoverCompact);
