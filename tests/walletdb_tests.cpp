// Tests of the wallet file's records, their decoding, the flush thread and
// the backup, on a real environment in a temporary data directory.
#include "test_state.h"

#include "walletdb.h"

#include "base58.h"
#include "chain_fixture.h"
#include "crypter.h"
#include "hash.h"
#include "file_faults.h"
#include "init.h"
#include "key_rand_source.h"
#include "log_capture.h"
#include "test_datadir.h"
#include "test_values.h"
#include "wallet_damage.h"
#include "wallet_files.h"
#include "util.h"
#include "wallet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

using wallettest::Deser;
using wallettest::FixedKey;
using wallettest::Records;
using wallettest::Ser;

// Hand-built byte strings for the expected forms (not made by the
// serializer under test).
std::string LE32(uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }
std::string LE64(uint64_t n) { return std::string(reinterpret_cast<const char*>(&n), 8); }
// Compact size (up to 0xFFFF) and the bytes.
std::string Str(const std::string& s)
{
    if (s.size() < 253)
        return std::string(1, char(s.size())) + s;
    return std::string("\xfd", 1) + char(s.size() & 0xFF) + char(s.size() >> 8) + s;
}
template <typename T>
std::string Raw(const T& v) { return std::string(v.begin(), v.end()); }
std::string Vec(const std::string& s) { return Str(s); }
const std::string VERSION_BYTES = LE32(CLIENT_VERSION);

// Runs fnChild in a forked process, which exits with its result; the
// child is killed nKillAfterMicros after the fork (never when negative).
// Returns its wait status.
int RunChildKilledAfter(int64_t nKillAfterMicros, const std::function<int()>& fnChild)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(fnChild());
    if (nKillAfterMicros >= 0) {
        usleep(static_cast<useconds_t>(nKillAfterMicros));
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

CTransaction SampleTx(unsigned int nOutputs = 2)
{
    std::vector<CTxIn> vin{CTxIn(COutPoint(uint256(7), 1))};
    std::vector<CTxOut> vout;
    for (unsigned int i = 0; i < nOutputs; i++)
        vout.push_back(CTxOut(1000 * (i + 1), CScript() << OP_TRUE));
    return CTransaction(1, 1400000000, vin, vout, 0, "");
}

std::string SerTx(const CTransaction& tx)
{
    return Ser(tx);
}


bool Decode(const std::string& strKey, const std::string& strValue, CWalletRecord& rec, std::string& strErr)
{
    CDataStream ssKey(strKey.begin(), strKey.end(), SER_DISK, CLIENT_VERSION);
    CDataStream ssValue(strValue.begin(), strValue.end(), SER_DISK, CLIENT_VERSION);
    return DecodeWalletRecord(ssKey, ssValue, rec, strErr);
}

// The "key" records of a file that decode to a loaded key; -1 when one
// does not.
int LoadableKeys(const std::string& strFile)
{
    int n = 0;
    for (const auto& kv : Records(strFile)) {
        CWalletRecord rec;
        std::string strErr;
        bool fOk = Decode(kv.first, kv.second, rec, strErr);
        if (rec.strType != "key")
            continue;
        if (!fOk || !rec.key.IsValid() || rec.key.GetPubKey() != rec.vchPubKey)
            return -1;
        n++;
    }
    return n;
}

class WalletDBTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    testutil::CTempDataDir datadir{CChainParams::REGTEST, "kovrel-walletdbtest"};
    const unsigned int nSavedUpdated = nWalletDBUpdated;
    const uint64_t nSavedEntryNumber = nAccountingEntryNumber;

    fs::path File(const std::string& strFile) const { return GetDataDir() / strFile; }

    void Shutdown() { wallettest::ShutdownEnv(); }

    void TearDown() override
    {
        Shutdown();
        EXPECT_FALSE(bitdb.IsOpen());
        SetMockTime(0);
        nWalletDBUpdated = nSavedUpdated;
        nAccountingEntryNumber = nSavedEntryNumber;
    }

    // A wallet file with n keys (and their metadata).
    void MakeWallet(const std::string& strFile, int n)
    {
        CWalletDB db(strFile, "cr+");
        for (int i = 0; i < n; i++) {
            CKey key = FixedKey(static_cast<unsigned char>(i), i % 2 == 0);
            ASSERT_TRUE(db.WriteKey(key.GetPubKey(), key.GetPrivKey(), CKeyMetadata(1500000000 + i)));
        }
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Byte forms

TEST_F(WalletDBTest, EveryRecordKindHasItsByteForm)
{
    const CKey key = FixedKey(1);
    const CPubKey pub = key.GetPubKey();
    const std::string strPub = Str(Raw(pub));
    const CPrivKey priv = key.GetPrivKey();
    const std::string strAddress = CBrenvoAddress(pub.GetID()).ToString();

    CWalletTx wtx(SampleTx());
    wtx.hashBlock = uint256(9);
    wtx.nIndex = 3;
    wtx.mapValue["comment"] = "hi";
    wtx.vOrderForm.push_back(std::make_pair(std::string("a"), std::string("b")));
    wtx.fTimeReceivedIsTxTime = 1;
    wtx.nTimeReceived = 1500000001;
    wtx.fFromMe = true;
    wtx.strFromAccount = "acct";
    wtx.vfSpent = {0, 1};
    wtx.nOrderPos = 12;
    wtx.nTimeSmart = 1500000002;

    CAccountingEntry entry;
    entry.strAccount = "from";
    entry.nCreditDebit = -5;
    entry.nTime = 1500000003;
    entry.strOtherAccount = "to";
    entry.strComment = "move";
    entry.nOrderPos = 5;

    CMasterKey mkey;
    mkey.vchCryptedKey = std::vector<unsigned char>(48, 0xAB);
    mkey.vchSalt = std::vector<unsigned char>(8, 0x01);
    mkey.nDeriveIterations = 30000;

    const CScript script = CScript() << OP_TRUE << OP_DROP;
    const uint160 scriptId = Hash160(script.begin(), script.end());
    const std::vector<uint256> vHave{uint256(1), uint256(2)};
    CKeyPool keypool(pub);
    keypool.nTime = 1500000004;
    CAccount account;
    account.vchPubKey = pub;

    {
        CWalletDB db("wallet.dat", "cr+");
        ASSERT_TRUE(db.WriteName(strAddress, "label"));
        ASSERT_TRUE(db.WriteTx(wtx.GetHash(), wtx));
        ASSERT_TRUE(db.WriteAccountingEntry(256, entry));
        ASSERT_TRUE(db.WriteKey(pub, priv, CKeyMetadata(1500000005)));
        ASSERT_TRUE(db.WriteMasterKey(1, mkey));
        ASSERT_TRUE(db.WriteCryptedKey(FixedKey(2).GetPubKey(), std::vector<unsigned char>(48, 0xCD), CKeyMetadata(7)));
        ASSERT_TRUE(db.WriteDefaultKey(pub));
        ASSERT_TRUE(db.WritePool(3, keypool));
        ASSERT_TRUE(db.WriteMinVersion(60000));
        ASSERT_TRUE(db.WriteCScript(scriptId, script));
        ASSERT_TRUE(db.WriteOrderPosNext(13));
        ASSERT_TRUE(db.WriteAccount("acct", account));
        ASSERT_TRUE(db.WriteBestBlock(CBlockLocator(vHave)));
    }

    const std::string strPub2 = Str(Raw(FixedKey(2).GetPubKey()));
    const std::string strPriv = Str(Raw(priv));
    const uint256 hashCheck = Hash(pub.begin(), pub.end(), priv.begin(), priv.end());
    const uint256 txid = wtx.GetHash();
    const std::string strWtx = SerTx(wtx) + Raw(uint256(9)) + std::string(1, 0) + LE32(3) + // merkle part
                               std::string(1, 0) +                                          // vtxPrev
                               std::string(1, 5) + Str("comment") + Str("hi") + Str("fromaccount") + Str("acct") +
                               Str("n") + Str("12") + Str("spent") + Str("01") + Str("timesmart") +
                               Str("1500000002") +                              // mapValue
                               std::string(1, 1) + Str("a") + Str("b") +         // vOrderForm
                               LE32(1) + LE32(1500000001) + std::string(1, 1) + // fTimeReceivedIsTxTime, nTimeReceived, fFromMe
                               std::string(1, 1);                                // fSpent
    const std::string strMapN = std::string(1, 1) + Str("n") + Str("5");
    const std::map<std::string, std::string> expected = {
        {Str("name") + Str(strAddress), Str("label")},
        {Str("tx") + Raw(txid), strWtx},
        {Str("acentry") + Str("from") + LE64(256),
         VERSION_BYTES + LE64(uint64_t(-5)) + LE64(1500000003) + Str("to") + Str("move" + std::string(1, 0) + strMapN)},
        {Str("keymeta") + strPub, LE32(1) + LE64(1500000005)},
        {Str("key") + strPub, strPriv + Raw(hashCheck)},
        {Str("mkey") + LE32(1), Vec(std::string(48, char(0xAB))) + Vec(std::string(8, 1)) + LE32(0) + LE32(30000) +
                                     std::string(1, 0)},
        {Str("keymeta") + strPub2, LE32(1) + LE64(7)},
        {Str("ckey") + strPub2, Vec(std::string(48, char(0xCD)))},
        {Str("defaultkey"), strPub},
        {Str("pool") + LE64(3), VERSION_BYTES + LE64(1500000004) + strPub},
        {Str("version"), VERSION_BYTES},
        {Str("minversion"), LE32(60000)},
        {Str("cscript") + Raw(scriptId), Str(Raw(script))},
        {Str("orderposnext"), LE64(13)},
        {Str("acc") + Str("acct"), VERSION_BYTES + strPub},
        {Str("bestblock"), VERSION_BYTES + std::string(1, 2) + Raw(uint256(1)) + Raw(uint256(2))},
    };
    const std::map<std::string, std::string> stored = Records("wallet.dat");
    EXPECT_EQ(stored.size(), expected.size());
    for (const auto& kv : expected) {
        auto it = stored.find(kv.first);
        ASSERT_TRUE(it != stored.end()) << HexStr(kv.first);
        EXPECT_EQ(HexStr(it->second), HexStr(kv.second)) << HexStr(kv.first);
    }
    // Two keys quoted in the format's description.
    EXPECT_EQ(Str("defaultkey"), std::string("\x0a" "defaultkey"));
    EXPECT_EQ((Str("tx") + Raw(txid)).size(), 35u);

    // Every record decodes back into its types.
    for (const auto& kv : stored) {
        CWalletRecord rec;
        std::string strErr;
        EXPECT_TRUE(Decode(kv.first, kv.second, rec, strErr)) << rec.strType << ": " << strErr;
        if (rec.strType == "name") {
            EXPECT_EQ(rec.strName, "label");
            EXPECT_TRUE(rec.destination == CTxDestination(pub.GetID()));
        } else if (rec.strType == "tx") {
            EXPECT_EQ(rec.hash, txid);
            EXPECT_EQ(Ser(rec.wtx), Ser(wtx));
            EXPECT_EQ(rec.wtx.strFromAccount, "acct");
            EXPECT_EQ(rec.wtx.nOrderPos, 12);
            EXPECT_EQ(rec.wtx.nTimeSmart, 1500000002u);
            EXPECT_EQ(rec.wtx.vfSpent, (std::vector<char>{0, 1}));
            EXPECT_EQ(rec.wtx.mapValue, (mapValue_t{{"comment", "hi"}}));
            EXPECT_FALSE(rec.fUpgraded);
        } else if (rec.strType == "acentry") {
            EXPECT_EQ(rec.acentry.strAccount, "from");
            EXPECT_EQ(rec.acentry.nEntryNo, 256u);
            EXPECT_EQ(rec.acentry.strComment, "move");
            EXPECT_EQ(rec.acentry.nOrderPos, 5);
            EXPECT_TRUE(rec.acentry.mapValue.empty());
        } else if (rec.strType == "key") {
            EXPECT_EQ(rec.key.GetPubKey(), pub);
        } else if (rec.strType == "mkey") {
            EXPECT_EQ(rec.nID, 1u);
            EXPECT_EQ(rec.kMasterKey.nDeriveIterations, 30000u);
            EXPECT_EQ(rec.kMasterKey.vchSalt, mkey.vchSalt);
        } else if (rec.strType == "ckey") {
            EXPECT_EQ(rec.vchPubKey, FixedKey(2).GetPubKey());
            EXPECT_EQ(rec.vchCryptedSecret, std::vector<unsigned char>(48, 0xCD));
        } else if (rec.strType == "pool") {
            EXPECT_EQ(rec.nIndex, 3);
            EXPECT_EQ(rec.keypool.nTime, 1500000004);
            EXPECT_EQ(rec.keypool.vchPubKey, pub);
        } else if (rec.strType == "cscript") {
            EXPECT_EQ(rec.hashScript, scriptId);
            EXPECT_EQ(rec.script, script);
        } else if (rec.strType == "orderposnext") {
            EXPECT_EQ(rec.nOrderPosNext, 13);
        } else if (rec.strType == "version") {
            EXPECT_EQ(rec.nVersion, CLIENT_VERSION);
        }
    }

    // The simple readers.
    CWalletDB db("wallet.dat", "r");
    CKeyPool poolRead;
    ASSERT_TRUE(db.ReadPool(3, poolRead));
    EXPECT_EQ(poolRead.vchPubKey, pub);
    EXPECT_FALSE(db.ReadPool(4, poolRead));
    CBlockLocator locator;
    ASSERT_TRUE(db.ReadBestBlock(locator));
    EXPECT_EQ(locator.vHave, vHave);
    CAccount accountRead;
    ASSERT_TRUE(db.ReadAccount("acct", accountRead));
    EXPECT_EQ(accountRead.vchPubKey, pub);
    // An absent account reads false and leaves the account cleared.
    EXPECT_FALSE(db.ReadAccount("nobody", accountRead));
    EXPECT_FALSE(accountRead.vchPubKey.IsValid());
}

TEST_F(WalletDBTest, WalletTxFileOnlyFields)
{
    // No position, no smart time, no spent flags: only "fromaccount" and an
    // empty "spent" are stored.
    CWalletTx wtx(SampleTx(3));
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << wtx;
    const std::string strTail = std::string(1, 0) + std::string(1, 2) + Str("fromaccount") + Str("") + Str("spent") +
                                Str("") + std::string(1, 0) + LE32(0) + LE32(0) + std::string(2, 0);
    ASSERT_GE(ss.size(), strTail.size());
    EXPECT_EQ(HexStr(ss.str().substr(ss.size() - strTail.size())), HexStr(strTail));
    CWalletTx back;
    back.nOrderPos = 7;
    back.nTimeSmart = 9;
    ss >> back;
    EXPECT_EQ(back.nOrderPos, -1);
    EXPECT_EQ(back.nTimeSmart, 0u);
    EXPECT_TRUE(back.vfSpent.empty());
    EXPECT_TRUE(back.mapValue.empty());

    // Without "spent", every output takes the stored fSpent byte.
    for (char fSpent : {0, 1}) {
        std::string str = SerTx(wtx) + Raw(uint256(0)) + std::string(1, 0) + LE32(uint32_t(-1)) + std::string(1, 0) +
                          std::string(1, 1) + Str("version") + Str("3") + std::string(1, 0) + LE32(0) + LE32(0) +
                          std::string(1, 0) + std::string(1, fSpent);
        CWalletTx old = Deser<CWalletTx>(str);
        EXPECT_EQ(old.vfSpent, std::vector<char>(3, fSpent));
        EXPECT_TRUE(old.mapValue.empty()); // "version" is dropped
    }

    // Writing leaves the object as it was.
    wtx.nOrderPos = 4;
    wtx.vfSpent = {1};
    const std::string strBefore = Ser(wtx);
    EXPECT_TRUE(wtx.mapValue.empty());
    EXPECT_EQ(Ser(wtx), strBefore);
}

TEST_F(WalletDBTest, AccountingEntryComment)
{
    CAccountingEntry entry;
    entry.strComment = "c";
    // Bare comment when there is neither position nor map nor extra bytes.
    EXPECT_EQ(HexStr(Ser(entry)), HexStr(VERSION_BYTES + LE64(0) + LE64(0) + Str("") + Str("c")));

    // Unknown extension bytes survive a read and a write.
    entry.nOrderPos = 5;
    entry.mapValue["x"] = "y";
    entry._ssExtra = {'\x01', '\x02', '\x03'};
    const std::string str = Ser(entry);
    CAccountingEntry back = Deser<CAccountingEntry>(str);
    EXPECT_EQ(back.strComment, "c");
    EXPECT_EQ(back.nOrderPos, 5);
    EXPECT_EQ(back.mapValue, (mapValue_t{{"x", "y"}}));
    EXPECT_EQ(back._ssExtra, entry._ssExtra);
    EXPECT_EQ(Ser(back), str);
    EXPECT_EQ(entry.mapValue.count("n"), 0u);
}

// A zero byte inside a comment would be read back as the start of the
// extension: the comment would come back cut and its tail misread. Such
// bytes are left out of the stored comment instead.
TEST_F(WalletDBTest, AccountingCommentZeroBytesAreNotStored)
{
    CAccountingEntry entry;
    entry.strComment = std::string("pay\0ment", 8);
    entry.nOrderPos = 3;
    const std::string str = Ser(entry);
    EXPECT_EQ(entry.strComment, std::string("pay\0ment", 8)); // unchanged in memory
    CAccountingEntry back = Deser<CAccountingEntry>(str);
    EXPECT_EQ(back.strComment, "payment");
    EXPECT_EQ(back.nOrderPos, 3);
    EXPECT_TRUE(back.mapValue.empty());
    EXPECT_TRUE(back._ssExtra.empty());

    // Without a position or map the comment is stored bare, still stripped.
    entry.nOrderPos = -1;
    back = Deser<CAccountingEntry>(Ser(entry));
    EXPECT_EQ(back.strComment, "payment");
    EXPECT_EQ(back.nOrderPos, -1);
}

// ---------------------------------------------------------------------------
// Writers

TEST_F(WalletDBTest, CountedWritersAndErases)
{
    CWalletDB db("wallet.dat", "cr+");
    const CKey key = FixedKey(3);
    const CPubKey pub = key.GetPubKey();
    struct {
        const char* name;
        std::function<bool()> op;
        unsigned int nCounted;
    } cases[] = {
        {"WriteName", [&] { return db.WriteName("a", "b"); }, 1},
        {"EraseName absent", [&] { return db.EraseName("zz"); }, 1},
        {"WriteTx", [&] { return db.WriteTx(uint256(1), CWalletTx(SampleTx())); }, 1},
        {"EraseTx absent", [&] { return db.EraseTx(uint256(2)); }, 1},
        {"WriteKey", [&] { return db.WriteKey(pub, key.GetPrivKey(), CKeyMetadata(1)); }, 1},
        {"WriteMasterKey", [&] { return db.WriteMasterKey(1, CMasterKey()); }, 1},
        {"WriteCScript", [&] { return db.WriteCScript(uint160(1), CScript()); }, 1},
        {"WriteBestBlock", [&] { return db.WriteBestBlock(CBlockLocator()); }, 1},
        {"WriteOrderPosNext", [&] { return db.WriteOrderPosNext(1); }, 1},
        {"WriteDefaultKey", [&] { return db.WriteDefaultKey(pub); }, 1},
        {"WritePool", [&] { return db.WritePool(1, CKeyPool(pub)); }, 1},
        {"ErasePool absent", [&] { return db.ErasePool(99); }, 1},
        {"WriteMinVersion", [&] { return db.WriteMinVersion(1); }, 0},
        {"WriteAccount", [&] { return db.WriteAccount("x", CAccount()); }, 0},
        {"WriteAccountingEntry", [&] { return db.WriteAccountingEntry(1, CAccountingEntry()); }, 0},
        {"WriteVersion", [&] { return db.WriteVersion(1); }, 0},
    };
    for (const auto& c : cases) {
        const unsigned int nBefore = nWalletDBUpdated;
        EXPECT_TRUE(c.op()) << c.name;
        EXPECT_EQ(nWalletDBUpdated - nBefore, c.nCounted) << c.name;
    }

    // A second script under the same id is refused, and still counted.
    const unsigned int nBefore = nWalletDBUpdated;
    EXPECT_FALSE(db.WriteCScript(uint160(1), CScript() << OP_TRUE));
    EXPECT_EQ(nWalletDBUpdated - nBefore, 1u);
}

TEST_F(WalletDBTest, KeyWritersRefuseToOverwrite)
{
    const CKey key = FixedKey(4);
    const CPubKey pub = key.GetPubKey();
    CWalletDB db("wallet.dat", "cr+");
    const std::string strPub = Str(Raw(pub));

    ASSERT_TRUE(db.WriteKey(pub, key.GetPrivKey(), CKeyMetadata(10)));
    EXPECT_FALSE(db.WriteKey(pub, key.GetPrivKey(), CKeyMetadata(11)));
    db.Close();

    // WriteCryptedKey erases the plain key and overwrites the metadata.
    {
        CWalletDB db4("wallet.dat", "r+");
        ASSERT_TRUE(db4.WriteCryptedKey(pub, std::vector<unsigned char>(48, 1), CKeyMetadata(20)));
    }
    auto records = Records("wallet.dat");
    EXPECT_EQ(records.count(Str("key") + strPub), 0u);
    EXPECT_EQ(records[Str("keymeta") + strPub], LE32(1) + LE64(20));
    {
        // An existing "keymeta" stops WriteKey before it writes the key.
        CWalletDB db5("wallet.dat", "r+");
        EXPECT_FALSE(db5.WriteKey(pub, key.GetPrivKey(), CKeyMetadata(30)));
        // A second encrypted key for the same public key fails after the
        // metadata was overwritten.
        EXPECT_FALSE(db5.WriteCryptedKey(pub, std::vector<unsigned char>(48, 2), CKeyMetadata(40)));
    }
    records = Records("wallet.dat");
    EXPECT_EQ(records.count(Str("key") + strPub), 0u);
    EXPECT_EQ(records[Str("ckey") + strPub], Vec(std::string(48, 1)));
    EXPECT_EQ(records[Str("keymeta") + strPub], LE32(1) + LE64(40));
}

TEST_F(WalletDBTest, AccountingEntriesListInKeyOrder)
{
    CWalletDB db("wallet.dat", "cr+");
    auto Entry = [](const std::string& strAccount, int64_t nCredit) {
        CAccountingEntry e;
        e.strAccount = strAccount;
        e.nCreditDebit = nCredit;
        return e;
    };
    ASSERT_TRUE(db.WriteAccountingEntry(1, Entry("bob", 1)));
    ASSERT_TRUE(db.WriteAccountingEntry(256, Entry("bob", 256)));
    ASSERT_TRUE(db.WriteAccountingEntry(2, Entry("", 2)));
    ASSERT_TRUE(db.WriteAccountingEntry(3, Entry("al", 3)));
    // After loading found 41, the next entry without a number is 42.
    nAccountingEntryNumber = 41;
    ASSERT_TRUE(db.WriteAccountingEntry(Entry("bob", 42)));
    EXPECT_EQ(nAccountingEntryNumber, 42u);

    auto Numbers = [&](const std::string& strAccount) {
        std::list<CAccountingEntry> entries;
        db.ListAccountCreditDebit(strAccount, entries);
        std::vector<uint64_t> v;
        for (const auto& e : entries) {
            EXPECT_EQ(uint64_t(e.nCreditDebit), e.nEntryNo);
            v.push_back(e.nEntryNo);
        }
        return v;
    };
    // Entry 256 (bytes 00 01 ...) sorts before 1 (01 00 ...).
    EXPECT_EQ(Numbers("bob"), (std::vector<uint64_t>{256, 1, 42}));
    EXPECT_EQ(Numbers(""), (std::vector<uint64_t>{2}));
    EXPECT_EQ(Numbers("*"), (std::vector<uint64_t>{2, 3, 256, 1, 42}));
    EXPECT_TRUE(Numbers("carol").empty());
    EXPECT_EQ(db.GetAccountCreditDebit("bob"), 299);
    EXPECT_EQ(db.GetAccountCreditDebit("*"), 304);
}

// ---------------------------------------------------------------------------
// Decoding

TEST_F(WalletDBTest, DecodingKeyRecords)
{
    const CKey key = FixedKey(5, false);
    const CPubKey pub = key.GetPubKey();
    const CPrivKey priv = key.GetPrivKey();
    const std::string strPriv = Str(Raw(priv));
    const std::string strHash = Raw(Hash(pub.begin(), pub.end(), priv.begin(), priv.end()));
    const CKey other = FixedKey(6);
    const std::string strOtherPriv = Str(Raw(other.GetPrivKey()));
    CWalletKey wkey;
    wkey.vchPrivKey = priv;

    struct {
        const char* name;
        std::string strKey;
        std::string strValue;
        bool fOk;
        const char* pszErr;
    } cases[] = {
        {"with hash", Str("key") + Str(Raw(pub)), strPriv + strHash, true, ""},
        {"old, without hash", Str("key") + Str(Raw(pub)), strPriv, true, ""},
        {"wkey", Str("wkey") + Str(Raw(pub)), Ser(wkey), true, ""},
        {"invalid public key", Str("key") + Str(std::string(33, 9)), strPriv + strHash, false,
         "Error reading wallet database: CPubKey corrupt"},
        {"wrong hash", Str("key") + Str(Raw(pub)), strPriv + Raw(uint256(1)), false,
         "Error reading wallet database: CPubKey/CPrivKey corrupt"},
        {"another key's secret", Str("key") + Str(Raw(pub)), strOtherPriv, false,
         "Error reading wallet database: CPrivKey corrupt"},
        {"secret not DER", Str("key") + Str(Raw(pub)), Str("junk"), false,
         "Error reading wallet database: CPrivKey corrupt"},
        {"truncated", Str("key") + Str(Raw(pub)), strPriv.substr(0, 20), false, ""},
    };
    for (const auto& c : cases) {
        CWalletRecord rec;
        std::string strErr;
        EXPECT_EQ(Decode(c.strKey, c.strValue, rec, strErr), c.fOk) << c.name;
        EXPECT_EQ(strErr, c.pszErr) << c.name;
        if (c.fOk) {
            EXPECT_EQ(rec.key.GetPubKey(), pub) << c.name;
        }
        EXPECT_TRUE(IsKeyType(rec.strType)) << c.name;
    }
    EXPECT_FALSE(IsKeyType("keymeta"));
}

TEST_F(WalletDBTest, DecodingOtherRecords)
{
    const CWalletTx wtx(SampleTx());
    const uint256 txid = wtx.GetHash();

    // An old transaction layout: fTimeReceivedIsTxTime held a client version.
    CWalletTx oldLayout(wtx);
    oldLayout.fTimeReceivedIsTxTime = 31500;
    std::string strOld = Ser(oldLayout);
    {
        CWalletRecord rec;
        std::string strErr;
        ASSERT_TRUE(Decode(Str("tx") + Raw(txid), strOld, rec, strErr));
        EXPECT_TRUE(rec.fUpgraded);
        EXPECT_EQ(rec.wtx.fTimeReceivedIsTxTime, 0u);
        EXPECT_EQ(strErr, "LoadWallet() repairing tx ver=31500 " + txid.ToString());
    }
    {
        CWalletRecord rec;
        std::string strErr;
        ASSERT_TRUE(Decode(Str("tx") + Raw(txid), strOld + std::string(1, 1) + std::string(1, 0) + Str("old"), rec, strErr));
        EXPECT_TRUE(rec.fUpgraded);
        EXPECT_EQ(rec.wtx.fTimeReceivedIsTxTime, 1u);
        EXPECT_EQ(rec.wtx.strFromAccount, "old");
        EXPECT_EQ(strErr, "LoadWallet() upgrading tx ver=31500 1 'old' " + txid.ToString());
    }

    struct {
        const char* name;
        std::string strKey;
        std::string strValue;
        bool fOk;
    } cases[] = {
        {"tx under another hash", Str("tx") + Raw(uint256(1)), Ser(wtx), false},
        {"tx that fails its checks", Str("tx") + Raw(CWalletTx(CTransaction()).GetHash()), Ser(CWalletTx(CTransaction())), false},
        {"tx truncated", Str("tx") + Raw(txid), Ser(wtx).substr(0, 30), false},
        {"name of no address", Str("name") + Str("nonsense"), Str("x"), true},
        {"ckey of a wrong length", Str("ckey") + Str(std::string(20, 2)), Str("s"), true},
        {"version 10300", Str("version"), LE32(10300), true},
        {"acc not read", Str("acc") + Str("a"), "junk", true},
        {"bestblock not read", Str("bestblock"), "", true},
        {"minversion not read", Str("minversion"), "", true},
        {"unknown type", Str("hdchain"), "", true},
        {"no type", "", "", false},
        {"pool truncated", Str("pool") + LE64(1), LE32(1), false},
        {"acentry truncated key", Str("acentry") + Str("a"), "", false},
    };
    for (const auto& c : cases) {
        CWalletRecord rec;
        std::string strErr;
        EXPECT_EQ(Decode(c.strKey, c.strValue, rec, strErr), c.fOk) << c.name;
        if (rec.strType == "name") {
            EXPECT_TRUE(rec.destination == CTxDestination(CNoDestination()));
        } else if (rec.strType == "ckey") {
            EXPECT_FALSE(rec.vchPubKey.IsValid());
        } else if (rec.strType == "version") {
            EXPECT_EQ(rec.nVersion, 300);
        }
    }

    // The value of an accounting entry is read only when asked for.
    CDataStream ssKey(SER_DISK, CLIENT_VERSION), ssValue(SER_DISK, CLIENT_VERSION);
    ssKey << std::string("acentry") << std::string("a") << uint64_t(9);
    ssValue << std::string("not an entry");
    CWalletRecord rec;
    std::string strErr;
    EXPECT_TRUE(DecodeWalletRecord(ssKey, ssValue, rec, strErr, false));
    EXPECT_EQ(rec.nEntryNo, 9u);
    EXPECT_FALSE(rec.fHaveEntry);
}

// ---------------------------------------------------------------------------
// Flush thread

TEST_F(WalletDBTest, FlushAfterTwoQuietSeconds)
{
    const int64_t T = 1600000000;
    SetMockTime(T);
    CWalletFlushState state;
    { CWalletDB("wallet.dat", "cr+").WriteName("a", "1"); }
    EXPECT_FALSE(state.Tick("wallet.dat")); // sees the change at T
    SetMockTime(T + 1);
    { CWalletDB("wallet.dat", "r+").WriteName("b", "2"); }
    EXPECT_FALSE(state.Tick("wallet.dat")); // sees the second change at T+1
    SetMockTime(T + 2);
    EXPECT_FALSE(state.Tick("wallet.dat"));
    EXPECT_EQ(bitdb.mapFileUseCount.count("wallet.dat"), 1u);
    SetMockTime(T + 3);
    EXPECT_TRUE(state.Tick("wallet.dat"));
    EXPECT_EQ(bitdb.mapFileUseCount.count("wallet.dat"), 0u);
    EXPECT_EQ(bitdb.mapDb["wallet.dat"], nullptr);
    SetMockTime(T + 10);
    EXPECT_FALSE(state.Tick("wallet.dat")); // one flush for the burst

    // A handle open on any file holds the flush back.
    { CWalletDB("wallet.dat", "r+").WriteName("c", "3"); }
    {
        CWalletDB other("other.dat", "cr+");
        EXPECT_FALSE(state.Tick("wallet.dat"));
        SetMockTime(T + 20);
        EXPECT_FALSE(state.Tick("wallet.dat"));
    }
    EXPECT_TRUE(state.Tick("wallet.dat"));
    // What was flushed is in the file: it copies as a plain file.
    EXPECT_EQ(Records("wallet.dat").size(), 4u);
}

TEST(WalletFlushThreadDeathTest, RunsOncePerProcessAndFlushes)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Each child returns its status from a scope of its own, so that its
    // temporary data directory is removed before it exits.
    EXPECT_EXIT(
        std::_Exit([] {
            testutil::CQuietLog quiet;
            testutil::CTempDataDir datadir(CChainParams::REGTEST, "kovrel-flushthread");
            // With -flushwallet=0 the thread returns at once, and a later
            // start returns at once too.
            mapArgs["-flushwallet"] = "0";
            ThreadFlushWalletDB("wallet.dat");
            mapArgs.erase("-flushwallet");
            boost::thread t(ThreadFlushWalletDB, std::string("wallet.dat"));
            if (!t.try_join_for(boost::chrono::seconds(5))) {
                t.detach();
                return 1;
            }
            return 0;
        }()),
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        std::_Exit([] {
            testutil::CQuietLog quiet;
            testutil::CTempDataDir datadir(CChainParams::REGTEST, "kovrel-flushthread");
            boost::thread t(ThreadFlushWalletDB, std::string("wallet.dat"));
            { CWalletDB("wallet.dat", "cr+").WriteName("a", "1"); }
            // The running thread flushes once the change has been quiet
            // for two seconds.
            for (int i = 0; i < 100; i++) {
                {
                    LOCK(bitdb.cs_db);
                    if (bitdb.mapFileUseCount.count("wallet.dat") == 0)
                        break;
                }
                MilliSleep(100);
            }
            bool fFlushed;
            {
                LOCK(bitdb.cs_db);
                fFlushed = bitdb.mapFileUseCount.count("wallet.dat") == 0;
            }
            t.interrupt();
            t.join();
            return fFlushed ? 0 : 2;
        }()),
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Backup

TEST_F(WalletDBTest, BackupToDirectoryAndFile)
{
    MakeWallet("wallet.dat", 5);
    const fs::path dir = datadir.dir / "backups";
    fs::create_directories(dir);
    {
        testutil::CLogCapture log;
        ASSERT_TRUE(BackupWallet("wallet.dat", dir.string()));
        EXPECT_NE(log.Finish().find("copied wallet.dat to " + (dir / "wallet.dat").string() + "\n"), std::string::npos);
    }
    EXPECT_TRUE(fs::exists(dir / "wallet.dat"));

    // A file path: an existing file is replaced.
    const fs::path file = dir / "named.dat";
    {
        std::ofstream f(file.string());
        f << "old contents";
    }
    ASSERT_TRUE(BackupWallet("wallet.dat", file.string()));
    EXPECT_EQ(fs::file_size(file), fs::file_size(File("wallet.dat")));
    // No temporary file is left beside it.
    int nFiles = 0;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        nFiles++;
    EXPECT_EQ(nFiles, 2);

    // The backup reads as a wallet with every key.
    Shutdown();
    fs::copy_file(file, File("restored.dat"));
    EXPECT_EQ(LoadableKeys("restored.dat"), 5);
}

// Copying the wallet onto itself used to truncate it: refused, however the
// destination names it.
TEST_F(WalletDBTest, BackupOntoWalletItselfIsRefused)
{
    MakeWallet("wallet.dat", 4);
    for (const fs::path& dest : {File("wallet.dat"), GetDataDir(), GetDataDir() / "." / "wallet.dat"}) {
        testutil::CLogCapture log;
        EXPECT_FALSE(BackupWallet("wallet.dat", dest.string())) << dest;
        EXPECT_NE(log.Finish().find("error copying wallet.dat to "), std::string::npos);
        EXPECT_EQ(LoadableKeys("wallet.dat"), 4);
    }
    Shutdown();
    EXPECT_EQ(LoadableKeys("wallet.dat"), 4);
}

TEST_F(WalletDBTest, BackupFailures)
{
    MakeWallet("wallet.dat", 2);
    {
        testutil::CLogCapture log;
        const fs::path dest = datadir.dir / "missing" / "backup.dat";
        EXPECT_FALSE(BackupWallet("wallet.dat", dest.string()));
        EXPECT_NE(log.Finish().find("error copying wallet.dat to " + dest.string() + " - "), std::string::npos);
    }
    {
        testutil::CLogCapture log;
        EXPECT_FALSE(BackupWallet("", datadir.dir.string()));
        EXPECT_EQ(log.Finish(), "");
    }

    // A disk that fills during the copy, and a rename that fails: the
    // existing backup stays as it was and nothing else is left behind.
    const fs::path dest = datadir.dir / "backup.dat";
    {
        std::ofstream f(dest.string());
        f << "previous backup";
    }
    const CDBFileOps saved = GetDBFileOps();
    CDBFileOps fullDisk = DefaultDBFileOps();
    fullDisk.Copy = [](const fs::path& from, const fs::path& to, std::string& strError) {
        std::ofstream f(to.string(), std::ios::binary);
        f << std::ifstream(from.string(), std::ios::binary).rdbuf();
        f.close();
        fs::resize_file(to, fs::file_size(to) / 2);
        strError = strerror(ENOSPC);
        return false;
    };
    CDBFileOps renameFails = DefaultDBFileOps();
    renameFails.Rename = [](const fs::path&, const fs::path&, std::string& strError) {
        strError = strerror(EIO);
        return false;
    };
    for (const CDBFileOps& ops : {fullDisk, renameFails}) {
        SetDBFileOps(ops);
        EXPECT_FALSE(BackupWallet("wallet.dat", dest.string()));
        SetDBFileOps(saved);
        std::ifstream f(dest.string());
        std::string str((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(str, "previous backup");
        int nFiles = 0;
        for (fs::directory_iterator it(datadir.dir), end; it != end; ++it)
            nFiles += fs::is_regular_file(it->path());
        EXPECT_EQ(nFiles, 1);
    }
    EXPECT_EQ(LoadableKeys("wallet.dat"), 2);
}

// ---------------------------------------------------------------------------
// Kill -9 during a rewrite

// A child process rewrites the wallet file and is killed at a random moment,
// many times over. Whatever the moment, the next process finds a wallet
// file that verifies and loads with every key.
TEST_F(WalletDBTest, KillDuringRewriteNeverLosesKeys)
{
    const int nKeys = 40;
    MakeWallet("wallet.dat", nKeys);
    {
        CWalletDB db("wallet.dat", "r+");
        for (int i = 0; i < 100; i++)
            ASSERT_TRUE(db.WritePool(i, CKeyPool(FixedKey(static_cast<unsigned char>(100 + i % 100)).GetPubKey())));
    }
    Shutdown();

    auto RunChild = [](int64_t nKillAfterMicros) {
        return RunChildKilledAfter(nKillAfterMicros, [] { return CDB::Rewrite("wallet.dat") ? 0 : 3; });
    };

    // How long one undisturbed rewrite takes, environment recovery included.
    const int64_t nStart = GetTimeMicros();
    int status = RunChild(-1);
    const int64_t nDuration = GetTimeMicros() - nStart;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::mt19937 rng(20240521);
    std::uniform_int_distribution<int64_t> when(0, nDuration + nDuration / 4);
    int nKilled = 0;
    for (int i = 0; i < 16; i++) {
        status = RunChild(when(rng));
        if (WIFSIGNALED(status))
            nKilled++;
        else
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        ASSERT_TRUE(bitdb.Open(GetDataDir())) << "round " << i;
        ASSERT_TRUE(fs::exists(File("wallet.dat"))) << "round " << i;
        ASSERT_EQ(bitdb.Verify("wallet.dat", nullptr), CDBEnv::VERIFY_OK) << "round " << i;
        ASSERT_EQ(LoadableKeys("wallet.dat"), nKeys) << "round " << i;
        Shutdown();
    }
    EXPECT_GT(nKilled, 0);
}

// ---------------------------------------------------------------------------
// Loading

namespace {

using wallettest::CRawWalletDB;

// The key of a record: its type, then the serialized key fields.
template <typename T>
std::string Key(const std::string& strType, const T& key)
{
    return Ser(strType) + Ser(key);
}

// A "key" record's value: the private key and its check hash.
std::string KeyValue(const CKey& key)
{
    const CPubKey pub = key.GetPubKey();
    const CPrivKey priv = key.GetPrivKey();
    return Ser(std::make_pair(priv, Hash(pub.begin(), pub.end(), priv.begin(), priv.end())));
}

// A wallet transaction that passes the context-free checks.
CWalletTx SampleWalletTx(unsigned int nTimeReceived, int64_t nOrderPos, int nSeed = 0)
{
    CTransaction tx = SampleTx();
    tx.vin[0].prevout.n = nSeed;
    CWalletTx wtx(tx);
    wtx.nTimeReceived = nTimeReceived;
    wtx.nOrderPos = nOrderPos;
    return wtx;
}

class WalletLoadTest : public WalletDBTest
{
protected:
    testutil::CStateGuard state; // -rescan, the derivation calibrator
    std::string strLog;

    // Passphrases derive at the floor of rounds: these tests check what the
    // files keep, and the calibrated tenth of a second per derivation (each
    // encryption, passphrase change, unlock and master-key check) was a
    // quarter of this file's time.
    WalletLoadTest()
    {
        SetDeriveIterationsCalibrator(
            [](const SecureString&, const CMasterKey&) { return WALLET_CRYPTO_MIN_DERIVE_ITERATIONS; });
    }

    // Writes the records (raw key and value bytes) into a new file
    // "wallet.dat" without its "version" record, unless kept.
    void MakeFile(const std::vector<std::pair<std::string, std::string> >& records, bool fKeepVersion = false)
    {
        CRawWalletDB db("wallet.dat", "cr+");
        if (!fKeepVersion) {
            ASSERT_TRUE(db.Del(Ser(std::string("version"))));
        }
        for (const auto& kv : records)
            ASSERT_TRUE(db.Put(kv.first, kv.second));
    }

    // Loads "wallet.dat" into wallet; the log goes to strLog.
    DBErrors Load(CWallet& wallet)
    {
        testutil::CLogCapture log;
        DBErrors result = CWalletDB("wallet.dat", "cr+").LoadWallet(&wallet);
        strLog = log.Finish();
        return result;
    }

    bool Logged(const std::string& str) const { return strLog.find(str) != std::string::npos; }
};

} // namespace

// Each class of result, with a file made for it.
TEST_F(WalletLoadTest, EachLoadResultHasItsFile)
{
    const CKey key1 = FixedKey(1), key2 = FixedKey(2);
    const CPubKey pub1 = key1.GetPubKey(), pub2 = key2.GetPubKey();
    const CWalletTx wtx = SampleWalletTx(1500000000, 0);
    CWalletTx wtxWrongKey = SampleWalletTx(1500000000, 1, 1);
    CMasterKey mkey;
    mkey.vchCryptedKey.assign(48, 1);
    mkey.vchSalt.assign(8, 2);

    // The key record with a wrong check hash.
    const CPrivKey priv1 = key1.GetPrivKey();
    const std::string strBadHash = Ser(std::make_pair(priv1, Hash(priv1.begin(), priv1.end())));
    const std::string strKeyMeta1 = Ser(CKeyMetadata(1500000000));

    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string> > records;
        DBErrors result;
        const char* log;   // a line the load logs (empty: none checked)
        int nKeys;         // keys in the wallet afterwards
        bool fRescan;      // -rescan set afterwards
    } cases[] = {
        {"good",
         {{Key("key", pub1), KeyValue(key1)}, {Key("keymeta", pub1), strKeyMeta1},
          {Ser(std::string("defaultkey")), Ser(pub1)}, {Key("tx", wtx.GetHash()), Ser(wtx)}},
         DB_LOAD_OK, "Keys: 1 plaintext, 0 encrypted, 1 w/ metadata, 1 total\n", 1, false},
        {"minversion of this client",
         {{Ser(std::string("minversion")), Ser(int(CLIENT_VERSION))}, {Key("key", pub1), KeyValue(key1)}},
         DB_LOAD_OK, "nFileVersion = 0\n", 1, false},
        {"minversion of a newer client",
         {{Ser(std::string("minversion")), Ser(int(CLIENT_VERSION + 1))}, {Key("key", pub1), KeyValue(key1)}},
         DB_TOO_NEW, "", 0, false},
        {"key with a wrong check hash",
         {{Key("key", pub1), strBadHash}, {Key("key", pub2), KeyValue(key2)}},
         DB_CORRUPT, "Error reading wallet database: CPubKey/CPrivKey corrupt\n", 1, false},
        {"key of an invalid public key",
         {{Ser(std::string("key")) + Ser(std::vector<unsigned char>(33, 9)), KeyValue(key1)}},
         DB_CORRUPT, "Error reading wallet database: CPubKey corrupt\n", 0, false},
        {"plain and encrypted keys mixed",
         {{Key("key", pub1), KeyValue(key1)}, {Key("ckey", pub2), Ser(std::vector<unsigned char>(48, 3))}},
         DB_CORRUPT, "Error reading wallet database: LoadCryptedKey failed\n", 1, false},
        {"transaction under another id",
         {{Key("key", pub1), KeyValue(key1)}, {Key("tx", uint256(5)), Ser(wtxWrongKey)}},
         DB_NONCRITICAL_ERROR, "", 1, true},
        {"label that does not parse",
         {{Key("key", pub1), KeyValue(key1)}, {Key("name", std::string("nonsense")), std::string("\xfe", 1)}},
         DB_NONCRITICAL_ERROR, "", 1, false},
        {"encrypted file of version 40000",
         {{Key("ckey", pub2), Ser(std::vector<unsigned char>(48, 3))}, {Key("mkey", 1u), Ser(mkey)},
          {Ser(std::string("version")), Ser(40000)}},
         DB_NEED_REWRITE, "Keys: 0 plaintext, 1 encrypted, 0 w/ metadata, 1 total\n", 1, false},
    };
    for (const auto& c : cases) {
        mapArgs.erase("-rescan");
        MakeFile(c.records);
        CWallet wallet("wallet.dat");
        EXPECT_EQ(Load(wallet), c.result) << c.name << "\n" << strLog;
        if (*c.log) {
            EXPECT_TRUE(Logged(c.log)) << c.name << "\n" << strLog;
        }
        std::set<CKeyID> setKeys;
        wallet.GetKeys(setKeys);
        EXPECT_EQ(setKeys.size(), static_cast<size_t>(c.nKeys)) << c.name;
        EXPECT_EQ(GetBoolArg("-rescan", false), c.fRescan) << c.name;
        // Nothing is repaired or written on a damaged file: "version"
        // stays absent.
        const bool fWritten = Records("wallet.dat").count(Ser(std::string("version"))) != 0;
        EXPECT_EQ(fWritten, c.result == DB_LOAD_OK || c.result == DB_NEED_REWRITE) << c.name;
        Shutdown();
        fs::remove(File("wallet.dat"));
    }

    // A user's -rescan=0 stands.
    mapArgs["-rescan"] = "0";
    MakeFile({{Key("tx", uint256(5)), Ser(wtxWrongKey)}});
    CWallet wallet("wallet.dat");
    EXPECT_EQ(Load(wallet), DB_NONCRITICAL_ERROR);
    EXPECT_FALSE(GetBoolArg("-rescan", true));
}

// The wallet's entry point: the first-run flag, and the rewrite of an old
// encrypted file without its key pool.
TEST_F(WalletLoadTest, FirstRunAndRewrite)
{
    {
        MakeFile({}, true);
        CWallet wallet("wallet.dat");
        bool fFirstRun = false;
        EXPECT_EQ(wallet.LoadWallet(fFirstRun), DB_LOAD_OK);
        EXPECT_TRUE(fFirstRun) << "no default key";
    }
    Shutdown();
    {
        CWalletDB db("wallet.dat");
        ASSERT_TRUE(db.WriteDefaultKey(FixedKey(1).GetPubKey()));
    }
    {
        CWallet wallet("wallet.dat");
        bool fFirstRun = true;
        EXPECT_EQ(wallet.LoadWallet(fFirstRun), DB_LOAD_OK);
        EXPECT_FALSE(fFirstRun);
    }
    Shutdown();
    fs::remove(File("wallet.dat"));

    CMasterKey mkey;
    mkey.vchCryptedKey.assign(48, 1);
    mkey.vchSalt.assign(8, 2);
    const CPubKey pub = FixedKey(2).GetPubKey();
    MakeFile({{Key("ckey", pub), Ser(std::vector<unsigned char>(48, 3))},
              {Key("mkey", 1u), Ser(mkey)},
              {Ser(std::string("version")), Ser(50000)},
              {Ser(std::string("defaultkey")), Ser(pub)},
              {Key("pool", int64_t(1)), Ser(CKeyPool(pub))},
              {Key("pool", int64_t(2)), Ser(CKeyPool(pub))}});
    Shutdown();
    CWallet wallet("wallet.dat");
    bool fFirstRun = true;
    EXPECT_EQ(wallet.LoadWallet(fFirstRun), DB_NEED_REWRITE);
    EXPECT_FALSE(fFirstRun) << "no first-run decision";
    EXPECT_TRUE(wallet.setKeyPool.empty());
    const auto records = Records("wallet.dat");
    int nPool = 0;
    for (const auto& kv : records)
        nPool += kv.first.compare(0, 5, Ser(std::string("pool"))) == 0;
    EXPECT_EQ(nPool, 0);
    EXPECT_EQ(records.count(Key("ckey", pub)), 1u);
    EXPECT_EQ(records.count(Key("mkey", 1u)), 1u);
}

TEST_F(WalletLoadTest, EmptyFileAndVersions)
{
    MakeFile({});
    {
        CWallet wallet("wallet.dat");
        EXPECT_EQ(Load(wallet), DB_LOAD_OK);
        EXPECT_TRUE(Logged("nFileVersion = 0\nKeys: 0 plaintext, 0 encrypted, 0 w/ metadata, 0 total\n")) << strLog;
        EXPECT_EQ(wallet.nTimeFirstKey, 0);
    }
    EXPECT_EQ(Deser<int>(Records("wallet.dat").at(Ser(std::string("version")))), CLIENT_VERSION);

    CRawWalletDB("wallet.dat").Put(Ser(std::string("version")), Ser(10300));
    {
        CWallet wallet("wallet.dat");
        EXPECT_EQ(Load(wallet), DB_LOAD_OK);
        EXPECT_TRUE(Logged("nFileVersion = 300\n")) << strLog;
    }
    EXPECT_EQ(Deser<int>(Records("wallet.dat").at(Ser(std::string("version")))), CLIENT_VERSION);
}

// The first key's time: the earliest creation time, 1 when a key's time is
// unknown (no metadata, or metadata of time 0), whatever the order of the
// records.
TEST_F(WalletLoadTest, FirstKeyTime)
{
    // Keys 1..4; the metadata records are read in the order of the public
    // keys' bytes.
    std::vector<CKey> vKeys;
    for (unsigned char i = 1; i <= 4; i++)
        vKeys.push_back(FixedKey(i));
    std::sort(vKeys.begin(), vKeys.end(),
              [](const CKey& a, const CKey& b) { return Ser(a.GetPubKey()) < Ser(b.GetPubKey()); });
    auto Records4 = [&](int64_t t0, int64_t t1, int64_t t2, bool fMetaForLast) {
        std::vector<std::pair<std::string, std::string> > v;
        const int64_t times[] = {t0, t1, t2};
        for (int i = 0; i < 4; i++) {
            v.push_back({Key("key", vKeys[i].GetPubKey()), KeyValue(vKeys[i])});
            if (i < 3 || fMetaForLast)
                v.push_back({Key("keymeta", vKeys[i].GetPubKey()), Ser(CKeyMetadata(i < 3 ? times[i] : 1500000000))});
        }
        return v;
    };
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string> > records;
        int64_t nTimeFirstKey;
    } cases[] = {
        {"all known", Records4(1600000000, 1400000000, 1700000000, true), 1400000000},
        {"unknown time read last", Records4(1600000000, 1700000000, 0, true), 1},
        {"unknown time read first", Records4(0, 1700000000, 1600000000, true), 1},
        {"a key without metadata", Records4(1600000000, 1400000000, 1700000000, false), 1},
    };
    for (const auto& c : cases) {
        MakeFile(c.records);
        CWallet wallet("wallet.dat");
        EXPECT_EQ(Load(wallet), DB_LOAD_OK) << c.name;
        EXPECT_EQ(wallet.nTimeFirstKey, c.nTimeFirstKey) << c.name;
        Shutdown();
        fs::remove(File("wallet.dat"));
    }
}

// Old transaction records: a client version in fTimeReceivedIsTxTime marks
// an old layout, which is repaired and written back.
TEST_F(WalletLoadTest, OldTransactionRecordsAreRepaired)
{
    CWalletTx wtxPlain = SampleWalletTx(1500000000, 0, 1);
    wtxPlain.fTimeReceivedIsTxTime = 31500;
    CWalletTx wtxExtended = SampleWalletTx(1500000001, 1, 2);
    wtxExtended.fTimeReceivedIsTxTime = 31600;
    const std::string strExtra = std::string("\x01\x07", 2) + Str("savings");
    MakeFile({{Key("tx", wtxPlain.GetHash()), Ser(wtxPlain)},
              {Key("tx", wtxExtended.GetHash()), Ser(wtxExtended) + strExtra},
              {Ser(std::string("orderposnext")), Ser(int64_t(2))}});

    CWallet wallet("wallet.dat");
    EXPECT_EQ(Load(wallet), DB_LOAD_OK) << strLog;
    EXPECT_TRUE(Logged("LoadWallet() repairing tx ver=31500 " + wtxPlain.GetHash().ToString() + "\n")) << strLog;
    EXPECT_TRUE(Logged("LoadWallet() upgrading tx ver=31600 1 'savings' " + wtxExtended.GetHash().ToString() + "\n"))
        << strLog;

    const auto records = Records("wallet.dat");
    const CWalletTx readPlain = Deser<CWalletTx>(records.at(Key("tx", wtxPlain.GetHash())));
    EXPECT_EQ(readPlain.fTimeReceivedIsTxTime, 0u);
    const CWalletTx readExtended = Deser<CWalletTx>(records.at(Key("tx", wtxExtended.GetHash())));
    EXPECT_EQ(readExtended.fTimeReceivedIsTxTime, 1u);
    EXPECT_EQ(readExtended.strFromAccount, "savings");
    EXPECT_EQ(wallet.mapWallet.at(wtxExtended.GetHash()).strFromAccount, "savings");
}

// The pool marks: written by the wallet, read back by a load; a state this
// code does not know, or a mark that does not read, is passed over without
// making the load fail (they only order the start's offer), and the pooled
// order continues after the highest one read.
TEST_F(WalletLoadTest, PoolMarksLoadAndBadOnesAreHarmless)
{
    CWalletTx wtx = SampleWalletTx(1500000000, 0, 1);
    CPoolMark pooled;
    pooled.nState = CPoolMark::POOLED;
    pooled.nSeq = 41;
    CPoolMark shut;
    shut.nState = CPoolMark::SHUT_OUT;
    shut.hashBy = uint256(7);
    CPoolMark unknown;
    unknown.nState = 9;
    unknown.nSeq = 1000;
    // By hand: state byte, sequence (8 bytes little-endian), the rival.
    EXPECT_EQ(Ser(pooled), std::string(1, 1) + LE64(41) + Raw(uint256(0)));
    MakeFile({{Key("tx", wtx.GetHash()), Ser(wtx)},
              {Key("txpool", wtx.GetHash()), Ser(pooled)},
              {Key("txpool", uint256(2)), Ser(shut)},
              {Key("txpool", uint256(3)), Ser(unknown)},
              {Key("txpool", uint256(4)), std::string(5, 1)},
              {Ser(std::string("orderposnext")), Ser(int64_t(1))}});
    CWallet wallet("wallet.dat");
    EXPECT_EQ(Load(wallet), DB_LOAD_OK) << strLog;
    CPoolMark mark;
    ASSERT_TRUE(wallet.GetPoolMark(wtx.GetHash(), mark));
    EXPECT_EQ(mark.nState, CPoolMark::POOLED);
    EXPECT_EQ(mark.nSeq, 41);
    ASSERT_TRUE(wallet.GetPoolMark(uint256(2), mark));
    EXPECT_EQ(mark.nState, CPoolMark::SHUT_OUT);
    EXPECT_TRUE(mark.hashBy == uint256(7));
    EXPECT_FALSE(wallet.GetPoolMark(uint256(3), mark));
    EXPECT_FALSE(wallet.GetPoolMark(uint256(4), mark));
    EXPECT_TRUE(Logged("a pool mark that does not read is ignored")) << strLog;
    EXPECT_EQ(wallet.mapWallet.size(), 1u);
}

// Two labels of texts that are not addresses share the no-destination
// entry; the one read last wins.
TEST_F(WalletLoadTest, LabelsOfInvalidAddressesCollapse)
{
    MakeFile({{Key("name", std::string("aaa")), Ser(std::string("first"))},
              {Key("name", std::string("bbb")), Ser(std::string("second"))}});
    CWallet wallet("wallet.dat");
    EXPECT_EQ(Load(wallet), DB_LOAD_OK);
    ASSERT_EQ(wallet.mapAddressBook.size(), 1u);
    EXPECT_EQ(wallet.mapAddressBook.at(CNoDestination()), "second");
}

// ---------------------------------------------------------------------------
// Reordering

TEST_F(WalletLoadTest, ReorderingSlotsUnorderedItemsInByTime)
{
    // Each row: receive times and positions (-1: none) of three
    // transactions, the positions after loading, and which were written.
    const struct {
        const char* name;
        unsigned int times[3];
        int64_t positions[3];
        int64_t expected[3];
        bool written[3];
        int64_t nOrderPosNext;
    } cases[] = {
        {"one new in the middle", {100, 200, 300}, {0, -1, 1}, {0, 1, 2}, {false, true, true}, 3},
        {"one new before the first", {100, 200, 300}, {-1, 0, 1}, {0, 1, 2}, {true, true, true}, 3},
        {"none ordered", {300, 100, 200}, {-1, -1, -1}, {2, 0, 1}, {true, true, true}, 3},
        {"gaps stay", {100, 200, 300}, {5, -1, 9}, {5, 6, 10}, {false, true, true}, 11},
    };
    for (const auto& c : cases) {
        std::vector<CWalletTx> vtx;
        std::vector<std::pair<std::string, std::string> > records;
        for (int i = 0; i < 3; i++) {
            vtx.push_back(SampleWalletTx(c.times[i], c.positions[i], 10 + i));
            records.push_back({Key("tx", vtx[i].GetHash()), Ser(vtx[i])});
        }
        MakeFile(records);
        const unsigned int nBefore = nWalletDBUpdated;
        const auto before = Records("wallet.dat");
        CWallet wallet("wallet.dat");
        EXPECT_EQ(Load(wallet), DB_LOAD_OK) << c.name;
        const auto after = Records("wallet.dat");
        for (int i = 0; i < 3; i++) {
            const uint256 hash = vtx[i].GetHash();
            EXPECT_EQ(wallet.mapWallet.at(hash).nOrderPos, c.expected[i]) << c.name << " " << i;
            EXPECT_EQ(Deser<CWalletTx>(after.at(Key("tx", hash))).nOrderPos, c.expected[i]) << c.name << " " << i;
            EXPECT_EQ(after.at(Key("tx", hash)) != before.at(Key("tx", hash)), c.written[i]) << c.name << " " << i;
        }
        EXPECT_EQ(wallet.nOrderPosNext, c.nOrderPosNext) << c.name;
        EXPECT_EQ(Deser<int64_t>(after.at(Ser(std::string("orderposnext")))), c.nOrderPosNext) << c.name;
        EXPECT_GT(nWalletDBUpdated, nBefore);
        Shutdown();
        fs::remove(File("wallet.dat"));
    }
}

// Accounting entries of the default account take part, in the file only;
// entries of named accounts do not. A write that fails fails the load.
TEST_F(WalletLoadTest, ReorderingAccountingEntriesAndFailedWrites)
{
    const CWalletTx wtx = SampleWalletTx(200, -1);
    CAccountingEntry entryDefault;
    entryDefault.nTime = 100;
    entryDefault.nCreditDebit = 5;
    CAccountingEntry entryNamed = entryDefault;
    entryNamed.strAccount = "named";
    entryNamed.nTime = 50;
    MakeFile({{Key("tx", wtx.GetHash()), Ser(wtx)},
              {Ser(std::make_tuple(std::string("acentry"), std::string(""), uint64_t(7))), Ser(entryDefault)},
              {Ser(std::make_tuple(std::string("acentry"), std::string("named"), uint64_t(8))), Ser(entryNamed)}});
    {
        CWallet wallet("wallet.dat");
        EXPECT_EQ(Load(wallet), DB_LOAD_OK);
        EXPECT_EQ(wallet.mapWallet.at(wtx.GetHash()).nOrderPos, 1);
        EXPECT_EQ(wallet.nOrderPosNext, 2);
        EXPECT_EQ(nAccountingEntryNumber, 8u);
        std::list<CAccountingEntry> entries;
        CWalletDB("wallet.dat").ListAccountCreditDebit("*", entries);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries.front().nOrderPos, 0);
        EXPECT_EQ(entries.back().nOrderPos, -1) << "a named account's entry";
    }
    Shutdown();
    fs::remove(File("wallet.dat"));

    // A write-back of the load fails: the transaction's position, the next
    // position (without which the next start hands it out again), or the
    // file's version.
    for (const std::string strType : {"tx", "orderposnext", "version"}) {
        SCOPED_TRACE(strType);
        MakeFile({{Key("tx", wtx.GetHash()), Ser(wtx)}});
        int nRefused = 0;
        CDBFaultHook prev = SetDBFaultHook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
            const std::string strPrefix = char(strType.size()) + strType;
            const bool fRefuse = point == CDBFaultPoint::WRITE && pssKey &&
                                 std::string(pssKey->begin(), pssKey->end()).compare(0, strPrefix.size(), strPrefix) == 0;
            nRefused += fRefuse;
            return fRefuse;
        });
        {
            CWallet wallet("wallet.dat");
            const DBErrors result = Load(wallet);
            ASSERT_GT(nRefused, 0) << "the write was tried";
            EXPECT_EQ(result, DB_LOAD_FAIL);
        }
        SetDBFaultHook(prev);
        Shutdown();
        fs::remove(File("wallet.dat"));
    }
}

// ---------------------------------------------------------------------------
// Recovery

namespace {

// The page size of a database file (from its meta page).
uint32_t PageSize(const fs::path& path)
{
    std::ifstream f(path.string(), std::ios::binary);
    char buf[24];
    f.read(buf, sizeof(buf));
    uint32_t n = 0;
    memcpy(&n, buf + 20, 4);
    return n;
}

// While it lives, the library's syncs are skipped: for tests whose files
// do not outlive the process, where the syncs are most of a recovery's
// time.
struct CNoSync {
    CNoSync() { db_env_set_func_fsync([](int) { return 0; }); }
    ~CNoSync() { db_env_set_func_fsync(nullptr); }
    CNoSync(const CNoSync&) = delete;
    CNoSync& operator=(const CNoSync&) = delete;
};

class WalletRecoverTest : public WalletLoadTest
{
protected:
    // Removes everything in the data directory but pathKeep.
    void ClearDataDirBut(const fs::path& pathKeep) const
    {
        for (fs::directory_iterator it(GetDataDir()), end; it != end; ++it) {
            if (it->path() != pathKeep)
                fs::remove_all(it->path());
        }
    }

    std::vector<CKey> vKeys;
    std::map<std::string, std::string> recordsBefore;
    // With a seed, the keys' secrets and the number of transactions (40 to
    // 80) come from it, and so does the file's layout; without one the keys
    // are fixed and there are 120 transactions.
    uint32_t nSeed = 0;
    CMasterKey mkey;

    CKey NewKey(unsigned char i, std::mt19937& rng) const
    {
        if (nSeed == 0)
            return FixedKey(i * 3);
        CKey key;
        while (!key.IsValid()) {
            unsigned char secret[32];
            for (unsigned char& c : secret)
                c = static_cast<unsigned char>(rng());
            key.Set(secret, secret + 32, true);
        }
        return key;
    }

    // A wallet file of 30 keys with metadata, a master key, labels and the
    // transactions (filling pages of their own), closed.
    typedef std::vector<std::pair<std::string, std::string> > RecordList;

    // Transactions (filling pages of their own), then nKeys keys (into
    // vKeys) with metadata and the records fnMore adds for each. The
    // transactions come first: their pages fill before any key exists, so
    // no copy of a key's bytes is left in them.
    RecordList TransactionsThenKeys(unsigned char nKeys,
                                    const std::function<void(unsigned char, const CPubKey&, RecordList&)>& fnMore)
    {
        RecordList records;
        std::mt19937 rng(nSeed);
        const int nTransactions = nSeed == 0 ? 120 : 16 + static_cast<int>(rng() % 25);
        for (int i = 0; i < nTransactions; i++) {
            CWalletTx wtx = SampleWalletTx(1500000000 + i, i, 100 + i);
            wtx.mapValue["comment"] = std::string(400, 'c');
            records.push_back({Key("tx", wtx.GetHash()), Ser(wtx)});
        }
        for (unsigned char i = 0; i < nKeys; i++) {
            vKeys.push_back(NewKey(i, rng));
            const CPubKey pub = vKeys.back().GetPubKey();
            records.push_back({Key("key", pub), KeyValue(vKeys.back())});
            records.push_back({Key("keymeta", pub), Ser(CKeyMetadata(1500000000 + i))});
            fnMore(i, pub, records);
        }
        return records;
    }

    void MakeDamageableWallet()
    {
        // With a seed, the first labels are the bytes of the keys of
        // records that have no key fields: a label is not told from a key.
        const char* const TYPE_NAMES[] = {"version", "bestblock", "defaultkey", "minversion", "orderposnext"};
        RecordList records = TransactionsThenKeys(30, [&](unsigned char i, const CPubKey& pub, RecordList& r) {
            const std::string strLabel = nSeed != 0 && i < 5 ? TYPE_NAMES[i] : strprintf("label %d", i);
            r.push_back({Key("name", CBrenvoAddress(pub.GetID()).ToString()), Ser(strLabel)});
        });
        mkey.vchCryptedKey.assign(48, 1);
        mkey.vchSalt.assign(8, 2);
        records.push_back({Key("mkey", 1u), Ser(mkey)});
        MakeFile(records, true);
        Shutdown();
        recordsBefore = Records("wallet.dat");
        Shutdown();
    }

    // Every byte of the file at path.
    static std::string ReadWhole(const fs::path& path)
    {
        std::ifstream f(path.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    // The wallet file as it stands, copied to path (in place of an earlier
    // copy): the sound bytes from which each damaged file of a test is made.
    struct CSoundCopy {
        fs::path path;
        std::string strBytes;
        uint32_t nPageSize = 0;
        uint32_t nPages = 0;
    };
    CSoundCopy KeepSoundCopy(const fs::path& path) const
    {
        CSoundCopy copy;
        copy.path = path;
        fs::remove(path);
        fs::copy_file(File("wallet.dat"), path);
        copy.strBytes = ReadWhole(path);
        copy.nPageSize = PageSize(path);
        copy.nPages = copy.nPageSize == 0 ? 0 : static_cast<uint32_t>(copy.strBytes.size() / copy.nPageSize);
        return copy;
    }

    // Overwrites the header of the page that starts nOffset bytes into the
    // file at path, so that the library no longer reads the page as one.
    static void BreakPageHeader(const fs::path& path, long nOffset)
    {
        std::fstream f(path.string(), std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(nOffset);
        const std::string junk(32, '\x5a');
        f.write(junk.data(), junk.size());
    }

    // Zeroes the meta page of the wallet file and breaks the header of a
    // page that holds only transactions (none of the pages at the offsets
    // in skip), so that the salvage fills in from the aggressive pass.
    void LoseMetaPageAndATransactionPage(const std::set<size_t>& skip)
    {
        const fs::path path = File("wallet.dat");
        const uint32_t nPageSize = PageSize(path);
        {
            std::fstream f(path.string(), std::ios::binary | std::ios::in | std::ios::out);
            const std::string strZeros(nPageSize, '\0');
            f.write(strZeros.data(), strZeros.size());
        }
        const std::string strFile = ReadWhole(path);
        long nTxPage = -1;
        for (size_t nPage = 1; nTxPage < 0 && (nPage + 1) * nPageSize <= strFile.size(); nPage++) {
            const auto live = LiveRecords(strFile.substr(nPage * nPageSize, nPageSize));
            if (skip.count(nPage * nPageSize) == 0 && !live.empty() && live.begin()->first.compare(0, 3, "\x02tx") == 0 &&
                live.rbegin()->first.compare(0, 3, "\x02tx") == 0)
                nTxPage = static_cast<long>(nPage * nPageSize);
        }
        ASSERT_GT(nTxPage, 0);
        BreakPageHeader(path, nTxPage);
    }

    // Breaks the header of a page that holds no key record, so that the
    // file fails verification while every key can still be salvaged. The
    // last such page: the layout varies a little from file to file, and a
    // broken early leaf can leave the library's salvage with nothing.
    void DamagePageWithoutKeys()
    {
        const fs::path path = File("wallet.dat");
        const uint32_t nPageSize = PageSize(path);
        ASSERT_GE(nPageSize, 512u);
        const std::string strFile = ReadWhole(path);
        const std::string strFiller(40, 'c');
        long nChosen = -1;
        for (size_t nPage = 1; nPage * nPageSize < strFile.size(); nPage++) {
            const std::string strPage = strFile.substr(nPage * nPageSize, nPageSize);
            bool fHasKey = false;
            for (const CKey& key : vKeys) {
                const CPubKey pub = key.GetPubKey();
                fHasKey |= strPage.find(std::string(pub.begin(), pub.end())) != std::string::npos;
            }
            if (!fHasKey && strPage.find(strFiller) != std::string::npos)
                nChosen = static_cast<long>(nPage * nPageSize);
        }
        ASSERT_GE(nChosen, 0) << "a page of transactions only";
        BreakPageHeader(path, nChosen);
    }

    // The key records (key and value as written; the master key too) that
    // a page holds as live items of a btree leaf; none when the page is no
    // such leaf. A secret's bytes alone say little: the library writes
    // pages with whatever its buffer held before in the unused part, so a
    // meta page (or the free space of any page) can carry stale copies of
    // key records from an earlier file, and losing such a page loses no
    // key.
    size_t LiveKeyRecords(const std::string& strPage) const
    {
        std::set<std::string> setRecords;
        for (const CKey& key : vKeys)
            setRecords.insert(Key("key", key.GetPubKey()) + KeyValue(key));
        if (!mkey.vchCryptedKey.empty())
            setRecords.insert(Key("mkey", 1u) + Ser(mkey));
        size_t nFound = 0;
        for (const auto& kv : LiveRecords(strPage))
            nFound += setRecords.count(kv.first + kv.second);
        return nFound;
    }

    // A live item of a btree leaf: a record and where its value's bytes
    // start in the page.
    struct CLiveItem {
        std::string strKey, strValue;
        size_t nValueOffset;
    };

    // The records a page holds as live items of a btree leaf, in item order.
    static std::vector<CLiveItem> LiveItems(const std::string& strPage)
    {
        // Btree page header: the item count at 20, the page type at 25, the
        // item offsets from 26; an item is its length (2 bytes), its type
        // (1 byte) and its bytes. Keys and values alternate.
        const size_t nHeader = 26;
        const unsigned char P_LBTREE = 5, B_KEYDATA = 1;
        std::vector<CLiveItem> items;
        if (strPage.size() < nHeader || static_cast<unsigned char>(strPage[25]) != P_LBTREE)
            return items;
        auto U16 = [&](size_t nPos) {
            return static_cast<size_t>(static_cast<unsigned char>(strPage[nPos]) |
                                       (static_cast<unsigned char>(strPage[nPos + 1]) << 8));
        };
        // The bytes of item nIndex and their offset in the page.
        auto Item = [&](size_t nIndex, std::string& strItem, size_t& nBytes) {
            const size_t nSlot = nHeader + 2 * nIndex;
            if (nSlot + 2 > strPage.size())
                return false;
            const size_t nOffset = U16(nSlot);
            if (nOffset + 3 > strPage.size() || static_cast<unsigned char>(strPage[nOffset + 2]) != B_KEYDATA)
                return false;
            const size_t nLen = U16(nOffset);
            if (nOffset + 3 + nLen > strPage.size())
                return false;
            nBytes = nOffset + 3;
            strItem = strPage.substr(nBytes, nLen);
            return true;
        };
        const size_t nEntries = U16(20);
        for (size_t i = 0; i + 1 < nEntries; i += 2) {
            CLiveItem item;
            size_t nKeyBytes;
            if (Item(i, item.strKey, nKeyBytes) && Item(i + 1, item.strValue, item.nValueOffset))
                items.push_back(item);
        }
        return items;
    }

    // The records (key, value) a page holds as live items of a btree leaf.
    static std::map<std::string, std::string> LiveRecords(const std::string& strPage)
    {
        std::map<std::string, std::string> records;
        for (const CLiveItem& item : LiveItems(strPage))
            records[item.strKey] = item.strValue;
        return records;
    }

    // Zeroes the free space of every btree page of "wallet.dat" (between the
    // item offsets and the items). The library writes a page with whatever
    // its buffer held there before, which differs from run to run, and an
    // aggressive salvage reads item offsets on past a page's item count:
    // stale bytes there can come back as a record of pieces, a key record
    // that does not read, which makes the load fail as it should. The
    // salvage of this file must depend on its records alone.
    void ClearFreeSpace()
    {
        const fs::path path = File("wallet.dat");
        const uint32_t nPageSize = PageSize(path);
        ASSERT_GE(nPageSize, 512u);
        std::string strFile = ReadWhole(path);
        const unsigned char P_IBTREE = 3, P_LBTREE = 5;
        auto U16 = [&](size_t nPos) {
            return static_cast<size_t>(static_cast<unsigned char>(strFile[nPos]) |
                                       (static_cast<unsigned char>(strFile[nPos + 1]) << 8));
        };
        for (size_t nPage = 1; (nPage + 1) * nPageSize <= strFile.size(); nPage++) {
            const size_t nStart = nPage * nPageSize;
            const unsigned char nType = static_cast<unsigned char>(strFile[nStart + 25]);
            if (nType != P_IBTREE && nType != P_LBTREE)
                continue;
            // Item count at 20, start of the items (offset) at 22, the item
            // offsets from 26.
            const size_t nFreeBegin = 26 + 2 * U16(nStart + 20), nFreeEnd = U16(nStart + 22);
            ASSERT_LE(nFreeBegin, nFreeEnd) << nPage;
            ASSERT_LE(nFreeEnd, nPageSize) << nPage;
            std::fill(strFile.begin() + nStart + nFreeBegin, strFile.begin() + nStart + nFreeEnd, '\0');
        }
        std::ofstream f(path.string(), std::ios::binary | std::ios::trunc);
        f.write(strFile.data(), strFile.size());
        ASSERT_TRUE(f.good());
    }

    // Plants in the free space of every btree leaf (cleared before) what an
    // aggressive salvage meets there in real files: item offsets left by a
    // split and stale bytes of the library's buffer, which differ from run
    // to run. The salvage reads offsets on past a page's item count and
    // prints every item they point to, so that the page's dump ends in:
    //  - a copy of the key of a record of vKeys (on a leaf before its own,
    //    the copy is dumped first) whose value is gone: its offset is
    //    followed by one that points nowhere, and the library prints a
    //    placeholder for the value;
    //  - a stale copy of the page's first key, followed by an item that
    //    refers to a tree of duplicates: the library prints the key and
    //    nothing for its value.
    void PlantStaleItems(std::mt19937& rng)
    {
        const fs::path path = File("wallet.dat");
        const uint32_t nPageSize = PageSize(path);
        ASSERT_GE(nPageSize, 512u);
        std::string strFile = ReadWhole(path);
        const unsigned char P_LBTREE = 5, B_KEYDATA = 1, B_DUPLICATE = 2;
        auto U16 = [&](size_t nPos) {
            return static_cast<size_t>(static_cast<unsigned char>(strFile[nPos]) |
                                       (static_cast<unsigned char>(strFile[nPos + 1]) << 8));
        };
        auto Put = [&](size_t nPos, uint32_t n, size_t nBytes) {
            for (size_t i = 0; i < nBytes; i++)
                strFile[nPos + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
        };
        int nPlanted = 0;
        for (size_t nPage = 1; (nPage + 1) * nPageSize <= strFile.size(); nPage++) {
            const size_t nStart = nPage * nPageSize;
            if (static_cast<unsigned char>(strFile[nStart + 25]) != P_LBTREE)
                continue;
            const size_t nEntries = U16(nStart + 20), nFreeEnd = U16(nStart + 22);
            const std::string strStaleKey = Key("key", vKeys[rng() % vKeys.size()].GetPubKey());
            // The two items at the top of the free space (aligned to 4
            // bytes), their four offsets after the live ones; a page without
            // room for them keeps its free space clear.
            const size_t nRoom = 2 * 4 + 16 + (3 + strStaleKey.size() + 3) + (12 + 3);
            if (nEntries == 0 || nFreeEnd > nPageSize || nFreeEnd < 26 + 2 * nEntries + nRoom)
                continue;
            const size_t nKeyItem = (nFreeEnd - 3 - strStaleKey.size()) & ~size_t(3);
            const size_t nDupItem = (nKeyItem - 12) & ~size_t(3);
            Put(nStart + nKeyItem, strStaleKey.size(), 2);
            Put(nStart + nKeyItem + 2, B_KEYDATA, 1);
            strFile.replace(nStart + nKeyItem + 3, strStaleKey.size(), strStaleKey);
            Put(nStart + nDupItem + 2, B_DUPLICATE, 1);
            Put(nStart + nDupItem + 4, static_cast<uint32_t>(nPage), 4); // the tree's page
            const size_t nSlots = nStart + 26 + 2 * nEntries;
            Put(nSlots, nKeyItem, 2);
            Put(nSlots + 2, 0xFFFF, 2);
            Put(nSlots + 4, U16(nStart + 26), 2);
            Put(nSlots + 6, nDupItem, 2);
            nPlanted++;
        }
        ASSERT_GT(nPlanted, 10);
        std::ofstream f(path.string(), std::ios::binary | std::ios::trunc);
        f.write(strFile.data(), strFile.size());
        ASSERT_TRUE(f.good());
    }

    // Plants one stale key/value pair (two items past the item count, as
    // the library's buffers leave them) at the top of the free space of the
    // first btree leaf with room for it but the pages at the offsets of
    // setAvoid (*pnPage: the offset of the page taken); false when none has.
    // Another pair planted in the same page would overwrite this one.
    bool PlantStalePair(const std::string& strKey, const std::string& strValue,
                        const std::set<size_t>& setAvoid = {}, size_t* pnPage = nullptr)
    {
        const fs::path path = File("wallet.dat");
        const uint32_t nPageSize = PageSize(path);
        std::string strFile = ReadWhole(path);
        const unsigned char P_LBTREE = 5, B_KEYDATA = 1;
        auto U16 = [&](size_t nPos) {
            return static_cast<size_t>(static_cast<unsigned char>(strFile[nPos]) |
                                       (static_cast<unsigned char>(strFile[nPos + 1]) << 8));
        };
        auto PutItem = [&](size_t nPos, const std::string& strData) {
            strFile[nPos] = static_cast<char>(strData.size() & 0xFF);
            strFile[nPos + 1] = static_cast<char>(strData.size() >> 8);
            strFile[nPos + 2] = static_cast<char>(B_KEYDATA);
            strFile.replace(nPos + 3, strData.size(), strData);
        };
        for (size_t nPage = 1; (nPage + 1) * nPageSize <= strFile.size(); nPage++) {
            const size_t nStart = nPage * nPageSize;
            if (setAvoid.count(nStart) || static_cast<unsigned char>(strFile[nStart + 25]) != P_LBTREE)
                continue;
            const size_t nEntries = U16(nStart + 20), nFreeEnd = U16(nStart + 22);
            const size_t nRoom = 4 + 2 * (3 + 3) + strKey.size() + strValue.size() + 8;
            if (nEntries == 0 || nFreeEnd > nPageSize || nFreeEnd < 26 + 2 * nEntries + nRoom)
                continue;
            const size_t nValueItem = (nFreeEnd - 3 - strValue.size()) & ~size_t(3);
            const size_t nKeyItem = (nValueItem - 3 - strKey.size()) & ~size_t(3);
            PutItem(nStart + nValueItem, strValue);
            PutItem(nStart + nKeyItem, strKey);
            const size_t nSlots = nStart + 26 + 2 * nEntries;
            strFile[nSlots] = static_cast<char>(nKeyItem & 0xFF);
            strFile[nSlots + 1] = static_cast<char>(nKeyItem >> 8);
            strFile[nSlots + 2] = static_cast<char>(nValueItem & 0xFF);
            strFile[nSlots + 3] = static_cast<char>(nValueItem >> 8);
            if (pnPage != nullptr)
                *pnPage = nStart;
            std::ofstream f(path.string(), std::ios::binary | std::ios::trunc);
            f.write(strFile.data(), strFile.size());
            return f.good();
        }
        return false;
    }

    // Breaks the header of the first btree leaf that holds key records of
    // vKeys as live items.
    void DamageLeafWithKeys()
    {
        const fs::path path = File("wallet.dat");
        const uint32_t nPageSize = PageSize(path);
        ASSERT_GE(nPageSize, 512u);
        const std::string strFile = ReadWhole(path);
        long nChosen = -1;
        for (size_t nPage = 1; nChosen < 0 && (nPage + 1) * nPageSize <= strFile.size(); nPage++) {
            if (LiveKeyRecords(strFile.substr(nPage * nPageSize, nPageSize)) > 0)
                nChosen = static_cast<long>(nPage * nPageSize);
        }
        ASSERT_GE(nChosen, 0) << "a leaf of key records";
        BreakPageHeader(path, nChosen);
    }

    // Whether the file holds every key of vKeys with its secret.
    bool HasEveryKey(const std::map<std::string, std::string>& records) const
    {
        for (const CKey& key : vKeys) {
            auto it = records.find(Key("key", key.GetPubKey()));
            if (it == records.end() || it->second != KeyValue(key))
                return false;
        }
        return true;
    }

    std::vector<std::string> BackupFiles() const
    {
        std::vector<std::string> v;
        for (fs::directory_iterator it(GetDataDir()), end; it != end; ++it) {
            const std::string strName = it->path().filename().string();
            if (strName.compare(0, 7, "wallet.") == 0 && strName.size() > 4 &&
                strName.compare(strName.size() - 4, 4, ".bak") == 0)
                v.push_back(strName);
        }
        std::sort(v.begin(), v.end());
        return v;
    }
};

} // namespace

// A damaged file is rebuilt from what the salvage reads: with every record,
// or with the key records alone; the damaged file stays beside it. Files of
// several layouts (keys drawn from a seed), their leaves carrying stale
// items as the library leaves them, each lose in turn the header of every
// page that holds no key record (but the file's first page, without which
// the library cannot tell what the file is): every key comes back, and the
// rebuilt file loads.
TEST_F(WalletRecoverTest, DamagedFileKeepsEveryKey)
{
    SetMockTime(1700000000);
    const CNoSync nosync;
    const fs::path pathBase = datadir.dir / "planted.dat";
    auto ClearDataDir = [&]() { ClearDataDirBut(pathBase); };
    int nDamaged = 0;
    for (const uint32_t nSeedRun : {1u, 2u, 3u}) {
        nSeed = nSeedRun;
        vKeys.clear();
        ClearDataDir();
        MakeDamageableWallet();
        std::mt19937 rng(nSeed);
        ASSERT_NO_FATAL_FAILURE(ClearFreeSpace());
        ASSERT_NO_FATAL_FAILURE(PlantStaleItems(rng));
        const CSoundCopy base = KeepSoundCopy(pathBase);
        for (size_t nPage = 1; (nPage + 1) * base.nPageSize <= base.strBytes.size(); nPage++) {
            if (LiveKeyRecords(base.strBytes.substr(nPage * base.nPageSize, base.nPageSize)) > 0)
                continue;
            SCOPED_TRACE(strprintf("key seed %u, damaged page %u", nSeed, nPage));
            nDamaged++;
            std::set<std::string> setLost;
            for (const auto& kv : LiveRecords(base.strBytes.substr(nPage * base.nPageSize, base.nPageSize)))
                setLost.insert(kv.first);
            ClearDataDir();
            for (bool fOnlyKeys : {false, true}) {
                // (The keys-only salvage reads the same dump: every other
                // page is enough for it.)
                if (fOnlyKeys && nDamaged % 2 == 0)
                    continue;
                fs::remove(File("wallet.dat"));
                fs::copy_file(pathBase, File("wallet.dat"));
                BreakPageHeader(File("wallet.dat"), static_cast<long>(nPage * base.nPageSize));
                ASSERT_TRUE(bitdb.Open(GetDataDir()));
                ASSERT_NE(bitdb.Verify("wallet.dat", nullptr), CDBEnv::VERIFY_OK) << "the damage shows";
                testutil::CLogCapture log;
                CWalletDB::Recover(bitdb, "wallet.dat", fOnlyKeys);
                strLog = log.Finish();
                EXPECT_TRUE(Logged("Salvage(aggressive) found ")) << strLog;

                ASSERT_EQ(bitdb.Verify("wallet.dat", nullptr), CDBEnv::VERIFY_OK) << fOnlyKeys << "\n" << strLog;
                const auto records = Records("wallet.dat");
                EXPECT_TRUE(HasEveryKey(records)) << fOnlyKeys << "\n" << strLog;
                EXPECT_EQ(records.count(Key("mkey", 1u)), 1u) << fOnlyKeys;
                // Every other record that was not on the broken page is
                // there as written (an aggressive salvage may also bring
                // back bytes that are no record), or none with keys only.
                size_t nOthers = 0, nKept = 0;
                for (const auto& kv : records) {
                    CWalletRecord rec;
                    std::string strErr;
                    Decode(kv.first, kv.second, rec, strErr);
                    nOthers += !IsKeyType(rec.strType);
                }
                for (const auto& kv : recordsBefore) {
                    auto it = records.find(kv.first);
                    if (fOnlyKeys || setLost.count(kv.first) > 0)
                        continue;
                    EXPECT_TRUE(it != records.end() && it->second == kv.second) << HexStr(kv.first);
                    nKept++;
                }
                if (fOnlyKeys) {
                    EXPECT_EQ(nOthers, 0u);
                } else {
                    EXPECT_GT(nKept, 60u) << "labels, metadata, transactions";
                }
                // The damaged file is kept under the time's name, the next
                // second's when that one is taken.
                const std::vector<std::string> vBak = BackupFiles();
                ASSERT_EQ(vBak.size(), fOnlyKeys ? 2u : 1u);
                EXPECT_EQ(vBak.back(), fOnlyKeys ? "wallet.1700000001.bak" : "wallet.1700000000.bak");
                EXPECT_TRUE(Logged("Renamed wallet.dat to " + vBak.back() + "\n")) << strLog;

                // The rebuilt file loads with every key (records salvaged
                // from the damaged page may not read).
                CWallet wallet("wallet.dat");
                const DBErrors result = Load(wallet);
                EXPECT_TRUE(result == DB_LOAD_OK || (!fOnlyKeys && result == DB_NONCRITICAL_ERROR)) << result << strLog;
                for (const CKey& key : vKeys)
                    EXPECT_TRUE(wallet.HaveKey(key.GetPubKey().GetID()));
                Shutdown();
            }
            // One layout's failure says enough.
            if (HasFailure())
                return;
        }
    }
    EXPECT_GT(nDamaged, 20);
}

// A page of key records is lost, their pool entries are not: the wallet
// the node carries on with, salvaged at start-up (all records, a load with
// non-critical errors) or by -salvagewallet (keys only), hands out only keys
// it holds.
TEST_F(WalletRecoverTest, SalvagedWalletHandsOutOnlyKeysItHas)
{
    RecordList records = TransactionsThenKeys(40, [](unsigned char i, const CPubKey& pub, RecordList& r) {
        r.push_back({Key("pool", int64_t(i + 1)), Ser(CKeyPool(pub))});
    });
    records.push_back({Ser(std::string("defaultkey")), Ser(vKeys[0].GetPubKey())});
    // A transaction filed under a hash that is not its own (first in key
    // order, far from the keys): it fails to load, so a load that keeps it
    // meets a non-critical error.
    records.push_back({Key("tx", uint256(0)), Ser(SampleWalletTx(1500000000, 0, 7))});
    MakeFile(records, true);
    Shutdown();

    // A leaf holding key records loses its header; its records are gone
    // from what the salvage reads.
    ASSERT_NO_FATAL_FAILURE(ClearFreeSpace());
    ASSERT_NO_FATAL_FAILURE(DamageLeafWithKeys());
    const fs::path pathDamaged = datadir.dir / "damaged.dat";
    fs::copy_file(File("wallet.dat"), pathDamaged);
    mapArgs["-keypool"] = "5";

    for (bool fSalvageOption : {false, true}) {
        SCOPED_TRACE(fSalvageOption ? "-salvagewallet" : "salvaged at start-up");
        fs::remove(File("wallet.dat"));
        fs::copy_file(pathDamaged, File("wallet.dat"));
        ASSERT_TRUE(bitdb.Open(GetDataDir()));
        // The two ways start-up salvages.
        if (fSalvageOption) {
            ASSERT_TRUE(CWalletDB::Recover(bitdb, "wallet.dat", true));
            ASSERT_EQ(bitdb.Verify("wallet.dat", CWalletDB::Recover), CDBEnv::VERIFY_OK);
        } else {
            ASSERT_EQ(bitdb.Verify("wallet.dat", CWalletDB::Recover), CDBEnv::RECOVER_OK);
        }
        CWallet wallet("wallet.dat");
        bool fFirstRun = false;
        const DBErrors result = wallet.LoadWallet(fFirstRun);
        // Salvaged at start-up, the file keeps every record that reads, the
        // misfiled transaction too: the load ends with a non-critical error,
        // after which the pool must still be cleaned. The keys-only salvage
        // leaves the transaction out.
        ASSERT_EQ(result, fSalvageOption ? DB_LOAD_OK : DB_NONCRITICAL_ERROR);
        size_t nLost = 0;
        for (const CKey& key : vKeys)
            nLost += !wallet.HaveKey(key.GetPubKey().GetID());
        ASSERT_GT(nLost, 0u) << "the damage took keys";

        for (int i = 0; i < 50; i++) {
            CPubKey pub;
            try {
                ASSERT_TRUE(wallet.GetKeyFromPool(pub)) << i;
            } catch (const std::exception& e) {
                FAIL() << i << ": " << e.what();
            }
            EXPECT_TRUE(wallet.HaveKey(pub.GetID())) << i;
        }
        Shutdown();
    }
}

// A wallet made through its own writes: encrypted, keys handed out from a
// pool refilled three times, labels set and changed, the passphrase changed
// after each refill (after page splits, which leave stale copies of the
// records they move), stopped. Its salvage (every record, at start-up; keys
// only, -salvagewallet) reads stale copies and erased items besides the
// live ones: the rebuilt wallet must be the one the user left. The current
// passphrase unlocks it and no older one does, no handed-out key comes back
// into the pool, the labels are the last ones set, every payment (large
// ones, whose bytes the library keeps on pages of their own) is there in
// its place and the next takes a later one. Several pool sizes give
// several layouts; that the stale copies were there to be read is checked
// over all of them.
TEST_F(WalletRecoverTest, SalvageKeepsTheLiveRecordsOfAWalletsOwnWrites)
{
    const CNoSync nosync;
    const fs::path pathBase = datadir.dir / "made.dat";
    auto ClearDataDir = [&]() { ClearDataDirBut(pathBase); };
    // Passphrases of this run alone: the library's buffers can leave stale
    // master-key copies of an earlier run's files in this run's pages, and
    // those must not open with this run's passphrases.
    static int nRuns = 0;
    const int nRun = ++nRuns;
    auto Pass = [nRun](int n) { return SecureString(strprintf("passphrase %d of run %d", n, nRun).c_str()); };
    const int ROUNDS = 3;
    // Whether a master-key copy is one of this run's wallet: one of its
    // passphrases opens it to a whole key (a copy of another file's bytes
    // opens with none of them).
    auto OpensWithThisRun = [&](const CMasterKey& kMasterKey) {
        for (int n = 0; n <= ROUNDS; n++) {
            CCrypter crypter;
            CKeyingMaterial vMasterKey;
            if (crypter.SetKeyFromPassphrase(Pass(n), kMasterKey.vchSalt, kMasterKey.nDeriveIterations,
                                             kMasterKey.nDerivationMethod) &&
                crypter.Decrypt(kMasterKey.vchCryptedKey, vMasterKey) && vMasterKey.size() == WALLET_CRYPTO_KEY_SIZE)
                return true;
        }
        return false;
    };
    int nStaleMasterKeys = 0, nErasedPoolEntries = 0, nStaleLabels = 0;
    int nMasterKeyPagesLost = 0, nCopiesFound = 0;
    for (const int nPool : {30, 45, 60, 90}) {
        SCOPED_TRACE(strprintf("key pool of %d", nPool));
        ClearDataDir();
        mapArgs["-keypool"] = strprintf("%d", nPool);
        std::set<CKeyID> setHandedOut;
        std::map<CTxDestination, std::string> mapLabels;
        std::map<uint256, int64_t> mapPayments; // with their order positions
        {
            ASSERT_TRUE(bitdb.Open(GetDataDir()));
            CWallet wallet("wallet.dat");
            bool fFirstRun = false;
            ASSERT_EQ(wallet.LoadWallet(fFirstRun), DB_LOAD_OK);
            ASSERT_TRUE(wallet.TopUpKeyPool());
            ASSERT_TRUE(wallet.EncryptWallet(Pass(0)));
            ASSERT_TRUE(wallet.Unlock(Pass(0)));
            for (int nRound = 1; nRound <= ROUNDS; nRound++) {
                // Hand out most of the pool, label what was handed out,
                // relabel what the last round labelled, refill.
                for (int i = 0; i < nPool * 2 / 3; i++) {
                    CPubKey pub;
                    ASSERT_TRUE(wallet.GetKeyFromPool(pub));
                    setHandedOut.insert(pub.GetID());
                    const std::string strLabel = strprintf("round %d key %d", nRound, i);
                    ASSERT_TRUE(wallet.SetAddressBookName(pub.GetID(), strLabel));
                    mapLabels[pub.GetID()] = strLabel;
                }
                for (auto& entry : mapLabels) {
                    if (entry.second.compare(0, 6, "round ") == 0 && entry.second[6] - '0' == nRound - 1) {
                        entry.second = "relabelled in round " + std::to_string(nRound) + entry.second;
                        ASSERT_TRUE(wallet.SetAddressBookName(entry.first, entry.second));
                    }
                }
                ASSERT_TRUE(wallet.TopUpKeyPool());
                // A payment too large for a page of its own (the library
                // keeps its bytes apart), given the next order position.
                {
                    CWalletDB walletdb("wallet.dat");
                    CWalletTx wtx = SampleWalletTx(1600000000 + nRound, 0, 1000 + nRound);
                    wtx.mapValue["comment"] = std::string(3000, 'p');
                    {
                        LOCK(wallet.cs_wallet);
                        wtx.nOrderPos = wallet.IncOrderPosNext(&walletdb);
                    }
                    ASSERT_TRUE(walletdb.WriteTx(wtx.GetHash(), wtx));
                    mapPayments[wtx.GetHash()] = wtx.nOrderPos;
                }
                ASSERT_TRUE(wallet.ChangeWalletPassphrase(Pass(nRound - 1), Pass(nRound)));
            }
            ASSERT_FALSE(wallet.Unlock(Pass(ROUNDS - 1)));
        }
        Shutdown();
        fs::remove(pathBase);
        fs::copy_file(File("wallet.dat"), pathBase);

        // What the aggressive salvage reads besides the live records.
        ASSERT_TRUE(bitdb.Open(GetDataDir()));
        std::vector<CDBEnv::KeyValPair> vAll;
        bitdb.Salvage("wallet.dat", true, vAll);
        Shutdown();
        std::set<std::string> setMasterKeys, setLabels;
        for (const auto& kv : vAll) {
            CWalletRecord rec;
            std::string strErr;
            if (!Decode(Raw(kv.first), Raw(kv.second), rec, strErr))
                continue;
            if (rec.strType == "mkey" && OpensWithThisRun(rec.kMasterKey))
                setMasterKeys.insert(Raw(kv.second));
            if (rec.strType == "pool" && setHandedOut.count(rec.keypool.vchPubKey.GetID()) > 0)
                nErasedPoolEntries++;
            if (rec.strType == "name" && mapLabels.count(rec.destination) > 0 &&
                mapLabels[rec.destination] != rec.strName)
                nStaleLabels++;
        }
        nStaleMasterKeys += setMasterKeys.size() > 1;

        for (bool fOnlyKeys : {false, true}) {
            SCOPED_TRACE(fOnlyKeys ? "keys only" : "every record");
            ClearDataDir();
            fs::copy_file(pathBase, File("wallet.dat"));
            ASSERT_TRUE(bitdb.Open(GetDataDir()));
            {
                testutil::CLogCapture log;
                const bool fRecovered = CWalletDB::Recover(bitdb, "wallet.dat", fOnlyKeys);
                strLog = log.Finish();
                EXPECT_TRUE(fRecovered) << strLog;
            }
            // No secret comes back unencrypted.
            for (const auto& kv : Records("wallet.dat")) {
                CWalletRecord rec;
                std::string strErr;
                Decode(kv.first, kv.second, rec, strErr);
                EXPECT_NE(rec.strType, "key") << strLog;
                EXPECT_NE(rec.strType, "wkey") << strLog;
            }
            Shutdown();
            ASSERT_TRUE(bitdb.Open(GetDataDir()));
            CWallet wallet("wallet.dat");
            bool fFirstRun = false;
            ASSERT_EQ(wallet.LoadWallet(fFirstRun), DB_LOAD_OK) << strLog;
            for (int n = 0; n < ROUNDS; n++)
                EXPECT_FALSE(wallet.Unlock(Pass(n))) << "an older passphrase " << n << "\n" << strLog;
            EXPECT_TRUE(wallet.Unlock(Pass(ROUNDS))) << strLog;
            if (!fOnlyKeys) {
                size_t nWrongLabels = 0;
                for (const auto& entry : mapLabels) {
                    auto it = wallet.mapAddressBook.find(entry.first);
                    nWrongLabels += it == wallet.mapAddressBook.end() || it->second != entry.second;
                }
                EXPECT_EQ(nWrongLabels, 0u) << strLog;
                // Every payment, in its place, and the next one after them.
                for (const auto& payment : mapPayments) {
                    auto it = wallet.mapWallet.find(payment.first);
                    ASSERT_TRUE(it != wallet.mapWallet.end()) << payment.first.ToString();
                    EXPECT_EQ(it->second.nOrderPos, payment.second);
                    EXPECT_GT(wallet.nOrderPosNext, payment.second);
                }
            }
            for (int i = 0; i < 2 * nPool; i++) {
                CPubKey pub;
                ASSERT_TRUE(wallet.GetKeyFromPool(pub));
                ASSERT_EQ(setHandedOut.count(pub.GetID()), 0u) << "handed out before, " << i << "\n" << strLog;
                setHandedOut.insert(pub.GetID());
            }
            Shutdown();
        }
        // The page of the live master key lost: the stale copies, sealed
        // with older passphrases, are all there is (the current sealing was
        // on that page alone). Each passphrase whose copy was found unlocks;
        // once one of them is changed, only the new one does. (Where every
        // copy of this wallet's was on that page, there is nothing to see.)
        if (setMasterKeys.size() > 1) {
            ClearDataDir();
            fs::copy_file(pathBase, File("wallet.dat"));
            const std::string strFile = ReadWhole(File("wallet.dat"));
            const uint32_t nPageSize = PageSize(File("wallet.dat"));
            long nMasterKeyPage = -1;
            for (size_t nPage = 1; (nPage + 1) * nPageSize <= strFile.size(); nPage++) {
                if (LiveRecords(strFile.substr(nPage * nPageSize, nPageSize)).count(Key("mkey", 1u)) > 0)
                    nMasterKeyPage = static_cast<long>(nPage * nPageSize);
            }
            ASSERT_GE(nMasterKeyPage, 0);
            BreakPageHeader(File("wallet.dat"), nMasterKeyPage);
            ASSERT_TRUE(bitdb.Open(GetDataDir()));
            std::vector<CDBEnv::KeyValPair> vDamaged;
            bitdb.Salvage("wallet.dat", true, vDamaged);
            size_t nCopiesLeft = 0;
            for (const auto& kv : vDamaged) {
                CWalletRecord rec;
                std::string strErr;
                nCopiesLeft += Decode(Raw(kv.first), Raw(kv.second), rec, strErr) && rec.strType == "mkey" &&
                               OpensWithThisRun(rec.kMasterKey);
            }
            nMasterKeyPagesLost++;
            if (nCopiesLeft == 0) {
                Shutdown();
                continue;
            }
            nCopiesFound++;
            {
                testutil::CLogCapture log;
                CWalletDB::Recover(bitdb, "wallet.dat", true);
                strLog = log.Finish();
            }
            CWallet wallet("wallet.dat");
            bool fFirstRun = false;
            ASSERT_EQ(wallet.LoadWallet(fFirstRun), DB_LOAD_OK) << strLog;
            EXPECT_GE(wallet.mapMasterKeys.size(), 1u) << strLog;
            int nOpens = -1;
            for (int n = 0; n <= ROUNDS; n++) {
                if (wallet.Unlock(Pass(n)))
                    nOpens = n;
            }
            ASSERT_GE(nOpens, 0) << strLog;
            ASSERT_TRUE(wallet.ChangeWalletPassphrase(Pass(nOpens), Pass(ROUNDS + 1)));
            for (int n = 0; n <= ROUNDS; n++)
                EXPECT_FALSE(wallet.Unlock(Pass(n))) << "an older passphrase " << n;
            EXPECT_TRUE(wallet.Unlock(Pass(ROUNDS + 1)));
            Shutdown();
            // And so after the next start.
            CWallet walletAgain("wallet.dat");
            ASSERT_EQ(walletAgain.LoadWallet(fFirstRun), DB_LOAD_OK);
            EXPECT_EQ(walletAgain.mapMasterKeys.size(), 1u);
            for (int n = 0; n <= ROUNDS; n++)
                EXPECT_FALSE(walletAgain.Unlock(Pass(n))) << "an older passphrase " << n;
            EXPECT_TRUE(walletAgain.Unlock(Pass(ROUNDS + 1)));
            Shutdown();
        }
        if (HasFailure())
            return;
    }
    // The salvage had stale copies to leave out, and to bring back once.
    EXPECT_GT(nStaleMasterKeys, 0);
    EXPECT_GT(nCopiesFound, 0) << "of " << nMasterKeyPagesLost << " lost master-key pages";
    EXPECT_GT(nErasedPoolEntries, 0);
    EXPECT_GT(nStaleLabels, 0);
}

namespace {

// The records in which two record maps differ, one line each (key in hex,
// and the value on each side or "absent"): what a failed comparison shows.
std::string RecordDifference(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b)
{
    std::string str;
    std::set<std::string> setKeys;
    for (const auto& kv : a)
        setKeys.insert(kv.first);
    for (const auto& kv : b)
        setKeys.insert(kv.first);
    for (const std::string& strKey : setKeys) {
        auto ia = a.find(strKey), ib = b.find(strKey);
        if (ia != a.end() && ib != b.end() && ia->second == ib->second)
            continue;
        str += HexStr(strKey) + ": " + (ia == a.end() ? std::string("absent") : HexStr(ia->second)) + " | " +
               (ib == b.end() ? std::string("absent") : HexStr(ib->second)) + "\n";
    }
    return str;
}

// Runs fn in a child process; its exit status, or -1 when it had not ended
// after nSeconds (it is killed then).
int RunChildWithin(int nSeconds, const std::function<int()>& fn)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    const int64_t nDeadline = GetTimeMillis() + 1000 * int64_t(nSeconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (GetTimeMillis() > nDeadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(20000);
    }
    return status;
}

} // namespace

// A file whose first page (the meta page, which names the file's layout)
// is zeroed or overwritten keeps every record of its other pages: the keys,
// the master key and the rest, and the rebuilt file loads.
TEST_F(WalletRecoverTest, DamagedMetaPageKeepsEveryRecord)
{
    MakeDamageableWallet();
    const CSoundCopy base = KeepSoundCopy(datadir.dir / "sound.dat");
    ASSERT_GE(base.nPageSize, 512u);
    for (const char chFill : {'\0', '\x5a'}) {
        SCOPED_TRACE(chFill == 0 ? "zeroed" : "overwritten");
        for (fs::directory_iterator it(GetDataDir()), end; it != end; ++it)
            fs::remove_all(it->path());
        fs::copy_file(base.path, File("wallet.dat"));
        {
            std::fstream f(File("wallet.dat").string(), std::ios::binary | std::ios::in | std::ios::out);
            const std::string strFill(base.nPageSize, chFill);
            f.write(strFill.data(), strFill.size());
        }
        ASSERT_TRUE(bitdb.Open(GetDataDir()));
        ASSERT_NE(bitdb.Verify("wallet.dat", nullptr), CDBEnv::VERIFY_OK) << "the damage shows";
        {
            testutil::CLogCapture log;
            EXPECT_EQ(bitdb.Verify("wallet.dat", CWalletDB::Recover), CDBEnv::RECOVER_OK);
            strLog = log.Finish();
        }
        ASSERT_EQ(bitdb.Verify("wallet.dat", nullptr), CDBEnv::VERIFY_OK) << strLog;
        const auto records = Records("wallet.dat");
        EXPECT_TRUE(records == recordsBefore) << "rebuilt | written:\n"
                                              << RecordDifference(records, recordsBefore) << strLog;
        EXPECT_FALSE(CWalletDB::LastRecovery().loss.Lossy()) << strLog;
        CWallet wallet("wallet.dat");
        EXPECT_EQ(Load(wallet), DB_LOAD_OK) << strLog;
        for (const CKey& key : vKeys)
            EXPECT_TRUE(wallet.HaveKey(key.GetPubKey().GetID()));
        Shutdown();
        EXPECT_FALSE(fs::exists(File("wallet.dat.meta-copy")));
        EXPECT_FALSE(fs::exists(File("wallet.dat.meta-model")));
    }
}


// A leaf page of records zeroed: the library's passes both read the rest
// without an error, yet the records of that page are gone. The salvage says
// so: the page by its number, at start-up (every record) and with
// -salvagewallet (keys only); the file is rebuilt all the same.
TEST_F(WalletRecoverTest, ZeroedLeafPageIsReportedLost)
{
    MakeDamageableWallet();
    const CSoundCopy base = KeepSoundCopy(datadir.dir / "sound.dat");
    uint32_t nLeaf = 0;
    size_t nRecordsOnLeaf = 0;
    for (size_t nPage = 1; nLeaf == 0 && (nPage + 1) * base.nPageSize <= base.strBytes.size(); nPage++) {
        nRecordsOnLeaf = LiveRecords(base.strBytes.substr(nPage * base.nPageSize, base.nPageSize)).size();
        if (nRecordsOnLeaf > 0)
            nLeaf = static_cast<uint32_t>(nPage);
    }
    ASSERT_GT(nLeaf, 0u);
    for (bool fOnlyKeys : {false, true}) {
        SCOPED_TRACE(fOnlyKeys ? "keys only" : "every record");
        ClearDataDirBut(base.path);
        fs::copy_file(base.path, File("wallet.dat"));
        {
            std::fstream f(File("wallet.dat").string(), std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(size_t(nLeaf) * base.nPageSize);
            const std::string strZeros(base.nPageSize, '\0');
            f.write(strZeros.data(), strZeros.size());
        }
        ASSERT_TRUE(bitdb.Open(GetDataDir()));
        {
            testutil::CLogCapture log;
            if (fOnlyKeys) {
                EXPECT_TRUE(CWalletDB::Recover(bitdb, "wallet.dat", true));
            } else {
                EXPECT_EQ(bitdb.Verify("wallet.dat", CWalletDB::Recover), CDBEnv::RECOVER_OK);
            }
            strLog = log.Finish();
        }
        const CWalletRecovery& recovery = CWalletDB::LastRecovery();
        EXPECT_TRUE(recovery.fRebuilt);
        EXPECT_TRUE(recovery.loss.Lossy()) << strLog;
        EXPECT_EQ(recovery.loss.nLostPages, 1u) << strLog;
        EXPECT_EQ(recovery.loss.vLostPages, std::vector<uint32_t>{nLeaf}) << strLog;
        EXPECT_TRUE(Logged(strprintf("1 of its %u pages (%u) were not read as sound pages",
                                     base.strBytes.size() / base.nPageSize, nLeaf)))
            << strLog;
        EXPECT_TRUE(Logged("Error: Salvage found errors")) << strLog;
        Shutdown();
    }
}

// Pages of random bytes, each in turn at a page of the file: the library's
// salvage of such a page looped without end or aborted the process. Each
// recovery ends, in a child process given a minute, with the file rebuilt
// and the page reported lost; the pages' number and type are checked before
// the library sees them.
TEST_F(WalletRecoverTest, RandomBytesPageEndsInBoundedTime)
{
    const CNoSync nosync;
    MakeDamageableWallet();
    const CSoundCopy base = KeepSoundCopy(datadir.dir / "sound.dat");
    std::mt19937 rng(8200);
    // Three draws a page; one under the sanitizers, where each child's
    // recovery takes several times as long and the memory checks, not more
    // draws, are what that build adds.
    const int nRounds = KOVRELD_TEST_UNDER_ASAN ? 1 : 3;
    int nRuns = 0;
    for (uint32_t nPage = 1; nPage < base.nPages; nPage++) {
        for (int nRound = 0; nRound < nRounds; nRound++) {
            SCOPED_TRACE(strprintf("page %u, round %d", nPage, nRound));
            ClearDataDirBut(base.path);
            std::string strFile = base.strBytes;
            for (size_t i = 0; i < base.nPageSize; i++)
                strFile[size_t(nPage) * base.nPageSize + i] = static_cast<char>(rng());
            {
                std::ofstream f(File("wallet.dat").string(), std::ios::binary | std::ios::trunc);
                f.write(strFile.data(), strFile.size());
            }
            const int status = RunChildWithin(60, [&] {
                if (!bitdb.Open(GetDataDir()))
                    return 4;
                if (!CWalletDB::Recover(bitdb, "wallet.dat", false))
                    return 3;
                const CSalvageLoss& loss = CWalletDB::LastRecovery().loss;
                return loss.nLostPages == 1 && loss.vLostPages == std::vector<uint32_t>{nPage} ? 0 : 5;
            });
            ASSERT_NE(status, -1) << "the recovery did not end within a minute";
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            ASSERT_EQ(WEXITSTATUS(status), 0);
            nRuns++;
        }
    }
    EXPECT_GT(nRuns, 6 * nRounds);  // more than six pages beyond the meta page
}

// One damaged field of a sound file, each taken through the start's path
// (Verify with the wallet's recovery) in a child process given a minute:
// the library read the file before any page was checked, and these hung
// it (a child link to its own page), made it panic at every start (the
// checksum flag), walk four billion pages (a last page of 0xFFFFFFFF),
// free a block twice (a page typed as one of its heap pages) or lose a
// leaf's records without a word (a leaf typed as a free page). Each ends
// with the file rebuilt, the loss reported when there is one, and every
// key that no damaged page held kept.
TEST_F(WalletRecoverTest, OneDamagedFieldEndsBoundedAndReported)
{
    const CNoSync nosync;
    MakeDamageableWallet();
    const CSoundCopy base = KeepSoundCopy(datadir.dir / "sound.dat");
    auto Word = [&](size_t nPos) {
        uint32_t n = 0;
        memcpy(&n, base.strBytes.data() + nPos, 4);
        return n;
    };
    auto Half = [&](size_t nPos) {
        const auto Byte = [&](size_t n) { return static_cast<unsigned char>(base.strBytes[n]); };
        return size_t(Byte(nPos) | (Byte(nPos + 1) << 8));
    };
    uint32_t nKeyLeaf = 0, nOtherLeaf = 0, nRoot = 0;
    for (uint32_t nPage = 1; nPage < base.nPages; nPage++) {
        const size_t nStart = size_t(nPage) * base.nPageSize;
        const unsigned char nType = static_cast<unsigned char>(base.strBytes[nStart + 25]);
        if (nType == 3 && nRoot == 0)
            nRoot = nPage;
        if (nType != 5 || Half(nStart + 20) == 0)
            continue;
        if (LiveKeyRecords(base.strBytes.substr(nStart, base.nPageSize)) > 0) {
            if (nKeyLeaf == 0)
                nKeyLeaf = nPage;
        } else if (nPage > 1) {
            nOtherLeaf = nPage;
        }
    }
    ASSERT_GT(nKeyLeaf, 0u);
    ASSERT_GT(nOtherLeaf, 0u);
    ASSERT_GT(nRoot, 0u) << "the fixture's tree has an internal page";
    auto SetWord = [](std::string& str, size_t nPos, uint32_t n) { memcpy(&str[nPos], &n, 4); };
    struct CShape {
        const char* pszName;
        std::function<void(std::string&)> fnDamage;
        // The lost pages the check must name (empty: none), whether every
        // key comes back, and links counted as damaged.
        std::vector<uint32_t> vLost;
        bool fLossy;
        bool fEveryKey;
        unsigned int nBadLinks;
    };
    const size_t nFirstChild = size_t(nRoot) * base.nPageSize + Half(size_t(nRoot) * base.nPageSize + 26) + 4;
    const std::vector<CShape> vShapes = {
        {"a key leaf typed as a free page", [&](std::string& str) { str[size_t(nKeyLeaf) * base.nPageSize + 25] = 0; },
         {nKeyLeaf}, true, false, 0},
        {"the root's first child is the root", [&](std::string& str) { SetWord(str, nFirstChild, nRoot); },
         {nRoot}, true, true, 0},
        {"the checksum flag on page 0", [](std::string& str) { str[26] = 1; }, {}, false, true, 0},
        {"the last page 0xFFFFFFFF", [&](std::string& str) { SetWord(str, 32, 0xFFFFFFFF); }, {}, true, true, 1},
        {"a leaf typed as a heap page (15)",
         [&](std::string& str) { str[size_t(nOtherLeaf) * base.nPageSize + 25] = 15; }, {nOtherLeaf}, true, true, 0},
        {"a leaf typed as a heap page (16)",
         [&](std::string& str) { str[size_t(nOtherLeaf) * base.nPageSize + 25] = 16; }, {nOtherLeaf}, true, true, 0},
    };
    ASSERT_EQ(Word(size_t(nRoot) * base.nPageSize + 8), nRoot);
    for (const CShape& shape : vShapes) {
        SCOPED_TRACE(shape.pszName);
        ClearDataDirBut(base.path);
        std::string strFile = base.strBytes;
        shape.fnDamage(strFile);
        {
            std::ofstream f(File("wallet.dat").string(), std::ios::binary | std::ios::trunc);
            f.write(strFile.data(), strFile.size());
        }
        const int status = RunChildWithin(60, [&] {
            if (!bitdb.Open(GetDataDir()))
                return 4;
            if (bitdb.Verify("wallet.dat", CWalletDB::Recover) != CDBEnv::RECOVER_OK)
                return 3;
            const CSalvageLoss& loss = CWalletDB::LastRecovery().loss;
            if (loss.Lossy() != shape.fLossy || loss.vLostPages != shape.vLost || loss.nBadLinks != shape.nBadLinks)
                return 5;
            if (loss.Lossy() && loss.ToString().find("0 of its 0 pages") != std::string::npos)
                return 6;
            if (bitdb.Verify("wallet.dat", nullptr) != CDBEnv::VERIFY_OK)
                return 7;
            const auto records = Records("wallet.dat");
            if (shape.fEveryKey ? !HasEveryKey(records) : records.empty())
                return 8;
            if (!shape.fLossy && records != recordsBefore)
                return 9;
            Shutdown();
            return 0;
        });
        ASSERT_NE(status, -1) << "the start did not end within a minute";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A wallet made through its own writes (keys handed out and labelled, the
// pool refilled, plain or encrypted), its file cut short at and inside a
// page: the records that named a key (its metadata, pool entry, label) can
// be gone with the key's own record, whose stale copies (page splits leave
// them) are then all that is left. Every key of the wallet that the damaged
// file still holds in a record of its kind comes back, and an encrypted
// one opens after the unlock with the wallet's passphrase.
TEST_F(WalletRecoverTest, TruncatedFileKeepsEveryKeyItHolds)
{
    const CNoSync nosync;
    const fs::path pathBase = datadir.dir / "made.dat";
    static int nRuns = 0;
    const SecureString strPass(strprintf("truncation passphrase of run %d", ++nRuns).c_str());
    int nUnnamedKept = 0, nCuts = 0;
    for (const bool fEncrypted : {false, true}) {
        SCOPED_TRACE(fEncrypted ? "encrypted" : "plain");
        ClearDataDirBut(pathBase);
        mapArgs["-keypool"] = "40";
        std::set<CKeyID> setWalletKeys;
        {
            ASSERT_TRUE(bitdb.Open(GetDataDir()));
            CWallet wallet("wallet.dat");
            bool fFirstRun = false;
            ASSERT_EQ(wallet.LoadWallet(fFirstRun), DB_LOAD_OK);
            ASSERT_TRUE(wallet.TopUpKeyPool());
            if (fEncrypted) {
                ASSERT_TRUE(wallet.EncryptWallet(strPass));
                ASSERT_TRUE(wallet.Unlock(strPass));
            }
            for (int nRound = 0; nRound < 6; nRound++) {
                for (int i = 0; i < 30; i++) {
                    CPubKey pub;
                    ASSERT_TRUE(wallet.GetKeyFromPool(pub));
                    if (i % 3 == 0) {
                        ASSERT_TRUE(wallet.SetAddressBookName(pub.GetID(), strprintf("round %d key %d", nRound, i)));
                    }
                }
                ASSERT_TRUE(wallet.TopUpKeyPool());
            }
            wallet.GetKeys(setWalletKeys);
        }
        Shutdown();
        const CSoundCopy base = KeepSoundCopy(pathBase);
        for (size_t nCut = base.nPages / 2; nCut < base.nPages; nCut += std::max<size_t>(1, base.nPages / 10)) {
            for (const size_t nInside : {size_t(0), size_t(base.nPageSize / 3)}) {
                SCOPED_TRACE(strprintf("cut at page %u + %u bytes of %u pages", nCut, nInside, base.nPages));
                ClearDataDirBut(pathBase);
                fs::copy_file(pathBase, File("wallet.dat"));
                fs::resize_file(File("wallet.dat"), nCut * base.nPageSize + nInside);
                // The wallet's keys whose secret the damaged file still
                // holds, and the keys some record names.
                ASSERT_TRUE(bitdb.Open(GetDataDir()));
                std::vector<CDBEnv::KeyValPair> vAll;
                bitdb.Salvage("wallet.dat", true, vAll);
                std::set<CKeyID> setHeld, setNamed;
                for (const auto& kv : vAll) {
                    CWalletRecord rec;
                    std::string strErr;
                    if (!Decode(Raw(kv.first), Raw(kv.second), rec, strErr))
                        continue;
                    if (rec.strType == (fEncrypted ? "ckey" : "key") && setWalletKeys.count(rec.vchPubKey.GetID()))
                        setHeld.insert(rec.vchPubKey.GetID());
                    if (rec.strType == "keymeta")
                        setNamed.insert(rec.vchPubKey.GetID());
                    if (rec.strType == "pool")
                        setNamed.insert(rec.keypool.vchPubKey.GetID());
                    if (rec.strType == "name" && std::get_if<CKeyID>(&rec.destination))
                        setNamed.insert(*std::get_if<CKeyID>(&rec.destination));
                }
                {
                    testutil::CLogCapture log;
                    EXPECT_NE(bitdb.Verify("wallet.dat", CWalletDB::Recover), CDBEnv::RECOVER_FAIL);
                    strLog = log.Finish();
                }
                EXPECT_TRUE(CWalletDB::LastRecovery().loss.Lossy()) << strLog;
                Shutdown();
                ASSERT_TRUE(bitdb.Open(GetDataDir()));
                CWallet wallet("wallet.dat");
                bool fFirstRun = false;
                const DBErrors result = wallet.LoadWallet(fFirstRun);
                EXPECT_TRUE(result == DB_LOAD_OK || result == DB_NONCRITICAL_ERROR) << result << strLog;
                if (fEncrypted) {
                    EXPECT_TRUE(wallet.Unlock(strPass)) << strLog;
                }
                size_t nMissing = 0;
                for (const CKeyID& keyid : setHeld) {
                    CKey key;
                    nMissing += !wallet.HaveKey(keyid) || !wallet.GetKey(keyid, key);
                    nUnnamedKept += setNamed.count(keyid) == 0 && wallet.HaveKey(keyid);
                }
                EXPECT_EQ(nMissing, 0u) << "of " << setHeld.size() << "\n" << strLog;
                nCuts++;
                Shutdown();
                if (HasFailure())
                    return;
            }
        }
    }
    EXPECT_GT(nCuts, 10);
    // The cuts left keys that no record named: the keys the salvage used
    // to drop.
    EXPECT_GT(nUnnamedKept, 0);
}

// The page holding "orderposnext" lost, with no stale copy of it: the
// rebuilt file hands out the position after every kept payment's (the
// fixture's payments hold 0 to 119), not 0. A keys-only salvage keeps the
// scripts, without which a multisig address's coins are not the wallet's.
TEST_F(WalletRecoverTest, LostOrderPositionIsRebuiltAndKeysOnlyKeepsScripts)
{
    CScript script;
    script.SetMultisig(1, {FixedKey(90).GetPubKey(), FixedKey(91).GetPubKey()});
    MakeDamageableWallet();
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    {
        CRawWalletDB db("wallet.dat", "r+");
        ASSERT_TRUE(db.Put(Key("cscript", script.GetID()), Ser(script)));
        ASSERT_TRUE(db.Put(Ser(std::string("orderposnext")), Ser(int64_t(120))));
    }
    Shutdown();
    ASSERT_NO_FATAL_FAILURE(ClearFreeSpace());
    const fs::path pathBase = datadir.dir / "base.dat";
    const CSoundCopy base = KeepSoundCopy(pathBase);
    const std::string strOrderKey = Ser(std::string("orderposnext"));
    const std::string strScriptKey = Key("cscript", script.GetID());
    long nOrderPage = -1, nScriptPage = -1;
    for (size_t nPage = 1; (nPage + 1) * base.nPageSize <= base.strBytes.size(); nPage++) {
        const auto records = LiveRecords(base.strBytes.substr(nPage * base.nPageSize, base.nPageSize));
        if (records.count(strOrderKey) > 0)
            nOrderPage = static_cast<long>(nPage * base.nPageSize);
        if (records.count(strScriptKey) > 0)
            nScriptPage = static_cast<long>(nPage * base.nPageSize);
    }
    ASSERT_GT(nOrderPage, 0);
    ASSERT_GT(nScriptPage, 0);

    // Every record: the order position's page lost.
    ClearDataDirBut(pathBase);
    fs::copy_file(pathBase, File("wallet.dat"));
    BreakPageHeader(File("wallet.dat"), nOrderPage);
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    {
        testutil::CLogCapture log;
        EXPECT_TRUE(CWalletDB::Recover(bitdb, "wallet.dat", false));
        strLog = log.Finish();
    }
    auto records = Records("wallet.dat");
    ASSERT_EQ(records.count(strOrderKey), 1u) << strLog;
    EXPECT_EQ(records.at(strOrderKey), Ser(int64_t(120)));
    Shutdown();

    // Keys only: another page lost; the script stays.
    ClearDataDirBut(pathBase);
    fs::copy_file(pathBase, File("wallet.dat"));
    BreakPageHeader(File("wallet.dat"), nScriptPage == base.nPageSize ? 2 * base.nPageSize : base.nPageSize);
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    {
        testutil::CLogCapture log;
        EXPECT_TRUE(CWalletDB::Recover(bitdb, "wallet.dat", true));
        strLog = log.Finish();
    }
    records = Records("wallet.dat");
    ASSERT_EQ(records.count(strScriptKey), 1u) << strLog;
    EXPECT_EQ(records.at(strScriptKey), Ser(script));
    EXPECT_EQ(records.count(strOrderKey), 0u);
    Shutdown();
}

// A full disk while the salvage writes its copy of the file: the system's
// reason is reported, and nothing is moved or changed.
TEST_F(WalletRecoverTest, FullDiskDuringSalvageMovesNothing)
{
    MakeDamageableWallet();
    DamagePageWithoutKeys();
    const std::string strDamaged = ReadWhole(File("wallet.dat"));
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    {
        testutil::CFaultyFileIO faulty;
        faulty.Fail(testutil::CFaultyFileIO::WRITE, 0, ENOSPC);
        testutil::CLogCapture log;
        EXPECT_EQ(bitdb.Verify("wallet.dat", CWalletDB::Recover), CDBEnv::RECOVER_FAIL);
        strLog = log.Finish();
        ASSERT_GT(faulty.Calls(testutil::CFaultyFileIO::WRITE), 0) << "the salvage wrote its copy";
    }
    EXPECT_EQ(CWalletDB::LastRecovery().loss.nSystemError, ENOSPC) << strLog;
    EXPECT_FALSE(CWalletDB::LastRecovery().fRebuilt);
    EXPECT_TRUE(Logged(strprintf("could not be read into a copy: %s", strerror(ENOSPC)))) << strLog;
    Shutdown();
    EXPECT_EQ(ReadWhole(File("wallet.dat")), strDamaged);
    EXPECT_TRUE(BackupFiles().empty());
    EXPECT_FALSE(fs::exists(File("wallet.dat.salvage-copy")));
}

// A file that lost no page, but whose live key record no longer reads (a
// byte of its check changed): a stale copy that reads takes its place, as
// for a lost page; nothing else is taken from the stale copies.
TEST_F(WalletRecoverTest, UnreadableLiveKeyIsReplacedByAStaleCopy)
{
    MakeDamageableWallet();
    ASSERT_NO_FATAL_FAILURE(ClearFreeSpace());
    const CKey& key = vKeys[1];
    {
        std::string strFile = ReadWhole(File("wallet.dat"));
        const uint32_t nPageSize = PageSize(File("wallet.dat"));
        const std::string strKey = Key("key", key.GetPubKey()), strValue = KeyValue(key);
        // The live record's value is the copy a leaf's item holds. Other
        // copies are stale bytes that the library wrote from its buffer into
        // pages that are no leaves (an earlier file of this process held the
        // same fixed keys): they are wiped, so that the one stale copy the
        // salvage meets is the one planted below.
        size_t nLive = std::string::npos;
        for (size_t nPos = strFile.find(strValue); nPos != std::string::npos;
             nPos = strFile.find(strValue, nPos + 1)) {
            const size_t nPage = nPos / nPageSize;
            bool fLive = false;
            for (const CLiveItem& item : LiveItems(strFile.substr(nPage * nPageSize, nPageSize)))
                fLive |= item.strKey == strKey && nPage * nPageSize + item.nValueOffset == nPos;
            if (fLive) {
                ASSERT_EQ(nLive, std::string::npos) << "two live copies";
                nLive = nPos;
            } else {
                std::fill(strFile.begin() + nPos, strFile.begin() + nPos + strValue.size(), '\0');
            }
        }
        ASSERT_NE(nLive, std::string::npos);
        strFile[nLive + strValue.size() - 1] ^= 1;
        std::ofstream f(File("wallet.dat").string(), std::ios::binary | std::ios::trunc);
        f.write(strFile.data(), strFile.size());
    }
    ASSERT_TRUE(PlantStalePair(Key("key", key.GetPubKey()), KeyValue(key)));
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    {
        testutil::CLogCapture log;
        EXPECT_TRUE(CWalletDB::Recover(bitdb, "wallet.dat", false));
        strLog = log.Finish();
    }
    EXPECT_TRUE(Logged("WARNING: CWalletDB::Recover skipping key: Error reading wallet database: CPubKey/CPrivKey "
                       "corrupt")) << strLog;
    EXPECT_FALSE(CWalletDB::LastRecovery().loss.Lossy()) << strLog;
    EXPECT_EQ(CWalletDB::LastRecovery().nFilledIn, 1u) << strLog;
    const auto records = Records("wallet.dat");
    ASSERT_EQ(records.count(Key("key", key.GetPubKey())), 1u) << strLog;
    EXPECT_EQ(records.at(Key("key", key.GetPubKey())), KeyValue(key));
    EXPECT_TRUE(HasEveryKey(records)) << strLog;
}

// A stale key record of the other kind (an encrypted secret in a plain
// wallet: bytes of another file that the library's buffers left in a page)
// is not brought back: the rebuilt file loads, with the wallet's own keys.
TEST_F(WalletRecoverTest, StaleKeyOfTheOtherKindStaysOut)
{
    MakeDamageableWallet();
    ASSERT_NO_FATAL_FAILURE(ClearFreeSpace());
    std::mt19937 rng(7);
    const CPubKey pubForeign = NewKey(200, rng).GetPubKey();
    size_t nPlanted = 0;
    ASSERT_TRUE(PlantStalePair(Key("ckey", pubForeign), Ser(std::vector<unsigned char>(48, 0x33)), {}, &nPlanted));
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    std::vector<CDBEnv::KeyValPair> vAll;
    bitdb.Salvage("wallet.dat", true, vAll);
    bool fPlanted = false;
    for (const auto& kv : vAll)
        fPlanted |= Raw(kv.first) == Key("ckey", pubForeign);
    ASSERT_TRUE(fPlanted) << "the aggressive salvage reads the stale pair";
    Shutdown();
    // The meta page lost, so that the file needs the salvage, and a page of
    // transactions (not the planted one), so that the salvage fills in
    // from stale copies.
    ASSERT_NO_FATAL_FAILURE(LoseMetaPageAndATransactionPage({nPlanted}));
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    {
        testutil::CLogCapture log;
        EXPECT_EQ(bitdb.Verify("wallet.dat", CWalletDB::Recover), CDBEnv::RECOVER_OK);
        strLog = log.Finish();
    }
    EXPECT_TRUE(CWalletDB::LastRecovery().loss.Lossy()) << strLog;
    EXPECT_TRUE(Logged("skipping 1 stale key records of the other kind")) << strLog;
    EXPECT_EQ(Records("wallet.dat").count(Key("ckey", pubForeign)), 0u) << strLog;
    CWallet wallet("wallet.dat");
    EXPECT_EQ(Load(wallet), DB_LOAD_OK) << strLog;
    for (const CKey& key : vKeys)
        EXPECT_TRUE(wallet.HaveKey(key.GetPubKey().GetID()));
}

// An encrypted wallet whose file is salvaged with losses: the aggressive
// pass also reads an encrypted key of another wallet (bytes the library's
// buffers left in a page) and a key of the wallet's own whose records all
// went (no record names it). Both come back, marked unproven: loading
// counts neither as the wallet's, and the first unlock, judged by the keys
// the records name, proves the wallet's and sets the stranger aside.
TEST_F(WalletRecoverTest, StaleEncryptedKeysNoRecordNamesWaitForTheFirstUnlock)
{
    const SecureString strPass("salvaged passphrase");
    CKeyingMaterial vMaster(32, 0x42), vOtherMaster(32, 0x43);
    CMasterKey kMaster;
    kMaster.vchSalt.assign(8, 7);
    {
        CCrypter crypter;
        ASSERT_TRUE(crypter.SetKeyFromPassphrase(strPass, kMaster.vchSalt, kMaster.nDeriveIterations, 0));
        ASSERT_TRUE(crypter.Encrypt(vMaster, kMaster.vchCryptedKey));
    }
    auto Sealed = [](const CKey& key, const CKeyingMaterial& master) {
        std::vector<unsigned char> vch;
        EXPECT_TRUE(EncryptSecret(master, CKeyingMaterial(key.begin(), key.end()), key.GetPubKey().GetHash(), vch));
        return Ser(vch);
    };
    RecordList records = TransactionsThenKeys(0, [](unsigned char, const CPubKey&, RecordList&) {});
    std::mt19937 rng(11);
    for (unsigned char i = 0; i < 20; i++) {
        vKeys.push_back(NewKey(i, rng));
        const CPubKey pub = vKeys.back().GetPubKey();
        records.push_back({Key("ckey", pub), Sealed(vKeys.back(), vMaster)});
        records.push_back({Key("keymeta", pub), Ser(CKeyMetadata(1500000000 + i))});
        records.push_back({Key("name", CBrenvoAddress(pub.GetID()).ToString()), Ser(strprintf("label %d", i))});
    }
    records.push_back({Key("mkey", 1u), Ser(kMaster)});
    MakeFile(records, true);
    Shutdown();
    ASSERT_NO_FATAL_FAILURE(ClearFreeSpace());
    const CKey keyStranger = NewKey(200, rng), keyUnnamed = NewKey(201, rng);
    size_t nPlanted1 = 0, nPlanted2 = 0;
    ASSERT_TRUE(PlantStalePair(Key("ckey", keyStranger.GetPubKey()), Sealed(keyStranger, vOtherMaster), {}, &nPlanted1));
    ASSERT_TRUE(PlantStalePair(Key("ckey", keyUnnamed.GetPubKey()), Sealed(keyUnnamed, vMaster), {nPlanted1},
                               &nPlanted2));
    // The meta page lost and a page of transactions broken: the salvage
    // fills in from the aggressive pass.
    ASSERT_NO_FATAL_FAILURE(LoseMetaPageAndATransactionPage({nPlanted1, nPlanted2}));
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    {
        testutil::CLogCapture log;
        EXPECT_EQ(bitdb.Verify("wallet.dat", CWalletDB::Recover), CDBEnv::RECOVER_OK);
        strLog = log.Finish();
    }
    const auto recordsAfter = Records("wallet.dat");
    for (const CKey& key : {keyStranger, keyUnnamed}) {
        EXPECT_EQ(recordsAfter.count(Key("ckey", key.GetPubKey())), 1u) << strLog;
        EXPECT_EQ(recordsAfter.count(Key("unprovenkey", key.GetPubKey())), 1u) << strLog;
    }
    for (const CKey& key : vKeys)
        EXPECT_EQ(recordsAfter.count(Key("unprovenkey", key.GetPubKey())), 0u) << "a named key is the wallet's";

    CWallet wallet("wallet.dat");
    EXPECT_NE(Load(wallet), DB_CORRUPT) << strLog;
    EXPECT_TRUE(Logged("LoadWallet: 2 encrypted keys that a salvage brought back and no record names wait for the "
                       "first unlock"))
        << strLog;
    EXPECT_FALSE(wallet.HaveKey(keyStranger.GetPubKey().GetID()));
    EXPECT_FALSE(wallet.HaveKey(keyUnnamed.GetPubKey().GetID()));
    for (const CKey& key : vKeys)
        EXPECT_TRUE(wallet.HaveKey(key.GetPubKey().GetID()));
    CUnlockReport report;
    ASSERT_TRUE(wallet.Unlock(strPass, &report));
    EXPECT_EQ(report.vSetAside, std::vector<CPubKey>{keyStranger.GetPubKey()});
    EXPECT_EQ(report.vProven, std::vector<CPubKey>{keyUnnamed.GetPubKey()});
    CKey keyOut;
    EXPECT_TRUE(wallet.GetKey(keyUnnamed.GetPubKey().GetID(), keyOut));
    EXPECT_FALSE(wallet.HaveKey(keyStranger.GetPubKey().GetID()));
}

// Of three stale key records that fit the wallet, the salvage brings back
// the one a live record names (a key of the wallet whose page was lost: its
// label is live) and the one whose secret gives its public key (nothing
// names it: a key whose metadata, label and payments were lost with it),
// but not a secret filed under a public key it does not give (no key of
// anyone's): no key that may be the wallet's is dropped.
TEST_F(WalletRecoverTest, StaleKeyComesBackWhenNamedOrProven)
{
    MakeDamageableWallet();
    ASSERT_NO_FATAL_FAILURE(ClearFreeSpace());
    const CKey& keyOwn = vKeys[0];
    std::mt19937 rng(11);
    const CKey keyUnnamed = NewKey(201, rng), keyOther = NewKey(202, rng);
    // A third key's public key over keyOther's secret, with a stored hash
    // that matches the pair (so only the derivation tells).
    const CPubKey pubMismatched = NewKey(203, rng).GetPubKey();
    const CPrivKey privOther = keyOther.GetPrivKey();
    const std::string strMismatched =
        Ser(std::make_pair(privOther, Hash(pubMismatched.begin(), pubMismatched.end(), privOther.begin(), privOther.end())));
    const std::string strFile = ReadWhole(File("wallet.dat"));
    const uint32_t nPageSize = PageSize(File("wallet.dat"));
    size_t nOwnPage = 0;
    for (size_t nPage = 1; (nPage + 1) * nPageSize <= strFile.size(); nPage++) {
        if (LiveRecords(strFile.substr(nPage * nPageSize, nPageSize)).count(Key("key", keyOwn.GetPubKey())) > 0)
            nOwnPage = nPage * nPageSize;
    }
    ASSERT_GT(nOwnPage, 0u);
    size_t nPage1 = 0, nPage2 = 0;
    ASSERT_TRUE(PlantStalePair(Key("key", keyOwn.GetPubKey()), KeyValue(keyOwn), {nOwnPage}, &nPage1));
    ASSERT_TRUE(PlantStalePair(Key("key", keyUnnamed.GetPubKey()), KeyValue(keyUnnamed), {nOwnPage, nPage1}, &nPage2));
    ASSERT_TRUE(PlantStalePair(Key("key", pubMismatched), strMismatched, {nOwnPage, nPage1, nPage2}));
    BreakPageHeader(File("wallet.dat"), static_cast<long>(nOwnPage));

    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    {
        testutil::CLogCapture log;
        EXPECT_EQ(bitdb.Verify("wallet.dat", CWalletDB::Recover), CDBEnv::RECOVER_OK);
        strLog = log.Finish();
    }
    const auto records = Records("wallet.dat");
    ASSERT_EQ(records.count(Key("key", keyOwn.GetPubKey())), 1u) << strLog;
    EXPECT_EQ(records.at(Key("key", keyOwn.GetPubKey())), KeyValue(keyOwn));
    ASSERT_EQ(records.count(Key("key", keyUnnamed.GetPubKey())), 1u) << strLog;
    EXPECT_EQ(records.count(Key("key", pubMismatched)), 0u) << strLog;
    EXPECT_TRUE(Logged("skipping 1 stale key records that no record names and whose secret does not give")) << strLog;
    CWallet wallet("wallet.dat");
    EXPECT_EQ(Load(wallet), DB_LOAD_OK) << strLog;
    EXPECT_TRUE(wallet.HaveKey(keyOwn.GetPubKey().GetID()));
    EXPECT_TRUE(wallet.HaveKey(keyUnnamed.GetPubKey().GetID()));
}

// A file whose tree is sound but whose free space holds what reads as a
// broken item (bytes a page's buffer kept): the aggressive salvage reports
// errors, the normal one reads every record. The recovery succeeds and
// keeps every record.
TEST_F(WalletRecoverTest, SoundTreeRecoversWhateverItsFreeSpaceHolds)
{
    MakeDamageableWallet();
    ASSERT_NO_FATAL_FAILURE(ClearFreeSpace());
    const std::string strValue = Ser(std::string(40, 'v'));
    size_t nPage = 0;
    ASSERT_TRUE(PlantStalePair(Key("name", std::string("stale")), strValue, {}, &nPage));
    {
        // The planted value item is the stale head of a large value kept on
        // pages of its own (an overflow item), which names a page that
        // holds other items now: the page it was planted in.
        std::string strFile = ReadWhole(File("wallet.dat"));
        const size_t nFreeEnd = static_cast<unsigned char>(strFile[nPage + 22]) |
                                (static_cast<unsigned char>(strFile[nPage + 23]) << 8);
        const size_t nValueItem = (nFreeEnd - 3 - strValue.size()) & ~size_t(3);
        const uint32_t nPageNo = static_cast<uint32_t>(nPage / PageSize(File("wallet.dat")));
        const char B_OVERFLOW = 3;
        std::string strOverflow = {0, 0, B_OVERFLOW, 0};
        for (const uint32_t n : {nPageNo, uint32_t(3161)}) {
            for (int i = 0; i < 4; i++)
                strOverflow.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        }
        strFile.replace(nPage + nValueItem, strOverflow.size(), strOverflow);
        std::ofstream f(File("wallet.dat").string(), std::ios::binary | std::ios::trunc);
        f.write(strFile.data(), strFile.size());
    }
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    std::vector<CDBEnv::KeyValPair> vLive, vAll;
    ASSERT_TRUE(bitdb.Salvage("wallet.dat", false, vLive));
    ASSERT_FALSE(bitdb.Salvage("wallet.dat", true, vAll)) << "the aggressive salvage meets the broken item";
    bool fRecovered = false;
    {
        testutil::CLogCapture log;
        fRecovered = CWalletDB::Recover(bitdb, "wallet.dat", false);
        strLog = log.Finish();
    }
    EXPECT_TRUE(fRecovered) << strLog;
    EXPECT_FALSE(Logged("Salvage found errors")) << strLog;
    const auto records = Records("wallet.dat");
    for (const auto& kv : recordsBefore) {
        auto it = records.find(kv.first);
        EXPECT_TRUE(it != records.end() && it->second == kv.second) << HexStr(kv.first);
    }
}

// Recovery that cannot finish leaves the file under its own name, as it was.
TEST_F(WalletRecoverTest, FailedRecoveryKeepsTheFile)
{
    MakeDamageableWallet();
    const std::string strOriginal = [&] {
        std::ifstream f(File("wallet.dat").string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }();
    auto Unchanged = [&] {
        std::ifstream f(File("wallet.dat").string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()) == strOriginal;
    };
    ASSERT_TRUE(bitdb.Open(GetDataDir()));

    // The new file's name is taken by something that cannot be removed.
    fs::create_directories(File("wallet.dat.salvage") / "x");
    EXPECT_FALSE(CWalletDB::Recover(bitdb, "wallet.dat", false));
    fs::remove_all(File("wallet.dat.salvage"));
    Shutdown();
    EXPECT_TRUE(Unchanged());
    EXPECT_TRUE(BackupFiles().empty());

    // The renames fail.
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    db_env_set_func_rename([](const char* pszFrom, const char* pszTo) {
        if (strstr(pszFrom, ".salvage") != nullptr || strstr(pszTo, ".bak") != nullptr) {
            errno = EIO;
            return -1;
        }
        return rename(pszFrom, pszTo);
    });
    {
        testutil::CLogCapture log;
        EXPECT_FALSE(CWalletDB::Recover(bitdb, "wallet.dat", false));
        strLog = log.Finish();
    }
    db_env_set_func_rename(nullptr);
    EXPECT_TRUE(Logged("Failed to rename wallet.dat to wallet.")) << strLog;
    Shutdown();
    EXPECT_TRUE(Unchanged());
    EXPECT_TRUE(BackupFiles().empty());
    EXPECT_FALSE(fs::exists(File("wallet.dat.salvage")));

    // Nothing to salvage.
    {
        std::ofstream junk(File("wallet.dat").string(), std::ios::binary | std::ios::trunc);
        junk << std::string(8192, 'x');
    }
    ASSERT_TRUE(bitdb.Open(GetDataDir()));
    {
        testutil::CLogCapture log;
        EXPECT_FALSE(CWalletDB::Recover(bitdb, "wallet.dat", true));
        strLog = log.Finish();
    }
    EXPECT_TRUE(Logged("Salvage(aggressive) found no records in wallet.dat.\n")) << strLog;
    EXPECT_TRUE(fs::exists(File("wallet.dat")));
    EXPECT_TRUE(BackupFiles().empty());
}

// A child process recovers a damaged wallet file and is killed at a random
// moment, many times over. Whatever the moment, a wallet file is there: the
// damaged one (which a new recovery still rebuilds) or the rebuilt one,
// with every key, beside the damaged one.
TEST_F(WalletRecoverTest, KillDuringRecoveryKeepsAWalletFile)
{
    MakeDamageableWallet();
    DamagePageWithoutKeys();
    const fs::path pathDamaged = datadir.dir / "damaged.dat";
    fs::copy_file(File("wallet.dat"), pathDamaged);

    auto Restore = [&]() {
        for (fs::directory_iterator it(GetDataDir()), end; it != end; ++it) {
            if (it->path() != pathDamaged)
                fs::remove_all(it->path());
        }
        fs::copy_file(pathDamaged, File("wallet.dat"));
    };
    auto RunChild = [](int64_t nKillAfterMicros) {
        return RunChildKilledAfter(nKillAfterMicros, [] {
            if (!bitdb.Open(GetDataDir()))
                return 4;
            CWalletDB::Recover(bitdb, "wallet.dat", false);
            return 0;
        });
    };
    // Checks the directory as the next start finds it; returns whether the
    // file was rebuilt. The start opens the environment first, whose
    // recovery undoes the renames of a replacement that did not commit.
    auto Check = [&](int nRound) {
        EXPECT_TRUE(bitdb.Open(GetDataDir())) << nRound;
        EXPECT_TRUE(fs::exists(File("wallet.dat"))) << nRound;
        const bool fRebuilt = bitdb.Verify("wallet.dat", nullptr) == CDBEnv::VERIFY_OK;
        if (!fRebuilt)
            CWalletDB::Recover(bitdb, "wallet.dat", false);
        EXPECT_EQ(bitdb.Verify("wallet.dat", nullptr), CDBEnv::VERIFY_OK) << nRound;
        EXPECT_TRUE(HasEveryKey(Records("wallet.dat"))) << nRound;
        EXPECT_EQ(BackupFiles().size(), 1u) << nRound;
        Shutdown();
        return fRebuilt;
    };

    Restore();
    const int64_t nStart = GetTimeMicros();
    int status = RunChild(-1);
    const int64_t nDuration = GetTimeMicros() - nStart;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(Check(-1));

    std::mt19937 rng(20240612);
    std::uniform_int_distribution<int64_t> when(0, nDuration + nDuration / 4);
    int nKilled = 0;
    for (int i = 0; i < 16 && !HasFatalFailure(); i++) {
        Restore();
        status = RunChild(when(rng));
        if (WIFSIGNALED(status)) {
            nKilled++;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << i << ": " << status;
        }
        Check(i);
    }
    EXPECT_GT(nKilled, 0);
}

// ---------------------------------------------------------------------------
// Write groups: the wallet's records of one connected block, one switch of
// the best chain and one block of a rescan go through one handle, which
// checkpoints nothing and flushes the log once; every record is in the file
// as written.

namespace {

// Counts the environment's checkpoints and log flushes (none fails).
class CSyncCounter
{
public:
    CSyncCounter()
        : prev(SetDBEnvFaultHook([this](CDBEnvStep step, const std::string&) {
              if (step == CDBEnvStep::CHECKPOINT)
                  nCheckpoints++;
              else if (step == CDBEnvStep::LOG_FLUSH)
                  nLogFlushes++;
              return 0;
          }))
    {
    }
    ~CSyncCounter() { SetDBEnvFaultHook(prev); }
    CSyncCounter(const CSyncCounter&) = delete;
    CSyncCounter& operator=(const CSyncCounter&) = delete;

    int nCheckpoints = 0;
    int nLogFlushes = 0;

private:
    CDBEnvFaultHook prev;
};

class WalletWriteGroupTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    testutil::CStateGuard state; // options and the coinbase maturity
    const unsigned int nSavedUpdated = nWalletDBUpdated;
    chaintest::CChainNode node{CChainParams::REGTEST, "kovrel-writegroup"};
    std::unique_ptr<CWallet> pwallet;

    void SetUp() override
    {
        nCoinbaseMaturity = 3;
        pwallet = OpenWallet("wallet.dat");
        RegisterWallet(pwallet.get());
    }

    void TearDown() override
    {
        UnregisterWallet(pwallet.get());
        pwallet.reset();
        wallettest::ShutdownEnv();
        nWalletDBUpdated = nSavedUpdated;
    }

    // A new file-backed wallet holding the node's key.
    std::unique_ptr<CWallet> OpenWallet(const std::string& strFile)
    {
        std::unique_ptr<CWallet> p(new CWallet(strFile));
        bool fFirstRun = false;
        EXPECT_EQ(p->LoadWallet(fFirstRun), DB_LOAD_OK);
        LOCK(p->cs_wallet);
        EXPECT_TRUE(p->AddKeyPubKey(node.key, node.key.GetPubKey()));
        p->nTimeFirstKey = 1; // the chain's blocks are older than the key
        return p;
    }

    // The "tx" records of the file, each as stored, by id.
    static std::map<uint256, std::string> TxRecords(const std::string& strFile)
    {
        std::map<uint256, std::string> map;
        for (const auto& kv : Records(strFile)) {
            CWalletRecord rec;
            std::string strErr;
            if (Decode(kv.first, kv.second, rec, strErr) && rec.strType == "tx")
                map[rec.hash] = kv.second;
        }
        return map;
    }

    // The wallet's transactions as its file should hold them.
    static std::map<uint256, std::string> InMemory(CWallet& wallet)
    {
        std::map<uint256, std::string> map;
        LOCK(wallet.cs_wallet);
        for (const auto& item : wallet.mapWallet)
            map[item.first] = Ser(item.second);
        return map;
    }

    // A transaction paying vValues to script, spending output n of from
    // (paid to the node's key) and signed.
    CTransaction Pay(const CTransaction& from, unsigned int n, const std::vector<int64>& vValues,
                     const CScript& script, unsigned int nTime) const
    {
        CTransaction tx;
        tx.nTime = nTime;
        tx.vin.push_back(CTxIn(from.GetHash(), n));
        for (int64 nValue : vValues)
            tx.vout.push_back(CTxOut(nValue, script));
        EXPECT_TRUE(SignSignature(node.keystore, from, tx, 0));
        return tx;
    }
};

// Counts the writes of "tx" records (by id) and of other record types (by
// type) to one file; refuses nothing.
class CWriteCounter
{
public:
    explicit CWriteCounter(const std::string& strFileIn)
        : strFile(strFileIn), prev(SetDBFaultHook([this](CDBFaultPoint point, const std::string& strFileAsked,
                                                         const CDataStream* pssKey) {
              if (point != CDBFaultPoint::WRITE || strFileAsked != strFile || pssKey == nullptr)
                  return false;
              CDataStream ssKey(*pssKey);
              std::string strType;
              ssKey >> strType;
              if (strType == "tx") {
                  uint256 hash;
                  ssKey >> hash;
                  mapTx[hash]++;
              } else {
                  mapTypes[strType]++;
              }
              return false;
          }))
    {
    }
    ~CWriteCounter() { SetDBFaultHook(prev); }
    CWriteCounter(const CWriteCounter&) = delete;
    CWriteCounter& operator=(const CWriteCounter&) = delete;

    std::map<uint256, int> mapTx;
    std::map<std::string, int> mapTypes;

private:
    std::string strFile;
    CDBFaultHook prev;
};

} // namespace

TEST_F(WalletWriteGroupTest, OneLogFlushPerBlockAndNoCheckpoint)
{
    // Blocks 1 to 4 pay the key; coinbase 1 is mature in block 5, which
    // splits it into five outputs; block 6 pays each on to the key.
    const std::vector<CBlock> v = node.Extend(pindexGenesisBlock, 4);
    CTransaction split = node.Spend({{v[0].vtx[0], 0}}, {9 * COIN, 9 * COIN, 9 * COIN, 9 * COIN, 9 * COIN},
                                    v[3].nTime + 1);
    CBlock b5 = node.MakeBlock(pindexBest, {split});
    ASSERT_TRUE(chaintest::CChainNode::Process(b5));
    std::vector<CTransaction> vPay;
    for (unsigned int i = 0; i < 5; i++)
        vPay.push_back(node.Spend({{split, i}}, {9 * COIN - CENT}, b5.nTime + 1));
    CBlock b6 = node.MakeBlock(pindexBest, vPay);
    {
        CSyncCounter counter;
        ASSERT_TRUE(chaintest::CChainNode::Process(b6));
        EXPECT_EQ(counter.nCheckpoints, 0);
        EXPECT_EQ(counter.nLogFlushes, 1);
    }
    EXPECT_EQ(TxRecords("wallet.dat"), InMemory(*pwallet)) << "every record as written, spent flags too";
    {
        LOCK(pwallet->cs_wallet);
        EXPECT_EQ(pwallet->mapWallet.size(), 12u);
        for (unsigned int i = 0; i < 5; i++)
            EXPECT_TRUE(pwallet->mapWallet.at(split.GetHash()).IsSpent(i));
    }

    // A branch from block 5 takes over with its second block: block 6
    // leaves and the branch's two blocks come in one switch.
    {
        CSyncCounter counter;
        node.Extend(chaintest::CChainNode::Index(b5), 2, "branch");
        LOCK(cs_main);
        ASSERT_EQ(nBestHeight, 7);
        EXPECT_EQ(counter.nCheckpoints, 0);
        EXPECT_EQ(counter.nLogFlushes, 1);
    }
    EXPECT_EQ(TxRecords("wallet.dat"), InMemory(*pwallet));

    // A rescan into a new wallet: one flush per block that pays it.
    std::unique_ptr<CWallet> pother = OpenWallet("rescan.dat");
    {
        CSyncCounter counter;
        EXPECT_EQ(pother->ScanForWalletTransactions(pindexGenesisBlock, true), 8);
        EXPECT_EQ(counter.nCheckpoints, 0);
        EXPECT_EQ(counter.nLogFlushes, 7);
    }
    EXPECT_EQ(TxRecords("rescan.dat"), InMemory(*pother));
    {
        LOCK(pother->cs_wallet);
        EXPECT_EQ(pother->mapWallet.size(), 8u) << "seven coinbases and the split";
        EXPECT_EQ(pother->mapWallet.count(b6.vtx[1].GetHash()), 0u);
    }

    // The flush thread's detach still checkpoints, as before.
    CSyncCounter counter;
    EXPECT_TRUE(bitdb.Flush(false));
    EXPECT_EQ(counter.nCheckpoints, 2);
}

// A chain event writes each record it changes once, however many of the
// record's outputs it confirms or spends, and the log grows by a small
// multiple of the transactions it brings (a payment of n outputs used to
// write n copies of itself: 1,000 outputs, 70 MB of log). The events: a
// payment of 1,000 outputs in a block; one of 1,000 outputs first in the
// pool, then in a block; the wallet's own spend of 300 outputs of one
// record in a block; a payment of 200 outputs to the default key (which
// moves on once, not once per output); a coinstake of the wallet spending
// 50 outputs of one record leaving the chain; and a rescan of all of it
// into a new wallet, one event per block.
TEST_F(WalletWriteGroupTest, EachRecordOncePerEventAndTheLogWithinTenTimesThePayments)
{
    mapArgs["-keypool"] = "2";
    const std::vector<CBlock> v = node.Extend(pindexGenesisBlock, 4);
    const std::vector<int64> vThousand(1000, 4 * CENT);
    const CTransaction pay = node.Spend({{v[0].vtx[0], 0}}, vThousand, v[3].nTime + 1);
    const CTransaction pooled = node.Spend({{v[1].vtx[0], 0}}, vThousand, v[3].nTime + 1);
    CTransaction spend;
    CTransaction toDefault;
    CTransaction coinstake;
    CPubKey vchOldDefault;

    const struct {
        const char* pszName;
        std::function<void()> prepare;          // before the counting starts
        std::function<std::vector<CTransaction>()> act; // the event; the transactions it brings
        uint256 hashRecord;                     // a record written once however many outputs changed
    } cases[] = {
        {"a payment of 1,000 outputs", [] {},
         [&] {
             EXPECT_TRUE(chaintest::CChainNode::Process(node.MakeBlock(pindexBest, {pay})));
             return std::vector<CTransaction>{pay};
         },
         pay.GetHash()},
        {"a payment of 1,000 outputs from the pool",
         [&] {
             LOCK(cs_main);
             CTransaction tx = pooled;
             EXPECT_TRUE(AcceptToMemoryPool(mempool, tx, false, nullptr));
             LOCK(pwallet->cs_wallet);
             EXPECT_EQ(pwallet->mapWallet.count(pooled.GetHash()), 1u);
         },
         [&] {
             EXPECT_TRUE(chaintest::CChainNode::Process(node.MakeBlock(pindexBest, {pooled})));
             return std::vector<CTransaction>{pooled};
         },
         pooled.GetHash()},
        {"a spend of 300 outputs of one record",
         [&] {
             std::vector<std::pair<CTransaction, unsigned int> > vFrom;
             for (unsigned int i = 0; i < 300; i++)
                 vFrom.push_back(std::make_pair(pay, i));
             spend = node.Spend(vFrom, {300 * 4 * CENT - CENT}, pindexBest->nTime + 1);
         },
         [&] {
             EXPECT_TRUE(chaintest::CChainNode::Process(node.MakeBlock(pindexBest, {spend})));
             LOCK(pwallet->cs_wallet);
             for (unsigned int i = 0; i < 300; i++)
                 EXPECT_TRUE(pwallet->mapWallet.at(pay.GetHash()).IsSpent(i)) << i;
             return std::vector<CTransaction>{spend};
         },
         pay.GetHash()},
        {"a payment of 200 outputs to the default key",
         [&] {
             LOCK(pwallet->cs_wallet);
             EXPECT_TRUE(pwallet->GetKeyFromPool(vchOldDefault));
             EXPECT_TRUE(pwallet->SetDefaultKey(vchOldDefault));
             CScript script;
             script.SetDestination(vchOldDefault.GetID());
             toDefault = Pay(v[2].vtx[0], 0, std::vector<int64>(200, 20 * CENT), script, pindexBest->nTime + 1);
         },
         [&] {
             EXPECT_TRUE(chaintest::CChainNode::Process(node.MakeBlock(pindexBest, {toDefault})));
             LOCK(pwallet->cs_wallet);
             EXPECT_TRUE(pwallet->vchDefaultKey.IsValid());
             EXPECT_NE(pwallet->vchDefaultKey, vchOldDefault) << "moved on";
             return std::vector<CTransaction>{toDefault};
         },
         uint256(0)},
        {"a coinstake of 50 outputs of one record leaves the chain",
         [&] {
             // Outputs the spend above marked spent, staked as a coinstake
             // of this wallet would stake them.
             coinstake.nTime = pindexBest->nTime;
             for (unsigned int i = 0; i < 50; i++)
                 coinstake.vin.push_back(CTxIn(pay.GetHash(), i));
             coinstake.vout.resize(2);
             coinstake.vout[0].SetEmpty();
             coinstake.vout[1] = CTxOut(50 * 4 * CENT, node.scriptPayKey);
             EXPECT_TRUE(coinstake.IsCoinStake());
         },
         [&] {
             LOCK(cs_main);
             CBlock block;
             pwallet->SyncBatchBegin();
             pwallet->SyncTransaction(coinstake, &block, false);
             pwallet->SyncBatchEnd();
             LOCK(pwallet->cs_wallet);
             for (unsigned int i = 0; i < 50; i++)
                 EXPECT_FALSE(pwallet->mapWallet.at(pay.GetHash()).IsSpent(i)) << i;
             return std::vector<CTransaction>{};
         },
         pay.GetHash()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        c.prepare();
        const uint64_t nLogStart = wallettest::LogPosition();
        std::vector<CTransaction> vBrought;
        std::map<uint256, int> mapTx;
        std::map<std::string, int> mapTypes;
        {
            CWriteCounter counter("wallet.dat");
            vBrought = c.act();
            mapTx = counter.mapTx;
            mapTypes = counter.mapTypes;
        }
        const uint64_t nLog = wallettest::LogPosition() - nLogStart;
        ASSERT_FALSE(mapTx.empty());
        for (const auto& item : mapTx)
            EXPECT_EQ(item.second, 1) << item.first.ToString();
        if (c.hashRecord != 0) {
            EXPECT_EQ(mapTx.count(c.hashRecord), 1u);
        }
        EXPECT_LE(mapTypes["defaultkey"], 1);
        size_t nBrought = 0;
        for (const CTransaction& tx : vBrought)
            nBrought += ::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION);
        if (nBrought > 0) {
            EXPECT_LE(nLog, 10 * nBrought) << nLog << " bytes of log for " << nBrought << " bytes";
        }
        EXPECT_FALSE(fShutdownOnFailure);
        EXPECT_EQ(TxRecords("wallet.dat"), InMemory(*pwallet)) << "every record as written";
    }

    // The rescan: each block one event. A record is written by the block
    // that brings it, and once more by the block that spends its outputs:
    // the 300 of the paid record, the one of each of the three coinbases
    // spent above. Every other record once.
    std::unique_ptr<CWallet> pother = OpenWallet("rescan.dat");
    std::map<uint256, int> mapTx;
    {
        CWriteCounter counter("rescan.dat");
        EXPECT_GT(pother->ScanForWalletTransactions(pindexGenesisBlock, true), 0);
        mapTx = counter.mapTx;
    }
    const std::set<uint256> setSpentLater = {pay.GetHash(), v[0].vtx[0].GetHash(), v[1].vtx[0].GetHash(),
                                             v[2].vtx[0].GetHash()};
    for (const auto& item : mapTx)
        EXPECT_EQ(item.second, setSpentLater.count(item.first) ? 2 : 1) << item.first.ToString();
    EXPECT_EQ(TxRecords("rescan.dat"), InMemory(*pother));
}

// A record of a chain event that the file refuses (a payment, its order
// position), or the log flush that ends the event, in a connected block or
// in a block of a rescan: the node stops with an "Error: ..." that names
// the reason, a rescan ends at that block, and the wallet's best block
// stays before it; a start on the file then rescans from there and has
// every payment. (The refusals used to be logged and ignored, and the best
// block written past them: the payments were gone from the next start.)
TEST_F(WalletWriteGroupTest, RefusedWriteOfAChainEventStopsTheNodeBeforeTheBestBlock)
{
    enum Kind { CONNECT, RESCAN };
    const struct {
        const char* pszName;
        Kind kind;
        const char* pszType; // the nth write of a record of this type is refused; null: none
        int nth;
        bool fFlushFails; // the group's log flush fails
        const char* pszReason;
        int nAdded;    // a rescan: what it answers, and
        int nInMemory; // the records it leaves in memory
    } cases[] = {
        {"a payment's record", CONNECT, "tx", 2, false, "Input/output error", 0, 0},
        {"a payment's order position", CONNECT, "orderposnext", 2, false, "Input/output error", 0, 0},
        {"the block's log flush", CONNECT, nullptr, 0, true, "No space left on device", 0, 0},
        // The coinbases of blocks 1 and 2 are added; that of block 3 stays
        // in memory only, and the scan ends there.
        {"a record in a rescan", RESCAN, "tx", 3, false, "Input/output error", 2, 3},
        // Block 1's group cannot flush the log: the scan ends there.
        {"a log flush in a rescan", RESCAN, nullptr, 0, true, "No space left on device", 1, 1},
    };
    // Coinbases 1 to 3 are mature once block 6 is connected.
    const std::vector<CBlock> v = node.Extend(pindexGenesisBlock, 6);
    int nCoinbase = 0;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.pszName);
        const std::string strFile = strprintf("case%u.dat", (unsigned int)i);
        std::unique_ptr<CWallet> pcase = OpenWallet(strFile);
        CBlockIndex* pindexBefore = nullptr;
        CBlock block;
        if (c.kind == CONNECT) {
            LOCK(cs_main);
            pindexBefore = pindexBest;
            pcase->SetBestChain(CBlockLocator(pindexBefore));
            RegisterWallet(pcase.get());
            // The block's coinbase and a payment of three outputs pay the
            // wallet.
            const CTransaction pay = node.Spend({{v[nCoinbase++].vtx[0], 0}}, {COIN, 2 * COIN, 3 * COIN},
                                                pindexBefore->nTime + 1);
            block = node.MakeBlock(pindexBefore, {pay});
        }

        int nRefused = 0;
        int nWrites = 0;
        int nFlushesFailed = 0;
        int nAdded = 0;
        {
            const CDBFaultHook prevHook = SetDBFaultHook(
                [&](CDBFaultPoint point, const std::string& strFileAsked, const CDataStream* pssKey) {
                    if (point != CDBFaultPoint::WRITE || strFileAsked != strFile || c.pszType == nullptr)
                        return false;
                    CDataStream ssKey(*pssKey);
                    std::string strType;
                    ssKey >> strType;
                    const bool fRefuse = strType == c.pszType && ++nWrites == c.nth;
                    nRefused += fRefuse;
                    return fRefuse;
                });
            const CDBEnvFaultHook prevEnvHook = SetDBEnvFaultHook([&](CDBEnvStep step, const std::string& strFileAsked) {
                const bool fFail = c.fFlushFails && step == CDBEnvStep::LOG_FLUSH && strFileAsked == strFile;
                nFlushesFailed += fFail;
                return fFail ? ENOSPC : 0;
            });
            if (c.kind == CONNECT)
                EXPECT_TRUE(chaintest::CChainNode::Process(block)) << "the chain takes the block";
            else
                nAdded = pcase->ScanForWalletTransactions(pindexGenesisBlock, true);
            SetDBEnvFaultHook(prevEnvHook);
            SetDBFaultHook(prevHook);
        }
        ASSERT_EQ(nRefused + nFlushesFailed, 1) << "the fault fired, once";

        EXPECT_TRUE(fShutdownOnFailure);
        EXPECT_TRUE(ShutdownRequested());
        EXPECT_EQ(strMiscWarning.find(std::string("Error: The wallet's records of a block could not be written to the "
                                                  "wallet file (") +
                                      c.pszReason + ")."),
                  0u)
            << strMiscWarning;
        {
            // Shutdown records the best chain; the file keeps the block
            // before the failure (a rescan had none).
            LOCK(cs_main);
            pcase->SetBestChain(CBlockLocator(pindexBest));
            CBlockLocator locator;
            const bool fHasBest = CWalletDB(strFile, "r").ReadBestBlock(locator);
            if (c.kind == CONNECT) {
                ASSERT_TRUE(fHasBest);
                EXPECT_EQ(locator.GetBlockIndex(), pindexBefore);
            } else {
                EXPECT_FALSE(fHasBest);
                LOCK(pcase->cs_wallet);
                EXPECT_EQ(nAdded, c.nAdded) << "the rescan ended with the block of the fault";
                EXPECT_EQ(pcase->mapWallet.size(), size_t(c.nInMemory));
            }
        }
        UnregisterWallet(pcase.get());
        pcase.reset();
        fShutdownOnFailure = false;
        fRequestShutdown = false;
        strMiscWarning.clear();

        // The next start: load the file, then rescan from its best block
        // when that lies below the tip, as start-up does.
        std::unique_ptr<CWallet> pstart(new CWallet(strFile));
        bool fFirstRun = false;
        ASSERT_EQ(pstart->LoadWallet(fFirstRun), DB_LOAD_OK);
        pstart->nTimeFirstKey = 1;
        {
            LOCK(cs_main);
            CBlockIndex* pindexRescan = pindexGenesisBlock;
            CBlockLocator locator;
            if (CWalletDB(strFile, "r").ReadBestBlock(locator))
                pindexRescan = locator.GetBlockIndex();
            if (pindexRescan != pindexBest && pindexBest->nHeight > pindexRescan->nHeight)
                pstart->ScanForWalletTransactions(pindexRescan, true);
        }
        EXPECT_FALSE(fShutdownOnFailure);
        // The ids each wallet holds (one wallet's lock at a time).
        auto Ids = [](CWallet& wallet) {
            std::set<uint256> set;
            LOCK(wallet.cs_wallet);
            for (const auto& item : wallet.mapWallet)
                set.insert(item.first);
            return set;
        };
        const std::set<uint256> setStart = Ids(*pstart);
        if (c.kind == CONNECT) {
            for (const CTransaction& tx : block.vtx)
                EXPECT_EQ(setStart.count(tx.GetHash()), 1u) << tx.GetHash().ToString();
        } else {
            // Every payment of the chain, as the wallet that followed it
            // has them.
            EXPECT_EQ(setStart, Ids(*pwallet));
        }
        EXPECT_EQ(TxRecords(strFile), InMemory(*pstart)) << "and all of them in the file";
    }
}

// ---------------------------------------------------------------------------
// Random damage, through the start-up's own path
//
// Fixture wallets (plain and encrypted, made through the wallet's own
// writes: keys handed out and labelled, passphrase changes, chains of
// pending payments) are damaged at random, each case drawn from a seed:
// page 0 lost (with a cut or not), 1-5 pages zeroed, random, typed as heap,
// hash or queue pages, or linked to themselves, page 0 or past the end.
// Each damaged file is started on as the node does (the environment's
// open, -salvagewallet now and then, the verification that salvages, the
// wallet's load and unlock), in a child process given a time bound, and:
//  - the start ends, running or with an error, in time and without a signal;
//  - every key of the wallet whose record the library's own aggressive
//    salvage still reads in the damaged file is the wallet's after the
//    start (the next start, after a -salvagewallet that lost pages), with
//    its secret; an encrypted one after an unlock with the passphrase,
//    which must open the wallet when the library reads its master key
//    record (without that record no key can be opened or proven);
//  - a loss is reported when a page of the file's tree was destroyed.
// KOVRELD_WALLET_DAMAGE_SEED (the first case's seed) and
// KOVRELD_WALLET_DAMAGE_COUNT (cases per wallet) ask for more;
// KOVRELD_WALLET_DAMAGE_KEEP names a directory where each failing case's
// damaged file is kept, KOVRELD_WALLET_DAMAGE_FIXTURES one where the
// fixtures are kept (and taken from, to run other code on the same
// files); KOVRELD_WALLET_DAMAGE_VERBOSE=1 prints a line for every case. A
// failure names the seed that replays it.

namespace {

std::mt19937 damageKeyRng;
// Key secrets from damageKeyRng: a fixture's keys, and with them the
// layout of its file, follow its seed.
int SeededKeyBytes(unsigned char* buf, int num)
{
    for (int i = 0; i < num; i++)
        buf[i] = static_cast<unsigned char>(damageKeyRng());
    return 1;
}

uint32_t EnvNumber(const char* pszName, uint32_t nDefault)
{
    const char* psz = getenv(pszName);
    return psz != nullptr && *psz != 0 ? static_cast<uint32_t>(strtoul(psz, nullptr, 0)) : nDefault;
}

class WalletDamageTest : public WalletLoadTest
{
protected:
    struct CFixture {
        bool fEncrypted = false;
        std::string strBytes;
        uint32_t nPageSize = 0;
        // The key records ("key" or "ckey") of the sound file: key bytes ->
        // value bytes, and the public key each names.
        std::map<std::string, std::string> mapKeyRecords;
        std::map<std::string, CPubKey> mapPubKeys;
        // The master key record(s) the passphrase opens (encrypted only).
        std::map<std::string, std::string> mapMasterKeys;
    };
    const SecureString strPass{"the third passphrase of the damaged wallet"};

    void ClearDataDir() const
    {
        for (fs::directory_iterator it(GetDataDir()), end; it != end; ++it)
            fs::remove_all(it->path());
    }

    static std::string ReadWhole(const fs::path& path)
    {
        std::ifstream f(path.string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    // A wallet made through its own writes, closed, and its key records.
    void MakeFixture(bool fEncrypted, uint32_t nSeed, CFixture& fx)
    {
        // KOVRELD_WALLET_DAMAGE_FIXTURES: a directory where the fixtures
        // are kept, and taken from when there (to run other code on the
        // same files).
        const char* pszFixtures = getenv("KOVRELD_WALLET_DAMAGE_FIXTURES");
        const fs::path pathFixture = pszFixtures != nullptr && *pszFixtures != 0
                                         ? fs::path(pszFixtures) / (fEncrypted ? "encrypted.dat" : "plain.dat")
                                         : fs::path();
        if (!pathFixture.empty() && fs::exists(pathFixture)) {
            ClearDataDir();
            fs::copy_file(pathFixture, File("wallet.dat"));
        } else {
            MakeFixtureFile(fEncrypted, nSeed);
            if (HasFatalFailure())
                return;
            if (!pathFixture.empty()) {
                fs::create_directories(pathFixture.parent_path());
                fs::copy_file(File("wallet.dat"), pathFixture);
            }
        }
        ReadFixture(fEncrypted, fx);
    }

    // The wallet file of a fixture, made through the wallet's own writes.
    void MakeFixtureFile(bool fEncrypted, uint32_t nSeed)
    {
        damageKeyRng.seed(nSeed);
        const testutil::ScopedKeyRandSource keys(SeededKeyBytes);
        ClearDataDir();
        mapArgs["-keypool"] = "20";
        ASSERT_TRUE(bitdb.Open(GetDataDir()));
        {
            CWallet wallet("wallet.dat");
            bool fFirstRun = false;
            ASSERT_EQ(wallet.LoadWallet(fFirstRun), DB_LOAD_OK);
            ASSERT_TRUE(wallet.TopUpKeyPool());
            if (fEncrypted) {
                ASSERT_TRUE(wallet.EncryptWallet(SecureString("first")));
                ASSERT_TRUE(wallet.ChangeWalletPassphrase(SecureString("first"), SecureString("second")));
                ASSERT_TRUE(wallet.Unlock(SecureString("second")));
            }
            std::vector<CPubKey> vPub;
            for (int nRound = 0; nRound < 5; nRound++) {
                for (int i = 0; i < 24; i++) {
                    CPubKey pub;
                    ASSERT_TRUE(wallet.GetKeyFromPool(pub));
                    vPub.push_back(pub);
                    if (i % 3 != 2) {
                        ASSERT_TRUE(wallet.SetAddressBookName(pub.GetID(), strprintf("round %d key %d", nRound, i)));
                    }
                }
                ASSERT_TRUE(wallet.TopUpKeyPool());
                if (fEncrypted && nRound == 2) {
                    ASSERT_TRUE(wallet.ChangeWalletPassphrase(SecureString("second"), strPass));
                    ASSERT_TRUE(wallet.Unlock(strPass));
                }
            }
            // Chains of pending payments to the wallet's keys, each spending
            // the one before it.
            std::mt19937 rng(nSeed);
            uint256 hashPrev(nSeed + 1);
            for (int i = 0; i < 40; i++) {
                const std::vector<CTxIn> vin{CTxIn(COutPoint(hashPrev, 0))};
                CTransaction tx(1, 1500000000 + i, vin, std::vector<CTxOut>(), 0, "");
                for (int n = 0; n < 2; n++) {
                    CScript script;
                    script.SetDestination(vPub[rng() % vPub.size()].GetID());
                    tx.vout.push_back(CTxOut(1000000 + rng() % 1000000, script));
                }
                CWalletTx wtx(&wallet, tx);
                wtx.nTimeReceived = 1500000000 + i;
                {
                    LOCK2(cs_main, wallet.cs_wallet);
                    ASSERT_TRUE(wallet.AddToWallet(wtx));
                }
                hashPrev = i % 8 == 7 ? uint256(nSeed + 100 + i) : tx.GetHash();
            }
        }
        Shutdown();
    }

    // The fixture's bytes and key records, from its "wallet.dat".
    void ReadFixture(bool fEncrypted, CFixture& fx)
    {
        fx.fEncrypted = fEncrypted;
        fx.strBytes = ReadWhole(File("wallet.dat"));
        fx.nPageSize = PageSize(File("wallet.dat"));
        ASSERT_GE(fx.nPageSize, 512u);
        const std::string strKeyType = Ser(std::string(fEncrypted ? "ckey" : "key"));
        const std::string strMasterType = Ser(std::string("mkey"));
        for (const auto& kv : wallettest::Records("wallet.dat")) {
            if (kv.first.compare(0, strMasterType.size(), strMasterType) == 0)
                fx.mapMasterKeys[kv.first] = kv.second;
            if (kv.first.compare(0, strKeyType.size(), strKeyType) != 0)
                continue;
            fx.mapKeyRecords[kv.first] = kv.second;
            fx.mapPubKeys[kv.first] = Deser<std::pair<std::string, CPubKey> >(kv.first).second;
        }
        Shutdown();
        ASSERT_GT(fx.mapKeyRecords.size(), 120u);
    }

    // The wallet's keys whose record (the key and the value of the sound
    // file, one item after the other) the library's aggressive salvage of
    // the file at path prints.
    std::set<CKeyID> KeysTheLibraryReads(const CFixture& fx, const fs::path& path, bool& fEnded,
                                         bool& fMasterKeyRead) const
    {
        const std::string strDump =
            walletdamage::AggressiveDump(path.string(), (datadir.dir / "oracle.dump").string(), 20000, fEnded);
        const std::vector<std::string> vItems = walletdamage::DumpItems(strDump);
        std::set<CKeyID> setRead;
        fMasterKeyRead = false;
        for (size_t i = 0; i + 1 < vItems.size(); i++) {
            auto itMaster = fx.mapMasterKeys.find(vItems[i]);
            fMasterKeyRead |= itMaster != fx.mapMasterKeys.end() && itMaster->second == vItems[i + 1];
            auto it = fx.mapKeyRecords.find(vItems[i]);
            if (it != fx.mapKeyRecords.end() && it->second == vItems[i + 1])
                setRead.insert(fx.mapPubKeys.at(it->first).GetID());
        }
        return setRead;
    }

    // What a start (and, after a -salvagewallet that lost pages, the next
    // one) did; written by the child into a file, one "name value" a line.
    struct CStart {
        std::string strOutcome; // "running", "error", "load <result>", "locked", "panic"
        bool fLossReported = false;
        size_t nMissing = 0; // keys the library reads that the wallet lacks
        std::string strMissing;
        std::string strMessages;
    };

    // The start on "wallet.dat" as the node makes it; 0, or the child's
    // trouble. Runs in the child.
    int Start(const CFixture& fx, bool fSalvageWallet, bool fMasterKeyRead, const std::set<CKeyID>& setRead,
              const fs::path& pathOut)
    {
        CStart start;
        std::string strMessages;
        auto conn = uiInterface.ThreadSafeMessageBox.connect(
            [&](const std::string& strMessage, const std::string&, unsigned int nStyle) {
                strMessages += strprintf("[%s] %s\n", nStyle == CClientUIInterface::MSG_ERROR ? "error" : "warning",
                                         strMessage);
                return false;
            });
        auto Write = [&]() {
            std::ofstream f(pathOut.string(), std::ios::trunc);
            f << "outcome " << start.strOutcome << "\nloss " << start.fLossReported << "\nmissing " << start.nMissing
              << " " << start.strMissing << "\n"
              << strMessages;
            conn.disconnect();
            return 0;
        };
        SetDBPanicHandler([&](int) {
            start.strOutcome = "panic";
            Write();
            _exit(0);
        });
        std::string strMoved;
        if (!OpenWalletEnvironment(strMoved))
            return start.strOutcome = "error", Write();
        if (fSalvageWallet) {
            const bool fRebuilt = CWalletDB::Recover(bitdb, "wallet.dat", true);
            if (!fRebuilt)
                return start.strOutcome = "error", Write();
            if (CWalletDB::LastRecovery().loss.Lossy()) {
                // The start ends (exit 1); the next one, without the flag,
                // takes the rebuilt file.
                start.fLossReported = true;
                Shutdown();
                if (!OpenWalletEnvironment(strMoved))
                    return start.strOutcome = "error", Write();
            }
        }
        if (!VerifyWalletFile("wallet.dat", GetDataDir().string(), strMoved))
            return start.strOutcome = "error", Write();
        start.fLossReported |= strMessages.find("with losses") != std::string::npos;
        CWallet wallet("wallet.dat");
        bool fFirstRun = false;
        const DBErrors result = wallet.LoadWallet(fFirstRun);
        if (result != DB_LOAD_OK && result != DB_NONCRITICAL_ERROR)
            return start.strOutcome = strprintf("load %d", int(result)), Write();
        start.strOutcome = "running";
        // Without its master key record an encrypted wallet's keys stay
        // closed, and none that no record names can be proven the
        // wallet's: nothing to check of them.
        if (fx.fEncrypted && wallet.IsCrypted() && !wallet.Unlock(strPass))
            start.strOutcome = fMasterKeyRead ? "locked" : "running without its master key";
        for (const CKeyID& keyid : setRead) {
            if (fx.fEncrypted && !fMasterKeyRead)
                break;
            CKey key;
            if (!wallet.HaveKey(keyid) || !wallet.GetKey(keyid, key) || key.GetPubKey().GetID() != keyid) {
                start.nMissing++;
                if (start.nMissing <= 3)
                    start.strMissing += " " + keyid.ToString();
            }
        }
        return Write();
    }

    static CStart ReadStart(const fs::path& path)
    {
        CStart start;
        std::ifstream f(path.string());
        std::string strLine;
        while (std::getline(f, strLine)) {
            if (strLine.compare(0, 8, "outcome ") == 0)
                start.strOutcome = strLine.substr(8);
            else if (strLine.compare(0, 5, "loss ") == 0)
                start.fLossReported = strLine.substr(5) == "1";
            else if (strLine.compare(0, 8, "missing ") == 0)
                start.nMissing = strtoul(strLine.c_str() + 8, nullptr, 10), start.strMissing = strLine.substr(8);
            else
                start.strMessages += strLine + "\n";
        }
        return start;
    }

    // One damaged copy of fx, drawn from nSeed, started on; the failures
    // found (empty: none).
    std::string RunCase(const CFixture& fx, uint32_t nSeed, int64_t nBoundMillis, std::map<std::string, int>& counts)
    {
        std::string strBytes = fx.strBytes;
        const walletdamage::CDamage damage = walletdamage::DamageFile(strBytes, fx.nPageSize, nSeed);
        ClearDataDir();
        const fs::path pathWallet = File("wallet.dat");
        {
            std::ofstream f(pathWallet.string(), std::ios::binary | std::ios::trunc);
            f.write(strBytes.data(), strBytes.size());
        }
        bool fOracleEnded = false;
        bool fMasterKeyRead = false;
        const std::set<CKeyID> setRead = KeysTheLibraryReads(fx, pathWallet, fOracleEnded, fMasterKeyRead);
        counts["oracle did not end"] += !fOracleEnded;
        counts["keys the library reads"] += static_cast<int>(setRead.size());
        const bool fSalvageWallet = nSeed % 4 == 0;
        const fs::path pathOut = datadir.dir / "start.out";
        fs::remove(pathOut);
        const int64_t nStartMillis = GetTimeMillis();
        const int status = walletdamage::RunChildWithin(
            nBoundMillis, [&] { return Start(fx, fSalvageWallet, fMasterKeyRead, setRead, pathOut); });
        const CStart start = ReadStart(pathOut);
        if (EnvNumber("KOVRELD_WALLET_DAMAGE_VERBOSE", 0) != 0) {
            std::cout << strprintf("case %s %u: read %u missing %u outcome %s loss %d status %d %d ms (%s)\n",
                                   fx.fEncrypted ? "encrypted" : "plain", nSeed, setRead.size(), start.nMissing,
                                   start.strOutcome.empty() ? "-" : start.strOutcome, int(start.fLossReported),
                                   status, GetTimeMillis() - nStartMillis, damage.strWhat);
        }
        std::string strFail;
        if (status == -1)
            strFail += strprintf("the start did not end within %d s; ", int(nBoundMillis / 1000));
        else if (!WIFEXITED(status))
            strFail += strprintf("the start was ended by signal %d; ", WTERMSIG(status));
        else if (WEXITSTATUS(status) != 0 || start.strOutcome.empty())
            strFail += strprintf("the start's child failed (%d); ", WEXITSTATUS(status));
        else {
            counts["outcome " + start.strOutcome]++;
            if (start.strOutcome == "panic")
                strFail += "the library panicked; ";
            if (start.strOutcome == "locked")
                strFail += "the passphrase was refused; ";
            if (start.strOutcome.compare(0, 7, "running") != 0 && !setRead.empty())
                strFail += strprintf("the start failed (%s) while the library reads %u of the keys; ",
                                     start.strOutcome, setRead.size());
            if (start.nMissing > 0)
                strFail += strprintf("%u of the %u keys the library reads were not kept (%s); ", start.nMissing,
                                     setRead.size(), start.strMissing);
            const bool fRunning = start.strOutcome.compare(0, 7, "running") == 0;
            if (!damage.setDestroyed.empty() && !start.fLossReported && fRunning)
                strFail += strprintf("%u pages of the tree were destroyed, no loss was reported; ",
                                     damage.setDestroyed.size());
            counts["relinked, no loss reported"] +=
                !damage.setRelinked.empty() && damage.setDestroyed.empty() && !start.fLossReported;
        }
        if (strFail.empty())
            return strFail;
        const char* pszKeep = getenv("KOVRELD_WALLET_DAMAGE_KEEP");
        if (pszKeep != nullptr && *pszKeep != 0) {
            fs::create_directories(pszKeep);
            const fs::path pathKeep =
                fs::path(pszKeep) / strprintf("%s-%u.dat", fx.fEncrypted ? "encrypted" : "plain", nSeed);
            std::ofstream f(pathKeep.string(), std::ios::binary | std::ios::trunc);
            f.write(strBytes.data(), strBytes.size());
        }
        return strprintf("%s wallet, seed %u (%s%s): %s\n%s", fx.fEncrypted ? "encrypted" : "plain", nSeed,
                         damage.strWhat, fSalvageWallet ? ", -salvagewallet" : "", strFail, start.strMessages);
    }
};

} // namespace

TEST_F(WalletDamageTest, RandomDamageKeepsWhatTheLibraryReads)
{
    const CNoSync nosync;
    SetMockTime(1700000000);
    const uint32_t nFirstSeed = EnvNumber("KOVRELD_WALLET_DAMAGE_SEED", 8800000);
    // A few here: the test registration runs many once (walletdb_salvage_random),
    // from the seed after these.
    const uint32_t nCount = EnvNumber("KOVRELD_WALLET_DAMAGE_COUNT", 4);
    // A start on a file of this size takes well under a second (a few
    // under the sanitizers); the bound leaves room for a loaded machine.
    const int64_t nBoundMillis = KOVRELD_TEST_UNDER_ASAN ? 90000 : 15000;
    std::map<std::string, int> counts;
    std::string strFailures;
    int nFailed = 0;
    for (const bool fEncrypted : {false, true}) {
        CFixture fx;
        MakeFixture(fEncrypted, 88, fx);
        if (HasFatalFailure())
            return;
        for (uint32_t n = 0; n < nCount; n++) {
            const uint32_t nSeed = nFirstSeed + n;
            const std::string strFail = RunCase(fx, nSeed, nBoundMillis, counts);
            if (!strFail.empty()) {
                nFailed++;
                if (nFailed <= 40)
                    strFailures += strFail;
            }
        }
    }
    std::string strCounts;
    for (const auto& kv : counts)
        strCounts += strprintf("  %s: %d\n", kv.first, kv.second);
    EXPECT_EQ(nFailed, 0) << nFailed << " of " << 2 * nCount
                          << " damaged files failed (replay one: KOVRELD_WALLET_DAMAGE_SEED=<seed> "
                             "KOVRELD_WALLET_DAMAGE_COUNT=1):\n"
                          << strFailures << strCounts;
    std::cout << "[ damage   ] " << 2 * nCount << " files from seed " << nFirstSeed << ":\n" << strCounts;
}
