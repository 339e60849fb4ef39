// The address manager and its peers file: keyed bucket and slot placement,
// adding, promotion to tried and eviction, attempts and activity, quality
// and selection weight, Select and GetAddr, the file's exact bytes, reading
// it back, every damaged-file class, the older format and failed writes.
// Every step on a manager is followed by the full invariant check of
// addrman_check.h.

#include "test_state.h"

#include "addrman.h"

#include "addrman_check.h"
#include "chainparams.h"
#include "hash.h"
#include "log_capture.h"
#include "test_datadir.h"
#include "test_values.h"
#include "timedata.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using testutil::CAddrManTest;
using testutil::MakeAddr;
using testutil::SpreadAddr;

namespace {

using testutil::Bytes;

using testutil::NOW;

// ---------------------------------------------------------------------------
// Byte building, independent of the code under test.

void Append(Bytes& out, const Bytes& v)
{
    out.insert(out.end(), v.begin(), v.end());
}
// The shift is 8 * i on a 64-bit value, so nBytes may be at most 8. Higher bytes are simply cut
// off: a count of -1 cast to uint32_t and written in 4 bytes gives ff ff ff ff, and INT_MIN gives
// 00 00 00 80. The damaged-file cases depend on this to store negative counts.
void AppendLE(Bytes& out, uint64_t v, int nBytes)
{
    for (int i = 0; i < nBytes; i++)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// A short byte vector as serialized: its length in one byte, then the bytes.
void AppendVar(Bytes& out, const Bytes& v)
{
    // One byte is enough for the length because the serialized form uses a single byte for sizes
    // below 253. The vectors passed here are 3, 5 or 18 bytes long; a longer one, from 253 up,
    // would need another prefix.
    out.push_back(static_cast<unsigned char>(v.size()));
    Append(out, v);
}
Bytes KeyBytes(const uint256& key)
{
    return Bytes(key.begin(), key.end());
}
// The first eight bytes of the double SHA-256, little-endian.
uint64_t H(const Bytes& b)
{
    const uint256 h = Hash(b.begin(), b.end());
    uint64_t v = 0;
    // Going from byte 7 down to byte 0 leaves byte 0 in the lowest position, whatever the byte
    // order of the host. Hash bytes 01 02 00 00 00 00 00 00 give 0x0201, which is 513.
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | h.begin()[i];
    return v;
}
// The 16 address bytes of a numeric IPv4 or IPv6 text.
Bytes IpBytes(const std::string& ip)
{
    Bytes v(16, 0);
    struct in_addr in4;
    if (inet_pton(AF_INET, ip.c_str(), &in4) == 1) {
        v[10] = v[11] = 0xff;
        std::memcpy(&v[12], &in4, 4);
    } else {
        // Text that is neither IPv4 nor IPv6 is reported as a test failure that names it, but the
        // function still returns 16 bytes, so the calling test runs on.
        EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), v.data()), 1) << ip;
    }
    return v;
}
// The 18 bytes serve two purposes: they are the address key that the placement hashes take, and
// the address and port fields of a stored record. The port goes high byte first, unlike the other
// numbers in the file: 8333 is 0x208d and becomes 20 8d.
Bytes ServiceKey(const std::string& ip, unsigned short port)
{
    Bytes v = IpBytes(ip);
    v.push_back(static_cast<unsigned char>(port >> 8));
    v.push_back(static_cast<unsigned char>(port & 0xff));
    return v;
}

// Content with its checksum appended, as a file holds it.
Bytes WithChecksum(Bytes content)
{
    // The content is taken by value, so the caller's copy stays without a checksum and can be
    // damaged again. The hash covers what was there before the 32 bytes are appended. Empty
    // content is allowed and gives a file that is nothing but a checksum.
    const uint256 h = Hash(content.begin(), content.end());
    content.insert(content.end(), h.begin(), h.end());
    return content;
}

// Records built here go through the program's own serializer, so they follow its layout rather
// than check it. The layout itself is pinned byte by byte in AKnownTableWritesKnownBytes.
Bytes Serialized(const CAddrInfo& info)
{
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << info;
    return Bytes(ss.begin(), ss.end());
}

// Read from the chain parameters at the time of the call, so the chain must be selected before any
// expected content is built.
Bytes MessageStart()
{
    return Bytes(Params().MessageStart(), Params().MessageStart() + 4);
}

// The manager part of a file in any shape a test needs: header fields as
// given, the records, then the bucket lists (bucket -> indexes).
Bytes Content(unsigned char nVersion, unsigned char nKeySize, const uint256& key, int nNew, int nTried,
              int nBucketWord, const std::vector<CAddrInfo>& vRecords,
              const std::map<int, std::vector<int>>& mapLists, int nListBuckets = ADDRMAN_NEW_BUCKET_COUNT)
{
    // Nothing is checked for consistency: the counts are written as given even when they disagree
    // with the number of records, which is how the damaged files are made. Records must be passed
    // with the new ones first and the tried ones after them, because the bucket lists refer to new
    // entries by their position. The result has no checksum; WithChecksum adds it.
    Bytes out = MessageStart();
    out.push_back(nVersion);
    out.push_back(nKeySize);
    Append(out, KeyBytes(key));
    AppendLE(out, static_cast<uint32_t>(nNew), 4);
    AppendLE(out, static_cast<uint32_t>(nTried), 4);
    AppendLE(out, static_cast<uint32_t>(nBucketWord), 4);
    for (const CAddrInfo& info : vRecords)
        Append(out, Serialized(info));
    // Every bucket below nListBuckets gets a count, zero when the map has no list for it. A list
    // for a bucket at or above that limit is left out of the content, so with 256 buckets a list
    // for bucket 1000 never reaches the file.
    for (int b = 0; b < nListBuckets; b++) {
        std::map<int, std::vector<int>>::const_iterator it = mapLists.find(b);
        const std::vector<int> v = it == mapLists.end() ? std::vector<int>() : it->second;
        AppendLE(out, v.size(), 4);
        for (int n : v)
            AppendLE(out, static_cast<uint32_t>(n), 4);
    }
    return out;
}

// The bucket count with bit 30 flipped, as the current format stores it: 1024 becomes 0x40000400,
// which is 00 04 00 40 in the file.
const int BUCKET_WORD = ADDRMAN_NEW_BUCKET_COUNT ^ (1 << 30);

CAddrInfo Record(const std::string& strAddr, const std::string& strSource, int64 nTime)
{
    CAddrInfo info(MakeAddr(strAddr, nTime), CNetAddr(strSource));
    return info;
}

// A file that cannot be opened yields an empty string, the same as an empty file. Binary mode
// keeps the bytes exact.
std::string Slurp(const fs::path& path)
{
    std::ifstream f(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Replaces the whole file, and an empty vector leaves a file of length zero. The stream is closed
// when the function returns, so a reader called next sees all the bytes.
void Spit(const fs::path& path, const Bytes& b)
{
    std::ofstream f(path.string(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), b.size());
}

// The prefix ends in a dot, so peers.dat itself does not match and only names such as
// peers.dat.01ab are listed. Searching backwards from position 0 can match nowhere but at the
// start of the name.
std::vector<std::string> TemporaryFiles(const fs::path& dir)
{
    std::vector<std::string> v;
    for (fs::directory_iterator it(dir); it != fs::directory_iterator(); ++it)
        if (it->path().filename().string().rfind("peers.dat.", 0) == 0)
            v.push_back(it->path().filename().string());
    return v;
}

// Two addresses of the 250.1.0.0/16 group whose tried slots coincide under
// key, the first of them found first.
std::pair<CAddress, CAddress> TriedCollision(const uint256& key)
{
    std::map<std::pair<int, int>, CAddress> mapSeen;
    for (int n = 1;; n++) {
        CAddrInfo info(MakeAddr(strprintf("250.1.%d.%d", n / 250, 1 + n % 250), NOW), CNetAddr("250.2.0.1"));
        // The source given above has no influence here, since a tried bucket depends on the key,
        // the address key and the address group. The bucket has to be known before the slot,
        // because its number is part of the slot hash.
        const int b = info.GetTriedBucket(key);
        const std::pair<int, int> slot(b, info.GetBucketPosition(key, false, b));
        std::map<std::pair<int, int>, CAddress>::iterator it = mapSeen.find(slot);
        if (it != mapSeen.end())
            return std::make_pair(it->second, static_cast<CAddress>(info));
        mapSeen.emplace(slot, info);
    }
}

// ---------------------------------------------------------------------------
// Fixture

class AddrManTest : public ::testing::Test
{
protected:
    std::unique_ptr<testutil::CDebugCategories> debug;
    std::unique_ptr<CAddrManTest> pman;

    void SetUp() override
    {
        // Every category on, written nowhere unless a test captures it; the
        // process state goes back with it.
        debug.reset(new testutil::CDebugCategories());
        // With the clock fixed at NOW, ages such as NOW - 100 are exact, and limits that are a
        // matter of one second can be tested without a race.
        SetMockTime(NOW);
        pman.reset(new CAddrManTest());
    }

    void TearDown() override
    {
        // Taken down in the reverse order of SetUp, so the manager is destroyed while the settings
        // it was created under are still in force.
        pman.reset();
        debug.reset();
    }

    CAddrManTest& man() { return *pman; }

    // The operations, each followed by the invariant check.
    static void Check(const CAddrManTest& m, const std::string& what)
    {
        // CheckInvariants answers with a text that is empty when everything holds, so a failure
        // prints the broken rule next to the operation that came before it. The test carries on
        // after such a failure.
        EXPECT_EQ(m.CheckInvariants(), "") << "after " << what;
    }
    static bool Add(CAddrManTest& m, const CAddress& addr, const CNetAddr& src, int64 nPenalty = 0)
    {
        const bool f = m.Add(addr, src, nPenalty);
        Check(m, "Add " + addr.ToStringIPPort());
        return f;
    }
    // One check covers the whole batch; states between two addresses of the batch are not looked
    // at.
    static bool Add(CAddrManTest& m, const std::vector<CAddress>& v, const CNetAddr& src, int64 nPenalty = 0)
    {
        const bool f = m.Add(v, src, nPenalty);
        Check(m, strprintf("Add of %d addresses", (int)v.size()));
        return f;
    }
    static void Good(CAddrManTest& m, const CService& addr, int64 nTime = NOW)
    {
        m.Good(addr, nTime);
        Check(m, "Good " + addr.ToStringIPPort());
    }
    static void Attempt(CAddrManTest& m, const CService& addr, int64 nTime = NOW)
    {
        m.Attempt(addr, nTime);
        Check(m, "Attempt " + addr.ToStringIPPort());
    }
    static void Connected(CAddrManTest& m, const CService& addr, int64 nTime = NOW)
    {
        m.Connected(addr, nTime);
        Check(m, "Connected " + addr.ToStringIPPort());
    }
    // Draws are random and the check follows each one. Tests that need thousands of draws call the
    // manager's own Select instead and check once at the end.
    static CAddress Select(CAddrManTest& m)
    {
        const CAddress addr = m.Select();
        Check(m, "Select");
        return addr;
    }
    static std::vector<CAddress> GetAddr(CAddrManTest& m)
    {
        const std::vector<CAddress> v = m.GetAddr();
        Check(m, "GetAddr");
        return v;
    }
    // Looks the entry up by network address, so the port of the argument plays no part. The result
    // is a copy and does not follow later changes. For an unknown address a failure is recorded
    // and a default CAddrInfo returned, so later expectations in the same test may fail as a
    // consequence.
    static CAddrInfo InfoOf(CAddrManTest& m, const CNetAddr& addr)
    {
        CAddrInfo info;
        EXPECT_TRUE(m.Info(addr, info)) << addr.ToString();
        return info;
    }

    // Returns what was logged while f ran. The callers compare the whole text, so an additional
    // line fails a test just as a missing one does.
    static std::string LogOf(const std::function<void()>& f)
    {
        testutil::CLogCapture capture;
        f();
        return capture.Finish();
    }
};

// ---------------------------------------------------------------------------
// Keyed placement

TEST_F(AddrManTest, BucketAndSlotHashesFollowTheKeyedFormulas)
{
    // Each placement recomputed from raw bytes: the key, the 18-byte
    // address key, the network groups (class byte, then the IPv4 /16 or the
    // IPv6 /32) and the bucket number.
    struct Case {
        std::string ip;
        unsigned short port;
        Bytes group;
        std::string source;
        Bytes sourceGroup;
    };
    const std::vector<Case> cases = {
        {"250.1.2.1", 8333, {1, 250, 1}, "250.2.3.4", {1, 250, 2}},
        {"1.2.3.4", 9999, {1, 1, 2}, "8.8.8.8", {1, 8, 8}},
        {"2001:4860:1::5", 15714, {2, 0x20, 0x01, 0x48, 0x60}, "250.1.1.1", {1, 250, 1}},
    };
    for (const uint256& key : {uint256(1), uint256("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0")}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.ip + " key " + key.GetHex());
            CAddrInfo info(CAddress(CService(c.ip, c.port, false)), CNetAddr(c.source));
            // The groups are asserted first because both bucket formulas hash them. A wrong group
            // stops the test here instead of showing up as an unexplained bucket number.
            ASSERT_EQ(info.GetGroup(), c.group);
            ASSERT_EQ(CNetAddr(c.source).GetGroup(), c.sourceGroup);
            const Bytes addrKey = ServiceKey(c.ip, c.port);

            // The tried bucket takes two hashes. The first, over the key and the full address key,
            // is reduced to a choice from 0 to 7; the second, over the key, the group and that
            // choice as 8 bytes, gives the bucket. Address and port thus only select among the 8
            // buckets that the group can reach.
            Bytes b1 = KeyBytes(key);
            AppendVar(b1, addrKey);
            Bytes b2 = KeyBytes(key);
            AppendVar(b2, c.group);
            AppendLE(b2, H(b1) % 8, 8);
            const int nTried = static_cast<int>(H(b2) % 256);
            EXPECT_EQ(info.GetTriedBucket(key), nTried);

            // The new bucket hashes the two groups down to a choice from 0 to 63, then hashes the
            // source group with that choice. Neither the full address nor the port goes in, so
            // addresses of one group reported by one source group share a bucket, and a source
            // group can reach at most 64 buckets.
            Bytes n1 = KeyBytes(key);
            AppendVar(n1, c.group);
            AppendVar(n1, c.sourceGroup);
            Bytes n2 = KeyBytes(key);
            AppendVar(n2, c.sourceGroup);
            AppendLE(n2, H(n1) % 64, 8);
            const int nNew = static_cast<int>(H(n2) % 1024);
            EXPECT_EQ(info.GetNewBucket(key), nNew);
            // Without a source argument the entry's own source is used, so both forms must agree
            // here.
            EXPECT_EQ(info.GetNewBucket(key, CNetAddr(c.source)), nNew);

            for (int nBucket : {0, nNew, 1023}) {
                for (bool fNew : {true, false}) {
                    // The letter keeps the two tables apart: the same address in the same bucket
                    // number hashes to unrelated slots for new (N) and tried (K). The bucket
                    // number is hashed too, so an address that sits in several new buckets may
                    // have a different slot in each.
                    Bytes p = KeyBytes(key);
                    p.push_back(fNew ? 'N' : 'K');
                    AppendLE(p, static_cast<uint32_t>(nBucket), 4);
                    AppendVar(p, addrKey);
                    EXPECT_EQ(info.GetBucketPosition(key, fNew, nBucket), static_cast<int>(H(p) % 64));
                }
            }
        }
    }
}

TEST_F(AddrManTest, OneGroupReachesFewBuckets)
{
    const uint256 key(7);
    // The key is a constant, so the buckets reached are the same on each run and the exact
    // comparisons below cannot turn out differently by chance.
    std::set<int> setTried, setNewOneSource, setNewOnePair;
    for (int n = 0; n < 2000; n++) {
        // One address group, all reported by one source group.
        CAddrInfo info(MakeAddr(strprintf("250.1.%d.%d", n / 250, 1 + n % 250)), CNetAddr("250.2.0.1"));
        setTried.insert(info.GetTriedBucket(key));
        setNewOnePair.insert(info.GetNewBucket(key));
        // Many address groups, one source group.
        CAddrInfo spread(SpreadAddr(n, NOW), CNetAddr("250.2.0.1"));
        setNewOneSource.insert(spread.GetNewBucket(key));
    }
    // Exactly the buckets that the second hash allows: 8 choices for the
    // group's tried buckets, 64 for the source group's new buckets (two
    // choices may land in one bucket).
    std::set<int> setTriedAllowed, setNewAllowed;
    for (uint64_t k = 0; k < 64; k++) {
        Bytes b = KeyBytes(key);
        AppendVar(b, Bytes{1, 250, 2});
        AppendLE(b, k, 8);
        setNewAllowed.insert(static_cast<int>(H(b) % 1024));
        if (k < 8) {
            Bytes t = KeyBytes(key);
            AppendVar(t, Bytes{1, 250, 1});
            AppendLE(t, k, 8);
            setTriedAllowed.insert(static_cast<int>(H(t) % 256));
        }
    }
    // Equality demands more than staying within the allowed set: the 2000 addresses must also
    // reach each allowed bucket. With 8 choices that is about 250 addresses for each choice.
    EXPECT_EQ(setTried, setTriedAllowed);
    EXPECT_EQ(setNewOneSource, setNewAllowed);
    EXPECT_LE(setNewAllowed.size(), (size_t)ADDRMAN_NEW_BUCKETS_PER_SOURCE_GROUP);
    // One address group with one source group always gives the same first hash, hence the same
    // choice and a single bucket, however many addresses there are.
    EXPECT_EQ(setNewOnePair.size(), 1u);
    // The key decides: another key, other buckets.
    CAddrInfo info(MakeAddr("250.1.2.1"), CNetAddr("250.2.0.1"));
    EXPECT_NE(info.GetNewBucket(key), info.GetNewBucket(uint256(8)));
}

// ---------------------------------------------------------------------------
// Adding

TEST_F(AddrManTest, UnroutableAddressesAreRefused)
{
    for (const char* psz : {"10.0.0.1", "127.0.0.1", "192.168.1.1", "172.16.0.1", "169.254.1.1", "0.0.0.0",
                            "fe80::1", "fc00::1", "::1"}) {
        // The source is one that other tests use successfully, so the refusal is due to the
        // address. The counts after the loop show that no refused address left an entry behind.
        EXPECT_FALSE(Add(man(), MakeAddr(psz), CNetAddr("250.2.3.4"))) << psz;
    }
    EXPECT_EQ(man().size(), 0);
    EXPECT_EQ(man().NewCount(), 0);
}

TEST_F(AddrManTest, AddCreatesOneEntryPerNetworkAddress)
{
    const CNetAddr src("250.2.3.4");
    CAddress addr = MakeAddr("250.1.2.1:8333", NOW - 5000);
    addr.nServices = 1;
    EXPECT_TRUE(Add(man(), addr, src));
    EXPECT_EQ(man().size(), 1);
    EXPECT_EQ(man().NewCount(), 1);
    EXPECT_EQ(man().TriedCount(), 0);
    CAddrInfo info = InfoOf(man(), addr);
    EXPECT_EQ(info.nRefCount, 1);
    EXPECT_EQ(info.source, src);
    const int nBucket = info.GetNewBucket(man().Key(), src);
    // Exactly one slot is expected: the bucket follows from the source group, and the position is
    // then hashed for that bucket in the new table.
    EXPECT_EQ(man().NewSlots(addr),
              (std::vector<std::pair<int, int>>{{nBucket, info.GetBucketPosition(man().Key(), true, nBucket)}}));

    // The same report again: nothing new.
    EXPECT_FALSE(Add(man(), addr, src));
    EXPECT_EQ(man().size(), 1);

    // Another port: the same entry; services merge, the port stays, and the
    // newer time (beyond the update interval) is taken.
    CAddress other = MakeAddr("250.1.2.1:9999", NOW - 10);
    other.nServices = 4;
    // The report is 4990 seconds newer than the stored NOW - 5000, above the one-hour interval for
    // recently seen addresses, so NOW - 10 is stored. Services 1 and 4 combine to 5. The first
    // source is kept, which matters because the entry's home bucket is computed from it.
    EXPECT_FALSE(Add(man(), other, CNetAddr("250.9.9.9")));
    info = InfoOf(man(), addr);
    EXPECT_EQ(man().size(), 1);
    EXPECT_EQ(info.GetPort(), 8333);
    EXPECT_EQ(info.nServices, 5u);
    EXPECT_EQ(info.nTime, (uint32_t)(NOW - 10));
    EXPECT_EQ(info.source, src);

    // A report without a time gains services but no slot.
    CAddress timeless = MakeAddr("250.1.2.1:8333", 0);
    timeless.nServices = 8;
    EXPECT_FALSE(Add(man(), timeless, CNetAddr("251.7.7.7")));
    info = InfoOf(man(), addr);
    EXPECT_EQ(info.nServices, 13u);
    // The count is still 1 after both later reports, so neither the one with a newer time nor the
    // one without a time added a slot. The services are now 1 + 4 + 8 = 13.
    EXPECT_EQ(info.nRefCount, 1);
    EXPECT_EQ(info.nTime, (uint32_t)(NOW - 10));
}

TEST_F(AddrManTest, ReportsRefreshTheLastSeenTimeByTheirInterval)
{
    // stored, reported, penalty -> stored afterwards. An address reported as
    // seen in the last day is refreshed when an hour newer, else when a day
    // newer; the penalty counts against the report.
    struct Case {
        int64 nStored, nReported, nPenalty, nExpected;
    };
    // The penalty is subtracted before the comparison. In the third row NOW - 1000 counts as NOW -
    // 4600, only 2600 seconds newer than the stored time, so nothing changes. In the fourth NOW -
    // 100 counts as NOW - 3700, 5300 seconds newer than NOW - 9000, so NOW - 3700 is stored. The
    // offline rows differ by 50000 and 200000 seconds against a limit of 86400.
    const std::vector<Case> cases = {
        {NOW - 7200, NOW - 3000, 0, NOW - 3000},          // online, > 1 h newer
        {NOW - 7200, NOW - 4000, 0, NOW - 7200},          // online, < 1 h newer
        {NOW - 7200, NOW - 1000, 3600, NOW - 7200},       // online, penalty eats it
        {NOW - 9000, NOW - 100, 3600, NOW - 3700},        // online, newer despite penalty
        {NOW - 150000, NOW - 100000, 0, NOW - 150000},    // offline, < 1 day newer
        {NOW - 300000, NOW - 100000, 0, NOW - 100000},    // offline, > 1 day newer
        {NOW - 7200, 0, 0, NOW - 7200},                   // no time reported
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const CAddress addr = MakeAddr(strprintf("%d.77.3.1", ++n), c.nStored);
        ASSERT_TRUE(Add(man(), addr, CNetAddr("250.2.3.4")));
        Add(man(), MakeAddr(addr.ToStringIP(), c.nReported), CNetAddr("250.2.3.4"), c.nPenalty);
        EXPECT_EQ(InfoOf(man(), addr).nTime, (uint32_t)c.nExpected);
    }
    // A new entry takes the reported time less the penalty, never below 0.
    EXPECT_TRUE(Add(man(), MakeAddr("250.1.4.1", NOW - 100), CNetAddr("250.2.3.4"), 7200));
    EXPECT_EQ(InfoOf(man(), CNetAddr("250.1.4.1")).nTime, (uint32_t)(NOW - 7300));
    EXPECT_TRUE(Add(man(), MakeAddr("251.1.4.2", 100), CNetAddr("250.2.3.4"), 7200));
    // 100 - 7200 is negative and must stop at 0. Wrapped into the unsigned 32-bit field it would
    // become a time far in the future.
    EXPECT_EQ(InfoOf(man(), CNetAddr("251.1.4.2")).nTime, 0u);
}

TEST_F(AddrManTest, AnAddressGainsAtMostEightNewSlots)
{
    const CAddress addr = MakeAddr("250.1.2.1", NOW - 3000);
    ASSERT_TRUE(Add(man(), addr, CNetAddr("250.2.3.4")));
    // Reports from many source groups, each a little newer than the stored
    // time (so the stored time stays and each may win a further slot).
    int nMax = 1;
    // Gaining a slot is a matter of chance, so the loop reports until the maximum is reached, from
    // a different source group each time. The time moves at most 1999 seconds ahead of the stored
    // one, under the one-hour interval, so the stored time stays behind and each report still
    // counts as newer.
    for (int n = 1; n < 2000 && nMax < ADDRMAN_NEW_BUCKETS_PER_ADDRESS; n++) {
        EXPECT_FALSE(Add(man(), MakeAddr("250.1.2.1", NOW - 3000 + n), CNetAddr(strprintf("%d.%d.1.1", 1 + n % 200, n / 200))));
        const CAddrInfo info = InfoOf(man(), addr);
        ASSERT_LE(info.nRefCount, ADDRMAN_NEW_BUCKETS_PER_ADDRESS);
        ASSERT_EQ((int)man().NewSlots(addr).size(), info.nRefCount);
        nMax = std::max(nMax, info.nRefCount);
    }
    EXPECT_EQ(nMax, ADDRMAN_NEW_BUCKETS_PER_ADDRESS);
    // Full: no report gains another.
    for (int n = 2000; n < 2100; n++)
        Add(man(), MakeAddr("250.1.2.1", NOW - 3000 + n), CNetAddr(strprintf("%d.%d.1.1", 1 + n % 200, n / 200)));
    // The 100 further reports came from source groups not used before and were still newer than
    // the stored time, so the limit of eight is what holds them back.
    EXPECT_EQ(InfoOf(man(), addr).nRefCount, ADDRMAN_NEW_BUCKETS_PER_ADDRESS);
    EXPECT_EQ(man().size(), 1);
}

TEST_F(AddrManTest, ANewSlotIsTakenOnlyFromATerribleOrRicherHolder)
{
    // Find two addresses of one group from one source whose new slots
    // coincide (one group and one source group: one bucket).
    const CNetAddr src("250.2.0.1");
    const uint256 key = man().Key();
    // With one address group and one source group the bucket is fixed, so the slot number alone
    // identifies the place. A bucket has 64 slots, so a repeat turns up by the 65th address at the
    // latest.
    std::map<int, std::string> mapPos;
    std::string strFirst, strSecond;
    for (int n = 1; strSecond.empty(); n++) {
        const std::string s = strprintf("250.1.%d.%d", n / 250, 1 + n % 250);
        CAddrInfo info(MakeAddr(s), src);
        const int nPos = info.GetBucketPosition(key, true, info.GetNewBucket(key));
        if (mapPos.count(nPos)) {
            strFirst = mapPos[nPos];
            strSecond = s;
        }
        mapPos[nPos] = s;
    }

    // A holder in good standing keeps its slot; the newcomer is dropped.
    ASSERT_TRUE(Add(man(), MakeAddr(strFirst, NOW - 100), src));
    // Add returns true although the newcomer is dropped at once: the result tells that the address
    // was not known before, not that it was kept. The size and the failed lookup below show what
    // really happened.
    EXPECT_TRUE(Add(man(), MakeAddr(strSecond, NOW - 100), src));
    EXPECT_EQ(man().size(), 1);
    CAddrInfo info;
    EXPECT_FALSE(man().Info(CNetAddr(strSecond), info));

    // A terrible holder (not seen for 31 days) gives way, and is gone.
    CAddrManTest other;
    // The two addresses collide only under the key they were searched with, so this step depends
    // on a default-constructed manager having the same key as the fixture's.
    ASSERT_TRUE(Add(other, MakeAddr(strFirst, NOW - 31 * 86400), src));
    EXPECT_TRUE(Add(other, MakeAddr(strSecond, NOW - 100), src));
    EXPECT_EQ(other.size(), 1);
    EXPECT_FALSE(other.Info(CNetAddr(strFirst), info));
    EXPECT_TRUE(other.Info(CNetAddr(strSecond), info));
}

// ---------------------------------------------------------------------------
// Good, Attempt, Connected

TEST_F(AddrManTest, GoodMovesTheEntryToItsTriedSlot)
{
    const CAddress addr = MakeAddr("250.1.2.1:8333", NOW - 100);
    ASSERT_TRUE(Add(man(), addr, CNetAddr("250.2.3.4")));
    Attempt(man(), addr, NOW - 50);

    // Another port, or an unknown address: nothing happens.
    Good(man(), CService("250.1.2.1:8334", 0, false));
    Good(man(), CService("250.1.9.9:8333", 0, false));
    EXPECT_EQ(man().TriedCount(), 0);
    // A matching Good sets the attempt count to 0, as the expectations below show. The count of 1
    // is therefore proof that neither the wrong port nor the unknown address touched the entry.
    EXPECT_EQ(InfoOf(man(), addr).nAttempts, 1);

    Good(man(), addr, NOW);
    EXPECT_EQ(man().TriedCount(), 1);
    EXPECT_EQ(man().NewCount(), 0);
    const CAddrInfo info = InfoOf(man(), addr);
    EXPECT_TRUE(info.fInTried);
    // nRefCount counts slots in the new table only. A tried entry holds its single tried slot and
    // has a count of 0.
    EXPECT_EQ(info.nRefCount, 0);
    EXPECT_EQ(info.nAttempts, 0);
    EXPECT_EQ(info.nLastSuccess, NOW);
    EXPECT_EQ(info.nLastTry, NOW);
    EXPECT_EQ(info.nTime, (uint32_t)NOW);
    const int nBucket = info.GetTriedBucket(man().Key());
    EXPECT_EQ(man().TriedSlot(addr), std::make_pair(nBucket, info.GetBucketPosition(man().Key(), false, nBucket)));
    EXPECT_TRUE(man().NewSlots(addr).empty());

    // Good again: times refreshed, still tried.
    Good(man(), addr, NOW + 60);
    EXPECT_EQ(InfoOf(man(), addr).nLastSuccess, NOW + 60);
    EXPECT_EQ(man().TriedCount(), 1);
    // Reports of a tried address gain no new slot.
    EXPECT_FALSE(Add(man(), MakeAddr("250.1.2.1:8333", NOW + 5000), CNetAddr("251.1.1.1")));
    EXPECT_EQ(man().NewCount(), 0);
}

TEST_F(AddrManTest, AGoodEntryEvictsTheHolderOfItsTriedSlot)
{
    const std::pair<CAddress, CAddress> pair = TriedCollision(man().Key());
    const CAddress first(pair.first), second(pair.second);
    const CNetAddr srcFirst("250.2.0.1"), srcSecond("250.3.0.1");

    // The address is rebuilt with its port because the port is part of the slot hash; with another
    // port the collision found above would be lost.
    ASSERT_TRUE(Add(man(), MakeAddr(first.ToStringIPPort(), NOW - 100), srcFirst));
    Good(man(), first);
    // Someone else takes the new slot that the first would return to.
    const CAddrInfo infoFirst = InfoOf(man(), first);
    // The home slot is the new slot computed from the entry's own source. That is where an entry
    // pushed out of the tried table goes back to, so its position is worked out before the
    // eviction.
    const int nHome = infoFirst.GetNewBucket(man().Key());
    const int nHomePos = infoFirst.GetBucketPosition(man().Key(), true, nHome);
    std::string strSquatter;
    // Addresses reported by this source group can fall into at most 64 buckets of 64 slots, so
    // roughly one in 4096 hits the wanted slot and the search needs many candidates. The third
    // number moves up after 200 * 256 = 51200 of them, which keeps them distinct. Unroutable ones
    // are skipped because Add would refuse them.
    for (int n = 1; strSquatter.empty(); n++) {
        const std::string s = strprintf("%d.%d.%d.1", 1 + n % 200, (n / 200) % 256, n / 51200);
        CAddrInfo info(MakeAddr(s), srcFirst);
        if (!info.IsRoutable())
            continue;
        const int b = info.GetNewBucket(man().Key());
        if (b == nHome && info.GetBucketPosition(man().Key(), true, b) == nHomePos)
            strSquatter = s;
    }
    ASSERT_TRUE(Add(man(), MakeAddr(strSquatter, NOW - 100), srcFirst));
    ASSERT_TRUE(Add(man(), MakeAddr(second.ToStringIPPort(), NOW - 100), srcSecond));
    // The first is in the tried table, the squatter in the first's empty home slot, and the second
    // in a new slot of its own.
    EXPECT_EQ(man().size(), 3);

    Good(man(), second);
    // The second holds the tried slot; the first is new again, in its own
    // source's slot, with one slot; the squatter of that slot had no other
    // and is gone.
    EXPECT_TRUE(InfoOf(man(), second).fInTried);
    const CAddrInfo info = InfoOf(man(), first);
    EXPECT_FALSE(info.fInTried);
    EXPECT_EQ(info.nRefCount, 1);
    // The returning entry takes its home slot although the squatter was seen just 100 seconds ago.
    // An address that arrives through Add would have been dropped in favour of such a holder.
    EXPECT_EQ(man().NewSlots(first), (std::vector<std::pair<int, int>>{{nHome, nHomePos}}));
    EXPECT_EQ(man().TriedCount(), 1);
    EXPECT_EQ(man().NewCount(), 1);
    EXPECT_EQ(man().size(), 2);
    CAddrInfo gone;
    EXPECT_FALSE(man().Info(CNetAddr(strSquatter), gone));
}

TEST_F(AddrManTest, AttemptAndConnectedTouchOnlyTheExactEntry)
{
    const CAddress addr = MakeAddr("250.1.2.1:8333", NOW - 5000);
    ASSERT_TRUE(Add(man(), addr, CNetAddr("250.2.3.4")));

    Attempt(man(), CService("250.1.2.1:8334", 0, false), NOW);
    // A different port is a different service here, although entries are looked up by network
    // address. Without the exact match, failures on one port would count against the other.
    EXPECT_EQ(InfoOf(man(), addr).nAttempts, 0);
    Attempt(man(), addr, NOW - 10);
    Attempt(man(), addr, NOW);
    CAddrInfo info = InfoOf(man(), addr);
    EXPECT_EQ(info.nAttempts, 2);
    EXPECT_EQ(info.nLastTry, NOW);

    // Connected refreshes nTime only when it is more than 20 minutes old.
    Connected(man(), CService("250.1.2.1:8334", 0, false), NOW);
    EXPECT_EQ(InfoOf(man(), addr).nTime, (uint32_t)(NOW - 5000));
    // The limit is 20 * 60 = 1200 seconds and is exclusive: at exactly 1200 the stored time stays,
    // one second later it is replaced.
    Connected(man(), addr, NOW - 5000 + 1200);
    EXPECT_EQ(InfoOf(man(), addr).nTime, (uint32_t)(NOW - 5000));
    Connected(man(), addr, NOW - 5000 + 1201);
    EXPECT_EQ(InfoOf(man(), addr).nTime, (uint32_t)(NOW - 5000 + 1201));
}

// ---------------------------------------------------------------------------
// Quality and weight

TEST_F(AddrManTest, TerribleRulesApplyInOrder)
{
    struct Case {
        const char* what;
        int64 nTime, nLastTry, nLastSuccess;
        int nAttempts;
        bool fTerrible;
    };
    const int64 DAY = 86400;
    // A try in the last 60 seconds, 60 included, comes before the other rules and protects even an
    // entry not seen for 31 days. The limits themselves are still acceptable: 600 seconds ahead
    // and exactly 30 days old both pass. A last success of 0 means never, and then 3 attempts are
    // enough; after a success it takes 10 failures and more than a week without another.
    const std::vector<Case> cases = {
        {"fresh", NOW - 100, 0, 0, 0, false},
        {"never seen", 0, 0, 0, 0, true},
        {"seen 11 minutes ahead", NOW + 660, 0, 0, 0, true},
        {"seen 10 minutes ahead", NOW + 600, 0, 0, 0, false},
        {"not seen for 31 days", NOW - 31 * DAY, 0, 0, 0, true},
        {"not seen for exactly 30 days", NOW - 30 * DAY, 0, 0, 0, false},
        {"3 attempts, never a success", NOW - 100, NOW - 3600, 0, 3, true},
        {"2 attempts, never a success", NOW - 100, NOW - 3600, 0, 2, false},
        {"3 attempts, tried within the minute", NOW - 100, NOW - 60, 0, 3, false},
        {"31 days old, tried within the minute", NOW - 31 * DAY, NOW - 30, 0, 0, false},
        {"10 failures, success 8 days ago", NOW - 100, NOW - 3600, NOW - 8 * DAY, 10, true},
        {"10 failures, success 6 days ago", NOW - 100, NOW - 3600, NOW - 6 * DAY, 10, false},
        {"9 failures, success 8 days ago", NOW - 100, NOW - 3600, NOW - 8 * DAY, 9, false},
    };
    for (const Case& c : cases) {
        CAddrInfo info(MakeAddr("250.1.2.1", c.nTime), CNetAddr("250.2.3.4"));
        info.nLastTry = c.nLastTry;
        info.nLastSuccess = c.nLastSuccess;
        info.nAttempts = c.nAttempts;
        EXPECT_EQ(info.IsTerrible(NOW), c.fTerrible) << c.what;
    }
    // The default clock is the adjusted one.
    CAddrInfo info(MakeAddr("250.1.2.1", NOW - 31 * DAY), CNetAddr("250.2.3.4"));
    EXPECT_TRUE(info.IsTerrible());
}

TEST_F(AddrManTest, ChanceFallsWithAttemptsAndARecentTry)
{
    CAddrInfo info(MakeAddr("250.1.2.1", NOW), CNetAddr("250.2.3.4"));
    EXPECT_DOUBLE_EQ(info.GetChance(NOW), 1.0);
    info.nAttempts = 2;
    info.nLastTry = NOW - 300;
    // Each attempt multiplies the chance by 0.66, and a try less than ten minutes ago multiplies
    // it by 0.01, so two attempts five minutes ago give 0.4356 * 0.01 = 0.004356. At exactly 600
    // seconds the second factor is gone.
    EXPECT_DOUBLE_EQ(info.GetChance(NOW), 0.66 * 0.66 * 0.01);
    info.nLastTry = NOW - 600;
    EXPECT_DOUBLE_EQ(info.GetChance(NOW), 0.66 * 0.66);
    info.nAttempts = 20; // counted as 8
    EXPECT_DOUBLE_EQ(info.GetChance(NOW), std::pow(0.66, 8));
}

// ---------------------------------------------------------------------------
// Select and GetAddr

TEST_F(AddrManTest, SelectDrawsFromBothTablesAndFavoursLikelyEntries)
{
    // An empty manager answers with an invalid address and port 0, so callers have to test the
    // result before they use it.
    EXPECT_FALSE(Select(man()).IsValid());
    EXPECT_EQ(Select(man()).GetPort(), 0);

    // Only new entries.
    for (int n = 0; n < 20; n++)
        ASSERT_TRUE(Add(man(), MakeAddr(strprintf("%d.1.2.3", 20 + n), NOW - 100), CNetAddr("250.2.3.4")));
    // With the tried table empty each draw must fall back on the new one. InfoOf also fails for an
    // address the manager does not hold, so an invalid result would be noticed.
    for (int n = 0; n < 50; n++)
        EXPECT_FALSE(InfoOf(man(), Select(man())).fInTried);

    // Only tried entries (distinct groups, so no eviction).
    CAddrManTest tried;
    std::set<CService> setTried;
    for (int n = 0; n < 20; n++) {
        const CAddress addr = MakeAddr(strprintf("%d.1.2.3", 20 + n), NOW - 100);
        ASSERT_TRUE(Add(tried, addr, CNetAddr("250.2.3.4")));
        Good(tried, addr);
        setTried.insert(addr);
    }
    // Each of the 20 entries has to have moved. An entry evicted back to the new table would make
    // the draws below return something that is not tried.
    ASSERT_EQ(tried.NewCount(), 0);
    for (int n = 0; n < 50; n++)
        EXPECT_TRUE(setTried.count(Select(tried)));

    // Both: about half from each table.
    int nFromTried = 0;
    for (int n = 0; n < 20; n++)
        ASSERT_TRUE(Add(tried, MakeAddr(strprintf("%d.9.2.3", 60 + n), NOW - 100), CNetAddr("250.2.3.4")));
    const int nDraws = 2000;
    for (int n = 0; n < nDraws; n++)
        nFromTried += setTried.count(tried.Select()) ? 1 : 0;
    Check(tried, "Select draws");
    // An even split of 2000 draws is 1000 with a standard deviation of about 22, so the limits of
    // 800 and 1200 are far outside random variation while a clear preference for one table would
    // still fail.
    EXPECT_GT(nFromTried, nDraws * 40 / 100);
    EXPECT_LT(nFromTried, nDraws * 60 / 100);

    // Entries tried a minute ago weigh a hundredth of fresh ones.
    int nFresh = 0;
    // Attempt needs the exact port; both calls build the address without one, so they get the same
    // default. After one attempt a minute ago the weight is 0.66 * 0.01 = 0.0066 against 1.0 for
    // an untried entry.
    for (int n = 0; n < 20; n++)
        Attempt(man(), MakeAddr(strprintf("%d.1.2.3", 20 + n)), NOW - 60);
    for (int n = 0; n < 20; n++)
        ASSERT_TRUE(Add(man(), MakeAddr(strprintf("%d.7.2.3", 60 + n), NOW - 100), CNetAddr("250.2.3.4")));
    // A last try of 0 marks the 20 entries added after the attempts. With weights of 1.0 and
    // 0.0066 for equal numbers they should get about 99 of 100 draws, so the limit of 90 percent
    // leaves ample room.
    for (int n = 0; n < nDraws; n++)
        nFresh += InfoOf(man(), man().Select()).nLastTry == 0 ? 1 : 0;
    EXPECT_GT(nFresh, nDraws * 90 / 100);
}

TEST_F(AddrManTest, GetAddrReturnsAShareOfTheGoodEntriesUpToACap)
{
    EXPECT_TRUE(GetAddr(man()).empty());

    // 100 entries: 23 of them.
    for (int n = 0; n < 100; n++)
        ASSERT_TRUE(Add(man(), SpreadAddr(n, NOW - 100), CNetAddr(strprintf("251.%d.0.1", n % 50))));
    // Asserted because a slot collision among the additions would drop an entry, and the share of
    // 23 percent would then be taken from fewer than 100.
    ASSERT_EQ(man().size(), 100);
    std::vector<CAddress> v = GetAddr(man());
    EXPECT_EQ(v.size(), 23u);
    EXPECT_EQ(std::set<CService>(v.begin(), v.end()).size(), 23u);

    // Terrible entries are never handed out.
    CAddrManTest mixed;
    std::set<CService> setBad;
    for (int n = 0; n < 100; n++) {
        const CAddress addr = SpreadAddr(n, n % 2 ? NOW - 100 : NOW - 40 * 86400);
        ASSERT_TRUE(Add(mixed, addr, CNetAddr(strprintf("251.%d.0.1", n % 50))));
        if (n % 2 == 0)
            setBad.insert(addr);
    }
    for (int i = 0; i < 20; i++) {
        v = GetAddr(mixed);
        // The share is taken from all 100 entries and then filled from the 50 good ones; 23
        // percent of the good ones alone would be 11. The selection is random, so it is repeated
        // to give a terrible entry many chances to slip through.
        EXPECT_EQ(v.size(), 23u);
        for (const CAddress& addr : v)
            EXPECT_FALSE(setBad.count(addr)) << addr.ToStringIPPort();
    }

    // A large table: capped at 2500.
    CAddrManTest big;
    // 64 sources report 320 addresses each, 20480 in all. The manager is called directly and
    // checked once afterwards, which keeps the full check from running for each batch.
    for (int s = 0; s < 64; s++) {
        std::vector<CAddress> vAdd;
        for (int n = s * 320; n < (s + 1) * 320; n++)
            vAdd.push_back(SpreadAddr(n, NOW - 100));
        big.Add(vAdd, CNetAddr(strprintf("252.%d.0.1", s)));
    }
    Check(big, "adding 20480 addresses");
    // Collisions may drop some of the addresses, so the size is checked. 2500 * 100 / 23 is 10869,
    // and above that 23 percent exceeds 2500, which means the cap and not the share decides the
    // next result.
    ASSERT_GT(big.size(), 2500 * 100 / 23);
    EXPECT_EQ(GetAddr(big).size(), 2500u);
}

// ---------------------------------------------------------------------------
// Log lines and id renumbering

TEST_F(AddrManTest, AddAndGoodAreLogged)
{
    const std::string strLog = LogOf([&] {
        Add(man(), MakeAddr("250.1.2.1:8333", NOW - 100), CNetAddr("250.2.3.4"));
        // The third address is already known from the line before, so the log speaks of 2 added
        // addresses while the table holds 3 new ones.
        Add(man(), std::vector<CAddress>{MakeAddr("251.1.2.1", NOW - 100), MakeAddr("252.1.2.1", NOW - 100),
                                         MakeAddr("250.1.2.1", NOW - 100)},
            CNetAddr("250.2.3.4"));
        // Nothing is added here because the address is unroutable, and a batch that adds nothing
        // writes no line.
        Add(man(), std::vector<CAddress>{MakeAddr("10.1.2.1", NOW - 100)}, CNetAddr("250.2.3.4"));
        Good(man(), MakeAddr("250.1.2.1:8333"));
    });
    EXPECT_EQ(strLog, "Added 250.1.2.1:8333 from 250.2.3.4: 0 tried, 1 new\n"
                      "Added 2 addresses from 250.2.3.4: 0 tried, 3 new\n"
                      "Moving 250.1.2.1:8333 to tried\n");
}

TEST_F(AddrManTest, IdsAreRenumberedBeforeTheCounterOverflows)
{
    for (int n = 0; n < 10; n++)
        ASSERT_TRUE(Add(man(), SpreadAddr(n, NOW - 100), CNetAddr("250.2.3.4")));
    Good(man(), SpreadAddr(3, 0));
    const std::string strBefore = man().Describe();
    // Five additions follow, but only a few ids are left below INT_MAX. Without renumbering the
    // counter would overflow on the way, which is undefined for a signed int.
    man().SetIdCount(INT_MAX - 2);
    for (int n = 10; n < 15; n++)
        ASSERT_TRUE(Add(man(), SpreadAddr(n, NOW - 100), CNetAddr("250.2.3.4")));
    EXPECT_EQ(man().size(), 15);
    EXPECT_LE(man().IdCount(), 15);
    // Nothing moved: the old entries keep their slots.
    CAddrManTest again;
    for (int n = 0; n < 10; n++)
        Add(again, SpreadAddr(n, NOW - 100), CNetAddr("250.2.3.4"));
    Good(again, SpreadAddr(3, 0));
    EXPECT_EQ(again.Describe(), strBefore);
    for (int n = 10; n < 15; n++)
        Add(again, SpreadAddr(n, NOW - 100), CNetAddr("250.2.3.4"));
    // The second manager went through the same operations with ordinary ids. Equal descriptions
    // show that renumbering changed neither the entries nor their slots. As in other tests, both
    // managers must have started from the same default key.
    EXPECT_EQ(again.Describe(), man().Describe());
}

// ---------------------------------------------------------------------------
// The peers file

class AddrDBTest : public AddrManTest
{
protected:
    std::unique_ptr<testutil::CTempDataDir> datadir;
    fs::path pathPeers;

    void SetUp() override
    {
        AddrManTest::SetUp();
        datadir.reset(new testutil::CTempDataDir(CChainParams::MAIN, "kovrel-addrman"));
        // The path is asked for after the temporary directory is set up; asked earlier, it would
        // not point into it.
        pathPeers = GetDataDir() / "peers.dat";
    }
    void TearDown() override
    {
        // The directory goes first and the base class state afterwards, the reverse of SetUp.
        datadir.reset();
        AddrManTest::TearDown();
    }

    Bytes FileBytes() const
    {
        const std::string s = Slurp(pathPeers);
        return Bytes(s.begin(), s.end());
    }

    // Reads the file into m; the error line it logged (or "").
    std::string ReadInto(CAddrManTest& m, bool& fOk)
    {
        // The invariants are checked after a failed read as well, so a manager must be consistent
        // whether it was filled, emptied or left alone. The result of the read goes to fOk, the
        // captured text is returned.
        CAddrDB adb;
        const std::string strLog = LogOf([&] { fOk = adb.Read(m); });
        Check(m, "Read");
        return strLog;
    }

    // A small table: new entries with one and several slots, tried entries.
    void Populate(CAddrManTest& m)
    {
        // 300 addresses come from 30 source groups. Every seventh, 43 in all, is then marked good,
        // and 60 get an attempt. The tests that use this table assert how many tried and
        // several-slot entries came out, because collisions and chance both play a part.
        for (int n = 0; n < 300; n++)
            Add(m, SpreadAddr(n, NOW - 1000 - n), CNetAddr(strprintf("251.%d.0.1", n % 30)));
        for (int n = 0; n < 300; n += 7)
            Good(m, SpreadAddr(n, 0), NOW - n);
        for (int n = 1; n < 300; n += 5)
            Attempt(m, SpreadAddr(n, 0), NOW - n);
        // Each round has its own source group and times 1 to 40 seconds newer than the original
        // ones. That is too little to refresh the stored time, so each report may win another slot
        // for an entry that is still new. The 4000 calls bypass the check after each step, which
        // runs once at the end.
        for (int r = 0; r < 40; r++)
            for (int n = 2; n < 300; n += 3)
                m.Add(SpreadAddr(n, NOW - 1000 - n + r + 1), CNetAddr(strprintf("252.%d.0.1", r)));
        Check(m, "populating");
    }
};

TEST_F(AddrDBTest, AnEmptyManagerWritesTheBareLayout)
{
    CAddrDB adb;
    ASSERT_TRUE(adb.Write(man()));
    const Bytes file = FileBytes();
    // 4 bytes of network magic, 1 of version, 1 of key size, 32 of key, 12 for the two counts and
    // the bucket word, 1024 * 4 for the empty bucket lists and 32 of checksum: 4178.
    ASSERT_EQ(file.size(), 4178u);
    Bytes expected = MessageStart();
    expected.push_back(1);
    expected.push_back(32);
    Append(expected, KeyBytes(man().Key()));
    Append(expected, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x40});
    expected.resize(expected.size() + 1024 * 4, 0);
    EXPECT_EQ(file, WithChecksum(expected));
}

TEST_F(AddrDBTest, AKnownTableWritesKnownBytes)
{
    // Set before the first Add, because each placement hashes the key.
    man().SetKey(uint256("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210"));
    CAddress a = MakeAddr("250.1.2.1:8333", NOW - 100);
    a.nServices = 1;
    CAddress b = MakeAddr("1.2.3.4:9999", NOW - 200);
    b.nServices = 5;
    CAddress c = MakeAddr("[2001:4860:1::5]:15714", NOW - 300);
    c.nServices = 0;
    ASSERT_TRUE(Add(man(), a, CNetAddr("250.2.3.4")));
    ASSERT_TRUE(Add(man(), b, CNetAddr("8.8.8.8")));
    ASSERT_TRUE(Add(man(), c, CNetAddr("9.9.9.9")));
    // Good sets both the last-seen time and the last success to NOW - 50, which is why the
    // expected record shows that time and not NOW - 200. The times passed to Attempt appear
    // nowhere in the file; of the attempts only their number is stored.
    Good(man(), b, NOW - 50);
    Attempt(man(), c, NOW - 40);
    Attempt(man(), c, NOW - 30);

    CAddrDB adb;
    ASSERT_TRUE(adb.Write(man()));

    // Records: version word, nTime, services, address, port (big-endian),
    // source, last success, attempts.
    const auto record = [](const std::string& ip, unsigned short port, uint32_t nTime, uint64_t nServices,
                           const std::string& src, int64 nLastSuccess, int nAttempts) {
        Bytes r;
        Append(r, Bytes{0x06, 0x2d, 0x10, 0x00});
        AppendLE(r, nTime, 4);
        AppendLE(r, nServices, 8);
        Append(r, ServiceKey(ip, port));
        Append(r, IpBytes(src));
        AppendLE(r, static_cast<uint64_t>(nLastSuccess), 8);
        AppendLE(r, static_cast<uint32_t>(nAttempts), 4);
        // 4 version, 4 time, 8 services, 18 address and port, 16 source, 8 last success and 4
        // attempts make 62.
        EXPECT_EQ(r.size(), 62u);
        return r;
    };
    Bytes expected = MessageStart();
    expected.push_back(1);
    expected.push_back(32);
    Append(expected, KeyBytes(man().Key()));
    Append(expected, Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x04, 0x00, 0x40});
    // New records come first in the order they were added, then the tried one, although b was
    // added before c. The positions 0 and 1 of the new records are the indexes the bucket lists
    // use.
    Append(expected, record("250.1.2.1", 8333, NOW - 100, 1, "250.2.3.4", 0, 0));
    Append(expected, record("2001:4860:1::5", 15714, NOW - 300, 0, "9.9.9.9", 0, 2));
    Append(expected, record("1.2.3.4", 9999, NOW - 50, 5, "8.8.8.8", NOW - 50, 0));
    // The two new entries' buckets, from the keyed formulas.
    const uint256 key = man().Key();
    CAddrInfo ia(a, CNetAddr("250.2.3.4")), ic(c, CNetAddr("9.9.9.9"));
    std::map<int, std::vector<std::pair<int, int>>> mapBuckets; // bucket -> (slot, index)
    mapBuckets[ia.GetNewBucket(key)].push_back({ia.GetBucketPosition(key, true, ia.GetNewBucket(key)), 0});
    mapBuckets[ic.GetNewBucket(key)].push_back({ic.GetBucketPosition(key, true, ic.GetNewBucket(key)), 1});
    for (int nBucket = 0; nBucket < 1024; nBucket++) {
        std::vector<std::pair<int, int>> v = mapBuckets[nBucket];
        // Sorting by slot gives the order in which the indexes of one bucket are written; it
        // matters if both entries fall into the same bucket. The slot numbers themselves are not
        // stored, since they can be computed from the key.
        std::sort(v.begin(), v.end());
        AppendLE(expected, v.size(), 4);
        for (const std::pair<int, int>& item : v)
            AppendLE(expected, static_cast<uint32_t>(item.second), 4);
    }
    EXPECT_EQ(FileBytes(), WithChecksum(expected));
    // On top of the empty layout come 62 bytes for each record and 4 for each new slot in use:
    // 4178 + 186 + 8 = 4372.
    EXPECT_EQ(FileBytes().size(), 4178u + 3 * 62 + 2 * 4);

    // Read back: the same table, and written again, the same bytes.
    CAddrManTest back(uint256(99));
    bool fOk = false;
    EXPECT_EQ(ReadInto(back, fOk), "");
    EXPECT_TRUE(fOk);
    // The manager started with a different key, so an equal description also shows that the key
    // was taken over from the file.
    EXPECT_EQ(back.Describe(), man().Describe());
    ASSERT_TRUE(adb.Write(back));
    EXPECT_EQ(FileBytes(), WithChecksum(expected));
}

TEST_F(AddrDBTest, OneNewEntryRoundTrips)
{
    const CAddress addr = MakeAddr("250.1.2.1", NOW - 100);
    ASSERT_TRUE(Add(man(), addr, CNetAddr("250.2.3.4")));
    CAddrDB adb;
    ASSERT_TRUE(adb.Write(man()));
    // 4178 for the empty layout, 62 for the record and 4 for its one list entry.
    EXPECT_EQ(FileBytes().size(), 4244u);

    CAddrManTest back(uint256(5));
    bool fOk = false;
    ReadInto(back, fOk);
    ASSERT_TRUE(fOk);
    EXPECT_EQ(back.Key(), man().Key());
    EXPECT_EQ(back.size(), 1);
    EXPECT_EQ(InfoOf(back, addr).nRefCount, 1);
    EXPECT_EQ(back.NewSlots(addr), man().NewSlots(addr));
}

TEST_F(AddrDBTest, AFullerTableRoundTripsExactly)
{
    Populate(man());
    ASSERT_GT(man().TriedCount(), 30);
    // Entries listed in several buckets are a case of their own when reading, so the test insists
    // that more than ten exist before it relies on the round trip.
    int nMulti = 0;
    for (int n = 2; n < 300; n += 3)
        nMulti += man().NewSlots(SpreadAddr(n, 0)).size() > 1 ? 1 : 0;
    ASSERT_GT(nMulti, 10);

    CAddrDB adb;
    ASSERT_TRUE(adb.Write(man()));
    EXPECT_TRUE(TemporaryFiles(GetDataDir()).empty());
    CAddrManTest back;
    bool fOk = false;
    EXPECT_EQ(ReadInto(back, fOk), "");
    ASSERT_TRUE(fOk);
    EXPECT_EQ(back.Describe(), man().Describe());

    // Reading into a manager that has entries replaces them.
    CAddrManTest busy;
    // This entry is not in the file, so it would show in the description if reading merged instead
    // of replacing.
    Add(busy, MakeAddr("99.1.1.1", NOW), CNetAddr("250.2.3.4"));
    ReadInto(busy, fOk);
    ASSERT_TRUE(fOk);
    EXPECT_EQ(busy.Describe(), man().Describe());
}

TEST_F(AddrDBTest, DamagedFilesFailWithTheirErrorAndLeaveAUsableManager)
{
    const uint256 key(77);
    const std::vector<CAddrInfo> two = {Record("250.1.2.1", "250.2.3.4", NOW - 100),
                                        Record("251.1.2.1", "250.2.3.4", NOW - 100)};
    const std::map<int, std::vector<int>> lists = {
        {two[0].GetNewBucket(key), {0}}, {two[1].GetNewBucket(key), {1}}};
    const Bytes good = Content(1, 32, key, 2, 0, BUCKET_WORD, two, lists);
    Bytes otherNet = good;
    // The content is changed before the checksum is added, so the checksum is right and the read
    // gets as far as the network magic. The other cases with broken content work the same way;
    // only the flipped byte below damages the checksum itself.
    otherNet[0] ^= 0x55;

    // This message belongs to failures while the content is being parsed, when the manager has
    // already been changed and is therefore emptied. Errors found earlier, such as a bad size,
    // checksum or network, leave it as it was.
    const std::string strIO = "ERROR: CAddrman::Read() : I/O error or stream data corrupted\n";
    const std::string strRead2 = "ERROR: CAddrman::Read() 2 : I/O error or stream data corrupted\n";
    struct Case {
        const char* what;
        std::function<void()> make; // writes the file
        std::string strError;
        bool fReset; // the manager is emptied (else untouched)
    };
    // The inner function holds its own copy of the bytes, because the arguments are mostly
    // temporaries that are gone by the time a case runs.
    const auto file = [&](const Bytes& b) { return [this, b] { Spit(pathPeers, b); }; };
    Bytes flipped = WithChecksum(good);
    flipped.back() ^= 1;
    // 100 bytes off the end are the counts of the last 25 bucket lists. The checksum is computed
    // over the shortened content, so the shortage is noticed while parsing.
    Bytes truncated(good.begin(), good.end() - 100);
    // Entries are unique by network address, so the same address with another port is a duplicate
    // too.
    std::vector<CAddrInfo> dupPort = {two[0], Record("250.1.2.1:9999", "250.2.3.4", NOW - 100)};
    const std::vector<Case> cases = {
        {"missing file", [this] { fs::remove(pathPeers); }, "ERROR: CAddrman::Read() : open failed\n", false},
        {"20 bytes", file(Bytes(20, 7)), strRead2, false},
        {"empty", file(Bytes()), strRead2, false},
        {"beyond the size limit", [this] { Spit(pathPeers, Bytes(1, 0)); fs::resize_file(pathPeers, CAddrDB::MAX_FILE_SIZE + 1); }, strRead2, false},
        {"last byte changed", file(flipped), "ERROR: CAddrman::Read() : checksum mismatch; data corrupted\n", false},
        {"another network", file(WithChecksum(otherNet)), "ERROR: CAddrman::Read() : invalid network magic number\n", false},
        {"only a checksum", file(WithChecksum(Bytes())), strIO, true},
        {"truncated content", file(WithChecksum(truncated)), strIO, true},
        {"key size 31", file(WithChecksum(Content(1, 31, key, 2, 0, BUCKET_WORD, two, lists))), strIO, true},
        {"new count -1", file(WithChecksum(Content(1, 32, key, -1, 0, BUCKET_WORD, {}, {}))), strIO, true},
        {"new count too large", file(WithChecksum(Content(1, 32, key, ADDRMAN_NEW_MAX + 1, 0, BUCKET_WORD, two, lists))), strIO, true},
        {"new count INT_MIN", file(WithChecksum(Content(1, 32, key, INT_MIN, 0, BUCKET_WORD, {}, {}))), strIO, true},
        {"tried count -1", file(WithChecksum(Content(1, 32, key, 2, -1, BUCKET_WORD, two, lists))), strIO, true},
        {"tried count too large", file(WithChecksum(Content(1, 32, key, 0, ADDRMAN_TRIED_MAX + 1, BUCKET_WORD, two, {}))), strIO, true},
        {"a new address twice", file(WithChecksum(Content(1, 32, key, 2, 0, BUCKET_WORD, {two[0], two[0]}, lists))), strIO, true},
        {"a new address twice, other port", file(WithChecksum(Content(1, 32, key, 2, 0, BUCKET_WORD, dupPort, lists))), strIO, true},
        {"a new address again as tried", file(WithChecksum(Content(1, 32, key, 2, 1, BUCKET_WORD, {two[0], two[1], dupPort[1]}, lists))), strIO, true},
        {"a tried address twice", file(WithChecksum(Content(1, 32, key, 0, 2, BUCKET_WORD, {two[0], dupPort[1]}, {}))), strIO, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // A manager with one entry shows whether it was left or reset.
        CAddrManTest m(key);
        ASSERT_TRUE(Add(m, MakeAddr("99.1.2.3", NOW - 100), CNetAddr("250.2.3.4")));
        const std::string strBefore = m.Describe();
        bool fOk = true;
        EXPECT_EQ(ReadInto(m, fOk), c.strError);
        EXPECT_FALSE(fOk);
        if (c.fReset) {
            EXPECT_EQ(m.size(), 0);
            EXPECT_EQ(m.NewCount(), 0);
            EXPECT_EQ(m.TriedCount(), 0);
        } else {
            EXPECT_EQ(m.Describe(), strBefore);
        }
        // Still usable.
        const CAddress addr = MakeAddr("98.1.2.3", NOW - 100);
        // Adding, promoting and drawing must work after a failure of either kind, whether the
        // manager was emptied or still has its earlier entry.
        EXPECT_TRUE(Add(m, addr, CNetAddr("250.2.3.4")));
        Good(m, addr);
        EXPECT_TRUE(InfoOf(m, addr).fInTried);
        EXPECT_TRUE(Select(m).IsValid());
    }

    // The good file itself loads.
    Spit(pathPeers, WithChecksum(good));
    CAddrManTest m;
    bool fOk = false;
    EXPECT_EQ(ReadInto(m, fOk), "");
    EXPECT_TRUE(fOk);
    EXPECT_EQ(m.size(), 2);
}

TEST_F(AddrDBTest, CollisionsOnLoadDropEntriesAndAreLogged)
{
    const uint256 key(77);
    // Two tried records for one tried slot.
    const std::pair<CAddress, CAddress> tried = TriedCollision(key);
    // Two new records listed in one bucket whose slots there coincide.
    const int nBucket = 17;
    // All candidates are placed in the same given bucket, so the slot alone decides, and with 64
    // slots a repeat comes by the 65th address.
    std::map<int, CAddrInfo> mapPos;
    std::vector<CAddrInfo> vNew;
    for (int n = 1; vNew.empty(); n++) {
        CAddrInfo info = Record(strprintf("%d.3.3.3", n), "250.2.3.4", NOW - 100);
        const int nPos = info.GetBucketPosition(key, true, nBucket);
        if (mapPos.count(nPos))
            vNew = {mapPos.at(nPos), info};
        mapPos.emplace(nPos, info);
    }
    std::vector<CAddrInfo> vRecords = vNew;
    vRecords.push_back(CAddrInfo(tried.first, CNetAddr("250.2.3.4")));
    vRecords.push_back(CAddrInfo(tried.second, CNetAddr("250.2.3.4")));
    // In the list for bucket 17, index 0 takes the slot and index 1 finds it occupied, so that
    // record is left without a slot. The second 0 adds nothing, and 5 and -3 lie outside the two
    // new records and are passed over. The tried records follow in order, so the first keeps the
    // contested slot.
    Spit(pathPeers, WithChecksum(Content(1, 32, key, 2, 2, BUCKET_WORD, vRecords, {{nBucket, {0, 1, 0, 5, -3}}})));

    CAddrManTest m;
    bool fOk = false;
    EXPECT_EQ(ReadInto(m, fOk), "addrman lost 1 new and 1 tried addresses due to collisions\n");
    EXPECT_TRUE(fOk);
    EXPECT_EQ(m.NewCount(), 1);
    EXPECT_EQ(m.TriedCount(), 1);
    EXPECT_EQ(m.size(), 2);
    EXPECT_EQ(m.NewSlots(vNew[0]).size(), 1u);
    EXPECT_TRUE(InfoOf(m, tried.first).fInTried);
    CAddrInfo info;
    EXPECT_FALSE(m.Info(vNew[1], info));
    EXPECT_FALSE(m.Info(tried.second, info));
}

TEST_F(AddrDBTest, ExtremeStoredValuesStayHarmless)
{
    // Stored fields at the ends of their ranges: the quality rules and a
    // further attempt must not overflow.
    const uint256 key(77);
    CAddrInfo old = Record("1.2.3.4", "250.2.3.4", NOW - 100);
    old.nLastSuccess = INT64_MIN;
    old.nAttempts = INT_MAX;
    CAddrInfo future = Record("5.6.7.8", "250.2.3.4", UINT32_MAX);
    future.nLastSuccess = INT64_MAX;
    future.nAttempts = INT_MIN;
    const std::vector<CAddrInfo> recs = {old, future};
    // Format 0 with empty lists is enough, because new entries are then placed from their source.
    Spit(pathPeers, WithChecksum(Content(0, 32, key, 2, 0, 1024, recs, {})));
    CAddrManTest m;
    bool fOk = false;
    ReadInto(m, fOk);
    ASSERT_TRUE(fOk);
    ASSERT_EQ(m.size(), 2);

    EXPECT_TRUE(InfoOf(m, old).IsTerrible(NOW));    // many failures, no success in a week
    EXPECT_TRUE(InfoOf(m, future).IsTerrible(NOW)); // seen in the far future
    // INT_MAX attempts count as 8 like any larger number. The last try is not stored, so the
    // factor for a recent try does not apply after loading.
    EXPECT_DOUBLE_EQ(InfoOf(m, old).GetChance(NOW), std::pow(0.66, 8));
    // A negative attempt count is treated as none and must not raise the chance above 1.0.
    EXPECT_DOUBLE_EQ(InfoOf(m, future).GetChance(NOW), 1.0);
    Attempt(m, old, NOW);
    // The count stays at INT_MAX, since one more would overflow.
    EXPECT_EQ(InfoOf(m, old).nAttempts, INT_MAX);
    EXPECT_TRUE(Select(m).IsValid());
    Good(m, future, NOW);
    EXPECT_EQ(InfoOf(m, future).nAttempts, 0);
}

TEST_F(AddrDBTest, OlderFormatsPlaceNewEntriesFromTheirSource)
{
    const uint256 key(77);
    const std::vector<CAddrInfo> recs = {Record("250.1.2.1", "250.2.3.4", NOW - 100),
                                         Record("251.1.2.1", "8.8.8.8", NOW - 100),
                                         Record("[2001:4860:1::5]:15714", "9.9.9.9", NOW - 100)};
    // Lists that would put them elsewhere, with repeats and bad indexes.
    const std::map<int, std::vector<int>> lists = {{0, {0, 1, 2}}, {5, {2, 2, 7}}, {1000, {-1, 1}}};
    struct Case {
        const char* what;
        unsigned char nVersion;
        int nBucketWord, nListBuckets;
    };
    // The stored lists are used when the format is 1 and the bucket count is 1024; each case here
    // breaks one of these conditions. Format 0 holds the plain count, the later ones have bit 30
    // flipped. The number of lists written has to match the count in the bucket word, otherwise
    // the content would have the wrong length.
    const std::vector<Case> cases = {
        {"format 0, 1024 buckets", 0, 1024, 1024},
        {"format 0, 256 buckets", 0, 256, 256},
        {"format 1, 512 buckets", 1, 512 ^ (1 << 30), 512},
        {"format 2", 2, BUCKET_WORD, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Spit(pathPeers, WithChecksum(Content(c.nVersion, 32, key, 3, 0, c.nBucketWord, recs, lists, c.nListBuckets)));
        CAddrManTest m;
        bool fOk = false;
        EXPECT_EQ(ReadInto(m, fOk), "");
        ASSERT_TRUE(fOk);
        EXPECT_EQ(m.size(), 3);
        for (const CAddrInfo& rec : recs) {
            const int b = rec.GetNewBucket(key);
            // Exactly one slot, in the bucket computed from the entry's source, whatever the lists
            // said. With the lists honoured, the first record would sit in bucket 0 and the third
            // in bucket 5 as well.
            EXPECT_EQ(m.NewSlots(rec), (std::vector<std::pair<int, int>>{{b, rec.GetBucketPosition(key, true, b)}}));
        }
    }
}

// Restores the writer's file operations when it goes.
class FileOpsScope
{
public:
    // SetAddrDBFileOps hands back the operations in force before, and these are kept for the
    // destructor. They are therefore restored even when a failed ASSERT leaves the test early.
    explicit FileOpsScope(const CAddrDBFileOps& ops) : saved(SetAddrDBFileOps(ops)) {}
    ~FileOpsScope() { SetAddrDBFileOps(saved); }

private:
    CAddrDBFileOps saved;
};

TEST_F(AddrDBTest, WritesGoThroughATemporaryFile)
{
    std::vector<fs::path> vOpened;
    CAddrDBFileOps ops = DefaultAddrDBFileOps();
    // Notes the path and then really opens the file, so the writes take their normal course.
    // vOpened is captured by reference and is declared before the scope object, so it outlives the
    // time this function is installed.
    ops.Open = [&](const fs::path& path, const char* pszMode) {
        vOpened.push_back(path);
        return DefaultAddrDBFileOps().Open(path, pszMode);
    };
    FileOpsScope scope(ops);
    Add(man(), MakeAddr("250.1.2.1", NOW - 100), CNetAddr("250.2.3.4"));
    CAddrDB adb;
    for (int n = 0; n < 3; n++)
        ASSERT_TRUE(adb.Write(man()));
    ASSERT_EQ(vOpened.size(), 3u);
    for (const fs::path& path : vOpened) {
        // The temporary file lies in the directory of the final one, so the rename stays within
        // one file system.
        EXPECT_EQ(path.parent_path(), GetDataDir());
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("peers\\.dat\\.[0-9a-f]{4}")))
            << path.filename().string();
    }
    EXPECT_TRUE(TemporaryFiles(GetDataDir()).empty());
    EXPECT_EQ(FileBytes().size(), 4244u);
}

TEST_F(AddrDBTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary)
{
    Add(man(), MakeAddr("250.1.2.1", NOW - 100), CNetAddr("250.2.3.4"));
    CAddrDB adb;
    ASSERT_TRUE(adb.Write(man()));
    const Bytes old = FileBytes();
    // The table now differs from the file, so a write that slipped through would change the bytes
    // and be noticed. Without this the comparison with the old content would prove nothing.
    Populate(man());

    struct Case {
        const char* what;
        std::function<void(CAddrDBFileOps&)> break_;
        std::string strError;
    };
    // Each case replaces a single operation and leaves the others at their defaults, so the
    // failure happens at a known stage. The half write puts real bytes into the temporary file and
    // returns a short count, which has to be treated as an error even though something was
    // written.
    const std::vector<Case> cases = {
        {"cannot create", [](CAddrDBFileOps& o) { o.Open = [](const fs::path&, const char*) { return (FILE*)nullptr; }; },
         "ERROR: CAddrman::Write() : open failed\n"},
        {"disk full mid-write",
         [](CAddrDBFileOps& o) {
             o.Write = [](const unsigned char* pch, size_t n, FILE* f) { return fwrite(pch, 1, n / 2, f); };
         },
         "ERROR: CAddrman::Write() : I/O error\n"},
        {"nothing written", [](CAddrDBFileOps& o) { o.Write = [](const unsigned char*, size_t, FILE*) { return (size_t)0; }; },
         "ERROR: CAddrman::Write() : I/O error\n"},
        {"flush or sync fails", [](CAddrDBFileOps& o) { o.Commit = [](FILE*) { return false; }; },
         "ERROR: CAddrman::Write() : I/O error\n"},
        {"rename fails", [](CAddrDBFileOps& o) { o.Rename = [](const fs::path&, const fs::path&) { return false; }; },
         "ERROR: CAddrman::Write() : Rename-into-place failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CAddrDBFileOps ops = DefaultAddrDBFileOps();
        c.break_(ops);
        // Lives for one round of the loop, so the next case starts from the default operations,
        // and so does the final write after the loop.
        FileOpsScope scope(ops);
        bool fOk = true;
        EXPECT_EQ(LogOf([&] { fOk = adb.Write(man()); }), c.strError);
        EXPECT_FALSE(fOk);
        EXPECT_EQ(FileBytes(), old);
        // The temporary file has to go in each case, also when it was complete and only the rename
        // failed.
        EXPECT_EQ(TemporaryFiles(GetDataDir()), std::vector<std::string>());
    }
    // With the disk back, the next write goes through.
    ASSERT_TRUE(adb.Write(man()));
    EXPECT_NE(FileBytes(), old);
}

} // namespace
