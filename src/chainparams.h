// chainparams.h - the parameters that differ between the node's networks.
//
// Owns: one parameters object per network (main, test, regression test), built
// during static initialisation, and the selection of one of them.
//
// For now an object carries only its network identifier and its data
// subdirectory; the message-start bytes, ports, proof-of-work limit, genesis
// block, alert key, seeds and Base58 prefixes join these classes later.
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
//
// Callers must not select a network once other threads run.
#ifndef KOVRELD_CHAINPARAMS_H
#define KOVRELD_CHAINPARAMS_H

#include <string>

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

    virtual Network NetworkID() const = 0;

    // Subdirectory of the data directory for this network; empty for the main
    // network, whose files lie in the base data directory.
    const std::string& DataDir() const { return strDataDir; }

protected:
    CChainParams() {}

    std::string strDataDir;
};

// The selected network's parameters.
const CChainParams& Params();

// Selects the parameters of a network. Only SelectParamsFromCommandLine and
// tests call it.
void SelectParams(CChainParams::Network network);

// Selects the network from -regtest and -testnet (read with GetBoolArg).
// Returns false, leaving the selection unchanged, when both are true.
bool SelectParamsFromCommandLine();

#endif // KOVRELD_CHAINPARAMS_H
