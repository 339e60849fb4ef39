// Tests of the transaction and script views: the script form of every
// output kind (with and without its hex), decodescript with its script
// address, decoderawtransaction of known bytes and of bad ones, the block
// members TxToJSON adds for main-chain, side-branch and unknown blocks, and
// getrawtransaction of transactions in blocks and in the pool. Expected
// texts, hashes and addresses were worked out independently of this code
// from the serialized forms (main network prefixes).
#include "rpcrawtransaction.h"

#include "chain_fixture.h"
#include "log_capture.h"
#include "rpc_test_util.h"

#include "base58.h"
#include "chainparams.h"
#include "core.h"
#include "main.h"
#include "rpcserver.h"
#include "script.h"
#include "txmempool.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace json;
using chaintest::CChainNode;
using rpctest::CallError;
using rpctest::ExpectError;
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

Value Call(const std::string& strMethod, const Array& params = Array())
{
    return tableRPC.execute(strMethod, params);
}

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
