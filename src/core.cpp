// core.cpp - identifiers, value sums, merkle trees and text forms of
// transactions and blocks.
#include "core.h"

#include "hash.h"
#include "timedata.h"
#include "version.h"

#include <algorithm>
#include <cstring>
#include <endian.h>
#include <stdexcept>

// Only the first 10 hex digits of the hash are printed, so the text serves logs and can't be
// parsed back into an outpoint.
std::string COutPoint::ToString() const
{
    return strprintf("COutPoint(%s, %u)", hash.ToString().substr(0, 10), n);
}

std::string CTxIn::ToString() const
{
    std::string str;
    str += "CTxIn(";
    str += prevout.ToString();
    // A null prevout marks a coinbase input, whose script is printed whole as raw hex; other
    // scripts are decoded and cut to 24 characters.
    if (prevout.IsNull())
        str += strprintf(", coinbase %s", HexStr(scriptSig));
    else
        str += strprintf(", scriptSig=%s", scriptSig.ToString().substr(0, 24));
    // The maximum value is left out, so a sequence number in the text means that it differs from
    // that maximum.
    if (nSequence != std::numeric_limits<unsigned int>::max())
        str += strprintf(", nSequence=%u", nSequence);
    str += ")";
    return str;
}

std::string CTxOut::ToString() const
{
    if (IsEmpty())
        return "CTxOut(empty)";
    return strprintf("CTxOut(nValue=%s, scriptPubKey=%s)", FormatMoney(nValue), scriptPubKey.ToString());
}

// nTime takes the adjusted time instead of zero, so two transactions reset at different moments
// need not be equal.
void CTransaction::SetNull()
{
    nVersion = CTransaction::CURRENT_VERSION;
    nTime = (unsigned int)GetAdjustedTime();
    vin.clear();
    vout.clear();
    nLockTime = 0;
    strTxComment.clear();
    nDoS = 0;
}

// Serializes and hashes the whole transaction on every call; nothing is cached, so loops should
// keep the result.
uint256 CTransaction::GetHash() const
{
    return SerializeHash(*this, SER_GETHASH, PROTOCOL_VERSION);
}

int64_t CTransaction::GetValueOut() const
{
    int64_t nValueOut = 0;
    for (const CTxOut& txout : vout) {
        // Both operands lie in 0..MAX_MONEY when the addition happens, so the
        // sum cannot overflow before it is checked.
        if (!MoneyRange(txout.nValue))
            throw std::runtime_error("CTransaction::GetValueOut() : value out of range");
        nValueOut += txout.nValue;
        // Outputs can each be in range while their sum is not: two of MAX_MONEY pass the check
        // above, but the second addition gives 2 * MAX_MONEY and throws here.
        if (!MoneyRange(nValueOut))
            throw std::runtime_error("CTransaction::GetValueOut() : value out of range");
    }
    return nValueOut;
}

std::string CTransaction::ToString() const
{
    std::string str;
    str += IsCoinBase() ? "Coinbase" : (IsCoinStake() ? "Coinstake" : "CTransaction");
    str += strprintf("(hash=%s, nTime=%d, ver=%d, vin.size=%u, vout.size=%u, nLockTime=%d, strTxComment=%s)\n",
                     GetHash().ToString(), nTime, nVersion, vin.size(), vout.size(), nLockTime,
                     strTxComment.substr(0, 30));
    for (const CTxIn& txin : vin)
        str += "    " + txin.ToString() + "\n";
    for (const CTxOut& txout : vout)
        str += "    " + txout.ToString() + "\n";
    return str;
}

namespace {

inline void WriteLE32(unsigned char* p, uint32_t x)
{
    // Fixes the byte order, so that the header hash is the same on big-endian machines.
    x = htole32(x);
    std::memcpy(p, &x, 4);
}

} // namespace

uint256 CBlockHeader::GetHash() const
{
    // The same 80 bytes as the serialized header, laid out directly.
    unsigned char header[80];
    // Field offsets are running sums of the sizes 4, 32, 32, 4, 4 and 4: 0, 4, 36, 68, 72 and 76,
    // ending at 80. Transactions and vchBlockSig enter only through what these fields commit to.
    WriteLE32(header, (uint32_t)nVersion);
    std::memcpy(header + 4, hashPrevBlock.begin(), 32);
    std::memcpy(header + 36, hashMerkleRoot.begin(), 32);
    WriteLE32(header + 68, nTime);
    WriteLE32(header + 72, nBits);
    WriteLE32(header + 76, nNonce);
    return Hash(header, header + sizeof(header));
}

// Gives 0 for a block without transactions.
int64_t CBlock::GetMaxTransactionTime() const
{
    int64_t nMaxTxTime = 0;
    for (const CTransaction& tx : vtx)
        nMaxTxTime = std::max(nMaxTxTime, (int64_t)tx.nTime);
    return nMaxTxTime;
}

// Refills the vMerkleTree cache level by level, leaves first and root last. Three transactions
// give leaves at 0 to 2, their parents at 3 and 4, and the root at 5. A single transaction's hash
// is itself the root; an empty block gives zero.
uint256 CBlock::BuildMerkleTree() const
{
    vMerkleTree.clear();
    // Every level together holds fewer than twice the leaves.
    vMerkleTree.reserve(vtx.empty() ? 0 : 2 * vtx.size() + 16);
    for (const CTransaction& tx : vtx)
        vMerkleTree.push_back(tx.GetHash());
    // Index in vMerkleTree where the level being paired starts.
    size_t j = 0;
    for (size_t nSize = vtx.size(); nSize > 1; nSize = (nSize + 1) / 2) {
        for (size_t i = 0; i < nSize; i += 2) {
            // On a level of odd size the last entry has no partner and is hashed with itself.
            size_t i2 = std::min(i + 1, nSize - 1);
            const uint256& a = vMerkleTree[j + i];
            const uint256& b = vMerkleTree[j + i2];
            vMerkleTree.push_back(Hash(a.begin(), a.end(), b.begin(), b.end()));
        }
        j += nSize;
    }
    return vMerkleTree.empty() ? uint256(0) : vMerkleTree.back();
}

namespace {

/** Entries of a merkle tree over nLeaves transactions: every level, leaves included. */
size_t MerkleTreeSize(size_t nLeaves)
{
    size_t nTotal = nLeaves;
    // Must halve exactly as BuildMerkleTree does, rounding up: 5 leaves give 5 + 3 + 2 + 1 = 11
    // entries.
    for (size_t nSize = nLeaves; nSize > 1; nSize = (nSize + 1) / 2)
        nTotal += (nSize + 1) / 2;
    return nTotal;
}

} // namespace

// Collects the sibling hash at each level from leaf to root, the input CheckMerkleBranch needs.
// Only the cache's size is compared, so after replacing a transaction without changing their
// number, call BuildMerkleTree first.
std::vector<uint256> CBlock::GetMerkleBranch(int nIndex) const
{
    std::vector<uint256> vMerkleBranch;
    // A position outside the block has no branch; reading the tree with it
    // would index before or past the cache.
    if (nIndex < 0 || (size_t)nIndex >= vtx.size())
        return vMerkleBranch;
    // A cache left over from another transaction list would be read out of
    // bounds, so it is rebuilt as if it were empty.
    if (vMerkleTree.size() != MerkleTreeSize(vtx.size()))
        BuildMerkleTree();
    int j = 0;
    for (int nSize = (int)vtx.size(); nSize > 1; nSize = (nSize + 1) / 2) {
        // Flipping the lowest bit gives the sibling, clamped to the level's end. With 3
        // transactions and nIndex 2, 3 is clamped to 2, the leaf itself; one level up nIndex is 1
        // and the sibling is entry 3 + 0.
        int i = std::min(nIndex ^ 1, nSize - 1);
        vMerkleBranch.push_back(vMerkleTree[j + i]);
        nIndex >>= 1;
        j += nSize;
    }
    return vMerkleBranch;
}

// Folds the branch into hash and returns the resulting root, which the caller must compare with
// the expected one. An empty branch returns hash unchanged; index -1 gives zero.
uint256 CBlock::CheckMerkleBranch(uint256 hash, const std::vector<uint256>& vMerkleBranch, int nIndex)
{
    if (nIndex == -1)
        return 0;
    for (const uint256& otherside : vMerkleBranch) {
        // An odd position is a right child, so its sibling goes first; swapping the order would
        // give a different root.
        if (nIndex & 1)
            hash = Hash(otherside.begin(), otherside.end(), hash.begin(), hash.end());
        else
            hash = Hash(hash.begin(), hash.end(), otherside.begin(), otherside.end());
        nIndex >>= 1;
    }
    return hash;
}

std::string CBlock::ToString() const
{
    std::string str;
    str += strprintf("CBlock(hash=%s, ver=%d, hashPrevBlock=%s, hashMerkleRoot=%s, nTime=%u, nBits=%08x, nNonce=%u, "
                     "vtx=%u, vchBlockSig=%s)\n",
                     GetHash().ToString(), nVersion, hashPrevBlock.ToString(), hashMerkleRoot.ToString(), nTime,
                     nBits, nNonce, vtx.size(), HexStr(vchBlockSig.begin(), vchBlockSig.end()));
    for (const CTransaction& tx : vtx)
        str += "  " + tx.ToString() + "\n";
    // Prints the cache as it stands, which is empty unless the tree was built before.
    str += "  vMerkleTree: ";
    for (const uint256& hash : vMerkleTree)
        str += " " + hash.ToString();
    str += "\n";
    return str;
}
