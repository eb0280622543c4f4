/*
 * Feeds numbered one-value tokens into the sliding key/value cache, so a slot's content tells
 * which token it holds. Single tokens grow the buffer and then either overwrite slots as a ring
 * or, with rewind slack, come back in temporal order; longer chunks restore temporal order and may
 * exceed the maximum size. The result of an update shows what attention would read, while
 * currentKeyValues is compared in temporal order. Expectations build on the updates before them,
 * so the calls can't be reordered.
 */
#include "PellucorZuruvod2/Zuruvod2Attention.h"
#include "PellucorZuruvod2/Zuruvod2SlidingKVCache.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;

Array slidingCacheToken(float t) { return tensor::full({1, 1, 1, 1}, Array(t)); }

std::vector<float> slidingCacheTokens(const Array& keys) { return tensor::reshape(keys, {-1}).toVector<float>(); }

TEST(Zuruvod2SlidingKVCache, RingOrderWithoutRewind) {
  // Room for 4 tokens, none pinned, growth in steps of 2 and no rewind slack: the buffer length
  // goes 2, 2, 4, 4 and stays 4 once the ring wraps.
  Zuruvod2SlidingKVCache cache(4, 0, 2, 0);
  std::vector<int64_t> lengths;
  for (int t = 1; t <= 4; ++t) {
    cache.update(slidingCacheToken(float(t)), slidingCacheToken(float(t)));
    lengths.push_back(cache.bufferLength());
  }
  // Before the fifth token: a one-token mask of window 3, rolled to the ring.
  auto mask = cache.makeMask(1, 3, false);
  ASSERT_EQ(mask.kind, MaskMode::Kind::array);
  // The fifth token will land in slot 0, so a window of 3 covers tokens 5, 4 and 3 in slots 0, 3
  // and 2. Slot 1 still holds token 2 and must be hidden.
  EXPECT_EQ(tensor::asType(mask.arrays[0], tensor::int32).toVector<int32_t>(), (std::vector<int32_t>{1, 0, 1, 1}));
  auto [keys, values] = cache.update(slidingCacheToken(5), slidingCacheToken(5));
  lengths.push_back(cache.bufferLength());
  EXPECT_EQ(lengths, (std::vector<int64_t>{2, 2, 4, 4, 4}));
  EXPECT_EQ(slidingCacheTokens(keys), (std::vector<float>{5, 2, 3, 4})); // slot 0 overwritten, ring order
  ASSERT_TRUE(cache.ringWriteIndex());
  EXPECT_EQ(*cache.ringWriteIndex(), 1);
  EXPECT_EQ(slidingCacheTokens(cache.currentKeyValues()->first), (std::vector<float>{2, 3, 4, 5}));
  auto [ring, keep] = zuruvod2RingState(&cache, keys.shape(2));
  EXPECT_EQ(ring, std::optional<int64_t>(1));
  EXPECT_EQ(keep, 0);
  EXPECT_EQ(cache.debugDescription(), "Zuruvod2SlidingKVCache offset: 5, maxSize: 4, keep: 0, idx: 1, wrapped: true");
  // A multi-token update returns to temporal order: the last 3 old tokens and the new ones.
  auto [after, unused] = cache.update(tensor::reshape(Array(std::vector<float>{6, 7}), {1, 1, 2, 1}),
                                      tensor::reshape(Array(std::vector<float>{6, 7}), {1, 1, 2, 1}));
  EXPECT_EQ(slidingCacheTokens(after), (std::vector<float>{3, 4, 5, 6, 7}));
  EXPECT_FALSE(cache.ringWriteIndex());
}

TEST(Zuruvod2SlidingKVCache, RewindSlack) {
  // Two slots of slack make the buffer 4 + 2 = 6 long. Updates then return the newest four tokens
  // in temporal order instead of a ring.
  Zuruvod2SlidingKVCache cache(4, 0, 2, 2);
  std::vector<std::vector<float>> seen;
  for (int t = 1; t <= 7; ++t) seen.push_back(slidingCacheTokens(cache.update(slidingCacheToken(float(t)), slidingCacheToken(float(t))).first));
  EXPECT_EQ(seen[3], (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(seen[4], (std::vector<float>{2, 3, 4, 5}));
  EXPECT_EQ(seen[6], (std::vector<float>{4, 5, 6, 7}));
  EXPECT_EQ(cache.bufferLength(), 6);
  EXPECT_EQ(cache.maxTrimCount(), 2);
  // After seven tokens the buffer holds 2 to 7. Dropping two moves the index from 6 to 4 and the
  // offset from 7 to 5, leaving a full window of 2 to 5.
  EXPECT_EQ(cache.trim(2), 2);
  EXPECT_EQ(cache.index(), 4);
  EXPECT_EQ(cache.offset(), 5);
  EXPECT_FALSE(cache.wrapped());
  EXPECT_EQ(slidingCacheTokens(cache.state()[0]), (std::vector<float>{2, 3, 4, 5}));
  EXPECT_EQ(slidingCacheTokens(cache.update(slidingCacheToken(6), slidingCacheToken(6)).first), (std::vector<float>{3, 4, 5, 6}));
  EXPECT_EQ(cache.bufferLength(), 6);
}

TEST(Zuruvod2SlidingKVCache, PromptsPinnedTokensAndMetaState) {
  Zuruvod2SlidingKVCache cache(4, 0, 2, 0);
  cache.update(tensor::reshape(tensor::arange(1.0, 11.0), {1, 1, 10, 1}), tensor::zeros({1, 1, 10, 1}));
  EXPECT_EQ(cache.index(), 10);
  EXPECT_EQ(cache.bufferLength(), 10);
  cache.update(tensor::reshape(tensor::arange(11.0, 14.0), {1, 1, 3, 1}), tensor::zeros({1, 1, 3, 1}));
  // The first prompt was stored whole, although it exceeds the maximum of 4. The next chunk trims
  // it to the last 4 - 1 = 3 tokens before appending its own three.
  EXPECT_EQ(slidingCacheTokens(cache.state()[0]), (std::vector<float>{8, 9, 10, 11, 12, 13}));

  // Two pinned tokens survive every wrap.
  Zuruvod2SlidingKVCache pinned(4, 2, 2, 0);
  for (int t = 1; t <= 9; ++t) pinned.update(slidingCacheToken(float(t)), slidingCacheToken(float(t)));
  // Nine tokens less the four held make five evicted: 3 to 7.
  EXPECT_EQ(slidingCacheTokens(pinned.currentKeyValues()->first), (std::vector<float>{1, 2, 8, 9}));
  EXPECT_EQ(pinned.evictedTokenCount(), 5);

  // Meta state: five entries leave the wrapped flag to be derived and no rewind.
  Zuruvod2SlidingKVCache restored(4);
  restored.setMetaState({"0", "4", "2", "3", "+3"});
  EXPECT_EQ(restored.rewindCapacity(), 0);
  EXPECT_EQ(restored.metaState(), (std::vector<std::string>{"0", "4", "2", "3", "3", "modelNative", "false"}));
  // A negative rewind entry is read as no slack.
  restored.setMetaState({"0", "4", "2", "3", "3", "x", "true", "-1"});
  EXPECT_EQ(restored.rewindCapacity(), 0);
  EXPECT_FALSE(restored.currentKeyValues());
  EXPECT_TRUE(restored.state().empty());
  // A malformed state ends the process instead of throwing, hence a death test; the check runs in
  // a child process and leaves this cache as it was.
  EXPECT_DEATH(restored.setMetaState({"0", "4"}), "Invalid Zuruvod2SlidingKVCache metaState");
  // One sign at most, then digits only.
  for (const char* bad : {"+-3", "-+3", "", "3 ", "9223372036854775808"})
    EXPECT_DEATH(restored.setMetaState({"0", "4", "2", "3", bad}), "Invalid Zuruvod2SlidingKVCache metaState") << bad;

  auto copy = std::dynamic_pointer_cast<Zuruvod2SlidingKVCache>(pinned.copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->metaState(), pinned.metaState());
  // The copy must own its buffers: writing token 10 into it may not show up in the cache it came
  // from.
  copy->update(slidingCacheToken(10), slidingCacheToken(10));
  EXPECT_EQ(slidingCacheTokens(pinned.currentKeyValues()->first), (std::vector<float>{1, 2, 8, 9}));
}

} // namespace
} // namespace pellucor
