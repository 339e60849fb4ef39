// checkqueue.h - a pool of worker threads that runs the independent checks
// of one batch (a block's input signatures; those of a large transaction or
// payment) beside the thread that makes them, and finds the first check
// that fails in the order they were added.
//
// Owns: its worker threads (started by Start, joined by Stop and by the
// destructor) and the checks of the batch in progress. One batch at a time:
// a CCheckQueueControl is the batch; it adds checks, then waits for them,
// running checks itself while it waits (with no worker threads it runs them
// all). A second control on the same queue waits until the first is gone.
//
// Order and results: checks run in any order on any thread, but the batch
// answers as if they had run one after another in the order added and
// stopped at the first failure: Wait returns the index of the first failing
// check (in adding order), and only the checks before it and it are known
// to have run. A check whose index is above a failure already found may be
// skipped. What a check logs is collected (CLogDivert) with the check and
// handed back by Log(i), so that the caller can write it where the serial
// order puts it; a check that throws counts as failed and its exception is
// handed back by Exception(i).
//
// Locks: cs (a CMutex, sync.h: a leaf, private) guards the batch's checks and
// counters and the thread list; the checks run without it. csControl is held
// by the one control of the queue for its whole life; it guards nothing
// else. A check must be safe to run on
// any thread at the same time as the other checks of its batch and as the
// thread that adds them: it owns, or shares read-only, everything it reads.
//
// Callers must not: add to a control after its Wait, or run a check's
// objects after the control is gone (the control waits in its destructor
// for every check it added, so checks may point at data that outlives it).
#ifndef KOVRELD_CHECKQUEUE_H
#define KOVRELD_CHECKQUEUE_H

#include "sync.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

class CCheckQueueControl;

/** The processors this process may run on: the count of its affinity mask
 *  (what taskset or a container's processor set leaves it), or the
 *  machine's processor count when the mask cannot be read; at least 1. */
int UsableProcessors();

/** Reads the process's affinity mask as sched_getaffinity(0, nSetSize,
 *  pset) does: 0 on success, -1 on failure. The system's reader is used
 *  unless a test installs another; SetAffinityMaskReader installs one
 *  (null: the system's again) and returns the one it replaced. */
typedef int (*AffinityMaskReader)(size_t nSetSize, cpu_set_t* pset);
AffinityMaskReader SetAffinityMaskReader(AffinityMaskReader reader);

class CCheckQueue
{
public:
    /** A check: true when it passes. */
    typedef std::function<bool()> Check;

    CCheckQueue() = default;
    ~CCheckQueue() { Stop(); }
    CCheckQueue(const CCheckQueue&) = delete;
    CCheckQueue& operator=(const CCheckQueue&) = delete;

    /** Starts nThreads worker threads (after stopping those running), each
     *  named pszThreadName (at most 15 characters). 0 leaves the queue
     *  without workers: controls then run every check themselves. */
    void Start(int nThreads, const char* pszThreadName);
    /** Stops and joins the worker threads; a batch in progress is finished
     *  by its control. */
    void Stop();
    /** Worker threads running. */
    int Threads() const;

private:
    friend class CCheckQueueControl;

    struct CItem {
        Check check;
        std::vector<std::string> vLog; // what the check logged
        std::exception_ptr pex;        // what it threw
    };

    mutable CMutex cs;
    std::condition_variable condWork; // checks to take, or quit
    std::condition_variable condDone; // every check of the batch done
    std::vector<std::thread> vThreads GUARDED_BY(cs);
    bool fQuit GUARDED_BY(cs) = false;
    int nIdle GUARDED_BY(cs) = 0; // workers waiting for checks

    // The batch in progress. Items are taken in order; a deque keeps the
    // address of every item while more are added. A taken item is run
    // outside cs by the thread that took it, which alone touches it then.
    std::mutex csControl;           // held by the one control
    std::deque<CItem> dequeItems GUARDED_BY(cs);
    size_t nNext GUARDED_BY(cs) = 0; // first item not yet taken
    size_t nDone GUARDED_BY(cs) = 0; // items run or skipped
    std::atomic<int64_t> nFirstFailed{-1}; // lowest failed index, -1: none

    void Worker();
    // Takes up to a batch's share of the items not yet taken.
    void Take(std::vector<std::pair<size_t, CItem*> >& vTaken) EXCLUSIVE_LOCKS_REQUIRED(cs);
    // Runs taken items (cs not held) and records them (takes cs).
    void Run(const std::vector<std::pair<size_t, CItem*> >& vTaken);
};

/** One batch of checks on a queue; see above. */
class CCheckQueueControl
{
public:
    /** Takes the queue's batch (waiting for another control to end). */
    explicit CCheckQueueControl(CCheckQueue& queueIn);
    /** Waits for every check added, if Wait was not called. */
    ~CCheckQueueControl();
    CCheckQueueControl(const CCheckQueueControl&) = delete;
    CCheckQueueControl& operator=(const CCheckQueueControl&) = delete;

    /** Adds checks in order (vChecks is emptied); idle workers start on
     *  them at once. Returns the index of the first one added. */
    size_t Add(std::vector<CCheckQueue::Check>& vChecks);
    /** Checks added so far. */
    size_t Count() const { return nAdded; }
    /** Runs checks on this thread too until every check added has run or
     *  was skipped behind a failure. Returns the index of the first failing
     *  check, or -1 when all passed. */
    int64_t Wait();
    /** After Wait: what check i logged, one entry per message. */
    const std::vector<std::string>& Log(size_t i) const;
    /** After Wait: what check i threw, or null. */
    std::exception_ptr Exception(size_t i) const;

private:
    CCheckQueue& queue;
    std::unique_lock<std::mutex> lockControl;
    size_t nAdded = 0;
    bool fWaited = false;
    int64_t nResult = -1;
};

#endif // KOVRELD_CHECKQUEUE_H
