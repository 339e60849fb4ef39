// hash.cpp - digests over OpenSSL's EVP interface, and the node's own
// SHA-256 digests (Hash, Hash160, CHashWriter) over OpenSSL's SHA-256 block
// functions; see hash.h.

// The SHA-256 block functions are marked deprecated since OpenSSL 3.0 in
// favour of EVP, but stay part of its 3.x interface. They are used for the
// double SHA-256 of identifiers and signature hashes only, where the EVP
// set-up (provider dispatch, a context's algorithm state allocated and
// freed per digest) costs as much as hashing a transaction.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace {

const char* AlgoName(DigestAlgo algo)
{
    switch (algo) {
    case DigestAlgo::SHA256: return "SHA256";
    case DigestAlgo::SHA512: return "SHA512";
    case DigestAlgo::RIPEMD160: return "RIPEMD160";
    }
    throw std::logic_error("unknown digest algorithm");
}

EVP_MD* Fetch(DigestAlgo algo)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, AlgoName(algo), nullptr);
    if (md == nullptr)
        throw std::runtime_error(std::string("digest algorithm unavailable: ") + AlgoName(algo));
    return md;
}

} // namespace

// Fetched once per process (function-local statics are initialised
// thread-safely) and never freed: the handles are used until exit.
const EVP_MD* GetDigestAlgorithm(DigestAlgo algo)
{
    switch (algo) {
    case DigestAlgo::SHA256: {
        static const EVP_MD* const md = Fetch(DigestAlgo::SHA256);
        return md;
    }
    case DigestAlgo::SHA512: {
        static const EVP_MD* const md = Fetch(DigestAlgo::SHA512);
        return md;
    }
    case DigestAlgo::RIPEMD160: {
        static const EVP_MD* const md = Fetch(DigestAlgo::RIPEMD160);
        return md;
    }
    }
    throw std::logic_error("unknown digest algorithm");
}

namespace {

// Per-thread cache of idle contexts. A few suffice: a thread rarely has more
// than a handful of digests running at once (HMAC uses two).
struct ContextCache {
    static const int CAPACITY = 8;
    EVP_MD_CTX* slots[CAPACITY];
    int count = 0;
    ~ContextCache();
};

// Set once this thread's cache has been destroyed (thread exit). A plain
// bool has no destructor, so it stays readable while other thread-local
// objects are torn down; contexts released after that are simply freed.
thread_local bool tls_cache_gone = false;
thread_local ContextCache tls_cache;

ContextCache::~ContextCache()
{
    for (int i = 0; i < count; i++)
        EVP_MD_CTX_free(slots[i]);
    count = 0;
    tls_cache_gone = true;
}

EVP_MD_CTX* AcquireContext()
{
    if (!tls_cache_gone && tls_cache.count > 0)
        return tls_cache.slots[--tls_cache.count];
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        throw std::runtime_error("EVP_MD_CTX_new failed");
    return ctx;
}

void ReleaseContext(EVP_MD_CTX* ctx)
{
    // Reset wipes and frees the algorithm state (key-derived for HMAC).
    EVP_MD_CTX_reset(ctx);
    if (!tls_cache_gone && tls_cache.count < ContextCache::CAPACITY) {
        tls_cache.slots[tls_cache.count++] = ctx;
        return;
    }
    EVP_MD_CTX_free(ctx);
}

} // namespace

CDigestCtx::CDigestCtx() : ctx(AcquireContext()) {}

// A context that was never started has nothing to copy: the copy is left
// unstarted too.
static void CopyContext(EVP_MD_CTX* to, const EVP_MD_CTX* from)
{
    if (EVP_MD_CTX_get0_md(from) == nullptr) {
        EVP_MD_CTX_reset(to);
        return;
    }
    if (EVP_MD_CTX_copy_ex(to, from) != 1)
        throw std::runtime_error("EVP_MD_CTX_copy_ex failed");
}

CDigestCtx::CDigestCtx(const CDigestCtx& other) : ctx(AcquireContext())
{
    try {
        CopyContext(ctx, other.ctx);
    } catch (...) {
        ReleaseContext(ctx);
        throw;
    }
}

CDigestCtx& CDigestCtx::operator=(const CDigestCtx& other)
{
    if (this != &other)
        CopyContext(ctx, other.ctx);
    return *this;
}

CDigestCtx::~CDigestCtx()
{
    ReleaseContext(ctx);
}

void CDigestCtx::Init(DigestAlgo algo)
{
    if (EVP_DigestInit_ex2(ctx, GetDigestAlgorithm(algo), nullptr) != 1)
        throw std::runtime_error("EVP_DigestInit_ex2 failed");
}

void CDigestCtx::Update(const void* p, size_t n)
{
    if (n != 0 && EVP_DigestUpdate(ctx, p, n) != 1)
        throw std::runtime_error("EVP_DigestUpdate failed");
}

unsigned int CDigestCtx::Final(unsigned char* out)
{
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1)
        throw std::runtime_error("EVP_DigestFinal_ex failed");
    return len;
}

namespace {

// One SHA-256 computation over OpenSSL's block functions. They fail only
// on a null argument; the state is wiped when the object goes.
class CSHA256
{
public:
    explicit CSHA256(SHA256_CTX& ctxIn) : ctx(ctxIn) { SHA256_Init(&ctx); }
    void Restart() { SHA256_Init(&ctx); }
    void Update(const void* p, size_t n)
    {
        if (n != 0)
            SHA256_Update(&ctx, p, n);
    }
    void Final(unsigned char* out) { SHA256_Final(out, &ctx); }

private:
    SHA256_CTX& ctx;
};

} // namespace

uint256 HashBytes(const unsigned char* p1, size_t n1, const unsigned char* p2, size_t n2)
{
    SHA256_CTX state;
    CSHA256 sha(state);
    unsigned char hash1[32];
    sha.Update(p1, n1);
    sha.Update(p2, n2);
    sha.Final(hash1);
    uint256 hash2;
    sha.Restart();
    sha.Update(hash1, sizeof(hash1));
    sha.Final(hash2.begin());
    return hash2;
}

uint160 Hash160Bytes(const unsigned char* p, size_t n)
{
    unsigned char hash1[32];
    {
        SHA256_CTX state;
        CSHA256 sha(state);
        sha.Update(p, n);
        sha.Final(hash1);
    }
    CDigestCtx ctx;
    uint160 hash2;
    ctx.Init(DigestAlgo::RIPEMD160);
    ctx.Update(hash1, sizeof(hash1));
    ctx.Final(hash2.begin());
    return hash2;
}

// CHashWriter keeps the SHA-256 state in bytes of its own, so that its
// header needs no deprecated type.
static_assert(sizeof(SHA256_CTX) <= CHashWriter::STATE_SIZE, "CHashWriter::state too small");
static_assert(alignof(SHA256_CTX) <= alignof(uint64_t), "CHashWriter::state alignment");

static SHA256_CTX& WriterState(unsigned char* p)
{
    return *reinterpret_cast<SHA256_CTX*>(p);
}

CHashWriter::CHashWriter(int nTypeIn, int nVersionIn) : nType(nTypeIn), nVersion(nVersionIn), fFinal(false)
{
    new (state) SHA256_CTX;
    SHA256_Init(&WriterState(state));
}

void CHashWriter::ThrowWrittenAfterHash()
{
    throw std::logic_error("CHashWriter::write : written after GetHash");
}

void CHashWriter::Update(const void* p, size_t n)
{
    if (n != 0)
        SHA256_Update(&WriterState(state), p, n);
}

void CHashWriter::Flush()
{
    if (nBuf > 0) {
        Update(buf, nBuf);
        nBuf = 0;
    }
}

uint256 CHashWriter::GetHash()
{
    if (!fFinal) {
        Flush();
        unsigned char hash1[32];
        SHA256_Final(hash1, &WriterState(state));
        SHA256_Init(&WriterState(state));
        SHA256_Update(&WriterState(state), hash1, sizeof(hash1));
        SHA256_Final(hashFinal.begin(), &WriterState(state));
        fFinal = true;
    }
    return hashFinal;
}

static inline uint32_t ROTL32(uint32_t x, int8_t r)
{
    return (x << r) | (x >> (32 - r));
}

unsigned int MurmurHash3(unsigned int nHashSeed, const std::vector<unsigned char>& vDataToHash)
{
    return MurmurHash3(nHashSeed, vDataToHash.data(), vDataToHash.size());
}

unsigned int MurmurHash3(unsigned int nHashSeed, const unsigned char* data, size_t len)
{
    uint32_t h1 = nHashSeed;
    const uint32_t c1 = 0xcc9e2d51;
    const uint32_t c2 = 0x1b873593;

    const size_t nblocks = len / 4;

    // Body: whole 4-byte blocks, read little-endian.
    for (size_t i = 0; i < nblocks; ++i) {
        const unsigned char* b = data + 4 * i;
        uint32_t k1 = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;

        k1 *= c1;
        k1 = ROTL32(k1, 15);
        k1 *= c2;

        h1 ^= k1;
        h1 = ROTL32(h1, 13);
        h1 = h1 * 5 + 0xe6546b64;
    }

    // Tail: the last 1 to 3 bytes.
    const unsigned char* tail = data + 4 * nblocks;
    uint32_t k1 = 0;
    switch (len & 3) {
    case 3:
        k1 ^= (uint32_t)tail[2] << 16;
        [[fallthrough]];
    case 2:
        k1 ^= (uint32_t)tail[1] << 8;
        [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= c1;
        k1 = ROTL32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
    }

    // Finalization: the length mixed in is the byte count (mod 2^32).
    h1 ^= (uint32_t)len;
    h1 ^= h1 >> 16;
    h1 *= 0x85ebca6b;
    h1 ^= h1 >> 13;
    h1 *= 0xc2b2ae35;
    h1 ^= h1 >> 16;

    return h1;
}

void HMACInit(CDigestCtx& inner, CDigestCtx& outer, DigestAlgo algo, const unsigned char* key, size_t keylen)
{
    const size_t blocksize = algo == DigestAlgo::SHA512 ? 128 : 64;
    unsigned char block[128] = {0};
    if (keylen > blocksize) {
        CDigestCtx ctx;
        ctx.Init(algo);
        ctx.Update(key, keylen);
        ctx.Final(block);
    } else if (keylen > 0) {
        memcpy(block, key, keylen);
    }

    for (size_t i = 0; i < blocksize; i++)
        block[i] ^= 0x5c;
    outer.Init(algo);
    outer.Update(block, blocksize);

    for (size_t i = 0; i < blocksize; i++)
        block[i] ^= 0x5c ^ 0x36;
    inner.Init(algo);
    inner.Update(block, blocksize);

    OPENSSL_cleanse(block, sizeof(block));
}

void HMACFinal(CDigestCtx& inner, CDigestCtx& outer, unsigned char* out)
{
    unsigned char ihash[64];
    const unsigned int n = inner.Final(ihash);
    outer.Update(ihash, n);
    outer.Final(out);
    OPENSSL_cleanse(ihash, sizeof(ihash));
}

void HMAC_SHA512_Init(HMAC_SHA512_CTX* pctx, const void* pkey, size_t len)
{
    HMACInit(pctx->ctxInner, pctx->ctxOuter, DigestAlgo::SHA512, static_cast<const unsigned char*>(pkey), len);
}

void HMAC_SHA512_Update(HMAC_SHA512_CTX* pctx, const void* pdata, size_t len)
{
    pctx->ctxInner.Update(pdata, len);
}

void HMAC_SHA512_Final(unsigned char* pmd, HMAC_SHA512_CTX* pctx)
{
    HMACFinal(pctx->ctxInner, pctx->ctxOuter, pmd);
}
