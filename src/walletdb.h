// walletdb.h - the records of the wallet file, the background flush of the
// file and its backup copy.
//
// Owns:
//  - CWalletDB, the typed reader and writer of the wallet file's records: a
//    CDB handle (db.h) with one method per record kind and no state of its
//    own, opened for one operation ("r+" unless the caller says otherwise);
//  - DecodeWalletRecord, which turns one record's key and value bytes into
//    their types, the way loading the wallet reads every record;
//  - nAccountingEntryNumber, the highest accounting-entry number in use,
//    and nAccountingEntryWrites, the count of entry writes;
//  - the flush thread (ThreadFlushWalletDB) and BackupWallet;
//  - CWalletWriteGroup, which makes the wallet writes of one chain event,
//    payment or pooled transaction share one handle;
//  - CWalletWriteError, a write the file refused with its cause, and the
//    texts a user is told of such a failure (WalletWriteFailureText,
//    PaymentFailureText).
//
// Locks: none of its own. The database layer takes bitdb.cs_db inside each
// call; the flush tick only tries it, the backup waits for it and holds it
// while it detaches and copies the file. A CWalletDB belongs to one thread.
//
// ---------------------------------------------------------------------------
// The wallet file: one B-tree database "main" in the environment of db.h
// (default file "wallet.dat"). Keys and values are SER_DISK/CLIENT_VERSION
// serializations; every key starts with the record's type string (one
// length byte, then its letters), so the records of a kind are adjacent and
// a cursor meets them ordered by type length, then letters. Value forms of
// the record types are documented in wallet.h and crypter.h.
//
//   type          key after the type      value                       overwrite counted
//   "name"        address text (string)   label (string)              yes       yes
//   "tx"          txid (uint256)          CWalletTx                   yes       yes
//   "acentry"     account (string),       CAccountingEntry            yes       no
//                 entry number (uint64)
//   "key"         CPubKey                 CPrivKey, then uint256 =    no        yes
//                                         Hash(pubkey bytes || privkey
//                                         bytes); old files: CPrivKey only
//   "wkey"        CPubKey                 CWalletKey (read only; erased by WriteCryptedKey)
//   "mkey"        id (uint32)             CMasterKey                  yes       yes
//   "ckey"        CPubKey                 encrypted secret (bytes)    no        yes
//   "unprovenkey" CPubKey                 char 1                      yes       yes
//                 (written by a salvage for a "ckey" it brought back that no
//                 record named; erased once an unlock proves the key)
//   "keymeta"     CPubKey                 CKeyMetadata                see the writers  yes
//   "defaultkey"  -                       CPubKey                     yes       yes
//   "pool"        index (int64)           CKeyPool                    yes       yes
//   "version"     -                       int: client version of the file  yes  no
//   "minversion"  -                       int: oldest client that may read it  yes  no
//   "cscript"     script id (uint160)     CScript                     no        yes
//   "orderposnext" -                      int64: next order position  yes       yes
//   "acc"         account (string)        CAccount                    yes       no
//   "bestblock"   -                       CBlockLocator               yes       yes
//   "txpool"      txid (uint256)          CPoolMark (wallet.h)        yes       no
//
// "txpool" tells what the memory pool made of a pending record when the
// node last ran (pooled, in which order, or shut out by which rival), so
// that a start offers what the pool held first; it is written whenever that
// changes and erased when a block takes the record. Code that does not know
// the type skips it, and a mark that does not read only loses that order.
//
// Example keys: "defaultkey" is the 11 bytes 0x0A "defaultkey"; a "tx" key
// is 0x02 "tx" and the 32 hash bytes; every "pool" key starts with 0x04
// "pool". A counted writer (and EraseName, EraseTx, ErasePool) adds one to
// nWalletDBUpdated at its start, whether or not the write then succeeds.
//
// Callers must not:
//  - write through a handle opened "r" (an assertion stops it);
//  - keep a CWalletDB or a CWalletWriteGroup open across a Rewrite or
//    BackupWallet of its file on the same thread (they wait for every
//    handle to close);
//  - start ThreadFlushWalletDB more than once per process (a second start
//    returns at once, and so does the first again).
#ifndef KOVRELD_WALLETDB_H
#define KOVRELD_WALLETDB_H

#include "crypter.h"
#include "db.h"
#include "key.h"
#include "main.h"
#include "script.h"
#include "wallet.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

/** Highest accounting-entry number in use; loading raises it to the highest
 *  stored, WriteAccountingEntry without a number takes the next one. */
extern std::atomic<uint64_t> nAccountingEntryNumber;
/** How many accounting entries have been written (with or without a
 *  number), process-wide: a reader that keeps entries in memory reads them
 *  again when it changed. */
extern std::atomic<uint64_t> nAccountingEntryWrites;

/** Whether records of the type hold keys ("key", "wkey", "mkey", "ckey"):
 *  a failure to read one of them makes the file corrupt. */
bool IsKeyType(const std::string& strType);

/** A record the wallet file refused (a full disk, a failing device) under
 *  an operation that therefore did not take effect. what() is the log's
 *  text and names the operation; Code() is the library's or the system's
 *  code of the failure (0 when unknown); Message() is what a user is told,
 *  without the names of the code: by default WalletWriteFailureText(Code()). */
class CWalletWriteError : public std::runtime_error
{
public:
    CWalletWriteError(const std::string& strWhat, int nCodeIn, const std::string& strMessageIn = std::string());
    int Code() const { return nCode; }
    const std::string& Message() const { return strMessage; }

private:
    int nCode;
    std::string strMessage;
};

/** The cause of a wallet file failure in plain words, for a user: the
 *  system's text of an errno value (DBErrorText), our own words for the
 *  library's codes (its texts name its internals), "the operation failed"
 *  for 0. */
std::string WalletFailureCause(int nCode);

/** "Error: The wallet file could not be written: <reason>", the reason in
 *  plain words (WalletFailureCause). DB_RUNRECOVERY (the
 *  environment panicked, which stops the node) says so instead: "Error:
 *  The wallet database failed; the node stops. ...". */
std::string WalletWriteFailureText(int nCode);

/** The same for a read: "Error: The wallet file could not be read:
 *  <reason>", or the text of a panicked environment. */
std::string WalletReadFailureText(int nCode);

/** A record or cursor the wallet file could not give (the environment
 *  failed, no descriptor was left, the device failed). what() is the
 *  log's text and names the operation; Code() the library's or system's
 *  code (0 when unknown); Message() is WalletReadFailureText(Code()). */
class CWalletReadError : public std::runtime_error
{
public:
    CWalletReadError(const std::string& strWhat, int nCodeIn) : std::runtime_error(strWhat), nCode(nCodeIn) {}
    int Code() const { return nCode; }
    std::string Message() const { return WalletReadFailureText(nCode); }

private:
    int nCode;
};

/** What a user is told of e, thrown while a payment was made: the message
 *  of a CWalletWriteError or CWalletReadError, WalletWriteFailureText for a
 *  handle on the file
 *  that could not be opened (CDBOpenError), strOther for anything else
 *  (whose text, naming the code, belongs in the log). */
std::string PaymentFailureText(const std::exception& e, const std::string& strOther);

/** What a recovery of the wallet file did (CWalletDB::Recover). */
struct CWalletRecovery {
    /** The file was rebuilt (the damaged one kept as strBackup). */
    bool fRebuilt = false;
    std::string strBackup;
    /** What the salvage could not read; its nSystemError, the system's
     *  reason when nothing was rebuilt for one (a full disk). */
    CSalvageLoss loss;
    /** Records taken from the aggressive salvage (stale copies). */
    unsigned int nFilledIn = 0;
};

/** The typed reader and writer of the wallet file's records. */
class CWalletDB : public CDB
{
public:
    explicit CWalletDB(const std::string& strFilename, const char* pszMode = "r+") : CDB(strFilename, pszMode) {}
    CWalletDB(const CWalletDB&) = delete;
    CWalletDB& operator=(const CWalletDB&) = delete;

    bool WriteName(const std::string& strAddress, const std::string& strName);
    bool EraseName(const std::string& strAddress);

    bool WriteTx(const uint256& hash, const CWalletTx& wtx);
    bool EraseTx(const uint256& hash);
    bool WritePoolMark(const uint256& hash, const CPoolMark& mark);
    bool ErasePoolMark(const uint256& hash);

    /** Writes "keymeta" (not over an existing one), then "key" with its
     *  check hash (not over an existing one). */
    bool WriteKey(const CPubKey& vchPubKey, const CPrivKey& vchPrivKey, const CKeyMetadata& keyMeta);
    /** Writes "keymeta" (overwriting) and "ckey" (not over an existing one),
     *  then erases the key's "key" and "wkey" records. */
    bool WriteCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret,
                         const CKeyMetadata& keyMeta);
    bool WriteMasterKey(unsigned int nID, const CMasterKey& kMasterKey);
    bool EraseMasterKey(unsigned int nID);
    /** The "unprovenkey" record of an encrypted key a salvage brings back
     *  that no record names (the key and value bytes of the pair): the
     *  loaded wallet does not count the key as its own before an unlock
     *  proves it (CCryptoKeyStore::MarkUnproven). */
    static CDBEnv::KeyValPair UnprovenKeyRecord(const CPubKey& vchPubKey);
    /** Erases the key's "unprovenkey" record (an unlock proved the key). */
    bool EraseUnprovenKey(const CPubKey& vchPubKey);

    /** False when the script id is stored already. */
    bool WriteCScript(const uint160& hash, const CScript& redeemScript);

    bool WriteBestBlock(const CBlockLocator& locator);
    bool ReadBestBlock(CBlockLocator& locator);

    bool WriteOrderPosNext(int64_t nOrderPosNext);
    bool WriteDefaultKey(const CPubKey& vchPubKey);

    bool ReadPool(int64_t nPool, CKeyPool& keypool);
    bool WritePool(int64_t nPool, const CKeyPool& keypool);
    bool ErasePool(int64_t nPool);

    bool WriteMinVersion(int nVersion);

    /** Clears account (invalid key), then reads "acc". */
    bool ReadAccount(const std::string& strAccount, CAccount& account);
    bool WriteAccount(const std::string& strAccount, const CAccount& account);

    /** Under (acentry.strAccount, nAccEntryNum). */
    bool WriteAccountingEntry(uint64_t nAccEntryNum, const CAccountingEntry& acentry);
    /** Under the next number of nAccountingEntryNumber. */
    bool WriteAccountingEntry(const CAccountingEntry& acentry);

    /** Appends the account's entries in key order: by account name (its
     *  length byte first), then by the little-endian bytes of the entry
     *  number (so 256 comes before 1). "*" lists every account. Throws
     *  CWalletReadError (with the cursor's code) when the file cannot be
     *  scanned, and the stream's failure when a value does not parse. */
    void ListAccountCreditDebit(const std::string& strAccount, std::list<CAccountingEntry>& entries);
    /** The sum of nCreditDebit over ListAccountCreditDebit. */
    int64_t GetAccountCreditDebit(const std::string& strAccount);

    // ---- Loading and recovery ---------------------------------------------

    /**
     * Applies every record of the file to pwallet (taking its cs_wallet for
     * the walk), then repairs: old "tx" records are written back in the
     * current layout, "version" is raised to CLIENT_VERSION, and
     * transactions and accounting entries without an order position get one
     * (ReorderTransactions). Results, the first that applies:
     *  - DB_TOO_NEW: "minversion" above CLIENT_VERSION; nothing read;
     *  - DB_CORRUPT: no cursor, a failed cursor step, a parse failure the
     *    walk does not expect (an exception), or a key record ("key",
     *    "wkey", "mkey", "ckey") that fails (the walk goes on);
     *  - DB_NONCRITICAL_ERROR: another record failed (a failed "tx" also
     *    sets -rescan unless it was given);
     *  - DB_NEED_REWRITE: an encrypted file of version 40000 or 50000;
     *  - DB_LOAD_FAIL: a repair could not be written back (an upgraded
     *    "tx", "version", or what ReorderTransactions writes).
     * Nothing is repaired or written on a result decided by the walk, with
     * one exception: on DB_LOAD_OK and on DB_NONCRITICAL_ERROR (a salvaged
     * file, which the node carries on with) the pool entries whose key the
     * wallet lacks leave setKeyPool, and the file when it is writable. The
     * records applied stay in the wallet whatever the result.
     */
    DBErrors LoadWallet(CWallet* pwallet);
    /** Gives every wallet transaction and accounting entry of the default
     *  account without an order position one, by time: items that had one
     *  keep their relative order and shift up to make room. Writes what
     *  changed and "orderposnext". DB_LOAD_FAIL when a write (or the
     *  listing of the entries) fails. Takes pwallet's cs_wallet. */
    DBErrors ReorderTransactions(CWallet* pwallet);

    /**
     * Rebuilds a damaged wallet file from what the salvage can still read
     * (CDBEnv::SalvagePasses): every record, or with fOnlyKeys only the
     * key records ("key", "wkey", "mkey", "ckey") and the scripts
     * ("cscript"). The records the file's tree still links (the library's
     * normal salvage) are kept as they are; what only the aggressive
     * salvage reads (stale copies, erased items) fills in only what lost
     * pages may have held, never a key-pool entry, a master key only when
     * no live one is left, and "bestblock" never, so that the next start
     * rescans; no key of the wallet is dropped (RecordsToKeep in
     * walletdb.cpp for each record kind). A key record that does not read
     * is skipped with a warning, so that the rebuilt file loads.
     * The records go into a new file (strFile + ".salvage") in one
     * transaction; only once it is complete does it take strFile's place,
     * and the damaged file becomes "wallet.<time>.bak" (the next free time
     * from now), both renames in one transaction (CDBEnv::ReplaceFile). On
     * any failure (no records, the file cannot be read, the new file cannot
     * be made or filled, the renames fail) strFile is left as it was. A kill
     * at any moment leaves strFile whole: damaged, or rebuilt with the
     * damaged one beside it. True when the file was rebuilt, also with
     * losses; LastRecovery tells what was lost, or the system's reason for
     * a failure (a full disk). No handle may use the file; runs with or
     * without cs_db held (Verify holds it).
     */
    static bool Recover(CDBEnv& dbenv, const std::string& strFile, bool fOnlyKeys);
    /** Every record: the recovery routine handed to CDBEnv::Verify. */
    static bool Recover(CDBEnv& dbenv, const std::string& strFile);
    /** What the last Recover of the process did. */
    static const CWalletRecovery& LastRecovery();
};

/**
 * A write group: the wallet's record writes of one chain event (one
 * connected block, one switch of the best chain, one block of a rescan), of
 * one payment (CWallet::CommitTransaction) or of one transaction entering
 * the memory pool go through one handle on the wallet file instead of a
 * handle each. The
 * handle is opened at the first write and closed with the outermost group,
 * without a checkpoint: it flushes the log to disk once, when it wrote
 * anything (CDB::DeferCheckpoint). Each record is committed on its own, in
 * the order written, as without a group, so a kill at any moment keeps
 * every record written before it; a receive of 100 payments then costs one
 * sync of the log instead of three syncs of log and file per payment. The
 * handle checkpoints whenever the log since the last checkpoint reaches
 * DEFERRED_CHECKPOINT_LOG_BYTES (db.h), so that a group, or a run of groups
 * (an import), never keeps more log on disk than that bound plus one log
 * file, whatever it writes.
 *
 * Close tells whether every write, erase and commit through the group's
 * handle succeeded, and the final log flush too: only then are the
 * group's records safe. Its owner decides what a failure means (a chain
 * event stops the node: CWallet::ChainWriteFailed); writers that ignore a
 * result (a spent flag) are caught here all the same.
 *
 * Only writers on the thread that opened the group use it (CWalletTx::
 * WriteToDisk, CWallet::IncOrderPosNext without a handle, CWallet::KeepKey);
 * each thread has its own outermost group and handle. A group opened while this thread has
 * one open joins it. Groups are stack objects, or the wallet's own between
 * SyncBatchBegin and SyncBatchEnd; each is closed and destroyed on the
 * thread that made it, innermost first.
 *
 * The wallet's "bestblock" record is written through a handle of its own
 * after the group that carried the transactions it covers: the log keeps
 * that order, so the record never runs ahead of them.
 *
 * Locks: takes the wallet's cs_wallet for a moment to register and to
 * unregister (so, like a record write, after cs_main, never after cs_db).
 */
class CWalletWriteGroup
{
public:
    explicit CWalletWriteGroup(CWallet& walletIn);
    /** Closes the group unless Close did. */
    ~CWalletWriteGroup();
    CWalletWriteGroup(const CWalletWriteGroup&) = delete;
    CWalletWriteGroup& operator=(const CWalletWriteGroup&) = delete;

    /** Ends the group; true when nothing failed (see above). The outermost
     *  closes its handle, flushing the log; a group that joined another
     *  answers for the shared handle's writes so far (the outermost has the
     *  last word). Later calls repeat the first one's answer. */
    bool Close();
    /** The code of the first failure so far (CDB::FailureCode; EIO when
     *  the handle could not be opened), or 0. */
    int FailureCode() const;

private:
    friend class CWallet;

    CWallet& wallet;
    bool fOuter;              // registered with the wallet for its thread; false: joined this thread's open one
    bool fClosed;
    int nFailure;             // once closed, or when the handle could not be opened
    const std::thread::id idThread;
    std::unique_ptr<CWalletDB> pdb; // the outermost's handle, once opened

    // The handle, opened on first use; null for a wallet without a file.
    // Throws what the handle's constructor throws (noted as a failure).
    CWalletDB* Handle();
};

/** One record of the wallet file decoded into its types. Only the members
 *  of the record's kind are set. */
struct CWalletRecord {
    std::string strType;

    // "name"
    std::string strAddress;
    CTxDestination destination; // CNoDestination unless a valid address of this network
    std::string strName;

    // "tx": the transaction passed the context-free checks and hashes to the
    // key. fUpgraded: an old record was repaired and should be written back.
    uint256 hash;
    CWalletTx wtx;
    bool fUpgraded = false;

    // "acentry": the key, and the entry when it was asked for
    std::string strAccount;
    uint64_t nEntryNo = 0;
    bool fHaveEntry = false;
    CAccountingEntry acentry;

    // "key", "wkey" (key loaded and checked), "ckey", "keymeta", "defaultkey"
    CPubKey vchPubKey;
    CKey key;
    std::vector<unsigned char> vchCryptedSecret;
    CKeyMetadata keyMeta;

    // "mkey"
    unsigned int nID = 0;
    CMasterKey kMasterKey;

    // "pool"
    int64_t nIndex = 0;
    CKeyPool keypool;

    // "version" (10300 reads as 300)
    int nVersion = 0;

    // "cscript"
    uint160 hashScript;
    CScript script;

    // "orderposnext"
    int64_t nOrderPosNext = 0;

    // "txpool" (its txid in hash)
    CPoolMark poolmark;
};

/** Reads the record type from ssKey into rec.strType, then the record's key
 *  fields and value, as loading the wallet applies them. False when a field
 *  cannot be read or a check fails; strErr then says why where loading logs
 *  it (and also carries the note of a repaired old "tx" record, with a true
 *  result). Types that loading does not apply ("acc", "bestblock",
 *  "minversion") and unknown types give true without reading further. The
 *  value of an "acentry" is read only with fReadEntry. */
bool DecodeWalletRecord(CDataStream& ssKey, CDataStream& ssValue, CWalletRecord& rec, std::string& strErr,
                        bool fReadEntry = true);

/** The state of the wallet flush thread between its ticks. */
class CWalletFlushState
{
public:
    unsigned int nLastSeen;    // nWalletDBUpdated when last observed
    unsigned int nLastFlushed; // nWalletDBUpdated at the last flush
    int64_t nLastWalletUpdate; // GetTime() when a change was last observed
    int64_t nRetryAfter;       // GetTime() before which a failed flush is not tried again

    CWalletFlushState();

    /** One tick of the thread: once the counter has been quiet for 2
     *  seconds since a change and no handle is open on any file (cs_db only
     *  tried), closes and checkpoints the wallet file. True when it did.
     *  A flush that fails (a full disk) leaves the file attached to the log
     *  and is tried again a minute later; false then. An interruption
     *  point. */
    bool Tick(const std::string& strFile);
};

/** Body of the wallet flush thread: names the thread, returns at once when
 *  one ran before in this process or -flushwallet is false, and otherwise
 *  ticks every 500 ms until interrupted. */
void ThreadFlushWalletDB(const std::string& strFile);

/** Brings the wallet file (in the network's data directory) up to date once
 *  no handle uses it, and copies it to strDest (a file, or an existing
 *  directory to put a file of the wallet's name in). The copy is written
 *  under a temporary name beside the destination and renamed over it, so a
 *  failed copy leaves the destination as it was; a destination that is the
 *  wallet file itself is refused. False for an empty file name (a wallet
 *  without a file) and on any failure, which is logged; the reason (the
 *  system's text, such as "No such file or directory") then goes to
 *  *pstrError when given. */
bool BackupWallet(const std::string& strWalletFile, const std::string& strDest, std::string* pstrError = nullptr);

#endif // KOVRELD_WALLETDB_H
