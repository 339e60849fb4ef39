// ui_interface.h - the user-interface signal hub.
//
// Owns: the type CClientUIInterface and the declaration of the one hub,
// `uiInterface`, through which the core shows messages, asks whether a fee
// may be paid, reports start-up progress, asks for URIs to be handled,
// translates texts and announces changes of the connection count and of the
// alerts. The core never talks to a user any other way.
//
// Locking: each signal is guarded by the signal library's own mutex; raising
// a signal runs its handlers synchronously on the raising thread, possibly
// while the raiser holds its own locks (the clock warning is raised under
// cs_nTimeOffset). Handlers must therefore not take node locks that could
// invert the lock order, and must never raise the same signal again.
//
// Handlers run in group order (int groups, std::less), then in order of
// connection. A signal without handlers does nothing, except:
//  - ThreadSafeAskFee returns the last handler's answer and throws
//    boost::signals2::no_slots_error when nothing is connected;
//  - Translate returns the last handler's result as an optional, empty when
//    nothing is connected (so _() falls back to the text itself).
//
// The daemon connects only the console handlers (noui_connect, noui.h)
// before start-up and never disconnects them.
#ifndef KOVRELD_UI_INTERFACE_H
#define KOVRELD_UI_INTERFACE_H

#include <boost/optional.hpp>
#include <boost/signals2/last_value.hpp>
#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <string>

class uint256;

// What happened to an item announced by a change signal (also used by the
// wallet's own change signals).
enum ChangeType {
    CT_NEW = 0,
    CT_UPDATED = 1,
    CT_DELETED = 2
};

class CClientUIInterface
{
public:
    // Style bits of ThreadSafeMessageBox: one icon, any buttons, and MODAL.
    enum MessageBoxFlags {
        ICON_INFORMATION = 0,
        ICON_WARNING = (1U << 0),
        ICON_ERROR = (1U << 1),
        ICON_MASK = (ICON_INFORMATION | ICON_WARNING | ICON_ERROR),

        BTN_OK = 0x00000400U,
        BTN_YES = 0x00004000U,
        BTN_NO = 0x00010000U,
        BTN_ABORT = 0x00040000U,
        BTN_RETRY = 0x00080000U,
        BTN_IGNORE = 0x00100000U,
        BTN_CLOSE = 0x00200000U,
        BTN_CANCEL = 0x00400000U,
        BTN_DISCARD = 0x00800000U,
        BTN_HELP = 0x01000000U,
        BTN_APPLY = 0x02000000U,
        BTN_RESET = 0x04000000U,
        BTN_MASK = (BTN_OK | BTN_YES | BTN_NO | BTN_ABORT | BTN_RETRY | BTN_IGNORE |
                    BTN_CLOSE | BTN_CANCEL | BTN_DISCARD | BTN_HELP | BTN_APPLY | BTN_RESET),

        MODAL = 0x10000000U,

        // The message holds a secret (a suggested password): show it, but
        // never write it to the log.
        SECURE = 0x40000000U,

        MSG_INFORMATION = ICON_INFORMATION | BTN_OK,
        MSG_WARNING = (ICON_WARNING | BTN_OK | MODAL),
        MSG_ERROR = (ICON_ERROR | BTN_OK | MODAL)
    };

    // Show a message (text, caption, style bits; SECURE: not logged).
    boost::signals2::signal<void(const std::string& message, const std::string& caption, unsigned int style)> ThreadSafeMessageBox;

    // Ask whether a fee (base units) may be paid; the answer of the last handler.
    boost::signals2::signal<bool(int64_t nFeeRequired, const std::string& strCaption), boost::signals2::last_value<bool> > ThreadSafeAskFee;

    // Hand a URI to the front end.
    boost::signals2::signal<void(const std::string&)> ThreadSafeHandleURI;

    // Start-up progress text.
    boost::signals2::signal<void(const std::string& message)> InitMessage;

    // Translate a text; empty optional when no translator is connected.
    boost::signals2::signal<std::string(const char* psz)> Translate;

    // The number of peer connections changed.
    boost::signals2::signal<void(int newNumConnections)> NotifyNumConnectionsChanged;

    // An alert was added, updated or removed.
    boost::signals2::signal<void(const uint256& hash, ChangeType status)> NotifyAlertChanged;
};

// The process-wide hub: constructed at process start with no handlers,
// destroyed at exit.
extern CClientUIInterface uiInterface;

// Translation hook for every user-visible text of the core: the translator's
// result, or the text itself when no translator answers.
inline std::string _(const char* psz)
{
    boost::optional<std::string> rv = uiInterface.Translate(psz);
    return rv ? (*rv) : psz;
}

#endif // KOVRELD_UI_INTERFACE_H
