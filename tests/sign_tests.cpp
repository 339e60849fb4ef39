// Tests of signing inputs from a key store, verifying signed inputs against
// the outputs they spend, and combining partly signed scriptSigs.
#include "script.h"

#include "core.h"
#include "key.h"
#include "keystore.h"
#include "test_values.h"
#include "util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CKey FixedKey(unsigned char seed)
{
    unsigned char secret[32];
    for (unsigned char& b : secret)
        b = seed;
    CKey key;
    key.Set(secret, secret + 32, true);
    EXPECT_TRUE(key.IsValid());
    return key;
}

// The operations of a script, one item per operation: a push's payload, or
// the opcode byte alone for other opcodes.
std::vector<valtype> Items(const CScript& script)
{
    std::vector<valtype> items;
    CScript::const_iterator pc = script.begin();
    opcodetype op;
    valtype data;
    while (pc < script.end()) {
        EXPECT_TRUE(script.GetOp(pc, op, data));
        items.push_back(op <= OP_PUSHDATA4 ? data : valtype(1, (unsigned char)op));
    }
    return items;
}

CScript ToKeyHash(const CKey& k)
{
    CScript s;
    s.SetDestination(k.GetPubKey().GetID());
    return s;
}

CScript Multi(int m, const std::vector<CKey>& keys)
{
    std::vector<CPubKey> pubs;
    for (const CKey& k : keys)
        pubs.push_back(k.GetPubKey());
    CScript s;
    s.SetMultisig(m, pubs);
    return s;
}

using testutil::P2SH;

// Whether sig (with its hash-type byte) is key's signature of input nIn.
bool SignedBy(const valtype& sig, const CKey& key, const CScript& scriptCode, const CTransaction& tx, unsigned int nIn)
{
    const CPubKey pub = key.GetPubKey();
    return CheckSig(sig, valtype(pub.begin(), pub.end()), scriptCode, tx, nIn, 0, SCRIPT_VERIFY_NOCACHE);
}

class SignTest : public testing::Test
{
protected:
    CBasicKeyStore store;
    CKey k1 = FixedKey(31), k2 = FixedKey(32), k3 = FixedKey(33), absent = FixedKey(34);
    CTransaction txFrom;
    CTransaction txTo;

    // txFrom pays each given script in one output; txTo spends them all and
    // pays one output.
    void Fund(const std::vector<CScript>& scripts)
    {
        txFrom = CTransaction();
        txFrom.nTime = 1400000000;
        txFrom.vin.push_back(CTxIn(uint256(42), 0));
        for (const CScript& s : scripts)
            txFrom.vout.push_back(CTxOut(5 * COIN, s));
        txTo = CTransaction();
        txTo.nTime = 1400000100;
        txTo.strTxComment = "payment";
        for (unsigned int i = 0; i < scripts.size(); i++)
            txTo.vin.push_back(CTxIn(txFrom.GetHash(), i));
        txTo.vout.push_back(CTxOut(4 * COIN, ToKeyHash(absent)));
    }
};

} // namespace

TEST_F(SignTest, PayToKeyHashAndPubKey)
{
    store.AddKey(k1);
    const CScript p2pk = CScript() << k1.GetPubKey() << OP_CHECKSIG;
    Fund({ToKeyHash(k1), p2pk});

    ASSERT_TRUE(SignSignature(store, txFrom, txTo, 0));
    const std::vector<valtype> items = Items(txTo.vin[0].scriptSig);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].back(), SIGHASH_ALL);
    EXPECT_TRUE(SignedBy(items[0], k1, ToKeyHash(k1), txTo, 0));
    const CPubKey pub = k1.GetPubKey();
    EXPECT_EQ(items[1], valtype(pub.begin(), pub.end()));

    ASSERT_TRUE(SignSignature(store, txFrom, txTo, 1));
    const std::vector<valtype> items1 = Items(txTo.vin[1].scriptSig);
    ASSERT_EQ(items1.size(), 1u);
    EXPECT_TRUE(SignedBy(items1[0], k1, p2pk, txTo, 1));

    for (unsigned int nIn = 0; nIn < 2; nIn++) {
        EXPECT_TRUE(VerifySignature(txFrom, txTo, nIn, SCRIPT_VERIFY_NONE, 0));
        EXPECT_TRUE(VerifySignature(txFrom, txTo, nIn, SCRIPT_VERIFY_NOCACHE, SIGHASH_ALL));
        EXPECT_FALSE(VerifySignature(txFrom, txTo, nIn, SCRIPT_VERIFY_NONE, SIGHASH_NONE));
    }

    // Signing commits to the outputs and to the transaction's own fields.
    CTransaction changed = txTo;
    changed.vout[0].nValue++;
    EXPECT_FALSE(VerifySignature(txFrom, changed, 0, SCRIPT_VERIFY_NONE, 0));
    changed = txTo;
    changed.strTxComment = "other";
    EXPECT_FALSE(VerifySignature(txFrom, changed, 0, SCRIPT_VERIFY_NONE, 0));
}

// A key-hash input pushes the public key the store filed with the key, not
// one derived from the secret: a key flagged compressed but filed with the
// uncompressed form of its public key spends an output to that form's hash
// (a derived key would be the compressed form, whose hash differs); a key
// filed under another key's public key pushes that public key, against
// which its signature fails, so the input never verifies.
TEST_F(SignTest, KeyHashInputsPushTheStoredPublicKey)
{
    CKey k1Uncompressed;
    k1Uncompressed.Set(k1.begin(), k1.end(), false);
    const CPubKey pubUncompressed = k1Uncompressed.GetPubKey();
    ASSERT_TRUE(k1.IsCompressed());
    store.AddKeyPubKey(k1, pubUncompressed);
    store.AddKeyPubKey(k1, k2.GetPubKey()); // k2's id holds k1's secret
    CScript toUncompressed;
    toUncompressed.SetDestination(pubUncompressed.GetID());
    Fund({toUncompressed, ToKeyHash(k2)});

    EXPECT_TRUE(SignSignature(store, txFrom, txTo, 0));
    const std::vector<valtype> items = Items(txTo.vin[0].scriptSig);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1], valtype(pubUncompressed.begin(), pubUncompressed.end()));
    EXPECT_TRUE(VerifySignature(txFrom, txTo, 0, SCRIPT_VERIFY_NOCACHE, 0));

    EXPECT_FALSE(SignSignature(store, txFrom, txTo, 1));
    const std::vector<valtype> items1 = Items(txTo.vin[1].scriptSig);
    ASSERT_EQ(items1.size(), 2u);
    const CPubKey pub2 = k2.GetPubKey();
    EXPECT_EQ(items1[1], valtype(pub2.begin(), pub2.end()));
    EXPECT_TRUE(SignedBy(items1[0], k1, ToKeyHash(k2), txTo, 1)) << "k1's signature, which k2's key refuses";
    EXPECT_FALSE(VerifySignature(txFrom, txTo, 1, SCRIPT_VERIFY_NOCACHE, 0));
}

TEST_F(SignTest, MissingKeyOrUnknownOutput)
{
    Fund({ToKeyHash(absent), CScript() << absent.GetPubKey() << OP_CHECKSIG, CScript() << OP_RETURN,
          CScript() << OP_1});
    for (unsigned int nIn = 0; nIn < 4; nIn++) {
        EXPECT_FALSE(SignSignature(store, txFrom, txTo, nIn)) << nIn;
        EXPECT_TRUE(txTo.vin[nIn].scriptSig.empty()) << nIn;
    }
}

TEST_F(SignTest, HashTypes)
{
    store.AddKey(k1);
    Fund({ToKeyHash(k1), ToKeyHash(k1)});
    const struct {
        int nHashType;
        bool fSurvivesNewOutput; // a signature that still holds after an output is added
        bool fSurvivesNewInput;
    } cases[] = {
        {SIGHASH_ALL, false, false},
        {SIGHASH_NONE, true, false},
        {SIGHASH_SINGLE, true, false},
        {SIGHASH_ALL | SIGHASH_ANYONECANPAY, false, true},
        {SIGHASH_NONE | SIGHASH_ANYONECANPAY, true, true},
        {SIGHASH_SINGLE | SIGHASH_ANYONECANPAY, true, true},
    };
    for (const auto& c : cases) {
        CTransaction tx = txTo;
        ASSERT_TRUE(SignSignature(store, txFrom, tx, 0, c.nHashType)) << c.nHashType;
        EXPECT_EQ(Items(tx.vin[0].scriptSig)[0].back(), (unsigned char)c.nHashType);
        EXPECT_TRUE(VerifySignature(txFrom, tx, 0, 0, c.nHashType));
        EXPECT_FALSE(VerifySignature(txFrom, tx, 0, 0, c.nHashType == SIGHASH_ALL ? SIGHASH_NONE : SIGHASH_ALL));

        CTransaction moreOut = tx;
        moreOut.vout.push_back(CTxOut(1, CScript() << OP_1));
        EXPECT_EQ(VerifySignature(txFrom, moreOut, 0, 0, 0), c.fSurvivesNewOutput) << c.nHashType;

        CTransaction moreIn = tx;
        moreIn.vin.push_back(CTxIn(uint256(77), 3));
        EXPECT_EQ(VerifySignature(txFrom, moreIn, 0, 0, 0), c.fSurvivesNewInput) << c.nHashType;
    }
}

TEST_F(SignTest, Multisig)
{
    const CScript multi = Multi(2, {k1, k2, k3});
    Fund({multi});

    // Two of the three keys: OP_0, then the signatures in key order.
    store.AddKey(k3);
    store.AddKey(k1);
    ASSERT_TRUE(SignSignature(store, txFrom, txTo, 0));
    std::vector<valtype> items = Items(txTo.vin[0].scriptSig);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].empty());
    EXPECT_TRUE(SignedBy(items[1], k1, multi, txTo, 0));
    EXPECT_TRUE(SignedBy(items[2], k3, multi, txTo, 0));
    EXPECT_TRUE(VerifySignature(txFrom, txTo, 0, STANDARD_SCRIPT_VERIFY_FLAGS, 0));

    // All three keys: only m signatures are made, the first keys first.
    store.AddKey(k2);
    ASSERT_TRUE(SignSignature(store, txFrom, txTo, 0));
    items = Items(txTo.vin[0].scriptSig);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(SignedBy(items[1], k1, multi, txTo, 0));
    EXPECT_TRUE(SignedBy(items[2], k2, multi, txTo, 0));

    // One key: false, and the partial scriptSig stays.
    CBasicKeyStore one;
    one.AddKey(k2);
    EXPECT_FALSE(SignSignature(one, txFrom, txTo, 0));
    items = Items(txTo.vin[0].scriptSig);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].empty());
    EXPECT_TRUE(SignedBy(items[1], k2, multi, txTo, 0));
    EXPECT_FALSE(VerifySignature(txFrom, txTo, 0, 0, 0));
}

TEST_F(SignTest, PayToScriptHash)
{
    const CScript redeemKeyHash = ToKeyHash(k1);
    const CScript redeemMulti = Multi(2, {k1, k2, k3});
    Fund({P2SH(redeemKeyHash), P2SH(redeemMulti)});

    // Redeem script unknown: false, empty scriptSig.
    EXPECT_FALSE(SignSignature(store, txFrom, txTo, 0));
    EXPECT_TRUE(txTo.vin[0].scriptSig.empty());

    // Redeem script known, its key not: only the redeem script's push.
    store.AddCScript(redeemKeyHash);
    EXPECT_FALSE(SignSignature(store, txFrom, txTo, 0));
    EXPECT_EQ(txTo.vin[0].scriptSig, CScript() << static_cast<const valtype&>(redeemKeyHash));

    // Both: the redeem script's own scriptSig, then the redeem script. The
    // signatures commit to the redeem script, not to the hash output.
    store.AddKey(k1);
    ASSERT_TRUE(SignSignature(store, txFrom, txTo, 0));
    std::vector<valtype> items = Items(txTo.vin[0].scriptSig);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(SignedBy(items[0], k1, redeemKeyHash, txTo, 0));
    EXPECT_EQ(items[2], static_cast<const valtype&>(redeemKeyHash));
    EXPECT_TRUE(VerifySignature(txFrom, txTo, 0, 0, 0));

    store.AddCScript(redeemMulti);
    store.AddKey(k3);
    ASSERT_TRUE(SignSignature(store, txFrom, txTo, 1));
    items = Items(txTo.vin[1].scriptSig);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[0].empty());
    EXPECT_TRUE(SignedBy(items[1], k1, redeemMulti, txTo, 1));
    EXPECT_TRUE(SignedBy(items[2], k3, redeemMulti, txTo, 1));
    EXPECT_EQ(items[3], static_cast<const valtype&>(redeemMulti));
    EXPECT_TRUE(VerifySignature(txFrom, txTo, 1, 0, 0));

    // A redeem script that is itself a script hash is not signed.
    const CScript inner = ToKeyHash(k1);
    const CScript outer = P2SH(inner);
    store.AddCScript(inner);
    store.AddCScript(outer);
    Fund({P2SH(outer)});
    EXPECT_FALSE(SignSignature(store, txFrom, txTo, 0));
    EXPECT_EQ(Items(txTo.vin[0].scriptSig).back(), static_cast<const valtype&>(outer));
}

TEST_F(SignTest, SignWithAnOutputScript)
{
    store.AddKey(k2);
    Fund({ToKeyHash(k2)});
    // The same result without txFrom: the output script alone decides.
    ASSERT_TRUE(SignSignature(store, ToKeyHash(k2), txTo, 0, SIGHASH_ALL));
    EXPECT_TRUE(VerifySignature(txFrom, txTo, 0, 0, 0));
    EXPECT_FALSE(SignSignature(store, ToKeyHash(k1), txTo, 0, SIGHASH_ALL));
}

// BuildScriptSig writes the input's script where the caller says and leaves
// the transaction alone; it answers whether the script is complete, and
// leaves whether it verifies to the caller: a key record holding another
// secret builds a complete script that does not verify.
TEST_F(SignTest, BuildScriptSigLeavesTheTransactionAndTheCheckToTheCaller)
{
    store.AddKey(k1);
    store.AddKey(k2);
    store.AddKeyPubKey(k1, k3.GetPubKey()); // k3's id holds k1's secret
    const CScript multi = Multi(2, {k1, k2});
    store.AddCScript(multi);
    Fund({ToKeyHash(k1), P2SH(multi), ToKeyHash(absent), ToKeyHash(k3)});
    const struct {
        bool fComplete;
        bool fVerifies;
    } expected[] = {{true, true}, {true, true}, {false, false}, {true, false}};

    const CTransaction txBefore = txTo;
    std::vector<CScript> vScripts(txTo.vin.size());
    for (unsigned int nIn = 0; nIn < txTo.vin.size(); nIn++) {
        SCOPED_TRACE(nIn);
        EXPECT_EQ(BuildScriptSig(store, txFrom, txTo, nIn, vScripts[nIn]), expected[nIn].fComplete);
        EXPECT_EQ(txTo.GetHash(), txBefore.GetHash()) << "the transaction is unchanged";
        EXPECT_TRUE(txTo.vin[nIn].scriptSig.empty());
    }
    for (unsigned int nIn = 0; nIn < txTo.vin.size(); nIn++)
        txTo.vin[nIn].scriptSig = vScripts[nIn];
    for (unsigned int nIn = 0; nIn < txTo.vin.size(); nIn++) {
        SCOPED_TRACE(nIn);
        EXPECT_EQ(VerifySignature(txFrom, txTo, nIn, STANDARD_SCRIPT_VERIFY_FLAGS | SCRIPT_VERIFY_NOCACHE, 0),
                  expected[nIn].fVerifies);
        // SignSignature builds the same kind of script and verifies it itself.
        CTransaction tx = txBefore;
        EXPECT_EQ(SignSignature(store, txFrom, tx, nIn), expected[nIn].fVerifies);
        EXPECT_EQ(Items(tx.vin[nIn].scriptSig).size(), Items(vScripts[nIn]).size());
    }
}

// Inputs of every kind the wallet signs, built and verified through one
// hasher of the transaction, verify by the plain interpreter, for each hash
// type; the hasher refuses what the plain interpreter refuses: a key record
// holding another secret, a signature over another transaction.
TEST_F(SignTest, AHasherSignsAndVerifiesAsThePlainHash)
{
    store.AddKey(k1);
    store.AddKey(k2);
    store.AddKey(k3);
    store.AddKeyPubKey(k1, absent.GetPubKey()); // absent's id holds k1's secret
    const CScript multi = Multi(2, {k1, k2, k3});
    const CScript redeemKeyHash = ToKeyHash(k2);
    store.AddCScript(multi);
    store.AddCScript(redeemKeyHash);
    const CScript pubKey = CScript() << k3.GetPubKey() << OP_CHECKSIG;
    Fund({ToKeyHash(k1), pubKey, multi, P2SH(multi), P2SH(redeemKeyHash), ToKeyHash(absent), ToKeyHash(k2)});
    const unsigned int nBroken = 5;
    const int hashTypes[] = {SIGHASH_ALL,
                             SIGHASH_NONE,
                             SIGHASH_SINGLE,
                             SIGHASH_ALL | SIGHASH_ANYONECANPAY,
                             SIGHASH_SINGLE | SIGHASH_ANYONECANPAY};
    for (int nHashType : hashTypes) {
        SCOPED_TRACE(nHashType);
        CTransaction tx = txTo;
        // SINGLE needs an output per input.
        while (tx.vout.size() < tx.vin.size())
            tx.vout.push_back(CTxOut(COIN, ToKeyHash(absent)));
        const CSignatureHasher hasher(tx);
        std::vector<CScript> vScripts(tx.vin.size());
        for (unsigned int nIn = 0; nIn < tx.vin.size(); nIn++)
            ASSERT_TRUE(BuildScriptSig(store, txFrom, tx, nIn, vScripts[nIn], nHashType, &hasher)) << nIn;
        for (unsigned int nIn = 0; nIn < tx.vin.size(); nIn++)
            tx.vin[nIn].scriptSig = vScripts[nIn];
        CTransaction other = tx;
        other.nLockTime++;
        for (unsigned int nIn = 0; nIn < tx.vin.size(); nIn++) {
            SCOPED_TRACE(nIn);
            const CScript& scriptPubKey = txFrom.vout[nIn].scriptPubKey;
            const unsigned int flags = STANDARD_SCRIPT_VERIFY_FLAGS | SCRIPT_VERIFY_NOCACHE;
            EXPECT_EQ(VerifySignature(txFrom, tx, nIn, flags, 0), nIn != nBroken);
            EXPECT_EQ(VerifyScript(tx.vin[nIn].scriptSig, scriptPubKey, tx, nIn, flags, 0, &hasher), nIn != nBroken);
            const CSignatureHasher otherHasher(other);
            EXPECT_FALSE(VerifyScript(other.vin[nIn].scriptSig, scriptPubKey, other, nIn, flags, 0, &otherHasher));
        }
    }
}

TEST_F(SignTest, VerifySignatureChecksTheSpentTransaction)
{
    store.AddKey(k1);
    Fund({ToKeyHash(k1)});
    ASSERT_TRUE(SignSignature(store, txFrom, txTo, 0));
    ASSERT_TRUE(VerifySignature(txFrom, txTo, 0, 0, 0));

    // Another transaction with the very same output: the hash differs.
    CTransaction otherFrom = txFrom;
    otherFrom.nTime++;
    EXPECT_FALSE(VerifySignature(otherFrom, txTo, 0, 0, 0));

    // An output index past txFrom's outputs.
    CTransaction badIndex = txTo;
    badIndex.vin[0].prevout.n = 1;
    EXPECT_FALSE(VerifySignature(txFrom, badIndex, 0, 0, 0));
}

TEST_F(SignTest, PreconditionsAreAssertions)
{
    store.AddKey(k1);
    Fund({ToKeyHash(k1)});
    CTransaction tx = txTo;
    EXPECT_DEATH(SignSignature(store, txFrom, tx, 1), "nIn < txTo.vin.size\\(\\)");
    CTransaction otherFrom = txFrom;
    otherFrom.nTime++;
    EXPECT_DEATH(SignSignature(store, otherFrom, tx, 0), "txin.prevout.hash == txFrom.GetHash\\(\\)");
    tx.vin[0].prevout.n = 5;
    EXPECT_DEATH(SignSignature(store, txFrom, tx, 0), "txin.prevout.n < txFrom.vout.size\\(\\)");
    EXPECT_DEATH(VerifySignature(txFrom, tx, 3, 0, 0), "nIn < txTo.vin.size\\(\\)");
    CScript script;
    EXPECT_DEATH(BuildScriptSig(store, txFrom, tx, 1, script), "nIn < txTo.vin.size\\(\\)");
    EXPECT_DEATH(BuildScriptSig(store, otherFrom, txTo, 0, script), "txin.prevout.hash == txFrom.GetHash\\(\\)");
}

// ---------------------------------------------------------------------------
// Combining
// ---------------------------------------------------------------------------

TEST_F(SignTest, CombineMultisig)
{
    const CScript multi = Multi(2, {k1, k2, k3});
    Fund({multi});
    const CScript& spk = multi;

    CBasicKeyStore s1, s3;
    s1.AddKey(k1);
    s3.AddKey(k3);
    CTransaction t1 = txTo, t3 = txTo;
    EXPECT_FALSE(SignSignature(s1, txFrom, t1, 0));
    EXPECT_FALSE(SignSignature(s3, txFrom, t3, 0));
    const CScript& sig1 = t1.vin[0].scriptSig; // OP_0 <k1 sig>
    const CScript& sig3 = t3.vin[0].scriptSig; // OP_0 <k3 sig>
    const valtype a = Items(sig1)[1];
    const valtype c = Items(sig3)[1];

    // Either order gives the signatures in key order, and the result spends.
    const CScript expected = CScript() << OP_0 << a << c;
    EXPECT_EQ(CombineSignatures(spk, txTo, 0, sig1, sig3), expected);
    EXPECT_EQ(CombineSignatures(spk, txTo, 0, sig3, sig1), expected);
    CTransaction combined = txTo;
    combined.vin[0].scriptSig = expected;
    EXPECT_TRUE(VerifySignature(txFrom, combined, 0, 0, 0));

    // Invalid signatures are dropped; an empty slot is filled.
    valtype bad = a;
    bad[6] ^= 1;
    EXPECT_EQ(CombineSignatures(spk, txTo, 0, CScript() << OP_0 << bad, sig3), CScript() << OP_0 << c << OP_0);
    // A signature of another transaction is not valid here.
    CTransaction other = txTo;
    other.nLockTime = 9;
    CTransaction otherSigned = other;
    SignSignature(s1, txFrom, otherSigned, 0);
    EXPECT_EQ(CombineSignatures(spk, txTo, 0, otherSigned.vin[0].scriptSig, sig3), CScript() << OP_0 << c << OP_0);

    // Duplicates count once; a full set stays at m signatures.
    EXPECT_EQ(CombineSignatures(spk, txTo, 0, sig1, sig1), CScript() << OP_0 << a << OP_0);
    EXPECT_EQ(CombineSignatures(spk, txTo, 0, expected, CScript() << OP_0 << a << c), expected);

    // Nothing at all: m empty slots after the extra item.
    EXPECT_EQ(CombineSignatures(spk, txTo, 0, CScript(), CScript()), CScript() << OP_0 << OP_0 << OP_0);
}

TEST_F(SignTest, CombineSingleKeyAndNonstandard)
{
    const CScript p2pk = CScript() << k1.GetPubKey() << OP_CHECKSIG;
    Fund({p2pk, ToKeyHash(k1)});
    store.AddKey(k1);
    CTransaction signedTx = txTo;
    ASSERT_TRUE(SignSignature(store, txFrom, signedTx, 0));
    ASSERT_TRUE(SignSignature(store, txFrom, signedTx, 1));
    const CScript sigPk = signedTx.vin[0].scriptSig;
    const CScript sigPkh = signedTx.vin[1].scriptSig;

    // The first, unless it is empty or starts with an empty item.
    EXPECT_EQ(CombineSignatures(p2pk, txTo, 0, CScript(), sigPk), sigPk);
    EXPECT_EQ(CombineSignatures(p2pk, txTo, 0, CScript() << OP_0, sigPk), sigPk);
    EXPECT_EQ(CombineSignatures(p2pk, txTo, 0, sigPk, CScript()), sigPk);
    EXPECT_EQ(CombineSignatures(ToKeyHash(k1), txTo, 1, sigPkh, CScript() << OP_1), sigPkh);
    // Re-encoded: a non-canonical push of the same item comes back canonical.
    const valtype sigItem = Items(sigPk)[0];
    CScript nonCanonical;
    nonCanonical << OP_PUSHDATA1;
    nonCanonical.push_back((unsigned char)sigItem.size());
    nonCanonical.insert(nonCanonical.end(), sigItem.begin(), sigItem.end());
    EXPECT_EQ(CombineSignatures(p2pk, txTo, 0, CScript(), nonCanonical), sigPk);

    // Unknown outputs keep the longer list (the first when equal), every
    // item re-encoded as a push.
    const CScript nonstd = CScript() << OP_1;
    EXPECT_EQ(CombineSignatures(nonstd, txTo, 0, CScript() << OP_1, CScript() << OP_2 << OP_3),
              CScript() << valtype(1, 2) << valtype(1, 3));
    EXPECT_EQ(CombineSignatures(nonstd, txTo, 0, CScript() << OP_4, CScript() << OP_5), CScript() << valtype(1, 4));
}

TEST_F(SignTest, CombinePayToScriptHash)
{
    const CScript redeem = Multi(2, {k1, k2, k3});
    const CScript spk = P2SH(redeem);
    Fund({spk});
    CBasicKeyStore s1, s2;
    s1.AddKey(k1);
    s1.AddCScript(redeem);
    s2.AddKey(k2);
    s2.AddCScript(redeem);
    CTransaction t1 = txTo, t2 = txTo;
    EXPECT_FALSE(SignSignature(s1, txFrom, t1, 0));
    EXPECT_FALSE(SignSignature(s2, txFrom, t2, 0));
    const CScript& sig1 = t1.vin[0].scriptSig; // OP_0 <k1 sig> <redeem>
    const CScript& sig2 = t2.vin[0].scriptSig; // OP_0 <k2 sig> <redeem>

    const CScript combined = CombineSignatures(spk, txTo, 0, sig1, sig2);
    const std::vector<valtype> items = Items(combined);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[0].empty());
    EXPECT_EQ(items[1], Items(sig1)[1]);
    EXPECT_EQ(items[2], Items(sig2)[1]);
    EXPECT_EQ(items[3], static_cast<const valtype&>(redeem));
    CTransaction done = txTo;
    done.vin[0].scriptSig = combined;
    EXPECT_TRUE(VerifySignature(txFrom, done, 0, 0, 0));

    // When one side has no redeem script, the other is taken as it is.
    EXPECT_EQ(CombineSignatures(spk, txTo, 0, CScript(), sig2), sig2);
    EXPECT_EQ(CombineSignatures(spk, txTo, 0, sig1, CScript() << OP_0), sig1);
}

TEST(PushAll, OnePushPerItem)
{
    EXPECT_EQ(PushAll({}), CScript());
    EXPECT_EQ(PushAll({valtype(), valtype(1, 7), valtype(80, 1)}),
              CScript() << OP_0 << valtype(1, 7) << valtype(80, 1));
}
