// Tests of the page-locking registry, LockObject/UnlockObject and the two
// wiping allocators.
#include "allocators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Checks that page locks are counted per page, and that memory is wiped before it is released. The
// registry tests each drive their own TestPageManager with made-up addresses and then read the
// calls its RecordingLocker stored. The LockObject and allocator tests share the process-wide
// LockedPageManager::Instance() instead, so they compare page counts with one taken at the start,
// not with zero. The wiping tests put InspectingAllocator beneath the allocator under test; it
// notes in the static FreedBlocks::log whether a block was all zeros when it came back.
const size_t TEST_PAGE = 4096;

/** Locker that only records its calls; its answer to Lock is configurable. */
struct RecordingLocker {
    // Page addresses in call order. Tests compare whole vectors, so a repeated or reordered call
    // fails too.
    std::vector<uintptr_t> locked;
    std::vector<uintptr_t> unlocked;
    // A refused call is still recorded, so tests can count attempts as well as successes.
    bool fLockSucceeds = true;

    bool Lock(const void* addr, size_t len)
    {
        // The manager must call once per page with the full page size, however short the caller's
        // range is.
        EXPECT_EQ(len, TEST_PAGE);
        locked.push_back(reinterpret_cast<uintptr_t>(addr));
        return fLockSucceeds;
    }
    bool Unlock(const void* addr, size_t len)
    {
        EXPECT_EQ(len, TEST_PAGE);
        unlocked.push_back(reinterpret_cast<uintptr_t>(addr));
        return true;
    }
};

// Fixes the page size, so expected addresses do not depend on the host, and exposes the base's
// locker for inspection.
class TestPageManager : public LockedPageManagerBase<RecordingLocker>
{
public:
    TestPageManager() : LockedPageManagerBase<RecordingLocker>(TEST_PAGE) {}
    RecordingLocker& Locker() { return locker; }
};

// The results are only numbers to the registry and must not be dereferenced.
const void* Addr(uintptr_t a) { return reinterpret_cast<const void*>(a); }

TEST(LockedPageManagerTest, SecretsSharingAPageLockItOnceAndUnlockWithTheLast)
{
    TestPageManager mgr;
    mgr.LockRange(Addr(0x10000), 32);
    // Starts right behind the first secret; 0x10020 rounds down to 0x10000, the same page.
    mgr.LockRange(Addr(0x10020), 32);
    EXPECT_EQ(mgr.GetLockedPageCount(), 1);
    EXPECT_EQ(mgr.Locker().locked, std::vector<uintptr_t>{0x10000});

    mgr.UnlockRange(Addr(0x10000), 32);
    EXPECT_EQ(mgr.GetLockedPageCount(), 1);
    EXPECT_TRUE(mgr.Locker().unlocked.empty());

    mgr.UnlockRange(Addr(0x10020), 32);
    EXPECT_EQ(mgr.GetLockedPageCount(), 0);
    EXPECT_EQ(mgr.Locker().unlocked, std::vector<uintptr_t>{0x10000});
}

TEST(LockedPageManagerTest, RangeTouchesEveryPageItSpans)
{
    struct Case {
        uintptr_t addr;
        size_t size;
        // Expected for both locking and unlocking, in ascending order.
        std::vector<uintptr_t> pages;
    };
    const Case cases[] = {
        {0x10000, 1, {0x10000}},
        {0x10fff, 1, {0x10000}},
        {0x10fff, 2, {0x10000, 0x11000}},           // crosses one boundary
        {0x10000, TEST_PAGE, {0x10000}},            // exactly one page
        {0x10001, TEST_PAGE, {0x10000, 0x11000}},
        {0x10800, 2 * TEST_PAGE, {0x10000, 0x11000, 0x12000}},
        {0x10000, 0, {}},                           // empty range changes nothing
    };
    // The last byte decides: 0x10fff + 2 ends at 0x11000 and adds a page, while 0x10800 + 0x2000
    // ends at 0x127ff and touches three.
    for (const Case& c : cases) {
        // std::hex stays in force, so the size is printed in hex as well: 4096 appears as 1000.
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << "+" << c.size);
        TestPageManager mgr;
        mgr.LockRange(Addr(c.addr), c.size);
        EXPECT_EQ(mgr.Locker().locked, c.pages);
        EXPECT_EQ(mgr.GetLockedPageCount(), static_cast<int>(c.pages.size()));
        mgr.UnlockRange(Addr(c.addr), c.size);
        EXPECT_EQ(mgr.Locker().unlocked, c.pages);
        EXPECT_EQ(mgr.GetLockedPageCount(), 0);
    }
}

TEST(LockedPageManagerTest, OverlappingRangesCountPerPage)
{
    TestPageManager mgr;
    mgr.LockRange(Addr(0x10f00), 0x200); // pages 0x10000 and 0x11000
    mgr.LockRange(Addr(0x11000), 0x10);  // page 0x11000 again
    EXPECT_EQ(mgr.GetLockedPageCount(), 2);

    // Page 0x10000 drops from one user to none and is unlocked; 0x11000 drops from two to one and
    // stays.
    mgr.UnlockRange(Addr(0x10f00), 0x200);
    EXPECT_EQ(mgr.Locker().unlocked, std::vector<uintptr_t>{0x10000});
    EXPECT_EQ(mgr.GetLockedPageCount(), 1);

    mgr.UnlockRange(Addr(0x11000), 0x10);
    // The extra parentheses keep the macro from splitting the list at its comma.
    EXPECT_EQ(mgr.Locker().unlocked, (std::vector<uintptr_t>{0x10000, 0x11000}));
    EXPECT_EQ(mgr.GetLockedPageCount(), 0);
}

TEST(LockedPageManagerTest, FailedLockIsIgnoredAndStillBalanced)
{
    TestPageManager mgr;
    mgr.Locker().fLockSucceeds = false;
    mgr.LockRange(Addr(0x20000), 64);
    // The page is counted although Lock returned false; otherwise the matching UnlockRange would
    // find no entry and abort.
    EXPECT_EQ(mgr.GetLockedPageCount(), 1);
    mgr.LockRange(Addr(0x20040), 64); // counted, no second Lock attempt
    EXPECT_EQ(mgr.Locker().locked.size(), 1u);
    mgr.UnlockRange(Addr(0x20000), 64);
    mgr.UnlockRange(Addr(0x20040), 64);
    EXPECT_EQ(mgr.Locker().unlocked, std::vector<uintptr_t>{0x20000});
    EXPECT_EQ(mgr.GetLockedPageCount(), 0);
}

TEST(LockedPageManagerDeathTest, UnlockingWhatWasNeverLockedAborts)
{
    // This style runs the test binary afresh for the child process instead of continuing from a
    // bare fork.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    TestPageManager mgr;
    // Gives the registry one entry, so the aborts below concern a particular missing page:
    // 0x40000, then 0x31000, where the last byte of the longer range falls.
    mgr.LockRange(Addr(0x30000), 16);
    // Must stop even in release builds, where assert() is compiled out.
    EXPECT_DEATH(mgr.UnlockRange(Addr(0x40000), 16), "it != histogram.end\\(\\)");
    // A range that starts on a locked page but runs onto an unlocked one.
    EXPECT_DEATH(mgr.UnlockRange(Addr(0x30000), TEST_PAGE + 1), "it != histogram.end\\(\\)");
}

TEST(LockedPageManagerDeathTest, PageSizeMustBeAPowerOfTwo)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // 3000 & 2999 is 2992, not zero, so the constructor must abort.
    EXPECT_DEATH(LockedPageManagerBase<RecordingLocker>(3000), "page_size & \\(page_size - 1\\)");
}

TEST(LockedPageManagerTest, ProcessInstanceUsesTheSystemPageSize)
{
    const size_t page = GetSystemPageSize();
    // Zero has to be ruled out first, because 0 & (0 - 1) is 0 and would pass the next check.
    ASSERT_GT(page, 0u);
    EXPECT_EQ(page & (page - 1), 0u);
    EXPECT_EQ(&LockedPageManager::Instance(), &LockedPageManager::Instance());
}

TEST(LockObjectTest, LocksThenWipesAndUnlocks)
{
    // The alignment keeps the object from straddling two pages, so locking it can add at most one
    // page to the count.
    struct alignas(64) Secret {
        unsigned char data[32];
    };
    Secret secret;
    std::fill(std::begin(secret.data), std::end(secret.data), 0xAB);

    LockedPageManager& mgr = LockedPageManager::Instance();
    const int nBefore = mgr.GetLockedPageCount();
    LockObject(secret);
    EXPECT_EQ(mgr.GetLockedPageCount(), nBefore + 1);
    EXPECT_EQ(secret.data[0], 0xAB); // locking does not touch the bytes

    UnlockObject(secret);
    EXPECT_EQ(mgr.GetLockedPageCount(), nBefore);
    EXPECT_TRUE(std::all_of(std::begin(secret.data), std::end(secret.data), [](unsigned char c) { return c == 0; }));
}

// ---------------------------------------------------------------------------
// Allocators: a recording base allocator inspects each block as it is freed.

struct FreedBlocks {
    static std::vector<std::pair<size_t, bool>> log; // (bytes, all zero?)
};
// Uses the default allocator, so the log's own growth is not recorded in it.
std::vector<std::pair<size_t, bool>> FreedBlocks::log;

template <typename T>
struct InspectingAllocator {
    using value_type = T;
    InspectingAllocator() = default;
    // Containers rebind an allocator to other element types, which needs this conversion.
    template <typename U>
    InspectingAllocator(const InspectingAllocator<U>&) {}

    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n)
    {
        const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
        const size_t nBytes = n * sizeof(T);
        // The scan has to come before the release, while the bytes may still be read.
        FreedBlocks::log.emplace_back(nBytes, std::all_of(b, b + nBytes, [](unsigned char c) { return c == 0; }));
        std::allocator<T>().deallocate(p, n);
    }
};
// Instances hold no state, so any of them can free what another allocated.
template <typename T, typename U>
bool operator==(const InspectingAllocator<T>&, const InspectingAllocator<U>&) { return true; }
template <typename T, typename U>
bool operator!=(const InspectingAllocator<T>&, const InspectingAllocator<U>&) { return false; }

template <typename T>
using SecureInspected = secure_allocator<T, InspectingAllocator<T>>;
template <typename T>
using ZeroInspected = zero_after_free_allocator<T, InspectingAllocator<T>>;

// testing::Types accepts types, not templates, so the allocator template is wrapped in one and
// each test picks its element type through the nested alias.
template <template <typename> class Alloc>
struct AllocKind {
    template <typename T>
    using type = Alloc<T>;
};

template <typename Kind>
class WipingAllocatorTest : public testing::Test
{
protected:
    // The log is static and would otherwise carry blocks over from the previous test.
    void SetUp() override { FreedBlocks::log.clear(); }
};
using AllocKinds = testing::Types<AllocKind<SecureInspected>, AllocKind<ZeroInspected>>;
TYPED_TEST_SUITE(WipingAllocatorTest, AllocKinds);

TYPED_TEST(WipingAllocatorTest, EveryReleasedBlockReadsAsZeros)
{
    using ByteAlloc = typename TypeParam::template type<unsigned char>;
    using CharAlloc = typename TypeParam::template type<char>;
    {
        // The fill is nonzero, so a block released without wiping shows up.
        std::vector<unsigned char, ByteAlloc> v(100, 0x5A);
        for (int i = 0; i < 1000; i++) v.push_back(0x5A); // several reallocations
        std::basic_string<char, std::char_traits<char>, CharAlloc> str(200, 'k'); // beyond the in-place buffer
        str.append(300, 'q');
    }
    // Checked after the containers are gone; it also keeps the loop below from passing on an empty
    // log.
    ASSERT_GE(FreedBlocks::log.size(), 3u);
    for (const auto& block : FreedBlocks::log) {
        EXPECT_GT(block.first, 0u);
        EXPECT_TRUE(block.second) << "block of " << block.first << " bytes freed without wiping";
    }
}

TEST(SecureAllocatorTest, PagesStayLockedWhileAllocated)
{
    LockedPageManager& mgr = LockedPageManager::Instance();
    const int nBefore = mgr.GetLockedPageCount();
    {
        const size_t page = GetSystemPageSize();
        // A block of three pages touches three if it starts on a page boundary and four otherwise,
        // hence the lower bound.
        std::vector<unsigned char, secure_allocator<unsigned char>> a(3 * page, 1);
        // At least the three pages fully covered by the block are locked.
        EXPECT_GE(mgr.GetLockedPageCount(), nBefore + 3);
        // This small block may share a page with the first, so the count need not rise.
        std::vector<char, secure_allocator<char>> b(16, 'x');
        EXPECT_GE(mgr.GetLockedPageCount(), nBefore + 3);
    }
    EXPECT_EQ(mgr.GetLockedPageCount(), nBefore);
}

TEST(ZeroAfterFreeAllocatorTest, DoesNotLockPages)
{
    LockedPageManager& mgr = LockedPageManager::Instance();
    const int nBefore = mgr.GetLockedPageCount();
    std::vector<char, zero_after_free_allocator<char>> v(10000, 'z');
    // Read while the vector still holds its block, since a lock released on destruction would go
    // unnoticed later.
    EXPECT_EQ(mgr.GetLockedPageCount(), nBefore);
}

} // namespace
