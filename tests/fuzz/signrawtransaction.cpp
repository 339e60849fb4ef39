// Fuzz target: signrawtransaction through the command table, on a
// regression-test chain that holds one spendable coinbase, without a wallet.
// Input layout: byte 0 holds flags; the rest is split at each 0xff byte into
// fields.
//  - flags bit 0: field 0 is taken as the transaction text itself (malformed
//    hex, blanks, stray bytes) instead of being written as hex (so that every
//    byte string, one or several transactions, reaches the decoder);
//  - bit 1: the previous-output table is given: the fields after field 0,
//    four at a time, are "txid" (as hex, or the chain's coinbase id when the
//    field is empty), "vout" (the field's first byte as a signed number, 0
//    when empty), "scriptPubKey" (as hex; "x" when the field is exactly "x")
//    and "redeemScript" (as hex, left out when the field is empty);
//  - bit 2: keys are given: the compressed key of secret 2 (whose
//    pay-to-key-hash script is 76a91406afd46bcdfd22ef94ac122aa11f241244a37ecc88ac),
//    a text that is no key, and a zero secret, as bits 5 to 7 choose;
//  - bits 3 and 4: the hash type: none, null, one of the six names (by the
//    next field's first byte), or a name that is not one.
// Properties: the call answers or fails with one of the command's own error
// objects (-22, -3, -5, -8; -1 only for a vout out of the int range, which
// the layout cannot make); an answer is {"hex", "complete"} whose hex
// decodes to a transaction with the first variant's inputs (previous
// outputs and sequences) and outputs; a transaction without inputs is
// complete.
#include "../test_state.h"

#include "../chain_fixture.h"

#include "base58.h"
#include "core.h"
#include "wallet.h"
#include "json.h"
#include "rpcprotocol.h"
#include "rpcserver.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <boost/filesystem.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace json;

namespace {

void Require(bool f, const char* what)
{
    if (!f) {
        std::fprintf(stderr, "signrawtransaction: %s\n", what);
        std::abort();
    }
}

// The chain, made once and kept for the process; its directory is removed
// at exit.
struct CFuzzChain {
    chaintest::CChainNode* pnode = nullptr;
    std::string strCoinbaseTxid;
    std::string strSecret;  // secret 2, compressed

    CFuzzChain()
    {
        fPrintToConsole = false;
        fPrintToDebugLog = false;
        pwalletMain = nullptr;
        pnode = new chaintest::CChainNode(CChainParams::REGTEST, "kovrel-fuzz-signraw");
        const std::vector<CBlock> vBlocks = pnode->Extend(pindexGenesisBlock, 1);
        strCoinbaseTxid = vBlocks[0].vtx[0].GetHash().GetHex();
        unsigned char vchSecret[32] = {};
        vchSecret[31] = 2;
        CKey key;
        key.Set(vchSecret, vchSecret + 32, true);
        strSecret = CBrenvoSecret(key).ToString();
        static boost::filesystem::path dir = pnode->dir;
        std::atexit([]() {
            boost::system::error_code ec;
            boost::filesystem::remove_all(dir, ec);
        });
    }
};

const CFuzzChain& Chain()
{
    static const CFuzzChain* pchain = new CFuzzChain();
    return *pchain;
}

std::string Hex(const std::string& str)
{
    return HexStr(str.begin(), str.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const CFuzzChain& chain = Chain();
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];

    std::vector<std::string> vFields(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0xff)
            vFields.emplace_back();
        else
            vFields.back().push_back(static_cast<char>(data[i]));
    }
    size_t nNext = 1;

    const std::string strTx = (flags & 1) ? vFields[0] : Hex(vFields[0]);
    Array params{strTx};

    Value prevTxs;
    if (flags & 2) {
        Array a;
        for (; nNext + 4 <= vFields.size(); nNext += 4) {
            const std::string& strTxid = vFields[nNext];
            const std::string& strVout = vFields[nNext + 1];
            const std::string& strScript = vFields[nNext + 2];
            const std::string& strRedeem = vFields[nNext + 3];
            Object o;
            o.push_back(Pair("txid", strTxid.empty() ? chain.strCoinbaseTxid : Hex(strTxid)));
            o.push_back(Pair("vout", strVout.empty() ? 0 : (int)(signed char)strVout[0]));
            o.push_back(Pair("scriptPubKey", strScript == "x" ? strScript : Hex(strScript)));
            if (!strRedeem.empty())
                o.push_back(Pair("redeemScript", Hex(strRedeem)));
            a.push_back(std::move(o));
        }
        prevTxs = std::move(a);
    }

    Value keys;
    if (flags & 4) {
        Array a;
        if (flags & 0x20)
            a.push_back(chain.strSecret);
        if (flags & 0x40)
            a.push_back("no key at all");
        if (flags & 0x80) {
            CBrenvoSecret zero;
            const unsigned char vchZero[32] = {};
            zero.SetData(Params().Base58Prefix(CChainParams::SECRET_KEY), vchZero, sizeof(vchZero));
            a.push_back(zero.ToString());
        }
        keys = std::move(a);
    }

    static const char* const pszHashTypes[] = {"ALL", "NONE", "SINGLE", "ALL|ANYONECANPAY", "NONE|ANYONECANPAY",
                                               "SINGLE|ANYONECANPAY"};
    const int nHashMode = (flags >> 3) & 3;
    if (nHashMode != 0 || !keys.is_null() || !prevTxs.is_null()) {
        params.push_back(prevTxs);
        params.push_back(keys);
    }
    if (nHashMode == 1) {
        params.push_back(Value());
    } else if (nHashMode == 2) {
        const unsigned char c = nNext < vFields.size() && !vFields[nNext].empty() ? vFields[nNext][0] : 0;
        params.push_back(pszHashTypes[c % 6]);
    } else if (nHashMode == 3) {
        params.push_back("all");
    }

    Value result;
    try {
        result = tableRPC.execute("signrawtransaction", params);
    } catch (const Object& error) {
        const int nCode = find_value(error, "code").get_int();
        Require(nCode == RPC_DESERIALIZATION_ERROR || nCode == RPC_TYPE_ERROR || nCode == RPC_INVALID_ADDRESS_OR_KEY ||
                    nCode == RPC_INVALID_PARAMETER,
                "unexpected error code");
        Require(nCode != RPC_INVALID_PARAMETER || nHashMode == 3 || (flags & 4), "-8 without a cause");
        return 0;
    }

    const Object& obj = result.get_obj();
    Require(obj.size() == 2 && obj[0].first == "hex" && obj[1].first == "complete", "answer has other members");
    Require(obj[1].second.type() == bool_type, "complete is no bool");
    CDataStream ssOut(ParseHex(obj[0].second.get_str()), SER_NETWORK, PROTOCOL_VERSION);
    CTransaction txOut;
    ssOut >> txOut;
    Require(ssOut.empty(), "answer holds more than one transaction");

    CDataStream ssIn(ParseHex(strTx), SER_NETWORK, PROTOCOL_VERSION);
    CTransaction txFirst;
    ssIn >> txFirst;
    Require(txOut.vin.size() == txFirst.vin.size() && txOut.vout == txFirst.vout, "inputs or outputs changed");
    for (size_t i = 0; i < txOut.vin.size(); i++)
        Require(txOut.vin[i].prevout == txFirst.vin[i].prevout && txOut.vin[i].nSequence == txFirst.vin[i].nSequence,
                "an input's reference changed");
    Require(txOut.nTime == txFirst.nTime && txOut.nLockTime == txFirst.nLockTime &&
                txOut.strTxComment == txFirst.strTxComment,
            "a field changed");
    if (txOut.vin.empty())
        Require(obj[1].second.get_bool(), "no inputs but incomplete");
    return 0;
}
