// Tests of the check queue: the first failure in adding order whatever the
// threads do, every check before it run exactly once, what checks log kept
// with them, exceptions, batches without threads, the pool's start and
// stop, and how many workers the processors the process may use allow. The stress case runs many batches of thousands of checks with
// random failures on every thread count; the sanitizer build runs it too.
#include "checkqueue.h"

#include "main.h"
#include "util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts how often each check ran; fails the ones marked.
struct CBatch {
    std::vector<std::atomic<int> > vRuns;
    std::vector<char> vFails;

    explicit CBatch(size_t nChecks) : vRuns(nChecks), vFails(nChecks, 0)
    {
        for (std::atomic<int>& nRuns : vRuns)
            nRuns = 0;
    }

    CCheckQueue::Check Make(size_t i, bool fLog = false)
    {
        return [this, i, fLog]() {
            vRuns[i]++;
            // A little work, so that threads overlap.
            volatile unsigned int x = (unsigned int)i;
            for (int k = 0; k < 50; k++)
                x = x * 1103515245u + 12345u;
            if (fLog)
                LogPrintf("check %u\n", (unsigned int)i);
            return !vFails[i];
        };
    }
};

int64_t FirstMarked(const std::vector<char>& vFails)
{
    for (size_t i = 0; i < vFails.size(); i++)
        if (vFails[i])
            return (int64_t)i;
    return -1;
}

} // namespace

TEST(CheckQueue, FirstFailureInAddingOrderUnderStress)
{
    std::mt19937 rng(20240601);
    CCheckQueue queue;
    for (int nThreads : {0, 1, 3, 7}) {
        queue.Start(nThreads, "kovrel-test-cq");
        ASSERT_EQ(queue.Threads(), nThreads);
        for (int nRound = 0; nRound < 40; nRound++) {
            SCOPED_TRACE(std::to_string(nThreads) + " threads, round " + std::to_string(nRound));
            const size_t nChecks = 1000 + rng() % 3000;
            CBatch batch(nChecks);
            // None, one or a few failures, anywhere.
            const int nFailures = nRound % 4 == 0 ? 0 : 1 + (int)(rng() % 5);
            for (int f = 0; f < nFailures; f++)
                batch.vFails[rng() % nChecks] = 1;
            const int64_t nExpected = FirstMarked(batch.vFails);

            int64_t nResult;
            {
                CCheckQueueControl control(queue);
                // Added in uneven pieces, as a block's transactions come.
                size_t nAdded = 0;
                while (nAdded < nChecks) {
                    const size_t nPiece = std::min(nChecks - nAdded, (size_t)(1 + rng() % 200));
                    std::vector<CCheckQueue::Check> vChecks;
                    for (size_t i = 0; i < nPiece; i++)
                        vChecks.push_back(batch.Make(nAdded + i));
                    EXPECT_EQ(control.Add(vChecks), nAdded);
                    EXPECT_TRUE(vChecks.empty());
                    nAdded += nPiece;
                }
                EXPECT_EQ(control.Count(), nChecks);
                nResult = control.Wait();
                EXPECT_EQ(control.Wait(), nResult); // asked again: the same answer
            }
            EXPECT_EQ(nResult, nExpected);
            const size_t nMustRun = nExpected < 0 ? nChecks : (size_t)nExpected + 1;
            for (size_t i = 0; i < nChecks; i++) {
                if (i < nMustRun)
                    ASSERT_EQ(batch.vRuns[i].load(), 1) << i;
                else
                    ASSERT_LE(batch.vRuns[i].load(), 1) << i;
            }
        }
    }
    queue.Stop();
    EXPECT_EQ(queue.Threads(), 0);
}

TEST(CheckQueue, LogsAndExceptionsStayWithTheirChecks)
{
    CCheckQueue queue;
    queue.Start(3, "kovrel-test-cq");
    CBatch batch(300);
    batch.vFails[250] = 1;
    std::vector<std::string> vOwnLog;
    {
        // The adding thread's own diversion sees none of the checks' lines.
        CLogDivert divert(&vOwnLog);
        CCheckQueueControl control(queue);
        std::vector<CCheckQueue::Check> vChecks;
        for (size_t i = 0; i < 200; i++)
            vChecks.push_back(batch.Make(i, true));
        vChecks.push_back([]() -> bool { throw std::runtime_error("thrown by check 200"); });
        for (size_t i = 201; i < 300; i++)
            vChecks.push_back(batch.Make(i, true));
        control.Add(vChecks);
        EXPECT_EQ(control.Wait(), 200);
        for (size_t i = 0; i < 200; i++)
            ASSERT_EQ(control.Log(i), std::vector<std::string>{strprintf("check %u\n", (unsigned int)i)}) << i;
        EXPECT_TRUE(control.Log(200).empty());
        ASSERT_TRUE(control.Exception(200) != nullptr);
        EXPECT_THROW(std::rethrow_exception(control.Exception(200)), std::runtime_error);
        EXPECT_TRUE(control.Exception(10) == nullptr);
    }
    EXPECT_TRUE(vOwnLog.empty());
}

TEST(CheckQueue, ControlWaitsWhenItEnds)
{
    CCheckQueue queue;
    queue.Start(2, "kovrel-test-cq");
    for (int nRound = 0; nRound < 20; nRound++) {
        CBatch batch(500);
        {
            CCheckQueueControl control(queue);
            std::vector<CCheckQueue::Check> vChecks;
            for (size_t i = 0; i < 500; i++)
                vChecks.push_back(batch.Make(i));
            control.Add(vChecks);
        }
        // Every check ran before the control was gone.
        for (size_t i = 0; i < 500; i++)
            ASSERT_EQ(batch.vRuns[i].load(), 1);
    }
    // Stopped with no batch, started again, stopped by the destructor.
    queue.Stop();
    queue.Start(1, "kovrel-test-cq");
    CBatch batch(10);
    batch.vFails[3] = 1;
    CCheckQueueControl control(queue);
    std::vector<CCheckQueue::Check> vChecks;
    for (size_t i = 0; i < 10; i++)
        vChecks.push_back(batch.Make(i));
    control.Add(vChecks);
    EXPECT_EQ(control.Wait(), 3);
}

// Two threads each run batches on one queue: the second control waits for
// the first, and each gets its own batch's answer.
TEST(CheckQueue, ControlsTakeTurns)
{
    CCheckQueue queue;
    queue.Start(2, "kovrel-test-cq");
    std::atomic<int> nWrong{0};
    auto run = [&](int nFail) {
        for (int nRound = 0; nRound < 30; nRound++) {
            CBatch batch(200);
            batch.vFails[nFail] = 1;
            CCheckQueueControl control(queue);
            std::vector<CCheckQueue::Check> vChecks;
            for (size_t i = 0; i < 200; i++)
                vChecks.push_back(batch.Make(i));
            control.Add(vChecks);
            if (control.Wait() != nFail)
                nWrong++;
        }
    };
    std::thread a(run, 17), b(run, 123);
    a.join();
    b.join();
    EXPECT_EQ(nWrong.load(), 0);
}

// The script-check workers follow the processors this process may run on
// (its affinity mask, read through a fake here), one fewer than them, as
// the connecting thread checks too; without a readable mask the machine's
// count stands in.
namespace {

cpu_set_t fakeMask;

int FakeAffinityMask(size_t nSetSize, cpu_set_t* pset)
{
    if (nSetSize < sizeof(fakeMask))
        return -1;
    *pset = fakeMask;
    return 0;
}

int FailingAffinityMask(size_t, cpu_set_t*)
{
    errno = EINVAL;
    return -1;
}

// Installs a mask reader for its scope; the hidden thread-count setting is
// cleared meanwhile, so the default follows the mask.
class CScopedAffinity
{
public:
    explicit CScopedAffinity(AffinityMaskReader reader) : prev(SetAffinityMaskReader(reader))
    {
        const char* psz = getenv("KOVRELD_SCRIPT_CHECK_THREADS");
        fHadSetting = psz != nullptr;
        if (psz)
            strSetting = psz;
        unsetenv("KOVRELD_SCRIPT_CHECK_THREADS");
    }
    ~CScopedAffinity()
    {
        SetAffinityMaskReader(prev);
        if (fHadSetting)
            setenv("KOVRELD_SCRIPT_CHECK_THREADS", strSetting.c_str(), 1);
    }

private:
    AffinityMaskReader prev;
    bool fHadSetting = false;
    std::string strSetting;
};

} // namespace

TEST(CheckQueue, WorkersFollowTheProcessorsThisProcessMayUse)
{
    struct Case {
        const char* name;
        std::vector<int> vProcessors;
        int nWorkers;
    };
    const Case cases[] = {
        {"taskset -c 2-7", {2, 3, 4, 5, 6, 7}, 5},
        {"two of many", {0, 13}, 1},
        {"one processor", {5}, 0},
        {"beyond the first word", {64, 65, 100}, 2},
    };
    CScopedAffinity affinity(&FakeAffinityMask);
    for (const Case& c : cases) {
        CPU_ZERO(&fakeMask);
        for (int n : c.vProcessors)
            CPU_SET(n, &fakeMask);
        EXPECT_EQ(UsableProcessors(), (int)c.vProcessors.size()) << c.name;
        EXPECT_EQ(DefaultScriptCheckThreads(), c.nWorkers) << c.name;
    }

    SetAffinityMaskReader(&FailingAffinityMask);
    const int nMachine = std::max(1, (int)std::thread::hardware_concurrency());
    EXPECT_EQ(UsableProcessors(), nMachine);
    EXPECT_EQ(DefaultScriptCheckThreads(), nMachine - 1);
}
