// init.h - start-up and shutdown of the node.
//
// Owns:
//  - the shutdown request: fRequestShutdown, raised by StartShutdown and by
//    the SIGTERM/SIGINT handler, polled by the main thread (entry point);
//  - the start-up sequence AppInit2, which brings the subsystems up in a
//    fixed order, and the shutdown sequence Shutdown, which stops them;
//  - the record of how far start-up came, which tells Shutdown which files
//    of the data directory are this process's to write or remove;
//  - the lock on the data directory (".lock"), taken by AppInit2 and held
//    until the process ends;
//  - the settings that start-up reads from options into globals (below);
//  - the option help text.
//
// Threads and locks: AppInit2 and Shutdown run in the main thread only.
// fRequestShutdown is a lock-free atomic flag, so it may be set from a signal
// handler or any thread and read without a lock; its only transition is
// false -> true. Shutdown guards itself with a function-static lock that it
// only tries: a call that overlaps a running shutdown logs its first line
// and returns.
//
// Callers must not:
//  - call AppInit2 more than once per process, or from a thread other than
//    the main one (it installs signal handlers and selects the network);
//  - expect StartShutdown to stop anything by itself: it only raises the
//    request, which the main thread acts on within 200 ms.
#ifndef KOVRELD_INIT_H
#define KOVRELD_INIT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace boost {
class thread_group;
} // namespace boost

class CWallet;

// The process-wide shutdown request; false at start, never reset.
extern std::atomic<bool> fRequestShutdown;
// Set together with the shutdown request when a failure forces the stop (a
// block or database write failed, the disk is full): the process then exits
// with 1. False at start, never reset.
extern std::atomic<bool> fShutdownOnFailure;

// The loaded wallet; null until start-up loads one, and with -disablewallet.
// Deleted by Shutdown.
extern CWallet* pwalletMain;

// ---------------------------------------------------------------------------
// Settings that start-up reads from options. Written once by AppInit2 before
// any other thread runs; read without a lock afterwards.

// -addrlifespan, days (default 7): how old an address may be and still be
// handed to a peer that asks for addresses.
extern uint32_t nNodeLifespan;
// -addrlifespan (default 7) held in [0, 4294967295]: a value outside is
// taken as the nearer bound instead of wrapping round.
uint32_t NodeLifespanArg();
// nNodeLifespan in seconds. Computed in 64 bits: the product overflows 32
// bits from 49,711 days on, which would turn a long lifespan into a short
// one.
int64_t NodeLifespanSeconds();
// -minersleep, milliseconds (default 500): the staking thread's pause after
// an attempt that found nothing.
extern uint32_t nMinerSleep;
// The wallet's own settings (-paytxfee, -mininput, -reservebalance,
// -confchange, -minimizecoinage) are globals of the wallet module (wallet.h).

// ---------------------------------------------------------------------------
// Shutdown request

// Raises the shutdown request. Safe from any thread.
void StartShutdown();
// Raises the shutdown request for a failure: the exit code becomes 1. Safe
// from any thread.
void StartShutdownOnFailure();
// Whether a shutdown has been requested.
bool ShutdownRequested();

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
// the caller interrupts and joins threadGroup and runs Shutdown.
bool AppInit2(boost::thread_group& threadGroup,
              const std::function<void()>& fnDataDirLocked = std::function<void()>());

// The shutdown sequence; runs after threadGroup has been interrupted and
// joined, also after a failed start-up. Every step tolerates a component
// that never started, and the data directory's files are only written or
// removed when start-up had taken them over: the pid file only while this
// process holds the data-directory lock, the peers file only once start-up
// has read it.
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

// The option text printed after the usage lines of "-?" / "--help".
std::string HelpMessage();

#endif // KOVRELD_INIT_H
