// Tests of the block-tree data model (index nodes, their stored records,
// transaction positions, merkle-linked transactions, locators) and of the
// chain module's time rules and computed limits.
#include "test_state.h"

#include "main.h"

#include "chainparams.h"
#include "core.h"
#include "serialize.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Little-endian byte builders for hand-assembled expected records.
void AppendLE(std::vector<unsigned char>& v, uint64 n, int nBytes)
{
    for (int i = 0; i < nBytes; i++)
        v.push_back((unsigned char)(n >> (8 * i)));
}
void AppendHash(std::vector<unsigned char>& v, const uint256& h)
{
    v.insert(v.end(), h.begin(), h.end());
}
std::vector<unsigned char> Bytes(const CDataStream& ss)
{
    return std::vector<unsigned char>(ss.begin(), ss.end());
}

uint256 HashFor(int nHeight, int nBranch)
{
    // Never equal to a genesis hash, distinct per (branch, height).
    return uint256(((uint64)(nBranch + 1) << 40) | (uint64)nHeight);
}

// Builds block trees in mapBlockIndex and removes everything it inserted,
// restoring the chain globals and the switches the tests touch.
class BlockTreeTest : public testing::Test
{
protected:
    std::vector<CBlockIndex*> vMain;     // vMain[h] is the main-chain node at height h
    std::map<uint256, int> mapHeightOf;  // hash -> height, for readable expectations
    testutil::CStateGuard state;

    void SetUp() override { SelectParams(CChainParams::MAIN); }

    void TearDown() override
    {
        for (const auto& item : mapHeightOf) {
            BlockMap::iterator mi = mapBlockIndex.find(item.first);
            if (mi != mapBlockIndex.end()) {
                delete mi->second;
                mapBlockIndex.erase(mi);
            }
        }
        pindexBest = nullptr;
        pindexGenesisBlock = nullptr;
    }

    bool fBuildSkip = true; // as the node does; false leaves pskip unset

    CBlockIndex* AddNode(const uint256& hash, CBlockIndex* pprev, unsigned int nTime)
    {
        CBlockIndex* pindex = new CBlockIndex();
        pindex->pprev = pprev;
        pindex->nHeight = pprev ? pprev->nHeight + 1 : 0;
        pindex->nTime = nTime;
        pindex->phashBlock = &mapBlockIndex.insert(std::make_pair(hash, pindex)).first->first;
        mapHeightOf[hash] = pindex->nHeight;
        if (fBuildSkip)
            pindex->BuildSkip();
        return pindex;
    }

    // Main chain of heights 0..nTip; genesis carries the network's genesis hash.
    void BuildMainChain(int nTip)
    {
        for (int h = 0; h <= nTip; h++) {
            uint256 hash = (h == 0) ? Params().HashGenesisBlock() : HashFor(h, 0);
            CBlockIndex* pindex = AddNode(hash, h ? vMain.back() : nullptr, 1400000000 + 120 * h);
            if (h)
                vMain.back()->pnext = pindex;
            vMain.push_back(pindex);
        }
        pindexGenesisBlock = vMain.front();
        pindexBest = vMain.back();
    }

    // Side branch forking after main height nForkHeight, nLength nodes long.
    CBlockIndex* BuildSideBranch(int nForkHeight, int nLength)
    {
        CBlockIndex* pindex = vMain[nForkHeight];
        for (int i = 1; i <= nLength; i++)
            pindex = AddNode(HashFor(nForkHeight + i, 1), pindex, pindex->nTime + 60);
        return pindex;
    }

    std::vector<int> Heights(const CBlockLocator& locator)
    {
        std::vector<int> v;
        for (const uint256& hash : locator.vHave)
            v.push_back(mapHeightOf.count(hash) ? mapHeightOf[hash] : -1);
        return v;
    }
};

std::vector<int> Range(int nFrom, int nDownTo)
{
    std::vector<int> v;
    for (int h = nFrom; h >= nDownTo; h--)
        v.push_back(h);
    return v;
}
std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// ---------------------------------------------------------------------------
// Locators

TEST_F(BlockTreeTest, LocatorShape)
{
    BuildMainChain(100);
    LOCK(cs_main);
    const struct {
        int nStart;
        std::vector<int> expected;
    } cases[] = {
        // The genesis hash comes once from the walk and once appended.
        {0, {0, 0}},
        {11, Concat(Range(11, 0), {0})},
        // The walk from height 1 with step 2 runs past genesis: genesis once.
        {12, Concat(Range(12, 1), {0})},
        {30, Concat(Range(30, 19), {17, 13, 5, 0})},
        {100, Concat(Range(100, 89), {87, 83, 75, 59, 27, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nStart);
        EXPECT_EQ(Heights(CBlockLocator(vMain[c.nStart])), c.expected);
        // Built from the block hash, the locator is the same.
        EXPECT_EQ(CBlockLocator(vMain[c.nStart]->GetBlockHash()).vHave, CBlockLocator(vMain[c.nStart]).vHave);
    }

    // No start block: the genesis hash alone.
    CBlockLocator fromNull(static_cast<const CBlockIndex*>(nullptr));
    ASSERT_EQ(fromNull.vHave.size(), 1u);
    EXPECT_EQ(fromNull.vHave[0], Params().HashGenesisBlock());
}

TEST_F(BlockTreeTest, LocatorResolvesToFirstMainChainBlock)
{
    BuildMainChain(20);
    CBlockIndex* pside = BuildSideBranch(5, 3);  // side heights 6, 7, 8
    LOCK(cs_main);

    // A hash the tree does not know gives an empty locator, which resolves
    // to genesis.
    CBlockLocator unknown(uint256(12345));
    EXPECT_TRUE(unknown.IsNull());
    EXPECT_EQ(unknown.GetBlockIndex(), vMain[0]);

    // Side-chain hashes are skipped; the fork point is the answer.
    CBlockLocator fromSide(pside);
    EXPECT_EQ(Heights(fromSide), Concat(Range(8, 0), {0}));
    EXPECT_EQ(fromSide.GetBlockIndex(), vMain[5]);

    // The best block has no pnext but is on the main chain.
    EXPECT_EQ(CBlockLocator(vMain[20]).GetBlockIndex(), vMain[20]);

    // Unknown and side hashes before a known main-chain hash.
    CBlockLocator mixed(std::vector<uint256>{uint256(777), pside->GetBlockHash(), vMain[14]->GetBlockHash()});
    EXPECT_EQ(mixed.GetBlockIndex(), vMain[14]);

    // Nothing usable at all: genesis.
    CBlockLocator useless(std::vector<uint256>{uint256(777), pside->GetBlockHash()});
    EXPECT_EQ(useless.GetBlockIndex(), vMain[0]);
}

// The skip links reach the same ancestors as stepping through pprev, and
// the locators built through them hold the hashes that stepping gives, on
// the main chain, on a side branch and on a tree whose links were never
// built.
TEST_F(BlockTreeTest, AncestorsAndLocatorsThroughSkipLinks)
{
    auto StepBack = [](const CBlockIndex* pindex, int nSteps) {
        for (int i = 0; pindex && i < nSteps; i++)
            pindex = pindex->pprev;
        return pindex;
    };
    auto LocatorByStepping = [&](const CBlockIndex* pindex) {
        std::vector<uint256> vHave;
        int nStep = 1;
        while (pindex) {
            vHave.push_back(pindex->GetBlockHash());
            pindex = StepBack(pindex, nStep);
            if (vHave.size() > 10)
                nStep *= 2;
        }
        vHave.push_back(Params().HashGenesisBlock());
        return vHave;
    };

    for (bool fSkip : {true, false}) {
        SCOPED_TRACE(fSkip);
        fBuildSkip = fSkip;
        BuildMainChain(1100);
        CBlockIndex* pside = BuildSideBranch(700, 333);
        LOCK(cs_main);
        std::vector<const CBlockIndex*> vTips{vMain.back(), pside, vMain[1024], vMain[1023], vMain[1], vMain[0]};
        for (const CBlockIndex* ptip : vTips) {
            SCOPED_TRACE(ptip->nHeight);
            for (int h = -1; h <= ptip->nHeight + 1; h++) {
                const CBlockIndex* pexpected = h < 0 || h > ptip->nHeight ? nullptr : StepBack(ptip, ptip->nHeight - h);
                ASSERT_EQ(ptip->GetAncestor(h), pexpected) << h;
            }
            EXPECT_EQ(CBlockLocator(ptip).vHave, LocatorByStepping(ptip));
        }
        // Skip links never leave a node's own branch.
        for (const CBlockIndex* pindex = pside; pindex; pindex = pindex->pprev) {
            if (pindex->pskip) {
                EXPECT_EQ(pindex->pskip, StepBack(pindex, pindex->nHeight - pindex->pskip->nHeight));
            }
        }
        EXPECT_EQ(pside->GetAncestor(700), vMain[700]);
        EXPECT_EQ(pside->GetAncestor(701)->pprev, vMain[700]);
        TearDown();
        vMain.clear();
        mapHeightOf.clear();
    }
}

TEST(BlockLocatorTest, SerializedForm)
{
    CBlockLocator locator(std::vector<uint256>{uint256(1), uint256(2)});

    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << locator;
    std::vector<unsigned char> expected;
    AppendLE(expected, PROTOCOL_VERSION, 4);
    AppendLE(expected, 2, 1);
    AppendHash(expected, uint256(1));
    AppendHash(expected, uint256(2));
    EXPECT_EQ(Bytes(ss), expected);

    // Read back under another stream version: the stored version is consumed.
    CDataStream ssRead(ss.begin(), ss.end(), SER_DISK, CLIENT_VERSION);
    CBlockLocator read;
    ssRead >> read;
    EXPECT_EQ(read.vHave, locator.vHave);
    EXPECT_TRUE(ssRead.empty());

    // Hashing leaves the version out.
    EXPECT_EQ(locator.GetSerializeSize(SER_GETHASH, PROTOCOL_VERSION), 1u + 64u);
}

// ---------------------------------------------------------------------------
// Index nodes

TEST_F(BlockTreeTest, MedianTimePast)
{
    const struct {
        std::vector<unsigned int> times;  // oldest first; the last is the node asked
        int64 expected;
    } cases[] = {
        {{500}, 500},
        // 4 values sorted 100, 300, 400, 900: index 2, the upper middle.
        {{400, 100, 900, 300}, 400},
        // 11 values: the true median.
        {{10, 90, 20, 80, 30, 70, 40, 60, 50, 100, 0}, 50},
        // 13 values: the two oldest (huge) are outside the window of 11.
        {{9000, 9000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6},
    };
    int nBranch = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        CBlockIndex* pindex = nullptr;
        int h = 0;
        for (unsigned int nTime : c.times)
            pindex = AddNode(HashFor(h++, nBranch), pindex, nTime);
        nBranch++;
        EXPECT_EQ(pindex->GetMedianTimePast(), c.expected);
    }
}

TEST_F(BlockTreeTest, PastTimeLimit)
{
    // Ancestors far in the past make the median clearly different from the
    // node's own time.
    const struct {
        CChainParams::Network network;
        unsigned int nTime;
        bool fOwnTime;
    } cases[] = {
        {CChainParams::MAIN, nHardforkTime2, false},
        {CChainParams::MAIN, nHardforkTime2 + 1, true},
        {CChainParams::REGTEST, nHardforkTime2, false},
        {CChainParams::REGTEST, nHardforkTime2 + 1, true},
        {CChainParams::TESTNET, 1000000, true},
    };
    CBlockIndex* pindex = nullptr;
    for (int h = 0; h < 5; h++)
        pindex = AddNode(HashFor(h, 0), pindex, 1000 + h);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.network << " " << c.nTime);
        SelectParams(c.network);
        pindex->nTime = c.nTime;
        int64 nMedian = pindex->GetMedianTimePast();
        ASSERT_NE(nMedian, (int64)c.nTime);
        EXPECT_EQ(pindex->GetPastTimeLimit(), c.fOwnTime ? (int64)c.nTime : nMedian);
    }
}

TEST_F(BlockTreeTest, MainChainMembership)
{
    BuildMainChain(3);
    CBlockIndex* pside = BuildSideBranch(1, 1);
    EXPECT_TRUE(vMain[0]->IsInMainChain());
    EXPECT_TRUE(vMain[3]->IsInMainChain());  // the best block, no pnext
    EXPECT_FALSE(pside->IsInMainChain());
    // A tip that is not the best block is not on the main chain.
    pindexBest = vMain[2];
    vMain[2]->pnext = nullptr;
    EXPECT_FALSE(vMain[3]->IsInMainChain());
}

TEST(BlockIndexTest, StakeFlags)
{
    CBlockIndex index;
    EXPECT_TRUE(index.IsProofOfWork());

    EXPECT_FALSE(index.SetStakeEntropyBit(2));
    EXPECT_EQ(index.nFlags, 0u);
    EXPECT_TRUE(index.SetStakeEntropyBit(0));
    EXPECT_EQ(index.GetStakeEntropyBit(), 0u);
    EXPECT_TRUE(index.SetStakeEntropyBit(1));
    EXPECT_EQ(index.GetStakeEntropyBit(), 1u);
    EXPECT_EQ(index.nFlags, (unsigned int)CBlockIndex::BLOCK_STAKE_ENTROPY);

    index.SetStakeModifier(0x1122334455667788ULL, false);
    EXPECT_EQ(index.nStakeModifier, 0x1122334455667788ULL);
    EXPECT_FALSE(index.GeneratedStakeModifier());
    index.SetStakeModifier(42, true);
    EXPECT_EQ(index.nStakeModifier, 42u);
    EXPECT_TRUE(index.GeneratedStakeModifier());

    index.SetProofOfStake();
    EXPECT_TRUE(index.IsProofOfStake());
    EXPECT_FALSE(index.IsProofOfWork());
    EXPECT_EQ(index.nFlags, 7u);

    // The debug text copes with a node that is not in the tree yet.
    EXPECT_NE(index.ToString().find("nFlags=PoS+entropy+modifier"), std::string::npos);
}

namespace {

CBlock MakeBlock(bool fProofOfStake)
{
    CBlock block;
    block.nVersion = 7;
    block.hashPrevBlock = uint256(0xabcdef);
    block.nTime = 1500000000;
    block.nBits = 0x1d00ffff;
    block.nNonce = 77;

    CTransaction coinbase(1, 1500000000, {CTxIn(COutPoint(), CScript() << 1)}, {CTxOut(0, CScript())}, 0, "");
    block.vtx.push_back(coinbase);
    if (fProofOfStake) {
        CTxOut empty;
        empty.SetEmpty();
        CTransaction coinstake(1, 1499999984, {CTxIn(COutPoint(uint256(99), 3))},
                               {empty, CTxOut(5 * COIN, CScript() << OP_TRUE)}, 0, "");
        block.vtx.push_back(coinstake);
    }
    block.hashMerkleRoot = block.BuildMerkleTree();
    return block;
}

} // namespace

TEST_F(BlockTreeTest, NodeFromBlock)
{
    for (bool fProofOfStake : {false, true}) {
        SCOPED_TRACE(fProofOfStake);
        CBlock block = MakeBlock(fProofOfStake);
        // The parent is the block named by hashPrevBlock.
        CBlockIndex* pprev = AddNode(block.hashPrevBlock, nullptr, 1);

        CBlockIndex index(4, 1234, block);
        index.pprev = pprev;
        EXPECT_EQ(index.nFile, 4u);
        EXPECT_EQ(index.nBlockPos, 1234u);
        EXPECT_EQ(index.IsProofOfStake(), fProofOfStake);
        if (fProofOfStake) {
            EXPECT_EQ(index.prevoutStake, COutPoint(uint256(99), 3));
            EXPECT_EQ(index.nStakeTime, 1499999984u);
        } else {
            EXPECT_TRUE(index.prevoutStake.IsNull());
            EXPECT_EQ(index.nStakeTime, 0u);
        }
        // The header copy plus the parent's hash reproduce the block hash.
        EXPECT_EQ(index.GetBlockHeader().GetHash(), block.GetHash());
        EXPECT_EQ(index.GetBlockTime(), 1500000000);

        delete pprev;
        mapBlockIndex.erase(block.hashPrevBlock);
        mapHeightOf.clear();
    }
}

// ---------------------------------------------------------------------------
// Stored block-index records

namespace {

CDiskBlockIndex MakeRecord(bool fProofOfStake)
{
    CDiskBlockIndex rec;
    rec.hashNext = uint256(0x1111);
    rec.nFile = 2;
    rec.nBlockPos = 0x01020304;
    rec.nHeight = 123456;
    rec.nMint = 5 * COIN;
    rec.nMoneySupply = 0x0102030405060708LL;
    rec.nStakeModifier = 0x8877665544332211ULL;
    if (fProofOfStake) {
        rec.SetProofOfStake();
        rec.prevoutStake = COutPoint(uint256(0x2222), 9);
        rec.nStakeTime = 1499999984;
    }
    rec.SetStakeEntropyBit(1);
    rec.hashProof = uint256(0x3333);
    rec.nVersion = 7;
    rec.hashPrev = uint256(0x4444);
    rec.hashMerkleRoot = uint256(0x5555);
    rec.nTime = 1500000000;
    rec.nBits = 0x1d00ffff;
    rec.nNonce = 0xdeadbeef;
    rec.blockHash = uint256(0x6666);
    return rec;
}

std::vector<unsigned char> ExpectedRecordBytes(const CDiskBlockIndex& rec, int nStreamVersion)
{
    std::vector<unsigned char> v;
    AppendLE(v, (uint32_t)nStreamVersion, 4);
    AppendHash(v, rec.hashNext);
    AppendLE(v, rec.nFile, 4);
    AppendLE(v, rec.nBlockPos, 4);
    AppendLE(v, (uint32_t)rec.nHeight, 4);
    AppendLE(v, (uint64)rec.nMint, 8);
    AppendLE(v, (uint64)rec.nMoneySupply, 8);
    AppendLE(v, rec.nFlags, 4);
    AppendLE(v, rec.nStakeModifier, 8);
    if (rec.IsProofOfStake()) {
        AppendHash(v, rec.prevoutStake.hash);
        AppendLE(v, rec.prevoutStake.n, 4);
        AppendLE(v, rec.nStakeTime, 4);
    }
    AppendHash(v, rec.hashProof);
    AppendLE(v, (uint32_t)rec.nVersion, 4);
    AppendHash(v, rec.hashPrev);
    AppendHash(v, rec.hashMerkleRoot);
    AppendLE(v, rec.nTime, 4);
    AppendLE(v, rec.nBits, 4);
    AppendLE(v, rec.nNonce, 4);
    AppendHash(v, rec.blockHash);
    return v;
}

} // namespace

TEST(DiskBlockIndexTest, StoredForm)
{
    for (bool fProofOfStake : {false, true}) {
        SCOPED_TRACE(fProofOfStake);
        CDiskBlockIndex rec = MakeRecord(fProofOfStake);

        CDataStream ss(SER_DISK, CLIENT_VERSION);
        ss << rec;
        EXPECT_EQ(Bytes(ss), ExpectedRecordBytes(rec, CLIENT_VERSION));
        // The stake fields (outpoint 36, time 4) make a proof-of-stake record 40 bytes longer.
        EXPECT_EQ(ss.size(), fProofOfStake ? 260u : 220u);
        EXPECT_EQ(rec.GetSerializeSize(SER_GETHASH, CLIENT_VERSION), ss.size() - 4);

        CDiskBlockIndex read;
        // Stake fields left over from earlier use must not survive a
        // proof-of-work record.
        read.prevoutStake = COutPoint(uint256(1), 1);
        read.nStakeTime = 1;
        ss >> read;
        EXPECT_TRUE(ss.empty());
        CDataStream again(SER_DISK, CLIENT_VERSION);
        again << read;
        EXPECT_EQ(Bytes(again), ExpectedRecordBytes(rec, CLIENT_VERSION));
        EXPECT_EQ(read.prevoutStake, rec.prevoutStake);
        EXPECT_EQ(read.nStakeTime, rec.nStakeTime);
        EXPECT_EQ(read.blockHash, rec.blockHash);
        EXPECT_EQ(read.nHeight, rec.nHeight);
        EXPECT_EQ(read.nStakeModifier, rec.nStakeModifier);
    }
}

TEST(DiskBlockIndexTest, TruncatedRecordThrows)
{
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << MakeRecord(true);
    std::vector<unsigned char> bytes = Bytes(ss);
    bytes.resize(bytes.size() - 1);
    CDataStream truncated(bytes.begin(), bytes.end(), SER_DISK, CLIENT_VERSION);
    CDiskBlockIndex read;
    EXPECT_THROW(truncated >> read, std::ios_base::failure);
}

TEST_F(BlockTreeTest, DiskRecordFromNode)
{
    BuildMainChain(2);
    vMain[1]->nMint = 42;
    vMain[1]->nChainTrust = uint256(5);

    CDiskBlockIndex rec(vMain[1]);
    EXPECT_EQ(rec.hashPrev, vMain[0]->GetBlockHash());
    EXPECT_EQ(rec.hashNext, vMain[2]->GetBlockHash());
    EXPECT_EQ(rec.blockHash, uint256(0));
    EXPECT_EQ(rec.nMint, 42);
    EXPECT_EQ(rec.nHeight, 1);

    CDiskBlockIndex tip(vMain[2]);
    EXPECT_EQ(tip.hashNext, uint256(0));
    CDiskBlockIndex genesis(vMain[0]);
    EXPECT_EQ(genesis.hashPrev, uint256(0));
}

TEST_F(BlockTreeTest, DiskRecordHash)
{
    const int64 nNow = 1600000000;
    SetMockTime(nNow);

    CDiskBlockIndex rec = MakeRecord(false);
    CBlockHeader header;
    header.nVersion = rec.nVersion;
    header.hashPrevBlock = rec.hashPrev;
    header.hashMerkleRoot = rec.hashMerkleRoot;
    header.nTime = rec.nTime;
    header.nBits = rec.nBits;
    header.nNonce = rec.nNonce;
    const uint256 hashStored(0x6666);  // deliberately not the header's hash

    const struct {
        bool fFastIndex;
        int64 nAge;       // seconds before now
        uint256 stored;
        bool fTrustStored;
    } cases[] = {
        {true, 86401, hashStored, true},
        {true, 86400, hashStored, false},  // exactly a day old: rehashed
        {true, 86401, uint256(0), false},  // nothing stored yet
        {false, 86401 * 30, hashStored, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fFastIndex << " " << c.nAge);
        fUseFastIndex = c.fFastIndex;
        rec.nTime = (unsigned int)(nNow - c.nAge);
        header.nTime = rec.nTime;
        rec.blockHash = c.stored;
        uint256 expected = c.fTrustStored ? hashStored : header.GetHash();
        EXPECT_EQ(rec.GetBlockHash(), expected);
        EXPECT_EQ(rec.blockHash, expected);  // the record carries the hash it answered
    }
}

// ---------------------------------------------------------------------------
// Transaction positions and index records

TEST(TxIndexTest, PositionsAndRecord)
{
    CDiskTxPos null;
    EXPECT_TRUE(null.IsNull());
    EXPECT_EQ(null.nFile, 0xFFFFFFFFu);
    EXPECT_EQ(null.ToString(), "(nFile=4294967295, nBlockPos=0, nTxPos=0)");

    CDiskTxPos pos(1, 2000, 2081);
    EXPECT_FALSE(pos.IsNull());
    EXPECT_NE(pos, CDiskTxPos(1, 2000, 2082));
    EXPECT_EQ(pos.ToString(), "(nFile=1, nBlockPos=2000, nTxPos=2081)");

    CTxIndex txindex(pos, 3);
    ASSERT_EQ(txindex.vSpent.size(), 3u);
    for (const CDiskTxPos& spent : txindex.vSpent)
        EXPECT_TRUE(spent.IsNull());
    txindex.vSpent[1] = CDiskTxPos(2, 10, 90);

    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << txindex;
    auto appendPos = [](std::vector<unsigned char>& v, const CDiskTxPos& p) {
        AppendLE(v, p.nFile, 4);
        AppendLE(v, p.nBlockPos, 4);
        AppendLE(v, p.nTxPos, 4);
    };
    std::vector<unsigned char> expected;
    AppendLE(expected, CLIENT_VERSION, 4);
    appendPos(expected, pos);
    AppendLE(expected, 3, 1);
    appendPos(expected, CDiskTxPos());
    appendPos(expected, CDiskTxPos(2, 10, 90));
    appendPos(expected, CDiskTxPos());
    EXPECT_EQ(Bytes(ss), expected);

    CTxIndex read;
    ss >> read;
    EXPECT_EQ(read.pos, pos);
    EXPECT_EQ(read.vSpent, txindex.vSpent);

    read.SetNull();
    EXPECT_TRUE(read.IsNull());
    EXPECT_TRUE(read.vSpent.empty());
    EXPECT_EQ(txindex.GetSerializeSize(SER_GETHASH, CLIENT_VERSION), 12u + 1u + 36u);
}

TEST(TxIndexTest, HugeSpentCountDoesNotAllocate)
{
    // A record claiming far more spent entries than its bytes hold fails at
    // the end of the data instead of reserving memory for the claim.
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << CLIENT_VERSION << CDiskTxPos(1, 2, 3);
    WriteCompactSize(ss, MAX_SIZE);
    ss << CDiskTxPos(4, 5, 6);
    CTxIndex read;
    EXPECT_THROW(ss >> read, std::ios_base::failure);
}

// ---------------------------------------------------------------------------
// Merkle-linked transactions

TEST(MerkleTxTest, FieldsAndStoredForm)
{
    CTransaction tx(1, 1500000000, {CTxIn(uint256(7), 0)}, {CTxOut(3 * COIN, CScript() << OP_TRUE)}, 0,
                    "hello");
    CMerkleTx mtx(tx);
    EXPECT_EQ(mtx.hashBlock, uint256(0));
    EXPECT_EQ(mtx.nIndex, -1);
    EXPECT_FALSE(mtx.fMerkleVerified);
    EXPECT_EQ(mtx.GetHash(), tx.GetHash());

    // Unknown position: nIndex -1 is written as ff ff ff ff.
    CDataStream ssUnknown(SER_DISK, CLIENT_VERSION);
    ssUnknown << mtx;
    CDataStream ssTx(SER_DISK, CLIENT_VERSION);
    ssTx << tx;
    std::vector<unsigned char> expected = Bytes(ssTx);
    AppendHash(expected, uint256(0));
    AppendLE(expected, 0, 1);
    AppendLE(expected, 0xFFFFFFFF, 4);
    EXPECT_EQ(Bytes(ssUnknown), expected);

    mtx.hashBlock = uint256(0xb10c);
    mtx.vMerkleBranch = {uint256(1), uint256(2)};
    mtx.nIndex = 2;
    mtx.fMerkleVerified = true;

    CMerkleTx copy(mtx);
    EXPECT_TRUE(copy.fMerkleVerified);
    EXPECT_EQ(copy.vMerkleBranch, mtx.vMerkleBranch);

    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << mtx;
    EXPECT_EQ(ss.size(), ssTx.size() + 32 + 1 + 64 + 4);
    CMerkleTx read;
    ss >> read;
    EXPECT_TRUE(ss.empty());
    EXPECT_EQ(read.GetHash(), tx.GetHash());
    EXPECT_EQ(read.strTxComment, "hello");
    EXPECT_EQ(read.hashBlock, mtx.hashBlock);
    EXPECT_EQ(read.vMerkleBranch, mtx.vMerkleBranch);
    EXPECT_EQ(read.nIndex, 2);
    EXPECT_FALSE(read.fMerkleVerified);  // memory only
}

// ---------------------------------------------------------------------------
// Time rules and computed limits

TEST(ChainRulesTest, ProtocolV3AndFutureDrift)
{
    const struct {
        CChainParams::Network network;
        int64 nTime;
        bool fV3;
        int64 nDrift;
    } cases[] = {
        {CChainParams::MAIN, 1463263200, false, 1463270400},
        {CChainParams::MAIN, 1463263201, true, 1463263216},
        {CChainParams::MAIN, 0, false, 7200},
        {CChainParams::REGTEST, 1463263200, false, 1463270400},
        {CChainParams::REGTEST, 1463263201, true, 1463263216},
        {CChainParams::TESTNET, 0, true, 15},
        {CChainParams::TESTNET, 1463263200, true, 1463263215},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.network << " " << c.nTime);
        SelectParams(c.network);
        EXPECT_EQ(IsProtocolV3(c.nTime), c.fV3);
        EXPECT_EQ(FutureDrift(c.nTime), c.nDrift);
    }
    SelectParams(CChainParams::MAIN);
}

TEST(ChainRulesTest, ComputedLimitsAndStartState)
{
    EXPECT_EQ(bnProofOfStakeLimit, (CBigNum(1) << 232) - 1);
    EXPECT_EQ(bnProofOfStakeLimitV2, (CBigNum(1) << 208) - 1);
    EXPECT_EQ(nTargetSpacingWorkMax, 1440);
    EXPECT_EQ(nBestHeight, -1);
    EXPECT_EQ(nCoinbaseMaturity, 80);
    EXPECT_EQ(nCurrentBlockFile, 1u);
    EXPECT_EQ(strMessageMagic, std::string("Kovrel Signed Message:\n"));
}
