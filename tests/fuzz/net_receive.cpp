// Fuzz target: the receive assembler fed arbitrary bytes in arbitrary
// chunks.
//
// Byte 0 chooses the chunking (0: one read; otherwise read sizes drawn from
// a small generator seeded with it, at most byte 0 bytes each); the rest is
// the byte stream a peer sends. Properties checked besides sanitizer
// cleanliness:
//  - the chunking changes nothing: the queue and the result equal those of
//    one read of the same bytes;
//  - the queue's headers and payloads hold exactly the bytes taken, in
//    order, and on success every byte is taken;
//  - a refusal happens exactly at a completed header announcing more than
//    MAX_SIZE bytes;
//  - only the last message is incomplete; complete ones carry a time;
//  - no payload buffer is allocated more than RECV_GROWTH_STEP bytes ahead
//    of its bytes, nor past its announced size: all buffers together hold
//    at most the input plus one growth step.
#include "fuzz_check.h"

#include "net.h"
#include "protocol.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using fuzzcheck::Require;

namespace {

struct Outcome {
    bool fOk = true;
    size_t nTaken = 0; // bytes handed to the queue's messages
};

Outcome Feed(CNode& node, const unsigned char* data, size_t size, unsigned char nChunking)
{
    LOCK(node.cs_vRecvMsg);
    Outcome out;
    uint32_t nState = nChunking;
    size_t nPos = 0;
    do {
        size_t n = size - nPos;
        if (nChunking != 0) {
            nState = nState * 1103515245u + 12345u;
            n = std::min<size_t>(n, 1 + (nState >> 16) % nChunking);
        }
        if (!node.ReceiveMsgBytes(reinterpret_cast<const char*>(data) + nPos, static_cast<unsigned int>(n))) {
            out.fOk = false;
            break;
        }
        nPos += n;
    } while (nPos < size);
    for (const CNetMessage& msg : node.vRecvMsg)
        out.nTaken += msg.nHdrPos + msg.nDataPos;
    return out;
}

// The bytes a message has received: its header (parsed or still raw) and
// its payload up to nDataPos (the buffer beyond is zero and sized by the
// growth steps, which depend on the chunking).
std::string ReceivedBytes(const CNetMessage& msg)
{
    std::string out;
    if (msg.nHdrPos == CMessageHeader::HEADER_SIZE) {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << msg.hdr;
        out = ss.str();
    } else {
        out.assign(msg.hdrbuf.begin(), msg.hdrbuf.begin() + msg.nHdrPos);
    }
    Require(msg.vRecv.size() >= msg.nDataPos, "payload position past the buffer");
    out.append(msg.vRecv.begin(), msg.vRecv.begin() + msg.nDataPos);
    return out;
}

// Whether the buffer is zero past the payload received (compared in blocks:
// a byte loop would dominate the run in an instrumented build).
bool ZeroPastPayload(const CNetMessage& msg)
{
    static const char zeros[4096] = {};
    for (size_t i = msg.nDataPos; i < msg.vRecv.size();) {
        const size_t n = std::min(sizeof(zeros), msg.vRecv.size() - i);
        if (memcmp(&msg.vRecv[i], zeros, n) != 0)
            return false;
        i += n;
    }
    return true;
}

bool SameMessage(const CNetMessage& a, const CNetMessage& b)
{
    return a.in_data == b.in_data && a.nHdrPos == b.nHdrPos && a.nDataPos == b.nDataPos &&
           ReceivedBytes(a) == ReceivedBytes(b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "net_receive";
    fPrintToConsole = false;
    fPrintToDebugLog = false;
    if (size == 0)
        return 0;
    const unsigned char nChunking = data[0];
    data++;
    size--;
    fuzzcheck::InputSize() = size;

    CAddress addr;
    CNode chunked(INVALID_SOCKET, addr), whole(INVALID_SOCKET, addr);
    const Outcome outChunked = Feed(chunked, data, size, nChunking);
    const Outcome outWhole = Feed(whole, data, size, 0);

    Require(outChunked.fOk == outWhole.fOk, "the chunking changed the result");
    Require(outChunked.nTaken == outWhole.nTaken, "the chunking changed the bytes taken");
    Require(chunked.vRecvMsg.size() == whole.vRecvMsg.size(), "the chunking changed the message count");
    for (size_t i = 0; i < chunked.vRecvMsg.size(); i++)
        Require(SameMessage(chunked.vRecvMsg[i], whole.vRecvMsg[i]), "the chunking changed a message");

    Require(outWhole.nTaken <= size, "more bytes taken than received");
    std::string strQueued;
    for (const CNetMessage& msg : whole.vRecvMsg)
        strQueued += ReceivedBytes(msg);
    Require(strQueued == std::string(reinterpret_cast<const char*>(data), outWhole.nTaken),
            "the queue does not hold the bytes received, in order");
    if (outWhole.fOk)
        Require(outWhole.nTaken == size, "bytes left over after a successful read");

    size_t nAllocated = 0;
    for (size_t i = 0; i < whole.vRecvMsg.size(); i++) {
        const CNetMessage& msg = whole.vRecvMsg[i];
        const bool fLast = i + 1 == whole.vRecvMsg.size();
        Require(fLast || msg.complete(), "an incomplete message before the last");
        Require(ZeroPastPayload(msg), "buffer not zero past the payload received");
        Require(msg.complete() == (msg.nTime != 0), "a time stamp without completion, or none with it");
        Require(msg.nHdrPos <= CMessageHeader::HEADER_SIZE, "header position past the header");
        Require(msg.in_data == (msg.nHdrPos == CMessageHeader::HEADER_SIZE && msg.hdr.nMessageSize <= MAX_SIZE),
                "payload reading without an accepted header");
        if (!msg.in_data)
            Require(msg.nDataPos == 0 && msg.vRecv.capacity() == 0, "payload bytes before the header");
        else
            Require(msg.nDataPos <= msg.hdr.nMessageSize, "payload past its announced size");
        Require(msg.vRecv.capacity() <= std::min<size_t>(msg.hdr.nMessageSize, size_t(msg.nDataPos) + RECV_GROWTH_STEP) ||
                    !msg.in_data,
                "payload buffer more than one step ahead");
        nAllocated += msg.vRecv.capacity();
    }
    Require(nAllocated <= size + RECV_GROWTH_STEP, "payload buffers beyond the input plus one step");

    if (!outWhole.fOk) {
        const CNetMessage& last = whole.vRecvMsg.back();
        Require(!last.in_data && last.nHdrPos == CMessageHeader::HEADER_SIZE && last.hdr.nMessageSize > MAX_SIZE,
                "refused without an oversized header");
    }
    return 0;
}
