// txdb-leveldb.cpp - the transaction and block-index database. See
// txdb-leveldb.h for the contract and the stored form.
#include "txdb-leveldb.h"

#include "allocators.h"
#include "checkpoints.h"
#include "core.h"
#include "timedata.h"
#include "ui_interface.h"
#include "util.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

namespace fs = boost::filesystem;

namespace {

// The process-wide store and the cache and filter policy it was opened
// with; all three live until Close. Guarded by csTxdb while the store is
// opened or closed; a handle keeps its own copy of the store pointer.
CMutex csTxdb;
leveldb::DB* txdb GUARDED_BY(csTxdb) = nullptr;
leveldb::Cache* txdbCache GUARDED_BY(csTxdb) = nullptr;
const leveldb::FilterPolicy* txdbFilterPolicy GUARDED_BY(csTxdb) = nullptr;
// Over pTxdbEnv or the default environment. A plain pointer, freed only by
// Close: the node never closes the store, whose background thread may still
// sync through it while the process exits.
leveldb::Env* txdbEnv GUARDED_BY(csTxdb) = nullptr;

CTxDBFileOps fileOps = DefaultTxDBFileOps();
leveldb::Env* pTxdbEnv = nullptr;
std::atomic<bool> fOrderedSync{true};  // read by the store's background thread too
// Set by a block write that was committed: the next batch is synced too.
std::atomic<bool> fSyncNextCommit{false};

// The store's files, with the block files made durable before any of them
// is: LevelDB makes records durable when it syncs its log (a synced commit)
// and when it syncs the tables and the manifest of a compaction, which
// carry every record written so far. Either way the block data those
// records point at was handed to the operating system before them (blocks
// are flushed before they are indexed), so syncing the block files first
// keeps every durable index record pointing at durable data. A block file
// that cannot be synced fails the store's sync: the store then refuses
// further writes and the node stops.
class CBlockDataFirstEnv : public leveldb::EnvWrapper
{
public:
    // fPreadIn: read tables with pread (the default environment), instead
    // of leaving that to target (an environment a test gave).
    CBlockDataFirstEnv(leveldb::Env* target, bool fPreadIn) : leveldb::EnvWrapper(target), fPread(fPreadIn) {}

    leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override
    {
        leveldb::Status status = target()->NewWritableFile(f, r);
        if (status.ok())
            *r = new COrderedFile(*r);
        return status;
    }
    leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override
    {
        leveldb::Status status = target()->NewAppendableFile(f, r);
        if (status.ok())
            *r = new COrderedFile(*r);
        return status;
    }

    // Tables are read with pread into the library's buffers. The default
    // environment maps them into memory instead, and every page a read
    // touches then stays counted in the process's resident memory for as
    // long as the table is open: after the block-index walk at start, as
    // many pages as there are index records, beside the tree itself.
    leveldb::Status NewRandomAccessFile(const std::string& f, leveldb::RandomAccessFile** r) override
    {
        if (!fPread)
            return target()->NewRandomAccessFile(f, r);
        *r = nullptr;
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return FileError(f, errno);
        // A descriptor per open table, up to nMaxHeldFiles of them; beyond
        // that a table opens its file for each read, so that a store of many
        // tables leaves descriptors for the block files and the peers.
        if (nHeldFiles.fetch_add(1) >= nMaxHeldFiles.load()) {
            nHeldFiles--;
            close(fd);
            fd = -1;
        }
        *r = new CPreadFile(f, fd);
        return leveldb::Status::OK();
    }

private:
    const bool fPread;
    static std::atomic<int> nHeldFiles;

public:
    static std::atomic<int> nMaxHeldFiles;

    static leveldb::Status FileError(const std::string& f, int nErr)
    {
        if (nErr == ENOENT)
            return leveldb::Status::NotFound(f, strerror(nErr));
        return leveldb::Status::IOError(f, strerror(nErr));
    }

    class CPreadFile : public leveldb::RandomAccessFile
    {
    public:
        // fdIn: the open descriptor, kept until destruction, or -1 to open
        // the file for each read.
        CPreadFile(const std::string& fileNameIn, int fdIn) : fileName(fileNameIn), fd(fdIn) {}
        ~CPreadFile() override
        {
            if (fd >= 0) {
                close(fd);
                nHeldFiles--;
            }
        }

        leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override
        {
            int fdRead = fd;
            if (fdRead < 0) {
                fdRead = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
                if (fdRead < 0)
                    return FileError(fileName, errno);
            }
            // pread may return less than asked for before the end of the
            // file; a short result means the end of the file.
            size_t nRead = 0;
            int nErr = 0;
            while (nRead < n) {
                ssize_t nGot = pread(fdRead, scratch + nRead, n - nRead, (off_t)(offset + nRead));
                if (nGot < 0) {
                    if (errno == EINTR)
                        continue;
                    nErr = errno;
                    break;
                }
                if (nGot == 0)
                    break;
                nRead += (size_t)nGot;
            }
            if (fdRead != fd)
                close(fdRead);
            *result = leveldb::Slice(scratch, nRead);
            if (nErr != 0)
                return FileError(fileName, nErr);
            return leveldb::Status::OK();
        }

    private:
        const std::string fileName;
        const int fd;
    };

    class COrderedFile : public leveldb::WritableFile
    {
    public:
        explicit COrderedFile(leveldb::WritableFile* fileIn) : file(fileIn) {}
        ~COrderedFile() override { delete file; }
        leveldb::Status Append(const leveldb::Slice& data) override { return file->Append(data); }
        leveldb::Status Close() override { return file->Close(); }
        leveldb::Status Flush() override { return file->Flush(); }
        leveldb::Status Sync() override
        {
            if (fOrderedSync && !CommitBlockFiles())
                return leveldb::Status::IOError("block files", "could not be synced before the database");
            return file->Sync();
        }

    private:
        leveldb::WritableFile* file;
    };
};

std::atomic<int> CBlockDataFirstEnv::nHeldFiles{0};
std::atomic<int> CBlockDataFirstEnv::nMaxHeldFiles{TXDB_HELD_FILES_DEFAULT};

leveldb::Slice ToSlice(const CDataStream& ss)
{
    return leveldb::Slice(ss.empty() ? "" : &ss[0], ss.size());
}

// Bytes of records the store collects in memory before it writes them to a
// table (the library's default is 4 MiB). Block-index keys are block hashes,
// spread over the whole key range, so every table written overlaps every
// table of the next level, and merging them costs more the longer the chain:
// a larger buffer writes fewer tables (and folds the rewrite of a parent's
// record, when its successor is connected, into the first write), which
// keeps the import of a long chain at about the same cost per block, for 8
// MiB of memory at most.
static const size_t nTxDBWriteBufferBytes = 8 << 20;

// Options of the store; the cache and filter policy are made here and stay
// with the store until Close.
leveldb::Options GetOptions(bool fCreate) EXCLUSIVE_LOCKS_REQUIRED(csTxdb)
{
    leveldb::Options options;
    if (!txdbCache)
        txdbCache = leveldb::NewLRUCache((size_t)GetDbCacheMiB() * 1048576);
    if (!txdbFilterPolicy)
        txdbFilterPolicy = leveldb::NewBloomFilterPolicy(10);
    options.block_cache = txdbCache;
    options.filter_policy = txdbFilterPolicy;
    // A checksum mismatch while the store recovers its log or compacts
    // stops it, instead of dropping the damaged records silently.
    options.paranoid_checks = true;
    options.create_if_missing = fCreate;
    options.write_buffer_size = nTxDBWriteBufferBytes;
    // Made afresh for every opening (the store is closed then): the seam
    // may have changed since.
    delete txdbEnv;
    txdbEnv = new CBlockDataFirstEnv(pTxdbEnv ? pTxdbEnv : leveldb::Env::Default(), pTxdbEnv == nullptr);
    options.env = txdbEnv;
    return options;
}

void CloseStore() EXCLUSIVE_LOCKS_REQUIRED(csTxdb)
{
    delete txdb;
    txdb = nullptr;
    // A sync asked for concerns the batch of a block written for this store.
    fSyncNextCommit = false;
}

void FreeStoreOptions() EXCLUSIVE_LOCKS_REQUIRED(csTxdb)
{
    delete txdbCache;
    txdbCache = nullptr;
    delete txdbFilterPolicy;
    txdbFilterPolicy = nullptr;
    delete txdbEnv;
    txdbEnv = nullptr;
}

// Whether dir holds records of a store (tables or write-ahead logs) although
// its CURRENT file is gone. Opened with create_if_missing, the library would
// start a new store there and delete those files as obsolete.
bool StoreLostItsCurrentFile(const fs::path& dir)
{
    if (!fs::is_directory(dir) || fs::exists(dir / "CURRENT"))
        return false;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        const std::string ext = it->path().extension().string();
        if (ext == ".ldb" || ext == ".sst" || ext == ".log")
            return true;
    }
    return false;
}

// Opens the store in the network's data directory into txdb. With fRemoveOld
// the old store and every block file are removed first; with
// fCreateBootstrap block file 1 is kept as "bootstrap.dat" when there is
// none yet, so that the import brings the chain back. Throws on failure.
void init_blockindex(const leveldb::Options& options, bool fRemoveOld, bool fCreateBootstrap) EXCLUSIVE_LOCKS_REQUIRED(csTxdb)
{
    const fs::path directory = GetDataDir() / "txleveldb";

    if (fRemoveOld) {
        fileOps.RemoveAll(directory);
        const fs::path bootstrap = GetDataDir() / "bootstrap.dat";
        // Block files are numbered from 1 without gaps; the first missing
        // number ends them.
        for (unsigned int nFile = 1; nFile != 0xFFFFFFFF; nFile++) {
            const fs::path blockFile = GetDataDir() / strprintf("blk%04u.dat", nFile);
            if (!fs::exists(blockFile))
                break;
            if (fCreateBootstrap && nFile == 1 && !fs::exists(bootstrap))
                fileOps.Rename(blockFile, bootstrap);
            else
                fileOps.Remove(blockFile);
        }
    }

    fs::create_directories(directory);
    if (options.create_if_missing && StoreLostItsCurrentFile(directory))
        throw std::runtime_error(strprintf("init_blockindex(): the database in %s is damaged: it holds data files "
                                           "but no CURRENT file",
                                           directory.string()));

    // Opening replays the log of an earlier process into synced tables; the
    // blocks its records name may have been written by that process and
    // never synced.
    if (fOrderedSync && !CommitBlockFiles(true))
        throw std::runtime_error("init_blockindex(): the block files could not be synced");

    LogPrintf("Opening LevelDB in %s\n", directory.string());
    leveldb::Status status = leveldb::DB::Open(options, directory.string(), &txdb);
    if (!status.ok()) {
        txdb = nullptr;
        throw std::runtime_error(strprintf("init_blockindex(): error opening database environment %s",
                                           status.ToString()));
    }
}

} // namespace

int64 GetDbCacheMiB()
{
    // Outside this range the size in bytes would be zero, negative or too
    // large for a signed 32-bit number.
    return std::min(std::max(GetArg("-dbcache", nDefaultDbCache), nMinDbCache), nMaxDbCache);
}

CTxDBFileOps DefaultTxDBFileOps()
{
    CTxDBFileOps ops;
    ops.RemoveAll = [](const fs::path& p) { fs::remove_all(p); };
    ops.Remove = [](const fs::path& p) { fs::remove(p); };
    ops.Rename = [](const fs::path& from, const fs::path& to) { fs::rename(from, to); };
    return ops;
}

CTxDBFileOps SetTxDBFileOps(const CTxDBFileOps& ops)
{
    CTxDBFileOps previous = fileOps;
    fileOps = ops;
    return previous;
}

void RequestTxDBSync()
{
    fSyncNextCommit = true;
}

bool SetTxDBOrderedSync(bool fOn)
{
    const bool fPrevious = fOrderedSync;
    fOrderedSync = fOn;
    return fPrevious;
}

leveldb::Env* SetTxDBEnv(leveldb::Env* env)
{
    leveldb::Env* previous = pTxdbEnv;
    pTxdbEnv = env;
    return previous;
}

int SetTxDBHeldFilesLimit(int nMax)
{
    return CBlockDataFirstEnv::nMaxHeldFiles.exchange(std::max(0, nMax));
}

int GetTxDBHeldFilesLimit()
{
    return CBlockDataFirstEnv::nMaxHeldFiles.load();
}

// ===========================================================================
// The pending batch
// ===========================================================================

// The last operation per serialized key. Within one atomic write only the
// last operation on a key matters, so this is all a commit needs, and a read
// finds its key in constant time however long the batch is.
class CTxDB::CPendingBatch
{
public:
    struct Op {
        bool fDeleted;
        std::string strValue;  // empty for a deletion
    };
    std::unordered_map<std::string, Op> mapOps;
};

// ===========================================================================
// Handle
// ===========================================================================

CTxDB::CTxDB(const char* pszMode) : pdb(nullptr), fReadOnly(false), nVersion(0)
{
    KOVRELD_ASSERT_ALWAYS(pszMode);
    fReadOnly = (!std::strchr(pszMode, '+') && !std::strchr(pszMode, 'w'));

    CMutexGuard lock(csTxdb);
    if (txdb) {
        pdb = txdb;
        return;
    }
    try {
        OpenStore(std::strchr(pszMode, 'c') != nullptr);
    } catch (...) {
        // Nothing stays half open: a later handle starts over.
        CloseStore();
        FreeStoreOptions();
        pdb = nullptr;
        throw;
    }
}

// Opens the store for the process and checks its version (csTxdb held).
// Throws, leaving the store open, when it cannot be used; the caller closes
// it.
void CTxDB::OpenStore(bool fCreate)
{
    AssertLockHeld(csTxdb);
    init_blockindex(GetOptions(fCreate), false, false);
    pdb = txdb;

    // The version record decides whether the store is rebuilt, which removes
    // it and every block file. Only a version that was actually read may
    // lead there: a lookup error or a damaged record stops the opening.
    CDataStream ssKey = KeyStream(std::string("version"));
    std::string strValue;
    leveldb::Status status = pdb->Get(leveldb::ReadOptions(), ToSlice(ssKey), &strValue);
    const std::string strPath = (GetDataDir() / "txleveldb").string();
    if (status.ok()) {
        try {
            CDataStream ssValue(strValue.data(), strValue.data() + strValue.size(), SER_DISK, CLIENT_VERSION);
            ssValue >> nVersion;
        } catch (const std::exception&) {
            throw std::runtime_error(strprintf("CTxDB(): the version record of the database in %s is damaged "
                                               "(%u bytes); nothing was removed",
                                               strPath, strValue.size()));
        }
        LogPrintf("Transaction index version is %d\n", nVersion);

        if (nVersion < DATABASE_VERSION) {
            LogPrintf("Required index version is %d, removing old database\n", DATABASE_VERSION);
            CloseStore();
            pdb = nullptr;
            // The rebuilt store is empty, so it is created whatever the mode.
            init_blockindex(GetOptions(true), true, true);
            pdb = txdb;
            WriteCurrentVersion();
        }
    } else if (status.IsNotFound()) {
        if (fCreate)
            WriteCurrentVersion();
    } else {
        throw std::runtime_error(strprintf("CTxDB(): cannot read the version of the database in %s: %s; "
                                           "nothing was removed",
                                           strPath, status.ToString()));
    }

    LogPrintf("Opened LevelDB successfully\n");
}

// Stamps a new or rebuilt store, also through a read-only handle.
void CTxDB::WriteCurrentVersion()
{
    const bool fWasReadOnly = fReadOnly;
    fReadOnly = false;
    const bool fWritten = WriteVersion(DATABASE_VERSION);
    fReadOnly = fWasReadOnly;
    if (!fWritten)
        throw std::runtime_error(strprintf("CTxDB(): cannot write the version of the database in %s",
                                           (GetDataDir() / "txleveldb").string()));
}

CTxDB::~CTxDB() = default;

void CTxDB::Close()
{
    CMutexGuard lock(csTxdb);
    CloseStore();
    FreeStoreOptions();
    pdb = nullptr;
    activeBatch.reset();
}

bool CTxDB::TxnBegin()
{
    KOVRELD_ASSERT_ALWAYS(!activeBatch);
    activeBatch.reset(new CPendingBatch());
    return true;
}

// A write the store refused: the store's files could not be written (the
// library reports every such failure as an I/O error or damage), so the
// chain cannot be kept and the node stops.
static void DatabaseWriteFailed(const leveldb::Status& status)
{
    AbortNode(strprintf(_("Error: The block database could not be written: %s"), status.ToString()));
}

bool CTxDB::TxnCommit()
{
    KOVRELD_ASSERT_ALWAYS(activeBatch);
    std::unique_ptr<CPendingBatch> batch(std::move(activeBatch));
    if (!pdb)
        return false;
    leveldb::WriteBatch writeBatch;
    for (const auto& item : batch->mapOps) {
        if (item.second.fDeleted)
            writeBatch.Delete(item.first);
        else
            writeBatch.Put(item.first, item.second.strValue);
    }
    batch.reset();
    leveldb::WriteOptions writeOptions;
    writeOptions.sync = fSyncNextCommit.exchange(false) && fOrderedSync;
    leveldb::Status status = pdb->Write(writeOptions, &writeBatch);
    if (!status.ok()) {
        LogPrintf("LevelDB batch commit failure: %s\n", status.ToString());
        DatabaseWriteFailed(status);
        return false;
    }
    return true;
}

bool CTxDB::TxnAbort()
{
    activeBatch.reset();
    return true;
}

// ===========================================================================
// Generic operations on serialized keys and values
// ===========================================================================

bool CTxDB::ScanBatch(const CDataStream& key, std::string* value, bool* deleted) const
{
    KOVRELD_ASSERT_ALWAYS(activeBatch);
    *deleted = false;
    const auto it = activeBatch->mapOps.find(std::string(key.begin(), key.end()));
    if (it == activeBatch->mapOps.end())
        return false;
    if (it->second.fDeleted)
        *deleted = true;
    else
        *value = it->second.strValue;
    return true;
}

bool CTxDB::ReadRaw(const CDataStream& ssKey, std::string& strValue) const
{
    fLastReadFailed = false;
    if (activeBatch) {
        bool fDeleted = false;
        if (ScanBatch(ssKey, &strValue, &fDeleted))
            return !fDeleted;
    }
    if (!pdb) {
        fLastReadFailed = true;
        return false;
    }
    leveldb::Status status = pdb->Get(leveldb::ReadOptions(), ToSlice(ssKey), &strValue);
    if (!status.ok()) {
        // Only "not found" says the key is absent; anything else (a table
        // that cannot be opened or read, damage) says nothing about it.
        if (!status.IsNotFound()) {
            LogPrintf("LevelDB read failure: %s\n", status.ToString());
            fLastReadFailed = true;
        }
        return false;
    }
    return true;
}

bool CTxDB::WriteRaw(const CDataStream& ssKey, const CDataStream& ssValue)
{
    if (fReadOnly)
        AssertionFailedAlways("Write called on database in read-only mode", __FILE__, __LINE__);
    if (activeBatch) {
        CPendingBatch::Op& op = activeBatch->mapOps[std::string(ssKey.begin(), ssKey.end())];
        op.fDeleted = false;
        op.strValue.assign(ssValue.begin(), ssValue.end());
        return true;
    }
    if (!pdb)
        return false;
    leveldb::Status status = pdb->Put(leveldb::WriteOptions(), ToSlice(ssKey), ToSlice(ssValue));
    if (!status.ok()) {
        LogPrintf("LevelDB write failure: %s\n", status.ToString());
        DatabaseWriteFailed(status);
        return false;
    }
    return true;
}

bool CTxDB::EraseRaw(const CDataStream& ssKey)
{
    if (fReadOnly)
        AssertionFailedAlways("Erase called on database in read-only mode", __FILE__, __LINE__);
    if (!pdb)
        return false;
    if (activeBatch) {
        CPendingBatch::Op& op = activeBatch->mapOps[std::string(ssKey.begin(), ssKey.end())];
        op.fDeleted = true;
        op.strValue.clear();
        return true;
    }
    leveldb::Status status = pdb->Delete(leveldb::WriteOptions(), ToSlice(ssKey));
    if (status.ok() || status.IsNotFound())
        return true;
    LogPrintf("LevelDB write failure: %s\n", status.ToString());
    DatabaseWriteFailed(status);
    return false;
}

bool CTxDB::ExistsRaw(const CDataStream& ssKey) const
{
    if (activeBatch) {
        std::string strUnused;
        bool fDeleted = false;
        if (ScanBatch(ssKey, &strUnused, &fDeleted))
            return !fDeleted;
    }
    if (!pdb)
        return false;
    std::string strUnused;
    leveldb::Status status = pdb->Get(leveldb::ReadOptions(), ToSlice(ssKey), &strUnused);
    return !status.IsNotFound();
}

// ===========================================================================
// Records
// ===========================================================================

bool CTxDB::ReadTxIndex(const uint256& hash, CTxIndex& txindex)
{
    txindex.SetNull();
    return Read(std::make_pair(std::string("tx"), hash), txindex);
}

bool CTxDB::UpdateTxIndex(const uint256& hash, const CTxIndex& txindex)
{
    return Write(std::make_pair(std::string("tx"), hash), txindex);
}

bool CTxDB::AddTxIndex(const CTransaction& tx, const CDiskTxPos& pos, int /*nHeight*/)
{
    CTxIndex txindex(pos, tx.vout.size());
    return Write(std::make_pair(std::string("tx"), tx.GetHash()), txindex);
}

bool CTxDB::EraseTxIndex(const CTransaction& tx)
{
    return Erase(std::make_pair(std::string("tx"), tx.GetHash()));
}

bool CTxDB::ContainsTx(const uint256& hash)
{
    return Exists(std::make_pair(std::string("tx"), hash));
}

bool CTxDB::ReadDiskTx(const uint256& hash, CTransaction& tx, CTxIndex& txindex)
{
    tx.SetNull();
    if (!ReadTxIndex(hash, txindex))
        return false;
    return tx.ReadFromDisk(txindex.pos);
}

bool CTxDB::ReadDiskTx(const uint256& hash, CTransaction& tx)
{
    CTxIndex txindex;
    return ReadDiskTx(hash, tx, txindex);
}

bool CTxDB::ReadDiskTx(const COutPoint& outpoint, CTransaction& tx, CTxIndex& txindex)
{
    return ReadDiskTx(outpoint.hash, tx, txindex);
}

bool CTxDB::ReadDiskTx(const COutPoint& outpoint, CTransaction& tx)
{
    CTxIndex txindex;
    return ReadDiskTx(outpoint.hash, tx, txindex);
}

bool CTxDB::WriteBlockIndex(const CDiskBlockIndex& blockindex)
{
    CDiskBlockIndex record(blockindex);
    const uint256 hash = record.GetBlockHash();
    return Write(std::make_pair(std::string("blockindex"), hash), record);
}

// ===========================================================================
// Loading the block index
// ===========================================================================

CBlockIndex* InsertBlockIndex(const uint256& hash)
{
    if (hash == 0)
        return nullptr;
    BlockMap::iterator mi = mapBlockIndex.find(hash);
    if (mi != mapBlockIndex.end())
        return mi->second;
    CBlockIndex* pindexNew = new CBlockIndex();
    mi = mapBlockIndex.insert(std::make_pair(hash, pindexNew)).first;
    pindexNew->phashBlock = &mi->first;
    return pindexNew;
}

namespace {

// One re-check of the stored best chain, from its tip down, nCheckDepth
// blocks at most (never the genesis block), at thoroughness nCheckLevel:
// 1 the blocks' own rules, 2 each transaction's record, 3 every record's
// position, 4 the spenders a record names lie in the verified blocks, 5 the
// outputs each transaction spends are marked spent, 6 each named spender is
// readable, valid and spends the output, 7 block signatures too. Damage moves
// the fork to the parent of the lowest damaged block and is no failure.
class CChainVerifier
{
public:
    CChainVerifier(CTxDB& txdbIn, int nCheckLevelIn) : txdb(txdbIn), nCheckLevel(nCheckLevelIn) {}

    // False only when a block cannot be read at all.
    bool Verify(int nCheckDepth) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        for (CBlockIndex* pindex = pindexBest; pindex && pindex->pprev; pindex = pindex->pprev) {
            boost::this_thread::interruption_point();
            if (pindex->nHeight < nBestHeight - nCheckDepth)
                break;
            CBlock block;
            if (!block.ReadFromDisk(pindex))
                return error("LoadBlockIndex() : block.ReadFromDisk failed");
            // Every rule but the clock's: a block stamped ahead of this
            // node's clock was accepted by a clock that was right, or
            // becomes acceptable as the clock advances. Counted as damage,
            // a start with the clock behind moved the best chain back and
            // left the next start on a stale branch.
            if (nCheckLevel > 0 && !block.CheckBlock(true, true, nCheckLevel > 6, false))
                Damaged(pindex, "LoadBlockIndex() : *** found bad block at %d, hash=%s\n", pindex->nHeight,
                        pindex->GetBlockHash().ToString());
            if (nCheckLevel > 0 && block.GetBlockTime() > GetAdjustedTime() + 15)
                LogPrintf("LoadBlockIndex() : block at %d, hash=%s is ahead of the clock by %d s; not counted as "
                          "damage\n",
                          pindex->nHeight, pindex->GetBlockHash().ToString(), block.GetBlockTime() - GetAdjustedTime());
            if (nCheckLevel < 2)
                continue;
            mapBlockPos[std::make_pair(pindex->nFile, pindex->nBlockPos)] = pindex;
            for (const CTransaction& tx : block.vtx)
                VerifyTransaction(pindex, tx);
        }
        return true;
    }

    // The parent of the lowest damaged block; null when none was found.
    CBlockIndex* Fork() const { return pindexFork; }

private:
    CTxDB& txdb;
    const int nCheckLevel;
    // The blocks verified so far (this one and those above it), by position.
    std::map<std::pair<unsigned int, unsigned int>, CBlockIndex*> mapBlockPos;
    CBlockIndex* pindexFork = nullptr;

    // The one report of damage in pindex's block: logs the line and moves
    // the fork below the block. The walk goes down, so the last report is
    // the lowest damage.
    template <typename... Args>
    void Damaged(const CBlockIndex* pindex, const char* pszFormat, const Args&... args)
    {
        LogPrintf(pszFormat, args...);
        pindexFork = pindex->pprev;
    }

    void VerifyTransaction(CBlockIndex* pindex, const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        const uint256 hashTx = tx.GetHash();
        CTxIndex txindex;
        if (txdb.ReadTxIndex(hashTx, txindex)) {
            VerifyTxPosition(pindex, hashTx, txindex);
            if (nCheckLevel > 3)
                VerifySpenders(pindex, hashTx, txindex);
        }
        if (nCheckLevel > 4)
            VerifyInputsMarkedSpent(pindex, tx, hashTx);
    }

    // The record of a transaction of pindex's block must point at it.
    void VerifyTxPosition(const CBlockIndex* pindex, const uint256& hashTx, const CTxIndex& txindex)
    {
        if (nCheckLevel < 3 && pindex->nFile == txindex.pos.nFile && pindex->nBlockPos == txindex.pos.nBlockPos)
            return;
        CTransaction txFound;
        if (!txFound.ReadFromDisk(txindex.pos))
            Damaged(pindex, "LoadBlockIndex() : *** cannot read mislocated transaction %s\n", hashTx.ToString());
        else if (txFound.GetHash() != hashTx)
            Damaged(pindex, "LoadBlockIndex(): *** invalid tx position for %s\n", hashTx.ToString());
    }

    // The spenders a record names must lie in the verified blocks and, from
    // level 6, really spend the output.
    void VerifySpenders(const CBlockIndex* pindex, const uint256& hashTx, const CTxIndex& txindex)
    {
        for (unsigned int nOutput = 0; nOutput < txindex.vSpent.size(); nOutput++) {
            const CDiskTxPos& txpos = txindex.vSpent[nOutput];
            if (txpos.IsNull())
                continue;
            if (!mapBlockPos.count(std::make_pair(txpos.nFile, txpos.nBlockPos)))
                Damaged(pindex, "LoadBlockIndex(): *** found bad spend at %d, hashBlock=%s, hashTx=%s\n",
                        pindex->nHeight, pindex->GetBlockHash().ToString(), hashTx.ToString());
            if (nCheckLevel > 5)
                VerifySpender(pindex, hashTx, nOutput, txpos);
        }
    }

    void VerifySpender(const CBlockIndex* pindex, const uint256& hashTx, unsigned int nOutput,
                       const CDiskTxPos& txpos)
    {
        CTransaction txSpend;
        if (!txSpend.ReadFromDisk(txpos)) {
            Damaged(pindex, "LoadBlockIndex(): *** cannot read spending transaction of %s:%i from disk\n",
                    hashTx.ToString(), nOutput);
            return;
        }
        if (!txSpend.CheckTransaction()) {
            Damaged(pindex, "LoadBlockIndex(): *** spending transaction of %s:%i is invalid\n", hashTx.ToString(),
                    nOutput);
            return;
        }
        for (const CTxIn& txin : txSpend.vin)
            if (txin.prevout.hash == hashTx && txin.prevout.n == nOutput)
                return;
        Damaged(pindex, "LoadBlockIndex(): *** spending transaction of %s:%i does not spend it\n", hashTx.ToString(),
                nOutput);
    }

    // Every output the transaction spends must be marked spent.
    void VerifyInputsMarkedSpent(const CBlockIndex* pindex, const CTransaction& tx, const uint256& hashTx)
    {
        for (const CTxIn& txin : tx.vin) {
            CTxIndex txindexPrev;
            if (!txdb.ReadTxIndex(txin.prevout.hash, txindexPrev))
                continue;
            if (txindexPrev.vSpent.size() <= txin.prevout.n || txindexPrev.vSpent[txin.prevout.n].IsNull())
                Damaged(pindex, "LoadBlockIndex(): *** found unspent prevout %s:%i in %s\n",
                        txin.prevout.hash.ToString(), txin.prevout.n, hashTx.ToString());
        }
    }
};

// Chain trust and skip link of every entry, parents before children. False
// (logged) for a parent that is not below its child: records the node wrote
// never name one, and the parent links of damaged ones could then run in a
// loop, which every walk to the parents would follow for ever.
bool ComputeChainTrust() EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    std::vector<std::pair<int, CBlockIndex*> > vSortedByHeight;
    vSortedByHeight.reserve(mapBlockIndex.size());
    for (const auto& item : mapBlockIndex)
        vSortedByHeight.push_back(std::make_pair(item.second->nHeight, item.second));
    std::sort(vSortedByHeight.begin(), vSortedByHeight.end());
    for (const auto& item : vSortedByHeight) {
        CBlockIndex* pindex = item.second;
        if (pindex->pprev && pindex->pprev->nHeight >= pindex->nHeight)
            return error("CTxDB::LoadBlockIndex() : block %s at height %d has a parent at height %d",
                         pindex->GetBlockHash().ToString(), pindex->nHeight, pindex->pprev->nHeight);
        pindex->nChainTrust = (pindex->pprev ? pindex->pprev->nChainTrust : uint256(0)) + pindex->GetBlockTrust();
        pindex->BuildSkip();
    }
    return true;
}

// The stored synchronised checkpoint. Block acceptance measures every new
// block against the checkpoint's entry: one that is not in the tree is put
// back to the genesis block. An entry without a parent other than genesis is
// only a placeholder for a hash some record named, not a block of the tree.
bool LoadSyncCheckpoint(CTxDB& txdb) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    LOCK(Checkpoints::cs_hashSyncCheckpoint);
    if (!txdb.ReadSyncCheckpoint(Checkpoints::hashSyncCheckpoint))
        return error("CTxDB::LoadBlockIndex() : hashSyncCheckpoint not loaded");
    LogPrintf("LoadBlockIndex(): synchronized checkpoint %s\n", Checkpoints::hashSyncCheckpoint.ToString());
    BlockMap::const_iterator miCheckpoint = mapBlockIndex.find(Checkpoints::hashSyncCheckpoint);
    if (miCheckpoint == mapBlockIndex.end() ||
        (miCheckpoint->second != pindexGenesisBlock && miCheckpoint->second->pprev == nullptr)) {
        if (pindexGenesisBlock == nullptr)
            return error("CTxDB::LoadBlockIndex() : synchronized checkpoint %s not in the block index",
                         Checkpoints::hashSyncCheckpoint.ToString());
        LogPrintf("LoadBlockIndex(): synchronized checkpoint %s not in the block index, reset to genesis\n",
                  Checkpoints::hashSyncCheckpoint.ToString());
        if (!Checkpoints::WriteSyncCheckpoint(pindexGenesisBlock->GetBlockHash()))
            return error("CTxDB::LoadBlockIndex() : failed to reset sync checkpoint");
    }
    return true;
}

// Verifies the last -checkblocks blocks at -checklevel and moves the best
// chain back below the lowest damaged one.
bool VerifyAndRepairBestChain(CTxDB& txdb) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    const int nCheckLevel = (int)GetArg("-checklevel", 1);
    int nCheckDepth = (int)GetArg("-checkblocks", 500);
    if (nCheckDepth == 0)
        nCheckDepth = 1000000000;
    if (nCheckDepth > nBestHeight)
        nCheckDepth = nBestHeight;
    LogPrintf("Verifying last %i blocks at level %i\n", nCheckDepth, nCheckLevel);

    CChainVerifier verifier(txdb, nCheckLevel);
    if (!verifier.Verify(nCheckDepth))
        return false;

    CBlockIndex* pindexFork = verifier.Fork();
    if (pindexFork) {
        boost::this_thread::interruption_point();
        LogPrintf("LoadBlockIndex() : *** moving best chain pointer back to block %d\n", pindexFork->nHeight);
        CBlock block;
        if (!block.ReadFromDisk(pindexFork))
            return error("LoadBlockIndex() : block.ReadFromDisk failed");
        CTxDB txdbWrite("r+");
        // Running on past damage would build on a chain the node cannot
        // vouch for.
        if (!block.SetBestChain(txdbWrite, pindexFork))
            return error("LoadBlockIndex() : failed to move the best chain back to block %d", pindexFork->nHeight);
    }
    return true;
}

} // namespace

bool CTxDB::LoadBlockIndexRecords()
{
    // The block-index records form one run of keys starting at the
    // smallest one, ("blockindex", 0).
    // Each record is read once, into the tree: kept out of the block cache,
    // they would fill it with blocks nothing reads again, memory the
    // process would hold beside the tree for as long as it runs.
    leveldb::ReadOptions readOptions;
    readOptions.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> iterator(pdb->NewIterator(readOptions));
    CDataStream ssStartKey(SER_DISK, CLIENT_VERSION);
    ssStartKey << std::make_pair(std::string("blockindex"), uint256(0));
    iterator->Seek(ToSlice(ssStartKey));
    for (; iterator->Valid(); iterator->Next()) {
        boost::this_thread::interruption_point();
        leveldb::Slice slKey = iterator->key();
        CDataStream ssKey(slKey.data(), slKey.data() + slKey.size(), SER_DISK, CLIENT_VERSION);
        std::string strType;
        ssKey >> strType;
        if (strType != "blockindex")
            break;

        leveldb::Slice slValue = iterator->value();
        CDataStream ssValue(slValue.data(), slValue.data() + slValue.size(), SER_DISK, CLIENT_VERSION);
        CDiskBlockIndex diskindex;
        ssValue >> diskindex;

        // The entry is keyed by the hash the record itself gives.
        CBlockIndex* pindexNew = InsertBlockIndex(diskindex.GetBlockHash());
        pindexNew->pprev = InsertBlockIndex(diskindex.hashPrev);
        pindexNew->pnext = InsertBlockIndex(diskindex.hashNext);
        pindexNew->nFile = diskindex.nFile;
        pindexNew->nBlockPos = diskindex.nBlockPos;
        pindexNew->nHeight = diskindex.nHeight;
        pindexNew->nMint = diskindex.nMint;
        pindexNew->nMoneySupply = diskindex.nMoneySupply;
        pindexNew->nFlags = diskindex.nFlags;
        pindexNew->nStakeModifier = diskindex.nStakeModifier;
        pindexNew->prevoutStake = diskindex.prevoutStake;
        pindexNew->nStakeTime = diskindex.nStakeTime;
        pindexNew->hashProof = diskindex.hashProof;
        pindexNew->nVersion = diskindex.nVersion;
        pindexNew->hashMerkleRoot = diskindex.hashMerkleRoot;
        pindexNew->nTime = diskindex.nTime;
        pindexNew->nBits = diskindex.nBits;
        pindexNew->nNonce = diskindex.nNonce;

        if (pindexGenesisBlock == nullptr && pindexNew->GetBlockHash() == Params().HashGenesisBlock())
            pindexGenesisBlock = pindexNew;
        if (pindexNew->IsProofOfStake())
            setStakeSeen.insert(std::make_pair(pindexNew->prevoutStake, pindexNew->nStakeTime));
    }
    // A walk cut short by a store error would leave part of the tree out
    // and the node running on it.
    if (!iterator->status().ok())
        return error("CTxDB::LoadBlockIndex() : database walk failed: %s", iterator->status().ToString());
    return true;
}

bool CTxDB::LoadBlockIndex()
{
    if (!mapBlockIndex.empty())
        return true; // already loaded
    if (!pdb)
        return error("CTxDB::LoadBlockIndex() : no database");

    if (!LoadBlockIndexRecords())
        return false;
    boost::this_thread::interruption_point();

    if (!ComputeChainTrust())
        return false;

    if (!ReadHashBestChain(hashBestChain)) {
        if (pindexGenesisBlock == nullptr)
            return true;
        // A new store indexes the genesis block in one batch and names it
        // the best chain in the next ones; every later batch that indexes a
        // block names the best chain too. A store with the genesis record
        // alone lost the rest of its start (a power loss): it starts again,
        // as an empty store does.
        if (mapBlockIndex.size() != 1)
            return error("CTxDB::LoadBlockIndex() : hashBestChain not loaded");
        LogPrintf("LoadBlockIndex(): the genesis block is stored without a best chain, starting the store again\n");
        const uint256 hashGenesis = pindexGenesisBlock->GetBlockHash();
        if (!fReadOnly) {
            if (!TxnBegin() || !Erase(std::make_pair(std::string("blockindex"), hashGenesis)) || !TxnCommit())
                return error("CTxDB::LoadBlockIndex() : cannot remove the genesis record");
        }
        delete pindexGenesisBlock;
        mapBlockIndex.clear();
        setStakeSeen.clear();
        pindexGenesisBlock = nullptr;
        return true;
    }
    BlockMap::const_iterator miBest = mapBlockIndex.find(hashBestChain);
    if (miBest == mapBlockIndex.end())
        return error("CTxDB::LoadBlockIndex() : hashBestChain not found in the block index");
    pindexBest = miBest->second;
    nBestHeight = pindexBest->nHeight;
    nBestChainTrust = pindexBest->nChainTrust;
    LogPrintf("LoadBlockIndex(): hashBestChain=%s  height=%d  trust=%s  date=%s\n", hashBestChain.ToString(),
              nBestHeight, nBestChainTrust.GetDecimal(),
              DateTimeStrFormat("%x %H:%M:%S", pindexBest->GetBlockTime()));

    if (!LoadSyncCheckpoint(*this))
        return false;

    CBigNum bnBestInvalidTrust;
    ReadBestInvalidTrust(bnBestInvalidTrust);
    nBestInvalidTrust = bnBestInvalidTrust.getuint256();

    return VerifyAndRepairBestChain(*this);
}
