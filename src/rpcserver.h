// rpcserver.h - the RPC server (listening, admission, authentication, the
// HTTP request loop, named one-shot timers); the command table of the RPC
// interface and its dispatcher; the parameter and amount conversions every
// command uses; the declarations of every command handler.
//
// Owns:
//  - the server (rpcserver-http.cpp), created by StartRPCThreads and released
//    by StopRPCThreads; see "The server" below;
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

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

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
// The server
//
// Threads: "-rpcthreads" (default 4) unnamed workers run one event loop on
// which accepts, requests and timer functions all run; one watcher thread
// holds the connections that wait idle between requests and enforces the
// time-outs. A connection is served by one worker at a time, synchronously,
// from the first byte of a request to the last byte of its reply; between
// requests of a kept-alive connection no worker is held: the watcher hands
// the connection back to a free worker when its next request starts to
// arrive. A reply leaves in one write to the socket (or to TLS), on a socket
// with TCP_NODELAY: no piece of it waits for the client's acknowledgement
// of the one before.
//
// Time-outs (nRPCTimeoutMillis): a connection that waits that long for a
// request, a request that takes that long to arrive, and a reply that takes
// that long to leave end the connection silently. A command's own run time
// is not limited. At most nRPCMaxIdleConnections connections wait idle
// (for their first request or a later one); a further one closes the one
// that has waited longest. Open connections, idle or served, are at most
// that many plus the clients the workers serve at once (-rpcthreads, at
// most MAX_RPC_SERVED_CONNECTIONS counted): while they are all open and
// none is idle, the next accept waits (tried again every 100 ms), so that
// no number of clients takes the descriptors the node needs. An accept that fails
// (no descriptor or memory left) is tried again 100 ms later, not at once.
//
// Admission: loopback addresses always, others when their text matches a
// "-rpcallowip" mask; refused clients get 403 on a plain server and a silent
// close on a TLS one. Every request needs Basic authentication with
// "-rpcuser:-rpcpassword", compared in time independent of the secret; a
// failed attempt is logged and, for a password under 20 characters, costs
// the worker a 250 ms pause.
//
// Refusals: without a usable password on a network that requires one, with
// missing, unreadable or mismatched TLS files, with a cipher list that
// OpenSSL rejects, or when no port can be bound, StartRPCThreads shows an
// error through the user-interface hub, requests a shutdown and leaves the
// server without workers. A suggested password is shown on standard error
// only (the message is marked SECURE) and never written to the log.
//
// Locks: cs_rpcTimers (the timer table) and the watcher's registry lock are
// leaves: nothing else is taken while either is held. A request runs with
// only the dispatcher's locks (see above).
//
// Callers must not call StartRPCThreads while the server exists, nor
// RPCRunLater from a timer function that StopRPCThreads may be waiting for.

// How long a connection may stay idle, or a request take to arrive or a
// reply to leave, in milliseconds. Read by StartRPCThreads; tests shorten it.
extern int64 nRPCTimeoutMillis;
// Most connections that may wait idle between requests, by default.
static const int DEFAULT_RPC_IDLE_CONNECTIONS = 100;
// Most connections that may wait idle; read by StartRPCThreads (1 or more
// is kept). Start-up sets it from the descriptors the limit leaves; tests
// change it.
extern int nRPCMaxIdleConnections;
// The workers counted as serving a connection each, at most.
static const int MAX_RPC_SERVED_CONNECTIONS = 64;

// Starts the server, or refuses (see above). Call from the start-up thread
// only, and only while the server is stopped.
void StartRPCThreads();
// Stops the server: open connections stop reading (a request in progress
// ends; a command already running finishes and its reply is written), the
// workers are joined, then the timers and the listening sockets go. Pending
// timer functions never run. Does nothing when the server is not started.
void StopRPCThreads();
// The server's connection objects not yet freed: the open connections and
// the one made ready for the next client (one per listening socket while
// the server runs). A connection's count goes only once all it held is
// freed, so a test that waits for it sees the memory of a finished
// connection given back.
int RPCConnectionsAlive();
// Runs func once on a worker nSeconds from now (clamped to 0..100 years),
// replacing whatever is pending under strName (that function then never
// runs). Does nothing while the server is stopped.
void RPCRunLater(const std::string& strName, std::function<void()> func, int64 nSeconds);

// Whether a client address is admitted: IPv4-compatible and IPv4-mapped
// IPv6 addresses are judged as IPv4; 127.0.0.0/8 and ::1 always; any other
// when its text form matches a "-rpcallowip" mask (WildcardMatch).
bool ClientAllowed(const boost::asio::ip::address& address);
// Overwrites with zeros every byte a request held, each text over its whole
// capacity, and empties the texts: the body, and every string (member names
// included) of the parsed value. The server calls it once a request has
// been dispatched, whatever the outcome, so that passphrases and keys a
// command was given do not stay behind in freed memory. The values keep
// their shape (kinds, numbers, sizes of arrays and objects).
void WipeRequest(std::string& strBody);
void WipeRequest(json::Value& value);
void WipeRequest(json::Array& values);
// The reply object of one element of a batch (never throws a JSON error:
// failures become the reply's "error").
json::Object JSONRPCExecOne(const json::Value& req);
// The compact text of the replies of a batch, in order, and a line feed.
std::string JSONRPCExecBatch(const json::Array& vReq);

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

// The mining reserve key (rpcmining.cpp): the key that the templates of the
// mining commands pay to. It exists from InitRPCMining to ShutdownRPCMining,
// and only with a wallet; null outside that span and without a wallet, so a
// command checks it before it assembles a block. Start-up calls
// InitRPCMining after the network threads start and before the RPC server,
// shutdown calls ShutdownRPCMining after the server stopped: no handler
// runs while it is created or released, and handlers use it under cs_main
// and cs_wallet. It holds no reservation at first; block assembly reserves a
// key-pool entry on first use (or takes the default key when the pool is
// empty), and CheckWork keeps that entry for good once a solved block passes
// its target and staleness checks, so the next template reserves another.
class CReserveKey;
extern CReserveKey* pMiningKey;
// With a wallet loaded (pwalletMain), creates the key on it; else nothing.
void InitRPCMining();
// Returns the key's reservation, if any, to the key pool, deletes the key
// and clears pMiningKey; nothing when it was never created.
void ShutdownRPCMining();
// The caches of "getwork", "getworkex" and "getblocktemplate" (guarded by
// cs_main; each takes it): whether all three are as at start (no block,
// no work unit, extra-nonce counters at 0), and emptying them. They live
// until process exit; tests put the process back with these.
bool MiningCachesEmpty();
void ClearMiningCaches();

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
