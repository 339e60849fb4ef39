// Benchmarks of the wallet's balance query, its pending-spender check, its
// coin selection, the building of a payment and the display time of a
// received transaction.
#include "../tests/test_state.h"

#include "../tests/txchain_fixture.h"
#include "../tests/wallet_files.h"

#include "wallet.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <list>
#include <memory>
#include <random>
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

// The pending-spender check of an output nothing spends (the pool and the
// wallet are asked in full) in the wallets above; "ratio" is the cost in
// the larger over the smaller (1 when the cost does not grow with the
// wallet).
static void WalletPendingSpender1000And10000(benchmark::State& state)
{
    txtest::CQuietLog quiet;
    txtest::CTestChain chain("kovrel-bench-wallet-spender");
    chain.ExtendTo(2);
    std::unique_ptr<CWallet> pSmall = MakeWallet(chain, 1000);
    std::unique_ptr<CWallet> pLarge = MakeWallet(chain, 10000);
    const COutPoint outpoint(uint256(12345), 0);
    auto Time = [&](const CWallet& wallet) {
        LOCK(wallet.cs_wallet);
        benchmark::DoNotOptimize(wallet.HasPendingSpender(outpoint)); // builds the index once
        const int nRounds = 1000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < nRounds; i++)
            benchmark::DoNotOptimize(wallet.HasPendingSpender(outpoint));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / nRounds;
    };
    double dSmall = 0, dLarge = 0;
    for (auto _ : state) {
        dSmall += Time(*pSmall);
        dLarge += Time(*pLarge);
    }
    state.counters["small_us"] = 1e6 * dSmall / state.iterations();
    state.counters["large_us"] = 1e6 * dLarge / state.iterations();
    state.counters["ratio"] = dLarge / dSmall;
    mempool.clear();
}
BENCHMARK(WalletPendingSpender1000And10000)->Unit(benchmark::kMillisecond);

namespace {

// nCoins candidates of the wallet, all small (below a cent), of random
// value and age, each the one output of a record of its own.
struct CCandidates {
    std::list<CWalletTx> records;
    std::vector<COutput> vCoins;
    int64 nTotal = 0;

    CCandidates(const CWallet& wallet, int nCoins, unsigned int nNow)
    {
        std::mt19937 rng(nCoins);
        for (int i = 0; i < nCoins; i++) {
            CTransaction tx;
            tx.nTime = nNow - rng() % (100 * 86400);
            tx.vin.push_back(CTxIn(COutPoint(uint256(i + 1), 0)));
            tx.vout.push_back(CTxOut(1 + rng() % CENT, CScript() << (int64)i));
            records.push_back(CWalletTx(&wallet, tx));
            vCoins.push_back(COutput(&records.back(), 0, 10));
            nTotal += tx.vout[0].nValue;
        }
    }
};

// Seconds per selection of half the candidates' value, over nRounds.
double TimeSelection(const CWallet& wallet, const CCandidates& candidates, bool fByAge, unsigned int nNow,
                     int nRounds)
{
    LOCK(wallet.cs_wallet);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nRounds; i++) {
        CoinSet setCoins;
        int64 nValue = 0;
        const bool fOk =
            fByAge ? wallet.SelectCoinsMinConfByCoinAge(candidates.nTotal / 2, nNow, 1, 1, candidates.vCoins,
                                                        setCoins, nValue)
                   : wallet.SelectCoinsMinConf(candidates.nTotal / 2, nNow, 1, 1, candidates.vCoins, setCoins, nValue);
        benchmark::DoNotOptimize(fOk);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / nRounds;
}

} // namespace

// Selection for half the value of 1,000 and of 10,000 small coins, by value
// (the randomised subset search does most of the work) and by coin age;
// "ratio" is the cost of the larger over the smaller (10 when linear).
static void WalletSelectCoins1000And10000(benchmark::State& state)
{
    txtest::CQuietLog quiet;
    const bool fByAge = state.range(0) != 0;
    CWallet wallet;
    const unsigned int nNow = (unsigned int)GetTime();
    const CCandidates small(wallet, 1000, nNow), large(wallet, 10000, nNow);

    double dSmall = 0, dLarge = 0;
    for (auto _ : state) {
        dSmall += TimeSelection(wallet, small, fByAge, nNow, 10);
        dLarge += TimeSelection(wallet, large, fByAge, nNow, 1);
    }
    state.counters["small_ms"] = 1000 * dSmall / state.iterations();
    state.counters["large_ms"] = 1000 * dLarge / state.iterations();
    state.counters["ratio"] = dLarge / dSmall;
    state.SetLabel(fByAge ? "by coin age" : "by value");
}
BENCHMARK(WalletSelectCoins1000And10000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

namespace {

// Seconds per payment built (selected, signed, fee loop) from every output
// of the wallet, over nRounds; the change goes to a fixed destination, so no
// key pool is needed.
double TimeCreation(CWallet& wallet, const CCoinControl& control, int nRounds)
{
    CScript scriptPay;
    scriptPay.SetDestination(CKeyID(uint160(1)));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nRounds; i++) {
        CWalletTx wtx;
        CReserveKey reservekey(&wallet);
        int64 nFee = 0;
        if (!wallet.CreateTransaction(scriptPay, COIN, wtx, reservekey, nFee, "", &control))
            throw std::runtime_error("WalletCreateTransaction: the payment was not built");
        benchmark::DoNotOptimize(wtx.vin.size());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / nRounds;
}

// A wallet without a file holding the chain's key and one confirmed
// transaction that pays it nOutputs outputs of 20 coins' share each; a coin
// control that selects them all.
std::unique_ptr<CWallet> MakeSpendingWallet(txtest::CTestChain& chain, const txtest::CCoin& coin, int nOutputs,
                                            CCoinControl& control)
{
    const CTransaction tx = chain.Pay(coin, CENT, nOutputs);
    CBlock block;
    if (!chain.Connect(chain.MakeBlock({tx}), &block))
        throw std::runtime_error("WalletCreateTransaction: the funding block failed to connect");
    std::unique_ptr<CWallet> pwallet(new CWallet());
    LOCK2(cs_main, pwallet->cs_wallet);
    pwallet->AddKeyPubKey(chain.key, chain.key.GetPubKey());
    CWalletTx wtx(pwallet.get(), tx);
    wtx.SetMerkleBranch(&block);
    pwallet->mapWallet[tx.GetHash()] = wtx;
    control.destChange = CKeyID(uint160(2));
    for (int i = 0; i < nOutputs; i++)
        control.Select(COutPoint(tx.GetHash(), i));
    return pwallet;
}

} // namespace

// Building a payment from 5 and from 50 inputs (each signed twice: the fee
// loop's second pass pays for the size the first one found); "ratio" is the
// cost of the larger over the smaller (10 when linear in the inputs).
static void WalletCreateTransaction5And50Inputs(benchmark::State& state)
{
    txtest::CQuietLog quiet;
    txtest::CTestChain chain("kovrel-bench-walletsend");
    nCoinbaseMaturity = 1; // put back with the chain
    chain.ExtendTo(3);
    CCoinControl controlSmall, controlLarge;
    std::unique_ptr<CWallet> pSmall = MakeSpendingWallet(chain, chain.Coinbase(1), 5, controlSmall);
    std::unique_ptr<CWallet> pLarge = MakeSpendingWallet(chain, chain.Coinbase(2), 50, controlLarge);
    chain.ExtendTo(chain.Height() + 3);

    double dSmall = 0, dLarge = 0;
    for (auto _ : state) {
        dSmall += TimeCreation(*pSmall, controlSmall, 10);
        dLarge += TimeCreation(*pLarge, controlLarge, 1);
    }
    state.counters["small_ms"] = 1000 * dSmall / state.iterations();
    state.counters["large_ms"] = 1000 * dLarge / state.iterations();
    state.counters["ratio"] = dLarge / dSmall;
}
BENCHMARK(WalletCreateTransaction5And50Inputs)->Unit(benchmark::kMillisecond);

namespace {

// A wallet without a file holding nTx transactions received one second
// apart (not valid ones: the display time reads only times and positions).
std::unique_ptr<CWallet> MakeReceivingWallet(int nTx, int64 nTimeStart)
{
    std::unique_ptr<CWallet> pwallet(new CWallet());
    LOCK2(cs_main, pwallet->cs_wallet);
    for (int i = 0; i < nTx; i++) {
        CTransaction tx;
        tx.nTime = static_cast<unsigned int>(nTimeStart);
        tx.vin.push_back(CTxIn(COutPoint(uint256(uint64_t(i) + 1), 0)));
        tx.vout.push_back(CTxOut(COIN, CScript() << OP_TRUE));
        SetMockTime(nTimeStart + i);
        pwallet->AddToWallet(CWalletTx(pwallet.get(), tx));
    }
    SetMockTime(0);
    return pwallet;
}

// Seconds per display time of a new record received after every other
// record, over nRounds, through the order index or through an ordered copy
// of the whole wallet.
double TimeSmartTime(CWallet& wallet, int nRounds, bool fOrderedCopy, int64 nTimeNow)
{
    LOCK(wallet.cs_wallet);
    CWalletTx wtx(&wallet, CTransaction());
    wtx.nTimeReceived = static_cast<unsigned int>(nTimeNow);
    const unsigned int nBlockTime = static_cast<unsigned int>(nTimeNow - 60);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < nRounds; i++) {
        benchmark::DoNotOptimize(fOrderedCopy ? wallettest::SmartTimeByOrderedCopy(wallet, wtx, nBlockTime)
                                              : wallet.SmartTime(wtx, nBlockTime));
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / nRounds;
}

} // namespace

// The display time of a transaction received into a wallet of 1,000 and one
// of 10,000 transactions: "ratio" is the larger over the smaller through the
// order index the wallet keeps (a small constant: only the check of each
// walked record, a lookup by id, grows, as a logarithm), "copy_ratio" the
// same through an ordered copy of the whole wallet (as every received
// transaction once paid for: 10 or more).
static void WalletSmartTime1000And10000(benchmark::State& state)
{
    testutil::CQuietLog quiet;
    const int64 nTimeStart = 1600000000;
    std::unique_ptr<CWallet> pSmall = MakeReceivingWallet(1000, nTimeStart);
    std::unique_ptr<CWallet> pLarge = MakeReceivingWallet(10000, nTimeStart);
    double dSmall = 0, dLarge = 0, dCopySmall = 0, dCopyLarge = 0;
    for (auto _ : state) {
        dSmall += TimeSmartTime(*pSmall, 10000, false, nTimeStart + 20000);
        dLarge += TimeSmartTime(*pLarge, 10000, false, nTimeStart + 20000);
        dCopySmall += TimeSmartTime(*pSmall, 100, true, nTimeStart + 20000);
        dCopyLarge += TimeSmartTime(*pLarge, 10, true, nTimeStart + 20000);
    }
    state.counters["small_us"] = 1e6 * dSmall / state.iterations();
    state.counters["large_us"] = 1e6 * dLarge / state.iterations();
    state.counters["ratio"] = dLarge / dSmall;
    state.counters["copy_small_us"] = 1e6 * dCopySmall / state.iterations();
    state.counters["copy_large_us"] = 1e6 * dCopyLarge / state.iterations();
    state.counters["copy_ratio"] = dCopyLarge / dCopySmall;
}
BENCHMARK(WalletSmartTime1000And10000)->Unit(benchmark::kMillisecond);
