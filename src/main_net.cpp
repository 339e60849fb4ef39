// main_net.cpp - the peer-message layer of the chain module: message
// dispatch and the handshake, the handlers of every command, the orphan
// transactions, the serving of data requests and the per-peer send loop.
// See main_net.h for the contract and the lock order.

#include "main_net.h"

#include "addrman.h"
#include "alert.h"
#include "bloom.h"
#include "checkpoints.h"
#include "hash.h"
#include "net.h"
#include "protocol.h"
#include "timedata.h"
#include "txdb-leveldb.h"
#include "txmempool.h"
#include "version.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

std::map<uint256, CTransaction> mapOrphanTransactions;
std::map<uint256, std::set<uint256> > mapOrphanTransactionsByPrev;
int64 nLastRebroadcast = 0;
uint32_t nNodeLifespan = 7;

uint32_t NodeLifespanArg()
{
    // Held in the 32-bit range rather than wrapped: a negative value is no
    // lifespan, a huge one keeps every address.
    return static_cast<uint32_t>(
        std::min<int64>(std::max<int64>(GetArg("-addrlifespan", (int64)7), 0), std::numeric_limits<uint32_t>::max()));
}

int64_t NodeLifespanSeconds()
{
    return static_cast<int64_t>(nNodeLifespan) * 24 * 60 * 60;
}

namespace {

// Salt of the address-relay choice; zero until first needed. cs_vNodes.
uint256 hashAddrRelaySalt = 0;
// Salt of the transaction trickling choice; zero until first needed. cs_main.
uint256 hashTrickleSalt = 0;

// The first switch-over obsoleted versions below this, the second those
// below the next.
const int MIN_VERSION_AFTER_HARDFORK = 60007;
const int MIN_VERSION_AFTER_HARDFORK2 = 60010;

// Where a handler leaves its message: on to the bookkeeping that ends every
// handled message, or ended at once with a result.
enum class Outcome { Continue, EndTrue, EndFalse };

// An inventory entry as log text. An entry of a type we do not know has no
// name; it is named by its number instead of throwing in the middle of a
// message.
std::string InvText(const CInv& inv)
{
    if (inv.IsKnownType())
        return inv.ToString();
    return strprintf("type %d %s", inv.type, inv.hash.ToString());
}

// Reads the vector of a message that may hold at most nMax entries. The
// whole list is read first, in the serializer's bounded batches (a count
// larger than the payload ends in end-of-data after at most one batch,
// costing nothing); only a complete list of more than nMax entries costs the
// peer 20 points, and the message is dropped (false).
template <typename T>
bool ReadBounded(CNode* pfrom, CDataStream& vRecv, size_t nMax, const char* pszCommand, std::vector<T>& v)
{
    vRecv >> v;
    if (v.size() > nMax) {
        pfrom->Misbehaving(20);
        error("message %s size() = %u", pszCommand, v.size());
        return false;
    }
    return true;
}

// Bytes queued for pnode and not yet written to its socket.
size_t SendQueueSize(CNode* pnode)
{
    LOCK(pnode->cs_vSend);
    return pnode->nSendSize;
}

bool IsBlockRequest(const CInv& inv)
{
    return inv.type == MSG_BLOCK || inv.type == MSG_FILTERED_BLOCK;
}

// ---------------------------------------------------------------------------
// Handshake and addresses

// A "version" message as read, before any of it is committed to the peer.
struct CVersionMessage {
    int nVersion = 0;
    uint64 nServices = 0;
    int64 nTime = 0;  // the peer's clock, seconds
    CAddress addrMe;  // our address as the peer sees it
    CAddress addrFrom;
    uint64 nNonce = 1;  // what a peer without a nonce is taken to have sent
    std::string strSubVer;
    int nStartingHeight = 0;
    bool fRelayTxes = true;
};

// A version that the switch-overs made obsolete by now (adjusted time), or
// one below the oldest we speak.
bool IsObsoletePeerVersion(int nVersion)
{
    const int64 nAdjustedTime = GetAdjustedTime();
    return (nVersion < MIN_VERSION_AFTER_HARDFORK && nAdjustedTime > (int64)nHardforkTime) ||
           (nVersion < MIN_VERSION_AFTER_HARDFORK2 && nAdjustedTime > (int64)nHardforkTime2) ||
           nVersion < MIN_PEER_PROTO_VERSION;
}

// The optional tail of "version": each element only while bytes remain.
void ReadVersionTail(CDataStream& vRecv, CVersionMessage& msg)
{
    if (!vRecv.empty())
        vRecv >> msg.addrFrom >> msg.nNonce;
    if (!vRecv.empty())
        vRecv >> msg.strSubVer;
    if (!vRecv.empty())
        vRecv >> msg.nStartingHeight;
    if (!vRecv.empty())
        vRecv >> msg.fRelayTxes;
}

// Commits the peer's version, answers an inbound peer with ours, and
// acknowledges it; the send stream speaks the lower version from here.
void AcceptPeerVersion(CNode* pfrom, const CVersionMessage& msg)
{
    pfrom->nVersion = msg.nVersion;
    pfrom->nServices = msg.nServices;
    pfrom->strSubVer = msg.strSubVer;
    pfrom->nStartingHeight = msg.nStartingHeight;
    {
        LOCK(pfrom->cs_filter);
        pfrom->fRelayTxes = msg.fRelayTxes;
    }
    pfrom->addrLocal = msg.addrMe;

    if (pfrom->fInbound) {
        if (msg.addrMe.IsRoutable())
            SeenLocal(msg.addrMe);
        // An inbound peer hears our version only now.
        pfrom->PushVersion();
    }

    pfrom->fClient = !(pfrom->nServices & NODE_NETWORK);

    pfrom->PushMessage("verack");
    {
        LOCK(pfrom->cs_vSend);
        pfrom->ssSend.SetVersion(std::min(pfrom->nVersion, PROTOCOL_VERSION));
    }
}

// An outbound peer hears our address and is asked for its addresses, and
// its address is good; an inbound peer's own address (addrFrom, when it is
// the one it connects from) is learned.
void ExchangeAddressesOnHandshake(CNode* pfrom, const CAddress& addrFrom)
{
    if (!pfrom->fInbound) {
        // Advertise our address.
        if (!fNoListen && !IsInitialBlockDownload()) {
            CAddress addr = GetLocalAddress(&pfrom->addr);
            if (addr.IsRoutable()) {
                pfrom->PushAddress(addr);
            } else if (IsPeerAddrLocalGood(pfrom)) {
                addr.SetIP(pfrom->addrLocal);
                pfrom->PushAddress(addr);
            }
        }

        // Get recent addresses.
        if (pfrom->fOneShot || pfrom->nVersion >= CADDR_TIME_VERSION || addrman.size() < 1000) {
            pfrom->PushMessage("getaddr");
            pfrom->fGetAddr = true;
        }
        addrman.Good(pfrom->addr, GetAdjustedTime());
    } else if (static_cast<const CNetAddr&>(pfrom->addr) == static_cast<const CNetAddr&>(addrFrom)) {
        addrman.Add(addrFrom, addrFrom, 0);
        addrman.Good(addrFrom, GetAdjustedTime());
    }
}

// The alerts and the checkpoint a new peer must know about; the two locks
// are taken one after the other, never both.
void RelayAlertsAndCheckpointTo(CNode* pfrom)
{
    {
        LOCK(cs_mapAlerts);
        for (const std::pair<const uint256, CAlert>& item : mapAlerts)
            item.second.RelayTo(pfrom);
    }
    {
        LOCK(Checkpoints::cs_hashSyncCheckpoint);
        if (Checkpoints::checkpointMessage.hashCheckpoint != 0)
            RelayCheckpointTo(Checkpoints::checkpointMessage, pfrom);
    }
}

Outcome HandleVersion(CNode* pfrom, CDataStream& vRecv)
{
    if (pfrom->nVersion != 0) {
        pfrom->Misbehaving(1);
        return Outcome::EndFalse;
    }

    // Everything is read into locals: a message cut short commits nothing,
    // and the peer may still send a whole one.
    CVersionMessage msg;
    vRecv >> msg.nVersion >> msg.nServices >> msg.nTime >> msg.addrMe;

    if (IsObsoletePeerVersion(msg.nVersion)) {
        LogPrintf("partner %s using obsolete version %i; disconnecting\n", pfrom->addr.ToString(), msg.nVersion);
        pfrom->fDisconnect = true;
        return Outcome::EndFalse;
    }
    if (msg.nVersion == 10300)
        msg.nVersion = 300;

    msg.nStartingHeight = pfrom->nStartingHeight;
    ReadVersionTail(vRecv, msg);

    // Our own nonce back: we are talking to ourselves.
    if (msg.nNonce == nLocalHostNonce && msg.nNonce > 1) {
        LogPrintf("connected to self at %s, disconnecting\n", pfrom->addr.ToString());
        pfrom->fDisconnect = true;
        return Outcome::EndTrue;
    }

    AcceptPeerVersion(pfrom, msg);
    ExchangeAddressesOnHandshake(pfrom, msg.addrFrom);
    RelayAlertsAndCheckpointTo(pfrom);

    pfrom->fSuccessfullyConnected = true;

    LogPrintf("receive version message: version %d, blocks=%d, us=%s, them=%s, peer=%s\n", pfrom->nVersion,
              pfrom->nStartingHeight, msg.addrMe.ToString(), msg.addrFrom.ToString(), pfrom->addr.ToString());

    if (!IsInitialBlockDownload()) {
        LOCK(cs_main);
        Checkpoints::AskForPendingSyncCheckpoint(pfrom);
    }

    // The peer's clock is its own text: an offset beyond the 64-bit range
    // is held at its end rather than overflowing.
    if (__builtin_sub_overflow(msg.nTime, GetTime(), &pfrom->nTimeOffset))
        pfrom->nTimeOffset = msg.nTime < 0 ? INT64_MIN : INT64_MAX;
    if (GetBoolArg("-synctime", true))
        AddTimeData(pfrom->addr, pfrom->nTimeOffset);
    return Outcome::Continue;
}

Outcome HandleVerack(CNode* pfrom)
{
    pfrom->SetRecvVersion(std::min(pfrom->nVersion, PROTOCOL_VERSION));
    return Outcome::Continue;
}

// Passes one fresh address on to one peer (two when it is reachable); the
// same address goes to the same peers for a day.
void RelayAddress(const CAddress& addr, bool fReachable)
{
    LOCK(cs_vNodes);
    if (hashAddrRelaySalt == 0)
        hashAddrRelaySalt = GetRandHash();
    const uint64 hashAddr = addr.GetHash();
    uint256 hashRand = hashAddrRelaySalt ^ uint256(hashAddr << 32) ^ uint256((GetTime() + hashAddr) / (24 * 60 * 60));
    hashRand = Hash(hashRand.begin(), hashRand.end());

    std::multimap<uint256, CNode*> mapMix;
    for (CNode* pnode : vNodes) {
        if (pnode->nVersion < CADDR_TIME_VERSION)
            continue;
        // The low 32 bits of the peer object's address mix the choice per
        // peer.
        unsigned int nPointer;
        memcpy(&nPointer, &pnode, sizeof(nPointer));
        uint256 hashKey = hashRand ^ uint256(nPointer);
        hashKey = Hash(hashKey.begin(), hashKey.end());
        mapMix.insert(std::make_pair(hashKey, pnode));
    }
    int nRelayNodes = fReachable ? 2 : 1;
    for (std::multimap<uint256, CNode*>::iterator mi = mapMix.begin(); mi != mapMix.end() && nRelayNodes-- > 0; ++mi)
        mi->second->PushAddress(addr);
}

Outcome HandleAddr(CNode* pfrom, CDataStream& vRecv)
{
    std::vector<CAddress> vAddr;
    vRecv >> vAddr;
    // Old peers' addresses are only wanted while we know few.
    if (pfrom->nVersion < CADDR_TIME_VERSION && addrman.size() > 1000)
        return Outcome::EndTrue;
    if (vAddr.size() > MAX_ADDR_SZ) {
        pfrom->Misbehaving(20);
        error("message addr size() = %u", vAddr.size());
        return Outcome::EndFalse;
    }

    std::vector<CAddress> vAddrOk;
    const int64 nNow = GetAdjustedTime();
    const int64 nSince = nNow - 10 * 60;
    for (CAddress& addr : vAddr) {
        boost::this_thread::interruption_point();

        if (addr.nTime <= 100000000 || addr.nTime > nNow + 10 * 60)
            addr.nTime = static_cast<uint32_t>(nNow - 5 * 24 * 60 * 60);
        pfrom->AddAddressKnown(addr);
        const bool fReachable = IsReachable(addr);
        if (addr.nTime > nSince && !pfrom->fGetAddr && vAddr.size() <= 10 && addr.IsRoutable())
            RelayAddress(addr, fReachable);
        if (fReachable)
            vAddrOk.push_back(addr);
    }
    addrman.Add(vAddrOk, pfrom->addr, 2 * 60 * 60);
    if (vAddr.size() < MAX_ADDR_SZ)
        pfrom->fGetAddr = false;
    if (pfrom->fOneShot)
        pfrom->fDisconnect = true;
    return Outcome::Continue;
}

Outcome HandleGetAddr(CNode* pfrom)
{
    // Outbound peers asking for addresses are ignored.
    if (!pfrom->fInbound)
        return Outcome::Continue;
    // In 64 bits: the 32-bit product wraps from 49,711 days on.
    const int64 nCutOff = GetTime() - NodeLifespanSeconds();
    pfrom->vAddrToSend.clear();
    for (const CAddress& addr : addrman.GetAddr()) {
        if ((int64)addr.nTime > nCutOff)
            pfrom->PushAddress(addr);
    }
    return Outcome::Continue;
}

Outcome HandlePing(CNode* pfrom, CDataStream& vRecv)
{
    if (pfrom->nVersion > PONG_VERSION) {
        uint64 nonce = 0;
        vRecv >> nonce;
        // Echo the nonce, so the peer can tell which ping it answers.
        pfrom->PushMessage("pong", nonce);
    }
    return Outcome::Continue;
}

Outcome HandlePong(CNode* pfrom, CDataStream& vRecv, int64 nTimeReceived)
{
    const size_t nAvail = vRecv.size();
    uint64 nonce = 0;
    bool fPingFinished = false;
    std::string strProblem;

    if (nAvail >= sizeof(nonce)) {
        vRecv >> nonce;
        if (pfrom->nPingNonceSent != 0) {
            if (nonce == pfrom->nPingNonceSent) {
                fPingFinished = true;
                const int64 nPingUsecTime = nTimeReceived - pfrom->nPingUsecStart;
                if (nPingUsecTime > 0)
                    pfrom->nPingUsecTime = nPingUsecTime;
                else
                    strProblem = "Timing mishap"; // the clock went backwards
            } else {
                strProblem = "Nonce mismatch";
                if (nonce == 0) {
                    // A zero nonce cancels the ping.
                    fPingFinished = true;
                    strProblem = "Nonce zero";
                }
            }
        } else {
            strProblem = "Unsolicited pong without ping";
        }
    } else {
        fPingFinished = true;
        strProblem = "Short payload";
    }

    if (!strProblem.empty())
        LogPrint("net", "pong %s %s: %s, %x expected, %x received, %zu bytes\n", pfrom->addr.ToString(),
                 pfrom->strSubVer, strProblem, pfrom->nPingNonceSent, nonce, nAvail);
    if (fPingFinished)
        pfrom->nPingNonceSent = 0;
    return Outcome::Continue;
}

// ---------------------------------------------------------------------------
// Inventory and chain download

Outcome HandleInv(CNode* pfrom, CDataStream& vRecv)
{
    std::vector<CInv> vInv;
    if (!ReadBounded(pfrom, vRecv, MAX_INV_SZ, "inv", vInv))
        return Outcome::EndFalse;

    // The last block announced: one we already have there restarts the
    // download from it.
    size_t nLastBlock = vInv.size();
    for (size_t n = vInv.size(); n-- > 0;) {
        if (vInv[n].type == MSG_BLOCK) {
            nLastBlock = n;
            break;
        }
    }

    LOCK(cs_main);
    CTxDB txdb("r");
    for (size_t n = 0; n < vInv.size(); n++) {
        const CInv& inv = vInv[n];
        boost::this_thread::interruption_point();
        pfrom->AddInventoryKnown(inv);

        const bool fAlreadyHave = AlreadyHave(txdb, inv);
        if (LogAcceptCategory("net"))
            LogPrint("net", "  got inventory: %s  %s\n", InvText(inv), fAlreadyHave ? "have" : "new");

        if (!fAlreadyHave) {
            if (!fImporting)
                pfrom->AskFor(inv);
        } else if (inv.type == MSG_BLOCK && mapOrphanBlocks.count(inv.hash)) {
            PushGetBlocks(pfrom, pindexBest, GetOrphanRoot(inv.hash));
        } else if (n == nLastBlock) {
            BlockMap::iterator mi = mapBlockIndex.find(inv.hash);
            if (mi != mapBlockIndex.end()) {
                // The peer may be a long way ahead: ask for what follows.
                PushGetBlocks(pfrom, mi->second, uint256(0));
                if (fDebug)
                    LogPrintf("force request: %s\n", InvText(inv));
            }
        }

        // Wallets track what peers announce.
        GetMainSignals().Inventory(inv.hash);
    }
    return Outcome::Continue;
}

Outcome HandleGetData(CNode* pfrom, CDataStream& vRecv)
{
    std::vector<CInv> vInv;
    if (!ReadBounded(pfrom, vRecv, MAX_INV_SZ, "getdata", vInv))
        return Outcome::EndFalse;

    if (fDebug || vInv.size() != 1)
        LogPrint("net", "received getdata (%u invsz)\n", vInv.size());
    if ((fDebug && !vInv.empty()) || vInv.size() == 1) {
        if (LogAcceptCategory("net"))
            LogPrint("net", "received getdata for: %s\n", InvText(vInv[0]));
    }

    pfrom->vRecvGetData.insert(pfrom->vRecvGetData.end(), vInv.begin(), vInv.end());
    ProcessGetData(pfrom);
    return Outcome::Continue;
}

// The main-chain block after the last one locator has in common with us
// (the genesis block when none is), or null at our tip.
CBlockIndex* FirstAfter(const CBlockLocator& locator) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    CBlockIndex* pindex = locator.GetBlockIndex();
    return pindex ? pindex->pnext : nullptr;
}

Outcome HandleGetBlocks(CNode* pfrom, CDataStream& vRecv)
{
    CBlockLocator locator;
    uint256 hashStop;
    vRecv >> locator >> hashStop;

    LOCK(cs_main);
    CBlockIndex* pindex = FirstAfter(locator);
    int nLimit = MAX_GETBLOCKS_ANSWER;
    LogPrint("net", "getblocks %d to %s limit %d\n", (pindex ? pindex->nHeight : -1), hashStop.ToString(), nLimit);
    for (; pindex; pindex = pindex->pnext) {
        if (pindex->GetBlockHash() == hashStop) {
            LogPrint("net", "  getblocks stopping at %d %s\n", pindex->nHeight, pindex->GetBlockHash().ToString());
            break;
        }
        pfrom->PushInventory(CInv(MSG_BLOCK, pindex->GetBlockHash()));
        if (--nLimit <= 0) {
            // When the peer asks for this one, it hears of our best block
            // and comes back for the rest.
            LogPrint("net", "  getblocks stopping at limit %d %s\n", pindex->nHeight,
                     pindex->GetBlockHash().ToString());
            pfrom->hashContinue = pindex->GetBlockHash();
            break;
        }
    }
    return Outcome::Continue;
}

Outcome HandleGetHeaders(CNode* pfrom, CDataStream& vRecv)
{
    CBlockLocator locator;
    uint256 hashStop;
    vRecv >> locator >> hashStop;

    LOCK(cs_main);
    CBlockIndex* pindex = nullptr;
    if (locator.IsNull()) {
        // No locator: the peer asks for the one block hashStop.
        BlockMap::iterator mi = mapBlockIndex.find(hashStop);
        if (mi == mapBlockIndex.end())
            return Outcome::EndTrue;
        pindex = mi->second;
    } else {
        pindex = FirstAfter(locator);
    }

    LogPrint("net", "getheaders %d to %s\n", (pindex ? pindex->nHeight : -1), hashStop.ToString());
    std::vector<CBlock> vHeaders;
    int nLimit = MAX_HEADERS_ANSWER;
    for (; pindex; pindex = pindex->pnext) {
        vHeaders.push_back(CBlock(pindex->GetBlockHeader()));
        if (--nLimit <= 0 || pindex->GetBlockHash() == hashStop)
            break;
    }
    pfrom->PushMessage("headers", vHeaders);
    return Outcome::Continue;
}

// ---------------------------------------------------------------------------
// Transactions, blocks and signed broadcasts

Outcome HandleTx(CNode* pfrom, CDataStream& vRecv)
{
    CTransaction tx;
    vRecv >> tx;
    const CInv inv(MSG_TX, tx.GetHash());
    pfrom->AddInventoryKnown(inv);

    LOCK(cs_main);
    mapAlreadyAskedFor.erase(inv);

    bool fMissingInputs = false;
    if (AcceptToMemoryPool(mempool, tx, true, &fMissingInputs)) {
        RelayTransaction(tx, inv.hash);

        // Orphans waiting for this transaction, and then for those that
        // join the pool through it, breadth first.
        std::vector<uint256> vWorkQueue(1, inv.hash);
        std::vector<uint256> vEraseQueue(1, inv.hash);
        for (size_t i = 0; i < vWorkQueue.size(); i++) {
            std::map<uint256, std::set<uint256> >::const_iterator itByPrev =
                mapOrphanTransactionsByPrev.find(vWorkQueue[i]);
            if (itByPrev == mapOrphanTransactionsByPrev.end())
                continue;
            for (const uint256& orphanHash : itByPrev->second) {
                // A copy: acceptance scores it, and the store keeps it as
                // received.
                CTransaction orphanTx = mapOrphanTransactions.at(orphanHash);
                bool fMissingInputs2 = false;
                if (AcceptToMemoryPool(mempool, orphanTx, true, &fMissingInputs2)) {
                    LogPrint("mempool", "   accepted orphan tx %s\n", orphanHash.ToString());
                    RelayTransaction(orphanTx, orphanHash);
                    vWorkQueue.push_back(orphanHash);
                    vEraseQueue.push_back(orphanHash);
                } else if (!fMissingInputs2) {
                    // Invalid for a reason other than a missing parent.
                    vEraseQueue.push_back(orphanHash);
                    LogPrint("mempool", "   removed orphan tx %s\n", orphanHash.ToString());
                }
            }
        }
        for (const uint256& hash : vEraseQueue)
            EraseOrphanTx(hash);
    } else if (fMissingInputs) {
        AddOrphanTx(tx);
        const unsigned int nEvicted = LimitOrphanTxSize(MAX_ORPHAN_TRANSACTIONS);
        if (nEvicted > 0)
            LogPrint("mempool", "mapOrphan overflow, removed %u tx\n", nEvicted);
    }
    if (tx.nDoS)
        pfrom->Misbehaving(tx.nDoS);
    return Outcome::Continue;
}

Outcome HandleBlock(CNode* pfrom, CDataStream& vRecv)
{
    // Blocks from peers wait while the node imports its own.
    if (fImporting || fReindex)
        return Outcome::Continue;

    CBlock block;
    vRecv >> block;
    const uint256 hashBlock = block.GetHash();
    LogPrint("net", "received block %s\n", hashBlock.ToString());

    const CInv inv(MSG_BLOCK, hashBlock);
    pfrom->AddInventoryKnown(inv);

    LOCK(cs_main);
    if (ProcessBlock(pfrom, &block))
        mapAlreadyAskedFor.erase(inv);
    if (block.nDoS)
        pfrom->Misbehaving(block.nDoS);
    return Outcome::Continue;
}

Outcome HandleCheckpoint(CNode* pfrom, CDataStream& vRecv)
{
    CSyncCheckpoint checkpoint;
    vRecv >> checkpoint;

    LOCK(cs_main);
    if (checkpoint.ProcessSyncCheckpoint(pfrom)) {
        {
            LOCK(pfrom->cs_vSend);
            pfrom->hashCheckpointKnown = checkpoint.hashCheckpoint;
        }
        LOCK(cs_vNodes);
        for (CNode* pnode : vNodes)
            RelayCheckpointTo(checkpoint, pnode);
    }
    return Outcome::Continue;
}

Outcome HandleAlert(CNode* pfrom, CDataStream& vRecv)
{
    CAlert alert;
    vRecv >> alert;
    const uint256 hashAlert = alert.GetHash();
    {
        LOCK(pfrom->cs_vSend);
        if (pfrom->setKnown.count(hashAlert))
            return Outcome::Continue;
    }
    if (alert.ProcessAlert()) {
        {
            LOCK(pfrom->cs_vSend);
            pfrom->setKnown.insert(hashAlert);
        }
        LOCK(cs_vNodes);
        for (CNode* pnode : vNodes)
            alert.RelayTo(pnode);
    } else {
        pfrom->Misbehaving(10);
    }
    return Outcome::Continue;
}

Outcome HandleMempool(CNode* pfrom)
{
    LOCK2(cs_main, pfrom->cs_filter);
    std::vector<uint256> vtxid;
    mempool.queryHashes(vtxid);
    std::vector<CInv> vInv;
    for (const uint256& hash : vtxid) {
        CTransaction tx;
        if (!mempool.lookup(hash, tx))
            continue; // it left the pool meanwhile
        if (pfrom->pfilter->IsRelevantAndUpdate(tx, hash)) {
            vInv.push_back(CInv(MSG_TX, hash));
            if (vInv.size() == MAX_INV_SZ) {
                pfrom->PushMessage("inv", vInv);
                vInv.clear();
            }
        }
    }
    if (!vInv.empty())
        pfrom->PushMessage("inv", vInv);
    return Outcome::Continue;
}

Outcome HandleFilterLoad(CNode* pfrom, CDataStream& vRecv)
{
    CBloomFilter filter;
    vRecv >> filter;
    if (!filter.IsWithinSizeConstraints()) {
        // There is no excuse for sending a too-large filter.
        pfrom->Misbehaving(100);
    } else {
        LOCK(pfrom->cs_filter);
        pfrom->pfilter.reset(new CBloomFilter(filter));
        pfrom->pfilter->UpdateEmptyFull();
    }
    LOCK(pfrom->cs_filter);
    pfrom->fRelayTxes = true;
    return Outcome::Continue;
}

Outcome HandleFilterAdd(CNode* pfrom, CDataStream& vRecv)
{
    std::vector<unsigned char> vData;
    vRecv >> vData;
    // Nothing longer can be pushed in a script, so nothing longer can
    // usefully be matched.
    if (vData.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        pfrom->Misbehaving(100);
    } else {
        LOCK(pfrom->cs_filter);
        pfrom->pfilter->insert(vData);
    }
    return Outcome::Continue;
}

Outcome HandleFilterClear(CNode* pfrom)
{
    LOCK(pfrom->cs_filter);
    // The default filter: matches everything, ignores insertions.
    pfrom->pfilter.reset(new CBloomFilter());
    pfrom->fRelayTxes = true;
    return Outcome::Continue;
}

// ---------------------------------------------------------------------------
// Dispatch

// The handlers in the order their commands are compared.
struct CCommandHandler {
    const char* pszCommand;
    Outcome (*handle)(CNode* pfrom, CDataStream& vRecv, int64 nTimeReceived);
};

const CCommandHandler vHandlers[] = {
    {"verack", [](CNode* pfrom, CDataStream&, int64) { return HandleVerack(pfrom); }},
    {"addr", [](CNode* pfrom, CDataStream& vRecv, int64) { return HandleAddr(pfrom, vRecv); }},
    {"inv", [](CNode* pfrom, CDataStream& vRecv, int64) { return HandleInv(pfrom, vRecv); }},
    {"getdata", [](CNode* pfrom, CDataStream& vRecv, int64) { return HandleGetData(pfrom, vRecv); }},
    {"getblocks", [](CNode* pfrom, CDataStream& vRecv, int64) { return HandleGetBlocks(pfrom, vRecv); }},
    {"checkpoint", [](CNode* pfrom, CDataStream& vRecv, int64) { return HandleCheckpoint(pfrom, vRecv); }},
    {"getheaders", [](CNode* pfrom, CDataStream& vRecv, int64) { return HandleGetHeaders(pfrom, vRecv); }},
    {"tx", [](CNode* pfrom, CDataStream& vRecv, int64) { return HandleTx(pfrom, vRecv); }},
    {"block", [](CNode* pfrom, CDataStream& vRecv, int64) { return HandleBlock(pfrom, vRecv); }},
    {"getaddr", [](CNode* pfrom, CDataStream&, int64) { return HandleGetAddr(pfrom); }},
    {"mempool", [](CNode* pfrom, CDataStream&, int64) { return HandleMempool(pfrom); }},
    {"ping", [](CNode* pfrom, CDataStream& vRecv, int64) { return HandlePing(pfrom, vRecv); }},
    {"pong", [](CNode* pfrom, CDataStream& vRecv, int64 nTime) { return HandlePong(pfrom, vRecv, nTime); }},
    {"alert", [](CNode* pfrom, CDataStream& vRecv, int64) { return HandleAlert(pfrom, vRecv); }},
    {"filterload", [](CNode* pfrom, CDataStream& vRecv, int64) { return HandleFilterLoad(pfrom, vRecv); }},
    {"filteradd", [](CNode* pfrom, CDataStream& vRecv, int64) { return HandleFilterAdd(pfrom, vRecv); }},
    {"filterclear", [](CNode* pfrom, CDataStream&, int64) { return HandleFilterClear(pfrom); }},
};

// -dropmessagestest=n drops about one received message in n (a testing aid).
bool DropReceivedMessageForTest()
{
    std::map<std::string, std::string>::const_iterator it = mapArgs.find("-dropmessagestest");
    return it != mapArgs.end() && GetRand(atoi64(it->second)) == 0;
}

bool ProcessMessage(CNode* pfrom, const std::string& strCommand, CDataStream& vRecv, int64 nTimeReceived)
{
    RandAddSeedPerfmon();
    LogPrint("net", "received: %s (%u bytes)\n", strCommand, vRecv.size());
    if (DropReceivedMessageForTest()) {
        LogPrintf("dropmessagestest DROPPING RECV MESSAGE\n");
        return true;
    }

    Outcome outcome = Outcome::Continue;
    if (strCommand == "version") {
        outcome = HandleVersion(pfrom, vRecv);
    } else if (pfrom->nVersion == 0) {
        // Nothing but "version" before "version".
        pfrom->Misbehaving(1);
        return false;
    } else {
        for (const CCommandHandler& handler : vHandlers) {
            if (strCommand == handler.pszCommand) {
                outcome = handler.handle(pfrom, vRecv, nTimeReceived);
                break;
            }
        }
        // A command without a handler is ignored: newer peers may send
        // messages this node does not know.
    }
    if (outcome != Outcome::Continue)
        return outcome == Outcome::EndTrue;

    // The peers we connected to ourselves are alive: keep their addresses
    // fresh.
    if (pfrom->fNetworkNode) {
        if (strCommand == "version" || strCommand == "addr" || strCommand == "inv" || strCommand == "getdata" ||
            strCommand == "ping")
            AddressCurrentlyConnected(pfrom->addr);
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Orphan transactions

bool AddOrphanTx(const CTransaction& tx)
{
    const uint256 hash = tx.GetHash();
    if (mapOrphanTransactions.count(hash))
        return false;

    // An orphan costs memory until its parents come, if they ever do: only
    // small ones are kept, so the store stays bounded (10,000 orphans of at
    // most 5,000 bytes).
    const unsigned int nSize = ::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION);
    if (nSize > MAX_ORPHAN_TX_SIZE) {
        LogPrint("mempool", "ignoring large orphan tx (size: %u, hash: %s)\n", nSize, hash.ToString());
        return false;
    }

    mapOrphanTransactions[hash] = tx;
    for (const CTxIn& txin : tx.vin)
        mapOrphanTransactionsByPrev[txin.prevout.hash].insert(hash);

    LogPrint("mempool", "stored orphan tx %s (mapsz %u)\n", hash.ToString(), mapOrphanTransactions.size());
    return true;
}

void EraseOrphanTx(const uint256& hash)
{
    std::map<uint256, CTransaction>::iterator it = mapOrphanTransactions.find(hash);
    if (it == mapOrphanTransactions.end())
        return;
    for (const CTxIn& txin : it->second.vin) {
        std::map<uint256, std::set<uint256> >::iterator itPrev = mapOrphanTransactionsByPrev.find(txin.prevout.hash);
        if (itPrev == mapOrphanTransactionsByPrev.end())
            continue;
        itPrev->second.erase(hash);
        if (itPrev->second.empty())
            mapOrphanTransactionsByPrev.erase(itPrev);
    }
    mapOrphanTransactions.erase(it);
}

unsigned int LimitOrphanTxSize(unsigned int nMaxOrphans)
{
    unsigned int nEvicted = 0;
    while (mapOrphanTransactions.size() > nMaxOrphans) {
        // Evict a random orphan: the first at or after a random id.
        const uint256 randomhash = GetRandHash();
        std::map<uint256, CTransaction>::iterator it = mapOrphanTransactions.lower_bound(randomhash);
        if (it == mapOrphanTransactions.end())
            it = mapOrphanTransactions.begin();
        EraseOrphanTx(it->first);
        ++nEvicted;
    }
    return nEvicted;
}

// ---------------------------------------------------------------------------
// Data requests

bool AlreadyHave(CTxDB& txdb, const CInv& inv)
{
    switch (inv.type) {
    case MSG_TX:
        return mempool.exists(inv.hash) || mapOrphanTransactions.count(inv.hash) || txdb.ContainsTx(inv.hash);
    case MSG_BLOCK:
        return mapBlockIndex.count(inv.hash) || mapOrphanBlocks.count(inv.hash);
    }
    // Never ask for what we would not know what to do with.
    return true;
}

namespace {

// Sends the block of pindex as pfrom asked for it in inv: whole, or as a
// merkle block followed by the matching transactions the peer lacks. False
// when the block cannot be read from disk (nothing is sent then).
bool PushBlock(CNode* pfrom, const CInv& inv, const CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    CBlock block;
    // A block we cannot read is never served as what the read left behind:
    // an empty block, or a merkle block over no transactions.
    if (!block.ReadFromDisk(pindex) || block.vtx.empty())
        return error("ProcessGetData() : cannot read block %s from disk", inv.hash.ToString());

    if (inv.type == MSG_BLOCK) {
        pfrom->PushMessage("block", block);
        return true;
    }

    LOCK(pfrom->cs_filter);
    CMerkleBlock merkleBlock(block, *pfrom->pfilter);
    pfrom->PushMessage("merkleblock", merkleBlock);
    // The matching transactions follow, except those the peer already has.
    for (const std::pair<unsigned int, uint256>& match : merkleBlock.vMatchedTxn) {
        bool fKnown;
        {
            LOCK(pfrom->cs_inventory);
            fKnown = pfrom->setInventoryKnown.count(CInv(MSG_TX, match.second)) != 0;
        }
        if (!fKnown)
            pfrom->PushMessage("tx", block.vtx[match.first]);
    }
    return true;
}

} // namespace

void ProcessGetData(CNode* pfrom)
{
    std::deque<CInv>::iterator it = pfrom->vRecvGetData.begin();
    std::vector<CInv> vNotFound;
    const uint64 nSendBufferSize = SendBufferSize();

    LOCK(cs_main);
    while (it != pfrom->vRecvGetData.end()) {
        // Don't bother if the send buffer is too full to respond anyway, and
        // pace block answers by what has really left for the peer.
        if (SendQueueSize(pfrom) >= nSendBufferSize)
            break;
        if (pfrom->BlockAnswersPaced())
            break;
        boost::this_thread::interruption_point();

        const CInv& inv = *it;
        it++;

        if (IsBlockRequest(inv)) {
            pfrom->nBlocksRequested++;
            BlockMap::iterator mi = mapBlockIndex.find(inv.hash);
            if (mi != mapBlockIndex.end()) {
                const CBlockIndex* pindex = mi->second;
                // Only a block off the main chain is measured against the
                // last checkpoint (whose search costs a lookup per
                // checkpoint, for every block served).
                const CBlockIndex* pcheckpoint = pindex->IsInMainChain() ? nullptr : Checkpoints::GetLastCheckpoint(mapBlockIndex);
                if (pcheckpoint && pcheckpoint->nHeight > pindex->nHeight) {
                    // An old side branch below a checkpoint is of no use to
                    // anyone; serving it would only help an attacker.
                    fprintf(stdout, "ProcessGetData(): ignoring request for old block that isn't in the main chain\n");
                } else if (!PushBlock(pfrom, inv, pindex)) {
                    vNotFound.push_back(inv);
                } else if (inv.hash == pfrom->hashContinue) {
                    // The last block of a "getblocks" answer: announce our
                    // best block directly, so that the peer asks for the
                    // next batch.
                    pfrom->PushMessage("inv", std::vector<CInv>(1, CInv(MSG_BLOCK, hashBestChain)));
                    pfrom->hashContinue = 0;
                }
            }
        } else if (inv.IsKnownType()) {
            bool fPushed = false;
            // Transactions announced lately are served from the relay map,
            // even when they have left the pool.
            {
                LOCK(cs_mapRelay);
                std::map<CInv, CDataStream>::const_iterator mi = mapRelay.find(inv);
                if (mi != mapRelay.end()) {
                    pfrom->PushMessage(inv.GetCommand(), mi->second);
                    fPushed = true;
                }
            }
            if (!fPushed && inv.type == MSG_TX) {
                CTransaction tx;
                if (mempool.lookup(inv.hash, tx)) {
                    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
                    ss.reserve(1000);
                    ss << tx;
                    pfrom->PushMessage("tx", ss);
                    fPushed = true;
                }
            }
            if (!fPushed)
                vNotFound.push_back(inv);
        }

        // Wallets track what peers ask for.
        GetMainSignals().Inventory(inv.hash);

        // One block per call: other peers' messages interleave with a
        // large download.
        if (IsBlockRequest(inv))
            break;
    }
    pfrom->vRecvGetData.erase(pfrom->vRecvGetData.begin(), it);

    // Whatever we could not serve is named, so the peer need not wait for
    // it.
    if (!vNotFound.empty())
        pfrom->PushMessage("notfound", vNotFound);
}

// ---------------------------------------------------------------------------
// Receiving

// Lets each wallet rebroadcast its unconfirmed transactions when it finds
// it time to (the wallet keeps the timer), once a peer past "version" is
// reached and the initial download is over. Runs on the message thread's
// receive side, under the peer's cs_vRecvMsg: the wallet's relay takes
// cs_main, cs_wallet, cs_vNodes and each peer's cs_filter and
// cs_inventory, which all rank after cs_vRecvMsg but before the cs_vSend
// the send loop holds. A busy cs_main puts it off to a later pass, as the
// send loop's work is.
static void RebroadcastWalletTransactions(CNode* pfrom)
{
    if (pfrom->nVersion == 0 || fReindex || fImporting)
        return;
    TRY_LOCK(cs_main, lockMain);
    if (lockMain && !IsInitialBlockDownload())
        ResendWalletTransactions(false);
}

bool ProcessMessages(CNode* pfrom)
{
    // Called through the network signals, by the message thread holding
    // the peer's receive lock.
    AssertLockHeld(pfrom->cs_vRecvMsg);
    RebroadcastWalletTransactions(pfrom);
    // Earlier requests are answered before a new message is taken.
    if (!pfrom->vRecvGetData.empty())
        ProcessGetData(pfrom);
    if (!pfrom->vRecvGetData.empty())
        return true;

    bool fOk = true;
    // Messages taken from the front of the queue (removed at the end).
    size_t nConsumed = 0;
    const uint64 nSendBufferSize = SendBufferSize();
    while (!pfrom->fDisconnect && nConsumed < pfrom->vRecvMsg.size()) {
        // A peer that does not read its answers gets no new ones.
        if (SendQueueSize(pfrom) >= nSendBufferSize)
            break;

        CNetMessage& msg = pfrom->vRecvMsg[nConsumed];
        if (!msg.complete())
            break;
        nConsumed++;

        if (memcmp(msg.hdr.pchMessageStart, Params().MessageStart(), CMessageHeader::MESSAGE_START_SIZE) != 0) {
            LogPrintf("\n\nPROCESSMESSAGE: INVALID MESSAGESTART\n\n");
            fOk = false;
            break;
        }

        const CMessageHeader& hdr = msg.hdr;
        if (!hdr.IsValid()) {
            LogPrintf("\n\nPROCESSMESSAGE: ERRORS IN HEADER %s\n\n\n", hdr.GetCommand());
            continue;
        }
        const std::string strCommand = hdr.GetCommand();
        const unsigned int nMessageSize = hdr.nMessageSize;

        const uint256 hash = Hash(msg.vRecv.begin(), msg.vRecv.begin() + nMessageSize);
        unsigned int nChecksum = 0;
        memcpy(&nChecksum, hash.begin(), sizeof(nChecksum));
        if (nChecksum != hdr.nChecksum) {
            LogPrintf("ProcessMessages(%s, %u bytes) : CHECKSUM ERROR nChecksum=%08x hdr.nChecksum=%08x\n", strCommand,
                      nMessageSize, nChecksum, hdr.nChecksum);
            continue;
        }

        // The payload leaves the queue before the handler runs: a handler
        // that disconnects the peer empties the queue, and must not pull the
        // stream it reads from out from under itself.
        CDataStream vRecv(std::move(msg.vRecv));
        const int64 nTime = msg.nTime;

        bool fRet = false;
        try {
            fRet = ProcessMessage(pfrom, strCommand, vRecv, nTime);
            boost::this_thread::interruption_point();
        } catch (const std::ios_base::failure& e) {
            if (strstr(e.what(), "end of data")) {
                // Allow exceptions from under-length message on vRecv.
                LogPrintf("ProcessMessages(%s, %u bytes) : Exception '%s' caught, normally caused by a message being "
                          "shorter than its stated length\n",
                          strCommand, nMessageSize, e.what());
            } else if (strstr(e.what(), "size too large")) {
                // Allow exceptions from over-long size.
                LogPrintf("ProcessMessages(%s, %u bytes) : Exception '%s' caught\n", strCommand, nMessageSize,
                          e.what());
            } else {
                PrintExceptionContinue(&e, "ProcessMessages()");
            }
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (const std::exception& e) {
            PrintExceptionContinue(&e, "ProcessMessages()");
        } catch (...) {
            PrintExceptionContinue(nullptr, "ProcessMessages()");
        }

        if (!fRet)
            LogPrintf("ProcessMessage(%s, %u bytes) FAILED\n", strCommand, nMessageSize);
        break;
    }

    // A peer being dropped may have had its queue emptied under us: leave
    // it alone.
    if (!pfrom->fDisconnect)
        pfrom->vRecvMsg.erase(pfrom->vRecvMsg.begin(), pfrom->vRecvMsg.begin() + nConsumed);
    return fOk;
}

// ---------------------------------------------------------------------------
// Sending

namespace {

// Keep-alive ping when none is outstanding for PING_INTERVAL seconds; a
// queued one (asked for by an operator) goes at once.
void SendPingIfDue(CNode* pto)
{
    bool fPingSend = pto->fPingQueued;
    if (pto->nPingNonceSent == 0 && pto->nPingUsecStart + PING_INTERVAL * 1000000 < GetTimeMicros())
        fPingSend = true;
    if (!fPingSend)
        return;
    uint64 nonce = 0;
    while (nonce == 0)
        GetRandBytes(reinterpret_cast<unsigned char*>(&nonce), sizeof(nonce));
    pto->fPingQueued = false;
    pto->nPingUsecStart = GetTimeMicros();
    if (pto->nVersion > PONG_VERSION) {
        pto->nPingNonceSent = nonce;
        pto->PushMessage("ping", nonce);
    } else {
        // An old peer takes no nonce and sends no "pong".
        pto->nPingNonceSent = 0;
        pto->PushMessage("ping");
    }
}

// Our address to every peer once a day. The caller holds a peer's
// cs_vSend, which the lock order puts after cs_vNodes: cs_vNodes is only
// tried, since a thread that holds it may be waiting for that cs_vSend
// (relaying a broadcast), and waiting here would invert the order and
// deadlock. A busy table puts the rebroadcast off to a later pass. The
// first rebroadcast leaves the peers' known addresses alone (they have just
// heard from us); later ones clear them so that ours goes out again.
// AdvertizeLocal takes nothing but a leaf lock.
void RebroadcastOurAddressIfDue() EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    if (IsInitialBlockDownload() || GetTime() - nLastRebroadcast <= 24 * 60 * 60)
        return;
    TRY_LOCK(cs_vNodes, lockNodes);
    if (!lockNodes)
        return;
    for (CNode* pnode : vNodes) {
        // Periodically clear setAddrKnown to allow refresh broadcasts.
        if (nLastRebroadcast)
            pnode->setAddrKnown.clear();
        AdvertizeLocal(pnode);
    }
    if (!vNodes.empty())
        nLastRebroadcast = GetTime();
}

// The queued addresses the peer has not heard of, in batches (for the
// trickle peer only).
void SendQueuedAddresses(CNode* pto)
{
    std::vector<CAddress> vAddr;
    vAddr.reserve(std::min<size_t>(pto->vAddrToSend.size(), MAX_SEND_BATCH));
    for (const CAddress& addr : pto->vAddrToSend) {
        // The peer may have heard of it since it was queued.
        if (pto->setAddrKnown.insert(addr).second) {
            vAddr.push_back(addr);
            if (vAddr.size() >= MAX_SEND_BATCH) {
                pto->PushMessage("addr", vAddr);
                vAddr.clear();
            }
        }
    }
    pto->vAddrToSend.clear();
    if (!vAddr.empty())
        pto->PushMessage("addr", vAddr);
}

// Whether a transaction announcement waits for a pass in which the peer is
// the trickle peer: the salted choice announces about one in four at once,
// so that where a transaction came from is harder to tell.
bool TrickleHoldsBack(const CInv& inv)
{
    if (hashTrickleSalt == 0)
        hashTrickleSalt = GetRandHash();
    uint256 hashRand = inv.hash ^ hashTrickleSalt;
    hashRand = Hash(hashRand.begin(), hashRand.end());
    return (*hashRand.begin() & 3) != 0;
}

// The queued inventory the peer does not know, in batches; held-back
// transactions stay queued.
void SendQueuedInventory(CNode* pto, bool fSendTrickle)
{
    std::vector<CInv> vInv;
    {
        // The peer's cs_inventory ranks with the send lock we hold, so it is
        // only tried: a thread queueing an announcement holds it for a
        // moment, and the queue then waits for the next pass.
        TRY_LOCK(pto->cs_inventory, lockInventory);
        if (lockInventory) {
            std::vector<CInv> vInvWait;
            for (const CInv& inv : pto->vInventoryToSend) {
                if (pto->setInventoryKnown.count(inv))
                    continue;
                if (inv.type == MSG_TX && !fSendTrickle && TrickleHoldsBack(inv)) {
                    vInvWait.push_back(inv);
                    continue;
                }
                if (pto->setInventoryKnown.insert(inv).second) {
                    vInv.push_back(inv);
                    if (vInv.size() >= MAX_SEND_BATCH) {
                        pto->PushMessage("inv", vInv);
                        vInv.clear();
                    }
                }
            }
            pto->vInventoryToSend = std::move(vInvWait);
        }
    }
    if (!vInv.empty())
        pto->PushMessage("inv", vInv);
}

// Data requests whose time has come, in batches; each leaves the queue,
// requested or (already had) not.
void SendDueRequests(CNode* pto) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    std::vector<CInv> vGetData;
    const int64 nNow = GetTime() * 1000000;
    std::optional<CTxDB> txdb;
    while (!pto->mapAskFor.empty() && pto->mapAskFor.begin()->first <= nNow) {
        const CInv& inv = pto->mapAskFor.begin()->second;
        if (!txdb)
            txdb.emplace("r");
        if (!AlreadyHave(*txdb, inv)) {
            if (fDebug)
                LogPrint("net", "sending getdata: %s\n", InvText(inv));
            vGetData.push_back(inv);
            if (vGetData.size() >= MAX_SEND_BATCH) {
                pto->PushMessage("getdata", vGetData);
                vGetData.clear();
            }
            mapAlreadyAskedFor[inv] = nNow;
        }
        pto->mapAskFor.erase(pto->mapAskFor.begin());
    }
    if (!vGetData.empty())
        pto->PushMessage("getdata", vGetData);
}

} // namespace

bool SendMessages(CNode* pto, bool fSendTrickle)
{
    // Called through the network signals, by the message thread holding
    // the peer's send lock.
    AssertLockHeld(pto->cs_vSend);

    // The caller holds pto's cs_vSend, which others take after cs_main:
    // waiting for cs_main here could deadlock. A busy cs_main skips this
    // peer for this pass.
    TRY_LOCK(cs_main, lockMain);
    if (!lockMain)
        return true;

    // Nothing before the peer's "version" has been accepted.
    if (pto->nVersion == 0)
        return true;

    SendPingIfDue(pto);

    // Start block download from the peer chosen for it.
    if (pto->fStartSync && !fImporting && !fReindex) {
        pto->fStartSync = false;
        PushGetBlocks(pto, pindexBest, uint256(0));
    }

    RebroadcastOurAddressIfDue();
    // Addresses go to the trickle peer only.
    if (fSendTrickle)
        SendQueuedAddresses(pto);
    SendQueuedInventory(pto, fSendTrickle);
    SendDueRequests(pto);
    return true;
}

// ---------------------------------------------------------------------------
// The chain's way to the peers, and what the network learns of the chain

void PushGetBlocks(CNode* pnode, CBlockIndex* pindexBegin, uint256 hashEnd)
{
    // The same request again would only bring the same answer.
    if (pindexBegin == pnode->pindexLastGetBlocksBegin && hashEnd == pnode->hashLastGetBlocksEnd)
        return;
    pnode->pindexLastGetBlocksBegin = pindexBegin;
    pnode->hashLastGetBlocksEnd = hashEnd;

    pnode->PushMessage("getblocks", CBlockLocator(pindexBegin), hashEnd);
}

bool RelayCheckpointTo(const CSyncCheckpoint& checkpoint, CNode* pnode)
{
    // hashCheckpointKnown is tested and set under the peer's send lock, so
    // two threads never both send the same checkpoint to one peer.
    LOCK(pnode->cs_vSend);
    if (pnode->nVersion == 0)
        return false;
    if (pnode->hashCheckpointKnown == checkpoint.hashCheckpoint)
        return false;
    pnode->hashCheckpointKnown = checkpoint.hashCheckpoint;
    pnode->PushMessage("checkpoint", checkpoint);
    return true;
}

namespace {

bool PeerMisbehavingImpl(CNode* pnode, int howmuch)
{
    return pnode->Misbehaving(howmuch);
}

void PeerAskForImpl(CNode* pnode, const CInv& inv)
{
    pnode->AskFor(inv);
}

void AnnounceBlockImpl(const uint256& hash, int nHeight, int nBlockEstimate)
{
    LOCK(cs_vNodes);
    for (CNode* pnode : vNodes)
        if (nHeight > (pnode->nStartingHeight != -1 ? pnode->nStartingHeight - 2000 : nBlockEstimate))
            pnode->PushInventory(CInv(MSG_BLOCK, hash));
}

void RelayCheckpointImpl(const CSyncCheckpoint& checkpoint)
{
    LOCK(cs_vNodes);
    for (CNode* pnode : vNodes)
        RelayCheckpointTo(checkpoint, pnode);
}

int BestHeightForPeers() LOCKS_EXCLUDED(cs_main)
{
    LOCK(cs_main);
    return nBestHeight;
}

bool ImportingForPeers()
{
    return fImporting || fReindex;
}

void PeersStopping()
{
    // Block-template users poll the pool's update count: a change makes
    // them drop what they wait on.
    mempool.AddTransactionsUpdated(1);
}

} // namespace

CChainPeers ChainPeers()
{
    CChainPeers peers;
    peers.Misbehaving = PeerMisbehavingImpl;
    peers.AskFor = PeerAskForImpl;
    peers.PushGetBlocks = PushGetBlocks;
    peers.AnnounceBlock = AnnounceBlockImpl;
    peers.RelayCheckpoint = RelayCheckpointImpl;
    return peers;
}

void RegisterNodeChainState(CNodeSignals& nodeSignals)
{
    nodeSignals.GetBestHeight.connect(&BestHeightForPeers);
    nodeSignals.IsImporting.connect(&ImportingForPeers);
    nodeSignals.Stopping.connect(&PeersStopping);
}

void UnregisterNodeChainState(CNodeSignals& nodeSignals)
{
    nodeSignals.Stopping.disconnect(&PeersStopping);
    nodeSignals.IsImporting.disconnect(&ImportingForPeers);
    nodeSignals.GetBestHeight.disconnect(&BestHeightForPeers);
}

void RegisterNodeSignals(CNodeSignals& nodeSignals)
{
    nodeSignals.ProcessMessages.connect(&ProcessMessages);
    nodeSignals.SendMessages.connect(&SendMessages);
    RegisterNodeChainState(nodeSignals);
}

void UnregisterNodeSignals(CNodeSignals& nodeSignals)
{
    UnregisterNodeChainState(nodeSignals);
    nodeSignals.ProcessMessages.disconnect(&ProcessMessages);
    nodeSignals.SendMessages.disconnect(&SendMessages);
}
