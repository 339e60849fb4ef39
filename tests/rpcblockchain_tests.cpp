// Tests of the chain query commands and their estimates: heights and
// hashes, the block object member by member against the blocks the test
// built (main chain, side branch, genesis, tip), with and without
// transaction details, the range and lookup errors, blocks that cannot be
// read back, the difficulty, the pool's ids, the synchronised checkpoint,
// the proof-of-work and stake-kernel rates on hand-made block trees, and
// the exact text of a known proof-of-stake block.
#include "test_state.h"

#include "rpcblockchain.h"

#include "chain_fixture.h"
#include "file_faults.h"
#include "log_capture.h"
#include "rpc_test_util.h"

#include "base58.h"
#include "chainparams.h"
#include "checkpoints.h"
#include "core.h"
#include "main.h"
#include "rpcrawtransaction.h"
#include "rpcserver.h"
#include "test_values.h"
#include "txmempool.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

using namespace json;
using chaintest::CChainNode;
using rpctest::Call;
using rpctest::CallError;
using rpctest::ExpectError;
using rpctest::Names;
namespace known = rpctest::known;
using testutil::CQuietLog;

namespace {

// 65535 * 256^(29 - exponent) / mantissa, worked out with ldexp.
double Difficulty(unsigned int nBits)
{
    return std::ldexp(65535.0 / (double)(nBits & 0x00ffffff), 8 * (29 - (int)(nBits >> 24)));
}

std::string UtcText(int64 nTime)
{
    time_t t = (time_t)nTime;
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char buf[64];
    strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S UTC", &tmv);
    return buf;
}

// A regression-test chain: genesis, main blocks at heights 1..5 (the block
// at height 4 also spends the coinbase of height 1), and a side branch of
// two blocks on height 2 that stays behind.
class ChainQueryTest : public ::testing::Test
{
protected:
    CQuietLog quiet;
    CChainNode node;
    std::vector<CBlock> vMain;  // by height, genesis included
    std::vector<CBlock> vSide;  // heights 3 and 4 of the side branch
    CTransaction spend;         // in vMain[4]

    void SetUp() override
    {
        nCoinbaseMaturity = 2;
        CBlock genesis;
        {
            LOCK(cs_main);
            ASSERT_TRUE(genesis.ReadFromDisk(pindexGenesisBlock));
        }
        vMain.push_back(genesis);
        for (const CBlock& block : node.Extend(pindexGenesisBlock, 3))
            vMain.push_back(block);
        spend = node.Spend({{vMain[1].vtx[0], 0}}, {50 * COIN - MIN_TX_FEE},
                           (unsigned int)(node.nTimeBase + node.nSpacing * 4));
        CBlock block4 = node.MakeBlock(CChainNode::Index(vMain[3]), {spend});
        ASSERT_TRUE(CChainNode::Process(block4));
        vMain.push_back(block4);
        vMain.push_back(node.Extend(CChainNode::Index(block4), 1)[0]);
        vSide = node.Extend(CChainNode::Index(vMain[2]), 2, "side");
        LOCK(cs_main);
        ASSERT_EQ(nBestHeight, 5);
        ASSERT_EQ(hashBestChain, vMain[5].GetHash());
    }

    // Checks a block object against the block and what the tree holds:
    // nConfirmations, the previous and next block (null: absent), the coins
    // minted (only a connected block has minted any).
    static void ExpectBlock(const Object& obj, const CBlock& block, int nHeight, int nConfirmations,
                            const CBlock* pprev, const CBlock* pnext, bool fDetail, double dMint)
    {
        LOCK(cs_main);
        const CBlockIndex* pindex = CChainNode::Index(block);
        ASSERT_NE(pindex, nullptr);
        std::vector<std::string> vExpected = {"hash",  "confirmations", "size",       "height",     "version",
                                              "merkleroot", "mint",     "time",       "nonce",      "bits",
                                              "difficulty", "blocktrust", "chaintrust"};
        if (pprev)
            vExpected.push_back("previousblockhash");
        if (pnext)
            vExpected.push_back("nextblockhash");
        for (const char* psz : {"flags", "proofhash", "entropybit", "modifier", "tx"})
            vExpected.push_back(psz);
        EXPECT_EQ(Names(obj), vExpected) << nHeight;

        EXPECT_EQ(find_value(obj, "hash"), Value(block.GetHash().GetHex()));
        EXPECT_EQ(find_value(obj, "confirmations"), Value(nConfirmations));
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << block;
        EXPECT_EQ(find_value(obj, "size"), Value((int)ss.size()));
        EXPECT_EQ(find_value(obj, "height"), Value(nHeight));
        EXPECT_EQ(find_value(obj, "version"), Value(block.nVersion));
        EXPECT_EQ(find_value(obj, "merkleroot"), Value(block.BuildMerkleTree().GetHex()));
        EXPECT_EQ(find_value(obj, "mint"), Value(dMint));
        EXPECT_EQ(find_value(obj, "time"), Value(block.nTime));
        EXPECT_EQ(find_value(obj, "nonce"), Value(block.nNonce));
        EXPECT_EQ(find_value(obj, "bits"), Value(strprintf("%08x", block.nBits)));
        EXPECT_EQ(find_value(obj, "difficulty"), Value(Difficulty(block.nBits)));
        std::string strTrust = pindex->GetBlockTrust().GetHex();
        EXPECT_EQ(find_value(obj, "blocktrust").get_str(), strTrust.substr(strTrust.find_first_not_of('0')));
        std::string strChainTrust = pindex->nChainTrust.GetHex();
        EXPECT_EQ(find_value(obj, "chaintrust").get_str(), strChainTrust.substr(strChainTrust.find_first_not_of('0')));
        if (pprev) {
            EXPECT_EQ(find_value(obj, "previousblockhash"), Value(pprev->GetHash().GetHex()));
        }
        if (pnext) {
            EXPECT_EQ(find_value(obj, "nextblockhash"), Value(pnext->GetHash().GetHex()));
        }
        EXPECT_EQ(find_value(obj, "flags"),
                  Value(pindex->GeneratedStakeModifier() ? "proof-of-work stake-modifier" : "proof-of-work"));
        // A proof-of-work block's proof is its own hash (genesis included).
        EXPECT_EQ(find_value(obj, "proofhash"), Value(block.GetHash().GetHex()));
        EXPECT_EQ(find_value(obj, "entropybit"), Value((int)pindex->GetStakeEntropyBit()));
        EXPECT_EQ(find_value(obj, "modifier"), Value(strprintf("%016x", pindex->nStakeModifier)));

        const Array& tx = find_value(obj, "tx").get_array();
        ASSERT_EQ(tx.size(), block.vtx.size());
        for (size_t i = 0; i < tx.size(); i++) {
            const std::string strTxid = block.vtx[i].GetHash().GetHex();
            if (!fDetail) {
                EXPECT_EQ(tx[i], Value(strTxid));
                continue;
            }
            // The id twice, then the transaction form without block members.
            const Object& entry = tx[i].get_obj();
            ASSERT_GE(entry.size(), 2u);
            EXPECT_EQ(entry[0], Pair("txid", strTxid));
            Object expected{Pair("txid", strTxid)};
            TxToJSON(block.vtx[i], 0, expected);
            EXPECT_EQ(entry, expected);
        }
    }
};

TEST_F(ChainQueryTest, CountBestHashAndHashesByHeight)
{
    EXPECT_EQ(Call("getblockcount"), Value(5));
    EXPECT_EQ(Call("getbestblockhash"), Value(vMain[5].GetHash().GetHex()));
    for (int h = 0; h <= 5; h++)
        EXPECT_EQ(Call("getblockhash", {h}), Value(vMain[h].GetHash().GetHex())) << h;

    for (int h : {-1, 6, 1000000})
        ExpectError(CallError("getblockhash", {h}), RPC_MISC_ERROR, "Block number out of range.");
    ExpectError(CallError("getblockhash", {"1"}), RPC_MISC_ERROR, "value is type str, expected int");
    ExpectError(CallError("getblockhash", {1.0}), RPC_MISC_ERROR, "value is type real, expected int");
}

TEST_F(ChainQueryTest, BlocksOfTheMainChainMemberByMember)
{
    for (bool fDetail : {false, true}) {
        for (int h = 0; h <= 5; h++) {
            Array params{vMain[h].GetHash().GetHex()};
            if (fDetail)
                params.push_back(true);
            const Object obj = Call("getblock", params).get_obj();
            ExpectBlock(obj, vMain[h], h, 5 - h + 1, h > 0 ? &vMain[h - 1] : nullptr, h < 5 ? &vMain[h + 1] : nullptr,
                        fDetail, h > 0 ? 50.0 : 0.0);
            // The same block by its height.
            Array paramsByNumber{h};
            if (fDetail)
                paramsByNumber.push_back(true);
            EXPECT_EQ(Call("getblockbynumber", paramsByNumber), Value(obj)) << h;
        }
    }
    // Proof-of-work blocks too generate stake modifiers, and say so.
    int nModifierBlocks = 0;
    for (int h = 0; h <= 5; h++)
        nModifierBlocks += find_value(Call("getblockbynumber", {h}).get_obj(), "flags") ==
                           Value("proof-of-work stake-modifier");
    EXPECT_GT(nModifierBlocks, 0);
    // txinfo false is the default.
    EXPECT_EQ(Call("getblock", {vMain[4].GetHash().GetHex(), false}),
              Call("getblock", {vMain[4].GetHash().GetHex()}));
    // Number kinds.
    const Object obj = Call("getblock", {vMain[1].GetHash().GetHex()}).get_obj();
    for (const char* psz : {"confirmations", "size", "height", "version", "time", "nonce", "entropybit"})
        EXPECT_EQ(find_value(obj, psz).type(), int_type) << psz;
    for (const char* psz : {"mint", "difficulty"})
        EXPECT_EQ(find_value(obj, psz).type(), real_type) << psz;
}

TEST_F(ChainQueryTest, SideBranchBlocksAreUnconfirmed)
{
    for (bool fDetail : {false, true}) {
        const Object obj3 = Call("getblock", {vSide[0].GetHash().GetHex(), fDetail}).get_obj();
        // Off the main chain: no successor shown, even where one is indexed.
        ExpectBlock(obj3, vSide[0], 3, -1, &vMain[2], nullptr, fDetail, 0.0);
        const Object obj4 = Call("getblock", {vSide[1].GetHash().GetHex(), fDetail}).get_obj();
        ExpectBlock(obj4, vSide[1], 4, -1, &vSide[0], nullptr, fDetail, 0.0);
    }
    // The fork point is on the main chain and names its main successor.
    const Object obj2 = Call("getblock", {vMain[2].GetHash().GetHex()}).get_obj();
    EXPECT_EQ(find_value(obj2, "nextblockhash"), Value(vMain[3].GetHash().GetHex()));
}

TEST_F(ChainQueryTest, DetailedTransactionsShowInputsOutputsAndScripts)
{
    const Object obj = Call("getblock", {vMain[4].GetHash().GetHex(), true}).get_obj();
    const Array& tx = find_value(obj, "tx").get_array();
    ASSERT_EQ(tx.size(), 2u);
    const CKeyID keyID = node.key.GetPubKey().GetID();
    const std::string strAddress = CBrenvoAddress(keyID).ToString();
    const std::string strAsm = "OP_DUP OP_HASH160 " + HexStr(keyID.begin(), keyID.end()) + " OP_EQUALVERIFY OP_CHECKSIG";
    const Object scriptPubKey{Pair("asm", strAsm), Pair("reqSigs", 1), Pair("type", "pubkeyhash"),
                              Pair("addresses", Array{strAddress})};

    const CTransaction& coinbase = vMain[4].vtx[0];
    const Object expectedCoinbase{
        Pair("txid", coinbase.GetHash().GetHex()),
        Pair("txid", coinbase.GetHash().GetHex()),
        Pair("version", coinbase.nVersion),
        Pair("time", vMain[4].nTime),
        Pair("locktime", 0),
        Pair("vin", Array{Object{Pair("coinbase", HexStr(coinbase.vin[0].scriptSig.begin(), coinbase.vin[0].scriptSig.end())),
                                 Pair("sequence", 4294967295u)}}),
        Pair("vout", Array{Object{Pair("value", 50.0), Pair("n", 0), Pair("scriptPubKey", scriptPubKey)}}),
        Pair("tx-comment", ""),
    };
    EXPECT_EQ(tx[0], Value(expectedCoinbase));

    const CScript& scriptSig = spend.vin[0].scriptSig;
    const Object expectedSpend{
        Pair("txid", spend.GetHash().GetHex()),
        Pair("txid", spend.GetHash().GetHex()),
        Pair("version", 1),
        Pair("time", spend.nTime),
        Pair("locktime", 0),
        Pair("vin", Array{Object{Pair("txid", vMain[1].vtx[0].GetHash().GetHex()), Pair("vout", 0),
                                 Pair("scriptSig", Object{Pair("asm", scriptSig.ToString()),
                                                          Pair("hex", HexStr(scriptSig.begin(), scriptSig.end()))}),
                                 Pair("sequence", 4294967295u)}}),
        Pair("vout", Array{Object{Pair("value", 49.999), Pair("n", 0), Pair("scriptPubKey", scriptPubKey)}}),
        Pair("tx-comment", ""),
    };
    EXPECT_EQ(tx[1], Value(expectedSpend));
    // The input script is the signature and the key, shown as hex pushes.
    const CPubKey pubkey = node.key.GetPubKey();
    const std::string strPubKey = HexStr(pubkey.begin(), pubkey.end());
    EXPECT_EQ(scriptSig.ToString().substr(scriptSig.ToString().find(' ') + 1), strPubKey);
}

TEST_F(ChainQueryTest, LookupErrors)
{
    // Not in the index, or no hash at all: both unknown.
    for (const std::string& str : {std::string(64, '7'), std::string("xyz"), std::string(""),
                                   vMain[5].GetHash().GetHex().substr(0, 60)})
        ExpectError(CallError("getblock", {str}), RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    // The hash text is read as the chain reads hashes: blanks and "0x" first.
    EXPECT_EQ(Call("getblock", {"  0x" + vMain[2].GetHash().GetHex()}),
              Call("getblock", {vMain[2].GetHash().GetHex()}));
    ExpectError(CallError("getblock", {5}), RPC_MISC_ERROR, "value is type int, expected str");
    ExpectError(CallError("getblock", {vMain[2].GetHash().GetHex(), 1}), RPC_MISC_ERROR,
                "value is type int, expected bool");

    for (int h : {-1, 6})
        ExpectError(CallError("getblockbynumber", {h}), RPC_MISC_ERROR, "Block number out of range.");
    ExpectError(CallError("getblockbynumber", {"2"}), RPC_MISC_ERROR, "value is type str, expected int");

    // Usage errors.
    ExpectError(CallError("getblock"), RPC_MISC_ERROR, rpctest::HelpText(&getblock));
    ExpectError(CallError("getblock", {"a", true, 1}), RPC_MISC_ERROR, rpctest::HelpText(&getblock));
    ExpectError(CallError("getblockbynumber", {1, true, 1}), RPC_MISC_ERROR, rpctest::HelpText(&getblockbynumber));
    ExpectError(CallError("getblockhash", {1, 2}), RPC_MISC_ERROR, rpctest::HelpText(&getblockhash));
    for (const char* psz : {"getblockcount", "getbestblockhash", "getrawmempool", "getdifficulty", "getcheckpoint"})
        ExpectError(CallError(psz, {1}), RPC_MISC_ERROR, tableRPC.help(psz));
}

// A block that cannot be read back whole fails the command instead of
// showing an empty or partial block.
TEST_F(ChainQueryTest, UnreadableBlockFails)
{
    auto ExpectUnreadable = [&](int nHeight, const std::string& strCase) {
        SCOPED_TRACE(strCase);
        ExpectError(CallError("getblock", {vMain[nHeight].GetHash().GetHex()}), RPC_MISC_ERROR,
                    "Can't read block from disk");
        ExpectError(CallError("getblockbynumber", {nHeight, true}), RPC_MISC_ERROR, "Can't read block from disk");
    };

    {
        // The block file cannot be opened.
        testutil::CFaultyFileIO faults;
        faults.Fail(testutil::CFaultyFileIO::OPEN);
        ExpectUnreadable(3, "open fails");
    }
    CBlockIndex* pindex3 = CChainNode::Index(vMain[3]);
    const CBlockIndex* pindex2 = CChainNode::Index(vMain[2]);
    const unsigned int nFile3 = pindex3->nFile, nBlockPos3 = pindex3->nBlockPos;
    {
        // The entry points at another block.
        LOCK(cs_main);
        pindex3->nBlockPos = pindex2->nBlockPos;
    }
    ExpectUnreadable(3, "another block");
    {
        // A file that does not exist.
        LOCK(cs_main);
        pindex3->nBlockPos = CChainNode::Index(vMain[4])->nBlockPos;
        pindex3->nFile = 999;
    }
    ExpectUnreadable(3, "missing file");
    {
        LOCK(cs_main);
        pindex3->nFile = nFile3;
        pindex3->nBlockPos = nBlockPos3;
    }
    EXPECT_EQ(find_value(Call("getblock", {vMain[3].GetHash().GetHex()}).get_obj(), "height"), Value(3));

    // A block torn by a cut file: the last block written is the side
    // branch's tip; cut it after its header.
    const CBlockIndex* pindexSide = CChainNode::Index(vSide[1]);
    const boost::filesystem::path pathFile =
        GetDataDir() / strprintf("blk%04u.dat", pindexSide->nFile);
    ASSERT_TRUE(boost::filesystem::exists(pathFile));
    boost::filesystem::resize_file(pathFile, pindexSide->nBlockPos + 81);
    ExpectError(CallError("getblock", {vSide[1].GetHash().GetHex()}), RPC_MISC_ERROR, "Can't read block from disk");
    // The blocks before it are whole.
    EXPECT_EQ(find_value(Call("getblock", {vSide[0].GetHash().GetHex()}).get_obj(), "height"), Value(3));
}

TEST_F(ChainQueryTest, DifficultyOfBothKinds)
{
    // No proof-of-stake block: the genesis entry answers for that kind.
    const Object obj = Call("getdifficulty").get_obj();
    EXPECT_EQ(Names(obj), (std::vector<std::string>{"proof-of-work", "proof-of-stake"}));
    EXPECT_EQ(find_value(obj, "proof-of-work"), Value(Difficulty(vMain[5].nBits)));
    EXPECT_EQ(find_value(obj, "proof-of-stake"), Value(Difficulty(vMain[0].nBits)));
    LOCK(cs_main);
    EXPECT_EQ(GetDifficulty(), Difficulty(vMain[5].nBits));
}

TEST_F(ChainQueryTest, RawMempoolListsIdsInAscendingOrder)
{
    EXPECT_EQ(Call("getrawmempool"), Value(Array()));

    std::vector<std::string> vIds;
    for (const CTransaction& from : {vMain[2].vtx[0], vMain[3].vtx[0], spend}) {
        CTransaction tx = node.Spend({{from, 0}}, {from.vout[0].nValue - MIN_TX_FEE}, (unsigned int)GetAdjustedTime());
        LOCK(cs_main);
        ASSERT_TRUE(AcceptToMemoryPool(mempool, tx, false, nullptr));
        vIds.push_back(tx.GetHash().GetHex());
    }
    std::sort(vIds.begin(), vIds.end());
    Array expected(vIds.begin(), vIds.end());
    EXPECT_EQ(Call("getrawmempool"), Value(expected));
}

TEST_F(ChainQueryTest, SynchronisedCheckpoint)
{
    testutil::CStateGuard state;
    struct Case {
        Checkpoints::CPMode mode;
        const char* pszPolicy;
    };
    for (const Case& c : {Case{Checkpoints::STRICT, "strict"}, Case{Checkpoints::ADVISORY, "advisory"},
                          Case{Checkpoints::PERMISSIVE, "permissive"}}) {
        CheckpointsMode = c.mode;
        const Object expected{Pair("synccheckpoint", vMain[0].GetHash().GetHex()), Pair("height", 0),
                              Pair("timestamp", UtcText(vMain[0].nTime)), Pair("policy", c.pszPolicy)};
        EXPECT_EQ(Call("getcheckpoint"), Value(expected)) << c.pszPolicy;
    }

    CheckpointsMode = Checkpoints::STRICT;
    uint256 hashSaved;
    {
        LOCK(Checkpoints::cs_hashSyncCheckpoint);
        hashSaved = Checkpoints::hashSyncCheckpoint;
        Checkpoints::hashSyncCheckpoint = vMain[3].GetHash();
    }
    {
        // The master flag follows the option, whatever its value.
        testutil::CStateGuard stateArgs;
        mapArgs["-checkpointkey"] = "";
        const Object expected{Pair("synccheckpoint", vMain[3].GetHash().GetHex()), Pair("height", 3),
                              Pair("timestamp", UtcText(vMain[3].nTime)), Pair("policy", "strict"),
                              Pair("checkpointmaster", true)};
        EXPECT_EQ(Call("getcheckpoint"), Value(expected));
    }
    {
        // A checkpoint outside the index is reported, not followed.
        LOCK(Checkpoints::cs_hashSyncCheckpoint);
        Checkpoints::hashSyncCheckpoint = uint256(12345);
    }
    ExpectError(CallError("getcheckpoint"), RPC_MISC_ERROR, "Synchronized checkpoint block not in the block index");
    LOCK(Checkpoints::cs_hashSyncCheckpoint);
    Checkpoints::hashSyncCheckpoint = hashSaved;
}

// ---------------------------------------------------------------------------
// Estimates on hand-made block trees

// A tree of entries linked both ways along one chain, installed as the best
// chain while it lives (the globals are put back afterwards).
class EstimateTest : public ::testing::Test
{
protected:
    std::deque<CBlockIndex> vChain;
    std::deque<uint256> vHashes;
    testutil::CStateGuard state;

    void SetUp() override { SelectParams(CChainParams::MAIN); }
    void TearDown() override { SelectParams(CChainParams::MAIN); }

    CBlockIndex* Add(bool fProofOfStake, int64 nTime, unsigned int nBits = 0x1d00ffff)
    {
        LOCK(cs_main);
        vChain.emplace_back();
        vHashes.push_back(uint256(vChain.size()));
        CBlockIndex* pindex = &vChain.back();
        pindex->phashBlock = &vHashes.back();
        if (vChain.size() > 1) {
            pindex->pprev = &vChain[vChain.size() - 2];
            pindex->pprev->pnext = pindex;
        }
        pindex->nHeight = (int)vChain.size() - 1;
        pindex->nTime = (unsigned int)nTime;
        pindex->nBits = nBits;
        if (fProofOfStake)
            pindex->SetProofOfStake();
        pindexGenesisBlock = &vChain.front();
        pindexBest = pindex;
        nBestHeight = pindex->nHeight;
        return pindex;
    }
};

using testutil::POS;
using testutil::POW;

TEST(GetDifficulty, CompactTargets)
{
    struct Case {
        unsigned int nBits;
        double dExpected;
    };
    const Case cases[] = {
        {0x1d00ffff, 1.0},
        {0x1c00ffff, 256.0},                    // one exponent lower
        {0x1e00ffff, 1.0 / 256.0},              // one higher
        {0x1d007fff, 65535.0 / 32767.0},
        {0x1b0404cb, 65535.0 / 0x0404cb * 65536.0},
        {0x1e0fffff, 65535.0 / 0x0fffff / 256.0},
        {0x207fffff, 65535.0 / 0x7fffff / 16777216.0},
        // A zero mantissa has no difficulty: 0, never an infinity.
        {0x1d000000, 0.0},
        {0x00000000, 0.0},
        {0xff000000, 0.0},
    };
    LOCK(cs_main);
    for (const Case& c : cases) {
        CBlockIndex index;
        index.nBits = c.nBits;
        const double d = GetDifficulty(&index);
        EXPECT_EQ(d, c.dExpected) << std::hex << c.nBits;
        EXPECT_TRUE(std::isfinite(d));
    }
    // Before any chain is loaded.
    testutil::CStateGuard state;
    pindexBest = nullptr;
    EXPECT_EQ(GetDifficulty(), 1.0);
    EXPECT_EQ(GetPoWMHashPS(), 0.0);
    EXPECT_EQ(GetPoSKernelPS(), 0.0);
}

TEST_F(EstimateTest, ZeroMantissaShowsAsAFiniteDifficulty)
{
    Add(POW, 1000, 0x1d000000);
    LOCK(cs_main);
    CBlock block;
    block.nBits = 0x1d000000;
    const std::string strJson = Write(blockToJSON(block, pindexBest, false));
    EXPECT_NE(strJson.find("\"difficulty\":0.00000000,"), std::string::npos) << strJson;
    // Its block trust is zero: the empty text.
    EXPECT_NE(strJson.find("\"blocktrust\":\"\","), std::string::npos) << strJson;
    EXPECT_EQ(Write(tableRPC.execute("getdifficulty", Array())),
              "{\"proof-of-work\":0.00000000,\"proof-of-stake\":0.00000000}");
    EXPECT_EQ(GetPoWMHashPS(), 0.0);
}

TEST_F(EstimateTest, PoWHashRateSmoothsTheWorkSpacing)
{
    // Spacing 30 -> genesis (0 s, floored) 30 -> +100 s: (71*30 + 200)/73 = 31
    // -> stake block passed over -> +1000 s: (71*31 + 2000)/73 = 57 ->
    // -100 s: (71*57 - 200)/73 = 52.
    Add(POW, 10000);
    Add(POW, 10100);
    Add(POS, 10500, 0x1e00ffff);
    Add(POW, 11100);
    Add(POW, 11000, 0x1c00ffff);
    Add(POS, 11200, 0x1e00ffff);
    LOCK(cs_main);
    EXPECT_EQ(GetPoWMHashPS(), 256.0 * 4294.967296 / 52.0);

    // Times running backwards only pull the spacing to its floor.
    for (int i = 0; i < 20; i++)
        Add(POW, 11000 - 100 * i, 0x1d00ffff);
    EXPECT_EQ(GetPoWMHashPS(), 4294.967296 / 30.0);

    // Nothing once proof of work has ended.
    pindexBest->nHeight = LAST_POW_BLOCK - 1;
    EXPECT_GT(GetPoWMHashPS(), 0.0);
    pindexBest->nHeight = LAST_POW_BLOCK;
    EXPECT_EQ(GetPoWMHashPS(), 0.0);
}

TEST_F(EstimateTest, StakeKernelRateOverTheLatestStakeIntervals)
{
    // Newest first: s3 -> s2 adds difficulty(s3) over 300 s, s2 -> s1 adds
    // difficulty(s2) = 256 over 100 s; proof-of-work entries count nothing.
    Add(POW, 1000, 0x1c00ffff);
    Add(POS, 1100, 0x1b00ffff);
    Add(POW, 1150, 0x1a00ffff);
    Add(POS, 1200, 0x1c00ffff);
    Add(POS, 1500, 0x1d00ffff);
    const double dExpected = (1.0 + 256.0) * 4294967296.0 / 400.0;
    LOCK(cs_main);
    EXPECT_EQ(GetPoSKernelPS(), dExpected);

    // On the test network every estimate counts 16 kernels per step.
    SelectParams(CChainParams::TESTNET);
    EXPECT_EQ(GetPoSKernelPS(), dExpected * 16);
    SelectParams(CChainParams::REGTEST);
    EXPECT_EQ(GetPoSKernelPS(), dExpected);
}

TEST_F(EstimateTest, StakeKernelRateUsesAtMost72Intervals)
{
    // 27 old stake blocks 1000 s apart, then 73 recent ones 10 s apart: only
    // the 72 recent intervals count.
    int64 nTime = nHardforkTime2 - 100000;
    Add(POW, nTime);
    for (int i = 0; i < 27; i++)
        Add(POS, nTime += 1000);
    for (int i = 0; i < 73; i++)
        Add(POS, nTime += 10);
    LOCK(cs_main);
    EXPECT_EQ(GetPoSKernelPS(), 72.0 * 4294967296.0 / 720.0);
}

TEST_F(EstimateTest, StakeKernelRateAfterTheSwitchOverAndWithoutSpans)
{
    // The tip's time decides the factor 16 off the test network, also on a
    // chain of few stake blocks.
    Add(POW, nHardforkTime2 - 200);
    Add(POS, nHardforkTime2 - 100);
    CBlockIndex* pindexTip = Add(POS, nHardforkTime2);
    LOCK(cs_main);
    EXPECT_EQ(GetPoSKernelPS(), 4294967296.0 / 100.0);
    pindexTip->nTime = nHardforkTime2 + 1;
    EXPECT_EQ(GetPoSKernelPS(), 4294967296.0 / 101.0 * 16);

    // Stake times that never differ: no estimate.
    pindexTip->nTime = nHardforkTime2 - 100;
    EXPECT_EQ(GetPoSKernelPS(), 0.0);
}

// ---------------------------------------------------------------------------
// The exact text of a known proof-of-stake block, with transaction details.
// Expected bytes, hashes and addresses were worked out independently of this
// code from the serialized forms (main network prefixes).

const std::string KNOWN_TX_TXID = "9143364c1729f3bea8cbc7c66abf24b4c8ed84b3b24814dcad99b613edc38933";
const std::string KNOWN_BLOCK_JSON =
    "{\"hash\":\"361d6a76923f63ca11869ced48a0fe297d3c7cb88bc38bd968f3325c0a1030b6\",\"confirmations\":1,"
    "\"size\":508,\"height\":1000,\"version\":7,"
    "\"merkleroot\":\"ac2d13f22d8d953378d0a6d8c486b8247a6766b30aa87ffc5d223107915969fe\",\"mint\":7.00000000,"
    "\"time\":1500000000,\"nonce\":0,\"bits\":\"1e0fffff\",\"difficulty\":0.00024414,\"blocktrust\":\"100001\","
    "\"chaintrust\":\"100001\","
    "\"previousblockhash\":\"1111111111111111111111111111111111111111111111111111111111111111\","
    "\"flags\":\"proof-of-stake stake-modifier\","
    "\"proofhash\":\"000000000000000000000000000000000000000000000000000000000000beef\",\"entropybit\":1,"
    "\"modifier\":\"0123456789abcdef\",\"tx\":["
    "{\"txid\":\"3adfcb24c7ee275a0230d4601907da0acea1b7872b6b03e4874d891e76aa1a66\","
    "\"txid\":\"3adfcb24c7ee275a0230d4601907da0acea1b7872b6b03e4874d891e76aa1a66\",\"version\":1,"
    "\"time\":1500000000,\"locktime\":0,\"vin\":[{\"coinbase\":\"02e803\",\"sequence\":4294967295}],"
    "\"vout\":[{\"value\":0.00000000,\"n\":0,\"scriptPubKey\":{\"asm\":\"\",\"type\":\"nonstandard\"}}],"
    "\"tx-comment\":\"\"},"
    "{\"txid\":\"402167245ead8239b0cf2520fd923fc55d5a9c57f21fcd831aefe8ac0e365460\","
    "\"txid\":\"402167245ead8239b0cf2520fd923fc55d5a9c57f21fcd831aefe8ac0e365460\",\"version\":1,"
    "\"time\":1500000000,\"locktime\":0,"
    "\"vin\":[{\"txid\":\"2222222222222222222222222222222222222222222222222222222222222222\",\"vout\":1,"
    "\"scriptSig\":{\"asm\":\"300602010102010101\",\"hex\":\"09300602010102010101\"},\"sequence\":4294967295}],"
    "\"vout\":[{\"value\":0.00000000,\"n\":0,\"scriptPubKey\":{\"asm\":\"\",\"type\":\"nonstandard\"}},"
    "{\"value\":1234.50000000,\"n\":1,\"scriptPubKey\":{\"asm\":\"" + known::G + " OP_CHECKSIG\",\"reqSigs\":1,"
    "\"type\":\"pubkey\",\"addresses\":[\"" + known::ADDR_G + "\"]}}],\"tx-comment\":\"stake note\"},"
    // The known transaction, after its id.
    "{\"txid\":\"" + KNOWN_TX_TXID + "\"," + known::KNOWN_TX_JSON.substr(1) + "],"
    "\"signature\":\"3006020101020101\"}";

CScript ScriptFromHex(const std::string& strHex)
{
    const std::vector<unsigned char> vch = ParseHex(strHex);
    return CScript(vch.begin(), vch.end());
}

// The known block: a proof-of-stake coinbase, a coinstake paying a key, and
// the known transaction.
CBlock KnownBlock()
{
    CTransaction coinbase;
    coinbase.nTime = 1500000000;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig = ScriptFromHex("02e803");
    coinbase.vout.push_back(CTxOut(0, CScript()));

    CTransaction coinstake;
    coinstake.nTime = 1500000000;
    coinstake.vin.push_back(CTxIn(COutPoint(uint256(std::string(64, '2')), 1), ScriptFromHex("09300602010102010101")));
    coinstake.vout.push_back(CTxOut(0, CScript()));
    coinstake.vout.push_back(CTxOut(1234500000, ScriptFromHex("21" + known::G + "ac")));
    coinstake.strTxComment = "stake note";

    CTransaction tx;
    CDataStream ss(ParseHex(known::KNOWN_TX_HEX), SER_NETWORK, PROTOCOL_VERSION);
    ss >> tx;

    CBlock block;
    block.nVersion = 7;
    block.hashPrevBlock = uint256(std::string(64, '1'));
    block.nTime = 1500000000;
    block.nBits = 0x1e0fffff;
    block.nNonce = 0;
    block.vtx = {coinbase, coinstake, tx};
    block.hashMerkleRoot = block.BuildMerkleTree();
    block.vchBlockSig = ParseHex("3006020101020101");
    return block;
}

TEST_F(EstimateTest, KnownBlockExactText)
{
    const CBlock block = KnownBlock();
    ASSERT_EQ(block.vtx[2].GetHash().GetHex(), KNOWN_TX_TXID);
    const uint256 hash = block.GetHash();
    CBlockIndex* pprev = Add(POS, 1499999900, 0x1e0fffff);
    pprev->nHeight = 999;
    vHashes.back() = block.hashPrevBlock;
    CBlockIndex* pindex = Add(POS, block.nTime, block.nBits);
    pindex->nHeight = 1000;
    vHashes.back() = hash;
    pindex->nMint = 7 * COIN;
    pindex->nFlags |= CBlockIndex::BLOCK_STAKE_ENTROPY | CBlockIndex::BLOCK_STAKE_MODIFIER;
    pindex->nStakeModifier = 0x0123456789abcdefULL;
    pindex->hashProof = uint256(0xbeef);
    pindex->nChainTrust = uint256(0x100001);
    LOCK(cs_main);
    nBestHeight = 1000;
    EXPECT_EQ(Write(blockToJSON(block, pindex, true)), KNOWN_BLOCK_JSON);

    // Without details: the ids alone; below the tip: one more confirmation
    // and the next block named.
    CBlockIndex* pnext = Add(POW, block.nTime + 60);
    pnext->nHeight = 1001;
    nBestHeight = 1001;
    const Object obj = blockToJSON(block, pindex, false);
    EXPECT_EQ(find_value(obj, "confirmations"), Value(2));
    EXPECT_EQ(find_value(obj, "nextblockhash"), Value(pnext->GetBlockHash().GetHex()));
    EXPECT_EQ(find_value(obj, "tx"), Value(Array{block.vtx[0].GetHash().GetHex(), block.vtx[1].GetHash().GetHex(),
                                                 block.vtx[2].GetHash().GetHex()}));
    EXPECT_EQ(Names(obj).back(), "signature");
}

} // namespace
