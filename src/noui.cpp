// noui.cpp - console handlers of the user-interface hub (see noui.h).
#include "noui.h"

#include "ui_interface.h"
#include "util.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// The caption follows the style only when the style (apart from SECURE) is
// exactly one of the predefined combinations; any other style keeps the
// caller's caption, which may be empty. A message that already begins with
// its caption and ": " (the texts of the disk-space check, of the node's
// stop after a failed write, of many warnings) is shown as it is: one
// "Error: " per line. A SECURE message goes to standard error only.
void noui_ThreadSafeMessageBox(const std::string& message, const std::string& caption, unsigned int style)
{
    const bool fSecure = (style & CClientUIInterface::SECURE) != 0;
    std::string strCaption;
    switch (style & ~static_cast<unsigned int>(CClientUIInterface::SECURE)) {
    case CClientUIInterface::MSG_ERROR:
        strCaption = _("Error");
        break;
    case CClientUIInterface::MSG_WARNING:
        strCaption = _("Warning");
        break;
    case CClientUIInterface::MSG_INFORMATION:
        strCaption = _("Information");
        break;
    default:
        strCaption = caption;
    }

    const std::string strPrefix = strCaption + ": ";
    const std::string strLine =
        !strCaption.empty() && message.compare(0, strPrefix.size(), strPrefix) == 0 ? message : strPrefix + message;
    if (!fSecure)
        LogPrintf("%s\n", strLine);
    fprintf(stderr, "%s\n", strLine.c_str());
}

bool noui_ThreadSafeAskFee(int64_t /*nFeeRequired*/, const std::string& /*strCaption*/)
{
    return true;
}

void noui_InitMessage(const std::string& message)
{
    LogPrintf("init message: %s\n", message);
}

} // namespace

void noui_connect()
{
    uiInterface.ThreadSafeMessageBox.connect(noui_ThreadSafeMessageBox);
    uiInterface.ThreadSafeAskFee.connect(noui_ThreadSafeAskFee);
    uiInterface.InitMessage.connect(noui_InitMessage);
}
