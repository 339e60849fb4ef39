// Base58 and Base58Check texts: the conversions with their white-space and
// checksum rules, the version-prefixed value class with its ordering, and
// addresses and secrets under each network's prefixes. The expected texts
// were computed independently of this code.

#include "test_state.h"

#include "base58.h"

#include "chainparams.h"
#include "key.h"
#include "script.h"
#include "util.h"

#include "test_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Freed-memory watch: every heap block of this test program carries its size
// in a header, so that a block can be searched for a secret just before it
// goes back to the heap.
// ---------------------------------------------------------------------------

namespace {

const size_t HEADER = 16; // keeps the alignment of max_align_t

std::atomic<bool> g_fWatchFrees{false};
std::atomic<int> g_nUnwipedFrees{0};
unsigned char g_watched[16];

void* CountedAlloc(std::size_t n)
{
    void* p = std::malloc(n + HEADER);
    if (p == nullptr)
        return nullptr;
    memcpy(p, &n, sizeof(n));
    return static_cast<char*>(p) + HEADER;
}

void CountedFree(void* p)
{
    if (p == nullptr)
        return;
    char* base = static_cast<char*>(p) - HEADER;
    if (g_fWatchFrees) {
        std::size_t n;
        memcpy(&n, base, sizeof(n));
        const unsigned char* block = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i + sizeof(g_watched) <= n; i++) {
            if (memcmp(block + i, g_watched, sizeof(g_watched)) == 0) {
                g_nUnwipedFrees++;
                break;
            }
        }
    }
    std::free(base);
}

} // namespace

void* operator new(std::size_t n)
{
    void* p = CountedAlloc(n);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace {

using testutil::Bytes;

Bytes Range(int first, int count)
{
    Bytes v;
    for (int i = 0; i < count; i++)
        v.push_back(static_cast<unsigned char>(first + i));
    return v;
}

// The identifier bytes 01..14 and the secret bytes 11..30 used below.
const Bytes ID_BYTES = Range(0x01, 20);
const Bytes SECRET_BYTES = Range(0x11, 32);

uint160 Id160(const Bytes& v)
{
    uint160 id;
    memcpy(id.begin(), v.data(), 20);
    return id;
}

CKey SecretKey(bool fCompressed)
{
    CKey key;
    key.Set(SECRET_BYTES.begin(), SECRET_BYTES.end(), fCompressed);
    EXPECT_TRUE(key.IsValid());
    return key;
}

// Runs a test body under one network and returns to the main network.
class Base58NetworkTest : public ::testing::Test
{
protected:
    testutil::CStateGuard state;
};

} // namespace

TEST(Base58, EncodeDecode)
{
    struct Case {
        const char* hex;
        const char* text;
    };
    const Case cases[] = {
        {"", ""},
        {"61", "2g"},
        {"626262", "a3gV"},
        {"636363", "aPEr"},
        {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
        {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
        {"516b6fcd0f", "ABnLTmg"},
        {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
        {"572e4794", "3EFU7m"},
        {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
        {"10c8511e", "Rt5zm"},
        {"00", "1"},
        {"0000", "11"},
        {"0001", "12"},
        {"39", "z"},
        {"3a", "21"},
        {"00000000000000000000", "1111111111"},
    };
    for (const Case& c : cases) {
        const Bytes bytes = ParseHex(c.hex);
        EXPECT_EQ(EncodeBase58(bytes), c.text) << c.hex;
        EXPECT_EQ(EncodeBase58(bytes.data(), bytes.data() + bytes.size()), c.text) << c.hex;
        Bytes decoded = {0xEE}; // replaced, not appended to
        ASSERT_TRUE(DecodeBase58(c.text, decoded)) << c.text;
        EXPECT_EQ(decoded, bytes) << c.text;
    }
}

TEST(Base58, DecodeWhiteSpaceAndForeignCharacters)
{
    struct Case {
        const char* text;
        bool fOk;
        const char* hex; // the result when fOk
    };
    const Case cases[] = {
        {"", true, ""},
        {" \t\n\r\v\f", true, ""},
        {" 1 ", true, "00"},
        {"  2g", true, "61"},
        {"2g \n", true, "61"},
        {"\t11\t", true, "0000"},
        {"1 1", false, nullptr},
        {"2 g", false, nullptr},
        {"2g !", false, nullptr},
        {"2g!", false, nullptr},
        {"0", false, nullptr},
        {"O", false, nullptr},
        {"I", false, nullptr},
        {"l", false, nullptr},
        {"a3gV0", false, nullptr},
        {"a3gVl ", false, nullptr},
        {"\xff", false, nullptr},
        {"2g\xa0", false, nullptr},
        {"-2g", false, nullptr},
    };
    for (const Case& c : cases) {
        Bytes decoded = {0xEE};
        EXPECT_EQ(DecodeBase58(std::string(c.text), decoded), c.fOk) << "'" << c.text << "'";
        if (c.fOk) {
            EXPECT_EQ(decoded, ParseHex(c.hex)) << "'" << c.text << "'";
        }
    }
}

TEST(Base58, Check)
{
    const Bytes payload = {0x35, 0x00, 0x01};
    const std::string text = EncodeBase58Check(payload);
    Bytes decoded;
    ASSERT_TRUE(DecodeBase58Check(text, decoded));
    EXPECT_EQ(decoded, payload);

    // The empty input is the Base58 of its checksum alone.
    EXPECT_EQ(EncodeBase58Check(Bytes()), "3QJmnh");
    decoded = {1, 2};
    ASSERT_TRUE(DecodeBase58Check("3QJmnh", decoded));
    EXPECT_TRUE(decoded.empty());

    struct Bad {
        const char* text;
        const char* why;
    };
    const Bad bad[] = {
        {"", "no bytes"},
        {"2g", "one byte"},
        {"3EFU7m", "four bytes: an empty payload with the wrong checksum"},
        {"1111", "four zero bytes"},
        {"3QJmni", "checksum off by one"},
        {"NL1JGjDe22U44R57ZXVSeRa4T7Jo1HDLF5", "last character changed"},
        {"NL1JGjDe22U44R57ZXVSeRa4T7Jo1HDL0F4", "foreign character"},
    };
    for (const Bad& b : bad) {
        decoded = {1, 2, 3};
        EXPECT_FALSE(DecodeBase58Check(b.text, decoded)) << b.why;
        EXPECT_TRUE(decoded.empty()) << b.why;
    }
}

TEST(Base58Data, SetStringWithVersionBytes)
{
    // 04 88 B2 1E | 09 08
    CBase58Data data;
    ASSERT_TRUE(data.SetString("FmuCx1NCqoRN2", 4));
    CBase58Data expected;
    const Bytes payload = {9, 8};
    expected.SetData({0x04, 0x88, 0xB2, 0x1E}, payload.data(), payload.size());
    EXPECT_EQ(data, expected);
    EXPECT_EQ(data.ToString(), "FmuCx1NCqoRN2");

    // The same bytes split after one version byte: another value.
    CBase58Data one;
    ASSERT_TRUE(one.SetString(std::string("FmuCx1NCqoRN2")));
    EXPECT_NE(one, data);
    EXPECT_EQ(one.ToString(), "FmuCx1NCqoRN2");

    // A version byte and no payload.
    ASSERT_TRUE(one.SetString("BXvDbH"));
    const Bytes none;
    expected.SetData({0x01}, none.data(), none.size());
    EXPECT_EQ(one, expected);

    // Failures empty version and payload, whatever the count of version
    // bytes asked for (none included).
    struct Bad {
        const char* text;
        unsigned int nVersionBytes;
    };
    const Bad bad[] = {
        {"FmuCx1NCqoRN2", 7},   // 6 bytes, shorter than the version
        {"FmuCx1NCqoRN3", 1},   // checksum
        {"FmuCx1NCqoRN3", 0},
        {"", 0},
        {"not base58", 0},
    };
    for (const Bad& b : bad) {
        CBase58Data value;
        ASSERT_TRUE(value.SetString("FmuCx1NCqoRN2", 4));
        EXPECT_FALSE(value.SetString(b.text, b.nVersionBytes)) << b.text << " " << b.nVersionBytes;
        EXPECT_EQ(value, CBase58Data()) << b.text;
        EXPECT_EQ(value.ToString(), "3QJmnh");
    }
}

TEST(Base58Data, Ordering)
{
    struct Case {
        Bytes ver1, data1, ver2, data2;
        int cmp;
    };
    const Case cases[] = {
        {{1}, {9, 9}, {1, 0}, {}, -1},     // a shorter version first, whatever the payload
        {{}, {5}, {0}, {}, -1},
        {{1}, {1, 2}, {1}, {1, 2}, 0},
        {{1}, {1, 2}, {1}, {1, 3}, -1},
        {{1}, {1, 2}, {1}, {1, 2, 0}, -1},
        {{1}, {0xFF}, {2}, {}, -1},        // the version decides first
        {{0x80}, {}, {0x7F}, {0xFF}, 1},   // bytes compare unsigned
    };
    for (const Case& c : cases) {
        CBase58Data a, b;
        a.SetData(c.ver1, c.data1.data(), c.data1.size());
        b.SetData(c.ver2, c.data2.data(), c.data2.size());
        EXPECT_EQ(a.CompareTo(b), c.cmp);
        EXPECT_EQ(b.CompareTo(a), -c.cmp);
        EXPECT_EQ(a == b, c.cmp == 0);
        EXPECT_EQ(a != b, c.cmp != 0);
        EXPECT_EQ(a < b, c.cmp < 0);
        EXPECT_EQ(a <= b, c.cmp <= 0);
        EXPECT_EQ(a > b, c.cmp > 0);
        EXPECT_EQ(a >= b, c.cmp >= 0);
    }

    // Addresses key ordered maps.
    std::map<CBrenvoAddress, int> book;
    book[CBrenvoAddress(CTxDestination(CKeyID(Id160(ID_BYTES))))] = 1;
    book[CBrenvoAddress(CTxDestination(CScriptID(Id160(ID_BYTES))))] = 2;
    book[CBrenvoAddress("NL1JGjDe22U44R57ZXVSeRa4T7Jo1HDLF4")] += 10;
    ASSERT_EQ(book.size(), 2u);
    // Script prefix 30 sorts before key prefix 53 on the main network.
    EXPECT_EQ(book.begin()->second, 2);
    EXPECT_EQ(book.rbegin()->second, 11);
}

TEST_F(Base58NetworkTest, AddressesUnderEachNetwork)
{
    const CKeyID keyID(Id160(ID_BYTES));
    const CScriptID scriptID(Id160(ID_BYTES));
    struct Case {
        CChainParams::Network net;
        const char* keyText;
        const char* scriptText;
    };
    const Case cases[] = {
        {CChainParams::MAIN, "NL1JGjDe22U44R57ZXVSeRa4T7Jo1HDLF4", "D5ERdEN1gsouFSs7zsq7VYJxyWP6dP28H1"},
        {CChainParams::TESTNET, "mfcHP2WMCVLsVZA8yrovmhMgxNFW9r98xw", "2MsLZ5FqqYpjM1Q1W4X81zMVZTF9gdbhVwd"},
        {CChainParams::REGTEST, "mfcHP2WMCVLsVZA8yrovmhMgxNFW9r98xw", "2MsLZ5FqqYpjM1Q1W4X81zMVZTF9gdbhVwd"},
    };
    for (const Case& c : cases) {
        SelectParams(c.net);
        CBrenvoAddress keyAddr;
        ASSERT_TRUE(keyAddr.Set(CTxDestination(keyID)));
        EXPECT_EQ(keyAddr.ToString(), c.keyText);
        const CBrenvoAddress scriptAddr{CTxDestination(scriptID)};
        EXPECT_EQ(scriptAddr.ToString(), c.scriptText);

        const CBrenvoAddress parsedKey(c.keyText);
        ASSERT_TRUE(parsedKey.IsValid()) << c.keyText;
        EXPECT_FALSE(parsedKey.IsScript());
        EXPECT_TRUE(parsedKey.Get() == CTxDestination(keyID));
        CKeyID gotKey;
        ASSERT_TRUE(parsedKey.GetKeyID(gotKey));
        EXPECT_EQ(gotKey, keyID);

        const CBrenvoAddress parsedScript(std::string(c.scriptText));
        ASSERT_TRUE(parsedScript.IsValid()) << c.scriptText;
        EXPECT_TRUE(parsedScript.IsScript());
        EXPECT_TRUE(parsedScript.Get() == CTxDestination(scriptID));
        EXPECT_FALSE(parsedScript.GetKeyID(gotKey));
    }

    // An address of one network is not valid while the other is selected:
    // the prefixes are read when the question is asked.
    SelectParams(CChainParams::MAIN);
    const CBrenvoAddress testAddr("mfcHP2WMCVLsVZA8yrovmhMgxNFW9r98xw");
    const CBrenvoAddress mainAddr("NL1JGjDe22U44R57ZXVSeRa4T7Jo1HDLF4");
    EXPECT_FALSE(testAddr.IsValid());
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(testAddr.Get()));
    EXPECT_TRUE(mainAddr.IsValid());
    SelectParams(CChainParams::TESTNET);
    EXPECT_TRUE(testAddr.IsValid());
    EXPECT_FALSE(mainAddr.IsValid());
    EXPECT_FALSE(CBrenvoAddress("D5ERdEN1gsouFSs7zsq7VYJxyWP6dP28H1").IsScript());
}

TEST(Base58Address, InvalidAddresses)
{
    // 21 bytes under the key prefix.
    CBrenvoAddress longAddr("2d8tKERLnPXUQW5F9xZaYCBSvEEqXcLUg5CF");
    EXPECT_FALSE(longAddr.IsValid());
    EXPECT_TRUE(std::holds_alternative<CNoDestination>(longAddr.Get()));
    CKeyID keyID;
    EXPECT_FALSE(longAddr.GetKeyID(keyID));
    EXPECT_FALSE(longAddr.IsScript());

    // The secret prefix is not an address prefix; a bad checksum leaves
    // the address empty.
    EXPECT_FALSE(CBrenvoAddress("TnXK6u9tTaqg8d4arasStgbLhbhbMXp75GNg8QEDTYqXA4kxYmza").IsValid());
    EXPECT_FALSE(CBrenvoAddress("NL1JGjDe22U44R57ZXVSeRa4T7Jo1HDLF5").IsValid());
    EXPECT_EQ(CBrenvoAddress("NL1JGjDe22U44R57ZXVSeRa4T7Jo1HDLF5").ToString(), "3QJmnh");

    // No destination: empty, invalid, and Set refuses it leaving the value.
    const CBrenvoAddress none{CTxDestination(CNoDestination())};
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none, CBrenvoAddress());
    EXPECT_EQ(none.ToString(), "3QJmnh");
    CBrenvoAddress addr("NL1JGjDe22U44R57ZXVSeRa4T7Jo1HDLF4");
    EXPECT_FALSE(addr.Set(CTxDestination(CNoDestination())));
    EXPECT_EQ(addr.ToString(), "NL1JGjDe22U44R57ZXVSeRa4T7Jo1HDLF4");
}

TEST_F(Base58NetworkTest, Secrets)
{
    struct Case {
        bool fCompressed;
        const char* text;
    };
    const Case cases[] = {
        {false, "74yFycqEUKYRGmsf2ifAVUYo9kCv6ZMeB2ftut2dooBYJUBrRAm"},
        {true, "TnXK6u9tTaqg8d4arasStgbLhbhbMXp75GNg8QEDTYqXA4kxYmza"},
    };
    for (const Case& c : cases) {
        const CBrenvoSecret secret(SecretKey(c.fCompressed));
        EXPECT_TRUE(secret.IsValid());
        EXPECT_EQ(secret.ToString(), c.text);

        CBrenvoSecret parsed;
        ASSERT_TRUE(parsed.SetString(c.text));
        ASSERT_TRUE(parsed.SetString(std::string(c.text)));
        const CKey key = parsed.GetKey();
        ASSERT_TRUE(key.IsValid());
        EXPECT_EQ(key.IsCompressed(), c.fCompressed);
        EXPECT_EQ(Bytes(key.begin(), key.end()), SECRET_BYTES);
    }

    struct Bad {
        const char* text;
        const char* why;
    };
    const Bad bad[] = {
        {"TnXK6u9tTaqg8d4arasStgbLhbhbMXp75GNg8QEDTYqXA4tHkcD4", "33rd byte 0x02"},
        {"cN9tGG44cVyeedq8vymF4n5b8oMRmoYGWtWEakKhwJYoVGFw9awg", "test-network prefix"},
        {"NL1JGjDe22U44R57ZXVSeRa4T7Jo1HDLF4", "address prefix, 20 bytes"},
        {"TnXK6u9tTaqg8d4arasStgbLhbhbMXp75GNg8QEDTYqXA4kxYmzb", "checksum"},
    };
    for (const Bad& b : bad) {
        CBrenvoSecret secret;
        EXPECT_FALSE(secret.SetString(b.text)) << b.why;
        EXPECT_FALSE(secret.IsValid()) << b.why;
    }

    // A 33-byte payload ending in 0x02 still yields its 32 bytes, as an
    // uncompressed key; a short payload yields an invalid key.
    CBrenvoSecret odd;
    odd.SetString("TnXK6u9tTaqg8d4arasStgbLhbhbMXp75GNg8QEDTYqXA4tHkcD4");
    EXPECT_TRUE(odd.GetKey().IsValid());
    EXPECT_FALSE(odd.GetKey().IsCompressed());
    CBrenvoSecret shortSecret;
    shortSecret.SetString("NL1JGjDe22U44R57ZXVSeRa4T7Jo1HDLF4");
    EXPECT_FALSE(shortSecret.GetKey().IsValid());

    // Under the test network its own prefix is valid and the main one not.
    SelectParams(CChainParams::TESTNET);
    CBrenvoSecret testSecret;
    ASSERT_TRUE(testSecret.SetString("cN9tGG44cVyeedq8vymF4n5b8oMRmoYGWtWEakKhwJYoVGFw9awg"));
    EXPECT_TRUE(testSecret.GetKey().IsCompressed());
    EXPECT_EQ(CBrenvoSecret(SecretKey(true)).ToString(), "cN9tGG44cVyeedq8vymF4n5b8oMRmoYGWtWEakKhwJYoVGFw9awg");
    EXPECT_FALSE(testSecret.SetString("TnXK6u9tTaqg8d4arasStgbLhbhbMXp75GNg8QEDTYqXA4kxYmza"));
}

TEST(Base58SecretDeathTest, InvalidKey)
{
    EXPECT_DEATH(CBrenvoSecret secret{CKey()}, "vchSecret.IsValid\\(\\)");
}

TEST(Base58Secret, CopiesOfTheSecretAreWipedBeforeTheyAreFreed)
{
    memcpy(g_watched, SECRET_BYTES.data(), sizeof(g_watched));

    // The watch sees an ordinary vector that held the secret.
    g_nUnwipedFrees = 0;
    g_fWatchFrees = true;
    {
        Bytes plain(SECRET_BYTES);
    }
    g_fWatchFrees = false;
    ASSERT_EQ(g_nUnwipedFrees, 1);

    g_nUnwipedFrees = 0;
    g_fWatchFrees = true;
    {
        const CBrenvoSecret secret(SecretKey(true)); // the payload grows by the marker
        const std::string text = secret.ToString();
        CBrenvoSecret parsed;
        EXPECT_TRUE(parsed.SetString(text));
        CBrenvoSecret copy = parsed;
        copy = CBrenvoSecret(SecretKey(false));
        EXPECT_TRUE(copy.GetKey().IsValid());

        // The failure paths: a bad checksum and a wrong length.
        std::string broken = text;
        broken[broken.size() - 1] = broken[broken.size() - 1] == '2' ? '3' : '2';
        CBrenvoSecret bad;
        EXPECT_FALSE(bad.SetString(broken));
        Bytes decoded;
        EXPECT_FALSE(DecodeBase58Check(broken, decoded));
        EXPECT_TRUE(DecodeBase58Check(text, decoded));
        memset(decoded.data(), 0, decoded.size()); // the caller's own copy
    }
    g_fWatchFrees = false;
    EXPECT_EQ(g_nUnwipedFrees, 0);
}
