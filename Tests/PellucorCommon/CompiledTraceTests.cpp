// Compiled traces bound to their module, decode segments of a hybrid stack, and the hybrid
// attention schedule read from a configuration.
#include "PellucorCommon/CompiledDecodeSegment.h"
#include "PellucorCommon/HybridAttentionSchedule.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Linear.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::Array;

// A module that also owns its traces: the cache is a member, so the pointers handed out here live
// exactly as long as the object does.
class Owner : public tensor::nn::Module, public CompiledTraceOwner {
public:
  Owner()
      : proj(std::make_shared<tensor::nn::Linear>(4, 4, false)),
        segments(2, [](Owner& o, int) { return std::vector<tensor::nn::ModulePtr>{o.proj}; },
                 [](const std::vector<Array>& in, Owner& o, int i) {
                   // Adding the index makes the two results differ: segment 1 gives proj(x) + 1
                   // and segment 0 gives proj(x), so a trace kept under the wrong index would
                   // show.
                   return std::vector<Array>{tensor::add((*o.proj)(in[0]), Array(float(i)))};
                 }) {
    registerModule("proj", proj);
  }
  std::vector<CompiledTraceInvalidating*> compiledTraces() override { return {&segments}; }
  std::shared_ptr<tensor::nn::Linear> proj;
  CompiledDecodeSegmentCache<Owner> segments;
};

class Parent : public tensor::nn::Module {
public:
  // Holds no traces itself, so invalidating through it works only if the walk reaches registered
  // children.
  Parent() : child(std::make_shared<Owner>()) { registerModule("child", child); }
  std::shared_ptr<Owner> child;
};

TEST(CompiledTrace, CompilesOnFirstUseAndAgainAfterInvalidation) {
  auto model = std::make_shared<Parent>();
  Owner& owner = *model->child;
  Array x = tensor::ones({1, 4});
  EXPECT_EQ(owner.segments.compiledCount(), 0);
  // Only index 1 of the two segments is compiled here; index 0 waits for its own first call, which
  // is why the count goes to 1 and then to 2.
  Array first = owner.segments({x}, 1, owner).front();
  EXPECT_EQ(owner.segments.compiledCount(), 1);
  EXPECT_TRUE(tensor::allClose(first, tensor::add(owner.proj->operator()(x), Array(1.0f))));
  owner.segments({x}, 0, owner);
  EXPECT_EQ(owner.segments.compiledCount(), 2);
  invalidateCompiledTraces(*model);
  EXPECT_EQ(owner.segments.compiledCount(), 0);
  // The body reads the owner's current layers after a swap.
  owner.proj = std::make_shared<tensor::nn::Linear>(tensor::zeros({4, 4}));
  // Zero weights give 0 and the index adds 1, so a result of ones shows that the new layer is
  // read.
  EXPECT_TRUE(tensor::allClose(owner.segments({x}, 1, owner).front(), tensor::ones({1, 4})));

  CompiledTrace<Owner> single([](Owner&) { return std::vector<tensor::nn::ModulePtr>{}; },
                              [](const std::vector<Array>& in, Owner&) { return std::vector<Array>{tensor::negative(in[0])}; });
  EXPECT_FALSE(single.isCompiled());
  EXPECT_TRUE(tensor::allClose(single(x, owner), tensor::negative(x)));
  EXPECT_TRUE(single.isCompiled());
  single.invalidate();
  EXPECT_FALSE(single.isCompiled());
}

TEST(CompiledTrace, SegmentSchedule) {
  using S = CompiledDecodeSegment;
  // A false layer is a boundary shared by two segments: layer 3 closes the first segment and opens
  // the last, which then has no layers between.
  EXPECT_EQ(S::schedule({true, true, true, false}),
            (std::vector<S>{{std::nullopt, {0, 1, 2}, 3}, {3, {}, std::nullopt}}));
  EXPECT_EQ(S::schedule({false, true}), (std::vector<S>{{std::nullopt, {}, 0}, {0, {1}, std::nullopt}}));
  EXPECT_EQ(S::schedule({true, true}), (std::vector<S>{{std::nullopt, {0, 1}, std::nullopt}}));
  // Two boundary layers cut the stack into three segments, even though nothing lies between them.
  EXPECT_EQ(S::schedule({false, false}).size(), 3u);
  S first{std::nullopt, {0, 1, 2}, 3}, later{3, {4, 5, 6}, 7};
  EXPECT_EQ(first.stateInputOffset(), 1);
  // An opening boundary layer moves the state inputs back from 1 to 3.
  EXPECT_EQ(later.stateInputOffset(), 3);
  EXPECT_EQ(later.attentionOutputOffset(), 7);
  EXPECT_EQ(later.layerIndices(), (std::vector<int>{3, 4, 5, 6, 7}));
}

TEST(CompiledTrace, HybridSchedule) {
  HybridAttentionSchedule every4(48, 4, std::nullopt);
  ASSERT_EQ(every4.layerTypes.size(), 48u);
  // The index counts from 0, so the full layers are 3, 7 and so on up to 47, which is 12 of the
  // 48.
  for (size_t i = 0; i < 48; ++i)
    EXPECT_EQ(every4.layerTypes[i], (i + 1) % 4 == 0 ? "full_attention" : "linear_attention");
  EXPECT_TRUE(HybridAttentionSchedule(0, 4, std::nullopt).layerTypes.empty());
  std::vector<std::string> explicitTypes{"full_attention", "linear_attention"};
  // An interval of 0 passes here because the explicit list replaces it; without a list the same 0
  // is refused below.
  EXPECT_EQ(HybridAttentionSchedule(2, 0, explicitTypes).layerTypes, explicitTypes);

  // Gives back the error text, or "no error" when the schedule is accepted, so a missing refusal
  // shows up as a string mismatch.
  auto refusal = [](int64_t n, int64_t interval, std::optional<std::vector<std::string>> types) {
    try {
      HybridAttentionSchedule(n, interval, types);
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration);
      return e.detail();
    }
    return std::string("no error");
  };
  EXPECT_EQ(refusal(-1, 4, std::nullopt), "num_hidden_layers must be non-negative, got -1");
  EXPECT_EQ(refusal(48, 4, std::vector<std::string>(47, "full_attention")),
            "layer_types contains 47 entries, but num_hidden_layers is 48");
  EXPECT_EQ(refusal(1, 4, std::vector<std::string>{"sliding_attention"}),
            "unsupported Qwen hybrid layer type 'sliding_attention'");
  EXPECT_EQ(refusal(4, 0, std::nullopt), "full_attention_interval must be positive, got 0");
}

} // namespace
} // namespace pellucor
