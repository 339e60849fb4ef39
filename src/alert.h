// alert.h - signed alerts: short texts signed with the network's alert key
// that nodes pass on to every peer, and the map of accepted alerts.
//
// Owns: mapAlerts, alert hash -> accepted alert, guarded by cs_mapAlerts. The
// status warnings of the chain read it through GetAlertWarnings.
//
// Locks: cs_mapAlerts guards mapAlerts. It is taken after cs_main and before
// cs_vNodes and a peer's locks. An alert object itself has no lock: it is
// used by one thread at a time.
//
// Wire form. The payload of "alert" is a CAlert: vchMsg then vchSig, each a
// compact-size length and its bytes. vchMsg holds the signed content, a
// CUnsignedAlert, exactly as it was signed (SER_NETWORK, PROTOCOL_VERSION;
// integers little-endian):
//   nVersion (4), nRelayUntil (8), nExpiration (8), nID (4), nCancel (4),
//   setCancel (compact-size count, then each int32 ascending),
//   nMinVer (4), nMaxVer (4),
//   setSubVer (compact-size count, then each string ascending),
//   nPriority (4), strComment, strStatusBar, strReserved (each a
//   compact-size length and its bytes).
// vchSig is a DER ECDSA signature over Hash(vchMsg). An alert's hash, its key
// everywhere, is Hash(vchMsg) and depends on nothing else.
//
// Units: times are seconds since 1970-01-01 UTC, compared with the
// peer-adjusted clock (GetAdjustedTime).
#ifndef KOVRELD_ALERT_H
#define KOVRELD_ALERT_H

#include "serialize.h"
#include "sync.h"
#include "uint256.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct CAlertWarning;

// The signed content of an alert.
class CUnsignedAlert
{
public:
    int nVersion;        // record version; 1 after SetNull, read by nothing
    int64_t nRelayUntil; // relayed to every peer until then, whatever it applies to
    int64_t nExpiration; // in effect while the adjusted time is below it; 0: null alert
    int nID;
    int nCancel;                // cancels every alert whose nID is at most this
    std::set<int> setCancel;    // and these nIDs
    int nMinVer;                // applies to protocol versions nMinVer..nMaxVer
    int nMaxVer;
    std::set<std::string> setSubVer; // and to these sub-version texts; empty: all
    int nPriority;
    std::string strComment;   // shown in the text form only
    std::string strStatusBar; // the text shown to the user
    std::string strReserved;  // carried, read by nothing

    CUnsignedAlert() { SetNull(); }

    void SetNull();

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(this->nVersion);
        READWRITE(nRelayUntil);
        READWRITE(nExpiration);
        READWRITE(nID);
        READWRITE(nCancel);
        READWRITE(setCancel);
        READWRITE(nMinVer);
        READWRITE(nMaxVer);
        READWRITE(setSubVer);
        READWRITE(nPriority);
        READWRITE(strComment);
        READWRITE(strStatusBar);
        READWRITE(strReserved);
    }
};

// An alert as it travels: the signed bytes and the signature. The
// CUnsignedAlert fields are filled from vchMsg once the signature checks.
class CAlert : public CUnsignedAlert
{
public:
    std::vector<unsigned char> vchMsg;
    std::vector<unsigned char> vchSig;

    CAlert() { SetNull(); }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(vchMsg);
        READWRITE(vchSig);
    }

    void SetNull();
    bool IsNull() const { return nExpiration == 0; }
    uint256 GetHash() const;
    // The adjusted time is before nExpiration.
    bool IsInEffect() const;
    // In effect, nMinVer <= nVersionIn <= nMaxVer, and setSubVer empty or
    // holding strSubVerIn exactly.
    bool AppliesTo(int nVersionIn, const std::string& strSubVerIn) const;
    // AppliesTo with PROTOCOL_VERSION and this node's own sub-version text.
    bool AppliesToMe() const;
};

extern std::map<uint256, CAlert> mapAlerts;
extern CCriticalSection cs_mapAlerts;

// The stored alerts that apply to this node, in mapAlerts key order, as the
// status warnings want them; takes cs_mapAlerts. Start-up installs it with
// SetAlertWarningsFunc before other threads run.
std::vector<CAlertWarning> GetAlertWarnings();

#endif // KOVRELD_ALERT_H
