// The peer object: outgoing message framing and sending, inventory
// announcements, data-request scheduling, misbehaviour scores and the ban
// list, "getblocks" requests and reference counting.

#include "net.h"

#include "chainparams.h"
#include "hash.h"
#include "main.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <ios>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

CAddress Address(uint32_t ipv4, unsigned short port = 5556)
{
    struct in_addr in4;
    in4.s_addr = htonl(ipv4);
    return CAddress(CService(in4, port));
}

uint256 HashOf(uint64_t n)
{
    return Hash(reinterpret_cast<const unsigned char*>(&n), reinterpret_cast<const unsigned char*>(&n) + sizeof(n));
}

// Inventory as text, for comparisons (CInv has an order but no equality).
std::vector<std::string> Texts(const std::vector<CInv>& v)
{
    std::vector<std::string> out;
    for (const CInv& inv : v)
        out.push_back(inv.ToString());
    return out;
}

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
    CMessageHeader hdr(command.c_str(), static_cast<unsigned int>(payload.size()));
    const uint256 hash = Hash(payload.begin(), payload.end());
    std::memcpy(&hdr.nChecksum, hash.begin(), 4);
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << hdr;
    Bytes out(ss.begin(), ss.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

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
    bool fFree = false;
    std::thread t([&] {
        TRY_LOCK(cs, lockOther);
        fFree = lockOther;
    });
    t.join();
    return fFree;
}

// Both ends of a local stream connection; the node is given `ours` and
// closes it itself.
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

    // Everything that has arrived at the far end so far.
    Bytes Drain() const
    {
        Bytes out;
        unsigned char buf[65536];
        ssize_t n;
        while ((n = recv(theirs, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }
};

// A payload whose serialization fails part-way.
struct Unwritable {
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

class NetTest : public ::testing::Test
{
protected:
    std::map<std::string, std::string> mapArgsSaved;
    std::map<std::string, std::vector<std::string>> mapMultiArgsSaved;
    bool fDebugSaved = false, fConsoleSaved = false, fDebugLogSaved = true;

    void SetUp() override
    {
        mapArgsSaved = mapArgs;
        mapMultiArgsSaved = mapMultiArgs;
        fDebugSaved = fDebug;
        fConsoleSaved = fPrintToConsole;
        fDebugLogSaved = fPrintToDebugLog;
        // Every category on, but written nowhere unless a test captures it.
        fDebug = true;
        mapMultiArgs["-debug"] = {""};
        fPrintToConsole = false;
        fPrintToDebugLog = false;
        {
            LOCK(CNode::cs_setBanned);
            CNode::setBanned.clear();
        }
        mapAlreadyAskedFor.clear();
    }

    void TearDown() override
    {
        mapArgs = mapArgsSaved;
        mapMultiArgs = mapMultiArgsSaved;
        fDebug = fDebugSaved;
        fPrintToConsole = fConsoleSaved;
        fPrintToDebugLog = fDebugLogSaved;
        SetMockTime(0);
    }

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

    CNode named(INVALID_SOCKET, Address(0x01020304), "seed.example:5556", true);
    EXPECT_EQ(named.addrName, "seed.example:5556");
    EXPECT_TRUE(named.fInbound);
}

TEST_F(NetTest, QueuedMessageFraming)
{
    CInv inv(MSG_BLOCK, HashOf(1));
    CDataStream stored(SER_NETWORK, PROTOCOL_VERSION);
    stored << std::string("raw");
    const CAddress addr = Address(0x05060708, 8333);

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
        nQueued += 24 + c.payload.size();
        EXPECT_EQ(node.nSendSize, nQueued);
        EXPECT_TRUE(node.ssSend.empty());
    }
    EXPECT_EQ(node.vSendMsg.size(), 5u);
    EXPECT_EQ(node.nSendOffset, 0u);
    EXPECT_FALSE(node.fDisconnect);
    EXPECT_TRUE(FreeForOtherThreads(node.cs_vSend));

    // The checksum of an empty payload is the start of the double SHA-256
    // of nothing.
    const Bytes verack = ToBytes(node.vSendMsg.front());
    EXPECT_EQ(Bytes(verack.begin() + 20, verack.end()), (Bytes{0x5d, 0xf6, 0xe0, 0xe2}));
}

TEST_F(NetTest, MessageIsSentAtOnce)
{
    SetMockTime(1600000000);
    SocketPair sockets;
    ASSERT_NE(sockets.ours, INVALID_SOCKET);
    CNode node(sockets.ours, Address(0x01020304));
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
    EXPECT_EQ(node.nSendBytes, expected.size());
    EXPECT_EQ(node.nLastSend, 1600000000);
    EXPECT_EQ(CNode::GetTotalBytesSent() - nTotalBefore, expected.size());
}

TEST_F(NetTest, PartialSendResumes)
{
    SocketPair sockets;
    ASSERT_NE(sockets.ours, INVALID_SOCKET);
    const int nSmall = 4096;
    setsockopt(sockets.ours, SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof(nSmall));
    setsockopt(sockets.theirs, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof(nSmall));
    CNode node(sockets.ours, Address(0x01020304));

    const Bytes big(4 << 20, 0xab);
    node.PushMessage("block", big);
    ASSERT_EQ(node.vSendMsg.size(), 1u);
    const Bytes first = ToBytes(node.vSendMsg.front());
    EXPECT_GT(node.nSendOffset, 0u);
    EXPECT_LT(node.nSendOffset, first.size());
    EXPECT_EQ(node.nSendSize, first.size());
    EXPECT_EQ(node.nSendBytes, node.nSendOffset);

    // Queued behind a partly sent message, the next one waits its turn.
    const size_t nOffset = node.nSendOffset;
    node.PushMessage("verack");
    EXPECT_EQ(node.vSendMsg.size(), 2u);
    EXPECT_EQ(node.nSendOffset, nOffset);
    EXPECT_EQ(node.nSendSize, first.size() + 24);

    Bytes received;
    for (int i = 0; i < 100000 && !node.vSendMsg.empty(); i++) {
        const Bytes chunk = sockets.Drain();
        received.insert(received.end(), chunk.begin(), chunk.end());
        LOCK(node.cs_vSend);
        SocketSendData(&node);
    }
    const Bytes rest = sockets.Drain();
    received.insert(received.end(), rest.begin(), rest.end());

    Bytes expected = first;
    const Bytes verack = Framed("verack", {});
    expected.insert(expected.end(), verack.begin(), verack.end());
    EXPECT_TRUE(node.vSendMsg.empty());
    EXPECT_EQ(node.nSendSize, 0u);
    EXPECT_EQ(node.nSendOffset, 0u);
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_FALSE(node.fDisconnect);
}

TEST_F(NetTest, SendErrorDisconnects)
{
    SocketPair sockets;
    ASSERT_NE(sockets.ours, INVALID_SOCKET);
    CloseSocket(sockets.theirs);
    CNode node(sockets.ours, Address(0x01020304));

    const std::string log = LogOf([&] { node.PushMessage("verack"); });
    EXPECT_EQ(log, "sending: verack (0 bytes)\n"
                   "socket send error 32\n"
                   "disconnecting node 1.2.3.4:5556\n");
    EXPECT_TRUE(node.fDisconnect);
    EXPECT_EQ(node.hSocket, INVALID_SOCKET);
    EXPECT_EQ(node.vSendMsg.size(), 1u); // never sent, freed with the peer
    EXPECT_TRUE(FreeForOtherThreads(node.cs_vSend));
}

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
    ASSERT_EQ(node.vSendMsg.size(), 1u);
    EXPECT_EQ(ToBytes(node.vSendMsg.front()), Framed("ping", PayloadOf(PROTOCOL_VERSION, uint64_t(1))));
}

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

TEST_F(NetTest, InventoryKnownIsNotAnnounced)
{
    struct Case {
        const char* maxsendbuffer; // null: default
        size_t nBound;
    };
    for (const Case& c : {Case{nullptr, 1000}, Case{"3", 3}}) {
        if (c.maxsendbuffer)
            mapArgs["-maxsendbuffer"] = c.maxsendbuffer;
        CNode node(INVALID_SOCKET, Address(0x01020304));
        EXPECT_EQ(node.setInventoryKnown.max_size(), c.nBound);

        const CInv first(MSG_TX, HashOf(0));
        node.AddInventoryKnown(first);
        node.PushInventory(first);
        EXPECT_TRUE(node.vInventoryToSend.empty());

        const CInv unknown(MSG_BLOCK, HashOf(0));
        node.PushInventory(unknown);
        EXPECT_EQ(Texts(node.vInventoryToSend), Texts(std::vector<CInv>{unknown}));

        // Once the bound's worth of newer items is known, the first is
        // forgotten and may be announced again.
        for (size_t i = 1; i < c.nBound; i++)
            node.AddInventoryKnown(CInv(MSG_TX, HashOf(i)));
        node.PushInventory(first);
        EXPECT_EQ(node.vInventoryToSend.size(), 1u);
        node.AddInventoryKnown(CInv(MSG_TX, HashOf(c.nBound)));
        node.PushInventory(first);
        EXPECT_EQ(Texts(node.vInventoryToSend), Texts(std::vector<CInv>{unknown, first}));
    }
}

TEST_F(NetTest, AskForSchedulesTwoMinutesApart)
{
    SetMockTime(4000000000LL);
    CNode a(INVALID_SOCKET, Address(0x01010101)), b(INVALID_SOCKET, Address(0x02020202)),
        c(INVALID_SOCKET, Address(0x03030303));
    const CInv inv(MSG_TX, HashOf(7));
    const int64 t = (4000000000LL - 1) * 1000000;

    const std::string log = LogOf([&] { a.AskFor(inv); });
    EXPECT_EQ(log, "askfor " + inv.ToString() + "   0 (00:00:00)\n");
    EXPECT_EQ(LogOf([&] { b.AskFor(inv); }), "askfor " + inv.ToString() + "   " + std::to_string(t) + " (07:06:39)\n");
    c.AskFor(inv);

    typedef std::vector<std::pair<int64, std::string>> Schedule;
    EXPECT_EQ(Texts(a.mapAskFor), (Schedule{{t, inv.ToString()}}));
    EXPECT_EQ(Texts(b.mapAskFor), (Schedule{{t + 120000000, inv.ToString()}}));
    EXPECT_EQ(Texts(c.mapAskFor), (Schedule{{t + 240000000, inv.ToString()}}));
    EXPECT_EQ(mapAlreadyAskedFor[inv], t + 240000000);

    // Two new items asked for in the same second still get distinct,
    // increasing times, and their requests keep that order.
    const CInv inv2(MSG_TX, HashOf(8)), inv3(MSG_BLOCK, HashOf(9));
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

TEST_F(NetTest, MisbehavingBansAtTheThreshold)
{
    SetMockTime(1700000000);
    SocketPair sockets;
    CNode node(sockets.ours, Address(0x01020304));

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
        EXPECT_EQ(CNode::setBanned[Address(0x01020304)], 1700000000 + 86400);
    }
    SetMockTime(1700000000 + 86399);
    EXPECT_TRUE(CNode::IsBanned(Address(0x01020304)));
    SetMockTime(1700000000 + 86400);
    EXPECT_FALSE(CNode::IsBanned(Address(0x01020304)));
}

TEST_F(NetTest, BanOptions)
{
    SetMockTime(1700000000);
    const CAddress addr = Address(0x0a0b0c0d);
    auto banEnd = [&] {
        LOCK(CNode::cs_setBanned);
        return CNode::setBanned[addr];
    };

    mapArgs["-banscore"] = "10";
    CNode first(INVALID_SOCKET, addr);
    EXPECT_FALSE(first.Misbehaving(9));
    EXPECT_TRUE(first.Misbehaving(1));
    EXPECT_EQ(banEnd(), 1700000000 + 86400);

    // A shorter ban later does not cut the first one short; a longer one
    // extends it.
    mapArgs["-bantime"] = "60";
    CNode second(INVALID_SOCKET, addr);
    EXPECT_TRUE(second.Misbehaving(10));
    EXPECT_EQ(banEnd(), 1700000000 + 86400);
    mapArgs["-bantime"] = "100000";
    CNode third(INVALID_SOCKET, addr);
    EXPECT_TRUE(third.Misbehaving(10));
    EXPECT_EQ(banEnd(), 1700000000 + 100000);

    // An end time beyond the clock's range is held at its end.
    mapArgs["-bantime"] = "9223372036854775807";
    CNode fourth(INVALID_SOCKET, addr);
    EXPECT_TRUE(fourth.Misbehaving(10));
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

TEST_F(NetTest, PushGetBlocksSkipsARepeat)
{
    // A three-block chain; only the links and hashes matter here.
    const uint256 hashes[3] = {HashOf(100), HashOf(101), HashOf(102)};
    CBlockIndex blocks[3];
    for (int i = 0; i < 3; i++) {
        blocks[i].phashBlock = &hashes[i];
        blocks[i].nHeight = i;
        blocks[i].pprev = i > 0 ? &blocks[i - 1] : nullptr;
    }
    const uint256 genesis = Params().HashGenesisBlock();
    const uint256 stop = HashOf(200);

    CNode node(INVALID_SOCKET, Address(0x01020304));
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

    PushGetBlocks(&node, nullptr, stop);
    ASSERT_EQ(node.vSendMsg.size(), 3u);
    EXPECT_EQ(ToBytes(node.vSendMsg.back()), getblocks({genesis}, stop));
}

TEST_F(NetTest, ReferenceCount)
{
    CNode node(INVALID_SOCKET, Address(0x01020304));
    EXPECT_EQ(node.AddRef(), &node);
    node.AddRef();
    EXPECT_EQ(node.GetRefCount(), 2);
    node.Release();
    node.Release();
    EXPECT_EQ(node.GetRefCount(), 0);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(node.Release(), "nRefCount > 0");
}

namespace {

// What one assembled message holds, for comparisons.
struct Received {
    std::string command;
    Bytes payload;
    bool operator==(const Received& o) const { return command == o.command && payload == o.payload; }
};

std::vector<Received> Contents(const std::deque<CNetMessage>& vRecvMsg)
{
    std::vector<Received> out;
    for (const CNetMessage& msg : vRecvMsg)
        out.push_back(Received{msg.hdr.GetCommand(), Bytes(msg.vRecv.begin(), msg.vRecv.end())});
    return out;
}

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
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << CMessageHeader(pszCommand, nSize);
    return Bytes(ss.begin(), ss.end());
}

} // namespace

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
    ASSERT_TRUE(Receive(node, verack, 12, 24));
    ASSERT_EQ(node.vRecvMsg.size(), 1u);
    const CNetMessage& msg = node.vRecvMsg[0];
    EXPECT_TRUE(msg.in_data);
    EXPECT_TRUE(msg.complete());
    EXPECT_GE(msg.nTime, nBefore);
    EXPECT_EQ(msg.hdr.GetCommand(), "verack");
    EXPECT_EQ(msg.hdr.nChecksum, 0xe2e0f65du);
    EXPECT_TRUE(msg.vRecv.empty());

    // A partial payload: the next message starts only once it is complete.
    const Bytes ping = Framed("ping", PayloadOf(PROTOCOL_VERSION, uint64_t(9)));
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

TEST_F(NetTest, AssemblyChecksOnlyTheSize)
{
    struct Case {
        const char* name;
        Bytes header;
        bool fAccepted;
    };
    Bytes otherStart = HeaderOnly("verack", 0);
    otherStart[0] ^= 0xff;
    Bytes badCommand = HeaderOnly("verack", 0);
    badCommand[4] = 0x01;
    Bytes badChecksum = Framed("ping", Bytes(8, 1));
    badChecksum[20] ^= 1;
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
        ASSERT_EQ(node.vRecvMsg.size(), 1u) << c.name;
        EXPECT_EQ(node.vRecvMsg[0].in_data, c.fAccepted) << c.name;
        EXPECT_EQ(node.vRecvMsg[0].vRecv.size(), 0u) << c.name;
    }

    // A refused header stops the read: what follows it is not taken.
    CNode node(INVALID_SOCKET, Address(0x01020304));
    Bytes stream = HeaderOnly("block", MAX_SIZE + 1);
    const Bytes verack = Framed("verack", {});
    stream.insert(stream.end(), verack.begin(), verack.end());
    EXPECT_FALSE(Receive(node, stream));
    EXPECT_EQ(node.vRecvMsg.size(), 1u);
}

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
        const unsigned int nFeed = std::min(c.nSize, 1u << 20);
        size_t nMaxCapacity = 0;
        for (unsigned int nFed = 0; nFed < nFeed;) {
            const unsigned int n = std::min(c.nChunk, nFeed - nFed);
            ASSERT_TRUE(Receive(node, chunk, 0, n));
            nFed += n;
            ASSERT_EQ(msg.nDataPos, nFed);
            EXPECT_LE(msg.vRecv.capacity(), std::min<size_t>(c.nSize, size_t(nFed) + RECV_GROWTH_STEP))
                << c.nSize << "/" << c.nChunk << " at " << nFed;
            nMaxCapacity = std::max(nMaxCapacity, msg.vRecv.capacity());
        }
        EXPECT_GE(nMaxCapacity, nFeed);
        EXPECT_EQ(msg.complete(), nFeed == c.nSize);
        if (msg.complete()) {
            EXPECT_EQ(msg.vRecv.size(), c.nSize);
            EXPECT_EQ(Bytes(msg.vRecv.begin(), msg.vRecv.end()), Bytes(c.nSize, 0x42));
        }
    }
}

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
    node.vRecvMsg[0].SetVersion(31402);
    EXPECT_EQ(node.vRecvMsg[0].vRecv.GetVersion(), 31402);
    EXPECT_EQ(node.vRecvMsg[0].hdrbuf.GetVersion(), 31402);
}

TEST_F(NetTest, DisconnectEmptiesTheReceiveQueueWhenFree)
{
    const Bytes verack = Framed("verack", {});
    CNode node(INVALID_SOCKET, Address(0x01020304));
    ASSERT_TRUE(Receive(node, verack));

    // Busy on another thread: the queue stays (it goes with the peer).
    std::mutex m;
    std::condition_variable cv;
    bool fHeld = false, fDone = false;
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
std::vector<SendStep> g_vSendSteps;
size_t g_nSendCalls = 0;
Bytes g_vSent;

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
    const size_t n = std::min<size_t>(step.nResult, nLen);
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    g_vSent.insert(g_vSent.end(), p, p + n);
    return static_cast<ssize_t>(n);
}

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
        CNode node(pair.ours, Address(0x01020304));
        // The message goes out at once, but only 10 bytes fit.
        g_vSendSteps = {{10, 0}, c.step};
        g_nSendCalls = 0;
        g_vSent.clear();
        node.PushMessage("ping", uint64_t(1));
        ASSERT_EQ(g_nSendCalls, 1u) << c.name;
        // The socket thread's next attempt meets the case.
        const std::string log = LogOf([&] {
            LOCK(node.cs_vSend);
            SocketSendData(&node);
        });
        EXPECT_EQ(log, c.log) << c.name;
        EXPECT_EQ(node.fDisconnect, c.fDisconnect) << c.name;
        // The queue is untouched: the message keeps its place and offset.
        ASSERT_EQ(node.vSendMsg.size(), 1u) << c.name;
        EXPECT_EQ(node.nSendOffset, 10u) << c.name;
        EXPECT_EQ(node.nSendSize, 32u) << c.name;
        EXPECT_EQ(node.nSendBytes, 10u) << c.name;
        EXPECT_EQ(g_nSendCalls, 2u) << c.name;
    }
}

TEST_F(ScriptedSendTest, PartialSendsKeepTheirOffset)
{
    SetMockTime(1600000000);
    CNode node(sockets.ours, Address(0x01020304));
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
    EXPECT_EQ(node.nSendSize, 24u);
    EXPECT_EQ(node.nLastSend, 1600000005);

    // Then everything.
    g_vSendSteps.push_back({1000, 0});
    {
        LOCK(node.cs_vSend);
        SocketSendData(&node);
    }
    EXPECT_TRUE(node.vSendMsg.empty());
    EXPECT_EQ(node.nSendOffset, 0u);
    EXPECT_EQ(node.nSendSize, 0u);
    Bytes expected = Framed("ping", PayloadOf(PROTOCOL_VERSION, uint64_t(7)));
    const Bytes verack = Framed("verack", {});
    expected.insert(expected.end(), verack.begin(), verack.end());
    EXPECT_EQ(g_vSent, expected);
    EXPECT_EQ(node.nSendBytes, expected.size());
    EXPECT_EQ(CNode::GetTotalBytesSent() - nTotalBefore, expected.size());
}
