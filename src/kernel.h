// kernel.h - proof of stake: the stake minimum age and weight, the coinstake
// time rule, the stake modifier with its entropy bits, the stake kernel hash
// (two protocol versions), and the two entry points that check a stake:
// CheckProofOfStake (block acceptance, the staking thread's own block) and
// CheckKernel (the wallet's stake search, the "checkkernel" command).
// The members CTransaction::GetCoinAge, CBlock::GetCoinAge,
// CBlock::GetStakeEntropyBit and CBlock::CheckBlockSignature (declared in
// core.h) are defined in kernel.cpp as well.
//
// Owns: the stake-entropy store (38 constant 256-bit words, the entropy bits
// of the first 9,689 main-network blocks) and the constants below. No
// mutable state of its own.
//
// Locks: none of its own. ComputeNextStakeModifier, CheckStakeKernelHash,
// CheckProofOfStake and CheckKernel read mapBlockIndex and the block tree
// (pprev/pnext links, stake fields), so they require cs_main, as block
// acceptance and block indexing hold it. The database is read through read-only
// CTxDB handles (GetCoinAge of a transaction uses the caller's handle).
//
// The stake modifier's candidates are the entries reached from pindexPrev
// through pprev, used as found (their time, hash, proof and flags): that
// relies on the tree's invariant that mapBlockIndex holds every entry under
// its own hash (main.h). Only the (at most 64) selected blocks are checked
// against the map, so the cost of a new modifier does not grow with the map.
//
// Consensus: every result here must match the rest of the network bit for
// bit. The byte layouts hashed for the stake modifier selection and for the
// two kernels are documented beside their code in kernel.cpp.
//
// Units: times are seconds since 1970-01-01 UTC; amounts are base units
// (COIN = 1,000,000, CENT = 10,000); coin age is in coin-days.
//
// Callers must not:
//  - call the block-tree readers without cs_main;
//  - pass a null pindexPrev to CheckStakeKernelHash, CheckProofOfStake or
//    CheckKernel (the kernel of protocol V2 reads the parent's modifier).
#ifndef KOVRELD_KERNEL_H
#define KOVRELD_KERNEL_H

#include "bignum.h"
#include "core.h"
#include "main.h"
#include "uint256.h"
#include "util.h"

/** Seconds that must pass before a new stake modifier is computed (6 hours). */
static const unsigned int MODIFIER_INTERVAL = 6 * 60 * 60;
extern const unsigned int nModifierInterval;

/** Length ratio of the last to the first selection section. */
static const int MODIFIER_INTERVAL_RATIO = 3;

/** Protocol-V3 coinstake times are multiples of 16. */
static const unsigned int STAKE_TIMESTAMP_MASK = 15;

/** Number of entries of the stake-entropy store. */
static const unsigned int STAKE_ENTROPY_STORE_SIZE = 38;
/** Highest main-network height whose entropy bit comes from the store. */
static const unsigned int STAKE_ENTROPY_STORE_LAST_HEIGHT = 9688;

/** Stake minimum age in seconds in force at nTime: 7,200 on the test
 *  network; otherwise 365 days up to nHardforkTime, 30 days after it. */
unsigned int GetStakeMinAge(int64 nTime);

/** Coin age weight of an output held from nIntervalBeginning to
 *  nIntervalEnd: the span minus the minimum age at the end. Not capped; may
 *  be negative. */
int64 GetWeight(int64 nIntervalBeginning, int64 nIntervalEnd);

/** Whether a coinstake stamped nTimeTx may sit in a block stamped
 *  nTimeBlock: the times must be equal, and under protocol V3 a multiple of
 *  16. nHeight is not used. */
bool CheckCoinStakeTimestamp(int nHeight, int64 nTimeBlock, int64 nTimeTx);

/** Length in seconds of selection section nSection (0..63; anything else
 *  stops the process): 7,200 for section 0 rising to 21,600 for section 63. */
int64 GetStakeModifierSelectionIntervalSection(int nSection);
/** Sum of the 64 sections: 761,920 seconds. */
int64 GetStakeModifierSelectionInterval();

/** The stake modifier of the block that follows pindexPrev (null: the
 *  genesis block, modifier 0, generated). When pindexPrev's time lies in the
 *  same modifier interval as the last generated modifier, that modifier is
 *  kept and fGeneratedStakeModifier is false; otherwise a new one is built,
 *  one entropy bit per round, from up to 64 blocks selected out of the
 *  previous 761,920 seconds. False (logged) when the last modifier or a
 *  selected block cannot be found. */
bool ComputeNextStakeModifier(const CBlockIndex* pindexPrev, uint64& nStakeModifier, bool& fGeneratedStakeModifier)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Whether a kernel hash meets its weighted target: it is at most the
 *  target (a hash equal to the target passes; a negative target is met by
 *  no hash). */
bool KernelHashMeetsTarget(const uint256& hashProofOfStake, const CBigNum& bnTarget);

/** Whether output prevout of txPrev (stored in blockFrom, nTxPrevOffset bytes
 *  after the block's first header byte) may stake at nTimeTx on top of
 *  pindexPrev under the compact target nBits. Protocol V2 (after
 *  nHardforkTime2, always on the test network) weighs the target by the
 *  output's value; V1 by its coin-day weight. hashProofOfStake and
 *  targetProofOfStake receive the kernel hash and the weighted target. A
 *  kernel hash equal to the target passes. False without a message when the
 *  hash misses the target; logged errors for time and age violations.
 */
bool CheckStakeKernelHash(const CBlockIndex* pindexPrev, unsigned int nBits, const CBlock& blockFrom,
                          unsigned int nTxPrevOffset, const CTransaction& txPrev, const COutPoint& prevout,
                          unsigned int nTimeTx, uint256& hashProofOfStake, uint256& targetProofOfStake,
                          bool fPrintProofOfStake = false)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Checks the stake of the coinstake tx on top of pindexPrev: the spent
 *  transaction must be indexed and readable (else tx scores 1), the first
 *  input's signature must verify (else 100), the spent transaction's block
 *  header must be readable, and the kernel must meet the target (else 1).
 *  On success hashProofOfStake and targetProofOfStake hold the kernel hash
 *  and the target. Opens a read-only CTxDB handle. */
bool CheckProofOfStake(const CBlockIndex* pindexPrev, CTransaction& tx, unsigned int nBits, uint256& hashProofOfStake,
                       uint256& targetProofOfStake) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Whether output prevout can stake at nTime on top of pindexPrev under
 *  nBits. False when the output's transaction or its block header cannot be
 *  read or the output is younger than the minimum age at its block's time;
 *  *pBlockTime (when not null) then receives that block's time before the
 *  kernel is checked. Opens a read-only CTxDB handle. */
bool CheckKernel(const CBlockIndex* pindexPrev, unsigned int nBits, int64 nTime, const COutPoint& prevout,
                 int64* pBlockTime = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

#endif // KOVRELD_KERNEL_H
