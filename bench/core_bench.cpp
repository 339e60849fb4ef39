#include "core.h"

#include "serialize.h"
#include "version.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// A typical spend: two inputs with signature-sized scripts, two outputs.
CTransaction SampleTx(unsigned int nSalt)
{
    std::vector<CTxIn> vin;
    for (unsigned int i = 0; i < 2; i++) {
        CScript scriptSig = CScript() << valtype(72, (unsigned char)(nSalt + i)) << valtype(33, 0x02);
        vin.push_back(CTxIn(uint256((uint64_t)nSalt * 2 + i + 1), i, scriptSig));
    }
    std::vector<CTxOut> vout;
    for (unsigned int i = 0; i < 2; i++) {
        CScript script = CScript() << OP_DUP << OP_HASH160 << valtype(20, (unsigned char)i) << OP_EQUALVERIFY
                                   << OP_CHECKSIG;
        vout.push_back(CTxOut((int64_t)(nSalt + 1) * COIN, script));
    }
    return CTransaction(1, 1600000000 + nSalt, vin, vout, 0, "");
}

CDataStream SerializedBlock(unsigned int nTx)
{
    CBlock block;
    for (unsigned int i = 0; i < nTx; i++)
        block.vtx.push_back(SampleTx(i));
    block.hashMerkleRoot = block.BuildMerkleTree();
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << block;
    return ss;
}

} // namespace

// Reading a block of 1,000 transactions off the wire and checking its merkle
// root, as a peer's block is handled.
static void BM_DeserializeBlockAndMerkleRoot(benchmark::State& state)
{
    const CDataStream serialized = SerializedBlock(1000);
    for (auto _ : state) {
        CDataStream ss(serialized.begin(), serialized.end(), SER_NETWORK, PROTOCOL_VERSION);
        CBlock block;
        ss >> block;
        uint256 root = block.BuildMerkleTree();
        if (root != block.hashMerkleRoot)
            state.SkipWithError("merkle root mismatch");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(state.iterations() * serialized.size());
}
BENCHMARK(BM_DeserializeBlockAndMerkleRoot)->Unit(benchmark::kMillisecond);

// One txid: the whole transaction serialized into double SHA-256.
static void BM_TransactionHash(benchmark::State& state)
{
    CTransaction tx = SampleTx(7);
    for (auto _ : state) {
        uint256 hash = tx.GetHash();
        tx.nLockTime = hash.begin()[0]; // chain the iterations
        benchmark::DoNotOptimize(hash);
    }
}
BENCHMARK(BM_TransactionHash);
