// Tests of the command-line client: the conversion table, the parameter
// words, the request it sends, how it reads every kind of answer (against a
// server of canned replies), its output and exit codes, and whole calls to
// the real server running in this process.
#include "test_state.h"

#include "rpcclient.h"

#include "chainparams.h"
#include "rpcprotocol.h"
#include "util.h"

#include "log_capture.h"
#include "rpc_test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

// A listening socket on a free loopback port, the port in nPort.
int ListenOnLoopback(int& nPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    EXPECT_EQ(0, listen(fd, 8));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    nPort = ntohs(addr.sin_port);
    return fd;
}

// Waits up to nMillis for fd to become readable; false on time-out, when
// *pfStop is set (checked every 50 ms) or on an error.
bool WaitReadable(int fd, int64 nMillis, const std::atomic<bool>* pfStop)
{
    const int64 nEnd = GetTimeMillis() + nMillis;
    while (!(pfStop && *pfStop)) {
        const int64 nLeft = nEnd - GetTimeMillis();
        if (nLeft <= 0)
            return false;
        pollfd pfd = {fd, POLLIN, 0};
        const int n = poll(&pfd, 1, static_cast<int>(std::min<int64>(nLeft, 50)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// A server that answers its own client with a canned text, then closes the
// connection; it keeps the request it read. Other processes on this host
// dial loopback ports too (nodes of other tests): a connection whose request
// does not carry the client's credentials, or that says nothing for a few
// seconds, is closed and the next one taken, so that no stranger can make
// the test wait.
class CCannedServer
{
public:
    CCannedServer(const std::string& strReplyIn, const std::string& strAuthorizationIn)
        : strReply(strReplyIn), strAuthorization(strAuthorizationIn)
    {
        fd = ListenOnLoopback(nPort);
        thread = std::thread([this]() { Serve(); });
    }
    ~CCannedServer()
    {
        fStop = true;
        thread.join();
        close(fd);
    }

    int nPort;
    std::string strRequest; // valid once the client has returned

private:
    int fd;
    std::string strReply;
    std::string strAuthorization; // the client's header line
    std::atomic<bool> fStop{false};
    std::thread thread;

    // Reads what the connection sends until pred holds; false when it goes
    // quiet for 5 s, closes, or the server stops.
    template <typename Pred>
    bool ReadUntil(int fdConn, std::string& str, Pred pred)
    {
        char buf[4096];
        while (!pred()) {
            if (!WaitReadable(fdConn, 5000, &fStop))
                return false;
            const ssize_t n = recv(fdConn, buf, sizeof(buf), 0);
            if (n <= 0)
                return false;
            str.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    void Serve()
    {
        while (WaitReadable(fd, 60000, &fStop)) {
            const int fdConn = accept(fd, nullptr, nullptr);
            if (fdConn < 0)
                continue;
            std::string str;
            size_t nHeaderEnd = std::string::npos;
            const bool fHeader = ReadUntil(fdConn, str, [&]() {
                return (nHeaderEnd = str.find("\r\n\r\n")) != std::string::npos;
            });
            if (!fHeader || str.find(strAuthorization) == std::string::npos) {
                close(fdConn); // a stranger
                continue;
            }
            const size_t nLenPos = str.find("Content-Length: ");
            const size_t nLen = nLenPos == std::string::npos ? 0 : static_cast<size_t>(atoi(str.substr(nLenPos + 16)));
            ReadUntil(fdConn, str, [&]() { return str.size() >= nHeaderEnd + 4 + nLen; });
            strRequest = str;
            send(fdConn, strReply.data(), strReply.size(), MSG_NOSIGNAL);
            close(fdConn);
            return;
        }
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
    // A bound on a server that answers nothing; these answer at once.
    mapArgs["-rpcclienttimeout"] = "60";
    const std::string strAuthorization = "Authorization: Basic " + EncodeBase64("user:pass") + "\r\n";
    for (const auto& c : cases) {
        CCannedServer server(c.strReply, strAuthorization);
        mapArgs["-rpcport"] = std::to_string(server.nPort);
        SCOPED_TRACE(c.strReply);
        ExpectRun({"-regtest", "getblockhash", "10"}, c.nRet, c.strOut, c.strErr);
    }

    // The request: the fixed headers, the credentials, method, parameters and
    // the id 1.
    CCannedServer server(CannedReply(200, "{\"result\":null,\"error\":null,\"id\":1}"), strAuthorization);
    mapArgs["-rpcport"] = std::to_string(server.nPort);
    RunClient({"getblockhash", "10"});
    std::map<std::string, std::string> mapHeaders;
    mapHeaders["Authorization"] = "Basic " + EncodeBase64("user:pass");
    EXPECT_EQ(server.strRequest, HTTPPost("{\"method\":\"getblockhash\",\"params\":[10],\"id\":1}\n", mapHeaders));
}

// A server that takes the connection and never answers (a peer port given
// by mistake, a hung node): the client gives up after -rpcclienttimeout
// seconds with its own error and exit code 87. This server lets go after
// 20 s, so that a client without a limit fails here instead of hanging.
TEST(RPCClient, GivesUpOnASilentServer)
{
    testutil::CStateGuard state;
    mapArgs["-rpcuser"] = "user";
    mapArgs["-rpcpassword"] = "pass";
    mapArgs["-rpcclienttimeout"] = "1";
    int nPort = 0;
    const int fd = ListenOnLoopback(nPort);
    mapArgs["-rpcport"] = std::to_string(nPort);
    std::atomic<bool> fStop{false};
    std::atomic<int> nAccepted{0};
    std::thread silent([&]() {
        std::vector<int> vConns;
        const int64 nEnd = GetTimeMillis() + 20000;
        while (!fStop && GetTimeMillis() < nEnd) {
            if (!WaitReadable(fd, 50, &fStop))
                continue;
            const int fdConn = accept(fd, nullptr, nullptr);
            if (fdConn >= 0) {
                vConns.push_back(fdConn);
                nAccepted++;
            }
        }
        for (const int fdConn : vConns)
            close(fdConn);
    });

    const int64 nStart = GetTimeMillis();
    const CClientRun run = RunClient({"getinfo"});
    const int64 nElapsed = GetTimeMillis() - nStart;
    fStop = true;
    silent.join();
    close(fd);

    EXPECT_GE(nAccepted.load(), 1) << "the server took the connection";
    EXPECT_EQ(run.nRet, 87);
    EXPECT_EQ(run.strOut, "");
    EXPECT_EQ(run.strErr, "error: no answer from the server within 1 seconds (-rpcclienttimeout)\n");
    EXPECT_GE(nElapsed, 1000);
    EXPECT_LT(nElapsed, 10000);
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
