// Fuzz target: the encryption records of a wallet file. The input is a
// master-key record ("mkey" value) followed by the raw bytes of an encrypted
// private key ("ckey" value), as a damaged or hostile file may hold them.
// Properties: a record that reads writes back to exactly the bytes it
// consumed; a passphrase derivation from any salt and method either sets a
// key or fails, and the record's encrypted master key decrypts or fails
// without a crash; a ciphertext that decrypts encrypts back to itself; a
// store holding the encrypted key unlocks only when the key decrypts to the
// secret of its public key, and then hands out exactly that secret.
#include "crypter.h"

#include "fuzz_check.h"
#include "key.h"
#include "serialize.h"
#include "version.h"

#include <algorithm>
#include <cstdint>
#include <ios>
#include <vector>

using fuzzcheck::Require;

namespace {

// Derivation rounds are capped so that a large stored count costs nothing.
const unsigned int MAX_FUZZ_ROUNDS = 16;

// The fixed master key of the corpus (bytes 0x20..0x3f) and key (secret 1,
// compressed).
const CKeyingMaterial& FixedMasterKey()
{
    static const CKeyingMaterial vMasterKey = [] {
        CKeyingMaterial v(32);
        for (int i = 0; i < 32; i++)
            v[i] = (unsigned char)(0x20 + i);
        return v;
    }();
    return vMasterKey;
}

const CKey& FixedKey()
{
    static const CKey key = [] {
        unsigned char secret[32] = {0};
        secret[31] = 1;
        CKey k;
        k.Set(secret, secret + 32, true);
        return k;
    }();
    return key;
}

class FuzzStore : public CCryptoKeyStore
{
public:
    using CCryptoKeyStore::Unlock;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "crypter";
    fuzzcheck::InputSize() = size;
    CDataStream ss(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size, SER_DISK,
                   CLIENT_VERSION);

    CMasterKey mk;
    bool fRecord = false;
    try {
        ss >> mk;
        fRecord = true;
    } catch (const std::ios_base::failure&) {
    }
    fuzzcheck::CheckBound(mk.vchCryptedKey.capacity() + mk.vchSalt.capacity() +
                              mk.vchOtherDerivationParameters.capacity(),
                          "record beyond input + one chunk");
    if (fRecord) {
        const size_t nConsumed = size - ss.size();
        CDataStream out(SER_DISK, CLIENT_VERSION);
        out << mk;
        Require(out.size() == nConsumed && std::equal(out.begin(), out.end(), reinterpret_cast<const char*>(data)),
                "master-key record does not write back to its bytes");

        CCrypter crypter;
        const unsigned int nRounds = std::min(mk.nDeriveIterations, MAX_FUZZ_ROUNDS);
        const bool fKey = crypter.SetKeyFromPassphrase("fuzz", mk.vchSalt, nRounds, mk.nDerivationMethod);
        Require(fKey == (nRounds > 0 && mk.vchSalt.size() == WALLET_CRYPTO_SALT_SIZE && mk.nDerivationMethod == 0),
                "derivation result does not follow its inputs");
        CKeyingMaterial vMasterKey;
        if (crypter.Decrypt(mk.vchCryptedKey, vMasterKey))
            Require(vMasterKey.size() < mk.vchCryptedKey.size(), "plaintext not shorter than its ciphertext");
        else
            Require(vMasterKey.empty(), "failed decryption left plaintext");
    }

    // The rest of the input is an encrypted private key of the fixed key.
    const std::vector<unsigned char> vchCrypted(ss.begin(), ss.end());
    const CPubKey pubkey = FixedKey().GetPubKey();
    CKeyingMaterial vchSecret;
    if (DecryptSecret(FixedMasterKey(), vchCrypted, pubkey.GetHash(), vchSecret)) {
        Require(vchCrypted.size() % 16 == 0 && vchSecret.size() < vchCrypted.size(), "odd decryption size");
        std::vector<unsigned char> again;
        Require(EncryptSecret(FixedMasterKey(), vchSecret, pubkey.GetHash(), again) && again == vchCrypted,
                "decrypted secret does not encrypt back to its ciphertext");
    }

    FuzzStore store;
    Require(store.AddCryptedKey(pubkey, vchCrypted), "an empty store refused an encrypted key");
    const bool fMatches = vchSecret.size() == 32 &&
                          std::equal(vchSecret.begin(), vchSecret.end(), FixedKey().begin());
    Require(store.Unlock(FixedMasterKey()) == fMatches, "unlock does not follow the stored secret");
    CKey key;
    const bool fGot = store.GetKey(pubkey.GetID(), key);
    if (fMatches)
        Require(fGot && std::equal(key.begin(), key.end(), FixedKey().begin()) && key.IsCompressed(),
                "unlocked store does not give the key back");
    else
        Require(!fGot, "a locked store gave out a key");
    return 0;
}
