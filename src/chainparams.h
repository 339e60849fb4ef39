// chainparams.h - the parameters that differ between the node's networks.
//
// Owns: one parameters object per network (main, test, regression test),
// built during static initialisation in that order, and the selection of one
// of them. Each object holds the message-start bytes, the default peer and
// RPC ports, the proof-of-work limit, the genesis block and its hash, the
// alert public key, the DNS seeds and built-in seed addresses, the Base58
// version bytes and the data subdirectory.
//
// Derivation: the test network's object is the main network's with some
// values overwritten, and the regression-test network's is the test
// network's with some values overwritten (each constructor runs its base's
// in full first).
//
// Locking: none. The selection is made once by start-up (AppInit2), before any
// thread other than the main one exists; afterwards the objects and the
// selection are read from every thread without a lock.
//
// Invariants:
//  - Params() refers to the main network's object until a selection is made.
//  - Selecting a network also tells the data-directory code (util) which
//    subdirectory and cache slot the network-specific GetDataDir uses, so the
//    two can never disagree.
//  - Each genesis block hashes to the value recorded for its network (and
//    the shared merkle root to its recorded value); a mismatch aborts the
//    process during static initialisation.
//  - The built-in seed addresses carry a last-seen time between one and two
//    weeks before the process started.
//
// Callers must not select a network once other threads run.
#ifndef KOVRELD_CHAINPARAMS_H
#define KOVRELD_CHAINPARAMS_H

#include "bignum.h"
#include "core.h"
#include "protocol.h"
#include "uint256.h"

#include <string>
#include <vector>

/** The 4 bytes that open every peer message and block-file record, in sent order. */
typedef unsigned char MessageStartChars[4];

/** A DNS seed: display name and the host queried for peer addresses. */
class CDNSSeedData
{
public:
    std::string name, host;
    CDNSSeedData(const std::string& strName, const std::string& strHost) : name(strName), host(strHost) {}
};

/** One built-in seed address: IPv6 form (IPv4 as ::ffff:a.b.c.d) and a
 *  port as a plain number (not in network byte order). */
struct SeedSpec6 {
    uint8_t addr[16];
    uint16_t port;
};

class CChainParams
{
public:
    // The value doubles as the data-directory cache slot of the network.
    enum Network {
        MAIN,
        TESTNET,
        REGTEST,

        MAX_NETWORK_TYPES
    };

    enum Base58Type {
        PUBKEY_ADDRESS,
        SCRIPT_ADDRESS,
        SECRET_KEY,
        EXT_PUBLIC_KEY,
        EXT_SECRET_KEY,

        MAX_BASE58_TYPES
    };

    const uint256& HashGenesisBlock() const { return hashGenesisBlock; }
    const MessageStartChars& MessageStart() const { return pchMessageStart; }
    /** Uncompressed public key (65 bytes) that signs alerts. */
    const std::vector<unsigned char>& AlertKey() const { return vAlertPubKey; }
    int GetDefaultPort() const { return nDefaultPort; }
    /** The largest (easiest) proof-of-work target. */
    const CBigNum& ProofOfWorkLimit() const { return bnProofOfWorkLimit; }
    /** 0 on every network; nothing reads it. */
    int SubsidyHalvingInterval() const { return nSubsidyHalvingInterval; }
    virtual const CBlock& GenesisBlock() const = 0;
    virtual bool RequireRPCPassword() const { return true; }
    // Subdirectory of the data directory for this network; empty for the main
    // network, whose files lie in the base data directory.
    const std::string& DataDir() const { return strDataDir; }
    virtual Network NetworkID() const = 0;
    const std::vector<CDNSSeedData>& DNSSeeds() const { return vSeeds; }
    /** Version bytes of a Base58Check text (1 byte for the first three types, 4 for the others). */
    const std::vector<unsigned char>& Base58Prefix(Base58Type type) const { return base58Prefixes[type]; }
    virtual const std::vector<CAddress>& FixedSeeds() const = 0;
    int RPCPort() const { return nRPCPort; }

protected:
    CChainParams() {}

    uint256 hashGenesisBlock;
    MessageStartChars pchMessageStart;
    std::vector<unsigned char> vAlertPubKey;
    int nDefaultPort;
    int nRPCPort;
    CBigNum bnProofOfWorkLimit;
    int nSubsidyHalvingInterval = 0;
    std::string strDataDir;
    std::vector<CDNSSeedData> vSeeds;
    std::vector<unsigned char> base58Prefixes[MAX_BASE58_TYPES];
};

// The selected network's parameters.
const CChainParams& Params();

// Selects the parameters of a network. Only SelectParamsFromCommandLine and
// tests call it.
void SelectParams(CChainParams::Network network);

// Selects the network from -regtest and -testnet (read with GetBoolArg).
// Returns false, leaving the selection unchanged, when both are true.
bool SelectParamsFromCommandLine();

// True when the selected network is the test network (the regression-test
// network does not count).
inline bool TestNet()
{
    return Params().NetworkID() == CChainParams::TESTNET;
}

#endif // KOVRELD_CHAINPARAMS_H
