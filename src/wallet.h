// wallet.h - the wallet: its keys and key pool, address book, versions and
// passphrase, with the record types that the wallet file keeps about its
// transactions, moves between accounts, key-pool entries, key metadata,
// accounts and old-style wallet keys.
//
// Owns:
//  - CWallet, the node's one wallet (pwalletMain, set by start-up): an
//    encrypting key store (crypter.h) bound to one wallet file, whose every
//    change is written at once through a short-lived CWalletDB handle
//    (walletdb.h), or the write group of the chain event or payment that
//    makes it, and which follows the chain for its own transactions;
//  - the key pool: pre-generated keys, indexed by positive, growing
//    integers; the smallest index is the oldest entry and is handed out
//    first. An index is available (in setKeyPool, "pool" record present),
//    reserved (out of setKeyPool, record present) or used (record erased).
//    New entries take the index above every available and every reserved
//    one (setKeyPoolReserved), so that a top-up never reuses a reserved
//    index (its record would be overwritten with another key). Loading
//    drops (and erases) entries whose key the store lacks, as a salvaged
//    file may have. CReserveKey holds one reservation and returns it unless kept.
//    A refill makes its keys in rounds without cs_wallet and stores each
//    round under it, through one database handle (another after a round
//    that had to wait for the lock: no handle is held while waiting);
//  - the order index of the wallet's transactions and accounting entries
//    (by order position), from which a new transaction's display time and
//    the pages of a listing are found without copying the wallet;
//  - the wallet's settings held as process globals (nTransactionFee and the
//    others below), set by start-up from options; those RPC commands change
//    later are atomics;
//  - the round-count calibration used when a passphrase is set (a seam);
//  - coin selection and the building, committing and sending of payments
//    (wallet_send.cpp; see its section before CWallet);
//  - the wallet's side of staking (wallet_stake.cpp): the coins that may
//    stake, their selection up to the balance less nReserveBalance, the
//    stake weight, and the coinstake of a new block. CreateCoinStake holds
//    cs_main and then cs_wallet from the selection through the signatures:
//    the selected coins are pointers into mapWallet.
//
// Locks: cs_wallet (recursive) guards every field of CWallet from setKeyPool
// on, the version numbers and the wallet transactions; cs_KeyStore (the
// store's) guards the keys. Order: cs_main, cs_wallet, cs_KeyStore, cs_db.
// The store calls the virtual AddCryptedKey while it holds cs_KeyStore, and
// the wallet's override takes cs_wallet to write the "ckey" record; so every
// wallet operation that may add a key takes cs_wallet first (a caller that
// adds keys through the bare key-store interface must hold it too). The
// address-book signal fires with cs_wallet released. GetKeyBirthTimes,
// AddReserveKey and GetAllReserveKeys need cs_main before cs_wallet.
//
// Invariants:
//  - every index in setKeyPool has a "pool" record in the file whose key
//    the store holds;
//  - nWalletVersion <= nWalletMaxVersion, and both only grow, except that
//    SetMaxVersion may lower the maximum down to the version;
//  - pwalletdbEncryption is null except inside EncryptWallet, and
//    pwalletdbBatch except inside NewKeyPool and TopUpKeyPool;
//  - a reserved index (setKeyPoolReserved) is in no new entry;
//  - memory follows the file: a label, a used pool entry, a version or a
//    new transaction's order position that the file refuses is not taken
//    in memory, and the caller hears of it; a refused best block or
//    transaction erase, which no caller waits for, stops the node
//    (AbortNode, exit status 1); a spent flag refused by the file is
//    repaired by repairwallet in neither (it answers the error), and one
//    that a chain event or a payment that was sent sets is logged and kept
//    in memory, as the next start derives it again from the transaction
//    index, the pool and the wallet's pending records;
//  - a record that a chain event (a block connected or disconnected, a
//    block of a rescan) writes and the file refuses, spent flags included,
//    or the log flush that ends the event, stops the node
//    (ChainWriteFailed), and the "bestblock" record is written no more:
//    it never passes a block whose records are missing, so the next start
//    rescans them;
//  - each step of a chain event (adding or merging a transaction, marking
//    what one transaction spends, confirming a transaction's outputs, a
//    coinstake leaving the chain) writes a record it changes once,
//    however many of the record's outputs it touches;
//  - an encrypted wallet never becomes plain again; a failure of
//    EncryptWallet before its transaction commits leaves both the file and
//    the memory plain; once the transaction has begun, a failure to encrypt
//    the keys, to raise the minimum version or to commit ends the process
//    with status 1, the file as it was before;
//  - every transaction of the wallet is, by the chain and the pool as they
//    are: confirmed (in the main chain); pending (in the pool, or able to
//    enter it: no input spent in the main chain by another transaction and
//    no dead ancestor among the wallet's records); or dead (an input spent
//    in the main chain by another transaction, a dead ancestor, or a
//    coinbase or coinstake off the main chain). A dead transaction spends
//    nothing, credits nothing (its depth is -1: the pool holds none), is
//    never offered to the pool nor relayed, and stays in the history; a
//    reorganisation that makes it valid again makes it pending again.
//    setTxDead holds the dead ones as of the last settling
//    (SettleTransactions), which runs when the chain's notifications of a
//    block or switch end, and at start-up before the re-offer;
//  - a pending record that the pool refused holds its coins unless the
//    refusal proves a conflict: a pooled transaction (not the record)
//    spends one of its inputs (judged at once when such a transaction
//    enters the pool: ShutOutHeldRivals), or its parent is shut out for one (an input
//    spent in the main chain or a dead parent makes it dead), or the
//    policy refuses it for a rule that does not pass with time, or for its
//    fee (it would hold its coins for good). Shut out, it
//    spends and credits nothing, as a dead one; held (the clock or the
//    height, a missing parent or anything else), it spends its coins and
//    a payment of the wallet counts at depth 0, as a pooled one
//    (CWalletTx::GetDepthInMainChain): no later payment spends them again.
//    After every settling, at the end of a chain event as at start-up and
//    before a rebroadcast, the wallet offers its pending records outside
//    the pool to it (OfferPendingTransactions: what the pool held when last
//    seen first, in its order, by the records' pool marks, which follow
//    the pool as it changes, so that a start after a stop or a kill puts
//    back the pool the node left; then what a block once held, the block
//    that left the best chain last first, then in recording order, and
//    what the pool had shut out last; each after its parents), logs each verdict that
//    changed and one summary line, and gives back the coins of those shut
//    out; one the pool takes holds its coins as a pooled one. A record
//    missing a parent that is in neither the wallet, the chain nor the pool
//    (one a salvage lost, the pool gone with the restart), or whose parent
//    waits so, waits: parked, neither judged nor offered until something
//    below it changes (the parent arrives, the chain goes back). It cannot
//    be mined before, so it spends and credits nothing, as one shut out:
//    it counts in no balance form, is listed by no listing, and its coins
//    are given back (a later payment of one of them conflicts with it, so
//    at most one of the two is ever mined); the log names it and the
//    parent it waits for. So what the wallet shows follows the chain and
//    the pool, never a restart;
//  - an output of the wallet is marked spent exactly when a known
//    transaction spends it: the main chain, a pooled transaction that is
//    not a dead record, or a held record (HasKnownSpender); settling and
//    the offer restore this for the coins of every record whose state
//    changed, so no coin stays frozen by a dead payment or one shut out;
//  - no record in mapWallet or the file is a payment that the pool refused
//    when it was committed.
//
// The chain reads one field of CWalletTx, vtxPrev (the supporting
// transactions kept with it), and re-offers the record and those
// transactions to the memory pool through AcceptWalletTransaction (which
// goes through the chain's AcceptToMemoryPool). Neither changes the record's
// vtxPrev. vtxPrev carries no copy of an ancestor the wallet holds itself
// (the wallet offers and relays each of its records on its own), so a chain
// of pending payments costs storage linear in its length; records written
// by older code may still carry such copies, which are read and ignored.
//
// Stored forms (SER_DISK, CLIENT_VERSION; the wallet file's records are
// described in walletdb.h). [v] is the stream version, 4 bytes, written
// unless hashing and ignored when read.
//
//   CWalletTx        CMerkleTx form, vtxPrev (vector of CMerkleTx),
//                    mapValue (map string->string), vOrderForm (vector of
//                    string pairs), fTimeReceivedIsTxTime (4), nTimeReceived
//                    (4), fFromMe (1), fSpent (1: any vfSpent entry set).
//                    The stored mapValue also carries fields that exist only
//                    in the file:
//                      "fromaccount" strFromAccount (always)
//                      "spent"       one '1'/'0' per vfSpent entry (always)
//                      "n"           nOrderPos, "%d" (unless -1)
//                      "timesmart"   nTimeSmart, "%u" (unless 0)
//                      "lefttrust"   nTrustLeft, hexadecimal as GetHex
//                                    writes it (unless 0)
//                    A reader turns them back into fields and drops them and
//                    "version" from mapValue; without "spent", vfSpent gets
//                    one entry per output, each the stored fSpent byte.
//   CAccountingEntry [v], nCreditDebit (8), nTime (8), strOtherAccount,
//                    comment field. The comment field is strComment alone,
//                    or, when mapValue (with "n" = nOrderPos unless -1) or
//                    _ssExtra is not empty, strComment + one zero byte + the
//                    serialized mapValue + the _ssExtra bytes. strAccount and
//                    nEntryNo live in the record key.
//   CKeyPool         [v], nTime (8), vchPubKey
//   CKeyMetadata     nVersion (4, always written), nCreateTime (8)
//   CAccount         [v], vchPubKey
//   CWalletKey       [v], vchPrivKey, nTimeCreated (8), nTimeExpires (8),
//                    strComment
//
// Callers must not:
//  - call AcceptWalletTransaction, GetKeyBirthTimes, AddToWallet and the
//    other operations that read depths or the block tree without holding
//    cs_main (annotated: clang checks it);
//  - change the nOrderPos of a record in mapWallet without calling
//    InvalidateOrderIndex (the order index would keep the old position);
//  - change a record's spent flags other than through MarkSpent,
//    MarkUnspent and UpdateSpent, or a record's chain fields other than
//    through AddToWallet, without NoteChange (the stake weight's cache
//    would not see it);
//  - keep "fromaccount", "spent", "n", "timesmart", "lefttrust" or "version" in a
//    CWalletTx's mapValue, or "n" in a CAccountingEntry's: the stored form
//    owns those names, and a reader removes them;
//  - delete a CWallet through a CWalletInterface pointer (no virtual
//    destructor there), or while it is registered with the chain;
//  - hold a CWalletDB handle on the wallet's file open across EncryptWallet
//    on the same thread (its final rewrite waits for every handle).
#ifndef KOVRELD_WALLET_H
#define KOVRELD_WALLET_H

#include "crypter.h"
#include "key.h"
#include "main.h"
#include "script.h"
#include "serialize.h"
#include "ui_interface.h"
#include "util.h"

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

class CTxDB;
class CWallet;
class CWalletDB;
class CWalletWriteGroup;

// ---------------------------------------------------------------------------
// Wallet settings, process-wide, read without a lock. Start-up writes them
// from options before other threads run. Three are written later as well,
// by RPC commands, while the staking thread and other RPC threads read
// them: those are atomics (settxfee: nTransactionFee; reservebalance:
// nReserveBalance; walletpassphrase: fWalletUnlockStakingOnly). A reader
// that uses one twice in one decision loads it once.

// -paytxfee: the fee paid per started 1,000 bytes, base units (default 1,000).
extern std::atomic<int64_t> nTransactionFee;
// -mininput: inputs below it are not selected, base units (default 0).
extern int64_t nMinimumInputValue;
// -reservebalance: kept out of staking, base units (default 0).
extern std::atomic<int64_t> nReserveBalance;
// The wallet is unlocked for staking only; sending is refused.
extern std::atomic<bool> fWalletUnlockStakingOnly;
// -confchange (default off): unconfirmed change is not trusted.
extern bool fConfChange;
// -minimizecoinage (default off): coin selection spends the least coin age.
extern bool fMinimizeCoinAge;

// The loaded wallet; null until start-up loads one, and with -disablewallet.
// Set and deleted by start-up and shutdown (init.h).
extern CWallet* pwalletMain;

/** The rebroadcast timer of CWallet::ResendWalletTransactions, seconds:
 *  the earliest time of the next unforced rebroadcast and the time of the
 *  last one; both 0 at start (the first unforced call only arms it). Only
 *  the message-handler thread takes the unforced path: no lock. */
struct CResendTimer {
    int64_t nNextTime = 0;
    int64_t nLastTime = 0;
};
extern CResendTimer resendTimer;

/** Wallet feature levels, compared as plain integers with the version
 *  numbers of a wallet. Based on int, so that any version number (a newer
 *  file's, an option's) is a valid value. */
enum WalletFeature : int {
    FEATURE_BASE = 10500,        // the oldest level; new wallets start here
    FEATURE_WALLETCRYPT = 40000, // wallet encryption
    FEATURE_COMPRPUBKEY = 60000, // compressed public keys
    FEATURE_LATEST = 60000       // the highest level this program knows
};

/** The result of loading the wallet file (CWallet::LoadWallet). */
enum DBErrors {
    DB_LOAD_OK,           // loaded
    DB_CORRUPT,           // the file or a key record cannot be read
    DB_NONCRITICAL_ERROR, // some records other than keys failed to load
    DB_TOO_NEW,           // the file requires a newer client
    DB_LOAD_FAIL,         // a repaired record failed to be written back
    DB_NEED_REWRITE       // the file must be rewritten
};

typedef std::map<std::string, std::string> mapValue_t;

/** The bytes an object's hand-written Serialize produces. */
template <typename T>
unsigned int SerializedSizeOf(const T& obj, int nType, int nVersion)
{
    CSizeComputer s(nType, nVersion);
    obj.Serialize(s, nType, nVersion);
    return static_cast<unsigned int>(s.size());
}

/** nOrderPos from mapValue's "n": -1 when absent, else its decimal value
 *  (leading blanks and a sign accepted, reading stops at the first
 *  non-digit, no digits give 0). */
inline void ReadOrderPos(int64_t& nOrderPos, const mapValue_t& mapValue)
{
    mapValue_t::const_iterator it = mapValue.find("n");
    nOrderPos = it == mapValue.end() ? -1 : atoi64(it->second);
}

/** Puts nOrderPos into mapValue's "n" in decimal, unless it is -1. */
inline void WriteOrderPos(int64_t nOrderPos, mapValue_t& mapValue)
{
    if (nOrderPos == -1)
        return;
    mapValue["n"] = strprintf("%d", nOrderPos);
}

class CWalletTx;
/** Trust verdicts already reached in one pass over the wallet's records
 *  (a balance, the spendable coins), by record: an ancestor shared by many
 *  records is judged once. Valid while the caller holds cs_main and
 *  cs_wallet and changes nothing. */
typedef std::unordered_map<const CWalletTx*, bool> CTrustMemo;

/** A transaction of the wallet with the transactions that support it and
 *  what the wallet knows about it. */
class CWalletTx : public CMerkleTx
{
public:
    const CWallet* pwallet; // the owning wallet; not stored

    std::vector<CMerkleTx> vtxPrev;
    mapValue_t mapValue;
    std::vector<std::pair<std::string, std::string> > vOrderForm;
    unsigned int fTimeReceivedIsTxTime;
    unsigned int nTimeReceived; // seconds since the epoch
    unsigned int nTimeSmart;    // stored as "timesmart"
    char fFromMe;
    std::string strFromAccount; // stored as "fromaccount"
    std::vector<char> vfSpent;  // one per output; stored as "spent" and fSpent
    int64_t nOrderPos;          // -1 = no position; stored as "n"
    // The trust of the best chain when the block that last held the
    // transaction left it (0: none seen); stored as "lefttrust". The best
    // chain's trust only grows, so of two records the one whose block left
    // later has the larger value.
    uint256 nTrustLeft;

    // Amounts computed from the wallet; never stored.
    mutable bool fDebitCached;
    mutable bool fCreditCached;
    mutable bool fAvailableCreditCached;
    mutable bool fChangeCached;
    mutable int64_t nDebitCached;
    mutable int64_t nCreditCached;
    mutable int64_t nAvailableCreditCached;
    mutable int64_t nChangeCached;

    CWalletTx() { Init(nullptr); }
    CWalletTx(const CMerkleTx& txIn) : CMerkleTx(txIn) { Init(nullptr); }
    CWalletTx(const CTransaction& txIn) : CMerkleTx(txIn) { Init(nullptr); }
    CWalletTx(const CWallet* pwalletIn, const CMerkleTx& txIn) : CMerkleTx(txIn) { Init(pwalletIn); }
    CWalletTx(const CWallet* pwalletIn, const CTransaction& txIn) : CMerkleTx(txIn) { Init(pwalletIn); }

    /** Resets every field of the wallet's own (not the transaction). */
    void Init(const CWallet* pwalletIn)
    {
        pwallet = pwalletIn;
        vtxPrev.clear();
        mapValue.clear();
        vOrderForm.clear();
        fTimeReceivedIsTxTime = 0;
        nTimeReceived = 0;
        nTimeSmart = 0;
        fFromMe = false;
        strFromAccount.clear();
        vfSpent.clear();
        nOrderPos = -1;
        nTrustLeft = 0;
        fDebitCached = false;
        fCreditCached = false;
        fAvailableCreditCached = false;
        fChangeCached = false;
        nDebitCached = 0;
        nCreditCached = 0;
        nAvailableCreditCached = 0;
        nChangeCached = 0;
    }

    /** The mapValue as stored: the in-memory one plus the file-only fields;
     *  fSpentRet is whether any output is marked spent. */
    mapValue_t StoredMapValue(char& fSpentRet) const
    {
        mapValue_t mapStored = mapValue;
        mapStored["fromaccount"] = strFromAccount;
        std::string str;
        str.reserve(vfSpent.size());
        fSpentRet = false;
        for (char f : vfSpent) {
            str += f ? '1' : '0';
            if (f)
                fSpentRet = true;
        }
        mapStored["spent"] = str;
        WriteOrderPos(nOrderPos, mapStored);
        if (nTimeSmart)
            mapStored["timesmart"] = strprintf("%u", nTimeSmart);
        if (nTrustLeft != 0)
            mapStored["lefttrust"] = nTrustLeft.GetHex();
        return mapStored;
    }

    // Written from a copy: the object itself never changes while it is
    // written, so a reader of the wallet may serialize it under a shared
    // view.
    template <typename Stream>
    void Serialize(Stream& s, int nType, int nVersion) const
    {
        char fSpent = false;
        const mapValue_t mapStored = StoredMapValue(fSpent);
        ::Serialize(s, static_cast<const CMerkleTx&>(*this), nType, nVersion);
        ::Serialize(s, vtxPrev, nType, nVersion);
        ::Serialize(s, mapStored, nType, nVersion);
        ::Serialize(s, vOrderForm, nType, nVersion);
        ::Serialize(s, fTimeReceivedIsTxTime, nType, nVersion);
        ::Serialize(s, nTimeReceived, nType, nVersion);
        ::Serialize(s, fFromMe, nType, nVersion);
        ::Serialize(s, fSpent, nType, nVersion);
    }

    unsigned int GetSerializeSize(int nType, int nVersion) const { return SerializedSizeOf(*this, nType, nVersion); }

    template <typename Stream>
    void Unserialize(Stream& s, int nType, int nVersion)
    {
        Init(nullptr);
        char fSpent = false;
        ::Unserialize(s, static_cast<CMerkleTx&>(*this), nType, nVersion);
        ::Unserialize(s, vtxPrev, nType, nVersion);
        ::Unserialize(s, mapValue, nType, nVersion);
        ::Unserialize(s, vOrderForm, nType, nVersion);
        ::Unserialize(s, fTimeReceivedIsTxTime, nType, nVersion);
        ::Unserialize(s, nTimeReceived, nType, nVersion);
        ::Unserialize(s, fFromMe, nType, nVersion);
        ::Unserialize(s, fSpent, nType, nVersion);

        strFromAccount = mapValue["fromaccount"];
        mapValue_t::const_iterator it = mapValue.find("spent");
        if (it != mapValue.end()) {
            vfSpent.reserve(it->second.size());
            for (char c : it->second)
                vfSpent.push_back(c != '0');
        } else {
            vfSpent.assign(vout.size(), fSpent);
        }
        ReadOrderPos(nOrderPos, mapValue);
        it = mapValue.find("timesmart");
        nTimeSmart = it != mapValue.end() ? static_cast<unsigned int>(atoi64(it->second)) : 0;
        it = mapValue.find("lefttrust");
        if (it != mapValue.end())
            nTrustLeft.SetHex(it->second);

        mapValue.erase("fromaccount");
        mapValue.erase("version");
        mapValue.erase("spent");
        mapValue.erase("n");
        mapValue.erase("timesmart");
        mapValue.erase("lefttrust");
    }

    /** Offers every supporting transaction that is neither a coinbase nor a
     *  coinstake, is neither pooled nor in txdb and is not held by the
     *  wallet (the wallet offers its own records itself) to the memory pool
     *  (without the free-transaction limit, results ignored), then this
     *  transaction; the result is this transaction's acceptance, and
     *  *pRefusal (when given) why the pool refused it. */
    bool AcceptWalletTransaction(CTxDB& txdb, PoolRefusal* pRefusal = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** The same through a read-only database handle of its own. */
    bool AcceptWalletTransaction() EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** The memory pool's acceptance of this transaction alone (in place of
     *  CMerkleTx's, for a payment the wallet just made): the previous
     *  transactions the wallet holds come from its records instead of the
     *  block files; the chain's index still decides whether each output is
     *  unspent. Takes the bound wallet's cs_wallet (wallet_send.cpp). */
    bool AcceptToMemoryPool(bool fLimitFree = true) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // ---- The record in its wallet (wallet_chain.cpp) ----------------------

    /** Binds the record to its wallet and marks every cached amount stale. */
    void BindWallet(const CWallet* pwalletIn)
    {
        pwallet = pwalletIn;
        MarkDirty();
    }
    /** Marks the four cached amounts stale, and counts a change of the
     *  wallet (NoteChange). */
    void MarkDirty()
    {
        fDebitCached = false;
        fCreditCached = false;
        fAvailableCreditCached = false;
        fChangeCached = false;
        NoteChange();
    }
    /** Counts a change of the record with its wallet (CWallet::NoteChange),
     *  when it has one. */
    void NoteChange() const;

    /** The depth CMerkleTx gives (-1 in neither the main chain nor the
     *  pool), except that a payment of the wallet that the pool refused
     *  without a conflict (CWallet::IsHeldPayment) is pending, at 0: it
     *  holds its coins, and its change counts as a pooled payment's would.
     *  Hides CMerkleTx's: every depth the wallet reads of its records is
     *  this one. */
    int GetDepthInMainChain() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    int GetDepthInMainChain(CBlockIndex*& pindexRet) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Whether output nOut is spent by a transaction the wallet knows; an
     *  output beyond vfSpent is unspent. Throws std::runtime_error for an
     *  index beyond the outputs. */
    bool IsSpent(unsigned int nOut) const;
    /** Set or clear output nOut's flag (vfSpent grows to the output count
     *  first); a change clears the cached unspent credit. Throw
     *  std::runtime_error for an index beyond the outputs. */
    void MarkSpent(unsigned int nOut);
    void MarkUnspent(unsigned int nOut);
    /** Adopts the spent flags of another copy of the record: an output
     *  spent there and unspent here becomes spent (flags are never cleared
     *  this way). True when a flag changed. */
    bool UpdateSpent(const std::vector<char>& vfNewSpent);

    /** nTimeSmart when set, else nTimeReceived. */
    int64_t GetTxTime() const;
    /** How often peers asked for the transaction (for a coinbase or
     *  coinstake: for its block); -1 when not tracked. Takes the wallet's
     *  cs_wallet. */
    int GetRequestCount() const;

    /** Fills vtxPrev with the unconfirmed or shallow ancestors (depth below
     *  3) that a peer needs to accept the transaction and that the wallet
     *  does not hold itself (it relays and re-offers its own records), read
     *  from txdb; the ancestors found last come first. The walk does not go
     *  on through an ancestor the wallet holds, so its cost does not grow
     *  with a chain of the wallet's pending payments. Empty when the
     *  transaction itself is 3 deep. Takes the wallet's cs_wallet. */
    void AddSupportingTransactions(CTxDB& txdb) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Writes the record's "tx" record through a new handle on the wallet's
     *  file, or the write group this thread has open (CWalletWriteGroup);
     *  true without a file. */
    bool WriteToDisk();
    /** Relays every supporting transaction that the wallet does not hold
     *  and the pool does (a copy the pool lacks is no use to a peer, and may
     *  be dead), then the transaction itself when the pool holds it (never
     *  a coinbase or coinstake): one the pool does not hold may be a rival
     *  of a pooled one, and peers would take two spends of a coin from this
     *  node. */
    void RelayWalletTransaction(CTxDB& txdb) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    void RelayWalletTransaction() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // ---- Amounts (wallet_balance.cpp) ---------------------------------------
    // Depths need cs_main (annotated where they are read); the caller
    // holds the wallet's cs_wallet (the caches are written unlocked). A
    // computation that throws stores nothing.

    /** What the inputs take from the wallet; 0 without inputs. Cached.
     *  Throws "CWallet::GetDebit() : value out of range". */
    int64_t GetDebit() const;
    /** GetDebit() > 0. */
    bool IsFromMe() const { return GetDebit() > 0; }
    /** A payment the wallet made: it takes from the wallet, or the wallet
     *  recorded that it made it (fFromMe) although it no longer holds the
     *  keys of its inputs (a salvage lost them). Such a record is the
     *  wallet's own pending payment for trust and depth: what it pays the
     *  wallet counts at depth 0 in every balance form, as listunspent 0
     *  lists it, rather than as a stranger's payment that no balance
     *  counts before it confirms. */
    bool IsOwnPayment() const { return fFromMe || IsFromMe(); }
    /** What the outputs pay the wallet; 0 for an immature coinbase or
     *  coinstake. Cached. Throws "CWallet::GetCredit() : value out of
     *  range". */
    int64_t GetCredit() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** The credit of the outputs not marked spent; 0 for an immature
     *  coinbase or coinstake. The cache is read only with fUseCache and
     *  written either way. */
    int64_t GetAvailableCredit(bool fUseCache = true) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Whether its coins may be spent: final, and confirmed; or, at depth
     *  0 and without -confchange, the wallet's own (IsOwnPayment) with every input
     *  spending a trusted record of the wallet (judged the same way, by its
     *  current depth: a confirmed ancestor ends the walk) or an output of
     *  the main chain. vtxPrev is not read. The walk visits each ancestor
     *  once; memo carries the verdicts across the records of one pass. */
    bool IsTrusted() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    bool IsTrusted(CTrustMemo& memo) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** The outputs received and sent (destination, amount) in output
     *  order, the fee (when the wallet paid) and the sending account. */
    void GetAmounts(std::list<std::pair<CTxDestination, int64_t> >& listReceived,
                    std::list<std::pair<CTxDestination, int64_t> >& listSent, int64_t& nFee,
                    std::string& strSentAccount) const;
    /** The amounts of GetAmounts as one account sees them: sent and fee
     *  when it is the sending account, received for the outputs labelled
     *  with it (unlabelled ones count for the empty account). */
    void GetAccountAmounts(const std::string& strAccount, int64_t& nReceived, int64_t& nSent,
                           int64_t& nFee) const;
};

/** Judges a record after the wallet's records of its parents (the records
 *  its inputs spend from), theirs first, and so on: a post-order walk with
 *  an explicit stack, as a chain of pending payments may be long. Each
 *  record is judged once: memo (a map from record to verdict) keeps the
 *  verdicts found, so that walks over many records share them.
 *  alone(record, verdict) returns true after setting the verdict of a
 *  record that needs none of its parents' (confirmed, say); fromParents(
 *  record) gives a record's verdict once memo holds those of its parents
 *  in the wallet. Returns the verdict on root. */
template <typename Memo, typename Alone, typename FromParents>
typename Memo::mapped_type JudgeAfterParents(const std::map<uint256, CWalletTx>& mapWallet, const CWalletTx& root,
                                             Memo& memo, Alone alone, FromParents fromParents)
{
    std::vector<std::pair<const CWalletTx*, bool> > vStack; // (record, its parents pushed)
    vStack.push_back(std::make_pair(&root, false));
    while (!vStack.empty()) {
        const CWalletTx* pwtx = vStack.back().first;
        if (memo.count(pwtx)) {
            vStack.pop_back();
            continue;
        }
        typename Memo::mapped_type verdict{};
        if (alone(*pwtx, verdict)) {
            memo[pwtx] = verdict;
            vStack.pop_back();
            continue;
        }
        if (!vStack.back().second) {
            vStack.back().second = true;
            bool fPushed = false;
            for (const CTxIn& txin : pwtx->vin) {
                std::map<uint256, CWalletTx>::const_iterator mi = mapWallet.find(txin.prevout.hash);
                if (mi != mapWallet.end() && !memo.count(&mi->second)) {
                    vStack.push_back(std::make_pair(&mi->second, false));
                    fPushed = true;
                }
            }
            if (fPushed)
                continue;
        }
        const typename Memo::mapped_type judged = fromParents(*pwtx);
        memo[pwtx] = judged;
        vStack.pop_back();
    }
    return memo[&root];
}

/** A move of coins between two accounts of the wallet. */
class CAccountingEntry
{
public:
    std::string strAccount; // in the record key
    int64_t nCreditDebit;
    int64_t nTime;
    std::string strOtherAccount;
    std::string strComment; // never holds a zero byte once read
    mapValue_t mapValue;
    int64_t nOrderPos; // -1 = none; stored in the extension as "n"
    uint64_t nEntryNo; // in the record key
    std::vector<char> _ssExtra; // extension bytes this program does not parse

    CAccountingEntry() { SetNull(); }

    void SetNull()
    {
        nCreditDebit = 0;
        nTime = 0;
        strAccount.clear();
        strOtherAccount.clear();
        strComment.clear();
        mapValue.clear();
        nOrderPos = -1;
        nEntryNo = 0;
        _ssExtra.clear();
    }

    // A zero byte would mark the start of the extension, so a comment that
    // held one would come back cut short and its tail misread as a map:
    // such bytes are left out of the stored comment. The object itself is
    // not changed by writing.
    template <typename Stream>
    void Serialize(Stream& s, int nType, int nVersion) const
    {
        if (!(nType & SER_GETHASH))
            ::Serialize(s, nVersion, nType, nVersion);
        ::Serialize(s, nCreditDebit, nType, nVersion);
        ::Serialize(s, nTime, nType, nVersion);
        ::Serialize(s, strOtherAccount, nType, nVersion);

        std::string strStored;
        strStored.reserve(strComment.size());
        for (char c : strComment)
            if (c != '\0')
                strStored += c;
        mapValue_t mapStored = mapValue;
        WriteOrderPos(nOrderPos, mapStored);
        if (!mapStored.empty() || !_ssExtra.empty()) {
            CDataStream ss(nType, nVersion);
            ss.insert(ss.begin(), '\0');
            ss << mapStored;
            ss.insert(ss.end(), _ssExtra.begin(), _ssExtra.end());
            strStored.append(ss.begin(), ss.end());
        }
        ::Serialize(s, strStored, nType, nVersion);
    }

    unsigned int GetSerializeSize(int nType, int nVersion) const { return SerializedSizeOf(*this, nType, nVersion); }

    template <typename Stream>
    void Unserialize(Stream& s, int nType, int nVersion)
    {
        if (!(nType & SER_GETHASH))
            ::Unserialize(s, nVersion, nType, nVersion);
        ::Unserialize(s, nCreditDebit, nType, nVersion);
        ::Unserialize(s, nTime, nType, nVersion);
        ::Unserialize(s, strOtherAccount, nType, nVersion);
        ::Unserialize(s, strComment, nType, nVersion);
        mapValue.clear();
        _ssExtra.clear();

        const size_t nSepPos = strComment.find('\0');
        if (nSepPos == std::string::npos) {
            nOrderPos = -1;
        } else {
            // The extension is read with the version the entry was written
            // with.
            CDataStream ss(strComment.begin() + nSepPos + 1, strComment.end(), nType, nVersion);
            ss >> mapValue;
            _ssExtra.assign(ss.begin(), ss.end());
            ReadOrderPos(nOrderPos, mapValue);
            strComment.erase(nSepPos);
        }
        mapValue.erase("n");
    }
};

/** A pre-generated key waiting in the key pool. */
class CKeyPool
{
public:
    int64_t nTime; // creation time, seconds since the epoch
    CPubKey vchPubKey;

    CKeyPool() : nTime(GetTime()) {}
    CKeyPool(const CPubKey& vchPubKeyIn) : nTime(GetTime()), vchPubKey(vchPubKeyIn) {}

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        if (!(nType & SER_GETHASH))
            READWRITE(nVersion);
        READWRITE(nTime);
        READWRITE(vchPubKey);
    }
};

/** What the wallet knows about one of its keys besides the key. */
class CKeyMetadata
{
public:
    static const int CURRENT_VERSION = 1;
    int nVersion;
    int64_t nCreateTime; // seconds since the epoch, 0 = unknown

    CKeyMetadata() { SetNull(); }
    explicit CKeyMetadata(int64_t nCreateTimeIn) : nVersion(CURRENT_VERSION), nCreateTime(nCreateTimeIn) {}

    void SetNull()
    {
        nVersion = CURRENT_VERSION;
        nCreateTime = 0;
    }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(this->nVersion);
        READWRITE(nCreateTime);
    }
};

/** What the memory pool made of a pending record when the wallet last saw
 *  it, kept so that a start puts back the pool the stop left (the "txpool"
 *  record, walletdb.h). Stored form: nState (1 byte), nSeq (8), hashBy
 *  (32). A reader skips a state it does not know. */
class CPoolMark
{
public:
    enum : unsigned char {
        POOLED = 1,   // in the pool; nSeq orders the pooled records by their entry
        SHUT_OUT = 2, // refused for a conflict; hashBy the pooled rival (0: the chain, or a parent shut out)
    };
    unsigned char nState = 0;
    int64_t nSeq = 0;
    uint256 hashBy;

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(nState);
        READWRITE(nSeq);
        READWRITE(hashBy);
    }
};

/** An account's receiving key. */
class CAccount
{
public:
    CPubKey vchPubKey; // invalid when cleared

    CAccount() { SetNull(); }
    void SetNull() { vchPubKey = CPubKey(); }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        if (!(nType & SER_GETHASH))
            READWRITE(nVersion);
        READWRITE(vchPubKey);
    }
};

/** A private key with its lifetime, as very old wallet files kept them
 *  ("wkey" records: read, never written). */
class CWalletKey
{
public:
    CPrivKey vchPrivKey;
    int64_t nTimeCreated;
    int64_t nTimeExpires;
    std::string strComment;

    explicit CWalletKey(int64_t nExpires = 0)
        : nTimeCreated(nExpires ? GetTime() : 0), nTimeExpires(nExpires) {}

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        if (!(nType & SER_GETHASH))
            READWRITE(nVersion);
        READWRITE(vchPrivKey);
        READWRITE(nTimeCreated);
        READWRITE(nTimeExpires);
        READWRITE(strComment);
    }
};

/**
 * Chooses the round count of a passphrase key: by default
 * CalibrateDeriveIterations (crypter.h) over real derivations of the
 * passphrase with the salt and method of kMasterKey, starting from its
 * current count. The wallet's seam: tests make derivations cheap through it.
 */
typedef std::function<unsigned int(const SecureString& strPassphrase, const CMasterKey& kMasterKey)>
    DeriveIterationsCalibrator;
/** Installs a calibrator (empty: the default); returns the previous one. */
DeriveIterationsCalibrator SetDeriveIterationsCalibrator(const DeriveIterationsCalibrator& calibrator);

/** A wallet transaction or an accounting entry (exactly one is non-null),
 *  by order position. */
typedef std::multimap<int64_t, std::pair<CWalletTx*, CAccountingEntry*> > TxItems;

// ===========================================================================
// Coin selection and sending (wallet_send.cpp): the candidate and coin
// control types; the CWallet operations are in their own section of the
// class below.
//
// A payment is built by CreateTransaction under cs_main and then cs_wallet
// (held for its whole run, both recursive), which selects coins with
// SelectCoins once per pass of its fee loop (from one list of the spendable
// coins) and signs each pass's inputs, those of a large payment at once on
// the chain's independent-check threads (RunIndependentChecks, main.h),
// which take neither lock and only read the draft, the wallet's
// transactions and the key store (cs_KeyStore, held for a lookup only);
// only the pass kept is verified, its inputs the same way and with the
// signature hashes its signing computed. CommitTransaction stores it,
// marks the coins it spends and hands it to the memory pool and the peers
// (a payment the pool refuses is erased again: the wallet never sends it).
// Amounts are base units. Candidates and selections point into mapWallet:
// they are valid only while the caller holds cs_wallet and nothing is
// added to or erased from the wallet.

class CReserveKey;

/** A spendable output of the wallet: output i of *tx, whose transaction
 *  had nDepth confirmations when it was listed. */
class COutput
{
public:
    const CWalletTx* tx;
    int i;
    int nDepth;

    COutput(const CWalletTx* txIn, int iIn, int nDepthIn) : tx(txIn), i(iIn), nDepth(nDepthIn) {}

    int64_t Value() const { return tx->vout[i].nValue; }
};

/** A caller's choice of the outputs to spend and of where change goes.
 *  With a selection, exactly the selected outputs that are spendable are
 *  spent; CNoDestination lets the wallet reserve a change key. */
class CCoinControl
{
public:
    CTxDestination destChange;
    std::set<COutPoint> setSelected;

    CCoinControl() { SetNull(); }
    void SetNull()
    {
        destChange = CNoDestination();
        setSelected.clear();
    }
    bool HasSelected() const { return !setSelected.empty(); }
    bool IsSelected(const uint256& hash, unsigned int n) const { return setSelected.count(COutPoint(hash, n)) > 0; }
    void Select(const COutPoint& output) { setSelected.insert(output); }
};

/** Selected coins: (wallet record, output index), ordered by the pair; the
 *  inputs of a new transaction follow this order. */
typedef std::set<std::pair<const CWalletTx*, unsigned int> > CoinSet;

/** Greatest common divisor by Euclid's remainders (gcd(n, 0) = n). */
int64_t gcd(int64_t n, int64_t m);

// ---------------------------------------------------------------------------
// Staking: the wallet's coins offered to proof-of-stake minting
// (wallet_stake.cpp). Candidates are COutput records, as for payments.

/** Selected coins: (record, output index), ordered by the record's address
 *  and then the index. */
typedef std::set<std::pair<const CWalletTx*, unsigned int> > StakeCoinSet;

/** The kernel search looks at most this many seconds back per coin. */
static const int64_t nMaxStakeSearchInterval = 60;
/** Coins worth this much or more are never combined into a coinstake as
 *  further inputs (base units: 10,000 coins). */
inline int64_t GetStakeCombineThreshold() { return 10000 * COIN; }
/** A coinstake paying out this much or more is split in two outputs (base
 *  units: 20,000 coins). */
inline int64_t GetStakeSplitThreshold() { return 2 * GetStakeCombineThreshold(); }
/** A coinstake stops combining inputs at this many. */
static const unsigned int nMaxStakeCombineInputs = 50;
/** A signed coinstake must stay below this many bytes. */
static const unsigned int nMaxCoinStakeSize = 100000;

/** Pays nCredit out through the stake output (output 1) of txNew: when it
 *  reaches GetStakeSplitThreshold() a second output to the same script is
 *  appended and output 1 gets half, rounded down to a whole CENT, output 2
 *  the rest; otherwise output 1 gets it all. */
void SetCoinStakeOutputs(CTransaction& txNew, int64_t nCredit);

/**
 * The node's wallet. Fields are guarded by cs_wallet (see the top of this
 * file); the three private ones too.
 */
class CWallet : public CCryptoKeyStore, public CWalletInterface
{
private:
    // The open handle that holds the encryption's database transaction
    // while EncryptWallet runs; null otherwise. Not owned past that call.
    CWalletDB* pwalletdbEncryption GUARDED_BY(cs_wallet);
    // The open handle a key-pool refill writes its keys through (one handle,
    // so one checkpoint, for the whole refill); null otherwise.
    CWalletDB* pwalletdbBatch GUARDED_BY(cs_wallet);
    // The outermost write group open on each thread (CWalletWriteGroup
    // registers and unregisters itself), and the groups that bracket the
    // chain's notifications of one block or switch (SyncBatchBegin/End,
    // innermost last); empty otherwise.
    std::map<std::thread::id, CWalletWriteGroup*> mapWriteGroups GUARDED_BY(cs_wallet);
    std::vector<std::unique_ptr<CWalletWriteGroup> > vChainWriteGroups GUARDED_BY(cs_wallet);
    // A record of a chain event did not reach the file (ChainWriteFailed):
    // the best block is written no more.
    std::atomic<bool> fChainWriteFailed{false};
    friend class CWalletWriteGroup;

    // The feature level the file currently requires.
    int nWalletVersion GUARDED_BY(cs_wallet);
    // The highest level the wallet may be raised to without an explicit request.
    int nWalletMaxVersion GUARDED_BY(cs_wallet);

public:
    mutable CCriticalSection cs_wallet;

    // Every change is also written to the wallet file.
    bool fFileBacked;
    // The wallet file's name within the data directory.
    std::string strWalletFile;

    // Indices of the key-pool entries still available.
    std::set<int64_t> setKeyPool GUARDED_BY(cs_wallet);
    // Indices handed out by ReserveKeyFromKeyPool and not yet kept or
    // returned (in memory only: a reservation ends with the process).
    std::set<int64_t> setKeyPoolReserved GUARDED_BY(cs_wallet);
    // Creation data per key.
    std::map<CKeyID, CKeyMetadata> mapKeyMetadata GUARDED_BY(cs_wallet);

    // The encrypted master keys by id, and the largest id in use (0: none).
    MasterKeyMap mapMasterKeys GUARDED_BY(cs_wallet);
    unsigned int nMasterKeyMaxID GUARDED_BY(cs_wallet);

    // The wallet's transactions by id, the next order position for
    // transactions and accounting entries, and how often peers asked for a
    // transaction or block of ours.
    std::map<uint256, CWalletTx> mapWallet GUARDED_BY(cs_wallet);
    int64_t nOrderPosNext GUARDED_BY(cs_wallet);
    std::map<uint256, int> mapRequestCount GUARDED_BY(cs_wallet);

    // The label of each known destination.
    std::map<CTxDestination, std::string> mapAddressBook GUARDED_BY(cs_wallet);

    // The default receiving key; invalid until one is set.
    CPubKey vchDefaultKey GUARDED_BY(cs_wallet);

    // The earliest known key creation time, seconds; 0 = unknown.
    int64_t nTimeFirstKey GUARDED_BY(cs_wallet);

    /** Fired on every address-book change, with cs_wallet released:
     *  (wallet, destination, label, whether the wallet can spend to it,
     *  CT_NEW / CT_UPDATED / CT_DELETED). */
    boost::signals2::signal<void(CWallet* wallet, const CTxDestination& address, const std::string& label,
                                 bool isMine, ChangeType status)>
        NotifyAddressBookChanged;
    /** Fired on every new or changed wallet transaction. */
    boost::signals2::signal<void(CWallet* wallet, const uint256& hashTx, ChangeType status)>
        NotifyTransactionChanged;

    /** A wallet without a file (changes stay in memory). */
    CWallet();
    /** A wallet on the file strWalletFileIn of the data directory. */
    explicit CWallet(const std::string& strWalletFileIn);
    /** Releases the maps, signals and bases; not pwalletdbEncryption. */
    ~CWallet() override;
    CWallet(const CWallet&) = delete;
    CWallet& operator=(const CWallet&) = delete;

    // ---- Keys and scripts -------------------------------------------------

    /** Stores the key (encrypted when the wallet is), then, file-backed
     *  and plain, writes its "key" record with its metadata (an entry with
     *  creation time 0 is made when it has none). False when the store
     *  refuses it or the write fails (the key stays in memory). */
    bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) override;
    /** Stores the script, then writes its "cscript" record. False when the
     *  store refuses it (over 520 bytes) or the write fails. */
    bool AddCScript(const CScript& redeemScript) override;
    /** Stores the encrypted key, then writes its "ckey" record with its
     *  metadata, through the encryption's handle inside EncryptWallet (so
     *  the write joins its transaction). The store calls it holding
     *  cs_KeyStore, and it takes cs_wallet: see the lock order above. */
    bool AddCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret) override;

    /** A new key (compressed once the maximum version allows it, which then
     *  raises the version), with its creation time as metadata, added
     *  through AddKeyPubKey. Throws std::runtime_error when the random
     *  source fails or the key cannot be added. Takes cs_wallet. */
    CPubKey GenerateNewKey();

    // Loading: store only, nothing written.
    bool LoadKey(const CKey& key, const CPubKey& pubkey);
    bool LoadCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret);
    /** Keeps the metadata and lowers nTimeFirstKey to a non-zero creation
     *  time. Always true. */
    bool LoadKeyMetadata(const CPubKey& pubkey, const CKeyMetadata& meta);
    /** A script over 520 bytes is skipped with a warning (and true, so that
     *  loading goes on). */
    bool LoadCScript(const CScript& redeemScript);

    /** Writes "defaultkey" (when file-backed), then sets vchDefaultKey;
     *  false, nothing changed, when the write fails. */
    bool SetDefaultKey(const CPubKey& vchPubKey);

    /** A creation time estimate per key: its metadata's when known, else
     *  the time of the first main-chain block paying it, else of the block
     *  144 below the tip; a block's estimate is its time minus 7,200 s. */
    void GetKeyBirthTimes(std::map<CKeyID, int64_t>& mapKeyBirth) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // ---- Key pool -----------------------------------------------------------

    /** Erases every available pool entry, then (unless locked) writes
     *  -keypool (default 100) fresh ones at the next indices, through one
     *  handle. False when locked; throws CWalletWriteError (walletdb.h, with
     *  the file's code) when a record cannot be written or erased. */
    bool NewKeyPool();
    /** The index for a new key-pool entry: one above every available and
     *  every reserved index (1 when there is none). */
    int64_t NextKeyPoolIndex() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Fills the pool up to one more than kpSize entries (0: -keypool).
     *  False when locked; throws when a new entry cannot be written
     *  (CWalletWriteError when the file refused it; the entries stored
     *  before stay). Makes the keys in rounds of nKeysPerRefillRound
     *  without cs_wallet (unless the caller holds it) and stores each round
     *  under it: a refill that the wallet gets locked during ends early
     *  with false. */
    bool TopUpKeyPool(unsigned int kpSize = 0);
    /** Keys made per round of TopUpKeyPool: about 10 ms of key making, and
     *  a few ms of writes under cs_wallet. */
    static const unsigned int nKeysPerRefillRound = 64;
    /** Tops up unless locked, then takes the oldest entry out of the pool:
     *  nIndex and keypool, or nIndex -1 when the pool is empty. The top-up
     *  is best effort: when it fails (a full disk) and the pool still
     *  holds an entry, the failure is logged and the reservation goes on;
     *  with no entry left, what the top-up threw is thrown. Throws when
     *  the entry cannot be read or its key is unknown; that entry then
     *  stays out of the pool, and nIndex stays -1. The pool holds the
     *  target after a reservation: the top-up keeps one entry more than
     *  the target for it. */
    void ReserveKeyFromKeyPool(int64_t& nIndex, CKeyPool& keypool);
    /** A reserved entry is used: its record is erased (through this
     *  thread's write group when one is open). Throws CWalletWriteError
     *  when the erase fails; the entry then stays reserved (the caller
     *  returns it). */
    void KeepKey(int64_t nIndex);
    /** A reserved entry goes back to the pool (again the oldest candidate). */
    void ReturnKey(int64_t nIndex);
    /** Writes keypool as a new entry after the newest; returns its index.
     *  Throws CWalletWriteError when the write fails. Takes cs_main, then
     *  cs_wallet. */
    int64_t AddReserveKey(const CKeyPool& keypool);
    /** A key for good: the oldest pool entry, kept; with an empty pool a
     *  fresh key, unless locked (then false). Throws when the entry cannot
     *  be kept (it goes back to the pool). */
    bool GetKeyFromPool(CPubKey& key);
    /** The creation time of the oldest pool entry, or now when none. */
    int64_t GetOldestKeyPoolTime();
    /** The key ids of every available pool entry. Throws when an entry
     *  cannot be read or its key is unknown. Takes cs_main, then cs_wallet. */
    void GetAllReserveKeys(std::set<CKeyID>& setAddress) const;

    // ---- Address book -------------------------------------------------------

    /** Writes "name", then sets the label and notifies (CT_NEW or
     *  CT_UPDATED). False when the write fails (nothing changes) and
     *  without a file (the label is set). */
    bool SetAddressBookName(const CTxDestination& address, const std::string& strName);
    /** Erases "name", then the entry, and notifies CT_DELETED. False when
     *  the erase fails (nothing changes) and without a file (the entry is
     *  erased). */
    bool DelAddressBookName(const CTxDestination& address);

    // ---- Versions -------------------------------------------------------------

    /** Whether the maximum version reaches the feature. */
    bool CanSupportFeature(enum WalletFeature wf) const;
    /** Raises the version to the feature (an explicit request above the
     *  maximum raises both to FEATURE_LATEST) and, above 40000, writes
     *  "minversion" through pwalletdbIn or a handle of its own first. False
     *  when that write fails; the levels then stay as they were. */
    bool SetMinVersion(enum WalletFeature nVersion, CWalletDB* pwalletdbIn = nullptr, bool fExplicit = false);
    /** Sets the maximum; false, changing nothing, below the version. */
    bool SetMaxVersion(int nVersion);
    int GetVersion() const;
    /** From the "minversion" record: the version, the maximum raised to it. */
    bool LoadMinVersion(int nVersion);
    /** From a "txpool" record: what the pool made of the record hash when
     *  the node last ran (CPoolMark). */
    void LoadPoolMark(const uint256& hash, const CPoolMark& mark);
    /** The record's pool mark; false when it has none. */
    bool GetPoolMark(const uint256& hash, CPoolMark& mark) const;

    // ---- Passphrase -------------------------------------------------------------

    /**
     * Encrypts every key under a new master key, itself encrypted under the
     * passphrase, in one database transaction with its "mkey" record; then
     * replaces the key pool and rewrites the file. Ends locked. False, with
     * the wallet and its file unchanged, when the wallet is already
     * encrypted, the random source fails, the passphrase key cannot be made,
     * or the transaction cannot begin or its "mkey" record cannot be
     * written. A failure to encrypt the keys or to commit ends the process
     * with exit status 1 (the file keeps its plain keys). A rewrite of the
     * file that fails after the commit stops the node as failed (AbortNode;
     * the keys stay encrypted), and so does a rewrite whose replaced file
     * ("<file>.rewrite-old", every plain key) cannot be removed. Before the
     * transaction begins, the removal of the database log, which holds the
     * plain keys, is asked for on disk (CDBEnv::RemoveLogsAtClose; a failure
     * there returns false, nothing changed): the shutdown that follows
     * removes it, or else the next start. A key pool that cannot be renewed
     * leaves the wallet encrypted with its old pool: true, with the reason
     * in *pstrKeyPoolError (cleared otherwise).
     */
    bool EncryptWallet(const SecureString& strWalletPassphrase, std::string* pstrKeyPoolError = nullptr);
    /** Tries each master key in id order; true once one unlocks the store.
     *  pReport, when given, tells what the first unlock's check of the keys
     *  found (CCryptoKeyStore::Unlock); the "unprovenkey" records of the
     *  keys it proved are erased (a failed erase is logged: the key is
     *  unproven again at the next start, and proved again). */
    bool Unlock(const SecureString& strWalletPassphrase, CUnlockReport* pReport = nullptr);
    /**
     * Re-encrypts the first master key that the old passphrase unlocks
     * under the new one with a recalibrated count, and writes it. False when
     * the old passphrase opens none (the wallet is then left locked), or
     * when the new entry cannot be made or written (the old entry stays, in
     * memory and file, and a wallet that was locked is locked again). A
     * wallet that was unlocked stays unlocked. Once the new entry is
     * written, the other master-key entries (copies under older passphrases
     * that a salvage kept) are erased. pReport as for Unlock.
     */
    bool ChangeWalletPassphrase(const SecureString& strOldWalletPassphrase,
                                const SecureString& strNewWalletPassphrase, CUnlockReport* pReport = nullptr);
    /** Erases every master-key entry but nKeep's, in file and memory. */
    void RetireOtherMasterKeys(unsigned int nKeep) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Unlocks the store with a decrypted master key (CCryptoKeyStore::Unlock)
     *  and settles in the file what its first check proved. */
    bool UnlockStore(const CKeyingMaterial& vMasterKey, CUnlockReport& report) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // ---- Loading (wallet.cpp) --------------------------------------------------

    /** Reads every record of the file (created when missing) into the
     *  wallet (CWalletDB::LoadWallet). DB_NEED_REWRITE rewrites the file
     *  without its key pool, which is then emptied in memory too. On
     *  DB_LOAD_OK fFirstRunRet tells whether the file had no valid default
     *  key; it is cleared otherwise. A wallet without a file gives
     *  DB_LOAD_OK and leaves fFirstRunRet alone. */
    DBErrors LoadWallet(bool& fFirstRunRet);

    // ---- Transactions and chain events (wallet_chain.cpp) -----------------------

    /** Adds the record, or merges it into the stored one (block hash,
     *  merkle branch and index, fFromMe, spent flags, and nTrustLeft cleared
     *  when it comes with a block: in the main chain again; nothing else), writes
     *  it when new or changed, replaces a default key that it pays, marks
     *  what it spends, notifies and runs -walletnotify. False, after the
     *  change in memory, when the write fails; a new record whose order
     *  position cannot be written is not taken at all. Takes cs_wallet; cs_main
     *  because the display time reads the block tree. */
    bool AddToWallet(const CWalletTx& wtxIn) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Passes tx to AddToWallet when it is already known (and fUpdate), pays
     *  the wallet at least -mininput in one output, or spends the wallet's
     *  coins; otherwise only marks what it spends. pblock: the block it is
     *  in, or null. */
    bool AddToWalletIfInvolvingMe(const CTransaction& tx, const CBlock* pblock, bool fUpdate)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Marks the wallet's outputs that tx spends; with fBlock (tx is in a
     *  block and in mapWallet) its own outputs of the wallet become unspent
     *  again, except those a known transaction spends (HasKnownSpender): a
     *  payment on pending change keeps that change spent when the change's
     *  parent confirms; and one that a pending transaction spends
     *  (HasPendingSpender) is marked spent, also when the record is found
     *  after its spender (a rescan for keys an unlock proved). A flag write the file refuses is logged, the flag
     *  kept in memory: ReacceptWalletTransactions derives it again at the
     *  next start. */
    void WalletUpdateSpent(const CTransaction& tx, bool fBlock = false) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Whether a transaction besides the chain's spends outpoint: one in
     *  the memory pool, or a record the pool refused without a conflict at
     *  the last offer (held: see the top of this file), that is not a dead
     *  record of the wallet (a record shut out of the pool by a conflict
     *  spends nothing). Dead means in psetDead, or in setTxDead when that is
     *  null. Looks the outpoint up in the pool and in the held records'
     *  spends: its cost does not grow with the wallet. */
    bool HasPendingSpender(const COutPoint& outpoint, const std::set<uint256>* psetDead = nullptr) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** HasPendingSpender, where the spender is a record of this wallet: a
     *  pooled spend the wallet never heard of marks nothing (it is in no
     *  listing, so the balance would lose a sum that no entry explains). */
    bool HasRecordedPendingSpender(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** HasPendingSpender, or the transaction index shows outpoint spent in
     *  the main chain. */
    bool HasKnownSpender(const COutPoint& outpoint, CTxDB& txdb, const std::set<uint256>* psetDead = nullptr) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    /** The state of a record by the chain and the pool as they are now (see
     *  the top of this file): confirmed, pending or dead. Reads the
     *  transaction index for the inputs of a record that is neither
     *  confirmed nor pooled; memo keeps the states found, so that a walk
     *  over many records judges each ancestor once. */
    enum TxState { TX_CONFIRMED, TX_PENDING, TX_DEAD };
    typedef std::map<const CWalletTx*, TxState> CTxStateMemo;
    TxState GetTxState(const CWalletTx& wtx, CTxStateMemo& memo, CTxDB& txdb) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    /** Whether the record was dead at the last settling. */
    bool IsTxDead(const uint256& hash) const;
    /** Whether the record is parked: it waits for a parent in neither the
     *  wallet, the main chain nor the pool (see the top of this file). */
    bool IsTxParked(const uint256& hash) const;
    /** Brings the records' states up to date and, for every record whose
     *  state changed (dead or not), the spent flags of the coins it spends
     *  (HasKnownSpender), writing each changed record once. Looks at the
     *  records not known to be confirmed; those known dead only after the
     *  chain went back (a disconnection, a load), as a connection never
     *  revives one. The chain's notifications of one block or switch end
     *  with it; start-up runs it before the re-offer. */
    void SettleTransactions() EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Offers the pending records that neither the chain nor the pool holds
     *  to the pool (with their supporting transactions): those the pool
     *  held when last seen first, in the order it took them (their pool
     *  marks: a start puts back the pool of the stop, so an answered
     *  payment is never displaced by a record the pool had refused), and
     *  those it had shut out last; of the rest, those a block once
     *  held first, the one whose block left the best chain last first and
     *  then by that block's height and place (as a reorganisation puts a
     *  disconnected block's transactions back), then the rest in recording
     *  order, each after the wallet's records it spends from. A record
     *  whose wallet parent stays outside is not offered: it shares the
     *  parent's verdict. Each refused record is then held (no conflict is
     *  proven: it keeps its coins, and is offered again at the next chain
     *  event; only the clock and the height pass the policy's refusals) or
     *  shut out (a pooled transaction spends one of its inputs,
     *  or a record held before it in this order does, or its
     *  parent is shut out, or the policy refuses it for a rule that does
     *  not pass with time, or its fee: its coins are given back unless the
     *  chain, the pool or a held record spends them), writing each changed
     *  coin's record once; a record missing a parent that is in
     *  neither the wallet, the chain nor the pool, or whose parent waits
     *  so, waits: parked (see setTxParked), holding nothing, its coins
     *  given back as a shut-out one's. A record's verdict is logged when
     *  it changes, and the offer as one summary line. Looks only at the unsettled records, so
     *  its cost grows with neither the wallet's history nor its parked
     *  records. Runs after every settling of a chain event, at start-up and
     *  before a rebroadcast; it settles first when something that may decide
     *  a parked record arrived since (its parent reached the pool), so that
     *  a rebroadcast wakes it too. */
    void OfferPendingTransactions() EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Whether wtx is a payment of the wallet (IsOwnPayment: it spends
     *  the wallet's coins, or the wallet made it) that the pool refused without a conflict at the last offer:
     *  pending, it holds its coins and counts at depth 0. */
    bool IsHeldPayment(const CWalletTx& wtx) const;
    /** Forgets a payment the memory pool refused (so that neither start-up
     *  nor a rebroadcast ever offers it): erases its record and gives the
     *  coins it had marked back, unless a known transaction spends them
     *  (HasKnownSpender); the erasure and those records are written in one
     *  database transaction. False when that write failed (memory is
     *  changed all the same). */
    bool ForgetRefusedTransaction(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    /** For a coinstake that spends the wallet's coins, leaving the main
     *  chain: the coins it spent become unspent again. A flag write the
     *  file refuses is logged, the flag kept in memory (the next start
     *  gives the coin back: neither the index nor a pending transaction
     *  spends it). */
    void DisableTransaction(const CTransaction& tx);
    /** nOrderPosNext, then advanced; the new value is written through
     *  pwalletdb, else this thread's write group, else a handle of its
     *  own. Throws std::runtime_error when that write fails (the position
     *  is then not to be used; memory stays advanced). The caller holds
     *  cs_wallet. */
    int64_t IncOrderPosNext(CWalletDB* pwalletdb = nullptr);
    /** Every wallet transaction and, read from the file into acentries
     *  (emptied first), every accounting entry of strAccount ("*": all), by
     *  order position. The caller holds cs_wallet. */
    TxItems OrderedTxItems(std::list<CAccountingEntry>& acentries, const std::string& strAccount = "");
    /** Reads into acentries (emptied first) every accounting entry of
     *  strAccount ("*": all) from the file, through this thread's write
     *  group when one is open. The caller holds cs_wallet. */
    void ListAccountingEntries(const std::string& strAccount, std::list<CAccountingEntry>& acentries);
    /** The display time of wtx, new in a block of time nBlockTime (unsigned
     *  32-bit seconds, as records keep them): the block's time, but not
     *  later than the receive time or the latest earlier wallet entry (a
     *  transaction or a default-account accounting entry, by order
     *  position, wtx itself passed over) whose time lies at most 300 s
     *  after the receive time, and not earlier than that entry. Walks the
     *  order index from the top, so its cost does not grow with the wallet.
     *  Throws when an accounting entry cannot be read. */
    unsigned int SmartTime(const CWalletTx& wtx, unsigned int nBlockTime) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Drops the order index, which the next SmartTime rebuilds: for code
     *  that renumbers stored records' order positions (loading,
     *  CWalletDB::ReorderTransactions). */
    void InvalidateOrderIndex() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Hands the items of OrderedTxItems("*") (every transaction and every
     *  accounting entry) to fn, from the highest order position down,
     *  until fn returns false; for each item exactly one of the two
     *  pointers is set. Walks the order index, so its cost is that of the
     *  items visited, whatever the size of the wallet. Returns false when
     *  the walk met a record changed behind the index's back (see the
     *  index below): the index is then rebuilt, and the caller forgets what
     *  fn was given and walks again. Throws when the accounting entries
     *  cannot be read. fn must not change the wallet. */
    bool WalkOrderFromNewest(const std::function<bool(const CWalletTx*, const CAccountingEntry*)>& fn)
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    /** Marks every record's cached amounts stale (after new keys). */
    void MarkDirty();
    /** Counts a change of the wallet that what it keeps between calls (the
     *  stake weight's cache) must see: a record added, merged or marked
     *  dirty, a spent flag changed, a key or script added. A record erased
     *  shows as a change of mapWallet's size. */
    void NoteChange() const { nWalletChanges++; }
    /** Hands every transaction of the main chain from pindexStart on to
     *  AddToWalletIfInvolvingMe, one write group per block; blocks older
     *  than the first key's time less 7,200 s are skipped unread. Returns
     *  how many were added or updated. A block whose records do not all
     *  reach the file ends the scan there and stops the node
     *  (ChainWriteFailed). Takes cs_main, then cs_wallet. */
    int ScanForWalletTransactions(CBlockIndex* pindexStart, bool fUpdate = false);
    /** Settles the records' states (SettleTransactions), offers the
     *  pending records to the memory pool again as after a chain event
     *  (OfferPendingTransactions), marks outputs that the transaction index
     *  shows spent, gives back those marked spent that no known transaction
     *  spends (neither the index nor HasPendingSpender), and rescans when
     *  spends of unknown transactions turned up.
     *  A flag write the file refuses is logged, the flag kept in memory
     *  (the next start derives it the same way). A record whose index
     *  lookup fails for a reason other than "not found" (CTxDB::
     *  LastReadFailed) keeps its flags, logged. Takes cs_main, then
     *  cs_wallet. */
    void ReacceptWalletTransactions();
    /** Compares the wallet's spent flags with the transaction index:
     *  counts the outputs that differ and their value and, unless
     *  fCheckOnly, sets the flags to the index's view, writing each record
     *  as it goes (fCheckOnly writes nothing). An output spent by a
     *  pending transaction (HasPendingSpender, with the states found afresh
     *  by GetTxState) agrees with a spent flag; one held only by dead
     *  transactions does not, also when its own record is pending and not
     *  yet in the index. A record whose index lookup fails for a reason
     *  other than "not found" is skipped (logged): neither counted nor
     *  repaired.
     *  False at the first write the file refuses, with the reason in
     *  *pstrError: the outputs repaired before it are repaired in the file
     *  and in memory; that output keeps its old flag in memory as in the
     *  file, and the rest are neither counted nor repaired. Takes cs_main,
     *  then cs_wallet. */
    bool FixSpentCoins(int& nMismatchFound, int64_t& nBalanceInQuestion, bool fCheckOnly = false,
                       std::string* pstrError = nullptr);

    // Chain notifications, in the slot order of the wallet's own table. The
    // chain sends them with cs_main held; each takes cs_wallet as needed.
    /** A transaction of the pool (no block: a record the file refuses is
     *  logged, and its held rivals are shut out all the same), or of a block connected or disconnected: then through a
     *  write group, and a record that does not reach the file stops the
     *  node (ChainWriteFailed). */
    void SyncTransaction(const CTransaction& tx, const CBlock* pblock, bool fConnect) override;
    /** Erases the record from the file, then from memory; a failed erase
     *  stops the node (AbortNode) and keeps the record. */
    void EraseFromWallet(const uint256& hash) override;
    /** Offers the pending records outside the pool to it again
     *  (OfferPendingTransactions), then rebroadcasts the wallet's
     *  transactions that the pool holds (never one it does not: a rival of
     *  a pooled one, or a dead one): forced, all of them now; otherwise at
     *  most once per random interval of up to 30 minutes, only after a new
     *  block, and only those received 5 minutes before it. */
    void ResendWalletTransactions(bool fForce) override;
    /** Writes "bestblock"; a failed write stops the node (AbortNode).
     *  Writes nothing once a chain event's record failed (see
     *  ChainWriteFailed): the record stays before that event. */
    void SetBestChain(const CBlockLocator& loc) override;
    void UpdatedTransaction(const uint256& hashTx) override;
    void Inventory(const uint256& hash) override;
    /** Open and close a write group (CWalletWriteGroup) around the
     *  notifications of one block or switch; the outermost close settles
     *  the records' states first (SettleTransactions) and offers the
     *  pending ones outside the pool to it (OfferPendingTransactions), and
     *  a group that closes with a failure stops the node
     *  (ChainWriteFailed). */
    void SyncBatchBegin() override;
    void SyncBatchEnd() override;
    /** The handle of the write group this thread has open on the wallet
     *  (opened on first use), or null: then a writer opens its own. */
    CWalletDB* GroupedWalletDB() const;
    /** A record that a chain event (a block connected or disconnected, a
     *  block of a rescan) wrote did not reach the file, or the log flush
     *  that ends the event failed (nCode: the library's or errno code).
     *  The first call stops the node (AbortNode, exit status 1, an
     *  "Error: ..." message with the reason); from then on SetBestChain
     *  writes nothing, so the next start rescans from before the event and
     *  finds what is missing. */
    void ChainWriteFailed(int nCode);
    /** The code a chain event passes to ChainWriteFailed for an exception
     *  that ended its writes: a handle's failed open carries the library's
     *  (or errno) code; anything else counts as EIO. Logs it, naming
     *  pszFunction. */
    static int ChainWriteExceptionCode(const char* pszFunction, const std::exception& e);
    /** Whether ChainWriteFailed was called. */
    bool HasChainWriteFailed() const { return fChainWriteFailed; }

    // ---- Coin selection and sending (wallet_send.cpp) -----------------------
    // See the section before the class for the types and the lock rules.

    /** Lists the spendable outputs into vCoins (cleared first), by mapWallet
     *  order then output index: final, not an immature coinbase or
     *  coinstake, not off the main chain (depth -1), trusted when
     *  fOnlyConfirmed; each output unspent, ours, at least
     *  nMinimumInputValue and, when coinControl has a selection, selected.
     *  Takes cs_main, then cs_wallet. */
    void AvailableCoins(std::vector<COutput>& vCoins, bool fOnlyConfirmed = true,
                        const CCoinControl* coinControl = nullptr) const;
    /** Chooses coins for nTargetValue (> 0) from the spendable outputs:
     *  with a coin-control selection all of them; otherwise by value (or by
     *  the least coin age with -minimizecoinage) in the confirmation tiers
     *  (mine, theirs) = (1, 6), (1, 1), (0, 1), the first that succeeds.
     *  nValueRet: the caller passes 0. True when the sum reaches the
     *  target. Takes cs_main, then cs_wallet. */
    bool SelectCoins(int64_t nTargetValue, unsigned int nSpendTime, CoinSet& setCoinsRet, int64_t& nValueRet,
                     const CCoinControl* coinControl = nullptr) const;
    /** The same over vCoins, the spendable outputs as AvailableCoins
     *  (fOnlyConfirmed, coinControl) listed them with cs_wallet held since:
     *  the passes of one fee loop list them once. The caller holds cs_main
     *  and cs_wallet. */
    bool SelectCoins(int64_t nTargetValue, unsigned int nSpendTime, const std::vector<COutput>& vCoins,
                     CoinSet& setCoinsRet, int64_t& nValueRet, const CCoinControl* coinControl) const;
    /** The value selector over the candidates of one tier (at least
     *  nConfMine confirmations for a transaction from this wallet,
     *  nConfTheirs for others; none stamped after nSpendTime): a coin equal
     *  to the target, else the best small subset found by a randomised
     *  search, or the smallest coin of at least target + CENT when the
     *  subset falls short of that. Its randomness: the candidates' order
     *  (GetRandInt(p + 1) for each position p from 1 on, read from the
     *  random source in blocks) and the search's fast generator (seeded
     *  from the random source, and left as its trials, one draw per small
     *  coin each, leave it): the same bytes of the random source give the
     *  same coins. The caller holds cs_wallet. */
    bool SelectCoinsMinConf(int64_t nTargetValue, unsigned int nSpendTime, int nConfMine, int nConfTheirs,
                            const std::vector<COutput>& vCoins, CoinSet& setCoinsRet, int64_t& nValueRet) const;
    /** The coin-age selector: among the coins below target + CENT, a set
     *  covering the target whose coin-days (value x age in days) are
     *  fewest on a scale of at most about 25 steps, by a 0/1 knapsack
     *  table; else the cheapest larger coin. With -debug its trace goes to
     *  standard error. The caller holds cs_wallet. */
    bool SelectCoinsMinConfByCoinAge(int64_t nTargetValue, unsigned int nSpendTime, int nConfMine, int nConfTheirs,
                                     const std::vector<COutput>& vCoins, CoinSet& setCoinsRet,
                                     int64_t& nValueRet) const;

    /** Why a payment stamped nSpendTime cannot spend the coin out (as
     *  AvailableCoins lists it) now, or NONE when it can: its record is
     *  held outside the pool (a payment of the wallet the pool refused
     *  without a conflict, counted at depth 0: the pool refuses a child of
     *  it), or it is stamped after nSpendTime (the chain refuses an input
     *  younger than its spender). The caller holds cs_main and cs_wallet. */
    enum class CoinHold { NONE, HELD, DATED };
    CoinHold WhyNotSpendableNow(const COutput& out, unsigned int nSpendTime) const
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    /** The answer to a payment stamped nSpendTime that found no coins for
     *  nNeeded (its amount and fee) among those it can spend now, when the
     *  balance's coins it left out (WhyNotSpendableNow) are why: the cause,
     *  a held payment's reason first; empty otherwise. Takes cs_main, then
     *  cs_wallet. */
    std::string HeldFundsText(int64_t nNeeded, unsigned int nSpendTime) const;

    /** Builds and signs wtxNew paying vecSend (one output each, in order)
     *  plus a change output at a random place, raising the fee until it
     *  covers nTransactionFee and the minimum fee per started 1,000 bytes.
     *  Spends only coins it can spend now (WhyNotSpendableNow).
     *  nFeeRet: the fee of the last pass. strTxComment is cut to 140
     *  characters. False, without a message and with wtxNew partly filled,
     *  when an amount is not positive or above MAX_MONEY, the total is above
     *  MAX_MONEY or the list is empty, the coins do not cover amount and
     *  fee, a signature or the change key cannot be made, or the
     *  transaction reaches 100,000 bytes. Takes cs_main, then cs_wallet. */
    bool CreateTransaction(const std::vector<std::pair<CScript, int64_t> >& vecSend, CWalletTx& wtxNew,
                           CReserveKey& reservekey, int64_t& nFeeRet, std::string strTxComment,
                           const CCoinControl* coinControl = nullptr);
    bool CreateTransaction(CScript scriptPubKey, int64_t nValue, CWalletTx& wtxNew, CReserveKey& reservekey,
                           int64_t& nFeeRet, std::string strTxComment, const CCoinControl* coinControl = nullptr);
    /** Keeps the change key, stores wtxNew, marks and writes the coins it
     *  spends (all of it through one write group: each record once, one
     *  flush of the log), then offers it to the memory pool and relays it.
     *  False only when the pool refuses it; a new record is then forgotten again
     *  (ForgetRefusedTransaction), so that it is never sent later. Throws
     *  std::runtime_error, and the payment was not sent, when wtxNew's
     *  record cannot be written or the log holding it cannot be flushed
     *  (then the memory does not hold it either), and after a refusal when
     *  the file could not forget the payment. Once the payment is sent the
     *  answer is true: a spent coin's record the file refused is logged
     *  (the next start derives the flag again); when the payment's own
     *  record is not known to be on disk either (the log cannot be flushed
     *  after such a failure) the node stops (AbortNode, exit status 1).
     *  Takes cs_main, then cs_wallet. */
    bool CommitTransaction(CWalletTx& wtxNew, CReserveKey& reservekey);
    /** Creates (refused while locked or unlocked for staking only), asks
     *  for the fee when fAskFee, and commits one payment. Empty on success,
     *  else the message for the user, which names no function of the code:
     *  a wallet write that failed (the change key when the pool has none
     *  left, the payment's records) gives WalletWriteFailureText (walletdb.h)
     *  with the cause. Takes no lock itself. */
    std::string SendMoney(CScript scriptPubKey, int64_t nValue, CWalletTx& wtxNew, bool fAskFee = false,
                          const std::string& strTxComment = "");
    /** SendMoney to an address, after refusing an amount that is not
     *  positive ("Invalid amount") or that with nTransactionFee exceeds the
     *  balance ("Insufficient funds"). */
    std::string SendMoneyToDestination(const CTxDestination& address, int64_t nValue, CWalletTx& wtxNew,
                                       bool fAskFee = false, const std::string& strTxComment = "");

    // ---- Debits, credits and balances (wallet_balance.cpp) ----------------------
    // Amounts are base units; sums are checked to stay within 0..MAX_MONEY
    // (std::runtime_error otherwise). The balances take cs_main, then
    // cs_wallet; the others need cs_wallet only (taken where they read the
    // wallet's maps).

    /** The input spends an output of a wallet transaction that is ours. */
    bool IsMine(const CTxIn& txin) const;
    /** That output's value when IsMine(txin), else 0. */
    int64_t GetDebit(const CTxIn& txin) const;
    bool IsMine(const CTxOut& txout) const { return ::IsMine(*this, txout.scriptPubKey); }
    int64_t GetCredit(const CTxOut& txout) const;
    /** Ours, with an extractable destination that the address book lacks. */
    bool IsChange(const CTxOut& txout) const;
    /** Whether any output is ours. */
    bool IsMine(const CTransaction& tx) const;
    bool IsFromMe(const CTransaction& tx) const { return GetDebit(tx) > 0; }
    int64_t GetDebit(const CTransaction& tx) const;
    int64_t GetCredit(const CTransaction& tx) const;

    /** The unspent credit of the trusted transactions. */
    int64_t GetBalance() const;
    /** The unspent credit of the transactions that are not final, or are
     *  untrusted and in the memory pool. */
    int64_t GetUnconfirmedBalance() const;
    /** The credit of the coinbases in the main chain still maturing. */
    int64_t GetImmatureBalance() const;
    /** The same as GetImmatureBalance (reported as newly minted). */
    int64_t GetNewMint() const;
    /** The credit of the coinstakes in the main chain still maturing. */
    int64_t GetStake() const;

    /** Sets of the wallet's addresses known to belong together (spent
     *  together, or change of a spend); no address is in two sets. The
     *  caller holds cs_wallet. */
    std::set<std::set<CTxDestination> > GetAddressGroupings();
    /** The unspent value per address of the wallet's trusted, mature
     *  transactions (confirmed unless the wallet's own); an address whose
     *  coins are all spent has 0. */
    std::map<CTxDestination, int64_t> GetAddressBalances() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // ---- Staking (wallet_stake.cpp) ----------------------------------------
    // The balance offered to staking is GetBalance() less nReserveBalance.
    // Each takes cs_main, then cs_wallet (recursive: a caller may hold them).

    /** The outputs that may stake at nSpendTime (vCoins is emptied first):
     *  of the records whose time plus the stake minimum age (unsigned 32-bit
     *  sum) is not later than nSpendTime, that are mature and confirmed,
     *  every unspent output of ours worth at least nMinimumInputValue; by
     *  transaction id, outputs by index. Neither finality nor trust is
     *  tested. */
    void AvailableCoinsForStaking(std::vector<COutput>& vCoins, unsigned int nSpendTime) const;
    /** Candidates in listing order until their sum reaches nTargetValue (a
     *  coin that alone reaches it is still taken); nothing for a target of
     *  0 or less. Always true. The pointers stay valid only while cs_wallet
     *  is held and the records are not erased. */
    bool SelectCoinsForStaking(int64_t nTargetValue, unsigned int nSpendTime, StakeCoinSet& setCoinsRet,
                               int64_t& nValueRet) const;
    /** The sum of the values (base units, not value x age) of the staking
     *  selection whose transactions are indexed and older than the stake
     *  minimum age now; 0 when the balance is not above nReserveBalance.
     *  What only a new best block or a change of the wallet can change (the
     *  confirmed part of the balance, the coins that may stake, whether
     *  their transactions are indexed) is kept between calls (see
     *  CStakeCache); the rest (the time, the reserve, the unconfirmed part
     *  of the balance) is read at each call, so the answer is the one a walk
     *  of the whole wallet would give now. */
    uint64_t GetStakeWeight() const;
    /**
     * Builds and signs the coinstake of a block with target nBits into txNew,
     * whose nTime is the search time on entry: the first selected coin that
     * is a kernel at one of the nSearchInterval (at most
     * nMaxStakeSearchInterval) seconds up to that time, the further coins of
     * the same script combined into it, the stake reward added (nFees is not:
     * fees stay with the block), split in two at GetStakeSplitThreshold().
     * key receives the kernel's key, which signs the block. False when
     * nothing stakes (logged under "coinstake") and, with an error line, when
     * the coin age, a signature or the size limit fails. Holds cs_main and
     * cs_wallet for the whole call, so the records it signs from cannot go
     * away; offers a thread interruption point before each kernel check.
     * keystore is used for the kernel's key only; inputs are signed with the
     * wallet's own keys.
     */
    bool CreateCoinStake(const CKeyStore& keystore, unsigned int nBits, int64_t nSearchInterval, int64_t nFees,
                         CTransaction& txNew, CKey& key);

private:
    // The count of NoteChange calls.
    mutable std::atomic<uint64_t> nWalletChanges{0};

    // What GetStakeWeight keeps between calls: valid while the best block,
    // the count of wallet changes, mapWallet's size, nMinimumInputValue and
    // the coinbase maturity are those it was built with.
    //  - nSettledBalance: the balance of the records whose trust and
    //    unspent credit only a block or a wallet change can change: those
    //    in the main chain (depth 1 or more) without a lock time in seconds
    //    (whose finality moves with the clock);
    //  - vUnsettled: the other records, by id, whose part of the balance is
    //    found at each call (an unconfirmed one's trust depends on the
    //    memory pool), but for generated ones off the main chain (orphaned
    //    coinstakes), which the pool never takes: untrusted until the best
    //    block moves;
    //  - vRecords, vOutputs: the outputs that may stake but for their age,
    //    in AvailableCoinsForStaking's order (mature, confirmed, unspent,
    //    ours, at least nMinimumInputValue), with their transaction's time
    //    and whether the transaction index holds it (read on first need).
    struct CStakeRecord {
        uint256 hash;
        unsigned int nTime;
        signed char nIndexed; // -1: not read yet, 0: not indexed, 1: indexed
    };
    struct CStakeOutput {
        int64_t nValue;
        size_t nRecord; // in vRecords
    };
    struct CStakeCache {
        bool fValid = false;
        const CBlockIndex* pindexBest = nullptr;
        uint64_t nChanges = 0;
        size_t nWalletSize = 0;
        int64_t nMinimumInput = 0;
        int nMaturity = 0;
        int64_t nSettledBalance = 0;
        std::vector<uint256> vUnsettled;
        std::vector<CStakeRecord> vRecords;
        std::vector<CStakeOutput> vOutputs;
    };
    mutable CStakeCache stakeCache GUARDED_BY(cs_wallet);
    // Rebuilds the cache unless it is valid.
    void RefreshStakeCache() const EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);

    // The order index: every transaction of mapWallet and every accounting
    // entry (of every account), in the order OrderedTxItems gives them (by
    // order position; at one position transactions before entries,
    // transactions by id, entries in the file's key order). The key is
    // (position, 0 for a transaction or 1 for an entry, the transaction's
    // id, the entry's key bytes after its type: the serialized account
    // name, then the entry number's little-endian bytes; the file orders
    // records by these bytes). An item points at its transaction or at its
    // entry, a copy kept in lOrderEntries.
    //
    // AddToWallet and EraseFromWallet keep the transactions' part, and a
    // renumbering of positions invalidates it (InvalidateOrderIndex). A
    // record added or erased otherwise (a failed commit, a caller that
    // edits the map) shows as a count that differs from mapWallet's or as
    // an item whose record is gone, and rebuilds it. The
    // entries' part is read from the file again whenever an accounting
    // entry was written since (nAccountingEntryWrites).
    typedef std::tuple<int64_t, int, uint256, std::string> OrderKey;
    struct COrderItem {
        const CWalletTx* pwtx;          // null for an accounting entry
        const CAccountingEntry* pentry; // null for a transaction
    };
    std::map<OrderKey, COrderItem> mapOrder GUARDED_BY(cs_wallet);
    std::list<CAccountingEntry> lOrderEntries GUARDED_BY(cs_wallet);
    size_t nOrderTx GUARDED_BY(cs_wallet) = 0;          // transactions in mapOrder
    bool fOrderTxValid GUARDED_BY(cs_wallet) = false;   // the transactions' part is built
    bool fOrderEntriesValid GUARDED_BY(cs_wallet) = false; // the entries' part is built
    uint64_t nOrderEntriesWrites GUARDED_BY(cs_wallet) = 0; // nAccountingEntryWrites when it was
    static OrderKey OrderKeyOf(const CWalletTx& wtx);
    // Builds what is missing or stale (see above); may throw, as reading
    // the entries may.
    void RefreshOrderIndex() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    void OrderIndexAdd(const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    void OrderIndexRemove(const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // The records not known to be confirmed (every new or updated record,
    // every record of a disconnected block, all after a load): settling
    // looks at these and drops the confirmed ones. The dead ones as of the
    // last settling, and whether the chain went back since (a dead record
    // is judged again only then).
    std::set<uint256> setTxUnsettled GUARDED_BY(cs_wallet);
    std::set<uint256> setTxDead GUARDED_BY(cs_wallet);
    bool fChainWentBack GUARDED_BY(cs_wallet) = true;
    // The pending records outside the pool after the last offer, with what
    // their refusal proved: fHolds, held (no conflict: the record keeps its
    // coins, each outpoint it spends in mapHeldSpends, which no other held
    // record spends), else shut out (a conflict with the chain, the pool
    // or a held rival offered before it: it holds nothing); pszWhy, the
    // reason logged. A parked one
    // (fParked, in setTxParked) waits for a lasting reason, holding
    // nothing: a missing parent (its id in setParkedParents) in neither
    // the wallet, the chain nor the pool, or a parked parent. Parked
    // records are out of setTxUnsettled: neither judged nor offered until
    // they are woken (fWakeParked, acted on at the next settling): a
    // transaction of a parked parent's id, or one spending what a held
    // record spends, arrives in a block or the pool; the chain goes back;
    // a settling or an offer changes a record's state. So a chain event that touches
    // none of them costs nothing per parked record.
    struct COutside {
        COutside(bool fHoldsIn = false, bool fParkedIn = false, const char* pszWhyIn = nullptr)
            : fHolds(fHoldsIn), fParked(fParkedIn), pszWhy(pszWhyIn) {}
        bool fHolds;
        bool fParked;
        const char* pszWhy;
        // For a refusal of the relay policy: the rule the record failed
        // when it was refused ("time-too-new"), which the held answer names
        // (the rule may pass by the time a payment asks).
        std::string strRule;
        // For a record shut out by a pooled rival: that rival.
        uint256 hashBy;
    };
    std::map<uint256, COutside> mapTxOutside GUARDED_BY(cs_wallet);
    std::map<COutPoint, uint256> mapHeldSpends GUARDED_BY(cs_wallet);
    std::set<uint256> setTxParked GUARDED_BY(cs_wallet);
    std::set<uint256> setParkedParents GUARDED_BY(cs_wallet);
    bool fWakeParked GUARDED_BY(cs_wallet) = false;
    // What the pool made of the pending records (CPoolMark), as the file's
    // "txpool" records hold it: a record entering the pool is marked pooled
    // with the next nPoolSeqNext (a payment of the wallet with its records,
    // just before the pool takes it; one marked pooled already keeps its
    // place), one shut out for a conflict is marked so,
    // and the mark goes when a block takes the record, the record is held
    // for a passing reason or dies. Each change is written at once (through
    // the write group of the event), so that a kill leaves what the pool
    // held as the records allow; a start offers the pooled ones first.
    std::map<uint256, CPoolMark> mapPoolMark GUARDED_BY(cs_wallet);
    int64_t nPoolSeqNext GUARDED_BY(cs_wallet) = 1;
    // Sets (pmark not null) or clears the mark of the record hash, writing
    // the change; a write the file refuses is logged (the mark only orders
    // the next start's offer).
    void SetPoolMark(const uint256& hash, const CPoolMark* pmark) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    void MarkPooled(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    void MarkShutOut(const uint256& hash, const uint256& hashBy) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    // Sets or clears (fOutside false) the record's verdict, keeping
    // mapHeldSpends and setTxParked with it; true when it changed.
    bool SetOutside(const CWalletTx& wtx, bool fOutside, const COutside& outside = COutside())
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    // One round of OfferPendingTransactions; true when a verdict changed
    // while records that it may concern are parked.
    bool OfferPendingRound(CTxDB& txdb) EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    // Puts the parked records back among the unsettled ones (they hold no
    // coin until their next verdict).
    void WakeParked() EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    // The wake triggers of a transaction that arrives in a block or the
    // pool, or leaves a block (fConnect false).
    void NoteForParked(const CTransaction& tx, bool fConnect) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    // tx has just entered the pool: every held or parked record that
    // spends one of its inputs (a rival the pool now holds) is shut out at
    // once, with the held records that descend from it, and the coins they
    // held follow the known spenders; so no balance counts a held record
    // and its pooled rival together until the next chain event.
    void ShutOutHeldRivals(const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    // The verdict on a record the pool refused with kind, its wallet
    // parents judged before it; fills vMissing with the ids of the parents
    // in neither the wallet, the chain nor the pool when it parks.
    // setHeldBefore: the records held by this offer before it (in the
    // offer's order, which is the pool's); one of them that spends one of
    // its inputs shuts it out, as the pool would once their refusals pass.
    COutside JudgeRefusal(const CWalletTx& wtx, PoolRefusal kind, CTxDB& txdb, std::vector<uint256>& vMissing,
                          const std::set<uint256>& setHeldBefore) EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    // Why the pool does not take the held record wtx, or the held ancestor
    // it waits for: the reason of its refusal (for the relay policy, the
    // standardness rule it failed at that refusal: "time-too-new" stays
    // the answer until the next offer, though the clock may pass it).
    std::string HeldReason(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    // The pending records (unsettled, not dead) that neither txdb nor the
    // pool holds, in the order OfferPendingTransactions offers them.
    std::vector<CWalletTx*> PendingOutsideThePool(CTxDB& txdb) EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    // For a record the transaction index does not hold (pending, and not
    // known dead): clears the spent flag of each of its outputs that no
    // pending transaction spends (HasPendingSpender); true when one
    // changed (the caller writes the record).
    bool GiveBackUnspentChange(CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    // Sets the spent flag of every coin of the wallet that a record of
    // vRecords spends to HasKnownSpender, writing each changed coin's
    // record once (a write the file refuses is logged, naming pszWhere).
    void FollowKnownSpenders(const std::vector<const CWalletTx*>& vRecords, CTxDB& txdb, const char* pszWhere)
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    // Offers each record of vOffer to the pool after the records of
    // vOffer it spends from, else in vOffer's order; a record with a
    // wallet parent outside the pool (refused just now, or parked) is not
    // offered (MISSING_INPUTS), nor is one that spends a coin of a record
    // this offer left outside before it for a reason that passes (the
    // clock, the height, a parent held so): setBehindHeld gets those
    // (CONFLICT). Returns the records in the order taken, each with the
    // pool's refusal (NONE when pooled).
    std::vector<std::pair<CWalletTx*, PoolRefusal> > OfferToPool(const std::vector<CWalletTx*>& vOffer, CTxDB& txdb,
                                                                 std::set<uint256>& setBehindHeld)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    // Whether the offer leaves wtx, refused as kind (fParentOutside: not
    // offered for a wallet parent outside the pool), outside for a reason
    // that passes and with no pooled spender of its inputs: the clock's or
    // the height's refusal, or a parent in setHeldNow.
    bool HeldByTheOffer(const CWalletTx& wtx, PoolRefusal kind, bool fParentOutside,
                        const std::set<uint256>& setHeldNow) const EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    /** Removes a record from memory with everything that indexes it (the
     *  order index, the settling sets); nothing is written. */
    void ForgetTxInMemory(std::map<uint256, CWalletTx>::iterator it) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // Stores a new secret as GenerateNewKey does once it has made it: the
    // version raised for a compressed key, metadata with the creation time
    // now, AddKeyPubKey (throws when that fails).
    CPubKey AddNewKey(const CKey& secret) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);

    // Keeps nTimeFirstKey at the earliest creation time seen; a time of 0
    // (unknown) counts as the earliest possible time, 1, so that a rescan
    // skips nothing for such a key. Caller holds cs_wallet.
    void UpdateTimeFirstKey(int64_t nCreateTime);

    // The steps of CommitTransaction (wallet_send.cpp), with cs_main and
    // cs_wallet held throughout.
    // The outputs a payment marked spent in memory (record, index), and
    // each record of the wallet it spends from, once, in input order.
    struct CPaymentCoins {
        std::vector<std::pair<CWalletTx*, unsigned int> > vMarked;
        std::vector<CWalletTx*> vRecords;
    };
    // How far a payment's records reached the file: SAFE, all of them,
    // flushed; COINS_UNWRITTEN, its own record taken but a spent coin's
    // refused (the group then fails too); RECORDS_UNSAFE, the group failed
    // under a payment known before; UNFLUSHED, the group of a new payment
    // failed (its closing flush, or the key's or order position's record)
    // although the payment's and its coins' records were taken.
    enum class PaymentWrites { SAFE, COINS_UNWRITTEN, RECORDS_UNSAFE, UNFLUSHED };
    // Marks in memory the wallet's outputs that wtxNew spends.
    CPaymentCoins MarkPaymentCoins(const CWalletTx& wtxNew) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    // Undoes MarkPaymentCoins, and forgets a new payment's record in memory.
    void UnmarkPaymentCoins(const CPaymentCoins& coins, const uint256& hashNew, bool fKnown)
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    // AddToWallet; when that fails, undoes the marks and throws
    // (CWalletWriteError when the record was refused: "... it was not sent").
    void StorePaymentRecord(const CWalletTx& wtxNew, const CPaymentCoins& coins, bool fKnown)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    // Writes each spent coin's record (a failure is logged) and notifies
    // their change; false when one was not written.
    bool WriteSpentCoinRecords(const CWalletTx& wtxNew, const CPaymentCoins& coins)
        EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
    // Keeps the change key, stores the payment and marks its coins, all in
    // one write group; nFailureRet: the code of the group's first failure,
    // 0 when none.
    PaymentWrites WritePayment(const CWalletTx& wtxNew, CReserveKey& reservekey, bool fKnown, int& nFailureRet)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    // Forgets a payment whose records were not flushed (nFailure: why) and
    // throws CWalletWriteError ("... it was not sent").
    [[noreturn]] void ForgetUnflushedPayment(const uint256& hashNew, int nFailure)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    // Offers the payment to the memory pool and relays it; false when the
    // pool refuses it (a new record is then forgotten; CWalletWriteError
    // when the file cannot forget it).
    bool OfferPayment(CWalletTx& wtxNew, bool fKnown) EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_wallet);
    // For a payment that was sent: logs the records the file lacks, and
    // stops the node when the payment's own record is not on disk.
    void NoteSentPaymentWrites(const uint256& hashNew, PaymentWrites writes) EXCLUSIVE_LOCKS_REQUIRED(cs_wallet);
};

/** One key taken from a wallet's pool for a caller that may or may not use
 *  it; returned to the pool unless kept. Not copyable (it would return the
 *  entry twice). */
class CReserveKey
{
protected:
    CWallet* pwallet; // not owned
    int64_t nIndex;   // the reserved pool index; -1 when none
    CPubKey vchPubKey; // the reserved key; invalid when none

public:
    explicit CReserveKey(CWallet* pwalletIn) : pwallet(pwalletIn), nIndex(-1) {}
    ~CReserveKey() { ReturnKey(); }
    CReserveKey(const CReserveKey&) = delete;
    CReserveKey& operator=(const CReserveKey&) = delete;

    /** The reserved key, reserving one first when none is held; with an
     *  empty pool the wallet's default key (with a warning) and no index.
     *  False when there is neither. */
    bool GetReservedKey(CPubKey& pubkey);
    /** The held entry is used for good. */
    void KeepKey();
    /** The held entry goes back to the pool. */
    void ReturnKey();
};

/** Copies the wallet's file (see BackupWallet of walletdb.h); false for a
 *  wallet without a file. On false the reason goes to *pstrError when
 *  given. */
bool BackupWallet(const CWallet& wallet, const std::string& strDest, std::string* pstrError = nullptr);

#endif // KOVRELD_WALLET_H
