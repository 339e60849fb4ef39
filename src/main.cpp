// main.cpp - the chain module. See main.h for its state, locks and formats.
#include "main.h"

#include "chainparams.h"
#include "checkpoints.h"
#include "init.h"
#include "timedata.h"
#include "txdb-leveldb.h"
#include "ui_interface.h"
#include "util.h"
#include "version.h"
#include "wallet.h"

#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

// ===========================================================================
// Process-wide state
// ===========================================================================

CCriticalSection cs_main;

std::map<uint256, CBlockIndex*> mapBlockIndex;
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
    CBigNum bnTarget;
    bnTarget.SetCompact(nBits);
    if (bnTarget <= 0)
        return 0;
    return ((CBigNum(1) << 256) / (bnTarget + 1)).getuint256();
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
    std::map<uint256, CBlockIndex*>::const_iterator mi = mapBlockIndex.find(hashBlock);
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
        for (int i = 0; pindex && i < nStep; i++)
            pindex = pindex->pprev;
        if (vHave.size() > 10)
            nStep *= 2;
    }
    vHave.push_back(Params().HashGenesisBlock());
}

CBlockIndex* CBlockLocator::GetBlockIndex() const
{
    for (const uint256& hash : vHave) {
        std::map<uint256, CBlockIndex*>::const_iterator mi = mapBlockIndex.find(hash);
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
    FILE* file = fopen(BlockFilePath(nFile).string().c_str(), pszMode);
    if (!file)
        return nullptr;
    if (nBlockPos != 0 && !strchr(pszMode, 'a') && !strchr(pszMode, 'w')) {
        if (fseeko(file, (off_t)nBlockPos, SEEK_SET) != 0) {
            fclose(file);
            return nullptr;
        }
    }
    return file;
}

FILE* AppendBlockFile(unsigned int& nFileRet)
{
    nFileRet = 0;
    while (true) {
        FILE* file = OpenBlockFile(nCurrentBlockFile, 0, "ab");
        if (!file)
            return nullptr;
        if (fseeko(file, 0, SEEK_END) != 0) {
            fclose(file);
            return nullptr;
        }
        off_t nSize = ftello(file);
        if (nSize >= 0 && (uint64)nSize < MAX_BLOCKFILE_SIZE) {
            nFileRet = nCurrentBlockFile;
            return file;
        }
        fclose(file);
        if (nSize < 0)
            return nullptr;
        nCurrentBlockFile++;
    }
}

bool WriteToDisk(const CBlock& block, unsigned int& nFileRet, unsigned int& nBlockPosRet)
{
    CAutoFile fileout(AppendBlockFile(nFileRet), SER_DISK, CLIENT_VERSION);
    if (!fileout)
        return error("CBlock::WriteToDisk() : AppendBlockFile failed");

    try {
        // Record header: message start, then the size of the block that follows.
        unsigned char pchMessageStart[4];
        memcpy(pchMessageStart, Params().MessageStart(), sizeof(pchMessageStart));
        unsigned int nSize = fileout.GetSerializeSize(block);
        fileout << CFlatData(pchMessageStart) << nSize;

        off_t fileOutPos = ftello(fileout);
        if (fileOutPos < 0)
            return error("CBlock::WriteToDisk() : ftell failed");
        nBlockPosRet = (unsigned int)fileOutPos;

        fileout << block;
    } catch (const std::exception&) {
        return error("CBlock::WriteToDisk() : write failed");
    }

    // Most of the record is still in the stdio buffer: a full disk or an I/O
    // error shows only when it is flushed, and the block must not be indexed
    // then. During the initial download only every 500th block is forced to
    // disk; the others stay in the operating system's cache until it writes
    // them.
    if (fflush(fileout) != 0 || ferror(fileout))
        return error("CBlock::WriteToDisk() : write failed");
    if (!IsInitialBlockDownload() || (nBestHeight + 1) % 500 == 0)
        FileCommit(fileout);
    return true;
}

bool ReadFromDisk(CBlock& block, unsigned int nFile, unsigned int nBlockPos, bool fReadTransactions)
{
    block.SetNull();

    CAutoFile filein(OpenBlockFile(nFile, nBlockPos, "rb"), SER_DISK, CLIENT_VERSION);
    if (!filein)
        return error("CBlock::ReadFromDisk() : OpenBlockFile failed");
    if (!fReadTransactions)
        filein.SetType(filein.GetType() | SER_BLOCKHEADERONLY);

    try {
        filein >> block;
    } catch (const std::exception&) {
        return error("%s() : deserialize or I/O error", "bool CBlock::ReadFromDisk(unsigned int, unsigned int, bool)");
    }

    // The genesis blocks were never mined to their own targets.
    if (fReadTransactions && block.IsProofOfWork() && block.GetHash() != Params().HashGenesisBlock() &&
        !CheckProofOfWork(block.GetPoWHash(), block.nBits))
        return error("CBlock::ReadFromDisk() : errors in block header");
    return true;
}

bool ReadFromDisk(CBlock& block, const CBlockIndex* pindex, bool fReadTransactions)
{
    if (!fReadTransactions) {
        block = CBlock(pindex->GetBlockHeader());
        return true;
    }
    if (!ReadFromDisk(block, pindex->nFile, pindex->nBlockPos, fReadTransactions))
        return false;
    if (block.GetHash() != pindex->GetBlockHash())
        return error("CBlock::ReadFromDisk() : GetHash() doesn't match index");
    return true;
}

bool ReadFromDisk(CTransaction& tx, CDiskTxPos pos, FILE** pfileRet)
{
    CAutoFile filein(OpenBlockFile(pos.nFile, 0, pfileRet ? "rb+" : "rb"), SER_DISK, CLIENT_VERSION);
    if (!filein)
        return error("CTransaction::ReadFromDisk() : OpenBlockFile failed");

    if (fseeko(filein, (off_t)pos.nTxPos, SEEK_SET) != 0)
        return error("CTransaction::ReadFromDisk() : fseek failed");

    try {
        filein >> tx;
    } catch (const std::exception&) {
        return error("%s() : deserialize or I/O error", "bool CTransaction::ReadFromDisk(CDiskTxPos, FILE**)");
    }

    if (pfileRet) {
        if (fseeko(filein, (off_t)pos.nTxPos, SEEK_SET) != 0)
            return error("CTransaction::ReadFromDisk() : second fseek failed");
        *pfileRet = filein.release();
    }
    return true;
}

bool ReadFromDisk(CTransaction& tx, CTxDB& txdb, COutPoint prevout, CTxIndex& txindexRet)
{
    tx.SetNull();
    if (!txdb.ReadTxIndex(prevout.hash, txindexRet))
        return false;
    if (!ReadFromDisk(tx, txindexRet.pos) || prevout.n >= tx.vout.size()) {
        tx.SetNull();
        return false;
    }
    return true;
}

bool ReadFromDisk(CTransaction& tx, CTxDB& txdb, COutPoint prevout)
{
    CTxIndex txindex;
    return ReadFromDisk(tx, txdb, prevout, txindex);
}

bool ReadFromDisk(CTransaction& tx, COutPoint prevout)
{
    CTxDB txdb("r");
    CTxIndex txindex;
    return ReadFromDisk(tx, txdb, prevout, txindex);
}

// ===========================================================================
// Free disk space
// ===========================================================================

static uint64 FileSystemSpace(const boost::filesystem::path& path)
{
    return boost::filesystem::space(path).available;
}

static DiskSpaceFunc pDiskSpaceFunc = FileSystemSpace;

DiskSpaceFunc SetDiskSpaceFunc(DiskSpaceFunc func)
{
    DiskSpaceFunc prev = pDiskSpaceFunc;
    pDiskSpaceFunc = func ? func : FileSystemSpace;
    return prev;
}

bool CheckDiskSpace(uint64 nAdditionalBytes)
{
    uint64 nFreeBytesAvailable = pDiskSpaceFunc(GetDataDir());

    if (nFreeBytesAvailable < (uint64)nMinDiskSpace + nAdditionalBytes) {
        std::string strMessage = _("Error: Disk space is low!");
        strMiscWarning = strMessage;
        LogPrintf("*** %s\n", strMessage);
        uiInterface.ThreadSafeMessageBox(strMessage, "", CClientUIInterface::MSG_ERROR);
        StartShutdown();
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

// A deserialization stream over exactly one record's block bytes, read
// from the import file's current position: reading past the record's size
// fails like reading past the end of data, so a block is only ever taken
// from within its own record.
class CImportRecordStream
{
    FILE* file;
    uint64 nRemaining;
    int nType;
    int nVersion;

public:
    CImportRecordStream(FILE* fileIn, uint64 nSize, int nTypeIn, int nVersionIn)
        : file(fileIn), nRemaining(nSize), nType(nTypeIn), nVersion(nVersionIn)
    {
    }

    void read(char* pch, size_t nSize)
    {
        if (nSize > nRemaining)
            throw std::ios_base::failure("CImportRecordStream::read() : end of record");
        size_t nRead = fread(pch, 1, nSize, file);
        nRemaining -= nRead;
        if (nRead != nSize) {
            if (ferror(file))
                throw ImportIOError("LoadExternalBlockFile() : read failed");
            throw std::ios_base::failure("CImportRecordStream::read() : end of file");
        }
    }

    template <typename T>
    CImportRecordStream& operator>>(T&& obj)
    {
        ::Unserialize(*this, obj, nType, nVersion);
        return *this;
    }

    bool AtEnd() const { return nRemaining == 0; }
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

} // namespace

bool LoadExternalBlockFile(FILE* fileIn)
{
    int64 nStart = GetTimeMillis();
    int nLoaded = 0;
    {
        CAutoFile blkdat(fileIn, SER_DISK, CLIENT_VERSION);
        try {
            std::vector<unsigned char> vWindow(IMPORT_SCAN_WINDOW);
            uint64 nPos = 0;
            while (blkdat) {
                boost::this_thread::interruption_point();
                if (!FindNextRecordStart(blkdat, nPos, vWindow))
                    break;
                // nPos is on the size field. A record that is not taken
                // leaves it there, so the next search starts inside it.
                unsigned char pchSize[4];
                if (ReadImportAt(blkdat, nPos, pchSize, sizeof(pchSize)) < sizeof(pchSize))
                    break; // the file ends inside the record header
                unsigned int nSize = (unsigned int)pchSize[0] | ((unsigned int)pchSize[1] << 8) |
                                     ((unsigned int)pchSize[2] << 16) | ((unsigned int)pchSize[3] << 24);
                if (nSize == 0 || nSize > MAX_BLOCK_SIZE)
                    continue;

                CBlock block;
                CImportRecordStream record(blkdat, nSize, blkdat.GetType(), blkdat.GetVersion());
                try {
                    record >> block;
                } catch (const ImportIOError&) {
                    throw;
                } catch (const std::ios_base::failure&) {
                    continue; // not a block, or cut short by the end of the file
                }
                if (!record.AtEnd())
                    continue; // the record holds more bytes than its block

                bool fAccepted;
                {
                    LOCK(cs_main);
                    fAccepted = importBlockFunc(block);
                }
                if (fAccepted) {
                    nLoaded++;
                    nPos += sizeof(pchSize) + nSize;
                }
            }
        } catch (const std::exception&) {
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
        if (file)
            LoadExternalBlockFile(file);
    }

    // An exception that escaped here would end the process: ask the file
    // system without throwing.
    boost::system::error_code ec;
    boost::filesystem::path pathBootstrap = GetDataDir() / "bootstrap.dat";
    if (boost::filesystem::exists(pathBootstrap, ec)) {
        FILE* file = fopen(pathBootstrap.string().c_str(), "rb");
        if (file) {
            boost::filesystem::path pathBootstrapOld = GetDataDir() / "bootstrap.dat.old";
            LoadExternalBlockFile(file);
            RenameOver(pathBootstrap, pathBootstrapOld);
        }
    }
}

// ===========================================================================
// Block tree print-out
// ===========================================================================

void PrintBlockTree()
{
    // Children of each entry (genesis under null), in key order of the map.
    std::map<CBlockIndex*, std::vector<CBlockIndex*> > mapNext;
    for (const auto& item : mapBlockIndex) {
        CBlockIndex* pindex = item.second;
        mapNext[pindex->pprev].push_back(pindex);
    }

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
        ReadFromDisk(block, pindex);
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

void UpdateTime(CBlock& block, const CBlockIndex* pindexPrev)
{
    (void)pindexPrev;
    block.nTime = std::max(block.GetBlockTime(), GetAdjustedTime());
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

    if (Checkpoints::hashInvalidCheckpoint != 0) {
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
// Transaction inputs: fetch, connect, disconnect
// ===========================================================================

const CTxOut& CTransaction::GetOutputFor(const CTxIn& input, const MapPrevTx& inputs) const
{
    MapPrevTx::const_iterator mi = inputs.find(input.prevout.hash);
    if (mi == inputs.end())
        throw std::runtime_error("CTransaction::GetOutputFor() : prevout.hash not found");
    const CTransaction& txPrev = (mi->second).second;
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
                               MapPrevTx& inputsRet, bool& fInvalid) const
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

        std::pair<CTxIndex, CTransaction>& entry = inputsRet[prevout.hash];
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

        CTransaction& txPrev = entry.second;
        if (!fFound || txindex.pos == MEMPOOL_TX_POS) {
            if (!mempool.lookup(prevout.hash, txPrev))
                return error("FetchInputs() : %s mempool Tx prev not found %s", GetHash().ToString(),
                             prevout.hash.ToString());
            if (!fFound)
                txindex.vSpent.resize(txPrev.vout.size());
        } else {
            if (!ReadFromDisk(txPrev, txindex.pos))
                return error("FetchInputs() : %s ReadFromDisk prev tx %s failed", GetHash().ToString(),
                             prevout.hash.ToString());
        }
    }

    // Only now that every previous transaction is at hand: the indexes.
    for (const CTxIn& txin : vin) {
        const COutPoint& prevout = txin.prevout;
        assert(inputsRet.count(prevout.hash) != 0);
        const CTxIndex& txindex = inputsRet[prevout.hash].first;
        const CTransaction& txPrev = inputsRet[prevout.hash].second;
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

    // First pass: every inexpensive rule for every input, so that a
    // transaction failing one of them costs no signature check.
    int64 nValueIn = 0;
    for (const CTxIn& txin : vin) {
        const COutPoint& prevout = txin.prevout;
        const CTxIndex& txindex = inputs[prevout.hash].first;
        const CTransaction& txPrev = inputs[prevout.hash].second;

        if (prevout.n >= txPrev.vout.size() || prevout.n >= txindex.vSpent.size())
            return DoS(100, error("ConnectInputs() : %s prevout.n out of range %d %u %u prev tx %s\n%s",
                                  GetHash().ToString(), prevout.n, txPrev.vout.size(), txindex.vSpent.size(),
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

        if (txPrev.nTime > nTime)
            return DoS(100, error("ConnectInputs() : transaction timestamp earlier than input transaction"));

        const int64 nValue = txPrev.vout[prevout.n].nValue;
        if (!MoneyRange(nValue))
            return DoS(100, error("ConnectInputs() : txin values out of range"));
        nValueIn += nValue;  // both terms lie in 0..MAX_MONEY here
        if (!MoneyRange(nValueIn))
            return DoS(100, error("ConnectInputs() : txin values out of range"));
    }

    // Second pass: double spends, then the signatures, then the marks.
    // Signature checks of blocks are skipped below the last hardened
    // checkpoint: those blocks are fixed by the checkpoints anyway.
    const bool fCheckSignatures = !(fBlock && nBestHeight < Checkpoints::GetTotalBlocksEstimate());
    for (unsigned int i = 0; i < vin.size(); i++) {
        const COutPoint& prevout = vin[i].prevout;
        CTxIndex& txindex = inputs[prevout.hash].first;
        const CTransaction& txPrev = inputs[prevout.hash].second;

        if (!txindex.vSpent[prevout.n].IsNull())
            return fMiner ? false
                          : error("ConnectInputs() : %s prev tx already used at %s", GetHash().ToString(),
                                  txindex.vSpent[prevout.n].ToString());

        if (fCheckSignatures && !VerifySignature(txPrev, *this, i, flags, 0))
            return DoS(100, error("ConnectInputs() : %s VerifySignature failed", GetHash().ToString()));

        txindex.vSpent[prevout.n] = posThisTx;
        if (fBlock || fMiner)
            mapTestPool[prevout.hash] = txindex;
    }

    // A coinstake's reward is checked by block connection.
    if (IsCoinStake())
        return true;

    const int64 nValueOut = GetValueOut();
    if (nValueIn < nValueOut)
        return DoS(100, error("ConnectInputs() : %s value in < value out", GetHash().ToString()));
    const int64 nTxFee = nValueIn - nValueOut;
    if (nTxFee < 0)
        return DoS(100, error("ConnectInputs() : %s nTxFee < 0", GetHash().ToString()));
    const int64 nRequiredFee = GetMinFee(*this);
    if (nTxFee < nRequiredFee) {
        if (fBlock)
            return DoS(100, error("ConnectInputs() : %s not paying required fee=%s, paid=%s", GetHash().ToString(),
                                  FormatMoney(nRequiredFee), FormatMoney(nTxFee)));
        return false;
    }
    if (!MoneyRange(nTxFee))
        return DoS(100, error("ConnectInputs() : nFees out of range"));
    return true;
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

static CMainSignals g_signals;

CMainSignals& GetMainSignals()
{
    return g_signals;
}

void RegisterWallet(CWalletInterface* pwalletIn)
{
    using namespace boost::placeholders;
    g_signals.SyncTransaction.connect(boost::bind(&CWalletInterface::SyncTransaction, pwalletIn, _1, _2, _3));
    g_signals.EraseTransaction.connect(boost::bind(&CWalletInterface::EraseFromWallet, pwalletIn, _1));
    g_signals.UpdatedTransaction.connect(boost::bind(&CWalletInterface::UpdatedTransaction, pwalletIn, _1));
    g_signals.SetBestChain.connect(boost::bind(&CWalletInterface::SetBestChain, pwalletIn, _1));
    g_signals.Inventory.connect(boost::bind(&CWalletInterface::Inventory, pwalletIn, _1));
    g_signals.Broadcast.connect(boost::bind(&CWalletInterface::ResendWalletTransactions, pwalletIn, _1));
}

void UnregisterWallet(CWalletInterface* pwalletIn)
{
    // A slot is found again by comparing bound objects: the same member and
    // the same wallet pointer.
    using namespace boost::placeholders;
    g_signals.Broadcast.disconnect(boost::bind(&CWalletInterface::ResendWalletTransactions, pwalletIn, _1));
    g_signals.Inventory.disconnect(boost::bind(&CWalletInterface::Inventory, pwalletIn, _1));
    g_signals.SetBestChain.disconnect(boost::bind(&CWalletInterface::SetBestChain, pwalletIn, _1));
    g_signals.UpdatedTransaction.disconnect(boost::bind(&CWalletInterface::UpdatedTransaction, pwalletIn, _1));
    g_signals.EraseTransaction.disconnect(boost::bind(&CWalletInterface::EraseFromWallet, pwalletIn, _1));
    g_signals.SyncTransaction.disconnect(boost::bind(&CWalletInterface::SyncTransaction, pwalletIn, _1, _2, _3));
}

void UnregisterAllWallets()
{
    g_signals.Broadcast.disconnect_all_slots();
    g_signals.Inventory.disconnect_all_slots();
    g_signals.SetBestChain.disconnect_all_slots();
    g_signals.UpdatedTransaction.disconnect_all_slots();
    g_signals.EraseTransaction.disconnect_all_slots();
    g_signals.SyncTransaction.disconnect_all_slots();
}

void SyncWithWallets(const CTransaction& tx, const CBlock* pblock, bool fConnect)
{
    g_signals.SyncTransaction(tx, pblock, fConnect);
}

void ResendWalletTransactions(bool fForce)
{
    g_signals.Broadcast(fForce);
}

// ===========================================================================
// Memory pool acceptance and transaction lookup
// ===========================================================================

bool AcceptToMemoryPool(CTxMemPool& pool, CTransaction& tx, bool fLimitFree, bool* pfMissingInputs)
{
    AssertLockHeld(cs_main);
    if (pfMissingInputs)
        *pfMissingInputs = false;

    if (!tx.CheckTransaction())
        return error("AcceptToMemoryPool : CheckTransaction failed");
    // A coinbase or coinstake is only valid inside its block.
    if (tx.IsCoinBase())
        return tx.DoS(100, error("AcceptToMemoryPool : coinbase as individual tx"));
    if (tx.IsCoinStake())
        return tx.DoS(100, error("AcceptToMemoryPool : coinstake as individual tx"));

    // The relay policy; the test network lets anything valid through.
    std::string reason;
    if (!TestNet() && !IsStandardTx(tx, reason))
        return error("AcceptToMemoryPool : nonstandard transaction: %s", reason);

    // Already pooled, or in conflict with a pooled transaction: refused
    // without replacement. The pool's lock covers only these probes.
    const uint256 hash = tx.GetHash();
    if (pool.exists(hash))
        return false;
    {
        LOCK(pool.cs);
        for (const CTxIn& txin : tx.vin)
            if (pool.mapNextTx.count(txin.prevout))
                return false;
    }

    {
        CTxDB txdb("r");

        // Already in a block.
        if (txdb.ContainsTx(hash))
            return false;

        MapPrevTx mapInputs;
        std::map<uint256, CTxIndex> mapUnused;
        bool fInvalid = false;
        if (!tx.FetchInputs(txdb, mapUnused, false, false, mapInputs, fInvalid)) {
            if (fInvalid)
                return error("AcceptToMemoryPool : FetchInputs found invalid tx %s", hash.ToString());
            if (pfMissingInputs)
                *pfMissingInputs = true;
            return false;
        }

        if (!TestNet() && !AreInputsStandard(tx, mapInputs))
            return error("AcceptToMemoryPool : nonstandard transaction input");

        // Bounds the cost of checking the signatures of one transaction.
        const unsigned int nSigOps = GetLegacySigOpCount(tx) + GetP2SHSigOpCount(tx, mapInputs);
        if (nSigOps > MAX_TX_SIGOPS)
            return error("AcceptToMemoryPool : too many sigops %s, %d > %d", hash.ToString(), nSigOps,
                         MAX_TX_SIGOPS);

        const int64 nFees = tx.GetValueIn(mapInputs) - tx.GetValueOut();
        const unsigned int nSize = ::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION);
        const int64 txMinFee = GetMinFee(tx, 1000, GMF_RELAY, nSize);
        if ((fLimitFree && nFees < txMinFee) || (!fLimitFree && nFees < MIN_TX_FEE))
            return error("AcceptToMemoryPool : not enough fees %s, %d < %d", hash.ToString(), nFees, txMinFee);

        // Last, the expensive part: the spent state and the signatures, on
        // a copy of the inputs and a throw-away test pool.
        if (!tx.ConnectInputs(txdb, mapInputs, mapUnused, MEMPOOL_TX_POS, pindexBest, false, false,
                              STANDARD_SCRIPT_VERIFY_FLAGS))
            return error("AcceptToMemoryPool : ConnectInputs failed %s", hash.ToString());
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
        if (ReadFromDisk(block, txindex.pos.nFile, txindex.pos.nBlockPos, false))
            hashBlock = block.GetHash();
        return true;
    }
    return false;
}

// ===========================================================================
// Merkle-linked transactions: depth, maturity, acceptance
// ===========================================================================

// The main-chain node of hashBlockIn, or null.
static CBlockIndex* MainChainBlock(const uint256& hashBlockIn)
{
    std::map<uint256, CBlockIndex*>::const_iterator mi = mapBlockIndex.find(hashBlockIn);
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
        if (!ReadFromDisk(blockTmp, txindex.pos.nFile, txindex.pos.nBlockPos, true))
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
    if (!ReadFromDisk(block, pos.nFile, pos.nBlockPos, false))
        return 0;
    CBlockIndex* pindex = MainChainBlock(block.GetHash());
    if (pindex == nullptr)
        return 0;
    return 1 + nBestHeight - pindex->nHeight;
}

bool CWalletTx::AcceptWalletTransaction(CTxDB& txdb)
{
    // Supporting transactions first, so that this one finds its inputs.
    // Each is offered as a copy: acceptance may raise the copy's score, and
    // the record's vtxPrev stays as it is.
    for (const CMerkleTx& txPrev : vtxPrev) {
        if (txPrev.IsCoinBase() || txPrev.IsCoinStake())
            continue;
        const uint256 hash = txPrev.GetHash();
        if (!mempool.exists(hash) && !txdb.ContainsTx(hash)) {
            CTransaction tx(txPrev);
            ::AcceptToMemoryPool(mempool, tx, false, nullptr);
        }
    }
    return ::AcceptToMemoryPool(mempool, *this, false, nullptr);
}

bool CWalletTx::AcceptWalletTransaction()
{
    CTxDB txdb("r");
    return AcceptWalletTransaction(txdb);
}
