// Tests of the networks' parameters, their genesis blocks and seeds, the
// network selection and its link to the data directory.
#include "test_state.h"

#include "chainparams.h"
#include "key.h"
#include "util.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

namespace {

// Options reach ParseParameters the way a program's main receives them: a program name first, then
// the options. The cases below rely on each call replacing the options of the call before it.
void ParseArgs(std::vector<std::string> args)
{
    // The insertion comes before the pointers are collected, because it may move the strings they
    // point into.
    args.insert(args.begin(), "Kovreld");
    std::vector<const char*> argv;
    // The loop variable has to be a reference: c_str() of a copy would dangle as soon as its
    // iteration ended.
    for (const std::string& s : args)
        argv.push_back(s.c_str());
    ParseParameters((int)argv.size(), argv.data());
}

// Selections and options a test makes are put back after it.
class ChainParamsTest : public testing::Test
{
    testutil::CStateGuard state;
};

} // namespace

TEST_F(ChainParamsTest, MainNetworkUntilSelected)
{
    EXPECT_EQ(Params().NetworkID(), CChainParams::MAIN);
    EXPECT_EQ(Params().DataDir(), "");
}

TEST_F(ChainParamsTest, SelectFromCommandLine)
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
        // Each case starts from a network other than the expected one, so a selection that did
        // nothing would fail. Regtest cases start from main, the others from regtest.
        SelectParams(CChainParams::REGTEST == c.network ? CChainParams::MAIN : CChainParams::REGTEST);
        ParseArgs(c.args);
        ASSERT_TRUE(SelectParamsFromCommandLine());
        EXPECT_EQ(Params().NetworkID(), c.network);
        EXPECT_EQ(Params().DataDir(), c.subdir);
    }
}

TEST_F(ChainParamsTest, BothTestNetworksLeaveSelectionUnchanged)
{
    // Starting from testnet shows that a refused selection neither falls back to main nor ends on
    // regtest.
    SelectParams(CChainParams::TESTNET);
    ParseArgs({"-testnet", "-regtest"});
    EXPECT_FALSE(SelectParamsFromCommandLine());
    EXPECT_EQ(Params().NetworkID(), CChainParams::TESTNET);
}

// The network-specific data directory follows every selection, and a failed
// selection leaves it where it was.
TEST_F(ChainParamsTest, DataDirFollowsSelection)
{
    namespace fs = boost::filesystem;
    // Each % becomes a random hex digit, so runs at the same time get separate directories.
    fs::path base = fs::temp_directory_path() / fs::unique_path("chainparams-%%%%-%%%%");
    fs::create_directory(base);

    // The order of the rows matters. The third asks for both networks and is refused, so it
    // expects the testnet directory left by the second. The last selects main, whose subdirectory
    // name is empty, and so gets the base itself.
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
        // The result is ignored because the third row is meant to fail here; the directory checks
        // below show the outcome.
        SelectParamsFromCommandLine();
        // Without this, a path remembered from the previous row could be returned instead of one
        // worked out from the options just parsed.
        ClearDatadirCache();
        EXPECT_EQ(GetDataDir(true), c.expected);
        // The test creates only the base, so a network's subdirectory has to come into being
        // through the GetDataDir(true) call above. This check must stay after it.
        EXPECT_TRUE(fs::is_directory(c.expected));
        EXPECT_EQ(GetDataDir(false), base);
    }

    // The selection, the cached path and the -datadir option are dropped before the directory is
    // deleted, so nothing keeps pointing at it. The loop uses only EXPECT checks, which do not
    // return early, so a mismatch still reaches this cleanup.
    SelectParams(CChainParams::MAIN);
    ClearDatadirCache();
    mapArgs.clear();
    mapMultiArgs.clear();
    fs::remove_all(base);
}

namespace {

// Returns a network's parameters and leaves main selected, whatever was selected before. The
// reference is used after the switch back, so it must keep referring to the requested network; the
// NetworkID check in ValuesOfEachNetwork would catch it if it did not.
const CChainParams& ParamsOf(CChainParams::Network network)
{
    SelectParams(network);
    const CChainParams& params = Params();
    SelectParams(CChainParams::MAIN);
    return params;
}

std::string Hex(const std::vector<unsigned char>& v)
{
    return HexStr(v.begin(), v.end());
}

// Both keys are 65 bytes in hex, with the leading 04 of an uncompressed public key.
const char* const MainAlertKey = "04dc14caded511630af1dd18764fd4650c9779b10a4ec6346676809e5fea77bda66ad97be5db74cb6c8c8"
                                 "4c394b36294094755cd244dcef4bf04a72e0e8e244b83";
const char* const TestAlertKey = "04c08b749404fb2921e093e8bd421f9f28fa5a9239098f2930338eb2c95cfc1c8b2eab2be5a557e42884c"
                                 "28fa6a56b55dca6c6a1e09f051abb9f91d5307850c4de";

} // namespace

TEST_F(ChainParamsTest, ValuesOfEachNetwork)
{
    // nLimitCompact is the compact form of the limit: a byte count, then the top three bytes. A
    // shift of 20 leaves 236 bits, which is 30 bytes starting 0f ff ff, hence 0x1e0fffff. A shift
    // of 16 also leaves 30 bytes, but a leading ff would set the sign bit, so the count becomes 31
    // and the digits 00ffff.
    struct {
        CChainParams::Network network;
        const char* messageStart;
        int nPort, nRPCPort;
        unsigned int nLimitShift, nLimitCompact;
        const char* dataDir;
        const char* alertKey;
        size_t nDNSSeeds, nFixedSeeds;
        int pubkey, script, secret;
        const char* extPub;
        const char* extSec;
        bool fRequireRPCPassword;
    } const cases[] = {
        {CChainParams::MAIN, "e4e8e9e5", 5556, 6666, 20, 0x1e0fffff, "", MainAlertKey, 4, 6, 53, 30, 181, "0488b21e",
         "0488ade4", true},
        {CChainParams::TESTNET, "fec3b9de", 15556, 16666, 16, 0x1f00ffff, "testnet", TestAlertKey, 0, 0, 111, 196, 239,
         "043587cf", "04358394", true},
        {CChainParams::REGTEST, "fabfb5da", 18444, 16666, 1, 0x207fffff, "regtest", TestAlertKey, 0, 0, 111, 196, 239,
         "043587cf", "04358394", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataDir);
        const CChainParams& p = ParamsOf(c.network);
        EXPECT_EQ(p.NetworkID(), c.network);
        EXPECT_EQ(HexStr(p.MessageStart(), p.MessageStart() + 4), c.messageStart);
        EXPECT_EQ(p.GetDefaultPort(), c.nPort);
        EXPECT_EQ(p.RPCPort(), c.nRPCPort);
        // The compact form keeps only the top digits, so the full limit is compared as well.
        EXPECT_EQ(p.ProofOfWorkLimit(), CBigNum(~uint256(0) >> c.nLimitShift));
        EXPECT_EQ(p.ProofOfWorkLimit().GetCompact(), c.nLimitCompact);
        EXPECT_EQ(p.DataDir(), c.dataDir);
        EXPECT_EQ(Hex(p.AlertKey()), c.alertKey);
        EXPECT_EQ(p.DNSSeeds().size(), c.nDNSSeeds);
        EXPECT_EQ(p.FixedSeeds().size(), c.nFixedSeeds);
        // The address and secret prefixes are a single byte, for example 111 as 6f, while the
        // extended key prefixes are four bytes and are compared as hex.
        EXPECT_EQ(p.Base58Prefix(CChainParams::PUBKEY_ADDRESS), std::vector<unsigned char>(1, c.pubkey));
        EXPECT_EQ(p.Base58Prefix(CChainParams::SCRIPT_ADDRESS), std::vector<unsigned char>(1, c.script));
        EXPECT_EQ(p.Base58Prefix(CChainParams::SECRET_KEY), std::vector<unsigned char>(1, c.secret));
        EXPECT_EQ(Hex(p.Base58Prefix(CChainParams::EXT_PUBLIC_KEY)), c.extPub);
        EXPECT_EQ(Hex(p.Base58Prefix(CChainParams::EXT_SECRET_KEY)), c.extSec);
        EXPECT_EQ(p.RequireRPCPassword(), c.fRequireRPCPassword);
        EXPECT_EQ(p.SubsidyHalvingInterval(), 0);
        EXPECT_EQ(p.GenesisBlock().nBits, c.nLimitCompact);
    }
}

// The alert keys are the public halves of the published secrets.
TEST_F(ChainParamsTest, AlertKeysMatchTheirSecrets)
{
    struct {
        CChainParams::Network network;
        const char* secret;
    } const cases[] = {
        {CChainParams::MAIN, "fcb6a8b4fac3763ccbd04a6eec340a3a34307aa9ad1f3bbca546d77845bc050d"},
        {CChainParams::TESTNET, "259b536eac9cd739b6ec8cbe47625c099604964257dc32420e3c5cad01197b47"},
        {CChainParams::REGTEST, "259b536eac9cd739b6ec8cbe47625c099604964257dc32420e3c5cad01197b47"},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> secret = ParseHex(c.secret);
        CKey key;
        // The last argument asks for an uncompressed key. A compressed one would yield a 33-byte
        // public key, which could not equal the 65-byte alert key.
        key.Set(secret.begin(), secret.end(), false);
        ASSERT_TRUE(key.IsValid());
        CPubKey pubkey(ParamsOf(c.network).AlertKey());
        EXPECT_TRUE(pubkey.IsFullyValid());
        EXPECT_EQ(key.GetPubKey(), pubkey);
    }
}

TEST_F(ChainParamsTest, GenesisBlocks)
{
    // The coinbase shared by all three networks, byte for byte.
    const std::string coinbaseHex =
        "01000000"                                                           // version
        "cf425852"                                                           // time 1381515983
        "01" "0000000000000000000000000000000000000000000000000000000000000000" "ffffffff"
        "17" "04ffff001d" "020f27" "0e48616c7665726e204b6f7672656c"          // 486604799, 9999, the text
        "ffffffff"                                                           // sequence
        "01" "0000000000000000" "00"                                         // one empty output
        "00000000"                                                           // lock time
        "19746578743a4b6f7672656c2067656e6573697320626c6f636b";              // comment
    // With a single transaction the merkle root is that transaction's hash. The networks share the
    // coinbase, so they share this root, and their block hashes differ only through the other
    // header fields.
    const uint256 merkleRoot("0xdbb5f8d0ffc139e29c47765fa315cafb8df7c0e14837fba4af3f9422861daf36");

    struct {
        CChainParams::Network network;
        unsigned int nTime, nNonce;
        const char* hash;
    } const cases[] = {
        {CChainParams::MAIN, 1381515983, 138199, "4db398d7d3ba3d9f0e40c4e1758916717f59a44acdba739f7ed67e6a55f25d41"},
        {CChainParams::TESTNET, 1381515983, 113527, "056bec857566b2385a293f366d6a97d012d8f072303690cd9966952dd19e7309"},
        {CChainParams::REGTEST, 1459999999, 0, "d16bb0a87430c7e49e121e333d129713d7c1fbff73a42270c11e6bd90190b8f5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash);
        const CChainParams& p = ParamsOf(c.network);
        const CBlock& genesis = p.GenesisBlock();
        ASSERT_EQ(genesis.vtx.size(), 1u);
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << genesis.vtx[0];
        // The sum of the pieces above: 4 + 4 for version and time, 1 + 32 + 4 + 1 + 23 + 4 for the
        // input, 1 + 8 + 1 for the output, 4 for the lock time and 1 + 25 for the comment.
        EXPECT_EQ(ss.size(), 113u);
        EXPECT_EQ(HexStr(ss.begin(), ss.end()), coinbaseHex);
        EXPECT_EQ(genesis.vtx[0].vin[0].scriptSig.size(), 23u);
        EXPECT_TRUE(genesis.vtx[0].IsCoinBase());

        EXPECT_EQ(genesis.nVersion, 1);
        EXPECT_EQ(genesis.hashPrevBlock, uint256(0));
        EXPECT_EQ(genesis.hashMerkleRoot, merkleRoot);
        // The header field is stored separately from the transactions, so the root is also
        // computed afresh from them.
        EXPECT_EQ(genesis.BuildMerkleTree(), merkleRoot);
        EXPECT_EQ(genesis.nTime, c.nTime);
        EXPECT_EQ(genesis.nNonce, c.nNonce);
        EXPECT_TRUE(genesis.vchBlockSig.empty());
        EXPECT_EQ(genesis.GetHash().GetHex(), c.hash);
        EXPECT_EQ(p.HashGenesisBlock(), genesis.GetHash());
    }
}

TEST_F(ChainParamsTest, SeedsOfTheMainNetwork)
{
    const CChainParams& p = ParamsOf(CChainParams::MAIN);
    // Seeds are compared by position, so their order counts. The first has the name
    // alpha.kovrel.invalid and the host seed.alpha.kovrel.invalid.
    const char* const hosts[] = {"alpha", "beta", "gamma", "delta"};
    ASSERT_EQ(p.DNSSeeds().size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(p.DNSSeeds()[i].name, std::string(hosts[i]) + ".kovrel.invalid");
        EXPECT_EQ(p.DNSSeeds()[i].host, "seed." + p.DNSSeeds()[i].name);
    }

    const char* const addrs[] = {"192.0.2.10:5556",   "192.0.2.11:5556",   "198.51.100.10:5556",
                                 "198.51.100.11:5556", "203.0.113.10:5556", "203.0.113.11:5556"};
    // Converted during static initialisation, a moment before now; the
    // allowance covers a slow start under the sanitizers.
    const int64_t nNow = GetTime();
    const int64_t nStartAllowance = 600;
    ASSERT_EQ(p.FixedSeeds().size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        const CAddress& addr = p.FixedSeeds()[i];
        EXPECT_EQ(addr.ToStringIPPort(), addrs[i]);
        EXPECT_TRUE(addr.IsIPv4());
        EXPECT_EQ(addr.nServices, (uint64_t)NODE_NETWORK);
        // The addresses carry a time between one week (604800 seconds) and two weeks (1209600)
        // before their conversion. Time passing since then only increases the age, so the upper
        // bound needs the allowance and the lower one does not.
        EXPECT_GE(nNow - (int64_t)addr.nTime, 604800);
        EXPECT_LT(nNow - (int64_t)addr.nTime, 1209600 + nStartAllowance);
    }
}

TEST_F(ChainParamsTest, TestNetOnlyForTheTestNetwork)
{
    const struct {
        CChainParams::Network network;
        bool fTestNet;
    } cases[] = {{CChainParams::MAIN, false}, {CChainParams::TESTNET, true}, {CChainParams::REGTEST, false}};
    for (const auto& c : cases) {
        // TestNet() reads the current selection, so the network is selected directly here;
        // ParamsOf would already have switched back to main. Regtest counts as false, so TestNet()
        // does not mean "not main".
        SelectParams(c.network);
        EXPECT_EQ(TestNet(), c.fTestNet);
    }
    SelectParams(CChainParams::MAIN);
}
