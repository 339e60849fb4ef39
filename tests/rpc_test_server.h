// rpc_test_server.h - the RPC server inside a test process, and a small
// blocking HTTP client that talks to it over loopback.
//
// CRPCTestServer sets the server's options (a free port, credentials,
// worker count), the time-out and the shutdown flag for its lifetime and
// restores all of them, stopping the server first, when it ends. Not for
// concurrent use: the values it sets are process-wide.
//
// CHTTPTestClient is one TCP connection with plain blocking calls; every
// wait has a limit (replies: 10 s), so a test that goes wrong fails instead
// of hanging. Free of GoogleTest so that benchmarks can use both.
#ifndef KOVRELD_TESTS_RPC_TEST_SERVER_H
#define KOVRELD_TESTS_RPC_TEST_SERVER_H

#include "rpcserver.h"
#include "util.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testutil {

// A port on which nothing listens on 127.0.0.1 nor on ::1 right now.
inline int FreeTCPPort()
{
    for (int nTry = 0; nTry < 100; nTry++) {
        int fd4 = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr4 = {};
        addr4.sin_family = AF_INET;
        addr4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr4);
        if (fd4 < 0 || bind(fd4, reinterpret_cast<sockaddr*>(&addr4), sizeof(addr4)) != 0 ||
            getsockname(fd4, reinterpret_cast<sockaddr*>(&addr4), &len) != 0) {
            if (fd4 >= 0)
                close(fd4);
            continue;
        }
        const int nPort = ntohs(addr4.sin_port);
        int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 addr6 = {};
        addr6.sin6_family = AF_INET6;
        addr6.sin6_addr = in6addr_loopback;
        addr6.sin6_port = htons(nPort);
        const bool fFree6 = fd6 >= 0 && bind(fd6, reinterpret_cast<sockaddr*>(&addr6), sizeof(addr6)) == 0;
        if (fd6 >= 0)
            close(fd6);
        close(fd4);
        if (fFree6 || fd6 < 0)
            return nPort;
    }
    throw std::runtime_error("FreeTCPPort: no free port");
}

// One HTTP reply as the client read it.
struct CHTTPTestReply {
    std::string strStatusLine;
    int nStatus = 0;
    std::map<std::string, std::string> mapHeaders; // names lower-cased
    std::string strBody;
    std::string strRaw; // every byte of the reply
};

class CHTTPTestClient
{
public:
    // Connects to 127.0.0.1 (or ::1) at nPort; throws when it cannot.
    // Without fConnect only the socket is made, and Connect() follows.
    explicit CHTTPTestClient(int nPortIn, bool fIPv6In = false, bool fConnect = true) : nPort(nPortIn), fIPv6(fIPv6In)
    {
        fd = socket(fIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            throw std::runtime_error("socket");
        int nOne = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
        if (!fConnect)
            return;
        try {
            Connect();
        } catch (...) {
            close(fd);
            throw;
        }
    }

    void Connect()
    {
        int nRet;
        if (fIPv6) {
            sockaddr_in6 addr = {};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = in6addr_loopback;
            addr.sin6_port = htons(nPort);
            nRet = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        } else {
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(nPort);
            nRet = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        }
        if (nRet != 0)
            throw std::runtime_error(std::string("connect: ") + strerror(errno));
    }
    ~CHTTPTestClient()
    {
        if (fd >= 0)
            close(fd);
    }
    CHTTPTestClient(const CHTTPTestClient&) = delete;
    CHTTPTestClient& operator=(const CHTTPTestClient&) = delete;

    // Sends every byte; false when the connection refuses them.
    bool Send(const std::string& str)
    {
        size_t nSent = 0;
        while (nSent < str.size()) {
            ssize_t n = send(fd, str.data() + nSent, str.size() - nSent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            nSent += static_cast<size_t>(n);
        }
        return true;
    }

    // Ends the sending direction (the server reads the end of the stream).
    void ShutdownWrite() { shutdown(fd, SHUT_WR); }

    // Reads one reply framed by Content-Length; false when the connection
    // ends (or nothing comes within nMillis) before it is complete.
    bool ReadReply(CHTTPTestReply& reply, int nMillis = 10000)
    {
        reply = CHTTPTestReply();
        size_t nHeaderEnd;
        while ((nHeaderEnd = strBuffer.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill(nMillis))
                return false;
        }
        const std::string strHead = strBuffer.substr(0, nHeaderEnd);
        size_t nLineEnd = strHead.find("\r\n");
        reply.strStatusLine = strHead.substr(0, nLineEnd);
        const size_t nSpace = reply.strStatusLine.find(' ');
        reply.nStatus = nSpace == std::string::npos ? 0 : atoi(reply.strStatusLine.substr(nSpace + 1));
        while (nLineEnd != std::string::npos) {
            const size_t nStart = nLineEnd + 2;
            nLineEnd = strHead.find("\r\n", nStart);
            const std::string strLine = strHead.substr(nStart, nLineEnd == std::string::npos ? std::string::npos : nLineEnd - nStart);
            const size_t nColon = strLine.find(": ");
            if (nColon == std::string::npos)
                continue;
            std::string strName = strLine.substr(0, nColon);
            for (char& c : strName)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            reply.mapHeaders[strName] = strLine.substr(nColon + 2);
        }
        const size_t nLen = static_cast<size_t>(atoi64(reply.mapHeaders["content-length"]));
        while (strBuffer.size() < nHeaderEnd + 4 + nLen) {
            if (!Fill(nMillis))
                return false;
        }
        reply.strRaw = strBuffer.substr(0, nHeaderEnd + 4 + nLen);
        reply.strBody = strBuffer.substr(nHeaderEnd + 4, nLen);
        strBuffer.erase(0, nHeaderEnd + 4 + nLen);
        return true;
    }

    // Whether the server ends the connection within nMillis without sending
    // anything (more): an orderly close or a reset both count.
    bool ClosedSilently(int nMillis)
    {
        const size_t nBefore = strBuffer.size();
        while (true) {
            switch (FillOnce(nMillis)) {
            case FILL_CLOSED: return strBuffer.size() == nBefore;
            case FILL_TIMEOUT: return false;
            case FILL_DATA: break;
            }
        }
    }

    int Socket() const { return fd; }

private:
    int fd = -1;
    int nPort;
    bool fIPv6;
    std::string strBuffer;

    enum FillResult { FILL_DATA, FILL_CLOSED, FILL_TIMEOUT };

    FillResult FillOnce(int nMillis)
    {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, nMillis) <= 0)
            return FILL_TIMEOUT;
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return FILL_CLOSED;
        strBuffer.append(buf, static_cast<size_t>(n));
        return FILL_DATA;
    }

    bool Fill(int nMillis) { return FillOnce(nMillis) == FILL_DATA; }
};

// A POST of body to "/" with Basic credentials (none when strUserPass is
// empty) and any further header lines (each ending in CR LF).
inline std::string HTTPTestPost(const std::string& strBody, const std::string& strUserPass,
                                const std::string& strExtraHeaders = "", const std::string& strVersion = "HTTP/1.1")
{
    std::string str = "POST / " + strVersion + "\r\nHost: 127.0.0.1\r\n";
    if (!strUserPass.empty())
        str += "Authorization: Basic " + EncodeBase64(strUserPass) + "\r\n";
    str += strExtraHeaders;
    str += "Content-Length: " + std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
    return str;
}

// The server in this process, on a free loopback port, with the user "u"
// and the password "p" unless the test sets other options before Start().
class CRPCTestServer
{
public:
    explicit CRPCTestServer(int64 nTimeoutMillis = 30000)
        : savedArgs(mapArgs), savedMultiArgs(mapMultiArgs), nSavedTimeout(nRPCTimeoutMillis),
          fSavedShutdown(fRequestShutdown)
    {
        nPort = FreeTCPPort();
        mapArgs["-rpcport"] = std::to_string(nPort);
        mapArgs["-rpcuser"] = "u";
        mapArgs["-rpcpassword"] = "p";
        nRPCTimeoutMillis = nTimeoutMillis;
        fRequestShutdown = false;
    }
    ~CRPCTestServer()
    {
        StopRPCThreads();
        mapArgs = savedArgs;
        mapMultiArgs = savedMultiArgs;
        nRPCTimeoutMillis = nSavedTimeout;
        fRequestShutdown = fSavedShutdown;
    }
    CRPCTestServer(const CRPCTestServer&) = delete;
    CRPCTestServer& operator=(const CRPCTestServer&) = delete;

    void SetOption(const std::string& strName, const std::string& strValue)
    {
        mapArgs[strName] = strValue;
        mapMultiArgs[strName].push_back(strValue);
    }
    // Starts the server; false when it refused (a shutdown is then asked).
    bool Start()
    {
        StartRPCThreads();
        return !ShutdownRequested();
    }

    int nPort = 0;

private:
    std::map<std::string, std::string> savedArgs;
    std::map<std::string, std::vector<std::string> > savedMultiArgs;
    int64 nSavedTimeout;
    bool fSavedShutdown;
};

} // namespace testutil

#endif // KOVRELD_TESTS_RPC_TEST_SERVER_H
