// rpcclient.cpp - the command-line RPC client (see rpcclient.h).
#include "rpcclient.h"

#include "chainparams.h"
#include "rpcprotocol.h"
#include "ui_interface.h"
#include "util.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/thread/exceptions.hpp>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>

using namespace json;

namespace {

const CRPCConvertParam vRPCConvertParams[] = {
    {"stop", 0},
    {"getaddednodeinfo", 0},
    {"sendtoaddress", 1},
    {"settxfee", 0},
    {"getreceivedbyaddress", 1},
    {"getreceivedbyaccount", 1},
    {"listreceivedbyaddress", 0},
    {"listreceivedbyaddress", 1},
    {"listreceivedbyaccount", 0},
    {"listreceivedbyaccount", 1},
    {"getbalance", 1},
    {"getblock", 1},
    {"getblockbynumber", 0},
    {"getblockbynumber", 1},
    {"getblockhash", 0},
    {"move", 2},
    {"move", 3},
    {"sendfrom", 2},
    {"sendfrom", 3},
    {"listtransactions", 1},
    {"listtransactions", 2},
    {"listaccounts", 0},
    {"walletpassphrase", 1},
    {"walletpassphrase", 2},
    {"getblocktemplate", 0},
    {"listsinceblock", 1},
    {"sendalert", 2},
    {"sendalert", 3},
    {"sendalert", 4},
    {"sendalert", 5},
    {"sendalert", 6},
    {"sendmany", 1},
    {"sendmany", 2},
    {"reservebalance", 0},
    {"reservebalance", 1},
    {"addmultisigaddress", 0},
    {"addmultisigaddress", 1},
    {"listunspent", 0},
    {"listunspent", 1},
    {"listunspent", 2},
    {"getrawtransaction", 1},
    {"createrawtransaction", 0},
    {"createrawtransaction", 1},
    {"signrawtransaction", 1},
    {"signrawtransaction", 2},
    {"keypoolrefill", 0},
    {"importprivkey", 2},
    {"checkkernel", 0},
    {"checkkernel", 1},
};
static_assert(sizeof(vRPCConvertParams) / sizeof(vRPCConvertParams[0]) == 49, "the conversion table has 49 rows");

// Shuts the connection down once nSeconds have passed (0: never), which
// wakes a read or write that blocks on it: the stream then records a
// failure, and the caller asks Expired() to tell the time-out from a server
// that closed. The descriptor must stay open until this is destroyed.
class CExchangeDeadline
{
public:
    CExchangeDeadline(int fdIn, int64 nSeconds) : fd(fdIn)
    {
        if (nSeconds <= 0)
            return;
        thread = std::thread([this, nSeconds]() {
            std::unique_lock<std::mutex> lock(cs);
            if (cond.wait_for(lock, std::chrono::seconds(nSeconds), [this]() { return fDone; }))
                return;
            fExpired = true;
            ::shutdown(fd, SHUT_RDWR);
        });
    }
    ~CExchangeDeadline()
    {
        if (!thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(cs);
            fDone = true;
        }
        cond.notify_all();
        thread.join();
    }
    CExchangeDeadline(const CExchangeDeadline&) = delete;
    CExchangeDeadline& operator=(const CExchangeDeadline&) = delete;

    bool Expired()
    {
        std::lock_guard<std::mutex> lock(cs);
        return fExpired;
    }

private:
    const int fd;
    std::mutex cs;
    std::condition_variable cond;
    bool fDone = false;
    bool fExpired = false;
    std::thread thread;
};

} // namespace

CRPCConvertTable::CRPCConvertTable()
{
    for (const CRPCConvertParam& row : vRPCConvertParams)
        members.insert(std::make_pair(row.methodName, row.paramIdx));
}

// Built after vRPCConvertParams: both are defined in this file, in this order.
const CRPCConvertTable rpcCvtTable;

Array RPCConvertValues(const std::string& strMethod, const std::vector<std::string>& strParams)
{
    Array params;
    params.reserve(strParams.size());
    for (size_t idx = 0; idx < strParams.size(); idx++) {
        const std::string& strVal = strParams[idx];
        if (!rpcCvtTable.convert(strMethod, static_cast<int>(idx))) {
            params.push_back(strVal);
            continue;
        }
        Value jVal;
        if (!Read(strVal, jVal))
            throw std::runtime_error(std::string("Error parsing JSON:") + strVal);
        params.push_back(std::move(jVal));
    }
    return params;
}

Object CallRPC(const std::string& strMethod, const Array& params)
{
    const std::string strUser = GetArg("-rpcuser", "");
    const std::string strPassword = GetArg("-rpcpassword", "");
    if (strUser.empty() && strPassword.empty())
        throw std::runtime_error(strprintf(
            _("You must set rpcpassword=<password> in the configuration file:\n%s\n"
              "If the file does not exist, create it with owner-readable-only file permissions."),
            GetConfigFile().string()));

    // Any protocol version, no compression, no certificate and no peer
    // verification: the client only wants the channel encrypted.
    namespace asio = boost::asio;
    const bool fUseSSL = GetBoolArg("-rpcssl", false);
    asio::io_context io_context;
    asio::ssl::context context(asio::ssl::context::sslv23);
    context.set_options(asio::ssl::context::no_compression);
    context.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> sslStream(io_context, context);
    SSLIOStreamDevice<asio::ip::tcp> d(sslStream, fUseSSL);
    boost::iostreams::stream<SSLIOStreamDevice<asio::ip::tcp> > stream(d);

    const bool fWait = GetBoolArg("-rpcwait", false);
    const std::string strHost = GetArg("-rpcconnect", "127.0.0.1");
    const std::string strPort = GetArg("-rpcport", strprintf("%d", Params().RPCPort()));
    while (!d.connect(strHost, strPort)) {
        if (!fWait)
            throw std::runtime_error("couldn't connect to server");
        MilliSleep(1000);
    }
    // From here on the server has the time limit to take the request and
    // answer: one that accepts and never answers (a peer port given by
    // mistake, a hung node) must not hold the client for good.
    const int64 nTimeout = GetArg("-rpcclienttimeout", DEFAULT_RPC_CLIENT_TIMEOUT);
    CExchangeDeadline deadline(sslStream.lowest_layer().native_handle(), nTimeout);

    std::map<std::string, std::string> mapRequestHeaders;
    mapRequestHeaders["Authorization"] = "Basic " + EncodeBase64(strUser + ":" + strPassword);
    const std::string strRequest = JSONRPCRequest(strMethod, params, 1);
    // With TLS the handshake, as the client, happens on this first write.
    stream << HTTPPost(strRequest, mapRequestHeaders) << std::flush;

    int nProto = 0;
    const int nStatus = ReadHTTPStatus(stream, nProto);
    std::map<std::string, std::string> mapHeaders;
    std::string strReply;
    ReadHTTPMessage(stream, mapHeaders, strReply, nProto);
    if (deadline.Expired())
        throw std::runtime_error(strprintf("no answer from the server within %d seconds (-rpcclienttimeout)", nTimeout));

    if (nStatus == HTTP_UNAUTHORIZED)
        throw std::runtime_error("incorrect rpcuser or rpcpassword (authorization failed)");
    // 400, 404 and 500 carry a JSON-RPC error reply.
    if (nStatus > HTTP_BAD_REQUEST && nStatus != HTTP_NOT_FOUND && nStatus != HTTP_INTERNAL_SERVER_ERROR)
        throw std::runtime_error(strprintf("server returned HTTP error %d", nStatus));
    if (strReply.empty())
        throw std::runtime_error("no response from server");

    Value valReply;
    if (!Read(strReply, valReply))
        throw std::runtime_error("couldn't parse reply from server");
    const Object& reply = valReply.get_obj();
    if (reply.empty())
        throw std::runtime_error("expected reply to have result, error and id properties");
    return reply;
}

int CommandLineRPC(int argc, char* argv[])
{
    std::string strPrint;
    int nRet = 0;
    try {
        // Only the leading options are skipped: after the method every word
        // is a parameter, a dash or not.
        while (argc > 1 && argv[1][0] == '-') {
            argc--;
            argv++;
        }
        if (argc < 2)
            throw std::runtime_error("too few parameters");
        const std::string strMethod = argv[1];
        const std::vector<std::string> strParams(&argv[2], &argv[argc]);
        const Array params = RPCConvertValues(strMethod, strParams);

        const Object reply = CallRPC(strMethod, params);
        const Value& result = find_value(reply, "result");
        const Value& error = find_value(reply, "error");
        if (!error.is_null()) {
            strPrint = "error: " + Write(error);
            const int code = find_value(error.get_obj(), "code").get_int();
            // |INT_MIN| has no int; its low bits (what the process keeps)
            // would read as success.
            nRet = code == INT_MIN ? INT_MAX : std::abs(code);
        } else if (result.is_null()) {
            strPrint = "";
        } else if (result.type() == str_type) {
            strPrint = result.get_str();
        } else {
            strPrint = WriteIndented(result);
        }
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (const std::exception& e) {
        strPrint = std::string("error: ") + e.what();
        nRet = 87;
    } catch (...) {
        PrintException(nullptr, "CommandLineRPC()");
    }

    if (!strPrint.empty())
        fprintf(nRet == 0 ? stdout : stderr, "%s\n", strPrint.c_str());
    return nRet;
}
