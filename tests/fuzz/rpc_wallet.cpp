// Fuzz target: the commands that decode a caller's bytes but that
// rpc_request never calls, because they change the wallet, sign, send or
// relay: sendalert, addredeemscript, addmultisigaddress, checkkernel,
// importprivkey, signmessage, importwallet, sendtoaddress, sendfrom,
// sendmany, move, gettransaction, listsinceblock and the passphrase
// commands (walletpassphrase, walletpassphrasechange, walletlock,
// encryptwallet). They run through the command table, as the server runs
// them, on a node of their own with no network: a regression-test chain in
// a temporary data directory and two file-backed wallets, one plain and
// one encrypted (passphrase "fuzz", locked at the start of each input).
//
// Input: byte 0 chooses the command (bits 0-4, modulo the number of
// commands) and the wallet (bit 7: the encrypted one). The rest is the
// parameters: JSON text of an array is the parameter list, any other bytes
// are one string parameter. For importwallet the rest is the bytes of the
// file it imports (written to the data directory; its path is the
// parameter).
//
// Every input starts from the same node: the encrypted wallet is locked
// again, a shutdown request is withdrawn, the memory pool and the alerts are
// emptied, and a wallet the input wrote to (a key, a script, a label, an
// accounting entry, a new passphrase, its encryption: nWalletDBUpdated
// moved) is replaced by a new one made as the first was, under the same
// file name. So an input ends with the allocations it began with unless
// something leaked or grows without bound, which libFuzzer's leak check
// then sees: it runs on an input that ends with more allocations than it
// began with (and gives up checking for good after a thousand of them).
// An input's outcome depends on that input alone, and a crash replays
// from it.
//
// Properties besides sanitizer cleanliness: a call either answers, with a
// value that is written as JSON that reads back, or fails with an error
// object of an integer "code" and a string "message"; nothing else leaves
// the command table.
#include "../test_state.h"

#include "../rpc_wallet_fixture.h"
#include "fuzz_check.h"

#include "alert.h"
#include "db.h"
#include "json.h"
#include "main.h"
#include "rpcserver.h"
#include "txmempool.h"
#include "util.h"
#include "wallet.h"
#include "walletdb.h"

#include <boost/filesystem.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

using fuzzcheck::Require;

namespace {

const char* const vCommands[] = {
    "sendalert",   "addredeemscript", "addmultisigaddress", "checkkernel", "importprivkey",    "signmessage",
    "importwallet", "sendtoaddress",  "sendfrom",           "sendmany",    "move",             "gettransaction",
    "listsinceblock", "walletpassphrase", "walletpassphrasechange", "walletlock", "encryptwallet",
};
const size_t nCommands = sizeof(vCommands) / sizeof(vCommands[0]);

const char* const PLAIN_FILE = "plain.dat";
const char* const CRYPTED_FILE = "crypted.dat";
const char* const PASSPHRASE = "fuzz";

// A new wallet in file strFile of the data directory, as the fixture makes
// its own.
std::unique_ptr<CWallet> MakeWallet(const std::string& strFile)
{
    CWalletDB(strFile, "cr+");
    std::unique_ptr<CWallet> pwallet(new CWallet(strFile));
    LOCK(pwallet->cs_wallet);
    pwallet->SetMaxVersion(FEATURE_LATEST);
    pwallet->NewKeyPool();
    return pwallet;
}

// The encrypted wallet: made plain, then encrypted; it ends locked.
std::unique_ptr<CWallet> MakeCryptedWallet()
{
    std::unique_ptr<CWallet> pwallet = MakeWallet(CRYPTED_FILE);
    LOCK(pwallet->cs_wallet);
    if (!pwallet->EncryptWallet(SecureString(PASSPHRASE)))
        throw std::runtime_error("rpc_wallet fuzz: the wallet was not encrypted");
    return pwallet;
}

// Closes a wallet made here and removes its file.
void DropWallet(std::unique_ptr<CWallet>& pwallet)
{
    const std::string strFile = pwallet->strWalletFile;
    pwallet.reset();
    bitdb.CloseDb(strFile);
    bitdb.RemoveDb(strFile);
}

struct CWallets {
    rpctest::CRPCWalletNode node{CChainParams::REGTEST};
    std::unique_ptr<CWallet> pplain;
    std::unique_ptr<CWallet> pcrypted;

    CWallets()
    {
        node.node.Extend(pindexGenesisBlock, 3);
        // The fixture's own wallet is left aside: its file stays for the
        // fixture to close.
        pplain = MakeWallet(PLAIN_FILE);
        pcrypted = MakeCryptedWallet();
    }
    ~CWallets()
    {
        pwalletMain = node.pwallet.get();
        DropWallet(pplain);
        DropWallet(pcrypted);
    }

    // Replaces a wallet by a new one made as the first was.
    void Renew(std::unique_ptr<CWallet>& pwallet)
    {
        const bool fCrypted = &pwallet == &pcrypted;
        DropWallet(pwallet);
        pwallet = fCrypted ? MakeCryptedWallet() : MakeWallet(PLAIN_FILE);
    }
};

CWallets* pwallets = nullptr;

void Setup()
{
    fPrintToConsole = false;
    fPrintToDebugLog = false;
    // The database library's smallest cache: in a private environment the
    // library allocates the cache's pages and file entries one by one as
    // it needs them, and those of a removed file (each renewed wallet's)
    // stay until the cache is full and the library reuses them. Full after
    // a few dozen renewals instead of thousands, the cache then frees about
    // as much as a renewal allocates.
    mapArgs["-dbcache"] = "1";
    // And the environment's regions (cache, locks, log buffer, file
    // entries) in files of the data directory, mapped into memory, instead
    // of the heap: what the library keeps of a removed file and hands out
    // again later is then no heap block, and an input's count of heap
    // blocks is that of our code and the handles the library gives it.
    mapArgs["-privdb"] = "0";
    pwallets = new CWallets();
    // The data directory goes with the process.
    std::atexit([] {
        delete pwallets;
        pwallets = nullptr;
    });
}

// The parameters of the input's rest; importwallet's file is written here.
json::Array Params(const std::string& strCommand, const std::string& strRest)
{
    if (strCommand == "importwallet") {
        const std::string strPath = (GetDataDir() / "import.txt").string();
        std::ofstream file(strPath, std::ios::binary | std::ios::trunc);
        file.write(strRest.data(), strRest.size());
        Require(file.good(), "cannot write the file to import");
        return json::Array{strPath};
    }
    json::Value value;
    if (json::Read(strRest, value) && value.type() == json::array_type)
        return value.get_array();
    return json::Array{strRest};
}

void Call(const std::string& strCommand, const json::Array& params)
{
    try {
        const json::Value result = tableRPC.execute(strCommand, params);
        json::Value reread;
        Require(json::Read(json::Write(result), reread), "an answer that is not JSON that reads back");
    } catch (const json::Object& error) {
        Require(json::find_value(error, "code").type() == json::int_type, "an error without an integer code");
        Require(json::find_value(error, "message").type() == json::str_type, "an error without a text");
    }
}

// Puts back the node the input began with (the file's comment): pwallet is
// the input's wallet, nUpdated the wallet records' change counter at its
// start.
void Reset(std::unique_ptr<CWallet>& pwallet, unsigned int nUpdated)
{
    fRequestShutdown = false;
    mempool.clear();
    {
        LOCK(cs_mapAlerts);
        mapAlerts.clear();
    }
    if (nWalletDBUpdated != nUpdated)
        pwallets->Renew(pwallet);
    {
        LOCK(pwallets->pcrypted->cs_wallet);
        pwallets->pcrypted->Lock();
    }
    pwalletMain = pwallets->pplain.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcheck::TargetName() = "rpc_wallet";
    fuzzcheck::InputSize() = size;
    static const bool fInit = (Setup(), true);
    (void)fInit;
    if (size < 1)
        return 0;

    const std::string strCommand = vCommands[(data[0] & 0x1F) % nCommands];
    std::unique_ptr<CWallet>& pwallet = (data[0] & 0x80) ? pwallets->pcrypted : pwallets->pplain;
    pwalletMain = pwallet.get();
    const unsigned int nUpdated = nWalletDBUpdated;
    const std::string strRest(reinterpret_cast<const char*>(data) + 1, size - 1);
    Call(strCommand, Params(strCommand, strRest));
    Reset(pwallet, nUpdated);
    return 0;
}
