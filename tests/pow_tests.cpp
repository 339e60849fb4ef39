// Tests of the consensus arithmetic: required targets (V1 and V2 rules and
// the switch between them), the proof-of-work check, block trust and the
// proof-of-work and proof-of-stake rewards. Expected compact values were
// worked out by hand from the retarget formulas.
#include "test_state.h"

#include "log_capture.h"
#include "main.h"

#include "chainparams.h"
#include "timedata.h"
#include "util.h"

#include "test_values.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace {

using testutil::CLogCapture;

using testutil::POS;
using testutil::POW;

// A chain of index entries linked through pprev only, which is all the
// target rules read. Each test selects its network; the main one is
// restored afterwards.
class TargetTest : public testing::Test
{
protected:
    std::deque<CBlockIndex> vChain;
    testutil::CStateGuard state;

    CBlockIndex* Add(bool fProofOfStake, int64 nTime, unsigned int nBits = 0x1d00ffff)
    {
        vChain.emplace_back();
        CBlockIndex* pindex = &vChain.back();
        pindex->pprev = vChain.size() > 1 ? &vChain[vChain.size() - 2] : nullptr;
        pindex->nHeight = (int)vChain.size() - 1;
        pindex->nTime = (unsigned int)nTime;
        pindex->nBits = nBits;
        if (fProofOfStake)
            pindex->SetProofOfStake();
        return pindex;
    }
};

TEST_F(TargetTest, LastBlockIndexOfAKind)
{
    CBlockIndex* g = Add(POW, 1000);
    CBlockIndex* w1 = Add(POW, 1100);
    CBlockIndex* s2 = Add(POS, 1200);
    CBlockIndex* s3 = Add(POS, 1300);
    CBlockIndex* w4 = Add(POW, 1400);
    CBlockIndex* s5 = Add(POS, 1500);

    EXPECT_EQ(GetLastBlockIndex(s5, POW), w4);
    EXPECT_EQ(GetLastBlockIndex(s5, POS), s5);
    EXPECT_EQ(GetLastBlockIndex(w4, POS), s3);
    EXPECT_EQ(GetLastBlockIndex(s2, POW), w1);
    // The walk stops at genesis whatever its kind.
    EXPECT_EQ(GetLastBlockIndex(w1, POS), g);
    EXPECT_EQ(GetLastBlockIndex(nullptr, POS), nullptr);
}

// V2: the previous target scaled by (13680 + 2 * spacing) / 13920, a
// negative spacing counting as 120 s, bounded by the limit.
TEST_F(TargetTest, RetargetV2)
{
    struct Case {
        bool fProofOfStake;
        unsigned int nBits;
        int64 nActualSpacing;
        unsigned int nExpected;
    };
    const Case cases[] = {
        {POS, 0x1b0404cb, 120, 0x1b0404cb},       // on schedule: unchanged
        {POS, 0x1b0404cb, 0, 0x1b03f30e},         // 13680/13920 of it
        {POS, 0x1b0404cb, -500, 0x1b0404cb},      // negative: as 120 s
        {POS, 0x1b0404cb, 600, 0x1b044bbe},       // slow: easier
        {POW, 0x1d00ffff, 300, 0x1d01069d},
        {POW, 0x1d00ffff, 100000000, 0x1e0fffff}, // capped at the proof-of-work limit
    };
    const int64 nStart = nHardforkTime2 + 1000;
    for (const Case& c : cases) {
        vChain.clear();
        Add(POW, nStart - 1000);
        Add(c.fProofOfStake, nStart, c.nBits);
        Add(!c.fProofOfStake, nStart + 5000);
        CBlockIndex* pindexLast = Add(c.fProofOfStake, nStart + c.nActualSpacing, c.nBits);
        EXPECT_EQ(GetNextTargetRequired(pindexLast, c.fProofOfStake), c.nExpected)
            << c.fProofOfStake << " " << c.nActualSpacing;
        EXPECT_EQ(GetNextTargetRequiredV2(pindexLast, c.fProofOfStake), c.nExpected);
    }
}

// Until two blocks of the kind follow genesis, the limit of the kind applies.
TEST_F(TargetTest, LimitForFirstBlocksOfAKind)
{
    struct Case {
        CChainParams::Network network;
        bool fProofOfStake;
        unsigned int nExpected;
    };
    const Case cases[] = {
        {CChainParams::MAIN, POS, 0x1e00ffff},    // 2^232 - 1
        {CChainParams::MAIN, POW, 0x1e0fffff},    // main proof-of-work limit
        {CChainParams::TESTNET, POS, 0x1b00ffff}, // 2^208 - 1
        {CChainParams::TESTNET, POW, 0x1f00ffff}, // test proof-of-work limit
    };
    for (const Case& c : cases) {
        SelectParams(c.network);
        vChain.clear();
        Add(POW, nHardforkTime2 + 10);
        CBlockIndex* pindexFirst = Add(c.fProofOfStake, nHardforkTime2 + 100, 0x1b0404cb);
        // The block after the first of its kind: the one before that first
        // one would be genesis.
        EXPECT_EQ(GetNextTargetRequired(pindexFirst, c.fProofOfStake), c.nExpected);
        // The first block after genesis, and no parent at all.
        EXPECT_EQ(GetNextTargetRequired(&vChain[0], c.fProofOfStake), c.nExpected);
        EXPECT_EQ(GetNextTargetRequired(nullptr, c.fProofOfStake), c.nExpected);
    }
}

// V1 for proof of work: proof-of-stake blocks since the last proof-of-work
// block stretch the spacing (120 s each, at most 1440 s) and so the
// interval; the actual spacing is not clamped.
TEST_F(TargetTest, RetargetV1)
{
    struct Case {
        int nStakeBlocksBetween;
        int64 nActualSpacing;
        unsigned int nExpected;
    };
    const Case cases[] = {
        {0, 300, 0x1d01069d},      // 120 s, interval 115
        {3, 480, 0x1d00ffff},      // 480 s, interval 28: on schedule
        {3, 300, 0x1d00f960},
        {11, 300, 0x1d00d776},     // 1440 s, interval 9
        {20, 300, 0x1d00d776},     // still 1440 s
        {0, -100000, 0x1d8d6285},  // negative target, kept as it is
    };
    const int64 nStart = 1400000000;
    for (const Case& c : cases) {
        vChain.clear();
        Add(POW, nStart - 1000);
        Add(POW, nStart);
        CBlockIndex* pindexLast = Add(POW, nStart + c.nActualSpacing);
        for (int i = 0; i < c.nStakeBlocksBetween; i++)
            pindexLast = Add(POS, nStart + c.nActualSpacing + 60 * (i + 1));
        EXPECT_EQ(GetNextTargetRequired(pindexLast, POW), c.nExpected)
            << c.nStakeBlocksBetween << " " << c.nActualSpacing;
        EXPECT_EQ(GetNextTargetRequiredV1(pindexLast, POW), c.nExpected);
    }
}

// The rule follows the parent's time: V2 from nHardforkTime2 inclusive, on
// the test network always.
TEST_F(TargetTest, SwitchToV2AtParentTime)
{
    struct Case {
        CChainParams::Network network;
        int64 nParentTime;
        unsigned int nExpected;
    };
    // Three stake blocks after the last proof-of-work block: V1 stretches
    // the spacing to 480 s, V2 does not.
    const unsigned int nV1 = 0x1d00f960, nV2 = 0x1d01069d;
    const Case cases[] = {
        {CChainParams::MAIN, nHardforkTime2 - 1, nV1},
        {CChainParams::MAIN, nHardforkTime2, nV2},
        {CChainParams::REGTEST, nHardforkTime2 - 1, nV1},
        {CChainParams::REGTEST, nHardforkTime2, nV2},
        {CChainParams::TESTNET, 1400000000, nV2},
    };
    for (const Case& c : cases) {
        SelectParams(c.network);
        vChain.clear();
        Add(POW, 1399999000);
        Add(POW, 1400000000);
        Add(POW, 1400000300);
        Add(POS, 1400000400);
        Add(POS, 1400000500);
        CBlockIndex* pindexLast = Add(POS, c.nParentTime);
        EXPECT_EQ(GetNextTargetRequired(pindexLast, POW), c.nExpected) << c.network << " " << c.nParentTime;
    }
}

TEST(ProofOfStakeLimitTest, ByHeightAndNetwork)
{
    struct Case {
        CChainParams::Network network;
        int nHeight;
        bool fV2;
    };
    const Case cases[] = {
        {CChainParams::MAIN, 5000000, false},
        {CChainParams::MAIN, 1463263200, false},
        {CChainParams::MAIN, 1463263201, true},
        {CChainParams::REGTEST, 0, false},
        {CChainParams::TESTNET, 0, true},
    };
    for (const Case& c : cases) {
        SelectParams(c.network);
        EXPECT_EQ(GetProofOfStakeLimit(c.nHeight), c.fV2 ? bnProofOfStakeLimitV2 : bnProofOfStakeLimit)
            << c.network << " " << c.nHeight;
    }
    SelectParams(CChainParams::MAIN);
}

TEST(ProofOfWorkTest, HashAgainstCompactTarget)
{
    SelectParams(CChainParams::MAIN);
    const uint256 target = uint256(0xffff) << 208; // 0x1d00ffff
    const std::string strBelowMin = "CheckProofOfWork() : nBits below minimum work";
    const std::string strNoMatch = "CheckProofOfWork() : hash doesn't match nBits";
    struct Case {
        uint256 hash;
        unsigned int nBits;
        bool fExpected;
        std::string strError;
    };
    const Case cases[] = {
        {target, 0x1d00ffff, true, ""},
        {target + 1, 0x1d00ffff, false, strNoMatch},
        {0, 0x1e0fffff, true, ""},                   // exactly the limit
        {0, 0x1f00ffff, false, strBelowMin},         // easier than the limit
        {0, 0x1d80ffff, false, strBelowMin},         // sign bit: negative
        {0, 0, false, strBelowMin},                  // zero
    };
    for (const Case& c : cases) {
        CLogCapture log;
        EXPECT_EQ(CheckProofOfWork(c.hash, c.nBits), c.fExpected) << std::hex << c.nBits;
        std::string strLog = log.Finish();
        if (c.strError.empty())
            EXPECT_EQ(strLog, "");
        else
            EXPECT_EQ(strLog, "ERROR: " + c.strError + "\n");
    }
}

TEST(BlockTrustTest, InverseOfTarget)
{
    struct Case {
        unsigned int nBits;
        uint256 nExpected;
    };
    const Case cases[] = {
        {0x1d00ffff, uint256(4295032833ULL)}, // 2^256 / (0xffff * 2^208 + 1)
        {0x01010000, uint256(1) << 255},      // target 1
        {0x00000000, 0},                      // zero target
        {0x1d80ffff, 0},                      // negative target
    };
    for (const Case& c : cases) {
        CBlockIndex index;
        index.nBits = c.nBits;
        EXPECT_EQ(index.GetBlockTrust(), c.nExpected) << std::hex << c.nBits;
    }
}

TEST(RewardTest, ProofOfWork)
{
    EXPECT_EQ(GetProofOfWorkReward(0), 50000000);
    EXPECT_EQ(GetProofOfWorkReward(12345), 50012345);
}

TEST(RewardTest, ProofOfStakeAcrossFirstSwitch)
{
    struct Case {
        int64 nCoinAge;
        unsigned int nTime;
        int64 nExpected;
    };
    const Case cases[] = {
        {365, nHardforkTime - 1000, 0}, // whole coin-years only, before the switch
        {366, nHardforkTime - 1000, 1900000},
        {366, nHardforkTime, 1900000},  // the switch time itself is still before
        {366, nHardforkTime + 1, 38078},
        {1, nHardforkTime + 1, 104},
        {365, nHardforkTime2, 37974},
        {0, nHardforkTime2, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetProofOfStakeReward(c.nCoinAge, 0x1d00ffff, c.nTime), c.nExpected)
            << c.nCoinAge << " " << c.nTime;
}

TEST(MaxBitsTest, DoublesPerDayUpToTheLimit)
{
    SelectParams(CChainParams::MAIN);
    struct Case {
        int64 nTime;
        unsigned int nExpected;
    };
    const Case cases[] = {
        {0, 0x1d01fffe},
        {86400, 0x1d03fffc},
        {86401, 0x1d07fff8},
        {100 * 86400, 0x1e0fffff},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComputeMinWork(0x1d00ffff, c.nTime), c.nExpected) << c.nTime;
    EXPECT_EQ(ComputeMinStake(0x1d00ffff, 100 * 86400, 0), 0x1e00ffffu);
}

TEST(UpdateTimeTest, RaisesToAdjustedTime)
{
    const int64 nNow = 1500000000;
    SetMockTime(nNow);
    CBlock block;
    block.nTime = nNow - 10;
    block.UpdateTime(nullptr);
    EXPECT_EQ(block.nTime, (unsigned int)GetAdjustedTime());
    block.nTime = GetAdjustedTime() + 10;
    block.UpdateTime(nullptr);
    EXPECT_EQ(block.nTime, (unsigned int)GetAdjustedTime() + 10);
    SetMockTime(0);
}

} // namespace
