// core.h - the transaction and block data model: outpoints, inputs, outputs,
// transactions, block headers, blocks and their merkle trees.
//
// Owns: no global state and no locks. Every type here is a plain value used
// by one thread at a time; shared instances (the memory pool's transactions,
// the genesis block of the chain parameters) are guarded by their owners.
//
// Units: amounts are signed 64-bit counts of base units (COIN, util.h);
// times are seconds since 1970-01-01 UTC held in 32 unsigned bits.
//
// ---------------------------------------------------------------------------
// Wire and disk formats (identical for every serialization type and version,
// except where a block says otherwise; integers little-endian, compact sizes
// and vectors as in serialize.h). Identifiers are digests of these bytes, so
// they must never change.
//
//   COutPoint     hash (32) | n (4)                                  36 bytes
//   CTxIn         prevout (36) | scriptSig (byte vector) | nSequence (4)
//   CTxOut        nValue (8, signed) | scriptPubKey (byte vector)
//   CTransaction  nVersion (4, signed) | nTime (4) | vin (vector) |
//                 vout (vector) | nLockTime (4) | strTxComment (string)
//                 An empty transaction (no inputs, outputs or comment) is 15
//                 bytes. The comment is always written and so is part of the
//                 txid, although == ignores it.
//   CBlockHeader  nVersion (4) | hashPrevBlock (32) | hashMerkleRoot (32) |
//                 nTime (4) | nBits (4) | nNonce (4)         always 80 bytes
//   CBlock        the header | vtx (vector of CTransaction) |
//                 vchBlockSig (byte vector)
//                 vtx and vchBlockSig are written only when the type has
//                 neither SER_GETHASH nor SER_BLOCKHEADERONLY; reading with
//                 either bit set empties them instead.
//
// Identifiers: a txid is the double SHA-256 of the transaction's bytes above
// (SER_GETHASH, PROTOCOL_VERSION); a block hash is the double SHA-256 of the
// 80 header bytes. Neither is cached: every GetHash call hashes again. A
// block's merkle tree (vMerkleTree) starts with its txids: code that has
// just built it reads them there instead of hashing again.
//
// Memory-only fields (never serialized): CTransaction::nDoS, CBlock::nDoS,
// CBlock::vMerkleTree, CBlock::fChecked. nDoS is 0 and fChecked false after
// construction and after every read.
//
// Callers must not:
//  - rely on GetValueOut for untrusted transactions without catching its
//    std::runtime_error (an output or the running sum out of 0..MAX_MONEY);
//  - expect a default-constructed CTransaction to have a fixed time: its
//    nTime is the peer-adjusted clock at construction.
#ifndef KOVRELD_CORE_H
#define KOVRELD_CORE_H

#include "script.h"
#include "serialize.h"
#include "sync.h"
#include "uint256.h"
#include "util.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The chain's lock (main.h), named here for the annotations of the methods
// that read or change the block tree.
extern CCriticalSection cs_main;

class CBlockIndex;
class CDiskTxPos;
class CTransaction;
class CTxDB;
class CTxIndex;
class CWallet;

/** The block tree's map from a block's hash to its entry (mapBlockIndex),
 *  a hash table: a long chain's index holds hundreds of thousands of
 *  entries, and a search through a tree of them misses the cache at nearly
 *  every level. The table's order is no order: whatever lists entries sorts
 *  them itself. The low 64 bits of a block hash serve as its table hash:
 *  every entry carries a proof of work or of stake, so nobody can make many
 *  of them share a bucket. */
struct BlockHashHasher {
    size_t operator()(const uint256& hash) const { return (size_t)hash.GetCheapHash(); }
};
typedef std::unordered_map<uint256, CBlockIndex*, BlockHashHasher> BlockMap;

/** A previous transaction as MapPrevTx holds it: shared and never changed,
 *  so that block connection hands the one copy it read of a transaction to
 *  every transaction of the block that spends it (a transaction with many
 *  outputs would otherwise be copied, output by output, once per spender). */
typedef std::shared_ptr<const CTransaction> CPrevTxPtr;

/** The previous transactions of a transaction's inputs, by txid: each with
 *  its spent-state record (main.h). Filled by CTransaction::FetchInputs; an
 *  entry's transaction is never null (empty where a fetch failed). */
typedef std::map<uint256, std::pair<CTxIndex, CPrevTxPtr> > MapPrevTx;

/** Previous transactions a caller already holds (a wallet its own records),
 *  by txid: null for an id it does not hold. FetchInputs takes such a copy
 *  instead of reading the transaction from its block file (the index record,
 *  and with it the spent state, is still read). The copy must outlive the
 *  acceptance it serves; the spending rules still compare its hash with the
 *  id, so a wrong copy is refused, not trusted. */
typedef std::function<CPrevTxPtr(const uint256& hash)> KnownPrevTx;

/** Largest valid amount, in base units. */
static const int64_t MAX_MONEY = 210000000LL * COIN;
inline bool MoneyRange(int64_t nValue) { return nValue >= 0 && nValue <= MAX_MONEY; }

/** Longest transaction comment, in bytes, that the wallet writes into a
 *  transaction it builds. Reading and checking transactions do not apply it. */
static const unsigned int MAX_TX_COMMENT_LEN = 140;

/** A reference to one output of a transaction. */
class COutPoint
{
public:
    uint256 hash;
    unsigned int n;

    COutPoint() { SetNull(); }
    COutPoint(const uint256& hashIn, unsigned int nIn) : hash(hashIn), n(nIn) {}

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(hash);
        READWRITE(n);
    }

    void SetNull()
    {
        hash = 0;
        n = (unsigned int)-1;
    }
    bool IsNull() const { return hash == 0 && n == (unsigned int)-1; }

    friend bool operator<(const COutPoint& a, const COutPoint& b)
    {
        return a.hash < b.hash || (a.hash == b.hash && a.n < b.n);
    }
    friend bool operator==(const COutPoint& a, const COutPoint& b) { return a.hash == b.hash && a.n == b.n; }
    friend bool operator!=(const COutPoint& a, const COutPoint& b) { return !(a == b); }

    /** "COutPoint(<first 10 hex digits of hash>, n)". */
    std::string ToString() const;
};

/** The memory pool's reference to input n of one of its transactions. */
class CInPoint
{
public:
    CTransaction* ptx;
    unsigned int n;

    CInPoint() { SetNull(); }
    CInPoint(CTransaction* ptxIn, unsigned int nIn) : ptx(ptxIn), n(nIn) {}
    void SetNull()
    {
        ptx = nullptr;
        n = (unsigned int)-1;
    }
    bool IsNull() const { return ptx == nullptr && n == (unsigned int)-1; }
};

/** A transaction input: the output it spends and the script that unlocks it. */
class CTxIn
{
public:
    COutPoint prevout;
    CScript scriptSig;
    unsigned int nSequence;

    CTxIn() { nSequence = std::numeric_limits<unsigned int>::max(); }
    explicit CTxIn(COutPoint prevoutIn, CScript scriptSigIn = CScript(),
                   unsigned int nSequenceIn = std::numeric_limits<unsigned int>::max())
        : prevout(prevoutIn), scriptSig(scriptSigIn), nSequence(nSequenceIn)
    {
    }
    CTxIn(uint256 hashPrevTx, unsigned int nOut, CScript scriptSigIn = CScript(),
          unsigned int nSequenceIn = std::numeric_limits<unsigned int>::max())
        : prevout(hashPrevTx, nOut), scriptSig(scriptSigIn), nSequence(nSequenceIn)
    {
    }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(prevout);
        READWRITE(scriptSig);
        READWRITE(nSequence);
    }

    bool IsFinal() const { return nSequence == std::numeric_limits<unsigned int>::max(); }

    friend bool operator==(const CTxIn& a, const CTxIn& b)
    {
        return a.prevout == b.prevout && a.scriptSig == b.scriptSig && a.nSequence == b.nSequence;
    }
    friend bool operator!=(const CTxIn& a, const CTxIn& b) { return !(a == b); }

    std::string ToString() const;
};

/** A transaction output: an amount and the script that locks it. */
class CTxOut
{
public:
    int64_t nValue;
    CScript scriptPubKey;

    CTxOut() { SetNull(); }
    CTxOut(int64_t nValueIn, CScript scriptPubKeyIn) : nValue(nValueIn), scriptPubKey(scriptPubKeyIn) {}

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(nValue);
        READWRITE(scriptPubKey);
    }

    /** Null: value -1 and no script (the default). */
    void SetNull()
    {
        nValue = -1;
        scriptPubKey.clear();
    }
    bool IsNull() const { return nValue == -1; }

    /** Empty: value 0 and no script (the first output of a coinstake). */
    void SetEmpty()
    {
        nValue = 0;
        scriptPubKey.clear();
    }
    bool IsEmpty() const { return nValue == 0 && scriptPubKey.empty(); }

    friend bool operator==(const CTxOut& a, const CTxOut& b)
    {
        return a.nValue == b.nValue && a.scriptPubKey == b.scriptPubKey;
    }
    friend bool operator!=(const CTxOut& a, const CTxOut& b) { return !(a == b); }

    std::string ToString() const;
};

/** A transaction. Its identifier (GetHash) covers every serialized field. */
class CTransaction
{
public:
    static const int CURRENT_VERSION = 1;

    int nVersion;
    unsigned int nTime;
    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    unsigned int nLockTime;
    std::string strTxComment;

    // Misbehaviour score gathered while checking this transaction (memory
    // only). Checks that are otherwise const may raise it.
    mutable int nDoS;

    /** Version 1, nTime the peer-adjusted time now, nothing else. */
    CTransaction() { SetNull(); }
    CTransaction(int nVersionIn, unsigned int nTimeIn, const std::vector<CTxIn>& vinIn,
                 const std::vector<CTxOut>& voutIn, unsigned int nLockTimeIn, const std::string& strTxCommentIn)
        : nVersion(nVersionIn), nTime(nTimeIn), vin(vinIn), vout(voutIn), nLockTime(nLockTimeIn),
          strTxComment(strTxCommentIn), nDoS(0)
    {
    }

    /** Adds nDoSIn to the score and returns fIn unchanged. */
    bool DoS(int nDoSIn, bool fIn) const
    {
        nDoS += nDoSIn;
        return fIn;
    }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(this->nVersion);
        READWRITE(nTime);
        READWRITE(vin);
        READWRITE(vout);
        READWRITE(nLockTime);
        READWRITE(strTxComment);
        if (ser_action.ForRead())
            nDoS = 0;
    }

    void SetNull();
    bool IsNull() const { return vin.empty() && vout.empty(); }

    /** The txid: double SHA-256 of the serialized transaction. */
    uint256 GetHash() const;

    bool IsCoinBase() const { return vin.size() == 1 && vin[0].prevout.IsNull() && vout.size() >= 1; }
    bool IsCoinStake() const
    {
        return vin.size() > 0 && !vin[0].prevout.IsNull() && vout.size() >= 2 && vout[0].IsEmpty();
    }

    /** Sum of the output values. Throws std::runtime_error when an output or
     *  a partial sum lies outside 0..MAX_MONEY. */
    int64_t GetValueOut() const;

    /** Coin age of the inputs in coin-days, read through txdb (defined in
     *  kernel.cpp): 0 for a coinbase; inputs whose spent transaction is not
     *  indexed, or whose block is younger than the stake minimum age, count
     *  nothing. False when a spent transaction is later than this one or its
     *  block header cannot be read. */
    bool GetCoinAge(CTxDB& txdb, uint64_t& nCoinAge) const;

    // -- validation (defined in main.cpp; main.h documents the rules) -------

    /** Context-free validity; a failing rule may raise nDoS. */
    bool CheckTransaction() const;

    /** Collects the previous transaction and spent-state record of every
     *  input into inputsRet (from mapTestPool when fBlock or fMiner, else the
     *  database, and from the memory pool for pool-only transactions; a
     *  transaction in a block from findKnown when it has it, else from the
     *  block file). False with fInvalid false: a previous transaction is not
     *  available yet; false with fInvalid true: this transaction is invalid
     *  (nDoS 100). */
    bool FetchInputs(CTxDB& txdb, const std::map<uint256, CTxIndex>& mapTestPool, bool fBlock, bool fMiner,
                     MapPrevTx& inputsRet, bool& fInvalid, const KnownPrevTx& findKnown = KnownPrevTx()) const;

    /** Applies the spending rules to inputs (a copy) and marks the spent
     *  outputs with posThisTx; with fBlock or fMiner the changed records go
     *  into mapTestPool. Never writes the database. */
    bool ConnectInputs(CTxDB& txdb, MapPrevTx inputs, std::map<uint256, CTxIndex>& mapTestPool,
                       const CDiskTxPos& posThisTx, const CBlockIndex* pindexBlock, bool fBlock, bool fMiner,
                       unsigned int flags) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Clears the spent marks of the inputs in the database (txdb writable)
     *  and erases this transaction's own record. */
    bool DisconnectInputs(CTxDB& txdb) const;

    /** The output input spends; throws std::runtime_error when inputs lacks
     *  its transaction or the index is out of range. */
    const CTxOut& GetOutputFor(const CTxIn& input, const MapPrevTx& inputs) const;

    /** Sum of the spent outputs' values (0 for a coinbase), unchecked. */
    int64_t GetValueIn(const MapPrevTx& inputs) const;

    // -- block files (defined in main.cpp; main.h documents the format) ------

    /** Reads the transaction stored at pos. With pfileRet the open file is
     *  handed over, positioned at the transaction; the caller closes it. */
    bool ReadFromDisk(CDiskTxPos pos, FILE** pfileRet = nullptr);
    /** Reads the transaction whose output prevout names, through its index
     *  record (returned in txindexRet). False, with this transaction reset,
     *  when the record is missing, the read fails or the transaction has no
     *  such output. The form without txdb opens its own read-only handle. */
    bool ReadFromDisk(CTxDB& txdb, COutPoint prevout, CTxIndex& txindexRet);
    bool ReadFromDisk(CTxDB& txdb, COutPoint prevout);
    bool ReadFromDisk(COutPoint prevout);

    /** Equality of everything but the comment (and nDoS). */
    friend bool operator==(const CTransaction& a, const CTransaction& b)
    {
        return a.nVersion == b.nVersion && a.nTime == b.nTime && a.vin == b.vin && a.vout == b.vout &&
               a.nLockTime == b.nLockTime;
    }
    friend bool operator!=(const CTransaction& a, const CTransaction& b) { return !(a == b); }

    /** Multi-line debug text: a summary line, then one line per input and output. */
    std::string ToString() const;
};

/** The 80-byte block header; its double SHA-256 is the block hash. */
class CBlockHeader
{
public:
    static const int CURRENT_VERSION = 7;

    int nVersion;
    uint256 hashPrevBlock;
    uint256 hashMerkleRoot;
    unsigned int nTime;
    unsigned int nBits;
    unsigned int nNonce;

    CBlockHeader() { SetHdrNull(); }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(this->nVersion);
        READWRITE(hashPrevBlock);
        READWRITE(hashMerkleRoot);
        READWRITE(nTime);
        READWRITE(nBits);
        READWRITE(nNonce);
    }

    /** Version CURRENT_VERSION, every other field zero. */
    void SetHdrNull()
    {
        nVersion = CURRENT_VERSION;
        hashPrevBlock = 0;
        hashMerkleRoot = 0;
        nTime = 0;
        nBits = 0;
        nNonce = 0;
    }

    /** Double SHA-256 of the 80 header bytes. */
    uint256 GetHash() const;
    /** The proof-of-work hash; the same value as GetHash. */
    uint256 GetPoWHash() const { return GetHash(); }

    int64_t GetBlockTime() const { return (int64_t)nTime; }
};

/** A block: the header, the transactions and the block signature. */

class CBlock : public CBlockHeader
{
public:
    std::vector<CTransaction> vtx;
    // Signature of the block by the staker (empty for proof of work).
    std::vector<unsigned char> vchBlockSig;

    // Merkle tree cache (memory only): the txids, then each level up to the
    // root. Rebuilt by BuildMerkleTree, also on a const block.
    mutable std::vector<uint256> vMerkleTree;

    // Misbehaviour score gathered while checking this block (memory only).
    // Checks that are otherwise const may raise it.
    mutable int nDoS;

    // Set by a CheckBlock that passed with the proof-of-work and merkle-root
    // checks, cleared when one starts; vMerkleTree then holds this block's
    // tree. Block connection skips its own CheckBlock for such a block, so
    // whoever changes a checked block must check it again before it is
    // connected (ProcessBlock always does). Memory only.
    mutable bool fChecked;

    CBlock() { SetNull(); }
    explicit CBlock(const CBlockHeader& header)
    {
        SetNull();
        *static_cast<CBlockHeader*>(this) = header;
    }

    /** Adds nDoSIn to the score and returns fIn unchanged. */
    bool DoS(int nDoSIn, bool fIn) const
    {
        nDoS += nDoSIn;
        return fIn;
    }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(*static_cast<CBlockHeader*>(this));
        if (!(nType & (SER_GETHASH | SER_BLOCKHEADERONLY))) {
            READWRITE(vtx);
            READWRITE(vchBlockSig);
        } else if (ser_action.ForRead()) {
            vtx.clear();
            vchBlockSig.clear();
        }
        if (ser_action.ForRead()) {
            nDoS = 0;
            fChecked = false;
        }
    }

    void SetNull()
    {
        SetHdrNull();
        vtx.clear();
        vchBlockSig.clear();
        vMerkleTree.clear();
        nDoS = 0;
        fChecked = false;
    }

    CBlockHeader GetBlockHeader() const { return *static_cast<const CBlockHeader*>(this); }

    /** At least two transactions and the second is a coinstake. */
    bool IsProofOfStake() const { return vtx.size() > 1 && vtx[1].IsCoinStake(); }
    bool IsProofOfWork() const { return !IsProofOfStake(); }

    /** The stake of a proof-of-stake block: (the coinstake's first spent
     *  outpoint, the coinstake's nTime); (null, 0) otherwise. */
    std::pair<COutPoint, unsigned int> GetProofOfStake() const
    {
        return IsProofOfStake() ? std::make_pair(vtx[1].vin[0].prevout, vtx[1].nTime)
                                : std::make_pair(COutPoint(), (unsigned int)0);
    }

    /** The stake entropy bit of this block at height nHeight, 0 or 1
     *  (defined in kernel.cpp). */
    unsigned int GetStakeEntropyBit(unsigned int nHeight) const;

    /** Sum of the transactions' coin age through a read-only CTxDB handle,
     *  at least 1 (defined in kernel.cpp); false when one of them fails. */
    bool GetCoinAge(uint64_t& nCoinAge) const;

    /** A proof-of-work block carries no signature; a proof-of-stake block is
     *  signed over its hash by the key its coinstake's second output pays to
     *  (defined in kernel.cpp). */
    bool CheckBlockSignature() const;

    /** The largest nTime of the transactions; 0 without transactions. */
    int64_t GetMaxTransactionTime() const;

    /** Completes a proof-of-stake template with a coinstake from wallet and
     *  signs it (defined with the staking thread in miner.cpp, see miner.h).
     *  True when the block is signed, or already was. */
    bool SignBlock(CWallet& wallet, int64_t nFees);

    /** Rebuilds vMerkleTree from the transactions and returns the root
     *  (zero without transactions). An odd last entry of a level is paired
     *  with itself. */
    uint256 BuildMerkleTree() const;

    /** The siblings from the leaf level up for transaction nIndex; builds the
     *  tree first when the cache is empty. */
    std::vector<uint256> GetMerkleBranch(int nIndex) const;

    /** The root reached from hash through vMerkleBranch at position nIndex;
     *  zero when nIndex is -1. Needs no block. */
    static uint256 CheckMerkleBranch(uint256 hash, const std::vector<uint256>& vMerkleBranch, int nIndex);

    /** Multi-line debug text, including the cached merkle tree as it is. */
    std::string ToString() const;

    // -- block files (defined in main.cpp; main.h documents the format) ------

    /** Appends this block as a record to the current block file; nFileRet
     *  and nBlockPosRet locate its header. Commits the file to disk (fsync)
     *  unless the node is in its initial download, where only every 500th
     *  height is committed. False when the record could not be written,
     *  flushed or committed (the block must then not be indexed). Goes
     *  through the file seam (fileio.h). */
    bool WriteToDisk(unsigned int& nFileRet, unsigned int& nBlockPosRet) const EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Reads the block whose header starts at nBlockPos of block file nFile;
     *  without fReadTransactions only the 80-byte header. A whole
     *  proof-of-work block is checked against its own nBits again, except
     *  the selected network's genesis block, which does not meet its
     *  target. */
    bool ReadFromDisk(unsigned int nFile, unsigned int nBlockPos, bool fReadTransactions = true);
    /** Reads the block of an index entry and checks its hash against the
     *  entry. Without fReadTransactions no file is read: the block becomes
     *  the header kept in the entry. */
    bool ReadFromDisk(const CBlockIndex* pindex, bool fReadTransactions = true) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

    /** Raises the block's time to the peer-adjusted time (pindexPrev is not
     *  used). */
    void UpdateTime(const CBlockIndex* pindexPrev);

    // -- validation and the best chain (defined in main.cpp; main.h
    //    documents the rules). All but CheckBlock need cs_main. -------------

    /** The context-free rules, in order; a failure may raise nDoS. Builds
     *  vMerkleTree (also without fCheckMerkleRoot) once rule 1 passed, and
     *  sets fChecked when it passes with fCheckPOW and fCheckMerkleRoot.
     *  Without fCheckTime the rule on a time ahead of the clock is left out
     *  (the start-up check of stored blocks: a block only ahead of a wrong
     *  clock is not damaged). */
    bool CheckBlock(bool fCheckPOW = true, bool fCheckMerkleRoot = true, bool fCheckSig = true,
                    bool fCheckTime = true) const;
    /** The rules that need the parent, then the write to the block files,
     *  the index entry and the announcement of a new best block. */
    bool AcceptBlock() EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Indexes this block stored at (nFile, nBlockPos) with its proof hash
     *  and switches the best chain when it brings more trust. */
    bool AddToBlockIndex(unsigned int nFile, unsigned int nBlockPos, const uint256& hashProof) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Makes pindexNew, the entry of this block, the best block, writing
     *  through txdb (no batch pending). */
    bool SetBestChain(CTxDB& txdb, CBlockIndex* pindexNew) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Connects this block on top of the best block and commits txdb's
     *  pending batch. */
    bool SetBestChainInner(CTxDB& txdb, CBlockIndex* pindexNew) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Applies the transactions to the transaction index in txdb's batch. */
    bool ConnectBlock(CTxDB& txdb, CBlockIndex* pindex, bool fJustCheck = false) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
    /** Undoes the transactions in txdb's batch. */
    bool DisconnectBlock(CTxDB& txdb, CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
};

#endif // KOVRELD_CORE_H
