// loopback_peer.h - the far end of one connection for the fuzz targets of
// clients (the SOCKS5 client, the RPC client): a listening socket on
// 127.0.0.1 and one thread of its own, made once and kept for the process
// (a thread per input costs milliseconds under the sanitizers).
//
// A session: Start(bytes) arms it; the code under test connects to Service()
// (or does not); the peer accepts, sends the bytes at once, ends its sending
// side and reads what the client sends until the client ends the connection
// (an orderly end or a reset) or a minute passes. Finish() waits for that
// end. A client that never connected: Finish() ends the session without one.
// The peer accepts at most one connection per session, and a connection made
// is always taken before Finish() gives up on one, so nothing is left over
// for the next session.
#ifndef KOVRELD_TESTS_FUZZ_LOOPBACK_PEER_H
#define KOVRELD_TESTS_FUZZ_LOOPBACK_PEER_H

#include "netbase.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fuzzpeer {

typedef std::vector<unsigned char> Bytes;

// How long a peer waits for the other side to end the connection. Long: a
// process under the sanitizers on a busy machine can be slow to answer.
const int END_WAIT_SECONDS = 60;

// The fuzzing engine's time-out check is a periodic SIGALRM aimed at the
// thread that runs the inputs, with a handler that does not ask for
// interrupted calls to be restarted: a blocking read of that thread (this
// file's, or the socket reads of the code under test) then fails with EINTR
// now and again, which the code under test, never run with such a timer,
// reports as a broken connection. Once per process, before an input's first
// blocking call, the handler in place gets SA_RESTART: reads, writes,
// connect and accept on sockets then resume after it, as they would in the
// node. poll never resumes, so the waits here also retry on EINTR. The
// handler itself stays the engine's: time-outs are still caught.
inline void RestartCallsAfterAlarm()
{
    struct sigaction action;
    if (sigaction(SIGALRM, nullptr, &action) != 0 || action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN)
        return; // no timer: replaying a corpus
    action.sa_flags |= SA_RESTART;
    if (sigaction(SIGALRM, &action, nullptr) != 0)
        throw std::runtime_error("fuzz peer: cannot change the alarm's handler");
}

// Reads until the other side ends the connection or END_WAIT_SECONDS pass;
// false on the time-out. *pfReset (when given) tells whether it ended with
// a reset: a side that closes with bytes it did not read resets the
// connection, and bytes it sent just before may then never be read here.
inline bool ReadToEnd(SOCKET hSocket, Bytes& vRead, bool* pfReset = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(END_WAIT_SECONDS);
    if (pfReset)
        *pfReset = false;
    while (true) {
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd pfd = {hSocket, POLLIN, 0};
        if (nLeft <= 0)
            return false;
        const int nReady = poll(&pfd, 1, static_cast<int>(nLeft));
        if (nReady < 0 && errno == EINTR)
            continue;
        if (nReady != 1)
            return false;
        unsigned char buf[4096];
        const ssize_t n = recv(hSocket, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (pfReset)
                *pfReset = n < 0;
            return true;
        }
        vRead.insert(vRead.end(), buf, buf + n);
    }
}

// What the peer saw of one session.
struct CSession {
    bool fConnected = false; // a client connected
    Bytes vReceived;         // what it sent (the start of it after a reset)
    bool fEnded = false;     // it ended the connection within the wait
    bool fReset = false;     // by a reset
};

class CLoopbackPeer
{
public:
    // Made by a target's first input (so after the engine set its timer).
    CLoopbackPeer()
    {
        RestartCallsAfterAlarm();
        hListen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (hListen == INVALID_SOCKET || bind(hListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(hListen, 16) != 0 || getsockname(hListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            pipe(fdWake) != 0)
            throw std::runtime_error("fuzz peer: no listener on 127.0.0.1");
        service = CService(addr);
        std::thread([this] { Run(); }).detach();
    }
    CLoopbackPeer(const CLoopbackPeer&) = delete;
    CLoopbackPeer& operator=(const CLoopbackPeer&) = delete;

    const CService& Service() const { return service; }

    // Arms a session that sends vSendIn to the client.
    void Start(const Bytes& vSendIn)
    {
        std::lock_guard<std::mutex> lock(cs);
        vSend = vSendIn;
        fPending = true;
        fDone = false;
        cond.notify_all();
    }

    // Call once the client is through with the connection (closed it, or
    // never made one); waits for the session's end.
    CSession Finish()
    {
        const char c = 0;
        if (write(fdWake[1], &c, 1) != 1)
            throw std::runtime_error("fuzz peer: cannot wake the peer");
        std::unique_lock<std::mutex> lock(cs);
        cond.wait(lock, [this] { return fDone; });
        return session;
    }

private:
    SOCKET hListen = INVALID_SOCKET;
    int fdWake[2] = {-1, -1};
    CService service;
    std::mutex cs;
    std::condition_variable cond;
    bool fPending = false;
    bool fDone = false;
    Bytes vSend;
    CSession session;

    void Run()
    {
        while (true) {
            Bytes vToSend;
            {
                std::unique_lock<std::mutex> lock(cs);
                cond.wait(lock, [this] { return fPending; });
                fPending = false;
                vToSend = vSend;
            }
            CSession result;
            // A connection already waiting is taken before the wake-up is
            // looked at: Finish() comes after the client's connect returned.
            pollfd pfd[2] = {{hListen, POLLIN, 0}, {fdWake[0], POLLIN, 0}};
            while (poll(pfd, 2, -1) < 0) {
            }
            if (pfd[0].revents & POLLIN) {
                SOCKET hSocket = accept(hListen, nullptr, nullptr);
                if (hSocket != INVALID_SOCKET) {
                    result.fConnected = true;
                    if (!vToSend.empty())
                        send(hSocket, vToSend.data(), vToSend.size(), MSG_NOSIGNAL);
                    shutdown(hSocket, SHUT_WR);
                    result.fEnded = ReadToEnd(hSocket, result.vReceived, &result.fReset);
                    CloseSocket(hSocket);
                }
            }
            // The wake-up of this session's Finish().
            char c;
            if (read(fdWake[0], &c, 1) != 1)
                throw std::runtime_error("fuzz peer: lost the wake-up");
            std::lock_guard<std::mutex> lock(cs);
            session = result;
            fDone = true;
            cond.notify_all();
        }
    }
};

} // namespace fuzzpeer

#endif // KOVRELD_TESTS_FUZZ_LOOPBACK_PEER_H
