// Reads a block from arbitrary bytes, in the full and in the header-only
// form. Properties: no crash or read past the end (the sanitizers watch);
// failures only as std::ios_base::failure; no container of the (possibly
// partly read) block grown beyond the input plus one read step; a block
// that parses writes back exactly the bytes it consumed, hashes its first
// 80 bytes, and every merkle branch of it leads to its merkle root.
#include "fuzz_check.h"

#include "core.h"

#include "hash.h"
#include "serialize.h"
#include "version.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ios>
#include <string>

namespace {

using fuzzcheck::CheckBound;
using fuzzcheck::CheckTxMemory;
using fuzzcheck::Require;

void CheckBlockMemory(const CBlock& block)
{
    fuzzcheck::CheckElements(block.vtx, "vtx beyond input + one batch");
    CheckBound(block.vchBlockSig.capacity(), "signature beyond input + one chunk");
    for (const CTransaction& tx : block.vtx)
        CheckTxMemory(tx);
}

/** Reads a block with nType; returns the bytes consumed, or -1 on failure. */
long ReadBlock(const char* begin, size_t size, int nType, CBlock& block)
{
    CDataStream ss(begin, begin + size, nType, PROTOCOL_VERSION);
    long nConsumed = -1;
    try {
        ss >> block;
        nConsumed = (long)(size - ss.size());
    } catch (const std::ios_base::failure&) {
    }
    CheckBlockMemory(block);
    return nConsumed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "block_deserialize";
    fuzzcheck::InputSize() = size;
    const char* begin = reinterpret_cast<const char*>(data);

    // Header only: exactly 80 bytes, nothing else kept.
    {
        CBlock header;
        header.vtx.resize(1);
        long nConsumed = ReadBlock(begin, size, SER_NETWORK | SER_BLOCKHEADERONLY, header);
        Require((nConsumed == 80) == (size >= 80), "header-only read is not 80 bytes");
        if (nConsumed == 80) {
            Require(header.vtx.empty() && header.vchBlockSig.empty(), "header-only read kept transactions");
            Require(header.GetHash() == Hash(begin, begin + 80), "block hash is not the hash of the header");
        }
    }

    CBlock block;
    block.nDoS = 1;
    long nRead = ReadBlock(begin, size, SER_NETWORK, block);
    if (nRead < 0)
        return 0;
    const size_t nConsumed = (size_t)nRead;

    Require(block.nDoS == 0, "score survives a read");
    Require(block.GetSerializeSize(SER_NETWORK, PROTOCOL_VERSION) == nConsumed, "size differs from bytes consumed");
    CDataStream out(SER_NETWORK, PROTOCOL_VERSION);
    out << block;
    Require(out.str() == std::string(begin, nConsumed), "re-serialized bytes differ");
    Require(block.GetHash() == Hash(begin, begin + 80), "block hash is not the hash of the header");

    CDataStream hashForm(SER_GETHASH, PROTOCOL_VERSION);
    hashForm << block;
    Require(hashForm.size() == 80, "hash form is not the header");

    const uint256 root = block.BuildMerkleTree();
    for (size_t i = 0; i < block.vtx.size() && i < 64; i++) {
        std::vector<uint256> branch = block.GetMerkleBranch((int)i);
        Require(CBlock::CheckMerkleBranch(block.vtx[i].GetHash(), branch, (int)i) == root, "branch misses the root");
    }
    (void)block.IsProofOfStake();
    (void)block.GetProofOfStake();
    (void)block.GetMaxTransactionTime();
    (void)block.ToString();
    return 0;
}
