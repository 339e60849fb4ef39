// Unit tests of the mining commands' module (rpcmining.cpp): the mining
// reserve key from start-up to shutdown.
#include "rpcserver.h"

#include "init.h"
#include "log_capture.h"
#include "test_state.h"
#include "test_datadir.h"
#include "wallet_files.h"

#include "wallet.h"
#include "walletdb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>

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

TEST(RPCMiningKeyTest, KeyReservedAndNeverKeptReturnsAtShutdown)
{
    testutil::CStateGuard state;
    testutil::CQuietLog quiet;
    testutil::CTempDataDir datadir(CChainParams::REGTEST, "kovrel-rpcmining");
    {
        mapArgs["-keypool"] = "3";
        CWalletDB("wallet.dat", "cr+");
        std::unique_ptr<CWallet> pwallet(new CWallet("wallet.dat"));
        {
            LOCK(pwallet->cs_wallet);
            ASSERT_TRUE(pwallet->NewKeyPool());
            ASSERT_TRUE(pwallet->TopUpKeyPool());
        }
        auto Pool = [&]() {
            LOCK(pwallet->cs_wallet);
            return pwallet->setKeyPool;
        };
        const std::set<int64_t> setFull = Pool();
        pwalletMain = pwallet.get();

        InitRPCMining();
        ASSERT_NE(pMiningKey, nullptr);
        // Nothing is reserved until a template asks for the key.
        EXPECT_EQ(Pool(), setFull);
        CPubKey pubkey;
        ASSERT_TRUE(pMiningKey->GetReservedKey(pubkey));
        EXPECT_EQ(Pool().size(), setFull.size() - 1);
        // The same key until it is kept or returned.
        CPubKey again;
        ASSERT_TRUE(pMiningKey->GetReservedKey(again));
        EXPECT_EQ(again, pubkey);

        ShutdownRPCMining();
        EXPECT_EQ(pMiningKey, nullptr);
        EXPECT_EQ(Pool(), setFull);
        // A second shutdown finds nothing to do.
        ShutdownRPCMining();
        EXPECT_EQ(pMiningKey, nullptr);
        pwalletMain = nullptr;
    }
    wallettest::ShutdownEnv();
}
