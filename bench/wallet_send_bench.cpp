// Benchmarks of a large wallet's coin selection and listing against the
// plain versions of them (tests/wallet_reference.h), in one run: the value
// selector on 10,000 coins, and listtransactions "*" 10 on wallets of 1,000
// and 10,000 received payments.
#include "../tests/test_state.h"

#include "../tests/log_capture.h"
#include "../tests/wallet_reference.h"

#include "json.h"
#include "key.h"
#include "rpcserver.h"
#include "txmempool.h"
#include "util.h"
#include "wallet.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <list>
#include <memory>
#include <random>
#include <vector>

namespace {

// nCoins candidates of the wallet, each the one output of a record of its
// own: all of one coin (as an exchange's deposits), or of random values
// below a cent.
struct CSendCandidates {
    std::list<CWalletTx> records;
    std::vector<COutput> vCoins;

    CSendCandidates(const CWallet& wallet, int nCoins, bool fEqual, unsigned int nTime)
    {
        std::mt19937 rng(nCoins);
        for (int i = 0; i < nCoins; i++) {
            CTransaction tx;
            tx.nTime = nTime;
            tx.vin.push_back(CTxIn(COutPoint(uint256(i + 1), 0)));
            tx.vout.push_back(CTxOut(fEqual ? COIN : 1 + rng() % CENT, CScript() << (int64)i));
            records.push_back(CWalletTx(&wallet, tx));
            vCoins.push_back(COutput(&records.back(), 0, 10));
        }
    }
};

// Seconds per selection of nTarget, over nRounds, by the wallet's selector
// or the plain one.
double TimePlainOrFast(const CWallet& wallet, const CSendCandidates& candidates, int64 nTarget, bool fPlain,
                     unsigned int nNow, int nRounds)
{
    LOCK(wallet.cs_wallet);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nRounds; i++) {
        CoinSet setCoins;
        int64 nValue = 0;
        const bool fOk =
            fPlain ? walletref::SelectCoinsMinConf(nTarget, nNow, 1, 1, candidates.vCoins, setCoins, nValue)
                   : wallet.SelectCoinsMinConf(nTarget, nNow, 1, 1, candidates.vCoins, setCoins, nValue);
        if (!fOk)
            throw std::runtime_error("WalletSelectCoinsPlainAndFast: nothing selected");
        benchmark::DoNotOptimize(setCoins.size());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / nRounds;
}

} // namespace

// The value selector on 10,000 candidates, by the plain search (every trial
// tosses every coin) and by the wallet's: coins of one coin each for 3 coins
// (Arg 0) and for 549 coins (Arg 1), and coins below a cent for half their
// value (Arg 2). "speedup" is the plain time over the wallet's; both select
// the same coins for the same random bytes (the wallet's unit tests hold
// them to that).
static void WalletSelectCoinsPlainAndFast(benchmark::State& state)
{
    testutil::CQuietLog quiet;
    testutil::CStateGuard guard;
    CWallet wallet;
    const unsigned int nNow = (unsigned int)GetTime();
    const int nCase = state.range(0);
    const CSendCandidates candidates(wallet, 10000, nCase != 2, nNow);
    int64 nTarget = nCase == 0 ? 3 * COIN + 1000 : 549 * COIN + 64000;
    if (nCase == 2) {
        nTarget = 0;
        for (const COutput& out : candidates.vCoins)
            nTarget += out.Value();
        nTarget /= 2;
    }
    double dPlain = 0, dFast = 0;
    for (auto _ : state) {
        dPlain += TimePlainOrFast(wallet, candidates, nTarget, true, nNow, 1);
        dFast += TimePlainOrFast(wallet, candidates, nTarget, false, nNow, 5);
    }
    state.counters["plain_ms"] = 1000 * dPlain / state.iterations();
    state.counters["fast_ms"] = 1000 * dFast / state.iterations();
    state.counters["speedup"] = dPlain / dFast;
    state.SetLabel(nCase == 0 ? "3 of 10,000 coins" : nCase == 1 ? "549 of 10,000 coins" : "half of 10,000 small");
}
BENCHMARK(WalletSelectCoinsPlainAndFast)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

namespace {

// A wallet without a file holding one key and nTx transactions paying it,
// each added as a payment received and held in the memory pool (so that it
// is listed: off the chain and out of the pool it would not be).
std::unique_ptr<CWallet> MakeListedWallet(int nTx)
{
    std::unique_ptr<CWallet> pwallet(new CWallet());
    CWallet& wallet = *pwallet;
    LOCK2(cs_main, wallet.cs_wallet);
    CKey key;
    key.MakeNewKey(true);
    wallet.AddKeyPubKey(key, key.GetPubKey());
    CScript script;
    script.SetDestination(key.GetPubKey().GetID());
    for (int i = 0; i < nTx; i++) {
        CTransaction tx;
        tx.nTime = 1600000000 + i;
        tx.vin.push_back(CTxIn(COutPoint(uint256(uint64_t(i) + 1), 0)));
        tx.vout.push_back(CTxOut(COIN + i, script));
        mempool.addUnchecked(tx.GetHash(), tx);
        wallet.AddToWallet(CWalletTx(&wallet, tx));
    }
    return pwallet;
}

// Seconds per listtransactions "*" 10, over nRounds, through the command
// or the ordered copy of the whole wallet.
double TimeListing(CWallet& wallet, bool fCopy, int nRounds)
{
    CWallet* const pwalletSaved = pwalletMain;
    pwalletMain = &wallet;
    LOCK2(cs_main, wallet.cs_wallet);
    const json::Array params{std::string("*"), 10};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nRounds; i++) {
        if (fCopy)
            benchmark::DoNotOptimize(walletref::ListTransactionsByOrderedCopy("*", 10, 0).size());
        else
            benchmark::DoNotOptimize(listtransactions(params, false));
    }
    const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / nRounds;
    pwalletMain = pwalletSaved;
    return d;
}

} // namespace

// listtransactions "*" 10 on wallets of 1,000 and 10,000 received payments,
// through the command (which pages from the wallet's order index) and
// through an ordered copy of the whole wallet; "ratio" is the larger
// wallet's time over the smaller's (1 when the cost is the page's alone),
// "copy_ratio" the same for the copy (10 when linear).
static void WalletListTransactions1000And10000(benchmark::State& state)
{
    testutil::CQuietLog quiet;
    testutil::CStateGuard guard;
    std::unique_ptr<CWallet> pSmall = MakeListedWallet(1000);
    std::unique_ptr<CWallet> pLarge = MakeListedWallet(10000);
    double dSmall = 0, dLarge = 0, dCopySmall = 0, dCopyLarge = 0;
    for (auto _ : state) {
        dSmall += TimeListing(*pSmall, false, 200);
        dLarge += TimeListing(*pLarge, false, 200);
        dCopySmall += TimeListing(*pSmall, true, 20);
        dCopyLarge += TimeListing(*pLarge, true, 5);
    }
    state.counters["small_us"] = 1e6 * dSmall / state.iterations();
    state.counters["large_us"] = 1e6 * dLarge / state.iterations();
    state.counters["ratio"] = dLarge / dSmall;
    state.counters["copy_small_us"] = 1e6 * dCopySmall / state.iterations();
    state.counters["copy_large_us"] = 1e6 * dCopyLarge / state.iterations();
    state.counters["copy_ratio"] = dCopyLarge / dCopySmall;
    mempool.clear();
}
BENCHMARK(WalletListTransactions1000And10000)->Unit(benchmark::kMillisecond);
