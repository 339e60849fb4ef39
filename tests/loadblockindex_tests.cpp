// Loading the block index at start: the genesis block of a new store, the
// tree rebuilt from the stored records, the verification of the last blocks,
// the repair that moves the best chain back below damage, and the stored
// checkpoint master key brought back in line with the built-in one.
#include "test_state.h"

#include "chain_fixture.h"
#include "txchain_fixture.h"

#include "chainparams.h"
#include "checkpoints.h"
#include "core.h"
#include "hash.h"
#include "main.h"
#include "txdb-leveldb.h"
#include "util.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <leveldb/env.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using chaintest::CChainNode;
using txtest::CLogCapture;
using txtest::CQuietLog;

namespace {

std::vector<unsigned char> ReadFileBytes(const fs::path& path)
{
    std::vector<unsigned char> v;
    FILE* file = fopen(path.string().c_str(), "rb");
    if (!file)
        return v;
    int c;
    while ((c = fgetc(file)) != EOF)
        v.push_back((unsigned char)c);
    fclose(file);
    return v;
}

// Overwrites one byte of block file nFile at nPos with its complement.
void FlipByte(unsigned int nFile, unsigned int nPos)
{
    FILE* file = fopen((GetDataDir() / strprintf("blk%04u.dat", nFile)).string().c_str(), "rb+");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fseek(file, nPos, SEEK_SET), 0);
    int c = fgetc(file);
    ASSERT_NE(c, EOF);
    ASSERT_EQ(fseek(file, nPos, SEEK_SET), 0);
    fputc(~c & 0xff, file);
    fclose(file);
}

// The file offset of the first byte of needle inside the stored
// transaction tx of the block at pindex.
unsigned int OffsetInStoredTx(const CBlockIndex* pindex, const CTransaction& tx,
                              const std::vector<unsigned char>& needle)
{
    const CTxIndex txindex = txtest::CTestChain::Record(tx.GetHash());
    EXPECT_EQ(txindex.pos.nBlockPos, pindex->nBlockPos);
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << tx;
    std::vector<unsigned char> vch(ss.begin(), ss.end());
    auto it = std::search(vch.begin(), vch.end(), needle.begin(), needle.end());
    EXPECT_NE(it, vch.end());
    return txindex.pos.nTxPos + (unsigned int)(it - vch.begin());
}

// What a restart must rebuild: each entry's links, height and trust.
struct CEntrySummary {
    uint256 hashPrev, hashNext, hashSkip, nChainTrust;
    int nHeight;
    unsigned int nFile, nBlockPos;
    bool operator==(const CEntrySummary& o) const
    {
        return hashPrev == o.hashPrev && hashNext == o.hashNext && hashSkip == o.hashSkip &&
               nChainTrust == o.nChainTrust && nHeight == o.nHeight && nFile == o.nFile && nBlockPos == o.nBlockPos;
    }
};

std::map<uint256, CEntrySummary> SummariseTree()
{
    LOCK(cs_main);
    std::map<uint256, CEntrySummary> m;
    for (const auto& item : mapBlockIndex) {
        const CBlockIndex* p = item.second;
        m[item.first] = CEntrySummary{p->pprev ? p->pprev->GetBlockHash() : uint256(0),
                                      p->pnext ? p->pnext->GetBlockHash() : uint256(0),
                                      p->pskip ? p->pskip->GetBlockHash() : uint256(0), p->nChainTrust,
                                      p->nHeight, p->nFile, p->nBlockPos};
    }
    return m;
}

// Counts the reads of table files, and fails them while fArmed is set.
class TableReadEnv : public leveldb::EnvWrapper
{
public:
    std::atomic<bool> fArmed{false};
    std::atomic<int> nReads{0};

    TableReadEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

    leveldb::Status NewRandomAccessFile(const std::string& f, leveldb::RandomAccessFile** r) override
    {
        leveldb::RandomAccessFile* file = nullptr;
        leveldb::Status status = target()->NewRandomAccessFile(f, &file);
        if (status.ok())
            *r = new CFile(file, *this);
        return status;
    }

private:
    class CFile : public leveldb::RandomAccessFile
    {
    public:
        CFile(leveldb::RandomAccessFile* fileIn, TableReadEnv& envIn) : file(fileIn), env(envIn) {}
        ~CFile() override { delete file; }
        leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override
        {
            env.nReads++;
            if (env.fArmed)
                return leveldb::Status::IOError("injected read failure");
            return file->Read(offset, n, result, scratch);
        }

    private:
        leveldb::RandomAccessFile* file;
        TableReadEnv& env;
    };
};

} // namespace

TEST(LoadBlockIndexNew, EmptyStoreGetsTheGenesisBlock)
{
    CQuietLog quiet;
    for (CChainParams::Network network : {CChainParams::MAIN, CChainParams::TESTNET, CChainParams::REGTEST}) {
        CChainNode node(network);
        SCOPED_TRACE((int)network);
        // One record: the message start, the size 195, the genesis block.
        const std::vector<unsigned char> vch = ReadFileBytes(GetDataDir() / "blk0001.dat");
        ASSERT_EQ(vch.size(), 203u);
        EXPECT_TRUE(std::equal(vch.begin(), vch.begin() + 4, Params().MessageStart()));
        EXPECT_EQ(vch[4] | vch[5] << 8 | vch[6] << 16 | vch[7] << 24, 195);
        CDataStream ss(vch.begin() + 8, vch.end(), SER_DISK, CLIENT_VERSION);
        CBlock block;
        ss >> block;
        EXPECT_EQ(block.GetHash(), Params().HashGenesisBlock());

        LOCK(cs_main);
        ASSERT_EQ(mapBlockIndex.size(), 1u);
        EXPECT_EQ(pindexBest, pindexGenesisBlock);
        EXPECT_EQ(hashBestChain, Params().HashGenesisBlock());
        EXPECT_EQ(nBestHeight, 0);
        EXPECT_EQ(nBestChainTrust, pindexGenesisBlock->GetBlockTrust());
        EXPECT_EQ(nCoinbaseMaturity, network == CChainParams::TESTNET ? 10 : 80);
        uint256 hashStored = 0;
        std::string strKey;
        CTxDB txdb("r");
        ASSERT_TRUE(txdb.ReadSyncCheckpoint(hashStored));
        EXPECT_EQ(hashStored, Params().HashGenesisBlock());
        EXPECT_EQ(Checkpoints::hashSyncCheckpoint, Params().HashGenesisBlock());
        ASSERT_TRUE(txdb.ReadCheckpointPubKey(strKey));
        EXPECT_EQ(strKey, CSyncCheckpoint::strMasterPubKey);
    }
}

TEST(LoadBlockIndexNew, EmptyStoreWithoutNewChainsIsRefused)
{
    CQuietLog quiet;
    SelectParams(CChainParams::REGTEST);
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("kovrel-loadindex-%%%%-%%%%");
    fs::create_directories(dir);
    mapArgs["-datadir"] = dir.string();
    ClearDatadirCache();

    EXPECT_FALSE(LoadBlockIndex(false));
    EXPECT_FALSE(fs::exists(GetDataDir() / "blk0001.dat"));
    EXPECT_TRUE(mapBlockIndex.empty());

    CTxDB("r").Close();
    mapArgs.erase("-datadir");
    SelectParams(CChainParams::MAIN);
    ClearDatadirCache();
    fs::remove_all(dir);
}

class LoadBlockIndexTest : public ::testing::Test
{
protected:
    CQuietLog quiet;
    CChainNode node;
    std::vector<CBlock> vBlocks;  // by height - 1

    void SetUp() override { nCoinbaseMaturity = 2; }

    // A new node in a new data directory, then BuildChain: each table row
    // starts from undamaged files.
    void BuildFreshChain()
    {
        CChainNode::Forget();
        node.~CChainNode();
        new (&node) CChainNode();
        nCoinbaseMaturity = 2;
        BuildChain();
    }

    // Ten blocks; the third spends the coinbase of the first; a side block
    // beside the fifth.
    void BuildChain()
    {
        vBlocks = node.Extend(pindexGenesisBlock, 2, "chain");
        const CTransaction spend = node.Spend({{vBlocks[0].vtx[0], 0}}, {49 * COIN}, vBlocks[1].nTime + 60);
        vBlocks.push_back(node.MakeBlock(CChainNode::Index(vBlocks[1]), {spend}, "chain"));
        ASSERT_TRUE(CChainNode::Process(vBlocks.back()));
        for (const CBlock& block : node.Extend(CChainNode::Index(vBlocks.back()), 7, "chain"))
            vBlocks.push_back(block);
        ASSERT_TRUE(CChainNode::Process(node.MakeBlock(CChainNode::Index(vBlocks[3]), {}, "side")));
        ASSERT_EQ(nBestHeight, 10);
    }

    const CBlockIndex* At(int nHeight) { return CChainNode::Index(vBlocks.at(nHeight - 1)); }

    // Restarts with the options; the log in *pstrLog.
    bool RestartWith(const std::map<std::string, std::string>& mapOptions, std::string* pstrLog = nullptr)
    {
        for (const auto& option : mapOptions)
            mapArgs[option.first] = option.second;
        CLogCapture log;
        bool fResult = node.Restart();
        if (pstrLog)
            *pstrLog = log.Finish();
        for (const auto& option : mapOptions)
            mapArgs.erase(option.first);
        return fResult;
    }
};

TEST_F(LoadBlockIndexTest, RestartRebuildsTheSameTreeWithAndWithoutFastIndex)
{
    BuildChain();
    const std::map<uint256, CEntrySummary> before = SummariseTree();
    const bool fSaved = fUseFastIndex;
    for (bool fFast : {false, true}) {
        fUseFastIndex = fFast;
        std::string strLog;
        ASSERT_TRUE(RestartWith({}, &strLog)) << fFast;
        EXPECT_TRUE(SummariseTree() == before) << fFast;
        EXPECT_TRUE(CChainNode::BestChainConsistent());
        EXPECT_EQ(hashBestChain, vBlocks.back().GetHash());
        EXPECT_NE(strLog.find("LoadBlockIndex(): hashBestChain=" + hashBestChain.ToString() + "  height=10  trust=" +
                              CBigNum(nBestChainTrust).ToString() + "  date="),
                  std::string::npos);
        EXPECT_NE(strLog.find("Verifying last 10 blocks at level 1\n"), std::string::npos);
    }
    fUseFastIndex = fSaved;
    // The chain goes on from where it was.
    node.Extend(pindexBest, 1);
    EXPECT_EQ(nBestHeight, 11);
}

TEST_F(LoadBlockIndexTest, DamageMovesTheBestChainBackBelowIt)
{
    struct Case {
        const char* name;
        int nDamaged;                          // height whose coinbase tag gets a flipped byte
        std::map<std::string, std::string> mapOptions;
        int nBestAfter;
    };
    const std::vector<Case> vCases = {
        {"default depth", 7, {}, 6},
        {"beyond the depth", 7, {{"-checkblocks", "2"}}, 10},
        {"whole chain", 1, {{"-checkblocks", "0"}}, 0},
        {"level 0 checks nothing", 7, {{"-checklevel", "0"}}, 10},
    };
    for (const Case& c : vCases) {
        BuildFreshChain();
        const CBlockIndex* pindex = At(c.nDamaged);
        FlipByte(pindex->nFile, OffsetInStoredTx(pindex, vBlocks[c.nDamaged - 1].vtx[0], {'c', 'h', 'a', 'i', 'n'}));

        std::string strLog;
        EXPECT_TRUE(RestartWith(c.mapOptions, &strLog)) << c.name << "\n" << strLog;
        LOCK(cs_main);
        EXPECT_EQ(nBestHeight, c.nBestAfter) << c.name;
        EXPECT_TRUE(CChainNode::BestChainConsistent()) << c.name;
        const bool fFound = c.nBestAfter != 10;
        EXPECT_EQ(strLog.find(strprintf("LoadBlockIndex() : *** found bad block at %d, hash=", c.nDamaged)) !=
                      std::string::npos,
                  fFound)
            << c.name;
        EXPECT_EQ(strLog.find(strprintf("LoadBlockIndex() : *** moving best chain pointer back to block %d\n",
                                        c.nBestAfter)) != std::string::npos,
                  fFound)
            << c.name;
    }
}

// A start whose clock runs behind the stored blocks: a block only ahead of
// the clock is no damage (it becomes acceptable as the clock advances), so
// the best chain stays and no trust is recorded as invalid; every other
// check still runs on such a block, and damage in one moves the chain back
// below it as before.
TEST_F(LoadBlockIndexTest, BlocksOnlyAheadOfTheClockAreNoDamage)
{
    for (int nDamaged : {0, 7}) {
        SCOPED_TRACE(nDamaged);
        BuildFreshChain();
        if (nDamaged != 0) {
            const CBlockIndex* pindex = At(nDamaged);
            FlipByte(pindex->nFile,
                     OffsetInStoredTx(pindex, vBlocks[nDamaged - 1].vtx[0], {'c', 'h', 'a', 'i', 'n'}));
        }
        // Blocks 4 to 10 lie more than 15 s ahead of the clock.
        SetMockTime(vBlocks[2].nTime);
        std::string strLog;
        const bool fLoaded = RestartWith({}, &strLog);
        SetMockTime(0);
        ASSERT_TRUE(fLoaded) << strLog;
        EXPECT_NE(strLog.find("LoadBlockIndex() : block at 10, hash=" + vBlocks[9].GetHash().ToString() +
                              " is ahead of the clock by "),
                  std::string::npos)
            << strLog;
        LOCK(cs_main);
        EXPECT_TRUE(CChainNode::BestChainConsistent());
        if (nDamaged == 0) {
            EXPECT_EQ(nBestHeight, 10);
            EXPECT_EQ(strLog.find("***"), std::string::npos) << strLog;
            EXPECT_EQ(nBestInvalidTrust, uint256(0));
        } else {
            EXPECT_EQ(nBestHeight, nDamaged - 1);
            EXPECT_NE(strLog.find(strprintf("LoadBlockIndex() : *** found bad block at %d, hash=", nDamaged)),
                      std::string::npos)
                << strLog;
            EXPECT_EQ(strLog.find("found bad block at 8"), std::string::npos) << strLog;
        }
    }
}

TEST_F(LoadBlockIndexTest, SpentStateChecksNeedTheirLevel)
{
    // The spend in block 3 is stored, but the record of the coinbase it
    // spends claims the output is unspent: only level 5 compares them.
    BuildChain();
    {
        CTxDB txdb("r+");
        CTxIndex txindex;
        ASSERT_TRUE(txdb.ReadTxIndex(vBlocks[0].vtx[0].GetHash(), txindex));
        txindex.vSpent[0].SetNull();
        ASSERT_TRUE(txdb.UpdateTxIndex(vBlocks[0].vtx[0].GetHash(), txindex));
    }
    for (int nLevel = 1; nLevel <= 4; nLevel++) {
        std::string strLog;
        ASSERT_TRUE(RestartWith({{"-checklevel", strprintf("%d", nLevel)}}, &strLog)) << nLevel;
        EXPECT_EQ(nBestHeight, 10) << nLevel;
        EXPECT_EQ(strLog.find("***"), std::string::npos) << nLevel << "\n" << strLog;
    }
    std::string strLog;
    ASSERT_TRUE(RestartWith({{"-checklevel", "6"}}, &strLog));
    const CTransaction& spend = vBlocks[2].vtx[1];
    EXPECT_NE(strLog.find("LoadBlockIndex(): *** found unspent prevout " + vBlocks[0].vtx[0].GetHash().ToString() +
                          ":0 in " + spend.GetHash().ToString() + "\n"),
              std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("LoadBlockIndex() : *** moving best chain pointer back to block 2\n"), std::string::npos)
        << strLog;
    // The blocks above are whole and outweigh block 2: start-up connects
    // them again, as if they had just arrived, which writes the spent state
    // of the coinbase anew; the next check at level 6 finds nothing.
    EXPECT_EQ(nBestHeight, 10) << strLog;
    EXPECT_TRUE(CChainNode::BestChainConsistent());
    {
        CTxIndex txindex;
        ASSERT_TRUE(CTxDB("r").ReadTxIndex(vBlocks[0].vtx[0].GetHash(), txindex));
        EXPECT_FALSE(txindex.vSpent[0].IsNull());
    }
    ASSERT_TRUE(RestartWith({{"-checklevel", "6"}}, &strLog));
    EXPECT_EQ(strLog.find("***"), std::string::npos) << strLog;
    EXPECT_EQ(nBestHeight, 10);
}

TEST_F(LoadBlockIndexTest, FailuresStopTheLoad)
{
    BuildChain();
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string strError;
    };
    const std::vector<Case> vCases = {
        {"header", [&]() { FlipByte(At(9)->nFile, At(9)->nBlockPos + 4); }, "LoadBlockIndex() : block.ReadFromDisk failed"},
        // The damaged spend cannot be disconnected: its input names no
        // stored transaction, so the move back fails.
        {"unrepairable",
         [&]() {
             const CTransaction& spend = vBlocks[2].vtx[1];
             const uint256 hashPrev = spend.vin[0].prevout.hash;
             FlipByte(At(3)->nFile,
                      OffsetInStoredTx(At(3), spend, std::vector<unsigned char>(hashPrev.begin(), hashPrev.begin() + 8)));
         },
         "LoadBlockIndex() : failed to move the best chain back to block 2"},
        {"no best chain", []() { CTxDB("r+").Erase(std::string("hashBestChain")); },
         "CTxDB::LoadBlockIndex() : hashBestChain not loaded"},
        {"no checkpoint", []() { CTxDB("r+").Erase(std::string("hashSyncCheckpoint")); },
         "CTxDB::LoadBlockIndex() : hashSyncCheckpoint not loaded"},
    };
    for (const Case& c : vCases) {
        BuildFreshChain();
        c.damage();
        std::string strLog;
        EXPECT_FALSE(RestartWith({}, &strLog)) << c.name;
        EXPECT_NE(strLog.find("ERROR: " + c.strError + "\n"), std::string::npos) << c.name << "\n" << strLog;
    }
}

TEST_F(LoadBlockIndexTest, RecordNamingItsOwnEntryAsParentFailsTheLoad)
{
    // With the fast index a record's stored hash names its entry, so a
    // damaged record can name its own entry as its parent: a walk to the
    // parents from there would never end.
    BuildChain();
    const bool fSavedFastIndex = fUseFastIndex;
    fUseFastIndex = true;
    CDiskBlockIndex disk(At(5));
    disk.blockHash = At(5)->GetBlockHash();
    disk.hashPrev = disk.blockHash;
    ASSERT_TRUE(CTxDB("r+").WriteBlockIndex(disk));

    std::string strLog;
    const bool fLoaded = RestartWith({}, &strLog);
    fUseFastIndex = fSavedFastIndex;
    EXPECT_FALSE(fLoaded);
    EXPECT_NE(strLog.find("ERROR: CTxDB::LoadBlockIndex() : block " + vBlocks[4].GetHash().ToString() +
                          " at height 5 has a parent at height 5\n"),
              std::string::npos)
        << strLog;
}

TEST_F(LoadBlockIndexTest, StoredCheckpointOutsideTheTreeIsResetToGenesis)
{
    // A hash no record names, and one that a record names as its next block
    // without a record of its own: loading makes an empty placeholder entry
    // for it, which is no block of the tree either.
    const uint256 hashUnknown = SerializeHash(std::string("no such block"));
    const uint256 hashPlaceholder = SerializeHash(std::string("named, never stored"));
    for (const uint256& hashCheckpoint : {hashUnknown, hashPlaceholder}) {
        BuildFreshChain();
        const CBlock side = node.MakeBlock(CChainNode::Index(vBlocks[5]), {}, "side2");
        ASSERT_TRUE(CChainNode::Process(side));
        CDiskBlockIndex diskSide(CChainNode::Index(side));
        diskSide.hashNext = hashPlaceholder;
        ASSERT_TRUE(CTxDB("r+").WriteBlockIndex(diskSide));
        CTxDB("r+").WriteSyncCheckpoint(hashCheckpoint);

        std::string strLog;
        ASSERT_TRUE(RestartWith({}, &strLog));
        EXPECT_EQ(mapBlockIndex.count(hashPlaceholder), 1u) << "the placeholder is made";
        EXPECT_NE(strLog.find("LoadBlockIndex(): synchronized checkpoint " + hashCheckpoint.ToString() +
                              " not in the block index, reset to genesis\n"),
                  std::string::npos);
        EXPECT_EQ(Checkpoints::hashSyncCheckpoint, Params().HashGenesisBlock());
        uint256 hashStored = 0;
        ASSERT_TRUE(CTxDB("r").ReadSyncCheckpoint(hashStored));
        EXPECT_EQ(hashStored, Params().HashGenesisBlock());
        // Blocks are accepted against it.
        node.Extend(pindexBest, 1);
        EXPECT_EQ(nBestHeight, 11);
    }
}

TEST_F(LoadBlockIndexTest, StoreErrorDuringTheWalkFailsTheLoad)
{
    // Enough records that the walk has to read table blocks that opening
    // the store did not bring into the cache.
    node.Extend(pindexGenesisBlock, 120);
    CChainNode::Forget();
    CTxDB("r").Close();

    TableReadEnv env;
    SetTxDBEnv(&env);
    CTxDB("cr+"); // reopens the store, writing the recovered log to a table
    env.fArmed = true;
    std::string strLog;
    {
        CLogCapture log;
        EXPECT_FALSE(LoadBlockIndex());
        strLog = log.Finish();
    }
    env.fArmed = false;
    CTxDB("r").Close();
    SetTxDBEnv(nullptr);
    EXPECT_NE(strLog.find("ERROR: CTxDB::LoadBlockIndex() : database walk failed: IO error: injected read failure"),
              std::string::npos)
        << strLog;
}

TEST_F(LoadBlockIndexTest, TheWalkLeavesTheBlockCacheAlone)
{
    // The records are read once, into the tree; cached, they would stay in
    // memory beside it for the life of the process. So a second load over
    // the same open store reads the records' table blocks from the files
    // again, where a cached walk would read nothing.
    node.Extend(pindexGenesisBlock, 120);
    const std::map<uint256, CEntrySummary> before = SummariseTree();
    CChainNode::Forget();
    CTxDB("r").Close();

    TableReadEnv env;
    SetTxDBEnv(&env);
    CTxDB("cr+"); // reopens the store, writing the recovered log to a table
    ASSERT_TRUE(LoadBlockIndex());
    const int nFirst = env.nReads.exchange(0);
    CChainNode::Forget();
    ASSERT_TRUE(LoadBlockIndex());
    const int nSecond = env.nReads.exchange(0);
    EXPECT_TRUE(SummariseTree() == before);
    CTxDB("r").Close();
    SetTxDBEnv(nullptr);
    EXPECT_GT(nFirst, 0);
    EXPECT_GT(nSecond, 2) << "first load " << nFirst;
}

// A store whose "strCheckpointPubKey" record is missing or is not the
// built-in master key gets the built-in key written at the next start. The
// old record may have held checkpoints signed by another key, so on the
// main network the synchronised checkpoint also falls back to the hardened
// table (there: the highest listed block pending, the genesis block current,
// as this chain holds no other listed block); the other networks keep it.
TEST(LoadBlockIndexMasterKey, StoredKeyOtherThanTheMasterKeyIsRewrittenAndResetsOnlyTheMainCheckpoint)
{
    CQuietLog quiet;
    // The main network's highest hardened checkpoint.
    const std::string strHighest = "Kovrel checkpoint 3137788";
    const uint256 hashHighest = Hash(strHighest.begin(), strHighest.end());
    std::string strOtherKey = CSyncCheckpoint::strMasterPubKey;
    strOtherKey.back() = strOtherKey.back() == '0' ? '1' : '0'; // one digit off

    const struct {
        const char* pszName;
        bool fPresent;      // whether the record is stored at all
        std::string strKey; // the stored record
        bool fMismatch;
    } records[] = {
        {"absent", false, "", true},
        {"empty", true, "", true},
        {"other key", true, strOtherKey, true},
        {"master key", true, CSyncCheckpoint::strMasterPubKey, false},
    };
    for (CChainParams::Network network : {CChainParams::MAIN, CChainParams::TESTNET, CChainParams::REGTEST}) {
        CChainNode node(network, "kovrel-loadindex-key");
        // One block past genesis carries the checkpoint, so that a reset is
        // seen as a move (the main network's target makes each block cost
        // about a million hashes: one is enough).
        const uint256 hashTip = node.Extend(pindexGenesisBlock, 1, "key").back().GetHash();
        const uint256 hashGenesis = Params().HashGenesisBlock();
        const bool fMain = network == CChainParams::MAIN;

        for (const auto& r : records) {
            SCOPED_TRACE(std::string(r.pszName) + " on network " + std::to_string((int)network));
            {
                CTxDB txdb("r+");
                ASSERT_TRUE(txdb.WriteSyncCheckpoint(hashTip));
                if (r.fPresent)
                    ASSERT_TRUE(txdb.WriteCheckpointPubKey(r.strKey));
                else
                    ASSERT_TRUE(txdb.Erase(std::string("strCheckpointPubKey")));
            }
            const bool fReset = fMain && r.fMismatch;

            std::string strLog;
            {
                CLogCapture log;
                ASSERT_TRUE(node.Restart());
                strLog = log.Finish();
            }
            std::string strStored;
            ASSERT_TRUE(CTxDB("r").ReadCheckpointPubKey(strStored));
            EXPECT_EQ(strStored, CSyncCheckpoint::strMasterPubKey);

            const uint256 hashExpected = fReset ? hashGenesis : hashTip;
            uint256 hashStored = 0;
            ASSERT_TRUE(CTxDB("r").ReadSyncCheckpoint(hashStored));
            EXPECT_EQ(hashStored, hashExpected);
            LOCK(cs_main);
            EXPECT_EQ(Checkpoints::hashSyncCheckpoint, hashExpected);
            EXPECT_EQ(Checkpoints::WantedByPendingSyncCheckpoint(hashHighest), fReset);
            EXPECT_EQ(hashBestChain, hashTip); // the reset switches no chain here
            if (fReset) {
                EXPECT_NE(strLog.find("ResetSyncCheckpoint: pending for sync-checkpoint " + hashHighest.ToString() + "\n"),
                          std::string::npos)
                    << strLog;
                EXPECT_NE(strLog.find("ResetSyncCheckpoint: sync-checkpoint reset to " + hashGenesis.ToString() + "\n"),
                          std::string::npos)
                    << strLog;
            } else {
                EXPECT_EQ(strLog.find("ResetSyncCheckpoint"), std::string::npos) << strLog;
            }
            EXPECT_EQ(strLog.find("ERROR"), std::string::npos) << strLog;
        }

        // The rewritten key was committed: the next start finds it and
        // resets nothing, even on the main network.
        {
            LOCK2(cs_main, Checkpoints::cs_hashSyncCheckpoint);
            ASSERT_TRUE(Checkpoints::WriteSyncCheckpoint(hashTip));
        }
        std::string strLog;
        {
            CLogCapture log;
            ASSERT_TRUE(node.Restart());
            strLog = log.Finish();
        }
        EXPECT_EQ(strLog.find("ResetSyncCheckpoint"), std::string::npos) << strLog;
        LOCK(cs_main);
        EXPECT_EQ(Checkpoints::hashSyncCheckpoint, hashTip);
    }
}
