// Fuzz target: public-key recovery from compact signatures. The input is a
// 32-byte hash followed by a 65-byte compact signature (short inputs are
// zero-padded; the length rule is tested on the raw tail as well). Checks the
// header rules, that a recovered key is on the curve in the form the header
// asks for and passes VerifyCompact, and that the result equals the
// prime-field recovery algorithm computed with OpenSSL's arithmetic.
#include "key.h"
#include "uint256.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// x = r + (i / 2) n below p, R with x and parity i mod 2, Q = (-e / r) G +
// (s / r) R; empty where the algorithm yields no key. s = 0 (mod n) is not
// asked of it: such signatures are refused by design.
std::vector<unsigned char> ReferenceRecover(const unsigned char* hash, const unsigned char* rs, int i)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    BN_CTX* ctx = BN_CTX_new();
    BN_CTX_start(ctx);
    BIGNUM *p = BN_CTX_get(ctx), *a = BN_CTX_get(ctx), *b = BN_CTX_get(ctx), *r = BN_CTX_get(ctx),
           *s = BN_CTX_get(ctx), *e = BN_CTX_get(ctx), *x = BN_CTX_get(ctx), *zero = BN_CTX_get(ctx),
           *eNeg = BN_CTX_get(ctx), *rInv = BN_CTX_get(ctx), *sr = BN_CTX_get(ctx), *er = BN_CTX_get(ctx);
    const BIGNUM* order = EC_GROUP_get0_order(group);
    EC_POINT* R = EC_POINT_new(group);
    EC_POINT* Q = EC_POINT_new(group);
    std::vector<unsigned char> out;
    BN_zero(zero);
    if (eNeg != nullptr && EC_GROUP_get_curve(group, p, a, b, ctx) == 1 && BN_bin2bn(rs, 32, r) &&
        BN_bin2bn(rs + 32, 32, s) && BN_bin2bn(hash, 32, e) && BN_copy(x, order) && BN_mul_word(x, i / 2) &&
        BN_add(x, x, r) && BN_cmp(x, p) < 0 && EC_POINT_set_compressed_coordinates(group, R, x, i % 2, ctx) == 1 &&
        BN_mod_sub(eNeg, zero, e, order, ctx) == 1 && BN_mod_inverse(rInv, r, order, ctx) != nullptr &&
        BN_mod_mul(sr, s, rInv, order, ctx) == 1 && BN_mod_mul(er, eNeg, rInv, order, ctx) == 1 &&
        EC_POINT_mul(group, Q, er, R, sr, ctx) == 1 && !EC_POINT_is_at_infinity(group, Q)) {
        out.resize(65);
        EC_POINT_point2oct(group, Q, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx);
    }
    ERR_clear_error();
    EC_POINT_free(R);
    EC_POINT_free(Q);
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    return out;
}

bool IsZeroModOrder(const unsigned char* s)
{
    static const unsigned char order[32] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
        0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
    static const unsigned char zero[32] = {0};
    return memcmp(s, zero, 32) == 0 || memcmp(s, order, 32) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 32) {
        // The raw tail: anything but 65 bytes is refused.
        std::vector<unsigned char> tail(data + 32, data + size);
        CPubKey out;
        uint256 h;
        memcpy(h.begin(), data, 32);
        if (tail.size() != 65 && out.RecoverCompact(h, tail))
            std::abort();
    }

    std::vector<unsigned char> buf(data, data + (size < 97 ? size : 97));
    buf.resize(97, 0);
    uint256 hash;
    memcpy(hash.begin(), buf.data(), 32);
    std::vector<unsigned char> sig(buf.begin() + 32, buf.end());

    CPubKey pubkey;
    bool ok = pubkey.RecoverCompact(hash, sig);
    int header = sig[0];
    bool accepted = (header >= 27 && header <= 29) || (header >= 31 && header <= 33);
    if (ok && !accepted)
        std::abort();
    if (!ok && pubkey.IsValid())
        std::abort(); // a failed recovery changed the key
    if (ok) {
        if (!pubkey.IsFullyValid() || pubkey.IsCompressed() != (header >= 31) || !pubkey.VerifyCompact(hash, sig))
            std::abort();
    }
    if (accepted && !IsZeroModOrder(&sig[33])) {
        std::vector<unsigned char> expected = ReferenceRecover(hash.begin(), &sig[1], (header - 27) & 3);
        CPubKey uncompressed = pubkey;
        if (ok && !uncompressed.Decompress())
            std::abort();
        std::vector<unsigned char> ours;
        if (ok)
            ours.assign(uncompressed.begin(), uncompressed.end());
        if (ours != expected)
            std::abort();
    }
    return 0;
}
