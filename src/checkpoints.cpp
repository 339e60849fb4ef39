// checkpoints.cpp - the hardened checkpoint tables and their lookups, and
// the synchronised checkpoints: their state, checks, storage and relay. See
// checkpoints.h for the contract.
#include "checkpoints.h"

#include "chainparams.h"
#include "hash.h"
#include "key.h"
#include "main.h"
#include "protocol.h"
#include "txdb-leveldb.h"
#include "util.h"
#include "version.h"

#include <openssl/crypto.h>

namespace Checkpoints {

namespace {

// The main network's table (also used by the regression-test network).
// Row 0 is the main network's genesis block hash. Every other hash is
// the double SHA-256 of the text "Kovrel checkpoint <height>": no block can
// carry one, so the main chain is locked at these heights.
const MapCheckpoints mapCheckpoints = {
    {      0, uint256("0x4db398d7d3ba3d9f0e40c4e1758916717f59a44acdba739f7ed67e6a55f25d41")},
    { 100000, uint256("0xe566cf07e4981d96a9115fd0181adabb1344f38ea3f428a38510078b32c4e5ec")},
    { 200000, uint256("0x9688e2732d01462cad617d1a5868849fbf7428e80c4ae1eb672a434e87b81d69")},
    { 240212, uint256("0x9c85b1a7053d6d97e75ea8cad498f6d82729d704a42875cbb98c36e612c24757")},
    { 300000, uint256("0x2bfc3c2cfea3bfdfa9630e8488587e990e3b4f8ed2f7b30322a39c68d6346fec")},
    { 400001, uint256("0x6a1893a7ce939fdb8770b35c403d2b657663c6a37be49d5504d88a5b1fdde66b")},
    { 500000, uint256("0x7cb708042391985bbdb4357e1e7d82b61c2808a48019bf2293029ef62598482f")},
    { 600000, uint256("0x81c407dc49f754b45e79fb6ace483733f44ec5a5eab924654c6d4119e0114a29")},
    { 700000, uint256("0x4dba6412f907012570978487d212727f45f9443009c22739616b88e4285936bd")},
    { 800000, uint256("0x44b284deccda9a4d97567489151d42d885b8f245519f7b9c437338cb1e0e15f9")},
    { 900000, uint256("0xfe73a5077672fc078bcd6751ed579e2baa6f929580d627631cae6faa27ccc9ab")},
    {1000000, uint256("0x21c96191db32d8f918601f790d549a2e28e4b4ae9ec32ea0fc9c92beab51f297")},
    {1100000, uint256("0xcaa0d9d8f4b5cd471745ddca2a0461cd67718f1f77fd3dd4b3269bb78d23b63d")},
    {1200000, uint256("0x0f3c20662f08c209e2a48bf27f2ae95ccf9dbf9718be7e080e59e5b6488221a4")},
    {1300000, uint256("0x106c2510f42b0faddd19dbe0a7976fa0176858fa5dba06139b00f24039fb4193")},
    {1400003, uint256("0x6316b7c2eb6aa59d2be6a6b7b3ad4e2a0d270b83bf609199f491a363c90b6ad3")},
    {1500000, uint256("0x593aa88af722637e9e02de566df9aa95f775ce080d45deb1453f62cec40d0a0b")},
    {1600000, uint256("0x2a4216f4701ff32ae421a4f1fa369f8ab2f71b954d1e9ca957cadc4544b81819")},
    {1700000, uint256("0x29e304072fa4bf2ffcff667d862a2657ec976dfbb0253af6cc458228ab6c2f90")},
    {1800000, uint256("0xab3c81677db44e403db761c70bb7fad58bfa967ca8504caee1cae8e8d0ac9c2f")},
    {1900120, uint256("0xe4ee7c4047d6c3d9fb0dd63244ab5b57947a2c3fb66313c322467cd903616dac")},
    {2000000, uint256("0xba3a7889551bc32fd8c4a27083c1228282f3ed885bf34624a57682671966c861")},
    {2100000, uint256("0x19ca27282fef6f0f658eabeb0ab6f58c174d11b7bc26c7c6cf76030de26f986e")},
    {2200000, uint256("0x99045ec3ab17b71e7a3ffb752cd2d7af3fc6fbc95c38b2e3ffbf495e84113a93")},
    {2300050, uint256("0x6f86c17bebb4c90f424057ce2c1ca00ab5c4a5a00a192159e61cee9aa52f0120")},
    {2400000, uint256("0x0dc5274aaeca7148ac97c021dd21243a08d25b0a8411910614e3f27900b3ea1f")},
    {2500000, uint256("0x2e52e5d4f637719edc2c5fdcf6016c9afe2bc0f6362bd93619757fa0e1c90d54")},
    {2600000, uint256("0xb24eb4d52ecd8f3992489efc231a9e88d89fbc17d775877d1832554ccc1864dc")},
    {2650000, uint256("0x5e5004b151227e17dc9b74197188ef1d27399be68526ce87bd166b6449936fb0")},
    {2700007, uint256("0x9a0b97941baec78e8aca4dd32cc1afc34ea2d0316875a388ad902eaba05428c1")},
    {2800000, uint256("0xb88ae161afce1f51df64f3f622003e6324cdc7d5732cbe319c02435c2bb53316")},
    {2900000, uint256("0x5de89ec9da139f01fa9078839aad186985e499570eb62da285a8fc522d7c4aab")},
    {3000000, uint256("0x0b991a4de3416d4bfcb883d4fbcc298ddc42e388f5baa28c8a056d39d0d18df5")},
    {3050000, uint256("0x33c330c4925930ad27649aba9890d91c8d67ac6ebb0addcedc12fe1d142107af")},
    {3100000, uint256("0xc59afa2f016f5f8bbc2f1a1cb7badeeae6ed303bdda3642f641ce1cfaf0d1bef")},
    {3137788, uint256("0xcc9b668e2dc4dd400cb1d46b926987eb6c66a88aa39256a01d8ef7ef7c2f92d6")},
};

// The test network locks nothing in.
const MapCheckpoints mapCheckpointsTestnet;

const MapCheckpoints& SelectedTable()
{
    return Params().NetworkID() == CChainParams::TESTNET ? mapCheckpointsTestnet : mapCheckpoints;
}

} // namespace

bool CheckHardened(int nHeight, const uint256& hash)
{
    const MapCheckpoints& checkpoints = SelectedTable();
    MapCheckpoints::const_iterator i = checkpoints.find(nHeight);
    if (i == checkpoints.end())
        return true;
    return hash == i->second;
}

int GetTotalBlocksEstimate()
{
    const MapCheckpoints& checkpoints = SelectedTable();
    if (checkpoints.empty())
        return 0;
    return checkpoints.rbegin()->first;
}

CBlockIndex* GetLastCheckpoint(const BlockMap& mapBlockIndexIn)
{
    const MapCheckpoints& checkpoints = SelectedTable();
    for (MapCheckpoints::const_reverse_iterator i = checkpoints.rbegin(); i != checkpoints.rend(); ++i) {
        BlockMap::const_iterator t = mapBlockIndexIn.find(i->second);
        if (t != mapBlockIndexIn.end())
            return t->second;
    }
    return nullptr;
}

} // namespace Checkpoints

// ===========================================================================
// Synchronised checkpoints
// ===========================================================================

Checkpoints::CPMode CheckpointsMode = Checkpoints::STRICT;

const std::string CSyncCheckpoint::strMasterPubKey =
    "04dc14caded511630af1dd18764fd4650c9779b10a4ec6346676809e5fea77bda66ad97be5db74cb6c8c84c394"
    "b36294094755cd244dcef4bf04a72e0e8e244b83";

std::string CSyncCheckpoint::strMasterPrivKey = "";

namespace Checkpoints {

CCriticalSection cs_hashSyncCheckpoint;
uint256 hashSyncCheckpoint GUARDED_BY(cs_hashSyncCheckpoint) = 0;
CSyncCheckpoint checkpointMessage GUARDED_BY(cs_hashSyncCheckpoint);
uint256 hashInvalidCheckpoint GUARDED_BY(cs_hashSyncCheckpoint) = 0;

namespace {

// A checkpoint whose block is not indexed yet, and its message (null when
// the pending hash came from the hardened table).
uint256 hashPendingCheckpoint GUARDED_BY(cs_hashSyncCheckpoint) = 0;
CSyncCheckpoint checkpointMessagePending GUARDED_BY(cs_hashSyncCheckpoint);

CChainHooks chainHooks;

// The last block found to descend from the current checkpoint (or to be
// it), remembered by CheckSync so that a chain growing from it is checked in
// one step instead of a walk back to the checkpoint. It is valid only while
// hashSyncDescendantOf names the current checkpoint; its hash is kept beside
// the pointer, so that an entry freed and replaced (a reloaded index) is
// never taken for it. A block's ancestry never changes, so nothing else
// invalidates it. Guarded by cs_hashSyncCheckpoint.
const CBlockIndex* pindexSyncDescendant = nullptr;
uint256 hashSyncDescendant = 0;
uint256 hashSyncDescendantOf = 0;

const CPubKey& MasterPubKey()
{
    static const CPubKey pubkey(ParseHex(CSyncCheckpoint::strMasterPubKey));
    return pubkey;
}

// The 36 signed bytes of a checkpoint of hash made by this node.
std::vector<unsigned char> UnsignedBytes(const uint256& hash)
{
    CUnsignedSyncCheckpoint unsignedCheckpoint;
    unsignedCheckpoint.nVersion = 1;
    unsignedCheckpoint.hashCheckpoint = hash;
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << unsignedCheckpoint;
    return std::vector<unsigned char>(ss.begin(), ss.end());
}

// Loads a private key given as hex digits of its DER form, uncompressed. The
// result is not tested: a key that does not load stays invalid and cannot
// sign. The decoded bytes are wiped.
CKey LoadPrivKey(const std::string& strPrivKey)
{
    std::vector<unsigned char> vchDecoded = ParseHex(strPrivKey);
    CPrivKey privkey(vchDecoded.begin(), vchDecoded.end());
    if (!vchDecoded.empty())
        OPENSSL_cleanse(vchDecoded.data(), vchDecoded.size());
    CKey key;
    key.SetPrivKey(privkey, false);
    return key;
}

// The entry of hash in the block index, or null.
CBlockIndex* LookupIndex(const uint256& hash) EXCLUSIVE_LOCKS_REQUIRED(cs_main)
{
    BlockMap::const_iterator mi = mapBlockIndex.find(hash);
    return mi == mapBlockIndex.end() ? nullptr : mi->second;
}

// Reads pindex's block with its transactions and makes it the best block.
// pszWho names the caller in the failure texts; fSetInvalid records hash as
// an invalid checkpoint when the switch itself fails.
bool SwitchBestChain(CTxDB& txdb, CBlockIndex* pindex, const char* pszWho, const char* pszWhat, bool fSetInvalid)
    EXCLUSIVE_LOCKS_REQUIRED(cs_main, cs_hashSyncCheckpoint)
{
    const uint256 hash = pindex->GetBlockHash();
    CBlock block;
    if (!block.ReadFromDisk(pindex, true))
        return error("%s: ReadFromDisk failed for %s %s", pszWho, pszWhat, hash.ToString());
    bool fSwitched = false;
    if (chainHooks.SetBestChain)
        fSwitched = chainHooks.SetBestChain(txdb, block, pindex);
    else
        error("%s: no best-chain switch is installed", pszWho);
    if (!fSwitched) {
        if (fSetInvalid)
            hashInvalidCheckpoint = hash;
        return error("%s: SetBestChain failed for %s %s", pszWho, pszWhat, hash.ToString());
    }
    return true;
}

// Whether an orphan block is held under hash; hashWantedRet gets the block
// its orphan chain waits for.
bool FindOrphan(const uint256& hash, uint256& hashWantedRet)
{
    return chainHooks.FindOrphan && chainHooks.FindOrphan(hash, hashWantedRet);
}

} // namespace

CChainHooks SetChainHooks(const CChainHooks& hooks)
{
    CChainHooks prev = chainHooks;
    chainHooks = hooks;
    return prev;
}

void ClearSyncCheckpointState()
{
    LOCK(cs_hashSyncCheckpoint);
    hashSyncCheckpoint = 0;
    hashPendingCheckpoint = 0;
    hashInvalidCheckpoint = 0;
    checkpointMessage.SetNull();
    checkpointMessagePending.SetNull();
    pindexSyncDescendant = nullptr;
    hashSyncDescendant = 0;
    hashSyncDescendantOf = 0;
}

bool WriteSyncCheckpoint(const uint256& hashCheckpoint)
{
    CTxDB txdb("r+");
    txdb.TxnBegin();
    if (!txdb.WriteSyncCheckpoint(hashCheckpoint)) {
        txdb.TxnAbort();
        return error("WriteSyncCheckpoint(): failed to write to db sync checkpoint %s", hashCheckpoint.ToString());
    }
    if (!txdb.TxnCommit())
        return error("WriteSyncCheckpoint(): failed to commit to db sync checkpoint %s", hashCheckpoint.ToString());
    hashSyncCheckpoint = hashCheckpoint;
    return true;
}

bool ValidateSyncCheckpoint(const uint256& hashCheckpoint)
{
    const CBlockIndex* pindexSyncCheckpoint = LookupIndex(hashSyncCheckpoint);
    if (pindexSyncCheckpoint == nullptr)
        return error("ValidateSyncCheckpoint: block index missing for current sync-checkpoint %s", hashSyncCheckpoint.ToString());
    const CBlockIndex* pindexCheckpointRecv = LookupIndex(hashCheckpoint);
    if (pindexCheckpointRecv == nullptr)
        return error("ValidateSyncCheckpoint: block index missing for received sync-checkpoint %s", hashCheckpoint.ToString());

    if (pindexCheckpointRecv->nHeight <= pindexSyncCheckpoint->nHeight) {
        // Not above the current checkpoint: it must be an older checkpoint
        // of the current chain, which changes nothing.
        const CBlockIndex* pindex = pindexSyncCheckpoint;
        while (pindex->nHeight > pindexCheckpointRecv->nHeight) {
            pindex = pindex->pprev;
            if (pindex == nullptr)
                return error("ValidateSyncCheckpoint: pprev null - block index structure failure");
        }
        if (pindex->GetBlockHash() == hashCheckpoint)
            return false;
        hashInvalidCheckpoint = hashCheckpoint;
        return error("ValidateSyncCheckpoint: new sync-checkpoint %s is conflicting with current sync-checkpoint %s",
                     hashCheckpoint.ToString(), hashSyncCheckpoint.ToString());
    }

    // Above the current checkpoint: it must descend from it.
    const CBlockIndex* pindex = pindexCheckpointRecv;
    while (pindex->nHeight > pindexSyncCheckpoint->nHeight) {
        pindex = pindex->pprev;
        if (pindex == nullptr)
            return error("ValidateSyncCheckpoint: pprev2 null - block index structure failure");
    }
    if (pindex->GetBlockHash() != hashSyncCheckpoint) {
        hashInvalidCheckpoint = hashCheckpoint;
        return error("ValidateSyncCheckpoint: new sync-checkpoint %s is not a descendant of current sync-checkpoint %s",
                     hashCheckpoint.ToString(), hashSyncCheckpoint.ToString());
    }
    return true;
}

bool AcceptPendingSyncCheckpoint()
{
    LOCK(cs_hashSyncCheckpoint);
    if (hashPendingCheckpoint == 0)
        return false;
    CBlockIndex* pindexPending = LookupIndex(hashPendingCheckpoint);
    if (pindexPending == nullptr)
        return false;

    if (!ValidateSyncCheckpoint(hashPendingCheckpoint)) {
        hashPendingCheckpoint = 0;
        checkpointMessagePending.SetNull();
        return false;
    }

    CTxDB txdb("r+");
    if (!pindexPending->IsInMainChain() &&
        !SwitchBestChain(txdb, pindexPending, "AcceptPendingSyncCheckpoint", "sync checkpoint", true))
        return false;

    if (!WriteSyncCheckpoint(hashPendingCheckpoint))
        return error("AcceptPendingSyncCheckpoint(): failed to write sync checkpoint %s", hashPendingCheckpoint.ToString());

    hashPendingCheckpoint = 0;
    checkpointMessage = checkpointMessagePending;
    checkpointMessagePending.SetNull();
    LogPrintf("AcceptPendingSyncCheckpoint : sync-checkpoint at %s\n", hashSyncCheckpoint.ToString());

    // A pending checkpoint from the hardened table has no message to relay.
    if (!checkpointMessage.IsNull())
        RelayCheckpointToPeers(checkpointMessage);
    return true;
}

uint256 AutoSelectSyncCheckpoint()
{
    const CBlockIndex* pindex = pindexBest;
    if (pindex == nullptr)
        return Params().HashGenesisBlock();
    while (pindex->pprev && pindex->nHeight + nCheckpointSpan > nBestHeight)
        pindex = pindex->pprev;
    return pindex->GetBlockHash();
}

bool SendSyncCheckpoint(uint256 hashCheckpoint)
{
    CSyncCheckpoint checkpoint;
    checkpoint.hashCheckpoint = hashCheckpoint;
    checkpoint.vchMsg = UnsignedBytes(hashCheckpoint);

    if (CSyncCheckpoint::strMasterPrivKey.empty())
        return error("SendSyncCheckpoint: Checkpoint master key unavailable.");
    const CKey key = LoadPrivKey(CSyncCheckpoint::strMasterPrivKey);
    if (!key.Sign(Hash(checkpoint.vchMsg.begin(), checkpoint.vchMsg.end()), checkpoint.vchSig))
        return error("SendSyncCheckpoint: Unable to sign checkpoint, check private key?");

    if (!checkpoint.ProcessSyncCheckpoint(nullptr)) {
        LogPrintf("WARNING: SendSyncCheckpoint: Failed to process checkpoint.\n");
        return false;
    }

    RelayCheckpointToPeers(checkpoint);
    return true;
}

bool CheckSync(const uint256& hashBlock, const CBlockIndex* pindexPrev)
{
    // The test network has no checkpoints to keep to.
    if (Params().NetworkID() == CChainParams::TESTNET)
        return true;

    const int nHeight = pindexPrev->nHeight + 1;

    LOCK(cs_hashSyncCheckpoint);
    const CBlockIndex* pindexSync = LookupIndex(hashSyncCheckpoint);
    if (pindexSync == nullptr)
        return error("CheckSync: block index missing for current sync-checkpoint %s", hashSyncCheckpoint.ToString());

    if (nHeight > pindexSync->nHeight) {
        // Only descendants of the checkpoint pass. The walk back stops early
        // at the last block found to descend from it, so that extending the
        // chain costs one step however far the checkpoint lies behind.
        const bool fMemo = pindexSyncDescendant != nullptr && hashSyncDescendantOf == hashSyncCheckpoint;
        const CBlockIndex* pindex = pindexPrev;
        bool fDescends = false;
        while (pindex->nHeight > pindexSync->nHeight) {
            if (fMemo && pindex == pindexSyncDescendant && pindex->GetBlockHash() == hashSyncDescendant) {
                fDescends = true;
                break;
            }
            pindex = pindex->pprev;
            if (pindex == nullptr)
                return error("CheckSync: pprev null - block index structure failure");
        }
        if (!fDescends && (pindex->nHeight != pindexSync->nHeight || pindex->GetBlockHash() != hashSyncCheckpoint))
            return false;
        if (pindexPrev->phashBlock == nullptr)
            return true; // not an entry of the index: nothing to remember it by
        pindexSyncDescendant = pindexPrev;
        hashSyncDescendant = pindexPrev->GetBlockHash();
        hashSyncDescendantOf = hashSyncCheckpoint;
        return true;
    }
    if (nHeight == pindexSync->nHeight)
        return hashBlock == hashSyncCheckpoint;
    // Below the checkpoint only blocks already known may arrive again.
    return mapBlockIndex.count(hashBlock) != 0;
}

bool ResetSyncCheckpoint()
{
    LOCK(cs_hashSyncCheckpoint);

    // Always the main network's table: only the main network resets.
    const uint256& hashHighest = mapCheckpoints.rbegin()->second;
    CBlockIndex* pindexHighest = LookupIndex(hashHighest);
    if (pindexHighest != nullptr && !pindexHighest->IsInMainChain()) {
        LogPrintf("ResetSyncCheckpoint: SetBestChain to hardened checkpoint %s\n", hashHighest.ToString());
        CTxDB txdb("r+");
        if (!SwitchBestChain(txdb, pindexHighest, "ResetSyncCheckpoint", "hardened checkpoint", false))
            return false;
    } else if (pindexHighest == nullptr) {
        hashPendingCheckpoint = hashHighest;
        checkpointMessagePending.SetNull();
        LogPrintf("ResetSyncCheckpoint: pending for sync-checkpoint %s\n", hashPendingCheckpoint.ToString());
    }

    for (MapCheckpoints::const_reverse_iterator i = mapCheckpoints.rbegin(); i != mapCheckpoints.rend(); ++i) {
        const uint256& hash = i->second;
        const CBlockIndex* pindex = LookupIndex(hash);
        if (pindex != nullptr && pindex->IsInMainChain()) {
            if (!WriteSyncCheckpoint(hash))
                return error("ResetSyncCheckpoint: failed to write sync checkpoint %s", hash.ToString());
            LogPrintf("ResetSyncCheckpoint: sync-checkpoint reset to %s\n", hashSyncCheckpoint.ToString());
            return true;
        }
    }

    if (!WriteSyncCheckpoint(Params().HashGenesisBlock()))
        return error("ResetSyncCheckpoint: failed to write sync checkpoint genesis block");
    LogPrintf("ResetSyncCheckpoint: sync-checkpoint reset to genesis block\n");
    return true;
}

bool WantedByPendingSyncCheckpoint(uint256 hashBlock)
{
    LOCK(cs_hashSyncCheckpoint);
    if (hashPendingCheckpoint == 0)
        return false;
    if (hashBlock == hashPendingCheckpoint)
        return true;
    uint256 hashWanted;
    return FindOrphan(hashPendingCheckpoint, hashWanted) && hashBlock == hashWanted;
}

void AskForPendingSyncCheckpoint(CNode* pfrom)
{
    LOCK(cs_hashSyncCheckpoint);
    if (pfrom == nullptr || hashPendingCheckpoint == 0)
        return;
    uint256 hashWanted;
    if (mapBlockIndex.count(hashPendingCheckpoint) || FindOrphan(hashPendingCheckpoint, hashWanted))
        return;
    PeerAskFor(pfrom, CInv(MSG_BLOCK, hashPendingCheckpoint));
}

CBlockIndex* GetLastSyncCheckpoint()
{
    LOCK(cs_hashSyncCheckpoint);
    CBlockIndex* pindex = LookupIndex(hashSyncCheckpoint);
    if (pindex == nullptr)
        error("GetSyncCheckpoint: block index missing for current sync-checkpoint %s", hashSyncCheckpoint.ToString());
    return pindex;
}

bool SetCheckpointPrivKey(std::string strPrivKey)
{
    // A test signature decides whether the key is usable at all.
    const std::vector<unsigned char> vchMsg = UnsignedBytes(Params().HashGenesisBlock());
    const CKey key = LoadPrivKey(strPrivKey);
    std::vector<unsigned char> vchSig;
    if (!key.Sign(Hash(vchMsg.begin(), vchMsg.end()), vchSig))
        return false;

    // Checkpoints signed by any other key fail every node's signature check,
    // this node's own included: refuse it here rather than sign in vain.
    if (key.GetPubKey() != MasterPubKey())
        return error("SetCheckpointPrivKey: the key is not the checkpoint master key");

    CSyncCheckpoint::strMasterPrivKey = strPrivKey;
    return true;
}

} // namespace Checkpoints

// ---------------------------------------------------------------------------
// CSyncCheckpoint

bool CSyncCheckpoint::CheckSignature()
{
    if (!Checkpoints::MasterPubKey().Verify(Hash(vchMsg.begin(), vchMsg.end()), vchSig))
        return error("CSyncCheckpoint::CheckSignature() : verify signature failed");

    // Read into a copy, so that a short message leaves this object as it was.
    CDataStream sMsg(vchMsg.begin(), vchMsg.end(), SER_NETWORK, PROTOCOL_VERSION);
    CUnsignedSyncCheckpoint unsignedCheckpoint;
    sMsg >> unsignedCheckpoint;
    *static_cast<CUnsignedSyncCheckpoint*>(this) = unsignedCheckpoint;
    return true;
}

bool CSyncCheckpoint::ProcessSyncCheckpoint(CNode* pfrom)
{
    using namespace Checkpoints;

    if (!CheckSignature())
        return false;

    LOCK(cs_hashSyncCheckpoint);
    CBlockIndex* pindexCheckpoint = LookupIndex(hashCheckpoint);
    if (pindexCheckpoint == nullptr) {
        // The block is not here yet: wait for it, and ask the sender for the
        // blocks up to it (or for the block its orphan chain waits for).
        hashPendingCheckpoint = hashCheckpoint;
        checkpointMessagePending = *this;
        LogPrintf("ProcessSyncCheckpoint: pending for sync-checkpoint %s\n", hashCheckpoint.ToString());
        if (pfrom) {
            PeerPushGetBlocks(pfrom, pindexBest, hashCheckpoint);
            uint256 hashWanted;
            if (!FindOrphan(hashCheckpoint, hashWanted))
                hashWanted = hashCheckpoint;
            PeerAskFor(pfrom, CInv(MSG_BLOCK, hashWanted));
        }
        return false;
    }

    if (!ValidateSyncCheckpoint(hashCheckpoint))
        return false;

    CTxDB txdb("r+");
    if (!pindexCheckpoint->IsInMainChain() &&
        !SwitchBestChain(txdb, pindexCheckpoint, "ProcessSyncCheckpoint", "sync checkpoint", true))
        return false;

    if (!WriteSyncCheckpoint(hashCheckpoint))
        return error("ProcessSyncCheckpoint(): failed to write sync checkpoint %s", hashCheckpoint.ToString());

    checkpointMessage = *this;
    hashPendingCheckpoint = 0;
    checkpointMessagePending.SetNull();
    LogPrintf("ProcessSyncCheckpoint: sync-checkpoint at %s\n", hashCheckpoint.ToString());
    return true;
}
