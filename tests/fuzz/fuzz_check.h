// fuzz_check.h - property checks shared by the fuzz targets.
//
// A failed property prints what failed, prefixed with the target's name,
// and aborts, which both libFuzzer and the corpus replay report as a crash.
// The memory bound: after a read attempt, no container may hold more than
// the input's size plus one read chunk (MAX_READ_CHUNK), whatever counts
// the input claimed.
#ifndef KOVRELD_TESTS_FUZZ_FUZZ_CHECK_H
#define KOVRELD_TESTS_FUZZ_FUZZ_CHECK_H

#include "core.h"
#include "serialize.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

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

inline void CheckTxMemory(const CTransaction& tx)
{
    CheckBound(tx.vin.capacity() * sizeof(CTxIn), "vin beyond input + one chunk");
    CheckBound(tx.vout.capacity() * sizeof(CTxOut), "vout beyond input + one chunk");
    CheckBound(tx.strTxComment.capacity(), "comment beyond input + one chunk");
    for (const CTxIn& txin : tx.vin)
        CheckBound(txin.scriptSig.capacity(), "scriptSig beyond input + one chunk");
    for (const CTxOut& txout : tx.vout)
        CheckBound(txout.scriptPubKey.capacity(), "scriptPubKey beyond input + one chunk");
}

} // namespace fuzzcheck

#endif // KOVRELD_TESTS_FUZZ_FUZZ_CHECK_H
