// Tests of the command table and the dispatcher: the 77 rows with their
// flags and usage lines, the help listing, the wallet and safe-mode rules,
// the locks held around a handler, the error mapping, the request parser,
// the type checks and the amount and hex conversions. Then the server,
// running in this process: keep-alive and pipelined requests, idle
// connections that hold no worker, time-outs, stop with connections open,
// failed authentication, the named timers, the start-up refusals, the
// listening fallbacks, the allow list and batches.
#include "test_state.h"

#include "rpcserver.h"

#include "base58.h"
#include "chainparams.h"
#include "core.h"
#include "util.h"
#include "main.h"
#include "sync.h"
#include "ui_interface.h"
#include "walletdb.h"

#include "log_capture.h"
#include "rpc_test_server.h"
#include "test_datadir.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio/ip/address.hpp>
#include <boost/filesystem.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace json;

namespace {

// The table as the node documents it: name, usage line, okSafeMode,
// threadSafe, reqWallet.
struct Row {
    const char* name;
    const char* usage;
    bool okSafeMode;
    bool threadSafe;
    bool reqWallet;
};
const Row ROWS[] = {
    {"help", "help [command]", true, true, false},
    {"stop", "stop", true, true, false},
    {"getbestblockhash", "getbestblockhash", true, false, false},
    {"getblockcount", "getblockcount", true, false, false},
    {"getconnectioncount", "getconnectioncount", true, false, false},
    {"getpeerinfo", "getpeerinfo", true, false, false},
    {"addnode", "addnode <node> <add|remove|onetry>", true, true, false},
    {"getaddednodeinfo", "getaddednodeinfo <dns> [node]", true, true, false},
    {"ping", "ping", true, false, false},
    {"getnettotals", "getnettotals", true, true, false},
    {"getdifficulty", "getdifficulty", true, false, false},
    {"getnetworkhashps", "getnetworkhashps ( blocks height )", true, false, false},
    {"getinfo", "getinfo", true, false, false},
    {"getrawmempool", "getrawmempool", true, false, false},
    {"getblock", "getblock <hash> [txinfo]", false, false, false},
    {"getblockbynumber", "getblockbynumber <number> [txinfo]", false, false, false},
    {"getblockhash", "getblockhash <index>", false, false, false},
    {"getrawtransaction", "getrawtransaction <txid> [verbose=0]", false, false, false},
    {"createrawtransaction", "createrawtransaction [{\"txid\":txid,\"vout\":n},...] {address:amount,...}", false,
     false, false},
    {"decoderawtransaction", "decoderawtransaction <hex string>", false, false, false},
    {"decodescript", "decodescript <hex string>", false, false, false},
    {"signrawtransaction",
     "signrawtransaction <hex string> [{\"txid\":txid,\"vout\":n,\"scriptPubKey\":hex,\"redeemScript\":hex},...] "
     "[<privatekey1>,...] [sighashtype=\"ALL\"]",
     false, false, false},
    {"sendrawtransaction", "sendrawtransaction <hex string>", false, false, false},
    {"getcheckpoint", "getcheckpoint", true, false, false},
    {"sendalert", "sendalert <message> <privatekey> <minver> <maxver> <priority> <id> [cancelupto]", false, false,
     false},
    {"validateaddress", "validateaddress <Kovreladdress>", true, false, false},
    {"validatepubkey", "validatepubkey <Kovrelpubkey>", true, false, false},
    {"verifymessage", "verifymessage <Kovreladdress> <signature> <message>", false, false, false},
    {"getmininginfo", "getmininginfo", true, false, false},
    {"getstakinginfo", "getstakinginfo", true, false, false},
    {"getnewaddress", "getnewaddress [account]", true, false, true},
    {"getnewpubkey", "getnewpubkey [account]", true, false, true},
    {"getaccountaddress", "getaccountaddress <account>", true, false, true},
    {"setaccount", "setaccount <KovrelAddress> <account>", true, false, true},
    {"getaccount", "getaccount <KovrelAddress>", false, false, true},
    {"getaddressesbyaccount", "getaddressesbyaccount <account>", true, false, true},
    {"sendtoaddress", "sendtoaddress <KovrelAddress> <amount> [comment] [comment-to] [tx-comment]", false, false,
     true},
    {"getreceivedbyaddress", "getreceivedbyaddress <Kovreladdress> [minconf=1]", false, false, true},
    {"getreceivedbyaccount", "getreceivedbyaccount <account> [minconf=1]", false, false, true},
    {"listreceivedbyaddress", "listreceivedbyaddress [minconf=1] [includeempty=false]", false, false, true},
    {"listreceivedbyaccount", "listreceivedbyaccount [minconf=1] [includeempty=false]", false, false, true},
    {"backupwallet", "backupwallet <destination>", true, false, true},
    {"keypoolrefill", "keypoolrefill [new-size]", true, true, true},
    {"walletpassphrase", "walletpassphrase <passphrase> <timeout> [stakingonly]", true, false, true},
    {"walletpassphrasechange", "walletpassphrasechange <oldpassphrase> <newpassphrase>", false, false, true},
    {"walletlock", "walletlock", true, false, true},
    {"encryptwallet", "encryptwallet <passphrase>", false, false, true},
    {"getbalance", "getbalance [account] [minconf=1]", false, false, true},
    {"move", "move <fromaccount> <toaccount> <amount> [minconf=1] [comment]", false, false, true},
    {"sendfrom", "sendfrom <fromaccount> <toKovreladdress> <amount> [minconf=1] [comment] [comment-to]", false,
     false, true},
    {"sendmany", "sendmany <fromaccount> {address:amount,...} [minconf=1] [comment]", false, false, true},
    {"addmultisigaddress", "addmultisigaddress <nrequired> <'[\"key\",\"key\"]'> [account]", false, false, true},
    {"addredeemscript", "addredeemscript <redeemScript> [account]", false, false, true},
    {"gettransaction", "gettransaction <txid>", false, false, true},
    {"listtransactions", "listtransactions [account] [count=10] [from=0]", false, false, true},
    {"listaddressgroupings", "listaddressgroupings", false, false, true},
    {"signmessage", "signmessage <KovrelAddress> <message>", false, false, true},
    {"getwork", "getwork [data]", true, false, true},
    {"getworkex", "getworkex [data, coinbase]", true, false, true},
    {"listaccounts", "listaccounts [minconf=1]", false, false, true},
    {"getblocktemplate", "getblocktemplate [params]", true, false, false},
    {"submitblock", "submitblock <hex data> [optional-params-obj]", false, false, false},
    {"listsinceblock", "listsinceblock [blockhash] [target-confirmations]", false, false, true},
    {"dumpprivkey", "dumpprivkey <Kovreladdress>", false, false, true},
    {"dumpwallet", "dumpwallet <filename>", true, false, true},
    {"importprivkey", "importprivkey <Kovrelprivkey> [label] [rescan=true]", false, false, true},
    {"importwallet", "importwallet <filename>", false, false, true},
    {"listunspent", "listunspent [minconf=1] [maxconf=9999999]  [\"address\",...]", false, false, true},
    {"settxfee", "settxfee <amount>", false, false, true},
    {"getsubsidy", "getsubsidy [nTarget]", true, true, false},
    {"getstakesubsidy", "getstakesubsidy <hex string>", true, true, false},
    {"reservebalance", "reservebalance [<reserve> [amount]]", false, true, true},
    {"checkwallet", "checkwallet", false, true, true},
    {"repairwallet", "repairwallet", false, true, true},
    {"resendtx", "resendtx", false, true, true},
    {"makekeypair", "makekeypair [prefix]", false, true, false},
    {"checkkernel", "checkkernel [{\"txid\":txid,\"vout\":n},...] [createblocktemplate=false]", true, false, true},
};

// The JSON error object a call fails with; fails the test when it returns.
Object CallError(const CRPCTable& table, const std::string& strMethod, const Array& params = Array())
{
    try {
        table.execute(strMethod, params);
    } catch (const Object& error) {
        return error;
    }
    ADD_FAILURE() << strMethod << " did not fail";
    return Object();
}

void ExpectError(const Object& error, int nCode, const std::string& strMessage)
{
    EXPECT_EQ(find_value(error, "code").get_int(), nCode);
    EXPECT_EQ(find_value(error, "message").get_str(), strMessage);
}

// The usage line and description a handler throws when asked for help.
std::string HelpText(rpcfn_type actor)
{
    try {
        actor(Array(), true);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Restores the option maps after a test changed them.
struct ArgsGuard {
    std::map<std::string, std::string> saved = mapArgs;
    ~ArgsGuard() { mapArgs = saved; }
};

TEST(RPCTable, RowsFlagsAndUsageLines)
{
    ASSERT_EQ(sizeof(ROWS) / sizeof(ROWS[0]), 77u);
    std::set<rpcfn_type> setActors;
    int nWallet = 0;
    for (const Row& row : ROWS) {
        const CRPCCommand* pcmd = tableRPC[row.name];
        ASSERT_NE(pcmd, nullptr) << row.name;
        EXPECT_EQ(pcmd->name, row.name);
        EXPECT_EQ(pcmd->okSafeMode, row.okSafeMode) << row.name;
        EXPECT_EQ(pcmd->threadSafe, row.threadSafe) << row.name;
        EXPECT_EQ(pcmd->reqWallet, row.reqWallet) << row.name;
        EXPECT_TRUE(setActors.insert(pcmd->actor).second) << row.name << " shares its handler";
        nWallet += row.reqWallet;
        // Every handler answers a help request with its usage line first.
        const std::string strHelp = HelpText(pcmd->actor);
        EXPECT_EQ(strHelp.substr(0, strHelp.find('\n')), row.usage) << row.name;
        EXPECT_NE(strHelp.find('\n'), std::string::npos) << row.name << " has no description";
    }
    EXPECT_EQ(nWallet, 42);
    EXPECT_EQ(tableRPC["nosuchcommand"], nullptr);
    EXPECT_EQ(tableRPC["Help"], nullptr);
    EXPECT_EQ(tableRPC["move"]->actor, &movecmd);
}

TEST(RPCTable, HelpListsAvailableCommandsInNameOrder)
{
    // No wallet is loaded: the 42 wallet rows are missing.
    std::map<std::string, std::string> mapUsage;
    for (const Row& row : ROWS)
        if (!row.reqWallet)
            mapUsage[row.name] = row.usage;
    std::string strExpected;
    for (const auto& entry : mapUsage)
        strExpected += (strExpected.empty() ? "" : "\n") + entry.second;
    EXPECT_EQ(mapUsage.size(), 35u);
    EXPECT_EQ(tableRPC.help(""), strExpected);
    EXPECT_EQ(tableRPC.execute("help", Array()), Value(strExpected));

    // One command: its whole help text.
    EXPECT_EQ(tableRPC.help("getblock"), HelpText(&getblock));
    EXPECT_EQ(tableRPC.execute("help", Array{Value("stop")}), Value("stop\nStop Kovrel server."));
    // A help text ending in a line feed keeps it.
    EXPECT_EQ(tableRPC.help("getcheckpoint"), "getcheckpoint\nShows the synchronized checkpoint.\n");
    EXPECT_EQ(tableRPC.help("nosuchcommand"), "help: unknown command: nosuchcommand");
    EXPECT_EQ(tableRPC.help("getbalance"), "help: unknown command: getbalance");

    ExpectError(CallError(tableRPC, "help", Array{Value("a"), Value("b")}), RPC_MISC_ERROR,
                "help [command]\nList commands, or get help for a command.");
    ExpectError(CallError(tableRPC, "help", Array{Value(5)}), RPC_MISC_ERROR, "value is type int, expected str");
}

TEST(RPCTable, LookupAndWalletRule)
{
    ExpectError(CallError(tableRPC, "nosuchcommand"), RPC_METHOD_NOT_FOUND, "Method not found");
    ExpectError(CallError(tableRPC, "getbalance"), RPC_METHOD_NOT_FOUND, "Method not found (disabled)");
    ExpectError(CallError(tableRPC, "checkkernel", Array{Value(Array())}), RPC_METHOD_NOT_FOUND,
                "Method not found (disabled)");
    // A usage error: code -1 with the whole help text.
    ExpectError(CallError(tableRPC, "getblockhash"), RPC_MISC_ERROR, HelpText(&getblockhash));
}

TEST(RPCTable, SafeModeRule)
{
    ArgsGuard guard;
    mapArgs["-testsafemode"] = "1";
    ASSERT_EQ(GetWarnings("rpc"), "test");
    // okSafeMode rows reach their handler (here: its usage error).
    ExpectError(CallError(tableRPC, "getblockcount", Array{Value(1)}), RPC_MISC_ERROR, HelpText(&getblockcount));
    ExpectError(CallError(tableRPC, "getblock"), RPC_FORBIDDEN_BY_SAFE_MODE, "Safe mode: test");
    // The wallet rule comes first.
    ExpectError(CallError(tableRPC, "getaccount"), RPC_METHOD_NOT_FOUND, "Method not found (disabled)");

    mapArgs["-disablesafemode"] = "1";
    ExpectError(CallError(tableRPC, "getblock"), RPC_MISC_ERROR, HelpText(&getblock));
    mapArgs["-disablesafemode"] = "0";
    ExpectError(CallError(tableRPC, "getblock"), RPC_FORBIDDEN_BY_SAFE_MODE, "Safe mode: test");
}

TEST(RPCTable, StopOnlyRaisesTheRequest)
{
    const bool fBefore = fRequestShutdown;
    fRequestShutdown = false;
    EXPECT_EQ(tableRPC.execute("stop", Array()), Value("Kovrel server stopping"));
    EXPECT_TRUE(ShutdownRequested());
    // A parameter of any type is accepted and not read; twice changes nothing.
    EXPECT_EQ(tableRPC.execute("stop", Array{Value(Object())}), Value("Kovrel server stopping"));
    EXPECT_TRUE(ShutdownRequested());
    ExpectError(CallError(tableRPC, "stop", Array{Value(1), Value(2)}), RPC_MISC_ERROR, "stop\nStop Kovrel server.");
    fRequestShutdown = fBefore;
}

// ---------------------------------------------------------------------------
// Locks and error mapping, on a table of test rows

// Whether another thread could take cs_main right now.
bool MainLockFreeForOthers()
{
    bool fFree = false;
    std::thread t([&]() {
        TRY_LOCK(cs_main, lockMain);
        fFree = lockMain;
    });
    t.join();
    return fFree;
}

std::atomic<int> nLockedCalls{0};

Value LockedHandler(const Array& params, bool fHelp)
{
    if (fHelp)
        throw std::runtime_error("locked\nA row that runs under cs_main.");
    EXPECT_FALSE(MainLockFreeForOthers());
    nLockedCalls++;
    if (!params.empty())
        throw std::runtime_error("failed inside the lock");
    return "locked";
}

Value FreeHandler(const Array&, bool fHelp)
{
    if (fHelp)
        throw std::runtime_error("free");
    EXPECT_TRUE(MainLockFreeForOthers());
    return "free";
}

Value ThrowingHandler(const Array& params, bool fHelp)
{
    if (fHelp)
        return Value(); // contributes nothing to the help listing
    switch (params.at(0).get_int()) {
    case 0: throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "own error");
    case 1: throw std::out_of_range("standard");
    case 2: throw boost::thread_interrupted();
    case 3: return Value(params.at(1).get_str()); // a type error
    case 4: throw CWalletReadError("ReserveKeyFromKeyPool() : read failed", DB_RUNRECOVERY);
    case 5: throw CDBOpenError("CDB : Error -30973, can't open database wallet.dat", EMFILE);
    case 6: throw CWalletWriteError("TopUpKeyPool() : writing generated key failed", ENOSPC);
    case 7: throw CWalletWriteError("TopUpKeyPool() : writing generated key failed", DB_RUNRECOVERY);
    case 8: throw CWalletReadError("ReserveKeyFromKeyPool() : read failed", DB_PAGE_NOTFOUND);
    case 9: throw CWalletWriteError("KeepKey() : erasing key-pool entry 3 from the wallet file failed", 0);
    case 10: throw CDBOpenError("CDB : Error -30975, can't open database wallet.dat", DB_RUNRECOVERY);
    }
    return Value();
}

const CRPCCommand TEST_ROWS[] = {
    {"locked", &LockedHandler, true, false, false},
    {"free", &FreeHandler, true, true, false},
    {"throwing", &ThrowingHandler, true, true, false},
    {"walletonly", &FreeHandler, true, true, true},
};

TEST(RPCTable, LocksAroundTheHandler)
{
    CRPCTable table(std::begin(TEST_ROWS), std::end(TEST_ROWS));
    nLockedCalls = 0;
    EXPECT_EQ(table.execute("locked", Array()), Value("locked"));
    EXPECT_EQ(table.execute("free", Array()), Value("free"));
    // A failure inside the lock leaves it released.
    ExpectError(CallError(table, "locked", Array{Value(1)}), RPC_MISC_ERROR, "failed inside the lock");
    EXPECT_TRUE(MainLockFreeForOthers());
    EXPECT_EQ(nLockedCalls.load(), 2);
}

TEST(RPCTable, ErrorMapping)
{
    CRPCTable table(std::begin(TEST_ROWS), std::end(TEST_ROWS));
    ExpectError(CallError(table, "throwing", Array{Value(0)}), RPC_INVALID_ADDRESS_OR_KEY, "own error");
    ExpectError(CallError(table, "throwing", Array{Value(1)}), RPC_MISC_ERROR, "standard");
    ExpectError(CallError(table, "throwing", Array{Value(3), Value(4)}), RPC_MISC_ERROR,
                "value is type int, expected str");
    EXPECT_THROW(table.execute("throwing", Array{Value(2)}), boost::thread_interrupted);
    // The wallet file that could not be read or written: -4 with the
    // cause in plain words, neither the wallet's own text (which goes to the
    // log and names its functions) nor the library's (which names its
    // codes and asks for a recovery the next start makes itself).
    const std::string strStops =
        "Error: The wallet database failed; the node stops. Start it again: the wallet file is recovered from its log.";
    const struct {
        int nCase;
        std::string strMessage;
    } walletCases[] = {
        {4, strStops},
        {5, "Error: The wallet file could not be read: " + std::string(strerror(EMFILE))},
        {6, "Error: The wallet file could not be written: " + std::string(strerror(ENOSPC))},
        {7, strStops},
        {8, "Error: The wallet file could not be read: the file is damaged"},
        {9, "Error: The wallet file could not be written: the operation failed"},
        {10, strStops},
    };
    for (const auto& c : walletCases) {
        const Object error = CallError(table, "throwing", Array{Value(c.nCase)});
        ExpectError(error, RPC_WALLET_ERROR, c.strMessage);
        const std::string strMessage = find_value(error, "message").get_str();
        for (const char* pszInternal : {"()", "DB_", "Fatal error", "run database recovery"})
            EXPECT_EQ(strMessage.find(pszInternal), std::string::npos) << c.nCase << " " << strMessage;
    }
    ExpectError(CallError(table, "walletonly"), RPC_METHOD_NOT_FOUND, "Method not found (disabled)");
    // Handlers that return in help mode, and wallet rows, are not listed.
    EXPECT_EQ(table.help(""), "free\nlocked");
    EXPECT_EQ(table.help("throwing"), "help: unknown command: throwing");
}

// ---------------------------------------------------------------------------
// Requests

Object ParseError(const std::string& strRequest, Value& idRet)
{
    Value valRequest;
    EXPECT_TRUE(Read(strRequest, valRequest)) << strRequest;
    JSONRequest jreq;
    try {
        jreq.parse(valRequest);
    } catch (const Object& error) {
        idRet = jreq.id;
        return error;
    }
    ADD_FAILURE() << strRequest << " parsed";
    return Object();
}

TEST(JSONRequest, ParseRefusals)
{
    const struct {
        const char* request;
        const char* message;
        const char* id;
    } cases[] = {
        {"[1]", "Invalid Request object", "null"},
        {"\"getinfo\"", "Invalid Request object", "null"},
        {"{\"id\":7}", "Missing method", "7"},
        {"{\"method\":null,\"id\":\"a\"}", "Missing method", "\"a\""},
        {"{\"method\":5,\"id\":[1]}", "Method must be a string", "[1]"},
        {"{\"method\":\"getinfo\",\"params\":{},\"id\":1}", "Params must be an array", "1"},
        {"{\"method\":\"getinfo\",\"params\":\"x\"}", "Params must be an array", "null"},
    };
    for (const auto& c : cases) {
        Value id(99);
        ExpectError(ParseError(c.request, id), RPC_INVALID_REQUEST, c.message);
        EXPECT_EQ(Write(id), c.id) << c.request;
    }
}

TEST(JSONRequest, ParseAccepts)
{
    const struct {
        const char* request;
        const char* method;
        const char* params;
        const char* id;
    } cases[] = {
        {"{\"method\":\"getinfo\"}", "getinfo", "[]", "null"},
        {"{\"method\":\"getinfo\",\"params\":null,\"id\":1}", "getinfo", "[]", "1"},
        {"{\"id\":{\"x\":1},\"params\":[1,\"a\"],\"method\":\"getblock\",\"extra\":0}", "getblock", "[1,\"a\"]",
         "{\"x\":1}"},
        // The first occurrence of a name counts.
        {"{\"method\":\"a\",\"method\":5,\"params\":[1],\"params\":{},\"id\":1,\"id\":2}", "a", "[1]", "1"},
    };
    for (const auto& c : cases) {
        Value valRequest;
        ASSERT_TRUE(Read(c.request, valRequest));
        JSONRequest jreq;
        jreq.parse(valRequest);
        EXPECT_EQ(jreq.strMethod, c.method);
        EXPECT_EQ(Write(jreq.params), c.params);
        EXPECT_EQ(Write(jreq.id), c.id);
    }
}

// ---------------------------------------------------------------------------
// Parameter conversions

template <typename F>
Object ThrownObject(F f)
{
    try {
        f();
    } catch (const Object& error) {
        return error;
    }
    ADD_FAILURE() << "no JSON error thrown";
    return Object();
}

TEST(RPCTypeCheck, Arrays)
{
    const Array params{Value("a"), Value(1), Value()};
    RPCTypeCheck(params, {str_type, int_type});
    RPCTypeCheck(params, {str_type, int_type, null_type, obj_type, obj_type}); // missing ones are fine
    RPCTypeCheck(params, {str_type, int_type, bool_type}, true);                // null allowed
    RPCTypeCheck(Array(), {obj_type});
    ExpectError(ThrownObject([&]() { RPCTypeCheck(params, {str_type, real_type}); }), RPC_TYPE_ERROR,
                "Expected type real, got int");
    ExpectError(ThrownObject([&]() { RPCTypeCheck(params, {str_type, int_type, bool_type}); }), RPC_TYPE_ERROR,
                "Expected type bool, got null");
    ExpectError(ThrownObject([&]() { RPCTypeCheck(params, {array_type}, true); }), RPC_TYPE_ERROR,
                "Expected type array, got str");
}

TEST(RPCTypeCheck, Objects)
{
    Object o;
    o.emplace_back("txid", "ab");
    o.emplace_back("vout", 1);
    o.emplace_back("vout", "first occurrence counts");
    o.emplace_back("none", Value());
    RPCTypeCheck(o, {{"txid", str_type}, {"vout", int_type}});
    RPCTypeCheck(o, {{"txid", str_type}, {"absent", obj_type}, {"none", bool_type}}, true);
    ExpectError(ThrownObject([&]() { RPCTypeCheck(o, {{"txid", str_type}, {"absent", obj_type}}); }),
                RPC_TYPE_ERROR, "Missing absent");
    ExpectError(ThrownObject([&]() { RPCTypeCheck(o, {{"vout", str_type}}, true); }), RPC_TYPE_ERROR,
                "Expected type str for vout, got int");
    // Members are checked in ascending name order.
    ExpectError(ThrownObject([&]() { RPCTypeCheck(o, {{"vout", str_type}, {"txid", int_type}}); }),
                RPC_TYPE_ERROR, "Expected type int for txid, got str");
}

TEST(Amounts, AmountFromValue)
{
    const struct {
        Value value;
        int64 expected; // -1: "Invalid amount"
    } cases[] = {
        {Value(1), COIN},
        {Value(0.000001), 1},
        {Value(0.0000004), 0},
        {Value(1.5), 1500000},
        {Value(int64_t(210000000)), MAX_MONEY},
        {Value(210000000.0), MAX_MONEY},
        {Value(210000000.0000004), MAX_MONEY},
        {Value(210000000.000001), -1},
        {Value(210000001), -1},
        {Value(1e300), -1},
        {Value(std::numeric_limits<uint64_t>::max()), -1},
        {Value(0), -1},
        {Value(0.0), -1},
        {Value(-0.0), -1},
        {Value(-1), -1},
        {Value(-1e300), -1},
        {Value(std::nan("")), -1},
    };
    for (const auto& c : cases) {
        if (c.expected >= 0) {
            EXPECT_EQ(AmountFromValue(c.value), c.expected) << Write(c.value);
            continue;
        }
        ExpectError(ThrownObject([&]() { AmountFromValue(c.value); }), RPC_TYPE_ERROR, "Invalid amount");
    }
    // Not a number: the JSON type error, reported by the dispatcher as -1.
    try {
        AmountFromValue(Value("1"));
        ADD_FAILURE() << "a string was taken";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "value is type str, expected real");
    }
}

TEST(Amounts, ValueFromAmount)
{
    EXPECT_EQ(Write(ValueFromAmount(150000)), "0.15000000");
    EXPECT_EQ(Write(ValueFromAmount(-150000)), "-0.15000000");
    EXPECT_EQ(Write(ValueFromAmount(1)), "0.00000100");
    EXPECT_EQ(Write(ValueFromAmount(0)), "0.00000000");
    EXPECT_EQ(Write(ValueFromAmount(MAX_MONEY)), "210000000.00000000");
    EXPECT_EQ(ValueFromAmount(COIN).type(), real_type);
    // Every amount survives the trip to JSON and back.
    for (int64 n : {int64(1), int64(999999), int64(123456789012), MAX_MONEY - 1, MAX_MONEY})
        EXPECT_EQ(AmountFromValue(ValueFromAmount(n)), n);
}

TEST(HexParameters, ParseHexAndHash)
{
    EXPECT_EQ(ParseHexV(Value("00fF10"), "data"), (std::vector<unsigned char>{0x00, 0xff, 0x10}));
    const struct {
        Value value;
        const char* message;
    } refused[] = {
        {Value("abc"), "data must be hexadecimal string (not 'abc')"},
        {Value("zz"), "data must be hexadecimal string (not 'zz')"},
        {Value(""), "data must be hexadecimal string (not '')"},
        {Value(12), "data must be hexadecimal string (not '')"},
        {Value(), "data must be hexadecimal string (not '')"},
    };
    for (const auto& c : refused) {
        ExpectError(ThrownObject([&]() { ParseHexV(c.value, "data"); }), RPC_INVALID_PARAMETER, c.message);
        ExpectError(ThrownObject([&]() { ParseHashV(c.value, "data"); }), RPC_INVALID_PARAMETER, c.message);
    }

    // Hashes: the last two digits are the least significant byte.
    EXPECT_EQ(ParseHashV(Value("01"), "h"), uint256(1));
    const std::string strHash = "00000000000000000000000000000000000000000000000000000000000001ff";
    EXPECT_EQ(ParseHashV(Value(strHash), "h").GetHex(), strHash);
    EXPECT_EQ(ParseHashV(Value("abcd" + strHash), "h").GetHex(), strHash);

    Object o;
    o.emplace_back("txid", "0a");
    o.emplace_back("txid", "0b");
    EXPECT_EQ(ParseHexO(o, "txid"), std::vector<unsigned char>{0x0a});
    EXPECT_EQ(ParseHashO(o, "txid"), uint256(10));
    ExpectError(ThrownObject([&]() { ParseHashO(o, "vout"); }), RPC_INVALID_PARAMETER,
                "vout must be hexadecimal string (not '')");
}

} // namespace

// ---------------------------------------------------------------------------
// The server, running in this process on a loopback port

namespace {

using testutil::CHTTPTestClient;
using testutil::CHTTPTestReply;
using testutil::CRPCTestServer;
using testutil::HTTPTestPost;

const std::string HELP_STOP = "{\"method\":\"help\",\"params\":[\"stop\"],\"id\":7}";
const std::string HELP_STOP_REPLY = "{\"result\":\"stop\\nStop Kovrel server.\",\"error\":null,\"id\":7}\n";

// What the server shows through the user-interface hub.
struct CMessageCapture {
    std::vector<std::pair<std::string, unsigned int> > vMessages;
    boost::signals2::scoped_connection conn;
    CMessageCapture()
        : conn(uiInterface.ThreadSafeMessageBox.connect(
              [this](const std::string& message, const std::string&, unsigned int style) {
                  vMessages.emplace_back(message, style);
              }))
    {
    }
};

int64 MillisSince(int64 nStart) { return GetTimeMillis() - nStart; }

// Whether anything accepts a connection on the port (IPv4 or IPv6 loopback).
bool Listening(int nPort)
{
    for (bool fIPv6 : {false, true}) {
        try {
            CHTTPTestClient client(nPort, fIPv6);
            return true;
        } catch (const std::runtime_error&) {
        }
    }
    return false;
}

// A socket that holds a loopback port (IPv4 or IPv6 only) while it lives.
struct CPortHolder {
    int fd;
    CPortHolder(int nPort, bool fIPv6)
    {
        fd = socket(fIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int nOne = 1;
        if (fIPv6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &nOne, sizeof(nOne));
            sockaddr_in6 addr = {};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = in6addr_loopback;
            addr.sin6_port = htons(nPort);
            EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        } else {
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(nPort);
            EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        }
        EXPECT_EQ(0, listen(fd, 1));
    }
    ~CPortHolder() { close(fd); }
};

void ExpectHelpStopReply(CHTTPTestClient& client, bool fKeepAlive)
{
    CHTTPTestReply reply;
    ASSERT_TRUE(client.ReadReply(reply));
    EXPECT_EQ(reply.nStatus, 200);
    EXPECT_EQ(reply.mapHeaders["connection"], fKeepAlive ? "keep-alive" : "close");
    EXPECT_EQ(reply.strBody, HELP_STOP_REPLY);
}

// One "help stop" call on the connection, which stays open.
void CallHelpStop(CHTTPTestClient& client)
{
    ASSERT_TRUE(client.Send(HTTPTestPost(HELP_STOP, "u:p")));
    ExpectHelpStopReply(client, true);
}

// A client that sent all of a request but its last ten bytes.
std::unique_ptr<CHTTPTestClient> StalledClient(int nPort)
{
    std::unique_ptr<CHTTPTestClient> client(new CHTTPTestClient(nPort));
    const std::string strFull = HTTPTestPost(HELP_STOP, "u:p");
    EXPECT_TRUE(client->Send(strFull.substr(0, strFull.size() - 10)));
    return client;
}

TEST(RPCServer, KeepAliveAndPipelinedRequests)
{
    testutil::CQuietLog quiet;
    CRPCTestServer server;
    ASSERT_TRUE(server.Start());
    for (bool fIPv6 : {false, true}) {
        CHTTPTestClient client(server.nPort, fIPv6);
        // Two requests in one write: the second is already buffered when the
        // first is answered.
        ASSERT_TRUE(client.Send(HTTPTestPost(HELP_STOP, "u:p") + HTTPTestPost(HELP_STOP, "u:p")));
        ExpectHelpStopReply(client, true);
        ExpectHelpStopReply(client, true);
        // A later request on the same connection, after it waited idle.
        MilliSleep(50);
        ASSERT_TRUE(client.Send(HTTPTestPost(HELP_STOP, "u:p")));
        ExpectHelpStopReply(client, true);
        ASSERT_TRUE(client.Send(HTTPTestPost(HELP_STOP, "u:p", "Connection: close\r\n")));
        ExpectHelpStopReply(client, false);
        EXPECT_TRUE(client.ClosedSilently(5000));
    }
}

// The server's end of the connection whose client end is fdClient, found
// among this process's descriptors by its two addresses; -1 when none is.
int ServerEndOf(int fdClient)
{
    sockaddr_storage local = {}, peer = {};
    socklen_t nLocal = sizeof(local), nPeer = sizeof(peer);
    if (getsockname(fdClient, reinterpret_cast<sockaddr*>(&local), &nLocal) != 0 ||
        getpeername(fdClient, reinterpret_cast<sockaddr*>(&peer), &nPeer) != 0)
        return -1;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = atoi(entry.path().filename().string().c_str());
        sockaddr_storage local2 = {}, peer2 = {};
        socklen_t nLocal2 = sizeof(local2), nPeer2 = sizeof(peer2);
        if (fd != fdClient && getsockname(fd, reinterpret_cast<sockaddr*>(&local2), &nLocal2) == 0 &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer2), &nPeer2) == 0 && nLocal2 == nPeer &&
            nPeer2 == nLocal && memcmp(&local2, &peer, nPeer) == 0 && memcmp(&peer2, &local, nLocal) == 0)
            return fd;
    }
    return -1;
}

// A reply leaves as soon as it is written: the server's sockets do not wait
// for the acknowledgement of what they sent before (a client may delay it).
TEST(RPCServer, RepliesLeaveWithoutWaitingForAcknowledgements)
{
    testutil::CQuietLog quiet;
    CRPCTestServer server;
    ASSERT_TRUE(server.Start());
    for (bool fIPv6 : {false, true}) {
        CHTTPTestClient client(server.nPort, fIPv6);
        CallHelpStop(client);
        const int fdServer = ServerEndOf(client.Socket());
        ASSERT_GE(fdServer, 0) << fIPv6;
        int nNoDelay = 0;
        socklen_t nLen = sizeof(nNoDelay);
        ASSERT_EQ(getsockopt(fdServer, IPPROTO_TCP, TCP_NODELAY, &nNoDelay, &nLen), 0);
        EXPECT_NE(nNoDelay, 0) << fIPv6;
        CallHelpStop(client);
    }
}

TEST(RPCServer, IdleConnectionsHoldNoWorker)
{
    testutil::CQuietLog quiet;
    CRPCTestServer server;
    server.SetOption("-rpcthreads", "1");
    ASSERT_TRUE(server.Start());
    // Clients that connect and say nothing, and one that waits between
    // requests of a kept-alive connection.
    std::vector<std::unique_ptr<CHTTPTestClient> > vIdle;
    for (int i = 0; i < 8; i++)
        vIdle.emplace_back(new CHTTPTestClient(server.nPort));
    CHTTPTestClient kept(server.nPort);
    CallHelpStop(kept);

    // The one worker still serves a fresh client, well before any time-out.
    const int64 nStart = GetTimeMillis();
    CHTTPTestClient fresh(server.nPort);
    CallHelpStop(fresh);
    EXPECT_LT(MillisSince(nStart), 10000);
    // And the idle ones are still served when they speak.
    CallHelpStop(*vIdle[3]);
}

// Idle connections, waiting for their first request or a later one, are
// kept up to the cap start-up derives from the descriptor limit: a further
// one closes the one that waited longest, so that no number of idle
// clients holds more descriptors than that.
TEST(RPCServer, IdleConnectionsStayWithinTheCap)
{
    testutil::CQuietLog quiet;
    const int nSavedCap = nRPCMaxIdleConnections;
    nRPCMaxIdleConnections = 3;
    {
        CRPCTestServer server;
        server.SetOption("-rpcthreads", "1");
        ASSERT_TRUE(server.Start());
        std::vector<std::unique_ptr<CHTTPTestClient> > vIdle;
        for (int i = 0; i < 10; i++)
            vIdle.emplace_back(new CHTTPTestClient(server.nPort));
        CHTTPTestClient kept(server.nPort);
        CallHelpStop(kept); // accepted after every idle one, then idle itself
        // By the time of the reply every earlier client was accepted, and
        // all but three connections were closed to keep to the cap.
        std::vector<CHTTPTestClient*> vOpen;
        for (const auto& client : vIdle) {
            if (ServerEndOf(client->Socket()) >= 0)
                vOpen.push_back(client.get());
            else
                EXPECT_TRUE(client->ClosedSilently(5000));
        }
        // The ones parked longest ago went first, however close together
        // they came: the two that came last are kept.
        EXPECT_EQ(vOpen, (std::vector<CHTTPTestClient*>{vIdle[8].get(), vIdle[9].get()}));
        EXPECT_GE(ServerEndOf(kept.Socket()), 0);
        // The ones kept are served.
        for (CHTTPTestClient* client : vOpen)
            CallHelpStop(*client);
        CallHelpStop(kept);
    }
    nRPCMaxIdleConnections = nSavedCap;
}

TEST(RPCServer, BusyClientDoesNotStarveOthers)
{
    testutil::CQuietLog quiet;
    CRPCTestServer server;
    server.SetOption("-rpcthreads", "1");
    ASSERT_TRUE(server.Start());
    // One client sends its next request the moment it has a reply, so the
    // only worker could keep serving it alone.
    std::atomic<bool> fStop{false};
    std::atomic<int> nBusyReplies{0};
    CHTTPTestClient busy(server.nPort);
    std::thread t([&]() {
        const std::string strRequest = HTTPTestPost(HELP_STOP, "u:p");
        CHTTPTestReply reply;
        while (!fStop && busy.Send(strRequest) && busy.ReadReply(reply))
            nBusyReplies++;
    });
    while (nBusyReplies < 100)
        MilliSleep(1);
    // Others still get their turn.
    for (int i = 0; i < 5; i++) {
        const int64 nStart = GetTimeMillis();
        CHTTPTestClient other(server.nPort);
        ASSERT_TRUE(other.Send(HTTPTestPost(HELP_STOP, "u:p")));
        ExpectHelpStopReply(other, true);
        EXPECT_LT(MillisSince(nStart), 2000);
    }
    fStop = true;
    t.join();
}

TEST(RPCServer, TimeOutsEndConnectionsSilently)
{
    testutil::CQuietLog quiet;
    CRPCTestServer server(300);
    server.SetOption("-rpcthreads", "1");
    ASSERT_TRUE(server.Start());

    // Silent from the start, and idle after a reply.
    CHTTPTestClient silent(server.nPort);
    CHTTPTestClient kept(server.nPort);
    CallHelpStop(kept);
    int64 nStart = GetTimeMillis();
    EXPECT_TRUE(silent.ClosedSilently(5000));
    EXPECT_TRUE(kept.ClosedSilently(5000));
    EXPECT_GE(MillisSince(nStart), 200);

    // A request that stops halfway holds the only worker until it is cut;
    // the client queued behind it is served right after.
    std::unique_ptr<CHTTPTestClient> stalled = StalledClient(server.nPort);
    MilliSleep(50);
    nStart = GetTimeMillis();
    CHTTPTestClient queued(server.nPort);
    ASSERT_TRUE(queued.Send(HTTPTestPost(HELP_STOP, "u:p")));
    EXPECT_TRUE(stalled->ClosedSilently(5000));
    ExpectHelpStopReply(queued, true);
    EXPECT_LT(MillisSince(nStart), 5000);
}

// The sanitizers' runtime opens files of its own when it first meets a
// type, which fails while this process has no descriptor left.
#if KOVRELD_TEST_UNDER_ASAN
#define KOVRELD_RUNTIME_NEEDS_DESCRIPTORS 1
#endif

TEST(RPCServer, FailedAcceptIsRetriedWithoutSpinning)
{
#ifdef KOVRELD_RUNTIME_NEEDS_DESCRIPTORS
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    // The failures are logged once a minute (on the mock clock: each run a
    // minute after the last), not once each.
    static int64 nRun = 0;
    SetMockTime(2000000000 + 3600 * ++nRun);
    testutil::CLogCapture capture;
    CRPCTestServer server;
    server.SetOption("-rpcthreads", "1");
    ASSERT_TRUE(server.Start());
    // Every thread of the server has run before descriptors run out (a
    // sanitizer checks a thread's start and needs descriptors for that).
    CHTTPTestClient first(server.nPort);
    CallHelpStop(first);
    CHTTPTestClient client(server.nPort, false, false);

    // No descriptor left in this process: the server's accept fails.
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    std::vector<int> vFill{open("/dev/null", O_RDONLY)};
    ASSERT_GE(vFill[0], 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(vFill[0]) + 1);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    for (int fd; (fd = dup(vFill[0])) >= 0;)
        vFill.push_back(fd);
    client.Connect(); // completed by the kernel, waiting to be accepted

    rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    MilliSleep(500);
    getrusage(RUSAGE_SELF, &after);
    const int64 nCPUMillis = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000 +
                             (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1000 +
                             (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000 +
                             (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1000;

    for (int fd : vFill)
        close(fd);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_LT(nCPUMillis, 250);
    // Once descriptors are free again the waiting client is served.
    CallHelpStop(client);
    const std::string strLog = capture.Finish();
    SetMockTime(0);
    size_t nLines = 0;
    const std::string strLine = "socket error accept failed (RPC client connections): " + std::string(strerror(EMFILE));
    for (size_t pos = 0; (pos = strLog.find(strLine, pos)) != std::string::npos; pos++)
        nLines++;
    EXPECT_EQ(nLines, 1u) << strLog;
}

// While it lives, this process has exactly nFree descriptors left: the
// limit is lowered and every lower descriptor taken.
class CDescriptorShortage
{
public:
    explicit CDescriptorShortage(int nFree)
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        vFill.push_back(open("/dev/null", O_RDONLY));
        rlimit low = saved;
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(vFill[0]) + 1 + nFree);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = dup(vFill[0])) >= 0;)
            vFill.push_back(fd);
        for (int i = 0; i < nFree && vFill.size() > 1; i++) {
            close(vFill.back());
            vFill.pop_back();
        }
    }
    ~CDescriptorShortage()
    {
        for (int fd : vFill)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    CDescriptorShortage(const CDescriptorShortage&) = delete;
    CDescriptorShortage& operator=(const CDescriptorShortage&) = delete;

private:
    rlimit saved;
    std::vector<int> vFill;
};

int OpenDescriptors()
{
    int n = 0;
    for (boost::filesystem::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
        n++;
    return n;
}

// Every resource the server takes at its start may be lacking: with one
// more descriptor at each try, the watcher, the event loop and the
// listening sockets fail in turn. Each failure is a refusal naming the
// system's reason, with a shutdown asked for; stopping the server, still
// short of descriptors, releases whatever the start made.
TEST(RPCServer, StartShortOfDescriptorsIsRefusedAndStops)
{
#ifdef KOVRELD_RUNTIME_NEEDS_DESCRIPTORS
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    testutil::CQuietLog quiet;
    const int nOpenBefore = OpenDescriptors();
    const std::string strReason = strerror(EMFILE);
    std::vector<std::string> vRefusals;
    bool fStarted = false;
    for (int nFree = 0; nFree <= 32 && !fStarted; nFree++) {
        SCOPED_TRACE(nFree);
        CRPCTestServer server;
        CMessageCapture messages;
        {
            CDescriptorShortage shortage(nFree);
            fStarted = server.Start();
            StopRPCThreads();
        }
        if (fStarted) {
            EXPECT_TRUE(messages.vMessages.empty());
        } else {
            ASSERT_EQ(messages.vMessages.size(), 1u);
            EXPECT_EQ(messages.vMessages[0].second, (unsigned int)CClientUIInterface::MSG_ERROR);
            EXPECT_NE(messages.vMessages[0].first.find(strReason), std::string::npos) << messages.vMessages[0].first;
            vRefusals.push_back(messages.vMessages[0].first);
        }
        EXPECT_FALSE(Listening(server.nPort));
        EXPECT_EQ(OpenDescriptors(), nOpenBefore) << "the start's descriptors are released";
    }
    EXPECT_TRUE(fStarted) << "enough descriptors start the server";
    // The first tries fail before the port (no descriptor for the watcher),
    // later ones at the port.
    ASSERT_FALSE(vRefusals.empty());
    EXPECT_EQ(vRefusals.front().find("Unable to start the RPC server: "), 0u) << vRefusals.front();
    EXPECT_EQ(vRefusals.back().find("Unable to start the RPC server: the RPC port "), 0u) << vRefusals.back();

    // With its descriptors back the server starts and answers.
    CRPCTestServer server;
    ASSERT_TRUE(server.Start());
    CHTTPTestClient client(server.nPort);
    CallHelpStop(client);
}

TEST(RPCServer, StopEndsOpenConnections)
{
    testutil::CQuietLog quiet;
    CRPCTestServer server(60000);
    server.SetOption("-rpcthreads", "1");
    ASSERT_TRUE(server.Start());
    CHTTPTestClient idle(server.nPort);
    CHTTPTestClient kept(server.nPort);
    CallHelpStop(kept);
    // The only worker is blocked inside a request's body.
    std::unique_ptr<CHTTPTestClient> stalled = StalledClient(server.nPort);
    MilliSleep(100);

    const int64 nStart = GetTimeMillis();
    StopRPCThreads();
    EXPECT_LT(MillisSince(nStart), 5000);
    EXPECT_TRUE(idle.ClosedSilently(5000));
    EXPECT_TRUE(kept.ClosedSilently(5000));
    EXPECT_TRUE(stalled->ClosedSilently(5000));
    EXPECT_FALSE(Listening(server.nPort));
    // A second stop does nothing.
    StopRPCThreads();
}

TEST(RPCServer, FailedAuthenticationIsLoggedAndSlowed)
{
    CRPCTestServer server;
    ASSERT_TRUE(server.Start());
    testutil::CLogCapture log;
    const struct {
        std::string strUserPass;
        bool fLogged;
    } cases[] = {
        {"", false},      // no header: 401 at once, nothing logged
        {"u:x", true},    // wrong password
        {"U:p", true},    // the user name is compared exactly
        {"u:p ", true},
    };
    for (const auto& c : cases) {
        CHTTPTestClient client(server.nPort);
        const int64 nStart = GetTimeMillis();
        ASSERT_TRUE(client.Send(HTTPTestPost(HELP_STOP, c.strUserPass)));
        CHTTPTestReply reply;
        ASSERT_TRUE(client.ReadReply(reply));
        EXPECT_EQ(reply.strStatusLine, "HTTP/1.0 401 Authorization Required");
        EXPECT_TRUE(client.ClosedSilently(5000));
        // The configured password is shorter than 20 characters.
        if (c.fLogged) {
            EXPECT_GE(MillisSince(nStart), 250) << c.strUserPass;
        }
    }
    // "basic" in lower case is no Basic authentication.
    CHTTPTestClient client(server.nPort);
    ASSERT_TRUE(client.Send(HTTPTestPost(HELP_STOP, "", "Authorization: basic " + EncodeBase64("u:p") + "\r\n")));
    CHTTPTestReply reply;
    ASSERT_TRUE(client.ReadReply(reply));
    EXPECT_EQ(reply.nStatus, 401);
    const std::string strLog = log.Finish();
    size_t nCount = 0;
    for (size_t nPos = 0; (nPos = strLog.find("ThreadRPCServer incorrect password attempt from 127.0.0.1\n", nPos)) != std::string::npos; nPos++)
        nCount++;
    EXPECT_EQ(nCount, 4u) << strLog;
}

TEST(RPCServer, NamedTimers)
{
    testutil::CQuietLog quiet;
    std::atomic<int> nFirst{0}, nSecond{0}, nPending{0};
    // Without a server nothing is scheduled.
    RPCRunLater("lockwallet", [&]() { nFirst++; }, 0);
    {
        CRPCTestServer server;
        ASSERT_TRUE(server.Start());
        // The second call under the same name replaces the first.
        RPCRunLater("lockwallet", [&]() { nFirst++; }, 3600);
        RPCRunLater("lockwallet", [&]() { nSecond++; }, 0);
        for (int i = 0; i < 500 && nSecond == 0; i++)
            MilliSleep(10);
        EXPECT_EQ(nSecond, 1);
        // A delay beyond the clock's range is clamped, not overflowed.
        RPCRunLater("other", [&]() { nPending++; }, std::numeric_limits<int64>::max());
        RPCRunLater("negative", [&]() { nSecond++; }, -5);
        for (int i = 0; i < 500 && nSecond == 1; i++)
            MilliSleep(10);
        EXPECT_EQ(nSecond, 2);
        RPCRunLater("lockwallet", [&]() { nPending++; }, 1);
        StopRPCThreads();
    }
    // Pending functions never run once the server has stopped.
    MilliSleep(1200);
    EXPECT_EQ(nFirst, 0);
    EXPECT_EQ(nPending, 0);
    RPCRunLater("lockwallet", [&]() { nFirst++; }, 0);
    MilliSleep(50);
    EXPECT_EQ(nFirst, 0);
}

TEST(RPCServer, RefusesWithoutAUsablePassword)
{
    const struct {
        CChainParams::Network network;
        const char* user;
        const char* password;
        std::vector<const char*> vExtra;
        const char* opening; // null: the server starts
    } cases[] = {
        {CChainParams::MAIN, nullptr, nullptr, {}, "To use Kovreld"},
        {CChainParams::MAIN, "u", "", {}, "To use Kovreld"},
        {CChainParams::TESTNET, "same", "same", {}, "To use Kovreld"},
        {CChainParams::MAIN, nullptr, nullptr, {"-server"}, "To use the \"-server\" option"},
        {CChainParams::MAIN, nullptr, nullptr, {"-daemon"}, "To use the \"-daemon\" option"},
        {CChainParams::MAIN, nullptr, nullptr, {"-daemon", "-server"}, "To use the \"-server\" option"},
        {CChainParams::REGTEST, nullptr, nullptr, {}, nullptr},
        {CChainParams::REGTEST, "same", "same", {}, nullptr},
        {CChainParams::MAIN, "u", "different", {}, nullptr},
    };
    for (const auto& c : cases) {
        SelectParams(c.network);
        {
            CRPCTestServer server;
            mapArgs.erase("-rpcuser");
            mapArgs.erase("-rpcpassword");
            if (c.user)
                mapArgs["-rpcuser"] = c.user;
            if (c.password)
                mapArgs["-rpcpassword"] = c.password;
            for (const char* psz : c.vExtra)
                mapArgs[psz] = "";
            CMessageCapture messages;
            testutil::CLogCapture log;
            const bool fStarted = server.Start();
            const std::string strLog = log.Finish();
            EXPECT_EQ(fStarted, c.opening == nullptr) << c.network << " " << (c.user ? c.user : "-");
            if (fStarted) {
                EXPECT_TRUE(messages.vMessages.empty());
                // Exactly the configured (possibly empty) credentials pass.
                const std::string strUserPass = std::string(c.user ? c.user : "") + ":" + (c.password ? c.password : "");
                CHTTPTestClient client(server.nPort);
                ASSERT_TRUE(client.Send(HTTPTestPost(HELP_STOP, strUserPass)));
                ExpectHelpStopReply(client, true);
                continue;
            }
            ASSERT_EQ(messages.vMessages.size(), 1u);
            const std::string& strMessage = messages.vMessages[0].first;
            EXPECT_EQ(messages.vMessages[0].second, CClientUIInterface::MSG_ERROR | CClientUIInterface::SECURE);
            EXPECT_EQ(strMessage.find(std::string(c.opening) + ", you must set a rpcpassword in the configuration file:\n" +
                                      GetConfigFile().string() + "\nIt is recommended you use the following random password:\n"
                                                                 "rpcuser=Viziroved\nrpcpassword="),
                      0u)
                << strMessage;
            EXPECT_NE(strMessage.find("\nfor example: alertnotify=echo %s | mail -s \"Kovrel Alert\" "), std::string::npos);
            // The suggested password: 32 random bytes in Base58, not logged.
            const size_t nStart = strMessage.find("rpcpassword=") + 12;
            const std::string strPassword = strMessage.substr(nStart, strMessage.find('\n', nStart) - nStart);
            std::vector<unsigned char> vch;
            EXPECT_TRUE(DecodeBase58(strPassword, vch));
            EXPECT_EQ(vch.size(), 32u);
            EXPECT_EQ(strLog.find(strPassword), std::string::npos);
            EXPECT_NE(strLog.find("you must set a rpcpassword in the configuration file"), std::string::npos);
            EXPECT_FALSE(Listening(server.nPort));
        }
    }
    SelectParams(CChainParams::MAIN);
}

TEST(RPCServer, RefusesUnusableTLSFiles)
{
    testutil::CTempDataDir datadir(CChainParams::MAIN);
    const boost::filesystem::path pathCert = GetDataDir() / "server.cert";
    const boost::filesystem::path pathKey = GetDataDir() / "server.pem";
    const struct {
        bool fCert;
        bool fKey;
        std::string strMessage;
        std::string strLog;
    } cases[] = {
        {false, true, "Unable to start the RPC server: missing server certificate file " + pathCert.string(),
         "ThreadRPCServer ERROR: missing server certificate file " + pathCert.string() + "\n"},
        {true, false, "Unable to start the RPC server: missing server private key file " + pathKey.string(),
         "ThreadRPCServer ERROR: missing server private key file " + pathKey.string() + "\n"},
        // Present but not a certificate.
        {true, true, "Unable to start the RPC server: use_certificate_chain_file", ""},
    };
    for (const auto& c : cases) {
        boost::filesystem::remove(pathCert);
        boost::filesystem::remove(pathKey);
        if (c.fCert)
            std::ofstream(pathCert.string()) << "not a certificate\n";
        if (c.fKey)
            std::ofstream(pathKey.string()) << "not a key\n";
        CRPCTestServer server;
        server.SetOption("-rpcssl", "1");
        CMessageCapture messages;
        testutil::CLogCapture log;
        EXPECT_FALSE(server.Start());
        const std::string strLog = log.Finish();
        ASSERT_EQ(messages.vMessages.size(), 1u);
        EXPECT_EQ(messages.vMessages[0].first.find(c.strMessage), 0u) << messages.vMessages[0].first;
        EXPECT_EQ(messages.vMessages[0].second, (unsigned int)CClientUIInterface::MSG_ERROR);
        EXPECT_NE(strLog.find(c.strLog), std::string::npos) << strLog;
        EXPECT_FALSE(Listening(server.nPort));
    }
}

// A listening step that fails for a reason of the system (here the port
// taken) refuses the start when no other address of the family listens:
// a node on ::1 alone left the clients of 127.0.0.1 refused, or talking to
// whatever held the port.
TEST(RPCServer, ListeningFailureOfEitherFamilyRefusesTheStart)
{
    const struct {
        const char* pszName;
        bool fTakeV4, fTakeV6;
        const char* pszFamily; // the step named in the refusal
    } cases[] = {
        {"IPv4 taken", true, false, "IPv4"},
        {"IPv6 taken", false, true, "IPv6"},
        {"both taken", true, true, "IPv6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        testutil::CQuietLog quiet;
        CRPCTestServer server;
        std::unique_ptr<CPortHolder> holder4(c.fTakeV4 ? new CPortHolder(server.nPort, false) : nullptr);
        std::unique_ptr<CPortHolder> holder6(c.fTakeV6 ? new CPortHolder(server.nPort, true) : nullptr);
        CMessageCapture messages;
        EXPECT_FALSE(server.Start());
        ASSERT_EQ(messages.vMessages.size(), 1u);
        EXPECT_EQ(messages.vMessages[0].first.find(strprintf(
                      "Unable to start the RPC server: the RPC port %u could not be set up for listening on %s: ",
                      server.nPort, c.pszFamily)),
                  0u)
            << messages.vMessages[0].first;
        EXPECT_NE(messages.vMessages[0].first.find(strerror(EADDRINUSE)), std::string::npos)
            << messages.vMessages[0].first;
        StopRPCThreads();
        // Nothing of it listens, on the family that was free either.
        holder4.reset();
        holder6.reset();
        EXPECT_FALSE(Listening(server.nPort));
    }
}

TEST(RPCServer, ClientAllowed)
{
    std::map<std::string, std::vector<std::string> > saved = mapMultiArgs;
    const struct {
        const char* address;
        std::vector<std::string> vMasks;
        bool fAllowed;
    } cases[] = {
        {"127.0.0.1", {}, true},
        {"127.0.0.2", {}, true},
        {"127.255.255.255", {}, true},
        {"::1", {}, true},
        {"::ffff:127.0.0.1", {}, true},
        {"::127.0.0.1", {}, true}, // IPv4-compatible
        {"128.0.0.1", {}, false},
        {"::2", {}, false},
        {"::", {"0.0.0.0"}, false}, // neither mapped nor compatible: judged as IPv6
        {"192.168.1.20", {"192.168.1.*"}, true},
        {"192.168.1.20", {"192.168.1.?0"}, true},
        {"192.168.1.20", {"192.168.1.2"}, false},
        {"192.168.1.20", {"10.*", "192.168.1.20"}, true},
        {"::ffff:192.168.1.20", {"192.168.1.*"}, true},
        {"fe80::1", {"fe80::*"}, true},
        {"FE80::1", {"FE80::*"}, false}, // the text form is lower case
        {"2001:db8::1", {"2001:db8::1"}, true},
    };
    for (const auto& c : cases) {
        mapMultiArgs["-rpcallowip"] = c.vMasks;
        if (c.vMasks.empty())
            mapMultiArgs.erase("-rpcallowip");
        EXPECT_EQ(ClientAllowed(boost::asio::ip::make_address(c.address)), c.fAllowed) << c.address;
    }
    mapMultiArgs = saved;
}

TEST(RPCServer, Batches)
{
    Array batch;
    Object one;
    one.emplace_back("method", "help");
    one.emplace_back("params", Array{Value("stop")});
    one.emplace_back("id", 1);
    Object two;
    two.emplace_back("method", "nosuchmethod");
    two.emplace_back("id", "b");
    batch.push_back(one);
    batch.push_back(two);
    batch.push_back(5);
    EXPECT_EQ(JSONRPCExecBatch(batch),
              "[{\"result\":\"stop\\nStop Kovrel server.\",\"error\":null,\"id\":1},"
              "{\"result\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":\"b\"},"
              "{\"result\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request object\"},\"id\":null}]\n");
    EXPECT_EQ(JSONRPCExecBatch(Array()), "[]\n");
}

} // namespace
