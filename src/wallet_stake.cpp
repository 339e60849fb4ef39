// wallet_stake.cpp - the wallet's side of proof-of-stake minting: the coins
// that may stake, the stake weight, and the coinstake of a new block; see
// the staking section of wallet.h.
#include "wallet.h"

#include "kernel.h"
#include "main.h"
#include "script.h"
#include "txdb-leveldb.h"
#include "util.h"
#include "version.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <memory>

void SetCoinStakeOutputs(CTransaction& txNew, int64_t nCredit)
{
    if (nCredit >= GetStakeSplitThreshold())
        txNew.vout.push_back(CTxOut(0, txNew.vout[1].scriptPubKey));
    if (txNew.vout.size() == 3) {
        txNew.vout[1].nValue = (nCredit / 2 / CENT) * CENT;
        txNew.vout[2].nValue = nCredit - txNew.vout[1].nValue;
    } else {
        txNew.vout[1].nValue = nCredit;
    }
}

void CWallet::AvailableCoinsForStaking(std::vector<COutput>& vCoins, unsigned int nSpendTime) const
{
    vCoins.clear();
    LOCK2(cs_main, cs_wallet);
    for (const auto& item : mapWallet) {
        const CWalletTx* pcoin = &item.second;
        // The sum wraps at 32 bits, as the chain's own age test does.
        if ((unsigned int)(pcoin->nTime + GetStakeMinAge(nSpendTime)) > nSpendTime)
            continue;
        if (pcoin->GetBlocksToMaturity() > 0)
            continue;
        const int nDepth = pcoin->GetDepthInMainChain();
        if (nDepth < 1)
            continue;
        for (unsigned int i = 0; i < pcoin->vout.size(); i++)
            if (!pcoin->IsSpent(i) && IsMine(pcoin->vout[i]) && pcoin->vout[i].nValue >= nMinimumInputValue)
                vCoins.push_back(COutput(pcoin, i, nDepth));
    }
}

bool CWallet::SelectCoinsForStaking(int64_t nTargetValue, unsigned int nSpendTime, StakeCoinSet& setCoinsRet,
                                    int64_t& nValueRet) const
{
    LOCK2(cs_main, cs_wallet);
    std::vector<COutput> vCoins;
    AvailableCoinsForStaking(vCoins, nSpendTime);
    setCoinsRet.clear();
    nValueRet = 0;
    for (const COutput& output : vCoins) {
        if (nValueRet >= nTargetValue)
            break;
        setCoinsRet.insert(std::make_pair(output.tx, (unsigned int)output.i));
        nValueRet += output.tx->vout[output.i].nValue;
    }
    return true;
}

void CWalletTx::NoteChange() const
{
    if (pwallet)
        pwallet->NoteChange();
}

void CWallet::RefreshStakeCache() const
{
    CStakeCache& c = stakeCache;
    if (c.fValid && c.pindexBest == pindexBest && c.nChanges == nWalletChanges && c.nWalletSize == mapWallet.size() &&
        c.nMinimumInput == nMinimumInputValue && c.nMaturity == nCoinbaseMaturity)
        return;
    c.fValid = false;
    c.pindexBest = pindexBest;
    c.nChanges = nWalletChanges;
    c.nWalletSize = mapWallet.size();
    c.nMinimumInput = nMinimumInputValue;
    c.nMaturity = nCoinbaseMaturity;
    c.nSettledBalance = 0;
    c.vUnsettled.clear();
    c.vRecords.clear();
    c.vOutputs.clear();
    for (const auto& item : mapWallet) {
        const CWalletTx& wtx = item.second;
        // In the main chain, the depth (so trust, maturity and the credit
        // of generated coins) moves only with the best block; a lock time
        // in seconds makes finality move with the clock.
        const int nDepth = wtx.GetDepthInMainChain();
        if (nDepth >= 1 && wtx.nLockTime < LOCKTIME_THRESHOLD) {
            if (wtx.IsTrusted())
                c.nSettledBalance += wtx.GetAvailableCredit();
        } else if (!(nDepth < 1 && (wtx.IsCoinBase() || wtx.IsCoinStake()))) {
            // (A generated transaction off the main chain stays untrusted
            // until the best block moves: the pool never takes one.)
            c.vUnsettled.push_back(item.first);
        }
        // AvailableCoinsForStaking's tests, but for the age.
        if (wtx.GetBlocksToMaturity() > 0 || nDepth < 1)
            continue;
        bool fRecord = false;
        for (unsigned int i = 0; i < wtx.vout.size(); i++) {
            if (wtx.IsSpent(i) || !IsMine(wtx.vout[i]) || wtx.vout[i].nValue < nMinimumInputValue)
                continue;
            if (!fRecord) {
                c.vRecords.push_back(CStakeRecord{item.first, wtx.nTime, -1});
                fRecord = true;
            }
            c.vOutputs.push_back(CStakeOutput{wtx.vout[i].nValue, c.vRecords.size() - 1});
        }
    }
    c.fValid = true;
}

uint64_t CWallet::GetStakeWeight() const
{
    LOCK2(cs_main, cs_wallet);
    RefreshStakeCache();
    CStakeCache& c = stakeCache;

    // The balance, as GetBalance finds it now.
    int64_t nBalance = c.nSettledBalance;
    for (const uint256& hash : c.vUnsettled) {
        const std::map<uint256, CWalletTx>::const_iterator mi = mapWallet.find(hash);
        if (mi != mapWallet.end() && mi->second.IsTrusted())
            nBalance += mi->second.GetAvailableCredit();
    }
    const int64_t nReserve = nReserveBalance;
    if (nBalance <= nReserve)
        return 0;
    const int64_t nTarget = nBalance - nReserve;

    // The staking selection (SelectCoinsForStaking for the target at the
    // time now), and the weight of its coins whose transactions are
    // indexed and older than the stake minimum age at the time now.
    const unsigned int nSpendTime = (unsigned int)GetTime();
    const unsigned int nMinAgeAtSpend = GetStakeMinAge(nSpendTime);
    const int64_t nCurrentTime = GetTime();
    const int64_t nMinAgeNow = (int64_t)GetStakeMinAge(nCurrentTime);
    std::unique_ptr<CTxDB> ptxdb;
    int64_t nValueIn = 0;
    uint64_t nWeight = 0;
    for (const CStakeOutput& output : c.vOutputs) {
        CStakeRecord& record = c.vRecords[output.nRecord];
        // The sum wraps at 32 bits, as the chain's own age test does.
        if ((unsigned int)(record.nTime + nMinAgeAtSpend) > nSpendTime)
            continue;
        if (nValueIn >= nTarget)
            break;
        nValueIn += output.nValue;
        if (record.nIndexed < 0) {
            if (!ptxdb)
                ptxdb.reset(new CTxDB("r"));
            CTxIndex txindex;
            record.nIndexed = ptxdb->ReadTxIndex(record.hash, txindex) ? 1 : 0;
        }
        if (record.nIndexed == 1 && nCurrentTime - (int64_t)record.nTime > nMinAgeNow)
            nWeight += output.nValue;
    }
    return nWeight;
}

namespace {

// The stake output script for a kernel whose output script is
// scriptPubKeyKernel, with key the kernel's key: pay-to-key of the key for a
// pay-to-key-hash kernel, the kernel's own script for a pay-to-key one.
// False (logged under "coinstake") for a script the wallet cannot stake;
// whichType: the kernel script's type.
bool StakeOutputScriptOfKernel(const CKeyStore& keystore, const CScript& scriptPubKeyKernel, CKey& key,
                               CScript& scriptPubKeyOut, txnouttype& whichType)
{
    std::vector<valtype> vSolutions;
    if (!Solver(scriptPubKeyKernel, whichType, vSolutions)) {
        LogPrint("coinstake", "CreateCoinStake : failed to parse kernel\n");
        return false;
    }
    LogPrint("coinstake", "CreateCoinStake : parsed kernel type=%d\n", whichType);
    if (whichType != TX_PUBKEY && whichType != TX_PUBKEYHASH) {
        LogPrint("coinstake", "CreateCoinStake : no support for kernel type=%d\n", whichType);
        return false;
    }
    if (whichType == TX_PUBKEYHASH) {
        // A pay-to-key-hash kernel stakes into pay-to-key of its key.
        if (!keystore.GetKey(CKeyID(uint160(vSolutions[0])), key)) {
            LogPrint("coinstake", "CreateCoinStake : failed to get key for kernel type=%d\n", whichType);
            return false;
        }
        scriptPubKeyOut << key.GetPubKey() << OP_CHECKSIG;
        return true;
    }
    const valtype& vchPubKey = vSolutions[0];
    if (!keystore.GetKey(CKeyID(Hash160(vchPubKey.begin(), vchPubKey.end())), key)) {
        LogPrint("coinstake", "CreateCoinStake : failed to get key for kernel type=%d\n", whichType);
        return false;
    }
    const CPubKey pubkey = key.GetPubKey();
    if (pubkey.size() != vchPubKey.size() || !std::equal(pubkey.begin(), pubkey.end(), vchPubKey.begin())) {
        LogPrint("coinstake", "CreateCoinStake : invalid key for kernel type=%d\n", whichType);
        return false;
    }
    scriptPubKeyOut = scriptPubKeyKernel;
    return true;
}

// The kernel search: each selected coin in set order, at the time of txNew
// and up to the search span before it, while pindexPrev stays the best
// block. The first kernel found that the wallet can stake becomes input 0
// and output 1 of txNew (whose time moves back to the kernel's) and its
// record is appended to vwtxPrev. Returns the kernel's value, 0 when none
// was found. scriptPubKeyKernel: the output script of the last kernel found.
int64_t AddStakeKernel(const CKeyStore& keystore, const StakeCoinSet& setCoins, const CBlockIndex* pindexPrev,
                       unsigned int nBits, int64_t nSearchInterval, CTransaction& txNew, CKey& key,
                       CScript& scriptPubKeyKernel, std::vector<const CWalletTx*>& vwtxPrev)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    const int64_t nSearchSpan = std::min(nSearchInterval, nMaxStakeSearchInterval);
    for (const auto& coin : setCoins) {
        if (nSearchInterval <= 0 || pindexPrev != pindexBest)
            continue;
        for (int64_t n = 0; n < nSearchSpan && pindexPrev == pindexBest; n++) {
            boost::this_thread::interruption_point();
            const COutPoint prevout(coin.first->GetHash(), coin.second);
            if (!CheckKernel(pindexPrev, nBits, (unsigned int)(txNew.nTime - n), prevout))
                continue;

            LogPrint("coinstake", "CreateCoinStake : kernel found\n");
            txnouttype whichType;
            CScript scriptPubKeyOut;
            scriptPubKeyKernel = coin.first->vout[coin.second].scriptPubKey;
            if (!StakeOutputScriptOfKernel(keystore, scriptPubKeyKernel, key, scriptPubKeyOut, whichType))
                break; // on to the next coin

            txNew.nTime -= (unsigned int)n;
            txNew.vin.push_back(CTxIn(coin.first->GetHash(), coin.second));
            vwtxPrev.push_back(coin.first);
            txNew.vout.push_back(CTxOut(0, scriptPubKeyOut));
            LogPrint("coinstake", "CreateCoinStake : added kernel type=%d\n", whichType);
            return coin.first->vout[coin.second].nValue;
        }
    }
    return 0;
}

// Adds further selected coins of the kernel's script (or the stake
// output's), never a second output of the kernel's own transaction: small
// and old enough ones, up to the input limit and the offered balance.
void CombineStakeInputs(const StakeCoinSet& setCoins, const CScript& scriptPubKeyKernel, int64_t nOffered,
                        CTransaction& txNew, int64_t& nCredit, std::vector<const CWalletTx*>& vwtxPrev)
{
    for (const auto& coin : setCoins) {
        const CScript& scriptCoin = coin.first->vout[coin.second].scriptPubKey;
        if ((scriptCoin != scriptPubKeyKernel && scriptCoin != txNew.vout[1].scriptPubKey) ||
            coin.first->GetHash() == txNew.vin[0].prevout.hash)
            continue;
        const int64_t nValue = coin.first->vout[coin.second].nValue;
        const int64_t nTimeWeight = GetWeight((int64_t)coin.first->nTime, (int64_t)txNew.nTime);
        if (txNew.vin.size() >= nMaxStakeCombineInputs)
            break;
        if (nCredit + nValue > nOffered)
            break;
        if (nValue >= GetStakeCombineThreshold())
            continue;
        if (nTimeWeight < (int64_t)GetStakeMinAge(txNew.nTime))
            continue;
        txNew.vin.push_back(CTxIn(coin.first->GetHash(), coin.second));
        nCredit += nValue;
        vwtxPrev.push_back(coin.first);
    }
}

// Adds the reward of the coinstake's coin age to nCredit; false when the
// age cannot be computed (logged as an error) or the reward is not positive.
bool AddStakeReward(const CTransaction& txNew, unsigned int nBits, int64_t& nCredit)
{
    CTxDB txdb("r");
    uint64_t nCoinAge = 0;
    if (!txNew.GetCoinAge(txdb, nCoinAge))
        return error("CreateCoinStake : failed to calculate coin age");
    const int64_t nReward = GetProofOfStakeReward((int64_t)nCoinAge, nBits, txNew.nTime);
    if (nReward <= 0)
        return false;
    nCredit += nReward;
    return true;
}

} // namespace

bool CWallet::CreateCoinStake(const CKeyStore& keystore, unsigned int nBits, int64_t nSearchInterval, int64_t nFees,
                              CTransaction& txNew, CKey& key)
{
    // The fees of the block's other transactions stay with the block: the
    // coinstake pays out the staked coins and the reward only.
    (void)nFees;

    // Held from the selection through the signatures: the selected coins are
    // pointers into mapWallet, which chain notifications may change, and the
    // kernel check reads the block tree.
    LOCK2(cs_main, cs_wallet);
    const CBlockIndex* pindexPrev = pindexBest;
    if (pindexPrev == nullptr)
        return false;

    txNew.vin.clear();
    txNew.vout.clear();
    CTxOut marker;
    marker.SetEmpty();
    txNew.vout.push_back(marker);

    const int64_t nBalance = GetBalance();
    const int64_t nReserve = nReserveBalance;
    if (nBalance <= nReserve)
        return false;
    const int64_t nOffered = nBalance - nReserve;

    StakeCoinSet setCoins;
    int64_t nValueIn = 0;
    SelectCoinsForStaking(nOffered, txNew.nTime, setCoins, nValueIn);
    if (setCoins.empty())
        return false;

    std::vector<const CWalletTx*> vwtxPrev;
    CScript scriptPubKeyKernel;
    int64_t nCredit = AddStakeKernel(keystore, setCoins, pindexPrev, nBits, nSearchInterval, txNew, key,
                                     scriptPubKeyKernel, vwtxPrev);
    if (nCredit == 0 || nCredit > nOffered)
        return false;
    CombineStakeInputs(setCoins, scriptPubKeyKernel, nOffered, txNew, nCredit, vwtxPrev);
    if (!AddStakeReward(txNew, nBits, nCredit))
        return false;

    SetCoinStakeOutputs(txNew, nCredit);

    for (unsigned int nIn = 0; nIn < vwtxPrev.size(); nIn++)
        if (!SignSignature(*this, *vwtxPrev[nIn], txNew, nIn))
            return error("CreateCoinStake : failed to sign coinstake");

    if (::GetSerializeSize(txNew, SER_NETWORK, PROTOCOL_VERSION) >= nMaxCoinStakeSize)
        return error("CreateCoinStake : exceeded coinstake size limit");
    return true;
}
