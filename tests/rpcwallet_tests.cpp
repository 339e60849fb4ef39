// Tests of the wallet commands, called through the command table with a
// file-backed test wallet: the guards and the lock-state commands (the
// answers in each encryption state, encryption and its shutdown request,
// timed and staking-only unlocks, relocking by the timer of a running
// server, passphrase changes, the wiping of a request after dispatch); the
// address, account and key commands (labels, the key pool running out, an
// account's current address moving on, multisignature and redeem scripts,
// message signing, free key pairs); balances and received amounts over a
// small chain that pays the wallet, and moves between accounts (both
// entries or neither); the sending commands (their checks and their order,
// the texts a payment carries, the lock states, a payment the memory pool
// refuses) and the fee rate.
#include "test_state.h"

#include "rpcwallet.h"

#include "log_capture.h"
#include "rpc_test_server.h"
#include "rpc_test_util.h"
#include "rpc_wallet_fixture.h"
#include "wallet_reference.h"

#include "base58.h"
#include "db.h"
#include "main.h"
#include "rpcserver.h"
#include "util.h"
#include "wallet.h"
#include "walletdb.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>

using namespace json;
using rpctest::CallError;
using rpctest::CRPCWalletNode;
using rpctest::ExpectError;
using rpctest::HelpText;

namespace {

const char* const PASS = "correct horse";
const char* const LOCKED_TEXT = "Error: Please enter the wallet passphrase with walletpassphrase first.";
const char* const STAKING_TEXT = "Error: Wallet is unlocked for staking only.";

using rpctest::Call;

class RPCWalletTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    CRPCWalletNode wnode;
    CWallet& wallet = *wnode.pwallet;
};

// The first line of a command's help text.
std::string UsageLine(rpcfn_type actor)
{
    const std::string strHelp = HelpText(actor);
    return strHelp.substr(0, strHelp.find('\n'));
}

} // namespace

TEST_F(RPCWalletTest, CommandsAnswerByEncryptionState)
{
    // Unencrypted: the three unlock commands answer help with true and a
    // call with -15; encryptwallet with its usage text.
    for (const char* psz : {"walletpassphrase", "walletlock", "walletpassphrasechange"})
        EXPECT_EQ(tableRPC[psz]->actor(Array(), true), Value(true)) << psz;
    ExpectError(CallError("walletpassphrase", {PASS, 10}), RPC_WALLET_WRONG_ENC_STATE,
                "Error: running with an unencrypted wallet, but walletpassphrase was called.");
    ExpectError(CallError("walletlock"), RPC_WALLET_WRONG_ENC_STATE,
                "Error: running with an unencrypted wallet, but walletlock was called.");
    ExpectError(CallError("walletpassphrasechange", {PASS, "new"}), RPC_WALLET_WRONG_ENC_STATE,
                "Error: running with an unencrypted wallet, but walletpassphrasechange was called.");
    EXPECT_EQ(UsageLine(&encryptwallet), "encryptwallet <passphrase>");
    EXPECT_EQ(HelpRequiringPassphrase(), "");
    const std::string strList = tableRPC.help("");
    EXPECT_NE(strList.find("\nencryptwallet <passphrase>\n"), std::string::npos);
    EXPECT_EQ(strList.find("walletlock"), std::string::npos);

    // Without a running server the unlock is refused first.
    fServer = false;
    ExpectError(CallError("walletpassphrase", {PASS, 10}), RPC_SERVER_NOT_STARTED,
                "Error: RPC server was not started, use server=1 to change this.");
    fServer = true;

    wnode.Encrypt(PASS);
    EXPECT_EQ(tableRPC["encryptwallet"]->actor(Array(), true), Value(true));
    ExpectError(CallError("encryptwallet", {PASS}), RPC_WALLET_WRONG_ENC_STATE,
                "Error: running with an encrypted wallet, but encryptwallet was called.");
    EXPECT_EQ(UsageLine(&walletpassphrase), "walletpassphrase <passphrase> <timeout> [stakingonly]");
    EXPECT_EQ(UsageLine(&walletlock), "walletlock");
    EXPECT_EQ(HelpRequiringPassphrase(), "\nrequires wallet passphrase to be set with walletpassphrase first");
    EXPECT_EQ(HelpText(&signrawtransaction).substr(HelpText(&signrawtransaction).size() - 65),
              "\nrequires wallet passphrase to be set with walletpassphrase first");
    const std::string strListCrypted = tableRPC.help("");
    EXPECT_EQ(strListCrypted.find("encryptwallet"), std::string::npos);
    EXPECT_NE(strListCrypted.find("\nwalletlock\n"), std::string::npos);

    // Usage errors, each the whole help text.
    for (const Array& params : {Array{PASS}, Array{PASS, 1, true, 4}})
        ExpectError(CallError("walletpassphrase", params), RPC_MISC_ERROR, HelpText(&walletpassphrase));
    ExpectError(CallError("walletlock", {1}), RPC_MISC_ERROR, HelpText(&walletlock));
    ExpectError(CallError("walletpassphrasechange", {PASS}), RPC_MISC_ERROR, HelpText(&walletpassphrasechange));
    ExpectError(CallError("walletpassphrasechange", {"", "new"}), RPC_MISC_ERROR,
                HelpText(&walletpassphrasechange));
    ExpectError(CallError("walletpassphrase", {"", 10}), RPC_MISC_ERROR,
                "walletpassphrase <passphrase> <timeout>\nStores the wallet decryption key in memory for <timeout> "
                "seconds.");
}

TEST_F(RPCWalletTest, EncryptWalletRequestsShutdown)
{
    fRequestShutdown = false;
    ExpectError(CallError("encryptwallet", {""}), RPC_MISC_ERROR, HelpText(&encryptwallet));
    ExpectError(CallError("encryptwallet", {PASS, PASS}), RPC_MISC_ERROR, HelpText(&encryptwallet));
    EXPECT_FALSE(wallet.IsCrypted());
    EXPECT_FALSE(ShutdownRequested());

    EXPECT_EQ(Call("encryptwallet", {PASS}),
              Value("wallet encrypted; Kovrel server stopping, restart to run with encrypted wallet. The keypool "
                    "has been flushed, you need to make a new backup."));
    EXPECT_TRUE(ShutdownRequested());
    EXPECT_TRUE(wallet.IsCrypted());
    EXPECT_TRUE(wallet.IsLocked());
    EXPECT_TRUE(wallet.Unlock(PASS));
}

// Encrypted, but the old pool could not be replaced (a full disk): the
// answer must not say the pool was flushed.
TEST_F(RPCWalletTest, EncryptWalletReportsAPoolThatWasNotRenewed)
{
    fRequestShutdown = false;
    SetDBFaultHook([](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
        if (point != CDBFaultPoint::ERASE || !pssKey)
            return false;
        CDataStream ssKey(*pssKey);
        std::string strType;
        ssKey >> strType;
        return strType == "pool";
    });
    const Object error = CallError("encryptwallet", {PASS});
    SetDBFaultHook(CDBFaultHook());
    ExpectError(error, RPC_WALLET_ERROR,
                "Error: The wallet is encrypted, but its key pool could not be renewed (" + std::string(strerror(EIO)) +
                    "); it keeps keys made before the encryption. Kovrel server stopping, restart to run with "
                    "encrypted wallet.");
    EXPECT_TRUE(ShutdownRequested());
    EXPECT_TRUE(wallet.IsCrypted());
    EXPECT_TRUE(wallet.Unlock(PASS));
}

TEST_F(RPCWalletTest, UnlockChecksEveryParameterBeforeTheWalletChanges)
{
    wnode.Encrypt(PASS);
    SetMockTime(1700000000);

    // A bad timeout or flag used to come after the unlock: the wallet
    // stayed unlocked for ever, or fully unlocked.
    ExpectError(CallError("walletpassphrase", {PASS, "60"}), RPC_MISC_ERROR, "value is type str, expected int");
    EXPECT_TRUE(wallet.IsLocked());
    ExpectError(CallError("walletpassphrase", {PASS, 60, "yes"}), RPC_MISC_ERROR,
                "value is type str, expected bool");
    EXPECT_TRUE(wallet.IsLocked());
    EXPECT_EQ(nWalletUnlockTime, 0);

    ExpectError(CallError("walletpassphrase", {"wrong", 60}), RPC_WALLET_PASSPHRASE_INCORRECT,
                "Error: The wallet passphrase entered was incorrect.");
    EXPECT_TRUE(wallet.IsLocked());

    // Only the text up to a NUL byte is the passphrase.
    EXPECT_TRUE(Call("walletpassphrase", {std::string(PASS) + '\0' + "tail", 60}).is_null());
    EXPECT_FALSE(wallet.IsLocked());
    EXPECT_EQ(nWalletUnlockTime, 1700000060);
    EXPECT_FALSE(fWalletUnlockStakingOnly);
    // Unlocking tops the pool up to its size (3) and one more.
    EXPECT_EQ(wallet.setKeyPool.size(), 4u);

    // A wrong passphrase leaves an unlocked wallet unlocked, deadline kept.
    ExpectError(CallError("walletpassphrase", {"wrong", 5}), RPC_WALLET_PASSPHRASE_INCORRECT,
                "Error: The wallet passphrase entered was incorrect.");
    EXPECT_FALSE(wallet.IsLocked());
    EXPECT_EQ(nWalletUnlockTime, 1700000060);

    EXPECT_TRUE(Call("walletlock").is_null());
    EXPECT_TRUE(wallet.IsLocked());
    EXPECT_EQ(nWalletUnlockTime, 0);
}

TEST_F(RPCWalletTest, HugeTimeoutsAreClamped)
{
    wnode.Encrypt(PASS);
    SetMockTime(1700000000);
    const int64 nMax = std::numeric_limits<int64>::max();
    const int64 nMin = std::numeric_limits<int64>::min();
    ASSERT_TRUE(Call("walletpassphrase", {PASS, nMax}).is_null());
    EXPECT_EQ(nWalletUnlockTime, 1700000000 + MAX_WALLET_UNLOCK_SECONDS);
    ASSERT_TRUE(Call("walletpassphrase", {PASS, nMin}).is_null());
    EXPECT_EQ(nWalletUnlockTime, 1700000000 - MAX_WALLET_UNLOCK_SECONDS);
    // Beyond 64 bits the reader refuses the number before the command runs;
    // an unsigned value above the signed range is refused by the accessor.
    ExpectError(CallError("walletpassphrase", {PASS, std::numeric_limits<uint64_t>::max()}), RPC_MISC_ERROR,
                "value is out of range for int64");
}

TEST_F(RPCWalletTest, StakingOnlyUnlockRefusesSigningWithTheWallet)
{
    // Unencrypted: the staking flag alone refuses.
    fWalletUnlockStakingOnly = true;
    EXPECT_THROW(EnsureWalletIsUnlocked(), Object);
    fWalletUnlockStakingOnly = false;
    EXPECT_NO_THROW(EnsureWalletIsUnlocked());

    wnode.Encrypt(PASS);
    ExpectError(CallError("signrawtransaction", {""}), RPC_DESERIALIZATION_ERROR, "Missing transaction");
    // Decoding comes first; the lock is tested before any previous output.
    const std::string strEmptyTx = Call("createrawtransaction", {Array(), Object()}).get_str();
    ExpectError(CallError("signrawtransaction", {strEmptyTx, Array{Value("not an object")}}),
                RPC_WALLET_UNLOCK_NEEDED, LOCKED_TEXT);

    ASSERT_TRUE(Call("walletpassphrase", {PASS, 60, true}).is_null());
    EXPECT_FALSE(wallet.IsLocked());
    EXPECT_TRUE(fWalletUnlockStakingOnly);
    ExpectError(CallError("signrawtransaction", {strEmptyTx}), RPC_WALLET_UNLOCK_NEEDED, STAKING_TEXT);

    // A later unlock without the flag clears it; locking leaves it alone.
    ASSERT_TRUE(Call("walletpassphrase", {PASS, 60}).is_null());
    EXPECT_FALSE(fWalletUnlockStakingOnly);
    const Object signed_ = Call("signrawtransaction", {strEmptyTx}).get_obj();
    EXPECT_EQ(find_value(signed_, "complete"), Value(true));
    ASSERT_TRUE(Call("walletpassphrase", {PASS, 60, true}).is_null());
    ASSERT_TRUE(Call("walletlock").is_null());
    EXPECT_TRUE(fWalletUnlockStakingOnly);
    ExpectError(CallError("signrawtransaction", {strEmptyTx}), RPC_WALLET_UNLOCK_NEEDED, LOCKED_TEXT);
}

TEST_F(RPCWalletTest, PassphraseChange)
{
    wnode.Encrypt(PASS);
    ExpectError(CallError("walletpassphrasechange", {"wrong", "new one"}), RPC_WALLET_PASSPHRASE_INCORRECT,
                "Error: The wallet passphrase entered was incorrect.");
    EXPECT_TRUE(wallet.IsLocked());

    SetMockTime(1700000000);
    ASSERT_TRUE(Call("walletpassphrase", {PASS, 30, true}).is_null());
    EXPECT_TRUE(Call("walletpassphrasechange", {PASS, "new one"}).is_null());
    // The unlock, its deadline and its flag are untouched.
    EXPECT_FALSE(wallet.IsLocked());
    EXPECT_EQ(nWalletUnlockTime, 1700000030);
    EXPECT_TRUE(fWalletUnlockStakingOnly);

    ASSERT_TRUE(Call("walletlock").is_null());
    ExpectError(CallError("walletpassphrase", {PASS, 30}), RPC_WALLET_PASSPHRASE_INCORRECT,
                "Error: The wallet passphrase entered was incorrect.");
    EXPECT_TRUE(Call("walletpassphrase", {"new one", 30}).is_null());
    EXPECT_FALSE(wallet.IsLocked());
}

// Encrypted keys of another master key in the store (bytes a salvage
// brought back). Counted as the wallet's own (a live record held them),
// they outnumber its keys: the passphrase opens the master key, but it
// opens too few keys, and the answer says so rather than that the
// passphrase is wrong; nothing is decided. Marked unproven (no record
// names them), they no longer judge the passphrase: the unlock sets them
// aside and its answer says how many, as the log does.
TEST_F(RPCWalletTest, UnlockAnswersWhatItsCheckOfTheKeysFound)
{
    wnode.Encrypt(PASS);
    // As the next start finds it: its keys not checked by an unlock yet.
    pwalletMain = nullptr;
    wnode.pwallet.reset();
    wallettest::ShutdownEnv();
    wnode.pwallet.reset(new CWallet(CRPCWalletNode::WALLET_FILE));
    bool fFirstRun = false;
    ASSERT_EQ(wnode.pwallet->LoadWallet(fFirstRun), DB_LOAD_OK);
    pwalletMain = wnode.pwallet.get();
    CWallet& wallet = *wnode.pwallet;
    std::set<CKeyID> setOwn;
    wallet.GetKeys(setOwn);
    const CKeyingMaterial vOtherMaster(32, 0x77);
    std::vector<CKeyID> vStrangers;
    {
        LOCK(wallet.cs_wallet);
        for (unsigned int i = 0; i <= 2 * setOwn.size(); i++) {
            const CKey key = wallettest::FixedKey(60 + i);
            std::vector<unsigned char> vchCrypted;
            ASSERT_TRUE(EncryptSecret(vOtherMaster, CKeyingMaterial(key.begin(), key.end()), key.GetPubKey().GetHash(),
                                      vchCrypted));
            ASSERT_TRUE(wallet.LoadCryptedKey(key.GetPubKey(), vchCrypted));
            vStrangers.push_back(key.GetPubKey().GetID());
        }
    }
    ExpectError(CallError("walletpassphrase", {PASS, 30}), RPC_WALLET_ERROR,
                "Error: The passphrase opens the wallet's master key, but the master key opens fewer than half of "
                "the wallet's keys (the wallet file was damaged): the wallet stays locked. Restore the wallet from "
                "a backup.");
    ExpectError(CallError("walletpassphrasechange", {PASS, "new one"}), RPC_WALLET_ERROR,
                "Error: The passphrase opens the wallet's master key, but the master key opens fewer than half of "
                "the wallet's keys (the wallet file was damaged): the wallet stays locked. Restore the wallet from "
                "a backup.");
    ExpectError(CallError("walletpassphrase", {"wrong", 30}), RPC_WALLET_PASSPHRASE_INCORRECT,
                "Error: The wallet passphrase entered was incorrect.");
    EXPECT_TRUE(wallet.IsLocked());

    for (const CKeyID& keyid : vStrangers)
        ASSERT_TRUE(wallet.MarkUnproven(keyid));
    std::string strLog;
    json::Value answer;
    {
        testutil::CLogCapture log;
        answer = Call("walletpassphrase", {PASS, 30});
        strLog = log.Finish();
    }
    EXPECT_EQ(answer, json::Value(strprintf("%u encrypted keys do not open under the wallet's master key and were "
                                            "set aside (not the wallet's; the wallet file keeps their records).",
                                            (unsigned int)vStrangers.size())));
    EXPECT_NE(strLog.find(strprintf("CWallet::Unlock: %u encrypted keys do not open under the wallet's master key "
                                    "and were set aside",
                                    (unsigned int)vStrangers.size())),
              std::string::npos)
        << strLog;
    EXPECT_FALSE(wallet.IsLocked());
    // The wallet's keys stay (the unlock topped the pool up with one more).
    std::set<CKeyID> setKeys;
    wallet.GetKeys(setKeys);
    for (const CKeyID& keyid : setOwn)
        EXPECT_EQ(setKeys.count(keyid), 1u);
    for (const CKeyID& keyid : vStrangers)
        EXPECT_EQ(setKeys.count(keyid), 0u);
    // Decided once: later unlocks answer as usual.
    ASSERT_TRUE(Call("walletlock").is_null());
    EXPECT_TRUE(Call("walletpassphrase", {PASS, 30}).is_null());
}

TEST_F(RPCWalletTest, AccountingNeedsAccountsOnAndStakingOff)
{
    mapArgs.erase("-enableaccounts");
    mapArgs.erase("-staking");
    const std::string strDeprecated =
        "Accounting API is deprecated and will be removed in future.\nIt can easily result in negative or odd "
        "balances if misused or misunderstood, which has happened in the field.\nIf you still want to enable it, "
        "add to your config file enableaccounts=1\n";
    const std::string strStaking =
        "If you want to use accounting API, staking must be disabled, add to your config file staking=0\n";
    struct Case {
        const char* pszAccounts;  // null: not given
        const char* pszStaking;
        std::string strError;     // empty: passes
    };
    const Case cases[] = {
        {nullptr, nullptr, strDeprecated}, {nullptr, "0", strDeprecated}, {"1", nullptr, strStaking},
        {"1", "1", strStaking},            {"1", "0", ""},
    };
    for (const Case& c : cases) {
        mapArgs.erase("-enableaccounts");
        mapArgs.erase("-staking");
        if (c.pszAccounts)
            mapArgs["-enableaccounts"] = c.pszAccounts;
        if (c.pszStaking)
            mapArgs["-staking"] = c.pszStaking;
        try {
            accountingDeprecationCheck();
            EXPECT_EQ(c.strError, "");
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.strError);
        }
    }
}

// With the server running, the "lockwallet" timer locks the wallet again;
// only the newest unlock decides when.
TEST_F(RPCWalletTest, TimerLocksTheWalletAtTheNewestDeadline)
{
    testutil::CRPCTestServer server;
    ASSERT_TRUE(server.Start());
    wnode.Encrypt(PASS);

    auto WaitLocked = [&](int nMillis) {
        for (int i = 0; i < nMillis / 10; i++) {
            {
                LOCK(cs_nWalletUnlockTime);
                if (wallet.IsLocked())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };

    // A timeout of 0 locks as soon as the command has returned.
    ASSERT_TRUE(Call("walletpassphrase", {PASS, 0}).is_null());
    EXPECT_TRUE(WaitLocked(10000));
    {
        LOCK(cs_nWalletUnlockTime);
        EXPECT_EQ(nWalletUnlockTime, 0);
    }

    // A long unlock, then a short one: the short one decides.
    ASSERT_TRUE(Call("walletpassphrase", {PASS, 3600}).is_null());
    ASSERT_TRUE(Call("walletpassphrase", {PASS, 1}).is_null());
    EXPECT_TRUE(WaitLocked(10000));

    // A short unlock, then a long one: still unlocked after the short one.
    ASSERT_TRUE(Call("walletpassphrase", {PASS, 1}).is_null());
    ASSERT_TRUE(Call("walletpassphrase", {PASS, 3600}).is_null());
    EXPECT_FALSE(WaitLocked(1500));

    // walletlock leaves the timer armed; it finds the wallet locked.
    ASSERT_TRUE(Call("walletpassphrase", {PASS, 1}).is_null());
    ASSERT_TRUE(Call("walletlock").is_null());
    EXPECT_TRUE(wallet.IsLocked());
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(wallet.IsLocked());
    StopRPCThreads();
}

TEST(RPCRequestWipe, EveryStringOfTheRequestIsZeroed)
{
    std::string strBody = "{\"method\":\"walletpassphrase\",\"params\":[\"secret passphrase\",60]}";
    const size_t nSize = strBody.size();
    Value valRequest;
    ASSERT_TRUE(Read(strBody, valRequest));
    Array params = find_value(valRequest.get_obj(), "params").get_array();
    const char* pBody = strBody.data();
    const char* pParam = params[0].get_str().data();

    WipeRequest(strBody);
    WipeRequest(valRequest);
    WipeRequest(params);

    EXPECT_TRUE(strBody.empty());
    EXPECT_EQ(std::string(pBody, nSize), std::string(nSize, '\0'));
    EXPECT_EQ(std::string(pParam, 17), std::string(17, '\0'));
    EXPECT_EQ(params[0], Value(""));
    const Object& obj = valRequest.get_obj();
    ASSERT_EQ(obj.size(), 2u);
    EXPECT_EQ(obj[0].first, "");
    EXPECT_EQ(obj[0].second, Value(""));
    EXPECT_EQ(obj[1].second.get_array()[0], Value(""));
    EXPECT_EQ(obj[1].second.get_array()[1], Value(60));
}

// ---------------------------------------------------------------------------
// Addresses, accounts and keys

namespace {

// A wallet transaction (in no block) paying nValue to the destination.
void AddPaymentTo(CWallet& wallet, const CTxDestination& dest, int64 nValue, unsigned int nTag = 0)
{
    CTransaction tx;
    tx.nTime = 1500000000 + nTag;
    tx.vin.push_back(CTxIn(uint256(nTag + 1), 0));
    CScript script;
    script.SetDestination(dest);
    tx.vout.push_back(CTxOut(nValue, script));
    LOCK2(cs_main, wallet.cs_wallet);
    ASSERT_TRUE(wallet.AddToWallet(CWalletTx(&wallet, tx)));
}

std::string Label(CWallet& wallet, const std::string& strAddress)
{
    LOCK(wallet.cs_wallet);
    const auto it = wallet.mapAddressBook.find(CBrenvoAddress(strAddress).Get());
    return it == wallet.mapAddressBook.end() ? "<none>" : it->second;
}

} // namespace

TEST_F(RPCWalletTest, AddressCommandsRefuseBadCountsAndTheAllAccountsName)
{
    const std::string strAddr = Call("getnewaddress").get_str();
    struct Case {
        const char* pszMethod;
        Array params;
    };
    // Counts outside each command's range: the whole help text, code -1.
    const Case usage[] = {
        {"getnewaddress", {"a", "b"}},          {"getnewpubkey", {"a", "b"}},
        {"getaccountaddress", {}},              {"getaccountaddress", {"a", "b"}},
        {"setaccount", {}},                     {"setaccount", {strAddr, "a", "b"}},
        {"getaccount", {}},                     {"getaddressesbyaccount", {}},
        {"addmultisigaddress", {1}},            {"addmultisigaddress", {1, Array(), "a", "b"}},
        {"addredeemscript", {}},                {"addredeemscript", {"51", "a", "b"}},
        {"signmessage", {strAddr}},             {"makekeypair", {"a", "b"}},
    };
    for (const Case& c : usage) {
        SCOPED_TRACE(std::string(c.pszMethod) + " " + Write(Value(c.params)));
        ExpectError(CallError(c.pszMethod, c.params), RPC_MISC_ERROR, HelpText(tableRPC[c.pszMethod]->actor));
    }

    // "*" names every account and is no account of its own.
    const Case star[] = {
        {"getnewaddress", {"*"}},          {"getnewpubkey", {"*"}},
        {"getaccountaddress", {"*"}},      {"setaccount", {strAddr, "*"}},
        {"getaddressesbyaccount", {"*"}},  {"addredeemscript", {"51", "*"}},
        {"addmultisigaddress", {1, Array{Call("getnewpubkey")}, "*"}},
    };
    for (const Case& c : star) {
        SCOPED_TRACE(c.pszMethod);
        ExpectError(CallError(c.pszMethod, c.params), RPC_WALLET_INVALID_ACCOUNT_NAME, "Invalid account name");
    }
    EXPECT_EQ(Label(wallet, strAddr), "");

    // An account name must be a string.
    ExpectError(CallError("getnewaddress", {1}), RPC_MISC_ERROR, "value is type int, expected str");
    for (const char* psz : {"setaccount", "getaccount"})
        ExpectError(CallError(psz, {"not an address"}), RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address");
}

TEST_F(RPCWalletTest, NewAddressesAreLabelledAndListedByAccount)
{
    const std::string strA1 = Call("getnewaddress", {"alpha"}).get_str();
    const std::string strDefault = Call("getnewaddress").get_str();
    const std::string strPubKey = Call("getnewpubkey", {"alpha"}).get_str();
    const CPubKey pubkey(ParseHex(strPubKey));
    ASSERT_TRUE(pubkey.IsFullyValid());
    const std::string strA2 = CBrenvoAddress(pubkey.GetID()).ToString();

    EXPECT_EQ(Call("getaccount", {strA1}), Value("alpha"));
    EXPECT_EQ(Call("getaccount", {strA2}), Value("alpha"));
    // The default account is labelled too, with "".
    EXPECT_EQ(Label(wallet, strDefault), "");
    EXPECT_EQ(Call("getaccount", {strDefault}), Value(""));
    // A valid address nobody labelled.
    EXPECT_EQ(Call("getaccount", {CBrenvoAddress(CKeyID(uint160(7))).ToString()}), Value(""));

    // In address-book order (by key identifier), exactly the label.
    std::set<std::string> setExpected{strA1, strA2};
    const Array addrs = Call("getaddressesbyaccount", {"alpha"}).get_array();
    ASSERT_EQ(addrs.size(), 2u);
    EXPECT_EQ(std::set<std::string>({addrs[0].get_str(), addrs[1].get_str()}), setExpected);
    CKeyID id0, id1;
    ASSERT_TRUE(CBrenvoAddress(addrs[0].get_str()).GetKeyID(id0));
    ASSERT_TRUE(CBrenvoAddress(addrs[1].get_str()).GetKeyID(id1));
    EXPECT_LT(id0, id1);
    EXPECT_EQ(Call("getaddressesbyaccount", {"alph"}).get_array().size(), 0u);

    // Any valid address may be labelled, held by the wallet or not.
    const std::string strForeign = CBrenvoAddress(CKeyID(uint160(42))).ToString();
    EXPECT_TRUE(Call("setaccount", {strForeign, "beta"}).is_null());
    EXPECT_EQ(Call("getaccount", {strForeign}), Value("beta"));
    EXPECT_TRUE(Call("setaccount", {strForeign}).is_null());
    EXPECT_EQ(Call("getaccount", {strForeign}), Value(""));
}

TEST_F(RPCWalletTest, KeyPoolRunsOutOnlyWhileLocked)
{
    wnode.Encrypt(PASS);
    // Locked: the pool is not topped up, and runs out.
    int nTaken = 0;
    Object error;
    for (; nTaken < 20; nTaken++) {
        try {
            Call("getnewaddress");
        } catch (const Object& e) {
            error = e;
            break;
        }
    }
    EXPECT_LT(nTaken, 20);
    ExpectError(error, RPC_WALLET_KEYPOOL_RAN_OUT, "Error: Keypool ran out, please call keypoolrefill first");
    ExpectError(CallError("getnewpubkey"), RPC_WALLET_KEYPOOL_RAN_OUT,
                "Error: Keypool ran out, please call keypoolrefill first");
    ExpectError(CallError("getaccountaddress", {"new account"}), RPC_WALLET_KEYPOOL_RAN_OUT,
                "Error: Keypool ran out, please call keypoolrefill first");
    EXPECT_EQ(Call("getaddressesbyaccount", {"new account"}).get_array().size(), 0u);

    // Unlocked: a new key is made.
    ASSERT_TRUE(wallet.Unlock(PASS));
    {
        LOCK(wallet.cs_wallet);
        wallet.setKeyPool.clear();
    }
    EXPECT_TRUE(CBrenvoAddress(Call("getnewaddress", {"x"}).get_str()).IsValid());
}

TEST_F(RPCWalletTest, AccountAddressMovesOnWhenPaidOrReassigned)
{
    const std::string strFirst = Call("getaccountaddress", {"savings"}).get_str();
    EXPECT_EQ(Call("getaccountaddress", {"savings"}), Value(strFirst));
    EXPECT_EQ(Call("getaccount", {strFirst}), Value("savings"));

    // Paid: a fresh address; the old one keeps its label.
    AddPaymentTo(wallet, CBrenvoAddress(strFirst).Get(), COIN);
    const std::string strSecond = Call("getaccountaddress", {"savings"}).get_str();
    EXPECT_NE(strSecond, strFirst);
    EXPECT_EQ(Call("getaccount", {strFirst}), Value("savings"));
    EXPECT_EQ(Call("getaccountaddress", {"savings"}), Value(strSecond));

    // The current address moved to another account: the old account gets a
    // new current address.
    EXPECT_TRUE(Call("setaccount", {strSecond, "spending"}).is_null());
    EXPECT_EQ(Call("getaccount", {strSecond}), Value("spending"));
    const std::string strThird = Call("getaccountaddress", {"savings"}).get_str();
    EXPECT_NE(strThird, strSecond);
    EXPECT_NE(strThird, strFirst);
    // A non-current address moves without renewing anything.
    EXPECT_TRUE(Call("setaccount", {strFirst, "spending"}).is_null());
    EXPECT_EQ(Call("getaccountaddress", {"savings"}), Value(strThird));
    // "spending" has no record of its own yet: its first current address
    // is a new key, not one of the labelled ones.
    const std::string strSpending = Call("getaccountaddress", {"spending"}).get_str();
    EXPECT_NE(strSpending, strFirst);
    EXPECT_NE(strSpending, strSecond);
}

TEST_F(RPCWalletTest, MultisigAddressChecksItsKeys)
{
    const std::string strMine = Call("getnewaddress").get_str();
    const std::string strMinePub = Call("getnewpubkey").get_str();
    const std::string strForeign = CBrenvoAddress(CKeyID(uint160(42))).ToString();
    const std::string strScript = CBrenvoAddress(CScriptID(uint160(43))).ToString();
    using rpctest::known::G;
    using rpctest::known::G2;
    Array seventeen;
    for (int i = 0; i < 17; i++)
        seventeen.push_back(G);

    struct Case {
        Value nRequired;
        Array keys;
        int nCode;
        std::string strError;
    };
    const Case cases[] = {
        // Beyond what the script can state: refused before anything else
        // (building it would stop the process).
        {1, seventeen, RPC_INVALID_PARAMETER, "a multisignature address can have at most 16 keys and require at most 16"},
        {17, Array{G, G2}, RPC_INVALID_PARAMETER,
         "a multisignature address can have at most 16 keys and require at most 16"},
        {0, Array{G}, RPC_MISC_ERROR, "a multisignature address must require at least one key to redeem"},
        {-1, Array{G}, RPC_MISC_ERROR, "a multisignature address must require at least one key to redeem"},
        {3, Array{G, G2}, RPC_MISC_ERROR, "not enough keys supplied (got 2 keys, but need at least 3 to redeem)"},
        {1, Array{G, strForeign}, RPC_MISC_ERROR, "no full public key for address " + strForeign},
        {1, Array{strScript}, RPC_MISC_ERROR, strScript + " does not refer to a key"},
        {1, Array{"xyz"}, RPC_MISC_ERROR, " Invalid public key: xyz"},
        // Hexadecimal, but no key: wrong length, wrong first byte, off
        // the curve.
        {1, Array{"0279be"}, RPC_MISC_ERROR, " Invalid public key: 0279be"},
        {1, Array{"05" + G.substr(2)}, RPC_MISC_ERROR, " Invalid public key: 05" + G.substr(2)},
        {1, Array{"02" + std::string(64, '0')}, RPC_MISC_ERROR, " Invalid public key: 02" + std::string(64, '0')},
        {"1", Array{G}, RPC_MISC_ERROR, "value is type str, expected int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strError);
        ExpectError(CallError("addmultisigaddress", {c.nRequired, c.keys, "shared"}), c.nCode, c.strError);
    }
    EXPECT_EQ(Call("getaddressesbyaccount", {"shared"}).get_array().size(), 0u);

    // 2 of 3: the wallet's address, its public key and a foreign key.
    const std::string strMulti = Call("addmultisigaddress", {2, Array{strMine, strMinePub, G}, "shared"}).get_str();
    const CBrenvoAddress multi(strMulti);
    ASSERT_TRUE(multi.IsValid());
    EXPECT_TRUE(multi.IsScript());
    EXPECT_EQ(Call("getaccount", {strMulti}), Value("shared"));
    CPubKey mine;
    CKeyID mineID;
    ASSERT_TRUE(CBrenvoAddress(strMine).GetKeyID(mineID));
    ASSERT_TRUE(wallet.GetPubKey(mineID, mine));
    CScript expected;
    expected.SetMultisig(2, {mine, CPubKey(ParseHex(strMinePub)), CPubKey(ParseHex(G))});
    EXPECT_EQ(multi.Get(), CTxDestination(expected.GetID()));
    CScript held;
    ASSERT_TRUE(wallet.GetCScript(expected.GetID(), held));
    EXPECT_EQ(held, expected);

    // The same script again: the file keeps the first; so does the label.
    ExpectError(CallError("addmultisigaddress", {2, Array{strMine, strMinePub, G}, "other"}), RPC_MISC_ERROR,
                "AddCScript() failed");
    EXPECT_EQ(Call("getaccount", {strMulti}), Value("shared"));

    // Sixteen keys can be stated; with compressed keys only fifteen fit in
    // a redeem script (520 bytes), and the store refuses the rest.
    const Array sixteen(seventeen.begin(), seventeen.end() - 1);
    ExpectError(CallError("addmultisigaddress", {16, sixteen}), RPC_MISC_ERROR, "AddCScript() failed");
    const Array fifteen(seventeen.begin(), seventeen.end() - 2);
    EXPECT_TRUE(CBrenvoAddress(Call("addmultisigaddress", {15, fifteen}).get_str()).IsScript());
}

TEST_F(RPCWalletTest, RedeemScriptIsTakenAsItIs)
{
    ExpectError(CallError("addredeemscript", {"zz"}), RPC_INVALID_PARAMETER,
                "redeemScript must be hexadecimal string (not 'zz')");
    // Not a script that parses: added all the same.
    const std::string strAddr = Call("addredeemscript", {"4c", "scripts"}).get_str();
    const std::vector<unsigned char> vchScript = ParseHex("4c");
    const CScript script(vchScript.begin(), vchScript.end());
    EXPECT_EQ(CBrenvoAddress(strAddr).Get(), CTxDestination(script.GetID()));
    EXPECT_EQ(Call("getaccount", {strAddr}), Value("scripts"));
    EXPECT_TRUE(wallet.HaveCScript(script.GetID()));
    ExpectError(CallError("addredeemscript", {"4c", "again"}), RPC_MISC_ERROR, "AddCScript() failed");
    EXPECT_EQ(Call("getaccount", {strAddr}), Value("scripts"));
}

TEST_F(RPCWalletTest, SignMessageVerifies)
{
    const std::string strAddr = Call("getnewaddress").get_str();
    const std::string strSig = Call("signmessage", {strAddr, "hello there"}).get_str();
    EXPECT_EQ(Call("verifymessage", {strAddr, strSig, "hello there"}), Value(true));
    EXPECT_EQ(Call("verifymessage", {strAddr, strSig, "hello there!"}), Value(false));

    const std::string strScript = CBrenvoAddress(CScriptID(uint160(43))).ToString();
    const std::string strForeign = CBrenvoAddress(CKeyID(uint160(42))).ToString();
    ExpectError(CallError("signmessage", {"nonsense", "m"}), RPC_TYPE_ERROR, "Invalid address");
    ExpectError(CallError("signmessage", {strScript, "m"}), RPC_TYPE_ERROR, "Address does not refer to key");
    ExpectError(CallError("signmessage", {strForeign, "m"}), RPC_WALLET_ERROR, "Private key not available");

    // Locked, or unlocked for staking only: refused before the parameters
    // are looked at.
    fWalletUnlockStakingOnly = true;
    ExpectError(CallError("signmessage", {"nonsense", "m"}), RPC_WALLET_UNLOCK_NEEDED, STAKING_TEXT);
    fWalletUnlockStakingOnly = false;
    wnode.Encrypt(PASS);
    ExpectError(CallError("signmessage", {"nonsense", 1}), RPC_WALLET_UNLOCK_NEEDED, LOCKED_TEXT);
    ASSERT_TRUE(wallet.Unlock(PASS));
    const std::string strSig2 = Call("signmessage", {strAddr, "encrypted"}).get_str();
    EXPECT_EQ(Call("verifymessage", {strAddr, strSig2, "encrypted"}), Value(true));
}

TEST_F(RPCWalletTest, MakeKeyPairStoresNothing)
{
    const Object first = Call("makekeypair", {"any prefix"}).get_obj();
    const Object second = Call("makekeypair").get_obj();
    EXPECT_EQ(rpctest::Names(first), (std::vector<std::string>{"PrivateKey", "PublicKey"}));
    const std::string strPub = find_value(first, "PublicKey").get_str();
    EXPECT_EQ(strPub.size(), 130u);
    EXPECT_EQ(strPub.substr(0, 2), "04");
    EXPECT_NE(find_value(second, "PublicKey"), find_value(first, "PublicKey"));

    // The private key is the DER form of the same key.
    const std::vector<unsigned char> vchPriv = ParseHex(find_value(first, "PrivateKey").get_str());
    CKey key;
    ASSERT_TRUE(key.SetPrivKey(CPrivKey(vchPriv.begin(), vchPriv.end()), false));
    const CPubKey pubkey = key.GetPubKey();
    EXPECT_EQ(HexStr(pubkey.begin(), pubkey.end()), strPub);
    EXPECT_FALSE(wallet.HaveKey(key.GetPubKey().GetID()));
    ExpectError(CallError("makekeypair", {1}), RPC_MISC_ERROR, "value is type int, expected str");
}

// ---------------------------------------------------------------------------
// Balances and received amounts

namespace {

// A wallet that holds the chain's paying key, so that every coinbase pays
// it, with two labelled addresses and a foreign labelled one; the accounts
// API on. The chain (coinbase maturity 2, so a coinbase is mature at depth
// 3):
//   heights 1-4  coinbases of 50
//   height 5     its coinbase, and tx1 spending coinbase 1: 10 to alpha,
//                5 to beta, 34 to a foreign key, fee 1
//   the pool     tx2 spending coinbase 2: 3 to alpha, 46.5 foreign, fee 0.5
class RPCBalanceTest : public RPCWalletTest
{
protected:
    std::string strAlpha, strBeta, strGamma, strKey;
    CTransaction tx1, tx2;

    void SetUp() override
    {
        mapArgs["-enableaccounts"] = "1";
        mapArgs["-staking"] = "0";
        nCoinbaseMaturity = 2;
        {
            LOCK(wallet.cs_wallet);
            ASSERT_TRUE(wallet.AddKeyPubKey(wnode.node.key, wnode.node.key.GetPubKey()));
        }
        RegisterWallet(&wallet);
        strKey = CBrenvoAddress(wnode.node.key.GetPubKey().GetID()).ToString();
        strAlpha = Call("getnewaddress", {"alpha"}).get_str();
        strBeta = Call("getnewaddress", {"beta"}).get_str();
        strGamma = CBrenvoAddress(CKeyID(uint160(99))).ToString();
        ASSERT_TRUE(Call("setaccount", {strGamma, "gamma"}).is_null());

        const std::vector<CBlock> vBlocks = wnode.node.Extend(pindexGenesisBlock, 4);
        const unsigned int nTime5 = static_cast<unsigned int>(wnode.node.nTimeBase + wnode.node.nSpacing * 5);
        tx1 = Pay(vBlocks[0].vtx[0], {{strAlpha, 10 * COIN}, {strBeta, 5 * COIN}, {Foreign(), 34 * COIN}}, nTime5);
        const CBlock block5 = wnode.node.MakeBlock(pindexBest, {tx1});
        ASSERT_TRUE(wnode.node.Process(block5));
        tx2 = Pay(vBlocks[1].vtx[0], {{strAlpha, 3 * COIN}, {Foreign(), 46 * COIN + COIN / 2}}, nTime5 + 1);
        LOCK(cs_main);
        ASSERT_TRUE(AcceptToMemoryPool(mempool, tx2, false, nullptr));
    }

    void TearDown() override { UnregisterAllWallets(); }

    static std::string Foreign() { return CBrenvoAddress(CKeyID(uint160(77))).ToString(); }

    // Spends output 0 of prev to the (address, amount) pairs, signed with
    // the chain's key.
    CTransaction Pay(const CTransaction& prev, const std::vector<std::pair<std::string, int64> >& vPay,
                     unsigned int nTime)
    {
        CTransaction tx;
        tx.nTime = nTime;
        tx.vin.push_back(CTxIn(prev.GetHash(), 0));
        for (const auto& pay : vPay) {
            CScript script;
            script.SetDestination(CBrenvoAddress(pay.first).Get());
            tx.vout.push_back(CTxOut(pay.second, script));
        }
        EXPECT_TRUE(SignSignature(wnode.node.keystore, prev, tx, 0));
        return tx;
    }

    static Value Coins(double d) { return Value(d); }
};

} // namespace

TEST_F(RPCBalanceTest, BalanceInItsThreeForms)
{
    // tx2 came from the pool, not from this wallet's own sending; it spends
    // the wallet's confirmed coinbase 2, so it is the wallet's own payment
    // and trusted, like one the wallet made (its input's record is
    // confirmed: that ends the walk).
    // Coins: the unspent, mature outputs of trusted transactions: coinbase
    // 3 (1 and 2 are spent, 4 and 5 immature), tx1's 10 and 5, tx2's 3.
    EXPECT_EQ(Call("getbalance"), Coins(68));
    // Flows of every trusted transaction: mature receipts deep enough
    // (coinbases 1-3, tx1's 15, tx2's 3 at depth 0) less what tx1 and tx2
    // sent and paid (50 each).
    EXPECT_EQ(Call("getbalance", {"*"}), Coins(150 + 15 - 50 - 50));
    EXPECT_EQ(Call("getbalance", {"*", 1}), Coins(65));
    EXPECT_EQ(Call("getbalance", {"*", 0}), Coins(68));
    EXPECT_EQ(Call("getbalance", {"*", 4}), Coins(100 - 50 - 50));
    // An account: its receipts at minconf, its sends and fees at any depth,
    // trusted or not.
    EXPECT_EQ(Call("getbalance", {"alpha"}), Coins(10));
    EXPECT_EQ(Call("getbalance", {"alpha", 0}), Coins(13));
    EXPECT_EQ(Call("getbalance", {"beta", 2}), Coins(0));
    EXPECT_EQ(Call("getbalance", {""}), Coins(150 - 50 - 50));
    EXPECT_EQ(Call("getbalance", {"nobody"}), Coins(0));
    ExpectError(CallError("getbalance", {"*", "1"}), RPC_MISC_ERROR, "value is type str, expected int");

    // The account forms are part of the accounts API.
    mapArgs["-staking"] = "1";
    for (const Array& params : {Array{"alpha"}, Array{""}}) {
        const Object error = CallError("getbalance", params);
        EXPECT_EQ(find_value(error, "message").get_str().substr(0, 37), "If you want to use accounting API, st");
    }
    EXPECT_EQ(Call("getbalance", {"*"}), Coins(65));
    EXPECT_EQ(Call("getreceivedbyaddress", {strAlpha}), Coins(10));
}

// getinfo's wallet amounts: the spendable balance as getbalance gives it,
// the maturing rewards of mined blocks, and those of staked blocks (none
// here).
TEST_F(RPCBalanceTest, GetInfoReportsTheWalletAmounts)
{
    const Object info = Call("getinfo").get_obj();
    EXPECT_EQ(find_value(info, "balance"), Call("getbalance"));
    EXPECT_EQ(find_value(info, "balance"), Coins(68));
    // Coinbases 4 and 5 are in the main chain and not yet mature.
    EXPECT_EQ(find_value(info, "newmint"), Coins(100));
    EXPECT_EQ(find_value(info, "stake"), Coins(0));
}

TEST_F(RPCBalanceTest, ReceivedAmountsCountOnlyReceipts)
{
    struct Case {
        const char* pszMethod;
        Array params;
        double dExpected;
    };
    const Case cases[] = {
        {"getreceivedbyaddress", {strAlpha}, 10},
        {"getreceivedbyaddress", {strAlpha, 0}, 13},
        {"getreceivedbyaddress", {strAlpha, 2}, 0},
        {"getreceivedbyaddress", {strBeta, 1}, 5},
        // Coinbases are minted, not received.
        {"getreceivedbyaddress", {strKey, 0}, 0},
        // Not the wallet's own: 0 before minconf is read.
        {"getreceivedbyaddress", {strGamma, "not a number"}, 0},
        {"getreceivedbyaccount", {"alpha"}, 10},
        {"getreceivedbyaccount", {"alpha", 0}, 13},
        {"getreceivedbyaccount", {"beta"}, 5},
        {"getreceivedbyaccount", {"gamma", 0}, 0},
        {"getreceivedbyaccount", {""}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Call(c.pszMethod, c.params), Coins(c.dExpected)) << c.pszMethod << " " << Write(Value(c.params));
    ExpectError(CallError("getreceivedbyaddress", {"nonsense"}), RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address");
    ExpectError(CallError("getreceivedbyaccount", {"*"}), RPC_WALLET_INVALID_ACCOUNT_NAME, "Invalid account name");
}

TEST_F(RPCBalanceTest, ReceivedListings)
{
    auto AddressObject = [](const std::string& strAddress, const std::string& strAccount, double dAmount, int nConf) {
        Object obj;
        obj.push_back(Pair("address", strAddress));
        obj.push_back(Pair("account", strAccount));
        obj.push_back(Pair("amount", dAmount));
        obj.push_back(Pair("confirmations", nConf));
        return Value(obj);
    };
    auto AccountObject = [](const std::string& strAccount, double dAmount, int nConf) {
        Object obj;
        obj.push_back(Pair("account", strAccount));
        obj.push_back(Pair("amount", dAmount));
        obj.push_back(Pair("confirmations", nConf));
        return Value(obj);
    };
    // Address-book order: key identifiers ascending, then scripts.
    std::vector<std::pair<CKeyID, Value> > vByAddress;
    auto Sorted = [](std::vector<std::pair<CKeyID, Value> > v) {
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Array ret;
        for (const auto& item : v)
            ret.push_back(item.second);
        return ret;
    };
    auto ID = [](const std::string& str) {
        CKeyID id;
        CBrenvoAddress(str).GetKeyID(id);
        return id;
    };

    // The least confirmed receipt gives the confirmations.
    EXPECT_EQ(Call("listreceivedbyaddress"),
              Value(Sorted({{ID(strAlpha), AddressObject(strAlpha, "alpha", 10, 1)},
                            {ID(strBeta), AddressObject(strBeta, "beta", 5, 1)}})));
    EXPECT_EQ(Call("listreceivedbyaddress", {0, true}),
              Value(Sorted({{ID(strAlpha), AddressObject(strAlpha, "alpha", 13, 0)},
                            {ID(strBeta), AddressObject(strBeta, "beta", 5, 1)},
                            {ID(strGamma), AddressObject(strGamma, "gamma", 0, 0)}})));
    EXPECT_EQ(Call("listreceivedbyaddress", {2}), Value(Array()));

    // By account: merged per label, sorted by name.
    ASSERT_TRUE(Call("setaccount", {strBeta, "alpha"}).is_null());
    EXPECT_EQ(Call("listreceivedbyaccount", {0}), Value(Array{AccountObject("alpha", 18, 0)}));
    EXPECT_EQ(Call("listreceivedbyaccount", {1, true}),
              Value(Array{AccountObject("alpha", 15, 1), AccountObject("beta", 0, 0), AccountObject("gamma", 0, 0)}));
    ExpectError(CallError("listreceivedbyaddress", {1, 1}), RPC_MISC_ERROR, "value is type int, expected bool");
}

TEST_F(RPCBalanceTest, AccountsAndGroupings)
{
    auto Accounts = [](double dDefault, double dAlpha, double dBeta) {
        Object obj;
        obj.push_back(Pair("", dDefault));
        obj.push_back(Pair("alpha", dAlpha));
        obj.push_back(Pair("beta", dBeta));
        return Value(obj);
    };
    // Only labels of the wallet's own destinations start at 0 ("gamma" is
    // foreign); the default account holds the coinbases less the sends.
    EXPECT_EQ(Call("listaccounts"), Accounts(50, 10, 5));
    EXPECT_EQ(Call("listaccounts", {0}), Accounts(50, 13, 5));

    // Each group entry: address, amount, and the label when there is one.
    const Array groups = Call("listaddressgroupings", {"ignored", 1}).get_array();
    bool fSawKey = false, fSawAlpha = false;
    for (const Value& group : groups)
        for (const Value& entry : group.get_array()) {
            const Array& a = entry.get_array();
            if (a[0] == Value(strKey)) {
                EXPECT_EQ(a.size(), 2u);
                fSawKey = true;
            }
            if (a[0] == Value(strAlpha)) {
                ASSERT_EQ(a.size(), 3u);
                EXPECT_EQ(a[2], Value("alpha"));
                fSawAlpha = true;
            }
        }
    EXPECT_TRUE(fSawKey);
    EXPECT_TRUE(fSawAlpha);
}

TEST_F(RPCBalanceTest, MoveWritesBothEntriesOrNeither)
{
    EXPECT_EQ(Call("move", {"", "alpha", 7}), Value(true));
    EXPECT_EQ(Call("getbalance", {""}), Coins(43));
    EXPECT_EQ(Call("getbalance", {"alpha"}), Coins(17));
    // To the same account, an integer fourth parameter, a comment; an
    // account may go negative.
    EXPECT_EQ(Call("move", {"beta", "beta", 1, 99, "same"}), Value(true));
    EXPECT_EQ(Call("move", {"beta", "delta", 6}), Value(true));
    EXPECT_EQ(Call("getbalance", {"beta"}), Coins(-1));
    EXPECT_EQ(Call("getbalance", {"delta"}), Coins(6));
    EXPECT_EQ(find_value(Call("listaccounts").get_obj(), "delta"), Coins(6));

    const std::vector<std::pair<Array, std::pair<int, std::string> > > refused = {
        {{"", "alpha", 0}, {RPC_TYPE_ERROR, "Invalid amount"}},
        {{"", "alpha", -1}, {RPC_TYPE_ERROR, "Invalid amount"}},
        {{"*", "alpha", 1}, {RPC_WALLET_INVALID_ACCOUNT_NAME, "Invalid account name"}},
        {{"", "*", 1}, {RPC_WALLET_INVALID_ACCOUNT_NAME, "Invalid account name"}},
        {{"", "alpha", 1, "1"}, {RPC_MISC_ERROR, "value is type str, expected int"}},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(Write(Value(r.first)));
        ExpectError(CallError("move", r.first), r.second.first, r.second.second);
    }

    // The file refuses one of the two entries, or the commit: neither entry
    // stays, and the caller hears of it.
    for (int nFail : {1, 2, 3}) {
        int nWrites = 0;
        SetDBFaultHook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
            if (point == CDBFaultPoint::TXN_COMMIT)
                return nFail == 3;
            if (point != CDBFaultPoint::WRITE || !pssKey)
                return false;
            CDataStream ssKey(*pssKey);
            std::string strType;
            ssKey >> strType;
            return strType == "acentry" && ++nWrites == nFail;
        });
        SCOPED_TRACE(nFail);
        ExpectError(CallError("move", {"", "alpha", 2}), RPC_DATABASE_ERROR, "Error: The wallet file could not be written: " + std::string(strerror(EIO)));
        SetDBFaultHook(CDBFaultHook());
        EXPECT_EQ(Call("getbalance", {""}), Coins(43)) << nFail;
        EXPECT_EQ(Call("getbalance", {"alpha"}), Coins(17)) << nFail;
    }

    mapArgs.erase("-enableaccounts");
    EXPECT_EQ(find_value(CallError("move", {"", "alpha", 1}), "code").get_int(), RPC_MISC_ERROR);
}

// Every wallet write the commands and the chain's events make, refused by
// the file: the caller hears of it (-4 with the reason, or the move's own
// database error), or the node stops where nobody is there to hear; and
// what the wallet shows afterwards is what the file holds, which is what
// the next start would find.
TEST_F(RPCBalanceTest, RefusedWalletWritesAreReported)
{
    // The cause follows the text (the fault hook refuses as a failing
    // device would).
    const std::string strBookError =
        "-4 Error: The address book entry could not be written to the wallet file: " + std::string(strerror(EIO));
    // A refused write under a command that reserves or makes keys.
    const std::string strNotWritten = "-4 Error: The wallet file could not be written: Input/output error";
    // The dispatcher holds both locks for the commands; the chain's events
    // come with cs_main held.
    const auto Answer = [](const std::string& strMethod, const Array& params) -> std::string {
        try {
            tableRPC.execute(strMethod, params);
            return "ok";
        } catch (const Object& error) {
            return strprintf("%d %s", find_value(error, "code").get_int(), find_value(error, "message").get_str());
        }
    };
    const auto HasLabel = [&](const std::string& strLabel) {
        LOCK(wallet.cs_wallet);
        for (const auto& item : wallet.mapAddressBook)
            if (item.second == strLabel)
                return true;
        return false;
    };
    // The pool as the file holds it is the pool the wallet hands keys from:
    // an entry kept in the file but not in memory would be handed out again
    // after a restart.
    const auto ExpectPoolAsInFile = [&]() {
        std::set<int64_t> setFile, setMemory;
        for (const auto& kv : wallettest::Records(CRPCWalletNode::WALLET_FILE)) {
            CDataStream ssKey(kv.first.begin(), kv.first.end(), SER_DISK, CLIENT_VERSION);
            std::string strType;
            ssKey >> strType;
            if (strType != "pool")
                continue;
            int64_t nIndex = 0;
            ssKey >> nIndex;
            setFile.insert(nIndex);
        }
        LOCK(wallet.cs_wallet);
        setMemory = wallet.setKeyPool;
        setMemory.insert(wallet.setKeyPoolReserved.begin(), wallet.setKeyPoolReserved.end());
        EXPECT_EQ(setFile, setMemory);
    };
    // A new wallet transaction of nTime that pays a coin to dest, added as
    // the chain or a payment adds one: "true" or "false".
    const auto AddPayment = [&](const CTxDestination& dest, unsigned int nTime) {
        CTransaction tx;
        tx.nTime = nTime;
        tx.vin.push_back(CTxIn(uint256(nTime), 0));
        CScript script;
        script.SetDestination(dest);
        tx.vout.push_back(CTxOut(COIN, script));
        LOCK2(cs_main, wallet.cs_wallet);
        return std::string(wallet.AddToWallet(CWalletTx(&wallet, tx)) ? "true" : "false");
    };

    const CKey keyImport = wallettest::FixedKey(41);
    const CKey keyDump = wallettest::FixedKey(42);
    const boost::filesystem::path pathDump = GetDataDir() / "dump.txt";
    {
        std::ofstream dump(pathDump.string());
        dump << CBrenvoSecret(keyDump).ToString() << " 2015-01-01T00:00:00Z label=dumped # addr="
             << CBrenvoAddress(keyDump.GetPubKey().GetID()).ToString() << "\n";
    }
    const auto TxCount = [&]() {
        LOCK(wallet.cs_wallet);
        return wallet.mapWallet.size();
    };
    const size_t nTxBefore = TxCount();
    const Value balanceAlpha = Call("getbalance", {"alpha"});
    CPubKey vchDefault;
    std::unique_ptr<CWallet> pwalletOld; // a wallet of the base level, on a file of its own
    // Coinbase 1's output, which tx1 spends in the main chain: its spent
    // flag in memory and in the file.
    const uint256 hashCoinbase1 = tx1.vin[0].prevout.hash;
    const auto SpentInMemory = [&]() {
        LOCK(wallet.cs_wallet);
        return wallet.mapWallet[hashCoinbase1].IsSpent(0);
    };
    const auto SpentInFile = [&]() {
        CDataStream ssKey(SER_DISK, CLIENT_VERSION);
        ssKey << std::make_pair(std::string("tx"), hashCoinbase1);
        const std::map<std::string, std::string> records = wallettest::Records(CRPCWalletNode::WALLET_FILE);
        const auto it = records.find(std::string(ssKey.begin(), ssKey.end()));
        if (it == records.end())
            throw std::runtime_error("no record of coinbase 1");
        CDataStream ssValue(it->second.begin(), it->second.end(), SER_DISK, CLIENT_VERSION);
        CWalletTx wtx;
        ssValue >> wtx;
        return wtx.IsSpent(0);
    };
    // Marks coinbase 1 unspent in memory, and with fFile in the file too.
    const auto Unspend = [&](bool fFile) {
        LOCK(wallet.cs_wallet);
        CWalletTx& wtx = wallet.mapWallet[hashCoinbase1];
        wtx.MarkUnspent(0);
        if (fFile) {
            EXPECT_TRUE(wtx.WriteToDisk());
        }
    };
    const auto Respend = [&]() {
        LOCK(wallet.cs_wallet);
        CWalletTx& wtx = wallet.mapWallet[hashCoinbase1];
        wtx.MarkSpent(0);
        EXPECT_TRUE(wtx.WriteToDisk());
    };
    const std::string strFlagsNotWritten = "the spent flags of " + hashCoinbase1.ToString() +
                                           " could not be written to the wallet file";
    std::string strLog; // what a chain event's row logged

    const struct {
        const char* pszName;
        CDBFaultPoint point;
        const char* pszType; // the record whose write or erase the file refuses
        std::function<std::string()> act;
        std::string strOutcome; // what act answers; " stops": the node stops
        std::function<void()> check;
        std::function<void()> prepare = {}; // run before any write is refused
    } cases[] = {
        {"getnewaddress labels the key", CDBFaultPoint::WRITE, "name",
         [&] { return Answer("getnewaddress", {"fresh"}); }, strBookError,
         [&] { EXPECT_FALSE(HasLabel("fresh")); }},
        {"getnewaddress keeps the key", CDBFaultPoint::ERASE, "pool",
         [&] { return Answer("getnewaddress", {"kept"}); }, strNotWritten,
         [&] {
             ExpectPoolAsInFile();
             EXPECT_FALSE(HasLabel("kept"));
         }},
        {"keypoolrefill writes a key", CDBFaultPoint::WRITE, "pool",
         [&] { return Answer("keypoolrefill", {50}); }, strNotWritten, [&] { ExpectPoolAsInFile(); }},
        {"getaccountaddress labels the key", CDBFaultPoint::WRITE, "name",
         [&] { return Answer("getaccountaddress", {"acct"}); }, strBookError,
         [&] {
             EXPECT_FALSE(HasLabel("acct"));
             ExpectPoolAsInFile();
         }},
        {"getaccountaddress keeps the key", CDBFaultPoint::ERASE, "pool",
         [&] { return Answer("getaccountaddress", {"acct2"}); }, strNotWritten,
         [&] { ExpectPoolAsInFile(); }},
        {"getaccountaddress records the account", CDBFaultPoint::WRITE, "acc",
         [&] { return Answer("getaccountaddress", {"acct3"}); },
         "-4 Error: The account's address could not be written to the wallet file: " + std::string(strerror(EIO)),
         [&] {
             CAccount account;
             EXPECT_FALSE(CWalletDB(CRPCWalletNode::WALLET_FILE).ReadAccount("acct3", account));
         }},
        {"setaccount", CDBFaultPoint::WRITE, "name", [&] { return Answer("setaccount", {strGamma, "delta"}); },
         strBookError,
         [&] {
             EXPECT_FALSE(HasLabel("delta"));
             EXPECT_TRUE(HasLabel("gamma"));
         }},
        {"addmultisigaddress", CDBFaultPoint::WRITE, "name",
         [&] { return Answer("addmultisigaddress", {1, Array{strKey}, "multi"}); }, strBookError,
         [&] { EXPECT_FALSE(HasLabel("multi")); }},
        {"addredeemscript", CDBFaultPoint::WRITE, "name",
         [&] { return Answer("addredeemscript", {"5151", "redeem"}); }, strBookError,
         [&] { EXPECT_FALSE(HasLabel("redeem")); }},
        {"importprivkey", CDBFaultPoint::WRITE, "name",
         [&] { return Answer("importprivkey", {CBrenvoSecret(keyImport).ToString(), "imported", false}); },
         strBookError,
         [&] {
             EXPECT_FALSE(HasLabel("imported"));
             EXPECT_FALSE(wallet.HaveKey(keyImport.GetPubKey().GetID())) << "nothing imported";
         }},
        {"importwallet", CDBFaultPoint::WRITE, "name", [&] { return Answer("importwallet", {pathDump.string()}); },
         strBookError,
         [&] {
             EXPECT_FALSE(HasLabel("dumped"));
             EXPECT_TRUE(wallet.HaveKey(keyDump.GetPubKey().GetID())) << "the key itself is in the file";
         }},
        {"move takes an order position", CDBFaultPoint::WRITE, "orderposnext",
         [&] { return Answer("move", {"", "alpha", 1}); }, "-20 Error: The wallet file could not be written: " + std::string(strerror(EIO)),
         [&] { EXPECT_EQ(Call("getbalance", {"alpha"}), balanceAlpha) << "no entry of the move"; }},
        {"sendtoaddress keeps the change key", CDBFaultPoint::ERASE, "pool",
         [&] { return Answer("sendtoaddress", {Foreign(), 1}); }, strNotWritten,
         [&] {
             ExpectPoolAsInFile();
             EXPECT_EQ(TxCount(), nTxBefore) << "nothing sent";
         }},
        {"the best block", CDBFaultPoint::WRITE, "bestblock",
         [&] {
             LOCK(cs_main);
             wallet.SetBestChain(CBlockLocator(pindexBest));
             return std::string("ok");
         },
         "ok stops", [] {}},
        {"a transaction leaves the wallet", CDBFaultPoint::ERASE, "tx",
         [&] {
             wallet.EraseFromWallet(tx1.GetHash());
             return std::string("ok");
         },
         "ok stops",
         [&] {
             LOCK(wallet.cs_wallet);
             EXPECT_EQ(wallet.mapWallet.count(tx1.GetHash()), 1u) << "kept, as in the file";
         }},
        {"a new transaction takes an order position", CDBFaultPoint::WRITE, "orderposnext",
         [&] { return AddPayment(CBrenvoAddress(strAlpha).Get(), 1); }, "false",
         [&] { EXPECT_EQ(TxCount(), nTxBefore) << "not taken"; }},
        {"a payment to the default key moves it on", CDBFaultPoint::WRITE, "name",
         [&] {
             EXPECT_TRUE(wallet.GetKeyFromPool(vchDefault));
             EXPECT_TRUE(wallet.SetDefaultKey(vchDefault));
             return AddPayment(vchDefault.GetID(), 2);
         },
         "true",
         [&] {
             LOCK(wallet.cs_wallet);
             EXPECT_EQ(wallet.vchDefaultKey, vchDefault) << "a key without its label does not become the default";
         }},
        {"a compressed key raises the minimum version", CDBFaultPoint::WRITE, "minversion",
         [&] {
             CWalletDB("old.dat", "cr+");
             pwalletOld.reset(new CWallet("old.dat"));
             LOCK(pwalletOld->cs_wallet);
             EXPECT_TRUE(pwalletOld->SetMaxVersion(FEATURE_LATEST));
             try {
                 pwalletOld->GenerateNewKey();
                 return std::string("ok");
             } catch (const std::runtime_error& e) {
                 return std::string("throws ") + e.what();
             }
         },
         "throws CWallet::GenerateNewKey() : writing the wallet's minimum version failed",
         [&] {
             LOCK(pwalletOld->cs_wallet);
             EXPECT_EQ(pwalletOld->GetVersion(), FEATURE_BASE) << "raised only once the file has it";
         }},
        {"repairwallet", CDBFaultPoint::WRITE, "tx",
         [&] { return Answer("repairwallet", {}); },
         "-4 Error: The repaired spent flag of " + hashCoinbase1.ToString() +
             "[0] could not be written to the wallet file; the 0 coin(s) found before it are repaired",
         [&] {
             EXPECT_FALSE(SpentInFile());
             EXPECT_FALSE(SpentInMemory()) << "not repaired in memory either";
             Respend();
         },
         [&] { Unspend(true); }},
        // The chain's events: the flag stays in memory and the next start
        // derives it again from the index, so the node logs and runs on.
        {"a block's spend marks the coin", CDBFaultPoint::WRITE, "tx",
         [&] {
             Unspend(false);
             testutil::CLogCapture log;
             LOCK(cs_main);
             wallet.WalletUpdateSpent(tx1, true);
             strLog = log.Finish();
             return std::string("ok");
         },
         "ok",
         [&] {
             EXPECT_NE(strLog.find("ERROR: WalletUpdateSpent() : " + strFlagsNotWritten), std::string::npos)
                 << strLog;
             EXPECT_TRUE(SpentInMemory());
             Respend();
         }},
        {"a coinstake leaves the main chain", CDBFaultPoint::WRITE, "tx",
         [&] {
             // Spending coinbase 1 as a coinstake of this wallet would.
             CTransaction coinstake;
             coinstake.vin.push_back(CTxIn(hashCoinbase1, 0));
             coinstake.vout.resize(2);
             coinstake.vout[0].SetEmpty();
             coinstake.vout[1] = tx1.vout[0];
             EXPECT_TRUE(coinstake.IsCoinStake());
             testutil::CLogCapture log;
             wallet.DisableTransaction(coinstake);
             strLog = log.Finish();
             return std::string("ok");
         },
         "ok",
         [&] {
             EXPECT_NE(strLog.find("ERROR: DisableTransaction() : " + strFlagsNotWritten), std::string::npos)
                 << strLog;
             EXPECT_FALSE(SpentInMemory());
             Respend();
         }},
        {"a start finds a spend in the index", CDBFaultPoint::WRITE, "tx",
         [&] {
             Unspend(false);
             testutil::CLogCapture log;
             wallet.ReacceptWalletTransactions();
             strLog = log.Finish();
             return std::string("ok");
         },
         "ok",
         [&] {
             EXPECT_NE(strLog.find("ERROR: ReacceptWalletTransactions() : " + strFlagsNotWritten), std::string::npos)
                 << strLog;
             EXPECT_TRUE(SpentInMemory());
             Respend();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        int nRefused = 0;
        std::string strOutcome;
        if (c.prepare)
            c.prepare();
        {
            CDBFaultHook prev = SetDBFaultHook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
                if (point != c.point || pssKey == nullptr)
                    return false;
                CDataStream ssKey(*pssKey);
                std::string strType;
                ssKey >> strType;
                const bool fRefuse = strType == c.pszType;
                nRefused += fRefuse;
                return fRefuse;
            });
            strOutcome = c.act();
            SetDBFaultHook(prev);
        }
        if (fShutdownOnFailure)
            strOutcome += " stops";
        fShutdownOnFailure = false;
        fRequestShutdown = false;
        strMiscWarning.clear();
        if (nRefused == 0) {
            ADD_FAILURE() << "the write was not tried";
            continue;
        }
        EXPECT_EQ(strOutcome.substr(0, c.strOutcome.size()), c.strOutcome) << strOutcome;
        c.check();
    }
}

// ---------------------------------------------------------------------------
// Maintenance

TEST_F(RPCWalletTest, KeyPoolRefill)
{
    ExpectError(CallError("keypoolrefill", {-1}), RPC_INVALID_PARAMETER, "Invalid parameter, expected valid size");
    // The pool holds the size asked for and one more; 0 means -keypool (3).
    EXPECT_TRUE(Call("keypoolrefill", {10}).is_null());
    EXPECT_EQ(wallet.setKeyPool.size(), 11u);
    {
        LOCK(wallet.cs_wallet);
        wallet.setKeyPool.clear();
    }
    EXPECT_TRUE(Call("keypoolrefill", {0}).is_null());
    EXPECT_EQ(wallet.setKeyPool.size(), 4u);
    mapArgs["-keypool"] = "-5";
    EXPECT_TRUE(Call("keypoolrefill").is_null());
    EXPECT_EQ(wallet.setKeyPool.size(), 4u);

    wnode.Encrypt(PASS);
    ExpectError(CallError("keypoolrefill", {5}), RPC_WALLET_UNLOCK_NEEDED, LOCKED_TEXT);
    // The usage text says that a passphrase is needed.
    const std::string strUsage = HelpText(&keypoolrefill);
    EXPECT_EQ(strUsage.substr(strUsage.size() - 65),
              "\nrequires wallet passphrase to be set with walletpassphrase first");
    ExpectError(CallError("keypoolrefill", {1, 2}), RPC_MISC_ERROR, strUsage);
}

// A refill makes its keys without the chain's or the wallet's lock: a chain
// query sent while it runs is answered before it ends, and the pool ends as
// a refill under the locks would leave it (every index from 1 up, each with
// its key).
TEST_F(RPCWalletTest, ChainQueriesAreAnsweredDuringARefill)
{
    const unsigned int nSize = 1500;
    std::thread refill([&] { EXPECT_TRUE(Call("keypoolrefill", {int(nSize)}).is_null()); });
    auto PoolSize = [&] {
        LOCK(wallet.cs_wallet);
        return wallet.setKeyPool.size();
    };
    // Once the refill has stored its first keys, it is under way.
    const size_t nBefore = PoolSize();
    while (PoolSize() == nBefore)
        std::this_thread::yield();
    EXPECT_EQ(Call("getblockcount"), Value(nBestHeight));
    const size_t nAnswered = PoolSize();
    refill.join();
    EXPECT_LT(nAnswered, nSize + 1) << "the chain query waited for the whole refill";

    LOCK(wallet.cs_wallet);
    EXPECT_EQ(wallet.setKeyPool.size(), nSize + 1);
    EXPECT_EQ(*wallet.setKeyPool.begin(), 1);
    EXPECT_EQ(*wallet.setKeyPool.rbegin(), int64_t(nSize) + 1);
    CWalletDB walletdb(wallet.strWalletFile);
    for (int64_t nIndex : wallet.setKeyPool) {
        CKeyPool keypool;
        ASSERT_TRUE(walletdb.ReadPool(nIndex, keypool)) << nIndex;
        EXPECT_TRUE(wallet.HaveKey(keypool.vchPubKey.GetID())) << nIndex;
        EXPECT_TRUE(keypool.vchPubKey.IsCompressed()) << nIndex;
    }
}

TEST_F(RPCWalletTest, BackupNeverOverwritesTheWallet)
{
    Call("getnewaddress", {"kept"});
    const boost::filesystem::path dir = wnode.node.dir;
    const boost::filesystem::path walletPath = GetDataDir() / "wallet.dat";
    boost::filesystem::create_directories(dir / "backups");
    EXPECT_TRUE(Call("backupwallet", {(dir / "backups").string()}).is_null());
    EXPECT_TRUE(boost::filesystem::exists(dir / "backups" / "wallet.dat"));
    EXPECT_TRUE(Call("backupwallet", {(dir / "backups" / "named.dat").string()}).is_null());
    EXPECT_EQ(boost::filesystem::file_size(dir / "backups" / "named.dat"),
              boost::filesystem::file_size(dir / "backups" / "wallet.dat"));

    // Onto the wallet file itself, through its directory, or where nothing
    // can be written: refused with the reason, the wallet untouched.
    const uintmax_t nSize = boost::filesystem::file_size(walletPath);
    const std::string strItself = "Error: Wallet backup failed! (the destination is the wallet file itself)";
    const std::pair<boost::filesystem::path, std::string> refusals[] = {
        {walletPath, strItself},
        {GetDataDir(), strItself},
        {GetDataDir() / "." / "wallet.dat", strItself},
        {dir / "missing" / "x.dat", "Error: Wallet backup failed! (No such file or directory)"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.first.string());
        ExpectError(CallError("backupwallet", {refusal.first.string()}), RPC_WALLET_ERROR, refusal.second);
    }
    EXPECT_EQ(boost::filesystem::file_size(walletPath), nSize);
    EXPECT_EQ(Call("getaddressesbyaccount", {"kept"}).get_array().size(), 1u);
}

TEST_F(RPCWalletTest, ReserveBalance)
{
    auto Reserve = [](bool fReserve, double dAmount) {
        Object obj;
        obj.push_back(Pair("reserve", fReserve));
        obj.push_back(Pair("amount", dAmount));
        return Value(obj);
    };
    nReserveBalance = 0;
    EXPECT_EQ(Call("reservebalance"), Reserve(false, 0));
    EXPECT_EQ(Call("reservebalance", {true, 12.345678}), Reserve(true, 12.34));
    EXPECT_EQ(nReserveBalance, 12340000);
    EXPECT_EQ(Call("reservebalance"), Reserve(true, 12.34));
    // Rounded down to the cent: below a cent is no reserve.
    EXPECT_EQ(Call("reservebalance", {true, 0.005}), Reserve(false, 0));

    nReserveBalance = 5 * COIN;
    ExpectError(CallError("reservebalance", {true}), RPC_MISC_ERROR, "must provide amount to reserve balance.\n");
    ExpectError(CallError("reservebalance", {false, 1}), RPC_MISC_ERROR, "cannot specify amount to turn off reserve.\n");
    ExpectError(CallError("reservebalance", {true, 0}), RPC_TYPE_ERROR, "Invalid amount");
    ExpectError(CallError("reservebalance", {"yes"}), RPC_MISC_ERROR, "value is type str, expected bool");
    EXPECT_EQ(nReserveBalance, 5 * COIN);
    EXPECT_EQ(Call("reservebalance", {false}), Reserve(false, 0));
    EXPECT_EQ(nReserveBalance, 0);
}

// A key-pool entry the file cannot give (its record is gone) under each
// command that reserves a key: -4 with the cause in plain words, not the
// wallet's own text, which names its function (that goes to the log).
TEST_F(RPCBalanceTest, UnreadablePoolEntryIsAnsweredWithTheCause)
{
    const std::string strUnread = "Error: The wallet file could not be read: the operation failed";
    const struct {
        const char* pszMethod;
        Array params;
    } cases[] = {
        {"getnewaddress", {"a"}},
        {"getaccountaddress", {"b"}},
        {"sendtoaddress", {Foreign(), 1}},
        {"sendfrom", {"", Foreign(), 1}},
        {"sendmany", {"", Object{Pair(Foreign(), 1)}}},
    };
    for (const auto& c : cases) {
        int64_t nIndex = 0;
        {
            LOCK(wallet.cs_wallet);
            ASSERT_FALSE(wallet.setKeyPool.empty());
            nIndex = *wallet.setKeyPool.begin(); // the entry the next reservation takes
        }
        ASSERT_TRUE(CWalletDB(CRPCWalletNode::WALLET_FILE).ErasePool(nIndex));
        testutil::CLogCapture log;
        ExpectError(CallError(c.pszMethod, c.params), RPC_WALLET_ERROR, strUnread);
        EXPECT_NE(log.Finish().find("ReserveKeyFromKeyPool() : read failed"), std::string::npos)
            << c.pszMethod << ": the fault fired";
    }
}

TEST_F(RPCBalanceTest, CheckAndRepairTheSpentFlags)
{
    auto Result = [](int nMismatched, const char* pszAmountName, double dAmount) {
        Object obj;
        if (nMismatched == 0) {
            obj.push_back(Pair("wallet check passed", true));
        } else {
            obj.push_back(Pair("mismatched spent coins", nMismatched));
            obj.push_back(Pair(pszAmountName, dAmount));
        }
        return Value(obj);
    };
    // Resent with a parameter of any type; the transactions stay.
    EXPECT_TRUE(Call("resendtx", {Object()}).is_null());
    EXPECT_TRUE(Call("resendtx").is_null());

    // The index knows only spends in blocks; tx2's spend of coinbase 2,
    // still in the pool, is known all the same: no mismatch.
    EXPECT_EQ(Call("checkwallet"), Result(0, "", 0));
    // The wallet forgets that coinbase 1 was spent (the index knows).
    const uint256 hashCoinbase1 = tx1.vin[0].prevout.hash;
    const uint256 hashCoinbase2 = tx2.vin[0].prevout.hash;
    {
        LOCK(wallet.cs_wallet);
        wallet.mapWallet[hashCoinbase1].MarkUnspent(0);
    }
    EXPECT_EQ(Call("checkwallet"), Result(1, "amount in question", 50));
    EXPECT_EQ(Call("checkwallet"), Result(1, "amount in question", 50)); // only checked
    EXPECT_EQ(Call("repairwallet"), Result(1, "amount affected by repair", 50));
    EXPECT_EQ(Call("checkwallet"), Result(0, "", 0));
    {
        LOCK(wallet.cs_wallet);
        EXPECT_TRUE(wallet.mapWallet[hashCoinbase1].IsSpent(0));
        EXPECT_TRUE(wallet.mapWallet[hashCoinbase2].IsSpent(0));
    }
}

// ---------------------------------------------------------------------------
// Transaction listings

namespace {

// Category and amount of each entry, in order.
std::vector<std::pair<std::string, double> > Entries(const Value& value)
{
    std::vector<std::pair<std::string, double> > v;
    for (const Value& entry : value.get_array())
        v.emplace_back(find_value(entry.get_obj(), "category").get_str(),
                       find_value(entry.get_obj(), "amount").get_real());
    return v;
}

typedef std::vector<std::pair<std::string, double> > EntryList;

} // namespace

TEST_F(RPCBalanceTest, ListTransactionsWindow)
{
    ASSERT_EQ(Call("move", {"", "alpha", 2, 0, "note"}), Value(true));
    // Newest first while collecting, oldest first in the answer: the move's
    // debit, then its credit, last.
    const Value all = Call("listtransactions", {"*", 1000});
    const EntryList vAll = Entries(all);
    ASSERT_GE(vAll.size(), 7u);
    EXPECT_EQ(EntryList(vAll.end() - 2, vAll.end()), (EntryList{{"move", -2}, {"move", 2}}));
    const Object& credit = all.get_array().back().get_obj();
    EXPECT_EQ(rpctest::Names(credit),
              (std::vector<std::string>{"account", "category", "time", "amount", "otheraccount", "comment"}));
    EXPECT_EQ(find_value(credit, "otheraccount"), Value(""));
    EXPECT_EQ(find_value(credit, "comment"), Value("note"));

    struct Case {
        Array params;
        size_t nBegin, nEnd; // the slice of vAll expected
    };
    const size_t n = vAll.size();
    const Case cases[] = {
        {{"*", 0}, n, n},
        {{"*", 3}, n - 3, n},
        {{"*", 3, 2}, n - 5, n - 2},
        {{"*", 1000, n - 1}, 0, 1},
        {{"*", 5, n}, 0, 0},
        {{"*", 5, 1000000}, 0, 0},
        // Count and from near the 32-bit limit: the window is computed in
        // 64 bits (a 32-bit sum wrapped negative).
        {{"*", std::numeric_limits<int>::max(), 1}, 0, n - 1},
        {{"*", std::numeric_limits<int>::max(), std::numeric_limits<int>::max()}, 0, 0},
        {{"*", 1, std::numeric_limits<int>::max()}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Write(Value(c.params)));
        EXPECT_EQ(Entries(Call("listtransactions", c.params)), EntryList(vAll.begin() + c.nBegin, vAll.begin() + c.nEnd));
    }
    EXPECT_EQ(Entries(Call("listtransactions")), EntryList(vAll.end() - 10, vAll.end()));

    // One account: its receipts and its side of the move.
    EXPECT_EQ(Entries(Call("listtransactions", {"alpha"})),
              (EntryList{{"receive", 10}, {"receive", 3}, {"move", 2}}));
    EXPECT_EQ(Entries(Call("listtransactions", {"nobody"})), EntryList());
    ExpectError(CallError("listtransactions", {"*", -1, -1}), RPC_INVALID_PARAMETER, "Negative count");
    ExpectError(CallError("listtransactions", {"*", 1, -1}), RPC_INVALID_PARAMETER, "Negative from");
}

TEST_F(RPCBalanceTest, GetTransactionInBothForms)
{
    const Object wtx = Call("gettransaction", {tx1.GetHash().GetHex()}).get_obj();
    // The transaction's own fields, then the wallet's (txid, time and
    // tx-comment twice).
    const std::vector<std::string> vNames = rpctest::Names(wtx);
    const std::vector<std::string> vTail(vNames.end() - 12, vNames.end());
    EXPECT_EQ(vTail, (std::vector<std::string>{"tx-comment", "amount", "fee", "confirmations", "blockhash",
                                               "blockindex", "blocktime", "txid", "time", "timereceived",
                                               "tx-comment", "details"}));
    EXPECT_EQ(find_value(wtx, "amount"), Coins(-34));
    EXPECT_EQ(find_value(wtx, "fee"), Coins(-1));
    EXPECT_EQ(find_value(wtx, "confirmations"), Value(1));
    EXPECT_EQ(find_value(wtx, "blockhash"), Value(pindexBest->GetBlockHash().GetHex()));
    EXPECT_EQ(find_value(wtx, "blockindex"), Value(1));
    EXPECT_EQ(Entries(find_value(wtx, "details")),
              (EntryList{{"send", -10}, {"send", -5}, {"send", -34}, {"receive", 10}, {"receive", 5}}));
    for (const Value& entry : find_value(wtx, "details").get_array())
        EXPECT_EQ(find_value(entry.get_obj(), "confirmations").type(), null_type); // the short form

    // A receipt has no fee; a coinbase is generated.
    const Object coinbase = Call("gettransaction", {tx1.vin[0].prevout.hash.GetHex()}).get_obj();
    EXPECT_EQ(find_value(coinbase, "fee").type(), null_type);
    EXPECT_EQ(find_value(coinbase, "amount"), Coins(50));
    EXPECT_EQ(find_value(coinbase, "generated"), Value(true));
    EXPECT_EQ(Entries(find_value(coinbase, "details")), (EntryList{{"generate", 50}}));

    // Outside the wallet: as the node knows it.
    {
        LOCK(wallet.cs_wallet);
        wallet.mapWallet.erase(tx1.GetHash());
        wallet.mapWallet.erase(tx2.GetHash());
    }
    const Object known = Call("gettransaction", {tx1.GetHash().GetHex()}).get_obj();
    EXPECT_EQ(find_value(known, "blockhash"), Value(pindexBest->GetBlockHash().GetHex()));
    EXPECT_EQ(find_value(known, "confirmations"), Value(1));
    const Object pooled = Call("gettransaction", {tx2.GetHash().GetHex()}).get_obj();
    EXPECT_EQ(find_value(pooled, "blockhash").type(), null_type);
    EXPECT_EQ(find_value(pooled, "confirmations"), Value(0));
    ExpectError(CallError("gettransaction", {std::string(64, '0')}), RPC_INVALID_ADDRESS_OR_KEY,
                "No information available about transaction");
}

TEST_F(RPCBalanceTest, ListSinceBlock)
{
    auto Txids = [](const Value& result) {
        std::set<std::string> set;
        for (const Value& entry : find_value(result.get_obj(), "transactions").get_array())
            set.insert(find_value(entry.get_obj(), "txid").get_str());
        return set;
    };
    const CBlockIndex* pindex5 = pindexBest;
    const CBlockIndex* pindex4 = pindex5->pprev;
    const std::string strBest = pindex5->GetBlockHash().GetHex();
    CTransaction coinbase5;
    {
        LOCK(wallet.cs_wallet);
        for (const auto& item : wallet.mapWallet)
            if (item.second.IsCoinBase() && item.second.hashBlock == pindex5->GetBlockHash())
                coinbase5 = item.second;
    }

    const Value sinceBest = Call("listsinceblock", {strBest});
    EXPECT_EQ(Txids(sinceBest), (std::set<std::string>{tx2.GetHash().GetHex()}));
    EXPECT_EQ(find_value(sinceBest.get_obj(), "lastblock"), Value(strBest));
    EXPECT_EQ(Txids(Call("listsinceblock", {pindex4->GetBlockHash().GetHex()})),
              (std::set<std::string>{tx2.GetHash().GetHex(), tx1.GetHash().GetHex(), coinbase5.GetHash().GetHex()}));
    // An unknown block: everything after the genesis block.
    size_t nWalletTxs;
    {
        LOCK(wallet.cs_wallet);
        nWalletTxs = wallet.mapWallet.size();
    }
    EXPECT_EQ(Txids(Call("listsinceblock", {"not a hash"})).size(), nWalletTxs);
    EXPECT_EQ(Txids(Call("listsinceblock")).size(), nWalletTxs);

    EXPECT_EQ(find_value(Call("listsinceblock", {strBest, 2}).get_obj(), "lastblock"),
              Value(pindex4->GetBlockHash().GetHex()));
    EXPECT_EQ(find_value(Call("listsinceblock", {strBest, 6}).get_obj(), "lastblock"),
              Value(pindexGenesisBlock->GetBlockHash().GetHex()));
    EXPECT_EQ(find_value(Call("listsinceblock", {strBest, 7}).get_obj(), "lastblock"), Value(std::string(64, '0')));
    ExpectError(CallError("listsinceblock", {strBest, 0}), RPC_INVALID_PARAMETER, "Invalid parameter");
}

TEST_F(RPCBalanceTest, ListingsFollowAReorganisation)
{
    const CBlockIndex* pindex4;
    uint256 hash5, hashCoinbase5;
    {
        LOCK(cs_main);
        hash5 = pindexBest->GetBlockHash();
        pindex4 = pindexBest->pprev;
    }
    {
        LOCK(wallet.cs_wallet);
        for (const auto& item : wallet.mapWallet)
            if (item.second.IsCoinBase() && item.second.hashBlock == hash5)
                hashCoinbase5 = item.first;
    }
    ASSERT_NE(hashCoinbase5, 0);

    // A heavier branch from block 4 replaces block 5.
    const std::vector<CBlock> vBranch = wnode.node.Extend(pindex4, 2, "branch");
    {
        LOCK(cs_main);
        ASSERT_EQ(hashBestChain, vBranch.back().GetHash());
    }

    // Block 5's coinbase left the chain: depth -1, and no listing entry.
    EXPECT_EQ(find_value(Call("gettransaction", {hashCoinbase5.GetHex()}).get_obj(), "confirmations"), Value(-1));
    const Value all = Call("listtransactions", {"*", 1000});
    for (const Value& entry : all.get_array())
        EXPECT_NE(find_value(entry.get_obj(), "txid"), Value(hashCoinbase5.GetHex()));

    // Since the block that left: from the fork point (block 4) on, which
    // holds the branch's coinbases and not the older ones.
    std::set<std::string> setSince;
    const Value since = Call("listsinceblock", {hash5.GetHex()});
    for (const Value& entry : find_value(since.get_obj(), "transactions").get_array())
        setSince.insert(find_value(entry.get_obj(), "txid").get_str());
    EXPECT_EQ(setSince.count(vBranch[0].vtx[0].GetHash().GetHex()), 1u);
    EXPECT_EQ(setSince.count(vBranch[1].vtx[0].GetHash().GetHex()), 1u);
    EXPECT_EQ(setSince.count(hashCoinbase5.GetHex()), 0u);
    EXPECT_EQ(setSince.count(tx1.vin[0].prevout.hash.GetHex()), 0u);
}

// The listings, paged from the wallet's order index (listtransactions) or
// read without copying each record (listsinceblock), give byte for byte
// what the ordered copy of the whole wallet and a copy per record gave
// (walletref), on a wallet of sends, receipts to labelled and unlabelled
// addresses, a payment to itself, generated coins, a pooled receipt, moves
// between four accounts, accounting entries of the old form (no order
// position) and entries sharing one position with transactions (the file
// orders entry numbers by their little-endian bytes: 256 before 2), for
// every account and windows at the edges; and after records are erased
// behind the index's back and positions renumbered.
TEST_F(RPCBalanceTest, ListingsAsTheWholeWalletCopyGaveThem)
{
    ASSERT_EQ(Call("move", {"", "alpha", 2, 0, "note"}), Value(true));
    ASSERT_EQ(Call("move", {"beta", "gamma", 1.5, 0, ""}), Value(true));
    ASSERT_EQ(Call("sendtoaddress", {strGamma, 1.25}).type(), str_type);
    ASSERT_EQ(Call("sendtoaddress", {strBeta, 0.5}).type(), str_type); // to itself, labelled
    ASSERT_EQ(Call("move", {"gamma", "", 0.25, 0, "back"}), Value(true));
    wnode.node.Extend(pindexBest, 2);
    {
        LOCK2(cs_main, wallet.cs_wallet);
        // Entries of the old form and entries at one position with the
        // oldest transaction, numbered across the 256 boundary.
        int64_t nPosShared = std::numeric_limits<int64_t>::max();
        for (const auto& item : wallet.mapWallet)
            nPosShared = std::min(nPosShared, item.second.nOrderPos);
        CWalletDB walletdb(wallet.strWalletFile);
        const struct {
            const char* pszAccount;
            uint64_t nEntryNo;
            int64_t nOrderPos;
        } entries[] = {{"beta", 1000, -1}, {"", 1001, -1}, {"alpha", 2, nPosShared}, {"alpha", 256, nPosShared},
                       {"", 257, nPosShared}, {"gamma", 3, nPosShared}};
        for (const auto& e : entries) {
            CAccountingEntry entry;
            entry.strAccount = e.pszAccount;
            entry.nCreditDebit = int64_t(e.nEntryNo) * CENT;
            entry.nTime = 1000 + int64_t(e.nEntryNo);
            entry.strOtherAccount = "elsewhere";
            entry.strComment = strprintf("entry %d", e.nEntryNo);
            entry.nOrderPos = e.nOrderPos;
            ASSERT_TRUE(walletdb.WriteAccountingEntry(e.nEntryNo, entry));
        }
    }

    const std::vector<std::string> vAccounts = {"*", "", "alpha", "beta", "gamma", "nobody"};
    auto CheckAll = [&](const char* pszState) {
        SCOPED_TRACE(pszState);
        size_t n;
        {
            LOCK2(cs_main, wallet.cs_wallet);
            n = walletref::ListTransactionsByOrderedCopy("*", 100000, 0).size();
        }
        ASSERT_GE(n, 20u);
        const int nMax = std::numeric_limits<int>::max();
        const std::vector<std::pair<int, int> > vWindows = {
            {0, 0}, {1, 0}, {3, 0}, {3, 2}, {10, 0}, {1000, 0}, {2, int(n) - 1}, {5, int(n)}, {int(n), 0},
            {1, int(n) + 5}, {7, 9}, {nMax, 1}, {nMax, nMax}};
        for (const std::string& strAccount : vAccounts) {
            for (const auto& w : vWindows) {
                SCOPED_TRACE(strprintf("listtransactions \"%s\" %d %d", strAccount, w.first, w.second));
                const std::string strActual = Write(Call("listtransactions", {strAccount, w.first, w.second}));
                LOCK2(cs_main, wallet.cs_wallet);
                EXPECT_EQ(strActual,
                          Write(Value(walletref::ListTransactionsByOrderedCopy(strAccount, w.first, w.second))));
            }
        }
        // listsinceblock: everything, since the best block, the one below,
        // the genesis block, an unknown one (as the genesis block).
        const CBlockIndex* pindexTip;
        {
            LOCK(cs_main);
            pindexTip = pindexBest;
        }
        const std::vector<std::pair<Array, int> > vSince = {
            {{}, -1},
            {{pindexTip->GetBlockHash().GetHex()}, 1},
            {{pindexTip->pprev->GetBlockHash().GetHex()}, 2},
            {{pindexGenesisBlock->GetBlockHash().GetHex()}, pindexTip->nHeight + 1},
            {{"not a hash"}, pindexTip->nHeight + 1}};
        for (const auto& since : vSince) {
            SCOPED_TRACE("listsinceblock " + Write(Value(since.first)));
            const std::string strActual =
                Write(find_value(Call("listsinceblock", since.first).get_obj(), "transactions"));
            LOCK2(cs_main, wallet.cs_wallet);
            EXPECT_EQ(strActual, Write(Value(walletref::ListSinceByCopies(since.second))));
        }
    };
    CheckAll("as built");

    // Records erased behind the index's back, then one put back (each a
    // count that differs from the index's).
    CWalletTx wtxErased;
    {
        LOCK(wallet.cs_wallet);
        const auto it = std::next(wallet.mapWallet.begin(), 3);
        wtxErased = it->second;
        wallet.mapWallet.erase(it);
        wallet.mapWallet.erase(tx1.GetHash());
    }
    CheckAll("two records erased");
    {
        LOCK(wallet.cs_wallet);
        wallet.mapWallet[wtxErased.GetHash()] = wtxErased;
    }
    CheckAll("one put back");

    // Positions renumbered (as a repair would), with the index told.
    {
        LOCK(wallet.cs_wallet);
        int64_t nPos = 0;
        for (auto& item : wallet.mapWallet)
            item.second.nOrderPos = 1000 - 2 * nPos++;
        wallet.InvalidateOrderIndex();
    }
    CheckAll("positions renumbered");
}

// ---------------------------------------------------------------------------
// Sending and the fee rate

namespace {

// The wallet holds the chain's paying key; five blocks with coinbase
// maturity 2, so coinbases 1 to 3 (150 in all) are spendable and belong to
// the default account. The accounts API is on (for move).
class RPCSendTest : public RPCWalletTest
{
protected:
    std::vector<CBlock> vBlocks;
    std::string strOther; // a foreign address

    void SetUp() override
    {
        mapArgs["-enableaccounts"] = "1";
        mapArgs["-staking"] = "0";
        nCoinbaseMaturity = 2;
        nTransactionFee = 1000;
        {
            LOCK(wallet.cs_wallet);
            ASSERT_TRUE(wallet.AddKeyPubKey(wnode.node.key, wnode.node.key.GetPubKey()));
        }
        RegisterWallet(&wallet);
        vBlocks = wnode.node.Extend(pindexGenesisBlock, 5);
        strOther = CBrenvoAddress(CKeyID(uint160(77))).ToString();
    }

    void TearDown() override { UnregisterAllWallets(); }

    const CWalletTx& Record(const Value& txid)
    {
        LOCK(wallet.cs_wallet);
        return wallet.mapWallet.at(uint256(txid.get_str()));
    }
    size_t WalletSize()
    {
        LOCK(wallet.cs_wallet);
        return wallet.mapWallet.size();
    }
    // The fee a payment of the wallet paid: inputs less outputs.
    int64 Fee(const CWalletTx& wtx)
    {
        LOCK(wallet.cs_wallet);
        int64 nFee = 0;
        for (const CTxIn& txin : wtx.vin)
            nFee += wallet.mapWallet.at(txin.prevout.hash).vout[txin.prevout.n].nValue;
        for (const CTxOut& txout : wtx.vout)
            nFee -= txout.nValue;
        return nFee;
    }
};

} // namespace

// Every check comes before the wallet is asked, in the order given: a
// refused call changes nothing.
TEST_F(RPCSendTest, RefusalsChangeNothing)
{
    const Value addr(strOther);
    const struct {
        const char* method;
        Array params;
        int nCode;
        std::string strMessage;
    } cases[] = {
        {"sendtoaddress", {addr}, RPC_MISC_ERROR, HelpText(&sendtoaddress)},
        {"sendtoaddress", {"nonsense", 0}, RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address"},
        {"sendtoaddress", {addr, 0}, RPC_TYPE_ERROR, "Invalid amount"},
        {"sendtoaddress", {addr, -1}, RPC_TYPE_ERROR, "Invalid amount"},
        {"sendtoaddress", {addr, 1, 5}, RPC_MISC_ERROR, "value is type int, expected str"},
        {"sendtoaddress", {addr, 1000}, RPC_WALLET_ERROR, "Insufficient funds"},
        {"sendfrom", {"", addr}, RPC_MISC_ERROR, HelpText(&sendfrom)},
        {"sendfrom", {"*", addr, 1}, RPC_WALLET_INVALID_ACCOUNT_NAME, "Invalid account name"},
        {"sendfrom", {"", "nonsense", 1}, RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address"},
        {"sendfrom", {"", addr, 1, "1"}, RPC_MISC_ERROR, "value is type str, expected int"},
        {"sendfrom", {"", addr, 150.000001}, RPC_WALLET_INSUFFICIENT_FUNDS, "Account has insufficient funds"},
        {"sendfrom", {"", addr, 1, 6}, RPC_WALLET_INSUFFICIENT_FUNDS, "Account has insufficient funds"},
        // Equal to the account's balance: on to the wallet, which wants a fee too.
        {"sendfrom", {"", addr, 150}, RPC_WALLET_ERROR, "Insufficient funds"},
        {"sendmany", {""}, RPC_MISC_ERROR, HelpText(&sendmany)},
        {"sendmany", {"", "x"}, RPC_MISC_ERROR, "value is type str, expected obj"},
        {"sendmany", {"", Object{{"nonsense", 1}}}, RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address: nonsense"},
        {"sendmany", {"", Object{{strOther, 1}, {strOther, 2}}}, RPC_INVALID_PARAMETER,
         "Invalid parameter, duplicated address: " + strOther},
        {"sendmany", {"", Object{{strOther, 0}}}, RPC_TYPE_ERROR, "Invalid amount"},
        {"sendmany", {"", Object{}}, RPC_WALLET_ERROR, "Transaction creation failed"},
        {"sendmany", {"", Object{{strOther, 151}}}, RPC_WALLET_INSUFFICIENT_FUNDS, "Account has insufficient funds"},
        {"sendmany", {"", Object{{strOther, 150}}}, RPC_WALLET_INSUFFICIENT_FUNDS, "Insufficient funds"},
        {"settxfee", {}, RPC_MISC_ERROR, HelpText(&settxfee)},
        {"settxfee", {0.0005}, RPC_MISC_ERROR, HelpText(&settxfee)},
        {"settxfee", {0}, RPC_TYPE_ERROR, "Invalid amount"},
        {"settxfee", {"0.1"}, RPC_MISC_ERROR, "value is type str, expected real"},
    };
    const size_t nRecords = WalletSize();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + json::Write(Value(c.params)));
        ExpectError(CallError(c.method, c.params), c.nCode, c.strMessage);
        EXPECT_EQ(WalletSize(), nRecords);
        EXPECT_EQ(nTransactionFee, 1000);
    }
    EXPECT_EQ(wallet.GetBalance(), 150 * COIN);
}

// A payment's texts: comment and comment-to in the record at any length,
// the transaction comment cut to 140 bytes; empty or null texts store
// nothing. The payment is charged to its account.
TEST_F(RPCSendTest, PaymentsCarryTheirTexts)
{
    const std::string strLongComment(300, 'c'), strTxComment(200, 't');
    Value txid = Call("sendtoaddress", {strOther, 1.5, strLongComment, "someone", strTxComment});
    const CWalletTx& wtx = Record(txid);
    EXPECT_EQ(wtx.GetHash().GetHex(), txid.get_str());
    EXPECT_EQ(wtx.mapValue.at("comment"), strLongComment);
    EXPECT_EQ(wtx.mapValue.at("to"), "someone");
    EXPECT_EQ(wtx.strTxComment, strTxComment.substr(0, 140));
    EXPECT_EQ(wtx.strFromAccount, "");
    {
        LOCK(cs_main);
        EXPECT_TRUE(mempool.exists(wtx.GetHash()));
    }

    txid = Call("sendtoaddress", {strOther, 1, "", Value()});
    EXPECT_EQ(Record(txid).mapValue.count("comment"), 0u);
    EXPECT_EQ(Record(txid).mapValue.count("to"), 0u);

    ASSERT_EQ(Call("move", {"", "alpha", 20}), Value(true));
    txid = Call("sendfrom", {"alpha", strOther, 20, 1, "from alpha", "them", "on chain"});
    EXPECT_EQ(Record(txid).strFromAccount, "alpha");
    EXPECT_EQ(Record(txid).mapValue.at("comment"), "from alpha");
    EXPECT_EQ(Record(txid).mapValue.at("to"), "them");
    EXPECT_EQ(Record(txid).strTxComment, "on chain");
    // The fee is charged to the account as well.
    EXPECT_EQ(Call("getbalance", {"alpha", 0}), ValueFromAmount(-Fee(Record(txid))));
    ExpectError(CallError("sendfrom", {"alpha", strOther, 0.01, 0}), RPC_WALLET_INSUFFICIENT_FUNDS,
                "Account has insufficient funds");

    const std::string strA = CBrenvoAddress(CKeyID(uint160(501))).ToString();
    const std::string strB = CBrenvoAddress(CKeyID(uint160(502))).ToString();
    txid = Call("sendmany", {"", Object{{strA, 1}, {strB, 2.25}}, 1, "many", "many on chain"});
    const CWalletTx& many = Record(txid);
    EXPECT_EQ(many.mapValue.at("comment"), "many");
    EXPECT_EQ(many.mapValue.count("to"), 0u);
    EXPECT_EQ(many.strTxComment, "many on chain");
    // The recipients in the order written, the change somewhere among them.
    std::vector<int64> vPaid;
    for (const CTxOut& txout : many.vout)
        if (!wallet.IsMine(txout))
            vPaid.push_back(txout.nValue);
    EXPECT_EQ(vPaid, (std::vector<int64>{COIN, 225 * COIN / 100}));
    EXPECT_EQ(many.vout.size(), 3u);
}

// The lock state: a locked wallet is refused before the wallet is asked
// (after the address); the staking-only state by the wallet's own text
// for sendtoaddress and by the guard for the others.
TEST_F(RPCSendTest, LockStates)
{
    wnode.Encrypt(SecureString(PASS));
    const Value addr(strOther);
    ExpectError(CallError("sendtoaddress", {"nonsense", 1}), RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address");
    ExpectError(CallError("sendtoaddress", {addr, 1}), RPC_WALLET_UNLOCK_NEEDED, LOCKED_TEXT);
    ExpectError(CallError("sendfrom", {"", addr, 1}), RPC_WALLET_UNLOCK_NEEDED, LOCKED_TEXT);
    ExpectError(CallError("sendmany", {"", Object{{strOther, 1}}}), RPC_WALLET_UNLOCK_NEEDED, LOCKED_TEXT);
    // The usage text tells that a passphrase is needed.
    EXPECT_EQ(json::find_value(CallError("sendtoaddress", {addr}), "message").get_str(),
              HelpText(&sendtoaddress));
    EXPECT_NE(HelpText(&sendtoaddress).find("requires wallet passphrase"), std::string::npos);

    ASSERT_TRUE(Call("walletpassphrase", {PASS, 60, true}).is_null());
    ExpectError(CallError("sendtoaddress", {addr, 1}), RPC_WALLET_ERROR,
                "Error: Wallet unlocked for staking only, unable to create transaction.");
    ExpectError(CallError("sendfrom", {"", addr, 1}), RPC_WALLET_UNLOCK_NEEDED, STAKING_TEXT);
    ExpectError(CallError("sendmany", {"", Object{{strOther, 1}}}), RPC_WALLET_UNLOCK_NEEDED, STAKING_TEXT);
    EXPECT_EQ(WalletSize(), 5u);
    ASSERT_TRUE(Call("walletlock").is_null());
}

// settxfee keeps whole cents of an amount of at least 0.001; later payments
// pay it per started 1,000 bytes (and never less than the minimum fee).
TEST_F(RPCSendTest, FeeRate)
{
    const struct {
        double dAmount;
        int64 nFee;
    } cases[] = {{0.001, 0}, {0.005, 0}, {0.0123, 10000}, {0.05, 50000}, {2, 2 * COIN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dAmount);
        EXPECT_EQ(Call("settxfee", {c.dAmount}), Value(true));
        EXPECT_EQ(nTransactionFee, c.nFee);
    }

    ASSERT_EQ(Call("settxfee", {0.05}), Value(true));
    Value txid = Call("sendtoaddress", {strOther, 1});
    EXPECT_EQ(Fee(Record(txid)), 50000);
    ASSERT_EQ(Call("settxfee", {0.001}), Value(true));
    txid = Call("sendtoaddress", {strOther, 1});
    EXPECT_EQ(Fee(Record(txid)), 1000) << "the minimum fee";
}

// A payment the memory pool refuses leaves no record; the commands say so.
TEST_F(RPCSendTest, RefusedByThePool)
{
    UnregisterWallet(&wallet);
    CTransaction conflict = wnode.node.Spend({{vBlocks[0].vtx[0], 0}, {vBlocks[1].vtx[0], 0}, {vBlocks[2].vtx[0], 0}},
                                             {149 * COIN}, static_cast<unsigned int>(pindexBest->nTime + 1));
    {
        LOCK(cs_main);
        ASSERT_TRUE(AcceptToMemoryPool(mempool, conflict, false, nullptr));
    }
    RegisterWallet(&wallet);

    ExpectError(CallError("sendmany", {"", Object{{strOther, 1}}}), RPC_WALLET_ERROR, "Transaction commit failed");
    EXPECT_EQ(WalletSize(), 5u);
    ExpectError(CallError("sendtoaddress", {strOther, 1}), RPC_WALLET_ERROR,
                "Error: The transaction was rejected! This might happen if some of the coins in your wallet were "
                "already spent, such as if you used a copy of wallet.dat and coins were spent in the copy but not "
                "marked as spent here.");
    EXPECT_EQ(WalletSize(), 5u);
}

// A payment that was sent is answered with its id, also when the record of
// a coin it spends cannot be written (a full disk): a client that read an
// error would pay again. The payment is in the pool and in the wallet, its
// coin spent; the node runs on (the next start derives the flag again).
TEST_F(RPCSendTest, SentPaymentIsAnsweredWithItsIdWhenACoinsRecordFails)
{
    const Value addr(strOther);
    const struct {
        const char* method;
        Array params;
    } cases[] = {
        {"sendtoaddress", {addr, 1}},
        {"sendfrom", {"", addr, 1}},
        {"sendmany", {"", Object{{strOther, 1}}}},
    };
    int64 nBalance = wallet.GetBalance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        int nTxWrites = 0, nRefused = 0;
        // The payment's record is the first "tx" record written, the record
        // of the coin it spends the second.
        CDBFaultHook prev = SetDBFaultHook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
            if (point != CDBFaultPoint::WRITE || pssKey == nullptr)
                return false;
            CDataStream ssKey(*pssKey);
            std::string strType;
            ssKey >> strType;
            const bool fRefuse = strType == "tx" && ++nTxWrites == 2;
            nRefused += fRefuse;
            return fRefuse;
        });
        Value txid;
        try {
            txid = tableRPC.execute(c.method, c.params);
        } catch (const Object& error) {
            txid = Value(json::Write(Value(error)));
        }
        SetDBFaultHook(prev);
        ASSERT_EQ(nRefused, 1) << "the fault fired";
        ASSERT_EQ(txid.type(), str_type);
        ASSERT_EQ(txid.get_str().size(), 64u) << txid.get_str();
        const CWalletTx& wtx = Record(txid);
        {
            LOCK(cs_main);
            EXPECT_TRUE(mempool.exists(wtx.GetHash()));
        }
        for (const CTxIn& txin : wtx.vin) {
            LOCK(wallet.cs_wallet);
            EXPECT_TRUE(wallet.mapWallet.at(txin.prevout.hash).IsSpent(txin.prevout.n));
        }
        nBalance -= COIN + Fee(wtx);
        EXPECT_EQ(wallet.GetBalance(), nBalance);
        EXPECT_FALSE(fShutdownOnFailure);
    }
}

// A full disk at each moment of a payment, on purpose, through each sending
// command. The pool holds its target, so the change key's reservation tops
// it up first: a refused new key leaves the pool's keys, and the payment is
// sent and answered with its id. With no key left, or when the payment's
// own record is refused, the answer is -4 with the cause, and nothing is
// sent; no answer names a function of the wallet.
TEST_F(RPCSendTest, AFullDiskAtTheTopUpOrAtThePaymentsRecord)
{
    const std::string strNotWritten = "Error: The wallet file could not be written: Input/output error";
    const Value addr(strOther);
    const struct {
        const char* method;
        Array params;
    } commands[] = {
        {"sendtoaddress", {addr, 1}},
        {"sendfrom", {"", addr, 1}},
        {"sendmany", {"", Object{{strOther, 1}}}},
    };
    const struct {
        const char* pszName;
        const char* pszType; // every write of this record type is refused
        bool fEmptyPool;     // the pool holds no key when the payment starts
        bool fSent;
    } moments[] = {
        {"the top-up's key", "keymeta", false, true},
        {"the top-up's pool entry", "pool", false, true},
        {"the top-up's key, no key left", "keymeta", true, false},
        {"the top-up's pool entry, no key left", "pool", true, false},
        {"the payment's own record", "tx", false, false},
    };
    for (const auto& m : moments) {
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(m.pszName) + ", " + c.method);
            size_t nPool = 0;
            {
                // A key taken for good leaves the pool at its target (3);
                // with -keypool 0 the top-ups keep one key, and the pool
                // drains.
                LOCK(wallet.cs_wallet);
                CPubKey pub;
                ASSERT_TRUE(wallet.GetKeyFromPool(pub));
                mapArgs["-keypool"] = "0";
                while (m.fEmptyPool && !wallet.setKeyPool.empty())
                    ASSERT_TRUE(wallet.GetKeyFromPool(pub));
                mapArgs["-keypool"] = "3";
                nPool = wallet.setKeyPool.size();
            }
            ASSERT_EQ(nPool, m.fEmptyPool ? 0u : 3u) << "the pool below what a top-up keeps";
            const size_t nRecords = WalletSize();
            const int64 nBalance = wallet.GetBalance();

            int nRefused = 0;
            std::string strAnswer;
            {
                CDBFaultHook prev =
                    SetDBFaultHook([&](CDBFaultPoint point, const std::string&, const CDataStream* pssKey) {
                        if (point != CDBFaultPoint::WRITE || pssKey == nullptr)
                            return false;
                        CDataStream ssKey(*pssKey);
                        std::string strType;
                        ssKey >> strType;
                        const bool fRefuse = strType == m.pszType;
                        nRefused += fRefuse;
                        return fRefuse;
                    });
                try {
                    strAnswer = tableRPC.execute(c.method, c.params).get_str();
                } catch (const Object& error) {
                    strAnswer = strprintf("%d %s", find_value(error, "code").get_int(),
                                          find_value(error, "message").get_str());
                }
                SetDBFaultHook(prev);
            }
            ASSERT_GE(nRefused, 1) << "the fault fired";
            if (!m.fSent) {
                EXPECT_EQ(strAnswer, strprintf("%d %s", RPC_WALLET_ERROR, strNotWritten));
                EXPECT_EQ(WalletSize(), nRecords) << "nothing sent";
                EXPECT_EQ(wallet.GetBalance(), nBalance);
                continue;
            }
            ASSERT_EQ(strAnswer.size(), 64u) << strAnswer;
            const CWalletTx& wtx = Record(Value(strAnswer));
            {
                LOCK(cs_main);
                EXPECT_TRUE(mempool.exists(wtx.GetHash()));
            }
            EXPECT_EQ(wallet.GetBalance(), nBalance - COIN - Fee(wtx));
            LOCK(wallet.cs_wallet);
            EXPECT_EQ(wallet.setKeyPool.size(), nPool - 1) << "the change took a key of the pool; none was added";
        }
    }
}

// Enough large amounts to wrap a 64-bit total: the sum stops far above any
// balance instead of turning negative and passing the account's test.
TEST_F(RPCSendTest, HugeTotalsDoNotWrap)
{
    Object payments;
    const int nMembers = 44000; // 44,000 x 210,000,000 coins > 2^63 base units
    for (int i = 0; i < nMembers; i++)
        payments.push_back(Pair(CBrenvoAddress(CKeyID(uint160(1000 + i))).ToString(), 210000000.0));
    ExpectError(CallError("sendmany", {"", payments}), RPC_WALLET_INSUFFICIENT_FUNDS, "Account has insufficient funds");
    EXPECT_EQ(WalletSize(), 5u);
}
