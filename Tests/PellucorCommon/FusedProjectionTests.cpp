// Merging quantized input projections: the merged product equals the separate ones, the views
// cover the right rows, ineligible sets are refused once, and a failing install is undone.
#include "PellucorCommon/FusedQuantizedLinear.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;
using tensor::nn::QuantizedLinear;

// Both sides are cast to float32 first, so results of different types can be compared.
float maxDiff(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::subtract(a.asType(tensor::float32), b.asType(tensor::float32)))).item<float>();
}

// The layers share 64 inputs, so their rows can be stacked; an empty Array stands for no bias.
QuantizedLinearPtr layer(int64_t out, int bits = 4, int group = 32, bool bias = false) {
  Array w = tensor::multiply(tensor::random::normal({out, 64}), Array(0.2f));
  return std::make_shared<QuantizedLinear>(w, bias ? tensor::zeros({out}) : Array(), group, bits);
}

TEST(FusedProjections, MergedProductEqualsTheSeparateOnes) {
  tensor::random::seed(31);
  std::vector<QuantizedLinearPtr> sources{layer(48), layer(16), layer(8), layer(8)};
  auto merged = fuseQuantizedLinearProjections(sources);
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->sourceViews.size(), 4u);
  Array x = tensor::random::normal({2, 3, 64});
  Array all = (*merged->fused)(x);
  // The outputs add up: 48 + 16 + 8 + 8 = 80.
  EXPECT_EQ(all.shape(), (tensor::Shape{2, 3, 80}));
  std::vector<Array> separate;
  for (size_t i = 0; i < sources.size(); ++i) {
    separate.push_back((*sources[i])(x));
    EXPECT_LT(maxDiff((*merged->sourceViews[i])(x), separate.back()), 1e-6f);
  }
  // Rows keep the order of the sources, so the second layer's outputs are at 48 to 63 of the last
  // axis.
  EXPECT_LT(maxDiff(all, tensor::concatenate(separate, -1)), 1e-5f);
  // Each row packs 64 weights of 4 bits, 256 bits in all, into 8 elements of 32 bits.
  EXPECT_EQ(merged->sourceViews[2]->weight.shape(), (tensor::Shape{8, 8}));
}

TEST(FusedProjections, IneligibleSetsAreNotMerged) {
  tensor::random::seed(32);
  auto plain = layer(8);
  struct Case {
    const char* name;
    std::vector<QuantizedLinearPtr> set;
  };
  const Case cases[] = {
      {"single", {layer(8)}},
      {"bias", {layer(8), layer(8, 4, 32, true)}},
      {"bits", {layer(8, 4), layer(8, 8)}},
      {"group", {layer(8, 4, 32), layer(8, 4, 64)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(fuseQuantizedLinearProjections(c.set));
    FusedQuantizedLinearProjectionCache cache;
    int installs = 0;
    EXPECT_FALSE(cache.prepare(true, c.set, [&](const auto&) { ++installs; }));
    // This pair would merge in a new cache, so the refusal shows that the cache remembers the
    // earlier ineligible set.
    EXPECT_FALSE(cache.prepare(true, {plain, layer(8)}, [&](const auto&) { ++installs; })); // stays ineligible
    EXPECT_EQ(installs, 0);
    EXPECT_FALSE(cache.isPrepared());
  }
}

TEST(FusedProjections, CacheInstallsOnceAndRollsBackAFailedInstall) {
  tensor::random::seed(33);
  std::vector<QuantizedLinearPtr> sources{layer(16), layer(8)}, installed = sources;
  auto install = [&](const std::vector<QuantizedLinearPtr>& views) { installed = views; };
  FusedQuantizedLinearProjectionCache cache;
  // Being switched off is not remembered as ineligible: the next call, with the switch on,
  // succeeds.
  EXPECT_FALSE(cache.prepare(false, sources, install));
  EXPECT_TRUE(cache.prepare(true, sources, install));
  EXPECT_TRUE(cache.isPrepared());
  // Pointers are compared here, which shows that a view has taken the place of the source layer.
  EXPECT_NE(installed[0], sources[0]);
  auto fused = cache.fused();
  EXPECT_TRUE(cache.prepare(true, sources, install));
  EXPECT_EQ(cache.fused(), fused); // no second merge
  cache.invalidate();
  EXPECT_FALSE(cache.isPrepared());
  EXPECT_TRUE(cache.prepare(true, sources, install));
  // Invalidating drops the merged layer, so the same sources are merged afresh into another
  // object.
  EXPECT_NE(cache.fused(), fused);

  FusedQuantizedLinearProjectionCache failing;
  installed = sources;
  int calls = 0;
  try {
    failing.prepare(true, sources, [&](const std::vector<QuantizedLinearPtr>& views) {
      // Only the first call throws, so a later call of the same callback can put the original
      // layers back.
      if (++calls == 1) throw std::runtime_error("slot refused");
      installed = views;
    });
    ADD_FAILURE();
  } catch (const FusedQuantizedLinearPreparationError& e) {
    EXPECT_STREQ(e.what(), "unable to install fused projection views (slot refused); the original projections were "
                           "restored");
  }
  // Equality of these vectors means the very same layer objects, not copies with equal weights.
  EXPECT_EQ(installed, sources);
  EXPECT_FALSE(failing.isPrepared());
  // The callback passed here works, so the refusal comes from the earlier failure alone.
  EXPECT_FALSE(failing.prepare(true, sources, install)); // ineligible from now on
}

TEST(FusedProjections, EnvironmentSwitch) {
  // A null pointer, which is what getenv gives for an unset variable, leaves the feature on.
  EXPECT_TRUE(parseFourGDNSetting(nullptr));
  EXPECT_FALSE(parseFourGDNSetting(" Off\n"));
  EXPECT_FALSE(parseFourGDNSetting("\u00A0off\u3000")); // no-break and ideographic spaces are white space too
  EXPECT_FALSE(parseFourGDNSetting("0"));
  EXPECT_FALSE(parseFourGDNSetting("FALSE"));
  // Not every negative word switches it off: "no" and "disabled" count as on.
  EXPECT_TRUE(parseFourGDNSetting("no"));
  EXPECT_TRUE(parseFourGDNSetting("disabled"));
}

} // namespace
} // namespace pellucor
