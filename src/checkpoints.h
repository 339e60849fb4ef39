// checkpoints.h - checkpoints that pin the block chain to known blocks.
//
// Owns the hardened checkpoints: a table, compiled in, of main-chain heights
// and the block hash that each of those heights must carry. A block at a
// listed height is accepted only with the listed hash, so every branch that
// reaches a listed height passes through the listed block. The highest listed
// height doubles as the estimate of the chain's length (initial download,
// script-check skipping and relay limits use it).
//
// Tables: the main network has one (row 0 is its genesis block); the test
// network has an empty one; the regression-test network uses the main
// network's. Each operation picks the table of the network selected in the
// chain parameters at the time of the call.
//
// Locks: none. The tables are built during static initialisation from
// constants only and never change afterwards, so every thread reads them
// without a lock. GetLastCheckpoint reads the block map it is given; for
// mapBlockIndex the caller holds cs_main.
//
// The synchronised checkpoints (signed checkpoint messages, their state and
// its own lock) belong to this module as well and live beside the hardened
// table, which they fall back to when reset.
//
// Units: heights are block heights (genesis 0); hashes are block hashes.
#ifndef KOVRELD_CHECKPOINTS_H
#define KOVRELD_CHECKPOINTS_H

#include "uint256.h"

#include <map>

class CBlockIndex;

namespace Checkpoints {

// ===========================================================================
// Hardened checkpoints
// ===========================================================================

/** Block height to the hash the block at that height must have, by height. */
typedef std::map<int, uint256> MapCheckpoints;

/** False only when nHeight is a listed height and hash is not its hash. */
bool CheckHardened(int nHeight, const uint256& hash);

/** The highest listed height; 0 when the table is empty. */
int GetTotalBlocksEstimate();

/** The entry of the highest listed block that mapBlockIndexIn holds, or
 *  null when it holds none. */
CBlockIndex* GetLastCheckpoint(const std::map<uint256, CBlockIndex*>& mapBlockIndexIn);

} // namespace Checkpoints

#endif // KOVRELD_CHECKPOINTS_H
