// Fuzz target: the SOCKS5 client reading a proxy's replies. A connection by
// name goes to the name proxy, a listener of this process on 127.0.0.1 (so
// does every network's proxy: no destination is ever dialled), whose side of
// the exchange (loopback_peer.h) sends the input's bytes at once and then
// ends its sending.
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
#include "../test_state.h"

#include "../log_capture.h"
#include "fuzz_check.h"
#include "loopback_peer.h"

#include "netbase.h"
#include "util.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using fuzzcheck::Require;

namespace {

using fuzzpeer::Bytes;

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
    static fuzzpeer::CLoopbackPeer* pproxy = [] {
        fuzzpeer::CLoopbackPeer* p = new fuzzpeer::CLoopbackPeer();
        fNameLookup = false;
        for (int net = 0; net < NET_MAX; net++)
            SetProxy(static_cast<Network>(net), p->Service());
        SetNameProxy(p->Service());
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
        Require(fuzzpeer::ReadToEnd(hSocket, vTail), "the handed-over socket did not end");
        CloseSocket(hSocket);
    } else {
        Require(hSocket == INVALID_SOCKET, "a socket returned with a failure");
    }
    const fuzzpeer::CSession session = pproxy->Finish();

    Require(fConnected == expected.strError.empty(), "success differs from the reading of the reply");
    if (fConnected) {
        Require(vTail == Bytes(vReply.begin() + expected.nConsumed, vReply.end()),
                "the bytes after the reply were not left to the caller");
        Require(strLog.find("SOCKS5 connected " + strHost + "\n") != std::string::npos, "success not logged");
    } else {
        Require(strLog.find("ERROR: " + expected.strError + "\n") != std::string::npos, "not the expected failure");
    }
    Require(session.fConnected, "the client did not connect to the proxy");
    Require(session.fEnded, "the client's socket was left open");
    // After a reset (the client closed with reply bytes it did not read) the
    // end of what it sent may be lost on the way.
    const Bytes& vSent = expected.vSent;
    Require(session.fReset ? session.vReceived.size() <= vSent.size() &&
                                 std::equal(session.vReceived.begin(), session.vReceived.end(), vSent.begin())
                           : session.vReceived == vSent,
            "the client sent other bytes than the exchange asks for");
    return 0;
}
