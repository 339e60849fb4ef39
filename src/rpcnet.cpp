// rpcnet.cpp - network and alert commands: connection counts, peer
// details, added nodes, pings, traffic totals and signed alerts.
//
// Handlers of the command table, declared in rpcserver.h. getconnectioncount,
// getpeerinfo, ping and sendalert are not thread-safe: the dispatcher holds
// cs_main (and cs_wallet) for them, and they take cs_vNodes after those.
// addnode, getaddednodeinfo and getnettotals are thread-safe and take no
// chain lock. cs_vAddedNodes and cs_vNodes are never held together: the
// added-node list is copied under its own lock first, names are resolved
// with no lock held, and only then is the peer table searched.
//
// The handlers keep no state of their own. A peer that "addnode ... onetry"
// opens gets no reference for this side: ConnectNode gives a new peer only
// the table's reference, which the socket thread returns when the peer
// leaves the table, so the peer is freed like any other.
#include "rpcserver.h"

#include "alert.h"
#include "chainparams.h"
#include "hash.h"
#include "key.h"
#include "net.h"
#include "netbase.h"
#include "serialize.h"
#include "timedata.h"
#include "util.h"
#include "version.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace json;

Value getconnectioncount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getconnectioncount\n"
        "Returns the number of connections to other nodes.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    LOCK(cs_vNodes);
    return static_cast<int>(vNodes.size());
}

namespace {

// A snapshot of every peer in table order, taken under cs_vNodes.
void CopyNodeStats(std::vector<CNodeStats>& vstats)
{
    vstats.clear();
    LOCK(cs_vNodes);
    vstats.reserve(vNodes.size());
    for (const CNode* pnode : vNodes) {
        vstats.emplace_back();
        pnode->copyStats(vstats.back());
    }
}

} // namespace

Value getpeerinfo(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getpeerinfo\n"
        "Returns data about each connected network node.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    std::vector<CNodeStats> vstats;
    CopyNodeStats(vstats);

    Array ret;
    for (const CNodeStats& stats : vstats) {
        Object obj;
        obj.push_back(Pair("addr", stats.addrName));
        if (!stats.addrLocal.empty())
            obj.push_back(Pair("addrlocal", stats.addrLocal));
        obj.push_back(Pair("services", strprintf("%08x", stats.nServices)));
        obj.push_back(Pair("lastsend", stats.nLastSend));
        obj.push_back(Pair("lastrecv", stats.nLastRecv));
        obj.push_back(Pair("bytessent", stats.nSendBytes));
        obj.push_back(Pair("bytesrecv", stats.nRecvBytes));
        obj.push_back(Pair("blocksrequested", stats.nBlocksRequested));
        obj.push_back(Pair("conntime", stats.nTimeConnected));
        obj.push_back(Pair("timeoffset", stats.nTimeOffset));
        obj.push_back(Pair("pingtime", stats.dPingTime));
        if (stats.dPingWait > 0.0)
            obj.push_back(Pair("pingwait", stats.dPingWait));
        obj.push_back(Pair("version", stats.nVersion));
        obj.push_back(Pair("subver", stats.strSubVer));
        obj.push_back(Pair("inbound", stats.fInbound));
        obj.push_back(Pair("startingheight", stats.nStartingHeight));
        obj.push_back(Pair("banscore", stats.nMisbehavior));
        obj.push_back(Pair("syncnode", stats.fSyncNode));
        ret.push_back(std::move(obj));
    }
    return ret;
}

Value addnode(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "addnode <node> <add|remove|onetry>\n"
        "Attempts to add or remove <node> from the added node list, or tries a connection to <node> once.";
    std::string strCommand;
    if (params.size() == 2)
        strCommand = params[1].get_str();
    if (fHelp || params.size() != 2 || (strCommand != "onetry" && strCommand != "add" && strCommand != "remove"))
        throw std::runtime_error(strHelp);

    const std::string strNode = params[0].get_str();

    if (strCommand == "onetry") {
        // Whether it connects is not reported. The new peer carries only the
        // table's reference, so nothing is held here.
        CAddress addr;
        ConnectNode(addr, strNode.c_str());
        return Value();
    }

    LOCK(cs_vAddedNodes);
    std::vector<std::string>::iterator it = std::find(vAddedNodes.begin(), vAddedNodes.end(), strNode);
    if (strCommand == "add") {
        if (it != vAddedNodes.end())
            throw JSONRPCError(RPC_CLIENT_NODE_ALREADY_ADDED, "Error: Node already added");
        vAddedNodes.push_back(strNode);
    } else {
        if (it == vAddedNodes.end())
            throw JSONRPCError(RPC_CLIENT_NODE_NOT_ADDED, "Error: Node has not been added.");
        vAddedNodes.erase(it);
    }
    return Value();
}

Value getaddednodeinfo(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getaddednodeinfo <dns> [node]\n"
        "Returns information about the given added node, or about all added nodes\n"
        "(nodes added with onetry are not listed here).\n"
        "If dns is false, only the list of added nodes is given,\n"
        "otherwise connection information too.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);

    const bool fDns = params[0].get_bool();

    std::vector<std::string> vNames;
    if (params.size() == 1) {
        LOCK(cs_vAddedNodes);
        vNames = vAddedNodes;
    } else {
        const std::string strNode = params[1].get_str();
        LOCK(cs_vAddedNodes);
        std::vector<std::string>::const_iterator it = std::find(vAddedNodes.begin(), vAddedNodes.end(), strNode);
        if (it != vAddedNodes.end())
            vNames.push_back(*it);
    }
    if (params.size() == 2 && vNames.empty())
        throw JSONRPCError(RPC_CLIENT_NODE_NOT_ADDED, "Error: Node has not been added.");

    if (!fDns) {
        // Every pair carries the same name.
        Object ret;
        for (const std::string& strName : vNames)
            ret.push_back(Pair("addednode", strName));
        return ret;
    }

    // Names that do not resolve are answered at once; the others wait for
    // the peer table, searched under one hold of its lock.
    Array ret;
    std::vector<std::pair<std::string, std::vector<CService> > > vResolved;
    for (const std::string& strName : vNames) {
        std::vector<CService> vservNode;
        if (Lookup(strName.c_str(), vservNode, Params().GetDefaultPort(), fNameLookup, 0)) {
            vResolved.push_back(std::make_pair(strName, vservNode));
        } else {
            Object obj;
            obj.push_back(Pair("addednode", strName));
            obj.push_back(Pair("connected", false));
            obj.push_back(Pair("addresses", Array()));
            ret.push_back(std::move(obj));
        }
    }

    LOCK(cs_vNodes);
    for (const std::pair<std::string, std::vector<CService> >& resolved : vResolved) {
        Object obj;
        obj.push_back(Pair("addednode", resolved.first));
        Array addresses;
        bool fConnected = false;
        for (const CService& addrNode : resolved.second) {
            Object node;
            node.push_back(Pair("address", addrNode.ToString()));
            const CNode* pnodeFound = nullptr;
            for (const CNode* pnode : vNodes) {
                if (static_cast<const CService&>(pnode->addr) == addrNode) {
                    pnodeFound = pnode;
                    break;
                }
            }
            if (pnodeFound != nullptr) {
                fConnected = true;
                node.push_back(Pair("connected", pnodeFound->fInbound ? "inbound" : "outbound"));
            } else {
                node.push_back(Pair("connected", "false"));
            }
            addresses.push_back(std::move(node));
        }
        obj.push_back(Pair("connected", fConnected));
        obj.push_back(Pair("addresses", std::move(addresses)));
        ret.push_back(std::move(obj));
    }
    return ret;
}

Value ping(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "ping\n"
        "Requests that a ping be sent to all other nodes, to measure ping time.\n"
        "The results appear in the pingtime and pingwait fields of getpeerinfo, in decimal seconds.\n"
        "The ping is queued with all other commands, so it measures the processing backlog, not only the network.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    LOCK(cs_vNodes);
    for (CNode* pnode : vNodes)
        pnode->fPingQueued = true;
    return Value();
}

Value getnettotals(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getnettotals\n"
        "Returns information about network traffic: bytes in, bytes out,\n"
        "and the current time.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    Object obj;
    obj.push_back(Pair("totalbytesrecv", CNode::GetTotalBytesRecv()));
    obj.push_back(Pair("totalbytessent", CNode::GetTotalBytesSent()));
    obj.push_back(Pair("timemillis", GetTimeMillis()));
    return obj;
}

Value sendalert(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "sendalert <message> <privatekey> <minver> <maxver> <priority> <id> [cancelupto]\n"
        "<message> is the alert text message\n"
        "<privatekey> is the hex string of the alert master private key\n"
        "<minver> is the minimum applicable internal client version\n"
        "<maxver> is the maximum applicable internal client version\n"
        "<priority> is the integer priority number\n"
        "<id> is the alert id\n"
        "[cancelupto] cancels all alert ids up to this number\n"
        "Returns true or false.";
    if (fHelp || params.size() < 6)
        throw std::runtime_error(strHelp);

    CAlert alert;
    CKey key;

    alert.strStatusBar = params[0].get_str();
    alert.nMinVer = params[2].get_int();
    alert.nMaxVer = params[3].get_int();
    alert.nPriority = params[4].get_int();
    alert.nID = params[5].get_int();
    if (params.size() > 6)
        alert.nCancel = params[6].get_int();
    alert.nVersion = PROTOCOL_VERSION;
    // Relayed and in effect for 365 days of the adjusted clock.
    alert.nRelayUntil = GetAdjustedTime() + 365 * 24 * 60 * 60;
    alert.nExpiration = GetAdjustedTime() + 365 * 24 * 60 * 60;

    CDataStream sMsg(SER_NETWORK, PROTOCOL_VERSION);
    sMsg << static_cast<const CUnsignedAlert&>(alert);
    alert.vchMsg = std::vector<unsigned char>(sMsg.begin(), sMsg.end());

    {
        // The secret is copied into locked memory, wiped when it goes. A
        // key that does not load stays invalid and fails to sign below.
        const std::vector<unsigned char> vchPrivKey = ParseHex(params[1].get_str());
        CPrivKey privkey(vchPrivKey.begin(), vchPrivKey.end());
        key.SetPrivKey(privkey, false);
    }
    if (!key.IsValid() || !key.Sign(Hash(alert.vchMsg.begin(), alert.vchMsg.end()), alert.vchSig))
        throw std::runtime_error("Unable to sign alert, check private key?\n");
    if (!alert.ProcessAlert())
        throw std::runtime_error("Failed to process alert.\n");

    {
        LOCK(cs_vNodes);
        for (CNode* pnode : vNodes)
            alert.RelayTo(pnode);
    }

    Object result;
    result.push_back(Pair("strStatusBar", alert.strStatusBar));
    result.push_back(Pair("nVersion", alert.nVersion));
    result.push_back(Pair("nMinVer", alert.nMinVer));
    result.push_back(Pair("nMaxVer", alert.nMaxVer));
    result.push_back(Pair("nPriority", alert.nPriority));
    result.push_back(Pair("nID", alert.nID));
    if (alert.nCancel > 0)
        result.push_back(Pair("nCancel", alert.nCancel));
    return result;
}
