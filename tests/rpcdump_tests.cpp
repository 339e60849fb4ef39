// Tests of the key and wallet dump and import commands, and of the dump
// file's text forms: label escaping both ways (the lenient reader
// included), the five time patterns, the fields of a key line; a dump read
// back into a fresh wallet with every key, label and birth time; a dump
// that cannot be written reported as a failure; the import of single keys.
#include "test_state.h"

#include "rpcdump.h"

#include "file_faults.h"
#include "log_capture.h"
#include "rpc_test_util.h"
#include "rpc_wallet_fixture.h"

#include "base58.h"
#include "main.h"
#include "rpcserver.h"
#include "rpcwallet.h"
#include "wallet.h"
#include "walletdb.h"

#include <gtest/gtest.h>

#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace json;
using rpctest::CallError;
using rpctest::CRPCWalletNode;
using rpctest::ExpectError;

namespace {

using rpctest::Call;

// Returns the whole file as one string, newlines included. A file that cannot be opened gives an
// empty string, not an error, so a missing dump shows up in the caller's later checks.
std::string ReadFile(const boost::filesystem::path& path)
{
    std::ifstream file(path.string());
    std::stringstream ss;
    ss << file.rdbuf();
    return ss.str();
}

// Replaces what the file held before. The stream is closed when the function returns, so a command
// called next reads the complete text. A failed open or write is not reported.
void WriteFile(const boost::filesystem::path& path, const std::string& str)
{
    std::ofstream file(path.string());
    file << str;
}

} // namespace

TEST(DumpText, LabelsEscapeToOneFieldAndBack)
{
    struct Case {
        std::string strLabel, strEscaped;
    };
    // Escaped bytes become a percent sign and two lower-case hex digits: in "a b%d" the space is
    // 0x20 and the percent sign 0x25, hence "a%20b%25d". Control characters and bytes above 0x7f
    // are escaped too, while #, = and 0x7f stay as they are. The label with a NUL needs its length
    // of 8 spelled out, or the string would end at the NUL.
    const Case cases[] = {
        {"", ""},
        {"plain-label_1", "plain-label_1"},
        {"a b%d", "a%20b%25d"},
        {"\xc3\xa9", "%c3%a9"},
        {std::string("nul\0tab\t", 8), "nul%00tab%09"},
        {"#hash=sign", "#hash=sign"},
        {"\x7f~!", "\x7f~!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeDumpString(c.strLabel), c.strEscaped);
        EXPECT_EQ(DecodeDumpString(c.strEscaped), c.strLabel);
    }
    // Every byte value survives the round trip.
    std::string strAll;
    for (int i = 0; i < 256; i++)
        strAll += static_cast<char>(i);
    // A key line is split at spaces, so one raw space in an encoded label would cut it into two
    // fields.
    EXPECT_EQ(EncodeDumpString(strAll).find(' '), std::string::npos);
    EXPECT_EQ(DecodeDumpString(EncodeDumpString(strAll)), strAll);
}

TEST(DumpText, DecodingIsLenient)
{
    struct Case {
        std::string strIn, strOut;
    };
    // A percent sign with two characters after it is decoded whatever they are; with fewer it is
    // copied. A digit's value is its low four bits, plus 9 for a letter. For "%zz" that is 10 + 9
    // = 19 twice, 0x130 | 0x13 = 0x133, cut to 0x33, the character "3". In the last row the bytes
    // above 0x7f give -6 * 16 = -96 and -9, which combine to 0xF7. "%%41" uses up three characters
    // and leaves the "1".
    const Case cases[] = {
        {"%41%4a", "AJ"},
        {"%4A", "J"},                     // either case
        {"%", "%"},                       // too near the end: copied
        {"ab%4", "ab%4"},
        {"%%41", "\x54" "1"},             // "%" (5) and "4" (4): 0x54
        {"%zz", std::string(1, static_cast<char>(((('z' & 15) + 9) << 4 | (('z' & 15) + 9)) & 0xFF))},
        {"%\xc3\xa9", std::string(1, static_cast<char>(((3 - 9) * 16 | (9 - 18)) & 0xFF))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeDumpString(c.strIn), c.strOut) << c.strIn;
}

TEST(DumpText, TimesInTheirFivePatterns)
{
    struct Case {
        const char* psz;
        int64 nTime;
    };
    // A date alone means midnight UTC: 1398902400 is 43200 seconds, twelve hours, before the noon
    // of the first row. One second before the epoch is a real time, -1, so -1 cannot serve as the
    // mark for unreadable text. Month 13 is refused, not carried into the next year.
    const Case cases[] = {
        {"2014-05-01T12:00:00Z", 1398945600},
        {"1970-01-01T00:00:00Z", 0},
        {"2014-05-01 12:00:00", 1398945600},
        {"2014/05/01 12:00:01", 1398945601},
        {"01.05.2014 12:00:02", 1398945602},
        {"2014-05-01", 1398902400},
        {"1969-12-31T23:59:59Z", -1},
        {"yesterday", DUMP_TIME_UNREADABLE},
        {"", DUMP_TIME_UNREADABLE},
        {"2014-13-45T00:00:00Z", DUMP_TIME_UNREADABLE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeDumpTime(c.psz), c.nTime) << c.psz;
    // The exact value matters because importwallet stores it as the birth time of a key whose time
    // it could not read; ImportSkipsWhatItCannotRead checks that.
    EXPECT_EQ(DUMP_TIME_UNREADABLE, 9223372036854LL);
    EXPECT_EQ(EncodeDumpTime(1398945600), "2014-05-01T12:00:00Z");
    // The last value is 2099-12-31T23:59:59Z, beyond a signed 32-bit time, so a narrowing anywhere
    // on the way would show here.
    for (int64 nTime : {int64(0), int64(1), int64(1398945600), int64(4102444799)})
        EXPECT_EQ(DecodeDumpTime(EncodeDumpTime(nTime)), nTime);
}

TEST(DumpText, KeyLineFields)
{
    struct Case {
        std::string strLine;
        bool fKey;
        std::string strSecret;
        int64 nTime;
        bool fLabel;
        std::string strLabel;
    };
    // A key line needs at least two fields, the secret and the time, and must not begin with #.
    // The secret is not checked at this stage, so "S" will do. Without label=, change=1 or
    // reserve=1 the key counts as labelled, with an empty label. With a leading space the empty
    // field becomes the secret and "S" is read as the time, which fails.
    const Case cases[] = {
        {"", false, "", 0, false, ""},
        {"# comment S 2014-05-01", false, "", 0, false, ""},
        {"justonefield", false, "", 0, false, ""},
        {"S 2014-05-01T12:00:00Z label=a%20b # addr=x", true, "S", 1398945600, true, "a b"},
        {"S 2014-05-01T12:00:00Z reserve=1 # addr=x", true, "S", 1398945600, false, ""},
        {"S 2014-05-01T12:00:00Z change=1 # addr=x", true, "S", 1398945600, false, ""},
        {"S 2014-05-01T12:00:00Z", true, "S", 1398945600, true, ""},
        // The last of label=, change=1, reserve=1 decides; a field that
        // begins with # ends the fields, a # inside a label does not.
        {"S 2014-05-01 label=x reserve=1 # addr=y", true, "S", 1398902400, false, "x"},
        {"S 2014-05-01 reserve=1 label=x # addr=y", true, "S", 1398902400, true, "x"},
        {"S 2014-05-01 # label=x", true, "S", 1398902400, true, ""},
        {"S 2014-05-01 label=a#b", true, "S", 1398902400, true, "a#b"},
        // Runs of spaces are one separator; a leading space an empty field;
        // a time with a space gives only its date.
        {"S    2014-05-01   label=z", true, "S", 1398902400, true, "z"},
        {" S 2014-05-01", true, "", DUMP_TIME_UNREADABLE, true, ""},
        {"S 2014-05-01 12:00:00 label=t", true, "S", 1398902400, true, "t"},
        // A tab is no separator.
        {"S\t2014-05-01", false, "", 0, false, ""},
    };
    for (const Case& c : cases) {
        // A new object for each line, so that no field can carry over from the line before.
        CDumpKeyLine line;
        ASSERT_EQ(ParseDumpLine(c.strLine, line), c.fKey) << c.strLine;
        if (!c.fKey)
            continue;
        EXPECT_EQ(line.strSecret, c.strSecret) << c.strLine;
        EXPECT_EQ(line.nTime, c.nTime) << c.strLine;
        EXPECT_EQ(line.fLabel, c.fLabel) << c.strLine;
        // The label text matters only when the key is to be labelled; in the row with label=x
        // followed by reserve=1 the "x" is therefore not compared.
        if (c.fLabel) {
            EXPECT_EQ(line.strLabel, c.strLabel) << c.strLine;
        }
    }
}

namespace {

// The order of the members counts: quiet is built before the node and destroyed after it, and
// wallet is bound to the object that wnode.pwallet holds at that moment. A test that replaces
// wnode.pwallet must not use wallet afterwards, since the reference still names the old object.
class RPCDumpTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    CRPCWalletNode wnode;
    CWallet& wallet = *wnode.pwallet;

    // Names a file in the node's own directory. With an empty name it gives the directory itself,
    // which the dump failure test uses.
    boost::filesystem::path Path(const std::string& strName) const { return wnode.node.dir / strName; }
};

} // namespace

TEST_F(RPCDumpTest, DumpPrivKeyRefusals)
{
    const std::string strAddr = Call("getnewaddress").get_str();
    const std::string strSecret = Call("dumpprivkey", {strAddr}).get_str();
    CBrenvoSecret secret;
    ASSERT_TRUE(secret.SetString(strSecret));
    CKeyID keyID;
    ASSERT_TRUE(CBrenvoAddress(strAddr).GetKeyID(keyID));
    // Ties the secret to the address: the public key derived from the dumped secret must hash to
    // the key ID inside the address.
    EXPECT_EQ(secret.GetKey().GetPubKey().GetID(), keyID);

    // A well-formed key address for a made-up hash, so that the refusal comes from the missing key
    // and not from the address check.
    const std::string strForeign = CBrenvoAddress(CKeyID(uint160(42))).ToString();
    ExpectError(CallError("dumpprivkey", {"not base58"}), RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address");
    ExpectError(CallError("dumpprivkey", {CBrenvoAddress(CScriptID(uint160(1))).ToString()}), RPC_TYPE_ERROR,
                "Address does not refer to a key");
    // A secret is valid base58 text but no key address, so it gets the type error and not the
    // invalid address error.
    ExpectError(CallError("dumpprivkey", {strSecret}), RPC_TYPE_ERROR, "Address does not refer to a key");
    ExpectError(CallError("dumpprivkey", {strForeign}), RPC_WALLET_ERROR,
                "Private key for address " + strForeign + " is not known");

    // Encrypting comes last because it leaves the wallet locked, and then even the address that
    // was dumped above is refused.
    wnode.Encrypt("pass");
    ExpectError(CallError("dumpprivkey", {strAddr}), RPC_WALLET_UNLOCK_NEEDED,
                "Error: Please enter the wallet passphrase with walletpassphrase first.");
}

TEST_F(RPCDumpTest, ImportPrivKey)
{
    CKey key;
    key.MakeNewKey(true);
    const std::string strSecret = CBrenvoSecret(key).ToString();
    const std::string strAddr = CBrenvoAddress(key.GetPubKey().GetID()).ToString();
    {
        LOCK(wallet.cs_wallet);
        // A known first-key time well above 1, so that the drop to 1 after the import can be seen.
        wallet.nTimeFirstKey = 1700000000;
    }

    ExpectError(CallError("importprivkey", {"nonsense"}), RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
    ExpectError(CallError("importprivkey", {strAddr}), RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
    ExpectError(CallError("importprivkey", {strSecret, "l", "yes"}), RPC_MISC_ERROR,
                "value is type str, expected bool");
    // This flag is global to the process. It must be cleared again before the imports below, which
    // are expected to succeed.
    fWalletUnlockStakingOnly = true;
    ExpectError(CallError("importprivkey", {strSecret}), RPC_WALLET_UNLOCK_NEEDED,
                "Wallet is unlocked for staking only.");
    fWalletUnlockStakingOnly = false;
    // None of the refused calls above may have added the key before failing.
    EXPECT_FALSE(wallet.HaveKey(key.GetPubKey().GetID()));

    // Without a rescan: the key, born at an unknown time, opens every block
    // to later rescans.
    EXPECT_TRUE(Call("importprivkey", {strSecret, "imported", false}).is_null());
    EXPECT_TRUE(wallet.HaveKey(key.GetPubKey().GetID()));
    EXPECT_EQ(Call("getaccount", {strAddr}), Value("imported"));
    EXPECT_EQ(Call("dumpprivkey", {strAddr}), Value(strSecret));
    {
        LOCK(wallet.cs_wallet);
        EXPECT_EQ(wallet.nTimeFirstKey, 1);
        EXPECT_EQ(wallet.mapKeyMetadata[key.GetPubKey().GetID()].nCreateTime, 1);
        // A marker: if importing the same key again went through the full path, this would fall
        // back to 1.
        wallet.nTimeFirstKey = 5;
    }
    // Again, with a new label: only the label changes.
    EXPECT_TRUE(Call("importprivkey", {strSecret, "renamed"}).is_null());
    EXPECT_EQ(Call("getaccount", {strAddr}), Value("renamed"));
    {
        LOCK(wallet.cs_wallet);
        EXPECT_EQ(wallet.nTimeFirstKey, 5);
    }

    // A key the file refuses: the cause, not the wallet's own text.
    CKey key3;
    key3.MakeNewKey(true);
    // Only the key's record is refused (its label is written first).
    const CDBFaultHook prev = SetDBFaultHook([](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
        return point == CDBFaultPoint::WRITE && pssKey != nullptr && pssKey->size() > 4 &&
               std::string(pssKey->begin(), pssKey->begin() + 4) == std::string("\x03key", 4);
    });
    const Object refused = CallError("importprivkey", {CBrenvoSecret(key3).ToString(), "full", false});
    // The previous hook goes back before the checks, so that the rest of the test writes to the
    // wallet file undisturbed.
    SetDBFaultHook(prev);
    ExpectError(refused, RPC_WALLET_ERROR, "Error: The wallet file could not be written: " + std::string(strerror(EIO)));

    // A locked wallet takes the label but not the key.
    CKey key2;
    key2.MakeNewKey(false);
    wnode.Encrypt("pass");
    ExpectError(CallError("importprivkey", {CBrenvoSecret(key2).ToString(), "locked"}), RPC_WALLET_ERROR,
                "Error adding key to wallet");
    EXPECT_FALSE(wallet.HaveKey(key2.GetPubKey().GetID()));
}

TEST_F(RPCDumpTest, DumpReadsBackIntoAFreshWallet)
{
    // Fixes the clock so that the creation line of the dump can be predicted: 1600000000 is
    // 2020-09-13T12:26:40Z.
    SetMockTime(1600000000);
    const std::string strA = Call("getnewaddress", {"a b%d"}).get_str();
    const std::string strB = Call("getnewaddress", {"\xc3\xa9#x"}).get_str();
    const std::string strDefault = Call("getnewaddress").get_str();
    CKey keyChange;
    keyChange.MakeNewKey(true);
    {
        LOCK(wallet.cs_wallet);
        // Added directly, without a label and outside the key pool, which is what makes the dump
        // mark this key change=1. Its birth time is set below that of the other keys, so it must
        // come first in the dump.
        ASSERT_TRUE(wallet.AddKeyPubKey(keyChange, keyChange.GetPubKey()));
        wallet.mapKeyMetadata[keyChange.GetPubKey().GetID()].nCreateTime = 1500000000;
    }
    std::set<CKeyID> setPool;
    wallet.GetAllReserveKeys(setPool);
    // With an empty pool the reserve=1 loop further down would pass without checking anything.
    ASSERT_FALSE(setPool.empty());

    const boost::filesystem::path path = Path("dump.txt");
    WriteFile(path, "old content that is longer than nothing");
    EXPECT_TRUE(Call("dumpwallet", {path.string()}).is_null());
    const std::string strDump = ReadFile(path);

    // Header, key lines in birth order, end.
    std::vector<std::string> vLines;
    boost::split(vLines, strDump, boost::is_any_of("\n"));
    // Five lines come before the keys and three after them, counting the empty piece that split
    // leaves behind the final line feed. More than eight therefore means at least one key line,
    // and keeps the indexes below in range.
    ASSERT_GT(vLines.size(), 8u);
    EXPECT_EQ(vLines[0].substr(0, 32), "# Wallet dump created by Kovrel ");
    EXPECT_EQ(vLines[1], "# * Created on 2020-09-13T12:26:40Z");
    EXPECT_EQ(vLines[2].substr(0, 38), "# * Best block at time of backup was 0");
    EXPECT_EQ(vLines[4], "");
    EXPECT_EQ(vLines[vLines.size() - 3], "");
    EXPECT_EQ(vLines[vLines.size() - 2], "# End of dump");
    EXPECT_EQ(vLines.back(), "");
    std::vector<int64> vTimes;
    std::map<std::string, std::string> mapByAddr; // address: the third field
    for (size_t i = 5; i < vLines.size() - 3; i++) {
        std::vector<std::string> vFields;
        boost::split(vFields, vLines[i], boost::is_any_of(" "));
        // The five fields are the secret, the time, the label or mark, a lone # and addr= with the
        // address. A label that kept a raw space would raise the count.
        ASSERT_EQ(vFields.size(), 5u) << vLines[i];
        vTimes.push_back(DecodeDumpTime(vFields[1]));
        // Dropping the five characters of "addr=" leaves the bare address as the map key.
        mapByAddr[vFields[4].substr(5)] = vFields[2];
    }
    EXPECT_TRUE(std::is_sorted(vTimes.begin(), vTimes.end()));
    EXPECT_EQ(vTimes.front(), 1500000000);
    EXPECT_EQ(mapByAddr[strA], "label=a%20b%25d");
    EXPECT_EQ(mapByAddr[strB], "label=%c3%a9#x");
    EXPECT_EQ(mapByAddr[strDefault], "label=");
    EXPECT_EQ(mapByAddr[CBrenvoAddress(keyChange.GetPubKey().GetID()).ToString()], "change=1");
    for (const CKeyID& id : setPool)
        EXPECT_EQ(mapByAddr[CBrenvoAddress(id).ToString()], "reserve=1");

    // Into a wallet that lacks the keys: the same keys, labels and times;
    // pool and change keys unlabelled.
    std::map<CKeyID, int64> mapBirth;
    {
        // The birth times and the address book are copied now, because the old wallet is gone by
        // the time they are compared.
        LOCK2(cs_main, wallet.cs_wallet);
        wallet.GetKeyBirthTimes(mapBirth);
    }
    std::map<CTxDestination, std::string> mapBook;
    {
        LOCK(wallet.cs_wallet);
        mapBook = wallet.mapAddressBook;
    }
    // The temporary creates the empty wallet file and is gone at the end of the statement, before
    // the wallet below is built on that file.
    CWalletDB("fresh.dat", "cr+");
    // This ends the old wallet, so the fixture's wallet reference is dead from here on and the
    // rest of the test uses fresh. The global pwalletMain still points to the old object until it
    // is set below; no command may run in between.
    wnode.pwallet.reset(new CWallet("fresh.dat"));
    {
        LOCK(wnode.pwallet->cs_wallet);
        wnode.pwallet->SetMaxVersion(FEATURE_LATEST);
    }
    pwalletMain = wnode.pwallet.get();
    CWallet& fresh = *wnode.pwallet;
    {
        testutil::CLogCapture log;
        EXPECT_TRUE(Call("importwallet", {path.string()}).is_null());
        EXPECT_NE(log.Finish().find("Importing " + strA + "...\n"), std::string::npos);
    }
    {
        LOCK(fresh.cs_wallet);
        // Comparing the whole book also proves that pool and change keys got no entry, not just
        // that the labelled ones came back.
        EXPECT_EQ(fresh.mapAddressBook, mapBook);
        for (const auto& item : mapBirth) {
            EXPECT_TRUE(fresh.HaveKey(item.first));
            EXPECT_EQ(fresh.mapKeyMetadata[item.first].nCreateTime, item.second);
        }
    }
    // Read again: every key is there already.
    testutil::CLogCapture log;
    EXPECT_TRUE(Call("importwallet", {path.string()}).is_null());
    EXPECT_NE(log.Finish().find("Skipping import of " + strA + " (key already present)\n"), std::string::npos);
}

TEST_F(RPCDumpTest, DumpThatCannotBeWrittenFails)
{
    Call("getnewaddress", {"x"});
    // The answer names why the file could not be opened.
    const std::string strMissing = "Cannot open wallet dump file: " + std::string(strerror(ENOENT));
    ExpectError(CallError("dumpwallet", {(Path("missing") / "dump.txt").string()}), RPC_INVALID_PARAMETER,
                strMissing);
    ExpectError(CallError("importwallet", {(Path("missing") / "dump.txt").string()}), RPC_INVALID_PARAMETER,
                strMissing);
    // A directory where the dump should go.
    ExpectError(CallError("dumpwallet", {Path("").string()}), RPC_INVALID_PARAMETER,
                "Cannot open wallet dump file: " + std::string(strerror(EISDIR)));

    // A write, the flush (a full disk shows there) or the close fails: the
    // caller is told, and no short file is left to pass for a dump.
    for (testutil::CFaultyFileIO::Op op :
         {testutil::CFaultyFileIO::WRITE, testutil::CFaultyFileIO::FLUSH, testutil::CFaultyFileIO::CLOSE}) {
        const boost::filesystem::path path = Path("short.txt");
        {
            // Lives only in this inner block, so the faults end before the file's absence is
            // checked and before the next round.
            testutil::CFaultyFileIO faulty;
            faulty.Fail(op, op == testutil::CFaultyFileIO::WRITE ? 3 : 0, ENOSPC);
            ExpectError(CallError("dumpwallet", {path.string()}), RPC_WALLET_ERROR, "Error writing wallet dump file");
        }
        EXPECT_FALSE(boost::filesystem::exists(path)) << op;
    }

    wnode.Encrypt("pass");
    ExpectError(CallError("dumpwallet", {Path("locked.txt").string()}), RPC_WALLET_UNLOCK_NEEDED,
                "Error: Please enter the wallet passphrase with walletpassphrase first.");
    // The locked wallet must be noticed before the file is opened, or an empty file would be left
    // behind.
    EXPECT_FALSE(boost::filesystem::exists(Path("locked.txt")));
}

TEST_F(RPCDumpTest, ImportSkipsWhatItCannotRead)
{
    CKey key1, key2;
    key1.MakeNewKey(true);
    key2.MakeNewKey(false);
    const std::string strS1 = CBrenvoSecret(key1).ToString();
    const std::string strS2 = CBrenvoSecret(key2).ToString();
    const std::string strAddr1 = CBrenvoAddress(key1.GetPubKey().GetID()).ToString();
    const std::string strAddr2 = CBrenvoAddress(key2.GetPubKey().GetID()).ToString();
    const boost::filesystem::path path = Path("hand.txt");
    // The first secret is no key. On the tab line secret and time run together into one field,
    // which is no valid secret either. The third key line has an unreadable time, and its last
    // mark, reserve=1, cancels the label. On the last line label=two comes after reserve=1 and
    // wins. Skipped lines do not make the command fail.
    WriteFile(path, "# by hand\n"
                    "\n"
                    "notasecret 2014-05-01T12:00:00Z label=bad\n" +
                        strS1 + "\t2014-05-01T12:00:00Z label=tab\n" +
                        strS1 + " yesterday label=x reserve=1 # addr=\n" +
                        strS2 + " 2001-01-01 reserve=1 label=two");  // no final line feed
    EXPECT_TRUE(Call("importwallet", {path.string()}).is_null());
    LOCK(wallet.cs_wallet);
    EXPECT_TRUE(wallet.HaveKey(key1.GetPubKey().GetID()));
    // Looked up with count, since the index operator would itself insert an empty entry.
    EXPECT_EQ(wallet.mapAddressBook.count(CBrenvoAddress(strAddr1).Get()), 0u);
    // This also shows which line the key came from: the tab line would have given 1398945600.
    EXPECT_EQ(wallet.mapKeyMetadata[key1.GetPubKey().GetID()].nCreateTime, DUMP_TIME_UNREADABLE);
    EXPECT_EQ(wallet.mapAddressBook[CBrenvoAddress(strAddr2).Get()], "two");
    EXPECT_EQ(wallet.mapKeyMetadata[key2.GetPubKey().GetID()].nCreateTime, 978307200);
    // Imported keys reach back to the start of every later rescan.
    EXPECT_EQ(wallet.nTimeFirstKey, 1);
}
