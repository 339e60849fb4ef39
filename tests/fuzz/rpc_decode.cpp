// Fuzz target: the RPC decoders of caller-supplied hex, decoderawtransaction
// and decodescript, run through the command table.
// Input layout: byte 0 chooses the parameter text: even, the rest of the
// input written as lower-case hex (so every byte string reaches the
// decoders); odd, the rest taken as the text itself (malformed hex, blanks,
// stray bytes).
// Properties: each call either answers or fails with its documented error
// object (-22 "TX decode failed"; -8 for text that is not hex; never -1,
// which would mean an unexpected exception); an answer is written as JSON
// that reads back; a decoded transaction shows one entry per input and
// output, its id, and its inputs in the coinbase form exactly when it is a
// coinbase; a decoded script has "asm", a known "type", "reqSigs" exactly
// with "addresses", and "p2sh" last.
#include "core.h"
#include "json.h"
#include "rpcprotocol.h"
#include "rpcserver.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace json;

namespace {

void Require(bool f, const char* what)
{
    if (!f) {
        std::fprintf(stderr, "rpc_decode: %s\n", what);
        std::abort();
    }
}

// Runs one call; the result, or null after an allowed error.
Value Run(const std::string& strMethod, const std::string& strParam, int nAllowedCode)
{
    try {
        Value result = tableRPC.execute(strMethod, Array{strParam});
        Value reread;
        Require(Read(Write(result), reread), "answer is not JSON that reads back");
        return result;
    } catch (const Object& error) {
        Require(find_value(error, "code").get_int() == nAllowedCode, "unexpected error code");
    }
    return Value();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool fAsHex = (data[0] & 1) == 0;
    const std::string strRaw(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string strParam = fAsHex ? HexStr(strRaw.begin(), strRaw.end()) : strRaw;

    const Value tx = Run("decoderawtransaction", strParam, RPC_DESERIALIZATION_ERROR);
    if (!tx.is_null()) {
        // The text decodes to the bytes the command read.
        CDataStream ss(ParseHex(strParam), SER_NETWORK, PROTOCOL_VERSION);
        CTransaction txRead;
        ss >> txRead;
        const Object& obj = tx.get_obj();
        Require(find_value(obj, "txid").get_str() == txRead.GetHash().GetHex(), "txid differs");
        const Array& vin = find_value(obj, "vin").get_array();
        const Array& vout = find_value(obj, "vout").get_array();
        Require(vin.size() == txRead.vin.size() && vout.size() == txRead.vout.size(), "entry counts differ");
        for (const Value& in : vin)
            Require(!find_value(in.get_obj(), "coinbase").is_null() == txRead.IsCoinBase(), "input form wrong");
        Require(find_value(obj, "tx-comment").get_str() == txRead.strTxComment, "comment differs");
        Require(obj.back().first == "tx-comment", "block members on a decoded transaction");
    }

    // Empty text is the empty script; other text must be whole hex.
    const Value script = Run("decodescript", strParam, RPC_INVALID_PARAMETER);
    if (!script.is_null()) {
        const Object& obj = script.get_obj();
        Require(obj.front().first == "asm" && obj.back().first == "p2sh", "script members out of order");
        const std::string& strType = find_value(obj, "type").get_str();
        Require(strType == "nonstandard" || strType == "pubkey" || strType == "pubkeyhash" ||
                    strType == "scripthash" || strType == "multisig" || strType == "nulldata",
                "unknown type");
        const Value& reqSigs = find_value(obj, "reqSigs");
        const Value& addresses = find_value(obj, "addresses");
        Require(reqSigs.is_null() == addresses.is_null(), "reqSigs without addresses");
        if (!reqSigs.is_null())
            Require(reqSigs.get_int() >= 1 && (size_t)reqSigs.get_int() <= addresses.get_array().size(),
                    "more signatures required than addresses");
    } else {
        Require(!strParam.empty() && !IsHex(strParam), "hex text refused");
    }
    return 0;
}
