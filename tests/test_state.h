// test_state.h - the process-wide state that tests and benchmarks change:
// a snapshot of it, a comparison, and a guard that puts it back.
//
// The state:
//  - the option maps, the selected network (and with it the data directory
//    cache), the mock time, the log and process flags, the shutdown request
//    and warning text;
//  - the chain's tunable constants, the block-file and checkpoint settings,
//    and the chain in memory: the block tree and best-chain globals, the
//    orphan blocks, the seen stakes, the memory pool, the orphan
//    transactions, the synchronised checkpoint and the alerts; block
//    assembly's statistics of the last template and its extra-nonce
//    memory; the caches of the mining commands (emptied when the snapshot
//    had them empty);
//  - the peer network's tables (peers, sync peer, ban list, requests, relay
//    map, our own addresses and reachable networks), the time of the last
//    daily address rebroadcast, its services, proxies,
//    the address manager and the peer time offset; the connection manager's
//    listening sockets, outbound slots, peers waiting to be freed, one-shot
//    and added-peer lists, and whether an import runs;
//  - the wallet's settings, its timed unlock, its rebroadcast timer,
//    pwalletMain and the highest accounting-entry number in use, whether the wallet environment is open (compared only:
//    closing it under a live wallet would do harm), the RPC time-out and
//    the mining reserve key;
//  - the replaceable seams: files, disk space, block import, randomness,
//    alert warnings, the transaction database's environment, file
//    operations and ordered syncs, the wallet database's fault hook and file
//    operations, the peers file's operations, the socket send, interface and resolver
//    functions, the network's sleep and connect, the port-mapping gateway,
//    the passphrase calibration and the chain hooks (those held
//    in a std::function other than the block import are put back but only
//    compared for being set or not).
// Counters that only grow (traffic totals, wallet update count, our last
// "version" nonce) are not state: no test can put them back.
//
// CStateGuard takes a snapshot when it is made and restores it when it ends:
// every fixture and benchmark that changes any of this holds one (declared
// before the members that depend on the changed state, so that it ends
// last). The unit tests' listener (test_main.cpp) compares the state after
// each test with the state before it, fails a test that left it changed and
// restores it. Tables whose entries a test owns (the block tree, peers,
// orphans) are put back as the snapshot's pointers; the tables that only
// grow from empty (the memory pool, the address manager, the time samples)
// are emptied when the snapshot had them empty. Not for concurrent use.
// Free of GoogleTest so that benchmarks can use it too.
//
// ResetNetState empties the peer network's tables, for a fixture that starts
// from a clean peer module.
//
// To cover a new process-wide setting: add a field, fill it in Capture, put
// it back in Restore and name it in Diff.
//
// A test, fuzz or benchmark source that reaches this header (directly or
// through a fixture) includes it before anything else: the check that each
// source compiles alone then parses it once, precompiled, for all of them
// (kovreld_alone_check's FIRST, cmake/KovreldUnity.cmake), instead of once
// per source.
#ifndef KOVRELD_TESTS_TEST_STATE_H
#define KOVRELD_TESTS_TEST_STATE_H

#include "addrman.h"
#include "alert.h"
#include "bignum.h"
#include "chainparams.h"
#include "checkpoints.h"
#include "db.h"
#include "fileio.h"
#include "key.h"
#include "main.h"
#include "main_net.h"
#include "miner.h"
#include "net.h"
#include "netbase.h"
#include "rpcserver.h"
#include "rpcwallet.h"
#include "script.h"
#include "timedata.h"
#include "txdb-leveldb.h"
#include "txmempool.h"
#include "util.h"
#include "wallet.h"
#include "walletdb.h"

#include <deque>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

class CProcessState
{
public:
    std::map<std::string, std::string> mapArgs;
    std::map<std::string, std::vector<std::string> > mapMultiArgs;
    CChainParams::Network network = CChainParams::MAIN;
    int64 nMockTime = 0;
    // Log and process flags.
    bool fDebug = false, fPrintToConsole = false, fPrintToDebugLog = false, fLogTimestamps = false;
    bool fDaemon = false, fServer = false, fCommandLine = false, fNoListen = false;
    bool fNameLookup = false;
    int nConnectTimeout = 0;
    bool fRequestShutdown = false;
    bool fShutdownOnFailure = false;
    std::string strMiscWarning;
    // Chain constants and settings.
    int nCoinbaseMaturity = 0;
    unsigned int nStakeTargetSpacing = 0;
    int64 nTargetSpacingWorkMax = 0;
    CBigNum bnProofOfStakeLimit, bnProofOfStakeLimitV2;
    CScript COINBASE_FLAGS;
    unsigned int nCurrentBlockFile = 0;
    unsigned int nBlockCommitInterval = 0;
    bool fReindex = false, fUseFastIndex = false, fImporting = false;
    Checkpoints::CPMode checkpointsMode = Checkpoints::STRICT;
    std::string strMasterPrivKey;
    // Settings of the peer, wallet and RPC layers.
    bool fHaveGUI = false;
    uint32_t nNodeLifespan = 0, nMinerSleep = 0;
    int64 nTransactionFee = 0, nMinimumInputValue = 0, nReserveBalance = 0;
    bool fWalletUnlockStakingOnly = false, fConfChange = false, fMinimizeCoinAge = false;
    int64 nRPCTimeoutMillis = 0;
    int nRPCMaxIdleConnections = 0, nMaxInboundPeers = 0, nTxDBHeldFiles = 0;
    int64 nWalletUnlockTime = 0;
    CResendTimer resendTimer;
    CWallet* pwalletMain = nullptr;
    uint64_t nAccountingEntryNumber = 0;
    bool fWalletEnvOpen = false;
    CReserveKey* pMiningKey = nullptr;
    // The chain in memory.
    BlockMap mapBlockIndex;
    CBlockIndex* pindexGenesisBlock = nullptr;
    CBlockIndex* pindexBest = nullptr;
    CBlockIndex* pblockindexFBBHLast = nullptr;
    int nBestHeight = -1;
    uint256 hashBestChain, nBestChainTrust, nBestInvalidTrust;
    int64 nTimeBestReceived = 0;
    size_t nOrphanBlocks = 0, nStakeSeen = 0, nPooled = 0, nOrphanTx = 0;
    int64 nLastRebroadcast = 0;
    // Block assembly's statistics and extra-nonce memory.
    uint64 nLastBlockTx = 0, nLastBlockSize = 0;
    uint256 hashExtraNoncePrevBlock;
    // The staking thread's search bookkeeping.
    int64 nLastCoinStakeSearchInterval = 0, nLastCoinStakeSearchTime = 0;
    bool fMiningCachesEmpty = true;
    uint256 hashSyncCheckpoint, hashInvalidCheckpoint;
    std::map<uint256, CAlert> mapAlerts;
    // The peer network.
    std::vector<CNode*> vNodes;
    CNode* pnodeSync = nullptr;
    uint64 nLocalServices = 0;
    std::map<CNetAddr, int64> setBanned;
    std::map<CInv, int64> mapAlreadyAskedFor;
    int64 nLastAskForTime = 0, nNextAskedForSweep = 0;
    std::map<CInv, CDataStream> mapRelay;
    std::deque<std::pair<int64, CInv> > vRelayExpiration;
    std::map<CNetAddr, LocalServiceInfo> mapLocalHost;
    std::vector<bool> vfReachable, vfLimited;
    bool fDiscover = false;
    // The proxy per network, then the name proxy; an invalid CService when unset.
    std::vector<CService> vProxies;
    int nAddrMan = 0;
    int64 nTimeOffset = 0;
    // The connection manager: listening sockets, the outbound slots, peers
    // waiting to be freed, the one-shot and added-peer lists.
    std::vector<SOCKET> vhListenSocket;
    const CSemaphore* semOutbound = nullptr; // compared only: the connection manager owns it
    std::list<CNode*> vNodesDisconnected;
    std::deque<std::string> vOneShots;
    std::vector<std::string> vAddedNodes;
    // Seams.
    CFileIO* pfileio = nullptr;
    DiskSpaceFunc pDiskSpace = nullptr;
    ImportBlockFunc importBlock;
    RandBytesFunc pRandBytes = nullptr;
    KeyRandBytesFunc pKeyRandBytes = nullptr;
    AlertWarningsFunc alertWarnings;
    leveldb::Env* ptxdbEnv = nullptr;
    bool fTxDBOrderedSync = true;
    CTxDBFileOps txdbFileOps;
    CDBFaultHook dbFaultHook;
    CDBFileOps dbFileOps;
    CAddrDBFileOps addrdbFileOps;
    SocketSendFn pSocketSend = nullptr;
    NetSleepFn pNetSleep = nullptr;
    NetConnectFn pNetConnect = nullptr;
    UPnPGatewayFactory pUPnPGateway = nullptr;
    std::pair<GetIfAddrsFn, FreeIfAddrsFn> ifAddrsFunctions;
    std::pair<GetAddrInfoFn, FreeAddrInfoFn> addrInfoFunctions;
    DeriveIterationsCalibrator deriveIterations;
    Checkpoints::CChainHooks chainHooks;
    CChainPeers chainPeers;

    static CProcessState Capture()
    {
        CProcessState s;
        s.mapArgs = ::mapArgs;
        s.mapMultiArgs = ::mapMultiArgs;
        s.network = Params().NetworkID();
        s.nMockTime = GetMockTime();
        s.fDebug = ::fDebug;
        s.fPrintToConsole = ::fPrintToConsole;
        s.fPrintToDebugLog = ::fPrintToDebugLog;
        s.fLogTimestamps = ::fLogTimestamps;
        s.fDaemon = ::fDaemon;
        s.fServer = ::fServer;
        s.fCommandLine = ::fCommandLine;
        s.fNoListen = ::fNoListen;
        s.fNameLookup = ::fNameLookup;
        s.nConnectTimeout = ::nConnectTimeout;
        s.fRequestShutdown = ::fRequestShutdown;
        s.fShutdownOnFailure = ::fShutdownOnFailure;
        s.strMiscWarning = ::strMiscWarning;
        s.nCoinbaseMaturity = ::nCoinbaseMaturity;
        s.nStakeTargetSpacing = ::nStakeTargetSpacing;
        s.nTargetSpacingWorkMax = ::nTargetSpacingWorkMax;
        s.bnProofOfStakeLimit = ::bnProofOfStakeLimit;
        s.bnProofOfStakeLimitV2 = ::bnProofOfStakeLimitV2;
        s.COINBASE_FLAGS = ::COINBASE_FLAGS;
        s.nCurrentBlockFile = ::nCurrentBlockFile;
        s.nBlockCommitInterval = ::nBlockCommitInterval;
        s.fReindex = ::fReindex;
        s.fUseFastIndex = ::fUseFastIndex;
        s.fImporting = ::fImporting;
        s.checkpointsMode = ::CheckpointsMode;
        s.strMasterPrivKey = CSyncCheckpoint::strMasterPrivKey;
        s.fHaveGUI = ::fHaveGUI;
        s.nNodeLifespan = ::nNodeLifespan;
        s.nMinerSleep = ::nMinerSleep;
        s.nTransactionFee = ::nTransactionFee;
        s.nMinimumInputValue = ::nMinimumInputValue;
        s.nReserveBalance = ::nReserveBalance;
        s.fWalletUnlockStakingOnly = ::fWalletUnlockStakingOnly;
        s.fConfChange = ::fConfChange;
        s.fMinimizeCoinAge = ::fMinimizeCoinAge;
        s.nRPCTimeoutMillis = ::nRPCTimeoutMillis;
        s.nRPCMaxIdleConnections = ::nRPCMaxIdleConnections;
        s.nMaxInboundPeers = GetMaxInboundPeers();
        s.nTxDBHeldFiles = GetTxDBHeldFilesLimit();
        {
            LOCK(cs_nWalletUnlockTime);
            s.nWalletUnlockTime = ::nWalletUnlockTime;
        }
        s.resendTimer = ::resendTimer;
        s.pwalletMain = ::pwalletMain;
        s.nAccountingEntryNumber = ::nAccountingEntryNumber;
        s.fWalletEnvOpen = bitdb.IsOpen();
        s.pMiningKey = ::pMiningKey;
        {
            LOCK(cs_main);
            s.mapBlockIndex = ::mapBlockIndex;
            s.pindexGenesisBlock = ::pindexGenesisBlock;
            s.pindexBest = ::pindexBest;
            s.pblockindexFBBHLast = ::pblockindexFBBHLast;
            s.nBestHeight = ::nBestHeight;
            s.hashBestChain = ::hashBestChain;
            s.nBestChainTrust = ::nBestChainTrust;
            s.nBestInvalidTrust = ::nBestInvalidTrust;
            s.nTimeBestReceived = ::nTimeBestReceived;
            s.nOrphanBlocks = ::mapOrphanBlocks.size();
            s.nStakeSeen = ::setStakeSeen.size();
            s.nLastBlockTx = ::nLastBlockTx;
            s.nLastBlockSize = ::nLastBlockSize;
            s.hashExtraNoncePrevBlock = ::hashExtraNoncePrevBlock;
            s.nLastCoinStakeSearchInterval = ::nLastCoinStakeSearchInterval;
            s.nLastCoinStakeSearchTime = ::nLastCoinStakeSearchTime;
            s.fMiningCachesEmpty = MiningCachesEmpty();
            s.nOrphanTx = ::mapOrphanTransactions.size();
            s.nLastRebroadcast = ::nLastRebroadcast;
        }
        s.nPooled = mempool.size();
        {
            LOCK(Checkpoints::cs_hashSyncCheckpoint);
            s.hashSyncCheckpoint = Checkpoints::hashSyncCheckpoint;
            s.hashInvalidCheckpoint = Checkpoints::hashInvalidCheckpoint;
        }
        {
            LOCK(cs_mapAlerts);
            s.mapAlerts = ::mapAlerts;
        }
        {
            LOCK(cs_vNodes);
            s.vNodes = ::vNodes;
        }
        s.pnodeSync = ::pnodeSync;
        s.nLocalServices = ::nLocalServices;
        {
            LOCK(CNode::cs_setBanned);
            s.setBanned = CNode::setBanned;
        }
        s.mapAlreadyAskedFor = ::mapAlreadyAskedFor;
        s.nLastAskForTime = ::nLastAskForTime;
        s.nNextAskedForSweep = ::nNextAskedForSweep;
        {
            LOCK(cs_mapRelay);
            s.mapRelay = ::mapRelay;
            s.vRelayExpiration = ::vRelayExpiration;
        }
        {
            LOCK(cs_mapLocalHost);
            s.mapLocalHost = ::mapLocalHost;
            s.vfReachable.assign(::vfReachable, ::vfReachable + NET_MAX);
            s.vfLimited.assign(::vfLimited, ::vfLimited + NET_MAX);
        }
        s.fDiscover = ::fDiscover;
        for (int n = 0; n < NET_MAX; n++) {
            proxyType proxy;
            s.vProxies.push_back(GetProxy((Network)n, proxy) ? proxy : CService());
        }
        CService nameProxy;
        s.vProxies.push_back(GetNameProxy(nameProxy) ? nameProxy : CService());
        s.nAddrMan = addrman.size();
        s.nTimeOffset = GetTimeOffset();
        s.vhListenSocket = ::vhListenSocket;
        s.semOutbound = ::semOutbound.get();
        s.vNodesDisconnected = ::vNodesDisconnected; // the socket thread's own
        {
            LOCK(cs_vOneShots);
            s.vOneShots = ::vOneShots;
        }
        {
            LOCK(cs_vAddedNodes);
            s.vAddedNodes = ::vAddedNodes;
        }
        s.pfileio = &FileIO(); // read without a swap, which would reopen the block file kept open
        s.pDiskSpace = Installed(SetDiskSpaceFunc, (DiskSpaceFunc) nullptr);
        s.importBlock = Installed(SetImportBlockFunc, ImportBlockFunc());
        s.pRandBytes = Installed(SetRandBytesFunc, (RandBytesFunc) nullptr);
        s.pKeyRandBytes = Installed(SetKeyRandBytesFunc, (KeyRandBytesFunc) nullptr);
        s.alertWarnings = Installed(SetAlertWarningsFunc, AlertWarningsFunc());
        s.ptxdbEnv = Installed(SetTxDBEnv, (leveldb::Env*)nullptr);
        s.fTxDBOrderedSync = Installed(SetTxDBOrderedSync, true);
        s.txdbFileOps = Installed(SetTxDBFileOps, DefaultTxDBFileOps());
        s.dbFaultHook = Installed(SetDBFaultHook, CDBFaultHook());
        s.dbFileOps = GetDBFileOps();
        s.addrdbFileOps = Installed(SetAddrDBFileOps, DefaultAddrDBFileOps());
        s.pSocketSend = Installed(SetSocketSendFunction, (SocketSendFn) nullptr);
        s.pNetSleep = Installed(SetNetSleepFunction, (NetSleepFn) nullptr);
        s.pNetConnect = Installed(SetNetConnectFunction, (NetConnectFn) nullptr);
        s.pUPnPGateway = Installed(SetUPnPGatewayFactory, (UPnPGatewayFactory) nullptr);
        s.ifAddrsFunctions = SetIfAddrsFunctions(nullptr, nullptr);
        SetIfAddrsFunctions(s.ifAddrsFunctions.first, s.ifAddrsFunctions.second);
        s.addrInfoFunctions = SetAddrInfoFunctions(nullptr, nullptr);
        SetAddrInfoFunctions(s.addrInfoFunctions.first, s.addrInfoFunctions.second);
        s.deriveIterations = Installed(SetDeriveIterationsCalibrator, DeriveIterationsCalibrator());
        s.chainHooks = Installed(Checkpoints::SetChainHooks, Checkpoints::CChainHooks());
        s.chainPeers = Installed(SetChainPeers, CChainPeers());
        return s;
    }

    void Restore() const
    {
        ::mapArgs = mapArgs;
        ::mapMultiArgs = mapMultiArgs;
        SelectParams(network);
        ClearDatadirCache();
        SetMockTime(nMockTime);
        ::fDebug = fDebug;
        ::fPrintToConsole = fPrintToConsole;
        ::fPrintToDebugLog = fPrintToDebugLog;
        ::fLogTimestamps = fLogTimestamps;
        ::fDaemon = fDaemon;
        ::fServer = fServer;
        ::fCommandLine = fCommandLine;
        ::fNoListen = fNoListen;
        ::fNameLookup = fNameLookup;
        ::nConnectTimeout = nConnectTimeout;
        ::fRequestShutdown = fRequestShutdown;
        ::fShutdownOnFailure = fShutdownOnFailure;
        ::strMiscWarning = strMiscWarning;
        ::nCoinbaseMaturity = nCoinbaseMaturity;
        ::nStakeTargetSpacing = nStakeTargetSpacing;
        ::nTargetSpacingWorkMax = nTargetSpacingWorkMax;
        ::bnProofOfStakeLimit = bnProofOfStakeLimit;
        ::bnProofOfStakeLimitV2 = bnProofOfStakeLimitV2;
        ::COINBASE_FLAGS = COINBASE_FLAGS;
        ::nCurrentBlockFile = nCurrentBlockFile;
        ::nBlockCommitInterval = nBlockCommitInterval;
        ::fReindex = fReindex;
        ::fUseFastIndex = fUseFastIndex;
        ::fImporting = fImporting;
        ::CheckpointsMode = checkpointsMode;
        CSyncCheckpoint::strMasterPrivKey = strMasterPrivKey;
        ::fHaveGUI = fHaveGUI;
        ::nNodeLifespan = nNodeLifespan;
        ::nMinerSleep = nMinerSleep;
        ::nTransactionFee = nTransactionFee;
        ::nMinimumInputValue = nMinimumInputValue;
        ::nReserveBalance = nReserveBalance;
        ::fWalletUnlockStakingOnly = fWalletUnlockStakingOnly;
        ::fConfChange = fConfChange;
        ::fMinimizeCoinAge = fMinimizeCoinAge;
        ::nRPCTimeoutMillis = nRPCTimeoutMillis;
        ::nRPCMaxIdleConnections = nRPCMaxIdleConnections;
        SetMaxInboundPeers(nMaxInboundPeers);
        SetTxDBHeldFilesLimit(nTxDBHeldFiles);
        {
            LOCK(cs_nWalletUnlockTime);
            ::nWalletUnlockTime = nWalletUnlockTime;
        }
        ::resendTimer = resendTimer;
        ::pwalletMain = pwalletMain;
        ::nAccountingEntryNumber = nAccountingEntryNumber;
        ::pMiningKey = pMiningKey;
        {
            LOCK(cs_main);
            ::mapBlockIndex = mapBlockIndex;
            ::pindexGenesisBlock = pindexGenesisBlock;
            ::pindexBest = pindexBest;
            ::pblockindexFBBHLast = pblockindexFBBHLast;
            ::nBestHeight = nBestHeight;
            ::hashBestChain = hashBestChain;
            ::nBestChainTrust = nBestChainTrust;
            ::nBestInvalidTrust = nBestInvalidTrust;
            ::nTimeBestReceived = nTimeBestReceived;
            if (nOrphanBlocks == 0)
                ClearOrphanBlocks();
            if (nStakeSeen == 0)
                ::setStakeSeen.clear();
            ::nLastBlockTx = nLastBlockTx;
            ::nLastBlockSize = nLastBlockSize;
            ::hashExtraNoncePrevBlock = hashExtraNoncePrevBlock;
            ::nLastCoinStakeSearchInterval = nLastCoinStakeSearchInterval;
            ::nLastCoinStakeSearchTime = nLastCoinStakeSearchTime;
            if (fMiningCachesEmpty)
                ClearMiningCaches();
            if (nOrphanTx == 0) {
                ::mapOrphanTransactions.clear();
                ::mapOrphanTransactionsByPrev.clear();
            }
            ::nLastRebroadcast = nLastRebroadcast;
        }
        if (nPooled == 0)
            mempool.clear();
        {
            LOCK(Checkpoints::cs_hashSyncCheckpoint);
            Checkpoints::hashSyncCheckpoint = hashSyncCheckpoint;
            Checkpoints::hashInvalidCheckpoint = hashInvalidCheckpoint;
        }
        {
            LOCK(cs_mapAlerts);
            ::mapAlerts = mapAlerts;
        }
        {
            LOCK(cs_vNodes);
            ::vNodes = vNodes;
        }
        ::pnodeSync = pnodeSync;
        ::nLocalServices = nLocalServices;
        {
            LOCK(CNode::cs_setBanned);
            CNode::setBanned = setBanned;
        }
        ::mapAlreadyAskedFor = mapAlreadyAskedFor;
        ::nLastAskForTime = nLastAskForTime;
        ::nNextAskedForSweep = nNextAskedForSweep;
        {
            LOCK(cs_mapRelay);
            ::mapRelay = mapRelay;
            ::vRelayExpiration = vRelayExpiration;
        }
        {
            LOCK(cs_mapLocalHost);
            ::mapLocalHost = mapLocalHost;
            for (int n = 0; n < NET_MAX; n++) {
                ::vfReachable[n] = vfReachable[n];
                ::vfLimited[n] = vfLimited[n];
            }
        }
        ::fDiscover = fDiscover;
        ClearProxies();
        for (int n = 0; n < NET_MAX; n++)
            if (vProxies[n].IsValid())
                SetProxy((Network)n, vProxies[n]);
        if (vProxies[NET_MAX].IsValid())
            SetNameProxy(vProxies[NET_MAX]);
        if (nAddrMan == 0 && addrman.size() != 0)
            addrman.Clear();
        if (nTimeOffset == 0 && GetTimeOffset() != 0)
            ResetTimeData();
        ::vhListenSocket = vhListenSocket;
        // A semaphore made since is freed; one that was there cannot come back
        // once replaced (the listener reports that).
        if (semOutbound == nullptr)
            ::semOutbound.reset();
        ::vNodesDisconnected = vNodesDisconnected;
        {
            LOCK(cs_vOneShots);
            ::vOneShots = vOneShots;
        }
        {
            LOCK(cs_vAddedNodes);
            ::vAddedNodes = vAddedNodes;
        }
        if (&FileIO() != pfileio)
            SetFileIO(pfileio);
        SetDiskSpaceFunc(pDiskSpace);
        SetImportBlockFunc(importBlock);
        SetRandBytesFunc(pRandBytes);
        SetKeyRandBytesFunc(pKeyRandBytes);
        SetAlertWarningsFunc(alertWarnings);
        SetTxDBEnv(ptxdbEnv);
        SetTxDBOrderedSync(fTxDBOrderedSync);
        SetTxDBFileOps(txdbFileOps);
        SetDBFaultHook(dbFaultHook);
        SetDBFileOps(dbFileOps);
        SetAddrDBFileOps(addrdbFileOps);
        SetSocketSendFunction(pSocketSend);
        SetNetSleepFunction(pNetSleep);
        SetNetConnectFunction(pNetConnect);
        SetUPnPGatewayFactory(pUPnPGateway);
        SetIfAddrsFunctions(ifAddrsFunctions.first, ifAddrsFunctions.second);
        SetAddrInfoFunctions(addrInfoFunctions.first, addrInfoFunctions.second);
        SetDeriveIterationsCalibrator(deriveIterations);
        Checkpoints::SetChainHooks(chainHooks);
        SetChainPeers(chainPeers);
    }

    // One line per difference between this snapshot and `after`, naming the
    // setting and both values; empty when they agree.
    std::vector<std::string> Diff(const CProcessState& after) const
    {
        std::vector<std::string> v;
        DiffMap(v, "mapArgs", mapArgs, after.mapArgs);
        DiffMap(v, "mapMultiArgs", mapMultiArgs, after.mapMultiArgs);
        Cmp(v, "selected network", (int)network, (int)after.network);
        Cmp(v, "mock time", nMockTime, after.nMockTime);
        Cmp(v, "fDebug", fDebug, after.fDebug);
        Cmp(v, "fPrintToConsole", fPrintToConsole, after.fPrintToConsole);
        Cmp(v, "fPrintToDebugLog", fPrintToDebugLog, after.fPrintToDebugLog);
        Cmp(v, "fLogTimestamps", fLogTimestamps, after.fLogTimestamps);
        Cmp(v, "fDaemon", fDaemon, after.fDaemon);
        Cmp(v, "fServer", fServer, after.fServer);
        Cmp(v, "fCommandLine", fCommandLine, after.fCommandLine);
        Cmp(v, "fNoListen", fNoListen, after.fNoListen);
        Cmp(v, "fNameLookup", fNameLookup, after.fNameLookup);
        Cmp(v, "nConnectTimeout", nConnectTimeout, after.nConnectTimeout);
        Cmp(v, "fRequestShutdown", fRequestShutdown, after.fRequestShutdown);
        Cmp(v, "fShutdownOnFailure", fShutdownOnFailure, after.fShutdownOnFailure);
        Cmp(v, "strMiscWarning", strMiscWarning, after.strMiscWarning);
        Cmp(v, "nCoinbaseMaturity", nCoinbaseMaturity, after.nCoinbaseMaturity);
        Cmp(v, "nStakeTargetSpacing", nStakeTargetSpacing, after.nStakeTargetSpacing);
        Cmp(v, "nTargetSpacingWorkMax", nTargetSpacingWorkMax, after.nTargetSpacingWorkMax);
        Cmp(v, "bnProofOfStakeLimit", bnProofOfStakeLimit.ToString(16), after.bnProofOfStakeLimit.ToString(16));
        Cmp(v, "bnProofOfStakeLimitV2", bnProofOfStakeLimitV2.ToString(16), after.bnProofOfStakeLimitV2.ToString(16));
        Cmp(v, "COINBASE_FLAGS", HexStr(COINBASE_FLAGS), HexStr(after.COINBASE_FLAGS));
        Cmp(v, "nCurrentBlockFile", nCurrentBlockFile, after.nCurrentBlockFile);
        Cmp(v, "nBlockCommitInterval", nBlockCommitInterval, after.nBlockCommitInterval);
        Cmp(v, "fReindex", fReindex, after.fReindex);
        Cmp(v, "fUseFastIndex", fUseFastIndex, after.fUseFastIndex);
        Cmp(v, "CheckpointsMode", (int)checkpointsMode, (int)after.checkpointsMode);
        Cmp(v, "checkpoint master key", strMasterPrivKey.empty() ? "unset" : "set",
            after.strMasterPrivKey.empty() ? "unset" : "set");
        Cmp(v, "fHaveGUI", fHaveGUI, after.fHaveGUI);
        Cmp(v, "nNodeLifespan", nNodeLifespan, after.nNodeLifespan);
        Cmp(v, "nMinerSleep", nMinerSleep, after.nMinerSleep);
        Cmp(v, "nTransactionFee", nTransactionFee, after.nTransactionFee);
        Cmp(v, "nMinimumInputValue", nMinimumInputValue, after.nMinimumInputValue);
        Cmp(v, "nReserveBalance", nReserveBalance, after.nReserveBalance);
        Cmp(v, "fWalletUnlockStakingOnly", fWalletUnlockStakingOnly, after.fWalletUnlockStakingOnly);
        Cmp(v, "fConfChange", fConfChange, after.fConfChange);
        Cmp(v, "fMinimizeCoinAge", fMinimizeCoinAge, after.fMinimizeCoinAge);
        Cmp(v, "nRPCTimeoutMillis", nRPCTimeoutMillis, after.nRPCTimeoutMillis);
        Cmp(v, "nRPCMaxIdleConnections", nRPCMaxIdleConnections, after.nRPCMaxIdleConnections);
        Cmp(v, "inbound peer cap", nMaxInboundPeers, after.nMaxInboundPeers);
        Cmp(v, "block store's held tables", nTxDBHeldFiles, after.nTxDBHeldFiles);
        Cmp(v, "nWalletUnlockTime", nWalletUnlockTime, after.nWalletUnlockTime);
        Cmp(v, "wallet rebroadcast time", resendTimer.nNextTime, after.resendTimer.nNextTime);
        Cmp(v, "wallet last rebroadcast", resendTimer.nLastTime, after.resendTimer.nLastTime);
        Cmp(v, "pwalletMain", (const void*)pwalletMain, (const void*)after.pwalletMain);
        Cmp(v, "nAccountingEntryNumber", nAccountingEntryNumber, after.nAccountingEntryNumber);
        Cmp(v, "wallet environment open", fWalletEnvOpen, after.fWalletEnvOpen);
        Cmp(v, "pMiningKey", (const void*)pMiningKey, (const void*)after.pMiningKey);
        CmpSize(v, "mapBlockIndex", mapBlockIndex == after.mapBlockIndex, mapBlockIndex.size(),
                after.mapBlockIndex.size());
        Cmp(v, "pindexGenesisBlock", (const void*)pindexGenesisBlock, (const void*)after.pindexGenesisBlock);
        Cmp(v, "pindexBest", (const void*)pindexBest, (const void*)after.pindexBest);
        Cmp(v, "pblockindexFBBHLast", (const void*)pblockindexFBBHLast, (const void*)after.pblockindexFBBHLast);
        Cmp(v, "nBestHeight", nBestHeight, after.nBestHeight);
        Cmp(v, "hashBestChain", hashBestChain.ToString(), after.hashBestChain.ToString());
        Cmp(v, "nBestChainTrust", nBestChainTrust.ToString(), after.nBestChainTrust.ToString());
        Cmp(v, "nBestInvalidTrust", nBestInvalidTrust.ToString(), after.nBestInvalidTrust.ToString());
        Cmp(v, "nTimeBestReceived", nTimeBestReceived, after.nTimeBestReceived);
        CmpSize(v, "orphan blocks", nOrphanBlocks == after.nOrphanBlocks, nOrphanBlocks, after.nOrphanBlocks);
        CmpSize(v, "setStakeSeen", nStakeSeen == after.nStakeSeen, nStakeSeen, after.nStakeSeen);
        CmpSize(v, "memory pool", nPooled == after.nPooled, nPooled, after.nPooled);
        Cmp(v, "nLastBlockTx", nLastBlockTx, after.nLastBlockTx);
        Cmp(v, "nLastBlockSize", nLastBlockSize, after.nLastBlockSize);
        Cmp(v, "extra-nonce previous block", hashExtraNoncePrevBlock.ToString(),
            after.hashExtraNoncePrevBlock.ToString());
        Cmp(v, "nLastCoinStakeSearchInterval", nLastCoinStakeSearchInterval, after.nLastCoinStakeSearchInterval);
        Cmp(v, "nLastCoinStakeSearchTime", nLastCoinStakeSearchTime, after.nLastCoinStakeSearchTime);
        Cmp(v, "mining caches empty", fMiningCachesEmpty, after.fMiningCachesEmpty);
        CmpSize(v, "orphan transactions", nOrphanTx == after.nOrphanTx, nOrphanTx, after.nOrphanTx);
        Cmp(v, "nLastRebroadcast", nLastRebroadcast, after.nLastRebroadcast);
        Cmp(v, "hashSyncCheckpoint", hashSyncCheckpoint.ToString(), after.hashSyncCheckpoint.ToString());
        Cmp(v, "hashInvalidCheckpoint", hashInvalidCheckpoint.ToString(), after.hashInvalidCheckpoint.ToString());
        CmpSize(v, "mapAlerts", SameKeys(mapAlerts, after.mapAlerts), mapAlerts.size(), after.mapAlerts.size());
        CmpSize(v, "vNodes", vNodes == after.vNodes, vNodes.size(), after.vNodes.size());
        Cmp(v, "pnodeSync", (const void*)pnodeSync, (const void*)after.pnodeSync);
        Cmp(v, "nLocalServices", nLocalServices, after.nLocalServices);
        CmpSize(v, "setBanned", SameMap(setBanned, after.setBanned), setBanned.size(), after.setBanned.size());
        CmpSize(v, "mapAlreadyAskedFor", SameMap(mapAlreadyAskedFor, after.mapAlreadyAskedFor), mapAlreadyAskedFor.size(),
                after.mapAlreadyAskedFor.size());
        Cmp(v, "nLastAskForTime", nLastAskForTime, after.nLastAskForTime);
        Cmp(v, "nNextAskedForSweep", nNextAskedForSweep, after.nNextAskedForSweep);
        CmpSize(v, "mapRelay", SameKeys(mapRelay, after.mapRelay) && SameExpiry(after.vRelayExpiration),
                mapRelay.size(), after.mapRelay.size());
        CmpSize(v, "mapLocalHost", SameLocalHosts(mapLocalHost, after.mapLocalHost), mapLocalHost.size(),
                after.mapLocalHost.size());
        Cmp(v, "vfReachable", Flags(vfReachable), Flags(after.vfReachable));
        Cmp(v, "vfLimited", Flags(vfLimited), Flags(after.vfLimited));
        Cmp(v, "fDiscover", fDiscover, after.fDiscover);
        Cmp(v, "proxies", Proxies(vProxies), Proxies(after.vProxies));
        Cmp(v, "address manager entries", nAddrMan, after.nAddrMan);
        Cmp(v, "peer time offset", nTimeOffset, after.nTimeOffset);
        Cmp(v, "fImporting", fImporting, after.fImporting);
        CmpSize(v, "vhListenSocket", vhListenSocket == after.vhListenSocket, vhListenSocket.size(),
                after.vhListenSocket.size());
        Cmp(v, "semOutbound", (const void*)semOutbound, (const void*)after.semOutbound);
        CmpSize(v, "vNodesDisconnected", vNodesDisconnected == after.vNodesDisconnected, vNodesDisconnected.size(),
                after.vNodesDisconnected.size());
        CmpSize(v, "vOneShots", vOneShots == after.vOneShots, vOneShots.size(), after.vOneShots.size());
        CmpSize(v, "vAddedNodes", vAddedNodes == after.vAddedNodes, vAddedNodes.size(), after.vAddedNodes.size());
        CmpSeam(v, "file seam", pfileio == after.pfileio);
        CmpSeam(v, "disk space seam", pDiskSpace == after.pDiskSpace);
        CmpSeam(v, "block import seam", SameFunction(importBlock, after.importBlock));
        CmpSeam(v, "random bytes seam", pRandBytes == after.pRandBytes);
        CmpSeam(v, "key random bytes seam", pKeyRandBytes == after.pKeyRandBytes);
        CmpSeam(v, "alert warnings seam", !alertWarnings == !after.alertWarnings);
        CmpSeam(v, "transaction database environment", ptxdbEnv == after.ptxdbEnv);
        Cmp(v, "ordered syncs of the transaction database", fTxDBOrderedSync, after.fTxDBOrderedSync);
        CmpSeam(v, "wallet database fault hook", !dbFaultHook == !after.dbFaultHook);
        CmpSeam(v, "socket send seam", pSocketSend == after.pSocketSend);
        CmpSeam(v, "network sleep seam", pNetSleep == after.pNetSleep);
        CmpSeam(v, "network connect seam", pNetConnect == after.pNetConnect);
        CmpSeam(v, "port-mapping gateway seam", pUPnPGateway == after.pUPnPGateway);
        CmpSeam(v, "interface list seam", ifAddrsFunctions == after.ifAddrsFunctions);
        CmpSeam(v, "resolver seam", addrInfoFunctions == after.addrInfoFunctions);
        CmpSeam(v, "passphrase calibration seam", !deriveIterations == !after.deriveIterations);
        CmpSeam(v, "chain hooks", !chainHooks.SetBestChain == !after.chainHooks.SetBestChain &&
                                      !chainHooks.FindOrphan == !after.chainHooks.FindOrphan);
        CmpSeam(v, "chain's peer interface", !chainPeers.Misbehaving == !after.chainPeers.Misbehaving &&
                                                 !chainPeers.AskFor == !after.chainPeers.AskFor &&
                                                 !chainPeers.PushGetBlocks == !after.chainPeers.PushGetBlocks &&
                                                 !chainPeers.AnnounceBlock == !after.chainPeers.AnnounceBlock &&
                                                 !chainPeers.RelayCheckpoint == !after.chainPeers.RelayCheckpoint);
        return v;
    }

private:
    // The seam that set installs now: swapped out for dflt and back in.
    template <typename Set, typename T>
    static T Installed(Set set, const T& dflt)
    {
        T current = set(dflt);
        set(current);
        return current;
    }

    template <typename T>
    static std::string Text(const T& x)
    {
        std::ostringstream os;
        os << x;
        return os.str();
    }
    static std::string Text(const std::string& s) { return "\"" + s + "\""; }
    static std::string Text(const char* psz) { return psz; }
    static std::string Text(const std::vector<std::string>& v)
    {
        std::string s = "[";
        for (size_t i = 0; i < v.size(); i++)
            s += (i ? ", " : "") + Text(v[i]);
        return s + "]";
    }

    template <typename T>
    static void Cmp(std::vector<std::string>& v, const char* pszName, const T& before, const T& after)
    {
        if (!(before == after))
            v.push_back(std::string(pszName) + ": " + Text(before) + " -> " + Text(after));
    }
    // A table that cannot be printed: its size before and after.
    static void CmpSize(std::vector<std::string>& v, const char* pszName, bool fSame, size_t nBefore, size_t nAfter)
    {
        if (!fSame)
            v.push_back(std::string(pszName) + ": changed (" + Text(nBefore) + " -> " + Text(nAfter) + " entries)");
    }
    template <typename M>
    static bool SameKeys(const M& a, const M& b)
    {
        if (a.size() != b.size())
            return false;
        for (auto ita = a.begin(), itb = b.begin(); ita != a.end(); ++ita, ++itb)
            if (ita->first < itb->first || itb->first < ita->first)
                return false;
        return true;
    }
    // Keys compared as the map orders them, values with ==.
    template <typename M>
    static bool SameMap(const M& a, const M& b)
    {
        if (!SameKeys(a, b))
            return false;
        for (auto ita = a.begin(), itb = b.begin(); ita != a.end(); ++ita, ++itb)
            if (!(ita->second == itb->second))
                return false;
        return true;
    }
    bool SameExpiry(const std::deque<std::pair<int64, CInv> >& v) const
    {
        if (v.size() != vRelayExpiration.size())
            return false;
        for (size_t i = 0; i < v.size(); i++)
            if (v[i].first != vRelayExpiration[i].first || v[i].second < vRelayExpiration[i].second ||
                vRelayExpiration[i].second < v[i].second)
                return false;
        return true;
    }
    static bool SameLocalHosts(const std::map<CNetAddr, LocalServiceInfo>& a,
                               const std::map<CNetAddr, LocalServiceInfo>& b)
    {
        if (!SameKeys(a, b))
            return false;
        for (auto ita = a.begin(), itb = b.begin(); ita != a.end(); ++ita, ++itb)
            if (ita->second.nScore != itb->second.nScore || ita->second.nPort != itb->second.nPort)
                return false;
        return true;
    }
    static std::vector<std::string> Proxies(const std::vector<CService>& v)
    {
        std::vector<std::string> vText;
        for (const CService& proxy : v)
            vText.push_back(proxy.IsValid() ? proxy.ToString() : "");
        return vText;
    }
    static std::string Flags(const std::vector<bool>& v)
    {
        std::string s;
        for (bool f : v)
            s += f ? '1' : '0';
        return s;
    }
    static void CmpSeam(std::vector<std::string>& v, const char* pszName, bool fSame)
    {
        if (!fSame)
            v.push_back(std::string(pszName) + ": replaced and not put back");
    }
    template <typename M>
    static void DiffMap(std::vector<std::string>& v, const char* pszName, const M& before, const M& after)
    {
        for (const auto& item : before) {
            auto it = after.find(item.first);
            if (it == after.end())
                v.push_back(std::string(pszName) + "[" + item.first + "]: " + Text(item.second) + " -> absent");
            else if (!(it->second == item.second))
                v.push_back(std::string(pszName) + "[" + item.first + "]: " + Text(item.second) + " -> " +
                            Text(it->second));
        }
        for (const auto& item : after)
            if (!before.count(item.first))
                v.push_back(std::string(pszName) + "[" + item.first + "]: absent -> " + Text(item.second));
    }
    // Two import consumers are known to be the same only when both are the
    // same plain function (the default is one).
    static bool SameFunction(const ImportBlockFunc& a, const ImportBlockFunc& b)
    {
        typedef bool (*Plain)(CBlock&);
        const Plain* pa = a.target<Plain>();
        const Plain* pb = b.target<Plain>();
        return pa != nullptr && pb != nullptr && *pa == *pb;
    }
};

// Snapshot now, restore at the end of the scope.
class CStateGuard
{
public:
    CStateGuard() : saved(CProcessState::Capture()) {}
    ~CStateGuard() { saved.Restore(); }
    CStateGuard(const CStateGuard&) = delete;
    CStateGuard& operator=(const CStateGuard&) = delete;

    const CProcessState& Saved() const { return saved; }

private:
    CProcessState saved;
};

// Empties the peer network's tables: the ban list, the request table and its
// clocks, the relay map, our own addresses and network flags (discovery on),
// the sync peer and the peer table (its peers are not freed: their owners do
// that).
inline void ResetNetState()
{
    {
        LOCK(CNode::cs_setBanned);
        CNode::setBanned.clear();
    }
    mapAlreadyAskedFor.clear();
    nLastAskForTime = 0;
    nNextAskedForSweep = 0;
    {
        LOCK(cs_mapRelay);
        mapRelay.clear();
        vRelayExpiration.clear();
    }
    {
        LOCK(cs_mapLocalHost);
        mapLocalHost.clear();
        for (int n = 0; n < NET_MAX; n++)
            vfReachable[n] = vfLimited[n] = false;
    }
    fDiscover = true;
    pnodeSync = nullptr;
    {
        LOCK(cs_vNodes);
        vNodes.clear();
    }
}

} // namespace testutil

#endif // KOVRELD_TESTS_TEST_STATE_H
