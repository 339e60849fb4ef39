// The peer-message layer's hot paths, each beside a baseline of the same
// run:
//
// Dispatch: 1,000 "ping" messages (8-byte nonce) handed to a peer's
// receive queue and taken off it one per ProcessMessages call (header and
// checksum check, dispatch, the "pong" queued). "process_over_receive" is
// the time spent processing over the time spent assembling the same bytes
// into messages (ReceiveMsgBytes), so a slower dispatch shows against the
// receive path whatever the machine.
//
// Send loop: 10,000 transaction announcements queued for one peer, then a
// pass where the peer is not the trickle peer (every entry's salted hash
// decides whether it goes now) and a trickle pass (the rest go, no hashing).
// Reports the nanoseconds per entry of each pass and their ratio; the
// announcements sent are batches of at most 1,000.
#include "../tests/test_state.h"

#include "../tests/fake_peer.h"
#include "hash.h"
#include "main.h"
#include "main_net.h"
#include "net.h"
#include "util.h"
#include "version.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

using testutil::Bytes;
using testutil::CFakePeer;

// Empties the peer module's state; the guard puts the process state back.
struct PeerBenchState {
    testutil::CStateGuard state;
    PeerBenchState() { testutil::ResetNetState(); }
};

// A peer past its handshake, without running one (the handshake feeds the
// address manager and the clock samples).
void Connected(CFakePeer& peer)
{
    peer->nVersion = PROTOCOL_VERSION;
    peer->SetRecvVersion(PROTOCOL_VERSION);
    peer->fSuccessfullyConnected = true;
    // No keep-alive ping is due during the run.
    peer->nPingUsecStart = GetTimeMicros();
}

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

static void PeerPingDispatch(benchmark::State& state)
{
    PeerBenchState saved;
    fDebug = false;
    const int nMessages = 1000;
    Bytes stream;
    for (uint64 n = 1; n <= (uint64)nMessages; n++) {
        const Bytes msg = testutil::Framed("ping", testutil::Payload(PROTOCOL_VERSION, n));
        stream.insert(stream.end(), msg.begin(), msg.end());
    }

    CFakePeer peer;
    Connected(peer);
    double dReceive = 0, dProcess = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        peer.Receive(stream);
        const auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < nMessages; i++)
            peer.Process();
        const auto t2 = std::chrono::steady_clock::now();
        dReceive += Seconds(t1 - t0);
        dProcess += Seconds(t2 - t1);
        state.PauseTiming();
        if (peer.TakeSent().size() != (size_t)nMessages)
            state.SkipWithError("not every ping was answered");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * nMessages);
    state.counters["process_over_receive"] = dReceive > 0 ? dProcess / dReceive : 0;
}
BENCHMARK(PeerPingDispatch)->Unit(benchmark::kMicrosecond);

static void PeerSendLoopTrickle(benchmark::State& state)
{
    PeerBenchState saved;
    fDebug = false;
    const int nEntries = 10000;
    std::vector<CInv> vInv;
    for (int i = 0; i < nEntries; i++) {
        const Bytes seed = testutil::Payload(PROTOCOL_VERSION, i);
        vInv.push_back(CInv(MSG_TX, Hash(seed.begin(), seed.end())));
    }

    double dHashed = 0, dTrickle = 0;
    size_t nNow = 0, nMessages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CFakePeer peer;
        Connected(peer);
        for (const CInv& inv : vInv)
            peer->PushInventory(inv);
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        peer.Pass(false);
        const auto t1 = std::chrono::steady_clock::now();
        nNow = nEntries - peer->vInventoryToSend.size();
        peer.Pass(true);
        const auto t2 = std::chrono::steady_clock::now();
        dHashed += Seconds(t1 - t0);
        dTrickle += Seconds(t2 - t1);

        state.PauseTiming();
        nMessages = peer.TakeSent().size();
        state.ResumeTiming();
    }
    const double nIter = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * nEntries);
    state.counters["ns_per_entry_hashed_pass"] = dHashed / nIter / nEntries * 1e9;
    state.counters["ns_per_entry_trickle_pass"] = dTrickle / nIter / (nEntries - nNow) * 1e9;
    state.counters["hashed_over_trickle"] = dTrickle > 0 ? (dHashed / nEntries) / (dTrickle / (nEntries - nNow)) : 0;
    state.counters["sent_at_once_ratio"] = static_cast<double>(nNow) / nEntries;
    state.counters["inv_messages"] = static_cast<double>(nMessages);
}
BENCHMARK(PeerSendLoopTrickle)->Unit(benchmark::kMillisecond);
