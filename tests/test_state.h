// test_state.h - the process-wide state that tests and benchmarks change:
// a snapshot of it, a comparison, and a guard that puts it back.
//
// The state: the option maps, the selected network (and with it the data
// directory cache), the mock time, the log and process flags, the chain's
// tunable constants, the block-file and checkpoint settings, the shutdown
// request and warning text, and the replaceable seams (files, disk space,
// block import, randomness, alert warnings, the transaction database's
// environment and file operations; the last are put back but cannot be
// compared).
//
// CStateGuard takes a snapshot when it is made and restores it when it ends:
// every fixture and benchmark that changes any of this holds one (declared
// before the members that depend on the changed state, so that it ends
// last). The unit tests' listener (test_main.cpp) compares the state after
// each test with the state before it, fails a test that left it changed and
// restores it. Not for concurrent use. Free of GoogleTest so that benchmarks
// can use it too.
//
// To cover a new process-wide setting: add a field, fill it in Capture, put
// it back in Restore and name it in Diff.
#ifndef KOVRELD_TESTS_TEST_STATE_H
#define KOVRELD_TESTS_TEST_STATE_H

#include "bignum.h"
#include "chainparams.h"
#include "checkpoints.h"
#include "fileio.h"
#include "init.h"
#include "key.h"
#include "main.h"
#include "netbase.h"
#include "script.h"
#include "txdb-leveldb.h"
#include "util.h"

#include <map>
#include <sstream>
#include <string>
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
    std::string strMiscWarning;
    // Chain constants and settings.
    int nCoinbaseMaturity = 0;
    unsigned int nStakeTargetSpacing = 0;
    int64 nTargetSpacingWorkMax = 0;
    CBigNum bnProofOfStakeLimit, bnProofOfStakeLimitV2;
    CScript COINBASE_FLAGS;
    unsigned int nCurrentBlockFile = 0;
    bool fReindex = false, fUseFastIndex = false;
    Checkpoints::CPMode checkpointsMode = Checkpoints::STRICT;
    std::string strMasterPrivKey;
    // Seams.
    CFileIO* pfileio = nullptr;
    DiskSpaceFunc pDiskSpace = nullptr;
    ImportBlockFunc importBlock;
    RandBytesFunc pRandBytes = nullptr;
    KeyRandBytesFunc pKeyRandBytes = nullptr;
    AlertWarningsFunc alertWarnings;
    leveldb::Env* ptxdbEnv = nullptr;
    CTxDBFileOps txdbFileOps;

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
        s.strMiscWarning = ::strMiscWarning;
        s.nCoinbaseMaturity = ::nCoinbaseMaturity;
        s.nStakeTargetSpacing = ::nStakeTargetSpacing;
        s.nTargetSpacingWorkMax = ::nTargetSpacingWorkMax;
        s.bnProofOfStakeLimit = ::bnProofOfStakeLimit;
        s.bnProofOfStakeLimitV2 = ::bnProofOfStakeLimitV2;
        s.COINBASE_FLAGS = ::COINBASE_FLAGS;
        s.nCurrentBlockFile = ::nCurrentBlockFile;
        s.fReindex = ::fReindex;
        s.fUseFastIndex = ::fUseFastIndex;
        s.checkpointsMode = ::CheckpointsMode;
        s.strMasterPrivKey = CSyncCheckpoint::strMasterPrivKey;
        s.pfileio = Installed(SetFileIO, (CFileIO*)nullptr);
        s.pDiskSpace = Installed(SetDiskSpaceFunc, (DiskSpaceFunc) nullptr);
        s.importBlock = Installed(SetImportBlockFunc, ImportBlockFunc());
        s.pRandBytes = Installed(SetRandBytesFunc, (RandBytesFunc) nullptr);
        s.pKeyRandBytes = Installed(SetKeyRandBytesFunc, (KeyRandBytesFunc) nullptr);
        s.alertWarnings = Installed(SetAlertWarningsFunc, AlertWarningsFunc());
        s.ptxdbEnv = Installed(SetTxDBEnv, (leveldb::Env*)nullptr);
        s.txdbFileOps = Installed(SetTxDBFileOps, DefaultTxDBFileOps());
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
        ::strMiscWarning = strMiscWarning;
        ::nCoinbaseMaturity = nCoinbaseMaturity;
        ::nStakeTargetSpacing = nStakeTargetSpacing;
        ::nTargetSpacingWorkMax = nTargetSpacingWorkMax;
        ::bnProofOfStakeLimit = bnProofOfStakeLimit;
        ::bnProofOfStakeLimitV2 = bnProofOfStakeLimitV2;
        ::COINBASE_FLAGS = COINBASE_FLAGS;
        ::nCurrentBlockFile = nCurrentBlockFile;
        ::fReindex = fReindex;
        ::fUseFastIndex = fUseFastIndex;
        ::CheckpointsMode = checkpointsMode;
        CSyncCheckpoint::strMasterPrivKey = strMasterPrivKey;
        SetFileIO(pfileio);
        SetDiskSpaceFunc(pDiskSpace);
        SetImportBlockFunc(importBlock);
        SetRandBytesFunc(pRandBytes);
        SetKeyRandBytesFunc(pKeyRandBytes);
        SetAlertWarningsFunc(alertWarnings);
        SetTxDBEnv(ptxdbEnv);
        SetTxDBFileOps(txdbFileOps);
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
        Cmp(v, "strMiscWarning", strMiscWarning, after.strMiscWarning);
        Cmp(v, "nCoinbaseMaturity", nCoinbaseMaturity, after.nCoinbaseMaturity);
        Cmp(v, "nStakeTargetSpacing", nStakeTargetSpacing, after.nStakeTargetSpacing);
        Cmp(v, "nTargetSpacingWorkMax", nTargetSpacingWorkMax, after.nTargetSpacingWorkMax);
        Cmp(v, "bnProofOfStakeLimit", bnProofOfStakeLimit.ToString(16), after.bnProofOfStakeLimit.ToString(16));
        Cmp(v, "bnProofOfStakeLimitV2", bnProofOfStakeLimitV2.ToString(16), after.bnProofOfStakeLimitV2.ToString(16));
        Cmp(v, "COINBASE_FLAGS", HexStr(COINBASE_FLAGS), HexStr(after.COINBASE_FLAGS));
        Cmp(v, "nCurrentBlockFile", nCurrentBlockFile, after.nCurrentBlockFile);
        Cmp(v, "fReindex", fReindex, after.fReindex);
        Cmp(v, "fUseFastIndex", fUseFastIndex, after.fUseFastIndex);
        Cmp(v, "CheckpointsMode", (int)checkpointsMode, (int)after.checkpointsMode);
        Cmp(v, "checkpoint master key", strMasterPrivKey.empty() ? "unset" : "set",
            after.strMasterPrivKey.empty() ? "unset" : "set");
        CmpSeam(v, "file seam", pfileio == after.pfileio);
        CmpSeam(v, "disk space seam", pDiskSpace == after.pDiskSpace);
        CmpSeam(v, "block import seam", SameFunction(importBlock, after.importBlock));
        CmpSeam(v, "random bytes seam", pRandBytes == after.pRandBytes);
        CmpSeam(v, "key random bytes seam", pKeyRandBytes == after.pKeyRandBytes);
        CmpSeam(v, "alert warnings seam", !alertWarnings == !after.alertWarnings);
        CmpSeam(v, "transaction database environment", ptxdbEnv == after.ptxdbEnv);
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

} // namespace testutil

#endif // KOVRELD_TESTS_TEST_STATE_H
