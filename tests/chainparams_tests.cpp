// Tests of the network selection and of its link to the data directory.
#include "chainparams.h"
#include "util.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

namespace {

void ParseArgs(std::vector<std::string> args)
{
    args.insert(args.begin(), "Kovreld");
    std::vector<const char*> argv;
    for (const std::string& s : args)
        argv.push_back(s.c_str());
    ParseParameters((int)argv.size(), argv.data());
}

} // namespace

TEST(ChainParamsTest, MainNetworkUntilSelected)
{
    EXPECT_EQ(Params().NetworkID(), CChainParams::MAIN);
    EXPECT_EQ(Params().DataDir(), "");
}

TEST(ChainParamsTest, SelectFromCommandLine)
{
    struct {
        std::vector<std::string> args;
        CChainParams::Network network;
        const char* subdir;
    } const cases[] = {
        {{}, CChainParams::MAIN, ""},
        {{"-testnet"}, CChainParams::TESTNET, "testnet"},
        {{"-regtest"}, CChainParams::REGTEST, "regtest"},
        {{"-regtest", "-testnet=0"}, CChainParams::REGTEST, "regtest"},
        {{"-notestnet", "-testnet"}, CChainParams::TESTNET, "testnet"},  // the explicit option wins
        {{"-testnet=true"}, CChainParams::MAIN, ""},                       // "true" reads as 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        SelectParams(CChainParams::REGTEST == c.network ? CChainParams::MAIN : CChainParams::REGTEST);
        ParseArgs(c.args);
        ASSERT_TRUE(SelectParamsFromCommandLine());
        EXPECT_EQ(Params().NetworkID(), c.network);
        EXPECT_EQ(Params().DataDir(), c.subdir);
    }
}

TEST(ChainParamsTest, BothTestNetworksLeaveSelectionUnchanged)
{
    SelectParams(CChainParams::TESTNET);
    ParseArgs({"-testnet", "-regtest"});
    EXPECT_FALSE(SelectParamsFromCommandLine());
    EXPECT_EQ(Params().NetworkID(), CChainParams::TESTNET);
}

// The network-specific data directory follows every selection, and a failed
// selection leaves it where it was.
TEST(ChainParamsTest, DataDirFollowsSelection)
{
    namespace fs = boost::filesystem;
    fs::path base = fs::temp_directory_path() / fs::unique_path("chainparams-%%%%-%%%%");
    fs::create_directory(base);

    struct {
        std::vector<std::string> args;
        fs::path expected;
    } const cases[] = {
        {{"-regtest"}, base / "regtest"},
        {{"-testnet"}, base / "testnet"},
        {{"-testnet", "-regtest"}, base / "testnet"},
        {{}, base},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-datadir=" + base.string());
        ParseArgs(args);
        SelectParamsFromCommandLine();
        ClearDatadirCache();
        EXPECT_EQ(GetDataDir(true), c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected));
        EXPECT_EQ(GetDataDir(false), base);
    }

    SelectParams(CChainParams::MAIN);
    ClearDatadirCache();
    mapArgs.clear();
    mapMultiArgs.clear();
    fs::remove_all(base);
}
