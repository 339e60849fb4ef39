// net.cpp - the peer table and the peer object; see net.h.

#include "net.h"

#include "hash.h"
#include "main.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/socket.h>

std::vector<CNode*> vNodes;
CCriticalSection cs_vNodes;
std::map<CInv, int64> mapAlreadyAskedFor;

std::map<CNetAddr, int64> CNode::setBanned;
CCriticalSection CNode::cs_setBanned;
CCriticalSection CNode::cs_totalBytesSent;
uint64 CNode::nTotalBytesSent = 0;

namespace {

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
    : hSocket(hSocketIn),
      ssSend(SER_NETWORK, INIT_PROTO_VERSION),
      nSendSize(0),
      nSendOffset(0),
      nSendBytes(0),
      nRecvVersion(INIT_PROTO_VERSION),
      nLastSend(0),
      nTimeConnected(GetTime()),
      addr(addrIn),
      addrName(addrNameIn.empty() ? addrIn.ToStringIPPort() : addrNameIn),
      nVersion(0),
      fInbound(fInboundIn),
      fDisconnect(false),
      nMisbehavior(0),
      pindexLastGetBlocksBegin(nullptr),
      hashLastGetBlocksEnd(0),
      nStartingHeight(-1),
      hashCheckpointKnown(0),
      setInventoryKnown(SendBufferSize() / 1000),
      nRefCount(0)
{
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
    // The latest request of this item already scheduled or sent, to any peer.
    int64& nRequestTime = mapAlreadyAskedFor[inv];
    LogPrint("net", "askfor %s   %d (%s)\n", inv.ToString(), nRequestTime,
             DateTimeStrFormat("%H:%M:%S", nRequestTime / 1000000));

    // Strictly increasing across calls, so that requests keep their order.
    static int64 nLastTime = 0;
    const int64 nNow = std::max((GetTime() - 1) * 1000000, nLastTime + 1);
    nLastTime = nNow;

    // Each further peer asked for the same item waits two more minutes.
    nRequestTime = std::max(nRequestTime + 2 * 60 * 1000000, nNow);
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

    const int64 nBanEnd = SaturatingAdd(GetTime(), GetArg("-bantime", 60 * 60 * 24));
    LogPrintf("Misbehaving: %s (%d -> %d) DISCONNECTING\n", addr.ToString(), nOld, nMisbehavior);
    {
        LOCK(cs_setBanned);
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
    std::map<CNetAddr, int64>::const_iterator it = setBanned.find(ip);
    return it != setBanned.end() && GetTime() < it->second;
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
    TRY_LOCK(cs_vRecvMsg, lockRecv);
    if (lockRecv)
        vRecvMsg.clear();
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

        // Nothing queued before this message: send now rather than wait for
        // the socket thread.
        if (vSendMsg.size() == 1)
            SocketSendData(this);
    } catch (...) {
        ssSend.clear();
        LEAVE_CRITICAL_SECTION(cs_vSend);
        throw;
    }
    LEAVE_CRITICAL_SECTION(cs_vSend);
}

void CNode::RecordBytesSent(uint64 bytes)
{
    LOCK(cs_totalBytesSent);
    nTotalBytesSent += bytes;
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
}

void PushGetBlocks(CNode* pnode, CBlockIndex* pindexBegin, uint256 hashEnd)
{
    // The same request again would only bring the same answer.
    if (pindexBegin == pnode->pindexLastGetBlocksBegin && hashEnd == pnode->hashLastGetBlocksEnd)
        return;
    pnode->pindexLastGetBlocksBegin = pindexBegin;
    pnode->hashLastGetBlocksEnd = hashEnd;

    pnode->PushMessage("getblocks", CBlockLocator(pindexBegin), hashEnd);
}
