/*
 * Times Hash() on an 80-byte header and on 1 MiB, with a plain OpenSSL double SHA-256 of the same
 * header as the yardstick for the short case.
 */
#include "hash.h"
#include "uint256.h"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <vector>

namespace {

std::vector<unsigned char> Header80()
{
    std::vector<unsigned char> header(80);
    // The cast wraps modulo 256: i = 36 gives 253, i = 37 gives 260, stored as 4.
    for (size_t i = 0; i < header.size(); i++)
        header[i] = (unsigned char)(i * 7 + 1);
    return header;
}

} // namespace

// A block identifier: double SHA-256 of the 80-byte header.
static void BM_Hash80(benchmark::State& state)
{
    std::vector<unsigned char> header = Header80();
    for (auto _ : state) {
        uint256 h = Hash(header.begin(), header.end());
        header[0] = h.begin()[0]; // chain the iterations
        benchmark::DoNotOptimize(h);
    }
    // Counts 80 bytes per iteration, leaving out the second pass over the digest; the baseline
    // counts alike, so their rates compare directly.
    state.SetBytesProcessed(state.iterations() * header.size());
}
BENCHMARK(BM_Hash80);

// The same bytes through two of OpenSSL's one-shot SHA256() calls.
static void BM_Hash80_baseline(benchmark::State& state)
{
    std::vector<unsigned char> header = Header80();
    for (auto _ : state) {
        unsigned char first[SHA256_DIGEST_LENGTH];
        unsigned char second[SHA256_DIGEST_LENGTH];
        SHA256(header.data(), header.size(), first);
        // sizeof(first) is the 32-byte digest length only while first is an array, not a pointer.
        SHA256(first, sizeof(first), second);
        header[0] = second[0];
        benchmark::DoNotOptimize(second);
    }
    state.SetBytesProcessed(state.iterations() * header.size());
}
BENCHMARK(BM_Hash80_baseline);

// At this length per-call overhead hardly shows, leaving bulk throughput.
static void BM_Hash1MiB(benchmark::State& state)
{
    std::vector<unsigned char> data(1 << 20, 0x5a);
    for (auto _ : state) {
        uint256 h = Hash(data.begin(), data.end());
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Hash1MiB);
