// db.h - the Berkeley DB environment of the wallet and the handles through
// which code reads and writes one database file.
//
// Owns:
//  - bitdb, the process's one transactional environment, rooted at the
//    network's data directory: the log files in its subdirectory "database",
//    the library's error output "db.log" (one handle, open while the
//    environment is), and one shared Db handle per open database file;
//  - nWalletDBUpdated, the change counter of the wallet's records (counted
//    writers in walletdb.cpp add to it, the flush thread compares it);
//  - the file operations behind the wallet backup, and a fault hook that
//    makes chosen record writes and transaction steps fail (test seams);
//  - the log removal marker, the empty file "database.remove-logs" in the
//    environment's directory: present from the moment
//    a removal of every log file is asked for (RemoveLogsAtClose) until it
//    was carried out, by a clean shutdown flush or by FinishLogRemoval at
//    the next start.
//
// A CDB is a short-lived handle on one database file (a B-tree database
// named "main" inside the file), opened for one operation and then closed.
// Handles on the same file share the environment's Db; the environment
// counts them per file (mapFileUseCount). A file whose count is 0 may be
// detached: its Db closed, the log checkpointed and the file's log sequence
// numbers reset, after which it is a plain file that can be copied or
// renamed. Flush, Rewrite, the wallet flush thread and the backup do that.
//
// Keys and values are the bytes of a SER_DISK/CLIENT_VERSION serialization,
// handed to the library unchanged, so keys sort bytewise. Every buffer given
// to or received from the library is overwritten with zeros right after use
// (keys are secrets); the streams wipe theirs when freed.
//
// Write groups: a writable handle that defers its checkpoint
// (CDB::DeferCheckpoint) carries many records, each committed on its own,
// and flushes the log once at its close instead of checkpointing. Left at
// that, the log of everything it writes (and of every such handle after
// it, until some checkpoint) would stay on disk: a log file can go
// (DB_LOG_AUTO_REMOVE) only once a checkpoint has put its records into the
// files. So such a handle checkpoints after a write that brings the log
// written since the last checkpoint (by any handle) to
// DEFERRED_CHECKPOINT_LOG_BYTES: the log a run of grouped writes keeps on
// disk stays below that bound plus the log file being written (at most
// 10 MiB), however much it writes, at the cost of one sync of files and
// log per bound. Every user of DeferCheckpoint gets the bound; it holds
// for writes inside a handle's transaction too (a checkpoint does not end
// it, and the log it needs stays). A handle tells whether any of its
// writes, erases or commits failed, or its final log flush did (Failed):
// the records of a group are safe only when none did.
//
// Detaching is checked step by step: the log is flushed, the environment
// checkpointed, and only after a checkpoint that succeeded are the file's
// log sequence numbers reset (lsn_reset rewrites the file's pages in
// place). A step that fails (a full disk, a failing device) stops the
// detach there: the file and the log stay as they were, the file keeps its
// use-count entry (so the next flush tries again), and recovery at the next
// start replays the log into the file. The shutdown flush reports such a
// failure, and the node then ends with exit code 1 (init.cpp).
//
// Replacing a file (Rewrite) never leaves it missing or half written: the
// copy is built under "<file>.rewrite" (a stale one from an earlier run is
// removed first); then, in one synchronously committed transaction, the
// file is renamed to "<file>.rewrite-old" and the copy to the file's name,
// and only after that commit is the old file removed. Recovery after a
// crash finds both renames or neither, and a failed rename is undone, so
// the file's name always holds either the complete original or the
// complete copy. The copy of a file on disk is built in an environment of
// its own ("<file>.rewrite-env", removed with it) whose cache has held
// nothing else, so that its pages' unused space holds no bytes erased from
// the original: that is how a rewrite after encryption leaves no plain key.
//
// Salvage (db_salvage.cpp): reading what a damaged file still holds, page
// by page through the library's dump, without opening it as a database:
// Salvage, SalvagePasses and their parts below, and the meta-page repair a
// file whose first page is lost needs. The choice of which salvaged
// records make up the rebuilt file belongs to the file's owner (the
// wallet's recovery, walletdb.cpp).
//
// Locks: cs_db (recursive) guards mapFileUseCount, mapDb and the opening and
// closing of Db handles. It is taken only inside this module and the
// wallet's flush and backup code, and comes last in the lock order (cs_main,
// cs_wallet, cs_KeyStore, cs_db). Verify, Salvage and Rewrite hold it for
// their whole run; the flush thread only tries it.
//
// Failure results: the library reports failure by a non-zero return code
// (errno values are positive, its own codes negative); every non-zero code
// is a failure here, except DB_NOTFOUND for Erase (the key is gone either
// way) and DB_KEYEXIST for a write that must not overwrite (reported as
// false, the stored value untouched). A system error the library meets
// inside an operation may come back as its own code (DB_RUNRECOVERY once
// it gives up); its messages, which also reach "db.log", name the system's
// reason, and the environment keeps the last lack of space or device error
// they named, so that a failed open can tell a passing cause (a full disk:
// the log must stay as it is) from a log it cannot read. The last failure
// of a detach, a close or a removal is kept with its reason (GetFailure)
// for the message the user sees.
//
// Callers must not:
//  - share a CDB between threads (each thread opens its own);
//  - Write or Erase through a read-only handle (an assertion stops it);
//  - Verify or Salvage a file while a handle is open on it (assertion);
//  - hold cs_wallet or cs_main only after taking cs_db (lock order);
//  - change the file-operation seam or the fault hook while a handle or
//    Rewrite runs.
#ifndef KOVRELD_DB_H
#define KOVRELD_DB_H

#include "serialize.h"
#include "sync.h"
#include "version.h"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <db_cxx.h>

/** Change counter of the wallet's records; the flush thread compares it
 *  with the value it saw last. */
extern std::atomic<unsigned int> nWalletDBUpdated;

/** The cache of -dbcache megabytes (default 25) as the library takes it:
 *  whole gigabytes plus the remaining bytes. Values below 1 count as 1. */
void GetDbCacheSize(int64_t nMegabytes, uint32_t& nGBytesRet, uint32_t& nBytesRet);

/** The log volume, in kilobytes, after which closing a read-only handle
 *  checkpoints: -dblogsize (default 100) x 1024, computed in 64 bits and
 *  clamped to what the library takes (0 .. 2^32-1). */
uint32_t GetDbLogSizeKBytes();

/** The log, in bytes written since the last checkpoint, after which a
 *  handle that defers its checkpoint checkpoints (see the top of this
 *  file): 1 MiB, the size of the log buffer. */
static const uint64_t DEFERRED_CHECKPOINT_LOG_BYTES = 1 << 20;

/** Descriptors the environment's open (with its recovery) may hold at
 *  once besides those open before it: log files read and written, each
 *  file the log names (opened again while it is recovered), and region
 *  and temporary files. Open fails without running recovery when fewer
 *  can be opened. */
static const int RECOVERY_DESCRIPTORS = 12;

/** Called (on the thread whose library call met it) when the library
 *  panics while the environment is open (a panic inside Open is that
 *  open's failure): the environment is unusable until it is opened again, with
 *  recovery, by the next start. The argument is the system's reason the
 *  library named (an errno value), else DB_RUNRECOVERY. Start-up installs
 *  one that stops the node; empty (the default): only logged. */
void SetDBPanicHandler(const std::function<void(int)>& handler);

/** What a salvage (CDBEnv::SalvagePasses) could not read, as the check of
 *  a file's pages finds it (Verify makes the same check before the library
 *  reads the file). The file is read page by page before the library sees
 *  it: a page that does not carry its own number, a type a btree file
 *  holds, and counts and offsets that stay inside it is left out (the
 *  library's salvage of such a page looped without end or aborted the
 *  process), and so is a page missing from a file cut short; those are the
 *  lost pages. The trees' links are then followed from the meta pages'
 *  roots, each page once: a page the tree names that is no page of it (a
 *  free page where a leaf was) is lost; an internal page whose link would
 *  make a cycle, or names a page of the wrong kind or level, is lost (the
 *  library's walk of such a tree never ends); a link that names a page
 *  past the file's end names a lost page, up to a bound (twice the file's
 *  pages and 64): a link beyond it is a damaged link, counted once. The
 *  meta page (page 0) holds no record: a lost one is replaced and counted
 *  apart. */
struct CSalvageLoss {
    typedef std::pair<std::vector<unsigned char>, std::vector<unsigned char> > KeyRange;

    uint32_t nPageSize = 0;
    /** The last page of the file as far as the meta page and the links of
     *  its sound pages tell (bounded as above), at least the file's last
     *  whole page. */
    uint32_t nLastPage = 0;
    /** Page 0 did not read as a meta page; a sound one stood in. */
    bool fMetaPageLost = false;
    /** A meta page carried flags a wallet file never does (checksums,
     *  encryption, duplicates); they were cleared in the copy. */
    bool fForeignFlags = false;
    /** No page told the file's page size: nothing is known of its pages,
     *  and the library is given none of them. */
    bool fUnknownLayout = false;
    /** Pages 1 .. nLastPage not read as sound pages of the tree; the first
     *  of them by number (at most 32). */
    uint32_t nLostPages = 0;
    std::vector<uint32_t> vLostPages;
    /** Links of sound pages that named no page of the tree and no lost
     *  one (a leaf's neighbour of the wrong kind, a free list that leaves
     *  the free pages, a last page far past the file's end). */
    unsigned int nBadLinks = 0;
    /** An internal page (or a tree's root) was lost: which keys its leaves
     *  held cannot be told. */
    bool fInternalLost = false;
    /** Records the lost pages are known to have held (leaves whose index
     *  still read). */
    unsigned int nLostRecords = 0;
    /** The library's normal pass met errors (or the layout is unknown):
     *  any record may be lost. */
    bool fPassErrors = false;
    /** The keys no sound leaf covers, as ranges whose bounds (excluded)
     *  are keys of sound leaves; an empty bound is none. */
    std::vector<KeyRange> vLostKeyRanges;
    /** Keys on sound leaves whose large values lay on lost pages. */
    std::set<std::vector<unsigned char> > setLostValues;
    /** The errno value of a failure of the system (a full disk) that
     *  stopped the salvage before anything was read; 0 otherwise. */
    int nSystemError = 0;

    /** Whether anything may have been lost. */
    bool Lossy() const
    {
        return nLostPages > 0 || fPassErrors || fUnknownLayout || nBadLinks > 0 || !setLostValues.empty();
    }
    /** Whether the check found the file other than a sound one: lossy, or
     *  its meta page replaced or its flags cleared. */
    bool Damaged() const { return Lossy() || fMetaPageLost || fForeignFlags; }
    /** Whether the record of this key may have been lost with the pages
     *  (always, after errors of the normal pass). */
    bool MayHaveLost(const std::vector<unsigned char>& vchKey) const;
    /** The loss in words, for the log and the user. */
    std::string ToString() const;
};

/** The process's Berkeley DB environment. */
class CDBEnv
{
public:
    /** VERIFY_SYSTEM_ERROR: the file could not be read for a reason of the
     *  system (GetVerifySystemError), which says nothing about its
     *  contents: nothing was handed to recovery. */
    enum VerifyResult { VERIFY_OK, RECOVER_OK, RECOVER_FAIL, VERIFY_SYSTEM_ERROR };
    /** One record as a salvage yields it: key bytes, value bytes. */
    typedef std::pair<std::vector<unsigned char>, std::vector<unsigned char> > KeyValPair;
    /** Rebuilds a damaged file; called by Verify with cs_db held. */
    typedef bool (*RecoverFunc)(CDBEnv& dbenv, const std::string& strFile);
    /** Whether salvaged bytes are a record's key (for the file's kind of
     *  records); lets a salvage find its pairs again when the dump lost an
     *  item of one. */
    typedef std::function<bool(const std::vector<unsigned char>&)> IsKeyFunc;

private:
    bool fDbEnvInit;
    bool fMockDb;
    boost::filesystem::path pathEnv;
    std::string strPath;
    FILE* fileErr; // "db.log", open while the environment is

    // The files named to RemoveLogsAtClose; not empty: the shutdown flush
    // removes the logs.
    std::set<std::string> setRemoveLogsFiles;

    // Why the last Open failed (see GetOpenError, GetOpenSystemError).
    int nOpenError = 0;
    int nOpenSystemError = 0;
    // The last space or device error (IsSpaceOrDeviceError), or lack of
    // descriptors (EMFILE, ENFILE), that the library reported in a message
    // (it reports each through the error callback, also those it then
    // turns into other codes); 0 for none.
    std::atomic<int> nLibrarySystemError{0};
    // The same for a permission the file system refused (IsPermissionError);
    // only Open reads it.
    std::atomic<int> nLibraryPermissionError{0};
    static void LibraryError(const DbEnv* penv, const char* pszPrefix, const char* pszMessage);
    static void LibraryEvent(DbEnv* penv, u_int32_t nEvent, void* pInfo);

    // The system error behind the last Verify that ended in
    // VERIFY_SYSTEM_ERROR; 0 otherwise.
    int nVerifySystemError = 0;

    // The last failure of a detach, a close or a removal (see
    // GetFailure); guarded by cs_db.
    std::string strFailure;
    int nFailureErrno = 0;
    // The last shutdown flush could not remove the logs or an old file.
    bool fLogRemovalFailed = false;
    // Notes a failure: what could not be done, and the code (an errno
    // value, or the library's own code) that says why.
    void NoteFailure(const std::string& strWhat, int nErr);

    bool EnvShutdown();
    // The library's check of a file: 0 when it is sound, else the
    // library's result, with nSystemErrorRet the system's reason when the
    // file could not be read (0 when it is damaged).
    int CheckFile(const std::string& strFile, int& nSystemErrorRet);
    // The check of the file's pages and links (CSalvageLoss) that comes
    // before the library reads it: true when it reads as a sound file;
    // false, logged, when it does not, or with nSystemErrorRet the errno
    // value when it could not be read.
    bool CheckPages(const std::string& strFile, int& nSystemErrorRet);
    // Removes every log file of the closed environment; false when one
    // stays.
    bool RemoveLogFiles();
    // With the environment closed and every file detached: removes every
    // log file, then each named file's "<file>.rewrite-old", then the log
    // removal marker, stopping at the first failure (false, logged).
    bool RemoveLogsAndOldFiles(const std::set<std::string>& setFiles);
    // A fresh, unopened library object (one that was closed, or failed to
    // open, cannot be used again).
    void ResetEnv();
    // The checked copy of strFile into strDataRet (its bytes), with what
    // the check left out in loss: 0; an errno value when the file could
    // not be read; -1 when no page tells the page size (nothing to give
    // the library).
    int CheckedCopy(const std::string& strFile, std::string& strDataRet, CSalvageLoss& loss);
    // The checked copy written as strCopy (synced): CheckedCopy's result,
    // or the errno value of a failed write (nothing written).
    int WriteSoundCopy(const std::string& strFile, const std::string& strCopy, CSalvageLoss& loss);
    // The library's meta page for a new file of nPageSize bytes a page,
    // into strMetaRet (one page): 0, or an errno value.
    int ModelMetaPage(const std::string& strFile, uint32_t nPageSize, std::string& strMetaRet);

public:
    CCriticalSection cs_db;
    std::unique_ptr<DbEnv> dbenv; // created with DB_CXX_NO_EXCEPTIONS: no call throws
    std::map<std::string, int> mapFileUseCount GUARDED_BY(cs_db);
    std::map<std::string, Db*> mapDb GUARDED_BY(cs_db); // owned; null once closed

    CDBEnv();
    ~CDBEnv();
    CDBEnv(const CDBEnv&) = delete;
    CDBEnv& operator=(const CDBEnv&) = delete;

    /** Opens the environment on pathIn unless it is open already (then
     *  true, and pathIn is ignored). Creates "database". False, logged,
     *  when that directory cannot be made or a setting or the open fails
     *  (the environment stays closed; GetOpenError and
     *  GetOpenSystemError say why). An interruption point. */
    bool Open(const boost::filesystem::path& pathIn);
    /** The code of the last Open that failed (an errno value, or the
     *  library's own negative code); 0 once an Open succeeded. */
    int GetOpenError() const { return nOpenError; }
    /** The system error behind the last Open that failed: the open's own
     *  result when it is an errno value, else a lack of space, a failing
     *  device, a lack of descriptors or a refused permission
     *  (IsSpaceOrDeviceError, IsPermissionError) that the library reported
     *  while it ran (recovery
     *  that cannot write fails as DB_RUNRECOVERY, and only its messages
     *  name the system's reason). 0 when the library failed for a reason of
     *  its own, such as a log it cannot read, and once an Open succeeded. */
    int GetOpenSystemError() const { return nOpenSystemError; }
    /** Opens an in-memory environment (files have no backing) with a
     *  cache of nCacheMiB MiB, which must hold every database it keeps (its
     *  set-up costs time in proportion); throws std::runtime_error when one
     *  is open or the library refuses a setting or the open. */
    void MakeMock(unsigned int nCacheMiB = 1024);
    bool IsMock() const { return fMockDb; }
    bool IsOpen() const { return fDbEnvInit; }
    const boost::filesystem::path& GetPath() const { return pathEnv; }

    /** Closes the environment (and removes its region files); false when
     *  the library reported a failure (it is closed either way). */
    bool Close();

    /** Asks for every log file of the environment to be removed, so that
     *  the next start begins a fresh log: asked for when the wallet's keys
     *  are encrypted, as the old log holds their plain bytes. A shutdown
     *  flush that detached every file and closed the environment without
     *  a failure removes them (and, as FinishLogRemoval, each named
     *  strFile's "<file>.rewrite-old"); the request is also kept on disk
     *  (the log removal marker, durable when this returns true), so that a
     *  run that ends any other way (a kill, a failed flush) leaves it to
     *  FinishLogRemoval at the next start. False when the marker could not
     *  be written (the flush still removes the logs). An in-memory
     *  environment writes no marker. */
    bool RemoveLogsAtClose(const std::string& strFile);

    /** Carries out a log removal that an earlier run asked for but did not
     *  finish (its marker is in pathIn): opens the environment there
     *  (recovery replays the log into the files), detaches strFile (the
     *  wallet file) and every file the log refers to, closes it, removes
     *  every log file, strFile's "<file>.rewrite-old" and, last, the
     *  marker. True when nothing was pending or all of it was done; false
     *  at the first failure, logged, the marker kept for the next start.
     *  For start-up, before any handle is opened (a handle in use makes
     *  it return false at once); leaves the environment closed when it had
     *  work to do. */
    bool FinishLogRemoval(const boost::filesystem::path& pathIn, const std::string& strFile);

    /** Checks a file no handle uses, its pages and links first (see
     *  CSalvageLoss; the library reads no file that fails that check);
     *  on damage hands it to recoverFunc
     *  (null: none) and reports how that went. A file the system does not
     *  let the library read (a refused permission, a read-only file
     *  system, a lack of space or descriptors, a failing device) is not
     *  damaged: VERIFY_SYSTEM_ERROR, nothing recovered, moved or changed. */
    VerifyResult Verify(const std::string& strFile, RecoverFunc recoverFunc);
    /** The last lack of space, failing device or lack of descriptors the
     *  library reported in a message (see the top of this file); 0 for
     *  none since the last Open, Verify or salvage. */
    int LibrarySystemError() const { return nLibrarySystemError; }
    /** The errno value behind the last VERIFY_SYSTEM_ERROR; 0 after any
     *  other result. */
    int GetVerifySystemError() const { return nVerifySystemError; }
    /** Every record the library can still read from the file: the pairs
     *  of every section of its database, and of the records the library
     *  could not place in it. Aggressive mode goes on past errors; it then
     *  returns false with what it read. The dump of a damaged file can hold
     *  an item without its partner (a key without its value): with fnIsKey,
     *  an item followed by a key is left out, so that every later pair
     *  stays a key and its value. Items the library marks as unreadable and
     *  the file's entry for its database are left out. */
    bool Salvage(const std::string& strFile, bool fAggressive, std::vector<KeyValPair>& vResult,
                 const IsKeyFunc& fnIsKey = IsKeyFunc());
    /** The two passes a recovery reads, of a copy of the file that holds
     *  its sound pages only (see CSalvageLoss; the unsound ones are zeroed,
     *  which the library passes over) and a sound meta page (the file's,
     *  or, when it does not read, the library's own for a new file of the
     *  page size the other pages show). vLive: the library's normal
     *  salvage, which prints only the items the file's tree still links
     *  (the current records), read also when it meets errors. vAll: the
     *  aggressive salvage, which also prints stale copies left by page
     *  splits and erased items, in no order that tells the current one.
     *  loss: what could not be read, logged. pvReversed: the aggressive
     *  pass's keys paired the other way (ParseSalvageDump). True when
     *  nothing was lost;
     *  false also when the copy could not be read or written (the system's
     *  reason in loss.nSystemError; nothing read). The copy's buffers are
     *  wiped; the copy, which holds the file's secrets as the file does,
     *  is removed. */
    bool SalvagePasses(const std::string& strFile, std::vector<KeyValPair>& vLive, std::vector<KeyValPair>& vAll,
                       const IsKeyFunc& fnIsKey, CSalvageLoss& loss, std::vector<KeyValPair>* pvReversed = nullptr);
    /** One pass of SalvagePasses: the pairs of the library's dump (normal
     *  or aggressive) into vResult; the library's result (DB_VERIFY_BAD
     *  with the pairs it read; another failure logged, nothing read). */
    int SalvagePass(const std::string& strFile, bool fAggressive, std::vector<KeyValPair>& vResult,
                    const IsKeyFunc& fnIsKey, std::vector<KeyValPair>* pvReversed = nullptr);
    /** The pairs of a salvage dump (the library's text) read as Salvage
     *  reads them; the number of items left out. pvReversed (with fnIsKey):
     *  also every key paired with the item before it when that is no key
     *  (a stale copy's items can come value first); these pairs are
     *  guesses, for the caller to check. */
    static unsigned int ParseSalvageDump(std::istream& dump, const IsKeyFunc& fnIsKey, std::vector<KeyValPair>& vResult,
                                         std::vector<KeyValPair>* pvReversed = nullptr);

    /** Checkpoints now (0), or after nKBytes of log or nMinutes; 0 or the
     *  library's (or errno) code, logged. strFile names the file being
     *  detached, if any (for the fault hook). */
    int Checkpoint(uint32_t nKBytes = 0, uint32_t nMinutes = 0, const std::string& strFile = std::string());
    /** Flushes the log to disk (a fault-hook step of strFile); 0, or the
     *  library's (or errno) code. Nothing to do in a mock environment. */
    int FlushLog(const std::string& strFile = std::string());
    /** Bytes of log written since the last checkpoint, as the library
     *  counts them; 0 when the environment is closed or cannot tell. */
    uint64_t LogBytesSinceCheckpoint();
    /** Flushes the log to disk, then checkpoints, then detaches the file
     *  from the log (lsn_reset), each step only after the one before it
     *  succeeded. False at the first failure, logged; the file and its log
     *  records are then left as they were, for recovery to use. */
    bool CheckpointLSN(const std::string& strFile);
    /** Closes and forgets the file's shared Db; false when the close
     *  reported a failure (the Db is gone either way; what it had not
     *  written stays in the log). */
    bool CloseDb(const std::string& strFile);
    /** Closes the file's Db and deletes the file (of an in-memory
     *  environment: the database of that name) through the environment. */
    bool RemoveDb(const std::string& strFile);
    /** Deletes a file of the environment's directory that no handle uses
     *  (through the library, which forgets it, or else from the disk).
     *  True when it is gone, also when there was none. */
    bool RemoveFile(const std::string& strFile);
    /** Puts the complete file strFileNew in the place of strFile, which
     *  becomes strFileOld (a file of that name is removed first): both
     *  renames in one transaction committed to the log synchronously, so
     *  that after a crash at any point recovery finds both done or
     *  neither, and strFile always names a whole file. No handle may use
     *  any of the three. 0, or the library's (or errno) code, nothing
     *  renamed. */
    int ReplaceFile(const std::string& strFile, const std::string& strFileNew, const std::string& strFileOld);
    /** Whether strFile's first page reads as a btree meta page of a
     *  wallet file (no flag such a file never carries). */
    bool MetaPageReadsOf(const std::string& strFile);
    /** ReplaceFile for a strFile the library cannot open (its meta page
     *  does not read): strFile copied (synced) to strFileOld, strFileNew
     *  detached from the log and renamed over strFile, so that strFile is
     *  always the damaged file or the new one; then the environment is
     *  closed and opened again (its cache knew the damaged file by name),
     *  so no handle may be open on any file. 0 or EIO (logged). */
    int ReplaceUnreadableFile(const std::string& strFile, const std::string& strFileNew,
                              const std::string& strFileOld);
    /** Detaches every file no handle uses; with fShutdown and no handle
     *  left, also removes old logs and closes the environment. False when
     *  a file could not be detached or the environment not closed: then no
     *  log file is removed, and the log keeps what the files lack. With
     *  fShutdown also false when a log removal asked for by
     *  RemoveLogsAtClose could not be carried out (LogRemovalFailed): the
     *  log or an old file that holds plain secrets is still on disk, and
     *  its marker leaves it to FinishLogRemoval at the next start. */
    bool Flush(bool fShutdown);
    /** Whether the last Flush(true) failed only at the log removal asked
     *  for by RemoveLogsAtClose (every file was detached and the
     *  environment closed). */
    bool LogRemovalFailed() const { return fLogRemovalFailed; }
    /** What the last failed detach, close or removal could not do and the
     *  system's reason, as "<operation>: <reason>" (for a message to the
     *  user); empty when none failed. */
    std::string GetFailure();
    /** The errno value behind GetFailure (0 when it was the library's own
     *  code, or nothing failed). */
    int GetFailureErrno();

    /** Waits until no handle uses the file (polling every 100 ms, an
     *  interruption point), then, holding cs_db, detaches it (CloseDb,
     *  CheckpointLSN, its use count dropped) and returns fn's result. No
     *  handle can open or close a file while fn runs. A detach that fails
     *  returns false without calling fn (the file is not self-contained). */
    bool RunDetached(const std::string& strFile, const std::function<bool()>& fn);

    /** A transaction without parent, or null. */
    DbTxn* TxnBegin(int flags = DB_TXN_WRITE_NOSYNC);
};

/** The process's one environment. */
extern CDBEnv bitdb;

/** Whether an errno value means a lack of space (ENOSPC, EDQUOT) or a
 *  failing device (EIO): causes that pass, after which the database log
 *  is needed as it is. */
bool IsSpaceOrDeviceError(int nErr);
/** Whether an errno value means a permission the file system refuses
 *  (EPERM, e.g. an immutable file; EACCES, a file of another user; EROFS, a
 *  read-only file system): like a lack of space, a cause outside the
 *  database log. */
bool IsPermissionError(int nErr);

/** The system's reason for a database failure with code nErr (an errno
 *  value or the library's own code), for a message to the user; 0 gives a
 *  text that says only that the operation failed. */
std::string DBErrorText(int nErr);
/** What the user can do about a database failure with code nErr, as the
 *  closing sentence of a message: free disk space only when space was
 *  lacking. */
std::string DBFailureRemedy(int nErr);

/** What the CDB constructor throws: the text (as the std::runtime_error it
 *  is) and the code behind it, an errno value or the library's own code
 *  (for the environment's open, GetOpenError's; the system error behind
 *  it, when known, is taken instead). */
class CDBOpenError : public std::runtime_error
{
public:
    CDBOpenError(const std::string& strWhat, int nCodeIn) : std::runtime_error(strWhat), nCode(nCodeIn) {}
    int Code() const { return nCode; }

private:
    int nCode;
};

/** File operations behind the wallet backup; tests replace them to make a
 *  rename or a copy fail (a full disk). (Rewrite renames through the
 *  library, whose own hook, db_env_set_func_rename, tests replace.) */
struct CDBFileOps {
    /** Renames from over to (replacing it) in one atomic step; false with
     *  the reason in strError. */
    std::function<bool(const boost::filesystem::path& from, const boost::filesystem::path& to,
                       std::string& strError)> Rename;
    /** Copies the file from into the new file to, which must not exist, and
     *  syncs it to disk; false with the reason in strError (the caller
     *  removes what was written). */
    std::function<bool(const boost::filesystem::path& from, const boost::filesystem::path& to,
                       std::string& strError)> Copy;
};
/** The real file operations. */
CDBFileOps DefaultDBFileOps();
/** Replaces the file operations; returns the previous ones. */
CDBFileOps SetDBFileOps(const CDBFileOps& ops);
/** The file operations in force. */
const CDBFileOps& GetDBFileOps();

/** Where a test may make a handle's operation fail (see SetDBFaultHook). */
enum class CDBFaultPoint { WRITE, ERASE, TXN_BEGIN, TXN_COMMIT };

/** Asked before each write, erase, transaction begin and commit of a CDB
 *  with the point, the file's name and, for WRITE and ERASE, the key's
 *  bytes (null otherwise). True makes the operation fail, as a full disk or
 *  a broken environment would, without reaching the library: nothing is
 *  written, and a refused commit aborts the transaction (as the library
 *  does when a commit fails). */
typedef std::function<bool(CDBFaultPoint point, const std::string& strFile, const CDataStream* pssKey)>
    CDBFaultHook;
/** Installs a fault hook (empty: none, the default); returns the previous
 *  one. A test seam: not while handles are in use on other threads. */
CDBFaultHook SetDBFaultHook(const CDBFaultHook& hook);

/** Steps of the environment a test may make fail (see SetDBEnvFaultHook):
 *  the log flush, the checkpoint and lsn_reset of a detach, the creation of
 *  a rewrite's copy, the renames that put a copy in place, the close of a
 *  file's Db or of the environment, each setting made before the
 *  environment opens, the removal of a file (RemoveFile) or of the log
 *  files and their removal marker, and the open of the environment (its
 *  recovery) once the settings are made. */
enum class CDBEnvStep { LOG_FLUSH, CHECKPOINT, LSN_RESET, REWRITE, RENAME, CLOSE, CONFIGURE, REMOVE, OPEN };

/** Asked before each such step with the file's name (empty for a step of
 *  the whole environment; for CONFIGURE the setting's name: "lg_dir",
 *  "cachesize", "lg_bsize", "lg_max", "lk_max_locks", "lk_max_objects",
 *  "auto_commit", "txn_write_nosync", "log_auto_remove", "log_in_memory");
 *  a non-zero errno value makes the step fail with
 *  that code without reaching the library, as a full disk (ENOSPC) or a
 *  failing device (EIO) would. Real input/output faults inside the library
 *  are made through its own hooks (db_env_set_func_pwrite, ...). */
typedef std::function<int(CDBEnvStep step, const std::string& strFile)> CDBEnvFaultHook;
/** Installs the hook (empty: none, the default); returns the previous one.
 *  A test seam: not while other threads use the environment. */
CDBEnvFaultHook SetDBEnvFaultHook(const CDBEnvFaultHook& hook);

/** Flushes a directory's entries (a rename or a new file in it) to disk;
 *  false when it cannot be opened or synced. */
bool SyncDirectory(const boost::filesystem::path& dir);

/** A handle on one database file of bitdb.
 *
 *  Modes: "r" reads; a '+' or 'w' anywhere makes it writable; a 'c' creates
 *  the file when missing, and the first handle that opens a new file with
 *  'c' writes the record "version" = CLIENT_VERSION. An empty file name
 *  gives a handle without a database, on which every operation returns
 *  false or does nothing. The constructor throws CDBOpenError (a
 *  std::runtime_error) when the environment or the file cannot be opened:
 *  on a full disk even opening an existing file fails, as the open is
 *  recorded in the log. */
class CDB
{
protected:
    Db* pdb;             // the file's shared Db, owned by bitdb; null when closed
    std::string strFile;
    DbTxn* activeTxn;    // this handle's open transaction, or null
    bool fReadOnly;
    bool fDeferCheckpoint; // see DeferCheckpoint
    bool fWritten;         // a write or erase of this handle succeeded
    int nFailure;          // the code of this handle's first failure (see Failed), or 0
    int nReadFailure;      // the code of the last read or cursor that failed (not an absent key), or 0
    // A deferring handle checkpoints once the log since the last
    // checkpoint reaches this many bytes (raised past a checkpoint that
    // failed, so that a failing disk is not asked again at every write).
    uint64_t nNextCheckpointLogBytes;

public:
    explicit CDB(const std::string& strFilename, const char* pszMode = "r+");
    ~CDB() { Close(); }
    CDB(const CDB&) = delete;
    CDB& operator=(const CDB&) = delete;

    /** Aborts an open transaction, checkpoints (now for a writable handle;
     *  after -dblogsize kilobytes or a minute for a read-only one; see
     *  DeferCheckpoint) and releases the file's use count. */
    void Close();

    /** For a writable handle that carries many records (all the wallet
     *  writes of one block): its Close does not checkpoint but flushes the
     *  log to disk, once, and only when the handle wrote something. The
     *  records are then as safe as a checkpoint would make them (recovery
     *  replays the log into the file); they reach the file itself at the
     *  next checkpoint: one of this handle once the log since the last
     *  checkpoint reaches DEFERRED_CHECKPOINT_LOG_BYTES (see the top of
     *  this file), another writer's close, the flush thread, a detach or
     *  the shutdown flush. A checkpoint syncs the file as well as the
     *  log, which per record made a receive cost a sync per record. */
    void DeferCheckpoint() { fDeferCheckpoint = true; }

    /** Whether a write or erase of this handle failed (a write that must
     *  not overwrite an existing key is no failure, nor an erase of an
     *  absent one), or a commit, or, for a deferring handle, the log flush
     *  of its Close: then some record it was given may be missing from the
     *  file and the log. Stays set after Close. */
    bool Failed() const { return nFailure != 0; }
    /** The code of the first such failure (the library's, or an errno
     *  value; EIO for an operation the fault hook refused), or 0. */
    int FailureCode() const { return nFailure; }
    /** The library's (or errno) code of this handle's last read or cursor
     *  that failed for a reason other than an absent key, or 0: a caller
     *  tells a record that is missing from a file that could not be read. */
    int ReadFailureCode() const { return nReadFailure; }
    /** The code of the last write, erase or commit that failed on this
     *  thread, through any handle (0 since the last clear): the cause of a
     *  refused write whose handle the caller never saw. */
    static int LastFailureOnThisThread();
    static void ClearLastFailureOnThisThread();

protected:
    // The byte-level operations the typed ones serialize for. ReadRaw fills
    // ssValue (type SER_DISK) with the stored bytes.
    // The bytes of ssKey (and of ssValue for WriteRaw) are wiped once the
    // library has them.
    bool ReadRaw(CDataStream& ssKey, CDataStream& ssValue);
    bool WriteRaw(CDataStream& ssKey, CDataStream& ssValue, bool fOverwrite);
    bool EraseRaw(CDataStream& ssKey);
    bool ExistsRaw(CDataStream& ssKey);
    // Records a failure (see Failed): the first code is kept.
    void NoteFailure(int nCode);
    // After a write or erase that succeeded: a deferring handle
    // checkpoints once the log passes its bound.
    void Wrote();

    template <typename K>
    static CDataStream KeyStream(const K& key)
    {
        CDataStream ssKey(SER_DISK, CLIENT_VERSION);
        ssKey.reserve(1000);
        ssKey << key;
        return ssKey;
    }

    /** Looks the key up and deserializes its value; false when absent or
     *  when the value does not parse. */
    template <typename K, typename T>
    bool Read(const K& key, T& value)
    {
        if (!pdb)
            return false;
        CDataStream ssKey = KeyStream(key);
        CDataStream ssValue(SER_DISK, CLIENT_VERSION);
        if (!ReadRaw(ssKey, ssValue))
            return false;
        try {
            ssValue >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    /** Stores the pair; with fOverwrite false an existing key is left alone
     *  and the call returns false. */
    template <typename K, typename T>
    bool Write(const K& key, const T& value, bool fOverwrite = true)
    {
        if (!pdb)
            return false;
        assert(!fReadOnly && "Write called on database in read-only mode");
        CDataStream ssKey = KeyStream(key);
        CDataStream ssValue(SER_DISK, CLIENT_VERSION);
        ssValue.reserve(10000);
        ssValue << value;
        return WriteRaw(ssKey, ssValue, fOverwrite);
    }

    /** Deletes the key; true also when it was absent. */
    template <typename K>
    bool Erase(const K& key)
    {
        if (!pdb)
            return false;
        assert(!fReadOnly && "Erase called on database in read-only mode");
        CDataStream ssKey = KeyStream(key);
        return EraseRaw(ssKey);
    }

    template <typename K>
    bool Exists(const K& key)
    {
        if (!pdb)
            return false;
        CDataStream ssKey = KeyStream(key);
        return ExistsRaw(ssKey);
    }

public:
    /** A cursor over the file (not in the handle's transaction); the caller
     *  closes it. Null without a database or on failure. */
    Dbc* GetCursor();
    /** One cursor step (DB_NEXT, DB_SET_RANGE with the key stream's unread
     *  bytes, ...) into the two streams; 0, the library's code (DB_NOTFOUND
     *  at the end), or 99999 when a step returned no data. */
    int ReadAtCursor(Dbc* pcursor, CDataStream& ssKey, CDataStream& ssValue, unsigned int fFlags = DB_NEXT);

    bool TxnBegin();
    bool TxnCommit();
    bool TxnAbort();

    bool WriteVersion(int nVersion) { return Write(std::string("version"), nVersion); }

    /** Copies the file record by record into a fresh one, leaving out the
     *  records whose key starts with pszSkip (null: none) and setting
     *  "version" to CLIENT_VERSION, and puts the copy in the file's place.
     *  Waits until no handle uses the file. False when anything failed; the
     *  file is then as it was. After the replacement the new file is
     *  detached from the log; when that fails it keeps a use-count entry of
     *  0, so that the next flush detaches it. */
    static bool Rewrite(const std::string& strFile, const char* pszSkip = nullptr);
};

#endif // KOVRELD_DB_H
