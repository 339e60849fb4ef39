// Unit tests of the mining commands' module (rpcmining.cpp): the mining
// reserve key from start-up to shutdown; the checks every work command
// makes first; work units (their bytes, their cache and refresh, solved and
// stale units, a miner's own coinbase); block templates and submitted
// blocks; the subsidies and the kernel test.
#include "test_state.h"

#include "rpcserver.h"

#include "log_capture.h"
#include "rpc_test_util.h"
#include "rpc_wallet_fixture.h"
#include "test_datadir.h"
#include "wallet_files.h"

#include "bignum.h"
#include "hash.h"
#include "main.h"
#include "miner.h"
#include "timedata.h"
#include "txmempool.h"
#include "wallet.h"
#include "walletdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

using json::Array;
using json::Object;
using json::Value;

// Both pointers are cleared first, so the test covers the path with no wallet: start-up must leave
// the key null, and shutdown must accept a key that was never made.
TEST(RPCMiningKeyTest, NoWalletNoKey)
{
    testutil::CStateGuard state;
    pwalletMain = nullptr;
    pMiningKey = nullptr;
    InitRPCMining();
    EXPECT_EQ(pMiningKey, nullptr);
    ShutdownRPCMining();
    EXPECT_EQ(pMiningKey, nullptr);
}

// Compares snapshots of the wallet's key pool: unchanged after start-up, one entry smaller once
// the key is reserved, and equal to the first snapshot after shutdown. Comparing whole sets, not
// just sizes, proves that the same entry came back.
TEST(RPCMiningKeyTest, KeyReservedAndNeverKeptReturnsAtShutdown)
{
    testutil::CStateGuard state;
    testutil::CQuietLog quiet;
    testutil::CTempDataDir datadir(CChainParams::REGTEST, "kovrel-rpcmining");
    {
        // Set before the pool is filled, because this value decides how many keys TopUpKeyPool
        // creates. The checks below compare against the measured pool, so they don't depend on the
        // exact count.
        mapArgs["-keypool"] = "3";
        // The unnamed object lives only until the end of this statement: it creates the wallet
        // file and is gone before CWallet opens the same file.
        CWalletDB("wallet.dat", "cr+");
        std::unique_ptr<CWallet> pwallet(new CWallet("wallet.dat"));
        {
            LOCK(pwallet->cs_wallet);
            ASSERT_TRUE(pwallet->NewKeyPool());
            ASSERT_TRUE(pwallet->TopUpKeyPool());
        }
        // Returns a copy of the set taken under the wallet's lock, so a snapshot stays fixed while
        // later calls change the pool.
        auto Pool = [&]() {
            LOCK(pwallet->cs_wallet);
            return pwallet->setKeyPool;
        };
        const std::set<int64_t> setFull = Pool();
        // pwalletMain only borrows the wallet, which pwallet goes on owning. It has to be set
        // before InitRPCMining, since without a wallet no key is made.
        pwalletMain = pwallet.get();

        InitRPCMining();
        ASSERT_NE(pMiningKey, nullptr);
        // Nothing is reserved until a template asks for the key.
        EXPECT_EQ(Pool(), setFull);
        // Asking for the key is what takes an entry out of the pool, hence the size of one less.
        CPubKey pubkey;
        ASSERT_TRUE(pMiningKey->GetReservedKey(pubkey));
        EXPECT_EQ(Pool().size(), setFull.size() - 1);
        // The same key until it is kept or returned.
        CPubKey again;
        ASSERT_TRUE(pMiningKey->GetReservedKey(again));
        EXPECT_EQ(again, pubkey);

        // This must run while the wallet still exists, because the reserved entry goes back into
        // that wallet's pool.
        ShutdownRPCMining();
        EXPECT_EQ(pMiningKey, nullptr);
        EXPECT_EQ(Pool(), setFull);
        // A second shutdown finds nothing to do.
        ShutdownRPCMining();
        EXPECT_EQ(pMiningKey, nullptr);
        // Cleared before the closing brace destroys the wallet, so that the global never points to
        // a dead object.
        pwalletMain = nullptr;
    }
    // The inner block has ended, so the wallet is already destroyed when the database environment
    // shuts down. The temporary directory, a local of the outer scope, goes last.
    wallettest::ShutdownEnv();
}

namespace {

// Builds the parameter list of a call, each value being one parameter. Params({Array()}) is
// therefore a single parameter that is an empty array, while a plain Array() means no parameters
// at all.
Array Params(std::initializer_list<Value> values)
{
    return Array(values.begin(), values.end());
}

using rpctest::Call;

// Work data as the node sends it: every 32-bit word byte-reversed.
std::vector<unsigned char> SwapWords(std::vector<unsigned char> v)
{
    // Works on its own copy of the bytes: 01 02 03 04 becomes 04 03 02 01. Swapping twice restores
    // the input, so the same helper both decodes and encodes work data. A tail of one to three
    // bytes stays as it is, and empty input gives empty output.
    for (size_t i = 0; i + 4 <= v.size(); i += 4)
        std::reverse(v.begin() + i, v.begin() + i + 4);
    return v;
}

// Reads four bytes, lowest first, whatever the byte order of the machine: 07 00 00 00 gives 7.
// Each byte is widened to unsigned before the shift, since shifting a byte of 0x80 or more by 24
// would not fit a signed int. The caller must supply four readable bytes.
uint32_t LE32(const unsigned char* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Copies 32 bytes straight into the number's storage, so the first byte is the least significant
// one. There is no length check; callers test the size beforehand or rely on the fixed layout of a
// unit.
uint256 FromLowFirst(const unsigned char* p)
{
    uint256 hash;
    memcpy(hash.begin(), p, 32);
    return hash;
}

// What an external miner does with a work unit: restores the header from
// the data, raises the nonce until the header's double SHA-256 meets the
// unit's target (low byte first) and sends the data back in its own form.
std::string Solve(const Object& unit)
{
    // Undoing the word swap gives the plain 80-byte header followed by the padding, so the fixed
    // offsets below apply.
    std::vector<unsigned char> vchHeader = SwapWords(ParseHex(json::find_value(unit, "data").get_str()));
    const std::vector<unsigned char> vchTarget = ParseHex(json::find_value(unit, "target").get_str());
    const uint256 target = FromLowFirst(vchTarget.data());
    // The loop ends only on success. After 4294967295 the nonce wraps to 0 and the search would
    // repeat, so it relies on a target easy enough for the test chain.
    for (uint32_t nNonce = 0;; nNonce++) {
        // The nonce fills bytes 76 to 79, low byte first: 0x00000102 is stored as 02 01 00 00.
        for (int i = 0; i < 4; i++)
            vchHeader[76 + i] = (unsigned char)(nNonce >> (8 * i));
        // Only the 80 header bytes are hashed. The 48 padding bytes after them travel back to the
        // node unchanged.
        if (Hash(vchHeader.begin(), vchHeader.begin() + 80) <= target)
            break;
    }
    // Only the nonce differs from the data the node issued, so the node can still find its block
    // by the merkle root inside.
    return HexStr(SwapWords(vchHeader));
}

// The root starts at byte 36 of the restored header, after 4 bytes of version and 32 bytes of
// previous block hash. It identifies a unit: tests use it to tell units apart and to match an
// accepted block to its unit.
uint256 MerkleRootOfUnit(const Object& unit)
{
    const std::vector<unsigned char> vchHeader = SwapWords(ParseHex(json::find_value(unit, "data").get_str()));
    return FromLowFirst(&vchHeader[36]);
}

// A node of the test network with a wallet, the mining reserve key, one
// peer and a chain of six blocks stamped days ago, on a stopped clock. The
// tip is new to the download check, so the node is still downloading
// until LeaveDownload moves the clock 16 seconds on.
class RPCMiningTest : public ::testing::Test
{
protected:
    // Members are built in this order and destroyed in reverse, so the log stays quiet through the
    // whole life of the node and wallet below.
    testutil::CQuietLog quiet;
    rpctest::CRPCWalletNode wallet{CChainParams::TESTNET};
    // A shorthand for the node inside the wallet fixture. It must be declared after wallet, which
    // has to exist before the reference is bound.
    chaintest::CChainNode& node = wallet.node;
    // Kept apart from the node's peer list, so that SetPeer can put the same peer back after
    // clearing the list.
    CNode* pnodePeer = nullptr;
    // The fixture's copy of the mock clock. Tests change it through SetClock, so that the copy and
    // the mock time stay equal.
    int64 nNow = 0;

    void SetUp() override
    {
        // The clock is frozen at the real time, so the 15-second and 60-second limits can be
        // crossed by exact steps instead of waiting.
        nNow = GetTime();
        SetMockTime(nNow);
        node.Extend(pindexGenesisBlock, 5);
        // The download check remembers the tip it saw last; a tip it has
        // not seen starts its 15 seconds now.
        IsInitialBlockDownload();
        // The sixth block makes a tip the download check has not seen. The assertion that follows
        // is the call that sees it and starts its 15 seconds at nNow.
        node.Extend(pindexBest, 1);
        ASSERT_TRUE(IsInitialBlockDownload());
        pnodePeer = node.AddPeer();
        // The wallet fixture, being a member, is complete by now, so start-up finds a wallet to
        // reserve a key from.
        InitRPCMining();
    }
    // Runs before the members are destroyed, so the key goes back while its wallet still exists. A
    // test may have shut mining down itself; the second call then does nothing.
    void TearDown() override { ShutdownRPCMining(); }

    // The best block's coinbase, read back from the block files (a null
    // transaction when the block cannot be read).
    CTransaction TipCoinbase()
    {
        // Held over both the look at pindexBest and the read, so the tip can't change between
        // them.
        LOCK(cs_main);
        CBlock block;
        // EXPECT is used because ASSERT returns without a value and can't stand in a function that
        // returns one. Callers test the result with IsNull instead.
        EXPECT_TRUE(block.ReadFromDisk(pindexBest));
        return block.vtx.empty() ? CTransaction() : block.vtx[0];
    }

    void LeaveDownload()
    {
        // 16 is the first whole second past the limit of 15. The step counts from the current
        // nNow, so a test can call this again after another tip has started a new wait.
        SetClock(nNow + 16);
        ASSERT_FALSE(IsInitialBlockDownload());
    }
    // Clearing the list does not delete the peer, so pnodePeer stays valid and a later
    // SetPeer(true) can add it again.
    void SetPeer(bool fPeer)
    {
        LOCK(cs_vNodes);
        vNodes.clear();
        if (fPeer)
            vNodes.push_back(pnodePeer);
    }
    void SetClock(int64 nTime)
    {
        nNow = nTime;
        SetMockTime(nNow);
    }

    // Returns a copy made under the lock, so callers can keep it and compare it after the tip has
    // moved.
    static uint256 Best()
    {
        LOCK(cs_main);
        return hashBestChain;
    }
    // Returned by value, so a unit stays usable after the reply it came from is gone.
    static Object Unit(const std::string& strMethod) { return Call(strMethod).get_obj(); }
};

} // namespace

// The order of the checks is proved by leaving several conditions wrong at once: the first row
// breaks all three rules, the second two and the third one, and each time the earliest broken rule
// must give the error.
TEST_F(RPCMiningTest, WorkCommandsCheckConnectionThenDownloadThenHeight)
{
    struct Row {
        const char* pszCondition;
        bool fPeer, fDownloading, fPastLastPoW;
        int nCode;
        const char* pszMessage;
    };
    // The order of the rows matters: LeaveDownload moves the clock for good, so the row that
    // expects downloading must come before the one that does not.
    const Row rows[] = {
        {"no peer", false, true, true, -9, "Kovrel is not connected!"},
        {"downloading", true, true, true, -10, "Kovrel is downloading blocks..."},
        {"no more proof of work", true, false, true, -1, "No more PoW blocks"},
    };
    const char* const commands[] = {"getwork", "getworkex", "getblocktemplate"};
    // Remembered so that the true height can be put back after the rows overwrite it.
    const int nHeight = nBestHeight;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszCondition);
        SetPeer(row.fPeer);
        if (!row.fDownloading)
            LeaveDownload();
        {
            LOCK(cs_main);
            // Only the height number is changed; pindexBest and the chain itself stay as they are.
            // It is written under cs_main, like other chain state.
            nBestHeight = row.fPastLastPoW ? LAST_POW_BLOCK : nHeight;
        }
        for (const char* pszCommand : commands) {
            SCOPED_TRACE(pszCommand);
            rpctest::ExpectError(rpctest::CallError(pszCommand), row.nCode, row.pszMessage);
            // A submission is not even looked at.
            if (std::string(pszCommand) != "getblocktemplate")
                rpctest::ExpectError(rpctest::CallError(pszCommand, Params({"00"})), row.nCode, row.pszMessage);
        }
    }
    {
        LOCK(cs_main);
        nBestHeight = nHeight;
    }
    // One below the limit work is offered again.
    EXPECT_TRUE(Call("getwork").type() == json::obj_type);
}

// Restores the header from the unit and compares it field by field: version at byte 0, previous
// hash at 4, time at 68, bits at 72, nonce at 76, and padding from 80 to 127. The merkle root at
// 36 is left to other tests.
TEST_F(RPCMiningTest, WorkUnitBytes)
{
    LeaveDownload();
    const Object unit = Unit("getwork");
    EXPECT_EQ(rpctest::Names(unit), (std::vector<std::string>{"midstate", "data", "hash1", "target"}));
    const std::vector<unsigned char> vchData = ParseHex(json::find_value(unit, "data").get_str());
    // An ASSERT, because the fixed offsets below would read out of bounds in shorter data. 128
    // bytes are the two 64-byte blocks that SHA-256 processes for a header.
    ASSERT_EQ(vchData.size(), 128u);
    const std::vector<unsigned char> v = SwapWords(vchData);

    unsigned int nBits;
    {
        LOCK(cs_main);
        nBits = GetNextTargetRequired(pindexBest, false);
    }
    EXPECT_EQ(LE32(&v[0]), 7u);
    EXPECT_EQ(FromLowFirst(&v[4]), Best());
    // Only a lower bound on the time is checked here, not equality with the stopped clock.
    EXPECT_GE((int64)LE32(&v[68]), nNow);
    EXPECT_EQ(LE32(&v[72]), nBits);
    EXPECT_EQ(LE32(&v[76]), 0u);
    // SHA-256 padding of an 80-byte message.
    std::vector<unsigned char> vchPadding(48, 0);
    // The padding is one marker byte 0x80, then zeros, then the message length in bits, high byte
    // first. 80 bytes are 640 bits, which is 0x0280, so the last two bytes are 02 and 80.
    vchPadding[0] = 0x80;
    vchPadding[46] = 0x02;
    vchPadding[47] = 0x80;
    EXPECT_EQ(std::vector<unsigned char>(v.begin() + 80, v.end()), vchPadding);

    // A 64-byte block prepared for the second hash: 32 zero bytes where the first digest goes,
    // then the padding of a 32-byte message. Its words are swapped too, so the marker 80 00 00 00
    // reads 00000080, and the length of 256 bits, 00 00 01 00, reads 00010000.
    EXPECT_EQ(json::find_value(unit, "hash1").get_str(),
              std::string(64, '0') + "00000080" + std::string(48, '0') + "00010000");
    // Only the length is checked: 64 hex digits are the 32 bytes of SHA-256 state.
    EXPECT_EQ(json::find_value(unit, "midstate").get_str().size(), 64u);
    const uint256 target = CBigNum().SetCompact(nBits).getuint256();
    // The target goes out in storage order, low byte first, which is the order Solve expects. The
    // block template prints the same number high byte first.
    EXPECT_EQ(json::find_value(unit, "target").get_str(), HexStr(target.begin(), target.end()));
}

// Two units are taken on one tip and the earlier one is solved. That it is accepted proves that
// issuing a new unit does not displace older ones; that the second is then refused proves that a
// new tip does.
TEST_F(RPCMiningTest, EveryUnitOnATipStaysSolvableUntilTheTipMoves)
{
    LeaveDownload();
    const Object first = Unit("getwork");
    const Object second = Unit("getwork");
    const std::string strFirst = json::find_value(first, "data").get_str();
    const std::string strSecond = json::find_value(second, "data").get_str();
    // The tip and the clock are the same for both calls, yet the data must differ, or two miners
    // would search the same nonces.
    EXPECT_NE(strFirst, strSecond);
    EXPECT_NE(MerkleRootOfUnit(first), MerkleRootOfUnit(second));
    // Hex digits 8 to 71 are bytes 4 to 35. Both texts are word-swapped alike, so they can be
    // compared without restoring them.
    EXPECT_EQ(strFirst.substr(8, 64), strSecond.substr(8, 64)); // the previous block

    // Refused before the cache is looked at: 127 and 129 bytes.
    for (const std::string& strBad : {strFirst.substr(0, 254), strFirst + "00"})
        rpctest::ExpectError(rpctest::CallError("getwork", Params({strBad})), -8, "Invalid parameter");
    // A root the node never handed out.
    std::vector<unsigned char> vchForeign = SwapWords(ParseHex(strFirst));
    // Byte 40 lies within the root, which covers bytes 36 to 67. One flipped bit makes a
    // well-formed unit with an unknown root, and the answer is the result false, not an error.
    vchForeign[40] ^= 1;
    EXPECT_EQ(Call("getwork", Params({HexStr(SwapWords(vchForeign))})).get_bool(), false);

    // The earlier unit, solved after the later one was issued.
    const uint256 hashPrev = Best();
    EXPECT_EQ(Call("getwork", Params({Solve(first)})).get_bool(), true);
    EXPECT_NE(Best(), hashPrev);
    {
        LOCK(cs_main);
        // The accepted block carries the first unit's root, so the node picked the stored block by
        // root and did not submit the latest one.
        EXPECT_EQ(pindexBest->hashMerkleRoot, MerkleRootOfUnit(first));
    }
    // The later unit was built on the old tip: no longer offered.
    EXPECT_EQ(Call("getwork", Params({Solve(second)})).get_bool(), false);

    // The next unit follows the new tip.
    const std::vector<unsigned char> vchNext = SwapWords(ParseHex(json::find_value(Unit("getwork"), "data").get_str()));
    EXPECT_EQ(FromLowFirst(&vchNext[4]), Best());
}

// Here the tip moves through a block from elsewhere, not through a submitted unit, and units of
// both getwork and getworkex must lapse.
TEST_F(RPCMiningTest, UnitsOfAnOlderTipAreRefusedOnceAnotherBlockArrives)
{
    LeaveDownload();
    const Object unit = Unit("getwork");
    const Object unitEx = Unit("getworkex");
    node.Extend(pindexBest, 1);
    // The new tip is days old: the download check holds it for 15 seconds.
    ASSERT_TRUE(IsInitialBlockDownload());
    // Needed before submitting: during download the commands fail with an error before they look
    // at the data, and the false checked below would never be reached. The assertion before it has
    // already started the new tip's 15 seconds.
    LeaveDownload();
    EXPECT_EQ(Call("getwork", Params({Solve(unit)})).get_bool(), false);
    EXPECT_EQ(Call("getworkex", Params({Solve(unitEx)})).get_bool(), false);
}

// The coinbase time serves as a birth stamp of the cached block: an unchanged stamp means the
// block was reused, a new one that it was rebuilt. Each condition is first met alone, then both
// together.
TEST_F(RPCMiningTest, CachedBlockIsRebuiltOnlyWhenThePoolChangedAndTheRefreshTimePassed)
{
    LeaveDownload();
    // getworkex shows the coinbase, whose time is the clock at assembly.
    auto CoinbaseTime = [&]() {
        CDataStream ss(ParseHex(json::find_value(Unit("getworkex"), "coinbase").get_str()), SER_NETWORK,
                       PROTOCOL_VERSION);
        CTransaction tx;
        ss >> tx;
        return (int64)tx.nTime;
    };
    const int64 nFirst = nNow;
    EXPECT_EQ(CoinbaseTime(), nFirst);
    SetClock(nFirst + 61);
    EXPECT_EQ(CoinbaseTime(), nFirst) << "the pool did not change";
    // The pool changed and the refresh time is past: a new block at once.
    mempool.AddTransactionsUpdated(1);
    const Object unitOld = Unit("getworkex");
    const int64 nSecond = nNow;
    // Raises the pool's change counter without adding a transaction. It comes after unitOld was
    // issued, so the cached block is outdated from here on and only the elapsed time decides.
    mempool.AddTransactionsUpdated(1);
    SetClock(nSecond + 60);
    EXPECT_EQ(CoinbaseTime(), nSecond) << "60 seconds are not past the refresh time";
    SetClock(nSecond + 61);
    // One second later both conditions hold, and the stamp jumps to the current clock.
    EXPECT_EQ(CoinbaseTime(), nSecond + 61);
    // Work of the replaced block is still solvable: only the pool changed.
    EXPECT_EQ(Call("getworkex", Params({Solve(unitOld)})).get_bool(), true);
}

TEST_F(RPCMiningTest, ExtendedUnitCarriesTheCoinbaseAndItsMerkleBranch)
{
    LeaveDownload();
    // Lets the tip's coinbase be spent at once instead of after the usual number of blocks.
    nCoinbaseMaturity = 0;
    // Blocks with one, two and three transactions: spend the tip's coinbase,
    // then that spend.
    const CTransaction txTip = TipCoinbase();
    ASSERT_FALSE(txTip.IsNull());
    // Each spend leaves one coin as fee, 50 to 49 and then 49 to 48, and is stamped 10 seconds
    // before the clock, so it is not later than the block that takes it in.
    const CTransaction tx1 = node.Spend({{txTip, 0}}, {49 * COIN}, (unsigned int)nNow - 10);
    const CTransaction tx2 = node.Spend({{tx1, 0}}, {48 * COIN}, (unsigned int)nNow - 10);
    const std::vector<CTransaction> vPool = {tx1, tx2};
    // nPooled is the number of pool transactions, so the passes see blocks of one, two and three
    // transactions including the coinbase.
    for (size_t nPooled = 0; nPooled <= vPool.size(); nPooled++) {
        SCOPED_TRACE(nPooled);
        if (nPooled > 0) {
            mempool.addUnchecked(vPool[nPooled - 1].GetHash(), vPool[nPooled - 1]);
            // 61 seconds are needed besides the pool change; otherwise getworkex would serve the
            // cached block without the new transaction.
            SetClock(nNow + 61);
        }
        const Object unit = Unit("getworkex");
        EXPECT_EQ(rpctest::Names(unit), (std::vector<std::string>{"data", "target", "coinbase", "merkle"}));
        const Array& merkle = json::find_value(unit, "merkle").get_array();
        // The branch has one hash for each level of the tree: none for a lone coinbase, one for
        // two transactions, and two for three, where the last hash is paired with itself.
        ASSERT_EQ(merkle.size(), nPooled == 0 ? 0u : nPooled == 1 ? 1u : 2u);
        // The coinbase's hash up the branch gives the unit's root.
        CDataStream ss(ParseHex(json::find_value(unit, "coinbase").get_str()), SER_NETWORK, PROTOCOL_VERSION);
        CTransaction coinbase;
        ss >> coinbase;
        EXPECT_TRUE(coinbase.IsCoinBase());
        uint256 hash = coinbase.GetHash();
        // The coinbase is the first leaf, so the running hash is the left half at each level and
        // the sibling the right half.
        for (const Value& step : merkle) {
            const std::vector<unsigned char> vchStep = ParseHex(step.get_str());
            ASSERT_EQ(vchStep.size(), 32u);
            const uint256 sibling = FromLowFirst(vchStep.data());
            hash = Hash(hash.begin(), hash.end(), sibling.begin(), sibling.end());
        }
        EXPECT_EQ(hash, MerkleRootOfUnit(unit));
        if (nPooled == 1) {
            const uint256 hash1 = tx1.GetHash();
            // With two transactions the only sibling is the other transaction's hash, written low
            // byte first.
            EXPECT_EQ(merkle[0].get_str(), HexStr(hash1.begin(), hash1.end()));
        }
    }
}

// Submits one solved header with several unsuitable coinbases, checking after each that the node's
// stored coinbase is untouched, and finally submits it properly to show that the unit survived the
// refusals.
TEST_F(RPCMiningTest, SubmittedCoinbaseIsTakenOnlyWhole)
{
    LeaveDownload();
    auto CoinbaseOf = [](const Object& unit) {
        CDataStream ss(ParseHex(json::find_value(unit, "coinbase").get_str()), SER_NETWORK, PROTOCOL_VERSION);
        CTransaction tx;
        ss >> tx;
        return tx;
    };
    auto Hex = [](const CTransaction& tx) {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << tx;
        return HexStr(ss.begin(), ss.end());
    };
    const Object unit = Unit("getworkex");
    const CTransaction coinbase = CoinbaseOf(unit);
    // Another transaction: no input at all; and one whose text ends in its
    // outputs, after a whole input that spends something.
    CTransaction noInput = coinbase;
    // This still decodes as a whole transaction, so it is refused with the result false, not with
    // a decoding error.
    noInput.vin.clear();
    CTransaction other = coinbase;
    other.nTime += 1;
    other.vin[0].prevout = COutPoint(uint256(7), 3);
    const std::string strOther = Hex(other);
    // 30 hex digits are 15 whole bytes, so the text remains valid hex and only the transaction is
    // incomplete.
    const std::string strCutInOutputs = strOther.substr(0, strOther.size() - 30);

    const std::string strSolved = Solve(unit);
    struct Row {
        const char* pszName;
        std::string strCoinbase;
        int nCode; // 0: the result false
    };
    // 40 hex digits keep 20 bytes, which end inside the first input. Both cut texts must give code
    // -1, as opposed to the plain false of the complete but unsuitable transaction.
    const Row rows[] = {
        {"no input", Hex(noInput), 0},
        {"cut short in its outputs", strCutInOutputs, -1},
        {"cut short in its input", Hex(coinbase).substr(0, 40), -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        if (row.nCode == 0)
            EXPECT_EQ(Call("getworkex", Params({strSolved, row.strCoinbase})).get_bool(), false);
        else
            EXPECT_EQ(json::find_value(rpctest::CallError("getworkex", Params({strSolved, row.strCoinbase})), "code")
                          .get_int(),
                      row.nCode);
        // The stored coinbase stays: the next unit of the block renews its
        // input script and nothing else.
        CTransaction next = CoinbaseOf(Unit("getworkex"));
        ASSERT_EQ(next.vin.size(), 1u);
        EXPECT_NE(next.vin[0].scriptSig, coinbase.vin[0].scriptSig);
        // Puts the first unit's script back and compares hashes. The hash covers the whole
        // transaction, so equality shows that no part of a refused coinbase leaked into the stored
        // one.
        next.vin[0].scriptSig = coinbase.vin[0].scriptSig;
        EXPECT_EQ(next.GetHash(), coinbase.GetHash());
    }

    // The first unit is still accepted with its own coinbase; an empty
    // coinbase text counts as none.
    const uint256 hashPrev = Best();
    EXPECT_EQ(Call("getworkex", Params({strSolved, ""})).get_bool(), true);
    EXPECT_NE(Best(), hashPrev);
}

// Plays a miner who alters the coinbase: the header is solved with the altered root, then the
// issued root is put back for sending. The node must find its block by the issued root, take in
// the coinbase, and judge the work under the root that results.
TEST_F(RPCMiningTest, MinersOwnCoinbaseIsJudgedUnderTheIssuedRoot)
{
    LeaveDownload();
    const Object unit = Unit("getworkex");
    CDataStream ss(ParseHex(json::find_value(unit, "coinbase").get_str()), SER_NETWORK, PROTOCOL_VERSION);
    CTransaction coinbase;
    ss >> coinbase;
    // The miner's own extra data in the input script: a new root, which the
    // miner solves for but the node finds under the issued one.
    coinbase.vin[0].scriptSig << std::vector<unsigned char>{0xca, 0xfe};
    // With one transaction in the block the merkle root is simply that transaction's hash, so no
    // branch has to be applied.
    const uint256 root = coinbase.GetHash(); // the only transaction
    std::vector<unsigned char> vchHeader = SwapWords(ParseHex(json::find_value(unit, "data").get_str()));
    const uint256 rootIssued = FromLowFirst(&vchHeader[36]);
    // A made-up unit with the two members Solve reads, data and target; the data holds the altered
    // root.
    Object solvedUnit;
    memcpy(&vchHeader[36], root.begin(), 32);
    solvedUnit.push_back(json::Pair("data", HexStr(SwapWords(vchHeader))));
    solvedUnit.push_back(json::Pair("target", json::find_value(unit, "target")));
    std::vector<unsigned char> vchSolved = SwapWords(ParseHex(Solve(solvedUnit)));
    // Must come after solving: the nonce was found for the altered root, and with the issued root
    // in place the bytes serve to look the block up.
    memcpy(&vchSolved[36], rootIssued.begin(), 32);

    CDataStream ssCoinbase(SER_NETWORK, PROTOCOL_VERSION);
    ssCoinbase << coinbase;
    EXPECT_EQ(Call("getworkex", Params({HexStr(SwapWords(vchSolved)), HexStr(ssCoinbase.begin(), ssCoinbase.end())}))
                  .get_bool(),
              true);
    // Taken after the submission has returned and held to the end of the test, while the new tip
    // is read back from disk.
    LOCK(cs_main);
    CBlock block;
    ASSERT_TRUE(block.ReadFromDisk(pindexBest));
    EXPECT_EQ(block.vtx[0].GetHash(), coinbase.GetHash());
}

TEST_F(RPCMiningTest, TemplateModes)
{
    LeaveDownload();
    Object oNullMode;
    // A default Value is null. The member is present but empty, and it counts the same as no mode
    // at all.
    oNullMode.push_back(json::Pair("mode", Value()));
    Object oTemplate;
    oTemplate.push_back(json::Pair("mode", "template"));
    Object oOther;
    oOther.push_back(json::Pair("mode", "proposal"));
    Object oNumber;
    oNumber.push_back(json::Pair("mode", 1));
    Object oTemplateFirst = oTemplate; // the first "mode" counts
    oTemplateFirst.push_back(json::Pair("mode", "proposal"));
    struct Row {
        const char* pszName;
        Array params;
        int nCode; // 0: a template
        const char* pszMessage;
    };
    const Row rows[] = {
        {"none", Array(), 0, ""},
        {"empty object", Params({Object()}), 0, ""},
        {"null mode", Params({oNullMode}), 0, ""},
        {"template", Params({oTemplate}), 0, ""},
        {"repeated mode", Params({oTemplateFirst}), 0, ""},
        {"other mode", Params({oOther}), -8, "Invalid mode"},
        {"number mode", Params({oNumber}), -8, "Invalid mode"},
        {"string parameter", Params({"template"}), -1, "value is type str, expected obj"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        // find_value gives null for a missing name, so this accepts an object without a mode
        // member: the reply is a template and does not echo the request.
        if (row.nCode == 0)
            EXPECT_EQ(json::find_value(Call("getblocktemplate", row.params).get_obj(), "mode").type(), json::null_type);
        else
            rpctest::ExpectError(rpctest::CallError("getblocktemplate", row.params), row.nCode, row.pszMessage);
    }
}

TEST_F(RPCMiningTest, TemplateMembersAndDependencies)
{
    LeaveDownload();
    nCoinbaseMaturity = 0;
    const CTransaction txTip = TipCoinbase();
    ASSERT_FALSE(txTip.IsNull());
    // The second spend uses the first one's output, which gives the template a dependency between
    // two pool transactions.
    const CTransaction tx1 = node.Spend({{txTip, 0}}, {49 * COIN}, (unsigned int)nNow - 10);
    const CTransaction tx2 = node.Spend({{tx1, 0}}, {48 * COIN}, (unsigned int)nNow - 10);

    // Requested while the pool is still empty, so this empty template is what the cache holds when
    // the transactions arrive below.
    const Object first = Call("getblocktemplate").get_obj();
    EXPECT_EQ(rpctest::Names(first),
              (std::vector<std::string>{"version", "previousblockhash", "transactions", "coinbaseaux", "coinbasevalue",
                                        "target", "mintime", "mutable", "noncerange", "sigoplimit", "sizelimit",
                                        "curtime", "bits", "height"}));
    EXPECT_TRUE(json::find_value(first, "transactions").get_array().empty());
    unsigned int nBits;
    {
        LOCK(cs_main);
        nBits = GetNextTargetRequired(pindexBest, false);
        EXPECT_EQ(json::find_value(first, "previousblockhash").get_str(), pindexBest->GetBlockHash().GetHex());
        EXPECT_EQ(json::find_value(first, "mintime").get_int64(), pindexBest->GetBlockTime() + 1);
        EXPECT_EQ(json::find_value(first, "height").get_int64(), pindexBest->nHeight + 1);
    }
    EXPECT_EQ(json::find_value(first, "version").get_int(), 7);
    // With no transactions there are no fees, so this is the bare block reward.
    EXPECT_EQ(json::find_value(first, "coinbasevalue").get_int64(), GetProofOfWorkReward(0));
    EXPECT_EQ(json::find_value(first, "target").get_str(), CBigNum().SetCompact(nBits).getuint256().GetHex());
    EXPECT_EQ(json::find_value(first, "bits").get_str(), strprintf("%08x", nBits));
    EXPECT_EQ(json::Write(json::find_value(first, "coinbaseaux")), "{\"flags\":\"\"}");
    EXPECT_EQ(json::Write(json::find_value(first, "mutable")), "[\"time\",\"transactions\",\"prevblock\"]");
    EXPECT_EQ(json::find_value(first, "noncerange").get_str(), "00000000ffffffff");
    EXPECT_EQ(json::find_value(first, "sigoplimit").get_int(), 20000);
    EXPECT_EQ(json::find_value(first, "sizelimit").get_int(), 1000000);
    EXPECT_EQ(json::find_value(first, "curtime").get_int64(), nNow);

    mempool.addUnchecked(tx1.GetHash(), tx1);
    mempool.addUnchecked(tx2.GetHash(), tx2);
    // SetClock also updates nNow, so the steps add up: 5 seconds after the first template here,
    // and 6 seconds after it at the next step.
    SetClock(nNow + 5);
    EXPECT_TRUE(json::find_value(Call("getblocktemplate").get_obj(), "transactions").get_array().empty())
        << "5 seconds are not past the refresh time";
    SetClock(nNow + 1);
    const Object second = Call("getblocktemplate").get_obj();
    const Array& txs = json::find_value(second, "transactions").get_array();
    ASSERT_EQ(txs.size(), 2u);
    struct Expected {
        const CTransaction* ptx;
        const char* pszDepends;
    };
    // Dependencies are positions in the transactions list counted from 1. The second transaction
    // spends the first, so it lists 1; the first spends only a confirmed output and lists nothing.
    const Expected expected[] = {{&tx1, "[]"}, {&tx2, "[1]"}};
    for (size_t i = 0; i < 2; i++) {
        const Object& entry = txs[i].get_obj();
        EXPECT_EQ(rpctest::Names(entry), (std::vector<std::string>{"data", "hash", "fee", "depends", "sigops"}));
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << *expected[i].ptx;
        EXPECT_EQ(json::find_value(entry, "data").get_str(), HexStr(ss.begin(), ss.end()));
        EXPECT_EQ(json::find_value(entry, "hash").get_str(), expected[i].ptx->GetHash().GetHex());
        EXPECT_EQ(json::find_value(entry, "fee").get_int64(), 1 * COIN);
        EXPECT_EQ(json::Write(json::find_value(entry, "depends")), expected[i].pszDepends);
        EXPECT_EQ(json::find_value(entry, "sigops").get_int(), 1);
    }
    // The two fees of one coin each are added to what the coinbase may claim.
    EXPECT_EQ(json::find_value(second, "coinbasevalue").get_int64(), GetProofOfWorkReward(2 * COIN));
}

TEST_F(RPCMiningTest, TemplateWithoutAWalletIsRefusedBeforeTheCache)
{
    LeaveDownload();
    // Shut down while the wallet is still set, so the reserved key is settled before pwalletMain
    // is taken away.
    ShutdownRPCMining();
    CWallet* const pwalletWas = pwalletMain;
    pwalletMain = nullptr;
    rpctest::ExpectError(rpctest::CallError("getblocktemplate"), -32601, "Method not found (disabled)");
    // No block was assembled and stored before the refusal.
    EXPECT_TRUE(MiningCachesEmpty());
    for (const char* pszCommand : {"getwork", "getworkex", "checkkernel"})
        rpctest::ExpectError(rpctest::CallError(pszCommand, Params({Array()})), -32601, "Method not found (disabled)");
    // The wallet is only borrowed here, and the global is put back for the fixture's clean-up.
    pwalletMain = pwalletWas;
}

// Submits a block built on the tip, then the same block again, then a torn one. Success is a null
// result, a refused block the string "rejected", and undecodable bytes an error.
TEST_F(RPCMiningTest, SubmittedBlocks)
{
    LeaveDownload();
    CBlock block;
    {
        LOCK(cs_main);
        block = node.MakeBlock(pindexBest);
    }
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << block;
    const std::string strBlock = HexStr(ss.begin(), ss.end());
    // Bytes after the block are ignored; the second parameter is not read.
    EXPECT_EQ(Call("submitblock", Params({strBlock + "00", Object()})).type(), json::null_type);
    EXPECT_EQ(Best(), block.GetHash());
    EXPECT_EQ(Call("submitblock", Params({strBlock})).get_str(), "rejected");
    // 200 hex digits are 100 bytes: the 80-byte header is complete, but the rest of the block
    // breaks off.
    rpctest::ExpectError(rpctest::CallError("submitblock", Params({strBlock.substr(0, 200)})), -22,
                         "Block decode failed");
}

TEST_F(RPCMiningTest, Subsidies)
{
    EXPECT_EQ(Call("getsubsidy").get_uint64(), 50000000u);
    EXPECT_EQ(Call("getsubsidy", Params({"anything"})).get_uint64(), 50000000u);

    const CTransaction txTip = TipCoinbase();
    ASSERT_FALSE(txTip.IsNull());
    // Serializes a transaction in network form, the hex text that getstakesubsidy takes.
    auto Hex = [](const CTransaction& tx) {
        CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
        ss << tx;
        return HexStr(ss.begin(), ss.end());
    };
    // An input of the tip, spent 30 days later: older than the minimum age
    // of the test network (two hours).
    const CTransaction txOld = node.Spend({{txTip, 0}}, {50 * COIN}, txTip.nTime + 30 * 24 * 60 * 60);
    // The same, younger than the minimum age.
    const CTransaction txYoung = node.Spend({{txTip, 0}}, {50 * COIN}, txTip.nTime + 60);
    // The same, earlier than the transaction it spends.
    const CTransaction txEarly = node.Spend({{txTip, 0}}, {50 * COIN}, txTip.nTime - 1);
    // 50 coins for 30 days: 1500 coin-days, 1500 * 33 / 12053 = 4 whole
    // steps of 1,900,000 base units.
    const uint64_t nOldReward = 7600000;
    // The last member has two uses: the expected reward as decimal text when nCode is 0, the error
    // message otherwise.
    struct Row {
        const char* pszName;
        Array params;
        int nCode; // 0: the reward
        std::string strMessageOrReward;
    };
    // Too young an input and a coinbase both earn 0 without an error, while a spend dated before
    // its source fails. The "zz" row has a valid transaction after the bad characters, so the
    // whole text is refused, not just its beginning.
    const Row rows[] = {
        {"old input", Params({Hex(txOld)}), 0, std::to_string(nOldReward)},
        {"young input", Params({Hex(txYoung)}), 0, "0"},
        {"coinbase", Params({Hex(txTip)}), 0, "0"},
        {"earlier than its input", Params({Hex(txEarly)}), -1, "GetCoinAge failed"},
        {"cut short", Params({Hex(txOld).substr(0, 20)}), -22, "TX decode failed"},
        {"not hex", Params({"zz" + Hex(txOld)}), -22, "TX decode failed"},
        {"not a string", Params({5}), -3, "Expected type str, got int"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        if (row.nCode == 0)
            EXPECT_EQ(std::to_string(Call("getstakesubsidy", row.params).get_uint64()), row.strMessageOrReward);
        else
            rpctest::ExpectError(rpctest::CallError("getstakesubsidy", row.params), row.nCode, row.strMessageOrReward);
    }
}

TEST_F(RPCMiningTest, KernelCandidatesAreCheckedInOrder)
{
    // A well-formed candidate whose transaction does not exist. It passes the format checks and is
    // simply not a kernel.
    Object oUnknown;
    oUnknown.push_back(json::Pair("txid", std::string(64, '1')));
    oUnknown.push_back(json::Pair("vout", 0));
    // A null argument leaves its member out, so the same helper makes complete candidates and ones
    // that lack a key.
    auto Candidate = [](Value txid, Value vout) {
        Object o;
        if (txid.type() != json::null_type)
            o.push_back(json::Pair("txid", txid));
        if (vout.type() != json::null_type)
            o.push_back(json::Pair("vout", vout));
        return o;
    };
    rpctest::ExpectError(rpctest::CallError("checkkernel", Params({Array()})), -10,
                         "Kovrel is downloading blocks...");
    // The node is still downloading here, so getting the connection error shows that the peer
    // check comes before the download check, as for the work commands.
    SetPeer(false);
    rpctest::ExpectError(rpctest::CallError("checkkernel", Params({Array()})), -9, "Kovrel is not connected!");
    SetPeer(true);
    LeaveDownload();

    struct Row {
        const char* pszName;
        Array params;
        int nCode; // 0: no kernel found
        const char* pszMessage;
    };
    const std::string strHex = std::string(64, 'a');
    // The outer Params is the parameter list and the inner one the candidate array. A member of
    // the wrong type, such as a vout of 1.0, is reported like a missing one. Despite the wording
    // of its message, the vout check lets 0 through, as the unknown output shows.
    const Row rows[] = {
        {"no candidate", Params({Array()}), 0, ""},
        {"unknown output", Params({Params({oUnknown})}), 0, ""},
        {"with the template flag", Params({Params({oUnknown}), true}), 0, ""},
        {"not an array", Params({oUnknown}), -3, "Expected type array, got obj"},
        {"flag not a bool", Params({Array(), 1}), -3, "Expected type bool, got int"},
        {"candidate not an object", Params({Params({5})}), -1, "value is type int, expected obj"},
        {"no txid", Params({Params({Candidate(Value(), 0)})}), -8, "Invalid parameter, missing txid key"},
        {"txid a number", Params({Params({Candidate(5, 0)})}), -8, "Invalid parameter, missing txid key"},
        {"txid not hex", Params({Params({Candidate("xyz0", 0)})}), -8, "Invalid parameter, expected hex txid"},
        {"txid odd length", Params({Params({Candidate("abc", 0)})}), -8, "Invalid parameter, expected hex txid"},
        {"no vout", Params({Params({Candidate(strHex, Value())})}), -8, "Invalid parameter, missing vout key"},
        {"vout real", Params({Params({Candidate(strHex, 1.0)})}), -8, "Invalid parameter, missing vout key"},
        {"vout negative", Params({Params({Candidate(strHex, -1)})}), -8, "Invalid parameter, vout must be positive"},
        // The search goes on past a candidate that is not a kernel.
        {"bad after unknown", Params({Params({oUnknown, Candidate(strHex, -1)})}), -8,
         "Invalid parameter, vout must be positive"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        if (row.nCode == 0)
            EXPECT_EQ(json::Write(Call("checkkernel", row.params)), "{\"found\":false}");
        else
            rpctest::ExpectError(rpctest::CallError("checkkernel", row.params), row.nCode, row.pszMessage);
    }
}

// With any parameters the error message is the command's own help text, so the values 120 and -1
// are not interpreted.
TEST_F(RPCMiningTest, NetworkHashRateTakesNoParameter)
{
    LeaveDownload();
    EXPECT_EQ(Call("getnetworkhashps").type(), json::real_type);
    const Object error = rpctest::CallError("getnetworkhashps", Params({120, -1}));
    EXPECT_EQ(json::find_value(error, "message").get_str(), rpctest::HelpText(&getnetworkhashps));
}

namespace {

// Keeps the order of the members, so comparing the result with a list checks the layout of a reply
// as well as its content.
std::vector<std::string> Names(const Object& obj)
{
    std::vector<std::string> v;
    for (const json::Pair& pair : obj)
        v.push_back(pair.first);
    return v;
}

} // namespace

TEST_F(RPCMiningTest, MiningAndStakingInformation)
{
    LeaveDownload();
    // Distinctive values in the globals the replies report, so a mixed-up member would show. An
    // interval of 0 stands for no search having run yet.
    nLastBlockTx = 3;
    nLastBlockSize = 1234;
    nLastCoinStakeSearchInterval = 0;

    // The wallet owns the chain's coinbases, mature at once and days old:
    // 300 coins older than the test network's two hours.
    nCoinbaseMaturity = 0;
    {
        // cs_main is taken before the wallet's lock; code that needs both must keep one order to
        // avoid a deadlock.
        LOCK2(cs_main, wallet.pwallet->cs_wallet);
        ASSERT_TRUE(wallet.pwallet->AddKeyPubKey(node.key, node.key.GetPubKey()));
    }
    // Must follow the import of the key: the scan collects outputs of keys the wallet already
    // holds, and the coinbases pay to the node's key.
    wallet.pwallet->ScanForWalletTransactions(pindexGenesisBlock, true);
    // Six blocks with a coinbase of 50 coins each. The assertion below pins this down first,
    // because the expected weights and times are worked out from it.
    const uint64_t nWeight = 300 * COIN;
    ASSERT_EQ(wallet.pwallet->GetStakeWeight(), nWeight);

    const Object mining = Call("getmininginfo").get_obj();
    EXPECT_EQ(Names(mining),
              (std::vector<std::string>{"blocks", "currentblocksize", "currentblocktx", "difficulty", "blockvalue",
                                        "netmhashps", "netstakeweight", "errors", "pooledtx", "stakeweight",
                                        "stakeinterest", "testnet"}));
    EXPECT_EQ(json::find_value(mining, "blocks").get_int(), 6);
    EXPECT_EQ(json::find_value(mining, "currentblocksize").get_uint64(), 1234u);
    EXPECT_EQ(json::find_value(mining, "currentblocktx").get_uint64(), 3u);
    const Object difficulty = json::find_value(mining, "difficulty").get_obj();
    EXPECT_EQ(Names(difficulty), (std::vector<std::string>{"proof-of-work", "proof-of-stake", "search-interval"}));
    EXPECT_EQ(json::find_value(mining, "blockvalue").get_uint64(), 50000000u);
    EXPECT_EQ(json::find_value(mining, "pooledtx").get_uint64(), 0u);
    EXPECT_EQ(json::Write(json::find_value(mining, "stakeweight")),
              strprintf("{\"minimum\":%d,\"maximum\":0,\"combined\":%d}", nWeight, nWeight));
    EXPECT_EQ(json::find_value(mining, "stakeinterest").get_uint64(), 38000u);
    EXPECT_EQ(json::find_value(mining, "testnet").get_bool(), true);

    auto Staking = [] { return Call("getstakinginfo").get_obj(); };
    Object staking = Staking();
    EXPECT_EQ(Names(staking),
              (std::vector<std::string>{"enabled", "staking", "errors", "currentblocksize", "currentblocktx",
                                        "pooledtx", "difficulty", "search-interval", "weight", "netstakeweight",
                                        "expectedtime"}));
    // Waiting (no search yet): not staking, whatever the weight.
    EXPECT_EQ(json::find_value(staking, "enabled").get_bool(), true);
    EXPECT_EQ(json::find_value(staking, "staking").get_bool(), false);
    EXPECT_EQ(json::find_value(staking, "weight").get_uint64(), nWeight);
    EXPECT_EQ(json::find_value(staking, "expectedtime").get_uint64(), 0u);

    // Searching: the interval is reported in 32 bits.
    nLastCoinStakeSearchInterval = (int64_t(1) << 32) + 16;
    staking = Staking();
    EXPECT_EQ(json::find_value(staking, "staking").get_bool(), true);
    // 4294967296 + 16 keeps only its low 32 bits, which are 16. The following check expects the
    // same from getmininginfo.
    EXPECT_EQ(json::find_value(staking, "search-interval").get_int64(), 16);
    EXPECT_EQ(json::find_value(json::find_value(Call("getmininginfo").get_obj(), "difficulty").get_obj(),
                               "search-interval")
                  .get_int64(),
              16);
    const uint64_t nNetwork = json::find_value(staking, "netstakeweight").get_uint64();
    // The network's weight is read from the same reply and multiplied before the whole-number
    // division. If the network weighed three times as much as the wallet, the result would be 360.
    EXPECT_EQ(json::find_value(staking, "expectedtime").get_uint64(), 120 * nNetwork / nWeight);

    // The whole balance kept in reserve: no weight, not staking.
    nReserveBalance = wallet.pwallet->GetBalance();
    EXPECT_EQ(json::find_value(Staking(), "staking").get_bool(), false);
    // Reset so that the reserve does not affect the checks that follow.
    nReserveBalance = 0;

    mapArgs["-staking"] = "0";
    EXPECT_EQ(json::find_value(Staking(), "enabled").get_bool(), false);

    // Without a wallet: no weight, never staking.
    pwalletMain = nullptr;
    const Object noWallet = Staking();
    const Object miningNoWallet = Call("getmininginfo").get_obj();
    // Both replies are fetched before the wallet is put back, and the expectations come
    // afterwards, so the global is null for as short a time as possible.
    pwalletMain = wallet.pwallet.get();
    EXPECT_EQ(json::find_value(noWallet, "staking").get_bool(), false);
    EXPECT_EQ(json::find_value(noWallet, "weight").get_uint64(), 0u);
    EXPECT_EQ(json::find_value(noWallet, "expectedtime").get_uint64(), 0u);
    EXPECT_EQ(json::Write(json::find_value(miningNoWallet, "stakeweight")),
              "{\"minimum\":0,\"maximum\":0,\"combined\":0}");

    // Any parameter is a usage error.
    for (const char* pszMethod : {"getmininginfo", "getstakinginfo"}) {
        SCOPED_TRACE(pszMethod);
        // Only the code is checked, which is -1 for both commands.
        const Object error = rpctest::CallError(pszMethod, Params({1}));
        EXPECT_EQ(json::find_value(error, "code").get_int(), -1);
    }
}
