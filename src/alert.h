// alert.h - signed alerts: short texts signed with the network's alert key
// that nodes pass on to every peer; which alerts are in effect, which they
// cancel and whom they apply to; the map of accepted alerts, the user
// interface notice and the -alertnotify command.
//
// Owns: mapAlerts, alert hash -> accepted alert, guarded by cs_mapAlerts. An
// alert leaves it only when a later accepted alert cancels it, or when it has
// expired by the time a later alert is processed. The status warnings of the
// chain read it through GetAlertWarnings.
//
// Locks: cs_mapAlerts guards mapAlerts. It is taken after cs_main and before
// cs_vNodes and a peer's locks; ProcessAlert raises the user-interface
// signal while holding it (and runs the notification command under it when
// not asked to use a thread of its own). An alert object itself has no
// lock: it is used by one thread at a time. RelayTo takes the peer's
// cs_vSend, which guards the peer's setKnown.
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
// Bytes after strReserved are signed but not read. vchSig is a DER ECDSA
// signature by the selected network's alert key (Params().AlertKey()) over
// Hash(vchMsg). An alert's hash, its key everywhere, is Hash(vchMsg) and
// depends on nothing else.
//
// The key-compromise alert: nID, nExpiration, nMaxVer and nPriority INT_MAX,
// nCancel INT_MAX - 1, nMinVer 0, no sub-versions and the status text
// ALERT_KEY_COMPROMISED. That identifier is reserved for this one form: any
// other alert with nID INT_MAX is refused.
//
// Units: times are seconds since 1970-01-01 UTC, compared with the
// peer-adjusted clock (GetAdjustedTime).
//
// Callers must not trust the CUnsignedAlert fields of a received alert
// before CheckSignature (or ProcessAlert) has filled them.
#ifndef KOVRELD_ALERT_H
#define KOVRELD_ALERT_H

#include "serialize.h"
#include "sync.h"
#include "uint256.h"

#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct CAlertWarning;
class CNode;

// The status text the key-compromise alert must carry.
extern const char* const ALERT_KEY_COMPROMISED;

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

    // A diagnostic text of the fields (strReserved aside).
    std::string ToString() const;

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
    // In effect, and alert's nID is at most nCancel or in setCancel.
    bool Cancels(const CAlert& alert) const;

    // Sends the alert to pnode unless it is not in effect, the peer has not
    // sent "version" yet or already knows the hash (the hash is then
    // remembered), or nothing speaks for it: it must apply to the peer or to
    // this node, or its nRelayUntil lie ahead. True when sent.
    bool RelayTo(CNode* pnode) const;

    // Verifies vchSig over vchMsg with the network's alert key, then fills
    // the CUnsignedAlert fields from vchMsg. False (logged as "ERROR:
    // CAlert::CheckSignature() : verify signature failed") on a bad
    // signature. Signed bytes that do not read as a CUnsignedAlert throw the
    // stream's end-of-data failure and leave the fields as they were.
    bool CheckSignature();

    // Verifies and accepts the alert: refused when the signature fails, it
    // is not in effect, it is a false key-compromise alert or a stored alert
    // cancels it. Otherwise removes the stored alerts it cancels and those
    // expired, stores it, and when it is new and applies to this node
    // notifies the user interface and runs -alertnotify ("%s" replaced by
    // the sanitised status text in single quotes) on a detached thread
    // (fThread) or at once. Takes cs_mapAlerts.
    bool ProcessAlert(bool fThread = true);

    // A copy of the stored alert with that hash; a null alert when none.
    static CAlert getAlertByHash(const uint256& hash);
};

extern CCriticalSection cs_mapAlerts;
extern std::map<uint256, CAlert> mapAlerts GUARDED_BY(cs_mapAlerts);

// The stored alerts that apply to this node, in mapAlerts key order, as the
// status warnings want them; takes cs_mapAlerts. Start-up installs it with
// SetAlertWarningsFunc before other threads run.
std::vector<CAlertWarning> GetAlertWarnings();

#endif // KOVRELD_ALERT_H
