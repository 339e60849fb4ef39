// chain_fixture.h - a node's chain in a temporary data directory, driven
// through block acceptance, for the chain and block-index tests and the
// chain benchmarks.
//
// CChainNode selects a network, points the data directory at a fresh
// temporary directory and loads the block index there (which writes the
// genesis block and makes it the synchronised checkpoint), with the chain
// hooks installed as start-up installs them. It builds proof-of-work blocks
// that pay their coinbase to one key, so that tests can spend the outputs,
// and hands blocks to ProcessBlock under cs_main.
//
// Forget() drops the in-memory chain state (as a process exit would) while
// the store and block files stay; LoadBlockIndex then rebuilds it, as a
// restart does. The destructor puts every process-wide value back. Free of
// GoogleTest so that benchmarks can use it too.
//
// CCommitFailingEnv, handed to CChainNode, opens the node's store in a
// LevelDB environment that can refuse one chosen commit, so that tests can
// follow what the chain does when the store will not take a batch.
#ifndef KOVRELD_TESTS_CHAIN_FIXTURE_H
#define KOVRELD_TESTS_CHAIN_FIXTURE_H

#include "chain_peers.h"
#include "log_capture.h"
#include "test_datadir.h"

#include "chainparams.h"
#include "checkpoints.h"
#include "core.h"
#include "key.h"
#include "keystore.h"
#include "main.h"
#include "net.h"
#include "script.h"
#include "timedata.h"
#include "txdb-leveldb.h"
#include "txmempool.h"
#include "util.h"

#include <boost/filesystem.hpp>

#include <leveldb/env.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace chaintest {

// A LevelDB environment that refuses, once armed, the write of the first
// batch holding a chosen byte string; everything else passes through.
//
// Only the store's write-ahead log files ("*.log") are watched. A batch
// reaches its log as one record that the log writer frames into 32 KiB
// blocks: fragments with a 7-byte header (checksum 4, length 2
// little-endian, type 1: full 1, first 2, middle 3, last 4), and zero
// padding where less than a header is left of a block. The watcher frames
// the bytes the same way and holds each record back until it is whole, so a
// string split across fragments is still seen. The refused record is
// dropped unwritten and the write fails: the store neither applies nor
// replays that batch. The log writer counts the dropped bytes as written, so
// the log's framing is off afterwards: only for stores that are not
// reopened from disk while the process runs.
class CCommitFailingEnv : public leveldb::EnvWrapper
{
public:
    CCommitFailingEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

    // Refuses the next commit whose batch records hash as the best chain.
    void RefuseCommitNamingBest(const uint256& hash)
    {
        // As a LevelDB batch holds the write: the key, the value's length
        // (a varint, one byte for 32) and the value.
        CDataStream ssKey(SER_DISK, CLIENT_VERSION);
        ssKey << std::string("hashBestChain");
        std::string strNeedle(ssKey.begin(), ssKey.end());
        strNeedle.push_back((char)sizeof(hash));
        strNeedle.append((const char*)hash.begin(), sizeof(hash));
        std::lock_guard<std::mutex> lock(cs);
        strArmed = strNeedle;
    }
    // Batches refused so far.
    int Refused() const
    {
        std::lock_guard<std::mutex> lock(cs);
        return nRefused;
    }

    leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override
    {
        leveldb::Status status = target()->NewWritableFile(f, r);
        if (status.ok() && f.size() > 4 && f.compare(f.size() - 4, 4, ".log") == 0)
            *r = new CWatchedLog(*r, this);
        return status;
    }

private:
    mutable std::mutex cs;  // the log is written by whichever thread commits
    std::string strArmed;   // empty: nothing is refused
    int nRefused = 0;

    // Whether the whole record with this payload is to be refused (once).
    bool Refuse(const std::string& strPayload)
    {
        std::lock_guard<std::mutex> lock(cs);
        if (strArmed.empty() || strPayload.find(strArmed) == std::string::npos)
            return false;
        strArmed.clear();
        nRefused++;
        return true;
    }

    class CWatchedLog : public leveldb::WritableFile
    {
    public:
        CWatchedLog(leveldb::WritableFile* fileIn, CCommitFailingEnv* envIn) : file(fileIn), env(envIn) {}
        ~CWatchedLog() override { delete file; }

        leveldb::Status Append(const leveldb::Slice& data) override
        {
            strHeld.append(data.data(), data.size());
            return leveldb::Status::OK();
        }
        leveldb::Status Flush() override { return PassWholeRecords(); }
        leveldb::Status Sync() override
        {
            leveldb::Status status = PassWholeRecords();
            return status.ok() ? file->Sync() : status;
        }
        leveldb::Status Close() override
        {
            // The writer closes a log only after its last record.
            leveldb::Status status = PassWholeRecords();
            leveldb::Status statusClose = file->Close();
            return status.ok() ? statusClose : status;
        }

    private:
        static const size_t nBlockSize = 32768;
        static const size_t nHeaderSize = 7;
        leveldb::WritableFile* file;
        CCommitFailingEnv* env;
        std::string strHeld;     // bytes of the unfinished record and beyond
        size_t nFramed = 0;      // of strHeld, the whole fragments (and padding)
        size_t nBlockOffset = 0; // the writer's position in its block
        std::string strPayload;  // the unfinished record's payload so far

        // Frames what is held; each whole record is passed on, or dropped
        // when the environment refuses it.
        leveldb::Status PassWholeRecords()
        {
            leveldb::Status status;
            bool fPassed = false;
            while (true) {
                const size_t nLeft = nBlockSize - nBlockOffset;
                if (nLeft < nHeaderSize) {
                    if (strHeld.size() - nFramed < nLeft)
                        break;
                    nFramed += nLeft;
                    nBlockOffset = 0;
                    continue;
                }
                if (strHeld.size() - nFramed < nHeaderSize)
                    break;
                const unsigned char* pHeader = (const unsigned char*)strHeld.data() + nFramed;
                const size_t nLength = pHeader[4] | ((size_t)pHeader[5] << 8);
                const int nType = pHeader[6];
                if (strHeld.size() - nFramed < nHeaderSize + nLength)
                    break;
                strPayload.append(strHeld, nFramed + nHeaderSize, nLength);
                nFramed += nHeaderSize + nLength;
                nBlockOffset += nHeaderSize + nLength;
                if (nType != 1 && nType != 4)
                    continue; // the record goes on in the next fragment
                if (env->Refuse(strPayload)) {
                    status = leveldb::Status::IOError("log", "commit refused by the test");
                } else {
                    leveldb::Status statusAppend = file->Append(leveldb::Slice(strHeld.data(), nFramed));
                    if (!statusAppend.ok())
                        status = statusAppend;
                    fPassed = true;
                }
                strHeld.erase(0, nFramed);
                nFramed = 0;
                strPayload.clear();
            }
            if (fPassed && status.ok())
                status = file->Flush();
            return status;
        }
    };
};

class CChainNode
{
public:
    testutil::CTempDataDir datadir;  // first: outlives the store opened in it
    boost::filesystem::path dir;
    CBasicKeyStore keystore;
    CKey key;
    CScript scriptPayKey;  // pay-to-key-hash of key
    int64 nTimeBase;       // blocks at height h are stamped nTimeBase + nSpacing * h
    int64 nSpacing = 60;   // seconds; 60 is half the target spacing, so the target keeps rising

    // penvStore, when given, is the LevelDB environment the store is opened
    // in; it must outlive the node.
    explicit CChainNode(CChainParams::Network network = CChainParams::REGTEST, const char* pszName = "kovrel-chain",
                        leveldb::Env* penvStore = nullptr)
        : datadir(network, pszName), dir(datadir.dir), fEnvSet(penvStore != nullptr)
    {
        Forget();
        if (fEnvSet)
            prevEnv = SetTxDBEnv(penvStore);

        Checkpoints::CChainHooks hooks;
        hooks.SetBestChain = [](CTxDB& txdb, CBlock& block, CBlockIndex* pindexNew) {
            return block.SetBestChain(txdb, pindexNew);
        };
        hooks.FindOrphan = FindOrphanBlock;
        prevHooks = Checkpoints::SetChainHooks(hooks);

        if (!LoadBlockIndex())
            throw std::runtime_error("CChainNode: LoadBlockIndex failed");

        key.MakeNewKey(true);
        keystore.AddKey(key);
        scriptPayKey.SetDestination(key.GetPubKey().GetID());
        // Recent enough for the current rules, old enough that a day of
        // blocks stays in the past.
        nTimeBase = GetAdjustedTime() - 200000;
    }

    ~CChainNode()
    {
        {
            LOCK(cs_vNodes);
            vNodes.clear();
        }
        vPeers.clear();
        UnregisterAllWallets();
        mempool.clear();
        Forget();
        Checkpoints::SetChainHooks(prevHooks);
        try {
            CTxDB("r").Close();
        } catch (const std::exception&) {
        }
        if (fEnvSet)
            SetTxDBEnv(prevEnv);
        // The options and constants a test set go back with datadir.
    }

    CChainNode(const CChainNode&) = delete;
    CChainNode& operator=(const CChainNode&) = delete;

    // Drops the block tree, the best chain, the orphans and the checkpoint
    // state from memory.
    static void Forget()
    {
        LOCK(cs_main);
        ClearOrphanBlocks();
        for (const auto& item : mapBlockIndex)
            delete item.second;
        mapBlockIndex.clear();
        setStakeSeen.clear();
        pindexGenesisBlock = nullptr;
        pindexBest = nullptr;
        pblockindexFBBHLast = nullptr;
        nBestHeight = -1;
        hashBestChain = 0;
        nBestChainTrust = 0;
        nBestInvalidTrust = 0;
        Checkpoints::ClearSyncCheckpointState();
    }

    // Forget, then load the index from the store again.
    bool Restart()
    {
        Forget();
        return LoadBlockIndex();
    }

    static CBlockIndex* Index(const uint256& hash)
    {
        BlockMap::const_iterator mi = mapBlockIndex.find(hash);
        return mi == mapBlockIndex.end() ? nullptr : mi->second;
    }
    static CBlockIndex* Index(const CBlock& block) { return Index(block.GetHash()); }

    // A peer without a socket, in the peer table.
    CNode* AddPeer(int nStartingHeight = -1)
    {
        vPeers.emplace_back(new CNode(INVALID_SOCKET, CAddress(), strprintf("peer%d", (int)vPeers.size())));
        CNode* pnode = vPeers.back().get();
        pnode->nStartingHeight = nStartingHeight;
        LOCK(cs_vNodes);
        vNodes.push_back(pnode);
        return pnode;
    }

    // The next block on pprev: a coinbase of nCoinbaseValue to the key whose
    // script starts with the height (tag makes sibling blocks differ), then
    // vtx; the required proof-of-work target, solved.
    CBlock MakeBlock(const CBlockIndex* pprev, const std::vector<CTransaction>& vtx = {}, const std::string& tag = "",
                     int64 nCoinbaseValue = 50 * COIN) const
    {
        LOCK(cs_main);
        const int nHeight = pprev->nHeight + 1;
        CBlock block;
        block.nVersion = CBlockHeader::CURRENT_VERSION;
        block.hashPrevBlock = pprev->GetBlockHash();
        block.nTime = (unsigned int)(nTimeBase + nSpacing * nHeight);
        block.nBits = GetNextTargetRequired(pprev, false);
        CTransaction coinbase;
        coinbase.nTime = block.nTime;
        coinbase.vin.resize(1);
        coinbase.vin[0].scriptSig = CScript() << (int64)nHeight << std::vector<unsigned char>(tag.begin(), tag.end());
        if (coinbase.vin[0].scriptSig.size() < 2)
            coinbase.vin[0].scriptSig << OP_0;
        coinbase.vout.push_back(CTxOut(nCoinbaseValue, scriptPayKey));
        block.vtx.push_back(coinbase);
        block.vtx.insert(block.vtx.end(), vtx.begin(), vtx.end());
        Solve(block);
        return block;
    }

    // Sets the merkle root and searches a nonce that meets nBits.
    static void Solve(CBlock& block)
    {
        testutil::SolveBlock(block);
    }

    // ProcessBlock on a copy of block from pfrom, under cs_main; the copy's
    // score in *pnDoS.
    static bool Process(const CBlock& block, CNode* pfrom = nullptr, int* pnDoS = nullptr)
    {
        LOCK(cs_main);
        CBlock copy = block;
        bool fResult = ProcessBlock(pfrom, &copy);
        if (pnDoS)
            *pnDoS = copy.nDoS;
        return fResult;
    }

    // n more blocks on pprev, each accepted; returns them.
    std::vector<CBlock> Extend(const CBlockIndex* pprev, int n, const std::string& tag = "")
    {
        std::vector<CBlock> vBlocks;
        for (int i = 0; i < n; i++) {
            CBlock block = MakeBlock(pprev, {}, tag);
            if (!Process(block))
                throw std::runtime_error("CChainNode: a block was refused");
            pprev = Index(block);
            vBlocks.push_back(block);
        }
        return vBlocks;
    }

    // A transaction stamped nTime paying the outputs to the key, spending
    // output n of each of vFrom and signed.
    CTransaction Spend(const std::vector<std::pair<CTransaction, unsigned int> >& vFrom, const std::vector<int64>& vValues,
                       unsigned int nTime) const
    {
        CTransaction tx;
        tx.nTime = nTime;
        for (const auto& from : vFrom)
            tx.vin.push_back(CTxIn(from.first.GetHash(), from.second));
        for (int64 nValue : vValues)
            tx.vout.push_back(CTxOut(nValue, scriptPayKey));
        for (unsigned int i = 0; i < vFrom.size(); i++)
            if (!SignSignature(keystore, vFrom[i].first, tx, i))
                throw std::runtime_error("CChainNode: signing failed");
        return tx;
    }

    // Whether the pnext links run from the genesis entry to pindexBest
    // along pprev, every entry off that path has none, and the store names
    // pindexBest as the best chain.
    static bool BestChainConsistent()
    {
        LOCK(cs_main);
        if (pindexBest == nullptr || hashBestChain != pindexBest->GetBlockHash() || nBestHeight != pindexBest->nHeight ||
            nBestChainTrust != pindexBest->nChainTrust || pindexBest->pnext != nullptr)
            return false;
        std::set<const CBlockIndex*> setMain;
        for (const CBlockIndex* pindex = pindexBest; pindex; pindex = pindex->pprev) {
            if (pindex->pprev && pindex->pprev->pnext != pindex)
                return false;
            setMain.insert(pindex);
        }
        for (const auto& item : mapBlockIndex)
            if (!setMain.count(item.second) && item.second->pnext != nullptr)
                return false;
        uint256 hashStored = 0;
        return CTxDB("r").ReadHashBestChain(hashStored) && hashStored == hashBestChain;
    }

private:
    Checkpoints::CChainHooks prevHooks;
    testutil::CChainPeersGuard peers; // the peer bridge, as start-up installs it
    std::vector<std::unique_ptr<CNode> > vPeers;
    bool fEnvSet;
    leveldb::Env* prevEnv = nullptr;
};

} // namespace chaintest

#endif // KOVRELD_TESTS_CHAIN_FIXTURE_H
