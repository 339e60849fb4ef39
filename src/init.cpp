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
    // Another process holds that lock: the directory, its log included, is
    // that process's, and this one writes nothing into it.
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

bool InitOptionChecks()
{
    // ---- Debug logging --------------------------------------------------------
    // -debug counts in mapMultiArgs, so a bare "-debug" turns it on while a
    // two-dash "--debug" (copied to mapArgs only) does not. Which categories
    // are written is decided per message by the log.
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

    // ---- Connect time-out, milliseconds ------------------------------------------
    // The value is taken as a 32-bit number; outside (0, 600000) the default
    // stays.
    if (mapArgs.count("-timeout")) {
        const int32_t nNewTimeout = static_cast<int32_t>(GetArg("-timeout", (int64)5000));
        if (nNewTimeout > 0 && nNewTimeout < 600000)
            nConnectTimeout = nNewTimeout;
    }

    // ---- Wallet amounts and switches -------------------------------------------------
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

// Loads the wallet on strWalletFile into pwalletMain, upgrades it, sets it
// up on a first run, registers it with the chain and rescans what it has not
// seen. Load errors that end start-up later are appended to strErrors; false
// ends start-up now (the file must be rewritten first). A wallet whose file
// did not load is neither changed nor registered: nothing is written into a
// file that may hold more than what was read.
static bool LoadWalletAtStartup(const std::string& strWalletFile, std::ostringstream& strErrors)
{
    uiInterface.InitMessage(_("Loading wallet..."));
    int64 nStart = GetTimeMillis();
    bool fFirstRun = true;
    pwalletMain = new CWallet(strWalletFile);
    const DBErrors nLoadWalletRet = pwalletMain->LoadWallet(fFirstRun);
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
        return InitError(strErrors.str());
    default:
        strErrors << _("Error loading wallet.dat") << "\n";
        break;
    }
    const bool fLoaded = nLoadWalletRet == DB_LOAD_OK || nLoadWalletRet == DB_NONCRITICAL_ERROR;

    if (fLoaded && GetBoolArg("-upgradewallet", fFirstRun)) {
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

    if (fLoaded && fFirstRun) {
        RandAddSeedPerfmon();
        CPubKey newDefaultKey;
        if (pwalletMain->GetKeyFromPool(newDefaultKey)) {
            // The key is labelled only once the file holds it as the default.
            if (!pwalletMain->SetDefaultKey(newDefaultKey) ||
                !pwalletMain->SetAddressBookName(newDefaultKey.GetID(), ""))
                strErrors << _("Cannot write default address") << "\n";
        }
        // A new wallet has no transactions in the blocks so far.
        LOCK(cs_main);
        pwalletMain->SetBestChain(CBlockLocator(pindexBest));
    }

    LogPrintf("%s", strErrors.str());
    LogPrintf(" wallet      %15dms\n", GetTimeMillis() - nStart);
    if (!fLoaded)
        return true;

    RegisterWallet(pwalletMain);

    LOCK(cs_main);
    CBlockIndex* pindexRescan = pindexGenesisBlock;
    if (!GetBoolArg("-rescan", false)) {
        CWalletDB walletdb(strWalletFile);
        CBlockLocator locator;
        if (walletdb.ReadBestBlock(locator))
            pindexRescan = locator.GetBlockIndex();
    }
    if (pindexRescan && pindexBest && pindexBest != pindexRescan && pindexBest->nHeight > pindexRescan->nHeight) {
        uiInterface.InitMessage(_("Rescanning..."));
        LogPrintf("Rescanning last %i blocks (from block %i)...\n", pindexBest->nHeight - pindexRescan->nHeight,
                  pindexRescan->nHeight);
        nStart = GetTimeMillis();
        pwalletMain->ScanForWalletTransactions(pindexRescan, true);
        LogPrintf(" rescan      %15dms\n", GetTimeMillis() - nStart);
        pwalletMain->SetBestChain(CBlockLocator(pindexBest));
        nWalletDBUpdated++;
    }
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

    // Lack of space and a failing device pass: the log is needed as it is,
    // holding what the wallet file may lack.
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

bool AppInit2(boost::thread_group& threadGroup, const std::function<void()>& fnDataDirLocked)
{
    // Nothing reaches the log file before this process holds the data
    // directory.
    CLogHold logHold;

    // ---- Signal handling --------------------------------------------------
    // Files the node creates are readable by its user only.
    umask(077);
    InstallSignalHandler(SIGTERM, HandleSIGTERM);
    InstallSignalHandler(SIGINT, HandleSIGTERM);
    InstallSignalHandler(SIGHUP, HandleSIGHUP);

    // ---- Option defaults ----------------------------------------------------
    nNodeLifespan = NodeLifespanArg();
    // Old block-index records are trusted with their stored hash.
    fUseFastIndex = GetBoolArg("-fastindex", true);
    nMinerSleep = static_cast<uint32_t>(GetArg("-minersleep", (int64)500));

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

    // ---- Parameter interactions and option checks ----------------------------
    InitParameterInteraction();
    if (!InitOptionChecks())
        return false;

    // ---- Self-test --------------------------------------------------------------
    if (!InitSanityCheck())
        return InitError(_("Initialization sanity check failed. Kovrel is shutting down."));

    const std::string strDataDir = GetDataDir().string();
    const std::string strWalletFileName = GetArg("-wallet", "wallet.dat");
    if (!IsWalletFileNameLocal(strWalletFileName))
        return InitError(strprintf(_("Wallet %s resides outside data directory %s."), strWalletFileName, strDataDir));

    // ---- Data-directory lock --------------------------------------------------
    // An exclusive advisory lock on ".lock" keeps a second node off this
    // directory. It is never released: it ends with the process, also after
    // a later step fails. Nothing else in the process may open ".lock": the
    // lock is a record lock, which closing any descriptor of the file drops.
    boost::filesystem::path pathLockFile = GetDataDir() / ".lock";
    FILE* file = fopen(pathLockFile.string().c_str(), "a"); // creates it when missing
    if (file)
        fclose(file);
    static boost::interprocess::file_lock lock(pathLockFile.string().c_str());
    if (!lock.try_lock()) {
        startupProgress.fDataDirRefused = true;
        // To standard error only: the log line is held, then dropped with
        // everything held before it.
        InitError(strprintf(_("Cannot obtain a lock on data directory %s. Kovrel is probably already running."), strDataDir));
        logHold.Drop();
        return false;
    }
    startupProgress.fDataDirLocked = true;
    logHold.Release();
    if (fnDataDirLocked)
        fnDataDirLocked();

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

    // Wallet-load errors, one per line; they end start-up only once the
    // import thread runs and the peers file has been read.
    std::ostringstream strErrors;

    if (fDaemon) {
        fprintf(stdout, "Kovrel server starting\n");
        fflush(stdout);
    }

    // ---- Wallet file ------------------------------------------------------------------
    // A removal of the database log that an earlier run asked for and did
    // not finish (it was killed, or its shutdown flush failed, after the
    // wallet was encrypted: the log holds the plain keys) comes before
    // anything opens the environment, with or without the wallet.
    if (!bitdb.FinishLogRemoval(GetDataDir(), strWalletFileName)) {
        return InitError(strprintf(_("The database log, which may hold unencrypted wallet keys, could not be "
                                     "removed (%s). %s"),
                                   DatabaseFailure(), DBFailureRemedy(bitdb.GetFailureErrno())));
    }
    if (!fDisableWallet) {
        uiInterface.InitMessage(_("Verifying database integrity..."));
        std::string strMovedLog;
        if (!OpenWalletEnvironment(strMovedLog))
            return false;

        // Only the keys are kept; the transactions come back through the
        // rescan that -salvagewallet implies.
        if (GetBoolArg("-salvagewallet", false) && !CWalletDB::Recover(bitdb, strWalletFileName, true))
            return false;

        if (boost::filesystem::exists(GetDataDir() / strWalletFileName)) {
            const CDBEnv::VerifyResult r = bitdb.Verify(strWalletFileName, CWalletDB::Recover);
            if (r == CDBEnv::RECOVER_OK) {
                InitWarning(strprintf(_("Warning: wallet.dat corrupt, data salvaged! Original wallet.dat saved as "
                                        "wallet.{timestamp}.bak in %s; if your balance or transactions are "
                                        "incorrect you should restore from a backup."),
                                      strDataDir));
            }
            if (r == CDBEnv::RECOVER_FAIL) {
                // The file may only lack what the moved log holds.
                std::string strError = _("wallet.dat corrupt, salvage failed");
                if (!strMovedLog.empty())
                    strError += " " + strprintf(_("Its old database log was moved to %s."), strMovedLog);
                return InitError(strError);
            }
        }
    }

    // ---- Network ------------------------------------------------------------------------
    // The peer-message handlers join the network signals before any network
    // thread can fire them.
    RegisterNodeSignals(GetNodeSignals());

    // -onlynet: every network not named is limited.
    if (mapArgs.count("-onlynet")) {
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
    }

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

    // Onion addresses go through -tor, else through -proxy; -tor=0 gives
    // them none.
    const bool fTorGiven = mapArgs.count("-tor") > 0;
    if (!(fTorGiven && mapArgs["-tor"] == "0") && (fProxy || fTorGiven)) {
        const CService addrOnion = fTorGiven ? CService(mapArgs["-tor"], 9050) : addrProxy;
        if (!addrOnion.IsValid())
            return InitError(strprintf(_("Invalid -tor address: '%s'"), fTorGiven ? mapArgs["-tor"] : ""));
        SetProxy(NET_TOR, addrOnion);
        SetReachable(NET_TOR);
    }

    fNoListen = !GetBoolArg("-listen", true);
    fDiscover = GetBoolArg("-discover", true);
    fNameLookup = GetBoolArg("-dns", true);

    if (!fNoListen) {
        bool fBound = false;
        if (mapArgs.count("-bind")) {
            for (const std::string& strBind : mapMultiArgs["-bind"]) {
                CService addrBind;
                if (!Lookup(strBind.c_str(), addrBind, GetListenPort(), false))
                    return InitError(strprintf(_("Cannot resolve -bind address: '%s'"), strBind));
                // An address that resolves but cannot be bound is reported,
                // and the next one is tried.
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
    }

    if (mapArgs.count("-externalip")) {
        for (const std::string& strAddr : mapMultiArgs["-externalip"]) {
            const CService addrLocal(strAddr, GetListenPort(), fNameLookup);
            if (!addrLocal.IsValid())
                return InitError(strprintf(_("Cannot resolve -externalip address: '%s'"), strAddr));
            AddLocal(addrLocal, LOCAL_MANUAL);
        }
    }

    // ---- Remaining options ------------------------------------------------------------
    if (mapArgs.count("-reservebalance")) {
        int64 nReserve = 0;
        if (!ParseMoney(mapArgs["-reservebalance"], nReserve))
            return InitError(_("Invalid amount for -reservebalance=<amount>"));
        nReserveBalance = nReserve;
    }

    // A key that cannot sign, or is not the checkpoint master key, is
    // reported; the node then runs without one.
    if (mapArgs.count("-checkpointkey")) {
        if (!Checkpoints::SetCheckpointPrivKey(GetArg("-checkpointkey", "")))
            InitError(_("Unable to sign checkpoint, wrong checkpointkey?\n"));
    }

    // Every -seednode value becomes a one-shot connection.
    if (mapArgs.count("-seednode")) {
        for (const std::string& strDest : mapMultiArgs["-seednode"])
            AddOneShot(strDest);
    }

    // ---- Chain hooks -----------------------------------------------------------------
    // Before the first block can arrive: imported blocks go to block
    // acceptance (under cs_main, which the import scanner holds around each
    // block), the synchronised checkpoints reach the best chain and the
    // orphans, and the status warnings read the alerts.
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

    // ---- Block index --------------------------------------------------------------------
    // Diagnostic modes print and end start-up.
    if (GetBoolArg("-loadblockindextest", false)) {
        LOCK(cs_main);
        CTxDB txdb("r");
        txdb.LoadBlockIndex();
        PrintBlockTree();
        txdb.Close();
        return false;
    }

    // Blocks may be connected from here on (the index's checks, the import):
    // the signature-check threads start with the chain.
    StartScriptCheckThreads(DefaultScriptCheckThreads());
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
    if (mapArgs.count("-printblock")) {
        PrintBlocksMatching(mapArgs["-printblock"]);
        return false;
    }

    // ---- Wallet ---------------------------------------------------------------------------
    if (fDisableWallet) {
        pwalletMain = nullptr;
        LogPrintf("Wallet disabled!\n");
    } else {
        try {
            if (!LoadWalletAtStartup(strWalletFileName, strErrors))
                return false;
        } catch (const CDBOpenError& e) {
            // On a full disk even opening the file fails (the open is
            // recorded in the database log).
            LogPrintf("%s\n", e.what());
            return InitError(strprintf(_("The wallet file %s could not be opened: %s. %s"), strWalletFileName,
                                       DBErrorText(e.Code()), DBFailureRemedy(e.Code())));
        }
    }
    // A wallet write that failed has stopped the node.
    if (StartupStopped())
        return false;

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

    // ---- Peers file ---------------------------------------------------------------
    // A missing or damaged file is no reason to stop: the node starts with
    // an empty address manager and the file is written anew.
    uiInterface.InitMessage(_("Loading addresses..."));
    nStart = GetTimeMillis();
    {
        CAddrDB adb;
        if (!adb.Read(addrman))
            LogPrintf("Invalid or missing peers.dat; recreating\n");
    }
    // From here on the shutdown writes the address manager back.
    startupProgress.fPeersFileRead = true;
    LogPrintf("Loaded %i addresses from peers.dat  %dms\n", addrman.size(), GetTimeMillis() - nStart);

    // ---- Final checks ---------------------------------------------------------------------
    // Too little space has already been reported and a shutdown requested.
    if (!CheckDiskSpace())
        return false;
    if (!strErrors.str().empty())
        return InitError(strErrors.str());

    RandAddSeedPerfmon();
    {
        LOCK(cs_main);
        LogPrintf("mapBlockIndex.size() = %u\n", mapBlockIndex.size());
        LogPrintf("nBestHeight = %d\n", nBestHeight);
    }
    {
        // 0 each without a wallet.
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

    // ---- Threads ------------------------------------------------------------------------
    // The import thread may have stopped the node (a block it could not
    // write).
    if (StartupStopped())
        return false;
    StartNode(threadGroup);

    // The mining reserve key comes before the RPC server, whose mining
    // commands pay to it.
    InitRPCMining();
    // The RPC server (fServer always is set here); a server that cannot start
    // has reported why and requested a shutdown, which ends start-up here.
    if (fServer)
        StartRPCThreads();
    if (StartupStopped())
        return false;

    // Staking: with a wallet, the staking thread runs on pwalletMain (the
    // wallet outlives the thread group, which is joined before Shutdown
    // deletes it); on without a wallet it does nothing and says nothing.
    if (!GetBoolArg("-staking", true))
        LogPrintf("Staking disabled\n");
    else if (pwalletMain) {
        CWallet* pwallet = pwalletMain;
        threadGroup.create_thread([pwallet]() { ThreadStakeMiner(pwallet); });
    }

    uiInterface.InitMessage(_("Done loading"));

    if (pwalletMain) {
        // Transactions of the wallet not yet in a block go back to the pool.
        pwalletMain->ReacceptWalletTransactions();
        // The file name lives as long as the wallet, which outlives the
        // thread group.
        const std::string& strWalletFile = pwalletMain->strWalletFile;
        threadGroup.create_thread([&strWalletFile]() { ThreadFlushWalletDB(strWalletFile); });
    }

    // A shutdown requested while starting makes start-up fail.
    return !fRequestShutdown;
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

    // No RPC request is served after this.
    StopRPCThreads();
    // No command uses the mining reserve key any more: its reservation goes
    // back to the key pool.
    ShutdownRPCMining();
    // The wallet database detaches the files no handle uses; the
    // environment stays open.
    if (bitdb.IsOpen())
        bitdb.Flush(false);

    // The network stops: port mapping off, a waiting connection thread
    // woken. The address manager goes back to the peers file only when
    // start-up read that file under the data-directory lock.
    StopNode(startupProgress.fDataDirLocked && startupProgress.fPeersFileRead);
    // With the network threads gone, the message handlers leave the
    // signals.
    UnregisterNodeSignals(GetNodeSignals());

    {
        // The next start rescans from here. Not after a failure stopped the
        // node: a wallet write may have failed, and the record must not
        // claim the blocks after it (the next start rescans them).
        LOCK(cs_main);
        if (pwalletMain && startupProgress.fWalletSynced && !fShutdownOnFailure)
            pwalletMain->SetBestChain(CBlockLocator(pindexBest));
    }
    // A wallet file that could not be detached (a full disk) keeps its
    // records in the database log, which recovery replays at the next
    // start; the run still ends as failed. So does a log removal asked for
    // after an encryption that could not be carried out: the plain keys
    // stay on disk until the next start removes them.
    if (bitdb.IsOpen() && !bitdb.Flush(true)) {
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

    if (startupProgress.fDataDirLocked) {
        // A file that is missing, or that cannot be removed, is no reason to
        // end the process abnormally.
        boost::system::error_code ec;
        boost::filesystem::remove(GetPidFile(), ec);
    }

    UnregisterAllWallets();
    delete pwalletMain;
    pwalletMain = nullptr;

    // No block is connected or written any more: the import thread has
    // been joined.
    StopScriptCheckThreads();
    {
        LOCK(cs_main);
        CloseBlockFiles();
    }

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
