// wallet_reference.h - straightforward versions of wallet computations that
// the wallet itself does with less work, for tests and benchmarks to hold
// the faster ones against: the value selector with its unhurried subset
// search (every trial tosses every coin, a shuffle draws 8 bytes a call);
// the stake weight by a walk of the whole wallet and an index read per
// coin; listtransactions from an ordered copy of the whole wallet and
// listsinceblock from a copy of each record.
//
// Each follows the rules the wallet's own version follows, step by step, in
// the plainest form; they share no code with it beyond the wallet's public
// operations. Free of GoogleTest so that benchmarks can use it too.
#ifndef KOVRELD_TESTS_WALLET_REFERENCE_H
#define KOVRELD_TESTS_WALLET_REFERENCE_H

#include "json.h"
#include "kernel.h"
#include "rpcwallet.h"
#include "txdb-leveldb.h"
#include "util.h"
#include "wallet.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace walletref {

typedef std::pair<const CWalletTx*, unsigned int> Coin;
typedef std::pair<int64_t, Coin> ValueCoin;

// The subset search: up to nIterations trials (stopping once a subset
// hits the target), each a pass over every coin taking it on a toss of
// insecure_rand's low bit and, when that never reached the target, a pass
// taking every coin not yet taken; a coin that reaches the target is a
// candidate (kept when its sum is below the best) and is put back.
inline void ApproximateBestSubset(std::vector<ValueCoin> vValue, int64_t nTotalLower, int64_t nTargetValue,
                                  std::vector<char>& vfBest, int64_t& nBest, int nIterations = 1000)
{
    std::vector<char> vfIncluded;
    vfBest.assign(vValue.size(), true);
    nBest = nTotalLower;
    seed_insecure_rand();
    for (int nRep = 0; nRep < nIterations && nBest != nTargetValue; nRep++) {
        vfIncluded.assign(vValue.size(), false);
        int64_t nTotal = 0;
        bool fReachedTarget = false;
        for (int nPass = 0; nPass < 2 && !fReachedTarget; nPass++) {
            for (unsigned int i = 0; i < vValue.size(); i++) {
                if (nPass == 0 ? (insecure_rand() & 1) : !vfIncluded[i]) {
                    nTotal += vValue[i].first;
                    vfIncluded[i] = true;
                    if (nTotal >= nTargetValue) {
                        fReachedTarget = true;
                        if (nTotal < nBest) {
                            nBest = nTotal;
                            vfBest = vfIncluded;
                        }
                        nTotal -= vValue[i].first;
                        vfIncluded[i] = false;
                    }
                }
            }
        }
    }
}

// The value selector over a copy of the candidates: shuffled by
// GetRandInt(p + 1) per position p from 1 on, then an exact coin, all
// small coins when they sum to the target, the smallest larger coin when
// they fall short, else the best subset (searched for the target and, when
// not exact and there is room, for the target plus a cent) unless the
// larger coin beats it.
inline bool SelectCoinsMinConf(int64_t nTargetValue, unsigned int nSpendTime, int nConfMine, int nConfTheirs,
                               std::vector<COutput> vCoins, CoinSet& setCoinsRet, int64_t& nValueRet)
{
    setCoinsRet.clear();
    nValueRet = 0;
    ValueCoin coinLowestLarger(std::numeric_limits<int64_t>::max(), Coin(nullptr, 0));
    std::vector<ValueCoin> vValue;
    int64_t nTotalLower = 0;

    for (unsigned int p = 1; p < vCoins.size(); p++) {
        const unsigned int q = GetRandInt(p + 1);
        if (q != p)
            std::swap(vCoins[p], vCoins[q]);
    }

    for (const COutput& output : vCoins) {
        if (output.nDepth < (output.tx->IsFromMe() ? nConfMine : nConfTheirs) || output.tx->nTime > nSpendTime)
            continue;
        const int64_t n = output.Value();
        const ValueCoin coin(n, Coin(output.tx, output.i));
        if (n == nTargetValue) {
            setCoinsRet.insert(coin.second);
            nValueRet += coin.first;
            return true;
        } else if (n < nTargetValue + CENT) {
            vValue.push_back(coin);
            nTotalLower += n;
        } else if (n < coinLowestLarger.first) {
            coinLowestLarger = coin;
        }
    }

    if (nTotalLower == nTargetValue) {
        for (const ValueCoin& coin : vValue) {
            setCoinsRet.insert(coin.second);
            nValueRet += coin.first;
        }
        return true;
    }
    if (nTotalLower < nTargetValue) {
        if (coinLowestLarger.second.first == nullptr)
            return false;
        setCoinsRet.insert(coinLowestLarger.second);
        nValueRet += coinLowestLarger.first;
        return true;
    }

    std::sort(vValue.begin(), vValue.end(),
              [](const ValueCoin& a, const ValueCoin& b) { return a.first > b.first; });
    std::vector<char> vfBest;
    int64_t nBest = 0;
    ApproximateBestSubset(vValue, nTotalLower, nTargetValue, vfBest, nBest);
    if (nBest != nTargetValue && nTotalLower >= nTargetValue + CENT)
        ApproximateBestSubset(vValue, nTotalLower, nTargetValue + CENT, vfBest, nBest);

    if (coinLowestLarger.second.first != nullptr &&
        ((nBest != nTargetValue && nBest < nTargetValue + CENT) || coinLowestLarger.first <= nBest)) {
        setCoinsRet.insert(coinLowestLarger.second);
        nValueRet += coinLowestLarger.first;
    } else {
        for (unsigned int i = 0; i < vValue.size(); i++) {
            if (!vfBest[i])
                continue;
            setCoinsRet.insert(vValue[i].second);
            nValueRet += vValue[i].first;
        }
    }
    return true;
}

// The stake weight: the balance (GetBalance) less the reserve as target,
// the staking selection for it at the time now, and the sum of the values
// of its coins whose transactions the index holds and that are older than
// the stake minimum age now.
inline uint64_t StakeWeight(const CWallet& wallet)
{
    const int64_t nBalance = wallet.GetBalance();
    const int64_t nReserve = nReserveBalance;
    if (nBalance <= nReserve)
        return 0;
    LOCK2(cs_main, wallet.cs_wallet);
    StakeCoinSet setCoins;
    int64_t nValueIn = 0;
    wallet.SelectCoinsForStaking(nBalance - nReserve, (unsigned int)GetTime(), setCoins, nValueIn);
    if (setCoins.empty())
        return 0;
    const int64_t nCurrentTime = GetTime();
    CTxDB txdb("r");
    uint64_t nWeight = 0;
    for (const auto& coin : setCoins) {
        CTxIndex txindex;
        if (!txdb.ReadTxIndex(coin.first->GetHash(), txindex))
            continue;
        if (nCurrentTime - (int64_t)coin.first->nTime > (int64_t)GetStakeMinAge(nCurrentTime))
            nWeight += coin.first->vout[coin.second].nValue;
    }
    return nWeight;
}

// listtransactions from an ordered copy of the whole wallet (OrderedTxItems:
// every transaction, and the account's accounting entries read from the
// file), converted newest first until count + from entries are collected,
// then cut to the window and put oldest first. For pwalletMain, with
// cs_main and its cs_wallet held.
inline json::Array ListTransactionsByOrderedCopy(const std::string& strAccount, int nCount, int nFrom)
{
    const int64_t nWanted = static_cast<int64_t>(nCount) + nFrom;
    json::Array ret;
    std::list<CAccountingEntry> acentries;
    const TxItems txOrdered = pwalletMain->OrderedTxItems(acentries, strAccount);
    for (auto it = txOrdered.rbegin(); it != txOrdered.rend(); ++it) {
        if (CWalletTx* const pwtx = it->second.first)
            ListTransactions(*pwtx, strAccount, 0, true, ret);
        if (CAccountingEntry* const pacentry = it->second.second)
            AcentryToJSON(*pacentry, strAccount, ret);
        if (static_cast<int64_t>(ret.size()) >= nWanted)
            break;
    }
    const int64_t nSize = static_cast<int64_t>(ret.size());
    const int64_t nFirst = std::min<int64_t>(nFrom, nSize);
    const int64_t nLast = std::min<int64_t>(nWanted, nSize);
    ret.erase(ret.begin() + nLast, ret.end());
    ret.erase(ret.begin(), ret.begin() + nFirst);
    std::reverse(ret.begin(), ret.end());
    return ret;
}

// listsinceblock's "transactions": every record of pwalletMain (a copy of
// each) in map order, when nDepth is -1 or its depth is below nDepth. With
// cs_main and its cs_wallet held.
inline json::Array ListSinceByCopies(int nDepth)
{
    json::Array transactions;
    for (const auto& item : pwalletMain->mapWallet) {
        const CWalletTx tx = item.second;
        if (nDepth == -1 || tx.GetDepthInMainChain() < nDepth)
            ListTransactions(tx, "*", 0, true, transactions);
    }
    return transactions;
}

} // namespace walletref

#endif // KOVRELD_TESTS_WALLET_REFERENCE_H
