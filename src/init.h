// init.h - start-up and shutdown of the node.
//
// Owns:
//  - the shutdown request: fRequestShutdown, raised by StartShutdown and by
//    the SIGTERM/SIGINT handler, polled by the main thread (entry point);
//  - the start-up sequence AppInit2, which brings the subsystems up in a
//    fixed order, and the shutdown sequence Shutdown, which stops them in
//    the reverse sense;
//  - the lock on the data directory (".lock"), taken by AppInit2 and held
//    until the process ends;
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
#include <string>

namespace boost {
class thread_group;
} // namespace boost

// The process-wide shutdown request; false at start, never reset.
extern std::atomic<bool> fRequestShutdown;

// Raises the shutdown request. Safe from any thread.
void StartShutdown();
// Whether a shutdown has been requested.
bool ShutdownRequested();

// Signal handlers installed by AppInit2: SIGTERM and SIGINT request a
// shutdown; SIGHUP only makes the debug log reopen its file at its next write.
void HandleSIGTERM(int);
void HandleSIGHUP(int);

// The start-up sequence. Long-lived threads are created in threadGroup.
// Returns true when the node runs, false after a failed step (reported
// through the user-interface hub); steps already done are not undone here,
// the caller interrupts and joins threadGroup and runs Shutdown.
bool AppInit2(boost::thread_group& threadGroup);

// The shutdown sequence; runs after threadGroup has been interrupted and
// joined, also after a failed start-up. Every step tolerates a component
// that never started. Files of the data directory (the pid file) are only
// touched when this process holds the data-directory lock.
void Shutdown();

// The option text printed after the usage lines of "-?" / "--help".
std::string HelpMessage();

#endif // KOVRELD_INIT_H
