// Tests of the recursive critical section, its guards and the semaphore.
#include "sync.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Whether another thread can take cs right now (one non-blocking attempt).
bool OtherThreadCanLock(CCriticalSection& cs)
{
    bool fGot = false;
    std::thread t([&] {
        TRY_LOCK(cs, lockOther);
        fGot = lockOther;
    });
    t.join();
    return fGot;
}

bool OtherThreadCanLock(CMutex& mutex)
{
    bool fGot = false;
    std::thread t([&] {
        fGot = mutex.try_lock();
        if (fGot)
            mutex.unlock();
    });
    t.join();
    return fGot;
}

// Waits (bounded) until pred holds; false on time-out.
template <typename Pred>
bool WaitFor(Pred pred)
{
    for (int i = 0; i < 5000; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Holds cs on a helper thread until release() is called.
class LockHolder
{
public:
    explicit LockHolder(CCriticalSection& cs) : thread([this, &cs] {
        LOCK(cs);
        fHeld = true;
        while (!fRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    })
    {
        while (!fHeld) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void release()
    {
        fRelease = true;
        if (thread.joinable()) thread.join();
    }
    ~LockHolder() { release(); }

private:
    std::atomic<bool> fHeld{false};
    std::atomic<bool> fRelease{false};
    std::thread thread;
};

} // namespace

TEST(SyncTest, NestedGuardsReleaseOnlyWhenAllAreGone)
{
    CCriticalSection cs;
    {
        LOCK(cs);
        {
            LOCK(cs);
            {
                LOCK(cs);
                EXPECT_FALSE(OtherThreadCanLock(cs));
            }
            EXPECT_FALSE(OtherThreadCanLock(cs));
        }
        EXPECT_FALSE(OtherThreadCanLock(cs));
    }
    EXPECT_TRUE(OtherThreadCanLock(cs));
}

TEST(SyncTest, TryGuardReportsWhetherItHoldsTheLock)
{
    CCriticalSection cs;
    {
        // Same thread: recursion makes the try succeed.
        LOCK(cs);
        TRY_LOCK(cs, lockAgain);
        EXPECT_TRUE(lockAgain);
    }
    EXPECT_TRUE(OtherThreadCanLock(cs)); // both guards released

    LockHolder holder(cs);
    {
        TRY_LOCK(cs, lockBusy); // must not block
        EXPECT_FALSE(lockBusy);
    }
    // A failed try guard must not unlock on destruction: the holder still has it.
    {
        TRY_LOCK(cs, lockBusy);
        EXPECT_FALSE(lockBusy);
    }
    holder.release();
    TRY_LOCK(cs, lockFree);
    EXPECT_TRUE(lockFree);
}

TEST(SyncTest, BlockingGuardWaitsForTheHolder)
{
    CCriticalSection cs;
    int nShared = 0;
    std::atomic<bool> fHolding{false};
    std::atomic<bool> fGo{false};
    std::thread holder([&] {
        LOCK(cs);
        fHolding = true;
        while (!fGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        nShared = 1; // written before the unlock; the waiter must see it
    });
    while (!fHolding) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> fWaiterIn{false};
    int nSeen = -1;
    std::thread waiter([&] {
        LOCK(cs);
        fWaiterIn = true;
        nSeen = nShared;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(fWaiterIn);
    fGo = true;
    holder.join();
    waiter.join();
    EXPECT_TRUE(fWaiterIn);
    EXPECT_EQ(1, nSeen);
}

TEST(SyncTest, TwoLocksInOneScopeAndAcrossCalls)
{
    CCriticalSection cs1, cs2, cs3;
    {
        LOCK2(cs1, cs2);
        LOCK(cs3); // a further guard in the same scope
        EXPECT_FALSE(OtherThreadCanLock(cs1));
        EXPECT_FALSE(OtherThreadCanLock(cs2));
        EXPECT_FALSE(OtherThreadCanLock(cs3));
    }
    EXPECT_TRUE(OtherThreadCanLock(cs1));
    EXPECT_TRUE(OtherThreadCanLock(cs2));
    EXPECT_TRUE(OtherThreadCanLock(cs3));

    // Taken in one call, released in another (a message assembled under it).
    auto begin = [&] { ENTER_CRITICAL_SECTION(cs1); };
    auto end = [&] { LEAVE_CRITICAL_SECTION(cs1); };
    begin();
    EXPECT_FALSE(OtherThreadCanLock(cs1));
    {
        LOCK(cs1); // still recursive for the owner
    }
    EXPECT_FALSE(OtherThreadCanLock(cs1));
    end();
    EXPECT_TRUE(OtherThreadCanLock(cs1));
}

// ---------------------------------------------------------------------------
// The lock order

TEST(LockOrderTest, TableLevels)
{
    // Matched by the last identifier of the name given to LOCK.
    EXPECT_EQ(LockOrderLevel("cs_main"), 20);
    EXPECT_EQ(LockOrderLevel("pnode->cs_vSend"), LockOrderLevel("cs_vSend"));
    EXPECT_EQ(LockOrderLevel("Checkpoints::cs_hashSyncCheckpoint"), LockOrderLevel("cs_hashSyncCheckpoint"));
    EXPECT_EQ(LockOrderLevel("mempool.cs"), LockOrderLevel("cs"));
    EXPECT_EQ(LockOrderLevel("cs_unknown"), -1);
    EXPECT_EQ(LockOrderLevel("cs_mainx"), -1);

    // The node's orders, outermost first: the network's, the wallet's and
    // the RPC layer's.
    const std::vector<std::vector<const char*> > vvOrders = {
        {"cs_vRecvMsg", "cs_main", "cs_hashSyncCheckpoint", "cs_mapRelay", "cs_mapAlerts", "cs_vNodes", "cs_filter",
         "cs_vSend", "mempool.cs"},
        {"cs_main", "cs_wallet", "cs_KeyStore", "bitdb.cs_db"},
        {"cs_main", "cs_wallet", "cs_nWalletUnlockTime", "cs_KeyStore"},
        // Leaves, then what even leaves may take.
        {"cs_vSend", "cs_mapLocalHost", "cs_nTimeOffset", "csPathCached"},
    };
    for (const std::vector<const char*>& vOrder : vvOrders)
        for (size_t i = 1; i < vOrder.size(); i++)
            EXPECT_LT(LockOrderLevel(vOrder[i - 1]), LockOrderLevel(vOrder[i])) << vOrder[i - 1] << " " << vOrder[i];
    EXPECT_EQ(LockOrderLevel("cs_inventory"), LockOrderLevel("cs_vSend"));
    EXPECT_EQ(LockOrderLevel("addrman.cs"), LockOrderLevel("cs_setBanned"));
    // The connection manager's lists are leaves, taken under cs_vNodes at most.
    for (const char* psz : {"cs_vOneShots", "cs_vAddedNodes"}) {
        EXPECT_EQ(LockOrderLevel(psz), LockOrderLevel("cs_setBanned")) << psz;
        EXPECT_LT(LockOrderLevel("cs_vNodes"), LockOrderLevel(psz)) << psz;
    }
}

#ifdef KOVRELD_DEBUG_LOCKORDER

// Locks named as the node's: the checker goes by the names given to LOCK.
struct CNamedLocks {
    CCriticalSection cs_main, cs_vNodes, cs_vSend, cs_inventory, cs_other;
};

TEST(LockOrderDeathTest, WaitingAgainstTheOrderAbortsWithBothNames)
{
    CNamedLocks l;
    EXPECT_DEATH(
        {
            LOCK(l.cs_vNodes);
            LOCK(l.cs_main);
        },
        "Lock order violation: l.cs_main \\(.*sync_tests.cpp:[0-9]+\\) is waited for while l.cs_vNodes "
        "\\(.*sync_tests.cpp:[0-9]+\\) is held");
    // Two locks of one level (two peers' send locks, say).
    CNamedLocks other;
    EXPECT_DEATH(
        {
            LOCK(l.cs_vSend);
            LOCK(other.cs_vSend);
        },
        "other.cs_vSend .* is waited for while l.cs_vSend");
    EXPECT_DEATH(
        {
            LOCK(l.cs_inventory);
            ENTER_CRITICAL_SECTION(l.cs_vSend);
        },
        "l.cs_vSend .* is waited for while l.cs_inventory");
}

TEST(LockOrderDeathTest, TheOrderReentryTriesAndUnknownLocksPass)
{
    CNamedLocks l;
    {
        LOCK2(l.cs_main, l.cs_vNodes);
        LOCK(l.cs_other); // not in the table
        LOCK(l.cs_vSend);
        LOCK(l.cs_main); // re-entry never waits
        LOCK_REENTER(l.cs_vNodes);
        TRY_LOCK(l.cs_vNodes, lockAgain);
        EXPECT_TRUE(lockAgain);
    }
    AssertLockNotHeld(l.cs_vNodes);
    {
        // A try never waits: against the order it is allowed, and what it
        // got counts as held afterwards.
        LOCK(l.cs_vSend);
        TRY_LOCK(l.cs_main, lockMain);
        ASSERT_TRUE(lockMain);
        AssertLockHeld(l.cs_main);
    }
    AssertLockNotHeld(l.cs_main);
    // Across calls, as a message is assembled under a peer's send lock.
    ENTER_CRITICAL_SECTION(l.cs_vSend);
    AssertLockHeld(l.cs_vSend);
    LEAVE_CRITICAL_SECTION(l.cs_vSend);
    AssertLockNotHeld(l.cs_vSend);
}

TEST(LockOrderDeathTest, AssertLockHeldAbortsWhenNotHeld)
{
    CNamedLocks l;
    EXPECT_DEATH(AssertLockHeld(l.cs_main), "Assertion failed: lock l.cs_main not held in .*sync_tests.cpp:[0-9]+");
    // Held by another thread is not held by this one.
    LockHolder holder(l.cs_main);
    EXPECT_DEATH(AssertLockHeld(l.cs_main), "lock l.cs_main not held");
    holder.release();
    LOCK(l.cs_main);
    EXPECT_DEATH(AssertLockNotHeld(l.cs_main), "Assertion failed: lock l.cs_main held");

    // A plain mutex is counted as held too, also across Unlock and Relock.
    CMutex mutex;
    EXPECT_DEATH(AssertLockHeld(mutex), "lock mutex not held");
    {
        CMutexGuard guard(mutex);
        AssertLockHeld(mutex);
        guard.Unlock();
        EXPECT_DEATH(AssertLockHeld(mutex), "lock mutex not held");
        guard.Relock();
        AssertLockHeld(mutex);
    }
    AssertLockNotHeld(mutex);
}

#endif // KOVRELD_DEBUG_LOCKORDER

// A plain mutex's guard: released and taken again within its scope, and
// released while it waits on a condition variable.
TEST(SyncTest, PlainMutexGuard)
{
    CMutex mutex;
    {
        CMutexGuard guard(mutex);
        EXPECT_FALSE(OtherThreadCanLock(mutex));
        guard.Unlock();
        EXPECT_TRUE(OtherThreadCanLock(mutex));
        guard.Relock();
        EXPECT_FALSE(OtherThreadCanLock(mutex));
    }
    EXPECT_TRUE(OtherThreadCanLock(mutex));

    std::condition_variable cond;
    bool fReady = false;
    std::thread waker([&]() {
        CMutexGuard guard(mutex); // only possible while the waiter waits
        fReady = true;
        cond.notify_one();
    });
    {
        CMutexGuard guard(mutex);
        while (!fReady)
            guard.Wait(cond);
        EXPECT_FALSE(OtherThreadCanLock(mutex));
    }
    waker.join();
}

// Counts the free slots of sem by taking them all, then gives them back.
static int FreeSlots(CSemaphore& sem)
{
    int n = 0;
    while (sem.try_wait()) n++;
    for (int i = 0; i < n; i++) sem.post();
    return n;
}

TEST(SemaphoreTest, ThirdGrantOfTwoTriesFalseOrWaitsForARelease)
{
    CSemaphore sem(2);
    auto g1 = std::make_unique<CSemaphoreGrant>(sem);
    CSemaphoreGrant g2(sem);
    EXPECT_TRUE(*g1);
    EXPECT_TRUE(g2);

    CSemaphoreGrant gTry(sem, true);
    EXPECT_FALSE(gTry);

    std::atomic<bool> fGranted{false};
    std::thread t([&] {
        CSemaphoreGrant g3(sem);
        fGranted = static_cast<bool>(g3);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(fGranted);
    g1.reset(); // destruction returns the slot
    t.join();
    EXPECT_TRUE(fGranted);
    // g3 is gone again, so the slot g1 gave back is free.
    EXPECT_EQ(1, FreeSlots(sem));
}

TEST(SemaphoreTest, GrantHoldsAtMostOneSlot)
{
    CSemaphore sem(3);
    CSemaphoreGrant g(sem);
    EXPECT_EQ(2, FreeSlots(sem));
    g.Acquire();
    EXPECT_TRUE(g.TryAcquire()); // already held: no second slot
    EXPECT_EQ(2, FreeSlots(sem));
    g.Release();
    g.Release(); // nothing left to return
    EXPECT_FALSE(g);
    EXPECT_EQ(3, FreeSlots(sem));
    EXPECT_TRUE(g.TryAcquire());
    EXPECT_EQ(2, FreeSlots(sem));

    CSemaphoreGrant none; // no semaphore: never holds a slot
    EXPECT_FALSE(none);
    none.Acquire();
    EXPECT_FALSE(none.TryAcquire());
    none.Release();
    EXPECT_FALSE(none);
}

TEST(SemaphoreTest, MoveToReturnsTheTargetsSlotFirst)
{
    CSemaphore sem(2);
    CSemaphoreGrant source(sem);
    CSemaphoreGrant target(sem);
    EXPECT_EQ(0, FreeSlots(sem));

    source.MoveTo(target);
    EXPECT_FALSE(source);
    EXPECT_TRUE(target);
    EXPECT_EQ(1, FreeSlots(sem)); // one slot fewer held in all
    // The source is empty (no semaphore): it cannot take a slot any more.
    EXPECT_FALSE(source.TryAcquire());
    EXPECT_EQ(1, FreeSlots(sem));

    // Moving into a default grant gives it the semaphore too.
    CSemaphoreGrant other;
    target.MoveTo(other);
    EXPECT_TRUE(other);
    other.Release();
    EXPECT_EQ(2, FreeSlots(sem));
    EXPECT_TRUE(other.TryAcquire());

    // Moving a grant onto itself keeps its slot.
    other.MoveTo(other);
    EXPECT_TRUE(other);
    EXPECT_EQ(1, FreeSlots(sem));
}

TEST(SemaphoreTest, PostWakesOneWaiterAtATime)
{
    CSemaphore sem(0);
    std::atomic<int> nPassed{0};
    std::thread a([&] { sem.wait(); nPassed++; });
    std::thread b([&] { sem.wait(); nPassed++; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, nPassed);
    sem.post();
    EXPECT_TRUE(WaitFor([&] { return nPassed == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, nPassed);
    sem.post();
    a.join();
    b.join();
    EXPECT_EQ(2, nPassed);
    EXPECT_EQ(0, FreeSlots(sem));
}

TEST(SemaphoreTest, WaitingForASlotIsAnInterruptionPoint)
{
    CSemaphore sem(0);
    std::atomic<bool> fInterrupted{false};
    std::atomic<bool> fGranted{false};
    boost::thread t([&] {
        try {
            CSemaphoreGrant grant(sem);
            fGranted = true;
        } catch (const boost::thread_interrupted&) {
            fInterrupted = true;
        }
    });
    t.interrupt();
    t.join();
    EXPECT_TRUE(fInterrupted);
    EXPECT_FALSE(fGranted);
    EXPECT_EQ(0, FreeSlots(sem)); // an interrupted wait takes nothing
}
