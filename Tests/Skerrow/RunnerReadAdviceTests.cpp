// The decode step's read-advice policy: parsing, bounded and adaptive decisions, pauses, counters.
#include <gtest/gtest.h>

#include "Skerrow/Runtime/Inference/ReadAdvicePolicy.h"

namespace skerrow::testing {
namespace {

using M = RDAdvicePolicyMode;

// Exercises the policy that decides, per layer and position, whether read advice is issued or
// skipped. Results of earlier calls are fed back through update(), where a slow one pauses advice
// for a while, and adviseLayer() joins the decision, the call and the running totals. The result
// fields are, in order, misses, failures, calls, bytes, skipped and nanoseconds.
ExpertIOAdviceResult call(uint64_t nanos, int64_t misses = 2) { return {misses, 0, 1, 4096, 0, nanos}; }

// Matching ignores case but does not trim: " bounded" with its leading space falls back to the
// default, as unknown words do.
TEST(ReadAdvicePolicy, LenientParsing) {
  struct Case {
    std::optional<std::string> text;
    M mode;
  } cases[] = {{std::nullopt, M::defaultMode}, {"default", M::defaultMode}, {"BoUnDeD", M::bounded},
               {" bounded", M::defaultMode},   {"NONE", M::off},            {"disabled", M::off},
               {"adaptive", M::adaptive},     {"weird", M::defaultMode}};
  for (const Case& c : cases) EXPECT_EQ(parseRDAdvicePolicyModeLenient(c.text), c.mode) << c.text.value_or("<absent>");
}

TEST(ReadAdvicePolicy, BoundedMissCapAndSlowCallPause) {
  ReadAdvicePolicy p(M::bounded);
  // The cap of 12 misses is inclusive; 13 is the first count skipped, and the result then reports
  // those 13 as skipped with no calls made.
  EXPECT_FALSE(p.shouldSkip(0, 12, 100, true));
  auto skip = p.shouldSkip(0, 13, 100, true);
  ASSERT_TRUE(skip);
  EXPECT_EQ(*skip, (ExpertIOAdviceResult{13, 0, 0, 100, 13, 0}));
  p.update(call(250000), 5);
  EXPECT_FALSE(p.shouldSkip(5, 1, 1, true));
  // The pause needs more than 250000 ns. Set at position 5, it covers 5 and 6 and ends at 7.
  p.update(call(250001), 5);
  EXPECT_TRUE(p.shouldSkip(5, 1, 1, true));
  EXPECT_TRUE(p.shouldSkip(6, 1, 1, true));
  EXPECT_FALSE(p.shouldSkip(7, 1, 1, true));
  p.update(call(250001), 7);
  p.resetState();
  EXPECT_FALSE(p.shouldSkip(7, 1, 1, true));
}

TEST(ReadAdvicePolicy, AdaptiveBudgetPerPosition) {
  ReadAdvicePolicy p(M::adaptive);
  const uint64_t cap = RDAdviceAdaptivePolicyConfig::conservative().byteCap;
  EXPECT_FALSE(p.shouldSkip(3, 4, cap - 10, true));
  // cap - 10 + 11 is one byte over the cap; a total equal to the cap is not tested here.
  EXPECT_TRUE(p.shouldSkip(3, 4, 11, true));  // total now above the cap
  EXPECT_TRUE(p.shouldSkip(3, 4, 0, true));   // skipped estimates still count
  EXPECT_FALSE(p.shouldSkip(4, 4, 11, true));  // a new position starts from 0
  EXPECT_TRUE(p.shouldSkip(4, 13, 1, true));
  EXPECT_TRUE(p.shouldSkip(4, 1, 1, false));
  EXPECT_TRUE(p.shouldSkip(9, 1, UINT64_MAX, true));
  EXPECT_TRUE(p.shouldSkip(9, 1, 2, true));  // the total saturates instead of wrapping under the cap

  p.update(call(999999), 10);
  EXPECT_EQ(p.adaptiveState().recentSlowCallNanos, 999999u);
  EXPECT_FALSE(p.shouldSkip(10, 1, 1, true));
  // The adaptive threshold is inclusive at 1000000 ns, and the pause covers just the position it
  // was set at, so 11 runs again.
  p.update(call(1000000), 10);
  EXPECT_TRUE(p.shouldSkip(10, 1, 1, true));
  EXPECT_FALSE(p.shouldSkip(11, 1, 1, true));
}

TEST(ReadAdvicePolicy, AdviseLayerOrderAndCounters) {
  int estimates = 0, advised = 0;
  auto estimate = [&] { ++estimates; return uint64_t(1000); };
  auto advise = [&] { ++advised; return ExpertIOAdviceResult{3, 1, 2, 3000, 0, 10}; };

  ReadAdvicePolicy off(M::off);
  off.adviseLayer(0, 3, estimate, advise);
  EXPECT_EQ(estimates + advised, 0);
  EXPECT_EQ(off.totalCalls() + off.totalBytes() + off.totalSkipped(), 0u);

  ReadAdvicePolicy bounded(M::bounded);
  bounded.adviseLayer(0, 3, estimate, advise);
  // 20 misses exceed the cap, so advise is not run, but the estimate is still needed: its 1000
  // bytes go into the skipped result and from there into totalBytes.
  bounded.adviseLayer(0, 20, estimate, advise);
  EXPECT_EQ(estimates, 2);
  EXPECT_EQ(advised, 1);
  EXPECT_EQ(bounded.totalCalls(), 2u);
  EXPECT_EQ(bounded.totalFailures(), 1u);
  EXPECT_EQ(bounded.totalSkipped(), 20u);
  EXPECT_EQ(bounded.totalBytes(), 3000u + 1000u);
}

} // namespace
} // namespace skerrow::testing
