// bloom.cpp - connection Bloom filters and filtered blocks; see bloom.h.

#include "bloom.h"

#include "hash.h"
#include "main.h"
#include "script.h"

#include <algorithm>
#include <cmath>

namespace {

const double LN2SQUARED = 0.4804530139182014246671025263266649717305529515945455;
const double LN2 = 0.6931471805599453094172321214581765680755001343602552;

// Most transactions a block can hold: each takes at least 60 bytes.
const unsigned int MAX_MERKLE_TRANSACTIONS = MAX_BLOCK_SIZE / 60;

// The outpoint as serialized: the 32 hash bytes, then n as 4 bytes
// little-endian.
struct COutPointBytes {
    unsigned char data[36];
    explicit COutPointBytes(const COutPoint& outpoint)
    {
        std::copy(outpoint.hash.begin(), outpoint.hash.end(), data);
        for (int i = 0; i < 4; i++)
            data[32 + i] = static_cast<unsigned char>(outpoint.n >> (8 * i));
    }
};

} // namespace

CBloomFilter::CBloomFilter() : isFull(true), isEmpty(false), nHashFuncs(0), nTweak(0), nFlags(0)
{
}

CBloomFilter::CBloomFilter(unsigned int nElements, double nFPRate, unsigned int nTweakIn, unsigned char nFlagsIn)
    : isFull(false), isEmpty(false), nHashFuncs(0), nTweak(nTweakIn), nFlags(nFlagsIn)
{
    // Optimal bits for the rate: -n ln(p) / (ln 2)^2. Clamped as a double:
    // a rate outside (0, 1) or an absurd count gives 0 or the largest size
    // instead of an undefined conversion.
    const double dBits = -1.0 / LN2SQUARED * nElements * std::log(nFPRate);
    const unsigned int nMaxBits = MAX_BLOOM_FILTER_SIZE * 8;
    const unsigned int nBits = !(dBits > 0) ? 0 : dBits >= nMaxBits ? nMaxBits : static_cast<unsigned int>(dBits);
    vData.assign(nBits / 8, 0);
    // Optimal functions for the size: (bits per element) ln 2.
    if (nElements > 0) {
        const unsigned int nBitsPerElement = static_cast<unsigned int>(vData.size() * 8 / nElements);
        nHashFuncs = std::min(static_cast<unsigned int>(nBitsPerElement * LN2), MAX_HASH_FUNCS);
    }
}

unsigned int CBloomFilter::Hash(unsigned int nHashNum, const unsigned char* p, size_t n) const
{
    // Seeds n * 0xFBA4C795 + nTweak, wrapping: far apart for every n.
    return MurmurHash3(nHashNum * 0xFBA4C795 + nTweak, p, n) % (vData.size() * 8);
}

void CBloomFilter::insert(const unsigned char* p, size_t n)
{
    if (isFull)
        return;
    if (!vData.empty()) {
        for (unsigned int i = 0; i < nHashFuncs; i++) {
            const unsigned int nIndex = Hash(i, p, n);
            vData[nIndex >> 3] |= static_cast<unsigned char>(1 << (7 & nIndex));
        }
    }
    isEmpty = false;
}

bool CBloomFilter::contains(const unsigned char* p, size_t n) const
{
    if (isFull)
        return true;
    if (isEmpty)
        return false;
    // Without bits (only a locally built filter sized to nothing) nothing
    // can be told apart: everything matches.
    if (vData.empty())
        return true;
    for (unsigned int i = 0; i < nHashFuncs; i++) {
        const unsigned int nIndex = Hash(i, p, n);
        if (!(vData[nIndex >> 3] & (1 << (7 & nIndex))))
            return false;
    }
    return true;
}

void CBloomFilter::insert(const std::vector<unsigned char>& vKey)
{
    insert(vKey.data(), vKey.size());
}

void CBloomFilter::insert(const COutPoint& outpoint)
{
    const COutPointBytes key(outpoint);
    insert(key.data, sizeof(key.data));
}

void CBloomFilter::insert(const uint256& hash)
{
    insert(hash.begin(), hash.size());
}

bool CBloomFilter::contains(const std::vector<unsigned char>& vKey) const
{
    return contains(vKey.data(), vKey.size());
}

bool CBloomFilter::contains(const COutPoint& outpoint) const
{
    const COutPointBytes key(outpoint);
    return contains(key.data, sizeof(key.data));
}

bool CBloomFilter::contains(const uint256& hash) const
{
    return contains(hash.begin(), hash.size());
}

bool CBloomFilter::IsWithinSizeConstraints() const
{
    return vData.size() <= MAX_BLOOM_FILTER_SIZE && nHashFuncs <= MAX_HASH_FUNCS;
}

void CBloomFilter::UpdateEmptyFull()
{
    bool fFull = true;
    bool fEmpty = true;
    for (unsigned char c : vData) {
        fFull &= c == 0xff;
        fEmpty &= c == 0;
    }
    isFull = fFull;
    isEmpty = fEmpty;
}

bool CBloomFilter::IsRelevantAndUpdate(const CTransaction& tx)
{
    // A full or empty filter answers without the id.
    if (isFull)
        return true;
    if (isEmpty)
        return false;
    return IsRelevantAndUpdate(tx, tx.GetHash());
}

bool CBloomFilter::IsRelevantAndUpdate(const CTransaction& tx, const uint256& hash)
{
    if (isFull)
        return true;
    if (isEmpty)
        return false;

    bool fFound = contains(hash);

    // Outputs: the first non-empty data push of each script that matches.
    std::vector<unsigned char> data;
    for (unsigned int i = 0; i < tx.vout.size(); i++) {
        const CScript& script = tx.vout[i].scriptPubKey;
        CScript::const_iterator pc = script.begin();
        opcodetype opcode;
        while (pc < script.end()) {
            if (!script.GetOp(pc, opcode, data))
                break;
            if (data.empty() || !contains(data))
                continue;
            fFound = true;
            const int nUpdate = nFlags & BLOOM_UPDATE_MASK;
            if (nUpdate == BLOOM_UPDATE_ALL) {
                insert(COutPoint(hash, i));
            } else if (nUpdate == BLOOM_UPDATE_P2PUBKEY_ONLY) {
                txnouttype type;
                std::vector<valtype> vSolutions;
                if (Solver(script, type, vSolutions) && (type == TX_PUBKEY || type == TX_MULTISIG))
                    insert(COutPoint(hash, i));
            }
            break;
        }
    }
    if (fFound)
        return true;

    // Inputs: the spent outpoint, then the data pushes of the signature
    // script.
    for (const CTxIn& txin : tx.vin) {
        if (contains(txin.prevout))
            return true;
        const CScript& script = txin.scriptSig;
        CScript::const_iterator pc = script.begin();
        opcodetype opcode;
        while (pc < script.end()) {
            if (!script.GetOp(pc, opcode, data))
                break;
            if (!data.empty() && contains(data))
                return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// CPartialMerkleTree
// ---------------------------------------------------------------------------

CPartialMerkleTree::CPartialMerkleTree() : nTransactions(0), fBad(true)
{
}

CPartialMerkleTree::CPartialMerkleTree(const std::vector<uint256>& vTxid, const std::vector<bool>& vMatch)
    : nTransactions(static_cast<unsigned int>(vTxid.size())), fBad(false)
{
    // A block always has a transaction; an empty list gives the empty tree,
    // which extraction refuses.
    if (vTxid.empty())
        return;
    TraverseAndBuild(CalcTreeHeight(), 0, vTxid, vMatch);
}

int CPartialMerkleTree::CalcTreeHeight() const
{
    int nHeight = 0;
    while (CalcTreeWidth(nHeight) > 1)
        nHeight++;
    return nHeight;
}

uint256 CPartialMerkleTree::CalcHash(int nHeight, unsigned int pos, const std::vector<uint256>& vTxid) const
{
    if (nHeight == 0)
        return vTxid[pos];
    const uint256 left = CalcHash(nHeight - 1, pos * 2, vTxid);
    // Without a right child the node is paired with itself.
    const uint256 right = pos * 2 + 1 < CalcTreeWidth(nHeight - 1) ? CalcHash(nHeight - 1, pos * 2 + 1, vTxid) : left;
    return ::Hash(left.begin(), left.end(), right.begin(), right.end());
}

void CPartialMerkleTree::TraverseAndBuild(int nHeight, unsigned int pos, const std::vector<uint256>& vTxid,
                                          const std::vector<bool>& vMatch)
{
    // Whether a matched transaction lies below this node.
    bool fParentOfMatch = false;
    const uint64_t nEnd = std::min<uint64_t>({uint64_t(pos + 1) << nHeight, nTransactions, vMatch.size()});
    for (uint64_t p = uint64_t(pos) << nHeight; p < nEnd && !fParentOfMatch; p++)
        fParentOfMatch = vMatch[p];
    vBits.push_back(fParentOfMatch);

    if (nHeight == 0 || !fParentOfMatch) {
        vHash.push_back(CalcHash(nHeight, pos, vTxid));
    } else {
        TraverseAndBuild(nHeight - 1, pos * 2, vTxid, vMatch);
        if (pos * 2 + 1 < CalcTreeWidth(nHeight - 1))
            TraverseAndBuild(nHeight - 1, pos * 2 + 1, vTxid, vMatch);
    }
}

uint256 CPartialMerkleTree::TraverseAndExtract(int nHeight, unsigned int pos, unsigned int& nBitsUsed,
                                               unsigned int& nHashUsed, std::vector<uint256>& vMatch)
{
    if (nBitsUsed >= vBits.size()) {
        fBad = true; // the flags ran out
        return uint256(0);
    }
    const bool fParentOfMatch = vBits[nBitsUsed++];
    if (nHeight == 0 || !fParentOfMatch) {
        if (nHashUsed >= vHash.size()) {
            fBad = true; // the hashes ran out
            return uint256(0);
        }
        const uint256& hash = vHash[nHashUsed++];
        if (nHeight == 0 && fParentOfMatch)
            vMatch.push_back(hash);
        return hash;
    }
    const uint256 left = TraverseAndExtract(nHeight - 1, pos * 2, nBitsUsed, nHashUsed, vMatch);
    const uint256 right = pos * 2 + 1 < CalcTreeWidth(nHeight - 1)
                              ? TraverseAndExtract(nHeight - 1, pos * 2 + 1, nBitsUsed, nHashUsed, vMatch)
                              : left;
    return ::Hash(left.begin(), left.end(), right.begin(), right.end());
}

uint256 CPartialMerkleTree::ExtractMatches(std::vector<uint256>& vMatch)
{
    vMatch.clear();
    if (nTransactions == 0 || nTransactions > MAX_MERKLE_TRANSACTIONS)
        return uint256(0);
    // Every stored hash belongs to a distinct node with a flag of its own.
    if (vHash.size() > nTransactions || vBits.size() < vHash.size())
        return uint256(0);

    unsigned int nBitsUsed = 0, nHashUsed = 0;
    const uint256 hashRoot = TraverseAndExtract(CalcTreeHeight(), 0, nBitsUsed, nHashUsed, vMatch);
    // Everything sent must have been used: the flags up to their last byte
    // (the padding of the last byte aside), and every hash.
    if (fBad || (nBitsUsed + 7) / 8 != (vBits.size() + 7) / 8 || nHashUsed != vHash.size()) {
        vMatch.clear(); // no partial answer from a malformed tree
        return uint256(0);
    }
    return hashRoot;
}

void CPartialMerkleTree::PackBits(std::vector<unsigned char>& vBytes) const
{
    vBytes.assign((vBits.size() + 7) / 8, 0);
    for (size_t p = 0; p < vBits.size(); p++)
        vBytes[p / 8] |= static_cast<unsigned char>(vBits[p] << (p % 8));
}

void CPartialMerkleTree::UnpackBits(const std::vector<unsigned char>& vBytes)
{
    vBits.resize(vBytes.size() * 8);
    for (size_t p = 0; p < vBits.size(); p++)
        vBits[p] = (vBytes[p / 8] & (1 << (p % 8))) != 0;
    fBad = false;
}

// ---------------------------------------------------------------------------
// CMerkleBlock
// ---------------------------------------------------------------------------

CMerkleBlock::CMerkleBlock(const CBlock& block, CBloomFilter& filter) : header(block.GetBlockHeader())
{
    std::vector<bool> vMatch;
    std::vector<uint256> vHashes;
    vMatch.reserve(block.vtx.size());
    vHashes.reserve(block.vtx.size());
    for (unsigned int i = 0; i < block.vtx.size(); i++) {
        const uint256 hash = block.vtx[i].GetHash();
        // May add outpoints, so a later spend of this transaction matches.
        const bool fMatch = filter.IsRelevantAndUpdate(block.vtx[i], hash);
        vMatch.push_back(fMatch);
        if (fMatch)
            vMatchedTxn.push_back(std::make_pair(i, hash));
        vHashes.push_back(hash);
    }
    txn = CPartialMerkleTree(vHashes, vMatch);
}
