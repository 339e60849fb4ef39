// db.cpp - the Berkeley DB environment and database handles (see db.h).
#include "db.h"

#include "fileio.h"

#include "ui_interface.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

std::atomic<unsigned int> nWalletDBUpdated{0};

CDBEnv bitdb;

namespace {

// Wipes the bytes of a buffer handed to the library.
void Wipe(void* p, size_t n)
{
    if (p != nullptr && n > 0)
        OPENSSL_cleanse(p, n);
}

// A buffer the library allocated for a result (DB_DBT_MALLOC): wiped and
// freed when the guard ends, on every path. A Dbt that still points at the
// caller's own bytes (pCallerData: the library wrote nothing there) is
// left alone.
class CLibraryBuffer
{
public:
    CLibraryBuffer(Dbt& dbtIn, const void* pCallerDataIn = nullptr) : dbt(dbtIn), pCallerData(pCallerDataIn) {}
    ~CLibraryBuffer()
    {
        void* p = dbt.get_data();
        if (p != nullptr && p != pCallerData) {
            Wipe(p, dbt.get_size());
            free(p);
        }
        dbt.set_data(nullptr);
    }
    CLibraryBuffer(const CLibraryBuffer&) = delete;
    CLibraryBuffer& operator=(const CLibraryBuffer&) = delete;

    // Whether the library returned a buffer of its own.
    bool Returned() const { return dbt.get_data() != nullptr && dbt.get_data() != pCallerData; }

private:
    Dbt& dbt;
    const void* pCallerData;
};

char* StreamBytes(CDataStream& ss) { return ss.empty() ? nullptr : &ss[0]; }

// Whether the stream's first n bytes (n no more than its size) equal psz's.
bool StartsWith(const CDataStream& ss, const char* psz, size_t n)
{
    return n == 0 || memcmp(&ss[0], psz, n) == 0;
}

bool RenameFile(const fs::path& from, const fs::path& to, std::string& strError)
{
    if (::rename(from.string().c_str(), to.string().c_str()) == 0)
        return true;
    strError = strerror(errno);
    return false;
}

bool CopyFile(const fs::path& from, const fs::path& to, std::string& strError)
{
    int fdIn = ::open(from.string().c_str(), O_RDONLY);
    if (fdIn < 0) {
        strError = strerror(errno);
        return false;
    }
    int fdOut = ::open(to.string().c_str(), O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    if (fdOut < 0) {
        strError = strerror(errno);
        ::close(fdIn);
        return false;
    }
    bool fOk = true;
    std::vector<char> buf(1 << 16);
    while (fOk) {
        ssize_t nRead = ::read(fdIn, buf.data(), buf.size());
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead <= 0) {
            if (nRead < 0) {
                strError = strerror(errno);
                fOk = false;
            }
            break;
        }
        for (ssize_t nDone = 0; nDone < nRead;) {
            ssize_t n = ::write(fdOut, buf.data() + nDone, nRead - nDone);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                strError = n < 0 ? strerror(errno) : "short write";
                fOk = false;
                break;
            }
            nDone += n;
        }
    }
    if (fOk && fsync(fdOut) != 0) {
        strError = strerror(errno);
        fOk = false;
    }
    if (::close(fdOut) != 0 && fOk) {
        strError = strerror(errno);
        fOk = false;
    }
    ::close(fdIn);
    return fOk;
}

CDBFileOps& FileOps()
{
    static CDBFileOps ops = DefaultDBFileOps();
    return ops;
}

} // namespace

CDBFileOps DefaultDBFileOps()
{
    CDBFileOps ops;
    ops.Rename = RenameFile;
    ops.Copy = CopyFile;
    return ops;
}

CDBFileOps SetDBFileOps(const CDBFileOps& ops)
{
    CDBFileOps prev = FileOps();
    FileOps() = ops;
    return prev;
}

const CDBFileOps& GetDBFileOps() { return FileOps(); }

namespace {

CDBFaultHook& FaultHook()
{
    static CDBFaultHook hook;
    return hook;
}

// Whether the installed hook refuses this operation.
bool FaultInjected(CDBFaultPoint point, const std::string& strFile, const CDataStream* pssKey = nullptr)
{
    const CDBFaultHook& hook = FaultHook();
    return hook && hook(point, strFile, pssKey);
}

} // namespace

CDBFaultHook SetDBFaultHook(const CDBFaultHook& hook)
{
    CDBFaultHook prev = FaultHook();
    FaultHook() = hook;
    return prev;
}

namespace {

CDBEnvFaultHook& EnvFaultHook()
{
    static CDBEnvFaultHook hook;
    return hook;
}

// The errno value the installed hook makes this step fail with, or 0.
int EnvFault(CDBEnvStep step, const std::string& strFile = std::string())
{
    const CDBEnvFaultHook& hook = EnvFaultHook();
    return hook ? hook(step, strFile) : 0;
}

} // namespace

CDBEnvFaultHook SetDBEnvFaultHook(const CDBEnvFaultHook& hook)
{
    CDBEnvFaultHook prev = EnvFaultHook();
    EnvFaultHook() = hook;
    return prev;
}

namespace {

// One setting of an environment before it opens: its name (as the fault
// hook is asked with it) and the call that makes it.
typedef std::pair<const char*, std::function<int()> > CEnvSetting;

// Makes the settings in order; 0, or the code of the first that failed
// (its name in strFailed), after which none is made.
int ApplySettings(const std::vector<CEnvSetting>& vSettings, std::string& strFailed)
{
    for (const CEnvSetting& setting : vSettings) {
        int ret = EnvFault(CDBEnvStep::CONFIGURE, setting.first);
        if (ret == 0)
            ret = setting.second();
        if (ret != 0) {
            strFailed = setting.first;
            return ret;
        }
    }
    return 0;
}

} // namespace

bool SyncDirectory(const fs::path& dir)
{
    int fd = ::open(dir.string().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    bool fOk = fsync(fd) == 0;
    return ::close(fd) == 0 && fOk;
}

namespace {

// The log removal marker: an empty file of the environment's directory
// whose presence asks the next start to remove every log file
// (FinishLogRemoval) before anything opens a database. Empty, so that even a
// full disk takes it (it needs no data block); its creation is synced, file
// and directory.
const char* const LOG_REMOVAL_MARKER = "database.remove-logs";

bool WriteLogRemovalMarker(const fs::path& dir)
{
    const fs::path path = dir / LOG_REMOVAL_MARKER;
    bool fOk = false;
    FILE* file = FileIO().Open(path, "wb");
    if (file != nullptr) {
        fOk = FileIO().Flush(file) && FileIO().Sync(file);
        fOk = FileIO().Close(file) && fOk;
    }
    fOk = fOk && SyncDirectory(dir);
    if (!fOk)
        LogPrintf("Cannot write %s: %s\n", path.string(), strerror(errno));
    return fOk;
}

// False when the marker stays (or its removal is not on disk), with the
// errno value in nErrRet.
bool RemoveLogRemovalMarker(const fs::path& dir, int& nErrRet)
{
    const fs::path path = dir / LOG_REMOVAL_MARKER;
    const int nFault = EnvFault(CDBEnvStep::REMOVE, LOG_REMOVAL_MARKER);
    boost::system::error_code ec;
    if (nFault == 0)
        fs::remove(path, ec);
    nErrRet = nFault != 0 ? nFault : ec.value();
    if (nErrRet == 0 && !SyncDirectory(dir))
        nErrRet = errno != 0 ? errno : EIO;
    if (nErrRet != 0) {
        LogPrintf("Cannot remove %s: %s\n", path.string(), strerror(nErrRet));
        return false;
    }
    return true;
}

} // namespace

bool IsSpaceOrDeviceError(int nErr)
{
    return nErr == ENOSPC || nErr == EDQUOT || nErr == EIO;
}

bool IsPermissionError(int nErr)
{
    return nErr == EPERM || nErr == EACCES || nErr == EROFS;
}

std::string DBErrorText(int nErr)
{
    return nErr == 0 ? _("the operation failed") : std::string(DbEnv::strerror(nErr));
}

std::string DBFailureRemedy(int nErr)
{
    if (nErr == ENOSPC || nErr == EDQUOT)
        return _("Free disk space and start again.");
    if (nErr == EIO)
        return _("Check the disk and start again.");
    return _("Start again once the cause is removed.");
}

void GetDbCacheSize(int64_t nMegabytes, uint32_t& nGBytesRet, uint32_t& nBytesRet)
{
    const int64_t n = std::max<int64_t>(1, std::min<int64_t>(nMegabytes, std::numeric_limits<int32_t>::max()));
    nGBytesRet = static_cast<uint32_t>(n / 1024);
    nBytesRet = static_cast<uint32_t>((n % 1024) * 1048576);
}

uint32_t GetDbLogSizeKBytes()
{
    const int64_t nMegabytes = GetArg("-dblogsize", 100);
    // A product above the 32-bit range used to wrap into a tiny threshold
    // (a checkpoint at every read); saturate instead. The factor stays
    // below 2^53, so the product cannot overflow 64 bits.
    const int64_t nClamped = std::max<int64_t>(0, std::min<int64_t>(nMegabytes, int64_t(1) << 42));
    return static_cast<uint32_t>(std::min<int64_t>(nClamped * 1024, std::numeric_limits<uint32_t>::max()));
}

// ===========================================================================
// CDBEnv

CDBEnv::CDBEnv() : fDbEnvInit(false), fMockDb(false), fileErr(nullptr)
{
    ResetEnv();
}

CDBEnv::~CDBEnv()
{
    EnvShutdown();
}

void CDBEnv::ResetEnv()
{
    dbenv.reset(new DbEnv(DB_CXX_NO_EXCEPTIONS));
    // Every message of the library also passes here (it still goes to
    // "db.log", which a full disk may not take).
    dbenv->set_app_private(this);
    dbenv->set_errcall(LibraryError);
    dbenv->set_event_notify(LibraryEvent);
}

namespace {
std::function<void(int)>& PanicHandler()
{
    static std::function<void(int)> handler;
    return handler;
}
} // namespace

void SetDBPanicHandler(const std::function<void(int)>& handler)
{
    PanicHandler() = handler;
}

void CDBEnv::LibraryEvent(DbEnv* penv, u_int32_t nEvent, void*)
{
    // Once the library panics every call on the environment fails with
    // DB_RUNRECOVERY until it is opened again (with recovery).
    if (nEvent != DB_EVENT_PANIC)
        return;
    CDBEnv* pself = penv ? static_cast<CDBEnv*>(penv->get_app_private()) : nullptr;
    const int nCause = pself != nullptr && pself->nLibrarySystemError != 0 ? pself->nLibrarySystemError.load()
                                                                            : DB_RUNRECOVERY;
    LogPrintf("CDBEnv: the database environment failed (%s) and needs recovery\n", DbEnv::strerror(nCause));
    // A panic inside Open (recovery that cannot write) is the open's
    // failure, which its caller reports.
    const std::function<void(int)>& handler = PanicHandler();
    if (handler && pself != nullptr && pself->fDbEnvInit)
        handler(nCause);
}

void CDBEnv::LibraryError(const DbEnv* penv, const char*, const char* pszMessage)
{
    CDBEnv* pself = penv ? static_cast<CDBEnv*>(penv->get_app_private()) : nullptr;
    if (pself == nullptr || pszMessage == nullptr)
        return;
    // The library ends a message about a system error with ": " and the
    // system's text for it.
    const std::string strMessage(pszMessage);
    // Descriptors that ran out are as passing as a full disk: recovery
    // that could not open a file says nothing about the log.
    for (const int nErr : {ENOSPC, EDQUOT, EIO, EMFILE, ENFILE}) {
        if (strMessage.find(std::string(": ") + strerror(nErr)) != std::string::npos) {
            pself->nLibrarySystemError = nErr;
            return;
        }
    }
    for (const int nErr : {EPERM, EACCES, EROFS}) {
        if (strMessage.find(std::string(": ") + strerror(nErr)) != std::string::npos) {
            pself->nLibraryPermissionError = nErr;
            return;
        }
    }
}

void CDBEnv::NoteFailure(const std::string& strWhat, int nErr)
{
    // A system error met inside the library comes back as one of its own
    // codes (DB_RUNRECOVERY once it gives up); its message named the
    // system's reason.
    const int nSystemError = nLibrarySystemError;
    if (nErr < 0 && nSystemError != 0)
        nErr = nSystemError;
    LOCK(cs_db);
    strFailure = strprintf("%s: %s", strWhat, DbEnv::strerror(nErr));
    nFailureErrno = nErr > 0 ? nErr : 0;
}

std::string CDBEnv::GetFailure()
{
    LOCK(cs_db);
    return strFailure;
}

int CDBEnv::GetFailureErrno()
{
    LOCK(cs_db);
    return nFailureErrno;
}

bool CDBEnv::Close()
{
    return EnvShutdown();
}

bool CDBEnv::EnvShutdown()
{
    LOCK(cs_db);
    if (!fDbEnvInit)
        return true;
    fDbEnvInit = false;
    bool fOk = true;

    // The library refuses to close an environment that still has open
    // databases; close those no handle uses (a handle still open keeps its
    // Db, which then outlives the environment rather than being freed under
    // it).
    for (auto& entry : mapDb) {
        std::map<std::string, int>::const_iterator it = mapFileUseCount.find(entry.first);
        if (entry.second != nullptr && (it == mapFileUseCount.end() || it->second == 0)) {
            int retDb = entry.second->close(0);
            if (retDb != 0) {
                LogPrintf("EnvShutdown: closing %s failed: %s (%d)\n", entry.first, DbEnv::strerror(retDb), retDb);
                NoteFailure("closing " + entry.first, retDb);
                fOk = false;
            }
            delete entry.second;
            entry.second = nullptr;
        }
    }
    // The library's environment is closed even when a fault is made, so
    // that nothing of it outlives the object.
    int ret = EnvFault(CDBEnvStep::CLOSE);
    const int retClose = dbenv->close(0);
    if (ret == 0)
        ret = retClose;
    if (ret != 0) {
        LogPrintf("EnvShutdown exception: %s (%d)\n", DbEnv::strerror(ret), ret);
        NoteFailure("closing the database environment", ret);
        fOk = false;
    }
    // Files left attached by a failed detach belong to this environment
    // only: the next one recovers them from the log.
    for (std::map<std::string, int>::iterator it = mapFileUseCount.begin(); it != mapFileUseCount.end();) {
        if (it->second == 0)
            mapFileUseCount.erase(it++);
        else
            ++it;
    }
    if (!fMockDb) {
        try {
            DbEnv(0u).remove(strPath.c_str(), 0);
        } catch (const DbException& e) {
            LogPrint("db", "EnvShutdown: removing the region files failed: %s\n", e.what());
        }
    }
    if (fileErr != nullptr) {
        fclose(fileErr);
        fileErr = nullptr;
    }
    fMockDb = false;
    ResetEnv();
    return fOk;
}

bool CDBEnv::Open(const fs::path& pathIn)
{
    if (fDbEnvInit)
        return true;

    boost::this_thread::interruption_point();

    pathEnv = pathIn;
    strPath = pathEnv.string();
    const fs::path pathLogDir = pathEnv / "database";
    // A failure of the open says why (the caller tells a cause outside the
    // log, such as a full disk or a log file it may not write, from a log
    // the library cannot read). The library reports the first as a code of
    // its own, naming the system's reason only in its messages.
    auto OpenFailed = [this](int nErr) {
        nOpenError = nErr;
        nOpenSystemError = nErr > 0 ? nErr
                           : nLibrarySystemError != 0 ? nLibrarySystemError.load()
                                                      : nLibraryPermissionError.load();
        if (nOpenSystemError != 0 && nOpenSystemError != nErr)
            LogPrintf("CDB() : the database environment could not be opened: %s\n", strerror(nOpenSystemError));
        return false;
    };
    nLibrarySystemError = 0;
    nLibraryPermissionError = 0;
    try {
        TryCreateDirectory(pathLogDir);
    } catch (const fs::filesystem_error& e) {
        LogPrintf("CDB() : cannot create %s: %s\n", pathLogDir.string(), e.code().message());
        return OpenFailed(e.code().value() != 0 ? e.code().value() : EIO);
    }
    const fs::path pathErrorFile = pathEnv / "db.log";
    LogPrintf("dbenv.open LogDir=%s ErrorFile=%s\n", pathLogDir.string(), pathErrorFile.string());

    unsigned int nEnvFlags = 0;
    if (GetBoolArg("-privdb", true))
        nEnvFlags |= DB_PRIVATE;

    uint32_t nCacheGBytes = 0, nCacheBytes = 0;
    GetDbCacheSize(GetArg("-dbcache", 25), nCacheGBytes, nCacheBytes);

    // One error file for the environment's life: closed with it.
    if (fileErr == nullptr)
        fileErr = fopen(pathErrorFile.string().c_str(), "a");
    dbenv->set_errfile(fileErr);
    // A setting the library refuses is not left to its default: without the
    // log directory the log would grow beside the wallet, without the
    // no-sync flag every commit would wait for the disk.
    DbEnv& env = *dbenv;
    const std::string strLogDir = pathLogDir.string();
    std::string strFailed;
    int ret = ApplySettings(
        {
            {"lg_dir", [&] { return env.set_lg_dir(strLogDir.c_str()); }},
            {"cachesize", [&] { return env.set_cachesize(nCacheGBytes, nCacheBytes, 1); }},
            {"lg_bsize", [&] { return env.set_lg_bsize(1048576); }},
            {"lg_max", [&] { return env.set_lg_max(10485760); }},
            {"lk_max_locks", [&] { return env.set_lk_max_locks(10000); }},
            {"lk_max_objects", [&] { return env.set_lk_max_objects(10000); }},
            {"auto_commit", [&] { return env.set_flags(DB_AUTO_COMMIT, 1); }},
            {"txn_write_nosync", [&] { return env.set_flags(DB_TXN_WRITE_NOSYNC, 1); }},
            {"log_auto_remove", [&] { return env.log_set_config(DB_LOG_AUTO_REMOVE, 1); }},
        },
        strFailed);
    if (ret != 0) {
        error("CDB() : error %s (%d) setting %s of the database environment", DbEnv::strerror(ret), ret, strFailed);
    } else {
        ret = EnvFault(CDBEnvStep::OPEN);
        // Recovery that cannot open a file the log names skips that file's
        // records, and its checkpoint then ends the log before them: they
        // are lost. So it runs only with the descriptors it needs free; a
        // lack of them is a passing cause, like a full disk, and nothing
        // has been written.
        int nDescriptorError = 0;
        if (ret == 0 && !DescriptorsAvailable(RECOVERY_DESCRIPTORS, nDescriptorError)) {
            LogPrintf("CDB() : %d descriptors for the database environment's recovery cannot be opened: %s\n",
                      RECOVERY_DESCRIPTORS, strerror(nDescriptorError));
            ret = nDescriptorError;
        }
        if (ret == 0)
            ret = dbenv->open(strPath.c_str(),
                              DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_THREAD |
                                  DB_RECOVER | nEnvFlags,
                              S_IRUSR | S_IWUSR);
    }
    // A file recovery could not open for want of descriptors (another
    // process took the system's last ones after the check above) fails the
    // open as well: the node must not go on as if the log were applied.
    const int nRecoveryLack = nLibrarySystemError;
    if (ret == 0 && (nRecoveryLack == EMFILE || nRecoveryLack == ENFILE)) {
        LogPrintf("CDB() : the database environment's recovery could not open a file: %s\n", strerror(nRecoveryLack));
        dbenv->close(0);
        ret = nRecoveryLack;
    }
    if (ret != 0) {
        if (strFailed.empty())
            error("CDB() : error %s (%d) opening database environment", DbEnv::strerror(ret), ret);
        ResetEnv();
        if (fileErr != nullptr) {
            fclose(fileErr);
            fileErr = nullptr;
        }
        return OpenFailed(ret);
    }

    nOpenError = 0;
    nOpenSystemError = 0;
    fDbEnvInit = true;
    fMockDb = false;
    return true;
}

void CDBEnv::MakeMock(unsigned int nCacheMiB)
{
    if (fDbEnvInit)
        throw std::runtime_error("CDBEnv::MakeMock(): already initialized");

    boost::this_thread::interruption_point();

    LogPrint("db", "CDBEnv::MakeMock()\n");

    DbEnv& env = *dbenv;
    std::string strFailed;
    int ret = ApplySettings(
        {
            {"cachesize", [&] { return env.set_cachesize(nCacheMiB / 1024, (nCacheMiB % 1024) << 20, 1); }},
            {"lg_bsize", [&] { return env.set_lg_bsize(10485760 * 4); }},
            {"lg_max", [&] { return env.set_lg_max(10485760); }},
            {"lk_max_locks", [&] { return env.set_lk_max_locks(10000); }},
            {"lk_max_objects", [&] { return env.set_lk_max_objects(10000); }},
            {"auto_commit", [&] { return env.set_flags(DB_AUTO_COMMIT, 1); }},
            {"log_in_memory", [&] { return env.log_set_config(DB_LOG_IN_MEMORY, 1); }},
        },
        strFailed);
    if (ret != 0) {
        ResetEnv();
        throw std::runtime_error(
            strprintf("CDBEnv::MakeMock(): error %d setting %s of the database environment", ret, strFailed));
    }
    ret = dbenv->open(nullptr,
                      DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_THREAD | DB_PRIVATE,
                      S_IRUSR | S_IWUSR);
    // The library's own codes are negative: any non-zero result failed.
    if (ret != 0) {
        ResetEnv();
        throw std::runtime_error(strprintf("CDBEnv::MakeMock(): error %d opening database environment", ret));
    }

    fDbEnvInit = true;
    fMockDb = true;
}

int CDBEnv::CheckFile(const std::string& strFile, int& nSystemErrorRet)
{
    nLibrarySystemError = 0;
    nLibraryPermissionError = 0;
    int result;
    {
        Db db(dbenv.get(), 0);
        result = db.verify(strFile.c_str(), nullptr, nullptr, 0);
    }
    // The library returns a system error as its errno value (others, such
    // as EINVAL, it also uses for a file that is no database); one it met
    // while reading may come back as a code of its own, and then its
    // message named the reason.
    nSystemErrorRet = 0;
    const bool fSystemCause = IsSpaceOrDeviceError(result) || IsPermissionError(result) || result == EMFILE ||
                              result == ENFILE || result == ENOMEM;
    if (fSystemCause)
        nSystemErrorRet = result;
    else if (result != 0)
        nSystemErrorRet = nLibrarySystemError != 0 ? nLibrarySystemError.load() : nLibraryPermissionError.load();
    return result;
}

CDBEnv::VerifyResult CDBEnv::Verify(const std::string& strFile, RecoverFunc recoverFunc)
{
    LOCK(cs_db);
    assert(mapFileUseCount.count(strFile) == 0);

    // No page of the file reaches the library before it is checked: a
    // page typed as the library's own heap pages made its check free a
    // block twice, a link to itself made it walk without end, and the
    // checksum flag made it panic. A file that fails the check is damaged,
    // whatever the library would say.
    if (CheckPages(strFile, nVerifySystemError)) {
        if (CheckFile(strFile, nVerifySystemError) == 0)
            return VERIFY_OK;
    } else if (nVerifySystemError == ENOENT) {
        // No file: the library says so as it always did.
        CheckFile(strFile, nVerifySystemError);
    }
    if (nVerifySystemError != 0) {
        LogPrintf("CDBEnv::Verify: %s could not be read: %s\n", strFile, strerror(nVerifySystemError));
        return VERIFY_SYSTEM_ERROR;
    }
    if (recoverFunc == nullptr)
        return RECOVER_FAIL;
    return (*recoverFunc)(*this, strFile) ? RECOVER_OK : RECOVER_FAIL;
}

int CDBEnv::Checkpoint(uint32_t nKBytes, uint32_t nMinutes, const std::string& strFile)
{
    if (!fDbEnvInit)
        return 0;
    int ret = EnvFault(CDBEnvStep::CHECKPOINT, strFile);
    if (ret == 0)
        ret = dbenv->txn_checkpoint(nKBytes, nMinutes, 0);
    if (ret != 0)
        LogPrintf("Database checkpoint failed: %s (%d)\n", DbEnv::strerror(ret), ret);
    return ret;
}

int CDBEnv::FlushLog(const std::string& strFile)
{
    if (!fDbEnvInit)
        return 0;
    int ret = EnvFault(CDBEnvStep::LOG_FLUSH, strFile);
    if (ret == 0 && !fMockDb)
        ret = dbenv->log_flush(nullptr);
    return ret;
}

uint64_t CDBEnv::LogBytesSinceCheckpoint()
{
    if (!fDbEnvInit)
        return 0;
    DB_LOG_STAT* pstat = nullptr;
    if (dbenv->log_stat(&pstat, 0) != 0 || pstat == nullptr)
        return 0;
    const uint64_t nBytes = uint64_t(pstat->st_wc_mbytes) * 1048576 + pstat->st_wc_bytes;
    free(pstat);
    return nBytes;
}

bool CDBEnv::CheckpointLSN(const std::string& strFile)
{
    if (!fDbEnvInit)
        return true;
    // The log first: whatever the checkpoint cannot put into the file must
    // be on disk in the log, for recovery.
    int ret = FlushLog(strFile);
    if (ret != 0) {
        LogPrintf("Flushing the database log failed: %s (%d); %s stays attached to the log\n",
                  DbEnv::strerror(ret), ret, strFile);
        NoteFailure("flushing the database log", ret);
        return false;
    }
    // lsn_reset rewrites the file's pages in place as if the log were no
    // longer needed: after a checkpoint that failed, pages the file lacks
    // are still only in the log, and a reset file could never be recovered.
    ret = Checkpoint(0, 0, strFile);
    if (ret != 0) {
        LogPrintf("%s stays attached to the log until a checkpoint succeeds\n", strFile);
        NoteFailure("writing " + strFile + " from the database log (checkpoint)", ret);
        return false;
    }
    if (fMockDb)
        return true;
    ret = EnvFault(CDBEnvStep::LSN_RESET, strFile);
    if (ret == 0)
        ret = dbenv->lsn_reset(strFile.c_str(), 0);
    if (ret != 0) {
        LogPrintf("Detaching %s from the database log failed: %s (%d)\n", strFile, DbEnv::strerror(ret), ret);
        NoteFailure("detaching " + strFile + " from the database log", ret);
        return false;
    }
    return true;
}

bool CDBEnv::CloseDb(const std::string& strFile)
{
    LOCK(cs_db);
    std::map<std::string, Db*>::iterator it = mapDb.find(strFile);
    if (it == mapDb.end() || it->second == nullptr)
        return true;
    Db* pdb = it->second;
    it->second = nullptr;
    int ret = EnvFault(CDBEnvStep::CLOSE, strFile);
    // Even a close that fails frees the handle; the pages it could not
    // write are in the log.
    int retClose = pdb->close(0);
    delete pdb;
    if (ret == 0)
        ret = retClose;
    if (ret != 0) {
        LogPrintf("Closing database %s failed: %s (%d)\n", strFile, DbEnv::strerror(ret), ret);
        NoteFailure("closing " + strFile, ret);
        return false;
    }
    return true;
}

bool CDBEnv::RemoveDb(const std::string& strFile)
{
    CloseDb(strFile);
    LOCK(cs_db);
    // An in-memory database has no file, only its name.
    int rc = fMockDb ? dbenv->dbremove(nullptr, nullptr, strFile.c_str(), DB_AUTO_COMMIT)
                     : dbenv->dbremove(nullptr, strFile.c_str(), nullptr, DB_AUTO_COMMIT);
    return rc == 0;
}

bool CDBEnv::Flush(bool fShutdown)
{
    const int64 nStart = GetTimeMillis();
    const char* pszShutdown = fShutdown ? "true" : "false";
    LogPrint("db", "Flush(%s)%s\n", pszShutdown, fDbEnvInit ? "" : " db not started");
    if (!fDbEnvInit)
        return true;
    bool fOk = true;

    LOCK(cs_db);
    fLogRemovalFailed = false;
    std::map<std::string, int>::iterator mi = mapFileUseCount.begin();
    while (mi != mapFileUseCount.end()) {
        const std::string strFile = mi->first;
        const int nRefCount = mi->second;
        LogPrint("db", "%s refcount=%d\n", strFile, nRefCount);
        if (nRefCount == 0) {
            const bool fClosed = CloseDb(strFile);
            LogPrint("db", "%s checkpoint and detach\n", strFile);
            if (fClosed && CheckpointLSN(strFile)) {
                LogPrint("db", "%s closed\n", strFile);
                mapFileUseCount.erase(mi++);
            } else {
                // The entry stays at 0: the next flush tries again.
                LogPrintf("Flush: %s could not be detached from the database log\n", strFile);
                fOk = false;
                ++mi;
            }
        } else {
            ++mi;
        }
    }
    LogPrint("db", "DBFlush(%s)%s ended %15dms\n", pszShutdown, fDbEnvInit ? "" : " db not started",
             GetTimeMillis() - nStart);
    if (!fShutdown)
        return fOk;
    if (!fOk) {
        // No log file may go: it holds what the files lack. The environment
        // is closed all the same (its region is private to the process);
        // recovery at the next start replays the log. A handle still open
        // keeps it open, as below.
        bool fInUse = false;
        for (const auto& entry : mapFileUseCount)
            fInUse = fInUse || entry.second != 0;
        if (!fInUse)
            Close();
        return false;
    }
    if (mapFileUseCount.empty()) {
        char** listp = nullptr;
        int ret = fMockDb ? 0 : dbenv->log_archive(&listp, DB_ARCH_REMOVE);
        if (listp != nullptr)
            free(listp);
        if (ret != 0)
            LogPrintf("Flush: removing old database logs failed: %s (%d)\n", DbEnv::strerror(ret), ret);
        const bool fWasMock = fMockDb;
        if (!Close())
            return false;
        // The marker goes only with the last log file: a log file left
        // behind is removed by the next start. Until then the log (or the
        // old file) holds what the removal was to remove: the flush failed.
        const std::set<std::string> setFiles = std::move(setRemoveLogsFiles);
        setRemoveLogsFiles.clear();
        if (!setFiles.empty() && !fWasMock && !RemoveLogsAndOldFiles(setFiles)) {
            fLogRemovalFailed = true;
            return false;
        }
    }
    return true;
}

bool CDBEnv::RemoveLogFiles()
{
    // Every file was detached (its pages carry no log sequence number) and
    // the environment is closed: no log record is needed any more.
    const fs::path pathLogDir = pathEnv / "database";
    int nFault = EnvFault(CDBEnvStep::REMOVE);
    if (nFault != 0) {
        LogPrintf("Cannot remove the old database logs: %s\n", strerror(nFault));
        NoteFailure("removing the database log in " + pathLogDir.string(), nFault);
        return false;
    }
    bool fOk = true;
    boost::system::error_code ec;
    for (fs::directory_iterator it(pathLogDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string strName = it->path().filename().string();
        if (strName.compare(0, 4, "log.") != 0)
            continue;
        boost::system::error_code ecRemove;
        if (!fs::remove(it->path(), ecRemove) || ecRemove) {
            LogPrintf("Cannot remove the old database log %s: %s\n", it->path().string(), ecRemove.message());
            NoteFailure("removing " + it->path().string(), ecRemove ? ecRemove.value() : ENOENT);
            fOk = false;
        }
    }
    if (ec && ec != boost::system::errc::no_such_file_or_directory) {
        LogPrintf("Cannot list the database logs in %s: %s\n", pathLogDir.string(), ec.message());
        NoteFailure("listing the database log in " + pathLogDir.string(), ec.value());
        fOk = false;
    }
    // The removal must be on disk before the marker that asks for it goes.
    if (fOk && fs::exists(pathLogDir) && !SyncDirectory(pathLogDir)) {
        LogPrintf("Cannot sync %s\n", pathLogDir.string());
        NoteFailure("syncing " + pathLogDir.string(), errno != 0 ? errno : EIO);
        fOk = false;
    }
    return fOk;
}

bool CDBEnv::RemoveLogsAtClose(const std::string& strFile)
{
    setRemoveLogsFiles.insert(strFile);
    if (fMockDb || !fDbEnvInit)
        return true;
    return WriteLogRemovalMarker(pathEnv);
}

bool CDBEnv::FinishLogRemoval(const fs::path& pathIn, const std::string& strFile)
{
    boost::system::error_code ec;
    if (!fs::exists(pathIn / LOG_REMOVAL_MARKER, ec))
        return true;
    LogPrintf("Removing the database log, as an earlier run asked\n");
    if (!Open(pathIn)) {
        NoteFailure("opening the database environment", nOpenSystemError != 0 ? nOpenSystemError : nOpenError);
        return false;
    }
    bool fOk = true;
    std::set<std::string> setFiles{strFile};
    {
        LOCK(cs_db);
        for (const auto& entry : mapFileUseCount) {
            if (entry.second != 0) {
                LogPrintf("FinishLogRemoval: %s is in use\n", entry.first);
                NoteFailure("detaching " + entry.first + " from the database log", EBUSY);
                return false;
            }
        }
        // Recovery has replayed the log into the files; each file the log
        // refers to must be detached from it (its pages' log sequence
        // numbers reset) before the log goes, or the next environment's
        // fresh log could not serve it.
        char** listp = nullptr;
        const int ret = dbenv->log_archive(&listp, DB_ARCH_DATA);
        if (ret != 0) {
            LogPrintf("FinishLogRemoval: listing the files of the log failed: %s (%d)\n", DbEnv::strerror(ret),
                      ret);
            NoteFailure("listing the files of the database log", ret);
            fOk = false;
        }
        for (char** pp = listp; pp != nullptr && *pp != nullptr; pp++)
            setFiles.insert(*pp);
        if (listp != nullptr)
            free(listp);
        for (const std::string& strFile : setFiles) {
            if (!fOk)
                break;
            if (!fs::exists(pathEnv / strFile, ec))
                continue;
            fOk = CloseDb(strFile) && CheckpointLSN(strFile);
            if (fOk)
                mapFileUseCount.erase(strFile);
        }
    }
    if (!Close())
        fOk = false;
    if (fOk)
        fOk = RemoveLogsAndOldFiles(setFiles);
    if (!fOk)
        LogPrintf("The database log could not be removed; the next start tries again\n");
    return fOk;
}

bool CDBEnv::RemoveLogsAndOldFiles(const std::set<std::string>& setFiles)
{
    if (!RemoveLogFiles())
        return false;
    // A rewrite's old file holds what the rewrite removed from the file
    // (after encryption, the plain keys): one its run could not remove
    // goes with the log.
    for (const std::string& strFile : setFiles) {
        const fs::path pathOld = pathEnv / (strFile + ".rewrite-old");
        const int nFault = EnvFault(CDBEnvStep::REMOVE, strFile + ".rewrite-old");
        boost::system::error_code ec;
        if (nFault == 0)
            fs::remove(pathOld, ec);
        if (nFault != 0 || ec) {
            const int nErr = nFault != 0 ? nFault : ec.value();
            LogPrintf("Cannot remove %s: %s\n", pathOld.string(), strerror(nErr));
            NoteFailure("removing " + pathOld.string(), nErr);
            return false;
        }
    }
    int nErr = 0;
    if (!RemoveLogRemovalMarker(pathEnv, nErr)) {
        NoteFailure("removing " + (pathEnv / LOG_REMOVAL_MARKER).string(), nErr);
        return false;
    }
    return true;
}

bool CDBEnv::RunDetached(const std::string& strFile, const std::function<bool()>& fn)
{
    while (true) {
        {
            LOCK(cs_db);
            std::map<std::string, int>::const_iterator it = mapFileUseCount.find(strFile);
            if (it == mapFileUseCount.end() || it->second == 0) {
                const bool fClosed = CloseDb(strFile);
                if (!fClosed || !CheckpointLSN(strFile)) {
                    // Left attached (an entry of 0): the next flush tries again.
                    mapFileUseCount[strFile] = 0;
                    LogPrintf("%s could not be detached from the database log\n", strFile);
                    return false;
                }
                mapFileUseCount.erase(strFile);
                return fn();
            }
        }
        MilliSleep(100);
    }
}

bool CDBEnv::RemoveFile(const std::string& strFile)
{
    const fs::path path = pathEnv / strFile;
    boost::system::error_code ec;
    if (!fs::exists(path, ec))
        return true;
    const int nFault = EnvFault(CDBEnvStep::REMOVE, strFile);
    if (nFault != 0) {
        LogPrintf("Cannot remove %s: %s\n", strFile, strerror(nFault));
        NoteFailure("removing " + path.string(), nFault);
        return false;
    }
    int nErr = dbenv->dbremove(nullptr, strFile.c_str(), nullptr, DB_AUTO_COMMIT);
    if (nErr != 0) {
        fs::remove(path, ec);
        nErr = ec.value();
    }
    if (fs::exists(path, ec)) {
        LogPrintf("Cannot remove %s\n", strFile);
        NoteFailure("removing " + path.string(), nErr != 0 ? nErr : EEXIST);
        return false;
    }
    return true;
}

int CDBEnv::ReplaceFile(const std::string& strFile, const std::string& strFileNew, const std::string& strFileOld)
{
    LOCK(cs_db);
    // The library reads the meta page of a file it renames: one that does
    // not read as a wallet file's (a flag for checksums the file lacks made
    // it panic) is never handed to it.
    if (!MetaPageReadsOf(strFile))
        return ReplaceUnreadableFile(strFile, strFileNew, strFileOld);
    DbTxn* ptxn = nullptr;
    int ret = RemoveFile(strFileOld) ? dbenv->txn_begin(nullptr, &ptxn, 0) : EEXIST;
    if (ret == 0)
        ret = EnvFault(CDBEnvStep::RENAME, strFile);
    if (ret == 0)
        ret = dbenv->dbrename(ptxn, strFile.c_str(), nullptr, strFileOld.c_str(), 0);
    if (ret == 0)
        ret = dbenv->dbrename(ptxn, strFileNew.c_str(), nullptr, strFile.c_str(), 0);
    if (ret == 0) {
        ret = ptxn->commit(DB_TXN_SYNC);
    } else if (ptxn != nullptr) {
        ptxn->abort();
    }
    // The renames are durable in the log once committed; a checkpoint that
    // fails here only leaves them to recovery.
    if (ret == 0)
        Checkpoint();
    if (ret != 0 && ret != EEXIST && !MetaPageReadsOf(strFile))
        ret = ReplaceUnreadableFile(strFile, strFileNew, strFileOld);
    return ret;
}

int CDBEnv::ReplaceUnreadableFile(const std::string& strFile, const std::string& strFileNew,
                                  const std::string& strFileOld)
{
    // The library cannot rename a file whose meta page it cannot read. The
    // damaged file is copied aside (synced), the new one detached from the
    // log, and only then renamed over it: a crash at any point leaves
    // strFile whole, the damaged file or the new one.
    std::string strError;
    const fs::path pathOld = pathEnv / strFileOld;
    if (!CopyFile(pathEnv / strFile, pathOld, strError)) {
        LogPrintf("Cannot copy %s to %s: %s\n", strFile, strFileOld, strError);
        boost::system::error_code ec;
        fs::remove(pathOld, ec);
        return EIO;
    }
    CloseDb(strFileNew);
    // Detached from the log, and nothing of it left in the cache for the
    // environment's close to write under its old name.
    if (!CheckpointLSN(strFileNew) || dbenv->memp_sync(nullptr) != 0)
        return EIO;
    if (!RenameFile(pathEnv / strFileNew, pathEnv / strFile, strError)) {
        LogPrintf("Cannot rename %s to %s: %s\n", strFileNew, strFile, strError);
        return EIO;
    }
    SyncDirectory(pathEnv);
    // The library's cache still knows the damaged file by its name (it had
    // no id to tell it by): the environment is opened anew, so that the next
    // open of strFile reads the new file. No handle is open at start-up.
    const fs::path pathDir = pathEnv;
    if (!fMockDb && (!EnvShutdown() || !Open(pathDir))) {
        LogPrintf("The database environment could not be opened again after replacing %s\n", strFile);
        return EIO;
    }
    return 0;
}

DbTxn* CDBEnv::TxnBegin(int flags)
{
    DbTxn* ptxn = nullptr;
    int ret = dbenv->txn_begin(nullptr, &ptxn, flags);
    if (ptxn == nullptr || ret != 0)
        return nullptr;
    return ptxn;
}

// ===========================================================================
// CDB

CDB::CDB(const std::string& strFilename, const char* pszMode)
    : pdb(nullptr), activeTxn(nullptr), fDeferCheckpoint(false), fWritten(false), nFailure(0), nReadFailure(0),
      nNextCheckpointLogBytes(DEFERRED_CHECKPOINT_LOG_BYTES)
{
    fReadOnly = (!strchr(pszMode, '+') && !strchr(pszMode, 'w'));
    if (strFilename.empty())
        return;

    const bool fCreate = strchr(pszMode, 'c') != nullptr;
    unsigned int nFlags = DB_THREAD;
    if (fCreate)
        nFlags |= DB_CREATE;

    LOCK(bitdb.cs_db);
    if (!bitdb.Open(GetDataDir()))
        throw CDBOpenError("env open failed",
                           bitdb.GetOpenSystemError() != 0 ? bitdb.GetOpenSystemError() : bitdb.GetOpenError());

    strFile = strFilename;
    ++bitdb.mapFileUseCount[strFile];
    pdb = bitdb.mapDb[strFile];
    if (pdb != nullptr)
        return;

    // Undoes this handle's claim on the file before a failure is thrown;
    // an entry left at 0 would make Verify of the file assert.
    auto fail = [&](const std::string& strError, int nErr) EXCLUSIVE_LOCKS_REQUIRED(bitdb.cs_db) {
        delete pdb;
        pdb = nullptr;
        if (--bitdb.mapFileUseCount[strFile] == 0)
            bitdb.mapFileUseCount.erase(strFile);
        strFile.clear();
        throw CDBOpenError(strError, nErr);
    };

    pdb = new Db(bitdb.dbenv.get(), 0);
    const bool fMockDb = bitdb.IsMock();
    if (fMockDb) {
        DbMpoolFile* mpf = pdb->get_mpf();
        if (mpf->set_flags(DB_MPOOL_NOFILE, 1) != 0)
            fail(strprintf("CDB : Failed to configure for no temp file backing for database %s", strFilename), EINVAL);
    }
    int ret = pdb->open(nullptr,                                 // transaction
                        fMockDb ? nullptr : strFile.c_str(),     // file name
                        fMockDb ? strFile.c_str() : "main",      // logical database name
                        DB_BTREE, nFlags, 0);
    if (ret != 0)
        fail(strprintf("CDB : Error %d, can't open database %s", ret, strFilename), ret);

    if (fCreate && !Exists(std::string("version"))) {
        const bool fTmp = fReadOnly;
        fReadOnly = false;
        WriteVersion(CLIENT_VERSION);
        fReadOnly = fTmp;
    }
    bitdb.mapDb[strFile] = pdb;
}

void CDB::Close()
{
    if (!pdb)
        return;
    if (activeTxn)
        activeTxn->abort();
    activeTxn = nullptr;
    pdb = nullptr;

    // A read-only handle checkpoints only after enough log or a minute; a
    // writer makes its records durable in the file now, or, deferring, in
    // the log on disk. The records are in the log already: a checkpoint or
    // flush that fails (logged) loses nothing, and the file stays attached
    // to the log until a later checkpoint succeeds.
    if (!fReadOnly && fDeferCheckpoint) {
        if (fWritten) {
            // The records committed without a sync reach the disk here, or
            // not at all: a failure is the handle's, as a write's would be.
            const int ret = bitdb.FlushLog(strFile);
            if (ret != 0) {
                LogPrintf("Flushing the database log failed: %s (%d)\n", DbEnv::strerror(ret), ret);
                NoteFailure(ret);
            }
        }
    } else {
        const uint32_t nKBytes = fReadOnly ? GetDbLogSizeKBytes() : 0;
        const uint32_t nMinutes = fReadOnly ? 1 : 0;
        bitdb.Checkpoint(nKBytes, nMinutes);
    }
    fWritten = false;

    LOCK(bitdb.cs_db);
    --bitdb.mapFileUseCount[strFile];
}

bool CDB::ReadRaw(CDataStream& ssKey, CDataStream& ssValue)
{
    if (!pdb)
        return false;
    Dbt datKey(StreamBytes(ssKey), ssKey.size());
    Dbt datValue;
    datValue.set_flags(DB_DBT_MALLOC);
    int ret = pdb->get(activeTxn, &datKey, &datValue, 0);
    Wipe(datKey.get_data(), datKey.get_size());
    CLibraryBuffer value(datValue);
    if (ret != 0 && ret != DB_NOTFOUND)
        nReadFailure = ret;
    if (ret != 0 || !value.Returned())
        return false;
    ssValue.SetType(SER_DISK);
    ssValue.clear();
    ssValue.write(static_cast<const char*>(datValue.get_data()), datValue.get_size());
    return true;
}

namespace {
thread_local int nThreadLastFailure = 0;
} // namespace

void CDB::NoteFailure(int nCode)
{
    if (nFailure == 0)
        nFailure = nCode != 0 ? nCode : EIO;
    nThreadLastFailure = nCode != 0 ? nCode : EIO;
}

int CDB::LastFailureOnThisThread()
{
    return nThreadLastFailure;
}

void CDB::ClearLastFailureOnThisThread()
{
    nThreadLastFailure = 0;
}

void CDB::Wrote()
{
    fWritten = true;
    if (!fDeferCheckpoint)
        return;
    // The log since the last checkpoint, whoever wrote it, stays on disk
    // until a checkpoint: past the bound, this handle makes one.
    const uint64_t nLogBytes = bitdb.LogBytesSinceCheckpoint();
    if (nLogBytes < nNextCheckpointLogBytes)
        return;
    // A checkpoint that fails (logged) loses nothing: the records are in
    // the log, which the close flushes. It is tried again one bound later.
    nNextCheckpointLogBytes =
        bitdb.Checkpoint() == 0 ? DEFERRED_CHECKPOINT_LOG_BYTES : nLogBytes + DEFERRED_CHECKPOINT_LOG_BYTES;
}

bool CDB::WriteRaw(CDataStream& ssKey, CDataStream& ssValue, bool fOverwrite)
{
    if (!pdb)
        return false;
    if (FaultInjected(CDBFaultPoint::WRITE, strFile, &ssKey)) {
        NoteFailure(EIO);
        return false;
    }
    Dbt datKey(StreamBytes(ssKey), ssKey.size());
    Dbt datValue(StreamBytes(ssValue), ssValue.size());
    int ret = pdb->put(activeTxn, &datKey, &datValue, fOverwrite ? 0 : DB_NOOVERWRITE);
    Wipe(datKey.get_data(), datKey.get_size());
    Wipe(datValue.get_data(), datValue.get_size());
    if (ret == 0)
        Wrote();
    else if (fOverwrite || ret != DB_KEYEXIST)
        NoteFailure(ret);
    return ret == 0;
}

bool CDB::EraseRaw(CDataStream& ssKey)
{
    if (!pdb)
        return false;
    if (FaultInjected(CDBFaultPoint::ERASE, strFile, &ssKey)) {
        NoteFailure(EIO);
        return false;
    }
    Dbt datKey(StreamBytes(ssKey), ssKey.size());
    int ret = pdb->del(activeTxn, &datKey, 0);
    Wipe(datKey.get_data(), datKey.get_size());
    if (ret == 0)
        Wrote();
    else if (ret != DB_NOTFOUND)
        NoteFailure(ret);
    return ret == 0 || ret == DB_NOTFOUND;
}

bool CDB::ExistsRaw(CDataStream& ssKey)
{
    if (!pdb)
        return false;
    Dbt datKey(StreamBytes(ssKey), ssKey.size());
    int ret = pdb->exists(activeTxn, &datKey, 0);
    Wipe(datKey.get_data(), datKey.get_size());
    return ret == 0;
}

Dbc* CDB::GetCursor()
{
    if (!pdb)
        return nullptr;
    Dbc* pcursor = nullptr;
    int ret = pdb->cursor(nullptr, &pcursor, 0);
    if (ret != 0) {
        nReadFailure = ret;
        return nullptr;
    }
    return pcursor;
}

int CDB::ReadAtCursor(Dbc* pcursor, CDataStream& ssKey, CDataStream& ssValue, unsigned int fFlags)
{
    Dbt datKey;
    if (fFlags == DB_SET || fFlags == DB_SET_RANGE || fFlags == DB_GET_BOTH || fFlags == DB_GET_BOTH_RANGE) {
        datKey.set_data(StreamBytes(ssKey));
        datKey.set_size(ssKey.size());
    }
    Dbt datValue;
    if (fFlags == DB_GET_BOTH || fFlags == DB_GET_BOTH_RANGE) {
        datValue.set_data(StreamBytes(ssValue));
        datValue.set_size(ssValue.size());
    }
    datKey.set_flags(DB_DBT_MALLOC);
    datValue.set_flags(DB_DBT_MALLOC);
    const void* pKeyIn = datKey.get_data();
    const void* pValueIn = datValue.get_data();
    int ret = pcursor->get(&datKey, &datValue, fFlags);
    // What the library allocated is wiped and freed on every path below.
    CLibraryBuffer key(datKey, pKeyIn);
    CLibraryBuffer value(datValue, pValueIn);
    if (ret != 0)
        return ret;
    if (!key.Returned() || !value.Returned())
        return 99999;

    ssKey.SetType(SER_DISK);
    ssKey.clear();
    ssKey.write(static_cast<const char*>(datKey.get_data()), datKey.get_size());
    ssValue.SetType(SER_DISK);
    ssValue.clear();
    ssValue.write(static_cast<const char*>(datValue.get_data()), datValue.get_size());
    return 0;
}

bool CDB::TxnBegin()
{
    if (!pdb || activeTxn || FaultInjected(CDBFaultPoint::TXN_BEGIN, strFile))
        return false;
    DbTxn* ptxn = bitdb.TxnBegin();
    if (!ptxn)
        return false;
    activeTxn = ptxn;
    return true;
}

bool CDB::TxnCommit()
{
    if (!pdb || !activeTxn)
        return false;
    if (FaultInjected(CDBFaultPoint::TXN_COMMIT, strFile)) {
        activeTxn->abort();
        activeTxn = nullptr;
        NoteFailure(EIO);
        return false;
    }
    int ret = activeTxn->commit(0);
    activeTxn = nullptr;
    if (ret != 0)
        NoteFailure(ret);
    return ret == 0;
}

bool CDB::TxnAbort()
{
    if (!pdb || !activeTxn)
        return false;
    int ret = activeTxn->abort();
    activeTxn = nullptr;
    return ret == 0;
}

// ---------------------------------------------------------------------------
// Rewrite

namespace {

// The fresh file a rewrite fills. A file-backed copy is made in an
// environment of its own, whose cache lives in new region files
// ("<file>.rewrite-env", removed with it). The library clears only the
// header of a page it creates in memory it reuses: memory that held a page
// of the file being copied (in the shared environment, or on the heap that
// a private one allocates from) still holds what was erased there, and
// after encryption that is the plain keys. The copy has no log: it is
// synced when it closes, and only then put in place.
struct CRewriteCopy {
    std::unique_ptr<DbEnv> penv; // null: the copy is in the shared (mock) environment
    std::unique_ptr<Db> pdb;
    fs::path pathEnv;
};

// Closes what was opened of the copy and removes its environment; false
// when the copy's database or environment did not close cleanly.
bool CloseRewriteCopy(CRewriteCopy& copy)
{
    bool fClosed = true;
    if (copy.pdb && copy.pdb->close(0) != 0)
        fClosed = false;
    copy.pdb.reset();
    if (copy.penv) {
        if (copy.penv->close(0) != 0)
            fClosed = false;
        copy.penv.reset();
        boost::system::error_code ec;
        fs::remove_all(copy.pathEnv, ec);
    }
    return fClosed;
}

// Creates the copy strFileRes, empty and made exclusively: a copy left by
// an earlier failed run would lend its records to this one. False, with
// nothing left behind, when it cannot be made.
bool CreateRewriteCopy(const std::string& strFileRes, CRewriteCopy& copy) EXCLUSIVE_LOCKS_REQUIRED(bitdb.cs_db)
{
    if (!bitdb.RemoveFile(strFileRes)) {
        LogPrintf("Cannot remove old database file %s\n", strFileRes);
        return false;
    }
    copy.pathEnv = bitdb.GetPath() / (strFileRes + "-env");
    std::string strCopyName = strFileRes;
    int ret = EnvFault(CDBEnvStep::REWRITE, strFileRes);
    if (ret == 0 && !bitdb.IsMock()) {
        boost::system::error_code ec;
        fs::remove_all(copy.pathEnv, ec);
        fs::create_directories(copy.pathEnv, ec);
        copy.penv.reset(new DbEnv(DB_CXX_NO_EXCEPTIONS));
        ret = copy.penv->open(copy.pathEnv.string().c_str(), DB_CREATE | DB_INIT_MPOOL, S_IRUSR | S_IWUSR);
        strCopyName = (bitdb.GetPath() / strFileRes).string();
    }
    copy.pdb.reset(new Db(copy.penv ? copy.penv.get() : bitdb.dbenv.get(), 0));
    if (ret == 0)
        ret = copy.pdb->open(nullptr, strCopyName.c_str(), "main", DB_BTREE, DB_CREATE | DB_EXCL, 0);
    if (ret != 0) {
        LogPrintf("Cannot create database file %s: %s (%d)\n", strFileRes, DbEnv::strerror(ret), ret);
        // A copy the library half made goes with the failure.
        CloseRewriteCopy(copy);
        bitdb.RemoveFile(strFileRes);
        return false;
    }
    return true;
}

// Copies every record of db into dbCopy, but those whose key starts with
// pszSkip (a key shorter than the prefix is skipped when it matches the
// prefix's start); the "version" record says this client. False at the
// first record that cannot be read or stored.
bool CopyRecords(CDB& db, Db& dbCopy, const char* pszSkip)
{
    Dbc* pcursor = db.GetCursor();
    if (pcursor == nullptr)
        return false;
    const size_t nSkip = pszSkip ? strlen(pszSkip) : 0;
    bool fSuccess = true;
    while (fSuccess) {
        CDataStream ssKey(SER_DISK, CLIENT_VERSION);
        CDataStream ssValue(SER_DISK, CLIENT_VERSION);
        int ret = db.ReadAtCursor(pcursor, ssKey, ssValue, DB_NEXT);
        if (ret == DB_NOTFOUND)
            break;
        if (ret != 0) {
            fSuccess = false;
            break;
        }
        if (pszSkip && StartsWith(ssKey, pszSkip, std::min(ssKey.size(), nSkip)))
            continue;
        if (ssKey.size() >= 8 && StartsWith(ssKey, "\x07version", 8)) {
            ssValue.clear();
            ssValue << CLIENT_VERSION;
        }
        Dbt datKey(StreamBytes(ssKey), ssKey.size());
        Dbt datValue(StreamBytes(ssValue), ssValue.size());
        ret = dbCopy.put(nullptr, &datKey, &datValue, DB_NOOVERWRITE);
        Wipe(datKey.get_data(), datKey.get_size());
        Wipe(datValue.get_data(), datValue.get_size());
        if (ret != 0)
            fSuccess = false;
    }
    pcursor->close();
    return fSuccess;
}

// Replaces the file: the original steps aside and the copy takes its name
// within one transaction, committed to the log synchronously. Recovery
// after a crash at any point finds either both renames done or neither; an
// abort puts the original back.
bool PutRewriteCopyInPlace(const std::string& strFile, const std::string& strFileRes)
    EXCLUSIVE_LOCKS_REQUIRED(bitdb.cs_db)
{
    const std::string strFileOld = strFile + ".rewrite-old";
    const int ret = bitdb.ReplaceFile(strFile, strFileRes, strFileOld);
    if (ret != 0) {
        LogPrintf("Cannot put %s in the place of %s: %s\n", strFileRes, strFile, DbEnv::strerror(ret));
        return false;
    }
    // A failure leaves the old file for the next rewrite to remove; a
    // caller for whom its bytes matter checks that it is gone.
    if (!bitdb.RemoveFile(strFileOld))
        LogPrintf("Rewrite: %s stays until the next rewrite\n", strFileOld);
    // The renames are in the log (and a copy made in the shared environment
    // points into it); until the file is detached it keeps an entry, so
    // that a flush detaches it.
    if (!bitdb.CheckpointLSN(strFile))
        bitdb.mapFileUseCount[strFile] = 0;
    return true;
}

// The copy, detach and replacement of Rewrite, with cs_db held and the file
// detached; false on any failure, with the original untouched.
bool RewriteLocked(const std::string& strFile, const std::string& strFileRes, const char* pszSkip)
    EXCLUSIVE_LOCKS_REQUIRED(bitdb.cs_db)
{
    bool fSuccess = true;
    {
        CDB db(strFile, "r");
        CRewriteCopy copy;
        if (!CreateRewriteCopy(strFileRes, copy))
            return false;
        fSuccess = CopyRecords(db, *copy.pdb, pszSkip);
        db.Close();
        bitdb.CloseDb(strFile);
        bitdb.mapFileUseCount.erase(strFile);
        if (!CloseRewriteCopy(copy))
            fSuccess = false;
    }
    if (fSuccess)
        fSuccess = PutRewriteCopyInPlace(strFile, strFileRes);
    if (!fSuccess)
        bitdb.RemoveFile(strFileRes);
    return fSuccess;
}

} // namespace

bool CDB::Rewrite(const std::string& strFile, const char* pszSkip)
{
    // RunDetached calls the function with cs_db held.
    return bitdb.RunDetached(strFile, [&]() EXCLUSIVE_LOCKS_REQUIRED(bitdb.cs_db) {
        const std::string strFileRes = strFile + ".rewrite";
        LogPrintf("Rewriting %s...\n", strFile);
        bool fSuccess = false;
        try {
            fSuccess = RewriteLocked(strFile, strFileRes, pszSkip);
        } catch (const std::runtime_error& e) {
            // The source could not be opened.
            LogPrintf("Rewrite: %s\n", e.what());
        }
        if (!fSuccess)
            LogPrintf("Rewriting of %s FAILED!\n", strFileRes);
        return fSuccess;
    });
}
