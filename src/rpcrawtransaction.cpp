// rpcrawtransaction.cpp - raw-transaction commands: decoding, fetching,
// creating, signing and sending transactions; the wallet's unspent outputs;
// the JSON forms of transactions and scripts (rpcrawtransaction.h).
//
// Handlers of the command table, declared in rpcserver.h. decodescript,
// decoderawtransaction and getrawtransaction are built; the others are not
// yet: each already has its usage line, help text and parameter-count check,
// and answers a call that passes the check with its help text as well (code
// -1 through the dispatcher). Building one replaces its last line with the
// body.
#include "rpcrawtransaction.h"

#include "base58.h"
#include "core.h"
#include "main.h"
#include "rpcserver.h"
#include "script.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <stdexcept>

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
    std::map<uint256, CBlockIndex*>::const_iterator mi = mapBlockIndex.find(hashBlock);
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
    throw std::runtime_error(strHelp); // not built yet
}

Value decoderawtransaction(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "decoderawtransaction <hex string>\n"
        "Returns a JSON object representing the serialized, hex-encoded transaction.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);

    RPCTypeCheck(params, {str_type});

    // Read as far as the text holds hex pairs; bytes after the transaction
    // are ignored.
    CDataStream ssData(ParseHex(params[0].get_str()), SER_NETWORK, PROTOCOL_VERSION);
    CTransaction tx;
    try {
        ssData >> tx;
    } catch (const std::exception&) {
        throw JSONRPCError(RPC_DESERIALIZATION_ERROR, "TX decode failed");
    }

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

Value signrawtransaction(const Array& params, bool fHelp)
{
    static const char* const strHelp =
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
        "  complete : 1 if the transaction has a complete set of signatures (0 if not)";
    if (fHelp || params.size() < 1 || params.size() > 4)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
}

Value sendrawtransaction(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "sendrawtransaction <hex string>\n"
        "Submits raw transaction (serialized, hex-encoded) to local node and network.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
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
    throw std::runtime_error(strHelp); // not built yet
}
