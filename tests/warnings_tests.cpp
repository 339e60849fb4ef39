// Tests of the status queries: whether the node is in its initial block
// download, and the warning texts for the status bar and RPC.
#include "test_state.h"

#include "main.h"

#include "chainparams.h"
#include "util.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace Checkpoints {
extern uint256 hashInvalidCheckpoint;
} // namespace Checkpoints

namespace {

// IsInitialBlockDownload remembers the last tip it saw by address, so every
// tip of this file is a distinct entry that lives until the process ends.
std::deque<CBlockIndex> vTips;

class InitialDownloadTest : public testing::Test
{
protected:
    const int64 nNow = 1600000000;
    testutil::CStateGuard state;

    void SetUp() override { SetMockTime(nNow); }

    void TearDown() override
    {
        LOCK(cs_main);
        pindexBest = nullptr;
        nBestHeight = -1;
    }

    // Makes a new best block at nHeight with time nTime.
    void NewTip(int nHeight, int64 nTime)
    {
        vTips.emplace_back();
        vTips.back().nHeight = nHeight;
        vTips.back().nTime = (unsigned int)nTime;
        LOCK(cs_main);
        pindexBest = &vTips.back();
        nBestHeight = nHeight;
    }
};

TEST_F(InitialDownloadTest, BelowCheckpointEstimate)
{
    SelectParams(CChainParams::MAIN);
    {
        LOCK(cs_main);
        pindexBest = nullptr;
    }
    EXPECT_TRUE(IsInitialBlockDownload());

    // One below the last hardened checkpoint's height: true, however recent.
    NewTip(3137787, nNow);
    EXPECT_TRUE(IsInitialBlockDownload());
    SetMockTime(nNow + 1000);
    EXPECT_TRUE(IsInitialBlockDownload());
}

// At or above the estimate: only a tip that changed within the last 15
// seconds and is more than 8 hours old counts as catching up.
TEST_F(InitialDownloadTest, RecentlyChangedOldTip)
{
    struct Case {
        CChainParams::Network network;
        int nHeight;
    };
    for (const Case& c : {Case{CChainParams::MAIN, 3137788}, Case{CChainParams::TESTNET, 0}}) {
        SelectParams(c.network);
        SetMockTime(nNow);
        NewTip(c.nHeight, nNow - 28801);
        EXPECT_TRUE(IsInitialBlockDownload()) << c.network;
        NewTip(c.nHeight, nNow - 28800);
        EXPECT_FALSE(IsInitialBlockDownload()) << c.network;

        // The tip counts as changed when a call first sees it.
        NewTip(c.nHeight + 1, nNow - 5 * 86400);
        EXPECT_TRUE(IsInitialBlockDownload()) << c.network;
        SetMockTime(nNow + 14);
        EXPECT_TRUE(IsInitialBlockDownload()) << c.network;
        // The same tip 15 seconds after it was first seen: caught up, even
        // though it is days old.
        SetMockTime(nNow + 15);
        EXPECT_FALSE(IsInitialBlockDownload()) << c.network;
    }
}

class WarningsTest : public testing::Test
{
protected:
    testutil::CStateGuard state;

    void TearDown() override { Checkpoints::hashInvalidCheckpoint = 0; }
};

TEST_F(WarningsTest, PrioritiesDecideTheTexts)
{
    const std::string strCheckpoint = "WARNING: Invalid checkpoint found! Displayed transactions may not be correct! "
                                      "You may need to upgrade, or notify developers.";
    const std::string strDisk = "Error: Disk space is low!";
    struct Case {
        bool fSafeMode;
        std::string strMisc;
        bool fInvalidCheckpoint;
        std::vector<CAlertWarning> vAlerts;
        std::string strStatusBar;
        std::string strRPC;
    };
    const Case cases[] = {
        {false, "", false, {}, "", ""},
        {true, "", false, {}, "", "test"},
        {true, "", false, {{900, "minor alert"}}, "minor alert", "test"},
        // Equal priority does not replace the disk-space text; higher does,
        // and above 1000 it reaches RPC too.
        {false, strDisk, false, {{1000, "alert 1000"}}, strDisk, ""},
        {false, strDisk, false, {{1001, "alert 1001"}}, "alert 1001", "alert 1001"},
        {false, strDisk, false, {{500, "low alert"}}, strDisk, ""},
        {true, strDisk, true, {}, strCheckpoint, strCheckpoint},
        {false, strDisk, true, {{3000, "alert 3000"}}, strCheckpoint, strCheckpoint},
        {false, "", true, {{3001, "alert 3001"}}, "alert 3001", "alert 3001"},
        // Among alerts, a tie keeps the first; a later higher one wins.
        {false, "", false, {{2000, "first"}, {2000, "second"}}, "first", "first"},
        {false, "", false, {{1500, "first"}, {2500, "second"}, {2000, "third"}}, "second", "second"},
    };
    for (const Case& c : cases) {
        if (c.fSafeMode)
            mapArgs["-testsafemode"] = "";
        else
            mapArgs.erase("-testsafemode");
        strMiscWarning = c.strMisc;
        Checkpoints::hashInvalidCheckpoint = c.fInvalidCheckpoint ? uint256(42) : uint256(0);
        std::vector<CAlertWarning> vAlerts = c.vAlerts;
        SetAlertWarningsFunc([vAlerts]() { return vAlerts; });

        EXPECT_EQ(GetWarnings("statusbar"), c.strStatusBar) << c.strMisc << " " << c.vAlerts.size();
        EXPECT_EQ(GetWarnings("rpc"), c.strRPC) << c.strMisc << " " << c.vAlerts.size();
    }
}

TEST_F(WarningsTest, UnknownAudienceAborts)
{
    EXPECT_DEATH(GetWarnings("gui"), "GetWarnings\\(\\) : invalid parameter");
}

} // namespace
