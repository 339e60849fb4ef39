// Benchmark of the RPC server: requests per second of a light command
// ("help stop": no lock, one help text) over kept-alive connections, with
// one client and with four clients at once, against the server's default
// four workers in this process. "ratio" is the four clients' rate over the
// one client's; the workers serve connections in parallel, so it should
// stay at 2.5 or more (it cannot reach 4 on a machine with fewer free
// cores, as the clients run here too).
#include "../tests/test_state.h"

#include "rpcserver.h"

#include "../tests/log_capture.h"
#include "../tests/rpc_test_server.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

const char* const HELP_STOP = "{\"method\":\"help\",\"params\":[\"stop\"],\"id\":1}";
const int REQUESTS_PER_CLIENT = 2000;

// Lets nClients of the connected clients send REQUESTS_PER_CLIENT requests
// each, one after the other on their connection; returns the seconds from
// the common start to the last reply, or a negative value when a request
// failed.
double RunClients(std::vector<std::unique_ptr<testutil::CHTTPTestClient> >& vClients, int nClients,
                  const std::string& strRequest)
{
    std::atomic<bool> fGo{false};
    std::atomic<int> nFailures{0};
    std::vector<std::thread> vThreads;
    for (int i = 0; i < nClients; i++) {
        testutil::CHTTPTestClient* pclient = vClients[i].get();
        vThreads.emplace_back([pclient, &fGo, &nFailures, &strRequest]() {
            while (!fGo)
                std::this_thread::yield();
            testutil::CHTTPTestReply reply;
            for (int n = 0; n < REQUESTS_PER_CLIENT; n++) {
                if (!pclient->Send(strRequest) || !pclient->ReadReply(reply) || reply.nStatus != 200) {
                    nFailures++;
                    return;
                }
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    fGo = true;
    for (std::thread& t : vThreads)
        t.join();
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return nFailures == 0 ? dSeconds : -1.0;
}

void RPCKeepAliveRequests(benchmark::State& state)
{
    testutil::CQuietLog quiet;
    testutil::CRPCTestServer server;
    if (!server.Start()) {
        state.SkipWithError("the RPC server did not start");
        return;
    }
    const std::string strRequest = testutil::HTTPTestPost(HELP_STOP, "u:p");
    std::vector<std::unique_ptr<testutil::CHTTPTestClient> > vClients;
    for (int i = 0; i < 4; i++)
        vClients.emplace_back(new testutil::CHTTPTestClient(server.nPort));

    double dOne = 0, dFour = 0;
    for (auto _ : state) {
        const double d1 = RunClients(vClients, 1, strRequest);
        const double d4 = RunClients(vClients, 4, strRequest);
        if (d1 < 0 || d4 < 0) {
            state.SkipWithError("a request failed");
            return;
        }
        dOne += d1;
        dFour += d4;
    }
    const double dRate1 = REQUESTS_PER_CLIENT * static_cast<double>(state.iterations()) / dOne;
    const double dRate4 = 4.0 * REQUESTS_PER_CLIENT * static_cast<double>(state.iterations()) / dFour;
    state.counters["one_client_req_per_s"] = dRate1;
    state.counters["four_clients_req_per_s"] = dRate4;
    state.counters["ratio"] = dRate4 / dRate1;
}

} // namespace

BENCHMARK(RPCKeepAliveRequests)->Unit(benchmark::kMillisecond)->UseRealTime();
