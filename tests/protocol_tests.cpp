// Protocol value types: the message header, inventory entries and peer
// addresses, their names, order, checks and serialized forms.

#include "protocol.h"

#include "chainparams.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <ios>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The stream's type and version decide which fields CAddress writes, so the caller picks both. The
// bytes are copied out so that a whole form can be compared with a literal vector.
std::vector<unsigned char> Serialized(const CAddress& addr, int nType, int nVersion)
{
    CDataStream ss(nType, nVersion);
    ss << addr;
    return std::vector<unsigned char>(ss.begin(), ss.end());
}

CService Service(uint32_t ipv4, unsigned short port)
{
    struct in_addr in4;
    in4.s_addr = htonl(ipv4);
    return CService(in4, port);
}

// Catches std::out_of_range only: an exception of another type escapes to GoogleTest and fails the
// test. The fallback text matches no expected message, so a missing throw shows up as a plain
// mismatch.
std::string ThrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

} // namespace

// Names are matched whole and with regard to case: "block" gives a type, while "blocks" and
// "Block" make the constructor throw, with the rejected name quoted in the text.
TEST(Inv, TypeNames)
{
    const uint256 hash(7);
    EXPECT_EQ(CInv("tx", hash).type, MSG_TX);
    EXPECT_EQ(CInv("block", hash).type, MSG_BLOCK);
    EXPECT_EQ(CInv("filtered block", hash).type, MSG_FILTERED_BLOCK);
    EXPECT_EQ(CInv("block", hash).hash, hash);

    // Row 0 of the name table is not a type name.
    for (const char* name : {"blocks", "ERROR", "", "Block"})
        EXPECT_EQ(ThrownText([&] { CInv inv(name, hash); }),
                  std::string("CInv::CInv(string, uint256) : unknown type '") + name + "'");
}

TEST(Inv, KnownTypesAndText)
{
    const uint256 one(1);
    // The text is the command, a space and the hash as 64 hex digits with the most significant
    // first, so the value 1 prints as 63 zeros and a 1.
    EXPECT_EQ(CInv(MSG_BLOCK, one).ToString(), "block " + std::string(63, '0') + "1");
    EXPECT_EQ(CInv(MSG_TX, one).GetCommand(), std::string("tx"));
    EXPECT_EQ(CInv(MSG_FILTERED_BLOCK, one).GetCommand(), std::string("filtered block"));

    // 0 and 4 lie directly outside the known range of 1 to 3. -1 would slip through a check that
    // tested the upper bound alone.
    for (int type : {0, 4, -1, 1000}) {
        const CInv inv(type, one);
        EXPECT_FALSE(inv.IsKnownType()) << type;
        const std::string expected = "CInv::GetCommand() : type=" + std::to_string(type) + " unknown type";
        EXPECT_EQ(ThrownText([&] { inv.GetCommand(); }), expected);
        // ToString fails with GetCommand's own text, so code that prints an item of unknown type
        // has to expect the exception too.
        EXPECT_EQ(ThrownText([&] { inv.ToString(); }), expected);
    }
    for (int type : {1, 2, 3})
        EXPECT_TRUE(CInv(type, one).IsKnownType());
    // A default item has type 0, which the loop above shows to be unknown, so GetCommand and
    // ToString throw on it until a type is set.
    EXPECT_EQ(CInv().type, 0);
    EXPECT_TRUE(CInv().hash.IsNull());
}

TEST(Inv, OrderByTypeThenHashValue)
{
    uint256 high;
    // The 0xff is the most significant byte, which makes this hash larger than the other MSG_TX
    // hashes. It still has to sort before a MSG_BLOCK item with hash 0, because the type is
    // compared first.
    high.SetHex("ff00000000000000000000000000000000000000000000000000000000000000");
    // Hash order is numeric: 256 is larger than 1 although its lowest byte
    // is smaller.
    const std::vector<CInv> ascending = {
        CInv(MSG_TX, uint256(1)),
        CInv(MSG_TX, uint256(256)),
        CInv(MSG_TX, high),
        CInv(MSG_BLOCK, uint256(0)),
        CInv(MSG_BLOCK, uint256(2)),
        CInv(MSG_FILTERED_BLOCK, uint256(0)),
    };
    // Compares each item with each one, itself included, so i < j also demands that no item is
    // less than itself and that no pair is less both ways. std::set relies on both.
    for (size_t i = 0; i < ascending.size(); i++)
        for (size_t j = 0; j < ascending.size(); j++)
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " vs " << j;

    // Filled from the largest to the smallest, so the set has to do the ordering itself. An
    // unchanged size shows that no two different items count as equal.
    std::set<CInv> known(ascending.rbegin(), ascending.rend());
    EXPECT_EQ(known.size(), ascending.size());
    EXPECT_FALSE(known.insert(CInv(MSG_TX, uint256(256))).second);
}

TEST(Inv, Serialization)
{
    uint256 hash;
    hash.SetHex("0102030405060708091011121314151617181920212223242526272829303132");
    const CInv inv(MSG_BLOCK, hash);
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << inv;
    // Four bytes of type and 32 of hash. This is an ASSERT because the checks below index up to
    // byte 35.
    ASSERT_EQ(ss.size(), 36u);
    const std::vector<unsigned char> bytes(ss.begin(), ss.end());
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4),
              (std::vector<unsigned char>{2, 0, 0, 0}));
    EXPECT_EQ(bytes[4], 0x32); // the hash's least significant byte comes first
    EXPECT_EQ(bytes[35], 0x01);

    CInv back;
    ss >> back;
    EXPECT_EQ(back.type, MSG_BLOCK);
    EXPECT_EQ(back.hash, hash);
}

TEST(Address, Defaults)
{
    const CAddress blank;
    EXPECT_EQ(blank.nServices, static_cast<uint64_t>(NODE_NETWORK));
    EXPECT_EQ(blank.nTime, 100000000u);
    EXPECT_EQ(blank.nLastTry, 0);
    EXPECT_FALSE(blank.IsValid());
    EXPECT_EQ(blank.GetPort(), 0);

    const CAddress seed(Service(0x01020304, 8333));
    EXPECT_EQ(seed.nServices, static_cast<uint64_t>(NODE_NETWORK));
    EXPECT_EQ(seed.ToString(), "1.2.3.4:8333");
    // An explicit 0 is kept as it is and not replaced by the NODE_NETWORK default.
    EXPECT_EQ(CAddress(Service(0x01020304, 8333), 0).nServices, 0u);

    // All three fields that Init resets are first moved away from their defaults, so a field that
    // Init skipped would be noticed.
    CAddress changed(Service(0x01020304, 8333), 5);
    changed.nTime = 42;
    changed.nLastTry = 43;
    changed.Init();
    EXPECT_EQ(changed.nServices, static_cast<uint64_t>(NODE_NETWORK));
    EXPECT_EQ(changed.nTime, 100000000u);
    EXPECT_EQ(changed.nLastTry, 0);
    EXPECT_EQ(changed.ToString(), "1.2.3.4:8333"); // the address stays
}

TEST(Address, SerializedForms)
{
    // Nearly all bytes of the port, services and time differ from their neighbours, so a wrong
    // byte order or swapped fields cannot produce the expected bytes by chance.
    CAddress addr(Service(0x01020304, 0x208D), 0x0102030405060708ULL);
    addr.nTime = 0x11223344;
    addr.nLastTry = 99; // never serialized

    // The 26 bytes common to all forms: 8 of services, 16 of address and 2 of port. The IPv4
    // address is written in its IPv6-mapped form, ten zeros and two 0xff before the four octets.
    const std::vector<unsigned char> tail = {
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,                      // nServices
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4,                 // address
        0x20, 0x8D};                                                          // port, big-endian
    const std::vector<unsigned char> time = {0x44, 0x33, 0x22, 0x11};

    struct Case {
        int nType;
        int nVersion;
        std::vector<unsigned char> prefix; // the bytes before `tail`
    };
    // On the network the time appears from CADDR_TIME_VERSION on, and the hashing bit removes it.
    // The disk rows start with the stream's version as a little-endian word, so 209 becomes d1 00
    // 00 00, followed by the time.
    const Case cases[] = {
        {SER_NETWORK, 209, {}},
        {SER_NETWORK, CADDR_TIME_VERSION - 1, {}},
        {SER_NETWORK, CADDR_TIME_VERSION, time},
        {SER_NETWORK, PROTOCOL_VERSION, time},
        {SER_GETHASH, PROTOCOL_VERSION, {}},
        {SER_NETWORK | SER_GETHASH, PROTOCOL_VERSION, {}},
        // Disk streams always carry the version word and the time, even at
        // an old version or together with the hashing bit.
        {SER_DISK, CLIENT_VERSION, {0x06, 0x2d, 0x10, 0x00, 0x44, 0x33, 0x22, 0x11}},
        {SER_DISK, 209, {0xd1, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11}},
        {SER_DISK | SER_GETHASH, 209, {0xd1, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11}},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> expected = c.prefix;
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(Serialized(addr, c.nType, c.nVersion), expected) << c.nType << "/" << c.nVersion;
        // The computed size has to agree with the bytes really written in each form: 26 without a
        // prefix, 30 with the time, 34 with version word and time.
        EXPECT_EQ(addr.GetSerializeSize(c.nType, c.nVersion), expected.size());

        // Reading the same form back restores what the form carries; a form
        // without the time field reads as the default time.
        CAddress back(Service(0x05060708, 1), 77);
        // Starts from values that differ from both the defaults and the stream, so a field left
        // untouched by the read is caught. nLastTry is in no form, yet must come back as 0.
        back.nTime = 5;
        back.nLastTry = 6;
        CDataStream ss(expected.begin(), expected.end(), c.nType, c.nVersion);
        ss >> back;
        EXPECT_TRUE(ss.empty());
        EXPECT_EQ(back.ToString(), "1.2.3.4:8333");
        EXPECT_EQ(back.nServices, 0x0102030405060708ULL);
        // Each non-empty prefix in the table contains the time, so an empty prefix is the same as
        // a form without it.
        EXPECT_EQ(back.nTime, c.prefix.empty() ? 100000000u : 0x11223344u);
        EXPECT_EQ(back.nLastTry, 0);
    }
}

TEST(Address, DiskVersionWordIsIgnoredOnRead)
{
    const CAddress addr(Service(0x01020304, 8333));
    std::vector<unsigned char> bytes = Serialized(addr, SER_DISK, CLIENT_VERSION);
    // Both altered bytes belong to the four-byte version word in front of the time. The address
    // and time must still be read from their usual places.
    bytes[0] = 0xEE;
    bytes[3] = 0x7F; // some other writer's version
    CDataStream ss(bytes.begin(), bytes.end(), SER_DISK, CLIENT_VERSION);
    CAddress back;
    ss >> back;
    EXPECT_EQ(back.ToString(), "1.2.3.4:8333");
    EXPECT_EQ(back.nTime, addr.nTime);
}

TEST(Address, TruncatedInputThrows)
{
    const std::vector<unsigned char> bytes = Serialized(CAddress(Service(0x01020304, 8333)), SER_NETWORK, PROTOCOL_VERSION);
    // The full form has 30 bytes. Length 0 has nothing to read, 3 ends inside the time, 12 ends
    // exactly after time and services, and 29 lacks the last byte of the port.
    for (size_t len : {size_t(0), size_t(3), size_t(12), bytes.size() - 1}) {
        CDataStream ss(bytes.begin(), bytes.begin() + len, SER_NETWORK, PROTOCOL_VERSION);
        CAddress back;
        EXPECT_THROW(ss >> back, std::ios_base::failure) << len;
    }
}

TEST(Address, VectorAsInAddrMessage)
{
    std::vector<CAddress> vAddr;
    for (uint32_t i = 0; i < 3; i++) {
        vAddr.push_back(CAddress(Service(0x01020300 + i, 8333)));
        vAddr.back().nTime = 1400000000 + i;
    }
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << vAddr;
    // One byte for the element count, then 30 bytes for each address with its time: 91 in all.
    EXPECT_EQ(ss.size(), 1u + 3 * 30);
    std::vector<CAddress> back;
    ss >> back;
    ASSERT_EQ(back.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        // The cast limits the comparison to address and port; the time is checked separately
        // below.
        EXPECT_EQ(static_cast<const CService&>(back[i]), static_cast<const CService&>(vAddr[i]));
        EXPECT_EQ(back[i].nTime, vAddr[i].nTime);
    }
}

namespace {

std::vector<unsigned char> Serialized(const CMessageHeader& hdr)
{
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << hdr;
    return std::vector<unsigned char>(ss.begin(), ss.end());
}

// Runs f with the log on standard output and returns what it wrote.
std::string LogOf(const std::function<void()>& f)
{
    // Both flags are global, so they are saved here and put back at the end, or later tests would
    // log to the wrong place. GoogleTest allows one capture of standard output at a time, so calls
    // of LogOf must not be nested.
    const bool fConsoleSaved = fPrintToConsole, fDebugLogSaved = fPrintToDebugLog;
    fPrintToConsole = true;
    fPrintToDebugLog = false;
    testing::internal::CaptureStdout();
    f();
    const std::string out = testing::internal::GetCapturedStdout();
    fPrintToConsole = fConsoleSaved;
    fPrintToDebugLog = fDebugLogSaved;
    return out;
}

} // namespace

TEST(MessageHeader, ConstructedForms)
{
    // The main network's message start, the command NUL-padded, the size and
    // a zero checksum, all little-endian.
    EXPECT_EQ(Serialized(CMessageHeader("verack", 0x01020304)),
              (std::vector<unsigned char>{0xe4, 0xe8, 0xe9, 0xe5,
                                          'v', 'e', 'r', 'a', 'c', 'k', 0, 0, 0, 0, 0, 0,
                                          0x04, 0x03, 0x02, 0x01,
                                          0, 0, 0, 0}));

    // The default size of 0xffffffff lies above MAX_SIZE, so a header that was never filled in
    // does not pass IsValid.
    const CMessageHeader blank;
    EXPECT_EQ(Serialized(blank),
              (std::vector<unsigned char>{0xe4, 0xe8, 0xe9, 0xe5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}));
    EXPECT_EQ(blank.GetCommand(), "");

    // A longer name is cut to twelve bytes, which then carry no NUL.
    const CMessageHeader cut("abcdefghijklmnop", 1);
    // With all twelve bytes in use there is no terminator, so GetCommand has to stop at the
    // field's length.
    EXPECT_EQ(cut.GetCommand(), "abcdefghijkl");
    EXPECT_EQ(CMessageHeader("filterclear", 0).GetCommand(), "filterclear");
    // The offsets follow from the layout: 4 bytes of message start and 12 of command put the size
    // at 16, the checksum at 20 and the end at 24.
    EXPECT_EQ(static_cast<int>(CMessageHeader::HEADER_SIZE), 24);
    EXPECT_EQ(static_cast<int>(CMessageHeader::MESSAGE_SIZE_OFFSET), 16);
    EXPECT_EQ(static_cast<int>(CMessageHeader::CHECKSUM_OFFSET), 20);
}

TEST(MessageHeader, ReadBack)
{
    CMessageHeader hdr("getblocks", 1234);
    hdr.nChecksum = 0xe2e0f65d;
    std::vector<unsigned char> bytes = Serialized(hdr);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 20, bytes.end()),
              (std::vector<unsigned char>{0x5d, 0xf6, 0xe0, 0xe2}));

    CDataStream ss(bytes.begin(), bytes.end(), SER_NETWORK, PROTOCOL_VERSION);
    CMessageHeader back;
    ss >> back;
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(back.GetCommand(), "getblocks");
    EXPECT_EQ(back.nMessageSize, 1234u);
    EXPECT_EQ(back.nChecksum, 0xe2e0f65du);
    // The arbitrary checksum does not matter here: IsValid judges the header alone, without a
    // payload to compare it with.
    EXPECT_TRUE(back.IsValid());

    // Dropping one byte cuts into the checksum, the last field, so even a nearly complete header
    // must throw.
    CDataStream shortStream(bytes.begin(), bytes.end() - 1, SER_NETWORK, PROTOCOL_VERSION);
    EXPECT_THROW(shortStream >> back, std::ios_base::failure);
}

TEST(MessageHeader, IsValid)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> command; // 12 bytes
        unsigned int nSize;
        bool fValid;
    };
    // Copies the text without its terminator over twelve zeros, then applies the patches, which
    // can place bytes behind a NUL. Nothing is bounds-checked, so a text may have at most 12
    // characters and a patch index must be below 12.
    auto cmd = [](const std::string& text, std::vector<std::pair<size_t, unsigned char>> patches = {}) {
        std::vector<unsigned char> v(12, 0);
        std::memcpy(v.data(), text.data(), text.size());
        for (const auto& p : patches)
            v[p.first] = p.second;
        return v;
    };
    // The rows sit on the edges of the rule: characters 32 (space) to 126 (tilde) pass while 31
    // and 127 fail, after the first NUL only NULs may follow, and MAX_SIZE itself is still
    // allowed.
    const Case cases[] = {
        {"padded command", cmd("verack"), 0, true},
        {"twelve characters, no NUL", cmd("abcdefghijkl"), 10, true},
        {"space and tilde", cmd(" ~"), 10, true},
        {"empty command", cmd(""), 10, true},
        {"largest size", cmd("block"), MAX_SIZE, true},
        {"NUL then text", cmd("ver", {{4, 'x'}}), 0, false},
        {"control byte in the padding", cmd("verack", {{11, 1}}), 0, false},
        {"byte 127", cmd("ver", {{1, 127}}), 0, false},
        {"byte 31", cmd("ver", {{0, 31}}), 0, false},
        {"byte 128", cmd("ver", {{2, 0x80}}), 0, false},
        {"size above the largest", cmd("block"), MAX_SIZE + 1, false},
    };
    for (const Case& c : cases) {
        CMessageHeader hdr;
        // Written directly into the field, because a command given as a C string could not carry
        // bytes behind a NUL.
        std::memcpy(hdr.pchCommand, c.command.data(), 12);
        // Needed in each row: the default size is above MAX_SIZE and would make even the good
        // commands fail.
        hdr.nMessageSize = c.nSize;
        EXPECT_EQ(hdr.IsValid(), c.fValid) << c.name;
    }

    // Another network's message start is refused.
    CMessageHeader other("verack", 0);
    const unsigned char testnet[4] = {0xfe, 0xc3, 0xb9, 0xde};
    std::memcpy(other.pchMessageStart, testnet, 4);
    EXPECT_FALSE(other.IsValid());
    // Now a single bit of the first byte differs and the other three bytes match, so a comparison
    // that skipped the first byte would be caught.
    other.pchMessageStart[0] = Params().MessageStart()[0] ^ 1;
    std::memcpy(other.pchMessageStart + 1, Params().MessageStart() + 1, 3);
    EXPECT_FALSE(other.IsValid());
}

TEST(MessageHeader, OnlyOversizeIsLogged)
{
    CMessageHeader big("block", MAX_SIZE + 1);
    // 33554433 is MAX_SIZE + 1, the size given to the header above.
    EXPECT_EQ(LogOf([&] { EXPECT_FALSE(big.IsValid()); }),
              "CMessageHeader::IsValid() : (block, 33554433 bytes) nMessageSize > MAX_SIZE\n");

    CMessageHeader badCommand("ver", 0);
    // "ver" leaves NULs at indexes 3 and 4, so the x at 5 is text after a NUL.
    badCommand.pchCommand[5] = 'x';
    CMessageHeader badStart("verack", 0);
    badStart.pchMessageStart[3] ^= 0xff;
    // Both headers have size 0, so their refusals come from the command and the message start
    // alone, and neither may write to the log.
    EXPECT_EQ(LogOf([&] {
                  EXPECT_FALSE(badCommand.IsValid());
                  EXPECT_FALSE(badStart.IsValid());
              }),
              "");
}
