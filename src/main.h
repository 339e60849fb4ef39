// main.h - the chain module: its process-wide state, its limits and
// switch-over times, and the data model of the block tree (index nodes and
// their stored form, transaction positions and spent-state records,
// merkle-linked transactions, block locators).
//
// Owns:
//  - the block tree: mapBlockIndex owns every CBlockIndex for the life of the
//    process (nodes are never removed or freed); each node's phashBlock
//    points at the key under which it is held;
//  - the best-chain state (pindexBest, pindexGenesisBlock, nBestHeight,
//    hashBestChain, nBestChainTrust, nBestInvalidTrust, nTimeBestReceived,
//    pblockindexFBBHLast) and the stakes of indexed blocks (setStakeSeen);
//  - the chain's start-up and import flags (fUseFastIndex, fImporting,
//    fReindex), the coinbase flags script, the signed-message magic text and
//    the tunables of targets and maturity;
//  - the block files "blk%04u.dat" (format below, beside their code), the
//    file new blocks are appended to (nCurrentBlockFile), the free-space
//    check that guards every block write, and the start-up import of block
//    files ("bootstrap.dat" and -loadblock) on the import thread;
//  - the consensus arithmetic: required targets, the proof-of-work check,
//    block trust and the proof-of-work and proof-of-stake rewards;
//  - the status queries IsInitialBlockDownload and GetWarnings;
//  - the transaction rules (context-free checks, finality, the relay policy,
//    signature-operation counts, fees, and the fetching, connecting and
//    disconnecting of inputs), the single gate into the memory pool
//    (AcceptToMemoryPool; the pool itself lives in txmempool.h), the lookup
//    of transactions and the depth of merkle-linked transactions;
//  - the wallet notification signals (CMainSignals) and the registration of
//    wallets with them;
//  - block acceptance (ProcessBlock, the block checks) with the orphan
//    blocks, the best chain with its connection and reorganisation, and the
//    loading and verification of the block index at start-up;
//  - the signature-check threads that verify a connecting block's input
//    scripts beside the thread that connects it (a CCheckQueue, checkqueue.h);
//  - the chain's way to the peers (CChainPeers), which the peer bridge
//    (main_net.h) implements; the peer-message layer that feeds the chain
//    from the peers is the bridge too.
//
// Locks: cs_main guards the block tree (mapBlockIndex and every CBlockIndex
// in it), the best-chain state, the stake sets and the orphan blocks. The
// globals say so with GUARDED_BY(cs_main) and the functions that need it
// with EXCLUSIVE_LOCKS_REQUIRED(cs_main) (sync.h), which clang checks; the
// tree's nodes are reached only through those globals. Order
// for block acceptance: cs_main, then cs_hashSyncCheckpoint, then cs_vNodes,
// then a peer's cs_inventory or cs_vSend. Building a locator from a
// node or resolving a locator to a node reads the tree, so the caller holds
// cs_main. The constants, IsProtocolV3 and FutureDrift need no lock: they
// read only the selected network, which is fixed before other threads start.
// fUseFastIndex is written once by start-up before the block index is loaded
// and only read afterwards. nCurrentBlockFile, the block file kept open for
// appending and every block write are under cs_main; block reads share one
// kept handle under a leaf lock of their own (a CMutex in main.cpp) and need
// no lock beyond that and what the caller holds for the index entry it reads
// from. The names of block files written but not yet synced
// have a leaf lock of their own (a CMutex in main.cpp), taken by block
// writers under cs_main and by CommitBlockFiles in any thread. The signature-check threads take no lock of the chain:
// each check reads only its block and the spent outputs (or copies of
// them) held with its batch, which nothing changes until the checks are
// done; the thread that started the batch (holding cs_main) waits for
// them before the block's connection ends, or drops them. The import thread
// takes cs_main only around each block it hands on. The seams (disk space,
// import consumer, alert warnings) are set before threads start or by tests.
// The transaction rules and the pool's acceptance run under cs_main and take
// the memory pool's lock only inside pool operations (cs_main, then
// mempool.cs), never while the database is read or scripts run. Wallet
// notifications run synchronously on the emitting thread, so a wallet's
// cs_wallet comes after cs_main; wallets register during start-up and
// unregister during shutdown, and must outlive their registration.
//
// Invariants:
//  - Along the best chain (pindexGenesisBlock .. pindexBest) every node's
//    pnext points at its successor; every node off it has a null pnext.
//  - A node has BLOCK_PROOF_OF_STAKE exactly when its block is proof of
//    stake; prevoutStake/nStakeTime are null/0 for proof-of-work nodes.
//
// Units: times are seconds since 1970-01-01 UTC; amounts are base units
// (COIN = 1,000,000); sizes are bytes.
//
// Callers must not:
//  - insert a node into mapBlockIndex without pointing its phashBlock at the
//    map's key, or free a node that is in the map;
//  - touch the tree or the best-chain globals without cs_main.
#ifndef KOVRELD_MAIN_H
#define KOVRELD_MAIN_H

#include "bignum.h"
#include "chainparams.h"
#include "core.h"
#include "script.h"
#include "serialize.h"
#include "sync.h"
#include "txmempool.h"
#include "uint256.h"
#include "util.h"

#include <boost/filesystem/path.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CBlockIndex;
class CInv;
class CNode;
class CSyncCheckpoint;
class CTxDB;

// ===========================================================================
// Limits and switch-over times
// ===========================================================================

/** Largest serialized block in bytes; also the largest transaction count. */
static const unsigned int MAX_BLOCK_SIZE = 1000000;
/** Largest block that block assembly builds. */
static const unsigned int MAX_BLOCK_SIZE_GEN = MAX_BLOCK_SIZE / 2;
/** Largest standard transaction. */
static const unsigned int MAX_STANDARD_TX_SIZE = 100000;
/** Signature operations allowed in one block. */
static const unsigned int MAX_BLOCK_SIGOPS = MAX_BLOCK_SIZE / 50;
/** Signature operations allowed in one standard transaction. */
static const unsigned int MAX_TX_SIGOPS = MAX_BLOCK_SIGOPS / 5;
/** Orphan transactions kept in memory. */
static const unsigned int MAX_ORPHAN_TRANSACTIONS = MAX_BLOCK_SIZE / 100;
/** Default of -maxorphanblocksmib (MiB of serialized orphan blocks). */
static const unsigned int DEFAULT_MAX_ORPHAN_BLOCKS = 40;
/** Largest inventory message. */
static const unsigned int MAX_INV_SZ = 50000;
/** Fee per started 1000 bytes (base units). */
static const int64 MIN_TX_FEE = 1000;
/** Fee per started 1000 bytes for relaying (base units). */
static const int64 MIN_RELAY_TX_FEE = MIN_TX_FEE;
/** Lock times below this are block heights, from it on Unix times. */
static const unsigned int LOCKTIME_THRESHOLD = 500000000;
/** Proof-of-stake reward in base units per coin-year of coin age. */
static const int64 COIN_YEAR_REWARD = 38000;
/** Proof-of-work blocks above this height are rejected. */
static const int LAST_POW_BLOCK = 840000000;
/** First switch-over: stake minimum age and the proof-of-stake reward
 *  formula (2014-11-12 00:00:00 UTC). */
static const unsigned int nHardforkTime = 1415750400;
/** Second switch-over: kernel V2, coinstake time mask, 15-second future
 *  drift, block versions from 7, the past time limit and the V2 retarget
 *  (2016-05-14 22:00:00 UTC). */
static const unsigned int nHardforkTime2 = 1463263200;
/** Bytes that must stay free on the data directory's disk (50 MiB). */
static const int64 nMinDiskSpace = 52428800;
/** Retarget time span in seconds. */
static const int64 nTargetTimespan = 13823;

// ===========================================================================
// Process-wide state (guarded by cs_main unless noted)
// ===========================================================================

extern CCriticalSection cs_main;
extern BlockMap mapBlockIndex GUARDED_BY(cs_main);
extern CBlockIndex* pindexGenesisBlock GUARDED_BY(cs_main);
extern CBlockIndex* pindexBest GUARDED_BY(cs_main);
extern int nBestHeight GUARDED_BY(cs_main);                   // -1 until a chain is loaded
extern uint256 hashBestChain GUARDED_BY(cs_main);
extern uint256 nBestChainTrust GUARDED_BY(cs_main);
extern uint256 nBestInvalidTrust GUARDED_BY(cs_main);
extern int64 nTimeBestReceived GUARDED_BY(cs_main);           // GetTime when the best block last changed
extern CBlockIndex* pblockindexFBBHLast GUARDED_BY(cs_main);  // last result of FindBlockByHeight
/** Stakes (staked outpoint, coinstake time) of every indexed proof-of-stake block. */
extern std::set<std::pair<COutPoint, unsigned int> > setStakeSeen GUARDED_BY(cs_main);

/** Appended by block assembly to the coinbase input script. */
extern CScript COINBASE_FLAGS;
/** Prefix of every signed message: "Kovrel Signed Message:\n". */
extern const std::string strMessageMagic;

extern CBigNum bnProofOfStakeLimit;    // 2^232 - 1
extern CBigNum bnProofOfStakeLimitV2;  // 2^208 - 1
extern unsigned int nStakeTargetSpacing;  // seconds between blocks of either kind
extern int64 nTargetSpacingWorkMax;       // 12 * nStakeTargetSpacing
/** Confirmations before a coinbase or coinstake output may be spent:
 *  80; loading the block index sets 10 on the test network. */
extern int nCoinbaseMaturity;
/** Block file that new blocks are appended to (numbered from 1). */
extern unsigned int nCurrentBlockFile GUARDED_BY(cs_main);
/** During the initial download, every nBlockCommitInterval-th block (by the
 *  height it would get on the best chain) is committed to disk as it is
 *  written; other blocks are only flushed (0: every block is committed).
 *  After it, every block is committed and the index batch that follows is
 *  synced with it. Default 500; tests lower it. Under cs_main. */
extern unsigned int nBlockCommitInterval GUARDED_BY(cs_main);

/** True while the start-up block import runs (set and cleared by the
 *  import thread through CImportingNow, read unlocked by other threads). */
extern std::atomic<bool> fImporting;
/** Tested beside fImporting; nothing in the node sets it. */
extern bool fReindex;
/** Set by start-up from -fastindex before the block index is loaded, never
 *  changed afterwards: old index records are keyed by their stored hash
 *  instead of rehashing the header. False until start-up sets it. */
extern bool fUseFastIndex;

// ===========================================================================
// Time rules shared by block, transaction and stake checks
// ===========================================================================

/** Whether rules of the second switch-over apply at time nTime: after
 *  nHardforkTime2, or always on the test network (the regression-test
 *  network follows the main network). */
bool IsProtocolV3(int64 nTime);

inline int64 FutureDriftV1(int64 nTime) { return nTime + 2 * 60 * 60; }
inline int64 FutureDriftV2(int64 nTime) { return nTime + 15; }

/** Latest time allowed for something stamped relative to nTime. */
inline int64 FutureDrift(int64 nTime)
{
    return IsProtocolV3(nTime) ? FutureDriftV2(nTime) : FutureDriftV1(nTime);
}

// ===========================================================================
// Transaction positions and spent state
// ===========================================================================

/** Where a transaction is stored: block file, offset of its block in that
 *  file and offset of the transaction itself.
 *
 *  Stored form (12 bytes): nFile (4), nBlockPos (4), nTxPos (4). */
class CDiskTxPos
{
public:
    unsigned int nFile;
    unsigned int nBlockPos;
    unsigned int nTxPos;

    CDiskTxPos() { SetNull(); }
    CDiskTxPos(unsigned int nFileIn, unsigned int nBlockPosIn, unsigned int nTxPosIn)
        : nFile(nFileIn), nBlockPos(nBlockPosIn), nTxPos(nTxPosIn)
    {
    }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(nFile);
        READWRITE(nBlockPos);
        READWRITE(nTxPos);
    }

    void SetNull()
    {
        nFile = (unsigned int)-1;
        nBlockPos = 0;
        nTxPos = 0;
    }
    bool IsNull() const { return nFile == (unsigned int)-1; }

    friend bool operator==(const CDiskTxPos& a, const CDiskTxPos& b)
    {
        return a.nFile == b.nFile && a.nBlockPos == b.nBlockPos && a.nTxPos == b.nTxPos;
    }
    friend bool operator!=(const CDiskTxPos& a, const CDiskTxPos& b) { return !(a == b); }

    std::string ToString() const;
};

/** The transaction index record: where a transaction is stored and, per
 *  output, where its spender is stored (null while unspent).
 *
 *  Stored form: [v] the stream version (4 bytes, left out when hashing and
 *  ignored when read), pos (12), vSpent (compact count, then 12 bytes each). */
class CTxIndex
{
public:
    CDiskTxPos pos;
    std::vector<CDiskTxPos> vSpent;

    CTxIndex() { SetNull(); }
    CTxIndex(const CDiskTxPos& posIn, unsigned int nOutputs) : pos(posIn)
    {
        vSpent.resize(nOutputs);
    }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        if (!(nType & SER_GETHASH))
            READWRITE(nVersion);
        READWRITE(pos);
        READWRITE(vSpent);
    }

    void SetNull()
    {
        pos.SetNull();
        vSpent.clear();
    }
    bool IsNull() const { return pos.IsNull(); }

    /** Depth of the block at pos in the main chain (nBestHeight - its
     *  height + 1); 0 when its header cannot be read or it is not on the
     *  main chain. */
    int GetDepthInMainChain() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
};

// ===========================================================================
// Merkle-linked transactions
// ===========================================================================

/** A transaction with the block that contains it and its merkle branch
 *  there; the base of the wallet's transaction record.
 *
 *  Stored form: the transaction, hashBlock (32), vMerkleBranch (compact
 *  count, then 32 bytes each), nIndex (4, signed). fMerkleVerified is
 *  memory only. */
class CMerkleTx : public CTransaction
{
public:
    uint256 hashBlock;                   // zero when unknown
    std::vector<uint256> vMerkleBranch;
    int nIndex;                          // position in the block, -1 when unknown
    mutable bool fMerkleVerified;        // the branch was checked against the block

    CMerkleTx() { Init(); }
    CMerkleTx(const CTransaction& txIn) : CTransaction(txIn) { Init(); }

    void Init()
    {
        hashBlock = 0;
        nIndex = -1;
        fMerkleVerified = false;
    }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(static_cast<CTransaction&>(*this));
        READWRITE(hashBlock);
        READWRITE(vMerkleBranch);
        READWRITE(nIndex);
    }

    // Depth and maturity read the block tree.

    /** Depth of hashBlock in the main chain (1 for the best block); 0 when
     *  the block is unknown or off the main chain, the position is unknown,
     *  or the branch does not lead to the block's merkle root (checked once,
     *  then fMerkleVerified). pindexRet gets the block's node. */
    int GetDepthInMainChainINTERNAL(CBlockIndex*& pindexRet) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** The depth above, or -1 when it is 0 and the memory pool does not
     *  hold the transaction either. */
    int GetDepthInMainChain(CBlockIndex*& pindexRet) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    int GetDepthInMainChain() const EXCLUSIVE_LOCKS_REQUIRED(cs_main)
    {
        CBlockIndex* pindexRet = nullptr;
        return GetDepthInMainChain(pindexRet);
    }
    /** Blocks until a coinbase or coinstake may be spent:
     *  max(0, nCoinbaseMaturity + 1 - depth); 0 for other transactions. */
    int GetBlocksToMaturity() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Binds the transaction to pblock (null: the block its index record
     *  names, read from disk): sets hashBlock, nIndex and vMerkleBranch.
     *  Returns the block's depth in the main chain; 0 when the block cannot
     *  be read, is not on the main chain, or does not contain the
     *  transaction (nIndex -1, branch cleared, logged). */
    int SetMerkleBranch(const CBlock* pblock = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** AcceptToMemoryPool of mempool with this transaction, no missing-inputs
     *  flag. */
    bool AcceptToMemoryPool(bool fLimitFree = true) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
};

// ===========================================================================
// Block tree nodes
// ===========================================================================

/** One node of the in-memory block tree. Every node is owned by
 *  mapBlockIndex; the tree hangs together through pprev (towards genesis)
 *  and pnext (the main-chain successor). */
class CBlockIndex
{
public:
    const uint256* phashBlock;  // the key of this node in mapBlockIndex
    CBlockIndex* pprev;
    CBlockIndex* pnext;         // null off the main chain and at the best block
    CBlockIndex* pskip;         // an ancestor further back (BuildSkip); null until built
    unsigned int nFile;
    unsigned int nBlockPos;
    uint256 nChainTrust;        // trust of the chain ending here
    int nHeight;

    int64 nMint;                // base units created by this block
    int64 nMoneySupply;         // total base units after this block

    unsigned int nFlags;
    enum {
        BLOCK_PROOF_OF_STAKE = (1 << 0),  // a proof-of-stake block
        BLOCK_STAKE_ENTROPY = (1 << 1),   // its stake entropy bit is 1
        BLOCK_STAKE_MODIFIER = (1 << 2),  // it generated a new stake modifier
    };

    uint64 nStakeModifier;

    // Proof-of-stake blocks only: the staked outpoint and the coinstake time.
    COutPoint prevoutStake;
    unsigned int nStakeTime;

    uint256 hashProof;          // proof-of-work hash or stake kernel hash

    // Copy of the block header (hashPrevBlock comes from pprev).
    int nVersion;
    uint256 hashMerkleRoot;
    unsigned int nTime;
    unsigned int nBits;
    unsigned int nNonce;

    enum { nMedianTimeSpan = 11 };

    CBlockIndex() { SetNull(); }

    /** A node for block stored at (nFileIn, nBlockPosIn); links and chain
     *  values are left for the caller. */
    CBlockIndex(unsigned int nFileIn, unsigned int nBlockPosIn, const CBlock& block);

    void SetNull()
    {
        phashBlock = nullptr;
        pprev = nullptr;
        pnext = nullptr;
        pskip = nullptr;
        nFile = 0;
        nBlockPos = 0;
        nChainTrust = 0;
        nHeight = 0;
        nMint = 0;
        nMoneySupply = 0;
        nFlags = 0;
        nStakeModifier = 0;
        prevoutStake.SetNull();
        nStakeTime = 0;
        hashProof = 0;
        nVersion = 0;
        hashMerkleRoot = 0;
        nTime = 0;
        nBits = 0;
        nNonce = 0;
    }

    CBlockHeader GetBlockHeader() const;

    /** Sets pskip to the ancestor at this height with its lowest set bit
     *  cleared (pprev at height 1, none at genesis), so that GetAncestor
     *  reaches any height in a few dozen steps instead of one per block.
     *  pprev and nHeight must be set; pprev's own pskip should be built. */
    void BuildSkip();
    /** The ancestor at nHeightIn, this node itself at its own height; null
     *  when nHeightIn is negative or above this node, or when pprev ends
     *  first. Heights must count up by one along pprev (as every entry's
     *  do). A node whose pskip is unset is passed through pprev. */
    CBlockIndex* GetAncestor(int nHeightIn);
    const CBlockIndex* GetAncestor(int nHeightIn) const;

    uint256 GetBlockHash() const { return *phashBlock; }
    int64 GetBlockTime() const { return (int64)nTime; }

    /** On the main chain: has a main-chain successor or is the best block. */
    bool IsInMainChain() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    bool IsProofOfWork() const { return !(nFlags & BLOCK_PROOF_OF_STAKE); }
    bool IsProofOfStake() const { return (nFlags & BLOCK_PROOF_OF_STAKE) != 0; }
    void SetProofOfStake() { nFlags |= BLOCK_PROOF_OF_STAKE; }

    unsigned int GetStakeEntropyBit() const { return (nFlags & BLOCK_STAKE_ENTROPY) ? 1 : 0; }
    /** Records a stake entropy bit of 1; refuses (false) anything above 1. */
    bool SetStakeEntropyBit(unsigned int nEntropyBit)
    {
        if (nEntropyBit > 1)
            return false;
        nFlags |= (nEntropyBit ? BLOCK_STAKE_ENTROPY : 0);
        return true;
    }

    bool GeneratedStakeModifier() const { return (nFlags & BLOCK_STAKE_MODIFIER) != 0; }
    void SetStakeModifier(uint64 nModifier, bool fGeneratedStakeModifier)
    {
        nStakeModifier = nModifier;
        if (fGeneratedStakeModifier)
            nFlags |= BLOCK_STAKE_MODIFIER;
    }

    /** Median of the times of this node and its up to 10 nearest ancestors
     *  (the upper middle value for an even count). */
    int64 GetMedianTimePast() const;

    /** Earliest time allowed for a block that follows this one: this node's
     *  own time after the second switch-over (always on the test network),
     *  the median time past before it. */
    int64 GetPastTimeLimit() const;

    /** Trust this block adds to its chain: 2^256 / (target + 1) of its
     *  nBits; 0 when the compact target decodes to zero or less. */
    uint256 GetBlockTrust() const;

    /** Whether at least nRequired of pstart and its ancestors, nToCheck
     *  entries at most, have a version of minVersion or more. */
    static bool IsSuperMajority(int minVersion, const CBlockIndex* pstart, unsigned int nRequired,
                                unsigned int nToCheck);

    /** Debug text; says whether the entry is on the main chain. */
    std::string ToString() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
};

/** The stored form of a block-tree node. The tree links are kept as hashes
 *  (hashPrev, hashNext) and rebuilt when the tree is loaded; nChainTrust is
 *  recomputed then too.
 *
 *  Stored form, integers little-endian:
 *    [v]             4  the stream version; left out when hashing, ignored
 *                       when read (the database writes CLIENT_VERSION)
 *    hashNext       32
 *    nFile           4
 *    nBlockPos       4
 *    nHeight         4
 *    nMint           8
 *    nMoneySupply    8
 *    nFlags          4
 *    nStakeModifier  8
 *    prevoutStake   36  } only when nFlags has BLOCK_PROOF_OF_STAKE; a
 *    nStakeTime      4  } record read without it gets null and 0
 *    hashProof      32
 *    nVersion        4
 *    hashPrev       32
 *    hashMerkleRoot 32
 *    nTime           4
 *    nBits           4
 *    nNonce          4
 *    blockHash      32  the block hash (see GetBlockHash) */
class CDiskBlockIndex : public CBlockIndex
{
public:
    uint256 blockHash;
    uint256 hashPrev;
    uint256 hashNext;

    CDiskBlockIndex()
    {
        blockHash = 0;
        hashPrev = 0;
        hashNext = 0;
    }

    explicit CDiskBlockIndex(const CBlockIndex* pindex) : CBlockIndex(*pindex)
    {
        blockHash = 0;
        hashPrev = (pprev ? pprev->GetBlockHash() : uint256(0));
        hashNext = (pnext ? pnext->GetBlockHash() : uint256(0));
    }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        if (!(nType & SER_GETHASH))
            READWRITE(nVersion);

        READWRITE(hashNext);
        READWRITE(nFile);
        READWRITE(nBlockPos);
        READWRITE(nHeight);
        READWRITE(nMint);
        READWRITE(nMoneySupply);
        READWRITE(nFlags);
        READWRITE(nStakeModifier);
        if (IsProofOfStake()) {
            READWRITE(prevoutStake);
            READWRITE(nStakeTime);
        } else if (ser_action.ForRead()) {
            prevoutStake.SetNull();
            nStakeTime = 0;
        }
        READWRITE(hashProof);

        READWRITE(this->nVersion);
        READWRITE(hashPrev);
        READWRITE(hashMerkleRoot);
        READWRITE(nTime);
        READWRITE(nBits);
        READWRITE(nNonce);
        READWRITE(blockHash);
    }

    /** The block hash, stored into blockHash. With fUseFastIndex, a record
     *  more than a day older than the adjusted time that already carries a
     *  hash answers with it unchecked; otherwise the header is rebuilt from
     *  the record and hashed. */
    uint256 GetBlockHash();
};

// ===========================================================================
// Block locators
// ===========================================================================

/** A position in the chain for a peer or a wallet: the hashes of a block
 *  and its 11 nearest ancestors, then ancestors at gaps of 2, 4, 8, ...
 *  towards genesis, then the genesis hash. The receiver takes the first
 *  hash it has on its main chain.
 *
 *  Stored and sent form: [v] the stream version (4 bytes, left out when
 *  hashing, ignored when read), vHave (compact count, then 32 bytes each).
 *
 *  Building from a node or block hash and GetBlockIndex read the block
 *  tree. */
class CBlockLocator
{
public:
    std::vector<uint256> vHave;

    CBlockLocator() {}
    explicit CBlockLocator(const CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(cs_main) { Set(pindex); }
    /** From the node of hashBlock; empty when the tree does not hold it. */
    explicit CBlockLocator(const uint256& hashBlock) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    explicit CBlockLocator(const std::vector<uint256>& vHaveIn) : vHave(vHaveIn) {}

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        if (!(nType & SER_GETHASH))
            READWRITE(nVersion);
        READWRITE(vHave);
    }

    void SetNull() { vHave.clear(); }
    bool IsNull() const { return vHave.empty(); }

    /** Describes pindex (null gives the genesis hash alone). */
    void Set(const CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** The first listed block that is on the main chain, else the genesis
     *  node (also for an empty locator). */
    CBlockIndex* GetBlockIndex() const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
};

// ===========================================================================
// Block files and block import
// ===========================================================================
//
// Block file "blk%04u.dat" (number n with at least four digits, 1 <= n <=
// 0xFFFFFFFE; 0 and 0xFFFFFFFF are never valid) in the network's data
// directory: block records back to back, nothing else, append-only.
//
//   offset  size  field
//   0       4     the network's message-start bytes (Params().MessageStart())
//   4       4     n: size of the block serialization that follows, uint32 LE
//   8       n     the block, SER_DISK / CLIENT_VERSION (header, transactions,
//                 block signature)
//
// A block's position (nFile, nBlockPos) is the offset of its first header
// byte, i.e. the record's start + 8; a transaction's CDiskTxPos adds nTxPos,
// the offset of its first byte. A file takes no more records once its size
// reaches MAX_BLOCKFILE_SIZE. An interrupted write leaves a partial record at
// the end of a file; the index is written after the record, so it never
// points at one.
//
// Import files ("bootstrap.dat" in the data directory, and each -loadblock
// file) hold the same records, possibly with arbitrary bytes between them.
// Offsets in import files are 64-bit: they may exceed 4 GiB.

/** A block file takes no more records once its size reaches this (bytes). */
static const uint64 MAX_BLOCKFILE_SIZE = 0x7D000000; // 2,097,152,000
/** Bytes the import scanner reads per window while it looks for a record. */
static const unsigned int IMPORT_SCAN_WINDOW = 65536;

/** Opens block file nFile with the fopen mode pszMode through the file seam
 *  (fileio.h); unless the mode appends or writes, seeks to nBlockPos. Null
 *  for file number 0 or 0xFFFFFFFF, or when opening or seeking fails. The
 *  caller closes it (a file written to through FileIO().Close). */
FILE* OpenBlockFile(unsigned int nFile, unsigned int nBlockPos, const char* pszMode);

/** The block file new records go to, opened for appending, moving
 *  nCurrentBlockFile on past full files; nFileRet is its number (0 with a
 *  null result) and nEndRet its size, where the next record starts (every
 *  record is flushed whole, so nothing of the file waits in its buffer).
 *  The file stays open for the next record and belongs to the chain
 *  module: the caller neither closes it nor keeps it past its write, and
 *  closes it with CloseBlockFiles after a failed write. It is opened again
 *  when nCurrentBlockFile, the data directory or the file seam changed, or
 *  the file at its path is no longer the one open. */
FILE* AppendBlockFile(unsigned int& nFileRet, uint64& nEndRet) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Closes the block file kept open for appending (through the file seam)
 *  and the one kept open for reading blocks and transactions
 *  (CBlock::ReadFromDisk, CTransaction::ReadFromDisk without a file to
 *  return; a leaf lock of its own guards it). Shutdown does it, and so must
 *  a test that simulates a power loss or a restart before the files are
 *  looked at. */
void CloseBlockFiles() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Makes durable (fsync through the file seam) every block file written
 *  since it was last committed, or with fAll every block file of the data
 *  directory. The block database calls it before each sync of its own files
 *  (and with fAll before it opens the store, whose log may name blocks an
 *  earlier process wrote), so that no index record becomes durable before
 *  the block data it points at. False (logged) when a file could not be
 *  synced; it stays to be synced again. Any thread: takes only a leaf lock of
 *  its own, never cs_main; the caller holds no lock that a block writer
 *  waits for besides cs_main. */
bool CommitBlockFiles(bool fAll = false);

// CBlock::WriteToDisk and CBlock::ReadFromDisk write and read these records,
// CTransaction::ReadFromDisk one transaction at its stored position (core.h
// declares them; main.cpp defines them).

/** Stops the node for a failure it cannot work around (a block file or the
 *  block database could not be written): the first time, strMessage goes
 *  into strMiscWarning, the log ("*** %s") and an error message to the
 *  user; every time a shutdown for failure is requested (the process exits
 *  with 1). Any thread. */
void AbortNode(const std::string& strMessage);

/** Free bytes available to this process on the file system holding path. */
typedef uint64 (*DiskSpaceFunc)(const boost::filesystem::path& path);
/** Replaces how CheckDiskSpace asks for free space (tests); null restores
 *  the file-system query. Returns the previous function. Not thread-safe:
 *  set it before other threads run. */
DiskSpaceFunc SetDiskSpaceFunc(DiskSpaceFunc func);

/** True when the data directory's file system has at least nMinDiskSpace +
 *  nAdditionalBytes free. Otherwise "Error: Disk space is low!" goes into
 *  strMiscWarning, the log and an error message to the user, a shutdown is
 *  requested and the result is false. The file system is not asked for
 *  every call: its last answer stands for up to a second while it left more
 *  than 256 MiB beyond nMinDiskSpace and everything checked for since then;
 *  closer to the limit every call asks. Any thread. */
bool CheckDiskSpace(uint64 nAdditionalBytes = 0);

/** Takes one block found by the import scanner; true when it was accepted
 *  (stored in the block index: an orphan that is dropped was not).
 *  Called with cs_main held. */
typedef std::function<bool(CBlock& block)> ImportBlockFunc;
/** Installs the consumer of imported blocks; an empty function restores the
 *  default, which logs and drops each block (nothing accepts blocks until
 *  block acceptance is connected here). Returns the previous consumer. Not
 *  thread-safe: set it before the import thread starts. */
ImportBlockFunc SetImportBlockFunc(ImportBlockFunc func);

/** Scans fileIn (taken over and closed) for block records and hands each
 *  whole record's block to the import consumer. Bytes between records and
 *  records with a size of 0 or above MAX_BLOCK_SIZE are skipped; the scan
 *  resumes just after their message start. Bytes after an in-range size
 *  that do not read as a block of at most MAX_BLOCK_SIZE bytes (malformed,
 *  or cut short by the end of the file), and blocks longer or shorter than
 *  their size field, are skipped the same way, with an "ERROR: " line
 *  naming strFileName and the offset of the record's message start. An I/O error of the file (or an exception of the consumer) ends
 *  the scan with the log line "bool LoadExternalBlockFile(FILE*)() :
 *  Deserialize or I/O error caught during load"; blocks handed on before
 *  stay, and the closing line "Loaded %i blocks from external file in
 *  %dms" follows. fReachedEndRet tells whether the scan reached the end of
 *  the file. Interruptible: a thread interruption ends the scan without the
 *  closing line and reaches the caller. The closing line counts the blocks
 *  the consumer accepted; true when there was at least one. While the
 *  consumer takes blocks, a thread of the scan's own ("Kovrel-loadread")
 *  reads the records after them, up to 16 records (8 MiB of blocks) ahead;
 *  the consumer and the log see the records as if they were read one after
 *  another. */
bool LoadExternalBlockFile(FILE* fileIn, const std::string& strFileName, bool& fReachedEndRet);
/** The same, for a file named "external file" in the log. */
bool LoadExternalBlockFile(FILE* fileIn);

/** Body of the import thread ("Kovrel-loadblk"): imports each readable file
 *  of vImportFiles in order, then the data directory's "bootstrap.dat",
 *  which is afterwards moved to "bootstrap.dat.old" once it was read to its
 *  end. fImporting is true while it runs. At most one import thread may
 *  exist. */
void ThreadImport(std::vector<boost::filesystem::path> vImportFiles);

/** Logs the block tree, depth first from genesis, best chain first. */
void PrintBlockTree() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

// ===========================================================================
// Targets, chain trust and rewards
// ===========================================================================
// Consensus arithmetic: every result here must match the rest of the
// network bit for bit. Targets are CBigNum values in the compact "nBits"
// form. All functions that take index entries expect the caller to hold
// cs_main.

/** Proof-of-stake target limit at height nHeight: bnProofOfStakeLimitV2
 *  above height 1463263200 or on the test network, bnProofOfStakeLimit
 *  otherwise. The height is compared with the second switch-over time, as
 *  the network has always done: on the main network the V2 limit never
 *  applies. */
const CBigNum& GetProofOfStakeLimit(int nHeight);

/** The nearest entry of the requested kind at or before pindex, stopping at
 *  the genesis entry whatever its kind; null for null. */
const CBlockIndex* GetLastBlockIndex(const CBlockIndex* pindex, bool fProofOfStake);

/** Compact target required of a block of the given kind whose parent is
 *  pindexLast: the V1 rule while the parent's time is before
 *  nHardforkTime2 on the main and regression-test networks, V2 from that
 *  time on and always on the test network. */
unsigned int GetNextTargetRequired(const CBlockIndex* pindexLast, bool fProofOfStake);
unsigned int GetNextTargetRequiredV1(const CBlockIndex* pindexLast, bool fProofOfStake);
unsigned int GetNextTargetRequiredV2(const CBlockIndex* pindexLast, bool fProofOfStake);

/** Whether hash meets the compact target nBits, which must lie in
 *  (0, proof-of-work limit]. */
bool CheckProofOfWork(uint256 hash, unsigned int nBits);

/** Coinbase value a proof-of-work block may claim: 50 coins plus nFees. */
int64 GetProofOfWorkReward(int64 nFees);

/** Stake reward for nCoinAge coin-days of a coinstake at time nTime (fees
 *  are not included; nBits is not used). */
int64 GetProofOfStakeReward(int64 nCoinAge, unsigned int nBits, unsigned int nTime);

/** The easiest compact target reachable from nBase in nTime seconds when
 *  the target may double once per day, capped at bnTargetLimit. */
unsigned int ComputeMaxBits(CBigNum bnTargetLimit, unsigned int nBase, int64 nTime);
unsigned int ComputeMinWork(unsigned int nBase, int64 nTime);
unsigned int ComputeMinStake(unsigned int nBase, int64 nTime, unsigned int nBlockTime);

// ===========================================================================
// Status warnings and initial download
// ===========================================================================

/** Whether the node is still catching up: no best block, a best height below
 *  the hardened checkpoints' estimate, or a tip that changed within the last
 *  15 seconds and is more than 8 hours old. Takes cs_main itself. */
bool IsInitialBlockDownload();

/** One applicable alert for the status warnings. */
struct CAlertWarning {
    int nPriority;
    std::string strStatusBar;
};
/** Returns the alerts that apply to this node, in the alert map's key order;
 *  the alert module installs it (taking its own lock inside). */
typedef std::function<std::vector<CAlertWarning>()> AlertWarningsFunc;
/** Installs the alert source of GetWarnings; empty: no alerts. Returns the
 *  previous one. Set before other threads run. */
AlertWarningsFunc SetAlertWarningsFunc(AlertWarningsFunc func);

/** The warning text for "statusbar" or "rpc" (any other word is a
 *  programming error and aborts): the highest-priority warning among
 *  strMiscWarning (1000, status bar only), an invalid synchronised
 *  checkpoint (3000) and the applicable alerts (their own priority; in the
 *  RPC text only above 1000); a tie keeps the earlier. With -testsafemode
 *  the RPC text starts as "test". */
std::string GetWarnings(std::string strFor);

// ===========================================================================
// Transaction checks, standardness and fees
// ===========================================================================
// Pure with respect to the chain: these read the transaction, nBestHeight
// and the peer-adjusted clock, and change nothing but the transaction's
// nDoS (and IsStandardTx's reason). CTransaction::CheckTransaction (core.h)
// applies, in order, with the first failure deciding (score in brackets):
// inputs present [10], outputs present [10], serialized size at most
// MAX_BLOCK_SIZE [100]; per output: a zero-value empty output only in a
// coinbase or coinstake [100], value not negative [100], not above
// MAX_MONEY [100], running total not above MAX_MONEY [100]; no outpoint
// spent twice (silent, no score); a coinbase's script 2..100 bytes [100],
// otherwise no null outpoint [10].

/** Base fee selector of GetMinFee; both bases are 1000, so the mode does
 *  not change any result. */
enum GetMinFee_mode {
    GMF_BLOCK = 0,
    GMF_RELAY = 1,
    GMF_SEND = 2,
};

/** Whether tx is final in a block at nBlockHeight (0: nBestHeight) and
 *  nBlockTime (0: the adjusted time): lock time 0, a lock time below the
 *  height (lock times under LOCKTIME_THRESHOLD) or below the time (from it
 *  on), or every input's sequence at its maximum. */
bool IsFinalTx(const CTransaction& tx, int nBlockHeight = 0, int64 nBlockTime = 0) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** The relay policy for a loose transaction. On false, reason is one of
 *  "version", "non-final", "time-too-new", "tx-size", "scriptsig-size",
 *  "scriptsig-not-pushonly", "scriptsig-non-canonical-push", "scriptpubkey",
 *  "dust", "scriptpubkey-non-canonical-push", "multi-op-return"; on true it
 *  is unchanged. Logs nothing. */
bool IsStandardTx(const CTransaction& tx, std::string& reason) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Whether every input's script, run alone, leaves exactly as many items
 *  as its previous output's standard form expects (for a script hash, plus
 *  what its standard, non-nested redeem script expects). mapInputs must
 *  hold every previous transaction and output (after FetchInputs),
 *  otherwise std::runtime_error. */
bool AreInputsStandard(const CTransaction& tx, const MapPrevTx& mapInputs);

/** Signature operations of the input and output scripts, counted the
 *  inexpensive way. */
unsigned int GetLegacySigOpCount(const CTransaction& tx);

/** Signature operations inside the redeem scripts of the inputs that spend
 *  pay-to-script-hash outputs; 0 for a coinbase. Same precondition as
 *  AreInputsStandard. */
unsigned int GetP2SHSigOpCount(const CTransaction& tx, const MapPrevTx& mapInputs);

/** Minimum fee in base units for nBytes bytes joining a block of
 *  nBlockSize bytes (1: no block): 1000 per started 1000 bytes, multiplied
 *  by MAX_BLOCK_SIZE_GEN / (MAX_BLOCK_SIZE_GEN - new size) (whole-number
 *  factor) once the new size reaches half of MAX_BLOCK_SIZE_GEN, and
 *  MAX_MONEY from MAX_BLOCK_SIZE_GEN on. tx is not read. */
int64 GetMinFee(const CTransaction& tx, unsigned int nBlockSize = 1, enum GetMinFee_mode mode = GMF_BLOCK,
                unsigned int nBytes = 0);

// ===========================================================================
// Transaction inputs: fetch, connect, disconnect
// ===========================================================================
// CTransaction::FetchInputs, ConnectInputs, DisconnectInputs, GetOutputFor
// and GetValueIn are declared in core.h and defined in main.cpp. The callers
// hold cs_main; FetchInputs takes the memory pool's lock only inside
// CTxMemPool::lookup.
//
// The test pool (std::map<uint256, CTxIndex>) carries spent-state changes
// not yet written to the database: block connection passes its queued
// changes, block assembly its trial changes (records of pooled transactions
// at MEMPOOL_TX_POS), the memory pool an empty map that is then dropped.
//
// ConnectInputs runs the inexpensive rules for every input (index range,
// coinbase/coinstake maturity, time order, value range) before it verifies
// any signature; it skips signature checks for blocks (fBlock) while
// nBestHeight is below Checkpoints::GetTotalBlocksEstimate().

/** The position that marks a transaction living only in the memory pool. */
static const CDiskTxPos MEMPOOL_TX_POS(1, 1, 1);

// ===========================================================================
// Signature-check threads
// ===========================================================================
// Block connection hands the script check of every input to a pool of
// threads and goes on with the block's other rules, then waits for them
// (running checks itself meanwhile). The outcome is the serial one: the
// same first failure in block order, with the same log lines and scores,
// whether it is a signature or a later rule. Block assembly checks its
// transactions on the calling thread, the memory pool the scripts of a
// transaction of many inputs through RunIndependentChecks (below). Without threads
// (tests, tools) block connection verifies each input in turn itself.
// With threads, a block's checks may start before its connection: when
// AcceptBlock takes in a block that extends the best chain (before writing
// it), and, for the import, when the block before it is connected and its
// batch not yet committed. The connection then takes over only the checks
// identical to those it makes itself, so the outcome stays the serial one.
// Start and stop only while no block is being connected (start-up and
// shutdown).
//
// Checks made under cs_main outside block connection (the scripts of a
// transaction of many inputs entering the memory pool, the signatures of a
// wallet's payment) have a pool of their own, RunIndependentChecks: its
// batch is taken only with cs_main held, so two callers never meet, and it
// never waits on block connection's pool, whose batch an import holds while
// it waits for cs_main between two blocks. Its threads ("Kovrel-checks",
// as many as DefaultScriptCheckThreads) start at its first batch and are
// joined at exit.

/** Starts nThreads signature-check threads ("Kovrel-scriptch"), replacing
 *  those running; 0 leaves block connection verifying alone. */
void StartScriptCheckThreads(int nThreads);
/** Stops and joins them. */
void StopScriptCheckThreads();
/** The signature-check threads running. */
int ScriptCheckThreads();
/** How many to start: one fewer than the processors this process may run
 *  on (UsableProcessors; the connecting thread verifies too), unless the
 *  environment variable KOVRELD_SCRIPT_CHECK_THREADS gives the number (for
 *  tests that compare one thread with many, not an option of the node). */
int DefaultScriptCheckThreads();

/** From this many checks on, RunIndependentChecks hands them to its threads;
 *  fewer run on the calling thread, where handing them over would cost
 *  more than it saves. */
static const size_t INDEPENDENT_CHECKS_PARALLEL = 8;
/** Runs check(i) for every i below n and answers the first i whose check
 *  failed (false or an exception), or -1 when every one passed; a check
 *  after the first failure may not run. From INDEPENDENT_CHECKS_PARALLEL
 *  on, the checks run at once on the pool's threads and the caller's: a
 *  check must be safe to run on any thread beside the others, write only
 *  its own i's results, and take no lock the caller may hold (cs_main, a
 *  wallet's). What the checks log is written, and what the first failing
 *  one threw is thrown, as a run in order up to that failure would. */
int64 RunIndependentChecks(size_t n, const std::function<bool(size_t)>& check) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

// ===========================================================================
// Wallet registration and notifications
// ===========================================================================
// The chain never calls a wallet directly: registered wallets are connected
// to the process-wide signals below and receive every emission
// synchronously, on the emitting thread. Emitters of the chain hold cs_main
// (so the order is cs_main, then the wallet's cs_wallet); the answering of
// "getdata" requests and the resendtx command emit without it. Each signal
// guards its own slot list. Registration stores only the pointer: a wallet
// must stay alive until it is unregistered.
//
// Order for a block that extends the best chain: SyncTransaction for each
// of its transactions, then SetBestChain at qualifying heights, then
// UpdatedTransaction of the previous best block's coinbase. In a
// reorganisation the disconnected blocks' transactions come first (newest
// block first, fConnect false), then the connected blocks' (oldest first).
// Block connection reports its transactions only once the database batch
// that carries them is committed: a switch that fails reports nothing of
// its discarded batch, so a wallet never sees blocks the node rejected.
// With no wallet registered, connection keeps nothing for them (no copy of
// the block); a wallet registered later hears only of later blocks.

/** What the chain tells a wallet. No data; deleted only through the
 *  implementing type. */
class CWalletInterface
{
protected:
    ~CWalletInterface() = default;

    /** tx entered the pool (pblock null) or a connected block (fConnect
     *  true), or left a disconnected block (fConnect false). */
    virtual void SyncTransaction(const CTransaction& tx, const CBlock* pblock, bool fConnect) = 0;
    /** Connected, but nothing emits it. */
    virtual void EraseFromWallet(const uint256& hash) = 0;
    virtual void SetBestChain(const CBlockLocator& locator) = 0;
    virtual void UpdatedTransaction(const uint256& hash) = 0;
    virtual void Inventory(const uint256& hash) = 0;
    virtual void ResendWalletTransactions(bool fForce) = 0;
    /** Bracket the SyncTransaction calls of one connected block, or of
     *  one switch's disconnected and connected blocks (always in pairs,
     *  also when a call between them throws), so that the wallet can
     *  write what they change through one handle. SyncBatchEnd must not
     *  throw. */
    virtual void SyncBatchBegin() {}
    virtual void SyncBatchEnd() {}

    friend void RegisterWallet(CWalletInterface* pwalletIn);
    friend void UnregisterWallet(CWalletInterface* pwalletIn);
};

/** The chain module's notification signals, each calling its slots in
 *  connection order. */
struct CMainSignals {
    boost::signals2::signal<void(const CTransaction&, const CBlock*, bool)> SyncTransaction;
    boost::signals2::signal<void(const uint256&)> EraseTransaction;
    boost::signals2::signal<void(const uint256&)> UpdatedTransaction;
    boost::signals2::signal<void(const CBlockLocator&)> SetBestChain;
    boost::signals2::signal<void(const uint256&)> Inventory;
    boost::signals2::signal<void(bool)> Broadcast;
    boost::signals2::signal<void()> SyncBatchBegin;
    boost::signals2::signal<void()> SyncBatchEnd;
};

/** The one instance, for the chain's and the peer handlers' emitters. */
CMainSignals& GetMainSignals();

/** Connects the wallet to the eight signals (at the back). */
void RegisterWallet(CWalletInterface* pwalletIn);
/** Disconnects that wallet's eight slots. */
void UnregisterWallet(CWalletInterface* pwalletIn);
/** Disconnects every slot of the eight signals. */
void UnregisterAllWallets();
/** Emits SyncTransaction. */
void SyncWithWallets(const CTransaction& tx, const CBlock* pblock, bool fConnect);
/** Emits Broadcast. */
void ResendWalletTransactions(bool fForce = false);

// ===========================================================================
// Memory pool acceptance and transaction lookup
// ===========================================================================

/** Why AcceptToMemoryPool refused a transaction, by the first check that
 *  failed (NONE: it was taken). A caller that keeps the transaction (the
 *  wallet) tells by it what the refusal proves: KNOWN, already pooled or in
 *  the main chain; CONFLICT, a pooled transaction spends one of its inputs;
 *  SPENT_IN_CHAIN, the main chain spends one; MISSING_INPUTS, an input's
 *  transaction is in neither the main chain nor the pool; POLICY, the relay
 *  policy or the limits of one transaction (the time and the finality among
 *  them, which the clock and the next block may change); FEE, too small a
 *  fee; INVALID, anything else (a check of the transaction or of its
 *  signatures). The policy checks come before the conflict probe: a policy
 *  refusal does not tell that no pooled transaction conflicts. */
enum class PoolRefusal { NONE, KNOWN, CONFLICT, SPENT_IN_CHAIN, MISSING_INPUTS, POLICY, FEE, INVALID };

/** The single gate into pool: context-free checks, the relay policy
 *  (skipped on the test network), duplicates and conflicts (refused
 *  silently), the inputs (missing ones set *pfMissingInputs), signature
 *  operations, fees (with fLimitFree GetMinFee of the size in a 1000-byte
 *  block, otherwise MIN_TX_FEE) and finally the signatures. On success the
 *  transaction is pooled and the wallets are told. Scores go to tx.nDoS.
 *  A refused transaction leaves the pool and the database unchanged.
 *  The pool's lock is never held while the database is read or scripts
 *  run. findKnown: previous transactions the caller holds (see
 *  KnownPrevTx), which spare the block-file reads. *pRefusal, when given,
 *  receives why the transaction was refused (NONE when taken); the log
 *  lines are the same either way. */
bool AcceptToMemoryPool(CTxMemPool& pool, CTransaction& tx, bool fLimitFree, bool* pfMissingInputs,
                        const KnownPrevTx& findKnown = KnownPrevTx(), PoolRefusal* pRefusal = nullptr)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Finds hash in the memory pool (hashBlock unchanged) or through the
 *  transaction index (hashBlock = its block's hash when the header can be
 *  read). Takes cs_main. */
bool GetTransaction(const uint256& hash, CTransaction& tx, uint256& hashBlock);

// ===========================================================================
// Block checks, acceptance and orphan blocks
// ===========================================================================
// Every new block enters through ProcessBlock (peers' blocks, import files,
// the miner, RPC), always under cs_main. CBlock::CheckBlock applies the
// context-free rules, CBlock::AcceptBlock those that need the parent, then
// stores and indexes the block (core.h declares both). A block whose parent
// is unknown is kept as an orphan, serialized, until the parent arrives or
// the orphans' byte limit (-maxorphanblocksmib MiB, default 40) prunes it;
// orphans are never written to disk. A rejected block is not remembered.
//
// Misbehaviour: a rejection may raise the block's nDoS; the peer-message
// handler charges the sending peer with it after ProcessBlock returns.

/** One orphan block, owned by mapOrphanBlocks. */
struct COrphanBlock {
    uint256 hashBlock;
    uint256 hashPrev;
    std::pair<COutPoint, unsigned int> stake;  // GetProofOfStake of the block
    std::vector<unsigned char> vchBlock;       // the block, SER_DISK / CLIENT_VERSION
};

// Orphan bookkeeping. An orphan is in both maps or in neither;
// nOrphanBlocksSize is the sum of their vchBlock sizes; setStakeSeenOrphan
// holds the stakes of the proof-of-stake orphans.
extern std::map<uint256, COrphanBlock*> mapOrphanBlocks GUARDED_BY(cs_main);
extern std::multimap<uint256, COrphanBlock*> mapOrphanBlocksByPrev GUARDED_BY(cs_main);
extern std::set<std::pair<COutPoint, unsigned int> > setStakeSeenOrphan GUARDED_BY(cs_main);
extern size_t nOrphanBlocksSize GUARDED_BY(cs_main);

/** Takes a block from pfrom (null: an import file, the miner or RPC).
 *  True when it was accepted or kept as an orphan (or, without a peer,
 *  recognised as an orphan and dropped); false with a logged reason. The
 *  block's signature may be re-encoded and its nDoS raised. Waiting orphans
 *  that it completes are accepted in turn, breadth first. */
bool ProcessBlock(CNode* pfrom, CBlock* pblock) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

// ===========================================================================
// The chain's way to the peers
// ===========================================================================
// The chain never touches a peer: a CNode* is an opaque handle of the peer
// layer, passed on from the caller that has it (ProcessBlock's sender, a
// checkpoint's sender). What the chain asks of the peers goes through
// CChainPeers, which the peer bridge implements (main_net.h, ChainPeers)
// and start-up installs before other threads run; tests that drive peers
// install it around them. Each call runs synchronously on the caller's
// thread under the caller's locks, so the lock order is that of the
// implementation: cs_main, then cs_hashSyncCheckpoint, then cs_vNodes, then
// a peer's cs_inventory or cs_vSend. With nothing installed (the default)
// there are no peers: the wrappers below do nothing and PeerMisbehaving
// returns false.
struct CChainPeers {
    /** Raises pnode's misbehaviour score by howmuch; true exactly when it
     *  reached -banscore and the peer is banned and disconnected. */
    std::function<bool(CNode* pnode, int howmuch)> Misbehaving;
    /** Schedules a request of inv from pnode. */
    std::function<void(CNode* pnode, const CInv& inv)> AskFor;
    /** Asks pnode for the blocks after pindexBegin up to hashEnd ("getblocks"),
     *  unless that request was the last one sent. Caller holds cs_main. */
    std::function<void(CNode* pnode, CBlockIndex* pindexBegin, uint256 hashEnd)> PushGetBlocks;
    /** Announces the new best block hash (at height nHeight) to every peer
     *  not far ahead of it; a peer that told no height only once nHeight is
     *  past nBlockEstimate. Takes cs_vNodes. */
    std::function<void(const uint256& hash, int nHeight, int nBlockEstimate)> AnnounceBlock;
    /** Relays checkpoint to every peer that does not know it yet. Takes
     *  cs_vNodes, then each peer's cs_vSend. */
    std::function<void(const CSyncCheckpoint& checkpoint)> RelayCheckpoint;
};

/** Installs peers as the chain's way to the peers; returns the previous one. */
CChainPeers SetChainPeers(const CChainPeers& peers);

/** The calls of the installed CChainPeers; without one, nothing (false). */
bool PeerMisbehaving(CNode* pnode, int howmuch);
void PeerAskFor(CNode* pnode, const CInv& inv);
void PeerPushGetBlocks(CNode* pnode, CBlockIndex* pindexBegin, uint256 hashEnd) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
void AnnounceBlockToPeers(const uint256& hash, int nHeight, int nBlockEstimate);
void RelayCheckpointToPeers(const CSyncCheckpoint& checkpoint);

/** The first orphan of the orphan chain that ends with hash (hash itself
 *  when it is no orphan). */
uint256 GetOrphanRoot(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
/** The hash of the block the orphan chain holding pblockOrphan waits for. */
uint256 WantedByOrphan(const COrphanBlock* pblockOrphan) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
/** Whether hash is an orphan; hashWantedRet then gets WantedByOrphan of it.
 *  The synchronised checkpoints ask this through their chain hooks. */
bool FindOrphanBlock(const uint256& hash, uint256& hashWantedRet) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
/** Drops orphans without waiting children, picked at random, while their
 *  total size exceeds the limit. */
void PruneOrphanBlocks() EXCLUSIVE_LOCKS_REQUIRED(cs_main);
/** Frees every orphan (tests and tools; the node never forgets them so). */
void ClearOrphanBlocks() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

// ===========================================================================
// Best chain, connection and reorganisation
// ===========================================================================
// CBlock::AddToBlockIndex creates a block's entry and switches the best
// chain (CBlock::SetBestChain) when the entry brings more trust; the entry of
// a block that extends the best chain is stored in the batch that connects
// it (alone afterwards when that fails), any other entry in a batch of its
// own before the switch. A switch
// moves the database first, in one batch committed with "hashBestChain",
// and memory (pnext links, the best-chain globals, the pool, the wallets)
// only after the commit; a failure before it (the store refusing the
// commit included) leaves memory and the store on the old best chain. A
// reorganisation is one batch up to the first block of the new branch whose
// parent already outweighs the old chain; the blocks after it follow one
// batch each. When one of those fails, the best chain stays at the last
// block committed and the switch returns false. A block that fails to be
// connected or committed is reported through InvalidChainFound exactly
// once: the new block when the reorganisation or the single block extending
// the best chain fails, the failing block when a postponed one does.
// Entries are never removed: a block that failed to connect stays indexed.
// All under cs_main (the annotations below say so).

/** Records pindexNew's trust as the best invalid trust when higher (stored
 *  as "bnBestInvalidTrust") and logs it beside the current best block. */
void InvalidChainFound(CBlockIndex* pindexNew) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Connects the stored block of pindex (read from the block files) as if it
 *  had just been indexed: SetBestChain when its chain has more trust than
 *  the best chain, with the wallets' coinbase refresh when it became the
 *  best block. False (logged) when the block cannot be read or the switch
 *  fails. */
bool ConnectStoredBlock(CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Start-up repair of a stop between indexing and connecting (run at the
 *  end of LoadBlockIndex): takes the tips of the block tree whose trust
 *  exceeds the best chain's, most trust first; each is cut back below the
 *  lowest block of its branch (off the best chain) that cannot be read, and
 *  what still has more trust than the best chain is connected through
 *  ConnectStoredBlock, until one becomes the best block. False when a
 *  switch was tried and failed (logged); true otherwise, also when nothing
 *  was to do. */
bool ConnectBestStoredChain() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** The best-chain entry at nHeight (0..nBestHeight), walked from the
 *  nearest of genesis, the tip and the previous answer. */
CBlockIndex* FindBlockByHeight(int nHeight) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

// ===========================================================================
// Loading the block index
// ===========================================================================

/** At start-up, under cs_main: opens the store ("cr+"), builds the block
 *  tree and verifies the last -checkblocks blocks at -checklevel
 *  (CTxDB::LoadBlockIndex); on an empty store with fAllowNew writes and
 *  indexes the genesis block and makes it the synchronised checkpoint;
 *  stores the checkpoint master key when it differs (on the main network
 *  then resetting the synchronised checkpoint). Sets nCoinbaseMaturity to
 *  10 on the test network. False (logged) on failure. */
bool LoadBlockIndex(bool fAllowNew = true);

/** The entry of hash, created empty (phashBlock set) when missing; null for
 *  the zero hash. */
CBlockIndex* InsertBlockIndex(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

#endif // KOVRELD_MAIN_H
