// socket_pair.h - both ends of a local stream connection for peer tests: a
// peer is given `ours` and closes it itself; the test keeps `theirs`, which
// is closed with the pair. Free of GoogleTest.
#ifndef KOVRELD_TESTS_SOCKET_PAIR_H
#define KOVRELD_TESTS_SOCKET_PAIR_H

#include "netbase.h"

#include <sys/socket.h>

#include <string>
#include <vector>

namespace testutil {

struct SocketPair {
    SOCKET ours = INVALID_SOCKET;
    SOCKET theirs = INVALID_SOCKET;
    SocketPair()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            ours = sv[0];
            theirs = sv[1];
        }
    }
    ~SocketPair() { CloseSocket(theirs); }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // Everything that has arrived at the far end so far.
    std::vector<unsigned char> Drain() const
    {
        std::vector<unsigned char> out;
        unsigned char buf[65536];
        ssize_t n;
        while ((n = recv(theirs, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }
};

// A connect seam for SetNetConnectFunction: records every destination asked
// for (the name given, else the address) in vConnects; succeeds only while
// fConnectSucceeds, handing out one end of a fresh socket pair whose other
// end stays in vFarEnds until the test closes it; reports fConnectProxyFails
// as the proxy's failure. The test resets the four and closes the far ends.
inline std::vector<std::string> vConnects;
inline bool fConnectSucceeds = false;
inline bool fConnectProxyFails = false;
inline std::vector<SOCKET> vFarEnds;
inline bool RecordConnect(CService& addrConnect, const char* pszDest, SOCKET& hSocket, bool& fProxyFailed)
{
    vConnects.push_back(pszDest ? std::string(pszDest) : addrConnect.ToString());
    fProxyFailed = fConnectProxyFails;
    if (!fConnectSucceeds)
        return false;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return false;
    hSocket = sv[0];
    vFarEnds.push_back(sv[1]);
    return true;
}

} // namespace testutil

#endif // KOVRELD_TESTS_SOCKET_PAIR_H
