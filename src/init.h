// init.h - start-up and shutdown of the node.
//
// Owns:
//  - the signal handlers: SIGTERM/SIGINT raise the shutdown request (which
//    lives in util.h, so every layer may raise it), polled by the main
//    thread (entry point);
//  - the start-up sequence AppInit2, which brings the subsystems up in a
//    fixed order, and the shutdown sequence Shutdown, which stops them;
//  - the record of how far start-up came, which tells Shutdown which files
//    of the data directory are this process's to write or remove;
//  - the decision, when the wallet's database environment does not open,
//    whether its log directory may be moved aside (only for a log the
//    library cannot read; never for a cause outside it, such as a lack of
//    space, a failing device or a refused permission: the log then holds
//    what the wallet file lacks);
//  - the descriptor limit: first of all, before anything in the data
//    directory is made or opened (the lock file, the network's directory,
//    the log) and before the server says it starts, the soft limit is
//    raised toward what the node may use and a start below
//    DescriptorsNeeded is refused, touching nothing; what the limit gives
//    beyond the need is shared out (ShareDescriptors) into the caps of the
//    block store's held tables, the RPC server's idle connections and the
//    inbound peers;
//  - the lock on the data directory (".lock"), taken by AppInit2 and held
//    until the process ends; until AppInit2 has taken it, nothing is written
//    into the data directory (the log's lines wait, and are dropped when
//    another process holds the lock);
//  - the option help text.
// It owns none of the settings it reads from options: AppInit2 writes them
// into the globals of the modules that use them (listed below).
//
// Threads and locks: AppInit2 and Shutdown run in the main thread only.
// The signal handlers only store into lock-free atomic flags. Shutdown
// guards itself with a function-static lock that it
// only tries: a call that overlaps a running shutdown logs its first line
// and returns.
//
// Callers must not:
//  - call AppInit2 more than once per process, or from a thread other than
//    the main one (it installs signal handlers and selects the network).
#ifndef KOVRELD_INIT_H
#define KOVRELD_INIT_H

#include <cstdint>
#include <functional>
#include <string>

namespace boost {
class thread_group;
} // namespace boost

// The settings that start-up reads from options live with the module that
// uses them, written once by AppInit2 before any other thread runs and read
// without a lock afterwards:
//  - wallet.h: the loaded wallet (pwalletMain), nTransactionFee,
//    nMinimumInputValue, nReserveBalance, fConfChange, fMinimizeCoinAge;
//  - miner.h: the staking pause nMinerSleep;
//  - main_net.h: the address lifespan nNodeLifespan;
//  - main.h: fUseFastIndex, and the script-check workers
//    (StartScriptCheckThreads with DefaultScriptCheckThreads);
//  - checkpoints.h: the checkpoint policy CheckpointsMode;
//  - util.h: the log switches (fDebug, fPrintToConsole, fLogTimestamps),
//    fServer, fDaemon, fNoListen;
//  - netbase.h: the connect time-out nConnectTimeout and fNameLookup;
//    net.h: fDiscover.

// ---------------------------------------------------------------------------
// Signal handlers

// Signal handlers installed by AppInit2: SIGTERM and SIGINT request a
// shutdown; SIGHUP only makes the debug log reopen its file at its next write.
// Both only store into a lock-free atomic flag.
void HandleSIGTERM(int);
void HandleSIGHUP(int);

// ---------------------------------------------------------------------------
// Start-up and shutdown sequences

// The start-up sequence. Long-lived threads are created in threadGroup.
// fnDataDirLocked, when set, is called once, right after this process has
// taken the data-directory lock (the forked child of -daemon writes its pid
// file there); it is not called when start-up ends before the lock.
// Returns true when the node runs, false after a failed step (reported
// through the user-interface hub); steps already done are not undone here,
// the caller interrupts and joins threadGroup and runs Shutdown. A step
// that requested a shutdown (a write that failed stops the node, the RPC
// server that cannot start asks for one) ends start-up at the next check:
// nothing more is started, and "Done loading" is not reported.
// The file descriptors a start needs at least, from the options: the
// process's own files, the wallet environment (its recovery included;
// none with -disablewallet), the block database and block files, the
// listening sockets (none for peers with -listen=0), the RPC server with
// the clients its workers serve at once and one idle connection (while
// fServer), the outbound peers (the outbound slots -maxconnections gives,
// and each -connect destination), and a margin.
int DescriptorsNeeded();

// How the descriptors of a limit are shared out (ShareDescriptors).
struct CDescriptorShares {
    // The need (DescriptorsNeeded) and the need with the inherited
    // descriptors and every share at its full size: the soft limit is
    // raised toward the latter.
    int nNeeded = 0;
    uint64_t nWanted = 0;
    // The limit gives at least the need; the shares below are set only then.
    bool fEnough = false;
    // Block store table files held open (full size TXDB_HELD_FILES_DEFAULT).
    int nHeldTables = 0;
    // RPC connections that may wait idle, the one in the need included (full
    // size DEFAULT_RPC_IDLE_CONNECTIONS; 0 without the RPC server).
    int nRPCIdle = 0;
    // Inbound peers (full size -maxconnections minus the outbound slots; 0
    // with -listen=0).
    int nInbound = 0;
};
// Shares nLimit descriptors out from the options (read like
// DescriptorsNeeded): the need first, then room for nInherited descriptors
// the process was started with beyond standard input, output and error
// (they count against the limit; the need alone decides whether it is
// enough); of what is left, the held tables and
// the idle RPC connections each take up to a quarter, the inbound peers up
// to what remains, and what the peers leave goes to the idle connections,
// then the tables, each up to its full size. So whatever the peers and the
// RPC clients do, the need stays free.
CDescriptorShares ShareDescriptors(uint64_t nLimit, int nInherited = 0);

bool AppInit2(boost::thread_group& threadGroup,
              const std::function<void()>& fnDataDirLocked = std::function<void()>());

// The shutdown sequence; runs after threadGroup has been interrupted and
// joined, also after a failed start-up. Every step tolerates a component
// that never started, and the data directory's files are only written or
// removed when start-up had taken them over: the pid file only while this
// process holds the data-directory lock, the peers file only once start-up
// has read it. The wallet's best chain is not recorded after a failure
// stopped the node (a wallet write may have failed). A wallet file that
// cannot be detached, or a log removal asked for after an encryption that
// cannot be carried out, is reported and makes the run end as failed.
void Shutdown();

// Steps of AppInit2 that depend on the options alone, callable by themselves
// (tests). Both read and write the option maps and process-wide globals.
//
// The logged parameter interactions: an option implied by another is set,
// unless given, and each such setting is logged.
void InitParameterInteraction();
// Debug flags, deprecated and refused options, the RPC server switch, the
// log switches, -disablewallet, the connect time-out and the wallet amounts
// and switches. Errors and warnings go through the user-interface hub;
// false after an error.
bool InitOptionChecks();
// Whether a -wallet value names a plain file of the data directory: no
// directory part, and not a name of a directory ("", ".", "..").
bool IsWalletFileNameLocal(const std::string& strWalletFile);
// Opens the wallet's database environment (bitdb) on the network's data
// directory. An open that fails for a system error (CDBEnv::
// GetOpenSystemError: a lack of space, a failing device, a permission the
// file system refuses) is reported with its cause, and nothing is moved:
// the log holds what the wallet file may lack. Only when the library fails
// for a reason of its own (a log it cannot recover from) is "database"
// moved aside to "database.<time>.bak" (its path in strMovedLogRet, empty
// when nothing was moved) and the open tried once more; the move is
// reported, naming that directory. False after an error was reported.
bool OpenWalletEnvironment(std::string& strMovedLogRet);
// Verifies the wallet file strWalletFileName, when it exists, in the open
// environment, salvaging a damaged one (a warning when records were kept;
// an error when none could be, naming strMovedLog, where an unreadable log
// went, unless empty). A file the system does not let the library read (a
// refused permission, a lack of descriptors, a failing device) is no
// damage: an error with the cause, nothing moved or changed. False after
// an error was reported.
bool VerifyWalletFile(const std::string& strWalletFileName, const std::string& strDataDir,
                      const std::string& strMovedLog);

// The option text printed after the usage lines of "-?" / "--help".
std::string HelpMessage();

#endif // KOVRELD_INIT_H
