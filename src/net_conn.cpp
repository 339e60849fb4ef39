// net_conn.cpp - the connection manager: listening sockets, the socket,
// message, outbound and added-peer threads, outbound connections and the
// periodic peers file; declared in net.h.

#include "net.h"

#include "addrman.h"
#include "chainparams.h"
#include "timedata.h"
#include "ui_interface.h"
#include "version.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

std::list<CNode*> vNodesDisconnected;
std::unique_ptr<CSemaphore> semOutbound;
CCriticalSection cs_vOneShots;
std::deque<std::string> vOneShots GUARDED_BY(cs_vOneShots);
CCriticalSection cs_vAddedNodes;
std::vector<std::string> vAddedNodes GUARDED_BY(cs_vAddedNodes);

namespace {

// How long a poll of the sockets waits, milliseconds.
const int SOCKET_POLL_MILLIS = 50;
// How long it waits at most while a peer's input goes unwatched because
// the message thread held its receive queue, milliseconds.
const int RECV_SKIPPED_POLL_MILLIS = 5;
// Bytes one recv may take.
const size_t RECV_CHUNK_SIZE = 0x10000;
// Seconds a new connection has to exchange its first messages.
const int64 FIRST_MESSAGE_SECONDS = 60;
// Seconds an old peer (that answers no ping) may stay silent.
const int64 OLD_PEER_RECV_TIMEOUT = 90 * 60;
// Pause between two outbound attempts, milliseconds.
const int64 OUTBOUND_PAUSE_MILLIS = 500;
// Pauses a -connect destination is followed by at most, after the first pass.
const int64 MAX_CONNECT_PAUSES = 10;
// Pause between two passes over the added peers, milliseconds.
const int64 ADDED_PEERS_PAUSE_MILLIS = 120 * 1000;

SOCKET DefaultSocketAccept(SOCKET hListenSocket, struct sockaddr* paddr, socklen_t* plen)
{
    return accept(hListenSocket, paddr, plen);
}

SocketAcceptFn fnSocketAccept = DefaultSocketAccept;

// Failed accepts of peers; after one for want of a resource the listening
// sockets are not watched until nAcceptPausedUntil (GetTimeMillis): the
// waiting peer stays in the backlog, and each pass would fail on it again.
CAcceptFailures peerAcceptFailures("peer");
std::atomic<int64> nAcceptPausedUntil{0};

// SetMaxInboundPeers.
std::atomic<int> nMaxInboundPeers{std::numeric_limits<int>::max()};

void DefaultNetSleep(int64 nMilliseconds)
{
    MilliSleep(nMilliseconds);
}

bool DefaultNetConnect(CService& addrConnect, const char* pszDest, SOCKET& hSocket, bool& fProxyFailed)
{
    fProxyFailed = false;
    if (pszDest != nullptr)
        return ConnectSocketByName(addrConnect, hSocket, pszDest, Params().GetDefaultPort(), nConnectTimeout,
                                   &fProxyFailed);
    return ConnectSocket(addrConnect, hSocket, nConnectTimeout, &fProxyFailed);
}

// The message thread's wake-up: a flag that stays set until the thread's
// next wait takes it, so a wake-up given during a pass is not lost.
class CMessageWake
{
    boost::mutex mutex;
    boost::condition_variable condition;
    bool fPending = false;

public:
    void Notify()
    {
        {
            boost::lock_guard<boost::mutex> guard(mutex);
            if (fPending)
                return;
            fPending = true;
        }
        condition.notify_one();
    }

    bool Wait(int64 nMilliseconds)
    {
        boost::this_thread::interruption_point();
        boost::unique_lock<boost::mutex> guard(mutex);
        if (!fPending && nMilliseconds > 0) {
            const boost::system_time deadline =
                boost::get_system_time() + boost::posix_time::milliseconds(nMilliseconds);
            // An interruption point; spurious returns wait again.
            while (!fPending && condition.timed_wait(guard, deadline)) {
            }
        }
        const bool fWoken = fPending;
        fPending = false;
        return fWoken;
    }
};

CMessageWake& MessageWake()
{
    static CMessageWake wake;
    return wake;
}

// The socket thread's wake-up: an event descriptor in every poll set,
// written at most once between two polls (fSocketWakePending).
std::atomic<bool> fSocketWakePending{false};

int SocketWakeFd()
{
    // Made once for the life of the process; -1 (no wake-ups, the poll
    // time-out alone) when the system refuses one.
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

std::atomic<NetSleepFn> pfnNetSleep{&DefaultNetSleep};
std::atomic<NetConnectFn> pfnNetConnect{&DefaultNetConnect};

// Whether -connect names the only peers to connect to.
bool ConnectListGiven(std::vector<std::string>& vConnect)
{
    std::map<std::string, std::vector<std::string> >::const_iterator it = mapMultiArgs.find("-connect");
    if (!mapArgs.count("-connect") || it == mapMultiArgs.end() || it->second.empty())
        return false;
    vConnect = it->second;
    return true;
}

// A peer's messages leave as soon as they are queued. Without this the
// kernel holds a small message back while an earlier one waits for its
// acknowledgement, which the far end delays by tens of milliseconds: every
// request and answer of a download would wait that long. What is sent is
// unchanged; only how it is cut into segments. A failure costs only speed.
void SetNoDelay(SOCKET hSocket)
{
    int nOne = 1;
    setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
}

// Copies the table and takes one reference on each peer of the copy, so
// the peers outlive the pass even when they leave the table meanwhile.
std::vector<CNode*> ReferencePeers()
{
    LOCK(cs_vNodes);
    std::vector<CNode*> vCopy = vNodes;
    for (CNode* pnode : vCopy)
        pnode->AddRef();
    return vCopy;
}

void ReleasePeers(const std::vector<CNode*>& vCopy)
{
    LOCK(cs_vNodes);
    for (CNode* pnode : vCopy)
        pnode->Release();
}

// ---- socket thread --------------------------------------------------------

// Takes the peers marked for disconnection out of the table. Every peer in
// the table holds the table's reference, whoever opened it (the socket
// thread, the outbound threads or the RPC layer), so each one leaving it
// gives that reference back; a peer that kept it could never be freed.
void RemoveFinishedPeers()
{
    LOCK(cs_vNodes);
    const std::vector<CNode*> vCopy = vNodes;
    for (CNode* pnode : vCopy) {
        if (!pnode->fDisconnect)
            continue;
        vNodes.erase(std::remove(vNodes.begin(), vNodes.end(), pnode), vNodes.end());
        pnode->grantOutbound.Release();
        pnode->CloseSocketDisconnect();
        pnode->Release();
        vNodesDisconnected.push_back(pnode);
    }
}

// Deletes the peers that left the table once nobody references them and
// nobody holds their send, receive or inventory lock; the others wait for a
// later pass.
void FreeDisconnectedPeers()
{
    std::vector<CNode*> vUnreferenced;
    {
        // Counts change under cs_vNodes; a peer out of the table gains no
        // new references, so one seen at 0 here stays at 0.
        LOCK(cs_vNodes);
        for (CNode* pnode : vNodesDisconnected)
            if (pnode->GetRefCount() <= 0)
                vUnreferenced.push_back(pnode);
    }
    for (CNode* pnode : vUnreferenced) {
        bool fFree = false;
        {
            TRY_LOCK(pnode->cs_vSend, lockSend);
            if (lockSend) {
                TRY_LOCK(pnode->cs_vRecvMsg, lockRecv);
                if (lockRecv) {
                    TRY_LOCK(pnode->cs_inventory, lockInv);
                    fFree = lockInv;
                }
            }
        }
        if (fFree) {
            vNodesDisconnected.remove(pnode);
            delete pnode;
        }
    }
}

void NotifyConnectionCount(size_t& nPrevNodeCount)
{
    size_t nCount;
    {
        LOCK(cs_vNodes);
        nCount = vNodes.size();
    }
    if (nCount != nPrevNodeCount) {
        nPrevNodeCount = nCount;
        uiInterface.NotifyNumConnectionsChanged(static_cast<int>(nCount));
    }
}

// What poll reported: the listening sockets first, then the peers that
// were watched. A peer whose send lock was busy is not watched this pass.
struct CSocketEvents {
    std::vector<struct pollfd> vFds;
    size_t nListen = 0; // the listening sockets come first; the wake-up descriptor last, when there is one
    std::unordered_map<CNode*, size_t> mapPeerIndex;
    bool fAllReadable = false; // poll failed: every socket is tried for reading

    short PeerEvents(CNode* pnode) const
    {
        if (fAllReadable)
            return POLLIN;
        std::unordered_map<CNode*, size_t>::const_iterator it = mapPeerIndex.find(pnode);
        return it == mapPeerIndex.end() ? 0 : vFds[it->second].revents;
    }
};

// Waits up to SOCKET_POLL_MILLIS for a connection to accept, bytes to read
// or room to write. A peer with output queued is watched for writing only:
// its input waits until the queue drains. Errors are reported either way.
void PollSockets(CSocketEvents& events)
{
    // Wake-ups given from here on end this poll: a queue that became
    // non-empty before the sets are built is in them. The descriptor is
    // emptied before the flag is cleared: the other order could swallow a
    // wake-up written between the two and leave the flag set with nothing
    // to read, so that later wake-ups are not written at all.
    const int hWake = SocketWakeFd();
    if (fSocketWakePending.load() && hWake >= 0) {
        uint64_t nCount;
        while (read(hWake, &nCount, sizeof(nCount)) > 0) {
        }
        fSocketWakePending = false;
    }

    int nTimeout = SOCKET_POLL_MILLIS;
    // After an accept failed for want of a resource, listening waits.
    const int64 nPausedFor = nAcceptPausedUntil.load() - GetTimeMillis();
    if (nPausedFor > 0)
        nTimeout = static_cast<int>(std::min<int64>(nTimeout, nPausedFor));
    for (SOCKET hListen : vhListenSocket) {
        if (hListen != INVALID_SOCKET && nPausedFor <= 0)
            events.vFds.push_back({hListen, POLLIN, 0});
    }
    events.nListen = events.vFds.size();
    {
        LOCK(cs_vNodes);
        for (CNode* pnode : vNodes) {
            if (pnode->hSocket == INVALID_SOCKET)
                continue;
            // A peer with queued output is watched for room to write only
            // (its input waits until the queue drains). The queue's state
            // is read without its lock: a message queued after this read
            // was offered to the socket at once, and what the socket did
            // not take wakes this poll. Input the message thread keeps us
            // from reading is not watched (poll would report it at once,
            // pass after pass); a short time-out covers a release that
            // came before the flag.
            short nWatch = pnode->fSendQueued ? POLLOUT : POLLIN;
            if (nWatch == POLLIN && pnode->fRecvSkipped) {
                nWatch = 0;
                nTimeout = std::min(nTimeout, RECV_SKIPPED_POLL_MILLIS);
            }
            events.mapPeerIndex[pnode] = events.vFds.size();
            events.vFds.push_back({pnode->hSocket, nWatch, 0});
        }
    }
    if (hWake >= 0)
        events.vFds.push_back({hWake, POLLIN, 0});

    // Without descriptors poll only waits.
    const int nRet = poll(events.vFds.data(), events.vFds.size(), nTimeout);
    const int nErr = errno;
    boost::this_thread::interruption_point();
    if (nRet < 0) {
        if (events.vFds.size() > (hWake >= 0 ? 1u : 0u)) {
            LogPrintf("socket select error %d\n", nErr);
            events.fAllReadable = true;
        }
        for (struct pollfd& fd : events.vFds)
            fd.revents = 0;
        NetSleep(SOCKET_POLL_MILLIS);
    }
}

int CountInboundPeers()
{
    LOCK(cs_vNodes);
    int nInbound = 0;
    for (const CNode* pnode : vNodes)
        if (pnode->fInbound)
            nInbound++;
    return nInbound;
}

void AcceptConnection(SOCKET hListenSocket)
{
    struct sockaddr_storage sockaddr;
    socklen_t len = sizeof(sockaddr);
    errno = 0;
    SOCKET hSocket = fnSocketAccept(hListenSocket, reinterpret_cast<struct sockaddr*>(&sockaddr), &len);
    const int nErr = errno;
    CAddress addr;
    if (hSocket != INVALID_SOCKET && !addr.SetSockAddr(reinterpret_cast<const struct sockaddr*>(&sockaddr)))
        LogPrintf("Warning: Unknown socket family\n");

    const int nInbound = CountInboundPeers();
    if (hSocket == INVALID_SOCKET) {
        if (nErr != EWOULDBLOCK && nErr != EAGAIN && nErr != EINTR && peerAcceptFailures.Failed(nErr))
            nAcceptPausedUntil = GetTimeMillis() + CAcceptFailures::ACCEPT_BACKOFF_MILLIS;
    } else if (nInbound >= GetArg("-maxconnections", 125) - MAX_OUTBOUND_CONNECTIONS ||
               nInbound >= nMaxInboundPeers.load()) {
        // Beyond -maxconnections, or beyond what the descriptor limit
        // leaves once the node's own files and its RPC clients have theirs.
        CloseSocket(hSocket);
    } else if (CNode::IsBanned(addr)) {
        LogPrintf("connection from %s dropped (banned)\n", addr.ToString());
        CloseSocket(hSocket);
    } else {
        LogPrint("net", "accepted connection %s\n", addr.ToString());
        SetNoDelay(hSocket);
        CNode* pnode = new CNode(hSocket, addr, "", true);
        pnode->AddRef(); // the table's
        LOCK(cs_vNodes);
        vNodes.push_back(pnode);
    }
}

// Complete messages in the peer's receive queue: all but an unfinished last
// one.
size_t CountCompleteMessages(CNode* pnode) EXCLUSIVE_LOCKS_REQUIRED(pnode->cs_vRecvMsg)
{
    const size_t nSize = pnode->vRecvMsg.size();
    return nSize > 0 && !pnode->vRecvMsg.back().complete() ? nSize - 1 : nSize;
}

// Reads what the peer sent, unless its queued input already exceeds the
// flood limit (then it is dropped), into fCompleted whether a message was
// completed. False, with nothing read, when the message thread holds the
// receive queue.
bool TryReceiveFromPeer(CNode* pnode, uint64 nFloodSize, bool& fCompleted)
{
    TRY_LOCK(pnode->cs_vRecvMsg, lockRecv);
    if (!lockRecv)
        return false;
    pnode->fRecvSkipped = false;
    fCompleted = false;

    const size_t nQueued = pnode->GetTotalRecvSize();
    if (nQueued > nFloodSize) {
        if (!pnode->fDisconnect)
            LogPrintf("socket recv flood control disconnect (%u bytes)\n", nQueued);
        pnode->CloseSocketDisconnect();
        return true;
    }

    char pchBuf[RECV_CHUNK_SIZE];
    const ssize_t nBytes = recv(pnode->hSocket, pchBuf, sizeof(pchBuf), MSG_DONTWAIT);
    if (nBytes > 0) {
        const size_t nCompleteBefore = CountCompleteMessages(pnode);
        if (!pnode->ReceiveMsgBytes(pchBuf, static_cast<unsigned int>(nBytes)))
            pnode->CloseSocketDisconnect();
        else
            fCompleted = CountCompleteMessages(pnode) > nCompleteBefore;
        pnode->nLastRecv = GetTime();
        pnode->nRecvBytes += nBytes;
        CNode::RecordBytesRecv(nBytes);
    } else if (nBytes == 0) {
        // The peer closed its end.
        if (!pnode->fDisconnect)
            LogPrint("net", "socket closed\n");
        pnode->CloseSocketDisconnect();
    } else {
        const int nErr = errno;
        if (nErr != EWOULDBLOCK && nErr != EMSGSIZE && nErr != EINTR && nErr != EINPROGRESS) {
            if (!pnode->fDisconnect)
                LogPrintf("socket recv error %d\n", nErr);
            pnode->CloseSocketDisconnect();
        }
    }
    return true;
}

// Reads what the peer sent (see above). When the message thread holds the
// receive queue, the peer is marked: the message thread, on leaving the
// queue, clears the mark and wakes this thread. It may have left between
// the failed try and the mark, having seen no mark: so try once more after
// marking. True when a message was completed: the caller wakes the message
// thread once the receive lock is released (woken while it is still held,
// the message thread would find the queue busy and skip it).
bool ReceiveFromPeer(CNode* pnode, uint64 nFloodSize)
{
    bool fCompleted = false;
    if (TryReceiveFromPeer(pnode, nFloodSize, fCompleted))
        return fCompleted;
    pnode->fRecvSkipped = true;
    TryReceiveFromPeer(pnode, nFloodSize, fCompleted);
    return fCompleted;
}

// Marks a peer that stalls. The peer leaves the table at the next pass.
void ApplyTimeouts(CNode* pnode)
{
    const int64 nNow = GetTime();
    if (nNow - pnode->nTimeConnected <= FIRST_MESSAGE_SECONDS)
        return;
    if (pnode->nLastRecv == 0 || pnode->nLastSend == 0) {
        LogPrint("net", "socket no message in first 60 seconds, %d %d\n", pnode->nLastRecv != 0 ? 1 : 0,
                 pnode->nLastSend != 0 ? 1 : 0);
        pnode->fDisconnect = true;
    } else if (nNow - pnode->nLastSend > TIMEOUT_INTERVAL) {
        LogPrintf("socket sending timeout: %ds\n", nNow - pnode->nLastSend);
        pnode->fDisconnect = true;
    } else if (nNow - pnode->nLastRecv > (pnode->nVersion > PONG_VERSION ? TIMEOUT_INTERVAL : OLD_PEER_RECV_TIMEOUT)) {
        LogPrintf("socket receive timeout: %ds\n", nNow - pnode->nLastRecv);
        pnode->fDisconnect = true;
    } else if (pnode->nPingNonceSent != 0 &&
               pnode->nPingUsecStart + TIMEOUT_INTERVAL * 1000000LL < GetTimeMicros()) {
        LogPrintf("ping timeout: %fs\n", 0.000001 * (GetTimeMicros() - pnode->nPingUsecStart));
        pnode->fDisconnect = true;
    }
}

// ---- message thread -------------------------------------------------------

// Chooses the peer to download blocks from among vCopy: a full node that
// completed its handshake, is not a one-shot or marked, is at most 144
// blocks behind us and not of a version that cannot serve blocks; the one
// heard from last wins, the earlier one on a tie.
void StartSync(const std::vector<CNode*>& vCopy) LOCKS_EXCLUDED(cs_main)
{
    // Read under the chain's lock (a block being connected moves it), which
    // is held for nothing else here.
    const int nHeight = GetNodeSignals().GetBestHeight().value_or(-1);
    CNode* pnodeNewSync = nullptr;
    int64 nBestScore = 0;
    for (CNode* pnode : vCopy) {
        if (pnode->fClient || pnode->fOneShot || pnode->fDisconnect || !pnode->fSuccessfullyConnected)
            continue;
        if (pnode->nStartingHeight <= nHeight - 144)
            continue;
        if (pnode->nVersion >= NOBLKS_VERSION_START && pnode->nVersion < NOBLKS_VERSION_END)
            continue;
        const int64 nScore = pnode->nLastRecv;
        if (pnodeNewSync == nullptr || nScore > nBestScore) {
            pnodeNewSync = pnode;
            nBestScore = nScore;
        }
    }
    if (pnodeNewSync != nullptr) {
        pnodeNewSync->fStartSync = true;
        pnodeSync = pnodeNewSync;
    }
}

// ---- outbound connections -------------------------------------------------

// The one outbound connection routine; fReuse says whether a peer already
// connected at addrConnect is handed back (with a reference for the caller)
// instead of refused.
CNode* Connect(CAddress addrConnect, const char* pszDest, bool fReuse)
{
    if (pszDest == nullptr) {
        if (IsLocal(addrConnect))
            return nullptr;
        // Found and referenced under one hold of the table's lock, so the
        // peer cannot leave in between.
        LOCK(cs_vNodes);
        for (CNode* pnode : vNodes) {
            if (static_cast<const CService&>(pnode->addr) == static_cast<const CService&>(addrConnect))
                return fReuse ? pnode->AddRef() : nullptr;
        }
    }

    LogPrint("net", "trying connection %s lastseen=%.1fhrs\n", pszDest ? pszDest : addrConnect.ToString(),
             pszDest ? 0.0 : double(GetAdjustedTime() - int64(addrConnect.nTime)) / 3600.0);

    SOCKET hSocket = INVALID_SOCKET;
    bool fProxyFailed = false;
    const bool fConnected = pfnNetConnect.load()(addrConnect, pszDest, hSocket, fProxyFailed);
    // A proxy that is down says nothing about the destination.
    if (fConnected || !fProxyFailed)
        addrman.Attempt(addrConnect, GetAdjustedTime());
    if (!fConnected)
        return nullptr;

    LogPrint("net", "connected %s\n", pszDest ? pszDest : addrConnect.ToString());
    if (!SetSocketNonBlocking(hSocket, true))
        LogPrintf("ConnectSocket() : fcntl non-blocking setting failed, error %d\n", errno);
    SetNoDelay(hSocket);

    CNode* pnode = new CNode(hSocket, addrConnect, pszDest ? pszDest : "", false);
    pnode->nTimeConnected = GetTime();
    pnode->AddRef(); // the table's
    {
        LOCK(cs_vNodes);
        vNodes.push_back(pnode);
    }
    // The socket thread watches the new peer from its next poll on: end the
    // one it may be in, or the peer's answer to our "version" waits for it.
    WakeSocketHandler();
    return pnode;
}

void ReadAddedNodes()
{
    std::map<std::string, std::vector<std::string> >::const_iterator it = mapMultiArgs.find("-addnode");
    LOCK(cs_vAddedNodes);
    vAddedNodes = it == mapMultiArgs.end() ? std::vector<std::string>() : it->second;
}

std::vector<std::string> CopyAddedNodes()
{
    LOCK(cs_vAddedNodes);
    return vAddedNodes;
}

} // namespace

void SetMaxInboundPeers(int nMax)
{
    nMaxInboundPeers = std::max(0, nMax);
}

int GetMaxInboundPeers()
{
    return nMaxInboundPeers.load();
}

NetSleepFn SetNetSleepFunction(NetSleepFn fn)
{
    return pfnNetSleep.exchange(fn ? fn : &DefaultNetSleep);
}

SocketAcceptFn SetSocketAcceptFunction(SocketAcceptFn fn)
{
    SocketAcceptFn prev = fnSocketAccept;
    fnSocketAccept = fn ? fn : DefaultSocketAccept;
    nAcceptPausedUntil = 0;
    return prev;
}

int64 PendingPeerAcceptFailures()
{
    return peerAcceptFailures.Pending();
}

void NetSleep(int64 nMilliseconds)
{
    pfnNetSleep.load()(nMilliseconds);
}

NetConnectFn SetNetConnectFunction(NetConnectFn fn)
{
    return pfnNetConnect.exchange(fn ? fn : &DefaultNetConnect);
}

// ---- listening ---------------------------------------------------------------

namespace {

bool BindFailed(std::string& strError, const std::string& strMessage, SOCKET& hSocket)
{
    strError = strMessage;
    LogPrintf("%s\n", strError);
    CloseSocket(hSocket);
    return false;
}

} // namespace

bool BindListenPort(const CService& addrBind, std::string& strError)
{
    strError = "";
    SOCKET hListenSocket = INVALID_SOCKET;

    struct sockaddr_storage sockaddr;
    socklen_t len = sizeof(sockaddr);
    if (!addrBind.GetSockAddr(reinterpret_cast<struct sockaddr*>(&sockaddr), &len))
        return BindFailed(strError, strprintf("Error: bind address family for %s not supported", addrBind.ToString()),
                          hListenSocket);

    hListenSocket = socket(reinterpret_cast<struct sockaddr*>(&sockaddr)->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (hListenSocket == INVALID_SOCKET)
        return BindFailed(strError,
                          strprintf("Error: Couldn't open socket for incoming connections (socket returned error %d)", errno),
                          hListenSocket);

    // A restarted node may bind again while old connections linger.
    int nOne = 1;
    setsockopt(hListenSocket, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));

    if (!SetSocketNonBlocking(hListenSocket, true))
        return BindFailed(strError,
                          strprintf("Error: Couldn't set properties on socket for incoming connections (error %d)", errno),
                          hListenSocket);

    // An IPv6 socket takes IPv6 only, so that the IPv4 any-address can be
    // bound beside it.
    if (addrBind.IsIPv6())
        setsockopt(hListenSocket, IPPROTO_IPV6, IPV6_V6ONLY, &nOne, sizeof(nOne));

    if (bind(hListenSocket, reinterpret_cast<struct sockaddr*>(&sockaddr), len) != 0) {
        const int nErr = errno;
        if (nErr == EADDRINUSE)
            return BindFailed(strError,
                              strprintf(_("Unable to bind to %s on this computer. Kovrel is probably already running."),
                                        addrBind.ToString()),
                              hListenSocket);
        return BindFailed(strError,
                          strprintf(_("Unable to bind to %s on this computer (bind returned error %d, %s)"),
                                    addrBind.ToString(), nErr, strerror(nErr)),
                          hListenSocket);
    }
    LogPrintf("Bound to %s\n", addrBind.ToString());

    if (listen(hListenSocket, 128) != 0)
        return BindFailed(strError,
                          strprintf("Error: Listening for incoming connections failed (listen returned error %d)", errno),
                          hListenSocket);

    vhListenSocket.push_back(hListenSocket);

    if (addrBind.IsRoutable() && fDiscover)
        AddLocal(addrBind, LOCAL_BIND);
    return true;
}

// ---- the threads -------------------------------------------------------------

void SocketHandlerPass(size_t& nPrevNodeCount)
{
    RemoveFinishedPeers();
    FreeDisconnectedPeers();
    NotifyConnectionCount(nPrevNodeCount);

    CSocketEvents events;
    PollSockets(events);

    for (size_t i = 0; i < events.nListen; i++) {
        if (events.fAllReadable || (events.vFds[i].revents & (POLLIN | POLLERR)))
            AcceptConnection(events.vFds[i].fd);
    }

    const std::vector<CNode*> vCopy = ReferencePeers();
    const uint64 nFloodSize = ReceiveFloodSize();
    for (CNode* pnode : vCopy) {
        boost::this_thread::interruption_point();
        const short nEvents = events.PeerEvents(pnode);
        // The message thread is woken after the peer's lock is released,
        // so that it finds the lock free.
        // Input left unwatched is tried every pass (recv does not wait).
        if (pnode->hSocket != INVALID_SOCKET && ((nEvents & (POLLIN | POLLERR | POLLHUP)) || pnode->fRecvSkipped) &&
            ReceiveFromPeer(pnode, nFloodSize))
            WakeMessageHandler();
        if (pnode->hSocket == INVALID_SOCKET)
            continue;
        if (nEvents & POLLOUT) {
            bool fDrained = false;
            {
                TRY_LOCK(pnode->cs_vSend, lockSend);
                if (lockSend && !pnode->vSendMsg.empty()) {
                    SocketSendData(pnode);
                    fDrained = pnode->vSendMsg.empty();
                }
            }
            // Room for more answers, and the bytes that release paced
            // block requests have left.
            if (fDrained)
                WakeMessageHandler();
        }
        ApplyTimeouts(pnode);
    }
    ReleasePeers(vCopy);
}

void ThreadSocketHandler()
{
    size_t nPrevNodeCount = 0;
    while (true)
        SocketHandlerPass(nPrevNodeCount);
}

bool MessageHandlerPass()
{
    const std::vector<CNode*> vCopy = ReferencePeers();
    // A sync peer outside the copy has left the table (or is about to).
    const bool fHaveSyncNode = std::find(vCopy.begin(), vCopy.end(), pnodeSync.load()) != vCopy.end();
    if (!fHaveSyncNode && !GetNodeSignals().IsImporting().value_or(false))
        StartSync(vCopy);

    // With one peer there is nothing to draw (and a draw from the system's
    // generator on every pass is not free).
    CNode* pnodeTrickle = vCopy.empty() ? nullptr : vCopy.size() == 1 ? vCopy[0] : vCopy[GetRand(vCopy.size())];

    // Start-up connects the message handlers before the threads run. Without
    // them (the threads tested alone) the received messages stay queued and
    // are no work for this thread.
    CNodeSignals& signals = GetNodeSignals();
    const bool fProcess = !signals.ProcessMessages.empty();
    const bool fSend = !signals.SendMessages.empty();
    const uint64 nSendBufferSize = SendBufferSize();

    bool fSleep = true;
    for (CNode* pnode : vCopy) {
        if (pnode->fDisconnect)
            continue;

        // Whether the socket thread, if it found the receive queue held,
        // should read again at once.
        bool fInputWanted = true;
        if (fProcess) {
            TRY_LOCK(pnode->cs_vRecvMsg, lockRecv);
            // The socket thread holds the queue only while it appends what
            // one read brought: what it appends may be a complete message,
            // so come back at once rather than wait.
            if (!lockRecv)
                fSleep = false;
            if (lockRecv) {
                if (!signals.ProcessMessages(pnode))
                    pnode->CloseSocketDisconnect();
                // A peer whose send queue is full gets no more work until it
                // drains; the socket thread may be sending right now.
                bool fSendRoom = true;
                {
                    TRY_LOCK(pnode->cs_vSend, lockSend);
                    if (lockSend)
                        fSendRoom = pnode->nSendSize < nSendBufferSize;
                }
                // Queued data requests are answered before any new message
                // is taken; while the block pacing holds them back, only
                // bytes leaving the socket can change that, and the socket
                // thread wakes this one when its queue drains.
                const bool fWork = !pnode->vRecvGetData.empty()
                                       ? !pnode->BlockAnswersPaced()
                                       : !pnode->vRecvMsg.empty() && pnode->vRecvMsg.front().complete();
                if (fSendRoom && fWork)
                    fSleep = false;
                // While complete messages are still queued, more input can
                // wait for them (the socket thread retries on its short
                // poll time-out meanwhile): waking it after every message
                // would cost a wake-up, and a failed try, per message.
                fInputWanted = pnode->vRecvMsg.empty() || !pnode->vRecvMsg.front().complete();
            }
        }
        // The socket thread left this peer's input unread while the queue
        // was held: it may read again.
        if (fInputWanted && pnode->fRecvSkipped.exchange(false))
            WakeSocketHandler();
        boost::this_thread::interruption_point();

        if (fSend) {
            TRY_LOCK(pnode->cs_vSend, lockSend);
            if (lockSend)
                signals.SendMessages(pnode, pnode == pnodeTrickle);
        }
        boost::this_thread::interruption_point();
    }

    ReleasePeers(vCopy);
    return fSleep;
}

void ThreadMessageHandler()
{
    SetThreadPriority(2);
    while (true) {
        if (MessageHandlerPass())
            WaitForMessageWork(MESSAGE_IDLE_MILLIS);
    }
}

void WakeMessageHandler()
{
    MessageWake().Notify();
}

bool WaitForMessageWork(int64 nMilliseconds)
{
    return MessageWake().Wait(nMilliseconds);
}

void WakeSocketHandler()
{
    const int hWake = SocketWakeFd();
    if (hWake < 0 || fSocketWakePending.exchange(true))
        return;
    const uint64_t nOne = 1;
    // A full counter already wakes the poll.
    if (write(hWake, &nOne, sizeof(nOne)) < 0) {
    }
}

void AddOneShot(const std::string& strDest)
{
    LOCK(cs_vOneShots);
    vOneShots.push_back(strDest);
}

void ProcessOneShot()
{
    if (semOutbound == nullptr)
        return;
    std::string strDest;
    {
        LOCK(cs_vOneShots);
        if (vOneShots.empty())
            return;
        strDest = vOneShots.front();
        vOneShots.pop_front();
    }
    // Without a free slot the destination is dropped.
    CSemaphoreGrant grant(*semOutbound, true);
    if (grant) {
        if (!OpenNetworkConnection(CAddress(), &grant, strDest.c_str(), true))
            AddOneShot(strDest);
    }
}

CAddress SelectAddressToConnect(const std::set<std::vector<unsigned char> >& setConnected, int64 nANow)
{
    const int nDefaultPort = Params().GetDefaultPort();
    for (int nTries = 0;;) {
        const CAddress addr = addrman.Select();
        // An address of a group we are connected to, or of our own, ends the
        // choice: the manager has nothing better to offer.
        if (!addr.IsValid() || setConnected.count(addr.GetGroup()) || IsLocal(addr))
            break;
        nTries++;
        if (nTries > 100)
            break;
        if (IsLimited(addr))
            continue;
        // Tried in the last 10 minutes: only when little else is on offer.
        if (nANow - addr.nLastTry < 600 && nTries < 30)
            continue;
        // Peers on other ports are taken only after the default port's.
        if (addr.GetPort() != nDefaultPort && nTries < 50)
            continue;
        return addr;
    }
    return CAddress();
}

void OpenFixedConnectionsPass(const std::vector<std::string>& vConnect, int64 nLoop)
{
    ProcessOneShot();
    for (const std::string& strAddr : vConnect) {
        OpenNetworkConnection(CAddress(), nullptr, strAddr.c_str());
        for (int64 i = 0; i < std::min(nLoop, MAX_CONNECT_PAUSES); i++)
            NetSleep(OUTBOUND_PAUSE_MILLIS);
    }
}

void OpenConnectionsPass(int64 nStart, bool& fFixedSeedsAdded)
{
    ProcessOneShot();
    NetSleep(OUTBOUND_PAUSE_MILLIS);

    // A slot not handed to a new peer is returned when the pass ends.
    CSemaphoreGrant grant(*semOutbound);
    boost::this_thread::interruption_point();

    if (addrman.size() == 0 && GetTime() - nStart > 60 && !fFixedSeedsAdded) {
        LogPrintf("Adding fixed seed nodes as DNS doesn't seem to be available.\n");
        addrman.Add(Params().FixedSeeds(), CNetAddr("127.0.0.1"));
        fFixedSeedsAdded = true;
    }

    // One outbound connection per network group.
    std::set<std::vector<unsigned char> > setConnected;
    {
        LOCK(cs_vNodes);
        for (const CNode* pnode : vNodes)
            if (!pnode->fInbound)
                setConnected.insert(pnode->addr.GetGroup());
    }

    const CAddress addrConnect = SelectAddressToConnect(setConnected, GetAdjustedTime());
    if (addrConnect.IsValid())
        OpenNetworkConnection(addrConnect, &grant);
}

void ThreadOpenConnections()
{
    std::vector<std::string> vConnect;
    if (ConnectListGiven(vConnect)) {
        for (int64 nLoop = 0;; nLoop++) {
            OpenFixedConnectionsPass(vConnect, nLoop);
            NetSleep(OUTBOUND_PAUSE_MILLIS);
        }
    }

    // The fixed seeds are added at most once in the life of the process.
    static bool fFixedSeedsAdded = false;
    const int64 nStart = GetTime();
    while (true)
        OpenConnectionsPass(nStart, fFixedSeedsAdded);
}

void OpenAddedConnectionsPass(unsigned int nPass)
{
    const std::vector<std::string> vNames = CopyAddedNodes();

    std::list<std::vector<CService> > lResolved;
    for (const std::string& strName : vNames) {
        std::vector<CService> vServices;
        if (Lookup(strName.c_str(), vServices, Params().GetDefaultPort(), fNameLookup, 0) && !vServices.empty())
            lResolved.push_back(vServices);
    }

    // A name with any of its addresses connected needs nothing.
    {
        LOCK(cs_vNodes);
        for (std::list<std::vector<CService> >::iterator it = lResolved.begin(); it != lResolved.end();) {
            bool fConnected = false;
            for (const CNode* pnode : vNodes) {
                for (const CService& service : *it)
                    if (service == static_cast<const CService&>(pnode->addr))
                        fConnected = true;
            }
            if (fConnected)
                it = lResolved.erase(it);
            else
                ++it;
        }
    }

    for (const std::vector<CService>& vServices : lResolved) {
        CSemaphoreGrant grant(*semOutbound);
        OpenNetworkConnection(CAddress(vServices[nPass % vServices.size()], NODE_NETWORK), &grant);
        NetSleep(OUTBOUND_PAUSE_MILLIS);
    }
}

void ThreadOpenAddedConnections()
{
    ReadAddedNodes();

    if (HaveNameProxy()) {
        // The proxy resolves the names.
        while (true) {
            for (const std::string& strName : CopyAddedNodes()) {
                CSemaphoreGrant grant(*semOutbound);
                OpenNetworkConnection(CAddress(), &grant, strName.c_str());
                NetSleep(OUTBOUND_PAUSE_MILLIS);
            }
            NetSleep(ADDED_PEERS_PAUSE_MILLIS);
        }
    }

    for (unsigned int nPass = 0;; nPass++) {
        OpenAddedConnectionsPass(nPass);
        NetSleep(ADDED_PEERS_PAUSE_MILLIS);
    }
}

CNode* ConnectNode(CAddress addrConnect, const char* pszDest)
{
    return Connect(addrConnect, pszDest, true);
}

bool OpenNetworkConnection(const CAddress& addrConnect, CSemaphoreGrant* grantOutbound, const char* strDest,
                           bool fOneShot)
{
    boost::this_thread::interruption_point();
    if (strDest == nullptr) {
        if (IsLocal(addrConnect) || FindNode(static_cast<const CNetAddr&>(addrConnect)) ||
            CNode::IsBanned(addrConnect) || FindNode(addrConnect.ToStringIPPort()))
            return false;
    } else if (FindNode(std::string(strDest))) {
        return false;
    }

    CNode* pnode = Connect(addrConnect, strDest, false);
    boost::this_thread::interruption_point();
    if (pnode == nullptr)
        return false;
    if (grantOutbound != nullptr)
        grantOutbound->MoveTo(pnode->grantOutbound);
    pnode->fNetworkNode = true;
    if (fOneShot)
        pnode->fOneShot = true;
    return true;
}

void DumpAddresses()
{
    const int64 nStart = GetTimeMillis();
    CAddrDB adb;
    // A failed write has been logged by the writer and kept the old file.
    if (adb.Write(addrman))
        LogPrint("net", "Flushed %d addresses to peers.dat  %dms\n", addrman.size(), GetTimeMillis() - nStart);
}

void StartNode(boost::thread_group& threadGroup)
{
    // A fresh count: the last run's StopNode posted its semaphore full.
    const int64 nMaxOutbound = std::min<int64>(MAX_OUTBOUND_CONNECTIONS, GetArg("-maxconnections", 125));
    semOutbound.reset(new CSemaphore(static_cast<int>(std::max<int64>(nMaxOutbound, 0))));

    if (fDiscover)
        Discover();

    if (!GetBoolArg("-dnsseed", true))
        LogPrintf("DNS seeding disabled\n");
    else
        threadGroup.create_thread([] { TraceThread("dnsseed", &ThreadDNSAddressSeed); });

    MapPort(GetBoolArg("-upnp", false));

    threadGroup.create_thread([] { TraceThread("net", &ThreadSocketHandler); });
    threadGroup.create_thread([] { TraceThread("addcon", &ThreadOpenAddedConnections); });
    threadGroup.create_thread([] { TraceThread("opencon", &ThreadOpenConnections); });
    threadGroup.create_thread([] { TraceThread("msghand", &ThreadMessageHandler); });
    threadGroup.create_thread([] { LoopForever("dumpaddr", &DumpAddresses, DUMP_ADDRESSES_INTERVAL); });
}

bool StopNode(bool fWritePeersFile)
{
    LogPrintf("StopNode()\n");
    MapPort(false);
    GetNodeSignals().Stopping();
    if (semOutbound != nullptr) {
        for (int i = 0; i < MAX_OUTBOUND_CONNECTIONS; i++)
            semOutbound->post();
        // The peers stay in the table until the process ends; their slots
        // go back now, so that no grant outlives the semaphore it refers to.
        LOCK(cs_vNodes);
        for (CNode* pnode : vNodes)
            pnode->grantOutbound.Release();
    }
    if (fWritePeersFile)
        DumpAddresses();
    return true;
}
