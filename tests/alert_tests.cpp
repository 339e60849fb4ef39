// Alert records: their signed and sent forms, hash, and to which clients and
// times they apply; the alerts the status warnings see.

#include "alert.h"

#include "hash.h"
#include "main.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <ios>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

const char* const MY_SUBVER = "/Kovrel:1.6.1.2/";

// The content an alert is signed over.
Bytes Signed(const CUnsignedAlert& content)
{
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << content;
    return Bytes(ss.begin(), ss.end());
}

// An alert carrying content, as received after its signature checked.
CAlert Received(const CUnsignedAlert& content)
{
    CAlert alert;
    static_cast<CUnsignedAlert&>(alert) = content;
    alert.vchMsg = Signed(content);
    alert.vchSig = {0x30, 0x01, 0x02};
    return alert;
}

const int64_t NOW = 1700000000;

// In effect for an hour after NOW, for every protocol version and client.
CUnsignedAlert Current()
{
    CUnsignedAlert content;
    content.nExpiration = NOW + 3600;
    content.nMaxVer = INT32_MAX;
    return content;
}

class AlertTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetMockTime(NOW);
        LOCK(cs_mapAlerts);
        mapAlerts.clear();
    }
    void TearDown() override
    {
        SetMockTime(0);
        LOCK(cs_mapAlerts);
        mapAlerts.clear();
    }
};

} // namespace

TEST(Alert, NullRecord)
{
    const CAlert alert;
    EXPECT_TRUE(alert.IsNull());
    EXPECT_EQ(alert.nVersion, 1);
    EXPECT_EQ(Signed(alert),
              (Bytes{1, 0, 0, 0,                 // nVersion
                     0, 0, 0, 0, 0, 0, 0, 0,     // nRelayUntil
                     0, 0, 0, 0, 0, 0, 0, 0,     // nExpiration
                     0, 0, 0, 0, 0, 0, 0, 0,     // nID, nCancel
                     0,                          // setCancel
                     0, 0, 0, 0, 0, 0, 0, 0,     // nMinVer, nMaxVer
                     0,                          // setSubVer
                     0, 0, 0, 0,                 // nPriority
                     0, 0, 0}));                 // the three texts

    CAlert filled = Received(Current());
    filled.setCancel.insert(3);
    filled.SetNull();
    EXPECT_TRUE(filled.IsNull());
    EXPECT_TRUE(filled.vchMsg.empty());
    EXPECT_TRUE(filled.vchSig.empty());
    EXPECT_TRUE(filled.setCancel.empty());
    EXPECT_EQ(Signed(filled), Signed(CAlert()));
}

TEST(Alert, SignedContentForm)
{
    CUnsignedAlert content;
    content.nVersion = 2;
    content.nRelayUntil = 0x0102030405060708LL;
    content.nExpiration = 0x1112131415161718LL;
    content.nID = 0x21222324;
    content.nCancel = -1;
    content.setCancel = {9, 5};
    content.nMinVer = 60000;
    content.nMaxVer = 60012;
    content.setSubVer = {"/b/", "/a/"};
    content.nPriority = 7;
    content.strComment = "c";
    content.strStatusBar = "st";
    content.strReserved = "";

    const Bytes expected = {
        2, 0, 0, 0,
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
        0x24, 0x23, 0x22, 0x21,
        0xff, 0xff, 0xff, 0xff,
        2, 5, 0, 0, 0, 9, 0, 0, 0,             // ascending
        0x60, 0xea, 0, 0,
        0x6c, 0xea, 0, 0,
        2, 3, '/', 'a', '/', 3, '/', 'b', '/', // ascending
        7, 0, 0, 0,
        1, 'c',
        2, 's', 't',
        0};
    EXPECT_EQ(Signed(content), expected);

    CUnsignedAlert back;
    CDataStream ss(expected.begin(), expected.end(), SER_NETWORK, PROTOCOL_VERSION);
    ss >> back;
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(Signed(back), expected);
    EXPECT_EQ(back.setSubVer.count("/b/"), 1u);

    // Cut anywhere, the content does not read.
    for (size_t len : {size_t(0), size_t(20), expected.size() - 1}) {
        CDataStream cut(expected.begin(), expected.begin() + len, SER_NETWORK, PROTOCOL_VERSION);
        EXPECT_THROW(cut >> back, std::ios_base::failure) << len;
    }
}

TEST(Alert, MessageFormAndHash)
{
    CAlert alert = Received(Current());
    alert.vchMsg = {0xaa, 0xbb};
    alert.vchSig = {0x30, 0x45};
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << alert;
    EXPECT_EQ(Bytes(ss.begin(), ss.end()), (Bytes{2, 0xaa, 0xbb, 2, 0x30, 0x45}));

    CAlert back;
    ss >> back;
    EXPECT_EQ(back.vchMsg, alert.vchMsg);
    EXPECT_EQ(back.vchSig, alert.vchSig);
    EXPECT_TRUE(back.IsNull()); // fields come only from the signed bytes

    // The hash is that of the signed bytes alone.
    EXPECT_EQ(alert.GetHash(), Hash(alert.vchMsg.begin(), alert.vchMsg.end()));
    back.vchSig = {1};
    back.nPriority = 99;
    EXPECT_EQ(back.GetHash(), alert.GetHash());
    EXPECT_EQ(CAlert().GetHash(), Hash(alert.vchMsg.end(), alert.vchMsg.end()));
}

TEST_F(AlertTest, AppliesTo)
{
    struct Case {
        const char* name;
        int64_t nExpiration;
        int nMinVer, nMaxVer;
        std::set<std::string> setSubVer;
        int nVersion;
        std::string strSubVer;
        bool fApplies;
    };
    const Case cases[] = {
        {"any client", NOW + 1, 0, INT32_MAX, {}, 60012, "/x:1/", true},
        {"expires now", NOW, 0, INT32_MAX, {}, 60012, "/x:1/", false},
        {"expired", NOW - 1, 0, INT32_MAX, {}, 60012, "/x:1/", false},
        {"lowest version", NOW + 1, 60012, 70000, {}, 60012, "/x:1/", true},
        {"highest version", NOW + 1, 0, 60012, {}, 60012, "/x:1/", true},
        {"below the range", NOW + 1, 60013, 70000, {}, 60012, "/x:1/", false},
        {"above the range", NOW + 1, 0, 60011, {}, 60012, "/x:1/", false},
        {"listed client", NOW + 1, 0, INT32_MAX, {"/y:2/", "/x:1/"}, 60012, "/x:1/", true},
        {"other client", NOW + 1, 0, INT32_MAX, {"/y:2/"}, 60012, "/x:1/", false},
        {"text must match exactly", NOW + 1, 0, INT32_MAX, {"/x:1/"}, 60012, "/x:1.0/", false},
    };
    for (const Case& c : cases) {
        CUnsignedAlert content;
        content.nExpiration = c.nExpiration;
        content.nMinVer = c.nMinVer;
        content.nMaxVer = c.nMaxVer;
        content.setSubVer = c.setSubVer;
        const CAlert alert = Received(content);
        EXPECT_EQ(alert.AppliesTo(c.nVersion, c.strSubVer), c.fApplies) << c.name;
        EXPECT_EQ(alert.IsInEffect(), c.nExpiration > NOW) << c.name;
    }
}

TEST_F(AlertTest, AppliesToMe)
{
    struct Case {
        int nMinVer, nMaxVer;
        std::set<std::string> setSubVer;
        bool fApplies;
    };
    const Case cases[] = {
        {0, INT32_MAX, {}, true},
        {60012, 60012, {MY_SUBVER}, true},
        {0, 60011, {}, false},
        {60013, INT32_MAX, {}, false},
        {0, INT32_MAX, {"/Other:1.0/"}, false},
        {0, INT32_MAX, {"/Kovrel:1.6.1.1/"}, false},
    };
    for (const Case& c : cases) {
        CUnsignedAlert content = Current();
        content.nMinVer = c.nMinVer;
        content.nMaxVer = c.nMaxVer;
        content.setSubVer = c.setSubVer;
        EXPECT_EQ(Received(content).AppliesToMe(), c.fApplies) << c.nMinVer << ".." << c.nMaxVer;
    }

    CUnsignedAlert content = Current();
    SetMockTime(content.nExpiration);
    EXPECT_FALSE(Received(content).AppliesToMe());
}

TEST_F(AlertTest, WarningsAreTheAlertsThatApplyInKeyOrder)
{
    std::vector<CAlert> stored;
    for (int i = 0; i < 4; i++) {
        CUnsignedAlert content = Current();
        content.nID = i;
        content.nPriority = 100 + i;
        content.strStatusBar = "alert " + std::to_string(i);
        stored.push_back(Received(content));
    }
    stored[1].nExpiration = NOW;            // expired
    stored[3].setSubVer = {"/Other:1.0/"};  // for another client
    {
        LOCK(cs_mapAlerts);
        for (const CAlert& alert : stored)
            mapAlerts[alert.GetHash()] = alert;
    }

    const std::vector<CAlertWarning> warnings = GetAlertWarnings();
    ASSERT_EQ(warnings.size(), 2u);
    const bool fZeroFirst = stored[0].GetHash() < stored[2].GetHash();
    const CAlert& a = stored[fZeroFirst ? 0 : 2];
    const CAlert& b = stored[fZeroFirst ? 2 : 0];
    EXPECT_EQ(warnings[0].nPriority, a.nPriority);
    EXPECT_EQ(warnings[0].strStatusBar, a.strStatusBar);
    EXPECT_EQ(warnings[1].nPriority, b.nPriority);
    EXPECT_EQ(warnings[1].strStatusBar, b.strStatusBar);

    // Through the chain's status text: the highest applying priority wins.
    AlertWarningsFunc prev = SetAlertWarningsFunc(GetAlertWarnings);
    const std::string strMiscSaved = strMiscWarning;
    strMiscWarning.clear();
    EXPECT_EQ(GetWarnings("statusbar"), "alert 2");
    strMiscWarning = strMiscSaved;
    SetAlertWarningsFunc(prev);
}
