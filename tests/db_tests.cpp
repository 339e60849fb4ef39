// Tests of the Berkeley DB environment and handles on a real environment in
// a temporary data directory (and the in-memory one).
#include "test_state.h"

#include "db.h"

#include "log_capture.h"
#include "test_datadir.h"
#include "wallet_files.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

// The typed operations are the record layer's; tests reach them here.
class CTestDB : public CDB
{
public:
    using CDB::CDB;
    using CDB::Erase;
    using CDB::Exists;
    using CDB::Read;
    using CDB::Write;
};

// Every record of a file as (key bytes, value bytes), in key order.
std::vector<std::pair<std::string, std::string> > Records(const std::string& strFile)
{
    std::vector<std::pair<std::string, std::string> > v;
    CTestDB db(strFile, "r");
    Dbc* pcursor = db.GetCursor();
    EXPECT_NE(pcursor, nullptr);
    while (pcursor) {
        CDataStream ssKey(SER_DISK, CLIENT_VERSION), ssValue(SER_DISK, CLIENT_VERSION);
        int ret = db.ReadAtCursor(pcursor, ssKey, ssValue);
        if (ret != 0) {
            EXPECT_EQ(ret, DB_NOTFOUND);
            break;
        }
        v.emplace_back(ssKey.str(), ssValue.str());
    }
    if (pcursor)
        pcursor->close();
    return v;
}

std::string Ser(const std::string& str)
{
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << str;
    return ss.str();
}

std::string SerInt(int n)
{
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << n;
    return ss.str();
}

// Restores an option on scope exit.
class CArgGuard
{
public:
    explicit CArgGuard(const std::string& strArgIn) : strArg(strArgIn), fHad(mapArgs.count(strArgIn) > 0)
    {
        if (fHad)
            strOld = mapArgs[strArg];
    }
    ~CArgGuard()
    {
        if (fHad)
            mapArgs[strArg] = strOld;
        else
            mapArgs.erase(strArg);
    }

private:
    std::string strArg;
    bool fHad;
    std::string strOld;
};

// Restores the file operations on scope exit.
class CFileOpsGuard
{
public:
    CFileOpsGuard() : saved(GetDBFileOps()) {}
    ~CFileOpsGuard() { SetDBFileOps(saved); }

private:
    CDBFileOps saved;
};

class DBTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    testutil::CTempDataDir datadir{CChainParams::REGTEST, "kovrel-dbtest"};

    fs::path File(const std::string& strFile) const { return GetDataDir() / strFile; }

    void Shutdown() { wallettest::ShutdownEnv(); }

    void TearDown() override
    {
        Shutdown();
        EXPECT_FALSE(bitdb.IsOpen());
    }

    // Writes n records "k<i>" -> a value of nValueSize bytes.
    void Fill(const std::string& strFile, int n, size_t nValueSize = 100)
    {
        CTestDB db(strFile, "cr+");
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(db.Write(strprintf("k%05d", i), std::string(nValueSize, char('a' + i % 26))));
    }

    void ExpectFilled(const std::string& strFile, int n, size_t nValueSize = 100)
    {
        CTestDB db(strFile, "r");
        for (int i = 0; i < n; i++) {
            std::string str;
            ASSERT_TRUE(db.Read(strprintf("k%05d", i), str)) << i;
            ASSERT_EQ(str, std::string(nValueSize, char('a' + i % 26)));
        }
    }

    // A child writes the records "k<nFrom>" .. "k<nTo - 1>" (as Fill does)
    // through a handle that defers its checkpoint and closes it, then dies
    // (SIGKILL) without a checkpoint or a close of the environment, as a
    // killed process would: the records are in the log only. The
    // environment must be closed.
    void KilledAfterDeferredWrites(const std::string& strFile, int nFrom, int nTo)
    {
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            {
                CTestDB db(strFile, "r+");
                db.DeferCheckpoint();
                for (int i = nFrom; i < nTo; i++)
                    db.Write(strprintf("k%05d", i), std::string(100, char('a' + i % 26)));
            }
            raise(SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }

    // Overwrites len bytes at offset with a pattern, the file detached.
    void Damage(const std::string& strFile, long offset, size_t len)
    {
        Shutdown();
        FILE* f = fopen(File(strFile).string().c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, offset, SEEK_SET), 0);
        std::vector<unsigned char> junk(len);
        for (size_t i = 0; i < len; i++)
            junk[i] = static_cast<unsigned char>(0x5A ^ (i * 37));
        ASSERT_EQ(fwrite(junk.data(), 1, len, f), len);
        fclose(f);
    }
};

} // namespace

TEST_F(DBTest, HandleWithoutFileDoesNothing)
{
    CTestDB db("", "r+");
    int n = 0;
    EXPECT_FALSE(db.Write(std::string("a"), 1));
    EXPECT_FALSE(db.Read(std::string("a"), n));
    EXPECT_FALSE(db.Erase(std::string("a")));
    EXPECT_FALSE(db.Exists(std::string("a")));
    EXPECT_EQ(db.GetCursor(), nullptr);
    EXPECT_FALSE(db.TxnBegin());
    EXPECT_FALSE(db.TxnCommit());
    db.Close();
    EXPECT_FALSE(bitdb.IsOpen());
}

TEST_F(DBTest, TypedReadWriteEraseExists)
{
    CTestDB db("test.dat", "cr+");
    const std::string key = "alpha";
    EXPECT_FALSE(db.Exists(key));
    EXPECT_TRUE(db.Write(key, 7));
    EXPECT_TRUE(db.Exists(key));
    int n = 0;
    EXPECT_TRUE(db.Read(key, n));
    EXPECT_EQ(n, 7);

    // Without overwrite an existing key is left alone.
    EXPECT_FALSE(db.Write(key, 8, false));
    EXPECT_TRUE(db.Read(key, n));
    EXPECT_EQ(n, 7);
    EXPECT_TRUE(db.Write(key, 9, true));
    EXPECT_TRUE(db.Read(key, n));
    EXPECT_EQ(n, 9);

    EXPECT_TRUE(db.Erase(key));
    EXPECT_FALSE(db.Exists(key));
    EXPECT_FALSE(db.Read(key, n));
    // Erasing what is not there succeeds.
    EXPECT_TRUE(db.Erase(key));
    EXPECT_TRUE(db.Erase(std::string("never")));
}

TEST_F(DBTest, ValueThatDoesNotParseReadsFalse)
{
    // A one-byte value cannot be an int: Read fails, and the library's
    // buffer is freed on that path too (the leak checker would see it).
    CTestDB db("test.dat", "cr+");
    ASSERT_TRUE(db.Write(std::string("short"), char(1)));
    int n = 42;
    EXPECT_FALSE(db.Read(std::string("short"), n));
    std::string str;
    EXPECT_FALSE(db.Read(std::string("short"), str));
    char c = 0;
    EXPECT_TRUE(db.Read(std::string("short"), c));
    EXPECT_EQ(c, 1);
}

TEST_F(DBTest, CreatingHandleWritesVersionOnce)
{
    {
        // 'c' without '+': read-only, yet the new file gets its version.
        CTestDB db("test.dat", "cr");
        auto records = Records("test.dat");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].first, Ser("version"));
        EXPECT_EQ(records[0].second, std::string("\x06\x2d\x10\x00", 4)); // 1060102
    }
    {
        CTestDB db("test.dat", "r+");
        ASSERT_TRUE(db.Erase(std::string("version")));
        // A handle on the file that is already open writes nothing.
        CTestDB db2("test.dat", "cr+");
        EXPECT_FALSE(db2.Exists(std::string("version")));
    }
}

TEST_F(DBTest, HandlesShareOneDbAndCountUses)
{
    {
        CTestDB db1("test.dat", "cr+");
        Db* pdb = bitdb.mapDb["test.dat"];
        ASSERT_NE(pdb, nullptr);
        {
            CTestDB db2("test.dat", "r");
            EXPECT_EQ(bitdb.mapDb["test.dat"], pdb);
            EXPECT_EQ(bitdb.mapFileUseCount["test.dat"], 2);
        }
        EXPECT_EQ(bitdb.mapFileUseCount["test.dat"], 1);
    }
    EXPECT_EQ(bitdb.mapFileUseCount["test.dat"], 0);
    EXPECT_NE(bitdb.mapDb["test.dat"], nullptr); // stays open until detached
    bitdb.Flush(false);
    EXPECT_EQ(bitdb.mapFileUseCount.count("test.dat"), 0u);
    EXPECT_EQ(bitdb.mapDb["test.dat"], nullptr);
}

TEST_F(DBTest, SecondOpenKeepsFirstDirectory)
{
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    const fs::path other = datadir.dir / "other";
    fs::create_directories(other);
    EXPECT_TRUE(bitdb.Open(other));
    EXPECT_EQ(bitdb.GetPath(), GetDataDir());
    EXPECT_FALSE(fs::exists(other / "database"));
    EXPECT_TRUE(fs::is_directory(GetDataDir() / "database"));
}

TEST_F(DBTest, ShutdownFlushLeavesEnvironmentOpenWhileAHandleIs)
{
    Fill("a.dat", 3);
    {
        CTestDB db("b.dat", "cr+");
        bitdb.Flush(true);
        EXPECT_TRUE(bitdb.IsOpen());
        EXPECT_EQ(bitdb.mapFileUseCount.count("a.dat"), 0u);
        EXPECT_EQ(bitdb.mapFileUseCount["b.dat"], 1);
    }
    bitdb.Flush(true);
    EXPECT_FALSE(bitdb.IsOpen());
    // A closed environment opens again with the next handle.
    ExpectFilled("a.dat", 3);
}

TEST_F(DBTest, CacheAndLogSizeOptions)
{
    uint32_t nG = 0, nB = 0;
    GetDbCacheSize(25, nG, nB);
    EXPECT_EQ(nG, 0u);
    EXPECT_EQ(nB, 25u * 1048576);
    GetDbCacheSize(1030, nG, nB);
    EXPECT_EQ(nG, 1u);
    EXPECT_EQ(nB, 6u * 1048576);
    GetDbCacheSize(-5, nG, nB);
    EXPECT_EQ(nG, 0u);
    EXPECT_EQ(nB, 1048576u);

    CArgGuard guard("-dblogsize");
    struct {
        const char* value;
        uint32_t nKBytes;
    } cases[] = {
        {nullptr, 102400},
        {"1", 1024},
        // 4194304 x 1024 is 2^32: in 32 bits it wrapped to 0, a checkpoint
        // at every read-only close.
        {"4194304", UINT32_MAX},
        {"9223372036854775807", UINT32_MAX},
        {"-3", 0},
    };
    for (const auto& c : cases) {
        if (c.value)
            mapArgs["-dblogsize"] = c.value;
        else
            mapArgs.erase("-dblogsize");
        EXPECT_EQ(GetDbLogSizeKBytes(), c.nKBytes) << (c.value ? c.value : "default");
    }
}

TEST_F(DBTest, TransactionsCommitAndAbort)
{
    CTestDB db("test.dat", "cr+");
    ASSERT_TRUE(db.TxnBegin());
    EXPECT_FALSE(db.TxnBegin());
    ASSERT_TRUE(db.Write(std::string("a"), 1));
    ASSERT_TRUE(db.TxnAbort());
    EXPECT_FALSE(db.Exists(std::string("a")));
    EXPECT_FALSE(db.TxnAbort());

    ASSERT_TRUE(db.TxnBegin());
    ASSERT_TRUE(db.Write(std::string("b"), 2));
    ASSERT_TRUE(db.TxnCommit());
    EXPECT_TRUE(db.Exists(std::string("b")));

    // Close aborts a transaction still open.
    ASSERT_TRUE(db.TxnBegin());
    ASSERT_TRUE(db.Write(std::string("c"), 3));
    db.Close();
    CTestDB db2("test.dat", "r");
    EXPECT_FALSE(db2.Exists(std::string("c")));
    EXPECT_TRUE(db2.Exists(std::string("b")));
}

// The fault hook refuses exactly what it is asked to, and a refused commit
// leaves nothing of its transaction behind.
TEST_F(DBTest, FaultHookRefusesChosenOperations)
{
    CTestDB db("test.dat", "cr+");
    ASSERT_TRUE(db.Write(std::string("kept"), 1));
    std::vector<std::pair<CDBFaultPoint, std::string> > asked;
    CDBFaultPoint refused = CDBFaultPoint::WRITE;
    const CDBFaultHook prev = SetDBFaultHook([&](CDBFaultPoint point, const std::string& strFile,
                                                 const CDataStream* pssKey) {
        asked.emplace_back(point, strFile);
        const bool fHasKey = point == CDBFaultPoint::WRITE || point == CDBFaultPoint::ERASE;
        EXPECT_EQ(pssKey != nullptr, fHasKey);
        // Only the record "x" is refused.
        return point == refused && (!fHasKey || pssKey->str() == Ser("x"));
    });

    EXPECT_FALSE(db.Write(std::string("x"), 2));
    EXPECT_TRUE(db.Write(std::string("y"), 2));
    EXPECT_FALSE(db.Exists(std::string("x")));
    refused = CDBFaultPoint::ERASE;
    EXPECT_FALSE(db.Erase(std::string("x")));
    EXPECT_TRUE(db.Erase(std::string("y")));
    refused = CDBFaultPoint::TXN_BEGIN;
    EXPECT_FALSE(db.TxnBegin());
    refused = CDBFaultPoint::TXN_COMMIT;
    ASSERT_TRUE(db.TxnBegin());
    ASSERT_TRUE(db.Write(std::string("z"), 3));
    EXPECT_FALSE(db.TxnCommit());
    EXPECT_FALSE(db.TxnAbort()) << "no transaction is left open";
    EXPECT_FALSE(db.Exists(std::string("z")));
    EXPECT_TRUE(db.Exists(std::string("kept")));

    SetDBFaultHook(prev);
    ASSERT_EQ(asked.size(), 8u);
    EXPECT_EQ(asked[0], std::make_pair(CDBFaultPoint::WRITE, std::string("test.dat")));
    EXPECT_EQ(asked.back(), std::make_pair(CDBFaultPoint::TXN_COMMIT, std::string("test.dat")));
    EXPECT_TRUE(db.Write(std::string("x"), 2)) << "no hook, no fault";
}

TEST_F(DBTest, CursorStepsInKeyOrder)
{
    {
        CTestDB db("test.dat", "cr+");
        for (const char* k : {"b2", "a1", "b1", "c"})
            ASSERT_TRUE(db.Write(std::string(k), std::string(k) + "!"));
    }
    CTestDB db("test.dat", "r");
    Dbc* pcursor = db.GetCursor();
    ASSERT_NE(pcursor, nullptr);
    CDataStream ssKey(SER_DISK, CLIENT_VERSION), ssValue(SER_DISK, CLIENT_VERSION);
    ssKey << std::string("b0");
    ASSERT_EQ(db.ReadAtCursor(pcursor, ssKey, ssValue, DB_SET_RANGE), 0);
    std::string k, v;
    ssKey >> k;
    ssValue >> v;
    EXPECT_EQ(k, "b1");
    EXPECT_EQ(v, "b1!");
    std::vector<std::string> rest;
    while (db.ReadAtCursor(pcursor, ssKey, ssValue, DB_NEXT) == 0) {
        ssKey >> k;
        rest.push_back(k);
    }
    EXPECT_EQ(rest, (std::vector<std::string>{"b2", "version"}));
    pcursor->close();

    // Keys sort by their bytes: "c" (length byte 1) before the two-letter
    // keys.
    auto records = Records("test.dat");
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].first, Ser("c"));
    EXPECT_EQ(records[4].first, Ser("version"));
}

TEST_F(DBTest, VerifyAndSalvageGoodFile)
{
    Fill("test.dat", 50);
    Shutdown();
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    EXPECT_EQ(bitdb.Verify("test.dat", nullptr), CDBEnv::VERIFY_OK);

    std::vector<CDBEnv::KeyValPair> vSalvaged;
    ASSERT_TRUE(bitdb.Salvage("test.dat", false, vSalvaged));
    ASSERT_EQ(vSalvaged.size(), 51u); // and "version"
    std::vector<CDBEnv::KeyValPair> vAggressive;
    ASSERT_TRUE(bitdb.Salvage("test.dat", true, vAggressive));
    // Aggressive mode also dumps what it finds outside the tree (free
    // space): every record is among its pairs.
    for (const auto& kv : vSalvaged)
        EXPECT_TRUE(std::find(vAggressive.begin(), vAggressive.end(), kv) != vAggressive.end());
    const std::string strKey0 = Ser("k00000");
    EXPECT_EQ(std::string(vSalvaged[0].first.begin(), vSalvaged[0].first.end()), strKey0);
    EXPECT_EQ(std::string(vSalvaged[0].second.begin(), vSalvaged[0].second.end()), Ser(std::string(100, 'a')));
}

// Another database in the same file is not the file's: its records stay
// out of a salvage.
TEST_F(DBTest, SalvageLeavesOutOtherDatabases)
{
    Fill("test.dat", 5);
    {
        // A second database in the same file dumps as a second section.
        Db db(bitdb.dbenv.get(), 0);
        ASSERT_EQ(db.open(nullptr, "test.dat", "other", DB_BTREE, DB_CREATE, 0), 0);
        std::string k = "other-key", v = "other-value";
        Dbt dk(&k[0], k.size()), dv(&v[0], v.size());
        ASSERT_EQ(db.put(nullptr, &dk, &dv, 0), 0);
        ASSERT_EQ(db.close(0), 0);
    }
    Shutdown();
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    std::vector<CDBEnv::KeyValPair> vSalvaged;
    ASSERT_TRUE(bitdb.Salvage("test.dat", false, vSalvaged));
    EXPECT_EQ(vSalvaged.size(), 6u);
    for (const auto& kv : vSalvaged)
        EXPECT_NE(std::string(kv.first.begin(), kv.first.end()), "other-key");
}

namespace {

// A data line of a salvage dump: the item's bytes in hexadecimal after a
// blank.
std::string DumpItem(const std::string& str)
{
    static const char* const digits = "0123456789abcdef";
    std::string strLine = " ";
    for (unsigned char c : str) {
        strLine += digits[c >> 4];
        strLine += digits[c & 15];
    }
    return strLine + "\n";
}

std::string DumpHeader(const std::string& strDatabase)
{
    return "VERSION=3\nformat=bytevalue\n" + (strDatabase.empty() ? "" : "database=" + strDatabase + "\n") +
           "type=btree\nHEADER=END\n";
}

} // namespace

// The dump of a damaged file as the library prints it, in the shapes met in
// the dumps of damaged wallet files: the pairs come back as written, and
// what belongs to no pair stays out. Keys here start with 'k'.
TEST_F(DBTest, SalvageDumpPairsAsWritten)
{
    const std::string K1 = DumpItem("k1"), V1 = DumpItem("v1"), K2 = DumpItem("k2"), V2 = DumpItem("v2"),
                      K3 = DumpItem("k3"), V3 = DumpItem("v3");
    const std::string NOKEY_ITEM = DumpItem("UNKNOWN_KEY"), NODATA_ITEM = DumpItem("UNKNOWN_DATA");
    const std::string DIRECTORY = DumpItem("main") + DumpItem(std::string("\0\0\0\2", 4));
    struct Case {
        const char* name;
        std::string strDump;
        bool fKeyCheck;
        std::vector<std::string> expected; // key, value, key, value...
        unsigned int nLeftOut;
    };
    const std::vector<Case> cases = {
        {"the file's directory entry, then its database", DIRECTORY + DumpHeader("main") + K1 + V1 + K2 + V2 + "DATA=END\n",
         false, {"k1", "v1", "k2", "v2"}, 2},
        {"an aggressive dump names no database", DIRECTORY + DumpHeader("") + K1 + V1 + "DATA=END\n", false, {"k1", "v1"}, 2},
        {"a key without its value, the value's place held", DumpHeader("") + K1 + NODATA_ITEM + K2 + V2 + "DATA=END\n", false,
         {"k2", "v2"}, 2},
        {"a value without its key, the key's place held", DumpHeader("") + NOKEY_ITEM + V1 + K2 + V2 + "DATA=END\n", false,
         {"k2", "v2"}, 2},
        // The library printed a key and then nothing for its value: every
        // later pair would be a value and the next key.
        {"a key without its value, nothing in its place", DumpHeader("") + K1 + V1 + K3 + K2 + V2 + K3 + V3 + "DATA=END\n",
         true, {"k1", "v1", "k2", "v2", "k3", "v3"}, 1},
        {"a lone placeholder", DumpHeader("") + K1 + V1 + NOKEY_ITEM + K2 + V2 + "DATA=END\n", true,
         {"k1", "v1", "k2", "v2"}, 1},
        {"without a key check the pairs are read in turn", DumpHeader("") + K1 + K2 + V2 + "DATA=END\n", false,
         {"k1", "k2"}, 1},
        {"records the library could not place, and another database",
         DumpHeader("main") + K1 + V1 + "DATA=END\n" + DumpHeader("other") + K3 + V3 + "DATA=END\n" +
             DumpHeader("__OTHER__") + K2 + V2 + "DATA=END\n",
         false, {"k1", "v1", "k2", "v2"}, 0},
        {"each section pairs its own items", DumpHeader("main") + K1 + V1 + K3 + "DATA=END\n" + DumpHeader("__OTHER__") + K2 +
             V2 + "DATA=END\n",
         false, {"k1", "v1", "k2", "v2"}, 1},
        {"no header at all (the database's first page lost)", DIRECTORY + K1 + V1 + "DATA=END\n", false, {"k1", "v1"}, 2},
    };
    for (const Case& c : cases) {
        std::istringstream dump(c.strDump);
        std::vector<CDBEnv::KeyValPair> vResult;
        const CDBEnv::IsKeyFunc fnIsKey = [](const std::vector<unsigned char>& vch) {
            return !vch.empty() && vch[0] == 'k';
        };
        const unsigned int nLeftOut = CDBEnv::ParseSalvageDump(dump, c.fKeyCheck ? fnIsKey : CDBEnv::IsKeyFunc(), vResult);
        std::vector<std::string> vFound;
        for (const auto& kv : vResult) {
            vFound.emplace_back(kv.first.begin(), kv.first.end());
            vFound.emplace_back(kv.second.begin(), kv.second.end());
        }
        EXPECT_EQ(vFound, c.expected) << c.name;
        EXPECT_EQ(nLeftOut, c.nLeftOut) << c.name;
    }
}

TEST_F(DBTest, VerifyAndSalvageDamagedFile)
{
    Fill("test.dat", 400);
    // The header and item index of a leaf page (past the meta pages).
    Damage("test.dat", 4096 * 5, 64);
    ASSERT_TRUE(bitdb.Open(GetDataDir()));

    EXPECT_EQ(bitdb.Verify("test.dat", nullptr), CDBEnv::RECOVER_FAIL);
    static std::string s_strRecovered;
    s_strRecovered.clear();
    CDBEnv::RecoverFunc recover = [](CDBEnv& env, const std::string& strFile) {
        s_strRecovered = strFile;
        return &env == &bitdb;
    };
    EXPECT_EQ(bitdb.Verify("test.dat", recover), CDBEnv::RECOVER_OK);
    EXPECT_EQ(s_strRecovered, "test.dat");
    CDBEnv::RecoverFunc refuse = [](CDBEnv&, const std::string&) { return false; };
    EXPECT_EQ(bitdb.Verify("test.dat", refuse), CDBEnv::RECOVER_FAIL);

    // Salvage reads past the broken page header: the records come back.
    std::vector<CDBEnv::KeyValPair> vAggressive;
    bitdb.Salvage("test.dat", true, vAggressive);
    std::set<std::string> setFound;
    for (const auto& kv : vAggressive)
        setFound.insert(std::string(kv.first.begin(), kv.first.end()));
    int nFound = 0;
    for (int i = 0; i < 400; i++)
        nFound += setFound.count(Ser(strprintf("k%05d", i)));
    EXPECT_GT(nFound, 300);
}

TEST_F(DBTest, SalvageOfNonDatabaseFails)
{
    {
        std::ofstream junk(File("junk.dat").string(), std::ios::binary);
        junk << std::string(8192, 'x');
    }
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    EXPECT_EQ(bitdb.Verify("junk.dat", nullptr), CDBEnv::RECOVER_FAIL);
    std::vector<CDBEnv::KeyValPair> vResult;
    EXPECT_FALSE(bitdb.Salvage("junk.dat", false, vResult));
    EXPECT_FALSE(bitdb.Salvage("junk.dat", true, vResult));
    EXPECT_TRUE(vResult.empty());
}

TEST_F(DBTest, RewriteDropsPrefixAndSetsVersion)
{
    {
        CTestDB db("test.dat", "cr+");
        ASSERT_TRUE(db.WriteVersion(10300));
        for (int64_t i = 1; i <= 5; i++)
            ASSERT_TRUE(db.Write(std::make_pair(std::string("pool"), i), i));
        ASSERT_TRUE(db.Write(std::string("poo"), 1));     // shorter: does not start with the prefix
        ASSERT_TRUE(db.Write(std::string("pools"), 2));   // other length byte
        ASSERT_TRUE(db.Write(std::make_pair(std::string("name"), std::string("x")), std::string("y")));
    }
    ASSERT_TRUE(CDB::Rewrite("test.dat", "\x04pool"));
    EXPECT_FALSE(fs::exists(File("test.dat.rewrite")));

    auto records = Records("test.dat");
    std::vector<std::string> keys;
    for (const auto& r : records) {
        keys.push_back(r.first);
        EXPECT_NE(r.first.substr(0, 5), std::string("\x04pool"));
        if (r.first == Ser("version")) {
            EXPECT_EQ(r.second, SerInt(CLIENT_VERSION));
        }
    }
    EXPECT_EQ(keys.size(), 4u); // "poo", "name"+"x", "pools", "version"

    // The rewritten file goes on working through the environment.
    {
        CTestDB db("test.dat", "r+");
        ASSERT_TRUE(db.Write(std::string("after"), 1));
    }
    Shutdown();
    EXPECT_EQ(Records("test.dat").size(), 5u);
}

TEST_F(DBTest, RewriteWaitsForOpenHandle)
{
    Fill("test.dat", 10);
    std::atomic<bool> fDone{false};
    bool fResult = false;
    std::unique_ptr<CTestDB> pdb(new CTestDB("test.dat", "r"));
    std::thread t([&] {
        fResult = CDB::Rewrite("test.dat");
        fDone = true;
    });
    MilliSleep(350);
    EXPECT_FALSE(fDone);
    pdb.reset();
    t.join();
    EXPECT_TRUE(fDone);
    EXPECT_TRUE(fResult);
    ExpectFilled("test.dat", 10);
}

TEST_F(DBTest, RewriteStartsFromFreshCopy)
{
    Fill("test.dat", 10);
    {
        // A copy left by an earlier run, holding a record of its own.
        CTestDB db("test.dat.rewrite", "cr+");
        ASSERT_TRUE(db.Write(std::string("stale"), 1));
    }
    bitdb.Flush(false);
    ASSERT_TRUE(CDB::Rewrite("test.dat"));
    for (const auto& r : Records("test.dat"))
        EXPECT_NE(r.first, Ser("stale"));
    EXPECT_EQ(Records("test.dat").size(), 11u);

    // A copy that is not even a database is replaced as well.
    {
        std::ofstream junk(File("test.dat.rewrite").string(), std::ios::binary);
        junk << std::string(10000, 'x');
    }
    ASSERT_TRUE(CDB::Rewrite("test.dat"));
    EXPECT_EQ(Records("test.dat").size(), 11u);
}

// The library renames through a hook of its own; this one fails to move
// the copy into place, after the original has stepped aside.
int FailCopyRename(const char* pszFrom, const char* pszTo)
{
    const std::string strFrom = pszFrom;
    if (strFrom.size() >= 8 && strFrom.compare(strFrom.size() - 8, 8, ".rewrite") == 0) {
        errno = EIO;
        return -1;
    }
    return rename(pszFrom, pszTo);
}

TEST_F(DBTest, RewriteRenameFailureKeepsOriginal)
{
    Fill("test.dat", 20);
    db_env_set_func_rename(FailCopyRename);
    const bool fResult = CDB::Rewrite("test.dat", "\x06k0000");
    db_env_set_func_rename(nullptr);
    EXPECT_FALSE(fResult);
    EXPECT_TRUE(fs::exists(File("test.dat")));
    EXPECT_FALSE(fs::exists(File("test.dat.rewrite")));
    EXPECT_FALSE(fs::exists(File("test.dat.rewrite-old")));
    ExpectFilled("test.dat", 20);
    Shutdown();
    ExpectFilled("test.dat", 20);
}

TEST_F(DBTest, RewriteOfMissingFileFails)
{
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    EXPECT_FALSE(CDB::Rewrite("absent.dat"));
    EXPECT_FALSE(fs::exists(File("absent.dat")));
}

// A disk that fills during the copy (a per-process file size limit in a
// child, so the copy and the log cannot grow): the library's failures are
// negative codes, and the original must survive whatever they are.
TEST_F(DBTest, RewriteOnFullDiskKeepsOriginal)
{
    Fill("test.dat", 2000, 300); // about a megabyte
    Shutdown();
    const rlim_t nLimit = fs::file_size(File("test.dat")) / 3;

    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {nLimit, nLimit};
        setrlimit(RLIMIT_FSIZE, &rl);
        bool fOk = CDB::Rewrite("test.dat");
        _exit(fOk ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy cannot fit";

    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    EXPECT_EQ(bitdb.Verify("test.dat", nullptr), CDBEnv::VERIFY_OK);
    ExpectFilled("test.dat", 2000, 300);
    // And the next rewrite, with room, succeeds.
    EXPECT_TRUE(CDB::Rewrite("test.dat"));
    ExpectFilled("test.dat", 2000, 300);
}

TEST_F(DBTest, RemoveDbDeletesFile)
{
    Fill("gone.dat", 2);
    bitdb.Flush(false);
    EXPECT_TRUE(bitdb.RemoveDb("gone.dat"));
    EXPECT_FALSE(fs::exists(File("gone.dat")));
}

TEST_F(DBTest, ErrorFileOpenedOncePerEnvironment)
{
    auto CountLogHandles = [] {
        int n = 0;
        for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it) {
            boost::system::error_code ec;
            fs::path target = fs::read_symlink(it->path(), ec);
            if (!ec && target.filename() == "db.log")
                n++;
        }
        return n;
    };
    // Counted against what the process holds before: a handle some other
    // part of the process holds on an error file of its own (another
    // environment, another test's directory) is not this environment's.
    const int nBefore = CountLogHandles();
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(bitdb.Open(GetDataDir()));
        ASSERT_TRUE(bitdb.Open(GetDataDir()));
        EXPECT_EQ(CountLogHandles() - nBefore, 1) << "round " << i;
        bitdb.Flush(true);
        EXPECT_EQ(CountLogHandles() - nBefore, 0) << "round " << i;
    }
}

TEST_F(DBTest, MockEnvironmentKeepsFilesInMemory)
{
    bitdb.MakeMock();
    EXPECT_TRUE(bitdb.IsMock());
    EXPECT_THROW(bitdb.MakeMock(), std::runtime_error);
    {
        CTestDB db("mock.dat", "cr+");
        ASSERT_TRUE(db.Write(std::string("a"), 5));
        int n = 0;
        ASSERT_TRUE(db.Read(std::string("a"), n));
        EXPECT_EQ(n, 5);
    }
    bitdb.Flush(false);
    EXPECT_FALSE(fs::exists(File("mock.dat")));
    bitdb.Flush(true);
    EXPECT_FALSE(bitdb.IsOpen());
    EXPECT_FALSE(bitdb.IsMock());
}

// ---------------------------------------------------------------------------
// Faults of the environment's steps: a full disk (ENOSPC) or a failing
// device (EIO) at any step of a detach, a rewrite or a close is reported,
// lsn_reset never follows a checkpoint that failed, no log file goes, and
// the next start recovers every record from the log.

namespace {

// Installs an environment fault hook for one scope.
class CEnvFaultGuard
{
public:
    explicit CEnvFaultGuard(const CDBEnvFaultHook& hook) : prev(SetDBEnvFaultHook(hook)) {}
    ~CEnvFaultGuard() { SetDBEnvFaultHook(prev); }
    CEnvFaultGuard(const CEnvFaultGuard&) = delete;
    CEnvFaultGuard& operator=(const CEnvFaultGuard&) = delete;

private:
    CDBEnvFaultHook prev;
};

const char* StepName(CDBEnvStep step)
{
    switch (step) {
    case CDBEnvStep::LOG_FLUSH: return "log flush";
    case CDBEnvStep::CHECKPOINT: return "checkpoint";
    case CDBEnvStep::LSN_RESET: return "lsn_reset";
    case CDBEnvStep::REWRITE: return "rewrite";
    case CDBEnvStep::RENAME: return "rename";
    case CDBEnvStep::CLOSE: return "close";
    case CDBEnvStep::CONFIGURE: return "configure";
    case CDBEnvStep::REMOVE: return "remove";
    case CDBEnvStep::OPEN: return "open";
    }
    return "?";
}

// The log removal marker's name in the environment's directory.
const char* const LOG_REMOVAL_MARKER = "database.remove-logs";

std::vector<std::string> LogFiles()
{
    std::vector<std::string> v;
    for (fs::directory_iterator it(GetDataDir() / "database"), end; it != end; ++it) {
        const std::string strName = it->path().filename().string();
        if (strName.compare(0, 4, "log.") == 0)
            v.push_back(strName);
    }
    return v;
}

// The library's page writes to one file fail with ENOSPC where they would
// grow it, as on a full disk: writes inside the file's size still succeed.
std::atomic<bool> fFullDiskForTestDat{false};

// Whether fd is the file test.dat and a write ending at nEnd would grow it.
bool WouldGrowTestDat(int fd, off_t nEnd)
{
    char szLink[64];
    char szPath[PATH_MAX];
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
    const ssize_t nLen = readlink(szLink, szPath, sizeof(szPath) - 1);
    struct stat st;
    if (nLen <= 0 || fstat(fd, &st) != 0)
        return false;
    const std::string strPath(szPath, nLen);
    return strPath.size() >= 9 && strPath.compare(strPath.size() - 9, 9, "/test.dat") == 0 && nEnd > st.st_size;
}

ssize_t FullDiskPwrite(int fd, const void* buf, size_t n, off_t offset)
{
    if (fFullDiskForTestDat && WouldGrowTestDat(fd, offset + static_cast<off_t>(n))) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buf, n, offset);
}

ssize_t FullDiskWrite(int fd, const void* buf, size_t n)
{
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    if (fFullDiskForTestDat && offset >= 0 && WouldGrowTestDat(fd, offset + static_cast<off_t>(n))) {
        errno = ENOSPC;
        return -1;
    }
    return write(fd, buf, n);
}

// Installs FullDiskPwrite for one scope (the disk full only while fFull).
class CFullDiskGuard
{
public:
    CFullDiskGuard()
    {
        db_env_set_func_pwrite(FullDiskPwrite);
        db_env_set_func_write(FullDiskWrite);
    }
    ~CFullDiskGuard()
    {
        fFullDiskForTestDat = false;
        db_env_set_func_pwrite(nullptr);
        db_env_set_func_write(nullptr);
    }
    CFullDiskGuard(const CFullDiskGuard&) = delete;
    CFullDiskGuard& operator=(const CFullDiskGuard&) = delete;
};

} // namespace

// Each detach step fails in turn: the flush says so, the later steps are not
// taken, the file keeps its entry and its logs, and a new start (recovery)
// finds every record, including those written just before.
TEST_F(DBTest, FailedDetachStepIsReportedAndRecoverable)
{
    const CDBEnvStep steps[] = {CDBEnvStep::LOG_FLUSH, CDBEnvStep::CHECKPOINT, CDBEnvStep::LSN_RESET,
                                CDBEnvStep::CLOSE};
    for (const CDBEnvStep stepFail : steps) {
        for (const int nErr : {ENOSPC, EIO}) {
            SCOPED_TRACE(std::string(StepName(stepFail)) + " " + strerror(nErr));
            Fill("test.dat", 50);
            std::vector<CDBEnvStep> vAsked;
            {
                CEnvFaultGuard guard([&](CDBEnvStep step, const std::string& strFile) {
                    if (strFile == "test.dat")
                        vAsked.push_back(step);
                    return step == stepFail && strFile == "test.dat" ? nErr : 0;
                });
                Fill("test.dat", 120);
                EXPECT_FALSE(bitdb.Flush(false));
                {
                    LOCK(bitdb.cs_db);
                    EXPECT_EQ(bitdb.mapFileUseCount.count("test.dat"), 1u) << "left for the next flush";
                }
                const std::vector<std::string> vLogs = LogFiles();
                EXPECT_FALSE(vLogs.empty());
                if (stepFail == CDBEnvStep::CLOSE) {
                    // The Db is gone despite the failure: the retry detaches.
                    EXPECT_TRUE(bitdb.Flush(true));
                } else {
                    EXPECT_FALSE(bitdb.Flush(true)) << "the shutdown flush reports it too";
                    EXPECT_EQ(LogFiles(), vLogs) << "no log file removed";
                }
                EXPECT_FALSE(bitdb.IsOpen()) << "closed all the same";
            }
            // A reset only ever follows the checkpoint it needs.
            for (size_t i = 0; i < vAsked.size(); i++) {
                if (vAsked[i] == CDBEnvStep::LSN_RESET) {
                    ASSERT_GT(i, 0u);
                    EXPECT_EQ(vAsked[i - 1], CDBEnvStep::CHECKPOINT);
                }
            }
            if (stepFail == CDBEnvStep::LOG_FLUSH || stepFail == CDBEnvStep::CHECKPOINT) {
                EXPECT_EQ(std::count(vAsked.begin(), vAsked.end(), CDBEnvStep::LSN_RESET), 0);
            }

            ASSERT_TRUE(bitdb.Open(GetDataDir()));
            EXPECT_EQ(bitdb.Verify("test.dat", nullptr), CDBEnv::VERIFY_OK);
            ExpectFilled("test.dat", 120);
            Shutdown();
            ExpectFilled("test.dat", 120);
            Shutdown();
            fs::remove(File("test.dat"));
        }
    }
}

// What a handle's close syncs: a writer checkpoints (file and log) at once;
// a writer that defers its checkpoint flushes only the log, and only when
// it wrote; a reader checkpoints only past the log size or a minute, which
// the library decides (asked all the same). A deferred writer's records
// are in the file once the next flush detaches it, and a start after a
// crash recovers them from the log.
TEST_F(DBTest, CloseCheckpointsOrFlushesTheLog)
{
    Fill("test.dat", 1);
    struct Case {
        const char* pszName;
        const char* pszMode;
        bool fDefer;
        bool fWrite;
        int nCheckpoints;
        int nLogFlushes;
    };
    const Case cases[] = {
        {"writer", "r+", false, true, 1, 0},
        {"writer that wrote nothing", "r+", false, false, 1, 0},
        {"deferring writer", "r+", true, true, 0, 1},
        {"deferring writer that wrote nothing", "r+", true, false, 0, 0},
        {"reader", "r", false, false, 1, 0},
        {"deferring reader", "r", true, false, 1, 0},
    };
    int nRecords = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::vector<CDBEnvStep> vAsked;
        {
            CEnvFaultGuard guard([&](CDBEnvStep step, const std::string&) {
                vAsked.push_back(step);
                return 0;
            });
            CTestDB db("test.dat", c.pszMode);
            if (c.fDefer)
                db.DeferCheckpoint();
            if (c.fWrite) {
                for (int i = 0; i < 50; i++, nRecords++)
                    ASSERT_TRUE(db.Write(strprintf("k%05d", nRecords), std::string(100, char('a' + nRecords % 26))));
            }
            EXPECT_TRUE(vAsked.empty()) << "nothing before the close";
            db.Close();
        }
        EXPECT_EQ(std::count(vAsked.begin(), vAsked.end(), CDBEnvStep::CHECKPOINT), c.nCheckpoints);
        EXPECT_EQ(std::count(vAsked.begin(), vAsked.end(), CDBEnvStep::LOG_FLUSH), c.nLogFlushes);
        EXPECT_EQ(vAsked.size(), size_t(c.nCheckpoints + c.nLogFlushes));
        ExpectFilled("test.dat", nRecords);
    }
    EXPECT_TRUE(bitdb.Flush(false));
    ExpectFilled("test.dat", nRecords);

    // Deferred records after a crash: a child writes them and closes the
    // handle, then dies without a checkpoint or a close of the environment,
    // as a killed process would; the next open recovers them from the log.
    Shutdown();
    KilledAfterDeferredWrites("test.dat", nRecords, nRecords + 50);
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    EXPECT_EQ(bitdb.Verify("test.dat", nullptr), CDBEnv::VERIFY_OK);
    ExpectFilled("test.dat", nRecords + 50);
}

namespace {

// The disk space the files of dir take (allocated blocks: the library
// makes a log file its full size sparsely, so apparent sizes mislead).
uint64_t DiskUsage(const fs::path& dir)
{
    uint64_t nBytes = 0;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        struct stat st;
        if (stat(it->path().string().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            nBytes += uint64_t(st.st_blocks) * 512;
    }
    return nBytes;
}

} // namespace

// Handles that defer their checkpoints, as a long run of blocks' write
// groups uses them, checkpoint once the log since the last checkpoint
// reaches the bound, whichever handle wrote it: the log on disk stays
// within the bound and the log file being written, where it used to keep
// all of it. A checkpoint that fails is tried again one bound later, not
// at every write, and loses nothing.
TEST_F(DBTest, DeferringWritersCheckpointPastTheLogBound)
{
    const size_t nValueSize = 100 * 1024;
    const struct {
        const char* pszName;
        int nHandles;
        int nRecordsEach;
        int nFault; // the checkpoints fail with this errno value
    } cases[] = {
        {"one handle", 1, 120, 0},
        {"a handle per block", 12, 10, 0},
        {"checkpoints fail", 1, 40, ENOSPC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        Shutdown();
        boost::system::error_code ec;
        fs::remove_all(GetDataDir() / "database", ec);
        fs::remove(File("test.dat"), ec);
        Fill("test.dat", 1);
        ASSERT_EQ(bitdb.Checkpoint(), 0);
        const uint64_t nStart = wallettest::LogPosition();
        int nCheckpoints = 0;
        int nLogFlushes = 0;
        int nEnd = 1; // records k00001 .. before this
        {
            CEnvFaultGuard guard([&](CDBEnvStep step, const std::string&) {
                nCheckpoints += step == CDBEnvStep::CHECKPOINT;
                nLogFlushes += step == CDBEnvStep::LOG_FLUSH;
                return step == CDBEnvStep::CHECKPOINT ? c.nFault : 0;
            });
            int n = 1;
            for (int h = 0; h < c.nHandles; h++) {
                CTestDB db("test.dat", "r+");
                db.DeferCheckpoint();
                for (int i = 0; i < c.nRecordsEach; i++, n++)
                    ASSERT_TRUE(db.Write(strprintf("k%05d", n), std::string(nValueSize, char('a' + n % 26))));
                db.Close();
                EXPECT_FALSE(db.Failed()) << "a checkpoint that fails loses nothing";
            }
            nEnd = n;
        }
        // One checkpoint per MiB of log, give or take the last; the log
        // holds each record about once.
        const uint64_t nLog = wallettest::LogPosition() - nStart;
        EXPECT_GE(nLog, uint64_t(c.nHandles) * c.nRecordsEach * nValueSize);
        const int nBounds = int(nLog / DEFERRED_CHECKPOINT_LOG_BYTES);
        EXPECT_GE(nCheckpoints, nBounds - 1) << nLog;
        EXPECT_LE(nCheckpoints, nBounds + 1) << nLog;
        EXPECT_EQ(nLogFlushes, c.nHandles);
        if (c.nFault == 0) {
            // Of the 12 MiB written, the first log file (10 MiB) went
            // with the first checkpoint in the second one.
            EXPECT_LT(DiskUsage(GetDataDir() / "database"), uint64_t(10485760));
        }
        EXPECT_TRUE(bitdb.Flush(false));
        CTestDB db("test.dat", "r");
        for (int i = 1; i < nEnd; i++) {
            std::string str;
            ASSERT_TRUE(db.Read(strprintf("k%05d", i), str)) << i;
            ASSERT_TRUE(str == std::string(nValueSize, char('a' + i % 26))) << i;
        }
    }
}

// What makes a handle's records unsafe is a failure it reports: a refused
// write, erase or commit, or the log flush a deferring handle ends with.
// A write that must not overwrite and finds the key, an erase of an absent
// key and a failed checkpoint (the records are in the log) are none.
TEST_F(DBTest, HandleReportsWhatItFailedToStore)
{
    Fill("test.dat", 1);
    const struct {
        const char* pszName;
        bool fDefer;
        CDBFaultPoint refused; // with fRefuse
        bool fRefuse;
        CDBEnvStep step; // fails with ENOSPC when fStepFails
        bool fStepFails;
        std::function<void(CTestDB&)> act;
        int nFailure; // the code Failed reports after the close, 0 for none
    } cases[] = {
        {"a refused write", false, CDBFaultPoint::WRITE, true, CDBEnvStep::LOG_FLUSH, false,
         [](CTestDB& db) { EXPECT_FALSE(db.Write(std::string("x"), 1)); }, EIO},
        {"a refused erase", true, CDBFaultPoint::ERASE, true, CDBEnvStep::LOG_FLUSH, false,
         [](CTestDB& db) { EXPECT_FALSE(db.Erase(strprintf("k%05d", 0))); }, EIO},
        {"a refused commit", false, CDBFaultPoint::TXN_COMMIT, true, CDBEnvStep::LOG_FLUSH, false,
         [](CTestDB& db) {
             ASSERT_TRUE(db.TxnBegin());
             EXPECT_TRUE(db.Write(std::string("x"), 1));
             EXPECT_FALSE(db.TxnCommit());
         },
         EIO},
        {"the deferred log flush", true, CDBFaultPoint::WRITE, false, CDBEnvStep::LOG_FLUSH, true,
         [](CTestDB& db) { EXPECT_TRUE(db.Write(std::string("x"), 1)); }, ENOSPC},
        {"a key kept from overwriting", true, CDBFaultPoint::WRITE, false, CDBEnvStep::LOG_FLUSH, false,
         [](CTestDB& db) {
             EXPECT_TRUE(db.Write(std::string("y"), 1));
             EXPECT_FALSE(db.Write(std::string("y"), 2, false));
         },
         0},
        {"an absent key erased", true, CDBFaultPoint::ERASE, false, CDBEnvStep::LOG_FLUSH, false,
         [](CTestDB& db) { EXPECT_TRUE(db.Erase(std::string("absent"))); }, 0},
        {"a checkpoint at the close", false, CDBFaultPoint::WRITE, false, CDBEnvStep::CHECKPOINT, true,
         [](CTestDB& db) { EXPECT_TRUE(db.Write(std::string("z"), 1)); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        int nRefused = 0;
        int nStepFailed = 0;
        CTestDB db("test.dat", "r+");
        if (c.fDefer)
            db.DeferCheckpoint();
        {
            const CDBFaultHook prev = SetDBFaultHook([&](CDBFaultPoint point, const std::string&, const CDataStream*) {
                const bool fRefuse = c.fRefuse && point == c.refused;
                nRefused += fRefuse;
                return fRefuse;
            });
            CEnvFaultGuard guard([&](CDBEnvStep step, const std::string&) {
                const bool fFail = c.fStepFails && step == c.step;
                nStepFailed += fFail;
                return fFail ? ENOSPC : 0;
            });
            c.act(db);
            db.Close();
            SetDBFaultHook(prev);
        }
        // The fault fired where one was set.
        EXPECT_EQ(nRefused, c.fRefuse ? 1 : 0);
        EXPECT_EQ(nStepFailed, c.fStepFails ? 1 : 0);
        EXPECT_EQ(db.Failed(), c.nFailure != 0);
        EXPECT_EQ(db.FailureCode(), c.nFailure);
    }
}

// A setting the library refuses before the environment opens fails the
// open, which leaves the environment closed for a later one to open with
// every setting; the in-memory environment throws.
TEST_F(DBTest, RefusedSettingFailsTheOpen)
{
    const struct {
        const char* pszSetting;
        bool fMock;
    } cases[] = {{"lg_dir", false},         {"cachesize", false},       {"lg_bsize", false},
                 {"lg_max", false},         {"lk_max_locks", false},    {"lk_max_objects", false},
                 {"auto_commit", false},    {"txn_write_nosync", false}, {"log_auto_remove", false},
                 {"cachesize", true},       {"auto_commit", true},      {"log_in_memory", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pszSetting) + (c.fMock ? " (in memory)" : ""));
        int nRefused = 0;
        {
            CEnvFaultGuard guard([&](CDBEnvStep step, const std::string& strSetting) {
                const bool fRefuse = step == CDBEnvStep::CONFIGURE && strSetting == c.pszSetting;
                nRefused += fRefuse;
                return fRefuse ? EINVAL : 0;
            });
            if (c.fMock) {
                EXPECT_THROW(bitdb.MakeMock(8), std::runtime_error);
            } else {
                EXPECT_FALSE(bitdb.Open(GetDataDir()));
            }
            ASSERT_EQ(nRefused, 1) << "the setting was asked for once";
            EXPECT_FALSE(bitdb.IsOpen());
        }
        if (c.fMock) {
            bitdb.MakeMock(8);
        } else {
            ASSERT_TRUE(bitdb.Open(GetDataDir()));
        }
        EXPECT_TRUE(bitdb.IsOpen());
        Shutdown();
    }
}

// A checkpoint of the environment as a whole (a writer's close) that fails
// loses nothing: the records are in the log, and the next flush detaches.
TEST_F(DBTest, FailedCheckpointAtCloseKeepsTheRecords)
{
    {
        CEnvFaultGuard guard([](CDBEnvStep step, const std::string&) {
            return step == CDBEnvStep::CHECKPOINT ? ENOSPC : 0;
        });
        Fill("test.dat", 80);
    }
    EXPECT_TRUE(bitdb.Flush(false));
    ExpectFilled("test.dat", 80);
}

// The reported loss, with the library's own page writes: the disk is full
// when the file must grow, so the checkpoints fail with ENOSPC. The shutdown
// reports it and keeps the log; once there is room again, the next start
// recovers every record (a reset after the failed checkpoint used to leave
// a file that recovery could not read).
TEST_F(DBTest, FullDiskDuringCheckpointLosesNoRecord)
{
    Fill("test.dat", 10);
    Shutdown();
    {
        CFullDiskGuard guard;
        fFullDiskForTestDat = true;
        Fill("test.dat", 600, 300);
        EXPECT_FALSE(bitdb.Flush(false));
        EXPECT_FALSE(bitdb.Flush(true));
        EXPECT_FALSE(LogFiles().empty());
    }
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    EXPECT_EQ(bitdb.Verify("test.dat", nullptr), CDBEnv::VERIFY_OK);
    ExpectFilled("test.dat", 600, 300);
    EXPECT_TRUE(bitdb.Flush(true));
    ExpectFilled("test.dat", 600, 300);
}

// The copy cannot be made or put in place: the rewrite fails and the
// original is whole.
TEST_F(DBTest, RewriteStepFaultsKeepOriginal)
{
    Fill("test.dat", 30);
    for (const CDBEnvStep stepFail : {CDBEnvStep::REWRITE, CDBEnvStep::RENAME}) {
        for (const int nErr : {ENOSPC, EIO}) {
            SCOPED_TRACE(std::string(StepName(stepFail)) + " " + strerror(nErr));
            {
                CEnvFaultGuard guard([&](CDBEnvStep step, const std::string&) { return step == stepFail ? nErr : 0; });
                EXPECT_FALSE(CDB::Rewrite("test.dat", "\x06k0000"));
            }
            EXPECT_FALSE(fs::exists(File("test.dat.rewrite")));
            EXPECT_FALSE(fs::exists(File("test.dat.rewrite-old")));
            ExpectFilled("test.dat", 30);
        }
    }
    Shutdown();
    ExpectFilled("test.dat", 30);
}

// Asked for (after encryption), a clean shutdown removes every log file, and
// the files open in a fresh environment; a shutdown that failed keeps them.
TEST_F(DBTest, LogsRemovedAtCloseOnlyWhenAskedAndClean)
{
    Fill("test.dat", 40);
    Shutdown();
    EXPECT_FALSE(LogFiles().empty()) << "kept by default";

    Fill("test.dat", 60);
    ASSERT_TRUE(bitdb.RemoveLogsAtClose("test.dat"));
    {
        CEnvFaultGuard guard([](CDBEnvStep step, const std::string&) {
            return step == CDBEnvStep::CHECKPOINT ? EIO : 0;
        });
        EXPECT_FALSE(bitdb.Flush(true));
    }
    EXPECT_FALSE(LogFiles().empty()) << "the log holds what the file lacks";
    ExpectFilled("test.dat", 60);

    ASSERT_TRUE(bitdb.RemoveLogsAtClose("test.dat"));
    EXPECT_TRUE(bitdb.Flush(false));
    EXPECT_TRUE(bitdb.Flush(true));
    EXPECT_TRUE(LogFiles().empty());
    EXPECT_FALSE(fs::exists(File(LOG_REMOVAL_MARKER))) << "carried out";
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    EXPECT_EQ(bitdb.Verify("test.dat", nullptr), CDBEnv::VERIFY_OK);
    ExpectFilled("test.dat", 60);
    Fill("test.dat", 70);
    Shutdown();
    ExpectFilled("test.dat", 70);
}

// A log removal asked for in a run that ended without its clean shutdown
// flush (killed, or the flush failed) is carried out by the next start,
// after recovery put what the log held into the file; a step of it that
// fails keeps the marker (and the log) for the start after.
TEST_F(DBTest, LogRemovalAskedForIsFinishedByTheNextStart)
{
    EXPECT_TRUE(bitdb.FinishLogRemoval(GetDataDir(), "test.dat")) << "nothing pending";
    EXPECT_FALSE(bitdb.IsOpen());

    struct Case {
        const char* name;
        bool fKilled;           // else the shutdown flush fails
        CDBEnvStep stepFail;    // of the first FinishLogRemoval
        const char* pszFailFile; // the step fails for this file ("" any)
    };
    const Case cases[] = {
        {"killed", true, CDBEnvStep::REWRITE, nullptr},
        {"failed flush", false, CDBEnvStep::REWRITE, nullptr},
        {"killed, checkpoint fails", true, CDBEnvStep::CHECKPOINT, "test.dat"},
        {"killed, lsn_reset fails", true, CDBEnvStep::LSN_RESET, "test.dat"},
        {"killed, log removal fails", true, CDBEnvStep::REMOVE, ""},
        {"killed, old file removal fails", true, CDBEnvStep::REMOVE, "test.dat.rewrite-old"},
        {"killed, marker removal fails", true, CDBEnvStep::REMOVE, LOG_REMOVAL_MARKER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fill("test.dat", 40);
        Shutdown();
        // What a rewrite that was killed before it removed the old file
        // leaves.
        fs::copy_file(File("test.dat"), File("test.dat.rewrite-old"));
        if (c.fKilled) {
            fflush(nullptr);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                Fill("test.dat", 90);
                _exit(bitdb.RemoveLogsAtClose("test.dat") ? 0 : 3);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            Fill("test.dat", 90);
            ASSERT_TRUE(bitdb.RemoveLogsAtClose("test.dat"));
            CEnvFaultGuard guard([](CDBEnvStep step, const std::string&) {
                return step == CDBEnvStep::CHECKPOINT ? ENOSPC : 0;
            });
            EXPECT_FALSE(bitdb.Flush(true));
        }
        ASSERT_FALSE(LogFiles().empty());
        ASSERT_TRUE(fs::exists(File(LOG_REMOVAL_MARKER)));

        if (c.pszFailFile) {
            {
                CEnvFaultGuard guard([&](CDBEnvStep step, const std::string& strFile) {
                    return step == c.stepFail && (!*c.pszFailFile || strFile == c.pszFailFile) ? EIO : 0;
                });
                EXPECT_FALSE(bitdb.FinishLogRemoval(GetDataDir(), "test.dat"));
            }
            EXPECT_FALSE(bitdb.IsOpen());
            EXPECT_TRUE(fs::exists(File(LOG_REMOVAL_MARKER))) << "kept for the next start";
            if (c.stepFail != CDBEnvStep::REMOVE) {
                EXPECT_FALSE(LogFiles().empty()) << "the log holds what the file may lack";
            }
        }
        EXPECT_TRUE(bitdb.FinishLogRemoval(GetDataDir(), "test.dat"));
        EXPECT_FALSE(bitdb.IsOpen());
        EXPECT_TRUE(LogFiles().empty());
        EXPECT_FALSE(fs::exists(File(LOG_REMOVAL_MARKER)));
        EXPECT_FALSE(fs::exists(File("test.dat.rewrite-old")));
        EXPECT_TRUE(bitdb.FinishLogRemoval(GetDataDir(), "test.dat")) << "once only";

        // The records the log held are in the file, which opens in the
        // fresh log's environment and takes new ones.
        ASSERT_TRUE(bitdb.Open(GetDataDir()));
        EXPECT_EQ(bitdb.Verify("test.dat", nullptr), CDBEnv::VERIFY_OK);
        ExpectFilled("test.dat", 90);
        Fill("test.dat", 100);
        Shutdown();
        ExpectFilled("test.dat", 100);
        Shutdown();
        fs::remove(File("test.dat"));
    }
}

// A failed close of the environment is reported.
TEST_F(DBTest, FailedEnvironmentCloseIsReported)
{
    Fill("test.dat", 5);
    {
        CEnvFaultGuard guard([](CDBEnvStep step, const std::string& strFile) {
            return step == CDBEnvStep::CLOSE && strFile.empty() ? EIO : 0;
        });
        EXPECT_TRUE(bitdb.Flush(false));
        EXPECT_FALSE(bitdb.Flush(true));
    }
    EXPECT_FALSE(bitdb.IsOpen());
    ExpectFilled("test.dat", 5);
}

namespace {

// The bytes of every file in the environment's log directory.
std::map<std::string, std::string> LogFiles(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (fs::directory_iterator it(dir / "database"), end; it != end; ++it) {
        std::ifstream in(it->path().string(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files[it->path().filename().string()] = bytes.str();
    }
    return files;
}

} // namespace

// Records only in the log (a writer killed before any checkpoint), then an
// open with fewer descriptors free than recovery may hold: the open fails
// as a lack of descriptors before recovery runs, the log stays byte for
// byte as it was, and the next open with descriptors recovers every record.
// (Recovery that could not open the file skipped its records, and its
// checkpoint made the next start skip them too.)
TEST_F(DBTest, OpenWithoutDescriptorsForRecoveryWritesNothing)
{
    Fill("test.dat", 10);
    Shutdown();
    KilledAfterDeferredWrites("test.dat", 10, 60);
    const std::map<std::string, std::string> logBefore = LogFiles(GetDataDir());
    ASSERT_FALSE(logBefore.empty());

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int nFirstFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nFirstFree, 0);
    close(nFirstFree);
    for (int fd = nFirstFree + 1; fd < nFirstFree + 4; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            GTEST_SKIP() << "descriptors are open above the first free one";
    // Room for the error file and two more: fewer than recovery may hold.
    struct rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(nFirstFree + 3);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const bool fOpened = bitdb.Open(GetDataDir());
    const int nCause = bitdb.GetOpenSystemError();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(fOpened);
    EXPECT_EQ(nCause, EMFILE);
    EXPECT_FALSE(bitdb.IsOpen());
    EXPECT_TRUE(LogFiles(GetDataDir()) == logBefore) << "the log changed";

    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    EXPECT_EQ(bitdb.Verify("test.dat", nullptr), CDBEnv::VERIFY_OK);
    ExpectFilled("test.dat", 60);
}

// A panic of the library (every later call fails with DB_RUNRECOVERY)
// reaches the handler start-up installs, once, with the reason.
TEST_F(DBTest, PanicReachesTheHandler)
{
    Fill("test.dat", 3);
    // The panic is raised in a child: a panicked environment cannot be
    // closed, and the library would keep its private regions (heap) for
    // good. The child's exit code says what its handler saw: 0, the one
    // call with DB_RUNRECOVERY; 2, no call; 3, another cause or more calls.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<int> vCauses;
        SetDBPanicHandler([&vCauses](int nCause) { vCauses.push_back(nCause); });
        bitdb.dbenv->set_flags(DB_PANIC_ENVIRONMENT, 1);
        _exit(vCauses.empty() ? 2 : vCauses.size() == 1 && vCauses[0] == DB_RUNRECOVERY ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the handler was not called; 3: another cause, or more than one call";
}
