// Tests of the shared helpers: encodings, money, options, configuration file,
// data directory, the debug log, exception reports, randomness, clocks and
// thread frames.
#include "test_state.h"

#include "uint256.h"
#include "util.h"
#include "version.h"

#include "file_faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <locale>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

namespace fs = boost::filesystem;

namespace {

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string, so
// comparing the result with "" does not tell a missing file from an empty one.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces what the file held before. The stream closes on return, so code under test that opens
// the file next sees the full content.
void WriteFile(const fs::path& path, const std::string& content)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
}

// Puts a program name first, as main() receives it. The other pointers point into the caller's
// strings, so args must outlive the result and stay unchanged.
std::vector<const char*> Argv(const std::vector<std::string>& args)
{
    std::vector<const char*> argv{"Kovreld"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    return argv;
}

// Feeds the options to the real parser, which fills mapArgs and mapMultiArgs from scratch. Options
// set earlier, -datadir among them, are gone afterwards, so tests that still need the directory
// set it again.
void Parse(const std::vector<std::string>& args)
{
    std::vector<const char*> argv = Argv(args);
    ParseParameters((int)argv.size(), argv.data());
}

// A fresh temporary directory used as -datadir; restores the process-wide
// state that the tests touch.
class DataDirTest : public ::testing::Test
{
protected:
    fs::path dir;
    // Constructed with the fixture object before SetUp runs and destroyed after TearDown, so it
    // spans both.
    testutil::CStateGuard state;

    void SetUp() override
    {
        // The percent signs are replaced by random hex digits, so test processes running side by
        // side do not share a directory.
        dir = fs::temp_directory_path() / fs::unique_path("kovrel-util-%%%%%%%%");
        fs::create_directories(dir);
        mapArgs.clear();
        mapMultiArgs.clear();
        mapArgs["-datadir"] = dir.string();
        // GetDataDir remembers its answer, so the cache has to be cleared after -datadir changes;
        // otherwise the path of an earlier test would still be returned.
        ClearDatadirCache();
        SetDataDirNetwork(0, "");
    }

    void TearDown() override
    {
        // The error code overload does not throw, so a file that cannot be deleted does not fail
        // the test.
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The log writes into the test's data directory: the path is taken again at
// each reopen, so a reopen request moves the log there.
class LogTest : public DataDirTest
{
protected:
    void SetUp() override
    {
        // Goes first, because the log file's path is derived from the data directory that it sets
        // up.
        DataDirTest::SetUp();
        fPrintToConsole = false;
        fLogTimestamps = false;
        fDebug = false;
        // Zero switches the mock clock off, so GetTime follows the real clock again.
        SetMockTime(0);
        // Point the log at this directory and end any open line, then start
        // from an empty file: the next write reopens it.
        fReopenDebugLog = true;
        LogPrintStr("\n");
        fs::remove(LogFile());
        // The stream opened by the line break still refers to the removed file. Without this
        // second request later messages would go to a file that no longer has a name, and Log()
        // would find nothing.
        fReopenDebugLog = true;
    }

    // Puts the log switches and the clock back before the base class removes the directory that
    // the log file lies in.
    void TearDown() override
    {
        fLogTimestamps = false;
        fPrintToConsole = false;
        fDebug = false;
        SetMockTime(0);
        DataDirTest::TearDown();
    }

    fs::path LogFile() const { return dir / "debug.log"; }
    // Reads the file through a handle of its own, so it shows just what the log has already handed
    // to the system; the checks right after a LogPrintf rely on that.
    std::string Log() const { return ReadFile(LogFile()); }
};

} // namespace

// ---------------------------------------------------------------------------
// Formatting

TEST(UtilFormat, IntegersOfEveryWidthPrintAsNumbers)
{
    // The value does not fit a signed 32-bit integer and would come out as -1 if it were treated
    // as one.
    EXPECT_EQ(strprintf("%d", (uint32_t)4294967295u), "4294967295");
    EXPECT_EQ(strprintf("%d", std::numeric_limits<int64>::min()), "-9223372036854775808");
    EXPECT_EQ(strprintf("%d", (uint64)18446744073709551615ULL), "-1"); // as printf: only unsigned 32-bit is widened
    EXPECT_EQ(strprintf("%u", (uint64)18446744073709551615ULL), "18446744073709551615");
    EXPECT_EQ(strprintf("%+d %+d", 5, -5), "+5 -5");
    EXPECT_EQ(strprintf("%08x", (uint32_t)0x1d00ffff), "1d00ffff");
    EXPECT_EQ(strprintf("%s/%s", std::string("a"), "b"), "a/b");
    EXPECT_EQ(strprintf("%d", true), "1");
}

// A conversion that does not fit its argument is found at run time. Both the string formatter and
// the log throw, so a wrong format shows up as an exception and not as garbage text.
TEST(UtilFormat, MismatchedConversionThrowsRuntimeError)
{
    EXPECT_THROW(strprintf("%d", "text"), std::runtime_error);
    EXPECT_THROW(LogPrintf("%d\n", std::string("text")), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Hex

TEST(UtilHex, HexStr)
{
    const std::vector<unsigned char> v{0x00, 0xAB, 0x10};
    EXPECT_EQ(HexStr(v), "00ab10");
    // The blank stands between bytes and not after the last one, which is why a single byte gives
    // "00" and an empty input gives "".
    EXPECT_EQ(HexStr(v, true), "00 ab 10");
    EXPECT_EQ(HexStr(v.begin(), v.begin() + 1, true), "00");
    EXPECT_EQ(HexStr(std::vector<unsigned char>()), "");
    EXPECT_EQ(HexStr(std::vector<unsigned char>(), true), "");
    const char sz[] = "\xff\x01";
    // Where char is signed, "\xff" is -1, and without a conversion to an unsigned byte it would
    // print more than two digits. The end at sz + 2 leaves out the terminating zero.
    EXPECT_EQ(HexStr(sz, sz + 2), "ff01");
}

TEST(UtilHex, ParseHex)
{
    struct Case {
        const char* text;
        std::vector<unsigned char> bytes;
    };
    // White space may stand between pairs but not within one. Parsing stops at the first thing
    // that is not a pair and keeps the bytes before it, so a short result is the one sign of bad
    // input.
    const Case cases[] = {
        {"0a0b0c", {0x0a, 0x0b, 0x0c}},
        {"0a 0b  0c", {0x0a, 0x0b, 0x0c}},
        {" \t\n0aFf", {0x0a, 0xff}},
        {"0a0", {0x0a}},           // a lone final digit is dropped
        {"0 a", {}},               // white space inside a pair ends the result
        {"0aXX0b", {0x0a}},        // any other character ends it too
        {"", {}},
        {"zz", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseHex(c.text), c.bytes) << c.text;
        EXPECT_EQ(ParseHex(std::string(c.text)), c.bytes) << c.text;
    }
}

// Stricter than ParseHex: the text must be non-empty, of even length and made of hex digits alone.
// The leading blank that ParseHex skips is refused here, and so is "0x".
TEST(UtilHex, IsHex)
{
    for (const char* s : {"00", "aBcDeF0123456789", "ff"})
        EXPECT_TRUE(IsHex(s)) << s;
    for (const char* s : {"", "0", "abc", "0g", " 00", "00 ", "0x00"})
        EXPECT_FALSE(IsHex(s)) << s;
}

// ---------------------------------------------------------------------------
// Base64 and Base32

TEST(UtilBase64, StandardVectorsRoundTrip)
{
    // Lengths 0 to 6 cover each remainder modulo 3, and so each padding: one byte left over gives
    // "==", two give "=", none gives no padding.
    const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    const char* encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(EncodeBase64(plain[i]), encoded[i]);
        EXPECT_EQ(DecodeBase64(std::string(encoded[i])), plain[i]);
        // Starts as true, so the check for false passes only if the decoder really writes the
        // flag.
        bool fInvalid = true;
        std::vector<unsigned char> v = DecodeBase64(encoded[i], &fInvalid);
        EXPECT_FALSE(fInvalid) << encoded[i];
        EXPECT_EQ(std::string(v.begin(), v.end()), plain[i]);
    }
    // Holds a zero byte and bytes above 0x7f, which a text-based encoder would cut or sign-extend.
    // The result also uses "/" and "+", the two alphabet characters that are neither letters nor
    // digits.
    const unsigned char bin[] = {0x00, 0xff, 0xfe, 0x80};
    EXPECT_EQ(EncodeBase64(bin, sizeof(bin)), "AP/+gA==");
}

TEST(UtilBase64, InvalidFlag)
{
    struct Case {
        const char* text;
        std::string bytes;
        bool fInvalid;
    };
    // Left-over bits, worked through: Q is 010000 and R is 010001, so the first eight bits give
    // "A" (01000001) and the remaining 0001 is not zero. In "QQ==" the remainder is 0000, which is
    // valid.
    const Case cases[] = {
        {"QQ==", "A", false},
        {"QQ=", "A", true},          // one "=" short
        {"QUJD!", "ABC", false},     // 4n characters: valid whatever follows
        {"QR==", "A", true},         // non-zero left-over bits
        {"Q", "", true},             // 4n+1 characters
        {"QUI=", "AB", false},
        {"QUI", "AB", true},
        {"QUJ=", "AB", true},        // left-over bits of the third character
        {"QQ==QQ", "A", true},       // alphabet text after the padding
        {"QQ===", "A", false},       // the character after "==" is no alphabet character
        {"QUI=x", "AB", true},
        {"", "", false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected flag, so a decoder that leaves it alone fails in
        // either direction.
        bool fInvalid = !c.fInvalid;
        std::vector<unsigned char> v = DecodeBase64(c.text, &fInvalid);
        // The bytes decoded before the fault are returned even when the flag is set, so a caller
        // that ignores the flag gets partial data.
        EXPECT_EQ(std::string(v.begin(), v.end()), c.bytes) << c.text;
        EXPECT_EQ(fInvalid, c.fInvalid) << c.text;
    }
}

TEST(UtilBase32, StandardVectorsRoundTrip)
{
    // One digit carries 5 bits and eight digits make 5 bytes, so lengths 0 to 6 cover each
    // remainder modulo 5. One byte needs two digits and six "=" to fill the group of eight.
    const char* plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    const char* encoded[] = {"", "my======", "mzxq====", "mzxw6===", "mzxw6yq=", "mzxw6ytb", "mzxw6ytboi======"};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(EncodeBase32(plain[i]), encoded[i]);
        EXPECT_EQ(DecodeBase32(std::string(encoded[i])), plain[i]);
        bool fInvalid = true;
        std::vector<unsigned char> v = DecodeBase32(encoded[i], &fInvalid);
        EXPECT_FALSE(fInvalid) << encoded[i];
        EXPECT_EQ(std::string(v.begin(), v.end()), plain[i]);
    }
    // Upper case decodes the same.
    EXPECT_EQ(DecodeBase32(std::string("MZXW6YTBOI======")), "foobar");
}

TEST(UtilBase32, InvalidFlag)
{
    struct Case {
        const char* text;
        bool fInvalid;
    };
    // In "my" the digits are 01100 and 11000: eight bits give "f" and the last two are 00. In "mz"
    // the second digit is 11001, which leaves 01 and sets the flag. The counts 8n+1, 8n+3 and 8n+6
    // cannot come from whole bytes.
    const Case cases[] = {
        {"my======", false},
        {"my=====", true},     // 8n+2 needs six "="
        {"mz======", true},    // non-zero left-over bits
        {"m", true},           // 8n+1
        {"mzx", true},         // 8n+3
        {"mzxw6y", true},      // 8n+6
        {"mzxq====", false},
        {"mzxw6===", false},
        {"mzxw6yq=", false},
        {"mzxw6yq=a", true},   // alphabet text after the padding
        {"mzxw6ytb!", false},  // 8n: valid whatever follows
    };
    for (const Case& c : cases) {
        bool fInvalid = !c.fInvalid;
        DecodeBase32(c.text, &fInvalid);
        EXPECT_EQ(fInvalid, c.fInvalid) << c.text;
    }
}

// ---------------------------------------------------------------------------
// Text filters

TEST(UtilText, SanitizeStringKeepsOnlySafeCharacters)
{
    EXPECT_EQ(SanitizeString("Alert: update 1.2, now; see a_b/c?d@e"), "Alert: update 1.2, now; see a_b/c?d@e");
    // Characters outside the allowed set are removed, not replaced: "-rf" becomes "rf", while the
    // semicolon, the slash and the blanks stay.
    EXPECT_EQ(SanitizeString("'; rm -rf / #\"$`\\\n<>|&"), "; rm rf / ");
    EXPECT_EQ(SanitizeString(""), "");
}

TEST(UtilText, WildcardMatch)
{
    struct Case {
        const char* text;
        const char* mask;
        bool fMatch;
    };
    // "*" stands for any run, the empty one included, and "?" for exactly one character; the whole
    // text must match. For "abcbc" against "*bc" the first "bc" is not at the end, so the matcher
    // must go on to the second. Letter case counts.
    const Case cases[] = {
        {"192.168.1.5", "192.168.*.*", true},
        {"192.168.1.5", "192.168.1.?", true},
        {"192.168.1", "192.168.1.*", false},
        {"192.168.1.55", "192.168.1.?", false},
        {"", "*", true},
        {"", "", true},
        {"", "?", false},
        {"a", "", false},
        {"abc", "a*c", true},
        {"abc", "a*b", false},
        {"abcbc", "*bc", true},
        {"aaab", "*a*b", true},
        {"ABC", "abc", false},
        {"127.0.0.1", "*", true},
        {"abcd", "a**?d", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMatch(c.text, c.mask), c.fMatch) << c.text << " ~ " << c.mask;
        EXPECT_EQ(WildcardMatch(std::string(c.text), std::string(c.mask)), c.fMatch);
    }
}

TEST(UtilText, ParseString)
{
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    // A non-empty text gives one piece more than it has separators: "a,,b," has three commas and
    // four pieces, two of them empty. The empty text is the exception and gives no piece at all.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {",", {"", ""}},
        {"a,,b,", {"a", "", "b", ""}},
    };
    for (const Case& c : cases) {
        // The vector starts with an entry to show that pieces are appended and that the caller's
        // content survives.
        std::vector<std::string> v{"kept"};
        ParseString(c.text, ',', v);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(v, expected) << c.text;
    }
}

TEST(UtilText, Atoi64)
{
    // Leading blanks and a sign are accepted and reading stops at the first other character. Text
    // without a number gives 0, so the result alone cannot tell "0" from rubbish.
    EXPECT_EQ(atoi64("  -42xyz"), -42);
    EXPECT_EQ(atoi64("+7"), 7);
    EXPECT_EQ(atoi64("abc"), 0);
    EXPECT_EQ(atoi64(""), 0);
    EXPECT_EQ(atoi64(std::string("9223372036854775807")), std::numeric_limits<int64>::max());
    EXPECT_EQ(atoi64("99999999999999999999"), std::numeric_limits<int64>::max()); // saturates
    EXPECT_EQ(atoi(std::string("12")), 12);
}

// Checks the answers, not the timing. Strings of different length are tried in both orders, since
// a comparison that repeats the shorter one would take "a" and "aa" as equal, and an empty string
// leaves nothing to index.
TEST(UtilText, TimingResistantEqual)
{
    EXPECT_TRUE(TimingResistantEqual(std::string(""), std::string("")));
    EXPECT_FALSE(TimingResistantEqual(std::string("abc"), std::string("")));
    EXPECT_FALSE(TimingResistantEqual(std::string(""), std::string("abc")));
    EXPECT_FALSE(TimingResistantEqual(std::string("a"), std::string("aa")));
    EXPECT_FALSE(TimingResistantEqual(std::string("aa"), std::string("a")));
    EXPECT_FALSE(TimingResistantEqual(std::string("abc"), std::string("abd")));
    EXPECT_TRUE(TimingResistantEqual(std::string("user:pass"), std::string("user:pass")));
}

// ---------------------------------------------------------------------------
// Money

TEST(UtilMoney, FormatMoney)
{
    struct Case {
        int64 n;
        bool fPlus;
        const char* text;
    };
    // One whole unit is 1,000,000. Six decimals are printed and trailing zeros cut, but at least
    // two stay: 1234500 gives 1.2345 and 100000 gives 0.10. The plus sign, when asked for, appears
    // for amounts above zero only.
    const Case cases[] = {
        {150000000, false, "150.00"},
        {1, false, "0.000001"},
        {1234500, false, "1.2345"},
        {-2000000, false, "-2.00"},
        {0, true, "0.00"},
        {1500000, true, "+1.50"},
        {-1500000, true, "-1.50"},
        {10, false, "0.00001"},
        {100000, false, "0.10"},
        {210000000000000LL, false, "210000000.00"},
        {std::numeric_limits<int64>::max(), false, "9223372036854.775807"},
        // The most negative amount has no positive counterpart in 64 bits.
        {std::numeric_limits<int64>::min(), false, "-9223372036854.775808"},
        {std::numeric_limits<int64>::min() + 1, true, "-9223372036854.775807"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatMoney(c.n, c.fPlus), c.text) << c.n;
}

TEST(UtilMoney, ParseMoney)
{
    struct Case {
        const char* text;
        bool fOk;
        int64 n;
    };
    // At most ten digits before the point and six after it are accepted, with white space only
    // around the number and no sign or exponent. Empty or blank text and a lone point are valid
    // and mean zero, so a caller that requires an amount must test for that itself.
    const Case cases[] = {
        {"1.5", true, 1500000},
        {".5", true, 500000},
        {"1.", true, 1000000},
        {" \t2 \n", true, 2000000},
        {"0.000001", true, 1},
        {"1234567890.123456", true, 1234567890123456LL},
        {"", true, 0},
        {"   ", true, 0},
        {".", true, 0},
        {"1.0000001", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1 2", false, 0},
        {"1e3", false, 0},
        {"12345678901", false, 0},
        {"1.5x", false, 0},
        {"1..5", false, 0},
    };
    for (const Case& c : cases) {
        // A value that no case expects, so an output written on a failed parse would be noticed.
        int64 n = -77;
        EXPECT_EQ(ParseMoney(c.text, n), c.fOk) << c.text;
        EXPECT_EQ(n, c.fOk ? c.n : -77) << c.text; // untouched on failure
        int64 n2 = -77;
        EXPECT_EQ(ParseMoney(std::string(c.text), n2), c.fOk);
    }
}

TEST(UtilMoney, FormatParseRoundTrip)
{
    // The largest amount prints as 210000000.00, nine digits before the point, and so stays within
    // the ten that ParseMoney takes.
    for (int64 n : {(int64)0, (int64)1, (int64)999999, (int64)1000000, (int64)123456789012LL, (int64)210000000000000LL}) {
        int64 nParsed = -1;
        ASSERT_TRUE(ParseMoney(FormatMoney(n), nParsed)) << n;
        EXPECT_EQ(nParsed, n);
    }
}

// ---------------------------------------------------------------------------
// Version texts

TEST(UtilVersion, Texts)
{
    EXPECT_EQ(CLIENT_VERSION, 1060102);
    // The number packs two decimal digits for each part after the first: 1060102 is 1, 06, 01 and
    // 02. The fourth part is left out when it is zero, so 1060100 gives "1.6.1".
    EXPECT_EQ(FormatVersion(1060102), "1.6.1.2");
    EXPECT_EQ(FormatVersion(1060100), "1.6.1");
    EXPECT_EQ(FormatVersion(0), "0.0.0");
    EXPECT_EQ(FormatFullVersion(), "1.6.1.1");
    EXPECT_EQ(CLIENT_NAME, "Kovrel");
    EXPECT_FALSE(CLIENT_DATE.empty());
    EXPECT_EQ(FormatSubVersion(CLIENT_NAME, CLIENT_VERSION, std::vector<std::string>()), "/Kovrel:1.6.1.2/");
    // Comments are joined with "; " inside one pair of brackets; with an empty list, as in the
    // check before, the brackets are left out too.
    EXPECT_EQ(FormatSubVersion("Kovrel", 1060100, {"a", "b"}), "/Kovrel:1.6.1(a; b)/");
}

// ---------------------------------------------------------------------------
// Options

TEST(UtilOptions, ParseParameters)
{
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> args_expected;
    };
    // Reading stops at the first argument that does not begin with "-", so "-y" after "word" or
    // after an empty argument is lost. "-nofoo" also sets "-foo" to the opposite value, and
    // "--foo" also sets "-foo", but an explicit "-foo" wins in either order. Of a repeated option
    // the last value stays.
    const Case cases[] = {
        {{"-a=b=c"}, {{"-a", "b=c"}}},
        {{"-x", "word", "-y"}, {{"-x", ""}}},
        {{"-x", "", "-y"}, {{"-x", ""}}},
        {{"-nofoo"}, {{"-nofoo", ""}, {"-foo", "0"}}},
        {{"-nofoo=0"}, {{"-nofoo", "0"}, {"-foo", "1"}}},
        {{"-nofoo=1"}, {{"-nofoo", "1"}, {"-foo", "0"}}},
        {{"-foo=1", "-nofoo"}, {{"-foo", "1"}, {"-nofoo", ""}}},
        {{"-nofoo", "-foo=1"}, {{"-foo", "1"}, {"-nofoo", ""}}},
        {{"--foo=1"}, {{"--foo", "1"}, {"-foo", "1"}}},
        {{"--foo=1", "-foo=2"}, {{"--foo", "1"}, {"-foo", "2"}}},
        {{"--nofoo"}, {{"--nofoo", ""}, {"-nofoo", ""}, {"-foo", "0"}}},
        {{"-a=1", "-a=2"}, {{"-a", "2"}}},
    };
    for (const Case& c : cases) {
        // The whole map is compared though nothing clears it between cases, so this also shows
        // that each parse drops the options of the one before.
        Parse(c.args);
        EXPECT_EQ(mapArgs, c.args_expected) << c.args[0];
    }
    // The maps are process-wide and this test has no fixture, so it empties them itself for the
    // tests that follow.
    mapArgs.clear();
    mapMultiArgs.clear();
}

TEST(UtilOptions, MultiArgsKeepEveryValueAndTheTwoDashName)
{
    Parse({"-debug=net", "-debug", "-debug=db", "--debug=rpc", "-nofoo"});
    EXPECT_EQ(mapMultiArgs["-debug"], (std::vector<std::string>{"net", "", "db"}));
    EXPECT_EQ(mapMultiArgs["--debug"], (std::vector<std::string>{"rpc"}));
    EXPECT_EQ(mapMultiArgs.count("-foo"), 0u); // negation reaches mapArgs only
    // The single-value map holds the last one-dash value. The later "--debug=rpc" does not replace
    // it, because the two-dash form fills in only a missing name.
    EXPECT_EQ(GetArg("-debug", "x"), "db");

    // A two-dash option alone reaches mapArgs but not the one-dash vector.
    Parse({"--debug"});
    // The option is present with an empty value, so the default "x" is not used.
    EXPECT_EQ(GetArg("-debug", "x"), "");
    EXPECT_EQ(mapMultiArgs.count("-debug"), 0u);
    mapArgs.clear();
    mapMultiArgs.clear();
}

TEST(UtilOptions, GetArgAndSoftSet)
{
    Parse({"-foo", "-zero=0", "-true=true", "-two=2", "-n=12abc", "-m= -5", "-s=abc", "-big=99999999999999999999"});
    // An option given without a value counts as true.
    EXPECT_TRUE(GetBoolArg("-foo", false));
    EXPECT_FALSE(GetBoolArg("-zero", true));
    // The text is read as a number and "true" has no leading digit, so it counts as 0. The result
    // is false even though the default is true.
    EXPECT_FALSE(GetBoolArg("-true", true));
    EXPECT_TRUE(GetBoolArg("-two", false));
    EXPECT_TRUE(GetBoolArg("-absent", true));
    EXPECT_FALSE(GetBoolArg("-absent", false));

    // The type of the default selects the overload, so the cast is what asks for the numeric
    // reading. Digits after leading blanks are taken up to the first other character, and "12abc"
    // gives 12.
    EXPECT_EQ(GetArg("-n", (int64)7), 12);
    EXPECT_EQ(GetArg("-m", (int64)7), -5);
    EXPECT_EQ(GetArg("-s", (int64)7), 0);
    // Present but empty reads as 0; the default 7 is used only when the option is absent.
    EXPECT_EQ(GetArg("-foo", (int64)7), 0);
    EXPECT_EQ(GetArg("-big", (int64)7), std::numeric_limits<int64>::max());
    EXPECT_EQ(GetArg("-absent", (int64)7), 7);
    EXPECT_EQ(GetArg("-s", "def"), "abc");
    EXPECT_EQ(GetArg("-absent", "def"), "def");

    // A soft set writes only if the option is absent and returns whether it did, so a value the
    // user gave is kept.
    EXPECT_FALSE(SoftSetArg("-s", "new"));
    EXPECT_EQ(GetArg("-s", ""), "abc");
    EXPECT_TRUE(SoftSetArg("-new", "v"));
    EXPECT_EQ(GetArg("-new", ""), "v");
    // Soft-set values go to mapArgs alone; code that reads the multi-value map does not see them.
    EXPECT_EQ(mapMultiArgs.count("-new"), 0u);
    EXPECT_TRUE(SoftSetBoolArg("-b1", true));
    EXPECT_TRUE(SoftSetBoolArg("-b0", false));
    // The first soft set already counts as a value, so a second one is refused and "-b1" stays
    // "1".
    EXPECT_FALSE(SoftSetBoolArg("-b1", false));
    EXPECT_EQ(GetArg("-b1", ""), "1");
    EXPECT_EQ(GetArg("-b0", ""), "0");
    mapArgs.clear();
    mapMultiArgs.clear();
}

TEST(UtilOptions, ConfigStream)
{
    // The command line is parsed first and the stream adds to the same maps, which is what gives
    // the command line precedence.
    Parse({"-debug=net", "-keep=cmd"});
    std::istringstream in(
        "# comment line\n"
        "debug=db\n"
        "  keep = file  \n"
        "first=1\n"
        "first=2\n"
        "nobar=1\n"
        "\n"
        "value = a # trailing comment\n"
        "[sec]\n"
        "name=x\n");
    ReadConfigStream(in, mapArgs, mapMultiArgs);
    EXPECT_EQ(GetArg("-debug", ""), "net");
    // The single-value map keeps the command line's "net", while the multi-value map collects
    // both, with the command line's value in front.
    EXPECT_EQ(mapMultiArgs["-debug"], (std::vector<std::string>{"net", "db"}));
    EXPECT_EQ(GetArg("-keep", ""), "cmd");
    // Within a file the first value wins, the reverse of the command line, where the last one
    // does. This follows from the file not overwriting a name that is already set.
    EXPECT_EQ(GetArg("-first", ""), "1");
    EXPECT_EQ(mapMultiArgs["-first"], (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(GetArg("-bar", ""), "0");
    EXPECT_EQ(GetArg("-value", ""), "a");
    // A name below a section header gets the section and a dot in front, so it does not set the
    // plain option.
    EXPECT_EQ(GetArg("-sec.name", ""), "x");
    EXPECT_EQ(mapArgs.count("-name"), 0u);
    mapArgs.clear();
    mapMultiArgs.clear();
}

TEST(UtilOptions, ConfigLineWithoutEqualsIsAnError)
{
    std::map<std::string, std::string> settings;
    std::map<std::string, std::vector<std::string> > multi;
    std::istringstream in("a=1\ngarbage line\nb=2\n");
    try {
        ReadConfigStream(in, settings, multi);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "the options configuration file contains an invalid line 'garbage line'");
    }
    // The stream reader stores lines as it goes: "a" was taken before the bad line and stays, and
    // "b" was not reached. ReadConfigFile is the one that takes all or nothing.
    EXPECT_EQ(settings["-a"], "1");
    EXPECT_EQ(settings.count("-b"), 0u);
}

// ---------------------------------------------------------------------------
// Data directory and files

TEST(UtilDataDir, DefaultFollowsHome)
{
    const char* pszHome = getenv("HOME");
    // Copied into a string, because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    std::string strHome = pszHome ? pszHome : "";
    setenv("HOME", "/some/home", 1);
    EXPECT_EQ(GetDefaultDataDir(), fs::path("/some/home/.Kovrel"));
    // An empty HOME and a missing one are treated alike: the directory is then placed under the
    // root.
    setenv("HOME", "", 1);
    EXPECT_EQ(GetDefaultDataDir(), fs::path("/.Kovrel"));
    unsetenv("HOME");
    EXPECT_EQ(GetDefaultDataDir(), fs::path("/.Kovrel"));
    setenv("HOME", strHome.c_str(), 1);
}

TEST_F(DataDirTest, BaseAndNetworkDirectories)
{
    // With an empty network name the base directory and the network directory are the same.
    EXPECT_EQ(GetDataDir(false), dir);
    EXPECT_EQ(GetDataDir(true), dir);

    SetDataDirNetwork(1, "testnet");
    ClearDatadirCache();
    // Without an argument the network's subdirectory is returned, and the call creates it if it
    // does not exist yet.
    EXPECT_EQ(GetDataDir(), dir / "testnet");
    EXPECT_TRUE(fs::is_directory(dir / "testnet"));
    EXPECT_EQ(GetDataDir(false), dir);

    // The cache holds the path until cleared; the reference sees the change.
    const fs::path& ref = GetDataDir();
    mapArgs["-datadir"] = (dir / "testnet").string();
    EXPECT_EQ(GetDataDir(), dir / "testnet");
    ClearDatadirCache();
    // The function returns a reference to the cached path itself, so clearing the cache empties a
    // reference still held. A caller that needs the path for longer must copy it.
    EXPECT_TRUE(ref.empty());
    // The new base already ends in "testnet" and the network name is added once more, which shows
    // that both the option and the network are applied again.
    EXPECT_EQ(GetDataDir(), dir / "testnet" / "testnet");
}

TEST_F(DataDirTest, DefaultDataDirIsCreatedOneLevelDeep)
{
    std::string strHome = getenv("HOME");
    setenv("HOME", dir.string().c_str(), 1);
    // Without the option the path comes from HOME, which points into the test's directory here, so
    // the directory gets created there and is removed with it.
    mapArgs.erase("-datadir");
    ClearDatadirCache();
    EXPECT_EQ(GetDataDir(false), dir / ".Kovrel");
    EXPECT_TRUE(fs::is_directory(dir / ".Kovrel"));

    // Only one level is created: a missing parent is an error.
    setenv("HOME", (dir / "missing").string().c_str(), 1);
    ClearDatadirCache();
    EXPECT_THROW(GetDataDir(false), fs::filesystem_error);
    // Put back before the fixture deletes the directory that HOME would otherwise still point to.
    setenv("HOME", strHome.c_str(), 1);
}

TEST_F(DataDirTest, DataDirThatIsNoDirectoryGivesEmptyPath)
{
    WriteFile(dir / "file", "x");
    mapArgs["-datadir"] = (dir / "file").string();
    ClearDatadirCache();
    // Asked twice, since the second call must not return something that the failed first one left
    // behind.
    EXPECT_TRUE(GetDataDir(false).empty());
    EXPECT_TRUE(GetDataDir(false).empty());
    mapArgs["-datadir"] = (dir / "missing").string();
    EXPECT_TRUE(GetDataDir(true).empty());
    // A directory named by the user is not created when it is missing, unlike the default one; a
    // mistyped path gives an empty result and no stray directory.
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // Not cached: the next call looks again.
    fs::create_directory(dir / "missing");
    EXPECT_EQ(GetDataDir(true), dir / "missing");
}

TEST_F(DataDirTest, RelativeDataDirIsTakenFromTheWorkingDirectory)
{
    fs::path cwd = fs::current_path();
    fs::current_path(dir);
    fs::create_directory(dir / "rel");
    mapArgs["-datadir"] = "rel";
    ClearDatadirCache();
    // The relative option comes back as an absolute path, so it keeps its meaning if the working
    // directory changes later.
    EXPECT_EQ(GetDataDir(false), dir / "rel");
    // The working directory must leave the temporary directory before the fixture deletes it.
    fs::current_path(cwd);
}

TEST_F(DataDirTest, ConfigAndPidFilePaths)
{
    SetDataDirNetwork(2, "regtest");
    ClearDatadirCache();
    // The configuration file lies in the base directory, as it is shared by the networks, while
    // the process id file lies in the network's own. Relative names given by option are placed in
    // the same two directories.
    EXPECT_EQ(GetConfigFile(), dir / "Kovrel.conf");
    EXPECT_EQ(GetPidFile(), dir / "regtest" / "Kovreld.pid");
    mapArgs["-conf"] = "other.conf";
    mapArgs["-pid"] = "other.pid";
    EXPECT_EQ(GetConfigFile(), dir / "other.conf");
    EXPECT_EQ(GetPidFile(), dir / "regtest" / "other.pid");
    mapArgs["-conf"] = "/etc/x.conf";
    mapArgs["-pid"] = "/run/x.pid";
    // An absolute path is used as it stands, with neither directory in front.
    EXPECT_EQ(GetConfigFile(), fs::path("/etc/x.conf"));
    EXPECT_EQ(GetPidFile(), fs::path("/run/x.pid"));
}

TEST_F(DataDirTest, ReadConfigFileAndDatadirLine)
{
    std::string strError;
    // A missing file is no error.
    EXPECT_TRUE(ReadConfigFile(mapArgs, mapMultiArgs, strError));
    // Just the -datadir entry from the fixture is there, so a missing file added nothing.
    EXPECT_EQ(mapArgs.size(), 1u);
    EXPECT_EQ(strError, "");

    fs::path other = dir / "other";
    fs::create_directory(other);
    WriteFile(dir / "Kovrel.conf", "rpcuser=u\nnolisten=1\n");
    // Parsing starts the maps afresh, so -datadir has to be given again; otherwise the default
    // directory would be searched.
    Parse({"-datadir=" + dir.string(), "-rpcuser=cmd"});
    EXPECT_EQ(GetDataDir(false), dir);
    EXPECT_TRUE(ReadConfigFile(mapArgs, mapMultiArgs, strError));
    EXPECT_EQ(GetArg("-rpcuser", ""), "cmd");
    EXPECT_EQ(mapMultiArgs["-rpcuser"], (std::vector<std::string>{"cmd", "u"}));
    EXPECT_EQ(GetArg("-listen", ""), "0");

    // A "datadir" line takes effect at the next GetDataDir: the cache is
    // cleared after reading.
    WriteFile(dir / "Kovrel.conf", "datadir=" + other.string() + "\n");
    Parse({"-conf=" + (dir / "Kovrel.conf").string()});
    // Fills the cache with the default directory, as -datadir is no longer set. The last check can
    // therefore hold only if reading the file cleared the cache.
    GetDataDir(false);
    EXPECT_TRUE(ReadConfigFile(mapArgs, mapMultiArgs, strError));
    EXPECT_EQ(GetDataDir(false), other);
}

// A line the reader refuses is an error naming the file, the line (counted
// from 1, comments, blank lines and section headers included) and the
// reason; nothing of the file is taken, not even the lines before it.
TEST_F(DataDirTest, ConfigFileSyntaxErrorNamesTheLine)
{
    const fs::path pathConf = dir / "Kovrel.conf";
    const std::string strInvalid = "the options configuration file contains an invalid line ";
    struct Case {
        const char* name;
        std::string strContent;
        int nLine;
        std::string strReason;
    };
    const Case cases[] = {
        {"bare word", "rpcuser=u\ntestnet\nrpcport=1\n", 2, strInvalid + "'testnet'"},
        {"first line", "testnet\n", 1, strInvalid + "'testnet'"},
        {"after comments, blanks and a section", "# note\n\n[sec]\nname=x\n  garbage  # why\n", 5, strInvalid + "'garbage'"},
        {"carriage returns", "a=1\r\nb\r\n", 2, strInvalid + "'b'"},
        {"last line without line feed", "a=1\nb=2\nlast", 3, strInvalid + "'last'"},
        {"unclosed section", "a=1\n[sec\n", 2, strInvalid + "'[sec'"},
        {"no name", "a=1\n\n = value\n", 3, "no option name before '='"},
    };
    for (const Case& c : cases) {
        Parse({"-datadir=" + dir.string(), "-rpcuser=cmd"});
        WriteFile(pathConf, c.strContent);
        // Copies taken just before the call, to compare whole maps afterwards: the "a=1" of a file
        // whose second line is bad must leave no trace.
        const auto argsBefore = mapArgs;
        const auto multiBefore = mapMultiArgs;
        std::string strError;
        EXPECT_FALSE(ReadConfigFile(mapArgs, mapMultiArgs, strError)) << c.name;
        EXPECT_EQ(strError, strprintf("configuration file %s, line %d: %s", pathConf.string(), c.nLine, c.strReason))
            << c.name;
        EXPECT_EQ(mapArgs, argsBefore) << c.name;
        EXPECT_EQ(mapMultiArgs, multiBefore) << c.name;
    }
}

// A configuration file that is there but cannot be read is an error naming
// the file and the reason, and nothing of it is taken; only a missing one
// (or one below a path part that is no directory) leaves the defaults.
TEST_F(DataDirTest, ConfigFileThatCannotBeReadIsAnError)
{
    const fs::path pathConf = dir / "Kovrel.conf";
    struct Case {
        const char* name;
        std::function<void()> make; // lays out the file (and a fault)
        bool fOk;
        std::string strReason;
    };
    // Declared before the table because a lambda in it refers to it. As a pointer it can be empty
    // in most cases and hold the fault from make() until the reset after the read.
    std::unique_ptr<testutil::CFaultyFileIO> pfaults;
    const Case cases[] = {
        {"missing", [] {}, true, ""},
        {"below a regular file", [&] { mapArgs["-conf"] = (dir / "plain" / "x.conf").string(); WriteFile(dir / "plain", "x"); },
         true, ""},
        {"a directory", [&] { fs::create_directory(pathConf); }, false, "Is a directory"},
        {"no permission", [&] {
             WriteFile(pathConf, "rpcuser=u\n");
             // Installed after the file is written, so that only the read meets it. A simulated
             // refusal also works when the tests run as root, whom file permissions would not
             // stop.
             pfaults.reset(new testutil::CFaultyFileIO);
             pfaults->Fail(testutil::CFaultyFileIO::OPEN, 0, EACCES);
         }, false, "Permission denied"},
    };
    for (const Case& c : cases) {
        mapArgs.clear();
        mapMultiArgs.clear();
        mapArgs["-datadir"] = dir.string();
        mapArgs["-rpcpassword"] = "cmd";
        ClearDatadirCache();
        c.make();
        // Asked after make(), which may have changed -conf; the copy of the options below is taken
        // then for the same reason.
        const fs::path pathUsed = GetConfigFile();
        const auto argsBefore = mapArgs;
        std::string strError;
        EXPECT_EQ(ReadConfigFile(mapArgs, mapMultiArgs, strError), c.fOk) << c.name;
        // Lifts the fault before the checks and the file removal that follow, so that only the
        // call under test was affected.
        pfaults.reset();
        if (c.fOk)
            EXPECT_EQ(strError, "") << c.name;
        else
            EXPECT_EQ(strError, "Cannot read configuration file " + pathUsed.string() + ": " + c.strReason) << c.name;
        EXPECT_EQ(mapArgs, argsBefore) << c.name;
        EXPECT_TRUE(mapMultiArgs.empty()) << c.name;
        boost::system::error_code ec;
        // The cases use the same path, once for a directory and once for a file, so each has to
        // clear it for the next.
        fs::remove_all(pathConf, ec);
        fs::remove(dir / "plain", ec);
    }
}

TEST_F(DataDirTest, PidFileRenameOverAndFileCommit)
{
    EXPECT_TRUE(CreatePidFile(dir / "Kovreld.pid", 4321));
    EXPECT_EQ(ReadFile(dir / "Kovreld.pid"), "4321\n");
    // A missing parent directory is reported by the return value and is not created.
    EXPECT_FALSE(CreatePidFile(dir / "missing" / "Kovreld.pid", 1));
    EXPECT_FALSE(fs::exists(dir / "missing"));

    WriteFile(dir / "a", "new");
    WriteFile(dir / "b", "old");
    // The target exists already and is replaced, so the new content takes the old name and the
    // source name is gone.
    EXPECT_TRUE(RenameOver(dir / "a", dir / "b"));
    EXPECT_EQ(ReadFile(dir / "b"), "new");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_FALSE(RenameOver(dir / "a", dir / "b"));

    FILE* file = fopen((dir / "c").string().c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("committed", file);
    // The file is read back while it is still open. The text can be there only if the commit
    // emptied the stream's buffer, as the fclose comes later.
    EXPECT_TRUE(FileCommit(file));
    EXPECT_EQ(ReadFile(dir / "c"), "committed");
    fclose(file);

    // A pipe cannot be synced: the commit reports it instead of succeeding.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // From here the stream owns the write end and fclose closes it; only the read end has to be
    // closed by hand.
    FILE* pipeout = fdopen(fds[1], "w");
    ASSERT_NE(pipeout, nullptr);
    fputs("x", pipeout);
    // Cleared first, so that EINVAL can come only from the commit and not from an earlier call.
    errno = 0;
    EXPECT_FALSE(FileCommit(pipeout));
    EXPECT_EQ(errno, EINVAL);
    fclose(pipeout);
    close(fds[0]);

    EXPECT_TRUE(TryCreateDirectory(dir / "d"));
    // An existing directory is no error but returns false, for "not created by this call"; an
    // existing file of that name throws, as the next check shows.
    EXPECT_FALSE(TryCreateDirectory(dir / "d"));
    EXPECT_THROW(TryCreateDirectory(dir / "b"), fs::filesystem_error);
}

// ---------------------------------------------------------------------------
// Debug log

TEST_F(LogTest, WritesMessagesAndCounts)
{
    EXPECT_EQ(LogPrintf("100%% sure\n"), 11);     // no arguments: written unchanged
    EXPECT_EQ(LogPrintf("%d%% sure\n", 100), 10);  // with arguments: formatted
    // A null category means no category: the message is written whatever the debug options say.
    EXPECT_EQ(LogPrint(nullptr, "plain\n"), 6);
    EXPECT_EQ(Log(), "100%% sure\n100% sure\nplain\n");
}

TEST_F(LogTest, TimeStampOnlyAtLineStarts)
{
    fLogTimestamps = true;
    SetMockTime(1000000000); // 2001-09-09 01:46:40 UTC
    // The count covers the message alone; the 20 characters of time stamp and blank in front of it
    // are left out.
    EXPECT_EQ(LogPrintf("part one, "), 10);
    LogPrintf("part two\n");
    // An empty message at a line start writes the stamp and leaves the line
    // open, so the next message carries none of its own.
    LogPrintf("");
    LogPrintf("after an empty message\n");
    LogPrintf("next\n");
    EXPECT_EQ(Log(),
              "2001-09-09 01:46:40 part one, part two\n"
              "2001-09-09 01:46:40 after an empty message\n"
              "2001-09-09 01:46:40 next\n");
}

TEST_F(LogTest, ConsoleOutputNeverTouchesTheFile)
{
    fLogTimestamps = true;
    fPrintToConsole = true;
    SetMockTime(1000000000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(LogPrintf("to console %d\n", 1), 13);
    std::string out = testing::internal::GetCapturedStdout();
    // The time stamps are switched on, yet the console line has none: they belong to the file
    // output only.
    EXPECT_EQ(out, "to console 1\n");
    EXPECT_FALSE(fs::exists(LogFile()));
}

TEST_F(LogTest, ErrorLogsAndReturnsFalse)
{
    EXPECT_FALSE(error("Foo() : bad value %d", 42));
    // Without arguments the text is not read as a format, so a lone percent sign is written as it
    // is and does not throw.
    EXPECT_FALSE(error("Bar() : 100%"));
    EXPECT_FALSE(error(std::string("Baz() : text")));
    EXPECT_EQ(Log(), "ERROR: Foo() : bad value 42\nERROR: Bar() : 100%\nERROR: Baz() : text\n");
}

// A message of a disabled category evaluates none of its arguments (they
// may format money, dates or hashes for every block); an enabled one
// evaluates each once.
TEST_F(LogTest, DisabledCategoryEvaluatesNoArgument)
{
    fDebug = false;
    int nEvaluated = 0;
    auto Text = [&]() {
        ++nEvaluated;
        return std::string("x");
    };
    // This needs the category test to run before the argument expressions. An ordinary function
    // call would evaluate Text() first, so turning LogPrint into a plain function would break the
    // count below.
    EXPECT_EQ(LogPrint("net", "value %s\n", Text()), 0);
    EXPECT_EQ(nEvaluated, 0);
    EXPECT_EQ(LogPrint(nullptr, "value %s\n", Text()), 8);
    EXPECT_EQ(nEvaluated, 1);
    EXPECT_EQ(Log(), "value x\n");
}

// A diversion collects the calling thread's messages, one entry each; an
// inner one takes over and hands back, a null one changes nothing, and
// other threads write to the log as before.
TEST_F(LogTest, DivertCollectsOnlyTheCallingThread)
{
    std::vector<std::string> vOuter, vInner;
    {
        CLogDivert outer(&vOuter);
        EXPECT_EQ(LogPrintf("first %d\n", 1), 8);
        {
            CLogDivert inner(&vInner);
            error("inner %s", "failure");
            // The null diversion is created while the inner one is active, so the next message
            // must still reach vInner.
            CLogDivert none(nullptr);
            LogPrintf("still inner\n");
        }
        std::thread other([] { LogPrintf("other thread\n"); });
        // Joined before going on, so the other thread's line stands in the log before "after" on
        // every run.
        other.join();
        // Entries are kept exactly as written: a message without a line break is an entry of its
        // own and gets none added.
        LogPrintStr("last");
    }
    LogPrintf("after\n");
    EXPECT_EQ(vOuter, (std::vector<std::string>{"first 1\n", "last"}));
    EXPECT_EQ(vInner, (std::vector<std::string>{"ERROR: inner failure\n", "still inner\n"}));
    EXPECT_EQ(Log(), "other thread\nafter\n");
}

TEST_F(LogTest, CategoriesFollowDebugOptions)
{
    struct Case {
        std::vector<std::string> args;
        bool fDebugFlag;
        bool fNetWritten;
    };
    const Case cases[] = {
        {{}, false, false},
        {{"-debug"}, true, true},
        {{"-debug=net"}, true, true},
        {{"-debug=net", "-debug=db"}, true, true},
        {{"-debug=db"}, true, false},
        // Start-up leaves fDebug off for a "-debug" value of "0" and for -nodebug.
        {{"-debug=net", "-debug=0"}, false, false},
        {{"-debug", "-nodebug"}, false, false},
    };
    for (const Case& c : cases) {
        Parse(c.args);
        // Parsing removed -datadir, and the pending reopen still has to find the test's directory
        // at the first write.
        mapArgs["-datadir"] = dir.string();
        // Set by hand, as start-up code does not run here. Both the flag and the categories
        // decide: with the flag off, "-debug=net" alone does not write.
        fDebug = c.fDebugFlag;
        // A thread takes its categories at its first categorised message,
        // so each case runs on a new thread.
        int nNet = -1, nPlain = -1;
        std::thread t([&] {
            nNet = LogPrint("net", "net message %d\n", 1);
            nPlain = LogPrint(nullptr, "plain %d\n", 2);
        });
        t.join();
        // A message that is written returns its length and a suppressed one returns 0, so the
        // count tells which happened.
        EXPECT_EQ(nNet > 0, c.fNetWritten) << ::testing::PrintToString(c.args);
        EXPECT_GT(nPlain, 0);
    }
    fDebug = false;
}

TEST_F(LogTest, ThreadKeepsItsCategories)
{
    Parse({"-debug=net"});
    mapArgs["-datadir"] = dir.string();
    fDebug = true;
    std::thread t([&] {
        EXPECT_TRUE(LogAcceptCategory("net"));
        // Changes the options after the thread's first question. The thread keeps the answer it
        // took then, so "net" stays accepted and "db" refused.
        mapMultiArgs["-debug"] = {"db"};
        EXPECT_TRUE(LogAcceptCategory("net"));
        EXPECT_FALSE(LogAcceptCategory("db"));
    });
    t.join();
    EXPECT_TRUE(LogAcceptCategory(nullptr));
}

TEST_F(LogTest, FailedReopenDropsOutputUntilALaterReopenSucceeds)
{
    LogPrintf("before\n");
    EXPECT_EQ(Log(), "before\n");

    // Rotate the file away and block its name: the reopen must fail.
    fs::rename(LogFile(), dir / "debug.log.1");
    fs::create_directory(LogFile());
    fReopenDebugLog = true;
    EXPECT_EQ(LogPrintf("dropped %d\n", 1), 0);
    EXPECT_EQ(LogPrintf("dropped too\n"), 0);
    // The dropped messages must not end up in the rotated file either, though it was the one open
    // until the reopen.
    EXPECT_EQ(ReadFile(dir / "debug.log.1"), "before\n");

    fs::remove(LogFile());
    // The failed attempt used up the request. The name is free again, but nothing is written until
    // someone asks for another reopen.
    EXPECT_EQ(LogPrintf("still dropped\n"), 0); // no reopen requested yet
    fReopenDebugLog = true;
    EXPECT_EQ(LogPrintf("after\n"), 6);
    EXPECT_EQ(Log(), "after\n");
}

TEST_F(LogTest, NoDataDirectoryMeansNoLogFile)
{
    // Without a usable data directory the log must not fall back to a
    // "debug.log" relative to the working directory.
    fs::path cwd = fs::current_path();
    // Moves into the test directory, so that a fallback to a relative "debug.log" would create a
    // file where the check below looks.
    fs::current_path(dir);
    mapArgs["-datadir"] = (dir / "missing").string();
    ClearDatadirCache();
    fReopenDebugLog = true;
    EXPECT_EQ(LogPrintf("nowhere\n"), 0);
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(dir / "debug.log"));

    mapArgs["-datadir"] = dir.string();
    ClearDatadirCache();
    fReopenDebugLog = true;
    EXPECT_EQ(LogPrintf("back\n"), 5);
    EXPECT_EQ(Log(), "back\n");
}

TEST_F(LogTest, ShrinkDebugFile)
{
    // The log stream lives elsewhere while this test rewrites debug.log.
    std::string tail(200000, 'x');
    // The marks replace the same number of characters, so the tail keeps its 200,000 bytes while
    // its first and last bytes can be recognised.
    tail.replace(0, 5, "START");
    tail.replace(tail.size() - 3, 3, "END");

    WriteFile(LogFile(), std::string(10000000 - tail.size(), 'a') + tail);
    ShrinkDebugFile();
    // Exactly 10,000,000 bytes is still allowed and the file is left alone. One byte more, in the
    // next step, cuts it to its last 200,000 bytes.
    EXPECT_EQ(fs::file_size(LogFile()), 10000000u);

    WriteFile(LogFile(), std::string(10000001 - tail.size(), 'a') + tail);
    ShrinkDebugFile();
    EXPECT_EQ(ReadFile(LogFile()), tail);

    fs::remove(LogFile());
    ShrinkDebugFile(); // no file: nothing happens
    EXPECT_FALSE(fs::exists(LogFile()));
}

// ---------------------------------------------------------------------------
// Exception reports

TEST_F(LogTest, ExceptionReportLayout)
{
    strMiscWarning.clear();
    testing::internal::CaptureStderr();
    try {
        throw std::runtime_error("boom");
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "net");
    }
    std::string err = testing::internal::GetCapturedStderr();
    // The type is printed by its mangled name, as gcc and clang give it: "St" for the std
    // namespace, then the length 13 and the name.
    const std::string report = "EXCEPTION: St13runtime_error       \nboom       \nKovrel in net       \n";
    EXPECT_EQ(strMiscWarning, report);
    // Standard error and the log get the report with a line of stars in front, while
    // strMiscWarning holds the bare report.
    EXPECT_EQ(err, "\n\n************************\n" + report + "\n");
    EXPECT_EQ(Log(), "\n\n************************\n" + report + "\n");

    testing::internal::CaptureStderr();
    try {
        throw 5;
    } catch (...) {
        // Something that is not a std::exception has no text to show, so the caller passes null
        // and the report says so.
        PrintExceptionContinue(nullptr, "ProcessMessages()");
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(strMiscWarning, "UNKNOWN EXCEPTION       \nKovrel in ProcessMessages()       \n");
    // The warning is process-wide and would otherwise still be set in later tests.
    strMiscWarning.clear();
}

TEST_F(LogTest, PrintExceptionRethrows)
{
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                throw std::logic_error("inner");
            } catch (const std::exception& e) {
                // Reports first and then throws the active exception on. It keeps its type, so the
                // check for std::logic_error holds and not just one for std::exception.
                PrintException(&e, "AppInit()");
            }
        },
        std::logic_error);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(strMiscWarning.find("inner       \nKovrel in AppInit()"), std::string::npos);
    strMiscWarning.clear();
}

// ---------------------------------------------------------------------------
// Randomness

namespace {
// The 64-bit values that the fake generator hands out in turn, with nFakeDrawn as the position of
// the next one. A test sets both before it installs the generator.
std::vector<uint64> vFakeDraws;
size_t nFakeDrawn = 0;
// Stands in for the byte generator and returns 1 for success. It expects requests for 8 bytes, one
// 64-bit draw, and at() throws if more draws are made than the test listed.
int FakeRandBytes(unsigned char* buf, int num)
{
    EXPECT_EQ(num, 8);
    uint64 v = vFakeDraws.at(nFakeDrawn++);
    memcpy(buf, &v, sizeof(v));
    return 1;
}
// Reports failure and leaves the buffer untouched, so a caller that ignored the result would use
// whatever was in it.
int FailingRandBytes(unsigned char*, int) { return 0; }
} // namespace

TEST(UtilRandom, GetRandRange)
{
    EXPECT_EQ(GetRand(0), 0u);
    EXPECT_EQ(GetRandInt(0), 0);
    // Just over half of the 64-bit range, so nearly every second draw is rejected and the retry
    // path is used often.
    const uint64 nBig = (1ULL << 63) + 1;
    std::set<uint64> seen;
    for (int i = 0; i < 200; i++) {
        EXPECT_EQ(GetRand(1), 0u);
        EXPECT_LT(GetRand(nBig), nBig);
        int n = GetRandInt(10);
        EXPECT_GE(n, 0);
        EXPECT_LT(n, 10);
        seen.insert(GetRand(4));
    }
    // With 200 draws the chance that one of the four values never comes up is far below one in a
    // billion, so this does not fail by accident.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_NE(GetRandHash(), GetRandHash());
}

TEST(UtilRandom, GetRandRejectsDrawsAboveTheLastWholeMultiple)
{
    // For 2^63 + 1 the last whole multiple is 2^63 + 1 itself: every draw at
    // or above it is rejected, which keeps all results equally likely.
    const uint64 nBig = (1ULL << 63) + 1;
    // The first three values lie at or above the limit and are rejected; the fourth, one below it,
    // is returned. That makes four draws, and a plain remainder would have turned the first into
    // 0.
    vFakeDraws = {nBig, std::numeric_limits<uint64>::max(), nBig + 5, nBig - 1};
    nFakeDrawn = 0;
    RandBytesFunc prev = SetRandBytesFunc(&FakeRandBytes);
    uint64 n = GetRand(nBig);
    // The real generator is put back before the checks, so it is in place whatever they find.
    SetRandBytesFunc(prev);
    EXPECT_EQ(nFakeDrawn, 4u);
    EXPECT_EQ(n, nBig - 1);

    // GetRand(0) draws nothing.
    nFakeDrawn = 0;
    prev = SetRandBytesFunc(&FakeRandBytes);
    GetRand(0);
    SetRandBytesFunc(prev);
    EXPECT_EQ(nFakeDrawn, 0u);
}

TEST(UtilRandomDeathTest, GeneratorFailureIsFatal)
{
    // "fast": the child is a plain fork that dies with the parent's temporary
    // HOME, which the parent then removes; a re-executed child would make a
    // HOME of its own and never remove it.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The failing generator is installed inside the statement that EXPECT_DEATH runs in the child
    // process. The parent keeps its own, so nothing has to be restored.
    auto draw = [](auto fn) {
        SetRandBytesFunc(&FailingRandBytes);
        fn();
    };
    EXPECT_DEATH(draw([] { GetRand(100); }), "random number generator failed");
    EXPECT_DEATH(draw([] { GetRandHash(); }), "random number generator failed");
    // An unpredictable seed has to come from the generator too, so its failure ends the process
    // here as well.
    EXPECT_DEATH(draw([] { seed_insecure_rand(false); }), "random number generator failed");
}

TEST(UtilRandom, InsecureRand)
{
    seed_insecure_rand(true);
    EXPECT_EQ(insecure_rand(), 91632771u);
    uint32_t second = insecure_rand();
    // Seeds again and skips one number, so the next must equal the second number of the first run:
    // the fixed seed repeats the sequence and not just its start.
    seed_insecure_rand(true);
    insecure_rand();
    EXPECT_EQ(insecure_rand(), second);

    // A random seed never lands on a fixed point of the generator.
    for (int i = 0; i < 20; i++) {
        seed_insecure_rand(false);
        EXPECT_NE(insecure_rand_Rz, 0u);
        EXPECT_NE(insecure_rand_Rw, 0u);
        EXPECT_NE(insecure_rand_Rz, 0x9068ffffu);
        EXPECT_NE(insecure_rand_Rw, 0x464fffffu);
    }
}

// ---------------------------------------------------------------------------
// Clocks

TEST(UtilTime, MockTimeMovesOnlyTheSecondsClock)
{
    SetMockTime(123456789);
    EXPECT_EQ(GetTime(), 123456789);
    int64 nNowMillis = (int64)time(nullptr) * 1000;
    // The wide margin allows for time(), which drops the fraction of a second, and for a slow
    // machine. The mocked time is decades away, so it could not pass.
    EXPECT_NEAR((double)GetTimeMillis(), (double)nNowMillis, 5000.0);
    EXPECT_NEAR((double)GetTimeMicros() / 1000, (double)nNowMillis, 5000.0);
    SetMockTime(0);
    EXPECT_NEAR((double)GetTime(), (double)time(nullptr), 5.0);
}

TEST(UtilTime, DateTimeStrFormat)
{
    EXPECT_EQ(DateTimeStrFormat("%Y-%m-%d %H:%M:%S", 0), "1970-01-01 00:00:00");
    EXPECT_EQ(DateTimeStrFormat("%Y-%m-%d %H:%M:%S", 1234567890), "2009-02-13 23:31:30");
    EXPECT_EQ(DateTimeStrFormat("%a, %d %b %Y %H:%M:%S +0000", 1234567890), "Fri, 13 Feb 2009 23:31:30 +0000");
    EXPECT_EQ(DateTimeStrFormat("%x %H:%M:%S", 1234567890), "02/13/09 23:31:30");
    EXPECT_EQ(DateTimeStrFormat(strTimestampFormat.c_str(), 86400), "1970-01-02 00:00:00 UTC");

    // The same bytes as a stream in the classic locale gives, for every
    // conversion, whatever locale the process runs in; also for a text too
    // long for a fixed buffer and for an empty format.
    const std::string strLong(300, 'y');
    const char* const pszFormats[] = {"%Y-%m-%d %H:%M:%S", "%x %H:%M:%S", "%a %A %b %B %c %d %e %j %p %U %w %W %X %y %Z %%",
                                      "%F %T %D %R %r %h %n %t %u %V %G %g %C %I %M %s", "", strLong.c_str(),
                                      "%Y-%m-%dT%H:%M:%SZ"};
    const char* pszSavedLocale = setlocale(LC_ALL, nullptr);
    // Copied, because the text that setlocale points to may be overwritten by its next call.
    const std::string strSavedLocale = pszSavedLocale ? pszSavedLocale : "C";
    // Takes the locale of the environment, so a formatter that depended on it could give other
    // names or date orders than the classic one.
    setlocale(LC_ALL, "");
    for (const char* pszFormat : pszFormats) {
        // Includes a time before 1970 and one beyond the signed 32-bit range (4102444800 is more
        // than 2147483647), so a narrowed or unsigned time would show.
        for (int64 nTime : {(int64)0, (int64)1234567890, (int64)-86400 * 365, (int64)4102444800LL, (int64)1463263200}) {
            time_t t = (time_t)nTime;
            struct tm tmv;
            ASSERT_NE(gmtime_r(&t, &tmv), nullptr);
            std::ostringstream ss;
            // Pins the reference stream to the classic locale, so that it does not depend on the
            // global C++ locale.
            ss.imbue(std::locale::classic());
            ss << std::put_time(&tmv, pszFormat);
            EXPECT_EQ(DateTimeStrFormat(pszFormat, nTime), ss.str()) << pszFormat << " " << nTime;
        }
    }
    setlocale(LC_ALL, strSavedLocale.c_str());
}

TEST(UtilTime, MilliSleepIsAnInterruptionPoint)
{
    bool fInterrupted = false;
    int64 nStart = GetTimeMillis();
    boost::thread t([&] {
        try {
            MilliSleep(60000);
        } catch (const boost::thread_interrupted&) {
            fInterrupted = true;
        }
    });
    // May come before the thread has reached its sleep. Boost keeps the request until the next
    // interruption point, so the sleep ends in both cases.
    t.interrupt();
    t.join();
    EXPECT_TRUE(fInterrupted);
    // Far below the 60 seconds asked for, so the sleep was cut short and did not run out.
    EXPECT_LT(GetTimeMillis() - nStart, 30000);
}

// ---------------------------------------------------------------------------
// Threads and commands

namespace {
std::string ThreadName()
{
    // The kernel writes at most 16 bytes, the terminating zero included, so the buffer is large
    // enough.
    char name[32] = {0};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}
} // namespace

TEST_F(LogTest, TraceThreadNamesAndLogs)
{
    std::string strName;
    // Runs on a thread of its own, because the function renames the thread that calls it.
    std::thread t([&] { TraceThread("net", [&] { strName = ThreadName(); }); });
    t.join();
    EXPECT_EQ(strName, "Kovrel-net");
    EXPECT_EQ(Log(), "net thread start\nnet thread exit\n");
}

TEST_F(LogTest, TraceThreadPassesInterruptionAndReportsExceptions)
{
    // An interruption is the normal way to stop a thread: it is passed on and logged in one line,
    // and the full comparison below shows that no exception report is written.
    EXPECT_THROW(TraceThread("opencon", [] { throw boost::thread_interrupted(); }), boost::thread_interrupted);
    EXPECT_EQ(Log(), "opencon thread start\nopencon thread interrupt\n");

    testing::internal::CaptureStderr();
    EXPECT_THROW(TraceThread("dnsseed", [] { throw std::runtime_error("lookup"); }), std::runtime_error);
    // An int carries no text and goes the way of unknown exceptions, but it still reaches the
    // caller with its own type.
    EXPECT_THROW(TraceThread("upnp", [] { throw 7; }), int);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("lookup       \nKovrel in dnsseed       \n"), std::string::npos);
    EXPECT_NE(err.find("UNKNOWN EXCEPTION       \nKovrel in upnp       \n"), std::string::npos);
    EXPECT_EQ(strMiscWarning, "UNKNOWN EXCEPTION       \nKovrel in upnp       \n");
    strMiscWarning.clear();
}

TEST_F(LogTest, LoopForeverStopsWhenInterruptedInItsSleep)
{
    int nCalls = 0;
    boost::thread t([&] {
        try {
            LoopForever("dumpaddr", [&] { ++nCalls; }, 60000);
        } catch (const boost::thread_interrupted&) {
        }
    });
    t.interrupt();
    t.join();
    // No call was made, because the loop sleeps before its first call. Work that must happen at
    // once cannot rely on the loop.
    EXPECT_EQ(nCalls, 0);
    EXPECT_EQ(Log(), "dumpaddr thread start\ndumpaddr thread stop\n");
}

TEST_F(LogTest, LoopForeverCallsRepeatedlyUntilAnException)
{
    int nCalls = 0;
    testing::internal::CaptureStderr();
    // The counter shows that the function is called again after each short sleep. The exception in
    // the third call ends the loop and is reported before it is passed on.
    EXPECT_THROW(LoopForever("loop", [&] { if (++nCalls == 3) throw std::runtime_error("third"); }, 1),
                 std::runtime_error);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(nCalls, 3);
    EXPECT_NE(Log().find("third       \nKovrel in loop       \n"), std::string::npos);
    strMiscWarning.clear();
}

// A notification command that fails is logged with the command and its raw
// wait status, read as an exit status or as the signal that ended it; one
// that succeeds logs nothing.
TEST_F(LogTest, RunCommandLogsHowTheCommandEnded)
{
    runCommand("exit 0");
    EXPECT_EQ(Log(), "");
    fs::path marker = dir / "marker";
    // The redirection works only because a shell runs the command; the quotes keep a path with
    // blanks in one piece.
    runCommand("echo hi > '" + marker.string() + "'");
    EXPECT_EQ(ReadFile(marker), "hi\n");
    runCommand("exit 1");
    runCommand("exit 3");
    // "$$" is the shell's own process id, so the shell ends itself by signal and leaves no exit
    // status.
    runCommand("kill -s KILL $$");
    runCommand("kill -s TERM $$");
    // The raw wait status holds the exit status in its second byte, so 1 gives 256 and 3 gives
    // 768. The low bits hold the signal, hence plain 9 and 15.
    EXPECT_EQ(Log(), "runCommand error: system(exit 1) returned 256 (exit status 1)\n"
                     "runCommand error: system(exit 3) returned 768 (exit status 3)\n"
                     "runCommand error: system(kill -s KILL $$) returned 9 (ended by signal 9)\n"
                     "runCommand error: system(kill -s TERM $$) returned 15 (ended by signal 15)\n");
}

// A notification command gets the standard streams and no other descriptor
// of the node: one that outlives the node must not hold its listening
// ports, files or lock. The descriptors here are inheritable (no
// close-on-exec), as a socket or file the node opens without it would be.
TEST_F(LogTest, RunCommandPassesOnlyTheStandardStreams)
{
    int vPipe[2];
    ASSERT_EQ(pipe(vPipe), 0);
    for (int fd : vPipe)
        ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Here "$$" is the command's shell. If the descriptor is missing, test exits with 1 and
    // runCommand logs that, so an empty log at the end means that every check passed.
    for (int fd : {0, 1, 2})
        runCommand(strprintf("test -e /proc/$$/fd/%d", fd));
    // Run while both ends of the pipe are still open here; once closed they could not be inherited
    // and the check would prove nothing.
    for (int fd : vPipe)
        runCommand(strprintf("test ! -e /proc/$$/fd/%d", fd));
    EXPECT_EQ(Log(), "");
    for (int fd : vPipe)
        close(fd);
}

namespace {

// Does nothing, but is a real handler and not SIG_IGN. The difference matters across exec: a
// handler falls back to the default action, while an ignored signal stays ignored.
void IgnoreSignal(int) {}

// The signals of a mask line of /proc/<pid>/status ("SigBlk:\t<hex>").
std::set<int> SignalsOfStatusLine(const std::string& strStatus, const std::string& strField)
{
    std::set<int> setSignals;
    const size_t nPos = strStatus.find(strField + ":");
    // Marks a missing field. An empty set would look like "no signal blocked", so the test checks
    // for -1 separately.
    if (nPos == std::string::npos)
        return {-1};
    const unsigned long long nMask = std::stoull(strStatus.substr(nPos + strField.size() + 1), nullptr, 16);
    // Bit n - 1 stands for signal n: a mask of 200 in hex has bit 9 set and gives signal 10.
    for (int nSig = 1; nSig <= 64; nSig++)
        if (nMask >> (nSig - 1) & 1)
            setSignals.insert(nSig);
    return setSignals;
}

// Lists the members of a signal set as numbers, since sigset_t has no comparison of its own and a
// set of numbers prints readably when a check fails.
std::set<int> BlockedSignals(const sigset_t& set)
{
    std::set<int> setSignals;
    for (int nSig = 1; nSig < NSIG; nSig++)
        if (sigismember(&set, nSig) == 1)
            setSignals.insert(nSig);
    return setSignals;
}

} // namespace

// While a notification command runs, and after it, the process keeps its
// signal handling: the node's handlers for SIGINT and SIGQUIT stay in place
// (an interrupt in that window is not lost) and the calling thread's mask
// is unchanged. The command itself starts with nothing blocked and nothing
// ignored that the node blocks or ignores.
TEST_F(LogTest, RunCommandLeavesTheSignalHandlingAlone)
{
    struct sigaction saHandler, saIgnore;
    memset(&saHandler, 0, sizeof(saHandler));
    memset(&saIgnore, 0, sizeof(saIgnore));
    saHandler.sa_handler = IgnoreSignal;
    saIgnore.sa_handler = SIG_IGN;
    sigemptyset(&saHandler.sa_mask);
    sigemptyset(&saIgnore.sa_mask);
    const int vHandled[] = {SIGINT, SIGQUIT};
    struct sigaction vSaved[2], saSavedUsr2;
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(sigaction(vHandled[i], &saHandler, &vSaved[i]), 0);
    // An ignored signal would be inherited by the command through fork and exec, so this one tests
    // that runCommand resets it.
    ASSERT_EQ(sigaction(SIGUSR2, &saIgnore, &saSavedUsr2), 0);
    const auto Handlers = [&]() {
        std::vector<bool> vInPlace;
        for (int nSig : vHandled) {
            struct sigaction sa;
            // With no new action given, the call only reads the current one.
            sigaction(nSig, nullptr, &sa);
            vInPlace.push_back(sa.sa_handler == IgnoreSignal);
        }
        return vInPlace;
    };

    // A command that notes the signal state it was started with (the shell
    // replaced by the program that reads it); then one that says it runs
    // and waits.
    const fs::path started = dir / "started", go = dir / "go", status = dir / "status";
    // With exec the reading program takes the shell's place, and /proc/self then describes a
    // process that has inherited the state the command was started with.
    const std::string strNote = "exec grep '^Sig' /proc/self/status > '" + status.string() + "'";
    // The first file tells the test that the command is running; the command then waits for the
    // second. This holds the window open in which the handlers are looked at.
    const std::string strWait =
        "touch '" + started.string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done";
    std::set<int> setBefore, setAfter;
    // The commands run on a second thread, since runCommand returns only when the command ends and
    // the test has to look in the meantime. The signal mask belongs to a thread, so blocking
    // SIGUSR1 here leaves the test's own thread unchanged.
    std::thread t([&] {
        sigset_t setUsr1, set;
        sigemptyset(&setUsr1);
        sigaddset(&setUsr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &setUsr1, nullptr);
        pthread_sigmask(SIG_BLOCK, nullptr, &set);
        setBefore = BlockedSignals(set);
        runCommand(strNote);
        runCommand(strWait);
        pthread_sigmask(SIG_BLOCK, nullptr, &set);
        setAfter = BlockedSignals(set);
    });
    bool fStarted = false;
    // Limits the wait, so that a command that does not start fails the test and does not hang it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(fStarted = fs::exists(started)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Taken while the command waits. The C library's system() ignores SIGINT and SIGQUIT in the
    // calling process during this time, which is the behaviour this check rules out.
    const std::vector<bool> vDuring = Handlers();
    // Creating the file lets the command end. It comes before any check that could leave the
    // function, since the thread could not be joined otherwise.
    std::ofstream(go.string()).close();
    t.join();
    const std::vector<bool> vAfter = Handlers();
    // The old handlers go back before the checks, because a failed ASSERT returns at once and
    // would leave them changed for later tests.
    for (int i = 0; i < 2; i++)
        sigaction(vHandled[i], &vSaved[i], nullptr);
    sigaction(SIGUSR2, &saSavedUsr2, nullptr);

    ASSERT_TRUE(fStarted) << "the command ran";
    EXPECT_EQ(vDuring, std::vector<bool>(2, true)) << "SIGINT, SIGQUIT handled while the command runs";
    EXPECT_EQ(vAfter, std::vector<bool>(2, true));
    // Makes sure that the signal really was blocked before the command; without that the two
    // comparisons after it would say nothing.
    EXPECT_TRUE(setBefore.count(SIGUSR1));
    EXPECT_EQ(setAfter, setBefore);
    const std::string strStatus = ReadFile(status);
    const std::set<int> setChildBlocked = SignalsOfStatusLine(strStatus, "SigBlk");
    const std::set<int> setChildIgnored = SignalsOfStatusLine(strStatus, "SigIgn");
    EXPECT_EQ(setChildBlocked.count(SIGUSR1), 0u) << strStatus;
    EXPECT_EQ(setChildBlocked.count(-1), 0u) << strStatus;
    // SIGUSR2 was ignored by this process, and SIGINT and SIGQUIT had handlers; none of the three
    // may start out ignored in the command.
    for (int nSig : {SIGUSR2, SIGINT, SIGQUIT})
        EXPECT_EQ(setChildIgnored.count(nSig), 0u) << nSig << "\n" << strStatus;
    EXPECT_EQ(setChildIgnored.count(-1), 0u) << strStatus;
    EXPECT_EQ(Log(), "");
}

TEST(UtilThread, RenameAndPriority)
{
    std::string strShort, strLong;
    // Lies outside the range of nice values, so a thread that did not get to the end would be
    // noticed.
    int nPriority = -100;
    // Relative to how the tests were started (a niced run starts above 0);
    // raising the value needs no privilege.
    const int nBefore = getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid));
    // 19 is the highest nice value. Without the cap a run started at 16 would ask for 21 and the
    // comparison would fail.
    const int nTarget = std::min(nBefore + 5, 19);
    std::thread t([&] {
        RenameThread("Kovrel-x");
        strShort = ThreadName();
        RenameThread("Kovrel-a-very-long-thread-name");
        strLong = ThreadName();
        SetThreadPriority(nTarget);
        // On Linux the nice value belongs to the single thread, and PRIO_PROCESS accepts a thread
        // id, so this reads the new thread alone.
        nPriority = getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid));
    });
    t.join();
    EXPECT_EQ(strShort, "Kovrel-x");
    EXPECT_EQ(strLong, "Kovrel-a-very-l"); // the kernel keeps 15 bytes
    EXPECT_EQ(nPriority, nTarget);
    // Only the calling thread changed.
    EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid)), nBefore);
}

// ---- descriptor limit --------------------------------------------------------

namespace {

// Plays the limit that the system holds: the fake getter copies it out and the fake setter
// replaces it, so a test can read the outcome here.
CDescriptorLimit fakeLimit;
bool fFakeGetFails = false;
bool fFakeSetFails = false;
// Counts each attempt to set the limit, the refused ones too, which shows whether a change was
// tried at all.
int nFakeSets = 0;

bool FakeGetLimit(CDescriptorLimit& limit)
{
    if (fFakeGetFails) {
        errno = EPERM;
        return false;
    }
    limit = fakeLimit;
    return true;
}

// Refuses a soft limit above the hard one, so code that asked for too much would fail here and not
// pass unnoticed.
bool FakeSetLimit(const CDescriptorLimit& limit)
{
    nFakeSets++;
    if (fFakeSetFails || limit.nSoft > limit.nHard) {
        errno = EPERM;
        return false;
    }
    fakeLimit = limit;
    return true;
}

} // namespace

TEST(DescriptorLimit, RaisesTheSoftLimitTowardTheHardOne)
{
    testutil::CStateGuard state;
    // The largest value has two uses in the table: as a hard limit it means there is none, and as
    // a result it means that the limit could not be read.
    const uint64_t NONE = std::numeric_limits<uint64_t>::max();
    struct Case {
        uint64_t nSoft, nHard, nWanted;
        bool fGetFails, fSetFails;
        uint64_t nExpected; // the soft limit in force afterwards (returned)
        int nSets;
    } cases[] = {
        {1024, 4096, 200, false, false, 1024, 0},   // already enough: left alone
        {8, 4096, 200, false, false, 200, 1},       // raised to what is wanted
        {8, 64, 200, false, false, 64, 1},          // only up to the hard limit
        {8, 8, 200, false, false, 8, 0},            // nothing to raise to
        {8, NONE, 200, false, false, 200, 1},       // no hard limit
        {8, 4096, 200, false, true, 8, 1},          // the raise refused: the old limit
        {8, 4096, 200, true, false, NONE, 0},       // unreadable: nothing known
    };
    SetDescriptorLimitFunctions(FakeGetLimit, FakeSetLimit);
    for (const Case& c : cases) {
        // Each case sets the whole fake state again, so a limit raised in one case does not carry
        // over to the next.
        fakeLimit.nSoft = c.nSoft;
        fakeLimit.nHard = c.nHard;
        fFakeGetFails = c.fGetFails;
        fFakeSetFails = c.fSetFails;
        nFakeSets = 0;
        // The target is the smaller of the wanted value and the hard limit: 200 wanted with a hard
        // limit of 64 gives 64. A soft limit that is already higher, 1024 here, is not lowered.
        EXPECT_EQ(RaiseDescriptorLimit(c.nWanted), c.nExpected) << c.nSoft << "/" << c.nHard;
        EXPECT_EQ(nFakeSets, c.nSets) << c.nSoft << "/" << c.nHard;
        EXPECT_EQ(fakeLimit.nHard, c.nHard); // the hard limit never changes
        // When the read fails the function returns "unknown" while the fake limit keeps its value,
        // so the two can be compared only if both calls work.
        if (!c.fGetFails && !c.fSetFails) {
            EXPECT_EQ(fakeLimit.nSoft, c.nExpected);
        }
    }
    SetDescriptorLimitFunctions(nullptr, nullptr);
    fFakeGetFails = fFakeSetFails = false;
}

TEST(DescriptorLimit, AvailabilityIsProbedAgainstTheRealLimit)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor: with the soft limit just above it, two
    // more can be opened and not ten.
    const int nFirstFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nFirstFree, 0);
    close(nFirstFree);
    // The lowered limit must leave room for exactly two descriptors. If the second number is
    // already in use that does not hold, and the test is skipped.
    if (fcntl(nFirstFree + 1, F_GETFD) != -1)
        GTEST_SKIP() << "the descriptor after the first free one is open";
    struct rlimit lowered = saved;
    // The limit is one more than the highest number allowed: if 5 is the first free one, a limit
    // of 7 permits 5 and 6.
    lowered.rlim_cur = static_cast<rlim_t>(nFirstFree + 2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    int nErr = -1;
    const bool fTwo = DescriptorsAvailable(2, nErr);
    // The answers are stored and checked later. Nothing between lowering and restoring the limit
    // may leave the function, as later tests would then run short of descriptors.
    const int nErrTwo = nErr;
    const bool fTen = DescriptorsAvailable(10, nErr);
    const int nErrTen = nErr;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(fTwo);
    // The variable began as -1, so success has to set it to 0 and not just leave it alone.
    EXPECT_EQ(nErrTwo, 0);
    EXPECT_FALSE(fTen);
    // EMFILE is the error for the process's own limit, as opposed to ENFILE, which stands for the
    // whole system's.
    EXPECT_EQ(nErrTen, EMFILE);
    // Nothing stays open.
    const int nAfter = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The system hands out the lowest free number, so getting the same one again shows that it was
    // closed after the probes.
    EXPECT_EQ(nAfter, nFirstFree);
    close(nAfter);
}
