// chain_peers.h - the peer bridge installed for a test, as start-up installs
// it: the chain's way to the peers (SetChainPeers(ChainPeers()), main.h) and
// the chain state the network reads through its node signals (the best
// height, the import state, the stop; RegisterNodeChainState, main_net.h).
// Tests whose peers meet the chain (fake peers, the version message, the
// choice of the sync peer, a block or checkpoint relayed) hold one for
// their length; without it the chain sees no peers and the network reads
// height -1 and no import.
#ifndef KOVRELD_TESTS_CHAIN_PEERS_H
#define KOVRELD_TESTS_CHAIN_PEERS_H

#include "main.h"
#include "main_net.h"
#include "net.h"

namespace testutil {

// Installs both for its lifetime and puts back what was there. A guard
// inside another's lifetime leaves the node signals to the outer one.
class CChainPeersGuard
{
public:
    CChainPeersGuard()
        : prevPeers(SetChainPeers(ChainPeers())), fConnected(GetNodeSignals().GetBestHeight.empty())
    {
        if (fConnected)
            RegisterNodeChainState(GetNodeSignals());
    }
    ~CChainPeersGuard()
    {
        if (fConnected)
            UnregisterNodeChainState(GetNodeSignals());
        SetChainPeers(prevPeers);
    }
    CChainPeersGuard(const CChainPeersGuard&) = delete;
    CChainPeersGuard& operator=(const CChainPeersGuard&) = delete;

private:
    CChainPeers prevPeers;
    bool fConnected;
};

} // namespace testutil

#endif // KOVRELD_TESTS_CHAIN_PEERS_H
