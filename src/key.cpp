// key.cpp - secp256k1 keys and signatures (see key.h for the contract).
#include "key.h"

#include <atomic>
#include <climits>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <secp256k1.h>
#include <secp256k1_recovery.h>

// The key invariants below abort the process in every build type: going on
// past one could hand out a wrong key or signature. Included after every other
// header so only this file's checks are affected.
#ifdef NDEBUG
#undef NDEBUG
#endif
#include <cassert>

namespace {

// Group order n, field prime p and the two bounds derived from n, all 32-byte
// big-endian numbers.
const unsigned char vchOrder[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
const unsigned char vchFieldPrime[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
// n - 1
const unsigned char vchMaxModOrder[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x40};
// (n - 1) / 2
const unsigned char vchMaxModHalfOrder[32] = {
    0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

// The process's one libsecp256k1 context. Created and randomized (blinding
// against side channels) at first use; read-only afterwards, which makes it
// safe to share between threads. A failed seed draw leaves it unblinded but
// correct.
class CSecpContext
{
public:
    secp256k1_context* ctx;

    CSecpContext()
    {
        ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        assert(ctx != nullptr);
        unsigned char seed[32];
        if (RAND_bytes(seed, sizeof(seed)) == 1) {
            int ret = secp256k1_context_randomize(ctx, seed);
            assert(ret);
        }
        OPENSSL_cleanse(seed, sizeof(seed));
    }
    ~CSecpContext() { secp256k1_context_destroy(ctx); }
    CSecpContext(const CSecpContext&) = delete;
    CSecpContext& operator=(const CSecpContext&) = delete;
};

const secp256k1_context* Secp()
{
    static CSecpContext context;
    return context.ctx;
}

std::atomic<KeyRandBytesFunc> g_keyRandBytes{&RAND_bytes};

} // namespace

bool KeyRandBytes(unsigned char* buf, int num)
{
    return g_keyRandBytes.load()(buf, num) == 1;
}

namespace {

// Compares two big-endian numbers of any lengths (leading zeros ignored).
int CompareBigEndian(const unsigned char* c1, size_t c1len, const unsigned char* c2, size_t c2len)
{
    while (c1len > c2len) {
        if (*c1) return 1;
        c1++;
        c1len--;
    }
    while (c2len > c1len) {
        if (*c2) return -1;
        c2++;
        c2len--;
    }
    for (; c1len > 0; c1++, c2++, c1len--) {
        if (*c1 > *c2) return 1;
        if (*c2 > *c1) return -1;
    }
    return 0;
}

// a -= b for 32-byte big-endian numbers with a >= b.
void SubtractBigEndian32(unsigned char* a, const unsigned char* b)
{
    int borrow = 0;
    for (int i = 31; i >= 0; i--) {
        int d = (int)a[i] - (int)b[i] - borrow;
        borrow = d < 0;
        a[i] = (unsigned char)(d + (borrow ? 256 : 0));
    }
}

// Serializes a parsed point into a CPubKey of the chosen form.
CPubKey EncodePoint(const secp256k1_pubkey& point, bool fCompressed)
{
    unsigned char buf[65];
    size_t len = sizeof(buf);
    secp256k1_ec_pubkey_serialize(Secp(), buf, &len, &point,
                                  fCompressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    CPubKey pubkey(buf, buf + len);
    assert(pubkey.size() == len);
    return pubkey;
}

bool DecodePoint(const CPubKey& pubkey, secp256k1_pubkey& point)
{
    return pubkey.IsValid() && secp256k1_ec_pubkey_parse(Secp(), &point, pubkey.begin(), pubkey.size());
}

// Public-key recovery from a compact (r, s) and a recovery id v in 0..2, with
// the results of the prime-field recovery algorithm: x = r + (v / 2) * n must
// lie below p, and r and s act modulo n. The library takes r and s below n and
// marks x = r + n by bit 1 of its recovery id, so an r in [n, p) is reduced and
// flagged, and an s at or above n is reduced. r or s that are zero modulo n,
// and a result at infinity, give false.
bool RecoverPoint(const unsigned char* hash32, const unsigned char* rs64, int v, secp256k1_pubkey& point)
{
    unsigned char rs[64];
    memcpy(rs, rs64, sizeof(rs));
    int recid = v;
    if (CompareBigEndian(rs, 32, vchOrder, 32) >= 0) {
        if (v >= 2 || CompareBigEndian(rs, 32, vchFieldPrime, 32) >= 0)
            return false; // x = r + (v / 2) * n is not below p
        SubtractBigEndian32(rs, vchOrder);
        recid += 2;
    }
    if (CompareBigEndian(rs + 32, 32, vchOrder, 32) >= 0)
        SubtractBigEndian32(rs + 32, vchOrder);
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(Secp(), &sig, rs, recid))
        return false;
    return secp256k1_ecdsa_recover(Secp(), &point, &sig, hash32);
}

// Header rules of a compact signature: v = (header - 27) without bit 2 must
// be 0, 1 or 2; bit 2 asks for the compressed form.
bool ParseCompactHeader(const std::vector<unsigned char>& vchSig, int& v, bool& fCompressed)
{
    if (vchSig.size() != 65)
        return false;
    int d = (int)vchSig[0] - 27;
    if (d < 0 || d > 7)
        return false;
    v = d & ~4;
    fCompressed = (d & 4) != 0;
    return v <= 2;
}

// Derivation hash of hierarchical keys: HMAC-SHA512 keyed with the chain code
// over header, 32 data bytes and the big-endian child number.
void DeriveHash(const unsigned char chainCode[32], unsigned int nChild, unsigned char header,
                const unsigned char data[32], unsigned char output[64])
{
    unsigned char num[4];
    num[0] = (nChild >> 24) & 0xFF;
    num[1] = (nChild >> 16) & 0xFF;
    num[2] = (nChild >> 8) & 0xFF;
    num[3] = (nChild >> 0) & 0xFF;
    HMAC_SHA512_CTX ctx;
    HMAC_SHA512_Init(&ctx, chainCode, 32);
    HMAC_SHA512_Update(&ctx, &header, 1);
    HMAC_SHA512_Update(&ctx, data, 32);
    HMAC_SHA512_Update(&ctx, num, 4);
    HMAC_SHA512_Final(output, &ctx);
}

// A 64-byte derivation output pinned while in use and wiped afterwards.
struct CLockedOutput64 {
    unsigned char data[64];
    CLockedOutput64() { LockObject(data); }
    ~CLockedOutput64() { UnlockObject(data); }
    CLockedOutput64(const CLockedOutput64&) = delete;
    CLockedOutput64& operator=(const CLockedOutput64&) = delete;
};

} // namespace

KeyRandBytesFunc SetKeyRandBytesFunc(KeyRandBytesFunc func)
{
    return g_keyRandBytes.exchange(func ? func : &RAND_bytes);
}

// ---------------------------------------------------------------------------
// OpenSSL side: the stored private-key form, its key check and the self-test.
//
// The DER ECPrivateKey bytes are kept in wallet files, so they must be exactly
// what OpenSSL's EC key encoder writes, and everything its decoder reads must
// still load: named-curve, explicit-parameter (older wallets) and
// parameter-less keys, the last one decoded onto a key object that already
// carries the curve. Only OpenSSL's EC_KEY interface offers that encoder and
// decoder with a preset curve and the matching key check; OpenSSL 3 marks it
// deprecated, so the warning is silenced for this section only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// An OpenSSL EC key on secp256k1 that lives for one call.
class CECKey
{
private:
    EC_KEY* pkey;

public:
    CECKey()
    {
        pkey = EC_KEY_new_by_curve_name(NID_secp256k1);
        assert(pkey != nullptr);
    }
    ~CECKey() { EC_KEY_free(pkey); }
    CECKey(const CECKey&) = delete;
    CECKey& operator=(const CECKey&) = delete;

    // Loads secret and public point (given as an encoded point in the form
    // the DER should carry). The secret goes through a secure-heap number
    // that is cleared when freed.
    void SetKey(const unsigned char secret[32], const CPubKey& pubkey)
    {
        BIGNUM* bn = BN_secure_new();
        assert(bn != nullptr);
        bool ret = BN_bin2bn(secret, 32, bn) != nullptr && EC_KEY_set_private_key(pkey, bn) == 1;
        BN_clear_free(bn);
        assert(ret);
        ret = EC_KEY_oct2key(pkey, pubkey.begin(), pubkey.size(), nullptr) == 1;
        assert(ret);
        EC_KEY_set_conv_form(pkey, pubkey.IsCompressed() ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED);
    }

    CPrivKey GetPrivKey()
    {
        int nSize = i2d_ECPrivateKey(pkey, nullptr);
        assert(nSize > 0);
        CPrivKey privkey(nSize);
        unsigned char* pbegin = privkey.data();
        int nSize2 = i2d_ECPrivateKey(pkey, &pbegin);
        assert(nSize == nSize2);
        return privkey;
    }

    // Decodes a DER ECPrivateKey onto this key (its curve serves a key that
    // carries no parameters), requires the result to be on secp256k1 and,
    // unless fSkipCheck, OpenSSL's key check; then takes the secret, which
    // must pass CKey::Check.
    bool LoadSecret(const CPrivKey& privkey, bool fSkipCheck, unsigned char secret[32])
    {
        bool ok = false;
        const unsigned char* pbegin = privkey.data();
        if (!privkey.empty() && d2i_ECPrivateKey(&pkey, &pbegin, (long)privkey.size()) != nullptr) {
            EC_GROUP* secp = EC_GROUP_new_by_curve_name(NID_secp256k1);
            assert(secp != nullptr);
            const BIGNUM* bn = EC_KEY_get0_private_key(pkey);
            ok = EC_GROUP_cmp(EC_KEY_get0_group(pkey), secp, nullptr) == 0 && bn != nullptr &&
                 (fSkipCheck || EC_KEY_check_key(pkey) == 1) && BN_num_bytes(bn) <= 32 &&
                 BN_bn2binpad(bn, secret, 32) == 32 && CKey::Check(secret);
            EC_GROUP_free(secp);
        }
        ERR_clear_error(); // refused input must not leave entries for later OpenSSL users
        if (!ok)
            OPENSSL_cleanse(secret, 32);
        return ok;
    }
};

} // namespace

CPrivKey CKey::GetPrivKey() const
{
    assert(fValid);
    CECKey key;
    key.SetKey(vch, GetPubKey());
    return key.GetPrivKey();
}

bool CKey::SetPrivKey(const CPrivKey& privkey, bool fCompressedIn)
{
    unsigned char secret[32];
    CECKey key;
    if (!key.LoadSecret(privkey, false, secret))
        return false;
    memcpy(vch, secret, 32);
    OPENSSL_cleanse(secret, 32);
    fCompressed = fCompressedIn;
    fValid = true;
    return true;
}

bool CKey::Load(const CPrivKey& privkey, const CPubKey& vchPubKey, bool fSkipCheck)
{
    unsigned char secret[32];
    CECKey key;
    if (!key.LoadSecret(privkey, fSkipCheck, secret))
        return false;
    memcpy(vch, secret, 32);
    OPENSSL_cleanse(secret, 32);
    fCompressed = vchPubKey.IsCompressed();
    fValid = true;
    if (fSkipCheck)
        return true;
    return GetPubKey() == vchPubKey;
}

bool ECC_InitSanityCheck()
{
    EC_KEY* pkey = EC_KEY_new_by_curve_name(NID_secp256k1);
    if (pkey == nullptr)
        return false;
    EC_KEY_free(pkey);
    return Secp() != nullptr;
}

#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// Lenient signature decoding.
//
// Proof-of-stake block signatures in the chain were accepted by nodes whose
// OpenSSL (1.x) decoded a signature with its general BER template decoder and
// then re-encoded it; blocks signed with non-canonical encodings are part of
// the chain. OpenSSL 3 decodes signatures strictly (no padding, no negative or
// empty numbers, no indefinite lengths), so those rules are kept here, byte
// for byte:
//  - identifier: class and constructed bits, tag number in low or high form
//    (a byte must follow the identifier);
//  - length: short form, 0x80 (indefinite, constructed only), or long form of
//    up to 8 significant bytes after skipped leading zeros, below 2^63, with
//    at least one byte beyond the length bytes; it may not exceed the input;
//  - SEQUENCE (universal 16, constructed) of two INTEGERs (universal 2,
//    primitive) r and s, whose contents are read as unsigned big-endian
//    magnitudes (padding, a set top bit and no bytes at all are accepted);
//  - a definite SEQUENCE must be filled exactly by r and s; an indefinite one
//    must hold r and s and then the end-of-contents octets 00 00;
//  - bytes after the SEQUENCE are ignored.
// The result is written as canonical DER: minimal lengths, each number in
// its minimal two's-complement form (00 for zero, a 00 byte before a set top
// bit).

namespace {

// One identifier and length. `end` bounds the enclosing content.
bool ReadBerHeader(const unsigned char*& p, const unsigned char* end, int& tag, int& cls, bool& constructed,
                   bool& indefinite, size_t& length)
{
    const unsigned char* start = p;
    long max = end - p;
    if (max <= 0)
        return false;
    constructed = (*p & 0x20) != 0;
    cls = *p & 0xC0;
    if ((*p & 0x1F) == 0x1F) {
        p++;
        if (--max == 0)
            return false;
        long l = 0;
        while (*p & 0x80) {
            l <<= 7;
            l |= *(p++) & 0x7F;
            if (--max == 0)
                return false;
            if (l > (INT_MAX >> 7))
                return false;
        }
        l <<= 7;
        l |= *(p++) & 0x7F;
        tag = (int)l;
        if (--max == 0)
            return false;
    } else {
        tag = *p & 0x1F;
        p++;
        if (--max == 0)
            return false;
    }
    if (max-- < 1)
        return false;
    unsigned long ret = 0;
    if (*p == 0x80) {
        indefinite = true;
        p++;
    } else {
        indefinite = false;
        int n = *p & 0x7F;
        if (*p++ & 0x80) {
            if (max < n + 1)
                return false;
            while (n > 0 && *p == 0) {
                p++;
                n--;
            }
            if (n > (int)sizeof(long))
                return false;
            while (n > 0) {
                ret <<= 8;
                ret |= *p++;
                n--;
            }
            if (ret > (unsigned long)LONG_MAX)
                return false;
        } else {
            ret = n;
        }
    }
    if (indefinite && !constructed)
        return false;
    if (ret > (unsigned long)(end - start) - (unsigned long)(p - start))
        return false;
    length = ret;
    return true;
}

bool IsEndOfContents(const unsigned char* p, const unsigned char* end)
{
    return end - p >= 2 && p[0] == 0 && p[1] == 0;
}

bool DecodeSignatureLenient(const std::vector<unsigned char>& vchSig, const unsigned char* num[2], size_t numLen[2])
{
    const unsigned char* p = vchSig.data();
    const unsigned char* end = p + vchSig.size();
    int tag, cls;
    bool constructed, indefinite;
    size_t length;
    if (!ReadBerHeader(p, end, tag, cls, constructed, indefinite, length) || tag != 16 || cls != 0 || !constructed)
        return false;
    const unsigned char* seqEnd = indefinite ? end : p + length;
    for (int i = 0; i < 2; i++) {
        // Running out of content, or an end-of-contents mark, before both
        // numbers leaves one missing.
        if (p == seqEnd || IsEndOfContents(p, seqEnd))
            return false;
        bool fieldIndefinite;
        if (!ReadBerHeader(p, seqEnd, tag, cls, constructed, fieldIndefinite, length) || tag != 2 || cls != 0 ||
            constructed)
            return false;
        num[i] = p;
        numLen[i] = length;
        p += length;
    }
    if (indefinite)
        return IsEndOfContents(p, seqEnd);
    return p == seqEnd;
}

void AppendDerLength(std::vector<unsigned char>& out, size_t len)
{
    if (len < 128) {
        out.push_back((unsigned char)len);
        return;
    }
    int n = 0;
    for (size_t l = len; l > 0; l >>= 8)
        n++;
    out.push_back((unsigned char)(0x80 | n));
    for (int i = n - 1; i >= 0; i--)
        out.push_back((unsigned char)(len >> (8 * i)));
}

// The INTEGER of an unsigned big-endian magnitude.
std::vector<unsigned char> DerInteger(const unsigned char* p, size_t len)
{
    while (len > 0 && *p == 0) {
        p++;
        len--;
    }
    std::vector<unsigned char> content;
    if (len == 0 || (p[0] & 0x80))
        content.push_back(0);
    content.insert(content.end(), p, p + len);
    std::vector<unsigned char> out{0x02};
    AppendDerLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

} // namespace

bool CKey::ReserealizeSignature(std::vector<unsigned char>& vchSig)
{
    if (vchSig.empty())
        return false;
    const unsigned char* num[2];
    size_t numLen[2];
    if (!DecodeSignatureLenient(vchSig, num, numLen))
        return false;
    std::vector<unsigned char> r = DerInteger(num[0], numLen[0]);
    std::vector<unsigned char> s = DerInteger(num[1], numLen[1]);
    std::vector<unsigned char> out{0x30};
    AppendDerLength(out, r.size() + s.size());
    out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
    vchSig.swap(out);
    return true;
}

// ---------------------------------------------------------------------------
// Secret keys

bool CKey::Check(const unsigned char* vch)
{
    // Exactly the range [1, n - 1], checked in constant time.
    return secp256k1_ec_seckey_verify(Secp(), vch) == 1;
}

bool CKey::MakeNewKey(bool fCompressedIn)
{
    fValid = false;
    do {
        if (!KeyRandBytes(vch, sizeof(vch))) {
            OPENSSL_cleanse(vch, sizeof(vch));
            return false;
        }
    } while (!Check(vch));
    fCompressed = fCompressedIn;
    fValid = true;
    return true;
}

CPubKey CKey::GetPubKey() const
{
    assert(fValid);
    secp256k1_pubkey point;
    int ret = secp256k1_ec_pubkey_create(Secp(), &point, vch);
    assert(ret);
    return EncodePoint(point, fCompressed);
}

bool CKey::Sign(const uint256& hash, std::vector<unsigned char>& vchSig) const
{
    if (!fValid)
        return false;
    vchSig.clear();
    unsigned char extra[32];
    if (!KeyRandBytes(extra, sizeof(extra)))
        return false;
    secp256k1_ecdsa_signature sig;
    // The library always returns s in the lower half of the order.
    if (!secp256k1_ecdsa_sign(Secp(), &sig, hash.begin(), vch, secp256k1_nonce_function_rfc6979, extra))
        return false;
    unsigned char der[72];
    size_t len = sizeof(der);
    int ret = secp256k1_ecdsa_signature_serialize_der(Secp(), der, &len, &sig);
    assert(ret);
    vchSig.assign(der, der + len);
    return true;
}

bool CKey::SignCompact(const uint256& hash, std::vector<unsigned char>& vchSig) const
{
    if (!fValid)
        return false;
    unsigned char extra[32];
    if (!KeyRandBytes(extra, sizeof(extra)))
        return false;
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_sign_recoverable(Secp(), &sig, hash.begin(), vch, secp256k1_nonce_function_rfc6979, extra))
        return false;
    vchSig.assign(65, 0);
    int recid = -1;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(Secp(), &vchSig[1], &recid, &sig);
    assert(recid >= 0 && recid <= 3);
    vchSig[0] = 27 + recid + (fCompressed ? 4 : 0);
    return true;
}

bool CKey::CheckSignatureElement(const unsigned char* vch, int len, bool half)
{
    if (len < 0)
        return false;
    return CompareBigEndian(vch, len, nullptr, 0) > 0 &&
           CompareBigEndian(vch, len, half ? vchMaxModHalfOrder : vchMaxModOrder, 32) <= 0;
}

bool CKey::Derive(CKey& keyChild, unsigned char ccChild[32], unsigned int nChild, const unsigned char cc[32]) const
{
    assert(IsValid());
    assert(IsCompressed());
    CLockedOutput64 out;
    if ((nChild >> 31) == 0) {
        CPubKey pubkey = GetPubKey();
        assert(pubkey.size() == 33);
        DeriveHash(cc, nChild, pubkey[0], pubkey.begin() + 1, out.data);
    } else {
        DeriveHash(cc, nChild, 0, vch, out.data);
    }
    memcpy(ccChild, out.data + 32, 32);
    memcpy(keyChild.vch, vch, 32);
    // Fails when IL >= n or the sum is zero.
    bool ret = secp256k1_ec_seckey_tweak_add(Secp(), keyChild.vch, out.data) == 1;
    keyChild.fCompressed = true;
    keyChild.fValid = ret;
    return ret;
}

// ---------------------------------------------------------------------------
// Public keys

bool CPubKey::IsFullyValid() const
{
    secp256k1_pubkey point;
    return DecodePoint(*this, point);
}

bool CPubKey::Verify(const uint256& hash, const std::vector<unsigned char>& vchSig) const
{
    secp256k1_pubkey point;
    if (!DecodePoint(*this, point) || vchSig.empty())
        return false;
    // The parser refuses everything but DER; the few non-canonical forms it
    // lets through (negative or oversized numbers) parse as values that never
    // verify, so only strict DER can pass.
    secp256k1_ecdsa_signature sig;
    if (!secp256k1_ecdsa_signature_parse_der(Secp(), &sig, vchSig.data(), vchSig.size()))
        return false;
    // The library verifies only lower-half s; both halves are valid here.
    secp256k1_ecdsa_signature_normalize(Secp(), &sig, &sig);
    return secp256k1_ecdsa_verify(Secp(), &sig, hash.begin(), &point) == 1;
}

bool CPubKey::RecoverCompact(const uint256& hash, const std::vector<unsigned char>& vchSig)
{
    int v;
    bool fComp;
    if (!ParseCompactHeader(vchSig, v, fComp))
        return false;
    secp256k1_pubkey point;
    if (!RecoverPoint(hash.begin(), &vchSig[1], v, point))
        return false;
    *this = EncodePoint(point, fComp);
    return true;
}

bool CPubKey::VerifyCompact(const uint256& hash, const std::vector<unsigned char>& vchSig) const
{
    if (!IsValid())
        return false;
    int v;
    bool fComp;
    if (!ParseCompactHeader(vchSig, v, fComp))
        return false;
    secp256k1_pubkey point;
    if (!RecoverPoint(hash.begin(), &vchSig[1], v, point))
        return false;
    return EncodePoint(point, IsCompressed()) == *this;
}

bool CPubKey::Decompress()
{
    secp256k1_pubkey point;
    if (!DecodePoint(*this, point))
        return false;
    *this = EncodePoint(point, false);
    return true;
}

bool CPubKey::Derive(CPubKey& pubkeyChild, unsigned char ccChild[32], unsigned int nChild, const unsigned char cc[32]) const
{
    assert(IsValid());
    assert((nChild >> 31) == 0);
    assert(size() == 33);
    unsigned char out[64];
    DeriveHash(cc, nChild, vch[0], vch + 1, out);
    memcpy(ccChild, out + 32, 32);
    secp256k1_pubkey point;
    // Fails when the parent does not decode, IL >= n or the sum is infinity.
    if (!DecodePoint(*this, point) || !secp256k1_ec_pubkey_tweak_add(Secp(), &point, out))
        return false;
    pubkeyChild = EncodePoint(point, true);
    return true;
}

// ---------------------------------------------------------------------------
// Hierarchical keys

namespace {
void EncodeHeader(unsigned char code[74], unsigned char nDepth, const unsigned char vchFingerprint[4],
                  unsigned int nChild, const unsigned char vchChainCode[32])
{
    code[0] = nDepth;
    memcpy(code + 1, vchFingerprint, 4);
    code[5] = (nChild >> 24) & 0xFF;
    code[6] = (nChild >> 16) & 0xFF;
    code[7] = (nChild >> 8) & 0xFF;
    code[8] = (nChild >> 0) & 0xFF;
    memcpy(code + 9, vchChainCode, 32);
}

void DecodeHeader(const unsigned char code[74], unsigned char& nDepth, unsigned char vchFingerprint[4],
                  unsigned int& nChild, unsigned char vchChainCode[32])
{
    nDepth = code[0];
    memcpy(vchFingerprint, code + 1, 4);
    nChild = ((unsigned int)code[5] << 24) | ((unsigned int)code[6] << 16) | ((unsigned int)code[7] << 8) | code[8];
    memcpy(vchChainCode, code + 9, 32);
}
} // namespace

void CExtKey::SetMaster(const unsigned char* seed, unsigned int nSeedLen)
{
    static const unsigned char hashkey[] = {'B', 'r', 'e', 'n', 'v', 'o', ' ', 's', 'e', 'e', 'd'};
    CLockedOutput64 out;
    HMAC_SHA512_CTX ctx;
    HMAC_SHA512_Init(&ctx, hashkey, sizeof(hashkey));
    HMAC_SHA512_Update(&ctx, seed, nSeedLen);
    HMAC_SHA512_Final(out.data, &ctx);
    key.Set(out.data, out.data + 32, true);
    memcpy(vchChainCode, out.data + 32, 32);
    nDepth = 0;
    nChild = 0;
    memset(vchFingerprint, 0, sizeof(vchFingerprint));
}

bool CExtKey::Derive(CExtKey& out, unsigned int nChildIn) const
{
    out.nDepth = nDepth + 1;
    CKeyID id = key.GetPubKey().GetID();
    memcpy(out.vchFingerprint, id.begin(), 4);
    out.nChild = nChildIn;
    return key.Derive(out.key, out.vchChainCode, nChildIn, vchChainCode);
}

CExtPubKey CExtKey::Neuter() const
{
    CExtPubKey ret;
    ret.nDepth = nDepth;
    memcpy(ret.vchFingerprint, vchFingerprint, 4);
    ret.nChild = nChild;
    memcpy(ret.vchChainCode, vchChainCode, 32);
    ret.pubkey = key.GetPubKey();
    return ret;
}

void CExtKey::Encode(unsigned char code[74]) const
{
    EncodeHeader(code, nDepth, vchFingerprint, nChild, vchChainCode);
    code[41] = 0;
    assert(key.size() == 32);
    memcpy(code + 42, key.begin(), 32);
}

void CExtKey::Decode(const unsigned char code[74])
{
    DecodeHeader(code, nDepth, vchFingerprint, nChild, vchChainCode);
    key.Set(code + 42, code + 74, true);
}

void CExtPubKey::Encode(unsigned char code[74]) const
{
    EncodeHeader(code, nDepth, vchFingerprint, nChild, vchChainCode);
    assert(pubkey.size() == 33);
    memcpy(code + 41, pubkey.begin(), 33);
}

void CExtPubKey::Decode(const unsigned char code[74])
{
    DecodeHeader(code, nDepth, vchFingerprint, nChild, vchChainCode);
    pubkey.Set(code + 41, code + 74);
}

bool CExtPubKey::Derive(CExtPubKey& out, unsigned int nChildIn) const
{
    out.nDepth = nDepth + 1;
    CKeyID id = pubkey.GetID();
    memcpy(out.vchFingerprint, id.begin(), 4);
    out.nChild = nChildIn;
    return pubkey.Derive(out.pubkey, out.vchChainCode, nChildIn, vchChainCode);
}
