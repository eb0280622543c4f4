/*
 * Checks the streaming settings and the streaming error type as plain values, with no model, shard
 * or read involved. The settings are tested for clamping, path resolution, defaults and conversion
 * from an application record, then for the rule that turns one slot count into a count for each
 * layer. The slot test changes a single text configuration step by step, so its later expectations
 * depend on the assignments before them. The error test pins exact messages and shows that
 * equality looks at the kind and its details.
 */
#include "PellucorZuruvod2/Streaming/Zuruvod2StreamingConfig.h"
#include "PellucorZuruvod2/Zuruvod2StreamingError.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pellucor;

namespace {

// `fromApp` accepts this local type, so it relies on the member names and not on a particular
// class. The test fills it by position, so the member order matters too.
struct StreamingConfigAppConfig { // the application's record has these members
  std::filesystem::path modelDirectory;
  int64_t expertCacheSlots = 16;
  int64_t prefillChunkSize = 512;
  int64_t maxConcurrentReads = 8;
  bool loopWeightedSlots = true;
  bool bypassPageCache = false;
};

TEST(Zuruvod2StreamingConfig, ClampsCountsAndResolvesTheDirectory) {
  // Chunk size 0 and read count -3 are both raised to 1, and the dot segments are resolved out of
  // the path.
  Zuruvod2StreamingConfig a("/models/z/./x/../m", 16, Zuruvod2EvictionPolicy::sharedSLRU, 0, -3);
  EXPECT_EQ(a.prefillChunkSize(), 1);
  EXPECT_EQ(a.maxConcurrentReads(), 1);
  EXPECT_EQ(a.modelDirectory(), std::filesystem::path("/models/z/m"));
  // Equality compares the values after clamping and resolving, so the trailing slash and the
  // different raw counts make no difference.
  EXPECT_EQ(a, Zuruvod2StreamingConfig("/models/z/m/", 16, Zuruvod2EvictionPolicy::sharedSLRU, 1, 1));
  Zuruvod2StreamingConfig b("/m", 8);
  EXPECT_EQ(b.prefillChunkSize(), 512);
  EXPECT_EQ(b.maxConcurrentReads(), 8);
  EXPECT_TRUE(b.loopWeightedSlots());
  EXPECT_FALSE(b.bypassPageCache());
  EXPECT_EQ(b.evictionPolicy(), Zuruvod2EvictionPolicy::sharedSLRU);
  EXPECT_NE(b, Zuruvod2StreamingConfig("/m", 16));

  StreamingConfigAppConfig app{"/models/q/../z", 24, 0, 2, false, true};
  auto c = Zuruvod2StreamingConfig::fromApp(app);
  EXPECT_EQ(c.modelDirectory(), std::filesystem::path("/models/z"));
  EXPECT_EQ(c.expertCacheSlots(), 24);
  EXPECT_EQ(c.prefillChunkSize(), 1);
  EXPECT_EQ(c.maxConcurrentReads(), 2);
  EXPECT_FALSE(c.loopWeightedSlots());
  EXPECT_TRUE(c.bypassPageCache());
}

TEST(Zuruvod2StreamingConfig, PolicyRawValuesRoundTrip) {
  for (auto p : {Zuruvod2EvictionPolicy::sharedLRU, Zuruvod2EvictionPolicy::sharedSLRU,
                 Zuruvod2EvictionPolicy::perPassLRU})
    EXPECT_EQ(zuruvod2EvictionPolicyFromRawValue(zuruvod2EvictionPolicyRawValue(p)), p);
  EXPECT_EQ(zuruvod2EvictionPolicyRawValue(Zuruvod2EvictionPolicy::sharedSLRU), "sharedSLRU");
  // Matching is case-sensitive, and an unknown name gives an empty result instead of a default
  // policy.
  EXPECT_FALSE(zuruvod2EvictionPolicyFromRawValue("SharedSLRU"));
  EXPECT_FALSE(zuruvod2EvictionPolicyFromRawValue(""));
}

// The rule under test: layers in the loop get the requested slots and the others half, each then
// limited to the number of experts and finally raised to the experts per token.
TEST(Zuruvod2StreamingConfig, SlotsPerLayer) {
  Zuruvod2TextConfiguration t;
  t.hiddenLayers = 16;
  t.experts = 64;
  t.expertsPerToken = 4;
  // The loop covers layers 4 to 11; its end, 12, is exclusive.
  t.loop = Zuruvod2LoopConfiguration{4, 12, 2, 0};
  auto s = Zuruvod2StreamingConfig::slotsPerLayer(t, 16, true);
  ASSERT_EQ(s.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s[size_t(i)], i >= 4 && i < 12 ? 16 : 8) << i;
  for (auto v : Zuruvod2StreamingConfig::slotsPerLayer(t, 16, false)) EXPECT_EQ(v, 16);
  // Zero is raised to 4, since each token is routed to four experts.
  for (auto v : Zuruvod2StreamingConfig::slotsPerLayer(t, 0, true)) EXPECT_EQ(v, 4);
  // Both 1000 and its half, 500, exceed the 64 experts, so every layer stops at 64.
  for (auto v : Zuruvod2StreamingConfig::slotsPerLayer(t, 1000, true)) EXPECT_EQ(v, 64);
  // Half of 9 rounds down to 4 outside the loop, which just meets the four experts per token.
  s = Zuruvod2StreamingConfig::slotsPerLayer(t, 9, true);
  EXPECT_EQ(s[0], 4);
  EXPECT_EQ(s[4], 9);
  // Now the half, 4, is below the six experts per token and is raised to 6.
  t.expertsPerToken = 6;
  s = Zuruvod2StreamingConfig::slotsPerLayer(t, 9, true);
  EXPECT_EQ(s[0], 6);
  t.expertsPerToken = 80; // more than the experts: k wins
  EXPECT_EQ(Zuruvod2StreamingConfig::slotsPerLayer(t, 1000, true)[0], 80);
  t.expertsPerToken = 4;
  // Without a loop nothing is weighted, so the flag has no effect and all layers get the full 10.
  t.loop.reset();
  for (auto v : Zuruvod2StreamingConfig::slotsPerLayer(t, 10, true)) EXPECT_EQ(v, 10);
  t.hiddenLayers = 0;
  EXPECT_TRUE(Zuruvod2StreamingConfig::slotsPerLayer(t, 10, true).empty());
  t.hiddenLayers = 4;
  // A loop that starts at 3 and ends at 1 is rejected with an exception, not treated as empty.
  t.loop = Zuruvod2LoopConfiguration{3, 1, 2, 0};
  EXPECT_THROW(Zuruvod2StreamingConfig::slotsPerLayer(t, 10, true), Zuruvod2StreamingError);
}

TEST(Zuruvod2StreamingError, DescriptionsAndEquality) {
  auto io = Zuruvod2StreamingError::ioError("closed-layer-cache", 9);
  // The expected text calls `strerror` because its wording differs between platforms.
  EXPECT_EQ(std::string(io.what()),
            std::string("SSD read failed for closed-layer-cache (errno 9): ") + std::strerror(9));
  EXPECT_EQ(std::string(Zuruvod2StreamingError::unexpectedResidentExperts(3).what()),
            "Fail-closed guard: 3 resident expert tensor(s) bypassed excludedCheckpointNamespaces.");
  EXPECT_STREQ(Zuruvod2StreamingError::zeroCopyAliasingFailed().what(),
               "Zero-copy buffer aliasing check failed.");
  EXPECT_STREQ(Zuruvod2StreamingError::shortRead("x").what(),
               "Unexpected EOF while reading expert weights from SSD: x");
  EXPECT_EQ(io, Zuruvod2StreamingError::ioError("closed-layer-cache", 9));
  // The same kind and name with another errno is a different error; below, the same text under
  // another kind is too.
  EXPECT_FALSE(io == Zuruvod2StreamingError::ioError("closed-layer-cache", 5));
  EXPECT_FALSE(Zuruvod2StreamingError::shortRead("a") == Zuruvod2StreamingError::invalidConfiguration("a"));
}

} // namespace
