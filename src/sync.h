// sync.h - the node's lock types: the recursive critical section with its
// scoped guard, and the counting semaphore with its scoped grant; the
// thread-safety annotations the compiler checks; and the node's lock order,
// which the sanitizer build checks at run time.
//
// Owns: the lock-order table (LOCK_ORDER below) and, in builds with
// KOVRELD_DEBUG_LOCKORDER (the sanitizer build), each thread's list of the
// locks it holds (sync.cpp). Every CCriticalSection belongs to the object
// (or the global) whose data it guards; this header only supplies the types.
//
// CCriticalSection is recursive: a thread that holds it may take it again and
// releases it once every lock has been matched by an unlock. Take it through
// the scoped guard CMutexLock (CCriticalBlock) via the macros below, never by
// hand, except where one logical operation spans several calls
// (ENTER_CRITICAL_SECTION / LEAVE_CRITICAL_SECTION, e.g. a peer's send lock
// held from BeginMessage to EndMessage).
//
// Annotations (clang's thread-safety analysis; no-ops for other compilers).
// The library and the executable are built by clang with
// -Werror=thread-safety; tests, benchmarks and fuzz targets are not
// analysed. The macros, and what code that adds a lock or guarded data
// writes:
//  - GUARDED_BY(cs) on every global or member that cs guards (a pointer
//    whose target cs guards: PT_GUARDED_BY(cs));
//  - EXCLUSIVE_LOCKS_REQUIRED(cs) on a function whose caller must hold cs:
//    it replaces "the caller holds cs" in a comment;
//  - LOCKS_EXCLUDED(cs) on one that takes cs itself and must not be called
//    with it held;
//  - a lambda run with a lock held says so too:
//    [&]() EXCLUSIVE_LOCKS_REQUIRED(cs) { ... };
//  - a function reached through a pointer or a std::function (an RPC
//    handler run by the dispatcher under cs_main, a hook, a signal
//    handler) cannot carry the requirement: it writes AssertLockHeld(cs)
//    where it starts to touch the guarded data. That tells the analysis cs
//    is held from there on, and the sanitizer build aborts when it is not;
//  - a new lock gets a row in LOCK_ORDER (below), and its module's header
//    names it and what it guards.
// The analysis sees one function at a time and knows nothing of recursion:
// re-taking a lock that the analysis knows is held is an error. Where a
// recursive lock really is re-entered in one function, write
// LOCK_REENTER(cs) with a comment saying why; it is the only escape hatch
// besides NO_THREAD_SAFETY_ANALYSIS on a function, which needs a comment
// too. A TRY_LOCK counts as held for the analysis: touch guarded data only
// where the try succeeded. The other macros (SCOPED_LOCKABLE,
// EXCLUSIVE_LOCK_FUNCTION, UNLOCK_FUNCTION, ...) are for lock types and for
// functions that leave a lock held or release it (BeginMessage/EndMessage).
//
// Lock order: see LOCK_ORDER. A caller that might take two locks against it
// must use TRY_LOCK and skip its work when the try fails.
//
// CSharedMutex is the reader-writer lock of data read far more often than
// written (the signature cache's shards), held through CSharedLock or
// CExclusiveLock. CMutex is a plain, non-recursive mutex for a lock private
// to one class or file (a worker pool's queue, an insertion lock, the
// disk-space cache), held through CMutexGuard, which can also wait on a
// condition variable. Neither is in the lock order (the checker ignores
// them): under one, take only leaf locks such as the data-directory cache.
//
// CSemaphore counts free slots (outbound connections). wait() is a thread
// interruption point (it blocks on a boost condition variable), so a thread
// waiting for a slot leaves by boost::thread_interrupted at shutdown.
// CSemaphoreGrant holds at most one slot and returns it when destroyed; it is
// not copyable (a copy would return the same slot twice).
#ifndef KOVRELD_SYNC_H
#define KOVRELD_SYNC_H

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

// ---------------------------------------------------------------------------
// Thread-safety annotations

#if defined(__clang__)
#define KOVRELD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KOVRELD_THREAD_ANNOTATION(x)
#endif

#define LOCKABLE KOVRELD_THREAD_ANNOTATION(lockable)
#define SCOPED_LOCKABLE KOVRELD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KOVRELD_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KOVRELD_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) KOVRELD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) KOVRELD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) KOVRELD_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
#define SHARED_LOCKS_REQUIRED(...) KOVRELD_THREAD_ANNOTATION(shared_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) KOVRELD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LOCK_RETURNED(x) KOVRELD_THREAD_ANNOTATION(lock_returned(x))
#define EXCLUSIVE_LOCK_FUNCTION(...) KOVRELD_THREAD_ANNOTATION(exclusive_lock_function(__VA_ARGS__))
#define SHARED_LOCK_FUNCTION(...) KOVRELD_THREAD_ANNOTATION(shared_lock_function(__VA_ARGS__))
#define EXCLUSIVE_TRYLOCK_FUNCTION(...) KOVRELD_THREAD_ANNOTATION(exclusive_trylock_function(__VA_ARGS__))
#define UNLOCK_FUNCTION(...) KOVRELD_THREAD_ANNOTATION(unlock_function(__VA_ARGS__))
#define ASSERT_EXCLUSIVE_LOCK(...) KOVRELD_THREAD_ANNOTATION(assert_exclusive_lock(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KOVRELD_THREAD_ANNOTATION(no_thread_safety_analysis)

// ---------------------------------------------------------------------------
// The lock order
//
// A thread may wait for a lock only while every other lock it holds has a
// smaller level. Re-taking a lock the thread holds never waits and is always
// allowed; so is a TRY_LOCK, which never waits either (a lock it got counts
// as held afterwards). Locks of the same level are never held together,
// except by re-entry or a try. Rows are matched on the name given to LOCK,
// TRY_LOCK or ENTER_CRITICAL_SECTION, by its last identifier:
// "pnode->cs_vSend" and "cs_vSend" are both the row "cs_vSend". A lock with
// no row is not checked.
//
// To add a lock: give it a row at the level between the locks that may be
// held when it is taken and the locks that may be taken while it is held
// (new levels fit between the existing ones, which are ten apart), and name
// it in the comment of the module that owns it. A lock taken while nothing
// else may be taken is a leaf (level 100); one taken even under leaves,
// such as the peer time offset or the data-directory cache, goes above them.
//
// In the sanitizer build (KOVRELD_DEBUG_LOCKORDER) a wait against this
// order aborts the process, printing both locks' names and where each was
// taken; AssertLockHeld aborts when the lock is not held.
struct CLockOrderRow {
    const char* pszName;
    int nLevel;
};

inline constexpr CLockOrderRow LOCK_ORDER[] = {
    {"cs_Shutdown", 5},            // taken by shutdown before anything else
    {"cs_vRecvMsg", 10},           // a peer's receive queue, held while its messages are handled
    {"cs_main", 20},               // the block tree and the best chain
    {"cs_wallet", 30},             // the wallet
    {"cs_nWalletUnlockTime", 35},  // when an unlocked wallet locks again
    {"cs_KeyStore", 40},           // a key store
    {"cs_db", 50},                 // the wallet database environment
    {"cs_hashSyncCheckpoint", 60}, // the synchronised checkpoint
    {"cs_mapRelay", 70},           // the relay map
    {"cs_mapAlerts", 75},          // the alert map
    {"cs_vNodes", 80},             // the peer table
    {"cs_filter", 85},             // a peer's Bloom filter (taken for each peer of the table)
    {"cs_inventory", 90},          // a peer's inventory queues
    {"cs_vSend", 90},              // a peer's send queue
    {"cs", 100},                   // a class's private leaf lock (mempool.cs, the address manager's,
                                   // the RPC connection watcher's)
    {"cs_setBanned", 100},         // the ban list
    {"cs_totalBytesRecv", 100},    // the traffic counters
    {"cs_totalBytesSent", 100},
    {"cs_mapLocalHost", 100},      // our own addresses and the reachable networks
    {"cs_vOneShots", 100},         // the destinations to connect to once
    {"cs_vAddedNodes", 100},       // the -addnode peers
    {"cs_proxyInfos", 100},        // the proxy settings
    {"cs_rpcTimers", 100},         // the RPC server's named timers
    {"cs_nTimeOffset", 105},       // the peer time offset (every new transaction reads the adjusted time)
    {"csPathCached", 110},         // the data-directory cache (logging may need it under any lock)
};

// The level of the lock named pszName (as given to LOCK), -1 when it has no row.
int LockOrderLevel(const char* pszName);

// ---------------------------------------------------------------------------
// Lock types

// A mutex type with lock/unlock/try_lock forwarded to PARENT, declared to the
// analysis as a lock.
template <typename PARENT>
class LOCKABLE AnnotatedMixin : public PARENT
{
public:
    void lock() EXCLUSIVE_LOCK_FUNCTION() { PARENT::lock(); }
    void unlock() UNLOCK_FUNCTION() { PARENT::unlock(); }
    bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true) { return PARENT::try_lock(); }
};

// The node's lock type: a recursive mutex.
typedef AnnotatedMixin<boost::recursive_mutex> CCriticalSection;

// Held-lock bookkeeping: no-ops unless KOVRELD_DEBUG_LOCKORDER.
#ifdef KOVRELD_DEBUG_LOCKORDER
void EnterCritical(const char* pszName, const char* pszFile, int nLine, void* cs, bool fTry = false);
void LeaveCritical(void* cs);
void AssertLockHeldChecked(const char* pszName, const char* pszFile, int nLine, void* cs);
void AssertLockNotHeldChecked(const char* pszName, const char* pszFile, int nLine, void* cs);
#else
inline void EnterCritical(const char*, const char*, int, void*, bool = false) {}
inline void LeaveCritical(void*) {}
inline void AssertLockHeldChecked(const char*, const char*, int, void*) {}
inline void AssertLockNotHeldChecked(const char*, const char*, int, void*) {}
#endif

// Tells the analysis that cs is held from here on (it is, or the sanitizer
// build aborts).
template <typename MutexType>
inline void AssertLockHeldInternal(const char* pszName, const char* pszFile, int nLine, MutexType* cs)
    ASSERT_EXCLUSIVE_LOCK(cs)
{
    AssertLockHeldChecked(pszName, pszFile, nLine, (void*)cs);
}
#define AssertLockHeld(cs) AssertLockHeldInternal(#cs, __FILE__, __LINE__, &(cs))
#define AssertLockNotHeld(cs) AssertLockNotHeldChecked(#cs, __FILE__, __LINE__, (void*)&(cs))

// Scoped guard over a mutex: waits for it, or with fTry makes one
// non-blocking attempt and remembers whether it succeeded. Unlocks on
// destruction if it holds the mutex. For the analysis it holds the mutex in
// either case (see the top of this file).
template <typename Mutex>
class SCOPED_LOCKABLE CMutexLock
{
private:
    boost::unique_lock<Mutex> lock;

    void Enter(const char* pszName, const char* pszFile, int nLine)
    {
        EnterCritical(pszName, pszFile, nLine, (void*)(lock.mutex()));
        lock.lock();
    }

    bool TryEnter(const char* pszName, const char* pszFile, int nLine)
    {
        EnterCritical(pszName, pszFile, nLine, (void*)(lock.mutex()), true);
        lock.try_lock();
        if (!lock.owns_lock())
            LeaveCritical((void*)(lock.mutex()));
        return lock.owns_lock();
    }

public:
    // The unique_lock member does the locking, which the analysis cannot
    // follow: the annotations say what happens, the bodies are not analysed.
    CMutexLock(Mutex& mutexIn, const char* pszName, const char* pszFile, int nLine, bool fTry = false)
        EXCLUSIVE_LOCK_FUNCTION(mutexIn) NO_THREAD_SAFETY_ANALYSIS : lock(mutexIn, boost::defer_lock)
    {
        if (fTry)
            TryEnter(pszName, pszFile, nLine);
        else
            Enter(pszName, pszFile, nLine);
    }

    ~CMutexLock() UNLOCK_FUNCTION() NO_THREAD_SAFETY_ANALYSIS
    {
        if (lock.owns_lock())
            LeaveCritical((void*)(lock.mutex()));
        // lock's own destructor unlocks
    }

    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

    // Whether the guard holds the mutex (meaningful after a try).
    operator bool() const { return lock.owns_lock(); }
};

typedef CMutexLock<CCriticalSection> CCriticalBlock;

#define KOVRELD_SYNC_CAT2(a, b) a##b
#define KOVRELD_SYNC_CAT(a, b) KOVRELD_SYNC_CAT2(a, b)
#define KOVRELD_SYNC_UNIQUE(prefix) KOVRELD_SYNC_CAT(prefix, __COUNTER__)

// One guard over one lock for the rest of the scope. Several LOCKs may share
// a scope; each gets its own guard name.
#define LOCK(cs) CCriticalBlock KOVRELD_SYNC_UNIQUE(criticalblock)(cs, #cs, __FILE__, __LINE__)
// Two locks in the order given (which must follow the node's lock order).
#define LOCK2(cs1, cs2)                                                          \
    CCriticalBlock KOVRELD_SYNC_UNIQUE(criticalblock)(cs1, #cs1, __FILE__, __LINE__); \
    CCriticalBlock KOVRELD_SYNC_UNIQUE(criticalblock)(cs2, #cs2, __FILE__, __LINE__)
// A try guard named `name`; test it before touching the guarded data.
#define TRY_LOCK(cs, name) CCriticalBlock name(cs, #cs, __FILE__, __LINE__, true)

// The escape hatch: takes cs again where the analysis knows it is already
// held (a recursive lock re-entered within one function). The lock is really
// taken and released, and the run-time checks see it; only the analysis
// looks away. Every use carries a comment saying why.
class CReentryBlock
{
public:
    CReentryBlock(CCriticalSection& cs, const char* pszName, const char* pszFile, int nLine) NO_THREAD_SAFETY_ANALYSIS
        : block(cs, pszName, pszFile, nLine)
    {
    }
    ~CReentryBlock() NO_THREAD_SAFETY_ANALYSIS {}

private:
    CCriticalBlock block;
};
#define LOCK_REENTER(cs) CReentryBlock KOVRELD_SYNC_UNIQUE(reentryblock)(cs, #cs, __FILE__, __LINE__)

// A reader-writer lock for data read far more often than written: many
// readers (CSharedLock) or one writer (CExclusiveLock). Not recursive, not
// in the lock order: a leaf, nothing may be taken while it is held.
class LOCKABLE CSharedMutex
{
public:
    void lock() EXCLUSIVE_LOCK_FUNCTION() { mutex.lock(); }
    void unlock() UNLOCK_FUNCTION() { mutex.unlock(); }
    void lock_shared() SHARED_LOCK_FUNCTION() { mutex.lock_shared(); }
    void unlock_shared() UNLOCK_FUNCTION() { mutex.unlock_shared(); }

private:
    std::shared_mutex mutex;
};

// Scoped shared (reading) hold of a CSharedMutex.
class SCOPED_LOCKABLE CSharedLock
{
public:
    explicit CSharedLock(CSharedMutex& mutexIn) SHARED_LOCK_FUNCTION(mutexIn) NO_THREAD_SAFETY_ANALYSIS
        : mutex(mutexIn)
    {
        mutex.lock_shared();
    }
    ~CSharedLock() UNLOCK_FUNCTION() NO_THREAD_SAFETY_ANALYSIS { mutex.unlock_shared(); }
    CSharedLock(const CSharedLock&) = delete;
    CSharedLock& operator=(const CSharedLock&) = delete;

private:
    CSharedMutex& mutex;
};

// Scoped exclusive (writing) hold of a CSharedMutex.
class SCOPED_LOCKABLE CExclusiveLock
{
public:
    explicit CExclusiveLock(CSharedMutex& mutexIn) EXCLUSIVE_LOCK_FUNCTION(mutexIn) NO_THREAD_SAFETY_ANALYSIS
        : mutex(mutexIn)
    {
        mutex.lock();
    }
    ~CExclusiveLock() UNLOCK_FUNCTION() NO_THREAD_SAFETY_ANALYSIS { mutex.unlock(); }
    CExclusiveLock(const CExclusiveLock&) = delete;
    CExclusiveLock& operator=(const CExclusiveLock&) = delete;

private:
    CSharedMutex& mutex;
};

// A plain mutex: not recursive, not in the lock order (a leaf). Held through
// CMutexGuard.
class LOCKABLE CMutex
{
public:
    void lock() EXCLUSIVE_LOCK_FUNCTION() { mutex.lock(); }
    void unlock() UNLOCK_FUNCTION() { mutex.unlock(); }
    bool try_lock() EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mutex.try_lock(); }

private:
    friend class CMutexGuard;
    std::mutex mutex;
};

// Scoped hold of a CMutex. It may be released and taken again within its
// scope (Unlock/Relock), and Wait releases it while it waits on a condition
// variable, holding it again when it returns. The sanitizer build counts it
// among the thread's held locks (so AssertLockHeld works on a CMutex), with
// no level: the order checker ignores it.
class SCOPED_LOCKABLE CMutexGuard
{
public:
    explicit CMutexGuard(CMutex& mutexIn, const char* pszFileIn = __builtin_FILE(), int nLineIn = __builtin_LINE())
        EXCLUSIVE_LOCK_FUNCTION(mutexIn)
        : mutex(mutexIn), lock(mutexIn.mutex, std::defer_lock), pszFile(pszFileIn), nLine(nLineIn)
    {
        Relock();
    }
    ~CMutexGuard() UNLOCK_FUNCTION()
    {
        if (lock.owns_lock())
            Unlock();
    }
    CMutexGuard(const CMutexGuard&) = delete;
    CMutexGuard& operator=(const CMutexGuard&) = delete;

    void Unlock() UNLOCK_FUNCTION()
    {
        lock.unlock();
        LeaveCritical((void*)&mutex);
    }
    void Relock() EXCLUSIVE_LOCK_FUNCTION()
    {
        EnterCritical("CMutex", pszFile, nLine, (void*)&mutex);
        lock.lock();
    }
    void Wait(std::condition_variable& cond) { cond.wait(lock); }

private:
    CMutex& mutex;
    std::unique_lock<std::mutex> lock;
    const char* pszFile;
    int nLine;
};

// Take / release a lock across calls (the caller pairs them itself).
#define ENTER_CRITICAL_SECTION(cs)                            \
    {                                                         \
        EnterCritical(#cs, __FILE__, __LINE__, (void*)(&(cs))); \
        (cs).lock();                                          \
    }

#define LEAVE_CRITICAL_SECTION(cs)         \
    {                                      \
        (cs).unlock();                     \
        LeaveCritical((void*)(&(cs)));     \
    }

// Counting semaphore. `value` is the number of free slots; it is guarded by
// `mutex`, and `condition` wakes waiters when a slot is posted.
class CSemaphore
{
private:
    boost::condition_variable condition;
    boost::mutex mutex;
    int value;

public:
    explicit CSemaphore(int init) : value(init) {}

    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    // Blocks until a slot is free and takes it. Interruption point.
    void wait()
    {
        boost::unique_lock<boost::mutex> guard(mutex);
        while (value < 1)
            condition.wait(guard);
        value--;
    }

    // Takes a slot if one is free; never blocks.
    bool try_wait()
    {
        boost::unique_lock<boost::mutex> guard(mutex);
        if (value < 1)
            return false;
        value--;
        return true;
    }

    // Returns a slot and wakes one waiter (after releasing the mutex, so the
    // woken thread does not immediately block on it).
    void post()
    {
        {
            boost::unique_lock<boost::mutex> guard(mutex);
            value++;
        }
        condition.notify_one();
    }
};

// Holds at most one slot of a semaphore; returns it on Release or
// destruction. A default-constructed grant has no semaphore: acquiring
// through it does nothing and it never holds a slot.
class CSemaphoreGrant
{
private:
    CSemaphore* sem;
    bool fHaveGrant;

public:
    void Acquire()
    {
        if (fHaveGrant || !sem)
            return;
        sem->wait();
        fHaveGrant = true;
    }

    void Release()
    {
        if (!fHaveGrant)
            return;
        sem->post();
        fHaveGrant = false;
    }

    // Returns whether a slot is held afterwards.
    bool TryAcquire()
    {
        if (!fHaveGrant && sem && sem->try_wait())
            fHaveGrant = true;
        return fHaveGrant;
    }

    // Hands this grant (its semaphore and its slot, if any) to `grant`,
    // after returning the slot `grant` held. This grant is left empty.
    void MoveTo(CSemaphoreGrant& grant)
    {
        if (&grant == this)
            return;
        grant.Release();
        grant.sem = sem;
        grant.fHaveGrant = fHaveGrant;
        sem = nullptr;
        fHaveGrant = false;
    }

    CSemaphoreGrant() : sem(nullptr), fHaveGrant(false) {}

    explicit CSemaphoreGrant(CSemaphore& sema, bool fTry = false) : sem(&sema), fHaveGrant(false)
    {
        if (fTry)
            TryAcquire();
        else
            Acquire();
    }

    CSemaphoreGrant(const CSemaphoreGrant&) = delete;
    CSemaphoreGrant& operator=(const CSemaphoreGrant&) = delete;

    ~CSemaphoreGrant() { Release(); }

    operator bool() const { return fHaveGrant; }
};

#endif // KOVRELD_SYNC_H
