// net_local.cpp - our own addresses with their scores, the reachable and
// limited networks, and the discovery of interface addresses; declared in
// net.h.

#include "net.h"

#include "chainparams.h"
#include "timedata.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

// Keeps a score for each of our own addresses and uses the scores to choose which one to tell a
// peer. Discover() and other callers feed AddLocal(), which filters candidates and stores them in
// mapLocalHost; SeenLocal() raises the score of an entry already there. GetLocal() picks the best
// entry for a given peer, GetLocalAddress() wraps it with services and time, and AdvertizeLocal()
// may swap in the address the peer reported before pushing it. The functions here take
// cs_mapLocalHost for the map and for both per-network flag arrays.
bool fDiscover = true;
CCriticalSection cs_mapLocalHost;
// Keyed by CNetAddr, so the port is not part of the key: one IP has one entry, and lookups with a
// CService ignore its port.
std::map<CNetAddr, LocalServiceInfo> mapLocalHost;
bool vfReachable[NET_MAX] = {};
bool vfLimited[NET_MAX] = {};

namespace {

std::atomic<GetIfAddrsFn> pfnGetIfAddrs{&getifaddrs};
std::atomic<FreeIfAddrsFn> pfnFreeIfAddrs{&freeifaddrs};

} // namespace

// A null argument selects the system function again, and the returned pair can be passed back to
// undo the change. The pointers are swapped one after the other, so call this while no Discover()
// runs, or a list could reach the wrong free function.
std::pair<GetIfAddrsFn, FreeIfAddrsFn> SetIfAddrsFunctions(GetIfAddrsFn getFn, FreeIfAddrsFn freeFn)
{
    const std::pair<GetIfAddrsFn, FreeIfAddrsFn> prev(pfnGetIfAddrs, pfnFreeIfAddrs);
    pfnGetIfAddrs = getFn ? getFn : &getifaddrs;
    pfnFreeIfAddrs = freeFn ? freeFn : &freeifaddrs;
    return prev;
}

unsigned short GetListenPort()
{
    return static_cast<unsigned short>(GetArg("-port", Params().GetDefaultPort()));
}

bool AddLocal(const CService& addr, int nScore)
{
    if (!addr.IsRoutable())
        return false;
    // With discovery off, scores below LOCAL_MANUAL are refused, which shuts out guessed addresses
    // but keeps configured ones.
    if (!fDiscover && nScore < LOCAL_MANUAL)
        return false;
    if (IsLimited(addr))
        return false;

    LogPrintf("AddLocal(%s,%i)\n", addr.ToString(), nScore);

    {
        LOCK(cs_mapLocalHost);
        const bool fAlready = mapLocalHost.count(addr) > 0;
        LocalServiceInfo& info = mapLocalHost[addr];
        // A repeat with an equal or higher score counts as confirmation and adds one. With 4
        // stored, adding 4 gives 5; adding 4 again changes nothing, as 4 < 5, and the old port
        // stays too.
        if (!fAlready || nScore >= info.nScore) {
            info.nScore = nScore + (fAlready ? 1 : 0);
            info.nPort = addr.GetPort();
        }
        // SetReachable() locks cs_mapLocalHost again, so the lock must be recursive.
        SetReachable(addr.GetNetwork());
    }
    // True means the address passed the filters, even if an existing entry kept its score and
    // port.
    return true;
}

bool AddLocal(const CNetAddr& addr, int nScore)
{
    return AddLocal(CService(addr, GetListenPort()), nScore);
}

bool SeenLocal(const CService& addr)
{
    LOCK(cs_mapLocalHost);
    std::map<CNetAddr, LocalServiceInfo>::iterator it = mapLocalHost.find(addr);
    if (it == mapLocalHost.end())
        return false;
    it->second.nScore++;
    return true;
}

bool IsLocal(const CService& addr)
{
    LOCK(cs_mapLocalHost);
    return mapLocalHost.count(addr) > 0;
}

int GetnScore(const CService& addr)
{
    LOCK(cs_mapLocalHost);
    std::map<CNetAddr, LocalServiceInfo>::const_iterator it = mapLocalHost.find(addr);
    return it == mapLocalHost.end() ? LOCAL_NONE : it->second.nScore;
}

bool GetLocal(CService& addr, const CNetAddr* paddrPeer)
{
    if (fNoListen)
        return false;

    // Starting at -1 lets an entry with reachability 0 and score 0 still win; with an empty map
    // the result is false and addr is untouched.
    int nBestScore = -1;
    int nBestReachability = -1;
    {
        LOCK(cs_mapLocalHost);
        for (const std::pair<const CNetAddr, LocalServiceInfo>& item : mapLocalHost) {
            const int nScore = item.second.nScore;
            const int nReachability = item.first.GetReachabilityFrom(paddrPeer);
            // Reachability from the peer decides first and score only breaks ties: reachability 3
            // with score 1 beats reachability 2 with score 9. On a full tie the earlier map entry
            // stays.
            if (nReachability > nBestReachability || (nReachability == nBestReachability && nScore > nBestScore)) {
                addr = CService(item.first, item.second.nPort);
                nBestReachability = nReachability;
                nBestScore = nScore;
            }
        }
    }
    return nBestScore >= 0;
}

CAddress GetLocalAddress(const CNetAddr* paddrPeer)
{
    CAddress ret(CService("0.0.0.0", GetListenPort()), 0);
    CService addr;
    if (GetLocal(addr, paddrPeer))
        ret = CAddress(addr);
    // Set after the possible replacement of ret, which would otherwise overwrite both fields.
    ret.nServices = nLocalServices;
    ret.nTime = static_cast<uint32_t>(GetAdjustedTime());
    return ret;
}

bool IsPeerAddrLocalGood(CNode* pnode)
{
    return fDiscover && pnode->addr.IsRoutable() && pnode->addrLocal.IsRoutable() &&
           !IsLimited(pnode->addrLocal.GetNetwork());
}

void AdvertizeLocal(CNode* pnode)
{
    if (fNoListen || !pnode->fSuccessfullyConnected)
        return;

    CAddress addrLocal = GetLocalAddress(&pnode->addr);
    // How the peer sees us may be what others can reach; a well-confirmed
    // address of our own is replaced less often.
    if (IsPeerAddrLocalGood(pnode)) {
        // An unroutable address of ours is always replaced. Otherwise the chance is 1 in 8 when
        // our score is above LOCAL_MANUAL, and 1 in 2 when it is not.
        if (!addrLocal.IsRoutable() || GetRand(GetnScore(addrLocal) > LOCAL_MANUAL ? 8 : 2) == 0)
            addrLocal.SetIP(pnode->addrLocal);
    }
    if (addrLocal.IsRoutable() && addrLocal.IsValid())
        pnode->PushAddress(addrLocal);
}

void SetLimited(enum Network net, bool fLimited)
{
    // Requests for NET_UNROUTABLE are ignored, so its flag can't be changed through here.
    if (net == NET_UNROUTABLE)
        return;
    LOCK(cs_mapLocalHost);
    vfLimited[net] = fLimited;
}

bool IsLimited(enum Network net)
{
    LOCK(cs_mapLocalHost);
    return vfLimited[net];
}

bool IsLimited(const CNetAddr& addr)
{
    return IsLimited(addr.GetNetwork());
}

// Clearing IPv6 leaves the IPv4 flag as it was; only setting it carries over. net indexes the
// array directly and must be below NET_MAX.
void SetReachable(enum Network net, bool fFlag)
{
    LOCK(cs_mapLocalHost);
    vfReachable[net] = fFlag;
    // A node with IPv6 is taken to reach IPv4 too.
    if (net == NET_IPV6 && fFlag)
        vfReachable[NET_IPV4] = true;
}

bool IsReachable(const CNetAddr& addr)
{
    LOCK(cs_mapLocalHost);
    const enum Network net = addr.GetNetwork();
    return vfReachable[net] && !vfLimited[net];
}

void Discover()
{
    if (!fDiscover)
        return;

    struct ifaddrs* myaddrs = nullptr;
    // On failure there is no list to free, so returning here leaks nothing.
    if (pfnGetIfAddrs.load()(&myaddrs) != 0)
        return;
    for (struct ifaddrs* ifa = myaddrs; ifa != nullptr; ifa = ifa->ifa_next) {
        // getifaddrs can list interfaces without an address, so the null test must come before
        // sa_family is read.
        if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0)
            continue;
        if (strcmp(ifa->ifa_name, "lo") == 0 || strcmp(ifa->ifa_name, "lo0") == 0)
            continue;
        // The family tells which sockaddr type the pointer really refers to; other families are
        // skipped.
        if (ifa->ifa_addr->sa_family == AF_INET) {
            const struct sockaddr_in* s4 = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
            const CNetAddr addr(s4->sin_addr);
            if (AddLocal(addr, LOCAL_IF))
                LogPrintf("IPv4 %s: %s\n", ifa->ifa_name, addr.ToString());
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const struct sockaddr_in6* s6 = reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr);
            const CNetAddr addr(s6->sin6_addr);
            if (AddLocal(addr, LOCAL_IF))
                LogPrintf("IPv6 %s: %s\n", ifa->ifa_name, addr.ToString());
        }
    }
    // The list is released once, as a whole, after the loop; the addresses were copied into
    // CNetAddr objects.
    pfnFreeIfAddrs.load()(myaddrs);
}
