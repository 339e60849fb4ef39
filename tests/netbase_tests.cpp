// Network addresses: classification, groups, reachability, text and socket
// forms, serialization, and name lookup without any network access (numeric
// texts only, or a fake resolver installed through the seam). Then the proxy
// table, connections and the SOCKS5 client: every socket here is on
// 127.0.0.1 (listeners and a scripted fake proxy on threads of the test);
// destinations elsewhere are only ever named to the fake proxy.

#include "test_state.h"

#include "log_capture.h"
#include "netbase.h"

#include "serialize.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ios>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using testutil::CLogCapture;

// Sixteen Base32 characters carry 80 bits, so they decode to exactly ten bytes. The first eight,
// with values 0,4,1,0,6,1,0,5, give 01 02 03 04 05.
const char* const TOR_NAME = "aebagbafaydqqcik.onion"; // the bytes 01..0a
// Same sixteen characters as the Tor name, so the two addresses share their last ten bytes and
// differ only in the six-byte prefix that marks the network.
const char* const I2P_NAME = "aebagbafaydqqcik.oc.b32.i2p";

// Parses a table text. A bad text leaves the all-zero value, which is reported here but does not
// stop the test, so a typo shows up both here and in the checks that follow. "::" is exempt
// because it really is all zero.
CNetAddr Addr(const std::string& text)
{
    CNetAddr addr(text);
    // Every text used below is meant to parse; catch typos in the tables.
    EXPECT_TRUE(addr != CNetAddr() || text == "::" || text == "0.0.0.0") << text;
    return addr;
}

// Taking ints lets network enum values stand beside plain numbers in one list. The iterator
// constructor then narrows each one to a single byte, so values must stay within 0 to 255.
std::vector<unsigned char> Bytes(std::initializer_list<int> v)
{
    return std::vector<unsigned char>(v.begin(), v.end());
}

// Gives the raw bytes that an object writes to a network stream, so that a test can compare the
// layout byte by byte. The static type of the argument picks the serializer, which the
// Serialization test uses to compare a service with its address part.
template <typename T>
std::vector<unsigned char> Serialized(const T& obj)
{
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << obj;
    return std::vector<unsigned char>(ss.begin(), ss.end());
}

} // namespace

TEST(NetAddr, ValidityAndRoutability)
{
    struct Case {
        const char* text;
        bool fValid;
        bool fRoutable;
        Network net;
    };
    const Case cases[] = {
        {"0.0.0.0", false, false, NET_UNROUTABLE},
        {"255.255.255.255", false, false, NET_UNROUTABLE},
        {"::", false, false, NET_UNROUTABLE},
        {"2001:db8::1", false, false, NET_UNROUTABLE},
        // IPv4 prefix shifted by three bytes: a mis-read buffer
        {"0:0:0:ff:ff00::1", false, false, NET_UNROUTABLE},
        {"::ffff:0.0.0.1", true, false, NET_UNROUTABLE}, // 0.0.0.0/8 is local
        {"10.1.2.3", true, false, NET_UNROUTABLE},
        {"172.31.0.1", true, false, NET_UNROUTABLE},
        {"172.16.0.1", true, false, NET_UNROUTABLE},
        {"192.168.1.1", true, false, NET_UNROUTABLE},
        {"169.254.1.1", true, false, NET_UNROUTABLE},
        {"fe80::1", true, false, NET_UNROUTABLE},
        {"fc00::1", true, false, NET_UNROUTABLE},
        {"2001:10::1", true, false, NET_UNROUTABLE},
        {"127.0.0.1", true, false, NET_UNROUTABLE},
        {"0.1.2.3", true, false, NET_UNROUTABLE},
        {"::1", true, false, NET_UNROUTABLE},
        {"172.32.0.1", true, true, NET_IPV4},
        {"172.15.255.255", true, true, NET_IPV4},
        {"8.8.8.8", true, true, NET_IPV4},
        {"2001:4860::1", true, true, NET_IPV6},
        {"2001:20::1", true, true, NET_IPV6}, // just outside 2001:10::/28
        {"fe80:0:0:1::1", true, true, NET_IPV6}, // outside FE80::/64
        {"fd87:d87e:eb43::1", true, true, NET_TOR},
        {"fd60:db4d:ddb5::1", true, true, NET_I2P},
        {TOR_NAME, true, true, NET_TOR},
        {I2P_NAME, true, true, NET_I2P},
    };
    for (const Case& c : cases) {
        const CNetAddr addr = Addr(c.text);
        EXPECT_EQ(addr.IsValid(), c.fValid) << c.text;
        EXPECT_EQ(addr.IsRoutable(), c.fRoutable) << c.text;
        EXPECT_EQ(addr.GetNetwork(), c.net) << c.text;
    }
}

TEST(NetAddr, RangePredicates)
{
    // Each text lies in exactly the ranges listed; all other predicates of
    // the table must be false for it.
    typedef bool (CNetAddr::*Pred)() const;
    // Pairs a predicate with the label that the case rows use. Holding member pointers in a table
    // lets each address be tried against the whole set, so a predicate that wrongly answers true
    // is caught as well as one that wrongly answers false.
    struct Named {
        const char* name;
        Pred pred;
    };
    const Named preds[] = {
        {"IPv4", &CNetAddr::IsIPv4}, {"IPv6", &CNetAddr::IsIPv6},
        {"Tor", &CNetAddr::IsTor}, {"I2P", &CNetAddr::IsI2P},
        {"1918", &CNetAddr::IsRFC1918}, {"3927", &CNetAddr::IsRFC3927},
        {"3849", &CNetAddr::IsRFC3849}, {"3964", &CNetAddr::IsRFC3964},
        {"6052", &CNetAddr::IsRFC6052}, {"4380", &CNetAddr::IsRFC4380},
        {"4862", &CNetAddr::IsRFC4862}, {"4193", &CNetAddr::IsRFC4193},
        {"6145", &CNetAddr::IsRFC6145}, {"4843", &CNetAddr::IsRFC4843},
        {"Local", &CNetAddr::IsLocal}, {"Multicast", &CNetAddr::IsMulticast},
    };
    struct Case {
        const char* text;
        std::vector<std::string> inRanges;
    };
    const Case cases[] = {
        {"8.8.8.8", {"IPv4"}},
        {"10.0.0.1", {"IPv4", "1918"}},
        {"172.16.5.4", {"IPv4", "1918"}},
        {"172.32.5.4", {"IPv4"}},
        {"192.168.0.1", {"IPv4", "1918"}},
        {"169.254.0.1", {"IPv4", "3927"}},
        {"127.0.0.1", {"IPv4", "Local"}},
        {"224.0.0.1", {"IPv4", "Multicast"}},
        {"239.255.255.255", {"IPv4", "Multicast"}},
        {"240.0.0.1", {"IPv4"}},
        {"2001:db8::1", {"IPv6", "3849"}},
        {"2002:102:304::1", {"IPv6", "3964"}},
        {"64:ff9b::102:304", {"IPv6", "6052"}},
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", {"IPv6", "4380"}},
        {"fe80::1", {"IPv6", "4862"}},
        {"fc00::1", {"IPv6", "4193"}},
        {"fdff::1", {"IPv6", "4193"}},
        {"::ffff:0:102:304", {"IPv6", "6145"}},
        {"2001:10::1", {"IPv6", "4843"}},
        {"2001:1f::1", {"IPv6", "4843"}},
        {"::1", {"IPv6", "Local"}},
        {"ff02::1", {"IPv6", "Multicast"}},
        {TOR_NAME, {"Tor", "4193"}},
        {I2P_NAME, {"I2P", "4193"}},
    };
    for (const Case& c : cases) {
        const CNetAddr addr = Addr(c.text);
        for (const Named& p : preds) {
            // A label misspelt in a row matches no predicate, so the expected value becomes false
            // and the check fails where the real predicate answers true.
            const bool fExpected = std::find(c.inRanges.begin(), c.inRanges.end(), p.name) != c.inRanges.end();
            // The inner parentheses are required, since a call binds tighter than the
            // member-pointer operator.
            EXPECT_EQ((addr.*p.pred)(), fExpected) << c.text << " " << p.name;
        }
    }
}

TEST(NetAddr, GetGroup)
{
    struct Case {
        const char* text;
        std::vector<unsigned char> group;
    };
    // Tunnelled and translated IPv6 forms are grouped by the IPv4 address inside them. Teredo
    // stores it inverted in the last four bytes: 3fff:fdd2 flipped is c000:022d, hence C0 00.
    // Where a group ends in half a byte, the low four bits are filled with ones, so 0x12 after the
    // Tor prefix becomes 0x1F and 0xf0 after the I2P prefix becomes 0xFF.
    const Case cases[] = {
        {"1.2.3.4", Bytes({NET_IPV4, 1, 2})},
        {"1.2.200.200", Bytes({NET_IPV4, 1, 2})},
        {"192.168.7.9", Bytes({NET_UNROUTABLE})},
        {"127.0.0.1", Bytes({NET_UNROUTABLE})},
        {"::1", Bytes({NET_UNROUTABLE})},
        {"::ffff:0:102:304", Bytes({NET_IPV4, 1, 2})}, // IPv4-translated
        {"64:ff9b::102:304", Bytes({NET_IPV4, 1, 2})}, // NAT64
        {"2002:102:304::1", Bytes({NET_IPV4, 1, 2})},  // 6to4
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", Bytes({NET_IPV4, 0xC0, 0x00})}, // Teredo
        {"2011:470:1::1", Bytes({NET_IPV6, 0x20, 0x11, 0x04, 0x70, 0x0F})},
        {"2011:470:abcd::1", Bytes({NET_IPV6, 0x20, 0x11, 0x04, 0x70, 0xAF})},
        {"2001:470:1::1", Bytes({NET_IPV6, 0x20, 0x01, 0x04, 0x70})},
        {"2a00:1450:4001::1", Bytes({NET_IPV6, 0x2a, 0x00, 0x14, 0x50})},
        {"fd87:d87e:eb43:1234::1", Bytes({NET_TOR, 0x1F})},
        {"fd60:db4d:ddb5:f0ff::1", Bytes({NET_I2P, 0xFF})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Addr(c.text).GetGroup(), c.group) << c.text;
}

// The object is our own address and the argument is the peer that would have to reach it. The same
// address of ours can score differently per peer: 2a00::1 is strong for an IPv6 peer, weak for a
// Teredo, unroutable or unknown one, and only the default for an IPv4 one.
TEST(NetAddr, ReachabilityFrom)
{
    struct Case {
        const char* ours;
        const char* partner; // null: partner unknown
        int reach;
    };
    // An unroutable address of ours ends the matter whatever the partner is. Tor and I2P addresses
    // are rated private for a partner on the same network or an unknown one, and fall to the
    // default for a partner on another network.
    const Case cases[] = {
        {"10.0.0.1", nullptr, REACH_UNREACHABLE},
        {"fe80::1", "2a00::1", REACH_UNREACHABLE},
        {"1.2.3.4", nullptr, REACH_IPV4},
        {"1.2.3.4", "5.6.7.8", REACH_IPV4},
        {"1.2.3.4", "2a00::1", REACH_IPV4},
        {"1.2.3.4", TOR_NAME, REACH_IPV4},
        {"1.2.3.4", I2P_NAME, REACH_DEFAULT},
        {"2a00::1", "5.6.7.8", REACH_DEFAULT},
        {"2a00::1", "2a01::1", REACH_IPV6_STRONG},
        {"2002:102:304::1", "2a01::1", REACH_IPV6_WEAK}, // tunnelled (6to4)
        {"2a00::1", "2001:0:4136:e378::1", REACH_IPV6_WEAK},
        {"2a00::1", nullptr, REACH_IPV6_WEAK},
        {"2a00::1", "192.168.1.1", REACH_IPV6_WEAK}, // unroutable partner
        {"2001:0:4136:e378::1", "2a01::1", REACH_TEREDO},
        {"2001:0:4136:e378::1", "2001:0:1::1", REACH_TEREDO},
        {"2001:0:4136:e378::1", "5.6.7.8", REACH_DEFAULT},
        {TOR_NAME, TOR_NAME, REACH_PRIVATE},
        {TOR_NAME, "5.6.7.8", REACH_DEFAULT},
        {TOR_NAME, nullptr, REACH_PRIVATE},
        {I2P_NAME, I2P_NAME, REACH_PRIVATE},
        {I2P_NAME, TOR_NAME, REACH_DEFAULT},
        {I2P_NAME, nullptr, REACH_PRIVATE},
    };
    for (const Case& c : cases) {
        const CNetAddr ours = Addr(c.ours);
        // A null text cannot be passed to Addr, because building a std::string from a null pointer
        // is undefined, so the unknown partner is handed over as a null pointer directly.
        if (c.partner) {
            const CNetAddr partner = Addr(c.partner);
            EXPECT_EQ(ours.GetReachabilityFrom(&partner), c.reach) << c.ours << " from " << c.partner;
        } else {
            EXPECT_EQ(ours.GetReachabilityFrom(nullptr), c.reach) << c.ours << " from nobody";
        }
    }
}

// SetSpecial must recognise the suffix, decode the Base32 part and accept only a result of ten
// bytes. A refusal must leave the target as it was.
TEST(NetAddr, SpecialNames)
{
    CNetAddr tor;
    ASSERT_TRUE(tor.SetSpecial(TOR_NAME));
    EXPECT_TRUE(tor.IsTor());
    EXPECT_EQ(tor.ToStringIP(), TOR_NAME);
    // GetByte counts from the end of the sixteen bytes: index 9 is byte 6, which holds 01, and
    // index 0 is byte 15, which holds 0a.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(tor.GetByte(9 - i), static_cast<unsigned int>(i + 1)); // bytes 6..15 are 01..0a

    // Upper case decodes too; the text form is always lower case.
    CNetAddr upper;
    // Only the encoded part is in upper case here; the suffix stays in lower case.
    ASSERT_TRUE(upper.SetSpecial("AEBAGBAFAYDQQCIK.onion"));
    EXPECT_EQ(upper, tor);

    CNetAddr i2p;
    ASSERT_TRUE(i2p.SetSpecial(I2P_NAME));
    EXPECT_TRUE(i2p.IsI2P());
    EXPECT_EQ(i2p.GetNetwork(), NET_I2P);
    EXPECT_EQ(i2p.ToStringIP(), I2P_NAME);

    // Decoding stops at the first character outside Base32: what follows
    // 16 valid characters is ignored.
    for (const char* name : {"aebagbafaydqqcik!.onion", "aebagbafaydqqcik=.onion", "aebagbafaydqqcik!!x.onion"}) {
        // A new, all-zero address for each name, so that a value left over from the previous round
        // cannot make the comparison pass.
        CNetAddr addr;
        EXPECT_TRUE(addr.SetSpecial(name)) << name;
        EXPECT_EQ(addr, tor) << name;
    }

    // A result of the wrong length is refused on either side of ten bytes: 15 characters hold 75
    // bits, which is nine whole bytes, and 18 hold 90 bits, which is eleven. The rest have an
    // empty name, a suffix that matches neither network, or no special suffix.
    const char* const refused[] = {
        ".onion",
        "aebagbafaydqqci.onion",        // decodes to 9 bytes
        "aebagbafaydqqcikaa.onion",     // 11 bytes
        "aebagbafaydqqci1.onion",       // '1' is not Base32: 15 characters, 9 bytes
        "aebagb!afaydqqcik.onion",      // junk inside the name: 6 characters
        ".oc.b32.i2p",
        "aebagbafaydqqci.oc.b32.i2p",
        "aebagbafaydqqcik.i2p",
        "1.2.3.4",
        "example.com",
    };
    for (const char* name : refused) {
        // Starting from a non-zero address makes a partial write visible; an all-zero start would
        // look the same as a cleared one.
        CNetAddr addr(std::string("1.2.3.4"));
        EXPECT_FALSE(addr.SetSpecial(name)) << name;
        EXPECT_EQ(addr, CNetAddr(std::string("1.2.3.4"))) << name << " must leave the address unchanged";
    }
}

TEST(NetAddr, TextForms)
{
    struct Case {
        const char* text;
        unsigned short port;
        const char* ip;
        const char* ipPort;
    };
    // Addresses with colons get brackets before the port is added, since the port could not be
    // told apart otherwise. An IPv4-mapped text prints in dotted form, a longer spelling is
    // shortened, and port 0 is printed like any other.
    const Case cases[] = {
        {"1.2.3.4", 5556, "1.2.3.4", "1.2.3.4:5556"},
        {"::ffff:1.2.3.4", 80, "1.2.3.4", "1.2.3.4:80"},
        {"2001:4860:0000::0001", 5556, "2001:4860::1", "[2001:4860::1]:5556"},
        {"::1", 0, "::1", "[::1]:0"},
        {TOR_NAME, 9050, TOR_NAME, "aebagbafaydqqcik.onion:9050"},
        {I2P_NAME, 1, I2P_NAME, "aebagbafaydqqcik.oc.b32.i2p:1"},
    };
    for (const Case& c : cases) {
        const CService serv(Addr(c.text), c.port);
        EXPECT_EQ(serv.ToStringIP(), c.ip);
        // Seen through a CNetAddr reference, the text has no port, while ToString on the service
        // itself adds it. The static type therefore decides which form a caller gets.
        EXPECT_EQ(static_cast<const CNetAddr&>(serv).ToString(), c.ip);
        EXPECT_EQ(serv.ToStringIPPort(), c.ipPort);
        EXPECT_EQ(serv.ToString(), c.ipPort);
        EXPECT_EQ(serv.ToStringPort(), std::to_string(c.port));
    }
}

TEST(NetAddr, HashAndByteAccess)
{
    // First 8 bytes, little-endian, of the double SHA-256 of the 16 bytes.
    EXPECT_EQ(Addr("1.2.3.4").GetHash(), 0x3a1dde7d472d5dcfULL);
    EXPECT_EQ(CNetAddr().GetHash(), 0x8356da612549fc81ULL);

    const CNetAddr addr = Addr("1.2.3.4");
    EXPECT_EQ(addr.GetByte(0), 4u);
    EXPECT_EQ(addr.GetByte(3), 1u);
    EXPECT_EQ(addr.GetByte(4), 0xFFu);
    EXPECT_EQ(addr.GetByte(15), 0u);

    struct in_addr in4;
    // The structure is filled in network byte order, hence the conversion before comparing. The
    // call succeeds for IPv4 only and refuses ::1.
    ASSERT_TRUE(addr.GetInAddr(&in4));
    EXPECT_EQ(ntohl(in4.s_addr), 0x01020304u);
    EXPECT_FALSE(Addr("::1").GetInAddr(&in4));

    struct in6_addr in6;
    ASSERT_TRUE(Addr(TOR_NAME).GetIn6Addr(&in6)); // always succeeds: the raw bytes
    EXPECT_EQ(in6.s6_addr[0], 0xFD);
    EXPECT_EQ(CNetAddr(in6), Addr(TOR_NAME));
}

TEST(NetAddr, SetIPCopiesOnlyTheAddress)
{
    // The service begins with a different address and a port of its own. After SetIP the new
    // address must appear with port 8333 kept.
    CService serv(Addr("1.2.3.4"), 8333);
    serv.SetIP(Addr("5.6.7.8"));
    EXPECT_EQ(serv.ToString(), "5.6.7.8:8333");
}

TEST(NetAddr, OrderingAndEquality)
{
    // Ordering goes by the sixteen stored bytes from the front, so all IPv4 addresses, which begin
    // with ten zero bytes, sort after ::1 and before fc00::1.
    EXPECT_LT(Addr("1.2.3.4"), Addr("1.2.3.5"));
    EXPECT_LT(Addr("::1"), Addr("1.2.3.4")); // 00.. < 00..ffff
    EXPECT_LT(Addr("1.2.3.4"), Addr("fc00::1"));
    EXPECT_FALSE(Addr("1.2.3.4") < Addr("1.2.3.4"));

    // Ports 256 and 1 are chosen because their byte orders mirror each other. In network order
    // they are 01 00 and 00 01; read raw on a little-endian machine they would be 1 and 256, and
    // the order would come out reversed.
    const CService a(Addr("1.2.3.4"), 256);
    const CService b(Addr("1.2.3.4"), 1);
    const CService c(Addr("1.2.3.5"), 1);
    EXPECT_LT(b, a); // ports compare as numbers
    EXPECT_LT(a, c); // the address decides first
    EXPECT_NE(a, b);
    EXPECT_EQ(a, CService(Addr("1.2.3.4"), 256));
    // As plain addresses the two services are equal.
    EXPECT_EQ(static_cast<const CNetAddr&>(a), static_cast<const CNetAddr&>(b));
}

TEST(Service, GetKey)
{
    // The key is the sixteen address bytes followed by the port with its high byte first, so
    // 0x1234 ends the key as 12 34 on any machine.
    const CService serv(Addr("1.2.3.4"), 0x1234);
    EXPECT_EQ(serv.GetKey(), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0x12, 0x34}));
}

TEST(Service, SockAddrRoundTrip)
{
    // One text per family. Both carry a port of their own, so the default of 0 given to the
    // constructor must not show up in the result.
    for (const char* text : {"1.2.3.4:8333", "[2001:4860::1]:5556"}) {
        const CService serv(text, 0);
        ASSERT_TRUE(serv.IsValid()) << text;
        struct sockaddr_storage ss;
        // The length works both ways: it goes in as the space available and comes out as the size
        // of the structure written, which differs by family.
        socklen_t len = sizeof(ss);
        ASSERT_TRUE(serv.GetSockAddr(reinterpret_cast<struct sockaddr*>(&ss), &len)) << text;
        EXPECT_EQ(len, serv.IsIPv4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        CService back;
        ASSERT_TRUE(back.SetSockAddr(reinterpret_cast<struct sockaddr*>(&ss)));
        EXPECT_EQ(back, serv) << text;
    }

    // The port travels in network order.
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(8333);
    sin.sin_addr.s_addr = htonl(0x01020304);
    EXPECT_EQ(CService(sin).ToString(), "1.2.3.4:8333");
}

TEST(Service, SockAddrRefusals)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    // Tor and I2P addresses have no socket form, so the conversion refuses them even though the
    // buffer is large enough. Such destinations need a proxy, as the connection tests show.
    EXPECT_FALSE(CService(Addr(TOR_NAME), 9050).GetSockAddr(reinterpret_cast<struct sockaddr*>(&ss), &len));
    EXPECT_FALSE(CService(Addr(I2P_NAME), 9050).GetSockAddr(reinterpret_cast<struct sockaddr*>(&ss), &len));

    // One byte too few for IPv4. The refusal must leave the length as the caller set it, not
    // replace it with the size that would be needed.
    len = sizeof(struct sockaddr_in) - 1;
    EXPECT_FALSE(CService(Addr("1.2.3.4"), 1).GetSockAddr(reinterpret_cast<struct sockaddr*>(&ss), &len));
    EXPECT_EQ(len, sizeof(struct sockaddr_in) - 1);
    len = sizeof(struct sockaddr_in); // enough for IPv4, not for IPv6
    EXPECT_FALSE(CService(Addr("::2"), 1).GetSockAddr(reinterpret_cast<struct sockaddr*>(&ss), &len));

    // A family that is neither IPv4 nor IPv6 must be refused without touching the address or port
    // already stored.
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    CService serv(Addr("1.2.3.4"), 7);
    EXPECT_FALSE(serv.SetSockAddr(reinterpret_cast<struct sockaddr*>(&sun)));
    EXPECT_EQ(serv.ToString(), "1.2.3.4:7");
}

// The wire form is the sixteen address bytes and then the port, high byte first: 8333 is 0x208D,
// so it is written as 20 8D. The total is 18 bytes.
TEST(Service, Serialization)
{
    const CService serv(Addr("1.2.3.4"), 0x208D); // 8333
    const std::vector<unsigned char> expected =
        Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0x20, 0x8D});
    EXPECT_EQ(Serialized(serv), expected);
    // Written through its address part, the same object gives only the first sixteen bytes and no
    // port.
    EXPECT_EQ(Serialized(static_cast<const CNetAddr&>(serv)),
              std::vector<unsigned char>(expected.begin(), expected.begin() + 16));
    EXPECT_EQ(serv.GetSerializeSize(SER_NETWORK, PROTOCOL_VERSION), 18u);

    // Read back with another stream type and version than the one used for writing, which shows
    // that the layout depends on neither.
    CDataStream ss(expected.begin(), expected.end(), SER_DISK, CLIENT_VERSION);
    CService back;
    ss >> back;
    EXPECT_EQ(back, serv);
    EXPECT_EQ(back.GetPort(), 8333);

    // A truncated port is malformed input.
    CDataStream shortStream(expected.begin(), expected.end() - 1, SER_NETWORK, PROTOCOL_VERSION);
    CService partial;
    EXPECT_THROW(shortStream >> partial, std::ios_base::failure);
}

TEST(SplitHostPort, Cases)
{
    struct Case {
        const char* in;
        const char* host;
        int port; // expected port, starting from 7
    };
    // The port argument keeps its value unless the text supplies one from 1 to 65535. Digits
    // outside that range are still cut off the host, so "host:70000" gives "host" and 7, but a
    // tail that is not all digits stays part of the host. With several colons and no brackets,
    // nothing is split off, because the last group may belong to an IPv6 address.
    const Case cases[] = {
        {"host:8080", "host", 8080},
        {"host:", "host", 7},
        {"host:0", "host", 7},
        {"host:70000", "host", 7},
        {"host:65535", "host", 65535},
        {"host:abc", "host:abc", 7},
        {"host:-1", "host:-1", 7},
        {"host", "host", 7},
        {"[::1]:8080", "::1", 8080},
        {"[::1]", "::1", 7},
        {"::1", "::1", 7},
        {"1:2::3:8080", "1:2::3:8080", 7},
        {":8080", "", 8080},
        {"1.2.3.4:1", "1.2.3.4", 1},
        {"", "", 7},
    };
    for (const Case& c : cases) {
        // Both outputs start with marker values: 7 shows where the port was left alone, and
        // "unchanged" would show a host that was not written, which must not happen even for an
        // empty text.
        int port = 7;
        std::string host = "unchanged";
        SplitHostPort(c.in, port, host);
        EXPECT_EQ(host, c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
}

TEST(Lookup, NumericOnlyWhenLookupsAreOff)
{
    std::vector<CNetAddr> vIP;
    // The last argument forbids real lookups, so a name fails even if the system could resolve it.
    // The 0 before it means no limit on the number of results.
    EXPECT_FALSE(LookupHost("localhost", vIP, 0, false));
    EXPECT_TRUE(vIP.empty());
    EXPECT_FALSE(LookupHost("", vIP, 0, false));

    ASSERT_TRUE(LookupHost("127.0.0.1", vIP, 0, false));
    ASSERT_EQ(vIP.size(), 1u);
    EXPECT_EQ(vIP[0].ToString(), "127.0.0.1");

    // Brackets are stripped before parsing. The index check also shows that the result of the
    // previous call was replaced and not added to.
    ASSERT_TRUE(LookupHost("[::1]", vIP, 0, false));
    EXPECT_EQ(vIP.at(0).ToString(), "::1");

    ASSERT_TRUE(LookupHost(TOR_NAME, vIP, 0, false));
    EXPECT_TRUE(vIP.at(0).IsTor());

    CService serv;
    // The last argument is the default port, used only when the text has no usable port of its
    // own: 99 is taken from the first text, while the other two end up with 5.
    ASSERT_TRUE(LookupNumeric("1.2.3.4:99", serv, 5));
    EXPECT_EQ(serv.ToString(), "1.2.3.4:99");
    ASSERT_TRUE(LookupNumeric("[2001:4860::1]", serv, 5));
    EXPECT_EQ(serv.ToString(), "[2001:4860::1]:5");
    ASSERT_TRUE(LookupNumeric("1.2.3.4:70000", serv, 5)); // out-of-range port: the default stays
    EXPECT_EQ(serv.ToString(), "1.2.3.4:5");

    // A failed lookup must not modify the caller's service, so it is compared with a copy taken
    // beforehand.
    const CService before = serv;
    EXPECT_FALSE(LookupNumeric("localhost:99", serv, 5));
    EXPECT_FALSE(LookupNumeric("", serv, 5));
    EXPECT_EQ(serv, before);
}

TEST(Lookup, TextConstructors)
{
    // A port in the text wins over the one passed as an argument, as "[::1]:1" with 2 shows; the
    // argument fills in only when the text has none.
    EXPECT_EQ(CService("1.2.3.4:99").ToString(), "1.2.3.4:99");
    EXPECT_EQ(CService("1.2.3.4", 8333).ToString(), "1.2.3.4:8333");
    EXPECT_EQ(CService(std::string("[::1]:1"), 2).ToString(), "[::1]:1");
    EXPECT_EQ(CNetAddr("[::ffff:1.2.3.4]").ToString(), "1.2.3.4");

    // Texts that do not resolve give the all-zero, invalid value.
    for (const char* bad : {"localhost", "1.2.3.4.5", "not an address", "", "[1.2.3.4"}) {
        // Constructors cannot report failure through a return value, so callers have to check
        // IsValid. The port is dropped too: 8333 must not survive beside an address that did not
        // parse.
        const CService serv(bad, 8333);
        EXPECT_EQ(serv, CService()) << bad;
        EXPECT_FALSE(serv.IsValid()) << bad;
        EXPECT_EQ(CNetAddr(bad), CNetAddr()) << bad;
    }
}

// A resolver that answers every name with a fixed list: an IPv4 result, a
// result of a family the node does not use, and an IPv6 result.
class FakeResolverTest : public ::testing::Test
{
protected:
    // All of this is static because the resolver is installed as plain function pointers, which
    // carry no object. The functions record each call here and the tests read the record
    // afterwards.
    static std::vector<std::string> names;
    static std::vector<int> flags;
    static int frees;
    static bool fFail;
    static struct addrinfo nodes[3];
    static struct sockaddr_in sin;
    static struct sockaddr_un sun;
    static struct sockaddr_in6 sin6;

    // Stands in for getaddrinfo. It checks that the caller leaves the family open and asks for TCP
    // streams, records the name and flags, and then fails or returns the head of the fixed list.
    // On failure the output pointer is left unset, so the caller must not use it.
    static int FakeGetAddrInfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res)
    {
        EXPECT_TRUE(service == nullptr);
        EXPECT_EQ(hints->ai_family, AF_UNSPEC);
        EXPECT_EQ(hints->ai_socktype, SOCK_STREAM);
        EXPECT_EQ(hints->ai_protocol, IPPROTO_TCP);
        names.push_back(node);
        flags.push_back(hints->ai_flags);
        if (fFail)
            return EAI_NONAME;
        *res = &nodes[0];
        return 0;
    }
    // The list must be released by its head, once for each successful answer. The counter lets
    // tests compare releases with answers.
    static void FakeFreeAddrInfo(struct addrinfo* res)
    {
        EXPECT_EQ(res, &nodes[0]);
        frees++;
    }

    void SetUp() override
    {
        // Static members outlive a single test, so each one starts by resetting them; otherwise
        // names, flags and counts from an earlier test would be included.
        names.clear();
        flags.clear();
        frees = 0;
        fFail = false;
        memset(nodes, 0, sizeof(nodes));
        memset(&sin, 0, sizeof(sin));
        memset(&sun, 0, sizeof(sun));
        memset(&sin6, 0, sizeof(sin6));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(0x05060708);
        sun.sun_family = AF_UNIX;
        sin6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, "2001:4860::1", &sin6.sin6_addr);
        // The three entries are chained through their last field. The order of the values follows
        // the glibc layout of addrinfo, where the address pointer comes before the canonical name.
        nodes[0] = {0, AF_INET, SOCK_STREAM, IPPROTO_TCP, sizeof(sin), reinterpret_cast<sockaddr*>(&sin), nullptr, &nodes[1]};
        nodes[1] = {0, AF_UNIX, SOCK_STREAM, 0, sizeof(sun), reinterpret_cast<sockaddr*>(&sun), nullptr, &nodes[2]};
        nodes[2] = {0, AF_INET6, SOCK_STREAM, IPPROTO_TCP, sizeof(sin6), reinterpret_cast<sockaddr*>(&sin6), nullptr, nullptr};
        SetAddrInfoFunctions(&FakeGetAddrInfo, &FakeFreeAddrInfo);
    }
    // Without this, later tests would still call the fake functions and get its fixed answers.
    void TearDown() override { SetAddrInfoFunctions(nullptr, nullptr); }
};
std::vector<std::string> FakeResolverTest::names;
std::vector<int> FakeResolverTest::flags;
int FakeResolverTest::frees;
bool FakeResolverTest::fFail;
struct addrinfo FakeResolverTest::nodes[3];
struct sockaddr_in FakeResolverTest::sin;
struct sockaddr_un FakeResolverTest::sun;
struct sockaddr_in6 FakeResolverTest::sin6;

TEST_F(FakeResolverTest, SolutionLimitAndFamilies)
{
    std::vector<CNetAddr> vIP;
    // A limit of 0 returns every usable result. The entry with the unsupported family sits in the
    // middle, which shows that it is skipped and does not end the walk.
    ASSERT_TRUE(LookupHost("seed.example", vIP, 0, true));
    ASSERT_EQ(vIP.size(), 2u); // the AF_UNIX result is skipped
    EXPECT_EQ(vIP[0].ToString(), "5.6.7.8");
    EXPECT_EQ(vIP[1].ToString(), "2001:4860::1");

    ASSERT_TRUE(LookupHost("seed.example", vIP, 1, true));
    ASSERT_EQ(vIP.size(), 1u);
    EXPECT_EQ(vIP[0].ToString(), "5.6.7.8");

    // The vector starts with five entries to prove that Lookup replaces the contents. The port in
    // the text wins over the default of 99 and is applied to each result.
    std::vector<CService> vServ(5);
    ASSERT_TRUE(Lookup("seed.example:1234", vServ, 99, true, 0));
    ASSERT_EQ(vServ.size(), 2u);
    EXPECT_EQ(vServ[0].ToString(), "5.6.7.8:1234");
    EXPECT_EQ(vServ[1].ToString(), "[2001:4860::1]:1234");

    // The port was removed before the name reached the resolver, since the third call used
    // "seed.example:1234". Three successful answers must mean three releases.
    EXPECT_EQ(names, std::vector<std::string>(3, "seed.example"));
    EXPECT_EQ(frees, 3);
}

TEST_F(FakeResolverTest, LookupPermissionSelectsResolverFlags)
{
    std::vector<CNetAddr> vIP;
    // Return values are ignored because the fake answers whatever the flags are; only the recorded
    // flags matter. Permission to look up gives AI_ADDRCONFIG, while its absence, and
    // LookupNumeric, give AI_NUMERICHOST.
    LookupHost("a.example", vIP, 0, true);
    LookupHost("b.example", vIP, 0, false);
    CService serv;
    LookupNumeric("c.example", serv, 1);
    EXPECT_EQ(flags, (std::vector<int>{AI_ADDRCONFIG, AI_NUMERICHOST, AI_NUMERICHOST}));
}

TEST_F(FakeResolverTest, SpecialNamesAndFailuresSkipTheResolver)
{
    std::vector<CNetAddr> vIP;
    // Special names are decoded directly. Asking the resolver would fail or reveal the name, so
    // the record of names must stay empty.
    ASSERT_TRUE(LookupHost(TOR_NAME, vIP, 0, true));
    ASSERT_TRUE(LookupHost(I2P_NAME, vIP, 0, true));
    EXPECT_TRUE(names.empty());

    fFail = true;
    struct in_addr in4;
    in4.s_addr = htonl(0x01020304);
    // Built from a binary address because the fake resolver is now set to fail, and a text
    // constructor would go through it and yield the invalid value.
    std::vector<CService> vServ(1, CService(in4, 1));
    const std::vector<CService> before = vServ;
    EXPECT_FALSE(Lookup("nowhere.example", vServ, 1, true, 0));
    EXPECT_EQ(vServ, before); // left as it was
    EXPECT_EQ(frees, 0);      // nothing to free after a resolver error
}

// ===================================================================
// Proxy table, connections and the SOCKS5 client
// ===================================================================

TEST(ParseNetwork, Names)
{
    struct Case {
        const char* text;
        Network net;
    };
    // Names match in any mix of upper and lower case but must match whole: a trailing space, a
    // prefix such as "ip" or the word "onion" is unknown and gives NET_UNROUTABLE.
    const Case cases[] = {
        {"ipv4", NET_IPV4}, {"IPv4", NET_IPV4}, {"ipv6", NET_IPV6}, {"IPV6", NET_IPV6},
        {"tor", NET_TOR}, {"ToR", NET_TOR}, {"i2p", NET_I2P}, {"I2P", NET_I2P},
        {"", NET_UNROUTABLE}, {"onion", NET_UNROUTABLE}, {"ipv4 ", NET_UNROUTABLE}, {"ip", NET_UNROUTABLE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseNetwork(c.text), c.net) << "'" << c.text << "'";
}

namespace {

// A Tor destination is used throughout because it can be reached only through a proxy, so nothing
// outside the test is contacted if a step goes wrong.
const CService ONION_DEST(std::string(TOR_NAME) + ":9050");

// Every socket and file a test opens must be closed again by the code under
// test; counting the process's descriptors shows a leak on any path.
size_t OpenFdCount()
{
    // F_GETFD fails for a number that is not open and changes nothing for one that is, so the scan
    // has no side effects. Only descriptors below 4096 are counted, and a comparison is meaningful
    // only when the test's own sockets are closed at both counts.
    size_t n = 0;
    for (int fd = 0; fd < 4096; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            n++;
    }
    return n;
}

bool IsBlocking(SOCKET hSocket)
{
    // A failed query counts as not blocking, so a closed or invalid socket cannot pass this check.
    const int flags = fcntl(hSocket, F_GETFL, 0);
    return flags != -1 && (flags & O_NONBLOCK) == 0;
}

// A TCP socket bound to 127.0.0.1 at a port the system picks; listening
// unless fListen is false, in which case connections to it are refused
// (and no other socket can take the port while it lives).
class Listener
{
public:
    // Binds to port 0, left by the zeroed structure, so that the system chooses a free port, then
    // asks for the chosen number. Without listen the port stays taken but refuses connections,
    // which gives a dependable refusal.
    explicit Listener(int nBacklog = 16, bool fListen = true)
    {
        hSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(hSocket, INVALID_SOCKET);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(hSocket, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
        if (fListen) {
            EXPECT_EQ(listen(hSocket, nBacklog), 0);
        }
        socklen_t len = sizeof(sin);
        EXPECT_EQ(getsockname(hSocket, reinterpret_cast<sockaddr*>(&sin), &len), 0);
        port = ntohs(sin.sin_port);
    }
    ~Listener() { CloseSocket(hSocket); }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another socket.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    CService Service() const { return CService("127.0.0.1", port); }

    // One incoming connection, waiting at most 10 s; INVALID_SOCKET if none.
    SOCKET Accept() const
    {
        // Polling first bounds the wait, so a client that does not connect fails the test instead
        // of blocking accept for good.
        struct pollfd pfd = {hSocket, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1)
            return INVALID_SOCKET;
        return accept(hSocket, nullptr, nullptr);
    }

    SOCKET hSocket;
    unsigned short port;
};

typedef std::vector<unsigned char> Bytes_t;

Bytes_t Cat(std::initializer_list<Bytes_t> parts)
{
    Bytes_t out;
    for (const Bytes_t& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes_t GREETING = {0x05, 0x01, 0x00};
const Bytes_t METHOD_OK = {0x05, 0x00};
const Bytes_t REPLY_OK_IPV4 = {0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0x1f, 0x90};

// The CONNECT request the client must send for host:port.
Bytes_t Request(const std::string& host, int port)
{
    // The host is sent as a name, type 3, preceded by a single length byte, which is why it cannot
    // exceed 255 bytes. The port follows with its high byte first: 9050 becomes 23 5a. The whole
    // request is the host length plus seven bytes, so 29 for the 22-character Tor name.
    Bytes_t v = {0x05, 0x01, 0x00, 0x03, static_cast<unsigned char>(host.size())};
    for (char ch : host)
        v.push_back(static_cast<unsigned char>(ch));
    v.push_back(static_cast<unsigned char>(port >> 8));
    v.push_back(static_cast<unsigned char>(port & 0xFF));
    return v;
}

// A SOCKS5 proxy on 127.0.0.1 that accepts one connection and plays a
// script on a thread of its own. After the script it reads until the
// client closes its socket (or 10 s pass) unless the script closes first.
class FakeProxy
{
public:
    // One action of the script. Only the field that belongs to the kind is used: a count for READ,
    // bytes for WRITE, milliseconds for PAUSE, none for CLOSE.
    struct Step {
        enum Kind { READ, WRITE, PAUSE, CLOSE } kind;
        size_t nRead;
        Bytes_t vWrite;
        int nPauseMs;
    };
    static Step Read(size_t n) { return {Step::READ, n, {}, 0}; }
    static Step Write(const Bytes_t& v) { return {Step::WRITE, 0, v, 0}; }
    static Step Pause(int ms) { return {Step::PAUSE, 0, {}, ms}; }
    static Step Close() { return {Step::CLOSE, 0, {}, 0}; }

    // The script is captured by copy, because the thread may still be playing it after the
    // caller's vector is gone. The listener exists before the thread starts, so a client can
    // connect at once and wait in the queue.
    explicit FakeProxy(std::vector<Step> script) : thread([this, script] { Run(script); }) {}
    // Destroying a thread that was not joined would terminate the process. This may take until the
    // 10 s limits run out if the client did not connect or kept its socket open.
    ~FakeProxy() { Join(); }

    CService Service() const { return listener.Service(); }

    // Waits for the session to end; then received and fClientClosed hold.
    void Join()
    {
        if (thread.joinable())
            thread.join();
    }

    // Filled by the proxy thread without a lock, so tests may read it only after Join, which also
    // makes the writes visible to them.
    Bytes_t received;
    // The session ended because the client closed its socket.
    bool fClientClosed = false;

private:
    // Reads up to n bytes (all of them unless the stream ends or 10 s pass).
    bool ReadSome(SOCKET hSocket, size_t n)
    {
        // One deadline covers the whole read, not each wait, so a client that trickles bytes
        // cannot stretch it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        size_t nGot = 0;
        while (nGot < n) {
            const int nLeft = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
            struct pollfd pfd = {hSocket, POLLIN, 0};
            if (nLeft <= 0 || poll(&pfd, 1, nLeft) != 1)
                return false;
            unsigned char buf[512];
            // The request is capped at what is still missing, so bytes meant for the next step
            // stay in the socket.
            const ssize_t r = recv(hSocket, buf, std::min(sizeof(buf), n - nGot), 0);
            if (r <= 0) {
                // Zero means the client closed in an orderly way. A reset gives a negative result
                // and leaves the flag false; that can happen when the client closes with unread
                // bytes waiting.
                fClientClosed = (r == 0);
                return false;
            }
            received.insert(received.end(), buf, buf + r);
            nGot += static_cast<size_t>(r);
        }
        return true;
    }

    void Run(const std::vector<Step>& script)
    {
        SOCKET hSocket = listener.Accept();
        if (hSocket == INVALID_SOCKET)
            return;
        const int one = 1; // each write is its own segment
        setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        for (const Step& step : script) {
            switch (step.kind) {
            case Step::READ:
                // If the client leaves or stalls in the middle of the script, the remaining steps
                // make no sense, so the session ends here.
                if (!ReadSome(hSocket, step.nRead)) {
                    CloseSocket(hSocket);
                    return;
                }
                break;
            case Step::WRITE:
                // MSG_NOSIGNAL turns a write to a closed connection into an error return;
                // otherwise SIGPIPE would end the whole test process.
                EXPECT_EQ(send(hSocket, step.vWrite.data(), step.vWrite.size(), MSG_NOSIGNAL), static_cast<ssize_t>(step.vWrite.size()));
                break;
            case Step::PAUSE:
                std::this_thread::sleep_for(std::chrono::milliseconds(step.nPauseMs));
                break;
            case Step::CLOSE:
                CloseSocket(hSocket);
                return;
            }
        }
        // The count cannot be reached, so this ends only when the client closes, an error occurs
        // or 10 s pass. Anything extra the client sends lands in the received bytes and breaks the
        // tests that compare them.
        ReadSome(hSocket, SIZE_MAX);
        CloseSocket(hSocket);
    }

    Listener listener;
    std::thread thread; // last: starts once the members above exist
};

// Restores the process-wide connection state that the tests change.
class NetbaseConnectTest : public ::testing::Test
{
protected:
    // A member is constructed before SetUp runs and destroyed after TearDown, so it encloses the
    // changes made in both as well as those in the test body.
    testutil::CStateGuard state;

    void SetUp() override
    {
        // Each test starts with no proxy and with lookups off. Tests that need either turn it on
        // themselves.
        ClearProxies();
        fNameLookup = false;
    }
    void TearDown() override
    {
        ClearProxies();
        SetAddrInfoFunctions(nullptr, nullptr);
    }
};

} // namespace

TEST_F(NetbaseConnectTest, ProxyTable)
{
    const CService proxyA("127.0.0.1:9050");
    const CService proxyB("127.0.0.2:9051");

    // Starting from a known proxy shows that a failed query leaves the caller's variable alone.
    proxyType out = proxyB;
    EXPECT_FALSE(GetProxy(NET_TOR, out));
    EXPECT_EQ(out, proxyB); // untouched

    // Setting one network must not affect the others, so IPv4 still has no proxy afterwards.
    ASSERT_TRUE(SetProxy(NET_TOR, proxyA));
    ASSERT_TRUE(GetProxy(NET_TOR, out));
    EXPECT_EQ(out, proxyA);
    EXPECT_FALSE(GetProxy(NET_IPV4, out));

    // An invalid address is refused and the previous proxy stays.
    EXPECT_FALSE(SetProxy(NET_TOR, CService()));
    EXPECT_FALSE(SetProxy(NET_TOR, CService("0.0.0.0:9050")));
    ASSERT_TRUE(GetProxy(NET_TOR, out));
    EXPECT_EQ(out, proxyA);

    // IsProxy compares addresses only, over the table but not the name proxy.
    EXPECT_TRUE(IsProxy(CNetAddr("127.0.0.1")));
    EXPECT_TRUE(IsProxy(CService("127.0.0.1:1")));
    EXPECT_FALSE(IsProxy(CNetAddr("127.0.0.2")));
    ASSERT_TRUE(SetNameProxy(proxyB));
    EXPECT_FALSE(IsProxy(CNetAddr("127.0.0.2")));

    // The all-zero address matches while any network has no proxy.
    EXPECT_TRUE(IsProxy(CNetAddr()));
    // Tor was set earlier, so this fills the remaining networks. With no empty entry left, there
    // is nothing for the all-zero address to match.
    for (Network net : {NET_UNROUTABLE, NET_IPV4, NET_IPV6, NET_I2P})
        ASSERT_TRUE(SetProxy(net, proxyA));
    EXPECT_FALSE(IsProxy(CNetAddr()));

    CService name;
    ASSERT_TRUE(HaveNameProxy());
    ASSERT_TRUE(GetNameProxy(name));
    EXPECT_EQ(name, proxyB);
    EXPECT_FALSE(SetNameProxy(CService()));
    ASSERT_TRUE(GetNameProxy(name));
    EXPECT_EQ(name, proxyB);

    // Clearing covers both the table and the separate name proxy.
    ClearProxies();
    EXPECT_FALSE(HaveNameProxy());
    EXPECT_FALSE(GetNameProxy(name));
    EXPECT_FALSE(GetProxy(NET_UNROUTABLE, out));
}

TEST(ProxyTableDeathTest, NetworkOutOfRange)
{
    proxyType out;
    // The statement runs in a child process, so the abort does not end the tests and the table
    // here is not altered. NET_MAX itself is the first value out of range.
    EXPECT_DEATH(SetProxy(NET_MAX, CService("127.0.0.1:9050")), "net >= 0 && net < NET_MAX");
    // 7 is the largest value the enumeration can hold.
    EXPECT_DEATH(GetProxy(static_cast<Network>(7), out), "net >= 0 && net < NET_MAX");
}

TEST_F(NetbaseConnectTest, DirectConnectGivesABlockingConnectedSocket)
{
    // Counted before the inner scope opens any socket and again after it ends, when the listener
    // has closed its own, so a difference means that a descriptor was left open.
    const size_t nFds = OpenFdCount();
    {
        Listener listener;
        SOCKET hSocket = INVALID_SOCKET;
        // Preset to the opposite of the expected result, which shows that ConnectSocket really
        // writes the flag.
        bool fProxyFailed = true;
        ASSERT_TRUE(ConnectSocket(listener.Service(), hSocket, 2000, &fProxyFailed));
        EXPECT_FALSE(fProxyFailed);
        ASSERT_NE(hSocket, INVALID_SOCKET);
        // A connect with a time limit has to change the socket's mode for the wait; callers
        // receive it in blocking mode again and can use plain recv, as below.
        EXPECT_TRUE(IsBlocking(hSocket));

        SOCKET hAccepted = listener.Accept();
        ASSERT_NE(hAccepted, INVALID_SOCKET);
        ASSERT_EQ(send(hAccepted, "ping", 4, MSG_NOSIGNAL), 4);
        char buf[4];
        ASSERT_EQ(recv(hSocket, buf, 4, MSG_WAITALL), 4);
        EXPECT_EQ(std::string(buf, 4), "ping");

        // Closing also sets the variable to INVALID_SOCKET, so a second call cannot close a
        // descriptor number that has since been reused.
        EXPECT_TRUE(CloseSocket(hSocket));
        EXPECT_EQ(hSocket, INVALID_SOCKET);
        EXPECT_FALSE(CloseSocket(hSocket)); // nothing left to close
        CloseSocket(hAccepted);
    }
    EXPECT_EQ(OpenFdCount(), nFds);
}

TEST_F(NetbaseConnectTest, DirectConnectFailures)
{
    const size_t nFds = OpenFdCount();
    {
        // Refused: the port is bound but not listening.
        const Listener closed(0, false);
        CLogCapture log;
        // A stale number shows that failure sets the output to INVALID_SOCKET instead of leaving
        // whatever was there.
        SOCKET hSocket = 12345;
        EXPECT_FALSE(ConnectSocket(closed.Service(), hSocket, 2000));
        EXPECT_EQ(hSocket, INVALID_SOCKET);
        EXPECT_NE(log.Finish().find("connect() to " + closed.Service().ToString() + " failed"), std::string::npos);
    }
    {
        // Tor and I2P destinations cannot be reached without a proxy.
        CLogCapture log;
        SOCKET hSocket = INVALID_SOCKET;
        // The flag must come back false: no proxy was tried, so no proxy can have failed.
        bool fProxyFailed = true;
        EXPECT_FALSE(ConnectSocket(ONION_DEST, hSocket, 2000, &fProxyFailed));
        EXPECT_FALSE(fProxyFailed);
        EXPECT_EQ(hSocket, INVALID_SOCKET);
        EXPECT_NE(log.Finish().find("Cannot connect to aebagbafaydqqcik.onion:9050: unsupported network\n"), std::string::npos);
    }
    EXPECT_EQ(OpenFdCount(), nFds);
}

namespace {

// Turns the "net" debug category on for threads started while it lives
// (a thread reads the categories at its first categorised message).
class NetDebugOn
{
public:
    // Copies the old settings in the initializer list, before the body changes them, so that the
    // destructor can put back the whole argument map and not just the one entry.
    NetDebugOn() : fSavedDebug(fDebug), savedArgs(mapMultiArgs)
    {
        fDebug = true;
        mapMultiArgs["-debug"] = std::vector<std::string>(1, "net");
    }
    ~NetDebugOn()
    {
        fDebug = fSavedDebug;
        mapMultiArgs = savedArgs;
    }

private:
    bool fSavedDebug;
    std::map<std::string, std::vector<std::string> > savedArgs;
};

} // namespace

TEST_F(NetbaseConnectTest, DirectConnectTimesOut)
{
    // A listener whose accept queue is full drops further connection
    // attempts, so the connect neither succeeds nor fails.
    Listener listener(0);
    SOCKET hFirst = INVALID_SOCKET;
    // This connection is never accepted, so it fills the one place that Linux leaves in a queue of
    // length 0.
    ASSERT_TRUE(ConnectSocket(listener.Service(), hFirst, 2000));

    NetDebugOn debug;
    CLogCapture log;
    bool fResult = true;
    SOCKET hSocket = INVALID_SOCKET;
    // A new thread is needed because the timeout message is in the debug category, which the main
    // thread may already have read as off. Joining before anything is checked keeps the captured
    // locals alive and makes the results visible. 200 ms is enough since no answer is coming.
    std::thread([&] { fResult = ConnectSocket(listener.Service(), hSocket, 200); }).join();
    EXPECT_FALSE(fResult);
    EXPECT_EQ(hSocket, INVALID_SOCKET);
    EXPECT_NE(log.Finish().find("connection to " + listener.Service().ToString() + " timeout\n"), std::string::npos);
    CloseSocket(hFirst);
}

TEST_F(NetbaseConnectTest, DescriptorsAbove1024)
{
    // Occupy the low descriptors so that the connect's socket lands above
    // the range a select() set can hold.
    std::vector<int> vFill;
    Listener listener;
    // Both listeners and the connection that fills this one's queue are made before the
    // descriptors run up, so that they stay low and only the sockets under test land high.
    Listener full(0);
    SOCKET hFirst = INVALID_SOCKET;
    ASSERT_TRUE(ConnectSocket(full.Service(), hFirst, 2000));
    const int fdNull = open("/dev/null", O_RDONLY);
    ASSERT_GE(fdNull, 0);
    vFill.push_back(fdNull);
    // dup returns the lowest free number, so repeating it fills the gaps from below until 1100 is
    // taken. The next socket must then be above that.
    while (vFill.back() < 1100) {
        const int fd = dup(fdNull);
        if (fd < 0)
            break;
        vFill.push_back(fd);
    }
    if (vFill.back() < 1100) {
        // GTEST_SKIP returns from the test at once, so everything opened so far has to be closed
        // before it.
        for (int fd : vFill)
            close(fd);
        CloseSocket(hFirst);
        GTEST_SKIP() << "the descriptor limit is too low";
    }

    SOCKET hSocket = INVALID_SOCKET;
    // A non-fatal check, because a fatal one would return and leave about a thousand descriptors
    // open for the tests that follow.
    EXPECT_TRUE(ConnectSocket(listener.Service(), hSocket, 2000));
    EXPECT_GT(hSocket, 1024);
    CloseSocket(hSocket);

    // The time-limited wait on such a descriptor.
    EXPECT_FALSE(ConnectSocket(full.Service(), hSocket, 100));
    EXPECT_EQ(hSocket, INVALID_SOCKET);

    for (int fd : vFill)
        close(fd);
    CloseSocket(hFirst);
}

TEST_F(NetbaseConnectTest, Socks5Success)
{
    // The proxy's reply in chunks; the client must read exactly the reply
    // whatever its form and leave the destination's bytes that follow.
    const Bytes_t port9050 = {0x23, 0x5a};
    // Four header bytes, sixteen address bytes and a two-byte port: 22 bytes that the client must
    // consume even though it has no use for the bound address.
    Bytes_t ipv6Reply = {0x05, 0x00, 0x00, 0x04};
    ipv6Reply.insert(ipv6Reply.end(), 16, 0xAB);
    ipv6Reply.insert(ipv6Reply.end(), port9050.begin(), port9050.end());
    struct Case {
        const char* name;
        std::vector<Bytes_t> methodChunks;
        std::vector<Bytes_t> replyChunks;
    };
    // A name carries its own length byte, which may be zero; the port follows directly in that
    // case. The last two rows cut the stream inside the header, the address, the name and the
    // port, so a client that takes one recv for a complete field would fail.
    const Case cases[] = {
        {"IPv4 bound address", {METHOD_OK}, {REPLY_OK_IPV4}},
        {"IPv6 bound address", {METHOD_OK}, {ipv6Reply}},
        {"name bound address", {METHOD_OK}, {Cat({{0x05, 0x00, 0x00, 0x03, 3, 'a', 'b', 'c'}, port9050})}},
        {"empty name bound", {METHOD_OK}, {Cat({{0x05, 0x00, 0x00, 0x03, 0}, port9050})}},
        {"split segments", {{0x05}, {0x00}},
         {{0x05}, {0x00, 0x00}, {0x01, 1}, {2, 3}, {4, 0x1f}, {0x90}}},
        {"split name", {METHOD_OK}, {{0x05, 0x00, 0x00, 0x03}, {3}, {'a'}, {'b', 'c', 0x23}, {0x5a}}},
    };
    const size_t nFds = OpenFdCount();
    for (const Case& c : cases) {
        std::vector<FakeProxy::Step> script = {FakeProxy::Read(GREETING.size())};
        for (const Bytes_t& chunk : c.methodChunks) {
            script.push_back(FakeProxy::Write(chunk));
            // Together with TCP_NODELAY, the pause makes it likely that each chunk is received
            // separately instead of being merged with the next.
            script.push_back(FakeProxy::Pause(20));
        }
        // The proxy waits for the whole request before it replies, as a real one would, which
        // keeps the two sides in step.
        script.push_back(FakeProxy::Read(Request(ONION_DEST.ToStringIP(), 9050).size()));
        for (const Bytes_t& chunk : c.replyChunks) {
            script.push_back(FakeProxy::Write(chunk));
            script.push_back(FakeProxy::Pause(20));
        }
        // Sent right behind the reply without waiting for the client, so a client that reads past
        // the reply would swallow part of it and the check below would come up short.
        script.push_back(FakeProxy::Write({'h', 'e', 'l', 'l', 'o'}));
        {
            FakeProxy proxy(script);
            ASSERT_TRUE(SetProxy(NET_TOR, proxy.Service()));
            CLogCapture log;
            SOCKET hSocket = INVALID_SOCKET;
            bool fProxyFailed = true;
            ASSERT_TRUE(ConnectSocket(ONION_DEST, hSocket, 2000, &fProxyFailed)) << c.name;
            EXPECT_FALSE(fProxyFailed);
            ASSERT_NE(hSocket, INVALID_SOCKET);
            EXPECT_TRUE(IsBlocking(hSocket)) << c.name;

            char buf[5];
            // Turns missing bytes into a failed check after 10 s, where a blocking read would
            // hang.
            struct timeval tv = {10, 0};
            setsockopt(hSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            ASSERT_EQ(recv(hSocket, buf, 5, MSG_WAITALL), 5) << c.name;
            EXPECT_EQ(std::string(buf, 5), "hello") << c.name;
            // The proxy reads until the client closes, so this has to come before Join, and Join
            // before the received bytes are read.
            CloseSocket(hSocket);
            proxy.Join();
            EXPECT_EQ(proxy.received, Cat({GREETING, Request("aebagbafaydqqcik.onion", 9050)})) << c.name;

            const std::string text = log.Finish();
            EXPECT_NE(text.find("SOCKS5 connecting aebagbafaydqqcik.onion\n"), std::string::npos);
            EXPECT_NE(text.find("SOCKS5 connected aebagbafaydqqcik.onion\n"), std::string::npos);
        }
    }
    EXPECT_EQ(OpenFdCount(), nFds);
}

TEST_F(NetbaseConnectTest, Socks5Failures)
{
    typedef FakeProxy F;
    // Scripts wait for exactly this many bytes before replying, so that failures in the reply are
    // not mixed up with failures in the request.
    const size_t nRequest = Request(ONION_DEST.ToStringIP(), 9050).size();
    // Each script follows the proxy's reading of the greeting.
    struct Case {
        std::vector<F::Step> script;
        const char* message;
    };
    // The rows follow the stages of the exchange: method answer, reply header, then address and
    // port. Where the proxy does not close, it sends only bytes that the client reads before
    // refusing. Unread ones could turn the client's close into a reset, and the proxy would not
    // see an orderly end.
    std::vector<Case> cases = {
        {{F::Write({0x05, 0x02})}, "Proxy failed to initialize"},
        {{F::Write({0x04, 0x00})}, "Proxy failed to initialize"},
        {{F::Write({0x05}), F::Close()}, "Error reading proxy response"},
        {{F::Close()}, "Error reading proxy response"},
        {{F::Write(METHOD_OK), F::Read(nRequest), F::Write({0x05, 0x00, 0x00}), F::Close()}, "Error reading proxy response"},
        {{F::Write(METHOD_OK), F::Read(nRequest), F::Write({0x04, 0x00, 0x00, 0x01})}, "Proxy failed to accept request"},
        {{F::Write(METHOD_OK), F::Read(nRequest), F::Write({0x05, 0x00, 0x01, 0x01})}, "Error: malformed proxy response"},
        {{F::Write(METHOD_OK), F::Read(nRequest), F::Write({0x05, 0x00, 0x00, 0x02})}, "Error: malformed proxy response"},
        {{F::Write(METHOD_OK), F::Read(nRequest), F::Write({0x05, 0x00, 0x00, 0x01, 1, 2}), F::Close()}, "Error reading from proxy"},
        {{F::Write(METHOD_OK), F::Read(nRequest), F::Write({0x05, 0x00, 0x00, 0x03}), F::Close()}, "Error reading from proxy"},
        {{F::Write(METHOD_OK), F::Read(nRequest), F::Write({0x05, 0x00, 0x00, 0x03, 5, 'a', 'b'}), F::Close()}, "Error reading from proxy"},
        {{F::Write(METHOD_OK), F::Read(nRequest), F::Write({0x05, 0x00, 0x00, 0x01, 1, 2, 3, 4, 0x1f}), F::Close()}, "Error reading from proxy"},
    };
    // Indexed by the reply code. Code 0 means success, so its place is empty; codes 1 to 8 have
    // texts of their own and 9 is the first unknown one.
    const char* const replyTexts[] = {
        nullptr,
        "Proxy error: general failure",
        "Proxy error: connection not allowed",
        "Proxy error: network unreachable",
        "Proxy error: host unreachable",
        "Proxy error: connection refused",
        "Proxy error: TTL expired",
        "Proxy error: protocol error",
        "Proxy error: address type not supported",
        "Proxy error: unknown",
    };
    for (int code = 1; code <= 9; code++)
        cases.push_back({{F::Write(METHOD_OK), F::Read(nRequest), F::Write({0x05, static_cast<unsigned char>(code), 0x00, 0x01})}, replyTexts[code]});
    // The largest code as well, so that a lookup by code cannot run past the known texts or treat
    // the byte as negative.
    cases.push_back({{F::Write(METHOD_OK), F::Read(nRequest), F::Write({0x05, 0xFF, 0x00, 0x01})}, "Proxy error: unknown"});

    const size_t nFds = OpenFdCount();
    for (const Case& c : cases) {
        std::vector<F::Step> script = {F::Read(GREETING.size())};
        script.insert(script.end(), c.script.begin(), c.script.end());
        // If the script ends by closing, the proxy no longer watches its socket and cannot tell
        // whether the client closed too, so that check is left out below.
        const bool fProxyCloses = c.script.back().kind == F::Step::CLOSE;
        {
            FakeProxy proxy(script);
            ASSERT_TRUE(SetProxy(NET_TOR, proxy.Service()));
            CLogCapture log;
            SOCKET hSocket = INVALID_SOCKET;
            bool fProxyFailed = true;
            EXPECT_FALSE(ConnectSocket(ONION_DEST, hSocket, 2000, &fProxyFailed)) << c.message;
            // The flag separates a proxy that could not be reached from one that answered badly or
            // refused; these rows are all of the second kind.
            EXPECT_FALSE(fProxyFailed) << c.message; // the proxy was reached
            EXPECT_EQ(hSocket, INVALID_SOCKET) << c.message;
            EXPECT_NE(log.Finish().find(std::string("ERROR: ") + c.message + "\n"), std::string::npos) << c.message;
            proxy.Join();
            if (!fProxyCloses) {
                EXPECT_TRUE(proxy.fClientClosed) << c.message;
            }
        }
        // Checked after the proxy has gone out of scope and once per row, so the message names the
        // failure path that left a socket open.
        EXPECT_EQ(OpenFdCount(), nFds) << c.message;
    }
}

TEST_F(NetbaseConnectTest, Socks5IsBoundedByTheConnectTimeout)
{
    // Proxies that go silent at each stage: the client gives up and closes
    // the connection itself instead of waiting for the proxy.
    typedef FakeProxy F;
    const size_t nRequest = Request(ONION_DEST.ToStringIP(), 9050).size();
    struct Case {
        std::vector<F::Step> script;
        const char* message;
    };
    // After these steps the proxy stays silent but keeps the connection open and goes on reading.
    // In the last row it stops inside the address, so even a reply that has begun must not keep
    // the client waiting.
    const Case cases[] = {
        {{F::Read(GREETING.size())}, "Error reading proxy response"},
        {{F::Read(GREETING.size()), F::Write({0x05})}, "Error reading proxy response"},
        {{F::Read(GREETING.size()), F::Write(METHOD_OK), F::Read(nRequest)}, "Error reading proxy response"},
        {{F::Read(GREETING.size()), F::Write(METHOD_OK), F::Read(nRequest), F::Write({0x05, 0x00, 0x00, 0x01, 1})}, "Error reading from proxy"},
    };
    // Kept small so that each silent stage ends quickly, well before the proxy's own 10 s limit.
    nConnectTimeout = 200;
    for (const Case& c : cases) {
        FakeProxy proxy(c.script);
        ASSERT_TRUE(SetProxy(NET_TOR, proxy.Service()));
        CLogCapture log;
        SOCKET hSocket = INVALID_SOCKET;
        EXPECT_FALSE(ConnectSocket(ONION_DEST, hSocket, 2000));
        EXPECT_EQ(hSocket, INVALID_SOCKET);
        EXPECT_NE(log.Finish().find(std::string("ERROR: ") + c.message + "\n"), std::string::npos) << c.message;
        proxy.Join();
        // True only if the client closed while the proxy was still reading. Had the proxy's limit
        // run out first, the flag would have stayed false.
        EXPECT_TRUE(proxy.fClientClosed) << c.message;
    }
}

TEST_F(NetbaseConnectTest, UnreachableProxyIsReported)
{
    // Bound but not listening, so both the Tor proxy and the name proxy refuse at once, without
    // waiting for a time limit.
    const Listener closed(0, false);
    ASSERT_TRUE(SetProxy(NET_TOR, closed.Service()));
    ASSERT_TRUE(SetNameProxy(closed.Service()));
    CLogCapture log;

    SOCKET hSocket = INVALID_SOCKET;
    bool fProxyFailed = false;
    EXPECT_FALSE(ConnectSocket(ONION_DEST, hSocket, 2000, &fProxyFailed));
    EXPECT_TRUE(fProxyFailed);
    EXPECT_EQ(hSocket, INVALID_SOCKET);

    CService addr;
    // Reset between the two calls, so that the second check cannot pass on the value left by the
    // first.
    fProxyFailed = false;
    EXPECT_FALSE(ConnectSocketByName(addr, hSocket, "peer.example:80", 0, 2000, &fProxyFailed));
    EXPECT_TRUE(fProxyFailed);
    EXPECT_EQ(hSocket, INVALID_SOCKET);
}

TEST_F(NetbaseConnectTest, Socks5HostnameLength)
{
    // 255 bytes fit the length byte; 256 are refused before anything is sent.
    for (size_t nLen : {255u, 256u}) {
        const std::string host(nLen, 'a');
        // Left empty for 256 bytes: the proxy then goes straight to its final read, records
        // whatever arrives and notices when the client closes.
        std::vector<FakeProxy::Step> script;
        if (nLen == 255)
            script = {FakeProxy::Read(GREETING.size()), FakeProxy::Write(METHOD_OK),
                      FakeProxy::Read(Request(host, 80).size()), FakeProxy::Write(REPLY_OK_IPV4)};
        FakeProxy proxy(script);
        ASSERT_TRUE(SetNameProxy(proxy.Service()));
        CLogCapture log;
        CService addr;
        SOCKET hSocket = INVALID_SOCKET;
        const bool fOk = ConnectSocketByName(addr, hSocket, (host + ":80").c_str(), 0, 2000);
        const std::string text = log.Finish();
        // Needed before Join in the successful case, where the proxy would otherwise wait out its
        // limit. After a failure there is nothing to close and the call does no harm.
        CloseSocket(hSocket);
        proxy.Join();
        if (nLen == 255) {
            EXPECT_TRUE(fOk);
            EXPECT_EQ(proxy.received, Cat({GREETING, Request(host, 80)}));
            // The length byte follows the three greeting bytes and four request bytes, so it is at
            // index 7. 255 must arrive as FF.
            EXPECT_EQ(proxy.received.at(GREETING.size() + 4), 0xFF);
        } else {
            EXPECT_FALSE(fOk);
            EXPECT_NE(text.find("ERROR: Hostname too long\n"), std::string::npos);
            EXPECT_TRUE(proxy.received.empty());
            EXPECT_TRUE(proxy.fClientClosed);
        }
    }
}

namespace {

// A resolver that knows one name, peer.example, as 127.0.0.1, and only when
// real lookups are allowed; it records the flags it was asked with for that
// name. Numeric texts go to the system resolver, which then reads no
// network; other names are unknown.
std::vector<int> g_resolverFlags;
// Global because the caller keeps using the returned list after the resolver has returned, until
// it hands it to the free function.
struct sockaddr_in g_loopback;
struct addrinfo g_loopbackInfo;

// Calls for other names are passed on only when they are marked numeric, and those are not
// recorded, so the flags hold nothing but the attempts made for peer.example.
int LoopbackResolver(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res)
{
    if (std::string(node) != "peer.example") {
        if (!(hints->ai_flags & AI_NUMERICHOST))
            return EAI_NONAME;
        return getaddrinfo(node, service, hints, res);
    }
    g_resolverFlags.push_back(hints->ai_flags);
    if (hints->ai_flags & AI_NUMERICHOST)
        return EAI_NONAME;
    memset(&g_loopback, 0, sizeof(g_loopback));
    g_loopback.sin_family = AF_INET;
    g_loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    memset(&g_loopbackInfo, 0, sizeof(g_loopbackInfo));
    g_loopbackInfo.ai_family = AF_INET;
    g_loopbackInfo.ai_socktype = SOCK_STREAM;
    g_loopbackInfo.ai_protocol = IPPROTO_TCP;
    g_loopbackInfo.ai_addrlen = sizeof(g_loopback);
    g_loopbackInfo.ai_addr = reinterpret_cast<sockaddr*>(&g_loopback);
    *res = &g_loopbackInfo;
    return 0;
}

// Lists from the system resolver are passed on to be freed, but the static one was not allocated
// by it and must not be.
void LoopbackFree(struct addrinfo* res)
{
    if (res != &g_loopbackInfo)
        freeaddrinfo(res);
}

} // namespace

TEST_F(NetbaseConnectTest, ConnectByName)
{
    g_resolverFlags.clear();
    SetAddrInfoFunctions(&LoopbackResolver, &LoopbackFree);
    Listener listener;
    // The listener's port is chosen at run time, so destination texts have to be built from it.
    const std::string strPort = std::to_string(listener.port);
    const CService before("1.2.3.4:5");

    // A numeric text, with its own port or the default one.
    for (const std::string& dest : {"127.0.0.1:" + strPort, std::string("127.0.0.1")}) {
        // Each round starts from an unrelated service, so the comparison proves that the resolved
        // destination was written back to the caller.
        CService addr = before;
        SOCKET hSocket = INVALID_SOCKET;
        ASSERT_TRUE(ConnectSocketByName(addr, hSocket, dest.c_str(), listener.port, 2000)) << dest;
        EXPECT_EQ(addr, listener.Service());
        CloseSocket(hSocket);
    }

    // A name while lookups are off: refused, the service becomes 0.0.0.0:0.
    CService addr = before;
    SOCKET hSocket = INVALID_SOCKET;
    bool fProxyFailed = true;
    EXPECT_FALSE(ConnectSocketByName(addr, hSocket, ("peer.example:" + strPort).c_str(), 0, 2000, &fProxyFailed));
    EXPECT_FALSE(fProxyFailed);
    EXPECT_EQ(hSocket, INVALID_SOCKET);
    EXPECT_EQ(addr, CService("0.0.0.0:0"));
    // Exactly one attempt for the name, in numeric form only, which shows that no real lookup was
    // made while they were off.
    EXPECT_EQ(g_resolverFlags, std::vector<int>{AI_NUMERICHOST});

    // With lookups on the resolver answers and the connection is direct.
    fNameLookup = true;
    g_resolverFlags.clear();
    ASSERT_TRUE(ConnectSocketByName(addr, hSocket, ("peer.example:" + strPort).c_str(), 0, 2000));
    EXPECT_EQ(addr, listener.Service());
    // A single real lookup and no numeric attempt before it: without a name proxy, the permission
    // decides the flags directly.
    EXPECT_EQ(g_resolverFlags, std::vector<int>{AI_ADDRCONFIG});
    CloseSocket(hSocket);
}

TEST_F(NetbaseConnectTest, ConnectByNameThroughTheNameProxy)
{
    g_resolverFlags.clear();
    SetAddrInfoFunctions(&LoopbackResolver, &LoopbackFree);
    // Lookups are allowed on purpose. If the name were resolved locally despite the proxy, the
    // resolver would answer and the flags would show it.
    fNameLookup = true;
    Listener listener;

    FakeProxy proxy({FakeProxy::Read(GREETING.size()), FakeProxy::Write(METHOD_OK),
                     FakeProxy::Read(Request("peer.example", 8333).size()), FakeProxy::Write(REPLY_OK_IPV4)});
    ASSERT_TRUE(SetNameProxy(proxy.Service()));

    // A numeric text still connects directly, not through the name proxy.
    CService addr;
    SOCKET hSocket = INVALID_SOCKET;
    // The fake proxy takes a single connection, so a detour through it here would use up the
    // session and spoil the bytes compared at the end.
    ASSERT_TRUE(ConnectSocketByName(addr, hSocket, ("127.0.0.1:" + std::to_string(listener.port)).c_str(), 0, 2000));
    EXPECT_EQ(addr, listener.Service());
    CloseSocket(hSocket);

    // A name goes to the proxy unresolved, with the default port.
    g_resolverFlags.clear();
    addr = CService("1.2.3.4:5");
    bool fProxyFailed = true;
    // The text has no port, so the default 8333 must reach the proxy, sent as 20 8D. A result of
    // true means that the proxy accepted the request.
    ASSERT_TRUE(ConnectSocketByName(addr, hSocket, "peer.example", 8333, 2000, &fProxyFailed));
    EXPECT_FALSE(fProxyFailed);
    // The destination's address is not known on this side, so the service is set to the
    // unspecified address and the earlier value is dropped. Callers cannot take the peer's address
    // from it.
    EXPECT_EQ(addr, CService("0.0.0.0:0"));
    // One numeric attempt is still made, since that is how a plain address is told from a name;
    // only after it fails does the name go to the proxy.
    EXPECT_EQ(g_resolverFlags, std::vector<int>{AI_NUMERICHOST}); // never resolved for real
    CloseSocket(hSocket);
    proxy.Join();
    // The proxy gets the name itself, spelled as the caller gave it, and nothing else after the
    // request.
    EXPECT_EQ(proxy.received, Cat({GREETING, Request("peer.example", 8333)}));
}
