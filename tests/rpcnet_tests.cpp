// Tests of the network and alert commands through the command table: the
// peer snapshot's members and when the optional ones appear, the ping
// request, the traffic totals, the added-node list with its two errors and
// its resolved form, a one-shot connection that is freed like any peer once
// it leaves the table, and signed alerts with their two refusals.
#include "test_state.h"

#include "fake_resolver.h"
#include "log_capture.h"
#include "published_keys.h"
#include "rpc_test_util.h"
#include "socket_pair.h"

#include "alert.h"
#include "chainparams.h"
#include "hash.h"
#include "key.h"
#include "net.h"
#include "netbase.h"
#include "rpcprotocol.h"
#include "rpcserver.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace json;
using rpctest::CallError;
using rpctest::ExpectError;
using rpctest::HelpText;
using rpctest::Names;

namespace {

typedef std::vector<std::string> Strings;

using rpctest::Call;

// Connection attempts of ConnectNode are recorded (socket_pair.h).
using testutil::fConnectSucceeds;
using testutil::RecordConnect;
using testutil::vConnects;
using testutil::vFarEnds;

// A clean peer module with no peers and an empty added-node list; peers the
// test adds are deleted at its end, the rest is put back by the guard.
class RPCNetTest : public ::testing::Test
{
protected:
    // Held by pointer so that TearDown can choose the moment of restoring, after its own clean-up,
    // instead of leaving it to the destruction of the members.
    std::unique_ptr<testutil::CStateGuard> state;
    testutil::CQuietLog quiet;

    void SetUp() override
    {
        // Has to come first, so that the guard is in place before the lines below change the clock
        // and the network globals.
        state.reset(new testutil::CStateGuard);
        // A fixed clock lets the alert test compare expiry times for equality.
        SetMockTime(1700000000);
        testutil::ResetNetState();
        addrman.Clear();
        {
            LOCK(cs_vNodes);
            vNodes.clear();
        }
        {
            LOCK(cs_vAddedNodes);
            vAddedNodes.clear();
        }
        {
            LOCK(cs_mapAlerts);
            mapAlerts.clear();
        }
        pnodeSync = nullptr;
        vConnects.clear();
        fConnectSucceeds = false;
        testutil::FakeNames().Clear();
        // From here on an outgoing connection ends in the recorder. With fConnectSucceeds false
        // the attempt is noted in vConnects and fails; a test that wants a peer sets the flag
        // first.
        SetNetConnectFunction(&RecordConnect);
    }

    // Peers are gathered first, then deleted, and the guard is released last. A peer can be in the
    // table or already in the disconnected list, and both are emptied so that no pointer to a
    // deleted peer stays behind.
    void TearDown() override
    {
        std::vector<CNode*> vPeers;
        {
            LOCK(cs_vNodes);
            // The swap empties the table and takes over its pointers in one step under the lock;
            // the deletions then run without holding it.
            vPeers.swap(vNodes);
        }
        vPeers.insert(vPeers.end(), vNodesDisconnected.begin(), vNodesDisconnected.end());
        vNodesDisconnected.clear();
        // Cleared before the deletions, since PeerInfoMembers points it at one of these peers.
        pnodeSync = nullptr;
        for (CNode* pnode : vPeers)
            delete pnode;
        for (SOCKET& h : vFarEnds)
            CloseSocket(h);
        vFarEnds.clear();
        testutil::FakeNames().Clear();
        SetNetConnectFunction(nullptr);
        SetAddrInfoFunctions(nullptr, nullptr);
        addrman.Clear();
        state.reset();
    }

    // A peer without a socket in the table, holding the table's reference.
    static CNode* AddPeer(const std::string& strAddr, bool fInbound)
    {
        CNode* pnode = new CNode(INVALID_SOCKET, CAddress(CService(strAddr.c_str(), 0)), "", fInbound);
        // Counts the table's own reference, so that the peer looks like one in use. A peer that
        // leaves the table becomes free to delete when this count is given up.
        pnode->AddRef();
        LOCK(cs_vNodes);
        vNodes.push_back(pnode);
        return pnode;
    }

    // Returns a copy, so callers compare the list after the lock has been released.
    static Strings AddedNodes()
    {
        LOCK(cs_vAddedNodes);
        return vAddedNodes;
    }
};

} // namespace

TEST_F(RPCNetTest, WithoutPeers)
{
    EXPECT_EQ(Call("getconnectioncount"), Value(0));
    EXPECT_EQ(Call("getpeerinfo"), Value(Array()));
    EXPECT_EQ(Call("ping"), Value());
    // The flag decides the JSON type even when the list is empty: an object without resolution, an
    // array with it.
    EXPECT_EQ(Call("getaddednodeinfo", {false}), Value(Object()));
    EXPECT_EQ(Call("getaddednodeinfo", {true}), Value(Array()));
}

TEST_F(RPCNetTest, UsageErrors)
{
    struct Case {
        const char* pszMethod;
        Array params;
    };
    // Covers too few parameters, too many, and an unknown action word. "ADD" shows that the action
    // is case-sensitive, and sendalert with five parameters is one short of the six it needs.
    const Case cases[] = {
        {"getconnectioncount", {1}},
        {"getpeerinfo", {1}},
        {"ping", {1}},
        {"getnettotals", {1}},
        {"addnode", {"1.2.3.4"}},
        {"addnode", {"1.2.3.4", "add", 1}},
        {"addnode", {"1.2.3.4", "ADD"}},
        {"addnode", {"1.2.3.4", "tryonce"}},
        {"getaddednodeinfo", {}},
        {"getaddednodeinfo", {true, "a", "b"}},
        {"sendalert", {"text", "00", 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszMethod) + " " + Write(c.params));
        // The expected message is fetched through the table by name, because the cases carry a
        // method name and no function pointer.
        ExpectError(CallError(c.pszMethod, c.params), RPC_MISC_ERROR, tableRPC.help(c.pszMethod));
    }
    // Parameters of the wrong JSON type: the library's type error.
    const Object error = CallError("addnode", {"1.2.3.4", 1});
    EXPECT_EQ(find_value(error, "code").get_int(), RPC_MISC_ERROR);
    // The error code is the same as for a usage error, so the message is what tells the two apart.
    EXPECT_NE(find_value(error, "message").get_str(), tableRPC.help("addnode"));
    EXPECT_EQ(find_value(CallError("getaddednodeinfo", {"true"}), "code").get_int(), RPC_MISC_ERROR);
    EXPECT_EQ(find_value(CallError("sendalert", {"text", "00", "1", 2, 3, 4}), "code").get_int(), RPC_MISC_ERROR);
    // None of the refused addnode calls may have touched the list.
    EXPECT_TRUE(AddedNodes().empty());
}

// Each peer's snapshot in table order; the optional members only when they
// have a value.
TEST_F(RPCNetTest, PeerInfoMembers)
{
    // The first peer has no local address and no ping under way, so "addrlocal" and "pingwait"
    // must be missing from its snapshot.
    CNode* pnodeA = AddPeer("1.2.3.4:5556", true);
    pnodeA->nServices = 1;
    pnodeA->nLastSend = 1700000001;
    pnodeA->nLastRecv = 1700000002;
    pnodeA->nTimeConnected = 1699999000;
    pnodeA->nTimeOffset = -7;
    pnodeA->nVersion = 60012;
    pnodeA->strSubVer = "/peer:1.0/";
    pnodeA->nStartingHeight = 42;
    pnodeA->nMisbehavior = 10;
    pnodeA->nSendBytes = 5000000000ULL; // beyond 32 bits
    pnodeA->nRecvBytes = 1234;
    pnodeA->nBlocksRequested = 3;
    // Kept in microseconds and reported in seconds: 250000 becomes 0.25000000.
    pnodeA->nPingUsecTime = 250000;

    CNode* pnodeB = AddPeer("5.6.7.8:9999", false);
    // Needs nine hex digits. Services are padded to eight digits but not cut to them: 1 is shown
    // as "00000001", this value as "123456789".
    pnodeB->nServices = 0x123456789ULL;
    pnodeB->addrLocal = CService("9.8.7.6", 15714);
    // An unanswered ping is a nonce together with a start time, and it makes "pingwait" appear.
    pnodeB->nPingNonceSent = 77;
    // Set one second in the past. Time goes on until the command runs, so the check below asks for
    // at least 1.0 and not for equality.
    pnodeB->nPingUsecStart = GetTimeMicros() - 1000000;
    pnodeSync = pnodeB;

    EXPECT_EQ(Call("getconnectioncount"), Value(2));
    const Array peers = Call("getpeerinfo").get_array();
    // Stops the test on a wrong count, because the lines below index into the array.
    ASSERT_EQ(peers.size(), 2u);

    const Object& a = peers[0].get_obj();
    EXPECT_EQ(Names(a), (Strings{"addr", "services", "lastsend", "lastrecv", "bytessent", "bytesrecv",
                                 "blocksrequested", "conntime", "timeoffset", "pingtime", "version", "subver",
                                 "inbound", "startingheight", "banscore", "syncnode"}));
    EXPECT_EQ(Write(a), "{\"addr\":\"1.2.3.4:5556\",\"services\":\"00000001\",\"lastsend\":1700000001,"
                        "\"lastrecv\":1700000002,\"bytessent\":5000000000,\"bytesrecv\":1234,"
                        "\"blocksrequested\":3,\"conntime\":1699999000,\"timeoffset\":-7,"
                        "\"pingtime\":0.25000000,\"version\":60012,\"subver\":\"/peer:1.0/\",\"inbound\":true,"
                        "\"startingheight\":42,\"banscore\":10,\"syncnode\":false}");

    const Object& b = peers[1].get_obj();
    EXPECT_EQ(Names(b), (Strings{"addr", "addrlocal", "services", "lastsend", "lastrecv", "bytessent", "bytesrecv",
                                 "blocksrequested", "conntime", "timeoffset", "pingtime", "pingwait", "version",
                                 "subver", "inbound", "startingheight", "banscore", "syncnode"}));
    EXPECT_EQ(find_value(b, "addr"), Value("5.6.7.8:9999"));
    EXPECT_EQ(find_value(b, "addrlocal"), Value("9.8.7.6:15714"));
    EXPECT_EQ(find_value(b, "services"), Value("123456789"));
    EXPECT_EQ(find_value(b, "pingtime"), Value(0.0));
    EXPECT_GE(find_value(b, "pingwait").get_real(), 1.0);
    EXPECT_EQ(find_value(b, "inbound"), Value(false));
    EXPECT_EQ(find_value(b, "startingheight"), Value(-1)); // no "version" yet
    EXPECT_EQ(find_value(b, "syncnode"), Value(true));

    // A ping is asked of every peer; the send loop sends it.
    EXPECT_EQ(Call("ping"), Value());
    // The command only sets a flag. The second peer gets it as well, although its earlier ping is
    // still unanswered.
    EXPECT_TRUE(pnodeA->fPingQueued);
    EXPECT_TRUE(pnodeB->fPingQueued);
}

TEST_F(RPCNetTest, NetTotalsFollowTheCounters)
{
    const int64 nBefore = GetTimeMillis();
    // The totals are static and shared by all peers, so they may not start at zero. The test notes
    // them first and checks the increase of 100 and 7.
    const uint64 nRecv = CNode::GetTotalBytesRecv(), nSent = CNode::GetTotalBytesSent();
    CNode::RecordBytesRecv(100);
    CNode::RecordBytesSent(7);
    const Object totals = Call("getnettotals").get_obj();
    EXPECT_EQ(Names(totals), (Strings{"totalbytesrecv", "totalbytessent", "timemillis"}));
    EXPECT_EQ(find_value(totals, "totalbytesrecv"), Value(nRecv + 100));
    EXPECT_EQ(find_value(totals, "totalbytessent"), Value(nSent + 7));
    // The time in the reply has to lie between a reading taken before the call and one taken after
    // it.
    EXPECT_GE(find_value(totals, "timemillis").get_int64(), nBefore);
    EXPECT_LE(find_value(totals, "timemillis").get_int64(), GetTimeMillis());
}

TEST_F(RPCNetTest, AddAndRemoveNodes)
{
    EXPECT_EQ(Call("addnode", {"a.test", "add"}), Value());
    EXPECT_EQ(Call("addnode", {"1.2.3.4:5556", "add"}), Value());
    EXPECT_EQ(Call("addnode", {"b.test", "add"}), Value());
    ExpectError(CallError("addnode", {"a.test", "add"}), RPC_CLIENT_NODE_ALREADY_ADDED, "Error: Node already added");
    // Names are compared as exact texts.
    EXPECT_EQ(Call("addnode", {"A.test", "add"}), Value());
    EXPECT_EQ(AddedNodes(), (Strings{"a.test", "1.2.3.4:5556", "b.test", "A.test"}));

    // Every pair of the plain form has the same name.
    EXPECT_EQ(Write(Call("getaddednodeinfo", {false})),
              "{\"addednode\":\"a.test\",\"addednode\":\"1.2.3.4:5556\",\"addednode\":\"b.test\","
              "\"addednode\":\"A.test\"}");
    // Given a name, the command returns just that entry.
    EXPECT_EQ(Write(Call("getaddednodeinfo", {false, "b.test"})), "{\"addednode\":\"b.test\"}");

    // Removal keeps the order of the others.
    EXPECT_EQ(Call("addnode", {"1.2.3.4:5556", "remove"}), Value());
    EXPECT_EQ(AddedNodes(), (Strings{"a.test", "b.test", "A.test"}));
    ExpectError(CallError("addnode", {"1.2.3.4:5556", "remove"}), RPC_CLIENT_NODE_NOT_ADDED,
                "Error: Node has not been added.");
    // The failed removal leaves the list as it was.
    EXPECT_EQ(AddedNodes(), (Strings{"a.test", "b.test", "A.test"}));

    // A name not in the list is refused whether or not names are resolved.
    for (bool fDns : {false, true})
        ExpectError(CallError("getaddednodeinfo", {fDns, "1.2.3.4:5556"}), RPC_CLIENT_NODE_NOT_ADDED,
                    "Error: Node has not been added.");
    EXPECT_TRUE(vConnects.empty()) << "the list is only edited";
}

// With name resolution: unresolved names first, then the resolved ones with
// the direction of the peer at each address.
TEST_F(RPCNetTest, AddedNodeInfoWithResolution)
{
    // Lookups are answered from the table filled below, so the result does not depend on a real
    // name server. "gone.test" gets no entry there and stays unresolved.
    SetAddrInfoFunctions(&testutil::FakeGetAddrInfo, &testutil::FakeFreeAddrInfo);
    fNameLookup = true;
    // Names added without a port are resolved to the network's default port, so the peers and the
    // expected texts are built from it.
    const int nPort = Params().GetDefaultPort();
    testutil::FakeNames().mapAnswers["two.test"] = {"10.0.0.1", "10.0.0.2"};
    testutil::FakeNames().mapAnswers["idle.test"] = {"10.0.0.3"};
    // Sits at the second address of "two.test". One matching address is enough to make the whole
    // entry connected, while the first address still reports "false".
    AddPeer(strprintf("10.0.0.2:%d", nPort), true);
    AddPeer("10.0.0.9:1234", false);
    AddPeer(strprintf("10.0.0.1:%d", nPort + 1), false); // another port: not that address
    for (const char* psz : {"two.test", "gone.test", "idle.test", "10.0.0.9:1234"})
        Call("addnode", {psz, "add"});

    const std::string strP = strprintf("%d", nPort);
    // "gone.test" was added second but comes first, as it has no address; the others keep the
    // order in which they were added. "connected" is a boolean on an entry but a text on an
    // address: "false", "inbound" or "outbound".
    EXPECT_EQ(Write(Call("getaddednodeinfo", {true})),
              "[{\"addednode\":\"gone.test\",\"connected\":false,\"addresses\":[]},"
              "{\"addednode\":\"two.test\",\"connected\":true,\"addresses\":["
              "{\"address\":\"10.0.0.1:" + strP + "\",\"connected\":\"false\"},"
              "{\"address\":\"10.0.0.2:" + strP + "\",\"connected\":\"inbound\"}]},"
              "{\"addednode\":\"idle.test\",\"connected\":false,\"addresses\":["
              "{\"address\":\"10.0.0.3:" + strP + "\",\"connected\":\"false\"}]},"
              "{\"addednode\":\"10.0.0.9:1234\",\"connected\":true,\"addresses\":["
              "{\"address\":\"10.0.0.9:1234\",\"connected\":\"outbound\"}]}]");
    EXPECT_EQ(Write(Call("getaddednodeinfo", {true, "idle.test"})),
              "[{\"addednode\":\"idle.test\",\"connected\":false,\"addresses\":["
              "{\"address\":\"10.0.0.3:" + strP + "\",\"connected\":\"false\"}]}]");

    // Without name lookups only numeric names resolve.
    fNameLookup = false;
    EXPECT_EQ(Write(Call("getaddednodeinfo", {true, "two.test"})),
              "[{\"addednode\":\"two.test\",\"connected\":false,\"addresses\":[]}]");
}

// A one-shot connection is made on the caller's thread, reported as null
// either way, and leaves the list alone. The new peer carries only the
// table's reference, so the socket thread frees it once it is dropped.
TEST_F(RPCNetTest, OneTryConnectsOnceAndIsFreedAfterDisconnecting)
{
    // The attempt fails here, and still the result is null. The caller learns of the outcome only
    // from the peer table.
    EXPECT_EQ(Call("addnode", {"1.2.3.4:5556", "onetry"}), Value());
    EXPECT_EQ(vConnects, (Strings{"1.2.3.4:5556"}));
    EXPECT_EQ(Call("getconnectioncount"), Value(0));

    fConnectSucceeds = true;
    EXPECT_EQ(Call("addnode", {"1.2.3.4:5556", "onetry"}), Value());
    EXPECT_TRUE(AddedNodes().empty());
    CNode* pnode = nullptr;
    {
        LOCK(cs_vNodes);
        // Must hold before the first element is read.
        ASSERT_EQ(vNodes.size(), 1u);
        pnode = vNodes[0];
        // A second reference, left over from the command, would keep the peer from being freed
        // after it disconnects.
        EXPECT_EQ(pnode->GetRefCount(), 1); // the table's alone
    }
    EXPECT_EQ(pnode->addrName, "1.2.3.4:5556");
    EXPECT_FALSE(pnode->fInbound);
    EXPECT_EQ(find_value(Call("getpeerinfo").get_array()[0].get_obj(), "addr"), Value("1.2.3.4:5556"));

    // Marks the peer for removal, which the passes below carry out. From then on pnode may point
    // to freed memory, so the checks after them look at the lists and not at the peer.
    pnode->fDisconnect = true;
    size_t nPrev = 0;
    SocketHandlerPass(nPrev);
    SocketHandlerPass(nPrev);
    EXPECT_EQ(Call("getconnectioncount"), Value(0));
    EXPECT_TRUE(vNodesDisconnected.empty()) << "the peer was not freed";
}

namespace {

// The DER private key of a published secret, as sendalert takes it.
std::string DerHex(const char* pszSecret)
{
    const CPrivKey privkey = testutil::KeyFromSecret(pszSecret).GetPrivKey();
    return HexStr(privkey.begin(), privkey.end());
}

// Copies the stored alert out under the lock. With none or several stored it returns a null alert,
// so the caller's IsNull check covers both cases.
CAlert StoredAlert()
{
    LOCK(cs_mapAlerts);
    return mapAlerts.size() == 1 ? mapAlerts.begin()->second : CAlert();
}

size_t StoredCount()
{
    LOCK(cs_mapAlerts);
    return mapAlerts.size();
}

} // namespace

TEST_F(RPCNetTest, SendAlertSignsStoresAndRelays)
{
    // The alert key belongs to the network, so the chain has to be selected before signing with
    // that network's secret.
    SelectParams(CChainParams::MAIN);
    const int64 nNow = GetAdjustedTime();
    CNode* pnode = AddPeer("1.2.3.4:5556", true);
    pnode->nVersion = PROTOCOL_VERSION; // its "version" was received
    CNode* pnodeQuiet = AddPeer("1.2.3.5:5556", true); // not yet

    // After text and key come the lowest version 0, the highest version 70000, priority 5000, ID
    // 17 and cancel 12. The eighth parameter is accepted and has no effect on the result.
    const Object result =
        Call("sendalert", {"Upgrade now", DerHex(testutil::MAIN_ALERT_SECRET), 0, 70000, 5000, 17, 12, "ignored"})
            .get_obj();
    EXPECT_EQ(Write(result), "{\"strStatusBar\":\"Upgrade now\",\"nVersion\":60012,\"nMinVer\":0,"
                             "\"nMaxVer\":70000,\"nPriority\":5000,\"nID\":17,\"nCancel\":12}");

    const CAlert alert = StoredAlert();
    ASSERT_FALSE(alert.IsNull());
    EXPECT_EQ(alert.nVersion, PROTOCOL_VERSION);
    // 31536000 seconds are 365 days. The sum can be checked for equality because the clock is
    // fixed and nNow was read from it before the call.
    EXPECT_EQ(alert.nRelayUntil, nNow + 31536000);
    EXPECT_EQ(alert.nExpiration, nNow + 31536000);
    EXPECT_EQ(alert.nID, 17);
    EXPECT_EQ(alert.nCancel, 12);
    EXPECT_TRUE(alert.setCancel.empty());
    EXPECT_TRUE(alert.setSubVer.empty());
    EXPECT_EQ(alert.strComment, "");
    EXPECT_EQ(alert.strReserved, "");
    EXPECT_EQ(alert.strStatusBar, "Upgrade now");
    // The signed bytes are the unsigned fields, verified with the network's
    // alert key.
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    // The cast picks the base part of the alert, which leaves the signed bytes and the signature
    // themselves out of the serialization.
    ss << static_cast<const CUnsignedAlert&>(alert);
    EXPECT_EQ(alert.vchMsg, std::vector<unsigned char>(ss.begin(), ss.end()));
    EXPECT_TRUE(CPubKey(Params().AlertKey()).Verify(Hash(alert.vchMsg.begin(), alert.vchMsg.end()), alert.vchSig));

    {
        LOCK(pnode->cs_vSend);
        // Relaying records the alert's hash with the peer as well as queueing the message, so both
        // traces are checked.
        EXPECT_EQ(pnode->setKnown.count(alert.GetHash()), 1u) << "not relayed";
        EXPECT_FALSE(pnode->vSendMsg.empty());
    }
    {
        LOCK(pnodeQuiet->cs_vSend);
        EXPECT_TRUE(pnodeQuiet->vSendMsg.empty());
    }
}

TEST_F(RPCNetTest, SendAlertWithoutACancelShowsNone)
{
    SelectParams(CChainParams::MAIN);
    // Zero and a negative value both mean that nothing is cancelled, so "nCancel" is left out of
    // the reply. The IDs become 100 and 95, which keeps the alerts distinct.
    for (int nCancel : {0, -5}) {
        SCOPED_TRACE(nCancel);
        const Object result =
            Call("sendalert", {"t", DerHex(testutil::MAIN_ALERT_SECRET), 1, 2, 3, 100 + nCancel, nCancel}).get_obj();
        EXPECT_EQ(Names(result), (Strings{"strStatusBar", "nVersion", "nMinVer", "nMaxVer", "nPriority", "nID"}));
    }
    const Object result = Call("sendalert", {"t", DerHex(testutil::MAIN_ALERT_SECRET), 1, 2, 3, 200}).get_obj();
    EXPECT_EQ(Names(result), (Strings{"strStatusBar", "nVersion", "nMinVer", "nMaxVer", "nPriority", "nID"}));
    // IDs 100, 95 and 200 are stored side by side, as none of them cancels another.
    EXPECT_EQ(StoredCount(), 3u);
}

TEST_F(RPCNetTest, SendAlertRefusals)
{
    SelectParams(CChainParams::MAIN);
    CNode* pnode = AddPeer("1.2.3.4:5556", true);
    pnode->nVersion = PROTOCOL_VERSION;
    const std::string strMainKey = DerHex(testutil::MAIN_ALERT_SECRET);
    const std::string strSecretAlone = testutil::MAIN_ALERT_SECRET; // hex, but no DER key
    struct Case {
        const char* pszCase;
        std::string strKey;
        std::string strMessage;
    };
    // The first four keys fail at signing. The last is a proper key and does sign, but the
    // signature does not match the selected network's alert key, so the alert is refused one step
    // later with the other message.
    const Case cases[] = {
        {"not hex", "xyz", "Unable to sign alert, check private key?\n"},
        {"empty", "", "Unable to sign alert, check private key?\n"},
        {"a bare secret", strSecretAlone, "Unable to sign alert, check private key?\n"},
        {"a DER key cut short", strMainKey.substr(0, strMainKey.size() / 2), "Unable to sign alert, check private key?\n"},
        {"another network's key", DerHex(testutil::TEST_ALERT_SECRET), "Failed to process alert.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszCase);
        ExpectError(CallError("sendalert", {"t", c.strKey, 1, 2, 3, 4}), RPC_MISC_ERROR, c.strMessage);
        EXPECT_EQ(StoredCount(), 0u);
    }
    // A stored alert that cancels the id refuses it.
    Call("sendalert", {"t", strMainKey, 1, 2, 3, 50, 10});
    // The stored alert, ID 50, cancels IDs up to 10. The new one has ID 9 and falls under it,
    // although its signature is good.
    ExpectError(CallError("sendalert", {"t", strMainKey, 1, 2, 3, 9}), RPC_MISC_ERROR, "Failed to process alert.\n");
    EXPECT_EQ(StoredCount(), 1u);
    // Held to the end of the test body. TearDown, which deletes the peer and this lock with it,
    // runs after that.
    LOCK(pnode->cs_vSend);
    EXPECT_EQ(pnode->vSendMsg.size(), 1u) << "only the accepted alert is relayed";
}
