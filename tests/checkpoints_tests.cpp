// Tests of the hardened checkpoints: the main table's rows, the per-network
// table choice, the block estimate and the last checkpoint held.
#include "test_state.h"

#include "checkpoints.h"

#include "chainparams.h"
#include "hash.h"
#include "main.h"
#include "util.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The listed heights above genesis. Each row's hash is derived from its
// height, so the test recomputes it rather than copying the table.
const std::vector<int> vListedHeights = {
    100000,  200000,  240212,  300000,  400001,  500000,  600000,  700000,  800000,
    900000,  1000000, 1100000, 1200000, 1300000, 1400003, 1500000, 1600000, 1700000,
    1800000, 1900120, 2000000, 2100000, 2200000, 2300050, 2400000, 2500000, 2600000,
    2650000, 2700007, 2800000, 2900000, 3000000, 3050000, 3100000, 3137788,
};

// Hashes the ASCII text, so 240212 gives the hash of "Kovrel checkpoint 240212". It takes unlisted
// heights too, which is how the tests get a well-formed hash that belongs to no row, such as
// ListedHash(1).
uint256 ListedHash(int nHeight)
{
    const std::string text = strprintf("Kovrel checkpoint %d", nHeight);
    return Hash(text.begin(), text.end());
}

// Leaves the main network selected when it returns, so a test that wants another network must call
// SelectParams after it.
uint256 MainGenesisHash()
{
    SelectParams(CChainParams::MAIN);
    return Params().HashGenesisBlock();
}

class CheckpointsTest : public ::testing::Test
{
protected:
    // Built before each test body and destroyed after it. The bodies switch networks freely and
    // restore nothing themselves.
    testutil::CStateGuard state;
};

} // namespace

TEST_F(CheckpointsTest, ListedHeightsLockTheMainChainOnMainAndRegtestOnly)
{
    ASSERT_EQ(vListedHeights.size(), 35u);
    // Fetched before the loop because the helper selects the main network; inside the loop it
    // would undo the case's own SelectParams.
    const uint256 hashGenesisMain = MainGenesisHash();
    const uint256 hashOther = ListedHash(1);

    const struct {
        CChainParams::Network network;
        bool fLocked;
    } cases[] = {
        {CChainParams::MAIN, true},
        {CChainParams::REGTEST, true},
        {CChainParams::TESTNET, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network);
        SelectParams(c.network);
        EXPECT_TRUE(Checkpoints::CheckHardened(0, hashGenesisMain));
        // On testnet height 0 takes a foreign hash as well, so the pass one line up says nothing
        // there about a genesis row.
        EXPECT_EQ(Checkpoints::CheckHardened(0, hashOther), !c.fLocked);
        for (int nHeight : vListedHeights) {
            SCOPED_TRACE(nHeight);
            EXPECT_TRUE(Checkpoints::CheckHardened(nHeight, ListedHash(nHeight)));
            EXPECT_EQ(Checkpoints::CheckHardened(nHeight, hashOther), !c.fLocked);
            // One bit off is a different hash.
            EXPECT_EQ(Checkpoints::CheckHardened(nHeight, ListedHash(nHeight) ^ uint256(1)), !c.fLocked);
        }
    }
}

TEST_F(CheckpointsTest, UnlistedHeightsPassWhateverTheHash)
{
    SelectParams(CChainParams::MAIN);
    // The heights sit right beside listed ones (99999 and 100001 around 100000, 3137787 and
    // 3137789 around the last) or at the extremes of int, so a lookup by nearest row or by range
    // would fail here.
    for (int nHeight : {-1, 1, 99999, 100001, 240211, 3137787, 3137789, 2147483647}) {
        SCOPED_TRACE(nHeight);
        EXPECT_TRUE(Checkpoints::CheckHardened(nHeight, uint256(0)));
        // This hash is right for height 100000, but a row's hash has no meaning at another height.
        EXPECT_TRUE(Checkpoints::CheckHardened(nHeight, ListedHash(100000)));
    }
}

TEST_F(CheckpointsTest, TotalBlocksEstimateIsTheHighestListedHeight)
{
    const struct {
        CChainParams::Network network;
        int nEstimate;
    } cases[] = {
        {CChainParams::MAIN, 3137788},
        {CChainParams::REGTEST, 3137788},
        {CChainParams::TESTNET, 0},
    };
    for (const auto& c : cases) {
        SelectParams(c.network);
        // The estimate is a height, not a count of rows: 3137788, not 35.
        EXPECT_EQ(Checkpoints::GetTotalBlocksEstimate(), c.nEstimate) << c.network;
    }
}

TEST_F(CheckpointsTest, LastCheckpointIsTheHighestListedBlockHeld)
{
    const uint256 hashGenesisMain = MainGenesisHash();
    // Results are compared by address only, so the entries stay default-built. The vector is sized
    // once, since growing it would invalidate the pointers kept in the map.
    std::vector<CBlockIndex> entries(8);
    BlockMap mapIndex;
    // Rows 0 to 5 (heights 0 .. 400001) and two unlisted blocks.
    mapIndex[hashGenesisMain] = &entries[0];
    // The offset of one leaves entries[0] to genesis: i = 4 puts height 400001 at entries[5].
    for (int i = 0; i < 5; i++)
        mapIndex[ListedHash(vListedHeights[i])] = &entries[i + 1];
    // One above a listed height and hashed in the same way, yet it must not win over 400001.
    mapIndex[ListedHash(400002)] = &entries[6];
    mapIndex[uint256(12345)] = &entries[7];

    EXPECT_EQ(Checkpoints::GetLastCheckpoint(mapIndex), &entries[5]);  // height 400001

    // A hole below the highest held row does not matter; only the highest counts.
    mapIndex.erase(ListedHash(300000));
    EXPECT_EQ(Checkpoints::GetLastCheckpoint(mapIndex), &entries[5]);

    BlockMap mapOnlyGenesis = {{hashGenesisMain, &entries[0]}};
    EXPECT_EQ(Checkpoints::GetLastCheckpoint(mapOnlyGenesis), &entries[0]);

    BlockMap mapUnlisted = {{uint256(12345), &entries[7]}};
    EXPECT_EQ(Checkpoints::GetLastCheckpoint(mapUnlisted), nullptr);
    EXPECT_EQ(Checkpoints::GetLastCheckpoint(BlockMap()), nullptr);

    SelectParams(CChainParams::REGTEST);
    // Regtest finds the same entry in the same map, as it shares the main rows.
    EXPECT_EQ(Checkpoints::GetLastCheckpoint(mapIndex), &entries[5]);
    SelectParams(CChainParams::TESTNET);
    // The map still holds main rows and the main genesis, but none of them counts on testnet.
    EXPECT_EQ(Checkpoints::GetLastCheckpoint(mapIndex), nullptr);
}
