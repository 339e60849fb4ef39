// Tests of the transaction and block-index database: opening, creating,
// upgrading and refusing the store; the stored form of its records; batches
// with read-your-writes; and the record operations.
#include "test_state.h"

#include "txdb-leveldb.h"

#include "chainparams.h"
#include "core.h"
#include "leveldb_faults.h"
#include "log_capture.h"
#include "main.h"
#include "timedata.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;

namespace {

// A file that cannot be opened reads as an empty string instead of throwing, so a comparison with
// the expected content is what fails.
std::string ReadFile(const fs::path& p)
{
    fs::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces the whole content of p. Binary mode on both sides keeps the bytes unchanged, which
// matters when a LevelDB log is read, altered in one byte and written back.
void WriteFile(const fs::path& p, const std::string& content)
{
    fs::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

// The serialized key of a (type, hash) record, built by hand.
std::string HashKey(const std::string& strType, const uint256& hash)
{
    // The leading byte is the string's length in the compact form used for lengths below 253, and
    // the hash follows as its 32 raw bytes in memory order. For "tx" that makes 1 + 2 + 32 = 35
    // bytes, for "blockindex" 1 + 10 + 32 = 43.
    return std::string(1, (char)strType.size()) + strType + std::string((const char*)hash.begin(), 32);
}

// The key of a single named record: a length byte and the name, with no hash after it. "version"
// becomes the byte 7 and seven letters. One length byte is enough only for names shorter than 253
// characters.
std::string NameKey(const std::string& strName)
{
    return std::string(1, (char)strName.size()) + strName;
}

// Spells out a stored 32-bit integer without using the serializer under test. 70510 is 0x1136e, so
// the bytes are 6e 13 01 00.
std::string Int32LE(uint32_t n)
{
    std::string s;
    for (int i = 0; i < 4; i++)
        s.push_back((char)(n >> (8 * i)));
    return s;
}

// Opens the store directory directly, for setting up and inspecting stored
// bytes while the node's store is closed.
class RawStore
{
public:
    // LevelDB locks a directory for one open database at a time, so the node's store has to be
    // closed before this runs. The check is an EXPECT because ASSERT macros return from the
    // function and cannot be used in a constructor; after a failed open db holds null, and the
    // other methods must not be called.
    explicit RawStore(const fs::path& dir, bool fCreate = false)
    {
        leveldb::Options options;
        options.create_if_missing = fCreate;
        leveldb::DB* p = nullptr;
        leveldb::Status status = leveldb::DB::Open(options, dir.string(), &p);
        EXPECT_TRUE(status.ok()) << status.ToString();
        db.reset(p);
    }
    // A failed ASSERT here returns from Put alone; the calling test is marked as failed but runs
    // on.
    void Put(const std::string& key, const std::string& value)
    {
        ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok());
    }
    // Any status other than success gives nullopt, so an absent key and a read error look the same
    // here.
    std::optional<std::string> Get(const std::string& key)
    {
        std::string value;
        if (!db->Get(leveldb::ReadOptions(), key, &value).ok())
            return std::nullopt;
        return value;
    }
    // Returns the keys in LevelDB's own order, which is bytewise with the default comparator. The
    // test of the stored form relies on this to check how records sort.
    std::vector<std::string> Keys()
    {
        std::vector<std::string> keys;
        std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next())
            keys.push_back(it->key().ToString());
        return keys;
    }

private:
    // Destroying the object closes the database and releases the directory lock. A temporary such
    // as RawStore(StoreDir()).Get(...) therefore holds the lock only until the end of its
    // statement.
    std::unique_ptr<leveldb::DB> db;
};

// Fails every open of a table file for reading, so that a lookup that has
// to go to a table reports an I/O error.
class TableReadFailingEnv : public leveldb::EnvWrapper
{
public:
    TableReadFailingEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}
    // LevelDB opens its tables through this call, but reads CURRENT, the manifest and the log
    // through sequential files. An open can thus succeed on this environment, and the error
    // appears when a lookup needs a table. The size test keeps the offset passed to compare from
    // wrapping on short names.
    leveldb::Status NewRandomAccessFile(const std::string& f, leveldb::RandomAccessFile** r) override
    {
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".ldb") == 0)
            return leveldb::Status::IOError(f, "injected read failure");
        return target()->NewRandomAccessFile(f, r);
    }
};

// A fresh data directory per test; the store is closed and the seams put
// back afterwards.
class TxDBTest : public ::testing::Test
{
protected:
    fs::path dir;
    std::vector<std::string> vFileOps;  // what the rebuild asked to do
    // Constructed with the fixture before SetUp and destroyed after TearDown, so the guard
    // captures the state before -datadir is set, and TearDown can still find the store through
    // that option.
    testutil::CStateGuard state;

    void SetUp() override
    {
        SelectParams(CChainParams::MAIN);
        dir = fs::temp_directory_path() / fs::unique_path("kovrel-txdb-%%%%-%%%%-%%%%");
        fs::create_directories(dir);
        mapArgs["-datadir"] = dir.string();
        // Has to follow the change of -datadir, so that a directory remembered from an earlier
        // test is not used for this one.
        ClearDatadirCache();
        // Log output stays off except where a test turns the console on to capture it; the
        // captured text then holds only the lines of the step being checked.
        fPrintToConsole = false;
        fPrintToDebugLog = false;
    }

    void TearDown() override
    {
        // The store is closed before its directory is deleted, so that no open database loses its
        // files and the next test starts with no store open in the process.
        CloseStore();
        fs::remove_all(dir);
    }

    fs::path StoreDir() const { return dir / "txleveldb"; }

    // Closes the store if one is open. A read-only handle never creates or
    // rebuilds anything here: without a store it fails to open.
    static void CloseStore()
    {
        // The open store is shared by the handles of the process, so closing it through this new
        // handle closes it for the others as well. The exception thrown when there is no store to
        // open is expected and means there is nothing to close.
        try {
            CTxDB("r").Close();
        } catch (const std::exception&) {
        }
    }

    // Records the rebuild's file operations instead of doing them.
    void RecordFileOps()
    {
        // Only file names are recorded, not full paths, because the directory has a random name
        // and the expected lists are fixed. The lambdas hold this, so they must not be called
        // after the fixture is gone.
        CTxDBFileOps ops;
        ops.RemoveAll = [this](const fs::path& p) { vFileOps.push_back("remove_all " + p.filename().string()); };
        ops.Remove = [this](const fs::path& p) { vFileOps.push_back("remove " + p.filename().string()); };
        ops.Rename = [this](const fs::path& a, const fs::path& b) {
            vFileOps.push_back("rename " + a.filename().string() + " " + b.filename().string());
        };
        SetTxDBFileOps(ops);
    }

    // Records the rebuild's file operations and does them.
    void RecordAndDoFileOps()
    {
        // Installing a set of operations returns the set it replaces. The recorder is installed
        // first and then taken back out by installing the real operations, which gives both sets
        // as values to combine.
        const CTxDBFileOps real = DefaultTxDBFileOps();
        RecordFileOps();
        CTxDBFileOps recording = SetTxDBFileOps(real);
        CTxDBFileOps both;
        // The lambdas copy both sets, since they are called long after this function has returned.
        // Recording comes before doing, so an operation that throws still appears in vFileOps.
        both.RemoveAll = [=](const fs::path& p) { recording.RemoveAll(p); real.RemoveAll(p); };
        both.Remove = [=](const fs::path& p) { recording.Remove(p); real.Remove(p); };
        both.Rename = [=](const fs::path& a, const fs::path& b) { recording.Rename(a, b); real.Rename(a, b); };
        SetTxDBFileOps(both);
    }

    // A store at nVersion holding one marker record, closed again.
    void MakeStore(int nVersion)
    {
        // Expects no store in the directory: the creating handle writes the current version, which
        // is then overwritten with nVersion. An existing store with an old version would be
        // rebuilt by this open. The value 777 marks the old content, so a test can tell a kept
        // store from a rebuilt one.
        CTxDB db("cr+");
        ASSERT_TRUE(db.WriteVersion(nVersion));
        ASSERT_TRUE(db.WriteHashBestChain(uint256(777)));
        // Closing makes the next handle open the directory anew and check the version; without it
        // that handle would join the store that is already open.
        db.Close();
    }

    // Opens and closes the store directly once more (no version check), so
    // that what the last run wrote to its log is moved into a table file.
    void FlushStoreToTables() { RawStore raw(StoreDir()); }

    // The open made here can itself trigger a rebuild when the stored version is old. The store
    // stays open after the handle is gone, so a caller that goes on to use RawStore has to close
    // it first.
    bool MarkerPresent()
    {
        CTxDB db("r");
        uint256 hash;
        return db.ReadHashBestChain(hash) && hash == uint256(777);
    }

    // Number 4 gives blk0004.dat holding "block file 4". The content names the original number, so
    // a renamed file can still be recognised.
    void MakeBlockFiles(const std::vector<int>& vNumbers)
    {
        for (int n : vNumbers)
            WriteFile(dir / strprintf("blk%04u.dat", n), strprintf("block file %d", n));
    }

    // Returns what opening a handle logs. When the store is already open in the process nothing is
    // logged and the result is empty. The handle is destroyed inside the capture, but the store
    // remains open for the next one.
    std::string CaptureOpen(const char* pszMode)
    {
        fPrintToConsole = true;
        testing::internal::CaptureStdout();
        {
            CTxDB db(pszMode);
        }
        std::string strLog = testing::internal::GetCapturedStdout();
        fPrintToConsole = false;
        return strLog;
    }
};

// nLockTime also goes into the spent outpoint, so different values give different transaction
// hashes, while the fixed nTime keeps them the same on every run. Outputs are worth 1, 2, 3...
// coins.
CTransaction MakeTx(int nOutputs, unsigned int nLockTime)
{
    CTransaction tx;
    tx.nTime = 1500000000;
    tx.nLockTime = nLockTime;
    tx.vin.resize(1);
    tx.vin[0].prevout = COutPoint(uint256(nLockTime), 0);
    tx.vout.resize(nOutputs);
    for (int i = 0; i < nOutputs; i++)
        tx.vout[i].nValue = (i + 1) * COIN;
    return tx;
}

} // namespace

// ---------------------------------------------------------------------------
// Opening and creating

TEST_F(TxDBTest, FirstHandleCreatesTheStoreWithItsVersion)
{
    const std::string strLog = CaptureOpen("cr+");
    // There is no version line here because a new store has no version to report before one is
    // written.
    EXPECT_EQ(strLog, "Opening LevelDB in " + StoreDir().string() + "\nOpened LevelDB successfully\n");

    {
        CTxDB db("r");
        int nVersion = 0;
        EXPECT_TRUE(db.ReadVersion(nVersion));
        EXPECT_EQ(nVersion, 70510);
        // Closing stands in for the end of the process: the next handle has to open the directory
        // again and therefore logs the version it finds.
        db.Close();
    }

    // The next process finds the version; a later handle in the same process
    // shares the open store silently.
    EXPECT_EQ(CaptureOpen("r"), "Opening LevelDB in " + StoreDir().string() +
                                    "\nTransaction index version is 70510\nOpened LevelDB successfully\n");
    EXPECT_EQ(CaptureOpen("r+"), "");
}

TEST_F(TxDBTest, StoreWithoutVersionGetsOneOnlyThroughACreatingHandle)
{
    {
        // The inner block ends the raw access, and with it the directory lock, before the first
        // CTxDB is opened.
        RawStore raw(StoreDir(), true);
        raw.Put(NameKey("hashBestChain"), std::string(32, '\x07'));
    }
    // The creating mode comes last on purpose. It writes the version, and a read-only or
    // read-write open after it would no longer meet a store without one.
    for (const char* pszMode : {"r", "r+", "cr+"}) {
        SCOPED_TRACE(pszMode);
        const bool fCreate = std::string(pszMode) == "cr+";
        CTxDB db(pszMode);
        int nVersion = 0;
        EXPECT_EQ(db.ReadVersion(nVersion), fCreate);
        uint256 hash;
        EXPECT_TRUE(db.ReadHashBestChain(hash));  // used as found
        // Each mode has to open the store itself; an open store left by the previous mode would
        // simply be shared.
        db.Close();
    }
}

TEST_F(TxDBTest, MissingStoreIsNotCreatedWithoutC)
{
    // The second mode also shows that the first attempt left no store behind, since "r+" would
    // then have opened it.
    for (const char* pszMode : {"r", "r+"}) {
        EXPECT_THROW(CTxDB db(pszMode), std::runtime_error) << pszMode;
    }
    // After two refused opens a creating handle still works, so the failures left nothing that
    // blocks a later open.
    CTxDB db("cr+");
    EXPECT_FALSE(db.ContainsTx(uint256(0)));
    db.Close();
}

TEST_F(TxDBTest, DbCacheIsClampedIntoItsRange)
{
    // Values outside 1 to 2047 are moved to the nearer end: "0" and "-5" become 1, "2048" and the
    // eleven-digit number become 2047. Without the option the size is 25.
    const struct {
        const char* pszValue;  // null: not given
        int64 nMiB;
    } cases[] = {
        {nullptr, 25}, {"300", 300}, {"1", 1}, {"0", 1}, {"-5", 1},
        {"2047", 2047}, {"2048", 2047}, {"99999999999", 2047},
    };
    for (const auto& c : cases) {
        if (c.pszValue)
            mapArgs["-dbcache"] = c.pszValue;
        else
            mapArgs.erase("-dbcache");
        EXPECT_EQ(GetDbCacheMiB(), c.nMiB) << (c.pszValue ? c.pszValue : "(none)");
    }
    // The store opens with the largest cache.
    mapArgs["-dbcache"] = "99999999999";
    CTxDB db("cr+");
    EXPECT_TRUE(db.WriteHashBestChain(uint256(1)));
    db.Close();
}

TEST_F(TxDBTest, HandlesOpenedConcurrentlyShareOneStore)
{
    // MakeStore closes the store again, so the threads below compete for the first open as well as
    // for the later handles.
    MakeStore(70510);
    std::atomic<int> nFailures(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // The threads only count failures, and the main thread makes the single assertion after
        // joining them.
        threads.emplace_back([t, &nFailures] {
            try {
                for (int i = 0; i < 50; i++) {
                    CTxDB db("r+");
                    db.TxnBegin();
                    // Since i stays below 50, the ranges of the threads do not meet: thread 2 uses
                    // 2000 to 2049, thread 3 starts at 3000. No thread can overwrite what another
                    // one checks.
                    const uint256 hash((uint64)(t * 1000 + i));
                    CTxIndex txindex(CDiskTxPos(1, t, i), 2);
                    db.UpdateTxIndex(hash, txindex);
                    CTxIndex readBack;
                    // The record is first read back from the handle's own pending batch. The
                    // commit is last in the chain, so it runs only if that read gave the right
                    // position.
                    if (!db.ReadTxIndex(hash, readBack) || readBack.pos != txindex.pos || !db.TxnCommit())
                        nFailures++;
                    // A second handle has no part in the batch, so finding the record here shows
                    // that the commit reached the shared store.
                    CTxDB dbRead("r");
                    if (!dbRead.ContainsTx(hash))
                        nFailures++;
                }
            } catch (const std::exception&) {
                // An exception leaving a thread function would end the whole process, so it is
                // counted as a failure instead.
                nFailures++;
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(nFailures.load(), 0);
}

// ---------------------------------------------------------------------------
// Upgrading an old store

TEST_F(TxDBTest, VersionDecidesWhetherTheStoreIsRebuilt)
{
    // Every stored version below 70510 leads to a rebuild, zero and negative numbers included. An
    // equal or higher one, such as 80000, is kept and not written back to 70510.
    const struct {
        int nVersion;
        bool fRebuild;
    } cases[] = {
        {70509, true}, {1, true}, {0, true}, {-7, true}, {70510, false}, {80000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nVersion);
        MakeStore(c.nVersion);
        MakeBlockFiles({1, 2});
        vFileOps.clear();
        RecordAndDoFileOps();

        const std::string strLog = CaptureOpen("cr+");
        const std::string strVersionLine = strprintf("Transaction index version is %d\n", c.nVersion);
        EXPECT_NE(strLog.find(strVersionLine), std::string::npos) << strLog;
        // Compares two truth values: the removal line has to be in the log when a rebuild is
        // expected and missing from it otherwise.
        EXPECT_EQ(strLog.find("Required index version is 70510, removing old database\n") != std::string::npos,
                  c.fRebuild);
        // The store is still open from CaptureOpen, so this looks at the result of that open and
        // does not cause another version check.
        EXPECT_EQ(MarkerPresent(), !c.fRebuild);
        EXPECT_EQ(fs::exists(dir / "bootstrap.dat"), c.fRebuild);
        // blk0002.dat is deleted by a rebuild, while blk0001.dat becomes bootstrap.dat and is
        // covered by the check above.
        EXPECT_EQ(fs::exists(dir / "blk0002.dat"), !c.fRebuild);
        {
            CTxDB db("r");
            int nVersion = 0;
            EXPECT_TRUE(db.ReadVersion(nVersion));
            EXPECT_EQ(nVersion, c.fRebuild ? 70510 : c.nVersion);
            db.Close();
        }
        EXPECT_EQ(vFileOps.empty(), !c.fRebuild);

        SetTxDBFileOps(DefaultTxDBFileOps());
        // MakeStore in the next round needs an empty place. The removals after it do not throw for
        // files that are absent, so the same clean-up serves both outcomes.
        fs::remove_all(StoreDir());
        fs::remove(dir / "bootstrap.dat");
        fs::remove(dir / "blk0001.dat");
        fs::remove(dir / "blk0002.dat");
    }
}

TEST_F(TxDBTest, RebuildRemovesBlockFilesUpToTheFirstGap)
{
    // With files 1, 2 and 4 present the rebuild drops the store, renames file 1 to bootstrap.dat,
    // removes file 2 and stops at the missing 3. When bootstrap.dat already exists, file 1 is
    // removed instead of renamed, so the older bootstrap is not overwritten.
    const struct {
        bool fBootstrapExists;
        std::vector<std::string> vExpectedOps;
    } cases[] = {
        {false, {"remove_all txleveldb", "rename blk0001.dat bootstrap.dat", "remove blk0002.dat"}},
        {true, {"remove_all txleveldb", "remove blk0001.dat", "remove blk0002.dat"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fBootstrapExists);
        MakeStore(70509);
        MakeBlockFiles({1, 2, 4});  // 3 is missing: 4 is not a block file of this chain
        if (c.fBootstrapExists)
            WriteFile(dir / "bootstrap.dat", "older bootstrap");

        vFileOps.clear();
        RecordAndDoFileOps();
        {
            CTxDB db("r");  // the rebuild does not depend on the mode
            int nVersion = 0;
            EXPECT_TRUE(db.ReadVersion(nVersion));
            EXPECT_EQ(nVersion, 70510);
            uint256 hash;
            // The best-chain marker is gone, so the version 70510 read above belongs to a new
            // store and was not just written into the old one.
            EXPECT_FALSE(db.ReadHashBestChain(hash));
            db.Close();
        }
        EXPECT_EQ(vFileOps, c.vExpectedOps);
        EXPECT_EQ(ReadFile(dir / "bootstrap.dat"), c.fBootstrapExists ? "older bootstrap" : "block file 1");
        EXPECT_FALSE(fs::exists(dir / "blk0001.dat"));
        EXPECT_FALSE(fs::exists(dir / "blk0002.dat"));
        EXPECT_EQ(ReadFile(dir / "blk0004.dat"), "block file 4");

        SetTxDBFileOps(DefaultTxDBFileOps());
        fs::remove_all(StoreDir());
        fs::remove(dir / "bootstrap.dat");
        fs::remove(dir / "blk0004.dat");
    }
}

// ---------------------------------------------------------------------------
// Refusing a damaged store: a clear error, nothing removed

TEST_F(TxDBTest, UnreadableVersionStopsTheOpeningAndRemovesNothing)
{
    MakeStore(70509);  // a version that would lead to a rebuild if it were read
    // The fault hits table files only, so the version record has to be in one. While it is still
    // in the log, an open would first have to turn that log into a table, and the failure could
    // come before the version lookup.
    FlushStoreToTables();
    MakeBlockFiles({1, 2});
    // The operations are recorded and not carried out, so vFileOps is the check that would show a
    // rebuild being started.
    RecordFileOps();

    TableReadFailingEnv env;
    SetTxDBEnv(&env);
    try {
        CTxDB db("cr+");
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read the version of the database in " + StoreDir().string()),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("injected read failure"), std::string::npos) << e.what();
    }
    // env is a local object, and TearDown opens the store again to close it. The default
    // environment has to be back before env is destroyed.
    SetTxDBEnv(nullptr);

    EXPECT_TRUE(vFileOps.empty());
    EXPECT_TRUE(fs::exists(dir / "blk0001.dat"));
    EXPECT_TRUE(fs::exists(dir / "blk0002.dat"));
    // Nothing was left open: the store opens again once it can be read (and
    // only then does its old version rebuild it).
    SetTxDBFileOps(DefaultTxDBFileOps());
    // With the environment restored the version 70509 can be read, and the rebuild takes place:
    // the marker disappears and bootstrap.dat is made from the first block file.
    CTxDB db("cr+");
    uint256 hash;
    EXPECT_FALSE(db.ReadHashBestChain(hash));
    EXPECT_TRUE(fs::exists(dir / "bootstrap.dat"));
    db.Close();
}

TEST_F(TxDBTest, UndecodableVersionStopsTheOpeningAndRemovesNothing)
{
    // Fewer than 4 bytes do not decode; extra bytes after the value do.
    const struct {
        // The two short values are the first bytes of 70509 in little-endian form. The last one
        // decodes to 70510, and the three letters after it are ignored.
        std::string strValue;
        bool fOpens;
    } cases[] = {
        {"", false},
        {std::string("\x6d\x13", 2), false},
        {std::string("\x6d\x13\x01", 3), false},
        {Int32LE(70510) + "xyz", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strValue.size());
        {
            RawStore raw(StoreDir(), true);
            raw.Put(NameKey("version"), c.strValue);
            raw.Put(NameKey("hashBestChain"), std::string((const char*)uint256(777).begin(), 32));
        }
        MakeBlockFiles({1});
        vFileOps.clear();
        RecordFileOps();
        if (c.fOpens) {
            EXPECT_TRUE(MarkerPresent());
            // MarkerPresent leaves the store open, and RawStore below could not lock the
            // directory. In the refused cases that raw open also shows that the failed attempt
            // released the store.
            CloseStore();
        } else {
            try {
                CTxDB db("cr+");
                ADD_FAILURE() << "opened";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("version record of the database in " + StoreDir().string() +
                                                     " is damaged"),
                          std::string::npos)
                    << e.what();
            }
        }
        EXPECT_TRUE(vFileOps.empty());
        EXPECT_TRUE(fs::exists(dir / "blk0001.dat"));
        // The version record must be unchanged byte for byte, including the three extra letters in
        // the accepted case: opening does not rewrite it.
        EXPECT_EQ(RawStore(StoreDir()).Get(NameKey("version")), c.strValue);
        fs::remove_all(StoreDir());
    }
}

TEST_F(TxDBTest, DamagedOrMissingFilesGiveAClearErrorAndRemoveNothing)
{
    // Collects the paths first, so that the damage functions delete or rewrite files when the
    // directory is no longer being iterated.
    auto filesWithExtension = [this](const std::string& ext) {
        std::vector<fs::path> v;
        for (fs::directory_iterator it(StoreDir()), end; it != end; ++it)
            if (it->path().extension() == ext)
                v.push_back(it->path());
        return v;
    };
    const struct {
        const char* pszName;
        std::function<void()> damage;
        const char* pszError;
    } cases[] = {
        {"CURRENT missing", [&] { fs::remove(StoreDir() / "CURRENT"); },
         "is damaged: it holds data files but no CURRENT file"},
        {"table missing",
         [&] {
             for (const fs::path& p : filesWithExtension(".ldb"))
                 fs::remove(p);
         },
         "init_blockindex(): error opening database environment Corruption"},
        {"log record damaged",
         [&] {
             // Changes one byte in the middle of each log, so that the record it falls in no
             // longer matches its checksum. An exclusive or with a nonzero constant is certain to
             // alter the byte, and logs of 20 bytes or fewer are left alone.
             for (const fs::path& p : filesWithExtension(".log")) {
                 std::string s = ReadFile(p);
                 if (s.size() > 20) {
                     s[s.size() / 2] ^= 0x55;
                     WriteFile(p, s);
                 }
             }
         },
         "init_blockindex(): error opening database environment Corruption"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        MakeStore(70510);
        // Gives the store a table file, which the "table missing" case needs in order to have
        // something to delete.
        FlushStoreToTables();
        {
            // More records, left in the log.
            CTxDB db("r+");
            for (int i = 0; i < 100; i++)
                db.UpdateTxIndex(uint256((uint64)i + 1), CTxIndex(CDiskTxPos(1, 2, 3), 4));
            // The damage is done to closed files, and the open that follows has to read them from
            // disk.
            db.Close();
        }
        MakeBlockFiles({1});
        c.damage();

        // Listed after the damage and before the open, so a file the case deleted is not expected
        // back, while those still present must survive the refused open. The LOCK file is exempt.
        std::vector<std::string> vBefore;
        for (fs::directory_iterator it(StoreDir()), end; it != end; ++it)
            vBefore.push_back(it->path().filename().string());
        vFileOps.clear();
        RecordFileOps();
        try {
            CTxDB db("cr+");
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.pszError), std::string::npos) << e.what();
        }
        EXPECT_TRUE(vFileOps.empty());
        EXPECT_TRUE(fs::exists(dir / "blk0001.dat"));
        for (const std::string& name : vBefore)
            EXPECT_TRUE(name == "LOCK" || fs::exists(StoreDir() / name)) << name;

        SetTxDBFileOps(DefaultTxDBFileOps());
        fs::remove_all(StoreDir());
    }
}

// ---------------------------------------------------------------------------
// Stored form

TEST_F(TxDBTest, RecordsAreStoredInTheirDocumentedForm)
{
    const uint256 hashTx = uint256("0x1111111111111111111111111111111111111111111111111111111111111101");
    CDiskBlockIndex blockindex;
    blockindex.nVersion = 7;
    blockindex.nTime = 1600000000;
    blockindex.nBits = 0x1e0fffff;
    blockindex.nHeight = 5;
    // The hash is taken from a temporary copy, so that the call cannot change the record that is
    // written below.
    const uint256 hashBlock = CDiskBlockIndex(blockindex).GetBlockHash();
    {
        CTxDB db("cr+");
        ASSERT_TRUE(db.UpdateTxIndex(hashTx, CTxIndex(CDiskTxPos(1, 8, 89), 2)));
        ASSERT_TRUE(db.WriteBlockIndex(blockindex));
        ASSERT_TRUE(db.WriteHashBestChain(hashBlock));
        ASSERT_TRUE(db.WriteSyncCheckpoint(hashBlock));
        ASSERT_TRUE(db.WriteCheckpointPubKey("04ab"));
        ASSERT_TRUE(db.WriteBestInvalidTrust(CBigNum(258)));
        db.Close();
    }
    RawStore raw(StoreDir());

    // A null disk position takes 12 bytes: a file number with all bits set and two zero offsets.
    // It stands for an output that is not spent.
    const std::string strNullPos = Int32LE(0xFFFFFFFF) + Int32LE(0) + Int32LE(0);
    // The leading number, the position (1, 8, 89), an output count of 2 and two null positions: 4
    // + 12 + 1 + 24 = 41 bytes.
    EXPECT_EQ(raw.Get(HashKey("tx", hashTx)),
              Int32LE(1060102) + Int32LE(1) + Int32LE(8) + Int32LE(89) + "\x02" + strNullPos + strNullPos);
    EXPECT_EQ(raw.Get(NameKey("version")), Int32LE(70510));
    EXPECT_EQ(raw.Get(NameKey("hashBestChain")), std::string((const char*)hashBlock.begin(), 32));
    EXPECT_EQ(raw.Get(NameKey("hashSyncCheckpoint")), std::string((const char*)hashBlock.begin(), 32));
    // The literal is split because a hex escape takes in all the hex digits that follow it;
    // "\x0404ab" would be read as one character. The first byte is the length, 4.
    EXPECT_EQ(raw.Get(NameKey("strCheckpointPubKey")), std::string("\x04" "04ab"));
    ASSERT_TRUE(raw.Get(NameKey("bnBestInvalidTrust")).has_value());

    // The block-index value ends with the block hash it is keyed by.
    std::optional<std::string> strIndex = raw.Get(HashKey("blockindex", hashBlock));
    ASSERT_TRUE(strIndex.has_value());
    EXPECT_EQ(strIndex->substr(0, 4), Int32LE(1060102));
    EXPECT_EQ(strIndex->substr(strIndex->size() - 32), std::string((const char*)hashBlock.begin(), 32));

    // Key order: "tx" and "version" first, then the block-index run, then
    // the named records.
    const std::vector<std::string> vKeys = raw.Keys();
    // Keys sort by their length byte first: 2 for "tx", 7 for "version", 10 for "blockindex", and
    // 13 or more for the four other names. A longer record type would therefore sort after the
    // block-index run whatever its first letter is.
    ASSERT_EQ(vKeys.size(), 7u);
    EXPECT_EQ(vKeys[0], HashKey("tx", hashTx));
    EXPECT_EQ(vKeys[1], NameKey("version"));
    EXPECT_EQ(vKeys[2], HashKey("blockindex", hashBlock));
    EXPECT_EQ(vKeys[2].size(), 43u);
}

// ---------------------------------------------------------------------------
// Batches

TEST_F(TxDBTest, PendingBatchIsSeenByItsOwnHandleOnly)
{
    // Value 0 stands for "absent".
    const struct {
        const char* pszName;
        int nStored;                  // before the batch
        std::vector<int> vOps;        // > 0 write that value, -1 erase
        int nInBatch;                 // read through the batch's handle
    } cases[] = {
        {"erase hides the stored record", 5, {-1}, 0},
        {"later write wins", 0, {1, 2}, 2},
        {"write then erase", 0, {1, -1}, 0},
        {"erase then write", 5, {-1, 3}, 3},
        {"write over stored", 5, {4}, 4},
        {"erase of an absent key", 0, {-1}, 0},
        {"empty batch", 5, {}, 5},
    };
    const uint256 hash(42);
    // The number n is stored as file, offsets and output count alike, and readBack returns the
    // file number. That leaves 0 free to mean that no record was found.
    auto toIndex = [](int n) { return CTxIndex(CDiskTxPos(n, n, n), n); };
    auto readBack = [&](CTxDB& db) {
        CTxIndex txindex;
        if (!db.ReadTxIndex(hash, txindex))
            return 0;
        return (int)txindex.pos.nFile;
    };
    // Every case runs with three endings on a new store, because what is visible inside the batch
    // must not depend on how the batch ends.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        for (const char* pszEnd : {"commit", "abort", "drop"}) {
            SCOPED_TRACE(pszEnd);
            MakeStore(70510);
            {
                CTxDB db("r+");
                // Done before TxnBegin, so it goes straight to the store and forms the state that
                // an aborted or dropped batch has to leave in place. Erasing a key that is not
                // there succeeds.
                if (c.nStored)
                    ASSERT_TRUE(db.UpdateTxIndex(hash, toIndex(c.nStored)));
                else
                    ASSERT_TRUE(db.Erase(std::make_pair(std::string("tx"), hash)));

                ASSERT_TRUE(db.TxnBegin());
                for (int nOp : c.vOps) {
                    if (nOp > 0)
                        ASSERT_TRUE(db.UpdateTxIndex(hash, toIndex(nOp)));
                    else
                        ASSERT_TRUE(db.Erase(std::make_pair(std::string("tx"), hash)));
                }
                EXPECT_EQ(readBack(db), c.nInBatch);
                EXPECT_EQ(db.ContainsTx(hash), c.nInBatch != 0);
                {
                    CTxDB other("r");  // another handle sees the store only
                    EXPECT_EQ(readBack(other), c.nStored);
                }
                if (std::string(pszEnd) == "commit") {
                    EXPECT_TRUE(db.TxnCommit());
                } else if (std::string(pszEnd) == "abort") {
                    EXPECT_TRUE(db.TxnAbort());
                }
                // "drop": the handle goes with its batch pending.
            }
            CTxDB db("r");
            // Only a commit carries the batch result over. For "erase then write", with 5 stored
            // and 3 written, a commit reads 3, while an abort or a dropped handle reads 5.
            EXPECT_EQ(readBack(db), std::string(pszEnd) == "commit" ? c.nInBatch : c.nStored);
            db.Close();
            fs::remove_all(StoreDir());
        }
    }
}

TEST_F(TxDBTest, ScanBatchReportsTheLastOperationOnAKey)
{
    MakeStore(70510);
    CTxDB db("r+");
    db.TxnBegin();
    db.Write(std::string("a"), 1);
    db.Write(std::string("b"), 2);
    db.Erase(std::string("b"));

    // ScanBatch compares serialized keys, so these streams must hold the same bytes that Write and
    // Erase produced for the names.
    CDataStream ssA(SER_DISK, CLIENT_VERSION), ssB(SER_DISK, CLIENT_VERSION), ssC(SER_DISK, CLIENT_VERSION);
    ssA << std::string("a");
    ssB << std::string("b");
    ssC << std::string("c");
    std::string strValue;
    // Starts as true, so the false expected after the first scan must have been set by ScanBatch
    // itself.
    bool fDeleted = true;
    EXPECT_TRUE(db.ScanBatch(ssA, &strValue, &fDeleted));
    EXPECT_FALSE(fDeleted);
    EXPECT_EQ(strValue, Int32LE(1));
    // An erase pending in the batch counts as found, with the flag set. That lets a reader answer
    // "absent" without falling through to the older value in the store.
    EXPECT_TRUE(db.ScanBatch(ssB, &strValue, &fDeleted));
    EXPECT_TRUE(fDeleted);
    // A key the batch does not mention gives false and also clears the flag, which was still true
    // from the scan of "b".
    EXPECT_FALSE(db.ScanBatch(ssC, &strValue, &fDeleted));
    EXPECT_FALSE(fDeleted);
    db.TxnAbort();
    db.Close();
}

TEST_F(TxDBTest, ContractViolationsAreFatal)
{
    // The child is forked with the store open and dies before it touches
    // it, so it leaves nothing behind (a re-executed child would set up and
    // abandon a data directory of its own).
    GTEST_FLAG_SET(death_test_style, "fast");
    MakeStore(70510);
    // Has the store open in the parent before the forks, so each child shares it and does not open
    // the directory itself.
    CTxDB dbKeepOpen("r");
    EXPECT_DEATH(
        {
            CTxDB db("r");
            db.WriteHashBestChain(uint256(1));
        },
        "Write called on database in read-only mode");
    EXPECT_DEATH(
        {
            CTxDB db("r");
            db.EraseTxIndex(MakeTx(1, 1));
        },
        "Erase called on database in read-only mode");
    // A handle holds one batch at a time, so TxnBegin must be followed by a commit or an abort
    // before it is called again.
    EXPECT_DEATH(
        {
            CTxDB db("r+");
            db.TxnBegin();
            db.TxnBegin();
        },
        "!activeBatch");
    EXPECT_DEATH(
        {
            CTxDB db("r+");
            db.TxnCommit();
        },
        "activeBatch");
    EXPECT_DEATH(CTxDB db(nullptr), "pszMode");
}

// ---------------------------------------------------------------------------
// Record operations

TEST_F(TxDBTest, TransactionIndexRecords)
{
    CTxDB db("cr+");
    const CTransaction tx = MakeTx(3, 11);
    const uint256 hashTx = tx.GetHash();

    // Absent: false, and the record handed in is cleared.
    CTxIndex txindex(CDiskTxPos(9, 9, 9), 5);
    // The record passed in holds the position (9, 9, 9) and five outputs, so the null position and
    // the empty list below can only come from the failed read.
    EXPECT_FALSE(db.ReadTxIndex(hashTx, txindex));
    EXPECT_TRUE(txindex.pos.IsNull());
    EXPECT_TRUE(txindex.vSpent.empty());
    EXPECT_FALSE(db.ContainsTx(hashTx));
    // Erasing a transaction that is not indexed counts as success.
    EXPECT_TRUE(db.EraseTxIndex(tx));

    // Added: the position and one unspent entry per output.
    EXPECT_TRUE(db.AddTxIndex(tx, CDiskTxPos(2, 100, 181), 12345));
    ASSERT_TRUE(db.ReadTxIndex(hashTx, txindex));
    EXPECT_EQ(txindex.pos, CDiskTxPos(2, 100, 181));
    ASSERT_EQ(txindex.vSpent.size(), 3u);
    for (const CDiskTxPos& spent : txindex.vSpent)
        EXPECT_TRUE(spent.IsNull());
    EXPECT_TRUE(db.ContainsTx(hashTx));

    // Updated: spent entries survive the round trip.
    txindex.vSpent[1] = CDiskTxPos(3, 200, 290);
    // An update replaces the whole record, so the caller reads it, changes an entry and writes all
    // of it back.
    EXPECT_TRUE(db.UpdateTxIndex(hashTx, txindex));
    CTxIndex readBack;
    ASSERT_TRUE(db.ReadTxIndex(hashTx, readBack));
    EXPECT_EQ(readBack.vSpent[1], CDiskTxPos(3, 200, 290));

    EXPECT_TRUE(db.EraseTxIndex(tx));
    EXPECT_FALSE(db.ContainsTx(hashTx));
    db.Close();
}

TEST_F(TxDBTest, ReadDiskTxFollowsTheIndexIntoTheBlockFiles)
{
    const CTransaction tx = MakeTx(2, 21);
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << tx;
    const std::string strPrefix(123, 'x');  // the transaction lies at offset 123
    // The file is not a real block: 123 filler bytes and then the transaction. The read has to
    // start at the transaction's own offset in the index, 123, and cannot depend on a block header
    // at offset 0.
    WriteFile(dir / "blk0001.dat", strPrefix + ss.str());

    CTxDB db("cr+");
    ASSERT_TRUE(db.AddTxIndex(tx, CDiskTxPos(1, 0, 123), 0));
    const CTransaction txMissingFile = MakeTx(1, 22);
    // Points into blk0002.dat, which is not created, so the index lookup succeeds and the read of
    // the file fails.
    ASSERT_TRUE(db.AddTxIndex(txMissingFile, CDiskTxPos(2, 0, 0), 0));

    CTransaction txRead;
    CTxIndex txindex;
    EXPECT_TRUE(db.ReadDiskTx(tx.GetHash(), txRead, txindex));
    EXPECT_EQ(txRead.GetHash(), tx.GetHash());
    EXPECT_EQ(txindex.pos, CDiskTxPos(1, 0, 123));
    txRead = CTransaction();
    // Output 7 does not exist, as the transaction has outputs 0 and 1. The read still succeeds
    // because the record is found by the hash alone and the output number is not checked.
    EXPECT_TRUE(db.ReadDiskTx(COutPoint(tx.GetHash(), 7), txRead));
    EXPECT_EQ(txRead.GetHash(), tx.GetHash());

    // Not indexed, or indexed in a block file that is gone: false, and the
    // transaction handed in is cleared.
    for (const uint256& hash : {uint256(1234), txMissingFile.GetHash()}) {
        // Filled with a valid transaction before each call, so that a null one afterwards shows
        // the failed read cleared it.
        txRead = tx;
        EXPECT_FALSE(db.ReadDiskTx(hash, txRead));
        EXPECT_TRUE(txRead.IsNull());
    }
    db.Close();
}

TEST_F(TxDBTest, SingleRecordsAndUndecodableValues)
{
    CTxDB db("cr+");
    uint256 hash;
    std::string strKey;
    CBigNum bn;
    EXPECT_FALSE(db.ReadHashBestChain(hash));
    EXPECT_FALSE(db.ReadSyncCheckpoint(hash));
    EXPECT_FALSE(db.ReadCheckpointPubKey(strKey));
    EXPECT_FALSE(db.ReadBestInvalidTrust(bn));

    EXPECT_TRUE(db.WriteHashBestChain(uint256(5)));
    EXPECT_TRUE(db.WriteSyncCheckpoint(uint256(6)));
    EXPECT_TRUE(db.WriteCheckpointPubKey("04cafe"));
    // A number with 253 one bits, to check that a value of nearly full width comes back unchanged.
    EXPECT_TRUE(db.WriteBestInvalidTrust(CBigNum(~uint256(0) >> 3)));
    EXPECT_TRUE(db.ReadHashBestChain(hash));
    EXPECT_EQ(hash, uint256(5));
    EXPECT_TRUE(db.ReadSyncCheckpoint(hash));
    EXPECT_EQ(hash, uint256(6));
    EXPECT_TRUE(db.ReadCheckpointPubKey(strKey));
    EXPECT_EQ(strKey, "04cafe");
    EXPECT_TRUE(db.ReadBestInvalidTrust(bn));
    EXPECT_EQ(bn.getuint256(), ~uint256(0) >> 3);

    // A stored value too short for its type reads as absent, without a log
    // line; a store lookup that finds nothing logs nothing either.
    EXPECT_TRUE(db.Write(std::string("hashBestChain"), std::string("short")));
    // The best-chain record now holds six bytes, a length byte and "short", where a hash needs 32.
    // Capture starts after the write so that only the two reads can add text.
    fPrintToConsole = true;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(db.ReadHashBestChain(hash));
    CTxIndex txindex;
    EXPECT_FALSE(db.ReadTxIndex(uint256(99), txindex));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    fPrintToConsole = false;
    db.Close();
}

// Only "not found" reads as absent. A lookup the store cannot answer (its
// table cannot be read) returns false too, but LastReadFailed says so, and
// so it does for a value that does not decode and for a handle without a
// store; a key that is absent, pending or pending-deleted is no failure.
TEST_F(TxDBTest, AReadErrorIsToldFromAnAbsentKey)
{
    const CTransaction tx = MakeTx(2, 31);
    const uint256 hashTx = tx.GetHash();
    {
        CTxDB db("cr+");
        ASSERT_TRUE(db.AddTxIndex(tx, CDiskTxPos(1, 100, 181), 1));
        // Records between it and "version" (after it in key order), so that
        // the block the open reads for the version is not the record's.
        for (int i = 0; i < 300; i++) {
            // The first two bytes of the hash come first in the key as well, so 0xff there sorts
            // these records behind nearly any transaction hash. The counter in the next two bytes
            // keeps them distinct: 299 gives 2b 01.
            uint256 hash;
            unsigned char* p = hash.begin();
            p[0] = p[1] = 0xff;
            p[2] = static_cast<unsigned char>(i);
            p[3] = static_cast<unsigned char>(i >> 8);
            // Eight outputs make a value of 4 + 12 + 1 + 96 = 113 bytes; with 35 bytes of key, the
            // 300 records take about 44 kB and so spread over many table blocks.
            ASSERT_TRUE(db.UpdateTxIndex(hash, CTxIndex(CDiskTxPos(1, 200, 300), 8)));
        }
        // Stored under a valid transaction key, but too short to decode as an index record; it is
        // read further down as hash 7.
        ASSERT_TRUE(db.Write(std::make_pair(std::string("tx"), uint256(7)), std::string("short")));
        db.Close();
    }

    testutil::CReadFailingEnv env;
    // Set while the store is closed, because the open that follows is what takes up the
    // environment.
    SetTxDBEnv(&env);
    {
        // First, while the record's block is in no cache (a read of a key
        // near it would bring it in).
        CTxDB db("r");
        CTxIndex txindex;
        // Switched on only after the open, which has to read the version itself and would
        // otherwise be refused.
        env.fFailReads = true;
        testutil::CLogCapture log;
        EXPECT_FALSE(db.ReadTxIndex(hashTx, txindex));
        // Guards the test itself: if the record came from a cache, no read would fail and the
        // checks around this one would prove nothing.
        EXPECT_GE(env.nFailedReads.load(), 1) << "the fault fired";
        EXPECT_TRUE(db.LastReadFailed());
        const std::string strLog = log.Finish();
        EXPECT_NE(strLog.find("LevelDB read failure: "), std::string::npos) << strLog;
        EXPECT_TRUE(db.ContainsTx(hashTx)) << "a presence test counts a failure as present";

        env.fFailReads = false;
        // The same handle works again once reads succeed, and the failure flag describes the
        // latest read only, so callers must ask for it before reading anything else.
        EXPECT_TRUE(db.ReadTxIndex(hashTx, txindex));
        EXPECT_FALSE(db.LastReadFailed());
        EXPECT_EQ(txindex.pos, CDiskTxPos(1, 100, 181));
        EXPECT_FALSE(db.ReadTxIndex(uint256(99), txindex));
        EXPECT_FALSE(db.LastReadFailed()) << "absent";
        // Returns false just like the absent key 99 above; LastReadFailed is what tells the two
        // apart.
        EXPECT_FALSE(db.ReadTxIndex(uint256(7), txindex));
        EXPECT_TRUE(db.LastReadFailed()) << "does not decode";
    }
    {
        // What a pending batch answers is never a failure.
        CTxDB db("r+");
        CTxIndex txindex;
        EXPECT_TRUE(db.TxnBegin());
        EXPECT_TRUE(db.UpdateTxIndex(uint256(8), CTxIndex(CDiskTxPos(1, 1, 1), 1)));
        EXPECT_TRUE(db.EraseTxIndex(tx));
        // With disk reads failing, a correct answer without a failure flag shows that the batch
        // was consulted first and the store was not needed.
        env.fFailReads = true;
        EXPECT_TRUE(db.ReadTxIndex(uint256(8), txindex));
        EXPECT_FALSE(db.LastReadFailed());
        EXPECT_FALSE(db.ReadTxIndex(hashTx, txindex));
        EXPECT_FALSE(db.LastReadFailed()) << "deleted in the batch";
        env.fFailReads = false;
        db.TxnAbort();
        db.Close();
        // The handle outlives the store it was opened on. A read through it returns false and
        // reports a failure, so it is not mistaken for an absent key.
        EXPECT_FALSE(db.ReadTxIndex(hashTx, txindex));
        EXPECT_TRUE(db.LastReadFailed()) << "no store";
    }
    // TearDown opens the store once more in order to close it, and by then env has been destroyed.
    SetTxDBEnv(nullptr);
}

TEST_F(TxDBTest, BlockIndexIsKeyedByItsBlockHash)
{
    SetMockTime(0);
    // Taken once, so that the ages in all the cases are measured from the same moment.
    const int64 nNow = GetAdjustedTime();
    const uint256 hashStored("0xabcdef0000000000000000000000000000000000000000000000000000000001");
    // The stored hash is used as the key only when the fast index is on, the block is two days old
    // and blockHash is set. Changing any one of these, for instance an age of one hour, makes the
    // hash be computed from the header.
    const struct {
        bool fFastIndex;
        int64 nAge;          // seconds before now
        bool fStoredHash;    // blockHash set before writing
        bool fUsesStored;
    } cases[] = {
        {true, 2 * 86400, true, true},
        {true, 2 * 86400, false, false},
        {true, 3600, true, false},
        {false, 2 * 86400, true, false},
    };
    CTxDB db("cr+");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fFastIndex << " " << c.nAge << " " << c.fStoredHash);
        fUseFastIndex = c.fFastIndex;
        CDiskBlockIndex blockindex;
        blockindex.nVersion = 7;
        blockindex.nTime = (unsigned int)(nNow - c.nAge);
        blockindex.nBits = 0x1e0fffff;
        blockindex.nNonce = 17;
        blockindex.hashPrev = uint256(3);
        blockindex.blockHash = c.fStoredHash ? hashStored : uint256(0);
        // Built from the same fields as the record, to give the computed hash independently of
        // CDiskBlockIndex.
        CBlockHeader header;
        header.nVersion = 7;
        header.hashPrevBlock = uint256(3);
        header.nTime = blockindex.nTime;
        header.nBits = 0x1e0fffff;
        header.nNonce = 17;
        const uint256 hashExpected = c.fUsesStored ? hashStored : header.GetHash();

        ASSERT_TRUE(db.WriteBlockIndex(blockindex));
        CDiskBlockIndex readBack;
        // Finding the record under hashExpected proves which key was used, since a record written
        // under the other hash would not be found.
        ASSERT_TRUE(db.Read(std::make_pair(std::string("blockindex"), hashExpected), readBack));
        // The hash inside the value matches the key even where the record went in with no hash or
        // with one that was not used.
        EXPECT_EQ(readBack.blockHash, hashExpected);
        EXPECT_EQ(readBack.nTime, blockindex.nTime);
        // The second and fourth cases compute the same header hash. Without the erase, the last
        // one could pass by finding the earlier record.
        EXPECT_TRUE(db.Erase(std::make_pair(std::string("blockindex"), hashExpected)));
    }
    db.Close();
}
