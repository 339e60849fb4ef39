// rpcrawtransaction.cpp - raw-transaction commands: decoding, fetching,
// creating, signing and sending transactions; the wallet's unspent outputs;
// the JSON forms of transactions and scripts (rpcrawtransaction.h).
//
// Handlers of the command table, declared in rpcserver.h. Transactions
// cross the interface as the lower-case hex of their network form
// (SER_NETWORK, PROTOCOL_VERSION).
//
// Locks: every command here runs under the dispatcher's cs_main (and
// cs_wallet with a wallet), which covers the chain and pool reads of
// signrawtransaction and sendrawtransaction and the pool submission.
//
// A failing command leaves no trace: the transaction it was building or
// signing and its temporary key store are dropped (given keys live in
// page-locked memory and are wiped), and nothing reaches the pool, the
// wallet or the peers.
#include "rpcrawtransaction.h"

#include "base58.h"
#include "core.h"
#include "keystore.h"
#include "main.h"
#include "net.h"
#include "rpcserver.h"
#include "rpcwallet.h"
#include "script.h"
#include "serialize.h"
#include "txdb-leveldb.h"
#include "txmempool.h"
#include "util.h"
#include "version.h"
#include "wallet.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

using namespace json;

// ---------------------------------------------------------------------------
// JSON forms

void ScriptPubKeyToJSON(const CScript& scriptPubKey, Object& out, bool fIncludeHex)
{
    txnouttype type;
    std::vector<CTxDestination> addresses;
    int nRequired;

    out.push_back(Pair("asm", scriptPubKey.ToString()));
    if (fIncludeHex)
        out.push_back(Pair("hex", HexStr(scriptPubKey.begin(), scriptPubKey.end())));

    if (!ExtractDestinations(scriptPubKey, type, addresses, nRequired)) {
        out.push_back(Pair("type", GetTxnOutputType(type)));
        return;
    }

    out.push_back(Pair("reqSigs", nRequired));
    out.push_back(Pair("type", GetTxnOutputType(type)));

    Array a;
    for (const CTxDestination& addr : addresses)
        a.push_back(CBrenvoAddress(addr).ToString());
    out.push_back(Pair("addresses", std::move(a)));
}

void TxToJSON(const CTransaction& tx, const uint256& hashBlock, Object& entry)
{
    AssertLockHeld(cs_main);
    entry.push_back(Pair("txid", tx.GetHash().GetHex()));
    entry.push_back(Pair("version", tx.nVersion));
    entry.push_back(Pair("time", tx.nTime));
    entry.push_back(Pair("locktime", tx.nLockTime));

    // Decided once: a transaction with one null input but no output is no
    // coinbase, and its input shows in the ordinary form.
    const bool fCoinBase = tx.IsCoinBase();
    Array vin;
    for (const CTxIn& txin : tx.vin) {
        Object in;
        if (fCoinBase) {
            in.push_back(Pair("coinbase", HexStr(txin.scriptSig.begin(), txin.scriptSig.end())));
        } else {
            in.push_back(Pair("txid", txin.prevout.hash.GetHex()));
            in.push_back(Pair("vout", txin.prevout.n));
            Object o;
            o.push_back(Pair("asm", txin.scriptSig.ToString()));
            o.push_back(Pair("hex", HexStr(txin.scriptSig.begin(), txin.scriptSig.end())));
            in.push_back(Pair("scriptSig", std::move(o)));
        }
        in.push_back(Pair("sequence", txin.nSequence));
        vin.push_back(std::move(in));
    }
    entry.push_back(Pair("vin", std::move(vin)));

    Array vout;
    for (unsigned int i = 0; i < tx.vout.size(); i++) {
        const CTxOut& txout = tx.vout[i];
        Object out;
        out.push_back(Pair("value", ValueFromAmount(txout.nValue)));
        out.push_back(Pair("n", i));
        Object o;
        ScriptPubKeyToJSON(txout.scriptPubKey, o, false);
        out.push_back(Pair("scriptPubKey", std::move(o)));
        vout.push_back(std::move(out));
    }
    entry.push_back(Pair("vout", std::move(vout)));
    entry.push_back(Pair("tx-comment", tx.strTxComment));

    if (hashBlock == 0)
        return;
    entry.push_back(Pair("blockhash", hashBlock.GetHex()));
    BlockMap::const_iterator mi = mapBlockIndex.find(hashBlock);
    if (mi == mapBlockIndex.end() || mi->second == nullptr)
        return;
    const CBlockIndex* pindex = mi->second;
    if (pindex->IsInMainChain()) {
        entry.push_back(Pair("confirmations", 1 + nBestHeight - pindex->nHeight));
        entry.push_back(Pair("blocktime", pindex->nTime));
    } else {
        entry.push_back(Pair("confirmations", 0));
    }
}

// ---------------------------------------------------------------------------
// Commands

// The one transaction a hex text starts with: read as far as the text holds
// hex pairs, bytes after the transaction ignored; -22 "TX decode failed"
// when the bytes hold no whole transaction.
static CTransaction DecodeHexTx(const std::string& strHex)
{
    CDataStream ssData(ParseHex(strHex), SER_NETWORK, PROTOCOL_VERSION);
    CTransaction tx;
    try {
        ssData >> tx;
    } catch (const std::exception&) {
        throw JSONRPCError(RPC_DESERIALIZATION_ERROR, "TX decode failed");
    }
    return tx;
}

Value getrawtransaction(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getrawtransaction <txid> [verbose=0]\n"
        "With verbose 0, returns a string of the\n"
        "serialized, hex-encoded data of <txid>.\n"
        "With verbose non-zero, returns an object\n"
        "with information about <txid>.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it

    // Malformed text is no error of its own: it names a hash that is found
    // nowhere.
    uint256 hash;
    hash.SetHex(params[0].get_str());

    bool fVerbose = false;
    if (params.size() > 1)
        fVerbose = (params[1].get_int64() != 0);

    CTransaction tx;
    uint256 hashBlock = 0;  // stays zero for a transaction of the pool
    if (!GetTransaction(hash, tx, hashBlock))
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "No information available about transaction");

    CDataStream ssTx(SER_NETWORK, PROTOCOL_VERSION);
    ssTx << tx;
    std::string strHex = HexStr(ssTx.begin(), ssTx.end());

    if (!fVerbose)
        return strHex;

    Object result;
    result.push_back(Pair("hex", std::move(strHex)));
    TxToJSON(tx, hashBlock, result);
    return result;
}

COutPoint OutPointFromInputObject(const Value& input)
{
    const Object& o = input.get_obj();

    const Value& txid_v = find_value(o, "txid");
    if (txid_v.type() != str_type)
        throw JSONRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, missing txid key");
    const std::string& txid = txid_v.get_str();
    if (!IsHex(txid))
        throw JSONRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, expected hex txid");

    const Value& vout_v = find_value(o, "vout");
    if (vout_v.type() != int_type)
        throw JSONRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, missing vout key");
    // Beyond the int range the accessor refuses the value (code -1).
    const int nOutput = vout_v.get_int();
    if (nOutput < 0)
        throw JSONRPCError(RPC_INVALID_PARAMETER, "Invalid parameter, vout must be positive");

    uint256 hash;
    hash.SetHex(txid);
    return COutPoint(hash, (unsigned int)nOutput);
}

// An output address of createrawtransaction or an entry of listunspent's
// filter: a valid key or script address of the selected network, not seen
// before in the same call.
static CBrenvoAddress NewAddressFromText(const std::string& strAddress, std::set<CBrenvoAddress>& setAddress)
{
    CBrenvoAddress address(strAddress);
    if (!address.IsValid())
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, std::string("Invalid Kovrel address: ") + strAddress);
    if (!setAddress.insert(address).second)
        throw JSONRPCError(RPC_INVALID_PARAMETER, std::string("Invalid parameter, duplicated address: ") + strAddress);
    return address;
}

Value createrawtransaction(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "createrawtransaction [{\"txid\":txid,\"vout\":n},...] {address:amount,...}\n"
        "Creates a transaction spending the given inputs\n"
        "(an array of objects holding a transaction id and an output number),\n"
        "sending to the given addresses.\n"
        "Returns the hex-encoded raw transaction.\n"
        "Note that the transaction's inputs are not signed, and\n"
        "it is neither stored in the wallet nor transmitted to the network.";
    if (fHelp || params.size() != 2)
        throw std::runtime_error(strHelp);

    RPCTypeCheck(params, {array_type, obj_type});

    const Array& inputs = params[0].get_array();
    const Object& sendTo = params[1].get_obj();

    // Version, time (adjusted now), lock time and comment keep the type's
    // defaults.
    CTransaction rawTx;

    for (const Value& input : inputs)
        rawTx.vin.push_back(CTxIn(OutPointFromInputObject(input)));

    std::set<CBrenvoAddress> setAddress;
    for (const Pair& s : sendTo) {
        const CBrenvoAddress address = NewAddressFromText(s.first, setAddress);
        CScript scriptPubKey;
        scriptPubKey.SetDestination(address.Get());
        const int64 nAmount = AmountFromValue(s.second);
        rawTx.vout.push_back(CTxOut(nAmount, scriptPubKey));
    }

    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << rawTx;
    return HexStr(ss.begin(), ss.end());
}

Value decoderawtransaction(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "decoderawtransaction <hex string>\n"
        "Returns a JSON object representing the serialized, hex-encoded transaction.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it

    RPCTypeCheck(params, {str_type});

    const CTransaction tx = DecodeHexTx(params[0].get_str());

    Object result;
    TxToJSON(tx, 0, result);
    return result;
}

Value decodescript(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "decodescript <hex string>\n"
        "Decode a hex-encoded script.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);

    RPCTypeCheck(params, {str_type});

    // The empty text is the empty script, which is valid.
    CScript script;
    if (!params[0].get_str().empty()) {
        std::vector<unsigned char> vch(ParseHexV(params[0], "argument"));
        script = CScript(vch.begin(), vch.end());
    }

    Object r;
    ScriptPubKeyToJSON(script, r, false);
    r.push_back(Pair("p2sh", CBrenvoAddress(script.GetID()).ToString()));
    return r;
}

// The hash types signrawtransaction takes by name (exact, case-sensitive).
static const std::map<std::string, int>& SigHashValues()
{
    // Built once, safely against concurrent first calls; never changed.
    static const std::map<std::string, int> mapSigHashValues = {
        {"ALL", SIGHASH_ALL},
        {"ALL|ANYONECANPAY", SIGHASH_ALL | SIGHASH_ANYONECANPAY},
        {"NONE", SIGHASH_NONE},
        {"NONE|ANYONECANPAY", SIGHASH_NONE | SIGHASH_ANYONECANPAY},
        {"SINGLE", SIGHASH_SINGLE},
        {"SINGLE|ANYONECANPAY", SIGHASH_SINGLE | SIGHASH_ANYONECANPAY},
    };
    return mapSigHashValues;
}

// The transactions of signrawtransaction's first parameter: as many as the
// bytes hold one after another. -22 "TX decode failed" when any read fails
// (a partial transaction at the end included), "Missing transaction" for
// none.
static std::vector<CTransaction> DecodeTxVariants(const std::string& strHex)
{
    CDataStream ssData(ParseHex(strHex), SER_NETWORK, PROTOCOL_VERSION);
    std::vector<CTransaction> txVariants;
    while (!ssData.empty()) {
        try {
            CTransaction tx;
            ssData >> tx;
            txVariants.push_back(std::move(tx));
        } catch (const std::exception&) {
            throw JSONRPCError(RPC_DESERIALIZATION_ERROR, "TX decode failed");
        }
    }
    if (txVariants.empty())
        throw JSONRPCError(RPC_DESERIALIZATION_ERROR, "Missing transaction");
    return txVariants;
}

// Enters the output scripts the chain and the memory pool know for the
// inputs of tx, one input at a time, so that an input whose previous
// transaction is nowhere (a null one included) only goes without an entry.
// A spent output still counts. Caller holds cs_main.
static void FetchPrevOutScripts(const CTransaction& tx, std::map<COutPoint, CScript>& mapPrevOut)
{
    CTxDB txdb("r");
    const std::map<uint256, CTxIndex> mapTestPoolEmpty;
    for (const CTxIn& txin : tx.vin) {
        CTransaction tempTx;
        tempTx.vin.push_back(txin);
        MapPrevTx mapPrevTx;
        bool fInvalid = false;
        if (!tempTx.FetchInputs(txdb, mapTestPoolEmpty, false, false, mapPrevTx, fInvalid))
            continue;
        const CTransaction& txPrev = *mapPrevTx[txin.prevout.hash].second;
        if (txin.prevout.n < txPrev.vout.size())
            mapPrevOut[txin.prevout] = txPrev.vout[txin.prevout.n].scriptPubKey;
    }
}

// Enters the previous outputs the caller describes (signrawtransaction's
// second parameter); with given keys (fGivenKeys) the redeem script of a
// pay-to-script-hash output goes into tempKeystore.
static void AddGivenPrevOuts(const Array& prevTxs, bool fGivenKeys, std::map<COutPoint, CScript>& mapPrevOut,
                             CBasicKeyStore& tempKeystore)
{
    for (const Value& p : prevTxs) {
        if (p.type() != obj_type)
            throw JSONRPCError(RPC_DESERIALIZATION_ERROR, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}");
        const Object& prevOut = p.get_obj();

        RPCTypeCheck(prevOut, {{"txid", str_type}, {"vout", int_type}, {"scriptPubKey", str_type}});

        const std::string& txidHex = find_value(prevOut, "txid").get_str();
        if (!IsHex(txidHex))
            throw JSONRPCError(RPC_DESERIALIZATION_ERROR, "txid must be hexadecimal");
        uint256 txid;
        txid.SetHex(txidHex);

        // Beyond the int range the accessor refuses the value (code -1).
        const int nOut = find_value(prevOut, "vout").get_int();
        if (nOut < 0)
            throw JSONRPCError(RPC_DESERIALIZATION_ERROR, "vout must be positive");

        const std::string& pkHex = find_value(prevOut, "scriptPubKey").get_str();
        if (!IsHex(pkHex))
            throw JSONRPCError(RPC_DESERIALIZATION_ERROR, "scriptPubKey must be hexadecimal");
        const std::vector<unsigned char> pkData(ParseHex(pkHex));
        const CScript scriptPubKey(pkData.begin(), pkData.end());

        const COutPoint outpoint(txid, (unsigned int)nOut);
        std::map<COutPoint, CScript>::const_iterator it = mapPrevOut.find(outpoint);
        if (it != mapPrevOut.end()) {
            if (it->second != scriptPubKey)
                throw JSONRPCError(RPC_DESERIALIZATION_ERROR, std::string("Previous output scriptPubKey mismatch:\n") +
                                                                  it->second.ToString() + "\nvs:\n" +
                                                                  scriptPubKey.ToString());
        } else {
            mapPrevOut[outpoint] = scriptPubKey;
        }

        if (fGivenKeys && scriptPubKey.IsPayToScriptHash()) {
            RPCTypeCheck(prevOut, {{"txid", str_type}, {"vout", int_type}, {"scriptPubKey", str_type},
                                   {"redeemScript", str_type}});
            const std::vector<unsigned char> rsData(ParseHexV(find_value(prevOut, "redeemScript"), "redeemScript"));
            // A script over 520 bytes is not stored, and can then sign
            // nothing.
            tempKeystore.AddCScript(CScript(rsData.begin(), rsData.end()));
        }
    }
}

Value signrawtransaction(const Array& params, bool fHelp)
{
    const std::string strHelp =
        "signrawtransaction <hex string> [{\"txid\":txid,\"vout\":n,\"scriptPubKey\":hex,\"redeemScript\":hex},...] [<privatekey1>,...] [sighashtype=\"ALL\"]\n"
        "Signs inputs of a raw transaction (serialized, hex-encoded).\n"
        "The second optional argument (may be null) is an array of previous transaction outputs that\n"
        "this transaction depends on but that may not yet be in the block chain.\n"
        "The third optional argument (may be null) is an array of base58-encoded private\n"
        "keys which, if given, are the only keys used to sign the transaction.\n"
        "The fourth optional argument is one of six texts: ALL, NONE, SINGLE,\n"
        "ALL|ANYONECANPAY, NONE|ANYONECANPAY or SINGLE|ANYONECANPAY.\n"
        "Returns an object with the keys:\n"
        "  hex : the raw transaction with signatures (hex-encoded string)\n"
        "  complete : 1 if the transaction has a complete set of signatures (0 if not)" +
        HelpRequiringPassphrase();
    if (fHelp || params.size() < 1 || params.size() > 4)
        throw std::runtime_error(strHelp);

    RPCTypeCheck(params, {str_type, array_type, array_type, str_type}, true);

    std::vector<CTransaction> txVariants = DecodeTxVariants(params[0].get_str());

    // The one that is signed; every variant contributes its signatures.
    CTransaction mergedTx(txVariants[0]);

    std::map<COutPoint, CScript> mapPrevOut;
    FetchPrevOutScripts(mergedTx, mapPrevOut);

    // Given keys, when present, are the only keys used.
    const bool fGivenKeys = params.size() > 2 && !params[2].is_null();
    CBasicKeyStore tempKeystore;
    if (fGivenKeys) {
        for (const Value& k : params[2].get_array()) {
            CBrenvoSecret vchSecret;
            if (!vchSecret.SetString(k.get_str()))
                throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key");
            // A secret outside the curve's range (zero, or not below the
            // order) has no public key and could sign nothing: it is left
            // out rather than handed to the store, which needs a valid key.
            const CKey key = vchSecret.GetKey();
            if (key.IsValid())
                tempKeystore.AddKey(key);
        }
    } else if (pwalletMain) {
        EnsureWalletIsUnlocked();
    }

    if (params.size() > 1 && !params[1].is_null())
        AddGivenPrevOuts(params[1].get_array(), fGivenKeys, mapPrevOut, tempKeystore);

    const CKeyStore& keystore = (fGivenKeys || !pwalletMain) ? static_cast<const CKeyStore&>(tempKeystore)
                                                             : static_cast<const CKeyStore&>(*pwalletMain);

    int nHashType = SIGHASH_ALL;
    if (params.size() > 3 && !params[3].is_null()) {
        const std::map<std::string, int>& mapSigHashValues = SigHashValues();
        std::map<std::string, int>::const_iterator it = mapSigHashValues.find(params[3].get_str());
        if (it == mapSigHashValues.end())
            throw JSONRPCError(RPC_INVALID_PARAMETER, "Invalid sighash param");
        nHashType = it->second;
    }
    const bool fHashSingle = ((nHashType & ~SIGHASH_ANYONECANPAY) == SIGHASH_SINGLE);

    bool fComplete = true;
    for (unsigned int i = 0; i < mergedTx.vin.size(); i++) {
        CTxIn& txin = mergedTx.vin[i];
        std::map<COutPoint, CScript>::const_iterator it = mapPrevOut.find(txin.prevout);
        if (it == mapPrevOut.end()) {
            fComplete = false;
            continue;
        }
        const CScript& prevPubKey = it->second;

        txin.scriptSig.clear();
        // With SINGLE, an input without an output of its index is not
        // signed here; it keeps only what the variants carry.
        if (!fHashSingle || i < mergedTx.vout.size())
            SignSignature(keystore, prevPubKey, mergedTx, i, nHashType);

        // A variant that lacks input i has nothing to add to it.
        for (const CTransaction& txv : txVariants) {
            if (i >= txv.vin.size())
                continue;
            txin.scriptSig = CombineSignatures(prevPubKey, mergedTx, i, txin.scriptSig, txv.vin[i].scriptSig);
        }
        if (!VerifyScript(txin.scriptSig, prevPubKey, mergedTx, i, STANDARD_SCRIPT_VERIFY_FLAGS, 0))
            fComplete = false;
    }

    CDataStream ssTx(SER_NETWORK, PROTOCOL_VERSION);
    ssTx << mergedTx;
    Object result;
    result.push_back(Pair("hex", HexStr(ssTx.begin(), ssTx.end())));
    result.push_back(Pair("complete", fComplete));
    return result;
}

Value sendrawtransaction(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "sendrawtransaction <hex string>\n"
        "Submits raw transaction (serialized, hex-encoded) to local node and network.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);

    RPCTypeCheck(params, {str_type});
    AssertLockHeld(cs_main); // the dispatcher holds it

    CTransaction tx = DecodeHexTx(params[0].get_str());
    const uint256 hashTx = tx.GetHash();

    // Already pooled: relayed again. Already in a block: refused.
    CTransaction existingTx;
    uint256 hashBlock = 0;
    if (GetTransaction(hashTx, existingTx, hashBlock)) {
        if (hashBlock != 0)
            throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY,
                               std::string("transaction already in block ") + hashBlock.GetHex());
    } else if (!AcceptToMemoryPool(mempool, tx, true, nullptr)) {
        // The pool has logged why.
        throw JSONRPCError(RPC_DESERIALIZATION_ERROR, "TX rejected");
    }
    RelayTransaction(tx, hashTx);

    return hashTx.GetHex();
}

Value listunspent(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "listunspent [minconf=1] [maxconf=9999999]  [\"address\",...]\n"
        "Returns an array of unspent transaction outputs\n"
        "with between minconf and maxconf (inclusive) confirmations,\n"
        "optionally only those paid to the given addresses.\n"
        "Each entry is an object with:\n"
        "{txid, vout, scriptPubKey, amount, confirmations}";
    if (fHelp || params.size() > 3)
        throw std::runtime_error(strHelp);

    RPCTypeCheck(params, {int_type, int_type, array_type});

    // Neither bound has a range limit.
    const int nMinDepth = params.size() > 0 ? params[0].get_int() : 1;
    const int nMaxDepth = params.size() > 1 ? params[1].get_int() : 9999999;

    // An empty list is no filter.
    std::set<CBrenvoAddress> setAddress;
    if (params.size() > 2) {
        for (const Value& input : params[2].get_array())
            NewAddressFromText(input.get_str(), setAddress);
    }

    // The dispatcher holds cs_main and cs_wallet (the command needs a
    // wallet); AvailableCoins takes both again, recursively.
    AssertLockHeld(pwalletMain->cs_wallet);
    std::vector<COutput> vecOutputs;
    pwalletMain->AvailableCoins(vecOutputs, false);

    // What an entry shows of its output script is the same for every output
    // paying that script: worked out once per script in this call (a
    // wallet has far fewer scripts than outputs).
    struct CScriptFields {
        bool fListed = false;      // passes the address filter
        bool fHasDest = false;
        std::string strAddress;    // with fHasDest
        const std::string* pstrAccount = nullptr; // the address book's label, when it has one
        std::string strScriptHex;
        bool fHasRedeem = false;
        std::string strRedeemHex;  // with fHasRedeem
    };
    std::map<CScript, CScriptFields> mapScriptFields;
    auto FieldsOf = [&](const CScript& scriptPubKey)
                        EXCLUSIVE_LOCKS_REQUIRED(pwalletMain->cs_wallet) -> const CScriptFields& {
        const auto found = mapScriptFields.find(scriptPubKey);
        if (found != mapScriptFields.end())
            return found->second;
        CScriptFields& f = mapScriptFields[scriptPubKey];
        CTxDestination dest;
        // Bare multisignature and other scripts without one destination
        // never pass a filter.
        f.fHasDest = ExtractDestination(scriptPubKey, dest);
        const CBrenvoAddress address = f.fHasDest ? CBrenvoAddress(dest) : CBrenvoAddress();
        f.fListed = setAddress.empty() || (f.fHasDest && setAddress.count(address));
        if (!f.fListed)
            return f;
        if (f.fHasDest) {
            f.strAddress = address.ToString();
            const auto it = pwalletMain->mapAddressBook.find(dest);
            if (it != pwalletMain->mapAddressBook.end())
                f.pstrAccount = &it->second;
        }
        f.strScriptHex = HexStr(scriptPubKey.begin(), scriptPubKey.end());
        // A pay-to-script-hash script's destination is its script identifier.
        const CScriptID* pScriptID = std::get_if<CScriptID>(&dest);
        if (f.fHasDest && scriptPubKey.IsPayToScriptHash() && pScriptID) {
            CScript redeemScript;
            if (pwalletMain->GetCScript(*pScriptID, redeemScript)) {
                f.fHasRedeem = true;
                f.strRedeemHex = HexStr(redeemScript.begin(), redeemScript.end());
            }
        }
        return f;
    };

    Array results;
    for (const COutput& out : vecOutputs) {
        if (out.nDepth < nMinDepth || out.nDepth > nMaxDepth)
            continue;
        const CScriptFields& f = FieldsOf(out.tx->vout[out.i].scriptPubKey);
        if (!f.fListed)
            continue;

        Object entry;
        entry.push_back(Pair("txid", out.tx->GetHash().GetHex()));
        entry.push_back(Pair("vout", out.i));
        if (f.fHasDest) {
            entry.push_back(Pair("address", f.strAddress));
            if (f.pstrAccount)
                entry.push_back(Pair("account", *f.pstrAccount));
        }
        entry.push_back(Pair("scriptPubKey", f.strScriptHex));
        if (f.fHasRedeem)
            entry.push_back(Pair("redeemScript", f.strRedeemHex));
        entry.push_back(Pair("amount", ValueFromAmount(out.tx->vout[out.i].nValue)));
        entry.push_back(Pair("confirmations", out.nDepth));
        results.push_back(std::move(entry));
    }
    return results;
}
