// rpcclient.h - the command-line RPC client: the same executable, given a
// command word, sends one JSON-RPC call to a running node, prints the
// result and ends with the call's exit code.
//
// Owns:
//  - the conversion table (rpcCvtTable): which parameter positions of which
//    methods are given on the command line as JSON text (numbers, booleans,
//    arrays, objects, null) rather than as plain strings. Built before
//    main() runs, never changed, read without a lock;
//  - RPCConvertValues, CallRPC and CommandLineRPC.
//
// Options read: -rpcuser, -rpcpassword (Basic authentication), -rpcconnect
// (default 127.0.0.1), -rpcport (default: the selected network's RPC port),
// -rpcssl (TLS without certificate checks), -rpcwait (retry the connection
// once a second until the server accepts it), -rpcclienttimeout (seconds,
// default DEFAULT_RPC_CLIENT_TIMEOUT, 0 for none: how long the client waits,
// once connected, for the server to take the request and answer; then it
// gives up with "error: " and the time-out's text, exit code 87). The caller
// selects the network before calling CommandLineRPC.
//
// Output and exit codes of CommandLineRPC: a result goes to standard output
// (a string as it is, null as nothing, anything else as indented JSON) with
// exit code 0; an error reply prints "error: " and the compact error object
// on standard error and returns the absolute value of its code; any other
// failure prints "error: " and its text on standard error and returns 87.
//
// Threads: the client runs on the main thread before anything of the node
// exists, and touches no node state. A call with a time limit runs one
// helper thread while it talks to the server, which does nothing but shut
// the connection down when the time is up; the call joins it before it
// returns.
#ifndef KOVRELD_RPCCLIENT_H
#define KOVRELD_RPCCLIENT_H

#include "json.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

/** -rpcclienttimeout's default, in seconds: long enough for the slowest
 *  command a node answers (a rescan, a wallet check), short enough that a
 *  server that never answers does not hold the client for good. */
static const int DEFAULT_RPC_CLIENT_TIMEOUT = 900;

// One row of the conversion table: parameter paramIdx (0 = the first after
// the method name) of methodName is JSON text.
class CRPCConvertParam
{
public:
    std::string methodName;
    int paramIdx;
};

class CRPCConvertTable
{
public:
    CRPCConvertTable();
    // Whether that parameter of that method is JSON text (exact, case-
    // sensitive method name).
    bool convert(const std::string& method, int idx) const { return members.count(std::make_pair(method, idx)) > 0; }

private:
    std::set<std::pair<std::string, int> > members;
};

extern const CRPCConvertTable rpcCvtTable;

// The parameter array of a call: each word listed in the table parsed as
// JSON (std::runtime_error "Error parsing JSON:<word>" when it is not),
// every other word as a string.
json::Array RPCConvertValues(const std::string& strMethod, const std::vector<std::string>& strParams);

// One call over its own connection; returns the reply object. Throws
// std::runtime_error on every failure short of a well-formed reply (no
// credentials, no connection, 401, another HTTP error than 400/404/500, no
// or unparsable body, an empty object).
json::Object CallRPC(const std::string& strMethod, const json::Array& params);

// The client mode of the executable: argc/argv unchanged from main (leading
// options are skipped; the first other word is the method). Prints at most
// one line and returns the exit code. A thread interruption passes through;
// any other exception that is no std::exception is reported under the name
// "CommandLineRPC()" and rethrown.
int CommandLineRPC(int argc, char* argv[]);

#endif // KOVRELD_RPCCLIENT_H
