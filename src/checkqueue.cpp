// checkqueue.cpp - the worker pool and the batches of checks. See
// checkqueue.h for the contract.
#include "checkqueue.h"

#include "util.h"

#include <algorithm>
#include <cassert>

namespace {

int SystemAffinityMask(size_t nSetSize, cpu_set_t* pset)
{
    return sched_getaffinity(0, nSetSize, pset);
}

std::atomic<AffinityMaskReader> affinityMaskReader{&SystemAffinityMask};

} // namespace

int UsableProcessors()
{
    // A mask wider than cpu_set_t (more than CPU_SETSIZE processors) cannot
    // be read into it; the machine's count stands in then.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (affinityMaskReader.load()(sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return std::max(1, (int)std::thread::hardware_concurrency());
}

AffinityMaskReader SetAffinityMaskReader(AffinityMaskReader reader)
{
    return affinityMaskReader.exchange(reader ? reader : &SystemAffinityMask);
}

// Items a thread takes at once: a few, so that one lock serves several
// checks, but few enough that the batch's last checks spread over every
// thread instead of waiting behind one.
static const size_t nTakeMax = 4;

void CCheckQueue::Start(int nThreads, const char* pszThreadName)
{
    Stop();
    CMutexGuard lock(cs);
    fQuit = false;
    for (int i = 0; i < nThreads; i++) {
        vThreads.emplace_back([this, pszThreadName]() {
            RenameThread(pszThreadName);
            Worker();
        });
    }
}

void CCheckQueue::Stop()
{
    std::vector<std::thread> vStopping;
    {
        CMutexGuard lock(cs);
        fQuit = true;
        vStopping.swap(vThreads);
    }
    condWork.notify_all();
    for (std::thread& thread : vStopping)
        thread.join();
}

int CCheckQueue::Threads() const
{
    CMutexGuard lock(cs);
    return (int)vThreads.size();
}

void CCheckQueue::Take(std::vector<std::pair<size_t, CItem*> >& vTaken)
{
    vTaken.clear();
    const size_t nLeft = dequeItems.size() - nNext;
    // A fair share for every thread that may take some, this one included.
    const size_t nShare = nLeft / (vThreads.size() + 1);
    const size_t nTake = std::max<size_t>(1, std::min(nTakeMax, nShare));
    for (size_t i = 0; i < nTake && nNext < dequeItems.size(); i++, nNext++)
        vTaken.emplace_back(nNext, &dequeItems[nNext]);
}

void CCheckQueue::Run(const std::vector<std::pair<size_t, CItem*> >& vTaken)
{
    for (const auto& taken : vTaken) {
        // Behind a failure already found a check cannot change the answer.
        const int64_t nFailed = nFirstFailed.load(std::memory_order_relaxed);
        if (nFailed >= 0 && (int64_t)taken.first > nFailed)
            continue;
        CItem& item = *taken.second;
        bool fPassed = false;
        {
            CLogDivert divert(&item.vLog);
            try {
                fPassed = item.check();
            } catch (...) {
                item.pex = std::current_exception();
            }
        }
        if (!fPassed) {
            int64_t nPrev = nFirstFailed.load();
            while ((nPrev < 0 || (int64_t)taken.first < nPrev) &&
                   !nFirstFailed.compare_exchange_weak(nPrev, (int64_t)taken.first)) {
            }
        }
    }
    CMutexGuard lock(cs);
    nDone += vTaken.size();
    if (nDone == dequeItems.size())
        condDone.notify_all();
}

void CCheckQueue::Worker()
{
    std::vector<std::pair<size_t, CItem*> > vTaken;
    CMutexGuard lock(cs);
    while (true) {
        while (!fQuit && nNext == dequeItems.size()) {
            nIdle++;
            lock.Wait(condWork);
            nIdle--;
        }
        if (fQuit)
            return;
        Take(vTaken);
        lock.Unlock();
        Run(vTaken);
        lock.Relock();
    }
}

CCheckQueueControl::CCheckQueueControl(CCheckQueue& queueIn) : queue(queueIn), lockControl(queueIn.csControl)
{
    CMutexGuard lock(queue.cs);
    queue.dequeItems.clear();
    queue.nNext = 0;
    queue.nDone = 0;
    queue.nFirstFailed = -1;
}

CCheckQueueControl::~CCheckQueueControl()
{
    if (!fWaited)
        Wait();
    CMutexGuard lock(queue.cs);
    queue.dequeItems.clear();
    queue.nNext = 0;
    queue.nDone = 0;
}

size_t CCheckQueueControl::Add(std::vector<CCheckQueue::Check>& vChecks)
{
    assert(!fWaited);
    const size_t nFirst = nAdded;
    if (vChecks.empty())
        return nFirst;
    int nWake;
    bool fWakeAll;
    {
        CMutexGuard lock(queue.cs);
        for (CCheckQueue::Check& check : vChecks) {
            queue.dequeItems.emplace_back();
            queue.dequeItems.back().check = std::move(check);
        }
        nWake = std::min<int>(queue.nIdle, (int)vChecks.size());
        fWakeAll = nWake > 0 && nWake == queue.nIdle;
    }
    nAdded += vChecks.size();
    vChecks.clear();
    // Only as many wake-ups as there are checks for idle workers; when the
    // batch has work for every idle worker, one call wakes them all (each
    // notify of a sleeping thread is a system call).
    if (fWakeAll)
        queue.condWork.notify_all();
    else
        for (int i = 0; i < nWake; i++)
            queue.condWork.notify_one();
    return nFirst;
}

int64_t CCheckQueueControl::Wait()
{
    if (fWaited)
        return nResult;
    std::vector<std::pair<size_t, CCheckQueue::CItem*> > vTaken;
    CMutexGuard lock(queue.cs);
    while (queue.nDone < queue.dequeItems.size()) {
        if (queue.nNext < queue.dequeItems.size()) {
            queue.Take(vTaken);
            lock.Unlock();
            queue.Run(vTaken);
            lock.Relock();
        } else {
            lock.Wait(queue.condDone);
        }
    }
    fWaited = true;
    nResult = queue.nFirstFailed.load();
    return nResult;
}

const std::vector<std::string>& CCheckQueueControl::Log(size_t i) const
{
    assert(fWaited && i < nAdded);
    CMutexGuard lock(queue.cs);
    return queue.dequeItems[i].vLog;
}

std::exception_ptr CCheckQueueControl::Exception(size_t i) const
{
    assert(fWaited && i < nAdded);
    CMutexGuard lock(queue.cs);
    return queue.dequeItems[i].pex;
}
