// bloom.h - connection Bloom filters and filtered blocks: the probabilistic
// filter a peer loads into its connection (CBloomFilter), the partial merkle
// tree that proves which transactions of a block matched it
// (CPartialMerkleTree), and the filtered block built from both
// (CMerkleBlock).
//
// Owns no global state and takes no locks. A peer's filter is guarded by
// that peer's cs_filter (net.h); matching changes the filter (outpoints of
// matching outputs are added), so even a "read-only" use needs the lock.
//
// Wire forms (integers little-endian; "vector" is a compact-size count and
// then the elements):
//
//   CBloomFilter ("filterload" payload):
//     vData       byte vector, the bit array; bit b lives in byte b / 8 at
//                 bit position b % 8 (least significant bit first)
//     nHashFuncs  uint32
//     nTweak      uint32
//     nFlags      uint8, update policy in the low two bits (bloomflags)
//   isFull and isEmpty are not sent; a filter read from the wire starts as
//   the default (full) filter and the reader must call UpdateEmptyFull.
//
//   CMerkleBlock ("merkleblock" payload):
//     header         80 bytes (CBlockHeader)
//     nTransactions  uint32, transactions in the block
//     vHash          vector of 32-byte hashes, depth-first order
//     flag bits      byte vector of (bits + 7) / 8 bytes; bit i in byte i / 8
//                    at position i % 8; unused high bits of the last byte 0
//   vMatchedTxn is not sent.
//
// Limits: a filter is usable only within MAX_BLOOM_FILTER_SIZE bytes and
// MAX_HASH_FUNCS hash functions (IsWithinSizeConstraints; the message
// handler refuses others before use). A partial tree names at most
// MAX_BLOCK_SIZE / 60 transactions; ExtractMatches refuses more.
//
// Reading either type from a peer allocates only as its bytes arrive: the
// vectors go through the stream's chunked readers, and the flag bits are
// unpacked from bytes already read (eight bits per byte).
#ifndef KOVRELD_BLOOM_H
#define KOVRELD_BLOOM_H

#include "core.h"
#include "serialize.h"
#include "uint256.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Largest bit array, in bytes (20,000 elements at a 0.1% false-positive rate).
static const unsigned int MAX_BLOOM_FILTER_SIZE = 36000;
static const unsigned int MAX_HASH_FUNCS = 50;

// What IsRelevantAndUpdate adds when an output matches (low two bits of
// nFlags).
enum bloomflags {
    BLOOM_UPDATE_NONE = 0,
    // the outpoint of every matching output
    BLOOM_UPDATE_ALL = 1,
    // the outpoint of a matching output only when it pays a bare public key
    // or a multisignature (outputs a light client cannot recognise by a
    // key hash it filters for)
    BLOOM_UPDATE_P2PUBKEY_ONLY = 2,
    BLOOM_UPDATE_MASK = 3,
};

// A Bloom filter over byte strings, with the seeds of hash function n
// derived from n and the peer's nTweak.
//
// States: full (every bit set, or the default filter with no bits: matches
// everything, ignores insertions), empty (no bit set: matches nothing until
// an insertion), or loaded.
class CBloomFilter
{
public:
    // The default filter: no bits, full. Every peer starts with it.
    CBloomFilter();
    // A filter sized for nElements at a false-positive rate nFPRate (0 < rate
    // < 1), at most MAX_BLOOM_FILTER_SIZE bytes and MAX_HASH_FUNCS functions.
    // Peers load their own filters; this one is for building them locally.
    CBloomFilter(unsigned int nElements, double nFPRate, unsigned int nTweak, unsigned char nFlagsIn);

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(vData);
        READWRITE(nHashFuncs);
        READWRITE(nTweak);
        READWRITE(nFlags);
    }

    void insert(const std::vector<unsigned char>& vKey);
    void insert(const COutPoint& outpoint);
    void insert(const uint256& hash);

    bool contains(const std::vector<unsigned char>& vKey) const;
    bool contains(const COutPoint& outpoint) const;
    bool contains(const uint256& hash) const;

    // At most MAX_BLOOM_FILTER_SIZE bytes and MAX_HASH_FUNCS functions.
    bool IsWithinSizeConstraints() const;

    // Recomputes isFull and isEmpty from the bits; a filter without bits is
    // both, and so matches everything. Call after loading a filter.
    void UpdateEmptyFull();

    // Whether tx matches: its id, a data push of an output script, a spent
    // outpoint or a data push of an input script is in the filter. With an
    // update flag, matching outputs' outpoints are inserted on the way, so
    // later spends of them match too.
    bool IsRelevantAndUpdate(const CTransaction& tx);
    // The same for a caller that already has tx's id (hash must be it).
    bool IsRelevantAndUpdate(const CTransaction& tx, const uint256& hash);

    const std::vector<unsigned char>& GetData() const { return vData; }
    unsigned int GetHashFuncs() const { return nHashFuncs; }
    unsigned int GetTweak() const { return nTweak; }
    unsigned char GetFlags() const { return nFlags; }
    bool IsFull() const { return isFull; }
    bool IsEmpty() const { return isEmpty; }

private:
    std::vector<unsigned char> vData;
    bool isFull;
    bool isEmpty;
    unsigned int nHashFuncs;
    unsigned int nTweak;
    unsigned char nFlags;

    // Bit index of hash function nHashNum for the bytes [p, p + n); vData
    // must not be empty.
    unsigned int Hash(unsigned int nHashNum, const unsigned char* p, size_t n) const;
    void insert(const unsigned char* p, size_t n);
    bool contains(const unsigned char* p, size_t n) const;
};

// The part of a block's merkle tree that leads from a set of matched
// transactions to the root: one flag per visited node (depth-first) and the
// hashes of the nodes not descended into.
//
// A node's flag is 1 when a matched transaction lies below it; the
// traversal descends only into flagged inner nodes. Leaves and unflagged
// nodes contribute their hash. A node without a right child at its height
// is paired with itself, as in the block's own tree.
class CPartialMerkleTree
{
public:
    // The tree for the block whose transaction ids are vTxid (not empty),
    // with vMatch[i] telling whether transaction i matched.
    CPartialMerkleTree(const std::vector<uint256>& vTxid, const std::vector<bool>& vMatch);
    // No transactions, marked bad: nothing can be extracted from it.
    CPartialMerkleTree();

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(nTransactions);
        READWRITE(vHash);
        std::vector<unsigned char> vBytes;
        if (ser_action.ForRead()) {
            READWRITE(vBytes);
            UnpackBits(vBytes);
        } else {
            PackBits(vBytes);
            READWRITE(vBytes);
        }
    }

    // Rebuilds the root from the flags and hashes and fills vMatch with the
    // matched ids in block order. Returns the root, or 0 when the tree is
    // malformed (no or too many transactions, too few bits, more hashes than
    // transactions, data left over or missing); the caller compares the
    // root with the block header's.
    uint256 ExtractMatches(std::vector<uint256>& vMatch);

    unsigned int GetNumTransactions() const { return nTransactions; }
    const std::vector<bool>& GetBits() const { return vBits; }
    const std::vector<uint256>& GetHashes() const { return vHash; }
    bool IsBad() const { return fBad; }

private:
    unsigned int nTransactions;
    std::vector<bool> vBits;
    std::vector<uint256> vHash;
    bool fBad;

    // Nodes at height nHeight (height 0 holds the transactions).
    unsigned int CalcTreeWidth(int nHeight) const
    {
        return static_cast<unsigned int>((uint64_t(nTransactions) + (uint64_t(1) << nHeight) - 1) >> nHeight);
    }
    // The smallest height whose width is at most 1: the root's.
    int CalcTreeHeight() const;
    // The hash of node pos at height nHeight, from the transaction ids.
    uint256 CalcHash(int nHeight, unsigned int pos, const std::vector<uint256>& vTxid) const;
    void TraverseAndBuild(int nHeight, unsigned int pos, const std::vector<uint256>& vTxid,
                          const std::vector<bool>& vMatch);
    uint256 TraverseAndExtract(int nHeight, unsigned int pos, unsigned int& nBitsUsed, unsigned int& nHashUsed,
                               std::vector<uint256>& vMatch);

    void PackBits(std::vector<unsigned char>& vBytes) const;
    void UnpackBits(const std::vector<unsigned char>& vBytes);
};

// A filtered block: the header, the partial merkle tree of the transactions
// that matched a peer's filter, and (kept here, not sent) those matches.
class CMerkleBlock
{
public:
    CBlockHeader header;
    CPartialMerkleTree txn;
    // (position in the block, transaction id) of every match, block order.
    std::vector<std::pair<unsigned int, uint256>> vMatchedTxn;

    // Matches every transaction of block against filter in block order;
    // the filter may grow as it goes (see CBloomFilter::IsRelevantAndUpdate),
    // so a later transaction spending an earlier match matches too.
    CMerkleBlock(const CBlock& block, CBloomFilter& filter);
    CMerkleBlock() {}

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(header);
        READWRITE(txn);
    }
};

#endif // KOVRELD_BLOOM_H
