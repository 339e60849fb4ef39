// net_state.h - the process-wide state of the peer module, emptied: the ban
// list, the request table and its clocks, the relay map, our own addresses
// and network flags, discovery, the sync peer and the peer table (its peers
// are not freed: their owners do that).
//
// Tests and benchmarks call it before and after they touch that state. Not
// for concurrent use. Free of GoogleTest so that benchmarks can use it too.
#ifndef KOVRELD_TESTS_NET_STATE_H
#define KOVRELD_TESTS_NET_STATE_H

#include "net.h"

namespace testutil {

inline void ResetNetState()
{
    {
        LOCK(CNode::cs_setBanned);
        CNode::setBanned.clear();
    }
    mapAlreadyAskedFor.clear();
    nLastAskForTime = 0;
    nNextAskedForSweep = 0;
    {
        LOCK(cs_mapRelay);
        mapRelay.clear();
        vRelayExpiration.clear();
    }
    {
        LOCK(cs_mapLocalHost);
        mapLocalHost.clear();
        for (int n = 0; n < NET_MAX; n++)
            vfReachable[n] = vfLimited[n] = false;
    }
    fDiscover = true;
    pnodeSync = nullptr;
    {
        LOCK(cs_vNodes);
        vNodes.clear();
    }
}

} // namespace testutil

#endif // KOVRELD_TESTS_NET_STATE_H
