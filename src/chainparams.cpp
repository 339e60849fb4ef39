// chainparams.cpp - the networks' parameter objects and their selection.
#include "chainparams.h"

#include "allocators.h"
#include "util.h"

#include <netinet/in.h>

#include <array>
#include <cassert>
#include <cstring>

namespace {

// Built-in seed addresses of the main network (documentation ranges, which
// are never routed): IPv4 in IPv6 form, port 5556.
const SeedSpec6 pnSeed6_main[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 10}, 5556},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 11}, 5556},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 10}, 5556},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 11}, 5556},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 10}, 5556},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 11}, 5556},
};

// The test network has no built-in seeds.
const std::array<SeedSpec6, 0> pnSeed6_test{};

// Last-seen times of built-in seeds lie one to two weeks back, so that the
// address manager prefers any address it has actually heard of recently.
const int64_t nOneWeek = 7 * 24 * 60 * 60;

// Appends one NODE_NETWORK address per table row to vSeedsOut without clearing it, so a caller
// that wants only its own seeds must empty the vector first. With a count of 0 the loop never
// touches data, which is what an empty table relies on.
void convertSeed6(std::vector<CAddress>& vSeedsOut, const SeedSpec6* data, unsigned int count)
{
    for (unsigned int i = 0; i < count; i++) {
        struct in6_addr ip;
        // The table holds address bytes in the order in6_addr stores them, so a plain 16-byte copy
        // is enough and no byte swapping is needed.
        std::memcpy(&ip, data[i].addr, sizeof(ip));
        CAddress addr(CService(ip, data[i].port), NODE_NETWORK);
        // GetRand is drawn for each address, so the times are spread out. A draw of 0 gives
        // exactly 604800 seconds ago, and the largest draw, 604799, gives 1209599 seconds ago.
        addr.nTime = (uint32_t)(GetTime() - nOneWeek - (int64_t)GetRand(nOneWeek));
        vSeedsOut.push_back(addr);
    }
}

// Recorded results of the genesis construction below; another build of
// these networks produces the same blocks. The blocks do not meet their own
// proof-of-work targets, so any check of a stored block's work must skip the
// selected network's genesis hash.
const char* const pszGenesisMerkleRoot = "0xdbb5f8d0ffc139e29c47765fa315cafb8df7c0e14837fba4af3f9422861daf36";
// The first row of the main checkpoint table in checkpoints.cpp repeats this hash, so the two must
// change together.
const char* const pszGenesisMain = "0x4db398d7d3ba3d9f0e40c4e1758916717f59a44acdba739f7ed67e6a55f25d41";
const char* const pszGenesisTest = "0x056bec857566b2385a293f366d6a97d012d8f072303690cd9966952dd19e7309";
const char* const pszGenesisRegTest = "0xd16bb0a87430c7e49e121e333d129713d7c1fbff73a42270c11e6bd90190b8f5";

// Holds the genesis block and the fixed seeds as protected members, so that the derived networks
// can alter them in place and reuse the accessors below.
class CMainParams : public CChainParams
{
public:
    // Also runs as the first stage of building the test and regression-test objects, so anything
    // added here reaches those networks unless their constructors overwrite it.
    CMainParams()
    {
        pchMessageStart[0] = 0xe4;
        pchMessageStart[1] = 0xe8;
        pchMessageStart[2] = 0xe9;
        pchMessageStart[3] = 0xe5;
        vAlertPubKey = ParseHex("04dc14caded511630af1dd18764fd4650c9779b10a4ec6346676809e5fea77bda66ad97be5db74cb6c8c84c394"
                                "b36294094755cd244dcef4bf04a72e0e8e244b83");
        nDefaultPort = 5556;
        nRPCPort = 6666;
        // Shifting right by 20 leaves a target whose top 20 bits are zero, that is 2^236 - 1.
        bnProofOfWorkLimit = CBigNum(~uint256(0) >> 20);

        // The genesis coinbase: the script pushes 486604799, 9999 and a text
        // (23 bytes), and pays 0 to an empty script.
        const char* pszTimestamp = "Halvern Kovrel";
        std::vector<CTxIn> vin(1);
        // The pushes take 5, 3 and 15 bytes: a length byte each, then 4 bytes for 486604799, 2 for
        // 9999 and 14 for the text. The type of each operand selects its encoding, so changing one
        // can change the transaction and with it the merkle root.
        vin[0].scriptSig = CScript() << 486604799 << CBigNum(9999)
                                     << std::vector<unsigned char>((const unsigned char*)pszTimestamp,
                                                                   (const unsigned char*)pszTimestamp +
                                                                       std::strlen(pszTimestamp));
        std::vector<CTxOut> vout(1);
        vout[0].SetEmpty();
        CTransaction txNew(1, 1381515983, vin, vout, 0, "text:Kovrel genesis block");

        genesis.vtx.push_back(txNew);
        genesis.hashPrevBlock = 0;
        // Needs the transaction already in vtx. The block hash covers the header only, so the
        // transaction reaches it through this root.
        genesis.hashMerkleRoot = genesis.BuildMerkleTree();
        genesis.nVersion = 1;
        genesis.nTime = 1381515983;
        // The compact form keeps just the leading bytes of the limit: 2^236 - 1 becomes
        // 0x1e0fffff.
        genesis.nBits = bnProofOfWorkLimit.GetCompact();
        genesis.nNonce = 138199;

        // Taken once every header field is set; a later change to a field would leave the stored
        // hash stale.
        hashGenesisBlock = genesis.GetHash();
        KOVRELD_ASSERT_ALWAYS(hashGenesisBlock == uint256(pszGenesisMain));
        KOVRELD_ASSERT_ALWAYS(genesis.hashMerkleRoot == uint256(pszGenesisMerkleRoot));

        vSeeds.push_back(CDNSSeedData("alpha.kovrel.invalid", "seed.alpha.kovrel.invalid"));
        vSeeds.push_back(CDNSSeedData("beta.kovrel.invalid", "seed.beta.kovrel.invalid"));
        vSeeds.push_back(CDNSSeedData("gamma.kovrel.invalid", "seed.gamma.kovrel.invalid"));
        vSeeds.push_back(CDNSSeedData("delta.kovrel.invalid", "seed.delta.kovrel.invalid"));

        base58Prefixes[PUBKEY_ADDRESS] = std::vector<unsigned char>(1, 53);
        base58Prefixes[SCRIPT_ADDRESS] = std::vector<unsigned char>(1, 30);
        base58Prefixes[SECRET_KEY] = std::vector<unsigned char>(1, 181);
        base58Prefixes[EXT_PUBLIC_KEY] = {0x04, 0x88, 0xB2, 0x1E};
        base58Prefixes[EXT_SECRET_KEY] = {0x04, 0x88, 0xAD, 0xE4};

        // Dividing the table's size by that of one row gives 6, so rows can be added without
        // adjusting a count.
        convertSeed6(vFixedSeeds, pnSeed6_main, sizeof(pnSeed6_main) / sizeof(pnSeed6_main[0]));
    }

    const CBlock& GenesisBlock() const override { return genesis; }
    Network NetworkID() const override { return CChainParams::MAIN; }
    const std::vector<CAddress>& FixedSeeds() const override { return vFixedSeeds; }

protected:
    CBlock genesis;
    std::vector<CAddress> vFixedSeeds;
};

// The test network is the main network with some values changed.
class CTestNetParams : public CMainParams
{
public:
    // Starts from a complete main network object. The transaction is untouched, so the merkle root
    // computed there still holds and is not rebuilt.
    CTestNetParams()
    {
        pchMessageStart[0] = 0xfe;
        pchMessageStart[1] = 0xc3;
        pchMessageStart[2] = 0xb9;
        pchMessageStart[3] = 0xde;
        bnProofOfWorkLimit = CBigNum(~uint256(0) >> 16);
        vAlertPubKey = ParseHex("04c08b749404fb2921e093e8bd421f9f28fa5a9239098f2930338eb2c95cfc1c8b2eab2be5a557e42884c28fa6"
                                "a56b55dca6c6a1e09f051abb9f91d5307850c4de");
        nDefaultPort = 15556;
        nRPCPort = 16666;
        strDataDir = "testnet";

        // Same time and transaction as the main network's genesis block.
        genesis.nBits = bnProofOfWorkLimit.GetCompact();
        genesis.nNonce = 113527;
        // Replaces the main network's hash, which the base constructor left here.
        hashGenesisBlock = genesis.GetHash();
        KOVRELD_ASSERT_ALWAYS(hashGenesisBlock == uint256(pszGenesisTest));

        // The base constructor has already added six fixed addresses and four DNS seeds; without
        // these two calls this network would contact main network hosts.
        vFixedSeeds.clear();
        vSeeds.clear();

        // All five prefixes are replaced, and the regression-test network inherits this set.
        base58Prefixes[PUBKEY_ADDRESS] = std::vector<unsigned char>(1, 111);
        base58Prefixes[SCRIPT_ADDRESS] = std::vector<unsigned char>(1, 196);
        base58Prefixes[SECRET_KEY] = std::vector<unsigned char>(1, 239);
        base58Prefixes[EXT_PUBLIC_KEY] = {0x04, 0x35, 0x87, 0xCF};
        base58Prefixes[EXT_SECRET_KEY] = {0x04, 0x35, 0x83, 0x94};

        convertSeed6(vFixedSeeds, pnSeed6_test.data(), (unsigned int)pnSeed6_test.size());
    }

    Network NetworkID() const override { return CChainParams::TESTNET; }
};

// The regression-test network is the test network with some values changed.
class CRegTestParams : public CTestNetParams
{
public:
    // The RPC port, alert key and Base58 prefixes are not set here, so they keep the test
    // network's values, such as RPC port 16666.
    CRegTestParams()
    {
        pchMessageStart[0] = 0xfa;
        pchMessageStart[1] = 0xbf;
        pchMessageStart[2] = 0xb5;
        pchMessageStart[3] = 0xda;
        bnProofOfWorkLimit = CBigNum(~uint256(0) >> 1);
        // Changes the header's time only. The coinbase transaction keeps 1381515983, so the merkle
        // root stays the shared one.
        genesis.nTime = 1459999999;
        genesis.nBits = bnProofOfWorkLimit.GetCompact();
        genesis.nNonce = 0;
        hashGenesisBlock = genesis.GetHash();
        nDefaultPort = 18444;
        strDataDir = "regtest";
        KOVRELD_ASSERT_ALWAYS(hashGenesisBlock == uint256(pszGenesisRegTest));

        vSeeds.clear();
    }

    // The main and test networks keep the base class's answer, true.
    bool RequireRPCPassword() const override { return false; }
    Network NetworkID() const override { return CChainParams::REGTEST; }
};

// Three independent objects, not views of one another. Building regTestParams runs all three
// constructors, so the main and test genesis checks are repeated on its way.
CMainParams mainParams;
CTestNetParams testNetParams;
CRegTestParams regTestParams;

// Initialised with a constant address, so it is never null, even during static initialisation.
CChainParams* pCurrentParams = &mainParams;

} // namespace

// The reference names one network's object: a caller that keeps it across a later selection goes
// on reading the earlier network.
const CChainParams& Params()
{
    return *pCurrentParams;
}

// Moves the pointer first and then passes the new object's own identifier and subdirectory on, so
// both come from the same network.
void SelectParams(CChainParams::Network network)
{
    switch (network) {
    case CChainParams::MAIN:
        pCurrentParams = &mainParams;
        break;
    case CChainParams::TESTNET:
        pCurrentParams = &testNetParams;
        break;
    case CChainParams::REGTEST:
        pCurrentParams = &regTestParams;
        break;
    default:
        // Reached by MAX_NETWORK_TYPES, for example. Where NDEBUG disables assert, the return
        // leaves both the selection and the data directory as they were.
        assert(false && "Unimplemented network");
        return;
    }
    SetDataDirNetwork(pCurrentParams->NetworkID(), pCurrentParams->DataDir());
}

// The arguments must have been parsed before this call. With neither flag set it still calls
// SelectParams for the main network, so that the data-directory code is told as well.
bool SelectParamsFromCommandLine()
{
    bool fRegTest = GetBoolArg("-regtest", false);
    bool fTestNet = GetBoolArg("-testnet", false);

    if (fTestNet && fRegTest)
        return false;

    if (fRegTest)
        SelectParams(CChainParams::REGTEST);
    else if (fTestNet)
        SelectParams(CChainParams::TESTNET);
    else
        SelectParams(CChainParams::MAIN);
    return true;
}
