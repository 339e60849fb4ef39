// crypter.cpp - wallet encryption (see crypter.h for the contract).
#include "crypter.h"

#include "hash.h"
#include "util.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace {

const int AES_BLOCK_BYTES = 16;

// AES-256-CBC, fetched once per process and never freed (like the digests
// of hash.h): an implicit fetch on every use costs about as much as the
// cipher work on a 32-byte secret, and doubles the cost of a derivation.
const EVP_CIPHER* Aes256Cbc()
{
    static EVP_CIPHER* const cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        if (c == nullptr)
            throw std::runtime_error("cipher algorithm unavailable: AES-256-CBC");
        return c;
    }();
    return cipher;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); } // wipes the key schedule
};

/**
 * One AES-256-CBC pass with PKCS#7 padding over nIn bytes into out, which
 * has room for nIn + one block. Returns the bytes written, or -1 when a step
 * fails (for decryption: a bad final block or padding).
 */
int RunCipherSteps(bool fEncrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* in,
                   size_t nIn, unsigned char* out)
{
    if (nIn > static_cast<size_t>(INT_MAX - AES_BLOCK_BYTES))
        return -1;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return -1;
    int nLen = 0, nFinal = 0;
    if (EVP_CipherInit_ex2(ctx.get(), Aes256Cbc(), key, iv, fEncrypt ? 1 : 0, nullptr) != 1)
        return -1;
    if (EVP_CipherUpdate(ctx.get(), out, &nLen, in, static_cast<int>(nIn)) != 1)
        return -1;
    if (EVP_CipherFinal_ex(ctx.get(), out + nLen, &nFinal) != 1)
        return -1;
    return nLen + nFinal;
}

/**
 * RunCipherSteps, adding nothing to this thread's OpenSSL error queue: a
 * failed step (every wrong passphrase fails the padding check) puts its
 * reason there, which nobody here reads (the result says it), and which
 * would stay for the next reader of the queue on this thread to take for
 * its own, holding memory until then. What the queue held before stays.
 */
int RunCipher(bool fEncrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* in, size_t nIn,
              unsigned char* out)
{
    ERR_set_mark();
    const int nResult = RunCipherSteps(fEncrypt, key, iv, in, nIn, out);
    if (nResult < 0)
        ERR_pop_to_mark();
    else
        ERR_clear_last_mark();
    return nResult;
}

/** Overwrites a container's bytes with zeros and empties it. */
template <typename Container>
void WipeAndClear(Container& v)
{
    if (!v.empty())
        OPENSSL_cleanse(v.data(), v.size() * sizeof(v[0]));
    v.clear();
}

/** Fills v with n bytes of the key random source; wiped and empty on failure. */
template <typename Container>
bool FillRandom(Container& v, size_t n)
{
    v.assign(n, 0);
    if (!KeyRandBytes(v.data(), static_cast<int>(n))) {
        WipeAndClear(v);
        return false;
    }
    return true;
}

/** Encrypts a valid key's 32 secret bytes under the master key, IV from pubkey. */
bool EncryptKey(const CKeyingMaterial& vMasterKey, const CKey& key, const CPubKey& pubkey,
                std::vector<unsigned char>& vchCryptedSecret)
{
    if (!key.IsValid())
        return false;
    CKeyingMaterial vchSecret(key.begin(), key.end());
    return EncryptSecret(vMasterKey, vchSecret, pubkey.GetHash(), vchCryptedSecret);
}

/**
 * Decrypts one stored secret into key, with the compressed flag of its public
 * key; false unless it is a valid 32-byte secret (key then untouched).
 */
bool DecryptKey(const CKeyingMaterial& vMasterKey, const std::vector<unsigned char>& vchCryptedSecret,
                const CPubKey& vchPubKey, CKey& key)
{
    CKeyingMaterial vchSecret;
    if (!DecryptSecret(vMasterKey, vchCryptedSecret, vchPubKey.GetHash(), vchSecret))
        return false;
    if (vchSecret.size() != 32)
        return false;
    CKey candidate;
    candidate.Set(vchSecret.begin(), vchSecret.end(), vchPubKey.IsCompressed());
    if (!candidate.IsValid())
        return false;
    key = candidate;
    return true;
}

/** A round count from a double: truncated, and clamped to the allowed range. */
unsigned int DeriveIterationsFromDouble(double dRounds)
{
    if (!(dRounds >= WALLET_CRYPTO_MIN_DERIVE_ITERATIONS)) // also NaN
        return WALLET_CRYPTO_MIN_DERIVE_ITERATIONS;
    if (dRounds >= static_cast<double>(UINT32_MAX))
        return UINT32_MAX;
    return static_cast<unsigned int>(dRounds);
}

} // namespace

// ---------------------------------------------------------------------------
// CCrypter

CCrypter::CCrypter() : fKeySet(false)
{
    // Locked before anything is written into them; zeroed so that an unset
    // key never holds stale stack bytes.
    LockObject(chKey);
    LockObject(chIV);
    OPENSSL_cleanse(chKey, sizeof(chKey));
    OPENSSL_cleanse(chIV, sizeof(chIV));
}

CCrypter::~CCrypter()
{
    CleanKey();
    UnlockObject(chKey);
    UnlockObject(chIV);
}

void CCrypter::CleanKey()
{
    OPENSSL_cleanse(chKey, sizeof(chKey));
    OPENSSL_cleanse(chIV, sizeof(chIV));
    fKeySet = false;
}

bool CCrypter::SetKeyFromPassphrase(const SecureString& strKeyData, const std::vector<unsigned char>& chSalt,
                                    unsigned int nRounds, unsigned int nDerivationMethod)
{
    if (nRounds < 1 || chSalt.size() != WALLET_CRYPTO_SALT_SIZE)
        return false;

    int nKeyLen = 0;
    if (nDerivationMethod == 0) {
        // The count is an int in OpenSSL's signature but is used as unsigned,
        // so the cast keeps counts above INT_MAX.
        nKeyLen = EVP_BytesToKey(Aes256Cbc(), GetDigestAlgorithm(DigestAlgo::SHA512), chSalt.data(),
                                 reinterpret_cast<const unsigned char*>(strKeyData.data()),
                                 static_cast<int>(strKeyData.size()), static_cast<int>(nRounds), chKey, chIV);
    }
    if (nKeyLen != static_cast<int>(WALLET_CRYPTO_KEY_SIZE)) {
        // A key that was set before is gone too: never leave a zeroed key
        // marked usable.
        CleanKey();
        return false;
    }
    fKeySet = true;
    return true;
}

bool CCrypter::SetKey(const CKeyingMaterial& chNewKey, const std::vector<unsigned char>& chNewIV)
{
    if (chNewKey.size() != WALLET_CRYPTO_KEY_SIZE || chNewIV.size() != WALLET_CRYPTO_KEY_SIZE)
        return false;
    memcpy(chKey, chNewKey.data(), sizeof(chKey));
    memcpy(chIV, chNewIV.data(), sizeof(chIV));
    fKeySet = true;
    return true;
}

bool CCrypter::Encrypt(const CKeyingMaterial& vchPlaintext, std::vector<unsigned char>& vchCiphertext) const
{
    if (!fKeySet)
        return false;
    vchCiphertext.assign(vchPlaintext.size() + AES_BLOCK_BYTES, 0);
    int nLen = RunCipher(true, chKey, chIV, vchPlaintext.data(), vchPlaintext.size(), vchCiphertext.data());
    if (nLen < 0) {
        vchCiphertext.clear();
        return false;
    }
    vchCiphertext.resize(nLen);
    return true;
}

bool CCrypter::Decrypt(const std::vector<unsigned char>& vchCiphertext, CKeyingMaterial& vchPlaintext) const
{
    if (!fKeySet)
        return false;
    WipeAndClear(vchPlaintext);
    // One block more than the plaintext can be: OpenSSL may assume that room.
    vchPlaintext.assign(vchCiphertext.size() + AES_BLOCK_BYTES, 0);
    int nLen = RunCipher(false, chKey, chIV, vchCiphertext.data(), vchCiphertext.size(), vchPlaintext.data());
    if (nLen < 0) {
        WipeAndClear(vchPlaintext);
        return false;
    }
    // The bytes past nLen stay in the same locked block and are wiped with it.
    vchPlaintext.resize(nLen);
    return true;
}

// ---------------------------------------------------------------------------
// Master keys and one secret

bool MakeNewMasterKey(CKeyingMaterial& vMasterKey)
{
    WipeAndClear(vMasterKey);
    return FillRandom(vMasterKey, WALLET_CRYPTO_KEY_SIZE);
}

bool MakeNewSalt(std::vector<unsigned char>& vchSalt)
{
    return FillRandom(vchSalt, WALLET_CRYPTO_SALT_SIZE);
}

unsigned int CalibrateDeriveIterations(unsigned int nRounds, const DeriveTimer& timeDerivation)
{
    const double dTarget = static_cast<double>(WALLET_CRYPTO_DERIVE_TARGET_MILLIS);

    // First estimate: nRounds scaled to the target.
    const int64_t nMillis1 = timeDerivation(nRounds);
    if (nMillis1 <= 0)
        return WALLET_CRYPTO_MIN_DERIVE_ITERATIONS;
    const double dFirst = dTarget * nRounds / static_cast<double>(nMillis1);
    // The refinement times the estimate itself, so it must be a usable count
    // (the floor only applies to the result).
    unsigned int nFirst = 1;
    if (dFirst >= static_cast<double>(UINT32_MAX))
        nFirst = UINT32_MAX;
    else if (dFirst >= 1.0)
        nFirst = static_cast<unsigned int>(dFirst);

    // Refinement: the mean of the estimate and the estimate's own scaling.
    const int64_t nMillis2 = timeDerivation(nFirst);
    if (nMillis2 <= 0)
        return WALLET_CRYPTO_MIN_DERIVE_ITERATIONS;
    const double dSecond = dTarget * nFirst / static_cast<double>(nMillis2);
    return DeriveIterationsFromDouble((nFirst + dSecond) * 0.5);
}

unsigned int CalibrateDeriveIterations(const SecureString& strPassphrase, const CMasterKey& kMasterKey)
{
    return CalibrateDeriveIterations(kMasterKey.nDeriveIterations, [&](unsigned int nRounds) {
        CCrypter crypter;
        const int64_t nStart = GetTimeMillis();
        crypter.SetKeyFromPassphrase(strPassphrase, kMasterKey.vchSalt, nRounds, kMasterKey.nDerivationMethod);
        return static_cast<int64_t>(GetTimeMillis() - nStart);
    });
}

bool EncryptSecret(const CKeyingMaterial& vMasterKey, const CKeyingMaterial& vchPlaintext, const uint256& nIV,
                   std::vector<unsigned char>& vchCiphertext)
{
    CCrypter cKeyCrypter;
    std::vector<unsigned char> chIV(nIV.begin(), nIV.end());
    if (!cKeyCrypter.SetKey(vMasterKey, chIV))
        return false;
    return cKeyCrypter.Encrypt(vchPlaintext, vchCiphertext);
}

bool DecryptSecret(const CKeyingMaterial& vMasterKey, const std::vector<unsigned char>& vchCiphertext,
                   const uint256& nIV, CKeyingMaterial& vchPlaintext)
{
    CCrypter cKeyCrypter;
    std::vector<unsigned char> chIV(nIV.begin(), nIV.end());
    if (!cKeyCrypter.SetKey(vMasterKey, chIV))
        return false;
    return cKeyCrypter.Decrypt(vchCiphertext, vchPlaintext);
}

// ---------------------------------------------------------------------------
// CCryptoKeyStore

bool CCryptoKeyStore::SetCrypted()
{
    LOCK(cs_KeyStore);
    if (fUseCrypto)
        return true;
    if (!mapKeys.empty())
        return false;
    fUseCrypto = true;
    return true;
}

bool CCryptoKeyStore::IsLocked() const
{
    if (!IsCrypted())
        return false;
    LOCK(cs_KeyStore);
    return vMasterKey.empty();
}

bool CCryptoKeyStore::Lock()
{
    if (!SetCrypted())
        return false;
    {
        LOCK(cs_KeyStore);
        // Wiped now, not when the buffer is freed: a locked wallet holds no
        // master key in memory.
        WipeAndClear(vMasterKey);
    }
    NotifyStatusChanged(this);
    return true;
}

bool CCryptoKeyStore::Unlock(const CKeyingMaterial& vMasterKeyIn, CUnlockReport* pReport)
{
    {
        LOCK(cs_KeyStore);
        // Only a whole master key can unlock: a shorter one would leave the
        // store "unlocked" but unable to encrypt or decrypt anything.
        if (vMasterKeyIn.size() != WALLET_CRYPTO_KEY_SIZE)
            return false;
        if (!SetCrypted())
            return false;
        if (!fKeysChecked) {
            if (!CheckKeysUnder(vMasterKeyIn, pReport))
                return false;
        } else if (!mapCryptedKeys.empty()) {
            // Later unlocks need one key that opens.
            bool fOpened = false;
            for (const auto& entry : mapCryptedKeys) {
                if (OpensUnder(vMasterKeyIn, entry.second)) {
                    fOpened = true;
                    break;
                }
            }
            if (!fOpened)
                return false;
        }
        fKeysChecked = true;
        vMasterKey = vMasterKeyIn;
    }
    NotifyStatusChanged(this);
    return true;
}

bool CCryptoKeyStore::CheckKeysUnder(const CKeyingMaterial& vMasterKeyIn, CUnlockReport* pReport)
{
    AssertLockHeld(cs_KeyStore);
    // The candidate must decrypt keys to valid secrets of their very public
    // keys (a wrong master key opens none). A key that does not open under
    // the master key cannot make the right one fail: a salvage may have
    // brought back encrypted keys of another wallet (bytes the database
    // library left in a page), which no passphrase of this wallet opens,
    // and any number of them. So the candidate is judged by the store's own
    // keys, which live records of the file name or the file's tree still
    // held: it must open at least half of them (another wallet's master
    // key, should a salvage have kept its record, opens only strangers).
    // The unproven keys judge it only when the store has no other. Then
    // every key is checked: those that do not open leave the store, logged;
    // unproven ones that open join it.
    std::vector<CKeyID> vNotOpening, vUnprovenOpening, vUnprovenNotOpening;
    unsigned int nOpened = 0;
    for (const auto& entry : mapCryptedKeys) {
        if (OpensUnder(vMasterKeyIn, entry.second))
            nOpened++;
        else
            vNotOpening.push_back(entry.first);
    }
    for (const auto& entry : mapUnprovenKeys)
        (OpensUnder(vMasterKeyIn, entry.second) ? vUnprovenOpening : vUnprovenNotOpening).push_back(entry.first);

    const bool fJudgedByOwn = !mapCryptedKeys.empty();
    const bool fAccepted = fJudgedByOwn ? nOpened > 0 && 2 * vNotOpening.size() <= mapCryptedKeys.size()
                                        : mapUnprovenKeys.empty() || !vUnprovenOpening.empty();
    if (!fAccepted) {
        if (pReport)
            pReport->fOpensTooFew = fJudgedByOwn ? nOpened > 0 : false;
        return false;
    }

    auto SetAside = [&](CryptedKeyMap& mapFrom, const CKeyID& keyid) {
        const CPubKey pub = mapFrom[keyid].first;
        LogPrintf("CCryptoKeyStore: the encrypted key %s does not open under the wallet's master key; set "
                  "aside (the wallet file keeps its record)\n",
                  HexStr(pub.begin(), pub.end()));
        mapFrom.erase(keyid);
        if (pReport)
            pReport->vSetAside.push_back(pub);
    };
    for (const CKeyID& keyid : vNotOpening)
        SetAside(mapCryptedKeys, keyid);
    for (const CKeyID& keyid : vUnprovenNotOpening)
        SetAside(mapUnprovenKeys, keyid);
    for (const CKeyID& keyid : vUnprovenOpening) {
        if (pReport)
            pReport->vProven.push_back(mapUnprovenKeys[keyid].first);
        mapCryptedKeys[keyid] = mapUnprovenKeys[keyid];
    }
    if (!vUnprovenOpening.empty() || !vUnprovenNotOpening.empty())
        LogPrintf("CCryptoKeyStore: of %u encrypted keys that waited for the first unlock, %u open under the "
                  "wallet's master key and are the wallet's, %u were set aside\n",
                  (unsigned int)mapUnprovenKeys.size(), (unsigned int)vUnprovenOpening.size(),
                  (unsigned int)vUnprovenNotOpening.size());
    mapUnprovenKeys.clear();
    return true;
}

bool CCryptoKeyStore::MarkUnproven(const CKeyID& keyid)
{
    LOCK(cs_KeyStore);
    CryptedKeyMap::iterator it = mapCryptedKeys.find(keyid);
    if (fKeysChecked || it == mapCryptedKeys.end())
        return false;
    mapUnprovenKeys[keyid] = it->second;
    mapCryptedKeys.erase(it);
    return true;
}

unsigned int CCryptoKeyStore::UnprovenKeyCount() const
{
    LOCK(cs_KeyStore);
    return mapUnprovenKeys.size();
}

bool CCryptoKeyStore::OpensUnder(const CKeyingMaterial& vMasterKeyIn,
                                 const std::pair<CPubKey, std::vector<unsigned char> >& crypted)
{
    CKey key;
    return DecryptKey(vMasterKeyIn, crypted.second, crypted.first, key) && key.GetPubKey() == crypted.first;
}

bool CCryptoKeyStore::EncryptKeys(const CKeyingMaterial& vMasterKeyIn)
{
    LOCK(cs_KeyStore);
    if (!mapCryptedKeys.empty() || IsCrypted())
        return false;
    if (vMasterKeyIn.size() != WALLET_CRYPTO_KEY_SIZE)
        return false;

    fUseCrypto = true;
    for (const KeyMap::value_type& mKey : mapKeys) {
        const CKey& key = mKey.second;
        std::vector<unsigned char> vchCryptedSecret;
        bool fOk = key.IsValid();
        if (fOk) {
            const CPubKey vchPubKey = key.GetPubKey();
            fOk = EncryptKey(vMasterKeyIn, key, vchPubKey, vchCryptedSecret) &&
                  AddCryptedKey(vchPubKey, vchCryptedSecret);
        }
        if (!fOk) {
            // Back to the plain store of the start, every key still in
            // mapKeys, rather than an encrypted store missing keys.
            mapCryptedKeys.clear();
            fUseCrypto = false;
            return false;
        }
    }
    ClearKeys();
    return true;
}

bool CCryptoKeyStore::AddKeyPubKey(const CKey& key, const CPubKey& pubkey)
{
    LOCK(cs_KeyStore);
    if (!IsCrypted())
        return CBasicKeyStore::AddKeyPubKey(key, pubkey);
    if (IsLocked())
        return false;
    std::vector<unsigned char> vchCryptedSecret;
    if (!EncryptKey(vMasterKey, key, pubkey, vchCryptedSecret))
        return false;
    return AddCryptedKey(pubkey, vchCryptedSecret);
}

bool CCryptoKeyStore::AddCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret)
{
    LOCK(cs_KeyStore);
    if (!SetCrypted())
        return false;
    mapCryptedKeys[vchPubKey.GetID()] = std::make_pair(vchPubKey, vchCryptedSecret);
    return true;
}

bool CCryptoKeyStore::HaveKey(const CKeyID& address) const
{
    LOCK(cs_KeyStore);
    if (!IsCrypted())
        return CBasicKeyStore::HaveKey(address);
    return mapCryptedKeys.count(address) > 0;
}

bool CCryptoKeyStore::GetKey(const CKeyID& address, CKey& keyOut) const
{
    LOCK(cs_KeyStore);
    if (!IsCrypted())
        return CBasicKeyStore::GetKey(address, keyOut);
    CryptedKeyMap::const_iterator mi = mapCryptedKeys.find(address);
    if (mi == mapCryptedKeys.end())
        return false;
    return DecryptKey(vMasterKey, mi->second.second, mi->second.first, keyOut);
}

bool CCryptoKeyStore::GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const
{
    LOCK(cs_KeyStore);
    if (!IsCrypted())
        return CBasicKeyStore::GetPubKey(address, vchPubKeyOut);
    CryptedKeyMap::const_iterator mi = mapCryptedKeys.find(address);
    if (mi == mapCryptedKeys.end())
        return false;
    vchPubKeyOut = mi->second.first;
    return true;
}

void CCryptoKeyStore::GetKeys(std::set<CKeyID>& setAddress) const
{
    LOCK(cs_KeyStore);
    if (!IsCrypted()) {
        CBasicKeyStore::GetKeys(setAddress);
        return;
    }
    setAddress.clear();
    for (const CryptedKeyMap::value_type& mi : mapCryptedKeys)
        setAddress.insert(mi.first);
}
