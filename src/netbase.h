// netbase.h - network addresses (CNetAddr, CService) and name lookup.
//
// Owns: the one representation of a peer address in the node. Every address
// (IPv4, IPv6, Tor, I2P) is held as 16 bytes in IPv6 byte order:
//   IPv4  00 00 00 00 00 00 00 00 00 00 FF FF a b c d   (::ffff:a.b.c.d)
//   Tor   FD 87 D8 7E EB 43 + 10 bytes of the onion name  (fd87:d87e:eb43::/48)
//   I2P   FD 60 DB 4D DD B5 + 10 bytes of the name        (fd60:db4d:ddb5::/48)
//   IPv6  anything else
// A CService adds a port, kept in host byte order in memory.
//
// Wire and disk forms (the peers file and the peer messages embed them):
//   CNetAddr  the 16 bytes as they are
//   CService  the 16 bytes, then the port big-endian (18 bytes)
//
// Name lookup: host texts become addresses through the system resolver, or
// only numeric texts when lookups are not allowed (fAllowLookup false, which
// start-up and the callers derive from fNameLookup). Tor and I2P names are
// decoded locally and never reach the resolver. Lookups block the calling
// thread for as long as the resolver takes.
//
// Threads and locks: CNetAddr and CService are plain values with no shared
// state. fNameLookup is set once by start-up before the network threads run.
// The resolver seam (SetAddrInfoFunctions) is for tests only and must not be
// changed while another thread resolves.
#ifndef KOVRELD_NETBASE_H
#define KOVRELD_NETBASE_H

#include "serialize.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

// Whether host names may be resolved through the system resolver (-dns);
// false until start-up sets it.
extern bool fNameLookup;

enum Network
{
    NET_UNROUTABLE = 0,
    NET_IPV4,
    NET_IPV6,
    NET_TOR,
    NET_I2P,

    NET_MAX, // count of networks: the size of per-network tables
};

// How well a partner can reach one of our addresses, worst to best
// (CNetAddr::GetReachabilityFrom); the node advertises its best one.
enum Reachability
{
    REACH_UNREACHABLE = 0,
    REACH_DEFAULT,
    REACH_TEREDO,
    REACH_IPV6_WEAK,
    REACH_IPV4,
    REACH_IPV6_STRONG,
    REACH_PRIVATE,
};

// An IP (v4 or v6), Tor or I2P address in the 16-byte form above.
class CNetAddr
{
protected:
    unsigned char ip[16]; // network byte order

public:
    CNetAddr();
    explicit CNetAddr(const struct in_addr& ipv4Addr);
    explicit CNetAddr(const struct in6_addr& ipv6Addr);
    // From text: the first address LookupHost finds, or all zero (invalid)
    // when the text does not resolve.
    explicit CNetAddr(const char* pszIp, bool fAllowLookup = false);
    explicit CNetAddr(const std::string& strIp, bool fAllowLookup = false);

    void Init();
    void SetIP(const CNetAddr& ipIn);
    // Sets a Tor (".onion") or I2P (".oc.b32.i2p") address from its name;
    // false, leaving the address unchanged, for any other text.
    bool SetSpecial(const std::string& strName);

    bool IsIPv4() const;
    bool IsIPv6() const;
    bool IsTor() const;
    bool IsI2P() const;
    bool IsRFC1918() const;  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16
    bool IsRFC3927() const;  // 169.254.0.0/16
    bool IsRFC3849() const;  // 2001:0DB8::/32 (documentation)
    bool IsRFC3964() const;  // 2002::/16 (6to4)
    bool IsRFC6052() const;  // 64:FF9B::/96
    bool IsRFC4380() const;  // 2001:0000::/32 (Teredo)
    bool IsRFC4862() const;  // FE80::/64 (link-local)
    bool IsRFC4193() const;  // FC00::/7 (unique local)
    bool IsRFC6145() const;  // ::FFFF:0:0/96 (IPv4-translated)
    bool IsRFC4843() const;  // 2001:10::/28 (ORCHID)
    bool IsLocal() const;    // 127.0.0.0/8, 0.0.0.0/8, ::1
    bool IsMulticast() const;
    bool IsValid() const;
    bool IsRoutable() const;
    enum Network GetNetwork() const;

    std::string ToString() const;
    std::string ToStringIP() const;

    // Byte n counted from the end: GetByte(0) is the last of the 16 bytes.
    unsigned int GetByte(int n) const;
    // First 8 bytes (little-endian) of the double SHA-256 of the 16 bytes.
    uint64_t GetHash() const;
    bool GetInAddr(struct in_addr* pipv4Addr) const;
    bool GetIn6Addr(struct in6_addr* pipv6Addr) const;
    // The address's network group; addresses in one group share a key so
    // that connections and address buckets spread over many groups.
    std::vector<unsigned char> GetGroup() const;
    // A Reachability value; paddrPartner may be null (partner unknown).
    int GetReachabilityFrom(const CNetAddr* paddrPartner = nullptr) const;

    friend bool operator==(const CNetAddr& a, const CNetAddr& b);
    friend bool operator!=(const CNetAddr& a, const CNetAddr& b);
    friend bool operator<(const CNetAddr& a, const CNetAddr& b);

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(CFlatData(ip));
    }
};

// A CNetAddr and a TCP port.
class CService : public CNetAddr
{
protected:
    unsigned short port; // host byte order

public:
    CService();
    CService(const CNetAddr& ip, unsigned short port);
    CService(const struct in_addr& ipv4Addr, unsigned short port);
    CService(const struct in6_addr& ipv6Addr, unsigned short port);
    explicit CService(const struct sockaddr_in& addr);
    explicit CService(const struct sockaddr_in6& addr);
    // From text with an optional ":port" (else portDefault): the first
    // result of Lookup, or address and port zero when it does not resolve.
    explicit CService(const char* pszIpPort, bool fAllowLookup = false);
    CService(const char* pszIpPort, int portDefault, bool fAllowLookup = false);
    explicit CService(const std::string& strIpPort, bool fAllowLookup = false);
    CService(const std::string& strIpPort, int portDefault, bool fAllowLookup = false);

    void Init();
    void SetPort(unsigned short portIn);
    unsigned short GetPort() const;
    // Takes address and port from an AF_INET/AF_INET6 structure; false (unchanged) for
    // any other family.
    bool SetSockAddr(const struct sockaddr* paddr);
    // Writes a sockaddr_in (IPv4) or sockaddr_in6 (IPv6) into the buffer of
    // *addrlen bytes and sets *addrlen to its size; false for Tor and I2P
    // addresses or when the buffer is too small.
    bool GetSockAddr(struct sockaddr* paddr, socklen_t* addrlen) const;
    // The 16 address bytes, then the port high byte and low byte.
    std::vector<unsigned char> GetKey() const;
    std::string ToString() const;
    std::string ToStringPort() const;
    std::string ToStringIPPort() const;

    friend bool operator==(const CService& a, const CService& b);
    friend bool operator!=(const CService& a, const CService& b);
    friend bool operator<(const CService& a, const CService& b);

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(CFlatData(ip));
        // The port travels big-endian, unlike the framework's integers.
        unsigned char portBE[2] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF)};
        READWRITE(CFlatData(portBE));
        if (ser_action.ForRead())
            port = static_cast<unsigned short>((portBE[0] << 8) | portBE[1]);
    }
};

// Splits "host:port", "[host]:port" or "host" into its parts. portOut is
// changed only when a port from 1 to 65535 is present; brackets around the
// host are removed.
void SplitHostPort(std::string in, int& portOut, std::string& hostOut);

// Resolve a host text (brackets allowed) into addresses; nMaxSolutions 0
// means no limit. False when nothing resolves.
bool LookupHost(const char* pszName, std::vector<CNetAddr>& vIP, unsigned int nMaxSolutions = 0, bool fAllowLookup = true);
// Resolve "host[:port]" into services with the text's port, else portDefault.
// On failure vAddr is left as it was.
bool Lookup(const char* pszName, std::vector<CService>& vAddr, int portDefault = 0, bool fAllowLookup = true, unsigned int nMaxSolutions = 0);
bool Lookup(const char* pszName, CService& addr, int portDefault = 0, bool fAllowLookup = true);
// Lookup with name resolution refused: numeric texts and Tor/I2P names only.
bool LookupNumeric(const char* pszName, CService& addr, int portDefault = 0);

// Test seam: the resolver functions used by the lookups (getaddrinfo and
// freeaddrinfo by default; passing null for both restores them).
typedef int (*GetAddrInfoFn)(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res);
typedef void (*FreeAddrInfoFn)(struct addrinfo* res);
void SetAddrInfoFunctions(GetAddrInfoFn getFn, FreeAddrInfoFn freeFn);

#endif // KOVRELD_NETBASE_H
