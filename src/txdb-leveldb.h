// txdb-leveldb.h - the transaction and block-index database.
//
// Owns the one key-value store of the process, a LevelDB database in the
// directory "txleveldb" of the network's data directory. It holds the
// transaction index, one block-index record per known block, the best-chain
// hash, the synchronised checkpoint and its master public key, the highest
// trust seen on an invalid chain and the store's format version.
//
// CTxDB is a light handle on that store, made on the stack for one operation
// and then dropped: "r" read-only, "r+" writable, "cr+" writable and allowed
// to create the store. The first handle of the process opens the store (and
// creates, upgrades or refuses it, see below); every later handle shares it.
// The store stays open until the process ends (only Close, which the node
// never calls, closes it).
//
// A handle may collect its writes and deletions in one pending batch
// (TxnBegin) that TxnCommit writes in one atomic step and TxnAbort or the
// destructor drops. Reads and presence tests through that handle see its own
// pending batch first: the last pending operation on a key decides, and a
// pending deletion hides the stored record. The pending operations are kept
// indexed by key, so such a read costs the same whatever the batch's size.
// A write or commit that the store refuses (its files could not be written)
// stops the node (AbortNode, main.h): the chain cannot be kept without it.
// A read the store cannot answer for a reason other than "not found" (a
// table it cannot open or read, damage) is logged and returns false like an
// absent key; LastReadFailed tells the two apart, and a caller that would
// change a record of its own for an absent key must ask it.
//
// Opening and upgrading. The store is opened with a Bloom filter of 10 bits
// per key and an LRU block cache of -dbcache MiB (default 25, clamped into
// 1..2047), with the library's consistency checks on, so that a damaged file
// stops the opening instead of being skipped. Its tables are read with
// pread (at most TXDB_HELD_FILES_DEFAULT descriptors held open, or the
// share of the descriptor limit start-up gives the store through
// SetTxDBHeldFilesLimit; tables beyond that open their file per read and
// close it after), not mapped into memory, and the block-index walk at start
// reads past the block cache: neither leaves memory behind in proportion to
// the index (test environments given through SetTxDBEnv read as they
// like). Its "version" record decides:
//  - a version that reads as at most 70,509: the store and every block file
//    are removed (block file 1 becomes "bootstrap.dat" when there is none)
//    and an empty store at DATABASE_VERSION is created, whatever the
//    handle's mode, so that the chain is rebuilt from the genesis block and
//    the bootstrap import;
//  - a version of DATABASE_VERSION or more: the store is used as it is;
//  - no record: a handle whose mode holds "c" writes DATABASE_VERSION;
//  - a record that cannot be looked up (store error) or cannot be decoded,
//    a directory that holds data files but no CURRENT file, or a store the
//    library refuses to open: the constructor throws std::runtime_error with
//    a text that names the problem, and nothing is removed.
//
// Durability. Commits are not synced, except the one a block write asks
// for after the initial download (RequestTxDBSync): a power loss may take
// the last batches away, never a batch without the ones before it. The
// store never makes a record durable before the block data it points at:
// before it syncs any of its files (a synced commit, a compaction), and
// before it opens, the block files are synced (CommitBlockFiles, main.h).
//
// Locks: csTxdb (file-local) guards opening and closing the store; opening
// takes the block files' sync lock under it (a leaf, see CommitBlockFiles),
// and so does every sync of the store's files, in whichever thread.
// Handles take no other lock: each handle with its batch belongs to the one
// thread that made it and is never shared; many handles in many threads use
// the open store at once (the library supports that). Consistency between
// the records of one chain step comes from the atomic batch and from callers
// that update the chain under cs_main.
//
// Callers must not:
//  - Write or Erase through a read-only handle, call TxnBegin while a batch
//    is pending, or TxnCommit without one (fatal internal errors);
//  - share a handle between threads;
//  - call Close while another handle exists (their store would go away);
//  - change the test seams while a handle exists.
//
// ---------------------------------------------------------------------------
// Stored form. Keys and values are serialized with SER_DISK and
// CLIENT_VERSION (1,060,102). Every key starts with a type string (compact
// size, then the characters); the LevelDB comparator orders keys bytewise.
//
//   key                                    bytes  value
//   ("tx", txid)             0x02 "tx"  + 32    35  CTxIndex, [v] = 1,060,102
//   ("blockindex", hash)     0x0A ...   + 32    43  CDiskBlockIndex, [v] = 1,060,102
//   "hashBestChain"          0x0D + 13 chars    14  uint256 (32 bytes)
//   "hashSyncCheckpoint"     0x12 + 18 chars    19  uint256 (32 bytes)
//   "strCheckpointPubKey"    0x13 + 19 chars    20  string (compact size, bytes)
//   "bnBestInvalidTrust"     0x12 + 18 chars    19  CBigNum (serialized form)
//   "version"                0x07 + 7 chars      8  int32, little-endian
//
// Because the length byte leads, the "tx" and "version" keys sort before
// every "blockindex" key and the four named records after them: the
// block-index records form one unbroken run ordered by the stored bytes of
// the block hash, which the block-index loader walks. A "blockindex" key's
// hash always equals the blockHash stored in its value. Bytes after a
// decoded value are ignored when it is read.
#ifndef KOVRELD_TXDB_LEVELDB_H
#define KOVRELD_TXDB_LEVELDB_H

#include "bignum.h"
#include "main.h"
#include "serialize.h"
#include "uint256.h"
#include "version.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>

namespace leveldb {
class DB;
class Env;
} // namespace leveldb

/** Format version written into a new or rebuilt store. */
static const int DATABASE_VERSION = 70510;

/** -dbcache: block cache of the store in MiB, its default and its range. */
static const int64 nDefaultDbCache = 25;
static const int64 nMinDbCache = 1;
static const int64 nMaxDbCache = 2047;
/** The -dbcache value clamped into nMinDbCache..nMaxDbCache. */
int64 GetDbCacheMiB();

class CTxDB
{
public:
    /** pszMode must not be null: "+" or "w" makes the handle writable, "c"
     *  lets it create the store (only when this handle opens it). Throws
     *  std::runtime_error when the store cannot be opened (see above). */
    explicit CTxDB(const char* pszMode);
    /** Drops a pending batch unwritten; the store stays open. */
    ~CTxDB();

    CTxDB(const CTxDB&) = delete;
    CTxDB& operator=(const CTxDB&) = delete;

    /** Closes the process-wide store and frees its cache and filter policy
     *  and this handle's batch. Only for tests and tools: the node keeps the
     *  store open until it exits. */
    void Close();

    /** Starts an empty batch; none may be pending. Returns true. */
    bool TxnBegin();
    /** Writes the pending batch atomically and frees it whatever the outcome;
     *  a batch must be pending. False (logged) when the store refuses it. */
    bool TxnCommit();
    /** Frees the pending batch, if any, unwritten. Returns true. */
    bool TxnAbort();

    // -- records ------------------------------------------------------------

    bool ReadVersion(int& nVersionRet) { return Read(std::string("version"), nVersionRet); }
    bool WriteVersion(int nVersionIn) { return Write(std::string("version"), nVersionIn); }

    /** Clears txindex, then reads ("tx", hash); false when absent. */
    bool ReadTxIndex(const uint256& hash, CTxIndex& txindex);
    bool UpdateTxIndex(const uint256& hash, const CTxIndex& txindex);
    /** Indexes tx at pos with every output unspent; nHeight is not used. */
    bool AddTxIndex(const CTransaction& tx, const CDiskTxPos& pos, int nHeight);
    /** True also when tx has no record. */
    bool EraseTxIndex(const CTransaction& tx);
    bool ContainsTx(const uint256& hash);

    /** Clears tx, reads the index record of hash (false when absent) and
     *  then the transaction at the record's position in the block files. */
    bool ReadDiskTx(const uint256& hash, CTransaction& tx, CTxIndex& txindex);
    bool ReadDiskTx(const uint256& hash, CTransaction& tx);
    /** The same for the outpoint's transaction (its output number is not used). */
    bool ReadDiskTx(const COutPoint& outpoint, CTransaction& tx, CTxIndex& txindex);
    bool ReadDiskTx(const COutPoint& outpoint, CTransaction& tx);

    /** Writes the record under ("blockindex", its block hash), storing that
     *  hash in the written copy's blockHash (CDiskBlockIndex::GetBlockHash). */
    bool WriteBlockIndex(const CDiskBlockIndex& blockindex);

    bool ReadHashBestChain(uint256& hashBestChainRet) { return Read(std::string("hashBestChain"), hashBestChainRet); }
    bool WriteHashBestChain(const uint256& hash) { return Write(std::string("hashBestChain"), hash); }
    bool ReadSyncCheckpoint(uint256& hashCheckpoint) { return Read(std::string("hashSyncCheckpoint"), hashCheckpoint); }
    bool WriteSyncCheckpoint(const uint256& hashCheckpoint) { return Write(std::string("hashSyncCheckpoint"), hashCheckpoint); }
    bool ReadCheckpointPubKey(std::string& strPubKey) { return Read(std::string("strCheckpointPubKey"), strPubKey); }
    bool WriteCheckpointPubKey(const std::string& strPubKey) { return Write(std::string("strCheckpointPubKey"), strPubKey); }
    bool ReadBestInvalidTrust(CBigNum& bnBestInvalidTrust) { return Read(std::string("bnBestInvalidTrust"), bnBestInvalidTrust); }
    bool WriteBestInvalidTrust(const CBigNum& bnBestInvalidTrust) { return Write(std::string("bnBestInvalidTrust"), bnBestInvalidTrust); }

    /** Builds the block tree from the "blockindex" records (entries keyed
     *  by the hash each record gives, trust summed in height order), then
     *  the best chain, the synchronised checkpoint (put back to the genesis
     *  block, with a log line, when it is not in the tree) and the best
     *  invalid trust; verifies the last -checkblocks blocks (default 500, 0:
     *  all but genesis) at -checklevel (default 1) and moves the best chain
     *  back below the lowest damaged block. True at once when the tree is
     *  already built, and for a store without a genesis block or best chain.
     *  False (logged) when the store's walk stops on an error, a record or
     *  block the run needs is missing, a record names a parent at its own
     *  height or above (damage: such parent links could run in a loop), or
     *  moving back fails. Interruptible between records and between blocks. */
    bool LoadBlockIndex() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    // -- generic operations, for any serializable key and value -------------

    /** True with value filled when key is pending or stored and its value
     *  decodes; false otherwise (a store error is logged, a value that does
     *  not decode is not). LastReadFailed tells the two falses apart. */
    template <typename K, typename T>
    bool Read(const K& key, T& value)
    {
        std::string strValue;
        if (!ReadRaw(KeyStream(key), strValue))
            return false;
        try {
            CDataStream ssValue(strValue.data(), strValue.data() + strValue.size(), SER_DISK, CLIENT_VERSION);
            ssValue >> value;
        } catch (const std::exception&) {
            fLastReadFailed = true;
            return false;
        }
        return true;
    }

    /** Whether the last read of this handle (Read and the Read* records,
     *  ReadDiskTx's index lookup included) failed for a reason other than
     *  an absent key: a store error (logged), a value that does not decode,
     *  or no store. Only "not found" means the key is absent: a caller that
     *  would change something for an absent key (a wallet record's spent
     *  flags, say) asks this after a false read and then changes nothing. */
    bool LastReadFailed() const { return fLastReadFailed; }

    /** Into the pending batch (true), or straight into the store (false and
     *  logged when it fails). */
    template <typename K, typename T>
    bool Write(const K& key, const T& value)
    {
        // Buffers (here and in KeyStream) are reserved at their exact size:
        // their allocator wipes the whole reservation when it frees it, and
        // a generous one (several writes per connected block) would wipe
        // kilobytes for a record of a few hundred bytes and take the
        // allocator's slow path for large requests.
        CDataStream ssValue(SER_DISK, CLIENT_VERSION);
        ssValue.reserve(::GetSerializeSize(value, SER_DISK, CLIENT_VERSION));
        ssValue << value;
        return WriteRaw(KeyStream(key), ssValue);
    }

    /** A deletion into the pending batch, or straight from the store (true
     *  also for an absent key); false without a store or on a store error. */
    template <typename K>
    bool Erase(const K& key)
    {
        return EraseRaw(KeyStream(key));
    }

    /** Pending write: true; pending deletion: false; otherwise whether the
     *  store has the key (a store error counts as present). */
    template <typename K>
    bool Exists(const K& key)
    {
        return ExistsRaw(KeyStream(key));
    }

    /** Looks the serialized key up in the pending batch (one must be
     *  pending): true when the batch concerns it, with *deleted telling
     *  whether its last operation was a deletion and *value holding the
     *  written value otherwise. */
    bool ScanBatch(const CDataStream& key, std::string* value, bool* deleted) const;

private:
    class CPendingBatch;

    leveldb::DB* pdb;                            // the shared store; null after Close
    std::unique_ptr<CPendingBatch> activeBatch;  // pending batch, or none
    bool fReadOnly;
    int nVersion;                                // version read when this handle opened the store
    mutable bool fLastReadFailed = false;        // see LastReadFailed

    template <typename K>
    static CDataStream KeyStream(const K& key)
    {
        CDataStream ssKey(SER_DISK, CLIENT_VERSION);
        ssKey.reserve(::GetSerializeSize(key, SER_DISK, CLIENT_VERSION));
        ssKey << key;
        return ssKey;
    }

    bool ReadRaw(const CDataStream& ssKey, std::string& strValue) const;
    bool WriteRaw(const CDataStream& ssKey, const CDataStream& ssValue);
    bool EraseRaw(const CDataStream& ssKey);
    bool ExistsRaw(const CDataStream& ssKey) const;

    void OpenStore(bool fCreate);
    void WriteCurrentVersion();
    // The first step of LoadBlockIndex: an entry for every "blockindex"
    // record (and for the parents and successors they name).
    bool LoadBlockIndexRecords() EXCLUSIVE_LOCKS_REQUIRED(cs_main);
};

// ---------------------------------------------------------------------------
// Test seams. Set them before the store is opened (and put the defaults back
// afterwards); they are read without a lock.

/** The file operations of the rebuild of an old store. */
struct CTxDBFileOps {
    std::function<void(const boost::filesystem::path&)> RemoveAll;  // a directory tree
    std::function<void(const boost::filesystem::path&)> Remove;     // one file
    std::function<void(const boost::filesystem::path&, const boost::filesystem::path&)> Rename;
};
/** The real file operations (boost::filesystem). */
CTxDBFileOps DefaultTxDBFileOps();
/** Replaces the rebuild's file operations; returns the previous ones. */
CTxDBFileOps SetTxDBFileOps(const CTxDBFileOps& ops);

/** Asks for the next batch committed (by any handle) to be synced to disk:
 *  a block written after the initial download calls it, so that the batch
 *  indexing that block is durable with it. Closing the store drops the
 *  request. Any thread. */
void RequestTxDBSync();

/** Whether the store syncs the block files before its own files and syncs
 *  the batches RequestTxDBSync asks for (on by default). Off only for
 *  benchmarks that measure what the ordering costs; returns the previous
 *  setting. */
bool SetTxDBOrderedSync(bool fOn);

/** Table files the store keeps open at most, each with its descriptor, by
 *  default; the tables beyond open their file per read. */
static const int TXDB_HELD_FILES_DEFAULT = 256;
/** How many table files the store may keep open (clamped to 0 or more),
 *  for tables opened from now on: start-up sets it, before the store
 *  opens, from the descriptors the limit leaves. Returns the previous
 *  value. Any thread. */
int SetTxDBHeldFilesLimit(int nMax);
int GetTxDBHeldFilesLimit();

/** The LevelDB environment the store is opened with from now on (null: the
 *  library's default); returns the previous one. The environment must
 *  outlive the store. */
leveldb::Env* SetTxDBEnv(leveldb::Env* env);

#endif // KOVRELD_TXDB_LEVELDB_H
