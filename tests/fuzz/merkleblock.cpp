// Fuzz target: filtered blocks read from arbitrary bytes, and partial merkle
// trees built from arbitrary match patterns.
//
// The input is read as a "merkleblock" payload. Properties checked besides
// sanitizer cleanliness:
//  - failures only as std::ios_base::failure, and no container grown beyond
//    the input plus one read step, whatever the counts claimed;
//  - a block that parses writes back exactly the bytes it consumed;
//  - extraction returns 0 with no matches, or a root with at most one match
//    per transaction, and gives the same answer a second time.
// Then the input's bytes, taken as a match pattern over a block of up to
// 1024 made-up transactions, must build a tree that survives the wire and
// extracts to the block's root and exactly the matched ids.
#include "fuzz_check.h"

#include "bloom.h"
#include "hash.h"
#include "serialize.h"
#include "version.h"

#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>
#include <vector>

using fuzzcheck::CheckElements;
using fuzzcheck::Require;

namespace {

uint256 Pair(const uint256& left, const uint256& right)
{
    return Hash(left.begin(), left.end(), right.begin(), right.end());
}

uint256 Root(std::vector<uint256> level)
{
    while (level.size() > 1) {
        std::vector<uint256> next;
        for (size_t i = 0; i < level.size(); i += 2)
            next.push_back(Pair(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
        level.swap(next);
    }
    return level[0];
}

void CheckRead(const uint8_t* data, size_t size)
{
    const char* begin = reinterpret_cast<const char*>(data);
    CDataStream ss(begin, begin + size, SER_NETWORK, PROTOCOL_VERSION);
    CMerkleBlock block;
    bool fOk = false;
    try {
        ss >> block;
        fOk = true;
    } catch (const std::ios_base::failure&) {
    }
    CheckElements(block.txn.GetHashes(), "hashes beyond input + one batch");
    Require(block.txn.GetBits().size() <= 8 * size, "more flags than input bits");
    if (!fOk)
        return;

    const size_t nConsumed = size - ss.size();
    CDataStream out(SER_NETWORK, PROTOCOL_VERSION);
    out << block;
    Require(out.str() == std::string(begin, nConsumed), "re-serialized bytes differ");

    std::vector<uint256> vMatch;
    const uint256 root = block.txn.ExtractMatches(vMatch);
    if (root == 0) {
        Require(vMatch.empty(), "matches from a refused tree");
    } else {
        Require(vMatch.size() <= block.txn.GetNumTransactions(), "more matches than transactions");
        Require(vMatch.size() <= block.txn.GetHashes().size(), "more matches than hashes");
    }
    std::vector<uint256> vAgain;
    Require(block.txn.ExtractMatches(vAgain) == root && vAgain == vMatch, "a second extraction differs");
}

void CheckBuild(const uint8_t* data, size_t size)
{
    if (size < 2)
        return;
    const size_t nTx = 1 + data[0] + 256 * (data[1] & 3);
    std::vector<uint256> vTxid;
    std::vector<bool> vMatch;
    std::vector<uint256> expected;
    for (size_t i = 0; i < nTx; i++) {
        const uint64_t n = i;
        vTxid.push_back(Hash(reinterpret_cast<const unsigned char*>(&n), reinterpret_cast<const unsigned char*>(&n + 1)));
        const size_t nBit = 16 + i;
        const bool fMatch = nBit / 8 < size && (data[nBit / 8] >> (nBit % 8)) & 1;
        vMatch.push_back(fMatch);
        if (fMatch)
            expected.push_back(vTxid.back());
    }
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << CPartialMerkleTree(vTxid, vMatch);
    CPartialMerkleTree tree;
    ss >> tree;
    Require(ss.empty(), "a built tree reads back short");
    std::vector<uint256> vExtracted;
    Require(tree.ExtractMatches(vExtracted) == Root(vTxid), "a built tree gives another root");
    Require(vExtracted == expected, "a built tree gives other matches");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "merkleblock";
    fuzzcheck::InputSize() = size;
    CheckRead(data, size);
    CheckBuild(data, size);
    return 0;
}
