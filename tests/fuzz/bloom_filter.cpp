// Fuzz target: a peer's connection filter and the transactions matched
// against it.
//
// The input is a "filterload" payload, then a transaction, then the bytes of
// one "filteradd" element. Properties checked besides sanitizer cleanliness:
//  - reading fails only as std::ios_base::failure and grows the bit array
//    no further than the input plus one read step;
//  - a filter writes back exactly the bytes it was read from;
//  - a filter within the size limits (the only ones a peer can install)
//    never changes its size while matching, matches everything when full,
//    and has no false negatives: an inserted element is then contained, and
//    a transaction whose id was inserted is relevant.
#include "fuzz_check.h"

#include "bloom.h"
#include "core.h"
#include "serialize.h"
#include "version.h"

#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>
#include <vector>

using fuzzcheck::CheckBound;
using fuzzcheck::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "bloom_filter";
    fuzzcheck::InputSize() = size;
    const char* begin = reinterpret_cast<const char*>(data);
    CDataStream ss(begin, begin + size, SER_NETWORK, PROTOCOL_VERSION);

    CBloomFilter filter;
    try {
        ss >> filter;
    } catch (const std::ios_base::failure&) {
        CheckBound(filter.GetData().capacity(), "bit array beyond input + one chunk");
        return 0;
    }
    CheckBound(filter.GetData().capacity(), "bit array beyond input + one chunk");
    const size_t nConsumed = size - ss.size();
    CDataStream out(SER_NETWORK, PROTOCOL_VERSION);
    out << filter;
    Require(out.str() == std::string(begin, nConsumed), "re-serialized bytes differ");
    if (!filter.IsWithinSizeConstraints())
        return 0;
    filter.UpdateEmptyFull();
    const size_t nBytes = filter.GetData().size();

    CTransaction tx;
    bool fTx = false;
    try {
        ss >> tx;
        fTx = true;
    } catch (const std::ios_base::failure&) {
    }
    if (fTx) {
        const bool fFull = filter.IsFull();
        const bool fRelevant = filter.IsRelevantAndUpdate(tx);
        Require(!fFull || fRelevant, "a full filter missed a transaction");
        Require(filter.GetData().size() == nBytes, "matching resized the filter");
        filter.insert(tx.GetHash());
        Require(filter.IsRelevantAndUpdate(tx), "a transaction whose id was inserted is not relevant");
    }

    const std::vector<unsigned char> vElement(ss.begin(), ss.end());
    filter.insert(vElement);
    Require(filter.contains(vElement), "an inserted element is not contained");
    Require(filter.GetData().size() == nBytes, "an insertion resized the filter");
    return 0;
}
