// The network-adjusted clock: the median rules of AddTimeData, the 70-minute
// cap and the one-time clock warning.

#include "test_state.h"

#include "timedata.h"

#include "netbase.h"
#include "ui_interface.h"
#include "util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

const char* const CLOCK_WARNING =
    "Warning: Please check that your computer's date and time are correct! If your clock is wrong Kovrel will not work properly.";

// A distinct routable IPv4 address per peer number.
CNetAddr Peer(uint32_t n)
{
    struct in_addr in4;
    in4.s_addr = htonl(0x01000000u + n);
    return CNetAddr(in4);
}

struct MessageBoxCall {
    std::string message;
    std::string caption;
    unsigned int style;
};

class TimeDataTest : public ::testing::Test
{
protected:
    std::vector<MessageBoxCall> boxes;
    boost::signals2::connection conn;
    testutil::CStateGuard state;

    void SetUp() override
    {
        ResetTimeData();
        strMiscWarning.clear();
        fPrintToConsole = false;
        fPrintToDebugLog = false; // keep the tests away from any data directory
        conn = uiInterface.ThreadSafeMessageBox.connect(
            [this](const std::string& message, const std::string& caption, unsigned int style) {
                boxes.push_back({message, caption, style});
            });
    }
    void TearDown() override
    {
        conn.disconnect();
        ResetTimeData();
    }

    // Peers first..first+count-1 each report the same offset.
    static void AddPeers(uint32_t first, int count, int64_t nOffset)
    {
        for (int i = 0; i < count; i++)
            AddTimeData(Peer(first + i), nOffset);
    }
};

} // namespace

TEST(MedianFilter, WindowAndMedian)
{
    CMedianFilter<int> filter(5, 15);
    EXPECT_EQ(filter.size(), 1);
    EXPECT_EQ(filter.median(), 15);

    struct Step {
        int input;
        int median; // of the window after the input
    };
    const Step steps[] = {
        {20, 17}, // 15 20: even count, integer mean
        {30, 20}, // 15 20 30
        {3, 17},  // 3 15 20 30
        {7, 15},  // 3 7 15 20 30 (window full)
        {40, 20}, // 15 drops out: 3 7 20 30 40
        {3, 7},   // 20 drops out: 3 3 7 30 40
    };
    for (const Step& step : steps) {
        filter.input(step.input);
        EXPECT_EQ(filter.median(), step.median) << "after " << step.input;
    }
    EXPECT_EQ(filter.size(), 5);
    EXPECT_EQ(filter.sorted(), (std::vector<int>{3, 3, 7, 30, 40}));
}

TEST_F(TimeDataTest, OffsetFollowsMedianAtOddCounts)
{
    // The window starts with one 0; the offset is recomputed at counts 5, 7, ...
    struct Step {
        int64_t sample;
        int64_t offsetAfter;
    };
    const Step steps[] = {
        {10, 0}, {20, 0}, {30, 0}, // counts 2-4: too few
        {40, 20},                  // count 5: 0 10 20 30 40
        {50, 20},                  // count 6: even, unchanged
        {60, 30},                  // count 7: 0 10 20 30 40 50 60
    };
    uint32_t n = 0;
    for (const Step& step : steps) {
        AddTimeData(Peer(++n), step.sample);
        EXPECT_EQ(GetTimeOffset(), step.offsetAfter) << "peer " << n;
    }
}

TEST_F(TimeDataTest, EachAddressCountsOnce)
{
    AddPeers(1, 3, 10);
    // A repeat of a known address adds nothing, whatever it reports.
    AddTimeData(Peer(1), 10);
    AddTimeData(Peer(2), 10);
    EXPECT_EQ(GetTimeOffset(), 0);
    AddTimeData(Peer(4), 10); // the fourth distinct peer: count 5
    EXPECT_EQ(GetTimeOffset(), 10);
}

TEST_F(TimeDataTest, AdjustedTimeAddsOffsetToMockableClock)
{
    SetMockTime(1000000);
    EXPECT_EQ(GetAdjustedTime(), 1000000);
    AddPeers(1, 4, -25);
    EXPECT_EQ(GetTimeOffset(), -25);
    EXPECT_EQ(GetAdjustedTime(), 1000000 - 25);
}

TEST_F(TimeDataTest, MedianCapIsExclusive)
{
    struct Case {
        int64_t sample;
        int64_t offset;
    };
    const Case cases[] = {
        {4199, 4199}, {4200, 0}, {-4199, -4199}, {-4200, 0},
        {std::numeric_limits<int64_t>::max(), 0},
        // A peer chooses its sample; the most negative value must not
        // overflow a magnitude test.
        {std::numeric_limits<int64_t>::min(), 0},
    };
    for (const Case& c : cases) {
        ResetTimeData();
        AddPeers(1, 3, 7); // an applied offset first, to see it reset
        AddTimeData(Peer(4), 7);
        ASSERT_EQ(GetTimeOffset(), 7);
        AddPeers(10, 2, c.sample); // count 7: 0 7 7 7 7 s s -> median 7
        AddPeers(20, 4, c.sample); // count 11: median is the sample
        EXPECT_EQ(GetTimeOffset(), c.offset) << c.sample;
    }
}

TEST_F(TimeDataTest, ClockWarningGivenOnceWithExactText)
{
    AddPeers(1, 4, 5000);
    EXPECT_EQ(GetTimeOffset(), 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, CLOCK_WARNING);
    EXPECT_EQ(boxes[0].caption, "");
    EXPECT_EQ(boxes[0].style, static_cast<unsigned int>(CClientUIInterface::MSG_WARNING));
    EXPECT_EQ(strMiscWarning, CLOCK_WARNING);

    strMiscWarning.clear();
    AddPeers(10, 6, 5000); // counts 7 and 9 and 11 qualify again
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(strMiscWarning, "");
}

TEST_F(TimeDataTest, CloseSampleSuppressesWarning)
{
    // Window 0, X, 5000, 5000, 5000: the median is 5000 whatever X is, so
    // the warning depends only on whether X counts as a close peer.
    struct Case {
        int64_t sample;
        bool fWarn;
    };
    const Case cases[] = {
        {0, true},      // a zero sample is no evidence
        {100, false},
        {299, false},
        {-299, false},
        {300, true},
        {-300, true},
    };
    for (const Case& c : cases) {
        ResetTimeData();
        boxes.clear();
        AddTimeData(Peer(1), c.sample);
        AddPeers(2, 3, 5000);
        EXPECT_EQ(GetTimeOffset(), 0) << c.sample;
        EXPECT_EQ(boxes.size(), c.fWarn ? 1u : 0u) << c.sample;
    }
}

TEST_F(TimeDataTest, WarningCheckRetriesWhileAClosePeerIsInTheWindow)
{
    AddTimeData(Peer(1), 100);
    AddPeers(2, 3, -5000);
    EXPECT_TRUE(boxes.empty());
    // The close sample stays in the window, so later checks stay quiet too.
    AddPeers(10, 2, -5000);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TimeDataTest, LogLines)
{
    const bool fDebugSaved = fDebug;
    fDebug = false;
    AddPeers(1, 3, 90);
    fPrintToConsole = true;
    testing::internal::CaptureStdout();
    AddTimeData(Peer(4), 90);
    const std::string strNormal = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strNormal,
              "Added time data, samples 5, offset +90 (+1 minutes)\n"
              "nTimeOffset = +90  (+1 minutes)\n");

    fDebug = true;
    testing::internal::CaptureStdout();
    AddPeers(10, 2, -6000); // count 7: 0 90 90 90 90 -6000 -6000 -> 90
    const std::string strDebug = testing::internal::GetCapturedStdout();
    fDebug = fDebugSaved;
    EXPECT_EQ(strDebug,
              "Added time data, samples 6, offset -6000 (-100 minutes)\n"
              "Added time data, samples 7, offset -6000 (-100 minutes)\n"
              "-6000  -6000  +0  +90  +90  +90  +90  |  "
              "nTimeOffset = +90  (+1 minutes)\n");
}

TEST_F(TimeDataTest, WarningIsLogged)
{
    AddPeers(1, 3, 5000);
    fPrintToConsole = true;
    testing::internal::CaptureStdout();
    AddTimeData(Peer(4), 5000);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find(std::string("*** ") + CLOCK_WARNING + "\n"), std::string::npos) << strOut;
}
