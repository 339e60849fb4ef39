// rpcwallet.h - the guards the wallet commands run before they touch keys,
// coins or accounts, the state of an encrypted wallet's timed unlock, and
// the account helpers the address, sending and balance commands share. The
// command handlers themselves are declared with the others in rpcserver.h.
//
// Owns:
//  - nWalletUnlockTime: when the current timed unlock ends, Unix seconds; 0
//    while none is in force. Informational only: the key store's IsLocked
//    is the real lock state. Written by walletpassphrase, walletlock and
//    LockWallet, read by getinfo, all under cs_nWalletUnlockTime.
//  - cs_nWalletUnlockTime: serialises walletpassphrase, walletlock and
//    LockWallet around nWalletUnlockTime, the "lockwallet" timer of the RPC
//    server, the locking of the key store and fWalletUnlockStakingOnly (which
//    the wallet owns, an atomic; the guards read it without the lock).
//  - the one "lockwallet" timer entry (RPCRunLater): LockWallet on the
//    wallet, armed or moved by each walletpassphrase, so the newest unlock
//    decides when the wallet locks again.
//
// Lock order: cs_main, cs_wallet, cs_nWalletUnlockTime, then the key store's
// cs_KeyStore. The commands run under the dispatcher's cs_main and
// cs_wallet; LockWallet runs on a timer without them and takes only
// cs_nWalletUnlockTime, then (inside CCryptoKeyStore::Lock) the store's.
//
// Secrets: passphrases are copied out of the request into SecureString
// (page-locked, wiped when freed), up to the first NUL byte, and never into
// an error text or the log. The request itself is wiped by the server once
// it has been dispatched (WipeRequest, rpcserver.h).
//
// Callers must not take cs_wallet or cs_main while holding
// cs_nWalletUnlockTime.
#ifndef KOVRELD_RPCWALLET_H
#define KOVRELD_RPCWALLET_H

#include "base58.h"
#include "json.h"
#include "sync.h"
#include "util.h"

#include <set>
#include <string>

class CAccountingEntry;
class CWallet;
class CWalletDB;
class CWalletTx;

extern CCriticalSection cs_main; // the chain's lock (main.h)

extern CCriticalSection cs_nWalletUnlockTime;
extern int64 nWalletUnlockTime GUARDED_BY(cs_nWalletUnlockTime);

// The longest timed unlock, seconds (100 years, the timers' own limit). A
// timeout beyond it, either way, is taken as the limit, so that neither the
// unlock time nor the timer's deadline can overflow.
static const int64 MAX_WALLET_UNLOCK_SECONDS = 100LL * 365 * 24 * 60 * 60;

// Throws -13 "Error: Please enter the wallet passphrase with walletpassphrase
// first." when the wallet is encrypted and locked, else -13 "Error: Wallet is
// unlocked for staking only." while fWalletUnlockStakingOnly is set (also for
// an unencrypted wallet). Needs pwalletMain.
void EnsureWalletIsUnlocked();

// The note a command that needs the passphrase appends to its usage text:
// non-empty only when a wallet is loaded and encrypted.
std::string HelpRequiringPassphrase();

// The account commands run only with -enableaccounts=1 and -staking=0:
// throws std::runtime_error with the text saying so otherwise.
void accountingDeprecationCheck();

// The "lockwallet" timer's function: under cs_nWalletUnlockTime sets
// nWalletUnlockTime to 0 and locks the wallet's key store.
void LockWallet(CWallet* pWallet);

// ---- Accounts ---------------------------------------------------------------
// An account is the label of address-book entries (and of accounting
// entries); "" is the default account, "*" (all accounts) is no account name.
// All of these need pwalletMain with cs_main and its cs_wallet held (the
// dispatcher holds both for the commands that call them).

// The value as an account name: a non-string is the JSON type error, "*"
// throws -11 "Invalid account name".
std::string AccountFromValue(const json::Value& value);

// The account's current receiving address, from its "acc" record. A new key
// from the pool replaces it when the record has none, when bForceNew, or
// when an output of a wallet transaction pays to it; the new key is labelled
// with the account and the record rewritten. Throws -12 when the pool is
// empty and the wallet locked, -4 when the label or the record cannot be
// written.
CBrenvoAddress GetAccountAddress(const std::string& strAccount, bool bForceNew = false)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main);

// What a user is told of a record the wallet file refused with nCode:
// strWhat, ": " and the cause in plain words (WalletFailureCause), or, for
// a panicked environment (DB_RUNRECOVERY), that the wallet database failed
// and the node stops.
std::string DatabaseFailedOr(int nCode, const std::string& strWhat);

// Labels the destination in pwalletMain's address book; throws -4 "Error: The
// address book entry could not be written to the wallet file: <reason>" when
// the file refuses the record (the label then stays as it was).
void SetAddressLabel(const CTxDestination& dest, const std::string& strLabel);

// Adds to setAddress every address-book destination labelled exactly
// strAccount.
void GetAccountAddresses(const std::string& strAccount, std::set<CTxDestination>& setAddress);

// The account's balance, base units: receipts at depth nMinDepth or more
// (and mature), less every send and fee of the account at any depth, plus
// its accounting entries. Transactions that are not final, or in neither
// the main chain nor the memory pool, do not count. The first form reads
// the entries through an open wallet file, the second opens one.
int64 GetAccountBalance(CWalletDB& walletdb, const std::string& strAccount, int nMinDepth)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main);
int64 GetAccountBalance(const std::string& strAccount, int nMinDepth) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

// ---- Listing entries -------------------------------------------------------
// The entries that listtransactions, listsinceblock and gettransaction make
// of the wallet's items (pwalletMain's, with cs_main and its cs_wallet held).

// Appends the entries of one transaction as strAccount ("*": every account)
// sees it: its sends (not for a coinstake), then its receipts at depth
// nMinDepth or more; fLong adds the transaction's wallet fields to each.
// A parked record (CWallet::IsTxParked) gives no entry.
void ListTransactions(const CWalletTx& wtx, const std::string& strAccount, int nMinDepth, bool fLong,
                      json::Array& ret) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
// Appends the "move" entry of an accounting entry when strAccount is "*" or
// its account.
void AcentryToJSON(const CAccountingEntry& acentry, const std::string& strAccount, json::Array& ret);

#endif // KOVRELD_RPCWALLET_H
