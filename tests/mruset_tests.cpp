// Tests of the set bounded to its most recent insertions.
#include "mruset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <vector>

namespace {

std::vector<int> Contents(const mruset<int>& s)
{
    return std::vector<int>(s.begin(), s.end());
}

} // namespace

TEST(MrusetTest, EvictsTheOldestInsertion)
{
    mruset<int> s(3);
    for (int k : {1, 2, 3, 4}) {
        auto ret = s.insert(k);
        EXPECT_TRUE(ret.second);
        ASSERT_NE(s.end(), ret.first);
        EXPECT_EQ(k, *ret.first);
    }
    EXPECT_EQ((std::vector<int>{2, 3, 4}), Contents(s));

    // Re-inserting a present key changes nothing, not even its age.
    auto again = s.insert(2);
    EXPECT_FALSE(again.second);
    EXPECT_EQ(2, *again.first);
    EXPECT_EQ((std::vector<int>{2, 3, 4}), Contents(s));

    s.insert(5);
    EXPECT_EQ((std::vector<int>{3, 4, 5}), Contents(s));
    EXPECT_EQ(0u, s.count(2));
    EXPECT_EQ(s.end(), s.find(2));
    EXPECT_EQ(1u, s.count(5));
}

TEST(MrusetTest, ChangingTheBound)
{
    mruset<int> s(3);
    for (int k : {2, 3, 4}) s.insert(k);

    EXPECT_EQ(2u, s.max_size(2));
    EXPECT_EQ(2u, s.max_size());
    EXPECT_EQ((std::vector<int>{3, 4}), Contents(s));
    s.insert(1); // the new bound holds: 3 goes
    EXPECT_EQ((std::vector<int>{1, 4}), Contents(s));

    // A larger bound keeps everything.
    s.max_size(10);
    EXPECT_EQ((std::vector<int>{1, 4}), Contents(s));

    // 0 means unbounded: nothing is removed, then or later.
    EXPECT_EQ(0u, s.max_size(0));
    for (int k = 100; k < 200; k++) s.insert(k);
    EXPECT_EQ(102u, s.size());
    EXPECT_EQ(1u, s.count(4));

    // Bounding again forgets the oldest insertions first (4, then 1, ...).
    s.max_size(100);
    EXPECT_EQ(100u, s.size());
    EXPECT_EQ(0u, s.count(4));
    EXPECT_EQ(0u, s.count(1));
    EXPECT_EQ(1u, s.count(100));
}

TEST(MrusetTest, ClearForgetsTheAgeOrderToo)
{
    mruset<int> s(2);
    s.insert(1);
    s.insert(2);
    s.clear();
    EXPECT_TRUE(s.empty());
    // Stale age entries would evict these as soon as they arrive.
    s.insert(1);
    s.insert(2);
    EXPECT_EQ((std::vector<int>{1, 2}), Contents(s));
    s.insert(3);
    EXPECT_EQ((std::vector<int>{2, 3}), Contents(s));
}

// Random operations against a plain model: the set always holds the newest
// distinct first insertions, never more than the bound.
TEST(MrusetTest, MatchesModelUnderRandomOperations)
{
    std::mt19937 rng(12345);
    mruset<int> s(8);
    std::deque<int> model; // keys oldest first
    size_t nMax = 8;
    for (int step = 0; step < 20000; step++) {
        unsigned op = rng() % 100;
        if (op < 90) {
            int k = static_cast<int>(rng() % 40);
            bool fNew = std::find(model.begin(), model.end(), k) == model.end();
            EXPECT_EQ(fNew, s.insert(k).second);
            if (fNew) {
                if (nMax && model.size() >= nMax) model.pop_front();
                model.push_back(k);
            }
        } else if (op < 98) {
            nMax = rng() % 12; // includes 0 (unbounded)
            s.max_size(nMax);
            if (nMax)
                while (model.size() > nMax) model.pop_front();
        } else {
            s.clear();
            model.clear();
        }
        ASSERT_EQ(std::set<int>(model.begin(), model.end()), std::set<int>(s.begin(), s.end()))
            << "step " << step;
        if (nMax) {
            ASSERT_LE(s.size(), nMax);
        }
    }
}
