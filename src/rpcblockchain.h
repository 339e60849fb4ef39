// rpcblockchain.h - the difficulty and network-rate estimates and the JSON
// form of a block, shared by the chain query commands (rpcblockchain.cpp)
// and the status and mining commands. The command handlers themselves are
// declared with the others in rpcserver.h.
//
// Owns no state: everything is read from the block tree and the best-chain
// globals (main.h).
//
// Locks: every function here reads the block tree, so it requires cs_main
// (the dispatcher holds it for every command not marked thread-safe).
//
// Units: difficulty is a multiple of the difficulty of the compact target
// 0x1d00ffff (1.0); GetPoWMHashPS is in millions of hashes per second;
// GetPoSKernelPS in stake kernels tried per second; times in seconds.
//
// Block object members, in this order: "hash", "confirmations" (-1 off the
// main chain), "size", "height", "version", "merkleroot", "mint" (real),
// "time", "nonce", "bits" ("%08x"), "difficulty" (real), "blocktrust",
// "chaintrust" (hex without leading zeros), "previousblockhash" (not for
// genesis), "nextblockhash" (main chain below the tip only), "flags",
// "proofhash", "entropybit", "modifier" ("%016x"), "tx", "signature" (proof
// of stake only). "hash", "size", "version", "merkleroot", "time", "nonce",
// "bits", "tx" and "signature" come from the block as read, the rest from
// its index entry.
#ifndef KOVRELD_RPCBLOCKCHAIN_H
#define KOVRELD_RPCBLOCKCHAIN_H

#include "json.h"
#include "sync.h"

class CBlock;
class CBlockIndex;

extern CCriticalSection cs_main; // the chain's lock (main.h)

// The difficulty of an entry's compact target: 65535 * 256^(29 - exponent)
// / mantissa. Null asks for the latest proof-of-work entry of the best chain
// (1.0 before a chain is loaded). A zero mantissa (a target no block can
// meet, which no valid block carries) gives 0.0: every result stays finite,
// so no caller computes or prints an infinity.
double GetDifficulty(const CBlockIndex* blockindex = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

// Proof-of-work hash rate of the network: the latest proof-of-work
// difficulty * 2^32 / 10^6 over the smoothed spacing of the best chain's
// proof-of-work blocks (at least 30 seconds). 0 once the best height has
// reached LAST_POW_BLOCK, and before a chain is loaded. Walks the whole best
// chain.
double GetPoWMHashPS() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

// Stake kernels tried per second by the network, from up to 72 intervals
// between the best chain's latest proof-of-stake blocks; 0 when their times
// never differ. Scaled by 16 on the test network and, elsewhere, when the
// best block's time is past nHardforkTime2.
double GetPoSKernelPS() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

// The block object of block, whose index entry is blockindex. With
// fPrintTransactionDetail each element of "tx" is an object: "txid" followed
// by the transaction form of rpcrawtransaction.h, which starts with "txid"
// again; without it, the transaction id.
json::Object blockToJSON(const CBlock& block, const CBlockIndex* blockindex, bool fPrintTransactionDetail)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main);

#endif // KOVRELD_RPCBLOCKCHAIN_H
