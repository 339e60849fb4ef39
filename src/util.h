// util.h - process-wide helpers every module shares.
//
// Owns:
//  - the debug log ("debug.log" in the network's data directory, or standard
//    output with -printtoconsole): LogPrint/LogPrintf/error, exception reports,
//    ShrinkDebugFile, the SIGHUP reopen flag;
//  - the option maps (mapArgs, mapMultiArgs), their accessors, the
//    configuration file reader and the process-wide flags set at start-up;
//  - the data directory (cached per network), the config and pid file paths;
//  - text encodings (hex, Base64, Base32), money text, version texts;
//  - randomness (OpenSSL-backed, plus a fast non-cryptographic generator)
//    and the clocks (seconds with an optional mock time, ms, us);
//  - thread frames (TraceThread, LoopForever), thread names and priorities,
//    notification commands;
//  - the process-wide shutdown request (fRequestShutdown, fShutdownOnFailure)
//    that every layer may raise and the main thread (entry point) polls.
//
// Locks (all leaves: nothing else is taken while one is held):
//  - csPathCached guards the data-directory cache inside GetDataDir.
//  - the log's own plain mutex serialises reopen, time stamp and write, so
//    one call's output is contiguous in the file. Never log while holding it.
//
// Invariants and units:
//  - Amounts are signed 64-bit counts of base units, COIN = 1,000,000.
//  - Times are int64 seconds since 1970-01-01 UTC unless the name says
//    Millis/Micros.
//  - Option names keep their leading dash ("-datadir").
//  - fRequestShutdown and fShutdownOnFailure are lock-free atomic flags, so
//    they may be set from a signal handler or any thread and read without a
//    lock; their only transition is false -> true.
//
// Callers must not:
//  - write the option maps once threads other than the main one run
//    (they are read without a lock);
//  - call PrintException outside an exception handler (it rethrows);
//  - pass a format whose conversions do not match the arguments to LogPrint,
//    error or strprintf (the formatting library throws std::runtime_error);
//  - expect StartShutdown to stop anything by itself: it only raises the
//    request, which the main thread acts on within 200 ms.
#ifndef KOVRELD_UTIL_H
#define KOVRELD_UTIL_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iosfwd>
#include <map>
#include <limits>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <boost/thread/exceptions.hpp>
#include <fmt/printf.h>

class uint256;

typedef int64_t int64;
typedef uint64_t uint64;

static const int64 COIN = 1000000;
static const int64 CENT = 10000;

// ---------------------------------------------------------------------------
// Shutdown request

// The process-wide shutdown request; false at start, never reset.
extern std::atomic<bool> fRequestShutdown;
// Set together with the shutdown request when a failure forces the stop (a
// block or database write failed, the disk is full): the process then exits
// with 1. False at start, never reset.
extern std::atomic<bool> fShutdownOnFailure;

// Raises the shutdown request. Safe from any thread.
void StartShutdown();
// Raises the shutdown request for a failure: the exit code becomes 1. Safe
// from any thread.
void StartShutdownOnFailure();
// Whether a shutdown has been requested.
bool ShutdownRequested();

// ---------------------------------------------------------------------------
// Formatting and logging

// printf-style formatting: "%d" takes any integer width, "%s" strings and
// character pointers. Throws std::runtime_error (fmt::format_error) when a
// conversion does not fit its argument.
namespace util_format {
// printf would show an unsigned int above INT_MAX under "%d" as negative;
// widening it keeps "%d" meaning "the number" for every integer width up to
// 32 bits unsigned and 64 bits signed.
template <typename T>
inline const T& Arg(const T& v) { return v; }
inline long long Arg(unsigned int v) { return v; }
} // namespace util_format

template <typename... Args>
std::string strprintf(fmt::string_view format, const Args&... args)
{
    return fmt::sprintf(format, util_format::Arg(args)...);
}

// Writes one already formatted string to the console or the log file.
// Returns the bytes of str written (a time stamp is not counted), 0 when
// nothing was written. While the calling thread has a CLogDivert in scope,
// the string goes into its list instead (and its size is returned).
int LogPrintStr(const std::string& str);

// Diverts every message the calling thread logs (LogPrint, LogPrintf, error,
// LogPrintStr), one list entry per message in order, into *pvLines while it
// lives. Scopes nest: the innermost one receives, and
// the outer one is back when it ends. Work that runs ahead of the order in
// which its messages must appear (block checks on several threads) collects
// them so, then writes the ones that count through LogPrintStr in the right
// order. With pvLines null it changes nothing (an outer diversion goes on).
// Another thread's messages are not affected.
class CLogDivert
{
public:
    explicit CLogDivert(std::vector<std::string>* pvLines);
    ~CLogDivert();
    CLogDivert(const CLogDivert&) = delete;
    CLogDivert& operator=(const CLogDivert&) = delete;

private:
    std::vector<std::string>* pvPrev;
};

// Whether a message of this category is written. Null: always. Otherwise
// only with fDebug and when -debug was given without a value or names the
// category. The calling thread's copy of the -debug values is taken at its
// first categorised message and kept for the thread's life.
bool LogAcceptCategory(const char* category);

// LogPrint(category, text) or LogPrint(category, format, args...): a
// message of a category, written (and its bytes counted in the result) only
// when LogAcceptCategory(category) is true; otherwise 0. It is a macro so that
// the category is tested before the arguments are even evaluated: a disabled
// debug message whose arguments format money, dates or hashes costs one flag
// test, not their texts. Without arguments the text is written unchanged
// ("%" is not processed). The category expression is evaluated once, the
// arguments once or not at all.
#define LogPrint(category, ...) (LogAcceptCategory(category) ? ::LogPrintAccepted(__VA_ARGS__) : 0)

// What LogPrint writes once its category is accepted.
inline int LogPrintAccepted(const char* text) { return LogPrintStr(text); }
inline int LogPrintAccepted(const std::string& text) { return LogPrintStr(text); }
template <typename T1, typename... Args>
int LogPrintAccepted(fmt::string_view format, const T1& arg1, const Args&... args)
{
    return LogPrintStr(strprintf(format, arg1, args...));
}

// Uncategorised message: always written.
inline int LogPrintf(const char* text) { return LogPrintStr(text); }
inline int LogPrintf(const std::string& text) { return LogPrintStr(text); }
template <typename T1, typename... Args>
int LogPrintf(fmt::string_view format, const T1& arg1, const Args&... args)
{
    return LogPrintStr(strprintf(format, arg1, args...));
}

// Logs "ERROR: " + message + "\n" whatever the categories say; returns false
// so that a failing operation can `return error("Foo() : reason");`.
inline bool error(const char* text)
{
    LogPrintStr(std::string("ERROR: ") + text + "\n");
    return false;
}
inline bool error(const std::string& text)
{
    LogPrintStr("ERROR: " + text + "\n");
    return false;
}
template <typename T1, typename... Args>
bool error(fmt::string_view format, const T1& arg1, const Args&... args)
{
    LogPrintStr("ERROR: " + strprintf(format, arg1, args...) + "\n");
    return false;
}

// Exception reports: the report (see FormatException in util.cpp) is logged,
// printed to standard error and stored in strMiscWarning. pex is null for an
// exception that is not a std::exception. PrintException rethrows the
// exception being handled and must be called inside a handler.
[[noreturn]] void PrintException(const std::exception* pex, const char* pszThread);
void PrintExceptionContinue(const std::exception* pex, const char* pszThread);

// At start-up: a "debug.log" larger than 10,000,000 bytes is cut to its last
// 200,000 bytes.
void ShrinkDebugFile();

// ---------------------------------------------------------------------------
// Process-wide flags and options

extern std::map<std::string, std::string> mapArgs;
extern std::map<std::string, std::vector<std::string> > mapMultiArgs;
extern bool fDebug;
extern bool fPrintToConsole;
extern bool fPrintToDebugLog;
extern bool fLogTimestamps;
// Set by the SIGHUP handler (hence a lock-free atomic), cleared by the log
// writer when it reopens the file.
extern std::atomic<bool> fReopenDebugLog;
extern std::string strMiscWarning;
extern bool fDaemon;
extern bool fServer;
extern bool fCommandLine;
extern bool fNoListen;
// Whether a graphical front end runs this node: never in this program. It
// hides the front end's rows from the option help.
extern bool fHaveGUI;

// Fills mapArgs/mapMultiArgs from the command line; parsing stops at the first
// argument that does not begin with "-".
void ParseParameters(int argc, const char* const argv[]);

std::string GetArg(const std::string& strArg, const std::string& strDefault);
int64 GetArg(const std::string& strArg, int64 nDefault);
bool GetBoolArg(const std::string& strArg, bool fDefault);
bool SoftSetArg(const std::string& strArg, const std::string& strValue);
bool SoftSetBoolArg(const std::string& strArg, bool fValue);

// Reads GetConfigFile() into the maps, then clears the data directory cache.
// A missing file is no error (true, nothing read). A file that is there but
// cannot be read (no permission, a directory, a read error) gives false and
// strErrorRet "Cannot read configuration file <path>: <reason>"; a line the
// reader refuses (not "name=value", or no name before "=") gives false and
// "configuration file <path>, line <n>: <reason>" (lines counted from 1).
// On false the maps and the cache are untouched.
bool ReadConfigFile(std::map<std::string, std::string>& mapSettingsRet,
                    std::map<std::string, std::vector<std::string> >& mapMultiSettingsRet,
                    std::string& strErrorRet);

// The reading part of ReadConfigFile, for any stream (used by tests and the
// fuzzer); does not clear the data directory cache.
void ReadConfigStream(std::istream& streamConfig,
                      std::map<std::string, std::string>& mapSettingsRet,
                      std::map<std::string, std::vector<std::string> >& mapMultiSettingsRet);

// ---------------------------------------------------------------------------
// Data directory and files

boost::filesystem::path GetDefaultDataDir();
// The base (fNetSpecific false) or the selected network's data directory;
// created one level deep when missing. Empty path when -datadir does not name
// an existing directory. The reference stays valid for the process's life;
// its content changes when the cache is cleared.
const boost::filesystem::path& GetDataDir(bool fNetSpecific = true);
void ClearDatadirCache();
// Hook for the chain parameters: which network's slot and subdirectory the
// network-specific GetDataDir uses (main network, no subdirectory, until
// called). Called once when the network is selected, before threads start.
void SetDataDirNetwork(int nNetworkID, const std::string& strSubdir);

boost::filesystem::path GetConfigFile();
boost::filesystem::path GetPidFile();
// Writes the pid file; false (errno set by the failing call) when it cannot
// be created or written.
bool CreatePidFile(const boost::filesystem::path& path, pid_t pid);
bool RenameOver(const boost::filesystem::path& src, const boost::filesystem::path& dest);
// Flushes fileout and makes its bytes durable (fsync), through the file seam
// (fileio.h). False when either step failed (errno says why): the bytes may
// be lost on a power failure, and the caller handles it like a failed write.
bool FileCommit(FILE* fileout);
// Creates one directory level; true when it was created, false when it
// already existed as a directory. Throws the file-system error otherwise.
bool TryCreateDirectory(const boost::filesystem::path& p);

// ---------------------------------------------------------------------------
// Text encodings, numbers and money

extern const signed char phexdigit[256];

template <typename T>
std::string HexStr(const T itbegin, const T itend, bool fSpaces = false)
{
    static const char hexmap[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    std::string rv;
    rv.reserve((itend - itbegin) * 3);
    for (T it = itbegin; it < itend; ++it) {
        unsigned char val = (unsigned char)(*it);
        if (fSpaces && it != itbegin) rv.push_back(' ');
        rv.push_back(hexmap[val >> 4]);
        rv.push_back(hexmap[val & 15]);
    }
    return rv;
}

template <typename T>
std::string HexStr(const T& vch, bool fSpaces = false)
{
    return HexStr(vch.begin(), vch.end(), fSpaces);
}

std::vector<unsigned char> ParseHex(const char* psz);
std::vector<unsigned char> ParseHex(const std::string& str);
bool IsHex(const std::string& str);

std::string EncodeBase64(const unsigned char* pch, size_t len);
std::string EncodeBase64(const std::string& str);
std::vector<unsigned char> DecodeBase64(const char* p, bool* pfInvalid = nullptr);
std::string DecodeBase64(const std::string& str);
std::string EncodeBase32(const unsigned char* pch, size_t len);
std::string EncodeBase32(const std::string& str);
std::vector<unsigned char> DecodeBase32(const char* p, bool* pfInvalid = nullptr);
std::string DecodeBase32(const std::string& str);

std::string SanitizeString(const std::string& str);
bool WildcardMatch(const char* psz, const char* mask);
bool WildcardMatch(const std::string& str, const std::string& mask);

std::string FormatMoney(int64 n, bool fPlus = false);
bool ParseMoney(const std::string& str, int64& nRet);
bool ParseMoney(const char* pszIn, int64& nRet);

void ParseString(const std::string& str, char c, std::vector<std::string>& v);

// Decimal with leading white space and a sign; stops at the first non-digit;
// 0 when nothing converts.
int64 atoi64(const char* psz);
int64 atoi64(const std::string& str);
int atoi(const std::string& str);

// Compares a presented secret with the expected one in time that depends only
// on the presented length.
template <typename T>
bool TimingResistantEqual(const T& a, const T& b)
{
    if (b.size() == 0) return a.size() == 0;
    size_t accumulator = a.size() ^ b.size();
    for (size_t i = 0; i < a.size(); i++)
        accumulator |= a[i] ^ b[i % b.size()];
    return accumulator == 0;
}

// Version texts: "1.6.1.2" style, and the peer user agent "/Kovrel:1.6.1.2/".
std::string FormatVersion(int nVersion);
std::string FormatFullVersion();
std::string FormatSubVersion(const std::string& name, int nClientVersion,
                             const std::vector<std::string>& comments);

// ---------------------------------------------------------------------------
// Randomness

void RandAddSeed();
void RandAddSeedPerfmon();
// Fills buf from OpenSSL's generator. A generator failure is fatal: it is
// logged, printed and the process aborts, so no unset memory is ever handed
// out as random (keys are made from these bytes).
void GetRandBytes(unsigned char* buf, int num);
uint64 GetRand(uint64 nMax);
int GetRandInt(int nMax);
uint256 GetRandHash();

// Test seam: the byte source behind GetRandBytes (RAND_bytes by default).
// Returns the previous source.
typedef int (*RandBytesFunc)(unsigned char* buf, int num);
RandBytesFunc SetRandBytesFunc(RandBytesFunc func);

// Fast non-cryptographic generator (two multiply-with-carry words); for
// choices that need no secrecy. State is unlocked and process-wide.
extern uint32_t insecure_rand_Rz;
extern uint32_t insecure_rand_Rw;
static inline uint32_t insecure_rand()
{
    insecure_rand_Rz = 36969 * (insecure_rand_Rz & 65535) + (insecure_rand_Rz >> 16);
    insecure_rand_Rw = 18000 * (insecure_rand_Rw & 65535) + (insecure_rand_Rw >> 16);
    return (insecure_rand_Rw << 16) + insecure_rand_Rz;
}
void seed_insecure_rand(bool fDeterministic = false);

// ---------------------------------------------------------------------------
// Clocks

int64 GetTime();             // seconds, or the mock time when non-zero
void SetMockTime(int64 nMockTimeIn);
int64 GetMockTime();         // 0 when no mock time is set
int64 GetTimeMillis();       // system clock, never mocked
int64 GetTimeMicros();       // system clock, never mocked
int64 GetPerformanceCounter();
// UTC, classic locale.
std::string DateTimeStrFormat(const char* pszFormat, int64 nTime);
extern const std::string strTimestampFormat; // "%Y-%m-%d %H:%M:%S UTC"

// Sleeps; an interruption point of boost::thread.
void MilliSleep(int64 n);

// ---------------------------------------------------------------------------
// Descriptor limit

// The process's limit on open descriptors (RLIMIT_NOFILE): the soft limit
// in force and the hard one the process may raise it to; no limit reads
// as UINT64_MAX.
struct CDescriptorLimit {
    uint64_t nSoft = 0;
    uint64_t nHard = 0;
};
// Test seam: how the limit is read and set (getrlimit and setrlimit by
// default; false with errno set on failure). Null restores the default.
typedef bool (*GetDescriptorLimitFn)(CDescriptorLimit& limit);
typedef bool (*SetDescriptorLimitFn)(const CDescriptorLimit& limit);
void SetDescriptorLimitFunctions(GetDescriptorLimitFn fnGet, SetDescriptorLimitFn fnSet);
// Raises the soft limit to nWanted, or to the hard limit when that is
// lower; never lowers it. Returns the soft limit in force afterwards
// (UINT64_MAX when the limit cannot be read: nothing is known against it).
uint64_t RaiseDescriptorLimit(uint64_t nWanted);
// Whether nCount more descriptors can be opened now: opens that many (of
// /dev/null) and closes them again. False, with the system's reason in
// nErrRet (EMFILE: the process's limit, ENFILE: the system's table), when
// one could not be opened.
bool DescriptorsAvailable(int nCount, int& nErrRet);
// The descriptors the process has open with a number below nBelow (from
// /proc/self/fd, the one that lists them not counted): those take the
// numbers the limit gives. -1 when they cannot be listed.
int CountOpenDescriptors(uint64_t nBelow = std::numeric_limits<uint64_t>::max());

// ---------------------------------------------------------------------------
// Threads and commands

// Names the calling thread (the kernel keeps at most 15 bytes).
void RenameThread(const char* name);
// Scheduling priority (niceness) of the calling thread: 20 lowest, 0 normal.
void SetThreadPriority(int nPriority);
// Runs a notification command through the shell (/bin/sh -c, a child of
// this process, with default signal actions and no signal blocked) and waits
// for it, without changing this process's signal handling; a non-zero wait
// status is logged with the command, as an exit status or the signal that
// ended it.
void runCommand(std::string strCommand);

// Frame of a long-running thread: names it "Kovrel-<name>", logs start and
// exit; an interruption is logged and passed on; any other exception is
// reported with PrintException, which rethrows it.
template <typename Callable>
void TraceThread(const char* name, Callable func)
{
    std::string s = strprintf("Kovrel-%s", name);
    RenameThread(s.c_str());
    try {
        LogPrintf("%s thread start\n", name);
        func();
        LogPrintf("%s thread exit\n", name);
    } catch (boost::thread_interrupted&) {
        LogPrintf("%s thread interrupt\n", name);
        throw;
    } catch (std::exception& e) {
        PrintException(&e, name);
    } catch (...) {
        PrintException(nullptr, name);
    }
}

// Frame of a periodic thread: sleeps nMilliseconds, then calls func, without
// end; an interruption (in the sleep or in func) logs the stop line and passes on.
template <typename Callable>
void LoopForever(const char* name, Callable func, int64 nMilliseconds)
{
    std::string s = strprintf("Kovrel-%s", name);
    RenameThread(s.c_str());
    LogPrintf("%s thread start\n", name);
    try {
        while (true) {
            MilliSleep(nMilliseconds);
            func();
        }
    } catch (boost::thread_interrupted&) {
        LogPrintf("%s thread stop\n", name);
        throw;
    } catch (std::exception& e) {
        PrintException(&e, name);
    } catch (...) {
        PrintException(nullptr, name);
    }
}

#endif // KOVRELD_UTIL_H
