// Tests of the command-line client: the conversion table, the parameter
// words, the request it sends, how it reads every kind of answer (against a
// server of canned replies), its output and exit codes, and whole calls to
// the real server running in this process.
#include "rpcclient.h"

#include "chainparams.h"
#include "rpcprotocol.h"
#include "util.h"

#include "log_capture.h"
#include "rpc_test_server.h"
#include "test_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace json;

namespace {

TEST(RPCClient, ConversionTable)
{
    const struct {
        const char* method;
        int idx;
        bool fConvert;
    } cases[] = {
        {"stop", 0, true},           {"getblockhash", 0, true},     {"getblockhash", 1, false},
        {"getblock", 0, false},      {"getblock", 1, true},         {"sendalert", 0, false},
        {"sendalert", 1, false},     {"sendalert", 2, true},        {"sendalert", 6, true},
        {"sendalert", 7, false},     {"listunspent", 2, true},      {"listunspent", 3, false},
        {"checkkernel", 1, true},    {"importprivkey", 2, true},    {"importprivkey", 1, false},
        {"GetBlockHash", 0, false},  {"getinfo", 0, false},         {"", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rpcCvtTable.convert(c.method, c.idx), c.fConvert) << c.method << " " << c.idx;
}

TEST(RPCClient, ParameterWords)
{
    EXPECT_EQ(RPCConvertValues("getblockhash", {"10"}), (Array{Value(10)}));
    EXPECT_EQ(RPCConvertValues("getblock", {"00ff", "true"}), (Array{Value("00ff"), Value(true)}));
    EXPECT_EQ(RPCConvertValues("sendalert", {"1", "2", "3", "[4]", "{\"a\":5}", "null", "7.5"}),
              (Array{Value("1"), Value("2"), Value(3), Value(Array{Value(4)}), Value(Object{Pair("a", 5)}), Value(),
                     Value(7.5)}));
    // Words that are not listed stay strings, a dash or not.
    EXPECT_EQ(RPCConvertValues("getinfo", {"-x", "10"}), (Array{Value("-x"), Value("10")}));
    EXPECT_EQ(RPCConvertValues("getinfo", {}), Array());
    for (const char* psz : {"abc", "", "1 2", "[1"}) {
        try {
            RPCConvertValues("getblockhash", {psz});
            ADD_FAILURE() << psz;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Error parsing JSON:") + psz);
        }
    }
}

// Runs the client with the words after the program name; returns (exit
// code, standard output, standard error).
struct CClientRun {
    int nRet;
    std::string strOut;
    std::string strErr;
};
CClientRun RunClient(std::vector<std::string> vWords)
{
    vWords.insert(vWords.begin(), "Kovreld");
    std::vector<char*> argv;
    for (std::string& str : vWords)
        argv.push_back(&str[0]);
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int nRet = CommandLineRPC(static_cast<int>(vWords.size()), argv.data());
    fflush(stdout);
    fflush(stderr);
    CClientRun run;
    run.nRet = nRet;
    run.strErr = testing::internal::GetCapturedStderr();
    run.strOut = testing::internal::GetCapturedStdout();
    return run;
}

void ExpectRun(const std::vector<std::string>& vWords, int nRet, const std::string& strOut, const std::string& strErr)
{
    const CClientRun run = RunClient(vWords);
    EXPECT_EQ(run.nRet, nRet) << vWords[0];
    EXPECT_EQ(run.strOut, strOut) << vWords[0];
    EXPECT_EQ(run.strErr, strErr) << vWords[0];
}

// A server that answers one connection with a canned text, then closes it;
// it keeps the request it read.
class CCannedServer
{
public:
    explicit CCannedServer(const std::string& strReplyIn) : strReply(strReplyIn)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        EXPECT_EQ(0, listen(fd, 1));
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        nPort = ntohs(addr.sin_port);
        thread = std::thread([this]() { Serve(); });
    }
    ~CCannedServer()
    {
        shutdown(fd, SHUT_RDWR);
        thread.join();
        close(fd);
    }

    int nPort;
    std::string strRequest; // valid once the client has returned

private:
    int fd;
    std::string strReply;
    std::thread thread;

    void Serve()
    {
        const int fdConn = accept(fd, nullptr, nullptr);
        if (fdConn < 0)
            return;
        char buf[4096];
        size_t nHeaderEnd;
        while ((nHeaderEnd = strRequest.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(fdConn, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            strRequest.append(buf, static_cast<size_t>(n));
        }
        const size_t nLenPos = strRequest.find("Content-Length: ");
        const size_t nLen = nLenPos == std::string::npos ? 0 : static_cast<size_t>(atoi(strRequest.substr(nLenPos + 16)));
        while (nHeaderEnd != std::string::npos && strRequest.size() < nHeaderEnd + 4 + nLen) {
            const ssize_t n = recv(fdConn, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            strRequest.append(buf, static_cast<size_t>(n));
        }
        send(fdConn, strReply.data(), strReply.size(), MSG_NOSIGNAL);
        close(fdConn);
    }
};

std::string CannedReply(int nStatus, const std::string& strBody)
{
    return strprintf("HTTP/1.1 %d X\r\nContent-Length: %u\r\n\r\n", nStatus, strBody.size()) + strBody;
}

TEST(RPCClient, AnswersOutputAndExitCodes)
{
    const struct {
        std::string strReply;
        int nRet;
        std::string strOut;
        std::string strErr;
    } cases[] = {
        {CannedReply(200, "{\"result\":\"text\\n\",\"error\":null,\"id\":1}\n"), 0, "text\n\n", ""},
        {CannedReply(200, "{\"result\":null,\"error\":null,\"id\":1}\n"), 0, "", ""},
        {CannedReply(200, "{\"id\":1}\n"), 0, "", ""}, // absent members count as null
        {CannedReply(200, "{\"result\":{\"a\":1,\"b\":[]},\"error\":null,\"id\":1}"), 0,
         "{\n    \"a\" : 1,\n    \"b\" : [\n    ]\n}\n", ""},
        {CannedReply(200, "{\"result\":2.5,\"error\":null,\"id\":1}"), 0, "2.50000000\n", ""},
        {CannedReply(404, "{\"result\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":1}"),
         32601, "", "error: {\"code\":-32601,\"message\":\"Method not found\"}\n"},
        {CannedReply(400, "{\"result\":null,\"error\":{\"code\":-32600,\"message\":\"x\"},\"id\":1}"), 32600, "",
         "error: {\"code\":-32600,\"message\":\"x\"}\n"},
        {CannedReply(500, "{\"result\":1,\"error\":{\"code\":-5,\"message\":\"bad\"},\"id\":1}"), 5, "",
         "error: {\"code\":-5,\"message\":\"bad\"}\n"},
        {CannedReply(200, "{\"error\":{\"code\":\"x\"}}"), 87, "", "error: value is type str, expected int\n"},
        {CannedReply(401, "{}"), 87, "", "error: incorrect rpcuser or rpcpassword (authorization failed)\n"},
        {CannedReply(403, ""), 87, "", "error: server returned HTTP error 403\n"},
        {CannedReply(503, "{}"), 87, "", "error: server returned HTTP error 503\n"},
        {CannedReply(200, ""), 87, "", "error: no response from server\n"},
        {"", 87, "", "error: no response from server\n"},
        {CannedReply(200, "not json"), 87, "", "error: couldn't parse reply from server\n"},
        {CannedReply(200, "{}"), 87, "", "error: expected reply to have result, error and id properties\n"},
        {CannedReply(200, "[1]"), 87, "", "error: value is type array, expected obj\n"},
    };
    testutil::CStateGuard state;
    mapArgs["-rpcuser"] = "user";
    mapArgs["-rpcpassword"] = "pass";
    for (const auto& c : cases) {
        CCannedServer server(c.strReply);
        mapArgs["-rpcport"] = std::to_string(server.nPort);
        SCOPED_TRACE(c.strReply);
        ExpectRun({"-regtest", "getblockhash", "10"}, c.nRet, c.strOut, c.strErr);
    }

    // The request: the fixed headers, the credentials, method, parameters and
    // the id 1.
    CCannedServer server(CannedReply(200, "{\"result\":null,\"error\":null,\"id\":1}"));
    mapArgs["-rpcport"] = std::to_string(server.nPort);
    RunClient({"getblockhash", "10"});
    std::map<std::string, std::string> mapHeaders;
    mapHeaders["Authorization"] = "Basic " + EncodeBase64("user:pass");
    EXPECT_EQ(server.strRequest, HTTPPost("{\"method\":\"getblockhash\",\"params\":[10],\"id\":1}\n", mapHeaders));
}

TEST(RPCClient, FailuresBeforeAnyAnswer)
{
    testutil::CStateGuard state;
    const int nPort = testutil::FreeTCPPort();
    mapArgs["-rpcport"] = std::to_string(nPort);
    mapArgs["-rpcuser"] = "user";

    ExpectRun({"-x", "-y"}, 87, "", "error: too few parameters\n");
    ExpectRun({"getblockhash", "abc"}, 87, "", "error: Error parsing JSON:abc\n");
    ExpectRun({"getinfo"}, 87, "", "error: couldn't connect to server\n");
    mapArgs.erase("-rpcuser");
    ExpectRun({"getinfo"}, 87, "",
              "error: You must set rpcpassword=<password> in the configuration file:\n" + GetConfigFile().string() +
                  "\nIf the file does not exist, create it with owner-readable-only file permissions.\n");
}

TEST(RPCClient, CallsTheServer)
{
    testutil::CQuietLog quiet;
    // A short time-out for the TLS case below.
    testutil::CRPCTestServer server(1000);
    // The client reads the same options as the server: user, password, port.
    mapArgs["-rpcthreads"] = "2";
    ASSERT_TRUE(server.Start());

    ExpectRun({"-regtest", "help", "stop"}, 0, "stop\nStop Kovrel server.\n", "");
    ExpectRun({"getblockcount", "x"}, 1, "",
              "error: {\"code\":-1,\"message\":\"getblockcount\\nReturns the number of blocks in the longest block chain.\"}\n");
    ExpectRun({"nosuchmethod", "-x"}, 32601, "", "error: {\"code\":-32601,\"message\":\"Method not found\"}\n");
    ExpectRun({"getnewaddress"}, 32601, "", "error: {\"code\":-32601,\"message\":\"Method not found (disabled)\"}\n");
    mapArgs["-rpcpassword"] = "wrong";
    ExpectRun({"help"}, 87, "", "error: incorrect rpcuser or rpcpassword (authorization failed)\n");
    mapArgs["-rpcpassword"] = "p";
    // A TLS client to a plain server: the handshake fails one way or the
    // other (the server drops the hello, or times it out).
    mapArgs["-rpcssl"] = "1";
    ExpectRun({"help"}, 87, "", "error: no response from server\n");
}

TEST(RPCClient, WaitsForTheServer)
{
    testutil::CQuietLog quiet;
    testutil::CRPCTestServer server;
    mapArgs["-rpcwait"] = "1";
    std::thread starter([&server]() {
        MilliSleep(1500);
        server.Start();
    });
    const int64 nStart = GetTimeMillis();
    ExpectRun({"help", "stop"}, 0, "stop\nStop Kovrel server.\n", "");
    starter.join();
    EXPECT_GE(GetTimeMillis() - nStart, 1500);
}

} // namespace
