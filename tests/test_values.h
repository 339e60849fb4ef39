// test_values.h - small values that many unit tests build: byte strings,
// fresh keys, the hash of a number, a transaction's size on the wire, the
// pay-to-script-hash form of a script, a fixed clock time and the two
// proof kinds a difficulty is asked for.
//
// One definition each, in namespace testutil: a file names what it uses
// with a using-declaration, so that files compiled in one batch
// (cmake/KovreldUnity.cmake) share these instead of each bringing a
// file-local copy of the same name. Free of GoogleTest (fake_peer.h, which
// benchmarks use, includes it).
#ifndef KOVRELD_TESTS_TEST_VALUES_H
#define KOVRELD_TESTS_TEST_VALUES_H

// 1 in a build under AddressSanitizer, by either compiler (gcc defines
// __SANITIZE_ADDRESS__, clang answers __has_feature), else 0: for bounds
// and counts that the slower build needs otherwise.
#if defined(__SANITIZE_ADDRESS__)
#define KOVRELD_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVRELD_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef KOVRELD_TEST_UNDER_ASAN
#define KOVRELD_TEST_UNDER_ASAN 0
#endif

#include "core.h"
#include "hash.h"
#include "key.h"
#include "script.h"
#include "serialize.h"
#include "version.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace testutil {

typedef std::vector<unsigned char> Bytes;

// A clock time the address manager and alert tests set their clocks to
// (seconds since the epoch: 2023-11-14).
const int64_t NOW = 1700000000;

// The fProofOfStake argument of the difficulty and target functions.
const bool POW = false;
const bool POS = true;

// A new random key; throws (which fails a test) when none could be made.
inline CKey NewKey(bool fCompressed)
{
    CKey key;
    if (!key.MakeNewKey(fCompressed))
        throw std::runtime_error("NewKey: no key could be made");
    return key;
}

// The double SHA-256 of n's eight bytes in memory order.
inline uint256 HashOf(uint64_t n)
{
    return Hash(reinterpret_cast<const unsigned char*>(&n), reinterpret_cast<const unsigned char*>(&n) + sizeof(n));
}

// The transaction's size on the wire, in bytes.
inline unsigned int SizeOf(const CTransaction& tx)
{
    return ::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION);
}

// The pay-to-script-hash output script that redeem spends.
inline CScript P2SH(const CScript& redeem)
{
    CScript s;
    s.SetDestination(redeem.GetID());
    return s;
}

} // namespace testutil

#endif // KOVRELD_TESTS_TEST_VALUES_H
