// Tests of the synchronised checkpoints: the wire form, the signature check
// against the master key, the signing key given at start, taking, pending,
// validating, storing and relaying checkpoints, the switch of the best chain
// to a checkpointed branch, CheckSync, the automatic choice of the next
// checkpoint and the reset to the hardened table, and what block acceptance
// does under each -cppolicy with a block that fails CheckSync.
//
// Blocks the code reads from disk are written through the real block files
// of a temporary data directory; the rest of the block tree lives in memory
// only. The best-chain switch and the orphan lookup are stand-ins installed
// through the chain hooks. The policy tests instead run a whole chain
// (chaintest::CChainNode) and hand real blocks to ProcessBlock.
#include "test_state.h"

#include "chain_fixture.h"
#include "chain_peers.h"
#include "log_capture.h"
#include "published_keys.h"
#include "test_datadir.h"
#include "checkpoints.h"

#include "chainparams.h"
#include "core.h"
#include "hash.h"
#include "key.h"
#include "main.h"
#include "main_net.h"
#include "net.h"
#include "protocol.h"
#include "serialize.h"
#include "txdb-leveldb.h"
#include "util.h"
#include "version.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <ios>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

using testutil::CLogCapture;

using testutil::KeyFromSecret;

// The published secret of the checkpoint master key (the main network's
// alert key), and a key that is not the master key.
const char* const pszMasterSecret = testutil::MAIN_ALERT_SECRET;
const char* const pszOtherSecret = testutil::TEST_ALERT_SECRET;

// The -checkpointkey text of a key: hex of its DER form.
std::string PrivKeyHex(const CKey& key)
{
    const CPrivKey privkey = key.GetPrivKey();
    return HexStr(privkey.begin(), privkey.end());
}

std::vector<unsigned char> UnsignedBytes(const uint256& hash, int nVersion = 1)
{
    CUnsignedSyncCheckpoint u;
    u.nVersion = nVersion;
    u.hashCheckpoint = hash;
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << u;
    return std::vector<unsigned char>(ss.begin(), ss.end());
}

// A checkpoint message as a peer would send it: only vchMsg and vchSig set.
CSyncCheckpoint SignedMessage(const std::vector<unsigned char>& vchMsg, const CKey& key)
{
    CSyncCheckpoint checkpoint;
    checkpoint.vchMsg = vchMsg;
    EXPECT_TRUE(key.Sign(Hash(vchMsg.begin(), vchMsg.end()), checkpoint.vchSig));
    return checkpoint;
}

CSyncCheckpoint Signed(const uint256& hash, const CKey& key = KeyFromSecret(pszMasterSecret))
{
    return SignedMessage(UnsignedBytes(hash), key);
}

// One message taken from a peer's send queue.
struct CSentMessage {
    std::string strCommand;
    std::vector<unsigned char> vchPayload;
};

std::vector<CSentMessage> SentMessages(CNode* pnode)
{
    std::vector<CSentMessage> vSent;
    LOCK(pnode->cs_vSend);
    for (const CSerializeData& data : pnode->vSendMsg) {
        CSentMessage msg;
        const char* pszCommand = &data[4];
        msg.strCommand.assign(pszCommand, strnlen(pszCommand, 12));
        msg.vchPayload.assign(data.begin() + 24, data.end());
        vSent.push_back(msg);
    }
    return vSent;
}

// The checkpoints a peer was sent, decoded and verified.
std::vector<uint256> CheckpointsSent(CNode* pnode)
{
    std::vector<uint256> vHashes;
    for (const CSentMessage& msg : SentMessages(pnode)) {
        if (msg.strCommand != "checkpoint")
            continue;
        CDataStream ss(msg.vchPayload.begin(), msg.vchPayload.end(), SER_NETWORK, PROTOCOL_VERSION);
        CSyncCheckpoint checkpoint;
        ss >> checkpoint;
        EXPECT_TRUE(ss.empty());
        EXPECT_TRUE(checkpoint.CheckSignature());
        vHashes.push_back(checkpoint.hashCheckpoint);
    }
    return vHashes;
}

bool WasAskedFor(CNode* pnode, const uint256& hash)
{
    for (const auto& entry : pnode->mapAskFor)
        if (entry.second.type == MSG_BLOCK && entry.second.hash == hash)
            return true;
    return false;
}

uint256 StoredSyncCheckpoint()
{
    uint256 hash = 0;
    CTxDB("r").ReadSyncCheckpoint(hash);
    return hash;
}

// A block tree in a temporary data directory on the regression-test
// network, peers without sockets, and stand-ins for the chain hooks.
class SyncCheckpointTest : public ::testing::Test
{
protected:
    testutil::CTempDataDir datadir{CChainParams::REGTEST, "kovrel-synccp"};
    // The chain reaches the peers below through the bridge, as in the node.
    testutil::CChainPeersGuard peers;
    fs::path dir = datadir.dir;
    CBlockIndex* pindexGenesis = nullptr;
    // Best-chain switches asked for (by block hash); whether they fail.
    std::vector<uint256> vSwitches;
    bool fFailSwitch = false;
    // Orphans held: orphan hash -> the block its chain waits for.
    std::map<uint256, uint256> mapOrphans;

    void SetUp() override
    {
        CTxDB("cr+");

        Checkpoints::CChainHooks hooks;
        hooks.SetBestChain = [this](CTxDB&, CBlock& block, CBlockIndex* pindexNew) {
            EXPECT_EQ(block.GetHash(), pindexNew->GetBlockHash());
            EXPECT_FALSE(block.vtx.empty()); // read with its transactions
            vSwitches.push_back(pindexNew->GetBlockHash());
            if (fFailSwitch)
                return false;
            MakeBest(pindexNew);
            return true;
        };
        hooks.FindOrphan = [this](const uint256& hash, uint256& hashWantedRet) {
            std::map<uint256, uint256>::const_iterator it = mapOrphans.find(hash);
            if (it == mapOrphans.end())
                return false;
            hashWantedRet = it->second;
            return true;
        };
        prevHooks = Checkpoints::SetChainHooks(hooks);

        LOCK(cs_main);
        ClearTree();
        Checkpoints::ClearSyncCheckpointState();
        CSyncCheckpoint::strMasterPrivKey.clear();
        pindexGenesis = AddEntry(nullptr, false, Params().HashGenesisBlock());
        MakeBest(pindexGenesis);
    }

    void TearDown() override
    {
        {
            LOCK(cs_vNodes);
            vNodes.clear();
        }
        vPeers.clear();
        Checkpoints::SetChainHooks(prevHooks);
        {
            LOCK(cs_main);
            ClearTree();
            Checkpoints::ClearSyncCheckpointState();
        }
        CSyncCheckpoint::strMasterPrivKey.clear();
        CheckpointsMode = Checkpoints::STRICT;
        try {
            CTxDB("r").Close();
        } catch (const std::exception&) {
        }
    }

    // A new entry on pprev (null: a root). fOnDisk writes a real block to
    // the block files, so that it can be read back; otherwise the entry gets
    // hashIn or a made-up hash and no block.
    CBlockIndex* AddEntry(CBlockIndex* pprev, bool fOnDisk, uint256 hashIn = 0)
    {
        LOCK(cs_main);
        std::unique_ptr<CBlockIndex> pindex;
        uint256 hash = hashIn;
        if (fOnDisk) {
            CBlock block = MakeBlock(pprev);
            unsigned int nFile = 0, nBlockPos = 0;
            EXPECT_TRUE(block.WriteToDisk(nFile, nBlockPos));
            pindex.reset(new CBlockIndex(nFile, nBlockPos, block));
            hash = block.GetHash();
        } else {
            pindex.reset(new CBlockIndex());
            if (hash == 0)
                hash = SerializeHash(++nMadeUp);
        }
        pindex->pprev = pprev;
        pindex->nHeight = pprev ? pprev->nHeight + 1 : 0;
        CBlockIndex* p = pindex.get();
        vOwned.push_back(std::move(pindex));
        p->phashBlock = &mapBlockIndex.insert(std::make_pair(hash, p)).first->first;
        return p;
    }

    // n entries in memory on pindex; the last one.
    CBlockIndex* Extend(CBlockIndex* pindex, int n)
    {
        for (int i = 0; i < n; i++)
            pindex = AddEntry(pindex, false);
        return pindex;
    }

    // The entry at nHeight on the way from pindex to the root.
    static CBlockIndex* Ancestor(CBlockIndex* pindex, int nHeight)
    {
        while (pindex && pindex->nHeight > nHeight)
            pindex = pindex->pprev;
        return pindex;
    }

    // Makes pindex the best block, rebuilding the pnext links.
    void MakeBest(CBlockIndex* pindex)
    {
        LOCK(cs_main);
        for (auto& entry : mapBlockIndex)
            entry.second->pnext = nullptr;
        for (CBlockIndex* p = pindex; p->pprev; p = p->pprev)
            p->pprev->pnext = p;
        pindexBest = pindex;
        nBestHeight = pindex->nHeight;
        hashBestChain = pindex->GetBlockHash();
        pindexGenesisBlock = Ancestor(pindex, 0);
    }

    void SetCurrent(const CBlockIndex* pindex)
    {
        LOCK(Checkpoints::cs_hashSyncCheckpoint);
        Checkpoints::hashSyncCheckpoint = pindex->GetBlockHash();
    }

    uint256 Current()
    {
        LOCK(Checkpoints::cs_hashSyncCheckpoint);
        return Checkpoints::hashSyncCheckpoint;
    }

    uint256 Invalid()
    {
        LOCK(Checkpoints::cs_hashSyncCheckpoint);
        return Checkpoints::hashInvalidCheckpoint;
    }

    // A peer without a socket; nVersion 0 has not sent its version yet.
    CNode* AddPeer(int nVersion)
    {
        vPeers.emplace_back(new CNode(INVALID_SOCKET, CAddress(), strprintf("peer%d", (int)vPeers.size())));
        CNode* pnode = vPeers.back().get();
        pnode->nVersion = nVersion;
        LOCK(cs_vNodes);
        vNodes.push_back(pnode);
        return pnode;
    }

    bool Process(CSyncCheckpoint checkpoint, CNode* pfrom = nullptr)
    {
        LOCK(cs_main);
        return checkpoint.ProcessSyncCheckpoint(pfrom);
    }

private:
    std::vector<std::unique_ptr<CBlockIndex> > vOwned;
    std::vector<std::unique_ptr<CNode> > vPeers;
    Checkpoints::CChainHooks prevHooks;
    uint64 nMadeUp = 0;
    unsigned int nBlocksMade = 0;

    void ClearTree()
    {
        mapBlockIndex.clear();
        vOwned.clear();
        pindexGenesisBlock = nullptr;
        pindexBest = nullptr;
        nBestHeight = -1;
        hashBestChain = 0;
    }

    // A unique proof-of-work block on pprev, solved at the network's limit.
    CBlock MakeBlock(const CBlockIndex* pprev)
    {
        CBlock block;
        block.nVersion = CBlockHeader::CURRENT_VERSION;
        block.hashPrevBlock = pprev ? pprev->GetBlockHash() : uint256(0);
        block.nTime = (unsigned int)(GetTime() - 100000 + nBlocksMade);
        block.nBits = Params().ProofOfWorkLimit().GetCompact();
        CTransaction coinbase;
        coinbase.nTime = block.nTime;
        coinbase.vin.resize(1);
        coinbase.vin[0].scriptSig = CScript() << (int64)++nBlocksMade << OP_0;
        coinbase.vout.push_back(CTxOut(0, CScript()));
        block.vtx.push_back(coinbase);
        testutil::SolveBlock(block);
        return block;
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Wire form and signature

TEST(SyncCheckpointMessage, WireFormIsTheSignedBytesThenTheSignature)
{
    CUnsignedSyncCheckpoint u;
    EXPECT_EQ(u.nVersion, 1);
    EXPECT_EQ(u.hashCheckpoint, uint256(0));
    u.nVersion = 0x01020304;
    u.hashCheckpoint = uint256("0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << u;
    EXPECT_EQ(HexStr(ss.begin(), ss.end()),
              "04030201"
              "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");

    CSyncCheckpoint checkpoint;
    EXPECT_TRUE(checkpoint.IsNull());
    checkpoint.vchMsg = std::vector<unsigned char>(ss.begin(), ss.end());
    checkpoint.vchSig = {0x30, 0x01, 0x02};
    checkpoint.hashCheckpoint = 5; // memory only: never on the wire
    CDataStream ssWire(SER_NETWORK, PROTOCOL_VERSION);
    ssWire << checkpoint;
    EXPECT_EQ(HexStr(ssWire.begin(), ssWire.end()), "24" + HexStr(checkpoint.vchMsg) + "03300102");

    CSyncCheckpoint read;
    ssWire >> read;
    EXPECT_EQ(read.vchMsg, checkpoint.vchMsg);
    EXPECT_EQ(read.vchSig, checkpoint.vchSig);
    EXPECT_TRUE(read.IsNull()); // until the signature is checked

    checkpoint.SetNull();
    EXPECT_TRUE(checkpoint.IsNull());
    EXPECT_TRUE(checkpoint.vchMsg.empty() && checkpoint.vchSig.empty());
    EXPECT_EQ(checkpoint.nVersion, 1);
}

TEST(SyncCheckpointMessage, MasterPublicKeyIsTheMainAlertKeyOnEveryNetwork)
{
    SelectParams(CChainParams::MAIN);
    EXPECT_EQ(CSyncCheckpoint::strMasterPubKey, HexStr(Params().AlertKey()));
    EXPECT_EQ(CPubKey(ParseHex(CSyncCheckpoint::strMasterPubKey)), KeyFromSecret(pszMasterSecret).GetPubKey());

    const uint256 hash = 77;
    for (CChainParams::Network network : {CChainParams::MAIN, CChainParams::TESTNET, CChainParams::REGTEST}) {
        SelectParams(network);
        CSyncCheckpoint checkpoint = Signed(hash);
        EXPECT_TRUE(checkpoint.CheckSignature()) << network;
    }
    SelectParams(CChainParams::MAIN);
}

TEST(SyncCheckpointMessage, OnlyTheMasterKeysSignatureFillsTheFields)
{
    const CKey master = KeyFromSecret(pszMasterSecret);
    const CKey other = KeyFromSecret(pszOtherSecret);
    const uint256 hash("0xabcdef");

    std::vector<unsigned char> vchLong = UnsignedBytes(hash, 7);
    vchLong.push_back(0xEE); // bytes after the first 36 are carried and ignored

    const struct {
        const char* pszName;
        CSyncCheckpoint checkpoint;
        bool fValid;
        int nVersion;
    } cases[] = {
        {"master", SignedMessage(UnsignedBytes(hash), master), true, 1},
        {"any version, trailing bytes", SignedMessage(vchLong, master), true, 7},
        {"other key", SignedMessage(UnsignedBytes(hash), other), false, 1},
        {"tampered", [&] {
             CSyncCheckpoint c = SignedMessage(UnsignedBytes(hash), master);
             c.vchMsg[10] ^= 1;
             return c;
         }(), false, 1},
        {"no signature", [&] {
             CSyncCheckpoint c = SignedMessage(UnsignedBytes(hash), master);
             c.vchSig.clear();
             return c;
         }(), false, 1},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(c.checkpoint.CheckSignature(), c.fValid);
        EXPECT_EQ(c.checkpoint.hashCheckpoint, c.fValid ? hash : uint256(0));
        EXPECT_EQ(c.checkpoint.nVersion, c.nVersion);
    }
}

TEST(SyncCheckpointMessage, ShortSignedMessageThrowsAndLeavesTheFields)
{
    std::vector<unsigned char> vchShort = UnsignedBytes(uint256(9));
    vchShort.resize(35);
    CSyncCheckpoint checkpoint = SignedMessage(vchShort, KeyFromSecret(pszMasterSecret));
    EXPECT_THROW(checkpoint.CheckSignature(), std::ios_base::failure);
    EXPECT_EQ(checkpoint.nVersion, 1);
    EXPECT_TRUE(checkpoint.IsNull());
}

// ---------------------------------------------------------------------------
// The signing key

TEST(SyncCheckpointKey, OnlyTheMasterPrivateKeyIsTaken)
{
    const struct {
        const char* pszName;
        std::string strKey;
        bool fTaken;
    } cases[] = {
        {"master", PrivKeyHex(KeyFromSecret(pszMasterSecret)), true},
        {"master, written compressed", PrivKeyHex(KeyFromSecret(pszMasterSecret, true)), true},
        // A usable key of another identity would sign checkpoints that
        // every node refuses.
        {"other key", PrivKeyHex(KeyFromSecret(pszOtherSecret)), false},
        {"raw secret, not DER", pszMasterSecret, false},
        {"not hex", "zz", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CSyncCheckpoint::strMasterPrivKey.clear();
        CLogCapture log;
        EXPECT_EQ(Checkpoints::SetCheckpointPrivKey(c.strKey), c.fTaken);
        EXPECT_EQ(CSyncCheckpoint::strMasterPrivKey, c.fTaken ? c.strKey : "");
        if (c.strKey == PrivKeyHex(KeyFromSecret(pszOtherSecret))) {
            EXPECT_NE(log.Finish().find("ERROR: SetCheckpointPrivKey: the key is not the checkpoint master key"),
                      std::string::npos);
        }
    }
    CSyncCheckpoint::strMasterPrivKey.clear();
}

// ---------------------------------------------------------------------------
// Taking checkpoints

TEST_F(SyncCheckpointTest, DescendantOnTheBestChainBecomesCurrentAndIsStored)
{
    CBlockIndex* pindexTip = Extend(pindexGenesis, 20);
    MakeBest(pindexTip);
    SetCurrent(pindexGenesis);
    CBlockIndex* pindex10 = Ancestor(pindexTip, 10);

    CLogCapture log;
    CSyncCheckpoint checkpoint = Signed(pindex10->GetBlockHash());
    EXPECT_TRUE(Process(checkpoint));
    EXPECT_NE(log.Finish().find("ProcessSyncCheckpoint: sync-checkpoint at " + pindex10->GetBlockHash().ToString() + "\n"),
              std::string::npos);
    EXPECT_EQ(Current(), pindex10->GetBlockHash());
    EXPECT_EQ(StoredSyncCheckpoint(), pindex10->GetBlockHash());
    EXPECT_TRUE(vSwitches.empty());
    {
        LOCK(Checkpoints::cs_hashSyncCheckpoint);
        EXPECT_EQ(Checkpoints::checkpointMessage.vchMsg, checkpoint.vchMsg);
        EXPECT_EQ(Checkpoints::checkpointMessage.hashCheckpoint, pindex10->GetBlockHash());
    }
    LOCK(cs_main);
    EXPECT_EQ(Checkpoints::GetLastSyncCheckpoint(), pindex10);
}

TEST_F(SyncCheckpointTest, RefusedCheckpointsChangeNothingButTheInvalidMark)
{
    // Main chain to 30 with the current checkpoint at 20; a side branch
    // leaves the main chain at 10 and reaches 40.
    CBlockIndex* pindexTip = Extend(pindexGenesis, 30);
    MakeBest(pindexTip);
    CBlockIndex* pindex20 = Ancestor(pindexTip, 20);
    CBlockIndex* pindexSide = Extend(Ancestor(pindexTip, 10), 30);

    const uint256 hash25 = Ancestor(pindexTip, 25)->GetBlockHash();
    const uint256 hashSide15 = Ancestor(pindexSide, 15)->GetBlockHash();
    const uint256 hashSide20 = Ancestor(pindexSide, 20)->GetBlockHash();
    const uint256 hashSide35 = Ancestor(pindexSide, 35)->GetBlockHash();
    const struct {
        const char* pszName;
        uint256 hash;
        CKey key;
        bool fMarkedInvalid;
        std::string strLog;
    } cases[] = {
        {"signed by another key", hash25, KeyFromSecret(pszOtherSecret), false,
         "ERROR: CSyncCheckpoint::CheckSignature() : verify signature failed\n"},
        {"the current one again", pindex20->GetBlockHash(), KeyFromSecret(pszMasterSecret), false, ""},
        {"an older one of the current chain", Ancestor(pindexTip, 5)->GetBlockHash(), KeyFromSecret(pszMasterSecret),
         false, ""},
        {"lower, on another branch", hashSide15, KeyFromSecret(pszMasterSecret), true,
         "ERROR: ValidateSyncCheckpoint: new sync-checkpoint " + hashSide15.ToString() +
             " is conflicting with current sync-checkpoint " + pindex20->GetBlockHash().ToString() + "\n"},
        {"same height, on another branch", hashSide20, KeyFromSecret(pszMasterSecret), true,
         "ERROR: ValidateSyncCheckpoint: new sync-checkpoint " + hashSide20.ToString() +
             " is conflicting with current sync-checkpoint " + pindex20->GetBlockHash().ToString() + "\n"},
        {"higher, on another branch", hashSide35, KeyFromSecret(pszMasterSecret), true,
         "ERROR: ValidateSyncCheckpoint: new sync-checkpoint " + hashSide35.ToString() +
             " is not a descendant of current sync-checkpoint " + pindex20->GetBlockHash().ToString() + "\n"},
    };
    CNode* pfrom = AddPeer(PROTOCOL_VERSION);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        {
            LOCK(cs_main);
            Checkpoints::ClearSyncCheckpointState();
            ASSERT_TRUE(Checkpoints::WriteSyncCheckpoint(pindex20->GetBlockHash()));
        }
        CLogCapture log;
        EXPECT_FALSE(Process(Signed(c.hash, c.key), pfrom));
        const std::string strLog = log.Finish();
        if (c.strLog.empty())
            EXPECT_EQ(strLog.find("ERROR"), std::string::npos) << strLog;
        else
            EXPECT_NE(strLog.find(c.strLog), std::string::npos) << strLog;
        EXPECT_EQ(Current(), pindex20->GetBlockHash());
        EXPECT_EQ(StoredSyncCheckpoint(), pindex20->GetBlockHash());
        EXPECT_EQ(Invalid(), c.fMarkedInvalid ? c.hash : uint256(0));
        EXPECT_FALSE(Checkpoints::WantedByPendingSyncCheckpoint(c.hash));
        EXPECT_EQ(pindexBest, pindexTip);
        EXPECT_TRUE(SentMessages(pfrom).empty());
    }
    EXPECT_TRUE(vSwitches.empty());
}

TEST_F(SyncCheckpointTest, DescendantOnASideBranchSwitchesTheBestChainInEveryMode)
{
    for (Checkpoints::CPMode mode : {Checkpoints::STRICT, Checkpoints::ADVISORY, Checkpoints::PERMISSIVE}) {
        SCOPED_TRACE(mode);
        CheckpointsMode = mode;
        // The best chain reaches 12; a side branch from the current
        // checkpoint at 5 carries two blocks on disk.
        CBlockIndex* pindex5 = Extend(pindexGenesis, 5);
        CBlockIndex* pindexTip = Extend(pindex5, 7);
        MakeBest(pindexTip);
        SetCurrent(pindex5);
        CBlockIndex* pindexSide = AddEntry(AddEntry(pindex5, true), true);
        vSwitches.clear();

        EXPECT_TRUE(Process(Signed(pindexSide->GetBlockHash())));
        EXPECT_EQ(vSwitches, std::vector<uint256>{pindexSide->GetBlockHash()});
        EXPECT_EQ(pindexBest, pindexSide);
        EXPECT_EQ(Current(), pindexSide->GetBlockHash());
        EXPECT_EQ(StoredSyncCheckpoint(), pindexSide->GetBlockHash());
        EXPECT_EQ(Invalid(), uint256(0));
    }
}

TEST_F(SyncCheckpointTest, FailedSwitchOrReadKeepsTheCurrentCheckpoint)
{
    CBlockIndex* pindexTip = Extend(pindexGenesis, 8);
    MakeBest(pindexTip);
    SetCurrent(pindexGenesis);
    ASSERT_TRUE(Checkpoints::WriteSyncCheckpoint(pindexGenesis->GetBlockHash()));

    // The branch's block is on disk, but the switch to it fails.
    CBlockIndex* pindexOnDisk = AddEntry(pindexGenesis, true);
    fFailSwitch = true;
    {
        CLogCapture log;
        EXPECT_FALSE(Process(Signed(pindexOnDisk->GetBlockHash())));
        EXPECT_NE(log.Finish().find("ERROR: ProcessSyncCheckpoint: SetBestChain failed for sync checkpoint " +
                                    pindexOnDisk->GetBlockHash().ToString()),
                  std::string::npos);
    }
    EXPECT_EQ(vSwitches.size(), 1u);
    EXPECT_EQ(Invalid(), pindexOnDisk->GetBlockHash());
    EXPECT_EQ(Current(), pindexGenesis->GetBlockHash());
    EXPECT_EQ(StoredSyncCheckpoint(), pindexGenesis->GetBlockHash());
    EXPECT_EQ(pindexBest, pindexTip);

    // The branch's block cannot be read: no switch is tried, nothing marked.
    LOCK(cs_main);
    Checkpoints::ClearSyncCheckpointState();
    SetCurrent(pindexGenesis);
    CBlockIndex* pindexNotOnDisk = Extend(pindexGenesis, 1);
    {
        CLogCapture log;
        EXPECT_FALSE(Process(Signed(pindexNotOnDisk->GetBlockHash())));
        EXPECT_NE(log.Finish().find("ERROR: ProcessSyncCheckpoint: ReadFromDisk failed for sync checkpoint " +
                                    pindexNotOnDisk->GetBlockHash().ToString()),
                  std::string::npos);
    }
    EXPECT_EQ(vSwitches.size(), 1u);
    EXPECT_EQ(Invalid(), uint256(0));
    EXPECT_EQ(Current(), pindexGenesis->GetBlockHash());
}

TEST_F(SyncCheckpointTest, UnknownBlockBecomesPendingAndIsTakenUpWhenItArrives)
{
    CBlockIndex* pindexTip = Extend(pindexGenesis, 4);
    MakeBest(pindexTip);
    SetCurrent(pindexGenesis);
    CNode* pfrom = AddPeer(PROTOCOL_VERSION);
    CNode* pother = AddPeer(PROTOCOL_VERSION);
    CNode* pnew = AddPeer(0); // has not sent its version yet

    const uint256 hashFuture("0xfeedface");
    CSyncCheckpoint checkpoint = Signed(hashFuture);
    {
        CLogCapture log;
        EXPECT_FALSE(Process(checkpoint, pfrom));
        EXPECT_NE(log.Finish().find("ProcessSyncCheckpoint: pending for sync-checkpoint " + hashFuture.ToString() + "\n"),
                  std::string::npos);
    }
    EXPECT_EQ(Current(), pindexGenesis->GetBlockHash());
    {
        LOCK(cs_main);
        EXPECT_TRUE(Checkpoints::WantedByPendingSyncCheckpoint(hashFuture));
        EXPECT_FALSE(Checkpoints::WantedByPendingSyncCheckpoint(pindexTip->GetBlockHash()));
    }
    // The sender is asked for the blocks after our best one up to the
    // checkpoint, and for the checkpoint's block; nothing is relayed.
    const std::vector<CSentMessage> vSent = SentMessages(pfrom);
    ASSERT_EQ(vSent.size(), 1u);
    EXPECT_EQ(vSent[0].strCommand, "getblocks");
    {
        CDataStream ss(vSent[0].vchPayload.begin(), vSent[0].vchPayload.end(), SER_NETWORK, PROTOCOL_VERSION);
        CBlockLocator locator;
        uint256 hashStop;
        ss >> locator >> hashStop;
        EXPECT_EQ(locator.vHave.front(), pindexTip->GetBlockHash());
        EXPECT_EQ(hashStop, hashFuture);
    }
    EXPECT_TRUE(WasAskedFor(pfrom, hashFuture));
    EXPECT_TRUE(SentMessages(pother).empty());

    // Other blocks arriving take nothing up.
    {
        LOCK(cs_main);
        MakeBest(Extend(pindexTip, 1));
        EXPECT_FALSE(Checkpoints::AcceptPendingSyncCheckpoint());
        EXPECT_TRUE(Checkpoints::WantedByPendingSyncCheckpoint(hashFuture));
    }

    // The checkpoint's block arrives on the best chain: it becomes current
    // and is relayed to every peer that has sent its version.
    CBlockIndex* pindexArrived = AddEntry(pindexBest, false, hashFuture);
    MakeBest(pindexArrived);
    {
        LOCK(cs_main);
        CLogCapture log;
        EXPECT_TRUE(Checkpoints::AcceptPendingSyncCheckpoint());
        EXPECT_NE(log.Finish().find("AcceptPendingSyncCheckpoint : sync-checkpoint at " + hashFuture.ToString() + "\n"),
                  std::string::npos);
        EXPECT_FALSE(Checkpoints::WantedByPendingSyncCheckpoint(hashFuture));
        EXPECT_FALSE(Checkpoints::AcceptPendingSyncCheckpoint());
    }
    EXPECT_EQ(Current(), hashFuture);
    EXPECT_EQ(StoredSyncCheckpoint(), hashFuture);
    EXPECT_EQ(CheckpointsSent(pfrom), std::vector<uint256>{hashFuture});
    EXPECT_EQ(CheckpointsSent(pother), std::vector<uint256>{hashFuture});
    EXPECT_TRUE(CheckpointsSent(pnew).empty());
    LOCK(Checkpoints::cs_hashSyncCheckpoint);
    EXPECT_EQ(Checkpoints::checkpointMessage.vchSig, checkpoint.vchSig);
}

TEST_F(SyncCheckpointTest, PendingCheckpointWaitsForTheRootOfItsOrphanChain)
{
    SetCurrent(pindexGenesis);
    CNode* pfrom = AddPeer(PROTOCOL_VERSION);
    const uint256 hashOrphan("0x0f0f"), hashRoot("0x1234");
    mapOrphans[hashOrphan] = hashRoot;

    EXPECT_FALSE(Process(Signed(hashOrphan), pfrom));
    EXPECT_TRUE(WasAskedFor(pfrom, hashRoot));
    EXPECT_FALSE(WasAskedFor(pfrom, hashOrphan));

    LOCK(cs_main);
    EXPECT_TRUE(Checkpoints::WantedByPendingSyncCheckpoint(hashOrphan));
    EXPECT_TRUE(Checkpoints::WantedByPendingSyncCheckpoint(hashRoot));
    EXPECT_FALSE(Checkpoints::WantedByPendingSyncCheckpoint(uint256("0x5555")));

    // A new peer is not asked for a block that is already held as an orphan.
    CNode* pnew = AddPeer(PROTOCOL_VERSION);
    Checkpoints::AskForPendingSyncCheckpoint(pnew);
    EXPECT_TRUE(pnew->mapAskFor.empty());
}

TEST_F(SyncCheckpointTest, AskForPendingOnlyWhenTheBlockIsNeitherIndexedNorOrphan)
{
    CNode* pnode = AddPeer(PROTOCOL_VERSION);
    SetCurrent(pindexGenesis);
    LOCK(cs_main);
    Checkpoints::AskForPendingSyncCheckpoint(pnode); // nothing pending
    EXPECT_TRUE(pnode->mapAskFor.empty());

    const uint256 hashPending("0xabc");
    EXPECT_FALSE(Signed(hashPending).ProcessSyncCheckpoint(nullptr));
    Checkpoints::AskForPendingSyncCheckpoint(nullptr);
    Checkpoints::AskForPendingSyncCheckpoint(pnode);
    EXPECT_TRUE(WasAskedFor(pnode, hashPending));

    // Once indexed, the block is not asked for again.
    CNode* pother = AddPeer(PROTOCOL_VERSION);
    AddEntry(pindexGenesis, false, hashPending);
    Checkpoints::AskForPendingSyncCheckpoint(pother);
    EXPECT_TRUE(pother->mapAskFor.empty());
}

TEST_F(SyncCheckpointTest, PendingCheckpointOnAnotherBranchIsDroppedWhenItArrives)
{
    CBlockIndex* pindexTip = Extend(pindexGenesis, 10);
    MakeBest(pindexTip);
    SetCurrent(Ancestor(pindexTip, 8));
    const uint256 hashFuture("0xbeef");
    EXPECT_FALSE(Process(Signed(hashFuture)));

    // It arrives at height 6 on a side branch, below the current checkpoint.
    AddEntry(Extend(pindexGenesis, 5), false, hashFuture);
    LOCK(cs_main);
    EXPECT_FALSE(Checkpoints::AcceptPendingSyncCheckpoint());
    EXPECT_FALSE(Checkpoints::WantedByPendingSyncCheckpoint(hashFuture));
    EXPECT_EQ(Invalid(), hashFuture);
    EXPECT_EQ(Current(), Ancestor(pindexTip, 8)->GetBlockHash());
}

TEST_F(SyncCheckpointTest, MissingCurrentCheckpointIsAnErrorNotACrash)
{
    // A current checkpoint that the block index does not hold (a damaged
    // or foreign store): every check refuses with a logged error.
    CBlockIndex* pindexTip = Extend(pindexGenesis, 3);
    MakeBest(pindexTip);
    {
        LOCK(Checkpoints::cs_hashSyncCheckpoint);
        Checkpoints::hashSyncCheckpoint = uint256("0xdead");
    }
    LOCK(cs_main);
    CLogCapture log;
    EXPECT_FALSE(Checkpoints::CheckSync(uint256("0x77"), pindexTip));
    EXPECT_EQ(Checkpoints::GetLastSyncCheckpoint(), nullptr);
    EXPECT_FALSE(Signed(pindexTip->GetBlockHash()).ProcessSyncCheckpoint(nullptr));
    const std::string strLog = log.Finish();
    const std::string strHash = uint256("0xdead").ToString();
    EXPECT_NE(strLog.find("ERROR: CheckSync: block index missing for current sync-checkpoint " + strHash), std::string::npos);
    EXPECT_NE(strLog.find("ERROR: GetSyncCheckpoint: block index missing for current sync-checkpoint " + strHash),
              std::string::npos);
    EXPECT_NE(strLog.find("ERROR: ValidateSyncCheckpoint: block index missing for current sync-checkpoint " + strHash),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Relay

TEST_F(SyncCheckpointTest, RelayToSendsEachCheckpointOnceAndOnlyAfterTheVersion)
{
    CNode* pnode = AddPeer(0);
    CSyncCheckpoint checkpoint = Signed(uint256("0x42"));
    ASSERT_TRUE(checkpoint.CheckSignature());
    EXPECT_FALSE(RelayCheckpointTo(checkpoint, pnode));
    EXPECT_EQ(pnode->hashCheckpointKnown, uint256(0));
    EXPECT_TRUE(SentMessages(pnode).empty());

    pnode->nVersion = PROTOCOL_VERSION;
    EXPECT_TRUE(RelayCheckpointTo(checkpoint, pnode));
    EXPECT_EQ(pnode->hashCheckpointKnown, uint256("0x42"));
    EXPECT_FALSE(RelayCheckpointTo(checkpoint, pnode));
    ASSERT_EQ(SentMessages(pnode).size(), 1u);
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << checkpoint;
    EXPECT_EQ(SentMessages(pnode)[0].vchPayload, std::vector<unsigned char>(ss.begin(), ss.end()));

    // A checkpoint the peer sent us is not sent back.
    CNode* psender = AddPeer(PROTOCOL_VERSION);
    psender->hashCheckpointKnown = uint256("0x43");
    CSyncCheckpoint received = Signed(uint256("0x43"));
    ASSERT_TRUE(received.CheckSignature());
    EXPECT_FALSE(RelayCheckpointTo(received, psender));
    EXPECT_TRUE(SentMessages(psender).empty());
}

// ---------------------------------------------------------------------------
// The signing node

TEST_F(SyncCheckpointTest, SendWithoutTheMasterKeyFails)
{
    CBlockIndex* pindexTip = Extend(pindexGenesis, 3);
    MakeBest(pindexTip);
    SetCurrent(pindexGenesis);
    LOCK(cs_main);
    CLogCapture log;
    EXPECT_FALSE(Checkpoints::SendSyncCheckpoint(pindexTip->GetBlockHash()));
    EXPECT_NE(log.Finish().find("ERROR: SendSyncCheckpoint: Checkpoint master key unavailable.\n"), std::string::npos);
    EXPECT_EQ(Current(), pindexGenesis->GetBlockHash());
}

TEST_F(SyncCheckpointTest, SigningNodeChecksPointsAndRelaysTheAutoSelectedBlock)
{
    ASSERT_TRUE(Checkpoints::SetCheckpointPrivKey(PrivKeyHex(KeyFromSecret(pszMasterSecret))));
    CBlockIndex* pindexTip = Extend(pindexGenesis, 600);
    MakeBest(pindexTip);
    SetCurrent(pindexGenesis);
    CNode* pready = AddPeer(PROTOCOL_VERSION);
    CNode* pnew = AddPeer(0);

    LOCK(cs_main);
    const uint256 hashSelected = Checkpoints::AutoSelectSyncCheckpoint();
    EXPECT_EQ(hashSelected, Ancestor(pindexTip, 100)->GetBlockHash());
    EXPECT_TRUE(Checkpoints::SendSyncCheckpoint(hashSelected));
    EXPECT_EQ(Current(), hashSelected);
    EXPECT_EQ(StoredSyncCheckpoint(), hashSelected);
    EXPECT_EQ(CheckpointsSent(pready), std::vector<uint256>{hashSelected});
    EXPECT_TRUE(SentMessages(pnew).empty());

    // A block that leaves the best height unchanged selects the same
    // checkpoint again: processing refuses it silently, nothing is relayed.
    CNode* plate = AddPeer(PROTOCOL_VERSION);
    CLogCapture log;
    EXPECT_FALSE(Checkpoints::SendSyncCheckpoint(Checkpoints::AutoSelectSyncCheckpoint()));
    const std::string strLog = log.Finish();
    EXPECT_NE(strLog.find("WARNING: SendSyncCheckpoint: Failed to process checkpoint.\n"), std::string::npos);
    EXPECT_EQ(strLog.find("ERROR"), std::string::npos) << strLog;
    EXPECT_EQ(CheckpointsSent(pready).size(), 1u);
    EXPECT_TRUE(SentMessages(plate).empty());
    EXPECT_EQ(Invalid(), uint256(0));
}

TEST_F(SyncCheckpointTest, AutoSelectIsTheSpanBelowTheBestBlockOrGenesis)
{
    CBlockIndex* pindexTip = Extend(pindexGenesis, 1200);
    const struct {
        int nBest;
        int nSelected;
    } cases[] = {{1200, 700}, {501, 1}, {500, 0}, {300, 0}, {0, 0}};
    LOCK(cs_main);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nBest);
        MakeBest(Ancestor(pindexTip, c.nBest));
        EXPECT_EQ(Checkpoints::AutoSelectSyncCheckpoint(), Ancestor(pindexTip, c.nSelected)->GetBlockHash());
    }
}

// ---------------------------------------------------------------------------
// CheckSync

TEST_F(SyncCheckpointTest, CheckSyncLetsOnlyDescendantsPassAboveTheCheckpoint)
{
    CBlockIndex* pindexTip = Extend(pindexGenesis, 1100);
    MakeBest(pindexTip);
    CBlockIndex* pindex1000 = Ancestor(pindexTip, 1000);
    SetCurrent(pindex1000);
    // A sibling of the checkpoint, and a branch forked at 950 reaching 1050.
    CBlockIndex* pindexSibling = Extend(Ancestor(pindexTip, 999), 1);
    CBlockIndex* pindexFork = Extend(Ancestor(pindexTip, 950), 100);

    const uint256 hashNew("0x9999");
    const struct {
        const char* pszName;
        uint256 hashBlock;
        CBlockIndex* pindexPrev;
        bool fPasses;
    } cases[] = {
        {"1001 on the checkpoint", hashNew, pindex1000, true},
        {"1001 on its sibling", hashNew, pindexSibling, false},
        {"far descendant", hashNew, pindexTip, true},
        {"descendant of a fork below it", hashNew, pindexFork, false},
        {"1000, the checkpoint itself", pindex1000->GetBlockHash(), Ancestor(pindexTip, 999), true},
        {"1000, another block", hashNew, Ancestor(pindexTip, 999), false},
        {"900, unknown", hashNew, Ancestor(pindexTip, 899), false},
        {"900, already indexed", Ancestor(pindexTip, 900)->GetBlockHash(), Ancestor(pindexTip, 899), true},
        {"900 of a side branch, already indexed", Ancestor(pindexFork, 960)->GetBlockHash(), Ancestor(pindexFork, 959), true},
    };
    LOCK(cs_main);
    for (CChainParams::Network network : {CChainParams::REGTEST, CChainParams::MAIN, CChainParams::TESTNET}) {
        SelectParams(network);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.pszName) + " on network " + std::to_string(network));
            // The test network has no checkpoints: every block passes.
            const bool fExpected = network == CChainParams::TESTNET || c.fPasses;
            EXPECT_EQ(Checkpoints::CheckSync(c.hashBlock, c.pindexPrev), fExpected);
        }
    }
    SelectParams(CChainParams::REGTEST);
}

// CheckSync remembers the last block found to descend from the checkpoint;
// what it remembers must never answer for another checkpoint, and a block
// beside the remembered chain is still walked back.
TEST_F(SyncCheckpointTest, CheckSyncMemoryHoldsOnlyForItsCheckpoint)
{
    CBlockIndex* pindexTip = Extend(pindexGenesis, 1100);
    MakeBest(pindexTip);
    CBlockIndex* pindexFork = Extend(Ancestor(pindexTip, 950), 100); // 951..1050 beside the tip's chain
    const uint256 hashNew("0x9999");
    LOCK(cs_main);
    SetCurrent(Ancestor(pindexTip, 1000));
    EXPECT_TRUE(Checkpoints::CheckSync(hashNew, pindexTip));
    EXPECT_TRUE(Checkpoints::CheckSync(hashNew, Extend(pindexTip, 1))); // one step from the remembered tip
    EXPECT_FALSE(Checkpoints::CheckSync(hashNew, pindexFork));
    EXPECT_TRUE(Checkpoints::CheckSync(hashNew, Ancestor(pindexTip, 1001)));

    // The checkpoint moves to the other branch: the tip's chain no longer
    // descends from it, however recently it passed.
    SetCurrent(Ancestor(pindexFork, 1000));
    EXPECT_FALSE(Checkpoints::CheckSync(hashNew, pindexTip));
    EXPECT_TRUE(Checkpoints::CheckSync(hashNew, pindexFork));
    EXPECT_FALSE(Checkpoints::CheckSync(hashNew, Ancestor(pindexTip, 1050)));
    // And back: the first checkpoint's descendants pass again.
    SetCurrent(Ancestor(pindexTip, 1000));
    EXPECT_FALSE(Checkpoints::CheckSync(hashNew, pindexFork));
    EXPECT_TRUE(Checkpoints::CheckSync(hashNew, pindexTip));
}

// ---------------------------------------------------------------------------
// Reset to the hardened checkpoints

class SyncCheckpointResetTest : public SyncCheckpointTest
{
protected:
    // The main network's highest hardened checkpoint.
    static uint256 Highest()
    {
        const std::string text = "Kovrel checkpoint 3137788";
        return Hash(text.begin(), text.end());
    }
};

TEST_F(SyncCheckpointResetTest, ResetTakesTheHighestHardenedBlockOnTheBestChainOrGenesis)
{
    SelectParams(CChainParams::MAIN);
    // Only the main genesis block is a hardened row the tree holds.
    LOCK(cs_main);
    mapBlockIndex.clear();
    CBlockIndex* pindexMainGenesis = AddEntry(nullptr, false, Params().HashGenesisBlock());
    MakeBest(Extend(pindexMainGenesis, 3));
    {
        CLogCapture log;
        EXPECT_TRUE(Checkpoints::ResetSyncCheckpoint());
        const std::string strLog = log.Finish();
        EXPECT_NE(strLog.find("ResetSyncCheckpoint: pending for sync-checkpoint " + Highest().ToString() + "\n"),
                  std::string::npos);
        EXPECT_NE(strLog.find("ResetSyncCheckpoint: sync-checkpoint reset to " + Params().HashGenesisBlock().ToString() + "\n"),
                  std::string::npos);
    }
    EXPECT_EQ(Current(), Params().HashGenesisBlock());
    EXPECT_EQ(StoredSyncCheckpoint(), Params().HashGenesisBlock());
    EXPECT_TRUE(Checkpoints::WantedByPendingSyncCheckpoint(Highest()));

    // A tree that holds no hardened row at all falls back to the genesis
    // hash of the selected network.
    mapBlockIndex.clear();
    Checkpoints::ClearSyncCheckpointState();
    MakeBest(Extend(AddEntry(nullptr, false), 2));
    {
        CLogCapture log;
        EXPECT_TRUE(Checkpoints::ResetSyncCheckpoint());
        EXPECT_NE(log.Finish().find("ResetSyncCheckpoint: sync-checkpoint reset to genesis block\n"), std::string::npos);
    }
    EXPECT_EQ(Current(), Params().HashGenesisBlock());
    EXPECT_EQ(StoredSyncCheckpoint(), Params().HashGenesisBlock());
}

TEST_F(SyncCheckpointResetTest, ResetFailsWhenTheHighestHardenedBlockOffTheBestChainCannotBeRead)
{
    SelectParams(CChainParams::MAIN);
    LOCK(cs_main);
    mapBlockIndex.clear();
    CBlockIndex* pindexMainGenesis = AddEntry(nullptr, false, Params().HashGenesisBlock());
    MakeBest(Extend(pindexMainGenesis, 3));
    AddEntry(pindexMainGenesis, false, Highest()); // indexed, off the best chain, no block on disk
    CLogCapture log;
    EXPECT_FALSE(Checkpoints::ResetSyncCheckpoint());
    const std::string strLog = log.Finish();
    EXPECT_NE(strLog.find("ResetSyncCheckpoint: SetBestChain to hardened checkpoint " + Highest().ToString() + "\n"),
              std::string::npos);
    EXPECT_NE(strLog.find("ERROR: ResetSyncCheckpoint: ReadFromDisk failed for hardened checkpoint " + Highest().ToString()),
              std::string::npos);
    EXPECT_EQ(Current(), uint256(0));
    EXPECT_EQ(Invalid(), uint256(0));
    EXPECT_FALSE(Checkpoints::WantedByPendingSyncCheckpoint(Highest()));
}

// ---------------------------------------------------------------------------
// Block acceptance under the checkpoint policy

TEST(SyncCheckpointPolicy, BlockOffTheCheckpointIsRefusedWarnedOrLetInByPolicy)
{
    using chaintest::CChainNode;
    testutil::CStateGuard state; // the policy and the warning text outlive any one node
    testutil::CQuietLog quiet;
    const std::string strEarlier = "an earlier warning";
    const std::string strViolation = "WARNING: syncronized checkpoint violation detected, but skipped!";
    const std::string strRejected = "ERROR: AcceptBlock() : rejected by synchronized checkpoint\n";

    const struct {
        const char* pszName;
        Checkpoints::CPMode mode;
        bool fAccepted;
        std::string strWarningAfter; // strMiscWarning after the block, from strEarlier
    } cases[] = {
        {"strict", Checkpoints::STRICT, false, strEarlier},
        {"advisory", Checkpoints::ADVISORY, true, strViolation},
        {"permissive", Checkpoints::PERMISSIVE, true, strEarlier},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CChainNode node(CChainParams::REGTEST, "kovrel-synccp-policy");

        // Best chain genesis-1-2-3, a side block 2' on 1, and the current
        // checkpoint on 2: above the fork, so the side branch no longer
        // descends from it.
        const std::vector<CBlock> vMain = node.Extend(pindexGenesisBlock, 3, "main");
        const CBlock side = node.MakeBlock(CChainNode::Index(vMain[0]), {}, "side");
        ASSERT_TRUE(CChainNode::Process(side));
        {
            LOCK2(cs_main, Checkpoints::cs_hashSyncCheckpoint);
            ASSERT_TRUE(Checkpoints::WriteSyncCheckpoint(vMain[1].GetHash()));
        }
        CheckpointsMode = c.mode;
        strMiscWarning = strEarlier;

        // 3' on 2' fails CheckSync. It is stamped after the checkpoint's
        // block, so the check that a side branch does not start before the
        // last checkpoint lets it through to acceptance.
        const CBlock violating = node.MakeBlock(CChainNode::Index(side), {}, "side");
        ASSERT_GT(violating.GetBlockTime(), CChainNode::Index(vMain[1])->GetBlockTime());
        {
            LOCK(cs_main);
            ASSERT_FALSE(Checkpoints::CheckSync(violating.GetHash(), CChainNode::Index(side)));
        }
        int nDoS = -1;
        std::string strLog;
        bool fResult;
        {
            CLogCapture log;
            fResult = CChainNode::Process(violating, nullptr, &nDoS);
            strLog = log.Finish();
        }
        EXPECT_EQ(fResult, c.fAccepted) << strLog;
        EXPECT_EQ(CChainNode::Index(violating) != nullptr, c.fAccepted);
        EXPECT_EQ(strLog.find(strRejected) != std::string::npos, !c.fAccepted) << strLog;
        // Nothing else failed first: the first error, if any, is the refusal.
        EXPECT_EQ(strLog.find("ERROR"), c.fAccepted ? std::string::npos : strLog.find(strRejected)) << strLog;
        EXPECT_EQ(nDoS, 0); // a policy refusal is no misbehaviour of the sender
        EXPECT_EQ(strMiscWarning, c.strWarningAfter);
        {
            LOCK(Checkpoints::cs_hashSyncCheckpoint);
            EXPECT_EQ(Checkpoints::hashSyncCheckpoint, vMain[1].GetHash());
        }

        // A descendant of the checkpoint passes under every policy and
        // leaves the warning alone.
        strMiscWarning = strEarlier;
        const CBlock descendant = node.MakeBlock(CChainNode::Index(vMain[2]), {}, "main");
        EXPECT_TRUE(CChainNode::Process(descendant));
        EXPECT_EQ(hashBestChain, descendant.GetHash());
        EXPECT_EQ(strMiscWarning, strEarlier);
    }
}
