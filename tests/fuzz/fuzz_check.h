// fuzz_check.h - property checks shared by the fuzz targets.
//
// A failed property prints what failed, prefixed with the target's name,
// and aborts, which both libFuzzer and the corpus replay report as a crash.
// The memory bounds, whatever counts the input claimed: after a read
// attempt a byte container holds at most the input's size plus one read
// chunk (MAX_READ_CHUNK bytes); a container of larger elements at most one
// element per input byte (each takes at least one byte on the wire) plus
// one batch of MAX_READ_CHUNK bytes' worth of elements, as the reader
// default-constructs a batch ahead of the bytes that fill it.
#ifndef KOVRELD_TESTS_FUZZ_FUZZ_CHECK_H
#define KOVRELD_TESTS_FUZZ_FUZZ_CHECK_H

#include "core.h"
#include "serialize.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzzcheck {

// The target's name for messages and the size of the current input; set at
// the start of each run.
inline const char*& TargetName()
{
    static const char* psz = "fuzz";
    return psz;
}
inline size_t& InputSize()
{
    static size_t n = 0;
    return n;
}

inline void Require(bool f, const char* what)
{
    if (!f) {
        std::fprintf(stderr, "%s fuzz: %s\n", TargetName(), what);
        std::abort();
    }
}

inline void CheckBound(size_t nBytes, const char* what)
{
    Require(nBytes <= InputSize() + MAX_READ_CHUNK, what);
}

template <typename T>
inline void CheckElements(const std::vector<T>& v, const char* what)
{
    Require(v.capacity() <= InputSize() + std::max<size_t>(1, MAX_READ_CHUNK / sizeof(T)), what);
}

inline void CheckTxMemory(const CTransaction& tx)
{
    CheckElements(tx.vin, "vin beyond input + one batch");
    CheckElements(tx.vout, "vout beyond input + one batch");
    CheckBound(tx.strTxComment.capacity(), "comment beyond input + one chunk");
    for (const CTxIn& txin : tx.vin)
        CheckBound(txin.scriptSig.capacity(), "scriptSig beyond input + one chunk");
    for (const CTxOut& txout : tx.vout)
        CheckBound(txout.scriptPubKey.capacity(), "scriptPubKey beyond input + one chunk");
}

} // namespace fuzzcheck

#endif // KOVRELD_TESTS_FUZZ_FUZZ_CHECK_H
