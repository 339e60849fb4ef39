// util.cpp - see util.h for the contract.
#include "util.h"

#include "fileio.h"
#include "sync.h"
#include "uint256.h"
#include "version.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <clocale>
#include <cstring>
#include <iomanip>
#include <istream>
#include <limits>
#include <locale>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/program_options/detail/config_file.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/once.hpp>
#include <boost/thread/thread.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace fs = boost::filesystem;

std::map<std::string, std::string> mapArgs;
std::map<std::string, std::vector<std::string> > mapMultiArgs;
bool fDebug = false;
bool fPrintToConsole = false;
bool fPrintToDebugLog = true;
bool fLogTimestamps = false;
std::atomic<bool> fReopenDebugLog(false);
static_assert(std::atomic<bool>::is_always_lock_free, "fReopenDebugLog is written by a signal handler");

static_assert(std::atomic<bool>::is_always_lock_free,
              "the shutdown flag is written from a signal handler");

std::atomic<bool> fRequestShutdown(false);
std::atomic<bool> fShutdownOnFailure(false);

void StartShutdown()
{
    fRequestShutdown = true;
}

void StartShutdownOnFailure()
{
    fShutdownOnFailure = true;
    fRequestShutdown = true;
}

bool ShutdownRequested()
{
    return fRequestShutdown;
}

std::string strMiscWarning;
bool fDaemon = false;
bool fServer = false;
bool fCommandLine = false;
bool fNoListen = false;
bool fHaveGUI = false;

uint32_t insecure_rand_Rz = 11;
uint32_t insecure_rand_Rw = 11;

const std::string strTimestampFormat = "%Y-%m-%d %H:%M:%S UTC";

// ===========================================================================
// Debug log
//
// "debug.log" format: plain text, messages appended in write order. With
// -logtimestamps every line that starts in the file begins with the UTC time
// "%Y-%m-%d %H:%M:%S" and one space (the mock time when one is set); a
// message written in several pieces gets one stamp, at its first piece.
// The stream is unbuffered, so each message reaches the file when written.

namespace {

boost::once_flag debugPrintInitFlag = BOOST_ONCE_INIT;
// Both set once by DebugPrintInit and never freed: threads may still log
// while static destructors run at exit.
FILE* fileout = nullptr;             // null: file output is dropped
boost::mutex* mutexDebugLog = nullptr;
bool fDebugLogOpened = false;        // the first open succeeded
bool fStartedNewLine = true;         // under mutexDebugLog

// The log's path. An empty data directory (-datadir names no directory)
// must not send the log to the current working directory.
fs::path DebugLogPath()
{
    const fs::path& dataDir = GetDataDir();
    if (dataDir.empty()) throw std::runtime_error("no data directory for debug.log");
    return dataDir / "debug.log";
}

FILE* OpenDebugLogFile()
{
    FILE* file = fopen(DebugLogPath().string().c_str(), "a");
    if (file) setbuf(file, nullptr);
    return file;
}

// Runs once. If it throws, the once-flag is not consumed and the next write
// tries again.
void DebugPrintInit()
{
    FILE* file = OpenDebugLogFile();
    mutexDebugLog = new boost::mutex();
    fileout = file;
    fDebugLogOpened = (file != nullptr);
}

// Under mutexDebugLog. After a failed reopen the old stream is closed and
// file output is dropped until a later reopen succeeds.
void ReopenDebugLog()
{
    FILE* fileNew = nullptr;
    try {
        fileNew = OpenDebugLogFile();
    } catch (const std::exception&) {
        fileNew = nullptr;
    }
    if (fileout) fclose(fileout);
    fileout = fileNew;
}

} // namespace

// The calling thread's diversion (CLogDivert), or null.
static thread_local std::vector<std::string>* pvLogDivert = nullptr;

CLogDivert::CLogDivert(std::vector<std::string>* pvLines) : pvPrev(pvLogDivert)
{
    if (pvLines)
        pvLogDivert = pvLines;
}

CLogDivert::~CLogDivert()
{
    pvLogDivert = pvPrev;
}

int LogPrintStr(const std::string& str)
{
    if (pvLogDivert) {
        pvLogDivert->push_back(str);
        return (int)str.size();
    }
    if (fPrintToConsole) {
        // Console output carries no time stamp and never touches the file.
        size_t ret = fwrite(str.data(), 1, str.size(), stdout);
        fflush(stdout);
        return (int)ret;
    }
    if (!fPrintToDebugLog) return 0;

    try {
        boost::call_once(&DebugPrintInit, debugPrintInitFlag);
    } catch (const std::exception&) {
        return 0;
    }
    if (!fDebugLogOpened) return 0;

    boost::mutex::scoped_lock scoped_lock(*mutexDebugLog);

    if (fReopenDebugLog.exchange(false))
        ReopenDebugLog();
    if (fileout == nullptr) return 0;

    if (fLogTimestamps && fStartedNewLine) {
        std::string stamp = DateTimeStrFormat("%Y-%m-%d %H:%M:%S", GetTime()) + " ";
        fwrite(stamp.data(), 1, stamp.size(), fileout);
    }
    fStartedNewLine = !str.empty() && str.back() == '\n';
    size_t ret = fwrite(str.data(), 1, str.size(), fileout);
    return (int)ret;
}

bool LogAcceptCategory(const char* category)
{
    if (category == nullptr) return true;
    if (!fDebug) return false;

    // Each thread takes its copy of the -debug values at its first
    // categorised message and keeps it: the option maps are not locked.
    thread_local std::unique_ptr<std::set<std::string> > ptrCategory;
    if (!ptrCategory) {
        ptrCategory.reset(new std::set<std::string>());
        std::map<std::string, std::vector<std::string> >::const_iterator it = mapMultiArgs.find("-debug");
        if (it != mapMultiArgs.end()) ptrCategory->insert(it->second.begin(), it->second.end());
    }
    // An empty value (-debug alone) means every category.
    return ptrCategory->count(std::string()) != 0 || ptrCategory->count(std::string(category)) != 0;
}

static std::string FormatException(const std::exception* pex, const char* pszThread)
{
    const char* pszModule = "Kovrel";
    if (pszThread == nullptr) pszThread = "";
    if (pex) {
        const char* pszType = typeid(*pex).name();
        if (*pszType == '*') ++pszType;
        return strprintf("EXCEPTION: %s       \n%s       \n%s in %s       \n", pszType, pex->what(), pszModule, pszThread);
    }
    return strprintf("UNKNOWN EXCEPTION       \n%s in %s       \n", pszModule, pszThread);
}

void PrintExceptionContinue(const std::exception* pex, const char* pszThread)
{
    std::string message = FormatException(pex, pszThread);
    LogPrintf("\n\n************************\n%s\n", message);
    fprintf(stderr, "\n\n************************\n%s\n", message.c_str());
    strMiscWarning = message;
}

void PrintException(const std::exception* pex, const char* pszThread)
{
    PrintExceptionContinue(pex, pszThread);
    throw;
}

void ShrinkDebugFile()
{
    static const long nMaxSize = 10 * 1000000;
    static const size_t nKeep = 200000;

    const fs::path& dataDir = GetDataDir();
    if (dataDir.empty()) return;
    fs::path pathLog = dataDir / "debug.log";
    FILE* file = fopen(pathLog.string().c_str(), "r");
    if (!file) return;
    if (fseek(file, 0, SEEK_END) != 0 || ftell(file) <= nMaxSize) {
        fclose(file);
        return;
    }
    // The kept part begins wherever the cut falls, usually inside a line.
    std::vector<char> vch(nKeep, 0);
    fseek(file, -((long)vch.size()), SEEK_END);
    size_t nBytes = fread(vch.data(), 1, vch.size(), file);
    fclose(file);

    file = fopen(pathLog.string().c_str(), "w");
    if (file) {
        fwrite(vch.data(), 1, nBytes, file);
        fclose(file);
    }
}

// ===========================================================================
// Options

static void InterpretNegativeSetting(const std::string& name, std::map<std::string, std::string>& mapSettingsRet)
{
    // -nofoo sets -foo to the negation of -nofoo's boolean value, unless -foo
    // was given itself. The value is read from mapArgs.
    if (name.compare(0, 3, "-no") == 0) {
        std::string positive = "-" + name.substr(3);
        if (mapSettingsRet.count(positive) == 0) {
            bool value = !GetBoolArg(name, false);
            mapSettingsRet[positive] = (value ? "1" : "0");
        }
    }
}

void ParseParameters(int argc, const char* const argv[])
{
    mapArgs.clear();
    mapMultiArgs.clear();
    for (int i = 1; i < argc; i++) {
        std::string str(argv[i]);
        std::string strValue;
        size_t is_index = str.find('=');
        if (is_index != std::string::npos) {
            strValue = str.substr(is_index + 1);
            str = str.substr(0, is_index);
        }
        // Parsing stops at the first word that is not an option.
        if (str.empty() || str[0] != '-') break;
        mapArgs[str] = strValue;
        mapMultiArgs[str].push_back(strValue);
    }

    // std::map iterators survive insertion, so entries added behind the
    // current one (the one-dash copies, which sort after "--" names) are
    // visited too.
    for (std::map<std::string, std::string>::iterator it = mapArgs.begin(); it != mapArgs.end(); ++it) {
        std::string name = it->first;
        if (name.compare(0, 2, "--") == 0) {
            name = name.substr(1);
            if (mapArgs.count(name) == 0) mapArgs[name] = it->second;
        }
        InterpretNegativeSetting(name, mapArgs);
    }
}

std::string GetArg(const std::string& strArg, const std::string& strDefault)
{
    std::map<std::string, std::string>::const_iterator it = mapArgs.find(strArg);
    if (it != mapArgs.end()) return it->second;
    return strDefault;
}

int64 GetArg(const std::string& strArg, int64 nDefault)
{
    std::map<std::string, std::string>::const_iterator it = mapArgs.find(strArg);
    if (it != mapArgs.end()) return atoi64(it->second);
    return nDefault;
}

bool GetBoolArg(const std::string& strArg, bool fDefault)
{
    std::map<std::string, std::string>::const_iterator it = mapArgs.find(strArg);
    if (it == mapArgs.end()) return fDefault;
    if (it->second.empty()) return true;
    return atoi(it->second) != 0;
}

bool SoftSetArg(const std::string& strArg, const std::string& strValue)
{
    if (mapArgs.count(strArg)) return false;
    mapArgs[strArg] = strValue;
    return true;
}

bool SoftSetBoolArg(const std::string& strArg, bool fValue)
{
    return SoftSetArg(strArg, fValue ? std::string("1") : std::string("0"));
}

// Configuration file format ("Kovrel.conf"): one "name=value" per line, the
// option names without their dash; lines and both sides of "=" are trimmed;
// "#" starts a comment; "[section]" prefixes the following names with
// "section."; a non-empty line without "=" is a syntax error. The first value
// of a name in the file wins, and the command line wins over the file; every
// value is appended to the multi-map, command line first.
void ReadConfigStream(std::istream& streamConfig,
                      std::map<std::string, std::string>& mapSettingsRet,
                      std::map<std::string, std::vector<std::string> >& mapMultiSettingsRet)
{
    namespace pod = boost::program_options::detail;
    std::set<std::string> setOptions;
    setOptions.insert("*");
    for (pod::config_file_iterator it(streamConfig, setOptions), end; it != end; ++it) {
        std::string strKey = std::string("-") + it->string_key;
        const std::string& strValue = it->value[0];
        if (mapSettingsRet.count(strKey) == 0) {
            mapSettingsRet[strKey] = strValue;
            InterpretNegativeSetting(strKey, mapSettingsRet);
        }
        mapMultiSettingsRet[strKey].push_back(strValue);
    }
}

bool ReadConfigFile(std::map<std::string, std::string>& mapSettingsRet,
                    std::map<std::string, std::vector<std::string> >& mapMultiSettingsRet,
                    std::string& strErrorRet)
{
    const fs::path pathConfig = GetConfigFile();
    // The whole file is read before any of it is taken, so a read that
    // fails half-way leaves the maps as they were.
    std::string strContent;
    FILE* file = FileIO().Open(pathConfig, "rb");
    if (file == nullptr) {
        // A missing file is no error: the defaults stand. One that is there
        // but cannot be opened (permissions) must not silently run the node
        // without the settings it was meant to have.
        if (errno == ENOENT || errno == ENOTDIR)
            return true;
        strErrorRet = strprintf("Cannot read configuration file %s: %s", pathConfig.string(), strerror(errno));
        return false;
    }
    char buf[4096];
    size_t nRead;
    while ((nRead = fread(buf, 1, sizeof(buf), file)) > 0)
        strContent.append(buf, nRead);
    if (ferror(file)) {
        // A directory opens, and fails here with EISDIR.
        const int nErr = errno;
        FileIO().Close(file);
        strErrorRet = strprintf("Cannot read configuration file %s: %s", pathConfig.string(), strerror(nErr));
        return false;
    }
    FileIO().Close(file);
    // A file refused part-way leaves the maps as they were. The reading
    // goes into the maps themselves (the negative-name rule reads mapArgs),
    // and a refusal puts the saved copies back.
    std::map<std::string, std::string> mapSettingsSaved = mapSettingsRet;
    std::map<std::string, std::vector<std::string> > mapMultiSettingsSaved = mapMultiSettingsRet;
    std::istringstream streamConfig(strContent);
    try {
        ReadConfigStream(streamConfig, mapSettingsRet, mapMultiSettingsRet);
    } catch (const boost::program_options::error& e) {
        mapSettingsRet.swap(mapSettingsSaved);
        mapMultiSettingsRet.swap(mapMultiSettingsSaved);
        // The reader takes one line at a time and throws right after taking
        // the line it refuses: the line feeds before the read position count
        // the lines up to it. A last line without a line feed leaves no
        // position; it is the line after the last line feed.
        const std::streamoff nPos = streamConfig.tellg();
        const std::string::const_iterator itEnd =
            nPos < 0 ? strContent.end() : strContent.begin() + std::min<std::streamoff>(nPos, strContent.size());
        int nLine = (int)std::count(strContent.cbegin(), itEnd, '\n');
        if (nPos < 0)
            nLine++;
        // Every name is allowed, so the only option the reader does not
        // know is the empty one; its own text would not say so.
        const std::string strReason = dynamic_cast<const boost::program_options::unknown_option*>(&e)
                                          ? std::string("no option name before '='")
                                          : std::string(e.what());
        strErrorRet = strprintf("configuration file %s, line %d: %s", pathConfig.string(), nLine, strReason);
        return false;
    }
    // A "datadir" line must take effect at the next GetDataDir.
    ClearDatadirCache();
    return true;
}

// ===========================================================================
// Data directory

namespace {
// Slots 0..2: the network-specific directory of the network whose id (the
// chain parameters' NetworkID: main 0, test 1, regression test 2) is the
// index; slot 3: the base directory. Empty: not computed yet.
const int MAX_NETWORK_TYPES = 3;
CCriticalSection csPathCached;
fs::path pathCached[MAX_NETWORK_TYPES + 1] GUARDED_BY(csPathCached);
// Set through SetDataDirNetwork by the chain parameters.
int nDataDirNetworkID GUARDED_BY(csPathCached) = 0;
std::string strDataDirSubdir GUARDED_BY(csPathCached);
} // namespace

boost::filesystem::path GetDefaultDataDir()
{
    const char* pszHome = getenv("HOME");
    fs::path pathRet = (pszHome == nullptr || *pszHome == '\0') ? fs::path("/") : fs::path(pszHome);
    return pathRet / ".Kovrel";
}

const boost::filesystem::path& GetDataDir(bool fNetSpecific)
{
    LOCK(csPathCached);
    int nSlot = fNetSpecific ? nDataDirNetworkID : MAX_NETWORK_TYPES;
    fs::path& slot = pathCached[nSlot];
    if (!slot.empty()) return slot;

    fs::path path;
    std::map<std::string, std::string>::const_iterator it = mapArgs.find("-datadir");
    if (it != mapArgs.end()) {
        path = fs::system_complete(it->second);
        boost::system::error_code ec;
        if (!fs::is_directory(path, ec)) {
            // Not cached: the next call looks again.
            slot.clear();
            return slot;
        }
    } else {
        path = GetDefaultDataDir();
    }
    if (fNetSpecific && !strDataDirSubdir.empty()) path /= strDataDirSubdir;

    TryCreateDirectory(path);
    slot = path;
    return slot;
}

void ClearDatadirCache()
{
    LOCK(csPathCached);
    for (fs::path& p : pathCached)
        p.clear();
}

void SetDataDirNetwork(int nNetworkID, const std::string& strSubdir)
{
    if (nNetworkID < 0 || nNetworkID >= MAX_NETWORK_TYPES)
        throw std::out_of_range("SetDataDirNetwork() : invalid network id");
    LOCK(csPathCached);
    nDataDirNetworkID = nNetworkID;
    strDataDirSubdir = strSubdir;
}

boost::filesystem::path GetConfigFile()
{
    fs::path pathConfigFile(GetArg("-conf", "Kovrel.conf"));
    if (!pathConfigFile.has_root_directory()) pathConfigFile = GetDataDir(false) / pathConfigFile;
    return pathConfigFile;
}

boost::filesystem::path GetPidFile()
{
    fs::path pathPidFile(GetArg("-pid", "Kovreld.pid"));
    if (!pathPidFile.has_root_directory()) pathPidFile = GetDataDir() / pathPidFile;
    return pathPidFile;
}

// Pid file format: the process id in decimal and a line feed.
bool CreatePidFile(const boost::filesystem::path& path, pid_t pid)
{
    FILE* file = fopen(path.string().c_str(), "w");
    if (!file) return false;
    bool fWritten = fprintf(file, "%d\n", (int)pid) > 0;
    return (fclose(file) == 0) && fWritten;
}

bool RenameOver(const boost::filesystem::path& src, const boost::filesystem::path& dest)
{
    return rename(src.string().c_str(), dest.string().c_str()) == 0;
}

bool FileCommit(FILE* fileout)
{
    return FileIO().Flush(fileout) && FileIO().Sync(fileout);
}

bool TryCreateDirectory(const boost::filesystem::path& p)
{
    // create_directory returns false for an existing directory and throws
    // for anything else that stops it.
    return fs::create_directory(p);
}

// ===========================================================================
// Text encodings, numbers, money

const signed char phexdigit[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, 10, 11, 12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

static inline signed char HexDigit(char c)
{
    return phexdigit[(unsigned char)c];
}

std::vector<unsigned char> ParseHex(const char* psz)
{
    // White space may stand only between byte pairs; anything else that is
    // not a pair of hex digits ends the result.
    std::vector<unsigned char> vch;
    while (true) {
        while (isspace((unsigned char)*psz))
            psz++;
        signed char c = HexDigit(*psz++);
        if (c == (signed char)-1) break;
        unsigned char n = (unsigned char)(c << 4);
        c = HexDigit(*psz++);
        if (c == (signed char)-1) break;
        n |= (unsigned char)c;
        vch.push_back(n);
    }
    return vch;
}

std::vector<unsigned char> ParseHex(const std::string& str)
{
    return ParseHex(str.c_str());
}

bool IsHex(const std::string& str)
{
    for (char c : str) {
        if (HexDigit(c) < 0) return false;
    }
    return !str.empty() && str.size() % 2 == 0;
}

namespace {

const char* const pbase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* const pbase32 = "abcdefghijklmnopqrstuvwxyz234567";

// Groups of nBits-bit characters; pads the final partial group with "=" to
// a whole group of nGroup characters.
std::string EncodeBase2n(const unsigned char* pch, size_t len, const char* alphabet, int nBits, size_t nGroup)
{
    std::string strRet;
    strRet.reserve((len * 8 + nBits - 1) / nBits + nGroup);
    uint32_t acc = 0;
    int bits = 0;
    const uint32_t mask = (1u << nBits) - 1;
    for (size_t i = 0; i < len; i++) {
        acc = ((acc << 8) | pch[i]) & 0xFFFF;
        bits += 8;
        while (bits >= nBits) {
            bits -= nBits;
            strRet += alphabet[(acc >> bits) & mask];
        }
    }
    if (bits > 0) strRet += alphabet[(acc << (nBits - bits)) & mask];
    while (strRet.size() % nGroup != 0)
        strRet += '=';
    return strRet;
}

struct DecodeTable {
    signed char v[256];
    DecodeTable(const char* alphabet, bool fUpperToo)
    {
        for (int i = 0; i < 256; i++)
            v[i] = -1;
        for (int i = 0; alphabet[i]; i++) {
            v[(unsigned char)alphabet[i]] = (signed char)i;
            if (fUpperToo) v[(unsigned char)toupper((unsigned char)alphabet[i])] = (signed char)i;
        }
    }
};

const DecodeTable& Decode64Table()
{
    static const DecodeTable table(pbase64, false);
    return table;
}

const DecodeTable& Decode32Table()
{
    static const DecodeTable table(pbase32, true);
    return table;
}

// Decodes characters of the alphabet up to the first other character.
// nPadding[r] is the number of "=" that must follow after r characters of a
// group (a negative value: r is never a valid ending). A valid ending also
// needs zero left-over bits and no alphabet character after the padding.
std::vector<unsigned char> DecodeBase2n(const char* p, bool* pfInvalid, const DecodeTable& table, int nBits,
                                        int nGroup, const int* nPadding)
{
    if (pfInvalid) *pfInvalid = false;
    std::vector<unsigned char> vchRet;
    uint32_t acc = 0;
    int bits = 0;
    int nChars = 0;
    while (true) {
        int dec = table.v[(unsigned char)*p];
        if (dec == -1) break;
        p++;
        nChars++;
        acc = ((acc << nBits) | (uint32_t)dec) & 0xFFFF;
        bits += nBits;
        if (bits >= 8) {
            bits -= 8;
            vchRet.push_back((unsigned char)(acc >> bits));
        }
    }
    if (pfInvalid) {
        int r = nChars % nGroup;
        int nPad = nPadding[r];
        if (nPad < 0) {
            *pfInvalid = true;
        } else if (nPad > 0) {
            bool fValid = (acc & ((1u << bits) - 1)) == 0;
            for (int i = 0; fValid && i < nPad; i++) {
                if (p[i] != '=') fValid = false;
            }
            if (fValid && table.v[(unsigned char)p[nPad]] != -1) fValid = false;
            if (!fValid) *pfInvalid = true;
        }
    }
    return vchRet;
}

} // namespace

std::string EncodeBase64(const unsigned char* pch, size_t len)
{
    return EncodeBase2n(pch, len, pbase64, 6, 4);
}

std::string EncodeBase64(const std::string& str)
{
    return EncodeBase64((const unsigned char*)str.data(), str.size());
}

std::vector<unsigned char> DecodeBase64(const char* p, bool* pfInvalid)
{
    static const int nPadding[4] = {0, -1, 2, 1};
    return DecodeBase2n(p, pfInvalid, Decode64Table(), 6, 4, nPadding);
}

std::string DecodeBase64(const std::string& str)
{
    std::vector<unsigned char> vchRet = DecodeBase64(str.c_str());
    return std::string(vchRet.begin(), vchRet.end());
}

std::string EncodeBase32(const unsigned char* pch, size_t len)
{
    return EncodeBase2n(pch, len, pbase32, 5, 8);
}

std::string EncodeBase32(const std::string& str)
{
    return EncodeBase32((const unsigned char*)str.data(), str.size());
}

std::vector<unsigned char> DecodeBase32(const char* p, bool* pfInvalid)
{
    static const int nPadding[8] = {0, -1, 6, -1, 4, 3, -1, 1};
    return DecodeBase2n(p, pfInvalid, Decode32Table(), 5, 8, nPadding);
}

std::string DecodeBase32(const std::string& str)
{
    std::vector<unsigned char> vchRet = DecodeBase32(str.c_str());
    return std::string(vchRet.begin(), vchRet.end());
}

std::string SanitizeString(const std::string& str)
{
    // Text that may reach a shell (alert notifications): letters, digits,
    // space and " .,;_/:?@" only.
    static const std::string safeChars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01234567890 .,;_/:?@");
    std::string strResult;
    for (char c : str) {
        if (safeChars.find(c) != std::string::npos) strResult.push_back(c);
    }
    return strResult;
}

bool WildcardMatch(const char* psz, const char* mask)
{
    // "*" matches any run (also none), "?" exactly one character. Instead of
    // trying every split of the text by recursion, a mismatch only retries
    // from the most recent "*", which gives the same answers in
    // O(len(text) * len(mask)) time and constant stack.
    const char* pszStar = nullptr; // text position the last "*" resumes at
    const char* maskStar = nullptr;
    while (*psz) {
        if (*mask == '*') {
            maskStar = mask++;
            pszStar = psz;
        } else if (*mask != '\0' && (*mask == '?' || *mask == *psz)) {
            mask++;
            psz++;
        } else if (maskStar) {
            mask = maskStar + 1;
            psz = ++pszStar;
        } else {
            return false;
        }
    }
    while (*mask == '*')
        mask++;
    return *mask == '\0';
}

bool WildcardMatch(const std::string& str, const std::string& mask)
{
    return WildcardMatch(str.c_str(), mask.c_str());
}

std::string FormatMoney(int64 n, bool fPlus)
{
    // The magnitude is taken unsigned: negating the most negative amount in
    // signed arithmetic overflows.
    uint64 n_abs = (n < 0) ? (uint64)0 - (uint64)n : (uint64)n;
    uint64 quotient = n_abs / (uint64)COIN;
    uint64 remainder = n_abs % (uint64)COIN;
    std::string str = std::to_string(quotient) + ".";
    std::string strFraction = std::to_string(remainder);
    str.append(6 - strFraction.size(), '0');
    str += strFraction;

    // Trim trailing zeros of the fraction, keeping at least two decimals.
    size_t nTrim = 0;
    for (size_t i = str.size() - 1; str[i] == '0' && isdigit((unsigned char)str[i - 2]); --i)
        ++nTrim;
    if (nTrim) str.erase(str.size() - nTrim, nTrim);

    if (n < 0)
        str.insert((size_t)0, 1, '-');
    else if (fPlus && n > 0)
        str.insert((size_t)0, 1, '+');
    return str;
}

bool ParseMoney(const std::string& str, int64& nRet)
{
    return ParseMoney(str.c_str(), nRet);
}

bool ParseMoney(const char* pszIn, int64& nRet)
{
    std::string strWhole;
    int64 nUnits = 0;
    const char* p = pszIn;
    while (isspace((unsigned char)*p))
        p++;
    for (; *p; p++) {
        if (*p == '.') {
            p++;
            int64 nMult = COIN / 10;
            while (isdigit((unsigned char)*p) && (nMult > 0)) {
                nUnits += nMult * (*p++ - '0');
                nMult /= 10;
            }
            break;
        }
        if (isspace((unsigned char)*p)) break;
        if (!isdigit((unsigned char)*p)) return false;
        strWhole.insert(strWhole.end(), *p);
    }
    for (; *p; p++) {
        if (!isspace((unsigned char)*p)) return false;
    }
    if (strWhole.size() > 10) return false; // guard against 63-bit overflow
    int64 nWhole = atoi64(strWhole);
    nRet = nWhole * COIN + nUnits;
    return true;
}

void ParseString(const std::string& str, char c, std::vector<std::string>& v)
{
    if (str.empty()) return;
    std::string::size_type i1 = 0;
    std::string::size_type i2;
    while (true) {
        i2 = str.find(c, i1);
        if (i2 == std::string::npos) {
            v.push_back(str.substr(i1));
            return;
        }
        v.push_back(str.substr(i1, i2 - i1));
        i1 = i2 + 1;
    }
}

int64 atoi64(const char* psz)
{
    // strtoll saturates instead of overflowing.
    return strtoll(psz, nullptr, 10);
}

int64 atoi64(const std::string& str)
{
    return atoi64(str.c_str());
}

int atoi(const std::string& str)
{
    return (int)strtol(str.c_str(), nullptr, 10);
}

std::string FormatVersion(int nVersion)
{
    if (nVersion % 100 == 0)
        return strprintf("%d.%d.%d", nVersion / 1000000, (nVersion / 10000) % 100, (nVersion / 100) % 100);
    return strprintf("%d.%d.%d.%d", nVersion / 1000000, (nVersion / 10000) % 100, (nVersion / 100) % 100, nVersion % 100);
}

std::string FormatFullVersion()
{
    return CLIENT_BUILD;
}

// The user agent sent to peers: "/" name ":" version ["(" comments ")"] "/".
std::string FormatSubVersion(const std::string& name, int nClientVersion, const std::vector<std::string>& comments)
{
    std::ostringstream ss;
    ss << "/";
    ss << name << ":" << FormatVersion(nClientVersion);
    if (!comments.empty()) {
        ss << "(";
        for (size_t i = 0; i < comments.size(); i++) {
            if (i) ss << "; ";
            ss << comments[i];
        }
        ss << ")";
    }
    ss << "/";
    return ss.str();
}

// ===========================================================================
// Randomness

namespace {
std::atomic<RandBytesFunc> pfnRandBytes{&RAND_bytes};
std::atomic<int64> nLastPerfmon{0};
} // namespace

RandBytesFunc SetRandBytesFunc(RandBytesFunc func)
{
    return pfnRandBytes.exchange(func ? func : &RAND_bytes);
}

void GetRandBytes(unsigned char* buf, int num)
{
    if (pfnRandBytes.load()(buf, num) != 1) {
        // Never hand out unset memory as random: keys are made from it.
        unsigned long nErr = ERR_get_error();
        char szErr[256] = "";
        if (nErr) ERR_error_string_n(nErr, szErr, sizeof(szErr));
        std::string strMessage = strprintf("Error: the random number generator failed (%s); cannot continue safely.\n", szErr);
        LogPrintStr(strMessage);
        fprintf(stderr, "%s", strMessage.c_str());
        fflush(stderr);
        std::abort();
    }
}

void RandAddSeed()
{
    // Mixes in the microsecond counter (8 bytes, credited 1.5 bytes).
    int64 nCounter = GetPerformanceCounter();
    RAND_add(&nCounter, sizeof(nCounter), 1.5);
}

void RandAddSeedPerfmon()
{
    RandAddSeed();
    // This platform has no further entropy source; only the bookkeeping of
    // the ten-minute period remains.
    int64 nNow = GetTime();
    if (nNow < nLastPerfmon.load() + 10 * 60) return;
    nLastPerfmon = nNow;
}

uint64 GetRand(uint64 nMax)
{
    if (nMax == 0) return 0;
    // Draw below the largest multiple of nMax so that every result is
    // equally likely.
    uint64 nRange = (std::numeric_limits<uint64>::max() / nMax) * nMax;
    uint64 nRand = 0;
    do {
        GetRandBytes((unsigned char*)&nRand, sizeof(nRand));
    } while (nRand >= nRange);
    return nRand % nMax;
}

uint256 GetRandHash()
{
    uint256 hash;
    GetRandBytes(hash.begin(), (int)hash.size());
    return hash;
}

int GetRandInt(int nMax)
{
    return (int)GetRand((uint64)(int64)nMax);
}

void seed_insecure_rand(bool fDeterministic)
{
    // 0 and these two values are fixed points of the generator.
    if (fDeterministic) {
        insecure_rand_Rz = insecure_rand_Rw = 11;
        return;
    }
    uint32_t tmp;
    do {
        GetRandBytes((unsigned char*)&tmp, 4);
    } while (tmp == 0 || tmp == 0x9068ffffU);
    insecure_rand_Rz = tmp;
    do {
        GetRandBytes((unsigned char*)&tmp, 4);
    } while (tmp == 0 || tmp == 0x464fffffU);
    insecure_rand_Rw = tmp;
}

namespace {
// Process start: the first seed of OpenSSL's pool.
struct CInit {
    CInit() { RandAddSeed(); }
} instance_of_cinit;
} // namespace

// ===========================================================================
// Clocks

namespace {
std::atomic<int64> nMockTime{0};
} // namespace

int64 GetTime()
{
    int64 nMock = nMockTime.load();
    if (nMock) return nMock;
    return (int64)time(nullptr);
}

void SetMockTime(int64 nMockTimeIn)
{
    nMockTime = nMockTimeIn;
}

int64 GetMockTime()
{
    return nMockTime.load();
}

int64 GetTimeMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64 GetTimeMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64 GetPerformanceCounter()
{
    struct timeval t;
    gettimeofday(&t, nullptr);
    return (int64)t.tv_sec * 1000000 + t.tv_usec;
}

std::string DateTimeStrFormat(const char* pszFormat, int64 nTime)
{
    time_t t = (time_t)nTime;
    struct tm tmv;
    if (gmtime_r(&t, &tmv) == nullptr) return std::string();

    // The classic ("C") locale's texts whatever the process locale is. A
    // stream imbued with it gives the same text but costs a locale copy and
    // a facet lookup per call, and the new-best log line formats a date for
    // every block; strftime_l with a "C" locale object made once is the
    // cheap way to the same bytes.
    static const locale_t locClassic = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (locClassic != (locale_t)0) {
        char buf[256];
        const size_t nLen = strftime_l(buf, sizeof(buf), pszFormat, &tmv, locClassic);
        // 0 is also a result too long for the buffer (or an empty one): the
        // stream below has no limit.
        if (nLen > 0) return std::string(buf, nLen);
    }
    std::ostringstream ss;
    ss.imbue(std::locale::classic());
    ss << std::put_time(&tmv, pszFormat);
    return ss.str();
}

void MilliSleep(int64 n)
{
    boost::this_thread::sleep(boost::posix_time::milliseconds(n));
}

// ===========================================================================
// Descriptor limit

namespace {

uint64_t FromRlim(rlim_t n)
{
    return n == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(n);
}

rlim_t ToRlim(uint64_t n)
{
    return n == std::numeric_limits<uint64_t>::max() ? RLIM_INFINITY : static_cast<rlim_t>(n);
}

bool SystemGetDescriptorLimit(CDescriptorLimit& limit)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    limit.nSoft = FromRlim(rl.rlim_cur);
    limit.nHard = FromRlim(rl.rlim_max);
    return true;
}

bool SystemSetDescriptorLimit(const CDescriptorLimit& limit)
{
    struct rlimit rl;
    rl.rlim_cur = ToRlim(limit.nSoft);
    rl.rlim_max = ToRlim(limit.nHard);
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

GetDescriptorLimitFn fnGetDescriptorLimit = SystemGetDescriptorLimit;
SetDescriptorLimitFn fnSetDescriptorLimit = SystemSetDescriptorLimit;

} // namespace

void SetDescriptorLimitFunctions(GetDescriptorLimitFn fnGet, SetDescriptorLimitFn fnSet)
{
    fnGetDescriptorLimit = fnGet ? fnGet : SystemGetDescriptorLimit;
    fnSetDescriptorLimit = fnSet ? fnSet : SystemSetDescriptorLimit;
}

uint64_t RaiseDescriptorLimit(uint64_t nWanted)
{
    CDescriptorLimit limit;
    if (!fnGetDescriptorLimit(limit)) {
        LogPrintf("The limit on open files cannot be read: %s\n", strerror(errno));
        return std::numeric_limits<uint64_t>::max();
    }
    if (limit.nSoft >= nWanted)
        return limit.nSoft;
    CDescriptorLimit raised = limit;
    raised.nSoft = std::min(nWanted, limit.nHard);
    if (raised.nSoft <= limit.nSoft)
        return limit.nSoft;
    if (!fnSetDescriptorLimit(raised)) {
        LogPrintf("The limit on open files cannot be raised from %u to %u: %s\n", limit.nSoft, raised.nSoft,
                  strerror(errno));
        return limit.nSoft;
    }
    LogPrintf("Raised the limit on open files from %u to %u (hard limit %s)\n", limit.nSoft, raised.nSoft,
              limit.nHard == std::numeric_limits<uint64_t>::max() ? std::string("none") : std::to_string(limit.nHard));
    return raised.nSoft;
}

bool DescriptorsAvailable(int nCount, int& nErrRet)
{
    nErrRet = 0;
    std::vector<int> vFds;
    vFds.reserve(std::max(nCount, 0));
    for (int i = 0; i < nCount; i++) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            nErrRet = errno;
            break;
        }
        vFds.push_back(fd);
    }
    for (const int fd : vFds)
        close(fd);
    return nErrRet == 0;
}

int CountOpenDescriptors(uint64_t nBelow)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    const int fdDir = dirfd(dir);
    int nCount = 0;
    while (const struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = atoi(entry->d_name);
        if (fd != fdDir && static_cast<uint64_t>(fd) < nBelow)
            nCount++;
    }
    closedir(dir);
    return nCount;
}

// ===========================================================================
// Threads and commands

void RenameThread(const char* name)
{
    // The kernel keeps the first 15 bytes.
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

void SetThreadPriority(int nPriority)
{
    // On Linux the niceness belongs to the thread, named by its kernel id.
    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), nPriority);
}

namespace {

// How a wait status ended, for the log: "exit status N" or "ended by signal N".
std::string DescribeWaitStatus(int nStatus)
{
    if (WIFEXITED(nStatus))
        return strprintf("exit status %d", WEXITSTATUS(nStatus));
    if (WIFSIGNALED(nStatus))
        return strprintf("ended by signal %d", WTERMSIG(nStatus));
    return strprintf("status %d", nStatus);
}

// Runs "/bin/sh -c strCommand" as a child of this process and waits for it.
// Returns the child's wait status, or -1 with errno set when it could not be
// started or reaped. The child starts with every signal at its default
// action and none blocked; the process's own dispositions and the calling
// thread's mask are not touched (system() ignores SIGINT and SIGQUIT in the
// whole process while its command runs, which loses an interrupt sent to
// the node then). Only the standard streams reach the command: the node's
// other descriptors (listening sockets, block files, the data directory's
// lock, logs) are closed in the child, so a command that outlives the node
// holds none of them (a port it held would refuse the node's next start).
int RunShell(const std::string& strCommand)
{
    posix_spawn_file_actions_t actions;
    int nErr = posix_spawn_file_actions_init(&actions);
    if (nErr != 0) {
        errno = nErr;
        return -1;
    }
    nErr = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    if (nErr == 0)
        nErr = posix_spawnattr_init(&attr);
    if (nErr != 0) {
        posix_spawn_file_actions_destroy(&actions);
        errno = nErr;
        return -1;
    }
    sigset_t setNone, setAll;
    sigemptyset(&setNone);
    sigfillset(&setAll);
    posix_spawnattr_setsigmask(&attr, &setNone);
    posix_spawnattr_setsigdefault(&attr, &setAll);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string strName = "sh", strFlag = "-c", strLine = strCommand;
    char* argv[] = {&strName[0], &strFlag[0], &strLine[0], nullptr};
    pid_t pid = 0;
    nErr = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (nErr != 0) {
        errno = nErr;
        return -1;
    }
    int nStatus = 0;
    while (waitpid(pid, &nStatus, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return nStatus;
}

} // namespace

void runCommand(std::string strCommand)
{
    const int nStatus = RunShell(strCommand);
    if (nStatus < 0)
        LogPrintf("runCommand error: system(%s) returned -1 (%s)\n", strCommand, strerror(errno));
    else if (nStatus != 0)
        LogPrintf("runCommand error: system(%s) returned %d (%s)\n", strCommand, nStatus,
                  DescribeWaitStatus(nStatus));
}
