// protocol.h - value types of the peer-to-peer protocol: inventory entries
// (CInv) and peer addresses with their services and last-seen time
// (CAddress).
//
// Owns no state and takes no locks; both types are plain values.
//
// Wire and disk forms (integers little-endian unless noted):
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

// First stream version whose network-form addresses carry nTime.
static const int CADDR_TIME_VERSION = 31402;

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

    friend bool operator<(const CInv& a, const CInv& b);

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
