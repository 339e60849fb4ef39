// Tests of the wallet's keys, key pool, address book, versions and
// passphrase operations, on a real database environment in a temporary data
// directory. The files are read back record by record, the way loading the
// wallet applies them, so that every test sees what the next start would.
// Transactions on a chain follow: merging, trust, balances; then coin
// selection (both selectors, on candidates made by hand) and the building,
// committing and sending of payments on a chain that pays the wallet.
#include "test_state.h"

#include "wallet.h"

#include "base58.h"
#include "checkpoints.h"
#include "util.h"
#include "chain_fixture.h"
#include "key_rand_source.h"
#include "kernel.h"
#include "leveldb_faults.h"
#include "net.h"
#include "rpcserver.h"
#include "file_faults.h"
#include "log_capture.h"
#include "rpc_test_util.h"
#include "rpc_wallet_fixture.h"
#include "test_datadir.h"
#include "ui_interface.h"
#include "wallet_files.h"
#include "wallet_reference.h"
#include "walletdb.h"
#include "txdb-leveldb.h"

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

using wallettest::Deser;
using wallettest::FixedKey;
using wallettest::Records;
using wallettest::SmartTimeByOrderedCopy;
using wallettest::Ser;

const char* const WALLET_FILE = "wallet.dat";

// ---------------------------------------------------------------------------
// The file as the next start reads it

// The type string a record key starts with.
std::string TypeOf(const std::string& strKey)
{
    CDataStream ss(strKey.begin(), strKey.end(), SER_DISK, CLIENT_VERSION);
    std::string strType;
    ss >> strType;
    return strType;
}

int CountType(const std::map<std::string, std::string>& records, const std::string& strType)
{
    int n = 0;
    for (const auto& kv : records)
        n += TypeOf(kv.first) == strType;
    return n;
}

template <typename T>
T ValueOf(const std::map<std::string, std::string>& records, const std::string& strKey)
{
    return Deser<T>(records.at(strKey));
}

// What a wallet loaded from its file, and whether every record applied.
struct CLoadResult {
    bool fOk = true;
    std::string strErrors;
    int nKeys = 0;    // "key" and "wkey"
    int nCKeys = 0;   // "ckey"
    int nMKeys = 0;   // "mkey"
};

// Applies every record of the wallet's file to the wallet through its
// loading operations (a wallet that mixes plain and encrypted keys, or has
// two master keys with one id, fails here as it would at start-up).
CLoadResult LoadFromFile(CWallet& wallet)
{
    CLoadResult result;
    LOCK(wallet.cs_wallet);
    for (const auto& kv : Records(wallet.strWalletFile)) {
        CDataStream ssKey(kv.first.begin(), kv.first.end(), SER_DISK, CLIENT_VERSION);
        CDataStream ssValue(kv.second.begin(), kv.second.end(), SER_DISK, CLIENT_VERSION);
        CWalletRecord rec;
        std::string strErr;
        bool fOk = DecodeWalletRecord(ssKey, ssValue, rec, strErr);
        const std::string& strType = rec.strType;
        if (fOk) {
            if (strType == "key" || strType == "wkey") {
                result.nKeys++;
                fOk = wallet.LoadKey(rec.key, rec.vchPubKey);
            } else if (strType == "ckey") {
                result.nCKeys++;
                fOk = wallet.LoadCryptedKey(rec.vchPubKey, rec.vchCryptedSecret);
            } else if (strType == "mkey") {
                result.nMKeys++;
                fOk = wallet.mapMasterKeys.insert(std::make_pair(rec.nID, rec.kMasterKey)).second;
                wallet.nMasterKeyMaxID = std::max(wallet.nMasterKeyMaxID, rec.nID);
            } else if (strType == "keymeta") {
                fOk = wallet.LoadKeyMetadata(rec.vchPubKey, rec.keyMeta);
            } else if (strType == "pool") {
                wallet.setKeyPool.insert(rec.nIndex);
            } else if (strType == "defaultkey") {
                wallet.vchDefaultKey = rec.vchPubKey;
            } else if (strType == "cscript") {
                fOk = wallet.LoadCScript(rec.script);
            } else if (strType == "name") {
                wallet.mapAddressBook[rec.destination] = rec.strName;
            } else if (strType == "minversion") {
                int nMinVersion = 0;
                ssValue >> nMinVersion;
                fOk = wallet.LoadMinVersion(nMinVersion);
            }
        }
        if (!fOk) {
            result.fOk = false;
            result.strErrors += strType + ": " + strErr + "\n";
        }
    }
    return result;
}

// Every secret of a store that can give them, by key id.
std::map<CKeyID, std::vector<unsigned char> > Secrets(const CWallet& wallet)
{
    std::map<CKeyID, std::vector<unsigned char> > m;
    std::set<CKeyID> setKeys;
    wallet.GetKeys(setKeys);
    for (const CKeyID& id : setKeys) {
        CKey key;
        if (wallet.GetKey(id, key))
            m[id] = std::vector<unsigned char>(key.begin(), key.end());
    }
    return m;
}

// The pool indices of a wallet whose records hold keys the wallet knows;
// -1 in the result marks one that does not.
std::set<int64_t> CheckedPool(const CWallet& wallet)
{
    std::set<int64_t> setChecked;
    CWalletDB db(wallet.strWalletFile, "r");
    for (int64_t nIndex : wallet.setKeyPool) {
        CKeyPool keypool;
        if (db.ReadPool(nIndex, keypool) && keypool.vchPubKey.IsValid() && wallet.HaveKey(keypool.vchPubKey.GetID()))
            setChecked.insert(nIndex);
        else
            setChecked.insert(-1);
    }
    return setChecked;
}

std::set<int64_t> Range(int64_t nFirst, int64_t nLast)
{
    std::set<int64_t> s;
    for (int64_t i = nFirst; i <= nLast; i++)
        s.insert(i);
    return s;
}

// Whether a record key handed to the fault hook is of the type.
bool KeyIsOfType(const CDataStream* pssKey, const std::string& strType)
{
    if (pssKey == nullptr)
        return false;
    const std::string str(pssKey->begin(), pssKey->end());
    return str.size() > strType.size() && str[0] == char(strType.size()) && str.compare(1, strType.size(), strType) == 0;
}

// Installs a fault hook for one scope.
class CScopedFaultHook
{
public:
    explicit CScopedFaultHook(const CDBFaultHook& hook) : prev(SetDBFaultHook(hook)) {}
    ~CScopedFaultHook() { SetDBFaultHook(prev); }
    CScopedFaultHook(const CScopedFaultHook&) = delete;
    CScopedFaultHook& operator=(const CScopedFaultHook&) = delete;

private:
    CDBFaultHook prev;
};

// A rename of the library's that fails for the rewrite's copy.
int FailRewriteRename(const char* pszFrom, const char* pszTo)
{
    if (strstr(pszFrom, ".rewrite") != nullptr || strstr(pszTo, ".rewrite") != nullptr) {
        errno = EIO;
        return -1;
    }
    return rename(pszFrom, pszTo);
}

const SecureString PASSPHRASE("correct horse");

class WalletTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    testutil::CTempDataDir datadir{CChainParams::REGTEST, "kovrel-wallettest"};
    const unsigned int nSavedUpdated = nWalletDBUpdated;
    // Derivations of the floor's 25,000 rounds: the calibration's arithmetic
    // has its own tests, and a real one takes a fifth of a second.
    DeriveIterationsCalibrator prevCalibrator = SetDeriveIterationsCalibrator(
        [](const SecureString&, const CMasterKey&) { return WALLET_CRYPTO_MIN_DERIVE_ITERATIONS; });

    fs::path File(const std::string& strFile) const { return GetDataDir() / strFile; }

    // The wallet file exists (loading creates it before anything is
    // written; every writer opens it "r+").
    void SetUp() override { CWalletDB(WALLET_FILE, "cr+"); }

    void Shutdown() { wallettest::ShutdownEnv(); }

    void TearDown() override
    {
        Shutdown();
        EXPECT_FALSE(bitdb.IsOpen());
        SetMockTime(0);
        SetDeriveIterationsCalibrator(prevCalibrator);
        nWalletDBUpdated = nSavedUpdated;
    }

    // A file-backed wallet with n keys and a key pool of nPool entries.
    std::unique_ptr<CWallet> MakeWallet(int nKeys, int nPool)
    {
        mapArgs["-keypool"] = strprintf("%d", nPool);
        std::unique_ptr<CWallet> pwallet(new CWallet(WALLET_FILE));
        LOCK(pwallet->cs_wallet);
        for (int i = 0; i < nKeys; i++)
            pwallet->GenerateNewKey();
        EXPECT_TRUE(pwallet->NewKeyPool());
        return pwallet;
    }

    // The wallet as the next start finds it.
    std::unique_ptr<CWallet> Reload(CLoadResult* presult = nullptr)
    {
        std::unique_ptr<CWallet> pwallet(new CWallet(WALLET_FILE));
        CLoadResult result = LoadFromFile(*pwallet);
        EXPECT_TRUE(result.fOk) << result.strErrors;
        if (presult)
            *presult = result;
        return pwallet;
    }
};

typedef WalletTest WalletDeathTest;

} // namespace

// ---------------------------------------------------------------------------
// Keys, scripts and metadata

TEST_F(WalletTest, NewKeysFollowTheMaximumVersion)
{
    CWallet wallet(WALLET_FILE);
    // The reloaded wallet below takes its own lock: this one is released first
    // (two wallets' locks are never held together).
    {
        LOCK(wallet.cs_wallet);
        SetMockTime(1500000000);

        // A new wallet makes uncompressed keys and stays at the base level.
        const CPubKey pubOld = wallet.GenerateNewKey();
        EXPECT_FALSE(pubOld.IsCompressed());
        EXPECT_EQ(wallet.GetVersion(), FEATURE_BASE);
        EXPECT_EQ(wallet.nTimeFirstKey, 1500000000);

        // Allowed the compressed level, it makes compressed keys and raises the
        // version, which the file then requires.
        ASSERT_TRUE(wallet.SetMaxVersion(FEATURE_LATEST));
        SetMockTime(1400000000);
        const CPubKey pubNew = wallet.GenerateNewKey();
        EXPECT_TRUE(pubNew.IsCompressed());
        EXPECT_EQ(wallet.GetVersion(), FEATURE_COMPRPUBKEY);
        SetMockTime(1600000000);
        wallet.GenerateNewKey();
        EXPECT_EQ(wallet.nTimeFirstKey, 1400000000) << "the earliest creation time";

        const auto records = Records(WALLET_FILE);
        EXPECT_EQ(ValueOf<int>(records, Ser(std::string("minversion"))), FEATURE_COMPRPUBKEY);
        EXPECT_EQ(CountType(records, "key"), 3);
        const CKeyMetadata meta = ValueOf<CKeyMetadata>(records, Ser(std::make_pair(std::string("keymeta"), pubNew)));
        EXPECT_EQ(meta.nCreateTime, 1400000000);

        // A failing random source makes no key.
        {
            testutil::ScopedKeyRandSource source(testutil::FailingKeyRandSource);
            EXPECT_THROW(wallet.GenerateNewKey(), std::runtime_error);
        }
        std::set<CKeyID> setKeys;
        wallet.GetKeys(setKeys);
        EXPECT_EQ(setKeys.size(), 3u);
    }

    // The next start finds the same keys.
    Shutdown();
    auto preloaded = Reload();
    EXPECT_TRUE(Secrets(*preloaded) == Secrets(wallet));
    EXPECT_EQ(preloaded->GetVersion(), FEATURE_COMPRPUBKEY);
}

TEST_F(WalletTest, KeyAndScriptRecords)
{
    CWallet wallet(WALLET_FILE);
    const CKey key = FixedKey(1);
    const CPubKey pubkey = key.GetPubKey();
    const CScript script = CScript() << OP_1 << std::vector<unsigned char>(pubkey.begin(), pubkey.end()) << OP_1
                                     << OP_CHECKMULTISIG;
    // Released before the wallet without a file below takes its own lock.
    {
        LOCK(wallet.cs_wallet);

        // A key without metadata (an imported one) is written with creation
        // time 0, and a rescan must then start from the first block.
        ASSERT_TRUE(wallet.AddKey(key));
        EXPECT_EQ(wallet.nTimeFirstKey, 1);
        auto records = Records(WALLET_FILE);
        ASSERT_EQ(CountType(records, "key"), 1);
        EXPECT_EQ(ValueOf<CKeyMetadata>(records, Ser(std::make_pair(std::string("keymeta"), key.GetPubKey())))
                      .nCreateTime,
                  0);

        ASSERT_TRUE(wallet.AddCScript(script));
        records = Records(WALLET_FILE);
        EXPECT_EQ(ValueOf<CScript>(records, Ser(std::make_pair(std::string("cscript"), Hash160(script)))), script);

        // The store refuses a script over 520 bytes; nothing is written.
        const CScript scriptLong = CScript() << std::vector<unsigned char>(521, 7);
        EXPECT_FALSE(wallet.AddCScript(scriptLong));
        EXPECT_EQ(CountType(Records(WALLET_FILE), "cscript"), 1);

        // A write that fails makes the call fail; the key is in memory.
        {
            CScopedFaultHook hook([](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
                return point == CDBFaultPoint::WRITE && KeyIsOfType(pssKey, "key");
            });
            EXPECT_FALSE(wallet.AddKey(FixedKey(2)));
            EXPECT_TRUE(wallet.HaveKey(FixedKey(2).GetPubKey().GetID()));
        }
    }

    // A wallet without a file stores and writes nothing.
    CWallet memoryOnly;
    EXPECT_TRUE(memoryOnly.AddKey(FixedKey(3)));
    EXPECT_TRUE(memoryOnly.AddCScript(script));
    EXPECT_EQ(CountType(Records(WALLET_FILE), "key"), 1);
}

TEST_F(WalletTest, LoadingOperationsWriteNothing)
{
    CWallet wallet(WALLET_FILE);
    LOCK(wallet.cs_wallet);
    const unsigned int nUpdated = nWalletDBUpdated;

    const CKey key = FixedKey(1);
    EXPECT_TRUE(wallet.LoadKey(key, key.GetPubKey()));
    EXPECT_TRUE(wallet.HaveKey(key.GetPubKey().GetID()));

    // nTimeFirstKey keeps the smallest creation time; an unknown one (0)
    // counts as the earliest, 1, whatever comes after it.
    EXPECT_TRUE(wallet.LoadKeyMetadata(key.GetPubKey(), CKeyMetadata(1500000000)));
    EXPECT_EQ(wallet.nTimeFirstKey, 1500000000);
    EXPECT_TRUE(wallet.LoadKeyMetadata(FixedKey(2).GetPubKey(), CKeyMetadata(1600000000)));
    EXPECT_EQ(wallet.nTimeFirstKey, 1500000000);
    EXPECT_TRUE(wallet.LoadKeyMetadata(FixedKey(4).GetPubKey(), CKeyMetadata(1400000000)));
    EXPECT_EQ(wallet.nTimeFirstKey, 1400000000);
    EXPECT_TRUE(wallet.LoadKeyMetadata(FixedKey(3).GetPubKey(), CKeyMetadata(0)));
    EXPECT_EQ(wallet.nTimeFirstKey, 1);
    EXPECT_TRUE(wallet.LoadKeyMetadata(FixedKey(5).GetPubKey(), CKeyMetadata(1300000000)));
    EXPECT_EQ(wallet.nTimeFirstKey, 1);
    EXPECT_EQ(wallet.mapKeyMetadata.size(), 5u);

    // A script of 520 bytes loads; one of 521 is skipped with a warning.
    const CScript script520 = CScript() << std::vector<unsigned char>(517, 1);
    ASSERT_EQ(script520.size(), 520u);
    EXPECT_TRUE(wallet.LoadCScript(script520));
    EXPECT_TRUE(wallet.HaveCScript(script520.GetID()));
    const CScript script521 = CScript() << std::vector<unsigned char>(518, 1);
    ASSERT_EQ(script521.size(), 521u);
    {
        testutil::CLogCapture log;
        EXPECT_TRUE(wallet.LoadCScript(script521));
        EXPECT_EQ(log.Finish(),
                  "LoadCScript: Warning: This wallet contains a redeemScript of size 521 which exceeds maximum size "
                  "520 thus can never be redeemed. Do not use address " +
                      CBrenvoAddress(script521.GetID()).ToString() + ".\n");
    }
    EXPECT_FALSE(wallet.HaveCScript(script521.GetID()));

    EXPECT_TRUE(wallet.LoadMinVersion(FEATURE_WALLETCRYPT));
    EXPECT_EQ(wallet.GetVersion(), FEATURE_WALLETCRYPT);
    EXPECT_TRUE(wallet.CanSupportFeature(FEATURE_WALLETCRYPT));
    EXPECT_FALSE(wallet.CanSupportFeature(FEATURE_COMPRPUBKEY));

    EXPECT_EQ(nWalletDBUpdated, nUpdated);
    EXPECT_EQ(Records(WALLET_FILE).size(), 1u) << "only the file's version";
}

TEST_F(WalletTest, DefaultKeyIsWrittenFirst)
{
    CWallet wallet(WALLET_FILE);
    const CPubKey pub1 = FixedKey(1).GetPubKey();
    ASSERT_TRUE(wallet.SetDefaultKey(pub1));
    EXPECT_EQ(wallet.vchDefaultKey, pub1);
    EXPECT_EQ(ValueOf<CPubKey>(Records(WALLET_FILE), Ser(std::string("defaultkey"))), pub1);

    CScopedFaultHook hook([](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
        return point == CDBFaultPoint::WRITE && KeyIsOfType(pssKey, "defaultkey");
    });
    EXPECT_FALSE(wallet.SetDefaultKey(FixedKey(2).GetPubKey()));
    EXPECT_EQ(wallet.vchDefaultKey, pub1);
}

// ---------------------------------------------------------------------------
// Versions

TEST_F(WalletTest, MinimumAndMaximumVersions)
{
    CWallet wallet(WALLET_FILE);
    const std::string strMinVersion = Ser(std::string("minversion"));

    // The encryption level itself is not recorded.
    EXPECT_TRUE(wallet.SetMinVersion(FEATURE_WALLETCRYPT));
    EXPECT_EQ(wallet.GetVersion(), FEATURE_WALLETCRYPT);
    EXPECT_EQ(Records(WALLET_FILE).count(strMinVersion), 0u);

    EXPECT_TRUE(wallet.SetMinVersion(FEATURE_COMPRPUBKEY));
    EXPECT_EQ(ValueOf<int>(Records(WALLET_FILE), strMinVersion), 60000);
    EXPECT_TRUE(wallet.SetMinVersion(FEATURE_BASE)) << "never lowered";
    EXPECT_EQ(wallet.GetVersion(), FEATURE_COMPRPUBKEY);

    // The maximum cannot go below the version.
    EXPECT_FALSE(wallet.SetMaxVersion(FEATURE_WALLETCRYPT));
    EXPECT_TRUE(wallet.CanSupportFeature(FEATURE_COMPRPUBKEY));
    EXPECT_TRUE(wallet.SetMaxVersion(70000));
    EXPECT_TRUE(wallet.CanSupportFeature(static_cast<WalletFeature>(70000)));

    // An explicit request above the maximum raises both to the latest level.
    CWallet fresh;
    EXPECT_TRUE(fresh.SetMinVersion(FEATURE_WALLETCRYPT, nullptr, true));
    EXPECT_EQ(fresh.GetVersion(), FEATURE_LATEST);
    EXPECT_TRUE(fresh.CanSupportFeature(FEATURE_LATEST));
    EXPECT_FALSE(fresh.SetMaxVersion(FEATURE_BASE));
}

// ---------------------------------------------------------------------------
// Key pool

TEST_F(WalletTest, KeyPoolHandsOutTheOldestAndTopsUpToOneMore)
{
    mapArgs.erase("-keypool");
    CWallet wallet(WALLET_FILE);
    // Released before the reloaded wallet below takes its own lock.
    {
        LOCK2(cs_main, wallet.cs_wallet); // GetAllReserveKeys takes both, in this order
        {
            testutil::CLogCapture log;
            ASSERT_TRUE(wallet.NewKeyPool());
            EXPECT_NE(log.Finish().find("CWallet::NewKeyPool wrote 100 new keys\n"), std::string::npos);
        }
        EXPECT_EQ(wallet.setKeyPool, Range(1, 100));
        EXPECT_EQ(CheckedPool(wallet), Range(1, 100));

        // The first reservation tops the pool up to 101 entries, then hands out
        // index 1.
        int64_t nIndex = 0;
        CKeyPool keypool;
        {
            testutil::CLogCapture log;
            wallet.ReserveKeyFromKeyPool(nIndex, keypool);
            const std::string strLog = log.Finish();
            EXPECT_NE(strLog.find("keypool added key 101, size=101\n"), std::string::npos);
            EXPECT_NE(strLog.find("keypool reserve 1\n"), std::string::npos);
        }
        EXPECT_EQ(nIndex, 1);
        EXPECT_EQ(wallet.setKeyPool, Range(2, 101));

        // Returned, it is again the oldest and comes out first; a reserved
        // entry keeps its record until kept.
        wallet.ReturnKey(1);
        int64_t nAgain = 0;
        CKeyPool keypoolAgain;
        wallet.ReserveKeyFromKeyPool(nAgain, keypoolAgain);
        EXPECT_EQ(nAgain, 1);
        EXPECT_EQ(keypoolAgain.vchPubKey, keypool.vchPubKey);
        ASSERT_TRUE(CWalletDB(WALLET_FILE).ReadPool(1, keypoolAgain));
        wallet.KeepKey(1);
        EXPECT_FALSE(CWalletDB(WALLET_FILE).ReadPool(1, keypoolAgain));

        // Keys taken for good come in order; the pool stays topped up.
        CPubKey pub;
        ASSERT_TRUE(wallet.GetKeyFromPool(pub));
        EXPECT_EQ(wallet.setKeyPool, Range(3, 102));
        std::set<CKeyID> setReserve;
        wallet.GetAllReserveKeys(setReserve);
        EXPECT_EQ(setReserve.size(), 100u);
        EXPECT_EQ(setReserve.count(pub.GetID()), 0u);
    }

    // The pool outlives the process.
    Shutdown();
    auto preloaded = Reload();
    EXPECT_EQ(preloaded->setKeyPool, Range(3, 102));
    EXPECT_EQ(CheckedPool(*preloaded), Range(3, 102));
}

TEST_F(WalletTest, KeyPoolSizes)
{
    // -keypool 0 or negative: no entry from NewKeyPool, one kept by a
    // top-up.
    for (const char* pszOption : {"0", "-5"}) {
        mapArgs["-keypool"] = pszOption;
        const std::string strFile = strprintf("pool%s.dat", pszOption);
        CWalletDB(strFile, "cr+");
        CWallet wallet(strFile);
        LOCK(wallet.cs_wallet);
        testutil::CLogCapture log;
        ASSERT_TRUE(wallet.NewKeyPool());
        EXPECT_EQ(log.Finish(), "CWallet::NewKeyPool wrote 0 new keys\n") << pszOption;
        EXPECT_TRUE(wallet.setKeyPool.empty());
        ASSERT_TRUE(wallet.TopUpKeyPool());
        EXPECT_EQ(wallet.setKeyPool, Range(1, 1)) << pszOption;
    }

    // An explicit target: 5 on a pool of 3 adds 3.
    mapArgs["-keypool"] = "3";
    CWallet wallet(WALLET_FILE);
    LOCK(wallet.cs_wallet);
    ASSERT_TRUE(wallet.NewKeyPool());
    ASSERT_TRUE(wallet.TopUpKeyPool(5));
    EXPECT_EQ(wallet.setKeyPool, Range(1, 6));
    EXPECT_EQ(CheckedPool(wallet), Range(1, 6));

    // A new pool replaces the old one, records included.
    ASSERT_TRUE(wallet.NewKeyPool());
    EXPECT_EQ(wallet.setKeyPool, Range(1, 3));
    EXPECT_EQ(CountType(Records(WALLET_FILE), "pool"), 3);

    // A top-up whose write fails throws; the pool is as it was.
    CScopedFaultHook hook([](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
        return point == CDBFaultPoint::WRITE && KeyIsOfType(pssKey, "pool");
    });
    try {
        wallet.TopUpKeyPool(10);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TopUpKeyPool() : writing generated key failed");
    }
    EXPECT_EQ(wallet.setKeyPool, Range(1, 3));
}

TEST_F(WalletTest, ReserveKeyReturnsUnlessKept)
{
    auto pwallet = MakeWallet(0, 3);
    CWallet& wallet = *pwallet;
    CPubKey pubFirst;
    {
        CReserveKey reservekey(&wallet);
        ASSERT_TRUE(reservekey.GetReservedKey(pubFirst));
        CPubKey pubSame;
        ASSERT_TRUE(reservekey.GetReservedKey(pubSame));
        EXPECT_EQ(pubSame, pubFirst) << "the same key until kept or returned";
        EXPECT_EQ(wallet.setKeyPool, Range(2, 4));
    } // returned by the destructor
    EXPECT_EQ(wallet.setKeyPool, Range(1, 4));
    {
        CReserveKey reservekey(&wallet);
        CPubKey pub;
        ASSERT_TRUE(reservekey.GetReservedKey(pub));
        EXPECT_EQ(pub, pubFirst);
        reservekey.KeepKey();
    }
    EXPECT_EQ(wallet.setKeyPool, Range(2, 4));
    CKeyPool keypool;
    EXPECT_FALSE(CWalletDB(WALLET_FILE).ReadPool(1, keypool));
}

TEST_F(WalletTest, BadPoolEntriesThrowAndStayOut)
{
    auto pwallet = MakeWallet(0, 3);
    CWallet& wallet = *pwallet;
    LOCK2(cs_main, wallet.cs_wallet);
    mapArgs["-keypool"] = "0"; // no top-up, so the pool is what the test makes it

    // Entry 1 lost its record, entry 2 names a key the wallet does not have.
    ASSERT_TRUE(CWalletDB(WALLET_FILE).ErasePool(1));
    ASSERT_TRUE(CWalletDB(WALLET_FILE).WritePool(2, CKeyPool(FixedKey(9).GetPubKey())));

    std::set<CKeyID> setReserve;
    EXPECT_THROW(wallet.GetAllReserveKeys(setReserve), std::runtime_error);

    const struct {
        int64_t nIndex;
        const char* pszError;
    } cases[] = {{1, "ReserveKeyFromKeyPool() : read failed"},
                 {2, "ReserveKeyFromKeyPool() : unknown key in key pool"}};
    for (const auto& c : cases) {
        CReserveKey reservekey(&wallet);
        CPubKey pub;
        try {
            reservekey.GetReservedKey(pub);
            ADD_FAILURE() << "no exception for entry " << c.nIndex;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.pszError);
        }
        // The reservation holds nothing, so its end returns nothing: the bad
        // entry stays out instead of failing every later reservation.
    }
    EXPECT_EQ(wallet.setKeyPool, Range(3, 3));
    CPubKey pub;
    ASSERT_TRUE(wallet.GetKeyFromPool(pub));
    EXPECT_TRUE(wallet.HaveKey(pub.GetID()));

    // AddReserveKey writes after the newest entry (1 on an empty pool).
    EXPECT_EQ(wallet.AddReserveKey(CKeyPool(pub)), 1);
    EXPECT_EQ(wallet.AddReserveKey(CKeyPool(pub)), 2);
    wallet.GetAllReserveKeys(setReserve);
    EXPECT_EQ(setReserve, std::set<CKeyID>{pub.GetID()});
}

// A reservation tops the pool up first; when the file refuses the new key
// (a full disk) the reservation goes on with the keys the pool still holds,
// oldest first, and the failure is logged. Only with no key left is the
// refusal the answer. Each of the top-up's records is refused in turn.
TEST_F(WalletTest, AReservationOutlivesARefusedTopUp)
{
    auto pwallet = MakeWallet(0, 3); // entries 1 to 3; a top-up wants 4
    CWallet& wallet = *pwallet;
    LOCK(wallet.cs_wallet);
    const struct {
        const char* pszType; // the record of the new key the file refuses
        int64_t nReserved;   // the entry handed out (-1: none, the reservation throws)
    } cases[] = {{"keymeta", 1}, {"key", 2}, {"pool", 3}, {"keymeta", -1}, {"pool", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pszType) + " " + std::to_string(c.nReserved));
        int nRefused = 0;
        int64_t nIndex = 0;
        CKeyPool keypool;
        std::string strThrown, strLog;
        {
            CScopedFaultHook hook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
                const bool fRefuse = point == CDBFaultPoint::WRITE && KeyIsOfType(pssKey, c.pszType);
                nRefused += fRefuse;
                return fRefuse;
            });
            testutil::CLogCapture log;
            try {
                wallet.ReserveKeyFromKeyPool(nIndex, keypool);
            } catch (const std::runtime_error& e) {
                strThrown = e.what();
            }
            strLog = log.Finish();
        }
        ASSERT_GE(nRefused, 1) << "the fault fired";
        EXPECT_EQ(nIndex, c.nReserved);
        if (c.nReserved == -1) {
            EXPECT_FALSE(strThrown.empty()) << "no key and none written: refused";
            EXPECT_TRUE(wallet.setKeyPool.empty());
            continue;
        }
        EXPECT_EQ(strThrown, "");
        EXPECT_NE(strLog.find("ReserveKeyFromKeyPool() : the key pool could not be topped up"), std::string::npos)
            << strLog;
        EXPECT_NE(strLog.find(strprintf("keypool reserve %d\n", c.nReserved)), std::string::npos) << strLog;
        EXPECT_EQ(wallet.setKeyPool, Range(c.nReserved + 1, 3)) << "no entry of the refused key";
        EXPECT_TRUE(wallet.HaveKey(keypool.vchPubKey.GetID()));
        wallet.KeepKey(nIndex);
    }

    // Room again: the next reservation fills the pool and hands out its
    // oldest entry; every entry holds a key the wallet knows.
    int64_t nIndex = 0;
    CKeyPool keypool;
    wallet.ReserveKeyFromKeyPool(nIndex, keypool);
    EXPECT_NE(nIndex, -1);
    EXPECT_EQ(wallet.setKeyPool.size(), 3u);
    EXPECT_EQ(CheckedPool(wallet).count(-1), 0u);
}

// Every entry reserved, none available: the top-up must not write its new
// key over a reserved index (the holder would then keep, or return, another
// key's entry).
TEST_F(WalletTest, TopUpNeverReusesAReservedIndex)
{
    auto pwallet = MakeWallet(0, 3);
    CWallet& wallet = *pwallet;
    LOCK(wallet.cs_wallet);
    mapArgs["-keypool"] = "0"; // a top-up keeps one entry: the pool empties
    std::vector<int64_t> vReserved;
    std::vector<CPubKey> vKeys;
    for (int i = 0; i < 3; i++) {
        int64_t nIndex = 0;
        CKeyPool keypool;
        wallet.ReserveKeyFromKeyPool(nIndex, keypool);
        vReserved.push_back(nIndex);
        vKeys.push_back(keypool.vchPubKey);
    }
    EXPECT_EQ(vReserved, (std::vector<int64_t>{1, 2, 3}));
    ASSERT_TRUE(wallet.setKeyPool.empty());

    ASSERT_TRUE(wallet.TopUpKeyPool());
    EXPECT_EQ(wallet.setKeyPool, Range(4, 4));
    for (size_t i = 0; i < vReserved.size(); i++) {
        CKeyPool keypool;
        ASSERT_TRUE(CWalletDB(WALLET_FILE).ReadPool(vReserved[i], keypool));
        EXPECT_EQ(keypool.vchPubKey, vKeys[i]) << "reserved entry " << vReserved[i] << " kept its key";
    }
    // Returned and kept entries are then free to be numbered past again.
    wallet.ReturnKey(3);
    wallet.KeepKey(1);
    wallet.KeepKey(2);
    EXPECT_EQ(wallet.setKeyPool, (std::set<int64_t>{3, 4}));
    EXPECT_EQ(wallet.NextKeyPoolIndex(), 5);
}

// A salvaged file can keep pool entries whose key was lost: loading drops
// them (from memory and file, logged), so every later request for a new
// key succeeds.
TEST_F(WalletTest, LoadingDropsPoolEntriesWithoutKey)
{
    {
        auto pwallet = MakeWallet(1, 3);
        ASSERT_TRUE(CWalletDB(WALLET_FILE).WritePool(7, CKeyPool(FixedKey(9).GetPubKey())));
        ASSERT_TRUE(CWalletDB(WALLET_FILE).WritePool(2, CKeyPool(FixedKey(10).GetPubKey())));
    }
    Shutdown();

    CWallet wallet(WALLET_FILE);
    bool fFirstRun = true;
    std::string strLog;
    {
        testutil::CLogCapture log;
        ASSERT_EQ(wallet.LoadWallet(fFirstRun), DB_LOAD_OK);
        strLog = log.Finish();
    }
    EXPECT_NE(strLog.find("LoadWallet: key-pool entry 2 has no key in the wallet; dropped\n"), std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("LoadWallet: key-pool entry 7 has no key in the wallet; dropped\n"), std::string::npos);
    {
        LOCK(wallet.cs_wallet);
        EXPECT_EQ(wallet.setKeyPool, (std::set<int64_t>{1, 3}));
    }
    CKeyPool keypool;
    EXPECT_FALSE(CWalletDB(WALLET_FILE).ReadPool(7, keypool));
    EXPECT_FALSE(CWalletDB(WALLET_FILE).ReadPool(2, keypool));
    mapArgs["-keypool"] = "3";
    for (int i = 0; i < 10; i++) {
        CPubKey pub;
        ASSERT_TRUE(wallet.GetKeyFromPool(pub)) << i;
        EXPECT_TRUE(wallet.HaveKey(pub.GetID()));
    }
}

// A refill writes through one handle: one checkpoint for the whole refill,
// not one per key (each handle's close checkpoints and syncs).
TEST_F(WalletTest, RefillWritesThroughOneHandle)
{
    auto pwallet = MakeWallet(0, 1);
    CWallet& wallet = *pwallet;
    std::atomic<int> nCheckpoints{0};
    const CDBEnvFaultHook prev = SetDBEnvFaultHook([&](CDBEnvStep step, const std::string&) {
        if (step == CDBEnvStep::CHECKPOINT)
            ++nCheckpoints;
        return 0;
    });
    {
        LOCK(wallet.cs_wallet);
        EXPECT_TRUE(wallet.TopUpKeyPool(200));
        EXPECT_EQ(wallet.setKeyPool.size(), 201u);
    }
    SetDBEnvFaultHook(prev);
    EXPECT_LE(nCheckpoints.load(), 1);
    EXPECT_EQ(CheckedPool(wallet), Range(1, 201));
    Shutdown();
    CLoadResult result;
    auto preloaded = Reload(&result);
    EXPECT_EQ(result.nKeys, 201);
}

TEST_F(WalletTest, OldestKeyPoolTime)
{
    mapArgs["-keypool"] = "2";
    CWallet wallet(WALLET_FILE);
    LOCK(wallet.cs_wallet);
    SetMockTime(1500000000);
    ASSERT_TRUE(wallet.NewKeyPool());
    SetMockTime(1500000100);
    EXPECT_EQ(wallet.GetOldestKeyPoolTime(), 1500000000);
    EXPECT_EQ(wallet.setKeyPool, Range(1, 3)) << "the reserved entry went back";
}

// A locked wallet cannot make keys: it hands out what the pool holds, then
// falls back to the default key.
TEST_F(WalletTest, LockedWalletWithEmptyPool)
{
    auto pwallet = MakeWallet(2, 1);
    CWallet& wallet = *pwallet;
    ASSERT_TRUE(wallet.EncryptWallet(PASSPHRASE));
    ASSERT_TRUE(wallet.IsLocked());
    LOCK(wallet.cs_wallet);
    EXPECT_FALSE(wallet.TopUpKeyPool());
    EXPECT_EQ(wallet.setKeyPool, Range(1, 1));

    CPubKey pub;
    ASSERT_TRUE(wallet.GetKeyFromPool(pub)) << "the last pool entry";
    EXPECT_FALSE(wallet.GetKeyFromPool(pub));
    SetMockTime(1700000000);
    EXPECT_EQ(wallet.GetOldestKeyPoolTime(), 1700000000);
    EXPECT_THROW(wallet.GenerateNewKey(), std::runtime_error);

    {
        CReserveKey reservekey(&wallet);
        EXPECT_FALSE(reservekey.GetReservedKey(pub)) << "no default key either";
    }
    std::set<CKeyID> setKeys;
    wallet.GetKeys(setKeys);
    CPubKey pubDefault;
    ASSERT_TRUE(wallet.GetPubKey(*setKeys.begin(), pubDefault));
    ASSERT_TRUE(wallet.SetDefaultKey(pubDefault));
    {
        CReserveKey reservekey(&wallet);
        testutil::CLogCapture log;
        ASSERT_TRUE(reservekey.GetReservedKey(pub));
        EXPECT_EQ(pub, pubDefault);
        EXPECT_EQ(log.Finish(),
                  "CReserveKey::GetReservedKey(): Warning: Using default key instead of a new key, top up your keypool!");
    }
    EXPECT_TRUE(wallet.setKeyPool.empty());

    EXPECT_FALSE(wallet.NewKeyPool());
    // Unlocked, it makes keys again.
    ASSERT_TRUE(wallet.Unlock(PASSPHRASE));
    ASSERT_TRUE(wallet.GetKeyFromPool(pub));
    EXPECT_EQ(wallet.setKeyPool, Range(2, 2));
}

// ---------------------------------------------------------------------------
// Key creation times

TEST_F(WalletTest, KeyBirthTimes)
{
    // A main chain of 301 blocks 60 s apart, and one block off it.
    testutil::CStateGuard chain;
    const unsigned int nTime0 = 1500000000;
    std::vector<std::unique_ptr<CBlockIndex> > vIndex;
    std::vector<uint256> vHash;
    for (int i = 0; i <= 301; i++)
        vHash.push_back(uint256(1000 + i));
    mapBlockIndex.clear();
    for (int i = 0; i <= 301; i++) {
        vIndex.emplace_back(new CBlockIndex());
        CBlockIndex* pindex = vIndex.back().get();
        pindex->phashBlock = &vHash[i];
        pindex->nHeight = i == 301 ? 150 : i;
        pindex->nTime = nTime0 + 60 * (i == 301 ? 100 : i);
        mapBlockIndex[vHash[i]] = pindex;
    }
    for (int i = 1; i <= 300; i++) {
        vIndex[i]->pprev = vIndex[i - 1].get();
        vIndex[i - 1]->pnext = vIndex[i].get();
    }
    vIndex[301]->pprev = vIndex[149].get(); // off the main chain
    pindexGenesisBlock = vIndex[0].get();
    pindexBest = vIndex[300].get();
    nBestHeight = 300;
    pblockindexFBBHLast = nullptr;

    CWallet wallet;
    LOCK2(cs_main, wallet.cs_wallet);
    // Key 1 has a creation time; 2 is paid at height 150 and 200; 3 only at
    // 200 (above the cap of height 156); 4 never; 5 only off the main chain.
    for (int i = 1; i <= 5; i++)
        ASSERT_TRUE(wallet.LoadKey(FixedKey(i), FixedKey(i).GetPubKey()));
    wallet.LoadKeyMetadata(FixedKey(1).GetPubKey(), CKeyMetadata(1234567890));
    auto Pay = [&](int nKey, int nBlock) {
        CTransaction tx;
        CScript script;
        script.SetDestination(FixedKey(nKey).GetPubKey().GetID());
        tx.vout.push_back(CTxOut(1000, script));
        tx.nTime = nBlock; // distinct ids
        CWalletTx wtx(&wallet, tx);
        wtx.hashBlock = vHash[nBlock];
        wallet.mapWallet[wtx.GetHash()] = wtx;
    };
    Pay(2, 200);
    Pay(2, 150);
    Pay(3, 200);
    Pay(5, 301);

    std::map<CKeyID, int64_t> mapBirth;
    wallet.GetKeyBirthTimes(mapBirth);
    const int64_t nCap = nTime0 + 60 * 156 - 7200;
    const std::map<CKeyID, int64_t> expected = {
        {FixedKey(1).GetPubKey().GetID(), 1234567890},
        {FixedKey(2).GetPubKey().GetID(), nTime0 + 60 * 150 - 7200},
        {FixedKey(3).GetPubKey().GetID(), nCap},
        {FixedKey(4).GetPubKey().GetID(), nCap},
        {FixedKey(5).GetPubKey().GetID(), nCap},
    };
    EXPECT_EQ(mapBirth, expected);
}

// ---------------------------------------------------------------------------
// Address book

TEST_F(WalletTest, AddressBookNotifiesAndWrites)
{
    CWallet wallet(WALLET_FILE);
    const CKey keyMine = FixedKey(1);
    ASSERT_TRUE(wallet.AddKey(keyMine));
    const CTxDestination mine = keyMine.GetPubKey().GetID();
    const CTxDestination other = FixedKey(2).GetPubKey().GetID();

    struct Change {
        CTxDestination dest;
        std::string strLabel;
        bool fMine;
        ChangeType status;
        bool fUnlocked; // another thread could take cs_wallet
    };
    std::vector<Change> changes;
    wallet.NotifyAddressBookChanged.connect(
        [&](CWallet* pwallet, const CTxDestination& dest, const std::string& label, bool fMine, ChangeType status) {
            EXPECT_EQ(pwallet, &wallet);
            bool fUnlocked = false;
            std::thread([&] {
                TRY_LOCK(wallet.cs_wallet, lockWallet);
                fUnlocked = lockWallet;
            }).join();
            changes.push_back(Change{dest, label, fMine, status, fUnlocked});
        });

    EXPECT_TRUE(wallet.SetAddressBookName(mine, "me"));
    EXPECT_TRUE(wallet.SetAddressBookName(mine, "myself"));
    EXPECT_TRUE(wallet.SetAddressBookName(other, "friend"));
    EXPECT_TRUE(wallet.DelAddressBookName(other));
    ASSERT_EQ(changes.size(), 4u);
    const Change expected[] = {{mine, "me", true, CT_NEW, true},
                               {mine, "myself", true, CT_UPDATED, true},
                               {other, "friend", false, CT_NEW, true},
                               {other, "", false, CT_DELETED, true}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_TRUE(changes[i].dest == expected[i].dest) << i;
        EXPECT_EQ(changes[i].strLabel, expected[i].strLabel) << i;
        EXPECT_EQ(changes[i].fMine, expected[i].fMine) << i;
        EXPECT_EQ(changes[i].status, expected[i].status) << i;
        EXPECT_TRUE(changes[i].fUnlocked) << i;
    }
    EXPECT_EQ(wallet.mapAddressBook, (std::map<CTxDestination, std::string>{{mine, "myself"}}));

    const auto records = Records(WALLET_FILE);
    EXPECT_EQ(CountType(records, "name"), 1);
    EXPECT_EQ(ValueOf<std::string>(records,
                                   Ser(std::make_pair(std::string("name"), CBrenvoAddress(mine).ToString()))),
              "myself");

    // Without a file the book changes in memory and the call says false.
    CWallet memoryOnly;
    EXPECT_FALSE(memoryOnly.SetAddressBookName(other, "x"));
    EXPECT_EQ(memoryOnly.mapAddressBook.size(), 1u);
    EXPECT_FALSE(memoryOnly.DelAddressBookName(other));
    EXPECT_TRUE(memoryOnly.mapAddressBook.empty());
}

// ---------------------------------------------------------------------------
// Backup

TEST_F(WalletTest, BackupOfTheWalletFile)
{
    auto pwallet = MakeWallet(3, 2);
    const fs::path dest = datadir.dir / "backup.dat";
    ASSERT_TRUE(BackupWallet(*pwallet, dest.string()));
    EXPECT_TRUE(fs::exists(dest));
    EXPECT_FALSE(BackupWallet(CWallet(), dest.string()));
}

// ---------------------------------------------------------------------------
// Encryption

TEST_F(WalletTest, EncryptWalletReplacesEveryKeyAndThePool)
{
    auto pwallet = MakeWallet(4, 5);
    CWallet& wallet = *pwallet;
    const auto mapPlain = Secrets(wallet);
    ASSERT_EQ(mapPlain.size(), 9u);
    std::set<CKeyID> setOldPool;
    {
        LOCK2(cs_main, wallet.cs_wallet);
        wallet.GetAllReserveKeys(setOldPool);
    }

    {
        testutil::CLogCapture log;
        ASSERT_TRUE(wallet.EncryptWallet(PASSPHRASE));
        EXPECT_NE(log.Finish().find("Encrypting Wallet with an nDeriveIterations of 25000\n"), std::string::npos);
    }
    EXPECT_TRUE(wallet.IsCrypted());
    EXPECT_TRUE(wallet.IsLocked());
    EXPECT_EQ(wallet.nMasterKeyMaxID, 1u);
    EXPECT_FALSE(wallet.EncryptWallet(PASSPHRASE)) << "only once";
    EXPECT_FALSE(wallet.Unlock("wrong"));

    // The file: only encrypted keys, master key 1, the minimum version, a
    // pool of new keys.
    Shutdown();
    CLoadResult result;
    auto preloaded = Reload(&result);
    EXPECT_EQ(result.nKeys, 0);
    EXPECT_EQ(result.nCKeys, 14);
    EXPECT_EQ(result.nMKeys, 1);
    EXPECT_EQ(preloaded->GetVersion(), FEATURE_LATEST);
    ASSERT_EQ(preloaded->mapMasterKeys.count(1), 1u);
    const CMasterKey& mk = preloaded->mapMasterKeys[1];
    EXPECT_EQ(mk.vchCryptedKey.size(), 48u);
    EXPECT_EQ(mk.vchSalt.size(), WALLET_CRYPTO_SALT_SIZE);
    EXPECT_EQ(mk.nDeriveIterations, 25000u);
    EXPECT_EQ(preloaded->setKeyPool, Range(1, 5));
    EXPECT_EQ(CheckedPool(*preloaded), Range(1, 5));
    std::set<CKeyID> setNewPool;
    {
        LOCK2(cs_main, preloaded->cs_wallet);
        preloaded->GetAllReserveKeys(setNewPool);
    }
    for (const CKeyID& id : setNewPool)
        EXPECT_EQ(setOldPool.count(id), 0u) << "the pool holds only new keys";

    // The passphrase opens every old key unchanged.
    EXPECT_TRUE(preloaded->IsLocked());
    EXPECT_TRUE(Secrets(*preloaded).empty());
    ASSERT_TRUE(preloaded->Unlock(PASSPHRASE));
    const auto mapAfter = Secrets(*preloaded);
    for (const auto& entry : mapPlain)
        EXPECT_TRUE(mapAfter.count(entry.first) && mapAfter.at(entry.first) == entry.second);

    // New keys of an unlocked encrypted wallet are written encrypted.
    LOCK(preloaded->cs_wallet);
    const CPubKey pubNew = preloaded->GenerateNewKey();
    const auto records = Records(WALLET_FILE);
    EXPECT_EQ(records.count(Ser(std::make_pair(std::string("ckey"), pubNew))), 1u);
    EXPECT_EQ(CountType(records, "key"), 0);
}

TEST_F(WalletTest, WalletWithoutFileEncrypts)
{
    CWallet wallet;
    {
        LOCK(wallet.cs_wallet);
        wallet.GenerateNewKey();
    }
    const auto mapPlain = Secrets(wallet);
    ASSERT_TRUE(wallet.EncryptWallet(PASSPHRASE));
    EXPECT_TRUE(wallet.IsLocked());
    ASSERT_TRUE(wallet.Unlock(PASSPHRASE));
    const auto mapAfter = Secrets(wallet);
    for (const auto& entry : mapPlain)
        EXPECT_TRUE(mapAfter.count(entry.first) && mapAfter.at(entry.first) == entry.second);
    EXPECT_EQ(Records(WALLET_FILE).size(), 1u) << "only the file's version";
}

TEST_F(WalletTest, UnlockTriesEachMasterKey)
{
    auto pwallet = MakeWallet(2, 0);
    CWallet& wallet = *pwallet;
    ASSERT_TRUE(wallet.EncryptWallet(PASSPHRASE));
    LOCK(wallet.cs_wallet);
    const CMasterKey mkReal = wallet.mapMasterKeys[1];

    // A first master key under another passphrase: the search goes on to
    // the second.
    CMasterKey mkOther;
    ASSERT_TRUE(MakeNewSalt(mkOther.vchSalt));
    CKeyingMaterial vOther(32, 0x11);
    CCrypter crypter;
    ASSERT_TRUE(crypter.SetKeyFromPassphrase("another", mkOther.vchSalt, mkOther.nDeriveIterations, 0));
    ASSERT_TRUE(crypter.Encrypt(vOther, mkOther.vchCryptedKey));
    wallet.mapMasterKeys.clear();
    wallet.mapMasterKeys[1] = mkOther;
    wallet.mapMasterKeys[2] = mkReal;
    EXPECT_TRUE(wallet.Unlock(PASSPHRASE));
    ASSERT_TRUE(wallet.Lock());
    EXPECT_FALSE(wallet.Unlock("another")) << "its master key opens none of the keys";

    // A first master key whose salt is not 8 bytes stops the search.
    mkOther.vchSalt.resize(7);
    wallet.mapMasterKeys[1] = mkOther;
    EXPECT_FALSE(wallet.Unlock(PASSPHRASE));
    EXPECT_TRUE(wallet.IsLocked());
}

// A salvage brings back encrypted keys that no record names: another
// wallet's bytes (left in the file's pages) as well as keys of the wallet's
// own whose names were lost. The file marks them ("unprovenkey"). Until the
// first unlock none counts as the wallet's (no lookup answers it, so
// nothing paid to it is ismine); the unlock is judged by the keys that
// records name, so strangers that outnumber them do not refuse the right
// passphrase; those that do not open are set aside, the wallet's own are
// proven, and their marks leave the file (the next start counts them at
// once). Without the marks a stranger counted as the wallet's until the
// unlock, and enough of them refused the passphrase for good.
TEST_F(WalletTest, UnprovenKeysWaitForTheFirstUnlockAndNeverRefuseIt)
{
    const int nStrangers = 20;
    CPubKey pubUnnamed;
    std::vector<CPubKey> vStrangers;
    {
        auto pwallet = MakeWallet(3, 2);
        CWallet& wallet = *pwallet;
        ASSERT_TRUE(wallet.EncryptWallet(PASSPHRASE));
        ASSERT_TRUE(wallet.Unlock(PASSPHRASE));
        LOCK(wallet.cs_wallet);
        pubUnnamed = wallet.GenerateNewKey(); // no pool entry, no label: no record names it
        ASSERT_TRUE(wallet.Lock());

        // Strangers sealed under another master key, as a salvage keeps them.
        CKeyingMaterial vOtherMaster(32, 0x5A);
        wallettest::CRawWalletDB raw(WALLET_FILE);
        for (int i = 0; i < nStrangers; i++) {
            const CKey key = FixedKey(100 + i);
            std::vector<unsigned char> vchCrypted;
            ASSERT_TRUE(EncryptSecret(vOtherMaster, CKeyingMaterial(key.begin(), key.end()), key.GetPubKey().GetHash(),
                                      vchCrypted));
            ASSERT_TRUE(raw.Put(Ser(std::make_pair(std::string("ckey"), key.GetPubKey())), Ser(vchCrypted)));
            vStrangers.push_back(key.GetPubKey());
        }
        for (const CPubKey& pub : vStrangers)
            ASSERT_TRUE(raw.Put(Ser(std::make_pair(std::string("unprovenkey"), pub)), Ser(char(1))));
        ASSERT_TRUE(raw.Put(Ser(std::make_pair(std::string("unprovenkey"), pubUnnamed)), Ser(char(1))));
    }
    Shutdown();

    auto Load = [](CWallet& wallet, std::string& strLog) {
        bool fFirstRun = false;
        testutil::CLogCapture log;
        EXPECT_EQ(wallet.LoadWallet(fFirstRun), DB_LOAD_OK);
        strLog = log.Finish();
    };
    std::string strLog;
    {
        CWallet wallet(WALLET_FILE);
        Load(wallet, strLog);
        EXPECT_NE(strLog.find("LoadWallet: 21 encrypted keys that a salvage brought back and no record names wait "
                              "for the first unlock"),
                  std::string::npos)
            << strLog;
        LOCK(wallet.cs_wallet);
        for (const CPubKey& pub : vStrangers) {
            EXPECT_FALSE(wallet.HaveKey(pub.GetID()));
            CScript script;
            script.SetDestination(pub.GetID());
            EXPECT_FALSE(IsMine(wallet, script)) << "a stranger counts as the wallet's before the unlock";
        }
        EXPECT_FALSE(wallet.HaveKey(pubUnnamed.GetID()));
        std::set<CKeyID> setKeys;
        wallet.GetKeys(setKeys);
        EXPECT_EQ(setKeys.size(), 7u) << "3 keys, the 2 pool keys encrypted, the 2 of the new pool";

        CUnlockReport report;
        ASSERT_TRUE(wallet.Unlock(PASSPHRASE, &report)) << "refused for keys the salvage brought back";
        EXPECT_EQ(report.vSetAside.size(), (size_t)nStrangers);
        EXPECT_EQ(report.vProven, std::vector<CPubKey>{pubUnnamed});
        EXPECT_TRUE(wallet.HaveKey(pubUnnamed.GetID()));
        CKey keyOut;
        EXPECT_TRUE(wallet.GetKey(pubUnnamed.GetID(), keyOut));
        for (const CPubKey& pub : vStrangers)
            EXPECT_FALSE(wallet.HaveKey(pub.GetID()));
        ASSERT_TRUE(wallet.Lock());
        EXPECT_TRUE(wallet.Unlock(PASSPHRASE)) << "a later unlock needs one key that opens";
    }
    Shutdown();

    // The proven key's mark is gone; the strangers' stay with their records.
    const auto records = Records(WALLET_FILE);
    EXPECT_EQ(records.count(Ser(std::make_pair(std::string("unprovenkey"), pubUnnamed))), 0u);
    EXPECT_EQ(CountType(records, "unprovenkey"), nStrangers);
    {
        CWallet wallet(WALLET_FILE);
        Load(wallet, strLog);
        LOCK(wallet.cs_wallet);
        EXPECT_TRUE(wallet.HaveKey(pubUnnamed.GetID()));
        EXPECT_FALSE(wallet.HaveKey(vStrangers[0].GetID()));
        EXPECT_TRUE(wallet.Unlock(PASSPHRASE));
    }
}

TEST_F(WalletTest, ChangeWalletPassphraseRecalibratesAndKeepsTheLockState)
{
    std::vector<std::pair<std::string, unsigned int> > calls;
    SetDeriveIterationsCalibrator([&](const SecureString& strPassphrase, const CMasterKey& mk) {
        calls.emplace_back(std::string(strPassphrase.begin(), strPassphrase.end()), mk.nDeriveIterations);
        return 30000u + static_cast<unsigned int>(calls.size());
    });
    auto pwallet = MakeWallet(3, 1);
    CWallet& wallet = *pwallet;
    ASSERT_TRUE(wallet.EncryptWallet(PASSPHRASE));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(std::string("correct horse"), 25000u)) << "a new key starts at 25,000";
    const CMasterKey mkBefore = wallet.mapMasterKeys[1];
    EXPECT_EQ(mkBefore.nDeriveIterations, 30001u);

    // A wrong old passphrase changes nothing and leaves the wallet locked,
    // also when it was unlocked.
    ASSERT_TRUE(wallet.Unlock(PASSPHRASE));
    EXPECT_FALSE(wallet.ChangeWalletPassphrase("wrong", "new one"));
    EXPECT_TRUE(wallet.IsLocked());
    EXPECT_EQ(calls.size(), 1u);

    // Locked stays locked; the count is recalibrated from the stored one
    // with the new passphrase; salt and method stay.
    {
        testutil::CLogCapture log;
        ASSERT_TRUE(wallet.ChangeWalletPassphrase(PASSPHRASE, "new one"));
        EXPECT_NE(log.Finish().find("Wallet passphrase changed to an nDeriveIterations of 30002\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(wallet.IsLocked());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], std::make_pair(std::string("new one"), 30001u));
    const CMasterKey mkAfter = wallet.mapMasterKeys[1];
    EXPECT_EQ(mkAfter.vchSalt, mkBefore.vchSalt);
    EXPECT_EQ(mkAfter.nDerivationMethod, mkBefore.nDerivationMethod);
    EXPECT_EQ(mkAfter.nDeriveIterations, 30002u);
    EXPECT_NE(mkAfter.vchCryptedKey, mkBefore.vchCryptedKey);
    EXPECT_EQ(mkAfter.vchOtherDerivationParameters, mkBefore.vchOtherDerivationParameters);

    // Unlocked stays unlocked.
    ASSERT_TRUE(wallet.Unlock("new one"));
    ASSERT_TRUE(wallet.ChangeWalletPassphrase("new one", "third"));
    EXPECT_FALSE(wallet.IsLocked());

    // The file has the change: only the third passphrase opens it.
    Shutdown();
    auto preloaded = Reload();
    EXPECT_FALSE(preloaded->Unlock(PASSPHRASE));
    EXPECT_FALSE(preloaded->Unlock("new one"));
    EXPECT_TRUE(preloaded->Unlock("third"));
    EXPECT_EQ(preloaded->mapMasterKeys[1].nDeriveIterations, 30003u);
}

// ---------------------------------------------------------------------------
// Encryption faults: each used to lose keys or report a failure as success

// The random source fails for the master key, then (on the next draw) for
// the salt: the wallet is not encrypted and nothing is written.
TEST_F(WalletTest, EncryptWalletNeedsTheRandomSource)
{
    auto pwallet = MakeWallet(2, 1);
    CWallet& wallet = *pwallet;
    const auto recordsBefore = Records(WALLET_FILE);

    static std::atomic<int> nGoodDraws;
    auto FailAfterGoodDraws = [](unsigned char* buf, int num) {
        if (nGoodDraws-- > 0)
            return RAND_bytes(buf, num);
        return testutil::FailingKeyRandSource(buf, num);
    };
    for (int nGood : {0, 1}) {
        nGoodDraws = nGood;
        testutil::ScopedKeyRandSource source(FailAfterGoodDraws);
        EXPECT_FALSE(wallet.EncryptWallet(PASSPHRASE)) << nGood;
        EXPECT_FALSE(wallet.IsCrypted());
        EXPECT_TRUE(wallet.mapMasterKeys.empty());
    }
    EXPECT_EQ(Records(WALLET_FILE), recordsBefore);
    ASSERT_TRUE(wallet.EncryptWallet(PASSPHRASE)) << "with a working source";
}

// The transaction cannot begin, or the master key cannot be written into
// it: false before any key is encrypted, no master key left in memory to
// shift later ids, the file untouched; a later attempt succeeds with id 1.
TEST_F(WalletTest, EncryptWalletFailsCleanlyBeforeEncryptingKeys)
{
    auto pwallet = MakeWallet(3, 2);
    CWallet& wallet = *pwallet;
    const auto mapPlain = Secrets(wallet);
    const auto recordsBefore = Records(WALLET_FILE);

    const struct {
        const char* name;
        CDBFaultHook hook;
    } cases[] = {
        {"transaction cannot begin",
         [](CDBFaultPoint point, const std::string&, const CDataStream*) {
             return point == CDBFaultPoint::TXN_BEGIN;
         }},
        {"master key not written",
         [](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
             return point == CDBFaultPoint::WRITE && KeyIsOfType(pssKey, "mkey");
         }},
    };
    for (const auto& c : cases) {
        {
            CScopedFaultHook hook(c.hook);
            EXPECT_FALSE(wallet.EncryptWallet(PASSPHRASE)) << c.name;
        }
        EXPECT_FALSE(wallet.IsCrypted()) << c.name;
        EXPECT_TRUE(wallet.mapMasterKeys.empty()) << c.name;
        EXPECT_EQ(wallet.nMasterKeyMaxID, 0u) << c.name;
        EXPECT_TRUE(Secrets(wallet) == mapPlain) << c.name;
        EXPECT_EQ(Records(WALLET_FILE), recordsBefore) << c.name;
    }

    ASSERT_TRUE(wallet.EncryptWallet(PASSPHRASE));
    EXPECT_EQ(wallet.nMasterKeyMaxID, 1u);
    Shutdown();
    CLoadResult result;
    auto preloaded = Reload(&result);
    EXPECT_EQ(result.nMKeys, 1);
    EXPECT_EQ(preloaded->mapMasterKeys.count(1), 1u);
    ASSERT_TRUE(preloaded->Unlock(PASSPHRASE));
}

// The new master-key entry cannot be written: false, and the old entry stays
// in memory and in the file, so the old passphrase still opens the wallet
// now and after a restart.
TEST_F(WalletTest, ChangeWalletPassphraseFailsHonestly)
{
    auto pwallet = MakeWallet(2, 1);
    CWallet& wallet = *pwallet;
    ASSERT_TRUE(wallet.EncryptWallet(PASSPHRASE));
    const std::string strBefore = Ser(wallet.mapMasterKeys[1]);

    for (bool fUnlocked : {false, true}) {
        if (fUnlocked) {
            ASSERT_TRUE(wallet.Unlock(PASSPHRASE));
        }
        {
            CScopedFaultHook hook([](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
                return point == CDBFaultPoint::WRITE && KeyIsOfType(pssKey, "mkey");
            });
            EXPECT_FALSE(wallet.ChangeWalletPassphrase(PASSPHRASE, "new one"));
        }
        EXPECT_EQ(wallet.IsLocked(), !fUnlocked) << "the lock state is kept";
        EXPECT_EQ(Ser(wallet.mapMasterKeys[1]), strBefore);
    }
    ASSERT_TRUE(wallet.Lock());
    EXPECT_FALSE(wallet.Unlock("new one"));
    EXPECT_TRUE(wallet.Unlock(PASSPHRASE));

    Shutdown();
    auto preloaded = Reload();
    EXPECT_EQ(Ser(preloaded->mapMasterKeys[1]), strBefore);
    EXPECT_TRUE(preloaded->Unlock(PASSPHRASE));
}

// The rewrite after encryption fails (a full disk): the keys are encrypted,
// but the plain bytes cannot be removed, so the node stops as failed with an
// "Error: ..." message; the next start finds the encrypted wallet, which the
// passphrase opens, with every key.
TEST_F(WalletTest, FailedRewriteAfterEncryptionStopsTheNode)
{
    testutil::CStateGuard state;
    auto pwallet = MakeWallet(2, 1);
    CWallet& wallet = *pwallet;
    const auto mapPlain = Secrets(wallet);
    std::string strLog;
    db_env_set_func_rename(FailRewriteRename);
    {
        testutil::CLogCapture log;
        const bool fResult = wallet.EncryptWallet(PASSPHRASE);
        strLog = log.Finish();
        db_env_set_func_rename(nullptr);
        EXPECT_TRUE(fResult) << "the wallet is encrypted";
    }
    EXPECT_TRUE(fShutdownOnFailure);
    EXPECT_TRUE(ShutdownRequested());
    EXPECT_NE(strLog.find("*** Error: The wallet is encrypted, but wallet.dat could not be rewritten"),
              std::string::npos)
        << strLog;
    Shutdown();
    CLoadResult result;
    auto preloaded = Reload(&result);
    EXPECT_EQ(result.nKeys, 0);
    EXPECT_EQ(result.nMKeys, 1);
    ASSERT_TRUE(preloaded->Unlock(PASSPHRASE));
    const auto mapAfter = Secrets(*preloaded);
    for (const auto& entry : mapPlain)
        EXPECT_TRUE(mapAfter.count(entry.first) && mapAfter.at(entry.first) == entry.second);
}

// A best block that cannot be written stops the node with one message that
// names the reason; nothing is thrown, also when the file cannot even be
// opened (on a full disk its open, recorded in the log, fails too), as at a
// start-up or shutdown on a full disk.
TEST_F(WalletTest, BestBlockThatCannotBeWrittenStopsTheNode)
{
    testutil::CStateGuard state;
    CWallet wallet(WALLET_FILE);
    std::vector<std::string> vMessages;
    boost::signals2::scoped_connection conn(uiInterface.ThreadSafeMessageBox.connect(
        [&](const std::string& message, const std::string&, unsigned int) { vMessages.push_back(message); }));
    struct Case {
        const char* pszName;
        bool fOpenFails; // else the write is refused
        const char* pszMessage;
    };
    const Case cases[] = {
        {"the file cannot be opened", true,
         "Error: The wallet's best block could not be written to the wallet file (No space left on device). Free "
         "disk space and start again."},
        {"the write is refused", false,
         "Error: The wallet's best block could not be written to the wallet file (Input/output error). Check the "
         "disk and start again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Closed: the handle opens the environment.
        Shutdown();
        fShutdownOnFailure = false;
        fRequestShutdown = false;
        vMessages.clear();
        int nRefused = 0;
        CScopedFaultHook writeFault([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
            const bool fFail = !c.fOpenFails && point == CDBFaultPoint::WRITE && KeyIsOfType(pssKey, "bestblock");
            nRefused += fFail;
            return fFail;
        });
        const CDBEnvFaultHook prev = SetDBEnvFaultHook([&](CDBEnvStep step, const std::string&) {
            const bool fFail = c.fOpenFails && step == CDBEnvStep::OPEN;
            nRefused += fFail;
            return fFail ? ENOSPC : 0;
        });
        EXPECT_NO_THROW(wallet.SetBestChain(CBlockLocator()));
        SetDBEnvFaultHook(prev);
        ASSERT_EQ(nRefused, 1) << "the fault fired";
        EXPECT_TRUE(fShutdownOnFailure) << "the node stops, and ends with 1";
        EXPECT_TRUE(ShutdownRequested());
        EXPECT_EQ(vMessages, std::vector<std::string>{c.pszMessage});
    }
}

namespace {

// The files under dir (recursively) that hold any of the byte strings.
std::set<std::string> FilesHolding(const fs::path& dir, const std::map<CKeyID, std::vector<unsigned char> >& mapSecrets)
{
    std::set<std::string> setFound;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
        if (!fs::is_regular_file(it->path()))
            continue;
        std::ifstream file(it->path().string(), std::ios::binary);
        const std::string strData((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        for (const auto& entry : mapSecrets) {
            const std::string strSecret(entry.second.begin(), entry.second.end());
            if (strData.find(strSecret) != std::string::npos)
                setFound.insert(it->path().string());
        }
    }
    return setFound;
}

} // namespace

// After encryption and the shutdown that follows it, no file of the data
// directory holds a plain secret: not the wallet file, not the database
// log, which held every key record written before.
TEST_F(WalletTest, NoPlainSecretRemainsAfterEncryption)
{
    auto pwallet = MakeWallet(4, 3);
    CWallet& wallet = *pwallet;
    const auto mapPlain = Secrets(wallet);
    ASSERT_EQ(mapPlain.size(), 7u);
    bitdb.Flush(false);
    ASSERT_FALSE(FilesHolding(datadir.dir, mapPlain).empty()) << "the fixture writes the secrets";

    ASSERT_TRUE(wallet.EncryptWallet(PASSPHRASE));
    Shutdown();
    EXPECT_EQ(FilesHolding(datadir.dir, mapPlain), std::set<std::string>());

    // And the wallet is whole in its fresh environment.
    auto preloaded = Reload();
    ASSERT_TRUE(preloaded->Unlock(PASSPHRASE));
    const auto mapAfter = Secrets(*preloaded);
    for (const auto& entry : mapPlain)
        EXPECT_TRUE(mapAfter.count(entry.first) && mapAfter.at(entry.first) == entry.second);
}

// The process is killed right after encryption answered, before the
// shutdown that would have removed the database log: the next start
// removes it (after recovery), and once that run has stopped no file
// holds a plain secret, while the passphrase opens every key.
TEST_F(WalletTest, KillAfterEncryptionLeavesNoPlainSecretOnceStartedAgain)
{
    auto pwallet = MakeWallet(4, 3);
    CWallet& wallet = *pwallet;
    const auto mapPlain = Secrets(wallet);
    Shutdown();

    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(wallet.EncryptWallet(PASSPHRASE) ? 0 : 3);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(FilesHolding(datadir.dir, mapPlain).empty()) << "the log still held them when the run ended";

    ASSERT_TRUE(bitdb.FinishLogRemoval(GetDataDir(), WALLET_FILE));
    {
        CLoadResult result;
        auto preloaded = Reload(&result);
        EXPECT_EQ(result.nKeys, 0);
        ASSERT_TRUE(preloaded->Unlock(PASSPHRASE));
        const auto mapAfter = Secrets(*preloaded);
        for (const auto& entry : mapPlain)
            EXPECT_TRUE(mapAfter.count(entry.first) && mapAfter.at(entry.first) == entry.second);
    }
    Shutdown();
    EXPECT_EQ(FilesHolding(datadir.dir, mapPlain), std::set<std::string>());
}

// What can fail around the encryption itself, and how each failure reaches
// the caller: the request to remove the log cannot be put on disk (refused,
// nothing changed); the file the rewrite replaced cannot be removed (the
// node stops as failed, and the next start removes the file); the new key
// pool cannot be made (encrypted, the reason given back).
TEST_F(WalletTest, FailuresAroundEncryptionReachTheCaller)
{
    enum Fault { MARKER, OLD_FILE, KEY_POOL };
    const struct {
        const char* name;
        Fault fault;
    } cases[] = {{"the log removal cannot be asked for", MARKER},
                 {"the replaced file stays", OLD_FILE},
                 {"the key pool is not renewed", KEY_POOL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::CStateGuard state;
        auto pwallet = MakeWallet(2, 2);
        CWallet& wallet = *pwallet;
        const auto mapPlain = Secrets(wallet);
        std::string strKeyPoolError = "stale";
        bool fResult = false;
        std::string strLog;
        {
            testutil::CFaultyFileIO fileio;
            CScopedFaultHook hook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
                return c.fault == KEY_POOL && point == CDBFaultPoint::ERASE && KeyIsOfType(pssKey, "pool");
            });
            const CDBEnvFaultHook prev = SetDBEnvFaultHook([&](CDBEnvStep step, const std::string& strFile) {
                return c.fault == OLD_FILE && step == CDBEnvStep::REMOVE && strFile == std::string(WALLET_FILE) + ".rewrite-old"
                           ? EIO
                           : 0;
            });
            if (c.fault == MARKER)
                fileio.Fail(testutil::CFaultyFileIO::OPEN);
            testutil::CLogCapture log;
            fResult = wallet.EncryptWallet(PASSPHRASE, &strKeyPoolError);
            strLog = log.Finish();
            SetDBEnvFaultHook(prev);
        }
        switch (c.fault) {
        case MARKER:
            EXPECT_FALSE(fResult);
            EXPECT_FALSE(wallet.IsCrypted());
            EXPECT_TRUE(wallet.mapMasterKeys.empty());
            break;
        case OLD_FILE:
            EXPECT_TRUE(fResult);
            EXPECT_TRUE(strKeyPoolError.empty()) << strKeyPoolError;
            EXPECT_TRUE(fShutdownOnFailure);
            // The message names what could not be removed and why.
            EXPECT_NE(strLog.find("*** Error: The wallet is encrypted, but wallet.dat.rewrite-old, which holds its "
                                  "unencrypted keys, could not be removed (removing " +
                                  File(std::string(WALLET_FILE) + ".rewrite-old").string() +
                                  ": Input/output error). Check the disk and start again.\n"),
                      std::string::npos)
                << strLog;
            EXPECT_TRUE(fs::exists(File(std::string(WALLET_FILE) + ".rewrite-old")));
            break;
        case KEY_POOL:
            EXPECT_TRUE(fResult);
            EXPECT_TRUE(wallet.IsCrypted());
            // The caller is told the cause; the log names the step.
            EXPECT_EQ(strKeyPoolError, strerror(EIO));
            EXPECT_NE(strLog.find("the key pool could not be renewed: NewKeyPool() : erasing an old key-pool entry "
                                  "failed"),
                      std::string::npos)
                << strLog;
            EXPECT_FALSE(fShutdownOnFailure);
            break;
        }
        // Whatever happened, the next start and stop leave no plain secret
        // where encryption went ahead.
        Shutdown();
        ASSERT_TRUE(bitdb.FinishLogRemoval(GetDataDir(), WALLET_FILE));
        {
            CLoadResult result;
            auto preloaded = Reload(&result);
            EXPECT_EQ(result.nKeys == 0, c.fault != MARKER);
        }
        Shutdown();
        if (c.fault != MARKER) {
            EXPECT_FALSE(fs::exists(File(std::string(WALLET_FILE) + ".rewrite-old")));
            EXPECT_EQ(FilesHolding(datadir.dir, mapPlain), std::set<std::string>());
        }
        fs::remove_all(datadir.dir / "database");
        fs::remove(File(WALLET_FILE));
        CWalletDB(WALLET_FILE, "cr+");
    }
}

// The keys cannot all be encrypted, the file's minimum version cannot be
// raised, or the transaction does not commit: the process ends with status
// 1, and the file keeps every plain key and no master key.
TEST_F(WalletDeathTest, FailedKeyEncryptionOrCommitEndsTheProcess)
{
    // The child must see this test's data directory and wallet.
    ::testing::FLAGS_gtest_death_test_style = "fast";
    auto pwallet = MakeWallet(4, 2);
    CWallet& wallet = *pwallet;
    const auto mapPlain = Secrets(wallet);
    Shutdown();

    const struct {
        const char* name;
        CDBFaultHook hook;
    } cases[] = {
        {"third key not written",
         [](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
             static int nCKeys = 0;
             return point == CDBFaultPoint::WRITE && KeyIsOfType(pssKey, "ckey") && ++nCKeys == 3;
         }},
        {"commit fails",
         [](CDBFaultPoint point, const std::string&, const CDataStream*) {
             return point == CDBFaultPoint::TXN_COMMIT;
         }},
        {"minimum version not written",
         [](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
             return point == CDBFaultPoint::WRITE && KeyIsOfType(pssKey, "minversion");
         }},
    };
    for (const auto& c : cases) {
        {
            CScopedFaultHook hook(c.hook);
            EXPECT_EXIT(wallet.EncryptWallet(PASSPHRASE), ::testing::ExitedWithCode(1), "") << c.name;
        }
        CLoadResult result;
        auto preloaded = Reload(&result);
        EXPECT_EQ(result.nKeys, 6) << c.name;
        EXPECT_EQ(result.nCKeys, 0) << c.name;
        EXPECT_EQ(result.nMKeys, 0) << c.name;
        EXPECT_TRUE(Secrets(*preloaded) == mapPlain) << c.name;
        Shutdown();
    }
}

// ---------------------------------------------------------------------------
// Kill -9 during encryption

// A child process encrypts the wallet file and is killed at a random moment,
// many times over: half of the rounds before the transaction commits (the
// derivation, the keys going into the transaction), half anywhere (the
// commit, the new key pool, the rewrite). Whatever the moment, the next
// process finds a file that loads whole: either every key plain, or every
// key encrypted under one master key that the passphrase opens, with every
// key present.
TEST_F(WalletTest, KillDuringEncryptionLeavesOneWholeWallet)
{
    std::map<CKeyID, std::vector<unsigned char> > mapPlain;
    {
        auto pwallet = MakeWallet(6, 4);
        LOCK(pwallet->cs_wallet);
        ASSERT_TRUE(pwallet->SetMaxVersion(FEATURE_LATEST));
        for (int i = 0; i < 4; i++)
            pwallet->GenerateNewKey(); // compressed ones too
        CPubKey pubDefault;
        ASSERT_TRUE(pwallet->GetKeyFromPool(pubDefault));
        ASSERT_TRUE(pwallet->SetDefaultKey(pubDefault));
        mapPlain = Secrets(*pwallet);
    }
    ASSERT_EQ(mapPlain.size(), 15u);
    Shutdown();
    const fs::path pathOriginal = datadir.dir / "original.dat";
    fs::copy_file(File(WALLET_FILE), pathOriginal);

    // Puts the plain file back in a data directory without logs.
    auto Restore = [&]() {
        for (fs::directory_iterator it(GetDataDir()), end; it != end; ++it) {
            if (it->path() != pathOriginal)
                fs::remove_all(it->path());
        }
        fs::copy_file(pathOriginal, File(WALLET_FILE));
    };

    // Runs one child, which reports through a pipe when its wallet is
    // loaded and when the encryption's transaction starts to commit; it is
    // killed nKillAfterMicros after loading, or after the commit began when
    // fFromCommit (never when negative). Measuring from the child's own
    // report keeps a round's moment where it was meant to fall however
    // slow this run of the child is. Returns its status; the times are
    // measured from loading.
    static int fdReport = -1;
    auto RunChild = [&](int64_t nKillAfterMicros, bool fFromCommit, int64_t& nMicrosToCommit,
                        int64_t& nMicrosRun) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            fdReport = fds[1];
            CWallet wallet(WALLET_FILE);
            if (!LoadFromFile(wallet).fOk)
                _exit(4);
            SetDBFaultHook([](CDBFaultPoint point, const std::string&, const CDataStream*) {
                if (point == CDBFaultPoint::TXN_COMMIT && write(fdReport, "c", 1) != 1)
                    _exit(5);
                return false;
            });
            if (write(fds[1], "r", 1) != 1)
                _exit(5);
            const bool fOk = wallet.EncryptWallet(PASSPHRASE);
            _exit(fOk ? 0 : 3);
        }
        close(fds[1]);
        char c = 0;
        const bool fReady = read(fds[0], &c, 1) == 1;
        const int64_t nStart = GetTimeMicros();
        const bool fCommitting = fReady && (nKillAfterMicros < 0 || fFromCommit) && read(fds[0], &c, 1) == 1;
        if (fCommitting)
            nMicrosToCommit = GetTimeMicros() - nStart;
        if (fReady && nKillAfterMicros >= 0 && (fCommitting || !fFromCommit)) {
            usleep(static_cast<useconds_t>(nKillAfterMicros));
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        nMicrosRun = GetTimeMicros() - nStart;
        close(fds[0]);
        return status;
    };

    // Checks the file as the next start finds it; returns whether it is
    // encrypted.
    auto CheckFile = [&](int nRound) -> bool {
        EXPECT_TRUE(bitdb.Open(GetDataDir())) << nRound;
        EXPECT_EQ(bitdb.Verify(WALLET_FILE, nullptr), CDBEnv::VERIFY_OK) << nRound;
        CLoadResult result;
        auto pwallet = Reload(&result);
        EXPECT_TRUE(result.fOk) << nRound << ": " << result.strErrors;
        EXPECT_EQ(result.nKeys == 0, result.nCKeys > 0) << nRound << ": plain or encrypted, not both";
        EXPECT_EQ(CheckedPool(*pwallet).count(-1), 0u) << nRound;
        EXPECT_TRUE(pwallet->vchDefaultKey.IsValid()) << nRound;
        const bool fEncrypted = result.nCKeys > 0;
        if (fEncrypted) {
            EXPECT_EQ(result.nMKeys, 1) << nRound;
            EXPECT_TRUE(pwallet->Unlock(PASSPHRASE)) << nRound;
        } else {
            EXPECT_EQ(result.nMKeys, 0) << nRound;
        }
        const auto mapNow = Secrets(*pwallet);
        for (const auto& entry : mapPlain) {
            auto it = mapNow.find(entry.first);
            EXPECT_TRUE(it != mapNow.end() && it->second == entry.second) << nRound << ": a key is lost";
        }
        Shutdown();
        return fEncrypted;
    };

    // One undisturbed run: when it commits, how long it takes, and that it
    // encrypts.
    Restore();
    int64_t nToCommit = 0, nDuration = 0;
    int status = RunChild(-1, false, nToCommit, nDuration);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GT(nToCommit, 0);
    ASSERT_TRUE(CheckFile(-1));

    // Even rounds fall before the commit (the first at once, so that one
    // surely finds the plain file), odd ones from the commit on to past
    // the end; the last runs to its end, so that one surely finds the
    // encrypted file however the machine's load stretches a round.
    std::mt19937 rng(20240603);
    std::uniform_int_distribution<int64_t> beforeCommit(0, nToCommit - 1);
    const int64_t nAfterCommit = std::max<int64_t>(nDuration - nToCommit, 1);
    std::uniform_int_distribution<int64_t> fromCommit(0, nAfterCommit + nAfterCommit / 4);
    int nKilled = 0, nPlain = 0, nEncrypted = 0;
    for (int i = 0; i < 20 && !HasFatalFailure(); i++) {
        Restore();
        int64_t nUnused = 0, nRun = 0;
        const bool fFromCommit = i % 2 == 1;
        const int64_t nKillAfter = i == 0 ? 0 : i == 19 ? -1 : fFromCommit ? fromCommit(rng) : beforeCommit(rng);
        status = RunChild(nKillAfter, fFromCommit, nUnused, nRun);
        if (WIFSIGNALED(status)) {
            nKilled++;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << i << ": " << status;
        }
        (CheckFile(i) ? nEncrypted : nPlain)++;
    }
    EXPECT_GT(nKilled, 0);
    EXPECT_GT(nPlain, 0);
    EXPECT_GT(nEncrypted, 0);
}

// ---------------------------------------------------------------------------
// Display times from the order index

namespace {

// A transaction that only needs to be distinct, not valid.
CTransaction DistinctTx(unsigned int nSeed)
{
    CTransaction tx;
    tx.nTime = 1500000000;
    tx.vin.push_back(CTxIn(COutPoint(uint256(nSeed + 1), 0)));
    tx.vout.push_back(CTxOut(COIN, CScript() << OP_TRUE));
    return tx;
}

// Fills a file-backed wallet's order: transactions as AddToWallet stores
// them (received at the mock clock's time), accounting entries as the move
// command writes them.
struct COrderFiller {
    CWallet& wallet;
    unsigned int nSeed;

    // At the next position, or at nPos (set on the stored record).
    CWalletTx& Tx(int64_t nTime, int64_t nPos = -1) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        SetMockTime(nTime);
        const CTransaction tx = DistinctTx(nSeed++);
        EXPECT_TRUE(wallet.AddToWallet(CWalletTx(&wallet, tx)));
        LOCK(wallet.cs_wallet);
        CWalletTx& stored = wallet.mapWallet.at(tx.GetHash());
        if (nPos != -1) {
            stored.nOrderPos = nPos;
            wallet.InvalidateOrderIndex();
        }
        return stored;
    }

    int64_t Entry(int64_t nTime, const std::string& strAccount = "", int64_t nPos = -1)
    {
        CWalletDB walletdb(wallet.strWalletFile);
        CAccountingEntry entry;
        entry.strAccount = strAccount;
        entry.nCreditDebit = COIN;
        entry.nTime = nTime;
        {
            LOCK(wallet.cs_wallet);
            entry.nOrderPos = nPos != -1 ? nPos : wallet.IncOrderPosNext(&walletdb);
        }
        EXPECT_TRUE(walletdb.WriteAccountingEntry(entry));
        return entry.nOrderPos;
    }
};

} // namespace

// The display time of a new transaction: the block's time, held between the
// latest earlier wallet entry (a transaction or an accounting entry of the
// default account, by order position, the new record passed over) and the
// receive time, or that entry when it lies up to 300 s after the receive
// time; later entries are passed over. Each case by hand, and as the
// ordered copy of the whole wallet gives it.
TEST_F(WalletTest, SmartTimeFromTheOrderIndex)
{
    const int64_t R = 1600000000; // the new record's receive time
    const int64_t NOT_BY_HAND = std::numeric_limits<int64_t>::min();
    struct CItem {
        char kind;          // 't' transaction, 's' one with a smart time, 'e' default-account entry, 'o' other account's
        int64_t nOffset;    // its time, from the receive time
        bool fSamePos;      // at the position of the item before it
    };
    const struct {
        const char* name;
        std::vector<CItem> items; // in order
        int64_t nBlock;           // block time, from the receive time
        int64_t nExpected;        // from the receive time
        int64_t nReceived;        // the receive time
    } cases[] = {
        {"an empty wallet, the block before receipt", {}, -100, -100, R},
        {"an empty wallet, the block after receipt", {}, 100, 0, R},
        {"the latest entry after the block", {{'t', -50, false}}, -100, -50, R},
        {"the latest entry before the block", {{'t', -500, false}}, -100, -100, R},
        {"an entry up to 300 s after receipt raises the receive time", {{'t', 200, false}}, 250, 200, R},
        {"300 s after receipt still counts", {{'t', 300, false}}, -100, 300, R},
        {"past the tolerance: the next older one", {{'t', -50, false}, {'t', 301, false}}, -100, -50, R},
        {"only entries past the tolerance", {{'t', 400, false}}, -100, -100, R},
        {"an accounting entry is the latest", {{'t', -500, false}, {'e', -50, false}}, -100, -50, R},
        {"an accounting entry past the tolerance", {{'t', -50, false}, {'e', 1000, false}}, -100, -50, R},
        {"another account's entry does not count", {{'t', -500, false}, {'o', -50, false}}, -100, -100, R},
        {"equal times", {{'t', -50, false}, {'e', -50, false}, {'t', -50, false}}, -100, -50, R},
        {"one position: the entry before the transaction", {{'t', -500, false}, {'e', -50, true}}, -100, -50, R},
        {"one position: a transaction moved to an entry's", {{'e', -50, false}, {'t', -500, true}}, -100, -50, R},
        {"one position: two transactions, by id", {{'t', -50, false}, {'t', -500, true}}, -100, NOT_BY_HAND, R},
        {"a smart time stands for the receive time", {{'s', -50, false}}, -100, -50, R},
        // The tolerance is unsigned 32-bit: past 2^32 it wraps to a small
        // time, which no entry reaches.
        {"the tolerance wraps", {{'t', -10, false}}, -100, -100, 4294967200LL},
    };
    int nCase = 0;
    for (const auto& c : cases) {
        // A file only where accounting entries need one (each write syncs).
        const bool fEntries = std::any_of(c.items.begin(), c.items.end(),
                                          [](const CItem& item) { return item.kind == 'e' || item.kind == 'o'; });
        const std::string strFile = strprintf("smart%d.dat", nCase++);
        if (fEntries)
            CWalletDB(strFile, "cr+");
        std::unique_ptr<CWallet> pwallet(fEntries ? new CWallet(strFile) : new CWallet());
        CWallet& wallet = *pwallet;
        COrderFiller fill{wallet, 1};
        LOCK(cs_main);
        int64_t nLastPos = -1;
        for (const CItem& item : c.items) {
            const int64_t nPos = item.fSamePos ? nLastPos : -1;
            const int64_t nTime = c.nReceived + item.nOffset;
            if (item.kind == 't' || item.kind == 's') {
                CWalletTx& wtx = fill.Tx(item.kind == 's' ? nTime - 1000 : nTime, nPos);
                if (item.kind == 's')
                    wtx.nTimeSmart = static_cast<unsigned int>(nTime);
                nLastPos = wtx.nOrderPos;
            } else {
                nLastPos = fill.Entry(nTime, item.kind == 'e' ? "" : "other", nPos);
            }
        }
        // The new record is stored (at the top) before its time is worked out.
        const CWalletTx& wtx = fill.Tx(c.nReceived);
        LOCK(wallet.cs_wallet);
        const unsigned int nBlockTime = static_cast<unsigned int>(c.nReceived + c.nBlock);
        const unsigned int nOld = SmartTimeByOrderedCopy(wallet, wtx, nBlockTime);
        EXPECT_EQ(wallet.SmartTime(wtx, nBlockTime), nOld) << c.name;
        if (c.nExpected != NOT_BY_HAND) {
            EXPECT_EQ(int64_t(nOld), c.nReceived + c.nExpected) << c.name;
        }
    }
}

// The order index follows every way the wallet's order changes: new
// records, accounting entries, an erase, records dropped behind its back (a
// failed commit, a caller editing the map), positions renumbered, and a
// load that renumbers them. After each step every record's display time, and
// that of a record not in the wallet received around each entry's time,
// matches the ordered copy.
TEST_F(WalletTest, OrderIndexFollowsEveryChange)
{
    const int64_t T = 1600000000;
    std::vector<int64_t> vTimes; // every entry's time so far
    auto ExpectSameTimes = [&](CWallet& wallet, const char* pszStep) {
        LOCK(wallet.cs_wallet);
        int nCompared = 0;
        for (const auto& item : wallet.mapWallet) {
            for (int64_t nBlock : {T - 10000, T, T + 10000}) {
                const unsigned int nBlockTime = static_cast<unsigned int>(nBlock);
                EXPECT_EQ(wallet.SmartTime(item.second, nBlockTime),
                          SmartTimeByOrderedCopy(wallet, item.second, nBlockTime))
                    << pszStep;
                nCompared++;
            }
        }
        CWalletTx probe(&wallet, DistinctTx(999999));
        for (int64_t nTime : vTimes) {
            for (int64_t nDelta : {-301, -300, -1, 0, 1, 299, 300, 301}) {
                probe.nTimeReceived = static_cast<unsigned int>(nTime + nDelta);
                EXPECT_EQ(wallet.SmartTime(probe, static_cast<unsigned int>(T)),
                          SmartTimeByOrderedCopy(wallet, probe, static_cast<unsigned int>(T)))
                    << pszStep << " received " << nTime + nDelta;
                nCompared++;
            }
        }
        EXPECT_GT(nCompared, 0) << pszStep;
    };

    uint256 hashUnordered;
    {
        CWallet wallet(WALLET_FILE);
        COrderFiller fill{wallet, 1};
        LOCK(cs_main);
        // Received out of time order, so that the latest by position is
        // not the latest by time.
        std::vector<uint256> vHashes;
        for (int64_t nOffset : {0, 500, 200, 900, 100}) {
            vHashes.push_back(fill.Tx(T + nOffset).GetHash());
            vTimes.push_back(T + nOffset);
        }
        ExpectSameTimes(wallet, "new records");

        for (int64_t nOffset : {700, 50}) {
            fill.Entry(T + nOffset);
            vTimes.push_back(T + nOffset);
        }
        fill.Entry(T + 300, "other");
        ExpectSameTimes(wallet, "accounting entries");

        wallet.EraseFromWallet(vHashes[4]);
        ExpectSameTimes(wallet, "an erase");

        {
            LOCK(wallet.cs_wallet);
            wallet.mapWallet.erase(vHashes[3]); // as a commit whose write failed
        }
        ExpectSameTimes(wallet, "a record dropped from the map");

        {
            // Without a position, as older files have it: renumbered by time.
            LOCK(wallet.cs_wallet);
            wallet.mapWallet.at(vHashes[1]).nOrderPos = -1;
            EXPECT_EQ(CWalletDB(WALLET_FILE).ReorderTransactions(&wallet), DB_LOAD_OK);
        }
        ExpectSameTimes(wallet, "the positions renumbered");

        {
            LOCK(wallet.cs_wallet);
            wallet.mapWallet.clear(); // and refilled with as many records
        }
        fill.Tx(T + 150);
        fill.Tx(T + 1100);
        vTimes.push_back(T + 150);
        vTimes.push_back(T + 1100);
        ExpectSameTimes(wallet, "the map emptied and refilled");

        // A record without a position, as older files have: the next load
        // renumbers every position.
        CWalletTx wtxOld(&wallet, DistinctTx(5000));
        wtxOld.nTimeReceived = static_cast<unsigned int>(T + 250);
        hashUnordered = wtxOld.GetHash();
        EXPECT_TRUE(CWalletDB(WALLET_FILE).WriteTx(hashUnordered, wtxOld));
        vTimes.push_back(T + 250);
        ExpectSameTimes(wallet, "before the reload");
    }

    CWallet reloaded(WALLET_FILE);
    bool fFirstRun = false;
    ASSERT_EQ(reloaded.LoadWallet(fFirstRun), DB_LOAD_OK);
    {
        LOCK(reloaded.cs_wallet);
        ASSERT_EQ(reloaded.mapWallet.count(hashUnordered), 1u);
        EXPECT_NE(reloaded.mapWallet.at(hashUnordered).nOrderPos, -1);
    }
    ExpectSameTimes(reloaded, "after a load that renumbered");
}

// ---------------------------------------------------------------------------
// Transactions on a chain: merging, display times, spent flags, trust,
// balances, groupings and the rebroadcast

namespace {

using chaintest::CChainNode;

// A wallet without a file that holds the node's key and follows its chain.
class WalletChainTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    testutil::CStateGuard state; // options, maturity, the rebroadcast timer, the best block's time
    CChainNode node{CChainParams::REGTEST, "kovrel-walletchain"};
    CWallet wallet;
    CKey keyOther;
    CScript scriptOther;

    void SetUp() override
    {
        // A coinbase is mature at depth 4.
        nCoinbaseMaturity = 3;
        {
            LOCK(wallet.cs_wallet);
            ASSERT_TRUE(wallet.AddKeyPubKey(node.key, node.key.GetPubKey()));
        }
        keyOther.MakeNewKey(true);
        scriptOther.SetDestination(keyOther.GetPubKey().GetID());
        RegisterWallet(&wallet);
    }

    void TearDown() override
    {
        UnregisterWallet(&wallet);
        SetMockTime(0);
    }

    const CBlockIndex* Tip() const { return pindexBest; }

    // A transaction spending the outputs vFrom of the node's key, paying
    // vout, stamped one second after the tip, signed.
    CTransaction Spend(const std::vector<std::pair<CTransaction, unsigned int> >& vFrom,
                       const std::vector<CTxOut>& vout) const
    {
        CTransaction tx;
        tx.nTime = Tip()->nTime + 1;
        for (const auto& from : vFrom)
            tx.vin.push_back(CTxIn(from.first.GetHash(), from.second));
        tx.vout = vout;
        for (unsigned int i = 0; i < vFrom.size(); i++)
            EXPECT_TRUE(SignSignature(node.keystore, vFrom[i].first, tx, i));
        return tx;
    }

    // As the wallet commits a transaction of its own: the record with its
    // supporting transactions, then the memory pool.
    bool Commit(const CTransaction& tx)
    {
        LOCK(cs_main);
        CWalletTx wtx(&wallet, tx);
        wtx.fFromMe = true;
        {
            CTxDB txdb("r");
            wtx.AddSupportingTransactions(txdb);
        }
        if (!wallet.AddToWallet(wtx))
            return false;
        CTransaction txPool = tx;
        return AcceptToMemoryPool(mempool, txPool, false, nullptr);
    }

    static bool AcceptToPool(const CTransaction& tx)
    {
        LOCK(cs_main);
        CTransaction txPool = tx;
        return AcceptToMemoryPool(mempool, txPool, false, nullptr);
    }

    const CWalletTx& Wtx(const uint256& hash)
    {
        LOCK(wallet.cs_wallet);
        return wallet.mapWallet.at(hash);
    }

    bool Trusted(const uint256& hash)
    {
        LOCK2(cs_main, wallet.cs_wallet);
        return wallet.mapWallet.at(hash).IsTrusted();
    }

    // The balances as one vector: spendable, unconfirmed, immature.
    std::vector<int64_t> Balances() const
    {
        return {wallet.GetBalance(), wallet.GetUnconfirmedBalance(), wallet.GetImmatureBalance()};
    }

    // A bare transaction (not valid on the chain) paying vout, made
    // distinct by nSeed.
    static CTransaction Bare(unsigned int nSeed, const std::vector<CTxOut>& vout,
                             const std::vector<COutPoint>& vPrevout = {})
    {
        CTransaction tx;
        tx.nTime = 1500000000 + nSeed;
        if (vPrevout.empty())
            tx.vin.push_back(CTxIn(COutPoint(uint256(nSeed + 1000), 0)));
        for (const COutPoint& prevout : vPrevout)
            tx.vin.push_back(CTxIn(prevout));
        tx.vout = vout;
        return tx;
    }
};

} // namespace

// What a second copy of a known record may change: the block, the merkle
// branch, fFromMe (only to true) and spent flags (only to spent); the
// record's own fields stay.
TEST_F(WalletChainTest, MergeRules)
{
    const CTransaction tx = Bare(1, {CTxOut(5 * COIN, node.scriptPayKey), CTxOut(7 * COIN, node.scriptPayKey)});
    const uint256 hash = tx.GetHash();
    std::vector<CBlock> vBlocks = node.Extend(pindexGenesisBlock, 1);
    const uint256 hashBlock = vBlocks[0].GetHash();

    const struct {
        const char* name;
        std::function<void(CWalletTx&)> change; // made on a copy of the stored record
        bool fUpdated;
        std::function<bool(const CWalletTx&)> check; // on the stored record afterwards
    } cases[] = {
        {"the same copy", [](CWalletTx&) {}, false, [](const CWalletTx&) { return true; }},
        {"in a block",
         [&](CWalletTx& w) {
             w.hashBlock = hashBlock;
             w.nIndex = 1;
             w.vMerkleBranch = {uint256(77)};
         },
         true,
         [&](const CWalletTx& w) {
             return w.hashBlock == hashBlock && w.nIndex == 1 && w.vMerkleBranch == std::vector<uint256>{uint256(77)};
         }},
        {"no block and no index do not clear them",
         [](CWalletTx& w) {
             w.hashBlock = 0;
             w.nIndex = -1;
             w.vMerkleBranch.clear();
         },
         false, [&](const CWalletTx& w) { return w.hashBlock == hashBlock && w.nIndex == 1; }},
        {"from me", [](CWalletTx& w) { w.fFromMe = true; }, true, [](const CWalletTx& w) { return w.fFromMe; }},
        {"not from me does not clear it", [](CWalletTx& w) { w.fFromMe = false; }, false,
         [](const CWalletTx& w) { return w.fFromMe; }},
        // Spent flags come with copies outside a block (a copy in a block
        // would make the outputs unspent again, below).
        {"an output spent",
         [](CWalletTx& w) {
             w.hashBlock = 0;
             w.nIndex = -1;
             w.vfSpent = {0, 1};
         },
         true, [](const CWalletTx& w) { return !w.IsSpent(0) && w.IsSpent(1); }},
        {"unspent flags do not clear it",
         [](CWalletTx& w) {
             w.hashBlock = 0;
             w.nIndex = -1;
             w.vfSpent = {0, 0};
         },
         false, [](const CWalletTx& w) { return w.IsSpent(1); }},
        // A copy in a block makes the wallet's own outputs of the
        // transaction unspent again: their spends are marked anew as they
        // arrive in blocks in turn.
        {"a copy in its block", [](CWalletTx&) {}, false,
         [](const CWalletTx& w) { return !w.IsSpent(0) && !w.IsSpent(1); }},
        {"the record's own fields stay",
         [](CWalletTx& w) {
             w.mapValue["comment"] = "other";
             w.strFromAccount = "other";
             w.nTimeReceived = 1;
             w.nTimeSmart = 1;
             w.nOrderPos = 99;
             w.vOrderForm.push_back(std::make_pair(std::string("a"), std::string("b")));
             w.vtxPrev.push_back(CMerkleTx());
         },
         false,
         [](const CWalletTx& w) {
             return w.mapValue.at("comment") == "mine" && w.strFromAccount == "account" && w.nTimeReceived != 1 &&
                    w.nTimeSmart != 1 && w.nOrderPos != 99 && w.vOrderForm.empty() && w.vtxPrev.empty();
         }},
    };

    LOCK(cs_main);
    {
        CWalletTx wtx(&wallet, tx);
        wtx.mapValue["comment"] = "mine";
        wtx.strFromAccount = "account";
        ASSERT_TRUE(wallet.AddToWallet(wtx));
    }
    // (The block's coinbase pays the wallet too and came first.)
    const size_t nRecords = wallet.mapWallet.size();
    const int64_t nOrderPos = Wtx(hash).nOrderPos;
    EXPECT_EQ(wallet.nOrderPosNext, nOrderPos + 1);
    for (const auto& c : cases) {
        std::vector<std::pair<uint256, ChangeType> > vNotified;
        boost::signals2::scoped_connection conn = wallet.NotifyTransactionChanged.connect(
            [&](CWallet*, const uint256& h, ChangeType ct) { vNotified.push_back(std::make_pair(h, ct)); });
        CWalletTx wtxIn = Wtx(hash);
        c.change(wtxIn);
        testutil::CLogCapture log;
        EXPECT_TRUE(wallet.AddToWallet(wtxIn)) << c.name;
        const std::string strLog = log.Finish();
        const std::string strLine = "AddToWallet " + hash.ToString() + "  " + (c.fUpdated ? "update" : "") + "\n";
        EXPECT_NE(strLog.find(strLine), std::string::npos) << c.name << "\n" << strLog;
        EXPECT_TRUE(c.check(Wtx(hash))) << c.name;
        ASSERT_FALSE(vNotified.empty()) << c.name;
        EXPECT_EQ(vNotified.back(), std::make_pair(hash, CT_UPDATED)) << c.name;
        EXPECT_EQ(wallet.mapWallet.size(), nRecords) << c.name;
        EXPECT_EQ(Wtx(hash).nOrderPos, nOrderPos) << c.name;
        EXPECT_EQ(wallet.nOrderPosNext, nOrderPos + 1) << c.name;
    }
}

// The display time of a new transaction in a block: the block's time, held
// between the latest earlier entry and the receive time (or that entry, when
// it lies up to 5 minutes after the receive time); entries more than 5
// minutes after the receive time are passed over.
TEST_F(WalletChainTest, SmartTime)
{
    std::vector<CBlock> vBlocks = node.Extend(pindexGenesisBlock, 1);
    const uint256 hashBlock = vBlocks[0].GetHash();
    const int64_t B = vBlocks[0].nTime;

    const struct {
        const char* name;
        std::vector<int64_t> vEarlier; // receive times of earlier entries (offsets from B), in order
        int64_t nReceived;             // offset from B
        int64_t nExpected;             // offset from B
    } cases[] = {
        {"no earlier entry, block before receipt", {}, 1000, 0},
        {"block after receipt", {}, -100, -100},
        {"earlier entry after the block", {500}, 1000, 500},
        {"earlier entry before the block", {-500}, 1000, 0},
        {"entry up to 5 minutes after receipt", {1200}, 1000, 1200},
        {"entry beyond 5 minutes is passed over", {500, 1400}, 1000, 500},
        {"only entries beyond 5 minutes", {1400}, 1000, 0},
    };
    unsigned int nSeed = 10;
    for (const auto& c : cases) {
        LOCK2(cs_main, wallet.cs_wallet);
        wallet.mapWallet.clear();
        for (int64_t t : c.vEarlier) {
            SetMockTime(B + t);
            ASSERT_TRUE(wallet.AddToWallet(CWalletTx(&wallet, Bare(nSeed++, {CTxOut(COIN, scriptOther)}))));
        }
        SetMockTime(B + c.nReceived);
        CWalletTx wtx(&wallet, Bare(nSeed++, {CTxOut(COIN, scriptOther)}));
        wtx.hashBlock = hashBlock;
        wtx.nIndex = 0;
        ASSERT_TRUE(wallet.AddToWallet(wtx));
        const CWalletTx& stored = wallet.mapWallet.at(wtx.GetHash());
        EXPECT_EQ(int64_t(stored.nTimeReceived), B + c.nReceived) << c.name;
        EXPECT_EQ(int64_t(stored.nTimeSmart), B + c.nExpected) << c.name;
        EXPECT_EQ(stored.GetTxTime(), B + c.nExpected) << c.name;
    }

    // Without a block, or in a block the index lacks: the receive time.
    LOCK2(cs_main, wallet.cs_wallet);
    SetMockTime(B + 5000);
    CWalletTx wtx(&wallet, Bare(nSeed++, {CTxOut(COIN, scriptOther)}));
    wtx.hashBlock = uint256(12345);
    testutil::CLogCapture log;
    ASSERT_TRUE(wallet.AddToWallet(wtx));
    EXPECT_NE(log.Finish().find("AddToWallet() : found " + wtx.GetHash().ToString() + " in block " +
                                uint256(12345).ToString() + " not in index\n"),
              std::string::npos);
    EXPECT_EQ(int64_t(wallet.mapWallet.at(wtx.GetHash()).nTimeSmart), B + 5000);
}

// A coinstake that spent the wallet's coins leaves the main chain: those
// coins are the wallet's to spend again. Other disconnected transactions
// leave the flags alone.
TEST_F(WalletChainTest, SpentFlagsAcrossADisconnectedCoinstake)
{
    const CTransaction txFunds =
        Bare(1, {CTxOut(10 * COIN, node.scriptPayKey), CTxOut(10 * COIN, node.scriptPayKey), CTxOut(COIN, scriptOther)});
    LOCK(cs_main);
    ASSERT_TRUE(wallet.AddToWallet(CWalletTx(&wallet, txFunds)));
    const uint256 hashFunds = txFunds.GetHash();

    auto Coinstake = [&](unsigned int n, const CScript& scriptPay) {
        CTransaction tx = Bare(2 + n, {CTxOut(0, CScript()), CTxOut(11 * COIN, scriptPay)}, {COutPoint(hashFunds, n)});
        EXPECT_TRUE(tx.IsCoinStake());
        return tx;
    };
    const CTransaction stakeOurs = Coinstake(0, node.scriptPayKey);
    const CTransaction stakeOfOther = Coinstake(2, scriptOther);
    const CTransaction spendOrdinary = Bare(9, {CTxOut(9 * COIN, scriptOther)}, {COutPoint(hashFunds, 1)});
    const CBlock block; // not read on a disconnection

    for (const CTransaction* ptx : {&stakeOurs, &stakeOfOther, &spendOrdinary})
        wallet.SyncTransaction(*ptx, nullptr, true);
    EXPECT_TRUE(Wtx(hashFunds).IsSpent(0));
    EXPECT_TRUE(Wtx(hashFunds).IsSpent(1));
    EXPECT_FALSE(Wtx(hashFunds).IsSpent(2)) << "not the wallet's output";

    wallet.SyncTransaction(spendOrdinary, &block, false);
    wallet.SyncTransaction(stakeOfOther, &block, false);
    EXPECT_TRUE(Wtx(hashFunds).IsSpent(0));
    EXPECT_TRUE(Wtx(hashFunds).IsSpent(1));
    wallet.SyncTransaction(stakeOurs, &block, false);
    EXPECT_FALSE(Wtx(hashFunds).IsSpent(0));
    EXPECT_TRUE(Wtx(hashFunds).IsSpent(1));
    {
        LOCK(wallet.cs_wallet);
        EXPECT_EQ(Wtx(hashFunds).GetAvailableCredit(), 10 * COIN) << "the cached credit follows";
    }

    // A flag beyond the outputs is an error, not a read past the end.
    EXPECT_THROW(Wtx(hashFunds).IsSpent(3), std::runtime_error);
}

// Balances as coins are generated, mature, are spent and as blocks leave
// the main chain; FixSpentCoins brings the flags back to the index's view.
TEST_F(WalletChainTest, BalancesAfterReceiptSpendAndReorganisation)
{
    const std::vector<CBlock> v = node.Extend(pindexGenesisBlock, 5);
    EXPECT_EQ(wallet.mapWallet.size(), 5u);
    // Coinbases 1 and 2 are mature, 3 to 5 are not.
    EXPECT_EQ(Balances(), (std::vector<int64_t>{100 * COIN, 0, 150 * COIN}));
    EXPECT_EQ(wallet.GetNewMint(), 150 * COIN);
    EXPECT_EQ(wallet.GetStake(), 0);

    // Coinbase 1 pays 20 away with 29.99 back as change.
    const CTransaction spend =
        Spend({{v[0].vtx[0], 0}}, {CTxOut(20 * COIN, scriptOther), CTxOut(2999 * CENT, node.scriptPayKey)});
    ASSERT_TRUE(Commit(spend));
    EXPECT_TRUE(Wtx(v[0].vtx[0].GetHash()).IsSpent(0));
    EXPECT_EQ(Balances(), (std::vector<int64_t>{50 * COIN + 2999 * CENT, 0, 150 * COIN}));
    fConfChange = true;
    EXPECT_EQ(Balances(), (std::vector<int64_t>{50 * COIN, 2999 * CENT, 150 * COIN}));
    fConfChange = false;
    {
        LOCK2(cs_main, wallet.cs_wallet);
        const CWalletTx& wtx = wallet.mapWallet.at(spend.GetHash());
        EXPECT_EQ(wtx.GetDebit(), 50 * COIN);
        EXPECT_EQ(wtx.GetCredit(), 2999 * CENT);
        std::list<std::pair<CTxDestination, int64_t> > listReceived, listSent;
        int64_t nFee = 0;
        std::string strAccount;
        wtx.GetAmounts(listReceived, listSent, nFee, strAccount);
        EXPECT_EQ(nFee, COIN / 100);
        ASSERT_EQ(listSent.size(), 1u) << "change is neither sent nor received";
        EXPECT_TRUE(listSent.front().first == CTxDestination(keyOther.GetPubKey().GetID()));
        EXPECT_EQ(listSent.front().second, 20 * COIN);
        EXPECT_TRUE(listReceived.empty());
        int64_t nReceived = 0, nSent = 0;
        wtx.GetAccountAmounts("", nReceived, nSent, nFee);
        EXPECT_EQ(std::vector<int64_t>({nReceived, nSent, nFee}), (std::vector<int64_t>{0, 20 * COIN, COIN / 100}));
    }

    // The spend is mined in block 6: coinbase 3 matures too.
    CBlock b6 = node.MakeBlock(Tip(), {spend});
    ASSERT_TRUE(CChainNode::Process(b6));
    EXPECT_EQ(Balances(), (std::vector<int64_t>{100 * COIN + 2999 * CENT, 0, 150 * COIN}));
    {
        LOCK(cs_main);
        const std::map<CTxDestination, int64_t> balances = wallet.GetAddressBalances();
        ASSERT_EQ(balances.size(), 1u);
        EXPECT_TRUE(balances.begin()->first == CTxDestination(node.key.GetPubKey().GetID()));
        EXPECT_EQ(balances.begin()->second, 100 * COIN + 2999 * CENT);
    }

    // A longer branch from block 3, paying someone else, takes over: blocks
    // 4 to 6 and the spend leave the main chain. Below the checkpoints the
    // chain puts nothing back into the pool, but the wallet offers its
    // payment again, as start-up would.
    const CScript scriptSaved = node.scriptPayKey;
    node.scriptPayKey = scriptOther;
    node.Extend(CChainNode::Index(v[2]), 4, "other");
    node.scriptPayKey = scriptSaved;
    {
        LOCK(cs_main);
        ASSERT_EQ(nBestHeight, 7);
        EXPECT_TRUE(mempool.exists(spend.GetHash()));
    }
    // Coinbases 1 to 3 are mature; coinbase 1 is spent by the pooled
    // payment, whose change counts, and the check finds nothing to repair.
    EXPECT_EQ(Balances(), (std::vector<int64_t>{100 * COIN + 2999 * CENT, 0, 0}));

    int nMismatch = 0;
    int64_t nInQuestion = 0;
    wallet.FixSpentCoins(nMismatch, nInQuestion, true);
    EXPECT_EQ(nMismatch, 0);
    EXPECT_EQ(nInQuestion, 0);
    wallet.FixSpentCoins(nMismatch, nInQuestion);
    EXPECT_EQ(nMismatch, 0);
    EXPECT_EQ(Balances(), (std::vector<int64_t>{100 * COIN + 2999 * CENT, 0, 0}));
}

// An unconfirmed transaction is trusted when it is the wallet's own and so
// is every unconfirmed ancestor, judged through the wallet's own records by
// their depth now (vtxPrev plays no part, and carries no copy of a record
// the wallet holds); never with -confchange; never when it is someone
// else's.
TEST_F(WalletChainTest, TrustOfUnconfirmedTransactions)
{
    const std::vector<CBlock> v = node.Extend(pindexGenesisBlock, 4);
    // Coinbase 1 is mature.
    const CTransaction tx1 = Spend({{v[0].vtx[0], 0}}, {CTxOut(4999 * CENT, node.scriptPayKey)});
    ASSERT_TRUE(Commit(tx1));
    const CTransaction tx2 = Spend({{tx1, 0}}, {CTxOut(4998 * CENT, node.scriptPayKey)});
    ASSERT_TRUE(Commit(tx2));
    EXPECT_TRUE(Wtx(tx2.GetHash()).vtxPrev.empty()) << "tx1 and coinbase 1 are records of the wallet";

    EXPECT_TRUE(Trusted(tx1.GetHash()));
    EXPECT_TRUE(Trusted(tx2.GetHash()));
    EXPECT_EQ(wallet.GetBalance(), 4998 * CENT);
    fConfChange = true;
    EXPECT_FALSE(Trusted(tx1.GetHash()));
    EXPECT_FALSE(Trusted(tx2.GetHash()));
    // (Coinbases 2 to 4 are still maturing.)
    EXPECT_EQ(Balances(), (std::vector<int64_t>{0, 4998 * CENT, 150 * COIN}));
    fConfChange = false;

    // Copies in vtxPrev (as older files carry them) change nothing: a
    // stale copy of tx1 outside any block is not read.
    {
        LOCK(wallet.cs_wallet);
        wallet.mapWallet.at(tx2.GetHash()).vtxPrev.push_back(CMerkleTx(tx1));
    }
    EXPECT_TRUE(Trusted(tx2.GetHash()));

    // A payment from someone else, in the pool: unconfirmed, not trusted.
    CBlock bOther = node.MakeBlock(Tip(), {}, "other");
    bOther.vtx[0].vout[0].scriptPubKey = scriptOther;
    CChainNode::Solve(bOther);
    ASSERT_TRUE(CChainNode::Process(bOther));
    node.Extend(Tip(), 3);
    CBasicKeyStore keystoreOther;
    keystoreOther.AddKey(keyOther);
    CTransaction txIn;
    txIn.nTime = Tip()->nTime + 1;
    txIn.vin.push_back(CTxIn(bOther.vtx[0].GetHash(), 0));
    txIn.vout.push_back(CTxOut(7 * COIN, node.scriptPayKey));
    txIn.vout.push_back(CTxOut(4299 * CENT, scriptOther));
    ASSERT_TRUE(SignSignature(keystoreOther, bOther.vtx[0], txIn, 0));
    ASSERT_TRUE(AcceptToPool(txIn));
    EXPECT_FALSE(Trusted(txIn.GetHash()));
    EXPECT_EQ(wallet.GetUnconfirmedBalance(), 7 * COIN);

    // Out of the pool and out of the chain: not trusted either, nor is the
    // child that spends it.
    {
        LOCK(cs_main);
        mempool.remove(tx1);
    }
    EXPECT_FALSE(Trusted(tx1.GetHash()));
    EXPECT_FALSE(Trusted(tx2.GetHash()));
}

// Every descendant spends both outputs of its parent: a walk that does not
// remember what it has seen takes 2^40 steps here.
TEST_F(WalletChainTest, TrustOfDiamondAncestryIsLinear)
{
    const std::vector<CBlock> v = node.Extend(pindexGenesisBlock, 4);
    CTransaction tx = Spend({{v[0].vtx[0], 0}}, {CTxOut(24 * COIN, node.scriptPayKey), CTxOut(24 * COIN, node.scriptPayKey)});
    ASSERT_TRUE(AcceptToPool(tx));
    int64_t nValue = 24 * COIN;
    for (int i = 0; i < 40; i++) {
        nValue -= COIN / 100;
        tx = Spend({{tx, 0}, {tx, 1}}, {CTxOut(nValue, node.scriptPayKey), CTxOut(nValue, node.scriptPayKey)});
        ASSERT_TRUE(AcceptToPool(tx)) << i;
    }
    {
        LOCK(cs_main);
        CTxDB txdb("r");
        LOCK(wallet.cs_wallet);
        wallet.mapWallet.at(tx.GetHash()).AddSupportingTransactions(txdb);
        EXPECT_TRUE(wallet.mapWallet.at(tx.GetHash()).vtxPrev.empty()) << "every ancestor is the wallet's";
    }
    EXPECT_TRUE(Trusted(tx.GetHash()));
}

// Addresses spent together, with the change they got back, form one group;
// every other address of the wallet stands alone.
TEST_F(WalletChainTest, AddressGroupings)
{
    CKey k[4];
    CScript script[4];
    LOCK2(cs_main, wallet.cs_wallet);
    for (int i = 0; i < 4; i++) {
        k[i].MakeNewKey(true);
        ASSERT_TRUE(wallet.AddKeyPubKey(k[i], k[i].GetPubKey()));
        script[i].SetDestination(k[i].GetPubKey().GetID());
    }
    auto Dest = [&](int i) { return CTxDestination(k[i].GetPubKey().GetID()); };
    // Key 3 is labelled: an output to it is no change.
    ASSERT_FALSE(wallet.SetAddressBookName(Dest(3), "savings")) << "no file";

    const CTransaction txA = Bare(1, {CTxOut(5 * COIN, script[0])});
    const CTransaction txB = Bare(2, {CTxOut(5 * COIN, script[1])});
    const CTransaction txC = Bare(3, {CTxOut(COIN, script[3])});
    // Spends A and B; 6 to someone else, 3.9 back to key 2 (change) and 0.1
    // to key 3 (labelled).
    const CTransaction txSpend = Bare(4, {CTxOut(6 * COIN, scriptOther), CTxOut(39 * COIN / 10, script[2]),
                                          CTxOut(COIN / 10, script[3])},
                                      {COutPoint(txA.GetHash(), 0), COutPoint(txB.GetHash(), 0)});
    for (const CTransaction* ptx : {&txA, &txB, &txC, &txSpend})
        ASSERT_TRUE(wallet.AddToWallet(CWalletTx(&wallet, *ptx)));

    const std::set<std::set<CTxDestination> > expected{{Dest(0), Dest(1), Dest(2)}, {Dest(3)}};
    EXPECT_TRUE(wallet.GetAddressGroupings() == expected);

    // A second spend joining key 3 with key 2's change merges the groups.
    const CTransaction txJoin = Bare(5, {CTxOut(4 * COIN, scriptOther)},
                                     {COutPoint(txSpend.GetHash(), 1), COutPoint(txC.GetHash(), 0)});
    ASSERT_TRUE(wallet.AddToWallet(CWalletTx(&wallet, txJoin)));
    EXPECT_TRUE(wallet.GetAddressGroupings() ==
                (std::set<std::set<CTxDestination> >{{Dest(0), Dest(1), Dest(2), Dest(3)}}));
}

// The chain's rebroadcast request reaches the wallet, which hands what the
// transaction index lacks to the peers' inventory: forced at once, unforced
// only after the timer's first arming, after a new block and for
// transactions received 5 minutes before it.
TEST_F(WalletChainTest, RebroadcastReachesThePeers)
{
    const std::vector<CBlock> v = node.Extend(pindexGenesisBlock, 5);
    CNode* pnode = node.AddPeer();
    {
        LOCK(pnode->cs_filter);
        pnode->fRelayTxes = true;
    }
    auto Announced = [&]() {
        std::set<uint256> setHashes;
        LOCK(pnode->cs_inventory);
        for (const CInv& inv : pnode->vInventoryToSend)
            setHashes.insert(inv.hash);
        pnode->vInventoryToSend.clear();
        return setHashes;
    };

    const int64_t nNow = GetTime();
    SetMockTime(nNow);
    const CTransaction tx1 = Spend({{v[0].vtx[0], 0}}, {CTxOut(4999 * CENT, node.scriptPayKey)});
    ASSERT_TRUE(Commit(tx1));
    Announced();

    // Forced: every transaction the index lacks (not the confirmed
    // coinbases).
    ResendWalletTransactions(true);
    EXPECT_EQ(Announced(), std::set<uint256>{tx1.GetHash()});

    // Unforced: the first call arms the timer only.
    resendTimer = CResendTimer();
    ResendWalletTransactions(false);
    EXPECT_TRUE(Announced().empty());
    ASSERT_GE(resendTimer.nNextTime, nNow);
    ASSERT_LT(resendTimer.nNextTime, nNow + 1800);

    // Due, but the best block arrived less than 5 minutes after tx1.
    SetMockTime(nNow + 1800);
    nTimeBestReceived = nNow + 60;
    ResendWalletTransactions(false);
    EXPECT_TRUE(Announced().empty());
    EXPECT_EQ(resendTimer.nLastTime, nNow + 1800);

    // Due again, no block since the last pass: nothing.
    SetMockTime(nNow + 3600);
    ResendWalletTransactions(false);
    EXPECT_TRUE(Announced().empty());

    // A block 6 minutes after tx1 arrived: tx1 goes out.
    SetMockTime(nNow + 5400);
    nTimeBestReceived = nNow + 5400;
    ResendWalletTransactions(false);
    EXPECT_EQ(Announced(), std::set<uint256>{tx1.GetHash()});
}

// The unforced rebroadcast as the node reaches it: from the message
// thread's pass over the peers, with the peer handlers connected. The
// wallet's relay takes cs_wallet, the peer table and each peer's inventory
// lock, all of which come before a peer's send lock in the lock order: the
// pass must not run it under that lock (the sanitizer build's lock-order
// checker aborts when it does). It waits for a peer past "version" and for
// the end of the initial download, and then announces what is due.
TEST_F(WalletChainTest, TheMessageThreadRebroadcastsOutsideThePeersSendLock)
{
    const std::vector<CBlock> v = node.Extend(pindexGenesisBlock, 5);
    CNode* pnode = node.AddPeer();
    {
        LOCK(pnode->cs_filter);
        pnode->fRelayTxes = true;
    }
    auto Announced = [&](const uint256& hash) {
        LOCK(pnode->cs_inventory);
        const CInv inv(MSG_TX, hash);
        return pnode->setInventoryKnown.count(inv) != 0 ||
               std::any_of(pnode->vInventoryToSend.begin(), pnode->vInventoryToSend.end(),
                           [&](const CInv& queued) { return queued.type == inv.type && queued.hash == inv.hash; });
    };

    const int64_t nNow = GetTime();
    SetMockTime(nNow);
    const CTransaction tx1 = Spend({{v[0].vtx[0], 0}}, {CTxOut(4999 * CENT, node.scriptPayKey)});
    ASSERT_TRUE(Commit(tx1));
    {
        LOCK(pnode->cs_inventory);
        pnode->vInventoryToSend.clear();
    }

    // Due: the timer armed and passed, a block 6 minutes after tx1.
    resendTimer.nNextTime = nNow;
    resendTimer.nLastTime = 0;
    nTimeBestReceived = nNow + 360;
    // Out of the initial download: the chain at the checkpoints' estimate,
    // its tip seen a while ago.
    {
        LOCK(cs_main);
        nBestHeight = std::max(nBestHeight, Checkpoints::GetTotalBlocksEstimate());
    }
    SetMockTime(nNow + 400);
    IsInitialBlockDownload();
    SetMockTime(nNow + 420);
    ASSERT_FALSE(IsInitialBlockDownload());

    CNodeSignals& signals = GetNodeSignals();
    RegisterNodeSignals(signals);
    // Before the peer's "version": nothing, the timer untouched.
    MessageHandlerPass();
    EXPECT_EQ(resendTimer.nNextTime, nNow);
    EXPECT_FALSE(Announced(tx1.GetHash()));

    pnode->nVersion = PROTOCOL_VERSION;
    MessageHandlerPass();
    UnregisterNodeSignals(signals);
    EXPECT_EQ(resendTimer.nLastTime, nNow + 420);
    EXPECT_TRUE(Announced(tx1.GetHash()));
}

// ---------------------------------------------------------------------------
// Coin selection

namespace {

// Candidates for the selectors: records bound to a wallet without a file,
// each paying one output of a chosen value. A coin "from me" spends an
// output of a record in the wallet that pays one of its keys, so that its
// debit is positive. Nothing of the chain is read.
class CoinSelectionTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    testutil::CStateGuard state; // fDebug, fMinimizeCoinAge, the mock time
    CWallet wallet;
    std::list<CWalletTx> records; // stable addresses for the candidates
    std::vector<COutput> vCoins;
    uint256 hashFunding;

    static const unsigned int SPEND_TIME = 1600000000;

    void SetUp() override
    {
        CKey key;
        key.MakeNewKey(true);
        CScript scriptMine;
        scriptMine.SetDestination(key.GetPubKey().GetID());
        CTransaction funding;
        funding.nTime = 1500000000;
        funding.vin.push_back(CTxIn(COutPoint(uint256(1), 0)));
        funding.vout.push_back(CTxOut(COIN, scriptMine));
        hashFunding = funding.GetHash();
        LOCK(wallet.cs_wallet);
        ASSERT_TRUE(wallet.AddKeyPubKey(key, key.GetPubKey()));
        wallet.mapWallet[hashFunding] = CWalletTx(&wallet, funding);
    }

    // A candidate worth nValue, nDepth deep, stamped nTime.
    const COutput& Add(int64_t nValue, int nDepth = 6, unsigned int nTime = SPEND_TIME - 100, bool fFromMe = false)
    {
        CTransaction tx;
        tx.nTime = nTime;
        tx.vin.push_back(fFromMe ? CTxIn(COutPoint(hashFunding, 0))
                                 : CTxIn(COutPoint(uint256(1000 + records.size()), 0)));
        // A distinct transaction per candidate, whatever the value.
        tx.vout.push_back(CTxOut(nValue, CScript() << (int64)records.size()));
        records.push_back(CWalletTx(&wallet, tx));
        vCoins.push_back(COutput(&records.back(), 0, nDepth));
        return vCoins.back();
    }

    void AddAll(const std::vector<int64_t>& vValues)
    {
        for (int64_t nValue : vValues)
            Add(nValue);
    }

    struct CResult {
        bool fOk = false;
        int64_t nValue = 0;
        std::multiset<int64_t> values;
        CoinSet coins;
    };

    CResult Select(bool fByAge, int64_t nTarget, int nConfMine = 1, int nConfTheirs = 1,
                   unsigned int nSpendTime = SPEND_TIME)
    {
        CResult r;
        r.nValue = -1;
        LOCK(wallet.cs_wallet);
        r.fOk = fByAge ? wallet.SelectCoinsMinConfByCoinAge(nTarget, nSpendTime, nConfMine, nConfTheirs, vCoins,
                                                            r.coins, r.nValue)
                       : wallet.SelectCoinsMinConf(nTarget, nSpendTime, nConfMine, nConfTheirs, vCoins, r.coins,
                                                   r.nValue);
        for (const auto& coin : r.coins)
            r.values.insert(coin.first->vout[coin.second].nValue);
        return r;
    }
};

} // namespace

// The value selector: an exact coin, an exact sum of small coins, the best
// small subset unless it leaves less than a cent of change (or is not
// smaller than the larger coin), the smallest larger coin, and failure.
// Each case runs repeatedly: the order of candidates and the subset search
// are random.
TEST_F(CoinSelectionTest, ValueSelectorCases)
{
    const struct {
        const char* name;
        std::vector<int64_t> vValues;
        int64_t nTarget;
        bool fOk;
        std::multiset<int64_t> expected;
    } cases[] = {
        {"a coin equal to the target", {30000, 100000, 250000, 70000}, 100000, true, {100000}},
        {"small coins summing to the target", {40000, 60000, 300000}, 100000, true, {40000, 60000}},
        {"a subset short of a cent of change", {95000, 8000, 200000}, 100000, true, {200000}},
        {"a subset with a cent of change", {50000, 60000, 500000}, 100000, true, {50000, 60000}},
        {"small coins short of the target", {20000, 30000, 150000, 400000}, 100000, true, {150000}},
        {"the larger coin not above the subset", {80000, 70000, 110000}, 100000, true, {110000}},
        {"not enough", {20000, 30000}, 100000, false, {}},
        {"no coins", {}, 1, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vCoins.clear();
        AddAll(c.vValues);
        for (int i = 0; i < 20; i++) {
            const CResult r = Select(false, c.nTarget);
            ASSERT_EQ(r.fOk, c.fOk);
            if (!c.fOk)
                continue;
            ASSERT_EQ(r.values, c.expected);
            EXPECT_EQ(r.nValue, std::accumulate(c.expected.begin(), c.expected.end(), int64_t(0)));
        }
    }
}

// Confirmation tiers and spend times, for both selectors: a coin from this
// wallet needs nConfMine confirmations, any other nConfTheirs; a coin
// stamped after the spending transaction is never taken.
TEST_F(CoinSelectionTest, TiersAndTimes)
{
    const struct {
        const char* name;
        bool fFromMe;
        int nDepth;
        int nConfMine, nConfTheirs;
        unsigned int nTime;
        bool fOk;
    } cases[] = {
        {"theirs, 5 deep, first tier", false, 5, 1, 6, SPEND_TIME, false},
        {"theirs, 6 deep, first tier", false, 6, 1, 6, SPEND_TIME, true},
        {"theirs, 1 deep, second tier", false, 1, 1, 1, SPEND_TIME, true},
        {"theirs, unconfirmed, third tier", false, 0, 0, 1, SPEND_TIME, false},
        {"mine, 1 deep, first tier", true, 1, 1, 6, SPEND_TIME, true},
        {"mine, unconfirmed, second tier", true, 0, 1, 1, SPEND_TIME, false},
        {"mine, unconfirmed, third tier", true, 0, 0, 1, SPEND_TIME, true},
        {"stamped at the spend time", false, 6, 1, 1, SPEND_TIME, true},
        {"stamped after the spend time", false, 6, 1, 1, SPEND_TIME + 1, false},
    };
    for (bool fByAge : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fByAge ? " (by coin age)" : " (by value)"));
            vCoins.clear();
            Add(5 * CENT, c.nDepth, c.nTime, c.fFromMe);
            const CResult r = Select(fByAge, 5 * CENT, c.nConfMine, c.nConfTheirs);
            EXPECT_EQ(r.fOk, c.fOk);
            if (c.fOk) {
                EXPECT_EQ(r.nValue, 5 * CENT);
            }
        }
    }
}

// The coin-age selector on three coins: 30, 30 and 40 units, the 40 ten
// days old, the others one: target 60 spends the two young coins (a table
// of four rows and five columns on a divisor of 10), and the trace on
// standard error tells so.
TEST_F(CoinSelectionTest, CoinAgeWorkedExample)
{
    const int64_t nNow = 1700000000;
    SetMockTime(nNow);
    Add(30, 6, nNow - 86400);
    Add(40, 6, nNow - 10 * 86400);
    Add(30, 6, nNow - 86400);
    fDebug = true;
    testing::internal::CaptureStderr();
    const CResult r = Select(true, 60, 1, 1, nNow);
    const std::string strTrace = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.fOk);
    EXPECT_EQ(r.values, (std::multiset<int64_t>{30, 30}));
    EXPECT_EQ(r.nValue, 60);
    EXPECT_EQ(strTrace, "nGCD 10 denom 10 k 25\n"
                        "pick 1 value " + FormatMoney(30) + " normalized 3 cost 30\n"
                        "pick 0 value " + FormatMoney(30) + " normalized 3 cost 30\n"
                        "requested " + FormatMoney(60) + "\tnormalized 6\tgot " + FormatMoney(60) + "\tcost 60\n"
                        "M 4x5; vValue.size() = 3\n");

    // Silent without -debug.
    fDebug = false;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Select(true, 60, 1, 1, nNow).fOk);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// More of the coin-age selector: an exact sum, the cheapest (not the
// smallest) of the larger coins, many small coins bundled and left over,
// and failure.
TEST_F(CoinSelectionTest, CoinAgeCases)
{
    const int64_t nNow = 1700000000;
    SetMockTime(nNow);
    const int64_t nDay = 86400;

    // Small coins summing exactly to the target: all of them.
    Add(30000, 6, nNow - nDay);
    Add(30000, 6, nNow - 5 * nDay);
    CResult r = Select(true, 60000, 1, 1, nNow);
    ASSERT_TRUE(r.fOk);
    EXPECT_EQ(r.values, (std::multiset<int64_t>{30000, 30000}));
    EXPECT_EQ(r.nValue, 60000);

    // Only coins of at least target + CENT: the lowest coin age wins over
    // the smallest value.
    vCoins.clear();
    Add(500000, 6, nNow - 100 * nDay);
    Add(800000, 6, nNow - nDay);
    Add(900000, 6, nNow - 30 * nDay);
    r = Select(true, 100000, 1, 1, nNow);
    ASSERT_TRUE(r.fOk);
    EXPECT_EQ(r.values, std::multiset<int64_t>{800000});

    // A hundred coins of 1,000 units, coin i being i + 1 days old, target
    // 50,000: the divisor (100 x 50,000 / 25) exceeds every coin and the
    // whole sum, so there is no bundle and no table; the leftovers are
    // taken youngest first until the target is covered.
    vCoins.clear();
    for (int i = 0; i < 100; i++)
        Add(1000, 6, nNow - (i + 1) * nDay);
    r = Select(true, 50000, 1, 1, nNow);
    ASSERT_TRUE(r.fOk);
    EXPECT_EQ(r.nValue, 50000);
    ASSERT_EQ(r.coins.size(), 50u);
    for (const auto& coin : r.coins)
        EXPECT_GE(coin.first->nTime, nNow - 50 * nDay) << "one of the 50 youngest";

    // Not enough.
    vCoins.clear();
    Add(1000);
    Add(2000);
    EXPECT_FALSE(Select(true, 5000, 1, 1, nNow).fOk);
}

// On random coin sets, both selectors succeed exactly when the candidates
// cover the target, return candidates only, each once, and report their
// true sum.
TEST_F(CoinSelectionTest, RandomSetsAreCoveredWhenTheyCan)
{
    const int64_t nNow = 1700000000;
    SetMockTime(nNow);
    std::mt19937_64 rng(20261213);
    for (int nRound = 0; nRound < 150; nRound++) {
        vCoins.clear();
        const int nCoins = 1 + rng() % 40;
        int64_t nSum = 0;
        for (int i = 0; i < nCoins; i++) {
            // Mostly small coins, now and then a large one.
            const int64_t nValue = rng() % 8 == 0 ? 1 + rng() % (50 * COIN) : 1 + rng() % (2 * CENT);
            Add(nValue, 6, nNow - rng() % (200 * 86400));
            nSum += nValue;
        }
        const int64_t nTarget = 1 + rng() % (nSum + nSum / 4 + 1);
        for (bool fByAge : {false, true}) {
            SCOPED_TRACE(strprintf("round %d, %s, target %d of %d", nRound, fByAge ? "by age" : "by value", nTarget,
                                   nSum));
            const CResult r = Select(fByAge, nTarget, 1, 1, nNow);
            ASSERT_EQ(r.fOk, nSum >= nTarget);
            if (!r.fOk)
                continue;
            EXPECT_GE(r.nValue, nTarget);
            EXPECT_EQ(r.nValue, std::accumulate(r.values.begin(), r.values.end(), int64_t(0)));
            std::set<const CWalletTx*> setCandidates;
            for (const COutput& out : vCoins)
                setCandidates.insert(out.tx);
            for (const auto& coin : r.coins)
                EXPECT_TRUE(setCandidates.count(coin.first) && coin.second == 0);
        }
    }
}

namespace {

// A random source that reads one byte stream, however its callers size
// their reads: the bytes of a seeded generator, except where a test puts
// bytes of its own. Installed for a scope (the state guard puts the
// previous source back as well).
class CByteStream
{
public:
    explicit CByteStream(uint64_t nSeed, std::map<size_t, unsigned char> mapPutIn = {})
        : rng(nSeed), mapPut(std::move(mapPutIn)), prev(SetRandBytesFunc(&Read))
    {
        pCurrent = this;
    }
    ~CByteStream()
    {
        SetRandBytesFunc(prev);
        pCurrent = nullptr;
    }
    CByteStream(const CByteStream&) = delete;
    CByteStream& operator=(const CByteStream&) = delete;

    size_t Position() const { return nPos; }

private:
    std::mt19937_64 rng;
    std::map<size_t, unsigned char> mapPut;
    RandBytesFunc prev;
    size_t nPos = 0;
    static CByteStream* pCurrent;

    static int Read(unsigned char* buf, int num)
    {
        CByteStream& s = *pCurrent;
        for (int i = 0; i < num; i++, s.nPos++) {
            const unsigned char c = static_cast<unsigned char>(s.rng());
            const auto it = s.mapPut.find(s.nPos);
            buf[i] = it == s.mapPut.end() ? c : it->second;
        }
        return 1;
    }
};
CByteStream* CByteStream::pCurrent = nullptr;

// The 4 bytes of a word as GetRandBytes hands them to seed_insecure_rand.
std::map<size_t, unsigned char> WordAt(size_t nPos, uint32_t nWord)
{
    std::map<size_t, unsigned char> m;
    for (int i = 0; i < 4; i++)
        m[nPos + i] = static_cast<unsigned char>(nWord >> (8 * i));
    return m;
}

} // namespace

// For the same bytes of the random source, the value selector takes the
// same coins as the plain version of it (walletref: every trial of the
// subset search tosses every coin, the shuffle reads 8 bytes a draw), reads
// exactly as many bytes, and leaves the fast generator in the same state;
// on random wallets of every shape the search meets (equal coins, a few
// repeated values, spread values, coins tiny beside the target, large coins
// beside small ones, unconfirmed ones of its own), random targets (exact
// sums and single coins among them) and tiers, and with seed words at and
// above the generator's moduli, which take the first draws their own way.
TEST_F(CoinSelectionTest, SameCoinsAsThePlainSearchForTheSameRandomBytes)
{
    const int64_t nNow = 1700000000;
    SetMockTime(nNow);
    std::mt19937_64 rng(20260514);
    // Seed words of Rz (A = 36969, M = 0x9068FFFF) and Rw (A = 18000,
    // M = 0x464FFFFF): above M with the low half all ones (the word stays at
    // or above M for a step), just above and below M, the smallest.
    const uint32_t vRz[] = {0xFFFFFFFFu, 0x9069FFFFu, 0x90690000u, 0x9068FFFEu, 1u};
    const uint32_t vRw[] = {0xFFFFFFFFu, 0x4650FFFFu, 0x46500000u, 0x464FFFFEu, 1u};
    int nSearched = 0;
    for (int nRound = 0; nRound < 160; nRound++) {
        vCoins.clear();
        records.clear();
        const int nShape = nRound % 6;
        const int nCoins = nRound == 159 ? 5000 : nRound % 40 == 39 ? 1500 : int(rng() % (nShape == 0 ? 400 : 120));
        std::vector<int64_t> vDistinct;
        for (int i = 0; i < 4; i++)
            vDistinct.push_back(1 + rng() % (3 * CENT));
        int64_t nSum = 0;
        for (int i = 0; i < nCoins; i++) {
            int64_t nValue = 0;
            switch (nShape) {
            case 0: nValue = COIN; break;
            case 1: nValue = vDistinct[rng() % vDistinct.size()]; break;
            case 2: nValue = 1 + rng() % (2 * CENT); break;
            case 3: nValue = 1 + rng() % 100; break;
            case 4: nValue = rng() % 6 == 0 ? 1 + rng() % (20 * COIN) : 1 + rng() % CENT; break;
            default: nValue = 1 + rng() % (5 * COIN); break;
            }
            const int nDepth = nShape == 5 ? int(rng() % 8) : 6;
            Add(nValue, nDepth, (unsigned int)(nNow - 1000), nShape == 5 && rng() % 2);
            nSum += nValue;
        }
        int64_t nTarget = 1 + rng() % (nSum + nSum / 5 + 1);
        if (nCoins > 0 && rng() % 8 == 0)
            nTarget = vCoins[rng() % nCoins].Value(); // a coin equal to it, maybe more
        static const int tiers[][2] = {{1, 6}, {1, 1}, {0, 1}};
        const int nTier = nShape == 5 ? int(rng() % 3) : 0;

        // Now and then a draw of the shuffle is rejected (8 bytes of ones
        // are never below the largest multiple of the range: the draw takes
        // the next 8 bytes), across the shuffle's blocks of 4,096 draws in
        // the largest wallet; and the seed of the first search (after the
        // shuffle's 8 bytes per draw) is one of the edge words.
        std::map<size_t, unsigned char> mapPut;
        size_t nDraws = nCoins > 0 ? size_t(nCoins - 1) : 0;
        std::set<size_t> vRejected; // 8-byte pieces of the stream
        if (nRound == 159)
            vRejected = {4094, 4095, 4096, 4099};
        else if (nDraws > 0 && nRound % 5 == 1)
            vRejected = {size_t(rng() % nDraws), nDraws - 1};
        for (size_t k : vRejected)
            for (int i = 0; i < 8; i++)
                mapPut[8 * k + i] = 0xFF;
        nDraws += vRejected.size();
        if (nCoins > 0 && nRound % 3 == 0) {
            for (const auto& b : WordAt(8 * nDraws, vRz[(nRound / 3) % 5]))
                mapPut[b.first] = b.second;
            for (const auto& b : WordAt(8 * nDraws + 4, vRw[(nRound / 15) % 5]))
                mapPut[b.first] = b.second;
        }
        const uint64_t nStreamSeed = rng();
        SCOPED_TRACE(strprintf("round %d: %d coins of shape %d, target %d of %d, tier %d", nRound, nCoins, nShape,
                               nTarget, nSum, nTier));

        struct CRun {
            bool fOk = false;
            CoinSet coins;
            int64_t nValue = 0;
            uint32_t nRz = 0, nRw = 0;
            size_t nBytes = 0;
        } expected, actual;
        {
            CByteStream stream(nStreamSeed, mapPut);
            LOCK(wallet.cs_wallet);
            expected.fOk = walletref::SelectCoinsMinConf(nTarget, nNow, tiers[nTier][0], tiers[nTier][1], vCoins,
                                                         expected.coins, expected.nValue);
            expected.nRz = insecure_rand_Rz;
            expected.nRw = insecure_rand_Rw;
            expected.nBytes = stream.Position();
        }
        {
            CByteStream stream(nStreamSeed, mapPut);
            LOCK(wallet.cs_wallet);
            actual.fOk = wallet.SelectCoinsMinConf(nTarget, nNow, tiers[nTier][0], tiers[nTier][1], vCoins,
                                                   actual.coins, actual.nValue);
            actual.nRz = insecure_rand_Rz;
            actual.nRw = insecure_rand_Rw;
            actual.nBytes = stream.Position();
        }
        ASSERT_EQ(actual.fOk, expected.fOk);
        ASSERT_EQ(actual.nValue, expected.nValue);
        ASSERT_TRUE(actual.coins == expected.coins);
        ASSERT_EQ(actual.nBytes, expected.nBytes);
        ASSERT_EQ(actual.nRz, expected.nRz);
        ASSERT_EQ(actual.nRw, expected.nRw);
        // The search ran when seeding read bytes beyond the shuffle's.
        if (nCoins > 0 && expected.nBytes > 8 * nDraws)
            nSearched++;
    }
    // Most rounds reached the subset search, the part that changed.
    EXPECT_GT(nSearched, 80);
}

TEST(WalletGcdTest, Table)
{
    const int64_t cases[][3] = {{10, 4, 2}, {4, 10, 2}, {7, 0, 7}, {0, 7, 7}, {30, 30, 30}, {17, 5, 1},
                                {MAX_MONEY, COIN, COIN}};
    for (const auto& c : cases)
        EXPECT_EQ(gcd(c[0], c[1]), c[2]) << c[0] << ", " << c[1];
}

// ---------------------------------------------------------------------------
// Creating and sending transactions

namespace {

// A file-backed wallet (key pool of 3, kept full) holding the chain's paying key,
// following a chain of five blocks whose coinbases pay it 50 each; with
// maturity 3 the first two are spendable (100 in all).
class WalletSendTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    rpctest::CRPCWalletNode wnode;
    CWallet& wallet = *wnode.pwallet;
    std::vector<CBlock> vBlocks;
    CScript scriptOther;

    void SetUp() override
    {
        nCoinbaseMaturity = 3;
        nTransactionFee = 1000;
        {
            LOCK(wallet.cs_wallet);
            ASSERT_TRUE(wallet.AddKeyPubKey(wnode.node.key, wnode.node.key.GetPubKey()));
        }
        // A full pool: a reservation takes a key without topping up first.
        ASSERT_TRUE(wallet.TopUpKeyPool());
        RegisterWallet(&wallet);
        vBlocks = wnode.node.Extend(pindexGenesisBlock, 5);
        scriptOther.SetDestination(CKeyID(uint160(77)));
    }

    void TearDown() override { UnregisterAllWallets(); }

    uint256 Coinbase(int nHeight) const { return vBlocks[nHeight - 1].vtx[0].GetHash(); }

    size_t PoolSize()
    {
        LOCK(wallet.cs_wallet);
        return wallet.setKeyPool.size();
    }
    size_t WalletSize()
    {
        LOCK(wallet.cs_wallet);
        return wallet.mapWallet.size();
    }
    bool Spent(const uint256& hash, unsigned int n)
    {
        LOCK(wallet.cs_wallet);
        return wallet.mapWallet.at(hash).IsSpent(n);
    }

    // What the inputs of tx take from the wallet's records.
    int64_t ValueIn(const CTransaction& tx)
    {
        LOCK(wallet.cs_wallet);
        int64_t nValue = 0;
        for (const CTxIn& txin : tx.vin)
            nValue += wallet.mapWallet.at(txin.prevout.hash).vout[txin.prevout.n].nValue;
        return nValue;
    }

    static unsigned int Size(const CTransaction& tx)
    {
        return ::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION);
    }

    bool Create(const std::vector<std::pair<CScript, int64_t> >& vecSend, CWalletTx& wtx, int64_t& nFee,
                const std::string& strComment = "", const CCoinControl* coinControl = nullptr)
    {
        CReserveKey reservekey(&wallet);
        return wallet.CreateTransaction(vecSend, wtx, reservekey, nFee, strComment, coinControl);
    }

    void ExpectEachRecordOnceAndOneFlush(bool fThroughPool);
};

} // namespace

// The spendable outputs: mature, unspent, ours, at least -mininput, and
// only the selected ones under a coin control.
TEST_F(WalletSendTest, AvailableCoins)
{
    std::vector<COutput> vCoins;
    auto Listed = [&]() {
        std::set<uint256> setHashes;
        for (const COutput& out : vCoins)
            setHashes.insert(out.tx->GetHash());
        return setHashes;
    };
    wallet.AvailableCoins(vCoins);
    EXPECT_EQ(Listed(), (std::set<uint256>{Coinbase(1), Coinbase(2)})) << "coinbases 3 to 5 are immature";
    for (const COutput& out : vCoins)
        EXPECT_GE(out.nDepth, 4);

    nMinimumInputValue = 50 * COIN + 1;
    wallet.AvailableCoins(vCoins);
    EXPECT_TRUE(vCoins.empty());
    nMinimumInputValue = 50 * COIN;
    wallet.AvailableCoins(vCoins);
    EXPECT_EQ(vCoins.size(), 2u);

    CCoinControl control;
    control.Select(COutPoint(Coinbase(2), 0));
    control.Select(COutPoint(Coinbase(4), 0)); // immature: still not listed
    wallet.AvailableCoins(vCoins, true, &control);
    EXPECT_EQ(Listed(), std::set<uint256>{Coinbase(2)});

    // A coin marked spent is gone.
    {
        LOCK(wallet.cs_wallet);
        wallet.mapWallet.at(Coinbase(1)).MarkSpent(0);
    }
    wallet.AvailableCoins(vCoins);
    EXPECT_EQ(Listed(), std::set<uint256>{Coinbase(2)});
}

// Refused before anything is selected or reserved: an empty list, an
// amount that is not positive or above the money range (even when the
// total looks fine), a total above the range; and amounts the coins do not
// cover. Nothing of the wallet changes.
TEST_F(WalletSendTest, CreateTransactionRefusals)
{
    const struct {
        const char* name;
        std::vector<int64_t> vAmounts;
    } cases[] = {
        {"no recipient", {}},
        {"a negative amount in a positive total", {-1 * COIN, 5 * COIN}},
        {"a zero amount", {0}},
        {"an amount above the money range", {MAX_MONEY + 1}},
        {"a total above the money range", {MAX_MONEY, 1}},
        {"a total that would wrap", {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()}},
        {"more than the coins", {100 * COIN}},
    };
    const size_t nPool = PoolSize(), nRecords = WalletSize();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<CScript, int64_t> > vecSend;
        for (int64_t nAmount : c.vAmounts)
            vecSend.push_back(std::make_pair(scriptOther, nAmount));
        CWalletTx wtx;
        int64_t nFee = -1;
        EXPECT_FALSE(Create(vecSend, wtx, nFee));
        EXPECT_EQ(PoolSize(), nPool);
        EXPECT_EQ(WalletSize(), nRecords);
    }
    EXPECT_EQ(wallet.GetBalance(), 100 * COIN);
}

// A payment as built: outputs in order with the change, inputs with
// sequence 0xFFFFFFFE, the comment cut at 140 characters, lock time 0
// during initial block download; committed, it is stored, its coins are
// spent, the change key leaves the pool and the pool takes it.
TEST_F(WalletSendTest, PaymentIsBuiltAndCommitted)
{
    const size_t nPool = PoolSize();
    CWalletTx wtx;
    int64_t nFee = 0;
    CReserveKey reservekey(&wallet);
    const std::string strLong(200, 'c');
    ASSERT_TRUE(wallet.CreateTransaction(scriptOther, 10 * COIN, wtx, reservekey, nFee, strLong));

    EXPECT_EQ(wtx.strTxComment, strLong.substr(0, 140));
    EXPECT_EQ(wtx.nLockTime, 0u);
    EXPECT_TRUE(wtx.fFromMe);
    EXPECT_TRUE(wtx.fTimeReceivedIsTxTime);
    EXPECT_EQ(wtx.pwallet, &wallet);
    ASSERT_EQ(wtx.vin.size(), 1u);
    for (const CTxIn& txin : wtx.vin)
        EXPECT_EQ(txin.nSequence, 0xFFFFFFFEu);
    ASSERT_EQ(wtx.vout.size(), 2u);
    const int nPay = wtx.vout[0].scriptPubKey == scriptOther ? 0 : 1;
    EXPECT_EQ(wtx.vout[nPay].scriptPubKey, scriptOther);
    EXPECT_EQ(wtx.vout[nPay].nValue, 10 * COIN);
    const CTxOut& change = wtx.vout[1 - nPay];
    EXPECT_TRUE(wallet.IsChange(change));
    EXPECT_EQ(nFee, 1000);
    EXPECT_EQ(change.nValue, ValueIn(wtx) - 10 * COIN - nFee);
    EXPECT_EQ(WalletSize(), 5u) << "nothing stored before the commit";

    const uint256 hashSpent = wtx.vin[0].prevout.hash;
    ASSERT_TRUE(wallet.CommitTransaction(wtx, reservekey));
    EXPECT_EQ(WalletSize(), 6u);
    EXPECT_TRUE(Spent(hashSpent, 0));
    {
        LOCK2(cs_main, wallet.cs_wallet);
        EXPECT_TRUE(mempool.exists(wtx.GetHash()));
        EXPECT_EQ(wallet.mapRequestCount.at(wtx.GetHash()), 0);
    }
    // The change key is kept: a later reservation tops the pool up again.
    EXPECT_EQ(PoolSize(), nPool - 1);
    EXPECT_EQ(wallet.GetBalance(), 90 * COIN - nFee) << "the change is trusted";

    // A short comment stays whole.
    CWalletTx wtx2;
    ASSERT_TRUE(Create({{scriptOther, COIN}}, wtx2, nFee, "short"));
    EXPECT_EQ(wtx2.strTxComment, "short");
}

// The fee is the larger of nTransactionFee and the minimum fee for each
// started 1,000 bytes of the transaction, found by passes that raise it,
// and it is exactly what the inputs leave over.
TEST_F(WalletSendTest, FeeFollowsTheSizeInSteps)
{
    const struct {
        int64_t nPerKilobyte;
        int nRecipients;
    } cases[] = {{1000, 1}, {1000, 40}, {0, 1}, {0, 40}, {50000, 1}, {50000, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strprintf("fee %d, %d recipients", c.nPerKilobyte, c.nRecipients));
        nTransactionFee = c.nPerKilobyte;
        std::vector<std::pair<CScript, int64_t> > vecSend;
        for (int i = 0; i < c.nRecipients; i++) {
            CScript script;
            script.SetDestination(CKeyID(uint160(1000 + i)));
            vecSend.push_back(std::make_pair(script, COIN / 10));
        }
        CWalletTx wtx;
        int64_t nFee = 0;
        ASSERT_TRUE(Create(vecSend, wtx, nFee));
        const unsigned int nBytes = Size(wtx);
        if (c.nRecipients > 1) {
            EXPECT_GE(nBytes, 1000u) << "the fee takes its second step";
        }
        const int64_t nSteps = 1 + nBytes / 1000;
        EXPECT_EQ(nFee, std::max(c.nPerKilobyte, int64_t(1000)) * nSteps);
        int64_t nValueOut = 0;
        for (const CTxOut& txout : wtx.vout)
            nValueOut += txout.nValue;
        EXPECT_EQ(ValueIn(wtx) - nValueOut, nFee);
    }
}

// Every pass of the fee loop signs its draft to learn its size, but only
// the pass kept is verified: a key record that signs what its public key
// does not accept fails the payment whether the first pass is kept (one
// recipient) or a later one (forty, a second fee step), with the draft
// signed and nothing reserved or stored.
TEST_F(WalletSendTest, ASignatureThatDoesNotVerifyFailsThePaymentAtAnyPass)
{
    const struct {
        const char* name;
        int nRecipients;
    } cases[] = {{"the first pass kept", 1}, {"a later pass kept", 40}};
    auto Recipients = [](int n) {
        std::vector<std::pair<CScript, int64_t> > vecSend;
        for (int i = 0; i < n; i++) {
            CScript script;
            script.SetDestination(CKeyID(uint160(1000 + i)));
            vecSend.push_back(std::make_pair(script, COIN / 10));
        }
        return vecSend;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWalletTx wtx;
        int64_t nFee = 0;
        ASSERT_TRUE(Create(Recipients(c.nRecipients), wtx, nFee)) << "payable with the right key";
        EXPECT_EQ(nFee > 1000, c.nRecipients > 1) << "the fee took a second step";
    }

    // The coins' key now maps to another secret, as a corrupt record would.
    CKey wrong;
    wrong.MakeNewKey(true);
    {
        LOCK(wallet.cs_wallet);
        ASSERT_TRUE(wallet.CCryptoKeyStore::AddKeyPubKey(wrong, wnode.node.key.GetPubKey()));
    }
    const size_t nPool = PoolSize(), nRecords = WalletSize();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWalletTx wtx;
        int64_t nFee = 0;
        EXPECT_FALSE(Create(Recipients(c.nRecipients), wtx, nFee));
        ASSERT_FALSE(wtx.vin.empty());
        for (const CTxIn& txin : wtx.vin)
            EXPECT_FALSE(txin.scriptSig.empty()) << "signed, and refused by the verification";
        EXPECT_EQ(nFee > 1000, c.nRecipients > 1);
        EXPECT_EQ(PoolSize(), nPool);
        EXPECT_EQ(WalletSize(), nRecords);
    }
}

// A payment of many inputs is signed and verified on the payment workers:
// every input of one whose keys are sound verifies and the pool takes it;
// one input among many whose key record signs what its public key does not
// accept fails the payment, wherever that input lands, with every other
// input signed and sound.
TEST_F(WalletSendTest, ManyInputsAreEachSignedAndEachVerified)
{
    CKey keyOther, keyWrong;
    keyOther.MakeNewKey(true);
    keyWrong.MakeNewKey(true);
    CScript scriptPayWrong;
    scriptPayWrong.SetDestination(keyOther.GetPubKey().GetID());
    {
        // The wallet maps keyOther's id to another secret.
        LOCK(wallet.cs_wallet);
        ASSERT_TRUE(wallet.CCryptoKeyStore::AddKeyPubKey(keyWrong, keyOther.GetPubKey()));
    }
    // Heights 6, 17 and 28 pay the wrongly kept key, the others up to 32 the
    // wallet's own; with maturity 3 every coinbase up to 29 is spendable.
    const std::set<int> setBadHeights{6, 17, 28};
    const CScript scriptPayKey = wnode.node.scriptPayKey;
    for (int nHeight = 6; nHeight <= 32; nHeight++) {
        wnode.node.scriptPayKey = setBadHeights.count(nHeight) ? scriptPayWrong : scriptPayKey;
        vBlocks.push_back(wnode.node.Extend(wnode.node.Index(vBlocks.back()), 1)[0]);
    }
    wnode.node.scriptPayKey = scriptPayKey;

    // Which inputs of tx verify, by the interpreter, against the chain's coins.
    auto Verified = [&](const CTransaction& tx) {
        std::vector<bool> vOk;
        for (unsigned int i = 0; i < tx.vin.size(); i++) {
            const CBlock* pblock = nullptr;
            for (const CBlock& block : vBlocks)
                if (block.vtx[0].GetHash() == tx.vin[i].prevout.hash)
                    pblock = &block;
            EXPECT_NE(pblock, nullptr);
            vOk.push_back(pblock && VerifySignature(pblock->vtx[0], tx, i,
                                                    STANDARD_SCRIPT_VERIFY_FLAGS | SCRIPT_VERIFY_NOCACHE, 0));
        }
        return vOk;
    };

    {
        SCOPED_TRACE("every key sound: twelve coins of heights 1 to 13");
        CCoinControl good;
        for (int nHeight = 1; nHeight <= 13; nHeight++)
            if (!setBadHeights.count(nHeight))
                good.Select(COutPoint(Coinbase(nHeight), 0));
        CWalletTx wtx;
        int64_t nFee = 0;
        CReserveKey reservekey(&wallet);
        ASSERT_TRUE(wallet.CreateTransaction(scriptOther, 500 * COIN, wtx, reservekey, nFee, "", &good));
        ASSERT_EQ(wtx.vin.size(), 12u);
        EXPECT_GT(nFee, 1000) << "a later pass was kept";
        EXPECT_EQ(Verified(wtx), std::vector<bool>(12, true));
        ASSERT_TRUE(wallet.CommitTransaction(wtx, reservekey));
        LOCK(cs_main);
        EXPECT_TRUE(mempool.exists(wtx.GetHash()));
    }

    // Thirteen sound coins (heights 14 to 27 but 17) and one badly kept one,
    // each bad one in turn; the inputs' order (the selection's) decides
    // where it lands.
    std::set<size_t> setBadPositions;
    const size_t nRecords = WalletSize();
    for (int nBadHeight : setBadHeights) {
        SCOPED_TRACE(strprintf("the coin of height %d signed with the wrong key", nBadHeight));
        CCoinControl withBad;
        for (int nHeight = 14; nHeight <= 27; nHeight++)
            if (!setBadHeights.count(nHeight))
                withBad.Select(COutPoint(Coinbase(nHeight), 0));
        const COutPoint bad(Coinbase(nBadHeight), 0);
        withBad.Select(bad);
        CWalletTx wtx;
        int64_t nFee = 0;
        EXPECT_FALSE(Create({{scriptOther, 600 * COIN}}, wtx, nFee, "", &withBad));
        ASSERT_EQ(wtx.vin.size(), 14u);
        const std::vector<bool> vOk = Verified(wtx);
        for (unsigned int i = 0; i < wtx.vin.size(); i++) {
            EXPECT_FALSE(wtx.vin[i].scriptSig.empty()) << i;
            EXPECT_EQ(vOk[i], wtx.vin[i].prevout != bad) << i;
            if (wtx.vin[i].prevout == bad)
                setBadPositions.insert(i);
        }
        EXPECT_EQ(WalletSize(), nRecords);
    }
    // Not always first: a check of the first input alone would pass too.
    ASSERT_FALSE(setBadPositions.empty());
    EXPECT_GT(*setBadPositions.rbegin(), 0u) << "the bad input landed first every time";
}

// A key-hash payment pushes, for each input, the public key the wallet
// holds for the coin's key: that of its record, never one derived again
// from the secret. A "key" record whose public key is not its secret's,
// with a check hash that matches its bytes (which spares the derivation at
// load), loads as before; the wallet then pushes the record's public key,
// which refuses the secret's signature, so a payment from a coin of that
// key fails its verification: nothing is reserved, stored or sent.
TEST_F(WalletSendTest, APaymentPushesTheStoredPublicKeys)
{
    // The public key pushed by each input of tx.
    auto Pushed = [](const CTransaction& tx) {
        std::vector<valtype> vPushed;
        for (const CTxIn& txin : tx.vin) {
            std::vector<valtype> vItems;
            CScript::const_iterator pc = txin.scriptSig.begin();
            opcodetype op;
            valtype item;
            while (txin.scriptSig.GetOp(pc, op, item))
                vItems.push_back(item);
            EXPECT_EQ(vItems.size(), 2u);
            vPushed.push_back(vItems.empty() ? valtype() : vItems.back());
        }
        return vPushed;
    };
    const CPubKey pubOwn = wnode.node.key.GetPubKey();
    {
        CWalletTx wtx;
        int64_t nFee = 0;
        ASSERT_TRUE(Create({{scriptOther, 60 * COIN}}, wtx, nFee)) << "two key-hash coins";
        ASSERT_EQ(wtx.vin.size(), 2u);
        EXPECT_EQ(Pushed(wtx), std::vector<valtype>(2, valtype(pubOwn.begin(), pubOwn.end())));
    }

    // The record as a file holds it: keyOther's public key, keyWrong's
    // secret, and the hash of those very bytes.
    const CKey keyOther = FixedKey(71), keyWrong = FixedKey(72);
    const CPubKey pubOther = keyOther.GetPubKey();
    const CPrivKey privWrong = keyWrong.GetPrivKey();
    CDataStream ssKey(SER_DISK, CLIENT_VERSION), ssValue(SER_DISK, CLIENT_VERSION);
    ssKey << std::string("key") << pubOther;
    ssValue << privWrong << Hash(pubOther.begin(), pubOther.end(), privWrong.begin(), privWrong.end());
    CWalletRecord rec;
    std::string strErr;
    ASSERT_TRUE(DecodeWalletRecord(ssKey, ssValue, rec, strErr)) << strErr;
    ASSERT_TRUE(wallet.LoadKey(rec.key, rec.vchPubKey));
    CPubKey pubHeld;
    ASSERT_TRUE(wallet.GetPubKey(pubOther.GetID(), pubHeld));
    EXPECT_EQ(pubHeld, pubOther);

    // A coin of that key, the only one spent.
    const CScript scriptPayKey = wnode.node.scriptPayKey;
    wnode.node.scriptPayKey.SetDestination(pubOther.GetID());
    vBlocks.push_back(wnode.node.Extend(wnode.node.Index(vBlocks.back()), 1)[0]);
    wnode.node.scriptPayKey = scriptPayKey;
    for (const CBlock& block : wnode.node.Extend(wnode.node.Index(vBlocks.back()), 4)) // to maturity
        vBlocks.push_back(block);
    CCoinControl control;
    control.Select(COutPoint(Coinbase(6), 0));
    const size_t nPool = PoolSize(), nRecords = WalletSize();
    CWalletTx wtx;
    int64_t nFee = 0;
    EXPECT_FALSE(Create({{scriptOther, 10 * COIN}}, wtx, nFee, "", &control));
    ASSERT_EQ(wtx.vin.size(), 1u);
    EXPECT_EQ(Pushed(wtx), std::vector<valtype>(1, valtype(pubOther.begin(), pubOther.end())));
    EXPECT_EQ(PoolSize(), nPool);
    EXPECT_EQ(WalletSize(), nRecords);
}

// The pool's acceptance of a payment the wallet made takes the spent
// transactions from the wallet's records instead of the block files, and
// still asks the chain's index whether each output is unspent: a payment
// whose coin's bytes in the block file were spoiled is taken (the plain
// acceptance, which reads them, refuses it), one whose coin a block spent
// meanwhile is refused.
TEST_F(WalletSendTest, ThePoolTakesAPaymentsCoinsFromTheWallet)
{
    CCoinControl first, second;
    first.Select(COutPoint(Coinbase(1), 0));
    second.Select(COutPoint(Coinbase(2), 0));
    CWalletTx wtx1, wtx2;
    int64_t nFee = 0;
    ASSERT_TRUE(Create({{scriptOther, 10 * COIN}}, wtx1, nFee, "", &first));
    ASSERT_TRUE(Create({{scriptOther, 10 * COIN}}, wtx2, nFee, "", &second));

    // The time field of coinbase 1 in its block file.
    CTxIndex txindex;
    ASSERT_TRUE(CTxDB("r").ReadTxIndex(Coinbase(1), txindex));
    FILE* file = OpenBlockFile(txindex.pos.nFile, txindex.pos.nTxPos + 4, "rb+");
    ASSERT_NE(file, nullptr);
    const unsigned char zeros[4] = {0, 0, 0, 0};
    ASSERT_EQ(fwrite(zeros, 1, sizeof(zeros), file), sizeof(zeros));
    ASSERT_EQ(fclose(file), 0);
    CTransaction read;
    ASSERT_TRUE(read.ReadFromDisk(txindex.pos));
    ASSERT_NE(read.GetHash(), Coinbase(1)) << "the block file no longer holds the coin's transaction";
    {
        LOCK(cs_main);
        CTransaction plain(wtx1);
        EXPECT_FALSE(::AcceptToMemoryPool(mempool, plain, true, nullptr)) << "read from the block file";
        EXPECT_TRUE(wtx1.AcceptToMemoryPool(true));
        EXPECT_TRUE(mempool.exists(wtx1.GetHash()));
    }

    // A block spends coinbase 2 behind the payment's back.
    const CTransaction spend =
        wnode.node.Spend({{vBlocks[1].vtx[0], 0}}, {49 * COIN}, vBlocks.back().nTime + 1);
    const CBlock block = wnode.node.MakeBlock(wnode.node.Index(vBlocks.back()), {spend});
    ASSERT_TRUE(wnode.node.Process(block));
    LOCK(cs_main);
    EXPECT_FALSE(wtx2.AcceptToMemoryPool(true)) << "its coin is spent in the chain";
    EXPECT_FALSE(mempool.exists(wtx2.GetHash()));
}

// Change of exactly 0 makes no output and reserves no key; change of 1
// gets an output of 1; a coin control's change destination takes the
// change without a key from the pool. The coin control spends exactly its
// selection, even when one coin would do, and fails when it falls short.
TEST_F(WalletSendTest, ChangeAndCoinControl)
{
    CCoinControl one;
    one.Select(COutPoint(Coinbase(1), 0));
    CCoinControl oneToOther = one;
    oneToOther.destChange = CKeyID(uint160(88));
    CScript scriptChangeDest;
    scriptChangeDest.SetDestination(CKeyID(uint160(88)));

    const struct {
        const char* name;
        const CCoinControl* control;
        int64_t nAmount;
        size_t nOutputs;
        int64_t nChange; // 0: none
        bool fKeyTaken;
    } cases[] = {
        {"change of 0", &one, 50 * COIN - 1000, 1, 0, false},
        {"change of 1", &one, 50 * COIN - 1001, 2, 1, true},
        {"change to the coin control's destination", &oneToOther, 10 * COIN, 2, 40 * COIN - 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t nPool = PoolSize();
        CWalletTx wtx;
        int64_t nFee = 0;
        {
            CReserveKey reservekey(&wallet);
            ASSERT_TRUE(wallet.CreateTransaction({{scriptOther, c.nAmount}}, wtx, reservekey, nFee, "", c.control));
            EXPECT_EQ(PoolSize() < nPool, c.fKeyTaken);
        }
        EXPECT_EQ(PoolSize(), nPool) << "an unkept key goes back";
        EXPECT_EQ(nFee, 1000);
        ASSERT_EQ(wtx.vin.size(), 1u);
        EXPECT_EQ(wtx.vin[0].prevout, COutPoint(Coinbase(1), 0));
        ASSERT_EQ(wtx.vout.size(), c.nOutputs);
        if (c.nChange == 0)
            continue;
        const CTxOut& change = wtx.vout[0].scriptPubKey == scriptOther ? wtx.vout[1] : wtx.vout[0];
        EXPECT_EQ(change.nValue, c.nChange);
        if (c.control == &oneToOther) {
            EXPECT_EQ(change.scriptPubKey, scriptChangeDest);
        }
    }

    CCoinControl both = one;
    both.Select(COutPoint(Coinbase(2), 0));
    CWalletTx wtx;
    int64_t nFee = 0;
    ASSERT_TRUE(Create({{scriptOther, COIN}}, wtx, nFee, "", &both));
    EXPECT_EQ(wtx.vin.size(), 2u);
    EXPECT_FALSE(Create({{scriptOther, 60 * COIN}}, wtx, nFee, "", &one));
}

// With one recipient the change lands before or after it.
TEST_F(WalletSendTest, ChangeGoesEitherSide)
{
    std::set<int> setPositions;
    for (int i = 0; i < 60 && setPositions.size() < 2; i++) {
        CWalletTx wtx;
        int64_t nFee = 0;
        ASSERT_TRUE(Create({{scriptOther, COIN}}, wtx, nFee));
        ASSERT_EQ(wtx.vout.size(), 2u);
        setPositions.insert(wtx.vout[0].scriptPubKey == scriptOther ? 1 : 0);
    }
    EXPECT_EQ(setPositions, (std::set<int>{0, 1}));
}

// The answers of SendMoneyToDestination and SendMoney; a refusal changes
// nothing in the wallet.
TEST_F(WalletSendTest, SendMoneyAnswers)
{
    const CTxDestination dest = CKeyID(uint160(77));
    const std::string strFeeText = "Error: This transaction requires a transaction fee of at least " +
                                   FormatMoney(1000) +
                                   " because of its amount, complexity, or use of recently received funds!";
    const struct {
        const char* name;
        int64_t nPerKilobyte;
        int64_t nAmount;
        bool fStampedEarly; // the new transaction predates every coin
        std::string strExpected;
    } cases[] = {
        {"a zero amount", 1000, 0, false, "Invalid amount"},
        {"a negative amount", 1000, -COIN, false, "Invalid amount"},
        {"the balance with a fee set", 1000, 100 * COIN, false, "Insufficient funds"},
        {"the balance less a fee too small", 0, 100 * COIN - 500, false, strFeeText},
        // Named with the coins' date, which follows the chain's.
        {"coins too young for the new transaction", 1000, COIN, true, "Error: The funds are dated "},
    };
    const size_t nPool = PoolSize();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nTransactionFee = c.nPerKilobyte;
        CWalletTx wtx;
        if (c.fStampedEarly)
            wtx.nTime = 1;
        const std::string strAnswer = wallet.SendMoneyToDestination(dest, c.nAmount, wtx);
        if (c.fStampedEarly)
            EXPECT_EQ(strAnswer.rfind(c.strExpected, 0), 0u) << strAnswer;
        else
            EXPECT_EQ(strAnswer, c.strExpected);
        EXPECT_EQ(WalletSize(), 5u);
        EXPECT_EQ(PoolSize(), nPool);
        EXPECT_EQ(wallet.GetBalance(), 100 * COIN);
    }

    nTransactionFee = 1000;
    CWalletTx wtx;
    EXPECT_EQ(wallet.SendMoneyToDestination(dest, 100 * COIN - 1000, wtx, false, "all of it"), "");
    EXPECT_EQ(WalletSize(), 6u);
    EXPECT_EQ(wtx.strTxComment, "all of it");
    EXPECT_EQ(wallet.GetBalance(), 0);
}

// A locked wallet, and one unlocked for staking only, are refused before
// any coin is selected.
TEST_F(WalletSendTest, LockedWalletsAreRefusedFirst)
{
    wnode.Encrypt(SecureString("pass"));
    const size_t nPool = PoolSize();
    CWalletTx wtx;
    EXPECT_EQ(wallet.SendMoney(scriptOther, COIN, wtx), "Error: Wallet locked, unable to create transaction!");
    ASSERT_TRUE(wallet.Unlock(SecureString("pass")));
    fWalletUnlockStakingOnly = true;
    EXPECT_EQ(wallet.SendMoney(scriptOther, COIN, wtx),
              "Error: Wallet unlocked for staking only, unable to create transaction.");
    EXPECT_TRUE(wtx.vin.empty()) << "nothing selected";
    EXPECT_EQ(PoolSize(), nPool);
    fWalletUnlockStakingOnly = false;
    EXPECT_EQ(wallet.SendMoney(scriptOther, COIN, wtx), "");
}

// A payment the memory pool refuses (its coins are spent by a transaction
// the wallet never saw) leaves the wallet; its coin stays spent while the
// rival is pooled, and the repair gives it back once the rival is gone.
TEST_F(WalletSendTest, RefusedByThePoolThenRepaired)
{
    UnregisterWallet(&wallet);
    const CTransaction conflict = wnode.node.Spend({{vBlocks[0].vtx[0], 0}, {vBlocks[1].vtx[0], 0}}, {99 * COIN},
                                                   static_cast<unsigned int>(pindexBest->nTime + 1));
    {
        LOCK(cs_main);
        CTransaction tx = conflict;
        ASSERT_TRUE(AcceptToMemoryPool(mempool, tx, false, nullptr));
    }
    RegisterWallet(&wallet);

    CWalletTx wtx;
    EXPECT_EQ(wallet.SendMoneyToDestination(CKeyID(uint160(77)), 10 * COIN, wtx),
              "Error: The transaction was rejected! This might happen if some of the coins in your wallet were "
              "already spent, such as if you used a copy of wallet.dat and coins were spent in the copy but not "
              "marked as spent here.");
    EXPECT_EQ(WalletSize(), 5u) << "the refused payment is forgotten";
    {
        LOCK(cs_main);
        EXPECT_FALSE(mempool.exists(wtx.GetHash()));
    }
    // Its coin stays spent while the pooled rival spends it: nothing to
    // repair.
    const COutPoint spent = wtx.vin[0].prevout;
    EXPECT_TRUE(Spent(spent.hash, spent.n));
    EXPECT_EQ(wallet.GetBalance(), 50 * COIN);
    int nMismatch = 0;
    int64_t nInQuestion = 0;
    wallet.FixSpentCoins(nMismatch, nInQuestion);
    EXPECT_EQ(nMismatch, 0);
    EXPECT_TRUE(Spent(spent.hash, spent.n));

    // The rival leaves the pool: the coin is lost until repaired.
    {
        LOCK(cs_main);
        ASSERT_TRUE(mempool.remove(conflict));
    }
    wallet.FixSpentCoins(nMismatch, nInQuestion);
    EXPECT_EQ(nMismatch, 1);
    EXPECT_EQ(nInQuestion, 50 * COIN);
    EXPECT_FALSE(Spent(spent.hash, spent.n));
    EXPECT_EQ(wallet.GetBalance(), 100 * COIN);
}

// The two moments of a payment at which a full disk refuses a write, each
// on purpose. The change key's reservation tops the pool up first: when its
// new key is refused while the pool still holds a key, the payment goes on
// with that key and is sent. With no key left, or when the payment's own
// record is refused, the answer names the cause and nothing is sent; no
// answer names a function of the wallet.
TEST_F(WalletSendTest, AFullDiskAtTheTopUpOrAtThePaymentsRecord)
{
    const std::string strNotWritten = "Error: The wallet file could not be written: Input/output error";
    const struct {
        const char* pszName;
        const char* pszType; // every write of this record type is refused
        bool fEmptyPool;     // the pool holds no key when the payment starts
        std::string strAnswer;
    } cases[] = {
        // Not sent first: the sent ones spend the two spendable coins.
        {"the top-up's key, no key left", "keymeta", true, strNotWritten},
        {"the top-up's pool entry, no key left", "pool", true, strNotWritten},
        {"the payment's own record", "tx", false, strNotWritten},
        {"the payment's order position", "orderposnext", false, strNotWritten},
        {"the top-up's key", "keymeta", false, ""},
        {"the top-up's pool entry", "pool", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The pool at its target, so that the reservation tops it up first;
        // or empty.
        CPubKey pub;
        ASSERT_TRUE(wallet.GetKeyFromPool(pub));
        ASSERT_EQ(PoolSize(), 3u);
        if (c.fEmptyPool) {
            mapArgs["-keypool"] = "0";
            while (PoolSize() > 0)
                ASSERT_TRUE(wallet.GetKeyFromPool(pub));
            mapArgs["-keypool"] = "3";
        }
        const size_t nPool = PoolSize();
        const size_t nRecords = WalletSize();
        const int64_t nBalance = wallet.GetBalance();

        int nRefused = 0;
        CWalletTx wtx;
        std::string strAnswer;
        {
            CScopedFaultHook hook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
                const bool fRefuse = point == CDBFaultPoint::WRITE && KeyIsOfType(pssKey, c.pszType);
                nRefused += fRefuse;
                return fRefuse;
            });
            try {
                strAnswer = wallet.SendMoneyToDestination(CKeyID(uint160(77)), COIN, wtx);
            } catch (const std::exception& e) {
                strAnswer = std::string("throws ") + e.what();
            }
        }
        ASSERT_GE(nRefused, 1) << "the fault fired";
        EXPECT_EQ(strAnswer, c.strAnswer);
        bool fPooled = false;
        {
            LOCK(cs_main);
            fPooled = mempool.exists(wtx.GetHash());
        }
        if (c.strAnswer.empty()) {
            EXPECT_TRUE(fPooled);
            EXPECT_EQ(WalletSize(), nRecords + 1);
            EXPECT_EQ(PoolSize(), nPool - 1) << "the change took the oldest key; none was added";
            continue;
        }
        EXPECT_FALSE(fPooled);
        EXPECT_EQ(WalletSize(), nRecords);
        EXPECT_EQ(wallet.GetBalance(), nBalance);
        for (const CTxIn& txin : wtx.vin)
            EXPECT_FALSE(Spent(txin.prevout.hash, txin.prevout.n));
    }
}

// A payment whose own wallet record cannot be written (a full disk) is not
// sent and answered as a failure: not stored in memory, no coin marked, not
// offered to the pool. Likewise with every record taken but not the log
// flush that makes them durable.
TEST_F(WalletSendTest, FailedWalletWriteIsNotAnsweredAsSuccess)
{
    const CTxDestination dest = CKeyID(uint160(77));
    int nTxWrites = 0;
    int nFailAt = 0; // the n-th "tx" record written fails
    CScopedFaultHook hook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
        return point == CDBFaultPoint::WRITE && KeyIsOfType(pssKey, "tx") && ++nTxWrites == nFailAt;
    });

    // The payment's own record.
    nFailAt = 1;
    CWalletTx wtx;
    EXPECT_EQ(wallet.SendMoneyToDestination(dest, 10 * COIN, wtx),
              "Error: The wallet file could not be written: Input/output error");
    EXPECT_EQ(WalletSize(), 5u);
    EXPECT_EQ(wallet.GetBalance(), 100 * COIN);
    ASSERT_EQ(wtx.vin.size(), 1u);
    EXPECT_FALSE(Spent(wtx.vin[0].prevout.hash, wtx.vin[0].prevout.n));
    {
        LOCK(cs_main);
        EXPECT_FALSE(mempool.exists(wtx.GetHash()));
    }

    // Every record taken, but the log flush that closes the payment's
    // handle fails: none of them is known to be on disk, and an id answered
    // must survive a restart. Not sent: the wallet forgets the payment and
    // its coins come back.
    nTxWrites = 0;
    nFailAt = 0;
    int nFlushesFailed = 0;
    CWalletTx wtx4;
    std::string strAnswer4;
    {
        const CDBEnvFaultHook prev = SetDBEnvFaultHook([&](CDBEnvStep step, const std::string&) {
            if (step != CDBEnvStep::LOG_FLUSH)
                return 0;
            ++nFlushesFailed;
            return ENOSPC;
        });
        strAnswer4 = wallet.SendMoneyToDestination(dest, 10 * COIN, wtx4);
        SetDBEnvFaultHook(prev);
    }
    ASSERT_GE(nFlushesFailed, 1) << "the fault fired at the close";
    EXPECT_EQ(strAnswer4, "Error: The wallet file could not be written: No space left on device");
    EXPECT_EQ(WalletSize(), 5u);
    EXPECT_EQ(wallet.GetBalance(), 100 * COIN);
    ASSERT_EQ(wtx4.vin.size(), 1u);
    EXPECT_FALSE(Spent(wtx4.vin[0].prevout.hash, wtx4.vin[0].prevout.n));
    {
        LOCK(cs_main);
        EXPECT_FALSE(mempool.exists(wtx4.GetHash()));
    }

    // With the disk back, a payment is answered as before.
    nFailAt = 0;
    CWalletTx wtx3;
    EXPECT_EQ(wallet.SendMoneyToDestination(dest, COIN, wtx3), "");
}

// A payment that left the node is answered with its id, whatever its wallet
// records lack: a caller told of a failure would pay again. A spent coin's
// record the file refuses is logged (the next start derives the flag
// again); when, after that, the log cannot be flushed either, the payment's
// own record is not known to be on disk and the node stops (exit status 1)
// with a message that names the payment.
TEST_F(WalletSendTest, SentPaymentIsAnsweredWithItsId)
{
    testutil::CStateGuard state;
    std::vector<std::string> vMessages;
    boost::signals2::scoped_connection conn(uiInterface.ThreadSafeMessageBox.connect(
        [&](const std::string& message, const std::string&, unsigned int) { vMessages.push_back(message); }));
    const struct {
        const char* name;
        bool fLogFails; // every flush of the log fails as well
        const char* pszStop; // the message that stops the node (its id's place: %s), or null
    } cases[] = {
        {"a spent coin's record refused", false, nullptr},
        {"a spent coin's record refused, then the log", true,
         "Error: Transaction %s was sent, but the wallet file may lack it (No space left on device). Free disk "
         "space and start again."},
    };
    int64_t nBalance = wallet.GetBalance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vMessages.clear();
        int nTxWrites = 0, nRefused = 0, nFlushesFailed = 0;
        CScopedFaultHook hook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
            // The payment's record is the first "tx" written, the coin's the second.
            const bool fFail = point == CDBFaultPoint::WRITE && KeyIsOfType(pssKey, "tx") && ++nTxWrites == 2;
            nRefused += fFail;
            return fFail;
        });
        const CDBEnvFaultHook prev = SetDBEnvFaultHook([&](CDBEnvStep step, const std::string&) {
            const bool fFail = c.fLogFails && step == CDBEnvStep::LOG_FLUSH;
            nFlushesFailed += fFail;
            return fFail ? ENOSPC : 0;
        });
        CWalletTx wtx;
        std::string strAnswer;
        {
            testutil::CLogCapture log;
            strAnswer = wallet.SendMoneyToDestination(CKeyID(uint160(77)), 10 * COIN, wtx);
            const std::string strLog = log.Finish();
            SetDBEnvFaultHook(prev);
            ASSERT_EQ(nRefused, 1) << "the fault fired";
            ASSERT_EQ(wtx.vin.size(), 1u);
            EXPECT_NE(strLog.find("writing spent coin " + wtx.vin[0].prevout.hash.ToString() + " failed"),
                      std::string::npos)
                << strLog;
        }
        if (c.fLogFails) {
            ASSERT_GE(nFlushesFailed, 1) << "the log's fault fired";
        }
        EXPECT_EQ(strAnswer, "");
        {
            LOCK(cs_main);
            EXPECT_TRUE(mempool.exists(wtx.GetHash())) << "sent";
        }
        EXPECT_TRUE(Spent(wtx.vin[0].prevout.hash, wtx.vin[0].prevout.n)) << "the memory knows";
        nBalance -= 10 * COIN + 1000;
        EXPECT_EQ(wallet.GetBalance(), nBalance);
        if (c.pszStop) {
            EXPECT_TRUE(fShutdownOnFailure) << "the node stops, and ends with 1";
            EXPECT_TRUE(ShutdownRequested());
            EXPECT_EQ(vMessages, std::vector<std::string>{strprintf(c.pszStop, wtx.GetHash().ToString())});
        } else {
            EXPECT_FALSE(fShutdownOnFailure);
            EXPECT_FALSE(ShutdownRequested());
            EXPECT_TRUE(vMessages.empty());
        }
    }
}

// A payment's records go through one handle: the change key's pool entry,
// the next order position, the payment and the record of each coin it
// spends, each written once (a record whose two outputs it spends too); the
// handle's close flushes the log once and nothing checkpoints. (A handle per
// record, each closing with a checkpoint, and each coin written twice, made
// a payment of 550 coins cost thousands of syncs.) The file then holds the
// payment and the coins spent.
// A payment of three of the wallet's coins (two outputs of a pending
// record of its own and a coinbase) reaches the file with each record
// written once and one flush of the log, no checkpoint: whether the wallet
// commits it, or the memory pool takes it from elsewhere (a raw
// transaction the wallet signed, given back by its user).
void WalletSendTest::ExpectEachRecordOnceAndOneFlush(bool fThroughPool)
{
    // A record of two outputs of 20 coins (pending, trusted: the wallet's
    // own), besides the two spendable coinbases of 50.
    uint256 hashPair;
    std::vector<unsigned int> vPairOutputs; // its two outputs of 20 (the change goes anywhere)
    {
        CWalletTx wtxPair;
        int64_t nFee = 0;
        CReserveKey reservekey(&wallet);
        CScript scriptMine;
        scriptMine.SetDestination(wnode.node.key.GetPubKey().GetID());
        ASSERT_TRUE(wallet.CreateTransaction({{scriptMine, 20 * COIN}, {scriptMine, 20 * COIN}}, wtxPair, reservekey,
                                             nFee, ""));
        ASSERT_TRUE(wallet.CommitTransaction(wtxPair, reservekey));
        hashPair = wtxPair.GetHash();
        for (unsigned int i = 0; i < wtxPair.vout.size(); i++)
            if (wtxPair.vout[i].scriptPubKey == scriptMine)
                vPairOutputs.push_back(i);
        ASSERT_EQ(vPairOutputs.size(), 2u);
    }
    CWalletTx wtx;
    int64_t nFee = 0;
    CReserveKey reservekey(&wallet);
    // The coinbase the pair did not spend.
    const uint256 hashCoinbase = Spent(Coinbase(1), 0) ? Coinbase(2) : Coinbase(1);
    CCoinControl control;
    for (unsigned int i : vPairOutputs)
        control.Select(COutPoint(hashPair, i));
    control.Select(COutPoint(hashCoinbase, 0));
    ASSERT_TRUE(wallet.CreateTransaction(scriptOther, 85 * COIN, wtx, reservekey, nFee, "", &control));
    ASSERT_EQ(wtx.vin.size(), 3u);
    int64_t nPoolIndex = -1;
    {
        LOCK(wallet.cs_wallet);
        ASSERT_EQ(wallet.setKeyPoolReserved.size(), 1u);
        nPoolIndex = *wallet.setKeyPoolReserved.begin();
    }

    std::map<std::string, int> mapWrites; // key bytes -> writes and erases
    CScopedFaultHook hook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
        if ((point == CDBFaultPoint::WRITE || point == CDBFaultPoint::ERASE) && pssKey)
            mapWrites[std::string(pssKey->begin(), pssKey->end())]++;
        return false;
    });
    int nFlushes = 0, nCheckpoints = 0;
    const CDBEnvFaultHook prev = SetDBEnvFaultHook([&](CDBEnvStep step, const std::string&) {
        nFlushes += step == CDBEnvStep::LOG_FLUSH;
        nCheckpoints += step == CDBEnvStep::CHECKPOINT;
        return 0;
    });
    bool fTaken;
    if (fThroughPool) {
        LOCK(cs_main);
        CTransaction tx = wtx;
        fTaken = AcceptToMemoryPool(mempool, tx, false, nullptr);
    } else {
        fTaken = wallet.CommitTransaction(wtx, reservekey);
    }
    SetDBEnvFaultHook(prev);
    ASSERT_TRUE(fTaken);

    std::map<std::string, int> expected = {
        {Ser(std::make_pair(std::string("tx"), wtx.GetHash())), 1},
        {Ser(std::make_pair(std::string("tx"), hashPair)), 1},
        {Ser(std::make_pair(std::string("tx"), hashCoinbase)), 1},
        {Ser(std::string("orderposnext")), 1},
        // What the pool made of it, for the next start's offer.
        {Ser(std::make_pair(std::string("txpool"), wtx.GetHash())), 1},
    };
    // The wallet's own payment uses its change key for good.
    if (!fThroughPool)
        expected[Ser(std::make_pair(std::string("pool"), nPoolIndex))] = 1;
    EXPECT_EQ(mapWrites, expected);
    EXPECT_EQ(nFlushes, 1);
    EXPECT_EQ(nCheckpoints, 0);

    wallettest::ShutdownEnv();
    const std::map<std::string, std::string> records = Records(WALLET_FILE);
    EXPECT_EQ(records.count(Ser(std::make_pair(std::string("tx"), wtx.GetHash()))), 1u);
    EXPECT_EQ(records.count(Ser(std::make_pair(std::string("pool"), nPoolIndex))), fThroughPool ? 1u : 0u);
    for (const uint256& hash : {hashPair, hashCoinbase}) {
        const CWalletTx stored = Deser<CWalletTx>(records.at(Ser(std::make_pair(std::string("tx"), hash))));
        for (const CTxIn& txin : wtx.vin) {
            if (txin.prevout.hash == hash) {
                EXPECT_TRUE(stored.IsSpent(txin.prevout.n)) << hash.ToString() << ":" << txin.prevout.n;
            }
        }
    }
}

TEST_F(WalletSendTest, APaymentWritesEachRecordOnceAndFlushesOnce)
{
    ExpectEachRecordOnceAndOneFlush(false);
}

TEST_F(WalletSendTest, APooledPaymentOfTheWalletsCoinsWritesEachRecordOnceAndFlushesOnce)
{
    ExpectEachRecordOnceAndOneFlush(true);
}

// Outside initial block download (the test network with a recent tip) the
// lock time is 10 below the best height, now and then up to 99 lower, but
// never below 0. (During the download it stays 0: see above.)
TEST(WalletSendLockTimeTest, NearTheTip)
{
    testutil::CQuietLog quiet;
    rpctest::CRPCWalletNode wnode(CChainParams::TESTNET);
    CWallet& wallet = *wnode.pwallet;
    nCoinbaseMaturity = 3;
    {
        LOCK(wallet.cs_wallet);
        ASSERT_TRUE(wallet.AddKeyPubKey(wnode.node.key, wnode.node.key.GetPubKey()));
    }
    RegisterWallet(&wallet);
    CScript scriptOther;
    scriptOther.SetDestination(CKeyID(uint160(77)));
    auto LockTimes = [&](int nPayments) {
        std::multiset<unsigned int> times;
        for (int i = 0; i < nPayments; i++) {
            CWalletTx wtx;
            int64_t nFee = 0;
            CReserveKey reservekey(&wallet);
            EXPECT_TRUE(wallet.CreateTransaction(scriptOther, COIN, wtx, reservekey, nFee, ""));
            times.insert(wtx.nLockTime);
        }
        return times;
    };

    wnode.node.nTimeBase = GetAdjustedTime() - 3600;
    wnode.node.Extend(pindexGenesisBlock, 5);
    ASSERT_FALSE(IsInitialBlockDownload());
    EXPECT_EQ(LockTimes(20).count(0), 20u) << "at height 5";

    wnode.node.Extend(pindexBest, 20);
    ASSERT_FALSE(IsInitialBlockDownload());
    const std::multiset<unsigned int> times = LockTimes(50);
    EXPECT_LE(*times.rbegin(), 15u);
    EXPECT_GE(times.count(15), 30u) << "nine times in ten exactly 10 below the height of 25";
    UnregisterAllWallets();
}

// ---------------------------------------------------------------------------
// Staking: the coins that may stake, their selection, the stake weight and
// the coinstake

namespace {

const int64_t nDay = 24 * 60 * 60;

// A wallet of its own key beside the node's chain on the regression-test
// network, where coins stake once 30 days old; the chain's blocks are
// stamped from 90 days back, so every coin funded here is old enough at
// the present time. Coinbases mature at once.
class StakeTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    testutil::CStateGuard state; // options, maturity, mock time, the staking settings
    CChainNode node{CChainParams::REGTEST, "kovrel-stake"};
    CWallet wallet;
    CKey keyStake;
    CScript scriptStake; // pay-to-key-hash of keyStake
    std::vector<CBlock> vFunds; // blocks whose coinbases pay the fundings
    size_t nNextFund = 0;

    void SetUp() override
    {
        nCoinbaseMaturity = 0;
        // Further coins join a coinstake only when their age less the
        // minimum age still reaches it: 60 days here.
        node.nTimeBase = GetAdjustedTime() - 90 * nDay;
        keyStake.MakeNewKey(true);
        {
            LOCK(wallet.cs_wallet);
            ASSERT_TRUE(wallet.AddKeyPubKey(keyStake, keyStake.GetPubKey()));
        }
        scriptStake.SetDestination(keyStake.GetPubKey().GetID());
        RegisterWallet(&wallet);
        vFunds = node.Extend(pindexGenesisBlock, 8);
    }

    void TearDown() override { UnregisterWallet(&wallet); }

    // Stamp of the next block on the tip.
    unsigned int NextTime() const { return (unsigned int)(node.nTimeBase + node.nSpacing * (pindexBest->nHeight + 1)); }

    // A block on the tip holding vtx.
    void Mine(const std::vector<CTransaction>& vtx)
    {
        ASSERT_TRUE(CChainNode::Process(node.MakeBlock(pindexBest, vtx)));
    }

    // A transaction that pays vout out of the next funding coinbase (50
    // coins; the change back to the node, a fee of one CENT), stamped as
    // the next block.
    CTransaction Funding(const std::vector<CTxOut>& vout)
    {
        const CTransaction& txFrom = vFunds.at(nNextFund++).vtx[0];
        CTransaction tx;
        tx.nTime = NextTime();
        tx.vin.push_back(CTxIn(txFrom.GetHash(), 0));
        tx.vout = vout;
        int64_t nOut = 0;
        for (const CTxOut& txout : vout)
            nOut += txout.nValue;
        if (50 * COIN - nOut - CENT > 0)
            tx.vout.push_back(CTxOut(50 * COIN - nOut - CENT, node.scriptPayKey));
        EXPECT_TRUE(SignSignature(node.keystore, txFrom, tx, 0));
        return tx;
    }

    // Funding in a block of its own.
    CTransaction Fund(const std::vector<CTxOut>& vout)
    {
        CTransaction tx = Funding(vout);
        Mine({tx});
        return tx;
    }

    static std::vector<std::pair<uint256, int> > Listed(const std::vector<COutput>& vCoins)
    {
        std::vector<std::pair<uint256, int> > v;
        for (const COutput& out : vCoins)
            v.push_back(std::make_pair(out.tx->GetHash(), out.i));
        return v;
    }

    std::vector<std::pair<uint256, int> > Candidates(unsigned int nSpendTime) const
    {
        std::vector<COutput> vCoins;
        wallet.AvailableCoinsForStaking(vCoins, nSpendTime);
        return Listed(vCoins);
    }

    // The selection for a target as (txid, index) pairs, in output order of
    // one record, and its sum.
    std::pair<std::set<std::pair<uint256, unsigned int> >, int64_t> Selected(int64_t nTarget, unsigned int nSpendTime)
    {
        StakeCoinSet setCoins;
        int64_t nValue = -1;
        EXPECT_TRUE(wallet.SelectCoinsForStaking(nTarget, nSpendTime, setCoins, nValue));
        std::set<std::pair<uint256, unsigned int> > setRet;
        for (const auto& coin : setCoins)
            setRet.insert(std::make_pair(coin.first->GetHash(), coin.second));
        return std::make_pair(setRet, nValue);
    }

    // A target so wide that every coin of half a coin or more is a kernel
    // at every time (the kernel's target is weighed by the coin's value).
    static unsigned int EasyBits() { return CBigNum(~uint256(0) >> 8).GetCompact(); }

    static bool IsKernel(unsigned int nBits, int64_t nTime, const COutPoint& prevout)
    {
        LOCK(cs_main);
        return CheckKernel(pindexBest, nBits, nTime, prevout);
    }
};

} // namespace

TEST_F(StakeTest, CandidatesAndSelection)
{
    const CTransaction tx = Fund({CTxOut(30 * COIN, scriptStake), CTxOut(10 * COIN, scriptStake),
                                  CTxOut(4 * COIN, scriptStake)});
    const uint256 hash = tx.GetHash();
    const unsigned int nMinAge = GetStakeMinAge(GetTime());
    ASSERT_EQ(nMinAge, 30 * nDay);

    // The age test: exactly old enough at the spend time, then one second
    // too young.
    typedef std::vector<std::pair<uint256, int> > Listing;
    const Listing all{{hash, 0}, {hash, 1}, {hash, 2}};
    EXPECT_EQ(Candidates(tx.nTime + nMinAge), all);
    EXPECT_EQ(Candidates(tx.nTime + nMinAge - 1), Listing());

    // Selection walks the candidates until the target is reached.
    const unsigned int nNow = (unsigned int)GetTime();
    struct SelectRow {
        int64_t nTarget;
        std::set<std::pair<uint256, unsigned int> > setExpected;
        int64_t nExpected;
    } selectRows[] = {
        {35 * COIN, {{hash, 0}, {hash, 1}}, 40 * COIN},
        {30 * COIN, {{hash, 0}}, 30 * COIN},  // a coin that alone reaches it ends the walk
        {1, {{hash, 0}}, 30 * COIN},
        {100 * COIN, {{hash, 0}, {hash, 1}, {hash, 2}}, 44 * COIN},
        {0, {}, 0},
        {-1, {}, 0},
    };
    for (const SelectRow& row : selectRows) {
        SCOPED_TRACE(row.nTarget);
        EXPECT_EQ(Selected(row.nTarget, nNow), std::make_pair(row.setExpected, row.nExpected));
    }

    // Outputs below -mininput never stake.
    nMinimumInputValue = 10 * COIN;
    EXPECT_EQ(Candidates(nNow), (Listing{{hash, 0}, {hash, 1}}));
    nMinimumInputValue = 0;

    // A spent output never stakes.
    {
        CTransaction txSpend;
        txSpend.nTime = NextTime();
        txSpend.vin = {CTxIn(hash, 1)};
        txSpend.vout = {CTxOut(10 * COIN - CENT, node.scriptPayKey)};
        ASSERT_TRUE(SignSignature(wallet, tx, txSpend, 0));
        Mine({txSpend});
    }
    EXPECT_EQ(Candidates(nNow), (Listing{{hash, 0}, {hash, 2}}));

    // Unconfirmed: a pooled payment to the wallet, old enough by its time
    // at a spend time far ahead, has no depth.
    {
        CTransaction txPool = Funding({CTxOut(7 * COIN, scriptStake)});
        LOCK(cs_main);
        ASSERT_TRUE(AcceptToMemoryPool(mempool, txPool, false, nullptr));
    }
    EXPECT_EQ(Candidates(nNow + 60 * nDay), (Listing{{hash, 0}, {hash, 2}}));

    // Immature: a coinbase paying the wallet stakes only once mature.
    CBlock block = node.MakeBlock(pindexBest);
    block.vtx[0].vout[0].scriptPubKey = scriptStake;
    CChainNode::Solve(block);
    ASSERT_TRUE(CChainNode::Process(block));
    const Listing withCoinbase = Candidates(nNow + 60 * nDay);
    EXPECT_EQ(withCoinbase.size(), 3u);
    nCoinbaseMaturity = 3;
    EXPECT_EQ(Candidates(nNow + 60 * nDay), (Listing{{hash, 0}, {hash, 2}}));
}

TEST_F(StakeTest, StakeWeight)
{
    const CTransaction tx = Fund({CTxOut(30 * COIN, scriptStake), CTxOut(10 * COIN, scriptStake)});
    const int64_t nMinAge = GetStakeMinAge(GetTime());
    ASSERT_EQ(wallet.GetBalance(), 40 * COIN);

    struct Row {
        const char* pszName;
        int64_t nReserve;
        int64_t nNow;
        uint64_t nExpected;
    } rows[] = {
        {"all offered", 0, 0, 40 * COIN},
        {"a reserve leaves the first coin to reach the rest", 25 * COIN, 0, 30 * COIN},
        {"balance equal to the reserve", 40 * COIN, 0, 0},
        {"reserve above the balance", 41 * COIN, 0, 0},
        // A candidate from exactly the minimum age on, weighed only past it.
        {"exactly the minimum age", 0, tx.nTime + nMinAge, 0},
        {"one second past it", 0, tx.nTime + nMinAge + 1, 40 * COIN},
        {"one second too young", 0, tx.nTime + nMinAge - 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        nReserveBalance = row.nReserve;
        SetMockTime(row.nNow);
        EXPECT_EQ(wallet.GetStakeWeight(), row.nExpected);
    }
}

// The weight kept between calls is the one a walk of the whole wallet gives
// (walletref::StakeWeight: the balance, the staking selection, an index
// read per coin) after every kind of change: the clock passing the minimum
// age, the reserve, a new block, a payment of the wallet's own (pending,
// then out of the memory pool, then confirmed), a coin marked spent behind
// the chain's back, a key that makes an output of a held record the
// wallet's, a record erased, -mininput, the coinbase maturity, a coinbase
// of the wallet's whose block leaves the main chain. Each step
// also changes the weight (or says why not), so a stale answer shows.
TEST_F(StakeTest, StakeWeightKeptBetweenCallsFollowsEveryChange)
{
    CKey keyLater;
    keyLater.MakeNewKey(true);
    CScript scriptLater;
    scriptLater.SetDestination(keyLater.GetPubKey().GetID());
    const CTransaction tx = Fund({CTxOut(30 * COIN, scriptStake), CTxOut(10 * COIN, scriptStake),
                                  CTxOut(4 * COIN, scriptLater)});
    const int64_t nMinAge = GetStakeMinAge(GetTime());
    nReserveBalance = 0;
    SetMockTime(tx.nTime + nMinAge + 1);

    uint64_t nLast = 0;
    auto Check = [&](const char* pszStep, bool fChanges) {
        SCOPED_TRACE(pszStep);
        const uint64_t nExpected = walletref::StakeWeight(wallet);
        EXPECT_EQ(wallet.GetStakeWeight(), nExpected);
        EXPECT_EQ(wallet.GetStakeWeight(), nExpected) << "asked again";
        if (fChanges) {
            EXPECT_NE(nExpected, nLast) << "the step changes the weight";
        }
        nLast = nExpected;
    };
    Check("both coins past the minimum age", true);
    SetMockTime(tx.nTime + nMinAge);
    Check("the clock back to exactly the minimum age", true);
    SetMockTime(tx.nTime + nMinAge + 1);
    Check("and past it again", true);
    nReserveBalance = 25 * COIN;
    Check("a reserve", true);
    nReserveBalance = 0;
    Check("no reserve", true);

    // A new block with more coins (young ones: the balance grows, the
    // selection reaches them before the older ones only by the walk's
    // order, which is by transaction id).
    const CTransaction tx2 = Fund({CTxOut(20 * COIN, scriptStake)});
    SetMockTime(tx2.nTime + nMinAge + 1);
    Check("a block with another coin", true);

    // A payment of the wallet's own: the coin of 10 it spends stops
    // staking, its change (young) is pending, and the pool decides whether
    // it counts in the balance. The reserve is such that the first of the
    // coins of 30 and 20 (by transaction id) alone reaches the offered
    // balance without the change, and does not with it.
    nReserveBalance = tx.GetHash() < tx2.GetHash() ? 23 * COIN : 33 * COIN;
    CWalletTx wtxPay;
    {
        CReserveKey reservekey(&wallet);
        int64_t nFee = 0;
        CCoinControl control;
        control.Select(COutPoint(tx.GetHash(), 1));
        control.destChange = keyStake.GetPubKey().GetID();
        ASSERT_TRUE(wallet.CreateTransaction(node.scriptPayKey, 3 * COIN, wtxPay, reservekey, nFee, "", &control));
        ASSERT_TRUE(wallet.CommitTransaction(wtxPay, reservekey));
    }
    Check("a pending payment of its own", true);
    {
        LOCK(cs_main);
        mempool.remove(wtxPay);
    }
    Check("the payment out of the memory pool: its change untrusted", true);
    {
        // In a block no earlier than the payment.
        CBlock block = node.MakeBlock(pindexBest, {wtxPay});
        block.nTime = block.vtx[0].nTime = (unsigned int)GetAdjustedTime();
        CChainNode::Solve(block);
        ASSERT_TRUE(CChainNode::Process(block));
    }
    Check("the payment confirmed", true);
    nReserveBalance = 0;
    Check("no reserve (the young change is no candidate: both coins still)", false);

    // Behind the chain's back: a spent flag, a key, an erased record.
    {
        LOCK(wallet.cs_wallet);
        wallet.mapWallet.at(tx2.GetHash()).MarkSpent(0);
    }
    Check("a coin marked spent", true);
    {
        LOCK(wallet.cs_wallet);
        ASSERT_TRUE(wallet.AddKeyPubKey(keyLater, keyLater.GetPubKey()));
    }
    Check("a key that an output of a held record pays", true);
    {
        LOCK(wallet.cs_wallet);
        wallet.mapWallet.erase(wtxPay.GetHash());
    }
    Check("the payment's record erased", true);
    nMinimumInputValue = 31 * COIN;
    Check("-mininput", true);
    nMinimumInputValue = 0;
    Check("no -mininput", true);

    // A coinbase of the wallet's (after the payment's block): maturity
    // decides whether it stakes.
    CBlock block = node.MakeBlock(pindexBest);
    block.vtx[0].vout[0].scriptPubKey = scriptStake;
    block.nTime = block.vtx[0].nTime = (unsigned int)GetAdjustedTime() + 1;
    CChainNode::Solve(block);
    ASSERT_TRUE(CChainNode::Process(block));
    SetMockTime(block.nTime + nMinAge + 1);
    Check("a mature coinbase of its own", true);
    nCoinbaseMaturity = 3;
    Check("the coinbase immature", true);
    nCoinbaseMaturity = 0;
    Check("the coinbase mature again", true);

    // Its block leaves the main chain (a longer branch from its parent):
    // an orphaned coinbase of the wallet's, never trusted again.
    {
        const CBlockIndex* pprev = CChainNode::Index(block)->pprev;
        for (int i = 0; i < 2; i++) {
            CBlock branch = node.MakeBlock(pprev, {}, "away");
            branch.nTime = branch.vtx[0].nTime = (unsigned int)GetAdjustedTime() + 2 + i;
            CChainNode::Solve(branch);
            ASSERT_TRUE(CChainNode::Process(branch));
            pprev = CChainNode::Index(branch);
        }
        LOCK(cs_main);
        ASSERT_FALSE(CChainNode::Index(block)->IsInMainChain());
    }
    Check("the coinbase's block off the main chain", true);
}

// The reserve is changed by the reservebalance command on an RPC thread
// while the staking thread weighs the balance: the weight is always the
// one of a reserve that was in force (each pass loads it once), and a
// threaded build with a race detector sees no data race on it.
TEST_F(StakeTest, StakeWeightWhileTheReserveCommandRuns)
{
    Fund({CTxOut(30 * COIN, scriptStake), CTxOut(10 * COIN, scriptStake)});
    ASSERT_EQ(wallet.GetBalance(), 40 * COIN);
    nReserveBalance = 0;

    std::atomic<bool> fStop{false};
    std::thread rpc([&] {
        const json::Array on{true, 25.0};
        const json::Array off{false};
        for (int i = 0; !fStop; i++)
            reservebalance(i % 2 ? off : on, false);
    });
    std::set<uint64_t> setSeen;
    for (int i = 0; i < 200; i++)
        setSeen.insert(wallet.GetStakeWeight());
    fStop = true;
    rpc.join();
    for (uint64_t nWeight : setSeen)
        EXPECT_TRUE(nWeight == 40 * COIN || nWeight == 30 * COIN) << nWeight;
}

TEST_F(StakeTest, CoinstakeFromAPayToKeyHashKernel)
{
    const CTransaction txCoin = Fund({CTxOut(30 * COIN, scriptStake)});
    const unsigned int nBits = EasyBits();
    const unsigned int nSearchTime = (unsigned int)GetAdjustedTime();

    CTransaction txNew;
    txNew.nTime = nSearchTime;
    CKey key;
    ASSERT_TRUE(wallet.CreateCoinStake(wallet, nBits, 1, 7 * COIN, txNew, key));

    EXPECT_TRUE(txNew.IsCoinStake());
    EXPECT_EQ(txNew.nTime, nSearchTime) << "found at offset 0";
    ASSERT_EQ(txNew.vin.size(), 1u);
    EXPECT_EQ(txNew.vin[0].prevout, COutPoint(txCoin.GetHash(), 0));
    EXPECT_EQ(txNew.vin[0].nSequence, 0xFFFFFFFFu);
    ASSERT_EQ(txNew.vout.size(), 2u);
    EXPECT_TRUE(txNew.vout[0].IsEmpty());
    // Pay-to-key-hash stakes into pay-to-key of the same key, which signs.
    EXPECT_EQ(txNew.vout[1].scriptPubKey, CScript() << keyStake.GetPubKey() << OP_CHECKSIG);
    EXPECT_EQ(key.GetPubKey(), keyStake.GetPubKey());
    EXPECT_TRUE(VerifySignature(txCoin, txNew, 0, SCRIPT_VERIFY_NONE, SIGHASH_ALL));

    // The staked coin and the reward for its age; the block's fees stay out.
    uint64_t nCoinAge = 0;
    {
        LOCK(cs_main);
        CTxDB txdb("r");
        ASSERT_TRUE(txNew.GetCoinAge(txdb, nCoinAge));
    }
    const int64_t nReward = GetProofOfStakeReward((int64_t)nCoinAge, nBits, txNew.nTime);
    ASSERT_GT(nReward, 0);
    EXPECT_EQ(txNew.vout[1].nValue, 30 * COIN + nReward);

    // Nothing to stake: each refusal leaves no coinstake.
    struct Row {
        const char* pszName;
        int64_t nReserve;
        int64_t nInterval;
    } rows[] = {
        {"balance equal to the reserve", 30 * COIN, 1},
        {"an interval of 0 searches nothing", 0, 0},
        {"a negative interval neither", 0, -5},
        // The coin is selected for a target of 5 coins and is a kernel, but
        // worth more than the balance offered.
        {"a kernel worth more than the offer", 25 * COIN, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        nReserveBalance = row.nReserve;
        // (A refused coinstake may be left partly built: only the result
        // counts.)
        CTransaction txRefused;
        txRefused.nTime = nSearchTime;
        EXPECT_FALSE(wallet.CreateCoinStake(wallet, nBits, row.nInterval, 0, txRefused, key));
    }
}

TEST_F(StakeTest, KernelScriptForms)
{
    const CScript scriptPubKeyForm = CScript() << keyStake.GetPubKey() << OP_CHECKSIG;
    CScript scriptHash;
    scriptHash.SetDestination(scriptPubKeyForm.GetID());

    struct Row {
        const char* pszName;
        CScript scriptCoin;
        bool fStakes;
        CScript scriptStaked;
    } rows[] = {
        {"pay-to-key keeps its script", scriptPubKeyForm, true, scriptPubKeyForm},
        {"pay-to-key-hash becomes pay-to-key", scriptStake, true, scriptPubKeyForm},
        {"pay-to-script-hash is not supported", scriptHash, false, CScript()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        // A wallet of this coin alone.
        CWallet walletRow;
        {
            LOCK(walletRow.cs_wallet);
            ASSERT_TRUE(walletRow.AddKeyPubKey(keyStake, keyStake.GetPubKey()));
            ASSERT_TRUE(walletRow.AddCScript(scriptPubKeyForm));
        }
        RegisterWallet(&walletRow);
        const CTransaction txCoin = Fund({CTxOut(20 * COIN, row.scriptCoin)});
        UnregisterWallet(&walletRow);
        ASSERT_EQ(walletRow.GetBalance(), 20 * COIN);

        CTransaction txNew;
        txNew.nTime = (unsigned int)GetAdjustedTime();
        CKey key;
        EXPECT_EQ(walletRow.CreateCoinStake(walletRow, EasyBits(), 1, 0, txNew, key), row.fStakes);
        if (row.fStakes) {
            EXPECT_EQ(txNew.vout[1].scriptPubKey, row.scriptStaked);
            EXPECT_TRUE(VerifySignature(txCoin, txNew, 0, SCRIPT_VERIFY_NONE, SIGHASH_ALL));
        }
    }
}

TEST_F(StakeTest, KernelSearchWindow)
{
    const CTransaction txCoin = Fund({CTxOut(30 * COIN, scriptStake)});
    const COutPoint prevout(txCoin.GetHash(), 0);
    const int64_t nNow = GetAdjustedTime();

    // Targets at which this coin is a kernel about once in 9 seconds, and
    // about once in 60.
    const unsigned int nBitsNine = CBigNum(~uint256(0) >> 28).GetCompact();
    const unsigned int nBitsSixty = CBigNum(~uint256(0) >> 31).GetCompact();

    // The first search time at or after nNow whose earliest kernel, looking
    // back, lies exactly nOffset seconds before it.
    std::map<std::pair<unsigned int, int64_t>, bool> mapKernel;
    auto Kernel = [&](unsigned int nBits, int64_t nTime) {
        const auto key = std::make_pair(nBits, nTime);
        auto it = mapKernel.find(key);
        if (it == mapKernel.end())
            it = mapKernel.insert(std::make_pair(key, IsKernel(nBits, nTime, prevout))).first;
        return it->second;
    };
    auto FirstKernelAt = [&](unsigned int nBits, int nOffset) -> int64_t {
        for (int64_t nTime = nNow; nTime < nNow + 200000; nTime++) {
            bool fFound = false;
            for (int n = 0; n < nOffset && !fFound; n++)
                fFound = Kernel(nBits, nTime - n);
            if (!fFound && Kernel(nBits, nTime - nOffset))
                return nTime;
        }
        return 0;
    };

    struct Row {
        const char* pszName;
        unsigned int nBits;
        int nOffset;
        int64_t nInterval;
        bool fFound;
    } rows[] = {
        {"offset 5 within 60", nBitsNine, 5, 60, true},
        {"offset 5 beyond an interval of 5", nBitsNine, 5, 5, false},
        {"offset 5 within an interval of 6", nBitsNine, 5, 6, true},
        {"offset 59 within 3600", nBitsSixty, 59, 3600, true},
        {"offset 60 beyond the 60-second cap", nBitsSixty, 60, 3600, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        const int64_t nSearchTime = FirstKernelAt(row.nBits, row.nOffset);
        ASSERT_NE(nSearchTime, 0);
        CTransaction txNew;
        txNew.nTime = (unsigned int)nSearchTime;
        CKey key;
        EXPECT_EQ(wallet.CreateCoinStake(wallet, row.nBits, row.nInterval, 0, txNew, key), row.fFound);
        if (row.fFound) {
            EXPECT_EQ(txNew.nTime, nSearchTime - row.nOffset);
        }
    }
}

TEST_F(StakeTest, CombiningLimits)
{
    // Two transactions of 60 one-coin outputs each: whichever coin is the
    // kernel, the other transaction's coins fill the coinstake to its
    // limit, and none of the kernel's own transaction joins it.
    std::vector<CTxOut> vout(60, CTxOut(COIN / 2, scriptStake));
    const CTransaction txP = Fund(vout);
    const CTransaction txQ = Fund(vout);
    std::map<uint256, const CTransaction*> mapFrom{{txP.GetHash(), &txP}, {txQ.GetHash(), &txQ}};

    CTransaction txNew;
    txNew.nTime = (unsigned int)GetAdjustedTime();
    CKey key;
    ASSERT_TRUE(wallet.CreateCoinStake(wallet, EasyBits(), 1, 0, txNew, key));
    ASSERT_EQ(txNew.vin.size(), nMaxStakeCombineInputs);
    const uint256 hashKernelTx = txNew.vin[0].prevout.hash;
    int64_t nStaked = 0;
    for (unsigned int i = 0; i < txNew.vin.size(); i++) {
        const COutPoint& prevout = txNew.vin[i].prevout;
        if (i > 0) {
            EXPECT_NE(prevout.hash, hashKernelTx) << "input " << i;
        }
        const CTransaction& txFrom = *mapFrom.at(prevout.hash);
        nStaked += txFrom.vout[prevout.n].nValue;
        EXPECT_TRUE(VerifySignature(txFrom, txNew, i, SCRIPT_VERIFY_NONE, SIGHASH_ALL)) << "input " << i;
    }
    EXPECT_EQ(nStaked, 50 * (COIN / 2));
    EXPECT_GT(txNew.vout[1].nValue, nStaked);

    // With 10 coins offered the selection holds 20 coins of the
    // transaction first in id order, so the kernel is one of them and none
    // of its siblings joins it.
    nReserveBalance = wallet.GetBalance() - 10 * COIN;
    CTransaction txAlone;
    txAlone.nTime = txNew.nTime;
    ASSERT_TRUE(wallet.CreateCoinStake(wallet, EasyBits(), 1, 0, txAlone, key));
    EXPECT_EQ(txAlone.vin.size(), 1u);
}

TEST(StakeSplitTest, CreditAtTheSplitThreshold)
{
    struct Row {
        int64_t nCredit;
        std::vector<int64_t> vExpected;
    } rows[] = {
        {20000 * COIN - CENT, {20000 * COIN - CENT}},
        {20000 * COIN, {10000 * COIN, 10000 * COIN}},
        {20000012345LL, {10000000000LL, 10000012345LL}},
        {20000 * COIN + 1, {10000 * COIN, 10000 * COIN + 1}},
        {31 * COIN, {31 * COIN}},
    };
    CKey key;
    key.MakeNewKey(true);
    const CScript script = CScript() << key.GetPubKey() << OP_CHECKSIG;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nCredit);
        CTransaction tx;
        tx.vout.resize(1);
        tx.vout[0].SetEmpty();
        tx.vout.push_back(CTxOut(0, script));
        SetCoinStakeOutputs(tx, row.nCredit);
        std::vector<int64_t> vValues;
        for (size_t i = 1; i < tx.vout.size(); i++) {
            vValues.push_back(tx.vout[i].nValue);
            EXPECT_EQ(tx.vout[i].scriptPubKey, script);
        }
        EXPECT_EQ(vValues, row.vExpected);
    }
}

// ===========================================================================
// Pending payments: change that an unconfirmed payment spends, across
// confirmations, reorganisations and restarts; payments the pool refuses.

namespace {

class WalletPendingTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    std::unique_ptr<rpctest::CRPCWalletNode> pnode; // a fresh node and wallet per Begin
    std::vector<CBlock> vBlocks;
    CScript scriptOther;

    void SetUp() override { Begin(); }

    void Begin()
    {
        if (pnode)
            TearDown();
        pnode.reset();
        pnode.reset(new rpctest::CRPCWalletNode());
        // Coinbases 1 and 2 of the five blocks are mature (depth 4).
        nCoinbaseMaturity = 3;
        nTransactionFee = 1000;
        {
            LOCK(W().cs_wallet);
            ASSERT_TRUE(W().AddKeyPubKey(pnode->node.key, pnode->node.key.GetPubKey()));
        }
        ASSERT_TRUE(W().TopUpKeyPool());
        RegisterWallet(&W());
        vBlocks = pnode->node.Extend(pindexGenesisBlock, 5);
        scriptOther.SetDestination(CKeyID(uint160(77)));
    }

    void TearDown() override
    {
        UnregisterAllWallets();
        SetMockTime(0);
    }

    CWallet& W() { return *pnode->pwallet; }

    COutPoint Coinbase(int nHeight) const { return COutPoint(vBlocks[nHeight - 1].vtx[0].GetHash(), 0); }

    // Pays one coin to someone else from exactly the coin `from`, as a
    // payment command would; the change pays a new key of the wallet. The
    // clock stands at the next block's stamp, so that a block may hold it.
    CTransaction Pay(const COutPoint& from) { return Pay(std::vector<COutPoint>{from}); }
    CTransaction Pay(const std::vector<COutPoint>& vFrom)
    {
        SetMockTime(pnode->node.nTimeBase + pnode->node.nSpacing * (nBestHeight + 1));
        CCoinControl coinControl;
        for (const COutPoint& from : vFrom)
            coinControl.Select(from);
        CWalletTx wtx;
        CReserveKey reservekey(&W());
        int64_t nFee = 0;
        EXPECT_TRUE(W().CreateTransaction({{scriptOther, COIN}}, wtx, reservekey, nFee, "", &coinControl));
        EXPECT_TRUE(W().CommitTransaction(wtx, reservekey));
        SetMockTime(0);
        return wtx;
    }

    static COutPoint Change(const CTransaction& tx)
    {
        for (unsigned int i = 0; i < tx.vout.size(); i++) {
            if (tx.vout[i].nValue != COIN)
                return COutPoint(tx.GetHash(), i);
        }
        throw std::runtime_error("no change");
    }

    // A block on pprev (default: the tip) holding vtx, its coinbase paying
    // someone else, so that the wallet's records change only by vtx.
    const CBlockIndex* Mine(const std::vector<CTransaction>& vtx, const CBlockIndex* pprev = nullptr,
                            const std::string& tag = "")
    {
        const CScript scriptSaved = pnode->node.scriptPayKey;
        pnode->node.scriptPayKey = scriptOther;
        const CBlock block = pnode->node.MakeBlock(pprev ? pprev : pindexBest, vtx, tag);
        pnode->node.scriptPayKey = scriptSaved;
        EXPECT_TRUE(CChainNode::Process(block));
        return CChainNode::Index(block);
    }

    // Takes the block holding tx and all after it out of the main chain:
    // a longer branch from its parent, holding none of the wallet's
    // transactions.
    void ReorganiseAway(const CTransaction& tx)
    {
        uint256 hashBlock;
        {
            LOCK(W().cs_wallet);
            hashBlock = W().mapWallet.at(tx.GetHash()).hashBlock;
        }
        const CBlockIndex* pindex;
        {
            LOCK(cs_main);
            ASSERT_TRUE(mapBlockIndex.count(hashBlock));
            pindex = mapBlockIndex[hashBlock];
            ASSERT_TRUE(pindex->IsInMainChain());
        }
        const int nLength = nBestHeight - pindex->nHeight + 2;
        const CBlockIndex* pprev = pindex->pprev;
        for (int i = 0; i < nLength; i++)
            pprev = Mine({}, pprev, "away");
        LOCK(cs_main);
        ASSERT_FALSE(pindex->IsInMainChain());
    }

    // As a restart of the node: the pool is gone, the wallet is read back
    // from its file and offers what the chain lacks to the pool again.
    void Restart()
    {
        UnregisterAllWallets();
        pwalletMain = nullptr;
        pnode->pwallet.reset();
        {
            LOCK(cs_main);
            mempool.clear();
        }
        pnode->pwallet.reset(new CWallet(rpctest::CRPCWalletNode::WALLET_FILE));
        bool fFirstRun = false;
        ASSERT_EQ(W().LoadWallet(fFirstRun), DB_LOAD_OK);
        pwalletMain = pnode->pwallet.get();
        RegisterWallet(&W());
        W().ReacceptWalletTransactions();
    }

    // P1 (coinbase 1) confirms in b1; a branch whose first block g1 holds
    // Q, a rival of P1 the wallet made from the same coin, takes over (P1
    // is dead); then a branch from below both takes over, holding neither.
    void RivalBackAfterTwoSwitches(CTransaction& txP1, CTransaction& txQ)
    {
        txP1 = Pay(Coinbase(1));
        txQ = Rival({{vBlocks[0].vtx[0], 0}}, 49 * COIN);
        const CBlockIndex* pindexFork = pindexBest;
        Mine({txP1});
        const CBlockIndex* pindexG1 = Mine({txQ}, pindexFork, "g");
        Mine({}, pindexG1, "g");
        {
            LOCK(cs_main);
            ASSERT_TRUE(pindexG1->IsInMainChain());
            ASSERT_TRUE(W().IsTxDead(txP1.GetHash()));
        }
        const CBlockIndex* pprev = pindexFork;
        for (int i = 0; i < 3; i++)
            pprev = Mine({}, pprev, "h");
        LOCK(cs_main);
        ASSERT_FALSE(pindexG1->IsInMainChain());
    }

    // Restarts with the clock nBehind seconds (default three hours: past
    // either protocol's drift) before nTime, so that the pool refuses the
    // payments of that time for it; the log of the start.
    std::string RestartWithTheClockBefore(unsigned int nTime, int64_t nBehind = 3 * 60 * 60)
    {
        SetMockTime(static_cast<int64_t>(nTime) - nBehind);
        testutil::CLogCapture log;
        Restart();
        return log.Finish();
    }

    bool Spent(const COutPoint& outpoint)
    {
        LOCK(W().cs_wallet);
        return W().mapWallet.at(outpoint.hash).IsSpent(outpoint.n);
    }

    bool InPool(const CTransaction& tx)
    {
        LOCK(cs_main);
        return mempool.exists(tx.GetHash());
    }

    // The coins listunspent shows (unconfirmed included) and their sum.
    std::set<COutPoint> Unspent(bool fOnlyConfirmed, int64_t* pnSum = nullptr)
    {
        LOCK2(cs_main, W().cs_wallet);
        std::vector<COutput> vCoins;
        W().AvailableCoins(vCoins, fOnlyConfirmed);
        std::set<COutPoint> setCoins;
        int64_t nSum = 0;
        for (const COutput& out : vCoins) {
            setCoins.insert(COutPoint(out.tx->GetHash(), out.i));
            nSum += out.Value();
        }
        if (pnSum)
            *pnSum = nSum;
        return setCoins;
    }

    int CheckWallet(int64_t* pnInQuestion = nullptr, bool fCheckOnly = true)
    {
        int nMismatch = 0;
        int64_t nInQuestion = 0;
        W().FixSpentCoins(nMismatch, nInQuestion, fCheckOnly);
        if (pnInQuestion)
            *pnInQuestion = nInQuestion;
        return nMismatch;
    }

    // Coinbases 3 to 5 pay the wallet too (the later ones someone else):
    // those 4 deep by now, spendable.
    std::set<COutPoint> Matured()
    {
        std::set<COutPoint> setMatured;
        LOCK(cs_main);
        for (int nHeight = 3; nHeight <= 5; nHeight++)
            if (nBestHeight - nHeight + 1 >= 4)
                setMatured.insert(Coinbase(nHeight));
        return setMatured;
    }
    std::set<COutPoint> Matured(std::set<COutPoint> setCoins)
    {
        const std::set<COutPoint> setMatured = Matured();
        setCoins.insert(setMatured.begin(), setMatured.end());
        return setCoins;
    }
    int64_t MaturedValue() { return 50 * COIN * (int64_t)Matured().size(); }

    static int64_t Value(const COutPoint& outpoint, const CTransaction& tx)
    {
        EXPECT_EQ(outpoint.hash, tx.GetHash());
        return tx.vout.at(outpoint.n).nValue;
    }

    // The value of setCoins by hand: an output of one of vtx has its
    // value, any other coin is a coinbase of 50.
    static int64_t SumByHand(const std::set<COutPoint>& setCoins, const std::vector<CTransaction>& vtx)
    {
        int64_t nSum = 0;
        for (const COutPoint& coin : setCoins) {
            auto it = std::find_if(vtx.begin(), vtx.end(),
                                   [&](const CTransaction& tx) { return tx.GetHash() == coin.hash; });
            nSum += it != vtx.end() ? Value(coin, *it) : 50 * COIN;
        }
        return nSum;
    }

    // A transaction of the node's key spending vFrom, paying nValue to
    // someone else (a rival the wallet did not make), stamped for the next
    // block.
    CTransaction Rival(const std::vector<std::pair<CTransaction, unsigned int> >& vFrom, int64_t nValue)
    {
        CTransaction tx;
        tx.nTime = static_cast<unsigned int>(pnode->node.nTimeBase + pnode->node.nSpacing * (nBestHeight + 1));
        for (const auto& from : vFrom)
            tx.vin.push_back(CTxIn(from.first.GetHash(), from.second));
        tx.vout.push_back(CTxOut(nValue, scriptOther));
        for (unsigned int i = 0; i < vFrom.size(); i++)
            EXPECT_TRUE(SignSignature(pnode->node.keystore, vFrom[i].first, tx, i));
        return tx;
    }

    // The three forms of the balance, read through the commands as a user
    // reads them: getbalance, getbalance "*" 0 (the flows of the trusted
    // records) and the sum of listunspent 0 (the unconfirmed coins too).
    // Each must be the hand count nExpected; nListed, when not -1, is the
    // listing's own count where it differs (a coin the balance does not
    // trust yet).
    void ExpectBalanceForms(int64_t nExpected, const std::string& strWhen, int64_t nListed = -1)
    {
        SCOPED_TRACE(strWhen);
        EXPECT_EQ(AmountFromValue(rpctest::Call("getbalance")), nExpected) << "getbalance";
        EXPECT_EQ(AmountFromValue(rpctest::Call("getbalance", {"*", 0})), nExpected) << "getbalance \"*\" 0";
        int64_t nSum = 0;
        const json::Value listing = rpctest::Call("listunspent", {0});
        for (const json::Value& coin : listing.get_array())
            nSum += AmountFromValue(json::find_value(coin.get_obj(), "amount"));
        EXPECT_EQ(nSum, nListed == -1 ? nExpected : nListed) << "listunspent 0";
    }

    // Hands tx to the pool as sendrawtransaction does for someone outside.
    void SendRaw(const CTransaction& tx)
    {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << tx;
        EXPECT_EQ(rpctest::Call("sendrawtransaction", {HexStr(ss.begin(), ss.end())}), json::Value(tx.GetHash().GetHex()));
    }

    // A payment Y of 48 to the wallet whose parent Z (a spend of a mature
    // coinbase of someone else) is in neither the chain nor the pool: the
    // offer at the next block parks Y.
    void ParkPaymentToTheWallet(CTransaction& txZ, CTransaction& txY)
    {
        CKey keyOther;
        keyOther.MakeNewKey(true);
        pnode->node.keystore.AddKey(keyOther);
        const CScript scriptWallet = pnode->node.scriptPayKey;
        pnode->node.scriptPayKey.SetDestination(keyOther.GetPubKey().GetID());
        const CBlock blockOther = pnode->node.MakeBlock(pindexBest);
        ASSERT_TRUE(CChainNode::Process(blockOther));
        for (int i = 0; i < 3; i++)
            Mine({});
        const unsigned int nTime =
            static_cast<unsigned int>(pnode->node.nTimeBase + pnode->node.nSpacing * (nBestHeight + 1));
        txZ = pnode->node.Spend({{blockOther.vtx[0], 0}}, {49 * COIN}, nTime);
        pnode->node.scriptPayKey = scriptWallet;
        txY = pnode->node.Spend({{txZ, 0}}, {48 * COIN}, nTime);
        {
            LOCK2(cs_main, W().cs_wallet);
            ASSERT_TRUE(W().AddToWalletIfInvolvingMe(txY, nullptr, true));
        }
        Mine({});
        ASSERT_FALSE(InPool(txY));
    }

    // Whether a forced rebroadcast relays tx.
    bool Relayed(const CTransaction& tx)
    {
        testutil::CLogCapture log;
        W().ResendWalletTransactions(true);
        return log.Finish().find("Relaying wtx " + tx.GetHash().ToString()) != std::string::npos;
    }

    // The whole balance less the fee of a payment of at most a few inputs
    // (under 1,000 bytes) to someone else: accepted, and in the pool.
    void PayAll(int64_t nBalance)
    {
        CWalletTx wtx;
        EXPECT_EQ(W().SendMoneyToDestination(CKeyID(uint160(78)), nBalance - 1000, wtx), "");
        EXPECT_TRUE(InPool(wtx));
    }
};

} // namespace

// Payment P spends coinbase 1 and pays its change to the wallet; payment C
// spends P's change. Whatever confirms, is reorganised away or survives a
// restart, in any order: a coin that P or C spends stays spent, listed by
// no listing; the balance and the listing are what a count by hand from the
// chain and the pool gives (coinbase 2; coinbase 1 unless P spends it; P's
// change while P is in a block or the pool and C does not spend it; C's
// change while C is in a block or the pool); the check command finds
// nothing; and a payment of the whole balance is accepted at the end.
TEST_F(WalletPendingTest, SpentChangeFollowsEverySequence)
{
    enum Step { PAY_P, PAY_C, CONFIRM_P, CONFIRM_C, REORG_P, RESTART };
    const char* const szStep[] = {"pay P", "pay C", "confirm P", "confirm C", "reorganise P away", "restart"};
    const std::vector<std::vector<Step> > vCases = {
        {PAY_P, PAY_C, CONFIRM_P},
        {PAY_P, PAY_C, CONFIRM_P, CONFIRM_C},
        {PAY_P, PAY_C, CONFIRM_P, REORG_P},
        {PAY_P, PAY_C, CONFIRM_P, CONFIRM_C, REORG_P},
        {PAY_P, CONFIRM_P, PAY_C, REORG_P, CONFIRM_P},
        {PAY_P, RESTART, PAY_C, RESTART, CONFIRM_P, RESTART, CONFIRM_C, RESTART},
        {PAY_P, PAY_C, RESTART, CONFIRM_P, RESTART, REORG_P, RESTART, CONFIRM_P, CONFIRM_C},
    };
    for (size_t nCase = 0; nCase < vCases.size(); nCase++) {
        if (nCase > 0)
            Begin();

        CTransaction txP, txC;
        bool fP = false, fC = false;
        bool fConfirmedP = false, fConfirmedC = false; // in a block of the main chain
        std::string strSteps;
        for (Step step : vCases[nCase]) {
            strSteps += std::string(strSteps.empty() ? "" : ", ") + szStep[step];
            SCOPED_TRACE("case " + std::to_string(nCase) + ": " + strSteps);
            switch (step) {
            case PAY_P:
                txP = Pay(Coinbase(1));
                fP = true;
                break;
            case PAY_C:
                txC = Pay(Change(txP));
                fC = true;
                break;
            case CONFIRM_P:
                Mine({txP});
                fConfirmedP = true;
                break;
            case CONFIRM_C:
                Mine({txC});
                fConfirmedC = true;
                break;
            case REORG_P:
                ReorganiseAway(txP);
                // C's block, when there is one, comes after P's.
                fConfirmedP = fConfirmedC = false;
                break;
            case RESTART:
                Restart();
                break;
            }
            ASSERT_FALSE(HasFailure());

            EXPECT_EQ(Spent(Coinbase(1)), fP);
            const std::set<COutPoint> setAll = Unspent(false);
            if (fP) {
                EXPECT_EQ(Spent(Change(txP)), fC);
                EXPECT_FALSE(setAll.count(Coinbase(1)));
            }
            if (fC) {
                EXPECT_FALSE(Spent(Change(txC)));
                EXPECT_FALSE(setAll.count(Change(txP)));
            }
            // By hand: a payment's change counts while the payment is in a
            // block or the pool (a pooled child has its parent in one too).
            const bool fLiveP = fP && (fConfirmedP || InPool(txP));
            const bool fLiveC = fC && (fConfirmedC || InPool(txC));
            std::set<COutPoint> setExpected = Matured({Coinbase(2)});
            if (!fP)
                setExpected.insert(Coinbase(1));
            if (fLiveP && !fC)
                setExpected.insert(Change(txP));
            if (fLiveC)
                setExpected.insert(Change(txC));
            const int64_t nExpected = SumByHand(setExpected, {txP, txC});
            int64_t nSpendable = 0;
            EXPECT_EQ(Unspent(true, &nSpendable), setExpected);
            EXPECT_EQ(setAll, setExpected);
            EXPECT_EQ(nSpendable, nExpected);
            EXPECT_EQ(W().GetBalance(), nExpected);
            EXPECT_EQ(CheckWallet(), 0);
        }

        // The next payment, of the whole balance, picks no coin that P or C
        // spends and finds every other.
        PayAll(W().GetBalance());
    }
}

// A kill among a payment's records: the log keeps each record written
// before it (the fault hook stands for the kill by refusing every write
// from that point on). At the next start, with the payment's record
// written, the payment is in the wallet and in the pool and both coins it
// spends are spent (the pool's acceptance marks the ones whose records did
// not make it); without it, both coins are unspent (a change key kept from
// the pool is all that is left). The balance and the check agree either way.
TEST_F(WalletPendingTest, AKillAmongAPaymentsRecordsLosesNothing)
{
    // "tx" records written before the kill: none, the payment, the payment
    // and one coin, all three (no kill).
    for (int nWritten : {0, 1, 2, 3}) {
        SCOPED_TRACE(strprintf("%d records written", nWritten));
        if (nWritten > 0)
            Begin();
        CCoinControl coinControl;
        coinControl.Select(Coinbase(1));
        coinControl.Select(Coinbase(2));
        CWalletTx wtx;
        CReserveKey reservekey(&W());
        int64_t nFee = 0;
        ASSERT_TRUE(W().CreateTransaction({{scriptOther, 70 * COIN}}, wtx, reservekey, nFee, "", &coinControl));
        ASSERT_EQ(wtx.vin.size(), 2u);

        int nTxWrites = 0;
        bool fKilled = false;
        std::string strThrown;
        {
            CScopedFaultHook hook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
                if (point != CDBFaultPoint::WRITE && point != CDBFaultPoint::ERASE)
                    return false;
                if (!fKilled && KeyIsOfType(pssKey, "tx") && ++nTxWrites > nWritten)
                    fKilled = true;
                return fKilled;
            });
            try {
                EXPECT_TRUE(W().CommitTransaction(wtx, reservekey));
            } catch (const std::runtime_error& e) {
                strThrown = e.what();
            }
        }
        // The kill fell where it was meant to. Only a payment without its
        // own record is answered as a failure: the others were sent.
        EXPECT_EQ(fKilled, nWritten < 3);
        EXPECT_EQ(strThrown.empty(), nWritten > 0) << strThrown;

        Restart();
        if (nWritten == 0) {
            {
                LOCK(W().cs_wallet);
                EXPECT_EQ(W().mapWallet.count(wtx.GetHash()), 0u);
            }
            EXPECT_FALSE(InPool(wtx));
            EXPECT_FALSE(Spent(Coinbase(1)));
            EXPECT_FALSE(Spent(Coinbase(2)));
            EXPECT_EQ(W().GetBalance(), 100 * COIN);
        } else {
            EXPECT_TRUE(InPool(wtx));
            EXPECT_TRUE(Spent(Coinbase(1)));
            EXPECT_TRUE(Spent(Coinbase(2)));
            EXPECT_EQ(W().GetBalance(), 30 * COIN - nFee);
        }
        int64_t nSpendable = 0;
        Unspent(true, &nSpendable);
        EXPECT_EQ(W().GetBalance(), nSpendable);
        EXPECT_EQ(CheckWallet(), 0);
    }
}

// A rival of payment P (spending one of P's two coins, made by another copy
// of the wallet) confirms: P and C, a payment on P's change, leave the pool
// and are dead. They spend nothing (the other coin comes back), credit
// nothing, are neither relayed nor offered again, also after a restart.
// When a reorganisation takes the rival's block away, P is pending again but
// the rival, which a block once held, goes back into the pool first (as a
// reorganisation puts a disconnected block's transactions back), so P and
// C stay outside it and hold no coin: coinbase 2 is spendable, before and
// after a restart alike.
TEST_F(WalletPendingTest, RivalInABlockKillsThePaymentAndItsChain)
{
    const CTransaction txP = Pay({Coinbase(1), Coinbase(2)});
    const CTransaction txC = Pay(Change(txP));
    ASSERT_TRUE(InPool(txP) && InPool(txC));
    const CTransaction txR = Rival({{vBlocks[0].vtx[0], 0}}, 49 * COIN);
    Mine({txR});

    // Of the coins P and C touched, only coinbase 2 is the wallet's now
    // (beside the coinbases that matured meanwhile).
    for (int nRound = 0; nRound < 2; nRound++) {
        SCOPED_TRACE(nRound == 0 ? "after the block" : "after a restart");
        EXPECT_FALSE(InPool(txP));
        EXPECT_FALSE(InPool(txC));
        EXPECT_TRUE(Spent(Coinbase(1)));
        EXPECT_FALSE(Spent(Coinbase(2)));
        EXPECT_EQ(Unspent(false), Matured({Coinbase(2)}));
        EXPECT_EQ(W().GetBalance(), 50 * COIN + MaturedValue());
        EXPECT_EQ(CheckWallet(), 0);
        EXPECT_FALSE(Relayed(txP));
        EXPECT_FALSE(Relayed(txC));
        {
            LOCK(W().cs_wallet);
            EXPECT_TRUE(W().mapWallet.count(txP.GetHash()) && W().mapWallet.count(txC.GetHash()))
                << "they stay in the history";
        }
        Restart();
    }

    // A coin a missed settling left marked (as older code left it): the
    // check reports it, the repair gives it back.
    {
        LOCK(W().cs_wallet);
        W().mapWallet.at(Coinbase(2).hash).MarkSpent(0);
    }
    int64_t nInQuestion = 0;
    EXPECT_EQ(CheckWallet(&nInQuestion), 1);
    EXPECT_EQ(nInQuestion, 50 * COIN);
    EXPECT_EQ(CheckWallet(&nInQuestion, false), 1);
    EXPECT_FALSE(Spent(Coinbase(2)));
    EXPECT_EQ(CheckWallet(), 0);

    // The rival's block goes: the rival is back in the pool, P and C are
    // shut out, and the state is the same after a restart.
    ReorganiseAway(txR);
    for (int nRound = 0; nRound < 2; nRound++) {
        SCOPED_TRACE(nRound == 0 ? "after the reorganisation" : "after a restart");
        EXPECT_TRUE(InPool(txR));
        EXPECT_FALSE(InPool(txP));
        EXPECT_FALSE(InPool(txC));
        EXPECT_TRUE(Spent(Coinbase(1))) << "the rival in the pool spends it";
        EXPECT_FALSE(Spent(Coinbase(2))) << "P is outside the pool";
        EXPECT_FALSE(Spent(Change(txP))) << "C is outside the pool";
        EXPECT_EQ(Unspent(false), Matured({Coinbase(2)}));
        EXPECT_EQ(W().GetBalance(), 50 * COIN + MaturedValue());
        EXPECT_EQ(CheckWallet(), 0);
        EXPECT_TRUE(Relayed(txR));
        EXPECT_FALSE(Relayed(txP)) << "a rival of a pooled transaction";
        EXPECT_FALSE(Relayed(txC));
        if (nRound == 0)
            Restart();
    }
    PayAll(50 * COIN + MaturedValue());
}

// Payment P (two coins) and C (on P's change) leave the pool, which takes a
// rival X of P's first coin that the wallet never hears of. The next block
// offers P and C again: refused, they hold no coin (P's second coin and
// P's change are spendable; X keeps the first), are not relayed, and the
// check finds nothing. Once X is gone, the next block puts P and C back and
// they hold their coins again.
TEST_F(WalletPendingTest, PaymentOutsideThePoolHoldsNoCoinUntilThePoolTakesIt)
{
    const CTransaction txP = Pay({Coinbase(1), Coinbase(2)});
    const CTransaction txC = Pay(Change(txP));
    const CTransaction txX = Rival({{vBlocks[0].vtx[0], 0}}, 49 * COIN);
    UnregisterAllWallets();
    {
        LOCK(cs_main);
        mempool.remove(txP, true);
        CTransaction tx = txX;
        ASSERT_TRUE(AcceptToMemoryPool(mempool, tx, false, nullptr));
    }
    RegisterWallet(&W());

    Mine({});
    EXPECT_FALSE(InPool(txP));
    EXPECT_FALSE(InPool(txC));
    EXPECT_TRUE(Spent(Coinbase(1))) << "X spends it";
    EXPECT_FALSE(Spent(Coinbase(2)));
    EXPECT_FALSE(Spent(Change(txP)));
    EXPECT_EQ(Unspent(false), Matured({Coinbase(2)}));
    EXPECT_EQ(W().GetBalance(), 50 * COIN + MaturedValue());
    EXPECT_EQ(CheckWallet(), 0);
    EXPECT_FALSE(Relayed(txP));
    EXPECT_FALSE(Relayed(txC));

    {
        LOCK(cs_main);
        mempool.remove(txX);
    }
    Mine({});
    EXPECT_TRUE(InPool(txP));
    EXPECT_TRUE(InPool(txC));
    EXPECT_TRUE(Spent(Coinbase(1)));
    EXPECT_TRUE(Spent(Coinbase(2)));
    EXPECT_TRUE(Spent(Change(txP)));
    EXPECT_EQ(Unspent(false), Matured({Change(txC)}));
    EXPECT_EQ(W().GetBalance(), Value(Change(txC), txC) + MaturedValue());
    EXPECT_TRUE(Relayed(txC));
    EXPECT_EQ(CheckWallet(), 0);
    PayAll(Value(Change(txC), txC) + MaturedValue());
}

// A wallet file as older code wrote it: a payment on pending change
// carries copies of its ancestors (vtxPrev), the copy of the parent made
// while it was unconfirmed. The parent then confirms alone. After a load,
// the change of the child counts (the copies are not read), the balance is
// right, and a payment of all of it is accepted.
TEST_F(WalletPendingTest, FileOfOlderCodeLoadsWithTheRightBalance)
{
    const CTransaction txP = Pay(Coinbase(1));
    const CTransaction txC = Pay(Change(txP));
    {
        // The old stored form: the copies the old AddSupportingTransactions
        // made (the coinbase with its block, the parent without).
        LOCK2(cs_main, W().cs_wallet);
        CWalletTx& wtxC = W().mapWallet.at(txC.GetHash());
        CMerkleTx txCoinbase(vBlocks[0].vtx[0]);
        txCoinbase.SetMerkleBranch(&vBlocks[0]);
        wtxC.vtxPrev = {txCoinbase, CMerkleTx(txP)};
        ASSERT_TRUE(CWalletDB(rpctest::CRPCWalletNode::WALLET_FILE).WriteTx(txC.GetHash(), wtxC));
    }
    Mine({txP});
    Restart();
    {
        LOCK(W().cs_wallet);
        EXPECT_EQ(W().mapWallet.at(txC.GetHash()).vtxPrev.size(), 2u) << "read as written";
    }
    EXPECT_TRUE(InPool(txC));
    const int64_t nExpected = 50 * COIN + Value(Change(txC), txC) + MaturedValue();
    EXPECT_EQ(Unspent(true), Matured({Coinbase(2), Change(txC)}));
    EXPECT_EQ(W().GetBalance(), nExpected);
    EXPECT_TRUE(Relayed(txC));
    EXPECT_FALSE(Relayed(txP)) << "confirmed";
    EXPECT_EQ(CheckWallet(), 0);
    PayAll(nExpected);
}

// Only the chain and the pool spend a coin: a payment of the wallet that
// the pool does not hold spends nothing (HasPendingSpender), as records are
// added, loaded, taken out of the pool and put back.
TEST_F(WalletPendingTest, OnlyThePoolsPaymentsArePendingSpenders)
{
    auto Pending = [&](const COutPoint& outpoint) {
        LOCK(W().cs_wallet);
        return W().HasPendingSpender(outpoint);
    };
    const CTransaction txP = Pay(Coinbase(1));
    const CTransaction txC = Pay(Change(txP));
    struct Row {
        const char* szWhen;
        bool fCoinbase1, fCoinbase2, fChangeP;
    };
    auto Check = [&](const Row& row) {
        SCOPED_TRACE(row.szWhen);
        EXPECT_EQ(Pending(Coinbase(1)), row.fCoinbase1);
        EXPECT_EQ(Pending(Coinbase(2)), row.fCoinbase2);
        EXPECT_EQ(Pending(Change(txP)), row.fChangeP);
    };
    Check({"added", true, false, true});
    Restart();
    Check({"loaded and offered again", true, false, true});
    {
        LOCK(cs_main);
        mempool.remove(txC);
    }
    Check({"C out of the pool", true, false, false});
    {
        LOCK(cs_main);
        mempool.remove(txP);
    }
    Check({"both out of the pool", false, false, false});
    // A rebroadcast offers them again first.
    EXPECT_TRUE(Relayed(txC));
    Check({"offered again", true, false, true});
}

// A payment the pool refuses leaves no record behind, in memory or in the
// file, so that neither a rebroadcast nor the next start offers it: a coin
// it spent comes back unless the pool holds the rival that spends it, and
// that one comes back once the rival is gone (after a restart). A file that
// cannot forget the payment is reported with its id, not as a plain refusal.
TEST_F(WalletPendingTest, RefusedPaymentIsForgotten)
{
    const std::string strRefused =
        "Error: The transaction was rejected! This might happen if some of the coins in your wallet were already "
        "spent, such as if you used a copy of wallet.dat and coins were spent in the copy but not marked as spent "
        "here.";
    // A rival spends coinbase 2 in the pool without the wallet's knowledge.
    auto AddRival = [&]() {
        UnregisterAllWallets();
        const CTransaction rival = pnode->node.Spend({{vBlocks[1].vtx[0], 0}}, {49 * COIN},
                                                     static_cast<unsigned int>(pindexBest->nTime + 1));
        {
            LOCK(cs_main);
            CTransaction tx = rival;
            EXPECT_TRUE(AcceptToMemoryPool(mempool, tx, false, nullptr));
        }
        RegisterWallet(&W());
    };
    auto WalletHolds = [&](const uint256& hash) {
        LOCK(W().cs_wallet);
        return W().mapWallet.count(hash) != 0;
    };
    AddRival();

    // 60 coins need both mature coinbases.
    CWalletTx wtx;
    EXPECT_EQ(W().SendMoneyToDestination(CKeyID(uint160(77)), 60 * COIN, wtx), strRefused);
    ASSERT_EQ(wtx.vin.size(), 2u);
    EXPECT_FALSE(WalletHolds(wtx.GetHash()));
    EXPECT_FALSE(InPool(wtx));
    EXPECT_FALSE(Spent(Coinbase(1)));
    EXPECT_TRUE(Spent(Coinbase(2))) << "the rival in the pool spends it";
    EXPECT_EQ(Unspent(false), (std::set<COutPoint>{Coinbase(1)}));
    EXPECT_EQ(W().GetBalance(), 50 * COIN);
    EXPECT_EQ(CheckWallet(), 0);
    {
        // A forced rebroadcast does not send it.
        testutil::CLogCapture log;
        W().ResendWalletTransactions(true);
        EXPECT_EQ(log.Finish().find(wtx.GetHash().ToString()), std::string::npos);
    }

    // The file agrees; without the rival (the pool is gone) coinbase 2 is
    // spendable again.
    Restart();
    EXPECT_FALSE(WalletHolds(wtx.GetHash()));
    EXPECT_FALSE(InPool(wtx));
    EXPECT_FALSE(Spent(Coinbase(1)));
    EXPECT_FALSE(Spent(Coinbase(2)));
    EXPECT_EQ(W().GetBalance(), 100 * COIN);
    EXPECT_EQ(CheckWallet(), 0);

    // The erasure cannot be committed.
    AddRival();
    int nCommitsRefused = 0;
    CWalletTx wtx2;
    std::string strAnswer;
    {
        CScopedFaultHook hook([&](CDBFaultPoint point, const std::string&, const CDataStream*) {
            return point == CDBFaultPoint::TXN_COMMIT && ++nCommitsRefused > 0;
        });
        strAnswer = W().SendMoneyToDestination(CKeyID(uint160(77)), 60 * COIN, wtx2);
    }
    ASSERT_EQ(nCommitsRefused, 1);
    EXPECT_EQ(strAnswer, "Error: Transaction " + wtx2.GetHash().ToString() +
                             " was rejected, but the wallet file could not forget it; it may be sent after a restart.");
    EXPECT_FALSE(WalletHolds(wtx2.GetHash()));
    EXPECT_FALSE(InPool(wtx2));
}

// Payment P (coinbase 1) and C (on P's change) are pending when the node
// starts with its clock hours behind their stamps: the pool refuses both
// ("time-too-new", a refusal of policy, which proves no conflict). They
// keep their coins: coinbase 1 and P's change stay spent, no payment can
// take them, the balance and the listing are those of before (coinbase 2
// and C's change), and the check finds nothing. With the clock right, the
// next block puts both back into the pool, and so does a restart.
TEST_F(WalletPendingTest, PolicyRefusalKeepsThePaymentsCoins)
{
    const CTransaction txP = Pay(Coinbase(1));
    const CTransaction txC = Pay(Change(txP));
    ASSERT_TRUE(InPool(txP) && InPool(txC));
    auto Expected = [&]() { return 50 * COIN + Value(Change(txC), txC) + MaturedValue(); };
    const int64_t nBefore = Expected();
    EXPECT_EQ(W().GetBalance(), nBefore);

    const std::string strLog = RestartWithTheClockBefore(txP.nTime);
    ASSERT_NE(strLog.find("nonstandard transaction: time-too-new"), std::string::npos) << "the pool refused them";
    ASSERT_FALSE(InPool(txP));
    ASSERT_FALSE(InPool(txC));
    EXPECT_NE(strLog.find(txP.GetHash().ToString() + " stays outside the pool (the relay policy"), std::string::npos)
        << strLog;
    EXPECT_TRUE(Spent(Coinbase(1))) << "held by P";
    EXPECT_TRUE(Spent(Change(txP))) << "held by C";
    EXPECT_EQ(Unspent(false), Matured({Coinbase(2), Change(txC)}));
    int64_t nListed = 0;
    Unspent(true, &nListed);
    EXPECT_EQ(nListed, nBefore);
    EXPECT_EQ(W().GetBalance(), nBefore);
    ExpectBalanceForms(nBefore, "P and C held");
    {
        LOCK2(cs_main, W().cs_wallet);
        EXPECT_EQ(W().mapWallet.at(txP.GetHash()).GetDepthInMainChain(), 0) << "pending, not -1";
        EXPECT_EQ(W().mapWallet.at(txC.GetHash()).GetDepthInMainChain(), 0);
    }
    EXPECT_EQ(CheckWallet(), 0);
    {
        // No payment can spend coinbase 1 again.
        CCoinControl coinControl;
        coinControl.Select(Coinbase(1));
        CWalletTx wtx;
        CReserveKey reservekey(&W());
        int64_t nFee = 0;
        EXPECT_FALSE(W().CreateTransaction({{scriptOther, COIN}}, wtx, reservekey, nFee, "", &coinControl));
    }

    SetMockTime(0);
    Mine({});
    EXPECT_TRUE(InPool(txP));
    EXPECT_TRUE(InPool(txC));
    EXPECT_EQ(W().GetBalance(), Expected());
    ExpectBalanceForms(Expected(), "P and C pooled again");
    Restart();
    EXPECT_TRUE(InPool(txP));
    EXPECT_TRUE(InPool(txC));
    EXPECT_EQ(W().GetBalance(), Expected());
    EXPECT_EQ(CheckWallet(), 0);
    PayAll(Expected());
}

// P1 and its rival Q after two switches (RivalBackAfterTwoSwitches): Q's
// block g1 left the best chain last, so Q goes back into the pool and P1
// stays outside it, as a chain that puts a disconnected block's
// transactions back does; a restart keeps it so, although P1 was recorded
// first.
TEST_F(WalletPendingTest, RestartKeepsTheRivalWhoseBlockLeftLast)
{
    CTransaction txP1, txQ;
    ASSERT_NO_FATAL_FAILURE(RivalBackAfterTwoSwitches(txP1, txQ));
    for (int nRound = 0; nRound < 2; nRound++) {
        SCOPED_TRACE(nRound == 0 ? "after the reorganisations" : "after a restart");
        EXPECT_TRUE(InPool(txQ));
        EXPECT_FALSE(InPool(txP1));
        EXPECT_TRUE(Spent(Coinbase(1))) << "Q spends it";
        EXPECT_FALSE(Spent(Change(txP1))) << "P1 is shut out";
        EXPECT_EQ(W().GetBalance(), 50 * COIN + MaturedValue());
        EXPECT_EQ(CheckWallet(), 0);
        if (nRound == 0)
            Restart();
    }
}

// As above (Q pooled, its rival P1 shut out), then a start with the clock
// behind both: the pool refuses both for their time, which proves no
// conflict. Only one of them may hold coinbase 1: Q, offered first (as the
// pool would take it), holds it and counts at depth 0; P1 is shut out by
// it, and its change counts for nothing, as before the stop. With the
// clock right again, the pool is the one of before.
TEST_F(WalletPendingTest, RivalsRefusedForTheirTimeHoldTheirCoinOnce)
{
    CTransaction txP1, txQ;
    ASSERT_NO_FATAL_FAILURE(RivalBackAfterTwoSwitches(txP1, txQ));
    ASSERT_TRUE(InPool(txQ));
    ASSERT_FALSE(InPool(txP1));
    const int64_t nBalance = 50 * COIN + MaturedValue();
    ASSERT_EQ(W().GetBalance(), nBalance);

    const std::string strLog = RestartWithTheClockBefore(std::min(txP1.nTime, txQ.nTime));
    ASSERT_NE(strLog.find("nonstandard transaction: time-too-new"), std::string::npos) << "the pool refused them";
    ASSERT_FALSE(InPool(txQ));
    ASSERT_FALSE(InPool(txP1));
    EXPECT_NE(strLog.find(txP1.GetHash().ToString() +
                          " stays outside the pool (a payment held outside the pool spends one of its inputs)"),
              std::string::npos)
        << strLog;
    {
        LOCK2(cs_main, W().cs_wallet);
        EXPECT_EQ(W().mapWallet.at(txQ.GetHash()).GetDepthInMainChain(), 0) << "Q holds coinbase 1";
        EXPECT_EQ(W().mapWallet.at(txP1.GetHash()).GetDepthInMainChain(), -1);
    }
    EXPECT_TRUE(Spent(Coinbase(1)));
    EXPECT_EQ(W().GetBalance(), nBalance) << "P1's change counts for nothing";
    int64_t nListed = 0;
    Unspent(true, &nListed);
    EXPECT_EQ(nListed, nBalance);
    ExpectBalanceForms(nBalance, "Q held, P1 shut out by it");
    EXPECT_EQ(CheckWallet(), 0);

    SetMockTime(0);
    Restart();
    EXPECT_TRUE(InPool(txQ));
    EXPECT_FALSE(InPool(txP1));
    EXPECT_EQ(W().GetBalance(), nBalance);
    EXPECT_EQ(CheckWallet(), 0);
}

// A payment Y to the wallet whose parent Z (not the wallet's) is in
// neither the chain nor the pool: refused at the first offer, and then
// neither offered nor logged again while nothing below it changes; once Z
// reaches the pool, the next block puts Y there too.
TEST_F(WalletPendingTest, LastingRefusalWaitsForItsParent)
{
    CTransaction txZ, txY;
    ASSERT_NO_FATAL_FAILURE(ParkPaymentToTheWallet(txZ, txY));
    const int64_t nBalance = W().GetBalance();
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        testutil::CLogCapture log;
        Mine({});
        W().ResendWalletTransactions(true);
        const std::string strLog = log.Finish();
        EXPECT_EQ(strLog.find(txY.GetHash().ToString()), std::string::npos) << strLog;
        EXPECT_EQ(strLog.find("FetchInputs"), std::string::npos) << "not offered: " << strLog;
        EXPECT_FALSE(InPool(txY));
        EXPECT_EQ(W().GetBalance(), nBalance);
        ExpectBalanceForms(nBalance, "Y parked");
    }
    {
        LOCK(cs_main);
        CTransaction tx = txZ;
        ASSERT_TRUE(AcceptToMemoryPool(mempool, tx, false, nullptr));
    }
    Mine({});
    EXPECT_TRUE(InPool(txY));
    EXPECT_EQ(CheckWallet(), 0);
}

// A salvage that lost some of a chain of pending payments, with the pool
// gone at the restart: P spends coinbase 1, C spends P's change and
// coinbase 2, D spends C's change, and the file loses one of them (its
// record erased, as a zeroed page of the file loses it). The kept records'
// spent flags still say what the lost one spent. After the start, by hand
// from the chain and the pool: a coin is spent only by a transaction of
// the chain or the pool; a kept payment whose parent is lost cannot be
// offered, so it waits (the log names it and its missing parent), spends
// and credits nothing; the balance, the flows of getbalance "*" 0 and the
// listing agree with that count, the check finds nothing, and a payment of
// the whole balance is accepted.
TEST_F(WalletPendingTest, ASalvageThatLostPendingPaymentsLeavesTheFormsAgreeing)
{
    enum Lost { LOSE_P, LOSE_C, LOSE_D };
    const char* const szLost[] = {"P lost", "C lost", "D lost"};
    for (Lost lost : {LOSE_P, LOSE_C, LOSE_D}) {
        SCOPED_TRACE(szLost[lost]);
        if (lost != LOSE_P)
            Begin();
        const CTransaction txP = Pay(Coinbase(1));
        const CTransaction txC = Pay({Change(txP), Coinbase(2)});
        const CTransaction txD = Pay(Change(txC));
        ASSERT_TRUE(InPool(txP) && InPool(txC) && InPool(txD));
        const CTransaction& txLost = lost == LOSE_P ? txP : lost == LOSE_C ? txC : txD;
        ASSERT_TRUE(CWalletDB(rpctest::CRPCWalletNode::WALLET_FILE).EraseTx(txLost.GetHash()));

        testutil::CLogCapture log;
        Restart();
        const std::string strLog = log.Finish();
        {
            LOCK(W().cs_wallet);
            ASSERT_FALSE(W().mapWallet.count(txLost.GetHash()));
        }

        // What the pool holds: the kept payments whose parents are all kept.
        const bool fPoolP = lost != LOSE_P;
        const bool fPoolC = lost == LOSE_D;
        EXPECT_EQ(InPool(txP), fPoolP);
        EXPECT_EQ(InPool(txC), fPoolC);
        EXPECT_FALSE(InPool(txD));
        // The kept ones outside the pool wait for the lost one, or for one
        // that waits.
        std::vector<CTransaction> vWaiting;
        if (lost == LOSE_P)
            vWaiting = {txC, txD};
        else if (lost == LOSE_C)
            vWaiting = {txD};
        for (const CTransaction& tx : vWaiting) {
            EXPECT_NE(strLog.find(tx.GetHash().ToString() + " stays outside the pool (" +
                                  (&tx == &vWaiting.front() ? "it waits" : "its parent waits") +
                                  " for a parent in neither the wallet, the main chain nor the pool)"),
                      std::string::npos)
                << strLog;
            LOCK2(cs_main, W().cs_wallet);
            EXPECT_EQ(W().mapWallet.at(tx.GetHash()).GetDepthInMainChain(), -1);
        }
        if (!vWaiting.empty()) {
            EXPECT_NE(strLog.find(vWaiting.front().GetHash().ToString() + " waits for " + txLost.GetHash().ToString()),
                      std::string::npos)
                << strLog;
        }
        // A waiting payment is listed whole or not at all: by its rule not
        // at all (it sends nothing that a balance lost).
        const json::Value listing = rpctest::Call("listtransactions", {"*", 1000});
        for (const json::Value& entry : listing.get_array()) {
            for (const CTransaction& tx : vWaiting)
                EXPECT_NE(json::find_value(entry.get_obj(), "txid"), json::Value(tx.GetHash().GetHex()))
                    << "a waiting payment is listed: " << json::Write(entry);
        }

        // By hand: the matured coinbases, coinbase 1 unless P is pooled,
        // coinbase 2 and P's change unless C is, C's change if C is pooled.
        std::set<COutPoint> setExpected = Matured();
        if (!fPoolP)
            setExpected.insert(Coinbase(1));
        if (!fPoolC)
            setExpected.insert(Coinbase(2));
        if (fPoolP && !fPoolC)
            setExpected.insert(Change(txP));
        if (fPoolC)
            setExpected.insert(Change(txC));
        const int64_t nExpected = SumByHand(setExpected, {txP, txC});
        int64_t nListed = 0;
        EXPECT_EQ(Unspent(false, &nListed), setExpected);
        EXPECT_EQ(nListed, nExpected);
        EXPECT_EQ(W().GetBalance(), nExpected);
        json::Array params;
        params.push_back(json::Value("*"));
        params.push_back(json::Value(0));
        EXPECT_EQ(AmountFromValue(tableRPC.execute("getbalance", params)), nExpected);
        int64_t nInQuestion = 0;
        EXPECT_EQ(CheckWallet(&nInQuestion), 0) << FormatMoney(nInQuestion);

        // The next start shows the same.
        Restart();
        EXPECT_EQ(Unspent(false), setExpected);
        EXPECT_EQ(W().GetBalance(), nExpected);
        EXPECT_EQ(CheckWallet(), 0);
        PayAll(nExpected);
    }
}

// A salvage lost the key that a pending payment P spent from (the file was
// cut): P is no longer from the wallet by its inputs, but the wallet made
// it (its record says so; for R, a raw payment its key signed, since the
// wallet recorded it spending its coins) and the pool holds it. Its change is the
// wallet's pending coin: getbalance, getbalance "*" 0 and listunspent 0
// all count it, as the chain and the pool give it. (Counted as a
// stranger's unconfirmed payment, the two balances left it out while
// listunspent 0 listed it.)
TEST_F(WalletPendingTest, APendingPaymentWhoseInputKeysWereLostCountsInEveryForm)
{
    const CTransaction txP = Pay(Coinbase(1));
    ASSERT_TRUE(InPool(txP));
    // R: a raw payment the wallet's key signed (sendrawtransaction), of
    // coinbase 2 to a key of the pool.
    CPubKey pubPool;
    ASSERT_TRUE(W().GetKeyFromPool(pubPool));
    const CScript scriptSaved = pnode->node.scriptPayKey;
    pnode->node.scriptPayKey.SetDestination(pubPool.GetID());
    const CTransaction txR = pnode->node.Spend({{vBlocks[1].vtx[0], 0}}, {49 * COIN},
                                               static_cast<unsigned int>(pnode->node.nTimeBase +
                                                                         pnode->node.nSpacing * nBestHeight));
    pnode->node.scriptPayKey = scriptSaved;
    SendRaw(txR);
    ASSERT_TRUE(InPool(txR));
    {
        wallettest::CRawWalletDB raw(rpctest::CRPCWalletNode::WALLET_FILE);
        const CPubKey pub = pnode->node.key.GetPubKey();
        ASSERT_TRUE(raw.Del(Ser(std::make_pair(std::string("key"), pub))));
        raw.Del(Ser(std::make_pair(std::string("keymeta"), pub)));
    }
    Restart();
    ASSERT_FALSE(W().HaveKey(pnode->node.key.GetPubKey().GetID())) << "the key of every coinbase is lost";
    ASSERT_TRUE(InPool(txP));
    ASSERT_TRUE(InPool(txR));
    const int64_t nChange = Value(Change(txP), txP) + 49 * COIN;
    ASSERT_EQ(W().GetBalance(), nChange) << "P's change or R's output left out";
    ExpectBalanceForms(nChange, "P's input key lost");
    int64_t nListed = 0;
    EXPECT_EQ(Unspent(false, &nListed), (std::set<COutPoint>{Change(txP), COutPoint(txR.GetHash(), 0)}));
    EXPECT_EQ(CheckWallet(), 0);
    PayAll(nChange);
}

// A record found by a rescan after the pooled payment that spends it (the
// keys of coins an unlock proved): the coin is marked spent at once, not
// listed and counted beside the payment's change.
TEST_F(WalletPendingTest, ACoinFoundAfterItsPooledSpenderIsSpent)
{
    const CTransaction txP = Pay(Coinbase(1));
    ASSERT_TRUE(InPool(txP));
    const int64_t nExpected = W().GetBalance();
    W().EraseFromWallet(Coinbase(1).hash);
    {
        LOCK2(cs_main, W().cs_wallet);
        ASSERT_FALSE(W().mapWallet.count(Coinbase(1).hash));
        W().ScanForWalletTransactions(pindexGenesisBlock, true);
        ASSERT_TRUE(W().mapWallet.count(Coinbase(1).hash));
    }
    EXPECT_EQ(Unspent(false).count(Coinbase(1)), 0u) << "listed although the pool spends it";
    EXPECT_EQ(W().GetBalance(), nExpected);
    ExpectBalanceForms(nExpected, "coinbase 1 found again");
    EXPECT_EQ(CheckWallet(), 0);
}

// Payment P (coinbase 1) and C (on P's change) are held: the node started
// with its clock 120 s behind their stamps. A rival R of P (coinbase 1, a
// stamp the clock allows, paying the wallet 49) enters the pool from
// outside. P is shut out at once, and C with it, before any chain event:
// every form of the balance counts R's output and neither P's change nor
// C's, listunspent 0 lists R's coin and not theirs, coinbase 1 stays spent
// (by R) and a payment of the whole balance is accepted. A start with the
// clock right puts back the pool of the stop: R stays pooled and P shut
// out, as long as R is pooled (the restart is no chain event).
TEST_F(WalletPendingTest, PooledRivalOfAHeldPaymentShutsItOutAtOnce)
{
    const CTransaction txP = Pay(Coinbase(1));
    const CTransaction txC = Pay(Change(txP));
    const int64_t nWithP = 50 * COIN + Value(Change(txC), txC) + MaturedValue();
    ExpectBalanceForms(nWithP, "P and C pooled");

    const std::string strLog = RestartWithTheClockBefore(txP.nTime, 120);
    ASSERT_NE(strLog.find("nonstandard transaction: time-too-new"), std::string::npos) << "the pool refused them";
    ASSERT_FALSE(InPool(txP));
    ASSERT_FALSE(InPool(txC));
    ExpectBalanceForms(nWithP, "P and C held");

    const CTransaction txR =
        pnode->node.Spend({{vBlocks[0].vtx[0], 0}}, {49 * COIN}, static_cast<unsigned int>(GetAdjustedTime()));
    SendRaw(txR);
    ASSERT_TRUE(InPool(txR));
    const int64_t nWithR = 50 * COIN + 49 * COIN + MaturedValue();
    ExpectBalanceForms(nWithR, "R pooled");
    EXPECT_EQ(Unspent(false), Matured({Coinbase(2), COutPoint(txR.GetHash(), 0)}));
    {
        LOCK2(cs_main, W().cs_wallet);
        EXPECT_EQ(W().mapWallet.at(txP.GetHash()).GetDepthInMainChain(), -1) << "P is shut out";
        EXPECT_EQ(W().mapWallet.at(txC.GetHash()).GetDepthInMainChain(), -1) << "C is shut out with it";
    }
    EXPECT_TRUE(Spent(Coinbase(1))) << "R spends it";
    EXPECT_FALSE(Spent(Change(txP))) << "C holds nothing";
    EXPECT_EQ(CheckWallet(), 0);
    PayAll(nWithR);

    SetMockTime(0);
    Begin();
    const CTransaction txP2 = Pay(Coinbase(1));
    RestartWithTheClockBefore(txP2.nTime, 120);
    const CTransaction txR2 =
        pnode->node.Spend({{vBlocks[0].vtx[0], 0}}, {49 * COIN}, static_cast<unsigned int>(GetAdjustedTime()));
    SendRaw(txR2);
    SetMockTime(0);
    Restart();
    EXPECT_TRUE(InPool(txR2)) << "pooled at the stop";
    EXPECT_FALSE(InPool(txP2)) << "shut out by R at the stop";
    {
        LOCK2(cs_main, W().cs_wallet);
        EXPECT_EQ(W().mapWallet.at(txP2.GetHash()).GetDepthInMainChain(), -1);
    }
    const int64_t nWithR2 = 50 * COIN + 49 * COIN + MaturedValue();
    ExpectBalanceForms(nWithR2, "R still pooled after a start with the clock right");
    EXPECT_EQ(CheckWallet(), 0);
    PayAll(nWithR2);
}

// As above, but the write of R's record throws when the pool takes R: R is
// in the pool all the same, so P is shut out at once (and C with it)
// rather than counted beside R until the next settling.
TEST_F(WalletPendingTest, APooledRivalShutsOutAHeldPaymentEvenWhenItsRecordIsRefused)
{
    const CTransaction txP = Pay(Coinbase(1));
    const CTransaction txC = Pay(Change(txP));
    RestartWithTheClockBefore(txP.nTime, 120);
    ASSERT_FALSE(InPool(txP));
    ASSERT_FALSE(InPool(txC));

    const CTransaction txR =
        pnode->node.Spend({{vBlocks[0].vtx[0], 0}}, {49 * COIN}, static_cast<unsigned int>(GetAdjustedTime()));
    int nRefused = 0;
    std::string strLog;
    {
        CDataStream ssKeyR(SER_DISK, CLIENT_VERSION);
        ssKeyR << std::make_pair(std::string("tx"), txR.GetHash());
        const std::string strKeyR(ssKeyR.begin(), ssKeyR.end());
        CScopedFaultHook hook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) -> bool {
            if (point != CDBFaultPoint::WRITE || !pssKey || std::string(pssKey->begin(), pssKey->end()) != strKeyR)
                return false;
            nRefused++;
            throw std::runtime_error("injected write failure");
        });
        testutil::CLogCapture log;
        SendRaw(txR);
        strLog = log.Finish();
    }
    ASSERT_GE(nRefused, 1) << "the fault fired";
    ASSERT_NE(strLog.find("SyncTransaction() : the records of pooled transaction " + txR.GetHash().ToString() +
                          " were not written"),
              std::string::npos)
        << strLog;
    ASSERT_TRUE(InPool(txR));
    {
        LOCK2(cs_main, W().cs_wallet);
        EXPECT_EQ(W().mapWallet.at(txP.GetHash()).GetDepthInMainChain(), -1) << "P is shut out";
        EXPECT_EQ(W().mapWallet.at(txC.GetHash()).GetDepthInMainChain(), -1) << "C is shut out with it";
    }
    EXPECT_FALSE(Spent(Change(txP))) << "C holds nothing";
    EXPECT_NE(strLog.find(txP.GetHash().ToString() + " stays outside the pool"), std::string::npos) << strLog;
}

// At a start, a lookup of the block database that fails (a table that
// cannot be read) is no "not in the chain": the spent flag of the change of
// P, which C spends in the chain, is neither cleared in memory nor written
// to the file, and the failure is logged.
TEST_F(WalletPendingTest, AChainReadErrorAtStartChangesNoSpentFlag)
{
    const CTransaction txP = Pay(Coinbase(1));
    Mine({txP});
    const CTransaction txC = Pay(Change(txP));
    Mine({txC});
    ASSERT_TRUE(Spent(Change(txP)));
    // Index records that sort after every real one and before "version",
    // so that the block of the store the opening reads (and caches) is not
    // the one P's record is in.
    {
        CTxDB txdb("r+");
        for (int i = 0; i < 300; i++) {
            uint256 hash;
            unsigned char* p = hash.begin();
            p[0] = p[1] = p[2] = 0xff;
            p[3] = static_cast<unsigned char>(i);
            p[4] = static_cast<unsigned char>(i >> 8);
            ASSERT_TRUE(txdb.UpdateTxIndex(hash, CTxIndex(CDiskTxPos(1, 200, 300), 8)));
        }
        txdb.Close();
    }
    testutil::CReadFailingEnv env;
    // Whatever happens below, the store is closed before env goes.
    struct CStoreEnvGuard {
        leveldb::Env* penvPrev;
        ~CStoreEnvGuard()
        {
            try {
                CTxDB("r").Close();
            } catch (const std::exception&) {
            }
            SetTxDBEnv(penvPrev);
        }
    } guard{SetTxDBEnv(&env)};
    CTxDB("r"); // the store opens (reading its version) before reads fail
    const auto SpentInFile = [&]() {
        CDataStream ssKey(SER_DISK, CLIENT_VERSION);
        ssKey << std::make_pair(std::string("tx"), txP.GetHash());
        const std::map<std::string, std::string> records =
            wallettest::Records(rpctest::CRPCWalletNode::WALLET_FILE);
        const auto it = records.find(std::string(ssKey.begin(), ssKey.end()));
        if (it == records.end())
            throw std::runtime_error("no record of P");
        CDataStream ssValue(it->second.begin(), it->second.end(), SER_DISK, CLIENT_VERSION);
        CWalletTx wtx;
        ssValue >> wtx;
        return wtx.IsSpent(Change(txP).n);
    };

    env.fFailReads = true;
    testutil::CLogCapture log;
    Restart();
    const std::string strLog = log.Finish();
    env.fFailReads = false;
    EXPECT_GE(env.nFailedReads.load(), 1) << "the fault fired";
    EXPECT_NE(strLog.find("the block database could not be read for " + txP.GetHash().ToString()),
              std::string::npos)
        << strLog;
    EXPECT_TRUE(Spent(Change(txP))) << "in memory";
    EXPECT_TRUE(SpentInFile()) << "in the file";
    EXPECT_EQ(strLog.find("found lost coin"), std::string::npos) << strLog;
    // A check under the same failure finds nothing to repair either.
    env.fFailReads = true;
    EXPECT_EQ(CheckWallet(nullptr, false), 0);
    env.fFailReads = false;
    EXPECT_TRUE(Spent(Change(txP)));
    EXPECT_TRUE(SpentInFile());
}

// Payment P (coinbase 1) is held: the node started with its clock 120 s
// behind P's stamp. A payment never picks P's change, which the pool would
// refuse (its parent is outside the pool, and it is stamped after the
// clock): one that coinbase 2 covers is sent from it; one that needs the
// change is answered with the cause, with the clock behind and with the
// clock right before the next chain event alike, and nothing changes. The
// balance forms show the same coins throughout.
TEST_F(WalletPendingTest, APaymentNeverPicksACoinItCannotSpendNow)
{
    const CTransaction txP = Pay(Coinbase(1));
    const int64_t nChangeP = Value(Change(txP), txP);
    RestartWithTheClockBefore(txP.nTime, 120);
    ASSERT_FALSE(InPool(txP));
    ExpectBalanceForms(50 * COIN + nChangeP, "P held");

    const std::string strHeld = "Error: The funds are held by a payment the memory pool does not take yet: ";
    CWalletTx wtx;
    EXPECT_EQ(W().SendMoneyToDestination(CKeyID(uint160(78)), 70 * COIN, wtx), strHeld + "time-too-new");
    ExpectBalanceForms(50 * COIN + nChangeP, "the payment of 70 refused");

    CWalletTx wtx30;
    ASSERT_EQ(W().SendMoneyToDestination(CKeyID(uint160(78)), 30 * COIN, wtx30), "");
    ASSERT_TRUE(InPool(wtx30));
    ASSERT_EQ(wtx30.vin.size(), 1u);
    EXPECT_EQ(wtx30.vin[0].prevout, Coinbase(2));
    const int64_t nChange30 = 50 * COIN - 30 * COIN - (50 * COIN - wtx30.GetValueOut());
    ExpectBalanceForms(nChange30 + nChangeP, "30 paid from coinbase 2");

    // The clock is right, but P stays outside the pool until the next offer.
    SetMockTime(0);
    CWalletTx wtx40;
    const std::string strAnswer = W().SendMoneyToDestination(CKeyID(uint160(78)), 40 * COIN, wtx40);
    EXPECT_EQ(strAnswer.rfind(strHeld, 0), 0u) << strAnswer;
    EXPECT_FALSE(InPool(wtx40));
    EXPECT_TRUE(Spent(Coinbase(1))) << "held by P";
    EXPECT_FALSE(Spent(Change(txP)));
    ExpectBalanceForms(nChange30 + nChangeP, "the payment of 40 refused");
    EXPECT_EQ(CheckWallet(), 0);

    Mine({});
    EXPECT_TRUE(InPool(txP));
    ExpectBalanceForms(nChange30 + nChangeP + MaturedValue(), "P pooled again");
    PayAll(nChange30 + nChangeP + MaturedValue());
}

// Y (to the wallet) is parked: its parent Z is in neither the chain nor
// the pool. Once Z reaches the pool, a forced rebroadcast offers Y at once,
// without waiting for the next block, and relays it.
TEST_F(WalletPendingTest, ARebroadcastWakesAParkedRecordWhoseParentArrived)
{
    CTransaction txZ, txY;
    ASSERT_NO_FATAL_FAILURE(ParkPaymentToTheWallet(txZ, txY));
    const int64_t nBalance = W().GetBalance();
    SendRaw(txZ);
    EXPECT_TRUE(Relayed(txY));
    EXPECT_TRUE(InPool(txY));
    // Y pays the wallet from someone else's unconfirmed coin: listed, not
    // yet trusted.
    ExpectBalanceForms(nBalance, "Y pooled", nBalance + 48 * COIN);
    EXPECT_EQ(CheckWallet(), 0);
}

// P confirms in a block that a reorganisation takes away ("lefttrust" is
// stored), and is mined again: the stored record no longer carries it.
TEST_F(WalletPendingTest, TrustLeftIsClearedWhenMinedAgain)
{
    const CTransaction txP = Pay(Coinbase(1));
    Mine({txP});
    ReorganiseAway(txP);
    auto TrustLeft = [&]() {
        LOCK(W().cs_wallet);
        return W().mapWallet.at(txP.GetHash()).nTrustLeft;
    };
    ASSERT_NE(TrustLeft(), uint256(0));
    ASSERT_TRUE(InPool(txP));
    Mine({txP});
    EXPECT_EQ(TrustLeft(), uint256(0));
    Restart();
    EXPECT_EQ(TrustLeft(), uint256(0)) << "stored without it";
}
