// Tests of the block files (record format, positions, rollover, reads of
// whole blocks, headers and single transactions), the free-space check and
// the import of external block files.
#include "test_state.h"

#include "file_faults.h"
#include "log_capture.h"
#include "test_datadir.h"
#include "main.h"

#include "chainparams.h"
#include "core.h"
#include "serialize.h"
#include "txdb-leveldb.h"
#include "ui_interface.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

using testutil::CLogCapture;
using testutil::CQuietLog;

// A coinbase-only proof-of-work block whose hash meets the regression-test
// network's (very easy) target; nPad bytes of script make it larger.
CBlock MakePowBlock(unsigned int nSeed, size_t nPad = 0)
{
    CBlock block;
    block.nTime = 1500000000 + nSeed;
    block.nBits = Params().ProofOfWorkLimit().GetCompact();
    CTransaction coinbase;
    coinbase.nTime = block.nTime;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig = CScript() << (int64)nSeed << std::vector<unsigned char>(nPad, 0x5a);
    coinbase.vout.push_back(CTxOut(50 * COIN, CScript() << OP_TRUE));
    block.vtx.push_back(coinbase);
    testutil::SolveBlock(block);
    return block;
}

// A proof-of-stake block: a coinbase, then a coinstake, and a signature.
CBlock MakePosBlock(unsigned int nSeed, unsigned int nBits)
{
    CBlock block;
    block.nTime = 1500000000 + nSeed;
    block.nBits = nBits;
    CTransaction coinbase;
    coinbase.nTime = block.nTime;
    coinbase.vin.resize(1);
    coinbase.vout.resize(1);
    coinbase.vout[0].SetEmpty();
    CTransaction coinstake;
    coinstake.nTime = block.nTime;
    coinstake.vin.push_back(CTxIn(uint256(nSeed + 1), 0));
    coinstake.vout.resize(2);
    coinstake.vout[0].SetEmpty();
    coinstake.vout[1] = CTxOut(1000 * COIN, CScript() << OP_TRUE);
    block.vtx.push_back(coinbase);
    block.vtx.push_back(coinstake);
    block.hashMerkleRoot = block.BuildMerkleTree();
    block.vchBlockSig.assign(70, 0x30);
    return block;
}

// The block-file record of block: message start, size, block.
std::vector<unsigned char> Record(const CBlock& block)
{
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << block;
    std::vector<unsigned char> v(Params().MessageStart(), Params().MessageStart() + 4);
    unsigned int nSize = ss.size();
    for (int i = 0; i < 4; i++)
        v.push_back((unsigned char)(nSize >> (8 * i)));
    v.insert(v.end(), ss.begin(), ss.end());
    return v;
}

std::vector<unsigned char> ReadAll(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& path, const std::vector<unsigned char>& v)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write((const char*)v.data(), v.size());
}

void Append(std::vector<unsigned char>& v, const std::vector<unsigned char>& w)
{
    v.insert(v.end(), w.begin(), w.end());
}

// A fresh data directory on the regression-test network, block file 1 as
// the current one, and the process-wide seams restored afterwards.
class BlockFileTest : public testing::Test
{
protected:
    testutil::CTempDataDir datadir{CChainParams::REGTEST, "kovrel-blockfile"};
    fs::path dir = datadir.dir;
    bool fSavedDebugLog = true;

    void SetUp() override
    {
        fSavedDebugLog = fPrintToDebugLog;
        fPrintToDebugLog = false;
    }

    void TearDown() override
    {
        SetImportBlockFunc(nullptr);
        SetDiskSpaceFunc(nullptr);
        fPrintToDebugLog = fSavedDebugLog;
    }

    fs::path BlockFile(unsigned int n) { return GetDataDir() / strprintf("blk%04u.dat", n); }

    // Imports the bytes v as an external file; the blocks handed to the
    // consumer are collected, and accepted unless fReject says otherwise.
    std::vector<uint256> Import(const std::vector<unsigned char>& v, bool* pfRet = nullptr,
                                std::function<bool(const CBlock&)> fAccept = nullptr)
    {
        fs::path path = dir / "import.dat";
        WriteAll(path, v);
        std::vector<uint256> vSeen;
        SetImportBlockFunc([&](CBlock& block) {
            vSeen.push_back(block.GetHash());
            return fAccept ? fAccept(block) : true;
        });
        bool fRet = LoadExternalBlockFile(fopen(path.string().c_str(), "rb"));
        SetImportBlockFunc(nullptr);
        if (pfRet)
            *pfRet = fRet;
        return vSeen;
    }
};

// ---------------------------------------------------------------------------
// Block files

TEST_F(BlockFileTest, ReservedFileNumbersOpenNothing)
{
    for (unsigned int nFile : {0u, 0xFFFFFFFFu}) {
        EXPECT_EQ(OpenBlockFile(nFile, 0, "ab"), nullptr) << nFile;
        EXPECT_EQ(OpenBlockFile(nFile, 8, "rb"), nullptr) << nFile;
    }
    EXPECT_TRUE(fs::is_empty(GetDataDir()));
}

TEST_F(BlockFileTest, RecordsAndPositions)
{
    CBlock block1 = MakePowBlock(1);
    CBlock block2 = MakePosBlock(2, 0x1d00ffff);
    unsigned int nFile1, nPos1, nFile2, nPos2;
    ASSERT_TRUE(block1.WriteToDisk(nFile1, nPos1));
    ASSERT_TRUE(block2.WriteToDisk(nFile2, nPos2));

    // Records back to back in "blk0001.dat"; each position is its header's.
    std::vector<unsigned char> vExpected = Record(block1);
    Append(vExpected, Record(block2));
    EXPECT_EQ(ReadAll(BlockFile(1)), vExpected);
    EXPECT_EQ(nFile1, 1u);
    EXPECT_EQ(nPos1, 8u);
    EXPECT_EQ(nFile2, 1u);
    EXPECT_EQ(nPos2, Record(block1).size() + 8);

    CBlock read;
    ASSERT_TRUE(read.ReadFromDisk(nFile2, nPos2));
    EXPECT_EQ(read.GetHash(), block2.GetHash());
    EXPECT_EQ(read.vtx.size(), 2u);
    EXPECT_EQ(read.vtx[1], block2.vtx[1]);
    EXPECT_EQ(read.vchBlockSig, block2.vchBlockSig);

    // Header only: the 80 bytes, no transactions.
    ASSERT_TRUE(read.ReadFromDisk(nFile1, nPos1, false));
    EXPECT_EQ(read.GetHash(), block1.GetHash());
    EXPECT_TRUE(read.vtx.empty());
}

// A write that the disk refuses is a failure, not a block position.
TEST_F(BlockFileTest, WriteFailureIsReported)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    fs::create_symlink("/dev/full", BlockFile(1));
    unsigned int nFile, nPos;
    CLogCapture log;
    EXPECT_FALSE(MakePowBlock(12, 100).WriteToDisk(nFile, nPos));
    EXPECT_EQ(log.Finish(), "ERROR: CBlock::WriteToDisk() : write failed\n"
                            "*** Error: A block could not be written to disk: No space left on device\n");
    // The node cannot go on without its block files: it stops, and the
    // stop counts as a failure.
    EXPECT_EQ(strMiscWarning, "Error: A block could not be written to disk: No space left on device");
    EXPECT_TRUE(ShutdownRequested());
    EXPECT_TRUE(fShutdownOnFailure);
}

// Every step of a write that fails through the file seam fails the write,
// the commit (fsync) included; a write that is not committed never syncs.
TEST_F(BlockFileTest, SeamFailuresAreFailedWrites)
{
    using testutil::CFaultyFileIO;
    struct Case {
        CFaultyFileIO::Op op;
        int nBestHeightBefore; // -1: the next block's height is a multiple of 500, so it is committed
        bool fExpected;
        const char* pszError;
    };
    const std::string strStop = "*** Error: A block could not be written to disk: Input/output error\n";
    const Case cases[] = {
        {CFaultyFileIO::OPEN, -1, false, "ERROR: CBlock::WriteToDisk() : AppendBlockFile failed\n"},
        {CFaultyFileIO::WRITE, -1, false, "ERROR: CBlock::WriteToDisk() : write failed\n"},
        {CFaultyFileIO::FLUSH, -1, false, "ERROR: CBlock::WriteToDisk() : write failed\n"},
        {CFaultyFileIO::SYNC, -1, false, "ERROR: CBlock::WriteToDisk() : write failed\n"},
        {CFaultyFileIO::SYNC, 1, true, ""},
    };
    const int nSavedHeight = nBestHeight;
    for (const Case& c : cases) {
        CFaultyFileIO files;
        files.Fail(c.op);
        nBestHeight = c.nBestHeightBefore;
        unsigned int nFile, nPos;
        CLogCapture log;
        EXPECT_EQ(MakePowBlock(13).WriteToDisk(nFile, nPos), c.fExpected) << c.op;
        EXPECT_EQ(log.Finish(), c.fExpected ? std::string() : c.pszError + strStop) << c.op;
        // A failed write stops the node as a failure.
        EXPECT_EQ(fShutdownOnFailure.load(), !c.fExpected) << c.op;
        EXPECT_EQ(ShutdownRequested(), !c.fExpected) << c.op;
        fShutdownOnFailure = false;
        fRequestShutdown = false;
        strMiscWarning.clear();
        if (c.fExpected) {
            EXPECT_EQ(files.Calls(CFaultyFileIO::SYNC), 0);
        }
    }
    nBestHeight = nSavedHeight;
}

// The file records are appended to stays open from one record to the next;
// it is opened again after a failed write, for another file number or file
// seam, and when the file at its path was removed or replaced meanwhile.
TEST_F(BlockFileTest, AppendFileStaysOpenBetweenRecords)
{
    using testutil::CFaultyFileIO;
    CBlock block = MakePowBlock(17);
    const size_t nRecord = Record(block).size();
    unsigned int nFile, nPos;
    {
        CFaultyFileIO files;
        for (int i = 0; i < 5; i++) {
            ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
            EXPECT_EQ(nPos, i * nRecord + 8);
        }
        EXPECT_EQ(files.Calls(CFaultyFileIO::OPEN), 1);
        EXPECT_EQ(files.Calls(CFaultyFileIO::CLOSE), 0);

        // Bytes added to the open file behind the node (say, the torn end
        // of another writer's record): the next record starts after them.
        std::ofstream(BlockFile(1).string(), std::ios::binary | std::ios::app) << "xyz";
        ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
        EXPECT_EQ(nPos, 5 * nRecord + 3 + 8);
        EXPECT_EQ(files.Calls(CFaultyFileIO::OPEN), 1);

        // Removed behind the node: a new file, written from its start.
        fs::remove(BlockFile(1));
        ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
        EXPECT_EQ(nPos, 8u);
        EXPECT_EQ(fs::file_size(BlockFile(1)), nRecord);
        EXPECT_EQ(files.Calls(CFaultyFileIO::OPEN), 2);

        // A failed write closes the file; the next write opens it again.
        files.Fail(CFaultyFileIO::FLUSH);
        CQuietLog quiet;
        EXPECT_FALSE(block.WriteToDisk(nFile, nPos));
        files.Heal(CFaultyFileIO::FLUSH);
        EXPECT_EQ(files.Calls(CFaultyFileIO::CLOSE), 2);
        ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
        EXPECT_EQ(files.Calls(CFaultyFileIO::OPEN), 3);

        // Another file number.
        nCurrentBlockFile = 2;
        ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
        EXPECT_EQ(nFile, 2u);
        EXPECT_EQ(nPos, 8u);
        EXPECT_EQ(files.Calls(CFaultyFileIO::OPEN), 4);
    }
    // Another seam (here the real one again): opened through it.
    ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
    EXPECT_EQ(nPos, nRecord + 8);
    {
        CFaultyFileIO files;
        // The file opened through the seam before goes away through this one.
        ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
        EXPECT_EQ(files.Calls(CFaultyFileIO::OPEN), 1);
        EXPECT_EQ(files.Calls(CFaultyFileIO::CLOSE), 1);
        CloseBlockFiles();
        EXPECT_EQ(files.Calls(CFaultyFileIO::CLOSE), 2);
    }
    EXPECT_EQ(fs::file_size(BlockFile(2)), 3 * nRecord);
}

// A power loss keeps what was committed and drops the rest; the next write
// appends after the committed records.
TEST_F(BlockFileTest, PowerLossDropsUncommittedRecords)
{
    const int nSavedHeight = nBestHeight;
    CBlock blockCommitted = MakePowBlock(14), blockLost = MakePowBlock(15), blockAfter = MakePowBlock(16);
    unsigned int nFile, nPos;
    {
        testutil::CFaultyFileIO files;
        nBestHeight = -1; // committed
        ASSERT_TRUE(blockCommitted.WriteToDisk(nFile, nPos));
        nBestHeight = 1; // only flushed
        ASSERT_TRUE(blockLost.WriteToDisk(nFile, nPos));
        EXPECT_EQ(fs::file_size(BlockFile(1)), 2 * Record(blockCommitted).size());
        CloseBlockFiles(); // the node is gone
        files.DropUnsynced();
    }
    EXPECT_EQ(ReadAll(BlockFile(1)), Record(blockCommitted));
    ASSERT_TRUE(blockAfter.WriteToDisk(nFile, nPos));
    EXPECT_EQ(nPos, Record(blockCommitted).size() + 8);
    nBestHeight = nSavedHeight;

    // A file created and never committed is gone.
    nCurrentBlockFile = 2;
    {
        testutil::CFaultyFileIO files;
        nBestHeight = 1;
        ASSERT_TRUE(blockLost.WriteToDisk(nFile, nPos));
        EXPECT_EQ(nFile, 2u);
        CloseBlockFiles();
        files.DropUnsynced();
    }
    EXPECT_FALSE(fs::exists(BlockFile(2)));
    nBestHeight = nSavedHeight;
}

// The block database syncs the block files before it syncs anything of its
// own, so that no durable index record points at data a power loss takes:
// a block only flushed stays unsynced through an ordinary commit and is
// durable once a synced one is made (the kind a committed block asks for).
// A block file that cannot be synced fails that commit and stops the node.
TEST_F(BlockFileTest, StoreSyncsTheBlockFilesBeforeItself)
{
    using testutil::CFaultyFileIO;
    const int nSavedHeight = nBestHeight;
    CFaultyFileIO files;
    struct CCloseStore {
        ~CCloseStore() { CTxDB("r").Close(); }  // before the seam and the directory go
    } closeStore;
    // A store of its own, open before the blocks come (closing one left
    // open also drops a sync that earlier writes asked for).
    CTxDB("cr+").Close();
    CTxDB("cr+");
    auto Commit = [](bool fSynced) {
        if (fSynced)
            RequestTxDBSync();
        CTxDB txdb("r+");
        txdb.TxnBegin();
        txdb.WriteVersion(DATABASE_VERSION);
        return txdb.TxnCommit();
    };
    auto Durable = [&](uint64_t& nSize) { return files.Durable(BlockFile(1).string(), nSize); };

    unsigned int nFile, nPos;
    nBestHeight = 1;  // only flushed
    const CBlock block = MakePowBlock(17);
    ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
    uint64_t nDurable = 0;
    EXPECT_TRUE(Commit(false));
    EXPECT_EQ(Durable(nDurable), CFaultyFileIO::GONE);
    EXPECT_TRUE(Commit(true));
    ASSERT_EQ(Durable(nDurable), CFaultyFileIO::DURABLE_PREFIX);
    EXPECT_EQ(nDurable, Record(block).size());

    ASSERT_TRUE(MakePowBlock(18).WriteToDisk(nFile, nPos));
    files.Fail(CFaultyFileIO::SYNC);
    {
        CQuietLog quiet;
        EXPECT_FALSE(Commit(true));
    }
    EXPECT_TRUE(ShutdownRequested());
    EXPECT_EQ(Durable(nDurable), CFaultyFileIO::DURABLE_PREFIX);
    EXPECT_EQ(nDurable, Record(block).size());
    files.Heal(CFaultyFileIO::SYNC);
    CloseBlockFiles();
    nBestHeight = nSavedHeight;
}

TEST_F(BlockFileTest, ReadThroughIndexEntry)
{
    CBlock block = MakePowBlock(3);
    unsigned int nFile, nPos;
    ASSERT_TRUE(block.WriteToDisk(nFile, nPos));

    uint256 hash = block.GetHash();
    CBlockIndex index(nFile, nPos, block);
    index.phashBlock = &hash;
    CBlock read;
    ASSERT_TRUE(read.ReadFromDisk(&index));
    EXPECT_EQ(read.GetHash(), hash);

    // Without transactions the entry's own header answers, file untouched.
    fs::remove(BlockFile(1));
    ASSERT_TRUE(read.ReadFromDisk(&index, false));
    EXPECT_EQ(read.GetHash(), hash);
    EXPECT_TRUE(read.vtx.empty());

    // An entry whose hash is not the stored block's.
    ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
    uint256 hashOther = ~hash;
    index.phashBlock = &hashOther;
    index.nBlockPos = nPos;
    CLogCapture log;
    EXPECT_FALSE(read.ReadFromDisk(&index));
    EXPECT_NE(log.Finish().find("ERROR: CBlock::ReadFromDisk() : GetHash() doesn't match index\n"), std::string::npos);
}

// Blocks are read through one file kept open from read to read: opened
// once for many reads, and still showing what the file holds now, not what
// it held when it was last read (bytes written anew at the same offsets, a
// file replaced behind the node, another file seam, a read that failed).
TEST_F(BlockFileTest, ReadsKeepOneFileAndSeeItAsItIsNow)
{
    using testutil::CFaultyFileIO;
    std::vector<CBlock> vBlock;
    for (unsigned int i = 0; i < 4; i++)
        vBlock.push_back(MakePowBlock(40 + i, 100 * i));
    auto ReadsAs = [](unsigned int nFile, unsigned int nPos, const CBlock& expected) {
        CBlock read;
        return read.ReadFromDisk(nFile, nPos) && read.GetHash() == expected.GetHash();
    };
    CFaultyFileIO files;
    std::vector<unsigned int> vPos(4);
    unsigned int nFile;
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(vBlock[i].WriteToDisk(nFile, vPos[i]));
    const int nOpens = files.Calls(CFaultyFileIO::OPEN);
    for (int nRound = 0; nRound < 2; nRound++)
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(ReadsAs(nFile, vPos[i], vBlock[i])) << i;
    CTransaction tx;
    ASSERT_TRUE(tx.ReadFromDisk(CDiskTxPos(nFile, vPos[1], vPos[1] + 81)));
    EXPECT_EQ(tx.GetHash(), vBlock[1].vtx[0].GetHash());
    EXPECT_EQ(files.Calls(CFaultyFileIO::OPEN), nOpens + 1);

    // The last two records cut off behind the node (as a power loss does)
    // and another block written where the second was: the read just before
    // had the old bytes in hand.
    ASSERT_TRUE(ReadsAs(nFile, vPos[1], vBlock[1]));
    fs::resize_file(BlockFile(1), vPos[1] - 8);
    unsigned int nPos;
    ASSERT_TRUE(vBlock[3].WriteToDisk(nFile, nPos));
    ASSERT_EQ(nPos, vPos[1]);
    EXPECT_TRUE(ReadsAs(nFile, nPos, vBlock[3]));
    EXPECT_EQ(files.Calls(CFaultyFileIO::OPEN), nOpens + 1);

    {
        CQuietLog quiet;
        // Past the end: a failed read, after which the file reads again.
        EXPECT_FALSE(ReadsAs(nFile, nPos + 4096, vBlock[3]));
        EXPECT_TRUE(ReadsAs(nFile, vPos[0], vBlock[0]));
        // A file that is not there.
        EXPECT_FALSE(ReadsAs(nFile + 1, 8, vBlock[0]));
    }

    // Replaced behind the node: the new file is read.
    std::vector<unsigned char> v = Record(vBlock[2]);
    WriteAll(BlockFile(1), v);
    EXPECT_TRUE(ReadsAs(nFile, 8, vBlock[2]));
    {
        // Another seam: the file is opened through it.
        CFaultyFileIO filesOther;
        EXPECT_TRUE(ReadsAs(nFile, 8, vBlock[2]));
        EXPECT_EQ(filesOther.Calls(CFaultyFileIO::OPEN), 1);
        EXPECT_EQ(filesOther.Calls(CFaultyFileIO::CLOSE), 0);
    }
    // The read file goes with the node's block files; none was opened for
    // writing since the file was replaced.
    LOCK(cs_main);
    CloseBlockFiles();
}

TEST_F(BlockFileTest, TransactionAtPosition)
{
    CBlock block = MakePosBlock(4, 0x1d00ffff);
    unsigned int nFile, nPos;
    ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
    // The coinstake follows the header, the transaction count and the coinbase.
    unsigned int nTxPos = nPos + 80 + 1 + ::GetSerializeSize(block.vtx[0], SER_DISK, CLIENT_VERSION);

    CTransaction tx;
    ASSERT_TRUE(tx.ReadFromDisk(CDiskTxPos(nFile, nPos, nTxPos)));
    EXPECT_EQ(tx.GetHash(), block.vtx[1].GetHash());

    // With pfileRet the open file comes back at the transaction.
    FILE* file = nullptr;
    ASSERT_TRUE(tx.ReadFromDisk(CDiskTxPos(nFile, nPos, nTxPos), &file));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ftell(file), (long)nTxPos);
    fclose(file);

    CLogCapture log;
    EXPECT_FALSE(tx.ReadFromDisk(CDiskTxPos(2, 0, 8)));
    EXPECT_NE(log.Finish().find("ERROR: CTransaction::ReadFromDisk() : OpenBlockFile failed\n"), std::string::npos);
}

// The transaction that an outpoint names, found through its index record.
TEST_F(BlockFileTest, TransactionOfOutpoint)
{
    CBlock block = MakePosBlock(9, 0x1d00ffff);
    unsigned int nFile, nPos;
    ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
    const CTransaction& coinstake = block.vtx[1];
    CDiskTxPos pos(nFile, nPos, nPos + 80 + 1 + ::GetSerializeSize(block.vtx[0], SER_DISK, CLIENT_VERSION));

    CTxDB txdb("cr+");
    ASSERT_TRUE(txdb.AddTxIndex(coinstake, pos, 0));

    CTransaction tx;
    CTxIndex txindex;
    EXPECT_TRUE(tx.ReadFromDisk(txdb, COutPoint(coinstake.GetHash(), 1), txindex));
    EXPECT_EQ(tx.GetHash(), coinstake.GetHash());
    EXPECT_EQ(txindex.pos, pos);
    EXPECT_EQ(txindex.vSpent.size(), 2u);

    // No such output, or no index record: false and an empty transaction.
    EXPECT_FALSE(tx.ReadFromDisk(txdb, COutPoint(coinstake.GetHash(), 2)));
    EXPECT_TRUE(tx.IsNull());
    tx = coinstake;
    EXPECT_FALSE(tx.ReadFromDisk(txdb, COutPoint(block.vtx[0].GetHash(), 0)));
    EXPECT_TRUE(tx.IsNull());
    txdb.Close();
}

// The size a file must reach before the next record goes to the next file,
// checked on sparse files of (nearly) that size.
TEST_F(BlockFileTest, RolloverAtFileSizeLimit)
{
    struct Case {
        uint64 nExistingSize;
        unsigned int nExpectedFile;
    };
    for (const Case& c : {Case{2097151999, 1}, Case{2097152000, 2}}) {
        fs::remove(BlockFile(1));
        fs::remove(BlockFile(2));
        nCurrentBlockFile = 1;
        FILE* file = fopen(BlockFile(1).string().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(ftruncate(fileno(file), (off_t)c.nExistingSize), 0);
        fclose(file);

        CBlock block = MakePowBlock(5);
        unsigned int nFile, nPos;
        ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
        EXPECT_EQ(nFile, c.nExpectedFile);
        EXPECT_EQ(nCurrentBlockFile, c.nExpectedFile);
        EXPECT_EQ(nPos, c.nExpectedFile == 1 ? c.nExistingSize + 8 : 8u);
        EXPECT_EQ(fs::exists(BlockFile(2)), c.nExpectedFile == 2);

        // Positions beyond 2 GiB read back too.
        CBlock read;
        ASSERT_TRUE(read.ReadFromDisk(nFile, nPos));
        EXPECT_EQ(read.GetHash(), block.GetHash());
    }
}

TEST_F(BlockFileTest, TruncatedRecordStillYieldsItsHeader)
{
    CBlock block = MakePowBlock(6, 200);
    unsigned int nFile, nPos;
    ASSERT_TRUE(block.WriteToDisk(nFile, nPos));
    fs::resize_file(BlockFile(1), nPos + 80 + 5);

    CBlock read;
    EXPECT_TRUE(read.ReadFromDisk(nFile, nPos, false));
    EXPECT_EQ(read.GetHash(), block.GetHash());

    CLogCapture log;
    EXPECT_FALSE(read.ReadFromDisk(nFile, nPos, true));
    EXPECT_NE(log.Finish().find("ERROR: bool CBlock::ReadFromDisk(unsigned int, unsigned int, bool)() : "
                                "deserialize or I/O error\n"),
              std::string::npos);
}

// A whole proof-of-work block must still meet its own target when read;
// proof-of-stake blocks and the network's genesis block are not checked.
TEST_F(BlockFileTest, ProofOfWorkRecheckedOnRead)
{
    CBlock hard = MakePowBlock(7); // mined for the regression-test target only
    hard.nBits = 0x1d00ffff;       // needs 32 leading zero bits
    CBlock pos = MakePosBlock(8, 0x1d00ffff);

    SelectParams(CChainParams::MAIN);
    ClearDatadirCache();
    ASSERT_FALSE(CheckProofOfWork(hard.GetHash(), hard.nBits));
    const CBlock& genesis = Params().GenesisBlock();
    ASSERT_FALSE(CheckProofOfWork(genesis.GetHash(), genesis.nBits)) << "the skip would be untested";

    struct Case {
        const CBlock* pblock;
        bool fExpected;
    };
    for (const Case& c : {Case{&genesis, true}, Case{&hard, false}, Case{&pos, true}}) {
        unsigned int nFile, nPos;
        ASSERT_TRUE(c.pblock->WriteToDisk(nFile, nPos));
        CBlock read;
        CLogCapture log;
        EXPECT_EQ(read.ReadFromDisk(nFile, nPos), c.fExpected) << c.pblock->GetHash().ToString();
        EXPECT_EQ(log.Finish().find("CBlock::ReadFromDisk() : errors in block header") != std::string::npos,
                  !c.fExpected);
        // The header alone is never checked.
        EXPECT_TRUE(read.ReadFromDisk(nFile, nPos, false));
    }
}

// ---------------------------------------------------------------------------
// Free disk space

uint64 nFakeFreeBytes = 0;
int nFakeSpaceAsked = 0;
uint64 FakeSpace(const fs::path&)
{
    nFakeSpaceAsked++;
    return nFakeFreeBytes;
}

TEST_F(BlockFileTest, DiskSpaceCheck)
{
    SetDiskSpaceFunc(FakeSpace);
    std::vector<std::string> vMessages;
    boost::signals2::scoped_connection conn(uiInterface.ThreadSafeMessageBox.connect(
        [&](const std::string& message, const std::string& caption, unsigned int style) {
            vMessages.push_back(message + "|" + caption + "|" + std::to_string(style));
        }));
    std::string strSavedWarning = strMiscWarning;

    nFakeFreeBytes = 52428800 + 1000;
    EXPECT_TRUE(CheckDiskSpace(1000));
    EXPECT_TRUE(CheckDiskSpace());
    EXPECT_TRUE(vMessages.empty());
    EXPECT_FALSE(ShutdownRequested());

    nFakeFreeBytes = 52428800 + 999;
    CLogCapture log;
    EXPECT_FALSE(CheckDiskSpace(1000));
    EXPECT_EQ(log.Finish(), "*** Error: Disk space is low!\n");
    EXPECT_EQ(strMiscWarning, "Error: Disk space is low!");
    EXPECT_EQ(vMessages, std::vector<std::string>{"Error: Disk space is low!||" +
                                                  std::to_string(CClientUIInterface::MSG_ERROR)});
    EXPECT_TRUE(ShutdownRequested());
    EXPECT_TRUE(fShutdownOnFailure);

    fRequestShutdown = false;
    fShutdownOnFailure = false;
    strMiscWarning = strSavedWarning;
}

// Far from the limit a run of checks is answered from one query, as long as
// what they ask for together stays 256 MiB short of the space reported;
// then the file system is asked again, and a drop below the limit is seen.
TEST_F(BlockFileTest, DiskSpaceIsAskedAgainOnlyNearTheLimit)
{
    SetDiskSpaceFunc(FakeSpace);
    const uint64 nSlack = 256 * 1024 * 1024, nBlock = 1000000;
    nFakeFreeBytes = 52428800 + nSlack + 10 * nBlock;
    nFakeSpaceAsked = 0;
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(CheckDiskSpace(nBlock));
    EXPECT_EQ(nFakeSpaceAsked, 1);
    // The eleventh block would leave less than the slack: asked again, and
    // the disk has filled up in the meantime.
    nFakeFreeBytes = 52428800 + 999;
    CQuietLog quiet;
    EXPECT_FALSE(CheckDiskSpace(nBlock));
    EXPECT_EQ(nFakeSpaceAsked, 2);
    EXPECT_TRUE(ShutdownRequested());
    fRequestShutdown = false;
    fShutdownOnFailure = false;
    strMiscWarning.clear();

    // Close to the limit every check asks.
    nFakeFreeBytes = 52428800 + nSlack - 1;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(CheckDiskSpace());
    EXPECT_EQ(nFakeSpaceAsked, 5);
    // Setting the source forgets the last answer.
    nFakeFreeBytes = 52428800 + 2 * nSlack;
    EXPECT_TRUE(CheckDiskSpace());
    EXPECT_TRUE(CheckDiskSpace());
    EXPECT_EQ(nFakeSpaceAsked, 6);
    SetDiskSpaceFunc(FakeSpace);
    EXPECT_TRUE(CheckDiskSpace());
    EXPECT_EQ(nFakeSpaceAsked, 7);
}

// ---------------------------------------------------------------------------
// Block import

TEST_F(BlockFileTest, ImportSkipsEverythingButWholeRecords)
{
    CBlock a = MakePowBlock(10), b = MakePowBlock(11), c = MakePowBlock(12);
    const unsigned char* pchStart = Params().MessageStart();
    std::vector<unsigned char> v;

    Append(v, {0x00, pchStart[0], pchStart[1], pchStart[2], 0x17, pchStart[0], 0x42}); // garbage, near misses
    Append(v, Record(a));
    // Size 0, then a size above MAX_BLOCK_SIZE.
    Append(v, {pchStart[0], pchStart[1], pchStart[2], pchStart[3], 0, 0, 0, 0});
    Append(v, {pchStart[0], pchStart[1], pchStart[2], pchStart[3], 0x41, 0x42, 0x0f, 0x00});
    // A record whose size claims one byte more than its block, then one
    // claiming one byte less: neither is a whole record of one block, though
    // each holds a block.
    std::vector<unsigned char> vLong = Record(b);
    vLong[4]++;
    vLong.push_back(0x00);
    Append(v, vLong);
    std::vector<unsigned char> vShort = Record(b);
    vShort[4]--;
    Append(v, vShort);
    Append(v, Record(c));

    bool fRet = false;
    CLogCapture log;
    std::vector<uint256> vSeen = Import(v, &fRet);
    std::string strLog = log.Finish();
    EXPECT_EQ(vSeen, (std::vector<uint256>{a.GetHash(), c.GetHash()}));
    EXPECT_TRUE(fRet);
    EXPECT_NE(strLog.find("Loaded 2 blocks from external file in "), std::string::npos) << strLog;
    EXPECT_EQ(strLog.find("error caught during load"), std::string::npos) << strLog;
}

// Bytes after an in-range size that do not read as a block are one damaged
// record: an error line names the file and the record's offset, and the scan
// goes on at the next message start, so the blocks after it are imported.
TEST_F(BlockFileTest, ImportSkipsRecordThatIsNoBlock)
{
    CBlock a = MakePowBlock(14), c = MakePowBlock(15), d = MakePowBlock(16);
    const unsigned char* pchStart = Params().MessageStart();
    std::vector<unsigned char> vTorn = Record(d);
    vTorn.resize(vTorn.size() - 1);
    // A block whose transaction count is not in its shortest form.
    std::vector<unsigned char> vMalformed = Record(d);
    ASSERT_EQ(vMalformed[8 + 80], 1);
    vMalformed[8 + 80] = 0xfd;
    vMalformed.insert(vMalformed.begin() + 8 + 81, {0x01, 0x00});
    const unsigned int nMalformed = vMalformed.size() - 8;
    for (int i = 0; i < 4; i++)
        vMalformed[4 + i] = (unsigned char)(nMalformed >> (8 * i));
    // 131072 transactions of 15 zero bytes each: a block of about 2 MB,
    // which the file holds. Read to its end, it would merely not match its
    // size field and the scan would go on to the next record.
    std::vector<unsigned char> vEndless(8 + 80, 0x00);
    std::copy(pchStart, pchStart + 4, vEndless.begin());
    vEndless[4] = 100;
    Append(vEndless, {0xfe, 0x00, 0x00, 0x02, 0x00});
    Append(vEndless, std::vector<unsigned char>(2000000, 0x00));

    struct Case {
        const char* name;
        std::vector<unsigned char> vBad;
        bool fLast;  // the file ends with vBad
    };
    std::vector<unsigned char> vGarbage{pchStart[0], pchStart[1], pchStart[2], pchStart[3], 100, 0, 0, 0};
    Append(vGarbage, std::vector<unsigned char>(100, 0xff));
    const std::vector<Case> vCases = {
        {"plausible size, no block", vGarbage, false},
        {"malformed block", vMalformed, false},
        {"block longer than a block may be", vEndless, false},
        {"cut short by the end of the file", vTorn, true},
    };
    for (const Case& row : vCases) {
        std::vector<unsigned char> v = Record(a);
        const size_t nBadOffset = v.size();
        Append(v, row.vBad);
        if (!row.fLast)
            Append(v, Record(c));

        bool fRet = false;
        bool fReachedEnd = false;
        CLogCapture log;
        std::vector<uint256> vSeen;
        {
            const fs::path path = dir / "import.dat";
            WriteAll(path, v);
            SetImportBlockFunc([&](CBlock& block) {
                vSeen.push_back(block.GetHash());
                return true;
            });
            fRet = LoadExternalBlockFile(fopen(path.string().c_str(), "rb"), "import.dat", fReachedEnd);
            SetImportBlockFunc(nullptr);
        }
        std::string strLog = log.Finish();
        const std::vector<uint256> vExpected =
            row.fLast ? std::vector<uint256>{a.GetHash()} : std::vector<uint256>{a.GetHash(), c.GetHash()};
        EXPECT_EQ(vSeen, vExpected) << row.name;
        EXPECT_TRUE(fRet) << row.name;
        EXPECT_TRUE(fReachedEnd) << row.name;
        const std::string strError = strprintf("ERROR: LoadExternalBlockFile() : record at offset %u of import.dat does not decode (",
                                               (unsigned int)nBadOffset);
        const size_t nError = strLog.find(strError);
        EXPECT_NE(nError, std::string::npos) << row.name << "\n" << strLog;
        EXPECT_EQ(strLog.find("ERROR: ", nError + 1), std::string::npos) << row.name << "\n" << strLog;
        EXPECT_EQ(strLog.find("error caught during load"), std::string::npos) << row.name;
        EXPECT_NE(strLog.find(strprintf("Loaded %u blocks from external file in ", (unsigned int)vExpected.size())),
                  std::string::npos)
            << row.name << "\n" << strLog;
    }
}

// Where the scan goes on, fewer than nine bytes are no record: a file that
// ends in a bare record header after a block ends the scan quietly, while a
// header with one byte after it is a damaged record.
TEST_F(BlockFileTest, ImportEndsOnHeader)
{
    CBlock a = MakePowBlock(17);
    const unsigned char* pchStart = Params().MessageStart();
    for (size_t nAfter : {0u, 1u}) {
        std::vector<unsigned char> v = Record(a);
        const size_t nHeaderOffset = v.size();
        Append(v, {pchStart[0], pchStart[1], pchStart[2], pchStart[3], 100, 0, 0, 0});
        Append(v, std::vector<unsigned char>(nAfter, 0x00));

        bool fRet = false;
        CLogCapture log;
        std::vector<uint256> vSeen = Import(v, &fRet);
        const std::string strLog = log.Finish();
        EXPECT_EQ(vSeen, std::vector<uint256>{a.GetHash()}) << nAfter;
        EXPECT_TRUE(fRet) << nAfter;
        const std::string strError =
            strprintf("record at offset %u of external file does not decode", (unsigned int)nHeaderOffset);
        EXPECT_EQ(strLog.find(strError) != std::string::npos, nAfter > 0) << nAfter << "\n" << strLog;
        EXPECT_EQ(strLog.find("error caught during load"), std::string::npos) << nAfter;
    }
}

// Records straddling the 64 KiB window edges are found wherever they start.
TEST_F(BlockFileTest, ImportFindsRecordsAcrossWindowEdges)
{
    CBlock a = MakePowBlock(20);
    for (size_t nGap : {65529u, 65530u, 65531u, 65532u, 65533u, 65534u, 65535u, 65536u, 131066u}) {
        std::vector<unsigned char> v(nGap, 0x00);
        // Garbage ending in a partial message start just before the record.
        v[nGap - 1] = Params().MessageStart()[0];
        Append(v, Record(a));
        Append(v, Record(a));
        std::vector<uint256> vSeen = Import(v);
        EXPECT_EQ(vSeen, (std::vector<uint256>{a.GetHash(), a.GetHash()})) << nGap;
    }
}

// A block the consumer refuses leaves the scan on that record's size field,
// so a record hidden inside it is still found; nothing accepted is false.
TEST_F(BlockFileTest, ImportResumesInsideRefusedRecord)
{
    CBlock inner = MakePowBlock(30);
    std::vector<unsigned char> vInner = Record(inner);
    // An outer block whose coinbase script carries a whole inner record.
    CBlock outer = MakePowBlock(31);
    outer.vtx[0].vin[0].scriptSig = CScript(vInner.data(), vInner.data() + vInner.size());
    outer.hashMerkleRoot = outer.BuildMerkleTree();

    bool fRet = true;
    std::vector<uint256> vSeen = Import(Record(outer), &fRet, [&](const CBlock&) { return false; });
    EXPECT_EQ(vSeen, (std::vector<uint256>{outer.GetHash(), inner.GetHash()}));
    EXPECT_FALSE(fRet);

    // Accepted, the outer record is skipped whole: its inner record is not
    // looked at.
    vSeen = Import(Record(outer), &fRet);
    EXPECT_EQ(vSeen, std::vector<uint256>{outer.GetHash()});
    EXPECT_TRUE(fRet);
}

// The record after an accepted block is read while the consumer still holds
// that block; a refusal sends the scan back inside the refused record, where
// the record read ahead is not used. Mixed acceptances and refusals give
// what reading in turn gives.
TEST_F(BlockFileTest, ImportReadAheadFollowsRefusals)
{
    auto Outer = [](const CBlock& inner, int nSeed) {
        std::vector<unsigned char> vInner = Record(inner);
        CBlock outer = MakePowBlock(nSeed);
        outer.vtx[0].vin[0].scriptSig = CScript(vInner.data(), vInner.data() + vInner.size());
        outer.hashMerkleRoot = outer.BuildMerkleTree();
        return outer;
    };
    const CBlock inner1 = MakePowBlock(40), inner2 = MakePowBlock(41), a = MakePowBlock(42), b = MakePowBlock(43);
    const CBlock outer1 = Outer(inner1, 44), outer2 = Outer(inner2, 45);
    std::vector<unsigned char> v;
    for (const CBlock* p : {&outer1, &a, &outer2, &b, &a})
        Append(v, Record(*p));

    struct Case {
        std::set<uint256> setRefused;
        std::vector<uint256> vExpected;
    };
    const Case cases[] = {
        {{}, {outer1.GetHash(), a.GetHash(), outer2.GetHash(), b.GetHash(), a.GetHash()}},
        {{outer1.GetHash()},
         {outer1.GetHash(), inner1.GetHash(), a.GetHash(), outer2.GetHash(), b.GetHash(), a.GetHash()}},
        {{outer1.GetHash(), outer2.GetHash()},
         {outer1.GetHash(), inner1.GetHash(), a.GetHash(), outer2.GetHash(), inner2.GetHash(), b.GetHash(),
          a.GetHash()}},
        // A refused plain record: the search from inside it finds the next.
        {{b.GetHash()}, {outer1.GetHash(), a.GetHash(), outer2.GetHash(), b.GetHash(), a.GetHash()}},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        bool fRet = false;
        std::vector<uint256> vSeen =
            Import(v, &fRet, [&](const CBlock& block) { return !cases[i].setRefused.count(block.GetHash()); });
        EXPECT_EQ(vSeen, cases[i].vExpected) << i;
        EXPECT_TRUE(fRet) << i;
    }
}

// The same over a file of more records than are read ahead at once:
// refusals early, late, in a row and of every record give what reading in
// turn gives. Every third record is an outer one with a record inside.
TEST_F(BlockFileTest, ImportReadAheadFollowsRefusalsOverLongFiles)
{
    const int nItems = 60;
    std::vector<CBlock> vItems, vInners;
    std::vector<unsigned char> v;
    for (int i = 0; i < nItems; i++) {
        CBlock block = MakePowBlock(1000 + i);
        CBlock inner;
        if (i % 3 == 0) {
            inner = MakePowBlock(2000 + i);
            std::vector<unsigned char> vInner = Record(inner);
            block.vtx[0].vin[0].scriptSig = CScript(vInner.data(), vInner.data() + vInner.size());
            block.hashMerkleRoot = block.BuildMerkleTree();
        }
        vItems.push_back(block);
        vInners.push_back(inner);
        Append(v, Record(block));
    }

    std::vector<std::set<uint256>> vRefusals(5);
    for (int i = 0; i < nItems; i++) {
        const uint256 hash = vItems[i].GetHash();
        if (i % 6 == 0)
            vRefusals[1].insert(hash); // every other outer record
        if (i >= 40 && i < 47)
            vRefusals[2].insert(hash); // a late run of refusals
        if (i == 1 || i == 59)
            vRefusals[3].insert(hash);
        vRefusals[4].insert(hash);
        if (i % 3 == 0)
            vRefusals[4].insert(vInners[i].GetHash());
    }
    for (size_t nCase = 0; nCase < vRefusals.size(); nCase++) {
        const std::set<uint256>& setRefused = vRefusals[nCase];
        // Reading in turn: a refused record sends the scan inside it, where
        // only an outer record has another one.
        std::vector<uint256> vExpected;
        for (int i = 0; i < nItems; i++) {
            vExpected.push_back(vItems[i].GetHash());
            if (i % 3 == 0 && setRefused.count(vItems[i].GetHash()))
                vExpected.push_back(vInners[i].GetHash());
        }
        bool fRet = false;
        std::vector<uint256> vSeen =
            Import(v, &fRet, [&](const CBlock& block) { return !setRefused.count(block.GetHash()); });
        EXPECT_EQ(vSeen, vExpected) << nCase;
        EXPECT_EQ(fRet, nCase != 4) << nCase;
    }
}

// Offsets are 64-bit: a record beyond 4 GiB is found, and the scan ends.
TEST_F(BlockFileTest, ImportBeyondFourGiB)
{
    CBlock a = MakePowBlock(40), b = MakePowBlock(41);
    // On tmpfs the hole reads back from the shared zero page; on a disk
    // file system every page of it would be allocated and cleared.
    fs::path path = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : dir) /
                    fs::unique_path("kovrel-sparse-%%%%%%%%.dat");
    FILE* file = fopen(path.string().c_str(), "wb");
    if (!file) {
        path = dir / "sparse.dat";
        file = fopen(path.string().c_str(), "wb");
    }
    ASSERT_NE(file, nullptr);
    std::vector<unsigned char> ra = Record(a), rb = Record(b);
    ASSERT_EQ(fwrite(ra.data(), 1, ra.size(), file), ra.size());
    const off_t nFar = ((off_t)1 << 32) + 100;
    ASSERT_EQ(fseeko(file, nFar, SEEK_SET), 0);
    ASSERT_EQ(fwrite(rb.data(), 1, rb.size(), file), rb.size());
    fclose(file);

    struct RemoveOnExit {
        fs::path path;
        ~RemoveOnExit() { fs::remove(path); }
    } cleanup{path};

    std::vector<uint256> vSeen;
    SetImportBlockFunc([&](CBlock& block) {
        vSeen.push_back(block.GetHash());
        // A scan whose offset wrapped would find the first record again and
        // never end; the exception ends it instead.
        if (vSeen.size() > 2)
            throw std::runtime_error("scan found more records than the file holds");
        return true;
    });
    EXPECT_TRUE(LoadExternalBlockFile(fopen(path.string().c_str(), "rb")));
    EXPECT_EQ(vSeen, (std::vector<uint256>{a.GetHash(), b.GetHash()}));
}

TEST_F(BlockFileTest, DefaultConsumerDropsBlocks)
{
    CBlock a = MakePowBlock(50);
    fs::path path = dir / "import.dat";
    WriteAll(path, Record(a));
    CLogCapture log;
    EXPECT_FALSE(LoadExternalBlockFile(fopen(path.string().c_str(), "rb")));
    std::string strLog = log.Finish();
    EXPECT_NE(strLog.find(a.GetHash().ToString()), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("Loaded 0 blocks from external file in "), std::string::npos) << strLog;
}

// The import thread: -loadblock files in order (unreadable ones skipped),
// then "bootstrap.dat", which becomes "bootstrap.dat.old" even when none of
// its blocks was accepted; fImporting is set only while it runs.
TEST_F(BlockFileTest, ImportThread)
{
    CBlock a = MakePowBlock(60), b = MakePowBlock(61), c = MakePowBlock(62);
    WriteAll(dir / "first.dat", Record(a));
    WriteAll(dir / "second.dat", Record(b));
    std::vector<unsigned char> vBootstrap(1000, 0x77);
    Append(vBootstrap, Record(c));
    WriteAll(GetDataDir() / "bootstrap.dat", vBootstrap);
    WriteAll(GetDataDir() / "bootstrap.dat.old", {1, 2, 3});

    std::vector<uint256> vSeen;
    bool fImportingSeen = true;
    SetImportBlockFunc([&](CBlock& block) {
        vSeen.push_back(block.GetHash());
        fImportingSeen = fImportingSeen && fImporting;
        return block.GetHash() != c.GetHash();
    });

    std::vector<fs::path> vFiles{dir / "second.dat", dir / "missing.dat", dir / "first.dat"};
    CLogCapture log;
    boost::thread thread([vFiles]() { ThreadImport(vFiles); });
    thread.join();
    std::string strLog = log.Finish();

    EXPECT_EQ(vSeen, (std::vector<uint256>{b.GetHash(), a.GetHash(), c.GetHash()}));
    EXPECT_TRUE(fImportingSeen);
    EXPECT_FALSE(fImporting);
    EXPECT_FALSE(fs::exists(GetDataDir() / "bootstrap.dat"));
    EXPECT_EQ(ReadAll(GetDataDir() / "bootstrap.dat.old"), vBootstrap);
    EXPECT_NE(strLog.find("Loaded 0 blocks from external file in "), std::string::npos) << strLog;
}

// A "bootstrap.dat" whose reading fails before its end is kept for the next
// start instead of being put aside (a directory of that name opens but
// cannot be read).
TEST_F(BlockFileTest, BootstrapNotReadToItsEndIsKept)
{
    fs::create_directory(GetDataDir() / "bootstrap.dat");
    CLogCapture log;
    boost::thread thread([]() { ThreadImport({}); });
    thread.join();
    std::string strLog = log.Finish();
    EXPECT_TRUE(fs::is_directory(GetDataDir() / "bootstrap.dat"));
    EXPECT_FALSE(fs::exists(GetDataDir() / "bootstrap.dat.old"));
    EXPECT_NE(strLog.find("Deserialize or I/O error caught during load\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("not read to its end, kept for the next start\n"), std::string::npos) << strLog;
    fs::remove(GetDataDir() / "bootstrap.dat");
}

// The tree print-out: depth first from genesis; a side branch is drawn one
// column to the right before the best chain goes on in column 0.
TEST_F(BlockFileTest, PrintBlockTreeLayout)
{
    // g - a - b - d on the best chain, c a side branch after a.
    std::vector<CBlock> vBlocks;
    for (unsigned int i = 0; i < 5; i++)
        vBlocks.push_back(MakePowBlock(70 + i));
    std::vector<CBlockIndex*> vIndex;
    const int nParent[] = {-1, 0, 1, 1, 2};
    const int nHeight[] = {0, 1, 2, 2, 3};
    for (unsigned int i = 0; i < vBlocks.size(); i++) {
        unsigned int nFile, nPos;
        ASSERT_TRUE(vBlocks[i].WriteToDisk(nFile, nPos));
        CBlockIndex* pindex = new CBlockIndex(nFile, nPos, vBlocks[i]);
        pindex->pprev = nParent[i] >= 0 ? vIndex[nParent[i]] : nullptr;
        pindex->nHeight = nHeight[i];
        pindex->phashBlock = &mapBlockIndex.insert(std::make_pair(vBlocks[i].GetHash(), pindex)).first->first;
        vIndex.push_back(pindex);
    }
    vIndex[0]->pnext = vIndex[1];
    vIndex[1]->pnext = vIndex[2];
    vIndex[2]->pnext = vIndex[4];
    pindexGenesisBlock = vIndex[0];

    CLogCapture log;
    PrintBlockTree();
    std::string strLog = log.Finish();

    std::vector<std::string> vLines;
    std::istringstream ss(strLog);
    for (std::string strLine; std::getline(ss, strLine);)
        vLines.push_back(strLine);
    auto Line = [&](const std::string& strPrefix, int i) {
        return strPrefix + strprintf("%d (1,%u) %s  %08x  ", nHeight[i], vIndex[i]->nBlockPos,
                                     vBlocks[i].GetHash().ToString(), vBlocks[i].nBits);
    };
    const std::vector<std::string> vExpected = {Line("", 0), Line("", 1), "|\\", Line("| ", 3), "|",
                                                Line("", 2), Line("", 4)};
    ASSERT_EQ(vLines.size(), vExpected.size()) << strLog;
    for (unsigned int i = 0; i < vLines.size(); i++) {
        EXPECT_EQ(vLines[i].substr(0, vExpected[i].size()), vExpected[i]) << strLog;
        if (vLines[i].size() > 2) {
            EXPECT_NE(vLines[i].find("  mint    0.00  tx 1"), std::string::npos) << vLines[i];
        }
    }

    for (CBlockIndex* pindex : vIndex) {
        mapBlockIndex.erase(pindex->GetBlockHash());
        delete pindex;
    }
    pindexGenesisBlock = nullptr;
}

} // namespace
