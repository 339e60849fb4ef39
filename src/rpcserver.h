// rpcserver.h - the command table of the RPC interface and its dispatcher;
// the parameter and amount conversions every command uses; the declarations
// of every command handler.
//
// Owns:
//  - the fixed table of 77 commands (vRPCCommands in rpcserver.cpp) and the
//    registry built from it, tableRPC. Both are built before main() runs and
//    never change afterwards, so they are read without a lock.
//  - CRPCTable::execute, which runs one call: lookup, the wallet rule, the
//    safe-mode rule, the locks, the handler, the error mapping;
//  - CRPCTable::help and the commands "help" and "stop";
//  - JSONRequest::parse, which reads one request object;
//  - RPCTypeCheck, AmountFromValue, ValueFromAmount, ParseHexV/O,
//    ParseHashV/O.
// The handlers of the other commands live in the modules named by their
// subject (rpcblockchain, rpcmisc, rpcnet, rpcrawtransaction, rpcmining,
// rpcwallet, rpcdump) and are declared here.
//
// Handler convention: a handler takes the parameter array and a help flag
// and returns one JSON value. It first checks the help flag and the number
// of parameters; when asked for help, or given a count outside its range,
// it throws std::runtime_error whose text is its help text (the first line
// is the usage line: the name, required parameters in <>, optional ones in
// []). Other failures are thrown as a JSONRPCError object.
//
// Locks: execute takes nothing for a row marked threadSafe; for any other
// row it holds cs_main, then the wallet's cs_wallet when a wallet is loaded,
// for the whole handler call (the node's lock order). Handlers take any
// further lock (peer table, memory pool, ...) themselves, after these.
// help calls handlers in help mode without any lock.
//
// Errors reaching the server are always JSON error objects (json::Object
// from JSONRPCError): execute turns every std::exception escaping a handler
// (usage text, a JSON type error, I/O or big-number errors) into code -1
// with the exception's text. Anything that is neither passes through
// unchanged (boost::thread_interrupted).
//
// Units: amounts are signed 64-bit counts of base units inside the node
// (COIN = 1,000,000 per coin, valid 0..MAX_MONEY) and JSON reals of coins on
// the wire.
//
// Callers must not:
//  - call execute while holding cs_wallet without cs_main (lock order);
//  - change vRPCCommands or tableRPC after start-up.
#ifndef KOVRELD_RPCSERVER_H
#define KOVRELD_RPCSERVER_H

#include "json.h"
#include "rpcprotocol.h"
#include "uint256.h"
#include "util.h"

#include <map>
#include <string>
#include <vector>

class CRPCCommand;

// A command handler (see the convention above).
typedef json::Value (*rpcfn_type)(const json::Array& params, bool fHelp);

// One row of the command table.
class CRPCCommand
{
public:
    std::string name; // the request's "method"
    rpcfn_type actor;
    bool okSafeMode; // callable while a safe-mode warning is active
    bool threadSafe; // runs without cs_main and cs_wallet
    bool reqWallet;  // exists only while a wallet is loaded
};

// The registry: command name -> row, in ascending byte order of the names.
class CRPCTable
{
public:
    // The node's 77 commands.
    CRPCTable();
    // Another set of rows (tests); the rows must outlive the table.
    CRPCTable(const CRPCCommand* pbegin, const CRPCCommand* pend);

    // The row of that name, or null.
    const CRPCCommand* operator[](const std::string& name) const;

    // The help text of one command, or the usage lines of all commands
    // available now (empty strCommand), one per line, without a final line
    // feed; "help: unknown command: <name>" for a name without a row.
    std::string help(const std::string& strCommand) const;

    // Runs one call and returns the handler's value; throws a JSON error
    // object on every failure: -32601 "Method not found" (no row), -32601
    // "Method not found (disabled)" (a wallet row without a wallet), -2
    // "Safe mode: <warning>", -1 with the text of a std::exception, or the
    // handler's own error object.
    json::Value execute(const std::string& strMethod, const json::Array& params) const;

private:
    std::map<std::string, const CRPCCommand*> mapCommands;

    void Register(const CRPCCommand* pbegin, const CRPCCommand* pend);
};

extern const CRPCTable tableRPC;

// One parsed request.
class JSONRequest
{
public:
    json::Value id; // null when the request has none
    std::string strMethod;
    json::Array params;

    // Fills the three members from one request value; throws -32600 with
    // "Invalid Request object" (not an object), "Missing method" (absent or
    // null), "Method must be a string" or "Params must be an array" (neither
    // an array nor null/absent). id is set before "method" is looked at, so
    // an error reply can carry it. Logs the method under "rpc" (except the
    // mining polls "getwork" and "getblocktemplate").
    void parse(const json::Value& valRequest);
};

// Checks the leading parameters against typesExpected, position by
// position, up to the shorter of the two; null passes too when fAllowNull.
// Throws -3 "Expected type %s, got %s".
void RPCTypeCheck(const json::Array& params, const std::vector<json::Value_type>& typesExpected,
                  bool fAllowNull = false);
// Checks the named members (absent ones count as null), in ascending name
// order; throws -3 "Missing %s" (null without fAllowNull) or "Expected type
// %s for %s, got %s".
void RPCTypeCheck(const json::Object& o, const std::map<std::string, json::Value_type>& typesExpected,
                  bool fAllowNull = false);

// A JSON number of coins -> base units, rounded to the nearest unit (halves
// away from zero). Throws -3 "Invalid amount" unless 0 < value and the
// rounded amount <= MAX_MONEY; a non-number throws the JSON type error.
int64 AmountFromValue(const json::Value& value);
// Base units -> a JSON real of coins.
json::Value ValueFromAmount(int64 amount);

// A hex string parameter -> its bytes / a uint256 (the last 64 digits, read
// from the right). Throws -8 "<strName> must be hexadecimal string (not
// '<text>')" unless the value is a string of an even, non-zero number of hex
// digits (a non-string shows an empty text).
std::vector<unsigned char> ParseHexV(const json::Value& v, const std::string& strName);
std::vector<unsigned char> ParseHexO(const json::Object& o, const std::string& strKey);
uint256 ParseHashV(const json::Value& v, const std::string& strName);
uint256 ParseHashO(const json::Object& o, const std::string& strKey);

// ---------------------------------------------------------------------------
// Command handlers, by module.

// rpcserver.cpp
extern json::Value help(const json::Array& params, bool fHelp);
extern json::Value stop(const json::Array& params, bool fHelp);

// rpcblockchain.cpp
extern json::Value getbestblockhash(const json::Array& params, bool fHelp);
extern json::Value getblockcount(const json::Array& params, bool fHelp);
extern json::Value getdifficulty(const json::Array& params, bool fHelp);
extern json::Value getrawmempool(const json::Array& params, bool fHelp);
extern json::Value getblock(const json::Array& params, bool fHelp);
extern json::Value getblockbynumber(const json::Array& params, bool fHelp);
extern json::Value getblockhash(const json::Array& params, bool fHelp);
extern json::Value getcheckpoint(const json::Array& params, bool fHelp);

// rpcnet.cpp
extern json::Value getconnectioncount(const json::Array& params, bool fHelp);
extern json::Value getpeerinfo(const json::Array& params, bool fHelp);
extern json::Value addnode(const json::Array& params, bool fHelp);
extern json::Value getaddednodeinfo(const json::Array& params, bool fHelp);
extern json::Value ping(const json::Array& params, bool fHelp);
extern json::Value getnettotals(const json::Array& params, bool fHelp);
extern json::Value sendalert(const json::Array& params, bool fHelp);

// rpcmisc.cpp
extern json::Value getinfo(const json::Array& params, bool fHelp);
extern json::Value validateaddress(const json::Array& params, bool fHelp);
extern json::Value validatepubkey(const json::Array& params, bool fHelp);
extern json::Value verifymessage(const json::Array& params, bool fHelp);

// rpcrawtransaction.cpp
extern json::Value getrawtransaction(const json::Array& params, bool fHelp);
extern json::Value createrawtransaction(const json::Array& params, bool fHelp);
extern json::Value decoderawtransaction(const json::Array& params, bool fHelp);
extern json::Value decodescript(const json::Array& params, bool fHelp);
extern json::Value signrawtransaction(const json::Array& params, bool fHelp);
extern json::Value sendrawtransaction(const json::Array& params, bool fHelp);
extern json::Value listunspent(const json::Array& params, bool fHelp);

// rpcmining.cpp
extern json::Value getnetworkhashps(const json::Array& params, bool fHelp);
extern json::Value getmininginfo(const json::Array& params, bool fHelp);
extern json::Value getstakinginfo(const json::Array& params, bool fHelp);
extern json::Value getwork(const json::Array& params, bool fHelp);
extern json::Value getworkex(const json::Array& params, bool fHelp);
extern json::Value getblocktemplate(const json::Array& params, bool fHelp);
extern json::Value submitblock(const json::Array& params, bool fHelp);
extern json::Value getsubsidy(const json::Array& params, bool fHelp);
extern json::Value getstakesubsidy(const json::Array& params, bool fHelp);
extern json::Value checkkernel(const json::Array& params, bool fHelp);

// rpcwallet.cpp
extern json::Value getnewaddress(const json::Array& params, bool fHelp);
extern json::Value getnewpubkey(const json::Array& params, bool fHelp);
extern json::Value getaccountaddress(const json::Array& params, bool fHelp);
extern json::Value setaccount(const json::Array& params, bool fHelp);
extern json::Value getaccount(const json::Array& params, bool fHelp);
extern json::Value getaddressesbyaccount(const json::Array& params, bool fHelp);
extern json::Value sendtoaddress(const json::Array& params, bool fHelp);
extern json::Value getreceivedbyaddress(const json::Array& params, bool fHelp);
extern json::Value getreceivedbyaccount(const json::Array& params, bool fHelp);
extern json::Value listreceivedbyaddress(const json::Array& params, bool fHelp);
extern json::Value listreceivedbyaccount(const json::Array& params, bool fHelp);
extern json::Value backupwallet(const json::Array& params, bool fHelp);
extern json::Value keypoolrefill(const json::Array& params, bool fHelp);
extern json::Value walletpassphrase(const json::Array& params, bool fHelp);
extern json::Value walletpassphrasechange(const json::Array& params, bool fHelp);
extern json::Value walletlock(const json::Array& params, bool fHelp);
extern json::Value encryptwallet(const json::Array& params, bool fHelp);
extern json::Value getbalance(const json::Array& params, bool fHelp);
extern json::Value movecmd(const json::Array& params, bool fHelp);
extern json::Value sendfrom(const json::Array& params, bool fHelp);
extern json::Value sendmany(const json::Array& params, bool fHelp);
extern json::Value addmultisigaddress(const json::Array& params, bool fHelp);
extern json::Value addredeemscript(const json::Array& params, bool fHelp);
extern json::Value gettransaction(const json::Array& params, bool fHelp);
extern json::Value listtransactions(const json::Array& params, bool fHelp);
extern json::Value listaddressgroupings(const json::Array& params, bool fHelp);
extern json::Value signmessage(const json::Array& params, bool fHelp);
extern json::Value listaccounts(const json::Array& params, bool fHelp);
extern json::Value listsinceblock(const json::Array& params, bool fHelp);
extern json::Value settxfee(const json::Array& params, bool fHelp);
extern json::Value reservebalance(const json::Array& params, bool fHelp);
extern json::Value checkwallet(const json::Array& params, bool fHelp);
extern json::Value repairwallet(const json::Array& params, bool fHelp);
extern json::Value resendtx(const json::Array& params, bool fHelp);
extern json::Value makekeypair(const json::Array& params, bool fHelp);

// rpcdump.cpp
extern json::Value dumpprivkey(const json::Array& params, bool fHelp);
extern json::Value importprivkey(const json::Array& params, bool fHelp);
extern json::Value dumpwallet(const json::Array& params, bool fHelp);
extern json::Value importwallet(const json::Array& params, bool fHelp);

#endif // KOVRELD_RPCSERVER_H
