// Fuzz target: "alert" payloads through the whole acceptance path. The input
// is read as a run of alerts, one after another, as peers would send them
// (so that later ones can cancel or outlive earlier ones), each followed by
// two bytes that move the clock on (seconds, little-endian); each goes
// through ProcessAlert on the test network, whose alert key signed the
// corpus, from a fixed start time. Properties checked besides sanitizer
// cleanliness:
//  - what was read writes back to the same bytes, and nothing but vchMsg and
//    vchSig is taken from the wire;
//  - the fields change only when the signature verified, and then read back
//    from the signed bytes; signed bytes that are no alert throw the
//    stream's failure and change neither the alert nor the stored alerts;
//  - an accepted alert is in effect, stored under its hash, and if it uses
//    the reserved identifier it has the key-compromise form;
//  - a refused alert is not stored unless the same bytes already were;
//  - every stored alert sits under its own hash, all of them are in effect
//    right after an alert is accepted, and the map never holds more alerts
//    than were read.
#include "alert.h"

#include "chainparams.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <map>
#include <vector>

namespace {

const int64 FUZZ_NOW = 1700000000;

void Require(bool f, const char* what)
{
    if (!f) {
        std::fprintf(stderr, "alert fuzz: %s\n", what);
        std::abort();
    }
}

std::vector<unsigned char> ContentBytes(const CUnsignedAlert& content)
{
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << content;
    return std::vector<unsigned char>(ss.begin(), ss.end());
}

std::map<uint256, std::vector<unsigned char> > Stored()
{
    std::map<uint256, std::vector<unsigned char> > m;
    LOCK(cs_mapAlerts);
    for (const std::pair<const uint256, CAlert>& item : mapAlerts) {
        Require(item.first == item.second.GetHash(), "an alert stored under another hash");
        m[item.first] = item.second.vchMsg;
    }
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool fInit = [] {
        fPrintToConsole = false;
        fPrintToDebugLog = false;
        SelectParams(CChainParams::TESTNET);
        mapArgs.erase("-alertnotify");
        return true;
    }();
    (void)fInit;
    SetMockTime(FUZZ_NOW);
    {
        LOCK(cs_mapAlerts);
        mapAlerts.clear();
    }

    CDataStream ss(data, data + size, SER_NETWORK, PROTOCOL_VERSION);
    size_t nRead = 0;
    // Each alert advances the clock by the next two bytes (seconds), so
    // stored alerts can expire between arrivals.
    while (!ss.empty()) {
        const size_t nBefore = ss.size();
        CAlert alert;
        try {
            ss >> alert;
        } catch (const std::ios_base::failure&) {
            break;
        }
        nRead++;
        const size_t nConsumed = nBefore - ss.size();
        CDataStream ssOut(SER_NETWORK, PROTOCOL_VERSION);
        ssOut << alert;
        Require(ssOut.size() == nConsumed &&
                    std::equal(ssOut.begin(), ssOut.end(), (const char*)data + (size - nBefore)),
                "what was read does not write back to the same bytes");
        Require(alert.IsNull() && ContentBytes(alert) == ContentBytes(CUnsignedAlert()),
                "fields taken from the wire before the signature check");

        const std::map<uint256, std::vector<unsigned char> > before = Stored();
        bool fAccepted = false;
        bool fThrew = false;
        try {
            fAccepted = alert.ProcessAlert(false);
        } catch (const std::ios_base::failure&) {
            fThrew = true;
        }
        const std::map<uint256, std::vector<unsigned char> > after = Stored();
        const uint256 hash = alert.GetHash();

        if (fThrew) {
            Require(ContentBytes(alert) == ContentBytes(CUnsignedAlert()), "a failed read changed the alert");
            Require(after == before, "a failed read changed the stored alerts");
        } else if (fAccepted) {
            // A set read from the wire drops repeats and sorts, so compare
            // with the signed bytes read again, not with the bytes as such.
            CDataStream ssMsg(alert.vchMsg.begin(), alert.vchMsg.end(), SER_NETWORK, PROTOCOL_VERSION);
            CUnsignedAlert content;
            ssMsg >> content;
            Require(ContentBytes(alert) == ContentBytes(content), "the fields are not the signed bytes");
            Require(alert.IsInEffect(), "an accepted alert is not in effect");
            Require(after.count(hash) == 1 && after.at(hash) == alert.vchMsg, "an accepted alert is not stored");
            if (alert.nID == INT_MAX)
                Require(alert.nExpiration == INT_MAX && alert.nCancel == INT_MAX - 1 && alert.nMinVer == 0 &&
                            alert.nMaxVer == INT_MAX && alert.setSubVer.empty() && alert.nPriority == INT_MAX &&
                            alert.strStatusBar == ALERT_KEY_COMPROMISED,
                        "a false key-compromise alert was accepted");
            LOCK(cs_mapAlerts);
            for (const std::pair<const uint256, CAlert>& item : mapAlerts)
                Require(item.second.IsInEffect(), "an expired alert outlived an accepted one");
        } else {
            Require(after.count(hash) == before.count(hash), "a refused alert was stored");
        }
        for (const std::pair<const uint256, std::vector<unsigned char> >& item : after)
            Require(before.count(item.first) || item.first == hash, "an alert appeared from nowhere");
        Require(after.size() <= nRead, "more alerts stored than read");

        // Time moves on before the next alert.
        unsigned char step[2] = {0, 0};
        const size_t nStep = std::min<size_t>(2, ss.size());
        ss.read(reinterpret_cast<char*>(step), nStep);
        SetMockTime(GetTime() + (step[0] | (step[1] << 8)));
    }

    {
        LOCK(cs_mapAlerts);
        mapAlerts.clear();
    }
    SetMockTime(0);
    return 0;
}
