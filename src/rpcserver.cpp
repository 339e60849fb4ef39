// rpcserver.cpp - the command table, the dispatcher, the request parser, the
// parameter conversions and the commands "help" and "stop" (see
// rpcserver.h).
#include "rpcserver.h"

#include "core.h"
#include "main.h"
#include "sync.h"
#include "wallet.h"
#include "walletdb.h"

#include <cmath>

#include <openssl/crypto.h>
#include <stdexcept>

using namespace json;

// ---------------------------------------------------------------------------
// The wallet, as the dispatcher sees it
//
// Whether a wallet is loaded decides the wallet rule (rows with reqWallet
// exist only then) and whether a command also runs under the wallet's lock.
static CCriticalSection* LoadedWalletLock()
{
    // The pointer also answers whether a wallet is loaded, null meaning none. Only the address is
    // taken here; locking is left to the caller.
    return pwalletMain ? &pwalletMain->cs_wallet : nullptr;
}

// ---------------------------------------------------------------------------
// Parameter and amount conversions

void RPCTypeCheck(const Array& params, const std::vector<Value_type>& typesExpected, bool fAllowNull)
{
    // Surplus entries on either side are ignored. With three expected types and one parameter,
    // only position 0 is checked, so a missing parameter passes and the handler's own count check
    // has to catch it.
    for (size_t i = 0; i < typesExpected.size() && i < params.size(); i++) {
        const Value_type t = typesExpected[i];
        const Value& v = params[i];
        // Without fAllowNull a null passes only where null itself is the expected type.
        if (!(v.type() == t || (fAllowNull && v.is_null())))
            throw JSONRPCError(RPC_TYPE_ERROR,
                               strprintf("Expected type %s, got %s", TypeName(t), TypeName(v.type())));
    }
}

void RPCTypeCheck(const Object& o, const std::map<std::string, Value_type>& typesExpected, bool fAllowNull)
{
    // The loop is driven by the expected names, so a member of o that is not listed in
    // typesExpected goes unnoticed. The first mismatch throws, so a request with several bad
    // members hears about one of them only.
    for (const auto& t : typesExpected) {
        const Value& v = find_value(o, t.first);
        // This test stands before the type comparison so that an absent member is reported as
        // missing and not as a wrong type. It also refuses a null whose expected type is null,
        // which the array form above lets through.
        if (!fAllowNull && v.is_null())
            throw JSONRPCError(RPC_TYPE_ERROR, strprintf("Missing %s", t.first));
        if (!(v.type() == t.second || (fAllowNull && v.is_null())))
            throw JSONRPCError(RPC_TYPE_ERROR, strprintf("Expected type %s for %s, got %s", TypeName(t.second),
                                                         t.first, TypeName(v.type())));
    }
}

int64 AmountFromValue(const Value& value)
{
    const double dAmount = value.get_real();
    // Written as a negated comparison so that a NaN is refused as well: every comparison with NaN
    // is false, and "dAmount <= 0.0" would let it pass. Zero is refused too, so a command that
    // accepts an amount of zero has to handle it before calling this.
    if (!(dAmount > 0.0))
        throw JSONRPCError(RPC_TYPE_ERROR, "Invalid amount");
    // Compared as a real before any conversion: a real far beyond the
    // 64-bit range (1e300 coins) must not reach the integer conversion.
    // The rounded amount exceeds MAX_MONEY exactly when the real reaches
    // MAX_MONEY + 0.5, halves being rounded up.
    const double dUnits = dAmount * (double)COIN;
    if (dUnits >= (double)MAX_MONEY + 0.5)
        throw JSONRPCError(RPC_TYPE_ERROR, "Invalid amount");
    // Rounding, not truncation: most decimal fractions have no exact binary form, so the product
    // can fall just below the intended whole number and a plain cast would lose one unit. 1.5
    // coins give 1500000. A positive value under half a unit passes the first test and gives 0:
    // 0.0000004 coins are 0.4 units.
    return std::llround(dUnits);
}

Value ValueFromAmount(int64 amount)
{
    // Both operands are made real before the division, since an integer division would drop the
    // fraction: 1500000 units give 1.5, not 1. Unlike AmountFromValue this checks no range, so
    // zero and negative amounts convert too: -250000 gives -0.25.
    return (double)amount / (double)COIN;
}

std::vector<unsigned char> ParseHexV(const Value& v, const std::string& strName)
{
    // Stays empty for a null, a number or any other non-string. IsHex refuses the empty text, so
    // such a value ends in the error below, which names the parameter, and not in a type error
    // from get_str.
    std::string strHex;
    if (v.type() == str_type)
        strHex = v.get_str();
    if (!IsHex(strHex))
        throw JSONRPCError(RPC_INVALID_PARAMETER, strName + " must be hexadecimal string (not '" + strHex + "')");
    // The bytes keep the order of the text: "0aff" gives 0x0a, then 0xff. ParseHashV reads its
    // digits as one number instead, so the two are not interchangeable for a hash.
    return ParseHex(strHex);
}

std::vector<unsigned char> ParseHexO(const Object& o, const std::string& strKey)
{
    // The key serves as the name in the error text. An absent key is looked up as null, so it is
    // reported like any other non-string, with an empty text between the quotes.
    return ParseHexV(find_value(o, strKey), strKey);
}

uint256 ParseHashV(const Value& v, const std::string& strName)
{
    std::string strHex;
    if (v.type() == str_type)
        strHex = v.get_str();
    if (!IsHex(strHex))
        throw JSONRPCError(RPC_INVALID_PARAMETER, strName + " must be hexadecimal string (not '" + strHex + "')");
    uint256 result;
    // No length is demanded before this call, so a short string is accepted as a small number:
    // "ff" gives 255. A command that needs a full 64-digit hash has to check the length itself.
    result.SetHex(strHex);
    return result;
}

uint256 ParseHashO(const Object& o, const std::string& strKey)
{
    return ParseHashV(find_value(o, strKey), strKey);
}

// ---------------------------------------------------------------------------
// "help" and "stop"

Value help(const Array& params, bool fHelp)
{
    // The help flag is tested before anything else because CRPCTable::help calls this handler too,
    // to collect its usage text. Throwing here keeps that call from reaching tableRPC.help below
    // and recursing.
    if (fHelp || params.size() > 1)
        throw std::runtime_error(
            "help [command]\n"
            "List commands, or get help for a command.");

    std::string strCommand;
    // A parameter that is not a string makes get_str throw, and execute turns that into
    // RPC_MISC_ERROR.
    if (params.size() > 0)
        strCommand = params[0].get_str();

    return tableRPC.help(strCommand);
}

Value stop(const Array& params, bool fHelp)
{
    // The optional parameter is accepted and not read.
    if (fHelp || params.size() > 1)
        throw std::runtime_error(
            "stop\n"
            "Stop Kovrel server.");
    // Only raises the request; the main thread shuts the node down.
    StartShutdown();
    // The reply can still reach the client: StartShutdown has returned by now, and StopRPCThreads
    // lets a running command finish and its reply be written.
    return "Kovrel server stopping";
}

// ---------------------------------------------------------------------------
// The command table

static const CRPCCommand vRPCCommands[] = {
    //  name                      actor (function)         okSafeMode threadSafe reqWallet
    //  ------------------------  -----------------------  ---------- ---------- ---------
    {"help",                   &help,                   true,      true,      false},
    {"stop",                   &stop,                   true,      true,      false},
    {"getbestblockhash",       &getbestblockhash,       true,      false,     false},
    {"getblockcount",          &getblockcount,          true,      false,     false},
    {"getconnectioncount",     &getconnectioncount,     true,      false,     false},
    {"getpeerinfo",            &getpeerinfo,            true,      false,     false},
    {"addnode",                &addnode,                true,      true,      false},
    {"getaddednodeinfo",       &getaddednodeinfo,       true,      true,      false},
    {"ping",                   &ping,                   true,      false,     false},
    {"getnettotals",           &getnettotals,           true,      true,      false},
    {"getdifficulty",          &getdifficulty,          true,      false,     false},
    {"getnetworkhashps",       &getnetworkhashps,       true,      false,     false},
    {"getinfo",                &getinfo,                true,      false,     false},
    {"getrawmempool",          &getrawmempool,          true,      false,     false},
    {"getblock",               &getblock,               false,     false,     false},
    {"getblockbynumber",       &getblockbynumber,       false,     false,     false},
    {"getblockhash",           &getblockhash,           false,     false,     false},
    {"getrawtransaction",      &getrawtransaction,      false,     false,     false},
    {"createrawtransaction",   &createrawtransaction,   false,     false,     false},
    {"decoderawtransaction",   &decoderawtransaction,   false,     false,     false},
    {"decodescript",           &decodescript,           false,     false,     false},
    {"signrawtransaction",     &signrawtransaction,     false,     false,     false},
    {"sendrawtransaction",     &sendrawtransaction,     false,     false,     false},
    {"getcheckpoint",          &getcheckpoint,          true,      false,     false},
    {"sendalert",              &sendalert,              false,     false,     false},
    {"validateaddress",        &validateaddress,        true,      false,     false},
    {"validatepubkey",         &validatepubkey,         true,      false,     false},
    {"verifymessage",          &verifymessage,          false,     false,     false},
    {"getmininginfo",          &getmininginfo,          true,      false,     false},
    {"getstakinginfo",         &getstakinginfo,         true,      false,     false},
    {"getnewaddress",          &getnewaddress,          true,      false,     true},
    {"getnewpubkey",           &getnewpubkey,           true,      false,     true},
    {"getaccountaddress",      &getaccountaddress,      true,      false,     true},
    {"setaccount",             &setaccount,             true,      false,     true},
    {"getaccount",             &getaccount,             false,     false,     true},
    {"getaddressesbyaccount",  &getaddressesbyaccount,  true,      false,     true},
    {"sendtoaddress",          &sendtoaddress,          false,     false,     true},
    {"getreceivedbyaddress",   &getreceivedbyaddress,   false,     false,     true},
    {"getreceivedbyaccount",   &getreceivedbyaccount,   false,     false,     true},
    {"listreceivedbyaddress",  &listreceivedbyaddress,  false,     false,     true},
    {"listreceivedbyaccount",  &listreceivedbyaccount,  false,     false,     true},
    {"backupwallet",           &backupwallet,           true,      false,     true},
    {"keypoolrefill",          &keypoolrefill,          true,      true,      true},
    {"walletpassphrase",       &walletpassphrase,       true,      false,     true},
    {"walletpassphrasechange", &walletpassphrasechange, false,     false,     true},
    {"walletlock",             &walletlock,             true,      false,     true},
    {"encryptwallet",          &encryptwallet,          false,     false,     true},
    {"getbalance",             &getbalance,             false,     false,     true},
    {"move",                   &movecmd,                false,     false,     true},
    {"sendfrom",               &sendfrom,               false,     false,     true},
    {"sendmany",               &sendmany,               false,     false,     true},
    {"addmultisigaddress",     &addmultisigaddress,     false,     false,     true},
    {"addredeemscript",        &addredeemscript,        false,     false,     true},
    {"gettransaction",         &gettransaction,         false,     false,     true},
    {"listtransactions",       &listtransactions,       false,     false,     true},
    {"listaddressgroupings",   &listaddressgroupings,   false,     false,     true},
    {"signmessage",            &signmessage,            false,     false,     true},
    {"getwork",                &getwork,                true,      false,     true},
    {"getworkex",              &getworkex,              true,      false,     true},
    {"listaccounts",           &listaccounts,           false,     false,     true},
    {"getblocktemplate",       &getblocktemplate,       true,      false,     false},
    {"submitblock",            &submitblock,            false,     false,     false},
    {"listsinceblock",         &listsinceblock,         false,     false,     true},
    {"dumpprivkey",            &dumpprivkey,            false,     false,     true},
    {"dumpwallet",             &dumpwallet,             true,      false,     true},
    {"importprivkey",          &importprivkey,          false,     false,     true},
    {"importwallet",           &importwallet,           false,     false,     true},
    {"listunspent",            &listunspent,            false,     false,     true},
    {"settxfee",               &settxfee,               false,     false,     true},
    {"getsubsidy",             &getsubsidy,             true,      true,      false},
    {"getstakesubsidy",        &getstakesubsidy,        true,      true,      false},
    {"reservebalance",         &reservebalance,         false,     true,      true},
    {"checkwallet",            &checkwallet,            false,     true,      true},
    {"repairwallet",           &repairwallet,           false,     true,      true},
    {"resendtx",               &resendtx,               false,     true,      true},
    {"makekeypair",            &makekeypair,            false,     true,      false},
    {"checkkernel",            &checkkernel,            true,      false,     true},
};
// Adding or removing a row means changing this number as well. It counts rows, not distinct names:
// two rows with the same name would both be counted, yet leave a single entry in mapCommands.
static_assert(sizeof(vRPCCommands) / sizeof(vRPCCommands[0]) == 77, "the command table has 77 rows");

CRPCTable::CRPCTable()
{
    Register(std::begin(vRPCCommands), std::end(vRPCCommands));
}

// The range is half-open: pend points one past the last row, and equal pointers give an empty
// table.
CRPCTable::CRPCTable(const CRPCCommand* pbegin, const CRPCCommand* pend)
{
    Register(pbegin, pend);
}

void CRPCTable::Register(const CRPCCommand* pbegin, const CRPCCommand* pend)
{
    // The map holds the address of each row and not a copy, which is why the rows have to outlive
    // the table. When a name occurs twice the later row replaces the earlier one.
    for (const CRPCCommand* pcmd = pbegin; pcmd != pend; ++pcmd)
        mapCommands[pcmd->name] = pcmd;
}

// Built after vRPCCommands: both are defined in this file, in this order.
const CRPCTable tableRPC;

const CRPCCommand* CRPCTable::operator[](const std::string& name) const
{
    // Looked up with find because the map's own operator[] would insert a null entry for an
    // unknown name, and cannot be used in a const method. The match is exact, including case.
    std::map<std::string, const CRPCCommand*>::const_iterator it = mapCommands.find(name);
    if (it == mapCommands.end())
        return nullptr;
    return it->second;
}

// No help text is stored anywhere. Each wanted handler is called in help mode with an empty
// parameter array, and the text of the exception it throws is the result; a handler that returned
// normally would add nothing. A handler therefore has to test fHelp before it does any work, as
// this call holds no lock.
std::string CRPCTable::help(const std::string& strCommand) const
{
    const bool fWallet = LoadedWalletLock() != nullptr;
    std::string strRet;
    for (const auto& entry : mapCommands) {
        const CRPCCommand* pcmd = entry.second;
        if (!strCommand.empty() && entry.first != strCommand)
            continue;
        // A wallet command is passed over even when asked for by name, so without a wallet "help
        // getbalance" leaves strRet empty and ends as an unknown command.
        if (pcmd->reqWallet && !fWallet)
            continue;
        try {
            Array params;
            (*pcmd->actor)(params, true);
        } catch (const std::exception& e) {
            // The help text; in the list only its usage line.
            std::string strHelp = e.what();
            if (strCommand.empty()) {
                // For the command "help" the list shows just "help [command]", while "help help"
                // gives both lines of its text. A text without a line feed is kept whole.
                size_t nNewline = strHelp.find('\n');
                if (nNewline != std::string::npos)
                    strHelp = strHelp.substr(0, nNewline);
            }
            strRet += strHelp + "\n";
        }
    }
    if (strRet.empty())
        strRet = strprintf("help: unknown command: %s\n", strCommand);
    // Drops the last line feed. Both ways of filling strRet end with one, so the text has at least
    // one character here and size() - 1 cannot wrap around.
    strRet.resize(strRet.size() - 1);
    return strRet;
}

Value CRPCTable::execute(const std::string& strMethod, const Array& params) const
{
    // The checks run from the most basic to the most temporary: an unknown name, then a missing
    // wallet, then safe mode. A caller thus hears of a safe-mode warning only for a command that
    // exists at the moment.
    const CRPCCommand* pcmd = (*this)[strMethod];
    if (!pcmd)
        throw JSONRPCError(RPC_METHOD_NOT_FOUND, "Method not found");

    // Decided once, before any lock is taken.
    CCriticalSection* pcsWallet = LoadedWalletLock();
    if (pcmd->reqWallet && !pcsWallet)
        throw JSONRPCError(RPC_METHOD_NOT_FOUND, "Method not found (disabled)");

    const std::string strWarning = GetWarnings("rpc");
    // All three conditions are needed to refuse a call. With a warning active, "getblockcount"
    // still runs and "sendtoaddress" is refused, unless -disablesafemode is set.
    if (!strWarning.empty() && !GetBoolArg("-disablesafemode", false) && !pcmd->okSafeMode)
        throw JSONRPCError(RPC_FORBIDDEN_BY_SAFE_MODE, std::string("Safe mode: ") + strWarning);

    // A JSON error object thrown by a handler matches none of the catch clauses below, so it
    // leaves with its own code and message. The clauses are tried in order, which is why the one
    // for std::exception has to stay last: placed earlier, it could take wallet failures and
    // report them as RPC_MISC_ERROR.
    try {
        // The locks are released before a failure is mapped below.
        if (pcmd->threadSafe)
            return (*pcmd->actor)(params, false);
        // The choice depends on whether a wallet is loaded, not on reqWallet: "getblock" also runs
        // under cs_wallet when there is one. Conversely, a threadSafe row that needs a wallet,
        // such as "keypoolrefill", has already been called above with neither lock held.
        if (pcsWallet) {
            // cs_main has to come first. Taking the two in the opposite order could deadlock with
            // a thread that follows the node's lock order.
            LOCK2(cs_main, *pcsWallet);
            // The result is built before the locks are released at the end of this scope, so the
            // handler reads node and wallet state under them throughout.
            return (*pcmd->actor)(params, false);
        }
        LOCK(cs_main);
        return (*pcmd->actor)(params, false);
    } catch (const CWalletWriteError& e) {
        // A wallet write the file refused (a key-pool top-up, say): the
        // caller hears the cause, the log has the wallet's own text.
        LogPrintf("%s : %s\n", strMethod, e.what());
        throw JSONRPCError(RPC_WALLET_ERROR, e.Message());
    } catch (const CWalletReadError& e) {
        // The same for a read: the file could not give a record or cursor.
        LogPrintf("%s : %s\n", strMethod, e.what());
        throw JSONRPCError(RPC_WALLET_ERROR, e.Message());
    } catch (const CDBOpenError& e) {
        // This error is reported by its code, which WalletReadFailureText turns into the caller's
        // text; the exception's own text goes to the log only.
        LogPrintf("%s : %s\n", strMethod, e.what());
        throw JSONRPCError(RPC_WALLET_ERROR, WalletReadFailureText(e.Code()));
    } catch (const std::exception& e) {
        // This is also the path of a call with the wrong number of parameters: the handler throws
        // its usage text, and the client receives that whole text as the error message.
        throw JSONRPCError(RPC_MISC_ERROR, e.what());
    }
}

// ---------------------------------------------------------------------------
// Requests

void WipeRequest(std::string& strBody)
{
    // The whole capacity: a body that shrank keeps its old bytes past size.
    if (strBody.capacity() > 0)
        OPENSSL_cleanse(&strBody[0], strBody.capacity());
    // Has to follow the overwrite: clear only sets the length to zero and leaves the bytes where
    // they are.
    strBody.clear();
}

void WipeRequest(Value& value)
{
    // Walks the value recursively, so strings nested at any depth of arrays and objects are
    // reached. Null, boolean and numeric values fall to the default case and stay as they are.
    switch (value.type()) {
    case str_type:
        // The value is ours to change: only the text's bytes are zeroed.
        WipeRequest(const_cast<std::string&>(value.get_str()));
        break;
    case array_type:
        WipeRequest(value.get_array());
        break;
    case obj_type:
        // The pair is taken by reference; with a copy, the wipe would zero the copy and leave the
        // request's own text in memory.
        for (Pair& pair : value.get_obj()) {
            WipeRequest(pair.first);
            WipeRequest(pair.second);
        }
        break;
    default:
        break;
    }
}

void WipeRequest(Array& values)
{
    // By reference for the same reason as the pairs above. The elements stay in the array, so its
    // size does not change.
    for (Value& v : values)
        WipeRequest(v);
}

void JSONRequest::parse(const Value& valRequest)
{
    if (valRequest.type() != obj_type)
        throw JSONRPCError(RPC_INVALID_REQUEST, "Invalid Request object");
    const Object& request = valRequest.get_obj();

    // Read ahead of every check on the members. If a later check throws, id is already set, while
    // params still holds whatever it had before the call.
    id = find_value(request, "id");

    const Value& valMethod = find_value(request, "method");
    // An absent "method" and an explicit null look the same here. Testing for them before the type
    // gives them their own message instead of the one for a non-string.
    if (valMethod.is_null())
        throw JSONRPCError(RPC_INVALID_REQUEST, "Missing method");
    if (valMethod.type() != str_type)
        throw JSONRPCError(RPC_INVALID_REQUEST, "Method must be a string");
    strMethod = valMethod.get_str();
    // The mining polls come often enough to drown the log.
    if (strMethod != "getwork" && strMethod != "getblocktemplate")
        LogPrint("rpc", "ThreadRPCServer method=%s\n", strMethod);

    // The method has been logged by this point, so a request refused for its params can still show
    // up in the log.
    const Value& valParams = find_value(request, "params");
    // Leaving "params" out is the same as sending an empty array, and a handler that needs
    // parameters then answers with its usage text. An object of named parameters is refused, since
    // handlers read theirs by position.
    if (valParams.type() == array_type)
        params = valParams.get_array();
    else if (valParams.is_null())
        params = Array();
    else
        throw JSONRPCError(RPC_INVALID_REQUEST, "Params must be an array");
}
