// Unit tests of block assembly (miner.h): the assembly options, templates
// from an empty and a filled memory pool (the fee and priority rules,
// parents before children, the size, signature-operation and time limits,
// a pool that breaks its own invariant), the extra nonce, the work-unit
// buffers with the SHA-256 compression under them, and solved work.
#include "test_state.h"

#include "miner.h"

#include "chain_fixture.h"
#include "log_capture.h"
#include "txchain_fixture.h"
#include "wallet_files.h"

#include "hash.h"
#include "kernel.h"
#include "timedata.h"
#include "txmempool.h"
#include "wallet.h"
#include "walletdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Another block on the best chain: a block made for the old tip is stale.
void ExtendBestChain(chaintest::CChainNode& node)
{
    const CBlockIndex* pindexTip;
    {
        LOCK(cs_main);
        pindexTip = pindexBest;
    }
    node.Extend(pindexTip, 1, "newer");
}

const char* const WALLET_FILE = "wallet.dat";

// A file-backed wallet with a small key pool in the current data directory,
// and one reservation holder on it. The environment is closed when it ends,
// so it must end before the data directory goes.
class CTestWallet
{
public:
    std::unique_ptr<CWallet> pwallet;
    std::unique_ptr<CReserveKey> pkey;

    CTestWallet()
    {
        mapArgs["-keypool"] = "2";
        CWalletDB(WALLET_FILE, "cr+");
        pwallet.reset(new CWallet(WALLET_FILE));
        LOCK(pwallet->cs_wallet);
        // Full from the start (-keypool plus one), so that a reservation
        // and its return leave the pool as it was.
        if (!pwallet->NewKeyPool() || !pwallet->TopUpKeyPool())
            throw std::runtime_error("CTestWallet: no key pool");
    }
    ~CTestWallet()
    {
        pkey.reset();
        pwallet.reset();
        wallettest::ShutdownEnv();
    }
    CTestWallet(const CTestWallet&) = delete;
    CTestWallet& operator=(const CTestWallet&) = delete;

    CReserveKey& Key()
    {
        if (!pkey)
            pkey.reset(new CReserveKey(pwallet.get()));
        return *pkey;
    }
    std::set<int64_t> Pool() const
    {
        LOCK(pwallet->cs_wallet);
        return pwallet->setKeyPool;
    }
};

unsigned int Size(const CTransaction& tx)
{
    return ::GetSerializeSize(tx, SER_NETWORK, PROTOCOL_VERSION);
}

void Pool(const CTransaction& tx)
{
    mempool.addUnchecked(tx.GetHash(), tx);
}

// The template's transactions after the coinbase, as txids.
std::vector<uint256> Taken(const CBlock& block)
{
    std::vector<uint256> v;
    for (size_t i = 1; i < block.vtx.size(); i++)
        v.push_back(block.vtx[i].GetHash());
    return v;
}

// Templates on a short chain of the regression-test network whose
// coinbases (two outputs of 25 coins each) may be spent at any depth.
class MinerTest : public ::testing::Test
{
protected:
    testutil::CStateGuard state;
    testutil::CQuietLog quiet;
    txtest::CTestChain chain{"kovrel-minertest"};
    CTestWallet wallet;

    void SetUp() override
    {
        nCoinbaseMaturity = 0;
        chain.ExtendTo(30);
    }

    // Output n of the coinbase whose depth in the chain is nDepth.
    txtest::CCoin CoinAtDepth(int nDepth, unsigned int n = 0) const
    {
        return chain.Coinbase(chain.Height() - nDepth + 1, n);
    }

    std::unique_ptr<CBlock> Assemble(bool fProofOfStake = false, int64* pFees = nullptr)
    {
        return CreateNewBlock(&wallet.Key(), fProofOfStake, pFees);
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Options

TEST(MinerOptionsTest, SizeAndFeeOptionsAreBounded)
{
    testutil::CStateGuard state;
    struct Row {
        const char* pszOption;
        const char* pszValue;  // null: not given
        unsigned int nMax, nPriority, nMin;
        int64 nMinTxFee;
    } rows[] = {
        {"-blockmaxsize", nullptr, 250000, 27000, 0, 1000},
        {"-blockmaxsize", "500", 1000, 1000, 0, 1000},
        {"-blockmaxsize", "2000000", 999000, 27000, 0, 1000},
        {"-blockmaxsize", "-1", 999000, 27000, 0, 1000},          // 4294967295
        {"-blockmaxsize", "4294968296", 1000, 1000, 0, 1000},     // low 32 bits: 1000
        {"-blockprioritysize", "0", 250000, 0, 0, 1000},
        {"-blockprioritysize", "300000", 250000, 250000, 0, 1000},
        {"-blockminsize", "300000", 250000, 27000, 250000, 1000},
        {"-blockminsize", "5000", 250000, 27000, 5000, 1000},
        {"-mintxfee", "0.05", 250000, 27000, 0, 50000},
        {"-mintxfee", "a lot", 250000, 27000, 0, 1000},
    };
    for (const Row& row : rows) {
        mapArgs.clear();
        if (row.pszValue)
            mapArgs[row.pszOption] = row.pszValue;
        const CBlockAssemblyOptions options = CBlockAssemblyOptions::FromArgs();
        const std::string strCase = std::string(row.pszOption) + "=" + (row.pszValue ? row.pszValue : "(none)");
        EXPECT_EQ(options.nBlockMaxSize, row.nMax) << strCase;
        EXPECT_EQ(options.nBlockPrioritySize, row.nPriority) << strCase;
        EXPECT_EQ(options.nBlockMinSize, row.nMin) << strCase;
        EXPECT_EQ(options.nMinTxFee, row.nMinTxFee) << strCase;
    }
}

// ---------------------------------------------------------------------------
// Templates

TEST_F(MinerTest, EmptyPoolGivesTheCoinbaseAlone)
{
    const CBlockIndex* pindexPrev;
    unsigned int nBitsWork, nBitsStake;
    {
        LOCK(cs_main);
        pindexPrev = pindexBest;
        nBitsWork = GetNextTargetRequired(pindexPrev, false);
        nBitsStake = GetNextTargetRequired(pindexPrev, true);
    }
    for (bool fProofOfStake : {false, true}) {
        SCOPED_TRACE(fProofOfStake ? "proof of stake" : "proof of work");
        int64 nFees = -1;
        const int64 nBefore = GetAdjustedTime();
        std::unique_ptr<CBlock> pblock = Assemble(fProofOfStake, &nFees);
        ASSERT_TRUE(pblock);
        EXPECT_EQ(nFees, 0);
        {
            LOCK(cs_main);
            EXPECT_EQ(nLastBlockTx, 0u);
            EXPECT_EQ(nLastBlockSize, 1000u);
        }
        ASSERT_EQ(pblock->vtx.size(), 1u);
        const CTransaction& coinbase = pblock->vtx[0];
        EXPECT_TRUE(coinbase.IsCoinBase());
        EXPECT_EQ(coinbase.nVersion, 1);
        EXPECT_GE((int64)coinbase.nTime, nBefore);
        EXPECT_EQ(coinbase.vin[0].nSequence, 0xFFFFFFFFu);
        ASSERT_EQ(coinbase.vout.size(), 1u);

        EXPECT_EQ(pblock->nVersion, 7);
        EXPECT_EQ(pblock->hashPrevBlock, pindexPrev->GetBlockHash());
        EXPECT_EQ(pblock->nNonce, 0u);
        EXPECT_GE((int64)pblock->nTime, pindexPrev->GetPastTimeLimit() + 1);
        EXPECT_GE(pblock->nTime, coinbase.nTime);
        if (fProofOfStake) {
            EXPECT_EQ(pblock->nBits, nBitsStake);
            EXPECT_TRUE(coinbase.vout[0].IsEmpty());
            EXPECT_EQ(coinbase.vin[0].scriptSig, CScript() << (pindexPrev->nHeight + 1));
            EXPECT_TRUE(coinbase.CheckTransaction());
        } else {
            EXPECT_EQ(pblock->nBits, nBitsWork);
            EXPECT_TRUE(coinbase.vin[0].scriptSig.empty());
            EXPECT_EQ(coinbase.vout[0].nValue, GetProofOfWorkReward(0));
            CPubKey pubkey;
            ASSERT_TRUE(wallet.Key().GetReservedKey(pubkey));
            CScript scriptExpected;
            scriptExpected.SetDestination(pubkey.GetID());
            EXPECT_EQ(coinbase.vout[0].scriptPubKey, scriptExpected);
        }
    }
}

TEST_F(MinerTest, ProofOfWorkNeedsAPayoutKeyProofOfStakeDoesNot)
{
    Pool(chain.Pay(CoinAtDepth(20), 10000));
    {
        LOCK(cs_main);
        nLastBlockTx = 7;
    }
    // Without a key nothing is assembled at all.
    EXPECT_FALSE(CreateNewBlock(nullptr, false));
    {
        LOCK(cs_main);
        EXPECT_EQ(nLastBlockTx, 7u);
    }
    const std::set<int64_t> setPool = wallet.Pool();
    std::unique_ptr<CBlock> pblock = CreateNewBlock(nullptr, true);
    ASSERT_TRUE(pblock);
    EXPECT_EQ(pblock->vtx.size(), 2u);
    // A proof-of-stake template reserves nothing, even given a key.
    pblock = CreateNewBlock(&wallet.Key(), true);
    ASSERT_TRUE(pblock);
    EXPECT_EQ(wallet.Pool(), setPool);
}

TEST(MinerStakeTest, CoinbaseScriptIsValidAtEveryHeight)
{
    // The coinbase script carries the height; at heights 1 to 16 a lone
    // opcode would be too short for the coinbase rule.
    testutil::CStateGuard state;
    testutil::CQuietLog quiet;
    txtest::CTestChain chain("kovrel-minertest-stake");
    for (int nHeight = 0; nHeight <= 17; nHeight++) {
        chain.ExtendTo(nHeight);
        std::unique_ptr<CBlock> pblock = CreateNewBlock(nullptr, true);
        ASSERT_TRUE(pblock);
        const CScript& script = pblock->vtx[0].vin[0].scriptSig;
        EXPECT_TRUE(pblock->vtx[0].CheckTransaction()) << "height " << nHeight + 1;
        CScript scriptHeight = CScript() << (nHeight + 1);
        EXPECT_TRUE(std::equal(scriptHeight.begin(), scriptHeight.end(), script.begin())) << "height " << nHeight + 1;
    }
}

TEST_F(MinerTest, FeeAndPriorityRules)
{
    // Priority is value x depth per byte: a 25-coin input at depth 5 or more
    // is of high priority (at least 576,000) in a transaction of about 190
    // bytes, at depth 4 just below.
    struct Tx {
        int nDepth;
        int64 nFee;
    };
    struct Row {
        const char* pszName;
        std::map<std::string, std::string> mapOptions;
        std::vector<Tx> vTx;
        std::vector<int> vExpected;  // indexes into vTx, in block order
    } rows[] = {
        {"priority first, then fee", {}, {{20, 1000}, {1, 50000}}, {0, 1}},
        {"priority size 0 starts by fee", {{"-blockprioritysize", "0"}}, {{20, 1000}, {1, 50000}}, {1, 0}},
        {"fee below 1000 never", {}, {{20, 999}, {1, 999}}, {}},
        {"below the priority floor: fees for good", {}, {{4, 1000}, {2, 2000}, {1, 30000}}, {0, 2, 1}},
        {"priority area not full: priority order", {}, {{25, 1000}, {20, 1000}, {10, 20000}}, {0, 1, 2}},
        {"priority area full: fees for good", {{"-blockprioritysize", "1100"}},
         {{25, 1000}, {20, 1000}, {10, 20000}}, {0, 2, 1}},
        {"low fee rate taken by priority", {{"-mintxfee", "0.1"}}, {{20, 1000}}, {0}},
        {"low fee rate taken by fee below the minimum size",
         {{"-mintxfee", "0.1"}, {"-blockprioritysize", "0"}, {"-blockminsize", "100000"}}, {{1, 1000}}, {0}},
        {"low fee rate refused by fee past the minimum size",
         {{"-mintxfee", "0.1"}, {"-blockprioritysize", "0"}}, {{1, 1000}}, {}},
    };
    const std::map<std::string, std::string> mapArgsSaved = mapArgs;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        mapArgs = mapArgsSaved;
        for (const auto& option : row.mapOptions)
            mapArgs[option.first] = option.second;
        mempool.clear();
        std::vector<uint256> vHashes;
        std::map<int, unsigned int> mapUsed;  // depth -> coins used there
        for (const Tx& spec : row.vTx) {
            const CTransaction tx = chain.Pay(CoinAtDepth(spec.nDepth, mapUsed[spec.nDepth]++), spec.nFee);
            Pool(tx);
            vHashes.push_back(tx.GetHash());
        }
        int64 nFees = 0;
        std::unique_ptr<CBlock> pblock = Assemble(false, &nFees);
        ASSERT_TRUE(pblock);
        std::vector<uint256> vExpected;
        int64 nExpectedFees = 0;
        for (int i : row.vExpected) {
            vExpected.push_back(vHashes[i]);
            nExpectedFees += row.vTx[i].nFee;
        }
        EXPECT_EQ(Taken(*pblock), vExpected);
        EXPECT_EQ(nFees, nExpectedFees);
        EXPECT_EQ(pblock->vtx[0].vout[0].nValue, GetProofOfWorkReward(nExpectedFees));
        LOCK(cs_main);
        EXPECT_EQ(nLastBlockTx, vExpected.size());
    }
}

TEST_F(MinerTest, ParentsBeforeChildren)
{
    // The children would come first on their own: deeper coins, higher fees.
    const CTransaction parent = chain.Pay(CoinAtDepth(10), 1000, 2);
    const CTransaction child0 = chain.Pay(txtest::CCoin{parent, 0}, 40000);
    const CTransaction child1 = chain.Pay(txtest::CCoin{parent, 1}, 30000);
    const CTransaction other = chain.Pay(CoinAtDepth(20), 20000);
    // Spends a child and a coin of the chain: waits for the child only.
    const CTransaction grandchild = chain.Spend(
        {txtest::CCoin{child0, 0}, CoinAtDepth(25)},
        {CTxOut(child0.vout[0].nValue + CoinAtDepth(25).Value() - 50000, chain.scriptPayKey)});
    // A parent that pays too little, and its child: neither is taken.
    const CTransaction poorParent = chain.Pay(CoinAtDepth(15), 999);
    const CTransaction poorChild = chain.Pay(txtest::CCoin{poorParent, 0}, 90000);
    for (const CTransaction* ptx : {&grandchild, &child1, &child0, &parent, &other, &poorParent, &poorChild})
        Pool(*ptx);

    int64 nFees = 0;
    std::unique_ptr<CBlock> pblock = Assemble(false, &nFees);
    ASSERT_TRUE(pblock);
    const std::vector<uint256> vTaken = Taken(*pblock);
    auto Position = [&](const CTransaction& tx) {
        return std::find(vTaken.begin(), vTaken.end(), tx.GetHash()) - vTaken.begin();
    };
    ASSERT_EQ(vTaken.size(), 5u);
    EXPECT_LT(Position(parent), Position(child0));
    EXPECT_LT(Position(parent), Position(child1));
    EXPECT_LT(Position(child0), Position(grandchild));
    EXPECT_EQ(Position(poorParent), (long)vTaken.size());
    EXPECT_EQ(Position(poorChild), (long)vTaken.size());
    EXPECT_EQ(nFees, 1000 + 40000 + 30000 + 20000 + 50000);

    // The template is a valid block on the chain: every spend in it is
    // consistent with the ones before it.
    {
        LOCK(cs_main);
        unsigned int nExtraNonce = 0;
        IncrementExtraNonce(pblock.get(), pindexBest, nExtraNonce);
    }
    EXPECT_TRUE(chain.Connect(*pblock));
}

TEST_F(MinerTest, PrintPriorityLogsEveryChosenTransaction)
{
    const CTransaction tx = chain.Pay(CoinAtDepth(20), 5000);
    Pool(tx);
    for (bool fDebugOn : {false, true}) {
        fDebug = fDebugOn;
        // Every category, as the other tests' -debug: this thread keeps the
        // categories it reads first, and later tests of the same process
        // (the whole binary in one run) log on it too.
        if (fDebugOn)
            mapMultiArgs["-debug"] = {""};
        mapArgs["-printpriority"] = "1";
        std::vector<std::string> vLines;
        {
            CLogDivert divert(&vLines);
            ASSERT_TRUE(Assemble());
        }
        // Only the trace's own lines: the wallet logs its key pool, and
        // which categorised lines -debug lets through depends on when this
        // thread first read the categories.
        vLines.erase(std::remove_if(vLines.begin(), vLines.end(),
                                    [](const std::string& str) {
                                        return str.compare(0, 9, "priority ") != 0 &&
                                               str.compare(0, 18, "CreateNewBlock(): ") != 0;
                                    }),
                     vLines.end());
        if (!fDebugOn) {
            EXPECT_TRUE(vLines.empty());
            continue;
        }
        const double dPriority = (double)CoinAtDepth(20).Value() * 20 / Size(tx);
        const double dFeePerKb = 5000.0 / (Size(tx) / 1000.0);
        EXPECT_EQ(vLines, (std::vector<std::string>{
                              strprintf("priority %.1f feeperkb %.1f txid %s\n", dPriority, dFeePerKb,
                                        tx.GetHash().ToString()),
                              strprintf("CreateNewBlock(): total size %u\n", 1000 + Size(tx))}));
    }
}

TEST_F(MinerTest, PoolInconsistencyIsLoggedAndSkipped)
{
    // Whatever the debug setting, a pooled transaction whose input is
    // neither in the chain nor in the pool is left out with a log line,
    // even when it was already waiting for a pooled parent.
    const CTransaction parent = chain.Pay(CoinAtDepth(10), 1000, 2);
    CTransaction ghost;  // in neither the chain nor the pool
    ghost.nTime = chain.Now() - 100;
    ghost.vout.assign(2, CTxOut(COIN, chain.scriptPayKey));
    const CTransaction missing = chain.Pay(txtest::CCoin{ghost, 0}, 1000);
    // Registered under its pooled parent before its second input is found
    // missing.
    const CTransaction waiting = chain.Spend({txtest::CCoin{parent, 0}, txtest::CCoin{ghost, 1}},
                                             {CTxOut(parent.vout[0].nValue + COIN - 5000, chain.scriptPayKey)});
    CTransaction beyond = chain.Pay(txtest::CCoin{parent, 1}, 1000);
    beyond.vin[0].prevout.n = 7;  // the parent has two outputs
    const CTransaction sound = chain.Pay(txtest::CCoin{parent, 1}, 2000);
    for (const CTransaction* ptx : std::vector<const CTransaction*>{&parent, &missing, &waiting, &beyond, &sound})
        Pool(*ptx);

    for (bool fDebugOn : {false, true}) {
        SCOPED_TRACE(fDebugOn ? "-debug" : "no -debug");
        fDebug = fDebugOn;
        if (fDebugOn)
            mapMultiArgs["-debug"] = {""};
        std::vector<std::string> vLines;
        std::unique_ptr<CBlock> pblock;
        {
            CLogDivert divert(&vLines);
            pblock = Assemble();
        }
        ASSERT_TRUE(pblock);
        EXPECT_EQ(Taken(*pblock), (std::vector<uint256>{parent.GetHash(), sound.GetHash()}));
        // One line each for missing, waiting (its second input) and beyond.
        EXPECT_EQ(std::count(vLines.begin(), vLines.end(), "ERROR: mempool transaction missing input\n"), 3);
    }
}

TEST_F(MinerTest, SizeSignatureOperationAndTimeLimits)
{
    const CTransaction first = chain.Pay(CoinAtDepth(20), 5000);
    const CTransaction second = chain.Pay(CoinAtDepth(19), 4000, 3);  // larger than the first
    Pool(first);
    Pool(second);
    // The budget is a bound the block stays below: 1000 bytes of reserve
    // plus the first transaction reach it.
    for (unsigned int nExtra : {0u, 1u}) {
        mapArgs["-blockmaxsize"] = strprintf("%u", 1000 + Size(first) + nExtra);
        std::unique_ptr<CBlock> pblock = Assemble();
        ASSERT_TRUE(pblock);
        EXPECT_EQ(pblock->vtx.size(), 1u + nExtra);
        LOCK(cs_main);
        EXPECT_EQ(nLastBlockSize, 1000u + (nExtra ? Size(first) : 0));
    }
    mapArgs.erase("-blockmaxsize");
    mempool.clear();

    // 20 signature operations per OP_CHECKMULTISIG; 100 are kept for the
    // coinbase, and the block stays below 20,000.
    for (unsigned int nMultisig : {994u, 995u}) {
        SCOPED_TRACE(nMultisig);
        mempool.clear();
        CScript script;
        for (unsigned int i = 0; i < nMultisig; i++)
            script << OP_CHECKMULTISIG;
        const txtest::CCoin coin = CoinAtDepth(18);
        const CTransaction tx = chain.Spend({coin}, {CTxOut(coin.Value() - 10000, script)});
        Pool(tx);
        std::unique_ptr<CBlock> pblock = Assemble();
        ASSERT_TRUE(pblock);
        EXPECT_EQ(pblock->vtx.size(), nMultisig == 994 ? 2u : 1u);
    }

    // A transaction stamped in the future waits.
    mempool.clear();
    const CTransaction later = chain.Pay(CoinAtDepth(17), 5000, 1, (unsigned int)(GetAdjustedTime() + 600));
    Pool(later);
    for (bool fProofOfStake : {false, true}) {
        std::unique_ptr<CBlock> pblock = Assemble(fProofOfStake);
        ASSERT_TRUE(pblock);
        EXPECT_EQ(pblock->vtx.size(), 1u);
    }
}

TEST_F(MinerTest, MinimumFeeFollowsTheBlockSizeNotTheTransactionSize)
{
    // A transaction of about 252,000 bytes paying the bare 1000: the block
    // holds 1000 bytes when it is tried, and its own size does not count.
    // Once it is in, the block is past half of the generation size, and the
    // minimum doubles for its two children, which only then join the queue.
    mapArgs["-blockmaxsize"] = "999000";
    const txtest::CCoin coin = CoinAtDepth(20);
    const int64 nEach = (coin.Value() - 1000 - COIN) / 2;
    const CTransaction big = chain.Spend(
        {coin}, {CTxOut(nEach, chain.scriptPayKey), CTxOut(nEach, chain.scriptPayKey),
                 CTxOut(COIN, CScript() << std::vector<unsigned char>(252000, 0x5a))});
    const CTransaction childRich = chain.Pay(txtest::CCoin{big, 0}, 2000);
    const CTransaction childPoor = chain.Pay(txtest::CCoin{big, 1}, 1999);
    for (const CTransaction* ptx : {&big, &childRich, &childPoor})
        Pool(*ptx);
    const unsigned int nAfterBig = 1000 + Size(big);
    ASSERT_GE(nAfterBig, MAX_BLOCK_SIZE_GEN / 2);
    ASSERT_EQ(GetMinFee(childPoor, nAfterBig, GMF_BLOCK), 2000);

    int64 nFees = 0;
    std::unique_ptr<CBlock> pblock = Assemble(false, &nFees);
    ASSERT_TRUE(pblock);
    EXPECT_EQ(Taken(*pblock), (std::vector<uint256>{big.GetHash(), childRich.GetHash()}));
    EXPECT_EQ(nFees, 1000 + 2000);
    LOCK(cs_main);
    EXPECT_EQ(nLastBlockSize, nAfterBig + Size(childRich));
}

TEST_F(MinerTest, PayoutKeyIsReservedBeforeTheChainLock)
{
    // The wallet's lock comes after cs_main: a proof-of-work template
    // reserves its key before it waits for cs_main, never under it, so
    // the reservation completes while another thread holds cs_main.
    const std::set<int64_t> setBefore = wallet.Pool();
    std::unique_ptr<CBlock> pblock;
    std::thread assembler;
    bool fReservedWhileHeld = false;
    {
        LOCK(cs_main);
        assembler = std::thread([&]() { pblock = Assemble(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (wallet.Pool().size() + 1 == setBefore.size()) {
                fReservedWhileHeld = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    assembler.join();
    EXPECT_TRUE(fReservedWhileHeld);
    ASSERT_TRUE(pblock);
    EXPECT_EQ(wallet.Pool().size() + 1, setBefore.size());
}

TEST_F(MinerTest, HeaderTimeFollowsThePreviousBlockAndTheTransactions)
{
    // A best block stamped ahead of the clock: the template follows it.
    CBlock block = chain.MakeBlock();
    block.nTime = (unsigned int)(GetAdjustedTime() + 1000);
    testutil::SolveBlock(block);
    ASSERT_TRUE(chain.Connect(block));
    const CTransaction tx = chain.Pay(CoinAtDepth(20), 5000);
    Pool(tx);
    for (bool fProofOfStake : {false, true}) {
        std::unique_ptr<CBlock> pblock = Assemble(fProofOfStake);
        ASSERT_TRUE(pblock);
        EXPECT_EQ(pblock->nTime, block.nTime + 1);
        EXPECT_EQ(pblock->vtx.size(), 2u);
    }
    // Otherwise the latest transaction (the coinbase, stamped now) sets it,
    // and a proof-of-work template never lags the clock.
    chain.AddBlock();
    for (bool fProofOfStake : {false, true}) {
        const int64 nBefore = GetAdjustedTime();
        std::unique_ptr<CBlock> pblock = Assemble(fProofOfStake);
        ASSERT_TRUE(pblock);
        if (fProofOfStake)
            EXPECT_EQ((int64)pblock->nTime, pblock->GetMaxTransactionTime());
        else
            EXPECT_GE((int64)pblock->nTime, std::max(nBefore, pblock->GetMaxTransactionTime()));
        EXPECT_GE(pblock->nTime, tx.nTime);
    }
}

// ---------------------------------------------------------------------------
// Extra nonce

TEST(MinerExtraNonceTest, RestartsOnANewPreviousBlockAndCarriesTheHeight)
{
    testutil::CStateGuard state;
    CBlockIndex index16, index17;
    index16.nHeight = 15;  // the template's height is 16
    index17.nHeight = 16;
    CBlock block;
    block.vtx.resize(1);
    block.vtx[0].vin.resize(1);
    block.vtx[0].vout.resize(1);
    block.hashPrevBlock = GetRandHash();  // never seen before

    LOCK(cs_main);
    unsigned int nExtraNonce = 41;
    IncrementExtraNonce(&block, &index16, nExtraNonce);
    EXPECT_EQ(nExtraNonce, 1u);
    const CScript& script = block.vtx[0].vin[0].scriptSig;
    EXPECT_EQ(HexStr(script.begin(), script.end()), "600101");  // OP_16, push of 1
    EXPECT_EQ(block.hashMerkleRoot, block.BuildMerkleTree());

    IncrementExtraNonce(&block, &index17, nExtraNonce);
    EXPECT_EQ(nExtraNonce, 2u);
    EXPECT_EQ(HexStr(script.begin(), script.end()), "01110102");  // push of 17, push of 2
    EXPECT_EQ(block.hashMerkleRoot, block.BuildMerkleTree());

    // A counter of 256 needs two bytes; a new previous block restarts it.
    nExtraNonce = 255;
    IncrementExtraNonce(&block, &index17, nExtraNonce);
    EXPECT_EQ(HexStr(script.begin(), script.end()), "0111020001");
    block.hashPrevBlock = GetRandHash();
    IncrementExtraNonce(&block, &index17, nExtraNonce);
    EXPECT_EQ(nExtraNonce, 1u);
    EXPECT_EQ(HexStr(script.begin(), script.end()), "01110101");
}

// ---------------------------------------------------------------------------
// SHA-256 compression and work units

namespace {

// 64 bytes with every 32-bit word's bytes reversed.
std::vector<unsigned char> WordSwapped(const unsigned char* p, size_t n = 64)
{
    std::vector<unsigned char> v(p, p + n);
    for (size_t i = 0; i < n; i += 4)
        std::reverse(v.begin() + i, v.begin() + i + 4);
    return v;
}

std::vector<unsigned char> InitState()
{
    std::vector<unsigned char> v(32);
    for (int i = 0; i < 8; i++)
        for (int b = 0; b < 4; b++)
            v[4 * i + b] = (unsigned char)(pSHA256InitState[i] >> (8 * b));
    return v;
}

// The digest bytes of a state (its words big-endian).
std::string DigestHex(const std::vector<unsigned char>& state)
{
    std::string str;
    for (int i = 0; i < 8; i++)
        for (int b = 3; b >= 0; b--)
            str += strprintf("%02x", state[4 * i + b]);
    return str;
}

// SHA-256 of a message through the compression alone (the message padded
// here, independently of the code under test).
std::vector<unsigned char> ChainedDigestState(const std::string& strMessage)
{
    std::vector<unsigned char> msg(strMessage.begin(), strMessage.end());
    const uint64_t nBits = (uint64_t)msg.size() * 8;
    msg.push_back(0x80);
    while (msg.size() % 64 != 56)
        msg.push_back(0);
    for (int b = 7; b >= 0; b--)
        msg.push_back((unsigned char)(nBits >> (8 * b)));
    std::vector<unsigned char> state = InitState();
    for (size_t i = 0; i < msg.size(); i += 64) {
        const std::vector<unsigned char> block = WordSwapped(&msg[i]);
        SHA256Transform(state.data(), block.data(), state.data());
    }
    return state;
}

std::string OpenSSLDigestHex(const std::string& strMessage)
{
    CDigestCtx ctx;
    ctx.Init(DigestAlgo::SHA256);
    ctx.Update(strMessage.data(), strMessage.size());
    unsigned char digest[64];
    const unsigned int n = ctx.Final(digest);
    return HexStr(digest, digest + n);
}

} // namespace

TEST(MinerSha256Test, TransformMatchesKnownVectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // two blocks
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
         "tnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (const auto& vector : vectors)
        EXPECT_EQ(DigestHex(ChainedDigestState(vector.first)), vector.second) << vector.first;

    // Every length around the block boundaries, against OpenSSL.
    std::string strMessage;
    for (int n = 0; n < 200; n++) {
        EXPECT_EQ(DigestHex(ChainedDigestState(strMessage)), OpenSSLDigestHex(strMessage)) << n;
        strMessage.push_back((char)(n * 37 + 11));
    }
}

TEST(MinerWorkUnitTest, HashBufferBytesAndTheStateAMinerResumes)
{
    CBlock block;
    block.nVersion = 7;
    block.hashPrevBlock = uint256("0x0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
    block.hashMerkleRoot = uint256("0xa1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");
    block.nTime = 0x5f5e1001;
    block.nBits = 0x1d00ffff;
    block.nNonce = 0x12345678;

    unsigned char midstate[32], data[128], hash1[64];
    FormatHashBuffers(&block, midstate, data, hash1);

    EXPECT_EQ(HexStr(hash1, hash1 + 64), std::string(64, '0') + "00000080" + std::string(48, '0') + "00010000");
    // The header, each 32-bit word with its bytes reversed, then the padding.
    CDataStream ss(SER_NETWORK, PROTOCOL_VERSION);
    ss << block.GetBlockHeader();
    ASSERT_EQ(ss.size(), 80u);
    const std::vector<unsigned char> header(ss.begin(), ss.end());
    const std::vector<unsigned char> swapped = WordSwapped(header.data(), 80);
    EXPECT_EQ(HexStr(data, data + 80), HexStr(swapped.begin(), swapped.end()));
    EXPECT_EQ(HexStr(data, data + 4), "00000007");
    EXPECT_EQ(HexStr(data + 68, data + 80), "5f5e10011d00ffff12345678");
    EXPECT_EQ(HexStr(data + 80, data + 128), "00000080" + std::string(80, '0') + "80020000");

    // The midstate, resumed over the second half of the data, then the
    // second hash over hash1 holding the first: the block hash.
    unsigned char state[32];
    SHA256Transform(state, data + 64, midstate);
    unsigned char second[64];
    memcpy(second, hash1, 64);
    memcpy(second, state, 32);  // state words little-endian = swapped digest
    const std::vector<unsigned char> init = InitState();
    SHA256Transform(state, second, init.data());
    std::vector<unsigned char> vFinal(state, state + 32);
    const uint256 hashBlock = block.GetHash();
    EXPECT_EQ(DigestHex(vFinal), HexStr(hashBlock.begin(), hashBlock.end()));
}

// ---------------------------------------------------------------------------
// Solved work

TEST(MinerCheckWorkTest, HashEqualToTargetMeetsIt)
{
    const uint256 target("0x00000000ffff0000000000000000000000000000000000000000000000000000");
    EXPECT_TRUE(HashMeetsTarget(target, target));
    EXPECT_TRUE(HashMeetsTarget(target - 1, target));
    EXPECT_FALSE(HashMeetsTarget(target + 1, target));
    EXPECT_TRUE(HashMeetsTarget(0, 0));
}

namespace {

class CheckWorkTest : public ::testing::Test
{
protected:
    testutil::CStateGuard state;
    testutil::CQuietLog quiet;
    chaintest::CChainNode node{CChainParams::REGTEST, "kovrel-checkwork"};
    CTestWallet wallet;

    void SetUp() override { node.Extend(pindexGenesisBlock, 3); }

    // A template with its coinbase script set, solved.
    std::unique_ptr<CBlock> Solved()
    {
        std::unique_ptr<CBlock> pblock = CreateNewBlock(&wallet.Key(), false);
        if (!pblock)
            return pblock;
        {
            LOCK(cs_main);
            unsigned int nExtraNonce = 0;
            IncrementExtraNonce(pblock.get(), pindexBest, nExtraNonce);
        }
        testutil::MeetTarget(*pblock);
        return pblock;
    }

    // Runs CheckWork; the error lines it logged in *pvLines.
    bool Check(CBlock& block, std::vector<std::string>* pvErrors)
    {
        std::vector<std::string> vLines;
        bool fResult;
        {
            CLogDivert divert(&vLines);
            fResult = CheckWork(&block, *wallet.pwallet, wallet.Key());
        }
        for (const std::string& strLine : vLines)
            if (strLine.compare(0, 7, "ERROR: ") == 0)
                pvErrors->push_back(strLine);
        return fResult;
    }
};

} // namespace

TEST_F(CheckWorkTest, SolvedBlockIsAcceptedAndItsKeyKept)
{
    std::unique_ptr<CBlock> pblock = Solved();
    ASSERT_TRUE(pblock);
    const std::set<int64_t> setReserved = wallet.Pool();
    std::vector<std::string> vErrors;
    EXPECT_TRUE(Check(*pblock, &vErrors));
    EXPECT_TRUE(vErrors.empty());
    {
        LOCK(cs_main);
        EXPECT_EQ(hashBestChain, pblock->GetHash());
    }
    {
        LOCK(wallet.pwallet->cs_wallet);
        EXPECT_EQ(wallet.pwallet->mapRequestCount[pblock->GetHash()], 0);
    }
    // The key stays out of the pool: returning the holder gives nothing back.
    wallet.Key().ReturnKey();
    EXPECT_EQ(wallet.Pool(), setReserved);
}

TEST_F(CheckWorkTest, BlockRefusedByTheChainStillKeepsTheKey)
{
    // Past the target and staleness checks the key leaves the pool for
    // good, even when the chain then refuses the block (here: a merkle root
    // that does not match its transactions).
    std::unique_ptr<CBlock> pblock = Solved();
    ASSERT_TRUE(pblock);
    pblock->hashMerkleRoot = ~pblock->hashMerkleRoot;
    testutil::MeetTarget(*pblock);
    const std::set<int64_t> setReserved = wallet.Pool();
    uint256 hashBest;
    {
        LOCK(cs_main);
        hashBest = hashBestChain;
    }
    std::vector<std::string> vErrors;
    EXPECT_FALSE(Check(*pblock, &vErrors));
    ASSERT_FALSE(vErrors.empty());
    EXPECT_EQ(vErrors.back(), "ERROR: CheckWork() : ProcessBlock, block not accepted\n");
    {
        LOCK(cs_main);
        EXPECT_EQ(hashBestChain, hashBest);
    }
    {
        LOCK(wallet.pwallet->cs_wallet);
        EXPECT_EQ(wallet.pwallet->mapRequestCount.count(pblock->GetHash()), 1u);
    }
    wallet.Key().ReturnKey();
    EXPECT_EQ(wallet.Pool(), setReserved);
}

TEST_F(CheckWorkTest, RefusedBlocksLeaveTheKeyReserved)
{
    const std::set<int64_t> setBefore = wallet.Pool();
    struct Row {
        const char* pszName;
        std::function<void(CBlock&)> change;
        std::string strError;
    } rows[] = {
        {"above the target",
         [](CBlock& block) {
             block.nBits = 0x03000001;  // a target of 1
             block.hashMerkleRoot = block.BuildMerkleTree();
         },
         "ERROR: CheckWork() : proof-of-work not meeting target\n"},
        {"proof of stake",
         [](CBlock& block) {
             CTransaction coinstake;
             coinstake.vin.push_back(CTxIn(uint256(1), 0));
             coinstake.vout.resize(2);
             coinstake.vout[0].SetEmpty();
             coinstake.vout[1] = CTxOut(COIN, CScript() << OP_TRUE);
             block.vtx.push_back(coinstake);
             testutil::SolveBlock(block);
         },
         "ERROR: CheckWork() : %s is not a proof-of-work block\n"},
        {"stale",
         [this](CBlock&) { ExtendBestChain(node); },
         "ERROR: CheckWork() : generated block is stale\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        std::unique_ptr<CBlock> pblock = Solved();
        ASSERT_TRUE(pblock);
        row.change(*pblock);
        uint256 hashBest;
        {
            LOCK(cs_main);
            hashBest = hashBestChain;
        }
        std::vector<std::string> vErrors;
        EXPECT_FALSE(Check(*pblock, &vErrors));
        std::string strError = row.strError;
        const size_t nPos = strError.find("%s");
        if (nPos != std::string::npos)
            strError.replace(nPos, 2, pblock->GetHash().GetHex());
        EXPECT_EQ(vErrors, std::vector<std::string>{strError});
        LOCK(cs_main);
        EXPECT_EQ(hashBestChain, hashBest);
        // The reservation was not kept: it goes back to the pool.
        wallet.Key().ReturnKey();
        EXPECT_EQ(wallet.Pool(), setBefore);
    }
}

// ---------------------------------------------------------------------------
// Block signing and minted blocks

namespace {

// A wallet holding the key of a regression-test chain stamped from 40 days
// back, so that its coinbases (50 coins each, mature at once) are old enough
// to stake; under that network's proof-of-stake target every such coin is a
// kernel at every time.
class SignBlockTest : public ::testing::Test
{
protected:
    testutil::CStateGuard state;
    testutil::CQuietLog quiet;
    chaintest::CChainNode node{CChainParams::REGTEST, "kovrel-signblock"};
    CWallet wallet;
    std::vector<CBlock> vBlocks;
    int64_t nSlot = 0; // a recent multiple of 16 seconds

    void SetUp() override
    {
        nCoinbaseMaturity = 0;
        node.nTimeBase = GetAdjustedTime() - 40 * 24 * 3600;
        {
            LOCK(wallet.cs_wallet);
            ASSERT_TRUE(wallet.AddKeyPubKey(node.key, node.key.GetPubKey()));
        }
        RegisterWallet(&wallet);
        vBlocks = node.Extend(pindexGenesisBlock, 4);
        nSlot = (GetTime() - 600) & ~(int64_t)STAKE_TIMESTAMP_MASK;
        nLastCoinStakeSearchTime = 0;
        nLastCoinStakeSearchInterval = 0;
    }

    void TearDown() override { UnregisterWallet(&wallet); }

    static std::unique_ptr<CBlock> Template()
    {
        int64 nFees = 0;
        return CreateNewBlock(nullptr, true, &nFees);
    }

    // A template signed at nSlot + 16 (the search bookkeeping first started
    // at nSlot + 10, so that the slot is new).
    std::unique_ptr<CBlock> Signed()
    {
        SetMockTime(nSlot + 10);
        nLastCoinStakeSearchTime = 0;
        std::unique_ptr<CBlock> pblock = Template();
        EXPECT_FALSE(pblock->SignBlock(wallet, 0)) << "the first call only starts the bookkeeping";
        SetMockTime(nSlot + 16 + 10);
        pblock = Template();
        EXPECT_TRUE(pblock->SignBlock(wallet, 0));
        return pblock;
    }

    // Runs CheckStake; the error lines it logged.
    bool Check(CBlock& block, std::vector<std::string>* pvErrors)
    {
        std::vector<std::string> vLines;
        bool fResult;
        {
            CLogDivert divert(&vLines);
            fResult = CheckStake(&block, wallet);
        }
        for (const std::string& strLine : vLines)
            if (strLine.compare(0, 7, "ERROR: ") == 0)
                pvErrors->push_back(strLine);
        return fResult;
    }

    // A transaction spending coinbase output nBlock of the chain back to
    // the key, stamped nTime, in the memory pool.
    CTransaction Pooled(size_t nBlock, unsigned int nTime)
    {
        CTransaction tx = node.Spend({{vBlocks.at(nBlock).vtx[0], 0}}, {49 * COIN}, nTime);
        LOCK(cs_main);
        CTransaction txPool = tx;
        EXPECT_TRUE(AcceptToMemoryPool(mempool, txPool, false, nullptr));
        return tx;
    }
};

} // namespace

TEST_F(SignBlockTest, SignsOnANewSlotAndDropsLaterTransactions)
{
    // Two pool transactions: one stamped before the slot the block will
    // take, one after it (but before the template was made).
    SetMockTime(nSlot + 16 + 10);
    const CTransaction txEarly = Pooled(2, (unsigned int)(nSlot + 16 - 100));
    const CTransaction txLate = Pooled(3, (unsigned int)(nSlot + 16 + 5));

    std::unique_ptr<CBlock> pblock = Signed();
    ASSERT_TRUE(pblock);
    const CBlock& block = *pblock;
    ASSERT_TRUE(block.IsProofOfStake());
    EXPECT_EQ(block.nTime, nSlot + 16);
    EXPECT_EQ(block.nTime % 16, 0u);
    EXPECT_EQ(block.vtx[0].nTime, block.nTime);
    EXPECT_EQ(block.vtx[1].nTime, block.nTime);
    EXPECT_TRUE(block.vtx[0].vout[0].IsEmpty());
    std::vector<uint256> vHashes;
    for (size_t i = 2; i < block.vtx.size(); i++)
        vHashes.push_back(block.vtx[i].GetHash());
    EXPECT_EQ(vHashes, std::vector<uint256>{txEarly.GetHash()});
    EXPECT_EQ(block.hashMerkleRoot, block.BuildMerkleTree());
    EXPECT_TRUE(block.CheckBlockSignature());
    EXPECT_EQ(nLastCoinStakeSearchInterval, 0) << "a successful search leaves the bookkeeping";
    EXPECT_EQ(nLastCoinStakeSearchTime, nSlot + 10);

    // An already signed block is left as it is.
    CBlock copy = block;
    EXPECT_TRUE(copy.SignBlock(wallet, 0));
    EXPECT_EQ(copy.GetHash(), block.GetHash());
    EXPECT_EQ(copy.vchBlockSig, block.vchBlockSig);

    // A proof-of-work block is not signed here.
    std::unique_ptr<CBlock> pwork = Template();
    pwork->vtx[0].vout[0] = CTxOut(COIN, node.scriptPayKey);
    EXPECT_FALSE(pwork->SignBlock(wallet, 0));
    EXPECT_TRUE(pwork->vchBlockSig.empty());
}

TEST_F(SignBlockTest, SearchBookkeepingOfFruitlessSearches)
{
    CWallet walletEmpty;
    std::unique_ptr<CBlock> pblock = Template();

    struct Row {
        int64_t nNow;
        int64_t nLastTime;     // afterwards
        int64_t nLastInterval; // afterwards
    } rows[] = {
        {nSlot + 10, nSlot + 10, 0},            // starts the bookkeeping: nothing new yet
        {nSlot + 16 + 3, nSlot + 16, 6},        // a new slot: searched, nothing found
        {nSlot + 16 + 15, nSlot + 16, 6},       // the same slot again: nothing searched
        {nSlot + 64 + 1, nSlot + 64, 48},       // three slots later
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nNow - nSlot);
        SetMockTime(row.nNow);
        EXPECT_FALSE(pblock->SignBlock(walletEmpty, 0));
        EXPECT_EQ(nLastCoinStakeSearchTime, row.nLastTime);
        EXPECT_EQ(nLastCoinStakeSearchInterval, row.nLastInterval);
        EXPECT_FALSE(pblock->IsProofOfStake());
    }
}

TEST_F(SignBlockTest, CheckStakeAcceptsAMintedBlock)
{
    std::unique_ptr<CBlock> pblock = Signed();
    ASSERT_TRUE(pblock && pblock->IsProofOfStake());
    std::vector<std::string> vErrors;
    EXPECT_TRUE(Check(*pblock, &vErrors));
    EXPECT_TRUE(vErrors.empty());
    {
        LOCK(cs_main);
        EXPECT_EQ(hashBestChain, pblock->GetHash());
        ASSERT_TRUE(pindexBest->IsProofOfStake());
    }
    LOCK(wallet.cs_wallet);
    EXPECT_EQ(wallet.mapRequestCount[pblock->GetHash()], 0);
}

TEST_F(SignBlockTest, CheckStakeRefusals)
{
    struct Row {
        const char* pszName;
        std::function<void(CBlock&)> change;
        std::string strError;
    } rows[] = {
        {"proof of work",
         [](CBlock& block) {
             block.vtx.erase(block.vtx.begin() + 1);
             block.hashMerkleRoot = block.BuildMerkleTree();
         },
         "ERROR: CheckStake() : %s is not a proof-of-stake block\n"},
        {"previous block not indexed", [](CBlock& block) { block.hashPrevBlock = uint256(12345); },
         "ERROR: CheckStake() : previous block %p not found\n"},
        {"kernel missing the target", [](CBlock& block) { block.nBits = 0x03000001; },
         "ERROR: CheckStake() : proof-of-stake checking failed\n"},
        {"stale",
         [this](CBlock&) { ExtendBestChain(node); },
         "ERROR: CheckStake() : generated block is stale\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        std::unique_ptr<CBlock> pblock = Signed();
        ASSERT_TRUE(pblock && pblock->IsProofOfStake());
        row.change(*pblock);
        uint256 hashBest;
        {
            LOCK(cs_main);
            hashBest = hashBestChain;
        }
        std::vector<std::string> vErrors;
        EXPECT_FALSE(Check(*pblock, &vErrors));
        std::string strError = row.strError;
        size_t nPos = strError.find("%s");
        if (nPos != std::string::npos)
            strError.replace(nPos, 2, pblock->GetHash().GetHex());
        nPos = strError.find("%p");
        if (nPos != std::string::npos)
            strError.replace(nPos, 2, pblock->hashPrevBlock.GetHex());
        // (The proof-of-stake check logs its own reason first.)
        ASSERT_FALSE(vErrors.empty());
        EXPECT_EQ(vErrors.back(), strError);
        LOCK(cs_main);
        EXPECT_EQ(hashBestChain, hashBest) << "nothing was processed";
    }
}
