/*
 * Checks a cache that holds entries in two generations, current and previous, and forgets a whole
 * generation at a time. A new key that finds current full makes current the previous generation
 * and drops the old previous one. Note that insert takes the value first and the key second.
 */
#include "Rendering/TwoGenerationCache.h"

#include <gtest/gtest.h>

#include <string>

using brindle::TwoGenerationCache;

TEST(TwoGenerationCache, TurnsOverWhenCurrentIsFullAndDropsTheOldestGeneration) {
    TwoGenerationCache<int, std::string> cache(300);
    for (int i = 0; i < 300; ++i) cache.insert(std::to_string(i), i);
    EXPECT_EQ(cache.currentCount(), 300u);
    EXPECT_EQ(cache.previousCount(), 0u);
    cache.insert("300", 300);
    EXPECT_EQ(cache.currentCount(), 1u);
    EXPECT_EQ(cache.previousCount(), 300u);
    // Keys 301 to 599 fill current, and 600 turns it over, leaving 300 to 599 in previous and
    // dropping 0 to 299.
    for (int i = 301; i < 601; ++i) cache.insert(std::to_string(i), i);
    for (int i = 0; i < 300; ++i) EXPECT_FALSE(cache.value(i)) << i;
    EXPECT_EQ(cache.value(300), "300");
}

TEST(TwoGenerationCache, HitInPreviousIsCarriedOver) {
    TwoGenerationCache<int, int> cache(3);
    for (int i = 0; i < 4; ++i) cache.insert(i * 10, i); // 0,1,2 -> previous; 3 current
    EXPECT_TRUE(cache.previousContains(1));
    EXPECT_EQ(cache.value(1), 10);
    EXPECT_TRUE(cache.currentContains(1));
    EXPECT_FALSE(cache.previousContains(1));
    EXPECT_EQ(cache.value(1), 10);
    // Keys 3 and 1: the second lookup found 1 in current and added nothing.
    EXPECT_EQ(cache.currentCount(), 2u);
}

TEST(TwoGenerationCache, HitInPreviousWhileCurrentIsFullTurnsOverFirst) {
    TwoGenerationCache<int, int> cache(2);
    cache.insert(0, 0);
    cache.insert(1, 1);
    cache.insert(2, 2); // previous {0,1}, current {2}
    cache.insert(3, 3); // current {2,3} full
    // Carrying 0 over needs room, so {2,3} becomes previous and 0 starts a new current. Its value
    // has to survive the drop of the generation it was found in.
    EXPECT_EQ(cache.value(0), 0);
    EXPECT_EQ(cache.currentCount(), 1u);
    EXPECT_TRUE(cache.currentContains(0));
    EXPECT_TRUE(cache.previousContains(2));
    EXPECT_TRUE(cache.previousContains(3));
    EXPECT_FALSE(cache.value(1)); // the rest of the old previous generation is gone
}

TEST(TwoGenerationCache, ReplacingAndMissesNeverTurnOver) {
    TwoGenerationCache<int, int> cache(2);
    cache.insert(1, 1);
    cache.insert(2, 2);
    // The key is already in current, so no room is needed.
    cache.insert(20, 2); // replace while full
    EXPECT_EQ(cache.currentCount(), 2u);
    EXPECT_EQ(cache.previousCount(), 0u);
    EXPECT_EQ(cache.value(2), 20);
    EXPECT_FALSE(cache.value(99));
    EXPECT_EQ(cache.currentCount(), 2u);
    // a key living in previous gets its new value in current; the old one is never seen again
    cache.insert(3, 3); // turnover: previous {1,2}
    cache.insert(100, 1);
    EXPECT_FALSE(cache.previousContains(1));
    EXPECT_EQ(cache.value(1), 100);
}
