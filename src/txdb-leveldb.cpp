// txdb-leveldb.cpp - the transaction and block-index database. See
// txdb-leveldb.h for the contract and the stored form.
#include "txdb-leveldb.h"

#include "allocators.h"
#include "core.h"
#include "util.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <boost/filesystem.hpp>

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
std::mutex csTxdb;
leveldb::DB* txdb = nullptr;
leveldb::Cache* txdbCache = nullptr;
const leveldb::FilterPolicy* txdbFilterPolicy = nullptr;

CTxDBFileOps fileOps = DefaultTxDBFileOps();
leveldb::Env* pTxdbEnv = nullptr;

leveldb::Slice ToSlice(const CDataStream& ss)
{
    return leveldb::Slice(ss.empty() ? "" : &ss[0], ss.size());
}

// Options of the store; the cache and filter policy are made here and stay
// with the store until Close.
leveldb::Options GetOptions(bool fCreate)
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
    if (pTxdbEnv)
        options.env = pTxdbEnv;
    return options;
}

void CloseStore()
{
    delete txdb;
    txdb = nullptr;
}

void FreeStoreOptions()
{
    delete txdbCache;
    txdbCache = nullptr;
    delete txdbFilterPolicy;
    txdbFilterPolicy = nullptr;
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
void init_blockindex(const leveldb::Options& options, bool fRemoveOld, bool fCreateBootstrap)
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

leveldb::Env* SetTxDBEnv(leveldb::Env* env)
{
    leveldb::Env* previous = pTxdbEnv;
    pTxdbEnv = env;
    return previous;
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

    std::lock_guard<std::mutex> lock(csTxdb);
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
    std::lock_guard<std::mutex> lock(csTxdb);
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
    leveldb::Status status = pdb->Write(leveldb::WriteOptions(), &writeBatch);
    if (!status.ok()) {
        LogPrintf("LevelDB batch commit failure: %s\n", status.ToString());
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
    if (activeBatch) {
        bool fDeleted = false;
        if (ScanBatch(ssKey, &strValue, &fDeleted))
            return !fDeleted;
    }
    if (!pdb)
        return false;
    leveldb::Status status = pdb->Get(leveldb::ReadOptions(), ToSlice(ssKey), &strValue);
    if (!status.ok()) {
        if (!status.IsNotFound())
            LogPrintf("LevelDB read failure: %s\n", status.ToString());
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
    return status.ok() || status.IsNotFound();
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
    return ReadFromDisk(tx, txindex.pos);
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
