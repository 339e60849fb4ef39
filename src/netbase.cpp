// netbase.cpp - network addresses, name lookup, proxies, connections and
// the SOCKS5 client; see netbase.h.

#include "netbase.h"

#include "hash.h"
#include "util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

// Turns text into network addresses and opens TCP connections, directly or through SOCKS5 proxies.
// Text is split into host and port, tried as a special name, then handed to getaddrinfo; the
// result lives in a 16-byte array that holds IPv4, IPv6, Tor and I2P alike, and is told apart by
// prefix. Connecting looks up a proxy for the address's network and either connects straight or
// connects to the proxy and runs the SOCKS5 exchange. Proxy settings are shared under one lock and
// are copied out before any socket work. Address classification also drives routability, grouping
// and reachability ranking. Failed accepts are counted and logged sparingly.
bool fNameLookup = false;
// Milliseconds. The SOCKS5 exchange reads this variable itself for its deadline, whatever time-out
// the caller passed for the TCP connection.
int nConnectTimeout = 5000;

// Guards the per-network table and the name proxy together. The accessors copy a value out and
// release the lock, so it is not held while a connection is being made.
CCriticalSection cs_proxyInfos;

static proxyType proxyInfo[NET_MAX] GUARDED_BY(cs_proxyInfos);
static CService nameProxy GUARDED_BY(cs_proxyInfos);

namespace {

// A stored IPv4 address is these 12 bytes followed by its 4 octets. An IPv6 address that arrives
// with this prefix is therefore treated as IPv4 everywhere.
const unsigned char pchIPv4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// This prefix and the next mark Tor and I2P addresses: 6 prefix bytes plus 10 name bytes fill the
// 16-byte array. Both begin with 0xFD, so such addresses also satisfy IsRFC4193, and IsRoutable
// has to make an exception for them.
const unsigned char pchOnionCat[6] = {0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43};
const unsigned char pchGarliCat[6] = {0xFD, 0x60, 0xDB, 0x4D, 0xDD, 0xB5};

// Networks as seen by the reachability ranking: the routable networks plus a
// missing partner and Teredo tunnels.
enum ExtNetwork
{
    // Starting at NET_MAX keeps these values clear of the real networks, so both kinds can be
    // cases of the same switch. They must not be used as an index into proxyInfo.
    NET_UNKNOWN = NET_MAX,
    NET_TEREDO,
};

// Lookups go through these two pointers, so the resolver can be replaced with
// SetAddrInfoFunctions. They belong together: the list made by the first is released by the
// second.
GetAddrInfoFn g_getaddrinfo = ::getaddrinfo;
FreeAddrInfoFn g_freeaddrinfo = ::freeaddrinfo;

// The decoding step behind the special names: the text before the suffix
// must decode from Base32 (either case) to exactly 10 name bytes. The
// decoder stops quietly at the first character outside its alphabet, so
// anything after 16 valid characters is ignored: "<name>!.onion" names the
// same address as "<name>.onion", as other nodes read it too.
bool DecodeSpecialName(const std::string& strName, size_t nSuffixLen, std::vector<unsigned char>& vchOut)
{
    // Callers have already checked that the name is longer than its suffix, so the subtraction
    // cannot wrap. Sixteen Base32 characters carry 16 * 5 = 80 bits, which is the 10 bytes
    // required below.
    const std::string strBody = strName.substr(0, strName.size() - nSuffixLen);
    vchOut = DecodeBase32(strBody.c_str());
    return vchOut.size() == 10;
}

bool EndsWith(const std::string& str, const std::string& suffix)
{
    // The size test comes first because the start position would otherwise wrap below zero. The
    // comparison is case-sensitive, so ".ONION" does not match ".onion".
    return str.size() >= suffix.size() && str.compare(str.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Common path of all the lookups. It returns true only with at least one address in vIP, which
// lets callers use element 0 without a further check. A limit of 0 means no limit, and vIP is
// emptied even when the lookup fails.
bool LookupIntern(const char* pszName, std::vector<CNetAddr>& vIP, unsigned int nMaxSolutions, bool fAllowLookup)
{
    vIP.clear();

    {
        CNetAddr addr;
        // Special names are tried before the resolver: a well-formed one carries its address in
        // its own text and needs no DNS query.
        if (addr.SetSpecial(std::string(pszName))) {
            vIP.push_back(addr);
            return true;
        }
    }

    struct addrinfo aiHint;
    memset(&aiHint, 0, sizeof(aiHint));
    // Without a socket type getaddrinfo may list the same address once per type. Asking for TCP
    // streams alone avoids such repeats, which would use up nMaxSolutions.
    aiHint.ai_socktype = SOCK_STREAM;
    aiHint.ai_protocol = IPPROTO_TCP;
    aiHint.ai_family = AF_UNSPEC;
    // AI_NUMERICHOST makes getaddrinfo accept only literal addresses, so no query leaves the
    // machine when lookup is not allowed. AI_ADDRCONFIG limits the answers to address families
    // configured on this host.
    aiHint.ai_flags = fAllowLookup ? AI_ADDRCONFIG : AI_NUMERICHOST;

    struct addrinfo* aiRes = nullptr;
    if (g_getaddrinfo(pszName, nullptr, &aiHint, &aiRes) != 0)
        return false;

    // The limit counts addresses stored, not entries visited, so entries of other families are
    // passed over without using it up.
    for (struct addrinfo* aiTrav = aiRes;
         aiTrav != nullptr && (nMaxSolutions == 0 || vIP.size() < nMaxSolutions);
         aiTrav = aiTrav->ai_next) {
        if (aiTrav->ai_family == AF_INET && aiTrav->ai_addr != nullptr) {
            struct sockaddr_in sin;
            memcpy(&sin, aiTrav->ai_addr, sizeof(sin));
            vIP.push_back(CNetAddr(sin.sin_addr));
        } else if (aiTrav->ai_family == AF_INET6 && aiTrav->ai_addr != nullptr) {
            struct sockaddr_in6 sin6;
            memcpy(&sin6, aiTrav->ai_addr, sizeof(sin6));
            vIP.push_back(CNetAddr(sin6.sin6_addr));
        }
    }

    if (aiRes)
        g_freeaddrinfo(aiRes);

    return !vIP.empty();
}

} // namespace

// Passing null for either argument restores the system function, and the previous pair is returned
// so that the caller can put it back. Change both together and not during a lookup, or a list
// could be freed by a function that did not allocate it.
std::pair<GetAddrInfoFn, FreeAddrInfoFn> SetAddrInfoFunctions(GetAddrInfoFn getFn, FreeAddrInfoFn freeFn)
{
    const std::pair<GetAddrInfoFn, FreeAddrInfoFn> prev(g_getaddrinfo, g_freeaddrinfo);
    g_getaddrinfo = getFn ? getFn : ::getaddrinfo;
    g_freeaddrinfo = freeFn ? freeFn : ::freeaddrinfo;
    return prev;
}

// Splits an optional port off the text and strips brackets. "[::1]:8080" gives host "::1" and port
// 8080, while "::1" has several colons and no brackets, so it stays whole. portOut is written only
// for a port from 1 to 65535; callers load their default into it first.
void SplitHostPort(std::string in, int& portOut, std::string& hostOut)
{
    const size_t colon = in.find_last_of(':');
    // A colon is the port separator only when it cannot be part of an IPv6
    // literal: it is the first character, or closes a bracketed host, or is
    // the only colon in the text.
    const bool fHaveColon = colon != in.npos;
    const bool fBracketed = fHaveColon && (in[0] == '[' && colon > 0 && in[colon - 1] == ']');
    const bool fMultiColon = fHaveColon && (in.find_last_of(':', colon - 1) != in.npos);
    if (fHaveColon && (colon == 0 || fBracketed || !fMultiColon)) {
        const std::string strPort = in.substr(colon + 1);
        char* endp = nullptr;
        const long n = strtol(strPort.c_str(), &endp, 10);
        // The suffix must be a number to its end, otherwise the colon stays in the host. An empty
        // suffix parses as 0, so "host:" gives "host" with the default port kept; "host:70000"
        // likewise loses its suffix but leaves portOut alone.
        if (endp != nullptr && *endp == 0 && n >= 0) {
            in = in.substr(0, colon);
            if (n > 0 && n < 0x10000)
                portOut = static_cast<int>(n);
        }
    }
    if (in.size() > 0 && in[0] == '[' && in[in.size() - 1] == ']')
        hostOut = in.substr(1, in.size() - 2);
    else
        hostOut = in;
}

// Takes a host without a port. A colon is not treated as a separator here, and one enclosing pair
// of brackets is removed because getaddrinfo expects a bare IPv6 literal.
bool LookupHost(const char* pszName, std::vector<CNetAddr>& vIP, unsigned int nMaxSolutions, bool fAllowLookup)
{
    std::string strHost(pszName);
    if (strHost.empty())
        return false;
    if (strHost.front() == '[' && strHost.back() == ']')
        strHost = strHost.substr(1, strHost.size() - 2);

    return LookupIntern(strHost.c_str(), vIP, nMaxSolutions, fAllowLookup);
}

// Looks up a host with an optional port and gives every address found the same port, either the
// one in the text or portDefault. vAddr is left untouched on failure and replaced entirely on
// success.
bool Lookup(const char* pszName, std::vector<CService>& vAddr, int portDefault, bool fAllowLookup, unsigned int nMaxSolutions)
{
    if (pszName[0] == 0)
        return false;
    int port = portDefault;
    std::string hostname;
    SplitHostPort(std::string(pszName), port, hostname);

    std::vector<CNetAddr> vIP;
    if (!LookupIntern(hostname.c_str(), vIP, nMaxSolutions, fAllowLookup))
        return false;
    vAddr.resize(vIP.size());
    for (size_t i = 0; i < vIP.size(); i++)
        vAddr[i] = CService(vIP[i], static_cast<unsigned short>(port));
    return true;
}

bool Lookup(const char* pszName, CService& addr, int portDefault, bool fAllowLookup)
{
    std::vector<CService> vService;
    if (!Lookup(pszName, vService, portDefault, fAllowLookup, 1))
        return false;
    // Element 0 exists here, because the lookup succeeds only when it found at least one address.
    addr = vService[0];
    return true;
}

bool LookupNumeric(const char* pszName, CService& addr, int portDefault)
{
    // With lookup off, only literal addresses and the special names are recognised, so this does
    // not wait for DNS.
    return Lookup(pszName, addr, portDefault, false);
}

enum Network ParseNetwork(std::string net)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have. Unknown names end up as NET_UNROUTABLE rather than as an
    // error.
    std::transform(net.begin(), net.end(), net.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (net == "ipv4")
        return NET_IPV4;
    if (net == "ipv6")
        return NET_IPV6;
    if (net == "tor")
        return NET_TOR;
    if (net == "i2p")
        return NET_I2P;
    return NET_UNROUTABLE;
}

// ---------------------------------------------------------------- proxies

bool SetProxy(enum Network net, CService addrProxy)
{
    // net is the index into proxyInfo, hence the range check. An invalid address is refused and
    // the earlier setting stays, so a proxy cannot be removed this way; ClearProxies does that.
    assert(net >= 0 && net < NET_MAX);
    if (!addrProxy.IsValid())
        return false;
    LOCK(cs_proxyInfos);
    proxyInfo[net] = addrProxy;
    return true;
}

bool GetProxy(enum Network net, proxyType& proxyInfoOut)
{
    assert(net >= 0 && net < NET_MAX);
    LOCK(cs_proxyInfos);
    if (!proxyInfo[net].IsValid())
        return false;
    // The copy is made under the lock, so the caller can go on using it while another thread
    // changes the setting. proxyInfoOut is untouched when no proxy is set.
    proxyInfoOut = proxyInfo[net];
    return true;
}

bool IsProxy(const CNetAddr& addr)
{
    LOCK(cs_proxyInfos);
    for (int i = 0; i < NET_MAX; i++) {
        // The cast picks the address-only comparison, so the port does not matter. The name proxy
        // is not part of this check.
        if (addr == static_cast<const CNetAddr&>(proxyInfo[i]))
            return true;
    }
    return false;
}

bool SetNameProxy(CService addrProxy)
{
    // As with SetProxy, an invalid address changes nothing. An invalid nameProxy is what
    // HaveNameProxy and GetNameProxy read as "not set".
    if (!addrProxy.IsValid())
        return false;
    LOCK(cs_proxyInfos);
    nameProxy = addrProxy;
    return true;
}

bool HaveNameProxy()
{
    LOCK(cs_proxyInfos);
    return nameProxy.IsValid();
}

bool GetNameProxy(CService& nameProxyOut)
{
    LOCK(cs_proxyInfos);
    if (!nameProxy.IsValid())
        return false;
    nameProxyOut = nameProxy;
    return true;
}

void ClearProxies()
{
    LOCK(cs_proxyInfos);
    for (int i = 0; i < NET_MAX; i++)
        proxyInfo[i] = proxyType();
    nameProxy = CService();
}

// ---------------------------------------------------------------- sockets

bool CloseSocket(SOCKET& hSocket)
{
    if (hSocket == INVALID_SOCKET)
        return false;
    const int ret = close(hSocket);
    // The handle is reset even if close reports an error. A second call then returns false at the
    // top instead of closing a descriptor number that may since have been given to another socket.
    hSocket = INVALID_SOCKET;
    return ret == 0;
}

bool SetSocketNonBlocking(SOCKET hSocket, bool fNonBlocking)
{
    // The current flags are read first so that only O_NONBLOCK changes and the other status flags
    // survive.
    const int fFlags = fcntl(hSocket, F_GETFL, 0);
    if (fFlags == -1)
        return false;
    const int fNewFlags = fNonBlocking ? (fFlags | O_NONBLOCK) : (fFlags & ~O_NONBLOCK);
    return fcntl(hSocket, F_SETFL, fNewFlags) != -1;
}

namespace {

typedef std::chrono::steady_clock SocketClock;

// Milliseconds left until the deadline, never negative (poll would take a
// negative value as "wait forever").
int MillisLeft(SocketClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SocketClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until hSocket is ready for the events or the deadline passes.
// Returns poll's result: > 0 ready, 0 time-out, < 0 failure (errno set).
// poll, unlike select, serves every descriptor number.
int WaitForSocket(SOCKET hSocket, short events, SocketClock::time_point deadline)
{
    while (true) {
        struct pollfd pfd;
        pfd.fd = hSocket;
        pfd.events = events;
        pfd.revents = 0;
        // The wait is recomputed from the fixed deadline on every pass, so repeated signals cannot
        // lengthen it. poll also returns a positive result for an error or hang-up; callers
        // discover that from the getsockopt, send or recv that follows.
        const int nRet = poll(&pfd, 1, MillisLeft(deadline));
        if (nRet < 0 && errno == EINTR)
            continue;
        return nRet;
    }
}

SocketClock::time_point DeadlineIn(int nMillis)
{
    // A negative time-out counts as 0, which gives a deadline that has already been reached: the
    // socket is polled once without waiting.
    return SocketClock::now() + std::chrono::milliseconds(std::max(nMillis, 0));
}

// Opens a TCP connection without using a proxy. hSocketRet stays INVALID_SOCKET until every step
// has succeeded, and each failure after socket() closes the descriptor before returning.
bool ConnectSocketDirectly(const CService& addrConnect, SOCKET& hSocketRet, int nTimeout)
{
    hSocketRet = INVALID_SOCKET;

    struct sockaddr_storage sockaddr;
    socklen_t len = sizeof(sockaddr);
    // GetSockAddr has no form for Tor and I2P addresses, so those are turned away here; they can
    // be reached only through a proxy. On success len becomes the size of the structure really
    // written, which connect needs.
    if (!addrConnect.GetSockAddr(reinterpret_cast<struct sockaddr*>(&sockaddr), &len)) {
        LogPrintf("Cannot connect to %s: unsupported network\n", addrConnect.ToString());
        return false;
    }

    SOCKET hSocket = socket(reinterpret_cast<struct sockaddr*>(&sockaddr)->sa_family, SOCK_STREAM, IPPROTO_TCP);
    if (hSocket == INVALID_SOCKET)
        return false;

    // A blocking connect would wait for as long as the system likes. In non-blocking mode it
    // returns at once and the wait below can keep to nTimeout.
    if (!SetSocketNonBlocking(hSocket, true)) {
        CloseSocket(hSocket);
        return false;
    }

    if (connect(hSocket, reinterpret_cast<struct sockaddr*>(&sockaddr), len) == -1) {
        const int nErr = errno;
        if (nErr == EINPROGRESS || nErr == EWOULDBLOCK || nErr == EAGAIN || nErr == EINVAL) {
            // The log texts below keep their established wording although
            // the wait is a poll.
            const int nRet = WaitForSocket(hSocket, POLLOUT, DeadlineIn(nTimeout));
            if (nRet == 0) {
                LogPrint("net", "connection to %s timeout\n", addrConnect.ToString());
                CloseSocket(hSocket);
                return false;
            }
            if (nRet < 0) {
                LogPrintf("select() for %s failed: %i\n", addrConnect.ToString(), errno);
                CloseSocket(hSocket);
                return false;
            }
            int nPendingErr = 0;
            socklen_t nErrLen = sizeof(nPendingErr);
            // A socket becomes writable when the connection attempt ends, whether it worked or
            // not. SO_ERROR tells the two apart: 0 means connected, anything else is the reason it
            // failed.
            if (getsockopt(hSocket, SOL_SOCKET, SO_ERROR, &nPendingErr, &nErrLen) == -1) {
                LogPrintf("getsockopt() for %s failed: %i\n", addrConnect.ToString(), errno);
                CloseSocket(hSocket);
                return false;
            }
            if (nPendingErr != 0) {
                LogPrintf("connect() to %s failed after select(): %s\n", addrConnect.ToString(), strerror(nPendingErr));
                CloseSocket(hSocket);
                return false;
            }
        } else {
            LogPrintf("connect() to %s failed: %i\n", addrConnect.ToString(), nErr);
            CloseSocket(hSocket);
            return false;
        }
    }

    // The caller gets a blocking socket back. The SOCKS5 helpers still do not block on it, because
    // they pass MSG_DONTWAIT on each call.
    if (!SetSocketNonBlocking(hSocket, false)) {
        CloseSocket(hSocket);
        return false;
    }

    hSocketRet = hSocket;
    return true;
}

// Sends all of the bytes before the deadline. Each send is non-blocking so
// that a proxy that stops reading cannot hold the thread.
bool SendAll(SOCKET hSocket, const unsigned char* pch, size_t nLen, SocketClock::time_point deadline)
{
    size_t nSent = 0;
    while (nSent < nLen) {
        // send may take only part of the data, so the loop continues from nSent. MSG_NOSIGNAL
        // turns a connection closed by the peer into an error return instead of a SIGPIPE that
        // could end the process.
        const ssize_t n = send(hSocket, pch + nSent, nLen - nSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            nSent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitForSocket(hSocket, POLLOUT, deadline) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Reads exactly nLen bytes before the deadline, however the peer splits
// them into segments. False on time-out, end of stream or error.
bool RecvExact(SOCKET hSocket, unsigned char* pch, size_t nLen, SocketClock::time_point deadline)
{
    size_t nRead = 0;
    while (nRead < nLen) {
        // Asking for no more than the bytes still missing matters: anything read beyond the reply
        // would be data of the tunnelled connection, lost to whoever uses the socket next. A
        // length of 0 succeeds without reading.
        const ssize_t n = recv(hSocket, pch + nRead, nLen - nRead, MSG_DONTWAIT);
        if (n > 0) {
            nRead += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return false; // the proxy closed the connection
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (WaitForSocket(hSocket, POLLIN, deadline) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Closes the socket and reports the failure through error().
bool Socks5Fail(SOCKET& hSocket, const char* pszMessage)
{
    // Takes the socket by reference so that the caller's handle is reset too. Callers of Socks5
    // therefore return straight away on failure without closing anything.
    CloseSocket(hSocket);
    return error(pszMessage);
}

const char* Socks5ReplyText(unsigned char nCode)
{
    switch (nCode) {
    case 0x01: return "Proxy error: general failure";
    case 0x02: return "Proxy error: connection not allowed";
    case 0x03: return "Proxy error: network unreachable";
    case 0x04: return "Proxy error: host unreachable";
    case 0x05: return "Proxy error: connection refused";
    case 0x06: return "Proxy error: TTL expired";
    case 0x07: return "Proxy error: protocol error";
    case 0x08: return "Proxy error: address type not supported";
    default: return "Proxy error: unknown";
    }
}

// Runs the client side of the exchange (see netbase.h) on a socket already
// connected to the proxy. The whole exchange waits at most nConnectTimeout
// milliseconds for the proxy. On failure hSocket is closed and reset.
bool Socks5(const std::string& strDest, int port, SOCKET& hSocket)
{
    LogPrintf("SOCKS5 connecting %s\n", strDest);
    // The request carries the name length in a single byte, so 255 is the longest name that can be
    // sent.
    if (strDest.size() > 255)
        return Socks5Fail(hSocket, "Hostname too long");

    // One deadline is fixed for all the steps. Time spent on the greeting is no longer available
    // for the request and the reply.
    const SocketClock::time_point deadline = DeadlineIn(nConnectTimeout);

    // Version 5, one method offered, and that method is 0x00, no authentication. The answer must
    // choose exactly this, so a proxy that insists on a login fails at the check below.
    const unsigned char pchGreeting[3] = {0x05, 0x01, 0x00};
    if (!SendAll(hSocket, pchGreeting, sizeof(pchGreeting), deadline))
        return Socks5Fail(hSocket, "Error sending to proxy");

    unsigned char pchMethod[2];
    if (!RecvExact(hSocket, pchMethod, sizeof(pchMethod), deadline))
        return Socks5Fail(hSocket, "Error reading proxy response");
    if (pchMethod[0] != 0x05 || pchMethod[1] != 0x00)
        return Socks5Fail(hSocket, "Proxy failed to initialize");

    std::vector<unsigned char> vRequest;
    vRequest.reserve(strDest.size() + 7);
    vRequest.push_back(0x05); // version
    vRequest.push_back(0x01); // CONNECT
    vRequest.push_back(0x00); // reserved
    // The destination is always sent as a name, even when it is a numeric address in text form.
    // That leaves resolving to the proxy and allows ".onion" names to pass through unchanged.
    vRequest.push_back(0x03); // address type: domain name
    vRequest.push_back(static_cast<unsigned char>(strDest.size()));
    for (char ch : strDest)
        vRequest.push_back(static_cast<unsigned char>(ch));
    // The port goes out high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90. With an
    // 11-character host the request is 11 + 7 = 18 bytes long.
    vRequest.push_back(static_cast<unsigned char>((port >> 8) & 0xFF));
    vRequest.push_back(static_cast<unsigned char>(port & 0xFF));
    if (!SendAll(hSocket, vRequest.data(), vRequest.size(), deadline))
        return Socks5Fail(hSocket, "Error sending to proxy");

    unsigned char pchRet[4];
    if (!RecvExact(hSocket, pchRet, sizeof(pchRet), deadline))
        return Socks5Fail(hSocket, "Error reading proxy response");
    if (pchRet[0] != 0x05)
        return Socks5Fail(hSocket, "Proxy failed to accept request");
    if (pchRet[1] != 0x00)
        return Socks5Fail(hSocket, Socks5ReplyText(pchRet[1]));
    if (pchRet[2] != 0x00)
        return Socks5Fail(hSocket, "Error: malformed proxy response");

    // The bound address: read to keep the stream in step, then discarded.
    unsigned char pchAddr[256];
    size_t nAddrLen = 0;
    switch (pchRet[3]) {
    case 0x01: nAddrLen = 4; break;
    case 0x04: nAddrLen = 16; break;
    case 0x03: {
        // A name in the reply has its own length byte in front. That byte cannot exceed 255, so
        // the name fits the 256-byte buffer.
        unsigned char nNameLen = 0;
        if (!RecvExact(hSocket, &nNameLen, 1, deadline))
            return Socks5Fail(hSocket, "Error reading from proxy");
        nAddrLen = nNameLen;
        break;
    }
    default:
        return Socks5Fail(hSocket, "Error: malformed proxy response");
    }
    // The address and the two port bytes must be consumed although they are not used; otherwise
    // they would look like the first bytes sent by the destination.
    if (!RecvExact(hSocket, pchAddr, nAddrLen, deadline))
        return Socks5Fail(hSocket, "Error reading from proxy");
    unsigned char pchPort[2];
    if (!RecvExact(hSocket, pchPort, sizeof(pchPort), deadline))
        return Socks5Fail(hSocket, "Error reading from proxy");

    LogPrintf("SOCKS5 connected %s\n", strDest);
    return true;
}

} // namespace

// Connects to a known address, through the proxy set for its network if there is one. The optional
// flag becomes true only when the proxy itself cannot be reached, not when the proxy answers but
// the exchange or the destination fails.
bool ConnectSocket(const CService& addrDest, SOCKET& hSocketRet, int nTimeout, bool* outProxyConnectionFailed)
{
    hSocketRet = INVALID_SOCKET;
    if (outProxyConnectionFailed)
        *outProxyConnectionFailed = false;

    proxyType proxy;
    if (!GetProxy(addrDest.GetNetwork(), proxy))
        return ConnectSocketDirectly(addrDest, hSocketRet, nTimeout);

    SOCKET hSocket = INVALID_SOCKET;
    if (!ConnectSocketDirectly(proxy, hSocket, nTimeout)) {
        if (outProxyConnectionFailed)
            *outProxyConnectionFailed = true;
        return false;
    }
    // ToStringIP gives Tor and I2P addresses back as their names, which is the form the proxy has
    // to receive.
    if (!Socks5(addrDest.ToStringIP(), addrDest.GetPort(), hSocket))
        return false;

    hSocketRet = hSocket;
    return true;
}

// Connects to a destination given as text. A host that yields a valid address goes through
// ConnectSocket; any other is handed unresolved to the name proxy, or fails if none is set.
bool ConnectSocketByName(CService& addr, SOCKET& hSocketRet, const char* pszDest, int portDefault, int nTimeout, bool* outProxyConnectionFailed)
{
    hSocketRet = INVALID_SOCKET;
    if (outProxyConnectionFailed)
        *outProxyConnectionFailed = false;

    std::string strDest;
    int port = portDefault;
    SplitHostPort(std::string(pszDest), port, strDest);

    CService nameProxyAddr;
    const bool fHaveNameProxy = GetNameProxy(nameProxyAddr);

    // Local DNS is used only if name lookup is on and no name proxy is set, so with a name proxy
    // host names are not given to the local resolver. Literal addresses and special names are
    // still recognised in either case.
    const CService addrResolved(CNetAddr(strDest, fNameLookup && !fHaveNameProxy), static_cast<unsigned short>(port));
    if (addrResolved.IsValid()) {
        addr = addrResolved;
        return ConnectSocket(addr, hSocketRet, nTimeout);
    }

    // The address behind the name is unknown on this path, so the caller gets one that fails
    // IsValid, even if the connection through the name proxy then succeeds.
    addr = CService("0.0.0.0:0");
    if (!fHaveNameProxy)
        return false;

    SOCKET hSocket = INVALID_SOCKET;
    if (!ConnectSocketDirectly(nameProxyAddr, hSocket, nTimeout)) {
        if (outProxyConnectionFailed)
            *outProxyConnectionFailed = true;
        return false;
    }
    if (!Socks5(strDest, port, hSocket))
        return false;

    hSocketRet = hSocket;
    return true;
}

// ---------------------------------------------------------------- CNetAddr

CNetAddr::CNetAddr()
{
    Init();
}

CNetAddr::CNetAddr(const struct in_addr& ipv4Addr)
{
    memcpy(ip, pchIPv4, 12);
    memcpy(ip + 12, &ipv4Addr, 4);
}

CNetAddr::CNetAddr(const struct in6_addr& ipv6Addr)
{
    memcpy(ip, &ipv6Addr, 16);
}

CNetAddr::CNetAddr(const char* pszIp, bool fAllowLookup)
{
    // Zeroing first means that a failed lookup leaves the all-zero address, which IsValid rejects.
    // That is how a caller notices failure, since a constructor returns nothing.
    Init();
    std::vector<CNetAddr> vIP;
    if (LookupHost(pszIp, vIP, 1, fAllowLookup))
        *this = vIP[0];
}

CNetAddr::CNetAddr(const std::string& strIp, bool fAllowLookup)
    : CNetAddr(strIp.c_str(), fAllowLookup)
{
}

void CNetAddr::Init()
{
    memset(ip, 0, sizeof(ip));
}

void CNetAddr::SetIP(const CNetAddr& ipIn)
{
    memcpy(ip, ipIn.ip, sizeof(ip));
}

// Sets the address from a Tor or I2P name. It returns false, with ip unchanged, for ordinary hosts
// as well as for names that do not decode. The numbers 6 and 11 are the lengths of the two
// suffixes, and the name must have something before them.
bool CNetAddr::SetSpecial(const std::string& strName)
{
    std::vector<unsigned char> vchAddr;
    if (strName.size() > 6 && EndsWith(strName, ".onion")) {
        if (!DecodeSpecialName(strName, 6, vchAddr))
            return false;
        memcpy(ip, pchOnionCat, sizeof(pchOnionCat));
        memcpy(ip + sizeof(pchOnionCat), vchAddr.data(), 10);
        return true;
    }
    if (strName.size() > 11 && EndsWith(strName, ".oc.b32.i2p")) {
        if (!DecodeSpecialName(strName, 11, vchAddr))
            return false;
        memcpy(ip, pchGarliCat, sizeof(pchGarliCat));
        memcpy(ip + sizeof(pchGarliCat), vchAddr.data(), 10);
        return true;
    }
    return false;
}

unsigned int CNetAddr::GetByte(int n) const
{
    return ip[15 - n];
}

bool CNetAddr::IsIPv4() const
{
    return memcmp(ip, pchIPv4, sizeof(pchIPv4)) == 0;
}

bool CNetAddr::IsIPv6() const
{
    // Defined by exclusion: whatever lacks the IPv4, Tor and I2P prefixes counts as IPv6,
    // including the all-zero address.
    return !IsIPv4() && !IsTor() && !IsI2P();
}

bool CNetAddr::IsTor() const
{
    return memcmp(ip, pchOnionCat, sizeof(pchOnionCat)) == 0;
}

bool CNetAddr::IsI2P() const
{
    return memcmp(ip, pchGarliCat, sizeof(pchGarliCat)) == 0;
}

bool CNetAddr::IsRFC1918() const
{
    return IsIPv4() && (GetByte(3) == 10 ||
                        (GetByte(3) == 192 && GetByte(2) == 168) ||
                        (GetByte(3) == 172 && (GetByte(2) >= 16 && GetByte(2) <= 31)));
}

bool CNetAddr::IsRFC3927() const
{
    return IsIPv4() && (GetByte(3) == 169 && GetByte(2) == 254);
}

bool CNetAddr::IsRFC3849() const
{
    return GetByte(15) == 0x20 && GetByte(14) == 0x01 && GetByte(13) == 0x0D && GetByte(12) == 0xB8;
}

bool CNetAddr::IsRFC3964() const
{
    return GetByte(15) == 0x20 && GetByte(14) == 0x02;
}

bool CNetAddr::IsRFC6052() const
{
    static const unsigned char pchRFC6052[] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    return memcmp(ip, pchRFC6052, sizeof(pchRFC6052)) == 0;
}

bool CNetAddr::IsRFC4380() const
{
    // Teredo, 2001:0::/32. All four bytes are compared because other 2001: blocks are ordinary
    // IPv6 or have tests of their own.
    return GetByte(15) == 0x20 && GetByte(14) == 0x01 && GetByte(13) == 0 && GetByte(12) == 0;
}

bool CNetAddr::IsRFC4862() const
{
    static const unsigned char pchRFC4862[] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};
    // Eight bytes are compared, so this matches link-local addresses in fe80::/64.
    return memcmp(ip, pchRFC4862, sizeof(pchRFC4862)) == 0;
}

bool CNetAddr::IsRFC4193() const
{
    // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match. Tor and I2P
    // addresses start with 0xFD and match as well.
    return (GetByte(15) & 0xFE) == 0xFC;
}

bool CNetAddr::IsRFC6145() const
{
    static const unsigned char pchRFC6145[] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
    return memcmp(ip, pchRFC6145, sizeof(pchRFC6145)) == 0;
}

bool CNetAddr::IsRFC4843() const
{
    // A /28 prefix: three whole bytes and the upper half of the fourth, so 0x10 to 0x1F all match.
    return GetByte(15) == 0x20 && GetByte(14) == 0x01 && GetByte(13) == 0x00 && (GetByte(12) & 0xF0) == 0x10;
}

bool CNetAddr::IsLocal() const
{
    // IPv4 loopback and "this network"
    if (IsIPv4() && (GetByte(3) == 127 || GetByte(3) == 0))
        return true;

    // IPv6 loopback (::1/128)
    static const unsigned char pchLocal[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return memcmp(ip, pchLocal, 16) == 0;
}

bool CNetAddr::IsMulticast() const
{
    // For IPv4 the first octet must be 224 to 239, whose upper half is 0xE. The second test cannot
    // match an IPv4 address, whose first stored byte is 0.
    return (IsIPv4() && (GetByte(3) & 0xF0) == 0xE0) || (GetByte(15) == 0xFF);
}

bool CNetAddr::IsValid() const
{
    // An IPv4 prefix shifted by three bytes: the result of reading an
    // address from a buffer at the wrong offset.
    static const unsigned char pchShifted[9] = {0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(ip, pchShifted, sizeof(pchShifted)) == 0)
        return false;

    // unspecified IPv6 address (::/128)
    static const unsigned char ipNone[16] = {};
    if (memcmp(ip, ipNone, 16) == 0)
        return false;

    // documentation IPv6 address
    if (IsRFC3849())
        return false;

    if (IsIPv4()) {
        // INADDR_NONE and INADDR_ANY
        const uint32_t ipv4 = (uint32_t(ip[12]) << 24) | (uint32_t(ip[13]) << 16) | (uint32_t(ip[14]) << 8) | ip[15];
        if (ipv4 == 0xFFFFFFFFu || ipv4 == 0)
            return false;
    }

    return true;
}

bool CNetAddr::IsRoutable() const
{
    // Routable means valid and outside the private, link-local, ORCHID and loopback ranges. The
    // Tor and I2P exception is needed because their prefixes lie inside the unique-local range
    // tested by IsRFC4193.
    return IsValid() &&
           !(IsRFC1918() || IsRFC3927() || IsRFC4862() ||
             (IsRFC4193() && !IsTor() && !IsI2P()) ||
             IsRFC4843() || IsLocal());
}

enum Network CNetAddr::GetNetwork() const
{
    if (!IsRoutable())
        return NET_UNROUTABLE;
    if (IsIPv4())
        return NET_IPV4;
    if (IsTor())
        return NET_TOR;
    if (IsI2P())
        return NET_I2P;
    return NET_IPV6;
}

std::string CNetAddr::ToStringIP() const
{
    if (IsTor())
        return EncodeBase32(&ip[6], 10) + ".onion";
    if (IsI2P())
        return EncodeBase32(&ip[6], 10) + ".oc.b32.i2p";

    CService serv(*this, 0);
    struct sockaddr_storage sockaddr;
    socklen_t socklen = sizeof(sockaddr);
    // NI_NUMERICHOST makes getnameinfo only format the address, without a reverse DNS query. The
    // hand-written formats below are used if it fails; the IPv6 one does not shorten runs of
    // zeros.
    if (serv.GetSockAddr(reinterpret_cast<struct sockaddr*>(&sockaddr), &socklen)) {
        char name[1025] = "";
        if (getnameinfo(reinterpret_cast<const struct sockaddr*>(&sockaddr), socklen, name, sizeof(name),
                        nullptr, 0, NI_NUMERICHOST) == 0)
            return std::string(name);
    }
    if (IsIPv4())
        return strprintf("%u.%u.%u.%u", GetByte(3), GetByte(2), GetByte(1), GetByte(0));
    return strprintf("%x:%x:%x:%x:%x:%x:%x:%x",
                     GetByte(15) << 8 | GetByte(14), GetByte(13) << 8 | GetByte(12),
                     GetByte(11) << 8 | GetByte(10), GetByte(9) << 8 | GetByte(8),
                     GetByte(7) << 8 | GetByte(6), GetByte(5) << 8 | GetByte(4),
                     GetByte(3) << 8 | GetByte(2), GetByte(1) << 8 | GetByte(0));
}

std::string CNetAddr::ToString() const
{
    return ToStringIP();
}

bool operator==(const CNetAddr& a, const CNetAddr& b)
{
    return memcmp(a.ip, b.ip, 16) == 0;
}

bool operator!=(const CNetAddr& a, const CNetAddr& b)
{
    return memcmp(a.ip, b.ip, 16) != 0;
}

bool operator<(const CNetAddr& a, const CNetAddr& b)
{
    // Orders by raw bytes from the front of the array, so addresses that share a prefix sort next
    // to each other.
    return memcmp(a.ip, b.ip, 16) < 0;
}

bool CNetAddr::GetInAddr(struct in_addr* pipv4Addr) const
{
    if (!IsIPv4())
        return false;
    memcpy(pipv4Addr, ip + 12, 4);
    return true;
}

bool CNetAddr::GetIn6Addr(struct in6_addr* pipv6Addr) const
{
    memcpy(pipv6Addr, ip, 16);
    return true;
}

// Returns a key that is equal for addresses in the same network block: a class byte followed by
// the leading nBits bits from nStartByte on. Tunnelled forms are reduced to the IPv4 /16 inside
// them, so 6to4 and Teredo addresses share a group with the matching plain IPv4 addresses.
std::vector<unsigned char> CNetAddr::GetGroup() const
{
    std::vector<unsigned char> vchRet;
    int nClass = NET_IPV6;
    int nStartByte = 0;
    int nBits = 16;

    if (!IsRoutable()) {
        // every unroutable address (local ones included) shares one group
        nClass = NET_UNROUTABLE;
        // With no bits to copy, the key is the class byte alone.
        nBits = 0;
    } else if (IsIPv4() || IsRFC6145() || IsRFC6052()) {
        // the embedded IPv4 /16
        nClass = NET_IPV4;
        nStartByte = 12;
    } else if (IsRFC3964()) {
        // 6to4: the IPv4 /16 that follows the 2002: prefix
        nClass = NET_IPV4;
        nStartByte = 2;
    } else if (IsRFC4380()) {
        // Teredo: the client's IPv4 address is stored inverted
        vchRet.push_back(NET_IPV4);
        vchRet.push_back(GetByte(3) ^ 0xFF);
        vchRet.push_back(GetByte(2) ^ 0xFF);
        return vchRet;
    } else if (IsTor()) {
        nClass = NET_TOR;
        nStartByte = 6;
        // Skips the 6 prefix bytes, which all addresses of this network share, and keeps 4 bits of
        // the name. That gives at most 16 groups.
        nBits = 4;
    } else if (IsI2P()) {
        nClass = NET_I2P;
        nStartByte = 6;
        nBits = 4;
    } else if (GetByte(15) == 0x20 && GetByte(14) == 0x11 && GetByte(13) == 0x04 && GetByte(12) == 0x70) {
        // this block is handed out in /36 units
        nBits = 36;
    } else {
        // other IPv6: /32
        nBits = 32;
    }

    vchRet.push_back(static_cast<unsigned char>(nClass));
    while (nBits >= 8) {
        vchRet.push_back(ip[nStartByte]);
        nStartByte++;
        nBits -= 8;
    }
    // Bits outside the prefix are set to 1 so that they cannot make two keys differ. With 4 bits
    // left the mask is (1 << 4) - 1 = 0x0F, and both 0xA3 and 0xA8 become 0xAF.
    if (nBits > 0)
        vchRet.push_back(ip[nStartByte] | ((1 << (8 - nBits)) - 1));

    return vchRet;
}

uint64_t CNetAddr::GetHash() const
{
    return Hash(&ip[0], &ip[16]).GetLow64();
}

// Ranks how well this address suits a given partner, from the pair of networks they are on. A null
// partner is allowed and is handled like an unroutable one; an unroutable address of our own ends
// the ranking at once.
int CNetAddr::GetReachabilityFrom(const CNetAddr* paddrPartner) const
{
    if (!IsRoutable())
        return REACH_UNREACHABLE;

    auto extNetwork = [](const CNetAddr* p) -> int {
        if (p == nullptr)
            return NET_UNKNOWN;
        // Teredo must be recognised before GetNetwork is asked, which would call it NET_IPV6.
        if (p->IsRFC4380())
            return NET_TEREDO;
        return p->GetNetwork();
    };
    const int ourNet = extNetwork(this);
    const int theirNet = extNetwork(paddrPartner);
    // These addresses count as IPv6 but wrap an IPv4 address, so they get the weak IPv6 rank where
    // native ones get the strong one.
    const bool fTunnel = IsRFC3964() || IsRFC6052() || IsRFC6145();

    switch (theirNet) {
    case NET_IPV4:
        switch (ourNet) {
        case NET_IPV4: return REACH_IPV4;
        default: return REACH_DEFAULT;
        }
    case NET_IPV6:
        switch (ourNet) {
        case NET_TEREDO: return REACH_TEREDO;
        case NET_IPV4: return REACH_IPV4;
        case NET_IPV6: return fTunnel ? REACH_IPV6_WEAK : REACH_IPV6_STRONG;
        default: return REACH_DEFAULT;
        }
    case NET_TOR:
        switch (ourNet) {
        case NET_IPV4: return REACH_IPV4; // Tor users can reach IPv4 through exit nodes
        case NET_TOR: return REACH_PRIVATE;
        default: return REACH_DEFAULT;
        }
    case NET_I2P:
        switch (ourNet) {
        case NET_I2P: return REACH_PRIVATE;
        default: return REACH_DEFAULT;
        }
    case NET_TEREDO:
        switch (ourNet) {
        case NET_TEREDO: return REACH_TEREDO;
        case NET_IPV6: return REACH_IPV6_WEAK;
        case NET_IPV4: return REACH_IPV4;
        default: return REACH_DEFAULT;
        }
    case NET_UNROUTABLE:
    case NET_UNKNOWN:
    default:
        switch (ourNet) {
        case NET_TEREDO: return REACH_TEREDO;
        case NET_IPV6: return REACH_IPV6_WEAK;
        case NET_IPV4: return REACH_IPV4;
        case NET_I2P: return REACH_PRIVATE; // assume the partner is on our private network
        case NET_TOR: return REACH_PRIVATE;
        default: return REACH_DEFAULT;
        }
    }
}

// ---------------------------------------------------------------- CService

CService::CService() : port(0)
{
}

CService::CService(const CNetAddr& cip, unsigned short portIn) : CNetAddr(cip), port(portIn)
{
}

CService::CService(const struct in_addr& ipv4Addr, unsigned short portIn) : CNetAddr(ipv4Addr), port(portIn)
{
}

CService::CService(const struct in6_addr& ipv6Addr, unsigned short portIn) : CNetAddr(ipv6Addr), port(portIn)
{
}

CService::CService(const struct sockaddr_in& addr)
    : CNetAddr(addr.sin_addr), port(ntohs(addr.sin_port))
{
}

CService::CService(const struct sockaddr_in6& addr)
    : CNetAddr(addr.sin6_addr), port(ntohs(addr.sin6_port))
{
}

CService::CService(const char* pszIpPort, bool fAllowLookup) : CService(pszIpPort, 0, fAllowLookup)
{
}

CService::CService(const char* pszIpPort, int portDefault, bool fAllowLookup) : port(0)
{
    // Parses into a temporary, so on failure this object stays at the zero address with port 0,
    // which IsValid rejects.
    CService ip;
    if (Lookup(pszIpPort, ip, portDefault, fAllowLookup))
        *this = ip;
}

CService::CService(const std::string& strIpPort, bool fAllowLookup) : CService(strIpPort.c_str(), 0, fAllowLookup)
{
}

CService::CService(const std::string& strIpPort, int portDefault, bool fAllowLookup)
    : CService(strIpPort.c_str(), portDefault, fAllowLookup)
{
}

void CService::Init()
{
    CNetAddr::Init();
    port = 0;
}

void CService::SetPort(unsigned short portIn)
{
    port = portIn;
}

unsigned short CService::GetPort() const
{
    return port;
}

// Reads the address and port from a socket address. The family decides how many bytes are copied,
// so paddr must point to a full structure of that family. Other families return false and leave
// the object unchanged.
bool CService::SetSockAddr(const struct sockaddr* paddr)
{
    switch (paddr->sa_family) {
    case AF_INET: {
        struct sockaddr_in sin;
        memcpy(&sin, paddr, sizeof(sin));
        *this = CService(sin);
        return true;
    }
    case AF_INET6: {
        struct sockaddr_in6 sin6;
        memcpy(&sin6, paddr, sizeof(sin6));
        *this = CService(sin6);
        return true;
    }
    default:
        return false;
    }
}

// addrlen works both ways: on entry the room at paddr, on success the size written. Too little
// room returns false before anything is written, and Tor and I2P addresses return false because no
// socket address can express them.
bool CService::GetSockAddr(struct sockaddr* paddr, socklen_t* addrlen) const
{
    if (IsIPv4()) {
        if (*addrlen < static_cast<socklen_t>(sizeof(struct sockaddr_in)))
            return false;
        *addrlen = sizeof(struct sockaddr_in);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        if (!GetInAddr(&sin.sin_addr))
            return false;
        sin.sin_family = AF_INET;
        // port is kept in host byte order and converted only here and in the constructors that
        // take a socket address.
        sin.sin_port = htons(port);
        memcpy(paddr, &sin, sizeof(sin));
        return true;
    }
    if (IsIPv6()) {
        if (*addrlen < static_cast<socklen_t>(sizeof(struct sockaddr_in6)))
            return false;
        *addrlen = sizeof(struct sockaddr_in6);
        struct sockaddr_in6 sin6;
        memset(&sin6, 0, sizeof(sin6));
        if (!GetIn6Addr(&sin6.sin6_addr))
            return false;
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        memcpy(paddr, &sin6, sizeof(sin6));
        return true;
    }
    return false;
}

std::vector<unsigned char> CService::GetKey() const
{
    // The key has 18 bytes: the address, then the port high byte first, so 8080 adds 0x1F and
    // 0x90. The byte order is the same on every machine.
    std::vector<unsigned char> vKey(ip, ip + 16);
    vKey.push_back(static_cast<unsigned char>(port / 0x100));
    vKey.push_back(static_cast<unsigned char>(port & 0xFF));
    return vKey;
}

std::string CService::ToStringPort() const
{
    return strprintf("%u", port);
}

std::string CService::ToStringIPPort() const
{
    if (IsIPv4() || IsTor() || IsI2P())
        return ToStringIP() + ":" + ToStringPort();
    // An IPv6 text contains colons itself; the brackets let SplitHostPort find the port again.
    return "[" + ToStringIP() + "]:" + ToStringPort();
}

std::string CService::ToString() const
{
    return ToStringIPPort();
}

bool operator==(const CService& a, const CService& b)
{
    return static_cast<const CNetAddr&>(a) == static_cast<const CNetAddr&>(b) && a.port == b.port;
}

bool operator!=(const CService& a, const CService& b)
{
    return !(a == b);
}

bool operator<(const CService& a, const CService& b)
{
    const CNetAddr& na = a;
    const CNetAddr& nb = b;
    // The port decides only between equal addresses, which keeps this order consistent with
    // operator==.
    return na < nb || (na == nb && a.port < b.port);
}

// ---------------------------------------------------------------------------
// Failed accepts

bool IsAcceptResourceError(int nErr)
{
    // These codes mean that the process or the system has run out of descriptors or memory, as
    // opposed to a fault of the one connection being accepted.
    return nErr == EMFILE || nErr == ENFILE || nErr == ENOBUFS || nErr == ENOMEM;
}

// Counts a failed accept and logs it if a line is due. The return value says whether resources ran
// out and does not depend on whether a line was written.
bool CAcceptFailures::Failed(int nErr)
{
    const int64_t nNow = GetTime();
    LOCK(cs);
    nPending++;
    nLastErr = nErr;
    // The first failure is logged at once, later ones once a minute has
    // passed since the last line (a clock set back starts the minute anew).
    if (nLastLog == 0 || nNow - nLastLog >= ACCEPT_LOG_SECONDS || nNow < nLastLog) {
        LogPrintf("socket error accept failed (%s connections): %s (%d); %d failed accept(s) since the last such "
                  "line, logged at most once per %d seconds\n",
                  strWhat, strerror(nLastErr), nLastErr, nPending, ACCEPT_LOG_SECONDS);
        nLastLog = nNow;
        // The logged count includes the current failure. The first line reports 1; if three more
        // failures then pass in silence, the next line reports 4.
        nPending = 0;
    }
    return IsAcceptResourceError(nErr);
}

int64_t CAcceptFailures::Pending()
{
    LOCK(cs);
    // Failures counted since the last log line, so it reads 0 right after one was written.
    return nPending;
}
