// noui.h - the daemon's console handlers for the user-interface hub.
//
// Owns: three handlers private to noui.cpp. A message (ThreadSafeMessageBox)
// is logged (unless marked SECURE) and printed to standard error as
// "<caption>: <message>", or as the message alone when it already begins
// with "<caption>: " (one "Error: " per line); a fee
// question (ThreadSafeAskFee) is always answered yes; a start-up message
// (InitMessage) is only logged. The other signals stay without handlers.
//
// The handlers take no lock beyond the log's, so they may run on any thread,
// including one that holds node locks.
//
// Call noui_connect exactly once, first thing in the entry point: every call
// connects another copy of each handler, and they are never disconnected.
#ifndef KOVRELD_NOUI_H
#define KOVRELD_NOUI_H

// Connects the console handlers to uiInterface.
void noui_connect();

#endif // KOVRELD_NOUI_H
