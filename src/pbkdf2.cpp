// pbkdf2.cpp - HMAC-SHA256 and PBKDF2-SHA256; see pbkdf2.h.
#include "pbkdf2.h"

#include <openssl/crypto.h>

#include <algorithm>

void HMAC_SHA256_Init(HMAC_SHA256Context* ctx, const void* key, size_t keylen)
{
    HMACInit(ctx->ictx, ctx->octx, DigestAlgo::SHA256, static_cast<const unsigned char*>(key), keylen);
}

void HMAC_SHA256_Update(HMAC_SHA256Context* ctx, const void* in, size_t len)
{
    ctx->ictx.Update(in, len);
}

void HMAC_SHA256_Final(unsigned char digest[32], HMAC_SHA256Context* ctx)
{
    HMACFinal(ctx->ictx, ctx->octx, digest);
}

void PBKDF2_SHA256(const uint8_t* passwd, size_t passwdlen, const uint8_t* salt, size_t saltlen, uint64_t c,
                   uint8_t* buf, size_t dkLen)
{
    // The password-keyed state is computed once; every HMAC below starts
    // from a copy of it instead of re-hashing the key pads.
    HMAC_SHA256Context keyed;
    HMAC_SHA256_Init(&keyed, passwd, passwdlen);

    // The salt is the same for every block: hash it once too.
    HMAC_SHA256Context salted = keyed;
    HMAC_SHA256_Update(&salted, salt, saltlen);

    uint8_t U[32];
    uint8_t T[32];
    for (uint32_t i = 1; dkLen > 0; i++) {
        // U1 = HMAC(P, S || INT(i)), i big-endian.
        const uint8_t ivec[4] = {(uint8_t)(i >> 24), (uint8_t)(i >> 16), (uint8_t)(i >> 8), (uint8_t)i};
        HMAC_SHA256Context hctx = salted;
        HMAC_SHA256_Update(&hctx, ivec, sizeof(ivec));
        HMAC_SHA256_Final(U, &hctx);
        std::copy(U, U + sizeof(U), T);

        for (uint64_t j = 2; j <= c; j++) {
            hctx = keyed;
            HMAC_SHA256_Update(&hctx, U, sizeof(U));
            HMAC_SHA256_Final(U, &hctx);
            for (size_t k = 0; k < sizeof(T); k++)
                T[k] ^= U[k];
        }

        const size_t clen = std::min(dkLen, sizeof(T));
        std::copy(T, T + clen, buf);
        buf += clen;
        dkLen -= clen;
    }

    OPENSSL_cleanse(U, sizeof(U));
    OPENSSL_cleanse(T, sizeof(T));
}
