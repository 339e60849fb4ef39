// fuzz_main.cpp - picks the fuzz target of the one fuzz executable.
//
// Every tests/fuzz/<name>.cpp is linked into one executable, fuzz_kovreld;
// the build compiles each with its LLVMFuzzerTestOneInput renamed to
// kovreld_fuzz_<name> and lists them in fuzz_targets.inc (generated). This
// file's LLVMFuzzerTestOneInput hands every input to the chosen target,
// which is, in this order:
//  - the environment variable KOVRELD_FUZZ_TARGET=<name>;
//  - the name the executable was started under, fuzz_<name> (the build makes
//    a fuzz_<name> link to fuzz_kovreld for each target).
// So `fuzz_<name> [libFuzzer flags] corpus/<name>` fuzzes or replays one
// target exactly as a separate executable would. Without a target it lists
// the targets and exits with status 2.
// Leak checks are counted through the sanitizer allocator's hooks: a build
// without AddressSanitizer (the replay driver's) counts none.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_MAIN_COUNTS_LEAK_CHECKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define KOVRELD_FUZZ_TARGET(name) extern "C" int kovreld_fuzz_##name(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef KOVRELD_FUZZ_TARGET

namespace {

struct CFuzzTarget {
    const char* pszName;
    int (*pfn)(const uint8_t* data, size_t size);
};

const CFuzzTarget vTargets[] = {
#define KOVRELD_FUZZ_TARGET(name) {#name, kovreld_fuzz_##name},
#include "fuzz_targets.inc"
#undef KOVRELD_FUZZ_TARGET
};

int (*g_pfnTarget)(const uint8_t* data, size_t size) = nullptr;
const char* g_pszTarget = nullptr;

// The targets whose node keeps a wallet's database environment open from
// the first input to the end (the unit tests close every environment
// before their leak check).
const char* const vWalletTargets[] = {"rpc_request", "rpc_wallet"};

void Select(const char* argv0)
{
    std::string strName;
    if (const char* psz = std::getenv("KOVRELD_FUZZ_TARGET")) {
        strName = psz;
    } else if (argv0 != nullptr) {
        strName = argv0;
        const size_t nSlash = strName.find_last_of('/');
        if (nSlash != std::string::npos)
            strName = strName.substr(nSlash + 1);
        strName = strName.compare(0, 5, "fuzz_") == 0 ? strName.substr(5) : std::string();
    }
    for (const CFuzzTarget& target : vTargets) {
        if (strName == target.pszName) {
            g_pfnTarget = target.pfn;
            g_pszTarget = target.pszName;
            return;
        }
    }
    std::fprintf(stderr, "fuzz: %s; start it as fuzz_<name> or set KOVRELD_FUZZ_TARGET=<name>, one of:\n",
                 strName.empty() ? "no target chosen" : ("no target named " + strName).c_str());
    for (const CFuzzTarget& target : vTargets)
        std::fprintf(stderr, "  %s\n", target.pszName);
    std::exit(2);
}

// With KOVRELD_FUZZ_COUNT_LEAK_CHECKS set, the number of leak checks
// libFuzzer ran is printed at exit ("fuzz: leak checks: N"), counted by
// libFuzzer's own rule and apart from what the checker reports: an input
// whose call allocated more blocks than it freed is run again at once, and
// if that run allocated more than it freed too, the checker runs.
// tests/fuzz/leak_checks.py reads the line.
std::atomic<unsigned long> g_nMallocs{0};
std::atomic<unsigned long> g_nFrees{0};
bool g_fCountLeakChecks = false;
// The last input, if its call was unbalanced; its room is reserved once, so
// that counting allocates nothing within a call libFuzzer counts.
std::vector<uint8_t> g_vLastUnbalanced;
bool g_fLastUnbalanced = false;
unsigned long g_nLeakChecks = 0;

#ifdef FUZZ_MAIN_COUNTS_LEAK_CHECKS
void MallocHook(const volatile void*, size_t)
{
    g_nMallocs.fetch_add(1, std::memory_order_relaxed);
}

void FreeHook(const volatile void*)
{
    g_nFrees.fetch_add(1, std::memory_order_relaxed);
}
#endif

int CountingCall(const uint8_t* data, size_t size)
{
    const unsigned long nMallocs = g_nMallocs.load(), nFrees = g_nFrees.load();
    const int ret = g_pfnTarget(data, size);
    const bool fUnbalanced = g_nMallocs.load() - nMallocs > g_nFrees.load() - nFrees;
    if (fUnbalanced && g_fLastUnbalanced && size == g_vLastUnbalanced.size() &&
        (size == 0 || std::memcmp(data, g_vLastUnbalanced.data(), size) == 0)) {
        ++g_nLeakChecks;
        g_fLastUnbalanced = false; // the next run of the same bytes is a new input
    } else {
        // An input longer than the reserved room is not remembered (libFuzzer's
        // inputs stay within it).
        g_fLastUnbalanced = fUnbalanced && size <= g_vLastUnbalanced.capacity();
        if (g_fLastUnbalanced)
            g_vLastUnbalanced.assign(data, data + size);
    }
    return ret;
}

} // namespace

// Called by libFuzzer (and by the corpus replay driver) before any input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    Select(argc != nullptr && *argc > 0 && argv != nullptr ? (*argv)[0] : nullptr);
#ifdef FUZZ_MAIN_COUNTS_LEAK_CHECKS
    if (std::getenv("KOVRELD_FUZZ_COUNT_LEAK_CHECKS") != nullptr) {
        g_fCountLeakChecks = true;
        g_vLastUnbalanced.reserve(1 << 20);
        __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
        std::atexit([] { std::fprintf(stderr, "fuzz: leak checks: %lu\n", g_nLeakChecks); });
    }
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_pfnTarget == nullptr)
        Select(nullptr);
    return g_fCountLeakChecks ? CountingCall(data, size) : g_pfnTarget(data, size);
}

// The database library keeps the memory of an open environment where the
// leak checker sees no pointer to it: for the targets that keep one open,
// what the library allocated is not reported as leaked. The checker asks
// for this when it first checks, after the target was chosen; it allocates
// nothing.
extern "C" const char* __lsan_default_suppressions()
{
    for (const char* pszName : vWalletTargets)
        if (g_pszTarget != nullptr && std::strcmp(g_pszTarget, pszName) == 0)
            return "leak:libdb_cxx\n";
    return "";
}
