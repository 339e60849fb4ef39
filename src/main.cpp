// main.cpp - the chain module. See main.h for its state, locks and formats.
#include "main.h"

#include "chainparams.h"
#include "checkpoints.h"
#include "checkqueue.h"
#include "fileio.h"
#include "kernel.h"
#include "key.h"
#include "protocol.h"
#include "timedata.h"
#include "txdb-leveldb.h"
#include "ui_interface.h"
#include "util.h"
#include "version.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

// ===========================================================================
// Process-wide state
// ===========================================================================

CCriticalSection cs_main;

BlockMap mapBlockIndex;
CBlockIndex* pindexGenesisBlock = nullptr;
CBlockIndex* pindexBest = nullptr;
int nBestHeight = -1;
uint256 hashBestChain = 0;
uint256 nBestChainTrust = 0;
uint256 nBestInvalidTrust = 0;
int64 nTimeBestReceived = 0;
CBlockIndex* pblockindexFBBHLast = nullptr;
std::set<std::pair<COutPoint, unsigned int> > setStakeSeen;

CScript COINBASE_FLAGS;
const std::string strMessageMagic = "Kovrel Signed Message:\n";

CBigNum bnProofOfStakeLimit(~uint256(0) >> 24);
CBigNum bnProofOfStakeLimitV2(~uint256(0) >> 48);
unsigned int nStakeTargetSpacing = 120;
int64 nTargetSpacingWorkMax = 12 * nStakeTargetSpacing;
int nCoinbaseMaturity = 80;
unsigned int nCurrentBlockFile = 1;
unsigned int nBlockCommitInterval = 500;

std::atomic<bool> fImporting(false);
bool fReindex = false;
bool fUseFastIndex = false;

// ===========================================================================
// Time rules
// ===========================================================================

bool IsProtocolV3(int64 nTime)
{
    return nTime > nHardforkTime2 || TestNet();
}

// ===========================================================================
// Transaction positions
// ===========================================================================

std::string CDiskTxPos::ToString() const
{
    return strprintf("(nFile=%u, nBlockPos=%u, nTxPos=%u)", nFile, nBlockPos, nTxPos);
}

// ===========================================================================
// Block tree nodes
// ===========================================================================

CBlockIndex::CBlockIndex(unsigned int nFileIn, unsigned int nBlockPosIn, const CBlock& block)
{
    SetNull();
    nFile = nFileIn;
    nBlockPos = nBlockPosIn;
    if (block.IsProofOfStake()) {
        SetProofOfStake();
        std::pair<COutPoint, unsigned int> stake = block.GetProofOfStake();
        prevoutStake = stake.first;
        nStakeTime = stake.second;
    }
    nVersion = block.nVersion;
    hashMerkleRoot = block.hashMerkleRoot;
    nTime = block.nTime;
    nBits = block.nBits;
    nNonce = block.nNonce;
}

CBlockHeader CBlockIndex::GetBlockHeader() const
{
    CBlockHeader block;
    block.nVersion = nVersion;
    if (pprev)
        block.hashPrevBlock = pprev->GetBlockHash();
    block.hashMerkleRoot = hashMerkleRoot;
    block.nTime = nTime;
    block.nBits = nBits;
    block.nNonce = nNonce;
    return block;
}

const CBlockIndex* CBlockIndex::GetAncestor(int nHeightIn) const
{
    if (nHeightIn < 0 || nHeightIn > nHeight)
        return nullptr;
    const CBlockIndex* pindex = this;
    while (pindex && pindex->nHeight > nHeightIn)
        pindex = pindex->pskip && pindex->pskip->nHeight >= nHeightIn ? pindex->pskip : pindex->pprev;
    return pindex;
}

CBlockIndex* CBlockIndex::GetAncestor(int nHeightIn)
{
    return const_cast<CBlockIndex*>(static_cast<const CBlockIndex*>(this)->GetAncestor(nHeightIn));
}

void CBlockIndex::BuildSkip()
{
    pskip = pprev ? pprev->GetAncestor(nHeight & (nHeight - 1)) : nullptr;
}

bool CBlockIndex::IsInMainChain() const
{
    return pnext != nullptr || this == pindexBest;
}

int64 CBlockIndex::GetMedianTimePast() const
{
    int64 pmedian[nMedianTimeSpan];
    int64* pbegin = &pmedian[nMedianTimeSpan];
    int64* pend = &pmedian[nMedianTimeSpan];

    const CBlockIndex* pindex = this;
    for (int i = 0; i < nMedianTimeSpan && pindex; i++, pindex = pindex->pprev)
        *(--pbegin) = pindex->GetBlockTime();

    std::sort(pbegin, pend);
    return pbegin[(pend - pbegin) / 2];
}

int64 CBlockIndex::GetPastTimeLimit() const
{
    if (nTime > nHardforkTime2 || TestNet())
        return GetBlockTime();
    return GetMedianTimePast();
}

uint256 CBlockIndex::GetBlockTrust() const
{
    // The trust depends on nBits alone, which neighbouring blocks share (it
    // changes by retargeting, a little per block at most): each thread keeps
    // its last answer and skips the big-number division when nBits repeats.
    struct CLastTrust {
        bool fSet = false;
        unsigned int nBits = 0;
        uint256 nTrust;
    };
    thread_local CLastTrust last;
    if (last.fSet && last.nBits == nBits)
        return last.nTrust;

    CBigNum bnTarget;
    bnTarget.SetCompact(nBits);
    uint256 nTrust = 0;
    if (bnTarget > 0)
        nTrust = ((CBigNum(1) << 256) / (bnTarget + 1)).getuint256();
    last.fSet = true;
    last.nBits = nBits;
    last.nTrust = nTrust;
    return nTrust;
}

std::string CBlockIndex::ToString() const
{
    return strprintf("CBlockIndex(hash=%s, nHeight=%d, hashPrev=%s, nFile=%u, nBlockPos=%u, nMint=%s, "
                     "nMoneySupply=%s, nFlags=%s%s%s, nStakeModifier=%016x, hashProof=%s, prevoutStake=%s, "
                     "nStakeTime=%u, hashMerkleRoot=%s, onMainChain=%d)",
                     phashBlock ? phashBlock->ToString() : std::string("(none)"), nHeight,
                     (pprev && pprev->phashBlock) ? pprev->GetBlockHash().ToString() : uint256(0).ToString(), nFile, nBlockPos,
                     FormatMoney(nMint), FormatMoney(nMoneySupply), IsProofOfStake() ? "PoS" : "PoW",
                     GetStakeEntropyBit() ? "+entropy" : "", GeneratedStakeModifier() ? "+modifier" : "",
                     nStakeModifier, hashProof.ToString(), prevoutStake.ToString(), nStakeTime,
                     hashMerkleRoot.ToString(), IsInMainChain() ? 1 : 0);
}

uint256 CDiskBlockIndex::GetBlockHash()
{
    // An old record's stored hash was checked when it was written; trusting
    // it makes loading a long chain cheap. Recent blocks may still be
    // reorganised away, so they are always rehashed.
    if (fUseFastIndex && (int64)nTime < GetAdjustedTime() - 24 * 60 * 60 && blockHash != 0)
        return blockHash;

    CBlockHeader block;
    block.nVersion = nVersion;
    block.hashPrevBlock = hashPrev;
    block.hashMerkleRoot = hashMerkleRoot;
    block.nTime = nTime;
    block.nBits = nBits;
    block.nNonce = nNonce;
    blockHash = block.GetHash();
    return blockHash;
}

// ===========================================================================
// Block locators
// ===========================================================================

CBlockLocator::CBlockLocator(const uint256& hashBlock)
{
    BlockMap::const_iterator mi = mapBlockIndex.find(hashBlock);
    if (mi != mapBlockIndex.end())
        Set(mi->second);
}

void CBlockLocator::Set(const CBlockIndex* pindex)
{
    vHave.clear();
    int nStep = 1;
    while (pindex) {
        vHave.push_back(pindex->GetBlockHash());

        // Twelve hashes one block apart, then the gap doubles each time.
        // nStep blocks back along pprev, through the skip links: none when
        // that is past the start of the tree.
        pindex = pindex->nHeight >= nStep ? pindex->GetAncestor(pindex->nHeight - nStep) : nullptr;
        if (vHave.size() > 10)
            nStep *= 2;
    }
    vHave.push_back(Params().HashGenesisBlock());
}

CBlockIndex* CBlockLocator::GetBlockIndex() const
{
    for (const uint256& hash : vHave) {
        BlockMap::const_iterator mi = mapBlockIndex.find(hash);
        if (mi != mapBlockIndex.end()) {
            CBlockIndex* pindex = mi->second;
            if (pindex->IsInMainChain())
                return pindex;
        }
    }
    return pindexGenesisBlock;
}

// ===========================================================================
// Block files
// ===========================================================================

static boost::filesystem::path BlockFilePath(unsigned int nFile)
{
    return GetDataDir() / strprintf("blk%04u.dat", nFile);
}

FILE* OpenBlockFile(unsigned int nFile, unsigned int nBlockPos, const char* pszMode)
{
    if (nFile == 0 || nFile == (unsigned int)-1)
        return nullptr;
    FILE* file = FileIO().Open(BlockFilePath(nFile), pszMode);
    if (!file)
        return nullptr;
    if (nBlockPos != 0 && !strchr(pszMode, 'a') && !strchr(pszMode, 'w')) {
        if (fseeko(file, (off_t)nBlockPos, SEEK_SET) != 0) {
            FileIO().Close(file);
            return nullptr;
        }
    }
    return file;
}

namespace {

// A block file kept open from one use to the next instead of being opened,
// sought and closed for each. It stays the file of block file nFile at the
// path it had when opened, through the file seam of that time, and only
// while it is still the file found at that path (the same inode: a file
// removed or replaced behind the node is opened afresh). pclose says how it
// goes away.
struct CKeptBlockFile {
    FILE* file = nullptr;
    unsigned int nFile = 0;
    std::string strPath;
    uint64 nSeamGeneration = 0;
    dev_t dev = 0;
    ino_t ino = 0;

    // Whether it is still block file nFileIn at strPathIn; if so, nSizeRet
    // is the file's size.
    bool StillValid(unsigned int nFileIn, const std::string& strPathIn, off_t& nSizeRet) const
    {
        if (file == nullptr || nFile != nFileIn || strPath != strPathIn || nSeamGeneration != FileIOGeneration())
            return false;
        struct stat st;
        if (stat(strPath.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino)
            return false;
        nSizeRet = st.st_size;
        return true;
    }

    // Block file nFileIn (at strPathIn) opened in pszMode through the seam
    // and kept, in place of what was kept (closed with pclose); nSizeRet is
    // its size. Null when it cannot be opened.
    FILE* Open(unsigned int nFileIn, const std::string& strPathIn, const char* pszMode, off_t& nSizeRet,
               bool (*pclose)(FILE*))
    {
        Close(pclose);
        const uint64 nSeamGenerationIn = FileIOGeneration();
        FILE* fileIn = OpenBlockFile(nFileIn, 0, pszMode);
        if (fileIn == nullptr)
            return nullptr;
        struct stat st;
        if (fstat(fileno(fileIn), &st) != 0) {
            pclose(fileIn);
            return nullptr;
        }
        nSizeRet = st.st_size;
        *this = CKeptBlockFile();
        file = fileIn;
        nFile = nFileIn;
        strPath = strPathIn;
        nSeamGeneration = nSeamGenerationIn;
        dev = st.st_dev;
        ino = st.st_ino;
        return file;
    }

    void Close(bool (*pclose)(FILE*))
    {
        if (file != nullptr)
            pclose(file);
        *this = CKeptBlockFile();
    }
};

// A written file goes away through the seam, so that a replacement sees the
// whole life of the file; a file only read goes the way every read block
// file does (CAutoFile).
bool CloseWritten(FILE* file) { return FileIO().Close(file); }
bool CloseRead(FILE* file) { return fclose(file) == 0; }

// The block file records are appended to. Its stdio buffer is empty between
// records: every record is flushed. Guarded by cs_main, like every block
// write.
CKeptBlockFile appendFile GUARDED_BY(cs_main);

// The block file ReadFromDisk reads from: a peer downloading the chain asks
// for blocks in the order they were written, and opening, seeking and
// closing the file for each block cost the serving thread more than reading
// it. Its buffered input is dropped before every read, so bytes written
// again since (records dropped by a power loss and written anew) are read
// afresh. Guarded by csRead, a leaf: block reads take no other lock while
// they hold it.
CMutex csRead;
CKeptBlockFile readFile GUARDED_BY(csRead);

// The block file nFile opened for appending: the kept one when it is still
// valid, otherwise opened (and kept). nSizeRet is its size, the offset the
// next record lands at: the file is opened for appending and its stdio
// buffer is empty, so the size the system reports is its end (which spares
// a seek, and the status call it makes, per record). Null when it cannot be
// opened.
FILE* AppendFileFor(unsigned int nFile, off_t& nSizeRet) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    const std::string strPath = BlockFilePath(nFile).string();
    if (appendFile.StillValid(nFile, strPath, nSizeRet))
        return appendFile.file;
    return appendFile.Open(nFile, strPath, "ab", nSizeRet, CloseWritten);
}

// How a read of a block file went.
enum class BlockRead { OK, NO_FILE, NO_SEEK, BAD_DATA };

// Positions block file nFile at nPos and hands it to read, which
// deserializes from it (and may throw): the kept read file, or a file opened
// afresh when that one is no longer valid.
template <typename F>
BlockRead ReadBlockFileAt(unsigned int nFile, uint64 nPos, F read)
{
    if (nFile == 0 || nFile == (unsigned int)-1)
        return BlockRead::NO_FILE;
    CMutexGuard lock(csRead);
    const std::string strPath = BlockFilePath(nFile).string();
    off_t nSize = 0;
    FILE* file = readFile.StillValid(nFile, strPath, nSize) ? readFile.file
                                                           : readFile.Open(nFile, strPath, "rb", nSize, CloseRead);
    if (file == nullptr)
        return BlockRead::NO_FILE;
    // A seekable input stream drops what it buffered (fflush) and reads
    // from the new offset afresh.
    if (fflush(file) != 0 || fseeko(file, (off_t)nPos, SEEK_SET) != 0) {
        readFile.Close(CloseRead);
        return BlockRead::NO_SEEK;
    }
    // The file stays kept whatever read does; a failed read leaves the
    // stream's error or end flag set.
    CAutoFile filein(file, SER_DISK, CLIENT_VERSION);
    struct CKeep {
        CAutoFile& filein;
        ~CKeep() { clearerr(filein.release()); }
    } keep{filein};
    try {
        read(filein);
    } catch (const std::exception&) {
        return BlockRead::BAD_DATA;
    }
    return BlockRead::OK;
}

} // namespace

namespace {

// Block files (by path) holding flushed data that was never synced, under a
// leaf lock: the database's background thread syncs them while block
// writers, under cs_main, add to the set. Never destroyed: that thread may
// still sync while the process exits.
struct CUnsyncedBlockFiles {
    CMutex cs;
    std::set<std::string> setPaths GUARDED_BY(cs);
};
CUnsyncedBlockFiles& UnsyncedBlockFiles()
{
    static CUnsyncedBlockFiles* p = new CUnsyncedBlockFiles();
    return *p;
}

void NoteBlockFileWritten(const std::string& strPath, bool fCommitted)
{
    CUnsyncedBlockFiles& unsynced = UnsyncedBlockFiles();
    CMutexGuard lock(unsynced.cs);
    if (fCommitted)
        unsynced.setPaths.erase(strPath);
    else
        unsynced.setPaths.insert(strPath);
}

} // namespace

bool CommitBlockFiles(bool fAll)
{
    CUnsyncedBlockFiles& unsynced = UnsyncedBlockFiles();
    CMutexGuard lock(unsynced.cs);
    std::set<std::string>& setUnsyncedBlockFiles = unsynced.setPaths;
    if (fAll) {
        // Block files are numbered from 1 without gaps.
        for (unsigned int nFile = 1; nFile != 0xFFFFFFFF; nFile++) {
            const boost::filesystem::path path = BlockFilePath(nFile);
            boost::system::error_code ec;
            if (!boost::filesystem::exists(path, ec))
                break;
            setUnsyncedBlockFiles.insert(path.string());
        }
    }
    bool fOk = true;
    for (auto it = setUnsyncedBlockFiles.begin(); it != setUnsyncedBlockFiles.end();) {
        // A handle of its own: the appending one belongs to the writer, under
        // cs_main. Records are flushed whole, so the operating system holds
        // every record an index batch can name; syncing through any handle
        // makes them durable.
        FILE* file = FileIO().Open(*it, "rb");
        if (file == nullptr) {
            if (errno == ENOENT) {
                // Gone (a data directory removed): nothing left to keep.
                it = setUnsyncedBlockFiles.erase(it);
                continue;
            }
            fOk = error("CommitBlockFiles() : cannot open %s: %s", *it, strerror(errno));
            ++it;
            continue;
        }
        bool fSynced = FileIO().Sync(file);
        const int nErr = errno;
        FileIO().Close(file);
        // A block "file" that is a device or on a file system that keeps
        // nothing to sync: there is nothing more to make durable.
        if (!fSynced && (nErr == EINVAL || nErr == EROFS))
            fSynced = true;
        if (!fSynced) {
            fOk = error("CommitBlockFiles() : cannot sync %s: %s", *it, strerror(nErr));
            ++it;
            continue;
        }
        it = setUnsyncedBlockFiles.erase(it);
    }
    return fOk;
}

void CloseBlockFiles()
{
    appendFile.Close(CloseWritten);
    CMutexGuard lock(csRead);
    readFile.Close(CloseRead);
}

FILE* AppendBlockFile(unsigned int& nFileRet, uint64& nEndRet)
{
    nFileRet = 0;
    nEndRet = 0;
    while (true) {
        off_t nSize = 0;
        FILE* file = AppendFileFor(nCurrentBlockFile, nSize);
        if (!file)
            return nullptr;
        if ((uint64)nSize < MAX_BLOCKFILE_SIZE) {
            nFileRet = nCurrentBlockFile;
            nEndRet = (uint64)nSize;
            return file;
        }
        CloseBlockFiles();
        nCurrentBlockFile++;
    }
}

void AbortNode(const std::string& strMessage)
{
    // Only the first failure is shown: the writes that fail after it, while
    // the node stops, add nothing.
    if (fShutdownOnFailure.exchange(true)) {
        LogPrintf("*** %s\n", strMessage);
        StartShutdownOnFailure();
        return;
    }
    strMiscWarning = strMessage;
    LogPrintf("*** %s\n", strMessage);
    uiInterface.ThreadSafeMessageBox(strMessage, "", CClientUIInterface::MSG_ERROR);
    StartShutdownOnFailure();
}

// A block write that failed (errno nErr): the node cannot go on storing
// blocks, so it stops. Returns false.
static bool BlockWriteFailed(const char* pszError, int nErr)
{
    error("%s", pszError);
    AbortNode(strprintf(_("Error: A block could not be written to disk: %s"), strerror(nErr)));
    return false;
}

bool CBlock::WriteToDisk(unsigned int& nFileRet, unsigned int& nBlockPosRet) const
{
    uint64 nFileOutPos = 0;
    FILE* fileout = AppendBlockFile(nFileRet, nFileOutPos);
    if (!fileout)
        return BlockWriteFailed("CBlock::WriteToDisk() : AppendBlockFile failed", errno);

    // The whole record is serialized first and handed to the file in one
    // write: record header (message start, then the size of the block that
    // follows), then the block.
    unsigned int nSize = ::GetSerializeSize(*this, SER_DISK, CLIENT_VERSION);
    CDataStream ssRecord(SER_DISK, CLIENT_VERSION);
    ssRecord.reserve(8 + nSize);
    unsigned char pchMessageStart[4];
    memcpy(pchMessageStart, Params().MessageStart(), sizeof(pchMessageStart));
    ssRecord << CFlatData(pchMessageStart) << nSize << *this;
    nBlockPosRet = (unsigned int)(nFileOutPos + 8);

    // Much of the record may still be in the stdio buffer: a full disk or an
    // I/O error shows only when it is flushed, and the block must not be
    // indexed then. During the initial download only every
    // nBlockCommitInterval-th block is forced to disk; the others stay in
    // the operating system's cache until it writes them or the block
    // database syncs (CommitBlockFiles). A commit that fails is a failed
    // write: the block may not survive a power loss. After a failure the
    // file is closed, so that the next record starts from a file opened
    // afresh.
    const bool fInitialDownload = IsInitialBlockDownload();
    const bool fCommit = !fInitialDownload || nBlockCommitInterval == 0 ||
                         (nBestHeight + 1) % nBlockCommitInterval == 0;
    if (!FileIO().Write(fileout, &ssRecord[0], ssRecord.size()) || !FileIO().Flush(fileout) ||
        (fCommit && !FileCommit(fileout))) {
        const int nErr = errno;
        CloseBlockFiles();
        return BlockWriteFailed("CBlock::WriteToDisk() : write failed", nErr);
    }
    // An uncommitted block is remembered, to be synced before the database
    // next makes any of its own writes durable. After the initial download
    // the index batch that stores a block is synced too, so that the new
    // best block survives a power loss; during it the database's own
    // compactions make the index durable (a sync per batch would cost the
    // download more than the blocks it keeps).
    NoteBlockFileWritten(appendFile.strPath, fCommit);
    if (fCommit && !fInitialDownload)
        RequestTxDBSync();
    return true;
}

bool CBlock::ReadFromDisk(unsigned int nFile, unsigned int nBlockPos, bool fReadTransactions)
{
    SetNull();

    const BlockRead result = ReadBlockFileAt(nFile, nBlockPos, [&](CAutoFile& filein) {
        if (!fReadTransactions)
            filein.SetType(filein.GetType() | SER_BLOCKHEADERONLY);
        filein >> *this;
    });
    if (result == BlockRead::NO_FILE || result == BlockRead::NO_SEEK)
        return error("CBlock::ReadFromDisk() : OpenBlockFile failed");
    if (result == BlockRead::BAD_DATA)
        return error("%s() : deserialize or I/O error", "bool CBlock::ReadFromDisk(unsigned int, unsigned int, bool)");

    // The genesis blocks were never mined to their own targets.
    if (fReadTransactions && IsProofOfWork() && GetHash() != Params().HashGenesisBlock() &&
        !CheckProofOfWork(GetPoWHash(), nBits))
        return error("CBlock::ReadFromDisk() : errors in block header");
    return true;
}

bool CBlock::ReadFromDisk(const CBlockIndex* pindex, bool fReadTransactions)
{
    if (!fReadTransactions) {
        *this = CBlock(pindex->GetBlockHeader());
        return true;
    }
    if (!ReadFromDisk(pindex->nFile, pindex->nBlockPos, fReadTransactions))
        return false;
    if (GetHash() != pindex->GetBlockHash())
        return error("CBlock::ReadFromDisk() : GetHash() doesn't match index");
    return true;
}

bool CTransaction::ReadFromDisk(CDiskTxPos pos, FILE** pfileRet)
{
    if (pfileRet == nullptr) {
        const BlockRead result = ReadBlockFileAt(pos.nFile, pos.nTxPos, [&](CAutoFile& filein) { filein >> *this; });
        if (result == BlockRead::NO_FILE)
            return error("CTransaction::ReadFromDisk() : OpenBlockFile failed");
        if (result == BlockRead::NO_SEEK)
            return error("CTransaction::ReadFromDisk() : fseek failed");
        if (result == BlockRead::BAD_DATA)
            return error("%s() : deserialize or I/O error", "bool CTransaction::ReadFromDisk(CDiskTxPos, FILE**)");
        return true;
    }

    // The caller keeps the file (to write to it): one of its own.
    CAutoFile filein(OpenBlockFile(pos.nFile, 0, "rb+"), SER_DISK, CLIENT_VERSION);
    if (!filein)
        return error("CTransaction::ReadFromDisk() : OpenBlockFile failed");

    if (fseeko(filein, (off_t)pos.nTxPos, SEEK_SET) != 0)
        return error("CTransaction::ReadFromDisk() : fseek failed");

    try {
        filein >> *this;
    } catch (const std::exception&) {
        return error("%s() : deserialize or I/O error", "bool CTransaction::ReadFromDisk(CDiskTxPos, FILE**)");
    }

    if (fseeko(filein, (off_t)pos.nTxPos, SEEK_SET) != 0)
        return error("CTransaction::ReadFromDisk() : second fseek failed");
    *pfileRet = filein.release();
    return true;
}

bool CTransaction::ReadFromDisk(CTxDB& txdb, COutPoint prevout, CTxIndex& txindexRet)
{
    SetNull();
    if (!txdb.ReadTxIndex(prevout.hash, txindexRet))
        return false;
    if (!ReadFromDisk(txindexRet.pos) || prevout.n >= vout.size()) {
        SetNull();
        return false;
    }
    return true;
}

bool CTransaction::ReadFromDisk(CTxDB& txdb, COutPoint prevout)
{
    CTxIndex txindex;
    return ReadFromDisk(txdb, prevout, txindex);
}

bool CTransaction::ReadFromDisk(COutPoint prevout)
{
    CTxDB txdb("r");
    CTxIndex txindex;
    return ReadFromDisk(txdb, prevout, txindex);
}

// ===========================================================================
// Free disk space
// ===========================================================================

static uint64 FileSystemSpace(const boost::filesystem::path& path)
{
    return boost::filesystem::space(path).available;
}

static DiskSpaceFunc pDiskSpaceFunc = FileSystemSpace;

namespace {

// The file system's last answer, so that a run of block writes far from the
// limit does not ask it once per block. csDiskSpace is a leaf.
CMutex csDiskSpace;
bool fDiskSpaceKnown GUARDED_BY(csDiskSpace) = false;
uint64 nDiskSpaceKnown GUARDED_BY(csDiskSpace) = 0;   // bytes available at the last query
uint64 nDiskSpaceClaimed GUARDED_BY(csDiskSpace) = 0; // bytes checked for since that query
std::chrono::steady_clock::time_point timeDiskSpaceQueried GUARDED_BY(csDiskSpace);

// The answer stands in for a query while it is younger than this and left
// this much beyond what the checks since then asked for.
const std::chrono::milliseconds nDiskSpaceMaxAge(1000);
const uint64 nDiskSpaceSlack = 256 * 1024 * 1024;

void ForgetDiskSpace()
{
    CMutexGuard lock(csDiskSpace);
    fDiskSpaceKnown = false;
}

} // namespace

DiskSpaceFunc SetDiskSpaceFunc(DiskSpaceFunc func)
{
    DiskSpaceFunc prev = pDiskSpaceFunc;
    pDiskSpaceFunc = func ? func : FileSystemSpace;
    ForgetDiskSpace();
    return prev;
}

bool CheckDiskSpace(uint64 nAdditionalBytes)
{
    const uint64 nNeeded = (uint64)nMinDiskSpace + nAdditionalBytes;
    {
        CMutexGuard lock(csDiskSpace);
        if (fDiskSpaceKnown && std::chrono::steady_clock::now() - timeDiskSpaceQueried < nDiskSpaceMaxAge &&
            nDiskSpaceKnown >= nDiskSpaceClaimed + nNeeded + nDiskSpaceSlack) {
            nDiskSpaceClaimed += nAdditionalBytes;
            return true;
        }
    }

    uint64 nFreeBytesAvailable = pDiskSpaceFunc(GetDataDir());
    {
        CMutexGuard lock(csDiskSpace);
        fDiskSpaceKnown = true;
        nDiskSpaceKnown = nFreeBytesAvailable;
        nDiskSpaceClaimed = nAdditionalBytes;
        timeDiskSpaceQueried = std::chrono::steady_clock::now();
    }

    if (nFreeBytesAvailable < nNeeded) {
        ForgetDiskSpace();
        std::string strMessage = _("Error: Disk space is low!");
        strMiscWarning = strMessage;
        LogPrintf("*** %s\n", strMessage);
        uiInterface.ThreadSafeMessageBox(strMessage, "", CClientUIInterface::MSG_ERROR);
        StartShutdownOnFailure();
        return false;
    }
    return true;
}

// ===========================================================================
// Block import
// ===========================================================================

static bool DropImportedBlock(CBlock& block)
{
    LogPrintf("LoadExternalBlockFile() : no block consumer, dropped block %s\n", block.GetHash().ToString());
    return false;
}

static ImportBlockFunc importBlockFunc = DropImportedBlock;

ImportBlockFunc SetImportBlockFunc(ImportBlockFunc func)
{
    ImportBlockFunc prev = importBlockFunc;
    importBlockFunc = func ? func : ImportBlockFunc(DropImportedBlock);
    return prev;
}

namespace {

// An I/O failure of the import file (as opposed to bytes that are not a
// record): it ends the scan of that file.
struct ImportIOError : public std::ios_base::failure {
    explicit ImportIOError(const char* psz) : std::ios_base::failure(psz) {}
};

// Reads at 64-bit offset nPos; returns the count read (short only at the end
// of the file). Throws ImportIOError when seeking or reading fails.
size_t ReadImportAt(FILE* file, uint64 nPos, unsigned char* pch, size_t nSize)
{
    if (nPos > (uint64)std::numeric_limits<off_t>::max() || fseeko(file, (off_t)nPos, SEEK_SET) != 0)
        throw ImportIOError("LoadExternalBlockFile() : seek failed");
    size_t nRead = fread(pch, 1, nSize, file);
    if (nRead < nSize && ferror(file))
        throw ImportIOError("LoadExternalBlockFile() : read failed");
    return nRead;
}

// A deserialization stream over the block that follows a record's size
// field, read on from the import file's current position. The block is not
// cut at the record's size: the caller compares the bytes it took
// (BytesRead) with the size field. Reading stops at MAX_BLOCK_SIZE bytes,
// since no block is longer, and at the end of the file; both fail like
// reading past the end of data.
class CImportBlockStream
{
    FILE* file;
    uint64 nBytesRead;
    int nType;
    int nVersion;

public:
    CImportBlockStream(FILE* fileIn, int nTypeIn, int nVersionIn)
        : file(fileIn), nBytesRead(0), nType(nTypeIn), nVersion(nVersionIn)
    {
    }

    void read(char* pch, size_t nSize)
    {
        if (nSize > MAX_BLOCK_SIZE - nBytesRead)
            throw std::ios_base::failure("CImportBlockStream::read() : longer than a block may be");
        size_t nRead = fread(pch, 1, nSize, file);
        nBytesRead += nRead;
        if (nRead != nSize) {
            if (ferror(file))
                throw ImportIOError("LoadExternalBlockFile() : read failed");
            throw std::ios_base::failure("CImportBlockStream::read() : end of file");
        }
    }

    template <typename T>
    CImportBlockStream& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj, nType, nVersion);
        return *this;
    }

    uint64 BytesRead() const { return nBytesRead; }
    int GetType() const { return nType; }
    int GetVersion() const { return nVersion; }
};

// Finds the next message start at or after nPos. On success nPos is the
// offset just after it (the record's size field); false when the file ends
// first. The file is read forward in windows of vWindow's size; each window
// starts with the last three bytes of the one before, so a message start
// across a window edge is found and every offset is examined exactly once.
bool FindNextRecordStart(FILE* file, uint64& nPos, std::vector<unsigned char>& vWindow)
{
    const MessageStartChars& pchMessageStart = Params().MessageStart();
    const size_t nKeep = sizeof(pchMessageStart) - 1;
    size_t nHave = ReadImportAt(file, nPos, vWindow.data(), vWindow.size());
    while (true) {
        if (nHave <= 8)
            return false;
        // A candidate needs all four bytes inside this window.
        const unsigned char* pbegin = vWindow.data();
        const unsigned char* pend = pbegin + nHave - nKeep;
        const unsigned char* p = pbegin;
        while ((p = (const unsigned char*)memchr(p, pchMessageStart[0], pend - p)) != nullptr) {
            if (memcmp(p, pchMessageStart, sizeof(pchMessageStart)) == 0) {
                nPos += (p - pbegin) + sizeof(pchMessageStart);
                return true;
            }
            p++;
        }
        if (nHave < vWindow.size())
            return false; // end of file: the rest is too short for a record
        nPos += nHave - nKeep;
        memmove(vWindow.data(), pend, nKeep);

        boost::this_thread::interruption_point();
        size_t nRead = fread(vWindow.data() + nKeep, 1, vWindow.size() - nKeep, file);
        if (nRead < vWindow.size() - nKeep && ferror(file))
            throw ImportIOError("LoadExternalBlockFile() : read failed");
        nHave = nKeep + nRead;
    }
}

// What the scan finds searching from one offset: the next record's size
// field and, for an in-range size, what its bytes decode to. Reading has no
// effect beyond the file's position, so it may run ahead of the consumer.
struct CImportRecord {
    uint64 nSearch = 0;          // where the search started
    bool fFound = false;         // false: the file ends before a whole record header
    uint64 nPos = 0;             // offset of the record's size field
    unsigned int nSize = 0;      // the size field
    bool fSizeInRange = false;   // 0 < nSize <= MAX_BLOCK_SIZE; only then was a block read
    bool fDecoded = false;       // the bytes after it read as a block
    std::string strDecodeError;  // !fDecoded: why not
    uint64 nBytesRead = 0;       // the bytes the block took
    CBlock block;
};

// Fills rec with the record found searching from nSearch. Throws
// ImportIOError when the file cannot be read.
void ReadImportRecord(FILE* file, int nType, int nVersion, uint64 nSearch, std::vector<unsigned char>& vWindow,
                      CImportRecord& rec)
{
    rec.nSearch = nSearch;
    rec.fFound = rec.fSizeInRange = rec.fDecoded = false;
    rec.strDecodeError.clear();
    rec.nSize = 0;
    rec.nBytesRead = 0;
    rec.block.SetNull();
    uint64 nPos = nSearch;
    // Records mostly follow one another, so the search usually starts on a
    // message start: then its header is all that is read (through the
    // file's buffer, which the block goes on to use), not a whole window.
    unsigned char pchHeader[8];
    const unsigned char* pchSize = pchHeader + 4;
    if (ReadImportAt(file, nPos, pchHeader, sizeof(pchHeader)) == sizeof(pchHeader) &&
        memcmp(pchHeader, Params().MessageStart(), 4) == 0) {
        nPos += 4;
        // As in the search, a header with no byte after it is no record.
        const int ch = getc(file);
        if (ch == EOF) {
            if (ferror(file))
                throw ImportIOError("LoadExternalBlockFile() : read failed");
            return;
        }
        ungetc(ch, file);
    } else {
        if (!FindNextRecordStart(file, nPos, vWindow))
            return;
        if (ReadImportAt(file, nPos, pchHeader + 4, 4) < 4)
            return; // the file ends inside the record header
    }
    rec.nPos = nPos;
    rec.fFound = true;
    rec.nSize = (unsigned int)pchSize[0] | ((unsigned int)pchSize[1] << 8) | ((unsigned int)pchSize[2] << 16) |
                ((unsigned int)pchSize[3] << 24);
    if (rec.nSize == 0 || rec.nSize > MAX_BLOCK_SIZE)
        return;
    rec.fSizeInRange = true;
    CImportBlockStream stream(file, nType, nVersion);
    try {
        stream >> rec.block;
        rec.fDecoded = true;
    } catch (const ImportIOError&) {
        throw;
    } catch (const std::exception& e) {
        rec.strDecodeError = e.what();
    }
    rec.nBytesRead = stream.BytesRead();
}

// Where the scan searches next after rec when it accepts rec's block: past a
// whole block, otherwise from the record's size field (the scan passes over
// a damaged record by searching on from inside it). Meaningless for a record
// not found.
uint64 SearchAfterAccepted(const CImportRecord& rec)
{
    const bool fWhole = rec.fSizeInRange && rec.fDecoded && rec.nBytesRead == rec.nSize;
    return fWhole ? rec.nPos + 4 + rec.nSize : rec.nPos;
}

// Reads the records of the import file ahead, on a thread of its own, while
// the consumer takes blocks under cs_main (connecting them, their signature
// checks included). The read is a guess: a run of records, each searched
// for where the scan goes on when the block before it is accepted
// (SearchAfterAccepted); the scan takes the first record of the run only if
// it searches from there (Take), and otherwise the run is dropped and the
// scan reads for itself. (The connection of the block in hand may take the
// next one a little earlier through the scan, see CImportNextOffer.)
//
// Up to nMaxQueued records (and, past the first, nMaxQueuedBytes bytes of
// blocks) wait read: the reader parks when the queue is full and is woken
// only when it has drained to half, and the consumer is woken only when it
// waits on an empty queue, so a steady import crosses threads a few times
// per nMaxQueued blocks instead of twice per block.
//
// The two threads never use the file at once: the scan stops the run and
// waits for the reader (Take, Start, the destructor) before it reads or
// closes the file itself. Nothing is logged here: the scan reports what it
// takes, so the log is the same as reading in turn.
class CImportReadAhead
{
public:
    static constexpr size_t nMaxQueued = 16;
    static constexpr uint64 nMaxQueuedBytes = 8 << 20;

    CImportReadAhead(FILE* fileIn, int nTypeIn, int nVersionIn)
        : file(fileIn), nType(nTypeIn), nVersion(nVersionIn), vWindow(IMPORT_SCAN_WINDOW)
    {
        thread = std::thread([this]() {
            RenameThread("Kovrel-loadread");
            Run();
        });
    }
    ~CImportReadAhead()
    {
        {
            CMutexGuard lock(cs);
            fQuit = true;
        }
        condReader.notify_all();
        thread.join();
    }
    CImportReadAhead(const CImportReadAhead&) = delete;
    CImportReadAhead& operator=(const CImportReadAhead&) = delete;

    // Makes the next record not taken the one found searching from nSearch:
    // nothing to do when the run already goes on there, otherwise a new run
    // starts there (the old one dropped).
    void Start(uint64 nSearch)
    {
        CMutexGuard lock(cs);
        if (fRun && !(nQueued == 0 && fRunEnded) && NextSearch() == nSearch)
            return;
        StopRun(lock);
        fRun = true;
        fRunEnded = false;
        nNextSearch = nSearch;
        condReader.notify_all();
    }

    // When the next record of the run is the one found searching from
    // nSearch, waits for it if need be and moves it to rec (or throws the
    // I/O error of its read), and returns true. Otherwise stops the run and
    // returns false; the file is then the caller's until the next Start.
    bool Take(uint64 nSearch, CImportRecord& rec)
    {
        CMutexGuard lock(cs);
        if (!fRun)
            return false;
        while (nQueued == 0 && !fRunEnded) {
            fConsumerWaits = true;
            lock.Wait(condConsumer);
            fConsumerWaits = false;
        }
        if (nQueued == 0 || slots[nFirst].rec.nSearch != nSearch) {
            StopRun(lock);
            return false;
        }
        CSlot& slot = slots[nFirst];
        if (slot.pex) {
            std::exception_ptr pex = std::exchange(slot.pex, nullptr);
            StopRun(lock);
            std::rethrow_exception(pex);
        }
        std::swap(rec, slot.rec);
        nQueuedBytes -= slot.nBytes;
        nFirst = (nFirst + 1) % nMaxQueued;
        nQueued--;
        if (fReaderParked && nQueued <= nMaxQueued / 2 && nQueuedBytes <= nMaxQueuedBytes / 2)
            condReader.notify_all();
        return true;
    }

private:
    // A record read ahead, or the I/O error its read ended with.
    struct CSlot {
        CImportRecord rec;
        std::exception_ptr pex;
        uint64 nBytes = 0;
    };

    FILE* const file;
    const int nType;
    const int nVersion;
    std::vector<unsigned char> vWindow;
    CMutex cs;
    std::condition_variable condReader;   // the reader waits here for room or a run
    std::condition_variable condConsumer; // Take and StopRun wait here
    bool fQuit GUARDED_BY(cs) = false;
    bool fRun GUARDED_BY(cs) = false;      // a run is set
    bool fRunEnded GUARDED_BY(cs) = false; // its last record (end of file or I/O error) is queued
    bool fReading GUARDED_BY(cs) = false;  // the reader is reading (the file is its own)
    bool fReaderParked GUARDED_BY(cs) = false;
    bool fConsumerWaits GUARDED_BY(cs) = false;
    uint64 nRunGeneration GUARDED_BY(cs) = 0; // a read of an older run is dropped
    uint64 nNextSearch GUARDED_BY(cs) = 0;    // where the record after the queued ones is searched from
    // The queue: slots[nFirst], ... (nQueued of them, cyclically). The slot
    // after the last is the reader's while it reads; the others are written
    // only under cs.
    CSlot slots[nMaxQueued];
    size_t nFirst GUARDED_BY(cs) = 0;
    size_t nQueued GUARDED_BY(cs) = 0;
    uint64 nQueuedBytes GUARDED_BY(cs) = 0;
    std::thread thread;

    uint64 NextSearch() const EXCLUSIVE_LOCKS_REQUIRED(cs)
    {
        return nQueued > 0 ? slots[nFirst].rec.nSearch : nNextSearch;
    }

    bool Full() const EXCLUSIVE_LOCKS_REQUIRED(cs)
    {
        return nQueued == nMaxQueued || (nQueued > 0 && nQueuedBytes >= nMaxQueuedBytes);
    }

    // Drops the run and waits until the reader no longer reads.
    void StopRun(CMutexGuard& lock) EXCLUSIVE_LOCKS_REQUIRED(cs)
    {
        fRun = false;
        nRunGeneration++;
        for (size_t i = 0; i < nQueued; i++)
            slots[(nFirst + i) % nMaxQueued].pex = nullptr;
        nQueued = 0;
        nQueuedBytes = 0;
        while (fReading) {
            fConsumerWaits = true;
            lock.Wait(condConsumer);
            fConsumerWaits = false;
        }
    }

    void Run()
    {
        CMutexGuard lock(cs);
        while (true) {
            while (!fQuit && !(fRun && !fRunEnded && !Full())) {
                fReaderParked = fRun && !fRunEnded;
                lock.Wait(condReader);
                fReaderParked = false;
            }
            if (fQuit)
                return;
            const uint64 nGeneration = nRunGeneration;
            const uint64 nSearch = nNextSearch;
            CSlot& slot = slots[(nFirst + nQueued) % nMaxQueued];
            fReading = true;
            lock.Unlock();
            slot.pex = nullptr;
            try {
                ReadImportRecord(file, nType, nVersion, nSearch, vWindow, slot.rec);
            } catch (...) {
                slot.rec.nSearch = nSearch;
                slot.pex = std::current_exception();
            }
            lock.Relock();
            fReading = false;
            if (nGeneration == nRunGeneration) {
                slot.nBytes = slot.rec.nBytesRead;
                nQueued++;
                nQueuedBytes += slot.nBytes;
                if (slot.pex || !slot.rec.fFound)
                    fRunEnded = true;
                else
                    nNextSearch = SearchAfterAccepted(slot.rec);
            } else {
                slot.pex = nullptr;
            }
            if (fConsumerWaits)
                condConsumer.notify_all();
        }
    }
};

} // namespace

// While the import hands a block on, it offers the record after it: the
// connection of the block, once its checks passed and before its batch is
// committed, takes that record (TakeNextImportBlock) and starts the next
// block's script checks beside the commit. The offer is the calling
// thread's; the checks started are dropped by EndImportNextChecks unless
// the next block's connection adopted them.
struct CImportNextOffer {
    const CBlock* pblockCurrent;           // the block handed on
    std::function<const CBlock*()> take;   // the next block, at most once; null: none
};
static thread_local CImportNextOffer* pImportNextOffer = nullptr;
static void EndImportNextChecks();

bool LoadExternalBlockFile(FILE* fileIn)
{
    bool fReachedEnd = false;
    return LoadExternalBlockFile(fileIn, "external file", fReachedEnd);
}

bool LoadExternalBlockFile(FILE* fileIn, const std::string& strFileName, bool& fReachedEndRet)
{
    int64 nStart = GetTimeMillis();
    int nLoaded = 0;
    fReachedEndRet = false;
    {
        CAutoFile blkdat(fileIn, SER_DISK, CLIENT_VERSION);
        try {
            std::vector<unsigned char> vWindow(IMPORT_SCAN_WINDOW);
            uint64 nPos = 0;
            // The record in hand and the one after it, taken early when the
            // block in hand was connected (fNextTaken); neither moves while
            // the checks of its block may run.
            CImportRecord records[2];
            int nCurrent = 0;
            bool fNextTaken = false;
            CImportReadAhead readahead(blkdat, blkdat.GetType(), blkdat.GetVersion());
            struct CEndNext {
                ~CEndNext() { EndImportNextChecks(); }
            } endNext;
            while (blkdat) {
                boost::this_thread::interruption_point();
                // The record taken early, or the one read ahead when it was
                // searched for from here, or else read now.
                if (fNextTaken) {
                    nCurrent = 1 - nCurrent;
                    fNextTaken = false;
                } else if (!readahead.Take(nPos, records[nCurrent])) {
                    ReadImportRecord(blkdat, blkdat.GetType(), blkdat.GetVersion(), nPos, vWindow, records[nCurrent]);
                }
                CImportRecord& record = records[nCurrent];
                if (!record.fFound)
                    break;
                // nPos is on the size field. A record that is not taken
                // leaves it there, so the next search starts inside it.
                nPos = record.nPos;
                const unsigned int nSize = record.nSize;
                if (!record.fSizeInRange)
                    continue;

                // Bytes after an in-range size that are no block (malformed,
                // longer than a block may be, or cut short by the end of the
                // file) are one damaged record: reported and passed over, the
                // blocks after it still count. So is a block whose length is
                // not the size field's.
                CBlock& block = record.block;
                if (!record.fDecoded) {
                    error("LoadExternalBlockFile() : record at offset %llu of %s does not decode (%s), skipped",
                          (unsigned long long)(nPos - 4), strFileName, record.strDecodeError);
                    continue;
                }
                if (record.nBytesRead != nSize) {
                    error("LoadExternalBlockFile() : record at offset %llu of %s holds a block of %llu bytes, not %u, "
                          "skipped",
                          (unsigned long long)(nPos - 4), strFileName, (unsigned long long)record.nBytesRead, nSize);
                    continue;
                }

                // The records after this one are read while the consumer
                // works on this block, from where the scan goes on after an
                // accepted one (a run that already goes on there is kept).
                const uint64 nPosAccepted = SearchAfterAccepted(record);
                readahead.Start(nPosAccepted);
                CImportRecord& recordNext = records[1 - nCurrent];
                CImportNextOffer offer{&block, [&]() -> const CBlock* {
                                           if (fNextTaken)
                                               return nullptr;
                                           // A read error is left to the scan, which
                                           // reads that record again itself.
                                           try {
                                               if (!readahead.Take(nPosAccepted, recordNext))
                                                   return nullptr;
                                           } catch (const std::exception&) {
                                               return nullptr;
                                           }
                                           fNextTaken = true;
                                           // The run reads on after it by itself.
                                           if (!recordNext.fFound || !recordNext.fSizeInRange ||
                                               !recordNext.fDecoded || recordNext.nBytesRead != recordNext.nSize)
                                               return nullptr;
                                           return &recordNext.block;
                                       }};
                bool fAccepted;
                {
                    LOCK(cs_main);
                    pImportNextOffer = &offer;
                    try {
                        fAccepted = importBlockFunc(block);
                    } catch (...) {
                        pImportNextOffer = nullptr;
                        throw;
                    }
                    pImportNextOffer = nullptr;
                    // Checks started for a next block that will not come
                    // next are dropped.
                    if (!fAccepted) {
                        fNextTaken = false;
                        EndImportNextChecks();
                    }
                }
                if (fAccepted) {
                    nLoaded++;
                    nPos = nPosAccepted;
                }
            }
            fReachedEndRet = true;
        } catch (const std::exception&) {
            // An I/O error of the file (or a consumer that threw) ends its
            // scan. Blocks handed on before stay handed on; a thread
            // interruption is no std::exception and reaches the caller.
            LogPrintf("%s() : Deserialize or I/O error caught during load\n", "bool LoadExternalBlockFile(FILE*)");
        }
    }
    LogPrintf("Loaded %i blocks from external file in %dms\n", nLoaded, GetTimeMillis() - nStart);
    return nLoaded > 0;
}

namespace {

// Marks the import thread's run in fImporting; only one may exist.
struct CImportingNow {
    CImportingNow()
    {
        assert(fImporting == false);
        fImporting = true;
    }
    ~CImportingNow()
    {
        assert(fImporting == true);
        fImporting = false;
    }
};

} // namespace

void ThreadImport(std::vector<boost::filesystem::path> vImportFiles)
{
    RenameThread("Kovrel-loadblk");
    CImportingNow imp;

    for (const boost::filesystem::path& path : vImportFiles) {
        FILE* file = fopen(path.string().c_str(), "rb");
        bool fReachedEnd = false;
        if (file)
            LoadExternalBlockFile(file, path.string(), fReachedEnd);
    }

    // An exception that escaped here would end the process: ask the file
    // system without throwing.
    boost::system::error_code ec;
    boost::filesystem::path pathBootstrap = GetDataDir() / "bootstrap.dat";
    if (boost::filesystem::exists(pathBootstrap, ec)) {
        FILE* file = fopen(pathBootstrap.string().c_str(), "rb");
        if (file) {
            boost::filesystem::path pathBootstrapOld = GetDataDir() / "bootstrap.dat.old";
            // Only a file read to its end is put aside: one whose reading
            // failed is read again at the next start.
            bool fReachedEnd = false;
            LoadExternalBlockFile(file, pathBootstrap.string(), fReachedEnd);
            if (fReachedEnd)
                RenameOver(pathBootstrap, pathBootstrapOld);
            else
                LogPrintf("ThreadImport() : %s not read to its end, kept for the next start\n", pathBootstrap.string());
        }
    }
}

// ===========================================================================
// Block tree print-out
// ===========================================================================

void PrintBlockTree()
{
    // Children of each entry (genesis under null), in the order of their
    // hashes.
    std::map<CBlockIndex*, std::vector<CBlockIndex*> > mapNext;
    for (const auto& item : mapBlockIndex) {
        CBlockIndex* pindex = item.second;
        mapNext[pindex->pprev].push_back(pindex);
    }
    for (auto& item : mapNext)
        std::sort(item.second.begin(), item.second.end(),
                  [](const CBlockIndex* a, const CBlockIndex* b) { return a->GetBlockHash() < b->GetBlockHash(); });

    std::vector<std::pair<int, CBlockIndex*> > vStack;
    vStack.push_back(std::make_pair(0, pindexGenesisBlock));

    int nPrevCol = 0;
    while (!vStack.empty()) {
        int nCol = vStack.back().first;
        CBlockIndex* pindex = vStack.back().second;
        vStack.pop_back();

        // Connecting lines from the previous column.
        if (nCol > nPrevCol) {
            for (int i = 0; i < nCol - 1; i++)
                LogPrintf("| ");
            LogPrintf("|\\\n");
        } else if (nCol < nPrevCol) {
            for (int i = 0; i < nCol; i++)
                LogPrintf("| ");
            LogPrintf("|\n");
        }
        nPrevCol = nCol;

        for (int i = 0; i < nCol; i++)
            LogPrintf("| ");

        if (!pindex)
            continue;
        CBlock block;
        block.ReadFromDisk(pindex);
        LogPrintf("%d (%u,%u) %s  %08x  %s  mint %7s  tx %u", pindex->nHeight, pindex->nFile, pindex->nBlockPos,
                  block.GetHash().ToString(), block.nBits, DateTimeStrFormat("%x %H:%M:%S", block.GetBlockTime()),
                  FormatMoney(pindex->nMint), (unsigned int)block.vtx.size());
        LogPrintf("\n");

        // The child on the best chain moves to the front: it keeps the
        // parent's column.
        std::vector<CBlockIndex*>& vNext = mapNext[pindex];
        for (unsigned int i = 0; i < vNext.size(); i++) {
            if (vNext[i]->pnext) {
                std::rotate(vNext.begin(), vNext.begin() + i, vNext.begin() + i + 1);
                break;
            }
        }
        for (unsigned int i = 0; i < vNext.size(); i++)
            vStack.push_back(std::make_pair(nCol + i, vNext[i]));
    }
}

// ===========================================================================
// Targets, chain trust and rewards
// ===========================================================================

const CBigNum& GetProofOfStakeLimit(int nHeight)
{
    // The height is compared with the second switch-over time: consensus as
    // the network has always applied it, so it stays.
    if ((int64)nHeight > (int64)nHardforkTime2 || TestNet())
        return bnProofOfStakeLimitV2;
    return bnProofOfStakeLimit;
}

const CBlockIndex* GetLastBlockIndex(const CBlockIndex* pindex, bool fProofOfStake)
{
    while (pindex && pindex->pprev && (pindex->IsProofOfStake() != fProofOfStake))
        pindex = pindex->pprev;
    return pindex;
}

// The two blocks of the requested kind that the retarget compares: the last
// one at or before pindexLast and the one before it. False (the limit
// applies) when either is the genesis entry or pindexLast is null.
static bool GetRetargetPair(const CBlockIndex* pindexLast, bool fProofOfStake, const CBlockIndex*& pindexPrev,
                            const CBlockIndex*& pindexPrevPrev)
{
    if (!pindexLast)
        return false;
    pindexPrev = GetLastBlockIndex(pindexLast, fProofOfStake);
    if (!pindexPrev->pprev)
        return false;
    pindexPrevPrev = GetLastBlockIndex(pindexPrev->pprev, fProofOfStake);
    if (!pindexPrevPrev->pprev)
        return false;
    return true;
}

unsigned int GetNextTargetRequiredV1(const CBlockIndex* pindexLast, bool fProofOfStake)
{
    const CBigNum& bnTargetLimit = fProofOfStake ? bnProofOfStakeLimit : Params().ProofOfWorkLimit();

    const CBlockIndex* pindexPrev = nullptr;
    const CBlockIndex* pindexPrevPrev = nullptr;
    if (!GetRetargetPair(pindexLast, fProofOfStake, pindexPrev, pindexPrevPrev))
        return bnTargetLimit.GetCompact();

    // Proof-of-stake blocks between two proof-of-work blocks stretch the
    // proof-of-work spacing, up to nTargetSpacingWorkMax.
    int64 nTargetSpacing = fProofOfStake
                               ? (int64)nStakeTargetSpacing
                               : std::min(nTargetSpacingWorkMax,
                                          (int64)nStakeTargetSpacing * (1 + pindexLast->nHeight - pindexPrev->nHeight));
    // No clamp: a negative spacing gives a negative factor, and the result
    // is only bounded above.
    int64 nActualSpacing = pindexPrev->GetBlockTime() - pindexPrevPrev->GetBlockTime();

    int64 nInterval = nTargetTimespan / nTargetSpacing;
    CBigNum bnNew;
    bnNew.SetCompact(pindexPrev->nBits);
    bnNew *= CBigNum((nInterval - 1) * nTargetSpacing + nActualSpacing + nActualSpacing);
    bnNew /= CBigNum((nInterval + 1) * nTargetSpacing);

    if (bnNew > bnTargetLimit)
        bnNew = bnTargetLimit;
    return bnNew.GetCompact();
}

unsigned int GetNextTargetRequiredV2(const CBlockIndex* pindexLast, bool fProofOfStake)
{
    const CBigNum& bnTargetLimit =
        fProofOfStake ? GetProofOfStakeLimit(pindexLast ? pindexLast->nHeight : 0) : Params().ProofOfWorkLimit();

    const CBlockIndex* pindexPrev = nullptr;
    const CBlockIndex* pindexPrevPrev = nullptr;
    if (!GetRetargetPair(pindexLast, fProofOfStake, pindexPrev, pindexPrevPrev))
        return bnTargetLimit.GetCompact();

    int64 nTargetSpacing = nStakeTargetSpacing;
    int64 nActualSpacing = pindexPrev->GetBlockTime() - pindexPrevPrev->GetBlockTime();
    if (nActualSpacing < 0)
        nActualSpacing = nTargetSpacing;

    int64 nInterval = nTargetTimespan / nTargetSpacing;
    CBigNum bnNew;
    bnNew.SetCompact(pindexPrev->nBits);
    bnNew *= CBigNum((nInterval - 1) * nTargetSpacing + nActualSpacing + nActualSpacing);
    bnNew /= CBigNum((nInterval + 1) * nTargetSpacing);

    if (bnNew <= 0 || bnNew > bnTargetLimit)
        bnNew = bnTargetLimit;
    return bnNew.GetCompact();
}

unsigned int GetNextTargetRequired(const CBlockIndex* pindexLast, bool fProofOfStake)
{
    // Unlike IsProtocolV3, the retarget switches at the switch-over time
    // itself.
    if (TestNet() || (pindexLast && pindexLast->GetBlockTime() >= (int64)nHardforkTime2))
        return GetNextTargetRequiredV2(pindexLast, fProofOfStake);
    return GetNextTargetRequiredV1(pindexLast, fProofOfStake);
}

bool CheckProofOfWork(uint256 hash, unsigned int nBits)
{
    CBigNum bnTarget;
    bnTarget.SetCompact(nBits);

    if (bnTarget <= 0 || bnTarget > Params().ProofOfWorkLimit())
        return error("CheckProofOfWork() : nBits below minimum work");
    if (hash > bnTarget.getuint256())
        return error("CheckProofOfWork() : hash doesn't match nBits");
    return true;
}

int64 GetProofOfWorkReward(int64 nFees)
{
    int64 nSubsidy = 50 * COIN;
    LogPrint("creation", "GetProofOfWorkReward() : create=%s nSubsidy=%d\n", FormatMoney(nSubsidy), nSubsidy);
    return nSubsidy + nFees;
}

int64 GetProofOfStakeReward(int64 nCoinAge, unsigned int nBits, unsigned int nTime)
{
    (void)nBits;
    int64 nSubsidy;
    if (nTime <= nHardforkTime)
        nSubsidy = ((nCoinAge * 33) / (365 * 33 + 8)) * 1900000;
    else
        nSubsidy = (nCoinAge * 33 * COIN_YEAR_REWARD) / (365 * 33 + 8);
    LogPrint("creation", "GetProofOfStakeReward(): create=%s nCoinAge=%d\n", FormatMoney(nSubsidy), nCoinAge);
    return nSubsidy;
}

void CBlock::UpdateTime(const CBlockIndex* pindexPrev)
{
    (void)pindexPrev;
    nTime = std::max(GetBlockTime(), GetAdjustedTime());
}

unsigned int ComputeMaxBits(CBigNum bnTargetLimit, unsigned int nBase, int64 nTime)
{
    CBigNum bnResult;
    bnResult.SetCompact(nBase);
    bnResult *= 2;
    while (nTime > 0 && bnResult < bnTargetLimit) {
        // The target may at most double per day.
        bnResult *= 2;
        nTime -= 24 * 60 * 60;
    }
    if (bnResult > bnTargetLimit)
        bnResult = bnTargetLimit;
    return bnResult.GetCompact();
}

unsigned int ComputeMinWork(unsigned int nBase, int64 nTime)
{
    return ComputeMaxBits(Params().ProofOfWorkLimit(), nBase, nTime);
}

unsigned int ComputeMinStake(unsigned int nBase, int64 nTime, unsigned int nBlockTime)
{
    (void)nBlockTime;
    return ComputeMaxBits(bnProofOfStakeLimit, nBase, nTime);
}

// ===========================================================================
// Status warnings and initial download
// ===========================================================================

bool IsInitialBlockDownload()
{
    LOCK(cs_main);
    if (pindexBest == nullptr || nBestHeight < Checkpoints::GetTotalBlocksEstimate())
        return true;
    // When the tip last changed; guarded by cs_main.
    static CBlockIndex* pindexLastBest = nullptr;
    static int64 nLastUpdate = 0;
    if (pindexBest != pindexLastBest) {
        pindexLastBest = pindexBest;
        nLastUpdate = GetTime();
    }
    return (GetTime() - nLastUpdate < 15 && pindexBest->GetBlockTime() < GetTime() - 8 * 60 * 60);
}

static AlertWarningsFunc alertWarningsFunc;

AlertWarningsFunc SetAlertWarningsFunc(AlertWarningsFunc func)
{
    AlertWarningsFunc prev = alertWarningsFunc;
    alertWarningsFunc = func;
    return prev;
}

std::string GetWarnings(std::string strFor)
{
    int nPriority = 0;
    std::string strStatusBar;
    std::string strRPC;

    if (GetBoolArg("-testsafemode", false))
        strRPC = "test";

    // Miscellaneous warnings (disk space, clock, exceptions).
    if (!strMiscWarning.empty()) {
        nPriority = 1000;
        strStatusBar = strMiscWarning;
    }

    bool fInvalidCheckpoint;
    {
        LOCK(Checkpoints::cs_hashSyncCheckpoint);
        fInvalidCheckpoint = Checkpoints::hashInvalidCheckpoint != 0;
    }
    if (fInvalidCheckpoint) {
        nPriority = 3000;
        strStatusBar = strRPC = _("WARNING: Invalid checkpoint found! Displayed transactions may not be correct! You may need to upgrade, or notify developers.");
    }

    // Alerts: only a strictly higher priority replaces the text so far.
    if (alertWarningsFunc) {
        for (const CAlertWarning& alert : alertWarningsFunc()) {
            if (alert.nPriority > nPriority) {
                nPriority = alert.nPriority;
                strStatusBar = alert.strStatusBar;
                if (nPriority > 1000)
                    strRPC = strStatusBar;
            }
        }
    }

    if (strFor == "statusbar")
        return strStatusBar;
    if (strFor == "rpc")
        return strRPC;
    assert(!"GetWarnings() : invalid parameter");
    return "error";
}

// ===========================================================================
// Transaction checks, standardness and fees
// ===========================================================================

bool CTransaction::CheckTransaction() const
{
    if (vin.empty())
        return DoS(10, error("CTransaction::CheckTransaction() : vin empty"));
    if (vout.empty())
        return DoS(10, error("CTransaction::CheckTransaction() : vout empty"));
    if (::GetSerializeSize(*this, SER_NETWORK, PROTOCOL_VERSION) > MAX_BLOCK_SIZE)
        return DoS(100, error("CTransaction::CheckTransaction() : size limits failed"));

    // Output by output, so that an earlier output's failure wins.
    int64 nValueOut = 0;
    for (const CTxOut& txout : vout) {
        if (txout.IsEmpty() && !IsCoinBase() && !IsCoinStake())
            return DoS(100, error("CTransaction::CheckTransaction() : txout empty for user transaction"));
        if (txout.nValue < 0)
            return DoS(100, error("CTransaction::CheckTransaction() : txout.nValue negative"));
        if (txout.nValue > MAX_MONEY)
            return DoS(100, error("CTransaction::CheckTransaction() : txout.nValue too high"));
        nValueOut += txout.nValue;  // both terms lie in 0..MAX_MONEY here
        if (!MoneyRange(nValueOut))
            return DoS(100, error("CTransaction::CheckTransaction() : txout total out of range"));
    }

    std::set<COutPoint> vInOutPoints;
    for (const CTxIn& txin : vin) {
        if (!vInOutPoints.insert(txin.prevout).second)
            return false;
    }

    if (IsCoinBase()) {
        if (vin[0].scriptSig.size() < 2 || vin[0].scriptSig.size() > 100)
            return DoS(100, error("CTransaction::CheckTransaction() : coinbase script size is invalid"));
    } else {
        for (const CTxIn& txin : vin)
            if (txin.prevout.IsNull())
                return DoS(10, error("CTransaction::CheckTransaction() : prevout is null"));
    }
    return true;
}

bool IsFinalTx(const CTransaction& tx, int nBlockHeight, int64 nBlockTime)
{
    if (tx.nLockTime == 0)
        return true;
    if (nBlockHeight == 0)
        nBlockHeight = nBestHeight;
    if (nBlockTime == 0)
        nBlockTime = GetAdjustedTime();
    const int64 nLockTime = (int64)tx.nLockTime;
    if (nLockTime < (tx.nLockTime < LOCKTIME_THRESHOLD ? (int64)nBlockHeight : nBlockTime))
        return true;
    for (const CTxIn& txin : tx.vin)
        if (!txin.IsFinal())
            return false;
    return true;
}

bool IsStandardTx(const CTransaction& tx, std::string& reason)
{
    if (tx.nVersion != CTransaction::CURRENT_VERSION) {
        reason = "version";
        return false;
    }
    if (!IsFinalTx(tx, nBestHeight + 1)) {
        reason = "non-final";
        return false;
    }
    if ((int64)tx.nTime > FutureDrift(GetAdjustedTime())) {
        reason = "time-too-new";
        return false;
    }
    // Bounding the size bounds the cost of checking the signatures
    // (quadratic in the size for every signature hash).
    if (::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION) >= MAX_STANDARD_TX_SIZE) {
        reason = "tx-size";
        return false;
    }
    for (const CTxIn& txin : tx.vin) {
        // 1650 bytes hold a 3-of-3 multisignature behind a compressed-key
        // redeem script with room to spare.
        if (txin.scriptSig.size() > 1650) {
            reason = "scriptsig-size";
            return false;
        }
        if (!txin.scriptSig.IsPushOnly()) {
            reason = "scriptsig-not-pushonly";
            return false;
        }
        if (!txin.scriptSig.HasCanonicalPushes()) {
            reason = "scriptsig-non-canonical-push";
            return false;
        }
    }
    unsigned int nDataOut = 0;
    txnouttype whichType;
    for (const CTxOut& txout : tx.vout) {
        if (!::IsStandard(txout.scriptPubKey, whichType)) {
            reason = "scriptpubkey";
            return false;
        }
        if (whichType == TX_NULL_DATA)
            nDataOut++;
        if (txout.nValue == 0) {
            reason = "dust";
            return false;
        }
        if (!txout.scriptPubKey.HasCanonicalPushes()) {
            reason = "scriptpubkey-non-canonical-push";
            return false;
        }
    }
    if (nDataOut > 1 && nDataOut > tx.vout.size() / 2) {
        reason = "multi-op-return";
        return false;
    }
    return true;
}

bool AreInputsStandard(const CTransaction& tx, const MapPrevTx& mapInputs)
{
    if (tx.IsCoinBase())
        return true;
    for (unsigned int i = 0; i < tx.vin.size(); i++) {
        const CTxOut& prev = tx.GetOutputFor(tx.vin[i], mapInputs);

        std::vector<std::vector<unsigned char> > vSolutions;
        txnouttype whichType;
        if (!Solver(prev.scriptPubKey, whichType, vSolutions))
            return false;
        int nArgsExpected = ScriptSigArgsExpected(whichType, vSolutions);
        if (nArgsExpected < 0)
            return false;

        // The input script alone, on an empty stack: what it leaves is what
        // the output script would see.
        std::vector<std::vector<unsigned char> > stack;
        if (!EvalScript(stack, tx.vin[i].scriptSig, tx, i, 0, 0))
            return false;

        if (whichType == TX_SCRIPTHASH) {
            if (stack.empty())
                return false;
            CScript subscript(stack.back().begin(), stack.back().end());
            std::vector<std::vector<unsigned char> > vSolutions2;
            txnouttype whichType2;
            if (!Solver(subscript, whichType2, vSolutions2))
                return false;
            if (whichType2 == TX_SCRIPTHASH)
                return false;
            int nTmp = ScriptSigArgsExpected(whichType2, vSolutions2);
            if (nTmp < 0)
                return false;
            nArgsExpected += nTmp;
        }
        if (stack.size() != (unsigned int)nArgsExpected)
            return false;
    }
    return true;
}

unsigned int GetLegacySigOpCount(const CTransaction& tx)
{
    unsigned int nSigOps = 0;
    for (const CTxIn& txin : tx.vin)
        nSigOps += txin.scriptSig.GetSigOpCount(false);
    for (const CTxOut& txout : tx.vout)
        nSigOps += txout.scriptPubKey.GetSigOpCount(false);
    return nSigOps;
}

unsigned int GetP2SHSigOpCount(const CTransaction& tx, const MapPrevTx& mapInputs)
{
    if (tx.IsCoinBase())
        return 0;
    unsigned int nSigOps = 0;
    for (const CTxIn& txin : tx.vin) {
        const CTxOut& prevout = tx.GetOutputFor(txin, mapInputs);
        if (prevout.scriptPubKey.IsPayToScriptHash())
            nSigOps += prevout.scriptPubKey.GetSigOpCount(txin.scriptSig);
    }
    return nSigOps;
}

int64 GetMinFee(const CTransaction& /*tx*/, unsigned int nBlockSize, enum GetMinFee_mode mode, unsigned int nBytes)
{
    const int64 nBaseFee = (mode == GMF_RELAY) ? MIN_RELAY_TX_FEE : MIN_TX_FEE;
    int64 nMinFee = (1 + (int64)(nBytes / 1000)) * nBaseFee;
    if (nBlockSize == 1)
        return nMinFee;

    // Raise the price as the block approaches full.
    const unsigned int nNewBlockSize = nBlockSize + nBytes;
    if (nNewBlockSize < MAX_BLOCK_SIZE_GEN / 2)
        return nMinFee;
    if (nNewBlockSize >= MAX_BLOCK_SIZE_GEN)
        return MAX_MONEY;
    nMinFee *= MAX_BLOCK_SIZE_GEN / (MAX_BLOCK_SIZE_GEN - nNewBlockSize);
    if (!MoneyRange(nMinFee))
        nMinFee = MAX_MONEY;
    return nMinFee;
}

// ===========================================================================
// Connecting one block: previous transactions and signature checks
// ===========================================================================
//
// While CBlock::ConnectBlock runs, a CBlockConnection is open (one at a
// time, under cs_main) and FetchInputs and ConnectInputs of the block's
// transactions (fBlock set) use it:
//  - a previous transaction is read from the block files once per block,
//    however many of the block's transactions spend it, and its txid is
//    compared with the one its spenders name once;
//  - with signature-check threads running, each input's script check is
//    handed to them instead of being run at once (in batches, so that the
//    workers are woken once per batch rather than per transaction), while
//    the connecting thread goes on with the block's other rules; checks
//    started before the connection (CEarlyChecks) are taken over instead
//    of being made again.
// Handing checks on must not change what anyone sees: the serial path runs
// every rule of input after input and stops at the first failure. So while
// checks are outstanding everything the connecting thread logs is diverted
// and each check remembers where in that log it was made; once the checks
// are done (Settle) the log is written up to the first failing check, its
// own messages and its failure follow, and what the connecting thread did
// after that point (a later failure included) is dropped, as the serial
// path would never have got there. The caller restores the scores that
// such a later failure raised.

static CCheckQueue scriptcheckqueue;

// Whether block connection verifies input signatures now: not below the
// last hardened checkpoint, whose blocks the checkpoints fix anyway.
static bool BlockSignaturesChecked() EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    return !(nBestHeight < Checkpoints::GetTotalBlocksEstimate());
}

void StartScriptCheckThreads(int nThreads)
{
    scriptcheckqueue.Start(std::max(0, nThreads), "Kovrel-scriptch");
}

void StopScriptCheckThreads()
{
    scriptcheckqueue.Stop();
}

int ScriptCheckThreads()
{
    return scriptcheckqueue.Threads();
}

int DefaultScriptCheckThreads()
{
    // A hidden setting for tests that compare one thread with many; no
    // option of the node sets it.
    const char* pszThreads = getenv("KOVRELD_SCRIPT_CHECK_THREADS");
    if (pszThreads && *pszThreads)
        return std::max(0, atoi(pszThreads));
    // The connecting thread verifies too: one worker fewer than the
    // processors this process may run on (not the machine's: under taskset
    // or a container's processor set more workers would only take turns).
    return std::max(0, UsableProcessors() - 1);
}

int64 RunIndependentChecks(size_t n, const std::function<bool(size_t)>& check)
{
    AssertLockHeld(cs_main);
    if (n < INDEPENDENT_CHECKS_PARALLEL) {
        for (size_t i = 0; i < n; i++)
            if (!check(i))
                return (int64)i;
        return -1;
    }
    static CCheckQueue queue;
    static std::once_flag started;
    std::call_once(started, [] { queue.Start(DefaultScriptCheckThreads(), "Kovrel-checks"); });

    CCheckQueueControl control(queue);
    std::vector<CCheckQueue::Check> vChecks;
    vChecks.reserve(n);
    for (size_t i = 0; i < n; i++)
        vChecks.emplace_back([&check, i]() { return check(i); });
    control.Add(vChecks);
    const int64_t nFailed = control.Wait();
    const size_t nRun = nFailed < 0 ? n : (size_t)nFailed + 1;
    for (size_t i = 0; i < nRun; i++)
        for (const std::string& str : control.Log(i))
            LogPrintStr(str);
    if (nFailed >= 0)
        if (std::exception_ptr pex = control.Exception((size_t)nFailed))
            std::rethrow_exception(pex);
    return nFailed;
}

namespace {

// One input's script check. It references what it reads instead of copying
// it: the spending transaction is the block's own (the block outlives the
// connection, whose control waits for every check), and the spent output's
// script is the one in the connection's cache of previous transactions,
// which lives as long as the connection; only a script from elsewhere (the
// memory pool) is copied, into the connection's own store.
struct CScriptCheck {
    const CTransaction* ptxTo;
    const CScript* pscriptPubKey;
    unsigned int nIn;
    unsigned int nFlags;

    bool operator()() const
    {
        return VerifyScript(ptxTo->vin[nIn].scriptSig, *pscriptPubKey, *ptxTo, nIn, nFlags, 0);
    }
};

// A block's script checks started before its connection: AcceptBlock,
// once every acceptance rule has passed and the block extends the best
// chain, hands the checks of its inputs to the threads and then writes the
// block and its index while they run; the import starts them even earlier,
// while the parent's batch is committed (StartImportNextChecks). The
// checks are made as block
// connection would make them, input after input, from the previous
// transactions in the index and the block's own earlier transactions, up
// to the first input whose previous output cannot be found that way. They
// decide nothing by themselves: the connection of that same block object
// adopts them (CBlockConnection), compares every check it would hand on
// with the one started at its place, and only an identical check (same
// transaction and input, same spent script and flags) keeps its result; at
// the first difference every early check is dropped and the connection
// starts its own. Checks the connection never reaches (it failed first)
// are skipped and their results ignored. Nothing is logged while they are
// made, and what a check logs is written by the connection, as for its own.
// One at a time per thread, under cs_main; it outlives the connection.
class CEarlyChecks
{
public:
    // Starts the checks of the block whose transactions are vtxIn and
    // whose parent is hashPrevIn (the threads are running, and no other
    // batch is open on this thread). The parent is the best block, or
    // pparent, connected but not yet committed: its outputs are then taken
    // from it (copied: it may be gone before the checks are). vtxIn must
    // stay unchanged, in content and place, until this is gone.
    CEarlyChecks(const std::vector<CTransaction>& vtxIn, const uint256& hashPrevIn, const CBlock* pparent)
        EXCLUSIVE_LOCKS_REQUIRED(cs_main)
        : pvtx(&vtxIn), hashPrev(hashPrevIn)
    {
        pcontrol.reset(new CCheckQueueControl(scriptcheckqueue));
        Make(pparent);
    }
    ~CEarlyChecks() { Drop(); }
    CEarlyChecks(const CEarlyChecks&) = delete;
    CEarlyChecks& operator=(const CEarlyChecks&) = delete;

    // Whether these are the checks of the block whose transactions are vtx,
    // made against the best chain as it is now, and not yet adopted or
    // dropped.
    bool For(const std::vector<CTransaction>& vtx) const EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        return pcontrol && &vtx == pvtx && hashPrev == hashBestChain;
    }

    // Skips every check from index nFrom on that has not started yet.
    void SkipFrom(size_t nFrom)
    {
        size_t nPrev = nSkipFrom.load();
        while (nFrom < nPrev && !nSkipFrom.compare_exchange_weak(nPrev, nFrom)) {
        }
    }

    // Stops the checks not adopted (waiting for those running), so that
    // the queue is free for another batch.
    void Drop()
    {
        if (!pcontrol)
            return;
        SkipFrom(0);
        pcontrol.reset();
    }

    struct CPrevTx {
        CPrevTxPtr ptx; // never null
        uint256 hash;
        bool fHashKnown = false;
    };
    typedef std::map<std::pair<unsigned int, unsigned int>, CPrevTx> PrevTxMap;

    // The transaction at pos from map, read from the block files into it
    // the first time; null when it cannot be read.
    static CPrevTxPtr ReadPrevTx(PrevTxMap& map, const CDiskTxPos& pos)
    {
        const std::pair<unsigned int, unsigned int> key(pos.nFile, pos.nTxPos);
        PrevTxMap::const_iterator it = map.find(key);
        if (it != map.end())
            return it->second.ptx;
        std::shared_ptr<CTransaction> ptx = std::make_shared<CTransaction>();
        if (!ptx->ReadFromDisk(pos))
            return nullptr;
        map[key].ptx = ptx;
        return ptx;
    }

    // What a connection adopts: the batch, the checks in it in adding
    // order, the previous transactions read (by file and offset), and the
    // copies of the parent's scripts.
    std::unique_ptr<CCheckQueueControl> pcontrol;
    std::deque<CScriptCheck> dequeChecks;
    PrevTxMap mapPrevTx;
    std::deque<CScript> dequeCopies;

private:
    const std::vector<CTransaction>* pvtx;
    const uint256 hashPrev;
    // Checks from this index on return at once (true) when they come to
    // run: they belong to no connection.
    std::atomic<size_t> nSkipFrom{std::numeric_limits<size_t>::max()};
    // Previous transactions by txid as the index gave them (null: not found).
    std::map<uint256, const CTransaction*> mapFound;
    // Each check with its place in the batch (read by the threads).
    struct CItem {
        const CScriptCheck* pcheck;
        size_t nIndex;
    };
    std::deque<CItem> dequeItems;

    void Make(const CBlock* pparent) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        // A failed read here is no failure of the block: the connection
        // finds and reports it. Nothing of it reaches the log.
        std::vector<std::string> vDiscarded;
        CLogDivert divert(&vDiscarded);
        const std::vector<CTransaction>& vtx = *pvtx;
        // The parent's transactions by txid (its merkle tree starts with
        // them once it is connected).
        std::map<uint256, const CTransaction*> mapParentTx;
        if (pparent && pparent->vMerkleTree.size() >= pparent->vtx.size())
            for (unsigned int i = 0; i < pparent->vtx.size(); i++)
                mapParentTx[pparent->vMerkleTree[i]] = &pparent->vtx[i];
        CTxDB txdb("r");
        std::map<uint256, unsigned int> mapBlockTx; // the block's earlier transactions
        std::vector<CCheckQueue::Check> vPending;
        const size_t nBatch = std::max<size_t>(8, 2 * (size_t)scriptcheckqueue.Threads());
        bool fEnd = false;
        for (unsigned int nTx = 0; nTx < vtx.size(); nTx++) {
            const CTransaction& tx = vtx[nTx];
            if (!tx.IsCoinBase()) {
                for (unsigned int nIn = 0; nIn < tx.vin.size(); nIn++) {
                    const CScript* pscript = SpentScript(txdb, mapBlockTx, mapParentTx, tx.vin[nIn].prevout);
                    if (!pscript) {
                        fEnd = true; // the checks end here
                        break;
                    }
                    const size_t nIndex = dequeChecks.size();
                    const CScriptCheck* pcheck =
                        &dequeChecks.emplace_back(CScriptCheck{&tx, pscript, nIn, SCRIPT_VERIFY_NOCACHE});
                    // Two pointers: small enough for the queue's function
                    // to hold without an allocation of its own.
                    const CItem* pitem = &dequeItems.emplace_back(CItem{pcheck, nIndex});
                    vPending.emplace_back([this, pitem]() {
                        return pitem->nIndex >= nSkipFrom.load(std::memory_order_relaxed) || (*pitem->pcheck)();
                    });
                    if (vPending.size() >= nBatch)
                        pcontrol->Add(vPending);
                }
                if (fEnd)
                    break;
            }
            mapBlockTx[tx.GetHash()] = nTx;
        }
        if (!vPending.empty())
            pcontrol->Add(vPending);
    }

    // The script of the output prevout spends, from the block's earlier
    // transactions, else from the parent not yet committed, else from the
    // index and the block files (where the connection finds it, in that
    // order); null when it is not found that way.
    const CScript* SpentScript(CTxDB& txdb, const std::map<uint256, unsigned int>& mapBlockTx,
                               const std::map<uint256, const CTransaction*>& mapParentTx, const COutPoint& prevout)
    {
        std::map<uint256, unsigned int>::const_iterator itBlock = mapBlockTx.find(prevout.hash);
        if (itBlock != mapBlockTx.end()) {
            const CTransaction& txPrev = (*pvtx)[itBlock->second];
            return prevout.n < txPrev.vout.size() ? &txPrev.vout[prevout.n].scriptPubKey : nullptr;
        }
        std::map<uint256, const CTransaction*>::const_iterator itParent = mapParentTx.find(prevout.hash);
        if (itParent != mapParentTx.end()) {
            const CTransaction& txPrev = *itParent->second;
            if (prevout.n >= txPrev.vout.size())
                return nullptr;
            return &dequeCopies.emplace_back(txPrev.vout[prevout.n].scriptPubKey);
        }
        // Each previous transaction is looked up once (its index record
        // holds a mark per output: reading it per input would cost as much).
        std::map<uint256, const CTransaction*>::iterator itFound = mapFound.find(prevout.hash);
        if (itFound == mapFound.end()) {
            const CTransaction* ptxFound = nullptr;
            CTxIndex txindex;
            if (txdb.ReadTxIndex(prevout.hash, txindex) && txindex.pos != MEMPOOL_TX_POS)
                ptxFound = ReadPrevTx(mapPrevTx, txindex.pos).get();
            itFound = mapFound.emplace(prevout.hash, ptxFound).first;
        }
        if (!itFound->second)
            return nullptr;
        const CTransaction& txPrev = *itFound->second;
        return prevout.n < txPrev.vout.size() ? &txPrev.vout[prevout.n].scriptPubKey : nullptr;
    }
};

// The early checks of the block AcceptBlock is taking in, and those the
// import started for the block after the one it is connecting.
thread_local CEarlyChecks* pEarlyAccept = nullptr;
thread_local std::unique_ptr<CEarlyChecks> pEarlyNext;

// block is connected and its batch about to be committed: when it is the
// block the import hands on, the script checks of the record after it
// start now, so that the threads verify while the batch is written.
void StartImportNextChecks(const CBlock& block) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    if (!pImportNextOffer || pImportNextOffer->pblockCurrent != &block || scriptcheckqueue.Threads() == 0 ||
        !BlockSignaturesChecked())
        return;
    const CBlock* pnext = pImportNextOffer->take();
    if (!pnext || pnext->hashPrevBlock != block.GetHash())
        return;
    // No batch of block's own is open any more; one left unadopted goes.
    if (pEarlyAccept)
        pEarlyAccept->Drop();
    pEarlyNext.reset();
    pEarlyNext.reset(new CEarlyChecks(pnext->vtx, pnext->hashPrevBlock, &block));
}

} // namespace

static void EndImportNextChecks()
{
    pEarlyNext.reset();
}

namespace {

class CBlockConnection
{
public:
    // fDefer: hand script checks to the threads (which must be running).
    // vtxIn: the transactions of the block being connected; they must stay
    // unchanged (in content and place) until the connection is gone.
    CBlockConnection(bool fDefer, const std::vector<CTransaction>& vtxIn) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
        : pprev(pCurrent), vtx(vtxIn)
    {
        // Checks started early for this block are adopted; those of any
        // other block are dropped, which frees the queue.
        for (CEarlyChecks* pearlyIn : {pEarlyAccept, pEarlyNext.get()}) {
            if (!pearlyIn)
                continue;
            if (fDefer && !pearly && pearlyIn->For(vtx)) {
                pearly = pearlyIn;
                pcontrol = std::move(pearly->pcontrol);
                dequeChecks = std::move(pearly->dequeChecks);
                mapPrevTx = std::move(pearly->mapPrevTx);
                dequeScriptCopies = std::move(pearly->dequeCopies);
                nAdopted = dequeChecks.size();
            } else {
                pearlyIn->Drop();
            }
        }
        if (fDefer) {
            if (!pcontrol)
                pcontrol.reset(new CCheckQueueControl(scriptcheckqueue));
            divert.emplace(&vLog);
            // Checks are handed on in batches of this many, so that a
            // block's transactions do not wake the workers one by one.
            nFlushAt = std::max<size_t>(8, 2 * (size_t)scriptcheckqueue.Threads());
        }
        pCurrent = this;
    }
    ~CBlockConnection() { pCurrent = pprev; }
    CBlockConnection(const CBlockConnection&) = delete;
    CBlockConnection& operator=(const CBlockConnection&) = delete;

    // The connection open on the calling thread, or null.
    static CBlockConnection* Current() { return pCurrent; }

    bool Deferring() const { return pcontrol != nullptr; }

    // The block transaction that the next checks belong to.
    void SetTransaction(unsigned int nTxIn) { nTx = nTxIn; }

    // The transaction at pos, read from the block files the first time;
    // null when it cannot be read.
    CPrevTxPtr ReadPrevTx(const CDiskTxPos& pos) { return CEarlyChecks::ReadPrevTx(mapPrevTx, pos); }

    // Whether txPrev, read from pos, has the txid hash; computed once.
    bool PrevHashMatches(const CDiskTxPos& pos, const CTransaction& txPrev, const uint256& hash)
    {
        std::map<std::pair<unsigned int, unsigned int>, CPrevTx>::iterator it =
            mapPrevTx.find(std::make_pair(pos.nFile, pos.nTxPos));
        if (it != mapPrevTx.end() && it->second.fHashKnown)
            return it->second.hash == hash;
        const uint256 hashPrev = txPrev.GetHash();
        if (it != mapPrevTx.end()) {
            it->second.hash = hashPrev;
            it->second.fHashKnown = true;
        }
        return hashPrev == hash;
    }

    // Hands the script check of input nIn of txTo (the block's transaction
    // SetTransaction named) to the threads. scriptPubKey is output nOut of
    // the previous transaction read from posPrev.
    void Defer(const CTransaction& txTo, unsigned int nIn, const CDiskTxPos& posPrev, unsigned int nOut,
               const CScript& scriptPubKey, unsigned int nFlags)
    {
        // The check reads the block's own copy; txTo is that copy.
        assert(nTx < vtx.size() && &txTo == &vtx[nTx]);
        const size_t nIndex = vCheckMark.size();
        if (nIndex < nAdopted) {
            // The early check at this place runs or ran already; it stands
            // for this one only when it is this one.
            const CScriptCheck& early = dequeChecks[nIndex];
            if (early.ptxTo == &txTo && early.nIn == nIn && early.nFlags == nFlags &&
                *early.pscriptPubKey == scriptPubKey) {
                vCheckMark.push_back(vLog.size());
                vCheckTx.push_back(nTx);
                return;
            }
            AbandonEarly(nIndex);
        }
        const CScript* pscript = nullptr;
        std::map<std::pair<unsigned int, unsigned int>, CPrevTx>::const_iterator it =
            mapPrevTx.find(std::make_pair(posPrev.nFile, posPrev.nTxPos));
        if (it != mapPrevTx.end() && nOut < it->second.ptx->vout.size() &&
            it->second.ptx->vout[nOut].scriptPubKey == scriptPubKey)
            pscript = &it->second.ptx->vout[nOut].scriptPubKey;
        else
            pscript = &dequeScriptCopies.emplace_back(scriptPubKey);
        // A deque keeps every check where it is while more are added, so
        // the queue's function needs only its address (small enough to be
        // held without an allocation of its own).
        const CScriptCheck* pcheck = &dequeChecks.emplace_back(CScriptCheck{&txTo, pscript, nIn, nFlags});
        vPending.emplace_back([pcheck]() { return (*pcheck)(); });
        vCheckMark.push_back(vLog.size());
        vCheckTx.push_back(nTx);
    }

    // Starts the checks made so far once there are a batch of them, or
    // (fAll) whatever there is.
    void Flush(bool fAll = false)
    {
        if (pcontrol && !vPending.empty() && (fAll || vPending.size() >= nFlushAt))
            pcontrol->Add(vPending);
    }

    // Waits for every check, then writes the diverted log as the serial
    // path would have written it. Returns the block index of the
    // transaction whose check failed first (its failure not yet logged),
    // or -1. Diversion ends here.
    int64 Settle()
    {
        if (!pcontrol)
            return -1;
        // Early checks beyond the last one this connection made stand for
        // nothing: skipped, and a failure among them is none of the block's.
        if (pearly && vCheckMark.size() < nAdopted)
            pearly->SkipFrom(vCheckMark.size());
        Flush(true);
        int64 nFailed = pcontrol->Wait();
        if (nFailed >= (int64)vCheckMark.size())
            nFailed = -1;
        divert.reset();
        const size_t nChecks = nFailed >= 0 ? (size_t)nFailed + 1 : vCheckMark.size();
        size_t nWritten = 0;
        for (size_t i = 0; i < nChecks; i++) {
            for (; nWritten < vCheckMark[i]; nWritten++)
                LogPrintStr(vLog[nWritten]);
            for (const std::string& str : pcontrol->Log(i))
                LogPrintStr(str);
        }
        if (nFailed >= 0) {
            // A check that threw is reported as the serial path reports an
            // exception: it leaves block connection.
            if (std::exception_ptr pex = pcontrol->Exception((size_t)nFailed))
                std::rethrow_exception(pex);
            return vCheckTx[(size_t)nFailed];
        }
        for (; nWritten < vLog.size(); nWritten++)
            LogPrintStr(vLog[nWritten]);
        return -1;
    }

private:
    typedef CEarlyChecks::CPrevTx CPrevTx;

    // Drops the early checks, of which the first nMatched were the ones
    // this connection made: they are made again, in a batch of its own.
    void AbandonEarly(size_t nMatched)
    {
        pearly->SkipFrom(0);
        pcontrol.reset(); // waits for the early checks running
        pcontrol.reset(new CCheckQueueControl(scriptcheckqueue));
        for (size_t i = 0; i < nMatched; i++) {
            const CScriptCheck* pcheck = &dequeChecks[i];
            vPending.emplace_back([pcheck]() { return (*pcheck)(); });
        }
        nAdopted = 0;
        pearly = nullptr;
    }

    static thread_local CBlockConnection* pCurrent;
    CBlockConnection* pprev;

    // Previous transactions read, by (file, offset).
    CEarlyChecks::PrevTxMap mapPrevTx;

    // The early checks adopted (null when none or dropped) and how many
    // of them there are: the first checks this connection makes.
    CEarlyChecks* pearly = nullptr;
    size_t nAdopted = 0;

    // What the deferred checks point at besides the block (see
    // CScriptCheck). Declared before the control, so that they outlive it:
    // its destructor waits for every check still running.
    std::deque<CScriptCheck> dequeChecks;
    std::deque<CScript> dequeScriptCopies;

    // Deferred checks: the control, the checks not yet started, and per
    // check the length of the diverted log when it was made and its
    // transaction's index in the block.
    std::unique_ptr<CCheckQueueControl> pcontrol;
    std::vector<CCheckQueue::Check> vPending;
    std::vector<size_t> vCheckMark;
    std::vector<unsigned int> vCheckTx;
    std::vector<std::string> vLog;
    std::optional<CLogDivert> divert;
    unsigned int nTx = 0;
    size_t nFlushAt = 1;
    const std::vector<CTransaction>& vtx;
};

thread_local CBlockConnection* CBlockConnection::pCurrent = nullptr;

} // namespace

// ===========================================================================
// Transaction inputs: fetch, connect, disconnect
// ===========================================================================

const CTxOut& CTransaction::GetOutputFor(const CTxIn& input, const MapPrevTx& inputs) const
{
    MapPrevTx::const_iterator mi = inputs.find(input.prevout.hash);
    if (mi == inputs.end())
        throw std::runtime_error("CTransaction::GetOutputFor() : prevout.hash not found");
    const CTransaction& txPrev = *mi->second.second;
    if (input.prevout.n >= txPrev.vout.size())
        throw std::runtime_error("CTransaction::GetOutputFor() : prevout.n out of range");
    return txPrev.vout[input.prevout.n];
}

int64 CTransaction::GetValueIn(const MapPrevTx& inputs) const
{
    if (IsCoinBase())
        return 0;
    int64 nResult = 0;
    for (const CTxIn& txin : vin)
        nResult += GetOutputFor(txin, inputs).nValue;
    return nResult;
}

bool CTransaction::FetchInputs(CTxDB& txdb, const std::map<uint256, CTxIndex>& mapTestPool, bool fBlock, bool fMiner,
                               MapPrevTx& inputsRet, bool& fInvalid, const KnownPrevTx& findKnown) const
{
    // fInvalid tells the caller whether a failure means "invalid" (punish)
    // or only "not yet available" (keep as an orphan).
    fInvalid = false;
    if (IsCoinBase())
        return true;

    for (const CTxIn& txin : vin) {
        const COutPoint& prevout = txin.prevout;
        if (inputsRet.count(prevout.hash))
            continue; // fetched for an earlier input

        std::pair<CTxIndex, CPrevTxPtr>& entry = inputsRet[prevout.hash];
        // Never null, also where this fetch fails below.
        static const CPrevTxPtr ptxNone = std::make_shared<const CTransaction>();
        entry.second = ptxNone;
        CTxIndex& txindex = entry.first;
        bool fFound = true;
        std::map<uint256, CTxIndex>::const_iterator it;
        if ((fBlock || fMiner) && (it = mapTestPool.find(prevout.hash)) != mapTestPool.end())
            txindex = it->second;
        else
            fFound = txdb.ReadTxIndex(prevout.hash, txindex);
        if (!fFound && (fBlock || fMiner))
            return fMiner ? false
                          : error("FetchInputs() : %s prev tx %s index entry not found", GetHash().ToString(),
                                  prevout.hash.ToString());

        if (!fFound || txindex.pos == MEMPOOL_TX_POS) {
            std::shared_ptr<CTransaction> ptxPool = std::make_shared<CTransaction>();
            if (!mempool.lookup(prevout.hash, *ptxPool))
                return error("FetchInputs() : %s mempool Tx prev not found %s", GetHash().ToString(),
                             prevout.hash.ToString());
            if (!fFound)
                txindex.vSpent.resize(ptxPool->vout.size());
            entry.second = std::move(ptxPool);
        } else {
            // A copy the caller holds spares the read. Block connection
            // reads each previous transaction once per block, and every
            // spender shares that copy.
            CBlockConnection* pconn = fBlock ? CBlockConnection::Current() : nullptr;
            CPrevTxPtr ptxPrev = findKnown ? findKnown(prevout.hash) : nullptr;
            if (!ptxPrev && pconn) {
                ptxPrev = pconn->ReadPrevTx(txindex.pos);
            } else if (!ptxPrev) {
                std::shared_ptr<CTransaction> ptxRead = std::make_shared<CTransaction>();
                if (ptxRead->ReadFromDisk(txindex.pos))
                    ptxPrev = std::move(ptxRead);
            }
            if (!ptxPrev)
                return error("FetchInputs() : %s ReadFromDisk prev tx %s failed", GetHash().ToString(),
                             prevout.hash.ToString());
            entry.second = std::move(ptxPrev);
        }
    }

    // Only now that every previous transaction is at hand: the indexes.
    for (const CTxIn& txin : vin) {
        const COutPoint& prevout = txin.prevout;
        assert(inputsRet.count(prevout.hash) != 0);
        const CTxIndex& txindex = inputsRet[prevout.hash].first;
        const CTransaction& txPrev = *inputsRet[prevout.hash].second;
        if (prevout.n >= txPrev.vout.size() || prevout.n >= txindex.vSpent.size()) {
            // Only a corrupt or malicious transaction points past the end.
            fInvalid = true;
            return DoS(100, error("FetchInputs() : %s prevout.n out of range %d %u %u prev tx %s\n%s",
                                  GetHash().ToString(), prevout.n, txPrev.vout.size(), txindex.vSpent.size(),
                                  prevout.hash.ToString(), txPrev.ToString()));
        }
    }
    return true;
}

namespace {

// The cheap rules of every input, in input order (index range, maturity,
// time order, value range), so that a transaction failing one of them costs
// no signature check. nValueInRet: the inputs' total, in range.
bool CheckInputsCheaply(const CTransaction& tx, MapPrevTx& inputs, const CBlockIndex* pindexBlock,
                        int64& nValueInRet)
{
    int64 nValueIn = 0;
    for (const CTxIn& txin : tx.vin) {
        const COutPoint& prevout = txin.prevout;
        const CTxIndex& txindex = inputs[prevout.hash].first;
        const CTransaction& txPrev = *inputs[prevout.hash].second;

        if (prevout.n >= txPrev.vout.size() || prevout.n >= txindex.vSpent.size())
            return tx.DoS(100, error("ConnectInputs() : %s prevout.n out of range %d %u %u prev tx %s\n%s",
                                     tx.GetHash().ToString(), prevout.n, txPrev.vout.size(), txindex.vSpent.size(),
                                     prevout.hash.ToString(), txPrev.ToString()));

        // Coinbase and coinstake outputs mature after nCoinbaseMaturity
        // blocks: look for the previous transaction's block among the last
        // ones before pindexBlock.
        if ((txPrev.IsCoinBase() || txPrev.IsCoinStake()) && pindexBlock != nullptr && nCoinbaseMaturity > 0) {
            for (const CBlockIndex* pindex = pindexBlock;
                 pindex != nullptr && pindexBlock->nHeight - pindex->nHeight < nCoinbaseMaturity;
                 pindex = pindex->pprev) {
                if (pindex->nBlockPos == txindex.pos.nBlockPos && pindex->nFile == txindex.pos.nFile)
                    return error("ConnectInputs() : tried to spend %s at depth %d",
                                 txPrev.IsCoinBase() ? "coinbase" : "coinstake",
                                 pindexBlock->nHeight - pindex->nHeight);
            }
        }

        if (txPrev.nTime > tx.nTime)
            return tx.DoS(100, error("ConnectInputs() : transaction timestamp earlier than input transaction"));

        const int64 nValue = txPrev.vout[prevout.n].nValue;
        if (!MoneyRange(nValue))
            return tx.DoS(100, error("ConnectInputs() : txin values out of range"));
        nValueIn += nValue;  // both terms lie in 0..MAX_MONEY here
        if (!MoneyRange(nValueIn))
            return tx.DoS(100, error("ConnectInputs() : txin values out of range"));
    }
    nValueInRet = nValueIn;
    return true;
}

// The memory pool verifies the scripts of a transaction of many inputs
// at once (RunIndependentChecks): the double-spend and previous-hash rules
// run first, in order, up to the first input that breaks one; then the
// scripts of the inputs before it; the outcome is the first failure in input
// order, as ConnectInputsInOrder finds it. Its marks go to the copy of the
// inputs only, which the pool drops.
bool ConnectInputsAtOnce(const CTransaction& tx, MapPrevTx& inputs, const CDiskTxPos& posThisTx,
                         unsigned int flags) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    AssertLockHeld(cs_main); // the callers' rule (main.h), which the pool's batch relies on
    const std::vector<CTxIn>& vin = tx.vin;
    // The previous transactions whose hash was found to be the one their
    // inputs name: once per transaction is enough.
    std::set<uint256> setPrevHashChecked;
    unsigned int nStop = vin.size();
    std::string strUsedAt; // the spender found at nStop, if that is what stopped the pass
    std::vector<const CScript*> vScripts;
    vScripts.reserve(vin.size());
    for (unsigned int i = 0; i < vin.size() && nStop == vin.size(); i++) {
        const COutPoint& prevout = vin[i].prevout;
        CTxIndex& txindex = inputs[prevout.hash].first;
        const CTransaction& txPrev = *inputs[prevout.hash].second;
        if (!txindex.vSpent[prevout.n].IsNull()) {
            nStop = i;
            strUsedAt = txindex.vSpent[prevout.n].ToString();
        } else if (setPrevHashChecked.insert(prevout.hash).second && txPrev.GetHash() != prevout.hash) {
            nStop = i;
        } else {
            vScripts.push_back(&txPrev.vout[prevout.n].scriptPubKey);
            txindex.vSpent[prevout.n] = posThisTx;
        }
    }
    const CSignatureHasher hasher(tx);
    const int64 nFailed = RunIndependentChecks(vScripts.size(), [&](size_t i) {
        return VerifyScript(vin[i].scriptSig, *vScripts[i], tx, (unsigned int)i, flags, 0, &hasher);
    });
    if (nFailed < 0 && !strUsedAt.empty())
        return error("ConnectInputs() : %s prev tx already used at %s", tx.GetHash().ToString(), strUsedAt);
    if (nFailed >= 0 || nStop < vin.size())
        return tx.DoS(100, error("ConnectInputs() : %s VerifySignature failed", tx.GetHash().ToString()));
    return true;
}

// The test pool gets the record of each previous transaction that the
// first nInputs inputs spend, once (only with fBlock or fMiner): a record
// holds a mark per output of its transaction, so writing it per input would
// copy all of them again for every input. On a failure the pool still gets
// the records of the inputs before it, as input-by-input writing leaves them.
void WriteSpentRecordsToTestPool(const CTransaction& tx, MapPrevTx& inputs,
                                 std::map<uint256, CTxIndex>& mapTestPool, unsigned int nInputs, bool fBlock,
                                 bool fMiner)
{
    if (!(fBlock || fMiner))
        return;
    std::set<uint256> setWritten;
    for (unsigned int j = 0; j < nInputs; j++) {
        const uint256& hashPrev = tx.vin[j].prevout.hash;
        if (setWritten.insert(hashPrev).second)
            mapTestPool[hashPrev] = inputs[hashPrev].first;
    }
}

// Double spends, then the signatures, then the marks, input by input.
// Signature checks of blocks are skipped below the last hardened
// checkpoint: those blocks are fixed by the checkpoints anyway.
bool ConnectInputsInOrder(const CTransaction& tx, MapPrevTx& inputs, std::map<uint256, CTxIndex>& mapTestPool,
                          const CDiskTxPos& posThisTx, bool fBlock, bool fMiner,
                          unsigned int flags) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    const bool fCheckSignatures = !fBlock || BlockSignaturesChecked();
    // Block connection compares each previous transaction's txid once per
    // block, and may hand the script checks to other threads.
    CBlockConnection* pconn = fBlock ? CBlockConnection::Current() : nullptr;
    // The previous transactions whose hash was found to be the one their
    // inputs name. VerifySignature would hash the previous transaction
    // again for every input that spends it; once per transaction is enough.
    std::set<uint256> setPrevHashChecked;
    for (unsigned int i = 0; i < tx.vin.size(); i++) {
        const COutPoint& prevout = tx.vin[i].prevout;
        CTxIndex& txindex = inputs[prevout.hash].first;
        const CTransaction& txPrev = *inputs[prevout.hash].second;

        if (!txindex.vSpent[prevout.n].IsNull()) {
            WriteSpentRecordsToTestPool(tx, inputs, mapTestPool, i, fBlock, fMiner);
            return fMiner ? false
                          : error("ConnectInputs() : %s prev tx already used at %s", tx.GetHash().ToString(),
                                  txindex.vSpent[prevout.n].ToString());
        }

        if (fCheckSignatures) {
            // What VerifySignature checks, with the hash taken once per
            // previous transaction; prevout.n is in range (cheap rules).
            if (!setPrevHashChecked.count(prevout.hash)) {
                const bool fMatch = pconn ? pconn->PrevHashMatches(txindex.pos, txPrev, prevout.hash)
                                          : txPrev.GetHash() == prevout.hash;
                if (!fMatch) {
                    WriteSpentRecordsToTestPool(tx, inputs, mapTestPool, i, fBlock, fMiner);
                    return tx.DoS(100, error("ConnectInputs() : %s VerifySignature failed", tx.GetHash().ToString()));
                }
                setPrevHashChecked.insert(prevout.hash);
            }
            // A deferred check's failure is reported with this same text
            // and score when the block's checks settle.
            if (pconn && pconn->Deferring()) {
                pconn->Defer(tx, i, txindex.pos, prevout.n, txPrev.vout[prevout.n].scriptPubKey, flags);
            } else if (!VerifyScript(tx.vin[i].scriptSig, txPrev.vout[prevout.n].scriptPubKey, tx, i, flags, 0)) {
                WriteSpentRecordsToTestPool(tx, inputs, mapTestPool, i, fBlock, fMiner);
                return tx.DoS(100, error("ConnectInputs() : %s VerifySignature failed", tx.GetHash().ToString()));
            }
        }

        txindex.vSpent[prevout.n] = posThisTx;
    }
    return true;
}

// The fee rules of a transaction other than a coinbase or coinstake. Below
// the minimum fee only a block's transaction scores; a pool or block
// assembly candidate is refused without a message.
bool CheckInputsPayFee(const CTransaction& tx, int64 nValueIn, bool fBlock)
{
    const int64 nValueOut = tx.GetValueOut();
    if (nValueIn < nValueOut)
        return tx.DoS(100, error("ConnectInputs() : %s value in < value out", tx.GetHash().ToString()));
    const int64 nTxFee = nValueIn - nValueOut;
    if (nTxFee < 0)
        return tx.DoS(100, error("ConnectInputs() : %s nTxFee < 0", tx.GetHash().ToString()));
    const int64 nRequiredFee = GetMinFee(tx);
    if (nTxFee < nRequiredFee) {
        if (fBlock)
            return tx.DoS(100, error("ConnectInputs() : %s not paying required fee=%s, paid=%s",
                                     tx.GetHash().ToString(), FormatMoney(nRequiredFee), FormatMoney(nTxFee)));
        return false;
    }
    if (!MoneyRange(nTxFee))
        return tx.DoS(100, error("ConnectInputs() : nFees out of range"));
    return true;
}

} // namespace

bool CTransaction::ConnectInputs(CTxDB& /*txdb*/, MapPrevTx inputs, std::map<uint256, CTxIndex>& mapTestPool,
                                 const CDiskTxPos& posThisTx, const CBlockIndex* pindexBlock, bool fBlock,
                                 bool fMiner, unsigned int flags) const
{
    // The mempool's and block assembly's trial connection and block
    // connection share this: only block connection writes the result.
    if (IsCoinBase())
        return true;

    for (const CTxIn& txin : vin)
        if (!inputs.count(txin.prevout.hash))
            return error("ConnectInputs() : %s previous transaction %s not fetched", GetHash().ToString(),
                         txin.prevout.hash.ToString());

    int64 nValueIn = 0;
    if (!CheckInputsCheaply(*this, inputs, pindexBlock, nValueIn))
        return false;

    const bool fAtOnce = !fBlock && !fMiner && vin.size() >= INDEPENDENT_CHECKS_PARALLEL;
    if (fAtOnce ? !ConnectInputsAtOnce(*this, inputs, posThisTx, flags)
                : !ConnectInputsInOrder(*this, inputs, mapTestPool, posThisTx, fBlock, fMiner, flags))
        return false;
    WriteSpentRecordsToTestPool(*this, inputs, mapTestPool, (unsigned int)vin.size(), fBlock, fMiner);

    // A coinstake's reward is checked by block connection.
    if (IsCoinStake())
        return true;
    return CheckInputsPayFee(*this, nValueIn, fBlock);
}

bool CTransaction::DisconnectInputs(CTxDB& txdb) const
{
    if (!IsCoinBase()) {
        for (const CTxIn& txin : vin) {
            const COutPoint& prevout = txin.prevout;
            CTxIndex txindex;
            if (!txdb.ReadTxIndex(prevout.hash, txindex))
                return error("DisconnectInputs() : ReadTxIndex failed");
            if (prevout.n >= txindex.vSpent.size())
                return error("DisconnectInputs() : prevout.n out of range");
            txindex.vSpent[prevout.n].SetNull();
            if (!txdb.UpdateTxIndex(prevout.hash, txindex))
                return error("DisconnectInputs() : UpdateTxIndex failed");
        }
    }
    // The record may already be gone: a duplicate of this transaction in a
    // chain disconnected earlier erased it.
    txdb.EraseTxIndex(*this);
    return true;
}

// ===========================================================================
// Wallet registration and notifications
// ===========================================================================

static CMainSignals g_mainSignals;

CMainSignals& GetMainSignals()
{
    return g_mainSignals;
}

void RegisterWallet(CWalletInterface* pwalletIn)
{
    using namespace boost::placeholders;
    g_mainSignals.SyncTransaction.connect(boost::bind(&CWalletInterface::SyncTransaction, pwalletIn, _1, _2, _3));
    g_mainSignals.EraseTransaction.connect(boost::bind(&CWalletInterface::EraseFromWallet, pwalletIn, _1));
    g_mainSignals.UpdatedTransaction.connect(boost::bind(&CWalletInterface::UpdatedTransaction, pwalletIn, _1));
    g_mainSignals.SetBestChain.connect(boost::bind(&CWalletInterface::SetBestChain, pwalletIn, _1));
    g_mainSignals.Inventory.connect(boost::bind(&CWalletInterface::Inventory, pwalletIn, _1));
    g_mainSignals.Broadcast.connect(boost::bind(&CWalletInterface::ResendWalletTransactions, pwalletIn, _1));
    g_mainSignals.SyncBatchBegin.connect(boost::bind(&CWalletInterface::SyncBatchBegin, pwalletIn));
    g_mainSignals.SyncBatchEnd.connect(boost::bind(&CWalletInterface::SyncBatchEnd, pwalletIn));
}

void UnregisterWallet(CWalletInterface* pwalletIn)
{
    // A slot is found again by comparing bound objects: the same member and
    // the same wallet pointer.
    using namespace boost::placeholders;
    g_mainSignals.SyncBatchEnd.disconnect(boost::bind(&CWalletInterface::SyncBatchEnd, pwalletIn));
    g_mainSignals.SyncBatchBegin.disconnect(boost::bind(&CWalletInterface::SyncBatchBegin, pwalletIn));
    g_mainSignals.Broadcast.disconnect(boost::bind(&CWalletInterface::ResendWalletTransactions, pwalletIn, _1));
    g_mainSignals.Inventory.disconnect(boost::bind(&CWalletInterface::Inventory, pwalletIn, _1));
    g_mainSignals.SetBestChain.disconnect(boost::bind(&CWalletInterface::SetBestChain, pwalletIn, _1));
    g_mainSignals.UpdatedTransaction.disconnect(boost::bind(&CWalletInterface::UpdatedTransaction, pwalletIn, _1));
    g_mainSignals.EraseTransaction.disconnect(boost::bind(&CWalletInterface::EraseFromWallet, pwalletIn, _1));
    g_mainSignals.SyncTransaction.disconnect(boost::bind(&CWalletInterface::SyncTransaction, pwalletIn, _1, _2, _3));
}

void UnregisterAllWallets()
{
    g_mainSignals.SyncBatchEnd.disconnect_all_slots();
    g_mainSignals.SyncBatchBegin.disconnect_all_slots();
    g_mainSignals.Broadcast.disconnect_all_slots();
    g_mainSignals.Inventory.disconnect_all_slots();
    g_mainSignals.SetBestChain.disconnect_all_slots();
    g_mainSignals.UpdatedTransaction.disconnect_all_slots();
    g_mainSignals.EraseTransaction.disconnect_all_slots();
    g_mainSignals.SyncTransaction.disconnect_all_slots();
}

void SyncWithWallets(const CTransaction& tx, const CBlock* pblock, bool fConnect)
{
    g_mainSignals.SyncTransaction(tx, pblock, fConnect);
}

void ResendWalletTransactions(bool fForce)
{
    g_mainSignals.Broadcast(fForce);
}

// ===========================================================================
// Memory pool acceptance and transaction lookup
// ===========================================================================

bool AcceptToMemoryPool(CTxMemPool& pool, CTransaction& tx, bool fLimitFree, bool* pfMissingInputs,
                        const KnownPrevTx& findKnown, PoolRefusal* pRefusal)
{
    AssertLockHeld(cs_main);
    if (pfMissingInputs)
        *pfMissingInputs = false;
    // Each refusal names its kind on the way out; fResult is what error()
    // or the silent refusal gives.
    auto Refuse = [pRefusal](PoolRefusal kind, bool fResult) {
        if (pRefusal)
            *pRefusal = kind;
        return fResult;
    };
    if (pRefusal)
        *pRefusal = PoolRefusal::NONE;

    if (!tx.CheckTransaction())
        return Refuse(PoolRefusal::INVALID, error("AcceptToMemoryPool : CheckTransaction failed"));
    // A coinbase or coinstake is only valid inside its block.
    if (tx.IsCoinBase())
        return Refuse(PoolRefusal::INVALID, tx.DoS(100, error("AcceptToMemoryPool : coinbase as individual tx")));
    if (tx.IsCoinStake())
        return Refuse(PoolRefusal::INVALID, tx.DoS(100, error("AcceptToMemoryPool : coinstake as individual tx")));

    // The relay policy; the test network lets anything valid through.
    std::string reason;
    if (!TestNet() && !IsStandardTx(tx, reason))
        return Refuse(PoolRefusal::POLICY, error("AcceptToMemoryPool : nonstandard transaction: %s", reason));

    // Already pooled, or in conflict with a pooled transaction: refused
    // without replacement. The pool's lock covers only these probes.
    const uint256 hash = tx.GetHash();
    if (pool.exists(hash))
        return Refuse(PoolRefusal::KNOWN, false);
    {
        LOCK(pool.cs);
        for (const CTxIn& txin : tx.vin)
            if (pool.mapNextTx.count(txin.prevout))
                return Refuse(PoolRefusal::CONFLICT, false);
    }

    {
        CTxDB txdb("r");

        // Already in a block.
        if (txdb.ContainsTx(hash))
            return Refuse(PoolRefusal::KNOWN, false);

        MapPrevTx mapInputs;
        std::map<uint256, CTxIndex> mapUnused;
        bool fInvalid = false;
        if (!tx.FetchInputs(txdb, mapUnused, false, false, mapInputs, fInvalid, findKnown)) {
            if (fInvalid)
                return Refuse(PoolRefusal::INVALID,
                              error("AcceptToMemoryPool : FetchInputs found invalid tx %s", hash.ToString()));
            if (pfMissingInputs)
                *pfMissingInputs = true;
            return Refuse(PoolRefusal::MISSING_INPUTS, false);
        }

        if (!TestNet() && !AreInputsStandard(tx, mapInputs))
            return Refuse(PoolRefusal::POLICY, error("AcceptToMemoryPool : nonstandard transaction input"));

        // Bounds the cost of checking the signatures of one transaction.
        const unsigned int nSigOps = GetLegacySigOpCount(tx) + GetP2SHSigOpCount(tx, mapInputs);
        if (nSigOps > MAX_TX_SIGOPS)
            return Refuse(PoolRefusal::POLICY, error("AcceptToMemoryPool : too many sigops %s, %d > %d",
                                                     hash.ToString(), nSigOps, MAX_TX_SIGOPS));

        const int64 nFees = tx.GetValueIn(mapInputs) - tx.GetValueOut();
        const unsigned int nSize = ::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION);
        const int64 txMinFee = GetMinFee(tx, 1000, GMF_RELAY, nSize);
        if ((fLimitFree && nFees < txMinFee) || (!fLimitFree && nFees < MIN_TX_FEE))
            return Refuse(PoolRefusal::FEE, error("AcceptToMemoryPool : not enough fees %s, %d < %d",
                                                  hash.ToString(), nFees, txMinFee));

        // Last, the expensive part: the spent state and the signatures, on
        // a copy of the inputs and a throw-away test pool. An input the
        // index shows spent is one the main chain spends (the pool's
        // spenders were probed above).
        if (!tx.ConnectInputs(txdb, mapInputs, mapUnused, MEMPOOL_TX_POS, pindexBest, false, false,
                              STANDARD_SCRIPT_VERIFY_FLAGS)) {
            bool fSpentInChain = false;
            for (const CTxIn& txin : tx.vin) {
                MapPrevTx::const_iterator mi = mapInputs.find(txin.prevout.hash);
                if (mi != mapInputs.end() && txin.prevout.n < mi->second.first.vSpent.size() &&
                    !mi->second.first.vSpent[txin.prevout.n].IsNull())
                    fSpentInChain = true;
            }
            return Refuse(fSpentInChain ? PoolRefusal::SPENT_IN_CHAIN : PoolRefusal::INVALID,
                          error("AcceptToMemoryPool : ConnectInputs failed %s", hash.ToString()));
        }
    }

    pool.addUnchecked(hash, tx);
    SyncWithWallets(tx, nullptr, true);
    LogPrint("mempool", "AcceptToMemoryPool : accepted %s (poolsz %u)\n", hash.ToString(), pool.size());
    return true;
}

bool GetTransaction(const uint256& hash, CTransaction& tx, uint256& hashBlock)
{
    LOCK(cs_main);
    if (mempool.lookup(hash, tx))
        return true;
    CTxDB txdb("r");
    CTxIndex txindex;
    if (txdb.ReadDiskTx(COutPoint(hash, 0), tx, txindex)) {
        CBlock block;
        if (block.ReadFromDisk(txindex.pos.nFile, txindex.pos.nBlockPos, false))
            hashBlock = block.GetHash();
        return true;
    }
    return false;
}

// ===========================================================================
// Merkle-linked transactions: depth, maturity, acceptance
// ===========================================================================

// The main-chain node of hashBlockIn, or null.
static CBlockIndex* MainChainBlock(const uint256& hashBlockIn) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    BlockMap::const_iterator mi = mapBlockIndex.find(hashBlockIn);
    if (mi == mapBlockIndex.end() || mi->second == nullptr || !mi->second->IsInMainChain())
        return nullptr;
    return mi->second;
}

int CMerkleTx::GetDepthInMainChainINTERNAL(CBlockIndex*& pindexRet) const
{
    AssertLockHeld(cs_main);
    if (hashBlock == 0 || nIndex == -1)
        return 0;
    CBlockIndex* pindex = MainChainBlock(hashBlock);
    if (pindex == nullptr)
        return 0;
    // The branch is checked once: it cannot change while the record lives.
    if (!fMerkleVerified) {
        if (CBlock::CheckMerkleBranch(GetHash(), vMerkleBranch, nIndex) != pindex->hashMerkleRoot)
            return 0;
        fMerkleVerified = true;
    }
    pindexRet = pindex;
    return pindexBest->nHeight - pindex->nHeight + 1;
}

int CMerkleTx::GetDepthInMainChain(CBlockIndex*& pindexRet) const
{
    AssertLockHeld(cs_main);
    int nResult = GetDepthInMainChainINTERNAL(pindexRet);
    if (nResult == 0 && !mempool.exists(GetHash()))
        return -1; // neither in the main chain nor in the pool
    return nResult;
}

int CMerkleTx::GetBlocksToMaturity() const
{
    if (!(IsCoinBase() || IsCoinStake()))
        return 0;
    return std::max(0, (nCoinbaseMaturity + 1) - GetDepthInMainChain());
}

int CMerkleTx::SetMerkleBranch(const CBlock* pblock)
{
    AssertLockHeld(cs_main);
    CBlock blockTmp;
    if (pblock == nullptr) {
        CTxIndex txindex;
        if (!CTxDB("r").ReadTxIndex(GetHash(), txindex))
            return 0;
        if (!blockTmp.ReadFromDisk(txindex.pos.nFile, txindex.pos.nBlockPos, true))
            return 0;
        pblock = &blockTmp;
    }

    hashBlock = pblock->GetHash();
    for (nIndex = 0; nIndex < (int)pblock->vtx.size(); nIndex++)
        if (pblock->vtx[nIndex] == *static_cast<const CTransaction*>(this))
            break;
    if (nIndex == (int)pblock->vtx.size()) {
        vMerkleBranch.clear();
        nIndex = -1;
        LogPrintf("ERROR: SetMerkleBranch() : couldn't find tx in block\n");
        return 0;
    }
    vMerkleBranch = pblock->GetMerkleBranch(nIndex);

    CBlockIndex* pindex = MainChainBlock(hashBlock);
    if (pindex == nullptr)
        return 0;
    return pindexBest->nHeight - pindex->nHeight + 1;
}

bool CMerkleTx::AcceptToMemoryPool(bool fLimitFree)
{
    return ::AcceptToMemoryPool(mempool, *this, fLimitFree, nullptr);
}

int CTxIndex::GetDepthInMainChain() const
{
    AssertLockHeld(cs_main);
    CBlock block;
    if (!block.ReadFromDisk(pos.nFile, pos.nBlockPos, false))
        return 0;
    CBlockIndex* pindex = MainChainBlock(block.GetHash());
    if (pindex == nullptr)
        return 0;
    return 1 + nBestHeight - pindex->nHeight;
}

// ===========================================================================
// Wallet notifications of a best-chain switch
// ===========================================================================
//
// Block connection and disconnection report their transactions to the
// wallets only once the database batch that carries them is committed: a
// switch that fails and is discarded must not leave a wallet believing in
// blocks the node never connected. While a batch owner (SetBestChainInner,
// Reorganize) has a CWalletSyncBatch open, ConnectBlock and DisconnectBlock
// queue their blocks in it; the owner sends the queue, in queuing order,
// after TxnCommit succeeded, and drops it otherwise. Outside a batch the
// notifications go out at once. Either way the notifications of one send
// come between SyncBatchBegin and SyncBatchEnd. With no wallet registered
// nothing is queued, so the blocks are not copied. Guarded by cs_main; wallets
// register during start-up and unregister at shutdown, never while a batch
// is open.

namespace {

class CWalletSyncBatch
{
public:
    CWalletSyncBatch() : pprev(pCurrent) { pCurrent = this; }
    ~CWalletSyncBatch() { pCurrent = pprev; }
    CWalletSyncBatch(const CWalletSyncBatch&) = delete;
    CWalletSyncBatch& operator=(const CWalletSyncBatch&) = delete;

    // Reports each transaction of block (fConnect as SyncTransaction takes
    // it): queued in the open batch, or sent now when none is open.
    static void Queue(const CBlock& block, bool fConnect)
    {
        // Every wallet is connected to SyncTransaction: none there, none to
        // tell.
        if (g_mainSignals.SyncTransaction.empty())
            return;
        if (pCurrent == nullptr) {
            CBracket bracket;
            for (const CTransaction& tx : block.vtx)
                SyncWithWallets(tx, &block, fConnect);
            return;
        }
        pCurrent->vQueued.push_back(std::make_pair(std::make_shared<const CBlock>(block), fConnect));
    }

    // Sends and empties the queue: blocks in queuing order, each block's
    // transactions in block order.
    void Send()
    {
        std::vector<std::pair<std::shared_ptr<const CBlock>, bool> > vSend;
        vSend.swap(vQueued);
        if (vSend.empty())
            return;
        CBracket bracket;
        for (const auto& item : vSend)
            for (const CTransaction& tx : item.first->vtx)
                SyncWithWallets(tx, item.first.get(), item.second);
    }

    void Discard() { vQueued.clear(); }

    // SyncBatchBegin now, SyncBatchEnd when the notifications are sent.
    // Brackets nest; a wallet settles what one switch changed when the
    // outermost closes.
    class CBracket
    {
    public:
        CBracket() { g_mainSignals.SyncBatchBegin(); }
        ~CBracket() { g_mainSignals.SyncBatchEnd(); }
        CBracket(const CBracket&) = delete;
        CBracket& operator=(const CBracket&) = delete;
    };

private:
    static CWalletSyncBatch* pCurrent;
    CWalletSyncBatch* pprev;
    std::vector<std::pair<std::shared_ptr<const CBlock>, bool> > vQueued;
};

CWalletSyncBatch* CWalletSyncBatch::pCurrent = nullptr;

} // namespace

// ===========================================================================
// Block checks, acceptance and orphan blocks
// ===========================================================================

std::map<uint256, COrphanBlock*> mapOrphanBlocks;
std::multimap<uint256, COrphanBlock*> mapOrphanBlocksByPrev;
std::set<std::pair<COutPoint, unsigned int> > setStakeSeenOrphan;
size_t nOrphanBlocksSize = 0;

// The coinbase of the best block, reported as updated when the next best
// block arrives (zero before the first).
static uint256 hashPrevBestCoinBase = 0;

// The entry of hash in the block tree, or null. A new block of the initial
// download or of a sync extends the best block, so its parent is answered
// from pindexBest without a search of the tree (whose cost grows with the
// chain); pindexBest is an entry of the tree, held under its own hash.
static CBlockIndex* FindBlockIndex(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    if (pindexBest != nullptr && pindexBest->phashBlock != nullptr && *pindexBest->phashBlock == hash)
        return pindexBest;
    BlockMap::const_iterator mi = mapBlockIndex.find(hash);
    return mi == mapBlockIndex.end() ? nullptr : mi->second;
}

bool CBlock::CheckBlock(bool fCheckPOW, bool fCheckMerkleRoot, bool fCheckSig, bool fCheckTime) const
{
    fChecked = false;

    // Size limits. The serialized size is counted in 32 bits, as peers count it.
    if (vtx.empty() || vtx.size() > MAX_BLOCK_SIZE ||
        (unsigned int)::GetSerializeSize(*this, SER_NETWORK, PROTOCOL_VERSION) > MAX_BLOCK_SIZE)
        return DoS(100, error("CheckBlock() : size limits failed"));

    if (fCheckPOW && IsProofOfWork() && !CheckProofOfWork(GetPoWHash(), nBits))
        return DoS(50, error("CheckBlock() : proof of work failed"));

    // A clock that is off by more than the drift is the sender's problem,
    // not a fault: no score.
    if (fCheckTime && GetBlockTime() > GetAdjustedTime() + 15)
        return error("CheckBlock() : block timestamp too far in the future");

    if (!vtx[0].IsCoinBase())
        return DoS(100, error("CheckBlock() : first tx is not coinbase"));
    for (unsigned int i = 1; i < vtx.size(); i++)
        if (vtx[i].IsCoinBase())
            return DoS(100, error("CheckBlock() : more than one coinbase"));

    if (IsProofOfStake()) {
        // The reward of a proof-of-stake block is paid by its coinstake.
        if (vtx[0].vout.size() != 1 || !vtx[0].vout[0].IsEmpty())
            return DoS(100, error("CheckBlock() : coinbase output not empty for proof-of-stake block"));
        if (!vtx[1].IsCoinStake())
            return DoS(100, error("CheckBlock() : second tx is not coinstake"));
        for (unsigned int i = 2; i < vtx.size(); i++)
            if (vtx[i].IsCoinStake())
                return DoS(100, error("CheckBlock() : more than one coinstake"));
    }

    if (fCheckSig && !CheckBlockSignature())
        return DoS(100, error("CheckBlock() : bad proof-of-stake block signature"));

    for (const CTransaction& tx : vtx) {
        if (!tx.CheckTransaction())
            return DoS(tx.nDoS, error("CheckBlock() : CheckTransaction failed"));
        if (GetBlockTime() < (int64)tx.nTime)
            return DoS(50, error("CheckBlock() : block timestamp earlier than transaction timestamp"));
    }

    // Each txid is hashed once: the tree starts with them, and the duplicate
    // rule, the merkle rule and block connection all read them there.
    const uint256 hashRoot = BuildMerkleTree();
    std::vector<uint256> vTxHash(vMerkleTree.begin(), vMerkleTree.begin() + vtx.size());
    std::sort(vTxHash.begin(), vTxHash.end());
    if (std::adjacent_find(vTxHash.begin(), vTxHash.end()) != vTxHash.end())
        return DoS(100, error("CheckBlock() : duplicate transaction"));

    unsigned int nSigOps = 0;
    for (const CTransaction& tx : vtx)
        nSigOps += GetLegacySigOpCount(tx);
    if (nSigOps > MAX_BLOCK_SIGOPS)
        return DoS(100, error("CheckBlock() : out-of-bounds SigOpCount"));

    if (fCheckMerkleRoot && hashMerkleRoot != hashRoot)
        return DoS(100, error("CheckBlock() : hashMerkleRoot mismatch"));

    fChecked = fCheckPOW && fCheckMerkleRoot;
    return true;
}

bool CBlock::AcceptBlock()
{
    AssertLockHeld(cs_main);

    if (!IsProtocolV3(GetBlockTime()) && nVersion > CURRENT_VERSION)
        return DoS(100, error("AcceptBlock() : reject unknown block version %d", nVersion));

    const uint256 hash = GetHash();
    if (mapBlockIndex.count(hash))
        return error("AcceptBlock() : block already in mapBlockIndex");

    CBlockIndex* pindexPrev = FindBlockIndex(hashPrevBlock);
    if (pindexPrev == nullptr)
        return DoS(10, error("AcceptBlock() : prev block not found"));
    const int nHeight = pindexPrev->nHeight + 1;

    if (IsProtocolV3(GetBlockTime()) && nVersion < 7)
        return DoS(100, error("AcceptBlock() : reject too old nVersion = %d", nVersion));
    if (!IsProtocolV3(GetBlockTime()) && nVersion > 4)
        return DoS(100, error("AcceptBlock() : reject too new nVersion = %d", nVersion));

    if (IsProofOfWork() && nHeight > LAST_POW_BLOCK)
        return DoS(100, error("AcceptBlock() : reject proof-of-work at height %d", nHeight));

    if (GetBlockTime() > FutureDrift((int64)vtx[0].nTime))
        return DoS(50, error("AcceptBlock() : coinbase timestamp is too early"));

    if (IsProofOfStake() && !CheckCoinStakeTimestamp(nHeight, GetBlockTime(), (int64)vtx[1].nTime))
        return DoS(50, error("AcceptBlock() : coinstake timestamp violation nTimeBlock=%d nTimeTx=%u", GetBlockTime(),
                             vtx[1].nTime));

    const unsigned int nBitsRequired = GetNextTargetRequired(pindexPrev, IsProofOfStake());
    if (nBits != nBitsRequired)
        return DoS(100, error("AcceptBlock() : incorrect %s, nBits: %d, Target: %d",
                              IsProofOfWork() ? "proof-of-work" : "proof-of-stake", (int)nBits, (int)nBitsRequired));

    if (GetBlockTime() <= pindexPrev->GetPastTimeLimit() || FutureDrift(GetBlockTime()) < pindexPrev->GetBlockTime())
        return error("AcceptBlock() : block's timestamp is too early");

    for (const CTransaction& tx : vtx)
        if (!IsFinalTx(tx, nHeight, GetBlockTime()))
            return DoS(10, error("AcceptBlock() : contains a non-final transaction"));

    if (!Checkpoints::CheckHardened(nHeight, hash))
        return DoS(100, error("AcceptBlock() : rejected by hardened checkpoint lock-in at %d", nHeight));

    uint256 hashProof;
    if (IsProofOfStake()) {
        uint256 targetProofOfStake;
        if (!CheckProofOfStake(pindexPrev, vtx[1], nBits, hashProof, targetProofOfStake))
            return error("AcceptBlock() : check proof-of-stake failed for block %s", hash.ToString());
    } else {
        hashProof = GetPoWHash();
    }

    if (!Checkpoints::CheckSync(hash, pindexPrev)) {
        if (CheckpointsMode == Checkpoints::STRICT)
            return error("AcceptBlock() : rejected by synchronized checkpoint");
        if (CheckpointsMode == Checkpoints::ADVISORY)
            strMiscWarning = _("WARNING: syncronized checkpoint violation detected, but skipped!");
    }

    // Every block, whatever its version, starts its coinbase with its height.
    const CScript expect = CScript() << (int64)nHeight;
    const CScript& scriptSig = vtx[0].vin[0].scriptSig;
    if (scriptSig.size() < expect.size() || !std::equal(expect.begin(), expect.end(), scriptSig.begin()))
        return DoS(100, error("AcceptBlock() : block height mismatch in coinbase"));

    // A block that extends the best chain is connected below, once written
    // and indexed: its script checks start now, beside that writing, and
    // its connection takes them over (CEarlyChecks).
    // (The import may have started them already, before the parent was
    // committed.)
    std::optional<CEarlyChecks> early;
    struct CAcceptScope {
        CEarlyChecks* pprev = pEarlyAccept;
        ~CAcceptScope() { pEarlyAccept = pprev; }
    } acceptScope;
    if (hashPrevBlock == hashBestChain && scriptcheckqueue.Threads() > 0 && BlockSignaturesChecked() &&
        !(pEarlyNext && pEarlyNext->For(vtx))) {
        pEarlyNext.reset();
        if (pEarlyAccept)
            pEarlyAccept->Drop();
        early.emplace(vtx, hashPrevBlock, nullptr);
        pEarlyAccept = &*early;
    }

    if (!CheckDiskSpace(::GetSerializeSize(*this, SER_DISK, CLIENT_VERSION)))
        return error("AcceptBlock() : out of disk space");
    unsigned int nFile = (unsigned int)-1;
    unsigned int nBlockPos = 0;
    if (!WriteToDisk(nFile, nBlockPos))
        return error("AcceptBlock() : WriteToDisk failed");
    if (!AddToBlockIndex(nFile, nBlockPos, hashProof))
        return error("AcceptBlock() : AddToBlockIndex failed");

    // Announce a new best block to the peers that are not far ahead of it
    // (a peer that told no height: only once past the checkpoints).
    const int nBlockEstimate = Checkpoints::GetTotalBlocksEstimate();
    if (hashBestChain == hash)
        AnnounceBlockToPeers(hash, nBestHeight, nBlockEstimate);

    Checkpoints::AcceptPendingSyncCheckpoint();
    return true;
}

namespace {
// Installed by start-up before other threads run (tests around their
// peers); read without a lock afterwards.
CChainPeers chainPeers;
} // namespace

CChainPeers SetChainPeers(const CChainPeers& peers)
{
    CChainPeers prev = chainPeers;
    chainPeers = peers;
    return prev;
}

bool PeerMisbehaving(CNode* pnode, int howmuch)
{
    return chainPeers.Misbehaving ? chainPeers.Misbehaving(pnode, howmuch) : false;
}

void PeerAskFor(CNode* pnode, const CInv& inv)
{
    if (chainPeers.AskFor)
        chainPeers.AskFor(pnode, inv);
}

void PeerPushGetBlocks(CNode* pnode, CBlockIndex* pindexBegin, uint256 hashEnd)
{
    if (chainPeers.PushGetBlocks)
        chainPeers.PushGetBlocks(pnode, pindexBegin, hashEnd);
}

void AnnounceBlockToPeers(const uint256& hash, int nHeight, int nBlockEstimate)
{
    if (chainPeers.AnnounceBlock)
        chainPeers.AnnounceBlock(hash, nHeight, nBlockEstimate);
}

void RelayCheckpointToPeers(const CSyncCheckpoint& checkpoint)
{
    if (chainPeers.RelayCheckpoint)
        chainPeers.RelayCheckpoint(checkpoint);
}

uint256 GetOrphanRoot(const uint256& hash)
{
    std::map<uint256, COrphanBlock*>::const_iterator it = mapOrphanBlocks.find(hash);
    if (it == mapOrphanBlocks.end())
        return hash;
    while (true) {
        std::map<uint256, COrphanBlock*>::const_iterator itPrev = mapOrphanBlocks.find(it->second->hashPrev);
        if (itPrev == mapOrphanBlocks.end())
            return it->first;
        it = itPrev;
    }
}

uint256 WantedByOrphan(const COrphanBlock* pblockOrphan)
{
    std::map<uint256, COrphanBlock*>::const_iterator it;
    while ((it = mapOrphanBlocks.find(pblockOrphan->hashPrev)) != mapOrphanBlocks.end())
        pblockOrphan = it->second;
    return pblockOrphan->hashPrev;
}

bool FindOrphanBlock(const uint256& hash, uint256& hashWantedRet)
{
    std::map<uint256, COrphanBlock*>::const_iterator it = mapOrphanBlocks.find(hash);
    if (it == mapOrphanBlocks.end())
        return false;
    hashWantedRet = WantedByOrphan(it->second);
    return true;
}

// Frees one orphan and forgets its stake and size (the maps are the
// caller's business).
static void FreeOrphan(COrphanBlock* pblockOrphan) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    setStakeSeenOrphan.erase(pblockOrphan->stake);
    nOrphanBlocksSize -= pblockOrphan->vchBlock.size();
    delete pblockOrphan;
}

void PruneOrphanBlocks()
{
    // The shift is unsigned: a negative option wraps to a huge limit, as
    // an unsigned comparison of the product would.
    const uint64 nMaxOrphanBlocksSize = (uint64)GetArg("-maxorphanblocksmib", (int64)DEFAULT_MAX_ORPHAN_BLOCKS) << 20;
    while ((uint64)nOrphanBlocksSize > nMaxOrphanBlocksSize && !mapOrphanBlocksByPrev.empty()) {
        std::multimap<uint256, COrphanBlock*>::iterator it = mapOrphanBlocksByPrev.begin();
        std::advance(it, insecure_rand() % mapOrphanBlocksByPrev.size());
        // Descend to an orphan that nothing waits for, so that no chain of
        // orphans loses a middle link.
        std::multimap<uint256, COrphanBlock*>::iterator itChild;
        while ((itChild = mapOrphanBlocksByPrev.find(it->second->hashBlock)) != mapOrphanBlocksByPrev.end())
            it = itChild;
        COrphanBlock* pblockOrphan = it->second;
        const uint256 hash = pblockOrphan->hashBlock;
        mapOrphanBlocksByPrev.erase(it);
        mapOrphanBlocks.erase(hash);
        FreeOrphan(pblockOrphan);
    }
}

void ClearOrphanBlocks()
{
    for (const auto& item : mapOrphanBlocks)
        delete item.second;
    mapOrphanBlocks.clear();
    mapOrphanBlocksByPrev.clear();
    setStakeSeenOrphan.clear();
    nOrphanBlocksSize = 0;
}

// Puts the block signature into its canonical encoding (a proof-of-work
// block carries none), so that one block has one serialization.
static bool ReserealizeBlockSignature(CBlock* pblock)
{
    if (pblock->IsProofOfWork()) {
        pblock->vchBlockSig.clear();
        return true;
    }
    return CKey::ReserealizeSignature(pblock->vchBlockSig);
}

// A block the node has already, stored or as an orphan: true with the
// outcome in fResultRet. An import may meet a block that was stored and
// indexed before the node stopped, but never connected: the switch it would
// have caused is made now, as if the block had just arrived. Peers' copies
// do not retry a stored branch, so a peer cannot make the node repeat a
// switch that failed.
static bool ProcessKnownBlock(CNode* pfrom, const uint256& hash, bool& fResultRet) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    BlockMap::const_iterator mi = mapBlockIndex.find(hash);
    if (mi != mapBlockIndex.end()) {
        CBlockIndex* pindex = mi->second;
        if (pfrom == nullptr && pindex->pnext == nullptr && pindex != pindexBest &&
            pindex->nChainTrust > nBestChainTrust) {
            LogPrintf("ProcessBlock() : connecting stored block %d %s\n", pindex->nHeight, hash.ToString());
            fResultRet = ConnectStoredBlock(pindex);
            return true;
        }
        fResultRet = error("ProcessBlock() : already have block %d %s", pindex->nHeight, hash.ToString());
        return true;
    }
    if (mapOrphanBlocks.count(hash)) {
        fResultRet = error("ProcessBlock() : already have block (orphan) %s", hash.ToString());
        return true;
    }
    return false;
}

// The rules of a new block that depend on what the node has seen: a stake
// used once, and no side branch before the last synchronised checkpoint.
static bool CheckBlockAgainstSeen(CNode* pfrom, const CBlock* pblock, const uint256& hash)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    // The import replays blocks the node may know, and a block some orphan
    // or the pending checkpoint waits for is let in.
    if (pblock->IsProofOfStake() && !fReindex && !fImporting && setStakeSeen.count(pblock->GetProofOfStake()) &&
        !mapOrphanBlocksByPrev.count(hash) && !Checkpoints::WantedByPendingSyncCheckpoint(hash))
        return error("ProcessBlock() : duplicate proof-of-stake (%s, %d) for block %s",
                     pblock->GetProofOfStake().first.ToString(), pblock->GetProofOfStake().second, hash.ToString());

    CBlockIndex* pcheckpoint = Checkpoints::GetLastSyncCheckpoint();
    if (pcheckpoint && pblock->hashPrevBlock != hashBestChain && !Checkpoints::WantedByPendingSyncCheckpoint(hash)) {
        const int64 deltaTime = pblock->GetBlockTime() - pcheckpoint->GetBlockTime();
        if (deltaTime < 0) {
            if (pfrom)
                PeerMisbehaving(pfrom, 1);
            return error("ProcessBlock() : block with timestamp before last checkpoint");
        }
    }
    return true;
}

// A checked block whose parent is unknown: a peer's is kept as an orphan
// and the missing blocks are asked for; those of import files and the local
// miner are not kept.
static bool ProcessOrphanBlock(CNode* pfrom, const CBlock* pblock, const uint256& hash)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    LogPrintf("ProcessBlock: ORPHAN BLOCK %lu, prev=%s\n", (unsigned long)mapOrphanBlocks.size(),
              pblock->hashPrevBlock.ToString());
    if (pfrom == nullptr)
        return true;

    if (pblock->IsProofOfStake() && setStakeSeenOrphan.count(pblock->GetProofOfStake()) &&
        !mapOrphanBlocksByPrev.count(hash) && !Checkpoints::WantedByPendingSyncCheckpoint(hash))
        return error("ProcessBlock() : duplicate proof-of-stake (%s, %d) for orphan block %s",
                     pblock->GetProofOfStake().first.ToString(), pblock->GetProofOfStake().second,
                     hash.ToString());

    PruneOrphanBlocks();
    COrphanBlock* pblockOrphan = new COrphanBlock;
    {
        CDataStream ss(SER_DISK, CLIENT_VERSION);
        ss << *pblock;
        pblockOrphan->vchBlock = std::vector<unsigned char>(ss.begin(), ss.end());
    }
    pblockOrphan->hashBlock = hash;
    pblockOrphan->hashPrev = pblock->hashPrevBlock;
    pblockOrphan->stake = pblock->GetProofOfStake();
    nOrphanBlocksSize += pblockOrphan->vchBlock.size();
    mapOrphanBlocks.insert(std::make_pair(hash, pblockOrphan));
    mapOrphanBlocksByPrev.insert(std::make_pair(pblockOrphan->hashPrev, pblockOrphan));
    if (pblock->IsProofOfStake())
        setStakeSeenOrphan.insert(pblockOrphan->stake);

    // Ask for the blocks after our best up to this orphan chain's root,
    // and for the missing block itself in case the answer leaves it out.
    PeerPushGetBlocks(pfrom, pindexBest, GetOrphanRoot(hash));
    if (!IsInitialBlockDownload())
        PeerAskFor(pfrom, CInv(MSG_BLOCK, WantedByOrphan(pblockOrphan)));
    return true;
}

// Accepts the orphans waiting for the block hash, breadth first, and
// frees them, accepted or not.
static void AcceptOrphansOf(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    std::vector<uint256> vWorkQueue;
    vWorkQueue.push_back(hash);
    for (unsigned int i = 0; i < vWorkQueue.size(); i++) {
        const uint256 hashPrev = vWorkQueue[i];
        std::pair<std::multimap<uint256, COrphanBlock*>::iterator, std::multimap<uint256, COrphanBlock*>::iterator>
            range = mapOrphanBlocksByPrev.equal_range(hashPrev);
        for (std::multimap<uint256, COrphanBlock*>::iterator it = range.first; it != range.second; ++it) {
            COrphanBlock* pblockOrphan = it->second;
            CBlock block;
            try {
                CDataStream ss(pblockOrphan->vchBlock, SER_DISK, CLIENT_VERSION);
                ss >> block;
                block.BuildMerkleTree();
                if (block.AcceptBlock())
                    vWorkQueue.push_back(pblockOrphan->hashBlock);
            } catch (const std::exception& e) {
                // Only this node serialized it; still, one bad copy must not
                // take the accepted parent down with it.
                error("ProcessBlock() : orphan %s unreadable: %s", pblockOrphan->hashBlock.ToString(), e.what());
            }
            mapOrphanBlocks.erase(pblockOrphan->hashBlock);
            FreeOrphan(pblockOrphan);
        }
        mapOrphanBlocksByPrev.erase(hashPrev);
    }
}

bool ProcessBlock(CNode* pfrom, CBlock* pblock)
{
    AssertLockHeld(cs_main);

    const uint256 hash = pblock->GetHash();
    bool fKnownResult = false;
    if (ProcessKnownBlock(pfrom, hash, fKnownResult))
        return fKnownResult;
    if (!CheckBlockAgainstSeen(pfrom, pblock, hash))
        return false;

    if (!ReserealizeBlockSignature(pblock))
        LogPrintf("WARNING: ProcessBlock() : ReserealizeBlockSignature FAILED\n");

    if (!pblock->CheckBlock(true, true, true))
        return error("ProcessBlock() : CheckBlock FAILED");

    if (!IsInitialBlockDownload())
        Checkpoints::AskForPendingSyncCheckpoint(pfrom);

    if (FindBlockIndex(pblock->hashPrevBlock) == nullptr)
        return ProcessOrphanBlock(pfrom, pblock, hash);

    if (!pblock->AcceptBlock())
        return error("ProcessBlock() : AcceptBlock FAILED");
    AcceptOrphansOf(hash);

    LogPrintf("ProcessBlock: ACCEPTED\n");

    // A node holding the checkpoint key checkpoints after each block a peer sent.
    if (pfrom && !CSyncCheckpoint::strMasterPrivKey.empty())
        Checkpoints::SendSyncCheckpoint(Checkpoints::AutoSelectSyncCheckpoint());

    return true;
}

// ===========================================================================
// Best chain, connection and reorganisation
// ===========================================================================

// The trust one block adds: its chain trust minus its parent's (all of it
// at height 0), low 64 bits.
static uint64 OwnTrust(const CBlockIndex* pindex)
{
    uint256 nTrust = pindex->pprev ? pindex->nChainTrust - pindex->pprev->nChainTrust : pindex->nChainTrust;
    return nTrust.GetLow64();
}

namespace {

// What connecting a block's transactions adds up (base units; nSigOps in
// signature operations).
struct CBlockConnectTotals {
    int64 nFees = 0;
    int64 nValueIn = 0;
    int64 nValueOut = 0;
    int64 nStakeReward = 0;
    unsigned int nSigOps = 0;
};

// Connects transaction nTx of the block at file position nTxPos (advanced
// past it unless fJustCheck) and queues its own record.
bool ConnectBlockTransaction(CBlock& block, CTxDB& txdb, CBlockIndex* pindex, bool fJustCheck, unsigned int nTx,
                             const uint256& hashTx, unsigned int& nTxPos,
                             std::map<uint256, CTxIndex>& mapQueuedChanges, CBlockConnectTotals& totals,
                             CBlockConnection& conn) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    CTransaction& tx = block.vtx[nTx];

    // A transaction id may come back only once every output of its
    // earlier copy is spent.
    CTxIndex txindexOld;
    if (txdb.ReadTxIndex(hashTx, txindexOld)) {
        for (const CDiskTxPos& pos : txindexOld.vSpent)
            if (pos.IsNull())
                return block.DoS(100, error("ConnectBlock() : tried to overwrite transaction"));
    }

    totals.nSigOps += GetLegacySigOpCount(tx);
    if (totals.nSigOps > MAX_BLOCK_SIGOPS)
        return block.DoS(100, error("ConnectBlock() : too many sigops"));

    CDiskTxPos posThisTx(pindex->nFile, pindex->nBlockPos, nTxPos);
    if (!fJustCheck)
        nTxPos += ::GetSerializeSize(tx, SER_DISK, CLIENT_VERSION);

    if (tx.IsCoinBase()) {
        totals.nValueOut += tx.GetValueOut();
    } else {
        MapPrevTx mapInputs;
        bool fInvalid;
        if (!tx.FetchInputs(txdb, mapQueuedChanges, true, false, mapInputs, fInvalid))
            return false;

        totals.nSigOps += GetP2SHSigOpCount(tx, mapInputs);
        if (totals.nSigOps > MAX_BLOCK_SIGOPS)
            return block.DoS(100, error("ConnectBlock() : too many sigops"));

        const int64 nTxValueIn = tx.GetValueIn(mapInputs);
        const int64 nTxValueOut = tx.GetValueOut();
        totals.nValueIn += nTxValueIn;
        totals.nValueOut += nTxValueOut;
        if (tx.IsCoinStake())
            totals.nStakeReward = nTxValueOut - nTxValueIn;
        else
            totals.nFees += nTxValueIn - nTxValueOut;

        // The inputs are not needed afterwards: moved, not copied.
        conn.SetTransaction(nTx);
        if (!tx.ConnectInputs(txdb, std::move(mapInputs), mapQueuedChanges, posThisTx, pindex, true, false,
                              SCRIPT_VERIFY_NOCACHE))
            return false;
        conn.Flush();
    }

    mapQueuedChanges[hashTx] = CTxIndex(posThisTx, tx.vout.size());
    return true;
}

// Connects every transaction of the block in order, the first starting at
// file position nTxPos. Signature checks go to the check threads when there
// are any; the outcome is the serial one: the first failure in block order,
// with the scores the serial path would have left.
bool ConnectBlockTransactions(CBlock& block, CTxDB& txdb, CBlockIndex* pindex, bool fJustCheck,
                              const std::vector<uint256>& vTxHash, unsigned int nTxPos,
                              std::map<uint256, CTxIndex>& mapQueuedChanges,
                              CBlockConnectTotals& totals) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    // The scores as they stand now: a failure that the serial path would
    // not have reached, because a deferred check before it failed, must
    // leave no score behind.
    // (Blocks below the last hardened checkpoint have no signatures checked:
    // nothing to hand on.)
    const bool fDefer = scriptcheckqueue.Threads() > 0 && BlockSignaturesChecked();
    std::vector<int> vDoSBefore;
    const int nDoSBefore = block.nDoS;
    if (fDefer) {
        vDoSBefore.reserve(block.vtx.size());
        for (const CTransaction& tx : block.vtx)
            vDoSBefore.push_back(tx.nDoS);
    }
    CBlockConnection conn(fDefer, block.vtx);

    bool fConnected = true;
    std::exception_ptr pexConnect;
    try {
        for (unsigned int nTx = 0; fConnected && nTx < block.vtx.size(); nTx++)
            fConnected = ConnectBlockTransaction(block, txdb, pindex, fJustCheck, nTx, vTxHash[nTx], nTxPos,
                                                 mapQueuedChanges, totals, conn);
    } catch (...) {
        fConnected = false;
        pexConnect = std::current_exception();
    }
    const int64 nTxFailed = conn.Settle();
    if (nTxFailed >= 0) {
        // A deferred check failed before anything else did: as the serial
        // path reports it, with the scores it would have left.
        block.nDoS = nDoSBefore;
        for (unsigned int i = 0; i < block.vtx.size(); i++)
            block.vtx[i].nDoS = vDoSBefore[i];
        return block.vtx[nTxFailed].DoS(100, error("ConnectInputs() : %s VerifySignature failed",
                                                   vTxHash[nTxFailed].ToString()));
    }
    if (pexConnect)
        std::rethrow_exception(pexConnect);
    return fConnected;
}

// The coinbase may claim the block's fees and the work reward; a coinstake
// the reward of its coin age.
bool CheckBlockRewards(const CBlock& block, CTxDB& txdb, const CBlockConnectTotals& totals)
{
    if (block.IsProofOfWork()) {
        const int64 nReward = GetProofOfWorkReward(totals.nFees);
        if (block.vtx[0].GetValueOut() > nReward)
            return block.DoS(50, error("ConnectBlock() : coinbase reward exceeded (actual=%d vs calculated=%d)",
                                       block.vtx[0].GetValueOut(), nReward));
    }
    if (block.IsProofOfStake()) {
        uint64 nCoinAge;
        if (!block.vtx[1].GetCoinAge(txdb, nCoinAge))
            return error("ConnectBlock() : %s unable to get coin age for coinstake",
                         block.vtx[1].GetHash().ToString());
        const int64 nCalculatedStakeReward = GetProofOfStakeReward((int64)nCoinAge, block.nBits, block.nTime);
        if (totals.nStakeReward > nCalculatedStakeReward)
            return block.DoS(100, error("ConnectBlock() : coinstake pays too much(actual=%d vs calculated=%d)",
                                        totals.nStakeReward, nCalculatedStakeReward));
    }
    return true;
}

// Writes the queued spent-state records, then the parent's stored link
// forward to pindex; the parent's entry in memory changes only once the
// batch is committed.
bool WriteConnectedChanges(CTxDB& txdb, const CBlockIndex* pindex,
                           const std::map<uint256, CTxIndex>& mapQueuedChanges)
{
    for (const auto& change : mapQueuedChanges)
        if (!txdb.UpdateTxIndex(change.first, change.second))
            return error("ConnectBlock() : UpdateTxIndex failed");

    if (pindex->pprev) {
        CDiskBlockIndex blockindexPrev(pindex->pprev);
        blockindexPrev.hashNext = pindex->GetBlockHash();
        if (!txdb.WriteBlockIndex(blockindexPrev))
            return error("ConnectBlock() : WriteBlockIndex failed");
    }
    return true;
}

} // namespace

bool CBlock::ConnectBlock(CTxDB& txdb, CBlockIndex* pindex, bool fJustCheck)
{
    // A block that ProcessBlock has just checked, unchanged since, needs no
    // second check; otherwise (blocks read back from disk, released
    // orphans) the rules run here. Either way vMerkleTree starts with the
    // txids afterwards.
    const bool fCheckedAlready = fChecked && !fJustCheck && vMerkleTree.size() >= vtx.size();
    if (!fCheckedAlready && !CheckBlock(!fJustCheck, !fJustCheck, false))
        return false;
    const std::vector<uint256> vTxHash(vMerkleTree.begin(), vMerkleTree.begin() + vtx.size());

    // nBlockPos points at the header; the first transaction follows it and
    // the transaction count.
    const unsigned int nTxPos = fJustCheck ? 1
                                           : pindex->nBlockPos +
                                                 ::GetSerializeSize(CBlockHeader(), SER_DISK, CLIENT_VERSION) +
                                                 GetSizeOfCompactSize(vtx.size());

    std::map<uint256, CTxIndex> mapQueuedChanges;
    CBlockConnectTotals totals;
    if (!ConnectBlockTransactions(*this, txdb, pindex, fJustCheck, vTxHash, nTxPos, mapQueuedChanges, totals))
        return false;
    if (!CheckBlockRewards(*this, txdb, totals))
        return false;

    pindex->nMint = totals.nValueOut - totals.nValueIn + totals.nFees;
    pindex->nMoneySupply = (pindex->pprev ? pindex->pprev->nMoneySupply : 0) + totals.nValueOut - totals.nValueIn;
    if (!txdb.WriteBlockIndex(CDiskBlockIndex(pindex)))
        return error("Connect() : WriteBlockIndex for pindex failed");

    if (fJustCheck)
        return true;
    if (!WriteConnectedChanges(txdb, pindex, mapQueuedChanges))
        return false;

    CWalletSyncBatch::Queue(*this, true);
    return true;
}

bool CBlock::DisconnectBlock(CTxDB& txdb, CBlockIndex* pindex)
{
    for (int i = (int)vtx.size() - 1; i >= 0; i--)
        if (!vtx[i].DisconnectInputs(txdb))
            return false;

    if (pindex->pprev) {
        CDiskBlockIndex blockindexPrev(pindex->pprev);
        blockindexPrev.hashNext = 0;
        if (!txdb.WriteBlockIndex(blockindexPrev))
            return error("DisconnectBlock() : WriteBlockIndex failed");
    }

    CWalletSyncBatch::Queue(*this, false);
    return true;
}

void InvalidChainFound(CBlockIndex* pindexNew)
{
    if (pindexNew->nChainTrust > nBestInvalidTrust) {
        nBestInvalidTrust = pindexNew->nChainTrust;
        CTxDB("r+").WriteBestInvalidTrust(CBigNum(nBestInvalidTrust));
    }

    LogPrintf("InvalidChainFound: invalid block=%s  height=%d  trust=%s  blocktrust=%d  date=%s\n",
              pindexNew->GetBlockHash().ToString(), pindexNew->nHeight, pindexNew->nChainTrust.GetDecimal(),
              OwnTrust(pindexNew), DateTimeStrFormat("%x %H:%M:%S", pindexNew->GetBlockTime()));
    if (pindexBest != nullptr)
        LogPrintf("InvalidChainFound:  current best=%s  height=%d  trust=%s  blocktrust=%d  date=%s\n",
                  hashBestChain.ToString(), nBestHeight, pindexBest->nChainTrust.GetDecimal(),
                  OwnTrust(pindexBest), DateTimeStrFormat("%x %H:%M:%S", pindexBest->GetBlockTime()));
}

// Disconnects the best chain back to the fork with pindexNew's branch and
// connects that branch up to pindexNew, all in txdb's open batch, which it
// commits; memory, the pool and the wallets follow only after the commit.
static bool Reorganize(CTxDB& txdb, CBlockIndex* pindexNew) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    LogPrintf("REORGANIZE\n");

    CBlockIndex* pfork = pindexBest;
    CBlockIndex* plonger = pindexNew;
    while (pfork != plonger) {
        while (plonger->nHeight > pfork->nHeight)
            if ((plonger = plonger->pprev) == nullptr)
                return error("Reorganize() : plonger->pprev is null");
        if (pfork == plonger)
            break;
        if ((pfork = pfork->pprev) == nullptr)
            return error("Reorganize() : pfork->pprev is null");
    }

    std::vector<CBlockIndex*> vDisconnect;
    for (CBlockIndex* pindex = pindexBest; pindex != pfork; pindex = pindex->pprev)
        vDisconnect.push_back(pindex);
    std::vector<CBlockIndex*> vConnect;
    for (CBlockIndex* pindex = pindexNew; pindex != pfork; pindex = pindex->pprev)
        vConnect.push_back(pindex);
    std::reverse(vConnect.begin(), vConnect.end());

    LogPrintf("REORGANIZE: Disconnect %u blocks; %s..%s\n", (unsigned int)vDisconnect.size(),
              pfork->GetBlockHash().ToString(), pindexBest->GetBlockHash().ToString());
    LogPrintf("REORGANIZE: Connect %u blocks; %s..%s\n", (unsigned int)vConnect.size(),
              pfork->GetBlockHash().ToString(), pindexNew->GetBlockHash().ToString());

    CWalletSyncBatch walletSync;

    // Transactions of the disconnected blocks go back to the pool, oldest
    // block first, each block's in block order; those at or below the
    // hardened checkpoints cannot be reorganised away for long anyway.
    std::list<CTransaction> vResurrect;
    std::vector<CTransaction> vLeft; // every transaction of the disconnected blocks
    const int nBlockEstimate = Checkpoints::GetTotalBlocksEstimate();
    for (CBlockIndex* pindex : vDisconnect) {
        CBlock block;
        if (!block.ReadFromDisk(pindex))
            return error("Reorganize() : ReadFromDisk for disconnect failed");
        if (!block.DisconnectBlock(txdb, pindex))
            return error("Reorganize() : DisconnectBlock %s failed", pindex->GetBlockHash().ToString());
        vLeft.insert(vLeft.end(), block.vtx.begin(), block.vtx.end());
        if (pindex->nHeight > nBlockEstimate) {
            for (auto it = block.vtx.rbegin(); it != block.vtx.rend(); ++it)
                if (!it->IsCoinBase() && !it->IsCoinStake())
                    vResurrect.push_front(*it);
        }
    }

    std::vector<CTransaction> vDelete;
    for (CBlockIndex* pindex : vConnect) {
        CBlock block;
        if (!block.ReadFromDisk(pindex))
            return error("Reorganize() : ReadFromDisk for connect failed");
        if (!block.ConnectBlock(txdb, pindex))
            return error("Reorganize() : ConnectBlock %s failed", pindex->GetBlockHash().ToString());
        vDelete.insert(vDelete.end(), block.vtx.begin(), block.vtx.end());
    }

    if (!txdb.WriteHashBestChain(pindexNew->GetBlockHash()))
        return error("Reorganize() : WriteHashBestChain failed");
    if (!txdb.TxnCommit())
        return error("Reorganize() : TxnCommit failed");

    for (CBlockIndex* pindex : vDisconnect)
        if (pindex->pprev)
            pindex->pprev->pnext = nullptr;
    for (CBlockIndex* pindex : vConnect)
        if (pindex->pprev)
            pindex->pprev->pnext = pindex;

    // The pool follows the new chain: its blocks' transactions leave, and
    // so do those that conflict with them, with their descendants. Before
    // the disconnected transactions come back, so that one whose rival
    // has just left finds its inputs free.
    for (const CTransaction& tx : vDelete) {
        mempool.remove(tx);
        mempool.removeConflicts(tx);
    }

    // (SetBestChain brackets the wallets' notifications and the pool's
    // moves below as one, so that a wallet settles once they are final.)
    walletSync.Send();

    for (CTransaction& tx : vResurrect)
        AcceptToMemoryPool(mempool, tx, false, nullptr);
    // A transaction that left the chain and did not come back (refused, a
    // coinbase or coinstake, at or below the checkpoints) takes the pooled
    // transactions that spend its outputs out: their inputs are no longer
    // in the chain or the pool.
    for (const CTransaction& tx : vLeft) {
        const uint256 hash = tx.GetHash();
        if (!mempool.exists(hash) && !txdb.ContainsTx(hash))
            mempool.removeSpenders(tx);
    }

    LogPrintf("REORGANIZE: done\n");
    return true;
}

// Connects this block on the best block in txdb's open batch and commits
// it. Every failure, the commit's included, discards the batch and the
// wallets' queue and reports pindexNew through InvalidChainFound, here and
// only here, so that its callers report nothing more; memory stays on the
// old best block.
bool CBlock::SetBestChainInner(CTxDB& txdb, CBlockIndex* pindexNew)
{
    CWalletSyncBatch walletSync;
    if (!ConnectBlock(txdb, pindexNew) || !txdb.WriteHashBestChain(GetHash())) {
        txdb.TxnAbort();
        InvalidChainFound(pindexNew);
        return false;
    }
    StartImportNextChecks(*this);
    if (!txdb.TxnCommit()) {
        // The store refused the batch (TxnCommit freed it): the database
        // still names the previous best block.
        error("SetBestChain() : TxnCommit failed");
        InvalidChainFound(pindexNew);
        return false;
    }

    pindexNew->pprev->pnext = pindexNew;

    // The pool follows the block before the wallets hear of it: the
    // block's transactions leave (the txids are at hand in the merkle tree,
    // which ConnectBlock built), and so does every pooled transaction that
    // spends an output the block spends, with its descendants: none of
    // them can ever be mined now.
    for (unsigned int i = 0; i < vtx.size(); i++) {
        if (mempool.exists(vMerkleTree[i]))
            mempool.remove(vtx[i]);
        if (!vtx[i].IsCoinBase())
            mempool.removeConflicts(vtx[i]);
    }
    walletSync.Send();
    return true;
}

// Makes pindexNew, whose block is connected and committed, the best block
// in the globals.
static void SetBestChainGlobals(CBlockIndex* pindexNew) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    hashBestChain = pindexNew->GetBlockHash();
    pindexBest = pindexNew;
    pblockindexFBBHLast = nullptr;
    nBestHeight = pindexNew->nHeight;
    nBestChainTrust = pindexNew->nChainTrust;
    nTimeBestReceived = GetTime();
    mempool.AddTransactionsUpdated(1);
}

static void LogNewBest() EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    LogPrintf("SetBestChain: new best=%s  height=%d  trust=%s  blocktrust=%d  date=%s\n", hashBestChain.ToString(),
              nBestHeight, nBestChainTrust.GetDecimal(), OwnTrust(pindexBest),
              DateTimeStrFormat("%x %H:%M:%S", pindexBest->GetBlockTime()));
}

bool CBlock::SetBestChain(CTxDB& txdb, CBlockIndex* pindexNew)
{
    AssertLockHeld(cs_main);
    const uint256 hash = GetHash();

    // Whether the node was catching up before this switch.
    const bool fIsInitialDownload = IsInitialBlockDownload();

    // One bracket around every wallet notification and pool move of this
    // switch, closed once the globals name the new best block: a wallet
    // settles its transactions' states (depths, the pool) at its close.
    CWalletSyncBatch::CBracket walletBracket;

    if (!txdb.TxnBegin())
        return error("SetBestChain() : TxnBegin failed");

    if (pindexGenesisBlock == nullptr && hash == Params().HashGenesisBlock()) {
        txdb.WriteHashBestChain(hash);
        if (!txdb.TxnCommit())
            return error("SetBestChain() : TxnCommit failed");
        pindexGenesisBlock = pindexNew;
    } else if (hashPrevBlock == hashBestChain) {
        if (!SetBestChainInner(txdb, pindexNew))
            return error("SetBestChain() : SetBestChainInner failed");
    } else {
        if (pindexBest == nullptr) {
            txdb.TxnAbort();
            return error("SetBestChain() : no best chain to reorganise");
        }

        // Connect in the one batch only up to the first block of the new
        // branch whose parent already outweighs the old best chain; the
        // blocks after it follow one batch each, so that the batch stays
        // as small as the switch needs.
        CBlockIndex* pindexIntermediate = pindexNew;
        std::vector<CBlockIndex*> vpindexSecondary;
        while (pindexIntermediate->pprev && pindexIntermediate->pprev->nChainTrust > pindexBest->nChainTrust) {
            vpindexSecondary.push_back(pindexIntermediate);
            pindexIntermediate = pindexIntermediate->pprev;
        }
        if (!vpindexSecondary.empty())
            LogPrintf("Postponing %u reconnects\n", (unsigned int)vpindexSecondary.size());

        if (!Reorganize(txdb, pindexIntermediate)) {
            txdb.TxnAbort();
            InvalidChainFound(pindexNew);
            return error("SetBestChain() : Reorganize failed");
        }

        // The postponed blocks, oldest first, each on a best chain that the
        // globals describe. A failure stops here: the best chain is then the
        // last block committed, which the database already names.
        if (!vpindexSecondary.empty())
            SetBestChainGlobals(pindexIntermediate);
        for (auto it = vpindexSecondary.rbegin(); it != vpindexSecondary.rend(); ++it) {
            CBlockIndex* pindex = *it;
            CBlock block;
            bool fReported = false;
            bool fOk = false;
            if (!block.ReadFromDisk(pindex)) {
                LogPrintf("SetBestChain() : ReadFromDisk failed\n");
            } else if (!txdb.TxnBegin()) {
                LogPrintf("SetBestChain() : TxnBegin 2 failed\n");
            } else {
                fOk = block.SetBestChainInner(txdb, pindex);
                // SetBestChainInner reports each of its failures itself,
                // a refused commit included.
                fReported = !fOk;
            }
            if (!fOk) {
                LogNewBest();
                if (!fReported)
                    InvalidChainFound(pindex);
                return false;
            }
            SetBestChainGlobals(pindex);
        }
    }

    // The wallets keep a locator of the best block now and then.
    if ((pindexNew->nHeight % 20160) == 0 || (!fIsInitialDownload && (pindexNew->nHeight % 144) == 0))
        GetMainSignals().SetBestChain(CBlockLocator(pindexNew));

    SetBestChainGlobals(pindexNew);
    LogNewBest();

    // Blocks of a newer version than this node knows suggest it is obsolete.
    if (!fIsInitialDownload) {
        int nUpgraded = 0;
        const CBlockIndex* pindex = pindexBest;
        for (int i = 0; i < 100 && pindex != nullptr; i++) {
            if (pindex->nVersion > CBlock::CURRENT_VERSION)
                ++nUpgraded;
            pindex = pindex->pprev;
        }
        if (nUpgraded > 0)
            LogPrintf("SetBestChain: %d of last 100 blocks above version %d\n", nUpgraded, (int)CBlock::CURRENT_VERSION);
        if (nUpgraded > 100 / 2)
            strMiscWarning = _("Warning: This version is obsolete, upgrade required!");
    }

    std::string strCmd = GetArg("-blocknotify", "");
    if (!fIsInitialDownload && !strCmd.empty()) {
        boost::replace_all(strCmd, "%s", hashBestChain.GetHex());
        boost::thread t(runCommand, strCmd);
        t.detach();
    }
    return true;
}

bool CBlock::AddToBlockIndex(unsigned int nFile, unsigned int nBlockPos, const uint256& hashProof)
{
    AssertLockHeld(cs_main);
    const uint256 hash = GetHash();
    if (mapBlockIndex.count(hash))
        return error("AddToBlockIndex() : %s already exists", hash.ToString());

    std::unique_ptr<CBlockIndex> pindexNew(new CBlockIndex(nFile, nBlockPos, *this));
    if (CBlockIndex* pindexPrev = FindBlockIndex(hashPrevBlock)) {
        pindexNew->pprev = pindexPrev;
        pindexNew->nHeight = pindexNew->pprev->nHeight + 1;
        pindexNew->BuildSkip();
    }
    pindexNew->nChainTrust = (pindexNew->pprev ? pindexNew->pprev->nChainTrust : uint256(0)) + pindexNew->GetBlockTrust();

    if (!pindexNew->SetStakeEntropyBit(GetStakeEntropyBit(pindexNew->nHeight)))
        return error("AddToBlockIndex() : SetStakeEntropyBit() failed");
    pindexNew->hashProof = hashProof;

    uint64 nStakeModifier = 0;
    bool fGeneratedStakeModifier = false;
    if (!ComputeNextStakeModifier(pindexNew->pprev, nStakeModifier, fGeneratedStakeModifier))
        return error("AddToBlockIndex() : ComputeNextStakeModifier() failed");
    pindexNew->SetStakeModifier(nStakeModifier, fGeneratedStakeModifier);

    // From here the tree owns the entry.
    CBlockIndex* pindex = pindexNew.release();
    pindex->phashBlock = &mapBlockIndex.emplace(hash, pindex).first->first;
    if (pindex->IsProofOfStake())
        setStakeSeen.insert(std::make_pair(pindex->prevoutStake, pindex->nStakeTime));

    CTxDB txdb("r+");
    if (pindex->nChainTrust > nBestChainTrust && pindexGenesisBlock != nullptr && hashPrevBlock == hashBestChain) {
        // A block that extends the best chain is stored in the batch that
        // connects it: block connection writes its entry there (with the
        // mint filled in) beside the rest, one commit for both. When the
        // connection fails, the entry is stored on its own afterwards, as
        // it stood before the attempt: the block stays indexed.
        const CDiskBlockIndex diskindexNew(pindex);
        if (!SetBestChain(txdb, pindex)) {
            if (txdb.TxnBegin()) {
                txdb.WriteBlockIndex(diskindexNew);
                txdb.TxnCommit();
            }
            return false;
        }
    } else {
        if (!txdb.TxnBegin())
            return false;
        txdb.WriteBlockIndex(CDiskBlockIndex(pindex));
        if (!txdb.TxnCommit())
            return false;

        if (pindex->nChainTrust > nBestChainTrust)
            if (!SetBestChain(txdb, pindex))
                return false;
    }

    if (pindex == pindexBest) {
        // The wallets refresh the previous best block's coinbase.
        GetMainSignals().UpdatedTransaction(hashPrevBestCoinBase);
        hashPrevBestCoinBase = vtx[0].GetHash();
    }
    return true;
}

namespace {

// The highest entry of pindex's branch up to which every block off the best
// chain can be read whole from the block files: pindex itself, or the
// parent of the lowest block that cannot be read (an entry made only from
// another record's link has no block either). Whole means its transactions
// still match the header's merkle root: a block the start-up check found
// damaged, and moved the best chain back below, is not switched to again.
// Each entry is read at most once per caller's run, through mapReadable.
CBlockIndex* ReadableBranchTip(CBlockIndex* pindex, std::map<CBlockIndex*, bool>& mapReadable) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    CBlockIndex* pindexTip = pindex;
    for (; pindex != nullptr && pindex->pnext == nullptr && pindex != pindexBest; pindex = pindex->pprev) {
        std::map<CBlockIndex*, bool>::iterator it = mapReadable.find(pindex);
        if (it == mapReadable.end()) {
            bool fReadable = pindex->pprev != nullptr || pindex->GetBlockHash() == Params().HashGenesisBlock();
            CBlock block;
            fReadable = fReadable && block.ReadFromDisk(pindex) && block.BuildMerkleTree() == block.hashMerkleRoot;
            it = mapReadable.insert(std::make_pair(pindex, fReadable)).first;
        }
        if (!it->second)
            pindexTip = pindex->pprev;
    }
    return pindex == nullptr ? nullptr : pindexTip;
}

} // namespace

bool ConnectStoredBlock(CBlockIndex* pindex)
{
    AssertLockHeld(cs_main);
    CBlock block;
    if (!block.ReadFromDisk(pindex))
        return error("ConnectStoredBlock() : block %s not readable", pindex->GetBlockHash().ToString());
    CTxDB txdb("r+");
    if (!block.SetBestChain(txdb, pindex))
        return false;
    if (pindex == pindexBest) {
        GetMainSignals().UpdatedTransaction(hashPrevBestCoinBase);
        hashPrevBestCoinBase = block.vtx[0].GetHash();
    }
    return true;
}

bool ConnectBestStoredChain()
{
    AssertLockHeld(cs_main);
    if (pindexBest == nullptr)
        return true;

    // Only the tips of the tree: a branch is switched to through its tip,
    // as when the tip arrived; a switch that fails leaves the blocks it
    // connected before the failure (postponed ones) on the best chain.
    std::set<CBlockIndex*> setParents;
    for (const auto& item : mapBlockIndex)
        if (item.second->pprev != nullptr)
            setParents.insert(item.second->pprev);
    // A tip whose trust is the recorded best invalid trust is the one
    // whose switch failed before: it is not tried again at every start.
    std::vector<CBlockIndex*> vTips;
    for (const auto& item : mapBlockIndex)
        if (!setParents.count(item.second) && item.second->nChainTrust > nBestChainTrust &&
            item.second->nChainTrust != nBestInvalidTrust)
            vTips.push_back(item.second);
    std::sort(vTips.begin(), vTips.end(), [](const CBlockIndex* a, const CBlockIndex* b) {
        return a->nChainTrust != b->nChainTrust ? a->nChainTrust > b->nChainTrust : a->GetBlockHash() < b->GetBlockHash();
    });

    std::map<CBlockIndex*, bool> mapReadable;
    bool fOk = true;
    for (CBlockIndex* pindex : vTips) {
        if (!(pindex->nChainTrust > nBestChainTrust))
            continue;
        CBlockIndex* pindexReadable = ReadableBranchTip(pindex, mapReadable);
        if (pindexReadable != pindex) {
            LogPrintf("ConnectBestStoredChain() : stored block %d %s cannot be read with its branch\n",
                      pindex->nHeight, pindex->GetBlockHash().ToString());
            pindex = pindexReadable;
            if (pindex == nullptr || !(pindex->nChainTrust > nBestChainTrust))
                continue;
        }
        LogPrintf("ConnectBestStoredChain() : connecting stored block %d %s\n", pindex->nHeight,
                  pindex->GetBlockHash().ToString());
        if (ConnectStoredBlock(pindex))
            break;
        fOk = false;
    }
    return fOk;
}

CBlockIndex* FindBlockByHeight(int nHeight)
{
    CBlockIndex* pblockindex;
    if (nHeight < nBestHeight / 2)
        pblockindex = pindexGenesisBlock;
    else
        pblockindex = pindexBest;
    if (pblockindexFBBHLast && abs(nHeight - pblockindex->nHeight) > abs(nHeight - pblockindexFBBHLast->nHeight))
        pblockindex = pblockindexFBBHLast;
    while (pblockindex->nHeight > nHeight)
        pblockindex = pblockindex->pprev;
    while (pblockindex->nHeight < nHeight)
        pblockindex = pblockindex->pnext;
    pblockindexFBBHLast = pblockindex;
    return pblockindex;
}

bool CBlockIndex::IsSuperMajority(int minVersion, const CBlockIndex* pstart, unsigned int nRequired,
                                  unsigned int nToCheck)
{
    unsigned int nFound = 0;
    for (unsigned int i = 0; i < nToCheck && nFound < nRequired && pstart != nullptr; i++) {
        if (pstart->nVersion >= minVersion)
            ++nFound;
        pstart = pstart->pprev;
    }
    return nFound >= nRequired;
}

// ===========================================================================
// Loading the block index
// ===========================================================================

bool LoadBlockIndex(bool fAllowNew)
{
    LOCK(cs_main);

    if (TestNet())
        nCoinbaseMaturity = 10;

    CTxDB txdb("cr+");
    if (!txdb.LoadBlockIndex())
        return false;

    if (mapBlockIndex.empty()) {
        if (!fAllowNew)
            return false;

        // A new store: the genesis block starts the chain and is its first
        // synchronised checkpoint.
        CBlock block = Params().GenesisBlock();
        unsigned int nFile;
        unsigned int nBlockPos;
        if (!block.WriteToDisk(nFile, nBlockPos))
            return error("LoadBlockIndex() : writing genesis block to disk failed");
        if (!block.AddToBlockIndex(nFile, nBlockPos, Params().HashGenesisBlock()))
            return error("LoadBlockIndex() : genesis block not accepted");
        LOCK(Checkpoints::cs_hashSyncCheckpoint);
        if (!Checkpoints::WriteSyncCheckpoint(Params().HashGenesisBlock()))
            return error("LoadBlockIndex() : failed to init sync checkpoint");
    }

    std::string strPubKey = "";
    if (!txdb.ReadCheckpointPubKey(strPubKey) || strPubKey != CSyncCheckpoint::strMasterPubKey) {
        // The master key changed (or the store is new): checkpoints signed
        // by the old one are void.
        txdb.TxnBegin();
        if (!txdb.WriteCheckpointPubKey(CSyncCheckpoint::strMasterPubKey))
            return error("LoadBlockIndex() : failed to write new checkpoint master key to db");
        if (!txdb.TxnCommit())
            return error("LoadBlockIndex() : failed to commit new checkpoint master key to db");
        if (Params().NetworkID() == CChainParams::MAIN && !Checkpoints::ResetSyncCheckpoint())
            return error("LoadBlockIndex() : failed to reset sync-checkpoint");
    }

    // A stop between indexing a block and connecting it (or between the
    // batches of a reorganisation) leaves a stored branch with more trust
    // than the stored best chain: it is connected now. A switch that fails
    // is reported like any other and does not stop the start.
    ConnectBestStoredChain();
    return true;
}
