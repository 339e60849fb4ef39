// Fuzz target: DER signatures. The input is a signature as a peer or a block
// may carry it. Checks that ReserealizeSignature only ever produces canonical
// DER that re-encodes to itself, that it agrees with OpenSSL's decoder on
// everything that decoder (the stricter one) accepts, and that any signature
// Verify accepts is already canonical.
#include "key.h"
#include "uint256.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include <secp256k1.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// OpenSSL's decoding and re-encoding, or an empty vector when it refuses.
std::vector<unsigned char> OpenSSLReencode(const std::vector<unsigned char>& in)
{
    std::vector<unsigned char> out;
    const unsigned char* p = in.data();
    ECDSA_SIG* sig = in.empty() ? nullptr : d2i_ECDSA_SIG(nullptr, &p, (long)in.size());
    if (sig) {
        unsigned char* der = nullptr;
        int len = i2d_ECDSA_SIG(sig, &der);
        if (len > 0)
            out.assign(der, der + len);
        OPENSSL_free(der);
        ECDSA_SIG_free(sig);
    }
    ERR_clear_error();
    return out;
}

const CPubKey& FixedKey()
{
    static const CPubKey pubkey = [] {
        unsigned char secret[32];
        for (int i = 0; i < 32; i++)
            secret[i] = (unsigned char)(i + 1);
        CKey key;
        key.Set(secret, secret + 32, true);
        return key.GetPubKey();
    }();
    return pubkey;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<unsigned char> input(data, data + size);
    uint256 hash;
    for (size_t i = 0; i < 32 && i < size; i++)
        hash.begin()[i] = data[size - 1 - i];

    std::vector<unsigned char> sig = input;
    bool ok = CKey::ReserealizeSignature(sig);
    if (!ok && sig != input)
        std::abort(); // a refused input must stay untouched

    std::vector<unsigned char> reference = OpenSSLReencode(input);
    if (!reference.empty() && (!ok || sig != reference))
        std::abort(); // disagrees with OpenSSL where OpenSSL decodes

    if (ok) {
        std::vector<unsigned char> again = sig;
        if (!CKey::ReserealizeSignature(again) || again != sig)
            std::abort(); // output is not canonical
        if (OpenSSLReencode(sig) != sig)
            std::abort();
        static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        secp256k1_ecdsa_signature parsed;
        if (!secp256k1_ecdsa_signature_parse_der(ctx, &parsed, sig.data(), sig.size()))
            std::abort(); // output is not DER
    }

    if (FixedKey().Verify(hash, input)) {
        std::vector<unsigned char> canonical = input;
        if (!CKey::ReserealizeSignature(canonical) || canonical != input)
            std::abort(); // Verify accepted a non-canonical encoding
    }
    return 0;
}
