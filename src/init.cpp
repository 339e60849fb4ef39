// init.cpp - the start-up and shutdown sequences (see init.h).
#include "init.h"

#include "alert.h"
#include "chainparams.h"
#include "checkpoints.h"
#include "key.h"
#include "main.h"
#include "sync.h"
#include "ui_interface.h"
#include "util.h"
#include "version.h"

#include <boost/filesystem.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/thread/thread.hpp>

#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

static_assert(std::atomic<bool>::is_always_lock_free,
              "the shutdown flag is written from a signal handler");

std::atomic<bool> fRequestShutdown(false);

// Whether this process holds the lock on the data directory. Until it does,
// another node may own the directory, so the shutdown sequence leaves the
// directory's files (pid file, later the peers file) alone.
static bool fHaveDataDirLock = false;

void StartShutdown()
{
    fRequestShutdown = true;
}

bool ShutdownRequested()
{
    return fRequestShutdown;
}

void HandleSIGTERM(int)
{
    fRequestShutdown = true;
}

void HandleSIGHUP(int)
{
    fReopenDebugLog = true;
}

// Reports a start-up error to the user (log and standard error in the
// daemon) and yields false, so a failing step can `return InitError(...)`.
static bool InitError(const std::string& str)
{
    uiInterface.ThreadSafeMessageBox(str, "", CClientUIInterface::MSG_ERROR);
    return false;
}

// The start-up self-test: the elliptic-curve code can make a key. Reports
// its own error before AppInit2 reports that start-up is abandoned.
static bool InitSanityCheck()
{
    if (!ECC_InitSanityCheck()) {
        InitError("OpenSSL appears to lack support for elliptic curve cryptography. For more information, "
                  "visit https://www.openssl.org/docs/man3.0/man7/EC.html");
        return false;
    }
    return true;
}

// Reports a start-up warning; start-up goes on.
[[maybe_unused]] static bool InitWarning(const std::string& str)
{
    uiInterface.ThreadSafeMessageBox(str, "", CClientUIInterface::MSG_WARNING);
    return true;
}

static void InstallSignalHandler(int nSignal, void (*handler)(int))
{
    struct sigaction sa;
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(nSignal, &sa, nullptr);
}

bool AppInit2(boost::thread_group& threadGroup)
{
    // ---- Signal handling --------------------------------------------------
    // Files the node creates are readable by its user only.
    umask(077);
    InstallSignalHandler(SIGTERM, HandleSIGTERM);
    InstallSignalHandler(SIGINT, HandleSIGTERM);
    InstallSignalHandler(SIGHUP, HandleSIGHUP);

    // ---- Option defaults ----------------------------------------------------
    // (nNodeLifespan goes here.)
    // Old block-index records are trusted with their stored hash.
    fUseFastIndex = GetBoolArg("-fastindex", true);
    // (nMinerSleep goes here.)

    // Checkpoint policy: exact, case-sensitive names; any other text keeps
    // the strict policy.
    CheckpointsMode = Checkpoints::STRICT;
    const std::string strCpMode = GetArg("-cppolicy", "strict");
    if (strCpMode == "advisory")
        CheckpointsMode = Checkpoints::ADVISORY;
    else if (strCpMode == "permissive")
        CheckpointsMode = Checkpoints::PERMISSIVE;

    // ---- Network selection ----------------------------------------------------
    // Before any other thread starts: every module reads Params() unlocked.
    if (!SelectParamsFromCommandLine())
        return InitError("Invalid combination of -testnet and -regtest.");

    // ---- Parameter interactions ----------------------------------------------
    // (-bind, -connect, -proxy, -listen, -externalip and -salvagewallet
    // soft-set their dependent options here, logging each that took effect.)

    // ---- Logging and option checks ------------------------------------------
    // -debug counts in mapMultiArgs, so a bare "-debug" turns it on while a
    // two-dash "--debug" (copied to mapArgs only) does not.
    std::map<std::string, std::vector<std::string> >::const_iterator itDebug = mapMultiArgs.find("-debug");
    fDebug = itDebug != mapMultiArgs.end() && !itDebug->second.empty();
    if (GetBoolArg("-nodebug", false))
        fDebug = false;
    if (itDebug != mapMultiArgs.end()) {
        for (const std::string& strCategory : itDebug->second) {
            if (strCategory == "0")
                fDebug = false;
        }
    }

    // (-debugnet warning and -socks error go here; then fServer.)

    fPrintToConsole = GetBoolArg("-printtoconsole", false);
    fLogTimestamps = GetBoolArg("-logtimestamps", false);

    // (fDisableWallet, -timeout, -paytxfee, -confchange, -minimizecoinage
    // and -mininput go here.)

    // ---- Self-test --------------------------------------------------------------
    if (!InitSanityCheck())
        return InitError(_("Initialization sanity check failed. Kovrel is shutting down."));

    // (The wallet file name check goes here.)

    std::string strDataDir = GetDataDir().string();

    // ---- Data-directory lock --------------------------------------------------
    // An exclusive advisory lock on ".lock" keeps a second node off this
    // directory. It is never released: it ends with the process, also after
    // a later step fails.
    boost::filesystem::path pathLockFile = GetDataDir() / ".lock";
    FILE* file = fopen(pathLockFile.string().c_str(), "a"); // creates it when missing
    if (file)
        fclose(file);
    static boost::interprocess::file_lock lock(pathLockFile.string().c_str());
    if (!lock.try_lock())
        return InitError(strprintf(_("Cannot obtain a lock on data directory %s. Kovrel is probably already running."), strDataDir));
    fHaveDataDirLock = true;

    // ---- Opening log lines ------------------------------------------------------
    if (GetBoolArg("-shrinkdebugfile", !fDebug))
        ShrinkDebugFile();
    LogPrintf("\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n");
    LogPrintf("Kovrel version %s (%s)\n", FormatFullVersion(), CLIENT_DATE);
    LogPrintf("Using OpenSSL version %s\n", OpenSSL_version(OPENSSL_VERSION));
    if (!fLogTimestamps)
        LogPrintf("Startup time: %s\n", DateTimeStrFormat("%x %H:%M:%S", GetTime()));
    LogPrintf("Default data directory %s\n", GetDefaultDataDir().string());
    LogPrintf("Used data directory %s\n", strDataDir);

    // (The stream of wallet-load errors, strErrors, starts here.)

    if (fDaemon) {
        fprintf(stdout, "Kovrel server starting\n");
        fflush(stdout);
    }

    // ---- Second half, in this order -----------------------------------------------
    //  1. wallet database environment; -salvagewallet; wallet file verification
    //  2. peer-message handlers connected to the network signals
    //  3. -onlynet, -proxy, -tor; -listen/-discover/-dns; listening sockets;
    //     -externalip
    //  4. -reservebalance, -checkpointkey, -seednode
    //  5. block index (test and print modes; a shutdown requested while it
    //     loads ends start-up here)
    //  6. wallet: load, upgrade, first-run key, RegisterWallet, rescan

    // ---- Checkpoint signing key (step 4) ------------------------------------------
    // A key that cannot sign, or is not the checkpoint master key, is
    // reported; the node then runs without one.
    if (mapArgs.count("-checkpointkey")) {
        if (!Checkpoints::SetCheckpointPrivKey(GetArg("-checkpointkey", "")))
            InitError(_("Unable to sign checkpoint, wrong checkpointkey?\n"));
    }

    // ---- Chain hooks -----------------------------------------------------------------
    // Before the first block can arrive: imported blocks go to block
    // acceptance (under cs_main, which the import scanner holds around each
    // block), the synchronised checkpoints reach the best chain and the
    // orphans, and the status warnings read the alerts.
    SetImportBlockFunc([](CBlock& block) { return ProcessBlock(nullptr, &block); });
    Checkpoints::CChainHooks chainHooks;
    chainHooks.SetBestChain = [](CTxDB& txdb, CBlock& block, CBlockIndex* pindexNew) {
        return block.SetBestChain(txdb, pindexNew);
    };
    chainHooks.FindOrphan = FindOrphanBlock;
    Checkpoints::SetChainHooks(chainHooks);
    SetAlertWarningsFunc(GetAlertWarnings);

    // ---- Block index (step 5) --------------------------------------------------------
    uiInterface.InitMessage(_("Loading block index..."));
    LogPrintf("Loading block index...\n");
    int64 nStart = GetTimeMillis();
    if (!LoadBlockIndex())
        return InitError(_("Error loading block database"));
    // A shutdown requested while the index loaded ends start-up here.
    if (fRequestShutdown) {
        LogPrintf("Shutdown requested. Exiting.\n");
        return false;
    }
    LogPrintf(" block index %15dms\n", GetTimeMillis() - nStart);

    if (GetBoolArg("-printblockindex", false) || GetBoolArg("-printblocktree", false)) {
        LOCK(cs_main);
        PrintBlockTree();
        return false;
    }

    // ---- Block import -------------------------------------------------------------
    // The thread starts also without -loadblock: it then imports only the
    // data directory's "bootstrap.dat", when there is one.
    std::vector<boost::filesystem::path> vImportFiles;
    std::map<std::string, std::vector<std::string> >::const_iterator itLoadBlock = mapMultiArgs.find("-loadblock");
    if (itLoadBlock != mapMultiArgs.end()) {
        for (const std::string& strFile : itLoadBlock->second)
            vImportFiles.push_back(strFile);
    }
    threadGroup.create_thread([vImportFiles]() { ThreadImport(vImportFiles); });

    //  8. peers file

    // ---- Disk space -------------------------------------------------------------------
    // Too little space has already been reported and a shutdown requested.
    if (!CheckDiskSpace())
        return false;

    //     (collected wallet errors end start-up here)
    // 10. network threads (StartNode)
    // 11. mining support (InitRPCMining), then the RPC server
    // 12. staking thread

    uiInterface.InitMessage(_("Done loading"));

    // 13. wallet: re-accept its transactions; wallet flush thread

    // A shutdown requested while starting makes start-up fail.
    return !fRequestShutdown;
}

void Shutdown()
{
    LogPrintf("Shutdown : In progress...\n");
    static CCriticalSection cs_Shutdown;
    TRY_LOCK(cs_Shutdown, lockShutdown);
    if (!lockShutdown)
        return;

    RenameThread("Kovrel-shutoff");

    // In this order, each skipped when its component never started:
    //  - the pool's change counter moves on; the RPC server stops; the mining
    //    reserve key returns to the key pool;
    //  - the wallet database is flushed (files stay open);
    //  - the network stops and writes the peers file (only with the
    //    data-directory lock, and only once the peers file has been read);
    //  - under cs_main, the wallet records the best chain;
    //  - the wallet database environment is flushed and closed.

    if (fHaveDataDirLock) {
        // A file that is missing, or that cannot be removed, is no reason to
        // end the process abnormally.
        boost::system::error_code ec;
        boost::filesystem::remove(GetPidFile(), ec);
    }

    UnregisterAllWallets();
    //  - (the wallet is deleted.)

    LogPrintf("Shutdown : done\n");
}

// One option row: the option (with its dash and value placeholder) after two
// spaces, padded to the description column, then the description. An option
// as wide as the column is followed directly by its description.
static std::string HelpRow(const char* pszOption, const std::string& strDescription, size_t nColumn = 25)
{
    std::string strRow = std::string("  ") + pszOption;
    if (strRow.size() < nColumn)
        strRow.resize(nColumn, ' ');
    return strRow + strDescription + "\n";
}

std::string HelpMessage()
{
    // Rows follow the fixed order of the full option list; the rows of
    // options that no module reads yet join it with their modules.
    std::string strUsage = _("Options:") + "\n";
    strUsage += HelpRow("-?", _("This help message"));
    strUsage += HelpRow("-conf=<file>", _("Specify configuration file (default: Kovrel.conf)"));
    strUsage += HelpRow("-pid=<file>", _("Specify pid file (default: Kovreld.pid)"));
    strUsage += HelpRow("-datadir=<dir>", _("Specify data directory"));
    // -wallet .. -mininput
    strUsage += HelpRow("-testnet", _("Use the test network"));
    strUsage += HelpRow("-debug=<category>", _("Output debugging information (default: 0, supplying <category> is optional)"));
    strUsage += _("If <category> is not supplied, output all debugging information.") + "\n";
    strUsage += _("<category> can be:") + " addrman, alert, db, lock, rand, rpc, selectcoins, mempool, net," +
                " coinage, coinstake, creation, stakemodifier" + ".\n";
    strUsage += HelpRow("-logtimestamps", _("Prepend debug output with timestamp"));
    strUsage += HelpRow("-shrinkdebugfile", _("Shrink debug.log file on client startup (default: 1 when no -debug)"));
    strUsage += HelpRow("-printtoconsole", _("Send trace/debug info to console instead of debug.log file"));
    strUsage += HelpRow("-regtest", _("Enter regression test mode, which uses a special chain in which blocks can be solved instantly. This is intended for regression testing tools and app development."));
    // -rpcuser .. -maxorphanblocksmib; block creation options; SSL options
    return strUsage;
}
