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
// caller's caption, which may be empty. A SECURE message goes to standard
// error only.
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

    if (!fSecure)
        LogPrintf("%s: %s\n", strCaption, message);
    fprintf(stderr, "%s: %s\n", strCaption.c_str(), message.c_str());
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
