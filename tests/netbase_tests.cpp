// Network addresses: classification, groups, reachability, text and socket
// forms, serialization, and name lookup without any network access (numeric
// texts only, or a fake resolver installed through the seam).

#include "netbase.h"

#include "serialize.h"
#include "version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <ios>
#include <string>
#include <vector>

namespace {

const char* const TOR_NAME = "aebagbafaydqqcik.onion"; // the bytes 01..0a
const char* const I2P_NAME = "aebagbafaydqqcik.oc.b32.i2p";

CNetAddr Addr(const std::string& text)
{
    CNetAddr addr(text);
    // Every text used below is meant to parse; catch typos in the tables.
    EXPECT_TRUE(addr != CNetAddr() || text == "::" || text == "0.0.0.0") << text;
    return addr;
}

std::vector<unsigned char> Bytes(std::initializer_list<int> v)
{
    return std::vector<unsigned char>(v.begin(), v.end());
}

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
            const bool fExpected = std::find(c.inRanges.begin(), c.inRanges.end(), p.name) != c.inRanges.end();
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

TEST(NetAddr, ReachabilityFrom)
{
    struct Case {
        const char* ours;
        const char* partner; // null: partner unknown
        int reach;
    };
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
        if (c.partner) {
            const CNetAddr partner = Addr(c.partner);
            EXPECT_EQ(ours.GetReachabilityFrom(&partner), c.reach) << c.ours << " from " << c.partner;
        } else {
            EXPECT_EQ(ours.GetReachabilityFrom(nullptr), c.reach) << c.ours << " from nobody";
        }
    }
}

TEST(NetAddr, SpecialNames)
{
    CNetAddr tor;
    ASSERT_TRUE(tor.SetSpecial(TOR_NAME));
    EXPECT_TRUE(tor.IsTor());
    EXPECT_EQ(tor.ToStringIP(), TOR_NAME);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(tor.GetByte(9 - i), static_cast<unsigned int>(i + 1)); // bytes 6..15 are 01..0a

    // Upper case decodes too; the text form is always lower case.
    CNetAddr upper;
    ASSERT_TRUE(upper.SetSpecial("AEBAGBAFAYDQQCIK.onion"));
    EXPECT_EQ(upper, tor);

    CNetAddr i2p;
    ASSERT_TRUE(i2p.SetSpecial(I2P_NAME));
    EXPECT_TRUE(i2p.IsI2P());
    EXPECT_EQ(i2p.GetNetwork(), NET_I2P);
    EXPECT_EQ(i2p.ToStringIP(), I2P_NAME);

    const char* const refused[] = {
        ".onion",
        "aebagbafaydqqci.onion",        // decodes to 9 bytes
        "aebagbafaydqqcikaa.onion",     // 11 bytes
        "aebagbafaydqqcik!.onion",      // junk after a valid name
        "aebagbafaydqqcik=.onion",
        "aebagbafaydqqci1.onion",       // '1' is not Base32
        ".oc.b32.i2p",
        "aebagbafaydqqci.oc.b32.i2p",
        "aebagbafaydqqcik.i2p",
        "1.2.3.4",
        "example.com",
    };
    for (const char* name : refused) {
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
    CService serv(Addr("1.2.3.4"), 8333);
    serv.SetIP(Addr("5.6.7.8"));
    EXPECT_EQ(serv.ToString(), "5.6.7.8:8333");
}

TEST(NetAddr, OrderingAndEquality)
{
    EXPECT_LT(Addr("1.2.3.4"), Addr("1.2.3.5"));
    EXPECT_LT(Addr("::1"), Addr("1.2.3.4")); // 00.. < 00..ffff
    EXPECT_LT(Addr("1.2.3.4"), Addr("fc00::1"));
    EXPECT_FALSE(Addr("1.2.3.4") < Addr("1.2.3.4"));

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
    const CService serv(Addr("1.2.3.4"), 0x1234);
    EXPECT_EQ(serv.GetKey(), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0x12, 0x34}));
}

TEST(Service, SockAddrRoundTrip)
{
    for (const char* text : {"1.2.3.4:8333", "[2001:4860::1]:5556"}) {
        const CService serv(text, 0);
        ASSERT_TRUE(serv.IsValid()) << text;
        struct sockaddr_storage ss;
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
    EXPECT_FALSE(CService(Addr(TOR_NAME), 9050).GetSockAddr(reinterpret_cast<struct sockaddr*>(&ss), &len));
    EXPECT_FALSE(CService(Addr(I2P_NAME), 9050).GetSockAddr(reinterpret_cast<struct sockaddr*>(&ss), &len));

    len = sizeof(struct sockaddr_in) - 1;
    EXPECT_FALSE(CService(Addr("1.2.3.4"), 1).GetSockAddr(reinterpret_cast<struct sockaddr*>(&ss), &len));
    EXPECT_EQ(len, sizeof(struct sockaddr_in) - 1);
    len = sizeof(struct sockaddr_in); // enough for IPv4, not for IPv6
    EXPECT_FALSE(CService(Addr("::2"), 1).GetSockAddr(reinterpret_cast<struct sockaddr*>(&ss), &len));

    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    CService serv(Addr("1.2.3.4"), 7);
    EXPECT_FALSE(serv.SetSockAddr(reinterpret_cast<struct sockaddr*>(&sun)));
    EXPECT_EQ(serv.ToString(), "1.2.3.4:7");
}

TEST(Service, Serialization)
{
    const CService serv(Addr("1.2.3.4"), 0x208D); // 8333
    const std::vector<unsigned char> expected =
        Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0x20, 0x8D});
    EXPECT_EQ(Serialized(serv), expected);
    EXPECT_EQ(Serialized(static_cast<const CNetAddr&>(serv)),
              std::vector<unsigned char>(expected.begin(), expected.begin() + 16));
    EXPECT_EQ(serv.GetSerializeSize(SER_NETWORK, PROTOCOL_VERSION), 18u);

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
    EXPECT_FALSE(LookupHost("localhost", vIP, 0, false));
    EXPECT_TRUE(vIP.empty());
    EXPECT_FALSE(LookupHost("", vIP, 0, false));

    ASSERT_TRUE(LookupHost("127.0.0.1", vIP, 0, false));
    ASSERT_EQ(vIP.size(), 1u);
    EXPECT_EQ(vIP[0].ToString(), "127.0.0.1");

    ASSERT_TRUE(LookupHost("[::1]", vIP, 0, false));
    EXPECT_EQ(vIP.at(0).ToString(), "::1");

    ASSERT_TRUE(LookupHost(TOR_NAME, vIP, 0, false));
    EXPECT_TRUE(vIP.at(0).IsTor());

    CService serv;
    ASSERT_TRUE(LookupNumeric("1.2.3.4:99", serv, 5));
    EXPECT_EQ(serv.ToString(), "1.2.3.4:99");
    ASSERT_TRUE(LookupNumeric("[2001:4860::1]", serv, 5));
    EXPECT_EQ(serv.ToString(), "[2001:4860::1]:5");
    ASSERT_TRUE(LookupNumeric("1.2.3.4:70000", serv, 5)); // out-of-range port: the default stays
    EXPECT_EQ(serv.ToString(), "1.2.3.4:5");

    const CService before = serv;
    EXPECT_FALSE(LookupNumeric("localhost:99", serv, 5));
    EXPECT_FALSE(LookupNumeric("", serv, 5));
    EXPECT_EQ(serv, before);
}

TEST(Lookup, TextConstructors)
{
    EXPECT_EQ(CService("1.2.3.4:99").ToString(), "1.2.3.4:99");
    EXPECT_EQ(CService("1.2.3.4", 8333).ToString(), "1.2.3.4:8333");
    EXPECT_EQ(CService(std::string("[::1]:1"), 2).ToString(), "[::1]:1");
    EXPECT_EQ(CNetAddr("[::ffff:1.2.3.4]").ToString(), "1.2.3.4");

    // Texts that do not resolve give the all-zero, invalid value.
    for (const char* bad : {"localhost", "1.2.3.4.5", "not an address", "", "[1.2.3.4"}) {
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
    static std::vector<std::string> names;
    static std::vector<int> flags;
    static int frees;
    static bool fFail;
    static struct addrinfo nodes[3];
    static struct sockaddr_in sin;
    static struct sockaddr_un sun;
    static struct sockaddr_in6 sin6;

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
    static void FakeFreeAddrInfo(struct addrinfo* res)
    {
        EXPECT_EQ(res, &nodes[0]);
        frees++;
    }

    void SetUp() override
    {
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
        nodes[0] = {0, AF_INET, SOCK_STREAM, IPPROTO_TCP, sizeof(sin), reinterpret_cast<sockaddr*>(&sin), nullptr, &nodes[1]};
        nodes[1] = {0, AF_UNIX, SOCK_STREAM, 0, sizeof(sun), reinterpret_cast<sockaddr*>(&sun), nullptr, &nodes[2]};
        nodes[2] = {0, AF_INET6, SOCK_STREAM, IPPROTO_TCP, sizeof(sin6), reinterpret_cast<sockaddr*>(&sin6), nullptr, nullptr};
        SetAddrInfoFunctions(&FakeGetAddrInfo, &FakeFreeAddrInfo);
    }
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
    ASSERT_TRUE(LookupHost("seed.example", vIP, 0, true));
    ASSERT_EQ(vIP.size(), 2u); // the AF_UNIX result is skipped
    EXPECT_EQ(vIP[0].ToString(), "5.6.7.8");
    EXPECT_EQ(vIP[1].ToString(), "2001:4860::1");

    ASSERT_TRUE(LookupHost("seed.example", vIP, 1, true));
    ASSERT_EQ(vIP.size(), 1u);
    EXPECT_EQ(vIP[0].ToString(), "5.6.7.8");

    std::vector<CService> vServ(5);
    ASSERT_TRUE(Lookup("seed.example:1234", vServ, 99, true, 0));
    ASSERT_EQ(vServ.size(), 2u);
    EXPECT_EQ(vServ[0].ToString(), "5.6.7.8:1234");
    EXPECT_EQ(vServ[1].ToString(), "[2001:4860::1]:1234");

    EXPECT_EQ(names, std::vector<std::string>(3, "seed.example"));
    EXPECT_EQ(frees, 3);
}

TEST_F(FakeResolverTest, LookupPermissionSelectsResolverFlags)
{
    std::vector<CNetAddr> vIP;
    LookupHost("a.example", vIP, 0, true);
    LookupHost("b.example", vIP, 0, false);
    CService serv;
    LookupNumeric("c.example", serv, 1);
    EXPECT_EQ(flags, (std::vector<int>{AI_ADDRCONFIG, AI_NUMERICHOST, AI_NUMERICHOST}));
}

TEST_F(FakeResolverTest, SpecialNamesAndFailuresSkipTheResolver)
{
    std::vector<CNetAddr> vIP;
    ASSERT_TRUE(LookupHost(TOR_NAME, vIP, 0, true));
    ASSERT_TRUE(LookupHost(I2P_NAME, vIP, 0, true));
    EXPECT_TRUE(names.empty());

    fFail = true;
    struct in_addr in4;
    in4.s_addr = htonl(0x01020304);
    std::vector<CService> vServ(1, CService(in4, 1));
    const std::vector<CService> before = vServ;
    EXPECT_FALSE(Lookup("nowhere.example", vServ, 1, true, 0));
    EXPECT_EQ(vServ, before); // left as it was
    EXPECT_EQ(frees, 0);      // nothing to free after a resolver error
}
