// kernel.cpp - proof of stake: see kernel.h for the contract.
#include "kernel.h"

#include "bignum.h"
#include "chainparams.h"
#include "hash.h"
#include "key.h"
#include "script.h"
#include "serialize.h"
#include "timedata.h"
#include "txdb-leveldb.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

const unsigned int nModifierInterval = MODIFIER_INTERVAL;

// Seconds per day, for coin-day arithmetic.
static const int64 nOneDay = 24 * 60 * 60;

// Format of the times in this module's log lines.
static const char* const pszLogTimeFormat = "%Y-%m-%d %H:%M:%S UTC";

static std::string LogTime(int64 nTime)
{
    return DateTimeStrFormat(pszLogTimeFormat, nTime);
}

// ===========================================================================
// Stake minimum age, weight and the coinstake time rule
// ===========================================================================

unsigned int GetStakeMinAge(int64 nTime)
{
    if (TestNet())
        return 2 * 60 * 60;
    if (nTime <= (int64)nHardforkTime)
        return 365 * nOneDay;
    return 30 * nOneDay;
}

int64 GetWeight(int64 nIntervalBeginning, int64 nIntervalEnd)
{
    return nIntervalEnd - nIntervalBeginning - GetStakeMinAge(nIntervalEnd);
}

bool CheckCoinStakeTimestamp(int /*nHeight*/, int64 nTimeBlock, int64 nTimeTx)
{
    if (IsProtocolV3(nTimeTx))
        return nTimeBlock == nTimeTx && (nTimeTx & STAKE_TIMESTAMP_MASK) == 0;
    return nTimeBlock == nTimeTx;
}

// ===========================================================================
// Stake entropy
// ===========================================================================

// The entropy bits of main-network heights 0..9688: height h reads bit
// (h mod 256) of entry h / 255 (the divisor 255 is part of the rule), bit 0
// being the least significant.
static const char* const pszEntropyStore[STAKE_ENTROPY_STORE_SIZE] = {
    "0x098ad686fe3873701f7363d65da52215c34a81bfb73e9f97d095f4715381fa1f",
    "0x0543129ff6fa671f9749edc213f960ff187b93cfd28aa78e5efabab7e7e01492",
    "0xdf7e8acd86e1ed15559dcea35199ed3164ff9bfca38f3abc15cb5909cca258ae",
    "0x93b0ff8efb1cfbcf56273e22bb19a855ee8fcee72dd49f14a7a069f77818871d",
    "0x0d1aedaecef432c138e6ecbc37b2d9fab3ed15a5c4fb53c1c3f9ccbe8ba8aa5e",
    "0x759224dc15c513af463f4eefef42a083a8b0268a09cdc362dbed4a83a4534e66",
    "0x99130a75801e50f85659da8b809a4ac3e200a9fdf8ccd7ebdc5942d56a0ca907",
    "0x12de828c6bf70004e3ce36e49ab7688eccadb40da81d3f6658c28a51ab10136b",
    "0xf9e91624efb312c821f9572471d1b4bb1c07394c4397f82aeb1dcf4d6a8a4d34",
    "0xee8c3eca1cb1c158d1849415e9ade80a3b28d7a0d0f81e526490a9d01e600ff8",
    "0x3809d3c31c4bf8718865bdee3834fc979686c0d5ae1f150958ce4e6758dad1c9",
    "0x68e0f183e14124654e0dde41c3bf9911d6d3179053c4dfce40de28f995c6a364",
    "0x3b2866519aa12196144d9739469ddfcb5bd218c7fc2e64413b2da57e82959836",
    "0x78860221f433b4ad99810bfab676cd1cdc94fb16ef34d2a04fc02ff655dc0bbb",
    "0xdb3256411cabda54b5cf63c19251d29598444d56e949f3a366018c509d65c14e",
    "0x5412f0517cbbad3a725a51a9010baee012630dcce0db5411f79340e6996d830e",
    "0xb96335924b3ca1132dee332fa3fc21e1729e34d24a0356c5f4de8397ffe74d87",
    "0x5edc9bd8cb745fd36c537a6357b9e04031af27a0a339a3b2050e754a4cc10f3b",
    "0xab69cd6246e895cbe0b22bbfd8e37cd1cfa163831938843ba4bfe173cd792ac1",
    "0xe614f92795af3252cd5d7ee431d5d5597b81f54d46a524f0abd0336de51709a1",
    "0x05ef94affdee80d05482f4bf41f39b045d93bf298d2d9feb0002aa1215c27031",
    "0xc2cda738aacb44879e8312d53101d2783e1e571dcfe2027f57ee5a7ff5029732",
    "0xa2bc6ab733fa412a599ca80669ecc2d0b88bc0820799e236f8e98a4401d6db0a",
    "0x0b2c5d1804d41d0f8c70713044e83bcd909f3a5c266577d8f7db0f304fbc8c82",
    "0x755a6c33c547e4e4883e66e84b081680dec2de7d5d9e1aac8f2b11ef0cbbebea",
    "0x51093e087270c6416b8fb6d393aefaa8e9934e3a7e89c0f63206315875d3888a",
    "0x9d275c7efb06821af95ca77972d981f1d6ead6e2f304d0e9d8c771d423c8e0ea",
    "0x4b75ce700d22d11e80c1d4fa01bf80a49997e5a754e1e833fee953fb0dadb4d1",
    "0x76d401d27dccddbc20aa5c90cce438325cfeaa03bdf6bef741f88437af45ed6c",
    "0x787877a1e7809bb0eeb6ab236ec9b0ac9fe0b31c68a9763c9dd3c0aa36b92630",
    "0x664c577980b293a04d481ae7613833f79ae4ee90ec7f7db7da4d4e183f5b84f1",
    "0x5606b1abebddfa68e243d18db0663febee1dabc2d452c618059db6f11306f0b2",
    "0x7b02409b19c5af725c0ac00a2f28aff36c2276170bd44dd26de2df78c32ba2e7",
    "0x4e98259befd3e3a9bce8781bac812567d20dd34226c53ae662c143c5f0f195ba",
    "0x66c424619d13acc00d5363c90cfb8917d868ab89ad22b945d2ef5a4458b0a8c6",
    "0x79e89543fce2c675ba6551cfbd3484b2b1238ea729f63a0e743455ba6363dea8",
    "0xfb547b4dabdc8fac114fcb10e36d2d4d226e892a44a16fd8c85e9a4825fcd636",
    "0x5ec6e88b0879c062e6d672d6d110ef4228c7b29b436fe3f210e36a0730780450",
};

// Built once, on first use, from the texts above.
static const std::vector<uint256>& EntropyStore()
{
    static const std::vector<uint256> vStore = [] {
        std::vector<uint256> v(STAKE_ENTROPY_STORE_SIZE);
        for (unsigned int i = 0; i < STAKE_ENTROPY_STORE_SIZE; i++)
            v[i].SetHex(pszEntropyStore[i]);
        return v;
    }();
    return vStore;
}

// Bit k (0 = least significant) of a 256-bit value.
static unsigned int GetBit(const uint256& n, unsigned int k)
{
    return (n.begin()[k / 8] >> (k % 8)) & 1;
}

unsigned int CBlock::GetStakeEntropyBit(unsigned int nHeight) const
{
    if (!TestNet() && nHeight <= STAKE_ENTROPY_STORE_LAST_HEIGHT)
        return GetBit(EntropyStore()[nHeight / 255], nHeight % 256);
    return (unsigned int)(GetHash().GetLow64() & 1);
}

// ===========================================================================
// Stake modifier
// ===========================================================================

int64 GetStakeModifierSelectionIntervalSection(int nSection)
{
    assert(nSection >= 0 && nSection < 64);
    // Unsigned 32-bit arithmetic: 63 * 21600 / (189 - 2n).
    return nModifierInterval * 63 / (63 + ((63 - nSection) * (MODIFIER_INTERVAL_RATIO - 1)));
}

int64 GetStakeModifierSelectionInterval()
{
    int64 nSelectionInterval = 0;
    for (int nSection = 0; nSection < 64; nSection++)
        nSelectionInterval += GetStakeModifierSelectionIntervalSection(nSection);
    return nSelectionInterval;
}

// The last stake modifier generated at or before pindex, and its block's time.
static bool GetLastStakeModifier(const CBlockIndex* pindex, uint64& nStakeModifier, int64& nModifierTime)
{
    while (pindex->pprev && !pindex->GeneratedStakeModifier())
        pindex = pindex->pprev;
    if (!pindex->GeneratedStakeModifier())
        return error("GetLastStakeModifier: no generation at genesis block");
    nStakeModifier = pindex->nStakeModifier;
    nModifierTime = pindex->GetBlockTime();
    return true;
}

namespace {

// One block that may be selected for the next stake modifier: the entry the
// candidate walk reached through pprev, which is the one mapBlockIndex holds
// under its hash (mapBlockIndex owns every entry of the tree, and each
// entry's phashBlock is its key there), so it is used as found instead of
// being looked up again. Its selection hash does not depend on the round:
// the walk computes it for every candidate a round can reach by its stop,
// and a round past the stops computes it when first asked.
struct CModifierCandidate {
    int64 nTime;
    const CBlockIndex* pindex;
    uint256 hashSelection;
    bool fHashed = false;
    bool fSelected = false;

    CModifierCandidate(const CBlockIndex* pindexIn, int64 nTimeIn) : nTime(nTimeIn), pindex(pindexIn) {}
};

} // namespace

// Selection hash of a candidate:
//   Hash( hashProof (32 bytes) | nStakeModifierPrev (uint64, 8 bytes LE) )
// shifted right by 32 bits for a proof-of-stake block, so that proof-of-stake
// blocks are favoured.
// Every modifier generation hashes each block of its selection interval
// (about 6,350 blocks at the target spacing) anew, so this runs some 35 times
// per connected block: it takes the double SHA-256 without a digest context
// (HashBytes keeps the state on the stack), whose set-up and wipe per hash
// would cost more than the two compressions.
static uint256 GetSelectionHash(const CBlockIndex* pindex, uint64 nStakeModifierPrev)
{
    // The 40 bytes as serialized, without a stream.
    unsigned char buf[32 + 8];
    memcpy(buf, pindex->hashProof.begin(), 32);
    for (int i = 0; i < 8; i++)
        buf[32 + i] = (unsigned char)(nStakeModifierPrev >> (8 * i));
    uint256 hashSelection = HashBytes(buf, sizeof(buf), buf, 0);
    if (pindex->IsProofOfStake())
        hashSelection >>= 32;
    return hashSelection;
}

static const uint256& SelectionHashOf(CModifierCandidate& candidate, uint64 nStakeModifierPrev)
{
    if (!candidate.fHashed) {
        candidate.hashSelection = GetSelectionHash(candidate.pindex, nStakeModifierPrev);
        candidate.fHashed = true;
    }
    return candidate.hashSelection;
}

namespace {

// The 64 rounds of one new modifier. The rule of one round: walk the
// candidates in (time, hash) order and pick the one with the smallest
// selection hash among those not yet selected; the walk ends at the first
// candidate later than the round's stop once a block has been chosen (so
// the first choice of a round is made even past the stop); ties keep the
// earlier candidate. The rounds choose what that walk would choose, without
// walking: a round's stop only grows, so the candidates up to it are taken
// in once, ordered by (selection hash, position).
//
// Only the smallest entries are kept, as many as rounds remain: a candidate
// with that many smaller ones not yet selected can never be chosen, since
// every remaining round takes a smaller one first. So a newly taken-in
// candidate mostly costs one comparison with the largest kept entry, and the
// room held is at most 64 entries, not one per candidate.
class CSelectionRounds
{
public:
    typedef std::pair<uint256, size_t> Entry;

    // vBestIn: the room for the kept entries, emptied here; its capacity is
    // kept for the next modifier. nRoundsIn: the rounds Select will be
    // called for.
    CSelectionRounds(std::vector<CModifierCandidate>& vCandidatesIn, uint64 nStakeModifierPrevIn, int nRoundsIn,
                     std::vector<Entry>& vBestIn)
        : vCandidates(vCandidatesIn), nStakeModifierPrev(nStakeModifierPrevIn), nRoundsLeft(nRoundsIn), vBest(vBestIn)
    {
        vBest.clear();
    }

    bool Select(int64 nSelectionIntervalStop, size_t& nSelected)
    {
        // The walk compares every candidate up to the stop that is not yet
        // selected; of those, the nRoundsLeft smallest are kept, ascending,
        // in vBest[nFirst..].
        assert(nRoundsLeft > 0);
        const size_t nKeep = (size_t)nRoundsLeft;
        while (nIncluded < vCandidates.size()) {
            CModifierCandidate& candidate = vCandidates[nIncluded];
            if (candidate.nTime > nSelectionIntervalStop)
                break;
            if (!candidate.fSelected) {
                Entry entry(SelectionHashOf(candidate, nStakeModifierPrev), nIncluded);
                const bool fFull = vBest.size() - nFirst >= nKeep;
                if (!fFull || entry < vBest.back()) {
                    vBest.insert(std::upper_bound(vBest.begin() + nFirst, vBest.end(), entry), entry);
                    if (fFull)
                        vBest.pop_back();
                }
            }
            nIncluded++;
        }
        nRoundsLeft--;

        uint256 hashBest = 0;
        bool fSelected = false;
        if (nFirst < vBest.size()) {
            hashBest = vBest[nFirst].first;
            nSelected = vBest[nFirst].second;
            nFirst++;
            fSelected = true;
        } else {
            // Everything up to the stop is selected: the walk takes the
            // first candidate after it that is not, whatever its time.
            for (size_t i = nIncluded; i < vCandidates.size(); i++) {
                if (vCandidates[i].fSelected)
                    continue;
                hashBest = SelectionHashOf(vCandidates[i], nStakeModifierPrev);
                nSelected = i;
                fSelected = true;
                break;
            }
        }
        LogPrint("stakemodifier", "SelectBlockFromCandidates: selection hash=%s\n", hashBest.ToString());
        return fSelected;
    }

private:
    std::vector<CModifierCandidate>& vCandidates;
    const uint64 nStakeModifierPrev;
    int nRoundsLeft;       // rounds not yet selected for, this one included
    size_t nIncluded = 0;  // candidates up to a stop so far
    size_t nFirst = 0;     // vBest[..nFirst] are the entries already chosen
    std::vector<Entry>& vBest;
};

// Room for one modifier's candidates and kept entries, kept per thread
// between modifiers: some 6,350 candidates at the target spacing, 56 bytes
// each, which a fresh allocation per modifier would take from the system
// and fault in again each time.
struct CSelectionScratch {
    std::vector<CModifierCandidate> vCandidates;
    std::vector<CSelectionRounds::Entry> vBest;
};
thread_local CSelectionScratch selectionScratch;

} // namespace

// A selected block must be an entry of the tree: one that mapBlockIndex
// does not hold under its hash (a tree built against the contract) fails
// its round instead of feeding the modifier. Only the (at most 64) selected
// blocks are asked for, not every candidate.
static bool SelectedBlockIsIndexed(const CBlockIndex* pindex) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    BlockMap::const_iterator mi = mapBlockIndex.find(pindex->GetBlockHash());
    if (mi == mapBlockIndex.end() || mi->second != pindex)
        return error("SelectBlockFromCandidates: failed to find block index for candidate block %s",
                     pindex->GetBlockHash().ToString());
    return true;
}

bool ComputeNextStakeModifier(const CBlockIndex* pindexPrev, uint64& nStakeModifier, bool& fGeneratedStakeModifier)
{
    nStakeModifier = 0;
    fGeneratedStakeModifier = false;
    if (!pindexPrev) {
        fGeneratedStakeModifier = true;
        return true; // the genesis block's modifier is 0
    }

    // The last modifier and its time.
    int64 nModifierTime = 0;
    if (!GetLastStakeModifier(pindexPrev, nStakeModifier, nModifierTime))
        return error("ComputeNextStakeModifier: unable to get last modifier");
    LogPrint("stakemodifier", "ComputeNextStakeModifier: prev modifier=0x%016x time=%s\n", nStakeModifier,
             LogTime(nModifierTime));
    if (nModifierTime / nModifierInterval >= pindexPrev->GetBlockTime() / nModifierInterval)
        return true;

    // The candidates: the blocks of the selection interval that precedes
    // the start of pindexPrev's modifier interval, up to pindexPrev.
    std::vector<CModifierCandidate>& vCandidates = selectionScratch.vCandidates;
    vCandidates.clear();
    const int64 nSelectionInterval = GetStakeModifierSelectionInterval();
    const int64 nSelectionIntervalStart =
        (pindexPrev->GetBlockTime() / nModifierInterval) * nModifierInterval - nSelectionInterval;
    // The last round's stop: with 64 rounds every candidate up to it is
    // compared in some round, so the walk hashes it while it is at hand (the
    // next entry's load, a likely cache miss, overlaps the hashing). With
    // fewer than 64 candidates there are fewer rounds, and a few of these
    // hashes go unused.
    const int64 nLastStop = nSelectionIntervalStart + nSelectionInterval;
    const CBlockIndex* pindex = pindexPrev;
    while (pindex) {
        const int64 nTime = pindex->GetBlockTime();
        if (nTime < nSelectionIntervalStart)
            break;
        vCandidates.emplace_back(pindex, nTime);
        if (nTime <= nLastStop)
            SelectionHashOf(vCandidates.back(), nStakeModifier);
        pindex = pindex->pprev;
    }
    const int nHeightFirstCandidate = pindex ? (pindex->nHeight + 1) : 0;
    // The walk found them newest first; block times mostly rise with the
    // height, so oldest first they are usually in order already, and the
    // order is then the one the sort would give (no two candidates are
    // equal: each has its own hash).
    std::reverse(vCandidates.begin(), vCandidates.end());
    const auto earlier = [](const CModifierCandidate& a, const CModifierCandidate& b) {
        return a.nTime < b.nTime || (a.nTime == b.nTime && *a.pindex->phashBlock < *b.pindex->phashBlock);
    };
    if (!std::is_sorted(vCandidates.begin(), vCandidates.end(), earlier))
        std::sort(vCandidates.begin(), vCandidates.end(), earlier);

    // One bit per round from the selected block's entropy bit.
    uint64 nStakeModifierNew = 0;
    int64 nSelectionIntervalStop = nSelectionIntervalStart;
    std::vector<const CBlockIndex*> vSelected;
    const int nRounds = std::min(64, (int)vCandidates.size());
    CSelectionRounds rounds(vCandidates, nStakeModifier, nRounds, selectionScratch.vBest);
    for (int nRound = 0; nRound < nRounds; nRound++) {
        nSelectionIntervalStop += GetStakeModifierSelectionIntervalSection(nRound);
        size_t nSelected = 0;
        if (!rounds.Select(nSelectionIntervalStop, nSelected) || !SelectedBlockIsIndexed(vCandidates[nSelected].pindex))
            return error("ComputeNextStakeModifier: unable to select block at round %d", nRound);
        vCandidates[nSelected].fSelected = true;
        const CBlockIndex* pindexSelected = vCandidates[nSelected].pindex;
        nStakeModifierNew |= ((uint64)pindexSelected->GetStakeEntropyBit()) << nRound;
        vSelected.push_back(pindexSelected);
        LogPrint("stakemodifier", "ComputeNextStakeModifier: selected round %d stop=%s height=%d bit=%d\n", nRound,
                 LogTime(nSelectionIntervalStop), pindexSelected->nHeight, pindexSelected->GetStakeEntropyBit());
    }

    // The selection map: "-" a proof-of-work block, "=" a proof-of-stake
    // block, "W" and "S" the selected ones.
    if (LogAcceptCategory("stakemodifier")) {
        const int nLength = pindexPrev->nHeight - nHeightFirstCandidate + 1;
        std::string strSelectionMap(nLength > 0 ? nLength : 0, '-');
        // Positions come from the heights; a tree whose heights do not count
        // up by one along pprev would give positions outside the map, which
        // are left out rather than written.
        auto Mark = [&](const CBlockIndex* p, char ch) {
            const int nPos = p->nHeight - nHeightFirstCandidate;
            if (nPos >= 0 && nPos < (int)strSelectionMap.size())
                strSelectionMap[nPos] = ch;
        };
        for (pindex = pindexPrev; pindex && pindex->nHeight >= nHeightFirstCandidate; pindex = pindex->pprev)
            if (pindex->IsProofOfStake())
                Mark(pindex, '=');
        for (const CBlockIndex* p : vSelected)
            Mark(p, p->IsProofOfStake() ? 'S' : 'W');
        LogPrintf("ComputeNextStakeModifier: selection height [%d, %d] map %s\n", nHeightFirstCandidate,
                  pindexPrev->nHeight, strSelectionMap);
    }
    LogPrint("stakemodifier", "ComputeNextStakeModifier: new modifier=0x%016x time=%s\n", nStakeModifierNew,
             LogTime(pindexPrev->GetBlockTime()));

    nStakeModifier = nStakeModifierNew;
    fGeneratedStakeModifier = true;
    return true;
}

// ===========================================================================
// Stake kernel
// ===========================================================================

bool KernelHashMeetsTarget(const uint256& hashProofOfStake, const CBigNum& bnTarget)
{
    return CBigNum(hashProofOfStake) <= bnTarget;
}

// The modifier a protocol-V1 kernel uses for an output of the block
// hashBlockFrom: the last modifier generated within the selection interval
// (761,920 seconds) after that block, walking the best chain forward. Fails
// while the best chain does not yet reach that far.
static bool GetKernelStakeModifier(const uint256& hashBlockFrom, uint64& nStakeModifier, int& nStakeModifierHeight,
                                   int64& nStakeModifierTime, bool fPrintProofOfStake) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    nStakeModifier = 0;
    BlockMap::const_iterator mi = mapBlockIndex.find(hashBlockFrom);
    if (mi == mapBlockIndex.end())
        return error("GetKernelStakeModifier() : block not indexed");
    const CBlockIndex* pindexFrom = mi->second;
    nStakeModifierHeight = pindexFrom->nHeight;
    nStakeModifierTime = pindexFrom->GetBlockTime();
    const int64 nStakeModifierSelectionInterval = GetStakeModifierSelectionInterval();
    const CBlockIndex* pindex = pindexFrom;
    while (nStakeModifierTime < pindexFrom->GetBlockTime() + nStakeModifierSelectionInterval) {
        if (!pindex->pnext) {
            // The best block was reached: an error only when it is old
            // enough that the modifier should exist by now.
            if (fPrintProofOfStake || (pindex->GetBlockTime() + GetStakeMinAge(pindex->GetBlockTime()) -
                                           nStakeModifierSelectionInterval >
                                       GetAdjustedTime()))
                return error("GetKernelStakeModifier() : reached best block %s at height %d from block %s",
                             pindex->GetBlockHash().ToString(), pindex->nHeight, hashBlockFrom.ToString());
            return false;
        }
        pindex = pindex->pnext;
        if (pindex->GeneratedStakeModifier()) {
            nStakeModifierHeight = pindex->nHeight;
            nStakeModifierTime = pindex->GetBlockTime();
        }
    }
    nStakeModifier = pindex->nStakeModifier;
    return true;
}

// Kernel of protocol V1. The target is the compact target times the coin-day
// weight of the output; the hashed bytes (28, integers little-endian) are
//   modifier (8) | nTimeBlockFrom (4) | nTxPrevOffset (4) |
//   txPrev.nTime (4) | prevout.n (4) | nTimeTx (4)
// with the modifier of GetKernelStakeModifier.
static bool CheckStakeKernelHashV1(unsigned int nBits, const CBlock& blockFrom, unsigned int nTxPrevOffset,
                                   const CTransaction& txPrev, const COutPoint& prevout, unsigned int nTimeTx,
                                   uint256& hashProofOfStake, uint256& targetProofOfStake, bool fPrintProofOfStake)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    const unsigned int nTimeBlockFrom = blockFrom.nTime;
    const int64 nValueIn = txPrev.vout[prevout.n].nValue;

    CBigNum bnTargetPerCoinDay;
    bnTargetPerCoinDay.SetCompact(nBits);
    const uint256 hashBlockFrom = blockFrom.GetHash();
    // A negative weight gives a negative target that no hash meets.
    const CBigNum bnCoinDayWeight =
        CBigNum(nValueIn) * CBigNum(GetWeight((int64)txPrev.nTime, (int64)nTimeTx)) / CBigNum(COIN) / CBigNum(nOneDay);
    const CBigNum bnTarget = bnCoinDayWeight * bnTargetPerCoinDay;
    targetProofOfStake = bnTarget.getuint256();

    uint64 nStakeModifier = 0;
    int nStakeModifierHeight = 0;
    int64 nStakeModifierTime = 0;
    if (!GetKernelStakeModifier(hashBlockFrom, nStakeModifier, nStakeModifierHeight, nStakeModifierTime,
                                fPrintProofOfStake))
        return false;

    CDataStream ss(SER_GETHASH, 0);
    ss << nStakeModifier << nTimeBlockFrom << nTxPrevOffset << txPrev.nTime << prevout.n << nTimeTx;
    hashProofOfStake = Hash(ss.begin(), ss.end());

    // GetKernelStakeModifier found the block, so the lookup succeeds.
    const int nHeightBlockFrom = mapBlockIndex.find(hashBlockFrom)->second->nHeight;
    auto LogUsing = [&] {
        LogPrintf("CheckStakeKernelHash() : using modifier 0x%016x at height=%d timestamp=%s for block from "
                  "height=%d timestamp=%s\n",
                  nStakeModifier, nStakeModifierHeight, LogTime(nStakeModifierTime), nHeightBlockFrom,
                  LogTime(blockFrom.GetBlockTime()));
    };
    if (fPrintProofOfStake) {
        LogUsing();
        LogPrintf("CheckStakeKernelHash() : check modifier=0x%016x nTimeBlockFrom=%u nTxPrevOffset=%u "
                  "nTimeTxPrev=%u nPrevout=%u nTimeTx=%u hashProof=%s\n",
                  nStakeModifier, nTimeBlockFrom, nTxPrevOffset, txPrev.nTime, prevout.n, nTimeTx,
                  hashProofOfStake.ToString());
    }

    if (!KernelHashMeetsTarget(hashProofOfStake, bnTarget))
        return false;
    if (fDebug && !fPrintProofOfStake) {
        LogUsing();
        LogPrintf("CheckStakeKernelHash() : pass modifier=0x%016x nTimeBlockFrom=%u nTxPrevOffset=%u "
                  "nTimeTxPrev=%u nPrevout=%u nTimeTx=%u hashProof=%s\n",
                  nStakeModifier, nTimeBlockFrom, nTxPrevOffset, txPrev.nTime, prevout.n, nTimeTx,
                  hashProofOfStake.ToString());
    }
    return true;
}

// Kernel of protocol V2. The target is the compact target times the
// output's value; the hashed bytes (56, integers little-endian) are
//   modifier (8) | nTimeBlockFrom (4) | txPrev.nTime (4) |
//   prevout.hash (32) | prevout.n (4) | nTimeTx (4)
// with the modifier of the new block's parent.
static bool CheckStakeKernelHashV2(const CBlockIndex* pindexPrev, unsigned int nBits, unsigned int nTimeBlockFrom,
                                   const CTransaction& txPrev, const COutPoint& prevout, unsigned int nTimeTx,
                                   uint256& hashProofOfStake, uint256& targetProofOfStake, bool fPrintProofOfStake)
{
    const int64 nValueIn = txPrev.vout[prevout.n].nValue;

    CBigNum bnTarget;
    bnTarget.SetCompact(nBits);
    bnTarget *= CBigNum(nValueIn);
    targetProofOfStake = bnTarget.getuint256();

    const uint64 nStakeModifier = pindexPrev->nStakeModifier;

    CDataStream ss(SER_GETHASH, 0);
    ss << nStakeModifier << nTimeBlockFrom << txPrev.nTime << prevout.hash << prevout.n << nTimeTx;
    hashProofOfStake = Hash(ss.begin(), ss.end());

    auto LogUsing = [&] {
        LogPrintf("CheckStakeKernelHash() : using modifier 0x%016x at height=%d timestamp=%s for block from "
                  "timestamp=%s\n",
                  nStakeModifier, pindexPrev->nHeight, LogTime(pindexPrev->GetBlockTime()), LogTime(nTimeBlockFrom));
    };
    if (fPrintProofOfStake) {
        LogUsing();
        LogPrintf("CheckStakeKernelHash() : check modifier=0x%016x nTimeBlockFrom=%u nTimeTxPrev=%u nPrevout=%u "
                  "nTimeTx=%u hashProof=%s\n",
                  nStakeModifier, nTimeBlockFrom, txPrev.nTime, prevout.n, nTimeTx, hashProofOfStake.ToString());
    }

    if (!KernelHashMeetsTarget(hashProofOfStake, bnTarget))
        return false;
    if (fDebug && !fPrintProofOfStake) {
        LogUsing();
        LogPrintf("CheckStakeKernelHash() : pass modifier=0x%016x nTimeBlockFrom=%u nTimeTxPrev=%u nPrevout=%u "
                  "nTimeTx=%u hashProof=%s\n",
                  nStakeModifier, nTimeBlockFrom, txPrev.nTime, prevout.n, nTimeTx, hashProofOfStake.ToString());
    }
    return true;
}

bool CheckStakeKernelHash(const CBlockIndex* pindexPrev, unsigned int nBits, const CBlock& blockFrom,
                          unsigned int nTxPrevOffset, const CTransaction& txPrev, const COutPoint& prevout,
                          unsigned int nTimeTx, uint256& hashProofOfStake, uint256& targetProofOfStake,
                          bool fPrintProofOfStake)
{
    const unsigned int nTimeBlockFrom = blockFrom.nTime;
    if (nTimeTx < txPrev.nTime)
        return error("CheckStakeKernelHash() : nTime violation");
    // Unsigned 32-bit sum, as every node computes it.
    if (nTimeBlockFrom + GetStakeMinAge(nTimeBlockFrom) > nTimeTx)
        return error("CheckStakeKernelHash() : min age violation");
    // The readers of stored transactions guarantee the output exists; a
    // caller that passes a mismatched outpoint gets a refusal, not a read
    // past the outputs.
    if (prevout.n >= txPrev.vout.size())
        return error("CheckStakeKernelHash() : prevout %u beyond the %u outputs of txPrev", prevout.n,
                     (unsigned int)txPrev.vout.size());

    if (IsProtocolV3(nTimeTx))
        return CheckStakeKernelHashV2(pindexPrev, nBits, nTimeBlockFrom, txPrev, prevout, nTimeTx, hashProofOfStake,
                                      targetProofOfStake, fPrintProofOfStake);
    return CheckStakeKernelHashV1(nBits, blockFrom, nTxPrevOffset, txPrev, prevout, nTimeTx, hashProofOfStake,
                                  targetProofOfStake, fPrintProofOfStake);
}

// The header of the block holding the transaction at pos.
static bool ReadBlockHeaderAt(const CDiskTxPos& pos, CBlock& block)
{
    return block.ReadFromDisk(pos.nFile, pos.nBlockPos, false);
}

bool CheckProofOfStake(const CBlockIndex* pindexPrev, CTransaction& tx, unsigned int nBits, uint256& hashProofOfStake,
                       uint256& targetProofOfStake)
{
    if (!tx.IsCoinStake())
        return error("CheckProofOfStake() : called on non-coinstake %s", tx.GetHash().ToString());

    // The kernel is the first input.
    const CTxIn& txin = tx.vin[0];

    CTxDB txdb("r");
    CTransaction txPrev;
    CTxIndex txindex;
    if (!txPrev.ReadFromDisk(txdb, txin.prevout, txindex))
        return tx.DoS(1, error("CheckProofOfStake() : INFO: read txPrev failed"));

    if (!VerifySignature(txPrev, tx, 0, 0, 0))
        return tx.DoS(100, error("CheckProofOfStake() : VerifySignature failed on coinstake %s", tx.GetHash().ToString()));

    CBlock block;
    if (!ReadBlockHeaderAt(txindex.pos, block))
        return fDebug ? error("CheckProofOfStake() : read block failed") : false;

    if (!CheckStakeKernelHash(pindexPrev, nBits, block, txindex.pos.nTxPos - txindex.pos.nBlockPos, txPrev,
                              txin.prevout, tx.nTime, hashProofOfStake, targetProofOfStake, fDebug))
        return tx.DoS(1, error("CheckProofOfStake() : INFO: check kernel failed on coinstake %s, hashProof=%s",
                               tx.GetHash().ToString(), hashProofOfStake.ToString()));
    return true;
}

bool CheckKernel(const CBlockIndex* pindexPrev, unsigned int nBits, int64 nTime, const COutPoint& prevout,
                 int64* pBlockTime)
{
    uint256 hashProofOfStake, targetProofOfStake;

    CTxDB txdb("r");
    CTransaction txPrev;
    CTxIndex txindex;
    if (!txPrev.ReadFromDisk(txdb, prevout, txindex))
        return false;

    CBlock block;
    if (!ReadBlockHeaderAt(txindex.pos, block))
        return false;

    if (block.GetBlockTime() + GetStakeMinAge(block.GetBlockTime()) > nTime)
        return false; // the output is too young

    if (pBlockTime)
        *pBlockTime = block.GetBlockTime();

    return CheckStakeKernelHash(pindexPrev, nBits, block, txindex.pos.nTxPos - txindex.pos.nBlockPos, txPrev, prevout,
                                (unsigned int)nTime, hashProofOfStake, targetProofOfStake);
}

// ===========================================================================
// Coin age
// ===========================================================================

// The minimum age is the one in force at the spending transaction's time;
// the age test uses the time of the block holding the spent transaction, the
// weight the spent transaction's own time.
bool CTransaction::GetCoinAge(CTxDB& txdb, uint64_t& nCoinAge) const
{
    CBigNum bnCentSecond = 0; // value (base units) x seconds / CENT
    nCoinAge = 0;

    if (IsCoinBase())
        return true;

    for (const CTxIn& txin : vin) {
        CTransaction txPrev;
        CTxIndex txindex;
        if (!txPrev.ReadFromDisk(txdb, txin.prevout, txindex))
            continue; // not indexed yet: no coin age
        if (nTime < txPrev.nTime)
            return false; // transaction timestamp violation

        CBlock block;
        if (!ReadBlockHeaderAt(txindex.pos, block))
            return false;
        if (block.GetBlockTime() + GetStakeMinAge(nTime) > (int64)nTime)
            continue; // too young to count

        const int64 nValueIn = txPrev.vout[txin.prevout.n].nValue;
        const unsigned int nTimeDiff = nTime - txPrev.nTime;
        bnCentSecond += CBigNum(nValueIn) * CBigNum(nTimeDiff) / CBigNum(CENT);
        LogPrint("coinage", "coin age nValueIn=%d nTimeDiff=%d bnCentSecond=%s\n", nValueIn, nTimeDiff,
                 bnCentSecond.ToString());
    }

    const CBigNum bnCoinDay = bnCentSecond * CBigNum(CENT) / CBigNum(COIN) / CBigNum(nOneDay);
    LogPrint("coinage", "coin age bnCoinDay=%s\n", bnCoinDay.ToString());
    nCoinAge = bnCoinDay.getuint64();
    return true;
}

bool CBlock::GetCoinAge(uint64_t& nCoinAge) const
{
    nCoinAge = 0;

    CTxDB txdb("r");
    for (const CTransaction& tx : vtx) {
        uint64_t nTxCoinAge = 0;
        if (!tx.GetCoinAge(txdb, nTxCoinAge))
            return false;
        nCoinAge += nTxCoinAge;
    }

    if (nCoinAge == 0) // a block's coin age is at least one coin-day
        nCoinAge = 1;
    LogPrint("coinage", "block coin age total nCoinDays=%d\n", nCoinAge);
    return true;
}

// ===========================================================================
// Block signature
// ===========================================================================

bool CBlock::CheckBlockSignature() const
{
    if (IsProofOfWork())
        return vchBlockSig.empty();

    if (vchBlockSig.empty())
        return false;

    // The minter signs with the key that the coinstake's second output pays to.
    std::vector<valtype> vSolutions;
    txnouttype whichType;
    const CTxOut& txout = vtx[1].vout[1];
    if (!Solver(txout.scriptPubKey, whichType, vSolutions))
        return false;
    if (whichType != TX_PUBKEY || vSolutions.empty())
        return false;

    const CPubKey key(vSolutions[0]);
    return key.Verify(GetHash(), vchBlockSig);
}
