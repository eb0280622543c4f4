// Random states: seeded reproducibility, shared copies, scoping per thread.
#include "Tensor/RandomState.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace tensor::random;

TEST(RandomState, SameSeedSameSequenceAndCopiesShareIt) {
  RandomState a(42), b(42), other(43);
  std::vector<KeyWords> fromA, fromB;
  for (int i = 0; i < 5; ++i) {
    fromA.push_back(a.nextKey());
    fromB.push_back(b.nextKey());
  }
  EXPECT_EQ(fromA, fromB);
  EXPECT_NE(other.nextKey(), fromA[0]);
  std::set<std::pair<uint32_t, uint32_t>> distinct;
  for (KeyWords k : fromA) distinct.insert({k.k0, k.k1});
  EXPECT_EQ(distinct.size(), fromA.size());

  // A copy continues the sequence instead of restarting it.
  RandomState fresh(42);
  RandomState copy = fresh;
  EXPECT_TRUE(copy.sharesStateWith(fresh));
  EXPECT_EQ(fresh.nextKey(), fromA[0]);
  EXPECT_EQ(copy.nextKey(), fromA[1]);
  EXPECT_EQ(fresh.nextKey(), fromA[2]);

  // Unseeded states differ from each other.
  EXPECT_NE(RandomState().currentKey(), RandomState().currentKey());
}

TEST(RandomState, WithRandomStateScopesTheKeySourcePerThread) {
  RandomState outer(1), inner(2);
  EXPECT_TRUE(currentRandomState().sharesStateWith(defaultRandomState()));
  int result = withRandomState(outer, [&] {
    EXPECT_TRUE(currentRandomState().sharesStateWith(outer));
    withRandomState(inner, [&] { EXPECT_TRUE(currentRandomState().sharesStateWith(inner)); });
    EXPECT_TRUE(currentRandomState().sharesStateWith(outer));
    // Another thread is not affected by this thread's scope.
    bool otherUsesDefault = false;
    std::thread([&] { otherUsesDefault = currentRandomState().sharesStateWith(defaultRandomState()); }).join();
    EXPECT_TRUE(otherUsesDefault);
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(currentRandomState().sharesStateWith(defaultRandomState()));
  // The scope is left on an exception too.
  EXPECT_THROW(withRandomState(outer, [] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_TRUE(currentRandomState().sharesStateWith(defaultRandomState()));
}

TEST(RandomState, SeedingTheDefaultStateReproducesItsDraws) {
  seed(99);
  KeyWords first = defaultRandomState().nextKey();
  seed(99);
  EXPECT_EQ(defaultRandomState().nextKey(), first);
}
