// Fuzz target: one message of any command with an arbitrary payload, handed
// to the message handlers of a node on a small regression-test chain
// through a fake peer, framed as the network would deliver it.
//
// Byte 0 picks the command: below the number of known commands, that
// command; otherwise the next (byte 0 - that number) % 13 bytes are the
// command itself, printable or not. Byte 1 sets up the peer: bit 0, the
// handshake is done first (at the protocol version, or at an old version
// when bit 2 is set); bit 1, the peer is outbound; bit 3, a filter that
// matches nothing is loaded first. The rest is the payload. Properties
// checked besides sanitizer cleanliness:
//  - a well-framed message never makes the call fail, and leaves the queue
//    empty unless the peer is being dropped;
//  - the handshake is all or nothing: a peer has a version exactly when it
//    completed the handshake and was sent a verack, and a version once set
//    is at least the minimum;
//  - everything queued for the peer, by the handlers and by the send loop
//    run after them, is a well-framed message, and a trickle pass leaves no
//    announcement behind;
//  - every peer keeps a filter;
//  - the orphan store and its index agree, and stay within their limits.
#include "../test_state.h"

#include "../chain_fixture.h"
#include "../fake_peer.h"
#include "fuzz_check.h"

#include "addrman.h"
#include "alert.h"
#include "bloom.h"
#include "main.h"
#include "main_net.h"
#include "net.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using fuzzcheck::Require;

namespace {

const char* const vCommands[] = {
    "version", "verack", "addr", "inv", "getdata", "getblocks", "checkpoint", "getheaders", "tx", "block",
    "getaddr", "mempool", "ping", "pong", "alert", "filterload", "filteradd", "filterclear", "notfound", "headers",
};
const size_t nCommands = sizeof(vCommands) / sizeof(vCommands[0]);

chaintest::CChainNode* pchain = nullptr;

void Setup()
{
    fPrintToConsole = false;
    fPrintToDebugLog = false;
    testutil::ResetNetState();
    pchain = new chaintest::CChainNode(CChainParams::REGTEST, "kovrel-fuzz-peermsg");
    nCoinbaseMaturity = 1;
    pchain->Extend(pindexBest, 5);
    mapArgs["-synctime"] = "0";
    // The chain's files go with the process.
    std::atexit([] {
        delete pchain;
        pchain = nullptr;
    });
}

void CheckOrphans()
{
    LOCK(cs_main);
    Require(mapOrphanTransactions.size() <= MAX_ORPHAN_TRANSACTIONS, "more orphans than the limit");
    size_t nListed = 0;
    for (const auto& item : mapOrphanTransactionsByPrev) {
        Require(!item.second.empty(), "an empty set left in the orphan index");
        for (const uint256& hash : item.second) {
            Require(mapOrphanTransactions.count(hash) == 1, "the orphan index names a missing orphan");
            nListed++;
        }
    }
    size_t nExpected = 0;
    for (const auto& item : mapOrphanTransactions) {
        std::set<uint256> setPrev;
        for (const CTxIn& txin : item.second.vin)
            setPrev.insert(txin.prevout.hash);
        nExpected += setPrev.size();
        Require(::GetSerializeSize(item.second, SER_NETWORK, PROTOCOL_VERSION) <= MAX_ORPHAN_TX_SIZE,
                "an orphan larger than the limit");
    }
    Require(nListed == nExpected, "the orphan index does not list every orphan under each parent");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool fInit = (Setup(), true);
    (void)fInit;
    if (size < 2)
        return 0;

    std::string strCommand;
    size_t nPos = 2;
    if (data[0] < nCommands) {
        strCommand = vCommands[data[0]];
    } else {
        const size_t nLen = std::min<size_t>((data[0] - nCommands) % 13, size - nPos);
        strCommand.assign(reinterpret_cast<const char*>(data) + nPos, nLen);
        nPos += nLen;
    }
    const uint8_t nFlags = data[1];
    const testutil::Bytes payload(data + nPos, data + size);

    {
        testutil::CFakePeer peer(testutil::IPv4Address(0x01020304), !(nFlags & 2));
        if (nFlags & 1) {
            if (nFlags & 4) {
                SetMockTime(nHardforkTime - 1);
                peer.Handshake(60001);
                SetMockTime(0);
            } else {
                peer.Handshake();
            }
        }
        if (nFlags & 8)
            peer.SendMsg("filterload", CBloomFilter(10, 0.001, 1, BLOOM_UPDATE_ALL));
        peer.TakeSent();
        const bool fWasConnected = peer->nVersion != 0;

        const testutil::Bytes framed = testutil::Framed(strCommand, payload);
        Require(peer.Receive(framed), "a well-framed message was refused by the receive queue");
        Require(peer.Process(), "a well-framed message failed the call");
        if (!peer->fDisconnect) {
            LOCK(peer->cs_vRecvMsg);
            Require(peer->vRecvMsg.empty(), "the message stayed in the queue");
        }

        std::vector<testutil::CSentMessage> vSent;
        try {
            vSent = peer.TakeSent();
        } catch (const std::runtime_error&) {
            Require(false, "a queued message is not well framed");
        }
        if (!fWasConnected) {
            bool fVerack = false;
            for (const testutil::CSentMessage& msg : vSent)
                fVerack |= msg.strCommand == "verack";
            Require((peer->nVersion != 0) == peer->fSuccessfullyConnected, "a version without a handshake");
            Require((peer->nVersion != 0) == fVerack, "a version without a verack, or a verack without one");
        }
        Require(peer->nVersion == 0 || peer->nVersion >= MIN_PEER_PROTO_VERSION, "a version below the minimum");

        // The send loop after it, on an ordinary and on a trickle pass: what
        // it queues is well framed, and it leaves nothing it had due.
        peer.Pass(false);
        peer.Pass(true);
        try {
            peer.TakeSent();
        } catch (const std::runtime_error&) {
            Require(false, "the send loop queued a message that is not well framed");
        }
        if (peer->nVersion != 0) {
            LOCK(peer->cs_inventory);
            Require(peer->vInventoryToSend.empty(), "a trickle pass left inventory unsent");
            Require(peer->vAddrToSend.empty(), "a trickle pass left addresses unsent");
        }
        {
            LOCK(peer->cs_filter);
            Require(peer->pfilter != nullptr, "a peer without a filter");
        }
        CheckOrphans();
    }

    // Nothing carries over to the next input but the chain itself.
    {
        LOCK(cs_main);
        mapOrphanTransactions.clear();
        mapOrphanTransactionsByPrev.clear();
    }
    mempool.clear();
    {
        LOCK(cs_mapAlerts);
        mapAlerts.clear();
    }
    addrman.Clear();
    mapAlreadyAskedFor.clear();
    {
        LOCK(cs_mapRelay);
        mapRelay.clear();
        vRelayExpiration.clear();
    }
    {
        LOCK(CNode::cs_setBanned);
        CNode::setBanned.clear();
    }
    return 0;
}
