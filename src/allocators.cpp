// allocators.cpp - the mlock-based page locker and the process's registry.
#include "allocators.h"

#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

void AssertionFailedAlways(const char* expr, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, expr);
    std::abort();
}

bool MemoryPageLocker::Lock(const void* addr, size_t len)
{
    return mlock(addr, len) == 0;
}

bool MemoryPageLocker::Unlock(const void* addr, size_t len)
{
    return munlock(addr, len) == 0;
}

size_t GetSystemPageSize()
{
    long page_size = sysconf(_SC_PAGESIZE);
    // sysconf cannot really fail for this name; fall back to the common size.
    return page_size > 0 ? static_cast<size_t>(page_size) : 4096;
}

LockedPageManager::LockedPageManager()
    : LockedPageManagerBase<MemoryPageLocker>(GetSystemPageSize())
{
}

LockedPageManager& LockedPageManager::Instance()
{
    // Constructed on first use (thread-safe since C++11) and deliberately never
    // destroyed, so secrets in static objects can unlock during exit.
    static LockedPageManager* const instance = new LockedPageManager();
    return *instance;
}
