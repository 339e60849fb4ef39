// Wallet encryption costs.
//
// BM_DeriveKey is one passphrase derivation of 25,000 rounds as the wallet
// makes it (CCrypter::SetKeyFromPassphrase over the fetched SHA-512 and
// AES-256-CBC handles); its "rounds/s" counter is what the iteration
// calibration measures, so the calibrated count of this machine is about a
// tenth of it. BM_DeriveKey_implicitFetch is the same derivation with
// OpenSSL's built-in algorithm objects, which look the algorithm up again on
// every round: the ratio of the two is what the fetched handles buy (more
// rounds, so a stronger key, in the same 100 ms).
//
// BM_EncryptSecret and BM_GetKey are the per-key costs of an encrypted
// wallet: encrypting a new key, and an unlocked store handing out a key
// (decryption and the secret's range check), as every signature does.
#include "crypter.h"

#include "key.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

namespace {

const unsigned int BENCH_ROUNDS = 25000;

class BenchKeyStore : public CCryptoKeyStore
{
public:
    using CCryptoKeyStore::EncryptKeys;
    using CCryptoKeyStore::Unlock;
};

} // namespace

static void BM_DeriveKey(benchmark::State& state)
{
    const SecureString passphrase("correct horse battery staple");
    const std::vector<unsigned char> salt(WALLET_CRYPTO_SALT_SIZE, 0x5A);
    CCrypter crypter;
    for (auto _ : state) {
        bool ok = crypter.SetKeyFromPassphrase(passphrase, salt, BENCH_ROUNDS, 0);
        benchmark::DoNotOptimize(ok);
    }
    state.counters["rounds/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BENCH_ROUNDS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);

static void BM_DeriveKey_implicitFetch(benchmark::State& state)
{
    const SecureString passphrase("correct horse battery staple");
    const std::vector<unsigned char> salt(WALLET_CRYPTO_SALT_SIZE, 0x5A);
    unsigned char key[32], iv[32];
    for (auto _ : state) {
        int n = EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha512(), salt.data(),
                               reinterpret_cast<const unsigned char*>(passphrase.data()),
                               static_cast<int>(passphrase.size()), BENCH_ROUNDS, key, iv);
        benchmark::DoNotOptimize(n);
    }
    state.counters["rounds/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BENCH_ROUNDS, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeriveKey_implicitFetch)->Unit(benchmark::kMillisecond);

static void BM_EncryptSecret(benchmark::State& state)
{
    CKeyingMaterial vMasterKey;
    CKey key;
    if (!MakeNewMasterKey(vMasterKey) || !key.MakeNewKey(true))
        std::abort();
    const CKeyingMaterial secret(key.begin(), key.end());
    const uint256 iv = key.GetPubKey().GetHash();
    std::vector<unsigned char> ciphertext;
    for (auto _ : state) {
        bool ok = EncryptSecret(vMasterKey, secret, iv, ciphertext);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_EncryptSecret);

static void BM_GetKey(benchmark::State& state)
{
    CKeyingMaterial vMasterKey;
    CKey key;
    if (!MakeNewMasterKey(vMasterKey) || !key.MakeNewKey(true))
        std::abort();
    BenchKeyStore store;
    if (!store.AddKey(key) || !store.EncryptKeys(vMasterKey) || !store.Unlock(vMasterKey))
        std::abort();
    const CKeyID id = key.GetPubKey().GetID();
    CKey out;
    for (auto _ : state) {
        bool ok = store.GetKey(id, out);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_GetKey);
