// pbkdf2.h - HMAC-SHA256 and PBKDF2-SHA256 (RFC 2104, RFC 2898).
//
// Owns nothing shared: the contexts are plain objects over the per-thread
// digest contexts of hash.h, so all functions are reentrant and a context
// belongs to one caller. The contexts hold key-derived state and are wiped
// when destroyed; intermediate blocks are wiped before return.
//
// Callers must not: use an HMAC context after HMAC_SHA256_Final without a
// new HMAC_SHA256_Init.
#ifndef KOVRELD_PBKDF2_H
#define KOVRELD_PBKDF2_H

#include "hash.h"

#include <cstddef>
#include <cstdint>

struct HMAC_SHA256Context {
    CDigestCtx ictx;
    CDigestCtx octx;
};

/** Keys the context (keys longer than 64 bytes are first hashed to 32). */
void HMAC_SHA256_Init(HMAC_SHA256Context* ctx, const void* key, size_t keylen);
void HMAC_SHA256_Update(HMAC_SHA256Context* ctx, const void* in, size_t len);
/** Writes the 32-byte MAC. */
void HMAC_SHA256_Final(unsigned char digest[32], HMAC_SHA256Context* ctx);

/** PBKDF2 with HMAC-SHA256: derives dkLen bytes into buf from the password
 *  and salt with c iterations (c of 0 counts as 1: the first U is always
 *  computed). */
void PBKDF2_SHA256(const uint8_t* passwd, size_t passwdlen, const uint8_t* salt, size_t saltlen, uint64_t c,
                   uint8_t* buf, size_t dkLen);

#endif // KOVRELD_PBKDF2_H
