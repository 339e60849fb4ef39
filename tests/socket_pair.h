// socket_pair.h - both ends of a local stream connection for peer tests: a
// peer is given `ours` and closes it itself; the test keeps `theirs`, which
// is closed with the pair. Free of GoogleTest.
#ifndef KOVRELD_TESTS_SOCKET_PAIR_H
#define KOVRELD_TESTS_SOCKET_PAIR_H

#include "netbase.h"

#include <sys/socket.h>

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

} // namespace testutil

#endif // KOVRELD_TESTS_SOCKET_PAIR_H
