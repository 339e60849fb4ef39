// miner.h - block assembly: block templates from the memory pool for proof
// of work and proof of stake, the coinbase's extra nonce, the work-unit
// buffers handed to external proof-of-work miners, and the acceptance of a
// block such a miner solved; the staking thread, block signing and the
// acceptance of a minted proof-of-stake block.
//
// Owns:
//  - nLastBlockTx and nLastBlockSize, the statistics of the last template;
//  - the extra-nonce memory: the previous-block hash the last
//    IncrementExtraNonce saw, one for the whole process (the counter itself
//    belongs to the caller);
//  - the staking thread's search bookkeeping, nLastCoinStakeSearchInterval
//    and nLastCoinStakeSearchTime.
// A template belongs to its caller from CreateNewBlock on; nothing of it is
// kept here. The queue, the waiting records and the trial spent state used
// while one template is assembled live within that call.
//
// Locks: CreateNewBlock reserves the payout key first (the wallet takes and
// releases its cs_wallet), then holds cs_main and then the memory pool's
// mempool.cs from its first read of the best block to the finished header.
// It may be called with cs_main (and cs_wallet) already held, as the RPC
// commands do. nLastBlockTx, nLastBlockSize and the extra-nonce memory are
// guarded by cs_main. CheckWork takes cs_main, and cs_wallet inside it only
// around the wallet's request count, and calls ProcessBlock with cs_main
// held. FormatHashBuffers and SHA256Transform touch no shared state.
//
// Choosing transactions: every pooled transaction that is neither coinbase
// nor coinstake and is final at the new height is a candidate. Its priority
// is the sum, over its inputs already in the chain, of value (base units)
// times confirmations, divided by its size in bytes; its fee rate is the fee
// in base units per 1000 bytes. A candidate that spends outputs of other
// pooled transactions waits until all of them are in the template; the
// others form a max-heap, first by priority until the priority area
// (-blockprioritysize) is full or a candidate's priority falls below
// 576,000 (COIN x 144 / 250), then by fee rate for the rest of the call.
// Each candidate is tried against the spent state that the transactions
// already taken leave behind, and becomes part of it when taken.
//
// Invariants of a template:
//  - vtx[0] is the coinbase: version 1, the adjusted time at the start of
//    assembly, one input with the null outpoint and one output. Proof of
//    work: empty input script (IncrementExtraNonce fills it), the output
//    pays GetProofOfWorkReward(fees) to the reserved key. Proof of stake:
//    the input script is the new height (and COINBASE_FLAGS), the output is
//    empty (value 0, no script); signing the block inserts the coinstake as
//    vtx[1] later.
//  - every other transaction follows the transactions it spends from the
//    pool; hashMerkleRoot is not set.
//  - nTime is at least the previous block's past time limit plus one and at
//    least every transaction's time; for proof of work also at least the
//    adjusted time.
//
// Units: sizes in bytes; amounts in base units; fee rates in base units per
// 1000 bytes; times in seconds since 1970-01-01 UTC.
//
// Work-unit buffers (the 240-byte scratch buffer FormatHashBuffers fills):
//
//   offset  size  content (before the word swap)
//   0       80    the block header, each field in its little-endian form
//   80      64    SHA-256 padding of an 80-byte message: byte 80 = 0x80,
//                 the bit length 640 big-endian in bytes 120..127
//   144     32    hash1: zero
//   176     64    padding of a 32-byte message from offset 144: byte 176 =
//                 0x80, the bit length 256 big-endian in bytes 200..207
//
// Then the bytes of every 32-bit word of the whole buffer are reversed.
// pdata is bytes 0..127, phash1 bytes 144..207 (32 zero bytes, 00 00 00 80,
// 24 zero bytes, 00 01 00 00), pmidstate the SHA-256 state after the first
// 64 bytes of the header, eight 32-bit words each little-endian.
//
// Callers must not:
//  - pass a null payout key for a proof-of-work template and expect a block:
//    the absence of a key (no wallet, or an empty key pool without a default
//    key) yields null, which callers must check;
//  - call IncrementExtraNonce on a block whose first transaction has no
//    input (a coinbase replaced by a submitted one must be complete);
//  - call CreateNewBlock holding cs_wallet without cs_main (the lock order:
//    it takes cs_main, after reserving the key under cs_wallet);
//  - call CBlock::SignBlock from more than one thread: its search
//    bookkeeping (nLastCoinStakeSearchTime) belongs to the staking thread.
//
// Staking thread: ThreadStakeMiner waits for an unlocked wallet (unlocked
// for staking only will do), for peers and for the end of the initial block
// download, then asks for a proof-of-stake template, lets SignBlock search a
// coinstake for the current time (on the test network and after the second
// switch-over time one 16-second slot per search, else the seconds since the
// last search) and hands a signed block to CheckStake, which gives it to the
// chain as a peer's block would be. It runs at niceness 20, and 0 only while
// a found block is processed. Every wait is an interruption point; the
// template in hand is freed and the thread's reserved key returned when the
// thread group is interrupted. SignBlock runs without cs_main except for a
// brief read of the best block; CreateCoinStake (wallet.h) holds cs_main and
// cs_wallet; CheckStake holds cs_main, cs_wallet briefly inside it, and
// calls ProcessBlock with cs_main held.
#ifndef KOVRELD_MINER_H
#define KOVRELD_MINER_H

#include "core.h"
#include "main.h"
#include "sync.h"
#include "uint256.h"
#include "util.h"

#include <atomic>
#include <cstdint>
#include <memory>

class CReserveKey;
class CWallet;

/** Transactions of the last template, its coinbase not counted; 0 before the
 *  first one. */
extern uint64 nLastBlockTx GUARDED_BY(cs_main);
/** Size account of the last template in bytes (starts at 1000 for the
 *  header and coinbase); 0 before the first one. */
extern uint64 nLastBlockSize GUARDED_BY(cs_main);
/** The extra-nonce memory: the previous-block hash the last
 *  IncrementExtraNonce saw (0 at start). Only IncrementExtraNonce changes
 *  it; it is declared here so that tests can put it back. */
extern uint256 hashExtraNoncePrevBlock GUARDED_BY(cs_main);

/** The assembly settings, read from the options on every call. */
struct CBlockAssemblyOptions {
    /** -blockmaxsize (default 250000): the template stays below this size;
     *  its low 32 bits, then kept within 1000..999000. */
    unsigned int nBlockMaxSize;
    /** -blockprioritysize (default 27000): bytes filled in priority order;
     *  low 32 bits, at most nBlockMaxSize; 0 starts in fee order. */
    unsigned int nBlockPrioritySize;
    /** -blockminsize (default 0): below this size a transaction whose fee
     *  rate is under nMinTxFee is still taken in fee order; low 32 bits, at
     *  most nBlockMaxSize. */
    unsigned int nBlockMinSize;
    /** -mintxfee as money text (default MIN_TX_FEE; text that does not
     *  parse keeps the default): fee-rate floor in fee order. */
    int64 nMinTxFee;
    /** -printpriority with fDebug: each chosen transaction is logged. */
    bool fPrintPriority;

    static CBlockAssemblyOptions FromArgs();
};

/** A template on the best block for proof of stake or proof of work, owned
 *  by the caller. A proof-of-work template first reserves its payout key
 *  from preservekey; null (nothing else done) when preservekey is null or
 *  yields no key, and when no best block is loaded. A proof-of-stake
 *  template reserves no key (preservekey may be null). *pFees, when given,
 *  gets the fees of the chosen transactions. Updates nLastBlockTx and
 *  nLastBlockSize. */
std::unique_ptr<CBlock> CreateNewBlock(CReserveKey* preservekey, bool fProofOfStake, int64* pFees = nullptr);

/** Renews the coinbase input script of a template built on pindexPrev:
 *  nExtraNonce restarts at 0 when the block's previous hash differs from
 *  the one seen by the last call, then counts up by one; the script becomes
 *  the new height (OP_1..OP_16, else a number push), nExtraNonce (always a
 *  data push) and COINBASE_FLAGS; hashMerkleRoot is rebuilt. */
void IncrementExtraNonce(CBlock* pblock, const CBlockIndex* pindexPrev, unsigned int& nExtraNonce)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** The eight initial SHA-256 hash values (FIPS 180-4). */
extern const uint32_t pSHA256InitState[8];

/** One SHA-256 compression of a 64-byte block from the state pinit (eight
 *  32-bit words, little-endian) into pstate (the same form). The block is
 *  given word-swapped: the bytes of each of its 16 32-bit words are
 *  reversed before compression. pstate may alias pinit. */
void SHA256Transform(void* pstate, const void* pinput, const void* pinit);

/** Fills the work-unit buffers of a header (see the layout above):
 *  pmidstate 32 bytes, pdata 128 bytes, phash1 64 bytes. */
void FormatHashBuffers(const CBlock* pblock, unsigned char* pmidstate, unsigned char* pdata, unsigned char* phash1);

/** Whether a proof hash meets a target: not above it. */
bool HashMeetsTarget(const uint256& hashProof, const uint256& hashTarget);

/** Accepts a solved proof-of-work template: refuses (logged, false) a
 *  proof-of-stake block, a hash above the target of nBits, and a block
 *  whose previous block is no longer the best. Otherwise keeps the
 *  reservation of reservekey for good, sets the wallet's request count of
 *  the block to 0 and hands the block to ProcessBlock; true when it was
 *  accepted. Takes cs_main. */
bool CheckWork(CBlock* pblock, CWallet& wallet, CReserveKey& reservekey);

/** -minersleep, milliseconds (default 500): the staking thread's pause after
 *  an attempt that found nothing. Written by start-up before other threads
 *  run; read without a lock. */
extern uint32_t nMinerSleep;

/** Seconds the last coinstake search covered; 0 while the staking thread
 *  waits (locked wallet, no peers, initial download). Written by the
 *  staking thread, read by the RPC commands. */
extern std::atomic<int64_t> nLastCoinStakeSearchInterval;
/** The end of the last coinstake search (adjusted time, seconds); 0 until
 *  SignBlock first runs, which sets it to the adjusted time then. Only
 *  SignBlock changes it; declared here so that tests can put it back. */
extern int64_t nLastCoinStakeSearchTime;

/** Accepts a signed proof-of-stake block of the staking thread: refuses
 *  (logged, false) a proof-of-work block, a block whose previous block is
 *  not indexed, a coinstake that fails the proof-of-stake check, and a block
 *  whose previous block is no longer the best. Otherwise sets the wallet's
 *  request count of the block to 0 and hands it to ProcessBlock; true when
 *  it was accepted. Takes cs_main, and cs_wallet inside it. */
bool CheckStake(CBlock* pblock, CWallet& wallet);

/** The staking thread's body ("Kovrel-miner"): mints proof-of-stake blocks
 *  from pwallet until the thread is interrupted, sleeping nMinerSleep ms
 *  after a search that found nothing. */
void ThreadStakeMiner(CWallet* pwallet);

#endif // KOVRELD_MINER_H
