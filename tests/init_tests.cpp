// Tests of the start-up module: the option help text, the logged parameter
// interactions, the option checks and the settings they leave, the wallet
// file name check, a shutdown after a start-up that never locked the data
// directory, the opening of the wallet's database environment (what moves
// the log aside and what never does), and a shutdown whose log removal
// fails.
#include "test_state.h"

#include "init.h"
#include "main_net.h"

#include "chainparams.h"
#include "db.h"
#include "log_capture.h"
#include "netbase.h"
#include "test_datadir.h"
#include "test_values.h"
#include "ui_interface.h"
#include "util.h"
#include "wallet.h"
#include "wallet_files.h"

#include <boost/filesystem.hpp>
#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if KOVRELD_TEST_UNDER_ASAN
#define KOVRELD_LEAK_CHECKER 1
#endif
#ifdef KOVRELD_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Restores every option and global the start-up steps write, and collects
// the messages they raise through the user-interface hub.
class OptionsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        conn = uiInterface.ThreadSafeMessageBox.connect(
            [this](const std::string& message, const std::string&, unsigned int style) {
                messages.push_back(std::make_pair(style, message));
            });
    }

    void TearDown() override { conn.disconnect(); }

    static void Parse(const std::vector<const char*>& args)
    {
        std::vector<const char*> argv{"Kovreld"};
        argv.insert(argv.end(), args.begin(), args.end());
        ParseParameters((int)argv.size(), argv.data());
    }

    // InitOptionChecks on a command line, with the log silenced.
    static bool Check(const std::vector<const char*>& args)
    {
        Parse(args);
        testutil::CQuietLog quiet;
        return InitOptionChecks();
    }

    std::vector<std::pair<unsigned int, std::string> > messages;

private:
    testutil::CStateGuard state;
    boost::signals2::scoped_connection conn;
};

const char* const INTERACTION = "AppInit2 : parameter interaction: ";

} // namespace

// Every option row starts its description in column 26: the option, after two
// spaces, is padded to 25 characters; the SSL rows use column 44.
TEST(InitTest, HelpRowsAreAligned)
{
    const std::string strHelp = HelpMessage();
    ASSERT_EQ(strHelp.back(), '\n');
    int nRows = 0;
    bool fSSL = false;
    for (const std::string& line : Lines(strHelp)) {
        if (line.compare(0, 4, "SSL ") == 0)
            fSSL = true;
        if (line.compare(0, 3, "  -") != 0)
            continue;
        nRows++;
        SCOPED_TRACE(line);
        const size_t nColumn = fSSL ? 43 : 25;
        size_t nOptionEnd = line.find(' ', 2);
        if (nOptionEnd == std::string::npos || nOptionEnd > nColumn) {
            // Only an option exactly as wide as its column runs into its
            // description.
            EXPECT_EQ(line.compare(0, 25, "  -maxorphanblocksmib=<n>"), 0);
            continue;
        }
        ASSERT_GT(line.size(), nColumn);
        EXPECT_EQ(line.find_first_not_of(' ', nOptionEnd), nColumn);
    }
    EXPECT_EQ(nRows, 65);
}

TEST(InitTest, HelpListsNoFrontEndOnlyRows)
{
    ASSERT_FALSE(fHaveGUI);
    const std::string strHelp = HelpMessage();
    EXPECT_EQ(strHelp.compare(0, 9, "Options:\n"), 0);
    for (const char* pszOption : {"  -server", "  -daemon"})
        EXPECT_EQ(strHelp.find(pszOption), std::string::npos) << pszOption;
    for (const char* pszOption : {"  -rpcconnect=<ip>", "  -rpcwait"})
        EXPECT_NE(strHelp.find(pszOption), std::string::npos) << pszOption;
    // The category list is one line ending with a full stop, without "qt".
    EXPECT_NE(strHelp.find("\n<category> can be: addrman, alert, db, lock, rand, rpc, selectcoins, mempool, net,"
                           " coinage, coinstake, creation, stakemodifier.\n"),
              std::string::npos);
    EXPECT_EQ(strHelp.find("qt"), std::string::npos);
}

// Each row: the command line, the interaction lines logged (in order, without
// their common prefix), and options whose value the soft-sets leave.
TEST_F(OptionsTest, ParameterInteractions)
{
    struct Row {
        std::vector<const char*> args;
        std::vector<std::string> logged;
        std::map<std::string, std::string> values;
    };
    const std::vector<Row> rows = {
        {{}, {}, {{"-listen", "<absent>"}, {"-discover", "<absent>"}}},
        {{"-bind=127.0.0.1"}, {"-bind set -> setting -listen=1"}, {{"-listen", "1"}}},
        // A bare -connect counts as one value.
        {{"-connect"},
         {"-connect set -> setting -dnsseed=0", "-connect set -> setting -listen=0",
          "-listen=0 -> setting -upnp=0", "-listen=0 -> setting -discover=0"},
         {{"-dnsseed", "0"}, {"-listen", "0"}, {"-upnp", "0"}, {"-discover", "0"}}},
        // A listening switch given explicitly is kept, and only logged
        // settings changed anything.
        {{"-connect=1.2.3.4", "-listen=1"}, {"-connect set -> setting -dnsseed=0"}, {{"-listen", "1"}, {"-upnp", "<absent>"}}},
        {{"-bind=127.0.0.1", "-listen=0"},
         {"-listen=0 -> setting -upnp=0", "-listen=0 -> setting -discover=0"},
         {{"-listen", "0"}}},
        {{"-bind=127.0.0.1", "-connect=1.2.3.4"},
         {"-bind set -> setting -listen=1", "-connect set -> setting -dnsseed=0"},
         {{"-listen", "1"}, {"-upnp", "<absent>"}}},
        {{"-proxy=127.0.0.1:9050"},
         {"-proxy set -> setting -listen=0", "-proxy set -> setting -discover=0", "-listen=0 -> setting -upnp=0"},
         {{"-listen", "0"}, {"-discover", "0"}, {"-upnp", "0"}}},
        {{"-externalip=1.2.3.4"}, {"-externalip set -> setting -discover=0"}, {{"-discover", "0"}}},
        {{"-externalip=1.2.3.4", "-discover=1"}, {}, {{"-discover", "1"}}},
        {{"-salvagewallet"}, {"-salvagewallet=1 -> setting -rescan=1"}, {{"-rescan", "1"}}},
        {{"-salvagewallet=0"}, {}, {{"-rescan", "<absent>"}}},
        {{"-salvagewallet", "-rescan=0"}, {}, {{"-rescan", "0"}}},
    };
    for (const Row& row : rows) {
        std::string strTrace;
        for (const char* psz : row.args)
            strTrace += std::string(psz) + " ";
        SCOPED_TRACE(strTrace);

        Parse(row.args);
        testutil::CLogCapture capture;
        InitParameterInteraction();
        std::vector<std::string> logged;
        for (const std::string& line : Lines(capture.Finish())) {
            ASSERT_EQ(line.compare(0, strlen(INTERACTION), INTERACTION), 0) << line;
            logged.push_back(line.substr(strlen(INTERACTION)));
        }
        EXPECT_EQ(logged, row.logged);
        for (const auto& value : row.values)
            EXPECT_EQ(GetArg(value.first, "<absent>"), value.second) << value.first;
    }
}

TEST_F(OptionsTest, DebugFlags)
{
    const std::vector<std::pair<std::vector<const char*>, bool> > rows = {
        {{}, false},
        {{"-debug"}, true},
        {{"-debug=net"}, true},
        {{"-debug=net", "-debug=0"}, false},
        {{"-debug=0", "-debug=net"}, false},
        {{"-debug", "-nodebug"}, false},
        // The two-dash spelling reaches mapArgs only.
        {{"--debug"}, false},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(Check(row.first));
        EXPECT_EQ(fDebug, row.second) << (row.first.empty() ? "" : row.first.front());
    }
}

// The time-out is taken only strictly inside (0, 600000) ms, as a 32-bit value.
TEST_F(OptionsTest, ConnectTimeout)
{
    const std::vector<std::pair<const char*, int> > rows = {
        {"-timeout=0", 5000}, {"-timeout=600000", 5000}, {"-timeout=-1", 5000},
        {"-timeout=599999", 599999}, {"-timeout=1", 1}, {"-timeout=abc", 5000},
        {"-timeout=4294967297", 1},
    };
    for (const auto& row : rows) {
        nConnectTimeout = 5000;
        ASSERT_TRUE(Check({row.first}));
        EXPECT_EQ(nConnectTimeout, row.second) << row.first;
    }
    nConnectTimeout = 1234;
    ASSERT_TRUE(Check({}));
    EXPECT_EQ(nConnectTimeout, 1234); // untouched without the option
}

// The address lifespan is held in the 32-bit range, and turned into seconds
// in 64 bits: 60,000 days would wrap round to about 11 days in 32.
TEST_F(OptionsTest, AddressLifespan)
{
    const std::vector<std::pair<const char*, uint32_t> > rows = {
        {nullptr, 7}, {"-addrlifespan=30", 30}, {"-addrlifespan=-5", 0},
        {"-addrlifespan=4294967303", 4294967295u}, {"-addrlifespan=60000", 60000},
    };
    for (const auto& row : rows) {
        Parse(row.first ? std::vector<const char*>{row.first} : std::vector<const char*>{});
        EXPECT_EQ(NodeLifespanArg(), row.second) << (row.first ? row.first : "default");
    }
    const uint32_t nSaved = nNodeLifespan;
    nNodeLifespan = 60000;
    EXPECT_EQ(NodeLifespanSeconds(), 5184000000LL);
    nNodeLifespan = 4294967295u;
    EXPECT_EQ(NodeLifespanSeconds(), 4294967295LL * 86400);
    nNodeLifespan = nSaved;
}

TEST_F(OptionsTest, WalletAmountsAndSwitches)
{
    ASSERT_TRUE(Check({"-paytxfee=0.25", "-mininput=0.001", "-confchange", "-minimizecoinage"}));
    EXPECT_EQ(nTransactionFee, 250000);
    EXPECT_EQ(nMinimumInputValue, 1000);
    EXPECT_TRUE(fConfChange);
    EXPECT_TRUE(fMinimizeCoinAge);
    EXPECT_TRUE(messages.empty());

    // Just above a quarter coin: a warning, and the fee is taken.
    ASSERT_TRUE(Check({"-paytxfee=0.250001"}));
    EXPECT_EQ(nTransactionFee, 250001);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, (unsigned int)CClientUIInterface::MSG_WARNING);
    EXPECT_EQ(messages[0].second, "Warning: -paytxfee is set very high! This is the transaction fee you will pay if you send a transaction.");
    EXPECT_FALSE(fConfChange);

    // A refused amount leaves the value in force.
    messages.clear();
    EXPECT_FALSE(Check({"-mininput=1e3"}));
    EXPECT_EQ(nMinimumInputValue, 1000);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, (unsigned int)CClientUIInterface::MSG_ERROR);
    EXPECT_EQ(messages[0].second, "Invalid amount for -mininput=<amount>: '1e3'");
}

// The RPC server switch is on in every node without a front end, and the
// log switches follow their options.
TEST_F(OptionsTest, ServerAndLogSwitches)
{
    ASSERT_TRUE(Check({"-server=0", "-logtimestamps", "-printtoconsole=0"}));
    EXPECT_TRUE(fServer);
    EXPECT_TRUE(fLogTimestamps);
    EXPECT_FALSE(fPrintToConsole);
}

// The need, counted by hand from what each part holds: the process 5, the
// block store and block files 14, the socket thread's wake-up 1, the
// margin 8; the wallet environment 8; the peers' listening sockets 2 (one
// per -bind); the RPC server's 2 listening sockets, 3 event descriptors, 4
// workers' clients and 1 idle connection; 16 outbound slots (fewer under
// a lower -maxconnections) and one per -connect destination.
TEST_F(OptionsTest, DescriptorNeedFollowsTheOptions)
{
    struct Case {
        std::vector<const char*> args;
        bool fServerOn;
        int nNeeded;
    };
    const std::vector<Case> cases = {
        {{}, true, 64},
        {{"-disablewallet"}, true, 56},
        {{}, false, 54},
        {{"-server=0"}, true, 64}, // the server runs anyway (no front end)
        {{"-listen=0"}, true, 62},
        {{"-bind=127.0.0.1"}, true, 63},
        {{"-maxconnections=8"}, true, 56},
        {{"-maxconnections=0"}, true, 48},
        {{"-maxconnections=1000"}, true, 64},
        {{"-connect=127.0.0.1:1", "-connect=127.0.0.1:2"}, true, 66},
        {{"-rpcthreads=1"}, true, 61},
        {{"-rpcthreads=1000"}, true, 124},
        {{"-disablewallet", "-listen=0", "-maxconnections=0"}, false, 28},
    };
    for (const Case& c : cases) {
        Parse(c.args);
        ASSERT_TRUE(InitOptionChecks());
        fServer = c.fServerOn;
        std::string strArgs;
        for (const char* psz : c.args)
            strArgs += std::string(psz) + " ";
        EXPECT_EQ(DescriptorsNeeded(), c.nNeeded) << strArgs << (c.fServerOn ? "" : "without the server");
        const CDescriptorShares shares = ShareDescriptors(c.nNeeded);
        EXPECT_TRUE(shares.fEnough) << strArgs;
        EXPECT_FALSE(ShareDescriptors(c.nNeeded - 1).fEnough) << strArgs;
    }
}

// What a limit gives beyond the need (64 with the default options) is
// shared out, by hand: the held tables and the idle RPC connections a
// quarter each of what is left (the idle ones plus the one in the need),
// the inbound peers what remains up to 109, and what they leave goes to the
// idle connections (up to 100), then the tables (up to 256). No share
// reaches into the need at any limit.
TEST_F(OptionsTest, DescriptorsAreSharedOutBeyondTheNeed)
{
    struct Case {
        std::vector<const char*> args;
        uint64_t nLimit;
        int nTables, nIdle, nInbound;
        int nInherited; // descriptors the process was started with
    };
    const std::vector<Case> cases = {
        {{}, 64, 0, 1, 0, 0},
        {{}, 65, 0, 1, 1, 0},
        {{}, 128, 16, 17, 32, 0},
        {{}, 187, 30, 31, 63, 0},
        {{}, 528, 256, 100, 109, 0},
        {{}, 1024, 256, 100, 109, 0},
        {{}, std::numeric_limits<uint64_t>::max(), 256, 100, 109, 0},
        // Need 62; no inbound peers: idle connections, then tables, get the rest.
        {{"-listen=0"}, 187, 31, 95, 0, 0},
        // Need 64, 14 inbound peers at most.
        {{"-maxconnections=30"}, 187, 30, 80, 14, 0},
        // 40 inherited descriptors leave 83 of the 123 beyond the need.
        {{}, 187, 20, 21, 43, 40},
        // More inherited than is left beyond the need: the start goes on
        // with nothing shared.
        {{}, 100, 0, 1, 0, 50},
        {{}, 1024, 256, 100, 109, 40},
    };
    for (const Case& c : cases) {
        Parse(c.args);
        ASSERT_TRUE(InitOptionChecks());
        const CDescriptorShares shares = ShareDescriptors(c.nLimit, c.nInherited);
        const std::string strCase =
            strprintf("%s limit %u inherited %d", c.args.empty() ? "" : c.args[0], c.nLimit, c.nInherited);
        ASSERT_TRUE(shares.fEnough) << strCase;
        EXPECT_EQ(shares.nHeldTables, c.nTables) << strCase;
        EXPECT_EQ(shares.nRPCIdle, c.nIdle) << strCase;
        EXPECT_EQ(shares.nInbound, c.nInbound) << strCase;
        // The RPC server holds its served clients and one idle connection
        // within the need; the rest of its idle ones are a share.
        if (c.nLimit >= static_cast<uint64_t>(shares.nNeeded + c.nInherited)) {
            EXPECT_LE(shares.nNeeded + c.nInherited + shares.nHeldTables + (shares.nRPCIdle - 1) + shares.nInbound,
                      std::min<uint64_t>(c.nLimit, shares.nWanted))
                << strCase;
        }
    }
    Parse({});
    ASSERT_TRUE(InitOptionChecks());
    EXPECT_EQ(ShareDescriptors(0).nWanted, 64u + 99 + 256 + 109);
    EXPECT_EQ(ShareDescriptors(0, 40).nWanted, 64u + 40 + 99 + 256 + 109);
}

// Refused options stop the checks at once: later settings are not applied.
TEST_F(OptionsTest, SocksIsRefusedAfterTheDebugnetWarning)
{
    EXPECT_FALSE(Check({"-debugnet", "-socks=4", "-confchange"}));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].first, (unsigned int)CClientUIInterface::MSG_WARNING);
    EXPECT_EQ(messages[0].second, "Warning: Deprecated argument -debugnet ignored, use -debug=net");
    EXPECT_EQ(messages[1].first, (unsigned int)CClientUIInterface::MSG_ERROR);
    EXPECT_EQ(messages[1].second, "Error: Unsupported argument -socks found. Setting SOCKS version isn't possible anymore, only SOCKS5 proxies are supported.");
    EXPECT_FALSE(fConfChange);
}

TEST(InitTest, WalletFileNameCheck)
{
    for (const char* psz : {"wallet.dat", "other.dat", "w", ".hidden", "a.b.c", "wallet dat"})
        EXPECT_TRUE(IsWalletFileNameLocal(psz)) << psz;
    for (const char* psz : {"sub/wallet.dat", "/tmp/wallet.dat", "../wallet.dat", "dir/", "", ".", ".."})
        EXPECT_FALSE(IsWalletFileNameLocal(psz)) << psz;
}

// A shutdown after a start-up that never took the data-directory lock (here:
// none ran at all) leaves the directory's pid file alone.
TEST(InitTest, ShutdownWithoutTheLockKeepsThePidFile)
{
    testutil::CTempDataDir datadir(CChainParams::REGTEST);
    const boost::filesystem::path pathPid = GetPidFile();
    ASSERT_TRUE(CreatePidFile(pathPid, 4321));

    testutil::CLogCapture capture;
    Shutdown();
    // The network stops, but the peers file is not this process's to write.
    EXPECT_EQ(capture.Finish(), "Shutdown : In progress...\nStopNode()\nShutdown : done\n");
    EXPECT_FALSE(boost::filesystem::exists(GetDataDir() / "peers.dat"));

    std::ifstream in(pathPid.string());
    std::string strPid;
    std::getline(in, strPid);
    EXPECT_EQ(strPid, "4321");
}

TEST(InitTest, ShutdownRequest)
{
    ASSERT_FALSE(ShutdownRequested());
    HandleSIGTERM(SIGTERM);
    EXPECT_TRUE(ShutdownRequested());
    StartShutdown();
    EXPECT_TRUE(ShutdownRequested());
    fRequestShutdown = false;

    HandleSIGHUP(SIGHUP);
    EXPECT_TRUE(fReopenDebugLog.exchange(false));
}

// ---------------------------------------------------------------------------
// The wallet's database environment at start-up and shutdown

namespace {

namespace fs = boost::filesystem;

// A data directory of its own with the wallet file "wallet.dat"; the
// messages raised through the user-interface hub are collected.
class WalletEnvironmentTest : public ::testing::Test
{
protected:
    testutil::CQuietLog quiet;
    testutil::CTempDataDir datadir{CChainParams::REGTEST, "kovrel-inittest"};
    std::vector<std::pair<unsigned int, std::string> > messages;

    void SetUp() override
    {
        conn = uiInterface.ThreadSafeMessageBox.connect(
            [this](const std::string& message, const std::string&, unsigned int style) {
                messages.push_back(std::make_pair(style, message));
            });
    }
    void TearDown() override
    {
        SetDBEnvFaultHook(CDBEnvFaultHook());
        wallettest::ShutdownEnv();
    }

    static std::string Record(int i) { return strprintf("record %05d", i); }

    // Writes records 0..n-1 in a child process that then ends without
    // closing anything, as a killed node does: the file's pages depend on
    // the log, which holds what the file may lack.
    static void WriteAndDie(int n)
    {
        ASSERT_FALSE(bitdb.IsOpen());
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool fOk = true;
            {
                wallettest::CRawWalletDB db("wallet.dat", "cr+");
                for (int i = 0; i < n; i++)
                    fOk = fOk && db.Put(Record(i), std::string(200, 'v'));
            }
            _exit(fOk ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // How many of the records 0..n-1 the file holds.
    static int RecordsFound(int n)
    {
        const std::map<std::string, std::string> records = wallettest::Records("wallet.dat");
        int nFound = 0;
        for (int i = 0; i < n; i++)
            nFound += records.count(Record(i)) == 1;
        return nFound;
    }

    // The names and sizes of the files of the log directory.
    static std::map<std::string, uintmax_t> LogDirectory()
    {
        std::map<std::string, uintmax_t> m;
        for (fs::directory_iterator it(GetDataDir() / "database"), end; it != end; ++it)
            m[it->path().filename().string()] = fs::file_size(it->path());
        return m;
    }

    // The directories a log was moved aside to.
    static std::vector<std::string> MovedLogs()
    {
        std::vector<std::string> v;
        for (fs::directory_iterator it(GetDataDir()), end; it != end; ++it) {
            const std::string strName = it->path().filename().string();
            if (strName.compare(0, 9, "database.") == 0 && strName.size() > 4 &&
                strName.compare(strName.size() - 4, 4, ".bak") == 0)
                v.push_back(strName);
        }
        std::sort(v.begin(), v.end());
        return v;
    }

    // After an open that failed for a cause outside the log: the
    // environment is closed, nothing was moved (strMoved empty) or changed
    // in the log directory, and one error names the data directory, the
    // reason and the remedy.
    void ExpectRefusedAsItWas(const std::string& strMoved, const std::map<std::string, uintmax_t>& logBefore,
                              const std::string& strReason, const std::string& strRemedy)
    {
        EXPECT_FALSE(bitdb.IsOpen());
        EXPECT_EQ(strMoved, "");
        EXPECT_TRUE(MovedLogs().empty());
        EXPECT_EQ(LogDirectory(), logBefore);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].first, (unsigned int)CClientUIInterface::MSG_ERROR);
        EXPECT_EQ(messages[0].second, "The wallet database environment in " + GetDataDir().string() +
                                          " could not be opened: " + strReason + ". Nothing was moved or changed. " +
                                          strRemedy);
    }

private:
    boost::signals2::scoped_connection conn;
};

// The library keeps a few hundred bytes it allocates while it gives up an
// open whose recovery failed (it attaches to the half-made environment to
// remove it): the leak checker overlooks what is allocated while this
// lives.
class CLibraryLeakOverlooked
{
public:
    CLibraryLeakOverlooked()
    {
#ifdef KOVRELD_LEAK_CHECKER
        __lsan_disable();
#endif
    }
    ~CLibraryLeakOverlooked()
    {
#ifdef KOVRELD_LEAK_CHECKER
        __lsan_enable();
#endif
    }
    CLibraryLeakOverlooked(const CLibraryLeakOverlooked&) = delete;
    CLibraryLeakOverlooked& operator=(const CLibraryLeakOverlooked&) = delete;
};

// Library writes to the log directory fail with ENOSPC while fFullLogDisk,
// as on a full disk (counted in nFullLogDiskRefusals).
std::atomic<bool> fFullLogDisk{false};
std::atomic<int> nFullLogDiskRefusals{0};

bool IsInLogDirectory(int fd)
{
    char szLink[64];
    char szPath[PATH_MAX];
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
    const ssize_t nLen = readlink(szLink, szPath, sizeof(szPath) - 1);
    return nLen > 0 && std::string(szPath, nLen).find("/database/") != std::string::npos;
}

ssize_t FullLogDiskPwrite(int fd, const void* buf, size_t n, off_t offset)
{
    if (fFullLogDisk && IsInLogDirectory(fd)) {
        nFullLogDiskRefusals++;
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, buf, n, offset);
}

ssize_t FullLogDiskWrite(int fd, const void* buf, size_t n)
{
    if (fFullLogDisk && IsInLogDirectory(fd)) {
        nFullLogDiskRefusals++;
        errno = ENOSPC;
        return -1;
    }
    return write(fd, buf, n);
}

// The library's opens of a log file fail with nLogOpenRefusal (an errno
// value; 0: none) while it is set: every open of EACCES (a file of another
// user), and those for writing of the others (an immutable file, a
// read-only file system). Counted in nLogOpenRefusals.
std::atomic<int> nLogOpenRefusal{0};
std::atomic<int> nLogOpenRefusals{0};

int RefusingLogOpen(const char* pszPath, int nFlags, ...)
{
    mode_t mode = 0;
    if (nFlags & O_CREAT) {
        va_list args;
        va_start(args, nFlags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const int nErr = nLogOpenRefusal;
    const bool fWrite = (nFlags & O_ACCMODE) != O_RDONLY;
    if (nErr != 0 && std::string(pszPath).find("/database/log.") != std::string::npos && (fWrite || nErr == EACCES)) {
        nLogOpenRefusals++;
        errno = nErr;
        return -1;
    }
    return open(pszPath, nFlags, mode);
}

// The library's opens of the wallet file, and its reads of it, fail with
// nWalletFileRefusal (an errno value; 0: none) while it is set: the opens
// when fWalletReadsFail is clear, else the reads. Counted in
// nWalletFileRefusals.
std::atomic<int> nWalletFileRefusal{0};
std::atomic<bool> fWalletReadsFail{false};
std::atomic<int> nWalletFileRefusals{0};

bool IsWalletFilePath(const char* pszPath)
{
    const std::string str(pszPath);
    return str.size() >= 11 && str.compare(str.size() - 11, 11, "/wallet.dat") == 0;
}

bool IsWalletFile(int fd)
{
    char szLink[64];
    char szPath[PATH_MAX];
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
    const ssize_t nLen = readlink(szLink, szPath, sizeof(szPath) - 1);
    if (nLen <= 0)
        return false;
    szPath[nLen] = '\0';
    return IsWalletFilePath(szPath);
}

int RefusingWalletOpen(const char* pszPath, int nFlags, ...)
{
    mode_t mode = 0;
    if (nFlags & O_CREAT) {
        va_list args;
        va_start(args, nFlags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (nWalletFileRefusal != 0 && !fWalletReadsFail && IsWalletFilePath(pszPath)) {
        nWalletFileRefusals++;
        errno = nWalletFileRefusal;
        return -1;
    }
    return open(pszPath, nFlags, mode);
}

ssize_t FailingWalletPread(int fd, void* buf, size_t n, off_t offset)
{
    if (nWalletFileRefusal != 0 && fWalletReadsFail && IsWalletFile(fd)) {
        nWalletFileRefusals++;
        errno = nWalletFileRefusal;
        return -1;
    }
    return pread(fd, buf, n, offset);
}

ssize_t FailingWalletRead(int fd, void* buf, size_t n)
{
    if (nWalletFileRefusal != 0 && fWalletReadsFail && IsWalletFile(fd)) {
        nWalletFileRefusals++;
        errno = nWalletFileRefusal;
        return -1;
    }
    return read(fd, buf, n);
}

std::string FileBytes(const boost::filesystem::path& path)
{
    std::ifstream f(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

// An environment that cannot be opened for lack of space or a failing
// device keeps its log where it is: the error names the cause, nothing is
// moved or changed, and once the cause is gone the next open recovers
// every record the log held for the file.
TEST_F(WalletEnvironmentTest, SpaceOrDeviceFailureMovesNothing)
{
    struct Case {
        int nErr;
        const char* pszReason;
        const char* pszRemedy;
    };
    const Case cases[] = {
        {ENOSPC, "No space left on device", "Free disk space and start again."},
        {EDQUOT, "Disk quota exceeded", "Free disk space and start again."},
        {EIO, "Input/output error", "Check the disk and start again."},
    };
    int nRecords = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszReason);
        nRecords += 40;
        WriteAndDie(nRecords);
        const std::map<std::string, uintmax_t> logBefore = LogDirectory();
        ASSERT_FALSE(logBefore.empty());

        int nRefused = 0;
        SetDBEnvFaultHook([&](CDBEnvStep step, const std::string&) {
            nRefused += step == CDBEnvStep::OPEN;
            return step == CDBEnvStep::OPEN ? c.nErr : 0;
        });
        messages.clear();
        std::string strMoved = "unset";
        EXPECT_FALSE(OpenWalletEnvironment(strMoved));
        SetDBEnvFaultHook(CDBEnvFaultHook());
        ASSERT_EQ(nRefused, 1) << "the open failed once, and was not tried again";

        ExpectRefusedAsItWas(strMoved, logBefore, c.pszReason, c.pszRemedy);

        messages.clear();
        ASSERT_TRUE(OpenWalletEnvironment(strMoved));
        EXPECT_EQ(strMoved, "");
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(bitdb.Verify("wallet.dat", nullptr), CDBEnv::VERIFY_OK);
        EXPECT_EQ(RecordsFound(nRecords), nRecords);
        wallettest::ShutdownEnv();
    }
}

// The library turns a write that fails during recovery into its own code
// (DB_RUNRECOVERY); the system's reason, which its message names, decides.
TEST_F(WalletEnvironmentTest, FullDiskDuringRecoveryMovesNothing)
{
    WriteAndDie(60);
    const std::map<std::string, uintmax_t> logBefore = LogDirectory();
    std::string strMoved;
    nFullLogDiskRefusals = 0;
    fFullLogDisk = true;
    db_env_set_func_pwrite(FullLogDiskPwrite);
    db_env_set_func_write(FullLogDiskWrite);
    bool fOpened = false;
    {
        CLibraryLeakOverlooked overlooked;
        fOpened = OpenWalletEnvironment(strMoved);
    }
    fFullLogDisk = false;
    db_env_set_func_pwrite(nullptr);
    db_env_set_func_write(nullptr);
    ASSERT_GT(nFullLogDiskRefusals.load(), 0) << "recovery wrote to the log";

    EXPECT_FALSE(fOpened);
    EXPECT_NE(bitdb.GetOpenError(), ENOSPC) << "the library's own code: the message told the reason";
    EXPECT_EQ(bitdb.GetOpenSystemError(), ENOSPC);
    EXPECT_TRUE(MovedLogs().empty());
    EXPECT_EQ(LogDirectory(), logBefore);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].second.find("could not be opened: No space left on device. Nothing was moved"),
              std::string::npos)
        << messages[0].second;

    ASSERT_TRUE(OpenWalletEnvironment(strMoved));
    EXPECT_EQ(RecordsFound(60), 60);
}

// A log file the node may not write (immutable, another user's, on a
// read-only file system), or another system error of the open: like a full
// disk, the error names the cause, nothing is moved or changed, and once
// the cause is gone the next open recovers every record the log held. The
// library meets the refusal during recovery and fails with a code of its
// own; its message names the system's reason.
TEST_F(WalletEnvironmentTest, RefusedPermissionMovesNothing)
{
    struct Case {
        int nErr;
        bool fByLibrary; // met by the library's recovery, else the open's own result
        const char* pszReason;
    };
    const Case cases[] = {
        {EPERM, true, "Operation not permitted"},
        {EACCES, true, "Permission denied"},
        {EROFS, true, "Read-only file system"},
        // No descriptor left for the log file: as passing as a refusal.
        {EMFILE, true, "Too many open files"},
        {EACCES, false, "Permission denied"},
        {EMFILE, false, "Too many open files"},
    };
    int nRecords = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszReason) + (c.fByLibrary ? ", met by recovery" : ", the open's result"));
        nRecords += 30;
        WriteAndDie(nRecords);
        const std::map<std::string, uintmax_t> logBefore = LogDirectory();
        ASSERT_FALSE(logBefore.empty());

        nLogOpenRefusals = 0;
        int nOpens = 0;
        SetDBEnvFaultHook([&](CDBEnvStep step, const std::string&) {
            nOpens += step == CDBEnvStep::OPEN;
            return step == CDBEnvStep::OPEN && !c.fByLibrary ? c.nErr : 0;
        });
        if (c.fByLibrary) {
            nLogOpenRefusal = c.nErr;
            db_env_set_func_open(RefusingLogOpen);
        }
        messages.clear();
        std::string strMoved = "unset";
        bool fOpened = false;
        {
            CLibraryLeakOverlooked overlooked;
            fOpened = OpenWalletEnvironment(strMoved);
        }
        nLogOpenRefusal = 0;
        db_env_set_func_open(nullptr);
        SetDBEnvFaultHook(CDBEnvFaultHook());
        // The fault fired, once.
        ASSERT_EQ(nOpens, 1) << "the open was not tried again";
        if (c.fByLibrary) {
            ASSERT_GT(nLogOpenRefusals.load(), 0) << "recovery opened the log for writing";
            EXPECT_LT(bitdb.GetOpenError(), 0) << "the library's own code: its message told the reason";
        }
        EXPECT_EQ(bitdb.GetOpenSystemError(), c.nErr);

        EXPECT_FALSE(fOpened);
        ExpectRefusedAsItWas(strMoved, logBefore, c.pszReason, "Start again once the cause is removed.");

        messages.clear();
        ASSERT_TRUE(OpenWalletEnvironment(strMoved));
        EXPECT_EQ(strMoved, "");
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(RecordsFound(nRecords), nRecords);
        wallettest::ShutdownEnv();
    }
}

// A wallet file the system does not let the verification read (another
// user's, immutable, on a read-only file system, no descriptor left, a
// failing device) is not damaged: the error names the file and the cause,
// no salvage runs, nothing is moved or changed, and once the cause is gone
// the file verifies with every record.
TEST_F(WalletEnvironmentTest, UnreadableWalletFileIsNotDamage)
{
    struct Case {
        int nErr;
        bool fOnRead; // the reads fail, else the opens
        const char* pszReason;
        const char* pszRemedy;
    };
    const Case cases[] = {
        {EACCES, false, "Permission denied", "Start again once the cause is removed."},
        {EPERM, false, "Operation not permitted", "Start again once the cause is removed."},
        {EROFS, false, "Read-only file system", "Start again once the cause is removed."},
        {EMFILE, false, "Too many open files", "Start again once the cause is removed."},
        {EIO, true, "Input/output error", "Check the disk and start again."},
        {ENOSPC, true, "No space left on device", "Free disk space and start again."},
    };
    {
        wallettest::CRawWalletDB db("wallet.dat", "cr+");
        for (int i = 0; i < 50; i++)
            ASSERT_TRUE(db.Put(Record(i), std::string(100, 'v')));
    }
    wallettest::ShutdownEnv();
    const fs::path pathWallet = GetDataDir() / "wallet.dat";
    const std::string strBytes = FileBytes(pathWallet);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszReason) + (c.fOnRead ? ", reading" : ", opening"));
        std::string strMoved;
        ASSERT_TRUE(OpenWalletEnvironment(strMoved));
        messages.clear();
        nWalletFileRefusals = 0;
        fWalletReadsFail = c.fOnRead;
        nWalletFileRefusal = c.nErr;
        db_env_set_func_open(RefusingWalletOpen);
        db_env_set_func_pread(FailingWalletPread);
        db_env_set_func_read(FailingWalletRead);
        const bool fVerified = VerifyWalletFile("wallet.dat", GetDataDir().string(), "");
        nWalletFileRefusal = 0;
        db_env_set_func_open(nullptr);
        db_env_set_func_pread(nullptr);
        db_env_set_func_read(nullptr);
        ASSERT_GT(nWalletFileRefusals.load(), 0) << "the verification met the fault";

        EXPECT_FALSE(fVerified);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].first, (unsigned int)CClientUIInterface::MSG_ERROR);
        EXPECT_EQ(messages[0].second, std::string("The wallet file wallet.dat could not be opened: ") + c.pszReason +
                                          ". Nothing was moved or changed. " + c.pszRemedy);
        std::vector<std::string> vFiles;
        for (fs::directory_iterator it(GetDataDir()), end; it != end; ++it)
            vFiles.push_back(it->path().filename().string());
        for (const std::string& strName : vFiles)
            EXPECT_EQ(strName.find("wallet."), strName == "wallet.dat" ? 0u : std::string::npos) << strName;
        EXPECT_EQ(FileBytes(pathWallet), strBytes);

        messages.clear();
        EXPECT_TRUE(VerifyWalletFile("wallet.dat", GetDataDir().string(), ""));
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(RecordsFound(50), 50);
        wallettest::ShutdownEnv();
    }
}

// Another cause (a log the library cannot recover from): the log directory
// is moved aside once, under the time's name, and the open tried again; the
// report names where the old log went.
TEST_F(WalletEnvironmentTest, OtherFailureMovesTheLogAsideOnce)
{
    const std::string strDir = GetDataDir().string();
    const std::string strCode = DbEnv::strerror(DB_RUNRECOVERY);
    SetMockTime(1700000000);
    for (const bool fRetryFails : {false, true}) {
        SCOPED_TRACE(fRetryFails ? "the retry fails too" : "the retry opens");
        // A file whose pages depend on a log that was moved aside cannot be
        // written with the new one: each round starts afresh.
        fs::remove(GetDataDir() / "wallet.dat");
        fs::remove_all(GetDataDir() / "database");
        WriteAndDie(20);
        const std::map<std::string, uintmax_t> logBefore = LogDirectory();
        int nOpens = 0;
        SetDBEnvFaultHook([&](CDBEnvStep step, const std::string&) {
            if (step != CDBEnvStep::OPEN)
                return 0;
            return ++nOpens == 1 || fRetryFails ? DB_RUNRECOVERY : 0;
        });
        messages.clear();
        std::string strMoved;
        const bool fOpened = OpenWalletEnvironment(strMoved);
        SetDBEnvFaultHook(CDBEnvFaultHook());
        ASSERT_EQ(nOpens, 2);

        const std::string strBak = fRetryFails ? "database.1700000001.bak" : "database.1700000000.bak";
        const std::string strBakPath = (GetDataDir() / strBak).string();
        EXPECT_EQ(fOpened, !fRetryFails);
        EXPECT_EQ(strMoved, strBakPath);
        EXPECT_EQ(MovedLogs().back(), strBak);
        // The old log is there, whole.
        std::map<std::string, uintmax_t> logMoved;
        for (fs::directory_iterator it(GetDataDir() / strBak), end; it != end; ++it)
            logMoved[it->path().filename().string()] = fs::file_size(it->path());
        EXPECT_EQ(logMoved, logBefore);
        ASSERT_EQ(messages.size(), 1u);
        if (fRetryFails) {
            EXPECT_EQ(messages[0].first, (unsigned int)CClientUIInterface::MSG_ERROR);
            EXPECT_EQ(messages[0].second, "Error initializing wallet database environment " + strDir +
                                              "! Opening it failed: " + strCode +
                                              ". Its old database log was moved to " + strBakPath + ".");
        } else {
            EXPECT_EQ(messages[0].first, (unsigned int)CClientUIInterface::MSG_WARNING);
            EXPECT_EQ(messages[0].second, "The wallet database log could not be opened (" + strCode +
                                              ") and was moved to " + strBakPath +
                                              "; the wallet is opened with a new log.");
        }
        wallettest::ShutdownEnv();
        SetMockTime(1700000001);
    }
}

// A log removal asked for after an encryption that the shutdown flush
// cannot carry out leaves plain keys on disk: the run ends as failed, and
// the message names what could not be removed and why (free disk space
// only when space was lacking). The next start removes them.
TEST_F(WalletEnvironmentTest, ShutdownReportsALogRemovalThatFailed)
{
    const fs::path pathLogDir = GetDataDir() / "database";
    const fs::path pathOld = GetDataDir() / "wallet.dat.rewrite-old";
    struct Case {
        const char* pszFile; // the removal that fails: "" the log files
        int nErr;
        std::string strWhat;
        const char* pszReason;
        const char* pszRemedy;
    };
    const Case cases[] = {
        {"", EACCES, "removing the database log in " + pathLogDir.string(), "Permission denied",
         "Start again once the cause is removed."},
        {"wallet.dat.rewrite-old", EPERM, "removing " + pathOld.string(), "Operation not permitted",
         "Start again once the cause is removed."},
        {"", ENOSPC, "removing the database log in " + pathLogDir.string(), "No space left on device",
         "Free disk space and start again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszFile) + " " + c.pszReason);
        {
            wallettest::CRawWalletDB db("wallet.dat", "cr+");
            ASSERT_TRUE(db.Put("k", "v"));
        }
        // What a rewrite whose removal failed leaves.
        {
            std::ofstream f(pathOld.string());
            f << "old file";
        }
        ASSERT_TRUE(bitdb.RemoveLogsAtClose("wallet.dat"));

        int nRefused = 0;
        SetDBEnvFaultHook([&](CDBEnvStep step, const std::string& strFile) {
            const bool fFail = step == CDBEnvStep::REMOVE && strFile == c.pszFile;
            nRefused += fFail;
            return fFail ? c.nErr : 0;
        });
        messages.clear();
        fShutdownOnFailure = false;
        fRequestShutdown = false;
        Shutdown();
        SetDBEnvFaultHook(CDBEnvFaultHook());
        ASSERT_EQ(nRefused, 1) << "the removal was tried and failed";

        EXPECT_TRUE(fShutdownOnFailure) << "the process ends with 1";
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].first, (unsigned int)CClientUIInterface::MSG_ERROR);
        EXPECT_EQ(messages[0].second, "Error: The database log or the old wallet file, which hold unencrypted "
                                      "wallet keys, could not be removed (" +
                                          c.strWhat + ": " + c.pszReason + "); the next start removes them. " +
                                          c.pszRemedy);
        EXPECT_FALSE(bitdb.IsOpen());
        EXPECT_TRUE(fs::exists(GetDataDir() / "database.remove-logs"));

        EXPECT_TRUE(bitdb.FinishLogRemoval(GetDataDir(), "wallet.dat"));
        EXPECT_FALSE(fs::exists(GetDataDir() / "database.remove-logs"));
        EXPECT_FALSE(fs::exists(pathOld));
        EXPECT_EQ(LogDirectory().size(), 0u);
    }
    fShutdownOnFailure = false;
    fRequestShutdown = false;
}
