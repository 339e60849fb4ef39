// rpcwallet.cpp - wallet commands: addresses and accounts, balances,
// sending, listings, message signing, multisignature scripts, encryption
// and timed unlock, wallet maintenance.
//
// Handlers of the command table, declared in rpcserver.h. The commands here
// are not built yet: each handler already has its usage line, help text and
// parameter-count check, and answers a call that passes the check with its
// help text as well (code -1 through the dispatcher), so the table, the help
// listing and the dispatcher's rules work in full. Building a command
// replaces its last line with the body.
#include "rpcserver.h"

#include <stdexcept>

using namespace json;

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
    if (fHelp || params.size() < 2 || params.size() > 3)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value walletpassphrasechange(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "walletpassphrasechange <oldpassphrase> <newpassphrase>\n"
        "Changes the wallet passphrase from <oldpassphrase> to <newpassphrase>.";
    if (fHelp || params.size() != 2)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value walletlock(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "walletlock\n"
        "Removes the wallet encryption key from memory, locking the wallet.\n"
        "After calling this method, you will need to call walletpassphrase again\n"
        "before being able to call any methods which require the wallet to be unlocked.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value encryptwallet(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "encryptwallet <passphrase>\n"
        "Encrypts the wallet with <passphrase>.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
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
