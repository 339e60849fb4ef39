// wallet_send.cpp - the wallet's spendable coins, the two coin selectors,
// and the building, committing and sending of payments (see wallet.h).
#include "wallet.h"

#include "bignum.h"
#include "txdb-leveldb.h"
#include "walletdb.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>

// ===========================================================================
// Spendable coins

void CWallet::AvailableCoins(std::vector<COutput>& vCoins, bool fOnlyConfirmed, const CCoinControl* coinControl) const
{
    vCoins.clear();
    LOCK2(cs_main, cs_wallet);
    CTrustMemo memo;
    for (const auto& item : mapWallet) {
        const CWalletTx* pcoin = &item.second;
        if (!IsFinalTx(*pcoin))
            continue;
        if (fOnlyConfirmed && !pcoin->IsTrusted(memo))
            continue;
        // GetBlocksToMaturity is 0 for anything but a coinbase or coinstake.
        if ((pcoin->IsCoinBase() || pcoin->IsCoinStake()) && pcoin->GetBlocksToMaturity() > 0)
            continue;
        const int nDepth = pcoin->GetDepthInMainChain();
        if (nDepth < 0)
            continue;
        for (unsigned int i = 0; i < pcoin->vout.size(); i++) {
            const CTxOut& txout = pcoin->vout[i];
            if (pcoin->IsSpent(i) || !IsMine(txout) || txout.nValue < nMinimumInputValue)
                continue;
            if (coinControl && coinControl->HasSelected() && !coinControl->IsSelected(item.first, i))
                continue;
            vCoins.push_back(COutput(pcoin, i, nDepth));
        }
    }
}

// ===========================================================================
// Selection by value

namespace {

typedef std::pair<const CWalletTx*, unsigned int> Coin;
typedef std::pair<int64_t, Coin> ValueCoin;

// The tier test shared by both selectors.
bool PassesTier(const COutput& output, unsigned int nSpendTime, int nConfMine, int nConfTheirs)
{
    if (output.nDepth < (output.tx->IsOwnPayment() ? nConfMine : nConfTheirs))
        return false;
    // A coin stamped after the spending transaction could not be its input.
    return output.tx->nTime <= nSpendTime;
}

// GetRandInt draws for a shuffle of n + 1 candidates: the same bytes of the
// random source, in the same order, as n calls of GetRandInt would take (a
// draw that GetRand rejects takes the next 8 bytes, as there), but read in
// blocks instead of 8 bytes a call, and never more than the draws use.
class CRandIntDraws
{
public:
    explicit CRandIntDraws(size_t nDraws) : nLeft(nDraws) {}

    // A number below nMax (> 0), as GetRandInt(nMax) would draw it.
    size_t Next(uint64_t nMax)
    {
        const uint64_t nRange = (std::numeric_limits<uint64_t>::max() / nMax) * nMax;
        uint64_t nRand;
        do {
            if (nPos == vBlock.size()) {
                vBlock.resize(std::min<size_t>(std::max<size_t>(nLeft, 1), 4096));
                GetRandBytes(reinterpret_cast<unsigned char*>(vBlock.data()), int(vBlock.size() * sizeof(uint64_t)));
                nPos = 0;
            }
            nRand = vBlock[nPos++];
        } while (nRand >= nRange);
        if (nLeft > 0)
            nLeft--;
        return size_t(nRand % nMax);
    }

private:
    size_t nLeft;                 // draws still to be made, this one included
    std::vector<uint64_t> vBlock; // bytes read, as GetRand reads them
    size_t nPos = 0;
};

// ---------------------------------------------------------------------------
// The fast generator, seen one word at a time. Each word of insecure_rand
// (util.h) steps as t -> A * (t mod 2^16) + floor(t / 2^16), with A = 36969
// for Rz and 18000 for Rw. Since 2^16 * t' = t + (t mod 2^16) * M with
// M = A * 2^16 - 1, and A * 2^16 = 1 modulo M, a step multiplies by A
// modulo M; a word below M stays below M, and any word (other than M, a
// fixed point the seed excludes) is below M after two steps. From there
// on the word after draw k is that of draw 1 times A^(k-1) modulo M, which
// lets the subset search read any draw, and the end state, without making
// the draws in between.
template <uint32_t A>
struct CGeneratorWord {
    static const uint64_t M = uint64_t(A) * 65536 - 1;

    static uint32_t Step(uint32_t t) { return A * (t & 65535) + (t >> 16); }
    static uint32_t MulMod(uint64_t x, uint64_t y) { return uint32_t(x * y % M); }
    static uint32_t PowMod(uint64_t nExp)
    {
        uint64_t r = 1, b = A;
        for (; nExp; nExp >>= 1, b = b * b % M)
            if (nExp & 1)
                r = r * b % M;
        return uint32_t(r);
    }
    // The word after nDraws draws from t0.
    static uint32_t After(uint32_t t0, uint64_t nDraws)
    {
        if (nDraws == 0)
            return t0;
        const uint32_t t1 = Step(t0);
        if (nDraws == 1)
            return t1;
        const uint32_t t2 = Step(t1);
        return nDraws == 2 ? t2 : MulMod(t2, PowMod(nDraws - 2));
    }
};
typedef CGeneratorWord<36969> CWordZ; // its low bit is the low bit of insecure_rand()
typedef CGeneratorWord<18000> CWordW;

// The coin tosses of the subset search: trial r, candidate i tosses the low
// bit of the word after draw r * n + i of the generator seeded with z0.
// Candidates of one trial are asked for in increasing order. The tosses are
// read 64 at a time into a word of bits, by steps of the generator from the
// first one's word (a multiplication: a jump), so that finding the next
// heads is a scan of bits rather than a branch per candidate.
class CSubsetTosses
{
public:
    CSubsetTosses(uint32_t z0, size_t nIn) : n(nIn), z1(CWordZ::Step(z0)), vPow(nIn + 1)
    {
        vPow[0] = 1;
        for (size_t i = 1; i <= n; i++)
            vPow[i] = CWordZ::MulMod(vPow[i - 1], 36969);
        // Trial 0's candidate i reads the word after draw i, which is the
        // word after draw 1 times A^(i - 1), that is times A^i / A; and
        // dividing by A is multiplying by 2^16 (modulo M).
        nTrialWord = CWordZ::MulMod(CWordZ::Step(z1), 65536);
    }

    // Starts trial r (0, 1, ... in turn).
    void Begin(int r)
    {
        if (r > 0)
            nTrialWord = CWordZ::MulMod(nTrialWord, vPow[n]);
        fFirstTrial = r == 0;
        nBase = nFilledEnd = 0;
    }

    // The first candidate at or after i whose toss is heads, or n.
    size_t NextHeads(size_t i)
    {
        while (i < n) {
            const uint64_t nHeads = HeadsFrom(i);
            if (nHeads != 0)
                return i + (size_t)__builtin_ctzll(nHeads);
            i = nFilledEnd;
        }
        return n;
    }

    // The tosses from candidate i (below n) to the end of the word of 64
    // that holds it, bit k for candidate i + k; that end is WordEnd().
    uint64_t HeadsFrom(size_t i)
    {
        if (i < nBase || i >= nFilledEnd)
            Fill(i);
        return nBits >> (i - nBase);
    }
    size_t WordEnd() const { return nFilledEnd; }

private:
    const size_t n;
    const uint32_t z1;          // the word after draw 0
    std::vector<uint32_t> vPow; // A^i modulo M, i = 0..n
    uint32_t nTrialWord = 0;    // candidate i's word is this times A^i (modulo M)
    const uint32_t nPow16 = CWordZ::PowMod(16);
    bool fFirstTrial = true;
    // The tosses of candidates nBase to nFilledEnd - 1, bit k for nBase + k,
    // and the word of candidate nFilledEnd (when below n).
    size_t nBase = 0, nFilledEnd = 0;
    uint64_t nBits = 0;
    uint32_t nEndWord = 0;

    void Fill(size_t i)
    {
        uint32_t nWord;
        if (i == nFilledEnd && i > 0)
            nWord = nEndWord; // the candidates so far are stepped on
        else if (fFirstTrial && i == 0)
            nWord = z1; // the word after draw 0 may be at or above M: taken as stepped
        else
            nWord = CWordZ::MulMod(nTrialWord, vPow[i]);
        const size_t nCount = std::min<size_t>(64, n - i);
        uint64_t nNewBits = 0;
        if (nCount == 64 && nWord < CWordZ::M) {
            // Four runs of 16 steps side by side (each step waits for the
            // one before it), their first words a jump of 16 apart.
            uint32_t w0 = nWord, w1 = CWordZ::MulMod(w0, nPow16), w2 = CWordZ::MulMod(w1, nPow16),
                     w3 = CWordZ::MulMod(w2, nPow16);
            for (size_t k = 0; k < 16; k++) {
                nNewBits |= uint64_t(w0 & 1) << k | uint64_t(w1 & 1) << (k + 16) | uint64_t(w2 & 1) << (k + 32) |
                            uint64_t(w3 & 1) << (k + 48);
                w0 = CWordZ::Step(w0);
                w1 = CWordZ::Step(w1);
                w2 = CWordZ::Step(w2);
                w3 = CWordZ::Step(w3);
            }
            nWord = w3;
        } else {
            for (size_t k = 0; k < nCount; k++) {
                nNewBits |= uint64_t(nWord & 1) << k;
                nWord = CWordZ::Step(nWord);
            }
        }
        nBase = i;
        nFilledEnd = i + nCount;
        nBits = nNewBits;
        nEndWord = nWord;
    }
};

// Searches, with the fast generator, a subset of vValue (sorted largest
// first) whose sum reaches nTargetValue and is as small as found in
// nIterations trials: each trial takes each coin by a coin toss (a first
// pass), and, when that never reached the target, every coin not yet taken
// (a second pass); a coin that makes the sum reach the target is a
// candidate subset and is put back. vfBest starts as "all" (sum
// nTotalLower) and is only replaced by a smaller reaching subset; the
// search stops early once a subset hits the target exactly.
//
// The work per trial is kept to the coins that can matter: a coin not
// considered (tails) changes nothing, so the first pass visits the heads
// only, found in words of 64 tosses; a coin whose addition cannot bring the
// sum below the best one (value >= nBest - sum) changes nothing but the
// fact that the target was reached, so a run of them (the values are
// sorted) is passed over, its tosses jumped; when the best sum leaves no
// room below it, a trial ends early. The generator ends as the draws of
// every trial (one per coin) would leave it.
void ApproximateBestSubset(const std::vector<int64_t>& vValue, int64_t nTotalLower, int64_t nTargetValue,
                           std::vector<char>& vfBest, int64_t& nBest, int nIterations = 1000)
{
    const size_t n = vValue.size();
    vfBest.assign(n, true);
    nBest = nTotalLower;

    seed_insecure_rand();
    const uint32_t z0 = insecure_rand_Rz;
    const uint32_t w0 = insecure_rand_Rw;

    CSubsetTosses tosses(z0, n);
    std::vector<int> vTaken(n, -1); // the trial in which the coin is taken
    std::vector<size_t> vIncluded;  // coins taken in this trial, ascending
    std::vector<size_t> vBestIncluded;
    size_t nBestLast = 0;
    bool fBestFound = false;

    int nRep = 0;
    for (; nRep < nIterations && nBest != nTargetValue; nRep++) {
        tosses.Begin(nRep);
        vIncluded.clear();
        int64_t nTotal = 0;
        bool fReachedTarget = false;
        for (int nPass = 0; nPass < 2 && !fReachedTarget && nBest != nTargetValue; nPass++) {
            // The next coin considered at or after i: heads in the first
            // pass, not yet taken in this trial in the second.
            if (nPass == 1)
                for (size_t j : vIncluded)
                    vTaken[j] = nRep;
            auto NextConsidered = [&](size_t i) {
                if (nPass == 0)
                    return tosses.NextHeads(i);
                while (i < n && vTaken[i] == nRep)
                    i++;
                return i;
            };
            size_t i = 0;
            size_t nWholeFrom = 0; // no word is tried whole again before this candidate
            while (nBest != nTargetValue && i < n) {
                if (nPass == 0 && i >= nWholeFrom) {
                    // The heads left in this word of tosses, when all of
                    // them together stay below the target, are all taken:
                    // none reaches it (so none is put back or improves),
                    // and none is as large as the room (which stays above
                    // the target's distance). Otherwise the word's coins
                    // are taken one by one.
                    const uint64_t nHeads = tosses.HeadsFrom(i);
                    nWholeFrom = tosses.WordEnd();
                    int64_t nWordSum = 0;
                    for (uint64_t b = nHeads; b != 0; b &= b - 1)
                        nWordSum += vValue[i + (size_t)__builtin_ctzll(b)];
                    if (nTotal + nWordSum < nTargetValue) {
                        for (uint64_t b = nHeads; b != 0; b &= b - 1)
                            vIncluded.push_back(i + (size_t)__builtin_ctzll(b));
                        nTotal += nWordSum;
                        i = tosses.WordEnd();
                        continue;
                    }
                }
                if ((i = NextConsidered(i)) >= n)
                    break;
                const int64_t nRoom = nBest - nTotal; // a coin this large or larger cannot improve
                if (vValue[i] >= nRoom) {
                    // It reaches the target (nBest is at least the target)
                    // and is put back; so would the coins after it as large
                    // (the values are sorted), which change nothing more.
                    fReachedTarget = true;
                    i = std::partition_point(vValue.begin() + i, vValue.end(),
                                             [nRoom](int64_t v) { return v >= nRoom; }) -
                        vValue.begin();
                    continue;
                }
                const int64_t nSum = nTotal + vValue[i];
                if (nSum >= nTargetValue) {
                    fReachedTarget = true;
                    nBest = nSum; // below nBest: the coin is below the room
                    vBestIncluded = vIncluded;
                    nBestLast = i;
                    fBestFound = true;
                } else {
                    nTotal = nSum;
                    vIncluded.push_back(i);
                }
                i++;
            }
        }
    }

    insecure_rand_Rz = CWordZ::After(z0, uint64_t(nRep) * n);
    insecure_rand_Rw = CWordW::After(w0, uint64_t(nRep) * n);

    if (fBestFound) {
        vfBest.assign(n, false);
        for (size_t i : vBestIncluded)
            vfBest[i] = true;
        vfBest[nBestLast] = true;
    }
}

} // namespace

bool CWallet::SelectCoinsMinConf(int64_t nTargetValue, unsigned int nSpendTime, int nConfMine, int nConfTheirs,
                                 const std::vector<COutput>& vCoins, CoinSet& setCoinsRet, int64_t& nValueRet) const
{
    setCoinsRet.clear();
    nValueRet = 0;

    // The smallest coin of at least target + CENT; no coin while .second.first is null.
    ValueCoin coinLowestLarger(std::numeric_limits<int64_t>::max(), Coin(nullptr, 0));
    std::vector<ValueCoin> vValue;
    int64_t nTotalLower = 0;

    // The candidates in a random order: position p (from 1 on) swaps with
    // GetRandInt(p + 1), the draws read from the random source in blocks.
    std::vector<const COutput*> vShuffled;
    vShuffled.reserve(vCoins.size());
    for (const COutput& output : vCoins)
        vShuffled.push_back(&output);
    CRandIntDraws draws(vShuffled.empty() ? 0 : vShuffled.size() - 1);
    for (size_t p = 1; p < vShuffled.size(); p++) {
        const size_t q = draws.Next(p + 1);
        if (q != p)
            std::swap(vShuffled[p], vShuffled[q]);
    }

    for (const COutput* poutput : vShuffled) {
        const COutput& output = *poutput;
        if (!PassesTier(output, nSpendTime, nConfMine, nConfTheirs))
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

    // Largest first, by value only.
    std::sort(vValue.begin(), vValue.end(),
              [](const ValueCoin& a, const ValueCoin& b) { return a.first > b.first; });
    std::vector<int64_t> vValues;
    vValues.reserve(vValue.size());
    for (const ValueCoin& coin : vValue)
        vValues.push_back(coin.first);
    std::vector<char> vfBest;
    int64_t nBest = 0;
    ApproximateBestSubset(vValues, nTotalLower, nTargetValue, vfBest, nBest);
    if (nBest != nTargetValue && nTotalLower >= nTargetValue + CENT)
        ApproximateBestSubset(vValues, nTotalLower, nTargetValue + CENT, vfBest, nBest);

    // A subset that is neither exact nor leaves at least a cent of change
    // loses to the larger coin, and so does one that is not smaller.
    if (coinLowestLarger.second.first != nullptr &&
        ((nBest != nTargetValue && nBest < nTargetValue + CENT) || coinLowestLarger.first <= nBest)) {
        setCoinsRet.insert(coinLowestLarger.second);
        nValueRet += coinLowestLarger.first;
    } else {
        std::string strTaken;
        for (unsigned int i = 0; i < vValue.size(); i++) {
            if (!vfBest[i])
                continue;
            setCoinsRet.insert(vValue[i].second);
            nValueRet += vValue[i].first;
            strTaken += strprintf("%s ", FormatMoney(vValue[i].first));
        }
        LogPrint("selectcoins", "SelectCoins() best subset: %stotal %s\n", strTaken, FormatMoney(nBest));
    }
    return true;
}

// ===========================================================================
// Selection by coin age

int64_t gcd(int64_t n, int64_t m)
{
    while (m != 0) {
        const int64_t t = n % m;
        n = m;
        m = t;
    }
    return n;
}

namespace {

// Coin-days of a candidate: |value x age| / 86,400, age in seconds up to
// now (negative for a coin stamped in the future), truncated toward zero.
inline uint64_t CoinWeightCost(const COutput& output)
{
    const int64_t nTimeWeight = GetTime() - (int64_t)output.tx->nTime;
    const CBigNum bnCoinDayWeight = CBigNum(output.Value()) * CBigNum(nTimeWeight) / CBigNum(24 * 60 * 60);
    return bnCoinDayWeight.getuint64();
}

// The fixed scale of the knapsack: the table has about this many columns
// at most, whatever the amounts.
const int64_t nCoinAgeScale = 25;

struct CostCoin {
    int64_t nValue;
    uint64_t nCost;
    Coin coin;
};

// One row of the table: a single coin or a bundle of consecutive small
// coins [nBegin, nEnd) of the candidate list.
struct Item {
    int64_t nValue;
    uint64_t nCost;
    bool fBundle;
    size_t nBegin;
    size_t nEnd;
};

} // namespace

namespace {

// The candidates that pass the tier, by cost (cheapest first): those below
// target + CENT into vValue with their total nTotalLower, and the cheapest
// larger one into coinLowestLarger (which keeps its coin null when none is).
void SplitCandidatesAtTarget(const std::vector<COutput>& vCoins, int64_t nTargetValue, unsigned int nSpendTime,
                             int nConfMine, int nConfTheirs, std::vector<CostCoin>& vValue, int64_t& nTotalLower,
                             CostCoin& coinLowestLarger)
{
    std::vector<std::pair<uint64_t, const COutput*> > vCosted;
    vCosted.reserve(vCoins.size());
    for (const COutput& output : vCoins)
        vCosted.push_back(std::make_pair(CoinWeightCost(output), &output));
    std::sort(vCosted.begin(), vCosted.end(),
              [](const std::pair<uint64_t, const COutput*>& a, const std::pair<uint64_t, const COutput*>& b) {
                  return a.first < b.first;
              });

    for (const auto& costed : vCosted) {
        const COutput& output = *costed.second;
        if (!PassesTier(output, nSpendTime, nConfMine, nConfTheirs))
            continue;
        const CostCoin coin{output.Value(), costed.first, Coin(output.tx, output.i)};
        if (coin.nValue < nTargetValue + CENT) {
            vValue.push_back(coin);
            nTotalLower += coin.nValue;
        } else if (coin.nCost < coinLowestLarger.nCost) {
            coinLowestLarger = coin;
        }
    }
}

// The table's scale step: the larger of nGCDRet, the gcd of the small
// values (at least one) and the target, and nSpreadRet, N x (S - T) / 25
// for N small values of sum S above the target T, computed wide: many coins
// of large surplus would overflow 64 bits.
int64_t CoinAgeScaleStep(const std::vector<CostCoin>& vValue, int64_t nTarget, int64_t nTotalLower,
                         int64_t& nGCDRet, int64_t& nSpreadRet)
{
    const int64_t N = vValue.size();
    int64_t nGCD = vValue[0].nValue;
    for (size_t i = 1; i < vValue.size(); i++)
        nGCD = gcd(vValue[i].nValue, nGCD);
    nGCDRet = gcd(nTarget, nGCD);

    const __int128 nSpread128 = (__int128)N * (nTotalLower - nTarget) / nCoinAgeScale;
    nSpreadRet = nSpread128 > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                                    : (int64_t)nSpread128;
    return std::max(nGCDRet, nSpreadRet);
}

// The knapsack over the small candidates (vValue, which it may reorder)
// once they cover the target and exceed it: items (single coins or bundles
// of small ones) weigh their value in steps of nDenom; what it pays goes
// into the caller's set and value. Costs are in coin-days.
class CCoinAgeKnapsack
{
public:
    CCoinAgeKnapsack(std::vector<CostCoin>& vValueIn, int64_t nTargetIn, int64_t nDenomIn, CoinSet& setCoinsIn,
                     int64_t& nValueIn)
        : vValue(vValueIn), nTarget(nTargetIn), nDenom(nDenomIn), setCoinsRet(setCoinsIn), nValueRet(nValueIn)
    {
    }

    // Without grouping (nDenom is the gcd nGCD): every candidate is an item.
    void CoinItems(int64_t nTotalLower, int64_t nGCD)
    {
        for (size_t k = 0; k < vValue.size(); k++)
            vItems.push_back(Item{vValue[k].nValue, vValue[k].nCost, false, k, k + 1});
        nNormalizedSum = nTotalLower / nGCD;
    }

    // Coins of at least one scale step are items of their own; the
    // smaller ones are bundled, in cost order, into runs of at least one
    // step each. The run that never reaches a step is left over.
    void GroupItems()
    {
        const auto itSmall = std::stable_partition(vValue.begin(), vValue.end(),
                                                   [this](const CostCoin& coin) { return coin.nValue >= nDenom; });
        const size_t nLarge = itSmall - vValue.begin();
        for (size_t k = 0; k < nLarge; k++)
            vItems.push_back(Item{vValue[k].nValue, vValue[k].nCost, false, k, k + 1});
        int64_t nRunValue = 0;
        uint64_t nRunCost = 0;
        size_t nRunBegin = nLarge;
        nLeftoverBegin = nLarge;
        for (size_t k = nLarge; k < vValue.size(); k++) {
            nRunValue += vValue[k].nValue;
            nRunCost += vValue[k].nCost;
            if (nRunValue >= nDenom) {
                vItems.push_back(Item{nRunValue, nRunCost, true, nRunBegin, k + 1});
                nRunValue = 0;
                nRunCost = 0;
                nRunBegin = k + 1;
                nLeftoverBegin = k + 1;
            }
        }
        for (const Item& item : vItems)
            nNormalizedSum += item.nValue / nDenom;
    }

    // When the items barely cover the target, the first ones are needed
    // anyway: taken before the table is built. True when they cover it.
    bool Prepick()
    {
        if (nNormalizedSum > nTarget / nDenom)
            return false;
        while (nPrepicked < vItems.size() && (nTarget - nValueRet) / nDenom >= nNormalizedSum) {
            const Item& item = vItems[nPrepicked];
            if (fDebug)
                std::cerr << (item.fBundle ? "prepick bundle item " : "prepicking ") << FormatMoney(item.nValue)
                          << " normalized " << item.nValue / nDenom << " cost " << item.nCost << "\n";
            TakeItem(item);
            nNormalizedSum -= item.nValue / nDenom;
            nPrepicked++;
        }
        return nValueRet >= nTarget;
    }

    // The knapsack: M(i, j) is the highest cost of a choice among the first
    // i items (after the prepicked ones) whose weights add up to at most j;
    // that choice is left out and the rest, which still covers the
    // remaining target, is paid.
    void PayByTable()
    {
        const int64_t nRemaining = nTarget - nValueRet;
        const int64_t nExact = nRemaining % nDenom == 0 ? 1 : 0;
        nColumns = std::max<int64_t>(0, nNormalizedSum - nRemaining / nDenom + nExact);
        nRows = vItems.size() - nPrepicked + 1;
        if (nColumns > 0)
            PayItemsOutsideChoice(FillTable());
    }

    // Leftover small coins, in cost order, while the target is not covered
    // (after grouping).
    void AddLeftovers()
    {
        for (size_t k = nLeftoverBegin; k < vValue.size() && nValueRet < nTarget; k++) {
            setCoinsRet.insert(vValue[k].coin);
            nValueRet += vValue[k].nValue;
        }
    }

    // The closing trace lines: the result's, and with fTable the table's size.
    void TraceResult(const char* pszPrefix, bool fTable) const
    {
        std::cerr << pszPrefix << "requested " << FormatMoney(nTarget) << "\tnormalized "
                  << (nTarget + nDenom - 1) / nDenom << "\tgot " << FormatMoney(nValueRet) << "\tcost " << nTotalCost
                  << "\n";
        if (fTable)
            std::cerr << "M " << nRows << "x" << nColumns << "; vValue.size() = " << vValue.size() << "\n";
    }

private:
    size_t At(size_t i, int64_t j) const { return i * nColumns + j; }

    void TakeItem(const Item& item)
    {
        if (item.fBundle) {
            for (size_t k = item.nBegin; k < item.nEnd; k++)
                setCoinsRet.insert(vValue[k].coin);
        } else {
            setCoinsRet.insert(vValue[item.nBegin].coin);
        }
        nValueRet += item.nValue;
        nTotalCost += item.nCost;
    }

    // Fills M and returns P, the column each cell's choice links back to.
    std::vector<uint32_t> FillTable() const
    {
        const uint64_t nUnset = (uint64_t)std::numeric_limits<int64_t>::max();
        std::vector<uint64_t> M(nRows * nColumns, nUnset);
        std::vector<uint32_t> P(nRows * nColumns, 0);
        for (int64_t j = 0; j < nColumns; j++)
            M[At(0, j)] = 0;
        for (size_t i = 1; i < nRows; i++) {
            const Item& item = vItems[nPrepicked + i - 1];
            const int64_t w = item.nValue / nDenom;
            for (int64_t j = 0; j < nColumns; j++) {
                P[At(i, j)] = (uint32_t)j;
                if (w <= j && M[At(i - 1, j)] < M[At(i - 1, j - w)] + item.nCost) {
                    M[At(i, j)] = M[At(i - 1, j - w)] + item.nCost;
                    P[At(i, j)] = (uint32_t)(j - w);
                } else {
                    M[At(i, j)] = M[At(i - 1, j)];
                }
            }
        }
        return P;
    }

    // Reads the choice back from the last cell and pays every item outside it.
    void PayItemsOutsideChoice(const std::vector<uint32_t>& P)
    {
        int64_t j = nColumns - 1;
        for (size_t i = nRows - 1; i >= 1; i--) {
            const uint32_t nLink = P[At(i, j)];
            if (nLink == (uint32_t)j) {
                const size_t nItem = nPrepicked + i - 1;
                const Item& item = vItems[nItem];
                if (fDebug) {
                    if (item.fBundle)
                        std::cerr << "pick bundle item ";
                    else
                        std::cerr << "pick " << nItem << " value ";
                    std::cerr << FormatMoney(item.nValue) << " normalized " << item.nValue / nDenom << " cost "
                              << item.nCost << "\n";
                }
                TakeItem(item);
            }
            j = nLink;
        }
    }

    std::vector<CostCoin>& vValue;
    const int64_t nTarget;
    const int64_t nDenom;
    CoinSet& setCoinsRet;
    int64_t& nValueRet;
    std::vector<Item> vItems;
    uint64_t nTotalCost = 0;
    int64_t nNormalizedSum = 0; // R: the items' values in units of nDenom, each truncated
    size_t nPrepicked = 0;
    size_t nLeftoverBegin = 0;
    size_t nRows = 0;
    int64_t nColumns = 0;
};

} // namespace

bool CWallet::SelectCoinsMinConfByCoinAge(int64_t nTargetValue, unsigned int nSpendTime, int nConfMine,
                                          int nConfTheirs, const std::vector<COutput>& vCoins,
                                          CoinSet& setCoinsRet, int64_t& nValueRet) const
{
    setCoinsRet.clear();
    nValueRet = 0;

    CostCoin coinLowestLarger{0, (uint64_t)std::numeric_limits<int64_t>::max(), Coin(nullptr, 0)};
    std::vector<CostCoin> vValue;
    int64_t nTotalLower = 0;
    SplitCandidatesAtTarget(vCoins, nTargetValue, nSpendTime, nConfMine, nConfTheirs, vValue, nTotalLower,
                            coinLowestLarger);

    if (nTotalLower < nTargetValue) {
        if (coinLowestLarger.coin.first == nullptr)
            return false;
        setCoinsRet.insert(coinLowestLarger.coin);
        nValueRet = coinLowestLarger.nValue;
        return true;
    }

    // Here the small coins cover the target, so there is at least one.
    const int64_t nTarget = nTargetValue;
    int64_t nGCD = 0;
    int64_t nSpread = 0;
    const int64_t nDenom = CoinAgeScaleStep(vValue, nTarget, nTotalLower, nGCD, nSpread);

    if (fDebug)
        std::cerr << "nGCD " << nGCD << " denom " << nDenom << " k " << nCoinAgeScale << "\n";

    if (nTotalLower == nTarget) {
        for (const CostCoin& coin : vValue)
            setCoinsRet.insert(coin.coin);
        nValueRet = nTarget;
        return true;
    }

    CCoinAgeKnapsack knapsack(vValue, nTarget, nDenom, setCoinsRet, nValueRet);
    const bool fGrouping = nSpread > nGCD;
    if (fGrouping) {
        knapsack.GroupItems();
        if (knapsack.Prepick()) {
            if (fDebug)
                knapsack.TraceResult("Done without dynprog: ", false);
            return true;
        }
    } else {
        knapsack.CoinItems(nTotalLower, nGCD);
    }
    knapsack.PayByTable();
    if (fGrouping)
        knapsack.AddLeftovers();

    if (fDebug)
        knapsack.TraceResult("", true);
    // The table's choice always covers the target; should that ever fail,
    // the caller must not build a transaction paying more than its inputs.
    if (nValueRet < nTarget) {
        LogPrintf("SelectCoinsMinConfByCoinAge() : selection of %s short of %s\n", FormatMoney(nValueRet),
                  FormatMoney(nTarget));
        setCoinsRet.clear();
        nValueRet = 0;
        return false;
    }
    return true;
}

bool CWallet::SelectCoins(int64_t nTargetValue, unsigned int nSpendTime, CoinSet& setCoinsRet, int64_t& nValueRet,
                          const CCoinControl* coinControl) const
{
    // Both locks for the whole selection: the candidates point into mapWallet.
    LOCK2(cs_main, cs_wallet);
    std::vector<COutput> vCoins;
    AvailableCoins(vCoins, true, coinControl);
    return SelectCoins(nTargetValue, nSpendTime, vCoins, setCoinsRet, nValueRet, coinControl);
}

bool CWallet::SelectCoins(int64_t nTargetValue, unsigned int nSpendTime, const std::vector<COutput>& vCoins,
                          CoinSet& setCoinsRet, int64_t& nValueRet, const CCoinControl* coinControl) const
{
    AssertLockHeld(cs_main);
    AssertLockHeld(cs_wallet);
    if (coinControl && coinControl->HasSelected()) {
        for (const COutput& out : vCoins) {
            nValueRet += out.Value();
            setCoinsRet.insert(Coin(out.tx, out.i));
        }
        return nValueRet >= nTargetValue;
    }

    static const int tiers[][2] = {{1, 6}, {1, 1}, {0, 1}};
    for (const auto& tier : tiers) {
        const bool fFound = fMinimizeCoinAge ? SelectCoinsMinConfByCoinAge(nTargetValue, nSpendTime, tier[0], tier[1],
                                                                            vCoins, setCoinsRet, nValueRet)
                                             : SelectCoinsMinConf(nTargetValue, nSpendTime, tier[0], tier[1], vCoins,
                                                                  setCoinsRet, nValueRet);
        if (fFound)
            return true;
    }
    return false;
}

// ===========================================================================
// Coins a payment cannot spend now

CWallet::CoinHold CWallet::WhyNotSpendableNow(const COutput& out, unsigned int nSpendTime) const
{
    AssertLockHeld(cs_main);
    AssertLockHeld(cs_wallet);
    // Depth 0 outside the pool: a held payment (CWalletTx::GetDepthInMainChain).
    if (out.nDepth == 0 && !mempool.exists(out.tx->GetHash()))
        return CoinHold::HELD;
    if (out.tx->nTime > nSpendTime)
        return CoinHold::DATED;
    return CoinHold::NONE;
}

std::string CWallet::HeldFundsText(int64_t nNeeded, unsigned int nSpendTime) const
{
    LOCK2(cs_main, cs_wallet);
    std::vector<COutput> vCoins;
    AvailableCoins(vCoins, true);
    int64_t nNow = 0;
    const CWalletTx* pwtxHeld = nullptr;
    const CWalletTx* pwtxDated = nullptr;
    for (const COutput& out : vCoins) {
        const CoinHold hold = WhyNotSpendableNow(out, nSpendTime);
        if (hold == CoinHold::NONE)
            nNow += out.Value();
        else if (hold == CoinHold::HELD && pwtxHeld == nullptr)
            pwtxHeld = out.tx;
        else if (hold == CoinHold::DATED && pwtxDated == nullptr)
            pwtxDated = out.tx;
    }
    if (nNow >= nNeeded)
        return "";
    if (pwtxHeld != nullptr)
        return strprintf(_("Error: The funds are held by a payment the memory pool does not take yet: %s"),
                         HeldReason(*pwtxHeld));
    if (pwtxDated != nullptr)
        return strprintf(_("Error: The funds are dated %s, after the node's clock; check the clock, or wait "
                           "until it passes that time."),
                         DateTimeStrFormat("%Y-%m-%d %H:%M:%S", pwtxDated->nTime));
    return "";
}

// ===========================================================================
// Creating and committing

bool CWalletTx::AcceptToMemoryPool(bool fLimitFree)
{
    if (pwallet == nullptr)
        return CMerkleTx::AcceptToMemoryPool(fLimitFree);
    const CWallet* pw = pwallet;
    LOCK(pw->cs_wallet);
    const KnownPrevTx findKnown = [pw](const uint256& hash) -> CPrevTxPtr {
        AssertLockHeld(pw->cs_wallet);
        std::map<uint256, CWalletTx>::const_iterator mi = pw->mapWallet.find(hash);
        if (mi == pw->mapWallet.end())
            return nullptr;
        // The record stays while cs_wallet is held, longer than the
        // acceptance needs it: shared without an owner, not copied.
        return CPrevTxPtr(CPrevTxPtr(), &mi->second);
    };
    return ::AcceptToMemoryPool(mempool, *this, fLimitFree, nullptr, findKnown);
}

namespace {

typedef std::vector<std::pair<CScript, int64_t> > Recipients;

// The sum of the amounts, or -1 when the list is empty or an amount or the
// sum is not a valid payment: a negative amount would otherwise hide in a
// positive total, and a large sum wrap.
int64_t PaymentTotal(const Recipients& vecSend)
{
    if (vecSend.empty())
        return -1;
    int64_t nValue = 0;
    for (const auto& send : vecSend) {
        if (send.second <= 0 || send.second > MAX_MONEY)
            return -1;
        nValue += send.second;
        if (nValue > MAX_MONEY)
            return -1;
    }
    return nValue;
}

// A lock time near the tip makes the payment look like every other
// wallet's (and no use in a block that reorganises far back); now and then
// a little further back, so that slow-to-relay ones do not stand out.
void ChooseLockTime(CWalletTx& wtxNew) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    if (!IsInitialBlockDownload())
        wtxNew.nLockTime = std::max(0, nBestHeight - 10);
    if (GetRandInt(10) == 0)
        wtxNew.nLockTime = std::max(0, (int)wtxNew.nLockTime - GetRandInt(100));
}

// Inserts the change output at a random place among the recipients' (the
// coin control's change destination, else a key reserved from the pool);
// false when no key can be reserved.
bool AddChangeOutput(CWalletTx& wtxNew, int64_t nChange, CReserveKey& reservekey, const CCoinControl* coinControl)
{
    CScript scriptChange;
    if (coinControl && !std::holds_alternative<CNoDestination>(coinControl->destChange)) {
        scriptChange.SetDestination(coinControl->destChange);
    } else {
        CPubKey vchPubKey;
        if (!reservekey.GetReservedKey(vchPubKey))
            return false;
        scriptChange.SetDestination(vchPubKey.GetID());
    }
    const int nPosition = GetRandInt(wtxNew.vout.size() + 1);
    wtxNew.vout.insert(wtxNew.vout.begin() + nPosition, CTxOut(nChange, scriptChange));
    return true;
}

// Signs every input of the draft, input i spending its coin of *vFrom[i],
// at once on the independent-check threads: the draft stays unchanged while
// they sign (a signature hash covers no input script), then the scripts are
// set. False when an input cannot be signed.
bool SignInputs(const CKeyStore& keystore, CWalletTx& wtxNew, const std::vector<const CWalletTx*>& vFrom,
                const CSignatureHasher& hasher) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    const CTransaction& txDraft = wtxNew;
    std::vector<CScript> vScriptSigs(vFrom.size());
    if (RunIndependentChecks(vFrom.size(), [&](size_t i) {
            return BuildScriptSig(keystore, *vFrom[i], txDraft, (unsigned int)i, vScriptSigs[i], SIGHASH_ALL,
                                  &hasher);
        }) >= 0)
        return false;
    for (size_t i = 0; i < vFrom.size(); i++)
        wtxNew.vin[i].scriptSig.swap(vScriptSigs[i]);
    return true;
}

// Whether every input of the signed payment spends its coin. The inputs
// name their coins' records by construction (signing asserted it), so the
// spent transactions are not hashed again; the hasher that signed answers
// with the hashes it computed then (only the input scripts changed since).
bool VerifyInputs(const CTransaction& tx, const std::vector<const CWalletTx*>& vFrom, const CSignatureHasher& hasher)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    return RunIndependentChecks(vFrom.size(), [&](size_t i) {
               const CTxIn& txin = tx.vin[i];
               return VerifyScript(txin.scriptSig, vFrom[i]->vout[txin.prevout.n].scriptPubKey, tx, (unsigned int)i,
                                   STANDARD_SCRIPT_VERIFY_FLAGS, 0, &hasher);
           }) < 0;
}

} // namespace

bool CWallet::CreateTransaction(const Recipients& vecSend, CWalletTx& wtxNew, CReserveKey& reservekey,
                                int64_t& nFeeRet, std::string strTxComment, const CCoinControl* coinControl)
{
    const int64_t nValue = PaymentTotal(vecSend);
    if (nValue < 0)
        return false;

    wtxNew.BindWallet(this);

    LOCK2(cs_main, cs_wallet);
    ChooseLockTime(wtxNew);
    wtxNew.strTxComment = strTxComment.substr(0, MAX_TX_COMMENT_LEN);

    CTxDB txdb("r");
    // One fee rate for the whole build, whatever settxfee does meanwhile.
    const int64_t nFeePerKilobyte = nTransactionFee;
    nFeeRet = nFeePerKilobyte;
    // What can be spent does not change while both locks are held: listed
    // once for every pass.
    std::vector<COutput> vCoins;
    AvailableCoins(vCoins, true, coinControl);
    // A coin of a held payment, or one stamped after the payment, would
    // have it refused: HeldFundsText names them when the rest fall short.
    vCoins.erase(std::remove_if(vCoins.begin(), vCoins.end(),
                                [&](const COutput& out) {
                                    AssertLockHeld(cs_main);
                                    AssertLockHeld(cs_wallet);
                                    return WhyNotSpendableNow(out, wtxNew.nTime) != CoinHold::NONE;
                                }),
                 vCoins.end());
    while (true) {
        wtxNew.vin.clear();
        wtxNew.vout.clear();
        wtxNew.fFromMe = true;

        const int64_t nTotalValue = nValue + nFeeRet;
        for (const auto& send : vecSend)
            wtxNew.vout.push_back(CTxOut(send.second, send.first));

        CoinSet setCoins;
        int64_t nValueIn = 0;
        if (!SelectCoins(nTotalValue, wtxNew.nTime, vCoins, setCoins, nValueIn, coinControl))
            return false;

        const int64_t nChange = nValueIn - nValue - nFeeRet;
        if (nChange > 0) {
            if (!AddChangeOutput(wtxNew, nChange, reservekey, coinControl))
                return false;
        } else {
            // Any surplus goes to the fee; a key of an earlier pass goes back.
            reservekey.ReturnKey();
        }

        std::vector<const CWalletTx*> vFrom; // what each input spends
        vFrom.reserve(setCoins.size());
        for (const Coin& coin : setCoins) {
            wtxNew.vin.push_back(CTxIn(coin.first->GetHash(), coin.second, CScript(), 0xFFFFFFFEu));
            vFrom.push_back(coin.first);
        }

        // A pass signs to learn the payment's size, which sets its fee; only
        // the pass kept is verified (each signature once), the others are
        // thrown away. One hasher serves the pass's signing and verifying.
        const CSignatureHasher hasher(wtxNew, true);
        if (!SignInputs(*this, wtxNew, vFrom, hasher))
            return false;

        const unsigned int nBytes =
            ::GetSerializeSize(static_cast<const CTransaction&>(wtxNew), SER_NETWORK, PROTOCOL_VERSION);
        if (nBytes >= MAX_STANDARD_TX_SIZE)
            return false;

        const int64_t nPayFee = nFeePerKilobyte * (1 + (int64_t)nBytes / 1000);
        const int64_t nMinFee = GetMinFee(wtxNew, 1, GMF_SEND, nBytes);
        const int64_t nFeeNeeded = std::max(nPayFee, nMinFee);
        if (nFeeRet < nFeeNeeded) {
            nFeeRet = nFeeNeeded;
            continue;
        }
        if (!VerifyInputs(wtxNew, vFrom, hasher))
            return false;
        break;
    }

    wtxNew.AddSupportingTransactions(txdb);
    wtxNew.fTimeReceivedIsTxTime = true;
    return true;
}

bool CWallet::CreateTransaction(CScript scriptPubKey, int64_t nValue, CWalletTx& wtxNew, CReserveKey& reservekey,
                                int64_t& nFeeRet, std::string strTxComment, const CCoinControl* coinControl)
{
    std::vector<std::pair<CScript, int64_t> > vecSend;
    vecSend.push_back(std::make_pair(scriptPubKey, nValue));
    return CreateTransaction(vecSend, wtxNew, reservekey, nFeeRet, strTxComment, coinControl);
}

CWallet::CPaymentCoins CWallet::MarkPaymentCoins(const CWalletTx& wtxNew)
{
    // The coins it spends are marked in memory first, so that AddToWallet
    // finds nothing to mark or write for them: their records are written
    // after the payment's own, once each.
    CPaymentCoins coins;
    for (const CTxIn& txin : wtxNew.vin) {
        std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(txin.prevout.hash);
        if (mi == mapWallet.end())
            continue; // not one of ours (only possible with a foreign input)
        CWalletTx& coin = mi->second;
        coin.BindWallet(this);
        if (!coin.IsSpent(txin.prevout.n)) {
            coin.MarkSpent(txin.prevout.n);
            coins.vMarked.push_back(std::make_pair(&coin, txin.prevout.n));
        }
        if (std::find(coins.vRecords.begin(), coins.vRecords.end(), &coin) == coins.vRecords.end())
            coins.vRecords.push_back(&coin);
    }
    return coins;
}

void CWallet::UnmarkPaymentCoins(const CPaymentCoins& coins, const uint256& hashNew, bool fKnown)
{
    for (const auto& marked : coins.vMarked)
        marked.first->MarkUnspent(marked.second);
    if (!fKnown) {
        std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(hashNew);
        if (mi != mapWallet.end())
            ForgetTxInMemory(mi);
    }
}

void CWallet::StorePaymentRecord(const CWalletTx& wtxNew, const CPaymentCoins& coins, bool fKnown)
{
    // The payment's own record first: without it the wallet could not know,
    // after a restart, that its coins were spent. When it cannot be written
    // (a full disk) nothing is marked, offered or relayed, and the memory
    // forgets the payment as the file never knew it.
    const uint256 hashNew = wtxNew.GetHash();
    bool fAdded = false;
    try {
        fAdded = AddToWallet(wtxNew);
    } catch (const CDBOpenError&) {
        // The group's handle could not be opened (a change key kept nothing
        // through it): nothing was written.
        UnmarkPaymentCoins(coins, hashNew, fKnown);
        throw;
    } catch (const std::runtime_error& e) {
        // The group's handle refused the order position: nothing of the
        // payment was written, and the handle knows why.
        UnmarkPaymentCoins(coins, hashNew, fKnown);
        const CWalletDB* pwalletdb = GroupedWalletDB();
        if (pwalletdb == nullptr || pwalletdb->FailureCode() == 0)
            throw;
        throw CWalletWriteError(e.what(), pwalletdb->FailureCode());
    } catch (...) {
        UnmarkPaymentCoins(coins, hashNew, fKnown);
        throw;
    }
    if (!fAdded) {
        UnmarkPaymentCoins(coins, hashNew, fKnown);
        LogPrintf("CommitTransaction() : writing transaction %s failed; it was not sent\n", hashNew.ToString());
        const CWalletDB* pwalletdb = GroupedWalletDB();
        throw CWalletWriteError("CommitTransaction() : writing the transaction to the wallet failed; it was not sent",
                                pwalletdb ? pwalletdb->FailureCode() : 0);
    }
}

bool CWallet::WriteSpentCoinRecords(const CWalletTx& wtxNew, const CPaymentCoins& coins)
{
    bool fAllWritten = true;
    for (CWalletTx* pcoin : coins.vRecords) {
        if (!pcoin->WriteToDisk()) {
            LogPrintf("CommitTransaction() : writing spent coin %s failed\n", pcoin->GetHash().ToString());
            fAllWritten = false;
        }
    }
    for (const CTxIn& txin : wtxNew.vin)
        if (mapWallet.count(txin.prevout.hash))
            NotifyTransactionChanged(this, txin.prevout.hash, CT_UPDATED);
    return fAllWritten;
}

CWallet::PaymentWrites CWallet::WritePayment(const CWalletTx& wtxNew, CReserveKey& reservekey, bool fKnown,
                                             int& nFailureRet)
{
    // The payment's records go through one write group: the change key's
    // pool entry, the order position, the payment itself and the record of
    // each coin it spends, each written once, through one handle whose close
    // flushes the log once (a handle per record, each closed with a
    // checkpoint, made a payment of many coins cost thousands of syncs).
    // Each record is still committed on its own, in that order, and the
    // group is closed before the payment is offered or relayed. A kill at
    // any moment leaves either no payment (a coin already marked is given
    // back by the next start: nothing spends it) or the payment, which the
    // next start offers to the pool again (whose acceptance marks the coins
    // not yet written). The group also keeps the flush thread off the file
    // until the records are written.
    CWalletWriteGroup group(*this);

    // The change key is used for good from here on (its key record was
    // written when the pool was filled; a send that fails below leaves it
    // unused, not lost).
    reservekey.KeepKey();

    const CPaymentCoins coins = MarkPaymentCoins(wtxNew);
    StorePaymentRecord(wtxNew, coins, fKnown);
    const bool fCoinsWritten = WriteSpentCoinRecords(wtxNew, coins);
    // The payment goes to the pool next, under the same locks: its pool
    // mark goes with its records, in the one flush (a refusal forgets both).
    MarkPooled(wtxNew.GetHash());

    // The close flushes the log: only a group that closes without a failure
    // (of a record it wrote, or of that flush) has the payment safely on
    // disk.
    nFailureRet = 0;
    if (group.Close())
        return fCoinsWritten ? PaymentWrites::SAFE : PaymentWrites::COINS_UNWRITTEN;
    nFailureRet = group.FailureCode();
    LogPrintf("CommitTransaction() : the wallet file failed under transaction %s (%s)\n",
              wtxNew.GetHash().ToString(), DBErrorText(nFailureRet));
    if (!fCoinsWritten)
        return PaymentWrites::COINS_UNWRITTEN;
    return fKnown ? PaymentWrites::RECORDS_UNSAFE : PaymentWrites::UNFLUSHED;
}

void CWallet::ForgetUnflushedPayment(const uint256& hashNew, int nFailure)
{
    // Every record was taken but the log could not be flushed: none of them
    // is known to be on disk, and a payment answered with its id must
    // survive a restart. It is not sent; the memory forgets it and gives its
    // coins back, and the file gets the same, after the records in the log,
    // so that a later flush that carries them carries their undoing too and
    // no start offers the payment.
    if (!ForgetRefusedTransaction(hashNew))
        LogPrintf("CommitTransaction() : forgetting unsent transaction %s in the file failed\n", hashNew.ToString());
    throw CWalletWriteError("CommitTransaction() : writing the transaction to the wallet failed; it was not sent",
                            nFailure);
}

bool CWallet::OfferPayment(CWalletTx& wtxNew, bool fKnown)
{
    const uint256 hashNew = wtxNew.GetHash();
    // Start counting the peers' requests for it.
    mapRequestCount[hashNew] = 0;

    if (!wtxNew.AcceptToMemoryPool(true)) {
        LogPrintf("CommitTransaction() : Error: Transaction not valid\n");
        // The caller hears of a refusal and may pay again: a record left
        // behind would be offered at start-up or rebroadcast, and could be
        // mined instead of a payment answered with its id. (A record known
        // before this commit was answered earlier and stays.)
        if (!fKnown && !ForgetRefusedTransaction(hashNew)) {
            LogPrintf("CommitTransaction() : forgetting refused transaction %s failed\n", hashNew.ToString());
            throw CWalletWriteError(strprintf("CommitTransaction() : transaction %s was refused, but the wallet file "
                                              "could not forget it; it may be sent after a restart",
                                              hashNew.ToString()),
                                    0,
                                    strprintf(_("Error: Transaction %s was rejected, but the wallet file could "
                                                "not forget it; it may be sent after a restart."),
                                              hashNew.ToString()));
        }
        return false;
    }
    wtxNew.RelayWalletTransaction();
    return true;
}

void CWallet::NoteSentPaymentWrites(const uint256& hashNew, PaymentWrites writes)
{
    if (writes == PaymentWrites::SAFE)
        return;
    // The payment has left the node: its id is the answer, whatever the file
    // lacks. A spent flag the file refused is derived again at the next
    // start (the payment's record spends the coin), as for a chain event.
    // The payment's own record was committed before the failure; it is on
    // disk once the log that holds it is: a flush that fails now leaves a
    // payment that is on its way but may be missing from the file, and the
    // node stops rather than run on a wallet that cannot be written.
    const int nErr = bitdb.FlushLog(strWalletFile);
    if (nErr == 0) {
        LogPrintf("CommitTransaction() : transaction %s was sent; the wallet file lacks some of its records, which "
                  "the next start derives again\n",
                  hashNew.ToString());
        return;
    }
    AbortNode(strprintf(_("Error: Transaction %s was sent, but the wallet file may lack it (%s). %s"),
                        hashNew.ToString(), DBErrorText(nErr), DBFailureRemedy(nErr)));
}

bool CWallet::CommitTransaction(CWalletTx& wtxNew, CReserveKey& reservekey)
{
    LOCK2(cs_main, cs_wallet);
    LogPrintf("CommitTransaction:\n%s", wtxNew.ToString());
    const uint256 hashNew = wtxNew.GetHash();
    const bool fKnown = mapWallet.count(hashNew) != 0;

    int nFailure = 0;
    const PaymentWrites writes = WritePayment(wtxNew, reservekey, fKnown, nFailure);
    if (writes == PaymentWrites::UNFLUSHED)
        ForgetUnflushedPayment(hashNew, nFailure); // throws
    if (!OfferPayment(wtxNew, fKnown))
        return false;
    // A caller told of a failure would pay again: a payment that left the
    // node is answered with its id.
    NoteSentPaymentWrites(hashNew, writes);
    return true;
}

// ===========================================================================
// Sending

namespace {

// a + b > c without overflow, for amounts a caller may pass unchecked.
bool SumExceeds(int64_t a, int64_t b, int64_t c)
{
    return (__int128)a + b > c;
}

} // namespace

std::string CWallet::SendMoney(CScript scriptPubKey, int64_t nValue, CWalletTx& wtxNew, bool fAskFee,
                               const std::string& strTxComment)
{
    // An unkept key goes back to the pool when this ends.
    CReserveKey reservekey(this);
    int64_t nFeeRequired = 0;

    if (IsLocked()) {
        const std::string strError = _("Error: Wallet locked, unable to create transaction!");
        LogPrintf("SendMoney() : %s", strError);
        return strError;
    }
    if (fWalletUnlockStakingOnly) {
        const std::string strError = _("Error: Wallet unlocked for staking only, unable to create transaction.");
        LogPrintf("SendMoney() : %s", strError);
        return strError;
    }
    // A change key that can neither be taken from the pool nor written (a
    // full disk) throws: the answer names the cause, not the code.
    bool fCreated = false;
    try {
        fCreated = CreateTransaction(scriptPubKey, nValue, wtxNew, reservekey, nFeeRequired, strTxComment);
    } catch (const std::runtime_error& e) {
        LogPrintf("SendMoney() : %s\n", e.what());
        return PaymentFailureText(e, _("Error: Transaction creation failed!"));
    }
    if (!fCreated) {
        std::string strError;
        if (SumExceeds(nValue, nFeeRequired, GetBalance()))
            strError = strprintf(_("Error: This transaction requires a transaction fee of at least %s because of its "
                                   "amount, complexity, or use of recently received funds!"),
                                 FormatMoney(nFeeRequired));
        else if ((strError = HeldFundsText(nValue + nFeeRequired, wtxNew.nTime)).empty())
            strError = _("Error: Transaction creation failed!");
        LogPrintf("SendMoney() : %s\n", strError);
        return strError;
    }

    if (fAskFee && !uiInterface.ThreadSafeAskFee(nFeeRequired, _("Sending...")))
        return "ABORTED";

    bool fCommitted = false;
    try {
        fCommitted = CommitTransaction(wtxNew, reservekey);
    } catch (const std::runtime_error& e) {
        // The wallet file could not take the payment, which was not sent.
        LogPrintf("SendMoney() : %s\n", e.what());
        return PaymentFailureText(e, WalletWriteFailureText(0));
    }
    if (!fCommitted)
        return _("Error: The transaction was rejected! This might happen if some of the coins in your wallet were "
                 "already spent, such as if you used a copy of wallet.dat and coins were spent in the copy but not "
                 "marked as spent here.");
    return "";
}

std::string CWallet::SendMoneyToDestination(const CTxDestination& address, int64_t nValue, CWalletTx& wtxNew,
                                            bool fAskFee, const std::string& strTxComment)
{
    if (nValue <= 0)
        return _("Invalid amount");
    if (SumExceeds(nValue, nTransactionFee, GetBalance()))
        return _("Insufficient funds");

    CScript scriptPubKey;
    scriptPubKey.SetDestination(address);
    return SendMoney(scriptPubKey, nValue, wtxNew, fAskFee, strTxComment);
}
