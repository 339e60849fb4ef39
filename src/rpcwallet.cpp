// rpcwallet.cpp - wallet commands: addresses and accounts, balances,
// sending, listings, message signing, multisignature scripts, encryption
// and timed unlock, wallet maintenance; the guards and timed-unlock state
// of rpcwallet.h.
//
// Handlers of the command table, declared in rpcserver.h. Built: the
// encryption and timed-unlock commands, the address, account and key
// commands with the account helpers of rpcwallet.h, the balance and
// received-amount commands with move, the maintenance commands (key pool,
// backup, reserve, resend, check and repair), the transaction listings,
// and the sending commands with settxfee.
// The sending commands (sendtoaddress, sendfrom, sendmany) make every check
// before the wallet is asked, so a refused call changes nothing, except a
// payment the memory pool refuses, which the wallet keeps; settxfee sets the
// fee rate of later payments.
#include "rpcwallet.h"

#include "base58.h"
#include "crypter.h"
#include "main.h"
#include "rpcrawtransaction.h"
#include "rpcserver.h"
#include "timedata.h"
#include "wallet.h"
#include "walletdb.h"

#include <algorithm>
#include <limits>
#include <list>
#include <map>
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

// ---------------------------------------------------------------------------
// Payments

// The smallest amount settxfee takes, base units (0.001).
static const int64 MIN_TX_FEE_SETTING = 1000;

// A total of sendmany that stands for "more than can ever be paid"; adding
// one more amount (at most MAX_MONEY) to it cannot overflow.
static const int64 MAX_SEND_TOTAL = std::numeric_limits<int64>::max() / 2;

// Whether the optional text parameter n is given: present, not null and not
// empty. A value of another type throws the JSON type error.
static bool IsGivenText(const Array& params, size_t n)
{
    return params.size() > n && params[n].type() != null_type && !params[n].get_str().empty();
}

// The comment, comment-to and transaction comment of a payment from
// parameter nFirst on: the first two go into the record's mapValue (at any
// length), the last is returned for the wallet, which cuts it to 140 bytes.
static std::string PaymentTexts(const Array& params, size_t nFirst, CWalletTx& wtx)
{
    if (IsGivenText(params, nFirst))
        wtx.mapValue["comment"] = params[nFirst].get_str();
    if (IsGivenText(params, nFirst + 1))
        wtx.mapValue["to"] = params[nFirst + 1].get_str();
    return IsGivenText(params, nFirst + 2) ? params[nFirst + 2].get_str() : std::string();
}

// ---------------------------------------------------------------------------
// Accounts

// The most keys, and required signatures, a bare multisignature script can
// state: its counts are the small-number opcodes OP_1 to OP_16.
static const unsigned int MAX_MULTISIG_KEYS = 16;

std::string AccountFromValue(const Value& value)
{
    std::string strAccount = value.get_str();
    if (strAccount == "*")
        throw JSONRPCError(RPC_WALLET_INVALID_ACCOUNT_NAME, "Invalid account name");
    return strAccount;
}

// A key from the pool for good: -12 when the pool is empty and the wallet
// locked, -4 with the reason when the pool's entry cannot be read or kept
// (a refused write with its cause; the log has the wallet's own text).
static CPubKey KeyFromPool()
{
    CPubKey key;
    bool fGot = false;
    try {
        fGot = pwalletMain->GetKeyFromPool(key);
    } catch (const std::runtime_error& e) {
        // The log has the wallet's own text, which names its functions; the
        // caller hears only the cause.
        LogPrintf("KeyFromPool() : %s\n", e.what());
        throw JSONRPCError(RPC_WALLET_ERROR, PaymentFailureText(e, WalletReadFailureText(0)));
    }
    if (!fGot)
        throw JSONRPCError(RPC_WALLET_KEYPOOL_RAN_OUT, "Error: Keypool ran out, please call keypoolrefill first");
    return key;
}

CBrenvoAddress GetAccountAddress(const std::string& strAccount, bool bForceNew)
{
    AssertLockHeld(pwalletMain->cs_wallet);
    CWalletDB walletdb(pwalletMain->strWalletFile);

    CAccount account;
    walletdb.ReadAccount(strAccount, account);

    // A key that has been paid to is used up: the account moves on.
    bool bKeyUsed = false;
    if (account.vchPubKey.IsValid()) {
        CScript scriptPubKey;
        scriptPubKey.SetDestination(account.vchPubKey.GetID());
        for (const auto& item : pwalletMain->mapWallet) {
            for (const CTxOut& txout : item.second.vout)
                if (txout.scriptPubKey == scriptPubKey) {
                    bKeyUsed = true;
                    break;
                }
            if (bKeyUsed)
                break;
        }
    }

    if (!account.vchPubKey.IsValid() || bForceNew || bKeyUsed) {
        account.vchPubKey = KeyFromPool();
        SetAddressLabel(account.vchPubKey.GetID(), strAccount);
        if (!walletdb.WriteAccount(strAccount, account))
            throw JSONRPCError(RPC_WALLET_ERROR,
                               DatabaseFailedOr(walletdb.FailureCode(),
                                                "Error: The account's address could not be written to the wallet file"));
    }

    return CBrenvoAddress(account.vchPubKey.GetID());
}

std::string DatabaseFailedOr(int nCode, const std::string& strWhat)
{
    // A panicked environment stops the node: that is the news, not the record.
    if (nCode == DB_RUNRECOVERY)
        return WalletWriteFailureText(nCode);
    return strWhat + ": " + WalletFailureCause(nCode);
}

void SetAddressLabel(const CTxDestination& dest, const std::string& strLabel)
{
    CDB::ClearLastFailureOnThisThread();
    if (!pwalletMain->SetAddressBookName(dest, strLabel))
        throw JSONRPCError(RPC_WALLET_ERROR,
                           DatabaseFailedOr(CDB::LastFailureOnThisThread(),
                                            "Error: The address book entry could not be written to the wallet file"));
}

void GetAccountAddresses(const std::string& strAccount, std::set<CTxDestination>& setAddress)
{
    AssertLockHeld(pwalletMain->cs_wallet);
    for (const auto& item : pwalletMain->mapAddressBook)
        if (item.second == strAccount)
            setAddress.insert(item.first);
}

int64 GetAccountBalance(CWalletDB& walletdb, const std::string& strAccount, int nMinDepth)
{
    AssertLockHeld(pwalletMain->cs_wallet);
    int64 nBalance = 0;

    for (const auto& item : pwalletMain->mapWallet) {
        const CWalletTx& wtx = item.second;
        if (!IsFinalTx(wtx) || wtx.GetDepthInMainChain() < 0)
            continue;

        int64 nReceived, nSent, nFee;
        wtx.GetAccountAmounts(strAccount, nReceived, nSent, nFee);

        if (nReceived != 0 && wtx.GetDepthInMainChain() >= nMinDepth && wtx.GetBlocksToMaturity() == 0)
            nBalance += nReceived;
        nBalance -= nSent + nFee;
    }

    // Internal accounting entries
    nBalance += walletdb.GetAccountCreditDebit(strAccount);

    return nBalance;
}

int64 GetAccountBalance(const std::string& strAccount, int nMinDepth)
{
    CWalletDB walletdb(pwalletMain->strWalletFile);
    return GetAccountBalance(walletdb, strAccount, nMinDepth);
}

// A new key from the pool, labelled with the account of parameter 1 (the
// default account without one): getnewaddress and getnewpubkey.
static CPubKey NewLabelledKey(const Array& params)
{
    AssertLockHeld(pwalletMain->cs_wallet); // the dispatcher holds it
    std::string strAccount;
    if (params.size() > 0)
        strAccount = AccountFromValue(params[0]);

    if (!pwalletMain->IsLocked())
        pwalletMain->TopUpKeyPool();

    const CPubKey newKey = KeyFromPool();
    // The key itself is in the file already; its label is not, and an
    // address whose label was lost is not answered as success.
    SetAddressLabel(newKey.GetID(), strAccount);
    return newKey;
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

    return CBrenvoAddress(NewLabelledKey(params).GetID()).ToString();
}

Value getnewpubkey(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getnewpubkey [account]\n"
        "Returns a new public key for coinbase generation.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);

    const CPubKey newKey = NewLabelledKey(params);
    return HexStr(newKey.begin(), newKey.end());
}

Value getaccountaddress(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getaccountaddress <account>\n"
        "Returns the current Kovrel address for receiving payments to this account.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);

    AssertLockHeld(cs_main); // the dispatcher holds it
    const std::string strAccount = AccountFromValue(params[0]);
    return GetAccountAddress(strAccount).ToString();
}

Value setaccount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "setaccount <KovrelAddress> <account>\n"
        "Sets the account associated with the given address.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);

    AssertLockHeld(cs_main); // the dispatcher holds it
    AssertLockHeld(pwalletMain->cs_wallet);
    const CBrenvoAddress address(params[0].get_str());
    if (!address.IsValid())
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address");

    std::string strAccount;
    if (params.size() > 1)
        strAccount = AccountFromValue(params[1]);

    // An address that leaves its account as that account's current
    // receiving address is replaced there first (a pool failure changes
    // no label).
    const auto it = pwalletMain->mapAddressBook.find(address.Get());
    if (it != pwalletMain->mapAddressBook.end()) {
        const std::string strOldAccount = it->second;
        if (address == GetAccountAddress(strOldAccount))
            GetAccountAddress(strOldAccount, true);
    }

    SetAddressLabel(address.Get(), strAccount);
    return Value::null;
}

Value getaccount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getaccount <KovrelAddress>\n"
        "Returns the account associated with the given address.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);

    AssertLockHeld(pwalletMain->cs_wallet); // the dispatcher holds it
    const CBrenvoAddress address(params[0].get_str());
    if (!address.IsValid())
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address");

    const auto it = pwalletMain->mapAddressBook.find(address.Get());
    return it != pwalletMain->mapAddressBook.end() ? it->second : std::string();
}

Value getaddressesbyaccount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getaddressesbyaccount <account>\n"
        "Returns the list of addresses for the given account.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);

    AssertLockHeld(pwalletMain->cs_wallet); // the dispatcher holds it
    const std::string strAccount = AccountFromValue(params[0]);

    Array ret;
    for (const auto& item : pwalletMain->mapAddressBook)
        if (item.second == strAccount)
            ret.push_back(CBrenvoAddress(item.first).ToString());
    return ret;
}

Value sendtoaddress(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "sendtoaddress <KovrelAddress> <amount> [comment] [comment-to] [tx-comment]\n"
        "<amount> is a real and is rounded to the nearest 0.000001";
    if (fHelp || params.size() < 2 || params.size() > 5)
        throw std::runtime_error(strHelp + HelpRequiringPassphrase());

    AssertLockHeld(pwalletMain->cs_wallet); // the dispatcher holds it
    const CBrenvoAddress address(params[0].get_str());
    if (!address.IsValid())
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address");

    const int64 nAmount = AmountFromValue(params[1]);

    CWalletTx wtx;
    const std::string strTxComment = PaymentTexts(params, 2, wtx);

    // A locked wallet is refused here; the staking-only state by the wallet.
    if (pwalletMain->IsLocked())
        throw JSONRPCError(RPC_WALLET_UNLOCK_NEEDED, "Error: Please enter the wallet passphrase with walletpassphrase first.");

    const std::string strError = pwalletMain->SendMoneyToDestination(address.Get(), nAmount, wtx, false, strTxComment);
    if (!strError.empty())
        throw JSONRPCError(RPC_WALLET_ERROR, strError);
    return wtx.GetHash().GetHex();
}

// ---------------------------------------------------------------------------
// Balances and received amounts

// Whether the received totals look at a wallet transaction: not a coinbase
// or coinstake (their outputs are minted, not received), and final now.
static bool IsCountedReceipt(const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    return !wtx.IsCoinBase() && !wtx.IsCoinStake() && IsFinalTx(wtx);
}

Value getreceivedbyaddress(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getreceivedbyaddress <Kovreladdress> [minconf=1]\n"
        "Returns the total amount received by <Kovreladdress> in transactions with at least [minconf] confirmations.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);

    AssertLockHeld(cs_main); // the dispatcher holds it
    AssertLockHeld(pwalletMain->cs_wallet);
    const CBrenvoAddress address(params[0].get_str());
    if (!address.IsValid())
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address");
    CScript scriptPubKey;
    scriptPubKey.SetDestination(address.Get());
    if (!IsMine(*pwalletMain, scriptPubKey))
        return ValueFromAmount(0);

    const int nMinDepth = params.size() > 1 ? params[1].get_int() : 1;

    int64 nAmount = 0;
    for (const auto& item : pwalletMain->mapWallet) {
        const CWalletTx& wtx = item.second;
        if (!IsCountedReceipt(wtx))
            continue;
        for (const CTxOut& txout : wtx.vout)
            if (txout.scriptPubKey == scriptPubKey && wtx.GetDepthInMainChain() >= nMinDepth)
                nAmount += txout.nValue;
    }
    return ValueFromAmount(nAmount);
}

Value getreceivedbyaccount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getreceivedbyaccount <account> [minconf=1]\n"
        "Returns the total amount received by addresses with <account> in transactions with at least [minconf] confirmations.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);

    AssertLockHeld(cs_main); // the dispatcher holds it
    AssertLockHeld(pwalletMain->cs_wallet);
    accountingDeprecationCheck();

    const int nMinDepth = params.size() > 1 ? params[1].get_int() : 1;
    const std::string strAccount = AccountFromValue(params[0]);
    std::set<CTxDestination> setAddress;
    GetAccountAddresses(strAccount, setAddress);

    int64 nAmount = 0;
    for (const auto& item : pwalletMain->mapWallet) {
        const CWalletTx& wtx = item.second;
        if (!IsCountedReceipt(wtx))
            continue;
        for (const CTxOut& txout : wtx.vout) {
            CTxDestination address;
            if (ExtractDestination(txout.scriptPubKey, address) && IsMine(*pwalletMain, address) &&
                setAddress.count(address) && wtx.GetDepthInMainChain() >= nMinDepth)
                nAmount += txout.nValue;
        }
    }
    return ValueFromAmount(nAmount);
}

// The running total of one address or account in the received listings:
// its amount, base units, and the smallest depth among its receipts.
struct tallyitem {
    int64 nAmount = 0;
    int nConf = std::numeric_limits<int>::max();
};

// The confirmations a listing reports: none seen counts as 0.
static int ReportedConfirmations(int nConf)
{
    return nConf == std::numeric_limits<int>::max() ? 0 : nConf;
}

// listreceivedbyaddress (by address-book entry) and listreceivedbyaccount
// (merged by label, sorted by name).
static Value ListReceived(const Array& params, bool fByAccounts) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    AssertLockHeld(pwalletMain->cs_wallet);
    const int nMinDepth = params.size() > 0 ? params[0].get_int() : 1;
    const bool fIncludeEmpty = params.size() > 1 ? params[1].get_bool() : false;

    // Tally: every counted receipt of enough depth to a destination of the
    // wallet's own.
    std::map<CBrenvoAddress, tallyitem> mapTally;
    for (const auto& item : pwalletMain->mapWallet) {
        const CWalletTx& wtx = item.second;
        if (!IsCountedReceipt(wtx))
            continue;
        const int nDepth = wtx.GetDepthInMainChain();
        if (nDepth < nMinDepth)
            continue;
        for (const CTxOut& txout : wtx.vout) {
            CTxDestination address;
            if (!ExtractDestination(txout.scriptPubKey, address) || !IsMine(*pwalletMain, address))
                continue;
            tallyitem& tally = mapTally[CBrenvoAddress(address)];
            tally.nAmount += txout.nValue;
            tally.nConf = std::min(tally.nConf, nDepth);
        }
    }

    // Reply, in address-book order (only labelled destinations appear).
    Array ret;
    std::map<std::string, tallyitem> mapAccountTally;
    for (const auto& item : pwalletMain->mapAddressBook) {
        const CBrenvoAddress address(item.first);
        const std::string& strAccount = item.second;
        const auto it = mapTally.find(address);
        if (it == mapTally.end() && !fIncludeEmpty)
            continue;

        const tallyitem tally = it == mapTally.end() ? tallyitem() : it->second;
        if (fByAccounts) {
            tallyitem& accTally = mapAccountTally[strAccount];
            accTally.nAmount += tally.nAmount;
            accTally.nConf = std::min(accTally.nConf, tally.nConf);
        } else {
            Object obj;
            obj.push_back(Pair("address", address.ToString()));
            obj.push_back(Pair("account", strAccount));
            obj.push_back(Pair("amount", ValueFromAmount(tally.nAmount)));
            obj.push_back(Pair("confirmations", ReportedConfirmations(tally.nConf)));
            ret.push_back(obj);
        }
    }

    if (fByAccounts) {
        for (const auto& item : mapAccountTally) {
            Object obj;
            obj.push_back(Pair("account", item.first));
            obj.push_back(Pair("amount", ValueFromAmount(item.second.nAmount)));
            obj.push_back(Pair("confirmations", ReportedConfirmations(item.second.nConf)));
            ret.push_back(obj);
        }
    }

    return ret;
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

    AssertLockHeld(cs_main); // the dispatcher holds it
    return ListReceived(params, false);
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

    AssertLockHeld(cs_main); // the dispatcher holds it
    accountingDeprecationCheck();
    return ListReceived(params, true);
}

Value backupwallet(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "backupwallet <destination>\n"
        "Safely copies wallet.dat to destination, which can be a directory or a path with filename.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);

    const std::string strDest = params[0].get_str();
    // The wallet's own file, or its directory, is refused there: copying a
    // file onto itself would leave it empty.
    std::string strError;
    if (!BackupWallet(*pwalletMain, strDest, &strError))
        throw JSONRPCError(RPC_WALLET_ERROR, "Error: Wallet backup failed! (" + strError + ")");
    return Value::null;
}

Value keypoolrefill(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "keypoolrefill [new-size]\n"
        "Fills the keypool.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp + HelpRequiringPassphrase());

    // Runs without the dispatcher's locks: the keys are made without any
    // lock (TopUpKeyPool), so chain queries and other commands go on.
    // 0 asks the wallet for the -keypool size; the pool then holds one more.
    unsigned int kpSize = 0;
    if (params.size() > 0) {
        if (params[0].get_int() < 0)
            throw JSONRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, expected valid size");
        kpSize = static_cast<unsigned int>(params[0].get_int());
    } else {
        kpSize = static_cast<unsigned int>(std::max<int64>(GetArg("-keypool", 100), 0));
    }

    {
        LOCK(pwalletMain->cs_wallet);
        EnsureWalletIsUnlocked();
    }
    // Judged by the size the top-up itself reached under cs_wallet: other
    // clients may take keys from the pool as soon as it releases the lock.
    // It falls short only when the wallet was locked meanwhile.
    if (!pwalletMain->TopUpKeyPool(kpSize))
        throw JSONRPCError(RPC_WALLET_ERROR, "Error refreshing keypool.");
    return Value::null;
}

// A passphrase that opens a master key which opens only some of the
// wallet's keys is no wrong passphrase: the keys or the master-key record
// were damaged, and another try of the same passphrase cannot help.
static void ThrowIfOpensTooFew(const CUnlockReport& report)
{
    if (report.fOpensTooFew)
        throw JSONRPCError(RPC_WALLET_ERROR,
                           "Error: The passphrase opens the wallet's master key, but the master key opens fewer than "
                           "half of the wallet's keys (the wallet file was damaged): the wallet stays locked. "
                           "Restore the wallet from a backup.");
}

// What the first unlock's check of the keys did, for the answer of the
// command that unlocked (empty when it set nothing aside and proved
// nothing). Keys it proved are the wallet's from now on: the chain is
// scanned for their coins, which no scan looked for while they were not.
static std::string UnlockFindings(const CUnlockReport& report)
{
    std::string str;
    if (!report.vSetAside.empty())
        str = strprintf("%u encrypted keys do not open under the wallet's master key and were set aside (not the "
                        "wallet's; the wallet file keeps their records).",
                        (unsigned int)report.vSetAside.size());
    if (!report.vProven.empty()) {
        {
            LOCK2(cs_main, pwalletMain->cs_wallet);
            pwalletMain->ScanForWalletTransactions(pindexGenesisBlock, true);
            pwalletMain->ReacceptWalletTransactions();
        }
        str += strprintf("%s%u encrypted keys that a salvage brought back open under the wallet's master key and "
                         "are the wallet's; the chain was scanned for their coins.",
                         str.empty() ? "" : " ", (unsigned int)report.vProven.size());
    }
    return str;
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
    CUnlockReport report;
    if (!pwalletMain->Unlock(strWalletPass, &report)) {
        bool fNoMasterKey = false;
        {
            LOCK(pwalletMain->cs_wallet);
            fNoMasterKey = pwalletMain->mapMasterKeys.empty();
        }
        // A wallet file that lost its master-key record (to damage) refuses
        // every passphrase; that is not the passphrase's fault.
        if (fNoMasterKey)
            throw JSONRPCError(RPC_WALLET_PASSPHRASE_INCORRECT,
                               "Error: The wallet's master-key record is missing (the wallet file was damaged): no "
                               "passphrase can unlock its keys. Restore the wallet from a backup.");
        ThrowIfOpensTooFew(report);
        throw JSONRPCError(RPC_WALLET_PASSPHRASE_INCORRECT, "Error: The wallet passphrase entered was incorrect.");
    }
    const std::string strChecked = UnlockFindings(report);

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

    // What the first unlock found is the answer (null when nothing).
    if (!strChecked.empty())
        return strChecked;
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
    CUnlockReport report;
    if (!pwalletMain->ChangeWalletPassphrase(strOldWalletPass, strNewWalletPass, &report)) {
        ThrowIfOpensTooFew(report);
        throw JSONRPCError(RPC_WALLET_PASSPHRASE_INCORRECT, "Error: The wallet passphrase entered was incorrect.");
    }
    const std::string strChecked = UnlockFindings(report);
    if (!strChecked.empty())
        return strChecked;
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
    std::string strKeyPoolError;
    if (!pwalletMain->EncryptWallet(strWalletPass, &strKeyPoolError))
        throw JSONRPCError(RPC_WALLET_ENCRYPTION_FAILED, "Error: Failed to encrypt the wallet.");
    // Encrypted, but the file could not be rewritten (a full disk): the node
    // is stopping as failed, and the caller must not take it as success.
    if (fShutdownOnFailure)
        throw JSONRPCError(RPC_WALLET_ENCRYPTION_FAILED,
                           "Error: The wallet is encrypted, but it could not be written completely; the node is "
                           "stopping. Free disk space before starting again.");

    // The node stops so that it starts again with the encrypted wallet (the
    // key pool is new, so earlier backups lack the new keys).
    StartShutdown();
    // The pool still holds keys made before the passphrase (in earlier
    // backups): the caller must not read that it was flushed.
    if (!strKeyPoolError.empty())
        throw JSONRPCError(RPC_WALLET_ERROR,
                           "Error: The wallet is encrypted, but its key pool could not be renewed (" + strKeyPoolError +
                               "); it keeps keys made before the encryption. Kovrel server stopping, restart to run "
                               "with encrypted wallet.");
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

    AssertLockHeld(cs_main); // the dispatcher holds it
    AssertLockHeld(pwalletMain->cs_wallet);
    if (params.size() == 0)
        return ValueFromAmount(pwalletMain->GetBalance());

    const int nMinDepth = params.size() > 1 ? params[1].get_int() : 1;

    if (params[0].get_str() == "*") {
        // Flows rather than coins: what was received (deep enough and
        // mature), less what was sent and paid in fees, of every trusted
        // transaction. A coinstake's fee is negative: its reward.
        int64 nBalance = 0;
        CTrustMemo memo;
        for (const auto& item : pwalletMain->mapWallet) {
            const CWalletTx& wtx = item.second;
            if (!wtx.IsTrusted(memo))
                continue;

            int64 allFee;
            std::string strSentAccount;
            std::list<std::pair<CTxDestination, int64> > listReceived;
            std::list<std::pair<CTxDestination, int64> > listSent;
            wtx.GetAmounts(listReceived, listSent, allFee, strSentAccount);
            if (wtx.GetDepthInMainChain() >= nMinDepth && wtx.GetBlocksToMaturity() == 0)
                for (const auto& r : listReceived)
                    nBalance += r.second;
            for (const auto& r : listSent)
                nBalance -= r.second;
            nBalance -= allFee;
        }
        return ValueFromAmount(nBalance);
    }

    accountingDeprecationCheck();
    const std::string strAccount = AccountFromValue(params[0]);
    return ValueFromAmount(GetAccountBalance(strAccount, nMinDepth));
}

Value movecmd(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "move <fromaccount> <toaccount> <amount> [minconf=1] [comment]\n"
        "Move from one account in your wallet to another.";
    if (fHelp || params.size() < 3 || params.size() > 5)
        throw std::runtime_error(strHelp);

    accountingDeprecationCheck();
    AssertLockHeld(pwalletMain->cs_wallet); // the dispatcher holds it

    const std::string strFrom = AccountFromValue(params[0]);
    const std::string strTo = AccountFromValue(params[1]);
    const int64 nAmount = AmountFromValue(params[2]);
    // The fourth parameter is read for its type only: a move needs no
    // confirmed coins.
    if (params.size() > 3)
        (void)params[3].get_int();
    std::string strComment;
    if (params.size() > 4)
        strComment = params[4].get_str();

    CWalletDB walletdb(pwalletMain->strWalletFile);
    // A refused write is answered with its cause (the code stays -20).
    const auto Refused = [&walletdb]() {
        return JSONRPCError(RPC_DATABASE_ERROR, WalletWriteFailureText(walletdb.FailureCode()));
    };
    if (!walletdb.TxnBegin())
        throw Refused();

    const int64 nNow = GetAdjustedTime();
    // An order position the file did not take is not used.
    const auto NextOrderPos = [&walletdb, &Refused]() {
        try {
            return pwalletMain->IncOrderPosNext(&walletdb);
        } catch (const std::runtime_error&) {
            walletdb.TxnAbort();
            throw Refused();
        }
    };

    // Debit, then credit: both entries or neither. A write that fails
    // aborts the transaction, so one side cannot be left without the other.
    CAccountingEntry debit;
    debit.nOrderPos = NextOrderPos();
    debit.strAccount = strFrom;
    debit.nCreditDebit = -nAmount;
    debit.nTime = nNow;
    debit.strOtherAccount = strTo;
    debit.strComment = strComment;

    CAccountingEntry credit;
    credit.strAccount = strTo;
    credit.nCreditDebit = nAmount;
    credit.nTime = nNow;
    credit.strOtherAccount = strFrom;
    credit.strComment = strComment;

    if (!walletdb.WriteAccountingEntry(debit)) {
        walletdb.TxnAbort();
        throw Refused();
    }
    credit.nOrderPos = NextOrderPos();
    if (!walletdb.WriteAccountingEntry(credit)) {
        walletdb.TxnAbort();
        throw Refused();
    }

    if (!walletdb.TxnCommit())
        throw Refused();

    return true;
}

Value sendfrom(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "sendfrom <fromaccount> <toKovreladdress> <amount> [minconf=1] [comment] [comment-to]\n"
        "<amount> is a real and is rounded to the nearest 0.000001";
    if (fHelp || params.size() < 3 || params.size() > 7)
        throw std::runtime_error(strHelp + HelpRequiringPassphrase());

    AssertLockHeld(cs_main); // the dispatcher holds it
    AssertLockHeld(pwalletMain->cs_wallet); // the dispatcher holds it
    const std::string strAccount = AccountFromValue(params[0]);
    const CBrenvoAddress address(params[1].get_str());
    if (!address.IsValid())
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address");
    const int64 nAmount = AmountFromValue(params[2]);
    const int nMinDepth = params.size() > 3 ? params[3].get_int() : 1;

    CWalletTx wtx;
    wtx.strFromAccount = strAccount;
    const std::string strTxComment = PaymentTexts(params, 4, wtx);

    EnsureWalletIsUnlocked();

    // The dispatcher holds cs_main and cs_wallet: nothing changes the
    // account between this test and the commit.
    if (nAmount > GetAccountBalance(strAccount, nMinDepth))
        throw JSONRPCError(RPC_WALLET_INSUFFICIENT_FUNDS, "Account has insufficient funds");

    const std::string strError = pwalletMain->SendMoneyToDestination(address.Get(), nAmount, wtx, false, strTxComment);
    if (!strError.empty())
        throw JSONRPCError(RPC_WALLET_ERROR, strError);
    return wtx.GetHash().GetHex();
}

Value sendmany(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "sendmany <fromaccount> {address:amount,...} [minconf=1] [comment]\n"
        "amounts are double-precision floating point numbers";
    if (fHelp || params.size() < 2 || params.size() > 5)
        throw std::runtime_error(strHelp + HelpRequiringPassphrase());

    AssertLockHeld(cs_main); // the dispatcher holds it
    AssertLockHeld(pwalletMain->cs_wallet); // the dispatcher holds it
    const std::string strAccount = AccountFromValue(params[0]);
    const Object& sendTo = params[1].get_obj();
    const int nMinDepth = params.size() > 2 ? params[2].get_int() : 1;

    CWalletTx wtx;
    wtx.strFromAccount = strAccount;
    // The comment, then the transaction's own comment (cut by the wallet).
    std::string strTxComment;
    if (IsGivenText(params, 3))
        wtx.mapValue["comment"] = params[3].get_str();
    if (IsGivenText(params, 4))
        strTxComment = params[4].get_str();

    std::set<CBrenvoAddress> setAddress;
    std::vector<std::pair<CScript, int64> > vecSend;
    int64 nTotalAmount = 0;
    for (const Pair& s : sendTo) {
        const CBrenvoAddress address(s.first);
        if (!address.IsValid())
            throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, std::string("Invalid Kovrel address: ") + s.first);
        if (!setAddress.insert(address).second)
            throw JSONRPCError(RPC_INVALID_PARAMETER, std::string("Invalid parameter, duplicated address: ") + s.first);

        CScript scriptPubKey;
        scriptPubKey.SetDestination(address.Get());
        const int64 nAmount = AmountFromValue(s.second);
        // Each amount is at most the money cap, but a large request holds
        // enough of them to wrap a plain sum: the total stops growing far
        // above any balance (and above what the wallet would build).
        nTotalAmount = std::min(nTotalAmount + nAmount, MAX_SEND_TOTAL);
        vecSend.push_back(std::make_pair(scriptPubKey, nAmount));
    }

    EnsureWalletIsUnlocked();

    if (nTotalAmount > GetAccountBalance(strAccount, nMinDepth))
        throw JSONRPCError(RPC_WALLET_INSUFFICIENT_FUNDS, "Account has insufficient funds");

    CReserveKey keyChange(pwalletMain);
    int64 nFeeRequired = 0;
    // A failed wallet write (the change key when the pool has none left,
    // the payment's records) is answered with its cause; the log has the
    // wallet's own text.
    bool fCreated = false;
    try {
        fCreated = pwalletMain->CreateTransaction(vecSend, wtx, keyChange, nFeeRequired, strTxComment);
    } catch (const std::runtime_error& e) {
        LogPrintf("sendmany() : %s\n", e.what());
        throw JSONRPCError(RPC_WALLET_ERROR, PaymentFailureText(e, "Transaction creation failed"));
    }
    if (!fCreated) {
        if (nTotalAmount + nFeeRequired > pwalletMain->GetBalance())
            throw JSONRPCError(RPC_WALLET_INSUFFICIENT_FUNDS, "Insufficient funds");
        // The balance covers it, but part of it cannot be spent now.
        const std::string strHeld = pwalletMain->HeldFundsText(nTotalAmount + nFeeRequired, wtx.nTime);
        throw JSONRPCError(RPC_WALLET_ERROR, strHeld.empty() ? "Transaction creation failed" : strHeld);
    }
    bool fCommitted = false;
    try {
        fCommitted = pwalletMain->CommitTransaction(wtx, keyChange);
    } catch (const std::runtime_error& e) {
        // A wallet write failed: not sent.
        LogPrintf("sendmany() : %s\n", e.what());
        throw JSONRPCError(RPC_WALLET_ERROR, PaymentFailureText(e, WalletWriteFailureText(0)));
    }
    if (!fCommitted)
        throw JSONRPCError(RPC_WALLET_ERROR, "Transaction commit failed");
    return wtx.GetHash().GetHex();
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

    AssertLockHeld(pwalletMain->cs_wallet); // the dispatcher holds it
    const int nRequired = params[0].get_int();
    const Array& keys = params[1].get_array();
    std::string strAccount;
    if (params.size() > 2)
        strAccount = AccountFromValue(params[2]);

    // The script counts keys and signatures with the small-number opcodes,
    // which end at 16; building one beyond that is a broken precondition of
    // the script builder (the process would stop).
    if (keys.size() > MAX_MULTISIG_KEYS || nRequired > static_cast<int>(MAX_MULTISIG_KEYS))
        throw JSONRPCError(RPC_INVALID_PARAMETER,
                           strprintf("a multisignature address can have at most %u keys and require at most %u",
                                     MAX_MULTISIG_KEYS, MAX_MULTISIG_KEYS));
    if (nRequired < 1)
        throw std::runtime_error("a multisignature address must require at least one key to redeem");
    if (static_cast<int>(keys.size()) < nRequired)
        throw std::runtime_error(
            strprintf("not enough keys supplied (got %u keys, but need at least %d to redeem)",
                      static_cast<unsigned int>(keys.size()), nRequired));

    std::vector<CPubKey> pubkeys;
    pubkeys.reserve(keys.size());
    for (const Value& key : keys) {
        const std::string& ks = key.get_str();

        const CBrenvoAddress address(ks);
        if (address.IsValid()) {
            // An address of the wallet's own key: its full public key.
            CKeyID keyID;
            if (!address.GetKeyID(keyID))
                throw std::runtime_error(strprintf("%s does not refer to a key", ks));
            CPubKey vchPubKey;
            if (!pwalletMain->GetPubKey(keyID, vchPubKey))
                throw std::runtime_error(strprintf("no full public key for address %s", ks));
            if (!vchPubKey.IsFullyValid())
                throw std::runtime_error(" Invalid public key: " + ks);
            pubkeys.push_back(vchPubKey);
        } else if (IsHex(ks)) {
            const CPubKey vchPubKey(ParseHex(ks));
            if (!vchPubKey.IsFullyValid())
                throw std::runtime_error(" Invalid public key: " + ks);
            pubkeys.push_back(vchPubKey);
        } else {
            throw std::runtime_error(" Invalid public key: " + ks);
        }
    }

    CScript inner;
    inner.SetMultisig(nRequired, pubkeys);
    const CScriptID innerID = inner.GetID();
    if (!pwalletMain->AddCScript(inner))
        throw std::runtime_error("AddCScript() failed");

    SetAddressLabel(innerID, strAccount);
    return CBrenvoAddress(innerID).ToString();
}

Value addredeemscript(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "addredeemscript <redeemScript> [account]\n"
        "Adds a pay-to-script-hash address with the given redeem script to the wallet.\n"
        "If [account] is specified, assigns the address to [account].";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);

    AssertLockHeld(pwalletMain->cs_wallet); // the dispatcher holds it
    std::string strAccount;
    if (params.size() > 1)
        strAccount = AccountFromValue(params[1]);

    // The script is taken as it is: its content is not examined.
    const std::vector<unsigned char> vchScript = ParseHexV(params[0], "redeemScript");
    const CScript inner(vchScript.begin(), vchScript.end());
    const CScriptID innerID = inner.GetID();
    if (!pwalletMain->AddCScript(inner))
        throw std::runtime_error("AddCScript() failed");

    SetAddressLabel(innerID, strAccount);
    return CBrenvoAddress(innerID).ToString();
}

// ---------------------------------------------------------------------------
// Transaction listings

static void WalletTxToJSON(const CWalletTx& wtx, Object& entry) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    const int confirms = wtx.GetDepthInMainChain();
    entry.push_back(Pair("confirmations", confirms));
    if (wtx.IsCoinBase() || wtx.IsCoinStake())
        entry.push_back(Pair("generated", true));
    if (confirms > 0) {
        entry.push_back(Pair("blockhash", wtx.hashBlock.GetHex()));
        entry.push_back(Pair("blockindex", wtx.nIndex));
        const auto mi = mapBlockIndex.find(wtx.hashBlock);
        entry.push_back(Pair("blocktime", mi != mapBlockIndex.end() ? (int64)mi->second->nTime : (int64)0));
    }
    entry.push_back(Pair("txid", wtx.GetHash().GetHex()));
    entry.push_back(Pair("time", (int64)wtx.GetTxTime()));
    entry.push_back(Pair("timereceived", (int64)wtx.nTimeReceived));
    entry.push_back(Pair("tx-comment", wtx.strTxComment));
    for (const auto& item : wtx.mapValue)
        entry.push_back(Pair(item.first, item.second));
}

static void MaybePushAddress(Object& entry, const CTxDestination& dest)
{
    CBrenvoAddress addr;
    if (addr.Set(dest))
        entry.push_back(Pair("address", addr.ToString()));
}

void ListTransactions(const CWalletTx& wtx, const std::string& strAccount, int nMinDepth, bool fLong, Array& ret)
{
    AssertLockHeld(pwalletMain->cs_wallet);
    // A parked record (it waits for a parent that a salvage lost) spends
    // and credits nothing until the parent comes: no listing shows it, not
    // even the sums it would send, which no balance lost.
    if (pwalletMain->IsTxParked(wtx.GetHash()))
        return;
    int64 nFee;
    std::string strSentAccount;
    std::list<std::pair<CTxDestination, int64> > listReceived;
    std::list<std::pair<CTxDestination, int64> > listSent;
    wtx.GetAmounts(listReceived, listSent, nFee, strSentAccount);

    const bool fAllAccounts = strAccount == "*";

    // Sent (a coinstake is listed once, below, with its reward)
    if (!wtx.IsCoinStake() && !listSent.empty() && (fAllAccounts || strAccount == strSentAccount)) {
        for (const auto& s : listSent) {
            Object entry;
            entry.push_back(Pair("account", strSentAccount));
            MaybePushAddress(entry, s.first);
            entry.push_back(Pair("category", "send"));
            entry.push_back(Pair("amount", ValueFromAmount(-s.second)));
            entry.push_back(Pair("fee", ValueFromAmount(-nFee)));
            if (fLong)
                WalletTxToJSON(wtx, entry);
            ret.push_back(entry);
        }
    }

    // Received
    if (!listReceived.empty() && wtx.GetDepthInMainChain() >= nMinDepth) {
        for (const auto& r : listReceived) {
            std::string account;
            const auto it = pwalletMain->mapAddressBook.find(r.first);
            if (it != pwalletMain->mapAddressBook.end())
                account = it->second;
            if (!fAllAccounts && account != strAccount)
                continue;

            Object entry;
            entry.push_back(Pair("account", account));
            MaybePushAddress(entry, r.first);
            if (wtx.IsCoinBase() || wtx.IsCoinStake()) {
                if (wtx.GetDepthInMainChain() < 1)
                    entry.push_back(Pair("category", "orphan"));
                else if (wtx.GetBlocksToMaturity() > 0)
                    entry.push_back(Pair("category", "immature"));
                else
                    entry.push_back(Pair("category", "generate"));
            } else {
                entry.push_back(Pair("category", "receive"));
            }
            // A coinstake's own outputs return its stake: its gain is the
            // reward, the negated fee.
            entry.push_back(Pair("amount", ValueFromAmount(wtx.IsCoinStake() ? -nFee : r.second)));
            if (fLong)
                WalletTxToJSON(wtx, entry);
            ret.push_back(entry);
            if (wtx.IsCoinStake())
                break;
        }
    }
}

void AcentryToJSON(const CAccountingEntry& acentry, const std::string& strAccount, Array& ret)
{
    if (strAccount != "*" && strAccount != acentry.strAccount)
        return;
    Object entry;
    entry.push_back(Pair("account", acentry.strAccount));
    entry.push_back(Pair("category", "move"));
    entry.push_back(Pair("time", acentry.nTime));
    entry.push_back(Pair("amount", ValueFromAmount(acentry.nCreditDebit)));
    entry.push_back(Pair("otheraccount", acentry.strOtherAccount));
    entry.push_back(Pair("comment", acentry.strComment));
    ret.push_back(entry);
}

Value gettransaction(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "gettransaction <txid>\n"
        "Get detailed information about <txid>";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);

    AssertLockHeld(cs_main); // the dispatcher holds it
    AssertLockHeld(pwalletMain->cs_wallet);
    uint256 hash;
    hash.SetHex(params[0].get_str());

    Object entry;
    const auto it = pwalletMain->mapWallet.find(hash);
    if (it != pwalletMain->mapWallet.end()) {
        const CWalletTx& wtx = it->second;

        TxToJSON(wtx, 0, entry);

        const int64 nCredit = wtx.GetCredit();
        const int64 nDebit = wtx.GetDebit();
        const int64 nNet = nCredit - nDebit;
        const int64 nFee = nDebit > 0 ? wtx.GetValueOut() - nDebit : 0;

        entry.push_back(Pair("amount", ValueFromAmount(nNet - nFee)));
        if (nDebit > 0)
            entry.push_back(Pair("fee", ValueFromAmount(nFee)));

        WalletTxToJSON(wtx, entry);

        Array details;
        ListTransactions(wtx, "*", 0, false, details);
        entry.push_back(Pair("details", details));
        return entry;
    }

    CTransaction tx;
    uint256 hashBlock = 0;
    if (!GetTransaction(hash, tx, hashBlock))
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "No information available about transaction");

    TxToJSON(tx, 0, entry);
    if (hashBlock == 0) {
        entry.push_back(Pair("confirmations", 0));
    } else {
        entry.push_back(Pair("blockhash", hashBlock.GetHex()));
        const auto mi = mapBlockIndex.find(hashBlock);
        if (mi != mapBlockIndex.end() && mi->second) {
            const CBlockIndex* pindex = mi->second;
            entry.push_back(Pair("confirmations", pindex->IsInMainChain() ? 1 + nBestHeight - pindex->nHeight : 0));
        }
    }
    return entry;
}

Value listtransactions(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "listtransactions [account] [count=10] [from=0]\n"
        "Returns up to [count] most recent transactions skipping the first [from] transactions for account [account].";
    if (fHelp || params.size() > 3)
        throw std::runtime_error(strHelp);

    AssertLockHeld(cs_main); // the dispatcher holds it
    AssertLockHeld(pwalletMain->cs_wallet);
    const std::string strAccount = params.size() > 0 ? params[0].get_str() : "*";
    const int nCount = params.size() > 1 ? params[1].get_int() : 10;
    const int nFrom = params.size() > 2 ? params[2].get_int() : 0;
    if (nCount < 0)
        throw JSONRPCError(RPC_INVALID_PARAMETER, "Negative count");
    if (nFrom < 0)
        throw JSONRPCError(RPC_INVALID_PARAMETER, "Negative from");

    // The window in 64 bits: count + from may pass the 32-bit range.
    const int64 nWanted = static_cast<int64>(nCount) + nFrom;

    // Newest first, until the window is full, from the wallet's order
    // index: the cost is that of the items walked, whatever the size of
    // the wallet. (Entries of other accounts add nothing to the window.)
    Array ret;
    while (!pwalletMain->WalkOrderFromNewest([&](const CWalletTx* pwtx, const CAccountingEntry* pacentry) {
        AssertLockHeld(cs_main); // held by the dispatcher around the walk
        if (pwtx)
            ListTransactions(*pwtx, strAccount, 0, true, ret);
        else
            AcentryToJSON(*pacentry, strAccount, ret);
        return static_cast<int64>(ret.size()) < nWanted;
    }))
        ret.clear();

    const int64 nSize = static_cast<int64>(ret.size());
    const int64 nFirst = std::min<int64>(nFrom, nSize);
    const int64 nLast = std::min<int64>(nWanted, nSize);
    ret.erase(ret.begin() + nLast, ret.end());
    ret.erase(ret.begin(), ret.begin() + nFirst);
    std::reverse(ret.begin(), ret.end()); // oldest first
    return ret;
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

    AssertLockHeld(cs_main); // the dispatcher holds it
    Array jsonGroupings;
    const std::map<CTxDestination, int64> balances = pwalletMain->GetAddressBalances();
    for (const std::set<CTxDestination>& grouping : pwalletMain->GetAddressGroupings()) {
        Array jsonGrouping;
        for (const CTxDestination& address : grouping) {
            Array addressInfo;
            addressInfo.push_back(CBrenvoAddress(address).ToString());
            const auto itBalance = balances.find(address);
            addressInfo.push_back(ValueFromAmount(itBalance == balances.end() ? 0 : itBalance->second));
            {
                LOCK(pwalletMain->cs_wallet);
                const auto it = pwalletMain->mapAddressBook.find(address);
                if (it != pwalletMain->mapAddressBook.end())
                    addressInfo.push_back(it->second);
            }
            jsonGrouping.push_back(addressInfo);
        }
        jsonGroupings.push_back(jsonGrouping);
    }
    return jsonGroupings;
}

Value signmessage(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "signmessage <KovrelAddress> <message>\n"
        "Signs a message with the private key of an address";
    if (fHelp || params.size() != 2)
        throw std::runtime_error(strHelp);

    EnsureWalletIsUnlocked();

    const std::string& strAddress = params[0].get_str();
    const std::string& strMessage = params[1].get_str();

    const CBrenvoAddress addr(strAddress);
    if (!addr.IsValid())
        throw JSONRPCError(RPC_TYPE_ERROR, "Invalid address");
    CKeyID keyID;
    if (!addr.GetKeyID(keyID))
        throw JSONRPCError(RPC_TYPE_ERROR, "Address does not refer to key");

    CKey key;
    if (!pwalletMain->GetKey(keyID, key))
        throw JSONRPCError(RPC_WALLET_ERROR, "Private key not available");

    CHashWriter ss(SER_GETHASH, 0);
    ss << strMessageMagic;
    ss << strMessage;

    std::vector<unsigned char> vchSig;
    if (!key.SignCompact(ss.GetHash(), vchSig))
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Sign failed");

    return EncodeBase64(vchSig.data(), vchSig.size());
}

Value listaccounts(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "listaccounts [minconf=1]\n"
        "Returns an object that has account names as keys, account balances as values.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);

    AssertLockHeld(cs_main); // the dispatcher holds it
    AssertLockHeld(pwalletMain->cs_wallet);
    accountingDeprecationCheck();

    const int nMinDepth = params.size() > 0 ? params[0].get_int() : 1;

    std::map<std::string, int64> mapAccountBalances;
    for (const auto& entry : pwalletMain->mapAddressBook)
        if (IsMine(*pwalletMain, entry.first)) // This address belongs to me
            mapAccountBalances[entry.second] = 0;

    for (const auto& item : pwalletMain->mapWallet) {
        const CWalletTx& wtx = item.second;
        const int nDepth = wtx.GetDepthInMainChain();
        if (nDepth < 0)
            continue;
        int64 nFee;
        std::string strSentAccount;
        std::list<std::pair<CTxDestination, int64> > listReceived;
        std::list<std::pair<CTxDestination, int64> > listSent;
        wtx.GetAmounts(listReceived, listSent, nFee, strSentAccount);
        mapAccountBalances[strSentAccount] -= nFee;
        for (const auto& s : listSent)
            mapAccountBalances[strSentAccount] -= s.second;
        if (nDepth >= nMinDepth && wtx.GetBlocksToMaturity() == 0) {
            for (const auto& r : listReceived) {
                const auto it = pwalletMain->mapAddressBook.find(r.first);
                mapAccountBalances[it != pwalletMain->mapAddressBook.end() ? it->second : std::string()] +=
                    r.second;
            }
        }
    }

    std::list<CAccountingEntry> acentries;
    CWalletDB(pwalletMain->strWalletFile).ListAccountCreditDebit("*", acentries);
    for (const CAccountingEntry& entry : acentries)
        mapAccountBalances[entry.strAccount] += entry.nCreditDebit;

    Object ret;
    for (const auto& accountBalance : mapAccountBalances)
        ret.push_back(Pair(accountBalance.first, ValueFromAmount(accountBalance.second)));
    return ret;
}

Value listsinceblock(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "listsinceblock [blockhash] [target-confirmations]\n"
        "Get all transactions in blocks since block [blockhash], or all transactions if omitted";
    if (fHelp)
        throw std::runtime_error(strHelp);

    AssertLockHeld(cs_main); // the dispatcher holds it
    AssertLockHeld(pwalletMain->cs_wallet);
    int nTargetConfirms = 1;
    int depth = -1; // -1: everything
    if (params.size() > 0) {
        uint256 blockId = 0;
        blockId.SetHex(params[0].get_str());
        // A block that left the main chain (or an unknown one) counts from
        // the first locator entry still on it (the genesis block at worst).
        const CBlockIndex* pindex = CBlockLocator(blockId).GetBlockIndex();
        if (params.size() > 1) {
            nTargetConfirms = params[1].get_int();
            if (nTargetConfirms < 1)
                throw JSONRPCError(RPC_INVALID_PARAMETER, "Invalid parameter");
        }
        depth = pindex ? (1 + nBestHeight - pindex->nHeight) : -1;
    }

    Array transactions;
    for (const auto& item : pwalletMain->mapWallet) {
        const CWalletTx& tx = item.second;
        if (depth == -1 || tx.GetDepthInMainChain() < depth)
            ListTransactions(tx, "*", 0, true, transactions);
    }

    uint256 lastblock;
    if (nTargetConfirms == 1) {
        lastblock = hashBestChain;
    } else {
        const int target_height = pindexBest->nHeight + 1 - nTargetConfirms;
        const CBlockIndex* block;
        for (block = pindexBest; block && block->nHeight > target_height; block = block->pprev) {
        }
        lastblock = block ? block->GetBlockHash() : 0;
    }

    Object ret;
    ret.push_back(Pair("transactions", transactions));
    ret.push_back(Pair("lastblock", lastblock.GetHex()));
    return ret;
}

Value settxfee(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "settxfee <amount>\n"
        "<amount> is a real and is rounded to the nearest 0.01";
    // The count first; a value that is no amount at all is then -3 "Invalid
    // amount" rather than the usage text.
    if (fHelp || params.size() != 1 || AmountFromValue(params[0]) < MIN_TX_FEE_SETTING)
        throw std::runtime_error(strHelp);

    // Whole cents only: 0.001 up to 0.00999 sets no fee at all.
    nTransactionFee = (AmountFromValue(params[0]) / CENT) * CENT;
    return true;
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

    if (params.size() > 0) {
        const bool fReserve = params[0].get_bool();
        if (fReserve) {
            if (params.size() == 1)
                throw std::runtime_error("must provide amount to reserve balance.\n");
            int64 nAmount = AmountFromValue(params[1]);
            nAmount = (nAmount / CENT) * CENT; // round to cent
            nReserveBalance = nAmount;
        } else {
            if (params.size() > 1)
                throw std::runtime_error("cannot specify amount to turn off reserve.\n");
            nReserveBalance = 0;
        }
    }

    const int64 nReserve = nReserveBalance;
    Object result;
    result.push_back(Pair("reserve", nReserve > 0));
    result.push_back(Pair("amount", ValueFromAmount(nReserve)));
    return result;
}

// checkwallet and repairwallet: the wallet's spent flags against the
// transaction index. Thread-safe commands take no lock from the dispatcher;
// the chain's lock comes first so that no block changes the index while the
// flags are compared, and the order stays cs_main, cs_wallet.
static Value FixSpentCoins(bool fCheckOnly, const char* pszAmountName)
{
    int nMismatchSpent = 0;
    int64 nBalanceInQuestion = 0;
    {
        LOCK2(cs_main, pwalletMain->cs_wallet);
        std::string strError;
        if (!pwalletMain->FixSpentCoins(nMismatchSpent, nBalanceInQuestion, fCheckOnly, &strError))
            throw JSONRPCError(RPC_WALLET_ERROR, strError);
    }

    Object result;
    if (nMismatchSpent == 0) {
        result.push_back(Pair("wallet check passed", true));
    } else {
        result.push_back(Pair("mismatched spent coins", nMismatchSpent));
        result.push_back(Pair(pszAmountName, ValueFromAmount(nBalanceInQuestion)));
    }
    return result;
}

Value checkwallet(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "checkwallet\n"
        "Checks the wallet for integrity.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);

    return FixSpentCoins(true, "amount in question");
}

Value repairwallet(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "repairwallet\n"
        "Repairs the wallet if checkwallet reports any problem.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);

    return FixSpentCoins(false, "amount affected by repair");
}

Value resendtx(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "resendtx\n"
        "Re-sends unconfirmed transactions.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);

    // Thread-safe: the chain's lock before the wallet's (the wallets take
    // both again inside).
    LOCK2(cs_main, pwalletMain->cs_wallet);
    ResendWalletTransactions(true);
    return Value::null;
}

Value makekeypair(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "makekeypair [prefix]\n"
        "Makes a public/private key pair.\n"
        "[prefix] is an optional preferred prefix for the public key.";
    if (fHelp || params.size() > 1)
        throw std::runtime_error(strHelp);

    // The prefix is read (its type checked) and has no further effect.
    if (params.size() > 0)
        params[0].get_str();

    CKey key;
    if (!key.MakeNewKey(false))
        throw JSONRPCError(RPC_INTERNAL_ERROR, "Key generation failed");
    const CPrivKey vchPrivKey = key.GetPrivKey();
    const CPubKey pubkey = key.GetPubKey();

    Object result;
    result.push_back(Pair("PrivateKey", HexStr(vchPrivKey.begin(), vchPrivKey.end())));
    result.push_back(Pair("PublicKey", HexStr(pubkey.begin(), pubkey.end())));
    return result;
}
