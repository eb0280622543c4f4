#pragma once
// Shared checks of the expert-routed decoders: the published per-expert checkpoint layout made
// from a stacked one, and a sparse block's routed forward against a plain per-token loop.
#include "DecoderTestSupport.h"
#include "PellucorLLM/Models/ExpertDecoder.h"

#include <functional>
#include <map>
#include <string>

namespace pellucor::testing {

/// Splits every "<…>.<block>.switch_mlp.<dst>.<suffix>" tensor [E, …] into the per-expert
/// "<…>.<block>.experts.<e>.<src>.<suffix>" tensors; `sources` maps dst to src names.
inline tensor::nn::ArrayMap perExpertLayout(const tensor::nn::ArrayMap& stacked, const std::string& block,
                                            const std::map<std::string, std::string>& sources) {
  tensor::nn::ArrayMap out;
  const std::string marker = "." + block + ".switch_mlp.";
  for (const auto& [key, value] : stacked) {
    const size_t at = key.find(marker);
    if (at == std::string::npos) {
      out[key] = value;
      continue;
    }
    const std::string prefix = key.substr(0, at) + "." + block + ".experts.";
    const std::string rest = key.substr(at + marker.size());
    const size_t dot = rest.find('.');
    const std::string source = sources.at(rest.substr(0, dot));
    for (int64_t e = 0; e < value.shape(0); ++e)
      out[prefix + std::to_string(e) + "." + source + rest.substr(dot)] =
          tensor::squeeze(tensor::slice(value, 0, e, e + 1), 0);
  }
  return out;
}

/// The block's output for x [1, T, H] equals, token by token, the weighted sum over its chosen
/// experts of down(act(gate·x) · up·x) computed with each expert's own float weights (plus the
/// shared experts). Enough tokens are used to take the sorted-by-expert path.
inline void expectBlockMatchesPerTokenLoop(const SparseExpertBlock& block, const tensor::Array& x,
                                           float tolerance = 1e-4f) {
  auto [indices, weights] = block.route(x);
  tensor::Array got = block(x);
  const int64_t tokens = x.shape(1), k = indices.shape(-1);
  ASSERT_GE(tokens * k, 64) << "too few assignments to exercise the sorted path";
  auto idx = tensor::asType(indices, tensor::int32).toVector<int32_t>();
  auto w = tensor::asType(weights, tensor::float32).toVector<float>();
  const auto& glu = *block.switchMlp;
  std::vector<tensor::Array> rows;
  for (int64_t t = 0; t < tokens; ++t) {
    tensor::Array xt = tensor::slice(x, {0, t, 0}, {1, t + 1, x.shape(2)}); // [1, 1, H]
    tensor::Array acc = tensor::zeros({1, 1, x.shape(2)});
    for (int64_t j = 0; j < k; ++j) {
      const int e = idx[size_t(t * k + j)];
      auto expert = [&](const SwitchLinear& layer, const tensor::Array& in) {
        tensor::Array wgt = tensor::squeeze(tensor::slice(layer.weight, 0, e, e + 1), 0);
        tensor::Array y = tensor::matmul(in, tensor::transpose(wgt));
        if (layer.bias.valid()) y = tensor::add(y, tensor::squeeze(tensor::slice(layer.bias, 0, e, e + 1), 0));
        return y;
      };
      tensor::Array gate = expert(*glu.gateProj, xt), up = expert(*glu.upProj, xt);
      tensor::Array h = glu.activationProduct ? (*glu.activationProduct)(gate, up)
                                              : tensor::multiply(glu.activation(gate), up);
      acc = tensor::add(acc, tensor::multiply(expert(*glu.downProj, h), tensor::Array(w[size_t(t * k + j)])));
    }
    if (block.sharedExperts) acc = tensor::add(acc, (*block.sharedExperts)(xt));
    rows.push_back(acc);
  }
  EXPECT_LT(maxAbsDiff(got, tensor::concatenate(rows, 1)), tolerance);
}

/// A sparse block of a freshly built model (the model kept alive beside it).
using SparseBlockOfModel = std::pair<std::shared_ptr<void>, SparseExpertBlock*>;

/// The published routers read the activations in 32-bit float: a bfloat16 input routes exactly as
/// the same input already in float32, and the weights come back in float32. `block` has 8
/// experts over hidden size 64.
/// The router weight and correction bias of a block, whichever form its gate takes.
inline tensor::Array& routerWeight(SparseExpertBlock& block) {
  if (block.rawGate) return block.rawGate->weight;
  return block.nestedGate ? block.nestedGate->linear->weight : block.gate->weight;
}
inline tensor::Array& routerCorrectionBias(SparseExpertBlock& block) {
  if (block.rawGate) return block.rawGate->correctionBias;
  return block.nestedGate ? block.nestedGate->correctionBias : block.correctionBias;
}

inline void expectRouterReadsFloat32(SparseExpertBlock& block) {
  tensor::random::seed(5);
  routerWeight(block) = tensor::random::normal({8, 64});
  tensor::Array x = tensor::asType(tensor::random::normal({1, 6, 64}), tensor::bfloat16);
  auto [halfIndices, halfWeights] = block.route(x);
  auto [fullIndices, fullWeights] = block.route(tensor::asType(x, tensor::float32));
  EXPECT_EQ(halfWeights.dtype(), tensor::float32);
  EXPECT_EQ(maxAbsDiff(halfWeights, fullWeights), 0.0f);
}

/// The published grouped sigmoid router (GLM-4, DeepSeek-V3, MiMo-V2-Flash, Bailing) on a block of 8
/// experts in 2 groups (one kept), hidden size 64, routed scaling `scaling`, renormalised: it
/// reads float32 (above);
/// the experts of a dropped group are out of reach even when every corrected score of the kept
/// group is negative; a single chosen expert is renormalised too.
/// `sparseBlock(topK)` builds the model with that many experts per token.
inline void expectPublishedGroupRouting(float scaling, const std::function<SparseBlockOfModel(int)>& sparseBlock) {
  {
    auto [model, block] = sparseBlock(2);
    expectRouterReadsFloat32(*block);
  }
  struct Case {
    int topK;
    float weight;
  };
  for (const Case& c : {Case{2, scaling / 2}, Case{1, scaling}}) {
    SCOPED_TRACE(c.topK);
    auto [model, block] = sparseBlock(c.topK);
    // Zero router weights: every sigmoid score is 0.5; group 0 (experts 0-3) is corrected to
    // -1.5, group 1 (experts 4-7) to -2.5, so group 1 is dropped.
    routerWeight(*block) = tensor::zeros({8, 64});
    routerCorrectionBias(*block) = tensor::Array(std::vector<float>{-2, -2, -2, -2, -3, -3, -3, -3}, {8});
    auto [indices, weights] = block->route(tensor::ones({1, 3, 64}));
    for (uint32_t e : tensor::asType(indices, tensor::uint32).toVector<uint32_t>()) EXPECT_LT(e, 4u);
    for (float w : weights.toVector<float>()) EXPECT_NEAR(w, c.weight, 1e-6f);
  }
}

} // namespace pellucor::testing
