/*
 * Checks the fixed-width 256-bit and 160-bit unsigned integers through their text, byte,
 * arithmetic, comparison and stream forms. The byte at index 0 is the least significant, while hex
 * text starts with the most significant byte, so many checks build a value in one form and read it
 * back in another. Expected values are mostly written out as literals or built from repeated
 * digits; for random values the decimal text is compared with that of the big-number type. The
 * tests share just a constant text and a byte generator, so they can run in any order.
 */
#include "bignum.h"
#include "serialize.h"
#include "uint256.h"
#include "version.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// 64 digits of 4 bits fill all 256 bits, so this text gives the largest uint256.
const std::string ALL_ONES(64, 'f');

// Bytes 0..31 in memory order; the hex text prints them from byte 31 down.
std::vector<unsigned char> CountingBytes(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (unsigned char)i;
    return v;
}

} // namespace

// Sends each text through SetHex and through the string constructor, which must agree. Bad input
// is not reported: the digits before the first non-digit count, and text without leading digits
// gives zero.
TEST(Uint256Hex, SetHexTable)
{
    struct Case {
        const char* text;
        uint64_t expected;
    } cases[] = {
        {"  0x1A", 26},
        {"1a2G3", 0x1a2},          // the run ends at the first non-digit
        {"", 0},
        {"0x", 0},
        {"0X", 0},
        {"\t\n\v\f\r 0Xff", 255},  // every kind of leading white space
        {"abc", 0xabc},            // odd count: top byte gets a zero high nibble
        {"00000000000000000000001", 1},
        {"x12", 0},                // "x" without the leading zero is not a prefix
        {" -5", 0},
        {"0x0x12", 0},             // only one prefix is skipped
        {"DeadBeef", 0xdeadbeef},
    };
    for (const Case& c : cases) {
        uint256 v;
        v.SetHex(c.text);
        EXPECT_TRUE(v == c.expected) << "'" << c.text << "' gave " << v.GetHex();
        EXPECT_EQ(uint256(std::string(c.text)), v);
    }
}

TEST(Uint256Hex, SetHexKeepsRightmostDigitsOfLongText)
{
    // 66 digits: the leading "ab" does not fit and is dropped.
    const std::string text = "ab" + std::string(62, '0') + "12";
    uint256 v(text);
    EXPECT_TRUE(v == 0x12);

    uint160 w;
    // After the prefix come 51 digits, but 160 bits hold 40. The last 40 are 39 zeros and the "1";
    // the sevens and one zero fall off the front.
    w.SetHex("0x" + std::string(10, '7') + std::string(40, '0') + "1");
    EXPECT_EQ(w.GetHex(), std::string(39, '0') + "1");
}

TEST(Uint256Hex, GetHexIsMostSignificantByteFirst)
{
    EXPECT_EQ(uint256(1).GetHex(), std::string(63, '0') + "1");
    EXPECT_EQ(uint256().ToString(), std::string(64, '0'));

    uint256 v(CountingBytes(32));
    std::string expected;
    // Walks from byte 31 down, because the text begins with the highest byte: i = 31 is 0x1f and
    // gives "1f" as the first two digits.
    for (int i = 31; i >= 0; i--) {
        static const char* digits = "0123456789abcdef";
        expected += digits[i >> 4];
        expected += digits[i & 15];
    }
    EXPECT_EQ(v.GetHex(), expected);
    EXPECT_EQ(uint256(v.GetHex()), v); // round trip
    // The 160-bit value holds bytes 0 to 19, which are the last 40 of the 64 digits, hence the
    // text from position 24 on.
    EXPECT_EQ(uint160(CountingBytes(20)).GetHex(), expected.substr(24));
}

// Decimal text: chunks of nine digits keep their inner zeros, the top one
// loses its leading zeros, and both widths reach their largest value. The
// big-number type, which wrote the trust before, is the oracle for random
// values.
TEST(Uint256Decimal, TableAndAgainstBigNumbers)
{
    // The values lie on both sides of the chunk and word borders. For example 1000000000000000007
    // splits into 1, 000000000 and 000000007; dropping the inner zeros would print 17.
    const struct {
        const char* hex;
        const char* dec;
    } cases[] = {
        {"0", "0"},
        {"1", "1"},
        {"a", "10"},
        {"3b9ac9ff", "999999999"},
        {"3b9aca00", "1000000000"},
        {"de0b6b3a7640000", "1000000000000000000"},
        {"de0b6b3a7640007", "1000000000000000007"},
        {"100000000", "4294967296"},
        {"ffffffffffffffff", "18446744073709551615"},
        {"10000000000000000", "18446744073709551616"},
        {"33b2e3c9fd0803ce8000005", "1000000000000000000000000005"},
        {"2cd76fe086b93ce2f768a00b22a00000000000", "1000000000000000000000000000000000000000000000"},
        {"8000000000000000000000000000000000000000000000000000000000000000",
         "57896044618658097711785492504343953926634992332820282019728792003956564819968"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uint256(c.hex).GetDecimal(), c.dec) << c.hex;
    EXPECT_EQ(uint160(std::string(40, 'f')).GetDecimal(), "1461501637330902918203684832716283019655932542975");

    // A fixed seed gives the same 200 values on every run, so a mismatch can be reproduced.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200; i++) {
        uint256 v;
        for (unsigned char* p = v.begin(); p != v.end(); p++)
            *p = (unsigned char)rng();
        v >>= (unsigned int)(rng() % 256); // values of every length
        EXPECT_EQ(v.GetDecimal(), CBigNum(v).ToString()) << v.GetHex();
    }
}

TEST(Uint256Construct, FromBytesNeedsExactLength)
{
    const std::vector<unsigned char> v32 = CountingBytes(32);
    uint256 a(v32);
    EXPECT_EQ(std::vector<unsigned char>(a.begin(), a.end()), v32);
    // The low 64 bits are bytes 0 to 7 with byte 0 lowest, so the counting bytes 00 01 ... 07 read
    // as 0x0706050403020100.
    EXPECT_EQ(a.GetLow64(), 0x0706050403020100ULL);
    EXPECT_EQ(a.GetCheapHash(), a.GetLow64());

    // A vector of the wrong length gives zero, not a cut or padded copy: one byte too few, one too
    // many, none, and 32 bytes for the 160-bit type.
    EXPECT_TRUE(uint256(CountingBytes(31)).IsNull());
    EXPECT_TRUE(uint256(CountingBytes(33)).IsNull());
    EXPECT_TRUE(uint256(std::vector<unsigned char>()).IsNull());
    EXPECT_TRUE(uint160(CountingBytes(32)).IsNull());
    EXPECT_EQ(uint160(CountingBytes(20)).GetLow64(), 0x0706050403020100ULL);
}

TEST(Uint256Construct, From64BitAndNull)
{
    uint256 v(0x123456789abcdef0ULL);
    EXPECT_EQ(v.GetLow64(), 0x123456789abcdef0ULL);
    EXPECT_EQ(v.GetHex(), std::string(48, '0') + "123456789abcdef0");
    EXPECT_FALSE(v.IsNull());
    v.SetNull();
    EXPECT_TRUE(v.IsNull());
    v = 7;
    EXPECT_TRUE(v == 7);
    EXPECT_EQ(uint256::size(), 32u);
    EXPECT_EQ(uint160::size(), 20u);
    // The objects hold the number's bytes and nothing else, neither padding nor a virtual table
    // pointer.
    EXPECT_EQ(sizeof(uint256), 32u);
    EXPECT_EQ(sizeof(uint160), 20u);
}

TEST(Uint256Arith, WrapAroundAndCarries)
{
    const uint256 zero, one(1);
    const uint256 ones(ALL_ONES);

    // Arithmetic is modulo 2^256, so going below zero gives all ones and adding one to all ones
    // gives zero.
    EXPECT_EQ(zero - one, ones);
    EXPECT_EQ(ones + one, zero);
    EXPECT_EQ(~zero, ones);
    EXPECT_EQ(-one, ones);
    EXPECT_EQ(-zero, zero);

    // Carry across a word boundary and across all words.
    EXPECT_TRUE(uint256(0xffffffffULL) + one == 0x100000000ULL);
    // After the shift the top bit alone is clear, so the increment carries through 255 set bits
    // and leaves just the top bit set.
    uint256 v(ones >> 1); // 0x7fff...f
    ++v;
    EXPECT_EQ(v.GetHex(), "8" + std::string(63, '0'));
    uint256 w(ones);
    EXPECT_TRUE((++w).IsNull());

    // Subtraction borrowing through the low words.
    EXPECT_EQ((uint256(1) << 200) - one, ones >> 56);

    // Each digit pair adds up to f (0 and f, 1 and e), so the sum is all ones and no digit
    // carries.
    uint256 x("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    uint256 y("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
    EXPECT_EQ(x + y, ones);
    EXPECT_EQ(x + y - y, x);
    uint256 z = x;
    z -= x;
    EXPECT_TRUE(z.IsNull());
}

TEST(Uint256Arith, BitwiseOperators)
{
    // The digits repeat as f,f,0,0 in one value and 0,f,f,0 in the other, so each operator meets
    // all four combinations of set and clear bits.
    uint256 a("ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00");
    uint256 b("0ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff0");
    EXPECT_EQ((a ^ b).GetHex(), std::string("f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0"));
    EXPECT_EQ((a & b).GetHex(), std::string("0f000f000f000f000f000f000f000f000f000f000f000f000f000f000f000f00"));
    uint256 c = a;
    c |= b;
    EXPECT_EQ(c.GetHex(), std::string("fff0fff0fff0fff0fff0fff0fff0fff0fff0fff0fff0fff0fff0fff0fff0fff0"));
    c ^= uint256(c);
    EXPECT_TRUE(c.IsNull());
    c = a;
    c &= ~a;
    EXPECT_TRUE(c.IsNull());
}

TEST(Uint256Arith, ShiftsAcrossWords)
{
    const uint256 one(1);
    EXPECT_EQ((one << 255).GetHex(), "8" + std::string(63, '0'));
    // A shift by the full width or more gives zero. For a built-in integer such a count would be
    // undefined, so the class has to handle it itself.
    EXPECT_TRUE((one << 256).IsNull());
    EXPECT_TRUE((one << 1000).IsNull());
    EXPECT_TRUE((uint256(ALL_ONES) >> 256).IsNull());
    EXPECT_EQ((one << 255) >> 255, one);

    const uint256 pattern("00000000000000000000000000000000000000000000000089abcdef01234567");
    // The counts include zero, whole 32-bit words and their neighbours. The pattern's highest set
    // bit is bit 63, so even the shift by 191 moves it just to bit 254 and nothing is lost.
    for (unsigned int s : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 100u, 191u}) {
        EXPECT_EQ((pattern << s) >> s, pattern) << "shift " << s;
        uint256 inplace = pattern;
        inplace <<= s;
        EXPECT_EQ(inplace, pattern << s);
        inplace >>= s;
        EXPECT_EQ(inplace, pattern);
    }
    // Bits shifted out are lost.
    EXPECT_EQ((pattern << 220) >> 220, uint256(0x89abcdef01234567ULL & 0xfffffffffULL));
    EXPECT_TRUE((pattern >> 64).IsNull());
    EXPECT_TRUE((pattern >> 36) == (0x89abcdef01234567ULL >> 36));
    // 24 bits are six hex digits, so six zeros enter at the front.
    EXPECT_EQ((uint256(ALL_ONES) >> 24).GetHex(), "000000" + std::string(58, 'f'));

    // Repeats the edge for the narrower type: bit 159 is its highest, and one more shift drops it.
    uint160 u(1);
    u <<= 159;
    EXPECT_EQ(u.GetHex(), "8" + std::string(39, '0'));
    u <<= 1;
    EXPECT_TRUE(u.IsNull());
}

TEST(Uint256Compare, OrderIsFromTheMostSignificantWord)
{
    // The two values are neighbours that differ in every word. A comparison starting at the low
    // end would see 0 against 0xffffffff and order them the wrong way round.
    const uint256 top = uint256(1) << 255;
    const uint256 belowTop = uint256(ALL_ONES) >> 1; // top word 0x7fffffff, all lower words full
    EXPECT_TRUE(top > belowTop);
    EXPECT_TRUE(belowTop < top);
    EXPECT_TRUE(top >= belowTop);
    EXPECT_TRUE(belowTop <= top);
    EXPECT_FALSE(top < belowTop);
    EXPECT_TRUE(top != belowTop);
    EXPECT_TRUE(top <= top && top >= top && !(top < top) && !(top > top));

    // A higher word outweighs every lower word.
    uint256 a = uint256(1) << 64;
    uint256 b(0xffffffffffffffffULL);
    EXPECT_TRUE(a > b);
    EXPECT_TRUE(uint256(2) > uint256(1));

    const uint160 s1(1);
    uint160 s2(1);
    s2 <<= 159;
    EXPECT_TRUE(s1 < s2);
}

TEST(Uint256Compare, AgainstA64BitInteger)
{
    // 2^32 has an empty lowest 32-bit word and a 1 in the next, so comparing the lowest word alone
    // would take it for zero.
    const uint256 twoTo32 = uint256(1) << 32;
    EXPECT_TRUE(twoTo32 == 4294967296ULL);
    EXPECT_FALSE(twoTo32 != 4294967296ULL);
    EXPECT_TRUE(twoTo32 != 0);
    EXPECT_FALSE(twoTo32 == 0);
    EXPECT_TRUE(uint256() == 0);

    // Equal low 64 bits are not enough: every higher word must be zero.
    const uint256 high = (uint256(1) << 200) + uint256(5);
    EXPECT_EQ(high.GetLow64(), 5u);
    EXPECT_FALSE(high == 5);
    EXPECT_TRUE(high != 5);
}

TEST(Uint256Serialize, RawBytesWithoutLength)
{
    const uint256 h(CountingBytes(32));
    const uint160 k(CountingBytes(20));
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << h << k;
    // 32 + 20 bytes: neither value carries a length, so a reader has to know the type it expects.
    ASSERT_EQ(ss.size(), 52u);
    EXPECT_EQ(std::vector<unsigned char>(ss.begin(), ss.begin() + 32), CountingBytes(32));
    EXPECT_EQ(std::vector<unsigned char>(ss.begin() + 32, ss.end()), CountingBytes(20));
    EXPECT_EQ(GetSerializeSize(h, SER_DISK, CLIENT_VERSION), 32u);
    EXPECT_EQ(GetSerializeSize(k, SER_DISK, CLIENT_VERSION), 20u);

    uint256 h2;
    uint160 k2;
    ss >> h2 >> k2;
    EXPECT_EQ(h2, h);
    EXPECT_EQ(k2, k);
    // The two reads before it emptied the stream. Reading on must throw, not return a value made
    // up from missing bytes.
    EXPECT_THROW(ss >> h2, std::ios_base::failure);
}
