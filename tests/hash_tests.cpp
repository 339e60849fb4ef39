/*
 * Checks the hashing helpers against fixed digests and against each other: double SHA-256,
 * Hash160, the serializing hash writer, MurmurHash3, HMAC, PBKDF2 and the copyable digest context.
 * Most tests turn raw output into lowercase hex through OutputHex and compare it with a literal,
 * while FromHex and Bytes build the inputs. Where no literal is given, two routes to the same
 * result are compared, such as one range against two, or streamed objects against their serialized
 * bytes. The last test repeats some of this work on several threads at once.
 */
#include "hash.h"
#include "pbkdf2.h"
#include "serialize.h"
#include "uint256.h"
#include "version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Bytes in order, as lowercase hex (no reversal: digest output order).
template <typename It>
std::string OutputHex(It begin, It end)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (It it = begin; it != end; ++it) {
        // The cast matters where char is signed: a byte 0xff would otherwise be -1 and index
        // before the table. The high half goes first, so 0x5d gives "5d".
        unsigned char c = (unsigned char)*it;
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// These two walk the object's bytes from begin() to end(), so the text is in digest order and not
// in the reversed order that GetHex prints.
std::string OutputHex(const uint256& h) { return OutputHex(h.begin(), h.end()); }
std::string OutputHex(const uint160& h) { return OutputHex(h.begin(), h.end()); }

// Takes two digits per byte, so "0011" gives the bytes 0x00 and 0x11. The test i + 1 < size()
// leaves out an odd last digit and keeps the empty string from underflowing an unsigned size.
// std::stoul throws if a pair does not start with a hex digit.
std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
    return v;
}

std::vector<unsigned char> Bytes(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// Double SHA-256 of no bytes and of "abc", in output order; compare them with OutputHex, never
// with GetHex.
const char* const SHA256D_EMPTY = "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456";
const char* const SHA256D_ABC = "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358";

} // namespace

TEST(HashDouble, KnownDigestsInOutputOrder)
{
    const std::string abc = "abc";
    const uint256 h = Hash(abc.begin(), abc.end());
    EXPECT_EQ(OutputHex(h), SHA256D_ABC);
    // The printed form is the output reversed: the last output byte first.
    EXPECT_EQ(h.GetHex().substr(0, 4), "5863");

    // Pointers and vector iterators must give the same digest as string iterators over the same
    // three bytes.
    const char* p = abc.data();
    EXPECT_EQ(Hash(p, p + 3), h);
    const std::vector<unsigned char> v = Bytes(abc);
    EXPECT_EQ(Hash(v.begin(), v.end()), h);

    const std::vector<unsigned char> none;
    EXPECT_EQ(OutputHex(Hash(none.begin(), none.end())), SHA256D_EMPTY);
    // An empty range at a valid address, unlike the empty vector above, which may have no storage
    // behind it; both must hash as zero bytes.
    EXPECT_EQ(OutputHex(Hash(p, p)), SHA256D_EMPTY);
}

TEST(HashDouble, TwoRangesEqualTheirConcatenation)
{
    const std::string text = "The quick brown fox jumps over the lazy dog, twice over for length";
    const uint256 whole = Hash(text.begin(), text.end());
    // Splits 0 and text.size() leave one of the two ranges empty. The text has 66 bytes, so split
    // 64 puts one whole SHA-256 block in the first range and two bytes in the second, while 31 and
    // 32 fall inside a block.
    for (size_t split : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(64), text.size()}) {
        const char* p = text.data();
        EXPECT_EQ(Hash(p, p + split, p + split, p + text.size()), whole) << "split " << split;
    }

    // Different range types in one call: a merkle node of two hashes.
    const uint256 a = Hash(text.begin(), text.begin() + 5);
    const uint256 b = Hash(text.begin() + 5, text.end());
    // The 64 joined bytes are the two digests in output order, a first; swapping them would give
    // another hash.
    std::vector<unsigned char> joined(a.begin(), a.end());
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(Hash(a.begin(), a.end(), b.begin(), b.end()), Hash(joined.begin(), joined.end()));

    const std::vector<unsigned char> none;
    EXPECT_EQ(OutputHex(Hash(none.begin(), none.end(), none.begin(), none.end())), SHA256D_EMPTY);
}

TEST(Hash160, KnownDigests)
{
    const std::vector<unsigned char> none;
    EXPECT_EQ(OutputHex(Hash160(none)), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
    const std::vector<unsigned char> abc = Bytes("abc");
    EXPECT_EQ(OutputHex(Hash160(abc)), "bb1be98c142444d7a56aa3981c3942a978e4dc33");
    const char* p = "abc";
    // The end p + 3 leaves out the literal's closing zero byte, which would change the digest.
    EXPECT_EQ(Hash160(p, p + 3), Hash160(abc));
}

TEST(HashWriter, EqualsHashOfTheSerializedBytes)
{
    const std::string str = "hello";
    const std::vector<unsigned char> vch = FromHex("000102fdfeff");
    const std::pair<int, uint256> pr(7, Hash(str.begin(), str.end()));

    // The expected value takes the long way: serialize everything into a buffer, then hash the
    // buffer. The writer below must take in the same bytes in the same order, so both chains have
    // to list the objects alike.
    CDataStream ss(SER_GETHASH, PROTOCOL_VERSION);
    ss << str << vch << pr;
    const uint256 expected = Hash(ss.begin(), ss.end());

    CHashWriter hw(SER_GETHASH, PROTOCOL_VERSION);
    hw << str << vch << pr;
    EXPECT_EQ(hw.GetType(), SER_GETHASH);
    EXPECT_EQ(hw.GetVersion(), PROTOCOL_VERSION);
    EXPECT_EQ(hw.GetHash(), expected);

    // SerializeHash defaults to SER_GETHASH and PROTOCOL_VERSION.
    CDataStream one(SER_GETHASH, PROTOCOL_VERSION);
    one << vch;
    EXPECT_EQ(SerializeHash(vch), Hash(one.begin(), one.end()));
    // The type and version only steer how an object is serialized. A plain string has the same
    // form for disk and for hashing, so neither value may find its way into the digest itself.
    EXPECT_EQ(SerializeHash(str, SER_DISK, CLIENT_VERSION), SerializeHash(str));
}

TEST(HashWriter, RawWritesAndFinalization)
{
    CHashWriter hw(SER_GETHASH, 0);
    // Raw writes add no length prefix, so "a", nothing and "bc" must hash exactly as "abc". The
    // zero-length write in the middle has to leave the state unchanged.
    hw.write("a", 1).write("", 0).write("bc", 2);
    const uint256 h = hw.GetHash();
    EXPECT_EQ(OutputHex(h), SHA256D_ABC);
    // Finishing twice gives the same digest, not the digest of a spent state.
    EXPECT_EQ(hw.GetHash(), h);
    // Once GetHash has finished the digest, more input is refused with an exception and not
    // silently dropped.
    EXPECT_THROW(hw.write("d", 1), std::logic_error);

    EXPECT_EQ(OutputHex(CHashWriter(SER_GETHASH, 0).GetHash()), SHA256D_EMPTY);
}

TEST(MurmurHash3, KnownVectors)
{
    // Key lengths run from 0 to 9 bytes. The hash works on 4-byte blocks, so 9 bytes are two
    // blocks and a tail of one. The empty key shows the seed's effect alone: seed 0 gives 0, the
    // other seeds do not.
    struct Case {
        uint32_t expected;
        uint32_t seed;
        const char* hex;
    } cases[] = {
        {0x00000000, 0x00000000, ""},
        {0x6a396f08, 0xFBA4C795, ""},
        {0x81f16f39, 0xffffffff, ""},
        {0x514e28b7, 0x00000000, "00"},
        {0xea3f0b17, 0xFBA4C795, "00"},
        {0xfd6cf10d, 0x00000000, "ff"},
        {0x16c6b7ab, 0x00000000, "0011"},
        {0x8eb51c3d, 0x00000000, "001122"},
        {0xb4471bf8, 0x00000000, "00112233"},
        {0xe2301fa8, 0x00000000, "0011223344"},
        {0xfc2e4a15, 0x00000000, "001122334455"},
        {0xb074502c, 0x00000000, "00112233445566"},
        {0x8034d2a0, 0x00000000, "0011223344556677"},
        {0xb4698def, 0x00000000, "001122334455667788"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MurmurHash3(c.seed, FromHex(c.hex)), c.expected) << "seed " << c.seed << " data " << c.hex;
}

TEST(MurmurHash3, PublishedVerificationValue)
{
    // The algorithm's published self-check: hash the keys {}, {0}, {0,1},
    // ..., {0..254} with seeds 256 down to 1, concatenate the results
    // little-endian and hash that with seed 0. Covers every tail length.
    std::vector<unsigned char> all;
    for (int i = 0; i < 256; i++) {
        std::vector<unsigned char> key;
        for (int j = 0; j < i; j++)
            key.push_back((unsigned char)j);
        const uint32_t h = MurmurHash3(256 - i, key);
        // Shifting writes the low byte first whatever the host's byte order: 0x01020304 is
        // appended as 04 03 02 01. The 256 results make 1024 bytes for the final hash.
        for (int b = 0; b < 4; b++)
            all.push_back((unsigned char)(h >> (8 * b)));
    }
    EXPECT_EQ(MurmurHash3(0, all), 0xB0F57EE3u);
}

namespace {

// RFC 4231 test cases 1-4, 6 and 7 (case 5 truncates its output).
struct HmacCase {
    std::vector<unsigned char> key;
    std::vector<unsigned char> data;
    // Both expected values are whole digests in hex, 64 characters for SHA-256 and 128 for
    // SHA-512.
    const char* sha256;
    const char* sha512;
};

std::vector<HmacCase> Rfc4231Cases()
{
    // The bytes 0x01 to 0x19, 25 in all. The 131-byte keys further down are longer than the block
    // of either hash, 64 and 128 bytes, so they take the path that hashes the key first.
    std::vector<unsigned char> key4;
    for (int i = 1; i <= 25; i++)
        key4.push_back((unsigned char)i);
    return {
        {std::vector<unsigned char>(20, 0x0b), Bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {std::vector<unsigned char>(20, 0xaa), std::vector<unsigned char>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {key4, std::vector<unsigned char>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {std::vector<unsigned char>(131, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {std::vector<unsigned char>(131, 0xaa),
         Bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
               "be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
}

} // namespace

TEST(Hmac, Rfc4231Sha512)
{
    for (const HmacCase& c : Rfc4231Cases()) {
        unsigned char out[64];
        HMAC_SHA512_CTX ctx;
        HMAC_SHA512_Init(&ctx, c.key.data(), c.key.size());
        // Fed in two pieces: Update may be called repeatedly.
        const size_t half = c.data.size() / 2;
        HMAC_SHA512_Update(&ctx, c.data.data(), half);
        // The second piece is whatever the halving left, so an odd length would lose no byte. "Hi
        // There" goes in as 4 and 4.
        HMAC_SHA512_Update(&ctx, c.data.data() + half, c.data.size() - half);
        HMAC_SHA512_Final(out, &ctx);
        EXPECT_EQ(OutputHex(out, out + 64), c.sha512) << "key length " << c.key.size();

        // The same context object can be keyed again.
        HMAC_SHA512_Init(&ctx, c.key.data(), c.key.size());
        // This time the data goes in whole. Anything left over from the first run would make the
        // result differ from the same expected digest.
        HMAC_SHA512_Update(&ctx, c.data.data(), c.data.size());
        HMAC_SHA512_Final(out, &ctx);
        EXPECT_EQ(OutputHex(out, out + 64), c.sha512);
    }
}

TEST(Hmac, Rfc4231Sha256)
{
    for (const HmacCase& c : Rfc4231Cases()) {
        unsigned char out[32];
        HMAC_SHA256Context ctx;
        HMAC_SHA256_Init(&ctx, c.key.data(), c.key.size());
        HMAC_SHA256_Update(&ctx, c.data.data(), c.data.size());
        HMAC_SHA256_Final(out, &ctx);
        EXPECT_EQ(OutputHex(out, out + 32), c.sha256) << "key length " << c.key.size();
    }
}

namespace {

std::string Digest(DigestAlgo algo, const std::vector<unsigned char>& data)
{
    unsigned char out[64];
    CDigestCtx d;
    d.Init(algo);
    d.Update(data.data(), data.size());
    // Final fills the buffer and returns the digest's length, 32 for SHA-256 and 64 for SHA-512,
    // before OutputHex reads it. The 64-byte buffer fits the longer one.
    return OutputHex(out, out + d.Final(out));
}

std::string Hmac256(const std::vector<unsigned char>& key)
{
    unsigned char out[32];
    HMAC_SHA256Context ctx;
    HMAC_SHA256_Init(&ctx, key.data(), key.size());
    // The message is fixed, so two results can differ only because of the key.
    HMAC_SHA256_Update(&ctx, "x", 1);
    HMAC_SHA256_Final(out, &ctx);
    return OutputHex(out, out + 32);
}

std::string Hmac512(const std::vector<unsigned char>& key)
{
    unsigned char out[64];
    HMAC_SHA512_CTX ctx;
    HMAC_SHA512_Init(&ctx, key.data(), key.size());
    HMAC_SHA512_Update(&ctx, "x", 1);
    HMAC_SHA512_Final(out, &ctx);
    return OutputHex(out, out + 64);
}

} // namespace

TEST(Hmac, OnlyKeysLongerThanTheBlockAreHashedFirst)
{
    // A key of exactly one block (64 bytes for SHA-256, 128 for SHA-512) is
    // used as it is; one byte more and the key's digest is used instead.
    struct Case {
        DigestAlgo algo;
        size_t block;
        std::string (*hmac)(const std::vector<unsigned char>&);
    } cases[] = {{DigestAlgo::SHA256, 64, Hmac256}, {DigestAlgo::SHA512, 128, Hmac512}};
    for (const Case& c : cases) {
        const std::vector<unsigned char> exact(c.block, 0x42), over(c.block + 1, 0x42);
        // For SHA-256 the 64-byte key must not act like its 32-byte digest, which a test of "at
        // least a block" in place of "longer than a block" would cause. The 65-byte key on the
        // next line must act like its digest.
        EXPECT_NE(c.hmac(exact), c.hmac(FromHex(Digest(c.algo, exact))));
        EXPECT_EQ(c.hmac(over), c.hmac(FromHex(Digest(c.algo, over))));
    }
}

TEST(Pbkdf2Sha256, KnownVectorsAndTruncation)
{
    struct Case {
        std::string password, salt;
        uint64_t iterations;
        const char* hex64;
    } cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const Case& c : cases) {
        // Output is made in 32-byte blocks: 64 takes two, 40 takes one and 8 bytes of the second,
        // and 1 cuts the first short. A shorter output must be a prefix of the longest, so length
        // 40 is compared with the first 80 hex digits.
        for (size_t len : {size_t(64), size_t(40), size_t(32), size_t(1)}) {
            std::vector<uint8_t> out(len);
            PBKDF2_SHA256((const uint8_t*)c.password.data(), c.password.size(), (const uint8_t*)c.salt.data(),
                          c.salt.size(), c.iterations, out.data(), out.size());
            EXPECT_EQ(OutputHex(out.begin(), out.end()), std::string(c.hex64).substr(0, 2 * len))
                << c.password << " length " << len;
        }
    }

    // An iteration count of 0 still computes the first U, like 1.
    uint8_t zero[32], one[32];
    PBKDF2_SHA256((const uint8_t*)"p", 1, (const uint8_t*)"s", 1, 0, zero, sizeof(zero));
    PBKDF2_SHA256((const uint8_t*)"p", 1, (const uint8_t*)"s", 1, 1, one, sizeof(one));
    EXPECT_EQ(OutputHex(zero, zero + 32), OutputHex(one, one + 32));
}

TEST(DigestCtx, CopyContinuesTheRunningState)
{
    CDigestCtx a;
    a.Init(DigestAlgo::SHA256);
    a.Update("ab", 2);
    // The copy already holds "ab". From here a becomes "abc" and b becomes "abx"; if they shared
    // one state, the "x" would spoil a's known digest.
    CDigestCtx b(a);
    a.Update("c", 1);
    b.Update("x", 1);
    unsigned char ha[32], hb[32];
    EXPECT_EQ(a.Final(ha), 32u);
    b.Final(hb);
    EXPECT_EQ(OutputHex(ha, ha + 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"); // SHA-256("abc")
    EXPECT_NE(OutputHex(ha, ha + 32), OutputHex(hb, hb + 32));

    // Copying a context that was never started leaves the copy unstarted.
    CDigestCtx fresh;
    CDigestCtx copy(fresh);
    copy = fresh;
    copy.Init(DigestAlgo::RIPEMD160);
    unsigned char h20[20];
    EXPECT_EQ(copy.Final(h20), 20u);
}

TEST(HashThreads, ConcurrentHashingAgrees)
{
    // Every thread hashes with its own cached contexts; results must not
    // depend on interleaving, and threads exiting must release their caches
    // cleanly (checked by the sanitizer build).
    const std::string text = "abc";
    // Worker threads only count mismatches here, and the one expectation is checked on the main
    // thread after they end.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&]() {
            for (int i = 0; i < 2000; i++) {
                if (OutputHex(Hash(text.begin(), text.end())) != SHA256D_ABC)
                    failures++;
                CHashWriter hw(SER_GETHASH, 0);
                hw.write(text.data(), text.size());
                if (OutputHex(hw.GetHash()) != SHA256D_ABC)
                    failures++;
                // Keyed and then dropped without Final, 2000 times in each thread, so an abandoned
                // context is exercised as well.
                HMAC_SHA512_CTX ctx;
                HMAC_SHA512_Init(&ctx, "Jefe", 4);
            }
        });
    }
    // Joining comes first because the lambdas use text and failures by reference, and destroying a
    // thread that is still joinable ends the program.
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}
