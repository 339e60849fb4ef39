// Block acceptance, orphan blocks, the best chain and its reorganisation,
// driven through ProcessBlock on a chain in a temporary data directory.
#include "test_state.h"

#include "chain_fixture.h"
#include "file_faults.h"
#include "leveldb_faults.h"
#include "txchain_fixture.h"

#include "bignum.h"
#include "chainparams.h"
#include "core.h"
#include "main.h"
#include "net.h"
#include "txdb-leveldb.h"
#include "txmempool.h"
#include "util.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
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

// An index entry at a chosen height and time, standing in for a chain that
// would be slow to build: its parent is the genesis entry, so blocks built
// on it pass the rules that read only their parent. Owned by mapBlockIndex
// like any entry.
CBlockIndex* EntryAt(int nHeight, int64 nTime)
{
    LOCK(cs_main);
    CBlockIndex* pindex = InsertBlockIndex(SerializeHash(strprintf("entry at %d, %d", nHeight, nTime)));
    pindex->pprev = pindexGenesisBlock;
    pindex->nHeight = nHeight;
    pindex->nTime = (unsigned int)nTime;
    pindex->nBits = pindexGenesisBlock->nBits;
    pindex->nVersion = CBlockHeader::CURRENT_VERSION;
    pindex->nChainTrust = pindexGenesisBlock->nChainTrust + pindex->GetBlockTrust();
    return pindex;
}

// A proof-of-stake block at nHeight on hashPrev whose coinstake spends stake
// and pays node's key, which signs the block: it passes the context-free
// checks, and no stake check after them.
CBlock MakeStakeBlock(const CChainNode& node, const uint256& hashPrev, int nHeight, const COutPoint& stake,
                      unsigned int nTime)
{
    CBlock block;
    block.nVersion = CBlockHeader::CURRENT_VERSION;
    block.hashPrevBlock = hashPrev;
    block.nTime = nTime;
    block.nBits = bnProofOfStakeLimit.GetCompact();
    CTransaction coinbase;
    coinbase.nTime = nTime;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig = CScript() << (int64)nHeight << OP_0;
    coinbase.vout.resize(1);
    coinbase.vout[0].SetEmpty();
    CTransaction coinstake;
    coinstake.nTime = nTime;
    coinstake.vin.push_back(CTxIn(stake));
    coinstake.vout.resize(2);
    coinstake.vout[0].SetEmpty();
    coinstake.vout[1] = CTxOut(COIN, CScript() << node.key.GetPubKey() << OP_CHECKSIG);
    block.vtx.push_back(coinbase);
    block.vtx.push_back(coinstake);
    block.hashMerkleRoot = block.BuildMerkleTree();
    if (!node.key.Sign(block.GetHash(), block.vchBlockSig))
        throw std::runtime_error("MakeStakeBlock: signing failed");
    return block;
}

// A key that owns none of the chain's coins, to forge signatures with.
class COtherKey
{
public:
    COtherKey()
    {
        key.MakeNewKey(true);
        store.AddKey(key);
        script.SetDestination(key.GetPubKey().GetID());
    }

    // tx with input n signed by this key instead of the owner's.
    CTransaction Forge(CTransaction tx, unsigned int n) const
    {
        if (!SignSignature(store, script, tx, n))
            throw std::runtime_error("COtherKey: signing failed");
        return tx;
    }

private:
    CKey key;
    CBasicKeyStore store;
    CScript script;
};

class ChainTest : public ::testing::Test
{
protected:
    CQuietLog quiet;
    chaintest::CCommitFailingEnv storeEnv;  // before node: outlives its store
    CChainNode node{CChainParams::REGTEST, "kovrel-chain", &storeEnv};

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

// Hands block to ProcessBlock without a peer and expects it refused with
// "ERROR: <strError>" among the log lines, the score nDoS, and no index
// entry made for it.
void ExpectRefused(const CBlock& block, const std::string& strError, int nDoS, const std::string& strName)
{
    CLogCapture log;
    int nDoSRet = -1;
    EXPECT_FALSE(CChainNode::Process(block, nullptr, &nDoSRet)) << strName;
    const std::string strLog = log.Finish();
    EXPECT_NE(strLog.find("ERROR: " + strError + "\n"), std::string::npos) << strName << "\n" << strLog;
    EXPECT_EQ(nDoSRet, nDoS) << strName;
    LOCK(cs_main);
    EXPECT_EQ(mapBlockIndex.count(block.GetHash()), 0u) << strName;
}

} // namespace

// A block's trust comes from its nBits alone; each thread remembers its last
// answer. Runs of equal targets, changes back and forth, the zero and
// negative targets and two threads at once must all give 2^256 / (target +
// 1), computed here without the entry.
TEST(ChainTrust, BlockTrustFollowsEveryChangeOfTarget)
{
    const unsigned int vBits[] = {0x1d00ffff, 0x1d00ffff, 0x1c7fffff, 0x1d00ffff, 0x00000000, 0x00000000,
                                  0x1d80ffff, 0x207fffff, 0x207fffff, 0x01010000, 0x1c7fffff, 0x1b0404cb};
    auto Expected = [](unsigned int nBits) {
        CBigNum bnTarget;
        bnTarget.SetCompact(nBits);
        if (bnTarget <= 0)
            return uint256(0);
        return ((CBigNum(1) << 256) / (bnTarget + 1)).getuint256();
    };
    std::atomic<int> nWrong{0};
    auto Run = [&](int nOffset) {
        for (int nRound = 0; nRound < 50; nRound++)
            for (size_t i = 0; i < sizeof(vBits) / sizeof(vBits[0]); i++) {
                const unsigned int nBits = vBits[(i + nOffset) % (sizeof(vBits) / sizeof(vBits[0]))];
                CBlockIndex index;
                index.nBits = nBits;
                if (index.GetBlockTrust() != Expected(nBits))
                    nWrong++;
            }
    };
    std::thread other(Run, 5);
    Run(0);
    other.join();
    EXPECT_EQ(nWrong.load(), 0);
}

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

// A new block finds its parent whether that is the best block, a block
// below it or the tip of a side branch, and its entry is held in the tree
// under its own hash; a block whose parent is unknown gets no entry.
TEST_F(ChainTest, NewEntriesHangUnderTheirParentWhereverItIs)
{
    const std::vector<CBlock> vMain = node.Extend(Genesis(), 3, "main");
    const std::vector<CBlock> vSide = node.Extend(Idx(vMain[0]), 1, "side");
    CBlock unknown = node.MakeBlock(Idx(vMain[0]), {}, "lost");
    unknown.hashPrevBlock = SerializeHash(std::string("no such block"));
    CChainNode::Solve(unknown);

    struct {
        const char* pszName;
        uint256 hashParent;
    } cases[] = {
        {"the best block", vMain[2].GetHash()},
        {"a block below the best", vMain[1].GetHash()},
        {"a side branch's tip", vSide[0].GetHash()},
        {"the genesis block", Genesis()->GetBlockHash()},
    };
    for (const auto& c : cases) {
        const CBlockIndex* pindexParent = CChainNode::Index(c.hashParent);
        ASSERT_NE(pindexParent, nullptr) << c.pszName;
        const CBlock block = node.MakeBlock(pindexParent, {}, std::string("child of ") + c.pszName);
        EXPECT_TRUE(CChainNode::Process(block)) << c.pszName;
        LOCK(cs_main);
        const BlockMap::const_iterator mi = mapBlockIndex.find(block.GetHash());
        ASSERT_NE(mi, mapBlockIndex.end()) << c.pszName;
        EXPECT_EQ(mi->second->phashBlock, &mi->first) << c.pszName;
        EXPECT_EQ(mi->second->pprev, pindexParent) << c.pszName;
        EXPECT_EQ(mi->second->nHeight, pindexParent->nHeight + 1) << c.pszName;
    }
    EXPECT_TRUE(CChainNode::Process(unknown));  // an orphan without a peer: dropped
    LOCK(cs_main);
    EXPECT_EQ(mapBlockIndex.count(unknown.GetHash()), 0u);
    EXPECT_EQ(mapBlockIndex.size(), 1u + 3 + 1 + 4);
    EXPECT_TRUE(CChainNode::BestChainConsistent());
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
        ExpectRefused(block, c.strError, c.nDoS, c.name);
        LOCK(cs_main);
        EXPECT_EQ(nBestHeight, 1) << c.name;
    }

    // A known block: refused without a score.
    CLogCapture log;
    int nDoS = -1;
    EXPECT_FALSE(CChainNode::Process(first, nullptr, &nDoS));
    EXPECT_EQ(log.Finish(), "ERROR: ProcessBlock() : already have block 1 " + first.GetHash().ToString() + "\n");
    EXPECT_EQ(nDoS, 0);
}

// Contextual rules whose conditions need a parent at a chosen height or
// time, or a block with a chosen field. A block that the rule under test
// lets through is stopped by a coinbase that does not start with its height,
// the last rule before the block is stored, so every row stays a rejection
// and the chain does not move.
TEST_F(ChainTest, AcceptanceRulesAtChosenHeightsAndTimes)
{
    const std::string strPassed = "AcceptBlock() : block height mismatch in coinbase";
    const int64 nRecent = GetAdjustedTime() - 3600;
    const int64 nSwitch = nHardforkTime2;  // the last second of the old rules
    typedef std::function<void(CBlock&, int)> Mutate;  // the block and its height
    const Mutate none = [](CBlock&, int) {};
    auto Version = [](int n) -> Mutate { return [n](CBlock& b, int) { b.nVersion = n; }; };
    auto CoinbaseBefore = [](int64 n) -> Mutate {
        return [n](CBlock& b, int) { b.vtx[0].nTime = (unsigned int)(b.nTime - n); };
    };
    // A transaction with a lock time of the block's height or time plus
    // nDelta and an input whose sequence does not lift it.
    auto Locked = [&](bool fByTime, int64 nDelta) -> Mutate {
        return [this, fByTime, nDelta](CBlock& b, int nHeight) {
            CTransaction tx;
            tx.nTime = b.nTime;
            tx.vin.push_back(CTxIn(uint256(1), 0));
            tx.vin[0].nSequence = 0;
            tx.vout.push_back(CTxOut(COIN, node.scriptPayKey));
            tx.nLockTime = (unsigned int)((fByTime ? (int64)b.nTime : (int64)nHeight) + nDelta);
            b.vtx.push_back(tx);
        };
    };
    struct Case {
        const char* name;
        int nParentHeight;  // 0: the genesis block; otherwise a chosen entry a minute older
        int64 nTime;        // the block's
        Mutate mutate;
        std::string strError;
        int nDoS;
    };
    const std::vector<Case> vCases = {
        {"proof of work above the last height", LAST_POW_BLOCK, nRecent, none,
         strprintf("AcceptBlock() : reject proof-of-work at height %d", LAST_POW_BLOCK + 1), 100},
        {"proof of work at the last height", LAST_POW_BLOCK - 1, nRecent, none, strPassed, 100},
        {"block 16 s after its coinbase", 0, nRecent, CoinbaseBefore(16),
         "AcceptBlock() : coinbase timestamp is too early", 50},
        {"block 15 s after its coinbase", 0, nRecent, CoinbaseBefore(15), strPassed, 100},
        {"locked to the block's height", 99, nRecent, Locked(false, 0),
         "AcceptBlock() : contains a non-final transaction", 10},
        {"locked to the height before", 99, nRecent, Locked(false, -1), strPassed, 100},
        {"locked to the block's time", 99, nRecent, Locked(true, 0),
         "AcceptBlock() : contains a non-final transaction", 10},
        {"locked to the second before", 99, nRecent, Locked(true, -1), strPassed, 100},
        {"other hash at a hardened checkpoint", 99999, nRecent, none,
         "AcceptBlock() : rejected by hardened checkpoint lock-in at 100000", 100},
        {"after a hardened checkpoint", 100000, nRecent, none, strPassed, 100},
        // Around the second switch-over (the regression-test network
        // follows the main network's times).
        {"version 4 before the switch", 1, nSwitch, Version(4), strPassed, 100},
        {"version 5 before the switch", 1, nSwitch, Version(5), "AcceptBlock() : reject too new nVersion = 5", 100},
        {"version 6 before the switch", 1, nSwitch, Version(6), "AcceptBlock() : reject too new nVersion = 6", 100},
        {"version 7 before the switch", 1, nSwitch, Version(7), "AcceptBlock() : reject too new nVersion = 7", 100},
        {"version 8 before the switch", 1, nSwitch, Version(8), "AcceptBlock() : reject unknown block version 8", 100},
        {"version 6 after the switch", 1, nSwitch + 1, Version(6), "AcceptBlock() : reject too old nVersion = 6", 100},
        {"version 7 after the switch", 1, nSwitch + 1, Version(7), strPassed, 100},
        {"version 8 after the switch", 1, nSwitch + 1, Version(8), strPassed, 100},
    };
    for (const Case& c : vCases) {
        CBlockIndex* pprev = c.nParentHeight == 0 ? Genesis() : EntryAt(c.nParentHeight, c.nTime - 60);
        const int nHeight = pprev->nHeight + 1;
        CBlock block = node.MakeBlock(pprev);
        block.nTime = block.vtx[0].nTime = (unsigned int)c.nTime;
        block.vtx[0].vin[0].scriptSig = CScript() << (int64)(nHeight + 1) << OP_0;
        c.mutate(block, nHeight);
        CChainNode::Solve(block);

        ExpectRefused(block, c.strError, c.nDoS, c.name);
        LOCK(cs_main);
        EXPECT_EQ(pindexBest, Genesis()) << c.name;
    }
}

// A stake may be used once: a proof-of-stake block whose stake an indexed
// block used is refused before any other check, unless the import runs or
// an orphan waits for it; an orphan from a peer whose stake another orphan
// used is refused as well. No score either way.
TEST_F(ChainTest, DuplicateStakeIsRefused)
{
    CNode* peer = node.AddPeer();
    const int64 nTime = (GetAdjustedTime() - 3600) & ~(int64)15;
    const uint256 hashUnknown = SerializeHash(std::string("a parent nobody has"));

    struct Case {
        const char* name;
        bool fStakeSeen;      // an indexed block used the stake
        bool fStakeOrphan;    // an orphan used the stake
        bool fImporting;
        bool fOrphanWaits;    // an orphan names the block as its parent
        bool fParentKnown;    // else the block is an orphan, from the peer
        const char* pszExpected;  // "block", "orphan block": the duplicate text; null: not refused for it
    };
    const std::vector<Case> vCases = {
        {"stake seen", true, false, false, false, true, "block"},
        {"stake not seen", false, false, false, false, true, nullptr},
        {"stake seen, while importing", true, false, true, false, true, nullptr},
        {"stake seen, an orphan waits for the block", true, false, false, true, true, nullptr},
        {"orphan, stake seen among orphans", false, true, false, false, false, "orphan block"},
        {"orphan, stake not seen among orphans", false, false, false, false, false, nullptr},
    };
    unsigned int n = 0;
    for (const Case& c : vCases) {
        const COutPoint stake(SerializeHash(std::string(c.name)), 1);
        const uint256 hashPrev = c.fParentKnown ? Genesis()->GetBlockHash() : hashUnknown;
        const unsigned int nBlockTime = (unsigned int)(nTime + 16 * ++n);
        const CBlock block = MakeStakeBlock(node, hashPrev, c.fParentKnown ? 1 : 2, stake, nBlockTime);
        ASSERT_TRUE(block.IsProofOfStake()) << c.name;
        ASSERT_TRUE(block.CheckBlock()) << c.name;
        const std::pair<COutPoint, unsigned int> proof = block.GetProofOfStake();
        {
            LOCK(cs_main);
            ClearOrphanBlocks();
            if (c.fStakeSeen)
                setStakeSeen.insert(proof);
            if (c.fStakeOrphan)
                setStakeSeenOrphan.insert(proof);
            if (c.fOrphanWaits) {
                COrphanBlock* pwaiting = new COrphanBlock;
                pwaiting->hashBlock = SerializeHash(std::string("waiting"));
                pwaiting->hashPrev = block.GetHash();
                mapOrphanBlocks.insert(std::make_pair(pwaiting->hashBlock, pwaiting));
                mapOrphanBlocksByPrev.insert(std::make_pair(pwaiting->hashPrev, pwaiting));
            }
        }
        fImporting = c.fImporting;
        CLogCapture log;
        int nDoS = -1;
        const bool fResult = CChainNode::Process(block, c.fParentKnown ? nullptr : peer, &nDoS);
        const std::string strLog = log.Finish();
        fImporting = false;

        const std::string strDuplicate = "ProcessBlock() : duplicate proof-of-stake (";
        if (c.pszExpected) {
            EXPECT_FALSE(fResult) << c.name;
            EXPECT_NE(strLog.find(strprintf("ERROR: ProcessBlock() : duplicate proof-of-stake (%s, %d) for %s %s\n",
                                            proof.first.ToString(), proof.second, c.pszExpected,
                                            block.GetHash().ToString())),
                      std::string::npos)
                << c.name << "\n" << strLog;
            EXPECT_EQ(mapOrphanBlocks.count(block.GetHash()), 0u) << c.name;
            EXPECT_EQ(nDoS, 0) << c.name;
        } else {
            EXPECT_EQ(strLog.find(strDuplicate), std::string::npos) << c.name << "\n" << strLog;
            // It goes on: an orphan is kept, a block with a known parent
            // meets the stake checks, which this made-up stake fails.
            if (c.fParentKnown)
                EXPECT_NE(strLog.find("ERROR: ProcessBlock() : AcceptBlock FAILED\n"), std::string::npos)
                    << c.name << "\n" << strLog;
            else
                EXPECT_TRUE(fResult && mapOrphanBlocks.count(block.GetHash())) << c.name << "\n" << strLog;
        }
        LOCK(cs_main);
        EXPECT_EQ(mapBlockIndex.count(block.GetHash()), 0u) << c.name;
        setStakeSeen.erase(proof);
        ClearOrphanBlocks();
    }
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
        bool fRefuseLastCommit;  // the store refuses the last block's batch
        std::string strFailure;  // empty: the switch succeeds
    };
    node.Extend(Genesis(), 1, "best");
    const std::vector<Case> vCases = {
        {"valid", 50 * COIN, false, ""},
        {"last fails", 50 * COIN + 1, false,
         "ERROR: ConnectBlock() : coinbase reward exceeded (actual=50000001 vs calculated=50000000)\n"},
        {"last commit refused", 50 * COIN, true, "ERROR: SetBestChain() : TxnCommit failed\n"},
    };
    for (const Case& c : vCases) {
        const bool fResultExpected = c.strFailure.empty();
        const int nOldHeight = nBestHeight;
        const CBlockIndex* pindexOldBest = pindexBest;
        std::vector<CBlock> vSide;
        CBlockIndex* pindexLast = Genesis();
        for (int h = 1; h <= nOldHeight + 2; h++) {
            vSide.push_back(node.MakeBlock(pindexLast, {}, c.name, h == nOldHeight + 2 ? c.nLastCoinbase : 50 * COIN));
            pindexLast = IndexOnly(vSide.back());
        }

        if (c.fRefuseLastCommit)
            storeEnv.RefuseCommitNamingBest(vSide.back().GetHash());
        const int nRefusedBefore = storeEnv.Refused();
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

        EXPECT_EQ(fResult, fResultExpected) << c.name;
        EXPECT_EQ(storeEnv.Refused() - nRefusedBefore, c.fRefuseLastCommit ? 1 : 0) << c.name;
        EXPECT_NE(strLog.find("Postponing 1 reconnects\n"), std::string::npos) << c.name;
        EXPECT_NE(strLog.find(strprintf("REORGANIZE: Connect %d blocks", nOldHeight + 1)), std::string::npos) << c.name;
        LOCK(cs_main);
        // The globals, the links and the store agree on the last block
        // committed, also after a failure.
        const CBlock& bestExpected = fResultExpected ? vSide.back() : vSide[vSide.size() - 2];
        EXPECT_EQ(hashBestChain, bestExpected.GetHash()) << c.name;
        EXPECT_TRUE(CChainNode::BestChainConsistent()) << c.name;

        std::vector<std::pair<uint256, bool> > vExpected;
        for (const CBlockIndex* pindex = pindexOldBest; pindex->pprev; pindex = pindex->pprev) {
            CBlock block;
            ASSERT_TRUE(block.ReadFromDisk(pindex));
            AppendSyncs(vExpected, block, false);
        }
        for (size_t i = 0; i + (fResultExpected ? 0 : 1) < vSide.size(); i++)
            AppendSyncs(vExpected, vSide[i], true);
        EXPECT_EQ(wallet.Syncs(), vExpected) << c.name;
        if (fResultExpected) {
            EXPECT_EQ(strLog.find("InvalidChainFound"), std::string::npos) << c.name;
        } else {
            EXPECT_NE(strLog.find(c.strFailure), std::string::npos) << c.name << "\n" << strLog;
            // Reported once, as the failed block beside the last committed one.
            const size_t nReport = strLog.find("InvalidChainFound: invalid block=" + vSide.back().GetHash().ToString());
            EXPECT_NE(nReport, std::string::npos) << c.name;
            EXPECT_EQ(strLog.find("InvalidChainFound: invalid block=", nReport + 1), std::string::npos) << c.name;
            EXPECT_NE(strLog.find("InvalidChainFound:  current best=" + bestExpected.GetHash().ToString()),
                      std::string::npos)
                << c.name;
            EXPECT_TRUE(txtest::CTestChain::Record(vSide.back().vtx[0].GetHash()).IsNull()) << c.name;
        }
    }
}

// A branch that was stored and indexed with more trust than the best chain,
// but never connected (the node stopped between the two), is connected when
// the index is loaded again, or when an import hands one of its blocks in
// again; as far as its blocks can be read, and as the switch would have gone
// when the block arrived. A peer's copy changes nothing.
TEST_F(ChainTest, StoredHeavierBranchIsConnectedAtStartAndByImport)
{
    enum How { RESTART, IMPORT, PEER };
    struct Case {
        const char* name;
        How how;
        bool fTipUnreadable;  // the tip's entry points at the wrong bytes
        int64 nTipCoinbase;
        int nBestFromTip;     // the best block expected, counted down from the tip; -1: the old best stays
        bool fResult;         // of the load (restart) or of ProcessBlock
    };
    node.Extend(Genesis(), 1, "best");
    const std::vector<Case> vCases = {
        {"restart", RESTART, false, 50 * COIN, 0, true},
        {"restart, tip unreadable", RESTART, true, 50 * COIN, 1, true},
        {"restart, tip invalid", RESTART, false, 50 * COIN + 1, 1, true},
        {"import", IMPORT, false, 50 * COIN, 0, true},
        {"import, tip invalid", IMPORT, false, 50 * COIN + 1, 1, false},
        {"peer", PEER, false, 50 * COIN, -1, false},
    };
    for (const Case& c : vCases) {
        std::vector<CBlock> vSide;
        uint256 hashOldBest;
        {
            LOCK(cs_main);
            hashOldBest = hashBestChain;
            CBlockIndex* pindexLast = Genesis();
            const int nLength = nBestHeight + 2;
            for (int h = 1; h <= nLength; h++) {
                vSide.push_back(node.MakeBlock(pindexLast, {}, c.name, h == nLength ? c.nTipCoinbase : 50 * COIN));
                pindexLast = IndexOnly(vSide.back());
            }
            if (c.fTipUnreadable) {
                pindexLast->nBlockPos += 1;
                CTxDB("r+").WriteBlockIndex(CDiskBlockIndex(pindexLast));
            }
        }

        CQuietLog quietCase;
        bool fResult = false;
        if (c.how == RESTART) {
            fResult = node.Restart();
        } else {
            CNode* pfrom = c.how == PEER ? node.AddPeer() : nullptr;
            fResult = CChainNode::Process(vSide.back(), pfrom);
        }
        EXPECT_EQ(fResult, c.fResult) << c.name;

        LOCK(cs_main);
        const uint256 hashExpected = c.nBestFromTip < 0 ? hashOldBest : vSide[vSide.size() - 1 - c.nBestFromTip].GetHash();
        EXPECT_EQ(hashBestChain, hashExpected) << c.name;
        EXPECT_TRUE(CChainNode::BestChainConsistent()) << c.name;
        // Connected as far as the best block, and only so far.
        for (size_t i = 0; i < vSide.size(); i++)
            EXPECT_EQ(txtest::CTestChain::Record(vSide[i].vtx[0].GetHash()).IsNull(),
                      c.nBestFromTip < 0 || i + c.nBestFromTip >= vSide.size())
                << c.name << " block " << i;
    }
}

// A block extending the best chain that cannot be connected, or whose batch
// the store refuses, is reported through InvalidChainFound exactly once;
// memory, the store and the wallets stay on the old best block. A refused
// block is still good: a child built on it brings both in.
TEST_F(ChainTest, FailedExtensionIsReportedOnceAndChangesNothing)
{
    struct Case {
        const char* name;
        int64 nCoinbase;
        bool fRefuseCommit;
        std::string strFailure;
    };
    const std::vector<Case> vCases = {
        {"connect fails", 50 * COIN + 1, false,
         "ERROR: ConnectBlock() : coinbase reward exceeded (actual=50000001 vs calculated=50000000)\n"},
        {"commit refused", 50 * COIN, true, "ERROR: SetBestChain() : TxnCommit failed\n"},
    };
    node.Extend(Genesis(), 1);
    CBlockIndex* pindexOldBest = pindexBest;
    std::vector<CBlock> vFailed;
    for (const Case& c : vCases) {
        const CBlock block = node.MakeBlock(pindexOldBest, {}, c.name, c.nCoinbase);
        vFailed.push_back(block);
        if (c.fRefuseCommit)
            storeEnv.RefuseCommitNamingBest(block.GetHash());
        const int nRefusedBefore = storeEnv.Refused();
        CRecordingWallet wallet;
        RegisterWallet(&wallet);
        CLogCapture log;
        EXPECT_FALSE(CChainNode::Process(block)) << c.name;
        const std::string strLog = log.Finish();
        UnregisterAllWallets();

        EXPECT_EQ(storeEnv.Refused() - nRefusedBefore, c.fRefuseCommit ? 1 : 0) << c.name;
        EXPECT_NE(strLog.find(c.strFailure), std::string::npos) << c.name << "\n" << strLog;
        // A store that cannot be written stops the node as a failure; a
        // block that does not connect does not.
        EXPECT_EQ(fShutdownOnFailure.load(), c.fRefuseCommit) << c.name;
        EXPECT_EQ(strLog.find("*** Error: The block database could not be written: IO error: log: commit refused by the test\n") !=
                      std::string::npos,
                  c.fRefuseCommit)
            << c.name << "\n" << strLog;
        fShutdownOnFailure = false;
        fRequestShutdown = false;
        strMiscWarning.clear();
        EXPECT_NE(strLog.find("ERROR: SetBestChain() : SetBestChainInner failed\n"), std::string::npos) << c.name;
        const size_t nReport =
            strLog.find("InvalidChainFound: invalid block=" + block.GetHash().ToString() + "  height=2  ");
        EXPECT_NE(nReport, std::string::npos) << c.name << "\n" << strLog;
        EXPECT_EQ(strLog.find("InvalidChainFound: invalid block=", nReport + 1), std::string::npos) << c.name;
        EXPECT_NE(strLog.find("InvalidChainFound:  current best=" + pindexOldBest->GetBlockHash().ToString() +
                              "  height=1  "),
                  std::string::npos)
            << c.name;

        LOCK(cs_main);
        EXPECT_EQ(pindexBest, pindexOldBest) << c.name;
        EXPECT_TRUE(CChainNode::BestChainConsistent()) << c.name;
        EXPECT_TRUE(txtest::CTestChain::Record(block.vtx[0].GetHash()).IsNull()) << c.name;
        EXPECT_TRUE(wallet.vEvents.empty()) << c.name;
        ASSERT_NE(Idx(block), nullptr) << c.name;
        EXPECT_EQ(nBestInvalidTrust, Idx(block)->nChainTrust) << c.name;
    }

    const CBlock& refused = vFailed.back();
    const CBlock child = node.MakeBlock(Idx(refused), {}, "child");
    ASSERT_TRUE(CChainNode::Process(child));
    LOCK(cs_main);
    EXPECT_EQ(hashBestChain, child.GetHash());
    EXPECT_TRUE(CChainNode::BestChainConsistent());
    EXPECT_FALSE(txtest::CTestChain::Record(refused.vtx[0].GetHash()).IsNull());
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
    const CTransaction forged =
        COtherKey().Forge(node.Spend({{vCommon[1].vtx[0], 0}}, {50 * COIN - MIN_TX_FEE}, a3.nTime + 60), 0);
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

// Starts n signature-check threads for a scope; none are left running.
class CScopedCheckThreads
{
public:
    explicit CScopedCheckThreads(int n) { StartScriptCheckThreads(n); }
    ~CScopedCheckThreads() { StopScriptCheckThreads(); }
};

// What one block did to a node: the result, the scores, and the log.
struct CBlockOutcome {
    bool fAccepted;
    int nDoS;
    std::vector<int> vTxDoS;
    std::string strLog;

    bool operator==(const CBlockOutcome& o) const
    {
        return fAccepted == o.fAccepted && nDoS == o.nDoS && vTxDoS == o.vTxDoS && strLog == o.strLog;
    }
};

// Script checks on the check threads or in turn on the connecting thread:
// the same blocks give the same results, scores, log lines and best block
// either way, also when a block holds several faults and the first in
// block order is a signature, or a rule after one.
TEST(ChainTestnet, CheckThreadsGiveTheSerialOutcome)
{
    CQuietLog quiet;
    std::vector<CBlock> vPrefix;
    std::vector<std::pair<std::string, CBlock> > vSteps;
    {
        CChainNode builder(CChainParams::TESTNET);
        nCoinbaseMaturity = 2;
        vPrefix = builder.Extend(pindexGenesisBlock, 16);
        const CBlockIndex* pprev = CChainNode::Index(vPrefix.back());
        const unsigned int nTime = pprev->nTime + 60;
        auto coin = [&](int nHeight) { return std::make_pair(vPrefix[nHeight - 1].vtx[0], 0u); };
        const int64 nValue = 50 * COIN - MIN_TX_FEE;
        const COtherKey other;
        auto forge = [&](const CTransaction& tx, unsigned int n) { return other.Forge(tx, n); };

        // Good spends: one into two outputs, a spender of both in the same
        // block, and one of two inputs.
        const CTransaction split = builder.Spend({coin(1)}, {20 * COIN, 30 * COIN - MIN_TX_FEE}, nTime);
        const CTransaction join = builder.Spend({{split, 0}, {split, 1}}, {50 * COIN - 2 * MIN_TX_FEE}, nTime);
        const CTransaction two = builder.Spend({coin(2), coin(3)}, {100 * COIN - MIN_TX_FEE}, nTime);
        const CBlock good = builder.MakeBlock(pprev, {split, join, two}, "good");
        vSteps.push_back({"good spends", good});
        CChainNode::Process(good);
        const CBlockIndex* pgood = CChainNode::Index(good);
        const unsigned int nTime2 = pgood->nTime + 60;
        auto on = [&](const std::vector<CTransaction>& vtx, const std::string& tag, int64 nCoinbase = 50 * COIN) {
            return builder.MakeBlock(pgood, vtx, tag, nCoinbase);
        };
        const CTransaction forged = forge(builder.Spend({coin(4)}, {nValue}, nTime2), 0);
        const CTransaction immature = builder.Spend({{good.vtx[0], 0}}, {nValue}, nTime2);
        const CTransaction spend6 = builder.Spend({coin(6)}, {nValue}, nTime2);
        const CTransaction spend6again = builder.Spend({coin(6)}, {nValue - 1}, nTime2);
        vSteps.push_back({"forged signature", on({forged}, "forged")});
        vSteps.push_back({"bad signature, then an immature spend", on({forged, immature}, "sig-immature")});
        vSteps.push_back({"bad signature, then a double spend", on({forged, spend6, spend6again}, "sig-double")});
        vSteps.push_back({"immature spend, then a bad signature", on({immature, forged}, "immature-sig")});
        vSteps.push_back({"double spend, then a bad signature", on({spend6, spend6again, forged}, "double-sig")});
        // Two inputs: the first forged, the second spent before in the
        // block; then the other way round.
        const CTransaction firstForged = forge(builder.Spend({coin(7), coin(6)}, {2 * nValue}, nTime2), 0);
        vSteps.push_back({"forged input, then a spent one", on({spend6, firstForged}, "inputs")});
        const CTransaction secondForged = forge(builder.Spend({coin(6), coin(7)}, {2 * nValue}, nTime2), 1);
        vSteps.push_back({"spent input, then a forged one", on({spend6, secondForged}, "inputs2")});
        vSteps.push_back({"good, then forged in a later transaction", on({spend6, forged}, "later")});
        vSteps.push_back({"bad signature, then a coinbase paying too much",
                          on({forged}, "reward", 50 * COIN + MIN_TX_FEE + 1)});
        // A later failure with a score of its own leaves no score behind.
        const CTransaction overspend = builder.Spend({coin(5)}, {51 * COIN}, nTime2);
        vSteps.push_back({"bad signature, then an overspend", on({forged, overspend}, "sig-overspend")});
        // A forged input at the front, in the middle and at the end of a
        // block's inputs; one spending an output of the block's own earlier
        // transaction; and spends of a transaction the chain lacks, before
        // and after a bad signature (the checks started before connection
        // reach only as far as the spent outputs are found).
        const CTransaction pairA = builder.Spend({coin(11), coin(12)}, {2 * nValue}, nTime2);
        const CTransaction pairB = builder.Spend({coin(13), coin(14)}, {2 * nValue}, nTime2);
        vSteps.push_back({"forged first input of the block", on({forge(pairA, 0), pairB}, "pos-first")});
        vSteps.push_back({"forged middle input of the block", on({pairA, forge(pairB, 0)}, "pos-middle")});
        vSteps.push_back({"forged last input of the block", on({pairA, forge(pairB, 1)}, "pos-last")});
        const CTransaction split11 = builder.Spend({coin(11)}, {20 * COIN, 30 * COIN - MIN_TX_FEE}, nTime2);
        const CTransaction join11 =
            forge(builder.Spend({{split11, 0}, {split11, 1}}, {50 * COIN - 2 * MIN_TX_FEE}, nTime2), 1);
        vSteps.push_back({"forged spend of the block's own output", on({pairB, split11, join11}, "pos-inblock")});
        const CTransaction unknown = builder.Spend({{spend6again, 0}}, {nValue - MIN_TX_FEE}, nTime2);
        vSteps.push_back({"bad signature, then a spend of an unknown transaction", on({forged, unknown}, "sig-unknown")});
        vSteps.push_back({"spend of an unknown transaction, then a bad signature", on({unknown, forged}, "unknown-sig")});
        vSteps.push_back({"good spends after the refusals",
                          on({spend6, builder.Spend({coin(8), coin(9), coin(10)}, {3 * nValue}, nTime2)}, "after")});
    }

    std::vector<std::vector<CBlockOutcome> > vRuns;
    std::vector<uint256> vBest;
    for (int nThreads : {0, 1, 5}) {
        SCOPED_TRACE(std::to_string(nThreads) + " check threads");
        CChainNode node(CChainParams::TESTNET);
        nCoinbaseMaturity = 2;
        for (const CBlock& block : vPrefix)
            ASSERT_TRUE(CChainNode::Process(block));
        CScopedCheckThreads threads(nThreads);
        ASSERT_EQ(ScriptCheckThreads(), nThreads);
        vRuns.emplace_back();
        for (const auto& step : vSteps) {
            CBlockOutcome outcome;
            CLogCapture log;
            {
                LOCK(cs_main);
                CBlock copy = step.second;
                outcome.fAccepted = ProcessBlock(nullptr, &copy);
                outcome.nDoS = copy.nDoS;
                for (const CTransaction& tx : copy.vtx)
                    outcome.vTxDoS.push_back(tx.nDoS);
            }
            outcome.strLog = log.Finish();
            vRuns.back().push_back(outcome);
        }
        LOCK(cs_main);
        vBest.push_back(hashBestChain);
    }

    const std::vector<CBlockOutcome>& vSerial = vRuns[0];
    for (size_t nRun = 1; nRun < vRuns.size(); nRun++)
        for (size_t i = 0; i < vSteps.size(); i++)
            EXPECT_TRUE(vRuns[nRun][i] == vSerial[i]) << vSteps[i].first << "\nserial:\n"
                                                      << vSerial[i].strLog << "\nthreads:\n"
                                                      << vRuns[nRun][i].strLog;
    EXPECT_EQ(vBest[1], vBest[0]);
    EXPECT_EQ(vBest[2], vBest[0]);
    EXPECT_EQ(vBest[0], vSteps.back().second.GetHash());

    // What the serial path reports, step by step.
    auto failure = [&](size_t i) {
        const std::string& strLog = vSerial[i].strLog;
        const size_t nPos = strLog.find("ERROR: ");
        return nPos == std::string::npos ? std::string() : strLog.substr(nPos, strLog.find('\n', nPos) - nPos);
    };
    auto sigFailure = [&](size_t i, size_t nTx) {
        return "ERROR: ConnectInputs() : " + vSteps[i].second.vtx[nTx].GetHash().ToString() + " VerifySignature failed";
    };
    EXPECT_TRUE(vSerial[0].fAccepted);
    EXPECT_EQ(failure(0), "");
    for (size_t i : {1, 2, 3}) {
        EXPECT_FALSE(vSerial[i].fAccepted);
        EXPECT_EQ(failure(i), sigFailure(i, 1)) << vSteps[i].first;
        EXPECT_EQ(vSerial[i].vTxDoS[1], 100) << vSteps[i].first;
    }
    EXPECT_EQ(failure(4), "ERROR: ConnectInputs() : tried to spend coinbase at depth 1");
    EXPECT_EQ(vSerial[4].vTxDoS, std::vector<int>(3, 0));
    EXPECT_NE(failure(5).find(" prev tx already used at "), std::string::npos);
    EXPECT_EQ(vSerial[5].vTxDoS, std::vector<int>(4, 0));
    EXPECT_EQ(failure(6), sigFailure(6, 2));
    EXPECT_NE(failure(7).find(" prev tx already used at "), std::string::npos);
    EXPECT_EQ(failure(8), sigFailure(8, 2));
    EXPECT_EQ(failure(9), sigFailure(9, 1));
    EXPECT_EQ(vSerial[9].nDoS, 0);
    EXPECT_EQ(failure(10), sigFailure(10, 1));
    EXPECT_EQ(vSerial[10].vTxDoS, (std::vector<int>{0, 100, 0}));
    const std::vector<std::pair<size_t, size_t> > vForgedAt = {{11, 1}, {12, 2}, {13, 2}, {14, 3}, {15, 1}};
    for (const auto& forgedAt : vForgedAt) {
        EXPECT_FALSE(vSerial[forgedAt.first].fAccepted) << vSteps[forgedAt.first].first;
        EXPECT_EQ(failure(forgedAt.first), sigFailure(forgedAt.first, forgedAt.second)) << vSteps[forgedAt.first].first;
    }
    EXPECT_NE(failure(16).find(" index entry not found"), std::string::npos) << failure(16);
    ASSERT_EQ(vSerial.size(), 18u);
    EXPECT_TRUE(vSerial[17].fAccepted);
}

// The wallets get a locator of the new best block at heights that are
// multiples of 20160, and of 144 once the initial download is over; the
// -blocknotify command runs, with every "%s" replaced by the new best hash,
// only outside the initial download. Parents are entries at chosen heights
// and times; with no hardened checkpoints on the test network, a tip that
// just changed is in the initial download exactly when it is more than
// eight hours old.
TEST(ChainTestnet, WalletLocatorAndBlockNotifyFollowHeightAndInitialDownload)
{
    CQuietLog quiet;
    CChainNode node(CChainParams::TESTNET);
    const boost::filesystem::path pathNotify = node.dir / "notify.txt";
    mapArgs["-blocknotify"] = "echo %s %s >> " + pathNotify.string();
    CRecordingWallet wallet;
    RegisterWallet(&wallet);

    struct Case {
        int nHeight;
        bool fInitialDownload;
        bool fLocator;
    };
    const std::vector<Case> vCases = {
        {144, false, true},   {144, true, false},   {288, false, true},  {145, false, false},
        {20160, true, true},  {20160, false, true}, {20161, true, false},
    };
    const int64 nNow = GetAdjustedTime();
    std::set<std::string> setNotifyExpected;
    for (const Case& c : vCases) {
        const std::string strName = strprintf("height %d%s", c.nHeight, c.fInitialDownload ? ", initial download" : "");
        const int64 nParentTime = c.fInitialDownload ? nNow - 28800 - 3600 : nNow - 120;
        CBlockIndex* pparent = EntryAt(c.nHeight - 1, nParentTime);
        {
            // The parent becomes the tip, seen changing just now (first
            // another tip, so that a reused address cannot hide the change).
            LOCK(cs_main);
            pindexBest = pindexGenesisBlock;
            IsInitialBlockDownload();
            pindexBest = pparent;
            hashBestChain = pparent->GetBlockHash();
            nBestHeight = pparent->nHeight;
            nBestChainTrust = pparent->nChainTrust;
            ASSERT_EQ(IsInitialBlockDownload(), c.fInitialDownload) << strName;
        }
        node.nTimeBase = nParentTime - 60 * (int64)pparent->nHeight;
        const CBlock block = node.MakeBlock(pparent, {}, strName);
        wallet.vEvents.clear();
        ASSERT_TRUE(CChainNode::Process(block)) << strName;
        {
            LOCK(cs_main);
            ASSERT_EQ(hashBestChain, block.GetHash()) << strName;
        }
        std::vector<uint256> vLocators;
        for (const CRecordingWallet::Event& e : wallet.vEvents)
            if (e.what == "best")
                vLocators.push_back(e.hash);
        EXPECT_EQ(vLocators, c.fLocator ? std::vector<uint256>{block.GetHash()} : std::vector<uint256>{}) << strName;
        if (!c.fInitialDownload)
            setNotifyExpected.insert(block.GetHash().GetHex() + " " + block.GetHash().GetHex());
    }
    UnregisterAllWallets();

    // The commands run on threads of their own: wait for the lines.
    auto ReadLines = [&]() {
        std::set<std::string> setLines;
        std::ifstream in(pathNotify.string());
        std::string strLine;
        while (std::getline(in, strLine))
            setLines.insert(strLine);
        return setLines;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadLines().size() < setNotifyExpected.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ReadLines(), setNotifyExpected);
}

// ---------------------------------------------------------------------------
// Power loss

namespace {

// The block files and the store of a data directory as a power loss would
// leave them: file name (relative to the data directory) -> bytes.
typedef std::map<std::string, std::string> CDiskImage;

std::string ReadFilePrefix(const boost::filesystem::path& path, bool fWhole, uint64_t nSize)
{
    std::ifstream file(path.string(), std::ios::binary);
    std::string str((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!fWhole && str.size() > nSize)
        str.resize(nSize);
    return str;
}

bool IsBlockFileName(const std::string& strName)
{
    return strName.size() == 11 && strName.compare(0, 3, "blk") == 0 && strName.compare(7, 4, ".dat") == 0;
}

// What the two seams tell would survive of the block files and the store.
CDiskImage DurableImage(const boost::filesystem::path& root, const testutil::CFaultyFileIO& fileio,
                        const testutil::CPowerLossEnv& env)
{
    namespace fs = boost::filesystem;
    CDiskImage image;
    for (fs::directory_iterator it(root), end; it != end; ++it) {
        const std::string strName = it->path().filename().string();
        if (!IsBlockFileName(strName))
            continue;
        uint64_t nSize = 0;
        const auto durability = fileio.Durable(it->path().string(), nSize);
        if (durability != testutil::CFaultyFileIO::GONE)
            image[strName] = ReadFilePrefix(it->path(), durability == testutil::CFaultyFileIO::UNTRACKED, nSize);
    }
    boost::system::error_code ec;
    for (fs::directory_iterator it(root / "txleveldb", ec), end; !ec && it != end; it.increment(ec)) {
        uint64_t nSize = 0;
        const auto durability = env.Durable(it->path().string(), nSize);
        if (durability != testutil::CPowerLossEnv::GONE)
            image["txleveldb/" + it->path().filename().string()] =
                ReadFilePrefix(it->path(), durability == testutil::CPowerLossEnv::UNTRACKED, nSize);
    }
    return image;
}

// Puts image in place of the block files and the store under root.
void RestoreImage(const boost::filesystem::path& root, const CDiskImage& image)
{
    namespace fs = boost::filesystem;
    fs::remove_all(root / "txleveldb");
    for (fs::directory_iterator it(root), end; it != end; ++it)
        if (IsBlockFileName(it->path().filename().string()))
            fs::remove(it->path());
    fs::create_directories(root / "txleveldb");
    for (const auto& item : image) {
        std::ofstream file((root / item.first).string(), std::ios::binary);
        file.write(item.second.data(), item.second.size());
    }
}

// Imports vBlocks through an import file, as the start-up import does.
void ImportBlocks(const boost::filesystem::path& path, const std::vector<CBlock>& vBlocks)
{
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    unsigned char pchMessageStart[4];
    memcpy(pchMessageStart, Params().MessageStart(), sizeof(pchMessageStart));
    for (const CBlock& block : vBlocks)
        ss << CFlatData(pchMessageStart) << (unsigned int)::GetSerializeSize(block, SER_DISK, CLIENT_VERSION) << block;
    {
        std::ofstream file(path.string(), std::ios::binary);
        file.write(&ss[0], ss.size());
    }
    ImportBlockFunc prev = SetImportBlockFunc([](CBlock& block) { return ProcessBlock(nullptr, &block); });
    LoadExternalBlockFile(fopen(path.string().c_str(), "rb"));
    SetImportBlockFunc(prev);
}

// A restart of the process without a power loss: the kept block file is
// closed, the store is closed and opened again (replaying its log), the
// chain is loaded again.
bool RestartProcess(CChainNode& node)
{
    {
        LOCK(cs_main);
        CloseBlockFiles();
    }
    CTxDB("r").Close();
    return node.Restart();
}

} // namespace

// A power loss at any sync of the block files or the store, during an
// import, a restart and an import whose last block makes a side branch the
// best chain: what the syncs made durable must start again, with every
// indexed block readable, and the same imports must reach the same best
// block. Blocks are committed every second block, so that the imports have
// block-file syncs of their own; the restart has the store's.
TEST(ChainPowerLoss, EverySyncPointStartsAgainAndReimportReachesTheBest)
{
    CQuietLog quiet;
    std::vector<CBlock> vFirst;   // a1..a3 on genesis
    std::vector<CBlock> vSecond;  // b1..b4 on genesis: b4 outweighs a3
    {
        CChainNode builder(CChainParams::REGTEST, "kovrel-powerloss");
        vFirst = builder.Extend(pindexGenesisBlock, 3, "a");
        vSecond = builder.Extend(pindexGenesisBlock, 4, "b");
    }

    std::vector<CDiskImage> vImages;
    int nBlockFileSyncs = 0;
    int nStoreChanges = 0;  // syncs, renames and removals of the store's files
    int nStoreSyncs = 0;
    {
        testutil::CFaultyFileIO fileio;
        testutil::CPowerLossEnv env;
        std::mutex csImages;
        std::atomic<bool> fRecording{false};
        boost::filesystem::path root;
        auto record = [&](int& nSyncs) {
            if (!fRecording)
                return;
            std::lock_guard<std::mutex> lock(csImages);
            nSyncs++;
            vImages.push_back(DurableImage(root, fileio, env));
        };
        fileio.OnSync = [&] { record(nBlockFileSyncs); };
        env.OnDurableChange = [&] { record(nStoreChanges); };
        {
            CChainNode node(CChainParams::REGTEST, "kovrel-powerloss", &env);
            {
                LOCK(cs_main);
                nBlockCommitInterval = 2;
            }
            root = GetDataDir();
            vImages.push_back(DurableImage(root, fileio, env));
            fRecording = true;

            ImportBlocks(node.dir / "first.dat", vFirst);
            ASSERT_TRUE(RestartProcess(node));
            ImportBlocks(node.dir / "second.dat", vSecond);
            LOCK(cs_main);
            ASSERT_EQ(hashBestChain, vSecond.back().GetHash());
        }
        fRecording = false;
        nStoreSyncs = env.Syncs();
        fileio.OnSync = nullptr;
        env.OnDurableChange = nullptr;
    }
    // Both kinds of sync happened while the blocks came in.
    EXPECT_GE(nBlockFileSyncs, 3);
    EXPECT_GE(nStoreSyncs, 3);

    std::vector<CBlock> vAll = vFirst;
    vAll.insert(vAll.end(), vSecond.begin(), vSecond.end());
    for (size_t i = 0; i < vImages.size(); i++) {
        if (i > 0 && vImages[i] == vImages[i - 1])
            continue;
        SCOPED_TRACE("power lost at sync point " + std::to_string(i));
        CChainNode node(CChainParams::REGTEST, "kovrel-powerloss");
        {
            LOCK(cs_main);
            CloseBlockFiles();
        }
        CTxDB("r").Close();
        CChainNode::Forget();
        RestoreImage(GetDataDir(), vImages[i]);

        ASSERT_TRUE(node.Restart());
        {
            LOCK(cs_main);
            EXPECT_TRUE(CChainNode::BestChainConsistent());
            // No entry points at block data the power loss took.
            for (const auto& item : mapBlockIndex) {
                CBlock block;
                EXPECT_TRUE(block.ReadFromDisk(item.second)) << item.first.ToString();
                EXPECT_EQ(block.GetHash(), item.first);
            }
        }
        ImportBlocks(node.dir / "again.dat", vAll);
        LOCK(cs_main);
        EXPECT_EQ(hashBestChain, vSecond.back().GetHash());
        EXPECT_TRUE(CChainNode::BestChainConsistent());
    }
}

// A new store indexes the genesis block in a synced batch and names it the
// chain in later ones: a power loss between them leaves the genesis record
// alone, and the node starts the store again from there.
TEST(ChainPowerLoss, GenesisRecordAloneStartsTheStoreAgain)
{
    CQuietLog quiet;
    CChainNode node;
    {
        CTxDB txdb("r+");
        for (const char* pszKey : {"hashBestChain", "hashSyncCheckpoint", "strCheckpointPubKey"})
            ASSERT_TRUE(txdb.Erase(std::string(pszKey))) << pszKey;
    }
    ASSERT_TRUE(node.Restart());
    {
        LOCK(cs_main);
        ASSERT_NE(pindexGenesisBlock, nullptr);
        EXPECT_EQ(hashBestChain, Params().HashGenesisBlock());
        EXPECT_EQ(mapBlockIndex.size(), 1u);
        EXPECT_TRUE(CChainNode::BestChainConsistent());
    }
    const std::vector<CBlock> vBlocks = node.Extend(pindexGenesisBlock, 2);
    ASSERT_TRUE(node.Restart());
    LOCK(cs_main);
    EXPECT_EQ(hashBestChain, vBlocks.back().GetHash());
}
