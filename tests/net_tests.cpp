// The peer object: outgoing message framing and sending, the "version"
// message, inventory and address announcements, data-request scheduling and
// its bounds, misbehaviour scores and the ban list, "getblocks" requests,
// reference counting, statistics, the peer table's searches, the network
// signals and relaying transactions through the peers' filters; our own
// addresses, the reachable and limited networks and interface discovery.

#include "test_state.h"

#include "net.h"

#include "addrman.h"
#include "chainparams.h"
#include "hash.h"
#include "main.h"
#include "main_net.h"
#include "script.h"
#include "timedata.h"
#include "util.h"
#include "version.h"

#include "chain_peers.h"
#include "log_capture.h"
#include "socket_pair.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <ios>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using testutil::Bytes;

CAddress Address(uint32_t ipv4, unsigned short port = 5556)
{
    struct in_addr in4;
    in4.s_addr = htonl(ipv4);
    return CAddress(CService(in4, port));
}

using testutil::HashOf;

// Inventory as text, for comparisons (CInv has an order but no equality).
std::vector<std::string> Texts(const std::vector<CInv>& v)
{
    std::vector<std::string> out;
    for (const CInv& inv : v)
        out.push_back(inv.ToString());
    return out;
}

// The multimap is walked in key order, so comparing the result checks the schedule's order as well
// as its times and items.
std::vector<std::pair<int64, std::string>> Texts(const std::multimap<int64, CInv>& m)
{
    std::vector<std::pair<int64, std::string>> out;
    for (const auto& item : m)
        out.push_back(std::make_pair(item.first, item.second.ToString()));
    return out;
}

Bytes ToBytes(const CSerializeData& data)
{
    return Bytes(data.begin(), data.end());
}

// A framed message as the peer would receive it: header and payload.
Bytes Framed(const std::string& command, const Bytes& payload)
{
    // The expected bytes are put together here, apart from the peer's own sending code. The
    // header's checksum field takes the first 4 bytes of the payload's hash, copied as raw bytes
    // so that their order on the wire is that of the hash. Header and payload sizes add up: a
    // "ping" with an 8-byte nonce is 24 + 8 = 32 bytes.
    CMessageHeader hdr(command.c_str(), static_cast<unsigned int>(payload.size()));
    const uint256 hash = Hash(payload.begin(), payload.end());
    std::memcpy(&hdr.nChecksum, hash.begin(), 4);
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << hdr;
    Bytes out(ss.begin(), ss.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Serializes its arguments in order with a left fold over one stream. The version matters to the
// result: a CAddress written at INIT_PROTO_VERSION lacks the time field, so a test must pass the
// version that the peer's send stream has at that moment.
template <typename... Args>
Bytes PayloadOf(int nVersion, const Args&... args)
{
    CDataStream ss(SER_NETWORK, nVersion);
    (void)(ss << ... << args);
    return Bytes(ss.begin(), ss.end());
}

// Whether another thread can take the lock now (the lock is recursive, so
// the test's own thread always could).
bool FreeForOtherThreads(CCriticalSection& cs)
{
    // The flag is read after join, so the two threads do not race for it. TRY_LOCK lets go at the
    // end of the lambda, so probing a free lock leaves it free.
    bool fFree = false;
    std::thread t([&] {
        TRY_LOCK(cs, lockOther);
        fFree = lockOther;
    });
    t.join();
    return fFree;
}

using testutil::SocketPair;

// A payload whose serialization fails part-way.
struct Unwritable {
    // Two of the announced four bytes reach the stream before the throw. The sender is then left
    // with a half-written message that it has to discard.
    unsigned int GetSerializeSize(int, int) const { return 4; }
    template <typename Stream>
    void Serialize(Stream& s, int, int) const
    {
        s.write("ab", 2);
        throw std::ios_base::failure("cannot write");
    }
    template <typename Stream>
    void Unserialize(Stream&, int, int)
    {
    }
};

// Resets the process-wide state of the peer module before each test and
// puts the options, flags and tables back after it. Peers on a real socket
// are made inbound where a test looks at what they send, as an outbound
// peer sends its "version" at once.
class NetTest : public ::testing::Test
{
protected:
    // Every category on, but written nowhere unless a test captures it; the
    // process state goes back when the test ends.
    testutil::CDebugCategories debug;
    // The chain state the network reads (the height in "version"), as
    // start-up connects it.
    testutil::CChainPeersGuard peers;

    // The guards declared above are members, so they are built before this runs and destroyed
    // after TearDown.
    void SetUp() override { ResetNetState(); }

    // The time samples a test added may leave the offset at 0, where the
    // guard cannot see them.
    void TearDown() override
    {
        ResetTimeData();
    }

    // Gives the tests an unqualified name for the reset, which table-driven tests call again at
    // the top of each case so that addresses, limits and bans of the previous case do not leak
    // into the next.
    static void ResetNetState() { testutil::ResetNetState(); }

    // Runs f with console logging switched on and returns exactly what reached stdout in that
    // time. GoogleTest allows one stdout capture at a time, so calls cannot be nested. An
    // exception leaving f would skip the end of the capture and leave logging on, so code that
    // throws has to be caught inside f.
    static std::string LogOf(const std::function<void()>& f)
    {
        fPrintToConsole = true;
        testing::internal::CaptureStdout();
        f();
        const std::string out = testing::internal::GetCapturedStdout();
        fPrintToConsole = false;
        return out;
    }
};

} // namespace

// Queued and received messages live in buffers that are wiped when freed.
static_assert(std::is_same<CSerializeData::allocator_type, zero_after_free_allocator<char>>::value,
              "message buffers must be wiped when freed");
static_assert(std::is_same<decltype(CNode::vSendMsg)::value_type, CSerializeData>::value,
              "queued messages must be wiped when freed");

// The mock clock is set before the peer is built because the constructor records the connection
// time. INVALID_SOCKET keeps this outbound peer from sending its "version", so the send queue and
// byte counts can be checked in their initial state.
TEST_F(NetTest, NewPeer)
{
    SetMockTime(1500000000);
    CNode node(INVALID_SOCKET, Address(0x01020304));
    EXPECT_EQ(node.addrName, "1.2.3.4:5556");
    EXPECT_EQ(node.nVersion, 0);
    EXPECT_EQ(node.nStartingHeight, -1);
    EXPECT_EQ(node.hashCheckpointKnown, uint256(0));
    EXPECT_EQ(node.pindexLastGetBlocksBegin, nullptr);
    EXPECT_EQ(node.hashLastGetBlocksEnd, uint256(0));
    EXPECT_EQ(node.nMisbehavior, 0);
    EXPECT_EQ(node.GetRefCount(), 0);
    EXPECT_FALSE(node.fInbound);
    EXPECT_FALSE(node.fDisconnect);
    EXPECT_EQ(node.nTimeConnected, 1500000000);
    EXPECT_EQ(node.ssSend.GetType(), SER_NETWORK);
    EXPECT_EQ(node.ssSend.GetVersion(), INIT_PROTO_VERSION);
    EXPECT_TRUE(node.vSendMsg.empty());
    EXPECT_EQ(node.nRecvVersion, INIT_PROTO_VERSION);
    EXPECT_EQ(node.nServices, 0u);
    EXPECT_EQ(node.nRecvBytes, 0u);
    EXPECT_EQ(node.nLastRecv, 0);
    EXPECT_EQ(node.nTimeOffset, 0);
    EXPECT_EQ(node.nBlocksRequested, 0u);
    EXPECT_FALSE(node.addrLocal.IsValid());
    EXPECT_EQ(node.strSubVer, "");
    EXPECT_FALSE(node.fOneShot || node.fClient || node.fNetworkNode || node.fSuccessfullyConnected ||
                 node.fRelayTxes || node.fStartSync || node.fGetAddr || node.fPingQueued);
    EXPECT_FALSE(node.grantOutbound);
    EXPECT_EQ(node.hashContinue, uint256(0));
    EXPECT_EQ(node.setAddrKnown.max_size(), 5000u);
    // This bound follows from the send buffer: the default of 1000000 bytes divided by 1000 gives
    // 1000 entries. The -maxsendbuffer option changes it, as InventoryKnownIsNotAnnounced and
    // BufferSizesAreComputedIn64Bits check.
    EXPECT_EQ(node.setInventoryKnown.max_size(), 1000u);
    EXPECT_TRUE(node.setKnown.empty());
    EXPECT_EQ(node.nPingNonceSent, 0u);
    EXPECT_EQ(node.nPingUsecStart, 0);
    EXPECT_EQ(node.nPingUsecTime, 0);
    // The filter a peer starts with matches everything.
    ASSERT_TRUE(node.pfilter != nullptr);
    EXPECT_TRUE(node.pfilter->IsFull());
    // An empty transaction has no output, input or script data that a filter could hold, so a
    // match here can come only from the filter being full.
    EXPECT_TRUE(node.pfilter->IsRelevantAndUpdate(CTransaction()));

    // A name passed to the constructor takes the place of the address text in addrName. FindNode
    // by string relies on that.
    CNode named(INVALID_SOCKET, Address(0x01020304), "seed.example:5556", true);
    EXPECT_EQ(named.addrName, "seed.example:5556");
    EXPECT_TRUE(named.fInbound);
}

// Pushes five kinds of message to a peer without a socket and compares each queued buffer byte for
// byte with a frame built by Framed. As nothing can be sent, the running total nSendSize must grow
// by the full size of every message.
TEST_F(NetTest, QueuedMessageFraming)
{
    CInv inv(MSG_BLOCK, HashOf(1));
    CDataStream stored(SER_NETWORK, PROTOCOL_VERSION);
    // A string serializes as its length and its characters, so the stream holds the bytes 3, 'r',
    // 'a', 'w'. The "tx" case expects exactly these four as payload, with no second length in
    // front.
    stored << std::string("raw");
    const CAddress addr = Address(0x05060708, 8333);

    // One message: the command name, the call that queues it on a given peer, and the payload
    // bytes expected after the header.
    struct Case {
        std::string command;
        std::function<void(CNode&)> push;
        Bytes payload;
    };
    const Case cases[] = {
        {"verack", [](CNode& n) { n.PushMessage("verack"); }, {}},
        {"ping", [](CNode& n) { n.PushMessage("ping", uint64_t(0x0102030405060708ULL)); },
         {8, 7, 6, 5, 4, 3, 2, 1}},
        {"getdata", [&](CNode& n) { n.PushMessage("getdata", std::vector<CInv>{inv}); },
         PayloadOf(PROTOCOL_VERSION, std::vector<CInv>{inv})},
        // A stored serialization goes out raw, without a length.
        {"tx", [&](CNode& n) { n.PushMessage("tx", stored); }, {3, 'r', 'a', 'w'}},
        // Until the handshake the send stream is at version 209, where an
        // address carries no time field.
        {"addr", [&](CNode& n) { n.PushMessage("addr", std::vector<CAddress>{addr}); },
         PayloadOf(INIT_PROTO_VERSION, std::vector<CAddress>{addr})},
    };

    // Without a socket the messages stay queued, one buffer each.
    CNode node(INVALID_SOCKET, Address(0x01020304));
    size_t nQueued = 0;
    for (const Case& c : cases) {
        const std::string log = LogOf([&] { c.push(node); });
        EXPECT_EQ(log, "sending: " + c.command + " (" + std::to_string(c.payload.size()) + " bytes)\n");
        ASSERT_FALSE(node.vSendMsg.empty());
        EXPECT_EQ(ToBytes(node.vSendMsg.back()), Framed(c.command, c.payload)) << c.command;
        // The total counts headers too: after "verack" it is 24, and after "ping" it is 24 + 24 +
        // 8 = 56.
        nQueued += 24 + c.payload.size();
        EXPECT_EQ(node.nSendSize, nQueued);
        // The finished message has left the assembly stream for the queue. Bytes remaining here
        // would end up in front of the next message.
        EXPECT_TRUE(node.ssSend.empty());
    }
    EXPECT_EQ(node.vSendMsg.size(), 5u);
    EXPECT_EQ(node.nSendOffset, 0u);
    EXPECT_FALSE(node.fDisconnect);
    // Starting a message takes cs_vSend and ending it gives the lock back. A lock still held after
    // PushMessage would block other threads that want to send to this peer.
    EXPECT_TRUE(FreeForOtherThreads(node.cs_vSend));

    // The checksum of an empty payload is the start of the double SHA-256
    // of nothing.
    const Bytes verack = ToBytes(node.vSendMsg.front());
    // The 24-byte header ends with the checksum at offset 20. With no payload behind it,
    // everything from offset 20 on is those four bytes.
    EXPECT_EQ(Bytes(verack.begin() + 20, verack.end()), (Bytes{0x5d, 0xf6, 0xe0, 0xe2}));
}

// With a real socket and an empty queue, PushMessage sends by itself, without waiting for a
// separate SocketSendData call. The peer is inbound so that no "version" comes before the two
// messages on the wire.
TEST_F(NetTest, MessageIsSentAtOnce)
{
    SetMockTime(1600000000);
    SocketPair sockets;
    ASSERT_NE(sockets.ours, INVALID_SOCKET);
    CNode node(sockets.ours, Address(0x01020304), "", true);
    // The total is shared by the whole process and is not part of the state reset between tests,
    // so the test compares the difference instead of the absolute value.
    const uint64_t nTotalBefore = CNode::GetTotalBytesSent();

    node.PushMessage("ping", uint64_t(42));
    node.PushMessage("verack");

    Bytes expected = Framed("ping", PayloadOf(PROTOCOL_VERSION, uint64_t(42)));
    const Bytes verack = Framed("verack", {});
    expected.insert(expected.end(), verack.begin(), verack.end());
    EXPECT_EQ(sockets.Drain(), expected);
    EXPECT_TRUE(node.vSendMsg.empty());
    EXPECT_EQ(node.nSendSize, 0u);
    EXPECT_EQ(node.nSendOffset, 0u);
    // The count includes headers: 32 bytes for "ping" and 24 for "verack", 56 together. The peer's
    // own counter and the process-wide one must grow by the same amount.
    EXPECT_EQ(node.nSendBytes, expected.size());
    EXPECT_EQ(node.nLastSend, 1600000000);
    EXPECT_EQ(CNode::GetTotalBytesSent() - nTotalBefore, expected.size());
}

// Forces a real socket to take a message in pieces. The unsent part must stay at the front of the
// queue with its offset, later messages must wait behind it, and the receiver must finally see
// both messages whole and in order.
TEST_F(NetTest, PartialSendResumes)
{
    SocketPair sockets;
    ASSERT_NE(sockets.ours, INVALID_SOCKET);
    // Small kernel buffers on both ends make sure that the 4 MiB payload cannot fit in one go. The
    // kernel may round the requested size, so the checks below ask for an offset strictly between
    // 0 and the message size and not for a fixed number.
    const int nSmall = 4096;
    setsockopt(sockets.ours, SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof(nSmall));
    setsockopt(sockets.theirs, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof(nSmall));
    CNode node(sockets.ours, Address(0x01020304), "", true);

    const Bytes big(4 << 20, 0xab);
    node.PushMessage("block", big);
    ASSERT_EQ(node.vSendMsg.size(), 1u);
    // Copied now because the buffer leaves the queue once it has been sent, while the comparison
    // at the end still needs it.
    const Bytes first = ToBytes(node.vSendMsg.front());
    EXPECT_GT(node.nSendOffset, 0u);
    EXPECT_LT(node.nSendOffset, first.size());
    // A partly sent message still counts with its full size; what has gone out shows in
    // nSendOffset and nSendBytes.
    EXPECT_EQ(node.nSendSize, first.size());
    EXPECT_EQ(node.nSendBytes, node.nSendOffset);

    // Queued behind a partly sent message, the next one waits its turn.
    const size_t nOffset = node.nSendOffset;
    node.PushMessage("verack");
    EXPECT_EQ(node.vSendMsg.size(), 2u);
    EXPECT_EQ(node.nSendOffset, nOffset);
    EXPECT_EQ(node.nSendSize, first.size() + 24);

    Bytes received;
    // Reading first makes room in the socket, and SocketSendData then continues from the stored
    // offset. The limit of 100000 rounds turns a stalled transfer into failed checks below instead
    // of a test that hangs.
    for (int i = 0; i < 100000 && !node.vSendMsg.empty(); i++) {
        const Bytes chunk = sockets.Drain();
        received.insert(received.end(), chunk.begin(), chunk.end());
        // SocketSendData works on the queue and its offset, so the caller holds cs_vSend. The lock
        // ends with each round of the loop.
        LOCK(node.cs_vSend);
        SocketSendData(&node);
    }
    // The round that empties the queue sends after its own Drain, so its last bytes are still
    // waiting in the socket.
    const Bytes rest = sockets.Drain();
    received.insert(received.end(), rest.begin(), rest.end());

    Bytes expected = first;
    const Bytes verack = Framed("verack", {});
    expected.insert(expected.end(), verack.begin(), verack.end());
    EXPECT_TRUE(node.vSendMsg.empty());
    EXPECT_EQ(node.nSendSize, 0u);
    EXPECT_EQ(node.nSendOffset, 0u);
    EXPECT_EQ(received.size(), expected.size());
    // Compared as a plain bool, so that a mismatch does not print two buffers of 4 MiB.
    EXPECT_TRUE(received == expected);
    EXPECT_FALSE(node.fDisconnect);
}

// With the other end closed before the peer is built, the first send fails with errno 32, which is
// EPIPE on Linux. The failure must close the peer's socket and mark it for disconnection, while
// PushMessage returns normally with the lock released.
TEST_F(NetTest, SendErrorDisconnects)
{
    SocketPair sockets;
    ASSERT_NE(sockets.ours, INVALID_SOCKET);
    CloseSocket(sockets.theirs);
    CNode node(sockets.ours, Address(0x01020304), "", true);

    const std::string log = LogOf([&] { node.PushMessage("verack"); });
    EXPECT_EQ(log, "sending: verack (0 bytes)\n"
                   "socket send error 32\n"
                   "disconnecting node 1.2.3.4:5556\n");
    EXPECT_TRUE(node.fDisconnect);
    EXPECT_EQ(node.hSocket, INVALID_SOCKET);
    EXPECT_EQ(node.vSendMsg.size(), 1u); // never sent, freed with the peer
    EXPECT_TRUE(FreeForOtherThreads(node.cs_vSend));
}

// The exception strikes after the header, the integer 7 and two more bytes were written. It must
// reach the caller, but the half-built message must not reach the queue, and both the stream and
// cs_vSend must be left ready for the next message.
TEST_F(NetTest, FailedSerializationDropsTheMessage)
{
    CNode node(INVALID_SOCKET, Address(0x01020304));
    std::string log = LogOf([&] {
        EXPECT_THROW(node.PushMessage("tx", uint32_t(7), Unwritable()), std::ios_base::failure);
    });
    EXPECT_EQ(log, "sending: tx (aborted)\n");
    EXPECT_TRUE(node.vSendMsg.empty());
    EXPECT_EQ(node.nSendSize, 0u);
    EXPECT_TRUE(node.ssSend.empty());
    EXPECT_TRUE(FreeForOtherThreads(node.cs_vSend));

    // The next message is whole and unaffected.
    node.PushMessage("ping", uint64_t(1));
    // Bytes left over from the failed "tx" would show here as a wrong payload, size or checksum in
    // the "ping" frame.
    ASSERT_EQ(node.vSendMsg.size(), 1u);
    EXPECT_EQ(ToBytes(node.vSendMsg.front()), Framed("ping", PayloadOf(PROTOCOL_VERSION, uint64_t(1))));
}

// With the option present, the message is dropped for "1", for "0" and for text that is no number;
// without it the same message is queued. A dropped message must clear the stream and release the
// lock just as a sent one does.
TEST_F(NetTest, DropMessagesTestOption)
{
    CNode node(INVALID_SOCKET, Address(0x01020304));
    for (const char* value : {"1", "0", "not a number"}) {
        mapArgs["-dropmessagestest"] = value;
        const std::string log = LogOf([&] { node.PushMessage("ping", uint64_t(5)); });
        EXPECT_EQ(log, "sending: ping dropmessages DROPPING SEND MESSAGE\n(aborted)\n") << value;
        EXPECT_TRUE(node.vSendMsg.empty()) << value;
        EXPECT_TRUE(node.ssSend.empty()) << value;
        EXPECT_TRUE(FreeForOtherThreads(node.cs_vSend)) << value;
    }
    mapArgs.erase("-dropmessagestest");
    node.PushMessage("ping", uint64_t(5));
    EXPECT_EQ(node.vSendMsg.size(), 1u);
}

// Checks both sides of the known-inventory set: an item in it is not queued for announcement, and
// the set forgets its oldest entry once it is full. A small bound of 3 is tried next to the
// default of 1000 so that the option is covered too.
TEST_F(NetTest, InventoryKnownIsNotAnnounced)
{
    struct Case {
        const char* maxsendbuffer; // null: default
        size_t nBound;
    };
    for (const Case& c : {Case{nullptr, 1000}, Case{"3", 3}}) {
        // The option has to be in place before the peer is built, since the bound belongs to the
        // set the peer is created with.
        if (c.maxsendbuffer)
            mapArgs["-maxsendbuffer"] = c.maxsendbuffer;
        CNode node(INVALID_SOCKET, Address(0x01020304));
        EXPECT_EQ(node.setInventoryKnown.max_size(), c.nBound);

        const CInv first(MSG_TX, HashOf(0));
        node.AddInventoryKnown(first);
        node.PushInventory(first);
        EXPECT_TRUE(node.vInventoryToSend.empty());

        // This block entry has the same hash as the known transaction, yet it is queued: inventory
        // is told apart by type and hash together.
        const CInv unknown(MSG_BLOCK, HashOf(0));
        node.PushInventory(unknown);
        EXPECT_EQ(Texts(node.vInventoryToSend), Texts(std::vector<CInv>{unknown}));

        // Once the bound's worth of newer items is known, the first is
        // forgotten and may be announced again.
        for (size_t i = 1; i < c.nBound; i++)
            node.AddInventoryKnown(CInv(MSG_TX, HashOf(i)));
        node.PushInventory(first);
        EXPECT_EQ(node.vInventoryToSend.size(), 1u);
        // With a bound of 3 the set holds items 0, 1 and 2 after the loop, so item 0 is still
        // suppressed. Adding item 3 pushes item 0 out, and the same PushInventory call then queues
        // it.
        node.AddInventoryKnown(CInv(MSG_TX, HashOf(c.nBound)));
        node.PushInventory(first);
        EXPECT_EQ(Texts(node.vInventoryToSend), Texts(std::vector<CInv>{unknown, first}));
    }
}

// Three peers announce the same item, and the requests for it are spread over them: each later
// peer's turn comes two minutes after the previous one, which gives the earlier peer time to
// answer. The last scheduled time per item is kept in mapAlreadyAskedFor, which is shared by all
// peers.
TEST_F(NetTest, AskForSchedulesTwoMinutesApart)
{
    SetMockTime(4000000000LL);
    CNode a(INVALID_SOCKET, Address(0x01010101)), b(INVALID_SOCKET, Address(0x02020202)),
        c(INVALID_SOCKET, Address(0x03030303));
    const CInv inv(MSG_TX, HashOf(7));
    // Request times are in microseconds and start one second before the current time. With the
    // clock at 4000000000 the first request is due at 3999999999000000.
    const int64 t = (4000000000LL - 1) * 1000000;

    const std::string log = LogOf([&] { a.AskFor(inv); });
    // The logged time is the previous request time for the item, not the new one. It is 0 for the
    // first peer; for the second it is the time just given to the first, which falls at 07:06:39
    // of its day.
    EXPECT_EQ(log, "askfor " + inv.ToString() + "   0 (00:00:00)\n");
    EXPECT_EQ(LogOf([&] { b.AskFor(inv); }), "askfor " + inv.ToString() + "   " + std::to_string(t) + " (07:06:39)\n");
    c.AskFor(inv);

    typedef std::vector<std::pair<int64, std::string>> Schedule;
    // The first peer gets t, as nothing was scheduled before. The others add 120000000
    // microseconds each to the shared last time: t + 120000000, then t + 240000000.
    EXPECT_EQ(Texts(a.mapAskFor), (Schedule{{t, inv.ToString()}}));
    EXPECT_EQ(Texts(b.mapAskFor), (Schedule{{t + 120000000, inv.ToString()}}));
    EXPECT_EQ(Texts(c.mapAskFor), (Schedule{{t + 240000000, inv.ToString()}}));
    EXPECT_EQ(mapAlreadyAskedFor[inv], t + 240000000);

    // Two new items asked for in the same second still get distinct,
    // increasing times, and their requests keep that order.
    const CInv inv2(MSG_TX, HashOf(8)), inv3(MSG_BLOCK, HashOf(9));
    // The mocked clock stands still between these calls, so the order has to come from the
    // process-wide nLastAskForTime, which moves on with every scheduled request. Equal times would
    // lose the order in which the items were asked for.
    a.AskFor(inv3);
    a.AskFor(inv2);
    ASSERT_EQ(a.mapAskFor.size(), 3u);
    const auto order = Texts(a.mapAskFor);
    EXPECT_EQ(order[1].second, inv3.ToString());
    EXPECT_EQ(order[2].second, inv2.ToString());
    EXPECT_LT(order[0].first, order[1].first);
    EXPECT_LT(order[1].first, order[2].first);
    EXPECT_EQ(mapAlreadyAskedFor[inv3], order[1].first);
}

// Adds up scores of 20, 50 and 30 against the default threshold of 100. Reaching the threshold
// exactly is enough: the last call returns true, closes the socket and puts the address on the ban
// list.
TEST_F(NetTest, MisbehavingBansAtTheThreshold)
{
    SetMockTime(1700000000);
    SocketPair sockets;
    CNode node(sockets.ours, Address(0x01020304), "", true);

    // Starts as true so that the first false has to come from the call itself.
    bool fBanned = true;
    EXPECT_EQ(LogOf([&] { fBanned = node.Misbehaving(20); }), "Misbehaving: 1.2.3.4:5556 (0 -> 20)\n");
    EXPECT_FALSE(fBanned);
    EXPECT_EQ(LogOf([&] { fBanned = node.Misbehaving(50); }), "Misbehaving: 1.2.3.4:5556 (20 -> 70)\n");
    EXPECT_FALSE(fBanned);
    EXPECT_FALSE(node.fDisconnect);
    EXPECT_FALSE(CNode::IsBanned(node.addr));

    EXPECT_EQ(LogOf([&] { fBanned = node.Misbehaving(30); }),
              "Misbehaving: 1.2.3.4:5556 (70 -> 100) DISCONNECTING\n"
              "disconnecting node 1.2.3.4:5556\n");
    EXPECT_TRUE(fBanned);
    EXPECT_TRUE(node.fDisconnect);
    EXPECT_EQ(node.hSocket, INVALID_SOCKET);

    // The ban covers every port of the address, until its end time.
    EXPECT_TRUE(CNode::IsBanned(Address(0x01020304, 1)));
    EXPECT_FALSE(CNode::IsBanned(Address(0x01020305)));
    {
        LOCK(CNode::cs_setBanned);
        // The list maps an address to the end of its ban in seconds. The default length is 86400
        // seconds, one day, counted from the moment of the ban.
        EXPECT_EQ(CNode::setBanned[Address(0x01020304)], 1700000000 + 86400);
    }
    SetMockTime(1700000000 + 86399);
    EXPECT_TRUE(CNode::IsBanned(Address(0x01020304)));
    // The end time itself is no longer banned: one second earlier, at 86399, the address is still
    // refused, and at 86400 it is free.
    SetMockTime(1700000000 + 86400);
    EXPECT_FALSE(CNode::IsBanned(Address(0x01020304)));
}

// Bans the same address through several peer objects while the options change. The score belongs
// to a peer and starts at 0 for each object, but the ban belongs to the address and is carried
// from one peer to the next.
TEST_F(NetTest, BanOptions)
{
    SetMockTime(1700000000);
    const CAddress addr = Address(0x0a0b0c0d);
    // Returns a copy taken under the lock. Indexing the map would add an entry with end time 0 for
    // an address that is not listed, so it is called after a ban has been made.
    auto banEnd = [&] {
        LOCK(CNode::cs_setBanned);
        return CNode::setBanned[addr];
    };

    mapArgs["-banscore"] = "10";
    CNode first(INVALID_SOCKET, addr);
    // With the threshold at 10, a score of 9 passes and one more point bans.
    EXPECT_FALSE(first.Misbehaving(9));
    EXPECT_TRUE(first.Misbehaving(1));
    EXPECT_EQ(banEnd(), 1700000000 + 86400);

    // A shorter ban later does not cut the first one short; a longer one
    // extends it.
    mapArgs["-bantime"] = "60";
    CNode second(INVALID_SOCKET, addr);
    EXPECT_TRUE(second.Misbehaving(10));
    // The second ban would end at 1700000060, before the first one's 1700086400, so the later end
    // stays. The third ends at 1700100000 and replaces it.
    EXPECT_EQ(banEnd(), 1700000000 + 86400);
    mapArgs["-bantime"] = "100000";
    CNode third(INVALID_SOCKET, addr);
    EXPECT_TRUE(third.Misbehaving(10));
    EXPECT_EQ(banEnd(), 1700000000 + 100000);

    // An end time beyond the clock's range is held at its end.
    mapArgs["-bantime"] = "9223372036854775807";
    CNode fourth(INVALID_SOCKET, addr);
    EXPECT_TRUE(fourth.Misbehaving(10));
    // Adding the largest 64-bit value to the current time would overflow to a moment in the past
    // and end the ban at once. The sum is held at INT64_MAX instead, so the address stays banned.
    EXPECT_EQ(banEnd(), INT64_MAX);
    EXPECT_TRUE(CNode::IsBanned(addr));
}

TEST_F(NetTest, LocalPeerIsOnlyWarnedAbout)
{
    const CNetAddr loopback6("::1");
    ASSERT_TRUE(loopback6.IsLocal());
    for (const CAddress& addr : {Address(0x7f000001), Address(0x7f0000fe), Address(0x00000001), CAddress(CService(loopback6, 5556))}) {
        CNode node(INVALID_SOCKET, addr);
        bool fBanned = true;
        EXPECT_EQ(LogOf([&] { fBanned = node.Misbehaving(100); }),
                  "Warning: Local node " + node.addrName + " misbehaving (delta: 100)!\n");
        EXPECT_FALSE(fBanned);
        EXPECT_EQ(node.nMisbehavior, 0);
        EXPECT_FALSE(node.fDisconnect);
        EXPECT_FALSE(CNode::IsBanned(addr));
    }
}

// The score is an int, and signed overflow would be undefined. INT_MAX - 1 plus 5 must stop at
// 2147483647, and adding INT_MAX on top must leave it there. The large threshold keeps the peer
// from being banned before the limit is reached.
TEST_F(NetTest, ScoreSaturates)
{
    mapArgs["-banscore"] = "9000000000"; // above any int score: never banned
    CNode node(INVALID_SOCKET, Address(0x01020304));
    EXPECT_FALSE(node.Misbehaving(INT_MAX - 1));
    EXPECT_EQ(LogOf([&] { EXPECT_FALSE(node.Misbehaving(5)); }),
              "Misbehaving: 1.2.3.4:5556 (2147483646 -> 2147483647)\n");
    EXPECT_FALSE(node.Misbehaving(INT_MAX));
    EXPECT_EQ(node.nMisbehavior, INT_MAX);
}

// A request is remembered by its starting block and its stop hash, and is left out only when both
// equal those of the last one sent. The steps below repeat the pair, then change the stop hash,
// then the starting block.
TEST_F(NetTest, PushGetBlocksSkipsARepeat)
{
    // A three-block chain; only the links and hashes matter here.
    const uint256 hashes[3] = {HashOf(100), HashOf(101), HashOf(102)};
    CBlockIndex blocks[3];
    for (int i = 0; i < 3; i++) {
        // The index entry stores a pointer to its hash, not the hash, so the array above has to
        // live as long as the blocks do.
        blocks[i].phashBlock = &hashes[i];
        blocks[i].nHeight = i;
        blocks[i].pprev = i > 0 ? &blocks[i - 1] : nullptr;
    }
    // The locator closes with the genesis hash of the selected network. The made-up chain starts
    // with another hash, so hashes[0] and this one both appear in the expected list.
    const uint256 genesis = Params().HashGenesisBlock();
    const uint256 stop = HashOf(200);

    CNode node(INVALID_SOCKET, Address(0x01020304));
    // The payload is written at INIT_PROTO_VERSION because no handshake has raised the version of
    // this peer's send stream.
    auto getblocks = [](const std::vector<uint256>& vHave, const uint256& hashEnd) {
        return Framed("getblocks", PayloadOf(INIT_PROTO_VERSION, CBlockLocator(vHave), hashEnd));
    };

    // What the peer already holds as "last sent" (nothing, zero) is not sent.
    PushGetBlocks(&node, nullptr, uint256(0));
    EXPECT_TRUE(node.vSendMsg.empty());

    PushGetBlocks(&node, &blocks[2], stop);
    ASSERT_EQ(node.vSendMsg.size(), 1u);
    EXPECT_EQ(ToBytes(node.vSendMsg.back()), getblocks({hashes[2], hashes[1], hashes[0], genesis}, stop));
    EXPECT_EQ(node.pindexLastGetBlocksBegin, &blocks[2]);
    EXPECT_EQ(node.hashLastGetBlocksEnd, stop);

    PushGetBlocks(&node, &blocks[2], stop);
    EXPECT_EQ(node.vSendMsg.size(), 1u);

    PushGetBlocks(&node, &blocks[2], uint256(0));
    ASSERT_EQ(node.vSendMsg.size(), 2u);
    EXPECT_EQ(ToBytes(node.vSendMsg.back()), getblocks({hashes[2], hashes[1], hashes[0], genesis}, uint256(0)));

    // Without a starting block the locator has nothing to walk back through and holds just the
    // genesis hash.
    PushGetBlocks(&node, nullptr, stop);
    ASSERT_EQ(node.vSendMsg.size(), 3u);
    EXPECT_EQ(ToBytes(node.vSendMsg.back()), getblocks({genesis}, stop));
}

// The peer lives on the stack and is still used after its count is back at 0, so Release must
// count down without freeing the object. Releasing once more has to stop the process on the
// assertion.
TEST_F(NetTest, ReferenceCount)
{
    CNode node(INVALID_SOCKET, Address(0x01020304));
    EXPECT_EQ(node.AddRef(), &node);
    node.AddRef();
    EXPECT_EQ(node.GetRefCount(), 2);
    node.Release();
    node.Release();
    EXPECT_EQ(node.GetRefCount(), 0);

    // In the "threadsafe" style GoogleTest runs the test program afresh for the dying child
    // instead of relying on a bare fork, which matters because other tests in this program start
    // threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(node.Release(), "nRefCount > 0");
}

namespace {

// What one assembled message holds, for comparisons.
struct Received {
    std::string command;
    Bytes payload;
    // Lets whole queues be compared with one ASSERT_EQ. Receive times and versions are left out,
    // since they are checked separately.
    bool operator==(const Received& o) const { return command == o.command && payload == o.payload; }
};

std::vector<Received> Contents(const std::deque<CNetMessage>& vRecvMsg)
{
    std::vector<Received> out;
    for (const CNetMessage& msg : vRecvMsg)
        out.push_back(Received{msg.hdr.GetCommand(), Bytes(msg.vRecv.begin(), msg.vRecv.end())});
    return out;
}

// Feeds the bytes from nBegin up to, but not including, nEnd as one read. The receive lock is held
// around the call, as ReceiveMsgBytes changes the queue. The result is false when a header was
// refused.
bool Receive(CNode& node, const Bytes& bytes, size_t nBegin, size_t nEnd)
{
    LOCK(node.cs_vRecvMsg);
    return node.ReceiveMsgBytes(reinterpret_cast<const char*>(bytes.data()) + nBegin,
                                static_cast<unsigned int>(nEnd - nBegin));
}

bool Receive(CNode& node, const Bytes& bytes)
{
    return Receive(node, bytes, 0, bytes.size());
}

// A header announcing nSize payload bytes, with no payload.
Bytes HeaderOnly(const char* pszCommand, unsigned int nSize)
{
    // The size is just a number in the header, so a test can announce more than it would want to
    // allocate. The checksum stays as the header's constructor leaves it, because assembly does
    // not look at it.
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << CMessageHeader(pszCommand, nSize);
    return Bytes(ss.begin(), ss.end());
}

} // namespace

// The two messages take 32 and 61 bytes, 93 in all. Two cut positions from 0 to 93, the second not
// before the first, give 4465 ways to split them, which covers cuts inside headers, inside
// payloads, on their borders and at both ends. Each split must yield the same two messages.
TEST_F(NetTest, AssemblyFromEverySplit)
{
    const Bytes first = Framed("ping", PayloadOf(PROTOCOL_VERSION, uint64_t(0x1122334455667788ULL)));
    const Bytes second = Framed("inv", PayloadOf(PROTOCOL_VERSION, std::vector<CInv>{CInv(MSG_TX, HashOf(3))}));
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    const std::vector<Received> expected = {
        {"ping", Bytes(first.begin() + 24, first.end())},
        {"inv", Bytes(second.begin() + 24, second.end())},
    };

    // Every way of cutting the stream into three reads (empty reads too).
    for (size_t i = 0; i <= both.size(); i++) {
        for (size_t j = i; j <= both.size(); j++) {
            CNode node(INVALID_SOCKET, Address(0x01020304));
            // The receive time is stamped when a message becomes complete, so both times must lie
            // between these two clock readings.
            const int64 nBefore = GetTimeMicros();
            ASSERT_TRUE(Receive(node, both, 0, i));
            ASSERT_TRUE(Receive(node, both, i, j));
            ASSERT_TRUE(Receive(node, both, j, both.size()));
            const int64 nAfter = GetTimeMicros();

            ASSERT_EQ(Contents(node.vRecvMsg), expected) << i << "/" << j;
            for (const CNetMessage& msg : node.vRecvMsg) {
                EXPECT_TRUE(msg.complete());
                EXPECT_EQ(msg.nHdrPos, 24u);
                EXPECT_GE(msg.nTime, nBefore);
                EXPECT_LE(msg.nTime, nAfter);
            }
            EXPECT_LE(node.vRecvMsg[0].nTime, node.vRecvMsg[1].nTime);
        }
    }
}

// Follows one message at a time through assembly: collecting header bytes, switching to payload
// bytes, and completion. A message gets its receive time with its last byte, and until then nTime
// stays 0.
TEST_F(NetTest, AssemblyStates)
{
    const Bytes verack = Framed("verack", {});
    CNode node(INVALID_SOCKET, Address(0x01020304));

    // Nothing received: nothing queued.
    ASSERT_TRUE(Receive(node, verack, 0, 0));
    EXPECT_TRUE(node.vRecvMsg.empty());

    // A header in pieces of 5, 7 and 12 bytes.
    ASSERT_TRUE(Receive(node, verack, 0, 5));
    ASSERT_EQ(node.vRecvMsg.size(), 1u);
    EXPECT_FALSE(node.vRecvMsg[0].in_data);
    EXPECT_EQ(node.vRecvMsg[0].nHdrPos, 5u);
    ASSERT_TRUE(Receive(node, verack, 5, 12));
    EXPECT_EQ(node.vRecvMsg[0].nHdrPos, 12u);
    EXPECT_EQ(node.vRecvMsg[0].nTime, 0);
    EXPECT_FALSE(node.vRecvMsg[0].complete());

    // An empty payload completes with the header's 24th byte.
    const int64 nBefore = GetTimeMicros();
    // There is no payload to wait for, so the message must be complete now. If completion were
    // noticed only on the arrival of payload bytes, an empty message would wait for the next read.
    ASSERT_TRUE(Receive(node, verack, 12, 24));
    ASSERT_EQ(node.vRecvMsg.size(), 1u);
    const CNetMessage& msg = node.vRecvMsg[0];
    EXPECT_TRUE(msg.in_data);
    EXPECT_TRUE(msg.complete());
    EXPECT_GE(msg.nTime, nBefore);
    EXPECT_EQ(msg.hdr.GetCommand(), "verack");
    // The same four checksum bytes as on the wire, 5d f6 e0 e2, read as a little-endian number.
    EXPECT_EQ(msg.hdr.nChecksum, 0xe2e0f65du);
    EXPECT_TRUE(msg.vRecv.empty());

    // A partial payload: the next message starts only once it is complete.
    const Bytes ping = Framed("ping", PayloadOf(PROTOCOL_VERSION, uint64_t(9)));
    // The first 28 bytes are the whole 24-byte header and 4 of the 8 payload bytes, which is why
    // nDataPos is 4.
    ASSERT_TRUE(Receive(node, ping, 0, 28));
    ASSERT_EQ(node.vRecvMsg.size(), 2u);
    EXPECT_TRUE(node.vRecvMsg[1].in_data);
    EXPECT_EQ(node.vRecvMsg[1].nDataPos, 4u);
    EXPECT_FALSE(node.vRecvMsg[1].complete());
    EXPECT_EQ(node.vRecvMsg[1].nTime, 0);
    ASSERT_TRUE(Receive(node, ping, 28, ping.size()));
    EXPECT_EQ(node.vRecvMsg.size(), 2u);
    EXPECT_TRUE(node.vRecvMsg[1].complete());
    uint64_t nNonce = 0;
    node.vRecvMsg[1].vRecv >> nNonce;
    EXPECT_EQ(nNonce, 9u);
}

// Damages one header field at a time to show what assembly itself decides. It refuses a payload
// size above MAX_SIZE and nothing else, without logging; the other fields pass through to whoever
// takes the message from the queue.
TEST_F(NetTest, AssemblyChecksOnlyTheSize)
{
    struct Case {
        const char* name;
        Bytes header;
        bool fAccepted;
    };
    // The offsets follow the header's layout: 4 bytes of message start, 12 of command, 4 of size
    // and 4 of checksum. Byte 0 is thus in the start, byte 4 is the first of the command and byte
    // 20 the first of the checksum.
    Bytes otherStart = HeaderOnly("verack", 0);
    otherStart[0] ^= 0xff;
    Bytes badCommand = HeaderOnly("verack", 0);
    badCommand[4] = 0x01;
    Bytes badChecksum = Framed("ping", Bytes(8, 1));
    badChecksum[20] ^= 1;
    // Cuts the payload off again, so that this case too feeds just a header.
    badChecksum.resize(24);
    const Case cases[] = {
        // The message start, command and checksum are the consumer's to check.
        {"another network's start", otherStart, true},
        {"an unprintable command", badCommand, true},
        {"a wrong checksum", badChecksum, true},
        {"the largest size", HeaderOnly("block", MAX_SIZE), true},
        {"one byte more", HeaderOnly("block", MAX_SIZE + 1), false},
        {"every size bit", HeaderOnly("block", 0xffffffff), false},
    };
    for (const Case& c : cases) {
        CNode node(INVALID_SOCKET, Address(0x01020304));
        EXPECT_EQ(LogOf([&] { EXPECT_EQ(Receive(node, c.header), c.fAccepted) << c.name; }), "") << c.name;
        // A refused message stays in the queue with in_data still false. It is cleared when the
        // peer is disconnected, as DisconnectEmptiesTheReceiveQueueWhenFree shows.
        ASSERT_EQ(node.vRecvMsg.size(), 1u) << c.name;
        EXPECT_EQ(node.vRecvMsg[0].in_data, c.fAccepted) << c.name;
        // Even the largest accepted size reserves no payload bytes by itself; the buffer grows as
        // bytes arrive.
        EXPECT_EQ(node.vRecvMsg[0].vRecv.size(), 0u) << c.name;
    }

    // A refused header stops the read: what follows it is not taken.
    CNode node(INVALID_SOCKET, Address(0x01020304));
    // A refused header followed by a valid "verack" in the same read. With the size refused there
    // is no telling where the next message begins, so the 24 bytes behind it must not become a
    // second queue entry.
    Bytes stream = HeaderOnly("block", MAX_SIZE + 1);
    const Bytes verack = Framed("verack", {});
    stream.insert(stream.end(), verack.begin(), verack.end());
    EXPECT_FALSE(Receive(node, stream));
    EXPECT_EQ(node.vRecvMsg.size(), 1u);
}

// A peer can announce a large payload with a 24-byte header. The buffer may therefore run ahead of
// the bytes received by at most RECV_GROWTH_STEP, and may not pass the announced size.
TEST_F(NetTest, PayloadBufferGrowsWithTheBytes)
{
    struct Case {
        unsigned int nSize;   // announced
        unsigned int nChunk;  // bytes per read
    };
    const Case cases[] = {
        {MAX_SIZE, 65536},
        {MAX_SIZE, 1460},
        {300000, 65536},   // the last step is cut at the announced size
        {100, 7},
    };
    for (const Case& c : cases) {
        CNode node(INVALID_SOCKET, Address(0x01020304));
        ASSERT_TRUE(Receive(node, HeaderOnly("block", c.nSize)));
        const CNetMessage& msg = node.vRecvMsg.back();
        EXPECT_EQ(msg.vRecv.size(), 0u);

        // Feed 1 MB (or the whole payload) and watch the allocation.
        const Bytes chunk(c.nChunk, 0x42);
        // One mebibyte is enough to see the growth for the largest size, where the message stays
        // incomplete. The smaller payloads are fed whole: 300000 bytes in reads of 65536 are four
        // full reads and a last one of 37856.
        const unsigned int nFeed = std::min(c.nSize, 1u << 20);
        size_t nMaxCapacity = 0;
        for (unsigned int nFed = 0; nFed < nFeed;) {
            const unsigned int n = std::min(c.nChunk, nFeed - nFed);
            ASSERT_TRUE(Receive(node, chunk, 0, n));
            nFed += n;
            ASSERT_EQ(msg.nDataPos, nFed);
            // Checked after every read, so a single early jump in the allocation is caught. For
            // the payload of 100 bytes the announced size is the tighter limit, since the step
            // would allow more.
            EXPECT_LE(msg.vRecv.capacity(), std::min<size_t>(c.nSize, size_t(nFed) + RECV_GROWTH_STEP))
                << c.nSize << "/" << c.nChunk << " at " << nFed;
            nMaxCapacity = std::max(nMaxCapacity, msg.vRecv.capacity());
        }
        // Shows that the capacity observed really covers the data; a buffer that reported 0
        // throughout would satisfy the upper limit as well.
        EXPECT_GE(nMaxCapacity, nFeed);
        EXPECT_EQ(msg.complete(), nFeed == c.nSize);
        if (msg.complete()) {
            EXPECT_EQ(msg.vRecv.size(), c.nSize);
            EXPECT_EQ(Bytes(msg.vRecv.begin(), msg.vRecv.end()), Bytes(c.nSize, 0x42));
        }
    }
}

// A message takes the peer's receive version at the moment its first byte arrives. Assigning
// nRecvVersion directly therefore leaves the queued message at the old version and affects just
// the one begun later. SetRecvVersion, tested further down, updates the queued ones too.
TEST_F(NetTest, ReceiveVersion)
{
    CNode node(INVALID_SOCKET, Address(0x01020304));
    EXPECT_EQ(node.nRecvVersion, INIT_PROTO_VERSION);
    const Bytes verack = Framed("verack", {});
    ASSERT_TRUE(Receive(node, verack));
    node.nRecvVersion = PROTOCOL_VERSION;
    ASSERT_TRUE(Receive(node, verack, 0, 10));
    ASSERT_EQ(node.vRecvMsg.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const int nVersion = i == 0 ? INIT_PROTO_VERSION : PROTOCOL_VERSION;
        EXPECT_EQ(node.vRecvMsg[i].vRecv.GetType(), SER_NETWORK);
        EXPECT_EQ(node.vRecvMsg[i].vRecv.GetVersion(), nVersion);
        EXPECT_EQ(node.vRecvMsg[i].hdrbuf.GetVersion(), nVersion);
    }
    // Both streams of a message, header and payload, have to change together.
    node.vRecvMsg[0].SetVersion(31402);
    EXPECT_EQ(node.vRecvMsg[0].vRecv.GetVersion(), 31402);
    EXPECT_EQ(node.vRecvMsg[0].hdrbuf.GetVersion(), 31402);
}

// Disconnecting tries for the receive lock instead of waiting for it. If another thread is busy
// with the queue, the messages are left alone; if the lock is free or already held by the calling
// thread, they are dropped at once.
TEST_F(NetTest, DisconnectEmptiesTheReceiveQueueWhenFree)
{
    const Bytes verack = Framed("verack", {});
    CNode node(INVALID_SOCKET, Address(0x01020304));
    ASSERT_TRUE(Receive(node, verack));

    // Busy on another thread: the queue stays (it goes with the peer).
    std::mutex m;
    std::condition_variable cv;
    bool fHeld = false, fDone = false;
    // The lock is taken before fHeld is announced, so when the main thread wakes, cs_vRecvMsg is
    // certainly in use. The wait on fDone keeps it that way until the test allows it to end.
    std::thread holder([&] {
        LOCK(node.cs_vRecvMsg);
        std::unique_lock<std::mutex> lock(m);
        fHeld = true;
        cv.notify_all();
        cv.wait(lock, [&] { return fDone; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return fHeld; });
    }
    // The holder waits for fDone, which is set further down. A call that waited for the lock here
    // would therefore never return.
    node.CloseSocketDisconnect();
    EXPECT_TRUE(node.fDisconnect);
    EXPECT_EQ(node.vRecvMsg.size(), 1u);
    {
        std::unique_lock<std::mutex> lock(m);
        fDone = true;
        cv.notify_all();
    }
    holder.join();

    // Held by this thread (the socket thread refusing a header) or free: emptied.
    {
        LOCK(node.cs_vRecvMsg);
        // The temporary header lives until the end of the full expression, so the pointer stays
        // valid during the call. The refused message joins the "verack" in the queue, and both
        // must be gone after the disconnect.
        ASSERT_FALSE(node.ReceiveMsgBytes(reinterpret_cast<const char*>(HeaderOnly("x", MAX_SIZE + 1).data()), 24));
        node.CloseSocketDisconnect();
        EXPECT_TRUE(node.vRecvMsg.empty());
    }
}

namespace {

// Scripted results for the send seam: each call takes the next step.
struct SendStep {
    ssize_t nResult; // bytes taken (capped at what is offered), or -1
    int nErrno;
};
// The send function is a plain function pointer and cannot carry state, so the script, its
// position and the bytes taken are globals. A test has to reset them before a new script.
std::vector<SendStep> g_vSendSteps;
size_t g_nSendCalls = 0;
Bytes g_vSent;

// Plays the script in order. When it runs out, the socket behaves as full with EAGAIN, so a test
// lists just the steps it cares about. Such calls are not counted: g_nSendCalls is the number of
// steps used, not of calls made.
ssize_t ScriptedSend(SOCKET, const void* pData, size_t nLen, int nFlags)
{
    EXPECT_EQ(nFlags, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (g_nSendCalls >= g_vSendSteps.size()) {
        errno = EAGAIN;
        return -1;
    }
    const SendStep& step = g_vSendSteps[g_nSendCalls++];
    if (step.nResult < 0) {
        errno = step.nErrno;
        return -1;
    }
    // A step may promise more than is offered. Capping it keeps the result within what a real send
    // can return and avoids reading past the buffer.
    const size_t n = std::min<size_t>(step.nResult, nLen);
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    g_vSent.insert(g_vSent.end(), p, p + n);
    return static_cast<ssize_t>(n);
}

// Puts the scripted function in place of the real send for one test, and restores the previous one
// afterwards so that tests on real sockets are not affected.
class ScriptedSendTest : public NetTest
{
protected:
    SocketPair sockets; // a real descriptor for the peer; nothing is written to it
    SocketSendFn pfnSaved = nullptr;

    void SetUp() override
    {
        NetTest::SetUp();
        g_vSendSteps.clear();
        g_nSendCalls = 0;
        g_vSent.clear();
        pfnSaved = SetSocketSendFunction(&ScriptedSend);
    }
    void TearDown() override
    {
        SetSocketSendFunction(pfnSaved);
        NetTest::TearDown();
    }
};

} // namespace

// Breaks off a 32-byte message after 10 bytes and lets the next attempt meet one result per case.
// Results that mean "try again later" change nothing. The two connection errors also disconnect
// the peer, but even then the message keeps its place and offset.
TEST_F(ScriptedSendTest, SendResults)
{
    struct Case {
        const char* name;
        SendStep step;
        bool fDisconnect;
        std::string log;
    };
    const Case cases[] = {
        {"nothing taken", {0, 0}, false, ""},
        {"EAGAIN", {-1, EAGAIN}, false, ""},
        {"EMSGSIZE", {-1, EMSGSIZE}, false, ""},
        {"EINTR", {-1, EINTR}, false, ""},
        {"EINPROGRESS", {-1, EINPROGRESS}, false, ""},
        {"ECONNRESET", {-1, ECONNRESET}, true, "socket send error 104\ndisconnecting node 1.2.3.4:5556\n"},
        {"EPIPE", {-1, EPIPE}, true, "socket send error 32\ndisconnecting node 1.2.3.4:5556\n"},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        CNode node(pair.ours, Address(0x01020304), "", true);
        // The message goes out at once, but only 10 bytes fit.
        g_vSendSteps = {{10, 0}, c.step};
        g_nSendCalls = 0;
        g_vSent.clear();
        node.PushMessage("ping", uint64_t(1));
        // A short send ends the attempt: the socket took less than it was offered, so it is full.
        // The second step must still be unused at this point.
        ASSERT_EQ(g_nSendCalls, 1u) << c.name;
        // The socket thread's next attempt meets the case.
        const std::string log = LogOf([&] {
            LOCK(node.cs_vSend);
            // The caller holds cs_vSend here as the socket thread would.
            SocketSendData(&node);
        });
        EXPECT_EQ(log, c.log) << c.name;
        EXPECT_EQ(node.fDisconnect, c.fDisconnect) << c.name;
        // The queue is untouched: the message keeps its place and offset.
        ASSERT_EQ(node.vSendMsg.size(), 1u) << c.name;
        EXPECT_EQ(node.nSendOffset, 10u) << c.name;
        EXPECT_EQ(node.nSendSize, 32u) << c.name;
        EXPECT_EQ(node.nSendBytes, 10u) << c.name;
        // One further step was used, so a failed send is not retried within the same call.
        EXPECT_EQ(g_nSendCalls, 2u) << c.name;
    }
}

// Walks two messages of 32 and 24 bytes through sends that end in the middle of either one. The
// offset always refers to the message at the front of the queue, and has to go back to 0 when that
// message is finished.
TEST_F(ScriptedSendTest, PartialSendsKeepTheirOffset)
{
    SetMockTime(1600000000);
    CNode node(sockets.ours, Address(0x01020304), "", true);
    const uint64_t nTotalBefore = CNode::GetTotalBytesSent();

    // The first send takes 5 bytes and then the socket is full.
    g_vSendSteps = {{5, 0}};
    node.PushMessage("ping", uint64_t(7));
    node.PushMessage("verack");
    EXPECT_EQ(g_nSendCalls, 1u); // the second message waits behind the first
    EXPECT_EQ(node.vSendMsg.size(), 2u);
    EXPECT_EQ(node.nSendOffset, 5u);
    EXPECT_EQ(node.nSendSize, 32u + 24u);
    EXPECT_EQ(node.nLastSend, 1600000000);

    // Then the rest of the first message (offered 27 bytes, it takes no
    // more) and 3 bytes of the second.
    SetMockTime(1600000005);
    g_vSendSteps.push_back({30, 0});
    g_vSendSteps.push_back({3, 0});
    {
        LOCK(node.cs_vSend);
        SocketSendData(&node);
    }
    EXPECT_EQ(node.vSendMsg.size(), 1u);
    EXPECT_EQ(node.nSendOffset, 3u);
    // A message leaves the total when its last byte is sent. The first one has gone, 5 + 27 = 32
    // bytes, and the second still counts in full although 3 of its 24 bytes are out.
    EXPECT_EQ(node.nSendSize, 24u);
    EXPECT_EQ(node.nLastSend, 1600000005);

    // Then everything.
    g_vSendSteps.push_back({1000, 0});
    {
        LOCK(node.cs_vSend);
        SocketSendData(&node);
    }
    EXPECT_TRUE(node.vSendMsg.empty());
    // The last step offers to take 1000 bytes but gets the remaining 21. Together the sends make 5
    // + 27 + 3 + 21 = 56 bytes.
    EXPECT_EQ(node.nSendOffset, 0u);
    EXPECT_EQ(node.nSendSize, 0u);
    Bytes expected = Framed("ping", PayloadOf(PROTOCOL_VERSION, uint64_t(7)));
    const Bytes verack = Framed("verack", {});
    expected.insert(expected.end(), verack.begin(), verack.end());
    EXPECT_EQ(g_vSent, expected);
    EXPECT_EQ(node.nSendBytes, expected.size());
    EXPECT_EQ(CNode::GetTotalBytesSent() - nTotalBefore, expected.size());
}

// ---------------------------------------------------------------------------
// The "version" message, the receive side's bookkeeping and the peer's
// state as others see it.

namespace {

// A random source that hands out the bytes 1, 2, 3, ... in order.
unsigned char g_nNextRandByte = 1;
// Makes drawn values predictable: after a restart at 1, the first 8-byte draw holds the bytes 1 to
// 8, which is 0x0807060504030201 when read as a little-endian number. The counter goes on from one
// draw to the next, so a second draw differs from the first.
int CountingRandBytes(unsigned char* buf, int num)
{
    for (int i = 0; i < num; i++)
        buf[i] = g_nNextRandByte++;
    return 1;
}

// A random source whose every 8-byte draw is the value g_nRandDraw.
uint64_t g_nRandDraw = 0;
int FixedRandBytes(unsigned char* buf, int num)
{
    // Writes the low byte first and starts again after 8 bytes, so that a 64-bit value filled this
    // way on a little-endian machine equals g_nRandDraw.
    for (int i = 0; i < num; i++)
        buf[i] = static_cast<unsigned char>(g_nRandDraw >> (8 * (i % 8)));
    return 1;
}

// Replaces the random source for its lifetime.
struct RandSource {
    // The setter returns the function it replaces, which is kept here and put back by the
    // destructor. An early return from a failed ASSERT therefore restores the source as well.
    RandBytesFunc pfnSaved;
    explicit RandSource(RandBytesFunc fn) : pfnSaved(SetRandBytesFunc(fn)) {}
    ~RandSource() { SetRandBytesFunc(pfnSaved); }
};

// Puts peers into vNodes for its lifetime (the table's reference included).
struct InTable {
    // The peers must outlive this object, so it is declared after them in a test. Its destructor
    // looks up each peer in vNodes and expects to find it, so the table must not be emptied while
    // it exists.
    std::vector<CNode*> v;
    explicit InTable(std::vector<CNode*> vIn) : v(std::move(vIn))
    {
        LOCK(cs_vNodes);
        for (CNode* pnode : v) {
            vNodes.push_back(pnode);
            pnode->AddRef();
        }
    }
    ~InTable()
    {
        LOCK(cs_vNodes);
        for (CNode* pnode : v) {
            vNodes.erase(std::find(vNodes.begin(), vNodes.end(), pnode));
            pnode->Release();
        }
    }
};

std::string SubVer()
{
    return FormatSubVersion(CLIENT_NAME, CLIENT_VERSION, std::vector<std::string>());
}

} // namespace

// Builds the expected "version" by hand and compares the whole frame, the stored nonce and the log
// line. The cases vary what the message depends on: the direction decides the clock, the peer's
// address decides whether it is sent back, and our known address and services fill in the sender's
// part.
TEST_F(NetTest, VersionPayload)
{
    const int64 T = 1700000000;
    SetMockTime(T);
    nBestHeight = 1234;
    // Four peers 30 seconds ahead make the adjusted clock 30 seconds ahead.
    for (uint32_t i = 1; i <= 4; i++)
        AddTimeData(Address(0x0b000000 + i), 30);
    // Guards the cases below: without an adjusted clock that differs from our own, the inbound and
    // outbound cases could not be told apart.
    ASSERT_EQ(GetAdjustedTime(), T + 30);

    const CAddress nowhere(CService("0.0.0.0", 0));
    struct Case {
        const char* name;
        CAddress addr;
        bool fInbound;
        bool fProxy;       // the peer's address is our IPv4 proxy
        bool fLocal;       // 5.6.7.8 is known as ours
        uint64 nServices;  // nLocalServices
        int64 nTime;
        CAddress addrYou;
    };
    const CAddress peer = Address(0x01020304);
    const Case cases[] = {
        {"outbound: our clock", peer, false, false, false, NODE_NETWORK, T, peer},
        {"inbound: the adjusted clock", peer, true, false, false, NODE_NETWORK, T + 30, peer},
        {"an unroutable peer", Address(0x0a000001), false, false, false, NODE_NETWORK, T, nowhere},
        {"the peer is our proxy", peer, false, true, false, NODE_NETWORK, T, nowhere},
        {"a local address is announced", peer, false, false, true, NODE_NETWORK, T, peer},
        {"no services", peer, false, false, false, 0, T, peer},
    };
    RandSource rand(&CountingRandBytes);
    for (const Case& c : cases) {
        ResetNetState();
        if (c.fLocal) {
            ASSERT_TRUE(AddLocal(CService("5.6.7.8", 5556), LOCAL_MANUAL));
        }
        if (c.fProxy) {
            ASSERT_TRUE(SetProxy(NET_IPV4, c.addr));
        }
        nLocalServices = c.nServices;
        // Restarting the counter gives every case the same nonce. The constructor draws no bytes
        // from it, as the nonce in the message begins with byte 1.
        g_nNextRandByte = 1;
        CNode node(INVALID_SOCKET, c.addr, "", c.fInbound);
        ASSERT_TRUE(node.vSendMsg.empty()) << c.name; // no socket: nothing sent by itself
        const std::string log = LogOf([&] { node.PushVersion(); });
        // Proxies are not part of the state that ResetNetState empties, so they are cleared here,
        // before a check could end the test early.
        ClearProxies();

        // Without a known address of ours, the message still carries our listening port and
        // services next to the address 0.0.0.0.
        CAddress addrMe(c.fLocal ? CService("5.6.7.8", 5556) : CService("0.0.0.0", 5556), c.nServices);
        const uint64 nNonce = 0x0807060504030201ULL;
        const Bytes payload = PayloadOf(INIT_PROTO_VERSION, PROTOCOL_VERSION, c.nServices, c.nTime, c.addrYou, addrMe,
                                        nNonce, SubVer(), 1234);
        // Both addresses in the 26-byte form: services, address and port.
        ASSERT_EQ(payload.size(), 4u + 8 + 8 + 26 + 26 + 8 + 1 + SubVer().size() + 4) << c.name;
        ASSERT_EQ(node.vSendMsg.size(), 1u) << c.name;
        EXPECT_EQ(ToBytes(node.vSendMsg.front()), Framed("version", payload)) << c.name;
        EXPECT_EQ(nLocalHostNonce.load(), nNonce) << c.name;
        EXPECT_EQ(log, "send version message: version 60012, blocks=1234, us=" + addrMe.ToString() +
                           ", them=" + c.addrYou.ToString() + ", peer=" + c.addr.ToString() + "\n" +
                           "sending: version (" + std::to_string(payload.size()) + " bytes)\n")
            << c.name;
    }

    // Each "version" draws a new nonce.
    CNode node(INVALID_SOCKET, peer);
    node.PushVersion();
    // The last case used the bytes 1 to 8, so this draw takes 9 to 16, hexadecimal 09 to 10, read
    // with the low byte first.
    EXPECT_EQ(nLocalHostNonce.load(), 0x100f0e0d0c0b0a09ULL);
}

// The constructor of an outbound peer with a valid socket sends "version" on its own, with no
// PushVersion call here. The inbound peer stays silent after construction, since the side that
// connected is expected to start.
TEST_F(NetTest, OnlyAnOutboundPeerSpeaksFirst)
{
    SetMockTime(1700000000);
    nBestHeight = 7;
    RandSource rand(&CountingRandBytes);

    SocketPair outSockets, inSockets;
    ASSERT_NE(outSockets.ours, INVALID_SOCKET);
    ASSERT_NE(inSockets.ours, INVALID_SOCKET);
    g_nNextRandByte = 1;
    CNode outbound(outSockets.ours, Address(0x01020304));
    CNode inbound(inSockets.ours, Address(0x01020305), "", true);

    const Bytes payload = PayloadOf(INIT_PROTO_VERSION, PROTOCOL_VERSION, uint64(NODE_NETWORK), int64(1700000000),
                                    Address(0x01020304), CAddress(CService("0.0.0.0", 5556)),
                                    uint64(0x0807060504030201ULL), SubVer(), 7);
    EXPECT_EQ(outSockets.Drain(), Framed("version", payload));
    EXPECT_TRUE(outbound.vSendMsg.empty());
    EXPECT_TRUE(inSockets.Drain().empty());
    EXPECT_TRUE(inbound.vSendMsg.empty());
    EXPECT_EQ(outbound.nRecvVersion, INIT_PROTO_VERSION);
}

// The lock is held for the whole test because the queue is read and changed directly. The lock is
// recursive, so calls that take it again on this thread do not block.
TEST_F(NetTest, ReceiveQueueVersionAndSize)
{
    CNode node(INVALID_SOCKET, Address(0x01020304));
    const Bytes verack = Framed("verack", {});
    const Bytes ping = Framed("ping", PayloadOf(PROTOCOL_VERSION, uint64_t(9)));
    LOCK(node.cs_vRecvMsg);
    EXPECT_EQ(node.GetTotalRecvSize(), 0u);

    // Complete messages count their payload and header; a message whose
    // header is still arriving counts the header.
    ASSERT_TRUE(node.ReceiveMsgBytes(reinterpret_cast<const char*>(verack.data()), verack.size()));
    ASSERT_TRUE(node.ReceiveMsgBytes(reinterpret_cast<const char*>(ping.data()), ping.size()));
    ASSERT_TRUE(node.ReceiveMsgBytes(reinterpret_cast<const char*>(verack.data()), 10));
    // The parts are 24 for "verack", 32 for "ping" and 24 for the message that has just 10 header
    // bytes so far, 80 in all.
    EXPECT_EQ(node.GetTotalRecvSize(), 24u + 32u + 24u);

    // The new version reaches the queued messages and the ones to come.
    node.SetRecvVersion(PROTOCOL_VERSION);
    EXPECT_EQ(node.nRecvVersion, PROTOCOL_VERSION);
    // The remaining 14 bytes finish the third message, which was begun before the version changed;
    // the 5 bytes after it begin a fourth. This covers a message already complete, one in progress
    // and one started later.
    ASSERT_TRUE(node.ReceiveMsgBytes(reinterpret_cast<const char*>(verack.data()) + 10, 14));
    ASSERT_TRUE(node.ReceiveMsgBytes(reinterpret_cast<const char*>(verack.data()), 5));
    ASSERT_EQ(node.vRecvMsg.size(), 4u);
    for (const CNetMessage& msg : node.vRecvMsg) {
        EXPECT_EQ(msg.vRecv.GetVersion(), PROTOCOL_VERSION);
        EXPECT_EQ(msg.hdrbuf.GetVersion(), PROTOCOL_VERSION);
    }

    // Traffic on all connections.
    const uint64 nBefore = CNode::GetTotalBytesRecv();
    CNode::RecordBytesRecv(100);
    CNode::RecordBytesRecv(23);
    EXPECT_EQ(CNode::GetTotalBytesRecv() - nBefore, 123u);
}

// Both options are given in units of 1000 bytes, and the inventory bound is the send buffer
// divided by 1000. The table covers the points where this arithmetic could go wrong: wrapping in
// 32 bits, overflow in 64 bits, zero and negative values.
TEST_F(NetTest, BufferSizesAreComputedIn64Bits)
{
    // The largest multiple of 1000 that fits in 64 bits, 18446744073709551000. A product beyond it
    // is held there.
    const uint64 nLargest = (std::numeric_limits<uint64>::max() / 1000) * 1000;
    struct Case {
        const char* value; // null: absent
        uint64 nSendBuffer;
        uint64 nReceiveFlood;
        size_t nInventoryBound;
    };
    const Case cases[] = {
        {nullptr, 1000000, 5000000, 1000},
        {"3", 3000, 3000, 3},
        // 1000 times this wraps to 704 in 32 bits, which would drop every
        // peer and leave the inventory set unbounded (a bound of 0).
        {"4294968", 4294968000ULL, 4294968000ULL, 4294968},
        {"9223372036854775807", nLargest, nLargest, static_cast<size_t>(nLargest / 1000)},
        {"0", 0, 0, 1},
        {"-5", 0, 0, 1},
    };
    for (const Case& c : cases) {
        // The options stay set from one case to the next, so the case without them has to come
        // first in the table.
        if (c.value) {
            mapArgs["-maxsendbuffer"] = c.value;
            mapArgs["-maxreceivebuffer"] = c.value;
        }
        EXPECT_EQ(SendBufferSize(), c.nSendBuffer) << (c.value ? c.value : "absent");
        EXPECT_EQ(ReceiveFloodSize(), c.nReceiveFlood) << (c.value ? c.value : "absent");
        CNode node(INVALID_SOCKET, Address(0x01020304));
        EXPECT_EQ(node.setInventoryKnown.max_size(), c.nInventoryBound) << (c.value ? c.value : "absent");
    }

    // With the smallest bound the set still forgets: it never grows.
    mapArgs["-maxsendbuffer"] = "0";
    CNode node(INVALID_SOCKET, Address(0x01020304));
    for (uint64_t i = 0; i < 10; i++)
        node.AddInventoryKnown(CInv(MSG_TX, HashOf(i)));
    // Ten different items went in and one is left. A zero or negative option gives a bound of 1,
    // since 0 would mean no bound at all.
    EXPECT_EQ(node.setInventoryKnown.size(), 1u);
}

// Announcements are filtered against what the peer already knows and against invalid addresses,
// but not against the queue itself. Queuing an address does not mark it as known, so the same one
// can be queued twice.
TEST_F(NetTest, AddressAnnouncementQueue)
{
    CNode node(INVALID_SOCKET, Address(0x01020304));
    const CAddress fresh = Address(0x05060708), known = Address(0x05060709);
    node.AddAddressKnown(known);

    node.PushAddress(CAddress()); // all zero: not valid
    node.PushAddress(known);
    node.PushAddress(fresh);
    node.PushAddress(fresh); // not known yet: queued again
    ASSERT_EQ(node.vAddrToSend.size(), 2u);
    EXPECT_EQ(node.vAddrToSend[0], fresh);
    EXPECT_EQ(node.vAddrToSend[1], fresh);

    // Known by address and port.
    node.PushAddress(Address(0x05060709, 1));
    EXPECT_EQ(node.vAddrToSend.size(), 3u);
}

// Gives every copied field a distinct value, so that two swapped fields would show up. The ping
// times are converted from microseconds to seconds: 250000 becomes 0.25.
TEST_F(NetTest, CopyStats)
{
    SetMockTime(1700000000);
    CNode node(INVALID_SOCKET, Address(0x01020304), "peer.example:5556", true);
    node.nServices = 3;
    node.nLastSend = 11;
    node.nLastRecv = 12;
    node.nTimeOffset = -5;
    node.nVersion = 60012;
    node.strSubVer = "/Other:2.0/";
    node.nStartingHeight = 500;
    node.nMisbehavior = 40;
    node.nSendBytes = 1000;
    node.nRecvBytes = 2000;
    node.nBlocksRequested = 7;
    node.nPingUsecTime = 250000;

    CNodeStats stats;
    node.copyStats(stats);
    EXPECT_EQ(stats.nServices, 3u);
    EXPECT_EQ(stats.nLastSend, 11);
    EXPECT_EQ(stats.nLastRecv, 12);
    EXPECT_EQ(stats.nTimeConnected, 1700000000);
    EXPECT_EQ(stats.nTimeOffset, -5);
    EXPECT_EQ(stats.addrName, "peer.example:5556");
    EXPECT_EQ(stats.nVersion, 60012);
    EXPECT_EQ(stats.strSubVer, "/Other:2.0/");
    EXPECT_TRUE(stats.fInbound);
    EXPECT_EQ(stats.nStartingHeight, 500);
    EXPECT_EQ(stats.nMisbehavior, 40);
    EXPECT_EQ(stats.nSendBytes, 1000u);
    EXPECT_EQ(stats.nRecvBytes, 2000u);
    EXPECT_EQ(stats.nBlocksRequested, 7u);
    EXPECT_FALSE(stats.fSyncNode);
    EXPECT_DOUBLE_EQ(stats.dPingTime, 0.25);
    EXPECT_EQ(stats.dPingWait, 0.0); // no ping in flight
    EXPECT_EQ(stats.addrLocal, "");

    // A ping in flight for about two seconds; the sync peer; our address as
    // the peer reported it.
    node.nPingNonceSent = 99;
    // Setting the start two seconds back avoids a real wait. The check allows up to 60 seconds so
    // that a slow machine does not fail it.
    node.nPingUsecStart = GetTimeMicros() - 2000000;
    pnodeSync = &node;
    node.addrLocal = CService("5.6.7.8", 5556);
    node.copyStats(stats);
    EXPECT_GE(stats.dPingWait, 2.0);
    EXPECT_LT(stats.dPingWait, 60.0);
    EXPECT_TRUE(stats.fSyncNode);
    EXPECT_EQ(stats.addrLocal, "5.6.7.8:5556");

    // A nonce without a start time is no ping in flight.
    node.nPingUsecStart = 0;
    node.copyStats(stats);
    EXPECT_EQ(stats.dPingWait, 0.0);
    // The peer is a local variable, so the global pointer must not outlive this test still
    // pointing at it.
    pnodeSync = nullptr;
}

// The casts pick the overload: as CNetAddr the search ignores the port, as CService it compares
// address and port, and a string is compared with addrName. Two peers at one address with
// different ports tell the first two apart.
TEST_F(NetTest, FindNode)
{
    CNode a(INVALID_SOCKET, Address(0x01020304, 5556));
    CNode b(INVALID_SOCKET, Address(0x01020304, 7777));
    CNode c(INVALID_SOCKET, Address(0x05060708, 5556), "seed.example");
    InTable table({&a, &b, &c});

    EXPECT_EQ(FindNode(static_cast<const CNetAddr&>(Address(0x01020304, 1))), &a); // the first at that address
    EXPECT_EQ(FindNode(static_cast<const CService&>(Address(0x01020304, 7777))), &b);
    EXPECT_EQ(FindNode(static_cast<const CService&>(Address(0x01020304, 1))), nullptr);
    EXPECT_EQ(FindNode(std::string("seed.example")), &c);
    EXPECT_EQ(FindNode(std::string("1.2.3.4:7777")), &b);
    EXPECT_EQ(FindNode(std::string("5.6.7.8:5556")), nullptr); // c is known by its name
    EXPECT_EQ(FindNode(static_cast<const CNetAddr&>(Address(0x09090909))), nullptr);
    // The search does not add a reference. A caller that wants to keep the peer beyond the lock on
    // the table has to take one itself.
    EXPECT_EQ(a.GetRefCount(), 1); // only the table's
}

// A peer that closes must give up the role of sync peer, or pnodeSync would go on pointing at it.
// Closing some other peer must leave the role alone.
TEST_F(NetTest, DisconnectingTheSyncPeer)
{
    CNode a(INVALID_SOCKET, Address(0x01020304)), b(INVALID_SOCKET, Address(0x05060708));
    pnodeSync = &a;
    b.CloseSocketDisconnect();
    EXPECT_EQ(pnodeSync.load(), &a);
    a.CloseSocketDisconnect();
    EXPECT_EQ(pnodeSync.load(), nullptr);
    EXPECT_TRUE(a.fDisconnect);
    // Again on a closed peer: nothing more to clear.
    a.CloseSocketDisconnect();
    EXPECT_TRUE(a.fDisconnect);
}

// Handlers run in the order they were connected, and the signal's result is that of the last one.
// After the second handler is disconnected, the first one's false becomes the answer.
TEST_F(NetTest, NodeSignalsAnswerWithTheLastHandler)
{
    CNodeSignals& signals = GetNodeSignals();
    EXPECT_EQ(&signals, &GetNodeSignals());
    CNode node(INVALID_SOCKET, Address(0x01020304));

    std::vector<std::string> calls;
    boost::signals2::connection c1 = signals.ProcessMessages.connect([&](CNode* p) {
        calls.push_back("process 1 " + p->addrName);
        return false;
    });
    boost::signals2::connection c2 = signals.ProcessMessages.connect([&](CNode*) {
        calls.push_back("process 2");
        return true;
    });
    boost::signals2::connection c3 = signals.SendMessages.connect([&](CNode*, bool fTrickle) {
        calls.push_back(fTrickle ? "send trickle" : "send");
        return false;
    });
    EXPECT_TRUE(signals.ProcessMessages(&node));
    EXPECT_FALSE(signals.SendMessages(&node, true));
    EXPECT_FALSE(signals.SendMessages(&node, false));
    c2.disconnect();
    EXPECT_FALSE(signals.ProcessMessages(&node));
    // The signals belong to the whole process and these handlers refer to local variables, so each
    // one has to be disconnected before the test ends.
    c1.disconnect();
    c3.disconnect();
    EXPECT_EQ(calls, (std::vector<std::string>{"process 1 1.2.3.4:5556", "process 2", "send trickle", "send",
                                               "process 1 1.2.3.4:5556"}));
    EXPECT_TRUE(signals.ProcessMessages.empty());
    EXPECT_TRUE(signals.SendMessages.empty());
}

// ---------------------------------------------------------------------------
// Data requests and bans: the bounds on what peers can make the node keep.

TEST_F(NetTest, AskForCapsAPeersPendingRequests)
{
    SetMockTime(1700000000);
    CNode node(INVALID_SOCKET, Address(0x01020304));
    // Fills the peer's own schedule to one below the limit. The entries go in directly, so the
    // process-wide map stays empty and the checks on it below see just the two items asked for
    // afterwards.
    for (uint64_t i = 0; i + 1 < MAX_ASK_FOR_PENDING; i++)
        node.mapAskFor.insert(std::make_pair(int64(i), CInv(MSG_TX, HashOf(i))));

    const CInv last(MSG_TX, HashOf(1000000)), beyond(MSG_TX, HashOf(1000001));
    node.AskFor(last);
    EXPECT_EQ(node.mapAskFor.size(), MAX_ASK_FOR_PENDING);
    EXPECT_EQ(mapAlreadyAskedFor.count(last), 1u);

    // Beyond the cap nothing is scheduled, here or process-wide.
    const std::string log = LogOf([&] { node.AskFor(beyond); });
    EXPECT_EQ(log, "");
    EXPECT_EQ(node.mapAskFor.size(), MAX_ASK_FOR_PENDING);
    // An entry left here for a request that was not scheduled would make another peer wait two
    // minutes behind it for nothing.
    EXPECT_EQ(mapAlreadyAskedFor.count(beyond), 0u);

    // Once a request has gone out there is room again.
    node.mapAskFor.erase(node.mapAskFor.begin());
    node.AskFor(beyond);
    EXPECT_EQ(node.mapAskFor.size(), MAX_ASK_FOR_PENDING);
    EXPECT_EQ(mapAlreadyAskedFor.count(beyond), 1u);
}

// The process-wide map must not keep growing with items nobody delivers. An entry may go once its
// time lies more than two minutes back, because from then on it no longer pushes a new request
// into the future; the times given out must be the same as if it had stayed.
TEST_F(NetTest, AskForForgetsRequestsLongPast)
{
    const int64 T = 1700000000;
    SetMockTime(T);
    CNode a(INVALID_SOCKET, Address(0x01010101)), b(INVALID_SOCKET, Address(0x02020202)),
        c(INVALID_SOCKET, Address(0x03030303));
    const CInv once(MSG_TX, HashOf(1)), thrice(MSG_TX, HashOf(2)), later(MSG_TX, HashOf(3));
    a.AskFor(once);
    a.AskFor(thrice);
    b.AskFor(thrice);
    c.AskFor(thrice); // its last request lies four minutes ahead
    // The request times are now T - 1 seconds for `once`, and for `thrice` the same plus 1
    // microsecond, plus another two minutes for each of the two later peers. The extra microsecond
    // is the step that keeps requests within one moment distinct.
    ASSERT_EQ(mapAlreadyAskedFor.size(), 2u);

    // Two minutes and a second on, nobody has answered: the request of
    // `once` can delay nothing any more and is forgotten; that of `thrice`
    // still spaces the next peer's.
    SetMockTime(T + 121);
    b.AskFor(later);
    EXPECT_EQ(mapAlreadyAskedFor.count(once), 0u);
    EXPECT_EQ(mapAlreadyAskedFor.count(later), 1u);
    // Asserted before the lookup below, because indexing the map would add a missing entry with
    // time 0.
    ASSERT_EQ(mapAlreadyAskedFor.count(thrice), 1u);
    EXPECT_EQ(mapAlreadyAskedFor[thrice], (T - 1) * 1000000 + 240000000 + 1);

    // Asked again, both get the times they would have had with the entries
    // kept: `once` at once, `thrice` two minutes after its last request.
    b.AskFor(once);
    c.AskFor(thrice);
    // The request of `once` got the current value of nLastAskForTime, and the call for `thrice`
    // then moved that value on by one.
    EXPECT_EQ(mapAlreadyAskedFor[once], nLastAskForTime - 1);
    // The last request of `thrice` was at 240 seconds after the start, which still lies ahead, so
    // the next one follows at 360 seconds with the same extra microsecond.
    EXPECT_EQ(mapAlreadyAskedFor[thrice], (T - 1) * 1000000 + 360000000 + 1);

    // Long after, everything unanswered is gone but what was just asked.
    SetMockTime(T + 3600);
    a.AskFor(later);
    EXPECT_EQ(mapAlreadyAskedFor.size(), 1u);
}

// Ended bans are removed in two places: a check removes the entry of the address it was asked
// about, and a new ban removes every entry whose time is up. With bans of 100 seconds, the first
// ends at T + 100 and the second at T + 150.
TEST_F(NetTest, ExpiredBansAreErased)
{
    const int64 T = 1700000000;
    SetMockTime(T);
    mapArgs["-bantime"] = "100";
    auto listed = [] {
        LOCK(CNode::cs_setBanned);
        std::vector<std::string> v;
        for (const auto& item : CNode::setBanned)
            v.push_back(item.first.ToString());
        return v;
    };
    CNode a(INVALID_SOCKET, Address(0x01010101)), b(INVALID_SOCKET, Address(0x02020202)),
        c(INVALID_SOCKET, Address(0x03030303));
    ASSERT_TRUE(a.Misbehaving(100));
    SetMockTime(T + 50);
    ASSERT_TRUE(b.Misbehaving(100));
    EXPECT_EQ(listed(), (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));

    // Checking an address whose ban ended erases it.
    SetMockTime(T + 100);
    EXPECT_FALSE(CNode::IsBanned(a.addr));
    EXPECT_TRUE(CNode::IsBanned(b.addr));
    EXPECT_EQ(listed(), (std::vector<std::string>{"2.2.2.2"}));

    // Banning erases every ban that ended, checked or not.
    SetMockTime(T + 150);
    // The second ban ends at this very second and nobody has asked about its address since. Making
    // the third ban must still clear it.
    ASSERT_TRUE(c.Misbehaving(100));
    EXPECT_EQ(listed(), (std::vector<std::string>{"3.3.3.3"}));
    EXPECT_TRUE(CNode::IsBanned(c.addr));
}

// ---------------------------------------------------------------------------
// Relaying transactions

namespace {

// A transaction with one output paying to the key hash 20 x `key`.
CTransaction PayingTo(unsigned char key, int64 nValue = 5 * COIN)
{
    CTransaction tx;
    tx.vin.resize(1);
    // The input spends an outpoint made from the same key, so transactions for different keys
    // differ in their inputs as well as in their outputs.
    tx.vin[0].prevout = COutPoint(HashOf(key), 0);
    tx.vout.resize(1);
    tx.vout[0].nValue = nValue;
    // A standard pay-to-public-key-hash script. The 20-byte hash is a pushed data element, which
    // is what a Bloom filter is tested against.
    tx.vout[0].scriptPubKey = CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, key)
                                        << OP_EQUALVERIFY << OP_CHECKSIG;
    return tx;
}

// A loaded filter that holds the key hash 20 x `key`.
CBloomFilter FilterFor(unsigned char key)
{
    // Sized for 10 elements at a false positive rate of 0.0001. The tweak is fixed, so a filter
    // answers the same way on every run. With BLOOM_UPDATE_ALL, a matching output adds its
    // outpoint to the filter.
    CBloomFilter filter(10, 0.0001, 5, BLOOM_UPDATE_ALL);
    filter.insert(std::vector<unsigned char>(20, key));
    return filter;
}

std::string Text(const CDataStream& ss)
{
    return std::string(ss.begin(), ss.end());
}

} // namespace

// Sets up one peer per case and relays a single transaction to all of them at once. The cases run
// through what decides on an announcement: whether the peer wants transactions, whether its filter
// matches or is missing, and whether it already knows the item.
TEST_F(NetTest, RelayGoesThroughThePeersFilters)
{
    SetMockTime(1700000000);
    const CTransaction tx = PayingTo(0x42);
    const uint256 hash = tx.GetHash();
    const CInv inv(MSG_TX, hash);

    struct Case {
        const char* name;
        std::function<void(CNode&)> setup;
        bool fAnnounced;
    };
    const Case cases[] = {
        {"does not relay transactions", [](CNode&) {}, false},
        {"the filter it started with", [](CNode& n) { n.fRelayTxes = true; }, true},
        {"a filter that matches",
         [](CNode& n) {
             n.fRelayTxes = true;
             n.pfilter.reset(new CBloomFilter(FilterFor(0x42)));
         },
         true},
        {"a filter that does not match",
         [](CNode& n) {
             n.fRelayTxes = true;
             n.pfilter.reset(new CBloomFilter(FilterFor(0x43)));
         },
         false},
        {"no filter",
         [](CNode& n) {
             n.fRelayTxes = true;
             n.pfilter.reset();
         },
         true},
        {"already has it",
         [&](CNode& n) {
             n.fRelayTxes = true;
             n.AddInventoryKnown(inv);
         },
         false},
    };
    std::vector<std::unique_ptr<CNode>> peers;
    std::vector<CNode*> vp;
    // Peers and cases share an index, which the checks below rely on: peer 2 has the matching
    // filter and peer 3 the other one.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        peers.emplace_back(new CNode(INVALID_SOCKET, Address(0x01020300 + i)));
        cases[i].setup(*peers.back());
        vp.push_back(peers.back().get());
    }
    // Declared after the peers, so it takes them out of the table before they are destroyed.
    InTable table(vp);

    RelayTransaction(tx, hash);
    for (size_t i = 0; i < peers.size(); i++) {
        const std::vector<CInv> expected = cases[i].fAnnounced ? std::vector<CInv>{inv} : std::vector<CInv>{};
        EXPECT_EQ(Texts(peers[i]->vInventoryToSend), Texts(expected)) << cases[i].name;
    }

    // The matching filter learnt the output, so a spend of it matches too.
    EXPECT_TRUE(peers[2]->pfilter->contains(COutPoint(hash, 0)));
    EXPECT_FALSE(peers[3]->pfilter->contains(COutPoint(hash, 0)));
    // This transaction pays to a key that is in neither filter. It can reach peer 2 just through
    // the outpoint it spends, which that filter learnt from the first relay, while peer 3 must
    // stay without announcements.
    CTransaction spend = PayingTo(0x44);
    spend.vin[0].prevout = COutPoint(hash, 0);
    RelayTransaction(spend, spend.GetHash());
    EXPECT_EQ(peers[2]->vInventoryToSend.size(), 2u);
    EXPECT_EQ(peers[3]->vInventoryToSend.size(), 0u);

    // The relay map keeps the serialization peers will ask for.
    LOCK(cs_mapRelay);
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << tx;
    ASSERT_EQ(mapRelay.count(inv), 1u);
    EXPECT_EQ(Text(mapRelay.at(inv)), Text(ss));
}

// A relayed transaction is kept for 900 seconds. Every relay adds an expiry record, but the first
// stored serialization stays until a record for it falls due. Expired records are dealt with when
// the next transaction is relayed.
TEST_F(NetTest, RelayMapExpiresAfterFifteenMinutes)
{
    const int64 T = 1700000000;
    const CTransaction tx1 = PayingTo(1), tx2 = PayingTo(2);
    const CInv inv1(MSG_TX, tx1.GetHash()), inv2(MSG_TX, tx2.GetHash());
    auto relay = [](const CTransaction& tx, const std::string& strPayload) {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        // The stream holds a short text instead of the real transaction, so that a look into the
        // map tells which of several relays was kept.
        ss.write(strPayload.data(), strPayload.size());
        RelayTransaction(tx, tx.GetHash(), ss);
    };
    auto stored = [](const CInv& inv) -> std::string {
        LOCK(cs_mapRelay);
        std::map<CInv, CDataStream>::const_iterator it = mapRelay.find(inv);
        return it == mapRelay.end() ? "(none)" : Text(it->second);
    };

    // One relay: its time, transaction and payload text, what the map holds for both transactions
    // afterwards, and the number of expiry records queued.
    struct Step {
        int64 nAt;
        const CTransaction* ptx;
        const char* payload;
        std::string expect1, expect2;
        size_t nRecords;
    };
    const Step steps[] = {
        {T, &tx1, "first", "first", "(none)", 1},
        // Again within 15 minutes: the first serialization stays, a second
        // expiry record is added.
        {T + 600, &tx1, "second", "first", "(none)", 2},
        {T + 900, &tx2, "a", "first", "a", 3}, // due at T + 900, not yet past
        // The first record falls due: tx1 goes; its second record stays
        // queued with nothing left to erase.
        {T + 901, &tx2, "b", "(none)", "a", 3},
    };
    for (const Step& step : steps) {
        SetMockTime(step.nAt);
        relay(*step.ptx, step.payload);
        EXPECT_EQ(stored(inv1), step.expect1) << step.nAt - T;
        EXPECT_EQ(stored(inv2), step.expect2) << step.nAt - T;
        LOCK(cs_mapRelay);
        // In the last step one record goes and one is added, so the number stays at 3: tx1 due at
        // T + 1500, and tx2 due at T + 1800 and T + 1801.
        EXPECT_EQ(vRelayExpiration.size(), step.nRecords) << step.nAt - T;
    }
}

// ---------------------------------------------------------------------------
// Our own addresses

namespace {

CService Service(const char* psz, unsigned short port = 5556)
{
    return CService(CNetAddr(psz), port);
}

LocalServiceInfo InfoOf(const CNetAddr& addr)
{
    LOCK(cs_mapLocalHost);
    std::map<CNetAddr, LocalServiceInfo>::const_iterator it = mapLocalHost.find(addr);
    // A score of -1 stands for an address that is not recorded, which keeps it apart from an entry
    // with score 0.
    return it == mapLocalHost.end() ? LocalServiceInfo{-1, -1} : it->second;
}

} // namespace

// The first add stores the score as given. Later, an add that is at least as high as the stored
// score replaces it with its own value plus one, and takes over its port. In the table this runs
// 1, then 1 + 1 = 2, then 2 + 1 = 3, then 4 + 1 = 5.
TEST_F(NetTest, AddLocalScores)
{
    struct Step {
        CService addr;
        int nScore;
        int nStored; // score afterwards
        int nPort;   // port afterwards
    };
    const Step steps[] = {
        {Service("1.2.3.4"), LOCAL_IF, 1, 5556},
        {Service("1.2.3.4"), LOCAL_IF, 2, 5556},         // one more
        {Service("1.2.3.4", 7777), LOCAL_NONE, 2, 5556}, // lower: nothing changes
        {Service("1.2.3.4", 7777), LOCAL_BIND, 3, 7777}, // at least the score: it and its port
        {Service("1.2.3.4"), LOCAL_MANUAL, 5, 5556},
    };
    for (const Step& step : steps) {
        bool fAdded = false;
        const std::string log = LogOf([&] { fAdded = AddLocal(step.addr, step.nScore); });
        // The result is true even for the lower score that changes nothing: it says that the
        // address is acceptable, not that the entry was updated.
        EXPECT_TRUE(fAdded);
        EXPECT_EQ(log, "AddLocal(" + step.addr.ToString() + "," + std::to_string(step.nScore) + ")\n");
        const LocalServiceInfo info = InfoOf(step.addr);
        EXPECT_EQ(info.nScore, step.nStored) << step.addr.ToString() << " " << step.nScore;
        EXPECT_EQ(info.nPort, step.nPort) << step.addr.ToString() << " " << step.nScore;
    }
    // Looked up with a port that was not recorded: our addresses are kept by address alone, with
    // the port as part of the entry.
    EXPECT_EQ(GetnScore(Service("1.2.3.4", 1)), 5);
    EXPECT_TRUE(IsLocal(Service("1.2.3.4", 1)));

    // A peer's confirmation adds one to an address of ours, and only to one.
    EXPECT_TRUE(SeenLocal(Service("1.2.3.4", 9)));
    EXPECT_EQ(GetnScore(Service("1.2.3.4")), 6);
    EXPECT_FALSE(SeenLocal(Service("1.2.3.5")));
    EXPECT_FALSE(IsLocal(Service("1.2.3.5")));
    EXPECT_EQ(GetnScore(Service("1.2.3.5")), 0);

    // The address form takes the listening port.
    mapArgs["-port"] = "6000";
    EXPECT_TRUE(AddLocal(CNetAddr("5.6.7.8"), LOCAL_UPNP));
    EXPECT_EQ(InfoOf(CNetAddr("5.6.7.8")).nPort, 6000);
}

// An address is recorded if it is routable and its network is not limited. With discovery off it
// must also have been given by hand: the scores LOCAL_IF, LOCAL_BIND and LOCAL_UPNP are refused
// then and LOCAL_MANUAL is accepted.
TEST_F(NetTest, AddLocalRefusals)
{
    struct Case {
        const char* name;
        CService addr;
        int nScore;
        bool fDiscover;
        Network limited; // NET_UNROUTABLE: none
        bool fAdded;
    };
    const Case cases[] = {
        {"private", Service("10.0.0.1"), LOCAL_MANUAL, true, NET_UNROUTABLE, false},
        {"loopback", Service("127.0.0.1"), LOCAL_MANUAL, true, NET_UNROUTABLE, false},
        {"documentation IPv6", Service("2001:db8::1"), LOCAL_MANUAL, true, NET_UNROUTABLE, false},
        {"limited network", Service("1.2.3.4"), LOCAL_MANUAL, true, NET_IPV4, false},
        {"another network limited", Service("1.2.3.4"), LOCAL_IF, true, NET_IPV6, true},
        {"no discovery: interface", Service("1.2.3.4"), LOCAL_IF, false, NET_UNROUTABLE, false},
        {"no discovery: bound", Service("1.2.3.4"), LOCAL_BIND, false, NET_UNROUTABLE, false},
        {"no discovery: gateway", Service("1.2.3.4"), LOCAL_UPNP, false, NET_UNROUTABLE, false},
        {"no discovery: given", Service("1.2.3.4"), LOCAL_MANUAL, false, NET_UNROUTABLE, true},
    };
    for (const Case& c : cases) {
        ResetNetState();
        fDiscover = c.fDiscover;
        if (c.limited != NET_UNROUTABLE)
            SetLimited(c.limited);
        // Starts as the opposite of the expected result, so the check passes only if the call has
        // set it.
        bool fAdded = !c.fAdded;
        const std::string log = LogOf([&] { fAdded = AddLocal(c.addr, c.nScore); });
        EXPECT_EQ(fAdded, c.fAdded) << c.name;
        EXPECT_EQ(IsLocal(c.addr), c.fAdded) << c.name;
        EXPECT_EQ(log.empty(), !c.fAdded) << c.name; // a refusal is silent
    }
}

// Two sets of flags decide whether a network is used: reachable, which recording an address of
// ours switches on, and limited, which overrides it. Clearing the limit brings the earlier
// reachability back, as the two are stored apart.
TEST_F(NetTest, ReachableAndLimitedNetworks)
{
    auto reachable = [] {
        LOCK(cs_mapLocalHost);
        // Copies the flags while the lock is held, so the comparison works on one consistent set.
        return std::vector<bool>(vfReachable, vfReachable + NET_MAX);
    };
    typedef std::vector<bool> Flags; // unroutable, IPv4, IPv6, Tor, I2P
    EXPECT_EQ(reachable(), (Flags{false, false, false, false, false}));

    // An IPv4 address of ours makes IPv4 reachable only.
    ASSERT_TRUE(AddLocal(Service("1.2.3.4"), LOCAL_IF));
    EXPECT_EQ(reachable(), (Flags{false, true, false, false, false}));
    EXPECT_TRUE(IsReachable(CNetAddr("9.9.9.9")));
    EXPECT_FALSE(IsReachable(CNetAddr("2a00:1450::1")));

    // An IPv6 one makes both reachable.
    ResetNetState();
    ASSERT_TRUE(AddLocal(Service("2a00:1450::1"), LOCAL_IF));
    EXPECT_EQ(reachable(), (Flags{false, true, true, false, false}));

    // Limited wins over reachable.
    SetLimited(NET_IPV4);
    EXPECT_TRUE(IsLimited(NET_IPV4));
    EXPECT_TRUE(IsLimited(CNetAddr("9.9.9.9")));
    EXPECT_FALSE(IsLimited(CNetAddr("2a00:1450::2")));
    EXPECT_FALSE(IsReachable(CNetAddr("9.9.9.9")));
    EXPECT_TRUE(IsReachable(CNetAddr("2a00:1450::2")));
    SetLimited(NET_IPV4, false);
    EXPECT_TRUE(IsReachable(CNetAddr("9.9.9.9")));

    // The unroutable network cannot be limited; clearing IPv6 leaves IPv4.
    SetLimited(NET_UNROUTABLE);
    EXPECT_FALSE(IsLimited(NET_UNROUTABLE));
    SetReachable(NET_IPV6, false);
    EXPECT_EQ(reachable(), (Flags{false, true, false, false, false}));
    SetReachable(NET_TOR);
    // The prefix fd87:d87e:eb43 is the IPv6 range used to represent Tor addresses, so this address
    // belongs to NET_TOR although it is written as IPv6.
    EXPECT_TRUE(IsReachable(CNetAddr("fd87:d87e:eb43::1")));
}

// Our addresses are ranked first by how well the given peer can reach them, then by score, and
// between equals the first in the map's order is kept. The steps change one of these at a time.
TEST_F(NetTest, GetLocalChoosesTheBestAddressForThePeer)
{
    const CNetAddr peer4("9.9.9.9"), peer6("2a00:1450::9");
    CService found;

    // Nothing known: the "any" address with our port, services and time.
    SetMockTime(1700000000);
    EXPECT_FALSE(GetLocal(found, &peer4));
    CAddress addr = GetLocalAddress(&peer4);
    EXPECT_EQ(addr.ToString(), "0.0.0.0:5556");
    EXPECT_EQ(addr.nServices, nLocalServices);
    EXPECT_EQ(addr.nTime, 1700000000u);

    // Each address carries its own port, so the expected texts also show that the port comes from
    // the recorded entry and not from the listening port.
    ASSERT_TRUE(AddLocal(Service("5.6.7.8", 1111), LOCAL_IF));
    ASSERT_TRUE(AddLocal(Service("1.2.3.4", 2222), LOCAL_IF));
    ASSERT_TRUE(AddLocal(Service("2a00:1450::1", 3333), LOCAL_IF));

    // Equal reachability and scores: the first in address order.
    ASSERT_TRUE(GetLocal(found, &peer4));
    EXPECT_EQ(found.ToString(), "1.2.3.4:2222");
    // A higher score wins.
    SeenLocal(Service("5.6.7.8"));
    ASSERT_TRUE(GetLocal(found, &peer4));
    EXPECT_EQ(found.ToString(), "5.6.7.8:1111");
    // Better reachability wins over a score: an IPv6 peer gets our IPv6.
    ASSERT_TRUE(GetLocal(found, &peer6));
    EXPECT_EQ(found.ToString(), "[2a00:1450::1]:3333");
    // A peer we know nothing of: IPv4 reaches best.
    ASSERT_TRUE(GetLocal(found, nullptr));
    EXPECT_EQ(found.ToString(), "5.6.7.8:1111");

    nLocalServices = 0;
    addr = GetLocalAddress(&peer6);
    EXPECT_EQ(addr.ToString(), "[2a00:1450::1]:3333");
    EXPECT_EQ(addr.nServices, 0u);

    // Not listening: nothing is announced, whatever is known.
    fNoListen = true;
    EXPECT_FALSE(GetLocal(found, &peer4));
    EXPECT_EQ(GetLocalAddress(&peer4).ToString(), "0.0.0.0:5556");
}

// Decides which address the peer is told for us. Ours is used if there is one, but now and then it
// is replaced by the address the peer reported seeing, so that a wrong guess on our side does not
// stay for good. The fixed random source makes that choice repeatable.
TEST_F(NetTest, AdvertizeLocal)
{
    struct Case {
        const char* name;
        const char* local;   // our address, or null
        int nExtraScore;     // SeenLocal calls on it
        bool fDiscover;
        bool fConnected;
        uint64_t nDraw;      // what the random source yields
        const char* queued;  // what is queued, or null
    };
    // The replacement happens when the draw is divisible by the odds. With 1 in 2, a draw of 1
    // keeps ours and 2 replaces it. Four confirmations lift the score above LOCAL_MANUAL and make
    // it 1 in 8: a draw of 2 now keeps ours and 8 replaces it.
    const Case cases[] = {
        {"not connected yet", "1.2.3.4", 0, true, false, 0, nullptr},
        {"no address of ours: the peer's view", nullptr, 0, true, true, 1, "5.5.5.5:5556"},
        {"ours, kept (1 of 2 draws)", "1.2.3.4", 0, true, true, 1, "1.2.3.4:5556"},
        {"ours, replaced (1 of 2 draws)", "1.2.3.4", 0, true, true, 2, "5.5.5.5:5556"},
        // Above LOCAL_MANUAL the replacement is 1 in 8: a draw of 2 keeps ours.
        {"well confirmed, kept", "1.2.3.4", 4, true, true, 2, "1.2.3.4:5556"},
        {"well confirmed, replaced", "1.2.3.4", 4, true, true, 8, "5.5.5.5:5556"},
        {"discovery off: ours only", "1.2.3.4", 0, false, true, 0, "1.2.3.4:5556"},
        {"discovery off, nothing of ours", nullptr, 0, false, true, 0, nullptr},
    };
    RandSource rand(&FixedRandBytes);
    for (const Case& c : cases) {
        ResetNetState();
        if (c.local) {
            ASSERT_TRUE(AddLocal(Service(c.local), LOCAL_MANUAL)) << c.name;
            for (int i = 0; i < c.nExtraScore; i++)
                SeenLocal(Service(c.local));
        }
        fDiscover = c.fDiscover;
        g_nRandDraw = c.nDraw;
        CNode node(INVALID_SOCKET, Address(0x09090909));
        node.fSuccessfullyConnected = c.fConnected;
        // The peer reports port 1234, but the expected announcement has 5556: the reported address
        // is used with our listening port, as the port a peer sees need not be the one we listen
        // on.
        node.addrLocal = Service("5.5.5.5", 1234);
        AdvertizeLocal(&node);
        if (c.queued) {
            ASSERT_EQ(node.vAddrToSend.size(), 1u) << c.name;
            EXPECT_EQ(node.vAddrToSend[0].ToString(), c.queued) << c.name;
        } else {
            EXPECT_TRUE(node.vAddrToSend.empty()) << c.name;
        }
    }

    // Not listening: nothing.
    ResetNetState();
    ASSERT_TRUE(AddLocal(Service("1.2.3.4"), LOCAL_MANUAL));
    fNoListen = true;
    CNode node(INVALID_SOCKET, Address(0x09090909));
    node.fSuccessfullyConnected = true;
    AdvertizeLocal(&node);
    EXPECT_TRUE(node.vAddrToSend.empty());
}

// The peer's report of our address counts only if discovery is on, the peer itself is routable,
// the reported address is routable and its network is not limited. Every refused case breaks
// exactly one of these conditions.
TEST_F(NetTest, PeerViewOfUs)
{
    struct Case {
        const char* name;
        CAddress peer;
        CService reported;
        bool fDiscover;
        Network limited;
        bool fGood;
    };
    const Case cases[] = {
        {"usable", Address(0x09090909), Service("5.5.5.5"), true, NET_UNROUTABLE, true},
        {"discovery off", Address(0x09090909), Service("5.5.5.5"), false, NET_UNROUTABLE, false},
        {"a private peer", Address(0x0a000001), Service("5.5.5.5"), true, NET_UNROUTABLE, false},
        {"nothing reported", Address(0x09090909), CService(), true, NET_UNROUTABLE, false},
        {"a private report", Address(0x09090909), Service("192.168.1.1"), true, NET_UNROUTABLE, false},
        {"the report's network limited", Address(0x09090909), Service("5.5.5.5"), true, NET_IPV4, false},
    };
    for (const Case& c : cases) {
        ResetNetState();
        fDiscover = c.fDiscover;
        if (c.limited != NET_UNROUTABLE)
            SetLimited(c.limited);
        CNode node(INVALID_SOCKET, c.peer);
        node.addrLocal = c.reported;
        EXPECT_EQ(IsPeerAddrLocalGood(&node), c.fGood) << c.name;
    }
}

// The -port option goes before the default of the selected network. The main parameters are
// selected again at the end, because the selection is global and other tests expect port 5556.
TEST_F(NetTest, ListenPort)
{
    EXPECT_EQ(GetListenPort(), 5556);
    mapArgs["-port"] = "7777";
    EXPECT_EQ(GetListenPort(), 7777);
    mapArgs.erase("-port");
    SelectParams(CChainParams::TESTNET);
    EXPECT_EQ(GetListenPort(), 15556);
    SelectParams(CChainParams::MAIN);
}

namespace {

// A made-up interface list for Discover.
struct FakeInterfaces {
    // The interface entries point into the name and address containers. A deque does not move its
    // elements when more are added at the end, so those pointers stay valid; a vector could move
    // them.
    std::deque<struct ifaddrs> entries;
    std::deque<struct sockaddr_storage> addrs;
    std::deque<std::string> names;

    void Add(const char* name, int family, const char* ip, bool fUp)
    {
        struct ifaddrs ifa;
        memset(&ifa, 0, sizeof(ifa));
        names.push_back(name);
        ifa.ifa_name = const_cast<char*>(names.back().c_str());
        ifa.ifa_flags = fUp ? IFF_UP : 0;
        // AF_UNSPEC leaves ifa_addr null, as getifaddrs does for an interface without an address.
        if (family != AF_UNSPEC) {
            struct sockaddr_storage ss;
            memset(&ss, 0, sizeof(ss));
            ss.ss_family = family;
            if (family == AF_INET)
                inet_pton(AF_INET, ip, &reinterpret_cast<struct sockaddr_in*>(&ss)->sin_addr);
            else if (family == AF_INET6)
                inet_pton(AF_INET6, ip, &reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_addr);
            addrs.push_back(ss);
            ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&addrs.back());
        }
        entries.push_back(ifa);
    }

    // Links the entries in order; the deques keep their addresses.
    struct ifaddrs* List()
    {
        // Linking is left until all entries are there. Calling this again gives the same list and
        // the same head, which FakeFreeIfAddrs uses to recognise what it is handed.
        for (size_t i = 0; i + 1 < entries.size(); i++)
            entries[i].ifa_next = &entries[i + 1];
        return entries.empty() ? nullptr : &entries[0];
    }
};

FakeInterfaces* g_pInterfaces = nullptr;
int g_nGetIfAddrsResult = 0;
int g_nListCalls = 0, g_nFreeCalls = 0;

int FakeGetIfAddrs(struct ifaddrs** ifap)
{
    g_nListCalls++;
    // On failure the output pointer is left untouched, so code that used or freed the list in
    // spite of the error would be working with a value nobody set.
    if (g_nGetIfAddrsResult != 0)
        return g_nGetIfAddrsResult;
    *ifap = g_pInterfaces->List();
    return 0;
}

void FakeFreeIfAddrs(struct ifaddrs* ifa)
{
    EXPECT_EQ(ifa, g_pInterfaces->List());
    g_nFreeCalls++;
}

} // namespace

// Of the eight interfaces two yield an address: eth0 for IPv4 and eth4 for IPv6. The entry named
// lo0 has a routable address, so it shows that loopback interfaces are also recognised by name. A
// list that was obtained must be freed exactly once, and a failed or skipped listing not at all.
TEST_F(NetTest, DiscoverInterfaceAddresses)
{
    FakeInterfaces interfaces;
    interfaces.Add("lo", AF_INET, "127.0.0.1", true);
    interfaces.Add("eth0", AF_INET, "1.2.3.4", true);
    interfaces.Add("eth1", AF_INET, "10.0.0.1", true);   // private: refused
    interfaces.Add("eth2", AF_INET, "5.6.7.8", false);   // down
    interfaces.Add("eth3", AF_UNSPEC, nullptr, true);    // no address
    interfaces.Add("eth4", AF_INET6, "2a00:1450::1", true);
    interfaces.Add("lo0", AF_INET, "9.9.9.9", true);     // a loopback name
    interfaces.Add("eth5", AF_PACKET, nullptr, true);    // another family
    g_pInterfaces = &interfaces;
    SetIfAddrsFunctions(&FakeGetIfAddrs, &FakeFreeIfAddrs);

    struct Case {
        const char* name;
        bool fDiscover;
        int nResult; // of the interface listing
        std::string log;
        int nListCalls, nFreeCalls;
    };
    const Case cases[] = {
        {"discovery on", true, 0,
         "AddLocal(1.2.3.4:5556,1)\nIPv4 eth0: 1.2.3.4\nAddLocal([2a00:1450::1]:5556,1)\nIPv6 eth4: 2a00:1450::1\n", 1, 1},
        {"discovery off", false, 0, "", 0, 0},
        {"the listing fails", true, -1, "", 1, 0},
    };
    for (const Case& c : cases) {
        ResetNetState();
        fDiscover = c.fDiscover;
        g_nGetIfAddrsResult = c.nResult;
        g_nListCalls = g_nFreeCalls = 0;
        EXPECT_EQ(LogOf([] { Discover(); }), c.log) << c.name;
        EXPECT_EQ(g_nListCalls, c.nListCalls) << c.name;
        EXPECT_EQ(g_nFreeCalls, c.nFreeCalls) << c.name;
    }
    // The fakes are taken out before the pointer is cleared, since they use it without a check.
    SetIfAddrsFunctions(nullptr, nullptr);
    g_pInterfaces = nullptr;

    // What the first case recorded.
    ResetNetState();
    // The last case made the listing fail and recorded nothing, so discovery is run once more to
    // look at the stored entries.
    g_nGetIfAddrsResult = 0;
    g_pInterfaces = &interfaces;
    SetIfAddrsFunctions(&FakeGetIfAddrs, &FakeFreeIfAddrs);
    Discover();
    SetIfAddrsFunctions(nullptr, nullptr);
    g_pInterfaces = nullptr;
    LOCK(cs_mapLocalHost);
    ASSERT_EQ(mapLocalHost.size(), 2u);
    EXPECT_EQ(mapLocalHost.at(CNetAddr("1.2.3.4")).nScore, LOCAL_IF);
    EXPECT_EQ(mapLocalHost.at(CNetAddr("2a00:1450::1")).nPort, 5556);
}

// The address is stored with a time one hour old. Being connected to it must bring the time up to
// the adjusted clock, T + 60, and not to our own clock, which still says T.
TEST_F(NetTest, AddressCurrentlyConnectedRefreshesTheAddressManager)
{
    const int64 T = 1700000000;
    SetMockTime(T);
    // The address manager is global and not covered by ResetNetState. It has to be empty here, so
    // that Select can return nothing but the one address added below, and it is emptied again at
    // the end.
    addrman.Clear();
    CAddress addr = Address(0x01020304);
    addr.nTime = T - 3600;
    ASSERT_TRUE(addrman.Add(addr, CNetAddr("5.6.7.8")));
    ASSERT_EQ(addrman.Select().nTime, T - 3600);

    // The adjusted clock is the one recorded.
    for (uint32_t i = 1; i <= 4; i++)
        AddTimeData(Address(0x0b000000 + i), 60);
    ASSERT_EQ(GetAdjustedTime(), T + 60);
    AddressCurrentlyConnected(addr);
    EXPECT_EQ(addrman.Select().nTime, T + 60);
    addrman.Clear();
}
