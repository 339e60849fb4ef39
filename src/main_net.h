// main_net.h - the peer bridge: the peer-message layer between the chain
// (main.h) and the peers (net.h). It turns each peer's messages into chain,
// pool and relay actions (ProcessMessages), runs the per-peer send loop
// (SendMessages), serves data requests, keeps the orphan transactions
// waiting for their parents. It also implements the chain's way to the
// peers (main.h, CChainPeers; ChainPeers below), which start-up installs,
// and tells the network the chain state it needs through its node signals
// (net.h, CNodeSignals; RegisterNodeChainState below).
//
// Owns:
//  - the orphan transactions (mapOrphanTransactions and its index);
//  - the daily address rebroadcast time (nLastRebroadcast);
//  - the address lifespan setting (nNodeLifespan).
//
// The network threads never call the chain: start-up connects the two
// entry points below to the network signals (RegisterNodeSignals) and the
// message thread fires them for every peer on every pass. Both run on that
// one thread only.
//
// Locks: ProcessMessages runs with the peer's cs_vRecvMsg held by its
// caller; each handler takes cs_main (and the other locks it needs) only
// around its own chain, pool or relay work, in the order cs_main, then
// cs_hashSyncCheckpoint, cs_mapRelay, cs_mapAlerts, cs_vNodes or a peer's
// cs_filter, then a peer's cs_inventory or cs_vSend. The wallets'
// unforced rebroadcast (cs_main, cs_wallet, then the relay's locks) runs
// there too, before the peer's messages: never under a peer's cs_vSend.
// SendMessages runs with the peer's cs_vSend held by its caller, which is
// against that order: it only tries cs_main and cs_vNodes and skips what it
// cannot take at once. The orphan transactions are guarded by cs_main.
//
// Wire forms of the messages handled here: each is read from the payload
// in network form at the peer's receive version; vectors are a compact-size
// count and their elements. "version": nVersion (int32), nServices
// (uint64), nTime (int64), addrMe (CAddress), then, each only while bytes
// remain, addrFrom (CAddress) with nNonce (uint64), strSubVer (string),
// nStartingHeight (int32), fRelayTxes (one byte). "ping"/"pong": a uint64
// nonce. "addr": vector of CAddress. "inv", "getdata", "notfound": vector
// of CInv. "getblocks", "getheaders": CBlockLocator, hashStop (32 bytes).
// "headers": vector of CBlock holding only the header (80 bytes, then an
// empty transaction vector and an empty signature). "tx", "block",
// "checkpoint", "alert", "filterload", "filteradd" (byte vector),
// "merkleblock": their types' network forms. "verack", "getaddr",
// "mempool", "filterclear": empty.
//
// Settings: nNodeLifespan is written once by start-up before any other
// thread runs and read without a lock afterwards.
#ifndef KOVRELD_MAIN_NET_H
#define KOVRELD_MAIN_NET_H

#include "main.h"
#include "sync.h"
#include "uint256.h"

#include <cstdint>
#include <map>
#include <set>

class CBlockIndex;
class CNode;
class CSyncCheckpoint;
class CTxDB;
struct CNodeSignals;

/** -addrlifespan, days (default 7): how old an address may be and still be
 *  handed to a peer that asks for addresses. */
extern uint32_t nNodeLifespan;
/** -addrlifespan (default 7) held in [0, 4294967295]: a value outside is
 *  taken as the nearer bound instead of wrapping round. */
uint32_t NodeLifespanArg();
/** nNodeLifespan in seconds. Computed in 64 bits: the product overflows 32
 *  bits from 49,711 days on, which would turn a long lifespan into a short
 *  one. */
int64_t NodeLifespanSeconds();

/** Seconds between the keep-alive pings sent to a peer. */
static const int64 PING_INTERVAL = 2 * 60;
/** An orphan transaction larger than this (bytes, network form) is not kept. */
static const unsigned int MAX_ORPHAN_TX_SIZE = 5000;
/** Most entries in one "addr" message. */
static const unsigned int MAX_ADDR_SZ = 1000;
/** Most blocks announced in answer to one "getblocks". */
static const int MAX_GETBLOCKS_ANSWER = 500;
/** Most headers sent in answer to one "getheaders". */
static const int MAX_HEADERS_ANSWER = 2000;
/** Most entries in one "addr", "inv" or "getdata" sent by the send loop. */
static const unsigned int MAX_SEND_BATCH = 1000;

/** Orphan transactions by id, and for each transaction they spend from, the
 *  ids of the orphans spending it (a set emptied is removed with its key).
 *  Guarded by cs_main; at most MAX_ORPHAN_TRANSACTIONS after an insertion. */
extern std::map<uint256, CTransaction> mapOrphanTransactions GUARDED_BY(cs_main);
extern std::map<uint256, std::set<uint256> > mapOrphanTransactionsByPrev GUARDED_BY(cs_main);

/** When our address was last announced to every peer (seconds); 0 until
 *  the first daily rebroadcast, which leaves the peers' known addresses as
 *  they are (they have just heard from us); every later one clears them so
 *  the address goes out again. Guarded by cs_main. */
extern int64 nLastRebroadcast GUARDED_BY(cs_main);

/** Keeps a copy of tx as an orphan; false when it is kept already or is
 *  larger than MAX_ORPHAN_TX_SIZE. */
bool AddOrphanTx(const CTransaction& tx) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
/** Forgets the orphan hash and its index entries; nothing when unknown. */
void EraseOrphanTx(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
/** Evicts orphans picked at random until at most nMaxOrphans remain;
 *  returns how many went. */
unsigned int LimitOrphanTxSize(unsigned int nMaxOrphans) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Whether inv needs no download: a transaction in the pool, among the
 *  orphans or in the transaction index; a block indexed or kept as an
 *  orphan; any other type always. */
bool AlreadyHave(CTxDB& txdb, const CInv& inv) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Serves the front of pfrom's queued data requests: stops while its send
 *  queue is full or its block answers have not left the socket, and after
 *  one block; items it cannot serve are answered in one "notfound". Takes
 *  cs_main. */
void ProcessGetData(CNode* pfrom) LOCKS_EXCLUDED(cs_main);

/** Lets the wallets rebroadcast what is due (once pfrom is past "version",
 *  out of the initial download, cs_main free), then handles at most one
 *  complete message of pfrom (after its queued data requests). False only
 *  when a message with another network's message start was met: the peer
 *  must then be dropped. Caller holds pfrom's cs_vRecvMsg. */
bool ProcessMessages(CNode* pfrom);

/** Queues what pto is owed: pings, the first "getblocks", our address once
 *  a day, trickled address and inventory announcements, due data requests.
 *  fSendTrickle: pto is this pass's trickle peer. Always true. Caller holds
 *  pto's cs_vSend. */
bool SendMessages(CNode* pto, bool fSendTrickle);

/** Sends "getblocks" with a locator from pindexBegin (the genesis hash alone
 *  when null) and hashEnd, unless that is exactly the last "getblocks" sent
 *  to pnode. */
void PushGetBlocks(CNode* pnode, CBlockIndex* pindexBegin, uint256 hashEnd) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Sends checkpoint to pnode unless the peer has not finished its version
 *  exchange or already knows it; true when sent. Takes the peer's cs_vSend. */
bool RelayCheckpointTo(const CSyncCheckpoint& checkpoint, CNode* pnode);

/** The bridge's side of the chain's way to the peers (main.h, CChainPeers),
 *  for SetChainPeers: misbehaviour and requests go to the given peer
 *  (CNode::Misbehaving, CNode::AskFor, PushGetBlocks); a new best block is
 *  announced and a checkpoint relayed to every peer of vNodes under
 *  cs_vNodes. */
CChainPeers ChainPeers();

/** Connects what the network learns of the chain (CNodeSignals: the best
 *  height, read under cs_main; whether blocks are being imported or
 *  reindexed; the network's stop, which bumps the pool's update count for
 *  the block-template users); Unregister disconnects the same three. */
void RegisterNodeChainState(CNodeSignals& nodeSignals);
void UnregisterNodeChainState(CNodeSignals& nodeSignals);

/** Connects ProcessMessages and SendMessages to the two signals, and the
 *  chain state above, before any thread fires them; Unregister disconnects
 *  the same. */
void RegisterNodeSignals(CNodeSignals& nodeSignals);
void UnregisterNodeSignals(CNodeSignals& nodeSignals);

#endif // KOVRELD_MAIN_NET_H
