// fake_peer.h - a peer without a socket, driven through the message layer
// as the network threads would drive it: bytes are handed to its receive
// queue, the message handlers take them from there (ProcessMessages), the
// send loop runs with its send lock held (SendMessages), and whatever the
// node queued for it is read back as messages.
//
// CFakePeer owns its CNode (on INVALID_SOCKET, so nothing is ever written
// and every queued message stays in vSendMsg) and puts it into the peer
// table for its lifetime, so relays reach it. A routable address is the
// default: misbehaviour is scored only off the local networks. Free of
// GoogleTest so that fuzz targets and benchmarks can use it too. Not for
// concurrent use.
#ifndef KOVRELD_TESTS_FAKE_PEER_H
#define KOVRELD_TESTS_FAKE_PEER_H

#include "hash.h"
#include "main.h"
#include "main_net.h"
#include "net.h"
#include "protocol.h"
#include "serialize.h"
#include "version.h"

#include "test_values.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>

namespace testutil {

// An IPv4 address with a port, as peers are addressed.
inline CAddress IPv4Address(uint32_t ipv4, unsigned short port = 15714)
{
    struct in_addr in4;
    in4.s_addr = htonl(ipv4);
    return CAddress(CService(in4, port));
}

// args serialized in order for the network at nVersion.
template <typename... Args>
Bytes Payload(int nVersion, const Args&... args)
{
    CDataStream ss(SER_NETWORK, nVersion);
    (void)(ss << ... << args);
    return Bytes(ss.begin(), ss.end());
}

// One framed message: the 24-byte header (the selected network's message
// start, the command, the payload's size and checksum) and the payload.
inline Bytes Framed(const std::string& strCommand, const Bytes& payload)
{
    CMessageHeader hdr(strCommand.c_str(), static_cast<unsigned int>(payload.size()));
    const uint256 hash = Hash(payload.begin(), payload.end());
    memcpy(&hdr.nChecksum, hash.begin(), sizeof(hdr.nChecksum));
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << hdr;
    Bytes out(ss.begin(), ss.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The fields of a "version" message; nTail says how many of the optional
// elements are sent (0: the message ends after addrMe; 1: addrFrom and the
// nonce; 2: the sub-version; 3: the starting height; 4: the relay flag).
struct CVersionMessage {
    int nVersion = PROTOCOL_VERSION;
    uint64 nServices = NODE_NETWORK;
    int64 nTime = 0; // 0: GetTime()
    CAddress addrMe = IPv4Address(0x0A000001);
    CAddress addrFrom = IPv4Address(0x01020304);
    uint64 nNonce = 0x0102030405060708ULL;
    std::string strSubVer = "/peer:1.0/";
    int nStartingHeight = 0;
    bool fRelayTxes = true;
    int nTail = 3;

    // As the node reads it before the handshake: at the initial version,
    // where addresses carry no time.
    Bytes Serialize() const
    {
        CDataStream ss(SER_NETWORK, INIT_PROTO_VERSION);
        ss << nVersion << nServices << (nTime ? nTime : GetTime()) << addrMe;
        if (nTail >= 1)
            ss << addrFrom << nNonce;
        if (nTail >= 2)
            ss << strSubVer;
        if (nTail >= 3)
            ss << nStartingHeight;
        if (nTail >= 4)
            ss << fRelayTxes;
        return Bytes(ss.begin(), ss.end());
    }
};

// One message the node queued for the peer.
struct CSentMessage {
    std::string strCommand;
    Bytes payload;

    // The payload read as T (throws when it does not read whole).
    template <typename T>
    T Read(int nVersion = PROTOCOL_VERSION) const
    {
        CDataStream ss(payload.begin(), payload.end(), SER_NETWORK, nVersion);
        T value;
        ss >> value;
        if (!ss.empty())
            throw std::runtime_error("CSentMessage: bytes left after " + strCommand);
        return value;
    }
};

class CFakePeer
{
public:
    std::unique_ptr<CNode> node;

    explicit CFakePeer(const CAddress& addr = IPv4Address(0x01020304), bool fInbound = true)
        : node(new CNode(INVALID_SOCKET, addr, "", fInbound))
    {
        LOCK(cs_vNodes);
        vNodes.push_back(node.get());
    }
    ~CFakePeer()
    {
        LOCK(cs_vNodes);
        vNodes.erase(std::remove(vNodes.begin(), vNodes.end(), node.get()), vNodes.end());
    }
    CFakePeer(const CFakePeer&) = delete;
    CFakePeer& operator=(const CFakePeer&) = delete;

    CNode* operator->() const { return node.get(); }

    // Hands bytes to the receive queue, as the socket thread does; false
    // when a header is refused.
    bool Receive(const Bytes& bytes)
    {
        LOCK(node->cs_vRecvMsg);
        return node->ReceiveMsgBytes(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<unsigned int>(bytes.size()));
    }
    void Receive(const std::string& strCommand, const Bytes& payload) { Receive(Framed(strCommand, payload)); }

    // One pass of the message thread's receive side.
    bool Process()
    {
        LOCK(node->cs_vRecvMsg);
        return ProcessMessages(node.get());
    }

    // Receives one message and processes it.
    bool Send(const std::string& strCommand, const Bytes& payload = Bytes())
    {
        Receive(strCommand, payload);
        return Process();
    }
    // The same with args serialized at the version the node reads the
    // peer's messages with.
    template <typename... Args>
    bool SendMsg(const std::string& strCommand, const Args&... args)
    {
        return Send(strCommand, Payload(node->nRecvVersion, args...));
    }

    // One pass of the send loop, with the peer's send lock held as the
    // message thread holds it.
    void Pass(bool fSendTrickle = false)
    {
        LOCK(node->cs_vSend);
        SendMessages(node.get(), fSendTrickle);
    }

    // Takes what the node queued for the peer, checking each message's
    // framing.
    std::vector<CSentMessage> TakeSent()
    {
        std::vector<CSentMessage> vSent;
        LOCK(node->cs_vSend);
        for (const CSerializeData& data : node->vSendMsg) {
            if (data.size() < CMessageHeader::HEADER_SIZE ||
                memcmp(data.data(), Params().MessageStart(), CMessageHeader::MESSAGE_START_SIZE) != 0)
                throw std::runtime_error("CFakePeer: a queued message without the message start");
            CSentMessage msg;
            msg.strCommand.assign(&data[CMessageHeader::MESSAGE_START_SIZE],
                                  strnlen(&data[CMessageHeader::MESSAGE_START_SIZE], CMessageHeader::COMMAND_SIZE));
            msg.payload.assign(data.begin() + CMessageHeader::HEADER_SIZE, data.end());
            if (Framed(msg.strCommand, msg.payload) != Bytes(data.begin(), data.end()))
                throw std::runtime_error("CFakePeer: a queued message with a wrong size or checksum");
            vSent.push_back(msg);
        }
        node->vSendMsg.clear();
        node->nSendSize = 0;
        node->nSendOffset = 0;
        return vSent;
    }
    // The commands of what was queued, taken.
    std::vector<std::string> TakeCommands()
    {
        std::vector<std::string> v;
        for (const CSentMessage& msg : TakeSent())
            v.push_back(msg.strCommand);
        return v;
    }

    // A completed handshake at nVersion, with what it queued taken.
    void Handshake(int nVersion = PROTOCOL_VERSION)
    {
        CVersionMessage version;
        version.nVersion = nVersion;
        version.nNonce = 0x0102030405060708ULL;
        if (!Send("version", version.Serialize()) || node->nVersion == 0)
            throw std::runtime_error("CFakePeer: the handshake failed");
        Send("verack");
        TakeSent();
    }
};

} // namespace testutil

#endif // KOVRELD_TESTS_FAKE_PEER_H
