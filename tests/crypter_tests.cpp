// Tests of wallet encryption: the passphrase cipher, master keys, one secret
// under the master key, and the encrypting key store.
//
// Known answers were computed outside this code base:
//  - passphrase keys with Python's hashlib, from the derivation's definition
//    (D = SHA-512 applied `rounds` times to passphrase || salt; key D[0..32),
//    IV D[32..48)); for one round also with `openssl enc -aes-256-cbc -md
//    sha512 -S <salt> -pass pass:<passphrase> -P`, which agrees;
//  - ciphertexts with `openssl enc -aes-256-cbc -K <key> -iv <iv>` (PKCS#7
//    padding), the IV of a private key being the first 16 bytes of
//    SHA-256(SHA-256(public key)) from hashlib.
#include "crypter.h"

#include "key.h"
#include "key_rand_source.h"
#include "serialize.h"
#include "sync.h"
#include "test_values.h"
#include "uint256.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

using testutil::Bytes;

// White-box access declared a friend by CCryptoKeyStore.
struct CryptoKeyStoreInspector {
    static const CKeyingMaterial& MasterKey(const CCryptoKeyStore& store) { return store.vMasterKey; }
};

namespace {

CKeyingMaterial Material(const Bytes& v)
{
    return CKeyingMaterial(v.begin(), v.end());
}

Bytes Range(unsigned char first, size_t n)
{
    Bytes v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(first + i);
    return v;
}

// The master key of the fixed vectors: bytes 0x20..0x3f.
CKeyingMaterial VectorMasterKey()
{
    return Material(Range(0x20, 32));
}

CKey KeyFromSecret(const Bytes& secret, bool fCompressed)
{
    CKey key;
    key.Set(secret.begin(), secret.end(), fCompressed);
    EXPECT_TRUE(key.IsValid());
    return key;
}

using testutil::NewKey;

Bytes SecretOf(const CKey& key)
{
    return Bytes(key.begin(), key.end());
}

CKeyingMaterial NewMasterKey()
{
    CKeyingMaterial vMasterKey;
    EXPECT_TRUE(MakeNewMasterKey(vMasterKey));
    return vMasterKey;
}

// The bytes of an object as stored (CCrypter is 65 bytes of unsigned char
// and bool, so it has no padding).
template <typename T>
Bytes Representation(const T& obj)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&obj);
    return Bytes(p, p + sizeof(T));
}

bool AllZero(const unsigned char* p, size_t n)
{
    return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

Bytes EncryptWith(const CCrypter& crypter, const Bytes& plaintext)
{
    Bytes out;
    EXPECT_TRUE(crypter.Encrypt(Material(plaintext), out));
    return out;
}

// A store with the wallet's access, whose AddCryptedKey records what it is
// handed (where a wallet writes its "ckey" record) and can be made to fail.
class TestStore : public CCryptoKeyStore
{
public:
    using CCryptoKeyStore::EncryptKeys;
    using CCryptoKeyStore::SetCrypted;
    using CCryptoKeyStore::Unlock;

    CCriticalSection& KeyStoreLock() { return cs_KeyStore; }

    int nFailAtCall = -1; // the 0-based call of AddCryptedKey that fails
    int nCalls = 0;
    std::map<CKeyID, Bytes> written;

    bool AddCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret) override
    {
        if (nCalls++ == nFailAtCall)
            return false;
        if (!CCryptoKeyStore::AddCryptedKey(vchPubKey, vchCryptedSecret))
            return false;
        written[vchPubKey.GetID()] = vchCryptedSecret;
        return true;
    }
};

std::set<CKeyID> KeysOf(const CKeyStore& store)
{
    std::set<CKeyID> ids;
    store.GetKeys(ids);
    return ids;
}

} // namespace

// ---------------------------------------------------------------------------
// CCrypter

TEST(CrypterTests, CipherMatchesIndependentAes256Cbc)
{
    // Key 00..1f, IV 00..0f; plaintexts of n bytes 0xA5.
    const struct {
        size_t n;
        const char* ciphertext;
    } cases[] = {
        {0, "e9c3ef8ab23453e6f0749cd636e7a88e"},
        {1, "b3ed32ea185782272d004faa9e04f310"},
        {15, "bf5f6a336d442fc5ce094054665a168a"},
        {16, "7f03a3e2ab31dabccc8c6793ec1aaf6d25f23e3dda2b7c49f2765cbb37a27937"},
        {32, "7f03a3e2ab31dabccc8c6793ec1aaf6d5cee34b63f490ae7f2aed12793f34041392cb3812bec0fbde0be154257bad97c"},
    };
    // Only the first 16 bytes of the 32-byte IV buffer are the IV.
    Bytes iv = Range(0, 16);
    iv.resize(32, 0xEE);
    CCrypter crypter;
    ASSERT_TRUE(crypter.SetKey(Material(Range(0, 32)), iv));
    for (const auto& c : cases) {
        const Bytes plaintext(c.n, 0xA5);
        const Bytes ciphertext = EncryptWith(crypter, plaintext);
        EXPECT_EQ(HexStr(ciphertext), c.ciphertext) << c.n << " bytes";
        EXPECT_EQ(ciphertext.size(), (c.n / 16 + 1) * 16);
        CKeyingMaterial decrypted;
        ASSERT_TRUE(crypter.Decrypt(ciphertext, decrypted));
        EXPECT_EQ(Bytes(decrypted.begin(), decrypted.end()), plaintext);
    }
}

TEST(CrypterTests, PassphraseKeysMatchIndependentDerivation)
{
    const struct {
        SecureString passphrase;
        const char* salt;
        unsigned int nRounds;
        const char* key;
        const char* iv;
    } cases[] = {
        {"", "0001020304050607", 1, "8a414c5860cf1be7bc8531442f69a65ef2ecf0b7cad9994bcb407097eb74ccb9",
         "2e93aabd24bde60331123b4d900684ca"},
        {"correct horse battery staple", "ffeeddccbbaa9988", 1,
         "e9d33f2607dbc66b74c0dc61df71ae1af4aafe73c83963f80d2c6126a58a38e8", "79550075d1fbc521dd4d412600f1c1c5"},
        {"correct horse battery staple", "ffeeddccbbaa9988", 25000,
         "f4c29e751ac70ae0e56f44e46469c65b02a66c2e2bdedb57dd219a52ed6691d5", "da2048898d4b7812bb3359a5d2345cc9"},
        // Every byte of the passphrase counts, a zero byte and UTF-8 included.
        {SecureString("p\0ss\xc3\xa9", 6), "0102030405060708", 3,
         "5f7ae4e36e03288d61dba92a73dd09c4e39e260fc8d9b5581a01ca913707385b", "e92366c390521958f12b9be14d60fe53"},
    };
    const Bytes plaintext = Range(0x80, 32);
    for (const auto& c : cases) {
        CCrypter derived;
        ASSERT_TRUE(derived.SetKeyFromPassphrase(c.passphrase, ParseHex(c.salt), c.nRounds, 0));
        Bytes iv = ParseHex(c.iv);
        iv.resize(32, 0);
        CCrypter expected;
        ASSERT_TRUE(expected.SetKey(Material(ParseHex(c.key)), iv));
        EXPECT_EQ(EncryptWith(derived, plaintext), EncryptWith(expected, plaintext)) << c.nRounds << " rounds";
    }
}

TEST(CrypterTests, RefusedInputs)
{
    const SecureString pass("pass");
    const Bytes salt(8, 1);

    CCrypter crypter;
    // No key yet: nothing is encrypted or decrypted.
    Bytes ciphertext;
    CKeyingMaterial plaintext;
    EXPECT_FALSE(crypter.Encrypt(Material(Bytes(32, 7)), ciphertext));
    EXPECT_FALSE(crypter.Decrypt(Bytes(48, 7), plaintext));

    // SetKey wants 32 bytes of key and 32 of IV buffer.
    EXPECT_FALSE(crypter.SetKey(Material(Bytes(31, 1)), Bytes(32, 2)));
    EXPECT_FALSE(crypter.SetKey(Material(Bytes(33, 1)), Bytes(32, 2)));
    EXPECT_FALSE(crypter.SetKey(Material(Bytes(32, 1)), Bytes(16, 2)));
    EXPECT_FALSE(crypter.Encrypt(Material(Bytes(32, 7)), ciphertext));

    // 0 rounds or a salt of the wrong size: refused without touching the key.
    ASSERT_TRUE(crypter.SetKeyFromPassphrase(pass, salt, 2, 0));
    const Bytes before = Representation(crypter);
    EXPECT_FALSE(crypter.SetKeyFromPassphrase(pass, salt, 0, 0));
    EXPECT_FALSE(crypter.SetKeyFromPassphrase(pass, Bytes(7, 1), 2, 0));
    EXPECT_FALSE(crypter.SetKeyFromPassphrase(pass, Bytes(9, 1), 2, 0));
    EXPECT_FALSE(crypter.SetKeyFromPassphrase(pass, Bytes(), 2, 0));
    EXPECT_EQ(Representation(crypter), before);

    // An unknown method wipes the key and leaves it unset: the earlier key
    // must not survive as a zero key that still encrypts.
    EXPECT_FALSE(crypter.SetKeyFromPassphrase(pass, salt, 2, 1));
    const Bytes after = Representation(crypter);
    EXPECT_TRUE(AllZero(after.data(), after.size()));
    EXPECT_FALSE(crypter.Encrypt(Material(Bytes(32, 7)), ciphertext));
}

TEST(CrypterTests, BadCiphertextsFailAndLeaveNoPlaintext)
{
    CCrypter crypter;
    ASSERT_TRUE(crypter.SetKey(Material(Range(0, 32)), Range(0, 32)));
    const Bytes good = EncryptWith(crypter, Bytes(32, 0xA5));
    ASSERT_EQ(good.size(), 48u);

    Bytes flippedLast = good;
    flippedLast.back() ^= 0x01;
    const Bytes bad[] = {
        Bytes(),                            // no block at all
        Bytes(good.begin(), good.end() - 1), // not whole blocks
        Bytes(good.begin(), good.end() - 16), // the padding block cut off
        flippedLast,                        // padding destroyed
    };
    // Each failure leaves nothing in the thread's OpenSSL error queue (where
    // OpenSSL puts the reason), for a later reader of the queue to take for
    // its own failure and for the memory it holds.
    ERR_clear_error();
    for (const Bytes& ciphertext : bad) {
        CKeyingMaterial plaintext = Material(Bytes(5, 9));
        EXPECT_FALSE(crypter.Decrypt(ciphertext, plaintext)) << HexStr(ciphertext);
        EXPECT_TRUE(plaintext.empty());
        EXPECT_EQ(ERR_peek_error(), 0u) << HexStr(ciphertext);
    }

    // Under another key the padding check fails (for this fixed pair).
    CCrypter other;
    ASSERT_TRUE(other.SetKey(Material(Range(1, 32)), Range(0, 32)));
    CKeyingMaterial plaintext;
    EXPECT_FALSE(other.Decrypt(good, plaintext));
    EXPECT_TRUE(plaintext.empty());
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CrypterTests, KeyMaterialIsWipedByCleanKeyAndDestruction)
{
    const Bytes plaintext(32, 3);
    {
        CCrypter crypter;
        ASSERT_TRUE(crypter.SetKey(Material(Range(1, 32)), Range(100, 32)));
        crypter.CleanKey();
        const Bytes rep = Representation(crypter);
        EXPECT_TRUE(AllZero(rep.data(), rep.size()));
        Bytes ciphertext;
        EXPECT_FALSE(crypter.Encrypt(Material(plaintext), ciphertext));
    }
    // The storage of a destroyed crypter holds no key bytes.
    alignas(CCrypter) unsigned char storage[sizeof(CCrypter)];
    memset(storage, 0, sizeof(storage));
    CCrypter* crypter = new (storage) CCrypter;
    ASSERT_TRUE(crypter->SetKeyFromPassphrase("secret", Bytes(8, 5), 10, 0));
    EXPECT_FALSE(AllZero(storage, sizeof(storage)));
    crypter->~CCrypter();
    EXPECT_TRUE(AllZero(storage, sizeof(storage)));
}

// ---------------------------------------------------------------------------
// Master keys and one secret

TEST(CrypterTests, MasterKeyRecordForm)
{
    const CMasterKey fresh;
    EXPECT_EQ(fresh.nDerivationMethod, 0u);
    EXPECT_EQ(fresh.nDeriveIterations, 25000u);
    EXPECT_TRUE(fresh.vchCryptedKey.empty() && fresh.vchSalt.empty() && fresh.vchOtherDerivationParameters.empty());

    CDataStream ssFresh(SER_DISK, CLIENT_VERSION);
    ssFresh << fresh;
    EXPECT_EQ(HexStr(ssFresh.begin(), ssFresh.end()), "0000" "00000000" "a8610000" "00");

    CMasterKey mk;
    mk.vchCryptedKey = Range(0xA0, 48);
    mk.vchSalt = ParseHex("ffeeddccbbaa9988");
    mk.nDerivationMethod = 0;
    mk.nDeriveIterations = 0x01020304;
    mk.vchOtherDerivationParameters = {0xCA, 0xFE}; // carried as read
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << mk;
    const std::string expected = "30" + HexStr(Range(0xA0, 48)) + "08ffeeddccbbaa9988" + "00000000" + "04030201" +
                                 "02cafe";
    EXPECT_EQ(HexStr(ss.begin(), ss.end()), expected);

    CMasterKey back;
    ss >> back;
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(back.vchCryptedKey, mk.vchCryptedKey);
    EXPECT_EQ(back.vchSalt, mk.vchSalt);
    EXPECT_EQ(back.nDerivationMethod, mk.nDerivationMethod);
    EXPECT_EQ(back.nDeriveIterations, mk.nDeriveIterations);
    EXPECT_EQ(back.vchOtherDerivationParameters, mk.vchOtherDerivationParameters);

    // A truncated record does not read.
    CDataStream cut(SER_DISK, CLIENT_VERSION);
    cut << mk;
    std::string bytes = cut.str();
    CDataStream truncated(bytes.begin(), bytes.end() - 3, SER_DISK, CLIENT_VERSION);
    CMasterKey partial;
    EXPECT_THROW(truncated >> partial, std::ios_base::failure);
}

TEST(CrypterTests, MasterKeyEncryptedUnderPassphraseMatchesVector)
{
    // The passphrase key of "correct horse battery staple", salt ffeeddccbbaa9988,
    // 25,000 rounds encrypts master key 20..3f to these 48 bytes.
    const Bytes expected = ParseHex(
        "cc6188d47845b36d9fce0b5031a3277760932fa797d6e6e02cacf52f7055ac665a34b49e69254c8dbef8eaa10efd5569");
    CMasterKey mk;
    mk.vchSalt = ParseHex("ffeeddccbbaa9988");
    CCrypter crypter;
    ASSERT_TRUE(crypter.SetKeyFromPassphrase("correct horse battery staple", mk.vchSalt, mk.nDeriveIterations,
                                             mk.nDerivationMethod));
    ASSERT_TRUE(crypter.Encrypt(VectorMasterKey(), mk.vchCryptedKey));
    EXPECT_EQ(mk.vchCryptedKey, expected);

    CKeyingMaterial decrypted;
    ASSERT_TRUE(crypter.Decrypt(expected, decrypted));
    EXPECT_EQ(decrypted, VectorMasterKey());

    // Another passphrase does not give the master key back.
    CCrypter wrong;
    ASSERT_TRUE(wrong.SetKeyFromPassphrase("correct horse battery stapler", mk.vchSalt, mk.nDeriveIterations, 0));
    CKeyingMaterial other;
    EXPECT_FALSE(wrong.Decrypt(expected, other) && other == VectorMasterKey());
}

TEST(CrypterTests, SecretsUnderTheMasterKeyMatchVectors)
{
    // Secret 1 (public key: the generator), IV from its public key's bytes.
    Bytes secret(32, 0);
    secret[31] = 1;
    const struct {
        bool fCompressed;
        const char* ciphertext;
    } cases[] = {
        {true, "8f8cdf01fbb89a6ecc592030a90939b8d424075b7a24670c5245df9bd9fd000dd55f823017ab228253a46fb79f2671dc"},
        {false, "5fe325d5487b8f5bb70e536c27427b25fb06ea3e473bd7c9e2ad37830884c921ed07dc07471c0f402f5b0c14b2e55654"},
    };
    for (const auto& c : cases) {
        const CPubKey pubkey = KeyFromSecret(secret, c.fCompressed).GetPubKey();
        Bytes ciphertext;
        ASSERT_TRUE(EncryptSecret(VectorMasterKey(), Material(secret), pubkey.GetHash(), ciphertext));
        EXPECT_EQ(ciphertext.size(), 48u);
        EXPECT_EQ(HexStr(ciphertext), c.ciphertext);
        CKeyingMaterial decrypted;
        ASSERT_TRUE(DecryptSecret(VectorMasterKey(), ciphertext, pubkey.GetHash(), decrypted));
        EXPECT_EQ(Bytes(decrypted.begin(), decrypted.end()), secret);
    }

    // A master key that is not 32 bytes (a locked store's empty one) fails.
    Bytes ciphertext;
    CKeyingMaterial decrypted;
    for (const CKeyingMaterial& bad : {CKeyingMaterial(), Material(Bytes(31, 1)), Material(Bytes(33, 1))}) {
        EXPECT_FALSE(EncryptSecret(bad, Material(secret), uint256(), ciphertext));
        EXPECT_FALSE(DecryptSecret(bad, ParseHex(cases[0].ciphertext), uint256(), decrypted));
    }
}

TEST(CrypterTests, NewMasterKeysAndSaltsNeedTheRandomSource)
{
    CKeyingMaterial a, b;
    Bytes salt;
    ASSERT_TRUE(MakeNewMasterKey(a));
    ASSERT_TRUE(MakeNewMasterKey(b));
    ASSERT_TRUE(MakeNewSalt(salt));
    EXPECT_EQ(a.size(), WALLET_CRYPTO_KEY_SIZE);
    EXPECT_EQ(salt.size(), WALLET_CRYPTO_SALT_SIZE);
    EXPECT_NE(a, b);

    // When the source fails, nothing that looks like a key or salt is left.
    testutil::ScopedKeyRandSource failing(testutil::FailingKeyRandSource);
    CKeyingMaterial key = a;
    Bytes salt2 = salt;
    EXPECT_FALSE(MakeNewMasterKey(key));
    EXPECT_TRUE(key.empty());
    EXPECT_FALSE(MakeNewSalt(salt2));
    EXPECT_TRUE(salt2.empty());
}

TEST(CrypterTests, CalibrationArithmetic)
{
    const unsigned int MAX = 0xFFFFFFFFu;
    const struct {
        const char* name;
        unsigned int nStart;
        std::vector<int64_t> millis; // the durations the timer reports, in order
        std::vector<unsigned int> expectedRounds; // the counts it is asked to time
        unsigned int nResult;
    } cases[] = {
        {"steady machine", 25000, {100, 100}, {25000, 25000}, 25000},
        {"fast machine", 25000, {10, 50}, {25000, 250000}, 375000},
        {"one refinement", 25000, {4, 125}, {25000, 625000}, 562500},
        {"new passphrase from a stored count", 1000000, {200, 100}, {1000000, 500000}, 500000},
        // Above 42,949,672 rounds the estimate times 100 no longer fits in 32 bits.
        {"large counts", 50000000, {100, 100}, {50000000, 50000000}, 50000000},
        {"slow machine: floor", 25000, {1000, 100}, {25000, 2500}, 25000},
        {"first timing 0 ms", 25000, {0}, {25000}, 25000},
        {"second timing 0 ms", 25000, {10, 0}, {25000, 250000}, 25000},
        {"clock stepped back", 25000, {-5}, {25000}, 25000},
        {"ceiling", MAX, {1, 1}, {MAX, MAX}, MAX},
        {"estimate below one round", 1, {1000, 1}, {1, 1}, 25000},
    };
    for (const auto& c : cases) {
        std::vector<unsigned int> asked;
        unsigned int nResult = CalibrateDeriveIterations(c.nStart, [&](unsigned int nRounds) {
            asked.push_back(nRounds);
            return c.millis.at(asked.size() - 1);
        });
        EXPECT_EQ(nResult, c.nResult) << c.name;
        EXPECT_EQ(asked, c.expectedRounds) << c.name;
    }
}

TEST(CrypterTests, CalibrationOfRealDerivations)
{
    CMasterKey mk;
    ASSERT_TRUE(MakeNewSalt(mk.vchSalt));
    const unsigned int nRounds = CalibrateDeriveIterations("a passphrase", mk);
    EXPECT_GE(nRounds, WALLET_CRYPTO_MIN_DERIVE_ITERATIONS);
    // An unusable method derives nothing, so it takes no time: the floor.
    mk.nDerivationMethod = 7;
    EXPECT_EQ(CalibrateDeriveIterations("a passphrase", mk), WALLET_CRYPTO_MIN_DERIVE_ITERATIONS);
}

// ---------------------------------------------------------------------------
// SecureString

TEST(CrypterTests, SecureStringKeepsEvenShortPassphrasesInLockedHeapMemory)
{
    auto inObject = [](const SecureStringBase& str) {
        const char* p = str.data();
        const char* obj = reinterpret_cast<const char*>(&str);
        return p >= obj && p < obj + sizeof(str);
    };
    // What the plain type does: a short string lives in the object itself,
    // out of reach of the allocator's locking and wiping.
    const SecureStringBase plain("pw");
    ASSERT_TRUE(inObject(plain));

    const Bytes bytes = {'a', 'b'};
    const SecureString empty;
    SecureString s("pw");
    SecureString withZero("a\0b", 3);
    SecureString filled(3, 'x');
    SecureString fromRange(bytes.begin(), bytes.end());
    SecureString fromPlain(plain);
    SecureString copy(s);
    SecureString source("mv");
    SecureString moved(std::move(source));
    SecureString assigned;
    assigned = "q";
    SecureString assignedFromPlain("long enough to have been on the heap anyway");
    assignedFromPlain = plain;
    SecureString reserved;
    reserved.reserve(100);
    reserved = "r";
    SecureString appended;
    appended += 'c';
    appended.append("de");

    const struct {
        const SecureString* str;
        std::string content;
    } cases[] = {
        {&empty, ""},
        {&s, "pw"},
        {&withZero, std::string("a\0b", 3)},
        {&filled, "xxx"},
        {&fromRange, "ab"},
        {&fromPlain, "pw"},
        {&copy, "pw"},
        {&moved, "mv"},
        {&assigned, "q"},
        {&assignedFromPlain, "pw"},
        {&reserved, "r"},
        {&appended, "cde"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(c.str->data(), c.str->size()), c.content);
        EXPECT_FALSE(inObject(*c.str)) << "\"" << c.content << "\" is kept inside the object";
    }
}

// ---------------------------------------------------------------------------
// CCryptoKeyStore

TEST(CryptoKeyStoreTests, EncryptKeysLockAndUnlock)
{
    TestStore store;
    const CKey compressed = NewKey(true), uncompressed = NewKey(false);
    ASSERT_TRUE(store.AddKey(compressed));
    ASSERT_TRUE(store.AddKey(uncompressed));
    EXPECT_FALSE(store.IsCrypted());
    EXPECT_FALSE(store.IsLocked());

    const CKeyingMaterial vMasterKey = NewMasterKey();
    ASSERT_TRUE(store.EncryptKeys(vMasterKey));
    EXPECT_TRUE(store.IsCrypted());
    // Encrypting does not hand the master key to the store.
    EXPECT_TRUE(store.IsLocked());

    const std::set<CKeyID> ids = {compressed.GetPubKey().GetID(), uncompressed.GetPubKey().GetID()};
    EXPECT_EQ(KeysOf(store), ids);
    ASSERT_EQ(store.written.size(), 2u);
    for (const CKey& key : {compressed, uncompressed}) {
        const CPubKey pubkey = key.GetPubKey();
        const CKeyID id = pubkey.GetID();
        // Each key went through AddCryptedKey as 48 bytes under the master
        // key, with the IV of its own public key (33 or 65 bytes).
        Bytes expected;
        ASSERT_TRUE(EncryptSecret(vMasterKey, CKeyingMaterial(key.begin(), key.end()), pubkey.GetHash(), expected));
        EXPECT_EQ(store.written[id], expected);
        EXPECT_EQ(expected.size(), 48u);

        // Locked: what is public answers, the secret does not.
        EXPECT_TRUE(store.HaveKey(id));
        CPubKey pubOut;
        ASSERT_TRUE(store.GetPubKey(id, pubOut));
        EXPECT_EQ(pubOut, pubkey);
        CKey keyOut;
        EXPECT_FALSE(store.GetKey(id, keyOut));
    }

    ASSERT_TRUE(store.Unlock(vMasterKey));
    EXPECT_FALSE(store.IsLocked());
    for (const CKey& key : {compressed, uncompressed}) {
        CKey keyOut;
        ASSERT_TRUE(store.GetKey(key.GetPubKey().GetID(), keyOut));
        EXPECT_EQ(SecretOf(keyOut), SecretOf(key));
        EXPECT_EQ(keyOut.IsCompressed(), key.IsCompressed());
    }

    // A new key is taken only while unlocked, and encrypted at once.
    const CKey added = NewKey(true);
    ASSERT_TRUE(store.AddKey(added));
    EXPECT_EQ(store.written.count(added.GetPubKey().GetID()), 1u);
    ASSERT_TRUE(store.Lock());
    EXPECT_TRUE(store.IsLocked());
    CKey keyOut;
    EXPECT_FALSE(store.GetKey(compressed.GetPubKey().GetID(), keyOut));
    EXPECT_FALSE(store.AddKey(NewKey(true)));
    EXPECT_EQ(KeysOf(store).size(), 3u);

    ASSERT_TRUE(store.Unlock(vMasterKey));
    ASSERT_TRUE(store.GetKey(added.GetPubKey().GetID(), keyOut));
    EXPECT_EQ(SecretOf(keyOut), SecretOf(added));

    // Nothing makes the store plain again.
    EXPECT_FALSE(store.EncryptKeys(vMasterKey));
    EXPECT_TRUE(store.IsCrypted());
}

TEST(CryptoKeyStoreTests, WrongMasterKeysDoNotUnlock)
{
    TestStore store;
    const CKey key = NewKey(true);
    ASSERT_TRUE(store.AddKey(key));
    const CKeyingMaterial vMasterKey = NewMasterKey();
    ASSERT_TRUE(store.EncryptKeys(vMasterKey));

    int nNotified = 0;
    store.NotifyStatusChanged.connect([&](CCryptoKeyStore*) { nNotified++; });

    CKeyingMaterial flipped = vMasterKey;
    flipped[0] ^= 1;
    CKeyingMaterial longer = vMasterKey;
    longer.push_back(0);
    for (const CKeyingMaterial& wrong : {NewMasterKey(), flipped, CKeyingMaterial(vMasterKey.begin(), vMasterKey.end() - 1), longer, CKeyingMaterial()}) {
        EXPECT_FALSE(store.Unlock(wrong));
        EXPECT_TRUE(store.IsLocked());
    }
    EXPECT_EQ(nNotified, 0);

    // Unlocked, a failed attempt keeps the good master key.
    ASSERT_TRUE(store.Unlock(vMasterKey));
    EXPECT_FALSE(store.Unlock(flipped));
    CKey keyOut;
    EXPECT_TRUE(store.GetKey(key.GetPubKey().GetID(), keyOut));
    EXPECT_EQ(nNotified, 1);
}

// A salvage can bring back another wallet's encrypted key (bytes the
// database library left in a page). Whatever its place in identifier order
// (here the first), it never makes the wallet's master key fail: the first
// unlock sets it aside (logged), and its own master key, which opens no key
// of the wallet's, unlocks nothing.
TEST(CryptoKeyStoreTests, AKeyOfAnotherMasterKeyIsSetAsideAtTheFirstUnlock)
{
    std::vector<CKey> vOwn;
    for (int i = 0; i < 3; i++)
        vOwn.push_back(NewKey(i % 2 == 0));
    CKey stranger = NewKey(true);
    for (const CKey& key : vOwn) {
        while (!(stranger.GetPubKey().GetID() < key.GetPubKey().GetID()))
            stranger = NewKey(true);
    }
    const CKeyingMaterial masterOwn = NewMasterKey(), masterStranger = NewMasterKey();
    TestStore store;
    std::vector<std::pair<CKey, CKeyingMaterial> > vEntries = {std::make_pair(stranger, masterStranger)};
    for (const CKey& key : vOwn)
        vEntries.emplace_back(key, masterOwn);
    for (const auto& [key, master] : vEntries) {
        Bytes ciphertext;
        ASSERT_TRUE(EncryptSecret(master, CKeyingMaterial(key.begin(), key.end()), key.GetPubKey().GetHash(), ciphertext));
        ASSERT_TRUE(store.AddCryptedKey(key.GetPubKey(), ciphertext));
    }
    EXPECT_FALSE(store.Unlock(masterStranger)) << "it opens one key of four";
    EXPECT_TRUE(store.HaveKey(stranger.GetPubKey().GetID()));
    ASSERT_TRUE(store.Unlock(masterOwn)) << "the first key does not open, the others do";
    CKey keyOut;
    for (const CKey& key : vOwn)
        EXPECT_TRUE(store.GetKey(key.GetPubKey().GetID(), keyOut));
    EXPECT_FALSE(store.HaveKey(stranger.GetPubKey().GetID())) << "set aside";
    EXPECT_EQ(KeysOf(store).size(), vOwn.size());
    ASSERT_TRUE(store.Lock());
    EXPECT_FALSE(store.Unlock(masterStranger));
    EXPECT_TRUE(store.Unlock(masterOwn));
}

// The first unlock is judged by the store's own keys, whatever the number
// of unproven ones (MarkUnproven: a salvage brought them back and no record
// names them): a master key that opens at least half of the own keys is
// taken, and then every unproven key that opens joins the store, the others
// are set aside. A candidate that opens some own keys but fewer than half
// is refused and said to open too few; one that opens none is simply
// wrong. With no own key, one unproven key that opens is enough.
TEST(CryptoKeyStoreTests, TheFirstUnlockIsJudgedByTheOwnKeys)
{
    const CKeyingMaterial masterOwn = NewMasterKey(), masterStranger = NewMasterKey();
    auto Sealed = [](const CKey& key, const CKeyingMaterial& master) {
        Bytes ciphertext;
        EXPECT_TRUE(EncryptSecret(master, CKeyingMaterial(key.begin(), key.end()), key.GetPubKey().GetHash(), ciphertext));
        return ciphertext;
    };
    struct Case {
        const char* what;
        int nOwn, nOwnDamaged, nUnprovenOwn, nUnprovenStrangers;
        bool fUnlocks, fOpensTooFew;
    } cases[] = {
        {"strangers outnumber the own keys", 2, 0, 1, 9, true, false},
        {"only unproven keys, one opens", 0, 0, 1, 5, true, false},
        {"only unproven keys, none opens", 0, 0, 0, 3, false, false},
        {"half the own keys damaged", 4, 2, 0, 0, true, false},
        {"most own keys damaged", 4, 3, 2, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestStore store;
        std::vector<CKey> vOwn, vUnprovenOwn, vStrangers;
        for (int i = 0; i < c.nOwn; i++) {
            vOwn.push_back(NewKey(true));
            Bytes sealed = Sealed(vOwn.back(), masterOwn);
            if (i < c.nOwnDamaged)
                sealed = Sealed(vOwn.back(), masterStranger);
            ASSERT_TRUE(store.AddCryptedKey(vOwn.back().GetPubKey(), sealed));
        }
        for (int i = 0; i < c.nUnprovenOwn + c.nUnprovenStrangers; i++) {
            const CKey key = NewKey(i % 2 == 0);
            const bool fOwn = i < c.nUnprovenOwn;
            (fOwn ? vUnprovenOwn : vStrangers).push_back(key);
            ASSERT_TRUE(store.AddCryptedKey(key.GetPubKey(), Sealed(key, fOwn ? masterOwn : masterStranger)));
            ASSERT_TRUE(store.MarkUnproven(key.GetPubKey().GetID()));
            EXPECT_FALSE(store.HaveKey(key.GetPubKey().GetID()));
            CPubKey pubOut;
            EXPECT_FALSE(store.GetPubKey(key.GetPubKey().GetID(), pubOut));
        }
        EXPECT_EQ(KeysOf(store).size(), vOwn.size());
        EXPECT_EQ(store.UnprovenKeyCount(), vUnprovenOwn.size() + vStrangers.size());

        CUnlockReport report;
        EXPECT_EQ(store.Unlock(masterOwn, &report), c.fUnlocks);
        EXPECT_EQ(report.fOpensTooFew, c.fOpensTooFew);
        if (!c.fUnlocks) {
            EXPECT_TRUE(store.IsLocked());
            EXPECT_EQ(store.UnprovenKeyCount(), vUnprovenOwn.size() + vStrangers.size()) << "nothing decided";
            continue;
        }
        EXPECT_EQ(report.vProven.size(), vUnprovenOwn.size());
        EXPECT_EQ(report.vSetAside.size(), vStrangers.size() + c.nOwnDamaged);
        EXPECT_EQ(store.UnprovenKeyCount(), 0u);
        CKey keyOut;
        for (const CKey& key : vUnprovenOwn)
            EXPECT_TRUE(store.GetKey(key.GetPubKey().GetID(), keyOut));
        for (const CKey& key : vStrangers)
            EXPECT_FALSE(store.HaveKey(key.GetPubKey().GetID()));
        EXPECT_EQ(KeysOf(store).size(), vOwn.size() - c.nOwnDamaged + vUnprovenOwn.size());
        EXPECT_FALSE(store.MarkUnproven(*KeysOf(store).begin())) << "checked keys are proven";
        ASSERT_TRUE(store.Lock());
        EXPECT_FALSE(store.Unlock(masterStranger));
        EXPECT_TRUE(store.Unlock(masterOwn));
    }
}

TEST(CryptoKeyStoreTests, UnlockNeedsTheSecretOfTheStoredPublicKey)
{
    // The first entry's secret decrypts, but belongs to another public key.
    const CKey key = NewKey(true), other = NewKey(true);
    const CKeyingMaterial vMasterKey = NewMasterKey();
    Bytes ciphertext;
    ASSERT_TRUE(EncryptSecret(vMasterKey, CKeyingMaterial(other.begin(), other.end()), key.GetPubKey().GetHash(), ciphertext));
    TestStore store;
    ASSERT_TRUE(store.AddCryptedKey(key.GetPubKey(), ciphertext));
    EXPECT_FALSE(store.Unlock(vMasterKey));

    // Secrets that are no valid key: too short, or zero.
    for (const Bytes& secret : {Bytes(31, 1), Bytes(32, 0)}) {
        TestStore bad;
        ASSERT_TRUE(EncryptSecret(vMasterKey, Material(secret), key.GetPubKey().GetHash(), ciphertext));
        ASSERT_TRUE(bad.AddCryptedKey(key.GetPubKey(), ciphertext));
        EXPECT_FALSE(bad.Unlock(vMasterKey));
    }
}

TEST(CryptoKeyStoreTests, GetKeyFailsForSecretsThatAreNoKey)
{
    const CKeyingMaterial vMasterKey = NewMasterKey();
    const CKey first = NewKey(true), second = NewKey(true);
    TestStore store;
    ASSERT_TRUE(store.AddKey(first));
    ASSERT_TRUE(store.EncryptKeys(vMasterKey));
    ASSERT_TRUE(store.Unlock(vMasterKey));
    // GetKey does not compare with the public key, but wants a valid secret.
    Bytes ciphertext;
    for (const Bytes& secret : {Bytes(31, 1), Bytes(33, 1), Bytes(32, 0xFF)}) {
        ASSERT_TRUE(EncryptSecret(vMasterKey, Material(secret), second.GetPubKey().GetHash(), ciphertext));
        ASSERT_TRUE(store.AddCryptedKey(second.GetPubKey(), ciphertext));
        CKey keyOut;
        EXPECT_FALSE(store.GetKey(second.GetPubKey().GetID(), keyOut)) << HexStr(secret);
    }
}

TEST(CryptoKeyStoreTests, PlainAndEmptyStores)
{
    // A plain store with keys refuses to lock, unlock or take encrypted keys.
    TestStore plain;
    const CKey key = NewKey(true);
    ASSERT_TRUE(plain.AddKey(key));
    Bytes ciphertext(48, 1);
    EXPECT_FALSE(plain.Lock());
    EXPECT_FALSE(plain.Unlock(NewMasterKey()));
    EXPECT_FALSE(plain.AddCryptedKey(NewKey(true).GetPubKey(), ciphertext));
    EXPECT_FALSE(plain.SetCrypted());
    EXPECT_FALSE(plain.IsCrypted());
    CKey keyOut;
    EXPECT_TRUE(plain.GetKey(key.GetPubKey().GetID(), keyOut));
    EXPECT_EQ(KeysOf(plain), std::set<CKeyID>{key.GetPubKey().GetID()});

    // An empty plain store becomes encrypted by Lock, by Unlock (which takes
    // any 32-byte master key while there is no encrypted key), or by an
    // encrypted key.
    TestStore locked;
    ASSERT_TRUE(locked.Lock());
    EXPECT_TRUE(locked.IsCrypted());
    EXPECT_TRUE(locked.IsLocked());
    EXPECT_FALSE(locked.AddKey(NewKey(true)));

    TestStore unlocked;
    EXPECT_FALSE(unlocked.Unlock(Material(Bytes(16, 1)))); // not a master key: nothing changes
    EXPECT_FALSE(unlocked.IsCrypted());
    ASSERT_TRUE(unlocked.Unlock(NewMasterKey()));
    EXPECT_TRUE(unlocked.IsCrypted());
    EXPECT_FALSE(unlocked.IsLocked());
    ASSERT_TRUE(unlocked.AddKey(key));
    EXPECT_TRUE(unlocked.GetKey(key.GetPubKey().GetID(), keyOut));

    TestStore loaded;
    ASSERT_TRUE(loaded.AddCryptedKey(key.GetPubKey(), ciphertext));
    EXPECT_TRUE(loaded.IsCrypted());
    EXPECT_TRUE(loaded.IsLocked());
    EXPECT_TRUE(loaded.HaveKey(key.GetPubKey().GetID()));

    // An encrypted key replaces one with the same identifier.
    Bytes other(48, 2);
    ASSERT_TRUE(loaded.AddCryptedKey(key.GetPubKey(), other));
    EXPECT_EQ(KeysOf(loaded).size(), 1u);
}

TEST(CryptoKeyStoreTests, FailedEncryptKeysLeavesThePlainStore)
{
    const CKey keys[] = {NewKey(true), NewKey(false), NewKey(true)};
    std::set<CKeyID> ids;
    for (const CKey& key : keys)
        ids.insert(key.GetPubKey().GetID());

    for (int nFailAt : {0, 1, 2}) {
        TestStore store;
        for (const CKey& key : keys)
            ASSERT_TRUE(store.AddKey(key));
        store.nFailAtCall = nFailAt;
        EXPECT_FALSE(store.EncryptKeys(NewMasterKey()));
        EXPECT_FALSE(store.IsCrypted()) << nFailAt;
        EXPECT_EQ(KeysOf(store), ids);
        for (const CKey& key : keys) {
            CKey keyOut;
            ASSERT_TRUE(store.GetKey(key.GetPubKey().GetID(), keyOut));
            EXPECT_EQ(SecretOf(keyOut), SecretOf(key));
        }
        // And it can still be encrypted afterwards.
        store.nFailAtCall = -1;
        EXPECT_TRUE(store.EncryptKeys(NewMasterKey()));
    }

    // A master key that is not 32 bytes is refused before anything changes.
    TestStore store;
    ASSERT_TRUE(store.AddKey(keys[0]));
    EXPECT_FALSE(store.EncryptKeys(Material(Bytes(31, 1))));
    EXPECT_FALSE(store.EncryptKeys(CKeyingMaterial()));
    EXPECT_FALSE(store.IsCrypted());
    EXPECT_EQ(store.nCalls, 0);
}

TEST(CryptoKeyStoreTests, LockWipesTheMasterKeyAndSignalsOutsideTheLock)
{
    TestStore store;
    ASSERT_TRUE(store.AddKey(NewKey(true)));
    const CKeyingMaterial vMasterKey = NewMasterKey();
    ASSERT_TRUE(store.EncryptKeys(vMasterKey));

    std::vector<bool> lockFree;
    store.NotifyStatusChanged.connect([&](CCryptoKeyStore* pstore) {
        EXPECT_EQ(pstore, &store);
        // Another thread can take the store's lock while the signal runs.
        bool fFree = false;
        std::thread([&] {
            TRY_LOCK(store.KeyStoreLock(), lockStore);
            fFree = lockStore;
        }).join();
        lockFree.push_back(fFree);
    });

    ASSERT_TRUE(store.Unlock(vMasterKey));
    const CKeyingMaterial& held = CryptoKeyStoreInspector::MasterKey(store);
    ASSERT_EQ(held, vMasterKey);
    const unsigned char* buffer = held.data();
    ASSERT_GE(held.capacity(), 32u);

    ASSERT_TRUE(store.Lock());
    EXPECT_TRUE(held.empty());
    // The buffer stays allocated (same storage), and holds no key byte.
    ASSERT_EQ(held.data(), buffer);
    EXPECT_TRUE(AllZero(buffer, 32));

    EXPECT_EQ(lockFree, (std::vector<bool>{true, true}));
}
