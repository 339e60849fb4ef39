// sync.h - the node's lock types: the recursive critical section with its
// scoped guard, and the counting semaphore with its scoped grant.
//
// Owns: no global state. Every CCriticalSection belongs to the object (or the
// global) whose data it guards; this header only supplies the types.
//
// CCriticalSection is recursive: a thread that holds it may take it again and
// releases it once every lock has been matched by an unlock. Take it through
// the scoped guard CMutexLock (CCriticalBlock) via the macros below, never by
// hand, except where one logical operation spans several calls
// (ENTER_CRITICAL_SECTION / LEAVE_CRITICAL_SECTION, e.g. a peer's send lock
// held from BeginMessage to EndMessage).
//
// Lock order across the node is cs_main, then cs_wallet, then cs_KeyStore,
// then cs_db; cs_main is taken before cs_vNodes and before a peer's locks.
// Nothing here checks the order: EnterCritical, LeaveCritical and
// AssertLockHeldInternal are no-ops kept so that call sites carry their
// name, file and line for diagnostics. A caller that might take two locks
// against that order must use TRY_LOCK and skip its work when the try fails.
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

// A mutex type with lock/unlock/try_lock forwarded to PARENT; the wrapper is
// the one place where lock annotations would go.
template <typename PARENT>
class AnnotatedMixin : public PARENT
{
public:
    void lock() { PARENT::lock(); }
    void unlock() { PARENT::unlock(); }
    bool try_lock() { return PARENT::try_lock(); }
};

// The node's lock type: a recursive mutex.
typedef AnnotatedMixin<boost::recursive_mutex> CCriticalSection;

// Diagnostics hooks; no lock-order checking is done.
inline void EnterCritical(const char* /*pszName*/, const char* /*pszFile*/, int /*nLine*/, void* /*cs*/, bool /*fTry*/ = false) {}
inline void LeaveCritical() {}
inline void AssertLockHeldInternal(const char* /*pszName*/, const char* /*pszFile*/, int /*nLine*/, void* /*cs*/) {}
#define AssertLockHeld(cs) AssertLockHeldInternal(#cs, __FILE__, __LINE__, &(cs))

// Scoped guard over a mutex: waits for it, or with fTry makes one
// non-blocking attempt and remembers whether it succeeded. Unlocks on
// destruction if it holds the mutex.
template <typename Mutex>
class CMutexLock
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
            LeaveCritical();
        return lock.owns_lock();
    }

public:
    CMutexLock(Mutex& mutexIn, const char* pszName, const char* pszFile, int nLine, bool fTry = false)
        : lock(mutexIn, boost::defer_lock)
    {
        if (fTry)
            TryEnter(pszName, pszFile, nLine);
        else
            Enter(pszName, pszFile, nLine);
    }

    ~CMutexLock()
    {
        if (lock.owns_lock())
            LeaveCritical();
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

// Take / release a lock across calls (the caller pairs them itself).
#define ENTER_CRITICAL_SECTION(cs)                            \
    {                                                         \
        EnterCritical(#cs, __FILE__, __LINE__, (void*)(&(cs))); \
        (cs).lock();                                          \
    }

#define LEAVE_CRITICAL_SECTION(cs) \
    {                              \
        (cs).unlock();             \
        LeaveCritical();           \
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
