// Fuzz target: the SOCKS5 client reading a proxy's replies. A connection by
// name goes to the name proxy, a listener of this process on 127.0.0.1 (so
// does every network's proxy: no destination is ever dialled), whose side of
// the exchange sends the input's bytes at once and then ends its sending.
//
// Input: byte 0 gives the host text's length (0xFF: 256, one too many), as
// that many 'h' characters; bytes 1 and 2 the port, high byte first; the rest
// is everything the proxy sends.
//
// Properties, against a reading of the exchange written here from its
// description (netbase.h): the connection succeeds exactly when the proxy's
// bytes hold the method choice 05 00 and a reply 05 00 00 with a known
// address type, its address and port; otherwise it fails with the message
// for the first thing wrong, logged after "ERROR: ", and no socket is
// returned. The client sends exactly the greeting, and the connect request
// with its length byte, host and port once the method choice is read, and
// nothing else. On success the socket handed back holds what the proxy sent
// after the reply, untouched; on failure the client's socket is closed, so
// that the proxy sees the connection end.
#include "../log_capture.h"
#include "fuzz_check.h"

#include "netbase.h"
#include "util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

using fuzzcheck::Require;

namespace {

typedef std::vector<unsigned char> Bytes;

// Reads until the other side ends the connection (an orderly end or a
// reset) or 10 s pass; false on the time-out.
bool ReadToEnd(SOCKET hSocket, Bytes& vRead);

// The proxy: a listening socket on 127.0.0.1 and one thread, made once and
// kept (a thread per input cost milliseconds under the sanitizers). For each
// session it accepts one connection, sends the reply bytes, ends its
// sending and reads what the client sends until the client ends.
class CProxy
{
public:
    CService service;

    CProxy()
    {
        hListen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (hListen == INVALID_SOCKET || bind(hListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(hListen, 16) != 0 || getsockname(hListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("socks5 fuzz: no listener on 127.0.0.1");
        service = CService(addr);
        std::thread([this] { Run(); }).detach();
    }

    // Starts a session that will send vReplyIn.
    void Start(const Bytes& vReplyIn)
    {
        std::lock_guard<std::mutex> lock(cs);
        vReply = vReplyIn;
        vReceived.clear();
        fSawEnd = false;
        fPending = true;
        fDone = false;
        cond.notify_all();
    }

    // Waits for the session's end: what the client sent, and whether it
    // ended the connection (rather than the wait running out).
    void Finish(Bytes& vReceivedRet, bool& fSawEndRet)
    {
        std::unique_lock<std::mutex> lock(cs);
        cond.wait(lock, [this] { return fDone; });
        vReceivedRet = vReceived;
        fSawEndRet = fSawEnd;
    }

private:
    SOCKET hListen = INVALID_SOCKET;
    std::mutex cs;
    std::condition_variable cond;
    bool fPending = false;
    bool fDone = false;
    Bytes vReply;
    Bytes vReceived;
    bool fSawEnd = false;

    void Run()
    {
        while (true) {
            Bytes vSend;
            {
                std::unique_lock<std::mutex> lock(cs);
                cond.wait(lock, [this] { return fPending; });
                fPending = false;
                vSend = vReply;
            }
            Bytes vRead;
            bool fEnd = false;
            SOCKET hSocket = accept(hListen, nullptr, nullptr);
            if (hSocket != INVALID_SOCKET) {
                if (!vSend.empty())
                    send(hSocket, vSend.data(), vSend.size(), MSG_NOSIGNAL);
                shutdown(hSocket, SHUT_WR);
                fEnd = ReadToEnd(hSocket, vRead);
                CloseSocket(hSocket);
            }
            std::lock_guard<std::mutex> lock(cs);
            vReceived = vRead;
            fSawEnd = fEnd;
            fDone = true;
            cond.notify_all();
        }
    }
};

bool ReadToEnd(SOCKET hSocket, Bytes& vRead)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd pfd = {hSocket, POLLIN, 0};
        if (nLeft <= 0 || poll(&pfd, 1, static_cast<int>(nLeft)) != 1)
            return false;
        unsigned char buf[4096];
        const ssize_t n = recv(hSocket, buf, sizeof(buf), 0);
        if (n <= 0)
            return true;
        vRead.insert(vRead.end(), buf, buf + n);
    }
}

// What the exchange should come to, read from the proxy's bytes.
struct CExpected {
    std::string strError; // empty: success
    Bytes vSent;          // what the client sends
    size_t nConsumed = 0; // of the proxy's bytes, on success
};

CExpected Expect(const std::string& strHost, int nPort, const Bytes& r)
{
    CExpected e;
    if (strHost.size() > 255) {
        e.strError = "Hostname too long";
        return e;
    }
    e.vSent = {0x05, 0x01, 0x00};
    if (r.size() < 2) {
        e.strError = "Error reading proxy response";
        return e;
    }
    if (r[0] != 0x05 || r[1] != 0x00) {
        e.strError = "Proxy failed to initialize";
        return e;
    }
    const Bytes vRequest = {0x05, 0x01, 0x00, 0x03, static_cast<unsigned char>(strHost.size())};
    e.vSent.insert(e.vSent.end(), vRequest.begin(), vRequest.end());
    e.vSent.insert(e.vSent.end(), strHost.begin(), strHost.end());
    e.vSent.push_back(static_cast<unsigned char>(nPort >> 8));
    e.vSent.push_back(static_cast<unsigned char>(nPort & 0xFF));
    if (r.size() < 6) {
        e.strError = "Error reading proxy response";
        return e;
    }
    static const char* const vReplyTexts[] = {
        "", "Proxy error: general failure", "Proxy error: connection not allowed",
        "Proxy error: network unreachable", "Proxy error: host unreachable", "Proxy error: connection refused",
        "Proxy error: TTL expired", "Proxy error: protocol error", "Proxy error: address type not supported",
    };
    if (r[2] != 0x05)
        e.strError = "Proxy failed to accept request";
    else if (r[3] != 0x00)
        e.strError = r[3] <= 8 ? vReplyTexts[r[3]] : "Proxy error: unknown";
    else if (r[4] != 0x00)
        e.strError = "Error: malformed proxy response";
    if (!e.strError.empty())
        return e;
    size_t nPos = 6;
    size_t nAddr = 0;
    if (r[5] == 0x01) {
        nAddr = 4;
    } else if (r[5] == 0x04) {
        nAddr = 16;
    } else if (r[5] == 0x03) {
        if (r.size() < 7) {
            e.strError = "Error reading from proxy";
            return e;
        }
        nAddr = r[6];
        nPos = 7;
    } else {
        e.strError = "Error: malformed proxy response";
        return e;
    }
    if (r.size() < nPos + nAddr + 2) {
        e.strError = "Error reading from proxy";
        return e;
    }
    e.nConsumed = nPos + nAddr + 2;
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "socks5";
    // Never destroyed: its thread runs until the process ends.
    static CProxy* pproxy = [] {
        CProxy* p = new CProxy();
        fNameLookup = false;
        for (int net = 0; net < NET_MAX; net++)
            SetProxy(static_cast<Network>(net), p->service);
        SetNameProxy(p->service);
        return p;
    }();
    if (size < 3)
        return 0;

    const std::string strHost(data[0] == 0xFF ? 256 : data[0], 'h');
    const int nPort = (data[1] << 8) | data[2];
    const Bytes vReply(data + 3, data + size);
    const CExpected expected = Expect(strHost, nPort, vReply);

    pproxy->Start(vReply);

    CService addr;
    SOCKET hSocket = INVALID_SOCKET;
    bool fProxyFailed = false;
    bool fConnected;
    std::string strLog;
    {
        testutil::CLogCapture log;
        fConnected = ConnectSocketByName(addr, hSocket, strHost.c_str(), nPort, nConnectTimeout, &fProxyFailed);
        strLog = log.Finish();
    }
    Require(!fProxyFailed, "the proxy could not be reached");
    Bytes vTail;
    if (fConnected) {
        Require(hSocket != INVALID_SOCKET, "success without a socket");
        // The proxy has ended its sending: what is left is what followed
        // the reply.
        Require(ReadToEnd(hSocket, vTail), "the handed-over socket did not end");
        CloseSocket(hSocket);
    } else {
        Require(hSocket == INVALID_SOCKET, "a socket returned with a failure");
    }
    Bytes vReceived;
    bool fProxySawEnd = false;
    pproxy->Finish(vReceived, fProxySawEnd);

    Require(fConnected == expected.strError.empty(), "success differs from the reading of the reply");
    if (fConnected) {
        Require(vTail == Bytes(vReply.begin() + expected.nConsumed, vReply.end()),
                "the bytes after the reply were not left to the caller");
        Require(strLog.find("SOCKS5 connected " + strHost + "\n") != std::string::npos, "success not logged");
    } else {
        Require(strLog.find("ERROR: " + expected.strError + "\n") != std::string::npos, "not the expected failure");
    }
    Require(fProxySawEnd, "the client's socket was left open");
    Require(vReceived == expected.vSent, "the client sent other bytes than the exchange asks for");
    return 0;
}
