// Tests of proof of stake: minimum age and weight, the coinstake time rule,
// entropy bits, the stake modifier, both kernels with their switch-over,
// CheckProofOfStake, CheckKernel, coin age and block signatures.
//
// Chains for the modifier and the V1 kernel are CBlockIndex nodes put into
// mapBlockIndex by a fixture. The functions that read stored transactions
// run against a real store: a temporary data directory, blocks appended to
// its block files and their transactions indexed through CTxDB.
#include "test_state.h"

#include "log_capture.h"
#include "test_datadir.h"
#include "kernel.h"

#include "bignum.h"
#include "chainparams.h"
#include "core.h"
#include "hash.h"
#include "key.h"
#include "keystore.h"
#include "main.h"
#include "script.h"
#include "serialize.h"
#include "txdb-leveldb.h"
#include "uint256.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;

namespace {

using testutil::CLogCapture;

// Runs f on a fresh thread (which takes the -debug categories anew) with
// fDebug on and -debug=<category>, and returns what was logged.
template <typename F>
std::string LogWithCategory(const std::string& category, F f)
{
    testutil::CStateGuard state;
    mapMultiArgs["-debug"] = {category};
    fDebug = true;
    CLogCapture capture;
    std::thread t(f);
    t.join();
    return capture.Finish();
}

void PutLE(std::vector<unsigned char>& v, uint64 n, int nBytes)
{
    for (int i = 0; i < nBytes; i++)
        v.push_back((unsigned char)(n >> (8 * i)));
}

void PutHash(std::vector<unsigned char>& v, const uint256& h) { v.insert(v.end(), h.begin(), h.end()); }

uint256 HashOfBytes(const std::vector<unsigned char>& v) { return Hash(v.begin(), v.end()); }

// The kernel hashes built byte by byte from their documented layouts.
uint256 KernelHashV1(uint64 nModifier, uint32_t nTimeBlockFrom, uint32_t nTxPrevOffset, uint32_t nTimeTxPrev,
                     uint32_t nPrevout, uint32_t nTimeTx)
{
    std::vector<unsigned char> v;
    PutLE(v, nModifier, 8);
    PutLE(v, nTimeBlockFrom, 4);
    PutLE(v, nTxPrevOffset, 4);
    PutLE(v, nTimeTxPrev, 4);
    PutLE(v, nPrevout, 4);
    PutLE(v, nTimeTx, 4);
    EXPECT_EQ(v.size(), 28u);
    return HashOfBytes(v);
}

uint256 KernelHashV2(uint64 nModifier, uint32_t nTimeBlockFrom, uint32_t nTimeTxPrev, const uint256& hashPrevout,
                     uint32_t nPrevout, uint32_t nTimeTx)
{
    std::vector<unsigned char> v;
    PutLE(v, nModifier, 8);
    PutLE(v, nTimeBlockFrom, 4);
    PutLE(v, nTimeTxPrev, 4);
    PutHash(v, hashPrevout);
    PutLE(v, nPrevout, 4);
    PutLE(v, nTimeTx, 4);
    EXPECT_EQ(v.size(), 56u);
    return HashOfBytes(v);
}

// Selection hash of a modifier candidate from its documented layout.
uint256 SelectionHash(const CBlockIndex* pindex, uint64 nModifierPrev)
{
    std::vector<unsigned char> v;
    PutHash(v, pindex->hashProof);
    PutLE(v, nModifierPrev, 8);
    uint256 h = HashOfBytes(v);
    if (pindex->IsProofOfStake())
        h >>= 32;
    return h;
}

unsigned int Bit(const uint256& n, unsigned int k) { return (n.begin()[k / 8] >> (k % 8)) & 1; }

// A compact target of about 2^247 per base unit: no kernel hash misses it
// once weighted by a value of 2^9 base units or more.
const unsigned int nBitsEasy = 0x1f7fffff;

class NetworkGuard
{
public:
    ~NetworkGuard() { SelectParams(CChainParams::MAIN); }
};

// A chain of block-index nodes registered in mapBlockIndex for the test's
// life. Each node gets a distinct hash unless one is given.
class KernelChainTest : public testing::Test
{
protected:
    std::deque<CBlockIndex> nodes;
    std::vector<uint256> vHashes;
    bool fSavedDebugLog = true;
    unsigned int nNextHash = 1;

    void SetUp() override
    {
        SelectParams(CChainParams::MAIN);
        fSavedDebugLog = fPrintToDebugLog;
        fPrintToDebugLog = false;
    }

    void TearDown() override
    {
        for (const uint256& hash : vHashes)
            mapBlockIndex.erase(hash);
        SelectParams(CChainParams::MAIN);
        fPrintToDebugLog = fSavedDebugLog;
        SetMockTime(0);
    }

    uint256 NewHash()
    {
        std::string s = strprintf("kernel test block %u", nNextHash++);
        return Hash(s.begin(), s.end());
    }

    // A node after pprev (null: a new root), linked both ways, in the map.
    CBlockIndex* Add(CBlockIndex* pprev, int64 nTime, bool fProofOfStake = false, unsigned int nEntropyBit = 0,
                     uint256 hashProof = 0, uint256 hashBlock = 0, bool fInMap = true)
    {
        nodes.emplace_back();
        CBlockIndex* pindex = &nodes.back();
        pindex->pprev = pprev;
        pindex->nHeight = pprev ? pprev->nHeight + 1 : 0;
        pindex->nTime = (unsigned int)nTime;
        if (fProofOfStake)
            pindex->SetProofOfStake();
        pindex->SetStakeEntropyBit(nEntropyBit);
        pindex->hashProof = hashProof == 0 ? NewHash() : hashProof;
        if (pprev)
            pprev->pnext = pindex;
        if (hashBlock == 0)
            hashBlock = NewHash();
        if (fInMap) {
            auto it = mapBlockIndex.insert(std::make_pair(hashBlock, pindex)).first;
            pindex->phashBlock = &it->first;
            vHashes.push_back(hashBlock);
        } else {
            vDetachedHashes.push_back(hashBlock);
            pindex->phashBlock = &vDetachedHashes.back();
        }
        return pindex;
    }

    // What block indexing does for a new node: compute and store its modifier.
    void Index(CBlockIndex* pindex)
    {
        uint64 nModifier = 0;
        bool fGenerated = false;
        ASSERT_TRUE(ComputeNextStakeModifier(pindex->pprev, nModifier, fGenerated));
        pindex->SetStakeModifier(nModifier, fGenerated);
    }

    std::deque<uint256> vDetachedHashes;
};

// ---------------------------------------------------------------------------
// Minimum age, weight, coinstake time
// ---------------------------------------------------------------------------

TEST(KernelRules, StakeMinAgeAndWeightFollowTheSwitchAndTheNetwork)
{
    NetworkGuard guard;
    struct Case {
        CChainParams::Network net;
        int64 nTime;
        unsigned int nMinAge;
    };
    const Case cases[] = {
        {CChainParams::MAIN, 1415750400, 31536000},    {CChainParams::MAIN, 1415750401, 2592000},
        {CChainParams::MAIN, 0, 31536000},             {CChainParams::REGTEST, 1415750400, 31536000},
        {CChainParams::REGTEST, 1415750401, 2592000},  {CChainParams::TESTNET, 1415750400, 7200},
        {CChainParams::TESTNET, 1415750401, 7200},     {CChainParams::TESTNET, 1463263201, 7200},
    };
    for (const Case& c : cases) {
        SelectParams(c.net);
        EXPECT_EQ(GetStakeMinAge(c.nTime), c.nMinAge) << c.net << " " << c.nTime;
    }

    SelectParams(CChainParams::MAIN);
    // The age at the end of the interval decides; the weight is not capped
    // and may be negative.
    EXPECT_EQ(GetWeight(1415750400 - 100, 1415750401), 101 - 2592000);
    EXPECT_EQ(GetWeight(1000000000, 1415750400), 1415750400 - 1000000000 - 31536000);
    EXPECT_EQ(GetWeight(1400000000, 1500000000), 100000000 - 2592000);
}

TEST(KernelRules, CoinStakeTimestampMaskAppliesUnderProtocolV3)
{
    NetworkGuard guard;
    struct Case {
        CChainParams::Network net;
        int64 nTimeBlock, nTimeTx;
        bool fOk;
    };
    const Case cases[] = {
        {CChainParams::MAIN, 1463263216, 1463263216, true},
        {CChainParams::MAIN, 1463263217, 1463263217, false},  // not a multiple of 16
        {CChainParams::MAIN, 1463263232, 1463263216, false},  // times differ
        {CChainParams::MAIN, 1463263199, 1463263199, true},   // before the switch any equal time
        {CChainParams::MAIN, 1463263200, 1463263199, false},
        {CChainParams::REGTEST, 1463263217, 1463263217, false},
        {CChainParams::REGTEST, 1463263199, 1463263199, true},
        {CChainParams::TESTNET, 1400000001, 1400000001, false}, // always V3 there
        {CChainParams::TESTNET, 1400000000, 1400000000, true},
    };
    for (const Case& c : cases) {
        SelectParams(c.net);
        EXPECT_EQ(CheckCoinStakeTimestamp(0, c.nTimeBlock, c.nTimeTx), c.fOk)
            << c.net << " " << c.nTimeBlock << " " << c.nTimeTx;
    }
}

TEST(KernelRules, SelectionSectionsGrowFromTwoToSixHours)
{
    EXPECT_EQ(GetStakeModifierSelectionIntervalSection(0), 7200);
    EXPECT_EQ(GetStakeModifierSelectionIntervalSection(1), 63 * 21600 / 187);
    EXPECT_EQ(GetStakeModifierSelectionIntervalSection(63), 21600);
    EXPECT_EQ(GetStakeModifierSelectionInterval(), 761920);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetStakeModifierSelectionIntervalSection(64), "nSection >= 0 && nSection < 64");
    EXPECT_DEATH(GetStakeModifierSelectionIntervalSection(-1), "nSection >= 0 && nSection < 64");
}

// ---------------------------------------------------------------------------
// Entropy bits
// ---------------------------------------------------------------------------

// A block whose hash has the given least significant bit.
CBlock BlockWithHashBit(unsigned int nBit)
{
    CBlock block;
    block.nTime = 1500000000;
    while ((block.GetHash().GetLow64() & 1) != nBit)
        block.nNonce++;
    return block;
}

TEST(KernelEntropy, StoreGivesTheBitsOfTheFirstMainNetworkBlocks)
{
    NetworkGuard guard;
    // Entry i of the store is the double SHA-256 of "Kovrel entropy <i>".
    std::vector<uint256> vEntries;
    for (int i = 0; i < 38; i++) {
        std::string s = strprintf("Kovrel entropy %d", i);
        vEntries.push_back(Hash(s.begin(), s.end()));
    }
    const CBlock blocks[2] = {BlockWithHashBit(0), BlockWithHashBit(1)};
    for (CChainParams::Network net : {CChainParams::MAIN, CChainParams::REGTEST}) {
        SelectParams(net);
        for (unsigned int h = 0; h <= 9688; h++) {
            const unsigned int nExpected = Bit(vEntries[h / 255], h % 256);
            // The store decides whatever the block's hash.
            ASSERT_EQ(blocks[0].GetStakeEntropyBit(h), nExpected) << net << " height " << h;
            ASSERT_EQ(blocks[1].GetStakeEntropyBit(h), nExpected) << net << " height " << h;
        }
        // Height 255 reads entry 1 (divisor 255) at bit 255 (modulus 256).
        EXPECT_EQ(blocks[0].GetStakeEntropyBit(255), Bit(vEntries[1], 255));
        EXPECT_EQ(blocks[0].GetStakeEntropyBit(9688), Bit(vEntries[37], 216));
        // Above the store: the block hash's lowest bit.
        EXPECT_EQ(blocks[0].GetStakeEntropyBit(9689), 0u);
        EXPECT_EQ(blocks[1].GetStakeEntropyBit(9689), 1u);
    }
    SelectParams(CChainParams::TESTNET);
    for (unsigned int h : {0u, 255u, 9688u, 9689u}) {
        EXPECT_EQ(blocks[0].GetStakeEntropyBit(h), 0u) << h;
        EXPECT_EQ(blocks[1].GetStakeEntropyBit(h), 1u) << h;
    }
}

// ---------------------------------------------------------------------------
// Stake modifier
// ---------------------------------------------------------------------------

// A time at the start of a modifier interval, well after both switch-overs.
const int64 nInterval0 = 1500012000; // = 69445 * 21600

TEST_F(KernelChainTest, GenesisModifierIsZeroAndGenerated)
{
    uint64 nModifier = 7;
    bool fGenerated = false;
    ASSERT_TRUE(ComputeNextStakeModifier(nullptr, nModifier, fGenerated));
    EXPECT_EQ(nModifier, 0u);
    EXPECT_TRUE(fGenerated);
}

TEST_F(KernelChainTest, ModifierIsKeptWithinTheIntervalOfTheLastGeneration)
{
    ASSERT_EQ(nInterval0 % 21600, 0);
    CBlockIndex* p0 = Add(nullptr, nInterval0);
    p0->SetStakeModifier(0x1122334455667788ULL, true);
    CBlockIndex* p1 = Add(p0, nInterval0 + 21599);
    p1->SetStakeModifier(0x1122334455667788ULL, false);

    uint64 nModifier = 0;
    bool fGenerated = true;
    ASSERT_TRUE(ComputeNextStakeModifier(p1, nModifier, fGenerated));
    EXPECT_EQ(nModifier, 0x1122334455667788ULL);
    EXPECT_FALSE(fGenerated);

    // One second later the parent lies in the next interval: a new modifier.
    CBlockIndex* p2 = Add(p1, nInterval0 + 21600);
    ASSERT_TRUE(ComputeNextStakeModifier(p2, nModifier, fGenerated));
    EXPECT_TRUE(fGenerated);
}

TEST_F(KernelChainTest, FewerThan64CandidatesGiveOneRoundEach)
{
    CBlockIndex* p = Add(nullptr, nInterval0 - 2000000); // outside the selection interval
    Index(p);
    // Ten blocks inside the selection interval, all with entropy bit 1.
    for (int i = 0; i < 10; i++)
        p = Add(p, nInterval0 - 700000 + i * 60000, i % 2 == 0, 1);
    uint64 nModifier = 0;
    bool fGenerated = false;
    ASSERT_TRUE(ComputeNextStakeModifier(p, nModifier, fGenerated));
    EXPECT_TRUE(fGenerated);
    EXPECT_EQ(nModifier, 0x3ffu);
}

TEST_F(KernelChainTest, EqualSelectionHashesKeepTheEarlierCandidate)
{
    // Two candidates with one hashProof and the same kind: equal selection
    // hashes. Round 0 must take the one first in (time, hash) order, whose
    // entropy bit is 1; round 1 then takes the other (bit 0). The wrong
    // choice would give 2 instead of 1.
    const uint256 hashProof = NewHash();
    uint256 hashLow = NewHash(), hashHigh = NewHash();
    if (hashHigh < hashLow)
        std::swap(hashLow, hashHigh);
    struct Case {
        const char* name;
        int64 nTimeFirst, nTimeSecond; // in chain order
        uint256 hashFirst, hashSecond;
        unsigned int nBitFirst, nBitSecond;
    };
    const Case cases[] = {
        {"earlier time first in chain", nInterval0 - 700000, nInterval0 - 690000, hashHigh, hashLow, 1, 0},
        {"earlier time later in chain", nInterval0 - 690000, nInterval0 - 700000, hashLow, hashHigh, 0, 1},
        {"same time, lower hash later in chain", nInterval0 - 700000, nInterval0 - 700000, hashHigh, hashLow, 0, 1},
        {"same time, lower hash first in chain", nInterval0 - 700000, nInterval0 - 700000, hashLow, hashHigh, 1, 0},
    };
    for (const Case& c : cases) {
        for (const uint256& h : vHashes)
            mapBlockIndex.erase(h);
        vHashes.clear();
        CBlockIndex* p0 = Add(nullptr, nInterval0 - 2000000); // outside the selection interval
        Index(p0);
        CBlockIndex* p1 = Add(p0, c.nTimeFirst, true, c.nBitFirst, hashProof, c.hashFirst);
        CBlockIndex* p2 = Add(p1, c.nTimeSecond, true, c.nBitSecond, hashProof, c.hashSecond);
        uint64 nModifier = 0;
        bool fGenerated = false;
        ASSERT_TRUE(ComputeNextStakeModifier(p2, nModifier, fGenerated)) << c.name;
        EXPECT_EQ(nModifier, 1u) << c.name;
    }
}

TEST_F(KernelChainTest, SmallestSelectionHashWinsAndProofOfStakeIsFavoured)
{
    // Three candidates inside section 0; the round picks the smallest
    // selection hash, which for a proof-of-stake block is shifted right by
    // 32 bits. Rounds 1 and 2 take the rest in selection-hash order.
    CBlockIndex* p0 = Add(nullptr, nInterval0 - 800000);
    p0->SetStakeModifier(0xfedcba9876543210ULL, true);
    const int64 nStart = nInterval0 + 21600 - 761920;
    CBlockIndex* c[3];
    c[0] = Add(p0, nStart + 10, false, 0);
    c[1] = Add(c[0], nStart + 20, false, 0);
    c[2] = Add(c[1], nStart + 30, true, 0);
    CBlockIndex* pindexPrev = Add(c[2], nInterval0 + 21600 + 5, false, 0); // in the next interval
    // Entropy bits: candidate k carries bit 1 only in the run below.
    std::vector<std::pair<uint256, int> > vOrder;
    for (int k = 0; k < 3; k++)
        vOrder.push_back(std::make_pair(SelectionHash(c[k], 0xfedcba9876543210ULL), k));
    std::sort(vOrder.begin(), vOrder.end());
    // The proof-of-stake candidate's hash is below 2^224, so it comes first.
    EXPECT_EQ(vOrder[0].second, 2);
    for (int k = 0; k < 3; k++) {
        for (int j = 0; j < 3; j++)
            c[j]->nFlags &= ~CBlockIndex::BLOCK_STAKE_ENTROPY;
        c[k]->SetStakeEntropyBit(1);
        int nRound = 0;
        while (vOrder[nRound].second != k)
            nRound++;
        uint64 nModifier = 0;
        bool fGenerated = false;
        ASSERT_TRUE(ComputeNextStakeModifier(pindexPrev, nModifier, fGenerated));
        // pindexPrev (bit 0) is the fourth candidate; it comes last in time.
        EXPECT_EQ(nModifier, 1ULL << nRound) << "candidate " << k;
    }
}

TEST_F(KernelChainTest, MissingModifierOrCandidateFails)
{
    // No block on the way back generated a modifier.
    CBlockIndex* p0 = Add(nullptr, nInterval0);
    CBlockIndex* p1 = Add(p0, nInterval0 + 100);
    uint64 nModifier = 0;
    bool fGenerated = false;
    {
        CLogCapture log;
        EXPECT_FALSE(ComputeNextStakeModifier(p1, nModifier, fGenerated));
        const std::string text = log.Finish();
        EXPECT_NE(text.find("ERROR: GetLastStakeModifier: no generation at genesis block\n"), std::string::npos);
        EXPECT_NE(text.find("ERROR: ComputeNextStakeModifier: unable to get last modifier\n"), std::string::npos);
    }

    // A candidate that is not in mapBlockIndex.
    p0->SetStakeModifier(0, true);
    CBlockIndex* pMissing = Add(p1, nInterval0 + 200, false, 0, 0, 0, false);
    CBlockIndex* p3 = Add(pMissing, nInterval0 + 21600 + 300);
    {
        CLogCapture log;
        EXPECT_FALSE(ComputeNextStakeModifier(p3, nModifier, fGenerated));
        const std::string text = log.Finish();
        EXPECT_NE(text.find("ERROR: SelectBlockFromCandidates: failed to find block index for candidate block " +
                            pMissing->GetBlockHash().ToString()),
                  std::string::npos);
        // Only selected blocks are asked for: rounds 0 and 1 take the two
        // blocks before it, round 2 chooses it and fails.
        EXPECT_NE(text.find("ERROR: ComputeNextStakeModifier: unable to select block at round 2\n"),
                  std::string::npos);
    }
}

TEST_F(KernelChainTest, StakeModifierLogShowsRoundsAndSelectionMap)
{
    CBlockIndex* p0 = Add(nullptr, nInterval0 - 800000);
    p0->SetStakeModifier(0xabcULL, true);
    // Heights 1..3 are candidates: 1 proof of work, 2 and 3 proof of stake.
    CBlockIndex* p1 = Add(p0, nInterval0 - 700000, false, 1);
    CBlockIndex* p2 = Add(p1, nInterval0 - 600000, true, 0);
    CBlockIndex* p3 = Add(p2, nInterval0 + 5, true, 1);
    uint64 nModifier = 0;
    bool fGenerated = false;
    const std::string text = LogWithCategory("stakemodifier", [&] {
        EXPECT_TRUE(ComputeNextStakeModifier(p3, nModifier, fGenerated));
    });
    EXPECT_NE(text.find("ComputeNextStakeModifier: prev modifier=0x0000000000000abc time=" +
                        DateTimeStrFormat("%Y-%m-%d %H:%M:%S UTC", nInterval0 - 800000) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ComputeNextStakeModifier: selected round 0 stop=" +
                        DateTimeStrFormat("%Y-%m-%d %H:%M:%S UTC", nInterval0 - 761920 + 7200) + " height="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ComputeNextStakeModifier: selected round 2 "), std::string::npos);
    EXPECT_EQ(text.find("selected round 3 "), std::string::npos);
    // All three were selected: W for proof of work, S for proof of stake.
    EXPECT_NE(text.find("ComputeNextStakeModifier: selection height [1, 3] map WSS\n"), std::string::npos) << text;
    EXPECT_NE(text.find(strprintf("ComputeNextStakeModifier: new modifier=0x%016x time=%s\n", nModifier,
                                  DateTimeStrFormat("%Y-%m-%d %H:%M:%S UTC", nInterval0 + 5))),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("SelectBlockFromCandidates: selection hash="), std::string::npos);
    // Bits: p1 and p3 carry 1, p2 carries 0; every candidate is used once.
    EXPECT_EQ(__builtin_popcountll(nModifier), 2);
}

// The documented selection, computed plainly: every round walks the sorted
// candidates and hashes each unselected one again.
bool ReferenceModifier(const CBlockIndex* pindexPrev, uint64& nModifier, bool& fGenerated)
{
    fGenerated = false;
    const CBlockIndex* p = pindexPrev;
    while (p->pprev && !p->GeneratedStakeModifier())
        p = p->pprev;
    if (!p->GeneratedStakeModifier())
        return false;
    const uint64 nPrev = p->nStakeModifier;
    nModifier = nPrev;
    if (p->GetBlockTime() / 21600 >= pindexPrev->GetBlockTime() / 21600)
        return true;
    const int64 nStart = pindexPrev->GetBlockTime() / 21600 * 21600 - 761920;
    std::vector<const CBlockIndex*> vCandidates;
    for (p = pindexPrev; p && p->GetBlockTime() >= nStart; p = p->pprev)
        vCandidates.push_back(p);
    std::sort(vCandidates.begin(), vCandidates.end(), [](const CBlockIndex* a, const CBlockIndex* b) {
        return a->GetBlockTime() < b->GetBlockTime() ||
               (a->GetBlockTime() == b->GetBlockTime() && a->GetBlockHash() < b->GetBlockHash());
    });
    std::set<const CBlockIndex*> setSelected;
    int64 nStop = nStart;
    uint64 nNew = 0;
    for (int r = 0; r < std::min(64, (int)vCandidates.size()); r++) {
        nStop += 21600 * 63 / (189 - 2 * r);
        const CBlockIndex* pBest = nullptr;
        uint256 hashBest;
        for (const CBlockIndex* c : vCandidates) {
            if (pBest && c->GetBlockTime() > nStop)
                break;
            if (setSelected.count(c))
                continue;
            const uint256 h = SelectionHash(c, nPrev);
            if (!pBest || h < hashBest) {
                pBest = c;
                hashBest = h;
            }
        }
        nNew |= (uint64)pBest->GetStakeEntropyBit() << r;
        setSelected.insert(pBest);
    }
    nModifier = nNew;
    fGenerated = true;
    return true;
}

TEST_F(KernelChainTest, ModifiersOfARandomChainMatchThePlainSelection)
{
    // Blocks about 25 minutes apart with jitter (times may repeat or go
    // back a little), random kinds, proofs and entropy bits: over 500
    // candidates per generation, so every generation runs all 64 rounds.
    // Then a sparse chain, blocks about three hours apart in bursts: its
    // rounds often find every candidate up to their stop selected already,
    // so that the first one after the stop is taken.
    std::mt19937 rng(20240611);
    for (const int64 nSpacing : {(int64)1500, (int64)3 * 3600}) {
        SCOPED_TRACE(nSpacing);
        const int64 nFirst = nInterval0 - 2000000 - (nSpacing == 1500 ? 0 : 900 * nSpacing);
        CBlockIndex* p = Add(nullptr, nFirst);
        Index(p);
        int nGenerations = 0;
        std::set<uint64> setModifiers;
        for (int i = 1; i < 900; i++) {
            const int64 nJitter = nSpacing == 1500 ? (int64)(rng() % 1200) - 600
                                                   : (int64)(rng() % 4 == 0 ? 0 : rng() % (2 * nSpacing));
            const int64 nTime = nFirst + i * nSpacing + nJitter;
            p = Add(p, nTime, rng() % 2 == 0, rng() % 2);
            uint64 nModifier = 0, nExpected = 0;
            bool fGenerated = false, fExpected = false;
            ASSERT_TRUE(ComputeNextStakeModifier(p->pprev, nModifier, fGenerated));
            ASSERT_TRUE(ReferenceModifier(p->pprev, nExpected, fExpected));
            ASSERT_EQ(nModifier, nExpected) << "height " << p->nHeight;
            ASSERT_EQ(fGenerated, fExpected) << "height " << p->nHeight;
            p->SetStakeModifier(nModifier, fGenerated);
            if (fGenerated) {
                nGenerations++;
                setModifiers.insert(nModifier);
            }
        }
        EXPECT_GT(nGenerations, 50);
        EXPECT_GT(setModifiers.size(), 50u);
    }
}

TEST_F(KernelChainTest, ModifiersOfALongChainArePinned)
{
    // 8,000 blocks two minutes apart with jitter (about 6,300 candidates
    // per generation, as a real chain's), random kinds, proofs and entropy
    // bits: every stored modifier and flag word, hashed in chain order, must
    // stay what this selection has always given. The pinned digest was taken
    // from the selection that looked every candidate up in mapBlockIndex.
    std::mt19937 rng(20261213);
    const int64 nFirst = nInterval0 - 500000;
    CBlockIndex* p = Add(nullptr, nFirst);
    Index(p);
    CHashWriter ss(SER_GETHASH, 0);
    int nGenerations = 0;
    for (int i = 1; i < 8000; i++) {
        const int64 nTime = nFirst + i * 120 + (int64)(rng() % 90) - 45;
        const bool fProofOfStake = rng() % 2 == 0;
        const unsigned int nEntropyBit = rng() % 2;
        p = Add(p, nTime, fProofOfStake, nEntropyBit);
        Index(p);
        nGenerations += p->GeneratedStakeModifier() ? 1 : 0;
        ss << p->nStakeModifier << p->nFlags;
    }
    EXPECT_GT(nGenerations, 40);
    EXPECT_EQ(ss.GetHash().ToString(), "4787076933f65eeded949e43fdbc55cb341d0735f25467fa71f674e70de8b56c");
}

// ---------------------------------------------------------------------------
// Kernel hash
// ---------------------------------------------------------------------------

class KernelHashTest : public KernelChainTest
{
protected:
    CBlock blockFrom;
    CTransaction txPrev;
    COutPoint prevout;
    CBlockIndex prev; // the new block's parent (not in the map)
    const unsigned int nTxPrevOffset = 81;
    const uint64 nModifierV1 = 0x0102030405060708ULL;

    void SetUp() override
    {
        KernelChainTest::SetUp();
        blockFrom.nTime = 1460000000;
        blockFrom.nBits = 0x1d00ffff;
        txPrev.nTime = 1460000000;
        txPrev.vout.push_back(CTxOut(5 * COIN, CScript() << OP_TRUE));
        txPrev.vout.push_back(CTxOut(1000 * COIN, CScript() << OP_TRUE));
        prevout = COutPoint(txPrev.GetHash(), 1);
        prev.nHeight = 500;
        prev.nTime = 1463263100;
        prev.nStakeModifier = 0x8877665544332211ULL;
        // The chain the V1 kernel walks: blockFrom, then a block one
        // selection interval later that generated nModifierV1.
        CBlockIndex* pFrom = Add(nullptr, blockFrom.nTime, false, 0, 0, blockFrom.GetHash());
        pFrom->nHeight = 40;
        CBlockIndex* pNext = Add(pFrom, blockFrom.nTime + 761920);
        pNext->SetStakeModifier(nModifierV1, true);
    }

    bool Check(unsigned int nBits, unsigned int nTimeTx, uint256& hash, uint256& target, bool fPrint = false)
    {
        return CheckStakeKernelHash(&prev, nBits, blockFrom, nTxPrevOffset, txPrev, prevout, nTimeTx, hash, target,
                                    fPrint);
    }
};

TEST_F(KernelHashTest, KernelVersionSwitchesAfterTheSecondSwitchOver)
{
    NetworkGuard guard;
    CBigNum bnPerCoin;
    bnPerCoin.SetCompact(0x1d00ffff);
    struct Case {
        CChainParams::Network net;
        unsigned int nTimeTx;
        bool fV2;
    };
    const Case cases[] = {
        {CChainParams::MAIN, 1463263200, false},
        {CChainParams::MAIN, 1463263201, true},
        {CChainParams::REGTEST, 1463263200, false},
        {CChainParams::TESTNET, 1463263200, true},
        {CChainParams::TESTNET, 1460100000, true},
    };
    for (const Case& c : cases) {
        SelectParams(c.net);
        uint256 hash, target;
        Check(0x1d00ffff, c.nTimeTx, hash, target);
        if (c.fV2) {
            EXPECT_EQ(hash,
                      KernelHashV2(prev.nStakeModifier, blockFrom.nTime, txPrev.nTime, prevout.hash, 1, c.nTimeTx))
                << c.net << " " << c.nTimeTx;
            EXPECT_EQ(target, (bnPerCoin * CBigNum(1000 * COIN)).getuint256());
        } else {
            EXPECT_EQ(hash, KernelHashV1(nModifierV1, blockFrom.nTime, nTxPrevOffset, txPrev.nTime, 1, c.nTimeTx))
                << c.net << " " << c.nTimeTx;
            // 1000 coins for 3263200 s less 30 days: 1e9 * 671200 / 1e6 /
            // 86400 = 7768.5, truncated.
            EXPECT_EQ(target, (bnPerCoin * CBigNum(7768)).getuint256());
        }
    }
}

TEST_F(KernelHashTest, TimeAndMinimumAgeAreCheckedFirst)
{
    // V2 times with a target no hash misses: only the time checks decide.
    blockFrom.nTime = 1470000000;
    txPrev.nTime = 1470000000;
    const unsigned int nMature = 1470000000 + 2592000;
    struct Case {
        unsigned int nTimeBlockFrom, nTimeTxPrev, nTimeTx;
        bool fOk;
        const char* pszError;
    };
    const Case cases[] = {
        {1470000000, 1470000000, nMature, true, nullptr},
        {1470000001, 1470000000, nMature, false, "ERROR: CheckStakeKernelHash() : min age violation\n"},
        {1470000000, nMature + 1, nMature, false, "ERROR: CheckStakeKernelHash() : nTime violation\n"},
    };
    for (const Case& c : cases) {
        blockFrom.nTime = c.nTimeBlockFrom;
        txPrev.nTime = c.nTimeTxPrev;
        prevout = COutPoint(txPrev.GetHash(), 1);
        uint256 hash, target;
        CLogCapture log;
        EXPECT_EQ(Check(nBitsEasy, c.nTimeTx, hash, target), c.fOk) << c.nTimeBlockFrom;
        const std::string text = log.Finish();
        EXPECT_EQ(text, c.pszError ? c.pszError : "");
    }

    // An outpoint beyond txPrev's outputs is refused, not read.
    txPrev.nTime = 1470000000;
    prevout.n = 2;
    uint256 hash, target;
    CLogCapture log;
    EXPECT_FALSE(Check(nBitsEasy, nMature, hash, target));
    EXPECT_NE(log.Finish().find("prevout 2 beyond the 2 outputs"), std::string::npos);
}

TEST(KernelTarget, HashEqualToTheTargetPasses)
{
    const uint256 hash = uint256("8000000000000000000000000000000000000000000000000000000000000123");
    const CBigNum bnHash(hash);
    EXPECT_TRUE(KernelHashMeetsTarget(hash, bnHash));
    EXPECT_TRUE(KernelHashMeetsTarget(hash, bnHash + CBigNum(1)));
    EXPECT_FALSE(KernelHashMeetsTarget(hash, bnHash - CBigNum(1)));
    // Targets wider than 256 bits and negative ones (a V1 weight below zero).
    EXPECT_TRUE(KernelHashMeetsTarget(~uint256(0), CBigNum(1) << 300));
    EXPECT_FALSE(KernelHashMeetsTarget(uint256(0), CBigNum(-1)));
    EXPECT_TRUE(KernelHashMeetsTarget(uint256(0), CBigNum(0)));
}

TEST_F(KernelHashTest, ValueWeighsTheTargetAtTheBoundary)
{
    // V2: target = compact target x value. The hash does not depend on the
    // value, so the smallest value whose target reaches the hash passes and
    // the one below fails.
    const unsigned int nTimeTx = 1470000000;
    uint256 hash, target;
    Check(0x1d00ffff, nTimeTx, hash, target);
    CBigNum bnPerCoin;
    bnPerCoin.SetCompact(0x1d00ffff);
    const CBigNum bnValue = (CBigNum(hash) + bnPerCoin - CBigNum(1)) / bnPerCoin;
    ASSERT_LT(bnValue, CBigNum((int64)MAX_MONEY));
    for (int64 nDelta : {0, -1}) {
        txPrev.vout[1].nValue = (int64)bnValue.getuint64() + nDelta;
        uint256 h, t;
        EXPECT_EQ(Check(0x1d00ffff, nTimeTx, h, t), nDelta == 0) << nDelta;
        EXPECT_EQ(h, hash);
        EXPECT_EQ(CBigNum(t), bnPerCoin * CBigNum(txPrev.vout[1].nValue));
    }
}

TEST_F(KernelHashTest, V1ModifierIsTheFirstGeneratedOneASelectionIntervalLater)
{
    NetworkGuard guard;
    // Rebuild the forward chain: modifiers generated at +100 s (too early),
    // at +761920 + 50 s (the one), and later (too late).
    for (const uint256& h : vHashes)
        mapBlockIndex.erase(h);
    vHashes.clear();
    CBlockIndex* pFrom = Add(nullptr, blockFrom.nTime, false, 0, 0, blockFrom.GetHash());
    pFrom->nHeight = 40;
    CBlockIndex* p1 = Add(pFrom, blockFrom.nTime + 100);
    p1->SetStakeModifier(0x1111, true);
    CBlockIndex* p2 = Add(p1, blockFrom.nTime + 400000);
    p2->SetStakeModifier(0x1111, false);
    CBlockIndex* p3 = Add(p2, blockFrom.nTime + 761920 + 50);
    p3->SetStakeModifier(0x2222, true);
    CBlockIndex* p4 = Add(p3, blockFrom.nTime + 800000);
    p4->SetStakeModifier(0x3333, true);

    uint256 hash, target;
    const std::string text = [&] {
        CLogCapture log;
        Check(0x1d00ffff, 1463263200, hash, target, true);
        return log.Finish();
    }();
    EXPECT_EQ(hash, KernelHashV1(0x2222, blockFrom.nTime, nTxPrevOffset, txPrev.nTime, 1, 1463263200));
    EXPECT_NE(text.find(strprintf("CheckStakeKernelHash() : using modifier 0x0000000000002222 at height=43 "
                                  "timestamp=%s for block from height=40 timestamp=%s\n",
                                  DateTimeStrFormat("%Y-%m-%d %H:%M:%S UTC", blockFrom.nTime + 761920 + 50),
                                  DateTimeStrFormat("%Y-%m-%d %H:%M:%S UTC", blockFrom.nTime))),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(strprintf("CheckStakeKernelHash() : check modifier=0x0000000000002222 nTimeBlockFrom=%u "
                                  "nTxPrevOffset=81 nTimeTxPrev=%u nPrevout=1 nTimeTx=1463263200 hashProof=%s\n",
                                  blockFrom.nTime, txPrev.nTime, hash.ToString())),
              std::string::npos)
        << text;
}

TEST_F(KernelHashTest, V1FailsWithoutItsModifier)
{
    uint256 hash, target;
    // The chain does not yet reach a selection interval past blockFrom.
    for (const uint256& h : vHashes)
        mapBlockIndex.erase(h);
    vHashes.clear();
    CBlockIndex* pFrom = Add(nullptr, blockFrom.nTime, false, 0, 0, blockFrom.GetHash());
    CBlockIndex* pBest = Add(pFrom, blockFrom.nTime + 1000);
    pBest->SetStakeModifier(5, true);
    struct Case {
        bool fPrint;
        int64 nNow;
        bool fLogged;
    };
    const Case cases[] = {
        {true, 1700000000, true},
        // best block time + 30 days - 761920 later than now: an error
        {false, blockFrom.nTime + 1000 + 2592000 - 761920 - 1, true},
        {false, blockFrom.nTime + 1000 + 2592000 - 761920, false},
    };
    for (const Case& c : cases) {
        SetMockTime(c.nNow);
        CLogCapture log;
        EXPECT_FALSE(Check(nBitsEasy, 1463263200, hash, target, c.fPrint));
        const std::string text = log.Finish();
        const std::string strError = strprintf("ERROR: GetKernelStakeModifier() : reached best block %s at height 1 "
                                               "from block %s\n",
                                               pBest->GetBlockHash().ToString(), blockFrom.GetHash().ToString());
        EXPECT_EQ(text.find(strError) != std::string::npos, c.fLogged) << text;
    }
    SetMockTime(0);

    // blockFrom is not indexed at all.
    blockFrom.nNonce++;
    CLogCapture log;
    EXPECT_FALSE(Check(nBitsEasy, 1463263200, hash, target));
    EXPECT_EQ(log.Finish(), "ERROR: GetKernelStakeModifier() : block not indexed\n");
}

// ---------------------------------------------------------------------------
// Reading stored transactions: CheckProofOfStake, CheckKernel, coin age
// ---------------------------------------------------------------------------

// A fresh data directory with a transaction store and block files.
class StoreTest : public testing::Test
{
protected:
    testutil::CTempDataDir datadir{CChainParams::REGTEST, "kovrel-kernel"};
    fs::path dir = datadir.dir;
    bool fSavedDebugLog = true;
    CBasicKeyStore keystore;
    CKey key, otherKey;

    void SetUp() override
    {
        fSavedDebugLog = fPrintToDebugLog;
        fPrintToDebugLog = false;
        CTxDB("cr+");
        std::vector<unsigned char> vchSecret(32, 0x11), vchOther(32, 0x22);
        key.Set(vchSecret.begin(), vchSecret.end(), true);
        otherKey.Set(vchOther.begin(), vchOther.end(), true);
        keystore.AddKey(key);
    }

    void TearDown() override
    {
        try {
            CTxDB("r").Close();
        } catch (const std::exception&) {
        }
        fPrintToDebugLog = fSavedDebugLog;
    }

    // Appends a block of the given time holding txs (after a coinbase) to
    // the block files and indexes each transaction; returns the positions.
    std::vector<CDiskTxPos> Store(unsigned int nTime, const std::vector<CTransaction>& vtx)
    {
        CBlock block;
        block.nTime = nTime;
        block.nBits = 0x207fffff;
        CTransaction coinbase;
        coinbase.nTime = nTime;
        coinbase.vin.resize(1);
        coinbase.vin[0].scriptSig = CScript() << (int64)nTime;
        coinbase.vout.push_back(CTxOut(0, CScript()));
        block.vtx.push_back(coinbase);
        block.vtx.insert(block.vtx.end(), vtx.begin(), vtx.end());
        block.hashMerkleRoot = block.BuildMerkleTree();
        unsigned int nFile = 0, nBlockPos = 0;
        EXPECT_TRUE(block.WriteToDisk(nFile, nBlockPos));
        CTxDB txdb("r+");
        unsigned int nTxPos = nBlockPos + 80 + GetSizeOfCompactSize(block.vtx.size());
        std::vector<CDiskTxPos> vPos;
        for (const CTransaction& tx : block.vtx) {
            CDiskTxPos pos(nFile, nBlockPos, nTxPos);
            EXPECT_TRUE(txdb.AddTxIndex(tx, pos, 0));
            vPos.push_back(pos);
            nTxPos += ::GetSerializeSize(tx, SER_DISK, CLIENT_VERSION);
        }
        return vPos;
    }

    // A transaction at nTime paying the values to the key (pay-to-public-key).
    CTransaction Funding(unsigned int nTime, std::vector<int64> vValues)
    {
        CTransaction tx;
        tx.nTime = nTime;
        tx.vin.push_back(CTxIn(uint256(nTime), 0));
        for (int64 nValue : vValues)
            tx.vout.push_back(CTxOut(nValue, CScript() << key.GetPubKey() << OP_CHECKSIG));
        return tx;
    }

    // A coinstake spending output n of txPrev at nTime, signed by the key.
    CTransaction Coinstake(const CTransaction& txPrev, unsigned int n, unsigned int nTime)
    {
        CTransaction tx;
        tx.nTime = nTime;
        tx.vin.push_back(CTxIn(txPrev.GetHash(), n));
        tx.vout.resize(2);
        tx.vout[0].SetEmpty();
        tx.vout[1] = CTxOut(txPrev.vout[n].nValue, txPrev.vout[n].scriptPubKey);
        EXPECT_TRUE(SignSignature(keystore, txPrev, tx, 0));
        return tx;
    }

};

TEST_F(StoreTest, CheckProofOfStakeReadsVerifiesAndScores)
{
    const unsigned int nTimeFrom = 1470000000;
    const unsigned int nTimeTx = nTimeFrom + 2592000 + 16 * 100;
    CTransaction txPrev = Funding(nTimeFrom, {5 * COIN, 1000 * COIN});
    std::vector<CDiskTxPos> vPos = Store(nTimeFrom, {txPrev});

    CBlockIndex prev;
    prev.nHeight = 77;
    prev.nTime = nTimeTx - 60;
    prev.nStakeModifier = 0x0badc0ffee0ddf00ULL;

    // Passing: the kernel over the stored block's time and the spent output.
    {
        CTransaction tx = Coinstake(txPrev, 1, nTimeTx);
        uint256 hash, target;
        EXPECT_TRUE(CheckProofOfStake(&prev, tx, nBitsEasy, hash, target));
        EXPECT_EQ(tx.nDoS, 0);
        EXPECT_EQ(hash, KernelHashV2(prev.nStakeModifier, nTimeFrom, nTimeFrom, txPrev.GetHash(), 1, nTimeTx));
        CBigNum bnTarget;
        bnTarget.SetCompact(nBitsEasy);
        EXPECT_EQ(target, (bnTarget * CBigNum(1000 * COIN)).getuint256());
    }

    struct Case {
        const char* name;
        std::function<CTransaction()> make;
        unsigned int nBits;
        int nDoS;
        std::string strLog;
    };
    const std::vector<Case> cases = {
        {"not a coinstake",
         [&] {
             CTransaction tx = Coinstake(txPrev, 1, nTimeTx);
             tx.vout[0].nValue = 1;
             return tx;
         },
         nBitsEasy, 0, "ERROR: CheckProofOfStake() : called on non-coinstake "},
        {"spent transaction not indexed",
         [&] {
             CTransaction tx = Coinstake(txPrev, 1, nTimeTx);
             tx.vin[0].prevout.hash = 1;
             return tx;
         },
         nBitsEasy, 1, "ERROR: CheckProofOfStake() : INFO: read txPrev failed\n"},
        {"output index beyond the spent transaction",
         [&] {
             CTransaction tx = Coinstake(txPrev, 1, nTimeTx);
             tx.vin[0].prevout.n = 2;
             return tx;
         },
         nBitsEasy, 1, "ERROR: CheckProofOfStake() : INFO: read txPrev failed\n"},
        {"bad signature",
         [&] {
             CTransaction tx = Coinstake(txPrev, 1, nTimeTx);
             tx.vout[1].nValue += 1; // signed before the change
             return tx;
         },
         nBitsEasy, 100, "ERROR: CheckProofOfStake() : VerifySignature failed on coinstake "},
        {"kernel misses the target", [&] { return Coinstake(txPrev, 1, nTimeTx); }, 0x03000001, 1,
         "ERROR: CheckProofOfStake() : INFO: check kernel failed on coinstake "},
        {"too young", [&] { return Coinstake(txPrev, 1, nTimeFrom + 2592000 - 16); }, nBitsEasy, 1,
         "ERROR: CheckStakeKernelHash() : min age violation\n"
         "ERROR: CheckProofOfStake() : INFO: check kernel failed on coinstake "},
    };
    for (const Case& c : cases) {
        CTransaction tx = c.make();
        uint256 hash, target;
        CLogCapture log;
        EXPECT_FALSE(CheckProofOfStake(&prev, tx, c.nBits, hash, target)) << c.name;
        const std::string text = log.Finish();
        EXPECT_EQ(tx.nDoS, c.nDoS) << c.name;
        EXPECT_EQ(text.substr(0, c.strLog.size()), c.strLog) << c.name;
    }

    // The spent transaction is readable but its block's header is not: no
    // score, and a message only with fDebug.
    {
        CTxDB txdb("r+");
        CTxIndex txindex(CDiskTxPos(vPos[1].nFile, 0x7ffffff0, vPos[1].nTxPos), 2);
        ASSERT_TRUE(txdb.UpdateTxIndex(txPrev.GetHash(), txindex));
    }
    const bool fDebugSaved = fDebug;
    for (bool fDebugOn : {false, true}) {
        fDebug = fDebugOn;
        CTransaction tx = Coinstake(txPrev, 1, nTimeTx);
        uint256 hash, target;
        CLogCapture log;
        EXPECT_FALSE(CheckProofOfStake(&prev, tx, nBitsEasy, hash, target));
        const std::string text = log.Finish();
        fDebug = fDebugSaved;
        EXPECT_EQ(tx.nDoS, 0);
        EXPECT_EQ(text.find("ERROR: CheckProofOfStake() : read block failed\n") != std::string::npos, fDebugOn)
            << text;
    }
}

TEST_F(StoreTest, CheckKernelNeedsTheMinimumAgeAtTheBlocksTime)
{
    const unsigned int nTimeFrom = 1470000000;
    CTransaction txPrev = Funding(nTimeFrom, {1000 * COIN});
    Store(nTimeFrom, {txPrev});
    CBlockIndex prev;
    prev.nStakeModifier = 42;
    const COutPoint prevout(txPrev.GetHash(), 0);

    int64 nBlockTime = -1;
    EXPECT_FALSE(CheckKernel(&prev, nBitsEasy, nTimeFrom + 2592000 - 1, prevout, &nBlockTime));
    EXPECT_EQ(nBlockTime, -1);
    EXPECT_TRUE(CheckKernel(&prev, nBitsEasy, nTimeFrom + 2592000, prevout, &nBlockTime));
    EXPECT_EQ(nBlockTime, nTimeFrom);
    EXPECT_TRUE(CheckKernel(&prev, nBitsEasy, nTimeFrom + 2592000, prevout));
    // The block time is reported even when the kernel then misses.
    nBlockTime = -1;
    EXPECT_FALSE(CheckKernel(&prev, 0x03000001, nTimeFrom + 2592000, prevout, &nBlockTime));
    EXPECT_EQ(nBlockTime, nTimeFrom);
    // Unknown transaction, unknown output.
    EXPECT_FALSE(CheckKernel(&prev, nBitsEasy, nTimeFrom + 2592000, COutPoint(uint256(7), 0)));
    EXPECT_FALSE(CheckKernel(&prev, nBitsEasy, nTimeFrom + 2592000, COutPoint(txPrev.GetHash(), 1)));
}

TEST_F(StoreTest, CoinAgeCountsOldEnoughInputsInCoinDays)
{
    // Main-network ages (the regression-test network follows them): 30 days
    // after the first switch-over.
    const unsigned int nT0 = 1470000000;
    const unsigned int nSpend = nT0 + 2592000;
    // Outputs held in a block at nT0 (old enough) and in a block one second
    // younger than the minimum age.
    CTransaction txOld = Funding(nT0, {1000 * COIN, 3 * COIN});
    Store(nT0, {txOld});
    CTransaction txYoung = Funding(nT0 + 1, {1000 * COIN});
    Store(nT0 + 1, {txYoung});
    CTxDB txdb("r");

    struct Case {
        const char* name;
        std::vector<COutPoint> vPrevout;
        unsigned int nTime;
        bool fOk;
        uint64_t nCoinAge;
    };
    const Case cases[] = {
        // 1000 coins for 30 days: 259200000000 cent-seconds = 30000 coin-days.
        {"one old input", {COutPoint(txOld.GetHash(), 0)}, nSpend, true, 30000},
        {"block one second too young", {COutPoint(txYoung.GetHash(), 0)}, nSpend, true, 0},
        {"not indexed", {COutPoint(uint256(99), 0)}, nSpend, true, 0},
        {"output beyond the transaction", {COutPoint(txOld.GetHash(), 2)}, nSpend, true, 0},
        // Held 30.5 days (the young output one second less): 30500, 91.5 and
        // 30499.99 coin-days. Cent-seconds are summed before the conversion,
        // so the fractions add up to one more coin-day than per input.
        {"sum before the conversion",
         {COutPoint(txOld.GetHash(), 0), COutPoint(txOld.GetHash(), 1), COutPoint(txYoung.GetHash(), 0)},
         nSpend + 43200,
         true,
         61091},
        {"spent transaction later than the spender", {COutPoint(txOld.GetHash(), 0)}, nT0 - 1, false, 0},
    };
    for (const Case& c : cases) {
        CTransaction tx;
        tx.nTime = c.nTime;
        for (const COutPoint& prevout : c.vPrevout)
            tx.vin.push_back(CTxIn(prevout));
        tx.vout.push_back(CTxOut(1, CScript()));
        uint64_t nCoinAge = 12345;
        EXPECT_EQ(tx.GetCoinAge(txdb, nCoinAge), c.fOk) << c.name;
        if (c.fOk) {
            EXPECT_EQ(nCoinAge, c.nCoinAge) << c.name;
        }
    }

    // A coinbase has none.
    CTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vout.push_back(CTxOut(1, CScript()));
    uint64_t nCoinAge = 5;
    EXPECT_TRUE(coinbase.GetCoinAge(txdb, nCoinAge));
    EXPECT_EQ(nCoinAge, 0u);
}

TEST_F(StoreTest, CoinAgeFailsWhenTheSpentBlockIsUnreadable)
{
    CTransaction txPrev = Funding(1470000000, {1000 * COIN});
    std::vector<CDiskTxPos> vPos = Store(1470000000, {txPrev});
    CTxDB txdb("r+");
    // The record points at a block position past the end of the file.
    const CTxIndex txindex(CDiskTxPos(vPos[1].nFile, 0x7ffffff0, vPos[1].nTxPos), 1);
    ASSERT_TRUE(txdb.UpdateTxIndex(txPrev.GetHash(), txindex));
    CTransaction tx;
    tx.nTime = 1470000000 + 2592000;
    tx.vin.push_back(CTxIn(COutPoint(txPrev.GetHash(), 0)));
    uint64_t nCoinAge = 0;
    CLogCapture log;
    EXPECT_FALSE(tx.GetCoinAge(txdb, nCoinAge));
}

TEST_F(StoreTest, BlockCoinAgeSumsItsTransactionsAndIsAtLeastOne)
{
    const unsigned int nT0 = 1470000000;
    CTransaction txPrev = Funding(nT0, {1000 * COIN, 500 * COIN});
    Store(nT0, {txPrev});

    CBlock block;
    block.vtx.resize(1);
    block.vtx[0].vin.resize(1);
    block.vtx[0].vout.push_back(CTxOut(0, CScript()));
    uint64_t nCoinAge = 0;
    ASSERT_TRUE(block.vtx[0].IsCoinBase());
    EXPECT_TRUE(block.GetCoinAge(nCoinAge));
    EXPECT_EQ(nCoinAge, 1u); // nothing counted: one coin-day

    for (unsigned int n : {0u, 1u}) {
        CTransaction tx;
        tx.nTime = nT0 + 2592000;
        tx.vin.push_back(CTxIn(COutPoint(txPrev.GetHash(), n)));
        tx.vout.push_back(CTxOut(1, CScript()));
        block.vtx.push_back(tx);
    }
    EXPECT_TRUE(block.GetCoinAge(nCoinAge));
    EXPECT_EQ(nCoinAge, 30000u + 15000u);

    // One failing transaction fails the block.
    CTransaction txBad;
    txBad.nTime = nT0 - 1;
    txBad.vin.push_back(CTxIn(COutPoint(txPrev.GetHash(), 0)));
    txBad.vout.push_back(CTxOut(1, CScript()));
    block.vtx.push_back(txBad);
    EXPECT_FALSE(block.GetCoinAge(nCoinAge));
}

// ---------------------------------------------------------------------------
// Block signatures
// ---------------------------------------------------------------------------

TEST(KernelBlockSignature, ProofOfWorkCarriesNoneProofOfStakeTheCoinstakeKeys)
{
    CKey key, other;
    std::vector<unsigned char> vchSecret(32, 0x33), vchOther(32, 0x44);
    key.Set(vchSecret.begin(), vchSecret.end(), true);
    other.Set(vchOther.begin(), vchOther.end(), false);

    CBlock pow;
    pow.vtx.resize(1);
    pow.vtx[0].vin.resize(1);
    pow.vtx[0].vout.push_back(CTxOut(50 * COIN, CScript() << OP_TRUE));
    EXPECT_TRUE(pow.CheckBlockSignature());
    ASSERT_TRUE(key.Sign(pow.GetHash(), pow.vchBlockSig));
    EXPECT_FALSE(pow.CheckBlockSignature());

    // A proof-of-stake block whose coinstake's second output pays to the
    // given script, signed by signer (none: no signature).
    auto Pos = [](const CScript& script, const CKey* pSigner) {
        CBlock block;
        block.nTime = 1500000000;
        block.vtx.resize(2);
        block.vtx[0].vin.resize(1);
        block.vtx[0].vout.resize(1);
        block.vtx[0].vout[0].SetEmpty();
        block.vtx[1].vin.push_back(CTxIn(uint256(5), 0));
        block.vtx[1].vout.resize(2);
        block.vtx[1].vout[0].SetEmpty();
        block.vtx[1].vout[1] = CTxOut(100 * COIN, script);
        block.hashMerkleRoot = block.BuildMerkleTree();
        EXPECT_TRUE(block.IsProofOfStake());
        if (pSigner) {
            EXPECT_TRUE(pSigner->Sign(block.GetHash(), block.vchBlockSig));
        }
        return block;
    };
    const CScript p2pk = CScript() << key.GetPubKey() << OP_CHECKSIG;
    const CScript p2pkOther = CScript() << other.GetPubKey() << OP_CHECKSIG;
    const CScript p2pkh = CScript() << OP_DUP << OP_HASH160 << key.GetPubKey().GetID() << OP_EQUALVERIFY
                                    << OP_CHECKSIG;
    // An invalid key of the right push size: a header byte no key has.
    std::vector<unsigned char> vchBadKey(33, 0x05);
    const CScript p2pkBad = CScript() << vchBadKey << OP_CHECKSIG;

    EXPECT_TRUE(Pos(p2pk, &key).CheckBlockSignature());
    EXPECT_TRUE(Pos(p2pkOther, &other).CheckBlockSignature()); // uncompressed key
    EXPECT_FALSE(Pos(p2pk, nullptr).CheckBlockSignature());
    EXPECT_FALSE(Pos(p2pk, &other).CheckBlockSignature());
    EXPECT_FALSE(Pos(p2pkh, &key).CheckBlockSignature());
    EXPECT_FALSE(Pos(p2pkBad, &key).CheckBlockSignature());

    // The signature covers the header: changing it breaks the signature.
    CBlock block = Pos(p2pk, &key);
    block.nNonce++;
    EXPECT_FALSE(block.CheckBlockSignature());
}

} // namespace
