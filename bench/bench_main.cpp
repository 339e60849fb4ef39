// bench_main.cpp - the main of bench_kovreld.
//
// Runs Google Benchmark with two additions, as the unit tests have them:
//  - the process gets a temporary home directory (tests/test_home.h);
//  - after each benchmark the process-wide state (tests/test_state.h) is
//    compared with the state before it. A benchmark that left it changed is
//    named on standard error with what it changed, the state is put back so
//    that the next benchmark measures what it would alone, and the process
//    exits with status 1.
#include "../tests/test_state.h"

#include "../tests/test_home.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Passes everything on to the reporter the format asks for, checking the
// state after each benchmark.
class CStateCheckingReporter : public benchmark::BenchmarkReporter
{
public:
    explicit CStateCheckingReporter(std::unique_ptr<benchmark::BenchmarkReporter> reporterIn)
        : reporter(std::move(reporterIn)), before(testutil::CProcessState::Capture())
    {
    }

    bool ReportContext(const Context& context) override { return reporter->ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        reporter->ReportRuns(runs);
        const std::vector<std::string> vChanged = before.Diff(testutil::CProcessState::Capture());
        if (vChanged.empty())
            return;
        fLeaked = true;
        std::string strChanged;
        for (const std::string& str : vChanged)
            strChanged += "\n  " + str;
        fprintf(stderr, "%s left process-wide state changed (put it back, e.g. with testutil::CStateGuard):%s\n",
                runs.empty() ? "a benchmark" : runs.front().benchmark_name().c_str(), strChanged.c_str());
        before.Restore();
    }

    void Finalize() override { reporter->Finalize(); }

    bool Leaked() const { return fLeaked; }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> reporter;
    testutil::CProcessState before;
    bool fLeaked = false;
};

} // namespace

int main(int argc, char** argv)
{
    testutil::CTempHome home("kovrel-bench");

    bool fJson = false;
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--benchmark_format=json") == 0)
            fJson = true;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::unique_ptr<benchmark::BenchmarkReporter> display;
    if (fJson)
        display.reset(new benchmark::JSONReporter());
    else
        display.reset(new benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                                           : benchmark::ConsoleReporter::OO_None));
    CStateCheckingReporter reporter(std::move(display));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.Leaked() ? 1 : 0;
}
