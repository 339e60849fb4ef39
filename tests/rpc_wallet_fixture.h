// rpc_wallet_fixture.h - a node with a chain and a file-backed wallet
// loaded as pwalletMain, for calling the wallet-aware commands through the
// command table.
//
// CRPCWalletNode builds on CChainNode (its temporary data directory holds
// the wallet file too), makes a wallet with a small key pool, installs it as
// pwalletMain, and sets fServer. Passphrase derivations are made cheap
// through the wallet's calibrator seam. Its destructor clears pwalletMain,
// closes the wallet database environment, and its state guard (test_state.h)
// puts back every process-wide value it or the commands change: the options,
// fServer, the shutdown request, the timed-unlock state, the staking-only
// flag, the clock and the calibrator.
#ifndef KOVRELD_TESTS_RPC_WALLET_FIXTURE_H
#define KOVRELD_TESTS_RPC_WALLET_FIXTURE_H

#include "chain_fixture.h"
#include "test_state.h"
#include "wallet_files.h"

#include "crypter.h"
#include "rpcwallet.h"
#include "util.h"
#include "wallet.h"
#include "walletdb.h"

#include <memory>
#include <string>

namespace rpctest {

class CRPCWalletNode
{
    // Made first and put back last, after node has freed the chain it made.
    testutil::CStateGuard state;

public:
    chaintest::CChainNode node;
    std::unique_ptr<CWallet> pwallet;

    explicit CRPCWalletNode(CChainParams::Network network = CChainParams::REGTEST, int nKeyPool = 3)
        : node(network, "kovrel-rpcwallet")
    {
        SetDeriveIterationsCalibrator(
            [](const SecureString&, const CMasterKey&) { return WALLET_CRYPTO_MIN_DERIVE_ITERATIONS; });
        mapArgs["-keypool"] = std::to_string(nKeyPool);
        fServer = true;
        // Loading makes the file before anything is written to it.
        CWalletDB(WALLET_FILE, "cr+");
        pwallet.reset(new CWallet(WALLET_FILE));
        {
            LOCK(pwallet->cs_wallet);
            pwallet->SetMaxVersion(FEATURE_LATEST);
            pwallet->NewKeyPool();
        }
        pwalletMain = pwallet.get();
    }

    ~CRPCWalletNode()
    {
        pwalletMain = nullptr;
        pwallet.reset();
        wallettest::ShutdownEnv();
    }

    CRPCWalletNode(const CRPCWalletNode&) = delete;
    CRPCWalletNode& operator=(const CRPCWalletNode&) = delete;

    // Encrypts the wallet directly (not through the command, which asks
    // for a shutdown); it ends locked.
    void Encrypt(const SecureString& strPassphrase)
    {
        LOCK(pwallet->cs_wallet);
        if (!pwallet->EncryptWallet(strPassphrase))
            throw std::runtime_error("CRPCWalletNode: EncryptWallet failed");
    }

    static constexpr const char* WALLET_FILE = "wallet.dat";
};

} // namespace rpctest

#endif // KOVRELD_TESTS_RPC_WALLET_FIXTURE_H
