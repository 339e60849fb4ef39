// The check queue's own cost per check: a block's worth of cheap checks
// handed to three workers in batches of state.range(0). Batches of one are
// how a transaction at a time used to be handed on (a wake-up per add);
// larger batches are how block connection hands them on now.
#include "checkqueue.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

static void BM_CheckQueueBatches(benchmark::State& state)
{
    const size_t nBatch = (size_t)state.range(0);
    const size_t nChecks = 2000;
    CCheckQueue queue;
    queue.Start(3, "bench-check");
    std::atomic<int> nRun{0};
    std::vector<CCheckQueue::Check> vChecks;
    for (auto _ : state) {
        CCheckQueueControl control(queue);
        for (size_t i = 0; i < nChecks; i++) {
            vChecks.emplace_back([&nRun]() {
                nRun.fetch_add(1, std::memory_order_relaxed);
                return true;
            });
            if (vChecks.size() >= nBatch)
                control.Add(vChecks);
        }
        control.Add(vChecks);
        benchmark::DoNotOptimize(control.Wait());
    }
    queue.Stop();
    state.SetItemsProcessed(state.iterations() * nChecks);
}
BENCHMARK(BM_CheckQueueBatches)->Arg(1)->Arg(16)->UseRealTime();
