// Tests of the in-memory key store and the CKeyStore operations it inherits.
#include "keystore.h"

#include "key.h"
#include "script.h"
#include "test_values.h"
#include "util.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testutil::NewKey;

std::vector<unsigned char> Secret(const CKey& key)
{
    return std::vector<unsigned char>(key.begin(), key.end());
}

CScript ScriptOfSize(size_t n, unsigned char fill)
{
    std::vector<unsigned char> bytes(n, fill);
    return CScript(bytes.data(), bytes.data() + bytes.size());
}

CScriptID IdOf(const CScript& script)
{
    return CScriptID(Hash160(script.begin(), script.end()));
}

} // namespace

TEST(KeyStoreTests, KeysAreFiledByTheirPublicKeyAndKeepTheirForm)
{
    CBasicKeyStore store;
    CKey compressed = NewKey(true), uncompressed = NewKey(false);
    ASSERT_TRUE(store.AddKey(compressed));
    ASSERT_TRUE(store.AddKey(uncompressed));

    for (const CKey& key : {compressed, uncompressed}) {
        CPubKey pubkey = key.GetPubKey();
        EXPECT_TRUE(store.HaveKey(pubkey.GetID()));
        CKey out;
        ASSERT_TRUE(store.GetKey(pubkey.GetID(), out));
        EXPECT_TRUE(out.IsValid());
        EXPECT_EQ(out.IsCompressed(), key.IsCompressed());
        EXPECT_EQ(Secret(out), Secret(key));
        CPubKey outPub;
        ASSERT_TRUE(store.GetPubKey(pubkey.GetID(), outPub));
        EXPECT_EQ(outPub, pubkey);
    }
    // The other form of a stored key has another identifier.
    CKey otherForm;
    otherForm.Set(compressed.begin(), compressed.end(), false);
    EXPECT_FALSE(store.HaveKey(otherForm.GetPubKey().GetID()));

    std::set<CKeyID> ids;
    store.GetKeys(ids);
    EXPECT_EQ(ids, (std::set<CKeyID>{compressed.GetPubKey().GetID(), uncompressed.GetPubKey().GetID()}));
}

TEST(KeyStoreTests, AddKeyPubKeyReplacesAndDoesNotCompare)
{
    CBasicKeyStore store;
    CKey first = NewKey(true), second = NewKey(true);
    CPubKey pubkey = first.GetPubKey();
    ASSERT_TRUE(store.AddKeyPubKey(first, pubkey));
    // A second key under the same public key replaces the first, even though
    // it does not belong to that public key.
    ASSERT_TRUE(store.AddKeyPubKey(second, pubkey));
    CKey out;
    ASSERT_TRUE(store.GetKey(pubkey.GetID(), out));
    EXPECT_EQ(Secret(out), Secret(second));
    EXPECT_FALSE(store.HaveKey(second.GetPubKey().GetID()));

    std::set<CKeyID> ids;
    store.GetKeys(ids);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids.count(pubkey.GetID()), 1u);
}

TEST(KeyStoreTests, AbsentEntriesLeaveOutputsUntouched)
{
    CBasicKeyStore store;
    CKey key = NewKey(true);
    CKeyID missing = key.GetPubKey().GetID();

    CKey keyOut = NewKey(false);
    std::vector<unsigned char> before = Secret(keyOut);
    EXPECT_FALSE(store.HaveKey(missing));
    EXPECT_FALSE(store.GetKey(missing, keyOut));
    EXPECT_EQ(Secret(keyOut), before);
    EXPECT_FALSE(keyOut.IsCompressed());

    CPubKey pubOut = key.GetPubKey();
    EXPECT_FALSE(store.GetPubKey(missing, pubOut));
    EXPECT_EQ(pubOut, key.GetPubKey());

    CScript scriptOut = ScriptOfSize(3, 0x51);
    EXPECT_FALSE(store.HaveCScript(IdOf(scriptOut)));
    EXPECT_FALSE(store.GetCScript(IdOf(scriptOut), scriptOut));
    EXPECT_EQ(scriptOut, ScriptOfSize(3, 0x51));

    // GetKeys empties the caller's set even when there is nothing to add.
    std::set<CKeyID> ids{missing};
    store.GetKeys(ids);
    EXPECT_TRUE(ids.empty());
}

TEST(KeyStoreTests, RedeemScriptsUpToTheElementLimit)
{
    CBasicKeyStore store;
    CScript largest = ScriptOfSize(MAX_SCRIPT_ELEMENT_SIZE, 0x61);
    CScript tooLarge = ScriptOfSize(MAX_SCRIPT_ELEMENT_SIZE + 1, 0x61);
    ASSERT_EQ(largest.size(), 520u);

    bool fSaved = fPrintToConsole;
    fPrintToConsole = true;
    testing::internal::CaptureStdout();
    bool addedLargest = store.AddCScript(largest);
    std::string quiet = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    bool addedTooLarge = store.AddCScript(tooLarge);
    std::string logged = testing::internal::GetCapturedStdout();
    fPrintToConsole = fSaved;

    EXPECT_TRUE(addedLargest);
    EXPECT_EQ(quiet, "");
    EXPECT_FALSE(addedTooLarge);
    EXPECT_EQ(logged, "ERROR: CBasicKeyStore::AddCScript() : redeemScripts > 520 bytes are invalid\n");
    EXPECT_FALSE(store.HaveCScript(IdOf(tooLarge)));

    CScript out;
    ASSERT_TRUE(store.HaveCScript(IdOf(largest)));
    ASSERT_TRUE(store.GetCScript(IdOf(largest), out));
    EXPECT_EQ(out, largest);
    ASSERT_TRUE(store.AddCScript(CScript()));
    ASSERT_TRUE(store.GetCScript(IdOf(CScript()), out));
    EXPECT_TRUE(out.empty());
}

namespace {

// A store in the way the wallet's derives: it replaces GetKey and calls the
// base operations while holding the store's lock.
class CLayeredKeyStore : public CBasicKeyStore
{
public:
    CKey keyReplacement;

    bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) override
    {
        LOCK(cs_KeyStore);
        return CBasicKeyStore::AddKeyPubKey(key, pubkey);
    }
    bool GetKey(const CKeyID& address, CKey& keyOut) const override
    {
        LOCK(cs_KeyStore);
        if (!CBasicKeyStore::HaveKey(address))
            return false;
        keyOut = keyReplacement;
        return true;
    }
};

} // namespace

TEST(KeyStoreTests, InheritedOperationsGoThroughTheDerivedStore)
{
    CLayeredKeyStore store;
    CKey key = NewKey(true);
    store.keyReplacement = NewKey(false);
    // AddKey reaches the derived AddKeyPubKey, which re-enters the lock.
    ASSERT_TRUE(store.AddKey(key));
    // GetPubKey answers with the public key filed with the key, not one
    // derived from what the derived GetKey gives.
    CPubKey pubkey;
    ASSERT_TRUE(store.GetPubKey(key.GetPubKey().GetID(), pubkey));
    EXPECT_EQ(pubkey, key.GetPubKey());
}

// GetPubKey is a lookup of the public key handed in with the key: for a
// key filed with the other form of its own public key, that form (a
// derivation would give the key's own form, whose id differs); for a key
// filed under another key's public key, that public key. The store is
// cleared of both together.
TEST(KeyStoreTests, GetPubKeyGivesThePublicKeyFiledWithTheKey)
{
    CBasicKeyStore store;
    const CKey key = NewKey(true), other = NewKey(true);
    CKey uncompressed;
    uncompressed.Set(key.begin(), key.end(), false);
    const CPubKey pubUncompressed = uncompressed.GetPubKey();
    ASSERT_TRUE(store.AddKeyPubKey(key, pubUncompressed));
    ASSERT_TRUE(store.AddKeyPubKey(key, other.GetPubKey()));

    CPubKey out;
    ASSERT_TRUE(store.GetPubKey(pubUncompressed.GetID(), out));
    EXPECT_EQ(out, pubUncompressed);
    EXPECT_FALSE(out.IsCompressed());
    ASSERT_TRUE(store.GetPubKey(other.GetPubKey().GetID(), out));
    EXPECT_EQ(out, other.GetPubKey());
    CKey keyOut;
    ASSERT_TRUE(store.GetKey(other.GetPubKey().GetID(), keyOut));
    EXPECT_EQ(Secret(keyOut), Secret(key));
    EXPECT_FALSE(store.GetPubKey(key.GetPubKey().GetID(), out)) << "filed under neither of its own forms";
}

TEST(KeyStoreTests, ConcurrentUse)
{
    CBasicKeyStore store;
    const int nThreads = 4, nPerThread = 25;
    std::vector<std::vector<CKey>> keys(nThreads);
    for (auto& v : keys)
        for (int i = 0; i < nPerThread; i++)
            v.push_back(NewKey(i % 2 == 0));

    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < nPerThread; i++) {
                store.AddKey(keys[t][i]);
                store.AddCScript(ScriptOfSize(i + 1, (unsigned char)t));
                std::set<CKeyID> ids;
                store.GetKeys(ids);
                CKey out;
                store.GetKey(keys[t][i].GetPubKey().GetID(), out);
            }
        });
    }
    for (auto& th : threads)
        th.join();

    std::set<CKeyID> ids;
    store.GetKeys(ids);
    EXPECT_EQ(ids.size(), (size_t)(nThreads * nPerThread));
    for (int t = 0; t < nThreads; t++)
        for (int i = 0; i < nPerThread; i++)
            EXPECT_TRUE(store.HaveCScript(IdOf(ScriptOfSize(i + 1, (unsigned char)t))));
}
