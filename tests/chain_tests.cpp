// Block acceptance, orphan blocks, the best chain and its reorganisation,
// driven through ProcessBlock on a chain in a temporary data directory.
#include "chain_fixture.h"
#include "txchain_fixture.h"

#include "chainparams.h"
#include "core.h"
#include "main.h"
#include "net.h"
#include "txdb-leveldb.h"
#include "txmempool.h"
#include "util.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using chaintest::CChainNode;
using txtest::CLogCapture;
using txtest::CQuietLog;

namespace {

// Records what the chain tells it, in order.
class CRecordingWallet : public CWalletInterface
{
public:
    struct Event {
        std::string what;  // "sync", "best", "updated"
        uint256 hash;      // txid, locator's first hash, or updated hash
        bool fConnect;
    };
    std::vector<Event> vEvents;

    std::vector<std::pair<uint256, bool> > Syncs() const
    {
        std::vector<std::pair<uint256, bool> > v;
        for (const Event& e : vEvents)
            if (e.what == "sync")
                v.push_back(std::make_pair(e.hash, e.fConnect));
        return v;
    }

protected:
    void SyncTransaction(const CTransaction& tx, const CBlock*, bool fConnect) override
    {
        vEvents.push_back(Event{"sync", tx.GetHash(), fConnect});
    }
    void EraseFromWallet(const uint256&) override {}
    void SetBestChain(const CBlockLocator& locator) override
    {
        vEvents.push_back(Event{"best", locator.vHave.empty() ? uint256(0) : locator.vHave[0], true});
    }
    void UpdatedTransaction(const uint256& hash) override { vEvents.push_back(Event{"updated", hash, true}); }
    void Inventory(const uint256&) override {}
    void ResendWalletTransactions(bool) override {}
};

// The sync events a block's transactions give, in block order.
void AppendSyncs(std::vector<std::pair<uint256, bool> >& v, const CBlock& block, bool fConnect)
{
    for (const CTransaction& tx : block.vtx)
        v.push_back(std::make_pair(tx.GetHash(), fConnect));
}

class ChainTest : public ::testing::Test
{
protected:
    CQuietLog quiet;
    CChainNode node;

    void SetUp() override { nCoinbaseMaturity = 2; }

    CBlockIndex* Genesis() { return pindexGenesisBlock; }
    static CBlockIndex* Idx(const CBlock& block) { return CChainNode::Index(block); }

    // Writes block to the block files and indexes it without switching the
    // best chain, as a block indexed earlier whose switch did not happen.
    static CBlockIndex* IndexOnly(const CBlock& block)
    {
        LOCK(cs_main);
        unsigned int nFile = 0, nBlockPos = 0;
        EXPECT_TRUE(block.WriteToDisk(nFile, nBlockPos));
        CBlockIndex* pindex = new CBlockIndex(nFile, nBlockPos, block);
        pindex->pprev = CChainNode::Index(block.hashPrevBlock);
        pindex->nHeight = pindex->pprev->nHeight + 1;
        pindex->nChainTrust = pindex->pprev->nChainTrust + pindex->GetBlockTrust();
        pindex->phashBlock = &mapBlockIndex.insert(std::make_pair(block.GetHash(), pindex)).first->first;
        CTxDB("r+").WriteBlockIndex(CDiskBlockIndex(pindex));
        return pindex;
    }
};

} // namespace

TEST_F(ChainTest, BlocksExtendTheBestChainAndIndexTheirTransactions)
{
    std::vector<CBlock> vBlocks = node.Extend(Genesis(), 3);
    LOCK(cs_main);
    ASSERT_EQ(nBestHeight, 3);
    EXPECT_EQ(hashBestChain, vBlocks[2].GetHash());
    EXPECT_TRUE(CChainNode::BestChainConsistent());

    for (int h = 1; h <= 3; h++) {
        const CBlock& block = vBlocks[h - 1];
        const CBlockIndex* pindex = Idx(block);
        EXPECT_EQ(pindex->nHeight, h);
        EXPECT_EQ(pindex->nChainTrust, pindex->pprev->nChainTrust + pindex->GetBlockTrust());
        EXPECT_EQ(pindex->hashProof, block.GetHash());
        EXPECT_EQ(pindex->nMint, 50 * COIN);
        EXPECT_EQ(pindex->nMoneySupply, h * 50 * COIN);
        // The coinbase is indexed just after the header and the count.
        const CTxIndex txindex = txtest::CTestChain::Record(block.vtx[0].GetHash());
        EXPECT_EQ(txindex.pos, CDiskTxPos(pindex->nFile, pindex->nBlockPos, pindex->nBlockPos + 80 + 1));
        EXPECT_EQ(txindex.vSpent.size(), 1u);
    }
    EXPECT_EQ(Genesis()->pnext, Idx(vBlocks[0]));
}

TEST_F(ChainTest, RejectedBlocksCarryTheirTextAndScore)
{
    const CBlock first = node.Extend(Genesis(), 1)[0];
    const CBlockIndex* pprev = Idx(first);

    // Re-solves without touching the merkle root.
    auto Mine = [](CBlock& b) { testutil::MeetTarget(b); };
    struct Case {
        const char* name;
        std::function<void(CBlock&)> mutate;
        std::string strError;
        int nDoS;
    };
    const unsigned int nRequired = GetNextTargetRequired(pprev, false);
    const int64 nNow = GetAdjustedTime();
    const std::vector<Case> vCases = {
        {"no transactions", [](CBlock& b) { b.vtx.clear(); CChainNode::Solve(b); },
         "CheckBlock() : size limits failed", 100},
        {"proof of work", [](CBlock& b) { b.nBits = 0x1d00ffff; b.hashMerkleRoot = b.BuildMerkleTree(); },
         "CheckBlock() : proof of work failed", 50},
        {"time in the future", [&](CBlock& b) { b.nTime = b.vtx[0].nTime = (unsigned int)(nNow + 60); CChainNode::Solve(b); },
         "CheckBlock() : block timestamp too far in the future", 0},
        {"second coinbase", [](CBlock& b) { CTransaction cb = b.vtx[0]; cb.vin[0].scriptSig << OP_1; b.vtx.push_back(cb); CChainNode::Solve(b); },
         "CheckBlock() : more than one coinbase", 100},
        {"transaction after the block", [](CBlock& b) { b.vtx[0].nTime = b.nTime + 1; CChainNode::Solve(b); },
         "CheckBlock() : block timestamp earlier than transaction timestamp", 50},
        {"merkle root", [&](CBlock& b) { b.hashMerkleRoot = 1; Mine(b); },
         "CheckBlock() : hashMerkleRoot mismatch", 100},
        {"old version", [](CBlock& b) { b.nVersion = 6; CChainNode::Solve(b); },
         "AcceptBlock() : reject too old nVersion = 6", 100},
        {"wrong target", [&](CBlock& b) { b.nBits = nRequired - 1; CChainNode::Solve(b); },
         strprintf("AcceptBlock() : incorrect proof-of-work, nBits: %d, Target: %d", (int)nRequired - 1, (int)nRequired), 100},
        {"time not after the parent", [&](CBlock& b) { b.nTime = b.vtx[0].nTime = pprev->nTime; CChainNode::Solve(b); },
         "AcceptBlock() : block's timestamp is too early", 0},
        {"coinbase without the height", [](CBlock& b) { b.vtx[0].vin[0].scriptSig = CScript() << (int64)3 << OP_0; CChainNode::Solve(b); },
         "AcceptBlock() : block height mismatch in coinbase", 100},
    };
    for (const Case& c : vCases) {
        CBlock block = node.MakeBlock(pprev);
        c.mutate(block);
        CLogCapture log;
        int nDoS = -1;
        EXPECT_FALSE(CChainNode::Process(block, nullptr, &nDoS)) << c.name;
        const std::string strLog = log.Finish();
        EXPECT_NE(strLog.find("ERROR: " + c.strError + "\n"), std::string::npos) << c.name << "\n" << strLog;
        EXPECT_EQ(nDoS, c.nDoS) << c.name;
        LOCK(cs_main);
        EXPECT_EQ(nBestHeight, 1) << c.name;
        EXPECT_EQ(mapBlockIndex.count(block.GetHash()), 0u) << c.name;
    }

    // A known block: refused without a score.
    CLogCapture log;
    int nDoS = -1;
    EXPECT_FALSE(CChainNode::Process(first, nullptr, &nDoS));
    EXPECT_EQ(log.Finish(), "ERROR: ProcessBlock() : already have block 1 " + first.GetHash().ToString() + "\n");
    EXPECT_EQ(nDoS, 0);
}

TEST_F(ChainTest, FutureDriftIsFifteenSeconds)
{
    const int64 nNow = GetTime();
    SetMockTime(nNow);
    const int64 nAdjusted = GetAdjustedTime();
    for (int64 nAhead : {15, 16}) {
        CBlock block = node.MakeBlock(Genesis());
        block.nTime = block.vtx[0].nTime = (unsigned int)(nAdjusted + nAhead);
        CChainNode::Solve(block);
        EXPECT_EQ(block.CheckBlock(), nAhead == 15) << nAhead;
    }
    SetMockTime(0);
}

TEST_F(ChainTest, HeavierBranchReorganisesInOneBatch)
{
    // Common: 1, 2. Branch a: 3 (spends the coinbase of 1), 4. Branch c:
    // 3, 4 (spends it otherwise), 5.
    std::vector<CBlock> vCommon = node.Extend(Genesis(), 2);
    const CTransaction& cb1 = vCommon[0].vtx[0];
    const CBlockIndex* p2 = Idx(vCommon[1]);
    CTransaction spendA = node.Spend({{cb1, 0}}, {49 * COIN}, p2->nTime + 60);
    CBlock a3 = node.MakeBlock(p2, {spendA}, "a");
    ASSERT_TRUE(CChainNode::Process(a3));
    CBlock a4 = node.MakeBlock(Idx(a3), {}, "a");
    ASSERT_TRUE(CChainNode::Process(a4));

    CBlock c3 = node.MakeBlock(p2, {}, "c");
    CTransaction spendC = node.Spend({{cb1, 0}}, {20 * COIN, 29 * COIN}, c3.nTime + 60);
    ASSERT_TRUE(CChainNode::Process(c3));
    CBlock c4 = node.MakeBlock(Idx(c3), {spendC}, "c");
    ASSERT_TRUE(CChainNode::Process(c4));
    {
        LOCK(cs_main);
        EXPECT_EQ(hashBestChain, a4.GetHash()); // equal trust is not more
    }

    CRecordingWallet wallet;
    RegisterWallet(&wallet);
    CBlock c5 = node.MakeBlock(Idx(c4), {}, "c");
    CLogCapture log;
    ASSERT_TRUE(CChainNode::Process(c5));
    const std::string strLog = log.Finish();

    LOCK(cs_main);
    EXPECT_EQ(hashBestChain, c5.GetHash());
    EXPECT_TRUE(CChainNode::BestChainConsistent());
    EXPECT_NE(strLog.find("REORGANIZE\nREORGANIZE: Disconnect 2 blocks; " + p2->GetBlockHash().ToString() + ".." +
                          a4.GetHash().ToString() + "\nREORGANIZE: Connect 3 blocks; " +
                          p2->GetBlockHash().ToString() + ".." + c5.GetHash().ToString() + "\n"),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("REORGANIZE: done\n"), std::string::npos);
    EXPECT_EQ(strLog.find("Postponing"), std::string::npos);

    // The transaction index follows branch c.
    EXPECT_TRUE(txtest::CTestChain::Record(spendA.GetHash()).IsNull());
    EXPECT_TRUE(txtest::CTestChain::Record(a3.vtx[0].GetHash()).IsNull());
    const CTxIndex spentRecord = txtest::CTestChain::Record(cb1.GetHash());
    ASSERT_EQ(spentRecord.vSpent.size(), 1u);
    EXPECT_EQ(spentRecord.vSpent[0], txtest::CTestChain::Record(spendC.GetHash()).pos);
    // Below the hardened checkpoints nothing goes back to the pool.
    EXPECT_FALSE(mempool.exists(spendA.GetHash()));

    // The wallet hears the disconnected blocks newest first, then the
    // connected ones oldest first, then the old best coinbase.
    std::vector<std::pair<uint256, bool> > vExpected;
    AppendSyncs(vExpected, a4, false);
    AppendSyncs(vExpected, a3, false);
    AppendSyncs(vExpected, c3, true);
    AppendSyncs(vExpected, c4, true);
    AppendSyncs(vExpected, c5, true);
    EXPECT_EQ(wallet.Syncs(), vExpected);
    ASSERT_FALSE(wallet.vEvents.empty());
    EXPECT_EQ(wallet.vEvents.back().what, "updated");
    EXPECT_EQ(wallet.vEvents.back().hash, a4.vtx[0].GetHash());
}

TEST_F(ChainTest, FailedReorganisationChangesNothingAndTellsNoWallet)
{
    std::vector<CBlock> vCommon = node.Extend(Genesis(), 2);
    const CBlockIndex* p2 = Idx(vCommon[1]);
    std::vector<CBlock> vA = node.Extend(p2, 2, "a");

    // Branch c's second block spends the coinbase of its first too early.
    CBlock c3 = node.MakeBlock(p2, {}, "c");
    ASSERT_TRUE(CChainNode::Process(c3));
    CTransaction spendEarly = node.Spend({{c3.vtx[0], 0}}, {49 * COIN}, c3.nTime + 60);
    CBlock c4 = node.MakeBlock(Idx(c3), {spendEarly}, "c");
    ASSERT_TRUE(CChainNode::Process(c4));
    CBlock c5 = node.MakeBlock(Idx(c4), {}, "c");

    CRecordingWallet wallet;
    RegisterWallet(&wallet);
    CLogCapture log;
    EXPECT_FALSE(CChainNode::Process(c5));
    const std::string strLog = log.Finish();

    LOCK(cs_main);
    EXPECT_EQ(hashBestChain, vA[1].GetHash());
    EXPECT_TRUE(CChainNode::BestChainConsistent());
    EXPECT_FALSE(txtest::CTestChain::Record(vA[1].vtx[0].GetHash()).IsNull());
    EXPECT_TRUE(txtest::CTestChain::Record(c3.vtx[0].GetHash()).IsNull());
    EXPECT_NE(strLog.find("ERROR: Reorganize() : ConnectBlock " + c4.GetHash().ToString() + " failed\n"),
              std::string::npos);
    EXPECT_NE(strLog.find("ERROR: SetBestChain() : Reorganize failed\n"), std::string::npos);
    EXPECT_NE(strLog.find("InvalidChainFound: invalid block=" + c5.GetHash().ToString() + "  height=5  "),
              std::string::npos);
    // The discarded batch reached no wallet.
    EXPECT_TRUE(wallet.vEvents.empty());
    // The entries stay; the best invalid trust is stored.
    ASSERT_NE(Idx(c5), nullptr);
    EXPECT_EQ(nBestInvalidTrust, Idx(c5)->nChainTrust);
    CBigNum bnStored;
    ASSERT_TRUE(CTxDB("r").ReadBestInvalidTrust(bnStored));
    EXPECT_EQ(bnStored.getuint256(), Idx(c5)->nChainTrust);
}

TEST_F(ChainTest, PostponedBlocksFollowInBatchesOfTheirOwn)
{
    // A side branch from genesis, two blocks longer than the best chain,
    // was indexed without switching. The parent of its last block already
    // outweighs the best chain, so the switch in one batch goes up to that
    // parent and the last block follows in a batch of its own.
    struct Case {
        const char* name;
        int64 nLastCoinbase;
        bool fResult;
    };
    node.Extend(Genesis(), 1, "best");
    for (const Case& c : {Case{"valid", 50 * COIN, true}, Case{"last fails", 50 * COIN + 1, false}}) {
        const int nOldHeight = nBestHeight;
        const CBlockIndex* pindexOldBest = pindexBest;
        std::vector<CBlock> vSide;
        CBlockIndex* pindexLast = Genesis();
        for (int h = 1; h <= nOldHeight + 2; h++) {
            vSide.push_back(node.MakeBlock(pindexLast, {}, c.name, h == nOldHeight + 2 ? c.nLastCoinbase : 50 * COIN));
            pindexLast = IndexOnly(vSide.back());
        }

        CRecordingWallet wallet;
        RegisterWallet(&wallet);
        CLogCapture log;
        bool fResult;
        {
            LOCK(cs_main);
            CTxDB txdb("r+");
            fResult = vSide.back().SetBestChain(txdb, pindexLast);
        }
        const std::string strLog = log.Finish();
        UnregisterAllWallets();

        EXPECT_EQ(fResult, c.fResult) << c.name;
        EXPECT_NE(strLog.find("Postponing 1 reconnects\n"), std::string::npos) << c.name;
        EXPECT_NE(strLog.find(strprintf("REORGANIZE: Connect %d blocks", nOldHeight + 1)), std::string::npos) << c.name;
        LOCK(cs_main);
        // The globals, the links and the store agree on the last block
        // committed, also after a failure.
        const CBlock& bestExpected = c.fResult ? vSide.back() : vSide[vSide.size() - 2];
        EXPECT_EQ(hashBestChain, bestExpected.GetHash()) << c.name;
        EXPECT_TRUE(CChainNode::BestChainConsistent()) << c.name;

        std::vector<std::pair<uint256, bool> > vExpected;
        for (const CBlockIndex* pindex = pindexOldBest; pindex->pprev; pindex = pindex->pprev) {
            CBlock block;
            ASSERT_TRUE(block.ReadFromDisk(pindex));
            AppendSyncs(vExpected, block, false);
        }
        for (size_t i = 0; i + (c.fResult ? 0 : 1) < vSide.size(); i++)
            AppendSyncs(vExpected, vSide[i], true);
        EXPECT_EQ(wallet.Syncs(), vExpected) << c.name;
        if (!c.fResult) {
            EXPECT_NE(strLog.find("ConnectBlock() : coinbase reward exceeded (actual=50000001 vs calculated=50000000)"),
                      std::string::npos)
                << strLog;
            EXPECT_NE(strLog.find("InvalidChainFound: invalid block=" + vSide.back().GetHash().ToString()),
                      std::string::npos);
            EXPECT_NE(strLog.find("InvalidChainFound:  current best=" + bestExpected.GetHash().ToString()),
                      std::string::npos);
        }
    }
}

namespace {

// An index entry for a block that the chain does not hold, so that its
// children can be built.
struct CDetachedEntry {
    uint256 hash;
    CBlockIndex index;
    CDetachedEntry(const CBlock& block, CBlockIndex* pprev) : hash(block.GetHash()), index(0, 0, block)
    {
        index.pprev = pprev;
        index.nHeight = pprev->nHeight + 1;
        index.phashBlock = &hash;
    }
    CDetachedEntry(const CDetachedEntry&) = delete;
};

} // namespace

TEST_F(ChainTest, OrphansWaitForTheirParentAndFollowItBreadthFirst)
{
    CNode* peer = node.AddPeer();
    // 1 <- 2 <- 3, and 2' beside 2.
    const CBlock b1 = node.MakeBlock(Genesis());
    CDetachedEntry e1(b1, Genesis());
    const CBlock b2 = node.MakeBlock(&e1.index, {}, "x");
    const CBlock b2x = node.MakeBlock(&e1.index, {}, "y");
    CDetachedEntry e2(b2, &e1.index);
    const CBlock b3 = node.MakeBlock(&e2.index);

    CLogCapture log;
    ASSERT_TRUE(CChainNode::Process(b3, peer));
    ASSERT_TRUE(CChainNode::Process(b2, peer));
    // The peer was asked for the blocks up to the orphan chain's root.
    EXPECT_EQ(peer->hashLastGetBlocksEnd, b2.GetHash());
    ASSERT_TRUE(CChainNode::Process(b2x, peer));
    {
        LOCK(cs_main);
        EXPECT_EQ(mapOrphanBlocks.size(), 3u);
        EXPECT_EQ(mapOrphanBlocksByPrev.size(), 3u);
        EXPECT_EQ(nOrphanBlocksSize, ::GetSerializeSize(b3, SER_DISK, CLIENT_VERSION) +
                                         ::GetSerializeSize(b2, SER_DISK, CLIENT_VERSION) +
                                         ::GetSerializeSize(b2x, SER_DISK, CLIENT_VERSION));
        EXPECT_EQ(GetOrphanRoot(b3.GetHash()), b2.GetHash());
        uint256 hashWanted;
        ASSERT_TRUE(FindOrphanBlock(b3.GetHash(), hashWanted));
        EXPECT_EQ(hashWanted, b1.GetHash());
        EXPECT_EQ(nBestHeight, 0);
    }
    // A known orphan is refused without a score.
    int nDoS = -1;
    EXPECT_FALSE(CChainNode::Process(b3, peer, &nDoS));
    EXPECT_EQ(nDoS, 0);

    ASSERT_TRUE(CChainNode::Process(b1, peer));
    const std::string strLog = log.Finish();
    EXPECT_NE(strLog.find("ProcessBlock: ORPHAN BLOCK 0, prev=" + b2.GetHash().ToString() + "\n"), std::string::npos);
    EXPECT_NE(strLog.find("ProcessBlock: ORPHAN BLOCK 1, prev=" + b1.GetHash().ToString() + "\n"), std::string::npos);
    EXPECT_NE(strLog.find("ERROR: ProcessBlock() : already have block (orphan) " + b3.GetHash().ToString() + "\n"),
              std::string::npos);

    LOCK(cs_main);
    EXPECT_TRUE(mapOrphanBlocks.empty());
    EXPECT_TRUE(mapOrphanBlocksByPrev.empty());
    EXPECT_EQ(nOrphanBlocksSize, 0u);
    EXPECT_EQ(hashBestChain, b3.GetHash());
    EXPECT_TRUE(CChainNode::BestChainConsistent());
    // Breadth first: both children of 1 are written before the grandchild.
    ASSERT_NE(Idx(b2x), nullptr);
    EXPECT_LT(Idx(b2)->nBlockPos, Idx(b2x)->nBlockPos);
    EXPECT_LT(Idx(b2x)->nBlockPos, Idx(b3)->nBlockPos);
}

TEST_F(ChainTest, OrphansWithoutAPeerAreNotKept)
{
    const CBlock b1 = node.MakeBlock(Genesis());
    CDetachedEntry e1(b1, Genesis());
    const CBlock b2 = node.MakeBlock(&e1.index);
    EXPECT_TRUE(CChainNode::Process(b2)); // recognised as an orphan
    LOCK(cs_main);
    EXPECT_TRUE(mapOrphanBlocks.empty());
    EXPECT_EQ(nOrphanBlocksSize, 0u);
}

TEST_F(ChainTest, OrphanLimitIsCheckedBeforeEachNewOrphan)
{
    // With a limit of 0 bytes the first orphan stays (pruning runs before
    // it is added) and goes when the next one comes.
    mapArgs["-maxorphanblocksmib"] = "0";
    CNode* peer = node.AddPeer();
    const CBlock b1 = node.MakeBlock(Genesis());
    CDetachedEntry e1(b1, Genesis());
    const CBlock x = node.MakeBlock(&e1.index, {}, "x");
    const CBlock y = node.MakeBlock(&e1.index, {}, "y");
    ASSERT_TRUE(CChainNode::Process(x, peer));
    {
        LOCK(cs_main);
        EXPECT_EQ(mapOrphanBlocks.size(), 1u);
    }
    ASSERT_TRUE(CChainNode::Process(y, peer));
    LOCK(cs_main);
    ASSERT_EQ(mapOrphanBlocks.size(), 1u);
    EXPECT_EQ(mapOrphanBlocks.begin()->first, y.GetHash());
    EXPECT_EQ(mapOrphanBlocksByPrev.size(), 1u);
    EXPECT_EQ(nOrphanBlocksSize, ::GetSerializeSize(y, SER_DISK, CLIENT_VERSION));
}

TEST_F(ChainTest, NewBestBlockIsAnnouncedToPeersNotFarAhead)
{
    // Best height 1 after the block: a peer that reported 2000 is within
    // 2000 blocks, one that reported 2001 is not; one that reported nothing
    // gets it only past the hardened checkpoints, far away here.
    CNode* pnear = node.AddPeer(2000);
    CNode* pfar = node.AddPeer(2001);
    CNode* psilent = node.AddPeer(-1);
    const CBlock b1 = node.Extend(Genesis(), 1)[0];
    const CInv inv(MSG_BLOCK, b1.GetHash());
    ASSERT_EQ(pnear->vInventoryToSend.size(), 1u);
    EXPECT_FALSE(pnear->vInventoryToSend[0] < inv || inv < pnear->vInventoryToSend[0]);
    EXPECT_TRUE(pfar->vInventoryToSend.empty());
    EXPECT_TRUE(psilent->vInventoryToSend.empty());

    // A block that does not become the best block is announced to nobody.
    pnear->vInventoryToSend.clear();
    ASSERT_TRUE(CChainNode::Process(node.MakeBlock(Genesis(), {}, "side")));
    EXPECT_TRUE(pnear->vInventoryToSend.empty());
}

TEST_F(ChainTest, FindBlockByHeightAndSuperMajority)
{
    node.Extend(Genesis(), 12);
    LOCK(cs_main);
    for (int nHeight : {0, 12, 5, 6, 1, 11}) {
        CBlockIndex* pindex = FindBlockByHeight(nHeight);
        ASSERT_NE(pindex, nullptr);
        EXPECT_EQ(pindex->nHeight, nHeight);
        EXPECT_TRUE(pindex->IsInMainChain());
        EXPECT_EQ(pblockindexFBBHLast, pindex);
    }
    // Twelve blocks of version 7 above a genesis block of an older version.
    ASSERT_LT(Genesis()->nVersion, 7);
    struct Case {
        int minVersion;
        unsigned int nRequired, nToCheck;
        bool fExpected;
    };
    for (const Case& c : {Case{7, 12, 12, true}, Case{7, 13, 13, false}, Case{7, 12, 11, false}, Case{8, 1, 13, false},
                          Case{1, 13, 100, true}})
        EXPECT_EQ(CBlockIndex::IsSuperMajority(c.minVersion, pindexBest, c.nRequired, c.nToCheck), c.fExpected)
            << c.minVersion << " " << c.nRequired << " " << c.nToCheck;
}

TEST_F(ChainTest, RestartKeepsTheBestChain)
{
    std::vector<CBlock> vBlocks = node.Extend(Genesis(), 4);
    const uint256 nTrust = nBestChainTrust;
    ASSERT_TRUE(node.Restart());
    LOCK(cs_main);
    EXPECT_EQ(hashBestChain, vBlocks.back().GetHash());
    EXPECT_EQ(nBestChainTrust, nTrust);
    EXPECT_TRUE(CChainNode::BestChainConsistent());
    EXPECT_EQ(Checkpoints::hashSyncCheckpoint, Params().HashGenesisBlock());
}

// The test network has no hardened checkpoints, so signatures are checked
// when blocks connect and a reorganisation gives the pool back the
// transactions of the blocks it leaves.
TEST(ChainTestnet, ReorganisationGivesTransactionsBackToThePool)
{
    CQuietLog quiet;
    CChainNode node(CChainParams::TESTNET);
    nCoinbaseMaturity = 2;
    std::vector<CBlock> vCommon = node.Extend(pindexGenesisBlock, 2);
    const CBlockIndex* p2 = CChainNode::Index(vCommon[1]);
    const CTransaction spend = node.Spend({{vCommon[0].vtx[0], 0}}, {50 * COIN - MIN_TX_FEE}, p2->nTime + 60);
    CBlock a3 = node.MakeBlock(p2, {spend}, "a");
    ASSERT_TRUE(CChainNode::Process(a3));

    // A spend signed by another key than the owner's is refused.
    CKey other;
    other.MakeNewKey(true);
    CBasicKeyStore otherStore;
    otherStore.AddKey(other);
    CScript scriptOther;
    scriptOther.SetDestination(other.GetPubKey().GetID());
    CTransaction forged = node.Spend({{vCommon[1].vtx[0], 0}}, {50 * COIN - MIN_TX_FEE}, a3.nTime + 60);
    ASSERT_TRUE(SignSignature(otherStore, scriptOther, forged, 0));
    {
        CLogCapture log;
        EXPECT_FALSE(CChainNode::Process(node.MakeBlock(CChainNode::Index(a3), {forged}, "f")));
        EXPECT_NE(log.Finish().find("ConnectInputs() : " + forged.GetHash().ToString() + " VerifySignature failed"),
                  std::string::npos);
    }

    std::vector<CBlock> vC = node.Extend(p2, 2, "c");
    LOCK(cs_main);
    EXPECT_EQ(hashBestChain, vC.back().GetHash());
    EXPECT_TRUE(CChainNode::BestChainConsistent());
    EXPECT_TRUE(mempool.exists(spend.GetHash()));
    EXPECT_FALSE(mempool.exists(a3.vtx[0].GetHash()));
    EXPECT_EQ(mempool.size(), 1u);
}
