// Tests of the byte encodings, the field-list mechanism, CDataStream and
// CAutoFile.
#include "serialize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// --- helpers ---------------------------------------------------------------

std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Iterating as unsigned char keeps bytes of 0x80 and above from turning into negative indexes
    // where char is signed. 0xfd becomes digits[15] then digits[13], "fd".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes two digits per byte, so "fd00" becomes {0xfd, 0x00}. The bound i + 1 < size() drops a lone
// last digit and makes empty input give an empty vector.
std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes obj to a fresh stream, so str() holds exactly the bytes of that one object. The type and
// version matter for field lists that branch on them.
template <typename T>
std::string HexOf(const T& obj, int nType = SER_NETWORK, int nVersion = PROTOCOL_VERSION)
{
    CDataStream ss(nType, nVersion);
    ss << obj;
    return ToHex(ss.str());
}

/** A FILE* on a fresh temporary file, removed when closed. */
FILE* TempFile()
{
    FILE* f = std::tmpfile();
    // A non-fatal check is used because ASSERT_NE can only return from void functions; callers
    // assert on the returned handle themselves.
    EXPECT_NE(f, nullptr);
    return f;
}

/** Serialized bytes of obj written through a CAutoFile (and the file rewound). */
template <typename T>
std::string FileBytes(FILE* f, const T& obj, int nType, int nVersion)
{
    {
        CAutoFile af(f, nType, nVersion);
        af << obj;
        // Detaches f before af leaves its scope; otherwise the destructor would close the file
        // that the lines below still read.
        af.release();
    }
    std::fflush(f);
    // The position equals the number of bytes written only because f started empty and at offset
    // 0, so pass a fresh file.
    long n = std::ftell(f);
    std::rewind(f);
    std::string bytes(static_cast<size_t>(n), '\0');
    EXPECT_EQ(std::fread(&bytes[0], 1, bytes.size(), f), bytes.size());
    // Leaves the position at the start so that the caller can read the same bytes again.
    std::rewind(f);
    return bytes;
}

/**
 * Writes obj through CDataStream and through CAutoFile, checks that both give
 * the same bytes and that GetSerializeSize agrees, then reads it back from
 * each and hands both results to check.
 */
template <typename T>
void RoundTripBoth(const T& obj, const std::function<void(const T&)>& check, int nType = SER_DISK,
                   int nVersion = CLIENT_VERSION)
{
    CDataStream ss(nType, nVersion);
    ss << obj;
    // Must run before anything is extracted, since size() counts only the unread bytes.
    EXPECT_EQ(GetSerializeSize(obj, nType, nVersion), ss.size());

    FILE* f = TempFile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ToHex(FileBytes(f, obj, nType, nVersion)), ToHex(ss.str()));

    // T has to be default constructible. Reading must use up the stream exactly, which the empty()
    // check below confirms.
    T fromStream{};
    ss >> fromStream;
    EXPECT_TRUE(ss.empty());
    check(fromStream);

    // From here af owns f and closes it at the end of the function. FileBytes has already rewound
    // it, so reading starts at the first byte.
    CAutoFile af(f, nType, nVersion);
    EXPECT_EQ(af.GetSerializeSize(obj), GetSerializeSize(obj, nType, nVersion));
    T fromFile{};
    af >> fromFile;
    char extra;
    // af converts to its FILE* here, so this is a plain fread that bypasses the throwing read().
    // Zero items means that the object used up the whole file.
    EXPECT_EQ(std::fread(&extra, 1, 1, af), 0u); // nothing left over
    check(fromFile);
}

/** Runs body and returns the text of the std::ios_base::failure it throws ("" if none). */
std::string FailureText(const std::function<void()>& body)
{
    // Only std::ios_base::failure is turned into text. An exception of another type passes through
    // and fails the calling test.
    try {
        body();
    } catch (const std::ios_base::failure& e) {
        // Standard libraries may append the error code's text to what(), which is why callers
        // compare with StartsWith instead of equality.
        return e.what();
    }
    return "";
}

/** Exposes the buffer and read position of a CDataStream. */
class InspectStream : public CDataStream
{
public:
    using CDataStream::CDataStream;
    unsigned int ReadPos() const { return nReadPos; }
    // Counts the bytes already read as well, unlike size(). The difference between the two is the
    // read position.
    size_t BufferSize() const { return vch.size(); }
    size_t BufferCapacity() const { return vch.capacity(); }
};

// --- encodings -------------------------------------------------------------

TEST(CompactSizeTest, EncodingsAtEveryThreshold)
{
    struct Case {
        uint64_t n;
        const char* hex;
    };
    // The rows sit on both sides of each change of form: one byte up to 252, then fd, fe or ff
    // followed by 2, 4 or 8 little-endian bytes. 253 is fd plus 0x00fd, hence "fdfd00", and 65536
    // is fe plus 0x00010000.
    const Case cases[] = {
        {0, "00"},
        {252, "fc"},
        {253, "fdfd00"},
        {65535, "fdffff"},
        {65536, "fe00000100"},
        {MAX_SIZE, "fe00000002"},
        {0xFFFFFFFFull, "feffffffff"},
        {0x100000000ull, "ff0000000001000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        WriteCompactSize(ss, c.n);
        EXPECT_EQ(ToHex(ss.str()), c.hex);
        EXPECT_EQ(GetSizeOfCompactSize(c.n), ss.size());
        // ReadCompactSize refuses values above MAX_SIZE, so the last two rows check only the
        // writer and the size function.
        if (c.n <= MAX_SIZE) {
            EXPECT_EQ(ReadCompactSize(ss), c.n);
        }
    }
}

TEST(CompactSizeTest, ReaderRejectsNonCanonicalAndOversizedFromEitherStream)
{
    struct Case {
        const char* hex;
        const char* error; // nullptr: accepted
        uint64_t value;
    };
    // A length is non-canonical when a shorter form could hold it: "fdfc00" is 252, which fits one
    // byte, and "feffff0000" is 65535, which fits the fd form. "fe01000002" is 0x02000001, one
    // above MAX_SIZE. "fd00" breaks off after one of its two length bytes.
    const Case cases[] = {
        {"fdfc00", "non-canonical ReadCompactSize()", 0},
        {"fdfd00", nullptr, 253},
        {"feffff0000", "non-canonical ReadCompactSize()", 0},
        {"fe00000100", nullptr, 65536},
        {"ffffffffff00000000", "non-canonical ReadCompactSize()", 0},
        {"fe00000002", nullptr, MAX_SIZE},
        {"fe01000002", "ReadCompactSize() : size too large", 0},
        {"ff0000000001000000", "ReadCompactSize() : size too large", 0}, // any canonical 9-byte form
        {"fd00", "CDataStream::read() : end of data", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        const std::vector<unsigned char> bytes = FromHex(c.hex);

        CDataStream ss(bytes, SER_NETWORK, PROTOCOL_VERSION);
        uint64_t n = 0;
        std::string err = FailureText([&] { n = ReadCompactSize(ss); });
        if (c.error) {
            EXPECT_THAT(err, StartsWith(c.error));
        } else {
            EXPECT_EQ(err, "");
            EXPECT_EQ(n, c.value);
        }

        FILE* f = TempFile();
        ASSERT_NE(f, nullptr);
        // The bytes go in through raw stdio so that the file holds exactly the table's input. The
        // rewind is also what permits switching from writing to reading on the same FILE*.
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::rewind(f);
        CAutoFile af(f, SER_DISK, CLIENT_VERSION);
        // Only the truncated row has a message that depends on the stream, because the stream's
        // own read() fails there. The other errors come from ReadCompactSize and read the same for
        // both streams.
        if (c.error && std::string(c.error).find("end of data") != std::string::npos) {
            EXPECT_THAT(FailureText([&] { ReadCompactSize(af); }), StartsWith("CAutoFile::read : end of file"));
        } else if (c.error) {
            EXPECT_THAT(FailureText([&] { ReadCompactSize(af); }), StartsWith(c.error));
        } else {
            EXPECT_EQ(ReadCompactSize(af), c.value);
        }
    }
}

TEST(CompactSizeTest, RejectedEvenWhenStreamMaskIsClear)
{
    CDataStream ss(FromHex("fe01000002"), SER_NETWORK, PROTOCOL_VERSION);
    // With an empty mask the stream records failures without throwing. All five bytes are present,
    // so the exception expected here has to come from ReadCompactSize itself.
    ss.exceptions(0);
    EXPECT_THAT(FailureText([&] { ReadCompactSize(ss); }), StartsWith("ReadCompactSize() : size too large"));
}

TEST(EncodingTest, FixedLayouts)
{
    // Listed in reverse on purpose: the expected bytes have "a" before "b", because the map is
    // written in key order. The set below works the same way, 1 before 3.
    std::map<std::string, int32_t> m{{"b", 2}, {"a", 1}};
    std::set<uint16_t> st{3, 1};
    unsigned char raw[3] = {0xde, 0xad, 0x01};
    struct Case {
        const char* name;
        std::string hex;
        const char* expected;
    };
    // Integers are little-endian two's complement, so int16 -2 (0xfffe) is "feff". Strings,
    // vectors, maps and sets start with a compact size, while pairs, tuples and flat data are just
    // their parts in a row. The tuple row splits into 03 616363, then 09 with seven zero bytes,
    // then 01.
    const Case cases[] = {
        {"char", HexOf('A'), "41"},
        {"signed char", HexOf(static_cast<signed char>(-1)), "ff"},
        {"int16", HexOf(static_cast<int16_t>(-2)), "feff"},
        {"uint16", HexOf(static_cast<uint16_t>(0x1234)), "3412"},
        {"int32", HexOf(static_cast<int32_t>(-2)), "feffffff"},
        {"uint32", HexOf(static_cast<uint32_t>(0x01020304)), "04030201"},
        {"int64", HexOf(static_cast<int64_t>(-2)), "feffffffffffffff"},
        {"uint64", HexOf(static_cast<uint64_t>(0x0102030405060708ull)), "0807060504030201"},
        {"bool", HexOf(true) + HexOf(false), "0100"},
        {"string", HexOf(std::string("abc")), "03616263"},
        {"empty string", HexOf(std::string()), "00"},
        {"empty byte vector", HexOf(std::vector<unsigned char>()), "00"},
        {"empty vector", HexOf(std::vector<int64_t>()), "00"},
        {"byte vector", HexOf(std::vector<unsigned char>{1, 2, 0xff}), "030102ff"},
        {"vector<int16>", HexOf(std::vector<int16_t>{1, -1}), "020100ffff"},
        {"secure byte vector", HexOf(std::vector<unsigned char, secure_allocator<unsigned char>>{7, 8}), "020708"},
        {"pair", HexOf(std::make_pair(std::string("k"), static_cast<uint16_t>(5))), "016b0500"},
        {"tuple", HexOf(std::make_tuple(std::string("acc"), static_cast<int64_t>(9), true)),
         "03616363090000000000000001"},
        {"map", HexOf(m), "02016101000000016202000000"},
        {"set", HexOf(st), "0201000300"},
        {"flat data", HexOf(CFlatData(raw)), "dead01"},
        {"string of 253", HexOf(std::string(253, 'x')).substr(0, 8), "fdfd0078"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.hex, c.expected) << c.name;
}

TEST(EncodingTest, BoolReadsAnyNonZeroAsTrue)
{
    CDataStream ss(FromHex("000102ff"), SER_NETWORK, PROTOCOL_VERSION);
    // Each variable starts as the opposite of the value expected, so a read that left it untouched
    // would be noticed.
    bool a = true, b = false, c = false, d = false;
    ss >> a >> b >> c >> d;
    EXPECT_FALSE(a);
    EXPECT_TRUE(b && c && d);
}

TEST(EncodingTest, RepeatedKeysKeepTheFirstOccurrence)
{
    // Three entries: a=1, b=2, a=3. The claimed count includes the repeated key, so all three must
    // be consumed although the map ends with two. The old "stale" entry has to vanish as well.
    CDataStream ssMap(FromHex("03" "016101000000" "016202000000" "016103000000"), SER_NETWORK, PROTOCOL_VERSION);
    std::map<std::string, int32_t> m{{"stale", 7}};
    ssMap >> m;
    EXPECT_EQ(m, (std::map<std::string, int32_t>{{"a", 1}, {"b", 2}}));

    // Three 16-bit values, 5, 5 and 1. The result holds two elements, without the earlier 99.
    CDataStream ssSet(FromHex("03" "0500" "0500" "0100"), SER_NETWORK, PROTOCOL_VERSION);
    std::set<uint16_t> st{99};
    ssSet >> st;
    EXPECT_EQ(st, (std::set<uint16_t>{1, 5}));
}

// --- a record with every kind of field, through both streams ----------------

struct CInner {
    int32_t n = 0;
    std::string str;

    // The macro supplies the size, write and read entry points, which all run SerializationOp. The
    // order of the READWRITE lines is therefore the byte format itself, and changing it changes
    // all three together.
    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(n);
        READWRITE(str);
    }
    bool operator==(const CInner& o) const { return n == o.n && str == o.str; }
    // Needed for std::set<CInner> in CAllKinds. It compares the same two fields as operator==, so
    // elements the set treats as equivalent are also equal.
    bool operator<(const CInner& o) const { return std::tie(n, str) < std::tie(o.n, o.str); }
};

// The initial values make a default-constructed record fully defined, which the comparisons below
// depend on. A new field belongs in SerializationOp, in Tie() and in SampleAllKinds; if it is
// missing from Tie(), a broken round trip of that field goes unnoticed.
struct CAllKinds {
    char c = 0;
    signed char sc = 0;
    unsigned char uc = 0;
    int16_t i16 = 0;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    // Where int64_t is long, long long is a distinct type of the same width, so it gets a field of
    // its own.
    long long ll = 0;
    bool f = false;
    std::string str;
    std::vector<unsigned char> vch;
    std::vector<char> vchar;
    std::vector<unsigned char, secure_allocator<unsigned char>> vchSecret;
    std::vector<int64_t> vi;
    std::vector<std::vector<unsigned char>> vvch;
    std::pair<std::string, int32_t> pr;
    std::tuple<std::string, int64_t, bool> tup;
    std::map<std::string, std::vector<int32_t>> mp;
    std::set<CInner> setInner;
    std::vector<CInner> vInner;
    unsigned char raw[4] = {0, 0, 0, 0};

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(c);
        READWRITE(sc);
        READWRITE(uc);
        READWRITE(i16);
        READWRITE(u16);
        READWRITE(i32);
        READWRITE(u32);
        READWRITE(i64);
        READWRITE(u64);
        READWRITE(ll);
        READWRITE(f);
        READWRITE(str);
        READWRITE(vch);
        READWRITE(vchar);
        READWRITE(vchSecret);
        READWRITE(vi);
        READWRITE(vvch);
        READWRITE(pr);
        READWRITE(tup);
        READWRITE(mp);
        READWRITE(setInner);
        READWRITE(vInner);
        // The wrapper is a temporary that refers to raw, so reading through it fills the member
        // array. The four bytes carry no length prefix, and both sides must agree on the array
        // size.
        READWRITE(CFlatData(raw));
    }

    // Returns references, so nothing is copied for a comparison. raw is left out because arrays
    // inside a tuple would be compared by address; operator== compares its bytes with memcmp
    // instead.
    auto Tie() const
    {
        return std::tie(c, sc, uc, i16, u16, i32, u32, i64, u64, ll, f, str, vch, vchar, vchSecret, vi, vvch, pr, tup, mp,
                        setInner, vInner);
    }
    bool operator==(const CAllKinds& o) const { return Tie() == o.Tie() && std::memcmp(raw, o.raw, sizeof(raw)) == 0; }
};

CAllKinds SampleAllKinds()
{
    CAllKinds a;
    // Many numbers lie in the upper part of their range so that a wrong width or sign shows up:
    // 54321 does not fit int16_t, and 4000000000 does not fit int32_t.
    a.c = 'z';
    a.sc = -100;
    a.uc = 200;
    a.i16 = -12345;
    a.u16 = 54321;
    a.i32 = -2000000000;
    a.u32 = 4000000000u;
    a.i64 = -9000000000000000000ll;
    a.u64 = 18000000000000000000ull;
    a.ll = -5;
    a.f = true;
    a.str = std::string(300, 's'); // 3-byte length
    a.vch = {0, 1, 2, 255};
    // The embedded zero byte would cut the content short if it were handled as a C string.
    a.vchar = {'a', '\0', 'b'};
    a.vchSecret = {9, 9, 9};
    a.vi = {1, -1, INT64_MAX};
    // Covers an empty element, a one-byte element and one of 70000 bytes, which exceeds 65535 and
    // so needs the fe form of the length.
    a.vvch = {{}, {1}, std::vector<unsigned char>(70000, 7)}; // 5-byte length inside
    a.pr = {"pair", -7};
    a.tup = std::make_tuple("acentry", 42, true);
    a.mp = {{"x", {1, 2}}, {"", {}}, {"y", {3}}};
    a.setInner = {{2, "two"}, {1, "one"}};
    a.vInner = {{5, "five"}, {6, ""}};
    const unsigned char raw[4] = {0xf9, 0xbe, 0xb4, 0xd9};
    std::memcpy(a.raw, raw, 4);
    return a;
}

TEST(RoundTripTest, EveryKindOfFieldThroughBothStreams)
{
    const CAllKinds in = SampleAllKinds();
    RoundTripBoth<CAllKinds>(in, [&](const CAllKinds& out) { EXPECT_TRUE(out == in); });
}

TEST(RoundTripTest, ReadingReplacesPreviousContent)
{
    const CAllKinds in = SampleAllKinds();
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    // The default record writes a zero length for each container, so the read below has to bring
    // filled containers back to empty.
    ss << CAllKinds();
    CAllKinds out = in; // full containers must be emptied, not appended to
    ss >> out;
    EXPECT_TRUE(out == CAllKinds());
}

// --- field lists with branches --------------------------------------------

/** Mimics a stored record: version prefix unless hashing, a field read
 *  conditionally on an earlier one, and a tail dropped in header-only mode. */
struct CBranchy {
    int32_t nFormat = 0;
    std::string strExtra;
    std::vector<unsigned char> vchSig;

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        // nVersion is this function's own copy. Writing emits the version passed in, so 42 gives
        // "2a000000"; reading overwrites the copy for the rest of this call and leaves the
        // caller's value alone.
        if (!(nType & SER_GETHASH)) READWRITE(nVersion);
        READWRITE(nFormat);
        // nFormat has to come first, since on reading the branch tests the value just extracted.
        // With a format below 2, strExtra is neither written nor changed by a read.
        if (nFormat >= 2) READWRITE(strExtra);
        // In header-only mode no bytes stand for vchSig, so a read clears it to avoid keeping an
        // old value. The ForRead() test keeps the size and write passes from altering the object.
        if (!(nType & SER_BLOCKHEADERONLY))
            READWRITE(vchSig);
        else if (ser_action.ForRead())
            vchSig.clear();
    }
};

TEST(FieldListTest, SizeWriteAndReadFollowTheSameBranches)
{
    struct Case {
        int nType;
        int32_t nFormat;
        const char* hex;
    };
    // Spaces between the literals mark the fields: version, nFormat, strExtra, vchSig. The hash
    // rows lack the version, the format 1 rows lack "0178", and the header-only rows lack
    // "02abcd".
    const Case cases[] = {
        {SER_DISK, 1, "2a000000" "01000000" "02abcd"},
        {SER_DISK, 2, "2a000000" "02000000" "0178" "02abcd"},
        {SER_GETHASH, 2, "02000000" "0178" "02abcd"},
        {SER_DISK | SER_BLOCKHEADERONLY, 2, "2a000000" "02000000" "0178"},
        {SER_GETHASH | SER_BLOCKHEADERONLY, 1, "01000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.nType << " format " << c.nFormat);
        CBranchy in;
        in.nFormat = c.nFormat;
        in.strExtra = "x";
        in.vchSig = {0xab, 0xcd};
        EXPECT_EQ(HexOf(in, c.nType, 42), c.hex);
        // Two hex digits stand for one byte, so the first row's 22 digits mean a size of 11.
        EXPECT_EQ(GetSerializeSize(in, c.nType, 42), std::string(c.hex).size() / 2);

        CDataStream ss(FromHex(c.hex), c.nType, 7); // the version prefix is read and ignored
        CBranchy out;
        // Old values tell the two kinds of skipped field apart: strExtra must stay "stale" when
        // its branch is not taken, while vchSig must be replaced or cleared in every case.
        out.strExtra = "stale";
        out.vchSig = {1, 2, 3};
        ss >> out;
        EXPECT_TRUE(ss.empty());
        EXPECT_EQ(out.nFormat, c.nFormat);
        EXPECT_EQ(out.strExtra, c.nFormat >= 2 ? "x" : "stale");
        const std::vector<unsigned char> vchSigExpected =
            (c.nType & SER_BLOCKHEADERONLY) ? std::vector<unsigned char>() : std::vector<unsigned char>{0xab, 0xcd};
        EXPECT_EQ(out.vchSig, vchSigExpected);
    }
}

TEST(FieldListTest, FileReadsWithTheFilesTypeAndVersion)
{
    CBranchy in;
    in.nFormat = 3;
    in.strExtra = "e";
    in.vchSig = {5};
    // The header-only flag reaches SerializationOp through the type given to the stream. An empty
    // vchSig in both results shows that the file side used it too.
    RoundTripBoth<CBranchy>(
        in, [](const CBranchy& out) { EXPECT_TRUE(out.vchSig.empty() && out.strExtra == "e" && out.nFormat == 3); },
        SER_DISK | SER_BLOCKHEADERONLY, CLIENT_VERSION);

    // Working out a size needs only the type and version, so a null handle is fine here. Hash mode
    // drops the version, leaving 4 bytes for nFormat, 2 for "e" and 2 for the one-byte vector.
    CAutoFile none(nullptr, SER_GETHASH, 0);
    EXPECT_EQ(none.GetSerializeSize(in), 4u + 2u + 2u);
}

// --- bounded growth while reading -----------------------------------------

TEST(ReadGrowthTest, ClaimedLengthAllocatesAtMostOneChunkBeforeEndOfData)
{
    // A claimed length of 10,000,000 (or MAX_SIZE) followed by 10 bytes.
    const std::string tenBytes = "00112233445566778899";
    struct Case {
        const char* name;
        std::string hex;
        std::function<size_t(CDataStream&)> read; // returns the capacity afterwards, in bytes
        size_t nMaxBytes;
    };
    // "fe80969800" is 0x00989680, or 10,000,000, and "fe00000002" is MAX_SIZE. Both pass the
    // length check, so the limit on memory has to come from growing the container in steps while
    // data arrives.
    const Case cases[] = {
        {"byte vector", "fe80969800" + tenBytes,
         [](CDataStream& ss) {
             std::vector<unsigned char> v;
             EXPECT_THAT(FailureText([&] { ss >> v; }), StartsWith("CDataStream::read() : end of data"));
             EXPECT_EQ(v.size(), MAX_READ_CHUNK); // the first chunk was allocated, not all 10,000,000
             return v.capacity();
         },
         MAX_READ_CHUNK},
        {"char vector", "fe00000002" + tenBytes,
         [](CDataStream& ss) {
             std::vector<char> v;
             EXPECT_THAT(FailureText([&] { ss >> v; }), StartsWith("CDataStream::read() : end of data"));
             return v.capacity();
         },
         MAX_READ_CHUNK},
        {"string", "fe00000002" + tenBytes,
         [](CDataStream& ss) {
             std::string str;
             EXPECT_THAT(FailureText([&] { ss >> str; }), StartsWith("CDataStream::read() : end of data"));
             return str.capacity();
         },
         MAX_READ_CHUNK},
        {"vector of uint64", "fe00000002" + tenBytes,
         [](CDataStream& ss) {
             std::vector<uint64_t> v;
             EXPECT_THAT(FailureText([&] { ss >> v; }), StartsWith("CDataStream::read() : end of data"));
             // Capacity counts elements, so it is multiplied out to bytes to compare with
             // nMaxBytes.
             return v.capacity() * sizeof(uint64_t);
         },
         MAX_READ_CHUNK},
        {"vector of strings", "fe00000002" + tenBytes,
         [](CDataStream& ss) {
             std::vector<std::string> v;
             // The first byte, 00, is an empty string. The next, 0x11, claims 17 bytes when only 8
             // remain, so the failure comes from inside an element.
             EXPECT_THAT(FailureText([&] { ss >> v; }), StartsWith("CDataStream::read() : end of data"));
             return v.capacity() * sizeof(std::string);
         },
         MAX_READ_CHUNK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDataStream ss(FromHex(c.hex), SER_NETWORK, PROTOCOL_VERSION);
        EXPECT_LE(c.read(ss), c.nMaxBytes);
    }
}

TEST(ReadGrowthTest, ContentsSpanningSeveralChunksRoundTrip)
{
    // Two full chunks and 7 bytes more, so the read needs two complete steps and a short last one.
    std::vector<unsigned char> vch(2 * MAX_READ_CHUNK + 7);
    // i * 31 alone repeats every 256 bytes, which would hide swapped or repeated chunks. The
    // shifted term moves the pattern by one per 65536 bytes: index 0 gives 0, index 65536 gives 1.
    for (size_t i = 0; i < vch.size(); i++) vch[i] = static_cast<unsigned char>(i * 31 + (i >> 16));
    RoundTripBoth<std::vector<unsigned char>>(vch, [&](const std::vector<unsigned char>& out) {
        EXPECT_TRUE(out == vch);
        // Growing in steps must not leave spare capacity behind once the full length has been
        // read.
        EXPECT_EQ(out.capacity(), out.size());
    });

    // One byte past a chunk boundary, the smallest content that needs a second step.
    const std::string str(vch.begin(), vch.begin() + MAX_READ_CHUNK + 1);
    RoundTripBoth<std::string>(str, [&](const std::string& out) { EXPECT_TRUE(out == str); });

    std::vector<uint32_t> vn(MAX_READ_CHUNK / sizeof(uint32_t) * 2 + 3); // three batches
    // The multiplier is odd, so distinct indexes give distinct 32-bit values and a misplaced batch
    // cannot compare equal.
    for (size_t i = 0; i < vn.size(); i++) vn[i] = static_cast<uint32_t>(i * 2654435761u);
    RoundTripBoth<std::vector<uint32_t>>(vn, [&](const std::vector<uint32_t>& out) { EXPECT_TRUE(out == vn); });
}

// --- CDataStream ----------------------------------------------------------

TEST(CDataStreamTest, ConstructorsFromByteRangesAgree)
{
    const char bytes[] = {1, 2, 3, 4};
    const std::vector<char> vc(bytes, bytes + 4);
    const std::vector<unsigned char> vuc(bytes, bytes + 4);
    const CSerializeData data(bytes, bytes + 4);
    const CDataStream streams[] = {
        CDataStream(bytes, bytes + 4, SER_DISK, 5),
        CDataStream(vc, SER_DISK, 5),
        CDataStream(vuc, SER_DISK, 5),
        CDataStream(data, SER_DISK, 5),
        CDataStream(vuc.begin(), vuc.end(), SER_DISK, 5),
        CDataStream(data.begin(), data.end(), SER_DISK, 5),
    };
    for (const CDataStream& ss : streams) {
        EXPECT_EQ(ss.str(), std::string(bytes, 4));
        EXPECT_EQ(ss.GetType(), SER_DISK);
        EXPECT_EQ(ss.GetVersion(), 5);
        EXPECT_EQ(ss.rdstate(), 0);
        // The default mask throws on both bits. Tests that want a failure to be recorded quietly
        // have to clear it first.
        EXPECT_EQ(ss.exceptions(), std::ios::badbit | std::ios::failbit);
    }
}

TEST(CDataStreamTest, ContainerViewCoversOnlyUnreadBytes)
{
    InspectStream ss(FromHex("00112233445566778899"), SER_NETWORK, PROTOCOL_VERSION);
    uint16_t n;
    ss >> n;
    // The first two bytes, 00 11, are taken as little-endian. Everything checked after this is
    // relative to read position 2.
    EXPECT_EQ(n, 0x1100);
    EXPECT_EQ(ss.size(), 8u);
    EXPECT_EQ(ss.end() - ss.begin(), 8);
    EXPECT_EQ(static_cast<unsigned char>(ss[0]), 0x22);
    EXPECT_EQ(ToHex(ss.str()), "2233445566778899");

    ss[0] = 0x7f; // writable view
    // The new size counts unread bytes only, so the buffer shrinks to 2 read + 3 unread = 5 bytes.
    // reserve(100) below likewise needs room for 102.
    ss.resize(3);
    EXPECT_EQ(ToHex(ss.str()), "7f3344");
    EXPECT_EQ(ss.BufferSize(), 5u);
    ss.reserve(100);
    EXPECT_GE(ss.BufferCapacity(), 102u);

    ss.clear();
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(ss.ReadPos(), 0u);
    EXPECT_EQ(ss.BufferSize(), 0u);
}

TEST(CDataStreamTest, ReadingTheLastByteEmptiesTheBuffer)
{
    InspectStream ss(FromHex("0102030405"), SER_NETWORK, PROTOCOL_VERSION);
    char buf[5];
    ss.read(buf, 2);
    EXPECT_EQ(ss.ReadPos(), 2u);
    // This read ends exactly at the buffer's end (2 + 3 = 5), which drops the used bytes and puts
    // the position back to 0.
    ss.read(buf, 3);
    EXPECT_EQ(ss.size(), 0u);
    EXPECT_EQ(ss.ReadPos(), 0u);
    EXPECT_EQ(ss.BufferSize(), 0u);

    EXPECT_THAT(FailureText([&] { ss.read(buf, 1); }), StartsWith("CDataStream::read() : end of data"));
    EXPECT_TRUE(ss.rdstate() & std::ios::failbit);

    // fail stays set; later writes and reads of present bytes still work
    ss << static_cast<uint8_t>(9);
    uint8_t b = 0;
    ss >> b;
    EXPECT_EQ(b, 9);
    EXPECT_TRUE(ss.rdstate() & std::ios::failbit);
}

TEST(CDataStreamTest, HugeReadRequestIsRefusedWithoutWrapping)
{
    // With a 32-bit sum, 4 + 0xFFFFFFFC wraps to 0 and would pass a bound check.
    const size_t requests[] = {0xFFFFFFFCu, 0xFFFFFFFFu, 0x100000000ull, SIZE_MAX};
    for (size_t n : requests) {
        SCOPED_TRACE(n);
        InspectStream ss(FromHex("00112233445566778899"), SER_NETWORK, PROTOCOL_VERSION);
        char buf[4];
        ss.read(buf, 4);
        char dummy = 0x55;
        EXPECT_THAT(FailureText([&] { ss.read(&dummy, n); }), StartsWith("CDataStream::read() : end of data"));
        // The one-byte target stays as it was, so the exception comes before any copying or zero
        // filling.
        EXPECT_EQ(dummy, 0x55);
        EXPECT_EQ(ss.size(), 6u); // nothing consumed
    }
}

TEST(CDataStreamTest, ShortReadWithFailUnmaskedZeroFillsAndEmpties)
{
    InspectStream ss(FromHex("aabbcc"), SER_NETWORK, PROTOCOL_VERSION);
    // With nothing masked the short read returns normally: the three bytes present are copied, the
    // other two are set to zero, and failure shows only in rdstate().
    ss.exceptions(0);
    unsigned char buf[5] = {0xff, 0xff, 0xff, 0xff, 0xff};
    ss.read(reinterpret_cast<char*>(buf), 5);
    EXPECT_EQ(ToHex(std::string(reinterpret_cast<char*>(buf), 5)), "aabbcc0000");
    EXPECT_TRUE(ss.rdstate() & std::ios::failbit);
    EXPECT_EQ(ss.BufferSize(), 0u);
    EXPECT_EQ(ss.ReadPos(), 0u);

    // Restoring the mask while fail is set throws at once.
    EXPECT_NE(FailureText([&] { ss.exceptions(std::ios::failbit); }), "");
}

TEST(CDataStreamTest, InsertReusesAlreadyReadSpaceAtTheReadPosition)
{
    struct Case {
        const char* name;
        size_t nRead;      // bytes read from the 10-byte stream first
        bool fAtReadPos;   // insert at begin() (read position) or at end()
        unsigned int nPosAfter;
        size_t nBufferAfter;
        const char* unreadAfter;
    };
    // Inserting 3 bytes at the read position reuses read space if at least 3 bytes were read: 5 -
    // 3 = 2 and 3 - 3 = 0, with the buffer still 10 bytes. With only 2 read, the buffer grows to
    // 13 and the position stays at 2. Inserting at end() always grows it.
    const Case cases[] = {
        {"room before read position", 5, true, 2, 10, "aaaaaa" "5566778899"},
        {"exactly enough room", 3, true, 0, 10, "aaaaaa" "33445566778899"},
        {"not enough room", 2, true, 2, 13, "aaaaaa" "2233445566778899"},
        {"not at read position", 5, false, 5, 13, "5566778899" "aaaaaa"},
    };
    const std::vector<char> ins(3, static_cast<char>(0xaa));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InspectStream ss(FromHex("00112233445566778899"), SER_NETWORK, PROTOCOL_VERSION);
        std::vector<char> buf(c.nRead);
        ss.read(buf.data(), buf.size());
        ss.insert(c.fAtReadPos ? ss.begin() : ss.end(), ins.begin(), ins.end());
        EXPECT_EQ(ss.ReadPos(), c.nPosAfter);
        EXPECT_EQ(ss.BufferSize(), c.nBufferAfter);
        EXPECT_EQ(ToHex(ss.str()), c.unreadAfter);
    }

    // Pointer ranges and single characters are accepted too.
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    const char abc[] = "abc";
    // The content goes from "abc" to "xabc" to "xabcyy"; the last call uses the form with a count
    // and a character.
    ss.insert(ss.begin(), abc, abc + 3);
    ss.insert(ss.begin(), 'x');
    ss.insert(ss.end(), 2, 'y');
    EXPECT_EQ(ss.str(), "xabcyy");
}

TEST(CDataStreamTest, WritingAStreamAppendsItsWholeBufferWithoutLength)
{
    CDataStream src(FromHex("01020304"), SER_NETWORK, PROTOCOL_VERSION);
    uint8_t b;
    src >> b; // already-read bytes still travel
    // Still 4 after one byte was read: the serialized size covers the whole buffer, whereas
    // src.size() would be 3.
    EXPECT_EQ(GetSerializeSize(src, SER_NETWORK, PROTOCOL_VERSION), 4u);

    CDataStream dst(FromHex("ff"), SER_DISK, CLIENT_VERSION);
    dst << src;
    EXPECT_EQ(ToHex(dst.str()), "ff01020304");

    FILE* f = TempFile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ToHex(FileBytes(f, src, SER_DISK, CLIENT_VERSION)), "01020304");
    // FileBytes released the handle, so closing it is left to the test.
    std::fclose(f);
}

// --- CAutoFile --------------------------------------------------------------

TEST(CAutoFileTest, NullHandleThrowsWhateverTheMask)
{
    CAutoFile af(nullptr, SER_DISK, CLIENT_VERSION);
    // Nothing is masked to throw, so these exceptions are raised directly and not through the
    // stream state. Using a null handle is reported whatever the caller chose.
    af.exceptions(0);
    EXPECT_TRUE(!af);
    char c = 0;
    struct Case {
        std::function<void()> op;
        const char* text;
    };
    const Case cases[] = {
        {[&] { af.read(&c, 1); }, "CAutoFile::read : file handle is NULL"},
        {[&] { af.write(&c, 1); }, "CAutoFile::write : file handle is NULL"},
        {[&] { af << 1; }, "CAutoFile::operator<< : file handle is NULL"},
        {[&] { af >> c; }, "CAutoFile::operator>> : file handle is NULL"},
    };
    for (const Case& k : cases) EXPECT_THAT(FailureText(k.op), StartsWith(k.text));
}

TEST(CAutoFileTest, ShortReadReportsEndOfFileOrReadFailure)
{
    FILE* f = TempFile();
    ASSERT_NE(f, nullptr);
    std::fwrite("\x01\x02", 1, 2, f);
    std::rewind(f);
    CAutoFile af(f, SER_DISK, CLIENT_VERSION);
    uint32_t n;
    // Two bytes are there and four are needed, so fread stops at the end of the file.
    EXPECT_THAT(FailureText([&] { af >> n; }), StartsWith("CAutoFile::read : end of file"));
    EXPECT_TRUE(af.rdstate() & std::ios::failbit);

    // A handle opened for writing only fails to read without reaching the end.
    char path[] = "/tmp/kovreld_autofile_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    CAutoFile wo(std::fopen(path, "w"), SER_DISK, CLIENT_VERSION);
    ASSERT_FALSE(!wo);
    EXPECT_THAT(FailureText([&] { wo >> n; }), StartsWith("CAutoFile::read : fread failed"));
    // Closes the file before its name is removed, instead of leaving that to the destructor.
    wo.fclose();
    std::remove(path);
}

TEST(CAutoFileTest, ShortWriteThrows)
{
    // Writes to this device fail with "no space left", which gives a short write without filling a
    // disk. Where it does not exist the test is skipped.
    FILE* full = std::fopen("/dev/full", "w");
    if (!full) GTEST_SKIP() << "/dev/full not available";
    std::setvbuf(full, nullptr, _IONBF, 0); // report the failure at the write itself
    CAutoFile af(full, SER_DISK, CLIENT_VERSION);
    EXPECT_THAT(FailureText([&] { af << static_cast<uint32_t>(1); }), StartsWith("CAutoFile::write : write failed"));
    EXPECT_TRUE(af.rdstate() & std::ios::failbit);
}

TEST(CAutoFileTest, NeverClosesTheStandardStreams)
{
    struct Case {
        FILE* stream;
        int fd;
    };
    const Case cases[] = {{stdin, STDIN_FILENO}, {stdout, STDOUT_FILENO}, {stderr, STDERR_FILENO}};
    for (const Case& c : cases) {
        // Compares with the state before the test instead of requiring an open descriptor, as the
        // runner may have been started with one of them closed.
        const bool fOpenBefore = fcntl(c.fd, F_GETFD) != -1;
        {
            CAutoFile af(c.stream, SER_DISK, CLIENT_VERSION);
            af.fclose();
            EXPECT_TRUE(!af); // forgotten, not closed
        }
        {
            CAutoFile af(c.stream, SER_DISK, CLIENT_VERSION);
        } // destructor
        EXPECT_EQ(fcntl(c.fd, F_GETFD) != -1, fOpenBefore) << "fd " << c.fd;
    }
    // Checks stdout at the FILE* level too, since an open descriptor alone does not show that the
    // stream still works.
    EXPECT_EQ(std::fflush(stdout), 0);
}

TEST(CAutoFileTest, ReleaseHandsOverWithoutClosing)
{
    FILE* f = TempFile();
    ASSERT_NE(f, nullptr);
    FILE* released = nullptr;
    {
        CAutoFile af(f, SER_DISK, CLIENT_VERSION);
        EXPECT_EQ(static_cast<FILE*>(af), f);
        released = af.release();
        // After release() the object holds no handle, so its destructor at the end of this scope
        // leaves f open.
        EXPECT_TRUE(!af);
    }
    EXPECT_EQ(released, f);
    EXPECT_EQ(std::fputc('x', released), 'x'); // still open
    // Ownership passed to the test with release(), so this is the one place where the file is
    // closed.
    EXPECT_EQ(std::fclose(released), 0);
}

} // namespace
