// hash.h - the node's digests: double SHA-256 (Hash), Hash160, the hashing
// stream CHashWriter with SerializeHash, HMAC-SHA512 and MurmurHash3.
// (HMAC-SHA256 and PBKDF2-SHA256 live in pbkdf2.h.)
//
// Owns:
//  - the process-wide OpenSSL digest algorithms (SHA-256, SHA-512,
//    RIPEMD-160), each fetched once on first use and kept for the life of
//    the process;
//  - a small per-thread cache of OpenSSL digest contexts, so that hashing
//    does not allocate a context per call. A context is wiped (reset) when
//    it goes back to the cache: no digest state of one user is visible to
//    the next.
// The double SHA-256 (Hash, CHashWriter) and the SHA-256 step of Hash160
// run on OpenSSL's SHA-256 block functions with the state on the stack or
// in the writer: no context, no provider dispatch, no allocation per
// digest (these hash every identifier and every input's signature hash).
// No locks: the algorithm handles are immutable after their thread-safe
// one-time initialisation and the context cache is thread-local, so every
// function here may be called from any thread at once.
//
// Results: a digest is returned as a uint256 (SHA-256 based) or uint160
// (Hash160) holding the digest bytes in output order: output byte 0 is byte
// 0 of the value, its least significant byte. The hex text of a digest
// therefore shows its output bytes reversed.
//
// Failures: OpenSSL digest failures cannot happen short of memory
// exhaustion; they are reported as std::runtime_error (no partial digest is
// ever returned).
//
// Callers must not: share one CHashWriter, CDigestCtx or HMAC context
// between threads without their own lock; write to a CHashWriter after its
// GetHash (that throws std::logic_error).
#ifndef KOVRELD_HASH_H
#define KOVRELD_HASH_H

#include "serialize.h"
#include "uint256.h"
#include "version.h"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

enum class DigestAlgo { SHA256, SHA512, RIPEMD160 };

/** The process's fetched OpenSSL handle of a digest algorithm, for OpenSSL
 *  calls that take one (a fetched handle spares each call a lookup). */
const EVP_MD* GetDigestAlgorithm(DigestAlgo algo);

/** One digest computation over an OpenSSL context leased from the calling
 *  thread's cache (returned, wiped, on destruction). Copying duplicates the
 *  running state. */
class CDigestCtx
{
public:
    CDigestCtx();
    CDigestCtx(const CDigestCtx& other);
    CDigestCtx& operator=(const CDigestCtx& other);
    ~CDigestCtx();

    /** Starts (or restarts) a computation with the given algorithm. */
    void Init(DigestAlgo algo);
    void Update(const void* p, size_t n);
    /** Writes the digest (32, 64 or 20 bytes) to out and returns its length.
     *  The context must be Init'ed again before further use. */
    unsigned int Final(unsigned char* out);

private:
    EVP_MD_CTX* ctx;
};

// Untemplated cores of the range functions below.
uint256 HashBytes(const unsigned char* p1, size_t n1, const unsigned char* p2, size_t n2);
uint160 Hash160Bytes(const unsigned char* p, size_t n);

namespace hash_internal {
// Start of any non-empty or empty range as bytes; an empty range may not be
// dereferenced, and its length is zero anyway.
template <typename T>
inline const unsigned char* RangeBytes(const T pbegin, const T pend)
{
    static const unsigned char blank[1] = {0};
    return pbegin == pend ? blank : reinterpret_cast<const unsigned char*>(&pbegin[0]);
}
template <typename T>
inline size_t RangeSize(const T pbegin, const T pend)
{
    return (pend - pbegin) * sizeof(pbegin[0]);
}
} // namespace hash_internal

/** Double SHA-256 of a range (character pointers or vector iterators). */
template <typename T1>
inline uint256 Hash(const T1 pbegin, const T1 pend)
{
    return HashBytes(hash_internal::RangeBytes(pbegin, pend), hash_internal::RangeSize(pbegin, pend), nullptr, 0);
}

/** Double SHA-256 of the first range followed by the second, without
 *  copying them together (merkle tree nodes). */
template <typename T1, typename T2>
inline uint256 Hash(const T1 p1begin, const T1 p1end, const T2 p2begin, const T2 p2end)
{
    return HashBytes(hash_internal::RangeBytes(p1begin, p1end), hash_internal::RangeSize(p1begin, p1end),
                     hash_internal::RangeBytes(p2begin, p2end), hash_internal::RangeSize(p2begin, p2end));
}

/** RIPEMD-160 of the SHA-256 of a range: key and script identifiers. */
template <typename T1>
inline uint160 Hash160(const T1 pbegin, const T1 pend)
{
    return Hash160Bytes(hash_internal::RangeBytes(pbegin, pend), hash_internal::RangeSize(pbegin, pend));
}

inline uint160 Hash160(const std::vector<unsigned char>& vch)
{
    return Hash160(vch.begin(), vch.end());
}

/** A serialization sink that feeds everything written into SHA-256; GetHash
 *  returns the SHA-256 of that SHA-256, equal to Hash over the same bytes. */
class CHashWriter
{
public:
    static constexpr size_t STATE_SIZE = 128;

private:
    // The SHA-256 state (OpenSSL's SHA256_CTX, kept as bytes; hash.cpp
    // checks that it fits).
    alignas(8) unsigned char state[STATE_SIZE];
    int nType;
    int nVersion;
    bool fFinal;
    uint256 hashFinal;
    // Serialization writes many small fields; a digest update costs far
    // more than copying them, so they are gathered here first. Invariant:
    // the digest state plus buf[0..nBuf) is everything written so far.
    unsigned char buf[256];
    size_t nBuf = 0;

    void Flush();
    void Update(const void* p, size_t n);
    [[noreturn]] static void ThrowWrittenAfterHash();

public:
    CHashWriter(int nTypeIn, int nVersionIn);

    int GetType() const { return nType; }
    int GetVersion() const { return nVersion; }

    CHashWriter& write(const char* pch, size_t size)
    {
        if (fFinal)
            ThrowWrittenAfterHash();
        if (size <= sizeof(buf) - nBuf) {
            std::memcpy(buf + nBuf, pch, size);
            nBuf += size;
            return *this;
        }
        Flush();
        if (size < sizeof(buf)) {
            std::memcpy(buf, pch, size);
            nBuf = size;
        } else {
            Update(pch, size);
        }
        return *this;
    }

    /** Finishes the digest. Repeated calls return the same value; writing
     *  after the first call throws std::logic_error. */
    uint256 GetHash();

    template <typename T>
    CHashWriter& operator<<(const T& obj)
    {
        ::Serialize(*this, obj, nType, nVersion);
        return *this;
    }
};

/** Double SHA-256 of an object's serialization: a transaction's id. */
template <typename T>
uint256 SerializeHash(const T& obj, int nType = SER_GETHASH, int nVersion = PROTOCOL_VERSION)
{
    CHashWriter ss(nType, nVersion);
    ss << obj;
    return ss.GetHash();
}

/** 32-bit x86 MurmurHash3 (connection Bloom filters). Not cryptographic. */
unsigned int MurmurHash3(unsigned int nHashSeed, const std::vector<unsigned char>& vDataToHash);
/** The same over len bytes at data (which may be null when len is 0). */
unsigned int MurmurHash3(unsigned int nHashSeed, const unsigned char* data, size_t len);

/** HMAC-SHA512 (hierarchical key derivation). The contexts hold key-derived
 *  state; both are wiped when the object is destroyed. */
struct HMAC_SHA512_CTX {
    CDigestCtx ctxInner;
    CDigestCtx ctxOuter;
};

void HMAC_SHA512_Init(HMAC_SHA512_CTX* pctx, const void* pkey, size_t len);
void HMAC_SHA512_Update(HMAC_SHA512_CTX* pctx, const void* pdata, size_t len);
/** Writes the 64-byte MAC; the context must be Init'ed again before reuse. */
void HMAC_SHA512_Final(unsigned char* pmd, HMAC_SHA512_CTX* pctx);

/** The keyed start of HMAC (RFC 2104) over SHA-256 (64-byte block) or
 *  SHA-512 (128-byte block): a key longer than the block is replaced by its
 *  digest, then zero-padded to the block; outer starts with key ^ 0x5c,
 *  inner with key ^ 0x36. */
void HMACInit(CDigestCtx& inner, CDigestCtx& outer, DigestAlgo algo, const unsigned char* key, size_t keylen);
/** Finishes inner, hashes its digest in outer and writes outer's digest. */
void HMACFinal(CDigestCtx& inner, CDigestCtx& outer, unsigned char* out);

#endif // KOVRELD_HASH_H
