// Benchmarks of the wallet's balance query.
#include "../tests/txchain_fixture.h"

#include "wallet.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

// Ancestors of each unconfirmed group: a ladder of 10 transactions, each
// spending both outputs of the one before (a diamond at every step).
const int LADDER = 10;

// A wallet without a file holding nTx unconfirmed transactions of its own,
// all in the memory pool, in groups of LADDER + 1: a root spending a
// confirmed coinbase, then the ladder; each carries its ancestors in
// vtxPrev as the wallet would send it. The transactions are not signed:
// the balance reads none of their signatures.
std::unique_ptr<CWallet> MakeWallet(txtest::CTestChain& chain, int nTx)
{
    std::unique_ptr<CWallet> pwallet(new CWallet());
    CWallet& wallet = *pwallet;
    LOCK2(cs_main, wallet.cs_wallet);
    wallet.AddKeyPubKey(chain.key, chain.key.GetPubKey());

    CWalletTx wtxCoinbase(&wallet, chain.vBlocks.at(1).vtx[0]);
    wtxCoinbase.SetMerkleBranch(&chain.vBlocks.at(1));
    wallet.mapWallet[wtxCoinbase.GetHash()] = wtxCoinbase;

    unsigned int nSeed = 0;
    for (int nGroup = 0; (nGroup + 1) * (LADDER + 1) <= nTx; nGroup++) {
        std::vector<CMerkleTx> vAncestors{CMerkleTx(wtxCoinbase)};
        CTransaction prev;
        for (int i = 0; i <= LADDER; i++) {
            CTransaction tx;
            tx.nTime = chain.Now() - 1000 + (nSeed++ % 1000);
            if (i == 0) {
                tx.vin.push_back(CTxIn(wtxCoinbase.GetHash(), nGroup % 2));
            } else {
                tx.vin.push_back(CTxIn(prev.GetHash(), 0));
                tx.vin.push_back(CTxIn(prev.GetHash(), 1));
            }
            const int64 nValue = 10 * COIN - i * CENT - nGroup;
            tx.vout.push_back(CTxOut(nValue, chain.scriptPayKey));
            tx.vout.push_back(CTxOut(nValue, chain.scriptPayKey));
            mempool.addUnchecked(tx.GetHash(), tx);

            CWalletTx wtx(&wallet, tx);
            wtx.vtxPrev = vAncestors;
            wtx.fFromMe = true;
            wallet.mapWallet[tx.GetHash()] = wtx;
            wallet.mapWallet[tx.GetHash()].BindWallet(&wallet);
            vAncestors.push_back(CMerkleTx(tx));
            prev = tx;
        }
    }
    return pwallet;
}

// Seconds per balance query, over nRounds queries.
double TimeBalance(const CWallet& wallet, int nRounds)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nRounds; i++)
        benchmark::DoNotOptimize(wallet.GetBalance());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / nRounds;
}

} // namespace

// The balance of a wallet of 1,000 and one of 10,000 such transactions;
// "ratio" is the cost of the larger over the smaller (10 when the cost is
// linear in the transactions).
static void WalletBalance1000And10000(benchmark::State& state)
{
    txtest::CQuietLog quiet;
    txtest::CTestChain chain("kovrel-bench-wallet");
    chain.ExtendTo(2);
    std::unique_ptr<CWallet> pSmall = MakeWallet(chain, 1000);
    std::unique_ptr<CWallet> pLarge = MakeWallet(chain, 10000);
    const int64 nExpected = pLarge->GetBalance();
    if (nExpected <= 0)
        state.SkipWithError("the unconfirmed transactions are not trusted");

    double dSmall = 0, dLarge = 0;
    for (auto _ : state) {
        dSmall += TimeBalance(*pSmall, 10);
        dLarge += TimeBalance(*pLarge, 1);
    }
    state.counters["small_ms"] = 1000 * dSmall / state.iterations();
    state.counters["large_ms"] = 1000 * dLarge / state.iterations();
    state.counters["ratio"] = dLarge / dSmall;
    mempool.clear();
}
BENCHMARK(WalletBalance1000And10000)->Unit(benchmark::kMillisecond);
