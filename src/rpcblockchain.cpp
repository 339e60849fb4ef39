// rpcblockchain.cpp - chain query commands: heights, hashes, blocks,
// difficulty, the memory pool and the synchronised checkpoint; the
// difficulty and rate estimates and the block form (rpcblockchain.h).
//
// Handlers of the command table, declared in rpcserver.h. None is
// thread-safe: each runs with cs_main held by the dispatcher.
#include "rpcblockchain.h"

#include "chainparams.h"
#include "checkpoints.h"
#include "core.h"
#include "kernel.h"
#include "main.h"
#include "rpcrawtransaction.h"
#include "rpcserver.h"
#include "serialize.h"
#include "txmempool.h"
#include "util.h"
#include "version.h"

#include <stdexcept>

using namespace json;

// ---------------------------------------------------------------------------
// Difficulty and rate estimates

double GetDifficulty(const CBlockIndex* blockindex)
{
    AssertLockHeld(cs_main);
    if (blockindex == nullptr) {
        if (pindexBest == nullptr)
            return 1.0;
        blockindex = GetLastBlockIndex(pindexBest, false);
    }

    const unsigned int nMantissa = blockindex->nBits & 0x00ffffff;
    if (nMantissa == 0)
        return 0.0;
    int nShift = (blockindex->nBits >> 24) & 0xff;

    double dDiff = 65535.0 / (double)nMantissa;
    while (nShift < 29) {
        dDiff *= 256.0;
        nShift++;
    }
    while (nShift > 29) {
        dDiff /= 256.0;
        nShift--;
    }
    return dDiff;
}

double GetPoWMHashPS()
{
    AssertLockHeld(cs_main);
    if (pindexBest == nullptr || pindexBest->nHeight >= LAST_POW_BLOCK)
        return 0;

    // Exponentially smoothed spacing of the proof-of-work blocks, floored
    // at 30 seconds (so never zero); a time going backwards counts negative.
    int64 nTargetSpacingWork = 30;
    int64 nInterval = 72;  // 71 parts the old spacing, 2 parts the new, over 73
    const CBlockIndex* pindexPrevWork = pindexGenesisBlock;
    for (const CBlockIndex* pindex = pindexGenesisBlock; pindex; pindex = pindex->pnext) {
        if (!pindex->IsProofOfWork())
            continue;
        const int64 nActualSpacingWork = (int64)pindex->nTime - (int64)pindexPrevWork->nTime;
        nTargetSpacingWork = ((nInterval - 1) * nTargetSpacingWork + 2 * nActualSpacingWork) / (nInterval + 1);
        if (nTargetSpacingWork < 30)
            nTargetSpacingWork = 30;
        pindexPrevWork = pindex;
    }

    return GetDifficulty() * 4294.967296 / (double)nTargetSpacingWork;
}

double GetPoSKernelPS()
{
    AssertLockHeld(cs_main);
    static const int nPoSInterval = 72;
    double dStakeKernelsTriedAvg = 0;
    // Sum of up to 72 spans between two stake blocks, each the newer time
    // minus the older: negative when the times went backwards. Kept in 64
    // bits so that no sum of 32-bit spans can overflow.
    int64 nStakesTime = 0;
    int nStakesHandled = 0;

    const CBlockIndex* pindexPrevStake = nullptr;
    for (const CBlockIndex* pindex = pindexBest; pindex && nStakesHandled < nPoSInterval; pindex = pindex->pprev) {
        if (!pindex->IsProofOfStake())
            continue;
        if (pindexPrevStake) {
            dStakeKernelsTriedAvg += GetDifficulty(pindexPrevStake) * 4294967296.0;
            nStakesTime += (int64)pindexPrevStake->nTime - (int64)pindex->nTime;
            nStakesHandled++;
        }
        pindexPrevStake = pindex;
    }

    double result = 0;
    if (nStakesTime)
        result = dStakeKernelsTriedAvg / (double)nStakesTime;

    // Past the second switch-over stake times are masked to 16-second
    // steps, so each step tries 16 kernels' worth of time at once. The tip's
    // time decides (a chain of few stake blocks has no older entry to ask).
    if (TestNet() || (pindexBest && pindexBest->nTime > nHardforkTime2))
        result *= STAKE_TIMESTAMP_MASK + 1;

    return result;
}

// ---------------------------------------------------------------------------
// The block form

// Hex of a 256-bit value without its leading zero digits ("" for zero).
static std::string TrimmedHex(const uint256& n)
{
    std::string str = n.GetHex();
    str.erase(0, str.find_first_not_of('0'));
    return str;
}

Object blockToJSON(const CBlock& block, const CBlockIndex* blockindex, bool fPrintTransactionDetail)
{
    AssertLockHeld(cs_main);
    Object result;
    result.push_back(Pair("hash", block.GetHash().GetHex()));
    int confirmations = -1;
    // Only a block on the main chain is confirmed.
    if (blockindex->IsInMainChain())
        confirmations = nBestHeight - blockindex->nHeight + 1;
    result.push_back(Pair("confirmations", confirmations));
    result.push_back(Pair("size", (int)::GetSerializeSize(block, SER_NETWORK, PROTOCOL_VERSION)));
    result.push_back(Pair("height", blockindex->nHeight));
    result.push_back(Pair("version", block.nVersion));
    result.push_back(Pair("merkleroot", block.hashMerkleRoot.GetHex()));
    result.push_back(Pair("mint", ValueFromAmount(blockindex->nMint)));
    result.push_back(Pair("time", block.nTime));
    result.push_back(Pair("nonce", block.nNonce));
    result.push_back(Pair("bits", strprintf("%08x", block.nBits)));
    result.push_back(Pair("difficulty", GetDifficulty(blockindex)));
    result.push_back(Pair("blocktrust", TrimmedHex(blockindex->GetBlockTrust())));
    result.push_back(Pair("chaintrust", TrimmedHex(blockindex->nChainTrust)));
    if (blockindex->pprev)
        result.push_back(Pair("previousblockhash", blockindex->pprev->GetBlockHash().GetHex()));
    if (blockindex->pnext)
        result.push_back(Pair("nextblockhash", blockindex->pnext->GetBlockHash().GetHex()));

    result.push_back(Pair("flags", strprintf("%s%s", blockindex->IsProofOfStake() ? "proof-of-stake" : "proof-of-work",
                                             blockindex->GeneratedStakeModifier() ? " stake-modifier" : "")));
    result.push_back(Pair("proofhash", blockindex->hashProof.GetHex()));
    result.push_back(Pair("entropybit", (int)blockindex->GetStakeEntropyBit()));
    result.push_back(Pair("modifier", strprintf("%016x", blockindex->nStakeModifier)));

    Array txinfo;
    for (const CTransaction& tx : block.vtx) {
        if (fPrintTransactionDetail) {
            Object entry;
            entry.push_back(Pair("txid", tx.GetHash().GetHex()));
            TxToJSON(tx, 0, entry);
            txinfo.push_back(std::move(entry));
        } else {
            txinfo.push_back(tx.GetHash().GetHex());
        }
    }
    result.push_back(Pair("tx", std::move(txinfo)));

    if (block.IsProofOfStake())
        result.push_back(Pair("signature", HexStr(block.vchBlockSig.begin(), block.vchBlockSig.end())));

    return result;
}

// Reads the block of an index entry with its transactions. A block the
// files no longer hold whole (missing, torn, or not the block the entry
// names) fails the command instead of showing an empty or partial block.
static CBlock ReadBlockOrThrow(const CBlockIndex* pblockindex) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    CBlock block;
    if (!block.ReadFromDisk(pblockindex, true))
        throw JSONRPCError(RPC_MISC_ERROR, "Can't read block from disk");
    return block;
}

// A height parameter of getblockhash and getblockbynumber: its best-chain
// entry.
static CBlockIndex* BestChainEntryAt(const Value& valHeight) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    const int nHeight = valHeight.get_int();
    if (nHeight < 0 || nHeight > nBestHeight)
        throw std::runtime_error("Block number out of range.");
    return FindBlockByHeight(nHeight);
}

// The optional txinfo flag (parameter 1), false when absent.
static bool TxInfoParam(const Array& params)
{
    return params.size() > 1 ? params[1].get_bool() : false;
}

// ---------------------------------------------------------------------------
// Commands

Value getbestblockhash(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getbestblockhash\n"
        "Returns the hash of the best block in the longest block chain.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it

    return hashBestChain.GetHex();
}

Value getblockcount(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getblockcount\n"
        "Returns the number of blocks in the longest block chain.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it

    return nBestHeight;
}

Value getdifficulty(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getdifficulty\n"
        "Returns the difficulty as a multiple of the minimum difficulty.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it

    Object obj;
    obj.push_back(Pair("proof-of-work", GetDifficulty()));
    obj.push_back(Pair("proof-of-stake", GetDifficulty(GetLastBlockIndex(pindexBest, true))));
    return obj;
}

Value getrawmempool(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getrawmempool\n"
        "Returns all transaction ids in the memory pool.";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);

    std::vector<uint256> vtxid;
    mempool.queryHashes(vtxid);

    Array a;
    for (const uint256& hash : vtxid)
        a.push_back(hash.GetHex());
    return a;
}

Value getblock(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getblock <hash> [txinfo]\n"
        "txinfo is optional and prints more detailed transaction information\n"
        "Returns details of the block with the given hash.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it

    // Malformed text is no error of its own: it names a block that is not
    // in the index.
    uint256 hash;
    hash.SetHex(params[0].get_str());

    BlockMap::const_iterator mi = mapBlockIndex.find(hash);
    if (mi == mapBlockIndex.end())
        throw JSONRPCError(RPC_INVALID_ADDRESS_OR_KEY, "Block not found");
    const CBlockIndex* pblockindex = mi->second;
    const CBlock block = ReadBlockOrThrow(pblockindex);
    return blockToJSON(block, pblockindex, TxInfoParam(params));
}

Value getblockbynumber(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getblockbynumber <number> [txinfo]\n"
        "txinfo is optional and prints more detailed transaction information\n"
        "Returns details of the block with the given number.";
    if (fHelp || params.size() < 1 || params.size() > 2)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it

    const CBlockIndex* pblockindex = BestChainEntryAt(params[0]);
    const CBlock block = ReadBlockOrThrow(pblockindex);
    return blockToJSON(block, pblockindex, TxInfoParam(params));
}

Value getblockhash(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getblockhash <index>\n"
        "Returns the hash of the block in the best block chain at <index>.";
    if (fHelp || params.size() != 1)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it

    return BestChainEntryAt(params[0])->GetBlockHash().GetHex();
}

Value getcheckpoint(const Array& params, bool fHelp)
{
    static const char* const strHelp =
        "getcheckpoint\n"
        "Shows the synchronized checkpoint.\n";
    if (fHelp || params.size() != 0)
        throw std::runtime_error(strHelp);
    AssertLockHeld(cs_main); // the dispatcher holds it

    Object result;
    uint256 hashCheckpoint;
    {
        LOCK(Checkpoints::cs_hashSyncCheckpoint);
        hashCheckpoint = Checkpoints::hashSyncCheckpoint;
    }
    BlockMap::const_iterator mi = mapBlockIndex.find(hashCheckpoint);
    // The checkpoint names a block of the index whenever a chain is loaded;
    // anything else is reported, not followed.
    if (mi == mapBlockIndex.end() || mi->second == nullptr)
        throw JSONRPCError(RPC_MISC_ERROR, "Synchronized checkpoint block not in the block index");
    const CBlockIndex* pindexCheckpoint = mi->second;

    result.push_back(Pair("synccheckpoint", hashCheckpoint.GetHex()));
    result.push_back(Pair("height", pindexCheckpoint->nHeight));
    result.push_back(Pair("timestamp", DateTimeStrFormat("%Y-%m-%d %H:%M:%S UTC", pindexCheckpoint->GetBlockTime())));

    switch (CheckpointsMode) {
    case Checkpoints::STRICT:
        result.push_back(Pair("policy", "strict"));
        break;
    case Checkpoints::ADVISORY:
        result.push_back(Pair("policy", "advisory"));
        break;
    case Checkpoints::PERMISSIVE:
        result.push_back(Pair("policy", "permissive"));
        break;
    }

    if (mapArgs.count("-checkpointkey"))
        result.push_back(Pair("checkpointmaster", true));

    return result;
}
