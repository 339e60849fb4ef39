// Tests of the transaction and script views: the script form of every
// output kind (with and without its hex), decodescript with its script
// address, decoderawtransaction of known bytes and of bad ones, the block
// members TxToJSON adds for main-chain, side-branch and unknown blocks, and
// getrawtransaction of transactions in blocks and in the pool. Then the
// raw-transaction commands on a chain with a wallet: creating, signing with
// given keys and with the wallet (a 2-of-3 multisignature merged from two
// signers, variants of unequal length, the hash types), sending, and every
// refusal; listunspent's entries for a wallet with known coins of every
// output kind, under each depth range and address filter. Expected
// texts, hashes and addresses were worked out independently of this code
// from the serialized forms (main network prefixes).
#include "test_state.h"

#include "rpcrawtransaction.h"

#include "chain_fixture.h"
#include "log_capture.h"
#include "rpc_test_util.h"
#include "rpc_wallet_fixture.h"

#include "base58.h"
#include "chainparams.h"
#include "core.h"
#include "main.h"
#include "rpcserver.h"
#include "script.h"
#include "txmempool.h"
#include "util.h"
#include "version.h"
#include "wallet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace json;
using chaintest::CChainNode;
using rpctest::CallError;
using rpctest::ExpectError;
using rpctest::HelpText;
using rpctest::Names;
using rpctest::Without;
using namespace rpctest::known;
using testutil::CQuietLog;

namespace {

const std::string MULTI_2_OF_3 = "5221" + G + "21" + G2 + "21" + G3 + "53ae";

CScript ScriptFromHex(const std::string& strHex)
{
    const std::vector<unsigned char> vch = ParseHex(strHex);
    return CScript(vch.begin(), vch.end());
}

using rpctest::Call;

// Script forms and decoding run on the main network.
class ScriptViewTest : public ::testing::Test
{
protected:
    void SetUp() override { SelectParams(CChainParams::MAIN); }
};

TEST_F(ScriptViewTest, ScriptFormOfEveryOutputKind)
{
    struct Case {
        const char* pszName;
        std::string strHex;
        std::string strJson;  // without "hex"
    };
    const Case cases[] = {
        {"pay to key", "21" + G + "ac",
         "{\"asm\":\"" + G + " OP_CHECKSIG\",\"reqSigs\":1,\"type\":\"pubkey\",\"addresses\":[\"" + ADDR_G + "\"]}"},
        {"pay to key hash", "76a91406afd46bcdfd22ef94ac122aa11f241244a37ecc88ac",
         "{\"asm\":\"OP_DUP OP_HASH160 06afd46bcdfd22ef94ac122aa11f241244a37ecc OP_EQUALVERIFY OP_CHECKSIG\","
         "\"reqSigs\":1,\"type\":\"pubkeyhash\",\"addresses\":[\"" + ADDR_G2 + "\"]}"},
        {"pay to script hash", "a9144c72901bbfedcb86eef17d0e94b36dbc3c9f391287",
         "{\"asm\":\"OP_HASH160 4c72901bbfedcb86eef17d0e94b36dbc3c9f3912 OP_EQUAL\",\"reqSigs\":1,"
         "\"type\":\"scripthash\",\"addresses\":[\"DC7K8osnvgwgGjXxD6ESTthghbJSkzbTxj\"]}"},
        // One address per key, in script order.
        {"bare 2-of-3", MULTI_2_OF_3,
         "{\"asm\":\"2 " + G + " " + G2 + " " + G3 + " 3 OP_CHECKMULTISIG\",\"reqSigs\":2,\"type\":\"multisig\","
         "\"addresses\":[\"" + ADDR_G + "\",\"" + ADDR_G2 + "\",\"" + ADDR_G3 + "\"]}"},
        // Counts that disagree (2 of 1): recognised as multisignature, but
        // no destination is extracted.
        {"2-of-1", "5221" + G + "51ae", "{\"asm\":\"2 " + G + " 1 OP_CHECKMULTISIG\",\"type\":\"multisig\"}"},
        // A 4-byte push shows as a signed number.
        {"data carrier", "6a04deadbeef", "{\"asm\":\"OP_RETURN -1874767326\",\"type\":\"nulldata\"}"},
        {"data carrier of two pushes", "6a01010102", "{\"asm\":\"OP_RETURN 1 2\",\"type\":\"nonstandard\"}"},
        {"empty", "", "{\"asm\":\"\",\"type\":\"nonstandard\"}"},
        {"opcodes", "755100", "{\"asm\":\"OP_DROP 1 0\",\"type\":\"nonstandard\"}"},
        {"long push", "05" + std::string("0102030405"), "{\"asm\":\"0102030405\",\"type\":\"nonstandard\"}"},
        // A push running past the end.
        {"cut push", "51020a", "{\"asm\":\"1 [error]\",\"type\":\"nonstandard\"}"},
        {"cut pushdata", "4c", "{\"asm\":\"[error]\",\"type\":\"nonstandard\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const CScript script = ScriptFromHex(c.strHex);
        Object obj;
        ScriptPubKeyToJSON(script, obj, false);
        EXPECT_EQ(Write(obj), c.strJson);

        // With the hex: second, after "asm"; appended to what the object
        // already holds.
        Object withHex{Pair("before", 1)};
        ScriptPubKeyToJSON(script, withHex, true);
        ASSERT_GE(withHex.size(), 4u);
        EXPECT_EQ(withHex[0], Pair("before", 1));
        EXPECT_EQ(withHex[2], Pair("hex", c.strHex));
        EXPECT_EQ(Without(withHex, {"before", "hex"}), obj);
    }
}

TEST_F(ScriptViewTest, DecodeScriptAddsTheScriptAddress)
{
    struct Case {
        std::string strHex;
        std::string strJson;
    };
    const Case cases[] = {
        // The empty script is valid and has an address too.
        {"", "{\"asm\":\"\",\"type\":\"nonstandard\",\"p2sh\":\"DMbDViy1z4gweDFaYCyayvnPFUERB5Hymk\"}"},
        {"51", "{\"asm\":\"1\",\"type\":\"nonstandard\",\"p2sh\":\"DR2Fj7x2oFeirnXMKNFCHMVf9RDvGeh9tx\"}"},
        {"76a91406afd46bcdfd22ef94ac122aa11f241244a37ecc88ac",
         "{\"asm\":\"OP_DUP OP_HASH160 06afd46bcdfd22ef94ac122aa11f241244a37ecc OP_EQUALVERIFY OP_CHECKSIG\","
         "\"reqSigs\":1,\"type\":\"pubkeyhash\",\"addresses\":[\"" + ADDR_G2 + "\"],"
         "\"p2sh\":\"DGWx95utY1B8xQxEkJYeJLvhiqCUSitrB6\"}"},
        {MULTI_2_OF_3,
         "{\"asm\":\"2 " + G + " " + G2 + " " + G3 + " 3 OP_CHECKMULTISIG\",\"reqSigs\":2,\"type\":\"multisig\","
         "\"addresses\":[\"" + ADDR_G + "\",\"" + ADDR_G2 + "\",\"" + ADDR_G3 + "\"],"
         "\"p2sh\":\"D79LeYVMUwHvpgCn2nW2opLg2jftZQwZoj\"}"},
        {"6a04deadbeef", "{\"asm\":\"OP_RETURN -1874767326\",\"type\":\"nulldata\","
                         "\"p2sh\":\"" + CBrenvoAddress(ScriptFromHex("6a04deadbeef").GetID()).ToString() + "\"}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Write(Call("decodescript", {c.strHex})), c.strJson) << c.strHex;
    // Upper-case digits are hex too.
    EXPECT_EQ(Call("decodescript", {"A9144C72901BBFEDCB86EEF17D0E94B36DBC3C9F391287"}),
              Call("decodescript", {"a9144c72901bbfedcb86eef17d0e94b36dbc3c9f391287"}));

    for (const char* psz : {"zz", "abc", " 51", "51 ", "0x51"})
        ExpectError(CallError("decodescript", {psz}), RPC_INVALID_PARAMETER,
                    std::string("argument must be hexadecimal string (not '") + psz + "')");
    ExpectError(CallError("decodescript", {51}), RPC_TYPE_ERROR, "Expected type str, got int");
    ExpectError(CallError("decodescript", {Value()}), RPC_TYPE_ERROR, "Expected type str, got null");
    ExpectError(CallError("decodescript"), RPC_MISC_ERROR, tableRPC.help("decodescript"));
    ExpectError(CallError("decodescript", {"51", "51"}), RPC_MISC_ERROR, "decodescript <hex string>\nDecode a hex-encoded script.");
}

TEST_F(ScriptViewTest, DecodeRawTransactionOfKnownBytes)
{
    EXPECT_EQ(Write(Call("decoderawtransaction", {KNOWN_TX_HEX})), KNOWN_TX_JSON);
    // Bytes after the transaction are ignored; reading stops at the first
    // pair that is not hex.
    EXPECT_EQ(Write(Call("decoderawtransaction", {KNOWN_TX_HEX + "00ff"})), KNOWN_TX_JSON);
    EXPECT_EQ(Write(Call("decoderawtransaction", {KNOWN_TX_HEX + "zz01"})), KNOWN_TX_JSON);

    // A coinbase: one null input and an output.
    EXPECT_EQ(Write(Call("decoderawtransaction",
                         {"01000000002f6859010000000000000000000000000000000000000000000000000000000000000000ffffffff"
                          "0302e803ffffffff010000000000000000000000000000"})),
              "{\"txid\":\"3adfcb24c7ee275a0230d4601907da0acea1b7872b6b03e4874d891e76aa1a66\",\"version\":1,"
              "\"time\":1500000000,\"locktime\":0,\"vin\":[{\"coinbase\":\"02e803\",\"sequence\":4294967295}],"
              "\"vout\":[{\"value\":0.00000000,\"n\":0,\"scriptPubKey\":{\"asm\":\"\",\"type\":\"nonstandard\"}}],"
              "\"tx-comment\":\"\"}");
    // One null input without an output is no coinbase: the ordinary form.
    EXPECT_EQ(Write(Call("decoderawtransaction",
                         {"01000000002f6859010000000000000000000000000000000000000000000000000000000000000000ffffffff"
                          "00ffffffff00000000000178"})),
              "{\"txid\":\"6d37724d58cda228ea0185a0700cd1d5f48f018a536629a90bec505f27bf8520\",\"version\":1,"
              "\"time\":1500000000,\"locktime\":0,"
              "\"vin\":[{\"txid\":\"0000000000000000000000000000000000000000000000000000000000000000\","
              "\"vout\":4294967295,\"scriptSig\":{\"asm\":\"\",\"hex\":\"\"},\"sequence\":4294967295}],"
              "\"vout\":[],\"tx-comment\":\"x\"}");
}

TEST_F(ScriptViewTest, DecodeRawTransactionRefusesBadBytes)
{
    const std::string strCut = KNOWN_TX_HEX.substr(0, KNOWN_TX_HEX.size() - 2);
    const std::string strBroken = KNOWN_TX_HEX.substr(0, 40) + "zz" + KNOWN_TX_HEX.substr(42);
    // A compact size announcing more inputs than there are bytes.
    const std::string strHuge = "01000000102f6859fe00000001";
    for (const std::string& str : {std::string(""), std::string("zz"), std::string("01"), strCut, strBroken, strHuge})
        ExpectError(CallError("decoderawtransaction", {str}), RPC_DESERIALIZATION_ERROR, "TX decode failed");
    ExpectError(CallError("decoderawtransaction", {1}), RPC_TYPE_ERROR, "Expected type str, got int");
    ExpectError(CallError("decoderawtransaction", Array{Value(Array())}), RPC_TYPE_ERROR, "Expected type str, got array");
    ExpectError(CallError("decoderawtransaction"), RPC_MISC_ERROR, tableRPC.help("decoderawtransaction"));
}

// ---------------------------------------------------------------------------
// Views that read the chain

// A regression-test chain: main blocks at heights 1..4 (height 3 also
// spends the coinbase of height 1), a side block on height 2 holding a
// transaction of its own, and a transaction in the pool.
class ChainViewTest : public ::testing::Test
{
protected:
    CQuietLog quiet;
    CChainNode node;
    std::vector<CBlock> vMain;  // heights 1..4 at 1..4; [0] unused
    CBlock side;
    CTransaction spend;         // in vMain[3]
    CTransaction sideSpend;     // only in the side block
    CTransaction pooled;

    void SetUp() override
    {
        nCoinbaseMaturity = 1;
        vMain.resize(1);
        for (const CBlock& block : node.Extend(pindexGenesisBlock, 2))
            vMain.push_back(block);
        const unsigned int nTime3 = (unsigned int)(node.nTimeBase + node.nSpacing * 3);
        // With a comment, which the signature covers.
        spend = node.Spend({{vMain[1].vtx[0], 0}}, {30 * COIN, 20 * COIN - MIN_TX_FEE}, nTime3);
        spend.strTxComment = "paid";
        ASSERT_TRUE(SignSignature(node.keystore, vMain[1].vtx[0], spend, 0));
        CBlock block3 = node.MakeBlock(CChainNode::Index(vMain[2]), {spend});
        ASSERT_TRUE(CChainNode::Process(block3));
        vMain.push_back(block3);
        vMain.push_back(node.Extend(CChainNode::Index(block3), 1)[0]);

        sideSpend = node.Spend({{vMain[1].vtx[0], 0}}, {50 * COIN - 2 * MIN_TX_FEE}, nTime3);
        side = node.MakeBlock(CChainNode::Index(vMain[2]), {sideSpend}, "side");
        ASSERT_TRUE(CChainNode::Process(side));

        pooled = node.Spend({{spend, 1}}, {20 * COIN - 2 * MIN_TX_FEE}, (unsigned int)GetAdjustedTime());
        LOCK(cs_main);
        ASSERT_TRUE(AcceptToMemoryPool(mempool, pooled, false, nullptr));
        ASSERT_EQ(nBestHeight, 4);
    }
};

TEST_F(ChainViewTest, TxToJSONBlockMembers)
{
    const CTransaction& tx = vMain[2].vtx[0];
    LOCK(cs_main);
    auto View = [&](const uint256& hashBlock) {
        Object obj;
        TxToJSON(tx, hashBlock, obj);
        return obj;
    };
    const Object base = View(0);
    EXPECT_EQ(Names(base),
              (std::vector<std::string>{"txid", "version", "time", "locktime", "vin", "vout", "tx-comment"}));

    auto Plus = [&](Object obj, const std::vector<Pair>& vPairs) {
        obj.insert(obj.end(), vPairs.begin(), vPairs.end());
        return obj;
    };
    // A hash that names no indexed block: the hash alone.
    EXPECT_EQ(View(uint256(77)), Plus(base, {Pair("blockhash", uint256(77).GetHex())}));
    // A side-branch block: no confirmation, no block time.
    EXPECT_EQ(View(side.GetHash()), Plus(base, {Pair("blockhash", side.GetHash().GetHex()), Pair("confirmations", 0)}));
    for (int h = 1; h <= 4; h++)
        EXPECT_EQ(View(vMain[h].GetHash()),
                  Plus(base, {Pair("blockhash", vMain[h].GetHash().GetHex()), Pair("confirmations", 4 - h + 1),
                              Pair("blocktime", vMain[h].nTime)}))
            << h;
}

TEST_F(ChainViewTest, RawTransactionsOfBlocksAndPool)
{
    struct Case {
        const CTransaction* ptx;
        const CBlock* pblock;  // null: in the pool
        int nConfirmations;
    };
    const Case cases[] = {
        {&vMain[4].vtx[0], &vMain[4], 1},  // the best block's coinbase
        {&vMain[1].vtx[0], &vMain[1], 4},
        {&spend, &vMain[3], 2},
        {&pooled, nullptr, 0},
    };
    for (const Case& c : cases) {
        const std::string strTxid = c.ptx->GetHash().GetHex();
        SCOPED_TRACE(strTxid);
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << *c.ptx;
        const std::string strHex = HexStr(ss.begin(), ss.end());

        EXPECT_EQ(Call("getrawtransaction", {strTxid}), Value(strHex));
        EXPECT_EQ(Call("getrawtransaction", {strTxid, 0}), Value(strHex));
        const Object obj = Call("getrawtransaction", {strTxid, 1}).get_obj();
        EXPECT_EQ(Call("getrawtransaction", {strTxid, -3}), Value(obj));

        Object expected{Pair("hex", strHex)};
        {
            LOCK(cs_main);
            TxToJSON(*c.ptx, 0, expected);
        }
        if (c.pblock) {
            expected.push_back(Pair("blockhash", c.pblock->GetHash().GetHex()));
            expected.push_back(Pair("confirmations", c.nConfirmations));
            expected.push_back(Pair("blocktime", c.pblock->nTime));
        }
        EXPECT_EQ(obj, expected);
        EXPECT_EQ(find_value(obj, "txid"), Value(strTxid));
        EXPECT_EQ(find_value(obj, "time"), Value(c.ptx->nTime));

        // The hex decodes to the same object less the hex and the block.
        EXPECT_EQ(Call("decoderawtransaction", {strHex}),
                  Value(Without(obj, {"hex", "blockhash", "confirmations", "blocktime"})));
    }

    // The spend's outputs and input, member by member.
    const Object obj = Call("getrawtransaction", {spend.GetHash().GetHex(), 1}).get_obj();
    const Array& vin = find_value(obj, "vin").get_array();
    ASSERT_EQ(vin.size(), 1u);
    EXPECT_EQ(find_value(vin[0].get_obj(), "txid"), Value(vMain[1].vtx[0].GetHash().GetHex()));
    EXPECT_EQ(find_value(vin[0].get_obj(), "vout"), Value(0));
    const Array& vout = find_value(obj, "vout").get_array();
    ASSERT_EQ(vout.size(), 2u);
    EXPECT_EQ(find_value(vout[0].get_obj(), "value"), Value(30.0));
    EXPECT_EQ(find_value(vout[1].get_obj(), "value"), Value(19.999));
    EXPECT_EQ(find_value(vout[1].get_obj(), "n"), Value(1));
    EXPECT_EQ(find_value(obj, "tx-comment"), Value("paid"));
    EXPECT_EQ(find_value(find_value(vout[1].get_obj(), "scriptPubKey").get_obj(), "addresses"),
              Value(Array{CBrenvoAddress(node.key.GetPubKey().GetID()).ToString()}));
}

TEST_F(ChainViewTest, RawTransactionErrors)
{
    const std::string strTxid = spend.GetHash().GetHex();
    // Unknown, malformed, or only in a side-branch block: found nowhere.
    for (const std::string& str : {std::string(64, '5'), std::string("zz"), std::string(""),
                                   sideSpend.GetHash().GetHex()})
        ExpectError(CallError("getrawtransaction", {str}), RPC_INVALID_ADDRESS_OR_KEY,
                    "No information available about transaction");
    // The id is read as the chain reads hashes.
    EXPECT_EQ(Call("getrawtransaction", {" 0x" + strTxid}), Call("getrawtransaction", {strTxid}));

    ExpectError(CallError("getrawtransaction", {5}), RPC_MISC_ERROR, "value is type int, expected str");
    ExpectError(CallError("getrawtransaction", {strTxid, "1"}), RPC_MISC_ERROR, "value is type str, expected int");
    ExpectError(CallError("getrawtransaction", {strTxid, true}), RPC_MISC_ERROR, "value is type bool, expected int");
    ExpectError(CallError("getrawtransaction", {strTxid, 1.0}), RPC_MISC_ERROR, "value is type real, expected int");
    ExpectError(CallError("getrawtransaction"), RPC_MISC_ERROR, tableRPC.help("getrawtransaction"));
    ExpectError(CallError("getrawtransaction", {strTxid, 1, 1}), RPC_MISC_ERROR, tableRPC.help("getrawtransaction"));
}

} // namespace

// ---------------------------------------------------------------------------
// Creating, signing and sending

namespace {

// A regression-test chain of two blocks whose coinbases pay the node's key
// (mature at once), with a file-backed wallet loaded.
class RawTxTest : public ::testing::Test
{
protected:
    CQuietLog quiet;
    rpctest::CRPCWalletNode wnode;
    CChainNode& node = wnode.node;
    CWallet& wallet = *wnode.pwallet;
    std::vector<CBlock> vBlocks;
    std::string strNodeSecret;

    void SetUp() override
    {
        nCoinbaseMaturity = 1;
        vBlocks = node.Extend(pindexGenesisBlock, 2);
        strNodeSecret = CBrenvoSecret(node.key).ToString();
    }

    // Spends output 0 of the coinbase of vBlocks[i] (height i + 1) to the
    // node's key, unsigned.
    std::string CreateSpend(int i, int64 nValue = 50 * COIN - MIN_TX_FEE)
    {
        const Array inputs{Object{Pair("txid", vBlocks[i].vtx[0].GetHash().GetHex()), Pair("vout", 0)}};
        const Object outputs{Pair(CBrenvoAddress(node.key.GetPubKey().GetID()).ToString(), ValueFromAmount(nValue))};
        return Call("createrawtransaction", {inputs, outputs}).get_str();
    }

    static CTransaction Decode(const std::string& strHex)
    {
        CDataStream ss(ParseHex(strHex), SER_NETWORK, PROTOCOL_VERSION);
        CTransaction tx;
        ss >> tx;
        return tx;
    }

    static std::string Hex(const CTransaction& tx)
    {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << tx;
        return HexStr(ss.begin(), ss.end());
    }
};

Object Signed(const Array& params)
{
    return Call("signrawtransaction", params).get_obj();
}

} // namespace

TEST_F(RawTxTest, CreateRawTransaction)
{
    SetMockTime(1700000000);
    // No inputs and no outputs: the type's defaults with the adjusted time.
    CTransaction empty;
    empty.nTime = (unsigned int)GetAdjustedTime();
    EXPECT_EQ(Call("createrawtransaction", {Array(), Object()}), Value(Hex(empty)));

    // Inputs and outputs in the order given; a two-digit txid is a hash.
    const std::string strKeyAddr = CBrenvoAddress(node.key.GetPubKey().GetID()).ToString();
    CScript script;
    script << OP_1;
    const std::string strScriptAddr = CBrenvoAddress(script.GetID()).ToString();
    const Array inputs{Object{Pair("txid", "ab"), Pair("vout", 0), Pair("other", 1)},
                       Object{Pair("txid", std::string(64, '3')), Pair("vout", 7)}};
    const Object outputs{Pair(strScriptAddr, 1.5), Pair(strKeyAddr, 0.000001)};
    const CTransaction tx = Decode(Call("createrawtransaction", {inputs, outputs}).get_str());
    ASSERT_EQ(tx.vin.size(), 2u);
    EXPECT_EQ(tx.vin[0].prevout, COutPoint(uint256(0xab), 0));
    EXPECT_EQ(tx.vin[1].prevout.n, 7u);
    EXPECT_EQ(tx.vin[1].nSequence, 4294967295u);
    EXPECT_TRUE(tx.vin[1].scriptSig.empty());
    ASSERT_EQ(tx.vout.size(), 2u);
    EXPECT_EQ(tx.vout[0].nValue, 1500000);
    EXPECT_TRUE(tx.vout[0].scriptPubKey.IsPayToScriptHash());
    EXPECT_EQ(tx.vout[1].nValue, 1);
    EXPECT_EQ(tx.vout[1].scriptPubKey, node.scriptPayKey);
    EXPECT_EQ(tx.nLockTime, 0u);
    EXPECT_EQ(tx.nVersion, 1);

    struct Case {
        Array params;
        int nCode;
        std::string strMessage;
    };
    auto In = [](Object o) { return Array{Value(std::move(o))}; };
    const Case cases[] = {
        {{Object(), Object()}, RPC_TYPE_ERROR, "Expected type array, got obj"},
        {{Array(), Array()}, RPC_TYPE_ERROR, "Expected type obj, got array"},
        {{Array{Value(1)}, Object()}, RPC_MISC_ERROR, "value is type int, expected obj"},
        {{In({Pair("vout", 0)}), Object()}, RPC_INVALID_PARAMETER, "Invalid parameter, missing txid key"},
        {{In({Pair("txid", 5), Pair("vout", 0)}), Object()}, RPC_INVALID_PARAMETER,
         "Invalid parameter, missing txid key"},
        {{In({Pair("txid", "abc"), Pair("vout", 0)}), Object()}, RPC_INVALID_PARAMETER,
         "Invalid parameter, expected hex txid"},
        {{In({Pair("txid", "ab")}), Object()}, RPC_INVALID_PARAMETER, "Invalid parameter, missing vout key"},
        {{In({Pair("txid", "ab"), Pair("vout", 1.5)}), Object()}, RPC_INVALID_PARAMETER,
         "Invalid parameter, missing vout key"},
        {{In({Pair("txid", "ab"), Pair("vout", -1)}), Object()}, RPC_INVALID_PARAMETER,
         "Invalid parameter, vout must be positive"},
        {{Array(), Object{Pair("nonsense", 1)}}, RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address: nonsense"},
        {{Array(), Object{Pair(ADDR_G, 1)}}, RPC_INVALID_ADDRESS_OR_KEY, "Invalid Kovrel address: " + ADDR_G},
        {{Array(), Object{Pair(strKeyAddr, 1), Pair(strKeyAddr, 2)}}, RPC_INVALID_PARAMETER,
         "Invalid parameter, duplicated address: " + strKeyAddr},
        {{Array(), Object{Pair(strKeyAddr, 0)}}, RPC_TYPE_ERROR, "Invalid amount"},
        {{Array(), Object{Pair(strKeyAddr, 3e9)}}, RPC_TYPE_ERROR, "Invalid amount"},
    };
    for (const Case& c : cases)
        ExpectError(CallError("createrawtransaction", c.params), c.nCode, c.strMessage);
}

TEST_F(RawTxTest, SignWithGivenKeysThenSend)
{
    // The older coinbase: the pool takes it at depth 2. Stamped at the
    // chain's time, so that a block on the chain can hold it.
    SetMockTime(node.nTimeBase + node.nSpacing * 2);
    const std::string strUnsigned = CreateSpend(0);

    // The previous output comes from the chain; the wallet has no key.
    const Object unsignedByWallet = Signed({strUnsigned});
    EXPECT_EQ(find_value(unsignedByWallet, "complete"), Value(false));
    EXPECT_EQ(find_value(unsignedByWallet, "hex"), Value(strUnsigned));

    const Object result = Signed({strUnsigned, Value::null, Array{strNodeSecret}});
    EXPECT_EQ(Names(result), (std::vector<std::string>{"hex", "complete"}));
    EXPECT_EQ(find_value(result, "complete"), Value(true));
    const std::string strSigned = find_value(result, "hex").get_str();
    const CTransaction tx = Decode(strSigned);
    EXPECT_TRUE(VerifySignature(vBlocks[0].vtx[0], tx, 0, STANDARD_SCRIPT_VERIFY_FLAGS, 0));

    // Signing a signed transaction again keeps it complete.
    EXPECT_EQ(find_value(Signed({strSigned}), "complete"), Value(true));

    // Sent: into the pool; sent again: the same answer.
    const std::string strHash = tx.GetHash().GetHex();
    EXPECT_EQ(Call("sendrawtransaction", {strSigned + "ff"}), Value(strHash)) << "trailing bytes are ignored";
    EXPECT_TRUE(mempool.exists(tx.GetHash()));
    EXPECT_EQ(Call("sendrawtransaction", {strSigned}), Value(strHash));

    // Once in a block: refused with the block's hash.
    SetMockTime(0);
    const CBlock block = node.MakeBlock(pindexBest, {tx});
    ASSERT_TRUE(CChainNode::Process(block));
    ExpectError(CallError("sendrawtransaction", {strSigned}), RPC_INVALID_ADDRESS_OR_KEY,
                "transaction already in block " + block.GetHash().GetHex());

    // Unsigned or undecodable.
    ExpectError(CallError("sendrawtransaction", {CreateSpend(1)}), RPC_DESERIALIZATION_ERROR, "TX rejected");
    ExpectError(CallError("sendrawtransaction", {"0100"}), RPC_DESERIALIZATION_ERROR, "TX decode failed");
    ExpectError(CallError("sendrawtransaction", {5}), RPC_TYPE_ERROR, "Expected type str, got int");
}

TEST_F(RawTxTest, SignWithTheWallet)
{
    {
        LOCK(wallet.cs_wallet);
        ASSERT_TRUE(wallet.AddKeyPubKey(node.key, node.key.GetPubKey()));
    }
    const std::string strUnsigned = CreateSpend(1);
    EXPECT_EQ(find_value(Signed({strUnsigned}), "complete"), Value(true));
    // Without a wallet nothing signs; given keys ignore the wallet.
    pwalletMain = nullptr;
    EXPECT_EQ(find_value(Signed({strUnsigned}), "complete"), Value(false));
    pwalletMain = &wallet;
    EXPECT_EQ(find_value(Signed({strUnsigned, Value::null, Array()}), "complete"), Value(false));

    // Locked: refused without keys, whatever else is wrong with the call;
    // given keys do not need the wallet.
    wnode.Encrypt("pass");
    ExpectError(CallError("signrawtransaction", {strUnsigned, Array{Value(1)}, Value::null, "bad"}),
                RPC_WALLET_UNLOCK_NEEDED, "Error: Please enter the wallet passphrase with walletpassphrase first.");
    EXPECT_EQ(find_value(Signed({strUnsigned, Value::null, Array{strNodeSecret}}), "complete"), Value(true));
    ASSERT_TRUE(wallet.Unlock("pass"));
    EXPECT_EQ(find_value(Signed({strUnsigned}), "complete"), Value(true));
}

TEST_F(RawTxTest, MultisigOverTwoSignersMerged)
{
    CKey keys[3];
    Array secrets;
    for (CKey& key : keys) {
        key.MakeNewKey(true);
        secrets.push_back(CBrenvoSecret(key).ToString());
    }
    CScript redeem;
    redeem << OP_2 << keys[0].GetPubKey() << keys[1].GetPubKey() << keys[2].GetPubKey() << OP_3 << OP_CHECKMULTISIG;
    CScript p2sh;
    p2sh.SetDestination(redeem.GetID());
    const std::string strP2sh = HexStr(p2sh.begin(), p2sh.end());
    const std::string strRedeem = HexStr(redeem.begin(), redeem.end());

    // The previous output is nowhere in the chain: the caller describes it.
    const std::string strTxid = std::string(64, '7');
    const Array inputs{Object{Pair("txid", strTxid), Pair("vout", 1)}};
    const std::string strUnsigned =
        Call("createrawtransaction",
             {inputs, Object{Pair(CBrenvoAddress(node.key.GetPubKey().GetID()).ToString(), 1.0)}})
            .get_str();
    const Array prev{Object{Pair("txid", strTxid), Pair("vout", 1), Pair("scriptPubKey", strP2sh),
                            Pair("redeemScript", strRedeem)}};

    const Object first = Signed({strUnsigned, prev, Array{secrets[0]}});
    const Object second = Signed({strUnsigned, prev, Array{secrets[2]}});
    EXPECT_EQ(find_value(first, "complete"), Value(false));
    EXPECT_EQ(find_value(second, "complete"), Value(false));

    // The two copies one after another: both signatures in one input.
    const std::string strBoth = find_value(first, "hex").get_str() + find_value(second, "hex").get_str();
    const Object merged = Signed({strBoth, prev, Array()});
    EXPECT_EQ(find_value(merged, "complete"), Value(true));
    const CTransaction tx = Decode(find_value(merged, "hex").get_str());
    EXPECT_TRUE(VerifyScript(tx.vin[0].scriptSig, p2sh, tx, 0, STANDARD_SCRIPT_VERIFY_FLAGS, 0));

    // A second signer can also add to the first one's copy.
    const Object chained = Signed({find_value(first, "hex").get_str(), prev, Array{secrets[1]}});
    EXPECT_EQ(find_value(chained, "complete"), Value(true));

    // With keys, a script-hash output needs its redeem script; without
    // keys the description without it is accepted.
    const Array prevNoRedeem{Object{Pair("txid", strTxid), Pair("vout", 1), Pair("scriptPubKey", strP2sh)}};
    ExpectError(CallError("signrawtransaction", {strUnsigned, prevNoRedeem, Array{secrets[0]}}), RPC_TYPE_ERROR,
                "Missing redeemScript");
    EXPECT_EQ(find_value(Signed({strBoth, prevNoRedeem}), "complete"), Value(true));
}

// A variant with fewer inputs than the first one used to be read past its
// end; it now adds nothing to the inputs it lacks.
TEST_F(RawTxTest, VariantsWithFewerInputsAddNothingToTheRest)
{
    const CTransaction tx2in = Decode(CreateSpend(1));
    CTransaction both = tx2in;
    both.vin.push_back(CTxIn(COutPoint(vBlocks[0].vtx[0].GetHash(), 0)));
    CTransaction shortVariant = both;
    shortVariant.vin.resize(1);
    ASSERT_TRUE(SignSignature(node.keystore, vBlocks[1].vtx[0], shortVariant, 0));

    const Object merged = Signed({Hex(both) + Hex(shortVariant) + Hex(CTransaction())});
    EXPECT_EQ(find_value(merged, "complete"), Value(false));
    const CTransaction tx = Decode(find_value(merged, "hex").get_str());
    ASSERT_EQ(tx.vin.size(), 2u);
    EXPECT_FALSE(tx.vin[0].scriptSig.empty()) << "the short variant's signature is merged";
    EXPECT_TRUE(tx.vin[1].scriptSig.empty());

    // Signed with the key, both inputs verify.
    EXPECT_EQ(find_value(Signed({Hex(both) + Hex(shortVariant), Value::null, Array{strNodeSecret}}), "complete"),
              Value(true));
}

TEST_F(RawTxTest, HashTypes)
{
    // Two inputs, one output: with SINGLE the second input is not signed.
    CTransaction tx = Decode(CreateSpend(1, 90 * COIN));
    tx.vin.push_back(CTxIn(COutPoint(vBlocks[0].vtx[0].GetHash(), 0)));
    const std::string strHex = Hex(tx);
    const Array keys{strNodeSecret};

    const Object single = Signed({strHex, Value::null, keys, "SINGLE"});
    EXPECT_EQ(find_value(single, "complete"), Value(false));
    const CTransaction txSingle = Decode(find_value(single, "hex").get_str());
    EXPECT_FALSE(txSingle.vin[0].scriptSig.empty());
    EXPECT_TRUE(txSingle.vin[1].scriptSig.empty());
    // The signature carries its hash type in its last byte.
    std::vector<unsigned char> vchSig;
    CScript::const_iterator pc = txSingle.vin[0].scriptSig.begin();
    opcodetype op;
    ASSERT_TRUE(txSingle.vin[0].scriptSig.GetOp(pc, op, vchSig));
    EXPECT_EQ(vchSig.back(), SIGHASH_SINGLE);

    for (const char* psz : {"ALL", "NONE", "ALL|ANYONECANPAY", "NONE|ANYONECANPAY"})
        EXPECT_EQ(find_value(Signed({strHex, Value::null, keys, psz}), "complete"), Value(true)) << psz;
    EXPECT_EQ(find_value(Signed({strHex, Value::null, keys, Value::null}), "complete"), Value(true));
    for (const char* psz : {"all", "ALL ", "SINGLE|NONE", ""})
        ExpectError(CallError("signrawtransaction", {strHex, Value::null, keys, psz}), RPC_INVALID_PARAMETER,
                    "Invalid sighash param");
}

TEST_F(RawTxTest, SignRawTransactionRefusals)
{
    const std::string strUnsigned = CreateSpend(1);
    const std::string strTxid = vBlocks[1].vtx[0].GetHash().GetHex();
    const std::string strPayKey = HexStr(node.scriptPayKey.begin(), node.scriptPayKey.end());
    auto Prev = [](Object o) { return Array{Value(std::move(o))}; };

    struct Case {
        Array params;
        int nCode;
        std::string strMessage;
    };
    const std::string strOther = "51";
    const Case cases[] = {
        {{""}, RPC_DESERIALIZATION_ERROR, "Missing transaction"},
        {{"zz" + strUnsigned}, RPC_DESERIALIZATION_ERROR, "Missing transaction"},
        {{strUnsigned + "00"}, RPC_DESERIALIZATION_ERROR, "TX decode failed"},
        {{strUnsigned.substr(0, 20)}, RPC_DESERIALIZATION_ERROR, "TX decode failed"},
        {{Value::null}, RPC_MISC_ERROR, "value is type null, expected str"},
        {{5}, RPC_TYPE_ERROR, "Expected type str, got int"},
        {{strUnsigned, Object()}, RPC_TYPE_ERROR, "Expected type array, got obj"},
        {{strUnsigned, Value::null, Array{Value("nonsense")}}, RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key"},
        {{strUnsigned, Value::null, Array{Value(ADDR_G)}}, RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key"},
        {{strUnsigned, Value::null, Array{Value(1)}}, RPC_MISC_ERROR, "value is type int, expected str"},
        {{strUnsigned, Array{Value("x")}}, RPC_DESERIALIZATION_ERROR,
         "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}"},
        {{strUnsigned, Prev({Pair("vout", 0), Pair("scriptPubKey", "51")})}, RPC_TYPE_ERROR, "Missing txid"},
        {{strUnsigned, Prev({Pair("txid", "ab"), Pair("vout", "0"), Pair("scriptPubKey", "51")})}, RPC_TYPE_ERROR,
         "Expected type int for vout, got str"},
        {{strUnsigned, Prev({Pair("txid", "abc"), Pair("vout", 0), Pair("scriptPubKey", "51")})},
         RPC_DESERIALIZATION_ERROR, "txid must be hexadecimal"},
        {{strUnsigned, Prev({Pair("txid", "ab"), Pair("vout", -1), Pair("scriptPubKey", "51")})},
         RPC_DESERIALIZATION_ERROR, "vout must be positive"},
        {{strUnsigned, Prev({Pair("txid", "ab"), Pair("vout", 0), Pair("scriptPubKey", "5")})},
         RPC_DESERIALIZATION_ERROR, "scriptPubKey must be hexadecimal"},
        {{strUnsigned, Prev({Pair("txid", strTxid), Pair("vout", 0), Pair("scriptPubKey", strOther)})},
         RPC_DESERIALIZATION_ERROR,
         "Previous output scriptPubKey mismatch:\n" + node.scriptPayKey.ToString() + "\nvs:\n1"},
        {{strUnsigned,
          Prev({Pair("txid", "ab"), Pair("vout", 0), Pair("scriptPubKey", "a914" + std::string(40, '0') + "87"),
                Pair("redeemScript", "xy")}),
          Array()},
         RPC_INVALID_PARAMETER, "redeemScript must be hexadecimal string (not 'xy')"},
    };
    for (const Case& c : cases)
        ExpectError(CallError("signrawtransaction", c.params), c.nCode, c.strMessage);

    // The same script as the chain's, and the same description twice, pass.
    const Object same{Pair("txid", strTxid), Pair("vout", 0), Pair("scriptPubKey", strPayKey)};
    EXPECT_EQ(find_value(Signed({strUnsigned, Array{same, same}, Array{strNodeSecret}}), "complete"), Value(true));

    // A zero secret (no key of the curve) is taken and signs nothing.
    CBrenvoSecret zero;
    const unsigned char vchZero[32] = {};
    zero.SetData(Params().Base58Prefix(CChainParams::SECRET_KEY), vchZero, sizeof(vchZero));
    EXPECT_EQ(find_value(Signed({strUnsigned, Value::null, Array{zero.ToString()}}), "complete"), Value(false));

    // A transaction without inputs comes back as it is, complete.
    const std::string strEmpty = Call("createrawtransaction", {Array(), Object()}).get_str();
    EXPECT_EQ(Signed({strEmpty}), (Object{Pair("hex", strEmpty), Pair("complete", true)}));
}

TEST_F(RawTxTest, ListUnspentParameters)
{
    const std::string strAddr = CBrenvoAddress(node.key.GetPubKey().GetID()).ToString();
    ExpectError(CallError("listunspent", {"1"}), RPC_TYPE_ERROR, "Expected type int, got str");
    ExpectError(CallError("listunspent", {1, 2, Object()}), RPC_TYPE_ERROR, "Expected type array, got obj");
    ExpectError(CallError("listunspent", {1, 2, Array{Value("nonsense")}}), RPC_INVALID_ADDRESS_OR_KEY,
                "Invalid Kovrel address: nonsense");
    ExpectError(CallError("listunspent", {1, 2, Array{Value(strAddr), Value(strAddr)}}), RPC_INVALID_PARAMETER,
                "Invalid parameter, duplicated address: " + strAddr);
    ExpectError(CallError("listunspent", {1, 2, Array{Value(3)}}), RPC_MISC_ERROR, "value is type int, expected str");
    ExpectError(CallError("listunspent", {1, 2, Array(), 4}), RPC_MISC_ERROR, HelpText(&listunspent));
}

namespace {

// A wallet with known coins, seen as the chain grows (regression-test
// network, coinbase maturity 1, so a coinbase is spendable from depth 2):
//   heights 1..3  coinbases of 50 to the node's key, labelled "coins"
//   height 4      its coinbase (immature), and txPay spending coinbase 1:
//                 10 to a pay-to-script-hash of a 1-of-1 multisignature of
//                 the node's key (redeem script known to the wallet), 5 to
//                 the bare 1-of-1 multisignature, 20 to an unlabelled
//                 wallet key, the rest to a foreign key
//   the pool      txPool spending coinbase 2: 50 less the fee to the node's
//                 key
class ListUnspentTest : public ::testing::Test
{
protected:
    CQuietLog quiet;
    rpctest::CRPCWalletNode wnode;
    CChainNode& node = wnode.node;
    CWallet& wallet = *wnode.pwallet;
    std::vector<CBlock> vBlocks;  // heights 1..4 at 0..3
    CScript scriptRedeem, scriptP2SH, scriptBare, scriptFresh;
    std::string strNodeAddr, strP2SHAddr, strFreshAddr;
    CTransaction txPay, txPool;

    void SetUp() override
    {
        nCoinbaseMaturity = 1;
        strNodeAddr = CBrenvoAddress(node.key.GetPubKey().GetID()).ToString();
        scriptBare.SetMultisig(1, {node.key.GetPubKey()});
        scriptRedeem = scriptBare;
        scriptP2SH.SetDestination(scriptRedeem.GetID());
        strP2SHAddr = CBrenvoAddress(scriptRedeem.GetID()).ToString();
        {
            LOCK(wallet.cs_wallet);
            ASSERT_TRUE(wallet.AddKeyPubKey(node.key, node.key.GetPubKey()));
            ASSERT_TRUE(wallet.SetAddressBookName(node.key.GetPubKey().GetID(), "coins"));
            ASSERT_TRUE(wallet.AddCScript(scriptRedeem));
            CPubKey pubFresh;
            ASSERT_TRUE(wallet.GetKeyFromPool(pubFresh));
            scriptFresh.SetDestination(pubFresh.GetID());
            strFreshAddr = CBrenvoAddress(pubFresh.GetID()).ToString();
        }
        RegisterWallet(&wallet);

        vBlocks = node.Extend(pindexGenesisBlock, 3);
        const unsigned int nTime4 = (unsigned int)(node.nTimeBase + node.nSpacing * 4);
        txPay.nTime = nTime4;
        txPay.vin.push_back(CTxIn(vBlocks[0].vtx[0].GetHash(), 0));
        CScript scriptForeign;
        scriptForeign.SetDestination(CKeyID(uint160(77)));
        txPay.vout = {CTxOut(10 * COIN, scriptP2SH), CTxOut(5 * COIN, scriptBare), CTxOut(20 * COIN, scriptFresh),
                      CTxOut(15 * COIN - MIN_TX_FEE, scriptForeign)};
        ASSERT_TRUE(SignSignature(node.keystore, vBlocks[0].vtx[0], txPay, 0));
        vBlocks.push_back(node.MakeBlock(pindexBest, {txPay}));
        ASSERT_TRUE(CChainNode::Process(vBlocks.back()));

        txPool = node.Spend({{vBlocks[1].vtx[0], 0}}, {50 * COIN - MIN_TX_FEE}, nTime4 + 1);
        LOCK(cs_main);
        ASSERT_TRUE(AcceptToMemoryPool(mempool, txPool, false, nullptr));
        ASSERT_EQ(nBestHeight, 4);
    }

    void TearDown() override { UnregisterAllWallets(); }
};

} // namespace

TEST_F(ListUnspentTest, EntriesOfKnownCoins)
{
    // Every output the wallet can spend, with its members in order.
    struct Coin {
        const char* pszName;
        COutPoint outpoint;
        Object entry;
    };
    auto Hex = [](const CScript& script) { return HexStr(script.begin(), script.end()); };
    auto Entry = [](const COutPoint& outpoint, std::vector<Pair> vMiddle, double dAmount, int nConf) {
        Object obj{Pair("txid", outpoint.hash.GetHex()), Pair("vout", (int)outpoint.n)};
        obj.insert(obj.end(), vMiddle.begin(), vMiddle.end());
        obj.push_back(Pair("amount", dAmount));
        obj.push_back(Pair("confirmations", nConf));
        return obj;
    };
    const COutPoint cb3(vBlocks[2].vtx[0].GetHash(), 0), pool(txPool.GetHash(), 0);
    const COutPoint p2sh(txPay.GetHash(), 0), bare(txPay.GetHash(), 1), fresh(txPay.GetHash(), 2);
    std::vector<Coin> coins = {
        {"cb3", cb3,
         Entry(cb3, {Pair("address", strNodeAddr), Pair("account", "coins"), Pair("scriptPubKey", Hex(node.scriptPayKey))},
               50.0, 2)},
        {"pool", pool,
         Entry(pool, {Pair("address", strNodeAddr), Pair("account", "coins"), Pair("scriptPubKey", Hex(node.scriptPayKey))},
               49.999, 0)},
        {"p2sh", p2sh,
         Entry(p2sh, {Pair("address", strP2SHAddr), Pair("scriptPubKey", Hex(scriptP2SH)),
                      Pair("redeemScript", Hex(scriptRedeem))},
               10.0, 1)},
        // No single destination: neither address nor account.
        {"bare", bare, Entry(bare, {Pair("scriptPubKey", Hex(scriptBare))}, 5.0, 1)},
        {"fresh", fresh, Entry(fresh, {Pair("address", strFreshAddr), Pair("scriptPubKey", Hex(scriptFresh))}, 20.0, 1)},
    };
    // Listed in the wallet's order of transaction hashes, then by index.
    std::sort(coins.begin(), coins.end(), [](const Coin& a, const Coin& b) { return a.outpoint < b.outpoint; });

    struct Case {
        Array params;
        std::set<std::string> setExpected;
    };
    const std::string strForeign = CBrenvoAddress(CKeyID(uint160(77))).ToString();
    const Case cases[] = {
        // Coinbase 1 and 2 are spent, coinbase 4 immature, the foreign
        // output not the wallet's.
        {{}, {"cb3", "p2sh", "bare", "fresh"}},
        {{0}, {"cb3", "pool", "p2sh", "bare", "fresh"}},
        {{-5}, {"cb3", "pool", "p2sh", "bare", "fresh"}},
        {{2}, {"cb3"}},
        {{1, 1}, {"p2sh", "bare", "fresh"}},
        {{0, 0}, {"pool"}},
        {{3, 2}, {}},
        {{3}, {}},
        {{1, 9999999, Array()}, {"cb3", "p2sh", "bare", "fresh"}},
        {{0, 9999999, Array{Value(strNodeAddr)}}, {"cb3", "pool"}},
        // The bare multisignature's key is in the filter, yet it has no
        // single destination.
        {{0, 5, Array{Value(strP2SHAddr), Value(strFreshAddr), Value(strNodeAddr)}}, {"cb3", "pool", "p2sh", "fresh"}},
        {{0, 1, Array{Value(strP2SHAddr), Value(strForeign)}}, {"p2sh"}},
        {{0, 9999999, Array{Value(strForeign)}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Write(Value(c.params)));
        Array expected;
        for (const Coin& coin : coins)
            if (c.setExpected.count(coin.pszName))
                expected.push_back(coin.entry);
        const Value result = Call("listunspent", c.params);
        ASSERT_EQ(result.type(), array_type);
        const Array& entries = result.get_array();
        ASSERT_EQ(entries.size(), expected.size());
        for (size_t i = 0; i < entries.size(); i++)
            EXPECT_EQ(entries[i], expected[i]) << Write(entries[i]);
    }

    // The number kinds: integers for the index and depth, a real amount
    // even when whole.
    const Array all = Call("listunspent", {0}).get_array();
    ASSERT_FALSE(all.empty());
    for (const Value& v : all) {
        const Object& obj = v.get_obj();
        EXPECT_EQ(find_value(obj, "vout").type(), int_type);
        EXPECT_EQ(find_value(obj, "amount").type(), real_type);
        EXPECT_EQ(find_value(obj, "confirmations").type(), int_type);
    }

    // A spend of a listed output removes it once the wallet sees it.
    CTransaction txSpend = node.Spend({{vBlocks[2].vtx[0], 0}}, {50 * COIN - MIN_TX_FEE},
                                            (unsigned int)(node.nTimeBase + node.nSpacing * 4 + 2));
    {
        LOCK(cs_main);
        ASSERT_TRUE(AcceptToMemoryPool(mempool, txSpend, false, nullptr));
    }
    const Array after = Call("listunspent", {2}).get_array();
    EXPECT_TRUE(after.empty()) << Write(Value(after));
}

TEST_F(ListUnspentTest, NeedsAWallet)
{
    pwalletMain = nullptr;
    ExpectError(CallError("listunspent"), RPC_METHOD_NOT_FOUND, "Method not found (disabled)");
    pwalletMain = &wallet;
    EXPECT_FALSE(Call("listunspent").get_array().empty());
}
