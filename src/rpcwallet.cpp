// rpcwallet.cpp - wallet commands: addresses and accounts, balances,
// sending, listings, message signing, multisignature scripts, encryption
// and timed unlock, wallet maintenance; the guards and timed-unlock state
// of rpcwallet.h.
//
// Handlers of the command table, declared in rpcserver.h. The encryption
// and timed-unlock commands are built; the others are not yet: each
// already has its usage line, help text and parameter-count check, and
// answers a call that passes the check with its help text as well (code -1
// through the dispatcher), so the table, the help listing and the
// dispatcher's rules work in full. Building a command replaces its last
// line with the body.
#include "rpcwallet.h"

#include "crypter.h"
#include "init.h"
#include "rpcserver.h"
#include "wallet.h"

#include <algorithm>
#include <stdexcept>

using namespace json;

// ---------------------------------------------------------------------------
// Guards and timed-unlock state

CCriticalSection cs_nWalletUnlockTime;
int64 nWalletUnlockTime GUARDED_BY(cs_nWalletUnlockTime) = 0;

void EnsureWalletIsUnlocked()
{
    if (pwalletMain->IsLocked())
        throw JSONRPCError(RPC_WALLET_UNLOCK_NEEDED, "Error: Please enter the wallet passphrase with walletpassphrase first.");
    if (fWalletUnlockStakingOnly)
        throw JSONRPCError(RPC_WALLET_UNLOCK_NEEDED, "Error: Wallet is unlocked for staking only.");
}

std::string HelpRequiringPassphrase()
{
    return pwalletMain && pwalletMain->IsCrypted()
               ? "\nrequires wallet passphrase to be set with walletpassphrase first"
               : "";
}

void accountingDeprecationCheck()
{
    if (!GetBoolArg("-enableaccounts", false))
        throw std::runtime_error(
            "Accounting API is deprecated and will be removed in future.\n"
            "It can easily result in negative or odd balances if misused or misunderstood, which has happened in the field.\n"
            "If you still want to enable it, add to your config file enableaccounts=1\n");
    if (GetBoolArg("-staking", true))
        throw std::runtime_error("If you want to use accounting API, staking must be disabled, add to your config file staking=0\n");
}

void LockWallet(CWallet* pWallet)
{
    LOCK(cs_nWalletUnlockTime);
    nWalletUnlockTime = 0;
    pWallet->Lock();
}

// Whether a help request or a wrong parameter count gets the usage text: a
// command answers with it only in the encryption state it is meant for, and
// a help request in the other state with true, so that the help listing
// shows it only where it applies. Without a wallet (a handler asked for help
// directly; the dispatcher never runs these commands then) the usage text.
static bool UsageFitsWallet(bool fForEncrypted)
{
    return !pwalletMain || pwalletMain->IsCrypted() == fForEncrypted;
}

// A passphrase parameter as the wallet takes it: up to its first NUL byte,
// straight into page-locked memory (room for 100 characters is reserved
// first, so that a usual passphrase is never reallocated and left behind).
// A non-string throws the JSON type error, which names no content.
static SecureString PassphraseFromValue(const Value& value)
{
    SecureString strPassphrase;
    strPassphrase.reserve(100);
    strPassphrase = value.get_str().c_str();
    return strPassphrase;
}

Value getnewaddress(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getnewaddress [account]\n"
        "Returns a new Kovrel address for receiving payments.  If [account] is given,\n"
        "the address is added to the address book so that payments received with it\n"
        "are credited to [account].";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getnewpubkey(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getnewpubkey [account]\n"
        "Returns a new public key for coinbase generation.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getaccountaddress(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getaccountaddress <account>\n"
        "Returns the current Kovrel address for receiving payments to this account.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value setaccount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "setaccount <KovrelAddress> <account>\n"
        "Sets the account associated with the given address.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getaccount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getaccount <KovrelAddress>\n"
        "Returns the account associated with the given address.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getaddressesbyaccount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getaddressesbyaccount <account>\n"
        "Returns the list of addresses for the given account.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value sendtoaddress(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "sendtoaddress <KovrelAddress> <amount> [comment] [comment-to] [tx-comment]\n"
        "<amount> is a real and is rounded to the nearest 0.000001";
    if (fHelp || params.size() < 2 || params.size() > 5)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getreceivedbyaddress(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getreceivedbyaddress <Kovreladdress> [minconf=1]\n"
        "Returns the total amount received by <Kovreladdress> in transactions with at least [minconf] confirmations.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value getreceivedbyaccount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getreceivedbyaccount <account> [minconf=1]\n"
        "Returns the total amount received by addresses with <account> in transactions with at least [minconf] confirmations.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value listreceivedbyaddress(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "listreceivedbyaddress [minconf=1] [includeempty=false]\n"
        "[minconf] is the minimum number of confirmations before payments are included.\n"
        "[includeempty] whether to include addresses that haven't received any payments.\n"
        "Returns an array of objects containing:\n"
        "  \"address\" : receiving address\n"
        "  \"account\" : the account of the receiving address\n"
        "  \"amount\" : total amount received by the address\n"
        "  \"confirmations\" : number of confirmations of the most recent transaction included";
    if (fHelp || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value listreceivedbyaccount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "listreceivedbyaccount [minconf=1] [includeempty=false]\n"
        "[minconf] is the minimum number of confirmations before payments are included.\n"
        "[includeempty] whether to include accounts that haven't received any payments.\n"
        "Returns an array of objects containing:\n"
        "  \"account\" : the account of the receiving addresses\n"
        "  \"amount\" : total amount received by addresses with this account\n"
        "  \"confirmations\" : number of confirmations of the most recent transaction included";
    if (fHelp || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value backupwallet(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "backupwallet <destination>\n"
        "Safely copies wallet.dat to destination, which can be a directory or a path with filename.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value keypoolrefill(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "keypoolrefill [new-size]\n"
        "Fills the keypool.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value walletpassphrase(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "walletpassphrase <passphrase> <timeout> [stakingonly]\n"
        "Stores the wallet decryption key in memory for <timeout> seconds.\n"
        "If [stakingonly] is true sending functions are disabled.";
    if (UsageFitsWallet(true) && (fHelp || params.size() < 2 || params.size() > 3))
        throw std::runtime_error(strHelp);
    if (fHelp)
        return true;
    if (!fServer)
        throw JSONRPCError(RPC_SERVER_NOT_STARTED, "Error: RPC server was not started, use server=1 to change this.");
    if (!pwalletMain->IsCrypted())
        throw JSONRPCError(RPC_WALLET_WRONG_ENC_STATE,
                           "Error: running with an unencrypted wallet, but walletpassphrase was called.");

    // Every parameter is read and checked before the wallet changes: a bad
    // timeout or flag must not leave the wallet unlocked without a timer, or
    // fully unlocked when staking only was asked for.
    const SecureString strWalletPass = PassphraseFromValue(params[0]);
    if (strWalletPass.empty())
        throw std::runtime_error(
            "walletpassphrase <passphrase> <timeout>\n"
            "Stores the wallet decryption key in memory for <timeout> seconds.");
    const int64 nSleepTime =
        std::max(-MAX_WALLET_UNLOCK_SECONDS, std::min(params[1].get_int64(), MAX_WALLET_UNLOCK_SECONDS));
    const bool fStakingOnly = params.size() > 2 ? params[2].get_bool() : false;

    // An unlocked wallet is unlocked again, which tests the passphrase anew;
    // a wrong one changes nothing (an unlocked wallet keeps its deadline).
    if (!pwalletMain->Unlock(strWalletPass))
        throw JSONRPCError(RPC_WALLET_PASSPHRASE_INCORRECT, "Error: The wallet passphrase entered was incorrect.");

    // Before the timer is armed, which could otherwise lock the store under
    // the new keys' feet. A pool that cannot be written must not leave the
    // wallet unlocked without a deadline: it is locked again.
    try {
        pwalletMain->TopUpKeyPool();
    } catch (...) {
        LockWallet(pwalletMain);
        throw;
    }

    {
        // Arming the timer under the lock makes a timer that fires at once
        // (a timeout of 0 or less) wait until the state is complete.
        LOCK(cs_nWalletUnlockTime);
        nWalletUnlockTime = GetTime() + nSleepTime;
        CWallet* pwallet = pwalletMain;
        RPCRunLater("lockwallet", [pwallet]() { LockWallet(pwallet); }, nSleepTime);
        fWalletUnlockStakingOnly = fStakingOnly;
    }

    return Value::null;
}

Value walletpassphrasechange(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "walletpassphrasechange <oldpassphrase> <newpassphrase>\n"
        "Changes the wallet passphrase from <oldpassphrase> to <newpassphrase>.";
    if (UsageFitsWallet(true) && (fHelp || params.size() != 2))
        throw std::runtime_error(strHelp);
    if (fHelp)
        return true;
    if (!pwalletMain->IsCrypted())
        throw JSONRPCError(RPC_WALLET_WRONG_ENC_STATE,
                           "Error: running with an unencrypted wallet, but walletpassphrasechange was called.");

    const SecureString strOldWalletPass = PassphraseFromValue(params[0]);
    const SecureString strNewWalletPass = PassphraseFromValue(params[1]);
    if (strOldWalletPass.empty() || strNewWalletPass.empty())
        throw std::runtime_error(strHelp);

    // The unlock time, the timer and the staking-only flag stay as they are.
    if (!pwalletMain->ChangeWalletPassphrase(strOldWalletPass, strNewWalletPass))
        throw JSONRPCError(RPC_WALLET_PASSPHRASE_INCORRECT, "Error: The wallet passphrase entered was incorrect.");

    return Value::null;
}

Value walletlock(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "walletlock\n"
        "Removes the wallet encryption key from memory, locking the wallet.\n"
        "After calling this method, you will need to call walletpassphrase again\n"
        "before being able to call any methods which require the wallet to be unlocked.";
    if (UsageFitsWallet(true) && (fHelp || params.size() != 0))
        throw std::runtime_error(strHelp);
    if (fHelp)
        return true;
    if (!pwalletMain->IsCrypted())
        throw JSONRPCError(RPC_WALLET_WRONG_ENC_STATE,
                           "Error: running with an unencrypted wallet, but walletlock was called.");

    // The timer stays armed: when it fires it finds the wallet locked.
    {
        LOCK(cs_nWalletUnlockTime);
        pwalletMain->Lock();
        nWalletUnlockTime = 0;
    }

    return Value::null;
}

Value encryptwallet(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "encryptwallet <passphrase>\n"
        "Encrypts the wallet with <passphrase>.";
    if (UsageFitsWallet(false) && (fHelp || params.size() != 1))
        throw std::runtime_error(strHelp);
    if (fHelp)
        return true;
    if (pwalletMain->IsCrypted())
        throw JSONRPCError(RPC_WALLET_WRONG_ENC_STATE,
                           "Error: running with an encrypted wallet, but encryptwallet was called.");

    const SecureString strWalletPass = PassphraseFromValue(params[0]);
    if (strWalletPass.empty())
        throw std::runtime_error(strHelp);

    // A failure part-way through writing the encrypted keys ends the process
    // inside EncryptWallet; false means nothing changed.
    if (!pwalletMain->EncryptWallet(strWalletPass))
        throw JSONRPCError(RPC_WALLET_ENCRYPTION_FAILED, "Error: Failed to encrypt the wallet.");

    // The node stops so that it starts again with the encrypted wallet (the
    // key pool is new, so earlier backups lack the new keys).
    StartShutdown();
    return "wallet encrypted; Kovrel server stopping, restart to run with encrypted wallet. The keypool has been "
           "flushed, you need to make a new backup.";
}

Value getbalance(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getbalance [account] [minconf=1]\n"
        "If [account] is not specified, returns the server's total available balance.\n"
        "If [account] is specified, returns the balance in the account.";
    if (fHelp || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value movecmd(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "move <fromaccount> <toaccount> <amount> [minconf=1] [comment]\n"
        "Move from one account in your wallet to another.";
    if (fHelp || params.size() < 3 || params.size() > 5)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value sendfrom(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "sendfrom <fromaccount> <toKovreladdress> <amount> [minconf=1] [comment] [comment-to]\n"
        "<amount> is a real and is rounded to the nearest 0.000001";
    if (fHelp || params.size() < 3 || params.size() > 7)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value sendmany(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "sendmany <fromaccount> {address:amount,...} [minconf=1] [comment]\n"
        "amounts are double-precision floating point numbers";
    if (fHelp || params.size() < 2 || params.size() > 5)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value addmultisigaddress(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "addmultisigaddress <nrequired> <'[\"key\",\"key\"]'> [account]\n"
        "Adds an nrequired-to-sign multisignature address to the wallet.\n"
        "Each key is a Kovrel address or a hex-encoded public key.\n"
        "If [account] is specified, assigns the address to [account].";
    if (fHelp || params.size() < 2 || params.size() > 3)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value addredeemscript(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "addredeemscript <redeemScript> [account]\n"
        "Adds a pay-to-script-hash address with the given redeem script to the wallet.\n"
        "If [account] is specified, assigns the address to [account].";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value gettransaction(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "gettransaction <txid>\n"
        "Get detailed information about <txid>";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value listtransactions(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "listtransactions [account] [count=10] [from=0]\n"
        "Returns up to [count] most recent transactions skipping the first [from] transactions for account [account].";
    if (fHelp || params.size() > 3)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value listaddressgroupings(const Array& /*params*/, bool fHelp)
{
    static const char* const strHelp =
        "listaddressgroupings\n"
        "Lists groups of addresses which have had their common ownership\n"
        "made public by common use as inputs or as the resulting change\n"
        "in past transactions";
    if (fHelp)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value signmessage(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "signmessage <KovrelAddress> <message>\n"
        "Signs a message with the private key of an address";
    if (fHelp || params.size() != 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value listaccounts(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "listaccounts [minconf=1]\n"
        "Returns an object that has account names as keys, account balances as values.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value listsinceblock(const Array& /*params*/, bool fHelp)
{
    static const char* const strHelp =
        "listsinceblock [blockhash] [target-confirmations]\n"
        "Get all transactions in blocks since block [blockhash], or all transactions if omitted";
    if (fHelp)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value settxfee(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "settxfee <amount>\n"
        "<amount> is a real and is rounded to the nearest 0.01";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value reservebalance(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "reservebalance [<reserve> [amount]]\n"
        "<reserve> is true or false to turn the balance reserve on or off.\n"
        "<amount> is a real and is rounded to cent.\n"
        "The reserved amount does not take part in network protection.\n"
        "Prints the current reserve setting if no parameters are given.";
    if (fHelp || params.size() > 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value checkwallet(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "checkwallet\n"
        "Checks the wallet for integrity.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value repairwallet(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "repairwallet\n"
        "Repairs the wallet if checkwallet reports any problem.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value resendtx(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "resendtx\n"
        "Re-sends unconfirmed transactions.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value makekeypair(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "makekeypair [prefix]\n"
        "Makes a public/private key pair.\n"
        "[prefix] is an optional preferred prefix for the public key.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}
