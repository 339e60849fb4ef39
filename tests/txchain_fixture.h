// txchain_fixture.h - a small block chain in a temporary data directory, for
// the transaction-validation and memory-pool tests and benchmarks.
//
// CTestChain selects the regression-test network, points the data directory
// at a fresh temporary directory, opens the transaction database there and
// builds blocks on request: each block is written through the real block
// files, indexed in the block tree, and its transactions are connected the
// way block connection does it (FetchInputs and ConnectInputs against the
// block's queued changes, one committed database batch). Blocks pay their
// coinbase to one key of the chain's key store, so that tests can spend it.
//
// The destructor puts the process-wide state back: the block tree and the
// best-chain globals, the memory pool, registered wallets, the coinbase
// maturity, the network selection and the data directory. Free of GoogleTest
// so that benchmarks can use it too.
#ifndef KOVRELD_TESTS_TXCHAIN_FIXTURE_H
#define KOVRELD_TESTS_TXCHAIN_FIXTURE_H

#include "log_capture.h"
#include "test_datadir.h"

#include "chainparams.h"
#include "core.h"
#include "key.h"
#include "keystore.h"
#include "main.h"
#include "script.h"
#include "serialize.h"
#include "timedata.h"
#include "txdb-leveldb.h"
#include "txmempool.h"
#include "util.h"
#include "version.h"

#include <boost/filesystem.hpp>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace txtest {

using testutil::CLogCapture;
using testutil::CQuietLog;

// An output of a transaction, with the transaction (for signing).
struct CCoin {
    CTransaction tx;
    unsigned int n;
    int64 Value() const { return tx.vout[n].nValue; }
};

class CTestChain
{
public:
    testutil::CTempDataDir datadir;  // first: outlives the store opened in it
    boost::filesystem::path dir;
    CBasicKeyStore keystore;
    CKey key;
    CScript scriptPayKey;          // pay-to-key-hash of key
    std::vector<CBlock> vBlocks;   // the chain's blocks by height
    int64 nTimeBase;               // time of the block at height 0

    explicit CTestChain(const char* pszName = "kovrel-txchain")
        : datadir(CChainParams::REGTEST, pszName), dir(datadir.dir)
    {
        nCoinbaseMaturity = 80;
        ResetChainState();
        CTxDB("cr+");  // creates the store

        key.MakeNewKey(true);
        keystore.AddKey(key);
        scriptPayKey.SetDestination(key.GetPubKey().GetID());
        // Blocks one minute apart, ending well before now, so that a
        // transaction stamped "now" is later than every block.
        nTimeBase = GetAdjustedTime() - 200000;
    }

    ~CTestChain()
    {
        UnregisterAllWallets();
        mempool.clear();
        ResetChainState();
        try {
            CTxDB("r").Close();
        } catch (const std::exception&) {
        }
        // The options and constants a test set go back with datadir.
    }

    CTestChain(const CTestChain&) = delete;
    CTestChain& operator=(const CTestChain&) = delete;

    int Height() const { return (int)vBlocks.size() - 1; }

    // A time later than every block of the chain and not in the future.
    unsigned int Now() const { return (unsigned int)(GetAdjustedTime() - 10); }

    // The next block on the tip: a coinbase paying two outputs of 25 coins
    // to the key (made unique by the height), then vtx; proof of work solved.
    CBlock MakeBlock(const std::vector<CTransaction>& vtx = {}) const
    {
        const int nHeight = Height() + 1;
        CBlock block;
        block.nVersion = CBlockHeader::CURRENT_VERSION;
        block.hashPrevBlock = vBlocks.empty() ? uint256(0) : vBlocks.back().GetHash();
        block.nTime = (unsigned int)(nTimeBase + 60 * nHeight);
        block.nBits = Params().ProofOfWorkLimit().GetCompact();
        CTransaction coinbase;
        coinbase.nTime = block.nTime;
        coinbase.vin.resize(1);
        coinbase.vin[0].scriptSig = CScript() << (int64)nHeight << OP_0;
        coinbase.vout.push_back(CTxOut(25 * COIN, scriptPayKey));
        coinbase.vout.push_back(CTxOut(25 * COIN, scriptPayKey));
        block.vtx.push_back(coinbase);
        block.vtx.insert(block.vtx.end(), vtx.begin(), vtx.end());
        testutil::SolveBlock(block);
        return block;
    }

    // Writes block to the block files and connects it on the tip as block
    // connection would: each transaction's inputs are fetched and connected
    // against the changes queued by the earlier ones, and all records are
    // committed in one batch. False (nothing indexed) when a transaction
    // fails; its score is left on the failing transaction in *pblockRet.
    bool Connect(const CBlock& blockIn, CBlock* pblockRet = nullptr)
    {
        LOCK(cs_main);
        CBlock block = blockIn;
        bool fOk = ConnectLocked(block);
        if (pblockRet)
            *pblockRet = block;
        return fOk;
    }

    bool AddBlock(const std::vector<CTransaction>& vtx = {}) { return Connect(MakeBlock(vtx)); }

    // Empty blocks up to height nHeight.
    void ExtendTo(int nHeight)
    {
        while (Height() < nHeight)
            if (!AddBlock())
                throw std::runtime_error("CTestChain: an empty block failed to connect");
    }

    CCoin Coinbase(int nHeight, unsigned int n = 0) const { return CCoin{vBlocks.at(nHeight).vtx[0], n}; }

    // A transaction spending vCoins, stamped nTime (0: Now()), with vout as
    // outputs and every input signed by the key.
    CTransaction Spend(const std::vector<CCoin>& vCoins, const std::vector<CTxOut>& vout, unsigned int nTime = 0) const
    {
        CTransaction tx;
        tx.nTime = nTime ? nTime : Now();
        for (const CCoin& coin : vCoins)
            tx.vin.push_back(CTxIn(coin.tx.GetHash(), coin.n));
        tx.vout = vout;
        SignAll(tx, vCoins);
        return tx;
    }

    // One input, nOutputs equal outputs to the key, paying nFee.
    CTransaction Pay(const CCoin& coin, int64 nFee, unsigned int nOutputs = 1, unsigned int nTime = 0) const
    {
        int64 nEach = (coin.Value() - nFee) / nOutputs;
        std::vector<CTxOut> vout(nOutputs, CTxOut(nEach, scriptPayKey));
        vout[0].nValue += (coin.Value() - nFee) - nEach * nOutputs;
        return Spend({coin}, vout, nTime);
    }

    // Signs every input (again, after the transaction was changed). The
    // signatures are made without verifying them, so that they do not enter
    // the signature cache: validation then really checks them.
    void SignAll(CTransaction& tx, const std::vector<CCoin>& vCoins) const
    {
        for (unsigned int i = 0; i < vCoins.size(); i++) {
            const CScript& scriptPubKey = vCoins[i].tx.vout.at(vCoins[i].n).scriptPubKey;
            uint256 hash = SignatureHash(scriptPubKey, tx, i, SIGHASH_ALL);
            txnouttype whichType;
            CScript scriptSig;
            if (!Solver(keystore, scriptPubKey, hash, SIGHASH_ALL, scriptSig, whichType))
                throw std::runtime_error("CTestChain: signing failed");
            tx.vin.at(i).scriptSig = scriptSig;
        }
    }

    // The database record of hash (null record when absent).
    static CTxIndex Record(const uint256& hash)
    {
        CTxIndex txindex;
        CTxDB("r").ReadTxIndex(hash, txindex);
        return txindex;
    }

private:
    std::vector<std::unique_ptr<CBlockIndex> > vOwned;

    void ResetChainState()
    {
        LOCK(cs_main);
        mapBlockIndex.clear();
        vOwned.clear();
        vBlocks.clear();
        pindexGenesisBlock = nullptr;
        pindexBest = nullptr;
        nBestHeight = -1;
        hashBestChain = 0;
    }

    bool ConnectLocked(CBlock& block)
    {
        unsigned int nFile = 0, nBlockPos = 0;
        if (!block.WriteToDisk(nFile, nBlockPos))
            return false;
        std::unique_ptr<CBlockIndex> pindex(new CBlockIndex(nFile, nBlockPos, block));
        pindex->pprev = pindexBest;
        pindex->nHeight = pindexBest ? pindexBest->nHeight + 1 : 0;

        CTxDB txdb("r+");
        txdb.TxnBegin();
        std::map<uint256, CTxIndex> mapQueuedChanges;
        unsigned int nTxPos = nBlockPos + 80 + GetSizeOfCompactSize(block.vtx.size());
        for (CTransaction& tx : block.vtx) {
            CDiskTxPos posThisTx(nFile, nBlockPos, nTxPos);
            nTxPos += ::GetSerializeSize(tx, SER_DISK, CLIENT_VERSION);
            if (!tx.IsCoinBase()) {
                MapPrevTx mapInputs;
                bool fInvalid = false;
                if (!tx.FetchInputs(txdb, mapQueuedChanges, true, false, mapInputs, fInvalid))
                    return false;
                if (!tx.ConnectInputs(txdb, mapInputs, mapQueuedChanges, posThisTx, pindex.get(), true, false,
                                      SCRIPT_VERIFY_NOCACHE))
                    return false;
            }
            mapQueuedChanges[tx.GetHash()] = CTxIndex(posThisTx, tx.vout.size());
        }
        for (const auto& change : mapQueuedChanges)
            if (!txdb.UpdateTxIndex(change.first, change.second))
                return false;
        if (!txdb.TxnCommit())
            return false;

        const uint256 hash = block.GetHash();
        CBlockIndex* pnew = pindex.get();
        vOwned.push_back(std::move(pindex));
        pnew->phashBlock = &mapBlockIndex.insert(std::make_pair(hash, pnew)).first->first;
        if (pindexBest)
            pindexBest->pnext = pnew;
        else
            pindexGenesisBlock = pnew;
        pindexBest = pnew;
        nBestHeight = pnew->nHeight;
        hashBestChain = hash;
        vBlocks.push_back(block);
        return true;
    }
};

} // namespace txtest

#endif // KOVRELD_TESTS_TXCHAIN_FIXTURE_H
