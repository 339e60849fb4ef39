// Tests of script encoding: building, parsing, measuring, editing, printing,
// the standard builders and the compact encoding of standard scripts.
#include "script.h"

#include "bignum.h"
#include "hash.h"
#include "key.h"
#include "serialize.h"
#include "uint256.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Takes the bytes exactly as given and adds no push, so the tests can also make malformed scripts
// that the push operators would not build. An empty string gives an empty script.
CScript S(const std::string& hex)
{
    const valtype v = ParseHex(hex);
    return CScript(v.begin(), v.end());
}

std::string H(const CScript& s) { return HexStr(s); }

// The default fill lies above 16, so that a one-byte item is still a canonical push. A fill of 5
// would give 0105, which HasCanonicalPushes rejects because OP_5 says the same.
valtype Bytes(size_t n, unsigned char fill = 0xab) { return valtype(n, fill); }

// The key is new on every call, so a test must derive its expected bytes from the key it got and
// cannot hold them as constants.
CPubKey NewPubKey(bool fCompressed)
{
    CKey key;
    // EXPECT and not ASSERT, because the ASSERT macros of gtest return without a value and compile
    // only in functions that return void.
    EXPECT_TRUE(key.MakeNewKey(fCompressed));
    return key.GetPubKey();
}

} // namespace

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------

TEST(ScriptBuild, PushFormDependsOnLength)
{
    // Up to 75 bytes the length is itself the opcode. From 76 it follows 4c in one byte, from 256
    // it follows 4d in two, and from 65536 it follows 4e in four. The wider lengths are
    // little-endian: 256 is 0x0100 and is written 00 01, and 65536 is written 00 00 01 00. The
    // cases sit on both sides of each border.
    const struct {
        size_t n;
        std::string prefix;
    } cases[] = {
        {0, "00"},         {1, "01"},           {75, "4b"},           {76, "4c4c"},
        {255, "4cff"},     {256, "4d0001"},     {65535, "4dffff"},    {65536, "4e00000100"},
    };
    for (const auto& c : cases) {
        const valtype item = Bytes(c.n);
        CScript s;
        s << item;
        const std::string hex = H(s);
        // Hex takes two characters per byte: for 76 bytes this is 4 for the prefix 4c4c plus 152
        // for the payload, 156 in all.
        ASSERT_EQ(hex.size(), c.prefix.size() + 2 * c.n) << c.n;
        EXPECT_EQ(hex.substr(0, c.prefix.size()), c.prefix) << c.n;

        // The push reads back as one operation with the same payload.
        CScript::const_iterator pc = s.begin();
        opcodetype op;
        valtype data;
        ASSERT_TRUE(s.GetOp(pc, op, data)) << c.n;
        EXPECT_EQ(data, item);
        EXPECT_TRUE(pc == s.end());
        EXPECT_EQ(s.HasCanonicalPushes(), true) << c.n;
    }
}

TEST(ScriptBuild, Integers)
{
    // 0, -1 and 1 to 16 become single opcodes. Any other number is pushed as little-endian
    // magnitude with the sign in the top bit of the last byte. 128 is 0x80, whose top bit would
    // read as a minus sign, so a zero byte follows (80 00), and -128 becomes 80 80. For the same
    // reason INT64_MIN, with magnitude 2^63, needs nine bytes, while INT64_MAX fits in eight.
    const struct {
        int64_t n;
        std::string hex;
    } signedCases[] = {
        {0, "00"},
        {-1, "4f"},
        {1, "51"},
        {16, "60"},
        {17, "0111"},
        {-2, "0182"},
        {127, "017f"},
        {128, "028000"},
        {-128, "028080"},
        {255, "02ff00"},
        {486604799, "04ffff001d"},
        {INT64_MAX, "08ffffffffffffff7f"},
        {INT64_MIN, "09000000000000008080"},
    };
    for (const auto& c : signedCases) {
        EXPECT_EQ(H(CScript() << c.n), c.hex) << c.n;
        EXPECT_EQ(H(CScript(c.n)), c.hex) << c.n;
    }

    // Values above INT64_MAX must stay positive. UINT64_MAX fills eight bytes with ff, so a ninth
    // byte 00 carries the sign; going through a signed 64-bit number would turn it into -1 and
    // give 4f.
    const struct {
        uint64_t n;
        std::string hex;
    } unsignedCases[] = {
        {0, "00"},
        {1, "51"},
        {16, "60"},
        {17, "0111"},
        {128, "028000"},
        {UINT64_MAX, "09ffffffffffffffff00"},
    };
    for (const auto& c : unsignedCases) {
        EXPECT_EQ(H(CScript() << c.n), c.hex) << c.n;
        EXPECT_EQ(H(CScript(c.n)), c.hex) << c.n;
    }

    // Every integer width goes the same way, signedness decides -1.
    EXPECT_EQ(H(CScript() << (signed char)-1 << (short)-1 << (int)-1 << (long)-1), "4f4f4f4f");
    // The four pieces are 55 for 5, 0111 for 17, 53 for 3 and 0114 for 20: only the values above
    // 16 need a push.
    EXPECT_EQ(H(CScript() << (unsigned char)5 << (unsigned short)17 << 3u << 20ul), "550111530114");
    // The same bit pattern as (signed char)-1, but as an unsigned value it is 255, and the 00
    // keeps it positive.
    EXPECT_EQ(H(CScript() << (unsigned char)255), "02ff00");
}

// A CBigNum takes a different route from the plain integers: 4 becomes the push 0104 and not OP_4
// (54), and -1 becomes 0181 and not 4f. Switching a caller between the two types therefore changes
// the script's bytes, and 0104 or 0110 also fails HasCanonicalPushes. Zero has an empty byte form,
// so it still comes out as 00.
TEST(ScriptBuild, BigNumAlwaysPushes)
{
    EXPECT_EQ(H(CScript() << CBigNum(9999)), "020f27");
    EXPECT_EQ(H(CScript() << CBigNum(4)), "0104");
    EXPECT_EQ(H(CScript() << CBigNum(-1)), "0181");
    EXPECT_EQ(H(CScript() << CBigNum(0)), "00");
    EXPECT_EQ(H(CScript(CBigNum(16))), "0110");
}

TEST(ScriptBuild, FixedWidthValuesAndKeys)
{
    // Every byte differs, so a push that reversed the order of the bytes would show. The hash goes
    // in as it lies in memory, after its length of 20 (0x14).
    uint160 h160;
    for (unsigned i = 0; i < 20; i++)
        h160.begin()[i] = (unsigned char)i;
    EXPECT_EQ(H(CScript() << h160), "14" + HexStr(h160.begin(), h160.end()));
    EXPECT_EQ(H(CScript() << CKeyID(h160)), "14" + HexStr(h160.begin(), h160.end()));

    uint256 h256;
    // The two ends differ, so that a reversed push would not compare equal. The length byte 0x20
    // stands for 32.
    h256.begin()[0] = 0x01;
    h256.begin()[31] = 0xff;
    const std::string h256hex = HexStr(h256.begin(), h256.end());
    EXPECT_EQ(H(CScript() << h256), "20" + h256hex);
    EXPECT_EQ(H(CScript(h256)), "20" + h256hex);

    const CPubKey compressed = NewPubKey(true);
    const CPubKey uncompressed = NewPubKey(false);
    // The length bytes are 0x21 for the 33 bytes of a compressed key and 0x41 for the 65 bytes of
    // an uncompressed one. A default key has no bytes and gives the empty push 00.
    EXPECT_EQ(H(CScript() << compressed), "21" + HexStr(compressed.begin(), compressed.end()));
    EXPECT_EQ(H(CScript() << uncompressed), "41" + HexStr(uncompressed.begin(), uncompressed.end()));
    EXPECT_EQ(H(CScript() << CPubKey()), "00");
}

TEST(ScriptBuild, OpcodesAndConstructors)
{
    // 0xff is the highest value an opcode can have, as each takes one byte in the script.
    EXPECT_EQ(H(CScript() << OP_DUP << OP_HASH160 << OP_0 << OP_INVALIDOPCODE), "76a900ff");
    EXPECT_EQ(H(CScript(OP_CHECKSIG)), "ac");
    // Values outside 0 to 255 must be refused: cut down to one byte, 256 would silently become
    // OP_0 and -1 would become 0xff.
    EXPECT_THROW(CScript() << (opcodetype)256, std::runtime_error);
    EXPECT_THROW(CScript() << (opcodetype)-1, std::runtime_error);
    try {
        CScript() << (opcodetype)0x1000;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CScript::operator<<() : invalid opcode");
    }

    // CScript(valtype) pushes the item; the range constructor takes bytes.
    const valtype v = {0x76, 0xa9};
    EXPECT_EQ(H(CScript(v)), "0276a9");
    EXPECT_EQ(H(CScript(v.begin(), v.end())), "76a9");
    EXPECT_EQ(H(CScript(v.data(), v.data() + v.size())), "76a9");
    EXPECT_EQ(H(CScript() << valtype()), "00");
}

TEST(ScriptBuild, ConcatenationAndSelfReference)
{
    const CScript a = S("5152");
    const CScript b = S("ac");
    EXPECT_EQ(H(a + b), "5152ac");
    CScript c = a;
    c += b;
    EXPECT_EQ(H(c), "5152ac");
    // The source range lies in the very buffer that grows, so the append has to cope with the
    // buffer moving while it is being read.
    c += c; // appending a script to itself doubles it
    EXPECT_EQ(H(c), "5152ac5152ac");
    // The cast selects the overload that pushes an item. The script holds six bytes here, so 06
    // and a copy of those six follow. The copy must be of the bytes as they stood before the
    // length byte was added.
    c << static_cast<const valtype&>(c); // pushing a script's own bytes
    EXPECT_EQ(H(c), "5152ac5152ac065152ac5152ac");
    c.clear();
    EXPECT_TRUE(c.empty());

    // Equality and order are those of the bytes.
    EXPECT_TRUE(S("51") < S("52"));
    // A script that is a prefix of another one sorts before it.
    EXPECT_TRUE(S("51") < S("5100"));
    EXPECT_TRUE(S("5152") == a);
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

TEST(ScriptParse, WalksEveryForm)
{
    // OP_0, direct push, PUSHDATA1/2/4, OP_1NEGATE, OP_16, OP_DUP, 0xff
    const CScript s = S("00" "020102" "4c0103" "4d02000400" "4e0100000005" "4f" "60" "76" "ff");
    // For a direct push the opcode read is the length itself, so 02 01 02 gives 2 with the data
    // {1, 2}. For the long forms it is the PUSHDATA opcode, and the length bytes are not part of
    // the data: 4d 02 00 04 00 gives {4, 0}.
    const struct {
        opcodetype op;
        valtype data;
    } expected[] = {
        {OP_0, {}},           {(opcodetype)2, {1, 2}}, {OP_PUSHDATA1, {3}},   {OP_PUSHDATA2, {4, 0}},
        {OP_PUSHDATA4, {5}},  {OP_1NEGATE, {}},        {OP_16, {}},          {OP_DUP, {}},
        {OP_INVALIDOPCODE, {}},
    };
    CScript::const_iterator pc = s.begin();
    for (const auto& e : expected) {
        opcodetype op;
        valtype data = {0xee}; // emptied by every read
        ASSERT_TRUE(s.GetOp(pc, op, data));
        EXPECT_EQ(op, e.op);
        EXPECT_EQ(data, e.data);
    }
    // Starts as a valid opcode, so that the change to OP_INVALIDOPCODE by the failed read can be
    // seen.
    opcodetype op = OP_NOP;
    EXPECT_FALSE(s.GetOp(pc, op)); // at the end
    EXPECT_EQ(op, OP_INVALIDOPCODE);

    // The mutable-position form walks the same way.
    CScript m = s;
    CScript::iterator it = m.begin();
    int n = 0;
    // GetOp returns false both at the end and on a malformed operation, so the count alone would
    // not prove a full walk. The check of the position after the loop tells the two apart.
    while (m.GetOp(it, op))
        n++;
    EXPECT_EQ(n, 9);
    EXPECT_TRUE(it == m.end());
}

TEST(ScriptParse, TruncatedOperationsFail)
{
    const std::string cases[] = {
        "4c",             // PUSHDATA1 without its length byte
        "4d01",           // PUSHDATA2 with half a length
        "4e010000",       // PUSHDATA4 with three length bytes
        "0501" "02",      // direct push of 5 with two bytes
        "4c0201",         // PUSHDATA1 of 2 with one byte
        "4d0300" "0102",  // PUSHDATA2 of 3 with two bytes
        "4e05000000" "01",
    };
    for (const std::string& hex : cases) {
        const CScript s = S(hex);
        CScript::const_iterator pc = s.begin();
        opcodetype op;
        // Starts with one byte, to show that a failed read empties the data and leaves no stale or
        // partial payload.
        valtype data = {1};
        EXPECT_FALSE(s.GetOp(pc, op, data)) << hex;
        EXPECT_EQ(op, OP_INVALIDOPCODE) << hex;
        EXPECT_TRUE(data.empty()) << hex;
        // Where the position stands after a failure is left open, except that it may not lie past
        // the end.
        EXPECT_TRUE(pc <= s.end()) << hex;
    }
}

// A PUSHDATA4 length near 4 GiB must be compared with the bytes that remain,
// not added to the read position: the sum points outside the script, which
// is undefined, and where the length is held in a signed 32-bit number (from
// 0x80000000 up) it points before the position and the payload "fits". Every
// such read must fail, and so must everything that walks the script.
TEST(ScriptParse, HugePushLengthsFailWithoutOverflow)
{
    // The lengths are little-endian: 00000080 is 0x80000000, the first that turns negative in a
    // signed 32-bit number, and ffffff7f is 0x7fffffff, the last that does not. Even the smallest,
    // 00000001, is 0x01000000 or 16777216 bytes, while only eight follow.
    const std::string lengths[] = {"ffffffff", "fffffff0", "00000080", "01000080", "ffffff7f", "00000001"};
    for (const std::string& len : lengths) {
        const CScript s = S("4e" + len + "0102030405060708");
        CScript::const_iterator pc = s.begin();
        opcodetype op;
        valtype data;
        EXPECT_FALSE(s.GetOp(pc, op, data)) << len;
        EXPECT_TRUE(data.empty());
        EXPECT_FALSE(s.IsPushOnly());
        EXPECT_FALSE(s.HasCanonicalPushes());
        EXPECT_EQ(s.GetSigOpCount(false), 0u);
        EXPECT_EQ(s.ToString(), "[error]");
        // The same tail after a valid operation.
        const CScript t = S("ac4e" + len + "acac");
        // Only the leading ac counts. The two at the end lie behind the push that fails, and no
        // walk may resume there.
        EXPECT_EQ(t.GetSigOpCount(false), 1u) << len;
        EXPECT_EQ(t.ToString(), "OP_CHECKSIG [error]");
    }
}

TEST(ScriptParse, SmallNumberOpcodes)
{
    for (int n = 0; n <= 16; n++) {
        const opcodetype op = CScript::EncodeOP_N(n);
        EXPECT_EQ(CScript::DecodeOP_N(op), n);
        // Zero needs its own branch, because 0x50 + 0 would be OP_RESERVED. From 1 on the codes
        // are contiguous: 1 is 0x51 and 16 is 0x60.
        EXPECT_EQ(op, n == 0 ? OP_0 : (opcodetype)(0x50 + n));
    }
}

TEST(ScriptParseDeathTest, EncodeOutOfRangeAborts)
{
    // EXPECT_DEATH matches the pattern against the error output of the dying process. The pattern
    // is the text of the checked condition, so rewording that condition breaks this test and the
    // one for SetMultisig.
    EXPECT_DEATH(CScript::EncodeOP_N(17), "n >= 0 && n <= 16");
    EXPECT_DEATH(CScript::EncodeOP_N(-1), "n >= 0 && n <= 16");
}

TEST(ScriptParse, OpNames)
{
    // Opcodes that stand for a number are named by that number. The values 0x01 to 0x4b are push
    // lengths and have no name of their own, so they come out as OP_UNKNOWN, like the unassigned
    // values above OP_NOP10.
    const struct {
        int op;
        const char* name;
    } cases[] = {
        {0x00, "0"},           {0x01, "OP_UNKNOWN"},        {0x4b, "OP_UNKNOWN"},
        {0x4c, "OP_PUSHDATA1"}, {0x4e, "OP_PUSHDATA4"},     {0x4f, "-1"},
        {0x50, "OP_RESERVED"}, {0x51, "1"},                 {0x60, "16"},
        {0x61, "OP_NOP"},      {0x6a, "OP_RETURN"},         {0x76, "OP_DUP"},
        {0x7e, "OP_CAT"},      {0x87, "OP_EQUAL"},          {0x8a, "OP_RESERVED2"},
        {0x8b, "OP_1ADD"},     {0xa5, "OP_WITHIN"},         {0xa9, "OP_HASH160"},
        {0xab, "OP_CODESEPARATOR"}, {0xaf, "OP_CHECKMULTISIGVERIFY"},
        {0xb0, "OP_NOP1"},     {0xb9, "OP_NOP10"},          {0xba, "OP_UNKNOWN"},
        {0xf8, "OP_UNKNOWN"},  {0xf9, "OP_UNKNOWN"},        {0xfc, "OP_UNKNOWN"},
        {0xfe, "OP_UNKNOWN"},  {0xff, "OP_INVALIDOPCODE"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(GetOpName((opcodetype)c.op), c.name) << c.op;

    // Every value from OP_NOP to OP_NOP10 is assigned, and no two share a name.
    std::set<std::string> names;
    for (int op = OP_NOP; op <= OP_NOP10; op++) {
        const std::string name = GetOpName((opcodetype)op);
        EXPECT_EQ(name.compare(0, 3, "OP_"), 0) << op;
        EXPECT_NE(name, "OP_UNKNOWN") << op;
        names.insert(name);
    }
    // From 0x61 to 0xb9 there are 89 values. A name used twice would leave fewer entries in the
    // set.
    EXPECT_EQ(names.size(), (size_t)(OP_NOP10 - OP_NOP + 1));
}

TEST(ScriptParse, PushOnly)
{
    // The border runs just above OP_16: 60 still passes and 61 does not. An empty script passes,
    // but one that cannot be parsed to its end fails.
    const struct {
        std::string hex;
        bool pushOnly;
    } cases[] = {
        {"", true},
        {"00" "0101" "4c0102" "4f" "50" "51" "60", true}, // OP_RESERVED counts too
        {"61", false},                                    // OP_NOP
        {"0101" "76", false},
        {"0201", false}, // truncated push
    };
    for (const auto& c : cases)
        EXPECT_EQ(S(c.hex).IsPushOnly(), c.pushOnly) << c.hex;
}

TEST(ScriptParse, PayToScriptHash)
{
    // Twenty bytes, so the one accepted script has 1 + 1 + 20 + 1 = 23 bytes. The other cases each
    // break the length or one of the fixed bytes a9, 14 and 87.
    const std::string id = "0102030405060708090a0b0c0d0e0f1011121314";
    const struct {
        std::string hex;
        bool p2sh;
    } cases[] = {
        {"a914" + id + "87", true},
        {"a914" + id + "8700", false}, // 24 bytes starting the same way
        {"a915" + id + "0087", false}, // 21-byte push
        {"a914" + id + "88", false},
        {"aa14" + id + "87", false},
        {"76a914" + id + "88ac", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(S(c.hex).IsPayToScriptHash(), c.p2sh) << c.hex;
}

TEST(ScriptParse, CanonicalPushes)
{
    // A push is canonical when no shorter form could carry the same data. The pairs sit at the
    // borders: 75 bytes after 4c fail since a direct push holds them, and 76 pass; 255 bytes after
    // 4d fail since 4c can still state that length.
    const struct {
        std::string hex;
        bool canonical;
    } cases[] = {
        {"", true},
        {"0105", false},         // OP_5 would do
        {"0110", false},         // OP_16 would do
        {"0100", false},         // OP_0 would do
        {"0111", true},
        {"0181", true},          // -1 as data is allowed
        {"00", true},
        {"4c01ff", false},
        {"4c4b" + std::string(150, 'a'), false},
        {"4c4c" + std::string(152, 'a'), true},
        {"4d0100ff", false},
        {"4dff00" + std::string(510, 'a'), false},
        {"4e01000000ff", false},
        {"76a9ac", true},        // opcodes are skipped
        {"0111" "0102", false},  // any bad push spoils it
        {"0111" "0201", false},  // parse failure
    };
    for (const auto& c : cases)
        EXPECT_EQ(S(c.hex).HasCanonicalPushes(), c.canonical) << c.hex;
}

// ---------------------------------------------------------------------------
// Signature-operation counts
// ---------------------------------------------------------------------------

TEST(ScriptSigOps, CountsByOpcode)
{
    const CPubKey k1 = NewPubKey(true), k2 = NewPubKey(true);
    const CScript twoOfTwo = CScript() << OP_2 << k1 << k2 << OP_2 << OP_CHECKMULTISIG;
    // The inaccurate count charges 20 for each multisig opcode. The accurate one uses the number
    // given by an OP_1 to OP_16 directly before it, and falls back to 20 when there is none. So
    // twoOfTwo costs 20 or 2, and its key pushes add nothing.
    const struct {
        CScript script;
        unsigned int inaccurate;
        unsigned int accurate;
    } cases[] = {
        {CScript(), 0, 0},
        {CScript() << OP_CHECKSIG << OP_CHECKSIGVERIFY, 2, 2},
        {twoOfTwo, 20, 2},
        {CScript() << OP_16 << OP_CHECKMULTISIGVERIFY, 20, 16},
        {CScript() << OP_CHECKMULTISIG, 20, 20},                  // first operation
        {CScript() << OP_0 << OP_CHECKMULTISIG, 20, 20},          // OP_0 is not a key count
        {CScript() << valtype{3} << OP_CHECKMULTISIG, 20, 20},    // nor is a data push
        {CScript() << OP_1 << OP_NOP << OP_CHECKMULTISIG, 20, 20}, // must directly precede
        {S("ac" "ac" "05ac" "ac"), 2, 2},                         // stops at a parse failure
        {S("05acacacacac" "ac"), 1, 1},                           // pushed bytes do not count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.script.GetSigOpCount(false), c.inaccurate) << H(c.script);
        EXPECT_EQ(c.script.GetSigOpCount(true), c.accurate) << H(c.script);
    }
}

TEST(ScriptSigOps, PayToScriptHashCountsTheRedeemScript)
{
    const CPubKey k1 = NewPubKey(true), k2 = NewPubKey(true), k3 = NewPubKey(false);
    CScript redeem;
    redeem.SetMultisig(2, {k1, k2, k3});
    CScript p2sh;
    // The identifier of the redeem script selects the pay-to-script-hash form. Without that form
    // GetSigOpCount would not look into scriptSig at all.
    p2sh.SetDestination(redeem.GetID());
    ASSERT_TRUE(p2sh.IsPayToScriptHash());

    const valtype redeemBytes(redeem.begin(), redeem.end());
    const CScript otherRedeem = CScript() << OP_CHECKSIG << OP_CHECKMULTISIG;
    const valtype otherRedeemBytes(otherRedeem.begin(), otherRedeem.end());
    // The last item pushed by scriptSig is taken as the redeem script and counted accurately:
    // redeem has OP_3 before its OP_CHECKMULTISIG and gives 3. The hash in p2sh is not compared,
    // so otherRedeemBytes counts too, although p2sh does not commit to it: 1 for OP_CHECKSIG plus
    // 20, as no key count precedes the OP_CHECKMULTISIG.
    const struct {
        CScript scriptSig;
        unsigned int count;
    } cases[] = {
        {CScript() << OP_0 << Bytes(71) << Bytes(72) << redeemBytes, 3},
        {CScript() << redeemBytes, 3},
        {CScript() << redeemBytes << OP_NOP, 0},                   // not push-only
        {CScript() << OP_NOP << redeemBytes, 0},
        {CScript() << redeemBytes << OP_1, 0},                     // last is OP_1: empty redeem script
        {CScript(), 0},
        {(CScript() << redeemBytes) + S("4c"), 0},                 // parse failure
        {CScript() << otherRedeemBytes, 21},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p2sh.GetSigOpCount(c.scriptSig), c.count) << H(c.scriptSig);

    // Any other output script gives its own accurate count.
    EXPECT_EQ(redeem.GetSigOpCount(CScript() << OP_NOP), 3u);
}

// ---------------------------------------------------------------------------
// Editing
// ---------------------------------------------------------------------------

TEST(ScriptEdit, FindAndDeleteAtOperationBoundaries)
{
    // The bytes of b are compared where an operation starts, and again at the same place after
    // each removal; otherwise the walk steps over one whole operation. In 51ab4c05ab it steps over
    // 51, cuts out ab, and then meets 4c05, which announces five bytes where one is left. The walk
    // ends there, so the last ab stays and the count is 1.
    const struct {
        std::string script;
        std::string b;
        std::string result;
        int count;
    } cases[] = {
        {"5152ab53", "", "5152ab53", 0},                 // nothing to find
        {"", "ab", "", 0},
        {"ab51ab52abab", "ab", "5152", 4},               // adjacent copies too
        {"0302ab51" "ab", "ab", "0302ab51", 1},          // inside a push it stays
        {"0302ab51", "02ab51", "0302ab51", 0},           // not at a boundary
        {"0302ab51" "0302ab51" "51", "0302ab51", "51", 2},
        {"51" "0302ab51", "0302ab51", "51", 1},
        {"abab4c", "ab", "4c", 2},                       // malformed tail kept
        {"51ab4c05ab", "ab", "514c05ab", 1},             // nothing removed past it
        {"5151", "5151", "", 1},                         // the whole script
        {"515151", "5151", "51", 1},
        {"ab", "abab", "ab", 0},                         // b longer than the rest
        // After a removal the walk goes on at the removal point, not at the
        // original operation boundaries: the second "5102" was the payload
        // of the push 02 in the original script.
        {"5102" "5102" "ab", "5102", "ab", 2},
    };
    for (const auto& c : cases) {
        CScript s = S(c.script);
        EXPECT_EQ(s.FindAndDelete(S(c.b)), c.count) << c.script << " - " << c.b;
        EXPECT_EQ(H(s), c.result) << c.script << " - " << c.b;
    }

    // The script may be asked to remove itself.
    CScript self = S("51ac");
    // The argument and the script being edited are the same object, so the bytes looked for must
    // not change while the script shrinks.
    EXPECT_EQ(self.FindAndDelete(self), 1);
    EXPECT_TRUE(self.empty());
}

TEST(ScriptEdit, FindAndDeleteOfASignaturePush)
{
    // As the interpreter uses it: the push of a signature is cut out of the
    // script code wherever it appears as an operation.
    const valtype sig = Bytes(71, 0x30);
    const CScript code = CScript() << sig << OP_DROP << OP_DUP << sig << OP_CHECKSIG;
    CScript edited = code;
    // What is searched for is the whole push, 0x47 (71) followed by the signature. The bare
    // signature starts with 30 and would find nothing, since the operation holding it starts with
    // 47.
    EXPECT_EQ(edited.FindAndDelete(CScript() << sig), 2);
    EXPECT_EQ(edited, CScript() << OP_DROP << OP_DUP << OP_CHECKSIG);
}

// ---------------------------------------------------------------------------
// Printing
// ---------------------------------------------------------------------------

TEST(ScriptPrint, ValueString)
{
    // Up to four bytes print as a little-endian number with the sign in the top bit of the last
    // byte, and longer data prints as hex. So 8000 is 128 and 8080 is -128. ffffffff is the sign
    // plus 0x7fffffff, hence -2147483647. A lone sign bit, as in 80 or 00000080, is a negative
    // zero and prints as 0.
    const struct {
        std::string hex;
        std::string text;
    } cases[] = {
        {"", "0"},           {"80", "0"},             {"00", "0"},
        {"01", "1"},         {"81", "-1"},            {"8000", "128"},
        {"8080", "-128"},    {"ffffff7f", "2147483647"}, {"ffffffff", "-2147483647"},
        {"00000080", "0"},   {"0102030405", "0102030405"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValueString(ParseHex(c.hex)), c.text) << c.hex;
}

TEST(ScriptPrint, ToString)
{
    // Pushed data prints as its value and other operations by name, with single spaces between
    // them; a parse failure ends the text with [error]. The short form cuts hex data to its first
    // five bytes, so the 20-byte id becomes 0102030405. Data of up to four bytes still prints as a
    // number there.
    const std::string id = "0102030405060708090a0b0c0d0e0f1011121314";
    const struct {
        std::string hex;
        bool fShort;
        std::string text;
    } cases[] = {
        {"", false, ""},
        {"00", false, "0"},
        {"4f", false, "-1"},
        {"51ae", false, "1 OP_CHECKMULTISIG"},
        {"050102030405", false, "0102030405"},
        {"0181" "00", false, "-1 0"},
        {"764c", false, "OP_DUP [error]"},
        {"4c", false, "[error]"},
        {"b0ba" "ff", false, "OP_NOP1 OP_UNKNOWN OP_INVALIDOPCODE"},
        {"76a914" + id + "88ac", false, "OP_DUP OP_HASH160 " + id + " OP_EQUALVERIFY OP_CHECKSIG"},
        {"76a914" + id + "88ac", true, "OP_DUP OP_HASH160 0102030405 OP_EQUALVERIFY OP_CHECKSIG"},
        {"0400000080", true, "0"},
        {"4c0105", false, "5"}, // a long form prints like any push
    };
    for (const auto& c : cases)
        EXPECT_EQ(S(c.hex).ToString(c.fShort), c.text) << c.hex;
}

// ---------------------------------------------------------------------------
// Identifiers, destinations and standard builders
// ---------------------------------------------------------------------------

TEST(ScriptStandard, SetDestination)
{
    uint160 id;
    for (unsigned i = 0; i < 20; i++)
        id.begin()[i] = (unsigned char)(0xc0 + i);
    const std::string idhex = HexStr(id.begin(), id.end());

    CScript s = S("515151"); // replaced in every case
    s.SetDestination(CKeyID(id));
    EXPECT_EQ(H(s), "76a914" + idhex + "88ac");
    EXPECT_EQ(s.size(), 25u);

    s.SetDestination(CScriptID(id));
    EXPECT_EQ(H(s), "a914" + idhex + "87");
    EXPECT_TRUE(s.IsPayToScriptHash());

    s.SetDestination(CNoDestination());
    EXPECT_TRUE(s.empty());
}

TEST(ScriptStandard, SetMultisig)
{
    const CPubKey k1 = NewPubKey(true), k2 = NewPubKey(false);
    CScript s = S("51");
    s.SetMultisig(1, {k1, k2});
    EXPECT_EQ(s, CScript() << OP_1 << k1 << k2 << OP_2 << OP_CHECKMULTISIG);
    // One byte for OP_1, 1 + 33 for the compressed key, 1 + 65 for the uncompressed one, then OP_2
    // and OP_CHECKMULTISIG: 103 bytes.
    EXPECT_EQ(s.size(), 1 + 34 + 66 + 1 + 1u);

    // No keys and none required is accepted: both numbers are written as OP_0.
    s.SetMultisig(0, {});
    EXPECT_EQ(H(s), "0000ae");
}

TEST(ScriptStandardDeathTest, SetMultisigRefusesMoreThanSixteen)
{
    const std::vector<CPubKey> keys(17, NewPubKey(true));
    CScript s;
    // Each call breaks one of the two limits: first 17 keys with a valid required number, then 17
    // required with 16 keys, the highest number allowed.
    EXPECT_DEATH(s.SetMultisig(1, keys), "n >= 0 && n <= 16");
    EXPECT_DEATH(s.SetMultisig(17, std::vector<CPubKey>(keys.begin(), keys.begin() + 16)), "n >= 0 && n <= 16");
}

TEST(ScriptStandard, IdentifierIsHash160OfTheBytes)
{
    // 0x21 announces 33 bytes and only one follows, so this script does not parse. It still has an
    // identifier, because the bytes are hashed without being read as operations.
    const CScript s = S("5121ac");
    EXPECT_EQ(s.GetID(), CScriptID(Hash160(s.begin(), s.end())));
    EXPECT_NE(s.GetID(), S("5121").GetID());
}

TEST(ScriptStandard, DestinationsOrderByKindThenId)
{
    const CTxDestination none = CNoDestination();
    const CTxDestination keyLow = CKeyID(uint160(1));
    const CTxDestination keyHigh = CKeyID(uint160(2));
    const CTxDestination scriptLow = CScriptID(uint160(1));
    EXPECT_TRUE(none == CTxDestination(CNoDestination()));
    EXPECT_TRUE(none < keyLow);
    EXPECT_TRUE(keyLow < keyHigh);
    // The kind decides before the id: the key with id 2 sorts before the script with id 1.
    EXPECT_TRUE(keyHigh < scriptLow);
    EXPECT_FALSE(keyLow == scriptLow); // same id, different kind
}

// ---------------------------------------------------------------------------
// Serialization
// ---------------------------------------------------------------------------

TEST(ScriptSerialize, AsAByteVector)
{
    // The length comes first in the compact size form: one byte up to 252, then fd with two bytes,
    // and fe with four above 65535, all little-endian. 70000 is 0x00011170 and is written 70 11 01
    // 00.
    const struct {
        size_t n;
        std::string prefix;
    } cases[] = {{0, "00"}, {1, "01"}, {252, "fc"}, {253, "fdfd00"}, {70000, "fe70110100"}};
    for (const auto& c : cases) {
        CScript s;
        s.assign(c.n, 0x51);
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << s;
        const std::string hex = HexStr(ss.begin(), ss.end());
        EXPECT_EQ(hex.substr(0, c.prefix.size()), c.prefix) << c.n;
        EXPECT_EQ(ss.size(), c.prefix.size() / 2 + c.n) << c.n;
        EXPECT_EQ(::GetSerializeSize(s, SER_NETWORK, PROTOCOL_VERSION), ss.size());

        // Holds a byte beforehand, to show that reading replaces the content and does not append
        // to it.
        CScript back = S("ac");
        ss >> back;
        EXPECT_EQ(back, s);
    }

    CDataStream truncated(SER_NETWORK, PROTOCOL_VERSION);
    // The length says five bytes but only one follows, so the read must fail and not return a
    // short script.
    truncated << (unsigned char)5 << (unsigned char)0x51;
    CScript back;
    EXPECT_THROW(truncated >> back, std::ios_base::failure);
}

// ---------------------------------------------------------------------------
// Compact encoding
// ---------------------------------------------------------------------------

TEST(ScriptCompressor, RoundTripsEveryForm)
{
    uint160 id;
    for (unsigned i = 0; i < 20; i++)
        id.begin()[i] = (unsigned char)(i * 7);
    const std::string idhex = HexStr(id.begin(), id.end());

    struct Case {
        CScript script;
        std::string compressed; // form byte and payload, in hex
    };
    std::vector<Case> cases;
    CScript s;
    s.SetDestination(CKeyID(id));
    cases.push_back({s, "00" + idhex});
    s.SetDestination(CScriptID(id));
    cases.push_back({s, "01" + idhex});
    // Several keys, so that both header bytes and both parities of y occur.
    for (int i = 0; i < 6; i++) {
        const CPubKey c = NewPubKey(true);
        // The header of a compressed key, 02 or 03, serves directly as the form byte, so the
        // compact form is the 33 key bytes unchanged.
        cases.push_back({CScript() << c << OP_CHECKSIG, HexStr(c.begin(), c.end())});
        const CPubKey u = NewPubKey(false);
        // An uncompressed key is 04, 32 bytes of x and 32 bytes of y. Byte 64 is the lowest byte
        // of y, and its last bit gives the parity: even makes form 4, odd makes form 5. Only x is
        // stored, in bytes 1 to 32, because x and the parity are enough to compute y again.
        const unsigned char form = 4 + (u[64] & 1);
        cases.push_back({CScript() << u << OP_CHECKSIG, HexStr(&form, &form + 1) + HexStr(u.begin() + 1, u.begin() + 33)});
    }
    for (const Case& c : cases) {
        CScript original = c.script;
        std::vector<unsigned char> out;
        ASSERT_TRUE(CScriptCompressor(original).Compress(out)) << H(original);
        EXPECT_EQ(HexStr(out), c.compressed);
        // A reader has only the form byte to tell how many bytes follow, so GetSpecialSize must
        // agree exactly with what Compress writes.
        ASSERT_EQ(out.size(), 1 + CScriptCompressor::GetSpecialSize(out[0]));

        CScript rebuilt = S("51");
        const std::vector<unsigned char> payload(out.begin() + 1, out.end());
        // Decompress writes its result into the script the compressor was made with, replacing the
        // 51 in it.
        ASSERT_TRUE(CScriptCompressor(rebuilt).Decompress(out[0], payload));
        EXPECT_EQ(rebuilt, original);
    }
}

TEST(ScriptCompressor, RefusesOtherScripts)
{
    const CPubKey compressed = NewPubKey(true);
    CPubKey uncompressed = compressed;
    ASSERT_TRUE(uncompressed.Decompress());
    valtype hybrid(uncompressed.begin(), uncompressed.end());
    // The hybrid header is 06 or 07 according to the parity of y, before a point that is itself
    // valid. It must be refused because forms 4 and 5 are always rebuilt with header 04, and the
    // script would come back changed.
    hybrid[0] = 0x06 | (hybrid[64] & 1);
    valtype offCurve(65, 0);
    offCurve[0] = 0x04;
    // Index 32 is the lowest byte of x, as the header takes index 0. A key that is not on the
    // curve cannot be rebuilt from x and a parity, so it has no compact form.
    offCurve[32] = 0x05; // x = 5 has no point

    const CScript cases[] = {
        CScript(),
        S("76a914" + std::string(40, '0') + "88ad"),
        S("a914" + std::string(40, '0') + "8700"),
        CScript() << compressed << OP_CHECKSIGVERIFY,
        CScript() << compressed << OP_CHECKSIG << OP_NOP,
        CScript() << CPubKey(hybrid) << OP_CHECKSIG,      // 65 bytes, header 06/07
        CScript() << offCurve << OP_CHECKSIG,             // header 04, not a point
        CScript() << OP_1 << compressed << OP_1 << OP_CHECKMULTISIG,
    };
    for (const CScript& c : cases) {
        CScript copy = c;
        // Starts with a marker byte, to show that a refusal leaves the output as it was.
        std::vector<unsigned char> out = {9};
        EXPECT_FALSE(CScriptCompressor(copy).Compress(out)) << H(c);
        EXPECT_EQ(out, std::vector<unsigned char>{9});
    }
}

TEST(ScriptCompressor, DecompressChecksFormAndPayload)
{
    // Forms 0 and 1 carry a 20-byte hash and forms 2 to 5 a 32-byte x coordinate. From 6 on there
    // is no such form and the size is 0.
    const unsigned sizes[] = {20, 20, 32, 32, 32, 32, 0, 0};
    for (unsigned n = 0; n < 8; n++)
        EXPECT_EQ(CScriptCompressor::GetSpecialSize(n), sizes[n]) << n;

    CScript s = S("51");
    const std::vector<unsigned char> x(32, 0x11);
    EXPECT_FALSE(CScriptCompressor(s).Decompress(6, x));
    EXPECT_FALSE(CScriptCompressor(s).Decompress(0, std::vector<unsigned char>(19, 1)));
    EXPECT_FALSE(CScriptCompressor(s).Decompress(2, std::vector<unsigned char>(31, 1)));

    std::vector<unsigned char> xOffCurve(32, 0);
    // The payload is x without a header, so its lowest byte is at index 31 here and not at 32 as
    // in a whole key.
    xOffCurve[31] = 5;
    // Forms 4 and 5 must compute y from x, which fails when the curve has no point there.
    EXPECT_FALSE(CScriptCompressor(s).Decompress(4, xOffCurve));
    EXPECT_FALSE(CScriptCompressor(s).Decompress(5, xOffCurve));
    EXPECT_EQ(H(s), "51"); // untouched by a refusal

    // Forms 2 and 3 take any x: the point is not checked for compressed keys.
    EXPECT_TRUE(CScriptCompressor(s).Decompress(3, xOffCurve));
    // The form number 3 returns as the key's header: 0x21 (33) bytes made of 03 and x, then
    // OP_CHECKSIG.
    EXPECT_EQ(H(s), "2103" + HexStr(xOffCurve) + "ac");
}
