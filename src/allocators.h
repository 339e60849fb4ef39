// allocators.h - page-locked, wiped memory for secrets.
//
// Owns: the process-wide page-locking registry (LockedPageManager), the two
// allocators for byte containers that hold secrets or serialized data, and
// LockObject/UnlockObject for fixed-size secret objects.
//
// Locks: each LockedPageManagerBase has one plain (non-recursive) mutex that
// guards its page histogram. It is a leaf lock, held only for the page walk
// of one LockRange/UnlockRange call; nothing else is locked while it is held.
//
// Invariant: a page base address is in the histogram exactly while at least
// one locked range touches it (its count is >= 1), and exactly those pages
// have been handed to the locker's Lock. Sizes are in bytes.
//
// Failure: a failed mlock (e.g. above RLIMIT_MEMLOCK) is ignored - the secret
// is still kept and wiped, only not pinned. Unlocking a range that was never
// locked is a programming error and stops the program by assertion.
//
// Callers must not: unlock a range they did not lock (with the same address
// and size), or use these allocators for element types whose destructors must
// run on the wiped memory (they are meant for char / unsigned char).
#ifndef KOVRELD_ALLOCATORS_H
#define KOVRELD_ALLOCATORS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/crypto.h> // OPENSSL_cleanse

/**
 * Reports a broken invariant and aborts. Unlike assert() it is kept in
 * release builds (which define NDEBUG): the checks that use it guard memory
 * safety, and going on past them would corrupt the heap.
 */
[[noreturn]] void AssertionFailedAlways(const char* expr, const char* file, int line);
#define KOVRELD_ASSERT_ALWAYS(expr) \
    ((expr) ? static_cast<void>(0) : ::AssertionFailedAlways(#expr, __FILE__, __LINE__))

/**
 * Counts, per memory page, the locked ranges that touch it and asks the
 * Locker to pin a page when its count goes from 0 to 1 and to unpin it when
 * the count returns to 0. Locker needs:
 *   bool Lock(const void* addr, size_t len);
 *   bool Unlock(const void* addr, size_t len);
 * The Locker is a template parameter so tests can substitute one that only
 * records its calls.
 */
template <class Locker>
class LockedPageManagerBase
{
public:
    explicit LockedPageManagerBase(size_t page_size_in)
        : page_size(page_size_in)
    {
        // Page size must be a power of two for the mask arithmetic.
        KOVRELD_ASSERT_ALWAYS(!(page_size & (page_size - 1)));
        page_mask = ~(page_size - 1);
    }

    LockedPageManagerBase(const LockedPageManagerBase&) = delete;
    LockedPageManagerBase& operator=(const LockedPageManagerBase&) = delete;

    /** Record and pin every page touched by [p, p + size). */
    void LockRange(const void* p, size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!size) return;
        const uintptr_t base_addr = reinterpret_cast<uintptr_t>(p);
        const uintptr_t start_page = base_addr & page_mask;
        const uintptr_t end_page = (base_addr + size - 1) & page_mask;
        for (uintptr_t page = start_page; page <= end_page; page += page_size) {
            auto it = histogram.find(page);
            if (it == histogram.end()) {
                // A failed lock is tolerated: the range is still counted so
                // that the matching UnlockRange balances.
                locker.Lock(reinterpret_cast<const void*>(page), page_size);
                histogram.insert(it, std::make_pair(page, 1));
            } else {
                it->second += 1;
            }
            if (page == end_page) break; // no wrap past the top of memory
        }
    }

    /** Release every page touched by [p, p + size); it must have been locked. */
    void UnlockRange(const void* p, size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!size) return;
        const uintptr_t base_addr = reinterpret_cast<uintptr_t>(p);
        const uintptr_t start_page = base_addr & page_mask;
        const uintptr_t end_page = (base_addr + size - 1) & page_mask;
        for (uintptr_t page = start_page; page <= end_page; page += page_size) {
            auto it = histogram.find(page);
            KOVRELD_ASSERT_ALWAYS(it != histogram.end()); // unlocking a range that was never locked
            it->second -= 1;
            if (it->second == 0) {
                locker.Unlock(reinterpret_cast<const void*>(page), page_size);
                histogram.erase(it);
            }
            if (page == end_page) break;
        }
    }

    /** Number of pages currently pinned by this manager. */
    int GetLockedPageCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(histogram.size());
    }

protected:
    Locker locker;

private:
    std::mutex mutex;
    size_t page_size;
    uintptr_t page_mask;
    // page base address -> number of locked ranges touching that page
    std::map<uintptr_t, int> histogram;
};

/** Pins pages with mlock/munlock. Stateless. */
class MemoryPageLocker
{
public:
    bool Lock(const void* addr, size_t len);
    bool Unlock(const void* addr, size_t len);
};

/** The system page size from sysconf, in bytes. */
size_t GetSystemPageSize();

/**
 * The process's one page-locking registry.
 *
 * Reached through Instance(), which constructs it on first use and never
 * destroys it. Secrets held by static objects (constructed or destroyed in
 * any order relative to this manager) can therefore always lock and unlock
 * their pages, including during static destruction at exit.
 */
class LockedPageManager : public LockedPageManagerBase<MemoryPageLocker>
{
public:
    static LockedPageManager& Instance();

private:
    LockedPageManager();
};

/** Pin the pages of a fixed-size secret object (e.g. a 32-byte key). */
template <typename T>
void LockObject(const T& t)
{
    LockedPageManager::Instance().LockRange(static_cast<const void*>(&t), sizeof(T));
}

/** Wipe a fixed-size secret object, then release its pages. */
template <typename T>
void UnlockObject(const T& t)
{
    OPENSSL_cleanse(const_cast<void*>(static_cast<const void*>(&t)), sizeof(T));
    LockedPageManager::Instance().UnlockRange(static_cast<const void*>(&t), sizeof(T));
}

/**
 * Allocator for secrets: memory is pinned (LockRange) while allocated and
 * wiped with zeros, then unpinned, before it goes back to the heap.
 *
 * Base is the allocator that actually provides the memory (std::allocator
 * in the node; tests substitute one that inspects blocks before freeing).
 */
template <typename T, typename Base = std::allocator<T>>
struct secure_allocator : public Base {
    using value_type = T;
    using base_traits = std::allocator_traits<Base>;
    template <typename U>
    struct rebind {
        using other = secure_allocator<U, typename base_traits::template rebind_alloc<U>>;
    };

    secure_allocator() noexcept = default;
    secure_allocator(const secure_allocator&) noexcept = default;
    secure_allocator& operator=(const secure_allocator&) noexcept = default;
    template <typename U, typename B>
    secure_allocator(const secure_allocator<U, B>&) noexcept {}

    T* allocate(std::size_t n)
    {
        T* p = base_traits::allocate(*this, n);
        if (p != nullptr) LockedPageManager::Instance().LockRange(p, sizeof(T) * n);
        return p;
    }

    void deallocate(T* p, std::size_t n)
    {
        if (p != nullptr) {
            OPENSSL_cleanse(p, sizeof(T) * n);
            LockedPageManager::Instance().UnlockRange(p, sizeof(T) * n);
        }
        base_traits::deallocate(*this, p, n);
    }
};

template <typename T, typename B, typename U, typename C>
bool operator==(const secure_allocator<T, B>&, const secure_allocator<U, C>&) noexcept { return true; }
template <typename T, typename B, typename U, typename C>
bool operator!=(const secure_allocator<T, B>&, const secure_allocator<U, C>&) noexcept { return false; }

/**
 * Allocator that only wipes: memory is overwritten with zeros before it is
 * returned to the heap (serialization buffers may carry secrets in transit).
 */
template <typename T, typename Base = std::allocator<T>>
struct zero_after_free_allocator : public Base {
    using value_type = T;
    using base_traits = std::allocator_traits<Base>;
    template <typename U>
    struct rebind {
        using other = zero_after_free_allocator<U, typename base_traits::template rebind_alloc<U>>;
    };

    zero_after_free_allocator() noexcept = default;
    zero_after_free_allocator(const zero_after_free_allocator&) noexcept = default;
    zero_after_free_allocator& operator=(const zero_after_free_allocator&) noexcept = default;
    template <typename U, typename B>
    zero_after_free_allocator(const zero_after_free_allocator<U, B>&) noexcept {}

    T* allocate(std::size_t n) { return base_traits::allocate(*this, n); }

    void deallocate(T* p, std::size_t n)
    {
        if (p != nullptr) OPENSSL_cleanse(p, sizeof(T) * n);
        base_traits::deallocate(*this, p, n);
    }
};

template <typename T, typename B, typename U, typename C>
bool operator==(const zero_after_free_allocator<T, B>&, const zero_after_free_allocator<U, C>&) noexcept { return true; }
template <typename T, typename B, typename U, typename C>
bool operator!=(const zero_after_free_allocator<T, B>&, const zero_after_free_allocator<U, C>&) noexcept { return false; }

#endif // KOVRELD_ALLOCATORS_H
