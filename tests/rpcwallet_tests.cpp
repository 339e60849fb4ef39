// Tests of the wallet-command guards and the lock-state commands, called
// through the command table with a file-backed test wallet: the answers in
// each encryption state, encryption and its shutdown request, timed and
// staking-only unlocks (parameters checked before anything changes, huge
// timeouts clamped), relocking by the timer of a running server, passphrase
// changes, and the wiping of a request after dispatch.
#include "rpcwallet.h"

#include "log_capture.h"
#include "rpc_test_server.h"
#include "rpc_test_util.h"
#include "rpc_wallet_fixture.h"

#include "init.h"
#include "rpcserver.h"
#include "util.h"
#include "wallet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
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

Value Call(const std::string& strMethod, const Array& params = Array())
{
    return tableRPC.execute(strMethod, params);
}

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
