// wallet_balance.cpp - what the wallet's transactions debit and credit, when
// an unconfirmed one is trusted, the balances, the received and sent lists
// and the grouping of addresses (see wallet.h).
#include "wallet.h"

#include "txdb-leveldb.h"

#include <memory>
#include <stdexcept>

// ===========================================================================
// Ownership and sums

bool CWallet::IsMine(const CTxIn& txin) const
{
    LOCK(cs_wallet);
    std::map<uint256, CWalletTx>::const_iterator mi = mapWallet.find(txin.prevout.hash);
    if (mi == mapWallet.end())
        return false;
    const CWalletTx& prev = mi->second;
    return txin.prevout.n < prev.vout.size() && IsMine(prev.vout[txin.prevout.n]);
}

int64_t CWallet::GetDebit(const CTxIn& txin) const
{
    LOCK(cs_wallet);
    std::map<uint256, CWalletTx>::const_iterator mi = mapWallet.find(txin.prevout.hash);
    if (mi == mapWallet.end())
        return 0;
    const CWalletTx& prev = mi->second;
    if (txin.prevout.n < prev.vout.size() && IsMine(prev.vout[txin.prevout.n]))
        return prev.vout[txin.prevout.n].nValue;
    return 0;
}

int64_t CWallet::GetCredit(const CTxOut& txout) const
{
    if (!MoneyRange(txout.nValue))
        throw std::runtime_error("CWallet::GetCredit() : value out of range");
    return IsMine(txout) ? txout.nValue : 0;
}

bool CWallet::IsChange(const CTxOut& txout) const
{
    // An own address that the user never labelled is one the wallet made
    // for itself (a change address of a payment it sent).
    CTxDestination address;
    if (!ExtractDestination(txout.scriptPubKey, address) || !::IsMine(*this, address))
        return false;
    LOCK(cs_wallet);
    return mapAddressBook.count(address) == 0;
}

int64_t CWallet::GetDebit(const CTransaction& tx) const
{
    int64_t nDebit = 0;
    for (const CTxIn& txin : tx.vin) {
        nDebit += GetDebit(txin);
        if (!MoneyRange(nDebit))
            throw std::runtime_error("CWallet::GetDebit() : value out of range");
    }
    return nDebit;
}

int64_t CWallet::GetCredit(const CTransaction& tx) const
{
    int64_t nCredit = 0;
    for (const CTxOut& txout : tx.vout) {
        nCredit += GetCredit(txout);
        if (!MoneyRange(nCredit))
            throw std::runtime_error("CWallet::GetCredit() : value out of range");
    }
    return nCredit;
}

// ===========================================================================
// One record's amounts

namespace {

bool IsImmature(const CMerkleTx& tx) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    return (tx.IsCoinBase() || tx.IsCoinStake()) && tx.GetBlocksToMaturity() > 0;
}

} // namespace

int CWalletTx::GetDepthInMainChain(CBlockIndex*& pindexRet) const
{
    const int nDepth = CMerkleTx::GetDepthInMainChain(pindexRet);
    if (nDepth < 0 && pwallet != nullptr && pwallet->IsHeldPayment(*this))
        return 0;
    return nDepth;
}

int CWalletTx::GetDepthInMainChain() const
{
    CBlockIndex* pindexRet;
    return GetDepthInMainChain(pindexRet);
}

int64_t CWalletTx::GetDebit() const
{
    if (vin.empty())
        return 0;
    if (fDebitCached)
        return nDebitCached;
    nDebitCached = pwallet->GetDebit(*this);
    fDebitCached = true;
    return nDebitCached;
}

int64_t CWalletTx::GetCredit() const
{
    // Generated coins cannot be spent before they mature.
    if (IsImmature(*this))
        return 0;
    if (fCreditCached)
        return nCreditCached;
    nCreditCached = pwallet->GetCredit(*this);
    fCreditCached = true;
    return nCreditCached;
}

int64_t CWalletTx::GetAvailableCredit(bool fUseCache) const
{
    if (IsImmature(*this))
        return 0;
    if (fUseCache && fAvailableCreditCached)
        return nAvailableCreditCached;

    int64_t nCredit = 0;
    for (unsigned int i = 0; i < vout.size(); i++) {
        if (IsSpent(i))
            continue;
        nCredit += pwallet->GetCredit(vout[i]);
        if (!MoneyRange(nCredit))
            throw std::runtime_error("CWalletTx::GetAvailableCredit() : value out of range");
    }
    nAvailableCreditCached = nCredit;
    fAvailableCreditCached = true;
    return nCredit;
}

bool CWalletTx::IsTrusted() const
{
    CTrustMemo memo;
    return IsTrusted(memo);
}

bool CWalletTx::IsTrusted(CTrustMemo& memo) const
{
    // The verdict of one record when it needs none of its ancestors':
    // 1 or 0, else -1 (unconfirmed, pooled and ours: its inputs decide).
    // (A lambda does not carry its caller's lock requirement.)
    auto Own = [](const CWalletTx& wtx) -> int {
        AssertLockHeld(cs_main);
        if (!IsFinalTx(wtx))
            return 0;
        const int nDepth = wtx.GetDepthInMainChain();
        if (nDepth >= 1)
            return 1;
        if (nDepth < 0 || fConfChange || !wtx.IsOwnPayment())
            return 0;
        return -1;
    };
    // Most records decide alone (confirmed, or not the wallet's own
    // pending payment): no walk, no memo.
    const int nOwnVerdict = Own(*this);
    if (nOwnVerdict >= 0)
        return nOwnVerdict == 1;

    LOCK(pwallet->cs_wallet);
    std::unique_ptr<CTxDB> ptxdb; // opened for an input the wallet does not hold

    // Ancestors first, through the wallet's own records and their depths
    // now (a confirmed one ends the walk).
    const std::map<uint256, CWalletTx>& mapWallet = pwallet->mapWallet;
    auto Alone = [&](const CWalletTx& wtx, bool& fTrusted) {
        const int nOwn = Own(wtx);
        fTrusted = nOwn == 1;
        return nOwn >= 0;
    };
    auto FromParents = [&](const CWalletTx& wtx) {
        AssertLockHeld(pwallet->cs_wallet);
        for (const CTxIn& txin : wtx.vin) {
            std::map<uint256, CWalletTx>::const_iterator mi = mapWallet.find(txin.prevout.hash);
            bool fTrusted;
            if (mi != mapWallet.end()) {
                fTrusted = memo[&mi->second];
            } else {
                // Someone else's: trusted only in the main chain.
                if (!ptxdb)
                    ptxdb.reset(new CTxDB("r"));
                fTrusted = ptxdb->ContainsTx(txin.prevout.hash);
            }
            if (!fTrusted)
                return false;
        }
        return true;
    };
    return JudgeAfterParents(mapWallet, *this, memo, Alone, FromParents);
}

void CWalletTx::GetAmounts(std::list<std::pair<CTxDestination, int64_t> >& listReceived,
                           std::list<std::pair<CTxDestination, int64_t> >& listSent, int64_t& nFee,
                           std::string& strSentAccount) const
{
    nFee = 0;
    listReceived.clear();
    listSent.clear();
    strSentAccount = strFromAccount;

    const int64_t nDebit = GetDebit();
    // Only a transaction the wallet paid for has a fee of its own (for a
    // coinstake it comes out negative: minus the reward).
    if (nDebit > 0)
        nFee = nDebit - GetValueOut();

    for (const CTxOut& txout : vout) {
        // The empty first output of a coinstake, and any other.
        if (txout.scriptPubKey.empty())
            continue;

        bool fIsMine;
        if (nDebit > 0) {
            // Change comes back; it is neither sent nor received.
            if (pwallet->IsChange(txout))
                continue;
            fIsMine = pwallet->IsMine(txout);
        } else {
            if (!pwallet->IsMine(txout))
                continue;
            fIsMine = true;
        }

        CTxDestination address;
        if (!ExtractDestination(txout.scriptPubKey, address)) {
            LogPrintf("CWalletTx::GetAmounts: Unknown transaction type found, txid %s\n", GetHash().ToString());
            address = CNoDestination();
        }
        if (nDebit > 0)
            listSent.push_back(std::make_pair(address, txout.nValue));
        if (fIsMine)
            listReceived.push_back(std::make_pair(address, txout.nValue));
    }
}

void CWalletTx::GetAccountAmounts(const std::string& strAccount, int64_t& nReceived, int64_t& nSent,
                                  int64_t& nFee) const
{
    nReceived = nSent = nFee = 0;

    int64_t allFee = 0;
    std::string strSentAccount;
    std::list<std::pair<CTxDestination, int64_t> > listReceived;
    std::list<std::pair<CTxDestination, int64_t> > listSent;
    GetAmounts(listReceived, listSent, allFee, strSentAccount);

    if (strAccount == strSentAccount) {
        for (const auto& s : listSent)
            nSent += s.second;
        nFee = allFee;
    }

    LOCK(pwallet->cs_wallet);
    for (const auto& r : listReceived) {
        std::map<CTxDestination, std::string>::const_iterator mi = pwallet->mapAddressBook.find(r.first);
        if (mi != pwallet->mapAddressBook.end()) {
            if (mi->second == strAccount)
                nReceived += r.second;
        } else if (strAccount.empty()) {
            nReceived += r.second;
        }
    }
}

// ===========================================================================
// Balances

int64_t CWallet::GetBalance() const
{
    int64_t nTotal = 0;
    LOCK2(cs_main, cs_wallet);
    CTrustMemo memo;
    for (const auto& item : mapWallet) {
        const CWalletTx& wtx = item.second;
        if (wtx.IsTrusted(memo))
            nTotal += wtx.GetAvailableCredit();
    }
    return nTotal;
}

int64_t CWallet::GetUnconfirmedBalance() const
{
    int64_t nTotal = 0;
    LOCK2(cs_main, cs_wallet);
    CTrustMemo memo;
    for (const auto& item : mapWallet) {
        const CWalletTx& wtx = item.second;
        if (!IsFinalTx(wtx) || (!wtx.IsTrusted(memo) && wtx.GetDepthInMainChain() == 0))
            nTotal += wtx.GetAvailableCredit();
    }
    return nTotal;
}

namespace {

// The credit of the wallet's generating transactions of one kind that are
// in the main chain and still maturing.
int64_t MaturingCredit(const CWallet& wallet, bool fCoinStake)
{
    int64_t nTotal = 0;
    LOCK2(cs_main, wallet.cs_wallet);
    for (const auto& item : wallet.mapWallet) {
        const CWalletTx& wtx = item.second;
        if ((fCoinStake ? wtx.IsCoinStake() : wtx.IsCoinBase()) && wtx.GetBlocksToMaturity() > 0 &&
            wtx.GetDepthInMainChain() > 0)
            nTotal += wallet.GetCredit(wtx);
    }
    return nTotal;
}

} // namespace

int64_t CWallet::GetImmatureBalance() const
{
    return MaturingCredit(*this, false);
}

int64_t CWallet::GetNewMint() const
{
    return MaturingCredit(*this, false);
}

int64_t CWallet::GetStake() const
{
    return MaturingCredit(*this, true);
}

// ===========================================================================
// Addresses

std::map<CTxDestination, int64_t> CWallet::GetAddressBalances()
{
    std::map<CTxDestination, int64_t> balances;
    LOCK(cs_wallet);
    CTrustMemo memo;
    for (const auto& item : mapWallet) {
        const CWalletTx& wtx = item.second;
        if (!IsFinalTx(wtx) || !wtx.IsTrusted(memo))
            continue;
        if (IsImmature(wtx))
            continue;
        if (wtx.GetDepthInMainChain() < (wtx.IsOwnPayment() ? 0 : 1))
            continue;
        for (unsigned int i = 0; i < wtx.vout.size(); i++) {
            CTxDestination address;
            if (!IsMine(wtx.vout[i]) || !ExtractDestination(wtx.vout[i].scriptPubKey, address))
                continue;
            // An address whose coins are all spent is listed with 0.
            balances[address] += wtx.IsSpent(i) ? 0 : wtx.vout[i].nValue;
        }
    }
    return balances;
}

std::set<std::set<CTxDestination> > CWallet::GetAddressGroupings()
{
    AssertLockHeld(cs_wallet);

    // Groups of addresses that one transaction shows to belong together.
    std::set<std::set<CTxDestination> > groupings;
    for (const auto& item : mapWallet) {
        const CWalletTx& wtx = item.second;
        if (!wtx.vin.empty() && IsMine(wtx.vin[0])) {
            // The addresses spent together, with the change they got back.
            std::set<CTxDestination> grouping;
            for (const CTxIn& txin : wtx.vin) {
                std::map<uint256, CWalletTx>::const_iterator mi = mapWallet.find(txin.prevout.hash);
                if (mi == mapWallet.end() || txin.prevout.n >= mi->second.vout.size())
                    continue;
                CTxDestination address;
                if (ExtractDestination(mi->second.vout[txin.prevout.n].scriptPubKey, address))
                    grouping.insert(address);
            }
            for (const CTxOut& txout : wtx.vout) {
                CTxDestination address;
                if (IsChange(txout) && ExtractDestination(txout.scriptPubKey, address))
                    grouping.insert(address);
            }
            groupings.insert(grouping);
        }
        // Every address of ours stands in a group of its own too.
        for (const CTxOut& txout : wtx.vout) {
            CTxDestination address;
            if (IsMine(txout) && ExtractDestination(txout.scriptPubKey, address))
                groupings.insert(std::set<CTxDestination>{address});
        }
    }

    // Groups that share an address merge, until none do.
    std::set<std::shared_ptr<std::set<CTxDestination> > > setMerged;
    std::map<CTxDestination, std::shared_ptr<std::set<CTxDestination> > > mapGroupOf;
    for (const std::set<CTxDestination>& grouping : groupings) {
        auto merged = std::make_shared<std::set<CTxDestination> >(grouping);
        for (const CTxDestination& address : grouping) {
            auto it = mapGroupOf.find(address);
            if (it == mapGroupOf.end() || it->second == merged)
                continue;
            std::shared_ptr<std::set<CTxDestination> > hit = it->second;
            merged->insert(hit->begin(), hit->end());
            setMerged.erase(hit);
        }
        setMerged.insert(merged);
        for (const CTxDestination& address : *merged)
            mapGroupOf[address] = merged;
    }

    std::set<std::set<CTxDestination> > ret;
    for (const auto& pgroup : setMerged)
        ret.insert(*pgroup);
    return ret;
}
