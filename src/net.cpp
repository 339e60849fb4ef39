// net.cpp - the peer table and the peer object; see net.h.

#include "net.h"

#include "addrman.h"
#include "core.h"
#include "hash.h"
#include "timedata.h"
#include "version.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

#include <sys/socket.h>

std::vector<CNode*> vNodes;
CCriticalSection cs_vNodes;
std::atomic<CNode*> pnodeSync{nullptr};
uint64 nLocalServices = NODE_NETWORK;
std::atomic<uint64> nLocalHostNonce{0};

std::map<CInv, CDataStream> mapRelay;
std::deque<std::pair<int64, CInv> > vRelayExpiration;
CCriticalSection cs_mapRelay;

std::map<CInv, int64> mapAlreadyAskedFor;
int64 nLastAskForTime = 0;
int64 nNextAskedForSweep = 0;

std::map<CNetAddr, int64> CNode::setBanned;
CCriticalSection CNode::cs_setBanned;
CCriticalSection CNode::cs_totalBytesRecv;
CCriticalSection CNode::cs_totalBytesSent;
uint64 CNode::nTotalBytesRecv = 0;
uint64 CNode::nTotalBytesSent = 0;

std::vector<SOCKET> vhListenSocket;

namespace {

CNodeSignals g_nodeSignals;

// At process exit: the sockets of the peers still in the table and the
// listening sockets are closed. Peers are not freed. Defined here, beside
// the tables it reads, so that it is destroyed before them.
class CNetCleanup
{
public:
    CNetCleanup() {}
    ~CNetCleanup()
    {
        for (CNode* pnode : vNodes)
            CloseSocket(pnode->hSocket);
        for (SOCKET& hListenSocket : vhListenSocket) {
            if (hListenSocket != INVALID_SOCKET && !CloseSocket(hListenSocket))
                LogPrintf("closesocket(hListenSocket) failed with error %d\n", errno);
        }
    }
} instance_of_cnetcleanup;

// 1000 times an option given in thousands of bytes. The operator's text may
// be anything: a negative value counts as 0 and a product beyond the 64-bit
// range is held at the largest multiple of 1000 in it (32-bit arithmetic
// would wrap a large value to a small one and drop every peer).
uint64 ThousandsOfBytes(const char* pszOption, int64 nDefault)
{
    const int64 nValue = GetArg(pszOption, nDefault);
    if (nValue <= 0)
        return 0;
    const uint64 nMax = std::numeric_limits<uint64>::max() / 1000;
    return std::min<uint64>(nValue, nMax) * 1000;
}

// a + b, held at the int64 range instead of overflowing (-bantime is the
// operator's text and may be anything).
int64 SaturatingAdd(int64 a, int64 b)
{
    int64 r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// -dropmessagestest=n drops about one outgoing message in n (every message
// for 1, 0 or text that is no number); a testing aid, not in the help text.
bool DropMessageForTest()
{
    std::map<std::string, std::string>::const_iterator it = mapArgs.find("-dropmessagestest");
    if (it == mapArgs.end())
        return false;
    return GetRand(atoi64(it->second)) == 0;
}

ssize_t DefaultSocketSend(SOCKET hSocket, const void* pData, size_t nLen, int nFlags)
{
    return send(hSocket, pData, nLen, nFlags);
}

std::atomic<SocketSendFn> pfnSocketSend{&DefaultSocketSend};

} // namespace

SocketSendFn SetSocketSendFunction(SocketSendFn fn)
{
    return pfnSocketSend.exchange(fn ? fn : &DefaultSocketSend);
}

uint64 SendBufferSize()
{
    return ThousandsOfBytes("-maxsendbuffer", 1 * 1000);
}

uint64 ReceiveFloodSize()
{
    return ThousandsOfBytes("-maxreceivebuffer", 5 * 1000);
}

CNodeSignals& GetNodeSignals()
{
    return g_nodeSignals;
}

CNetMessage::CNetMessage(int nTypeIn, int nVersionIn)
    : in_data(false), hdrbuf(nTypeIn, nVersionIn), nHdrPos(0), vRecv(nTypeIn, nVersionIn), nDataPos(0), nTime(0)
{
    hdrbuf.resize(CMessageHeader::HEADER_SIZE);
}

int CNetMessage::readHeader(const char* pch, unsigned int nBytes)
{
    const unsigned int nCopy = std::min<unsigned int>(CMessageHeader::HEADER_SIZE - nHdrPos, nBytes);
    memcpy(&hdrbuf[nHdrPos], pch, nCopy);
    nHdrPos += nCopy;
    if (nHdrPos < CMessageHeader::HEADER_SIZE)
        return nCopy;

    try {
        hdrbuf >> hdr;
    } catch (const std::exception&) {
        return -1;
    }
    // The only check made before the payload arrives: the size, so that a
    // header cannot make the buffer below grow without bound.
    if (hdr.nMessageSize > MAX_SIZE)
        return -1;
    in_data = true;
    return nCopy;
}

int CNetMessage::readData(const char* pch, unsigned int nBytes)
{
    const unsigned int nCopy = std::min(hdr.nMessageSize - nDataPos, nBytes);
    if (vRecv.size() < size_t(nDataPos) + nCopy) {
        // One step ahead of the bytes received at most, never past the
        // announced size. The new buffer is sized exactly (the vector's own
        // growth could double the allocation past what has arrived), and
        // filled with memcpy: the stream's vector moves its bytes one at a
        // time when it grows by itself.
        const size_t nNewSize = std::min<size_t>(hdr.nMessageSize, size_t(nDataPos) + nCopy + RECV_GROWTH_STEP);
        CDataStream grown(vRecv.GetType(), vRecv.GetVersion());
        grown.reserve(nNewSize);
        grown.resize(nNewSize);
        if (nDataPos > 0)
            memcpy(&grown[0], &vRecv[0], nDataPos);
        vRecv = std::move(grown);
    }
    memcpy(&vRecv[nDataPos], pch, nCopy);
    nDataPos += nCopy;
    return nCopy;
}

CNode::CNode(SOCKET hSocketIn, const CAddress& addrIn, const std::string& addrNameIn, bool fInboundIn)
    : nServices(0),
      hSocket(hSocketIn),
      ssSend(SER_NETWORK, INIT_PROTO_VERSION),
      nSendSize(0),
      nSendOffset(0),
      nSendBytes(0),
      nRecvBytes(0),
      nRecvVersion(INIT_PROTO_VERSION),
      nLastSend(0),
      nLastRecv(0),
      nTimeConnected(GetTime()),
      nTimeOffset(0),
      nBlocksRequested(0),
      addr(addrIn),
      addrName(addrNameIn.empty() ? addrIn.ToStringIPPort() : addrNameIn),
      nVersion(0),
      fOneShot(false),
      fClient(false),
      fInbound(fInboundIn),
      fNetworkNode(false),
      fSuccessfullyConnected(false),
      fDisconnect(false),
      fRelayTxes(false),
      nMisbehavior(0),
      hashContinue(0),
      pindexLastGetBlocksBegin(nullptr),
      hashLastGetBlocksEnd(0),
      nStartingHeight(-1),
      fStartSync(false),
      setAddrKnown(5000),
      fGetAddr(false),
      hashCheckpointKnown(0),
      // mruset takes a bound of 0 as "unbounded": at least one entry keeps
      // the set bounded whatever -maxsendbuffer says.
      setInventoryKnown(static_cast<size_t>(std::max<uint64>(1, SendBufferSize() / 1000))),
      nPingNonceSent(0),
      nPingUsecStart(0),
      nPingUsecTime(0),
      fPingQueued(false),
      pfilter(new CBloomFilter()),
      nRefCount(0)
{
    // An inbound peer gets our "version" in answer to its own.
    if (hSocket != INVALID_SOCKET && !fInbound)
        PushVersion();
}

CNode::~CNode()
{
    CloseSocket(hSocket);
}

void CNode::Release()
{
    KOVRELD_ASSERT_ALWAYS(nRefCount > 0);
    nRefCount--;
}

void CNode::SetRecvVersion(int nVersionIn)
{
    LOCK(cs_vRecvMsg);
    nRecvVersion = nVersionIn;
    for (CNetMessage& msg : vRecvMsg)
        msg.SetVersion(nVersionIn);
}

size_t CNode::GetTotalRecvSize() const
{
    size_t nTotal = 0;
    for (const CNetMessage& msg : vRecvMsg)
        nTotal += msg.vRecv.size() + CMessageHeader::HEADER_SIZE;
    return nTotal;
}

void CNode::PushVersion()
{
    const int64 nTime = fInbound ? GetAdjustedTime() : GetTime();
    // Where the peer cannot be reached, or is our proxy, its address tells
    // it nothing.
    const CAddress addrYou = (addr.IsRoutable() && !IsProxy(addr)) ? addr : CAddress(CService("0.0.0.0", 0));
    const CAddress addrMe = GetLocalAddress(&addr);
    uint64 nNonce = 0;
    GetRandBytes(reinterpret_cast<unsigned char*>(&nNonce), sizeof(nNonce));
    nLocalHostNonce = nNonce;
    // An outbound peer sends its "version" from its constructor, on a thread
    // that holds no lock: the height is read under the chain's lock.
    const int nStartingHeight = GetNodeSignals().GetBestHeight().value_or(-1);
    LogPrint("net", "send version message: version %d, blocks=%d, us=%s, them=%s, peer=%s\n", PROTOCOL_VERSION,
             nStartingHeight, addrMe.ToString(), addrYou.ToString(), addr.ToString());
    PushMessage("version", PROTOCOL_VERSION, nLocalServices, nTime, addrYou, addrMe, nNonce,
                FormatSubVersion(CLIENT_NAME, CLIENT_VERSION, std::vector<std::string>()), nStartingHeight);
}

void CNode::PushAddress(const CAddress& addrIn)
{
    if (addrIn.IsValid() && !setAddrKnown.count(addrIn))
        vAddrToSend.push_back(addrIn);
}

void CNode::AddAddressKnown(const CAddress& addrIn)
{
    setAddrKnown.insert(addrIn);
}

void CNode::AddInventoryKnown(const CInv& inv)
{
    LOCK(cs_inventory);
    setInventoryKnown.insert(inv);
}

void CNode::PushInventory(const CInv& inv)
{
    LOCK(cs_inventory);
    if (!setInventoryKnown.count(inv))
        vInventoryToSend.push_back(inv);
}

void CNode::AskFor(const CInv& inv)
{
    // A peer announcing more than it ever sends gets no more requests
    // scheduled until its queue drains.
    if (mapAskFor.size() >= MAX_ASK_FOR_PENDING)
        return;

    // Strictly increasing across calls, so that requests keep their order.
    const int64 nNow = std::max((GetTime() - 1) * 1000000, nLastAskForTime + 1);
    nLastAskForTime = nNow;

    // An entry that lies a full spacing in the past no longer delays any
    // request (nNow is later than it plus the spacing either way): drop such
    // entries now and then, so requests that were never answered do not
    // accumulate.
    if (nNow >= nNextAskedForSweep) {
        const int64 nCutoff = nNow - ASK_SPACING_MICROS;
        for (std::map<CInv, int64>::iterator it = mapAlreadyAskedFor.begin(); it != mapAlreadyAskedFor.end();) {
            if (it->second <= nCutoff)
                it = mapAlreadyAskedFor.erase(it);
            else
                ++it;
        }
        nNextAskedForSweep = nNow + ASK_SPACING_MICROS;
    }

    // The latest request of this item already scheduled or sent, to any peer.
    int64& nRequestTime = mapAlreadyAskedFor[inv];
    // Every announced item passes here: format the line only when it is
    // written.
    if (LogAcceptCategory("net"))
        LogPrint("net", "askfor %s   %d (%s)\n", inv.ToString(), nRequestTime,
                 DateTimeStrFormat("%H:%M:%S", nRequestTime / 1000000));

    // Each further peer asked for the same item waits two more minutes.
    nRequestTime = std::max(nRequestTime + ASK_SPACING_MICROS, nNow);
    mapAskFor.insert(std::make_pair(nRequestTime, inv));
}

bool CNode::Misbehaving(int howmuch)
{
    if (addr.IsLocal()) {
        LogPrintf("Warning: Local node %s misbehaving (delta: %d)!\n", addrName, howmuch);
        return false;
    }

    const int nOld = nMisbehavior;
    nMisbehavior = static_cast<int>(std::min<int64>(std::max<int64>(int64(nOld) + howmuch, INT_MIN), INT_MAX));
    if (nMisbehavior < GetArg("-banscore", 100)) {
        LogPrintf("Misbehaving: %s (%d -> %d)\n", addr.ToString(), nOld, nMisbehavior);
        return false;
    }

    const int64 nNow = GetTime();
    const int64 nBanEnd = SaturatingAdd(nNow, GetArg("-bantime", 60 * 60 * 24));
    LogPrintf("Misbehaving: %s (%d -> %d) DISCONNECTING\n", addr.ToString(), nOld, nMisbehavior);
    {
        LOCK(cs_setBanned);
        // Bans that ended take no room: the list holds only the addresses
        // banned within one -bantime.
        for (std::map<CNetAddr, int64>::iterator it = setBanned.begin(); it != setBanned.end();) {
            if (it->second <= nNow)
                it = setBanned.erase(it);
            else
                ++it;
        }
        int64& nEnd = setBanned[addr];
        if (nEnd < nBanEnd)
            nEnd = nBanEnd;
    }
    CloseSocketDisconnect();
    return true;
}

bool CNode::IsBanned(const CNetAddr& ip)
{
    LOCK(cs_setBanned);
    std::map<CNetAddr, int64>::iterator it = setBanned.find(ip);
    if (it == setBanned.end())
        return false;
    if (GetTime() < it->second)
        return true;
    setBanned.erase(it);
    return false;
}

void CNode::CloseSocketDisconnect()
{
    fDisconnect = true;
    if (hSocket != INVALID_SOCKET) {
        LogPrint("net", "disconnecting node %s\n", addrName);
        CloseSocket(hSocket);
    }

    // The message thread may be working on the queue; it then goes with the
    // peer instead.
    {
        TRY_LOCK(cs_vRecvMsg, lockRecv);
        if (lockRecv)
            vRecvMsg.clear();
    }

    // Only this peer is cleared: another may have been chosen meanwhile.
    CNode* pnodeThis = this;
    pnodeSync.compare_exchange_strong(pnodeThis, nullptr);
}

void CNode::copyStats(CNodeStats& stats) const
{
    stats.nServices = nServices;
    stats.nLastSend = nLastSend;
    stats.nLastRecv = nLastRecv;
    stats.nTimeConnected = nTimeConnected;
    stats.nTimeOffset = nTimeOffset;
    stats.addrName = addrName;
    stats.nVersion = nVersion;
    stats.strSubVer = strSubVer;
    stats.fInbound = fInbound;
    stats.nStartingHeight = nStartingHeight;
    stats.nMisbehavior = nMisbehavior;
    stats.nSendBytes = nSendBytes;
    stats.nRecvBytes = nRecvBytes;
    stats.nBlocksRequested = nBlocksRequested;
    stats.fSyncNode = (this == pnodeSync.load());
    stats.dPingTime = double(nPingUsecTime) / 1e6;
    stats.dPingWait = (nPingNonceSent != 0 && nPingUsecStart != 0) ? double(GetTimeMicros() - nPingUsecStart) / 1e6 : 0;
    stats.addrLocal = addrLocal.IsValid() ? addrLocal.ToString() : "";
}

bool CNode::ReceiveMsgBytes(const char* pch, unsigned int nBytes)
{
    while (nBytes > 0) {
        // The last message takes bytes until it is complete; then a new one
        // starts.
        if (vRecvMsg.empty() || vRecvMsg.back().complete())
            vRecvMsg.emplace_back(SER_NETWORK, nRecvVersion);
        CNetMessage& msg = vRecvMsg.back();

        const int nHandled = msg.in_data ? msg.readData(pch, nBytes) : msg.readHeader(pch, nBytes);
        if (nHandled < 0)
            return false;
        if (msg.complete())
            msg.nTime = GetTimeMicros();

        pch += nHandled;
        nBytes -= nHandled;
    }
    return true;
}

void CNode::BeginMessage(const char* pszCommand)
{
    ENTER_CRITICAL_SECTION(cs_vSend);
    assert(ssSend.size() == 0);
    ssSend << CMessageHeader(pszCommand, 0);
    LogPrint("net", "sending: %s ", pszCommand);
}

void CNode::AbortMessage()
{
    ssSend.clear();
    LEAVE_CRITICAL_SECTION(cs_vSend);
    LogPrint("net", "(aborted)\n");
}

void CNode::EndMessage()
{
    if (DropMessageForTest()) {
        LogPrint("net", "dropmessages DROPPING SEND MESSAGE\n");
        AbortMessage();
        return;
    }

    try {
        assert(ssSend.size() >= CMessageHeader::HEADER_SIZE);
        const unsigned int nSize = static_cast<unsigned int>(ssSend.size() - CMessageHeader::HEADER_SIZE);
        for (int i = 0; i < CMessageHeader::MESSAGE_SIZE_SIZE; i++)
            ssSend[CMessageHeader::MESSAGE_SIZE_OFFSET + i] = static_cast<char>((nSize >> (8 * i)) & 0xFF);
        const uint256 hash = Hash(ssSend.begin() + CMessageHeader::HEADER_SIZE, ssSend.end());
        memcpy(&ssSend[CMessageHeader::CHECKSUM_OFFSET], hash.begin(), CMessageHeader::CHECKSUM_SIZE);

        LogPrint("net", "(%d bytes)\n", nSize);

        vSendMsg.push_back(CSerializeData(ssSend.begin(), ssSend.end()));
        ssSend.clear();
        nSendSize += vSendMsg.back().size();
        fSendQueued = true;

        // Nothing queued before this message: send now rather than wait for
        // the socket thread, and if the socket did not take it all, end the
        // socket thread's poll, which is not watching for room to write.
        if (vSendMsg.size() == 1) {
            SocketSendData(this);
            if (!vSendMsg.empty())
                WakeSocketHandler();
        }
    } catch (...) {
        ssSend.clear();
        LEAVE_CRITICAL_SECTION(cs_vSend);
        throw;
    }
    LEAVE_CRITICAL_SECTION(cs_vSend);
}

void CNode::RecordBytesRecv(uint64 bytes)
{
    LOCK(cs_totalBytesRecv);
    nTotalBytesRecv += bytes;
}

void CNode::RecordBytesSent(uint64 bytes)
{
    LOCK(cs_totalBytesSent);
    nTotalBytesSent += bytes;
}

uint64 CNode::GetTotalBytesRecv()
{
    LOCK(cs_totalBytesRecv);
    return nTotalBytesRecv;
}

uint64 CNode::GetTotalBytesSent()
{
    LOCK(cs_totalBytesSent);
    return nTotalBytesSent;
}

void SocketSendData(CNode* pnode)
{
    // A closed socket takes nothing; the queue is freed with the peer.
    if (pnode->hSocket == INVALID_SOCKET)
        return;

    std::deque<CSerializeData>::iterator it = pnode->vSendMsg.begin();
    while (it != pnode->vSendMsg.end()) {
        const CSerializeData& data = *it;
        assert(data.size() > pnode->nSendOffset);
        const ssize_t nBytes = pfnSocketSend.load()(pnode->hSocket, &data[pnode->nSendOffset],
                                                    data.size() - pnode->nSendOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (nBytes > 0) {
            pnode->nLastSend = GetTime();
            pnode->nSendBytes += nBytes;
            pnode->nSendOffset += nBytes;
            CNode::RecordBytesSent(nBytes);
            if (pnode->nSendOffset != data.size())
                break; // the socket is full
            pnode->nSendOffset = 0;
            pnode->nSendSize -= data.size();
            ++it;
        } else {
            if (nBytes < 0) {
                const int nErr = errno;
                if (nErr != EAGAIN && nErr != EWOULDBLOCK && nErr != EMSGSIZE && nErr != EINTR && nErr != EINPROGRESS) {
                    LogPrintf("socket send error %d\n", nErr);
                    pnode->CloseSocketDisconnect();
                }
            }
            break;
        }
    }

    if (it == pnode->vSendMsg.end()) {
        assert(pnode->nSendOffset == 0);
        assert(pnode->nSendSize == 0);
    }
    pnode->vSendMsg.erase(pnode->vSendMsg.begin(), it);
    pnode->fSendQueued = !pnode->vSendMsg.empty();
}

namespace {

// The first peer of the table that fits; no reference is added.
template <typename Predicate>
CNode* FindNodeWhere(Predicate fits)
{
    LOCK(cs_vNodes);
    for (CNode* pnode : vNodes)
        if (fits(*pnode))
            return pnode;
    return nullptr;
}

} // namespace

CNode* FindNode(const CNetAddr& ip)
{
    return FindNodeWhere([&](const CNode& node) { return static_cast<const CNetAddr&>(node.addr) == ip; });
}

CNode* FindNode(const std::string& strName)
{
    return FindNodeWhere([&](const CNode& node) { return node.addrName == strName; });
}

CNode* FindNode(const CService& addr)
{
    return FindNodeWhere([&](const CNode& node) { return static_cast<const CService&>(node.addr) == addr; });
}

void AddressCurrentlyConnected(const CService& addr)
{
    addrman.Connected(addr, GetAdjustedTime());
}

void RelayTransaction(const CTransaction& tx, const uint256& hash)
{
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss.reserve(10000);
    ss << tx;
    RelayTransaction(tx, hash, ss);
}

void RelayTransaction(const CTransaction& tx, const uint256& hash, const CDataStream& ss)
{
    const CInv inv(MSG_TX, hash);
    {
        LOCK(cs_mapRelay);
        const int64 nNow = GetTime();
        // Expire old relay messages. An item relayed twice has two records;
        // the first to fall due erases it.
        while (!vRelayExpiration.empty() && vRelayExpiration.front().first < nNow) {
            mapRelay.erase(vRelayExpiration.front().second);
            vRelayExpiration.pop_front();
        }
        mapRelay.insert(std::make_pair(inv, ss));
        vRelayExpiration.push_back(std::make_pair(nNow + RELAY_EXPIRY_SECONDS, inv));
    }

    LOCK(cs_vNodes);
    for (CNode* pnode : vNodes) {
        LOCK(pnode->cs_filter);
        if (!pnode->fRelayTxes)
            continue;
        if (!pnode->pfilter || pnode->pfilter->IsRelevantAndUpdate(tx, hash))
            pnode->PushInventory(inv);
    }
}
