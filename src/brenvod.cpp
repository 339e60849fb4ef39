// brenvod.cpp - the entry point of Kovreld: chooses the run mode (usage text,
// version line, command-line client, node in the foreground or forked into the
// background), runs the node's start-up, waits for a shutdown request and runs
// the shutdown sequence. Exit code: 0 after a successful run, 1 otherwise;
// help and version output also end with 1. The parent of -daemon waits until
// the child's start-up has ended and exits with its result: 0 when the node
// runs, 1 when start-up failed (the child has then ended; its error went to
// the caller's standard error). Until then the child writes to the caller's
// standard output and error; afterwards its standard input, output and error
// are /dev/null, so a caller reading them is not held until the node stops.
#include "chainparams.h"
#include "init.h"
#include "noui.h"
#include "rpcclient.h"
#include "ui_interface.h"
#include "util.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Waits for a shutdown request (polled every 200 ms; a request made before the
// call returns without sleeping), then interrupts and joins every thread of
// the group. The calling (main) thread is never a member of the group.
static void WaitForShutdown(boost::thread_group* threadGroup)
{
    while (!ShutdownRequested())
        MilliSleep(200);
    if (threadGroup) {
        threadGroup->interrupt_all();
        threadGroup->join_all();
    }
}

// Whether the argument makes the process the command-line client: anything
// that is not an option, except a "Kovrel:" URI (prefix compared without
// regard to case). An empty argument counts.
static bool IsClientCommand(const std::string& strArg)
{
    static const std::string strPrefix = "KOVREL:";
    if (!strArg.empty() && strArg[0] == '-')
        return false;
    if (strArg.size() >= strPrefix.size() &&
        boost::algorithm::to_upper_copy(strArg.substr(0, strPrefix.size())) == strPrefix)
        return false;
    return true;
}

static std::string UsageText()
{
    return _("Kovrel version") + " " + FormatFullVersion() + "\n\n" +
           _("Usage:") + "\n" +
           "  Kovreld [options]                     " + "\n" +
           "  Kovreld [options] <command> [params]  " + _("Send command to -server or Kovreld") + "\n" +
           "  Kovreld [options] help                " + _("List commands") + "\n" +
           "  Kovreld [options] help <command>      " + _("Get help for a command") + "\n" +
           "\n" + HelpMessage();
}

// Whether the base data directory is usable: an existing directory. A
// -datadir naming anything else yields an empty path from GetDataDir, which
// would put every file of the node relative to the working directory.
static bool DataDirExists()
{
    return boost::filesystem::is_directory(GetDataDir(false));
}

// Reports an exception that escaped start-up: the exception report, then
// the start-up error with its cause (a store that could not be opened for
// lack of descriptors names the system's reason). The report goes to the
// log as well, so it must not be made before the data directory is known
// to be usable; should the report itself fail, standard error still gets
// the text.
static void ReportException(const std::exception* pex)
{
    const std::string strWhat = pex ? pex->what() : "unknown exception";
    try {
        PrintExceptionContinue(pex, "AppInit()");
        uiInterface.ThreadSafeMessageBox(strprintf(_("Start-up failed: %s"), strWhat), "",
                                         CClientUIInterface::MSG_ERROR);
    } catch (...) {
        fprintf(stderr, "Error: %s\n", strWhat.c_str());
    }
}

// In the parent of -daemon: waits until the child reports the end of its
// start-up on the pipe. One byte means the node runs. The pipe closing
// without it means start-up failed and the child is ending (it closes the
// pipe by ending): the child is then collected, so that whatever it held
// (the data-directory lock, the pid file) is settled when the parent exits.
// Returns whether the node runs.
static bool WaitForChildStartup(int fdReady, pid_t pidChild)
{
    char c = 0;
    ssize_t n;
    while ((n = read(fdReady, &c, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1)
        return true;
    int nStatus = 0;
    while (waitpid(pidChild, &nStatus, 0) < 0 && errno == EINTR) {
    }
    return false;
}

// In the child of -daemon, once start-up has succeeded: standard input,
// output and error become /dev/null (the debug log is the record), then the
// waiting parent is told that the node runs. The caller's descriptors are
// let go first, so a caller that reads them until end of file is released
// no later than the parent.
static void DetachAndReleaseParent(int& fdParentWaiting)
{
    if (fdParentWaiting < 0)
        return;
    fflush(stdout);
    fflush(stderr);
    const int fdNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fdNull >= 0) {
        for (int fd = 0; fd <= 2; fd++)
            dup2(fdNull, fd); // dup2 clears close-on-exec on the copies
        if (fdNull > 2)
            close(fdNull);
    } else {
        LogPrintf("Error: cannot open /dev/null: %s\n", strerror(errno));
    }
    // A parent that is gone (killed) must not take the node with it
    // through SIGPIPE.
    struct sigaction saIgnore, saOld;
    memset(&saIgnore, 0, sizeof(saIgnore));
    saIgnore.sa_handler = SIG_IGN;
    sigemptyset(&saIgnore.sa_mask);
    const bool fIgnoring = sigaction(SIGPIPE, &saIgnore, &saOld) == 0;
    const char c = 1;
    while (write(fdParentWaiting, &c, 1) < 0 && errno == EINTR) {
    }
    if (fIgnoring)
        sigaction(SIGPIPE, &saOld, nullptr);
    close(fdParentWaiting);
    fdParentWaiting = -1;
}

// Called by start-up once this process holds the data-directory lock: the
// forked child writes the pid file with its own id (failure is reported,
// start-up goes on); the foreground node writes none.
static void WritePidFile(bool fForkedChild)
{
    if (!fForkedChild)
        return;
    const boost::filesystem::path pathPidFile = GetPidFile();
    if (!CreatePidFile(pathPidFile, getpid())) {
        const int nErr = errno;
        uiInterface.ThreadSafeMessageBox(strprintf(_("Unable to create pid file %s: %s"), pathPidFile.string(), strerror(nErr)),
                                         "", CClientUIInterface::MSG_ERROR);
    }
}

// The shutdown sequence, which never ends the process abnormally: an
// exception that escapes it (a file that cannot be opened on a full disk)
// is reported, and the run ends as failed.
static void ShutdownReportingFailure()
{
    std::string strError;
    try {
        Shutdown();
        return;
    } catch (const std::exception& e) {
        strError = e.what();
    } catch (...) {
        strError = "unknown exception";
    }
    try {
        uiInterface.ThreadSafeMessageBox(strprintf(_("The shutdown could not finish: %s"), strError), "",
                                         CClientUIInterface::MSG_ERROR);
    } catch (...) {
        fprintf(stderr, "Error: The shutdown could not finish: %s\n", strError.c_str());
    }
    StartShutdownOnFailure();
}

// The command line. Needs nothing. Fails, reported to standard error only
// (nothing has started and nothing may be written), when it cannot be
// parsed or names a data directory that does not exist.
static bool ParseCommandLine(int argc, char* argv[])
{
    try {
        ParseParameters(argc, argv);
        if (!DataDirExists()) {
            fprintf(stderr, "Error: Specified directory does not exist\n");
            return false;
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "Error: %s\n", e.what());
        return false;
    }
    return true;
}

// The configuration file. Needs the command line parsed. A file that is
// there but cannot be read stops the process before anything is written: a
// node meant to run with its settings must not run on defaults. The file
// may name the data directory itself, which must exist. Fails, reported to
// standard error.
static bool ReadConfiguration()
{
    std::string strConfigError;
    if (!ReadConfigFile(mapArgs, mapMultiArgs, strConfigError)) {
        fprintf(stderr, "Error: %s\n", strConfigError.c_str());
        return false;
    }
    if (!DataDirExists()) {
        fprintf(stderr, "Error: Specified directory does not exist\n");
        return false;
    }
    return true;
}

// The usage text (-?, --help) or the version line (-v, --version) on
// standard output; true when one was printed (the run then ends as failed).
static bool PrintInformationAsked()
{
    if (mapArgs.count("-?") || mapArgs.count("--help")) {
        fprintf(stdout, "%s", UsageText().c_str());
        return true;
    }
    if (mapArgs.count("-v") || mapArgs.count("--version")) {
        fprintf(stdout, "%s", (_("Kovrel Core Daemon") + " " + _("version") + " " + FormatFullVersion() + "\n").c_str());
        return true;
    }
    return false;
}

// Whether an argument makes the process the command-line client. Every
// argument is looked at, including those after the first command word.
// Leaves fCommandLine set accordingly.
static bool IsClientRun(int argc, char* argv[])
{
    for (int i = 1; i < argc; i++) {
        if (IsClientCommand(argv[i]))
            fCommandLine = true;
    }
    return fCommandLine;
}

// The command-line client: the process ends with the client's result;
// nothing of the node is started. Returns (false) only after refusing
// -testnet with -regtest.
static bool RunClient(int argc, char* argv[])
{
    if (!SelectParamsFromCommandLine()) {
        fprintf(stderr, "Error: invalid combination of -regtest and -testnet.\n");
        return false;
    }
    exit(CommandLineRPC(argc, argv));
}

// -daemon: the process forks. The parent waits on a pipe until the child's
// start-up has ended, and takes its result: a service manager or script
// sees a failed start as a failure. The child writes the pid file once it
// holds the data-directory lock, so the pid file never names a process that
// does not own the directory, and is there when the parent exits with 0.
// Returns true in the process that goes on as the node (without -daemon,
// the process itself; with it, the child, fdParentWaitingRet then the pipe
// on which the parent waits). Returns false in the parent, or when the fork
// failed (reported), with the run's result in fParentResultRet.
static bool ContinueAsNode(int& fdParentWaitingRet, bool& fParentResultRet)
{
    fDaemon = GetBoolArg("-daemon", false);
    if (!fDaemon)
        return true;
    fParentResultRet = false;
    int fdReady[2];
    if (pipe2(fdReady, O_CLOEXEC) != 0) {
        fprintf(stderr, "Error: pipe() failed errno %d\n", errno);
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "Error: fork() returned %d errno %d\n", (int)pid, errno);
        close(fdReady[0]);
        close(fdReady[1]);
        return false;
    }
    if (pid > 0) {
        close(fdReady[1]);
        fParentResultRet = WaitForChildStartup(fdReady[0], pid);
        close(fdReady[0]);
        return false;
    }
    close(fdReady[0]);
    fdParentWaitingRet = fdReady[1];
    pid_t sid = setsid();
    if (sid < 0)
        fprintf(stderr, "Error: setsid() returned %d errno %d\n", (int)sid, errno);
    return true;
}

// After start-up: a node that runs lets the caller go and waits for a
// shutdown request. After a failed start-up the parent keeps waiting, and
// the caller keeps seeing what the shutdown sequence reports, until this
// process ends and so closes the pipe. Either way the threads are
// interrupted and joined, then the shutdown sequence runs.
static void RunUntilShutdown(bool fStarted, int& fdParentWaiting, boost::thread_group& threadGroup)
{
    if (fStarted) {
        DetachAndReleaseParent(fdParentWaiting);
        WaitForShutdown(&threadGroup);
    } else {
        threadGroup.interrupt_all();
        threadGroup.join_all();
    }
    ShutdownReportingFailure();
}

static bool AppInit(int argc, char* argv[])
{
    if (!ParseCommandLine(argc, argv))
        return false;

    boost::thread_group threadGroup;
    bool fRet = false;
    // In the forked child of -daemon: the pipe on which the parent waits.
    int fdParentWaiting = -1;
    try {
        if (!ReadConfiguration() || PrintInformationAsked())
            return false;
        if (IsClientRun(argc, argv))
            return RunClient(argc, argv);
        bool fParentResult = false;
        if (!ContinueAsNode(fdParentWaiting, fParentResult))
            return fParentResult;

        const bool fForkedChild = fdParentWaiting >= 0;
        fRet = AppInit2(threadGroup, [fForkedChild]() { WritePidFile(fForkedChild); });
    } catch (const std::exception& e) {
        ReportException(&e);
    } catch (...) {
        ReportException(nullptr);
    }
    RunUntilShutdown(fRet, fdParentWaiting, threadGroup);
    return fRet;
}

int main(int argc, char* argv[])
{
    fHaveGUI = false;
    // The console handlers come first, so that the first message raised
    // during start-up already reaches the log and standard error.
    noui_connect();

    // A run that a failure stopped (a write that failed, a full disk) ends
    // like a failed start.
    const bool fOk = AppInit(argc, argv);
    return fOk && !fShutdownOnFailure ? 0 : 1;
}
