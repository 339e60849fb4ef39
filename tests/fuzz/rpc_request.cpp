// Fuzz target: the RPC server from the raw bytes of a client's connection to
// the replies it writes. A node of its own (a test-network chain of six
// blocks in a temporary data directory, a wallet, one peer, out of its
// initial download on a stopped clock) runs the server on a loopback port;
// each input is sent on a new connection, whose sending side then ends, and
// everything the server writes back is read until it closes the connection.
// So every request goes through the request loop (ServiceRequest): the
// request line and headers, the path, the credentials (HTTPAuthorized),
// keep-alive, the body's JSON, a single request (JSONRequest::parse and the
// dispatcher) or a batch, and the reply.
//
// The commands called are those that take a caller's bytes or only read
// (decoding and creating raw transactions, sending one, submitting a block,
// work units, checking a message's signature, blocks and hashes, help) and
// any name the command table does not have; an input that names any other
// command of the table (one that writes files, dials out, stops the node or
// changes the wallet) is skipped. Nothing an input leaves carries over to
// the next, except blocks a submitted block added to the chain.
//
// Properties, against a reading of the input's requests made here (the
// requests are split with the protocol's readers, as the server splits
// them; what each should get is decided from the server's description,
// rpcserver.h):
//  - the server writes well-framed HTTP replies, one per request it reads,
//    in order, and closes the connection after the first reply that is not
//    a 200 kept alive (or after a request it cannot read), and only then;
//  - a path other than "/" gets 404 with no body; a request without
//    credentials, or with others than the node's, the 401 page;
//  - a body that is not JSON gets -32700 "Parse error", JSON that is
//    neither object nor array -32700 "Top-level object parse error", both
//    with a null id and HTTP 500;
//  - a reply is {"result","error","id"} in that order, with the request's
//    id; an error is {"code","message"} and comes with a null result; its
//    HTTP status is 400 for -32600, 404 for -32601, 500 for any other code,
//    and 200 without an error; the request errors of a malformed request
//    object come with their codes and messages;
//  - a batch gets HTTP 200 and one reply per element, in order, each with
//    its element's id;
//  - a created raw transaction has one input per given input and one
//    output per given address; a sent one answers its own id; a submitted
//    block answers null or "rejected"; a work unit's solution and a
//    message's signature check answer true or false.
#include "../test_state.h"

#include "../rpc_test_server.h"
#include "../rpc_wallet_fixture.h"
#include "fuzz_check.h"
#include "loopback_peer.h"

#include "core.h"
#include "json.h"
#include "main.h"
#include "net.h"
#include "rpcprotocol.h"
#include "rpcserver.h"
#include "serialize.h"
#include "txmempool.h"
#include "util.h"
#include "version.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using fuzzcheck::Require;
using namespace json;

namespace {

const char* const USER = "fuzz";
// 20 characters: a wrong password then costs the server no pause.
const char* const PASSWORD = "fuzzfuzzfuzzfuzzfuzz";

// The commands of the table an input may call.
const std::set<std::string> setAllowed = {
    "help", "getblockcount", "getbestblockhash", "getblockhash", "getblock", "getdifficulty", "getrawmempool",
    "getcheckpoint", "getrawtransaction", "createrawtransaction", "decoderawtransaction", "decodescript",
    "signrawtransaction", "sendrawtransaction", "validateaddress", "validatepubkey", "verifymessage",
    "getwork", "getworkex", "getblocktemplate", "submitblock", "getsubsidy", "getstakesubsidy",
};

struct CNodeUnderTest {
    rpctest::CRPCWalletNode wallet{CChainParams::TESTNET};
    CNode* pnodePeer = nullptr;
    std::unique_ptr<testutil::CRPCTestServer> pserver;

    CNodeUnderTest()
    {
        const int64 nNow = GetTime();
        SetMockTime(nNow);
        wallet.node.Extend(pindexGenesisBlock, 5);
        // The download check starts its wait when it first sees a tip; the
        // clock then stops past that wait.
        wallet.node.Extend(pindexBest, 1);
        IsInitialBlockDownload();
        SetMockTime(nNow + 16);
        if (IsInitialBlockDownload())
            throw std::runtime_error("rpc_request fuzz: the node did not leave its initial download");
        pnodePeer = wallet.node.AddPeer();
        InitRPCMining();
        pserver.reset(new testutil::CRPCTestServer());
        mapArgs["-rpcuser"] = USER;
        mapArgs["-rpcpassword"] = PASSWORD;
        if (!pserver->Start())
            throw std::runtime_error("rpc_request fuzz: the server did not start");
    }
    ~CNodeUnderTest()
    {
        pserver.reset();
        ShutdownRPCMining();
    }
};

CNodeUnderTest* pnode = nullptr;
// The server's connection objects between inputs: those made ready for the
// next client (RPCConnectionsAlive).
int nIdleConnections = 0;

void Setup()
{
    fPrintToConsole = false;
    fPrintToDebugLog = false;
    fuzzpeer::RestartCallsAfterAlarm();
    pnode = new CNodeUnderTest();
    nIdleConnections = RPCConnectionsAlive();
    // The data directory goes with the process.
    std::atexit([] {
        delete pnode;
        pnode = nullptr;
    });
}

// Puts back what a call may have left: the pool, the relay tables, the
// peer's queues, orphan blocks and the work-unit caches.
void Reset()
{
    {
        LOCK(cs_main);
        ClearOrphanBlocks();
    }
    mempool.clear();
    ClearMiningCaches();
    {
        LOCK(cs_mapRelay);
        mapRelay.clear();
        vRelayExpiration.clear();
    }
    mapAlreadyAskedFor.clear();
    {
        LOCK(pnode->pnodePeer->cs_inventory);
        pnode->pnodePeer->vInventoryToSend.clear();
    }
}

// The command names a request value calls, for the filter: every "method"
// member of the object (or of each object of an array) that is a string.
void CollectMethods(const Value& value, bool fTop, std::vector<std::string>& vMethods)
{
    if (fTop && value.type() == array_type) {
        for (const Value& element : value.get_array())
            CollectMethods(element, false, vMethods);
        return;
    }
    if (value.type() != obj_type)
        return;
    for (const Pair& member : value.get_obj())
        if (member.first == "method" && member.second.type() == str_type)
            vMethods.push_back(member.second.get_str());
}

// What one reply should be.
struct CExpectedReply {
    enum Kind { NOT_FOUND, UNAUTHORIZED, PARSE_ERROR, TOP_LEVEL_ERROR, SINGLE, BATCH } kind;
    Value request; // SINGLE and BATCH: the request value
};

// The input's requests as the server reads them, and what each should get.
// fSkip: the input calls a command outside the allowed ones. fLastOpen: the
// last expected reply is followed by a request whose own end the input may
// not hold (the server then may or may not answer it).
struct CExpected {
    bool fSkip = false;
    std::vector<CExpectedReply> vReplies;
    bool fMayAddOne = false;
    CExpectedReply extra;
};

bool Authorized(const std::map<std::string, std::string>& mapHeaders)
{
    const auto it = mapHeaders.find("authorization");
    if (it == mapHeaders.end() || it->second.compare(0, 6, "Basic ") != 0)
        return false;
    std::string strRest = it->second.substr(6);
    const char* const WHITE = " \t\r\n\v\f";
    const size_t nBegin = strRest.find_first_not_of(WHITE);
    strRest = nBegin == std::string::npos ? "" : strRest.substr(nBegin, strRest.find_last_not_of(WHITE) - nBegin + 1);
    return DecodeBase64(strRest) == std::string(USER) + ":" + PASSWORD;
}

// Whether the headers that start at nPos end with an empty line (or a lone
// carriage return) before the input does: on a socket, headers cut off by
// the end of the stream are not read at all.
bool HeadersEnd(const std::string& strInput, size_t nPos)
{
    while (nPos < strInput.size()) {
        const size_t nEnd = strInput.find('\n', nPos);
        if (nEnd == std::string::npos)
            return false;
        const std::string strLine = strInput.substr(nPos, nEnd - nPos);
        if (strLine.empty() || strLine == "\r")
            return true;
        nPos = nEnd + 1;
    }
    return false;
}

CExpected Expect(const std::string& strInput)
{
    CExpected e;
    std::istringstream stream(strInput);
    while (true) {
        int nProto = 0;
        std::string strMethod, strURI;
        if (!ReadHTTPRequestLine(stream, nProto, strMethod, strURI))
            return e;
        const std::streamoff nHeaders = stream.tellg();
        std::map<std::string, std::string> mapHeaders;
        std::string strBody;
        if (ReadHTTPMessage(stream, mapHeaders, strBody, nProto) == HTTP_MESSAGE_UNREADABLE ||
            nHeaders < 0 || !HeadersEnd(strInput, static_cast<size_t>(nHeaders)))
            return e;
        Value request;
        const bool fJSON = Read(strBody, request);
        if (fJSON) {
            std::vector<std::string> vMethods;
            CollectMethods(request, true, vMethods);
            for (const std::string& strName : vMethods)
                if (tableRPC[strName] != nullptr && !setAllowed.count(strName))
                    e.fSkip = true;
        }
        CExpectedReply reply;
        bool fGoOn = false;
        if (strURI != "/") {
            reply.kind = CExpectedReply::NOT_FOUND;
        } else if (!Authorized(mapHeaders)) {
            reply.kind = CExpectedReply::UNAUTHORIZED;
        } else if (!fJSON) {
            reply.kind = CExpectedReply::PARSE_ERROR;
        } else if (request.type() == obj_type || request.type() == array_type) {
            reply.kind = request.type() == obj_type ? CExpectedReply::SINGLE : CExpectedReply::BATCH;
            reply.request = request;
            fGoOn = mapHeaders["connection"] != "close";
        } else {
            reply.kind = CExpectedReply::TOP_LEVEL_ERROR;
        }
        // A reply after a body the end of the input cut short may or may
        // not come: the server reads no further once its stream failed.
        if (stream.eof()) {
            e.fMayAddOne = true;
            e.extra = reply;
            return e;
        }
        e.vReplies.push_back(reply);
        if (!fGoOn)
            return e;
    }
}

// One reply as received.
struct CReply {
    std::string strStatusLine;
    int nStatus = 0;
    std::map<std::string, std::string> mapHeaders;
    std::string strBody;
};

// Splits what the server wrote into replies; every byte must belong to one,
// except that with fCut the last may be cut short (it is then left out).
std::vector<CReply> SplitReplies(const std::string& str, bool fCut)
{
    std::vector<CReply> vReplies;
    size_t nPos = 0;
    while (nPos < str.size()) {
        const size_t nHeadEnd = str.find("\r\n\r\n", nPos);
        if (fCut && nHeadEnd == std::string::npos)
            break;
        Require(nHeadEnd != std::string::npos, "a reply without the end of its headers");
        CReply reply;
        std::istringstream head(str.substr(nPos, nHeadEnd + 2 - nPos));
        std::string strLine;
        std::getline(head, reply.strStatusLine);
        Require(!reply.strStatusLine.empty() && reply.strStatusLine.back() == '\r', "status line");
        reply.strStatusLine.pop_back();
        Require(reply.strStatusLine.compare(0, 9, "HTTP/1.1 ") == 0 ||
                    reply.strStatusLine == "HTTP/1.0 401 Authorization Required",
                "status line");
        reply.nStatus = atoi(reply.strStatusLine.substr(9, 3));
        while (std::getline(head, strLine)) {
            Require(!strLine.empty() && strLine.back() == '\r', "header line");
            strLine.pop_back();
            const size_t nColon = strLine.find(": ");
            Require(nColon != std::string::npos, "header line");
            std::string strName = strLine.substr(0, nColon);
            std::transform(strName.begin(), strName.end(), strName.begin(), ::tolower);
            reply.mapHeaders[strName] = strLine.substr(nColon + 2);
        }
        Require(reply.mapHeaders.count("content-length") == 1, "a reply without Content-Length");
        const size_t nLen = static_cast<size_t>(atoi64(reply.mapHeaders["content-length"]));
        if (fCut && str.size() - (nHeadEnd + 4) < nLen)
            break;
        Require(str.size() - (nHeadEnd + 4) >= nLen, "a reply shorter than its Content-Length");
        reply.strBody = str.substr(nHeadEnd + 4, nLen);
        nPos = nHeadEnd + 4 + nLen;
        vReplies.push_back(reply);
    }
    return vReplies;
}

const Value& First(const Object& obj, const std::string& strName) { return find_value(obj, strName); }

// A reply object: members result, error, id in that order; a null result
// with an error, which is {code, message}. Returns the error code, or 0.
int CheckReplyObject(const Value& value, const Value& id)
{
    Require(value.type() == obj_type, "a reply that is not an object");
    const Object& obj = value.get_obj();
    Require(obj.size() == 3 && obj[0].first == "result" && obj[1].first == "error" && obj[2].first == "id",
            "reply members");
    Require(obj[2].second == id, "the reply's id is not the request's");
    if (obj[1].second.is_null())
        return 0;
    Require(obj[0].second.is_null(), "a result beside an error");
    Require(obj[1].second.type() == obj_type, "an error that is not an object");
    const Object& error = obj[1].second.get_obj();
    Require(error.size() == 2 && error[0].first == "code" && error[1].first == "message" &&
                error[0].second.type() == int_type && error[1].second.type() == str_type,
            "error members");
    const int64_t nCode = error[0].second.get_int64();
    Require(nCode != 0, "an error with code 0");
    return static_cast<int>(nCode);
}

// Hex text -> the object its bytes start with; false when they do not
// decode. With fWhole the text must be hex and its bytes the object whole.
template <typename T>
bool Decode(const std::string& strHex, T& obj, bool fWhole)
{
    if (fWhole && !IsHex(strHex))
        return false;
    CDataStream ss(ParseHex(strHex), SER_NETWORK, PROTOCOL_VERSION);
    try {
        ss >> obj;
    } catch (const std::exception&) {
        return false;
    }
    return !fWhole || ss.empty();
}

// The checks of one request object and its reply (single or in a batch).
void CheckCall(const Value& request, const Value& reply)
{
    const Value id = request.type() == obj_type ? First(request.get_obj(), "id") : Value();
    const int nCode = CheckReplyObject(reply, id);
    const std::string strMessage =
        nCode != 0 ? reply.get_obj()[1].second.get_obj()[1].second.get_str() : std::string();
    const Value& result = reply.get_obj()[0].second;
    if (request.type() != obj_type) {
        Require(nCode == RPC_INVALID_REQUEST && strMessage == "Invalid Request object", "a non-object request");
        return;
    }
    const Object& obj = request.get_obj();
    const Value& method = First(obj, "method");
    const Value& params = First(obj, "params");
    if (method.is_null()) {
        Require(nCode == RPC_INVALID_REQUEST && strMessage == "Missing method", "a request without a method");
        return;
    }
    if (method.type() != str_type) {
        Require(nCode == RPC_INVALID_REQUEST && strMessage == "Method must be a string", "a method not a string");
        return;
    }
    if (params.type() != array_type && !params.is_null()) {
        Require(nCode == RPC_INVALID_REQUEST && strMessage == "Params must be an array", "params not an array");
        return;
    }
    const std::string& strMethod = method.get_str();
    if (tableRPC[strMethod] == nullptr) {
        Require(nCode == RPC_METHOD_NOT_FOUND && strMessage == "Method not found", "an unknown method");
        return;
    }
    Require(nCode != RPC_PARSE_ERROR && nCode != RPC_INVALID_REQUEST && nCode != RPC_METHOD_NOT_FOUND,
            "a request error for a well-formed request");
    if (nCode != 0)
        return;
    const Array vParams = params.is_null() ? Array() : params.get_array();
    if (strMethod == "createrawtransaction") {
        CTransaction tx;
        Require(result.type() == str_type && Decode(result.get_str(), tx, true),
                "a created transaction that does not decode");
        Require(tx.vin.size() == vParams[0].get_array().size() && tx.vout.size() == vParams[1].get_obj().size(),
                "a created transaction's inputs or outputs differ from those given");
    } else if (strMethod == "sendrawtransaction") {
        CTransaction tx;
        // The command reads the transaction its text's bytes start with.
        Require(Decode(vParams[0].get_str(), tx, false) && result.type() == str_type &&
                    result.get_str() == tx.GetHash().GetHex(),
                "a sent transaction not answered with its id");
    } else if (strMethod == "submitblock") {
        Require(result.is_null() || (result.type() == str_type && result.get_str() == "rejected"),
                "a submitted block answered otherwise than null or \"rejected\"");
    } else if ((strMethod == "getwork" || strMethod == "getworkex") && !vParams.empty()) {
        Require(result.type() == bool_type, "a work unit's solution not answered with true or false");
    } else if (strMethod == "verifymessage") {
        Require(result.type() == bool_type, "a signature check not answered with true or false");
    }
}

void CheckReply(const CExpectedReply& expected, const CReply& reply)
{
    switch (expected.kind) {
    case CExpectedReply::NOT_FOUND:
        Require(reply.nStatus == HTTP_NOT_FOUND && reply.strBody.empty(), "a path other than / not answered 404");
        return;
    case CExpectedReply::UNAUTHORIZED:
        Require(reply.strStatusLine == "HTTP/1.0 401 Authorization Required", "wrong credentials not answered 401");
        return;
    default:
        break;
    }
    Require(!reply.strBody.empty() && reply.strBody.back() == '\n', "a JSON body without its line feed");
    Value body;
    Require(Read(reply.strBody, body), "a body that is not JSON");
    if (expected.kind == CExpectedReply::BATCH) {
        Require(reply.nStatus == HTTP_OK, "a batch not answered 200");
        const Array& vRequests = expected.request.get_array();
        Require(body.type() == array_type && body.get_array().size() == vRequests.size(),
                "a batch reply without one reply per request");
        for (size_t i = 0; i < vRequests.size(); i++)
            CheckCall(vRequests[i], body.get_array()[i]);
        return;
    }
    int nCode = 0;
    if (expected.kind == CExpectedReply::SINGLE) {
        CheckCall(expected.request, body);
        nCode = CheckReplyObject(body, First(expected.request.get_obj(), "id"));
    } else {
        nCode = CheckReplyObject(body, Value());
        const std::string& strMessage = body.get_obj()[1].second.get_obj()[1].second.get_str();
        Require(nCode == RPC_PARSE_ERROR &&
                    strMessage == (expected.kind == CExpectedReply::PARSE_ERROR ? "Parse error"
                                                                                 : "Top-level object parse error"),
                "a body that is no request not answered -32700");
    }
    const int nStatus = nCode == 0                      ? HTTP_OK
                        : nCode == RPC_INVALID_REQUEST  ? HTTP_BAD_REQUEST
                        : nCode == RPC_METHOD_NOT_FOUND ? HTTP_NOT_FOUND
                                                        : HTTP_INTERNAL_SERVER_ERROR;
    Require(reply.nStatus == nStatus, "the HTTP status does not follow the reply's error");
}

// Sends the input on a new connection, ends the sending side, and returns
// everything the server writes until it closes the connection. fReset: the
// server reset the connection (it closed with request bytes it had not
// read), and the end of what it wrote may have been lost on the way.
std::string Exchange(const std::string& strInput, bool& fReset)
{
    const SOCKET hSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Require(hSocket != INVALID_SOCKET, "no socket");
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(pnode->pserver->nPort));
    Require(connect(hSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0, "cannot connect");
    size_t nSent = 0;
    while (nSent < strInput.size()) {
        const ssize_t n = send(hSocket, strInput.data() + nSent, strInput.size() - nSent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server closed first
        nSent += static_cast<size_t>(n);
    }
    shutdown(hSocket, SHUT_WR);
    fuzzpeer::Bytes vRead;
    const bool fEnded = fuzzpeer::ReadToEnd(hSocket, vRead, &fReset);
    close(hSocket);
    Require(fEnded, "the server did not close the connection");
    return std::string(vRead.begin(), vRead.end());
}

// Waits until the server has freed the input's connections, which it does
// on its own threads after closing them. The input then ends with as many
// allocations as it began with, unless one leaked: the fuzzer's leak check
// runs on an input that ends with more, and stops checking for good after
// a thousand or so such inputs (about one in twenty, when the input ended
// while the server was still freeing).
void WaitConnectionsFreed()
{
    for (int nWait = 0; RPCConnectionsAlive() > nIdleConnections; nWait++) {
        Require(nWait < 10000, "the server kept a closed connection for ten seconds");
        MilliSleep(1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "rpc_request";
    static const bool fInit = (Setup(), true);
    (void)fInit;

    const std::string strInput(reinterpret_cast<const char*>(data), size);
    const CExpected expected = Expect(strInput);
    if (expected.fSkip)
        return 0;

    bool fReset = false;
    const std::string strReplies = Exchange(strInput, fReset);
    WaitConnectionsFreed();
    const std::vector<CReply> vReplies = SplitReplies(strReplies, fReset);
    Reset();

    // A single request's reply that is an error ends the connection: the
    // requests after it get none. After a reset, the replies received may
    // stop anywhere.
    const size_t nExpected = expected.vReplies.size();
    for (size_t i = 0; i < vReplies.size(); i++) {
        Require(i < nExpected || (i == nExpected && expected.fMayAddOne), "more replies than requests read");
        const CExpectedReply& e = i < nExpected ? expected.vReplies[i] : expected.extra;
        CheckReply(e, vReplies[i]);
        const auto it = vReplies[i].mapHeaders.find("connection");
        const bool fKeptAlive = vReplies[i].nStatus == HTTP_OK && it != vReplies[i].mapHeaders.end() &&
                                it->second == "keep-alive";
        if (i + 1 < vReplies.size())
            Require(fKeptAlive, "a reply after one that ends the connection");
        else if (vReplies.size() < nExpected && !fReset)
            Require(!fKeptAlive && e.kind == CExpectedReply::SINGLE, "the server stopped answering");
    }
    Require(!vReplies.empty() || nExpected == 0 || fReset, "no reply at all");
    return 0;
}
