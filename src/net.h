// net.h - the peer table and the peer object: one CNode per connection, with
// its outgoing message queue, what it is known to have, what is still to be
// announced to it or asked of it, its misbehaviour score; and the state shared
// by all peers: the ban list, the traffic counters and the latest request
// time of each inventory item.
//
// Owns:
//  - vNodes, the connected peers. The table holds one reference on each of
//    its peers; a thread that works on a peer outside cs_vNodes holds its own
//    (AddRef/Release) for that time. A peer is deleted only once it has left
//    the table and its count is 0.
//  - CNode::setBanned: network address (port ignored) -> ban end time. Kept
//    for the life of the process, never saved; expired entries stay and
//    simply stop counting.
//  - mapAlreadyAskedFor: inventory item -> the latest time (microseconds) a
//    request for it was scheduled or sent, to any peer.
//  - CNode::nTotalBytesSent: bytes sent on all connections.
//
// Locks:
//  - cs_vNodes guards vNodes and every peer's reference count. Taken after
//    cs_main, never the other way round; held only briefly.
//  - a peer's cs_vSend guards ssSend, vSendMsg, nSendSize and nSendOffset.
//    BeginMessage takes it and EndMessage/AbortMessage release it, so one
//    message is assembled under it and messages from different threads never
//    interleave. It is recursive: a thread holding it may build a message.
//    SocketSendData runs with it held.
//  - a peer's cs_vRecvMsg guards vRecvMsg and nRecvVersion: the socket
//    thread appends received bytes (ReceiveMsgBytes), the message thread
//    takes complete messages off the front. Neither thread waits for it;
//    both only try it and skip a busy peer. Taken before cs_main.
//  - a peer's cs_inventory guards setInventoryKnown and vInventoryToSend.
//    Order: cs_main, then cs_vNodes, then cs_inventory or cs_vSend.
//  - CNode::cs_setBanned guards setBanned; cs_totalBytesSent the counter.
//    Both are leaves.
//  - AskFor and Misbehaving take no lock: mapAlreadyAskedFor, mapAskFor and
//    nMisbehavior are touched only by the message-handling thread (and the
//    chain code it calls under cs_main).
//
// Units: times in seconds since 1970-01-01 UTC, except mapAlreadyAskedFor and
// mapAskFor, which are in microseconds; sizes in bytes.
//
// Outgoing message framing: a 24-byte CMessageHeader (protocol.h) followed by
// the payload serialized with ssSend's type (SER_NETWORK) and version
// (INIT_PROTO_VERSION until the handshake sets the peer's version). The size
// and checksum are filled in when the message is finished; each finished
// message is one buffer in vSendMsg, wiped when freed.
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
//  - feed ReceiveMsgBytes, or take messages off vRecvMsg, without holding
//    the peer's cs_vRecvMsg;
//  - Release a peer more often than it was referenced;
//  - build a block locator for PushGetBlocks without holding cs_main.
#ifndef KOVRELD_NET_H
#define KOVRELD_NET_H

#include "mruset.h"
#include "netbase.h"
#include "protocol.h"
#include "serialize.h"
#include "sync.h"
#include "uint256.h"
#include "util.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

class CBlockIndex;
class CNode;

// Bytes a peer's send queue may hold before the node stops adding to it
// (-maxsendbuffer, in thousands of bytes; unsigned 32-bit arithmetic).
inline unsigned int SendBufferSize()
{
    return 1000 * static_cast<unsigned int>(GetArg("-maxsendbuffer", 1 * 1000));
}

// Most bytes a payload buffer is allocated ahead of the bytes received.
static const unsigned int RECV_GROWTH_STEP = 256 * 1024;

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

extern std::vector<CNode*> vNodes;
extern CCriticalSection cs_vNodes;
extern std::map<CInv, int64> mapAlreadyAskedFor;

// One peer connection.
class CNode
{
public:
    // Send side (cs_vSend).
    SOCKET hSocket;
    CDataStream ssSend;
    size_t nSendSize;   // bytes in vSendMsg not yet fully sent, whole buffers
    size_t nSendOffset; // bytes of the front buffer already sent
    uint64 nSendBytes;  // bytes sent on this connection
    std::deque<CSerializeData> vSendMsg;
    CCriticalSection cs_vSend;

    // Receive side (cs_vRecvMsg).
    std::deque<CNetMessage> vRecvMsg;
    CCriticalSection cs_vRecvMsg;
    int nRecvVersion; // version new messages are read with

    int64 nLastSend; // last successful send, seconds
    int64 nTimeConnected;
    CAddress addr;
    std::string addrName; // for logs and look-ups: the given name, else addr as "ip:port"
    int nVersion;         // the peer's protocol version; 0 until its "version" message
    bool fInbound;
    bool fDisconnect; // the peer is to be dropped

    // The ban list shared by all peers (cs_setBanned): address -> end time.
    static std::map<CNetAddr, int64> setBanned;
    static CCriticalSection cs_setBanned;

    int nMisbehavior; // accumulated score; never decays, saturates at INT_MAX

    // The last "getblocks" sent, to suppress an identical repeat.
    CBlockIndex* pindexLastGetBlocksBegin;
    uint256 hashLastGetBlocksEnd;
    int nStartingHeight; // best height the peer announced; -1 until then

    // The synchronised checkpoint last sent to or received from the peer.
    uint256 hashCheckpointKnown;

    // Inventory (cs_inventory).
    mruset<CInv> setInventoryKnown; // bounded to SendBufferSize() / 1000 entries
    std::vector<CInv> vInventoryToSend;
    CCriticalSection cs_inventory;

    // Scheduled data requests, earliest first (microseconds -> item).
    std::multimap<int64, CInv> mapAskFor;

    // A peer on hSocketIn (INVALID_SOCKET for none) at addrIn; addrNameIn
    // empty names it by its address.
    CNode(SOCKET hSocketIn, const CAddress& addrIn, const std::string& addrNameIn = "", bool fInboundIn = false);
    // Closes the socket if it is still open.
    ~CNode();

    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    // Reference counting (under cs_vNodes once the peer is in the table).
    int GetRefCount() const { return nRefCount; }
    CNode* AddRef()
    {
        nRefCount++;
        return this;
    }
    // A count going below 0 is a broken invariant: it aborts the process.
    void Release();

    // Remembers that the peer has inv, so it is not announced to it.
    void AddInventoryKnown(const CInv& inv);
    // Queues inv for the next "inv" announcement unless the peer has it.
    void PushInventory(const CInv& inv);

    // Schedules a "getdata" request for inv: at the current time, or two
    // minutes after the latest request of the same item to any peer,
    // whichever is later. Times are strictly increasing across calls.
    void AskFor(const CInv& inv);

    // Adds howmuch to the score. At -banscore (default 100) the address is
    // banned for -bantime seconds (default 86400; a later existing end
    // stays) and the peer disconnected; returns true exactly then. A peer on
    // a local address is only warned about.
    bool Misbehaving(int howmuch);

    // Whether ip (port ignored) is banned at the current time.
    static bool IsBanned(const CNetAddr& ip);

    // Marks the peer to be dropped and closes its socket if open; empties
    // vRecvMsg when cs_vRecvMsg can be taken without waiting (else the
    // messages go with the peer).
    void CloseSocketDisconnect();

    // Appends nBytes received bytes to vRecvMsg, completing and starting
    // messages as the headers say; each message is stamped when it
    // completes. False when a header is refused: the peer must be
    // disconnected. The caller holds cs_vRecvMsg.
    bool ReceiveMsgBytes(const char* pch, unsigned int nBytes);

    // One outgoing message: BeginMessage takes cs_vSend and writes the
    // header with size 0; the caller serializes the payload into ssSend;
    // EndMessage fills in size and checksum, queues the message, starts
    // sending when the queue was empty and releases cs_vSend; AbortMessage
    // drops the message and releases cs_vSend.
    void BeginMessage(const char* pszCommand);
    void EndMessage();
    void AbortMessage();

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

    // Process-wide count of bytes sent.
    static void RecordBytesSent(uint64 bytes);
    static uint64 GetTotalBytesSent();

private:
    int nRefCount;

    static CCriticalSection cs_totalBytesSent;
    static uint64 nTotalBytesSent;
};

// Writes as much of pnode's queued messages to its socket as it takes now,
// without waiting. The caller holds pnode->cs_vSend. A partly sent buffer
// keeps its place and nSendOffset; a transient error (EAGAIN, EMSGSIZE,
// EINTR, EINPROGRESS) leaves the queue for the next attempt; any other
// error disconnects the peer. Nothing is sent on a closed socket.
void SocketSendData(CNode* pnode);

// Test seam: the function SocketSendData writes with (send(2) by default;
// null restores it). Returns the previous one.
typedef ssize_t (*SocketSendFn)(SOCKET hSocket, const void* pData, size_t nLen, int nFlags);
SocketSendFn SetSocketSendFunction(SocketSendFn fn);

// Sends "getblocks" with a locator from pindexBegin (the genesis hash alone
// when null) and hashEnd, unless that is exactly the last "getblocks" sent
// to pnode. The caller holds cs_main.
void PushGetBlocks(CNode* pnode, CBlockIndex* pindexBegin, uint256 hashEnd);

#endif // KOVRELD_NET_H
