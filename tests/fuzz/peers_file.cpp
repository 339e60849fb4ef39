// Fuzz target: arbitrary bytes loaded as a peers file into an address
// manager.
//
// The first byte chooses the shape: with bit 0 set the rest is the
// manager's content, given the network's message start and a correct
// checksum (so that the parser is reached); otherwise the rest is the whole
// file as it is (size, checksum and message start checks). Properties
// checked besides sanitizer cleanliness:
//  - every table invariant holds after the load, loaded or refused;
//  - a refused file leaves the manager empty;
//  - the memory live during the load stays within a few times the input
//    plus a fixed cost per record the input can hold, whatever counts it
//    claims, and the table sizes cap the entries;
//  - a loaded manager stays usable (Add, Good, Select, GetAddr keep the
//    invariants; Select gives one of its entries, valid address or not)
//    and writes a file that loads back to exactly the same tables.
#include "addrman.h"

#include "../addrman_check.h"
#include "chainparams.h"
#include "hash.h"
#include "util.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Live heap bytes, counted while a load runs, through the sanitizer
// allocator's hooks (the fuzz targets always run under AddressSanitizer;
// a build without it skips the memory property).

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEERS_FILE_FUZZ_COUNTS_HEAP 1
#endif
#endif

namespace {

std::atomic<bool> g_fCounting{false};
std::atomic<long long> g_nLive{0};
std::atomic<long long> g_nPeak{0};

#ifdef PEERS_FILE_FUZZ_COUNTS_HEAP
void MallocHook(const volatile void*, size_t n)
{
    if (!g_fCounting)
        return;
    const long long nLive = g_nLive += static_cast<long long>(n);
    long long nPeak = g_nPeak.load();
    while (nLive > nPeak && !g_nPeak.compare_exchange_weak(nPeak, nLive)) {
    }
}

// Blocks allocated before counting began make the count smaller, never
// larger: the bound below stays safe.
void FreeHook(const volatile void* p)
{
    if (g_fCounting)
        g_nLive -= static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}
#endif

} // namespace

namespace {

void Require(bool f, const char* what)
{
    if (!f) {
        std::fprintf(stderr, "peers_file fuzz: %s\n", what);
        std::abort();
    }
}

void RequireConsistent(const testutil::CAddrManTest& man, const char* when)
{
    const std::string strError = man.CheckInvariants();
    if (!strError.empty()) {
        std::fprintf(stderr, "peers_file fuzz: %s: %s\n", when, strError.c_str());
        std::abort();
    }
}

// Live bytes a load may need: the file and its in-memory copy, and for each
// record the file can hold (62 bytes each, capped by the tables) its entry,
// map nodes and shuffle slot.
long long LoadBound(size_t nInput)
{
    const long long nRecords = std::min<long long>(nInput / 62 + 1, ADDRMAN_NEW_MAX + ADDRMAN_TRIED_MAX);
    return 4 * static_cast<long long>(nInput) + 512 * nRecords + (64 << 10);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool fInit = [] {
        fPrintToConsole = false;
        fPrintToDebugLog = false;
        SelectParams(CChainParams::MAIN);
#ifdef PEERS_FILE_FUZZ_COUNTS_HEAP
        __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
#endif
        return true;
    }();
    (void)fInit;

    if (size == 0)
        return 0;
    const bool fWrap = data[0] & 1;
    std::vector<unsigned char> vchFile;
    if (fWrap) {
        vchFile.assign(Params().MessageStart(), Params().MessageStart() + 4);
        vchFile.insert(vchFile.end(), data + 1, data + size);
        const uint256 hash = Hash(vchFile.begin(), vchFile.end());
        vchFile.insert(vchFile.end(), hash.begin(), hash.end());
    } else {
        vchFile.assign(data + 1, data + size);
    }

    testutil::CAddrManTest man;

    g_nLive = 0;
    g_nPeak = 0;
    g_fCounting = true;
    const bool fLoaded = CAddrDB::Load(man, vchFile);
    g_fCounting = false;
    Require(g_nPeak.load() <= LoadBound(vchFile.size()), "load allocated beyond the input and the tables");

    RequireConsistent(man, "after load");
    Require(man.size() <= ADDRMAN_NEW_MAX + ADDRMAN_TRIED_MAX, "more entries than the tables hold");
    Require(man.RandomCapacity() <= 2 * static_cast<size_t>(ADDRMAN_NEW_MAX + ADDRMAN_TRIED_MAX),
            "shuffle vector beyond the tables");
    if (!fLoaded) {
        Require(man.size() == 0 && man.NewCount() == 0 && man.TriedCount() == 0, "a refused file left entries");
        return 0;
    }

    // The loaded manager written out loads back to the same tables.
    const std::string strLoaded = man.Describe();
    {
        testutil::CAddrManTest again;
        Require(CAddrDB::Load(again, CAddrDB::Build(man)), "a written file does not load");
        RequireConsistent(again, "after reload");
        Require(again.Describe() == strLoaded, "a written file loads to other tables");
    }

    // Still usable: the manager's own operations on what was loaded.
    const int64 nNow = 1700000000;
    std::vector<CAddress> vAddr = man.GetAddr();
    // Select gives one of the manager's entries whenever it has any. The
    // loader checks no address, so that entry may itself be no valid address
    // (:: port 0, say): the outbound thread skips such a choice, and the
    // property is that it is an entry, not that it is valid.
    const CAddress addrSelected = man.Select();
    if (man.size() == 0) {
        Require(!addrSelected.IsValid(), "Select of an empty manager gave an address");
    } else {
        CAddrInfo infoSelected;
        Require(man.Info(addrSelected, infoSelected) && infoSelected.GetPort() == addrSelected.GetPort(),
                "Select of a non-empty manager gave no entry of it");
    }
    man.Attempt(addrSelected, nNow);
    man.Good(addrSelected, nNow);
    for (const CAddress& addr : vAddr)
        man.Connected(addr, nNow);
    man.Add(testutil::MakeAddr("250.1.2.3", nNow), CNetAddr("250.2.3.4"));
    man.Add(vAddr, CNetAddr("251.2.3.4"), 3600);
    RequireConsistent(man, "after GetAddr, Select, Attempt, Good, Connected and Add");
    return 0;
}
