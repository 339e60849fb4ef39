// Tests of the command table and the dispatcher: the 77 rows with their
// flags and usage lines, the help listing, the wallet and safe-mode rules,
// the locks held around a handler, the error mapping, the request parser,
// the type checks and the amount and hex conversions.
#include "rpcserver.h"

#include "core.h"
#include "init.h"
#include "main.h"
#include "sync.h"

#include <gtest/gtest.h>

#include <boost/thread/exceptions.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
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
    {"keypoolrefill", "keypoolrefill [new-size]", true, false, true},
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
