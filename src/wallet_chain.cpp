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
        std::map<uint256, const CMerkleTx*> mapWalletPrev;
        std::set<uint256> setAlreadyDone;
        for (unsigned int i = 0; i < vWorkQueue.size(); i++) {
            const uint256 hash = vWorkQueue[i];
            if (!setAlreadyDone.insert(hash).second)
                continue;

            CMerkleTx tx;
            std::map<uint256, CWalletTx>::const_iterator mi = pwallet->mapWallet.find(hash);
            if (mi != pwallet->mapWallet.end()) {
                tx = mi->second;
                for (const CMerkleTx& txWalletPrev : mi->second.vtxPrev)
                    mapWalletPrev[txWalletPrev.GetHash()] = &txWalletPrev;
            } else if (mapWalletPrev.count(hash)) {
                tx = *mapWalletPrev[hash];
            } else if (!txdb.ReadDiskTx(hash, tx)) {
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

bool CWalletTx::AcceptWalletTransaction(CTxDB& txdb)
{
    // Supporting transactions first, so that this one finds its inputs.
    // Each is offered as a copy: acceptance may raise the copy's score, and
    // the record's vtxPrev stays as it is.
    for (const CMerkleTx& txPrev : vtxPrev) {
        if (txPrev.IsCoinBase() || txPrev.IsCoinStake())
            continue;
        const uint256 hash = txPrev.GetHash();
        if (!mempool.exists(hash) && !txdb.ContainsTx(hash)) {
            CTransaction tx(txPrev);
            ::AcceptToMemoryPool(mempool, tx, false, nullptr);
        }
    }
    return ::AcceptToMemoryPool(mempool, *this, false, nullptr);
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
        if (!txdb.ContainsTx(hash))
            RelayTransaction(static_cast<const CTransaction&>(tx), hash);
    }
    if (IsCoinBase() || IsCoinStake())
        return;
    const uint256 hash = GetHash();
    if (!txdb.ContainsTx(hash)) {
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
        if (wtxIn.fFromMe && wtxIn.fFromMe != wtx.fFromMe) {
            wtx.fFromMe = wtxIn.fFromMe;
            fUpdated = true;
        }
        fUpdated |= wtx.UpdateSpent(wtxIn.vfSpent);
    }

    LogPrintf("AddToWallet %s  %s%s\n", hash.ToString(), fInsertedNew ? "new" : "", fUpdated ? "update" : "");

    if ((fInsertedNew || fUpdated) && !wtx.WriteToDisk())
        return false;

    // A payment to the default key: that key is known to others now, so
    // the next one is taken from the pool.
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
            // The spender is in a block (the index shows it) or is a
            // payment of the wallet that the next start offers to the pool
            // again: a lost flag comes back.
            if (!wtx.WriteToDisk())
                LogSpentFlagsNotWritten("WalletUpdateSpent()", wtx);
            NotifyTransactionChanged(this, txin.prevout.hash, CT_UPDATED);
        }
    }

    if (fBlock) {
        // A transaction confirmed in a block: its own outputs of the wallet
        // count as unspent again (a spend seen earlier is marked anew when
        // it arrives in a block in turn), except those that a known
        // transaction spends. Pending change that a payment in the pool
        // spends stays spent: the next payment would pick it and be refused.
        const uint256 hash = tx.GetHash();
        std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(hash);
        if (mi == mapWallet.end())
            return;
        CWalletTx& wtx = mi->second;
        std::unique_ptr<CTxDB> ptxdb;
        for (unsigned int i = 0; i < tx.vout.size(); i++) {
            if (IsMine(tx.vout[i])) {
                if (wtx.IsSpent(i)) {
                    if (!ptxdb)
                        ptxdb.reset(new CTxDB("r"));
                    if (HasKnownSpender(COutPoint(hash, i), *ptxdb))
                        continue;
                }
                wtx.MarkUnspent(i);
                // No known transaction spends it: the next start gives a
                // stale spent flag back as well.
                if (!wtx.WriteToDisk())
                    LogSpentFlagsNotWritten("WalletUpdateSpent()", wtx);
                NotifyTransactionChanged(this, hash, CT_UPDATED);
            }
        }
    }
}

bool CWallet::HasPendingSpender(const COutPoint& outpoint) const
{
    {
        LOCK(mempool.cs);
        if (mempool.mapNextTx.count(outpoint))
            return true;
    }
    for (const auto& item : mapWallet) {
        const CWalletTx& wtx = item.second;
        if (wtx.IsCoinBase() || wtx.IsCoinStake())
            continue;
        for (const CTxIn& txin : wtx.vin) {
            if (txin.prevout == outpoint)
                return true;
        }
    }
    return false;
}

bool CWallet::HasKnownSpender(const COutPoint& outpoint, CTxDB& txdb) const
{
    CTxIndex txindex;
    if (txdb.ReadTxIndex(outpoint.hash, txindex) && outpoint.n < txindex.vSpent.size() &&
        !txindex.vSpent[outpoint.n].IsNull())
        return true;
    return HasPendingSpender(outpoint);
}

bool CWallet::ForgetRefusedTransaction(const uint256& hash)
{
    std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(hash);
    if (mi == mapWallet.end())
        return true;
    const std::vector<CTxIn> vin = mi->second.vin;
    OrderIndexRemove(mi->second);
    mapWallet.erase(mi);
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
        fWritten = walletdb.TxnBegin() && walletdb.EraseTx(hash);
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
    for (const CTxIn& txin : tx.vin) {
        std::map<uint256, CWalletTx>::iterator mi = mapWallet.find(txin.prevout.hash);
        if (mi == mapWallet.end())
            continue;
        CWalletTx& prev = mi->second;
        if (txin.prevout.n < prev.vout.size() && IsMine(prev.vout[txin.prevout.n])) {
            prev.MarkUnspent(txin.prevout.n);
            // The coinstake left the main chain, so the index shows the
            // coin unspent, and a coinstake is no pending spender: the next
            // start gives a stale spent flag back.
            if (!prev.WriteToDisk())
                LogSpentFlagsNotWritten("DisableTransaction()", prev);
        }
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

void CWallet::SyncTransaction(const CTransaction& tx, const CBlock* pblock, bool fConnect)
{
    // The chain notifies with cs_main held.
    AssertLockHeld(cs_main);
    if (!fConnect) {
        // Of a disconnected block only a coinstake of ours matters: the
        // coins it staked are ours to spend again.
        if (tx.IsCoinStake() && IsFromMe(tx))
            DisableTransaction(tx);
        return;
    }
    AddToWalletIfInvolvingMe(tx, pblock, true);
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
    if (!CWalletDB(strWalletFile).EraseTx(hash)) {
        AbortNode(strprintf(_("Error: Transaction %s could not be erased from the wallet file. Free disk space "
                              "before starting again."),
                            hash.ToString()));
        return;
    }
    OrderIndexRemove(mi->second);
    mapWallet.erase(mi);
}

void CWallet::SetBestChain(const CBlockLocator& loc)
{
    // A wallet without a file has nowhere to keep it.
    if (!fFileBacked)
        return;
    // The chain has moved on without the wallet's file hearing of it: the
    // node stops rather than run on a wallet that cannot be written.
    if (!CWalletDB(strWalletFile).WriteBestBlock(loc))
        AbortNode(_("Error: The wallet's best block could not be written to the wallet file. Free disk space before "
                    "starting again."));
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
    CTxDB txdb("r");
    LOCK(cs_wallet);
    // Oldest first; unforced, only those a block should have taken by now.
    std::multimap<unsigned int, CWalletTx*> mapSorted;
    for (auto& item : mapWallet) {
        CWalletTx& wtx = item.second;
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
        for (const CTransaction& tx : block.vtx) {
            if (AddToWalletIfInvolvingMe(tx, &block, fUpdate))
                nAdded++;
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
        std::vector<CDiskTxPos> vMissingTx;
        // In the order the records were made: of two rivals spending the
        // same coin, the one recorded first is the payment that was answered
        // with its id (the pool refused the other).
        std::vector<CWalletTx*> vOrdered;
        vOrdered.reserve(mapWallet.size());
        for (auto& item : mapWallet)
            vOrdered.push_back(&item.second);
        std::stable_sort(vOrdered.begin(), vOrdered.end(),
                         [](const CWalletTx* a, const CWalletTx* b) { return a->nOrderPos < b->nOrderPos; });
        for (CWalletTx* pwtx : vOrdered) {
            CWalletTx& wtx = *pwtx;
            CTxIndex txindex;
            if (txdb.ReadTxIndex(wtx.GetHash(), txindex)) {
                // Outputs spent elsewhere (by a copy of this wallet).
                if (txindex.vSpent.size() != wtx.vout.size()) {
                    LogPrintf("ERROR: ReacceptWalletTransactions() : txindex.vSpent.size() %u != wtx.vout.size() %u\n",
                              txindex.vSpent.size(), wtx.vout.size());
                    continue;
                }
                bool fUpdated = false;
                for (unsigned int i = 0; i < txindex.vSpent.size(); i++) {
                    if (!IsMine(wtx.vout[i]))
                        continue;
                    if (!wtx.IsSpent(i) && !txindex.vSpent[i].IsNull()) {
                        wtx.MarkSpent(i);
                        fUpdated = true;
                        vMissingTx.push_back(txindex.vSpent[i]);
                    } else if (wtx.IsSpent(i) && txindex.vSpent[i].IsNull() &&
                               !HasPendingSpender(COutPoint(wtx.GetHash(), i))) {
                        // Marked by a payment the pool refused, spent by a
                        // rival that the pool no longer holds: no known
                        // transaction spends it.
                        LogPrintf("ReacceptWalletTransactions found lost coin %s QXV %s[%u]\n",
                                  FormatMoney(wtx.vout[i].nValue), wtx.GetHash().ToString(), i);
                        wtx.MarkUnspent(i);
                        // Found again the same way at the next start.
                        if (!wtx.WriteToDisk())
                            LogSpentFlagsNotWritten("ReacceptWalletTransactions()", wtx);
                    }
                }
                if (fUpdated) {
                    LogPrintf("ReacceptWalletTransactions found spent coin %s QXV %s\n", FormatMoney(wtx.GetCredit()),
                              wtx.GetHash().ToString());
                    wtx.MarkDirty();
                    // The index shows these spends at the next start too.
                    if (!wtx.WriteToDisk())
                        LogSpentFlagsNotWritten("ReacceptWalletTransactions()", wtx);
                }
            } else if (!(wtx.IsCoinBase() || wtx.IsCoinStake())) {
                // Not in a block: offered to the pool again.
                wtx.AcceptWalletTransaction(txdb);
            }
        }
        // The spending transactions are not in the wallet: a rescan finds
        // them, and another pass checks what they spent.
        if (!vMissingTx.empty() && ScanForWalletTransactions(pindexGenesisBlock) > 0)
            fRepeat = true;
    }
}

bool CWallet::FixSpentCoins(int& nMismatchFound, int64_t& nBalanceInQuestion, bool fCheckOnly,
                            std::string* pstrError)
{
    nMismatchFound = 0;
    nBalanceInQuestion = 0;

    LOCK(cs_wallet);
    std::vector<CWalletTx*> vCoins;
    vCoins.reserve(mapWallet.size());
    for (auto& item : mapWallet)
        vCoins.push_back(&item.second);

    CTxDB txdb("r");
    for (CWalletTx* pcoin : vCoins) {
        CTxIndex txindex;
        if (!txdb.ReadTxIndex(pcoin->GetHash(), txindex))
            continue;
        for (unsigned int n = 0; n < pcoin->vout.size(); n++) {
            if (!IsMine(pcoin->vout[n]))
                continue;
            const bool fSpentInIndex = txindex.vSpent.size() > n && !txindex.vSpent[n].IsNull();
            if (pcoin->IsSpent(n) == fSpentInIndex)
                continue;
            // Spent by a payment still on its way: the index cannot know.
            if (!fSpentInIndex && HasPendingSpender(COutPoint(pcoin->GetHash(), n)))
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
