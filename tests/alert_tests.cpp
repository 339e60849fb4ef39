// Alert records: their signed and sent forms, hash, and to which clients and
// times they apply; the alerts the status warnings see; the signature check,
// acceptance, cancelling, expiry, relay and the notification command.

#include "test_state.h"

#include "alert.h"

#include "chainparams.h"
#include "hash.h"
#include "key.h"
#include "main.h"
#include "net.h"
#include "ui_interface.h"
#include "util.h"
#include "version.h"

#include "log_capture.h"
#include "published_keys.h"
#include "test_datadir.h"
#include "test_values.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testutil::Bytes;

// AppliesToMe is expected to accept an alert that lists exactly this text and to turn down one
// whose last number differs by one, so the string has to change together with the node's own
// client version.
const char* const MY_SUBVER = "/Kovrel:1.6.1.2/";

// The content an alert is signed over.
Bytes Signed(const CUnsignedAlert& content)
{
    // The parameter's static type is the base class, so a CAlert passed here is written as its
    // content fields and not as its message and signature. NullRecord and SignatureCheck depend on
    // that when they compare a CAlert with its signed bytes.
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << content;
    return Bytes(ss.begin(), ss.end());
}

// An alert carrying content, as received after its signature checked.
CAlert Received(const CUnsignedAlert& content)
{
    CAlert alert;
    // The cast assigns the base part alone. The message and signature stay empty until the next
    // two lines, and without vchMsg every such alert would share the hash of no bytes.
    static_cast<CUnsignedAlert&>(alert) = content;
    alert.vchMsg = Signed(content);
    // Three filler bytes, not a signature over vchMsg. They will do because the tests that build
    // alerts this way never call CheckSignature or ProcessAlert.
    alert.vchSig = {0x30, 0x01, 0x02};
    return alert;
}

using testutil::NOW;

// In effect for an hour after NOW, for every protocol version and client.
CUnsignedAlert Current()
{
    CUnsignedAlert content;
    // The fields left at their defaults matter as much as the two set here: nMinVer is 0 and
    // setSubVer is empty, which AppliesTo takes as no limit.
    content.nExpiration = NOW + 3600;
    content.nMaxVer = INT32_MAX;
    return content;
}

// For tests that put alerts into mapAlerts directly or just query them. The map and the mock clock
// are process-wide, so the map is emptied on both sides of each test and the clock is fixed at NOW
// before it.
class AlertTest : public ::testing::Test
{
protected:
    testutil::CStateGuard state;

    void SetUp() override
    {
        SetMockTime(NOW);
        LOCK(cs_mapAlerts);
        mapAlerts.clear();
    }
    void TearDown() override
    {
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
    // The 45 bytes are written out by hand, so a changed default, width or field order fails here.
    // The two times take eight bytes each, the other numbers four, and an empty set or text is a
    // single zero count.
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

    // Current leaves setCancel empty, so an entry is added to give SetNull something to clear
    // there. It has to reset the content and also the message and signature, which IsNull does not
    // report on: MessageFormAndHash has a null alert that holds both.
    CAlert filled = Received(Current());
    filled.setCancel.insert(3);
    filled.SetNull();
    EXPECT_TRUE(filled.IsNull());
    EXPECT_TRUE(filled.vchMsg.empty());
    EXPECT_TRUE(filled.vchSig.empty());
    EXPECT_TRUE(filled.setCancel.empty());
    EXPECT_EQ(Signed(filled), Signed(CAlert()));
}

// Pins the exact bytes a signature covers. Nearly every field gets a value of its own, so two
// fields written in the wrong order would show up. Changing this form would change the hash of an
// alert and break signatures already made over it.
TEST(Alert, SignedContentForm)
{
    CUnsignedAlert content;
    content.nVersion = 2;
    // Each byte differs from its neighbours, so the reversed run 08 07 ... 01 in the expected
    // bytes shows the low byte going first. Likewise 60000 is 0xea60 and appears as 60 ea 00 00,
    // and an nCancel of -1 becomes four ff bytes.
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

    // Writing the record out again compares every field at once, and the empty stream shows that
    // reading took exactly the bytes that writing produced.
    CUnsignedAlert back;
    CDataStream ss(expected.begin(), expected.end(), SER_NETWORK, PROTOCOL_VERSION);
    ss >> back;
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(Signed(back), expected);
    EXPECT_EQ(back.setSubVer.count("/b/"), 1u);

    // Cut anywhere, the content does not read.
    for (size_t len : {size_t(0), size_t(20), expected.size() - 1}) {
        // The full form is 64 bytes. Length 20 stops right after the version and the two times (4
        // + 8 + 8), so nID is missing; length 63 lacks just the zero count of the last text.
        CDataStream cut(expected.begin(), expected.begin() + len, SER_NETWORK, PROTOCOL_VERSION);
        EXPECT_THROW(cut >> back, std::ios_base::failure) << len;
    }
}

// A CAlert travels as two counted byte strings, the message and then the signature. The message
// used here is no valid content, which shows that reading an alert does not try to parse it.
TEST(Alert, MessageFormAndHash)
{
    CAlert alert = Received(Current());
    alert.vchMsg = {0xaa, 0xbb};
    alert.vchSig = {0x30, 0x45};
    // Copying the bytes out does not move the read position, so the same stream can be read back
    // into another alert below.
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
    // Neither a different signature nor altered fields move the hash. Since mapAlerts is keyed by
    // it, the same signed bytes under another signature land on the same entry.
    back.vchSig = {1};
    back.nPriority = 99;
    EXPECT_EQ(back.GetHash(), alert.GetHash());
    // Both ends of the range are the same iterator, so this is the hash of zero bytes, which is
    // what an alert with an empty message yields.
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
    // The fixture holds the clock at NOW. The expiry is exclusive, so NOW + 1 is still in effect
    // and NOW is not, while both version bounds are inclusive: 60012 passes as the lowest and as
    // the highest version.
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
        // IsInEffect looks at the time alone. The "below the range" case expires at NOW + 1, so it
        // is in effect although AppliesTo says no.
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
    // The same checks, made against the node's own version and client text. The range 60012 to
    // 60012 matches while 60011 as maximum and 60013 as minimum do not, so these rows must move
    // when the protocol version does.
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
    // The clock is set to the exact second of expiry, NOW + 3600, where an alert that matches
    // every version and client stops applying.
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
    // Changing the fields after Received leaves vchMsg, and so the hash, as it was. The warnings
    // are chosen by the fields, so these two alerts drop out while their map keys stay distinct.
    stored[1].nExpiration = NOW;            // expired
    stored[3].setSubVer = {"/Other:1.0/"};  // for another client
    {
        LOCK(cs_mapAlerts);
        for (const CAlert& alert : stored)
            mapAlerts[alert.GetHash()] = alert;
    }

    const std::vector<CAlertWarning> warnings = GetAlertWarnings();
    ASSERT_EQ(warnings.size(), 2u);
    // mapAlerts is ordered by hash, which follows neither nID nor priority. Which of alerts 0 and
    // 2 comes first is therefore worked out from their hashes instead of being written down.
    const bool fZeroFirst = stored[0].GetHash() < stored[2].GetHash();
    const CAlert& a = stored[fZeroFirst ? 0 : 2];
    const CAlert& b = stored[fZeroFirst ? 2 : 0];
    EXPECT_EQ(warnings[0].nPriority, a.nPriority);
    EXPECT_EQ(warnings[0].strStatusBar, a.strStatusBar);
    EXPECT_EQ(warnings[1].nPriority, b.nPriority);
    EXPECT_EQ(warnings[1].strStatusBar, b.strStatusBar);

    // Through the chain's status text: the highest applying priority wins.
    AlertWarningsFunc prev = SetAlertWarningsFunc(GetAlertWarnings);
    // The miscellaneous warning and the alert hook are both process-wide. The text is cleared so
    // that it cannot compete with the alerts, and both are put back below for later tests.
    const std::string strMiscSaved = strMiscWarning;
    strMiscWarning.clear();
    // Alerts 0 and 2 have priorities 100 and 102, so 2 wins. Alert 3 has 103 but names another
    // client, and would be the text shown if the filter were skipped.
    EXPECT_EQ(GetWarnings("statusbar"), "alert 2");
    strMiscWarning = strMiscSaved;
    SetAlertWarningsFunc(prev);
}

// ---------------------------------------------------------------------------
// Signed alerts: the signature, acceptance, cancelling, expiry, relay and the
// notification command. The test network is selected, so alerts are checked
// against its alert key, whose secret the chain data publishes.

namespace {

using testutil::KeyFromSecret;
using testutil::MAIN_ALERT_SECRET;
using testutil::TEST_ALERT_SECRET;

// An alert as it arrives from a peer: the signed bytes and the signature,
// nothing else.
CAlert SignedBytes(const Bytes& vchMsg, const char* pszSecret = TEST_ALERT_SECRET)
{
    CAlert alert;
    alert.vchMsg = vchMsg;
    // The signature is made over the same hash that GetHash returns. An EXPECT is used because the
    // fatal ASSERT form returns void and does not compile in a function that returns a value.
    EXPECT_TRUE(KeyFromSecret(pszSecret).Sign(Hash(vchMsg.begin(), vchMsg.end()), alert.vchSig));
    return alert;
}

// The fields of the result are still null, since only the message and signature are set. A test
// that needs them must call CheckSignature first or read them from content.
CAlert SignedAlert(const CUnsignedAlert& content, const char* pszSecret = TEST_ALERT_SECRET)
{
    return SignedBytes(Signed(content), pszSecret);
}

// In effect for an hour, for everyone, with the given identifier.
CUnsignedAlert Numbered(int nID)
{
    // The expiry counts from the constant NOW, not from the mock clock. Once a test has moved the
    // clock to NOW + 3600 or later, an alert built here is already expired unless its nExpiration
    // is raised.
    CUnsignedAlert content = Current();
    content.nID = nID;
    content.strStatusBar = "alert " + std::to_string(nID);
    return content;
}

// The form in which an alert with the largest identifier is accepted. Its nCancel is one below its
// own nID, so it covers every smaller identifier but not itself. AcceptanceRules changes one field
// at a time to show which of them have to match; strComment does not.
CUnsignedAlert KeyCompromised()
{
    CUnsignedAlert content;
    content.nID = INT32_MAX;
    content.nExpiration = INT32_MAX;
    content.nCancel = INT32_MAX - 1;
    content.nMinVer = 0;
    content.nMaxVer = INT32_MAX;
    content.nPriority = INT32_MAX;
    content.strStatusBar = "URGENT: Alert key compromised, upgrade required";
    return content;
}

std::string ReadFile(const boost::filesystem::path& path)
{
    // A file that does not exist or cannot be opened reads as an empty string, which lets the
    // polling loop in the notification test call this before the command has written anything.
    std::ifstream f(path.string());
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// For tests that run whole alerts through ProcessAlert. Each starts with an empty map, the clock
// at NOW and a listener that records what the user interface would be told.
class AlertProcessTest : public ::testing::Test
{
protected:
    testutil::CDebugCategories debug; // puts the process state back at the end
    testutil::CTempDataDir datadir{CChainParams::TESTNET, "kovrel-alert"};
    // Notifications in the order they arrive. Tests clear the list before the step they look at,
    // since the alerts stored to set the scene add entries too.
    std::vector<std::pair<uint256, ChangeType>> vNotices;
    boost::signals2::connection notices;

    void SetUp() override
    {
        SetMockTime(NOW);
        ClearAlerts();
        notices = uiInterface.NotifyAlertChanged.connect(
            [this](const uint256& hash, ChangeType status) { vNotices.push_back(std::make_pair(hash, status)); });
    }
    void TearDown() override
    {
        // The connected handler holds this fixture's address, so it has to go before the object
        // does; a later notification would otherwise write into a destroyed vector.
        notices.disconnect();
        ClearAlerts();
    }

    static void ClearAlerts()
    {
        LOCK(cs_mapAlerts);
        mapAlerts.clear();
    }

    static std::set<int> StoredIDs()
    {
        LOCK(cs_mapAlerts);
        // Collecting into a set gives ascending identifiers whatever the hash order of the map.
        // Two stored alerts with the same nID would count once.
        std::set<int> ids;
        for (const auto& item : mapAlerts)
            ids.insert(item.second.nID);
        return ids;
    }

    // Processes alert (without a thread for the command) and returns what
    // the log said.
    static std::string Process(CAlert alert, bool* pfAccepted = nullptr, bool fThread = false)
    {
        // The alert is taken by value, so the fields that processing fills in belong to the copy.
        // The caller's alert stays null, but its GetHash is still good because that depends on
        // vchMsg alone.
        testutil::CLogCapture capture;
        const bool fAccepted = alert.ProcessAlert(fThread);
        if (pfAccepted)
            *pfAccepted = fAccepted;
        return capture.Finish();
    }

    // Cancelled and expired alerts may be logged in the map's hash order, which a test cannot
    // predict, so the lines are sorted before comparing. This checks which lines were logged, not
    // their sequence; the notices are used for that.
    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> v;
        std::istringstream is(text);
        for (std::string line; std::getline(is, line);)
            v.push_back(line);
        std::sort(v.begin(), v.end());
        return v;
    }
};

// A peer that has completed "version", with no socket: what it is sent stays
// in its queue.
struct Peer : public CNode {
    Peer(int nVersionIn, const std::string& strSubVerIn) : CNode(INVALID_SOCKET, CAddress(CService("1.2.3.4", 5556)))
    {
        nVersion = nVersionIn;
        strSubVer = strSubVerIn;
    }
};

Bytes AlertPayload(const CAlert& alert)
{
    // The two parts are written one by one instead of streaming the alert, so the expected payload
    // does not rest on CAlert's own serialisation.
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << alert.vchMsg << alert.vchSig;
    return Bytes(ss.begin(), ss.end());
}

// The commands and payloads queued for a peer.
std::vector<std::pair<std::string, Bytes>> Sent(const CNode& node)
{
    std::vector<std::pair<std::string, Bytes>> v;
    for (const CSerializeData& msg : node.vSendMsg) {
        // Each queued entry is a complete message. Reading the header moves the stream past it,
        // and what is left from begin() on is the payload.
        CDataStream ss(msg.begin(), msg.end(), SER_NETWORK, PROTOCOL_VERSION);
        CMessageHeader hdr;
        ss >> hdr;
        v.push_back(std::make_pair(hdr.GetCommand(), Bytes(ss.begin(), ss.end())));
    }
    return v;
}

} // namespace

TEST_F(AlertProcessTest, SignatureCheck)
{
    const CUnsignedAlert content = Numbered(7);

    // A good signature fills the fields from the signed bytes.
    CAlert good = SignedAlert(content);
    // Null here and filled after the next line, so the fields can only have come from vchMsg.
    EXPECT_TRUE(good.IsNull());
    ASSERT_TRUE(good.CheckSignature());
    EXPECT_EQ(good.nID, 7);
    EXPECT_EQ(good.strStatusBar, "alert 7");
    EXPECT_EQ(Signed(good), good.vchMsg);

    struct Case {
        const char* name;
        CAlert alert;
    };
    CAlert flipped = SignedAlert(content);
    // Flipping one bit is sure to change the byte whatever its value was. Each altered copy
    // differs from a good alert in one respect, so a refusal has a single cause.
    flipped.vchSig[10] ^= 1;
    CAlert otherBytes = SignedAlert(content);
    otherBytes.vchMsg.back() ^= 1;
    CAlert noSignature = SignedAlert(content);
    noSignature.vchSig.clear();
    const Case cases[] = {
        {"a changed signature", flipped},
        {"changed signed bytes", otherBytes},
        {"no signature", noSignature},
        {"the main network's key", SignedAlert(content, MAIN_ALERT_SECRET)},
    };
    for (const Case& c : cases) {
        CAlert alert = c.alert;
        bool fChecked = true;
        {
            // The capture is finished inside its own block, before Process below starts another
            // one. fChecked begins as true so that the check afterwards proves it was set.
            testutil::CLogCapture capture;
            fChecked = alert.CheckSignature();
            EXPECT_EQ(capture.Finish(), "ERROR: CAlert::CheckSignature() : verify signature failed\n") << c.name;
        }
        EXPECT_FALSE(fChecked) << c.name;
        EXPECT_TRUE(alert.IsNull()) << c.name; // nothing taken from unverified bytes

        // Processing refuses it with the same line, and stores nothing.
        bool fAccepted = true;
        EXPECT_EQ(Process(c.alert, &fAccepted), "ERROR: CAlert::CheckSignature() : verify signature failed\n")
            << c.name;
        EXPECT_FALSE(fAccepted) << c.name;
        EXPECT_TRUE(StoredIDs().empty()) << c.name;
    }

    // Correctly signed bytes that are no alert: the stream's failure, and
    // the fields stay as they were.
    Bytes cut = Signed(content);
    // Dropping two bytes removes the count of the last text and the final character of "alert 7":
    // the count still says seven but six characters remain. The cut bytes are signed afterwards,
    // so the signature holds and the reading is what fails.
    cut.resize(cut.size() - 2);
    CAlert truncated = SignedBytes(cut);
    EXPECT_THROW(truncated.CheckSignature(), std::ios_base::failure);
    EXPECT_TRUE(truncated.IsNull());
    // The exception passes through ProcessAlert as well, so a caller must be ready for
    // std::ios_base::failure besides a false return.
    EXPECT_THROW(truncated.ProcessAlert(false), std::ios_base::failure);
    EXPECT_TRUE(StoredIDs().empty());
    EXPECT_TRUE(vNotices.empty());
}

TEST_F(AlertProcessTest, AcceptanceRules)
{
    struct Case {
        const char* name;
        std::function<void(CUnsignedAlert&)> change;
        bool fAccepted;
    };
    // Wraps a change so that it is made to the key-compromise alert. The loop hands each case the
    // content of Numbered(3), which the wrapper overwrites first.
    auto compromised = [](std::function<void(CUnsignedAlert&)> f) {
        return [f](CUnsignedAlert& c) {
            c = KeyCompromised();
            f(c);
        };
    };
    const Case cases[] = {
        {"in effect", [](CUnsignedAlert&) {}, true},
        {"expires this second", [](CUnsignedAlert& c) { c.nExpiration = NOW; }, false},
        {"expired", [](CUnsignedAlert& c) { c.nExpiration = NOW - 100; }, false},
        {"null", [](CUnsignedAlert& c) { c.nExpiration = 0; }, false},
        {"for nobody, but in effect", [](CUnsignedAlert& c) { c.nMaxVer = 0; }, true},
        {"key compromised", compromised([](CUnsignedAlert&) {}), true},
        {"key compromised, priority one less", compromised([](CUnsignedAlert& c) { c.nPriority--; }), false},
        {"key compromised, one client listed",
         compromised([](CUnsignedAlert& c) { c.setSubVer.insert(MY_SUBVER); }), false},
        {"key compromised, expiring", compromised([](CUnsignedAlert& c) { c.nExpiration--; }), false},
        {"key compromised, cancelling itself", compromised([](CUnsignedAlert& c) { c.nCancel++; }), false},
        {"key compromised, from version 1", compromised([](CUnsignedAlert& c) { c.nMinVer = 1; }), false},
        {"key compromised, up to a version", compromised([](CUnsignedAlert& c) { c.nMaxVer--; }), false},
        {"key compromised, another text",
         compromised([](CUnsignedAlert& c) { c.strStatusBar = "Alert key compromised, upgrade required"; }), false},
        {"key compromised, with a comment",
         compromised([](CUnsignedAlert& c) { c.strComment = "extra"; }), true},
    };
    for (const Case& c : cases) {
        // Needed between cases: the first one stores alert 3, and the second expects an empty map
        // after its refusal.
        ClearAlerts();
        CUnsignedAlert content = Numbered(3);
        c.change(content);
        const CAlert alert = SignedAlert(content);
        // Starts as the opposite of the expected answer, so a call that left it unset would fail
        // the comparison.
        bool fAccepted = !c.fAccepted;
        const std::string log = Process(alert, &fAccepted);
        EXPECT_EQ(fAccepted, c.fAccepted) << c.name;
        EXPECT_EQ(StoredIDs().size(), c.fAccepted ? 1u : 0u) << c.name;
        if (c.fAccepted) {
            // The version maximum alone decides this, because no accepted case lists a client or
            // raises nMinVer. For "for nobody, but in effect" it is 0, so the alert is stored and
            // logged with AppliesToMe()=0.
            const bool fToMe = content.nMaxVer >= PROTOCOL_VERSION;
            EXPECT_EQ(log, strprintf("accepted alert %d, AppliesToMe()=%d\n", content.nID, fToMe ? 1 : 0)) << c.name;
            EXPECT_EQ(CAlert::getAlertByHash(alert.GetHash()).strStatusBar, content.strStatusBar) << c.name;
        } else {
            // These refusals are silent, unlike a failed signature or an alert already cancelled,
            // which each log a line.
            EXPECT_EQ(log, "") << c.name;
        }
    }
    // Looking up a hash that is not stored gives a null alert, not an error.
    EXPECT_TRUE(CAlert::getAlertByHash(uint256(1)).IsNull());
}

TEST_F(AlertProcessTest, CancellingRemovesAndRefuses)
{
    std::map<int, uint256> hashes;
    for (int nID : {3, 5, 7, 9}) {
        const CAlert alert = SignedAlert(Numbered(nID));
        bool fAccepted = false;
        Process(alert, &fAccepted);
        ASSERT_TRUE(fAccepted) << nID;
        hashes[nID] = alert.GetHash();
    }
    EXPECT_EQ(StoredIDs(), (std::set<int>{3, 5, 7, 9}));
    vNotices.clear();

    // nCancel 5 and 9 listed: 3, 5 and 9 go, 7 stays.
    CUnsignedAlert content = Numbered(10);
    // nCancel is an inclusive upper bound on identifiers, whereas setCancel names single ones. So
    // 3 and 5 fall under the bound, 9 is named, and 7 is touched by neither.
    content.nCancel = 5;
    content.setCancel = {9};
    const CAlert canceller = SignedAlert(content);
    bool fAccepted = false;
    const std::string log = Process(canceller, &fAccepted);
    ASSERT_TRUE(fAccepted);
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"accepted alert 10, AppliesToMe()=1", "cancelling alert 3",
                                                    "cancelling alert 5", "cancelling alert 9"}));
    EXPECT_EQ(StoredIDs(), (std::set<int>{7, 10}));
    // The user interface hears of each removal, then of the new alert.
    ASSERT_EQ(vNotices.size(), 4u);
    std::set<uint256> deleted;
    // The three removals may come in hash order, so their hashes are gathered into a set. Their
    // place before the CT_NEW notice is fixed and checked by position.
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(vNotices[i].second, CT_DELETED);
        deleted.insert(vNotices[i].first);
    }
    EXPECT_EQ(deleted, (std::set<uint256>{hashes[3], hashes[5], hashes[9]}));
    EXPECT_EQ(vNotices[3], std::make_pair(canceller.GetHash(), CT_NEW));

    // While it is in effect, an alert it would cancel is refused.
    vNotices.clear();
    // Alert 4 was never stored, yet it is refused because 4 is within the bound of 5. Alert 9 is
    // refused through the list, and 6 below passes because it is above the bound and not listed.
    EXPECT_EQ(Process(SignedAlert(Numbered(4)), &fAccepted), "alert already cancelled by 10\n");
    EXPECT_FALSE(fAccepted);
    EXPECT_EQ(Process(SignedAlert(Numbered(9)), &fAccepted), "alert already cancelled by 10\n");
    EXPECT_FALSE(fAccepted);
    EXPECT_EQ(StoredIDs(), (std::set<int>{7, 10}));
    EXPECT_TRUE(vNotices.empty());

    // One it does not cancel is stored beside it.
    EXPECT_EQ(Process(SignedAlert(Numbered(6)), &fAccepted), "accepted alert 6, AppliesToMe()=1\n");
    EXPECT_TRUE(fAccepted);
    EXPECT_EQ(StoredIDs(), (std::set<int>{6, 7, 10}));
}

TEST_F(AlertProcessTest, KeyCompromiseCancelsEverySmallerID)
{
    bool fAccepted = false;
    // The last value equals the nCancel of the key-compromise alert, so it tests that the bound
    // itself is included.
    for (int nID : {1, 1000000, INT32_MAX - 1}) {
        Process(SignedAlert(Numbered(nID)), &fAccepted);
        ASSERT_TRUE(fAccepted) << nID;
    }
    const std::string log = Process(SignedAlert(KeyCompromised()), &fAccepted);
    ASSERT_TRUE(fAccepted);
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"accepted alert 2147483647, AppliesToMe()=1", "cancelling alert 1",
                                                    "cancelling alert 1000000", "cancelling alert 2147483646"}));
    EXPECT_EQ(StoredIDs(), (std::set<int>{INT32_MAX}));

    // Nothing below it is accepted any more, and it never expires.
    EXPECT_EQ(Process(SignedAlert(Numbered(5)), &fAccepted), "alert already cancelled by 2147483647\n");
    EXPECT_FALSE(fAccepted);
    // One second before the stored alert's nExpiration, so it still counts as in effect. The late
    // alert expires beyond that, which leaves cancellation as the only ground for refusing it; the
    // cast keeps the sum from overflowing an int.
    SetMockTime(INT32_MAX - 1);
    CUnsignedAlert late = Numbered(6);
    late.nExpiration = int64_t(INT32_MAX) + 10;
    EXPECT_EQ(Process(SignedAlert(late), &fAccepted), "alert already cancelled by 2147483647\n");
    EXPECT_EQ(StoredIDs(), (std::set<int>{INT32_MAX}));
}

TEST_F(AlertProcessTest, AnExpiredAlertLeavesWithTheNextOne)
{
    CUnsignedAlert brief = Numbered(1);
    brief.nExpiration = NOW + 10;
    const CAlert first = SignedAlert(brief);
    bool fAccepted = false;
    Process(first, &fAccepted);
    ASSERT_TRUE(fAccepted);

    // Expired, it stays stored until another alert is processed; the status
    // warnings no longer show it.
    SetMockTime(NOW + 10);
    EXPECT_EQ(StoredIDs(), (std::set<int>{1}));
    EXPECT_TRUE(GetAlertWarnings().empty());

    vNotices.clear();
    CUnsignedAlert next = Numbered(2);
    next.nExpiration = NOW + 3600;
    const CAlert second = SignedAlert(next);
    EXPECT_EQ(Lines(Process(second, &fAccepted)),
              (std::vector<std::string>{"accepted alert 2, AppliesToMe()=1", "expiring alert 1"}));
    EXPECT_TRUE(fAccepted);
    EXPECT_EQ(StoredIDs(), (std::set<int>{2}));
    ASSERT_EQ(vNotices.size(), 2u);
    // The expired alert is removed and reported before the new one is announced.
    EXPECT_EQ(vNotices[0], std::make_pair(first.GetHash(), CT_DELETED));
    EXPECT_EQ(vNotices[1], std::make_pair(second.GetHash(), CT_NEW));

    // An alert refused as cancelled has cleared out the expired ones first;
    // one refused as expired itself has not.
    CUnsignedAlert canceller = Numbered(30);
    // Alert 30 lasts until NOW + 7200 and alert 2 only until NOW + 3600, so at NOW + 3600 the
    // first can still cancel while the second is due for removal. Alert 25 also lasts until NOW +
    // 7200, so its own expiry is not what stops it.
    canceller.nExpiration = NOW + 7200;
    canceller.setCancel = {25};
    Process(SignedAlert(canceller), &fAccepted);
    ASSERT_TRUE(fAccepted);
    SetMockTime(NOW + 3600); // 2 has expired
    CUnsignedAlert cancelled = Numbered(25);
    cancelled.nExpiration = NOW + 7200;
    EXPECT_EQ(Lines(Process(SignedAlert(cancelled), &fAccepted)),
              (std::vector<std::string>{"alert already cancelled by 30", "expiring alert 2"}));
    EXPECT_FALSE(fAccepted);
    EXPECT_EQ(StoredIDs(), (std::set<int>{30}));
    SetMockTime(NOW + 7200); // 30 has expired
    // Numbered(3) expired at NOW + 3600, so it is turned away before the map is looked through.
    // That is why nothing is logged and alert 30 stays stored although it has expired too.
    EXPECT_EQ(Process(SignedAlert(Numbered(3)), &fAccepted), "");
    EXPECT_FALSE(fAccepted);
    EXPECT_EQ(StoredIDs(), (std::set<int>{30}));
}

TEST_F(AlertProcessTest, RelayTo)
{
    // For one other client up to this protocol version; relayed to everyone
    // for 100 seconds.
    CUnsignedAlert content = Current();
    content.nID = 1;
    content.nMaxVer = 60012;
    content.nRelayUntil = NOW + 100;
    content.setSubVer = {"/Other:1.0/"};
    CAlert alert = SignedAlert(content);
    // RelayTo decides by the fields, which SignedAlert leaves null, so they must be filled from
    // the signed bytes first.
    ASSERT_TRUE(alert.CheckSignature());

    struct Case {
        const char* name;
        int nVersion;
        const char* subver;
        int64_t nTime;
        bool fSent;
        bool fKnown; // the hash is remembered afterwards
    };
    // A peer passed over because the alert is not for it still has the hash recorded, so the alert
    // is not weighed again on that connection. With no version yet, or an expired alert, nothing
    // is recorded, so a peer is not marked as knowing an alert before its version is known.
    const Case cases[] = {
        {"no version yet", 0, "/Other:1.0/", NOW, false, false},
        {"anyone until nRelayUntil", 60012, MY_SUBVER, NOW + 99, true, true},
        {"then not to another client", 60012, MY_SUBVER, NOW + 100, false, true},
        {"then to the client it names", 60012, "/Other:1.0/", NOW + 100, true, true},
        {"then not to a later version", 60013, "/Other:1.0/", NOW + 100, false, true},
        {"expired", 60012, "/Other:1.0/", NOW + 3600, false, false},
    };
    for (const Case& c : cases) {
        SetMockTime(c.nTime);
        // A new peer for each case, because the hashes in setKnown would otherwise carry over and
        // stop every later send.
        Peer peer(c.nVersion, c.subver);
        EXPECT_EQ(alert.RelayTo(&peer), c.fSent) << c.name;
        if (c.fSent) {
            ASSERT_EQ(Sent(peer).size(), 1u) << c.name;
            EXPECT_EQ(Sent(peer)[0], std::make_pair(std::string("alert"), AlertPayload(alert))) << c.name;
        } else {
            EXPECT_TRUE(peer.vSendMsg.empty()) << c.name;
        }
        EXPECT_EQ(peer.setKnown.count(alert.GetHash()), c.fKnown ? 1u : 0u) << c.name;

        // Never twice over one connection.
        EXPECT_FALSE(alert.RelayTo(&peer)) << c.name;
        EXPECT_EQ(peer.vSendMsg.size(), c.fSent ? 1u : 0u) << c.name;
    }

    // An alert that applies to this node goes to every peer, whatever the
    // peer runs.
    CUnsignedAlert mine = Current();
    mine.nID = 2;
    mine.nMinVer = 60012;
    mine.nMaxVer = 60012;
    CAlert forMe = SignedAlert(mine);
    ASSERT_TRUE(forMe.CheckSignature());
    // The last case left the clock at NOW + 3600, when this alert would have expired. Its
    // nRelayUntil is 0, so the send below cannot come from the relay period either.
    SetMockTime(NOW);
    Peer older(50000, "/Old:0.1/");
    // Establishes the premise: version 50000 is outside 60012 to 60012, so the alert reaches this
    // peer only because it applies to the node itself.
    ASSERT_FALSE(forMe.AppliesTo(older.nVersion, older.strSubVer));
    EXPECT_TRUE(forMe.RelayTo(&older));
}

TEST_F(AlertProcessTest, AlertForAnotherClientIsStoredButNotShown)
{
    const boost::filesystem::path out = datadir.dir / "notified";
    // The command would create the file, so its absence after processing shows that the command
    // was not run. Process runs without a thread here, so there is nothing to wait for.
    mapArgs["-alertnotify"] = "echo %s >> " + out.string();
    CUnsignedAlert content = Current();
    content.nID = 1;
    content.setSubVer = {"/Other:1.0/"};
    const CAlert alert = SignedAlert(content);
    bool fAccepted = false;
    EXPECT_EQ(Process(alert, &fAccepted), "accepted alert 1, AppliesToMe()=0\n");
    EXPECT_TRUE(fAccepted);
    EXPECT_EQ(StoredIDs(), (std::set<int>{1}));
    EXPECT_TRUE(vNotices.empty());
    EXPECT_FALSE(boost::filesystem::exists(out));
    EXPECT_TRUE(GetAlertWarnings().empty());
}

TEST_F(AlertProcessTest, AlertNotifyRunsWithTheQuotedSanitisedText)
{
    const boost::filesystem::path out = datadir.dir / "notified";
    // Two placeholders check that each %s is replaced. The first echo overwrites the file and the
    // second appends, so the text is expected twice.
    mapArgs["-alertnotify"] = "echo %s > " + out.string() + "; echo %s >> " + out.string();
    CUnsignedAlert content = Current();
    content.nID = 1;
    // The two spaces after "ok" in the expected text are those that stood on either side of the
    // removed ampersand. The two before it are in the input, and survive echo only because the
    // text reaches the shell as one quoted word.
    content.strStatusBar = "Upgrade now: `rm -rf /` $(id) it's  'ok' & <b>done</b>";
    // Quotes, backquotes, dollars, parentheses, ampersands, dashes and angle
    // brackets go; the rest stays, double space included, as one word.
    const std::string expected = "Upgrade now: rm rf / id its  ok  bdone/b\n";

    bool fAccepted = false;
    Process(SignedAlert(content), &fAccepted);
    ASSERT_TRUE(fAccepted);
    EXPECT_EQ(ReadFile(out), expected + expected);

    // On a thread of its own: wait for the file.
    CUnsignedAlert second = content;
    second.nID = 2;
    // The semicolon, colon, slashes, question mark and at sign are kept. Unquoted, the semicolon
    // would end the echo command after "Second".
    second.strStatusBar = "Second; see https://example.invalid/?a@b";
    // Takes away the first run's output, so whatever the loop reads was written by the second
    // command.
    boost::filesystem::remove(out);
    Process(SignedAlert(second), &fAccepted, true);
    ASSERT_TRUE(fAccepted);
    const std::string expected2 = "Second; see https://example.invalid/?a@b\n";
    // Waits at most about ten seconds, 1000 rounds of 10 ms. It compares with the doubled text
    // because the file can be seen after the first echo but before the second; if time runs out,
    // the check after the loop fails.
    for (int i = 0; i < 1000 && ReadFile(out) != expected2 + expected2; i++)
        MilliSleep(10);
    EXPECT_EQ(ReadFile(out), expected2 + expected2);
}

TEST_F(AlertProcessTest, AnAlertIsAnnouncedOnlyWhenNew)
{
    // Every peer that relays an alert hands it in again: it is accepted each
    // time, but shown and passed to the command once.
    const boost::filesystem::path out = datadir.dir / "notified";
    // Appending makes the file a count of runs: three would leave three lines, and exactly one is
    // expected.
    mapArgs["-alertnotify"] = "echo %s >> " + out.string();
    const CAlert alert = SignedAlert(Numbered(1));
    for (int i = 0; i < 3; i++) {
        bool fAccepted = false;
        EXPECT_EQ(Process(alert, &fAccepted), "accepted alert 1, AppliesToMe()=1\n");
        EXPECT_TRUE(fAccepted);
    }
    EXPECT_EQ(StoredIDs(), (std::set<int>{1}));
    ASSERT_EQ(vNotices.size(), 1u);
    EXPECT_EQ(vNotices[0], std::make_pair(alert.GetHash(), CT_NEW));
    EXPECT_EQ(ReadFile(out), "alert 1\n");
}

TEST(Alert, TextForm)
{
    CUnsignedAlert content;
    content.nRelayUntil = 1700000100;
    content.nExpiration = 1700003600;
    content.nID = 12;
    content.nCancel = 11;
    // Entries are given out of order to show that sets print in ascending order, each entry
    // followed by a space, the last one included.
    content.setCancel = {9, 3};
    content.nMinVer = 60000;
    content.nMaxVer = 60012;
    content.setSubVer = {"/b:1/", "/a:2/"};
    content.nPriority = 50;
    content.strComment = "note";
    content.strStatusBar = "Upgrade";
    // Filled in so that its absence from the expected text means something: ToString leaves this
    // field out. nVersion is the reverse, not set here but printed with its default of 1.
    content.strReserved = "not shown";
    EXPECT_EQ(content.ToString(), "CAlert(\n"
                                  "    nVersion     = 1\n"
                                  "    nRelayUntil  = 1700000100\n"
                                  "    nExpiration  = 1700003600\n"
                                  "    nID          = 12\n"
                                  "    nCancel      = 11\n"
                                  "    setCancel    = 3 9 \n"
                                  "    nMinVer      = 60000\n"
                                  "    nMaxVer      = 60012\n"
                                  "    setSubVer    = \"/a:2/\" \"/b:1/\" \n"
                                  "    nPriority    = 50\n"
                                  "    strComment   = \"note\"\n"
                                  "    strStatusBar = \"Upgrade\"\n"
                                  ")\n");
}
