// crypter.h - wallet encryption: the passphrase cipher, the master-key
// record, the encryption of one secret and the encrypting key store.
//
// Owns:
//  - CKeyingMaterial and SecureString, the containers of every secret the
//    wallet handles (master keys, decrypted private keys, passphrases);
//  - CCrypter, AES-256-CBC under one key, set directly or derived from a
//    passphrase (EVP_BytesToKey over SHA-512, a salt and a round count);
//  - CMasterKey, one master key encrypted under a passphrase (the value of
//    the wallet file's "mkey" record), and the calibration of its round count;
//  - EncryptSecret / DecryptSecret, one private key under the master key;
//  - CCryptoKeyStore, the key store that keeps its keys encrypted once the
//    wallet is, and holds the master key only while unlocked.
//
// Model. A random 256-bit master key encrypts every private key; the master
// key itself is stored only encrypted, under a key derived from the
// passphrase. While the store is locked the master key is not in memory: the
// store still answers which keys it has and their public keys, but yields no
// private key and accepts no new one.
//
// Formats (stored in the wallet file; every byte is fixed):
//  - CMasterKey, serialized in field order:
//        vchCryptedKey                 compact size + bytes (48 for a 32-byte key)
//        vchSalt                       compact size + bytes (8)
//        nDerivationMethod             uint32 LE (0: EVP_BytesToKey, SHA-512)
//        nDeriveIterations             uint32 LE (rounds of the derivation)
//        vchOtherDerivationParameters  compact size + bytes (empty, kept as read)
//  - An encrypted private key ("ckey" value): the 32 secret bytes under
//    AES-256-CBC with PKCS#7 padding, 48 bytes; key = the master key, IV =
//    the first 16 bytes of Hash (double SHA-256) of the public key's bytes
//    (33 compressed, 65 uncompressed).
//  - The passphrase key: EVP_BytesToKey(AES-256-CBC, SHA-512, salt,
//    passphrase, rounds), that is D = SHA-512 applied `rounds` times to
//    passphrase || salt; key = D[0..32), IV = D[32..48).
//
// Locks: cs_KeyStore (recursive, from CKeyStore) guards mapKeys, mapPubKeys,
// mapScripts, mapCryptedKeys, mapUnprovenKeys and vMasterKey; fUseCrypto is written under it and may be
// read without it (it only ever goes from false to true). Lock order:
// cs_main, cs_wallet, cs_KeyStore, cs_db. The store calls the virtual
// AddCryptedKey while it holds cs_KeyStore (from AddKeyPubKey and
// EncryptKeys), and a wallet's override takes cs_wallet to write its record;
// so whoever may add keys to an encrypted store that is a wallet holds
// cs_wallet before calling. NotifyStatusChanged is raised with cs_KeyStore
// released.
//
// Invariants:
//  - while fUseCrypto is false every key is in mapKeys and mapCryptedKeys is
//    empty; once it is true mapKeys is empty (only the inside of EncryptKeys
//    sees both) and it stays true for the store's life;
//  - an unproven key (one a salvage brought back that no record names) is
//    in mapUnprovenKeys, not in mapCryptedKeys, and no lookup answers it,
//    until the first unlock proves it (it opens) or sets it aside; the
//    first unlock is judged by the keys of mapCryptedKeys, so no number of
//    unproven keys can refuse the right master key;
//  - vMasterKey is empty (locked) or holds exactly WALLET_CRYPTO_KEY_SIZE
//    bytes (unlocked); a master key that is dropped is wiped first;
//  - a secret (master key, decrypted key, derived key, passphrase) lives only
//    in page-locked memory that is wiped before it is released.
//
// Callers must not: copy a CCrypter (its key pages are locked per object);
// let a SecureString shrink_to_fit or swap with a plain basic_string (either
// could move its characters into the object itself, outside locked memory).
#ifndef KOVRELD_CRYPTER_H
#define KOVRELD_CRYPTER_H

#include "allocators.h"
#include "key.h"
#include "keystore.h"
#include "serialize.h"
#include "sync.h"
#include "uint256.h"

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/** Bytes of an AES-256 key, of the master key, and of the IV buffer of SetKey. */
const unsigned int WALLET_CRYPTO_KEY_SIZE = 32;
/** Bytes of a passphrase salt. */
const unsigned int WALLET_CRYPTO_SALT_SIZE = 8;
/** The fewest derivation rounds a calibration yields, and a new key's count. */
const unsigned int WALLET_CRYPTO_MIN_DERIVE_ITERATIONS = 25000;
/** What one passphrase derivation should cost, in milliseconds. */
const int64_t WALLET_CRYPTO_DERIVE_TARGET_MILLIS = 100;

/** Secret bytes: page-locked while allocated, wiped before release. */
typedef std::vector<unsigned char, secure_allocator<unsigned char>> CKeyingMaterial;

typedef std::basic_string<char, std::char_traits<char>, secure_allocator<char>> SecureStringBase;

/**
 * A passphrase: a string whose characters only ever live in a page-locked
 * heap block that is wiped before release.
 *
 * A basic_string keeps short contents inside the object itself (the
 * short-string buffer), where the allocator can neither lock nor wipe them,
 * and most passphrases are short. Every constructor therefore moves the
 * storage to the heap before the first character is written, and assignment
 * keeps it there (the library only grows a heap block). Moving is copying,
 * for the same reason.
 */
class SecureString : public SecureStringBase
{
public:
    SecureString() { ForceHeap(); }
    SecureString(const char* psz) : SecureString() { assign(psz); }
    SecureString(const char* p, size_type n) : SecureString() { assign(p, n); }
    SecureString(size_type n, char c) : SecureString() { assign(n, c); }
    template <typename InputIt, typename = std::enable_if_t<!std::is_integral<InputIt>::value>>
    SecureString(InputIt first, InputIt last) : SecureString()
    {
        assign(first, last);
    }
    SecureString(const SecureStringBase& other) : SecureString() { assign(other); }
    SecureString(const SecureString& other) : SecureString() { assign(other); }

    SecureString& operator=(const SecureString& other)
    {
        assign(other);
        return *this;
    }
    SecureString& operator=(const SecureStringBase& other)
    {
        assign(other);
        return *this;
    }
    SecureString& operator=(const char* psz)
    {
        assign(psz);
        return *this;
    }

private:
    void ForceHeap() { reserve(SecureStringBase().capacity() + 1); }
};

/**
 * AES-256-CBC under one key. The key and IV live inside the object, whose
 * pages are locked for its life; CleanKey and the destructor wipe them. Only
 * the first 16 bytes of chIV are the cipher's IV.
 */
class CCrypter
{
private:
    unsigned char chKey[WALLET_CRYPTO_KEY_SIZE];
    unsigned char chIV[WALLET_CRYPTO_KEY_SIZE];
    bool fKeySet;

public:
    CCrypter();
    ~CCrypter();
    CCrypter(const CCrypter&) = delete;
    CCrypter& operator=(const CCrypter&) = delete;

    /**
     * Derives the key and IV from a passphrase. False, with the key left as
     * it was, for 0 rounds or a salt that is not WALLET_CRYPTO_SALT_SIZE
     * bytes; false, with the key wiped and unset, for a method other than 0
     * or a failed derivation.
     */
    bool SetKeyFromPassphrase(const SecureString& strKeyData, const std::vector<unsigned char>& chSalt,
                              unsigned int nRounds, unsigned int nDerivationMethod);

    /** Takes a key and an IV buffer of WALLET_CRYPTO_KEY_SIZE bytes each; else false. */
    bool SetKey(const CKeyingMaterial& chNewKey, const std::vector<unsigned char>& chNewIV);

    /** PKCS#7-padded CBC encryption (32 bytes give 48); false with no key set. */
    bool Encrypt(const CKeyingMaterial& vchPlaintext, std::vector<unsigned char>& vchCiphertext) const;

    /**
     * The matching decryption; false with no key set or when the padding
     * check fails (then vchPlaintext is wiped and emptied).
     */
    bool Decrypt(const std::vector<unsigned char>& vchCiphertext, CKeyingMaterial& vchPlaintext) const;

    /** Wipes key and IV and marks the key unset. */
    void CleanKey();
};

/**
 * One master key, encrypted under a passphrase key (see Formats above).
 * The default has method 0, WALLET_CRYPTO_MIN_DERIVE_ITERATIONS rounds and
 * empty byte vectors.
 */
class CMasterKey
{
public:
    std::vector<unsigned char> vchCryptedKey;
    std::vector<unsigned char> vchSalt;
    // 0 = EVP_BytesToKey over SHA-512; no other method exists.
    unsigned int nDerivationMethod;
    unsigned int nDeriveIterations;
    // Room for the parameters of another method; carried unchanged.
    std::vector<unsigned char> vchOtherDerivationParameters;

    CMasterKey() : nDerivationMethod(0), nDeriveIterations(WALLET_CRYPTO_MIN_DERIVE_ITERATIONS) {}

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(vchCryptedKey);
        READWRITE(vchSalt);
        READWRITE(nDerivationMethod);
        READWRITE(nDeriveIterations);
        READWRITE(vchOtherDerivationParameters);
    }
};

/** The wallet's master keys by id ("mkey" record key). */
typedef std::map<unsigned int, CMasterKey> MasterKeyMap;

/**
 * Makes a new master key: WALLET_CRYPTO_KEY_SIZE bytes from the key random
 * source (key.h). False, and vMasterKey empty, when the source fails: a key
 * that is not wholly random must never encrypt a wallet.
 */
bool MakeNewMasterKey(CKeyingMaterial& vMasterKey);

/** Fills vchSalt with WALLET_CRYPTO_SALT_SIZE new random bytes; false, and
 *  vchSalt empty, when the source fails. */
bool MakeNewSalt(std::vector<unsigned char>& vchSalt);

/**
 * Measures one passphrase derivation of nRounds rounds and returns what it
 * took in milliseconds. The calibration's seam: the real one times
 * CCrypter::SetKeyFromPassphrase, tests give fixed durations.
 */
typedef std::function<int64_t(unsigned int nRounds)> DeriveTimer;

/**
 * A round count that makes one derivation cost about
 * WALLET_CRYPTO_DERIVE_TARGET_MILLIS: times nRounds (T1), estimates
 * K1 = nRounds * 100 / T1, times K1 (T2) and returns
 * (K1 + K1 * 100 / T2) / 2, in double arithmetic, truncated and clamped to
 * [WALLET_CRYPTO_MIN_DERIVE_ITERATIONS, 2^32 - 1]. A duration of 0 ms (or
 * less, the clock having stepped) gives WALLET_CRYPTO_MIN_DERIVE_ITERATIONS.
 */
unsigned int CalibrateDeriveIterations(unsigned int nRounds, const DeriveTimer& timeDerivation);

/**
 * The calibration over real derivations of strPassphrase with the salt and
 * method of kMasterKey, starting from its current count (the default's
 * 25,000 for a new master key; the stored count for a passphrase change).
 */
unsigned int CalibrateDeriveIterations(const SecureString& strPassphrase, const CMasterKey& kMasterKey);

/** Encrypts a secret under the master key with the first 16 bytes of nIV as IV. */
bool EncryptSecret(const CKeyingMaterial& vMasterKey, const CKeyingMaterial& vchPlaintext, const uint256& nIV,
                   std::vector<unsigned char>& vchCiphertext);
/** Decrypts a secret; false for a master key that is not 32 bytes (a locked
 *  store's empty one) or a failed padding check. */
bool DecryptSecret(const CKeyingMaterial& vMasterKey, const std::vector<unsigned char>& vchCiphertext,
                   const uint256& nIV, CKeyingMaterial& vchPlaintext);

/** Encrypted keys by identifier: the public key and its encrypted secret. */
typedef std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>> CryptedKeyMap;

/** What an unlock attempt found (CCryptoKeyStore::Unlock). */
struct CUnlockReport {
    // The candidate decrypted a key to its public key's secret, but fewer
    // than half of the keys the wallet knows to be its own: it is no
    // master key of these keys (or they were damaged).
    bool fOpensTooFew = false;
    // The first check's outcome: keys that did not open and left the
    // store; unproven keys that opened and are the store's from now on.
    std::vector<CPubKey> vSetAside;
    std::vector<CPubKey> vProven;
};

/**
 * A key store that encrypts its keys once it is encrypted (plain ->
 * encrypted and unlocked <-> encrypted and locked; never plain again).
 *
 * EncryptKeys and Unlock are protected: they are the wallet's, which takes
 * cs_wallet before calling them (see Locks above).
 */
class CCryptoKeyStore : public CBasicKeyStore
{
private:
    // White-box access for the unit tests (they check that Lock wipes).
    friend struct CryptoKeyStoreInspector;

    CryptedKeyMap mapCryptedKeys GUARDED_BY(cs_KeyStore);

    // The master key while unlocked; empty while locked.
    CKeyingMaterial vMasterKey GUARDED_BY(cs_KeyStore);

    // The store is encrypted. Atomic so that IsCrypted may read it unlocked.
    std::atomic<bool> fUseCrypto;

    // Whether the first unlock checked every encrypted key (see Unlock).
    bool fKeysChecked GUARDED_BY(cs_KeyStore) = false;

    // Encrypted keys that a salvage brought back without any record naming
    // them, as the file marks them: another wallet's bytes, for all the
    // wallet knows, until the first unlock proves them (they open under
    // the master key) or sets them aside. Not the store's until then: no
    // lookup (HaveKey, GetKeys, GetPubKey, GetKey) answers them, so nothing
    // they are paid counts as the wallet's. Empty once fKeysChecked.
    CryptedKeyMap mapUnprovenKeys GUARDED_BY(cs_KeyStore);

    // Whether the encrypted secret decrypts under vMasterKeyIn to a valid
    // secret of its public key.
    static bool OpensUnder(const CKeyingMaterial& vMasterKeyIn,
                           const std::pair<CPubKey, std::vector<unsigned char> >& crypted);

    // The first unlock's check of every encrypted key under vMasterKeyIn
    // (see Unlock): false when the candidate is refused, else sets aside
    // the keys that do not open and proves the unproven ones that do.
    bool CheckKeysUnder(const CKeyingMaterial& vMasterKeyIn, CUnlockReport* pReport)
        EXCLUSIVE_LOCKS_REQUIRED(cs_KeyStore);

protected:
    /**
     * Makes the store encrypted if it may be: true when it already is or
     * holds no plain key (and then is), false when it holds plain keys.
     */
    bool SetCrypted();

    /**
     * Encrypts every plain key under vMasterKeyIn through the virtual
     * AddCryptedKey, then drops the plain keys. False when the store is
     * already encrypted, holds encrypted keys, the master key is not 32
     * bytes, or a key cannot be encrypted or added; after a failure the store
     * is plain again with all its keys, as before the call (a wallet's
     * records written so far belong to the transaction it then aborts). Does
     * not unlock the store.
     */
    bool EncryptKeys(const CKeyingMaterial& vMasterKeyIn);

    /**
     * Takes vMasterKeyIn as the master key when it is 32 bytes and decrypts
     * an encrypted key to a valid secret whose public key is the stored
     * one; with no encrypted key any 32-byte candidate is accepted. The
     * first unlock checks every encrypted key. The candidate is judged by
     * the store's own keys (those not unproven): it must open at least half
     * of them; when there are none, at least one unproven key. Then every
     * key that does not open (another wallet's, brought back by a salvage)
     * is set aside, logged, and no longer counts as the store's (its record
     * stays in the file), and every unproven key that opens becomes the
     * store's. pReport, when given, tells what the check found. Unproven
     * keys never make the right master key fail, however many. Makes an
     * empty plain store encrypted; false on a plain store with keys. Raises
     * NotifyStatusChanged on success.
     */
    bool Unlock(const CKeyingMaterial& vMasterKeyIn, CUnlockReport* pReport = nullptr);

public:
    CCryptoKeyStore() : fUseCrypto(false) {}

    bool IsCrypted() const { return fUseCrypto; }
    /** The number of unproven encrypted keys (see mapUnprovenKeys). */
    unsigned int UnprovenKeyCount() const;
    /**
     * Before the first unlock: takes the encrypted key out of the store's
     * keys into the unproven ones (see mapUnprovenKeys). False, changing
     * nothing, when the store has no such encrypted key or its keys were
     * checked already (a key an unlock opened is proven).
     */
    bool MarkUnproven(const CKeyID& keyid);
    /** Encrypted and without its master key. */
    bool IsLocked() const;

    /**
     * Wipes and drops the master key and raises NotifyStatusChanged. Makes
     * an empty plain store encrypted; false, changing nothing, on a plain
     * store with keys.
     */
    bool Lock();

    /**
     * Files an encrypted key (replacing one with the same identifier); the
     * store becomes encrypted. False on a plain store that holds keys. A
     * wallet overrides it to also write the "ckey" record.
     */
    virtual bool AddCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret);

    /** Plain: files the key. Encrypted: false while locked, else encrypts
     *  it under the master key and hands it to AddCryptedKey. */
    bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) override;
    bool HaveKey(const CKeyID& address) const override;
    /** Encrypted: false while locked or when the stored secret does not
     *  decrypt to a valid 32-byte key; the key gets the stored public key's
     *  compressed flag. */
    bool GetKey(const CKeyID& address, CKey& keyOut) const override;
    /** The stored public key, a lookup in either state (plain: the one the
     *  key was filed with; encrypted: the one beside its secret, also while
     *  locked). */
    bool GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const override;
    void GetKeys(std::set<CKeyID>& setAddress) const override;

    /** Raised after a successful Lock, Unlock and wallet encryption. */
    boost::signals2::signal<void(CCryptoKeyStore* wallet)> NotifyStatusChanged;
};

#endif // KOVRELD_CRYPTER_H
