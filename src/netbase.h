// netbase.h - network addresses (CNetAddr, CService), name lookup, the proxy
// table, outgoing TCP connections and the SOCKS5 client.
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
// Also owns the proxy table (one SOCKS5 proxy per Network, plus the name
// proxy for connections by host name) and the connection globals
// nConnectTimeout and fNameLookup. Connections are made on the calling
// thread: a direct connect waits at most its time limit (milliseconds); a
// connection through a proxy also runs the SOCKS5 exchange, which as a whole
// waits at most nConnectTimeout milliseconds for the proxy. On success the
// caller owns a connected socket in blocking mode; on failure no socket is
// returned and every socket opened on the way has been closed.
//
// SOCKS5 client exchange (RFC 1928, no authentication, CONNECT by name):
//   we send     05 01 00                      version 5, 1 method: none
//   proxy sends 05 00                         version 5, method none chosen
//   we send     05 01 00 03 len host.. hi lo  CONNECT to the host text
//                                              (always as a domain name,
//                                              even for IP or onion texts)
//   proxy sends 05 rep 00 atyp addr.. hi lo   rep 0 = success; atyp 1: 4
//                                              address bytes, 4: 16, 3: one
//                                              length byte and that many
// The bound address and port of the reply are read and discarded; nothing
// after them is consumed, so the stream is the destination's from there.
//
// Threads and locks: CNetAddr and CService are plain values with no shared
// state. cs_proxyInfos guards proxyInfo and nameProxy; it is a leaf lock
// held only inside the six proxy-table functions, never across a resolver
// call or a socket operation. fNameLookup and nConnectTimeout are set once
// by start-up before the network threads run, and so is the proxy table.
// The test seams (SetAddrInfoFunctions, ClearProxies) must not be used while
// another thread resolves or connects.
//
// Callers must not pass SetProxy/GetProxy a network outside [0, NET_MAX)
// (a fatal assertion), nor use a returned socket from two threads at once.
#ifndef KOVRELD_NETBASE_H
#define KOVRELD_NETBASE_H

#include "serialize.h"
#include "sync.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A socket descriptor; INVALID_SOCKET (all bits set) means no socket.
typedef int SOCKET;
const SOCKET INVALID_SOCKET = static_cast<SOCKET>(~0);

// Whether host names may be resolved through the system resolver (-dns);
// false until start-up sets it.
extern bool fNameLookup;
// Time limit of a direct connect, and of a whole SOCKS5 exchange, in
// milliseconds (-timeout); 5000 until start-up sets it.
extern int nConnectTimeout;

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
// freeaddrinfo by default; passing null for both restores them). Returns
// the previous pair.
typedef int (*GetAddrInfoFn)(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res);
typedef void (*FreeAddrInfoFn)(struct addrinfo* res);
std::pair<GetAddrInfoFn, FreeAddrInfoFn> SetAddrInfoFunctions(GetAddrInfoFn getFn, FreeAddrInfoFn freeFn);

// "ipv4", "ipv6", "tor" or "i2p" in any case; NET_UNROUTABLE for any other
// text (-onlynet values).
enum Network ParseNetwork(std::string net);

// ---------------------------------------------------------------- proxies

// A proxy entry; the all-zero (invalid) service means no proxy.
typedef CService proxyType;

extern CCriticalSection cs_proxyInfos;

// Sets the SOCKS5 proxy for connections to addresses of network net. False,
// keeping the previous entry, when addrProxy is not valid.
bool SetProxy(enum Network net, CService addrProxy);
// True and the entry when a proxy is set for net; false, out untouched, else.
bool GetProxy(enum Network net, proxyType& proxyInfoOut);
// Whether addr equals the address of any table entry, set or not (all-zero
// for an unset one); ports are ignored, the name proxy is not consulted.
bool IsProxy(const CNetAddr& addr);
// The proxy for connections by host name; false, keeping the previous one,
// for an invalid address.
bool SetNameProxy(CService addrProxy);
bool HaveNameProxy();
bool GetNameProxy(CService& nameProxyOut);

// Test seam: forgets every proxy (the table and the name proxy), as at
// program start. Start-up never calls it.
void ClearProxies();

// ---------------------------------------------------------------- sockets

// Connects to addrDest, directly or through the SOCKS5 proxy of its
// network (GetNetwork; unroutable addresses use the NET_UNROUTABLE entry).
// nTimeout (ms) bounds the direct connect to the destination or proxy.
// *outProxyConnectionFailed (when given) is set when the proxy itself could
// not be reached, so the caller need not blame the destination.
bool ConnectSocket(const CService& addrDest, SOCKET& hSocketRet, int nTimeout = nConnectTimeout, bool* outProxyConnectionFailed = nullptr);
// Connects to "host[:port]" (else portDefault). A numeric host, or a name
// that may be resolved (fNameLookup and no name proxy), is connected as
// ConnectSocket does and its service stored in addr; any other name goes
// unresolved to the name proxy (false when there is none), and addr becomes
// 0.0.0.0 port 0.
bool ConnectSocketByName(CService& addr, SOCKET& hSocketRet, const char* pszDest, int portDefault = 0, int nTimeout = nConnectTimeout, bool* outProxyConnectionFailed = nullptr);

// Closes a valid socket and sets it to INVALID_SOCKET; false when there was
// none or close failed (the variable is reset either way).
bool CloseSocket(SOCKET& hSocket);
// Switches O_NONBLOCK on or off; false (socket left as it was) on failure.
bool SetSocketNonBlocking(SOCKET hSocket, bool fNonBlocking);

// Accepts that fail for want of a resource (EMFILE, ENFILE, ENOBUFS,
// ENOMEM): the client stays in the listen backlog, so an accept tried
// again at once fails again at once. The listener's owner backs off for
// ACCEPT_BACKOFF_MILLIS after such a failure (Failed returns true), and
// the failures are logged once per minute with their count, not once each.
// The clock is GetTime (its mock time in tests). Thread-safe.
class CAcceptFailures
{
public:
    // pszWhat names the clients in the log ("peer", "RPC client").
    explicit CAcceptFailures(const char* pszWhat) : strWhat(pszWhat) {}
    // Notes a failed accept with the system's reason nErr; true when it is
    // a lack of a resource and the caller is to back off.
    bool Failed(int nErr);
    // Failures noted since the last log line (for tests).
    int64_t Pending();

    static constexpr int64_t ACCEPT_BACKOFF_MILLIS = 500;
    static constexpr int64_t ACCEPT_LOG_SECONDS = 60;

private:
    CCriticalSection cs;
    const std::string strWhat;
    int64_t nLastLog GUARDED_BY(cs) = 0; // 0: nothing logged yet
    int64_t nPending GUARDED_BY(cs) = 0;
    int nLastErr GUARDED_BY(cs) = 0;
};
// Whether an accept's errno is the lack of a resource (see above).
bool IsAcceptResourceError(int nErr);

#endif // KOVRELD_NETBASE_H
