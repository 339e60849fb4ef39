// rpcmisc.cpp - node status and address utility commands: getinfo,
// address and public-key validation, message verification.
//
// Handlers of the command table, declared in rpcserver.h. None needs a
// wallet: without one (pwalletMain null) getinfo leaves its wallet members
// out and the validate commands answer "ismine" false. They change no
// stored state, except that getinfo's key-pool reading tops the pool up
// when the wallet is unlocked.
//
// Locks: every command here runs under the dispatcher's cs_main and, with a
// wallet, cs_wallet; getinfo takes cs_vNodes after them to count the peers,
// and cs_nWalletUnlockTime to read the unlock time.
#include "base58.h"
#include "chainparams.h"
#include "hash.h"
#include "key.h"
#include "main.h"
#include "net.h"
#include "netbase.h"
#include "rpcblockchain.h"
#include "rpcserver.h"
#include "rpcwallet.h"
#include "script.h"
#include "timedata.h"
#include "util.h"
#include "version.h"
#include "wallet.h"

#include <stdexcept>
#include <variant>

using namespace json;

// The wallet's details of one of its own destinations, appended to the
// validate commands' replies. Applied only to destinations the wallet owns,
// so pwalletMain exists.
class DescribeAddressVisitor
{
public:
    Object operator()(const CNoDestination&) const { return Object(); }

    Object operator()(const CKeyID& keyID) const
    {
        Object obj;
        // A key the store lacks stays invalid and shows as an empty text.
        CPubKey vchPubKey;
        pwalletMain->GetPubKey(keyID, vchPubKey);
        obj.push_back(Pair("isscript", false));
        obj.push_back(Pair("pubkey", HexStr(vchPubKey.begin(), vchPubKey.end())));
        obj.push_back(Pair("iscompressed", vchPubKey.IsCompressed()));
        return obj;
    }

    Object operator()(const CScriptID& scriptID) const
    {
        Object obj;
        obj.push_back(Pair("isscript", true));
        // A script the wallet does not hold stays empty.
        CScript subscript;
        pwalletMain->GetCScript(scriptID, subscript);
        std::vector<CTxDestination> addresses;
        txnouttype whichType;
        int nRequired;
        ExtractDestinations(subscript, whichType, addresses, nRequired);
        obj.push_back(Pair("script", GetTxnOutputType(whichType)));
        obj.push_back(Pair("hex", HexStr(subscript.begin(), subscript.end())));
        Array a;
        for (const CTxDestination& addr : addresses)
            a.push_back(CBrenvoAddress(addr).ToString());
        obj.push_back(Pair("addresses", std::move(a)));
        if (whichType == TX_MULTISIG)
            obj.push_back(Pair("sigsrequired", nRequired));
        return obj;
    }
};

// "ismine", the wallet's details when it is, and the address-book entry:
// the part of the validate commands' replies that asks the wallet.
static void PushWalletView(const CTxDestination& dest, Object& ret)
{
    const bool fMine = pwalletMain ? IsMine(*pwalletMain, dest) : false;
    ret.push_back(Pair("ismine", fMine));
    if (fMine) {
        Object detail = std::visit(DescribeAddressVisitor(), dest);
        ret.insert(ret.end(), detail.begin(), detail.end());
    }
    if (pwalletMain) {
        AssertLockHeld(pwalletMain->cs_wallet); // the dispatcher holds it
        std::map<CTxDestination, std::string>::const_iterator mi = pwalletMain->mapAddressBook.find(dest);
        if (mi != pwalletMain->mapAddressBook.end())
            ret.push_back(Pair("account", mi->second));
    }
}

Value getinfo(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getinfo\n"
        "Returns an object containing various state info.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it

    // The result of GetProxy is not used: an unset proxy stays invalid.
    proxyType proxy;
    GetProxy(NET_IPV4, proxy);

    Object obj, diff;
    obj.push_back(Pair("version", FormatFullVersion()));
    obj.push_back(Pair("protocolversion", (int)PROTOCOL_VERSION));
    if (pwalletMain) {
        obj.push_back(Pair("walletversion", pwalletMain->GetVersion()));
        // Spendable coins, then the immature rewards of mined and of staked
        // blocks.
        obj.push_back(Pair("balance", ValueFromAmount(pwalletMain->GetBalance())));
        obj.push_back(Pair("newmint", ValueFromAmount(pwalletMain->GetNewMint())));
        obj.push_back(Pair("stake", ValueFromAmount(pwalletMain->GetStake())));
    }
    obj.push_back(Pair("blocks", nBestHeight));
    obj.push_back(Pair("timeoffset", GetTimeOffset()));
    obj.push_back(Pair("moneysupply", ValueFromAmount(pindexBest ? pindexBest->nMoneySupply : 0)));
    {
        LOCK(cs_vNodes);
        obj.push_back(Pair("connections", (int)vNodes.size()));
    }
    obj.push_back(Pair("proxy", proxy.IsValid() ? proxy.ToStringIPPort() : std::string()));
    obj.push_back(Pair("ip", GetLocalAddress(nullptr).ToStringIP()));

    diff.push_back(Pair("proof-of-work", GetDifficulty()));
    diff.push_back(Pair("proof-of-stake", GetDifficulty(GetLastBlockIndex(pindexBest, true))));
    obj.push_back(Pair("difficulty", std::move(diff)));

    obj.push_back(Pair("testnet", Params().NetworkID() == CChainParams::TESTNET));
    if (pwalletMain) {
        // Reserving and returning the oldest entry tops the pool up first
        // (when unlocked), so the size is read after it.
        AssertLockHeld(pwalletMain->cs_wallet); // the dispatcher holds it
        obj.push_back(Pair("keypoololdest", pwalletMain->GetOldestKeyPoolTime()));
        obj.push_back(Pair("keypoolsize", (int)pwalletMain->setKeyPool.size()));
    }
    obj.push_back(Pair("paytxfee", ValueFromAmount(nTransactionFee)));
    obj.push_back(Pair("mininput", ValueFromAmount(nMinimumInputValue)));
    if (pwalletMain && pwalletMain->IsCrypted()) {
        // Under its lock: the timer's LockWallet writes it from another thread.
        LOCK(cs_nWalletUnlockTime);
        obj.push_back(Pair("unlocked_until", nWalletUnlockTime));
    }
    obj.push_back(Pair("errors", GetWarnings("statusbar")));
    return obj;
}

Value validateaddress(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "validateaddress <Kovreladdress>\n"
        "Return information about <Kovreladdress>.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);

    CBrenvoAddress address(params[0].get_str());
    const bool isValid = address.IsValid();

    Object ret;
    ret.push_back(Pair("isvalid", isValid));
    if (!isValid)
        return ret;

    const CTxDestination dest = address.Get();
    ret.push_back(Pair("address", address.ToString()));
    PushWalletView(dest, ret);
    return ret;
}

Value validatepubkey(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "validatepubkey <Kovrelpubkey>\n"
        "Return information about <Kovrelpubkey>.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);

    // Only the first parameter is read.
    const std::vector<unsigned char> vchPubKey = ParseHex(params[0].get_str());
    const CPubKey pubKey(vchPubKey);
    const bool isValid = pubKey.IsValid();

    Object ret;
    ret.push_back(Pair("isvalid", isValid));
    if (!isValid)
        return ret;

    const CKeyID keyID = pubKey.GetID();
    ret.push_back(Pair("address", CBrenvoAddress(keyID).ToString()));
    ret.push_back(Pair("iscompressed", pubKey.IsCompressed()));
    PushWalletView(keyID, ret);
    return ret;
}

Value verifymessage(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "verifymessage <Kovreladdress> <signature> <message>\n"
        "Verify a signed message";
    if (fHelp || params.size() != 3)
        throw std::runtime_error(strHelp);

    const std::string& strAddress = params[0].get_str();
    const std::string& strSign = params[1].get_str();
    const std::string& strMessage = params[2].get_str();

    // The address is judged before the signature is looked at.
    CBrenvoAddress addr(strAddress);
    if (!addr.IsValid())
        throw JSONRPCError(RPC_TYPE_ERROR, "Invalid address");
    CKeyID keyID;
    if (!addr.GetKeyID(keyID))
        throw JSONRPCError(RPC_TYPE_ERROR, "Address does not refer to key");

    bool fInvalid = false;
    const std::vector<unsigned char> vchSig = DecodeBase64(strSign.c_str(), &fInvalid);
    if (fInvalid)
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Malformed base64 encoding");

    CHashWriter ss(SER_GETHASH, 0);
    ss << strMessageMagic;
    ss << strMessage;

    CPubKey pubkey;
    if (!pubkey.RecoverCompact(ss.GetHash(), vchSig))
        return false;
    return pubkey.GetID() == keyID;
}
