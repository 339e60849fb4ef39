// init.cpp - the start-up and shutdown sequences (see init.h).
#include "init.h"

#include "addrman.h"
#include "alert.h"
#include "chainparams.h"
#include "checkpoints.h"
#include "key.h"
#include "main.h"
#include "main_net.h"
#include "miner.h"
#include "net.h"
#include "netbase.h"
#include "rpcserver.h"
#include "sync.h"
#include "txdb-leveldb.h"
#include "txmempool.h"
#include "ui_interface.h"
#include "util.h"
#include "version.h"
#include "wallet.h"
#include "walletdb.h"

#include <boost/filesystem.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/thread/thread.hpp>

#include <openssl/crypto.h>

#include <csignal>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <memory>
#include <vector>

#include <sys/stat.h>

namespace {

// How far start-up came. The shutdown sequence also runs after a start-up
// that failed early, and then must not write or remove files that start-up
// never took over: without the data-directory lock they may belong to
// another node on the same directory, and before the peers file has been
// read the address manager is empty, so writing it back would wipe the
// stored addresses.
struct CStartupProgress {
    // This process holds the lock on the data directory.
    bool fDataDirLocked = false;
    // Another process holds that lock, or start-up was refused before
    // taking it (too few descriptors): the directory, its log included, is
    // not this process's, and this one writes nothing into it.
    bool fDataDirRefused = false;
    // The peers file has been read into the address manager (or found
    // missing or unreadable, and the address manager started empty).
    bool fPeersFileRead = false;
    // The wallet loaded, was registered with the chain and has seen every
    // block up to the best one: only then may shutdown record the best
    // chain in it. A wallet whose file did not load (start-up then fails)
    // is never written, and one that failed start-up before its rescan
    // must not claim blocks it never saw.
    bool fWalletSynced = false;
};
CStartupProgress startupProgress;

// -disablewallet: no wallet file, no wallet, no staking. Read by both halves
// of the start-up sequence.
bool fDisableWallet = false;

// Holds the calling thread's log messages from start-up's first step until
// the data-directory lock is settled: the log lies in that directory, and a
// process that finds it locked must leave the running node's log alone.
// Release writes the held messages in order and lets logging go on
// directly; Drop discards them (errors have reached standard error through
// the console handler). A hold that ends otherwise, when a step before the
// lock failed or threw, writes what it held, as a log written directly
// would have.
class CLogHold
{
public:
    CLogHold() : pdivert(new CLogDivert(&vHeld)) {}
    ~CLogHold()
    {
        try {
            Release();
        } catch (...) {
        }
    }
    CLogHold(const CLogHold&) = delete;
    CLogHold& operator=(const CLogHold&) = delete;

    void Release()
    {
        if (!pdivert)
            return;
        pdivert.reset();
        for (const std::string& str : vHeld)
            LogPrintStr(str);
        vHeld.clear();
    }
    void Drop()
    {
        pdivert.reset();
        vHeld.clear();
    }

private:
    std::vector<std::string> vHeld; // before pdivert, which points at it
    std::unique_ptr<CLogDivert> pdivert;
};

} // namespace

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

// Reports a start-up warning; start-up goes on.
static bool InitWarning(const std::string& str)
{
    uiInterface.ThreadSafeMessageBox(str, "", CClientUIInterface::MSG_WARNING);
    return true;
}

// Whether a step requested a shutdown (a failed write stops the node
// through AbortNode, the RPC server that cannot start asks for one): then
// start-up ends at once, before it starts anything more (network, RPC
// server) or reports that it is done.
static bool StartupStopped()
{
    if (!ShutdownRequested())
        return false;
    LogPrintf("Shutdown requested. Exiting.\n");
    return true;
}

// The database environment's last failure as "<operation>: <reason>".
static std::string DatabaseFailure()
{
    const std::string strFailure = bitdb.GetFailure();
    return strFailure.empty() ? _("unknown reason") : strFailure;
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

// Listens on addr unless its network is limited. A failure is reported as
// a start-up error when fError is set, and otherwise only gives false.
static bool Bind(const CService& addr, bool fError)
{
    if (IsLimited(addr))
        return false;
    std::string strError;
    if (!BindListenPort(addr, strError)) {
        if (fError)
            return InitError(strError);
        return false;
    }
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

// One soft-set of InitParameterInteraction: logs only when it took effect.
static void SoftSetWithLog(const char* pszOption, bool fValue, const char* pszReason)
{
    if (SoftSetBoolArg(pszOption, fValue))
        LogPrintf("AppInit2 : parameter interaction: %s -> setting %s=%d\n", pszReason, pszOption, fValue ? 1 : 0);
}

void InitParameterInteraction()
{
    // An option counts as given when it is present, whatever its value.
    if (mapArgs.count("-bind"))
        SoftSetWithLog("-listen", true, "-bind set");

    if (mapArgs.count("-connect") && !mapMultiArgs["-connect"].empty()) {
        // Only the named peers: no seeding, and nobody to accept.
        SoftSetWithLog("-dnsseed", false, "-connect set");
        SoftSetWithLog("-listen", false, "-connect set");
    }

    if (mapArgs.count("-proxy")) {
        // Behind a proxy the node neither accepts connections nor tells its
        // own address.
        SoftSetWithLog("-listen", false, "-proxy set");
        SoftSetWithLog("-discover", false, "-proxy set");
    }

    // Read after the rows above, which may have set it.
    if (!GetBoolArg("-listen", true)) {
        SoftSetWithLog("-upnp", false, "-listen=0");
        SoftSetWithLog("-discover", false, "-listen=0");
    }

    if (mapArgs.count("-externalip"))
        SoftSetWithLog("-discover", false, "-externalip set");

    if (GetBoolArg("-salvagewallet", false))
        SoftSetWithLog("-rescan", true, "-salvagewallet=1");
}

// -debug and its negations: whether debug logging is on. -debug counts in
// mapMultiArgs, so a bare "-debug" turns it on while a two-dash "--debug"
// (copied to mapArgs only) does not; -nodebug or a value "0" among the
// others turns it off. Which categories are written is decided per message
// by the log.
static void ReadDebugFlags()
{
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
}

// The connect time-out, milliseconds. The value is taken as a 32-bit
// number; outside (0, 600000) the default stays.
static void ReadConnectTimeout()
{
    if (mapArgs.count("-timeout")) {
        const int32_t nNewTimeout = static_cast<int32_t>(GetArg("-timeout", (int64)5000));
        if (nNewTimeout > 0 && nNewTimeout < 600000)
            nConnectTimeout = nNewTimeout;
    }
}

// The wallet's amounts and switches: -paytxfee (a warning when very high),
// -confchange, -minimizecoinage, -mininput. False after an amount that does
// not parse (reported).
static bool ReadWalletAmounts()
{
    if (mapArgs.count("-paytxfee")) {
        const std::string& strFee = mapArgs["-paytxfee"];
        int64 nFee = 0;
        if (!ParseMoney(strFee, nFee))
            return InitError(strprintf(_("Invalid amount for -paytxfee=<amount>: '%s'"), strFee));
        nTransactionFee = nFee;
        if ((double)nFee > 0.25 * COIN)
            InitWarning(_("Warning: -paytxfee is set very high! This is the transaction fee you will pay if you send a transaction."));
    }

    fConfChange = GetBoolArg("-confchange", false);
    fMinimizeCoinAge = GetBoolArg("-minimizecoinage", false);

    if (mapArgs.count("-mininput")) {
        const std::string& strMinInput = mapArgs["-mininput"];
        if (!ParseMoney(strMinInput, nMinimumInputValue))
            return InitError(strprintf(_("Invalid amount for -mininput=<amount>: '%s'"), strMinInput));
    }
    return true;
}

bool InitOptionChecks()
{
    ReadDebugFlags();
    if (GetBoolArg("-debugnet", false))
        InitWarning(_("Warning: Deprecated argument -debugnet ignored, use -debug=net"));
    if (mapArgs.count("-socks"))
        return InitError(_("Error: Unsupported argument -socks found. Setting SOCKS version isn't possible anymore, only SOCKS5 proxies are supported."));

    // The RPC server runs in every node without a graphical front end.
    fServer = fDaemon ? true : GetBoolArg("-server", false);
    if (!fHaveGUI)
        fServer = true;

    fPrintToConsole = GetBoolArg("-printtoconsole", false);
    fLogTimestamps = GetBoolArg("-logtimestamps", false);
    fDisableWallet = GetBoolArg("-disablewallet", false);

    ReadConnectTimeout();
    return ReadWalletAmounts();
}

bool IsWalletFileNameLocal(const std::string& strWalletFile)
{
    // A name with a directory part does not survive the split into stem and
    // extension. The names of directories do, and are no wallet file either:
    // the empty name would be the data directory itself, ".." its parent.
    const boost::filesystem::path path(strWalletFile);
    if (path.stem().string() + path.extension().string() != strWalletFile)
        return false;
    return !(strWalletFile.empty() || strWalletFile == "." || strWalletFile == "..");
}

// -printblock: logs every block whose hash, as hexadecimal text, begins with
// strPrefix (every block for an empty prefix).
static void PrintBlocksMatching(const std::string& strPrefix)
{
    LOCK(cs_main);
    // In the order of the hashes.
    std::vector<std::pair<uint256, CBlockIndex*> > vFound;
    for (const auto& item : mapBlockIndex)
        if (item.first.ToString().compare(0, strPrefix.size(), strPrefix) == 0)
            vFound.push_back(item);
    std::sort(vFound.begin(), vFound.end());
    for (const auto& item : vFound) {
        CBlock block;
        block.ReadFromDisk(item.second);
        block.BuildMerkleTree();
        LogPrintf("%s\n", block.ToString());
    }
    if (vFound.empty())
        LogPrintf("No blocks matching %s were found\n", strPrefix);
}

// ===========================================================================
// The wallet's steps of start-up (LoadWalletAtStartup runs them in order)

// Reads the wallet file into a new pwalletMain and sorts the result: load
// errors that end start-up later are appended to strErrors, a warning is
// reported now. fFirstRunRet tells whether the file had no usable default
// key. Returns the load result; DB_NEED_REWRITE has been reported as the
// error that ends start-up.
static DBErrors ReadWalletFile(const std::string& strWalletFile, bool& fFirstRunRet, std::ostringstream& strErrors)
{
    fFirstRunRet = true;
    pwalletMain = new CWallet(strWalletFile);
    const DBErrors nLoadWalletRet = pwalletMain->LoadWallet(fFirstRunRet);
    switch (nLoadWalletRet) {
    case DB_LOAD_OK:
        break;
    case DB_CORRUPT:
        strErrors << _("Error loading wallet.dat: Wallet corrupted");
        // The automatic salvage keeps every record or refuses; the keys
        // alone may still be recovered, skipping those that do not read.
        if (!GetBoolArg("-salvagewallet", false))
            strErrors << ". " << _("Starting with -salvagewallet may recover the keys that can still be read (the "
                                   "transactions then come back through a rescan).");
        strErrors << "\n";
        break;
    case DB_NONCRITICAL_ERROR:
        InitWarning(_("Warning: error reading wallet.dat! All keys read correctly, but transaction data or address "
                      "book entries might be missing or incorrect."));
        break;
    case DB_TOO_NEW:
        strErrors << _("Error loading wallet.dat: Wallet requires newer version of Kovrel") << "\n";
        break;
    case DB_NEED_REWRITE:
        strErrors << _("Wallet needed to be rewritten: restart Kovrel to complete") << "\n";
        LogPrintf("%s", strErrors.str());
        InitError(strErrors.str());
        break;
    default:
        strErrors << _("Error loading wallet.dat") << "\n";
        break;
    }
    return nLoadWalletRet;
}

// -upgradewallet (on by default for a new wallet): the most recent format,
// or up to the version given. Needs a wallet that loaded. A write that
// fails and a downgrade asked for are appended to strErrors.
static void UpgradeWallet(bool fFirstRun, std::ostringstream& strErrors)
{
    if (!GetBoolArg("-upgradewallet", fFirstRun))
        return;
    int nMaxVersion = static_cast<int>(GetArg("-upgradewallet", 0));
    if (nMaxVersion == 0) {
        // The option without a number, or a first run: the latest.
        LogPrintf("Performing wallet upgrade to %i\n", FEATURE_LATEST);
        nMaxVersion = CLIENT_VERSION;
        if (!pwalletMain->SetMinVersion(FEATURE_LATEST))
            strErrors << _("Cannot write the wallet's minimum version") << "\n";
    } else {
        LogPrintf("Allowing wallet upgrade up to %i\n", nMaxVersion);
    }
    if (nMaxVersion < pwalletMain->GetVersion())
        strErrors << _("Cannot downgrade wallet") << "\n";
    pwalletMain->SetMaxVersion(nMaxVersion);
}

// A wallet without a default key: one from the pool, labelled. A new
// wallet (no key yet) also records the best chain: it has no transactions
// in the blocks so far. A file that already holds keys is one a salvage
// rebuilt with its keys alone: it records no best block, so that the
// rescan finds its transactions. Needs a wallet that loaded. A write that
// fails is appended to strErrors.
static void SetUpNewWallet(std::ostringstream& strErrors)
{
    std::set<CKeyID> setKeys;
    pwalletMain->GetKeys(setKeys);
    const bool fNewWallet = setKeys.empty();
    RandAddSeedPerfmon();
    CPubKey newDefaultKey;
    if (pwalletMain->GetKeyFromPool(newDefaultKey)) {
        // The key is labelled only once the file holds it as the default.
        if (!pwalletMain->SetDefaultKey(newDefaultKey) || !pwalletMain->SetAddressBookName(newDefaultKey.GetID(), ""))
            strErrors << _("Cannot write default address") << "\n";
    }
    if (!fNewWallet)
        return;
    LOCK(cs_main);
    pwalletMain->SetBestChain(CBlockLocator(pindexBest));
}

// Rescans the blocks the wallet has not seen: from the genesis block with
// -rescan, else from the best block the file records. Needs the wallet
// registered with the chain. Leaves the wallet's best chain at the best
// block after a rescan.
static void RescanWallet(const std::string& strWalletFile)
{
    LOCK(cs_main);
    CBlockIndex* pindexRescan = pindexGenesisBlock;
    {
        CWalletDB walletdb(strWalletFile);
        CBlockLocator locator;
        if (!walletdb.ReadBestBlock(locator))
            LogPrintf("The wallet file records no best block (a salvage rebuilt it): rescanning the chain\n");
        else if (!GetBoolArg("-rescan", false))
            pindexRescan = locator.GetBlockIndex();
    }
    if (pindexRescan && pindexBest && pindexBest != pindexRescan && pindexBest->nHeight > pindexRescan->nHeight) {
        uiInterface.InitMessage(_("Rescanning..."));
        LogPrintf("Rescanning last %i blocks (from block %i)...\n", pindexBest->nHeight - pindexRescan->nHeight,
                  pindexRescan->nHeight);
        const int64 nStart = GetTimeMillis();
        pwalletMain->ScanForWalletTransactions(pindexRescan, true);
        LogPrintf(" rescan      %15dms\n", GetTimeMillis() - nStart);
        pwalletMain->SetBestChain(CBlockLocator(pindexBest));
        nWalletDBUpdated++;
    }
}

// Loads the wallet on strWalletFile into pwalletMain, upgrades it, sets it
// up on a first run, registers it with the chain and rescans what it has not
// seen. Load errors that end start-up later are appended to strErrors; false
// ends start-up now (the file must be rewritten first). A wallet whose file
// did not load is neither changed nor registered: nothing is written into a
// file that may hold more than what was read.
static bool LoadWalletAtStartup(const std::string& strWalletFile, std::ostringstream& strErrors)
{
    uiInterface.InitMessage(_("Loading wallet..."));
    const int64 nStart = GetTimeMillis();
    bool fFirstRun = true;
    const DBErrors nLoadWalletRet = ReadWalletFile(strWalletFile, fFirstRun, strErrors);
    if (nLoadWalletRet == DB_NEED_REWRITE)
        return false;
    const bool fLoaded = nLoadWalletRet == DB_LOAD_OK || nLoadWalletRet == DB_NONCRITICAL_ERROR;
    if (fLoaded)
        UpgradeWallet(fFirstRun, strErrors);
    if (fLoaded && fFirstRun)
        SetUpNewWallet(strErrors);

    LogPrintf("%s", strErrors.str());
    LogPrintf(" wallet      %15dms\n", GetTimeMillis() - nStart);
    if (!fLoaded)
        return true;

    RegisterWallet(pwalletMain);
    RescanWallet(strWalletFile);
    startupProgress.fWalletSynced = true;
    return true;
}

bool OpenWalletEnvironment(std::string& strMovedLogRet)
{
    strMovedLogRet.clear();
    const boost::filesystem::path pathDataDir = GetDataDir();
    const std::string strDataDir = pathDataDir.string();
    if (bitdb.Open(pathDataDir))
        return true;

    // A cause outside the log (lack of space, a failing device, a log file
    // the file system does not let the node write) passes: the log is
    // needed as it is, holding what the wallet file may lack, and the
    // file's pages depend on it.
    const int nCause = bitdb.GetOpenSystemError();
    if (nCause != 0) {
        return InitError(strprintf(_("The wallet database environment in %s could not be opened: %s. Nothing was "
                                     "moved or changed. %s"),
                                   strDataDir, strerror(nCause), DBFailureRemedy(nCause)));
    }

    // A log directory the library cannot recover from is moved aside once;
    // the wallet file itself stays.
    const int nFirstError = bitdb.GetOpenError();
    const boost::filesystem::path pathDatabase = pathDataDir / "database";
    const boost::filesystem::path pathDatabaseBak = pathDataDir / strprintf("database.%d.bak", GetTime());
    boost::system::error_code ec;
    boost::filesystem::rename(pathDatabase, pathDatabaseBak, ec);
    if (!ec) {
        LogPrintf("Moved old %s to %s. Retrying.\n", pathDatabase.string(), pathDatabaseBak.string());
        strMovedLogRet = pathDatabaseBak.string();
    }
    if (!bitdb.Open(pathDataDir)) {
        const int nErr = bitdb.GetOpenSystemError() != 0 ? bitdb.GetOpenSystemError() : bitdb.GetOpenError();
        std::string strError = strprintf(_("Error initializing wallet database environment %s!"), strDataDir) + " " +
                               strprintf(_("Opening it failed: %s."), DBErrorText(nErr));
        if (!strMovedLogRet.empty())
            strError += " " + strprintf(_("Its old database log was moved to %s."), strMovedLogRet);
        return InitError(strError);
    }
    if (!strMovedLogRet.empty()) {
        InitWarning(strprintf(_("The wallet database log could not be opened (%s) and was moved to %s; the wallet "
                                "is opened with a new log."),
                              DBErrorText(nFirstError), strMovedLogRet));
    }
    return true;
}

// ===========================================================================
// Start-up, first half: options, checks and the data-directory lock

// Signal handling. Needs nothing. Leaves files the node creates readable
// by its user only (mask 077), SIGTERM and SIGINT requesting a shutdown and
// SIGHUP reopening the debug log. Cannot fail.
static void InstallSignalHandlers()
{
    umask(077);
    InstallSignalHandler(SIGTERM, HandleSIGTERM);
    InstallSignalHandler(SIGINT, HandleSIGTERM);
    InstallSignalHandler(SIGHUP, HandleSIGHUP);
}

// Option defaults. Needs the options parsed. Leaves the address lifespan,
// the fast index switch, the staking pause and the checkpoint policy set.
// Cannot fail: a -cppolicy name it does not know keeps the strict policy.
static void ApplyOptionDefaults()
{
    nNodeLifespan = NodeLifespanArg();
    // Old block-index records are trusted with their stored hash.
    fUseFastIndex = GetBoolArg("-fastindex", true);
    nMinerSleep = static_cast<uint32_t>(GetArg("-minersleep", (int64)500));

    // Exact, case-sensitive names.
    CheckpointsMode = Checkpoints::STRICT;
    const std::string strCpMode = GetArg("-cppolicy", "strict");
    if (strCpMode == "advisory")
        CheckpointsMode = Checkpoints::ADVISORY;
    else if (strCpMode == "permissive")
        CheckpointsMode = Checkpoints::PERMISSIVE;
}

// Network selection. Needs the options parsed, and no other thread yet:
// every module reads Params() unlocked. Leaves the network's parameters
// (and so its data directory) selected. Fails, reported, on -testnet with
// -regtest.
static bool SelectNetwork()
{
    if (!SelectParamsFromCommandLine())
        return InitError("Invalid combination of -testnet and -regtest.");
    return true;
}

// Self-test. Needs nothing. Fails with two reports: the test's own and
// that start-up is abandoned.
static bool RunSelfTest()
{
    if (!InitSanityCheck())
        return InitError(_("Initialization sanity check failed. Kovrel is shutting down."));
    return true;
}

// Wallet file name check. Needs the network selected (strDataDir is its
// data directory). Fails, reported, on a -wallet name that is not a plain
// file of the data directory.
static bool CheckWalletFileName(const std::string& strWalletFileName, const std::string& strDataDir)
{
    if (!IsWalletFileNameLocal(strWalletFileName))
        return InitError(strprintf(_("Wallet %s resides outside data directory %s."), strWalletFileName, strDataDir));
    return true;
}

// Data-directory lock. Needs the network selected, and logHold holding the
// log since start-up began. An exclusive advisory lock on ".lock" keeps a
// second node off this directory. It is never released: it ends with the
// process, also after a later step fails. Nothing else in the process may
// open ".lock": the lock is a record lock, which closing any descriptor of
// the file drops. Leaves the lock taken, the debug log shrunk when asked
// (-shrinkdebugfile), the held log lines written and fnDataDirLocked
// called. Fails, reported to standard error only, when
// another process holds the lock or the lock file cannot be created or
// opened (with the system's reason): the held log lines are then dropped,
// and Shutdown writes nothing into the directory.
static bool LockDataDirectory(const std::string& strDataDir, CLogHold& logHold,
                              const std::function<void()>& fnDataDirLocked)
{
    const boost::filesystem::path pathLockFile = GetDataDir() / ".lock";
    FILE* file = fopen(pathLockFile.string().c_str(), "a"); // creates it when missing
    const int nOpenErrno = errno;
    if (file)
        fclose(file);
    std::string strLockError;
    bool fLocked = false;
    if (file == nullptr) {
        strLockError = strerror(nOpenErrno);
    } else {
        try {
            static boost::interprocess::file_lock lock(pathLockFile.string().c_str());
            fLocked = lock.try_lock();
        } catch (const boost::interprocess::interprocess_exception& e) {
            strLockError = e.what();
        }
    }
    if (!strLockError.empty()) {
        // A directory this process cannot write (read-only, another
        // user's): it is not this process's, and nothing is written into it.
        startupProgress.fDataDirRefused = true;
        InitError(strprintf(_("Cannot create the lock file %s: %s."), pathLockFile.string(), strLockError));
        logHold.Drop();
        return false;
    }
    if (!fLocked) {
        startupProgress.fDataDirRefused = true;
        InitError(strprintf(_("Cannot obtain a lock on data directory %s. Kovrel is probably already running."), strDataDir));
        logHold.Drop();
        return false;
    }
    startupProgress.fDataDirLocked = true;
    // The log is cut before the first line of this run reaches it, the
    // lines held since start-up began included.
    if (GetBoolArg("-shrinkdebugfile", !fDebug))
        ShrinkDebugFile();
    logHold.Release();
    if (fnDataDirLocked)
        fnDataDirLocked();
    return true;
}

// Opening log lines. Needs the data-directory lock (the log lies in that
// directory), and the debug log shrunk when asked (-shrinkdebugfile,
// LockDataDirectory). Cannot fail.
static void WriteOpeningLogLines(const std::string& strDataDir)
{
    LogPrintf("\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n");
    LogPrintf("Kovrel version %s (%s)\n", FormatFullVersion(), CLIENT_DATE);
    LogPrintf("Using OpenSSL version %s\n", OpenSSL_version(OPENSSL_VERSION));
    if (!fLogTimestamps)
        LogPrintf("Startup time: %s\n", DateTimeStrFormat("%x %H:%M:%S", GetTime()));
    LogPrintf("Default data directory %s\n", GetDefaultDataDir().string());
    LogPrintf("Used data directory %s\n", strDataDir);
}

// With -daemon, the forked child tells the caller's standard output that
// the server starts. Cannot fail.
static void AnnounceServerStart()
{
    if (fDaemon) {
        fprintf(stdout, "Kovrel server starting\n");
        fflush(stdout);
    }
}

// ===========================================================================
// Start-up, second half: wallet file, network, chain, wallet and threads

// A removal of the database log that an earlier run asked for and did not
// finish (it was killed, or its shutdown flush failed, after the wallet was
// encrypted: the log holds the plain keys). Needs the data-directory lock;
// comes before anything opens the environment, with or without the
// wallet. Fails, reported with the cause, when the removal fails again.
static bool FinishPendingLogRemoval(const std::string& strWalletFileName)
{
    if (!bitdb.FinishLogRemoval(GetDataDir(), strWalletFileName)) {
        return InitError(strprintf(_("The database log, which may hold unencrypted wallet keys, could not be "
                                     "removed (%s). %s"),
                                   DatabaseFailure(), DBFailureRemedy(bitdb.GetFailureErrno())));
    }
    return true;
}

// A salvage that the system stopped (a full disk) before anything was moved.
static bool SalvageSystemError(const std::string& strWalletFileName, int nErr)
{
    return InitError(strprintf(_("The wallet file %s could not be salvaged: %s. Nothing was moved or changed. %s"),
                               strWalletFileName, DBErrorText(nErr), DBFailureRemedy(nErr)));
}

// Verification of an existing wallet file, salvaging what it can. Needs
// the environment open; strMovedLog names where an unreadable log went
// (empty when none was moved). A salvage that kept the records is
// reported as a warning; fails, reported, when the file cannot be salvaged
// or cannot be read at all (then with the system's reason).
bool VerifyWalletFile(const std::string& strWalletFileName, const std::string& strDataDir,
                      const std::string& strMovedLog)
{
    if (!boost::filesystem::exists(GetDataDir() / strWalletFileName))
        return true;
    const CDBEnv::VerifyResult r = bitdb.Verify(strWalletFileName, CWalletDB::Recover);
    if (r == CDBEnv::VERIFY_SYSTEM_ERROR) {
        // Not damage: the system refused the read (a permission, the
        // descriptors, the device), and the file was left as it is.
        const int nErr = bitdb.GetVerifySystemError();
        return InitError(strprintf(_("The wallet file %s could not be opened: %s. Nothing was moved or changed. %s"),
                                   strWalletFileName, DBErrorText(nErr), DBFailureRemedy(nErr)));
    }
    const CWalletRecovery& recovery = CWalletDB::LastRecovery();
    if (r == CDBEnv::RECOVER_OK && recovery.loss.Lossy()) {
        InitWarning(strprintf(_("Warning: wallet.dat corrupt, rebuilt with losses: %s. Original wallet.dat saved "
                                "as %s in %s; if your balance or transactions are incorrect you should restore "
                                "from a backup."),
                              recovery.loss.ToString(), recovery.strBackup, strDataDir));
    } else if (r == CDBEnv::RECOVER_OK) {
        InitWarning(strprintf(_("Warning: wallet.dat corrupt, data salvaged! Original wallet.dat saved as "
                                "wallet.{timestamp}.bak in %s; if your balance or transactions are "
                                "incorrect you should restore from a backup."),
                              strDataDir));
    }
    if (r == CDBEnv::RECOVER_FAIL) {
        if (recovery.loss.nSystemError != 0)
            return SalvageSystemError(strWalletFileName, recovery.loss.nSystemError);
        // The file may only lack what the moved log holds.
        std::string strError = _("wallet.dat corrupt, salvage failed");
        if (!strMovedLog.empty())
            strError += " " + strprintf(_("Its old database log was moved to %s."), strMovedLog);
        return InitError(strError);
    }
    return true;
}

// Descriptors a start opens, by what holds them (see DescriptorsNeeded).
namespace {
// Standard input, output and error; the debug log; the data-directory
// lock.
const int FDS_PROCESS = 5;
// The wallet environment: its error file "db.log", the log file written
// and one being read or removed, the wallet file (twice while it is
// verified or salvaged: recovery and the check open it again), and a
// rewrite's or backup's copy with the log of its own environment.
const int FDS_WALLET = 8;
// The block database: its lock, info log, manifest, write-ahead log, the
// CURRENT file while it is read or replaced, and a table a read or a
// compaction opens for itself beyond the ones held open (their share is
// counted apart); the block file written, one read, an import file and
// the peers file.
const int FDS_CHAIN = 14;
// The socket thread's wake-up.
const int FDS_NET_EVENTS = 1;
// The RPC server's event loop (epoll and its wake-up and timer
// descriptors).
const int FDS_RPC_EVENTS = 3;
// A notification command's pipes while it starts, name look-ups and the
// like.
const int FDS_MARGIN = 8;
// Shares of what is left beyond the need, each up to its full size: the
// block store's held tables and the RPC server's idle connections take at
// most a quarter each of what is left, the inbound peers what remains;
// what the peers leave goes back to the other two.
const int SHARE_DIVISOR = 4;

int64 ClampedArg(const std::string& strArg, int64 nDefault, int64 nMax)
{
    return std::max<int64>(0, std::min<int64>(GetArg(strArg, nDefault), nMax));
}

// The inbound peers -maxconnections allows (none without listening).
int InboundPeersWanted()
{
    if (!GetBoolArg("-listen", true))
        return 0;
    return static_cast<int>(std::max<int64>(0, ClampedArg("-maxconnections", 125, 1 << 20) -
                                                   MAX_OUTBOUND_CONNECTIONS));
}
} // namespace

int DescriptorsNeeded()
{
    int nNeeded = FDS_PROCESS + FDS_CHAIN + FDS_NET_EVENTS + FDS_MARGIN;
    // The wallet environment stays shut with -disablewallet (a log removal
    // an earlier run left behind opens it alone, and checks the
    // descriptors its recovery needs itself).
    if (!GetBoolArg("-disablewallet", false))
        nNeeded += FDS_WALLET;
    // Listening sockets: each -bind address, else IPv6 and IPv4.
    if (GetBoolArg("-listen", true))
        nNeeded += mapArgs.count("-bind") ? static_cast<int>(mapMultiArgs["-bind"].size()) : 2;
    // The RPC server: its two listening sockets, its events, the clients
    // its workers serve at once and the one idle connection it keeps at
    // least (a new client waits idle for its first request).
    if (fServer)
        nNeeded += 2 + FDS_RPC_EVENTS + static_cast<int>(ClampedArg("-rpcthreads", 4, MAX_RPC_SERVED_CONNECTIONS)) + 1;
    // Outbound peers: the outbound slots, and each -connect destination,
    // which the connection thread keeps connected without a slot.
    nNeeded += static_cast<int>(ClampedArg("-maxconnections", 125, MAX_OUTBOUND_CONNECTIONS));
    if (mapArgs.count("-connect"))
        nNeeded += static_cast<int>(std::min<size_t>(mapMultiArgs["-connect"].size(), 1 << 16));
    return nNeeded;
}

CDescriptorShares ShareDescriptors(uint64_t nLimit, int nInherited)
{
    CDescriptorShares shares;
    shares.nNeeded = DescriptorsNeeded();
    nInherited = std::max(0, nInherited);
    const int nIdleWanted = fServer ? DEFAULT_RPC_IDLE_CONNECTIONS - 1 : 0; // one is in the need
    const int nTablesWanted = TXDB_HELD_FILES_DEFAULT;
    const int nInboundWanted = InboundPeersWanted();
    shares.nWanted =
        static_cast<uint64_t>(shares.nNeeded) + nInherited + nIdleWanted + nTablesWanted + nInboundWanted;
    if (nLimit < static_cast<uint64_t>(shares.nNeeded))
        return shares;
    // Descriptors the process was started with beyond the standard three
    // are the parent's: they stay open, and the shares make room for them
    // (a start is refused only below the need itself, as before).
    const int64 nLeft = std::max<int64>(
        0, static_cast<int64>(std::min<uint64_t>(nLimit, shares.nWanted) - shares.nNeeded) - nInherited);
    int64 nTables = std::min<int64>(nTablesWanted, nLeft / SHARE_DIVISOR);
    int64 nIdle = std::min<int64>(nIdleWanted, nLeft / SHARE_DIVISOR);
    const int64 nInbound = std::min<int64>(nInboundWanted, nLeft - nTables - nIdle);
    int64 nRest = nLeft - nTables - nIdle - nInbound;
    const int64 nMoreIdle = std::min<int64>(nIdleWanted - nIdle, nRest);
    nIdle += nMoreIdle;
    nRest -= nMoreIdle;
    nTables += std::min<int64>(nTablesWanted - nTables, nRest);
    shares.fEnough = true;
    shares.nHeldTables = static_cast<int>(nTables);
    shares.nRPCIdle = fServer ? static_cast<int>(nIdle) + 1 : 0;
    shares.nInbound = static_cast<int>(nInbound);
    return shares;
}

// Descriptors, before anything is opened or written, the data directory
// included: the soft limit is raised toward what the node may use (its
// need and every share at its full size), at most to the hard limit, and
// what it gives is shared out: the block store's held tables, the RPC
// server's idle connections and the inbound peers get caps that keep the
// need free whatever the peers and clients do. Fails, reported, when less
// than the need is given: nothing has been opened, written or announced
// then.
static bool ShareDescriptorLimit()
{
    // The need and the shares depend on the options; the limit is raised
    // first, then shared. Descriptors open beyond the standard three were
    // inherited; only those numbered below the limit take numbers it gives.
    const int nOpenAny = CountOpenDescriptors();
    const CDescriptorShares wanted = ShareDescriptors(0, nOpenAny > 3 ? nOpenAny - 3 : 0);
    const uint64_t nLimit = RaiseDescriptorLimit(wanted.nWanted);
    const int nOpen = CountOpenDescriptors(nLimit);
    const CDescriptorShares shares = ShareDescriptors(nLimit, nOpen > 3 ? nOpen - 3 : 0);
    if (!shares.fEnough) {
        return InitError(strprintf(_("Error: The node needs at least %d file descriptors (open files), but the "
                                     "system allows it only %u. Nothing was opened or changed. Raise the limit "
                                     "(ulimit -n) and start again."),
                                   shares.nNeeded, nLimit));
    }
    SetTxDBHeldFilesLimit(shares.nHeldTables);
    nRPCMaxIdleConnections = shares.nRPCIdle;
    const int nInboundWanted = InboundPeersWanted();
    SetMaxInboundPeers(shares.nInbound);
    if (shares.nInbound < nInboundWanted)
        LogPrintf("inbound peers capped at %d by the descriptor limit\n", shares.nInbound);
    LogPrintf("Descriptors: limit %u, needed %d, open at start %d, block store tables held open %d, idle RPC "
              "connections %d, inbound peers %d\n",
              nLimit, shares.nNeeded, nOpen, shares.nHeldTables, shares.nRPCIdle, shares.nInbound);
    return true;
}

// -salvagewallet: the wallet file rebuilt from its keys. A start that lost
// pages ends (exit 1) after saying what was lost: the rebuilt file is in
// place for the next start, but the user decides whether to take it or a
// backup. Fails, reported, when nothing could be rebuilt.
static bool SalvageWalletFile(const std::string& strWalletFileName)
{
    if (CWalletDB::Recover(bitdb, strWalletFileName, true)) {
        const CWalletRecovery& recovery = CWalletDB::LastRecovery();
        if (!recovery.loss.Lossy()) {
            LogPrintf("-salvagewallet: %s rebuilt from its keys; nothing was lost\n", strWalletFileName);
            return true;
        }
        return InitError(strprintf(_("%s was salvaged with losses: %s. The rebuilt file holds the keys that were "
                                     "read; the damaged one was kept as %s. Restore a backup, or start again "
                                     "without -salvagewallet to use the rebuilt file."),
                                   strWalletFileName, recovery.loss.ToString(), recovery.strBackup));
    }
    const int nErr = CWalletDB::LastRecovery().loss.nSystemError;
    if (nErr != 0)
        return SalvageSystemError(strWalletFileName, nErr);
    return InitError(_("wallet.dat corrupt, salvage failed"));
}

// Wallet file: a pending log removal, then (unless -disablewallet) the
// database environment, the salvage asked for with -salvagewallet (keys
// only; the rescan it implies brings the transactions back) and the
// verification. Needs the data-directory lock. Leaves bitdb open with a
// wallet. Fails on the first step that fails (reported; a failed salvage
// reports through its own log lines).
static bool OpenWalletFile(const std::string& strWalletFileName, const std::string& strDataDir)
{
    if (!FinishPendingLogRemoval(strWalletFileName))
        return false;
    if (fDisableWallet)
        return true;
    uiInterface.InitMessage(_("Verifying database integrity..."));
    // A wallet environment that panics answers every later call with a
    // failure: the node stops instead of answering on; the next start
    // recovers the file from its log.
    SetDBPanicHandler([](int nCause) {
        AbortNode(strprintf(_("Error: The wallet database failed (%s); the node stops. Start it again: the wallet "
                              "file is recovered from its log."),
                            DBErrorText(nCause)));
    });
    std::string strMovedLog;
    if (!OpenWalletEnvironment(strMovedLog))
        return false;
    if (GetBoolArg("-salvagewallet", false) && !SalvageWalletFile(strWalletFileName))
        return false;
    return VerifyWalletFile(strWalletFileName, strDataDir, strMovedLog);
}

// -onlynet: every network not named is limited. Fails, reported, on a name
// that is no network.
static bool LimitNetworks()
{
    if (!mapArgs.count("-onlynet"))
        return true;
    std::set<enum Network> setOnly;
    for (const std::string& strNet : mapMultiArgs["-onlynet"]) {
        const enum Network net = ParseNetwork(strNet);
        if (net == NET_UNROUTABLE)
            return InitError(strprintf(_("Unknown network specified in -onlynet: '%s'"), strNet));
        setOnly.insert(net);
    }
    for (int n = 0; n < NET_MAX; n++) {
        const enum Network net = static_cast<enum Network>(n);
        if (!setOnly.count(net))
            SetLimited(net);
    }
    return true;
}

// -proxy for the networks not limited and for name look-ups, then the
// proxy of onion addresses: -tor, else -proxy; -tor=0 gives them none.
// Needs the limited networks set. Fails, reported, on an address that is
// not valid.
static bool SetUpProxies()
{
    CService addrProxy;
    bool fProxy = false;
    if (mapArgs.count("-proxy")) {
        addrProxy = CService(mapArgs["-proxy"], 9050);
        if (!addrProxy.IsValid())
            return InitError(strprintf(_("Invalid -proxy address: '%s'"), mapArgs["-proxy"]));
        if (!IsLimited(NET_IPV4))
            SetProxy(NET_IPV4, addrProxy);
        if (!IsLimited(NET_IPV6))
            SetProxy(NET_IPV6, addrProxy);
        SetNameProxy(addrProxy);
        fProxy = true;
    }

    const bool fTorGiven = mapArgs.count("-tor") > 0;
    if (!(fTorGiven && mapArgs["-tor"] == "0") && (fProxy || fTorGiven)) {
        const CService addrOnion = fTorGiven ? CService(mapArgs["-tor"], 9050) : addrProxy;
        if (!addrOnion.IsValid())
            return InitError(strprintf(_("Invalid -tor address: '%s'"), fTorGiven ? mapArgs["-tor"] : ""));
        SetProxy(NET_TOR, addrOnion);
        SetReachable(NET_TOR);
    }
    return true;
}

// Listening sockets, unless -listen=0: each -bind address, else the IPv6
// and IPv4 any-addresses of the networks not limited. Needs the limited
// networks set. An explicit address that resolves but cannot be bound is
// reported and the next one tried; fails, reported, on a -bind address that
// is not numeric or when nothing was bound.
static bool StartListening()
{
    if (fNoListen)
        return true;
    bool fBound = false;
    if (mapArgs.count("-bind")) {
        for (const std::string& strBind : mapMultiArgs["-bind"]) {
            CService addrBind;
            if (!Lookup(strBind.c_str(), addrBind, GetListenPort(), false))
                return InitError(strprintf(_("Cannot resolve -bind address: '%s'"), strBind));
            fBound |= Bind(addrBind, true);
        }
    } else {
        struct in_addr inaddr_any;
        inaddr_any.s_addr = INADDR_ANY;
        if (!IsLimited(NET_IPV6))
            fBound |= Bind(CService(in6addr_any, GetListenPort()), false);
        // The IPv4 failure counts only when IPv6 did not bind either.
        if (!IsLimited(NET_IPV4))
            fBound |= Bind(CService(inaddr_any, GetListenPort()), !fBound);
    }
    if (!fBound)
        return InitError(_("Failed to listen on any port. Use -listen=0 if you want this."));
    return true;
}

// -externalip: our own addresses, told to peers. Needs fNameLookup set.
// Fails, reported, on an address that does not resolve.
static bool AddOwnAddresses()
{
    if (!mapArgs.count("-externalip"))
        return true;
    for (const std::string& strAddr : mapMultiArgs["-externalip"]) {
        const CService addrLocal(strAddr, GetListenPort(), fNameLookup);
        if (!addrLocal.IsValid())
            return InitError(strprintf(_("Cannot resolve -externalip address: '%s'"), strAddr));
        AddLocal(addrLocal, LOCAL_MANUAL);
    }
    return true;
}

// Network: the peer-message handlers join the network signals (before any
// network thread can fire them), then the limited networks, the proxies,
// the listening switches, the listening sockets and our own addresses. No
// network thread runs yet. Fails on the first step that fails (reported).
static bool SetUpNetwork()
{
    RegisterNodeSignals(GetNodeSignals());
    if (!LimitNetworks() || !SetUpProxies())
        return false;
    fNoListen = !GetBoolArg("-listen", true);
    fDiscover = GetBoolArg("-discover", true);
    fNameLookup = GetBoolArg("-dns", true);
    return StartListening() && AddOwnAddresses();
}

// Remaining options: -reservebalance, -checkpointkey, -seednode. Fails,
// reported, on a reserve that is not an amount; a checkpoint key that
// cannot sign is reported and the node runs without one.
static bool ReadRemainingOptions()
{
    if (mapArgs.count("-reservebalance")) {
        int64 nReserve = 0;
        if (!ParseMoney(mapArgs["-reservebalance"], nReserve))
            return InitError(_("Invalid amount for -reservebalance=<amount>"));
        nReserveBalance = nReserve;
    }
    if (mapArgs.count("-checkpointkey")) {
        if (!Checkpoints::SetCheckpointPrivKey(GetArg("-checkpointkey", "")))
            InitError(_("Unable to sign checkpoint, wrong checkpointkey?\n"));
    }
    // Every -seednode value becomes a one-shot connection.
    if (mapArgs.count("-seednode")) {
        for (const std::string& strDest : mapMultiArgs["-seednode"])
            AddOneShot(strDest);
    }
    return true;
}

// Chain hooks. Needed before the first block can arrive: imported blocks
// go to block acceptance (under cs_main, which the import scanner holds
// around each block), the synchronised checkpoints reach the best chain and
// the orphans, and the status warnings read the alerts. Cannot fail.
static void InstallChainHooks()
{
    SetImportBlockFunc([](CBlock& block) {
        AssertLockHeld(cs_main);
        // An orphan is dropped, yet counts as loaded, as it always has; but
        // not once the node is stopping: after a failed block write every
        // block behind it is an orphan, and none of them was accepted.
        if (!ProcessBlock(nullptr, &block))
            return false;
        return mapBlockIndex.count(block.GetHash()) > 0 || !ShutdownRequested();
    });
    Checkpoints::CChainHooks chainHooks;
    chainHooks.SetBestChain = [](CTxDB& txdb, CBlock& block, CBlockIndex* pindexNew) {
        AssertLockHeld(cs_main);
        return block.SetBestChain(txdb, pindexNew);
    };
    chainHooks.FindOrphan = FindOrphanBlock;
    Checkpoints::SetChainHooks(chainHooks);
    SetChainPeers(ChainPeers());
    SetAlertWarningsFunc(GetAlertWarnings);
}

// Block index: -loadblockindextest prints the stored tree and ends
// start-up; otherwise the signature-check threads start (blocks may be
// connected from here on: the index's checks, the import) and the index is
// loaded. Then -printblockindex, -printblocktree and -printblock print and
// end start-up. Needs the chain hooks. Fails, reported, when the index does
// not load; also (not reported) after a diagnostic mode or a shutdown
// requested while the index loaded.
static bool LoadChain()
{
    if (GetBoolArg("-loadblockindextest", false)) {
        LOCK(cs_main);
        CTxDB txdb("r");
        txdb.LoadBlockIndex();
        PrintBlockTree();
        txdb.Close();
        return false;
    }

    StartScriptCheckThreads(DefaultScriptCheckThreads());
    uiInterface.InitMessage(_("Loading block index..."));
    LogPrintf("Loading block index...\n");
    const int64 nStart = GetTimeMillis();
    if (!LoadBlockIndex())
        return InitError(_("Error loading block database"));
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
    if (mapArgs.count("-printblock")) {
        PrintBlocksMatching(mapArgs["-printblock"]);
        return false;
    }
    return true;
}

// Wallet: none with -disablewallet; else loaded, upgraded, set up on a
// first run, registered with the chain and rescanned. Needs the block index
// and the environment open. Load errors that end start-up later are
// appended to strErrors. Fails, reported, when the file must be rewritten
// first or cannot even be opened (on a full disk the open is recorded in
// the database log); a wallet write that failed stops the node, which the
// caller checks.
static bool LoadWallet(const std::string& strWalletFileName, std::ostringstream& strErrors)
{
    if (fDisableWallet) {
        pwalletMain = nullptr;
        LogPrintf("Wallet disabled!\n");
        return true;
    }
    try {
        return LoadWalletAtStartup(strWalletFileName, strErrors);
    } catch (const CDBOpenError& e) {
        LogPrintf("%s\n", e.what());
        return InitError(strprintf(_("The wallet file %s could not be opened: %s. %s"), strWalletFileName,
                                   DBErrorText(e.Code()), DBFailureRemedy(e.Code())));
    }
}

// Block import thread, created in threadGroup: the -loadblock files in
// order, and without them only the data directory's "bootstrap.dat" when
// there is one. Needs the wallet registered (it hears of imported blocks).
static void StartBlockImport(boost::thread_group& threadGroup)
{
    std::vector<boost::filesystem::path> vImportFiles;
    std::map<std::string, std::vector<std::string> >::const_iterator itLoadBlock = mapMultiArgs.find("-loadblock");
    if (itLoadBlock != mapMultiArgs.end()) {
        for (const std::string& strFile : itLoadBlock->second)
            vImportFiles.push_back(strFile);
    }
    threadGroup.create_thread([vImportFiles]() { ThreadImport(vImportFiles); });
}

// Peers file into the address manager. Needs the data-directory lock.
// Leaves the shutdown free to write the address manager back. A missing or
// damaged file is no reason to stop: the node starts with an empty address
// manager and the file is written anew.
static void ReadPeersFile()
{
    uiInterface.InitMessage(_("Loading addresses..."));
    const int64 nStart = GetTimeMillis();
    {
        CAddrDB adb;
        if (!adb.Read(addrman))
            LogPrintf("Invalid or missing peers.dat; recreating\n");
    }
    startupProgress.fPeersFileRead = true;
    LogPrintf("Loaded %i addresses from peers.dat  %dms\n", addrman.size(), GetTimeMillis() - nStart);
}

// Final checks: disk space (too little has been reported and a shutdown
// requested by the check), then the collected wallet errors, reported as
// one. Fails on either.
static bool RunFinalChecks(const std::ostringstream& strErrors)
{
    if (!CheckDiskSpace())
        return false;
    if (!strErrors.str().empty())
        return InitError(strErrors.str());
    return true;
}

// The sizes of the chain and the wallet (0 each without a wallet), logged.
static void LogStartupCounts()
{
    RandAddSeedPerfmon();
    {
        LOCK(cs_main);
        LogPrintf("mapBlockIndex.size() = %u\n", mapBlockIndex.size());
        LogPrintf("nBestHeight = %d\n", nBestHeight);
    }
    size_t nKeyPool = 0, nWalletTx = 0, nAddressBook = 0;
    if (pwalletMain) {
        LOCK(pwalletMain->cs_wallet);
        nKeyPool = pwalletMain->setKeyPool.size();
        nWalletTx = pwalletMain->mapWallet.size();
        nAddressBook = pwalletMain->mapAddressBook.size();
    }
    LogPrintf("setKeyPool.size() = %u\n", nKeyPool);
    LogPrintf("mapWallet.size() = %u\n", nWalletTx);
    LogPrintf("mapAddressBook.size() = %u\n", nAddressBook);
}

// With a wallet: its transactions not yet in a block are offered to the
// pool again, which settles what their coins are (a pending payment's
// change counts once its payment is back in the pool).
static void OfferWalletTransactions()
{
    if (pwalletMain)
        pwalletMain->ReacceptWalletTransactions();
}

// Network threads, mining support, the wallet's offer and the RPC server.
// Needs every check done. The mining reserve key comes before the RPC
// server, whose mining commands pay to it, and so does the wallet's offer:
// no request sees a balance or spends coins before it is settled. The RPC
// server runs whenever fServer (always here). Fails, not reported here,
// when a shutdown was requested before (the import thread could not write
// a block) or by the RPC server that cannot start (it reported why).
static bool StartNetworkAndRPC(boost::thread_group& threadGroup)
{
    if (StartupStopped())
        return false;
    StartNode(threadGroup);
    InitRPCMining();
    OfferWalletTransactions();
    if (fServer)
        StartRPCThreads();
    return !StartupStopped();
}

// The staking thread, with a wallet and unless -staking=0; it runs on
// pwalletMain, which outlives the thread group (joined before Shutdown
// deletes it). On without a wallet it does nothing and says nothing.
static void StartStaking(boost::thread_group& threadGroup)
{
    if (!GetBoolArg("-staking", true))
        LogPrintf("Staking disabled\n");
    else if (pwalletMain) {
        CWallet* pwallet = pwalletMain;
        threadGroup.create_thread([pwallet]() { ThreadStakeMiner(pwallet); });
    }
}

// With a wallet: the flush thread starts. Its file name lives as long as
// the wallet, which outlives the thread group.
static void StartWalletFlush(boost::thread_group& threadGroup)
{
    if (!pwalletMain)
        return;
    const std::string& strWalletFile = pwalletMain->strWalletFile;
    threadGroup.create_thread([&strWalletFile]() { ThreadFlushWalletDB(strWalletFile); });
}

bool AppInit2(boost::thread_group& threadGroup, const std::function<void()>& fnDataDirLocked)
{
    // Nothing reaches the log file before this process holds the data
    // directory.
    CLogHold logHold;
    InstallSignalHandlers();
    ApplyOptionDefaults();
    if (!SelectNetwork())
        return false;
    InitParameterInteraction();
    if (!InitOptionChecks() || !RunSelfTest())
        return false;
    // A start refused for want of descriptors leaves the data directory as
    // it found it: nothing is made or written there, the log's lines
    // included, and the server has not said it starts.
    if (!ShareDescriptorLimit()) {
        startupProgress.fDataDirRefused = true;
        logHold.Drop();
        return false;
    }
    const std::string strDataDir = GetDataDir().string();
    const std::string strWalletFileName = GetArg("-wallet", "wallet.dat");
    if (!CheckWalletFileName(strWalletFileName, strDataDir) ||
        !LockDataDirectory(strDataDir, logHold, fnDataDirLocked))
        return false;
    WriteOpeningLogLines(strDataDir);
    AnnounceServerStart();

    if (!OpenWalletFile(strWalletFileName, strDataDir) || !SetUpNetwork() ||
        !ReadRemainingOptions())
        return false;
    InstallChainHooks();
    if (!LoadChain())
        return false;
    // Wallet-load errors, one per line; they end start-up only once the
    // import thread runs and the peers file has been read.
    std::ostringstream strErrors;
    // A wallet write that failed has stopped the node.
    if (!LoadWallet(strWalletFileName, strErrors) || StartupStopped())
        return false;
    StartBlockImport(threadGroup);
    ReadPeersFile();
    if (!RunFinalChecks(strErrors))
        return false;
    LogStartupCounts();

    if (!StartNetworkAndRPC(threadGroup))
        return false;
    StartStaking(threadGroup);
    uiInterface.InitMessage(_("Done loading"));
    StartWalletFlush(threadGroup);
    // A shutdown requested while starting makes start-up fail.
    return !fRequestShutdown;
}

// ===========================================================================
// Shutdown steps (Shutdown runs them in order)

// No RPC request is served after this, and no command uses the mining
// reserve key any more: its reservation goes back to the key pool.
static void StopServingRequests()
{
    StopRPCThreads();
    ShutdownRPCMining();
}

// The wallet database detaches the files no handle uses; the environment
// stays open.
static void DetachIdleWalletFiles()
{
    if (bitdb.IsOpen())
        bitdb.Flush(false);
}

// The network stops: port mapping off, a waiting connection thread woken.
// The address manager goes back to the peers file only when start-up read
// that file under the data-directory lock. With the network threads gone,
// the message handlers leave the signals.
static void StopNetwork()
{
    StopNode(startupProgress.fDataDirLocked && startupProgress.fPeersFileRead);
    UnregisterNodeSignals(GetNodeSignals());
}

// The next start rescans from the best block recorded here. Only for a
// wallet that saw every block up to the best one, and not after a failure
// stopped the node: a wallet write may have failed, and the record must
// not claim the blocks after it (the next start rescans them).
static void RecordWalletBestChain()
{
    LOCK(cs_main);
    if (pwalletMain && startupProgress.fWalletSynced && !fShutdownOnFailure)
        pwalletMain->SetBestChain(CBlockLocator(pindexBest));
}

// Closes the wallet database environment. A wallet file that could not be
// detached (a full disk) keeps its records in the database log, which
// recovery replays at the next start; the run still ends as failed. So does
// a log removal asked for after an encryption that could not be carried
// out: the plain keys stay on disk until the next start removes them.
static void CloseWalletEnvironment()
{
    if (!bitdb.IsOpen() || bitdb.Flush(true))
        return;
    if (bitdb.LogRemovalFailed()) {
        AbortNode(strprintf(_("Error: The database log or the old wallet file, which hold unencrypted wallet "
                              "keys, could not be removed (%s); the next start removes them. %s"),
                            DatabaseFailure(), DBFailureRemedy(bitdb.GetFailureErrno())));
    } else {
        AbortNode(strprintf(_("Error: The wallet could not be written to disk (%s); its records are kept in the "
                              "database log for the next start. %s"),
                            DatabaseFailure(), DBFailureRemedy(bitdb.GetFailureErrno())));
    }
}

// The pid file, only while this process holds the data-directory lock. A
// file that is missing, or that cannot be removed, is no reason to end the
// process abnormally.
static void RemovePidFile()
{
    if (!startupProgress.fDataDirLocked)
        return;
    boost::system::error_code ec;
    boost::filesystem::remove(GetPidFile(), ec);
}

// The chain stops notifying the wallet, which is then deleted (the threads
// and RPC handlers that used it are gone).
static void ReleaseWallet()
{
    UnregisterAllWallets();
    delete pwalletMain;
    pwalletMain = nullptr;
}

// No block is connected or written any more (the import thread has been
// joined): the signature-check threads stop and the block files close.
static void StopChain()
{
    StopScriptCheckThreads();
    LOCK(cs_main);
    CloseBlockFiles();
}

void Shutdown()
{
    // After a refused data-directory lock nothing of this process ran, and
    // its log lines would land in the other node's log as a shutdown that
    // never happened there: they are discarded.
    std::vector<std::string> vDiscarded;
    CLogDivert discardLog(startupProgress.fDataDirRefused ? &vDiscarded : nullptr);
    LogPrintf("Shutdown : In progress...\n");
    static CCriticalSection cs_Shutdown;
    TRY_LOCK(cs_Shutdown, lockShutdown);
    if (!lockShutdown)
        return;

    RenameThread("Kovrel-shutoff");
    mempool.AddTransactionsUpdated(1);
    StopServingRequests();
    DetachIdleWalletFiles();
    StopNetwork();
    RecordWalletBestChain();
    CloseWalletEnvironment();
    RemovePidFile();
    ReleaseWallet();
    StopChain();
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

// The rows of the SSL section have a wider option column.
static std::string HelpRowSSL(const char* pszOption, const std::string& strDescription)
{
    return HelpRow(pszOption, strDescription, 43);
}

std::string HelpMessage()
{
    std::string strUsage = _("Options:") + "\n";
    strUsage += HelpRow("-?", _("This help message"));
    strUsage += HelpRow("-conf=<file>", _("Specify configuration file (default: Kovrel.conf)"));
    strUsage += HelpRow("-pid=<file>", _("Specify pid file (default: Kovreld.pid)"));
    strUsage += HelpRow("-datadir=<dir>", _("Specify data directory"));
    strUsage += HelpRow("-wallet=<dir>", _("Specify wallet file (within data directory)"));
    strUsage += HelpRow("-dbcache=<n>", _("Set database cache size in megabytes (default: 25)"));
    strUsage += HelpRow("-dblogsize=<n>", _("Set database disk log size in megabytes (default: 100)"));
    strUsage += HelpRow("-timeout=<n>", _("Specify connection timeout in milliseconds (default: 5000)"));
    strUsage += HelpRow("-proxy=<ip:port>", _("Connect through SOCKS5 proxy"));
    strUsage += HelpRow("-tor=<ip:port>", _("Use proxy to reach tor hidden services (default: same as -proxy)"));
    strUsage += HelpRow("-dns", _("Allow DNS lookups for -addnode, -seednode and -connect"));
    strUsage += HelpRow("-port=<port>", _("Listen for connections on <port> (default: 5556 or testnet: 15556)"));
    strUsage += HelpRow("-maxconnections=<n>", _("Maintain at most <n> connections to peers (default: 125)"));
    strUsage += HelpRow("-addnode=<ip>", _("Add a node to connect to and attempt to keep the connection open"));
    strUsage += HelpRow("-connect=<ip>", _("Connect only to the specified node(s)"));
    strUsage += HelpRow("-seednode=<ip>", _("Connect to a node to retrieve peer addresses, and disconnect"));
    strUsage += HelpRow("-externalip=<ip>", _("Specify your own public address"));
    strUsage += HelpRow("-onlynet=<net>", _("Only connect to nodes in network <net> (IPv4, IPv6, Tor or I2P)"));
    strUsage += HelpRow("-discover", _("Discover own IP address (default: 1 when listening and no -externalip)"));
    strUsage += HelpRow("-listen", _("Accept connections from outside (default: 1 if no -proxy or -connect)"));
    strUsage += HelpRow("-bind=<addr>", _("Bind to given address. Use [host]:port notation for IPv6"));
    strUsage += HelpRow("-dnsseed", _("Query for peer addresses via DNS lookup, if low on addresses (default: 1 unless -connect)"));
    strUsage += HelpRow("-forcednsseed", _("Always query for peer addresses via DNS lookup (default: 0)"));
    strUsage += HelpRow("-synctime", _("Sync time with other nodes. Disable if time on your system is precise e.g. syncing with NTP (default: 1)"));
    strUsage += HelpRow("-cppolicy", _("Sync checkpoints policy (default: strict)"));
    strUsage += HelpRow("-banscore=<n>", _("Threshold for disconnecting misbehaving peers (default: 100)"));
    strUsage += HelpRow("-bantime=<n>", _("Number of seconds to keep misbehaving peers from reconnecting (default: 86400)"));
    strUsage += HelpRow("-maxreceivebuffer=<n>", _("Maximum per-connection receive buffer, <n>*1000 bytes (default: 5000)"));
    strUsage += HelpRow("-maxsendbuffer=<n>", _("Maximum per-connection send buffer, <n>*1000 bytes (default: 1000)"));
    strUsage += HelpRow("-upnp", _("Use UPnP to map the listening port (default: 0)"));
    strUsage += HelpRow("-paytxfee=<amt>", _("Fee per KB to add to transactions you send"));
    strUsage += HelpRow("-mininput=<amt>", _("When creating transactions, ignore inputs with value less than this (default: 0.01)"));
    if (fHaveGUI) {
        strUsage += HelpRow("-server", _("Accept command line and JSON-RPC commands"));
        strUsage += HelpRow("-daemon", _("Run in the background as a daemon and accept commands"));
    }
    strUsage += HelpRow("-testnet", _("Use the test network"));
    strUsage += HelpRow("-debug=<category>", _("Output debugging information (default: 0, supplying <category> is optional)"));
    strUsage += _("If <category> is not supplied, output all debugging information.") + "\n";
    strUsage += _("<category> can be:") + " addrman, alert, db, lock, rand, rpc, selectcoins, mempool, net," +
                " coinage, coinstake, creation, stakemodifier" + (fHaveGUI ? ", qt.\n" : ".\n");
    strUsage += HelpRow("-logtimestamps", _("Prepend debug output with timestamp"));
    strUsage += HelpRow("-shrinkdebugfile", _("Shrink debug.log file on client startup (default: 1 when no -debug)"));
    strUsage += HelpRow("-printtoconsole", _("Send trace/debug info to console instead of debug.log file"));
    strUsage += HelpRow("-regtest", _("Enter regression test mode, which uses a special chain in which blocks can be solved instantly. This is intended for regression testing tools and app development."));
    strUsage += HelpRow("-rpcuser=<user>", _("Username for JSON-RPC connections"));
    strUsage += HelpRow("-rpcpassword=<pw>", _("Password for JSON-RPC connections"));
    strUsage += HelpRow("-rpcport=<port>", _("Listen for JSON-RPC connections on <port> (default: 6666 or testnet: 16666)"));
    strUsage += HelpRow("-rpcallowip=<ip>", _("Allow JSON-RPC connections from specified IP address"));
    if (!fHaveGUI) {
        strUsage += HelpRow("-rpcconnect=<ip>", _("Send commands to node running on <ip> (default: 127.0.0.1)"));
        strUsage += HelpRow("-rpcwait", _("Wait for RPC server to start"));
    }
    strUsage += HelpRow("-rpcthreads=<n>", _("Set the number of threads to service RPC calls (default: 4)"));
    strUsage += HelpRow("-blocknotify=<cmd>", _("Execute command when the best block changes (%s in cmd is replaced by block hash)"));
    strUsage += HelpRow("-walletnotify=<cmd>", _("Execute command when a wallet transaction changes (%s in cmd is replaced by TxID)"));
    strUsage += HelpRow("-confchange", _("Require a confirmations for change (default: 0)"));
    strUsage += HelpRow("-minimizecoinage", _("Minimize weight consumption (experimental) (default: 0)"));
    strUsage += HelpRow("-alertnotify=<cmd>", _("Execute command when a relevant alert is received (%s in cmd is replaced by message)"));
    strUsage += HelpRow("-upgradewallet", _("Upgrade wallet to latest format"));
    strUsage += HelpRow("-keypool=<n>", _("Set key pool size to <n> (default: 100)"));
    strUsage += HelpRow("-rescan", _("Rescan the block chain for missing wallet transactions"));
    strUsage += HelpRow("-salvagewallet", _("Attempt to recover private keys from a corrupt wallet.dat"));
    strUsage += HelpRow("-checkblocks=<n>", _("How many blocks to check at startup (default: 500, 0 = all)"));
    strUsage += HelpRow("-checklevel=<n>", _("How thorough the block verification is (0-6, default: 1)"));
    strUsage += HelpRow("-loadblock=<file>", _("Imports blocks from external blk000?.dat file"));
    strUsage += HelpRow("-maxorphanblocksmib=<n>", strprintf(_("Keep at most <n> MiB of unconnectable blocks in memory (default: %u)"), DEFAULT_MAX_ORPHAN_BLOCKS));

    strUsage += "\n" + _("Block creation options:") + "\n";
    strUsage += HelpRow("-blockminsize=<n>", _("Set minimum block size in bytes (default: 0)"));
    strUsage += HelpRow("-blockmaxsize=<n>", _("Set maximum block size in bytes (default: 250000)"));
    strUsage += HelpRow("-blockprioritysize=<n>", _("Set maximum size of high-priority/low-fee transactions in bytes (default: 27000)"));

    strUsage += "\n" + _("SSL options: (see the Brenvo Wiki for SSL setup instructions)") + "\n";
    strUsage += HelpRowSSL("-rpcssl", _("Use OpenSSL (https) for JSON-RPC connections"));
    strUsage += HelpRowSSL("-rpcsslcertificatechainfile=<file.cert>", _("Server certificate file (default: server.cert)"));
    strUsage += HelpRowSSL("-rpcsslprivatekeyfile=<file.pem>", _("Server private key (default: server.pem)"));
    strUsage += HelpRowSSL("-rpcsslciphers=<ciphers>", _("Acceptable ciphers (default: TLSv1.2+HIGH:TLSv1+HIGH:!SSLv2:!aNULL:!eNULL:!3DES:@STRENGTH)"));
    return strUsage;
}
