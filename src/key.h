// key.h - secp256k1 keys and signatures.
//
// Owns: the secret key CKey, the encoded public key CPubKey, the identifiers
// CKeyID / CScriptID, the hierarchical keys CExtKey / CExtPubKey, the
// process's one curve context and the randomness seam for new secrets and
// signing nonces.
//
// Libraries: curve arithmetic, signing, verification, public-key recovery and
// public-key parsing run on libsecp256k1 through one context, created and
// randomized at its first use and read-only afterwards, so any thread may use
// it without a lock. OpenSSL is used only where its exact behaviour is the
// contract: the DER ECPrivateKey bytes that GetPrivKey writes (they are stored
// in wallet files), what SetPrivKey and Load accept together with OpenSSL's
// key check, and ECC_InitSanityCheck. ReserealizeSignature keeps the lenient
// decoding rules of the OpenSSL 1.x decoder that accepted the chain's block
// signatures (OpenSSL 3 decodes strictly); its rules are listed in key.cpp.
//
// Invariants:
//  - A valid CKey holds a secret s with 1 <= s <= n - 1, n the group order.
//    The 32 secret bytes live inside the object, which pins their page in RAM
//    (LockObject) from construction and wipes and unpins it on destruction.
//  - A CPubKey is a fixed 65-byte value; its first byte fixes its length:
//    2 or 3 -> 33 bytes (compressed), 4, 6 or 7 -> 65 bytes (uncompressed;
//    6 and 7 are the hybrid forms), anything else -> 0 (invalid).
//  - Every signature made by Sign is strict DER with s <= (n - 1) / 2;
//    Verify accepts either half of s but only strict DER.
//  - Hashes are signed as the 32 bytes held in the uint256, in memory order.
//
// Formats:
//  - CPubKey serialized: compact-size count equal to its length (0, 33 or 65),
//    then those bytes. A count above 65 is consumed and gives an invalid key.
//  - Compact signature (65 bytes): header 27 + recid (+4 for a compressed
//    key), then r and s as 32-byte big-endian numbers.
//  - CExtKey / CExtPubKey encoded (74 bytes): depth (1), fingerprint (4),
//    child number (4, big-endian), chain code (32), then 0x00 and the 32-byte
//    secret, or the 33-byte compressed public key.
//
// Locks: none. Keys are plain values owned by their holder; a key store
// serialises access to the keys it holds (keystore.h).
//
// Callers must not: ask an invalid key for GetPubKey, GetPrivKey or Derive
// (assertion: test IsValid first on keys taken from outside); use a key whose
// MakeNewKey returned false (it is invalid: the random source failed).
#ifndef KOVRELD_KEY_H
#define KOVRELD_KEY_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "allocators.h"
#include "hash.h"
#include "serialize.h"
#include "uint256.h"

/** A reference to a CKey: the Hash160 of its encoded public key. */
class CKeyID : public uint160
{
public:
    CKeyID() : uint160(0) {}
    CKeyID(const uint160& in) : uint160(in) {}
};

/** A reference to a redeem script: the Hash160 of its bytes. */
class CScriptID : public uint160
{
public:
    CScriptID() : uint160(0) {}
    CScriptID(const uint160& in) : uint160(in) {}
};

/** An encoded public key: 33 bytes (compressed) or 65 (uncompressed/hybrid). */
class CPubKey
{
private:
    unsigned char vch[65];

    // Length announced by a header byte; 0 means invalid.
    static unsigned int GetLen(unsigned char chHeader)
    {
        if (chHeader == 2 || chHeader == 3)
            return 33;
        if (chHeader == 4 || chHeader == 6 || chHeader == 7)
            return 65;
        return 0;
    }

    void Invalidate() { vch[0] = 0xFF; }

public:
    CPubKey() { Invalidate(); }

    // Copies [pbegin, pend) when it is non-empty and as long as its first
    // byte announces; otherwise the key becomes invalid.
    template <typename T>
    void Set(const T pbegin, const T pend)
    {
        int len = pend == pbegin ? 0 : GetLen(pbegin[0]);
        if (len && len == (pend - pbegin))
            memcpy(vch, (const unsigned char*)&pbegin[0], len);
        else
            Invalidate();
    }

    template <typename T>
    CPubKey(const T pbegin, const T pend)
    {
        Set(pbegin, pend);
    }

    CPubKey(const std::vector<unsigned char>& vchIn) { Set(vchIn.begin(), vchIn.end()); }

    unsigned int size() const { return GetLen(vch[0]); }
    const unsigned char* begin() const { return vch; }
    const unsigned char* end() const { return vch + size(); }
    const unsigned char& operator[](unsigned int pos) const { return vch[pos]; }

    friend bool operator==(const CPubKey& a, const CPubKey& b)
    {
        return a.vch[0] == b.vch[0] && memcmp(a.vch, b.vch, a.size()) == 0;
    }
    friend bool operator!=(const CPubKey& a, const CPubKey& b) { return !(a == b); }
    friend bool operator<(const CPubKey& a, const CPubKey& b)
    {
        return a.vch[0] < b.vch[0] || (a.vch[0] == b.vch[0] && memcmp(a.vch, b.vch, a.size()) < 0);
    }

    unsigned int GetSerializeSize(int /*nType*/ = 0, int /*nVersion*/ = 0) const
    {
        unsigned int len = size();
        return len + GetSizeOfCompactSize(len);
    }

    template <typename Stream>
    void Serialize(Stream& s, int /*nType*/ = 0, int /*nVersion*/ = 0) const
    {
        unsigned int len = size();
        WriteCompactSize(s, len);
        s.write((const char*)vch, len);
    }

    // A count above 65 is consumed byte by byte (a corrupt count never sizes
    // an allocation) and leaves the key invalid; so does a count that differs
    // from the length the header byte read announces.
    template <typename Stream>
    void Unserialize(Stream& s, int /*nType*/ = 0, int /*nVersion*/ = 0)
    {
        uint64_t len = ReadCompactSize(s);
        if (len <= 65) {
            s.read((char*)vch, len);
            if (len != size())
                Invalidate();
        } else {
            char dummy;
            while (len--)
                s.read(&dummy, 1);
            Invalidate();
        }
    }

    /** Hash160 of the encoded bytes (of nothing for an invalid key). */
    CKeyID GetID() const { return CKeyID(Hash160(vch, vch + size())); }

    /** Double SHA-256 of the encoded bytes. */
    uint256 GetHash() const { return Hash(vch, vch + size()); }

    /** Whether the header announces a length (33 or 65). */
    bool IsValid() const { return size() > 0; }

    /** Valid header and the bytes decode to a point on the curve. */
    bool IsFullyValid() const;

    bool IsCompressed() const { return size() == 33; }

    /**
     * Verifies a strict-DER signature of hash. Either half of s is accepted.
     * False for an invalid key, bytes off the curve, a signature that is not
     * strict DER, or one that does not verify.
     */
    bool Verify(const uint256& hash, const std::vector<unsigned char>& vchSig) const;

    /**
     * Makes this key the one recovered from a 65-byte compact signature of
     * hash. Accepted headers: 27, 28, 29 (uncompressed result) and 31, 32, 33
     * (compressed). On false this key is unchanged.
     */
    bool RecoverCompact(const uint256& hash, const std::vector<unsigned char>& vchSig);

    /**
     * Recovers a key from a compact signature under the rules of
     * RecoverCompact, encodes it in this key's own form (whatever the header
     * says) and compares it with this key.
     */
    bool VerifyCompact(const uint256& hash, const std::vector<unsigned char>& vchSig) const;

    /** Rewrites the key in the 65-byte uncompressed form (header 4). */
    bool Decompress();

    /**
     * Non-hardened child of a compressed key: P + IL * G. Requires a valid
     * 33-byte key and nChild < 2^31 (assertions).
     */
    bool Derive(CPubKey& pubkeyChild, unsigned char ccChild[32], unsigned int nChild, const unsigned char cc[32]) const;
};

/** A DER ECPrivateKey (secret, curve, public key); pinned and wiped. */
typedef std::vector<unsigned char, secure_allocator<unsigned char>> CPrivKey;

/** A secp256k1 secret key with its public-key form (compressed or not). */
class CKey
{
private:
    // The key holds a secret in range.
    bool fValid;
    // Its public key is written in the 33-byte compressed form.
    bool fCompressed;
    // The secret, a 32-byte big-endian number.
    unsigned char vch[32];

public:
    CKey() : fValid(false), fCompressed(false)
    {
        memset(vch, 0, sizeof(vch));
        LockObject(vch);
    }

    CKey(const CKey& secret) : fValid(secret.fValid), fCompressed(secret.fCompressed)
    {
        LockObject(vch);
        memcpy(vch, secret.vch, sizeof(vch));
    }

    CKey& operator=(const CKey& secret)
    {
        if (this != &secret) {
            fValid = secret.fValid;
            fCompressed = secret.fCompressed;
            memcpy(vch, secret.vch, sizeof(vch));
        }
        return *this;
    }

    ~CKey() { UnlockObject(vch); }

    /** Whether the 32 big-endian bytes are a secret in [1, n - 1]. */
    static bool Check(const unsigned char* vch);

    /** Takes a 32-byte secret; any other length or a failed Check invalidates. */
    template <typename T>
    void Set(const T pbegin, const T pend, bool fCompressedIn)
    {
        if (pend - pbegin != 32) {
            fValid = false;
            return;
        }
        if (Check((const unsigned char*)&pbegin[0])) {
            memcpy(vch, (const unsigned char*)&pbegin[0], 32);
            fValid = true;
            fCompressed = fCompressedIn;
        } else {
            fValid = false;
        }
    }

    unsigned int size() const { return fValid ? 32 : 0; }
    const unsigned char* begin() const { return vch; }
    const unsigned char* end() const { return vch + size(); }

    bool IsValid() const { return fValid; }
    bool IsCompressed() const { return fCompressed; }

    /**
     * Draws a new secret from the key random source, repeating until it is in
     * range. False, and the key left invalid, when the source reports a
     * failure: a failed draw never yields a key.
     */
    bool MakeNewKey(bool fCompressedIn);

    /**
     * Takes a DER ECPrivateKey as OpenSSL reads it (named or explicit curve
     * parameters, or none) and requires OpenSSL's key check. The key must be
     * on secp256k1. On false the key is unchanged.
     */
    bool SetPrivKey(const CPrivKey& privkey, bool fCompressedIn);

    /** The DER ECPrivateKey OpenSSL writes for this key (point in its form). */
    CPrivKey GetPrivKey() const;

    /** The public key, 33 bytes when compressed, else 65. */
    CPubKey GetPubKey() const;

    /**
     * Strict-DER ECDSA signature of hash with s in the lower half. Fresh
     * random data is mixed into the nonce, so two signatures of one hash
     * differ. False for an invalid key or a failed random draw.
     */
    bool Sign(const uint256& hash, std::vector<unsigned char>& vchSig) const;

    /** 65-byte compact signature of hash (see Formats above). */
    bool SignCompact(const uint256& hash, std::vector<unsigned char>& vchSig) const;

    /**
     * Decodes a signature as leniently as the OpenSSL 1.x decoder did (BER
     * lengths, padded, negative or empty numbers read as unsigned, bytes after
     * the sequence ignored) and replaces it by the canonical DER encoding of
     * the same r and s. False, vchSig unchanged, when it is empty or does not
     * decode.
     */
    static bool ReserealizeSignature(std::vector<unsigned char>& vchSig);

    /**
     * Whether the len-byte big-endian value is in [1, n - 1], or with half in
     * [1, (n - 1) / 2]. Leading zero bytes do not count.
     */
    static bool CheckSignatureElement(const unsigned char* vch, int len, bool half);

    /**
     * Child key for nChild (hardened from 2^31): (secret + IL) mod n, always
     * compressed. Requires a valid compressed key (assertions).
     */
    bool Derive(CKey& keyChild, unsigned char ccChild[32], unsigned int nChild, const unsigned char cc[32]) const;

    /**
     * Loads a stored key: parses the DER key, runs OpenSSL's key check unless
     * fSkipCheck, takes the secret with the compressed flag of vchPubKey and
     * becomes valid. Then true with fSkipCheck, otherwise whether the derived
     * public key equals vchPubKey. A failed parse or check returns false with
     * the key unchanged.
     */
    bool Load(const CPrivKey& privkey, const CPubKey& vchPubKey, bool fSkipCheck);
};

/** Hierarchical public key. */
struct CExtPubKey {
    unsigned char nDepth;
    unsigned char vchFingerprint[4];
    unsigned int nChild;
    unsigned char vchChainCode[32];
    CPubKey pubkey;

    void Encode(unsigned char code[74]) const;
    void Decode(const unsigned char code[74]);
    bool Derive(CExtPubKey& out, unsigned int nChild) const;
};

/** Hierarchical secret key. */
struct CExtKey {
    unsigned char nDepth;
    unsigned char vchFingerprint[4];
    unsigned int nChild;
    unsigned char vchChainCode[32];
    CKey key;

    void Encode(unsigned char code[74]) const;
    void Decode(const unsigned char code[74]);
    bool Derive(CExtKey& out, unsigned int nChild) const;
    CExtPubKey Neuter() const;
    void SetMaster(const unsigned char* seed, unsigned int nSeedLen);
};

/**
 * Start-up self-test: OpenSSL can make a secp256k1 key object and the curve
 * context exists. Start-up refuses to run when it fails.
 */
bool ECC_InitSanityCheck();

/**
 * The source of the bytes of new secrets and of the random data mixed into
 * signing nonces: OpenSSL's RAND_bytes unless replaced. Like RAND_bytes it
 * returns 1 when it filled the buffer. Replacing it is for tests; the
 * function returns the previous source, and a null argument restores
 * RAND_bytes.
 */
typedef int (*KeyRandBytesFunc)(unsigned char* buf, int num);
KeyRandBytesFunc SetKeyRandBytesFunc(KeyRandBytesFunc func);

/**
 * Fills buf with num bytes from the key random source; false when the source
 * reported a failure (buf then holds nothing usable). For every new secret
 * (keys here, the wallet's master keys and salts): a failed draw must fail
 * the operation that wanted the secret.
 */
bool KeyRandBytes(unsigned char* buf, int num);

#endif // KOVRELD_KEY_H
