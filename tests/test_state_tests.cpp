// Tests of the test harness itself: the state guard puts the process-wide
// state back, the listener fails a test that leaks it, and the process runs
// in its own temporary home directory.
#include "test_state.h"
#include "test_state_listener.h"

#include "chainparams.h"
#include "db.h"
#include "fileio.h"
#include "main.h"
#include "net.h"
#include "rpcserver.h"
#include "util.h"
#include "wallet.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <string>

namespace {

uint64 NoSpace(const boost::filesystem::path&)
{
    return 0;
}

// A test that changed an option and never put it back fails, naming the
// option; afterwards the option is gone again.
TEST(StateListenerTest, ALeakedOptionFailsTheTest)
{
    testutil::CStateListener listener;
    const testing::TestInfo& info = *testing::UnitTest::GetInstance()->current_test_info();
    listener.OnTestStart(info);
    mapArgs["-leakedoption"] = "1";
    EXPECT_NONFATAL_FAILURE(listener.OnTestEnd(info), "mapArgs[-leakedoption]: absent -> \"1\"");
    EXPECT_EQ(mapArgs.count("-leakedoption"), 0u);

    // A test that changes nothing passes.
    listener.OnTestStart(info);
    mapArgs["-leakedoption"] = "1";
    mapArgs.erase("-leakedoption");
    listener.OnTestEnd(info);
}

// Every kind of setting shows in the difference, and the guard puts each back.
TEST(StateListenerTest, GuardRestoresEveryKindOfSetting)
{
    const testutil::CProcessState before = testutil::CProcessState::Capture();
    CFileIO fileio;
    {
        testutil::CStateGuard guard;
        SelectParams(CChainParams::TESTNET);
        SetMockTime(1234567);
        fPrintToDebugLog = !fPrintToDebugLog;
        mapMultiArgs["-debug"].push_back("net");
        nCoinbaseMaturity += 1;
        SetFileIO(&fileio);
        SetDiskSpaceFunc(NoSpace);
        SetImportBlockFunc([](CBlock&) { return true; });
        // The peer, wallet and RPC layers' settings, tables and seams.
        nTransactionFee += 1;
        nRPCTimeoutMillis += 1;
        {
            LOCK(CNode::cs_setBanned);
            CNode::setBanned[CNetAddr("10.0.0.1")] = 1;
        }
        SetDBFaultHook([](CDBFaultPoint, const std::string&, const CDataStream*) { return true; });
        {
            LOCK(cs_main);
            mapBlockIndex[uint256(1)] = nullptr;
        }

        const std::vector<std::string> v = before.Diff(testutil::CProcessState::Capture());
        std::string str;
        for (const std::string& line : v)
            str += line + "\n";
        for (const char* psz : {"mapMultiArgs[-debug]: absent -> [\"net\"]\n", "selected network: 0 -> 1\n",
                                "mock time: 0 -> 1234567\n", "fPrintToDebugLog: ", "nCoinbaseMaturity: ",
                                "file seam: replaced", "disk space seam: replaced", "block import seam: replaced",
                                "nTransactionFee: ", "nRPCTimeoutMillis: ", "setBanned: changed (0 -> 1 entries)",
                                "wallet database fault hook: replaced", "mapBlockIndex: changed (0 -> 1 entries)"})
            EXPECT_NE(str.find(psz), std::string::npos) << psz << " in\n" << str;
        EXPECT_EQ(v.size(), 13u) << str;
    }
    EXPECT_TRUE(before.Diff(testutil::CProcessState::Capture()).empty());
    EXPECT_EQ(Params().NetworkID(), CChainParams::MAIN);
    EXPECT_NE(&FileIO(), &fileio);
}

// Nothing a test forgets to redirect reaches the real home directory.
TEST(StateListenerTest, HomeIsATemporaryDirectory)
{
    const char* pszHome = getenv("HOME");
    ASSERT_NE(pszHome, nullptr);
    const boost::filesystem::path home(pszHome);
    EXPECT_EQ(home.parent_path(), boost::filesystem::temp_directory_path());
    EXPECT_EQ(home.filename().string().rfind("kovrel-test-home-", 0), 0u) << home;
    EXPECT_EQ(GetDefaultDataDir(), home / ".Kovrel");
}

} // namespace
