// The connection manager: listening sockets and their errors, the socket
// thread's passes (accepting, the inbound limit, banned addresses, reading,
// flood control, the time-outs, removing and freeing peers, descriptors
// above 1024), the message thread's pass (the signals, the sync and trickle
// peers, when it may sleep), outbound connections (the -connect pauses, the
// address choice, fixed seeds, one-shots, added peers cycling through their
// addresses), StopNode and the peers file, and the threads end to end on
// loopback.

#include "test_state.h"

#include "net.h"

#include "addrman.h"
#include "chainparams.h"
#include "main.h"
#include "timedata.h"
#include "ui_interface.h"
#include "util.h"
#include "version.h"

#include "chain_peers.h"
#include "fake_resolver.h"
#include "log_capture.h"
#include "socket_pair.h"
#include "test_datadir.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testutil::Bytes;

// Queues 64 pings of 2,000 bytes behind a send buffer shrunk to 4 KiB, so
// that the socket takes some and the rest waits in the peer's queue.
void FillSendQueue(CNode* pnode, SOCKET hOurs)
{
    int nSmall = 4096;
    setsockopt(hOurs, SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof(nSmall));
    for (int i = 0; i < 64; i++)
        pnode->PushMessage("ping", std::vector<unsigned char>(2000, 0x42));
    LOCK(pnode->cs_vSend);
    ASSERT_GT(pnode->nSendSize, 0u);
}

// Holds a peer's lock on a thread of its own, as another network thread
// would, from construction until Release (or destruction).
class HeldElsewhere
{
public:
    explicit HeldElsewhere(CCriticalSection& cs)
        : holder([this, &cs] {
              LOCK(cs);
              fHeld = true;
              while (!fRelease)
                  std::this_thread::yield();
          })
    {
        while (!fHeld)
            std::this_thread::yield();
    }
    ~HeldElsewhere() { Release(); }
    void Release()
    {
        fRelease = true;
        if (holder.joinable())
            holder.join();
    }

private:
    std::atomic<bool> fHeld{false}, fRelease{false};
    std::thread holder;
};

CAddress Address(const std::string& strIp, unsigned short port)
{
    return CAddress(CService(CNetAddr(strIp), port));
}

// A framed message with an empty payload.
Bytes Header(const char* pszCommand, unsigned int nSize = 0)
{
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << CMessageHeader(pszCommand, nSize);
    return Bytes(ss.begin(), ss.end());
}

bool SendAll(SOCKET h, const Bytes& data)
{
    return send(h, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Whether the far end of h has been closed (reads end of file); waits up to
// a second for it.
bool ClosedByPeer(SOCKET h)
{
    struct timeval tv = {1, 0};
    setsockopt(h, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[256];
    ssize_t n;
    while ((n = recv(h, buf, sizeof(buf), 0)) > 0) {
    }
    return n == 0;
}

using testutil::SocketPair;

// The port a bound socket listens on.
unsigned short LocalPort(SOCKET h)
{
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    getsockname(h, reinterpret_cast<struct sockaddr*>(&sin), &len);
    return ntohs(sin.sin_port);
}

SOCKET ConnectTo(unsigned short port)
{
    SOCKET h = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(h, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) != 0) {
        close(h);
        return INVALID_SOCKET;
    }
    return h;
}

// Pauses recorded instead of slept; each is still an interruption point.
std::vector<int64> vSleeps;
void RecordSleep(int64 nMilliseconds)
{
    vSleeps.push_back(nMilliseconds);
    boost::this_thread::interruption_point();
}

// Connection attempts, recorded (socket_pair.h).
using testutil::fConnectProxyFails;
using testutil::fConnectSucceeds;
using testutil::RecordConnect;
using testutil::vConnects;
using testutil::vFarEnds;

// Puts the process-wide state of the network side back as it was: options,
// log switches, the peer tables (peers are deleted), listening sockets,
// the outbound semaphore, the one-shot and added-peer lists, the address
// manager, the seams and the clock.
class NetConnTest : public ::testing::Test
{
protected:
    std::unique_ptr<testutil::CStateGuard> state;
    // The chain state the network reads (height, import), as start-up
    // connects it; gone before the state guard checks.
    std::unique_ptr<testutil::CChainPeersGuard> peers;

    void SetUp() override
    {
        state.reset(new testutil::CStateGuard);
        peers.reset(new testutil::CChainPeersGuard);
        fDebug = true;
        mapMultiArgs["-debug"] = {""};
        fPrintToConsole = false;
        fPrintToDebugLog = false;
        testutil::ResetNetState();
        addrman.Clear();
        vSleeps.clear();
        vConnects.clear();
        fConnectSucceeds = false;
        fConnectProxyFails = false;
        testutil::FakeNames().Clear();
        SetNetSleepFunction(&RecordSleep);
        SetNetConnectFunction(&RecordConnect);
    }

    void TearDown() override
    {
        FreeNetwork();
        {
            LOCK(cs_vOneShots);
            vOneShots.clear();
        }
        {
            LOCK(cs_vAddedNodes);
            vAddedNodes.clear();
        }
        for (SOCKET& h : vFarEnds)
            CloseSocket(h);
        vFarEnds.clear();
        SetNetSleepFunction(nullptr);
        SetNetConnectFunction(nullptr);
        SetAddrInfoFunctions(nullptr, nullptr);
        ClearProxies();
        addrman.Clear();
        testutil::ResetNetState();
        {
            LOCK(CNode::cs_setBanned);
            CNode::setBanned.clear();
        }
        ResetTimeData();
        state.reset();
    }

    // Deletes every peer of the table and of the disconnected list.
    // Frees what the network side made: the peers, the listening sockets
    // and the outbound slots. A guard would only forget them.
    static void FreeNetwork()
    {
        DropAllPeers();
        for (SOCKET& h : vhListenSocket)
            CloseSocket(h);
        vhListenSocket.clear();
        semOutbound.reset();
    }

    static void DropAllPeers()
    {
        std::vector<CNode*> vPeers;
        {
            LOCK(cs_vNodes);
            vPeers.swap(vNodes);
        }
        vPeers.insert(vPeers.end(), vNodesDisconnected.begin(), vNodesDisconnected.end());
        vNodesDisconnected.clear();
        for (CNode* pnode : vPeers)
            delete pnode;
    }

    // A peer on `socket` in the table, with the table's reference.
    static CNode* AddPeer(SOCKET hSocket, const CAddress& addr, bool fInbound)
    {
        CNode* pnode = new CNode(hSocket, addr, "", fInbound);
        pnode->AddRef();
        LOCK(cs_vNodes);
        vNodes.push_back(pnode);
        return pnode;
    }

    static size_t PeerCount()
    {
        LOCK(cs_vNodes);
        return vNodes.size();
    }

    // Socket passes until pred holds (at most 100); whether it did.
    static bool PassUntil(const std::function<bool()>& pred)
    {
        size_t nPrev = 0;
        for (int i = 0; i < 100; i++) {
            if (pred())
                return true;
            SocketHandlerPass(nPrev);
        }
        return pred();
    }

    static void Passes(int n)
    {
        size_t nPrev = 0;
        for (int i = 0; i < n; i++)
            SocketHandlerPass(nPrev);
    }

    static SOCKET Listen()
    {
        std::string strError;
        EXPECT_TRUE(BindListenPort(CService("127.0.0.1", 0), strError)) << strError;
        return vhListenSocket.empty() ? INVALID_SOCKET : vhListenSocket.back();
    }
};

} // namespace

// ---- listening --------------------------------------------------------------

TEST_F(NetConnTest, BindListenPortReportsEachFailure)
{
    testutil::CLogCapture capture;
    std::string strError;
    ASSERT_TRUE(BindListenPort(CService("127.0.0.1", 0), strError));
    EXPECT_EQ(strError, "");
    const unsigned short port = LocalPort(vhListenSocket.back());
    // Loopback is not routable: not recorded as ours.
    EXPECT_TRUE(mapLocalHost.empty());

    // The same port again.
    const CService addrTaken("127.0.0.1", port);
    EXPECT_FALSE(BindListenPort(addrTaken, strError));
    EXPECT_EQ(strError, strprintf("Unable to bind to 127.0.0.1:%u on this computer. Kovrel is probably already running.", port));

    // An address this host does not have.
    EXPECT_FALSE(BindListenPort(CService("192.0.2.1", 0), strError));
    EXPECT_EQ(strError, "Unable to bind to 192.0.2.1:0 on this computer (bind returned error 99, Cannot assign requested address)");

    // A Tor address has no socket form.
    CNetAddr onion;
    ASSERT_TRUE(onion.SetSpecial("5wyqrzbvrdsumnok.onion"));
    EXPECT_FALSE(BindListenPort(CService(onion, 5556), strError));
    EXPECT_EQ(strError, "Error: bind address family for 5wyqrzbvrdsumnok.onion:5556 not supported");

    EXPECT_EQ(vhListenSocket.size(), 1u);
    const std::string log = capture.Finish();
    EXPECT_NE(log.find(strprintf("Bound to 127.0.0.1:0\n")), std::string::npos) << log;
    EXPECT_NE(log.find("probably already running.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("not supported\n"), std::string::npos) << log;
}

TEST_F(NetConnTest, AnIPv6SocketLeavesTheIPv4PortFree)
{
    std::string strError;
    if (!BindListenPort(CService("::1", 0), strError))
        GTEST_SKIP() << "no IPv6 loopback: " << strError;
    const unsigned short port = LocalPort(vhListenSocket.back());
    EXPECT_TRUE(BindListenPort(CService("127.0.0.1", port), strError)) << strError;
}

// ---- socket thread ------------------------------------------------------------

TEST_F(NetConnTest, InboundConnectionsUpToTheLimit)
{
    testutil::CLogCapture capture;
    const unsigned short port = LocalPort(Listen());
    // 18 - 16 outbound slots: two inbound peers.
    mapArgs["-maxconnections"] = "18";

    std::vector<SOCKET> vClients;
    for (int i = 0; i < 3; i++) {
        vClients.push_back(ConnectTo(port));
        ASSERT_NE(vClients.back(), INVALID_SOCKET);
    }
    // One connection is accepted per pass, in the order they came.
    Passes(4);
    // The third is closed at once, without a log line.
    EXPECT_TRUE(ClosedByPeer(vClients[2]));
    EXPECT_EQ(PeerCount(), 2u);
    {
        LOCK(cs_vNodes);
        for (CNode* pnode : vNodes) {
            EXPECT_TRUE(pnode->fInbound);
            EXPECT_EQ(pnode->GetRefCount(), 1); // the table's
            EXPECT_EQ(pnode->addr.ToStringIP(), "127.0.0.1");
        }
    }
    const std::string log = capture.Finish();
    size_t nAccepted = 0;
    for (size_t pos = 0; (pos = log.find("accepted connection 127.0.0.1:", pos)) != std::string::npos; pos++)
        nAccepted++;
    EXPECT_EQ(nAccepted, 2u) << log;
    for (SOCKET& h : vClients)
        CloseSocket(h);
}

// The inbound peers the descriptor limit leaves room for bound them below
// -maxconnections; the lower of the two decides. Three peers come each time.
TEST_F(NetConnTest, InboundPeersStayWithinTheDescriptorCap)
{
    struct Case {
        const char* pszMaxConnections;
        int nCap;
        size_t nAccepted;
    };
    const Case cases[] = {{"125", 2, 2}, {"125", 0, 0}, {"125", 3, 3}, {"18", 5, 2}};
    const unsigned short port = LocalPort(Listen());
    for (const Case& c : cases) {
        mapArgs["-maxconnections"] = c.pszMaxConnections;
        SetMaxInboundPeers(c.nCap);
        std::vector<SOCKET> vClients;
        for (int i = 0; i < 3; i++) {
            vClients.push_back(ConnectTo(port));
            ASSERT_NE(vClients.back(), INVALID_SOCKET);
        }
        Passes(4);
        for (size_t i = c.nAccepted; i < vClients.size(); i++)
            EXPECT_TRUE(ClosedByPeer(vClients[i])) << c.pszMaxConnections << " cap " << c.nCap;
        EXPECT_EQ(PeerCount(), c.nAccepted) << c.pszMaxConnections << " cap " << c.nCap;
        for (SOCKET& h : vClients)
            CloseSocket(h);
        // The peers go once their sockets are found closed.
        ASSERT_TRUE(PassUntil([] { return PeerCount() == 0; }));
    }
}

TEST_F(NetConnTest, FewerConnectionsThanOutboundSlotsRefuseEveryInboundPeer)
{
    const unsigned short port = LocalPort(Listen());
    mapArgs["-maxconnections"] = "8";
    SOCKET h = ConnectTo(port);
    Passes(2);
    EXPECT_TRUE(ClosedByPeer(h));
    EXPECT_EQ(PeerCount(), 0u);
    CloseSocket(h);
}

TEST_F(NetConnTest, BannedAddressIsDroppedAtOnce)
{
    const unsigned short port = LocalPort(Listen());
    {
        LOCK(CNode::cs_setBanned);
        CNode::setBanned[CNetAddr("127.0.0.1")] = GetTime() + 3600;
    }
    testutil::CLogCapture capture;
    SOCKET h = ConnectTo(port);
    Passes(2);
    EXPECT_TRUE(ClosedByPeer(h));
    EXPECT_EQ(PeerCount(), 0u);
    const std::string log = capture.Finish();
    EXPECT_NE(log.find("connection from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(" dropped (banned)\n"), std::string::npos) << log;
    CloseSocket(h);
}

TEST_F(NetConnTest, ReceivedBytesAreQueuedAndCounted)
{
    SetMockTime(1700000000);
    SocketPair pair;
    CNode* pnode = AddPeer(pair.ours, CAddress(), true);
    const uint64 nTotalBefore = CNode::GetTotalBytesRecv();
    const Bytes msg = Header("verack");
    ASSERT_TRUE(SendAll(pair.theirs, msg));
    ASSERT_TRUE(PassUntil([&] { return pnode->nRecvBytes == msg.size(); }));
    {
        LOCK(pnode->cs_vRecvMsg);
        ASSERT_EQ(pnode->vRecvMsg.size(), 1u);
        EXPECT_TRUE(pnode->vRecvMsg.front().complete());
        EXPECT_EQ(pnode->vRecvMsg.front().hdr.GetCommand(), "verack");
    }
    EXPECT_EQ(pnode->nLastRecv, 1700000000);
    EXPECT_EQ(CNode::GetTotalBytesRecv() - nTotalBefore, msg.size());
    EXPECT_FALSE(pnode->fDisconnect);
}

TEST_F(NetConnTest, QueuedOutputIsSentWhenTheSocketTakesIt)
{
    SocketPair pair;
    CNode* pnode = AddPeer(pair.ours, CAddress(), true);
    // Fill the socket until it takes no more, so that the rest waits.
    ASSERT_NO_FATAL_FAILURE(FillSendQueue(pnode, pair.ours));
    size_t nReceived = 0;
    const size_t nExpected = 64 * (24 + 3 + 2000);
    ASSERT_TRUE(PassUntil([&] {
        char buf[65536];
        ssize_t n;
        while ((n = recv(pair.theirs, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            nReceived += n;
        LOCK(pnode->cs_vSend);
        return pnode->nSendSize == 0;
    }));
    char buf[65536];
    ssize_t n;
    while ((n = recv(pair.theirs, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        nReceived += n;
    EXPECT_EQ(nReceived, nExpected);
}

TEST_F(NetConnTest, ReceiveFloodDisconnects)
{
    mapArgs["-maxreceivebuffer"] = "1"; // 1000 bytes
    SocketPair pair;
    CNode* pnode = AddPeer(pair.ours, CAddress(), true);
    pnode->AddRef(); // kept to look at the peer after it left the table
    testutil::CLogCapture capture;
    // One large message that nobody takes off the queue: its buffer is
    // sized for the announced 100,000 bytes once its first bytes arrive.
    Bytes data = Header("block", 100000);
    data.resize(data.size() + 5000, 0);
    ASSERT_TRUE(SendAll(pair.theirs, data));
    ASSERT_TRUE(PassUntil([&] { return pnode->nRecvBytes == data.size(); }));
    EXPECT_FALSE(pnode->fDisconnect);
    // The queue is measured when the peer has more to read.
    ASSERT_TRUE(SendAll(pair.theirs, Bytes(10, 0)));
    ASSERT_TRUE(PassUntil([&] { return pnode->fDisconnect; }));
    EXPECT_EQ(pnode->nRecvBytes, data.size());
    const std::string log = capture.Finish();
    EXPECT_NE(log.find("socket recv flood control disconnect (100024 bytes)\n"), std::string::npos) << log;
    EXPECT_EQ(pnode->hSocket, INVALID_SOCKET);
    LOCK(cs_vNodes);
    pnode->Release();
}

TEST_F(NetConnTest, FramingErrorAndClosedSocketDisconnect)
{
    SocketPair bad, closing;
    CNode* pnodeBad = AddPeer(bad.ours, CAddress(), true);
    CNode* pnodeClosing = AddPeer(closing.ours, CAddress(), true);
    pnodeBad->AddRef();
    pnodeClosing->AddRef();
    testutil::CLogCapture capture;
    ASSERT_TRUE(SendAll(bad.theirs, Header("block", MAX_SIZE + 1)));
    CloseSocket(closing.theirs);
    ASSERT_TRUE(PassUntil([&] { return pnodeBad->fDisconnect && pnodeClosing->fDisconnect; }));
    const std::string log = capture.Finish();
    EXPECT_NE(log.find("socket closed\n"), std::string::npos) << log;
    EXPECT_EQ(pnodeBad->hSocket, INVALID_SOCKET);
    LOCK(cs_vNodes);
    pnodeBad->Release();
    pnodeClosing->Release();
}

TEST_F(NetConnTest, TimeOuts)
{
    const int64 nNow = 1700000000;
    struct Case {
        const char* name;
        bool fInbound;
        int64 nConnectedAgo, nRecvAgo, nSendAgo; // -1: never
        int nVersion;
        int64 nPingAgeSeconds; // 0: no ping in flight
        const char* expected;  // null: stays
    } cases[] = {
        {"young peer", false, 60, -1, -1, 0, 0, nullptr},
        {"silent outbound", false, 61, -1, 0, 0, 0, "socket no message in first 60 seconds, 0 1\n"},
        {"silent inbound", true, 61, -1, -1, 0, 0, "socket no message in first 60 seconds, 0 0\n"},
        {"nothing sent", true, 61, 0, -1, 0, 0, "socket no message in first 60 seconds, 1 0\n"},
        {"send stalls", true, 5000, 0, 1201, 60012, 0, "socket sending timeout: 1201s\n"},
        {"send at the limit", true, 5000, 0, 1200, 60012, 0, nullptr},
        {"pong peer silent", true, 5000, 1201, 0, 60001, 0, "socket receive timeout: 1201s\n"},
        {"old peer silent 20 minutes", true, 9000, 1201, 0, 60000, 0, nullptr},
        {"old peer silent 90 minutes", true, 9000, 5401, 0, 60000, 0, "socket receive timeout: 5401s\n"},
        {"ping unanswered", true, 5000, 0, 0, 60012, 1201, "ping timeout: "},
        {"ping in time", true, 5000, 0, 0, 60012, 1100, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetMockTime(nNow - c.nConnectedAgo);
        SocketPair pair;
        CNode* pnode = AddPeer(pair.ours, CAddress(), c.fInbound);
        pnode->AddRef();
        pnode->nTimeConnected = nNow - c.nConnectedAgo;
        pnode->nLastRecv = c.nRecvAgo < 0 ? 0 : nNow - c.nRecvAgo;
        pnode->nLastSend = c.nSendAgo < 0 ? 0 : nNow - c.nSendAgo;
        pnode->nVersion = c.nVersion;
        if (c.nPingAgeSeconds > 0) {
            pnode->nPingNonceSent = 42;
            pnode->nPingUsecStart = GetTimeMicros() - c.nPingAgeSeconds * 1000000;
        }
        SetMockTime(nNow);
        testutil::CLogCapture capture;
        size_t nPrev = 0;
        SocketHandlerPass(nPrev);
        const std::string log = capture.Finish();
        EXPECT_EQ(pnode->fDisconnect, c.expected != nullptr) << log;
        if (c.expected != nullptr) {
            EXPECT_NE(log.find(c.expected), std::string::npos) << log;
        }
        // Marked only: the peer leaves the table at the next pass.
        EXPECT_EQ(PeerCount(), 1u);
        pnode->fDisconnect = true;
        SocketHandlerPass(nPrev);
        EXPECT_EQ(PeerCount(), 0u);
        {
            LOCK(cs_vNodes);
            pnode->Release();
        }
        SocketHandlerPass(nPrev);
        EXPECT_TRUE(vNodesDisconnected.empty());
    }
}

TEST_F(NetConnTest, PeerIsFreedOnlyOnceUnreferencedAndUnlocked)
{
    SocketPair pair;
    CNode* pnode = AddPeer(pair.ours, CAddress(), true);
    // A pass of another thread still holds it.
    {
        LOCK(cs_vNodes);
        pnode->AddRef();
    }
    pnode->fDisconnect = true;
    size_t nPrev = 0;
    SocketHandlerPass(nPrev);
    EXPECT_EQ(PeerCount(), 0u);
    EXPECT_EQ(pnode->GetRefCount(), 1); // the table's reference went back
    ASSERT_EQ(vNodesDisconnected.size(), 1u);
    SocketHandlerPass(nPrev);
    ASSERT_EQ(vNodesDisconnected.size(), 1u);

    {
        LOCK(cs_vNodes);
        pnode->Release();
    }
    // Another thread holds its inventory lock: it waits.
    HeldElsewhere held(pnode->cs_inventory);
    SocketHandlerPass(nPrev);
    EXPECT_EQ(vNodesDisconnected.size(), 1u);
    held.Release();
    SocketHandlerPass(nPrev);
    EXPECT_TRUE(vNodesDisconnected.empty());
}

TEST_F(NetConnTest, EveryPeerLeavingTheTableIsFreed)
{
    // A peer opened directly (as the RPC layer does for a one-shot), not
    // through the outbound threads: it is no fNetworkNode, yet the table
    // holds a reference on it, which must go back when it leaves.
    fConnectSucceeds = true;
    CNode* pnode = ConnectNode(Address("1.2.3.4", 5556), nullptr);
    ASSERT_NE(pnode, nullptr);
    EXPECT_FALSE(pnode->fNetworkNode);
    EXPECT_FALSE(pnode->fInbound);
    EXPECT_EQ(pnode->GetRefCount(), 1);
    pnode->fOneShot = true;
    pnode->fDisconnect = true;
    size_t nPrev = 0;
    SocketHandlerPass(nPrev);
    SocketHandlerPass(nPrev);
    EXPECT_EQ(PeerCount(), 0u);
    EXPECT_TRUE(vNodesDisconnected.empty());
}

TEST_F(NetConnTest, ConnectionCountIsNotifiedWhenItChanges)
{
    std::vector<int> vCounts;
    boost::signals2::scoped_connection conn =
        uiInterface.NotifyNumConnectionsChanged.connect([&](int n) { vCounts.push_back(n); });
    SocketPair a, b;
    size_t nPrev = 0;
    SocketHandlerPass(nPrev);
    AddPeer(a.ours, CAddress(), true);
    SocketHandlerPass(nPrev);
    SocketHandlerPass(nPrev);
    CNode* pnodeB = AddPeer(b.ours, CAddress(), true);
    SocketHandlerPass(nPrev);
    pnodeB->fDisconnect = true;
    SocketHandlerPass(nPrev);
    EXPECT_EQ(vCounts, std::vector<int>({1, 2, 1}));
}

TEST_F(NetConnTest, DescriptorsAbove1024AreServed)
{
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_cur <= 1500)
        GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
    SocketPair pair;
    const SOCKET hHigh = fcntl(pair.ours, F_DUPFD, 1400);
    ASSERT_GE(hHigh, 1400);
    close(pair.ours);
    CNode* pnode = AddPeer(hHigh, CAddress(), true);
    const Bytes msg = Header("verack");
    ASSERT_TRUE(SendAll(pair.theirs, msg));
    ASSERT_TRUE(PassUntil([&] { return pnode->nRecvBytes == msg.size(); }));
}

// ---- message thread -----------------------------------------------------------

namespace {

// Handlers that record what the message thread hands them.
struct RecordingHandlers {
    std::vector<CNode*> vProcessed;
    std::vector<std::pair<CNode*, bool> > vSent;
    std::set<CNode*> setRefuse; // ProcessMessages answers false
    boost::signals2::scoped_connection process, send;
    RecordingHandlers()
    {
        process = GetNodeSignals().ProcessMessages.connect([this](CNode* pnode) {
            vProcessed.push_back(pnode);
            return !setRefuse.count(pnode);
        });
        send = GetNodeSignals().SendMessages.connect([this](CNode* pnode, bool fTrickle) {
            vSent.push_back(std::make_pair(pnode, fTrickle));
            return true;
        });
    }
};

} // namespace

TEST_F(NetConnTest, MessagePassHandsEveryPeerToTheSignals)
{
    SocketPair a, b, c;
    CNode* pnodeA = AddPeer(a.ours, CAddress(), true);
    CNode* pnodeB = AddPeer(b.ours, CAddress(), true);
    CNode* pnodeC = AddPeer(c.ours, CAddress(), true);
    pnodeC->fDisconnect = true;
    RecordingHandlers handlers;
    handlers.setRefuse.insert(pnodeB);

    EXPECT_TRUE(MessageHandlerPass());
    EXPECT_EQ(handlers.vProcessed, std::vector<CNode*>({pnodeA, pnodeB}));
    ASSERT_EQ(handlers.vSent.size(), 2u);
    EXPECT_EQ(handlers.vSent[0].first, pnodeA);
    EXPECT_EQ(handlers.vSent[1].first, pnodeB);
    EXPECT_TRUE(pnodeB->fDisconnect);
    EXPECT_FALSE(pnodeA->fDisconnect);
    // The pass's references are gone again.
    EXPECT_EQ(pnodeA->GetRefCount(), 1);

    // The trickle peer is one of the copy, drawn each pass.
    std::map<CNode*, int> mapTrickle;
    handlers.setRefuse.clear();
    pnodeB->fDisconnect = false;
    for (int i = 0; i < 200; i++) {
        handlers.vSent.clear();
        MessageHandlerPass();
        int nTrickle = 0;
        for (const auto& sent : handlers.vSent)
            if (sent.second) {
                nTrickle++;
                mapTrickle[sent.first]++;
            }
        EXPECT_LE(nTrickle, 1);
    }
    EXPECT_GT(mapTrickle[pnodeA], 0);
    EXPECT_GT(mapTrickle[pnodeB], 0);
}

TEST_F(NetConnTest, MessagePassSleepsOnlyWithoutWork)
{
    SocketPair a;
    CNode* pnode = AddPeer(a.ours, CAddress(), true);
    {
        LOCK(pnode->cs_vRecvMsg);
        const Bytes msg = Header("verack");
        ASSERT_TRUE(pnode->ReceiveMsgBytes(reinterpret_cast<const char*>(msg.data()), msg.size()));
    }
    // Without handlers nothing is taken off the queue, and that is no work.
    EXPECT_TRUE(MessageHandlerPass());

    RecordingHandlers handlers;
    // A complete message is left: more work.
    EXPECT_FALSE(MessageHandlerPass());
    // ... unless the peer's send queue is full.
    mapArgs["-maxsendbuffer"] = "0";
    EXPECT_TRUE(MessageHandlerPass());
    mapArgs.erase("-maxsendbuffer");
    {
        LOCK(pnode->cs_vRecvMsg);
        pnode->vRecvMsg.clear();
    }
    EXPECT_TRUE(MessageHandlerPass());
    pnode->vRecvGetData.push_back(CInv(MSG_TX, uint256(1)));
    EXPECT_FALSE(MessageHandlerPass());

    // A request queue held back by the block pacing is no work: only bytes
    // leaving the socket release it. Nor is a complete message behind it,
    // as requests are answered first.
    pnode->nBlocksRequested = 10;
    pnode->nSendBytes = 10 * SENT_BYTES_PER_BLOCK_REQUEST - 1;
    EXPECT_TRUE(MessageHandlerPass());
    {
        LOCK(pnode->cs_vRecvMsg);
        const Bytes msg = Header("verack");
        ASSERT_TRUE(pnode->ReceiveMsgBytes(reinterpret_cast<const char*>(msg.data()), msg.size()));
    }
    EXPECT_TRUE(MessageHandlerPass());
    pnode->nSendBytes = 10 * SENT_BYTES_PER_BLOCK_REQUEST;
    EXPECT_FALSE(MessageHandlerPass());
}

TEST_F(NetConnTest, BlockAnswerPacing)
{
    struct Case {
        uint64 nBlocksRequested, nSendBytes;
        bool fPaced;
    };
    const Case cases[] = {
        {0, 0, false},
        {1, SENT_BYTES_PER_BLOCK_REQUEST - 1, true},
        {1, SENT_BYTES_PER_BLOCK_REQUEST, false},
        {50000, 50000 * SENT_BYTES_PER_BLOCK_REQUEST - 1, true},
        {50000, 50000 * SENT_BYTES_PER_BLOCK_REQUEST + 1, false},
    };
    CNode node(INVALID_SOCKET, CAddress(), "", true);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nBlocksRequested << " " << c.nSendBytes);
        node.nBlocksRequested = c.nBlocksRequested;
        node.nSendBytes = c.nSendBytes;
        EXPECT_EQ(node.BlockAnswersPaced(), c.fPaced);
    }
}

TEST_F(NetConnTest, ABusyReceiveQueueIsNoReasonToWait)
{
    SocketPair a;
    CNode* pnode = AddPeer(a.ours, CAddress(), true);
    RecordingHandlers handlers;
    EXPECT_TRUE(MessageHandlerPass());

    // The socket thread holds the queue while it appends a read: what it
    // appends may complete a message, so the message thread comes back at
    // once.
    HeldElsewhere held(pnode->cs_vRecvMsg);
    EXPECT_FALSE(MessageHandlerPass());
    held.Release();
    EXPECT_TRUE(MessageHandlerPass());
}

TEST_F(NetConnTest, InputHeldBackByABusyQueueIsReadOnceItIsFree)
{
    SocketPair pair;
    CNode* pnode = AddPeer(pair.ours, CAddress(), true);
    const Bytes msg = Header("verack");
    ASSERT_TRUE(SendAll(pair.theirs, msg));

    for (bool fMessagePass : {false, true}) {
        SCOPED_TRACE(fMessagePass);
        // The message thread holds the receive queue: nothing is read, and
        // the peer is marked.
        HeldElsewhere held(pnode->cs_vRecvMsg);
        Passes(3);
        EXPECT_TRUE(pnode->fRecvSkipped);
        EXPECT_EQ(pnode->nRecvBytes, fMessagePass ? msg.size() : 0u);
        held.Release();
        // Left by the message thread (which clears the mark) or not, the
        // queue is read again.
        if (fMessagePass) {
            MessageHandlerPass();
            EXPECT_FALSE(pnode->fRecvSkipped);
        }
        WaitForMessageWork(0);
        const uint64 nExpected = (fMessagePass ? 2 : 1) * msg.size();
        ASSERT_TRUE(PassUntil([&] { return pnode->nRecvBytes == nExpected; }));
        EXPECT_FALSE(pnode->fRecvSkipped);
        EXPECT_TRUE(WaitForMessageWork(0));
        ASSERT_TRUE(SendAll(pair.theirs, msg));
    }
}

TEST_F(NetConnTest, InputIsReadWhileAnotherThreadBuildsAMessage)
{
    // A thread assembling a message for the peer holds its send lock (the
    // message thread through a whole send pass): the peer's input is still
    // watched and read, not left for a later poll.
    SocketPair pair;
    CNode* pnode = AddPeer(pair.ours, CAddress(), true);
    const Bytes msg = Header("verack");
    ASSERT_TRUE(SendAll(pair.theirs, msg));
    HeldElsewhere held(pnode->cs_vSend);
    ASSERT_TRUE(PassUntil([&] { return pnode->nRecvBytes == msg.size(); }));
    held.Release();
    LOCK(pnode->cs_vRecvMsg);
    ASSERT_EQ(pnode->vRecvMsg.size(), 1u);
    EXPECT_TRUE(pnode->vRecvMsg.front().complete());
}

TEST_F(NetConnTest, SkippedInputIsAskedForOnceNoCompleteMessageIsLeft)
{
    SocketPair a;
    CNode* pnode = AddPeer(a.ours, CAddress(), true);
    {
        LOCK(pnode->cs_vRecvMsg);
        const Bytes msg = Header("verack");
        for (int i = 0; i < 2; i++)
            ASSERT_TRUE(pnode->ReceiveMsgBytes(reinterpret_cast<const char*>(msg.data()), msg.size()));
    }
    // Handles one message per call, as the message layer does.
    boost::signals2::scoped_connection process = GetNodeSignals().ProcessMessages.connect([](CNode* pfrom) {
        AssertLockHeld(pfrom->cs_vRecvMsg);
        if (!pfrom->vRecvMsg.empty())
            pfrom->vRecvMsg.pop_front();
        return true;
    });
    WaitForMessageWork(0);
    // The socket thread found the queue held. While a complete message is
    // left, its read can wait: the mark stays, nobody is woken.
    pnode->fRecvSkipped = true;
    EXPECT_FALSE(MessageHandlerPass());
    EXPECT_TRUE(pnode->fRecvSkipped);
    // The last one handled: the socket thread is asked to read at once.
    EXPECT_TRUE(MessageHandlerPass());
    EXPECT_FALSE(pnode->fRecvSkipped);
}

TEST_F(NetConnTest, MessageThreadWakeUps)
{
    WaitForMessageWork(0); // whatever earlier tests left

    // Without a wake-up the wait ends by its time-out.
    EXPECT_FALSE(WaitForMessageWork(0));
    EXPECT_FALSE(WaitForMessageWork(1));
    // A wake-up given while nobody waits is kept for the next wait; several
    // collapse into one.
    WakeMessageHandler();
    WakeMessageHandler();
    EXPECT_TRUE(WaitForMessageWork(0));
    EXPECT_FALSE(WaitForMessageWork(0));
    // One from another thread ends a long wait (before or while it waits).
    std::thread waker([] { WakeMessageHandler(); });
    EXPECT_TRUE(WaitForMessageWork(600 * 1000));
    waker.join();

    // The wait is a thread interruption point.
    boost::thread waiter([] { WaitForMessageWork(600 * 1000); });
    waiter.interrupt();
    waiter.join();
}

TEST_F(NetConnTest, SocketThreadWakesTheMessageThread)
{
    SocketPair pair;
    CNode* pnode = AddPeer(pair.ours, CAddress(), true);
    WaitForMessageWork(0);

    // Bytes that complete no message are no reason to wake it.
    const Bytes msg = Header("verack");
    ASSERT_TRUE(SendAll(pair.theirs, Bytes(msg.begin(), msg.begin() + 10)));
    ASSERT_TRUE(PassUntil([&] { return pnode->nRecvBytes == 10; }));
    EXPECT_FALSE(WaitForMessageWork(0));
    // The rest completes one.
    ASSERT_TRUE(SendAll(pair.theirs, Bytes(msg.begin() + 10, msg.end())));
    ASSERT_TRUE(PassUntil([&] { return pnode->nRecvBytes == msg.size(); }));
    EXPECT_TRUE(WaitForMessageWork(0));

    // A send queue the socket thread empties wakes it too.
    ASSERT_NO_FATAL_FAILURE(FillSendQueue(pnode, pair.ours));
    EXPECT_FALSE(WaitForMessageWork(0));
    ASSERT_TRUE(PassUntil([&] {
        char buf[65536];
        while (recv(pair.theirs, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
        LOCK(pnode->cs_vSend);
        return pnode->nSendSize == 0;
    }));
    EXPECT_TRUE(WaitForMessageWork(0));
}

TEST_F(NetConnTest, SyncPeerChoice)
{
    nBestHeight = 1000;
    std::vector<SocketPair> pairs(6);
    std::vector<CNode*> v;
    for (SocketPair& pair : pairs) {
        CNode* pnode = AddPeer(pair.ours, CAddress(), true);
        pnode->fSuccessfullyConnected = true;
        pnode->nStartingHeight = 2000;
        pnode->nVersion = PROTOCOL_VERSION;
        pnode->nLastRecv = 100;
        v.push_back(pnode);
    }
    v[0]->fClient = true;
    v[0]->nLastRecv = 500;
    v[1]->fOneShot = true;
    v[1]->nLastRecv = 500;
    v[2]->nStartingHeight = 856; // 144 behind
    v[2]->nLastRecv = 500;
    v[3]->nVersion = NOBLKS_VERSION_START;
    v[3]->nLastRecv = 500;
    v[4]->nLastRecv = 200; // the best of the rest
    v[5]->nVersion = NOBLKS_VERSION_END;
    v[5]->nLastRecv = 200; // as good, but later in the table

    fImporting = true;
    MessageHandlerPass();
    EXPECT_EQ(pnodeSync.load(), nullptr);
    fImporting = false;

    MessageHandlerPass();
    EXPECT_EQ(pnodeSync.load(), v[4]);
    EXPECT_TRUE(v[4]->fStartSync);
    EXPECT_FALSE(v[5]->fStartSync);

    // Kept while it stays in the table.
    v[5]->nLastRecv = 900;
    MessageHandlerPass();
    EXPECT_EQ(pnodeSync.load(), v[4]);

    // Closing it clears it; the next pass chooses again.
    v[4]->CloseSocketDisconnect();
    MessageHandlerPass();
    EXPECT_EQ(pnodeSync.load(), v[5]);

    // A peer not yet through its handshake is never chosen.
    v[5]->CloseSocketDisconnect();
    v[2]->nStartingHeight = 857;
    v[2]->fSuccessfullyConnected = false;
    MessageHandlerPass();
    EXPECT_EQ(pnodeSync.load(), nullptr);
}

// ---- outbound connections -------------------------------------------------------

TEST_F(NetConnTest, ConnectListPausesGrowWithThePasses)
{
    const std::vector<std::string> vConnect = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    semOutbound.reset(new CSemaphore(16));
    for (int64 nLoop : {0, 1, 10, 11}) {
        SCOPED_TRACE(nLoop);
        vSleeps.clear();
        vConnects.clear();
        OpenFixedConnectionsPass(vConnect, nLoop);
        EXPECT_EQ(vConnects, vConnect);
        EXPECT_EQ(vSleeps, std::vector<int64>(3 * std::min<int64>(nLoop, 10), 500));
    }

    // A destination connected under its name is skipped.
    fConnectSucceeds = true;
    OpenFixedConnectionsPass({"10.0.0.1"}, 0);
    vConnects.clear();
    OpenFixedConnectionsPass({"10.0.0.1", "10.0.0.2"}, 0);
    EXPECT_EQ(vConnects, std::vector<std::string>({"10.0.0.2"}));
    CNode* pnode = FindNode(std::string("10.0.0.1"));
    ASSERT_NE(pnode, nullptr);
    EXPECT_TRUE(pnode->fNetworkNode);
    EXPECT_FALSE(pnode->fOneShot);
}

TEST_F(NetConnTest, ConnectNodeAndOpenNetworkConnection)
{
    SetMockTime(1700000000);
    const CAddress addr = Address("1.2.3.4", 5556);
    ASSERT_TRUE(addrman.Add(addr, CNetAddr("5.6.7.8")));
    semOutbound.reset(new CSemaphore(1));

    // A failure is recorded as an attempt, unless the proxy failed.
    fConnectProxyFails = true;
    EXPECT_EQ(ConnectNode(addr, nullptr), nullptr);
    EXPECT_EQ(addrman.Select().nLastTry, 0);
    fConnectProxyFails = false;
    EXPECT_EQ(ConnectNode(addr, nullptr), nullptr);
    EXPECT_NE(addrman.Select().nLastTry, 0);

    fConnectSucceeds = true;
    {
        CSemaphoreGrant grant(*semOutbound);
        ASSERT_TRUE(grant);
        ASSERT_TRUE(OpenNetworkConnection(addr, &grant, nullptr, true));
        EXPECT_FALSE(grant); // moved into the peer
    }
    CNode* pnode = FindNode(static_cast<const CService&>(addr));
    ASSERT_NE(pnode, nullptr);
    EXPECT_TRUE(pnode->fNetworkNode);
    EXPECT_TRUE(pnode->fOneShot);
    EXPECT_TRUE(pnode->grantOutbound);
    EXPECT_FALSE(CSemaphoreGrant(*semOutbound, true)); // the one slot is the peer's
    {
        LOCK(pnode->cs_vSend);
        EXPECT_GT(pnode->nSendBytes + pnode->nSendSize, 0u); // our "version"
    }

    // Already connected: refused by OpenNetworkConnection, handed back with
    // a reference by ConnectNode.
    vConnects.clear();
    EXPECT_FALSE(OpenNetworkConnection(addr));
    EXPECT_FALSE(OpenNetworkConnection(Address("1.2.3.4", 6000)));
    CNode* pnodeAgain = ConnectNode(addr, nullptr);
    EXPECT_EQ(pnodeAgain, pnode);
    EXPECT_EQ(pnode->GetRefCount(), 2);
    EXPECT_TRUE(vConnects.empty());
    {
        LOCK(cs_vNodes);
        pnode->Release();
    }

    // Banned, and our own addresses, are refused without an attempt.
    {
        LOCK(CNode::cs_setBanned);
        CNode::setBanned[CNetAddr("9.9.9.9")] = GetTime() + 10;
    }
    EXPECT_FALSE(OpenNetworkConnection(Address("9.9.9.9", 5556)));
    AddLocal(CService("8.8.4.4", 5556), LOCAL_MANUAL);
    EXPECT_FALSE(OpenNetworkConnection(Address("8.8.4.4", 5556)));
    EXPECT_EQ(ConnectNode(Address("8.8.4.4", 5556), nullptr), nullptr);
    EXPECT_TRUE(vConnects.empty());

    // The slot goes back when the peer leaves the table.
    pnode->fDisconnect = true;
    size_t nPrev = 0;
    SocketHandlerPass(nPrev);
    EXPECT_TRUE(CSemaphoreGrant(*semOutbound, true));
}

TEST_F(NetConnTest, AddressChoice)
{
    SetMockTime(1700000000);
    const int64 nNow = GetAdjustedTime();
    const int nPort = Params().GetDefaultPort();
    const CNetAddr source("5.6.7.8");

    // Nothing known.
    EXPECT_FALSE(SelectAddressToConnect({}, nNow).IsValid());

    // One address; its group connected, or our own: no choice.
    const CAddress addr = Address("1.2.3.4", nPort);
    ASSERT_TRUE(addrman.Add(addr, source));
    EXPECT_EQ(SelectAddressToConnect({}, nNow).ToString(), addr.ToString());
    EXPECT_FALSE(SelectAddressToConnect({addr.GetGroup()}, nNow).IsValid());
    AddLocal(addr, LOCAL_MANUAL);
    EXPECT_FALSE(SelectAddressToConnect({}, nNow).IsValid());
    testutil::ResetNetState();

    // Tried 5 minutes ago, or on another port: still taken when nothing
    // else is on offer (after 30, respectively 50 draws).
    addrman.Attempt(addr, nNow - 300);
    EXPECT_EQ(SelectAddressToConnect({}, nNow).ToString(), addr.ToString());
    addrman.Clear();
    const CAddress addrOtherPort = Address("1.2.3.4", nPort + 1);
    ASSERT_TRUE(addrman.Add(addrOtherPort, source));
    EXPECT_EQ(SelectAddressToConnect({}, nNow).ToString(), addrOtherPort.ToString());

    // A limited network is never taken: the choice ends after 100 draws.
    SetLimited(NET_IPV4);
    EXPECT_FALSE(SelectAddressToConnect({}, nNow).IsValid());
}

TEST_F(NetConnTest, FixedSeedsOnceWhenNothingIsKnown)
{
    SetMockTime(1700000000);
    semOutbound.reset(new CSemaphore(16));
    ASSERT_FALSE(Params().FixedSeeds().empty());
    bool fAdded = false;

    // Within the first minute nothing is added.
    OpenConnectionsPass(GetTime() - 60, fAdded);
    EXPECT_FALSE(fAdded);
    EXPECT_EQ(addrman.size(), 0);
    EXPECT_TRUE(vConnects.empty());

    testutil::CLogCapture capture;
    OpenConnectionsPass(GetTime() - 61, fAdded);
    EXPECT_TRUE(fAdded);
    EXPECT_GT(addrman.size(), 0);
    EXPECT_NE(capture.Finish().find("Adding fixed seed nodes as DNS doesn't seem to be available.\n"), std::string::npos);
    // A seed was tried (through the test's connect function).
    EXPECT_EQ(vConnects.size(), 1u);
    EXPECT_EQ(vSleeps, std::vector<int64>({500, 500}));

    addrman.Clear();
    OpenConnectionsPass(GetTime() - 61, fAdded);
    EXPECT_EQ(addrman.size(), 0);
    // The slot of a pass that made no connection is free again.
    EXPECT_TRUE(CSemaphoreGrant(*semOutbound, true));
}

TEST_F(NetConnTest, OneShots)
{
    semOutbound.reset(new CSemaphore(1));
    AddOneShot("10.1.1.1");
    AddOneShot("10.2.2.2");
    // Fails: back at the end of the queue.
    ProcessOneShot();
    EXPECT_EQ(vConnects, std::vector<std::string>({"10.1.1.1"}));
    {
        LOCK(cs_vOneShots);
        EXPECT_EQ(std::vector<std::string>(vOneShots.begin(), vOneShots.end()),
                  std::vector<std::string>({"10.2.2.2", "10.1.1.1"}));
    }
    // Succeeds: a one-shot peer holding the slot.
    fConnectSucceeds = true;
    ProcessOneShot();
    CNode* pnode = FindNode(std::string("10.2.2.2"));
    ASSERT_NE(pnode, nullptr);
    EXPECT_TRUE(pnode->fOneShot);
    EXPECT_TRUE(pnode->fNetworkNode);
    // No slot free: the next one is dropped.
    vConnects.clear();
    ProcessOneShot();
    EXPECT_TRUE(vConnects.empty());
    LOCK(cs_vOneShots);
    EXPECT_TRUE(vOneShots.empty());
}

TEST_F(NetConnTest, AddedPeersCycleThroughTheirAddresses)
{
    semOutbound.reset(new CSemaphore(16));
    testutil::FakeNames().mapAnswers["two.test"] = {"1.1.1.1", "2.2.2.2"};
    testutil::FakeNames().mapAnswers["gone.test"] = {};
    SetAddrInfoFunctions(&testutil::FakeGetAddrInfo, &testutil::FakeFreeAddrInfo);
    fNameLookup = true;
    {
        LOCK(cs_vAddedNodes);
        vAddedNodes = {"two.test", "gone.test", "3.3.3.3:7777"};
    }
    const std::string port = strprintf(":%d", Params().GetDefaultPort());
    for (unsigned int nPass = 0; nPass < 4; nPass++) {
        vConnects.clear();
        OpenAddedConnectionsPass(nPass);
        EXPECT_EQ(vConnects, std::vector<std::string>({(nPass % 2 ? "2.2.2.2" : "1.1.1.1") + port, "3.3.3.3:7777"}));
    }

    // Connected at any of its addresses: left alone.
    SocketPair pair;
    AddPeer(pair.ours, Address("2.2.2.2", Params().GetDefaultPort()), true);
    vConnects.clear();
    OpenAddedConnectionsPass(0);
    EXPECT_EQ(vConnects, std::vector<std::string>({"3.3.3.3:7777"}));
}

// ---- stopping and the peers file --------------------------------------------------

TEST_F(NetConnTest, StopNodeWakesAThreadWaitingForASlot)
{
    semOutbound.reset(new CSemaphore(0));
    std::atomic<bool> fGot{false};
    boost::thread waiter([&] {
        CSemaphoreGrant grant(*semOutbound);
        fGot = true;
    });
    testutil::CLogCapture capture;
    EXPECT_TRUE(StopNode(false));
    waiter.join();
    EXPECT_TRUE(fGot);
    EXPECT_EQ(capture.Finish(), "StopNode()\n");
}

// Each start of the network counts its outbound slots afresh: the last
// stop posted its semaphore full to wake a waiting thread, and a start that
// kept it would allow that many more outbound peers. The stop takes the
// slot back from a peer left in the table, so that the peer, freed after
// the next start replaced the semaphore, touches nothing freed (the
// sanitizer build would report it).
TEST_F(NetConnTest, EachStartCountsItsOutboundSlotsAfresh)
{
    testutil::CTempDataDir datadir(CChainParams::REGTEST);
    SetNetSleepFunction(nullptr);
    mapArgs["-dnsseed"] = "0";
    mapArgs["-maxconnections"] = "3";
    fDiscover = false;
    auto FreeSlots = [] {
        std::vector<std::unique_ptr<CSemaphoreGrant> > vGrants;
        while (true) {
            std::unique_ptr<CSemaphoreGrant> grant(new CSemaphoreGrant(*semOutbound, true));
            if (!*grant)
                return vGrants.size();
            vGrants.push_back(std::move(grant));
        }
    };

    testutil::CQuietLog quiet;
    for (int nRun = 0; nRun < 2; nRun++) {
        boost::thread_group threads;
        StartNode(threads);
        threads.interrupt_all();
        threads.join_all();
        ASSERT_NE(semOutbound, nullptr);
        // An outbound peer holding one of the three slots.
        CNode* pnode = AddPeer(INVALID_SOCKET, Address("1.2.3.4", 18444), false);
        {
            CSemaphoreGrant grant(*semOutbound, true);
            ASSERT_TRUE(grant);
            grant.MoveTo(pnode->grantOutbound);
        }
        EXPECT_EQ(FreeSlots(), 2u) << "run " << nRun;
        StopNode(false);
        EXPECT_FALSE(pnode->grantOutbound) << "run " << nRun;
    }
    // Before the data directory's guard puts the peer table back as it was.
    FreeNetwork();
}

TEST_F(NetConnTest, PeersFileIsReportedFlushedOnlyWhenWritten)
{
    testutil::CTempDataDir datadir(CChainParams::REGTEST);
    ASSERT_TRUE(addrman.Add(Address("1.2.3.4", 18444), CNetAddr("5.6.7.8")));
    {
        testutil::CLogCapture capture;
        DumpAddresses();
        const std::string log = capture.Finish();
        EXPECT_EQ(log.find("Flushed 1 addresses to peers.dat  "), 0u) << log;
        EXPECT_TRUE(boost::filesystem::exists(GetDataDir() / "peers.dat"));
    }
    CAddrDBFileOps ops = DefaultAddrDBFileOps();
    ops.Write = [](const unsigned char*, size_t, FILE*) { return size_t(0); }; // a full disk
    const CAddrDBFileOps saved = SetAddrDBFileOps(ops);
    {
        testutil::CLogCapture capture;
        StopNode(true);
        const std::string log = capture.Finish();
        EXPECT_EQ(log.find("Flushed"), std::string::npos) << log;
        EXPECT_NE(log.find("ERROR: CAddrman::Write() : I/O error\n"), std::string::npos) << log;
    }
    SetAddrDBFileOps(saved);
}

// ---- the threads end to end -------------------------------------------------------

TEST_F(NetConnTest, ThreadsConnectOverLoopbackAndStop)
{
    testutil::CTempDataDir datadir(CChainParams::REGTEST);
    SetNetSleepFunction(nullptr);
    SetNetConnectFunction(nullptr);
    const unsigned short port = LocalPort(Listen());
    // The node connects to its own listening socket: one outbound peer whose
    // "version" reaches the inbound one.
    mapArgs["-connect"] = strprintf("127.0.0.1:%u", port);
    mapMultiArgs["-connect"] = {mapArgs["-connect"]};
    mapArgs["-dnsseed"] = "0";
    fDiscover = false;

    testutil::CLogCapture capture;
    boost::thread_group threads;
    StartNode(threads);
    CNode* pnodeIn = nullptr;
    for (int i = 0; i < 500 && pnodeIn == nullptr; i++) {
        {
            LOCK(cs_vNodes);
            for (CNode* pnode : vNodes)
                if (pnode->fInbound && pnode->nRecvBytes > 0)
                    pnodeIn = pnode;
        }
        MilliSleep(10);
    }
    EXPECT_NE(pnodeIn, nullptr);
    threads.interrupt_all();
    threads.join_all();
    StopNode(false);
    const std::string log = capture.Finish();
    for (const char* line : {"DNS seeding disabled\n", "net thread start\n", "addcon thread start\n",
                             "opencon thread start\n", "msghand thread start\n", "dumpaddr thread start\n",
                             "net thread interrupt\n", "msghand thread interrupt\n", "dumpaddr thread stop\n",
                             "StopNode()\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_EQ(log.find("dnsseed thread start"), std::string::npos);
    // Before the data directory's guard puts the peer table back as it was.
    FreeNetwork();
}

// ---- accepts that fail ---------------------------------------------------------

namespace {

std::atomic<int> nFailedAccepts{0};

SOCKET AcceptWithoutDescriptors(SOCKET, struct sockaddr*, socklen_t*)
{
    nFailedAccepts++;
    errno = EMFILE;
    return INVALID_SOCKET;
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos++)
        n++;
    return n;
}

} // namespace

// A peer waiting in the backlog while no descriptor is left: each pass
// would fail to accept it again at once (the log filled with a line per
// failure). The socket thread backs off, logs the first failure, and then
// one line per minute with the count; once descriptors are back the peer
// is accepted.
TEST_F(NetConnTest, AcceptWithoutDescriptorsBacksOffAndLogsOncePerMinute)
{
    const unsigned short port = LocalPort(Listen());
    SOCKET h = ConnectTo(port);
    ASSERT_NE(h, INVALID_SOCKET);
    SetMockTime(1700000000);
    nFailedAccepts = 0;
    SetSocketAcceptFunction(&AcceptWithoutDescriptors);
    std::string log;
    int nFirstRun = 0;
    {
        testutil::CLogCapture capture;
        const int64 nStart = GetTimeMillis();
        Passes(30);
        const int64 nElapsed = GetTimeMillis() - nStart;
        nFirstRun = nFailedAccepts;
        // The fault fired; without the back-off every pass would have
        // failed on the peer (30 here), with it one per back-off period.
        EXPECT_GE(nFirstRun, 1);
        EXPECT_LE(nFirstRun, 2 + nElapsed / CAcceptFailures::ACCEPT_BACKOFF_MILLIS) << nElapsed << " ms";
        // Half a minute on, no further line either.
        SetMockTime(1700000000 + 30);
        SetSocketAcceptFunction(&AcceptWithoutDescriptors); // ends the back-off
        Passes(1);
        log = capture.Finish();
    }
    const std::string LINE = "socket error accept failed (peer connections): " + std::string(strerror(EMFILE));
    EXPECT_EQ(CountOf(log, LINE), 1u) << log;
    EXPECT_EQ(PendingPeerAcceptFailures(), nFailedAccepts - 1);

    // A minute after the first line: the next failure is logged with the
    // count of those since.
    {
        testutil::CLogCapture capture;
        SetMockTime(1700000000 + 60);
        SetSocketAcceptFunction(&AcceptWithoutDescriptors);
        Passes(1);
        log = capture.Finish();
    }
    EXPECT_EQ(CountOf(log, LINE), 1u) << log;
    EXPECT_NE(log.find(strprintf("; %d failed accept(s) since the last such line", nFailedAccepts - 1)),
              std::string::npos)
        << log;
    EXPECT_EQ(PendingPeerAcceptFailures(), 0);

    SetSocketAcceptFunction(nullptr);
    EXPECT_TRUE(PassUntil([] { return PeerCount() == 1; }));
    CloseSocket(h);
}
