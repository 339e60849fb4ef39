// Port mapping through a fake gateway (start, the external address, the
// renewal, the failures and the removal at stop; no gateway at all) and the
// DNS seed pass through an injected seed list and a fake resolver.

#include "test_state.h"

#include "net.h"

#include "addrman.h"
#include "chainparams.h"
#include "util.h"

#include "fake_resolver.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// What the fake gateway was asked, and what it answers.
struct GatewayScript {
    // Result code of FindGateway. The tests use 1 as the usable gateway; with 0, 2 or 3 the
    // mapping thread is expected to give up right after "find".
    int nFind = 1;
    std::string strLanAddr = "192.168.1.20";
    int nExternal = 0;
    std::string strExternalIP = "203.0.113.7";
    int nAdd = 0;
    int nDelete = 0;

    // Guards vCalls, which the mapping thread appends to while the test thread reads it. The tests
    // clear vCalls directly, so that must happen only while no mapping thread is running.
    std::mutex mutex;
    std::vector<std::string> vCalls;
    // Atomic because WaitFor polls the counters from the test thread while the mapping thread
    // raises them.
    std::atomic<int> nMappings{0};
    std::atomic<int> nDestroyed{0};

    void Record(const std::string& str)
    {
        std::lock_guard<std::mutex> lock(mutex);
        vCalls.push_back(str);
    }
    // Returns a copy, so the caller can index and iterate without holding the mutex.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vCalls;
    }
};
// The factory function takes no arguments, so each fake gateway reaches the current test's script
// through this pointer. It must stay set for as long as a gateway exists, since even the
// destructor dereferences it.
GatewayScript* pScript = nullptr;

class CFakeGateway : public CUPnPGateway
{
public:
    ~CFakeGateway() override { pScript->nDestroyed++; }
    int FindGateway(std::string& strLanAddr) override
    {
        pScript->Record("find");
        strLanAddr = pScript->strLanAddr;
        return pScript->nFind;
    }
    int GetExternalIPAddress(std::string& strExternalIP) override
    {
        pScript->Record("external");
        strExternalIP = pScript->strExternalIP;
        return pScript->nExternal;
    }
    int AddPortMapping(const std::string& strPort, const std::string& strLanAddr,
                       const std::string& strDescription) override
    {
        pScript->Record("add " + strPort + " " + strLanAddr + " " + strDescription);
        // Counts attempts, not successes: it rises even when nAdd is an error code, and the
        // failure test waits on that. The call is recorded first, so a test that sees the count
        // reach 3 will also find three "add" entries in vCalls.
        pScript->nMappings++;
        return pScript->nAdd;
    }
    int DeletePortMapping(const std::string& strPort) override
    {
        pScript->Record("delete " + strPort);
        return pScript->nDelete;
    }
    std::string ErrorText(int nCode) override { return strprintf("error text %d", nCode); }
};

std::unique_ptr<CUPnPGateway> MakeFakeGateway()
{
    return std::unique_ptr<CUPnPGateway>(new CFakeGateway());
}

// A short pause that is still an interruption point, so that renewals come
// quickly.
std::vector<int64> vSleeps;
// Guards vSleeps, because QuickSleep also runs on the mapping thread.
std::mutex csSleeps;
void QuickSleep(int64 nMilliseconds)
{
    {
        std::lock_guard<std::mutex> lock(csSleeps);
        // The requested time is stored before the pause, so tests can check the real interval,
        // such as 20 minutes, although only 2 ms pass.
        vSleeps.push_back(nMilliseconds);
    }
    // boost's sleep throws thread_interrupted when the thread is interrupted, which lets
    // MapPort(false) break into the renewal wait. A plain sleep would not give it that chance.
    boost::this_thread::sleep(boost::posix_time::milliseconds(2));
}

// Polls pred up to 2000 times with 2 ms pauses, so it gives up after roughly four seconds or more.
// The last call covers a condition that came true during the final pause.
bool WaitFor(const std::function<bool()>& pred)
{
    for (int i = 0; i < 2000; i++) {
        if (pred())
            return true;
        MilliSleep(2);
    }
    return pred();
}

class PortMappingTest : public ::testing::Test
{
protected:
    GatewayScript script;
    std::unique_ptr<testutil::CStateGuard> state;

    void SetUp() override
    {
        state.reset(new testutil::CStateGuard);
        mapArgs["-port"] = "15999";
        testutil::ResetNetState();
        pScript = &script;
        vSleeps.clear();
        SetUPnPGatewayFactory(&MakeFakeGateway);
        SetNetSleepFunction(&QuickSleep);
    }
    void TearDown() override
    {
        // The thread has to be gone before pScript is cleared, because its gateway still uses the
        // script to record the delete and its own destruction. This also covers a test that left
        // early on a failed ASSERT with the thread running.
        MapPort(false);
        SetUPnPGatewayFactory(nullptr);
        SetNetSleepFunction(nullptr);
        pScript = nullptr;
        testutil::ResetNetState();
        state.reset();
    }
};

} // namespace

TEST_F(PortMappingTest, MapsRenewsAndRemovesOnStop)
{
    testutil::CLogCapture capture;
    MapPort(true);
    // Three mappings are the first one plus two renewals, so the thread has been through its sleep
    // at least twice.
    ASSERT_TRUE(WaitFor([&] { return script.nMappings >= 3; }));
    MapPort(false);
    const std::string log = capture.Finish();

    const std::vector<std::string> vCalls = script.Calls();
    const std::string strAdd = "add 15999 192.168.1.20 Kovrel " + FormatFullVersion();
    ASSERT_GE(vCalls.size(), 5u);
    EXPECT_EQ(vCalls[0], "find");
    EXPECT_EQ(vCalls[1], "external");
    // Everything between the first two calls and the last must be the same mapping request. With
    // six calls, i runs from 2 to 4 and index 5 is left for the delete.
    for (size_t i = 2; i + 1 < vCalls.size(); i++)
        EXPECT_EQ(vCalls[i], strAdd);
    EXPECT_EQ(vCalls.back(), "delete 15999");
    EXPECT_EQ(script.nDestroyed, 1);
    {
        std::lock_guard<std::mutex> lock(csSleeps);
        // The first requested pause, 1,200,000 ms, is the renewal interval of 20 minutes.
        EXPECT_EQ(vSleeps.front(), 20 * 60 * 1000);
    }

    // The gateway's external address is ours, with the listening port.
    {
        LOCK(cs_mapLocalHost);
        ASSERT_EQ(mapLocalHost.count(CNetAddr("203.0.113.7")), 1u);
        EXPECT_EQ(mapLocalHost[CNetAddr("203.0.113.7")].nScore, LOCAL_UPNP);
        EXPECT_EQ(mapLocalHost[CNetAddr("203.0.113.7")].nPort, 15999);
    }
    for (const char* line : {"upnp thread start\n", "UPnP: ExternalIPAddress = 203.0.113.7\n",
                             "UPnP Port Mapping successful.\n", "UPNP_DeletePortMapping() returned : 0\n",
                             "upnp thread interrupt\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

TEST_F(PortMappingTest, RestartEndsTheRunningThreadFirst)
{
    MapPort(true);
    ASSERT_TRUE(WaitFor([&] { return script.nMappings >= 1; }));
    // Starting again while a thread runs must end that thread, including its delete and the
    // release of its gateway, before the new one takes over.
    MapPort(true);
    ASSERT_TRUE(WaitFor([&] { return script.nDestroyed == 1 && script.nMappings >= 2; }));
    MapPort(false);
    EXPECT_EQ(script.nDestroyed, 2);
    int nDeletes = 0;
    // rfind with position 0 matches only at the start of the string, and the bool adds 0 or 1. One
    // delete comes from the restart and one from the final stop.
    for (const std::string& call : script.Calls())
        nDeletes += call.rfind("delete", 0) == 0;
    EXPECT_EQ(nDeletes, 2);
}

TEST_F(PortMappingTest, NoGatewayEndsTheThread)
{
    for (int nFind : {0, 2, 3}) {
        SCOPED_TRACE(nFind);
        script.nFind = nFind;
        // No lock is needed here: the previous round's MapPort(false) returned only after its
        // thread had ended.
        script.vCalls.clear();
        script.nDestroyed = 0;
        testutil::CLogCapture capture;
        MapPort(true);
        // Waiting for the gateway's destruction lets the thread finish by itself. That is why the
        // log should end in "upnp thread exit" and not in the "interrupt" line of a stopped
        // thread.
        ASSERT_TRUE(WaitFor([&] { return script.nDestroyed == 1; }));
        MapPort(false);
        const std::string log = capture.Finish();
        EXPECT_EQ(script.Calls(), std::vector<std::string>({"find"}));
        EXPECT_NE(log.find("No valid UPnP IGDs found\nupnp thread exit\n"), std::string::npos) << log;
    }
}

TEST_F(PortMappingTest, FailuresAreLoggedAndTheMappingStillTried)
{
    // One row per failure: the external address call returns an error, it succeeds but gives an
    // empty address, or the mapping itself is refused with 718. In each row an AddPortMapping
    // attempt must still follow.
    struct Case {
        int nExternal;
        const char* pszExternalIP;
        int nAdd;
        const char* pszExpected;
    } cases[] = {
        {501, "", 0, "UPnP: GetExternalIPAddress() returned 501\n"},
        {0, "", 0, "UPnP: GetExternalIPAddress failed.\n"},
        {0, "203.0.113.7", 718, "AddPortMapping(15999, 15999, 192.168.1.20) failed with code 718 (error text 718)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszExpected);
        script.nExternal = c.nExternal;
        script.strExternalIP = c.pszExternalIP;
        script.nAdd = c.nAdd;
        script.nMappings = 0;
        testutil::CLogCapture capture;
        MapPort(true);
        ASSERT_TRUE(WaitFor([&] { return script.nMappings >= 1; }));
        MapPort(false);
        const std::string log = capture.Finish();
        EXPECT_NE(log.find(c.pszExpected), std::string::npos) << log;
    }
    // Without discovery the external address is not asked for.
    fDiscover = false;
    script.vCalls.clear();
    script.nMappings = 0;
    MapPort(true);
    ASSERT_TRUE(WaitFor([&] { return script.nMappings >= 1; }));
    MapPort(false);
    // Index 0 is "find", so an "add" at index 1 shows that "external" was left out.
    EXPECT_EQ(script.Calls()[1].rfind("add ", 0), 0u);
}

// ---- DNS seeds --------------------------------------------------------------------

namespace {

class DNSSeedTest : public ::testing::Test
{
protected:
    std::unique_ptr<testutil::CStateGuard> state;

    void SetUp() override
    {
        state.reset(new testutil::CStateGuard);
        // A fixed clock lets the tests compare address timestamps with exact bounds.
        SetMockTime(1700000000);
        testutil::ResetNetState();
        addrman.Clear();
        testutil::FakeNames().Clear();
        vSleeps.clear();
        SetAddrInfoFunctions(&testutil::FakeGetAddrInfo, &testutil::FakeFreeAddrInfo);
        SetNetSleepFunction(&QuickSleep);
    }
    void TearDown() override
    {
        SetAddrInfoFunctions(nullptr, nullptr);
        SetNetSleepFunction(nullptr);
        ClearProxies();
        addrman.Clear();
        {
            LOCK(cs_vOneShots);
            vOneShots.clear();
        }
        testutil::ResetNetState();
        SetMockTime(0);
        state.reset();
    }

    // Every address the manager holds (it hands them out at random).
    static std::map<std::string, CAddress> Known()
    {
        std::map<std::string, CAddress> known;
        // Select may return the same address repeatedly, so draws go on until the map holds as
        // many distinct keys as the manager has entries. The cap of 500 keeps the loop finite if
        // some entry never turns up.
        for (int i = 0; i < 500 && static_cast<int>(known.size()) < addrman.size(); i++) {
            const CAddress addr = addrman.Select();
            known[addr.ToString()] = addr;
        }
        return known;
    }
};

} // namespace

TEST_F(DNSSeedTest, SeedsResolveIntoAgedAddresses)
{
    testutil::FakeNames().mapAnswers["seed.one.test"] = {"1.2.3.4", "5.6.7.8"};
    testutil::FakeNames().mapAnswers["seed.three.test"] = {"9.10.11.12"};
    testutil::FakeNames().mapAnswers["one.test"] = {"8.8.8.8"};
    const std::vector<CDNSSeedData> vSeeds = {CDNSSeedData("one.test", "seed.one.test"),
                                              CDNSSeedData("two.test", "seed.two.test"),
                                              CDNSSeedData("three.test", "seed.three.test")};
    testutil::CLogCapture capture;
    DNSAddressSeed(vSeeds);
    const std::string log = capture.Finish();

    // An empty manager is seeded at once; a seed that does not resolve adds
    // nothing and the others are still asked.
    EXPECT_TRUE(vSleeps.empty());
    // The total is 2 from the first seed, 0 from the unresolved second and 1 from the third.
    EXPECT_EQ(log, "Loading addresses from DNS seeds (could take a while)\n3 addresses found from DNS seeds\n");
    EXPECT_EQ(addrman.size(), 3);
    const std::map<std::string, CAddress> known = Known();
    const int nPort = Params().GetDefaultPort();
    for (const char* ip : {"1.2.3.4", "5.6.7.8", "9.10.11.12"}) {
        SCOPED_TRACE(ip);
        const std::string key = strprintf("%s:%d", ip, nPort);
        ASSERT_EQ(known.count(key), 1u);
        const CAddress& addr = known.at(key);
        EXPECT_EQ(addr.nServices, uint64(NODE_NETWORK));
        // Seeded addresses are dated between three and seven days back: at most 1699740800 and
        // above 1699395200 for this clock.
        EXPECT_LE(addr.nTime, 1700000000 - 3 * 86400);
        EXPECT_GT(addr.nTime, 1700000000 - 7 * 86400);
    }
    for (const char* host : {"seed.one.test", "seed.two.test", "seed.three.test"})
        EXPECT_NE(std::find(testutil::FakeNames().vAsked.begin(), testutil::FakeNames().vAsked.end(), host), testutil::FakeNames().vAsked.end()) << host;
    EXPECT_TRUE(testutil::FakeNames().setOutstanding.empty());
}

TEST_F(DNSSeedTest, KnownAddressesWaitAndSkipWithTwoPeers)
{
    testutil::FakeNames().mapAnswers["seed.one.test"] = {"1.2.3.4"};
    const std::vector<CDNSSeedData> vSeeds = {CDNSSeedData("one.test", "seed.one.test")};
    // One known address makes the manager non-empty, which is what brings in the wait before
    // seeding.
    ASSERT_TRUE(addrman.Add(CAddress(CService("20.0.0.1", 5556)), CNetAddr("20.0.0.2")));
    // These nodes live on the stack and vNodes holds plain pointers to them, so vNodes must be
    // emptied before the test returns.
    CNode a(INVALID_SOCKET, CAddress(), "", true), b(INVALID_SOCKET, CAddress(), "", true);
    {
        LOCK(cs_vNodes);
        vNodes = {&a, &b};
    }
    testutil::CLogCapture capture;
    DNSAddressSeed(vSeeds);
    EXPECT_EQ(capture.Finish(), "P2P peers available. Skipped DNS seeding.\n");
    EXPECT_EQ(vSleeps, std::vector<int64>({11000}));
    EXPECT_EQ(addrman.size(), 1);

    // One peer: seeded after the wait.
    {
        LOCK(cs_vNodes);
        vNodes = {&a};
    }
    vSleeps.clear();
    DNSAddressSeed(vSeeds);
    EXPECT_EQ(vSleeps, std::vector<int64>({11000}));
    EXPECT_EQ(addrman.size(), 2);

    // -forcednsseed: no wait.
    mapArgs["-forcednsseed"] = "1";
    vSleeps.clear();
    {
        LOCK(cs_vNodes);
        // Two peers and known addresses would normally mean a wait and a skip, so an empty vSleeps
        // here is due to the option alone.
        vNodes = {&a, &b};
    }
    DNSAddressSeed(vSeeds);
    EXPECT_TRUE(vSleeps.empty());
    {
        LOCK(cs_vNodes);
        vNodes.clear();
    }
}

TEST_F(DNSSeedTest, BehindANameProxyTheSeedsBecomeOneShots)
{
    ASSERT_TRUE(SetNameProxy(CService("127.0.0.1", 9050)));
    DNSAddressSeed({CDNSSeedData("one.test", "seed.one.test"), CDNSSeedData("two.test", "seed.two.test")});
    // No lookup may happen locally; the host names are queued in seed order instead, and the
    // address manager stays empty.
    EXPECT_TRUE(testutil::FakeNames().vAsked.empty());
    EXPECT_EQ(addrman.size(), 0);
    // Held to the end of the test body and released before TearDown takes the same lock.
    LOCK(cs_vOneShots);
    EXPECT_EQ(std::vector<std::string>(vOneShots.begin(), vOneShots.end()),
              std::vector<std::string>({"seed.one.test", "seed.two.test"}));
}
