// wallet_chain.cpp - the wallet's transactions: adding and merging records,
// spent flags, the chain's notifications, rescans, re-acceptance, the repair
// of spent flags and the rebroadcast of unconfirmed transactions (see
// wallet.h).
#include "wallet.h"

#include "net.h"
#include "timedata.h"
#include "txdb-leveldb.h"
#include "txmempool.h"
#include "walletdb.h"

#include <algorithm>
#include <limits>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include <boost/algorithm/string/replace.hpp>
#include <boost/thread/thread.hpp>

CResendTimer resendTimer;

// ===========================================================================
// CWalletTx

bool CWalletTx::IsSpent(unsigned int nOut) const
{
    if (nOut >= vout.size())
        throw std::runtime_error("CWalletTx::IsSpent() : nOut out of range");
    if (nOut >= vfSpent.size())
        return false;
    return vfSpent[nOut] != 0;
}

void CWalletTx::MarkSpent(unsigned int nOut)
{
    if (nOut >= vout.size())
        throw std::runtime_error("CWalletTx::MarkSpent() : nOut out of range");
    vfSpent.resize(vout.size());
    if (!vfSpent[nOut]) {
        vfSpent[nOut] = true;
        fAvailableCreditCached = false;
        NoteChange();
    }
}

void CWalletTx::MarkUnspent(unsigned int nOut)
{
    if (nOut >= vout.size())
        throw std::runtime_error("CWalletTx::MarkUnspent() : nOut out of range");
    vfSpent.resize(vout.size());
    if (vfSpent[nOut]) {
        vfSpent[nOut] = false;
        fAvailableCreditCached = false;
        NoteChange();
    }
}

bool CWalletTx::UpdateSpent(const std::vector<char>& vfNewSpent)
{
    bool fReturn = false;
    for (unsigned int i = 0; i < vfNewSpent.size(); i++) {
        if (i == vfSpent.size())
            break;
        if (vfNewSpent[i] && !vfSpent[i]) {
            vfSpent[i] = true;
            fReturn = true;
            fAvailableCreditCached = false;
            NoteChange();
        }
    }
    return fReturn;
}

int64_t CWalletTx::GetTxTime() const
{
    return nTimeSmart ? int64_t(nTimeSmart) : int64_t(nTimeReceived);
}

int CWalletTx::GetRequestCount() const
{
    LOCK(pwallet->cs_wallet);
    const std::map<uint256, int>& mapRequestCount = pwallet->mapRequestCount;
    if (IsCoinBase() || IsCoinStake()) {
        // Peers ask for the block, not for its generating transaction.
        if (hashBlock == 0)
            return -1;
        std::map<uint256, int>::const_iterator mi = mapRequestCount.find(hashBlock);
        return mi == mapRequestCount.end() ? -1 : mi->second;
    }
    std::map<uint256, int>::const_iterator mi = mapRequestCount.find(GetHash());
    if (mi == mapRequestCount.end())
        return -1;
    int nRequests = mi->second;
    // Not asked for, but in a block: peers asked for the block, or at least
    // had it from someone.
    if (nRequests == 0 && hashBlock != 0) {
        std::map<uint256, int>::const_iterator mib = mapRequestCount.find(hashBlock);
        nRequests = mib == mapRequestCount.end() ? 1 : mib->second;
    }
    return nRequests;
}

void CWalletTx::AddSupportingTransactions(CTxDB& txdb)
{
    vtxPrev.clear();

    // Ancestors this deep are in every peer's chain.
    const int COPY_DEPTH = 3;
    if (SetMerkleBranch() < COPY_DEPTH) {
        std::vector<uint256> vWorkQueue;
        for (const CTxIn& txin : vin)
            vWorkQueue.push_back(txin.prevout.hash);

        LOCK(pwallet->cs_wallet);
        std::set<uint256> setAlreadyDone;
        for (unsigned int i = 0; i < vWorkQueue.size(); i++) {
            const uint256 hash = vWorkQueue[i];
            if (!setAlreadyDone.insert(hash).second)
                continue;
            // An ancestor the wallet holds is offered and relayed as a
            // record of its own; a copy here would make every payment on
            // pending change carry the whole chain before it.
            if (pwallet->mapWallet.count(hash))
                continue;

            CMerkleTx tx;
            if (!txdb.ReadDiskTx(hash, tx)) {
                LogPrintf("ERROR: AddSupportingTransactions() : unsupported transaction\n");
                continue;
            }

            const int nDepth = tx.SetMerkleBranch();
            vtxPrev.push_back(tx);
            if (nDepth < COPY_DEPTH) {
                for (const CTxIn& txin : tx.vin)
                    vWorkQueue.push_back(txin.prevout.hash);
            }
        }
    }

    // The oldest ancestors first, as a peer accepts them.
    std::reverse(vtxPrev.begin(), vtxPrev.end());
}

bool CWalletTx::WriteToDisk()
{
    if (!pwallet->fFileBacked)
        return true;
    if (CWalletDB* pwalletdb = pwallet->GroupedWalletDB())
        return pwalletdb->WriteTx(GetHash(), *this);
    return CWalletDB(pwallet->strWalletFile).WriteTx(GetHash(), *this);
}

// A chain event's spent-flag write that the file refused. Memory keeps the
// new flag, and the record is written whole (flags included) at its next
// change. Until then the file holds the old flag, which the next start
// derives again: ReacceptWalletTransactions marks what the transaction index
// shows spent, gives back what no known transaction spends, and offers the
// wallet's pending payments to the pool, whose acceptance marks their
// inputs spent again. So nothing is lost by running on, and the node logs it.
static void LogSpentFlagsNotWritten(const char* pszWhere, const CWalletTx& wtx)
{
    LogPrintf("ERROR: %s : the spent flags of %s could not be written to the wallet file; they stay in memory "
              "and are derived again at the next start\n",
              pszWhere, wtx.GetHash().ToString());
}

bool CWalletTx::AcceptWalletTransaction(CTxDB& txdb, PoolRefusal* pRefusal)
{
    // Supporting transactions first, so that this one finds its inputs.
    // Each is offered as a copy: acceptance may raise the copy's score, and
    // the record's vtxPrev stays as it is.
    for (const CMerkleTx& txPrev : vtxPrev) {
        if (txPrev.IsCoinBase() || txPrev.IsCoinStake())
            continue;
        const uint256 hash = txPrev.GetHash();
        // A copy of a record the wallet holds (files of older code carry
        // them): the wallet offers that record itself, unless it is dead.
        if (pwallet != nullptr) {
            LOCK(pwallet->cs_wallet);
            if (pwallet->mapWallet.count(hash))
                continue;
        }
        if (!mempool.exists(hash) && !txdb.ContainsTx(hash)) {
            CTransaction tx(txPrev);
            ::AcceptToMemoryPool(mempool, tx, false, nullptr);
        }
    }
    return ::AcceptToMemoryPool(mempool, *this, false, nullptr, KnownPrevTx(), pRefusal);
}

bool CWalletTx::AcceptWalletTransaction()
{
    CTxDB txdb("r");
    return AcceptWalletTransaction(txdb);
}

void CWalletTx::RelayWalletTransaction(CTxDB& txdb)
{
    for (const CMerkleTx& tx : vtxPrev) {
        if (tx.IsCoinBase() || tx.IsCoinStake())
            continue;
        const uint256 hash = tx.GetHash();
        // The wallet relays its own records itself (never a dead one); a
        // copy that the pool does not hold is not one a peer can take.
        if (pwallet != nullptr) {
            LOCK(pwallet->cs_wallet);
            if (pwallet->mapWallet.count(hash))
                continue;
        }
        if (mempool.exists(hash) && !txdb.ContainsTx(hash))
            RelayTransaction(static_cast<const CTransaction&>(tx), hash);
    }
    if (IsCoinBase() || IsCoinStake())
        return;
    const uint256 hash = GetHash();
    if (mempool.exists(hash)) {
        LogPrintf("Relaying wtx %s\n", hash.ToString());
        RelayTransaction(static_cast<const CTransaction&>(*this), hash);
    }
}

void CWalletTx::RelayWalletTransaction()
{
    CTxDB txdb("r");
    RelayWalletTransaction(txdb);
}

// ===========================================================================
// Adding and merging

int64_t CWallet::IncOrderPosNext(CWalletDB* pwalletdb)
{
    AssertLockHeld(cs_wallet);
    // The counter in memory moves on even when the write fails: memory
    // ahead of the file leaves a gap, never a position handed out twice.
    const int64_t nRet = nOrderPosNext++;
    if (pwalletdb == nullptr)
        pwalletdb = GroupedWalletDB();
    const bool fWritten = pwalletdb ? pwalletdb->WriteOrderPosNext(nOrderPosNext)
                                    : !fFileBacked || CWalletDB(strWalletFile).WriteOrderPosNext(nOrderPosNext);
    if (!fWritten)
        throw std::runtime_error("IncOrderPosNext() : writing the next order position failed");
    return nRet;
}

void CWallet::ListAccountingEntries(const std::string& strAccount, std::list<CAccountingEntry>& acentries)
{
    AssertLockHeld(cs_wallet);
    acentries.clear();
    // Through this thread's write group when one is open: a handle of its
    // own would checkpoint the environment at its close, once per record
    // a block or a rescan adds.
    if (CWalletDB* pwalletdb = GroupedWalletDB())
        pwalletdb->ListAccountCreditDebit(strAccount, acentries);
    else if (fFileBacked)
        CWalletDB(strWalletFile).ListAccountCreditDebit(strAccount, acentries);
}

TxItems CWallet::OrderedTxItems(std::list<CAccountingEntry>& acentries, const std::string& strAccount)
{
    AssertLockHeld(cs_wallet);
    TxItems txOrdered;
    for (auto& item : mapWallet) {
        CWalletTx* pwtx = &item.second;
        txOrdered.insert(std::make_pair(pwtx->nOrderPos, std::make_pair(pwtx, static_cast<CAccountingEntry*>(nullptr))));
    }
    ListAccountingEntries(strAccount, acentries);
    for (CAccountingEntry& entry : acentries)
        txOrdered.insert(std::make_pair(entry.nOrderPos, std::make_pair(static_cast<CWalletTx*>(nullptr), &entry)));
    return txOrdered;
}

bool CWallet::AddToWallet(const CWalletTx& wtxIn)
{
    const uint256 hash = wtxIn.GetHash();
    LOCK(cs_wallet);

    std::pair<std::map<uint256, CWalletTx>::iterator, bool> ret = mapWallet.insert(std::make_pair(hash, wtxIn));
    CWalletTx& wtx = ret.first->second;
    wtx.BindWallet(this);
    const bool fInsertedNew = ret.second;
    if (fInsertedNew) {
        // One spent flag per output from the first write on: a later
        // change of flags never has to grow the record first.
        wtx.vfSpent.resize(wtx.vout.size());
        // A transaction that spends the wallet's coins was made with its
        // keys (a raw payment it signed, too): it is the wallet's own
        // payment for good, also once a salvage has lost those keys and
        // the debit can no longer tell (IsOwnPayment).
        if (!wtx.fFromMe && !wtx.IsCoinStake() && wtx.IsFromMe())
            wtx.fFromMe = true;
        wtx.nTimeReceived = static_cast<unsigned int>(GetAdjustedTime());
        try {
            wtx.nOrderPos = IncOrderPosNext();
        } catch (const std::runtime_error& e) {
            // As a record that cannot be written: the wallet does not take it.
            LogPrintf("AddToWallet() : %s\n", e.what());
            mapWallet.erase(ret.first);
            return false;
        }
        OrderIndexAdd(wtx);
        wtx.nTimeSmart = wtx.nTimeReceived;
        if (wtxIn.hashBlock != 0) {
            BlockMap::const_iterator mi = mapBlockIndex.find(wtxIn.hashBlock);
            if (mi != mapBlockIndex.end())
                wtx.nTimeSmart = SmartTime(wtx, mi->second->nTime);
            else
                LogPrintf("AddToWallet() : found %s in block %s not in index\n", hash.ToString(),
                          wtxIn.hashBlock.ToString());
        }
    }

    bool fUpdated = false;
    if (!fInsertedNew) {
        // What the chain learnt about the transaction; the record's own
        // fields (times, position, notes, account) stay.
        if (wtxIn.hashBlock != 0 && wtxIn.hashBlock != wtx.hashBlock) {
            wtx.hashBlock = wtxIn.hashBlock;
            wtx.fMerkleVerified = false;
            fUpdated = true;
        }
        if (wtxIn.nIndex != -1 && (wtxIn.vMerkleBranch != wtx.vMerkleBranch || wtxIn.nIndex != wtx.nIndex)) {
            wtx.vMerkleBranch = wtxIn.vMerkleBranch;
            wtx.nIndex = wtxIn.nIndex;
            wtx.fMerkleVerified = false;
            fUpdated = true;
        }
        // In a block of the main chain again: when a block of it left the
        // best chain no longer orders its offers.
        if (wtxIn.hashBlock != 0 && wtx.nTrustLeft != 0) {
            wtx.nTrustLeft = 0;
            fUpdated = true;
        }
        if (wtxIn.fFromMe && wtxIn.fFromMe != wtx.fFromMe) {
            wtx.fFromMe = wtxIn.fFromMe;
            fUpdated = true;
        }
        fUpdated |= wtx.UpdateSpent(wtxIn.vfSpent);
    }

    LogPrintf("AddToWallet %s  %s%s\n", hash.ToString(), fInsertedNew ? "new" : "", fUpdated ? "update" : "");
    // Its state is judged at the next settling.
    setTxUnsettled.insert(hash);

    if ((fInsertedNew || fUpdated) && !wtx.WriteToDisk())
        return false;

    // A payment to the default key: that key is known to others now, so
    // the next one is taken from the pool. Once per record, however many
    // of its outputs pay the key: a new key per output made a payment of n
    // outputs cost n keys and their writes.
    if (!fHaveGUI && vchDefaultKey.IsValid()) {
        CScript scriptDefaultKey;
        scriptDefaultKey.SetDestination(vchDefaultKey.GetID());
        for (const CTxOut& txout : wtx.vout) {
            if (txout.scriptPubKey != scriptDefaultKey)
                continue;
            try {
                // Labelled before it becomes the default key: a label the
                // file refuses leaves the old key in place.
                CPubKey newDefaultKey;
                if (GetKeyFromPool(newDefaultKey)) {
                    if (!SetAddressBookName(newDefaultKey.GetID(), ""))
                        throw std::runtime_error("writing the new key's address book entry failed");
                    if (!SetDefaultKey(newDefaultKey))
                        throw std::runtime_error("writing the new default key failed");
                }
            } catch (const std::exception& e) {
                // A pool that cannot be read, topped up or kept, or a label
                // the file refuses, keeps the old default key; the
                // transaction is in the wallet either way.
                LogPrintf("AddToWallet() : the default key stays: %s\n", e.what());
            }
            break;
        }
    }

    WalletUpdateSpent(wtx, wtxIn.hashBlock != 0);

    NotifyTransactionChanged(this, hash, fInsertedNew ? CT_NEW : CT_UPDATED);

    std::string strCmd = GetArg("-walletnotify", "");
    if (!strCmd.empty()) {
        boost::replace_all(strCmd, "%s", hash.GetHex());
        boost::thread t(runCommand, strCmd);
        t.detach();
    }
    return true;
}

bool CWallet::IsMine(const CTransaction& tx) const
{
    for (const CTxOut& txout : tx.vout) {
        if (IsMine(txout) && txout.nValue >= nMinimumInputValue)
            return true;
    }
    return false;
}

bool CWallet::AddToWalletIfInvolvingMe(const CTransaction& tx, const CBlock* pblock, bool fUpdate)
{
    const uint256 hash = tx.GetHash();
    LOCK(cs_wallet);
    const bool fExisted = mapWallet.count(hash) != 0;
    if (fExisted && !fUpdate)
        return false;
    if (fExisted || IsMine(tx) || IsFromMe(tx)) {
        CWalletTx wtx(this, tx);
        if (pblock)
            wtx.SetMerkleBranch(pblock);
        return AddToWallet(wtx);
    }
    WalletUpdateSpent(tx);
    return false;
}

void CWallet::WalletUpdateSpent(const CTransaction& tx, bool fBlock)
{
    LOCK(cs_wallet);
    // Every flag of a record is set before the record is written, once: a
    // transaction that spends many outputs of one record, or confirms many
    // outputs of its own, writes that record once, not once per output
    // (which let a payment of n outputs write n copies of itself to the
    // log). The notifications follow the writes, as many as before.
    std::vector<CWalletTx*> vChanged;
    std::vector<uint256> vNotify;
    for (const CTxIn& txin : tx.vin) {
        std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(txin.prevout.hash);
        if (mi == mapWallet.end())
            continue;
        CWalletTx& wtx = mi->second;
        if (txin.prevout.n >= wtx.vout.size()) {
            LogPrintf("WalletUpdateSpent: bad wtx %s\n", wtx.GetHash().ToString());
        } else if (!wtx.IsSpent(txin.prevout.n) && IsMine(wtx.vout[txin.prevout.n])) {
            LogPrintf("WalletUpdateSpent found spent coin %s QXV %s\n", FormatMoney(wtx.GetCredit()),
                      wtx.GetHash().ToString());
            wtx.MarkSpent(txin.prevout.n);
            if (std::find(vChanged.begin(), vChanged.end(), &wtx) == vChanged.end())
                vChanged.push_back(&wtx);
            vNotify.push_back(txin.prevout.hash);
        }
    }
    // The spender is in a block (the index shows it) or is a payment of the
    // wallet that the next start offers to the pool again: a lost flag comes
    // back.
    for (CWalletTx* pwtx : vChanged) {
        if (!pwtx->WriteToDisk())
            LogSpentFlagsNotWritten("WalletUpdateSpent()", *pwtx);
    }
    for (const uint256& hashSpent : vNotify)
        NotifyTransactionChanged(this, hashSpent, CT_UPDATED);

    if (fBlock) {
        // A transaction confirmed in a block: its own outputs of the wallet
        // count as unspent again (a spend seen earlier is marked anew when
        // it arrives in a block in turn), except those that a known
        // transaction spends, and those that a pending one spends are
        // marked. Pending change that a payment in the pool spends stays
        // spent: the next payment would pick it and be refused.
        const uint256 hash = tx.GetHash();
        std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(hash);
        if (mi == mapWallet.end())
            return;
        CWalletTx& wtx = mi->second;
        std::unique_ptr<CTxDB> ptxdb;
        bool fChanged = false;
        size_t nNotify = 0;
        for (unsigned int i = 0; i < tx.vout.size(); i++) {
            if (IsMine(tx.vout[i])) {
                if (wtx.IsSpent(i)) {
                    if (!ptxdb)
                        ptxdb.reset(new CTxDB("r"));
                    if (HasKnownSpender(COutPoint(hash, i), *ptxdb))
                        continue;
                    wtx.MarkUnspent(i);
                    fChanged = true;
                } else if (HasRecordedPendingSpender(COutPoint(hash, i))) {
                    // Found after its spender (a rescan for keys an unlock
                    // proved): the pooled or held spender marks it now.
                    wtx.MarkSpent(i);
                    fChanged = true;
                }
                nNotify++;
            }
        }
        // No known transaction spends them: the next start gives a stale
        // spent flag back as well.
        if (fChanged && !wtx.WriteToDisk())
            LogSpentFlagsNotWritten("WalletUpdateSpent()", wtx);
        for (size_t n = 0; n < nNotify; n++)
            NotifyTransactionChanged(this, hash, CT_UPDATED);
    }
}

// ===========================================================================
// The records' chain state

void CWallet::ForgetTxInMemory(std::map<uint256, CWalletTx>::iterator it)
{
    AssertLockHeld(cs_wallet);
    OrderIndexRemove(it->second);
    SetOutside(it->second, false);
    setTxUnsettled.erase(it->first);
    setTxDead.erase(it->first);
    mapPoolMark.erase(it->first);
    mapWallet.erase(it);
}

void CWallet::LoadPoolMark(const uint256& hash, const CPoolMark& mark)
{
    LOCK(cs_wallet);
    // A state this code does not know orders nothing.
    if (mark.nState != CPoolMark::POOLED && mark.nState != CPoolMark::SHUT_OUT)
        return;
    mapPoolMark[hash] = mark;
    if (mark.nState == CPoolMark::POOLED && mark.nSeq >= nPoolSeqNext)
        nPoolSeqNext = mark.nSeq + 1;
}

bool CWallet::GetPoolMark(const uint256& hash, CPoolMark& mark) const
{
    LOCK(cs_wallet);
    std::map<uint256, CPoolMark>::const_iterator it = mapPoolMark.find(hash);
    if (it == mapPoolMark.end())
        return false;
    mark = it->second;
    return true;
}

void CWallet::SetPoolMark(const uint256& hash, const CPoolMark* pmark)
{
    AssertLockHeld(cs_wallet);
    if (pmark != nullptr)
        mapPoolMark[hash] = *pmark;
    else
        mapPoolMark.erase(hash);
    if (!fFileBacked)
        return;
    bool fOk = false;
    try {
        CWalletDB* pwalletdb = GroupedWalletDB();
        std::unique_ptr<CWalletDB> pown;
        if (pwalletdb == nullptr) {
            pown.reset(new CWalletDB(strWalletFile));
            pwalletdb = pown.get();
        }
        fOk = pmark != nullptr ? pwalletdb->WritePoolMark(hash, *pmark) : pwalletdb->ErasePoolMark(hash);
    } catch (const std::exception& e) {
        LogPrintf("ERROR: SetPoolMark() : %s\n", e.what());
    }
    if (!fOk)
        LogPrintf("ERROR: the pool mark of %s could not be written to the wallet file; the next start offers it by "
                  "its place in the wallet\n",
                  hash.ToString());
}

void CWallet::MarkPooled(const uint256& hash)
{
    AssertLockHeld(cs_wallet);
    // A record marked pooled that enters the pool again did not leave it
    // for anything but a restart (a block, a death, a refusal change the
    // mark): its place in the order stays, and nothing is written.
    std::map<uint256, CPoolMark>::const_iterator it = mapPoolMark.find(hash);
    if (it != mapPoolMark.end() && it->second.nState == CPoolMark::POOLED)
        return;
    CPoolMark mark;
    mark.nState = CPoolMark::POOLED;
    mark.nSeq = nPoolSeqNext++;
    SetPoolMark(hash, &mark);
}

void CWallet::MarkShutOut(const uint256& hash, const uint256& hashBy)
{
    AssertLockHeld(cs_wallet);
    std::map<uint256, CPoolMark>::const_iterator it = mapPoolMark.find(hash);
    if (it != mapPoolMark.end() && it->second.nState == CPoolMark::SHUT_OUT && it->second.hashBy == hashBy)
        return;
    CPoolMark mark;
    mark.nState = CPoolMark::SHUT_OUT;
    mark.hashBy = hashBy;
    SetPoolMark(hash, &mark);
}

bool CWallet::IsTxDead(const uint256& hash) const
{
    LOCK(cs_wallet);
    return setTxDead.count(hash) != 0;
}

bool CWallet::IsTxParked(const uint256& hash) const
{
    LOCK(cs_wallet);
    return setTxParked.count(hash) != 0;
}

bool CWallet::HasPendingSpender(const COutPoint& outpoint, const std::set<uint256>* psetDead) const
{
    AssertLockHeld(cs_wallet);
    const std::set<uint256>& setDead = psetDead ? *psetDead : setTxDead;
    {
        LOCK(mempool.cs);
        std::map<COutPoint, CInPoint>::const_iterator it = mempool.mapNextTx.find(outpoint);
        if (it != mempool.mapNextTx.end() && !setDead.count(it->second.ptx->GetHash()))
            return true;
    }
    // A record the pool refused without a conflict still spends its coins;
    // one shut out by a conflict, or not offered yet, spends nothing.
    std::map<COutPoint, uint256>::const_iterator it = mapHeldSpends.find(outpoint);
    return it != mapHeldSpends.end() && !setDead.count(it->second);
}

bool CWallet::HasRecordedPendingSpender(const COutPoint& outpoint) const
{
    AssertLockHeld(cs_wallet);
    {
        LOCK(mempool.cs);
        std::map<COutPoint, CInPoint>::const_iterator it = mempool.mapNextTx.find(outpoint);
        if (it != mempool.mapNextTx.end()) {
            const uint256 hashSpender = it->second.ptx->GetHash();
            return mapWallet.count(hashSpender) > 0 && !setTxDead.count(hashSpender);
        }
    }
    // Held spends are the wallet's own records.
    return HasPendingSpender(outpoint);
}

bool CWallet::IsHeldPayment(const CWalletTx& wtx) const
{
    LOCK(cs_wallet);
    std::map<uint256, COutside>::const_iterator it = mapTxOutside.find(wtx.GetHash());
    return it != mapTxOutside.end() && it->second.fHolds && wtx.IsOwnPayment();
}

bool CWallet::SetOutside(const CWalletTx& wtx, bool fOutside, const COutside& outside)
{
    AssertLockHeld(cs_wallet);
    const uint256 hash = wtx.GetHash();
    std::map<uint256, COutside>::iterator it = mapTxOutside.find(hash);
    if (it != mapTxOutside.end() && fOutside && it->second.fHolds == outside.fHolds &&
        it->second.fParked == outside.fParked && it->second.pszWhy == outside.pszWhy &&
        it->second.strRule == outside.strRule && it->second.hashBy == outside.hashBy)
        return false;
    if (it == mapTxOutside.end() && !fOutside)
        return false;
    const bool fHeldBefore = it != mapTxOutside.end() && it->second.fHolds;
    const bool fHeldAfter = fOutside && outside.fHolds;
    if (fHeldBefore != fHeldAfter) {
        for (const CTxIn& txin : wtx.vin) {
            if (fHeldAfter) {
                mapHeldSpends[txin.prevout] = hash;
            } else {
                std::map<COutPoint, uint256>::iterator is = mapHeldSpends.find(txin.prevout);
                if (is != mapHeldSpends.end() && is->second == hash)
                    mapHeldSpends.erase(is);
            }
        }
    }
    if (fOutside && outside.fParked) {
        setTxParked.insert(hash);
    } else if (setTxParked.erase(hash) != 0) {
        // Judged again from now on, as every record not known confirmed.
        setTxUnsettled.insert(hash);
    }
    if (fOutside)
        mapTxOutside[hash] = outside;
    else
        mapTxOutside.erase(it);
    return true;
}

void CWallet::WakeParked()
{
    AssertLockHeld(cs_wallet);
    for (const uint256& hash : setTxParked) {
        setTxUnsettled.insert(hash);
        std::map<uint256, COutside>::iterator it = mapTxOutside.find(hash);
        if (it != mapTxOutside.end())
            it->second.fParked = false;
    }
    setTxParked.clear();
    setParkedParents.clear();
    fWakeParked = false;
}

void CWallet::NoteForParked(const CTransaction& tx, bool fConnect)
{
    AssertLockHeld(cs_wallet);
    const uint256 hash = tx.GetHash();
    // A record taken into the pool or a block is outside no more: the pool
    // or the chain spends its coins now.
    if (fConnect && !mapTxOutside.empty()) {
        std::map<uint256, CWalletTx>::const_iterator mi = mapWallet.find(hash);
        if (mi != mapWallet.end())
            SetOutside(mi->second, false);
    }
    if (setTxParked.empty() || fWakeParked)
        return;
    if (!fConnect || setParkedParents.count(hash)) {
        fWakeParked = true;
        return;
    }
    for (const CTxIn& txin : tx.vin) {
        std::map<COutPoint, uint256>::const_iterator it = mapHeldSpends.find(txin.prevout);
        if (it != mapHeldSpends.end() && it->second != hash) {
            fWakeParked = true;
            return;
        }
    }
}

bool CWallet::HasKnownSpender(const COutPoint& outpoint, CTxDB& txdb, const std::set<uint256>* psetDead) const
{
    CTxIndex txindex;
    if (txdb.ReadTxIndex(outpoint.hash, txindex) && outpoint.n < txindex.vSpent.size() &&
        !txindex.vSpent[outpoint.n].IsNull())
        return true;
    return HasPendingSpender(outpoint, psetDead);
}

CWallet::TxState CWallet::GetTxState(const CWalletTx& wtxRoot, CTxStateMemo& memo, CTxDB& txdb) const
{
    AssertLockHeld(cs_wallet);
    // Each verdict needs those of the records it spends from first.
    // (A lambda does not carry its caller's lock requirement.)
    auto Alone = [&](const CWalletTx& wtx, TxState& state) {
        AssertLockHeld(cs_main);
        // The chain's and the pool's depth: a held record is judged by its
        // inputs as any other outside the pool.
        const int nDepth = wtx.CMerkleTx::GetDepthInMainChain();
        if (nDepth >= 1 || txdb.ContainsTx(wtx.GetHash())) {
            // In the main chain (its record may not have heard of the
            // block yet).
            state = TX_CONFIRMED;
            return true;
        }
        if (wtx.IsCoinBase() || wtx.IsCoinStake()) {
            // A generated transaction exists only in its block.
            state = TX_DEAD;
            return true;
        }
        if (nDepth == 0) {
            // Pooled: the pool holds nothing the main chain contradicts.
            state = TX_PENDING;
            return true;
        }
        return false;
    };
    // Neither in the chain nor in the pool: dead when an input spends a
    // dead record, or an output that the main chain spends (the spender is
    // another transaction, as this one is not in the chain) or does not
    // have. An input spending a pending record, a pooled transaction or
    // one nobody here knows proves nothing.
    auto FromParents = [&](const CWalletTx& wtx) {
        AssertLockHeld(cs_wallet);
        for (const CTxIn& txin : wtx.vin) {
            std::map<uint256, CWalletTx>::const_iterator mi = mapWallet.find(txin.prevout.hash);
            if (mi != mapWallet.end() && memo[&mi->second] == TX_DEAD)
                return TX_DEAD;
            CTxIndex txindex;
            if (txdb.ReadTxIndex(txin.prevout.hash, txindex) &&
                (txin.prevout.n >= txindex.vSpent.size() || !txindex.vSpent[txin.prevout.n].IsNull()))
                return TX_DEAD;
        }
        return TX_PENDING;
    };
    return JudgeAfterParents(mapWallet, wtxRoot, memo, Alone, FromParents);
}

void CWallet::SettleTransactions()
{
    AssertLockHeld(cs_main);
    LOCK(cs_wallet);
    CTxDB txdb("r");
    CTxStateMemo memo;
    if (fWakeParked)
        WakeParked();
    // A block connection never revives a dead record: while the chain only
    // grew, the known dead stay so, for their descendants too.
    if (!fChainWentBack) {
        for (const uint256& hash : setTxDead) {
            std::map<uint256, CWalletTx>::const_iterator mi = mapWallet.find(hash);
            if (mi != mapWallet.end())
                memo[&mi->second] = TX_DEAD;
        }
    }

    std::vector<const CWalletTx*> vChanged;
    // A record whose state changed may decide a parked one's (its parent
    // died): the parked ones are judged too then, in a second round.
    for (int nRound = 0; nRound < 2; nRound++) {
        const size_t nChangedBefore = vChanged.size();
        for (std::set<uint256>::iterator it = setTxUnsettled.begin(); it != setTxUnsettled.end();) {
            std::map<uint256, CWalletTx>::const_iterator mi = mapWallet.find(*it);
            if (mi == mapWallet.end()) {
                it = setTxUnsettled.erase(it);
                continue;
            }
            const TxState state = GetTxState(mi->second, memo, txdb);
            const bool fDead = state == TX_DEAD;
            if (fDead != (setTxDead.count(*it) != 0)) {
                vChanged.push_back(&mi->second);
                if (fDead)
                    setTxDead.insert(*it);
                else
                    setTxDead.erase(*it);
                LogPrintf("SettleTransactions() : %s is %s\n", it->ToString(), fDead ? "dead" : "pending again");
            }
            // Dead or confirmed, it is outside the pool for no refusal.
            if (state != TX_PENDING) {
                SetOutside(mi->second, false);
                if (mapPoolMark.count(*it))
                    SetPoolMark(*it, nullptr);
            }
            it = state == TX_CONFIRMED ? setTxUnsettled.erase(it) : std::next(it);
        }
        if (vChanged.size() == nChangedBefore || setTxParked.empty())
            break;
        WakeParked();
    }
    fChainWentBack = false;

    FollowKnownSpenders(vChanged, txdb, "SettleTransactions()");
    for (const CWalletTx* pwtx : vChanged)
        NotifyTransactionChanged(this, pwtx->GetHash(), CT_UPDATED);
}

void CWallet::FollowKnownSpenders(const std::vector<const CWalletTx*>& vRecords, CTxDB& txdb, const char* pszWhere)
{
    AssertLockHeld(cs_wallet);
    std::vector<CWalletTx*> vWrite;
    for (const CWalletTx* pwtx : vRecords) {
        if (pwtx->IsCoinBase())
            continue;
        for (const CTxIn& txin : pwtx->vin) {
            std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(txin.prevout.hash);
            if (mi == mapWallet.end() || txin.prevout.n >= mi->second.vout.size() ||
                !IsMine(mi->second.vout[txin.prevout.n]))
                continue;
            CWalletTx& coin = mi->second;
            const bool fSpent = HasKnownSpender(txin.prevout, txdb);
            if (fSpent == coin.IsSpent(txin.prevout.n))
                continue;
            LogPrintf("%s : coin %s[%u] of %s is %s\n", pszWhere, coin.GetHash().ToString(), txin.prevout.n,
                      FormatMoney(coin.vout[txin.prevout.n].nValue), fSpent ? "spent" : "spendable again");
            if (fSpent)
                coin.MarkSpent(txin.prevout.n);
            else
                coin.MarkUnspent(txin.prevout.n);
            if (std::find(vWrite.begin(), vWrite.end(), &coin) == vWrite.end())
                vWrite.push_back(&coin);
        }
    }
    for (CWalletTx* pcoin : vWrite) {
        // Derived again the same way at the next start.
        if (!pcoin->WriteToDisk())
            LogSpentFlagsNotWritten(pszWhere, *pcoin);
        NotifyTransactionChanged(this, pcoin->GetHash(), CT_UPDATED);
    }
}

std::vector<CWalletTx*> CWallet::PendingOutsideThePool(CTxDB& txdb)
{
    AssertLockHeld(cs_main);
    AssertLockHeld(cs_wallet);
    // Every record that is not confirmed is unsettled, but for the parked
    // ones: the pending records to offer are among these, so the walk grows
    // with neither the wallet's history nor its lasting refusals.
    struct CKeyed {
        CWalletTx* pwtx;
        int nClass; // 0: pooled at the last stop, 1: the rest, 2: shut out then
        int64_t nSeq;
        bool fMined;
        int nHeight;
    };
    std::vector<CKeyed> vKeyed;
    for (const uint256& hash : setTxUnsettled) {
        if (setTxDead.count(hash) || mempool.exists(hash))
            continue;
        std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(hash);
        if (mi == mapWallet.end() || mi->second.IsCoinBase() || mi->second.IsCoinStake() || txdb.ContainsTx(hash))
            continue;
        CWalletTx& wtx = mi->second;
        int nHeight = std::numeric_limits<int>::max();
        if (wtx.hashBlock != 0) {
            BlockMap::const_iterator bi = mapBlockIndex.find(wtx.hashBlock);
            if (bi != mapBlockIndex.end() && bi->second != nullptr)
                nHeight = bi->second->nHeight;
        }
        int nClass = 1;
        int64_t nSeq = 0;
        std::map<uint256, CPoolMark>::const_iterator im = mapPoolMark.find(hash);
        if (im != mapPoolMark.end()) {
            nClass = im->second.nState == CPoolMark::POOLED ? 0 : 2;
            nSeq = im->second.nSeq;
        }
        vKeyed.push_back(CKeyed{&wtx, nClass, nSeq, wtx.hashBlock != 0, nHeight});
    }
    // What the pool held when it was last seen first (the start after a
    // stop, a kill: their marks), in the order it took them, and what it
    // shut out then last: a start puts back the pool the node left, so an
    // answered payment keeps its place, whatever a block once held. Of the
    // rest, what a block once held first, as a reorganisation puts the
    // transactions of the blocks it disconnects back before anything else:
    // the block that left the best chain last first (its rivals that an
    // earlier switch put back lost to it then), and of one switch the
    // oldest block first, each block's in block order. Then in the order
    // the records were made: of two rivals, the one answered with its id
    // (the pool refused the other). So the pool that start-up fills is the
    // one the chain's events left.
    std::stable_sort(vKeyed.begin(), vKeyed.end(), [](const CKeyed& a, const CKeyed& b) {
        if (a.nClass != b.nClass)
            return a.nClass < b.nClass;
        if (a.nClass == 0 && a.nSeq != b.nSeq)
            return a.nSeq < b.nSeq;
        if (a.fMined != b.fMined)
            return a.fMined;
        if (a.fMined) {
            if (a.pwtx->nTrustLeft != b.pwtx->nTrustLeft)
                return b.pwtx->nTrustLeft < a.pwtx->nTrustLeft;
            if (a.nHeight != b.nHeight)
                return a.nHeight < b.nHeight;
            if (a.pwtx->hashBlock == b.pwtx->hashBlock && a.pwtx->nIndex != b.pwtx->nIndex)
                return a.pwtx->nIndex < b.pwtx->nIndex;
        }
        return a.pwtx->nOrderPos < b.pwtx->nOrderPos;
    });
    std::vector<CWalletTx*> vOutside;
    vOutside.reserve(vKeyed.size());
    for (const CKeyed& keyed : vKeyed)
        vOutside.push_back(keyed.pwtx);
    return vOutside;
}

bool CWallet::HeldByTheOffer(const CWalletTx& wtx, PoolRefusal kind, bool fParentOutside,
                             const std::set<uint256>& setHeldNow) const
{
    AssertLockHeld(cs_main);
    AssertLockHeld(cs_wallet);
    {
        // A pooled spender of one of its inputs shuts it out instead.
        LOCK(mempool.cs);
        for (const CTxIn& txin : wtx.vin)
            if (mempool.mapNextTx.count(txin.prevout))
                return false;
    }
    if (fParentOutside) {
        for (const CTxIn& txin : wtx.vin)
            if (setHeldNow.count(txin.prevout.hash))
                return true;
        return false;
    }
    std::string strRule;
    return kind == PoolRefusal::POLICY && !IsStandardTx(wtx, strRule) &&
           (strRule == "time-too-new" || strRule == "non-final");
}

std::vector<std::pair<CWalletTx*, PoolRefusal> > CWallet::OfferToPool(const std::vector<CWalletTx*>& vOffer,
                                                                      CTxDB& txdb, std::set<uint256>& setBehindHeld)
{
    AssertLockHeld(cs_main);
    AssertLockHeld(cs_wallet);
    // Each record after the wallet's records it spends from (a payment on
    // the change of another pending one), else in the given order.
    const std::set<CWalletTx*> setToOffer(vOffer.begin(), vOffer.end());
    std::set<const CWalletTx*> setOffered;
    std::vector<std::pair<CWalletTx*, PoolRefusal> > vResult;
    // The records this offer leaves outside for a reason that passes (the
    // clock, the height, a parent held so), and the coins they spend: a
    // later record that spends one of those coins is not offered. The
    // order is the claim on a coin: what the pool held at the stop comes
    // first at a start, and a start with the clock behind must not let a
    // rival it shut out take the coin while it waits for the clock (the
    // pool would then refuse it for good once the clock is right).
    std::set<uint256> setHeldNow;
    std::map<COutPoint, uint256> mapHeldNow;
    // A parent of the wallet that stays outside the pool: refused just now,
    // or parked. The pool could only refuse its child.
    auto ParentOutside = [&](const CWalletTx& wtx) {
        AssertLockHeld(cs_wallet);
        for (const CTxIn& txin : wtx.vin) {
            std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(txin.prevout.hash);
            if (mi == mapWallet.end())
                continue;
            if (setToOffer.count(&mi->second) ? !mempool.exists(txin.prevout.hash)
                                              : setTxParked.count(txin.prevout.hash) != 0)
                return true;
        }
        return false;
    };
    for (CWalletTx* pwtxFirst : vOffer) {
        std::vector<std::pair<CWalletTx*, bool> > vStack{{pwtxFirst, false}};
        while (!vStack.empty()) {
            CWalletTx* pwtx = vStack.back().first;
            if (setOffered.count(pwtx)) {
                vStack.pop_back();
                continue;
            }
            if (!vStack.back().second) {
                vStack.back().second = true;
                for (auto it = pwtx->vin.rbegin(); it != pwtx->vin.rend(); ++it) {
                    std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(it->prevout.hash);
                    if (mi != mapWallet.end() && !setOffered.count(&mi->second) && setToOffer.count(&mi->second))
                        vStack.push_back(std::make_pair(&mi->second, false));
                }
                continue;
            }
            setOffered.insert(pwtx);
            vStack.pop_back();
            const uint256 hash = pwtx->GetHash();
            PoolRefusal kind = PoolRefusal::MISSING_INPUTS;
            const bool fBehindHeld = std::any_of(pwtx->vin.begin(), pwtx->vin.end(), [&](const CTxIn& txin) {
                std::map<COutPoint, uint256>::const_iterator it = mapHeldNow.find(txin.prevout);
                return it != mapHeldNow.end() && it->second != hash;
            });
            const bool fParentOutside = ParentOutside(*pwtx);
            if (mempool.exists(hash)) {
                kind = PoolRefusal::NONE; // taken with a supporting transaction's offer
            } else if (fBehindHeld) {
                kind = PoolRefusal::CONFLICT;
                setBehindHeld.insert(hash);
            } else if (!fParentOutside) {
                pwtx->AcceptWalletTransaction(txdb, &kind);
            }
            if (!fBehindHeld && kind != PoolRefusal::NONE && kind != PoolRefusal::KNOWN && !mempool.exists(hash) &&
                HeldByTheOffer(*pwtx, kind, fParentOutside, setHeldNow)) {
                setHeldNow.insert(hash);
                for (const CTxIn& txin : pwtx->vin)
                    mapHeldNow[txin.prevout] = hash;
            }
            vResult.push_back(std::make_pair(pwtx, kind));
        }
    }
    return vResult;
}

namespace {

// The reasons of a record parked for a parent in neither the wallet, the
// chain nor the pool (JudgeRefusal); the log names such records with them.
const char* const WAITING_FOR_A_LOST_PARENT = "it waits for a parent in neither the wallet, the main chain nor the pool";
const char* const WAITING_THROUGH_ITS_PARENT =
    "its parent waits for a parent in neither the wallet, the main chain nor the pool";
// The verdict of a record whose wallet parent is shut out (one pointer:
// verdicts are compared by it).
const char* const PARENT_SHUT_OUT = "its parent is shut out of the pool";
// The verdict of a record refused for a reason that does not pass with
// time (JudgeRefusal); its rule is logged beside it.
const char* const REFUSED_FOR_GOOD = "refused for good by this node's pool";
// The verdict of a record whose coin a rival held outside the pool for a
// passing reason claims first.
const char* const HELD_RIVAL = "a payment held outside the pool spends one of its inputs";

const char* RefusalText(PoolRefusal kind)
{
    switch (kind) {
    case PoolRefusal::NONE:
        return "taken";
    case PoolRefusal::KNOWN:
        return "known";
    case PoolRefusal::CONFLICT:
        return "a pooled transaction spends one of its inputs";
    case PoolRefusal::SPENT_IN_CHAIN:
        return "the main chain spends one of its inputs";
    case PoolRefusal::MISSING_INPUTS:
        return "a parent is in neither the main chain nor the pool";
    case PoolRefusal::POLICY:
        return "the relay policy (see the pool's log line)";
    case PoolRefusal::FEE:
        return "too small a fee";
    case PoolRefusal::INVALID:
        return "invalid (see the pool's log line)";
    }
    return "unknown";
}

} // namespace

CWallet::COutside CWallet::JudgeRefusal(const CWalletTx& wtx, PoolRefusal kind, CTxDB& txdb,
                                        std::vector<uint256>& vMissing, const std::set<uint256>& setHeldBefore)
{
    AssertLockHeld(cs_main);
    AssertLockHeld(cs_wallet);
    const uint256 hash = wtx.GetHash();
    // A conflict proves that the record cannot be mined while the pool or
    // the chain holds what it is refused for: a pooled transaction (not the
    // record itself) spends one of its inputs (the pool's policy checks
    // come before its conflict probe, so the wallet looks itself), or the
    // chain does, or a parent is shut out for one.
    {
        LOCK(mempool.cs);
        for (const CTxIn& txin : wtx.vin) {
            std::map<COutPoint, CInPoint>::const_iterator it = mempool.mapNextTx.find(txin.prevout);
            if (it != mempool.mapNextTx.end() && it->second.ptx->GetHash() != hash) {
                COutside outside{false, false, RefusalText(PoolRefusal::CONFLICT)};
                outside.hashBy = it->second.ptx->GetHash();
                return outside;
            }
        }
    }
    if (kind == PoolRefusal::SPENT_IN_CHAIN)
        return COutside{false, false, RefusalText(kind)};
    // Two rivals refused for a passing reason (the clock, a held parent)
    // cannot both hold a coin: that would count the outputs of both,
    // though one at most can be mined. The one offered first holds it, as
    // the pool would take it first once the reason passes; the other is
    // offered again at every chain event all the same.
    for (const CTxIn& txin : wtx.vin) {
        std::map<COutPoint, uint256>::const_iterator it = mapHeldSpends.find(txin.prevout);
        if (it != mapHeldSpends.end() && it->second != hash &&
            setHeldBefore.count(it->second))
            return COutside{false, false, HELD_RIVAL};
    }
    bool fParentHeld = false;
    bool fParentWaits = false;
    for (const CTxIn& txin : wtx.vin) {
        const uint256& hashPrev = txin.prevout.hash;
        std::map<uint256, COutside>::const_iterator it = mapTxOutside.find(hashPrev);
        if (it != mapTxOutside.end() && mapWallet.count(hashPrev) && !mempool.exists(hashPrev)) {
            if (it->second.fParked)
                fParentWaits = true;
            else if (!it->second.fHolds)
                return COutside{false, false, PARENT_SHUT_OUT};
            else
                fParentHeld = true;
        } else if (kind == PoolRefusal::MISSING_INPUTS && !mapWallet.count(hashPrev) && !mempool.exists(hashPrev) &&
                   !txdb.ContainsTx(hashPrev)) {
            if (std::find(vMissing.begin(), vMissing.end(), hashPrev) == vMissing.end())
                vMissing.push_back(hashPrev);
        }
    }
    // A parent nobody here knows (a salvage may have lost the wallet's
    // own): nothing the wallet sees changes that but the parent's arrival.
    // Until then the record cannot be offered, so it spends and credits
    // nothing, as one shut out: no coin stays frozen by a payment that may
    // never be mined, and a payment that spends one of its coins again
    // conflicts with it (one of the two at most is mined).
    if (!vMissing.empty())
        return COutside{false, true, WAITING_FOR_A_LOST_PARENT};
    if (fParentWaits)
        return COutside{false, true, WAITING_THROUGH_ITS_PARENT};
    if (fParentHeld)
        return COutside{true, false, "its parent is held outside the pool"};
    // The rule of the relay policy it fails now, named by the held answer
    // even once the clock has passed it.
    std::string strRule;
    if (kind == PoolRefusal::POLICY && IsStandardTx(wtx, strRule))
        strRule.clear();
    // Of the policy's refusals only the clock's and the height's pass by
    // themselves: a record the policy refuses otherwise (a block once held
    // a transaction this node's pool never takes: nonstandard, or too
    // small a fee) would hold its coins for good, its change counted and
    // never spendable. It holds nothing instead, as one shut out: its
    // coins can be paid again, and it is still offered at every chain
    // event. (An invalid one may wait for the height: a spent coinbase that
    // a reorganisation made immature again.)
    const bool fForGood = kind == PoolRefusal::FEE ||
                          (kind == PoolRefusal::POLICY && strRule != "time-too-new" && strRule != "non-final");
    if (fForGood) {
        COutside outside{false, false, REFUSED_FOR_GOOD};
        outside.strRule = strRule.empty() ? RefusalText(kind) : strRule;
        return outside;
    }
    COutside outside{true, false, RefusalText(kind)};
    outside.strRule = strRule;
    return outside;
}

std::string CWallet::HeldReason(const CWalletTx& wtxIn) const
{
    AssertLockHeld(cs_main);
    AssertLockHeld(cs_wallet);
    // Up to the held ancestor that the rest wait for.
    const CWalletTx* pwtx = &wtxIn;
    std::map<uint256, COutside>::const_iterator it = mapTxOutside.find(pwtx->GetHash());
    while (it != mapTxOutside.end()) {
        const CWalletTx* pparent = nullptr;
        std::map<uint256, COutside>::const_iterator itParent = mapTxOutside.end();
        for (const CTxIn& txin : pwtx->vin) {
            itParent = mapTxOutside.find(txin.prevout.hash);
            std::map<uint256, CWalletTx>::const_iterator mi = mapWallet.find(txin.prevout.hash);
            if (itParent != mapTxOutside.end() && itParent->second.fHolds && mi != mapWallet.end() &&
                !mempool.exists(txin.prevout.hash)) {
                pparent = &mi->second;
                break;
            }
        }
        if (pparent == nullptr)
            break;
        pwtx = pparent;
        it = itParent;
    }
    if (it == mapTxOutside.end())
        return RefusalText(PoolRefusal::POLICY);
    // The rule recorded at the refusal: the one that holds it until the
    // next offer, though the clock may have passed it since.
    if (!it->second.strRule.empty())
        return it->second.strRule;
    return it->second.pszWhy;
}

void CWallet::ShutOutHeldRivals(const CTransaction& tx)
{
    AssertLockHeld(cs_main);
    AssertLockHeld(cs_wallet);
    if (mapHeldSpends.empty())
        return;
    const uint256 hashTx = tx.GetHash();
    std::vector<std::pair<uint256, const char*> > vWork;
    for (const CTxIn& txin : tx.vin) {
        std::map<COutPoint, uint256>::const_iterator it = mapHeldSpends.find(txin.prevout);
        if (it != mapHeldSpends.end() && it->second != hashTx)
            vWork.push_back(std::make_pair(it->second, RefusalText(PoolRefusal::CONFLICT)));
    }
    // The records held on a shut-out one's outputs follow it, as the next
    // offer would judge them: the pool cannot take a child of a record it
    // refuses for a conflict.
    std::vector<const CWalletTx*> vShut;
    for (size_t i = 0; i < vWork.size(); i++) {
        std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(vWork[i].first);
        if (mi == mapWallet.end() || mempool.exists(vWork[i].first))
            continue;
        const CWalletTx& wtx = mi->second;
        COutside outside{false, false, vWork[i].second};
        if (vWork[i].second != PARENT_SHUT_OUT)
            outside.hashBy = hashTx;
        if (!SetOutside(wtx, true, outside))
            continue;
        MarkShutOut(vWork[i].first, outside.hashBy);
        LogPrintf("SyncTransaction() : %s stays outside the pool (%s): its coins are given back\n",
                  vWork[i].first.ToString(), vWork[i].second);
        vShut.push_back(&wtx);
        for (unsigned int n = 0; n < wtx.vout.size(); n++) {
            std::map<COutPoint, uint256>::const_iterator it = mapHeldSpends.find(COutPoint(vWork[i].first, n));
            if (it != mapHeldSpends.end())
                vWork.push_back(std::make_pair(it->second, PARENT_SHUT_OUT));
        }
    }
    if (vShut.empty())
        return;
    CTxDB txdb("r");
    FollowKnownSpenders(vShut, txdb, "SyncTransaction()");
    for (const CWalletTx* pwtx : vShut)
        NotifyTransactionChanged(this, pwtx->GetHash(), CT_UPDATED);
}

void CWallet::OfferPendingTransactions()
{
    AssertLockHeld(cs_main);
    LOCK(cs_wallet);
    // Something that may decide a parked record arrived since the last
    // settling (its parent reached the pool): it is judged and offered
    // now, at a rebroadcast's offer too, not only at the next block.
    if (fWakeParked)
        SettleTransactions();
    CTxDB txdb("r");
    // A verdict that changed may decide a parked record's (a parent shut
    // out or taken): those are judged and offered again at once, in one
    // more round.
    if (OfferPendingRound(txdb)) {
        WakeParked();
        SettleTransactions();
        OfferPendingRound(txdb);
    }
}

bool CWallet::OfferPendingRound(CTxDB& txdb)
{
    AssertLockHeld(cs_main);
    AssertLockHeld(cs_wallet);
    const std::vector<CWalletTx*> vOutside = PendingOutsideThePool(txdb);
    if (vOutside.empty())
        return false;
    // The pool's acceptance marks what a record spends (SyncTransaction)
    // and clears its verdict.
    std::set<uint256> setBehindHeld;
    const std::vector<std::pair<CWalletTx*, PoolRefusal> > vOffered = OfferToPool(vOutside, txdb, setBehindHeld);

    // Parents before children: each verdict may take its parents'.
    std::vector<const CWalletTx*> vRefused;
    std::set<uint256> setHeld; // held by this offer so far
    size_t nTaken = 0, nHeld = 0, nShutOut = 0, nParked = 0, nChanged = 0;
    for (const auto& offered : vOffered) {
        CWalletTx& wtx = *offered.first;
        const uint256 hash = wtx.GetHash();
        if (mempool.exists(hash) || offered.second == PoolRefusal::KNOWN) {
            nTaken++;
            if (SetOutside(wtx, false))
                nChanged++;
            continue;
        }
        std::vector<uint256> vMissing;
        // One not offered behind a held rival holds nothing, as one shut
        // out, and is offered again at the next chain event.
        const COutside outside = setBehindHeld.count(hash) ? COutside{false, false, HELD_RIVAL}
                                                           : JudgeRefusal(wtx, offered.second, txdb, vMissing, setHeld);
        if (outside.fHolds) {
            // Its coins are its own now, whichever rival held them before.
            setHeld.insert(hash);
            for (const CTxIn& txin : wtx.vin)
                mapHeldSpends[txin.prevout] = hash;
        }
        if (SetOutside(wtx, true, outside)) {
            nChanged++;
            const char* pszParked = outside.fParked ? "parked until that parent arrives, it counts in no balance and " : "";
            LogPrintf("OfferPendingTransactions() : %s stays outside the pool (%s%s%s): %s%s\n", hash.ToString(),
                      outside.pszWhy, outside.strRule.empty() ? "" : ": ", outside.strRule, pszParked,
                      outside.fHolds ? "its coins stay spent, and it is offered again" : "its coins are given back");
            for (const uint256& hashMissing : vMissing)
                LogPrintf("OfferPendingTransactions() : %s waits for %s\n", hash.ToString(), hashMissing.ToString());
        }
        if (outside.fHolds || outside.fParked) {
            // Outside the pool for no rival: ordered by its place again.
            if (mapPoolMark.count(hash))
                SetPoolMark(hash, nullptr);
        } else {
            MarkShutOut(hash, outside.hashBy);
        }
        if (outside.fParked) {
            nParked++;
            setTxUnsettled.erase(hash);
            setParkedParents.insert(vMissing.begin(), vMissing.end());
        } else {
            (outside.fHolds ? nHeld : nShutOut)++;
        }
        vRefused.push_back(&wtx);
    }
    LogPrintf("OfferPendingTransactions() : %u offered, %u taken into the pool, %u held outside it, %u shut out by "
              "a conflict, %u parked until a parent arrives; %u parked before\n",
              (unsigned int)vOffered.size(), (unsigned int)nTaken, (unsigned int)nHeld, (unsigned int)nShutOut,
              (unsigned int)nParked, (unsigned int)(setTxParked.size() - nParked));
    // Those shut out hold no coin, the held ones keep theirs: what they
    // had marked follows the chain, the pool and the held records.
    FollowKnownSpenders(vRefused, txdb, "OfferPendingTransactions()");
    // Whether a record that changed may decide a parked one's verdict.
    return nChanged != 0 && setTxParked.size() != nParked;
}

bool CWallet::ForgetRefusedTransaction(const uint256& hash)
{
    std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(hash);
    if (mi == mapWallet.end())
        return true;
    const std::vector<CTxIn> vin = mi->second.vin;
    const bool fMarked = mapPoolMark.count(hash) != 0;
    ForgetTxInMemory(mi);
    mapRequestCount.erase(hash);

    // The coins it had marked are spendable again, unless the chain, the
    // pool (the rival that made the pool refuse it) or another payment of
    // the wallet spends them.
    std::vector<CWalletTx*> vChanged;
    {
        CTxDB txdb("r");
        for (const CTxIn& txin : vin) {
            std::map<uint256, CWalletTx>::iterator it = mapWallet.find(txin.prevout.hash);
            if (it == mapWallet.end() || txin.prevout.n >= it->second.vout.size())
                continue;
            CWalletTx& coin = it->second;
            if (!coin.IsSpent(txin.prevout.n) || HasKnownSpender(txin.prevout, txdb))
                continue;
            coin.MarkUnspent(txin.prevout.n);
            if (std::find(vChanged.begin(), vChanged.end(), &coin) == vChanged.end())
                vChanged.push_back(&coin);
        }
    }

    // One database transaction: a file that lost the record but not the
    // marks would show coins spent by nothing; one that kept the record
    // would offer the payment again at start-up.
    bool fWritten = true;
    if (fFileBacked) {
        CWalletDB walletdb(strWalletFile);
        fWritten = walletdb.TxnBegin() && walletdb.EraseTx(hash) && (!fMarked || walletdb.ErasePoolMark(hash));
        for (CWalletTx* pcoin : vChanged)
            fWritten = fWritten && walletdb.WriteTx(pcoin->GetHash(), *pcoin);
        if (fWritten)
            fWritten = walletdb.TxnCommit();
        else
            walletdb.TxnAbort();
    }
    NotifyTransactionChanged(this, hash, CT_DELETED);
    for (CWalletTx* pcoin : vChanged)
        NotifyTransactionChanged(this, pcoin->GetHash(), CT_UPDATED);
    return fWritten;
}

void CWallet::DisableTransaction(const CTransaction& tx)
{
    if (!tx.IsCoinStake() || !IsFromMe(tx))
        return;
    LOCK(cs_wallet);
    // Each record written once, with all of its flags given back.
    std::vector<CWalletTx*> vChanged;
    for (const CTxIn& txin : tx.vin) {
        std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(txin.prevout.hash);
        if (mi == mapWallet.end())
            continue;
        CWalletTx& prev = mi->second;
        if (txin.prevout.n < prev.vout.size() && IsMine(prev.vout[txin.prevout.n]) &&
            prev.IsSpent(txin.prevout.n)) {
            prev.MarkUnspent(txin.prevout.n);
            if (std::find(vChanged.begin(), vChanged.end(), &prev) == vChanged.end())
                vChanged.push_back(&prev);
        }
    }
    // The coinstake left the main chain, so the index shows the coins
    // unspent, and a coinstake is no pending spender: the next start gives
    // a stale spent flag back.
    for (CWalletTx* pprev : vChanged) {
        if (!pprev->WriteToDisk())
            LogSpentFlagsNotWritten("DisableTransaction()", *pprev);
    }
}

void CWallet::MarkDirty()
{
    LOCK(cs_wallet);
    for (auto& item : mapWallet)
        item.second.MarkDirty();
}

// ===========================================================================
// Chain notifications

int CWallet::ChainWriteExceptionCode(const char* pszFunction, const std::exception& e)
{
    LogPrintf("ERROR: %s() : %s\n", pszFunction, e.what());
    const CDBOpenError* pOpen = dynamic_cast<const CDBOpenError*>(&e);
    return pOpen != nullptr && pOpen->Code() != 0 ? pOpen->Code() : EIO;
}

void CWallet::SyncTransaction(const CTransaction& tx, const CBlock* pblock, bool fConnect)
{
    // The chain notifies with cs_main held.
    AssertLockHeld(cs_main);
    {
        LOCK(cs_wallet);
        NoteForParked(tx, fConnect);
    }
    if (fConnect && pblock == nullptr) {
        // A transaction entering the memory pool: its records (its own and
        // those of the wallet's coins it spends, each once) go through one
        // write group, one log flush rather than a checkpoint per record. A
        // record the file refuses is logged; the block that takes the
        // transaction writes it.
        CWalletWriteGroup group(*this);
        try {
            AddToWalletIfInvolvingMe(tx, nullptr, true);
        } catch (const std::exception& e) {
            LogPrintf("SyncTransaction() : the records of pooled transaction %s were not written: %s\n",
                      tx.GetHash().ToString(), e.what());
        }
        // The pool holds the transaction whether or not its record reached
        // the file: the rivals it holds coins of are out now, or both would
        // count until the next settling.
        try {
            LOCK(cs_wallet);
            // (A payment of the wallet was marked with its records.)
            if (mapWallet.count(tx.GetHash()))
                MarkPooled(tx.GetHash());
            ShutOutHeldRivals(tx);
        } catch (const std::exception& e) {
            LogPrintf("SyncTransaction() : the rivals of pooled transaction %s were not shut out: %s\n",
                      tx.GetHash().ToString(), e.what());
        }
        if (!group.Close())
            LogPrintf("SyncTransaction() : the wallet file failed under pooled transaction %s (%s)\n",
                      tx.GetHash().ToString(), DBErrorText(group.FailureCode()));
        return;
    }
    // A transaction of a block connected or disconnected: its records go
    // through this thread's write group (the chain's batch opened one), and
    // one that does not reach the file stops the node before the wallet's
    // best block passes the block.
    CWalletWriteGroup group(*this);
    int nFailure = 0;
    try {
        if (fConnect) {
            AddToWalletIfInvolvingMe(tx, pblock, true);
            LOCK(cs_wallet);
            // The chain holds it now: no start offers it.
            if (mapPoolMark.count(tx.GetHash()))
                SetPoolMark(tx.GetHash(), nullptr);
        } else {
            // Every record of a disconnected block is judged again at the
            // settling that ends the switch, and so is every dead one. The
            // record keeps when its block left the best chain (whose old
            // tip the chain still names): start-up offers the records of
            // the block that left last first, as the chain's resurrection
            // of that block's transactions did.
            LOCK(cs_wallet);
            fChainWentBack = true;
            std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(tx.GetHash());
            if (mi != mapWallet.end()) {
                setTxUnsettled.insert(tx.GetHash());
                if (pindexBest != nullptr && mi->second.nTrustLeft != pindexBest->nChainTrust) {
                    mi->second.nTrustLeft = pindexBest->nChainTrust;
                    if (!mi->second.WriteToDisk())
                        nFailure = EIO;
                }
            }
            if (tx.IsCoinStake() && IsFromMe(tx)) {
                // A coinstake of ours gives back the coins it staked at once.
                DisableTransaction(tx);
            }
        }
    } catch (const std::exception& e) {
        // A handle that could not be opened: the records were not written.
        nFailure = ChainWriteExceptionCode("SyncTransaction", e);
    }
    if (!group.Close())
        nFailure = group.FailureCode();
    if (nFailure != 0)
        ChainWriteFailed(nFailure);
}

void CWallet::EraseFromWallet(const uint256& hash)
{
    if (!fFileBacked)
        return;
    LOCK(cs_wallet);
    std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(hash);
    if (mi == mapWallet.end())
        return;
    // Memory follows the file: a record that stays would bring the
    // transaction back at the next start.
    int nErr = 0;
    try {
        CWalletDB walletdb(strWalletFile);
        if (!walletdb.EraseTx(hash))
            nErr = walletdb.FailureCode() != 0 ? walletdb.FailureCode() : EIO;
    } catch (const CDBOpenError& e) {
        nErr = e.Code() != 0 ? e.Code() : EIO;
    }
    if (nErr != 0) {
        AbortNode(strprintf(_("Error: Transaction %s could not be erased from the wallet file (%s). %s"),
                            hash.ToString(), DBErrorText(nErr), DBFailureRemedy(nErr)));
        return;
    }
    ForgetTxInMemory(mi);
}

void CWallet::SetBestChain(const CBlockLocator& loc)
{
    // A wallet without a file has nowhere to keep it.
    if (!fFileBacked)
        return;
    // The file lacks a record of an event up to here: it keeps the best
    // block from before, and the next start rescans from there.
    if (fChainWriteFailed) {
        LogPrintf("SetBestChain: the wallet's best block is not moved on: a block's wallet records were not written\n");
        return;
    }
    // The chain has moved on without the wallet's file hearing of it: the
    // node stops rather than run on a wallet that cannot be written. On a
    // full disk even the file's open fails (it is recorded in the log).
    int nErr = 0;
    try {
        CWalletDB walletdb(strWalletFile);
        if (walletdb.WriteBestBlock(loc))
            return;
        nErr = walletdb.FailureCode();
    } catch (const CDBOpenError& e) {
        LogPrintf("SetBestChain() : %s\n", e.what());
        nErr = e.Code();
    }
    AbortNode(strprintf(_("Error: The wallet's best block could not be written to the wallet file (%s). %s"),
                        DBErrorText(nErr), DBFailureRemedy(nErr)));
}

void CWallet::ChainWriteFailed(int nCode)
{
    if (fChainWriteFailed.exchange(true))
        return;
    AbortNode(strprintf(_("Error: The wallet's records of a block could not be written to the wallet file (%s). %s "
                          "The next start scans the block again."),
                        DBErrorText(nCode), DBFailureRemedy(nCode)));
}

void CWallet::UpdatedTransaction(const uint256& hashTx)
{
    LOCK(cs_wallet);
    if (mapWallet.count(hashTx))
        NotifyTransactionChanged(this, hashTx, CT_UPDATED);
}

void CWallet::Inventory(const uint256& hash)
{
    LOCK(cs_wallet);
    std::map<uint256, int>::iterator mi = mapRequestCount.find(hash);
    if (mi != mapRequestCount.end())
        mi->second++;
}

void CWallet::ResendWalletTransactions(bool fForce)
{
    // The send loop and the rebroadcast command hold cs_main already; the
    // best block's time and the relay need it.
    LOCK(cs_main);
    if (!fForce) {
        // At most once per random interval, and only after a new block:
        // peers that missed a transaction get it again then.
        if (GetTime() < resendTimer.nNextTime)
            return;
        const bool fFirst = resendTimer.nNextTime == 0;
        resendTimer.nNextTime = GetTime() + GetRand(30 * 60);
        if (fFirst)
            return;
        if (nTimeBestReceived < resendTimer.nLastTime)
            return;
        resendTimer.nLastTime = GetTime();
    }

    LogPrintf("ResendWalletTransactions()\n");
    // What the pool refused at the last chain event may fit it now.
    OfferPendingTransactions();
    CTxDB txdb("r");
    LOCK(cs_wallet);
    // Oldest first; unforced, only those a block should have taken by now.
    std::multimap<unsigned int, CWalletTx*> mapSorted;
    for (auto& item : mapWallet) {
        CWalletTx& wtx = item.second;
        // Only what the pool holds: a dead payment can never be mined, and
        // one the pool refused is a rival of one it holds.
        if (setTxDead.count(item.first) || !mempool.exists(item.first))
            continue;
        if (fForce || nTimeBestReceived - int64_t(wtx.nTimeReceived) > 5 * 60)
            mapSorted.insert(std::make_pair(wtx.nTimeReceived, &wtx));
    }
    for (auto& item : mapSorted) {
        CWalletTx& wtx = *item.second;
        if (wtx.CheckTransaction())
            wtx.RelayWalletTransaction(txdb);
        else
            LogPrintf("ResendWalletTransactions() : CheckTransaction failed for transaction %s\n",
                      wtx.GetHash().ToString());
    }
}

// ===========================================================================
// Rescans and repairs

int CWallet::ScanForWalletTransactions(CBlockIndex* pindexStart, bool fUpdate)
{
    int nAdded = 0;
    LOCK2(cs_main, cs_wallet);
    for (CBlockIndex* pindex = pindexStart; pindex; pindex = pindex->pnext) {
        // Blocks made before the first key (with two hours for clocks that
        // were off) cannot pay it.
        if (nTimeFirstKey && int64_t(pindex->nTime) < nTimeFirstKey - 7200)
            continue;
        // What one block adds goes through one handle.
        CWalletWriteGroup group(*this);
        CBlock block;
        block.ReadFromDisk(pindex, true);
        int nFailure = 0;
        try {
            for (const CTransaction& tx : block.vtx) {
                if (AddToWalletIfInvolvingMe(tx, &block, fUpdate))
                    nAdded++;
            }
        } catch (const std::exception& e) {
            // A handle that could not be opened: the records were not
            // written.
            nFailure = ChainWriteExceptionCode("ScanForWalletTransactions", e);
        }
        if (!group.Close())
            nFailure = group.FailureCode();
        if (nFailure != 0) {
            // The node stops; the best block stays before this block, so
            // the next start scans it again.
            ChainWriteFailed(nFailure);
            break;
        }
    }
    return nAdded;
}

void CWallet::ReacceptWalletTransactions()
{
    CTxDB txdb("r");
    bool fRepeat = true;
    while (fRepeat) {
        LOCK2(cs_main, cs_wallet);
        fRepeat = false;
        // Which records are dead by the chain as it is, and the coins they
        // held given back, before anything is offered or repaired; then the
        // pending records go back to the pool as after a chain event, so
        // that a coin one of them spends is found spent below.
        SettleTransactions();
        OfferPendingTransactions();
        std::vector<CDiskTxPos> vMissingTx;
        for (auto& item : mapWallet) {
            CWalletTx& wtx = item.second;
            CTxIndex txindex;
            if (!txdb.ReadTxIndex(wtx.GetHash(), txindex)) {
                // A lookup the store could not answer says nothing of the
                // chain: the record keeps its flags (the next start looks
                // again).
                if (txdb.LastReadFailed()) {
                    LogPrintf("ERROR: ReacceptWalletTransactions() : the block database could not be read for %s; "
                              "its spent flags stay as they are\n",
                              wtx.GetHash().ToString());
                    continue;
                }
                if (GiveBackUnspentChange(wtx) && !wtx.WriteToDisk())
                    LogSpentFlagsNotWritten("ReacceptWalletTransactions()", wtx);
                continue;
            }
            // Outputs spent elsewhere (by a copy of this wallet).
            if (txindex.vSpent.size() != wtx.vout.size()) {
                LogPrintf("ERROR: ReacceptWalletTransactions() : txindex.vSpent.size() %u != wtx.vout.size() %u\n",
                          txindex.vSpent.size(), wtx.vout.size());
                continue;
            }
            bool fUpdated = false;
            bool fLost = false;
            for (unsigned int i = 0; i < txindex.vSpent.size(); i++) {
                if (!IsMine(wtx.vout[i]))
                    continue;
                if (!wtx.IsSpent(i) && !txindex.vSpent[i].IsNull()) {
                    wtx.MarkSpent(i);
                    fUpdated = true;
                    vMissingTx.push_back(txindex.vSpent[i]);
                } else if (wtx.IsSpent(i) && txindex.vSpent[i].IsNull() &&
                           !HasPendingSpender(COutPoint(wtx.GetHash(), i))) {
                    // Marked by a payment that the pool refused, or that is
                    // dead: no known transaction spends it.
                    LogPrintf("ReacceptWalletTransactions found lost coin %s QXV %s[%u]\n",
                              FormatMoney(wtx.vout[i].nValue), wtx.GetHash().ToString(), i);
                    wtx.MarkUnspent(i);
                    fLost = true;
                }
            }
            if (fUpdated) {
                LogPrintf("ReacceptWalletTransactions found spent coin %s QXV %s\n", FormatMoney(wtx.GetCredit()),
                          wtx.GetHash().ToString());
                wtx.MarkDirty();
            }
            // Once for the record, with every flag found. The index shows
            // these spends at the next start too, and lost coins are found
            // again the same way.
            if ((fUpdated || fLost) && !wtx.WriteToDisk())
                LogSpentFlagsNotWritten("ReacceptWalletTransactions()", wtx);
        }
        // The spending transactions are not in the wallet: a rescan finds
        // them, and another pass checks what they spent.
        if (!vMissingTx.empty() && ScanForWalletTransactions(pindexGenesisBlock) > 0)
            fRepeat = true;
    }
}

bool CWallet::GiveBackUnspentChange(CWalletTx& wtx)
{
    AssertLockHeld(cs_wallet);
    // A coinbase or coinstake outside the chain, or a dead record, credits
    // nothing whatever its flags say.
    if (wtx.IsCoinBase() || wtx.IsCoinStake() || setTxDead.count(wtx.GetHash()))
        return false;
    bool fChanged = false;
    for (unsigned int i = 0; i < wtx.vout.size(); i++) {
        // The index does not hold the record: only a pending transaction
        // can spend its outputs. A flag that none explains was set by a
        // payment that is gone: one a salvage lost (the pool went with the
        // restart), or one that waits for a lost parent.
        if (!wtx.IsSpent(i) || !IsMine(wtx.vout[i]) || HasPendingSpender(COutPoint(wtx.GetHash(), i)))
            continue;
        LogPrintf("ReacceptWalletTransactions found lost coin %s QXV %s[%u]\n", FormatMoney(wtx.vout[i].nValue),
                  wtx.GetHash().ToString(), i);
        wtx.MarkUnspent(i);
        fChanged = true;
    }
    return fChanged;
}

bool CWallet::FixSpentCoins(int& nMismatchFound, int64_t& nBalanceInQuestion, bool fCheckOnly,
                            std::string* pstrError)
{
    nMismatchFound = 0;
    nBalanceInQuestion = 0;

    LOCK2(cs_main, cs_wallet);
    std::vector<CWalletTx*> vCoins;
    vCoins.reserve(mapWallet.size());
    for (auto& item : mapWallet)
        vCoins.push_back(&item.second);

    CTxDB txdb("r");
    // The records' states found afresh, not as the last settling left
    // them: the check sees what a missed settling would have left behind.
    CTxStateMemo memo;
    std::set<uint256> setDead;
    for (const CWalletTx* pcoin : vCoins)
        if (GetTxState(*pcoin, memo, txdb) == TX_DEAD)
            setDead.insert(pcoin->GetHash());

    for (CWalletTx* pcoin : vCoins) {
        CTxIndex txindex;
        const bool fIndexed = txdb.ReadTxIndex(pcoin->GetHash(), txindex);
        // A lookup the store could not answer is no "not in the chain":
        // neither reported as a mismatch nor repaired.
        if (!fIndexed && txdb.LastReadFailed()) {
            LogPrintf("ERROR: FixSpentCoins() : the block database could not be read for %s; it is not checked\n",
                      pcoin->GetHash().ToString());
            continue;
        }
        // A pending record's outputs are checked against the pending
        // spenders alone (the index does not hold it yet); a dead one's
        // credit nothing anyway.
        if (!fIndexed && (pcoin->IsCoinBase() || pcoin->IsCoinStake() || setDead.count(pcoin->GetHash())))
            continue;
        for (unsigned int n = 0; n < pcoin->vout.size(); n++) {
            if (!IsMine(pcoin->vout[n]))
                continue;
            const bool fSpentInIndex = fIndexed && txindex.vSpent.size() > n && !txindex.vSpent[n].IsNull();
            if (pcoin->IsSpent(n) == fSpentInIndex)
                continue;
            // Spent by a payment still on its way (not a dead one): the
            // index cannot know.
            if (!fSpentInIndex && HasPendingSpender(COutPoint(pcoin->GetHash(), n), &setDead))
                continue;
            LogPrintf("FixSpentCoins found %s coin %s QXV %s[%d], %s\n", fSpentInIndex ? "spent" : "lost",
                      FormatMoney(pcoin->vout[n].nValue), pcoin->GetHash().ToString(), n,
                      fCheckOnly ? "repair not attempted" : "repairing");
            nMismatchFound++;
            nBalanceInQuestion += pcoin->vout[n].nValue;
            if (!fCheckOnly) {
                if (fSpentInIndex)
                    pcoin->MarkSpent(n);
                else
                    pcoin->MarkUnspent(n);
                if (!pcoin->WriteToDisk()) {
                    // Memory follows the file: the flag goes back to what
                    // the file holds, and the repair stops here.
                    if (fSpentInIndex)
                        pcoin->MarkUnspent(n);
                    else
                        pcoin->MarkSpent(n);
                    LogPrintf("ERROR: FixSpentCoins() : the repaired spent flag of %s[%u] could not be written to "
                              "the wallet file\n",
                              pcoin->GetHash().ToString(), n);
                    if (pstrError)
                        *pstrError = strprintf(
                            "Error: The repaired spent flag of %s[%u] could not be written to the wallet file; the %d "
                            "coin(s) found before it are repaired, it and the rest are unchanged",
                            pcoin->GetHash().ToString(), n, nMismatchFound - 1);
                    return false;
                }
            }
        }
    }
    return true;
}
