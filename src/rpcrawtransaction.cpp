// rpcrawtransaction.cpp - raw-transaction commands: decoding, fetching,
// creating, signing and sending transactions; the wallet's unspent outputs.
//
// Handlers of the command table, declared in rpcserver.h. The commands here
// are not built yet: each handler already has its usage line, help text and
// parameter-count check, and answers a call that passes the check with its
// help text as well (code -1 through the dispatcher), so the table, the help
// listing and the dispatcher's rules work in full. Building a command
// replaces its last line with the body.
#include "rpcserver.h"

#include <stdexcept>

using namespace json;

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
    throw std::runtime_error(strHelp); // not built yet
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
    throw std::runtime_error(strHelp); // not built yet
}

Value decodescript(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "decodescript <hex string>\n"
        "Decode a hex-encoded script.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    throw std::runtime_error(strHelp); // not built yet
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
