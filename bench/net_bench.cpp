// Receive assembly: a 1 MB block message arriving in 1,460-byte reads (one
// TCP segment each), cut into a complete message by CNode::ReceiveMsgBytes,
// beside a plain memcpy of the same bytes in the same chunks, in the same
// run. "ratio" is assembly throughput over memcpy throughput.
#include "hash.h"
#include "net.h"
#include "protocol.h"
#include "serialize.h"
#include "version.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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
