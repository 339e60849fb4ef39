// checkpoints.h - checkpoints that pin the block chain to known blocks.
//
// Owns two kinds of checkpoint.
//
// Hardened checkpoints: a table, compiled in, of main-chain heights and the
// block hash that each of those heights must carry. A block at a listed
// height is accepted only with the listed hash, so every branch that reaches
// a listed height passes through the listed block. The highest listed height
// doubles as the estimate of the chain's length (initial download,
// script-check skipping and relay limits use it). The main network has a
// table (row 0 is its genesis block); the test network has an empty one; the
// regression-test network uses the main network's. Each operation picks the
// table of the network selected in the chain parameters at the time of the
// call. The tables are built during static initialisation from constants
// only and never change, so every thread reads them without a lock.
//
// Synchronised checkpoints: a block hash signed with the checkpoint master
// key (CSyncCheckpoint) and spread to peers in the "checkpoint" message. The
// node keeps one current checkpoint (hashSyncCheckpoint, stored in the
// database as "hashSyncCheckpoint") and at most one pending checkpoint whose
// block it does not hold yet. A new checkpoint is taken only when its
// signature verifies under the master key and its block descends from the
// current one; the best chain is switched to it when needed. Block
// acceptance asks CheckSync whether a new block descends from the current
// checkpoint; the policy CheckpointsMode (from -cppolicy) decides there what
// a failure means. A node given the master private key (-checkpointkey)
// signs the best-chain block nCheckpointSpan blocks below its best block
// after each block it accepts from a peer, and relays it.
//
// Locks:
//  - cs_hashSyncCheckpoint guards hashSyncCheckpoint, the pending checkpoint,
//    checkpointMessage, its pending twin and hashInvalidCheckpoint.
//  - Every operation that reads mapBlockIndex, orphan blocks or pindexBest,
//    or switches the best chain, runs with cs_main held by its caller.
//  - Order: cs_main, then cs_hashSyncCheckpoint, then cs_vNodes, then a
//    peer's cs_vSend. Peers are reached only through the chain's peer
//    interface (main.h, CChainPeers): the relay of a checkpoint and the
//    requests to its sender run there, synchronously, in this order. A
//    peer's hashCheckpointKnown is read and written under that peer's
//    cs_vSend (RelayCheckpointTo, main_net.h, takes it; the "checkpoint"
//    handler that records a received checkpoint does the same).
//  - strMasterPrivKey is written once by start-up before other threads run.
//  - The chain hooks (SetChainHooks) are installed before other threads run.
//
// Invariants: whenever blocks are accepted, hashSyncCheckpoint names a block
// of mapBlockIndex (the loader checks it at start); the code here still
// treats a missing entry as an error, never as an assertion. A pending
// checkpoint, when set, names a block not in mapBlockIndex at the time it
// was recorded.
//
// Units: heights are block heights (genesis 0); hashes are block hashes.
//
// Callers must not: call the operations annotated
// EXCLUSIVE_LOCKS_REQUIRED(cs_main) without it, or take cs_main while holding
// cs_hashSyncCheckpoint.
#ifndef KOVRELD_CHECKPOINTS_H
#define KOVRELD_CHECKPOINTS_H

#include "core.h"
#include "serialize.h"
#include "sync.h"
#include "uint256.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

class CBlock;
class CBlockIndex;
class CNode;
class CTxDB;

// The chain's lock (main.h), named here for the annotations.
extern CCriticalSection cs_main;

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
CBlockIndex* GetLastCheckpoint(const BlockMap& mapBlockIndexIn);

// ===========================================================================
// Synchronised checkpoints
// ===========================================================================

/** What block acceptance does with a block that fails CheckSync. */
enum CPMode {
    STRICT = 0,     // reject it
    ADVISORY = 1,   // accept it and raise a warning
    PERMISSIVE = 2, // accept it silently
};

} // namespace Checkpoints

/** The checkpoint policy, set by start-up from -cppolicy ("strict",
 *  "advisory", "permissive"; anything else is strict) before other threads
 *  run. Read by block acceptance and the "getcheckpoint" report; the
 *  checkpoint operations themselves work the same in every mode. */
extern Checkpoints::CPMode CheckpointsMode;

/** The signed content of a synchronised checkpoint.
 *
 *  Serialized form (SER_NETWORK, PROTOCOL_VERSION), 36 bytes:
 *    nVersion        4  signed, little-endian
 *    hashCheckpoint 32  in uint256 byte order (least significant first) */
class CUnsignedSyncCheckpoint
{
public:
    int nVersion;           // 1 in every checkpoint made here; any value is taken on receipt
    uint256 hashCheckpoint; // the checkpointed block

    CUnsignedSyncCheckpoint() { SetNull(); }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(this->nVersion);
        READWRITE(hashCheckpoint);
    }

    void SetNull()
    {
        nVersion = 1;
        hashCheckpoint = 0;
    }
};

/** A synchronised checkpoint as it travels: the signed bytes and the
 *  signature. The unsigned fields are filled from vchMsg by CheckSignature
 *  (they never travel on their own).
 *
 *  Payload of the peer message "checkpoint": vchMsg, then vchSig, each a
 *  compact-size length followed by its bytes. vchMsg is the serialized
 *  CUnsignedSyncCheckpoint exactly as the signer produced it (bytes after
 *  the first 36 are carried and ignored); vchSig is a DER ECDSA signature
 *  (secp256k1) by the master key over Hash(vchMsg). */
class CSyncCheckpoint : public CUnsignedSyncCheckpoint
{
public:
    /** The master public key (65 bytes, uncompressed) as 130 hex digits: the
     *  main network's alert key, used on every network. */
    static const std::string strMasterPubKey;
    /** The master private key as hex digits of its DER form; empty unless
     *  SetCheckpointPrivKey accepted a key. */
    static std::string strMasterPrivKey;

    std::vector<unsigned char> vchMsg;
    std::vector<unsigned char> vchSig;

    CSyncCheckpoint() { SetNull(); }

    ADD_SERIALIZE_METHODS

    template <typename Stream, typename Operation>
    void SerializationOp(Stream& s, Operation ser_action, int nType, int nVersion)
    {
        READWRITE(vchMsg);
        READWRITE(vchSig);
    }

    void SetNull()
    {
        CUnsignedSyncCheckpoint::SetNull();
        vchMsg.clear();
        vchSig.clear();
    }

    bool IsNull() const { return hashCheckpoint == 0; }

    /** Verifies vchSig under the master key over Hash(vchMsg) and, when it
     *  verifies, reads nVersion and hashCheckpoint from vchMsg. A verified
     *  vchMsg shorter than 36 bytes throws the stream's end-of-data failure
     *  (std::ios_base::failure). No lock. */
    bool CheckSignature();

    /** Takes this checkpoint (from pfrom, or made here when null): checks the
     *  signature, makes it pending when its block is unknown (asking pfrom
     *  for the blocks up to it), otherwise validates it against the current
     *  checkpoint, switches the best chain to its block when needed and
     *  stores it. True only when it became the current checkpoint; the
     *  caller then relays it. */
    bool ProcessSyncCheckpoint(CNode* pfrom) EXCLUSIVE_LOCKS_REQUIRED(cs_main);
};

namespace Checkpoints {

/** Depth below the best block at which a signing node checkpoints. */
static const int nCheckpointSpan = 500;

extern CCriticalSection cs_hashSyncCheckpoint;
/** The current checkpoint; zero until the block-index loader sets it. */
extern uint256 hashSyncCheckpoint GUARDED_BY(cs_hashSyncCheckpoint);
/** The message of the current checkpoint; null after start until one is
 *  accepted (the message itself is not stored). */
extern CSyncCheckpoint checkpointMessage GUARDED_BY(cs_hashSyncCheckpoint);
/** The last checkpoint found conflicting with the current one, or whose
 *  branch could not become the best chain; zero when none. Never cleared. */
extern uint256 hashInvalidCheckpoint GUARDED_BY(cs_hashSyncCheckpoint);

/** Stores hash as the current checkpoint in one committed batch, then sets
 *  hashSyncCheckpoint. */
bool WriteSyncCheckpoint(const uint256& hashCheckpoint) EXCLUSIVE_LOCKS_REQUIRED(cs_hashSyncCheckpoint);

/** Whether hashCheckpoint may replace the current checkpoint: both blocks
 *  are indexed and it descends from the current one. A conflicting or
 *  non-descendant one is recorded in hashInvalidCheckpoint; an older one of
 *  the current chain (or the same) is refused silently. */
bool ValidateSyncCheckpoint(const uint256& hashCheckpoint) EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_hashSyncCheckpoint);

/** Takes up the pending checkpoint once its block is indexed (validating,
 *  switching, storing and relaying it as a received one); true when it
 *  became current. Called after every accepted block. */
bool AcceptPendingSyncCheckpoint() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** The block a signing node checkpoints next: the best-chain block
 *  nCheckpointSpan below the best block, or the genesis block while the
 *  chain is shorter. */
uint256 AutoSelectSyncCheckpoint() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Signs hashCheckpoint with the master private key, processes it as a
 *  checkpoint of this node and relays it to every peer. */
bool SendSyncCheckpoint(uint256 hashCheckpoint) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Whether a block hashBlock with parent pindexPrev (not null) may join the
 *  chain under the current checkpoint: above the checkpoint's height it
 *  must descend from it, at its height it must be it, below it it must be
 *  indexed already. Always true on the test network. Remembers the last
 *  parent found to descend from the checkpoint, so that a chain growing from
 *  it costs one step per block, not a walk back to the checkpoint. */
bool CheckSync(const uint256& hashBlock, const CBlockIndex* pindexPrev) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Falls back to the main network's hardened checkpoints: makes the highest
 *  listed block on the best chain (or the genesis block) current, switching
 *  to the highest listed block when it is indexed off the best chain and
 *  leaving it pending when it is not indexed. */
bool ResetSyncCheckpoint() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Whether hashBlock is the block the pending checkpoint waits for (itself,
 *  or the block its orphan chain waits for). */
bool WantedByPendingSyncCheckpoint(uint256 hashBlock) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Asks pfrom (may be null) for the pending checkpoint's block when it is
 *  neither indexed nor an orphan. */
void AskForPendingSyncCheckpoint(CNode* pfrom) EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** The entry of the current checkpoint, or null (logged) when it is not
 *  indexed. */
CBlockIndex* GetLastSyncCheckpoint() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** Takes the master private key (hex of its DER form) when it can sign and
 *  its public key is the master public key; otherwise false and no key is
 *  kept. Called once by start-up, before other threads run. */
bool SetCheckpointPrivKey(std::string strPrivKey);

/** Forgets every synchronised checkpoint (hashes zero, messages null), as
 *  in a fresh process. For tests and tools. */
void ClearSyncCheckpointState() EXCLUSIVE_LOCKS_REQUIRED(cs_main);

/** What the synchronised checkpoints need from block acceptance and the
 *  best-chain code. The chain module installs them before other threads
 *  run; until then a best-chain switch fails and no orphan is known. */
struct CChainHooks {
    /** Makes pindexNew, whose block (read with its transactions) is given,
     *  the best block, writing through txdb. Caller holds cs_main. */
    std::function<bool(CTxDB& txdb, CBlock& block, CBlockIndex* pindexNew)> SetBestChain;
    /** When an orphan block is held under hash: true, with hashWantedRet set
     *  to the block its orphan chain waits for. Caller holds cs_main. */
    std::function<bool(const uint256& hash, uint256& hashWantedRet)> FindOrphan;
};

/** Installs hooks; returns the previous ones. */
CChainHooks SetChainHooks(const CChainHooks& hooks);

} // namespace Checkpoints

#endif // KOVRELD_CHECKPOINTS_H
