// Tests of the memory pool: its bookkeeping (adding, removing with and
// without descendants, conflicts, queries), the acceptance of loose
// transactions against a small chain, the lookup of transactions in the pool
// and the index, the depth and maturity of merkle-linked transactions and the
// re-acceptance of a wallet transaction with its supporting transactions.
#include "test_state.h"

#include "chain_fixture.h"
#include "txchain_fixture.h"

#include "test_values.h"
#include "wallet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace txtest;

namespace {

using testutil::SizeOf;

// A transaction spending the given outpoints into nOutputs outputs; nSalt
// makes otherwise equal transactions differ.
CTransaction PoolTx(const std::vector<COutPoint>& vPrevout, unsigned int nOutputs, unsigned int nSalt = 0)
{
    CTransaction tx;
    tx.nTime = 1500000000 + nSalt;
    for (const COutPoint& prevout : vPrevout)
        tx.vin.push_back(CTxIn(prevout));
    for (unsigned int i = 0; i < nOutputs; i++)
        tx.vout.push_back(CTxOut(1000 + i, CScript() << OP_TRUE));
    return tx;
}

// Adds tx to the pool under its own id.
void Add(CTxMemPool& pool, const CTransaction& tx)
{
    pool.addUnchecked(tx.GetHash(), tx);
}

// Every mapNextTx entry belongs to a pooled transaction's input, and every
// such input has its entry.
void ExpectConsistent(const CTxMemPool& pool)
{
    LOCK(pool.cs);
    size_t nInputs = 0;
    for (const auto& entry : pool.mapTx) {
        for (unsigned int i = 0; i < entry.second.vin.size(); i++) {
            auto it = pool.mapNextTx.find(entry.second.vin[i].prevout);
            ASSERT_NE(it, pool.mapNextTx.end());
            EXPECT_EQ(it->second.ptx, &entry.second);
            EXPECT_EQ(it->second.n, i);
        }
        nInputs += entry.second.vin.size();
    }
    EXPECT_EQ(pool.mapNextTx.size(), nInputs);
}

// ---------------------------------------------------------------------------
// Bookkeeping

TEST(TxMemPoolTest, AddQueryAndLookup)
{
    CTxMemPool pool;
    EXPECT_EQ(pool.GetTransactionsUpdated(), 0u);
    std::vector<CTransaction> vtx;
    for (unsigned int i = 0; i < 5; i++)
        vtx.push_back(PoolTx({COutPoint(uint256(100 + i), 0), COutPoint(uint256(200 + i), 3)}, 2, i));
    vtx[3].nDoS = 7;
    for (const CTransaction& tx : vtx)
        EXPECT_TRUE(pool.addUnchecked(tx.GetHash(), tx));
    EXPECT_EQ(pool.size(), 5u);
    EXPECT_EQ(pool.GetTransactionsUpdated(), 5u);
    ExpectConsistent(pool);

    std::vector<uint256> vExpected;
    for (const CTransaction& tx : vtx)
        vExpected.push_back(tx.GetHash());
    std::sort(vExpected.begin(), vExpected.end());
    std::vector<uint256> vtxid(1, uint256(9));
    pool.queryHashes(vtxid);
    EXPECT_EQ(vtxid, vExpected);

    CTransaction found;
    ASSERT_TRUE(pool.lookup(vtx[3].GetHash(), found));
    EXPECT_EQ(found.GetHash(), vtx[3].GetHash());
    EXPECT_EQ(found.nDoS, 7);
    EXPECT_TRUE(pool.exists(vtx[0].GetHash()));
    EXPECT_FALSE(pool.exists(uint256(1)));
    EXPECT_FALSE(pool.lookup(uint256(1), found));

    // Adding the same transaction again replaces it in place.
    Add(pool, vtx[0]);
    EXPECT_EQ(pool.size(), 5u);
    ExpectConsistent(pool);

    pool.AddTransactionsUpdated(10);
    EXPECT_EQ(pool.GetTransactionsUpdated(), 16u);
    pool.clear();
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(pool.mapNextTx.empty());
    EXPECT_EQ(pool.GetTransactionsUpdated(), 17u);
}

TEST(TxMemPoolTest, RemoveAloneOrWithDescendants)
{
    // parent -> child1, child2 -> grandchild (spends both children).
    CTransaction parent = PoolTx({COutPoint(uint256(1), 0)}, 2);
    CTransaction child1 = PoolTx({COutPoint(parent.GetHash(), 0)}, 1);
    CTransaction child2 = PoolTx({COutPoint(parent.GetHash(), 1)}, 1);
    CTransaction grandchild = PoolTx({COutPoint(child1.GetHash(), 0), COutPoint(child2.GetHash(), 0)}, 1);
    CTransaction other = PoolTx({COutPoint(uint256(2), 0)}, 1);

    CTxMemPool pool;
    for (const CTransaction* ptx : {&parent, &child1, &child2, &grandchild, &other})
        Add(pool, *ptx);

    // Alone: the children stay, with their entries.
    unsigned int nUpdated = pool.GetTransactionsUpdated();
    EXPECT_TRUE(pool.remove(parent));
    EXPECT_FALSE(pool.exists(parent.GetHash()));
    EXPECT_EQ(pool.size(), 4u);
    EXPECT_EQ(pool.mapNextTx.count(COutPoint(parent.GetHash(), 0)), 1u);
    EXPECT_EQ(pool.mapNextTx.count(COutPoint(uint256(1), 0)), 0u);
    EXPECT_EQ(pool.GetTransactionsUpdated(), nUpdated + 1);
    ExpectConsistent(pool);

    // Not pooled: nothing happens, not even to its spenders.
    EXPECT_TRUE(pool.remove(parent, true));
    EXPECT_EQ(pool.size(), 4u);
    EXPECT_EQ(pool.GetTransactionsUpdated(), nUpdated + 1);

    // With descendants: all of them, each once.
    Add(pool, parent);
    nUpdated = pool.GetTransactionsUpdated();
    EXPECT_TRUE(pool.remove(parent, true));
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(pool.exists(other.GetHash()));
    EXPECT_EQ(pool.GetTransactionsUpdated(), nUpdated + 4);
    ExpectConsistent(pool);
}

TEST(TxMemPoolTest, LongChainIsRemovedWithoutDeepRecursion)
{
    // Far longer than a call stack could follow one frame per descendant.
    const unsigned int nLength = 100000;
    CTxMemPool pool;
    CTransaction first = PoolTx({COutPoint(uint256(1), 0)}, 1);
    CTransaction tx = first;
    for (unsigned int i = 0; i < nLength; i++) {
        uint256 hash = tx.GetHash();
        pool.addUnchecked(hash, tx);
        tx = PoolTx({COutPoint(hash, 0)}, 1);
    }
    ASSERT_EQ(pool.size(), nLength);
    EXPECT_TRUE(pool.remove(first, true));
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(pool.mapNextTx.empty());
}

TEST(TxMemPoolTest, RemoveConflictsSparesTheTransactionItself)
{
    CTransaction pooled = PoolTx({COutPoint(uint256(1), 0), COutPoint(uint256(1), 1)}, 1);
    CTransaction dependant = PoolTx({COutPoint(pooled.GetHash(), 0)}, 1);
    CTransaction unrelated = PoolTx({COutPoint(uint256(2), 0)}, 1);
    CTxMemPool pool;
    for (const CTransaction* ptx : {&pooled, &dependant, &unrelated})
        Add(pool, *ptx);

    // The same transaction arriving in a block is no conflict; an equal one
    // with another comment (same inputs, outputs and times) is not either.
    EXPECT_TRUE(pool.removeConflicts(pooled));
    CTransaction commented = pooled;
    commented.strTxComment = "hello";
    EXPECT_TRUE(pool.removeConflicts(commented));
    EXPECT_EQ(pool.size(), 3u);

    // A block transaction spending one of the same outputs takes the pooled
    // spender and its dependants with it.
    CTransaction blockTx = PoolTx({COutPoint(uint256(3), 0), COutPoint(uint256(1), 1)}, 1, 5);
    EXPECT_TRUE(pool.removeConflicts(blockTx));
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(pool.exists(unrelated.GetHash()));
    ExpectConsistent(pool);
}

// The pooled spenders of a transaction's outputs go with their own
// descendants, whether or not that transaction is pooled; the rest stays.
TEST(TxMemPoolTest, RemoveSpendersOfATransactionOutsideThePool)
{
    CTxMemPool pool;
    const CTransaction parent = PoolTx({COutPoint(uint256(1), 0)}, 2);
    const CTransaction child0 = PoolTx({COutPoint(parent.GetHash(), 0)}, 1);
    const CTransaction grandchild = PoolTx({COutPoint(child0.GetHash(), 0)}, 1);
    const CTransaction child1 = PoolTx({COutPoint(parent.GetHash(), 1)}, 1);
    const CTransaction other = PoolTx({COutPoint(uint256(2), 0)}, 1);
    for (const CTransaction* ptx : {&child0, &grandchild, &child1, &other})
        pool.addUnchecked(ptx->GetHash(), *ptx);

    EXPECT_TRUE(pool.removeSpenders(parent));
    ExpectConsistent(pool);
    std::vector<uint256> vtxid;
    pool.queryHashes(vtxid);
    EXPECT_EQ(vtxid, std::vector<uint256>{other.GetHash()});
    LOCK(pool.cs);
    EXPECT_EQ(pool.mapNextTx.size(), 1u);
    EXPECT_EQ(pool.mapNextTx.count(COutPoint(uint256(2), 0)), 1u);
}

// ---------------------------------------------------------------------------
// Acceptance

// Records the transactions the wallets are told about.
class CSyncRecorder : public CWalletInterface
{
public:
    std::vector<std::pair<uint256, bool> > vSeen; // (txid, had a block)

protected:
    void SyncTransaction(const CTransaction& tx, const CBlock* pblock, bool fConnect) override
    {
        EXPECT_TRUE(fConnect);
        vSeen.push_back(std::make_pair(tx.GetHash(), pblock != nullptr));
    }
    void EraseFromWallet(const uint256&) override {}
    void SetBestChain(const CBlockLocator&) override {}
    void UpdatedTransaction(const uint256&) override {}
    void Inventory(const uint256&) override {}
    void ResendWalletTransactions(bool) override {}
};

class AcceptTest : public testing::Test
{
protected:
    std::unique_ptr<CTestChain> chain;
    CSyncRecorder wallet;
    CQuietLog quiet;

    void SetUp() override
    {
        chain.reset(new CTestChain("kovrel-mempool"));
        chain->ExtendTo(84);
        RegisterWallet(&wallet);
    }
    void TearDown() override { chain.reset(); }

    struct Outcome {
        bool fAccepted;
        bool fMissingInputs;
        int nDoS;
        std::string log;
        PoolRefusal refusal;
    };

    Outcome Accept(const CTransaction& txIn, bool fLimitFree = true)
    {
        CTransaction tx = txIn;
        Outcome out;
        out.fMissingInputs = true; // must be cleared
        out.refusal = PoolRefusal::KNOWN; // must be set
        CLogCapture log;
        {
            LOCK(cs_main);
            out.fAccepted = AcceptToMemoryPool(mempool, tx, fLimitFree, &out.fMissingInputs, KnownPrevTx(),
                                               &out.refusal);
        }
        out.log = log.Finish();
        out.nDoS = tx.nDoS;
        return out;
    }

    // Pads the comment and signs again, so that tx has about nSize bytes.
    void Resize(CTransaction& tx, const CCoin& coin, unsigned int nSize) const
    {
        tx.strTxComment.assign(nSize > SizeOf(tx) ? nSize - SizeOf(tx) : 0, 'c');
        chain->SignAll(tx, {coin});
    }
};

TEST_F(AcceptTest, AcceptedTransactionIsPooledAndReportedToTheWallets)
{
    const CCoin coin = chain->Coinbase(1);
    CTransaction tx = chain->Pay(coin, 1000);
    Outcome out = Accept(tx);
    EXPECT_TRUE(out.fAccepted) << out.log;
    EXPECT_FALSE(out.fMissingInputs);
    EXPECT_EQ(out.refusal, PoolRefusal::NONE);
    EXPECT_EQ(out.nDoS, 0);
    EXPECT_EQ(out.log, "");
    EXPECT_TRUE(mempool.exists(tx.GetHash()));
    EXPECT_EQ(mempool.mapNextTx.count(tx.vin[0].prevout), 1u);
    EXPECT_EQ(wallet.vSeen, (std::vector<std::pair<uint256, bool> >{{tx.GetHash(), false}}));

    // The database is not touched: the output is still unspent there.
    EXPECT_TRUE(CTestChain::Record(coin.tx.GetHash()).vSpent[0].IsNull());
    EXPECT_TRUE(CTestChain::Record(tx.GetHash()).IsNull());

    // A chain of pool transactions: the child finds its parent in the pool.
    CTransaction child = chain->Pay(CCoin{tx, 0}, 1000);
    EXPECT_TRUE(Accept(child).fAccepted);
    EXPECT_EQ(mempool.size(), 2u);
}

TEST_F(AcceptTest, DuplicatesConflictsAndConfirmedTransactionsAreRefusedSilently)
{
    const CCoin coin = chain->Coinbase(1);
    CTransaction tx = chain->Pay(coin, 1000);
    ASSERT_TRUE(Accept(tx).fAccepted);
    CTransaction confirmed = chain->Pay(chain->Coinbase(2), 1000);
    ASSERT_TRUE(chain->AddBlock({confirmed}));
    const unsigned int nUpdated = mempool.GetTransactionsUpdated();

    struct Case {
        const char* name;
        CTransaction tx;
        PoolRefusal refusal;
    };
    const std::vector<Case> cases = {
        {"the same transaction again", tx, PoolRefusal::KNOWN},
        {"another spend of a pooled input, paying more", chain->Pay(coin, 50000), PoolRefusal::CONFLICT},
        {"a transaction already in a block", confirmed, PoolRefusal::KNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = Accept(c.tx);
        EXPECT_FALSE(out.fAccepted);
        EXPECT_FALSE(out.fMissingInputs);
        EXPECT_EQ(out.refusal, c.refusal);
        EXPECT_EQ(out.nDoS, 0);
        EXPECT_EQ(out.log, "");
    }
    EXPECT_EQ(mempool.size(), 1u);
    EXPECT_EQ(mempool.GetTransactionsUpdated(), nUpdated);
    EXPECT_EQ(wallet.vSeen.size(), 1u);
}

TEST_F(AcceptTest, MissingInputsAreFlaggedNotPunished)
{
    CTransaction tx = chain->Pay(chain->Coinbase(1), 1000);
    tx.vin[0].prevout.hash = uint256(31337);
    Outcome out = Accept(tx);
    EXPECT_FALSE(out.fAccepted);
    EXPECT_TRUE(out.fMissingInputs);
    EXPECT_EQ(out.refusal, PoolRefusal::MISSING_INPUTS);
    EXPECT_EQ(out.nDoS, 0);
    EXPECT_EQ(out.log.find("AcceptToMemoryPool"), std::string::npos) << out.log;
    EXPECT_EQ(mempool.size(), 0u);
}

TEST_F(AcceptTest, RefusalsWithTheirTextsAndScores)
{
    const CCoin coin = chain->Coinbase(1);
    const CCoin coinBig = chain->Coinbase(2);

    auto stake = [&] {
        CTransaction tx = chain->Spend({coin}, {CTxOut(), CTxOut(25 * COIN, chain->scriptPayKey),
                                                CTxOut(COIN, chain->scriptPayKey)});
        tx.vout[0].SetEmpty();
        chain->SignAll(tx, {coin});
        return tx;
    };
    auto sized = [&](unsigned int nSize) {
        CTransaction tx = chain->Pay(coinBig, 1000);
        Resize(tx, coinBig, nSize);
        return tx;
    };
    struct Case {
        const char* name;
        CTransaction tx;
        bool fLimitFree;
        std::string text; // the last line logged; empty: accepted
        int nDoS;
        PoolRefusal refusal = PoolRefusal::INVALID;
    };
    std::vector<Case> cases;
    {
        CTransaction tx = chain->Pay(coin, 1000);
        tx.vout.clear();
        cases.push_back({"no outputs", tx, true, "CheckTransaction failed", 10});
    }
    cases.push_back({"a coinbase", chain->Coinbase(3).tx, true, "coinbase as individual tx", 100});
    cases.push_back({"a coinstake", stake(), true, "coinstake as individual tx", 100});
    {
        CTransaction tx = chain->Pay(coin, 1000);
        tx.nVersion = 2;
        chain->SignAll(tx, {coin});
        cases.push_back({"version 2", tx, true, "nonstandard transaction: version", 0, PoolRefusal::POLICY});
    }
    {
        CTransaction tx = chain->Pay(coin, 1000);
        tx.vin[0].prevout.n = 2;
        cases.push_back({"an index past the outputs", tx, true,
                         "FetchInputs found invalid tx " + tx.GetHash().ToString(), 100});
    }
    {
        CTransaction tx = chain->Pay(coin, 1000);
        CScript extra = CScript() << std::vector<unsigned char>(2, 0x42);
        tx.vin[0].scriptSig = extra + tx.vin[0].scriptSig;
        cases.push_back(
            {"an extra push before the signature", tx, true, "nonstandard transaction input", 0, PoolRefusal::POLICY});
    }
    {
        CTransaction tx = chain->Pay(coin, 2000);
        tx.vout[0].nValue += 1000;
        cases.push_back({"a signature that does not match", tx, true, "ConnectInputs failed " + tx.GetHash().ToString(),
                         100});
    }
    {
        CTransaction tx = sized(1500);
        cases.push_back({"1500 bytes paying 1000 with the limit", tx, true,
                         "not enough fees " + tx.GetHash().ToString() + ", 1000 < 2000", 0, PoolRefusal::FEE});
    }
    {
        CTransaction tx = chain->Pay(coin, 999);
        cases.push_back({"999 without the limit", tx, false,
                         "not enough fees " + tx.GetHash().ToString() + ", 999 < 1000", 0, PoolRefusal::FEE});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned int nUpdated = mempool.GetTransactionsUpdated();
        const CTxIndex recordBefore = CTestChain::Record(c.tx.GetHash());
        Outcome out = Accept(c.tx, c.fLimitFree);
        EXPECT_FALSE(out.fAccepted);
        EXPECT_FALSE(out.fMissingInputs);
        EXPECT_EQ(out.refusal, c.refusal);
        EXPECT_EQ(out.nDoS, c.nDoS);
        const std::string strLast = "ERROR: AcceptToMemoryPool : " + c.text + "\n";
        ASSERT_GE(out.log.size(), strLast.size()) << out.log;
        EXPECT_EQ(out.log.substr(out.log.size() - strLast.size()), strLast);
        // Nothing changed: not the pool, not the index, no wallet was told.
        EXPECT_EQ(mempool.size(), 0u);
        EXPECT_EQ(mempool.GetTransactionsUpdated(), nUpdated);
        EXPECT_TRUE(wallet.vSeen.empty());
        EXPECT_TRUE(CTestChain::Record(coin.tx.GetHash()).vSpent[0].IsNull());
        const CTxIndex recordAfter = CTestChain::Record(c.tx.GetHash());
        EXPECT_EQ(recordAfter.pos, recordBefore.pos);
        EXPECT_EQ(recordAfter.vSpent, recordBefore.vSpent);
    }
}

// A spend of an output that a block spent: refused as spent in the main
// chain, which a wallet takes as a conflict.
TEST_F(AcceptTest, SpendOfWhatTheChainSpentIsNamedSo)
{
    const CCoin coin = chain->Coinbase(1);
    ASSERT_TRUE(chain->AddBlock({chain->Pay(coin, 1000)}));
    Outcome out = Accept(chain->Pay(coin, 2000));
    EXPECT_FALSE(out.fAccepted);
    EXPECT_EQ(out.refusal, PoolRefusal::SPENT_IN_CHAIN);
    EXPECT_NE(out.log.find("ConnectInputs failed"), std::string::npos) << out.log;
    EXPECT_EQ(mempool.size(), 0u);
}

TEST_F(AcceptTest, FeeRuleWithAndWithoutTheFreeLimit)
{
    // 300 bytes paying 1000: enough under the limit.
    const CCoin coin1 = chain->Coinbase(1);
    CTransaction small = chain->Pay(coin1, 1000);
    Resize(small, coin1, 300);
    ASSERT_LT(SizeOf(small), 1000u);
    EXPECT_TRUE(Accept(small, true).fAccepted);

    // 1500 bytes paying 1000: 2000 under the limit, 1000 without it.
    const CCoin coin2 = chain->Coinbase(2);
    CTransaction large = chain->Pay(coin2, 1000);
    Resize(large, coin2, 1500);
    ASSERT_GE(SizeOf(large), 1000u);
    ASSERT_LT(SizeOf(large), 2000u);
    EXPECT_FALSE(Accept(large, true).fAccepted);
    EXPECT_TRUE(Accept(large, false).fAccepted);
}

TEST_F(AcceptTest, SignatureOperationLimit)
{
    // Bare one-key multisignature outputs count 20 each.
    CScript multisig;
    multisig.SetMultisig(1, {chain->key.GetPubKey()});
    auto withSigOps = [&](const CCoin& coin, unsigned int nExtra) {
        std::vector<CTxOut> vout(200, CTxOut(COIN / 10, multisig));
        for (unsigned int i = 0; i < nExtra; i++)
            vout.push_back(CTxOut(COIN / 10, chain->scriptPayKey));
        return chain->Spend({coin}, vout);
    };
    CTransaction tx4000 = withSigOps(chain->Coinbase(1), 0);
    CTransaction tx4001 = withSigOps(chain->Coinbase(2), 1);
    ASSERT_EQ(GetLegacySigOpCount(tx4000), 4000u);

    EXPECT_TRUE(Accept(tx4000).fAccepted);
    Outcome out = Accept(tx4001);
    EXPECT_FALSE(out.fAccepted);
    EXPECT_EQ(out.log, "ERROR: AcceptToMemoryPool : too many sigops " + tx4001.GetHash().ToString() + ", 4001 > 4000\n");
}

TEST_F(AcceptTest, StandardnessIsSkippedOnTheTestNetworkOnly)
{
    // The parent waits in the pool, so the child needs no block file.
    CTransaction parent = chain->Pay(chain->Coinbase(1), 1000);
    ASSERT_TRUE(Accept(parent).fAccepted);
    CTransaction child = chain->Pay(CCoin{parent, 0}, 1000);
    child.nVersion = 2;
    chain->SignAll(child, {CCoin{parent, 0}});

    struct Case {
        CChainParams::Network network;
        bool fAccepted;
    };
    for (const Case& c : {Case{CChainParams::MAIN, false}, Case{CChainParams::REGTEST, false},
                          Case{CChainParams::TESTNET, true}}) {
        SCOPED_TRACE(c.network);
        SelectParams(c.network);
        Outcome out = Accept(child);
        SelectParams(CChainParams::REGTEST);
        EXPECT_EQ(out.fAccepted, c.fAccepted) << out.log;
        if (!c.fAccepted) {
            EXPECT_EQ(out.log, "ERROR: AcceptToMemoryPool : nonstandard transaction: version\n");
        }
    }
}

// ---------------------------------------------------------------------------
// Lookup, depth and maturity

TEST_F(AcceptTest, GetTransactionLooksInThePoolThenTheIndex)
{
    CTransaction pooled = chain->Pay(chain->Coinbase(1), 1000);
    ASSERT_TRUE(Accept(pooled).fAccepted);
    CTransaction confirmed = chain->Pay(chain->Coinbase(2), 1000);
    ASSERT_TRUE(chain->AddBlock({confirmed}));

    CTransaction tx;
    uint256 hashBlock = uint256(77);
    ASSERT_TRUE(GetTransaction(pooled.GetHash(), tx, hashBlock));
    EXPECT_EQ(tx.GetHash(), pooled.GetHash());
    EXPECT_EQ(hashBlock, uint256(77));

    ASSERT_TRUE(GetTransaction(confirmed.GetHash(), tx, hashBlock));
    EXPECT_EQ(tx.GetHash(), confirmed.GetHash());
    EXPECT_EQ(hashBlock, chain->vBlocks.back().GetHash());

    EXPECT_FALSE(GetTransaction(uint256(5), tx, hashBlock));
}

TEST_F(AcceptTest, DepthOfMerkleLinkedTransactions)
{
    LOCK(cs_main);
    std::vector<CTransaction> vtx;
    for (int h = 1; h <= 3; h++)
        vtx.push_back(chain->Pay(chain->Coinbase(h), 1000));
    ASSERT_TRUE(chain->AddBlock(vtx));
    const int nHeight = chain->Height();
    const CBlock block = chain->vBlocks.back();
    chain->ExtendTo(nHeight + 2);

    // Bound to its block: depth 3 with the two blocks on top.
    CMerkleTx mtx(vtx[1]);
    EXPECT_EQ(mtx.SetMerkleBranch(&block), 3);
    EXPECT_EQ(mtx.nIndex, 2);
    EXPECT_EQ(mtx.hashBlock, block.GetHash());
    CBlockIndex* pindex = nullptr;
    EXPECT_EQ(mtx.GetDepthInMainChain(pindex), 3);
    EXPECT_EQ(pindex, mapBlockIndex[block.GetHash()]);
    EXPECT_TRUE(mtx.fMerkleVerified);
    EXPECT_EQ(mtx.GetBlocksToMaturity(), 0);

    // The same from the index and the block file.
    CMerkleTx fromDisk(vtx[1]);
    EXPECT_EQ(fromDisk.SetMerkleBranch(), 3);
    EXPECT_EQ(fromDisk.vMerkleBranch, mtx.vMerkleBranch);
    EXPECT_EQ(CTestChain::Record(vtx[1].GetHash()).GetDepthInMainChain(), 3);

    // A branch that does not lead to the block's merkle root.
    CMerkleTx forged = mtx;
    forged.fMerkleVerified = false;
    forged.vMerkleBranch[0] = ~forged.vMerkleBranch[0];
    EXPECT_EQ(forged.GetDepthInMainChainINTERNAL(pindex), 0);
    EXPECT_EQ(forged.GetDepthInMainChain(), -1);

    // Not in the block it is bound to.
    CMerkleTx stray(chain->Pay(chain->Coinbase(4), 1000));
    CLogCapture log;
    EXPECT_EQ(stray.SetMerkleBranch(&block), 0);
    EXPECT_EQ(log.Finish(), "ERROR: SetMerkleBranch() : couldn't find tx in block\n");
    EXPECT_EQ(stray.nIndex, -1);
    EXPECT_TRUE(stray.vMerkleBranch.empty());

    // Without a block: 0 when pooled, -1 otherwise.
    EXPECT_EQ(stray.GetDepthInMainChain(), -1);
    CTransaction txPool = stray;
    ASSERT_TRUE(AcceptToMemoryPool(mempool, txPool, true, nullptr));
    EXPECT_EQ(stray.GetDepthInMainChain(), 0);

    // A record whose block header cannot be read.
    CTxIndex bogus(CDiskTxPos(1, 3, 5), 1);
    EXPECT_EQ(bogus.GetDepthInMainChain(), 0);
}

TEST_F(AcceptTest, MaturityOfCoinbaseAndCoinstake)
{
    LOCK(cs_main);
    // The coinbase of height 84 at the tip, at depth 1: 80 more blocks.
    CMerkleTx coinbase(chain->vBlocks.back().vtx[0]);
    ASSERT_EQ(coinbase.SetMerkleBranch(&chain->vBlocks.back()), 1);
    EXPECT_EQ(coinbase.GetBlocksToMaturity(), 80);

    // A coinstake at depth 1, then at depth 81.
    const CCoin coin = chain->Coinbase(1);
    CTransaction stake = chain->Spend({coin}, {CTxOut(), CTxOut(25 * COIN, chain->scriptPayKey)},
                                      chain->vBlocks.back().nTime + 60);
    stake.vout[0].SetEmpty();
    chain->SignAll(stake, {coin});
    ASSERT_TRUE(chain->AddBlock({stake}));
    CMerkleTx coinstake(stake);
    ASSERT_EQ(coinstake.SetMerkleBranch(&chain->vBlocks.back()), 1);
    EXPECT_EQ(coinstake.GetBlocksToMaturity(), 80);
    chain->ExtendTo(chain->Height() + 80);
    EXPECT_EQ(coinstake.GetDepthInMainChain(), 81);
    EXPECT_EQ(coinstake.GetBlocksToMaturity(), 0);
}

// ---------------------------------------------------------------------------
// Wallet transactions

TEST_F(AcceptTest, WalletTransactionBringsItsSupportingTransactions)
{
    LOCK(cs_main);
    CTransaction parent = chain->Pay(chain->Coinbase(1), 1000, 2);
    CTransaction invalid = chain->Pay(chain->Coinbase(2), 1000);
    invalid.vin[0].prevout.n = 7;
    CWalletTx wtx(chain->Pay(CCoin{parent, 1}, 1000));
    wtx.vtxPrev.push_back(CMerkleTx(chain->Coinbase(1).tx));
    wtx.vtxPrev.push_back(CMerkleTx(invalid));
    wtx.vtxPrev.push_back(CMerkleTx(parent));

    {
        CLogCapture log;
        EXPECT_TRUE(wtx.AcceptWalletTransaction());
    }
    EXPECT_TRUE(mempool.exists(parent.GetHash()));
    EXPECT_TRUE(mempool.exists(wtx.GetHash()));
    EXPECT_EQ(mempool.size(), 2u);
    // The supporting transactions are read, never changed.
    ASSERT_EQ(wtx.vtxPrev.size(), 3u);
    for (const CMerkleTx& txPrev : wtx.vtxPrev)
        EXPECT_EQ(txPrev.nDoS, 0);

    // Again: everything is pooled already, so the wallet transaction itself
    // is refused as a duplicate.
    EXPECT_FALSE(wtx.AcceptWalletTransaction());
}

// ---------------------------------------------------------------------------
// Block connection

// A node whose pool holds a payment P of coinbase 1, a payment C on P's
// output, and an unrelated payment Q of coinbase 2. Blocks are made by hand.
class BlockConnectionTest : public testing::Test
{
protected:
    CQuietLog quiet;
    testutil::CStateGuard state; // maturity, the pool
    chaintest::CChainNode node{CChainParams::REGTEST, "kovrel-mempool-blocks"};
    std::vector<CBlock> vBlocks;
    CTransaction txP, txC, txQ;

    void SetUp() override
    {
        nCoinbaseMaturity = 3;
        vBlocks = node.Extend(pindexGenesisBlock, 5);
        txP = node.Spend({{vBlocks[0].vtx[0], 0}}, {49 * COIN}, NextTime());
        txC = node.Spend({{txP, 0}}, {48 * COIN}, NextTime());
        txQ = node.Spend({{vBlocks[1].vtx[0], 0}}, {49 * COIN}, NextTime());
        for (const CTransaction* ptx : {&txP, &txC, &txQ})
            ASSERT_TRUE(Accept(*ptx));
    }

    unsigned int NextTime() const { return (unsigned int)(node.nTimeBase + node.nSpacing * (nBestHeight + 1)); }

    static bool Accept(const CTransaction& txIn)
    {
        LOCK(cs_main);
        CTransaction tx = txIn;
        return AcceptToMemoryPool(mempool, tx, false, nullptr);
    }

    static std::vector<uint256> Pooled()
    {
        std::vector<uint256> vtxid;
        mempool.queryHashes(vtxid);
        return vtxid;
    }

    static std::vector<uint256> Ids(std::vector<const CTransaction*> vtx)
    {
        std::vector<uint256> vHashes;
        for (const CTransaction* ptx : vtx)
            vHashes.push_back(ptx->GetHash());
        std::sort(vHashes.begin(), vHashes.end());
        return vHashes;
    }

    // Every input of every pooled transaction spends an output of the
    // main chain that the chain does not spend, or one of a pooled
    // transaction: the pool's promise once block connection is done.
    static void ExpectPoolFitsTheChain()
    {
        LOCK(cs_main);
        CTxDB txdb("r");
        LOCK(mempool.cs);
        for (const auto& entry : mempool.mapTx) {
            for (const CTxIn& txin : entry.second.vin) {
                if (mempool.mapTx.count(txin.prevout.hash))
                    continue;
                CTxIndex txindex;
                ASSERT_TRUE(txdb.ReadTxIndex(txin.prevout.hash, txindex)) << entry.first.ToString();
                ASSERT_LT(txin.prevout.n, txindex.vSpent.size());
                EXPECT_TRUE(txindex.vSpent[txin.prevout.n].IsNull()) << entry.first.ToString();
            }
        }
    }
};

// A block holding a rival of P: P and its child C leave the pool with it,
// Q stays.
TEST_F(BlockConnectionTest, ConflictsLeaveWithTheirDescendants)
{
    const CTransaction txR = node.Spend({{vBlocks[0].vtx[0], 0}}, {40 * COIN}, NextTime());
    ASSERT_EQ(Pooled(), Ids({&txP, &txC, &txQ}));
    ASSERT_TRUE(chaintest::CChainNode::Process(node.MakeBlock(pindexBest, {txR})));
    EXPECT_EQ(Pooled(), Ids({&txQ}));
    ExpectPoolFitsTheChain();
    ExpectConsistent(mempool);
}

// P confirms alone; a longer branch holding a rival of P takes over. P
// cannot come back (its coin is spent), so C, which waited in the pool on
// P's output, leaves too. A transaction in both branches keeps its child.
TEST_F(BlockConnectionTest, ReorganisationTakesOutTheChildrenOfWhatCannotComeBack)
{
    const CBlockIndex* pfork = pindexBest;
    // Stamped for a block on the fork.
    const CTransaction txR = node.Spend({{vBlocks[0].vtx[0], 0}}, {40 * COIN}, NextTime());
    const CTransaction txQChild = node.Spend({{txQ, 0}}, {48 * COIN}, NextTime());
    ASSERT_TRUE(chaintest::CChainNode::Process(node.MakeBlock(pfork, {txP, txQ})));
    ASSERT_EQ(Pooled(), Ids({&txC}));
    ASSERT_TRUE(Accept(txQChild));

    const CBlock b1 = node.MakeBlock(pfork, {txR, txQ}, "rival");
    ASSERT_TRUE(chaintest::CChainNode::Process(b1));
    ASSERT_TRUE(chaintest::CChainNode::Process(node.MakeBlock(chaintest::CChainNode::Index(b1), {}, "rival")));
    ASSERT_TRUE(chaintest::CChainNode::Index(b1)->IsInMainChain());

    EXPECT_EQ(Pooled(), Ids({&txQChild}));
    ExpectPoolFitsTheChain();
    ExpectConsistent(mempool);
}

} // namespace

