// The peer-message layer, driven through fake peers on a small
// regression-test chain: the receive loop (one message per call, framing
// checks, exception reports), the handshake, addresses, ping and pong,
// transactions with the orphan store, blocks, checkpoints, alerts, the
// memory-pool answer and the connection filters; then inventory, data
// requests, chain download and the send loop.

#include "test_state.h"

#include "main_net.h"

#include "addrman.h"
#include "alert.h"
#include "bloom.h"
#include "checkpoints.h"
#include "hash.h"
#include "key.h"
#include "main.h"
#include "net.h"
#include "timedata.h"
#include "txdb-leveldb.h"
#include "util.h"
#include "version.h"

#include "chain_fixture.h"
#include "fake_peer.h"
#include "log_capture.h"
#include "published_keys.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using testutil::Bytes;
using testutil::CFakePeer;
using testutil::CSentMessage;
using testutil::CVersionMessage;
using testutil::Framed;
using testutil::IPv4Address;
using testutil::KeyFromSecret;
using testutil::MAIN_ALERT_SECRET;
using testutil::Payload;
using testutil::TEST_ALERT_SECRET;

namespace {

using testutil::HashOf;

std::vector<std::string> Commands(const std::vector<CSentMessage>& v)
{
    std::vector<std::string> out;
    for (const CSentMessage& msg : v)
        out.push_back(msg.strCommand);
    return out;
}

// Inventory as comparable text.
std::vector<std::string> Texts(const std::vector<CInv>& v)
{
    std::vector<std::string> out;
    for (const CInv& inv : v)
        out.push_back(inv.ToString());
    return out;
}

std::vector<CInv> InvOf(const CSentMessage& msg)
{
    return msg.Read<std::vector<CInv> >();
}

// Holds cs on another thread from construction until destruction, as a
// busy thread of the node would.
class CHeldElsewhere
{
public:
    explicit CHeldElsewhere(CCriticalSection& cs)
        : thread([this, &cs] {
              LOCK(cs);
              std::unique_lock<std::mutex> lock(m);
              fHeld = true;
              cv.notify_all();
              cv.wait(lock, [this] { return fRelease; });
          })
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return fHeld; });
    }
    ~CHeldElsewhere()
    {
        {
            std::unique_lock<std::mutex> lock(m);
            fRelease = true;
            cv.notify_all();
        }
        thread.join();
    }
    CHeldElsewhere(const CHeldElsewhere&) = delete;
    CHeldElsewhere& operator=(const CHeldElsewhere&) = delete;

private:
    std::mutex m;
    std::condition_variable cv;
    bool fHeld = false, fRelease = false;
    std::thread thread; // last: starts once the members above exist
};

// The peer message layer on a regression-test chain of a few blocks whose
// coinbases can be spent at once (maturity 1). Every debug category is on,
// written nowhere unless a test captures the log. Every process-wide value
// the handlers touch is put back afterwards.
class PeerMessages : public testing::Test
{
protected:
    testutil::CStateGuard state;
    testutil::CDebugCategories debug;
    std::unique_ptr<chaintest::CChainNode> chain;
    uint64 nLocalHostNonceSaved = nLocalHostNonce;

    void SetUp() override
    {
        testutil::ResetNetState();
        chain.reset(new chaintest::CChainNode(CChainParams::REGTEST, "kovrel-peermsg"));
        nCoinbaseMaturity = 1;
        chain->Extend(pindexBest, 4);
        // The peers' addresses are IPv4: reachable, so they are stored and
        // relayed.
        SetReachable(NET_IPV4);
        mapArgs["-synctime"] = "0";
    }

    // The guard puts back the rest (orphans, alerts, the peer tables, the
    // address manager, the clock) once the chain is gone.
    void TearDown() override
    {
        chain.reset();
        nLocalHostNonce = nLocalHostNonceSaved;
    }

    // Coinbase n (height n) of the chain, as a spendable output.
    CTransaction Coinbase(int nHeight)
    {
        LOCK(cs_main);
        CBlock block;
        EXPECT_TRUE(block.ReadFromDisk(FindBlockByHeight(nHeight)));
        return block.vtx[0];
    }

    // A signed transaction spending output n of from, paying the values to
    // the chain's key.
    CTransaction Spend(const CTransaction& from, unsigned int n, const std::vector<int64>& vValues)
    {
        return chain->Spend({{from, n}}, vValues, (unsigned int)GetAdjustedTime());
    }

    // Serialized for a "tx" message.
    static Bytes TxPayload(const CTransaction& tx) { return Payload(PROTOCOL_VERSION, tx); }

    // A handshake at a version the network has since obsoleted, made
    // before the first switch-over.
    static void OldHandshake(CFakePeer& peer, int nVersion)
    {
        SetMockTime(nHardforkTime - 1);
        peer.Handshake(nVersion);
        SetMockTime(0);
    }

    static bool InPool(const CTransaction& tx) { return mempool.exists(tx.GetHash()); }
    static size_t Orphans()
    {
        LOCK(cs_main);
        return mapOrphanTransactions.size();
    }
    static std::vector<std::string> Queued(CFakePeer& peer)
    {
        LOCK(peer->cs_inventory);
        return Texts(peer->vInventoryToSend);
    }
};

// ---------------------------------------------------------------------------
// The receive loop

TEST_F(PeerMessages, OneMessagePerCallAndAnIncompleteOneWaits)
{
    CFakePeer peer;
    peer.Handshake();

    // Two pings queued: each call handles one.
    peer.Receive("ping", Payload(PROTOCOL_VERSION, uint64(7)));
    peer.Receive("ping", Payload(PROTOCOL_VERSION, uint64(8)));
    EXPECT_TRUE(peer.Process());
    EXPECT_EQ(peer->vRecvMsg.size(), 1u);
    EXPECT_TRUE(peer.Process());
    EXPECT_TRUE(peer->vRecvMsg.empty());
    const std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"pong", "pong"}));
    EXPECT_EQ(vSent[0].Read<uint64>(), 7u);
    EXPECT_EQ(vSent[1].Read<uint64>(), 8u);

    // A message whose payload has not all arrived stays at the front.
    const Bytes framed = Framed("ping", Payload(PROTOCOL_VERSION, uint64(9)));
    peer.Receive(Bytes(framed.begin(), framed.end() - 3));
    EXPECT_TRUE(peer.Process());
    EXPECT_EQ(peer->vRecvMsg.size(), 1u);
    EXPECT_TRUE(peer.TakeSent().empty());
    peer.Receive(Bytes(framed.end() - 3, framed.end()));
    EXPECT_TRUE(peer.Process());
    EXPECT_TRUE(peer->vRecvMsg.empty());
    EXPECT_EQ(peer.TakeCommands(), (std::vector<std::string>{"pong"}));
}

TEST_F(PeerMessages, FramingFaultsSkipTheMessageAndKeepThePeer)
{
    CFakePeer peer;
    peer.Handshake();
    const Bytes ping = Framed("ping", Payload(PROTOCOL_VERSION, uint64(5)));

    // A bad checksum: logged, skipped, and the next message is handled in
    // the same call; both leave the queue.
    Bytes bad = ping;
    bad[20] ^= 0xFF;
    peer.Receive(bad);
    peer.Receive(ping);
    testutil::CLogCapture log;
    EXPECT_TRUE(peer.Process());
    const std::string text = log.Finish();
    EXPECT_NE(text.find("ProcessMessages(ping, 8 bytes) : CHECKSUM ERROR nChecksum="), std::string::npos) << text;
    EXPECT_TRUE(peer->vRecvMsg.empty());
    EXPECT_EQ(peer.TakeCommands(), (std::vector<std::string>{"pong"}));

    // A command that is not printable: the header is refused, the message
    // skipped.
    Bytes badCommand = ping;
    badCommand[5] = 0x01;
    peer.Receive(badCommand);
    testutil::CLogCapture log2;
    EXPECT_TRUE(peer.Process());
    EXPECT_NE(log2.Finish().find("PROCESSMESSAGE: ERRORS IN HEADER"), std::string::npos);
    EXPECT_TRUE(peer->vRecvMsg.empty());
    EXPECT_TRUE(peer.TakeSent().empty());

    // Another network's message start: false, and the caller drops the peer.
    Bytes otherNet = ping;
    otherNet[0] ^= 0xFF;
    peer.Receive(otherNet);
    testutil::CLogCapture log3;
    EXPECT_FALSE(peer.Process());
    EXPECT_NE(log3.Finish().find("\n\nPROCESSMESSAGE: INVALID MESSAGESTART\n\n"), std::string::npos);

    // None of it is misbehaviour.
    EXPECT_EQ(peer->nMisbehavior, 0);
}

// A list is read before its size is judged: a count that the payload does
// not hold is a message shorter than its stated length (end of data, no
// points, nothing requested or queued), however large the count; only a
// complete list over the limit costs 20 points (see AddrLimits and the inv
// and getdata cases).
TEST_F(PeerMessages, ClaimedCountsBeyondThePayloadAreShortMessages)
{
    CFakePeer peer;
    peer.Handshake();
    Bytes oneInv{0xFD, 0x51, 0xC3}; // 50001, then one entry
    const CInv inv(MSG_TX, HashOf(7));
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << inv;
    oneInv.insert(oneInv.end(), ss.begin(), ss.end());
    struct Case {
        const char* name;
        std::string command;
        Bytes payload;
    };
    const Case cases[] = {
        // The largest count the compact size allows, and nothing after it.
        {"inv 33554432", "inv", Bytes{0xFE, 0x00, 0x00, 0x00, 0x02}},
        {"getdata 33554432", "getdata", Bytes{0xFE, 0x00, 0x00, 0x00, 0x02}},
        {"addr 33554432", "addr", Bytes{0xFE, 0x00, 0x00, 0x00, 0x02}},
        {"inv 50001 holding one", "inv", oneInv},
        {"getdata 50001 holding one", "getdata", oneInv},
        {"addr 1001 holding none", "addr", Bytes{0xFD, 0xE9, 0x03}},
    };
    for (const Case& c : cases) {
        testutil::CLogCapture log;
        EXPECT_TRUE(peer.Send(c.command, c.payload)) << c.name;
        const std::string text = log.Finish();
        EXPECT_NE(text.find(strprintf("ProcessMessages(%s, %u bytes) : Exception 'CDataStream::read() : end of data",
                                      c.command, c.payload.size())),
                  std::string::npos)
            << c.name << ": " << text;
        EXPECT_EQ(text.find("size() ="), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(peer->nMisbehavior, 0) << c.name;
        EXPECT_FALSE(peer->fDisconnect) << c.name;
        EXPECT_TRUE(peer->mapAskFor.empty()) << c.name;
        EXPECT_TRUE(peer->vRecvGetData.empty()) << c.name;
        EXPECT_TRUE(peer.TakeSent().empty()) << c.name;
    }
}

TEST_F(PeerMessages, PayloadsThatDoNotReadAreLoggedAndDropped)
{
    CFakePeer peer;
    peer.Handshake();
    struct Case {
        const char* name;
        std::string command;
        Bytes payload;
        std::string expected;
    };
    const Case cases[] = {
        {"short ping", "ping", Bytes{1, 2, 3},
         "ProcessMessages(ping, 3 bytes) : Exception 'CDataStream::read() : end of data"},
        // A count beyond the compact-size limit.
        {"oversized count", "addr", Bytes{0xFF, 0, 0, 0, 0, 1, 0, 0, 0},
         "ProcessMessages(addr, 9 bytes) : Exception 'ReadCompactSize() : size too large"},
        {"short tx", "tx", Bytes{1, 0, 0, 0, 9},
         "ProcessMessages(tx, 5 bytes) : Exception 'CDataStream::read() : end of data"},
    };
    for (const Case& c : cases) {
        testutil::CLogCapture log;
        EXPECT_TRUE(peer.Send(c.command, c.payload)) << c.name;
        const std::string text = log.Finish();
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
        EXPECT_NE(text.find("ProcessMessage(" + c.command + ", " + std::to_string(c.payload.size()) + " bytes) FAILED"),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(peer->nMisbehavior, 0) << c.name;
        EXPECT_FALSE(peer->fDisconnect) << c.name;
    }
    // An unknown command is no failure at all.
    testutil::CLogCapture log;
    EXPECT_TRUE(peer.Send("nosuchthing", Bytes{1, 2}));
    EXPECT_EQ(log.Finish().find("FAILED"), std::string::npos);
    EXPECT_TRUE(peer.TakeSent().empty());
}

TEST_F(PeerMessages, AFullSendQueueHoldsNewMessagesBack)
{
    CFakePeer peer;
    peer.Handshake();
    mapArgs["-maxsendbuffer"] = "1";
    peer->nSendSize = 1000;
    peer.Receive("ping", Payload(PROTOCOL_VERSION, uint64(1)));
    EXPECT_TRUE(peer.Process());
    EXPECT_EQ(peer->vRecvMsg.size(), 1u);
    peer->nSendSize = 999;
    EXPECT_TRUE(peer.Process());
    EXPECT_TRUE(peer->vRecvMsg.empty());
}

// ---------------------------------------------------------------------------
// The handshake

TEST_F(PeerMessages, InboundHandshake)
{
    CFakePeer peer(IPv4Address(0x01020304), true);
    CVersionMessage version;
    version.nTail = 4;
    version.fRelayTxes = false;
    version.nStartingHeight = 77;
    version.addrMe = IPv4Address(0x05060708, 15714);
    testutil::CLogCapture log;
    EXPECT_TRUE(peer.Send("version", version.Serialize()));
    const std::string text = log.Finish();

    EXPECT_EQ(peer->nVersion, PROTOCOL_VERSION);
    EXPECT_EQ(peer->nServices, uint64(NODE_NETWORK));
    EXPECT_EQ(peer->strSubVer, "/peer:1.0/");
    EXPECT_EQ(peer->nStartingHeight, 77);
    EXPECT_FALSE(peer->fRelayTxes);
    EXPECT_FALSE(peer->fClient);
    EXPECT_TRUE(peer->fSuccessfullyConnected);
    EXPECT_EQ(peer->addrLocal.ToString(), "5.6.7.8:15714");
    // Our version, then the verack; the send stream now speaks the peer's
    // version.
    EXPECT_EQ(peer.TakeCommands(), (std::vector<std::string>{"version", "verack"}));
    EXPECT_EQ(peer->ssSend.GetVersion(), PROTOCOL_VERSION);
    EXPECT_NE(text.find("receive version message: version 60012, blocks=77, us=5.6.7.8:15714, them=1.2.3.4:15714, "
                        "peer=1.2.3.4:15714\n"),
              std::string::npos)
        << text;

    // "verack" switches the reading version.
    EXPECT_EQ(peer->nRecvVersion, INIT_PROTO_VERSION);
    EXPECT_TRUE(peer.Send("verack"));
    EXPECT_EQ(peer->nRecvVersion, PROTOCOL_VERSION);

    // A second "version" costs a point and changes nothing.
    version.nStartingHeight = 5;
    testutil::CLogCapture log2;
    EXPECT_TRUE(peer.Send("version", version.Serialize()));
    EXPECT_NE(log2.Finish().find("ProcessMessage(version, "), std::string::npos);
    EXPECT_EQ(peer->nMisbehavior, 1);
    EXPECT_EQ(peer->nStartingHeight, 77);
}

TEST_F(PeerMessages, OutboundHandshakeAsksForAddresses)
{
    CFakePeer peer(IPv4Address(0x01020304), false);
    CVersionMessage version;
    version.nServices = 0;
    EXPECT_TRUE(peer.Send("version", version.Serialize()));
    // No version of ours (an outbound peer had it when we connected), a
    // verack and a request for addresses.
    EXPECT_EQ(peer.TakeCommands(), (std::vector<std::string>{"verack", "getaddr"}));
    EXPECT_TRUE(peer->fGetAddr);
    EXPECT_TRUE(peer->fClient);
    EXPECT_TRUE(peer->fSuccessfullyConnected);
}

TEST_F(PeerMessages, VersionTailIsOptional)
{
    // Ending right after addrMe: nonce 1, no sub-version, the height as it
    // was, relay on; the handshake completes.
    CFakePeer peer;
    CVersionMessage version;
    version.nTail = 0;
    EXPECT_TRUE(peer.Send("version", version.Serialize()));
    EXPECT_EQ(peer->nVersion, PROTOCOL_VERSION);
    EXPECT_EQ(peer->strSubVer, "");
    EXPECT_EQ(peer->nStartingHeight, -1);
    EXPECT_TRUE(peer->fRelayTxes);
    EXPECT_TRUE(peer->fSuccessfullyConnected);
    EXPECT_EQ(peer.TakeCommands(), (std::vector<std::string>{"version", "verack"}));
}

TEST_F(PeerMessages, TruncatedVersionCommitsNothing)
{
    CVersionMessage version;
    version.nTail = 4;
    const Bytes whole = version.Serialize();
    // Cut inside the mandatory fields, and inside the optional tail (the
    // address without its nonce).
    const size_t cuts[] = {3, 12, 20, 30, 4 + 8 + 8 + 26 + 26 + 4};
    for (size_t nCut : cuts) {
        CFakePeer peer;
        testutil::CLogCapture log;
        EXPECT_TRUE(peer.Send("version", Bytes(whole.begin(), whole.begin() + nCut)));
        EXPECT_NE(log.Finish().find("end of data"), std::string::npos) << nCut;
        EXPECT_EQ(peer->nVersion, 0) << nCut;
        EXPECT_EQ(peer->nServices, 0u) << nCut;
        EXPECT_FALSE(peer->fSuccessfullyConnected) << nCut;
        EXPECT_TRUE(peer.TakeSent().empty()) << nCut;

        // Other commands are still refused, and a whole version is taken.
        EXPECT_TRUE(peer.Send("ping", Bytes(8, 0)));
        EXPECT_EQ(peer->nMisbehavior, 1) << nCut;
        EXPECT_TRUE(peer.Send("version", whole));
        EXPECT_EQ(peer->nVersion, PROTOCOL_VERSION) << nCut;
        EXPECT_EQ(peer->nMisbehavior, 1) << nCut;
        EXPECT_EQ(peer.TakeCommands(), (std::vector<std::string>{"version", "verack"})) << nCut;
    }
}

TEST_F(PeerMessages, ObsoleteVersionsByTime)
{
    struct Case {
        int64 nTime;
        int nVersion;
        bool fAccepted;
        int nStored;
    };
    const Case cases[] = {
        {1415750400, 209, true, 209},       // the first switch-over itself
        {1415750401, 60006, false, 0},      // after it
        {1415750401, 60007, true, 60007},
        {1463263200, 60009, true, 60009},   // the second switch-over itself
        {1463263201, 60009, false, 0},
        {1463263201, 60010, true, 60010},
        {1400000000, 208, false, 0},        // below the minimum at any time
        {1400000000, 10300, true, 300},     // stored as 300
    };
    for (const Case& c : cases) {
        SetMockTime(c.nTime);
        CFakePeer peer;
        CVersionMessage version;
        version.nVersion = c.nVersion;
        testutil::CLogCapture log;
        EXPECT_TRUE(peer.Send("version", version.Serialize()));
        const std::string text = log.Finish();
        EXPECT_EQ(peer->nVersion, c.nStored) << c.nVersion << " at " << c.nTime;
        EXPECT_EQ(peer->fDisconnect, !c.fAccepted) << c.nVersion << " at " << c.nTime;
        const std::string expected =
            strprintf("partner 1.2.3.4:15714 using obsolete version %d; disconnecting\n", c.nVersion);
        EXPECT_EQ(text.find(expected) != std::string::npos, !c.fAccepted) << text;
    }
}

TEST_F(PeerMessages, ClockOffsetsAtTheEdgesOfTheRange)
{
    // The peer's clock is taken as it comes; an offset that does not fit
    // is held at the end of the range.
    for (int64 nTime : {INT64_MIN, INT64_MAX, int64(0)}) {
        CFakePeer peer;
        CVersionMessage version;
        version.nTime = nTime ? nTime : 1;
        EXPECT_TRUE(peer.Send("version", version.Serialize()));
        EXPECT_EQ(peer->nVersion, PROTOCOL_VERSION);
        if (nTime == INT64_MIN)
            EXPECT_EQ(peer->nTimeOffset, INT64_MIN);
        else if (nTime == INT64_MAX)
            EXPECT_EQ(peer->nTimeOffset, INT64_MAX - GetTime());
        else
            EXPECT_EQ(peer->nTimeOffset, 1 - GetTime());
    }
}

TEST_F(PeerMessages, ConnectionToSelf)
{
    CFakePeer peer;
    // Our own nonce back: dropped without committing anything.
    nLocalHostNonce = 0x1122334455667788ULL;
    CVersionMessage version;
    version.nNonce = nLocalHostNonce;
    testutil::CLogCapture log;
    EXPECT_TRUE(peer.Send("version", version.Serialize()));
    EXPECT_NE(log.Finish().find("connected to self at 1.2.3.4:15714, disconnecting\n"), std::string::npos);
    EXPECT_TRUE(peer->fDisconnect);
    EXPECT_TRUE(peer.TakeSent().empty());

    // A nonce of 1 is what nonce-less peers count as: no connection to self.
    CFakePeer other(IPv4Address(0x01020305));
    nLocalHostNonce = 1;
    version.nNonce = 1;
    EXPECT_TRUE(other.Send("version", version.Serialize()));
    EXPECT_FALSE(other->fDisconnect);
    EXPECT_EQ(other->nVersion, PROTOCOL_VERSION);
}

TEST_F(PeerMessages, CommandsBeforeVersionCostAPoint)
{
    CFakePeer peer;
    testutil::CLogCapture log;
    EXPECT_TRUE(peer.Send("verack"));
    EXPECT_TRUE(peer.Send("mempool"));
    EXPECT_NE(log.Finish().find("ProcessMessage(mempool, 0 bytes) FAILED\n"), std::string::npos);
    EXPECT_EQ(peer->nMisbehavior, 2);
    EXPECT_EQ(peer->nRecvVersion, INIT_PROTO_VERSION);
    EXPECT_TRUE(peer.TakeSent().empty());
}

// ---------------------------------------------------------------------------
// Ping and pong

TEST_F(PeerMessages, PingIsAnsweredFromVersionsAbovePongVersion)
{
    CFakePeer old;
    OldHandshake(old, 60000);
    EXPECT_TRUE(old.SendMsg("ping", uint64(42)));
    EXPECT_TRUE(old.TakeSent().empty());

    CFakePeer peer(IPv4Address(0x01020305));
    OldHandshake(peer, 60001);
    EXPECT_TRUE(peer.SendMsg("ping", uint64(42)));
    const std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"pong"}));
    EXPECT_EQ(vSent[0].Read<uint64>(), 42u);

    // An empty ping is short of its nonce: nothing is answered.
    testutil::CLogCapture log;
    EXPECT_TRUE(peer.Send("ping"));
    EXPECT_NE(log.Finish().find("end of data"), std::string::npos);
    EXPECT_TRUE(peer.TakeSent().empty());
}

TEST_F(PeerMessages, PongOutcomes)
{
    struct Case {
        const char* name;
        uint64 nSent;      // outstanding nonce
        int64 nStartAge;   // microseconds between the ping and the pong's arrival
        Bytes payload;
        const char* problem; // empty: none
        uint64 nSentAfter;
        bool fTimed;
    };
    const uint64 nonce = 0xAABBCCDD11223344ULL;
    const Case cases[] = {
        {"match", nonce, 5000, Payload(PROTOCOL_VERSION, nonce), "", 0, true},
        {"timing mishap", nonce, -5000, Payload(PROTOCOL_VERSION, nonce), "Timing mishap", 0, false},
        {"mismatch", nonce, 5000, Payload(PROTOCOL_VERSION, nonce + 1), "Nonce mismatch", nonce, false},
        {"zero", nonce, 5000, Payload(PROTOCOL_VERSION, uint64(0)), "Nonce zero", 0, false},
        {"unsolicited", 0, 5000, Payload(PROTOCOL_VERSION, nonce), "Unsolicited pong without ping", 0, false},
        {"short", nonce, 5000, Bytes(7, 1), "Short payload", 0, false},
    };
    for (const Case& c : cases) {
        CFakePeer peer;
        peer.Handshake();
        peer->nPingNonceSent = c.nSent;
        peer->nPingUsecTime = 0;
        peer.Receive("pong", c.payload);
        // The arrival time of the message is what the round trip is
        // measured to.
        {
            LOCK(peer->cs_vRecvMsg);
            peer->nPingUsecStart = peer->vRecvMsg.back().nTime - c.nStartAge;
        }
        testutil::CLogCapture log;
        EXPECT_TRUE(peer.Process()) << c.name;
        const std::string text = log.Finish();
        EXPECT_EQ(peer->nPingNonceSent, c.nSentAfter) << c.name;
        EXPECT_EQ(peer->nPingUsecTime, c.fTimed ? c.nStartAge : 0) << c.name;
        if (*c.problem)
            EXPECT_NE(text.find(std::string("pong 1.2.3.4:15714 /peer:1.0/: ") + c.problem), std::string::npos)
                << c.name << ": " << text;
        else
            EXPECT_EQ(text.find("pong 1.2.3.4"), std::string::npos) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Addresses

// n routable addresses from base on, stamped nTime.
std::vector<CAddress> Addresses(uint32_t base, int n, uint32_t nTime)
{
    std::vector<CAddress> v;
    for (int i = 0; i < n; i++) {
        CAddress addr = IPv4Address(base + i);
        addr.nTime = nTime;
        v.push_back(addr);
    }
    return v;
}

TEST_F(PeerMessages, AddrLimits)
{
    const uint32_t nNow = (uint32_t)GetAdjustedTime();
    CFakePeer peer;
    peer.Handshake();
    const int nBefore = addrman.size();

    // Over 1000 entries: 20 points, nothing stored.
    testutil::CLogCapture log;
    EXPECT_TRUE(peer.SendMsg("addr", Addresses(0x0B000001, 1001, nNow)));
    EXPECT_NE(log.Finish().find("ERROR: message addr size() = 1001\n"), std::string::npos);
    EXPECT_EQ(peer->nMisbehavior, 20);
    EXPECT_EQ(addrman.size(), nBefore);

    // Exactly 1000: stored, and the answer to our request is still awaited.
    peer->fGetAddr = true;
    EXPECT_TRUE(peer.SendMsg("addr", Addresses(0x0B000001, 1000, nNow)));
    EXPECT_EQ(peer->nMisbehavior, 20);
    EXPECT_GT(addrman.size(), nBefore);
    EXPECT_TRUE(peer->fGetAddr);
    // A shorter one ends the wait.
    EXPECT_TRUE(peer.SendMsg("addr", Addresses(0x0C000001, 3, nNow)));
    EXPECT_FALSE(peer->fGetAddr);
}

TEST_F(PeerMessages, FreshAddressesAreRelayedToOneOrTwoPeers)
{
    SetMockTime(GetTime());
    const uint32_t nNow = (uint32_t)GetAdjustedTime();
    CFakePeer sender;
    sender.Handshake();
    // The sender is left out of the choice: it knows the addresses it sent,
    // and a relay to it would be dropped.
    {
        LOCK(cs_vNodes);
        vNodes.erase(std::find(vNodes.begin(), vNodes.end(), sender.node.get()));
    }
    std::vector<std::unique_ptr<CFakePeer> > vOthers;
    for (int i = 0; i < 4; i++) {
        vOthers.emplace_back(new CFakePeer(IPv4Address(0x02000001 + i)));
        (*vOthers.back()).Handshake();
    }
    auto Relayed = [&]() {
        std::vector<CAddress> v;
        for (auto& other : vOthers) {
            v.insert(v.end(), (*other)->vAddrToSend.begin(), (*other)->vAddrToSend.end());
            (*other)->vAddrToSend.clear();
        }
        EXPECT_TRUE(sender->vAddrToSend.empty());
        return v;
    };

    // A reachable address goes to two peers; the time at the edge of the
    // future is kept.
    std::vector<CAddress> vAddr = Addresses(0x0D000001, 1, nNow + 600);
    EXPECT_TRUE(sender.SendMsg("addr", vAddr));
    std::vector<CAddress> vRelayed = Relayed();
    ASSERT_EQ(vRelayed.size(), 2u);
    EXPECT_EQ(vRelayed[0].nTime, nNow + 600);
    EXPECT_EQ(vRelayed[0].ToStringIPPort(), vAddr[0].ToStringIPPort());

    // An unreachable one to one peer, and it is not stored.
    const int nStored = addrman.size();
    SetLimited(NET_IPV4);
    EXPECT_TRUE(sender.SendMsg("addr", Addresses(0x0D000002, 1, nNow)));
    EXPECT_EQ(Relayed().size(), 1u);
    SetLimited(NET_IPV4, false);
    EXPECT_EQ(addrman.size(), nStored);

    // Times too far ahead, or not set, become five days ago: too old to relay.
    for (uint32_t nTime : {nNow + 601, 100000000u, 0u}) {
        EXPECT_TRUE(sender.SendMsg("addr", Addresses(0x0D000010 + nTime % 7, 1, nTime)));
        EXPECT_TRUE(Relayed().empty()) << nTime;
    }
    // Lists of more than ten, or while our own request is answered, are not
    // relayed.
    EXPECT_TRUE(sender.SendMsg("addr", Addresses(0x0E000001, 11, nNow)));
    EXPECT_TRUE(Relayed().empty());
    sender->fGetAddr = true;
    EXPECT_TRUE(sender.SendMsg("addr", Addresses(0x0E100001, 1, nNow)));
    EXPECT_TRUE(Relayed().empty());
}

TEST_F(PeerMessages, GetAddrOnlyFromInboundPeers)
{
    const uint32_t nNow = (uint32_t)GetAdjustedTime();
    for (const CAddress& addr : Addresses(0x0B000001, 200, nNow))
        addrman.Add(addr, IPv4Address(0x01010101));
    CFakePeer inbound;
    inbound.Handshake();
    inbound->vAddrToSend.push_back(IPv4Address(0x0F000001));
    EXPECT_TRUE(inbound.Send("getaddr"));
    EXPECT_FALSE(inbound->vAddrToSend.empty());
    for (const CAddress& addr : inbound->vAddrToSend)
        EXPECT_NE(addr.ToStringIP(), "15.0.0.1");

    CFakePeer outbound(IPv4Address(0x01020305), false);
    outbound.Handshake();
    outbound->vAddrToSend.clear();
    EXPECT_TRUE(outbound.Send("getaddr"));
    EXPECT_TRUE(outbound->vAddrToSend.empty());
}

// Addresses seen two days ago are handed out while the lifespan (days) is
// longer than that, however long: a lifespan whose seconds pass 32 bits
// (from 49,711 days on) must not wrap round to a few hours.
TEST_F(PeerMessages, GetAddrHandsOutAddressesWithinTheLifespan)
{
    const uint32_t nTwoDaysAgo = (uint32_t)(GetAdjustedTime() - 2 * 24 * 60 * 60);
    for (const CAddress& addr : Addresses(0x0B000001, 20, nTwoDaysAgo))
        addrman.Add(addr, IPv4Address(0x01010101));
    const uint32_t nSaved = nNodeLifespan;
    for (const auto& row : std::vector<std::pair<uint32_t, bool> >{{7, true}, {1, false}, {49711, true}, {4294967295u, true}}) {
        nNodeLifespan = row.first;
        CFakePeer inbound;
        inbound.Handshake();
        inbound->vAddrToSend.clear();
        EXPECT_TRUE(inbound.Send("getaddr"));
        // Only the addresses put in above count: a handshake may leave the
        // fake peer's own address, seen just now, in the manager too.
        bool fOursSent = false;
        for (const CAddress& addr : inbound->vAddrToSend)
            fOursSent |= addr.ToStringIP().rfind("11.0.0.", 0) == 0;
        EXPECT_EQ(fOursSent, row.second) << row.first << " days";
    }
    nNodeLifespan = nSaved;
}

// ---------------------------------------------------------------------------
// Transactions and orphans

TEST_F(PeerMessages, TransactionIsAcceptedAndRelayed)
{
    CFakePeer sender;
    sender.Handshake();
    CFakePeer other(IPv4Address(0x01020305));
    other.Handshake();

    const CTransaction tx = Spend(Coinbase(1), 0, {10 * COIN});
    const CInv inv(MSG_TX, tx.GetHash());
    mapAlreadyAskedFor[inv] = 1;
    EXPECT_TRUE(sender.Send("tx", TxPayload(tx)));
    EXPECT_TRUE(InPool(tx));
    EXPECT_EQ(mapAlreadyAskedFor.count(inv), 0u);
    EXPECT_EQ(Queued(other), (std::vector<std::string>{inv.ToString()}));
    // The sender has it: it is not announced back.
    EXPECT_TRUE(Queued(sender).empty());
    {
        LOCK(cs_mapRelay);
        EXPECT_EQ(mapRelay.count(inv), 1u);
    }
    EXPECT_EQ(sender->nMisbehavior, 0);

    // A transaction breaking the rules costs its score.
    CTransaction bad = Spend(Coinbase(2), 0, {10 * COIN});
    bad.vout.clear();
    EXPECT_TRUE(sender.Send("tx", TxPayload(bad)));
    EXPECT_FALSE(InPool(bad));
    EXPECT_EQ(sender->nMisbehavior, 10);
}

TEST_F(PeerMessages, OrphansWaitForTheirParents)
{
    CFakePeer sender;
    sender.Handshake();
    CFakePeer other(IPv4Address(0x01020305));
    other.Handshake();

    const CTransaction parent = Spend(Coinbase(1), 0, {20 * COIN, 20 * COIN});
    const CTransaction child = Spend(parent, 0, {19 * COIN});
    const CTransaction grandchild = Spend(child, 0, {18 * COIN});
    // Spends an output the parent does not have: refused for good once the
    // parent is known.
    CTransaction broken = Spend(parent, 1, {1 * COIN});
    broken.vin[0].prevout.n = 5;

    EXPECT_TRUE(sender.Send("tx", TxPayload(grandchild)));
    EXPECT_TRUE(sender.Send("tx", TxPayload(child)));
    EXPECT_TRUE(sender.Send("tx", TxPayload(child))); // stored once
    EXPECT_TRUE(sender.Send("tx", TxPayload(broken)));
    EXPECT_EQ(Orphans(), 3u);
    {
        LOCK(cs_main);
        EXPECT_EQ(mapOrphanTransactionsByPrev.at(parent.GetHash()).size(), 2u);
        CTxDB txdb("r");
        EXPECT_TRUE(AlreadyHave(txdb, CInv(MSG_TX, child.GetHash())));
    }
    EXPECT_TRUE(Queued(other).empty());

    testutil::CLogCapture log;
    EXPECT_TRUE(sender.Send("tx", TxPayload(parent)));
    const std::string text = log.Finish();
    EXPECT_TRUE(InPool(parent) && InPool(child) && InPool(grandchild));
    EXPECT_FALSE(InPool(broken));
    EXPECT_EQ(Orphans(), 0u);
    {
        LOCK(cs_main);
        EXPECT_TRUE(mapOrphanTransactionsByPrev.empty());
    }
    EXPECT_NE(text.find("   accepted orphan tx " + child.GetHash().ToString()), std::string::npos);
    EXPECT_NE(text.find("   accepted orphan tx " + grandchild.GetHash().ToString()), std::string::npos);
    EXPECT_NE(text.find("   removed orphan tx " + broken.GetHash().ToString()), std::string::npos);
    // All three are announced, the parent first.
    std::vector<std::string> vQueued = Queued(other);
    ASSERT_EQ(vQueued.size(), 3u);
    EXPECT_EQ(vQueued[0], CInv(MSG_TX, parent.GetHash()).ToString());
    EXPECT_EQ(std::set<std::string>(vQueued.begin(), vQueued.end()),
              (std::set<std::string>{CInv(MSG_TX, parent.GetHash()).ToString(),
                                     CInv(MSG_TX, child.GetHash()).ToString(),
                                     CInv(MSG_TX, grandchild.GetHash()).ToString()}));
    EXPECT_EQ(sender->nMisbehavior, 0);
}

// A transaction with a missing input, standard, exactly nSize bytes.
CTransaction OrphanOfSize(unsigned int nSize, uint64 nSeed)
{
    CTransaction tx;
    tx.nTime = (unsigned int)GetAdjustedTime();
    tx.vin.push_back(CTxIn(HashOf(nSeed), 0));
    CScript script;
    script.SetDestination(CKeyID(uint160(nSeed)));
    while (::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION) + MAX_TX_COMMENT_LEN < nSize)
        tx.vout.push_back(CTxOut(COIN, script));
    const unsigned int nBase = ::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION);
    // The comment's length byte is already counted (an empty string).
    tx.strTxComment.assign(nSize - nBase, 'x');
    return tx;
}

TEST_F(PeerMessages, OrphanStoreLimits)
{
    CFakePeer sender;
    sender.Handshake();

    const CTransaction fits = OrphanOfSize(5000, 1);
    const CTransaction large = OrphanOfSize(5001, 2);
    ASSERT_EQ(::GetSerializeSize(fits, SER_NETWORK, PROTOCOL_VERSION), 5000u);
    ASSERT_EQ(::GetSerializeSize(large, SER_NETWORK, PROTOCOL_VERSION), 5001u);
    testutil::CLogCapture log;
    EXPECT_TRUE(sender.Send("tx", TxPayload(fits)));
    EXPECT_TRUE(sender.Send("tx", TxPayload(large)));
    EXPECT_NE(log.Finish().find("ignoring large orphan tx (size: 5001, hash: " + large.GetHash().ToString() + ")"),
              std::string::npos);
    EXPECT_EQ(Orphans(), 1u);

    // At the limit, one more evicts one at random.
    {
        LOCK(cs_main);
        for (uint64 n = 100; mapOrphanTransactions.size() < MAX_ORPHAN_TRANSACTIONS; n++) {
            CTransaction tx;
            tx.vin.push_back(CTxIn(HashOf(n), 0));
            tx.vout.push_back(CTxOut(n, CScript()));
            ASSERT_TRUE(AddOrphanTx(tx));
        }
    }
    testutil::CLogCapture log2;
    EXPECT_TRUE(sender.Send("tx", TxPayload(OrphanOfSize(300, 3))));
    EXPECT_NE(log2.Finish().find("mapOrphan overflow, removed 1 tx\n"), std::string::npos);
    EXPECT_EQ(Orphans(), MAX_ORPHAN_TRANSACTIONS);

    // The index stays exact through evictions: every orphan is listed under
    // each parent, and nothing else is.
    LOCK(cs_main);
    EXPECT_EQ(LimitOrphanTxSize(10), MAX_ORPHAN_TRANSACTIONS - 10);
    size_t nListed = 0;
    for (const auto& item : mapOrphanTransactionsByPrev) {
        EXPECT_FALSE(item.second.empty());
        for (const uint256& hash : item.second)
            EXPECT_EQ(mapOrphanTransactions.count(hash), 1u);
        nListed += item.second.size();
    }
    EXPECT_EQ(nListed, 10u);
    EraseOrphanTx(HashOf(12345)); // unknown: nothing happens
    EXPECT_EQ(mapOrphanTransactions.size(), 10u);
}

// ---------------------------------------------------------------------------
// Blocks

TEST_F(PeerMessages, BlocksReachTheChain)
{
    CFakePeer sender;
    sender.Handshake();

    CBlock block = chain->MakeBlock(pindexBest);
    const CInv inv(MSG_BLOCK, block.GetHash());
    mapAlreadyAskedFor[inv] = 1;
    EXPECT_TRUE(sender.SendMsg("block", block));
    EXPECT_EQ(hashBestChain, block.GetHash());
    EXPECT_EQ(mapAlreadyAskedFor.count(inv), 0u);
    {
        LOCK(sender->cs_inventory);
        EXPECT_EQ(sender->setInventoryKnown.count(inv), 1u);
    }

    // A refused block costs its score and stays asked for.
    CBlock bad = chain->MakeBlock(pindexBest);
    bad.vtx[0].vout[0].nValue = 51 * COIN;
    chaintest::CChainNode::Solve(bad);
    const CInv invBad(MSG_BLOCK, bad.GetHash());
    mapAlreadyAskedFor[invBad] = 1;
    EXPECT_TRUE(sender.SendMsg("block", bad));
    EXPECT_EQ(hashBestChain, block.GetHash());
    EXPECT_EQ(mapAlreadyAskedFor.count(invBad), 1u);
    EXPECT_GT(sender->nMisbehavior, 0);

    // While importing, blocks from peers are ignored altogether.
    fImporting = true;
    CBlock next = chain->MakeBlock(pindexBest);
    const CInv invNext(MSG_BLOCK, next.GetHash());
    mapAlreadyAskedFor[invNext] = 1;
    const int nScore = sender->nMisbehavior;
    EXPECT_TRUE(sender.SendMsg("block", next));
    EXPECT_EQ(hashBestChain, block.GetHash());
    EXPECT_EQ(mapAlreadyAskedFor.count(invNext), 1u);
    EXPECT_EQ(sender->nMisbehavior, nScore);
    fImporting = false;
}

// ---------------------------------------------------------------------------
// Checkpoints and alerts

TEST_F(PeerMessages, CheckpointsArriveByMessageAndAreRelayed)
{
    CFakePeer sender;
    sender.Handshake();
    CFakePeer other(IPv4Address(0x01020305));
    other.Handshake();

    const uint256 hashTip = hashBestChain;
    CSyncCheckpoint checkpoint;
    {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        CUnsignedSyncCheckpoint content;
        content.hashCheckpoint = hashTip;
        ss << content;
        checkpoint.vchMsg.assign(ss.begin(), ss.end());
        ASSERT_TRUE(KeyFromSecret(MAIN_ALERT_SECRET)
                        .Sign(Hash(checkpoint.vchMsg.begin(), checkpoint.vchMsg.end()), checkpoint.vchSig));
    }
    EXPECT_TRUE(sender.SendMsg("checkpoint", checkpoint));
    {
        LOCK(Checkpoints::cs_hashSyncCheckpoint);
        EXPECT_EQ(Checkpoints::hashSyncCheckpoint, hashTip);
    }
    EXPECT_EQ(sender->hashCheckpointKnown, hashTip);
    // Relayed to the others only.
    EXPECT_TRUE(sender.TakeSent().empty());
    EXPECT_EQ(other.TakeCommands(), (std::vector<std::string>{"checkpoint"}));

    // A forged one is refused without a score.
    CSyncCheckpoint forged = checkpoint;
    forged.vchSig[10] ^= 1;
    EXPECT_TRUE(sender.SendMsg("checkpoint", forged));
    EXPECT_EQ(sender->nMisbehavior, 0);
    EXPECT_TRUE(other.TakeSent().empty());

    // A new peer hears of the current checkpoint in the handshake.
    CFakePeer late(IPv4Address(0x01020306));
    CVersionMessage version;
    EXPECT_TRUE(late.Send("version", version.Serialize()));
    EXPECT_EQ(late.TakeCommands(), (std::vector<std::string>{"version", "verack", "checkpoint"}));
}

TEST_F(PeerMessages, AlertsAreCheckedRelayedAndScored)
{
    CFakePeer sender;
    sender.Handshake();
    CFakePeer other(IPv4Address(0x01020305));
    other.Handshake();

    CUnsignedAlert content;
    content.nExpiration = GetAdjustedTime() + 3600;
    content.nRelayUntil = GetAdjustedTime() + 3600;
    content.nID = 7;
    content.nMaxVer = INT_MAX;
    content.strStatusBar = "test alert";
    CAlert alert;
    {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << content;
        alert.vchMsg.assign(ss.begin(), ss.end());
        ASSERT_TRUE(KeyFromSecret(TEST_ALERT_SECRET)
                        .Sign(Hash(alert.vchMsg.begin(), alert.vchMsg.end()), alert.vchSig));
    }
    mapArgs.erase("-alertnotify");
    EXPECT_TRUE(sender.SendMsg("alert", alert));
    {
        LOCK(cs_mapAlerts);
        EXPECT_EQ(mapAlerts.count(alert.GetHash()), 1u);
    }
    EXPECT_TRUE(sender.TakeSent().empty());
    EXPECT_EQ(other.TakeCommands(), (std::vector<std::string>{"alert"}));
    EXPECT_EQ(sender->nMisbehavior, 0);

    // A forged alert costs 10 points ...
    CAlert forged = alert;
    forged.vchMsg.back() ^= 1;
    EXPECT_TRUE(sender.SendMsg("alert", forged));
    EXPECT_EQ(sender->nMisbehavior, 10);
    // ... unless the peer is known to have it already.
    {
        LOCK(sender->cs_vSend);
        sender->setKnown.insert(forged.GetHash());
    }
    EXPECT_TRUE(sender.SendMsg("alert", forged));
    EXPECT_EQ(sender->nMisbehavior, 10);

    // A new peer hears of the stored alerts in the handshake.
    CFakePeer late(IPv4Address(0x01020306));
    CVersionMessage version;
    EXPECT_TRUE(late.Send("version", version.Serialize()));
    EXPECT_EQ(late.TakeCommands(), (std::vector<std::string>{"version", "verack", "alert"}));
}

// ---------------------------------------------------------------------------
// The memory pool and connection filters

TEST_F(PeerMessages, MempoolAnswerFollowsTheFilter)
{
    CFakePeer sender;
    sender.Handshake();
    std::vector<CTransaction> vtx;
    for (int h = 1; h <= 3; h++) {
        vtx.push_back(Spend(Coinbase(h), 0, {(10 + h) * COIN}));
        EXPECT_TRUE(sender.Send("tx", TxPayload(vtx.back())));
    }
    ASSERT_EQ(mempool.size(), 3u);
    std::vector<uint256> vtxid;
    mempool.queryHashes(vtxid);

    CFakePeer peer(IPv4Address(0x01020305));
    peer.Handshake();
    // Every peer starts with a filter that matches everything.
    EXPECT_TRUE(peer.Send("mempool"));
    std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"inv"}));
    std::vector<CInv> vInv = InvOf(vSent[0]);
    ASSERT_EQ(vInv.size(), 3u);
    for (size_t i = 0; i < vInv.size(); i++)
        EXPECT_EQ(vInv[i].ToString(), CInv(MSG_TX, vtxid[i]).ToString());

    // A loaded filter that names one transaction: only that one.
    CBloomFilter filter(10, 0.0001, 5, BLOOM_UPDATE_NONE);
    filter.insert(vtx[1].GetHash());
    EXPECT_TRUE(peer.SendMsg("filterload", filter));
    EXPECT_TRUE(peer.Send("mempool"));
    vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"inv"}));
    EXPECT_EQ(Texts(InvOf(vSent[0])), (std::vector<std::string>{CInv(MSG_TX, vtx[1].GetHash()).ToString()}));

    // A filter that matches nothing: no answer at all.
    EXPECT_TRUE(peer.SendMsg("filterload", CBloomFilter(10, 0.0001, 6, BLOOM_UPDATE_NONE)));
    EXPECT_TRUE(peer.Send("mempool"));
    EXPECT_TRUE(peer.TakeSent().empty());
}

TEST_F(PeerMessages, FilterCommands)
{
    CFakePeer peer;
    CVersionMessage version;
    version.nTail = 4;
    version.fRelayTxes = false;
    ASSERT_TRUE(peer.Send("version", version.Serialize()));
    ASSERT_FALSE(peer->fRelayTxes);

    // Before any filter is loaded, insertions change nothing.
    EXPECT_TRUE(peer.SendMsg("filteradd", std::vector<unsigned char>(20, 1)));
    EXPECT_TRUE(peer->pfilter->IsFull());
    EXPECT_EQ(peer->nMisbehavior, 0);

    // A filter too large: 100 points, the old filter stays, relay turns on.
    CBloomFilter huge;
    {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << std::vector<unsigned char>(MAX_BLOOM_FILTER_SIZE + 1, 0) << (unsigned int)1 << (unsigned int)0
           << (unsigned char)0;
        ss >> huge;
    }
    CFakePeer other(IPv4Address(0x01020305));
    other.Handshake();
    EXPECT_TRUE(other.SendMsg("filterload", huge));
    EXPECT_EQ(other->nMisbehavior, 100);
    EXPECT_TRUE(other->pfilter->IsFull());

    // A filter that fits: installed, relay on.
    CBloomFilter filter(10, 0.0001, 5, BLOOM_UPDATE_ALL);
    EXPECT_TRUE(peer.SendMsg("filterload", filter));
    EXPECT_TRUE(peer->fRelayTxes);
    EXPECT_FALSE(peer->pfilter->IsFull());
    EXPECT_TRUE(peer->pfilter->IsEmpty());

    // 520 bytes are inserted; 521 cost 100 points.
    const std::vector<unsigned char> v520(520, 7), v521(521, 7);
    EXPECT_TRUE(peer.SendMsg("filteradd", v520));
    EXPECT_TRUE(peer->pfilter->contains(v520));
    EXPECT_EQ(peer->nMisbehavior, 0);
    EXPECT_TRUE(peer.SendMsg("filteradd", v521));
    EXPECT_EQ(peer->nMisbehavior, 100);
    EXPECT_FALSE(peer->pfilter->contains(v521));

    // Cleared: the default filter again, matching everything.
    CFakePeer third(IPv4Address(0x01020306));
    third.Handshake();
    EXPECT_TRUE(third.SendMsg("filterload", filter));
    {
        LOCK(third->cs_filter);
        third->fRelayTxes = false;
    }
    EXPECT_TRUE(third.Send("filterclear"));
    ASSERT_TRUE(third->pfilter != nullptr);
    EXPECT_TRUE(third->pfilter->IsFull());
    EXPECT_TRUE(third->fRelayTxes);
    EXPECT_TRUE(third.SendMsg("filteradd", v520));
    EXPECT_TRUE(third->pfilter->IsFull());
}

// ---------------------------------------------------------------------------
// The network signals

TEST_F(PeerMessages, SignalsReachTheHandlersOnceRegistered)
{
    CNodeSignals signals;
    RegisterNodeSignals(signals);
    CFakePeer peer;
    peer.Receive("version", CVersionMessage().Serialize());
    {
        LOCK(peer->cs_vRecvMsg);
        EXPECT_TRUE(signals.ProcessMessages(peer.node.get()));
    }
    EXPECT_EQ(peer->nVersion, PROTOCOL_VERSION);
    {
        LOCK(peer->cs_vSend);
        EXPECT_TRUE(signals.SendMessages(peer.node.get(), false));
    }
    UnregisterNodeSignals(signals);
    EXPECT_EQ(signals.ProcessMessages.num_slots(), 0u);
    EXPECT_EQ(signals.SendMessages.num_slots(), 0u);
}

// ---------------------------------------------------------------------------
// Inventory

// A "getblocks" payload as sent: its locator's hashes and the stop hash.
struct CGetBlocks {
    std::vector<uint256> vHave;
    uint256 hashStop;
};
CGetBlocks ReadGetBlocks(const CSentMessage& msg)
{
    CDataStream ss(msg.payload.begin(), msg.payload.end(), SER_NETWORK, PROTOCOL_VERSION);
    CBlockLocator locator;
    CGetBlocks result;
    ss >> locator >> result.hashStop;
    result.vHave = locator.vHave;
    return result;
}

std::vector<CInv> Invs(int type, const std::vector<uint256>& vHash)
{
    std::vector<CInv> v;
    for (const uint256& hash : vHash)
        v.push_back(CInv(type, hash));
    return v;
}

uint256 HashAt(int nHeight)
{
    LOCK(cs_main);
    return FindBlockByHeight(nHeight)->GetBlockHash();
}

TEST_F(PeerMessages, InventoryIsAskedForUnlessHad)
{
    CFakePeer peer;
    peer.Handshake();

    // New transactions are asked for; an entry of a type we do not know is
    // not, and does not stop the rest.
    std::vector<CInv> vInv = {CInv(MSG_TX, HashOf(1)), CInv(99, HashOf(2)), CInv(MSG_TX, HashOf(3))};
    testutil::CLogCapture log;
    EXPECT_TRUE(peer.SendMsg("inv", vInv));
    const std::string text = log.Finish();
    EXPECT_EQ(text.find("FAILED"), std::string::npos) << text;
    std::vector<CInv> vAsked;
    for (const auto& item : peer->mapAskFor)
        vAsked.push_back(item.second);
    EXPECT_EQ(Texts(vAsked), Texts({vInv[0], vInv[2]}));
    {
        LOCK(peer->cs_inventory);
        for (const CInv& inv : vInv)
            EXPECT_EQ(peer->setInventoryKnown.count(inv), 1u);
    }

    // While importing, nothing is asked for.
    fImporting = true;
    EXPECT_TRUE(peer.SendMsg("inv", Invs(MSG_TX, {HashOf(4)})));
    EXPECT_EQ(peer->mapAskFor.size(), 2u);
    fImporting = false;

    // Over 50000 entries: 20 points and nothing asked for.
    testutil::CLogCapture log2;
    EXPECT_TRUE(peer.SendMsg("inv", Invs(MSG_TX, std::vector<uint256>(MAX_INV_SZ + 1, HashOf(5)))));
    EXPECT_NE(log2.Finish().find("ERROR: message inv size() = 50001\n"), std::string::npos);
    EXPECT_EQ(peer->nMisbehavior, 20);
    EXPECT_EQ(peer->mapAskFor.size(), 2u);

    // 50000 are all taken.
    std::vector<CInv> vMany;
    for (uint64 n = 0; n < MAX_INV_SZ; n++)
        vMany.push_back(CInv(MSG_TX, HashOf(1000 + n)));
    peer->mapAskFor.clear();
    EXPECT_TRUE(peer.SendMsg("inv", vMany));
    EXPECT_EQ(peer->mapAskFor.size(), MAX_INV_SZ);
    EXPECT_EQ(peer->nMisbehavior, 20);
}

TEST_F(PeerMessages, AKnownLastBlockRestartsTheDownloadFromIt)
{
    CFakePeer peer;
    peer.Handshake();
    const uint256 hash2 = HashAt(2);
    EXPECT_TRUE(peer.SendMsg("inv", std::vector<CInv>{CInv(MSG_BLOCK, HashOf(1)), CInv(MSG_BLOCK, hash2),
                                                      CInv(MSG_TX, HashOf(2))}));
    const std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"getblocks"}));
    const CGetBlocks getblocks = ReadGetBlocks(vSent[0]);
    ASSERT_FALSE(getblocks.vHave.empty());
    EXPECT_EQ(getblocks.vHave[0], hash2);
    EXPECT_EQ(getblocks.hashStop, uint256(0));
    // The new block is asked for as well.
    ASSERT_EQ(peer->mapAskFor.size(), 2u);
}

TEST_F(PeerMessages, AnOrphanBlockAnnouncedAsksForItsAncestorsOnce)
{
    CFakePeer source;
    source.Handshake();
    CFakePeer peer(IPv4Address(0x01020305));
    peer.Handshake();

    // Two blocks ahead of ours; the second arrives alone and waits (an
    // orphan is only checked on its own, so its target need not follow).
    const CBlock blockA = chain->MakeBlock(pindexBest);
    CBlock blockB = chain->MakeBlock(pindexBest, {}, "B");
    blockB.hashPrevBlock = blockA.GetHash();
    blockB.nTime = blockA.nTime + 60;
    chaintest::CChainNode::Solve(blockB);
    EXPECT_TRUE(source.SendMsg("block", blockB));
    {
        LOCK(cs_main);
        ASSERT_EQ(mapOrphanBlocks.count(blockB.GetHash()), 1u);
    }

    const std::vector<CInv> vInv = Invs(MSG_BLOCK, {blockB.GetHash()});
    EXPECT_TRUE(peer.SendMsg("inv", vInv));
    std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"getblocks"}));
    const CGetBlocks getblocks = ReadGetBlocks(vSent[0]);
    EXPECT_EQ(getblocks.vHave[0], hashBestChain);
    EXPECT_EQ(getblocks.hashStop, blockB.GetHash());
    // The same announcement again asks nothing new.
    EXPECT_TRUE(peer.SendMsg("inv", vInv));
    EXPECT_TRUE(peer.TakeSent().empty());
}

TEST_F(PeerMessages, AlreadyHave)
{
    CFakePeer peer;
    peer.Handshake();
    const CTransaction pooled = Spend(Coinbase(1), 0, {10 * COIN});
    EXPECT_TRUE(peer.Send("tx", TxPayload(pooled)));
    const CTransaction orphan = Spend(pooled, 0, {9 * COIN});
    {
        LOCK(cs_main);
        AddOrphanTx(orphan);
    }
    CBlock orphanBlock = chain->MakeBlock(pindexBest);
    orphanBlock.hashPrevBlock = HashOf(77);
    chaintest::CChainNode::Solve(orphanBlock);
    EXPECT_TRUE(peer.SendMsg("block", orphanBlock));

    struct Case {
        const char* name;
        CInv inv;
        bool fHave;
    };
    const Case cases[] = {
        {"pooled tx", CInv(MSG_TX, pooled.GetHash()), true},
        {"orphan tx", CInv(MSG_TX, orphan.GetHash()), true},
        {"tx in a block", CInv(MSG_TX, Coinbase(2).GetHash()), true},
        {"unknown tx", CInv(MSG_TX, HashOf(5)), false},
        {"indexed block", CInv(MSG_BLOCK, HashAt(3)), true},
        {"orphan block", CInv(MSG_BLOCK, orphanBlock.GetHash()), true},
        {"unknown block", CInv(MSG_BLOCK, HashOf(6)), false},
        {"filtered block", CInv(MSG_FILTERED_BLOCK, HashOf(6)), true},
        {"unknown type", CInv(0, HashOf(6)), true},
    };
    LOCK(cs_main);
    CTxDB txdb("r");
    for (const Case& c : cases)
        EXPECT_EQ(AlreadyHave(txdb, c.inv), c.fHave) << c.name;
}

// ---------------------------------------------------------------------------
// Data requests

TEST_F(PeerMessages, OneBlockPerCallAndRequestsBeforeNewMessages)
{
    CFakePeer peer;
    peer.Handshake();
    // What left the socket so far: plenty.
    peer->nSendBytes = 100000000;

    EXPECT_TRUE(peer.SendMsg("getdata", Invs(MSG_BLOCK, {HashAt(1), HashAt(2), HashAt(3)})));
    std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"block"}));
    EXPECT_EQ(vSent[0].Read<CBlock>().GetHash(), HashAt(1));
    EXPECT_EQ(peer->vRecvGetData.size(), 2u);
    EXPECT_EQ(peer->nBlocksRequested, 1u);

    // A ping waits until every block asked for is served: each call serves
    // one, and the call that serves the last takes the ping too.
    peer.Receive("ping", Payload(PROTOCOL_VERSION, uint64(3)));
    EXPECT_TRUE(peer.Process());
    EXPECT_EQ(Commands(peer.TakeSent()), (std::vector<std::string>{"block"}));
    EXPECT_EQ(peer->vRecvMsg.size(), 1u);
    EXPECT_TRUE(peer.Process());
    vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"block", "pong"}));
    EXPECT_EQ(vSent[0].Read<CBlock>().GetHash(), HashAt(3));
    EXPECT_TRUE(peer->vRecvMsg.empty());

    // Blocks are paced by what has left the socket: 80 bytes a block.
    peer->nSendBytes = 80 * peer->nBlocksRequested;
    EXPECT_TRUE(peer.SendMsg("getdata", Invs(MSG_BLOCK, {HashAt(1), HashAt(2)})));
    EXPECT_EQ(Commands(peer.TakeSent()), (std::vector<std::string>{"block"}));
    EXPECT_TRUE(peer.Process());
    EXPECT_TRUE(peer.TakeSent().empty());
    peer->nSendBytes += 80;
    EXPECT_TRUE(peer.Process());
    EXPECT_EQ(Commands(peer.TakeSent()), (std::vector<std::string>{"block"}));

    // Over 50000 entries: 20 points and nothing queued.
    testutil::CLogCapture log;
    EXPECT_TRUE(peer.SendMsg("getdata", Invs(MSG_BLOCK, std::vector<uint256>(MAX_INV_SZ + 1, HashAt(1)))));
    EXPECT_NE(log.Finish().find("ERROR: message getdata size() = 50001\n"), std::string::npos);
    EXPECT_EQ(peer->nMisbehavior, 20);
    EXPECT_TRUE(peer->vRecvGetData.empty());
    EXPECT_TRUE(peer.TakeSent().empty());
}

TEST_F(PeerMessages, TransactionsFromTheRelayMapThePoolOrNotFound)
{
    CFakePeer source;
    source.Handshake();
    const CTransaction tx = Spend(Coinbase(1), 0, {10 * COIN});
    EXPECT_TRUE(source.Send("tx", TxPayload(tx)));
    // The pool holds it and so does the relay map.
    CFakePeer peer(IPv4Address(0x01020305));
    peer.Handshake();
    peer->nSendBytes = 100000000;

    // An unknown block item ends the call, without "notfound"; the
    // transaction follows on the next call.
    EXPECT_TRUE(peer.SendMsg("getdata", std::vector<CInv>{CInv(MSG_BLOCK, HashOf(9)), CInv(MSG_TX, tx.GetHash())}));
    EXPECT_TRUE(peer.TakeSent().empty());
    EXPECT_TRUE(peer.Process());
    std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"tx"}));
    EXPECT_EQ(vSent[0].Read<CTransaction>().GetHash(), tx.GetHash());

    // Gone from the pool, still served from the relay map.
    mempool.clear();
    EXPECT_TRUE(peer.SendMsg("getdata", Invs(MSG_TX, {tx.GetHash()})));
    EXPECT_EQ(Commands(peer.TakeSent()), (std::vector<std::string>{"tx"}));

    // From the pool alone, and unknown ones answered together.
    {
        LOCK(cs_mapRelay);
        mapRelay.clear();
        vRelayExpiration.clear();
    }
    const CTransaction tx2 = Spend(Coinbase(2), 0, {10 * COIN});
    {
        LOCK(cs_main);
        CTransaction copy = tx2;
        ASSERT_TRUE(AcceptToMemoryPool(mempool, copy, true, nullptr));
    }
    EXPECT_TRUE(peer.SendMsg("getdata", std::vector<CInv>{CInv(MSG_TX, HashOf(1)), CInv(MSG_TX, tx2.GetHash()),
                                                          CInv(MSG_TX, tx.GetHash()), CInv(7, HashOf(2))}));
    vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"tx", "notfound"}));
    EXPECT_EQ(vSent[0].Read<CTransaction>().GetHash(), tx2.GetHash());
    EXPECT_EQ(Texts(InvOf(vSent[1])), Texts(Invs(MSG_TX, {HashOf(1), tx.GetHash()})));
    EXPECT_TRUE(peer->vRecvGetData.empty());

    // A lone entry of a type we do not know: logged by its number, nothing
    // sent, no failure.
    testutil::CLogCapture log;
    EXPECT_TRUE(peer.SendMsg("getdata", Invs(7, {HashOf(3)})));
    const std::string text = log.Finish();
    EXPECT_NE(text.find("received getdata for: type 7 " + HashOf(3).ToString()), std::string::npos) << text;
    EXPECT_EQ(text.find("FAILED"), std::string::npos) << text;
    EXPECT_TRUE(peer.TakeSent().empty());
}

TEST_F(PeerMessages, FilteredBlocksAreFollowedByTheirMatches)
{
    CFakePeer source;
    source.Handshake();
    // Stamped no later than the block that holds them.
    const unsigned int nTime = (unsigned int)(chain->nTimeBase + chain->nSpacing * (nBestHeight + 1));
    std::vector<CTransaction> vtx;
    for (int h = 1; h <= 3; h++)
        vtx.push_back(chain->Spend({{Coinbase(h), 0}}, {(10 + h) * COIN}, nTime));
    CBlock block = chain->MakeBlock(pindexBest, vtx);
    ASSERT_TRUE(chaintest::CChainNode::Process(block));
    ASSERT_EQ(hashBestChain, block.GetHash());

    CFakePeer peer(IPv4Address(0x01020305));
    peer.Handshake();
    peer->nSendBytes = 100000000;

    // The default filter matches every transaction.
    EXPECT_TRUE(peer.SendMsg("getdata", Invs(MSG_FILTERED_BLOCK, {block.GetHash()})));
    std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"merkleblock", "tx", "tx", "tx", "tx"}));
    for (size_t i = 0; i < block.vtx.size(); i++)
        EXPECT_EQ(vSent[i + 1].Read<CTransaction>().GetHash(), block.vtx[i].GetHash());

    // A filter naming two; the peer knows one of them already.
    CBloomFilter filter(10, 0.0001, 5, BLOOM_UPDATE_NONE);
    filter.insert(vtx[0].GetHash());
    filter.insert(vtx[2].GetHash());
    EXPECT_TRUE(peer.SendMsg("filterload", filter));
    peer->AddInventoryKnown(CInv(MSG_TX, vtx[0].GetHash()));
    EXPECT_TRUE(peer.SendMsg("getdata", Invs(MSG_FILTERED_BLOCK, {block.GetHash()})));
    vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"merkleblock", "tx"}));
    EXPECT_EQ(vSent[1].Read<CTransaction>().GetHash(), vtx[2].GetHash());
    CMerkleBlock merkleBlock = vSent[0].Read<CMerkleBlock>();
    EXPECT_EQ(merkleBlock.header.GetHash(), block.GetHash());
    std::vector<uint256> vMatch;
    EXPECT_EQ(merkleBlock.txn.ExtractMatches(vMatch), block.hashMerkleRoot);
    EXPECT_EQ(vMatch, (std::vector<uint256>{vtx[0].GetHash(), vtx[2].GetHash()}));
}

TEST_F(PeerMessages, ABlockThatCannotBeReadIsListedAsNotFound)
{
    CFakePeer peer;
    peer.Handshake();
    peer->nSendBytes = 100000000;
    const uint256 hash = HashAt(2);
    CBlockIndex* pindex = chaintest::CChainNode::Index(hash);
    const unsigned int nBlockPosSaved = pindex->nBlockPos;
    {
        LOCK(cs_main);
        // The index points past every record of its file.
        pindex->nBlockPos = 100000000;
    }
    for (int type : {MSG_BLOCK, MSG_FILTERED_BLOCK}) {
        testutil::CLogCapture log;
        EXPECT_TRUE(peer.SendMsg("getdata", Invs(type, {hash})));
        EXPECT_NE(log.Finish().find("ProcessGetData() : cannot read block " + hash.ToString() + " from disk"),
                  std::string::npos);
        const std::vector<CSentMessage> vSent = peer.TakeSent();
        ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"notfound"})) << type;
        EXPECT_EQ(Texts(InvOf(vSent[0])), Texts(Invs(type, {hash})));
    }
    LOCK(cs_main);
    pindex->nBlockPos = nBlockPosSaved;
}

// ---------------------------------------------------------------------------
// Chain download

TEST_F(PeerMessages, GetBlocksAnnouncesFiveHundredAndContinues)
{
    chain->Extend(pindexBest, 510 - nBestHeight);
    ASSERT_EQ(nBestHeight, 510);
    CFakePeer peer;
    peer.Handshake();
    peer->nSendBytes = 100000000;

    // From genesis: blocks 1 to 500, queued for the send loop.
    CBlockLocator locator;
    {
        LOCK(cs_main);
        locator.Set(pindexGenesisBlock);
    }
    EXPECT_TRUE(peer.SendMsg("getblocks", locator, uint256(0)));
    EXPECT_TRUE(peer.TakeSent().empty());
    EXPECT_EQ(peer->hashContinue, HashAt(500));
    std::vector<uint256> vExpected;
    for (int h = 1; h <= 500; h++)
        vExpected.push_back(HashAt(h));
    EXPECT_EQ(Queued(peer), Texts(Invs(MSG_BLOCK, vExpected)));
    peer.Pass(false);
    std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"ping", "inv"}));
    EXPECT_EQ(Texts(InvOf(vSent[1])), Texts(Invs(MSG_BLOCK, vExpected)));

    // Asking for the 500th brings the block and our best block's
    // announcement, sent at once even though the peer knows it.
    peer->AddInventoryKnown(CInv(MSG_BLOCK, hashBestChain));
    EXPECT_TRUE(peer.SendMsg("getdata", Invs(MSG_BLOCK, {HashAt(500)})));
    vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"block", "inv"}));
    EXPECT_EQ(Texts(InvOf(vSent[1])), Texts(Invs(MSG_BLOCK, {hashBestChain})));
    EXPECT_EQ(peer->hashContinue, uint256(0));

    // A stop hash right after the locator: nothing.
    {
        LOCK(cs_main);
        locator.Set(FindBlockByHeight(505));
    }
    EXPECT_TRUE(peer.SendMsg("getblocks", locator, HashAt(506)));
    EXPECT_TRUE(Queued(peer).empty());
    // A stop hash further on ends the list before it.
    EXPECT_TRUE(peer.SendMsg("getblocks", locator, HashAt(508)));
    EXPECT_EQ(Queued(peer), Texts(Invs(MSG_BLOCK, {HashAt(506), HashAt(507)})));
}

TEST_F(PeerMessages, GetHeaders)
{
    CFakePeer peer;
    peer.Handshake();

    // No locator and an unknown stop: no answer.
    EXPECT_TRUE(peer.SendMsg("getheaders", CBlockLocator(), HashOf(1)));
    EXPECT_TRUE(peer.TakeSent().empty());

    // No locator and a known stop: that one header, as the header and two
    // empty vectors.
    EXPECT_TRUE(peer.SendMsg("getheaders", CBlockLocator(), HashAt(2)));
    std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"headers"}));
    CBlockHeader header;
    {
        LOCK(cs_main);
        header = FindBlockByHeight(2)->GetBlockHeader();
    }
    EXPECT_EQ(vSent[0].payload, Payload(PROTOCOL_VERSION, (unsigned char)1, header, (unsigned char)0, (unsigned char)0));

    // From a locator: the following headers, up to the stop.
    CBlockLocator locator;
    {
        LOCK(cs_main);
        locator.Set(FindBlockByHeight(1));
    }
    EXPECT_TRUE(peer.SendMsg("getheaders", locator, HashAt(3)));
    vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"headers"}));
    std::vector<CBlock> vHeaders = vSent[0].Read<std::vector<CBlock> >();
    ASSERT_EQ(vHeaders.size(), 2u);
    EXPECT_EQ(vHeaders[0].GetHash(), HashAt(2));
    EXPECT_EQ(vHeaders[1].GetHash(), HashAt(3));
    EXPECT_TRUE(vHeaders[1].vtx.empty());

    // From our best block: an empty list.
    {
        LOCK(cs_main);
        locator.Set(pindexBest);
    }
    EXPECT_TRUE(peer.SendMsg("getheaders", locator, uint256(0)));
    vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"headers"}));
    EXPECT_EQ(vSent[0].payload, Bytes{0});
}

// ---------------------------------------------------------------------------
// The send loop

TEST_F(PeerMessages, SendLoopWaitsForVersionAndForTheChainLock)
{
    CFakePeer peer;
    peer->fStartSync = true;
    peer.Pass(true);
    EXPECT_TRUE(peer.TakeSent().empty());
    EXPECT_TRUE(peer->fStartSync);

    peer.Handshake();
    // Another thread holds cs_main: this pass sends nothing.
    {
        CHeldElsewhere held(cs_main);
        peer.Pass(true);
        EXPECT_TRUE(peer.TakeSent().empty());
    }

    // Now: the first ping and the download's first "getblocks".
    peer.Pass(true);
    const std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"ping", "getblocks"}));
    EXPECT_EQ(ReadGetBlocks(vSent[1]).vHave[0], hashBestChain);
    EXPECT_FALSE(peer->fStartSync);

    // While importing, the download waits.
    CFakePeer other(IPv4Address(0x01020305));
    other.Handshake();
    other->fStartSync = true;
    fImporting = true;
    other.Pass(true);
    EXPECT_EQ(other.TakeCommands(), (std::vector<std::string>{"ping"}));
    EXPECT_TRUE(other->fStartSync);
    fImporting = false;
}

TEST_F(PeerMessages, Pings)
{
    // An old peer: an empty ping, nothing outstanding, again after the
    // interval.
    CFakePeer old;
    OldHandshake(old, PONG_VERSION);
    old.Pass();
    std::vector<CSentMessage> vSent = old.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"ping"}));
    EXPECT_TRUE(vSent[0].payload.empty());
    EXPECT_EQ(old->nPingNonceSent, 0u);
    old.Pass();
    EXPECT_TRUE(old.TakeSent().empty());
    old->nPingUsecStart -= PING_INTERVAL * 1000000 + 1;
    old.Pass();
    EXPECT_EQ(old.TakeCommands(), (std::vector<std::string>{"ping"}));

    // A newer one: a nonce, and no other ping while it is outstanding.
    CFakePeer peer(IPv4Address(0x01020305));
    OldHandshake(peer, PONG_VERSION + 1);
    peer.Pass();
    vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"ping"}));
    const uint64 nonce = vSent[0].Read<uint64>();
    EXPECT_NE(nonce, 0u);
    EXPECT_EQ(peer->nPingNonceSent, nonce);
    peer->nPingUsecStart -= PING_INTERVAL * 1000000 + 1;
    peer.Pass();
    EXPECT_TRUE(peer.TakeSent().empty());
    // A queued ping goes anyway, with a new nonce.
    peer->fPingQueued = true;
    peer.Pass();
    vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"ping"}));
    EXPECT_EQ(peer->nPingNonceSent, vSent[0].Read<uint64>());
    EXPECT_NE(peer->nPingNonceSent, nonce);
    EXPECT_FALSE(peer->fPingQueued);
    // Its answer ends it.
    EXPECT_TRUE(peer.SendMsg("pong", peer->nPingNonceSent));
    EXPECT_EQ(peer->nPingNonceSent, 0u);
}

TEST_F(PeerMessages, InventoryIsTrickled)
{
    CFakePeer peer;
    peer.Handshake();
    peer.Pass();
    peer.TakeSent();

    // On a pass where the peer is not the trickle peer, some transactions
    // go at once and the others wait; blocks always go.
    std::vector<CInv> vTx;
    for (uint64 n = 0; n < 64; n++)
        vTx.push_back(CInv(MSG_TX, HashOf(n)));
    for (const CInv& inv : vTx)
        peer->PushInventory(inv);
    peer->PushInventory(CInv(MSG_BLOCK, HashOf(100)));
    peer.Pass(false);
    std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"inv"}));
    std::vector<std::string> vNow = Texts(InvOf(vSent[0]));
    EXPECT_NE(std::find(vNow.begin(), vNow.end(), CInv(MSG_BLOCK, HashOf(100)).ToString()), vNow.end());
    std::vector<std::string> vWaiting = Queued(peer);
    EXPECT_FALSE(vWaiting.empty());
    EXPECT_GT(vNow.size(), 1u);
    std::set<std::string> setAll(vNow.begin(), vNow.end());
    setAll.insert(vWaiting.begin(), vWaiting.end());
    EXPECT_EQ(setAll.size(), vTx.size() + 1);
    // The choice is the same on every pass.
    peer.Pass(false);
    EXPECT_TRUE(peer.TakeSent().empty());
    EXPECT_EQ(Queued(peer), vWaiting);
    // The trickle peer gets the rest.
    peer.Pass(true);
    vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"inv"}));
    EXPECT_EQ(Texts(InvOf(vSent[0])), vWaiting);
    EXPECT_TRUE(Queued(peer).empty());

    // Known entries are dropped, not kept; at most 1000 per message.
    for (uint64 n = 0; n < 2500; n++)
        peer->PushInventory(CInv(MSG_TX, HashOf(1000 + n)));
    {
        LOCK(peer->cs_inventory);
        peer->vInventoryToSend.insert(peer->vInventoryToSend.begin(), vTx[0]);
    }
    peer.Pass(true);
    vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"inv", "inv", "inv"}));
    EXPECT_EQ(InvOf(vSent[0]).size(), 1000u);
    EXPECT_EQ(InvOf(vSent[1]).size(), 1000u);
    EXPECT_EQ(InvOf(vSent[2]).size(), 500u);
    EXPECT_TRUE(Queued(peer).empty());

    // A queue that another thread holds waits for a later pass.
    peer->PushInventory(CInv(MSG_BLOCK, HashOf(5000)));
    {
        CHeldElsewhere held(peer->cs_inventory);
        peer.Pass(true);
        EXPECT_TRUE(peer.TakeSent().empty());
    }
    EXPECT_EQ(Queued(peer), Texts({CInv(MSG_BLOCK, HashOf(5000))}));
    peer.Pass(true);
    EXPECT_EQ(peer.TakeCommands(), (std::vector<std::string>{"inv"}));
}

TEST_F(PeerMessages, AddressesGoToTheTricklePeer)
{
    CFakePeer peer;
    peer.Handshake();
    peer.Pass();
    peer.TakeSent();
    const uint32_t nNow = (uint32_t)GetAdjustedTime();
    const std::vector<CAddress> vAddr = Addresses(0x0B000001, 2100, nNow);
    for (const CAddress& addr : vAddr)
        peer->PushAddress(addr);
    peer->PushAddress(vAddr[0]); // twice: sent once
    peer.Pass(false);
    EXPECT_TRUE(peer.TakeSent().empty());
    peer.Pass(true);
    const std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"addr", "addr", "addr"}));
    const std::vector<CAddress> vFirst = vSent[0].Read<std::vector<CAddress> >();
    EXPECT_EQ(vFirst.size(), 1000u);
    EXPECT_EQ(vFirst[0].nTime, nNow);
    EXPECT_EQ(vSent[1].Read<std::vector<CAddress> >().size(), 1000u);
    EXPECT_EQ(vSent[2].Read<std::vector<CAddress> >().size(), 100u);
    EXPECT_TRUE(peer->vAddrToSend.empty());
    // Known now: not sent again.
    peer->vAddrToSend.push_back(vAddr[5]);
    peer.Pass(true);
    EXPECT_TRUE(peer.TakeSent().empty());
}

TEST_F(PeerMessages, DailyAddressRebroadcast)
{
    // The chain height and the rebroadcast time go back at the end.
    testutil::CStateGuard local;
    CFakePeer first;
    first.Handshake();
    CFakePeer second(IPv4Address(0x01020305));
    second.Handshake();

    // Out of the initial download: the chain is at the checkpoints'
    // estimate and its tip has stood for a while.
    const int64 nStart = GetTime() + 1000;
    {
        LOCK(cs_main);
        nBestHeight = Checkpoints::GetTotalBlocksEstimate();
    }
    SetMockTime(nStart - 20);
    IsInitialBlockDownload(); // the tip is seen from here on
    SetMockTime(nStart);
    ASSERT_FALSE(IsInitialBlockDownload());

    const CService ours(CNetAddr("5.6.7.8"), 15714);
    ASSERT_TRUE(AddLocal(ours, LOCAL_MANUAL));
    // The addresses of our own that each pass sends.
    auto OursSent = [&](CFakePeer& peer) {
        peer.Pass(true);
        std::vector<std::string> v;
        for (const CSentMessage& msg : peer.TakeSent()) {
            if (msg.strCommand == "addr")
                for (const CAddress& addr : msg.Read<std::vector<CAddress> >())
                    v.push_back(addr.ToStringIPPort());
        }
        return v;
    };
    const std::vector<std::string> vOurs{ours.ToStringIPPort()};
    const CAddress addrOther = IPv4Address(0x0B000001);

    // The first one after start: every peer is told, but what a peer is
    // known to have stays known, our address included.
    nLastRebroadcast = 0;
    first->setAddrKnown.insert(CAddress(ours));
    first->setAddrKnown.insert(addrOther);
    EXPECT_EQ(OursSent(first), std::vector<std::string>{});
    EXPECT_EQ(nLastRebroadcast, nStart);
    EXPECT_EQ(first->setAddrKnown.count(addrOther), 1u);
    EXPECT_EQ(OursSent(second), vOurs);

    // Not again within the day.
    SetMockTime(nStart + 24 * 60 * 60);
    EXPECT_EQ(OursSent(first), std::vector<std::string>{});
    EXPECT_EQ(OursSent(second), std::vector<std::string>{});
    EXPECT_EQ(nLastRebroadcast, nStart);

    // The next day, the known addresses are forgotten and ours goes to
    // every peer again.
    SetMockTime(nStart + 24 * 60 * 60 + 1);
    EXPECT_EQ(OursSent(first), vOurs);
    EXPECT_EQ(first->setAddrKnown.count(addrOther), 0u);
    EXPECT_EQ(OursSent(second), vOurs);
    EXPECT_EQ(nLastRebroadcast, nStart + 24 * 60 * 60 + 1);

    // The send loop holds the peer's send lock, which comes after the peer
    // table's: a busy table is not waited for, the rebroadcast waits for a
    // later pass.
    const int64 nDue = nStart + 2 * (24 * 60 * 60 + 1);
    SetMockTime(nDue);
    {
        CHeldElsewhere held(cs_vNodes);
        EXPECT_EQ(OursSent(first), std::vector<std::string>{});
        EXPECT_EQ(nLastRebroadcast, nStart + 24 * 60 * 60 + 1);
    }
    EXPECT_EQ(OursSent(first), vOurs);
    EXPECT_EQ(nLastRebroadcast, nDue);
}

TEST_F(PeerMessages, DueRequestsAreSent)
{
    CFakePeer peer;
    peer.Handshake();
    peer.Pass();
    peer.TakeSent();
    const int64 nNow = GetTime() * 1000000;
    const CInv invDue(MSG_TX, HashOf(1));
    const CInv invLater(MSG_TX, HashOf(2));
    const CInv invHad(MSG_BLOCK, HashAt(2));
    peer->mapAskFor.insert(std::make_pair(nNow - 5, invDue));
    peer->mapAskFor.insert(std::make_pair(nNow - 4, invHad));
    peer->mapAskFor.insert(std::make_pair(nNow + 60 * 1000000, invLater));
    mapAlreadyAskedFor[invHad] = 17;
    peer.Pass();
    const std::vector<CSentMessage> vSent = peer.TakeSent();
    ASSERT_EQ(Commands(vSent), (std::vector<std::string>{"getdata"}));
    EXPECT_EQ(Texts(InvOf(vSent[0])), Texts({invDue}));
    EXPECT_GE(mapAlreadyAskedFor[invDue], nNow);
    EXPECT_EQ(mapAlreadyAskedFor[invHad], 17);
    ASSERT_EQ(peer->mapAskFor.size(), 1u);
    EXPECT_EQ(peer->mapAskFor.begin()->second.ToString(), invLater.ToString());

    // At most 1000 per message.
    for (uint64 n = 0; n < 1001; n++)
        peer->mapAskFor.insert(std::make_pair(nNow - 10, CInv(MSG_TX, HashOf(100 + n))));
    peer.Pass();
    EXPECT_EQ(peer.TakeCommands(), (std::vector<std::string>{"getdata", "getdata"}));
}

} // namespace

// ---------------------------------------------------------------------------
// The chain's way to the peers

// Without the bridge installed the chain has no peers: every call is a no-op
// (a punishment reports no ban), and the same calls reach a peer once the
// bridge is back.
TEST_F(PeerMessages, WithoutTheBridgeTheChainReachesNoPeer)
{
    CFakePeer peer;
    peer->nVersion = PROTOCOL_VERSION;
    peer->nStartingHeight = 0;
    mapArgs["-banscore"] = "10";
    CSyncCheckpoint checkpoint;
    checkpoint.hashCheckpoint = HashOf(0xc4);
    const uint256 hash = HashOf(0x3a);
    auto callAll = [&]() {
        const bool fBanned = PeerMisbehaving(peer.node.get(), 10);
        PeerAskFor(peer.node.get(), CInv(MSG_BLOCK, hash));
        {
            LOCK(cs_main);
            PeerPushGetBlocks(peer.node.get(), pindexBest, hash);
        }
        AnnounceBlockToPeers(hash, 1, 0);
        RelayCheckpointToPeers(checkpoint);
        return fBanned;
    };

    const CChainPeers prev = SetChainPeers(CChainPeers());
    EXPECT_FALSE(callAll());
    EXPECT_EQ(peer->nMisbehavior, 0);
    EXPECT_TRUE(peer->mapAskFor.empty());
    EXPECT_TRUE(peer.TakeCommands().empty());
    {
        LOCK(peer->cs_inventory);
        EXPECT_TRUE(peer->vInventoryToSend.empty());
    }

    SetChainPeers(prev);
    EXPECT_TRUE(callAll());
    EXPECT_EQ(peer->nMisbehavior, 10);
    EXPECT_EQ(peer->mapAskFor.size(), 1u);
    EXPECT_EQ(peer.TakeCommands(), std::vector<std::string>({"getblocks", "checkpoint"}));
    LOCK(peer->cs_inventory);
    ASSERT_EQ(peer->vInventoryToSend.size(), 1u);
    EXPECT_EQ(peer->vInventoryToSend[0].ToString(), CInv(MSG_BLOCK, hash).ToString());
}
