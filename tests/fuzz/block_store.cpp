// Fuzz target: the block files and the records of the block-index database
// read back at start-up and on demand. Each input is a data directory as a
// crash, a failing disk or a hand that edited it may leave it: the records of
// the store and the bytes of block files 1 and 2, loaded as start-up loads
// them (LoadBlockIndex, with the store closed before, so that it opens the
// store as start-up does: the "version" record and the rebuild it may
// decide, the block-index records, the best chain, the synchronised
// checkpoint, the verification of the last blocks and the connection of a
// stored branch), then read as the node reads them later
// (CBlock::ReadFromDisk by entry and by position, with and without its
// transactions; the transaction records and the transactions they point at;
// positions past the file's end).
//
// Input: byte 0 sets the start: bits 0-2 -checklevel, bit 3 the fast index,
// bit 4 whether a store without blocks may start a new chain, bits 5-7
// -checkblocks (unset, 0, 1, 2, 3, 10, 100, 500). Then records, each a
// kind byte: 0 ("blockindex", hash) and 1 ("tx", hash), each followed by the
// 32 bytes of the hash; 2 "hashBestChain", 3 "hashSyncCheckpoint", 4
// "strCheckpointPubKey", 5 "bnBestInvalidTrust"; 6 a raw key of one length
// byte and its bytes; 7 "version"; 8 is no record but block file 2, whose
// bytes follow as a value does; 0xFF ends the records (so does any other
// kind). Each record's value follows its key: two bytes of length
// (little-endian) and its bytes. After the records, the rest of the input
// is block file 1.
//
// Properties besides sanitizer cleanliness and an end in bounded time:
//  - loading ends with a result or a std::exception (the damage start-up
//    reports and stops on), nothing else;
//  - a load that succeeds leaves a tree whose entries point at their own
//    keys, a best chain whose hash, entry and height agree, and a
//    synchronised checkpoint that is an entry of the tree;
//  - a block or transaction that reads is the bytes of the file at its
//    position, written back exactly (every form read is canonical), a block
//    read by its entry has the entry's hash, and the containers read stay
//    within the input plus one read step;
//  - a header alone reads exactly where 80 bytes of a block file are left,
//    and nothing reads past the file's end or from files 0 and 0xFFFFFFFF;
//  - a "version" record below the store's version rebuilds: the load
//    leaves no block file 2, and block file 1 as it was is "bootstrap.dat";
//    a "version" record too short to decode stops the load with nothing
//    removed.
#include "../test_state.h"

#include "../chain_fixture.h"
#include "fuzz_check.h"

#include "checkpoints.h"
#include "core.h"
#include "main.h"
#include "serialize.h"
#include "txdb-leveldb.h"
#include "txmempool.h"
#include "util.h"
#include "version.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using fuzzcheck::Require;

namespace {

chaintest::CChainNode* pnode = nullptr;

void Setup()
{
    fPrintToConsole = false;
    fPrintToDebugLog = false;
    // The store is made anew for every input: on a file system in memory
    // where there is one, so that its files cost no disk.
    boost::system::error_code ec;
    if (boost::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
    pnode = new chaintest::CChainNode(CChainParams::REGTEST, "kovrel-fuzz-blockstore");
    // The data directory goes with the process.
    std::atexit([] {
        delete pnode;
        pnode = nullptr;
    });
}

struct CInput {
    int nCheckLevel = 1;
    int nCheckBlocks = -1; // -1: the option unset
    bool fFastIndex = false;
    bool fAllowNew = false;
    std::vector<std::pair<std::string, std::string> > vRecords;
    std::vector<uint256> vTxHashes; // the hashes of the "tx" records
    std::string strFile;            // block file 1
    bool fFile2 = false;            // whether there is a block file 2
    std::string strFile2;
};

CInput Parse(const uint8_t* data, size_t size)
{
    static const int vCheckBlocks[] = {-1, 0, 1, 2, 3, 10, 100, 500};
    CInput input;
    input.nCheckLevel = data[0] & 7;
    input.fFastIndex = (data[0] & 8) != 0;
    input.fAllowNew = (data[0] & 16) != 0;
    input.nCheckBlocks = vCheckBlocks[data[0] >> 5];
    const char* p = reinterpret_cast<const char*>(data) + 1;
    const char* const pend = reinterpret_cast<const char*>(data) + size;
    auto Take = [&](size_t n) {
        n = std::min<size_t>(n, pend - p);
        std::string str(p, n);
        p += n;
        return str;
    };
    for (int n = 0; n < 64 && p < pend; n++) {
        const unsigned char nKind = static_cast<unsigned char>(*p++);
        CDataStream ssKey(SER_DISK, CLIENT_VERSION);
        if (nKind == 0 || nKind == 1) {
            const std::string strHash = Take(32);
            uint256 hash = 0;
            std::copy(strHash.begin(), strHash.end(), reinterpret_cast<char*>(hash.begin()));
            ssKey << std::make_pair(std::string(nKind == 0 ? "blockindex" : "tx"), hash);
            if (nKind == 1)
                input.vTxHashes.push_back(hash);
        } else if (nKind >= 2 && nKind <= 5) {
            static const char* const vNames[] = {"hashBestChain", "hashSyncCheckpoint", "strCheckpointPubKey",
                                                 "bnBestInvalidTrust"};
            ssKey << std::string(vNames[nKind - 2]);
        } else if (nKind == 6) {
            const std::string strKey = Take(p < pend ? static_cast<unsigned char>(*p++) : 0);
            ssKey.write(strKey.data(), strKey.size());
        } else if (nKind == 7) {
            ssKey << std::string("version");
        } else if (nKind != 8) {
            break;
        }
        const std::string strLen = Take(2);
        size_t nLen = 0;
        for (size_t i = 0; i < strLen.size(); i++)
            nLen |= static_cast<size_t>(static_cast<unsigned char>(strLen[i])) << (8 * i);
        if (nKind == 8) {
            input.fFile2 = true;
            input.strFile2 = Take(nLen);
        } else {
            input.vRecords.emplace_back(ssKey.str(), Take(nLen));
        }
    }
    input.strFile.assign(p, pend);
    return input;
}

std::string BlockFilePathText(unsigned int nFile)
{
    return (GetDataDir() / strprintf("blk%04u.dat", nFile)).string();
}

std::string BootstrapPathText()
{
    return (GetDataDir() / "bootstrap.dat").string();
}

// The input's last "version" record as the store reads it: a signed
// 32-bit number in four bytes, little-endian.
struct CVersionRecord {
    bool fPresent = false;
    bool fShort = false; // fewer than four bytes: no version at all
    int32_t nVersion = 0;
};

CVersionRecord StoredVersion(const CInput& input)
{
    CDataStream ssKey(SER_DISK, CLIENT_VERSION);
    ssKey << std::string("version");
    CVersionRecord version;
    for (const auto& record : input.vRecords) {
        if (record.first != ssKey.str())
            continue;
        const std::string& strValue = record.second;
        version.fPresent = true;
        version.fShort = strValue.size() < 4;
        uint32_t n = 0;
        for (size_t i = 0; i < 4 && i < strValue.size(); i++)
            n |= static_cast<uint32_t>(static_cast<unsigned char>(strValue[i])) << (8 * i);
        version.nVersion = static_cast<int32_t>(n);
    }
    return version;
}

void WriteFile(const std::string& strPath, const std::string& strBytes)
{
    std::ofstream file(strPath, std::ios::binary | std::ios::trunc);
    file.write(strBytes.data(), strBytes.size());
    Require(file.good(), "cannot write a block file");
}

std::string ReadWholeFile(const std::string& strPath)
{
    std::ifstream file(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The data directory of the input: no chain in memory, block file 1 (and 2)
// with the input's bytes (and no other), a store with the input's records,
// closed, as a process that stopped leaves it.
void Prepare(const CInput& input)
{
    chaintest::CChainNode::Forget();
    mempool.clear();
    CloseBlockFiles();
    nCurrentBlockFile = 1;
    try {
        CTxDB("r").Close();
    } catch (const std::exception&) {
        // The last input's store, refused (its version record): not open.
    }
    boost::filesystem::remove_all(GetDataDir() / "txleveldb");
    boost::filesystem::remove(BootstrapPathText());
    for (unsigned int nFile = 1;; nFile++) {
        if (!boost::filesystem::remove(BlockFilePathText(nFile)))
            break;
    }
    WriteFile(BlockFilePathText(1), input.strFile);
    if (input.fFile2)
        WriteFile(BlockFilePathText(2), input.strFile2);
    CTxDB txdb("cr+");
    txdb.TxnBegin();
    for (const auto& record : input.vRecords) {
        std::string strKey = record.first;
        std::string strValue = record.second;
        txdb.Write(CFlatData(&strKey[0], &strKey[0] + strKey.size()),
                   CFlatData(&strValue[0], &strValue[0] + strValue.size()));
    }
    Require(txdb.TxnCommit(), "cannot write the store");
    // Start-up finds the store closed: LoadBlockIndex opens it and reads its
    // version record, which an open store would never read again.
    txdb.Close();

    mapArgs.erase("-checkblocks");
    mapArgs["-checklevel"] = std::to_string(input.nCheckLevel);
    if (input.nCheckBlocks >= 0)
        mapArgs["-checkblocks"] = std::to_string(input.nCheckBlocks);
    fUseFastIndex = input.fFastIndex;
}

void CheckTree()
{
    LOCK(cs_main);
    for (const auto& item : mapBlockIndex)
        Require(item.second->phashBlock == &item.first, "an entry not pointing at its own key");
    if (pindexBest == nullptr)
        return;
    Require(mapBlockIndex.count(hashBestChain) && mapBlockIndex[hashBestChain] == pindexBest,
            "the best chain's hash names another entry");
    Require(nBestHeight == pindexBest->nHeight, "the best height is not the best entry's");
    LOCK(Checkpoints::cs_hashSyncCheckpoint);
    Require(mapBlockIndex.count(Checkpoints::hashSyncCheckpoint) == 1,
            "the synchronised checkpoint is no entry of the tree");
}

// Whether obj written back (SER_DISK) is exactly strFile's bytes at nPos.
template <typename T>
bool IsFileBytesAt(const T& obj, const std::string& strFile, uint64_t nPos)
{
    CDataStream ss(SER_DISK, CLIENT_VERSION);
    ss << obj;
    return nPos <= strFile.size() && strFile.size() - nPos >= ss.size() &&
           strFile.compare(nPos, ss.size(), ss.str()) == 0;
}

void CheckBlockMemory(const CBlock& block)
{
    fuzzcheck::CheckElements(block.vtx, "vtx beyond input + one batch");
    fuzzcheck::CheckBound(block.vchBlockSig.capacity(), "block signature beyond input + one chunk");
    for (const CTransaction& tx : block.vtx)
        fuzzcheck::CheckTxMemory(tx);
}

// Reads as the node does after start-up and checks what it gets.
void CheckReads(const CInput& input)
{
    LOCK(cs_main);
    // Block files 1 and 2 as they are now: the load may have appended to
    // them or removed them (a missing file reads as empty).
    const std::string vFiles[] = {ReadWholeFile(BlockFilePathText(1)), ReadWholeFile(BlockFilePathText(2))};
    static const std::string strNone;
    auto File = [&](unsigned int nFile) -> const std::string& {
        return nFile == 1 || nFile == 2 ? vFiles[nFile - 1] : strNone;
    };
    const std::string& strFile = vFiles[0];
    const uint64_t nSize = strFile.size();
    const uint64_t nSize2 = vFiles[1].size();

    std::vector<std::pair<unsigned int, uint64_t> > vPositions = {
        {1, 0}, {1, nSize}, {1, nSize + 1}, {1, nSize >= 80 ? nSize - 80 : 0}, {1, nSize >= 79 ? nSize - 79 : 0},
        {1, 0xFFFFFFFF}, {0, 0}, {0xFFFFFFFF, 0}, {2, 0}, {2, nSize2}, {2, nSize2 >= 80 ? nSize2 - 80 : 0}, {3, 0},
    };
    int nEntries = 0;
    for (const auto& item : mapBlockIndex) {
        if (nEntries++ == 32)
            break;
        const CBlockIndex* pindex = item.second;
        vPositions.emplace_back(pindex->nFile, pindex->nBlockPos);
        CBlock block;
        if (block.ReadFromDisk(pindex, true)) {
            CheckBlockMemory(block);
            Require(block.GetHash() == pindex->GetBlockHash(), "a block read by its entry has another hash");
            Require(IsFileBytesAt(block, File(pindex->nFile), pindex->nBlockPos),
                    "a block read is not the file's bytes at its position");
        }
        CheckBlockMemory(block);
    }

    for (const auto& pos : vPositions) {
        if (pos.second > 0xFFFFFFFF)
            continue;
        const unsigned int nPos = static_cast<unsigned int>(pos.second);
        CBlock header;
        const std::string& strAt = File(pos.first);
        const bool fHeader = header.ReadFromDisk(pos.first, nPos, false);
        Require(fHeader == (nPos <= strAt.size() && strAt.size() - nPos >= 80),
                "a header read where 80 bytes are not left, or not read where they are");
        if (fHeader)
            Require(IsFileBytesAt(header.GetBlockHeader(), strAt, nPos), "a header read is not the file's bytes");
        CBlock block;
        if (block.ReadFromDisk(pos.first, nPos, true)) {
            Require(IsFileBytesAt(block, strAt, nPos), "a block read is not the file's bytes");
        }
        CheckBlockMemory(block);
        CTransaction tx;
        if (tx.ReadFromDisk(CDiskTxPos(pos.first, nPos, nPos))) {
            Require(IsFileBytesAt(tx, strAt, nPos), "a transaction read is not the file's bytes");
        }
        fuzzcheck::CheckTxMemory(tx);
    }

    std::unique_ptr<CTxDB> ptxdb;
    try {
        ptxdb.reset(new CTxDB("r"));
    } catch (const std::exception&) {
        return; // the store start-up refused stays refused
    }
    CTxDB& txdb = *ptxdb;
    for (const uint256& hash : input.vTxHashes) {
        CTransaction tx;
        CTxIndex txindex;
        if (txdb.ReadDiskTx(hash, tx, txindex)) {
            Require(IsFileBytesAt(tx, File(txindex.pos.nFile), txindex.pos.nTxPos),
                    "a transaction read through its record is not the file's bytes");
            CTransaction txPrev;
            CTxIndex txindexPrev;
            if (txPrev.ReadFromDisk(txdb, COutPoint(hash, 0), txindexPrev))
                Require(!txPrev.vout.empty(), "an output read past the transaction's outputs");
        }
        fuzzcheck::CheckTxMemory(tx);
        fuzzcheck::CheckElements(txindex.vSpent, "spent list beyond input + one batch");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "block_store";
    fuzzcheck::InputSize() = size;
    static const bool fInit = (Setup(), true);
    (void)fInit;
    if (size < 1)
        return 0;

    const CInput input = Parse(data, size);
    Prepare(input);
    const CVersionRecord version = StoredVersion(input);

    bool fLoaded = false;
    bool fThrown = false;
    try {
        fLoaded = LoadBlockIndex(input.fAllowNew);
    } catch (const std::exception&) {
        // Damage start-up reports and stops on.
        fThrown = true;
    }
    if (version.fPresent && !version.fShort && version.nVersion < DATABASE_VERSION && !fThrown) {
        Require(!boost::filesystem::exists(BlockFilePathText(2)), "an old store's rebuild left block file 2");
        Require(ReadWholeFile(BootstrapPathText()) == input.strFile,
                "an old store's rebuild did not keep block file 1 as the bootstrap file");
    }
    if (version.fPresent && version.fShort) {
        Require(fThrown, "a damaged version record did not stop the load");
        Require(ReadWholeFile(BlockFilePathText(1)) == input.strFile &&
                    boost::filesystem::exists(BlockFilePathText(2)) == input.fFile2,
                "a damaged version record removed block files");
    }
    if (fLoaded)
        CheckTree();
    CheckReads(input);
    return 0;
}
