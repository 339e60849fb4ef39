/*
 * Checks CBigNum arithmetic, conversions, text output, compact and byte-vector encodings, and
 * serialization through GoogleTest. Many tests feed rows of literal inputs through a constructor
 * or setter and compare the result with literal values, often converting back as well so that both
 * directions are covered. The chosen inputs sit at the edges where encodings change length, such
 * as a magnitude whose top bit would be read as a sign. The tests share no state beyond two small
 * helpers, so they can run in any order.
 */
#include "bignum.h"
#include "serialize.h"
#include "uint256.h"
#include "version.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Names the vector type, so a braced byte list reaches CBigNum as a byte vector and not as some
// other constructor's argument.
std::vector<unsigned char> V(std::initializer_list<unsigned char> b) { return std::vector<unsigned char>(b); }

// Decodes a compact number: the top byte is a size in bytes, bit 0x00800000 the sign, and the low
// 23 bits the leading digits. For 0x04923456 the size is 4 and the digits are 0x123456, shifted
// left by 8 * (4 - 3) bits and negated, giving -0x12345600.
CBigNum FromCompact(unsigned int n)
{
    CBigNum bn;
    bn.SetCompact(n);
    return bn;
}

} // namespace

TEST(BigNumCompact, SetCompactTable)
{
    struct Case {
        unsigned int compact;
        const char* hex; // ToString(16) of the value
        // Differs from compact where decoding loses bytes: 0x01123456 has size 1, keeps just 0x12,
        // and is written back as 0x01120000.
        unsigned int normalized; // GetCompact of the value
    } cases[] = {
        {0x00000000, "0", 0},
        {0x00123456, "0", 0},           // size 0: nothing is kept
        {0x01123456, "12", 0x01120000},
        {0x02123456, "1234", 0x02123400},
        {0x03123456, "123456", 0x03123456},
        {0x04123456, "12345600", 0x04123456},
        {0x04923456, "-12345600", 0x04923456},
        {0x01803456, "0", 0},           // negative zero is zero
        {0x02800056, "0", 0},
        {0x01fedcba, "-7e", 0x01fe0000},
        {0x02008000, "80", 0x02008000},
        {0x05009234, "92340000", 0x05009234},
        {0x20123456, "1234560000000000000000000000000000000000000000000000000000000000", 0x20123456},
        {0x04000000, "0", 0},           // zero mantissa with a size
        {0x03000001, "1", 0x01010000},  // leading zero bytes are dropped on the way back
    };
    for (const Case& c : cases) {
        const CBigNum bn = FromCompact(c.compact);
        EXPECT_EQ(bn.ToString(16), c.hex) << std::hex << c.compact;
        EXPECT_EQ(bn.GetCompact(), c.normalized) << std::hex << c.compact;
    }
}

TEST(BigNumCompact, TargetRoundTrip)
{
    // Size 0x1d is 29 bytes, three of which are the digits 0x00ffff, so the shift is 8 * (29 - 3)
    // = 8 * 26 bits.
    const CBigNum target = FromCompact(0x1d00ffff);
    EXPECT_EQ(target.getuint256(), uint256(0xffff) << (8 * 26));
    EXPECT_EQ(target.GetCompact(), 0x1d00ffffu);
    EXPECT_EQ(CBigNum(target.getuint256()).GetCompact(), 0x1d00ffffu);

    // The largest proof-of-stake style limit: all 256 bits shifted right.
    const CBigNum limit(~uint256(0) >> 24);
    // The limit is 29 bytes of 0xff. Its top bit would be taken for the sign, so a zero byte goes
    // in front and the size becomes 30 (0x1e). Only 0xffff survives of the digits, which is why
    // decoding gives 0xffff << 8 * 27 and not the limit itself.
    EXPECT_EQ(limit.GetCompact(), 0x1e00ffffu);
    EXPECT_EQ(FromCompact(limit.GetCompact()), CBigNum(uint256(0xffff) << 216));

    EXPECT_EQ(CBigNum(0x80).GetCompact(), 0x02008000u);
    EXPECT_EQ(CBigNum(-0x12345600LL).GetCompact(), 0x04923456u);
}

TEST(BigNumCompact, OversizedExponentIsNotClamped)
{
    // Size bytes past 32 give numbers wider than 256 bits; it is up to the
    // caller to compare against its limit.
    const CBigNum big = FromCompact(0x21010000);
    // Size 0x21 is 33, so 0x010000 moves up by 8 * 30 = 240 bits: 2^16 * 2^240 = 2^256.
    EXPECT_EQ(big, CBigNum(1) << 256);
    EXPECT_TRUE(big.getuint256().IsNull()); // low 256 bits of 2^256
    EXPECT_EQ(big.GetCompact(), 0x21010000u);
    const CBigNum huge = FromCompact(0xff7fffff);
    EXPECT_EQ(huge, CBigNum(0x7fffff) << (8 * 252));
    EXPECT_EQ(huge.GetCompact(), 0xff7fffffu);
}

// The byte form is the magnitude, least significant byte first, with the top bit of the last byte
// as the sign. A magnitude that already uses that bit needs one more byte: 127 is 7f, but 128 is
// 80 00 and -128 is 80 80. Zero is the empty vector.
TEST(BigNumScriptForm, GetvchSetvchTable)
{
    struct Case {
        int64_t value;
        std::vector<unsigned char> vch;
    } cases[] = {
        {0, {}},
        {1, V({0x01})},
        {-1, V({0x81})},
        {127, V({0x7f})},
        {-127, V({0xff})},
        {128, V({0x80, 0x00})},
        {-128, V({0x80, 0x80})},
        {255, V({0xff, 0x00})},
        {256, V({0x00, 0x01})},
        {-256, V({0x00, 0x81})},
        {9999, V({0x0f, 0x27})},
        {0x7fffffff, V({0xff, 0xff, 0xff, 0x7f})},
        {-0x80000000LL, V({0x00, 0x00, 0x00, 0x80, 0x80})},
        {INT64_MIN, V({0, 0, 0, 0, 0, 0, 0, 0x80, 0x80})},
    };
    for (const Case& c : cases) {
        // INT64_MIN is in the table because its magnitude, 2^63, does not fit in an int64_t, so
        // plain negation of the input could not produce it.
        const CBigNum bn(c.value);
        EXPECT_EQ(bn.getvch(), c.vch) << c.value;
        EXPECT_EQ(CBigNum(c.vch), bn) << c.value;
    }
}

TEST(BigNumScriptForm, NonMinimalInputsDecode)
{
    // Readers accept padded forms; the writer always produces the minimal one.
    EXPECT_EQ(CBigNum(V({0x01, 0x00})), CBigNum(1));
    // The sign sits in the padding byte, and the 0x01 below it is the whole magnitude.
    EXPECT_EQ(CBigNum(V({0x01, 0x80})), CBigNum(-1));
    EXPECT_EQ(CBigNum(V({0x80})), CBigNum(0)); // negative zero
    EXPECT_EQ(CBigNum(V({0x00, 0x00, 0x80})), CBigNum(0));
    EXPECT_TRUE(CBigNum(V({0x80})).getvch().empty());
}

TEST(BigNumConvert, IntegerAccessors)
{
    // Out-of-range values are clamped to the nearest int limit rather than wrapped; 3000000000 is
    // above INT_MAX (2147483647).
    EXPECT_EQ(CBigNum(3000000000LL).getint(), INT_MAX);
    EXPECT_EQ(CBigNum(-3000000000LL).getint(), INT_MIN);
    EXPECT_EQ(CBigNum(INT_MAX).getint(), INT_MAX);
    EXPECT_EQ(CBigNum(-2147483648LL).getint(), INT_MIN);
    EXPECT_EQ(CBigNum(-5).getint(), -5);
    EXPECT_EQ((CBigNum(1) << 100).getint(), INT_MAX);
    EXPECT_EQ((-(CBigNum(1) << 100)).getint(), INT_MIN);

    EXPECT_EQ(CBigNum(UINT64_MAX).getulong(), UINT64_MAX);
    // The unsigned accessors return the magnitude, so the sign is lost.
    EXPECT_EQ(CBigNum(-7).getulong(), 7u);
    EXPECT_EQ((CBigNum(1) << 64).getulong(), UINT64_MAX); // does not fit

    // The 0x1234 lies wholly above bit 63. getuint64 cuts it off and returns the low 64 bits,
    // unlike getulong, which saturates when the value does not fit.
    const CBigNum wide = (CBigNum(0x1234) << 64) + CBigNum(0x0123456789abcdefULL);
    EXPECT_EQ(wide.getuint64(), 0x0123456789abcdefULL);
    EXPECT_EQ((-wide).getuint64(), 0x0123456789abcdefULL);
    EXPECT_EQ(CBigNum(0).getuint64(), 0u);

    EXPECT_EQ(CBigNum(INT64_MIN).ToString(), "-9223372036854775808");
    EXPECT_EQ(CBigNum(INT64_MAX).ToString(), "9223372036854775807");
    EXPECT_EQ(CBigNum((signed char)-5).ToString(), "-5");
    EXPECT_EQ(CBigNum((short)-300).ToString(), "-300");
    // As a signed char the same byte would be -56, so this row tells the two narrow constructors
    // apart.
    EXPECT_EQ(CBigNum((unsigned char)200).ToString(), "200");
    CBigNum s;
    s.setint64(-42);
    EXPECT_EQ(s, CBigNum(-42));
}

TEST(BigNumConvert, Uint256RoundTrip)
{
    const uint256 h("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
    const CBigNum bn(h);
    EXPECT_TRUE(bn > CBigNum(0)); // never negative, whatever the top bit
    EXPECT_EQ(bn.getuint256(), h);
    EXPECT_EQ(bn.ToString(16), "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
    EXPECT_EQ((-bn).getuint256(), h); // the sign is dropped
    EXPECT_TRUE(CBigNum(0).getuint256().IsNull());
    // Only the low 256 bits are kept.
    EXPECT_EQ(((CBigNum(5) << 256) + bn).getuint256(), h);
    CBigNum set;
    set.setuint256(uint256(7));
    EXPECT_EQ(set, CBigNum(7));
}

TEST(BigNumArith, OperatorsTable)
{
    const CBigNum a(1000), b(-7);
    EXPECT_EQ(a + b, CBigNum(993));
    EXPECT_EQ(a - b, CBigNum(1007));
    EXPECT_EQ(a * b, CBigNum(-7000));
    // 1000 / 7 is 142.86, so rounding down would give -143 here.
    EXPECT_EQ(a / b, CBigNum(-142)); // truncates toward zero
    EXPECT_EQ(CBigNum(-1000) / CBigNum(7), CBigNum(-142));
    EXPECT_EQ(-a, CBigNum(-1000));
    EXPECT_EQ(-CBigNum(0), CBigNum(0));
    EXPECT_EQ(CBigNum(5) << 3, CBigNum(40));

    CBigNum c(10);
    c += CBigNum(5);
    EXPECT_EQ(c, CBigNum(15));
    c -= CBigNum(20);
    EXPECT_EQ(c, CBigNum(-5));
    c *= CBigNum(-3);
    EXPECT_EQ(c, CBigNum(15));
    c /= CBigNum(4);
    EXPECT_EQ(c, CBigNum(3));
    c <<= 70;
    // 70 is 4 * 17 + 2: the two odd bits turn 3 into 12 (hex c), and the other 68 are 17 hex
    // zeros.
    EXPECT_EQ(c.ToString(16), "c" + std::string(17, '0')); // 3 << 70
    c >>= 69;
    EXPECT_EQ(c, CBigNum(6));

    // Chain trust style: 2^256 / (target + 1).
    const CBigNum target = FromCompact(0x1d00ffff);
    // With a target of 0xffff * 2^208 the quotient is about 2^48 / 65535, or 4295032833. Adding
    // one to the target keeps the divisor nonzero even for a target of 0.
    const CBigNum trust = (CBigNum(1) << 256) / (target + 1);
    EXPECT_EQ(trust.ToString(), "4295032833");
}

TEST(BigNumArith, RightShiftOfSmallOrNegativeValuesIsZero)
{
    // Negative inputs give 0 whatever the shift, unlike an arithmetic shift: -8 >> 3 is 0, not -1,
    // and even -1 >> 0 is 0. For positive inputs, 8 >> 3 is 1 while 7 >> 3 has no bits left.
    struct Case {
        int64_t value;
        unsigned int shift;
        int64_t expected;
    } cases[] = {
        {-5, 1, 0}, {-8, 3, 0}, {5, 3, 0}, {8, 3, 1}, {7, 3, 0}, {9, 3, 1}, {1, 0, 1}, {0, 5, 0}, {-1, 0, 0},
        {INT64_MAX, 62, 1}, {INT64_MAX, 63, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CBigNum(c.value) >> c.shift, CBigNum(c.expected)) << c.value << " >> " << c.shift;
        // The in-place operator must agree with the binary one on every row, including the
        // negative ones.
        CBigNum inplace(c.value);
        inplace >>= c.shift;
        EXPECT_EQ(inplace, CBigNum(c.expected));
    }
    // A shift far past the width needs no 2^shift number.
    EXPECT_EQ(CBigNum(12345) >> 4000000000u, CBigNum(0));
}

TEST(BigNumArith, ComparisonsAreSigned)
{
    const CBigNum neg(-5), pos(3), big = CBigNum(1) << 300;
    EXPECT_TRUE(neg < pos);
    EXPECT_TRUE(pos > neg);
    EXPECT_TRUE(neg <= neg && neg >= neg);
    EXPECT_TRUE(big > pos);
    EXPECT_TRUE(-big < neg);
    EXPECT_TRUE(neg != pos);
    EXPECT_TRUE(CBigNum(0) == CBigNum(-0));
    EXPECT_TRUE(pos == 3);
    EXPECT_TRUE(neg < 0);
}

TEST(BigNumArith, LibraryFailuresThrowWithTheirTexts)
{
    // Written out instead of using EXPECT_THROW because the message text is checked too. FAIL
    // returns from the test if nothing is thrown.
    try {
        CBigNum(5) / CBigNum(0);
        FAIL() << "division by zero did not throw";
    } catch (const bignum_error& e) {
        EXPECT_STREQ(e.what(), "CBigNum::operator/ : BN_div failed");
    }
    CBigNum x(5);
    EXPECT_THROW(x /= CBigNum(0), bignum_error);
    EXPECT_EQ(x, CBigNum(5)); // no partial result
    // The count is 2^31, one more than an int can hold, and must be refused rather than wrap to a
    // negative shift.
    EXPECT_THROW(x <<= 0x80000000u, bignum_error);
    // bignum_error is a runtime error, so generic handlers catch it.
    EXPECT_THROW(CBigNum(1) / CBigNum(0), std::runtime_error);
}

TEST(BigNumText, ToStringBases)
{
    EXPECT_EQ(CBigNum(-255).ToString(16), "-ff");
    EXPECT_EQ(CBigNum(0).ToString(), "0");
    EXPECT_EQ(CBigNum(0).ToString(16), "0");
    EXPECT_EQ(CBigNum(10).ToString(2), "1010");
    EXPECT_EQ(CBigNum(-10).ToString(8), "-12");
    EXPECT_EQ((CBigNum(1) << 128).ToString(), "340282366920938463463374607431768211456");
    // Bases without a digit for every remainder are refused instead of
    // looping forever (base 1) or reading past the digit table.
    EXPECT_THROW(CBigNum(5).ToString(1), bignum_error);
    EXPECT_THROW(CBigNum(5).ToString(17), bignum_error);
    EXPECT_THROW(CBigNum(5).ToString(0), bignum_error);
}

// Digits are produced a word's worth at a time: values whose digits cross
// those chunks (zeros inside a chunk, a chunk of zeros, exact powers) in
// every base, against the value rebuilt from its digits.
TEST(BigNumText, ToStringAcrossDigitChunks)
{
    // 10^19 is the largest power of ten that fits in 64 bits, but it exceeds int64_t, so it is
    // built from CBigNum factors.
    const CBigNum ten19 = CBigNum(1000000000) * CBigNum(1000000000) * 10;
    const std::vector<std::pair<CBigNum, std::string> > decimal = {
        {ten19 - 1, "9999999999999999999"},
        {ten19, "10000000000000000000"},
        {ten19 + 1, "10000000000000000001"},
        {ten19 * ten19, "1" + std::string(38, '0')},
        {ten19 * ten19 + 7, "1" + std::string(37, '0') + "7"},
        {(ten19 * 3 + 5) * ten19 + 42, "3" + std::string(18, '0') + "5" + std::string(17, '0') + "42"},
        {CBigNum(0) - ten19 * ten19, "-1" + std::string(38, '0')},
    };
    for (const auto& c : decimal)
        EXPECT_EQ(c.first.ToString(), c.second);

    CBigNum big = (CBigNum(1) << 255) + (CBigNum(1) << 64) + 1;
    for (int nBase = 2; nBase <= 16; nBase++) {
        for (const CBigNum& value : {big, CBigNum(0) - big, CBigNum(1) << 64, (CBigNum(1) << 64) - 1}) {
            const std::string str = value.ToString(nBase);
            CBigNum rebuilt(0);
            const size_t nFirst = str[0] == '-' ? 1 : 0;
            // A leading zero would not change the rebuilt value, so the comparison below could not
            // notice it.
            ASSERT_NE(str[nFirst], '0') << "leading zero in base " << nBase;
            for (size_t i = nFirst; i < str.size(); i++) {
                const char ch = str[i];
                // Each step multiplies by the base and adds the next digit: "ff" in base 16 goes
                // 0, 15, 15 * 16 + 15 = 255. Letters are expected in lower case.
                rebuilt = rebuilt * nBase + (ch <= '9' ? ch - '0' : ch - 'a' + 10);
            }
            // The digits gave the magnitude alone, so the sign is put back before comparing.
            if (nFirst == 1)
                rebuilt = CBigNum(0) - rebuilt;
            EXPECT_EQ(rebuilt, value) << "base " << nBase << ": " << str;
        }
    }
}

TEST(BigNumSerialize, ScriptBytesAsAByteVector)
{
    // The byte vectors are 0, 2, 33 and 38 bytes long. 2^255 fills the top bit of its 32nd byte
    // and so needs a 33rd for the sign, while 2^300 leaves that bit free.
    const CBigNum values[] = {CBigNum(0), CBigNum(-128), CBigNum(1) << 255, -(CBigNum(1) << 300)};
    for (const CBigNum& v : values) {
        CDataStream ss(SER_DISK, CLIENT_VERSION);
        ss << v;
        const std::vector<unsigned char> vch = v.getvch();
        // Must hold before the bytes are examined below; zero still takes one byte, its length of
        // 0.
        ASSERT_EQ(ss.size(), GetSizeOfCompactSize(vch.size()) + vch.size());
        EXPECT_EQ(GetSerializeSize(v, SER_DISK, CLIENT_VERSION), ss.size());
        EXPECT_EQ((unsigned char)ss[0], vch.size()); // all lengths here are below 253
        EXPECT_EQ(std::vector<unsigned char>(ss.begin() + 1, ss.end()), vch);
        // Starts at a value that is not in the list, so a read that left the target untouched
        // would be caught, for zero as well.
        CBigNum back(99);
        ss >> back;
        EXPECT_EQ(back, v);
    }
    CDataStream truncated(SER_DISK, CLIENT_VERSION);
    // Announces five bytes but supplies one.
    truncated << (unsigned char)5 << (unsigned char)1;
    CBigNum bn;
    EXPECT_THROW(truncated >> bn, std::ios_base::failure);
}

TEST(BigNumLifetime, CopiesAreIndependent)
{
    CBigNum a(5);
    CBigNum b(a);
    CBigNum c;
    c = a;
    // Changing the source after both copies were made would show up in b or c if they shared its
    // storage.
    a += CBigNum(1);
    EXPECT_EQ(b, CBigNum(5));
    EXPECT_EQ(c, CBigNum(5));
    const CBigNum& alias = c;
    c = alias; // self-assignment keeps the value
    EXPECT_EQ(c, CBigNum(5));

    CAutoBN_CTX ctx;
    CBigNum q, r;
    // Calls the library directly on the underlying numbers: 17 = 3 * 5 + 2, with the quotient in q
    // and the remainder in r. The two temporaries live until the end of the full expression, so
    // their pointers stay valid during the call.
    ASSERT_TRUE(BN_div(q.get(), r.get(), CBigNum(17).get(), CBigNum(5).get(), ctx));
    EXPECT_EQ(q, CBigNum(3));
    EXPECT_EQ(r, CBigNum(2));
}
