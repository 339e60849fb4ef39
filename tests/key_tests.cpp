// Tests of secp256k1 keys and signatures. Where a result is fixed by OpenSSL's
// behaviour (signature verification, DER private keys, public-key recovery as
// the prime-field algorithm computes it) the test computes the expectation with
// OpenSSL directly and compares.
#include "key.h"

#include "hash.h"
#include "key_rand_source.h"
#include "main.h"
#include "serialize.h"
#include "test_values.h"
#include "uint256.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <ios>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The reference side of these tests uses OpenSSL's EC_KEY interface, the one
// whose exact behaviour is expected; OpenSSL 3 marks it deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using testutil::Bytes;

// Takes two digits at a time, so "0102" becomes the bytes 01 02. An odd last digit is dropped and
// an empty string gives no bytes. Digits of either case are read, and std::stoi throws on a pair
// that does not begin with a number.
Bytes ParseHexStr(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Writes lower-case digits, high half of the byte first. The expected strings in the tests are
// compared as text, so they have to be lower case too.
std::string HexOf(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The group order n of secp256k1, then n - 1, (n - 1) / 2 and the field prime p, each as 64 digits
// or 32 bytes. Since n is odd, n - 1 halves exactly: the last digits 4140 become 20a0. p is larger
// than n, which is why an x coordinate can lie in [n, p) and why recovery has to tell r from r +
// n.
const std::string strOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const std::string strOrderMinus1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
const std::string strHalfOrder = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";
const std::string strFieldPrime = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";

// Draws from OpenSSL directly and not through the key random source, so it keeps working while a
// ScopedKeyRandSource is in place. FailedRandomDrawYieldsNoKeyAndNoSignature relies on that.
uint256 RandomHash()
{
    uint256 h;
    RAND_bytes(h.begin(), 32);
    return h;
}

using testutil::NewKey;

// OpenSSL big numbers and points with their owners.
struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
typedef std::unique_ptr<BIGNUM, BnFree> Bn;
// Reads the bytes as a big-endian number into a new BIGNUM that the returned Bn owns. Leading zero
// bytes do not change the value.
Bn BnFromBytes(const unsigned char* p, size_t n) { return Bn(BN_bin2bn(p, (int)n, nullptr)); }
Bn BnFromHex(const std::string& hex)
{
    Bytes b = ParseHexStr(hex);
    return BnFromBytes(b.data(), b.size());
}
// Pads with zero bytes on the left, so the number 1 gives 31 zero bytes and then 01. A number that
// needs more than 32 bytes makes BN_bn2binpad return -1, which fails the expectation.
Bytes Bytes32(const BIGNUM* bn)
{
    Bytes out(32);
    EXPECT_EQ(BN_bn2binpad(bn, out.data(), 32), 32);
    return out;
}

// The r and s of a DER signature, through OpenSSL's decoder.
std::pair<Bn, Bn> DecodeSig(const Bytes& sig)
{
    // d2i_ECDSA_SIG moves the pointer it is given past what it has read, so it gets a copy. It
    // stops at the end of the DER value and does not complain about bytes after it.
    const unsigned char* p = sig.data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, (long)sig.size());
    EXPECT_NE(s, nullptr);
    // The get0 calls lend pointers that belong to s, so r and s are duplicated before s is freed.
    std::pair<Bn, Bn> out(Bn(BN_dup(ECDSA_SIG_get0_r(s))), Bn(BN_dup(ECDSA_SIG_get0_s(s))));
    ECDSA_SIG_free(s);
    return out;
}

Bytes EncodeSig(const BIGNUM* r, const BIGNUM* s)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers. Passing duplicates leaves the caller's r and
    // s with their own owners and avoids a double free.
    ECDSA_SIG_set0(sig, BN_dup(r), BN_dup(s));
    // A null output pointer makes i2d_ECDSA_SIG allocate the buffer itself, which then has to go
    // back through OPENSSL_free. The numbers are encoded as given with no range check, and this
    // lets the tests build signatures with r = 0 or s + n.
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// OpenSSL's verdict: the public key decoded as OpenSSL decodes it, then
// ECDSA_verify; only 1 counts.
bool OpenSSLVerify(const Bytes& pubkey, const uint256& hash, const Bytes& sig)
{
    // An encoded public key does not name its curve, so the EC_KEY must already carry the group
    // when o2i_ECPublicKey reads the point.
    EC_KEY* key = EC_KEY_new_by_curve_name(NID_secp256k1);
    const unsigned char* p = pubkey.data();
    // The && keeps ECDSA_verify from running on a key that did not decode. ECDSA_verify returns 0
    // for a wrong signature and -1 for an error, and comparing with 1 turns both into false.
    bool ok = o2i_ECPublicKey(&key, &p, (long)pubkey.size()) != nullptr &&
              ECDSA_verify(0, hash.begin(), 32, sig.data(), (int)sig.size(), key) == 1;
    EC_KEY_free(key);
    return ok;
}

// The encoding with the other header: hybrid 06/07 from an uncompressed key.
Bytes Hybrid(const CPubKey& pubkey)
{
    // Needs a 65-byte key, because b[64] is the last byte of y and its low bit is the parity. An
    // even y gives header 06 and an odd one 07; x and y stay as they are.
    Bytes b(pubkey.begin(), pubkey.end());
    b[0] = 6 + (b[64] & 1);
    return b;
}

} // namespace

// Sends each number through both CKey::Check and Set followed by IsValid, so the two cannot drift
// apart. The valid range is 1 to n - 1. In the last case the sixteenth byte is fd against fe in n,
// which settles the comparison although the bytes after it are larger than those of n.
TEST(KeyTests, CheckAcceptsExactlyOneToOrderMinusOne)
{
    const struct {
        std::string hex;
        bool valid;
    } cases[] = {
        {std::string(64, '0'), false},
        {std::string(63, '0') + "1", true},
        {strHalfOrder, true},
        {strOrderMinus1, true},
        {strOrder, false},
        {std::string(64, 'f'), false},
        // Larger than n - 1 only in the last byte compared.
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142", false},
        // Smaller at the first differing byte, larger after it.
        {"fffffffffffffffffffffffffffffffdffffffffffffffffffffffffffffffff", true},
    };
    for (const auto& c : cases) {
        Bytes b = ParseHexStr(c.hex);
        EXPECT_EQ(CKey::Check(b.data()), c.valid) << c.hex;
        CKey key;
        key.Set(b.begin(), b.end(), true);
        EXPECT_EQ(key.IsValid(), c.valid) << c.hex;
    }
}

// Each refused Set starts from a key that is valid, so an invalid key afterwards shows that Set
// cleared the old state and did not merely return early.
TEST(KeyTests, SetRefusesWrongLengthAndInvalidatesAValidKey)
{
    CKey key = NewKey(true);
    Bytes secret(key.begin(), key.end());
    // The first 32 bytes are still a good secret. Only the length of 33 can be the reason for the
    // refusal.
    Bytes longer = secret;
    longer.push_back(1);
    key.Set(longer.begin(), longer.end(), true);
    EXPECT_FALSE(key.IsValid());

    key.Set(secret.begin(), secret.end(), false);
    ASSERT_TRUE(key.IsValid());
    EXPECT_FALSE(key.IsCompressed());
    EXPECT_EQ(key.GetPubKey().size(), 65u);

    // Here the length is right and the value is out of range, the other way for Set to refuse.
    Bytes zero(32, 0);
    key.Set(zero.begin(), zero.end(), true);
    EXPECT_FALSE(key.IsValid());
}

namespace {
// Counts the calls to ScriptedSource and selects what the next one writes. It outlives a single
// test, so a test has to reset it before installing the source.
int g_drawCount;
// First draw: zero (out of range); second: n (out of range); then 0x01 bytes.
int ScriptedSource(unsigned char* buf, int num)
{
    // The order is 32 bytes long, so the second draw must not ask for more than that.
    Bytes order = ParseHexStr(strOrder);
    if (g_drawCount == 0)
        memset(buf, 0, num);
    else if (g_drawCount == 1)
        memcpy(buf, order.data(), num);
    else
        memset(buf, 1, num);
    g_drawCount++;
    // Reports success for the out-of-range draws as well, so the caller can reject them only by
    // looking at the value.
    return 1;
}
} // namespace

// MakeNewKey must refuse zero and n and take the third draw, 32 bytes of 01, which lies well below
// n. The count of 3 shows that it redraws after each refusal and stops at the first usable value.
TEST(KeyTests, MakeNewKeyRedrawsUntilInRange)
{
    g_drawCount = 0;
    testutil::ScopedKeyRandSource source(ScriptedSource);
    CKey key;
    ASSERT_TRUE(key.MakeNewKey(true));
    EXPECT_EQ(g_drawCount, 3);
    EXPECT_EQ(Bytes(key.begin(), key.end()), Bytes(32, 1));
    EXPECT_TRUE(key.IsCompressed());
}

TEST(KeyTests, FailedRandomDrawYieldsNoKeyAndNoSignature)
{
    CKey key = NewKey(true);
    ASSERT_TRUE(key.IsValid());
    // The failing MakeNewKey leaves key invalid, and an invalid key cannot sign anyway. This copy
    // stays valid, so the refused signatures below are due to the random source alone.
    CKey old = key;
    {
        // FailingKeyRandSource fills the buffer with 0x42 bytes, which would be a secret within
        // range. Only its return value of 0 tells the caller not to use them. The inner block ends
        // the replacement before the last part of the test.
        testutil::ScopedKeyRandSource source(testutil::FailingKeyRandSource);
        EXPECT_FALSE(key.MakeNewKey(true));
        // A caller that ignores the result must not go on with the old key.
        EXPECT_FALSE(key.IsValid());
        EXPECT_EQ(key.size(), 0u);

        Bytes sig;
        EXPECT_FALSE(old.Sign(RandomHash(), sig));
        EXPECT_FALSE(old.SignCompact(RandomHash(), sig));
    }
    // The source is back: generation works again.
    EXPECT_TRUE(key.MakeNewKey(false));
    EXPECT_TRUE(key.IsValid());
}

// Signs the same hash twice with the same key. The signatures must differ because each one takes a
// fresh random nonce; two different messages signed with a repeated nonce would reveal the secret.
TEST(KeyTests, SignProducesLowSThatVerifiesAndDiffersEachTime)
{
    Bn half = BnFromHex(strHalfOrder);
    for (int i = 0; i < 32; i++) {
        CKey key = NewKey(i % 2 == 0);
        CPubKey pubkey = key.GetPubKey();
        uint256 hash = RandomHash();
        Bytes sig1, sig2;
        ASSERT_TRUE(key.Sign(hash, sig1));
        ASSERT_TRUE(key.Sign(hash, sig2));
        EXPECT_NE(sig1, sig2);
        for (const Bytes& sig : {sig1, sig2}) {
            auto rs = DecodeSig(sig);
            // Both s and n - s satisfy the verification equation for the same r. Sign has to
            // return the smaller of the two, which is at most (n - 1) / 2.
            EXPECT_LE(BN_cmp(rs.second.get(), half.get()), 0);
            // Decoding and encoding again yields the one canonical form, so equal bytes mean that
            // Sign wrote no padding and no long-form lengths.
            EXPECT_EQ(EncodeSig(rs.first.get(), rs.second.get()), sig) << "not canonical DER";
            EXPECT_TRUE(pubkey.Verify(hash, sig));
        }
    }
    // A default-constructed key holds no secret, and both ways of signing must refuse it.
    CKey invalid;
    Bytes sig;
    EXPECT_FALSE(invalid.Sign(RandomHash(), sig));
    EXPECT_FALSE(invalid.SignCompact(RandomHash(), sig));
}

// Our Verify against OpenSSL's verify over generated keys and signatures:
// every variant must get the same verdict from both, and the verdict it is
// meant to have.
TEST(KeyTests, VerifyAgreesWithOpenSSL)
{
    Bn order = BnFromHex(strOrder);
    struct Case {
        std::string what;
        // Kept as raw bytes and not as a CPubKey, so that OpenSSLVerify decodes exactly the
        // encoding that our side gets.
        Bytes pubkey;
        uint256 hash;
        Bytes sig;
        bool expected;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 24; i++) {
        CKey key = NewKey(i % 2 == 0);
        // Has the same form as key, so in the "wrong key" case the public key differs in its point
        // and not in its length.
        CKey other = NewKey(i % 2 == 0);
        CPubKey pubkey = key.GetPubKey();
        Bytes pub(pubkey.begin(), pubkey.end());
        uint256 hash = RandomHash();
        Bytes sig;
        ASSERT_TRUE(key.Sign(hash, sig));
        auto rs = DecodeSig(sig);

        cases.push_back({"valid", pub, hash, sig, true});
        if (!pubkey.IsCompressed())
            cases.push_back({"hybrid key", Hybrid(pubkey), hash, sig, true});

        // Negating s modulo n gives a second valid signature. Verify accepts it: the low-s rule
        // binds what Sign produces, not what Verify takes.
        Bn highS(BN_new());
        BN_sub(highS.get(), order.get(), rs.second.get());
        cases.push_back({"high S", pub, hash, EncodeSig(rs.first.get(), highS.get()), true});

        Bytes trailing = sig;
        trailing.push_back(0);
        cases.push_back({"trailing byte", pub, hash, trailing, false});

        Bytes longForm = sig;
        // Turns a start such as 30 44 into 30 81 44. The length is the same but takes an extra
        // byte, which DER forbids for lengths below 128.
        longForm.insert(longForm.begin() + 1, 0x81);
        cases.push_back({"long-form length", pub, hash, longForm, false});

        // One more zero byte in front of r, lengths adjusted.
        Bytes padded = sig;
        // Bytes 0 to 3 are the sequence tag, its length, the tag of r and the length of r, so r
        // itself starts at index 4. For example 30 44 02 20 becomes 30 45 02 21 00: the value of r
        // is unchanged and only the encoding is wrong.
        padded.insert(padded.begin() + 4, 0x00);
        padded[1]++;
        padded[3]++;
        cases.push_back({"excess padding", pub, hash, padded, false});

        Bytes truncated(sig.begin(), sig.end() - 1);
        cases.push_back({"truncated", pub, hash, truncated, false});

        Bn sPlusN(BN_new());
        // s + n is congruent to s modulo n, so the equation alone would hold. The case is refused
        // because s must lie in 1 to n - 1.
        BN_add(sPlusN.get(), rs.second.get(), order.get());
        cases.push_back({"s + n", pub, hash, EncodeSig(rs.first.get(), sPlusN.get()), false});

        Bn zero(BN_new());
        BN_zero(zero.get());
        cases.push_back({"r = 0", pub, hash, EncodeSig(zero.get(), rs.second.get()), false});

        CPubKey otherPub = other.GetPubKey();
        cases.push_back({"wrong key", Bytes(otherPub.begin(), otherPub.end()), hash, sig, false});

        uint256 wrongHash = hash;
        // Flips one bit in a byte that moves with i, so the 24 rounds touch the first 24 bytes of
        // the hash in turn.
        wrongHash.begin()[i % 32] ^= 0x01;
        cases.push_back({"wrong hash", pub, wrongHash, sig, false});

        cases.push_back({"empty", pub, hash, Bytes(), false});
    }
    // Both verdicts are compared with the expected one and not with each other, so a failure shows
    // which side departed from it.
    for (const Case& c : cases) {
        CPubKey pubkey(c.pubkey);
        EXPECT_EQ(pubkey.Verify(c.hash, c.sig), c.expected) << c.what;
        EXPECT_EQ(OpenSSLVerify(c.pubkey, c.hash, c.sig), c.expected) << c.what;
    }
}

// Uses a good signature with keys whose encoding is wrong, so that the key is the only cause for
// refusal.
TEST(KeyTests, VerifyRefusesKeysThatDoNotDecode)
{
    CKey key = NewKey(false);
    CPubKey pubkey = key.GetPubKey();
    uint256 hash = RandomHash();
    Bytes sig;
    ASSERT_TRUE(key.Sign(hash, sig));

    Bytes wrongParity = Hybrid(pubkey);
    // Swaps 06 and 07, so the header claims the opposite parity of the y that follows it.
    wrongParity[0] ^= 1;
    Bytes offCurve(pubkey.begin(), pubkey.end());
    // Changes y and leaves x alone. For a given x only y and p - y lie on the curve, so the new
    // pair is not a point.
    offCurve[64] ^= 1;
    for (const Bytes& b : {wrongParity, offCurve}) {
        CPubKey bad(b);
        // IsValid looks only at header and length, which still fit. It takes IsFullyValid to
        // decode the point, so code that needs a real point cannot rely on IsValid.
        EXPECT_TRUE(bad.IsValid());
        EXPECT_FALSE(bad.IsFullyValid());
        EXPECT_FALSE(bad.Verify(hash, sig));
        EXPECT_FALSE(OpenSSLVerify(b, hash, sig));
    }
    // The counterpart to wrongParity: a hybrid key whose header matches y is a full key.
    EXPECT_TRUE(CPubKey(Hybrid(pubkey)).IsFullyValid());
    EXPECT_FALSE(CPubKey().Verify(hash, sig));
}

// Tries every header byte with both lengths. Header 2 with 33 bytes gives size 33, but with 65
// bytes it gives size 0, as do unknown headers at either length. The 0x11 filling need not be a
// point, because neither size nor IsValid decodes it.
TEST(KeyTests, PublicKeyHeaderFixesLength)
{
    for (int h = 0; h < 256; h++) {
        unsigned int expected = (h == 2 || h == 3) ? 33 : (h == 4 || h == 6 || h == 7) ? 65 : 0;
        for (size_t len : {33u, 65u}) {
            Bytes b(len, 0x11);
            b[0] = (unsigned char)h;
            CPubKey pubkey(b);
            EXPECT_EQ(pubkey.size(), len == expected ? expected : 0u) << h << " " << len;
            EXPECT_EQ(pubkey.IsValid(), len == expected);
        }
    }
    EXPECT_FALSE(CPubKey(Bytes()).IsValid());
    EXPECT_FALSE(CPubKey().IsValid());
    // An invalid key hashes nothing.
    EXPECT_EQ(CPubKey().GetID(), CKeyID(Hash160(Bytes())));
}

TEST(KeyTests, PublicKeyOrderingAndEquality)
{
    Bytes a(33, 0x20), b(33, 0x20);
    a[0] = 2;
    b[0] = 3;
    // The second byte of b is now smaller than that of a (00 against 20). Had it any say before
    // the header, b would sort first.
    b[1] = 0x00;
    // The first byte decides before any other.
    EXPECT_TRUE(CPubKey(a) < CPubKey(b));
    EXPECT_FALSE(CPubKey(b) < CPubKey(a));
    Bytes c = a;
    // Differs from a in the very last byte only, so the comparison must run through the whole key.
    c[32] = 0x21;
    EXPECT_TRUE(CPubKey(a) < CPubKey(c));
    EXPECT_TRUE(CPubKey(a) != CPubKey(c));
    EXPECT_TRUE(CPubKey(a) == CPubKey(a));
    // An invalid left key is never less.
    EXPECT_FALSE(CPubKey() < CPubKey(a));
    EXPECT_FALSE(CPubKey() < CPubKey());
}

TEST(KeyTests, PublicKeySerialization)
{
    CPubKey compressed = NewKey(true).GetPubKey();
    CPubKey uncompressed = NewKey(false).GetPubKey();
    for (const CPubKey& pubkey : {compressed, uncompressed, CPubKey()}) {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << pubkey;
        // The key is written as a length count and then its bytes. The sizes 0, 33 and 65 all fit
        // the one-byte form of the count, and an invalid key is written as a single zero byte.
        EXPECT_EQ(ss.size(), pubkey.size() + 1);
        EXPECT_EQ(pubkey.GetSerializeSize(SER_NETWORK, PROTOCOL_VERSION), pubkey.size() + 1);
        CPubKey read;
        ss >> read;
        EXPECT_EQ(read, pubkey);
        EXPECT_EQ(read.IsValid(), pubkey.IsValid());
    }

    // Counts that do not match the header, or exceed 65, give an invalid key
    // and consume exactly the announced bytes.
    const struct {
        // A count below 253 is its own compact size encoding, so it can be written as a plain
        // byte. The first two cases exceed 65, the next two contradict the header, and the last
        // has no body, so its header goes unused.
        unsigned char count;
        unsigned char header;
    } cases[] = {{66, 4}, {200, 2}, {33, 4}, {65, 2}, {0, 2}};
    for (const auto& c : cases) {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        Bytes body(c.count, 0x42);
        if (c.count)
            body[0] = c.header;
        ss << c.count;
        ss.write((const char*)body.data(), body.size());
        // A marker behind the key. If it is the only byte left after reading, the bad key consumed
        // its announced length exactly and the next field of a stream would still be read from the
        // right place.
        ss << (unsigned char)0xEE;
        CPubKey read = compressed; // a stale valid key must not survive
        ss >> read;
        EXPECT_FALSE(read.IsValid()) << int(c.count);
        ASSERT_EQ(ss.size(), 1u) << int(c.count);
        EXPECT_EQ((unsigned char)ss[0], 0xEE);
    }

    // A count beyond the stream's end throws instead of allocating.
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    // Announces a million bytes while the stream holds one.
    WriteCompactSize(ss, 1000000);
    ss << (unsigned char)1;
    CPubKey read;
    EXPECT_THROW(ss >> read, std::ios_base::failure);
}

TEST(KeyTests, DecompressKeepsThePointAndTakesTheUncompressedId)
{
    CKey key = NewKey(true);
    CPubKey compressed = key.GetPubKey();
    CKey uncompressedKey;
    // The same secret marked as uncompressed gives the expected encoding by a way that does not
    // involve Decompress.
    uncompressedKey.Set(key.begin(), key.end(), false);
    CPubKey expected = uncompressedKey.GetPubKey();

    CPubKey pubkey = compressed;
    ASSERT_TRUE(pubkey.Decompress());
    EXPECT_EQ(pubkey.size(), 65u);
    EXPECT_EQ(pubkey[0], 4);
    EXPECT_EQ(pubkey, expected);
    EXPECT_EQ(pubkey.GetID(), expected.GetID());
    // The ID is a hash of the encoded bytes, so the same point has one ID per form. After
    // Decompress the key no longer matches an ID taken from its compressed form.
    EXPECT_NE(pubkey.GetID(), compressed.GetID());

    // Decompress also replaces a hybrid header by 04, so the result equals the plain uncompressed
    // key.
    CPubKey hybrid(Hybrid(expected));
    ASSERT_TRUE(hybrid.Decompress());
    EXPECT_EQ(hybrid, expected);

    CPubKey invalid;
    EXPECT_FALSE(invalid.Decompress());
    Bytes offCurve(expected.begin(), expected.end());
    offCurve[64] ^= 1;
    CPubKey bad(offCurve);
    EXPECT_FALSE(bad.Decompress());
}

// Covers the header byte of compact signatures, which is 27 plus a recovery id from 0 to 3, plus 4
// for a compressed key. The 64 bytes after it are r and s.
TEST(KeyTests, CompactSignatureHeadersAndRecovery)
{
    for (int i = 0; i < 16; i++) {
        bool fCompressed = i % 2 == 0;
        CKey key = NewKey(fCompressed);
        CPubKey pubkey = key.GetPubKey();
        uint256 hash = RandomHash();
        Bytes sig;
        ASSERT_TRUE(key.SignCompact(hash, sig));
        ASSERT_EQ(sig.size(), 65u);
        if (fCompressed) {
            EXPECT_GE(sig[0], 31);
            EXPECT_LE(sig[0], 34);
        } else {
            EXPECT_GE(sig[0], 27);
            EXPECT_LE(sig[0], 30);
        }
        CPubKey recovered;
        ASSERT_TRUE(recovered.RecoverCompact(hash, sig));
        EXPECT_EQ(recovered, pubkey);
        EXPECT_TRUE(pubkey.VerifyCompact(hash, sig));

        // The other form of the same key verifies too: VerifyCompact encodes in
        // the key's own form whatever the header says.
        CKey otherForm;
        otherForm.Set(key.begin(), key.end(), !fCompressed);
        EXPECT_TRUE(otherForm.GetPubKey().VerifyCompact(hash, sig));

        uint256 wrongHash = hash;
        wrongHash.begin()[0] ^= 1;
        EXPECT_FALSE(pubkey.VerifyCompact(wrongHash, sig));

        // Every header byte: accepted exactly for 27-29 and 31-33, compressed
        // result for 31-33.
        int recid = (sig[0] - 27) & 3;
        for (int h = 0; h < 256; h++) {
            Bytes mutated = sig;
            mutated[0] = (unsigned char)h;
            // Starts as a known key and not as an empty one, so that a refused recovery can be
            // seen to leave it untouched.
            CPubKey out = pubkey;
            // Headers 30 and 34, which stand for recovery id 3, are refused along with the bytes
            // outside 27 to 34.
            bool accepted = (h >= 27 && h <= 29) || (h >= 31 && h <= 33);
            bool ok = out.RecoverCompact(hash, mutated);
            if (!accepted) {
                EXPECT_FALSE(ok) << h;
                EXPECT_EQ(out, pubkey) << "a refused recovery changed the key";
                EXPECT_FALSE(pubkey.VerifyCompact(hash, mutated)) << h;
                continue;
            }
            // Parity 0 and 1 with x = r always find a point.
            if (((h - 27) & 2) == 0) {
                EXPECT_TRUE(ok) << h;
            }
            // Reached for headers 29 and 33 as well. There x is r + n, which is rarely below p, so
            // failing to recover a key is a normal result for them.
            if (!ok)
                continue;
            EXPECT_EQ(out.IsCompressed(), h >= 31) << h;
            // The other ids may recover some key, but only the id of the signature itself has to
            // give the signer's point, in the form the mutated header names.
            if (((h - 27) & 3) == recid) {
                CKey sameForm;
                sameForm.Set(key.begin(), key.end(), h >= 31);
                EXPECT_EQ(out, sameForm.GetPubKey()) << h;
            }
        }

        for (size_t len : {0u, 64u, 66u}) {
            Bytes resized = sig;
            resized.resize(len);
            CPubKey out;
            EXPECT_FALSE(out.RecoverCompact(hash, resized)) << len;
            EXPECT_FALSE(pubkey.VerifyCompact(hash, resized)) << len;
        }
    }
    // All 65 bytes are 27, so the size and the header are acceptable and the invalid key is what
    // gets refused.
    EXPECT_FALSE(CPubKey().VerifyCompact(RandomHash(), Bytes(65, 27)));
}

namespace {

// Public-key recovery exactly as the prime-field algorithm computes it with
// OpenSSL's big numbers: x = r + (i / 2) n must be below p, R the point with
// that x and parity i mod 2, Q = (-e / r) G + (s / r) R. Returns the
// uncompressed encoding, or nothing where the algorithm gives no key.
std::optional<Bytes> ReferenceRecover(const uint256& hash, const Bytes& r32, const Bytes& s32, int i)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    BN_CTX* ctx = BN_CTX_new();
    const BIGNUM* order = EC_GROUP_get0_order(group);
    Bn p(BN_new()), a(BN_new()), b(BN_new());
    EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx);
    Bn r = BnFromBytes(r32.data(), 32), s = BnFromBytes(s32.data(), 32), e = BnFromBytes(hash.begin(), 32);
    // With i / 2 = 0 the product is zero and x is r; with i = 2 it is n, and x becomes n + r. No
    // reduction takes place, so x can reach p or beyond and is tested for that below.
    Bn x(BN_dup(order));
    BN_mul_word(x.get(), i / 2);
    BN_add(x.get(), x.get(), r.get());
    std::optional<Bytes> result;
    EC_POINT* R = EC_POINT_new(group);
    EC_POINT* Q = EC_POINT_new(group);
    Bn zero(BN_new()), eNeg(BN_new()), rInv(BN_new()), sr(BN_new()), er(BN_new());
    BN_zero(zero.get());
    // Each step runs only if the one before it succeeded, and any failure leaves result empty. A
    // multiple of n has no inverse, so r = 0 and r = n can never get through. The products are
    // reduced modulo n, which is why s and s + n act alike here. EC_POINT_mul computes er times
    // the generator plus sr times R.
    if (BN_cmp(x.get(), p.get()) < 0 && EC_POINT_set_compressed_coordinates(group, R, x.get(), i % 2, ctx) == 1 &&
        BN_mod_sub(eNeg.get(), zero.get(), e.get(), order, ctx) == 1 &&
        BN_mod_inverse(rInv.get(), r.get(), order, ctx) != nullptr &&
        BN_mod_mul(sr.get(), s.get(), rInv.get(), order, ctx) == 1 &&
        BN_mod_mul(er.get(), eNeg.get(), rInv.get(), order, ctx) == 1 &&
        EC_POINT_mul(group, Q, er.get(), R, sr.get(), ctx) == 1 && !EC_POINT_is_at_infinity(group, Q)) {
        Bytes out(65);
        EC_POINT_point2oct(group, Q, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx);
        result = out;
    }
    // An x without a point, or an r without an inverse, leaves entries in OpenSSL's error queue.
    // They are expected here and must not show up in later calls.
    ERR_clear_error();
    EC_POINT_free(R);
    EC_POINT_free(Q);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    return result;
}

// Builds the 65-byte compact signature with header 27 + i, the range for uncompressed keys. The
// result is therefore a 65-byte encoding that compares directly with what ReferenceRecover
// returns.
std::optional<Bytes> OurRecover(const uint256& hash, const Bytes& r32, const Bytes& s32, int i)
{
    Bytes sig;
    sig.push_back(27 + i);
    sig.insert(sig.end(), r32.begin(), r32.end());
    sig.insert(sig.end(), s32.begin(), s32.end());
    CPubKey pubkey;
    if (!pubkey.RecoverCompact(hash, sig))
        return std::nullopt;
    EXPECT_FALSE(pubkey.IsCompressed());
    return Bytes(pubkey.begin(), pubkey.end());
}

// The first number r = x0 + k (k = 1, 2, ...) for which r + offset is the x
// coordinate of a curve point.
Bytes FindX(const BIGNUM* x0, const BIGNUM* offset)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    BN_CTX* ctx = BN_CTX_new();
    EC_POINT* R = EC_POINT_new(group);
    Bn x(BN_new());
    // The search begins at x0 + offset + 1. FindX(0, n) tests x = n + 1 first, which stands for r
    // = 1; FindX(n, 0) also tests n + 1 first, but there r is n + 1 itself.
    BN_add(x.get(), x0, offset);
    BN_add_word(x.get(), 1);
    Bytes out;
    // About half of all x values belong to a point, so 200 attempts are ample. If none fits, the
    // result is empty and the expectation at the end fails.
    for (int k = 0; k < 200; k++) {
        if (EC_POINT_set_compressed_coordinates(group, R, x.get(), 0, ctx) == 1) {
            Bn r(BN_new());
            BN_sub(r.get(), x.get(), offset);
            out = Bytes32(r.get());
            break;
        }
        BN_add_word(x.get(), 1);
    }
    ERR_clear_error();
    EC_POINT_free(R);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    EXPECT_FALSE(out.empty());
    return out;
}

} // namespace

// Runs ReferenceRecover and OurRecover on the same r, s and i, with real signatures first and then
// values at the edges of the ranges. The edge values have to be constructed, because a random r
// practically never falls at or above n, or below p - n.
TEST(KeyTests, RecoverCompactMatchesThePrimeFieldAlgorithm)
{
    Bn order = BnFromHex(strOrder), prime = BnFromHex(strFieldPrime);
    Bn zero(BN_new()), pMinusN(BN_new());
    BN_zero(zero.get());
    // The smallest r for which r + n is no longer below p.
    BN_sub(pMinusN.get(), prime.get(), order.get());
    Bytes nBytes = Bytes32(order.get()), pBytes = Bytes32(prime.get());

    struct Case {
        std::string what;
        Bytes r, s;
        int i;
        bool expectKey;
    };
    std::vector<Case> cases;
    // Adds a small number to a copy, so order and zero stay usable for further cases.
    auto add = [](const BIGNUM* a, unsigned long w) {
        Bn out(BN_dup(a));
        BN_add_word(out.get(), w);
        return Bytes32(out.get());
    };
    for (int k = 0; k < 8; k++) {
        CKey key = NewKey(false);
        uint256 hash = RandomHash();
        Bytes sig;
        ASSERT_TRUE(key.SignCompact(hash, sig));
        Bytes r(sig.begin() + 1, sig.begin() + 33), s(sig.begin() + 33, sig.end());
        int i = sig[0] - 27;
        // RecoverCompact does not take recovery id 3, so such a signature would have no key to
        // compare.
        if (i > 2)
            continue;
        cases.push_back({"signed", r, s, i, true});
        cases.push_back({"other parity", r, s, i ^ 1, true});
        // s and s + n act alike (s + n still fits 32 bytes only for small s,
        // so use a small s instead).
        Bytes smallS(32, 0);
        // Runs from 1 to 8. The matching n + 1 to n + 8 still fit into 32 bytes, so the pair shows
        // that a second encoding of s is accepted.
        smallS[31] = (unsigned char)(k + 1);
        cases.push_back({"small s", r, smallS, i & 1, true});
        cases.push_back({"s = n + small", r, add(order.get(), k + 1), i & 1, true});
    }
    // r in [n, p): the algorithm takes x = r itself.
    Bytes rAboveN = FindX(order.get(), zero.get());
    Bn rAboveNBn = BnFromBytes(rAboveN.data(), 32);
    // Makes sure the search really delivered an r in the upper range; otherwise the three cases
    // below would test nothing special.
    ASSERT_GE(BN_cmp(rAboveNBn.get(), order.get()), 0);
    Bytes s1 = add(zero.get(), 12345);
    cases.push_back({"r >= n, i = 0", rAboveN, s1, 0, true});
    cases.push_back({"r >= n, i = 1", rAboveN, s1, 1, true});
    // With i = 2 x would be r + n, at least 2n and so far above p.
    cases.push_back({"r >= n, i = 2", rAboveN, s1, 2, false});
    // i = 2: x = r + n, which must be below p.
    Bytes rSmall = FindX(zero.get(), order.get());
    cases.push_back({"i = 2, small r", rSmall, s1, 2, true});
    // Here x comes out as exactly p, the first value that is too large.
    cases.push_back({"i = 2, r = p - n", Bytes32(pMinusN.get()), s1, 2, false});
    cases.push_back({"r = p", pBytes, s1, 0, false});
    cases.push_back({"r = 0", Bytes(32, 0), s1, 0, false});
    cases.push_back({"r = n", nBytes, s1, 0, false});

    // A fresh hash for each case is enough, since whether a key comes out depends in practice on
    // r, s and i. The reference is held to expectKey first, so two empty results cannot agree by
    // mistake.
    for (const Case& c : cases) {
        uint256 hash = RandomHash();
        auto expected = ReferenceRecover(hash, c.r, c.s, c.i);
        auto ours = OurRecover(hash, c.r, c.s, c.i);
        EXPECT_EQ(expected.has_value(), c.expectKey) << c.what;
        EXPECT_EQ(ours, expected) << c.what;
    }

    // s = 0 (mod n) is a degenerate signature: the algorithm would return
    // (-e / r) G, a key that does not depend on R at all. It is refused.
    uint256 hash = RandomHash();
    // Zero and n are the two 32-byte encodings of s = 0 modulo n. This is the one place where our
    // result departs from the reference on purpose.
    for (const Bytes& s : {Bytes(32, 0), nBytes}) {
        EXPECT_TRUE(ReferenceRecover(hash, rSmall, s, 2).has_value());
        EXPECT_FALSE(OurRecover(hash, rSmall, s, 2).has_value());
    }
}

// Ties the message prefix and its serialization to known values. A change in either would make
// signatures made earlier stop matching their messages.
TEST(KeyTests, SignedMessageHash)
{
    // The prefix signing and verification use is exactly this text.
    EXPECT_EQ(strMessageMagic, "Kovrel Signed Message:\n");
    // Both strings are serialized with a length in front, so the border between prefix and message
    // cannot shift.
    auto messageHash = [](const std::string& message) {
        CHashWriter ss(SER_GETHASH, 0);
        ss << strMessageMagic << message;
        return ss.GetHash();
    };
    uint256 empty = messageHash("");
    EXPECT_EQ(empty.GetHex(), "1bd6525e7bfefdddbe5e7f303b4d861e029c020a362ad56eca0406d895ddf9cd");
    // The serialized magic text and a single zero byte.
    std::string raw = std::string(1, '\x17') + "Kovrel Signed Message:\n" + std::string(1, '\0');
    // The leading 0x17 is 23, the length of the magic text including its newline, and the final
    // zero byte is the length of the empty message.
    EXPECT_EQ(empty, Hash(raw.begin(), raw.end()));

    CKey key = NewKey(true);
    uint256 hash = messageHash("pay the baker");
    Bytes sig;
    ASSERT_TRUE(key.SignCompact(hash, sig));
    CPubKey recovered;
    ASSERT_TRUE(recovered.RecoverCompact(hash, sig));
    EXPECT_EQ(recovered.GetID(), key.GetPubKey().GetID());
    // Recovery still succeeds for another message, but it yields some other key. Success alone
    // therefore proves nothing; the recovered ID has to be compared with the expected signer.
    ASSERT_TRUE(recovered.RecoverCompact(messageHash("pay the butcher"), sig));
    EXPECT_NE(recovered.GetID(), key.GetPubKey().GetID());
}

// The number is big-endian and may have any length. Leading zero bytes do not count, so 33 bytes
// starting with 00 can pass, while 01 followed by 32 zero bytes is 2^256 and too large. The last
// argument lowers the upper limit from n - 1 to (n - 1) / 2.
TEST(KeyTests, CheckSignatureElement)
{
    const struct {
        std::string hex;
        bool full, half;
    } cases[] = {
        {"", false, false},
        {"00", false, false},
        {"0000000000", false, false},
        {"01", true, true},
        {"000001", true, true},
        {strHalfOrder, true, true},
        {"00" + strHalfOrder, true, true},
        {"7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a1", true, false},
        {strOrderMinus1, true, false},
        {"0000" + strOrderMinus1, true, false},
        {strOrder, false, false},
        {"01" + std::string(64, '0'), false, false},
    };
    for (const auto& c : cases) {
        Bytes b = ParseHexStr(c.hex);
        EXPECT_EQ(CKey::CheckSignatureElement(b.data(), (int)b.size(), false), c.full) << c.hex;
        EXPECT_EQ(CKey::CheckSignatureElement(b.data(), (int)b.size(), true), c.half) << c.hex;
    }
}

// The decoding rules of block signatures: those of the OpenSSL 1.x decoder
// that accepted them, then the canonical encoding.
TEST(KeyTests, ReserealizeSignatureDecodesLenientlyAndWritesCanonicalDer)
{
    const std::string canon = "3006020101020102"; // r = 1, s = 2
    // Some inputs, read byte by byte: 02 01 81 is taken as 129 and not as a negative number, so it
    // is written back as 02 02 00 81 and the sequence length grows from 6 to 7. In 3f 10 the low
    // five bits of the first byte are all set, which moves the tag number into the next byte,
    // 0x10, the tag of a sequence. In 30 80 the length is open and two zero bytes end the
    // sequence.
    const struct {
        std::string what, in, out; // out empty: refused
    } cases[] = {
        {"canonical", canon, canon},
        {"trailing bytes", canon + "00ff", canon},
        {"long-form lengths", "3081070281010102" "0102", canon},
        {"long-form length with zero bytes", "30820006020101020102", canon},
        {"padded number", "3007020200010201" "02", canon},
        {"set top bit read as unsigned", "3006020181020102", "300702020081020102"},
        {"empty number is zero", "30050200020102", "3006020100020102"},
        {"indefinite sequence", "30800201010201020000", canon},
        {"indefinite sequence, trailing bytes", "30800201010201020000ffff", canon},
        {"high-tag-number sequence", "3f1006020101020102", canon},
        {"zero-length number in indefinite sequence", "3080020101028200000000", "3006020101020100"},
        {"indefinite sequence without end mark", "3080020101020102", ""},
        {"end mark before s", "30800201010000", ""},
        {"extra byte inside sequence", "300702010102010200", ""},
        {"sequence longer than input", "3007020101020102", ""},
        {"number longer than sequence", "3006020101020202", ""},
        {"one number", "3003020101", ""},
        {"constructed number", "3006220101020102", ""},
        {"indefinite number", "30070280010000020102", ""},
        {"context-class number", "3006820101020102", ""},
        {"set instead of sequence", "3106020101020102", ""},
        {"primitive sequence", "1006020101020102", ""},
        {"long length without a following byte", "300702010102820000", ""},
        {"nine length bytes", "3089010000000000000000", ""},
        {"identifier only", "30", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        Bytes sig = ParseHexStr(c.in);
        bool ok = CKey::ReserealizeSignature(sig);
        EXPECT_EQ(ok, !c.out.empty()) << c.what;
        // A refused signature must come back byte for byte as it went in; an accepted one is
        // replaced in place.
        EXPECT_EQ(HexOf(sig.data(), sig.size()), ok ? c.out : c.in) << c.what;
    }
}

// Whatever OpenSSL 3 (which decodes more strictly) accepts must come out as
// OpenSSL writes it; a real signature survives every lenient variant.
TEST(KeyTests, ReserealizeSignatureAgreesWithOpenSSLWhereItDecodes)
{
    CKey key = NewKey(true);
    CPubKey pubkey = key.GetPubKey();
    for (int i = 0; i < 16; i++) {
        uint256 hash = RandomHash();
        Bytes sig;
        ASSERT_TRUE(key.Sign(hash, sig));
        auto rs = DecodeSig(sig);
        // An r of 130 bytes, far above n. ReserealizeSignature deals with the encoding and not
        // with the range, and a number this long forces long-form lengths.
        Bytes bigR(130, 0x81);
        Bn big = BnFromBytes(bigR.data(), bigR.size());

        Bytes trailing = sig;
        trailing.push_back(0x00);
        Bytes padded = sig;
        padded.insert(padded.begin() + 4, 0x00);
        padded[1]++;
        padded[3]++;
        Bytes indefinite = sig;
        // Replaces the length byte by 80, the mark for an open length, and then appends the two
        // zero bytes that end such a sequence.
        indefinite[1] = 0x80;
        indefinite.push_back(0);
        indefinite.push_back(0);
        std::vector<Bytes> inputs = {sig, trailing, padded, indefinite, EncodeSig(big.get(), rs.second.get())};
        for (const Bytes& in : inputs) {
            Bytes ours = in;
            ASSERT_TRUE(CKey::ReserealizeSignature(ours)) << HexOf(in.data(), in.size());
            const unsigned char* p = in.data();
            ECDSA_SIG* decoded = d2i_ECDSA_SIG(nullptr, &p, (long)in.size());
            // OpenSSL may refuse the lenient forms, and then there is nothing to compare with. The
            // inputs below 100 bytes are still held to the real signature further down.
            if (decoded) {
                EXPECT_EQ(ours, EncodeSig(ECDSA_SIG_get0_r(decoded), ECDSA_SIG_get0_s(decoded)));
                ECDSA_SIG_free(decoded);
            }
            ERR_clear_error();
            // Separates the variants of the real signature, which stay well below 100 bytes, from
            // the one with the 130-byte r, which cannot verify.
            if (in.size() < 100) {
                EXPECT_EQ(ours, sig);
                EXPECT_TRUE(pubkey.Verify(hash, ours));
            }
        }
        // Verify itself remains strict. A signature in one of these forms passes only after
        // ReserealizeSignature has rewritten it.
        EXPECT_FALSE(pubkey.Verify(hash, padded));
        EXPECT_FALSE(pubkey.Verify(hash, indefinite));
    }
}

namespace {

// DER ECPrivateKey fixtures written by OpenSSL itself, in the forms wallets
// may hold.
enum class DerForm { Named, Explicit, NoParameters, NoPublicKey };

// Builds the key with OpenSSL alone. The curve is a parameter so that keys on foreign curves can
// be written as well, and form chooses which optional parts the DER contains.
CPrivKey OpenSSLPrivKey(int nid, const Bytes& secret, bool fCompressed, DerForm form)
{
    EC_KEY* key = EC_KEY_new_by_curve_name(nid);
    BN_CTX* ctx = BN_CTX_new();
    Bn priv = BnFromBytes(secret.data(), secret.size());
    EC_KEY_set_private_key(key, priv.get());
    EC_POINT* pub = EC_POINT_new(EC_KEY_get0_group(key));
    // With no second point given, this computes priv times the generator, the matching public key.
    // EC_KEY_set_public_key copies it, so pub is still freed here.
    EC_POINT_mul(EC_KEY_get0_group(key), pub, priv.get(), nullptr, nullptr, ctx);
    EC_KEY_set_public_key(key, pub);
    // Decides whether the public key inside the DER takes 33 or 65 bytes. It has no bearing on the
    // secret.
    EC_KEY_set_conv_form(key, fCompressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED);
    if (form == DerForm::Explicit)
        EC_KEY_set_asn1_flag(key, OPENSSL_EC_EXPLICIT_CURVE);
    if (form == DerForm::NoParameters)
        EC_KEY_set_enc_flags(key, EC_PKEY_NO_PARAMETERS);
    if (form == DerForm::NoPublicKey)
        EC_KEY_set_enc_flags(key, EC_PKEY_NO_PUBKEY);
    unsigned char* der = nullptr;
    int len = i2d_ECPrivateKey(key, &der);
    EXPECT_GT(len, 0);
    CPrivKey out(der, der + len);
    OPENSSL_free(der);
    EC_POINT_free(pub);
    BN_CTX_free(ctx);
    EC_KEY_free(key);
    return out;
}

} // namespace

TEST(KeyTests, GetPrivKeyWritesOpenSSLsBytes)
{
    for (bool fCompressed : {true, false}) {
        CKey key = NewKey(fCompressed);
        Bytes secret(key.begin(), key.end());
        CPrivKey der = key.GetPrivKey();
        EXPECT_EQ(der, OpenSSLPrivKey(NID_secp256k1, secret, fCompressed, DerForm::Named));
        // The named-curve form ends with the public key in the key's own form.
        EXPECT_EQ(der.size(), fCompressed ? 118u - 32u : 118u);
        CPubKey pubkey = key.GetPubKey();
        EXPECT_TRUE(std::equal(pubkey.begin(), pubkey.end(), der.end() - pubkey.size()));

        CKey back;
        ASSERT_TRUE(back.SetPrivKey(der, fCompressed));
        EXPECT_EQ(Bytes(back.begin(), back.end()), secret);
        EXPECT_EQ(back.IsCompressed(), fCompressed);
    }
}

TEST(KeyTests, SetPrivKeyAcceptsWhatOpenSSLWritesOnTheCurve)
{
    CKey key = NewKey(true);
    Bytes secret(key.begin(), key.end());
    for (DerForm form : {DerForm::Named, DerForm::Explicit, DerForm::NoParameters, DerForm::NoPublicKey}) {
        for (bool fCompressed : {true, false}) {
            CPrivKey der = OpenSSLPrivKey(NID_secp256k1, secret, fCompressed, form);
            CKey loaded;
            // Asks for the opposite of the form stored in the DER. The argument has to win over
            // the stored encoding.
            ASSERT_TRUE(loaded.SetPrivKey(der, !fCompressed)) << int(form);
            EXPECT_EQ(Bytes(loaded.begin(), loaded.end()), secret);
            EXPECT_EQ(loaded.IsCompressed(), !fCompressed);
        }
    }

    // The 279-byte form with explicit curve parameters that older wallets
    // hold (uncompressed generator and public key).
    CKey uncompressed;
    uncompressed.Set(secret.begin(), secret.end(), false);
    CPubKey pub = uncompressed.GetPubKey();
    Bytes legacy = ParseHexStr("308201130201010420" + HexOf(secret.data(), 32) +
                               "a081a53081a2020101302c06072a8648ce3d0101022100" + strFieldPrime +
                               "3006040100040107044104"
                               "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
                               "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"
                               "022100" + strOrder + "020101a144034200" + HexOf(pub.begin(), 65));
    // The outer header announces 0x0113 = 275 bytes and takes 4 itself, which makes 279.
    ASSERT_EQ(legacy.size(), 279u);
    CKey loaded;
    ASSERT_TRUE(loaded.Load(CPrivKey(legacy.begin(), legacy.end()), pub, false));
    EXPECT_EQ(Bytes(loaded.begin(), loaded.end()), secret);

    // Keys on other curves are refused, even when the secret would not fit
    // into 32 bytes, and leave the key as it was.
    Bytes big(48, 0x5A);
    // The first curve has 32-byte secrets, so only the curve tells such a key from one of ours.
    // The second has 48-byte secrets, which would overrun a 32-byte buffer if copied without
    // looking.
    for (int nid : {NID_X9_62_prime256v1, NID_secp384r1}) {
        Bytes otherSecret = nid == NID_secp384r1 ? big : secret;
        // Skipping the check must not skip the test of the curve, so both settings have to refuse.
        for (bool fSkipCheck : {false, true}) {
            CKey loaded = key;
            CPrivKey der = OpenSSLPrivKey(nid, otherSecret, true, DerForm::Named);
            EXPECT_FALSE(loaded.SetPrivKey(der, true));
            EXPECT_FALSE(loaded.Load(der, key.GetPubKey(), fSkipCheck));
            EXPECT_EQ(Bytes(loaded.begin(), loaded.end()), secret);
        }
    }

    // Starts from an empty key, so the final IsValid shows that none of the garbage was taken as a
    // secret.
    loaded = CKey();
    for (CPrivKey garbage : {CPrivKey(), CPrivKey{0x30, 0x03, 0x02, 0x01, 0x01}, CPrivKey(100, 0x30)}) {
        EXPECT_FALSE(loaded.SetPrivKey(garbage, true));
        EXPECT_FALSE(loaded.Load(garbage, key.GetPubKey(), true));
    }
    EXPECT_FALSE(loaded.IsValid());
}

TEST(KeyTests, LoadWithAndWithoutItsChecks)
{
    CKey key = NewKey(true);
    CKey other = NewKey(true);
    CPubKey pubkey = key.GetPubKey();
    CPrivKey der = key.GetPrivKey();

    CKey loaded;
    ASSERT_TRUE(loaded.Load(der, pubkey, false));
    EXPECT_EQ(loaded.GetPubKey(), pubkey);

    // The given public key decides the form.
    CKey uncompressed;
    uncompressed.Set(key.begin(), key.end(), false);
    ASSERT_TRUE(loaded.Load(der, uncompressed.GetPubKey(), false));
    EXPECT_FALSE(loaded.IsCompressed());

    // A public key that does not belong to the secret: only the skipped
    // check lets it through.
    EXPECT_FALSE(loaded.Load(der, other.GetPubKey(), false));
    EXPECT_TRUE(loaded.Load(der, other.GetPubKey(), true));
    // Even then the secret comes from the DER. The public key passed in only settles the form, so
    // the loaded key's own public key is not the one that was given.
    EXPECT_EQ(Bytes(loaded.begin(), loaded.end()), Bytes(key.begin(), key.end()));

    // A DER key whose stored public point is another key's fails OpenSSL's
    // key check; with the check skipped the secret is taken.
    Bytes secret(key.begin(), key.end());
    CPrivKey mismatched = OpenSSLPrivKey(NID_secp256k1, secret, true, DerForm::Named);
    CPubKey otherPub = other.GetPubKey();
    // The compressed public key is the last 33 bytes of this form, so overwriting them keeps the
    // DER well formed and the secret intact.
    std::copy(otherPub.begin(), otherPub.end(), mismatched.end() - 33);
    CKey checked;
    // SetPrivKey has no way to skip the key check, so only Load with its last argument set can
    // take such a DER.
    EXPECT_FALSE(checked.SetPrivKey(mismatched, true));
    EXPECT_FALSE(checked.Load(mismatched, pubkey, false));
    EXPECT_FALSE(checked.IsValid());
    EXPECT_TRUE(checked.Load(mismatched, pubkey, true));
    EXPECT_EQ(checked.GetPubKey(), pubkey);
}

// Follows one chain from a seed to a master key, a hardened child and a normal grandchild,
// comparing each encoding with a known value, and then reaches the grandchild's public key a
// second way.
TEST(KeyTests, HierarchicalDerivation)
{
    Bytes seed;
    for (int i = 0; i < 16; i++)
        seed.push_back((unsigned char)i);
    CExtKey master;
    master.SetMaster(seed.data(), seed.size());
    // The 74 bytes are 1 of depth, 4 of parent fingerprint, 4 of child number, 32 of chain code
    // and 33 of key. A private key is one byte shorter than a compressed public key and gets a
    // zero byte in front.
    unsigned char code[74];
    master.Encode(code);
    EXPECT_EQ(HexOf(code, 74),
              "000000000000000000b318919240ec8da128dbc3cd6ec06773086a04cda140677a0e0d4309f9fabbea00"
              "e6c8d8c07b68203ba1a3260616208245aa24daf7940631bb999f32a1b8486eaa");

    CExtKey hardened, child;
    // Indexes from 0x80000000 up are hardened and need the private parent. The encoding then
    // starts with depth 01, the fingerprint 4b297da2 and the child number 80000000.
    ASSERT_TRUE(master.Derive(hardened, 0x80000000));
    hardened.Encode(code);
    EXPECT_EQ(HexOf(code, 74),
              "014b297da280000000de29329e9a317508f00515674d104cc2b01092ee53548f25b0de0b09ab39a77000"
              "f1254a4310ad012c3fa33286a53ff72e5f2dd038dfc816b707ae1522b384b06a");
    ASSERT_TRUE(hardened.Derive(child, 1));
    child.Encode(code);
    EXPECT_EQ(HexOf(code, 74),
              "024c9af79c000000015050270d8077e06dd4d371d1a19285d13ebdbf5aa29f0458f6feae2c4d4e93f500"
              "fb7502cba0b1812c747d20be094c0bb564463f3fc89467bcb32e55bb92148d45");

    // Public derivation of the neutered parent gives the neutered child.
    CExtPubKey pubParent = hardened.Neuter(), pubChild;
    // Possible because index 1 is not hardened. This lets a holder of only the public parent
    // compute the children's public keys without any secret.
    ASSERT_TRUE(pubParent.Derive(pubChild, 1));
    unsigned char pubCode[74], expectedCode[74];
    pubChild.Encode(pubCode);
    child.Neuter().Encode(expectedCode);
    EXPECT_EQ(HexOf(pubCode, 74), HexOf(expectedCode, 74));
    EXPECT_EQ(HexOf(pubChild.pubkey.begin(), 33), "037259b7c1a1cdbda0acc5c5728eb9a984e0690406be9a80b1873069855dd55343");

    CExtKey decoded;
    child.Encode(code);
    decoded.Decode(code);
    EXPECT_EQ(Bytes(decoded.key.begin(), decoded.key.end()), Bytes(child.key.begin(), child.key.end()));
    // The 74 bytes carry no flag for the form, so Decode has to mark the key as compressed itself.
    EXPECT_TRUE(decoded.key.IsCompressed());
    CExtPubKey decodedPub;
    decodedPub.Decode(pubCode);
    EXPECT_EQ(decodedPub.pubkey, pubChild.pubkey);
    EXPECT_EQ(decodedPub.nChild, 1u);
    EXPECT_EQ(decodedPub.nDepth, 2);
}

TEST(KeyTests, SanityCheck)
{
    EXPECT_TRUE(ECC_InitSanityCheck());
}

#pragma GCC diagnostic pop
