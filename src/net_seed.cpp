// net_seed.cpp - port mapping on the Internet gateway (UPnP) and seeding
// the address manager from DNS; declared in net.h.

#include "net.h"

#include "addrman.h"
#include "chainparams.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <boost/thread/thread.hpp>

#include <cstring>
#include <memory>

namespace {

// How long gateway discovery listens for answers, milliseconds.
const int UPNP_DISCOVER_MILLIS = 2000;
// How often the mapping is renewed, milliseconds.
const int64 UPNP_RENEW_MILLIS = 20 * 60 * 1000;
// Result of UPNP_GetValidIGD for a connected Internet gateway.
const int UPNP_CONNECTED_IGD = 1;

// The gateway through the UPnP client library: discovery picks the device
// and keeps its URLs and service data for the later calls; everything the
// library allocated is freed with the object.
class CMiniUPnPGateway : public CUPnPGateway
{
public:
    CMiniUPnPGateway()
    {
        memset(&urls, 0, sizeof(urls));
        memset(&data, 0, sizeof(data));
    }

    ~CMiniUPnPGateway() override
    {
        if (devlist != nullptr)
            freeUPNPDevlist(devlist);
        if (fUrls)
            FreeUPNPUrls(&urls);
    }

    CMiniUPnPGateway(const CMiniUPnPGateway&) = delete;
    CMiniUPnPGateway& operator=(const CMiniUPnPGateway&) = delete;

    int FindGateway(std::string& strLanAddr) override
    {
        int nError = 0;
        // No multicast interface, no discovery daemon, any source port, IPv4,
        // the usual multicast TTL of 2.
        devlist = upnpDiscover(UPNP_DISCOVER_MILLIS, nullptr, nullptr, 0, 0, 2, &nError);
        char lanaddr[64] = {};
        const int nResult = UPNP_GetValidIGD(devlist, &urls, &data, lanaddr, sizeof(lanaddr));
        // The URLs are filled for every result but "nothing found".
        fUrls = nResult != 0;
        strLanAddr = lanaddr;
        return nResult;
    }

    int GetExternalIPAddress(std::string& strExternalIP) override
    {
        char externalIPAddress[40] = {};
        const int nResult = UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, externalIPAddress);
        strExternalIP = externalIPAddress;
        return nResult;
    }

    int AddPortMapping(const std::string& strPort, const std::string& strLanAddr,
                       const std::string& strDescription) override
    {
        return UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, strPort.c_str(), strPort.c_str(),
                                   strLanAddr.c_str(), strDescription.c_str(), "TCP", nullptr, "0");
    }

    int DeletePortMapping(const std::string& strPort) override
    {
        return UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, strPort.c_str(), "TCP", nullptr);
    }

    std::string ErrorText(int nCode) override
    {
        const char* psz = strupnperror(nCode);
        return psz != nullptr ? psz : "";
    }

private:
    struct UPNPDev* devlist = nullptr;
    struct UPNPUrls urls;
    struct IGDdatas data;
    bool fUrls = false;
};

std::unique_ptr<CUPnPGateway> MakeMiniUPnPGateway()
{
    return std::unique_ptr<CUPnPGateway>(new CMiniUPnPGateway());
}

std::atomic<UPnPGatewayFactory> pfnUPnPGateway{&MakeMiniUPnPGateway};

// The mapping thread; only MapPort, called by start-up and shutdown in the
// main thread, touches it.
std::unique_ptr<boost::thread> upnpThread;

} // namespace

UPnPGatewayFactory SetUPnPGatewayFactory(UPnPGatewayFactory factory)
{
    return pfnUPnPGateway.exchange(factory ? factory : &MakeMiniUPnPGateway);
}

void ThreadMapPort()
{
    const std::string strPort = strprintf("%u", GetListenPort());
    const std::unique_ptr<CUPnPGateway> gateway = pfnUPnPGateway.load()();

    std::string strLanAddr;
    if (gateway->FindGateway(strLanAddr) != UPNP_CONNECTED_IGD) {
        LogPrintf("No valid UPnP IGDs found\n");
        return;
    }

    if (fDiscover) {
        std::string strExternalIP;
        const int nResult = gateway->GetExternalIPAddress(strExternalIP);
        if (nResult != 0) {
            LogPrintf("UPnP: GetExternalIPAddress() returned %d\n", nResult);
        } else if (!strExternalIP.empty()) {
            LogPrintf("UPnP: ExternalIPAddress = %s\n", strExternalIP);
            AddLocal(CNetAddr(strExternalIP), LOCAL_UPNP);
        } else {
            LogPrintf("UPnP: GetExternalIPAddress failed.\n");
        }
    }

    const std::string strDescription = "Kovrel " + FormatFullVersion();
    try {
        while (true) {
            const int nResult = gateway->AddPortMapping(strPort, strLanAddr, strDescription);
            if (nResult != 0)
                LogPrintf("AddPortMapping(%s, %s, %s) failed with code %d (%s)\n", strPort, strPort, strLanAddr,
                          nResult, gateway->ErrorText(nResult));
            else
                LogPrintf("UPnP Port Mapping successful.\n");
            NetSleep(UPNP_RENEW_MILLIS);
        }
    } catch (const boost::thread_interrupted&) {
        const int nResult = gateway->DeletePortMapping(strPort);
        LogPrintf("UPNP_DeletePortMapping() returned : %d\n", nResult);
        throw;
    }
}

void MapPort(bool fUseUPnP)
{
    if (upnpThread) {
        upnpThread->interrupt();
        upnpThread->join();
        upnpThread.reset();
    }
    if (fUseUPnP)
        upnpThread.reset(new boost::thread([] { TraceThread("upnp", &ThreadMapPort); }));
}

void ThreadDNSAddressSeed()
{
    DNSAddressSeed(Params().DNSSeeds());
}

void DNSAddressSeed(const std::vector<CDNSSeedData>& vSeeds)
{
    // With addresses already known, seeding is only a fallback: give the
    // outbound threads time to connect first.
    if (addrman.size() > 0 && !GetBoolArg("-forcednsseed", false)) {
        NetSleep(11 * 1000);
        LOCK(cs_vNodes);
        if (vNodes.size() >= 2) {
            LogPrintf("P2P peers available. Skipped DNS seeding.\n");
            return;
        }
    }

    LogPrintf("Loading addresses from DNS seeds (could take a while)\n");
    int nFound = 0;
    const int64 nOneDay = 24 * 3600;
    for (const CDNSSeedData& seed : vSeeds) {
        // Behind a name proxy names are not resolved here: the proxy
        // connects to the seed itself, which answers with addresses.
        if (HaveNameProxy()) {
            AddOneShot(seed.host);
            continue;
        }
        std::vector<CNetAddr> vIPs;
        std::vector<CAddress> vAdd;
        if (LookupHost(seed.host.c_str(), vIPs)) {
            for (const CNetAddr& ip : vIPs) {
                CAddress addr(CService(ip, Params().GetDefaultPort()), NODE_NETWORK);
                // Seen 3 to 7 days ago: old enough to be tried after
                // addresses learnt from peers.
                addr.nTime = static_cast<uint32_t>(GetTime() - 3 * nOneDay - GetRand(4 * nOneDay));
                vAdd.push_back(addr);
                nFound++;
            }
        }
        addrman.Add(vAdd, CNetAddr(seed.name, true));
    }
    LogPrintf("%d addresses found from DNS seeds\n", nFound);
}
