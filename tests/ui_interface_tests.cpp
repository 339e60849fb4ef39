// Tests of the user-interface signal hub and the daemon's console handlers.
#include "test_state.h"

#include "noui.h"
#include "ui_interface.h"
#include "util.h"

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// (Not "UI": OpenSSL names a type so.)
typedef CClientUIInterface Ui;


} // namespace

TEST(UIInterfaceTest, MessageStyleValues)
{
    struct {
        unsigned int value;
        unsigned int expected;
    } const cases[] = {
        {Ui::ICON_INFORMATION, 0},        {Ui::ICON_WARNING, 1},          {Ui::ICON_ERROR, 2},
        {Ui::ICON_MASK, 3},               {Ui::BTN_OK, 0x400},            {Ui::BTN_YES, 0x4000},
        {Ui::BTN_NO, 0x10000},            {Ui::BTN_ABORT, 0x40000},       {Ui::BTN_RETRY, 0x80000},
        {Ui::BTN_IGNORE, 0x100000},       {Ui::BTN_CLOSE, 0x200000},      {Ui::BTN_CANCEL, 0x400000},
        {Ui::BTN_DISCARD, 0x800000},      {Ui::BTN_HELP, 0x1000000},      {Ui::BTN_APPLY, 0x2000000},
        {Ui::BTN_RESET, 0x4000000},       {Ui::BTN_MASK, 0x7FD4400},      {Ui::MODAL, 0x10000000},
        {Ui::MSG_INFORMATION, 0x400},     {Ui::MSG_WARNING, 0x10000401},  {Ui::MSG_ERROR, 0x10000402},
        {Ui::SECURE, 0x40000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, c.value) << std::hex << c.expected;
    EXPECT_EQ(0, CT_NEW);
    EXPECT_EQ(1, CT_UPDATED);
    EXPECT_EQ(2, CT_DELETED);
}

TEST(UIInterfaceTest, SignalsWithoutHandlers)
{
    CClientUIInterface hub;
    // The fee question needs an answer: with nobody to ask it throws.
    EXPECT_THROW(hub.ThreadSafeAskFee(1000, "Sending..."), boost::signals2::no_slots_error);
    // Translation answers with an empty optional; the rest do nothing.
    EXPECT_FALSE(hub.Translate("text"));
    EXPECT_NO_THROW(hub.ThreadSafeMessageBox("m", "c", Ui::MSG_ERROR));
    EXPECT_NO_THROW(hub.ThreadSafeHandleURI("uri"));
    EXPECT_NO_THROW(hub.InitMessage("m"));
    EXPECT_NO_THROW(hub.NotifyNumConnectionsChanged(3));
}

TEST(UIInterfaceTest, FeeQuestionTakesTheLastHandlersAnswer)
{
    CClientUIInterface hub;
    std::string order;
    hub.ThreadSafeAskFee.connect(1, [&](int64_t, const std::string&) { order += "1a"; return false; });
    hub.ThreadSafeAskFee.connect(0, [&](int64_t, const std::string&) { order += "0"; return true; });
    EXPECT_FALSE(hub.ThreadSafeAskFee(1, ""));
    hub.ThreadSafeAskFee.connect(1, [&](int64_t, const std::string&) { order += "1b"; return true; });
    order.clear();
    EXPECT_TRUE(hub.ThreadSafeAskFee(1, ""));
    EXPECT_EQ("01a1b", order); // group order, then connection order
}

TEST(UIInterfaceTest, TranslateFallsBackToTheText)
{
    EXPECT_EQ("Loading wallet...", _("Loading wallet..."));
    EXPECT_EQ("", _(""));
    {
        boost::signals2::scoped_connection conn(
            uiInterface.Translate.connect([](const char* psz) { return std::string("[") + psz + "]"; }));
        EXPECT_EQ("[Loading wallet...]", _("Loading wallet..."));
    }
    EXPECT_EQ("Loading wallet...", _("Loading wallet..."));
}

class ConsoleHandlersTest : public ::testing::Test
{
protected:
    testutil::CStateGuard state;

    // The daemon connects the console handlers once, at start-up; each test
    // here connects them and takes them away again, so that tests of other
    // files that run later in the same process print no console lines.
    void SetUp() override
    {
        noui_connect();
        fPrintToConsole = true; // the log goes to standard output
    }

    void TearDown() override
    {
        uiInterface.ThreadSafeMessageBox.disconnect_all_slots();
        uiInterface.ThreadSafeAskFee.disconnect_all_slots();
        uiInterface.InitMessage.disconnect_all_slots();
    }

    // Raises the message signal; returns (log text, standard error text).
    static std::pair<std::string, std::string> ShowMessage(const std::string& message, const std::string& caption, unsigned int style)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        uiInterface.ThreadSafeMessageBox(message, caption, style);
        fflush(stdout);
        fflush(stderr);
        std::string strErr = testing::internal::GetCapturedStderr();
        std::string strLog = testing::internal::GetCapturedStdout();
        return {strLog, strErr};
    }
};

TEST_F(ConsoleHandlersTest, OnlyTheConsoleHandlersAreConnected)
{
    EXPECT_EQ(1u, uiInterface.ThreadSafeMessageBox.num_slots());
    EXPECT_EQ(1u, uiInterface.ThreadSafeAskFee.num_slots());
    EXPECT_EQ(1u, uiInterface.InitMessage.num_slots());
    EXPECT_TRUE(uiInterface.ThreadSafeHandleURI.empty());
    EXPECT_TRUE(uiInterface.Translate.empty());
    EXPECT_TRUE(uiInterface.NotifyNumConnectionsChanged.empty());
    EXPECT_TRUE(uiInterface.NotifyAlertChanged.empty());
}

TEST_F(ConsoleHandlersTest, CaptionFollowsOnlyTheExactPredefinedStyles)
{
    struct {
        unsigned int style;
        const char* caption;
        const char* expected;
    } const cases[] = {
        {Ui::MSG_ERROR, "Own caption", "Error: the message\n"},
        {Ui::MSG_WARNING, "Own caption", "Warning: the message\n"},
        {Ui::MSG_INFORMATION, "", "Information: the message\n"},
        {Ui::MSG_WARNING, "", "Warning: the message\n"}, // the clock warning's form
        // Any further bit, or a partial combination, keeps the given caption.
        {Ui::MSG_ERROR | Ui::BTN_CANCEL, "Own caption", "Own caption: the message\n"},
        {Ui::MSG_WARNING & ~Ui::MODAL, "Own caption", "Own caption: the message\n"},
        {Ui::ICON_ERROR, "Own caption", "Own caption: the message\n"},
        {Ui::MSG_ERROR | Ui::MSG_WARNING, "", ": the message\n"},
        {0, "", ": the message\n"},
    };
    for (const auto& c : cases) {
        auto out = ShowMessage("the message", c.caption, c.style);
        EXPECT_EQ(c.expected, out.first) << "log, style " << std::hex << c.style;
        EXPECT_EQ(c.expected, out.second) << "stderr, style " << std::hex << c.style;
    }
}

TEST_F(ConsoleHandlersTest, SecureMessageIsShownButNotLogged)
{
    // SECURE keeps the predefined caption and only drops the log line.
    auto out = ShowMessage("rpcpassword=secret", "Own caption", Ui::MSG_ERROR | Ui::SECURE);
    EXPECT_EQ("", out.first);
    EXPECT_EQ("Error: rpcpassword=secret\n", out.second);
    out = ShowMessage("secret", "Own caption", Ui::ICON_ERROR | Ui::SECURE);
    EXPECT_EQ("", out.first);
    EXPECT_EQ("Own caption: secret\n", out.second);
}

// A plain function, not a lambda: gcc warns of the empty lambda's
// uninitialised bytes that boost::function copies.
std::string TranslateErrorToGerman(const char* psz)
{
    return std::string(psz) == "Error" ? std::string("Fehler") : std::string(psz);
}

TEST_F(ConsoleHandlersTest, PredefinedCaptionsAreTranslated)
{
    boost::signals2::scoped_connection conn(uiInterface.Translate.connect(&TranslateErrorToGerman));
    auto out = ShowMessage("Disk space is low!", "", Ui::MSG_ERROR);
    EXPECT_EQ("Fehler: Disk space is low!\n", out.second);
    // A caption given by the caller is printed as given.
    out = ShowMessage("m", "Error", 0);
    EXPECT_EQ("Error: m\n", out.second);
}

// Many texts carry their caption already ("Error: Disk space is low!", the
// node's stop after a failed write, most start-up warnings): each line has
// one caption. Only the exact caption and ": " count.
TEST_F(ConsoleHandlersTest, CaptionThatTheMessageCarriesIsNotRepeated)
{
    struct {
        unsigned int style;
        const char* caption;
        const char* message;
        const char* expected;
    } const cases[] = {
        {Ui::MSG_ERROR, "", "Error: Disk space is low!", "Error: Disk space is low!\n"},
        {Ui::MSG_WARNING, "", "Warning: Deprecated argument -debugnet ignored",
         "Warning: Deprecated argument -debugnet ignored\n"},
        {Ui::MSG_INFORMATION, "", "Information: m", "Information: m\n"},
        {Ui::ICON_ERROR, "Own caption", "Own caption: m", "Own caption: m\n"},
        // Another caption, another case, no blank, or only part of it: the
        // caption is added.
        {Ui::MSG_WARNING, "", "Error: m", "Warning: Error: m\n"},
        {Ui::MSG_ERROR, "", "ERROR: m", "Error: ERROR: m\n"},
        {Ui::MSG_ERROR, "", "Error:m", "Error: Error:m\n"},
        {Ui::MSG_ERROR, "", "Error loading wallet.dat", "Error: Error loading wallet.dat\n"},
        {Ui::MSG_ERROR, "", "Error", "Error: Error\n"},
        // An empty caption is no prefix to find.
        {0, "", ": m", ": : m\n"},
    };
    for (const auto& c : cases) {
        auto out = ShowMessage(c.message, c.caption, c.style);
        EXPECT_EQ(c.expected, out.first) << "log: " << c.message;
        EXPECT_EQ(c.expected, out.second) << "stderr: " << c.message;
    }
    // The translated caption is the one looked for.
    boost::signals2::scoped_connection conn(uiInterface.Translate.connect(&TranslateErrorToGerman));
    EXPECT_EQ("Fehler: Disk space is low!\n", ShowMessage("Fehler: Disk space is low!", "", Ui::MSG_ERROR).second);
    EXPECT_EQ("Fehler: Error: m\n", ShowMessage("Error: m", "", Ui::MSG_ERROR).second);
}

TEST_F(ConsoleHandlersTest, FeeQuestionIsAlwaysAnsweredYes)
{
    const int64_t fees[] = {0, 1, 10000, -1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    for (int64_t nFee : fees) {
        EXPECT_TRUE(uiInterface.ThreadSafeAskFee(nFee, _("Sending..."))) << nFee;
        EXPECT_TRUE(uiInterface.ThreadSafeAskFee(nFee, "")) << nFee;
    }
}

TEST_F(ConsoleHandlersTest, StartupMessageIsOnlyLogged)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    uiInterface.InitMessage("Loading block index...");
    fflush(stdout);
    fflush(stderr);
    std::string strErr = testing::internal::GetCapturedStderr();
    std::string strLog = testing::internal::GetCapturedStdout();
    EXPECT_EQ("init message: Loading block index...\n", strLog);
    EXPECT_EQ("", strErr);
}

TEST_F(ConsoleHandlersTest, MessageTextIsNotAFormat)
{
    // Percent signs in a message or caption are printed, not interpreted.
    auto out = ShowMessage("100% done %s %d", "50%", 0);
    EXPECT_EQ("50%: 100% done %s %d\n", out.first);
    EXPECT_EQ("50%: 100% done %s %d\n", out.second);
}
