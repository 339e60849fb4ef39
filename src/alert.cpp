// alert.cpp - signed alerts; see alert.h.

#include "alert.h"

#include "chainparams.h"
#include "hash.h"
#include "key.h"
#include "main.h"
#include "net.h"
#include "timedata.h"
#include "ui_interface.h"
#include "util.h"
#include "version.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/thread/thread.hpp>

std::map<uint256, CAlert> mapAlerts;
CCriticalSection cs_mapAlerts;

const char* const ALERT_KEY_COMPROMISED = "URGENT: Alert key compromised, upgrade required";

void CUnsignedAlert::SetNull()
{
    nVersion = 1;
    nRelayUntil = 0;
    nExpiration = 0;
    nID = 0;
    nCancel = 0;
    setCancel.clear();
    nMinVer = 0;
    nMaxVer = 0;
    setSubVer.clear();
    nPriority = 0;

    strComment.clear();
    strStatusBar.clear();
    strReserved.clear();
}

std::string CUnsignedAlert::ToString() const
{
    std::string strSetCancel;
    for (int n : setCancel)
        strSetCancel += strprintf("%d ", n);
    std::string strSetSubVer;
    for (const std::string& str : setSubVer)
        strSetSubVer += "\"" + str + "\" ";
    return strprintf("CAlert(\n"
                     "    nVersion     = %d\n"
                     "    nRelayUntil  = %d\n"
                     "    nExpiration  = %d\n"
                     "    nID          = %d\n"
                     "    nCancel      = %d\n"
                     "    setCancel    = %s\n"
                     "    nMinVer      = %d\n"
                     "    nMaxVer      = %d\n"
                     "    setSubVer    = %s\n"
                     "    nPriority    = %d\n"
                     "    strComment   = \"%s\"\n"
                     "    strStatusBar = \"%s\"\n"
                     ")\n",
                     nVersion, nRelayUntil, nExpiration, nID, nCancel, strSetCancel, nMinVer, nMaxVer, strSetSubVer,
                     nPriority, strComment, strStatusBar);
}

void CAlert::SetNull()
{
    CUnsignedAlert::SetNull();
    vchMsg.clear();
    vchSig.clear();
}

uint256 CAlert::GetHash() const
{
    return Hash(vchMsg.begin(), vchMsg.end());
}

bool CAlert::IsInEffect() const
{
    return GetAdjustedTime() < nExpiration;
}

bool CAlert::Cancels(const CAlert& alert) const
{
    if (!IsInEffect())
        return false; // an expired alert cancels nothing
    return alert.nID <= nCancel || setCancel.count(alert.nID) != 0;
}

bool CAlert::AppliesTo(int nVersionIn, const std::string& strSubVerIn) const
{
    return IsInEffect() && nMinVer <= nVersionIn && nVersionIn <= nMaxVer &&
           (setSubVer.empty() || setSubVer.count(strSubVerIn) != 0);
}

bool CAlert::AppliesToMe() const
{
    return AppliesTo(PROTOCOL_VERSION, FormatSubVersion(CLIENT_NAME, CLIENT_VERSION, std::vector<std::string>()));
}

bool CAlert::RelayTo(CNode* pnode) const
{
    if (!IsInEffect())
        return false;
    // setKnown is tested and set under the peer's send lock, so two threads
    // never both send one alert to one peer.
    LOCK(pnode->cs_vSend);
    // Until its "version" we know neither what the peer runs nor how to
    // talk to it.
    if (pnode->nVersion == 0)
        return false;
    if (!pnode->setKnown.insert(GetHash()).second)
        return false;
    if (AppliesTo(pnode->nVersion, pnode->strSubVer) || AppliesToMe() || GetAdjustedTime() < nRelayUntil) {
        pnode->PushMessage("alert", *this);
        return true;
    }
    return false;
}

bool CAlert::CheckSignature()
{
    const CPubKey key(Params().AlertKey());
    if (!key.Verify(Hash(vchMsg.begin(), vchMsg.end()), vchSig))
        return error("CAlert::CheckSignature() : verify signature failed");

    // Read into a copy, so that signed bytes that do not read leave this
    // alert as it was.
    CDataStream sMsg(vchMsg.begin(), vchMsg.end(), SER_NETWORK, PROTOCOL_VERSION);
    CUnsignedAlert content;
    sMsg >> content;
    *static_cast<CUnsignedAlert*>(this) = content;
    return true;
}

CAlert CAlert::getAlertByHash(const uint256& hash)
{
    LOCK(cs_mapAlerts);
    std::map<uint256, CAlert>::const_iterator it = mapAlerts.find(hash);
    return it == mapAlerts.end() ? CAlert() : it->second;
}

bool CAlert::ProcessAlert(bool fThread)
{
    if (!CheckSignature())
        return false;
    if (!IsInEffect())
        return false;

    // The highest identifier is reserved for the alert that says the key is
    // compromised, which cancels every other and never expires: whoever
    // stole the key must not be able to put a reassuring text there. Only
    // the one exact form is accepted.
    if (nID == INT_MAX) {
        if (!(nExpiration == INT_MAX && nCancel == INT_MAX - 1 && nMinVer == 0 && nMaxVer == INT_MAX &&
              setSubVer.empty() && nPriority == INT_MAX && strStatusBar == ALERT_KEY_COMPROMISED))
            return false;
    }

    const uint256 hash = GetHash();
    {
        LOCK(cs_mapAlerts);
        // Remove the alerts this one cancels, and those expired.
        for (std::map<uint256, CAlert>::iterator it = mapAlerts.begin(); it != mapAlerts.end();) {
            const CAlert& alert = it->second;
            if (Cancels(alert)) {
                LogPrint("alert", "cancelling alert %d\n", alert.nID);
                uiInterface.NotifyAlertChanged(it->first, CT_DELETED);
                it = mapAlerts.erase(it);
            } else if (!alert.IsInEffect()) {
                LogPrint("alert", "expiring alert %d\n", alert.nID);
                uiInterface.NotifyAlertChanged(it->first, CT_DELETED);
                it = mapAlerts.erase(it);
            } else {
                ++it;
            }
        }

        // A stored alert may cancel this one.
        for (const std::pair<const uint256, CAlert>& item : mapAlerts) {
            if (item.second.Cancels(*this)) {
                LogPrint("alert", "alert already cancelled by %d\n", item.second.nID);
                return false;
            }
        }

        // The same alert arrives from every peer that relays it: it is
        // announced, and the command run, only the first time.
        const bool fNew = mapAlerts.insert(std::make_pair(hash, *this)).second;
        if (fNew && AppliesToMe()) {
            uiInterface.NotifyAlertChanged(hash, CT_NEW);
            std::string strCmd = GetArg("-alertnotify", "");
            if (!strCmd.empty()) {
                // The text reaches a shell: only harmless characters, and
                // quoted as one word. SanitizeString keeps no quote, so the
                // quoting cannot be closed from inside.
                const std::string strQuoted = "'" + SanitizeString(strStatusBar) + "'";
                boost::replace_all(strCmd, "%s", strQuoted);
                if (fThread) {
                    boost::thread t(runCommand, strCmd);
                    t.detach();
                } else {
                    runCommand(strCmd);
                }
            }
        }
    }

    LogPrint("alert", "accepted alert %d, AppliesToMe()=%d\n", nID, AppliesToMe());
    return true;
}

std::vector<CAlertWarning> GetAlertWarnings()
{
    std::vector<CAlertWarning> vWarnings;
    LOCK(cs_mapAlerts);
    for (const std::pair<const uint256, CAlert>& item : mapAlerts) {
        const CAlert& alert = item.second;
        if (alert.AppliesToMe())
            vWarnings.push_back(CAlertWarning{alert.nPriority, alert.strStatusBar});
    }
    return vWarnings;
}
