// protocol.h - value types of the peer-to-peer protocol: the message header
// that frames every message (CMessageHeader), inventory entries (CInv) and
// peer addresses with their services and last-seen time (CAddress).
//
// Owns no state and takes no locks; all three types are plain values. The
// header reads the selected network's message start (Params()), which is
// fixed before any thread but the main one runs.
//
// Wire and disk forms (integers little-endian unless noted):
//
//   CMessageHeader (24 bytes, no padding), in front of every message:
//     offset  0  4  message start: the selected network's four bytes
//     offset  4 12  command: ASCII, NUL-padded; a 12-character command has
//                   no terminating NUL
//     offset 16  4  payload size in bytes (uint32)
//     offset 20  4  checksum: the first four bytes of Hash(payload), in the
//                   digest's byte order (read as a uint32 when compared)
//
//   CInv (36 bytes): type (int32), hash (32 bytes as stored in uint256).
//
//   CAddress, by stream type:
//     SER_DISK                      version (int32, the writer's stream
//                                   version; read back and ignored),
//                                   nTime (uint32), nServices (uint64),
//                                   address (16), port (2, big-endian)  34 bytes
//     SER_NETWORK at version >=     nTime, nServices, address, port     30 bytes
//     CADDR_TIME_VERSION and
//     without SER_GETHASH
//     anything else (older peers,   nServices, address, port            26 bytes
//     hashing)
//   The SER_DISK bit is tested first. Reading resets nServices, nTime and
//   nLastTry to their defaults, so a form without nTime reads as 100000000.
//   nLastTry is never serialized.
#ifndef KOVRELD_PROTOCOL_H
#define KOVRELD_PROTOCOL_H

#include "netbase.h"
#include "serialize.h"
#include "uint256.h"

#include <cstdint>
#include <string>

// Version of a new connection's send and receive streams until the
// handshake raises them.
static const int INIT_PROTO_VERSION = 209;
// Lowest protocol version a peer may announce.
static const int MIN_PEER_PROTO_VERSION = 209;
// First stream version whose network-form addresses carry nTime.
static const int CADDR_TIME_VERSION = 31402;

// The 24-byte header in front of every peer message.
class CMessageHeader
{
public:
    enum {
        MESSAGE_START_SIZE = 4,
        COMMAND_SIZE = 12,
        MESSAGE_SIZE_SIZE = 4,
        CHECKSUM_SIZE = 4,
        MESSAGE_SIZE_OFFSET = MESSAGE_START_SIZE + COMMAND_SIZE,
        CHECKSUM_OFFSET = MESSAGE_SIZE_OFFSET + MESSAGE_SIZE_SIZE,
        HEADER_SIZE = CHECKSUM_OFFSET + CHECKSUM_SIZE,
    };

    // The selected network's message start, an all-NUL command, size
    // 0xFFFFFFFF (so a header never read is never taken for a valid one)
    // and checksum 0.
    CMessageHeader();
    // The selected network's message start, pszCommand cut to COMMAND_SIZE
    // bytes and NUL-padded, the given size and checksum 0.
    CMessageHeader(const char* pszCommand, unsigned int nMessageSizeIn);

    // The command up to its first NUL (at most COMMAND_SIZE characters).
    std::string GetCommand() const;
    // True when the message start is the selected network's, the command is
    // printable ASCII (32..126) up to its first NUL and NUL after it, and
    // the size is at most MAX_SIZE. An oversized header is logged.
    bool IsValid() const;

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(CFlatData(pchMessageStart));
        READWRITE(CFlatData(pchCommand));
        READWRITE(nMessageSize);
        READWRITE(nChecksum);
    }

    unsigned char pchMessageStart[MESSAGE_START_SIZE];
    char pchCommand[COMMAND_SIZE];
    unsigned int nMessageSize;
    unsigned int nChecksum;
};

// Service bits announced in "version" and carried by CAddress.
enum
{
    NODE_NETWORK = (1 << 0), // serves full blocks
};

// A peer address as the address manager and the "addr" message know it.
class CAddress : public CService
{
public:
    CAddress();
    explicit CAddress(CService ipIn, uint64_t nServicesIn = NODE_NETWORK);

    // Resets nServices, nTime and nLastTry to their defaults.
    void Init();

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        if (ser_action.ForRead())
            Init();
        if (nType & SER_DISK) {
            int nStoredVersion = nVersion; // written as a prefix; ignored when read
            READWRITE(nStoredVersion);
        }
        if ((nType & SER_DISK) || (nVersion >= CADDR_TIME_VERSION && !(nType & SER_GETHASH)))
            READWRITE(nTime);
        READWRITE(nServices);
        READWRITE(static_cast<CService&>(*this));
    }

    uint64_t nServices;
    uint32_t nTime;   // last seen, seconds since 1970-01-01 UTC
    int64_t nLastTry; // last connection attempt, memory only
};

// Inventory types.
enum
{
    MSG_TX = 1,
    MSG_BLOCK,
    MSG_FILTERED_BLOCK, // a block asked for as a merkle block and its matches
};

// One inventory entry: an item's type and hash.
class CInv
{
public:
    CInv();
    CInv(int typeIn, const uint256& hashIn);
    // From a type name ("tx", "block", "filtered block"); throws
    // std::out_of_range for any other name.
    CInv(const std::string& strType, const uint256& hashIn);

    // Ordered by type, then hash. Inline: the inventory sets and request
    // maps of every peer compare entries for each block a download moves.
    friend bool operator<(const CInv& a, const CInv& b)
    {
        return a.type < b.type || (a.type == b.type && a.hash < b.hash);
    }

    bool IsKnownType() const;
    // The type's name; throws std::out_of_range for an unknown type.
    const char* GetCommand() const;
    // "<type name> <64 hex digits of the hash>"; throws as GetCommand.
    std::string ToString() const;

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(type);
        READWRITE(hash);
    }

    int type;
    uint256 hash;
};

#endif // KOVRELD_PROTOCOL_H
