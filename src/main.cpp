// main.cpp - the chain module. See main.h for its state, locks and formats.
#include "main.h"

#include "chainparams.h"
#include "timedata.h"
#include "util.h"

#include <algorithm>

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

bool fImporting = false;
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
