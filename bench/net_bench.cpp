// Receive assembly: a 1 MB block message arriving in 1,460-byte reads (one
// TCP segment each), cut into a complete message by CNode::ReceiveMsgBytes,
// beside a plain memcpy of the same bytes in the same chunks, in the same
// run. "ratio" is assembly throughput over memcpy throughput.
//
// Data requests under a flood: a peer announcing 2,000 new hashes every 5
// seconds for 10 minutes and answering none. Reports the cost per AskFor
// (with the periodic dropping of requests long past) and how many entries
// the process-wide request table holds at the end, beside the items
// announced ("kept_ratio": entries over items; the table keeps only the
// last two minutes or so).
//
// Relaying a transaction to 125 peers, 25 of them with a loaded filter that
// does not match: the cost per relay.
//
// Waking the message thread: another thread gives the wake-up the socket
// thread gives when a message completes, and the waiting thread's wait
// ends. Reports the time from the wake-up to the end of the wait
// ("woken_ratio": that time over MESSAGE_IDLE_MILLIS, the wait it cuts
// short; without the wake-up every message would wait that long at worst).
#include "../tests/test_state.h"
#include "core.h"
#include "hash.h"
#include "net.h"
#include "protocol.h"
#include "script.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::vector<char> BlockMessage(size_t nPayload)
{
    std::vector<char> payload(nPayload);
    for (size_t i = 0; i < nPayload; i++)
        payload[i] = static_cast<char>(i * 131 + 7);
    CMessageHeader hdr("block", static_cast<unsigned int>(nPayload));
    const uint256 hash = Hash(payload.begin(), payload.end());
    memcpy(&hdr.nChecksum, hash.begin(), sizeof(hdr.nChecksum));
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << hdr;
    std::vector<char> message(ss.begin(), ss.end());
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

} // namespace

static void NetReceiveBlockMessage(benchmark::State& state)
{
    const size_t nChunk = 1460;
    const std::vector<char> message = BlockMessage(1000000);
    std::vector<char> copy(message.size());
    double dAssembly = 0, dCopy = 0;

    for (auto _ : state) {
        CNode node(INVALID_SOCKET, CAddress());
        LOCK(node.cs_vRecvMsg);

        auto start = std::chrono::steady_clock::now();
        for (size_t nPos = 0; nPos < message.size(); nPos += nChunk) {
            const size_t n = std::min(nChunk, message.size() - nPos);
            if (!node.ReceiveMsgBytes(&message[nPos], static_cast<unsigned int>(n))) {
                state.SkipWithError("the message was refused");
                return;
            }
        }
        auto middle = std::chrono::steady_clock::now();
        for (size_t nPos = 0; nPos < message.size(); nPos += nChunk)
            memcpy(&copy[nPos], &message[nPos], std::min(nChunk, message.size() - nPos));
        benchmark::ClobberMemory();
        auto end = std::chrono::steady_clock::now();

        dAssembly += std::chrono::duration<double>(middle - start).count();
        dCopy += std::chrono::duration<double>(end - middle).count();
        if (node.vRecvMsg.size() != 1 || !node.vRecvMsg[0].complete()) {
            state.SkipWithError("the message did not complete");
            return;
        }
        benchmark::DoNotOptimize(copy.data());
    }
    const double dBytes = static_cast<double>(message.size()) * state.iterations();
    state.SetBytesProcessed(static_cast<int64_t>(dBytes));
    state.counters["assembly_bytes_per_s"] = dBytes / dAssembly;
    state.counters["memcpy_bytes_per_s"] = dBytes / dCopy;
    state.counters["ratio"] = dCopy / dAssembly;
}
BENCHMARK(NetReceiveBlockMessage)->Unit(benchmark::kMicrosecond);

namespace {

uint256 Numbered(uint64_t n)
{
    return Hash(reinterpret_cast<const unsigned char*>(&n), reinterpret_cast<const unsigned char*>(&n) + sizeof(n));
}

// Empties the peer module's state; the guard puts the process state back.
struct NetBenchState {
    testutil::CStateGuard state;
    NetBenchState() { testutil::ResetNetState(); }
};

} // namespace

static void NetAskForFlood(benchmark::State& state)
{
    NetBenchState saved;
    fDebug = false;
    const int nPerMessage = 2000, nMessages = 120, nSpacing = 5;
    const int64 T = 1700000000;
    std::vector<CInv> vInv;
    for (int i = 0; i < nPerMessage * nMessages; i++)
        vInv.push_back(CInv(MSG_TX, Numbered(i)));

    size_t nKept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testutil::ResetNetState();
        CNode node(INVALID_SOCKET, CAddress());
        state.ResumeTiming();
        for (int m = 0; m < nMessages; m++) {
            SetMockTime(T + m * nSpacing);
            for (int i = 0; i < nPerMessage; i++)
                node.AskFor(vInv[m * nPerMessage + i]);
            // The send loop takes off what is due (and sends "getdata").
            const int64 nNow = GetTime() * 1000000;
            node.mapAskFor.erase(node.mapAskFor.begin(), node.mapAskFor.upper_bound(nNow));
        }
        nKept = mapAlreadyAskedFor.size();
    }
    state.SetItemsProcessed(state.iterations() * vInv.size());
    state.counters["entries_kept"] = static_cast<double>(nKept);
    state.counters["kept_ratio"] = static_cast<double>(nKept) / vInv.size();
}
BENCHMARK(NetAskForFlood)->Unit(benchmark::kMillisecond);

static void NetRelayTransaction(benchmark::State& state)
{
    NetBenchState saved;
    fDebug = false;
    SetMockTime(1700000000);
    std::vector<std::unique_ptr<CNode>> peers;
    for (int i = 0; i < 125; i++) {
        peers.emplace_back(new CNode(INVALID_SOCKET, CAddress()));
        peers.back()->fRelayTxes = true;
        if (i % 5 == 0) {
            std::unique_ptr<CBloomFilter> filter(new CBloomFilter(1000, 0.0001, i, BLOOM_UPDATE_ALL));
            filter->insert(std::vector<unsigned char>(20, 0x99));
            peers.back()->pfilter = std::move(filter);
        }
    }
    {
        LOCK(cs_vNodes);
        for (const std::unique_ptr<CNode>& p : peers)
            vNodes.push_back(p.get());
    }

    CTransaction tx;
    tx.vin.resize(2);
    tx.vout.resize(2);
    for (int i = 0; i < 2; i++) {
        tx.vin[i].prevout = COutPoint(Numbered(1000 + i), i);
        tx.vout[i].nValue = COIN;
        tx.vout[i].scriptPubKey = CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, i)
                                            << OP_EQUALVERIFY << OP_CHECKSIG;
    }
    uint64_t n = 0;
    for (auto _ : state) {
        tx.nLockTime = static_cast<unsigned int>(n++); // a new transaction each time
        RelayTransaction(tx, tx.GetHash());
        for (const std::unique_ptr<CNode>& p : peers)
            p->vInventoryToSend.clear(); // as the send loop would
    }
    testutil::ResetNetState();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(NetRelayTransaction)->Unit(benchmark::kMicrosecond);

static void NetMessageThreadWake(benchmark::State& state)
{
    WaitForMessageWork(0); // none left over
    std::atomic<int> nRequested{0}, nGiven{0};
    std::atomic<bool> fStop{false};
    std::atomic<int64_t> nWokenAt{0};
    std::thread waker([&] {
        while (!fStop) {
            if (nGiven.load() == nRequested.load()) {
                std::this_thread::yield();
                continue;
            }
            nWokenAt = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
            nGiven++;
            WakeMessageHandler();
        }
    });
    double dTotal = 0;
    int nTimeouts = 0;
    for (auto _ : state) {
        nRequested++;
        const bool fWoken = WaitForMessageWork(MESSAGE_IDLE_MILLIS);
        const int64_t nNow = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
        while (nGiven.load() != nRequested.load())
            std::this_thread::yield();
        if (!fWoken)
            nTimeouts++;
        dTotal += (nNow - nWokenAt.load()) * 1e-9;
    }
    fStop = true;
    waker.join();
    WaitForMessageWork(0);
    const double dMean = dTotal / state.iterations();
    state.counters["wake_us"] = dMean * 1e6;
    state.counters["woken_ratio"] = dMean / (MESSAGE_IDLE_MILLIS * 1e-3);
    state.counters["timeouts"] = nTimeouts;
}
BENCHMARK(NetMessageThreadWake)->Unit(benchmark::kMicrosecond);
