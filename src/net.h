// net.h - the peer table and the peer object: one CNode per connection, with
// its send and receive queues, the handshake state, what the peer is known
// to have, what is still to be announced to it or asked of it, its
// misbehaviour score, ping bookkeeping and its connection Bloom filter; the
// state shared by all peers (the ban list, the traffic counters, the relay
// map, the latest request time of each inventory item, the nonce of our last
// "version", the two network signals); our own addresses with the
// reachable and limited networks (net_local.cpp); the connection manager
// with the network threads (net_conn.cpp); port mapping and DNS seeding
// (net_seed.cpp). The threads and the peers' life cycle are described with
// their declarations below.
//
// Owns:
//  - vNodes, the connected peers. The table holds one reference on each of
//    its peers; a thread that works on a peer outside cs_vNodes holds its own
//    (AddRef/Release) for that time. A peer is deleted only once it has left
//    the table and its count is 0. pnodeSync: the peer chosen for block
//    download, or null.
//  - CNode::setBanned: network address (port ignored) -> ban end time. Kept
//    for the life of the process, never saved. An expired entry is erased
//    when its address is checked, and every expired entry when an address
//    is banned, so the list holds at most the addresses banned within one
//    -bantime.
//  - mapRelay: serialized transactions announced in the last 15 minutes,
//    served to peers that ask for them; vRelayExpiration: (expiry time, item)
//    in relay order. Pruned on every relay.
//  - mapAlreadyAskedFor: inventory item -> the latest time (microseconds) a
//    request for it was scheduled or sent, to any peer. An entry more than
//    ASK_SPACING_MICROS in the past can no longer delay a request, so AskFor
//    drops such entries (every ASK_SPACING_MICROS at most): unanswered
//    requests do not pile up. nLastAskForTime: the latest request time AskFor
//    handed out, which keeps successive requests in order;
//    nNextAskedForSweep: when AskFor next drops old entries.
//  - nLocalHostNonce: the nonce of the last "version" sent (to recognise a
//    connection to ourselves); nLocalServices: the services we announce.
//  - CNode::nTotalBytesRecv/nTotalBytesSent: bytes on all connections.
//  - the one CNodeSignals (GetNodeSignals).
//  - mapLocalHost: our own addresses with their scores; vfReachable and
//    vfLimited, one flag per Network; fDiscover.
//
// Locks:
//  - cs_vNodes guards vNodes and every peer's reference count. Taken after
//    cs_main, cs_mapRelay and cs_mapAlerts, never the other way round; held
//    only briefly.
//  - a peer's cs_vSend guards ssSend, vSendMsg, nSendSize and nSendOffset,
//    and what the peer has been sent of the signed broadcasts (setKnown,
//    hashCheckpointKnown), so that one is never sent twice. BeginMessage
//    takes it and EndMessage/AbortMessage release it, so one message is
//    assembled under it and messages from different threads never
//    interleave. It is recursive: a thread holding it may build a message.
//    SocketSendData runs with it held. fSendQueued mirrors !vSendMsg.empty()
//    for the socket thread's poll, which reads it without the lock.
//  - a peer's cs_vRecvMsg guards vRecvMsg and nRecvVersion: the socket
//    thread appends received bytes (ReceiveMsgBytes), the message thread
//    takes complete messages off the front. Neither thread waits for it;
//    both only try it and skip a busy peer. Taken before cs_main.
//  - a peer's cs_filter guards pfilter and fRelayTxes. Taken after cs_main
//    and cs_vNodes, before the peer's cs_inventory.
//  - a peer's cs_inventory guards setInventoryKnown and vInventoryToSend.
//    Order: cs_main, then cs_vNodes, then cs_filter, then cs_inventory or
//    cs_vSend.
//  - cs_mapRelay guards mapRelay and vRelayExpiration; taken after cs_main
//    (and cs_wallet) and released before cs_vNodes is taken.
//  - cs_mapLocalHost guards mapLocalHost, vfReachable and vfLimited. A leaf:
//    nothing else is taken while it is held.
//  - CNode::cs_setBanned guards setBanned; cs_totalBytesRecv and
//    cs_totalBytesSent their counters. All leaves.
//  - No lock: AskFor, PushAddress and Misbehaving, with mapAlreadyAskedFor,
//    nLastAskForTime, nNextAskedForSweep, mapAskFor, vAddrToSend and
//    nMisbehavior, are touched only by the message-handling thread (and the
//    chain code it calls under cs_main). pnodeSync is atomic.
//
// Units: times in seconds since 1970-01-01 UTC, except mapAlreadyAskedFor,
// mapAskFor and the ping fields, which are in microseconds; sizes in bytes.
//
// Outgoing message framing: a 24-byte CMessageHeader (protocol.h) followed by
// the payload serialized with ssSend's type (SER_NETWORK) and version
// (INIT_PROTO_VERSION until the handshake sets the peer's version). The size
// and checksum are filled in when the message is finished; each finished
// message is one buffer in vSendMsg, wiped when freed.
//
// "version" payload (PushVersion): nVersion (int32, PROTOCOL_VERSION),
// nServices (uint64, nLocalServices), nTime (int64 seconds), addrYou and
// addrMe (CAddress; at the send stream's version 209 each is the 26-byte
// form without a time), nNonce (uint64, nLocalHostNonce), strSubVer
// (compact-size length and bytes), nStartingHeight (int32, nBestHeight).
// Nothing follows: no relay flag.
//
// Incoming bytes are cut into messages by their headers alone: the receive
// side checks only that a header announces at most MAX_SIZE bytes (more
// disconnects the peer); the message start, command and checksum are the
// consumer's to check once a message is complete. Bytes may arrive split
// anywhere: a header in pieces, several messages in one read. A payload
// buffer is never more than RECV_GROWTH_STEP bytes ahead of the bytes
// actually received, so an announced size costs memory only as its bytes
// arrive. Only the last message of vRecvMsg can be incomplete.
//
// Callers must not:
//  - call BeginMessage while the same thread is assembling another message
//    for that peer, or touch ssSend outside Begin/End/AbortMessage;
//  - feed ReceiveMsgBytes, take messages off vRecvMsg or call
//    GetTotalRecvSize without holding the peer's cs_vRecvMsg;
//  - Release a peer more often than it was referenced;
//  - use a pointer returned by FindNode after cs_vNodes is released unless
//    they keep the peer alive otherwise (a reference, or the table's lock);
//  - fire ProcessMessages or SendMessages before handlers are connected (a
//    signal without handlers has no result and throws
//    boost::signals2::no_slots_error).
#ifndef KOVRELD_NET_H
#define KOVRELD_NET_H

#include "bloom.h"
#include "mruset.h"
#include "netbase.h"
#include "protocol.h"
#include "serialize.h"
#include "sync.h"
#include "uint256.h"
#include "util.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/signals2/last_value.hpp>
#include <boost/signals2/optional_last_value.hpp>
#include <boost/signals2/signal.hpp>

namespace boost {
class thread_group;
} // namespace boost

class CBlockIndex;
class CDNSSeedData;
class CNode;
class CTransaction;

// Bytes a peer's send queue may hold before the node stops adding to it:
// 1000 times -maxsendbuffer (default 1000). Computed in 64 bits; a negative
// option counts as 0 and a product beyond the 64-bit range is held at its
// largest multiple of 1000.
uint64 SendBufferSize();
// Received bytes a peer may have queued before it is disconnected: 1000
// times -maxreceivebuffer (default 5000), computed like SendBufferSize.
uint64 ReceiveFloodSize();

// Most bytes a payload buffer is allocated ahead of the bytes received.
static const unsigned int RECV_GROWTH_STEP = 256 * 1024;

// Block answers are paced by what has really left for the peer: a further
// block request is served only while the peer has been sent at least this
// many bytes per block request served so far (CNode::BlockAnswersPaced).
static const uint64 SENT_BYTES_PER_BLOCK_REQUEST = 80;

// Most data requests one peer may have scheduled (mapAskFor); AskFor skips
// an item beyond it.
static const size_t MAX_ASK_FOR_PENDING = 50000;
// Spacing between two requests of one item to different peers.
static const int64 ASK_SPACING_MICROS = 2 * 60 * 1000000LL;
// How long a relayed transaction stays in mapRelay, seconds.
static const int64 RELAY_EXPIRY_SECONDS = 15 * 60;

// One received message under assembly: the header is gathered first (in_data
// false), then the payload (in_data true) until nDataPos reaches the
// announced size.
class CNetMessage
{
public:
    bool in_data;         // the header is complete and accepted
    CDataStream hdrbuf;   // header bytes, exactly HEADER_SIZE long
    CMessageHeader hdr;   // parsed once hdrbuf is full
    unsigned int nHdrPos; // header bytes received (0..HEADER_SIZE)
    CDataStream vRecv;    // the payload, zero beyond nDataPos until complete;
                          // handlers read from its read position
    unsigned int nDataPos; // payload bytes received
    int64 nTime;          // GetTimeMicros() when the last byte arrived; 0 before

    // Streams of type nTypeIn (SER_NETWORK) at the peer's receive version.
    CNetMessage(int nTypeIn, int nVersionIn);

    bool complete() const { return in_data && nDataPos == hdr.nMessageSize; }

    void SetVersion(int nVersionIn)
    {
        hdrbuf.SetVersion(nVersionIn);
        vRecv.SetVersion(nVersionIn);
    }

    // Take header bytes, respectively payload bytes, from pch (at most
    // nBytes; never past the header or the announced size). Return the
    // count taken, or -1 when the completed header is refused (it does not
    // parse or announces more than MAX_SIZE bytes).
    int readHeader(const char* pch, unsigned int nBytes);
    int readData(const char* pch, unsigned int nBytes);
};

// The message layer's two entry points, fired by the message thread for
// every peer on every pass, and what the network learns of the chain. The
// peer bridge connects them (main_net.h, RegisterNodeSignals). Each returns
// the result of its last connected handler.
struct CNodeSignals {
    // Handle received messages; false: the peer is disconnected.
    boost::signals2::signal<bool(CNode*), boost::signals2::last_value<bool> > ProcessMessages;
    // Queue what is due for the peer; the flag says whether this peer is the
    // one chosen for trickled announcements on this pass.
    boost::signals2::signal<bool(CNode*, bool), boost::signals2::last_value<bool> > SendMessages;
    // The best chain's height, read under the chain's lock (so the caller
    // holds no chain lock). Without a handler: no result, taken as -1 (no
    // block).
    boost::signals2::signal<int(), boost::signals2::optional_last_value<int> > GetBestHeight;
    // Whether block files are being imported or reindexed (no sync peer is
    // chosen meanwhile). Without a handler: no result, taken as false.
    boost::signals2::signal<bool(), boost::signals2::optional_last_value<bool> > IsImporting;
    // StopNode has begun: lets the block-template users see a change, so
    // they stop waiting on the pool.
    boost::signals2::signal<void()> Stopping;
};

CNodeSignals& GetNodeSignals();

// A copy of one peer's counters and state, for the RPC layer.
class CNodeStats
{
public:
    uint64 nServices;
    int64 nLastSend;
    int64 nLastRecv;
    int64 nTimeConnected;
    int64 nTimeOffset;
    std::string addrName;
    int nVersion;
    std::string strSubVer;
    bool fInbound;
    int nStartingHeight;
    int nMisbehavior;
    uint64 nSendBytes;
    uint64 nRecvBytes;
    uint64 nBlocksRequested;
    bool fSyncNode;
    double dPingTime; // last round trip, seconds
    double dPingWait; // age of the ping in flight, seconds; 0 when none
    std::string addrLocal; // our address as the peer reported it; empty when invalid
};

extern CCriticalSection cs_vNodes;
extern std::vector<CNode*> vNodes GUARDED_BY(cs_vNodes);
extern std::atomic<CNode*> pnodeSync;
extern uint64 nLocalServices;
extern std::atomic<uint64> nLocalHostNonce;

extern CCriticalSection cs_mapRelay;
extern std::map<CInv, CDataStream> mapRelay GUARDED_BY(cs_mapRelay);
extern std::deque<std::pair<int64, CInv> > vRelayExpiration GUARDED_BY(cs_mapRelay);

extern std::map<CInv, int64> mapAlreadyAskedFor;
extern int64 nLastAskForTime;
extern int64 nNextAskedForSweep;

// One peer connection.
class CNode
{
public:
    uint64 nServices; // what the peer announced in its "version"

    // Send side (cs_vSend).
    SOCKET hSocket;
    CDataStream ssSend GUARDED_BY(cs_vSend);
    size_t nSendSize GUARDED_BY(cs_vSend);   // bytes in vSendMsg not yet fully sent, whole buffers
    size_t nSendOffset GUARDED_BY(cs_vSend); // bytes of the front buffer already sent
    uint64 nSendBytes;                       // bytes sent on this connection
    std::deque<CSerializeData> vSendMsg GUARDED_BY(cs_vSend);
    CCriticalSection cs_vSend;
    // Whether vSendMsg holds anything: written with it under cs_vSend,
    // read without the lock by the socket thread when it chooses what to
    // watch, so that a queue the message thread holds is still watched
    // (skipping the peer would leave its input unread for a whole poll).
    std::atomic<bool> fSendQueued{false};

    // Data requests from the peer not yet served (message thread).
    std::deque<CInv> vRecvGetData;

    // Receive side (cs_vRecvMsg).
    std::deque<CNetMessage> vRecvMsg GUARDED_BY(cs_vRecvMsg);
    CCriticalSection cs_vRecvMsg;
    // Set by the socket thread when it found cs_vRecvMsg held (by the
    // message thread) and could not read; until the message thread clears
    // it on leaving the queue (and wakes the socket thread), the socket is
    // not watched for input, so the socket thread does not spin on it.
    std::atomic<bool> fRecvSkipped{false};
    uint64 nRecvBytes;                     // bytes received on this connection (socket thread)
    int nRecvVersion GUARDED_BY(cs_vRecvMsg); // version new messages are read with

    int64 nLastSend; // last successful send, seconds
    int64 nLastRecv; // last receive, seconds
    int64 nTimeConnected;
    int64 nTimeOffset; // the peer's announced time minus ours, seconds
    uint64 nBlocksRequested; // block requests of this peer served so far
    CAddress addr;
    std::string addrName; // for logs and look-ups: the given name, else addr as "ip:port"
    CService addrLocal;   // our address as the peer reported it; all zero until then
    int nVersion;         // the peer's protocol version; 0 until its "version" message
    std::string strSubVer; // the peer's sub-version text
    bool fOneShot;        // opened only to collect addresses
    bool fClient;         // the peer lacks NODE_NETWORK
    bool fInbound;
    bool fNetworkNode;    // an outbound connection this node opened itself
    bool fSuccessfullyConnected; // the handshake completed
    bool fDisconnect;     // the peer is to be dropped
    bool fRelayTxes GUARDED_BY(cs_filter); // the peer wants transaction inventory
    CSemaphoreGrant grantOutbound; // the outbound slot held; returned with the peer

    // The ban list shared by all peers (cs_setBanned): address -> end time.
    static std::map<CNetAddr, int64> setBanned GUARDED_BY(cs_setBanned);
    static CCriticalSection cs_setBanned;

    int nMisbehavior; // accumulated score; never decays, saturates at INT_MAX

    uint256 hashContinue; // where an answer to "getblocks" is continued
    // The last "getblocks" sent, to suppress an identical repeat.
    CBlockIndex* pindexLastGetBlocksBegin;
    uint256 hashLastGetBlocksEnd;
    int nStartingHeight; // best height the peer announced; -1 until then
    bool fStartSync;     // start the block download with this peer

    // Addresses (message thread).
    std::vector<CAddress> vAddrToSend;
    mruset<CAddress> setAddrKnown; // at most 5000
    bool fGetAddr;                 // a "getaddr" was sent; its answer is awaited

    // Signed broadcasts the peer is known to have (cs_vSend): alert hashes,
    // and the synchronised checkpoint last sent to or received from it.
    std::set<uint256> setKnown GUARDED_BY(cs_vSend);
    uint256 hashCheckpointKnown GUARDED_BY(cs_vSend);

    // Inventory (cs_inventory).
    mruset<CInv> setInventoryKnown GUARDED_BY(cs_inventory); // bounded to SendBufferSize() / 1000 entries, at least 1
    std::vector<CInv> vInventoryToSend GUARDED_BY(cs_inventory);
    CCriticalSection cs_inventory;

    // Scheduled data requests, earliest first (microseconds -> item); at
    // most MAX_ASK_FOR_PENDING.
    std::multimap<int64, CInv> mapAskFor;

    // Ping bookkeeping (microseconds).
    uint64 nPingNonceSent; // nonce of the ping in flight; 0 when none
    int64 nPingUsecStart;  // when it was sent
    int64 nPingUsecTime;   // last measured round trip
    bool fPingQueued;      // a ping was requested

    // The peer's connection Bloom filter (cs_filter); a new peer's matches
    // everything, and so does the one "filterclear" installs. Never null.
    CCriticalSection cs_filter;
    std::unique_ptr<CBloomFilter> pfilter GUARDED_BY(cs_filter);

    // A peer on hSocketIn (INVALID_SOCKET for none) at addrIn; addrNameIn
    // empty names it by its address. An outbound peer on a valid socket
    // sends its "version" at once; an inbound one waits for the peer's.
    CNode(SOCKET hSocketIn, const CAddress& addrIn, const std::string& addrNameIn = "", bool fInboundIn = false);
    // Closes the socket if it is still open.
    ~CNode();

    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    // Whether the peer's block requests are held back until more of the
    // earlier answers have left the socket (SENT_BYTES_PER_BLOCK_REQUEST).
    // A data request queue held back so is no work for the message thread:
    // only bytes leaving the socket (a send queue draining) can release it.
    bool BlockAnswersPaced() const { return SENT_BYTES_PER_BLOCK_REQUEST * nBlocksRequested > nSendBytes; }

    // Reference counting (under cs_vNodes once the peer is in the table).
    int GetRefCount() const { return nRefCount; }
    CNode* AddRef()
    {
        nRefCount++;
        return this;
    }
    // A count going below 0 is a broken invariant: it aborts the process.
    void Release();

    // Sets the version received messages are read with, including those
    // already queued. Takes cs_vRecvMsg.
    void SetRecvVersion(int nVersionIn);

    // Bytes the receive queue holds: each message's payload buffer plus its
    // 24-byte header.
    size_t GetTotalRecvSize() const EXCLUSIVE_LOCKS_REQUIRED(cs_vRecvMsg);

    // Sends our "version" (see the payload above) and draws a new
    // nLocalHostNonce for it.
    void PushVersion();

    // Queues addr for the next "addr" announcement when it is valid and the
    // peer is not known to have it (the same address twice is queued
    // twice). Message thread only.
    void PushAddress(const CAddress& addr);
    // Remembers that the peer has addr.
    void AddAddressKnown(const CAddress& addr);

    // Remembers that the peer has inv, so it is not announced to it.
    void AddInventoryKnown(const CInv& inv);
    // Queues inv for the next "inv" announcement unless the peer has it.
    void PushInventory(const CInv& inv);

    // Schedules a "getdata" request for inv: at the current time minus one
    // second, or ASK_SPACING_MICROS after the latest request of the same
    // item to any peer, whichever is later. Times are strictly increasing
    // across calls. Nothing is scheduled while the peer has
    // MAX_ASK_FOR_PENDING requests pending.
    void AskFor(const CInv& inv);

    // Adds howmuch to the score. At -banscore (default 100) the address is
    // banned for -bantime seconds (default 86400; a later existing end
    // stays) and the peer disconnected; returns true exactly then. A peer on
    // a local address is only warned about.
    bool Misbehaving(int howmuch);

    // Whether ip (port ignored) is banned at the current time. An expired
    // entry for ip is erased.
    static bool IsBanned(const CNetAddr& ip);

    // Marks the peer to be dropped and closes its socket if open; empties
    // vRecvMsg when cs_vRecvMsg can be taken without waiting (else the
    // messages go with the peer); stops it being the sync peer.
    void CloseSocketDisconnect();

    // Fills stats from this peer; takes no peer lock.
    void copyStats(CNodeStats& stats) const;

    // Appends nBytes received bytes to vRecvMsg, completing and starting
    // messages as the headers say; each message is stamped when it
    // completes. False when a header is refused: the peer must be
    // disconnected.
    bool ReceiveMsgBytes(const char* pch, unsigned int nBytes) EXCLUSIVE_LOCKS_REQUIRED(cs_vRecvMsg);

    // One outgoing message: BeginMessage takes cs_vSend and writes the
    // header with size 0; the caller serializes the payload into ssSend;
    // EndMessage fills in size and checksum, queues the message, starts
    // sending when the queue was empty and releases cs_vSend; AbortMessage
    // drops the message and releases cs_vSend.
    void BeginMessage(const char* pszCommand) EXCLUSIVE_LOCK_FUNCTION(cs_vSend);
    void EndMessage() UNLOCK_FUNCTION(cs_vSend);
    void AbortMessage() UNLOCK_FUNCTION(cs_vSend);

    // Sends pszCommand with the arguments serialized in order as its
    // payload. When serialization throws, the message is dropped, the lock
    // released and the exception passed on.
    template <typename... Args>
    void PushMessage(const char* pszCommand, const Args&... args)
    {
        BeginMessage(pszCommand);
        try {
            (void)(ssSend << ... << args);
        } catch (...) {
            AbortMessage();
            throw;
        }
        EndMessage();
    }

    // Process-wide counts of bytes received and sent.
    static void RecordBytesRecv(uint64 bytes);
    static void RecordBytesSent(uint64 bytes);
    static uint64 GetTotalBytesRecv();
    static uint64 GetTotalBytesSent();

private:
    int nRefCount;

    static CCriticalSection cs_totalBytesRecv;
    static CCriticalSection cs_totalBytesSent;
    static uint64 nTotalBytesRecv GUARDED_BY(cs_totalBytesRecv);
    static uint64 nTotalBytesSent GUARDED_BY(cs_totalBytesSent);
};

// Writes as much of pnode's queued messages to its socket as it takes now,
// without waiting. A partly sent buffer
// keeps its place and nSendOffset; a transient error (EAGAIN, EMSGSIZE,
// EINTR, EINPROGRESS) leaves the queue for the next attempt; any other
// error disconnects the peer. Nothing is sent on a closed socket.
void SocketSendData(CNode* pnode) EXCLUSIVE_LOCKS_REQUIRED(pnode->cs_vSend);

// Test seam: the function SocketSendData writes with (send(2) by default;
// null restores it). Returns the previous one.
typedef ssize_t (*SocketSendFn)(SOCKET hSocket, const void* pData, size_t nLen, int nFlags);
SocketSendFn SetSocketSendFunction(SocketSendFn fn);

// The first peer in vNodes at ip (any port), named strName, or at addr
// (address and port); null when none. Takes cs_vNodes while searching and
// adds no reference.
CNode* FindNode(const CNetAddr& ip);
CNode* FindNode(const std::string& strName);
CNode* FindNode(const CService& addr);

// Tells the address manager that addr is connected now.
void AddressCurrentlyConnected(const CService& addr);

// Announces a transaction: keeps its serialization in mapRelay for
// RELAY_EXPIRY_SECONDS (an item already there keeps its first one), then
// queues its inventory for every peer that relays transactions and whose
// filter, if any, matches it (matching may add to the filter). The first
// form serializes tx itself. Requires cs_main; takes cs_mapRelay, then
// cs_vNodes, each peer's cs_filter and cs_inventory.
extern CCriticalSection cs_main; // the chain's lock (main.h), named for the annotation
void RelayTransaction(const CTransaction& tx, const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
void RelayTransaction(const CTransaction& tx, const uint256& hash, const CDataStream& ss)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main);

// ---------------------------------------------------------------------------
// Our own addresses and the networks we can use (net_local.cpp)

// Scores of our own addresses, by where they were learnt; a peer that
// confirms an address adds one.
enum {
    LOCAL_NONE,   // unknown
    LOCAL_IF,     // a network interface's address
    LOCAL_BIND,   // an address we listen on
    LOCAL_UPNP,   // the gateway's external address
    LOCAL_MANUAL, // given by the operator (-externalip)
    LOCAL_MAX
};

struct LocalServiceInfo {
    int nScore;
    int nPort;
};

// Whether interface, bound and gateway addresses are recorded and peers'
// views of our address used (true until start-up says otherwise).
extern bool fDiscover;
extern CCriticalSection cs_mapLocalHost;
// Our addresses (no port in the key: one entry per address).
extern std::map<CNetAddr, LocalServiceInfo> mapLocalHost GUARDED_BY(cs_mapLocalHost);
// Per Network: we have an address there; outbound connections there are
// not made.
extern bool vfReachable[NET_MAX] GUARDED_BY(cs_mapLocalHost);
extern bool vfLimited[NET_MAX] GUARDED_BY(cs_mapLocalHost);

// -port, else the network's default port.
unsigned short GetListenPort();

// Records one of our addresses with a score: refused (false) when it is not
// routable, its network is limited, or discovery is off and the score is
// below LOCAL_MANUAL. A known address takes a score at least its own as
// that score plus one (and the new port); a lower one changes nothing. Marks
// the network reachable. The CNetAddr form uses GetListenPort.
bool AddLocal(const CService& addr, int nScore = LOCAL_NONE);
bool AddLocal(const CNetAddr& addr, int nScore = LOCAL_NONE);
// A peer saw us at addr: one more point for a known address; false when
// the address is not ours.
bool SeenLocal(const CService& addr);
// Whether addr's address (port ignored) is one of ours.
bool IsLocal(const CService& addr);
// The score of addr's address; 0 when it is not ours.
int GetnScore(const CService& addr);
// Our best address for a peer at paddrPeer (null: unknown): the most
// reachable from it, then the highest score, then the first in address
// order. False when there is none or we do not listen.
bool GetLocal(CService& addr, const CNetAddr* paddrPeer = nullptr);
// The address to announce to a peer at paddrPeer: GetLocal's, else
// 0.0.0.0; with our listening port (unless GetLocal found one), our
// services and the adjusted time.
CAddress GetLocalAddress(const CNetAddr* paddrPeer = nullptr);
// Whether the address pnode reported for us may be used: discovery is on,
// both the peer's address and the reported one are routable, and the
// reported one's network is not limited.
bool IsPeerAddrLocalGood(CNode* pnode);
// Queues our address for announcement to pnode (a connected peer, while we
// listen); sometimes the address as the peer sees us instead of our own.
// Message thread only.
void AdvertizeLocal(CNode* pnode);

void SetLimited(enum Network net, bool fLimited = true); // NET_UNROUTABLE is ignored
bool IsLimited(enum Network net);
bool IsLimited(const CNetAddr& addr);
// Setting IPv6 reachable makes IPv4 reachable too.
void SetReachable(enum Network net, bool fFlag = true);
// Reachable and not limited.
bool IsReachable(const CNetAddr& addr);

// Records the addresses of the network interfaces that are up (loopback
// interfaces aside) with LOCAL_IF, when discovery is on. Called once by
// StartNode.
void Discover();

// Test seam: how Discover lists the interfaces (getifaddrs/freeifaddrs by
// default; null for both restores them). Returns the previous pair.
struct ifaddrs;
typedef int (*GetIfAddrsFn)(struct ifaddrs** ifap);
typedef void (*FreeIfAddrsFn)(struct ifaddrs* ifa);
std::pair<GetIfAddrsFn, FreeIfAddrsFn> SetIfAddrsFunctions(GetIfAddrsFn getFn, FreeIfAddrsFn freeFn);

// ---------------------------------------------------------------------------
// The connection manager and the network threads (net_conn.cpp)
//
// The threads, each inside TraceThread ("Kovrel-" + its short name):
//  - "net" (ThreadSocketHandler): accepts inbound connections, reads every
//    peer's socket into its receive queue and writes its send queue, marks
//    stalled peers, takes marked peers out of the table and frees them. One
//    poll(2) per pass with a 50 ms time-out (5 ms while a peer's input is
//    left unwatched because the message thread held its receive queue), so
//    descriptors of any number can be watched; WakeSocketHandler ends it
//    early, and so does a new outbound connection. Every open peer is in
//    every poll (for input, or for room to write while it has queued
//    output), whoever holds its locks.
//  - "msghand" (ThreadMessageHandler): hands every peer to the message
//    layer (the CNodeSignals), chooses the block-sync peer and the trickle
//    peer. When no peer has work it can serve now it waits at most 100 ms
//    (MESSAGE_IDLE_MILLIS) and wakes at once when the socket thread
//    completes a received message or empties a send queue
//    (WakeMessageHandler). An idle node thus passes at most ten times a
//    second, as with a plain sleep.
//  - "opencon" (ThreadOpenConnections): the -connect list, else addresses
//    from the address manager (fixed seeds once when it stays empty), and
//    the one-shot destinations.
//  - "addcon" (ThreadOpenAddedConnections): keeps the -addnode peers
//    connected, cycling through the addresses a name resolves to.
//  - "dumpaddr": writes the peers file every DUMP_ADDRESSES_INTERVAL.
//  - "dnsseed" and "upnp" (net_seed.cpp, below).
// All but "upnp" belong to the thread group given to StartNode; each ends
// only by a thread interruption.
//
// Peer ownership: whoever puts a peer into vNodes takes the table's
// reference (the socket thread for inbound peers, ConnectNode for outbound
// ones); the socket thread releases it when the peer leaves the table,
// whatever kind of peer it is. The socket and message threads work on a
// copy of the table and hold one more reference per peer for their pass. A
// peer that left the table waits in vNodesDisconnected until its count is 0
// and its cs_vSend, cs_vRecvMsg and cs_inventory can all be taken; only then
// does the socket thread delete it. An outbound peer carries its outbound
// slot (grantOutbound), returned when it leaves the table.
//
// Waking: the message thread's wake-up (WakeMessageHandler) is a flag under
// a mutex of its own with a condition variable; the socket thread's
// (WakeSocketHandler) is an event descriptor in its poll set. Both are
// leaves: nothing is taken while their mutex is held, and they may be
// signalled with any lock held (the socket thread signals under a peer's
// cs_vSend or cs_vRecvMsg, EndMessage under cs_vSend). A wake-up given
// while nobody waits is kept until the next wait, so none is lost; several
// collapse into one.
//
// Locks added here: cs_vOneShots guards vOneShots, cs_vAddedNodes guards
// vAddedNodes; both are leaves. semOutbound has its own mutex. The network
// threads hold cs_vNodes only to copy the table, take or drop references,
// insert or remove peers and count them; never across a socket call or
// message handling. They never wait for a peer's cs_vSend or cs_vRecvMsg:
// they try them and skip a busy peer for that step. They take cs_main
// only to read the best height (for the sync peer's choice and our
// "version"), holding no other lock. vNodesDisconnected belongs to the socket thread alone;
// vhListenSocket is filled before StartNode and only read afterwards.

// The longest the message thread waits for work, milliseconds.
static const int64 MESSAGE_IDLE_MILLIS = 100;

// Outbound connection slots at most (fewer when -maxconnections is lower).
static const int MAX_OUTBOUND_CONNECTIONS = 16;
// Seconds without a send, a receive or a ping answer before a peer is
// dropped.
static const int TIMEOUT_INTERVAL = 20 * 60;
// How often the peers file is written, milliseconds.
static const int64 DUMP_ADDRESSES_INTERVAL = 15 * 60 * 1000;

extern std::list<CNode*> vNodesDisconnected;
extern std::vector<SOCKET> vhListenSocket;
// Free outbound slots, owned here: each StartNode makes a fresh one (freeing
// the previous run's), null before the first. StopNode wakes a thread
// still waiting for a slot and takes the slots back from the peers left
// in the table, so nothing refers to the semaphore when the next start
// replaces it.
extern std::unique_ptr<CSemaphore> semOutbound;
extern CCriticalSection cs_vOneShots;
extern std::deque<std::string> vOneShots GUARDED_BY(cs_vOneShots);
extern CCriticalSection cs_vAddedNodes;
extern std::vector<std::string> vAddedNodes GUARDED_BY(cs_vAddedNodes);

// Opens a listening socket on addrBind (non-blocking, SO_REUSEADDR, IPv6
// only for an IPv6 address, backlog 128) and adds it to vhListenSocket; a
// routable address is recorded as ours when discovery is on. False with
// the reason in strError (also logged) when any step fails.
bool BindListenPort(const CService& addrBind, std::string& strError);

// Starts the network side: a fresh outbound semaphore, interface
// discovery, the DNS seed thread (-dnsseed), port mapping (-upnp), and the
// threads "net", "addcon", "opencon", "msghand" and "dumpaddr" in
// threadGroup.
void StartNode(boost::thread_group& threadGroup);
// Stops what the thread group does not hold, after the group has been
// interrupted and joined: port mapping off, a thread waiting for an
// outbound slot woken, the peers' outbound slots taken back; then the
// address manager is written to the peers file unless fWritePeersFile is
// false (the caller knows whether the file is this process's to write).
// Always true.
bool StopNode(bool fWritePeersFile = true);

// Inbound peers the descriptor limit leaves room for: inbound peers are
// accepted while fewer than this and fewer than -maxconnections minus
// MAX_OUTBOUND_CONNECTIONS are connected; a further one is closed at once,
// silently. Start-up sets it before the network threads start; unlimited
// (only -maxconnections counts) until then. Any thread.
void SetMaxInboundPeers(int nMax);
int GetMaxInboundPeers();

// Connects to pszDest (a name or address text, optionally with a port)
// when given, else to addrConnect, and puts the new peer into the table; an
// outbound peer sends its "version" at once. Without pszDest, a peer
// already connected at addrConnect (address and port) is returned with one
// more reference, which the caller owns and must Release. Null when the
// address is ours or the connection fails (the attempt is recorded in the
// address manager unless the proxy itself failed).
CNode* ConnectNode(CAddress addrConnect, const char* pszDest = nullptr);
// Opens an outbound connection unless the destination is ours, banned or
// already connected; moves the slot held by grantOutbound (if given) into
// the new peer, which is marked fNetworkNode (and fOneShot when asked).
// True when a new peer was made. Interruption point.
bool OpenNetworkConnection(const CAddress& addrConnect, CSemaphoreGrant* grantOutbound = nullptr,
                           const char* strDest = nullptr, bool fOneShot = false);
// Queues a destination to be connected once, to collect addresses.
void AddOneShot(const std::string& strDest);
// Writes the address manager to the peers file; logs the count and the
// time taken when the write succeeded.
void DumpAddresses();

// Thread bodies; none returns except by a thread interruption.
void ThreadSocketHandler();
void ThreadMessageHandler();
void ThreadOpenConnections();
void ThreadOpenAddedConnections();

// One pass of each thread, for the thread bodies and for tests.
//
// The socket thread's pass: removes finished peers, frees what can be
// freed, notifies a changed connection count (nPrevNodeCount holds the last
// one), waits up to 50 ms for socket events, accepts, receives, sends and
// applies the time-outs.
void SocketHandlerPass(size_t& nPrevNodeCount);
// The message thread's pass; true when it may wait (no peer has work it
// could serve now: a complete message, or a data request that neither a
// full send queue nor the block pacing holds back; a complete message
// behind a held-back request queue is no work either, as requests are
// answered first).
bool MessageHandlerPass();
// Tells the message thread that there may be work: a received message
// completed, or a send queue emptied. Any thread, any lock held.
void WakeMessageHandler();
// The message thread's idle wait: returns at once when a wake-up came since
// the last call, else waits for one at most nMilliseconds. True when woken,
// false on the time-out. Consumes the wake-up. Interruption point.
bool WaitForMessageWork(int64 nMilliseconds);
// Ends the socket thread's current (or next) poll at once: a send queue
// holds bytes its socket did not take when they were queued. Any thread,
// any lock held.
void WakeSocketHandler();
// The outbound thread's pass in -connect mode (nLoop counts passes from
// 0): the one-shots, then each destination of vConnect, each followed by
// min(nLoop, 10) pauses of 500 ms.
void OpenFixedConnectionsPass(const std::vector<std::string>& vConnect, int64 nLoop);
// The outbound thread's pass otherwise: the one-shots, a 500 ms pause, an
// outbound slot (waited for), the fixed seeds when the address manager has
// stayed empty for 60 s since nStart (once: fFixedSeedsAdded), and one
// connection to an address the manager chooses.
void OpenConnectionsPass(int64 nStart, bool& fFixedSeedsAdded);
// The address manager's choice for a new outbound connection: valid, not
// ours, outside the network groups of setConnected, not on a limited
// network; one tried within 10 minutes only after 30 draws, one on another
// port than the network's default only after 50; none (an invalid address)
// when a draw fails these first checks or after 100 draws. nANow is the
// adjusted time.
CAddress SelectAddressToConnect(const std::set<std::vector<unsigned char> >& setConnected, int64 nANow);
// The added-peer thread's pass: each configured name that resolves and is
// not connected gets a connection to its (nPass mod count)-th address.
void OpenAddedConnectionsPass(unsigned int nPass);
// Takes the first one-shot destination and connects to it when an outbound
// slot is free (else it is dropped); a failed one goes back to the end.
void ProcessOneShot();

// Test seams, each restored by passing null; set them while no network
// thread runs.
//
// How the network threads pause (MilliSleep by default, an interruption
// point). Returns the previous function.
typedef void (*NetSleepFn)(int64 nMilliseconds);
NetSleepFn SetNetSleepFunction(NetSleepFn fn);
void NetSleep(int64 nMilliseconds);
// How ConnectNode opens its socket: to pszDest when it is not null
// (storing the resolved service in addrConnect), else to addrConnect;
// fProxyFailed tells whether the proxy itself failed. By default
// ConnectSocketByName/ConnectSocket with nConnectTimeout.
typedef bool (*NetConnectFn)(CService& addrConnect, const char* pszDest, SOCKET& hSocket, bool& fProxyFailed);
NetConnectFn SetNetConnectFunction(NetConnectFn fn);
// How the socket thread accepts an inbound peer (accept(2) by default,
// failing with errno set). Setting it also ends a back-off after a failed
// accept. An accept that fails for want of a resource (CAcceptFailures)
// stops the listening sockets from being watched for
// CAcceptFailures::ACCEPT_BACKOFF_MILLIS, and is logged once per minute
// with the count of failures.
typedef SOCKET (*SocketAcceptFn)(SOCKET hListenSocket, struct sockaddr* paddr, socklen_t* plen);
SocketAcceptFn SetSocketAcceptFunction(SocketAcceptFn fn);
// Failed peer accepts not yet in a log line (tests).
int64 PendingPeerAcceptFailures();

// ---------------------------------------------------------------------------
// Port mapping and DNS seeds (net_seed.cpp)
//
// "upnp" maps the listening port on the Internet gateway, records the
// gateway's external address as ours, renews the mapping every 20 minutes
// and removes it when interrupted. MapPort alone owns the thread (outside
// any thread group). "dnsseed" fills the address manager once per process
// from the network's DNS seeds.

// The gateway as the mapping thread speaks to it; the real one wraps the
// UPnP client library, tests give a fake. Results are the library's codes.
class CUPnPGateway
{
public:
    virtual ~CUPnPGateway() {}
    // Discovers gateways (2 s) and picks one: 1 for a connected Internet
    // gateway, with our LAN address in strLanAddr; any other value when
    // none is usable.
    virtual int FindGateway(std::string& strLanAddr) = 0;
    // 0 and the external address (possibly empty) on success.
    virtual int GetExternalIPAddress(std::string& strExternalIP) = 0;
    // Maps TCP strPort (external and internal) to strLanAddr without expiry;
    // 0 on success.
    virtual int AddPortMapping(const std::string& strPort, const std::string& strLanAddr,
                               const std::string& strDescription) = 0;
    virtual int DeletePortMapping(const std::string& strPort) = 0;
    // The library's text for a result code.
    virtual std::string ErrorText(int nCode) = 0;
};

// Makes the gateway a mapping thread uses; null restores the UPnP client
// library. Set it while no mapping thread runs. Returns the previous one.
typedef std::unique_ptr<CUPnPGateway> (*UPnPGatewayFactory)();
UPnPGatewayFactory SetUPnPGatewayFactory(UPnPGatewayFactory factory);

// Starts (restarting a running one) or stops the port-mapping thread; a
// stop waits for the thread, which removes its mapping.
void MapPort(bool fUseUPnP);
void ThreadMapPort();

// The DNS seed thread's body: DNSAddressSeed on the network's seeds.
void ThreadDNSAddressSeed();
// One seeding pass over vSeeds. With addresses already known (and no
// -forcednsseed) it first waits 11 seconds and skips seeding when 2 or more
// peers are connected by then. Behind a name proxy each seed host becomes a
// one-shot destination; otherwise each host is resolved (LookupHost) and
// its addresses, aged 3 to 7 days, with the default port and NODE_NETWORK,
// go to the address manager with the seed's name as source.
void DNSAddressSeed(const std::vector<CDNSSeedData>& vSeeds);

#endif // KOVRELD_NET_H
