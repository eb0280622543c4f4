// Quantized mixture-of-experts routers against the float router over the same (dequantized)
// weights: the experts a prompt's tokens and a decoding step's token choose.
#include "PellucorLLM/Models/ExpertDecoder.h"
#include "PellucorLLM/Models/Gemma4Text.h"
#include "PellucorLLM/Models/LFM2MoE.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/Ops.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/nn/Linear.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>

using namespace pellucor;
using tensor::Array;
namespace tn = tensor::nn;

namespace {

constexpr int64_t kHidden = 512, kExperts = 64, kTopK = 8, kTokens = 256;

/// A router under test: its gate layer (replaceable), the experts it picks for x [1, T, H] and,
/// where the router norms x before its product, that norm in float (on one row).
struct Router {
  std::shared_ptr<tn::Module> owner;
  std::shared_ptr<tn::Linear>* gate;
  std::function<Array(const Array&)> choose;
  std::function<void(float*)> norm = [](float*) {};
};

Router softmaxBlock() {
  SparseExpertShape s;
  s.hiddenSize = kHidden, s.expertWidth = 32;
  s.routing.family = ExpertRouting::Family::softmaxTopK;
  s.routing.experts = kExperts, s.routing.topK = int(kTopK), s.routing.normalize = true;
  auto block = std::make_shared<SparseExpertBlock>(s);
  return {block, &block->gate, [block](const Array& x) { return block->route(x).first; }};
}

Router sigmoidBlock() {
  const nlohmann::json c{{"model_type", "lfm2_moe"}, {"vocab_size", 80}, {"hidden_size", kHidden},
                         {"intermediate_size", 96}, {"moe_intermediate_size", 32}, {"num_hidden_layers", 2},
                         {"num_experts", kExperts}, {"num_experts_per_tok", kTopK}, {"norm_topk_prob", true},
                         {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"use_expert_bias", true},
                         {"num_dense_layers", 1}, {"norm_eps", 1e-5}, {"conv_bias", false}, {"conv_L_cache", 3},
                         {"layer_types", {"conv", "full_attention"}}};
  auto block = std::make_shared<Lfm2MoeSparseMoeBlock>(LFM2MoEConfiguration::decode(c));
  block->expertBias = tensor::zeros({kExperts}, tensor::float32);
  return {block, &block->gate, [block](const Array& x) { return block->route(x).indices; }};
}

Router normedRouter() {
  nlohmann::json c{{"hidden_size", kHidden}, {"num_hidden_layers", 2}, {"intermediate_size", 96},
                   {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 32}, {"vocab_size", 80},
                   {"sliding_window", 4}, {"enable_moe_block", true}, {"num_experts", kExperts},
                   {"top_k_experts", kTopK}, {"moe_intermediate_size", 32}, {"hidden_size_per_layer_input", 0}};
  auto router = std::make_shared<Gemma4TextRouter>(Gemma4TextConfiguration::decode(c));
  const float eps = router->rmsNormEps;
  return {router, &router->proj, [router](const Array& x) { return router->operator()(x).first; },
          [eps](float* row) {
            double squares = 0;
            for (int64_t j = 0; j < kHidden; ++j) squares += double(row[j]) * row[j];
            const double scale = 1 / std::sqrt(squares / double(kHidden) + eps) / std::sqrt(double(kHidden));
            for (int64_t j = 0; j < kHidden; ++j) row[j] = float(row[j] * scale);
          }};
}

/// Sorted top-k expert indices of one row of logits.
std::vector<int> chosen(const float* logits) {
  std::vector<int> order(static_cast<size_t>(kExperts));
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + kTopK, order.end(),
                    [&](int a, int b) { return logits[a] > logits[b]; });
  order.resize(size_t(kTopK));
  std::sort(order.begin(), order.end());
  return order;
}

struct PathGuard {
  ~PathGuard() {
    tensor::setKernelIsa(tensor::Isa::avx512);
    tensor::qk::setByteDotProducts(true);
  }
};

} // namespace

// The hidden states of a prompt (normed rows with a few outlier channels, in bfloat16) through
// three kinds of router (the sparse blocks' softmax, LFM2's sigmoid, Gemma 4's normed one), each
// quantized to 8 and 4 bits, on every kernel path: each token's set of experts is the one
// the float router over the dequantized weights picks (in float64), except near-ties: where that
// router's k-th and (k+1)-th logits lie within two bfloat16 steps of each other, which the
// router's own 16-bit logits cannot tell apart. With the prompt's input rounded to one byte, one
// token in sixteen took another expert beyond that, on every path with byte products. A token
// decoded alone holds to the same rule.
TEST(QuantizedRouter, TokensChooseTheExpertsOfTheFloatRouterOverTheSameWeightsBeyondNearTies) {
  PathGuard guard;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.f, 1.f);
  std::vector<float> gain(static_cast<size_t>(kHidden)), xs(static_cast<size_t>(kTokens * kHidden));
  for (float& g : gain) g = 1.f + 0.3f * normal(rng);
  for (int64_t t = 0; t < kTokens; ++t)
    for (int64_t j = 0; j < kHidden; ++j)
      xs[size_t(t * kHidden + j)] = normal(rng) * gain[size_t(j)] * (j == 3 || j == 77 || j == 300 ? 25.f : 1.f);
  const Array x = tensor::asType(Array(xs, {1, kTokens, kHidden}), tensor::bfloat16);
  const std::vector<float> xf = tensor::asType(x, tensor::float32).toVector<float>();
  std::vector<float> w(static_cast<size_t>(kExperts * kHidden));
  for (float& v : w) v = 0.02f * normal(rng);
  const Array floatWeight = tensor::asType(Array(w, {kExperts, kHidden}), tensor::bfloat16);

  struct Path {
    tensor::Isa isa;
    bool dotProducts;
    const char* name;
  };
  std::vector<Path> paths{{tensor::Isa::portable, true, "portable"}};
  if (tensor::cpuFeatures().avx2)
    paths.insert(paths.end(), {{tensor::Isa::avx2, true, "avx2"}, {tensor::Isa::avx2, false, "avx2 without VNNI"}});
  if (tensor::cpuFeatures().avx512)
    paths.insert(paths.end(), {{tensor::Isa::avx512, true, "avx512"}, {tensor::Isa::avx512, false, "avx512 without VNNI"}});

  for (const auto& [kind, make] : {std::pair{"softmax top-k", &softmaxBlock}, std::pair{"sigmoid", &sigmoidBlock},
                                   std::pair{"normed softmax", &normedRouter}})
    for (int bits : {8, 4}) {
      Router router = make();
      auto gate = std::make_shared<tn::QuantizedLinear>(floatWeight, Array(), 64, bits);
      *router.gate = gate;
      const std::vector<float> dq = tensor::asType(gate->dequantizedWeight(), tensor::float32).toVector<float>();
      std::vector<float> reference(static_cast<size_t>(kTokens * kExperts)), in = xf;
      for (int64_t t = 0; t < kTokens; ++t) {
        router.norm(&in[size_t(t * kHidden)]);
        for (int64_t e = 0; e < kExperts; ++e) {
          double sum = 0;
          for (int64_t j = 0; j < kHidden; ++j) sum += double(in[size_t(t * kHidden + j)]) * dq[size_t(e * kHidden + j)];
          reference[size_t(t * kExperts + e)] = float(sum);
        }
      }
      // Whether token t's experts are the reference's or the reference nearly ties at its k-th.
      auto holds = [&](int64_t t, std::vector<int> ours) {
        std::sort(ours.begin(), ours.end());
        const float* row = &reference[size_t(t * kExperts)];
        if (ours == chosen(row)) return true;
        std::vector<float> sorted(row, row + kExperts);
        std::sort(sorted.begin(), sorted.end(), std::greater<float>());
        const float a = sorted[size_t(kTopK - 1)], b = sorted[size_t(kTopK)];
        const float step = std::ldexp(1.f, std::ilogb(std::max(std::fabs(a), std::fabs(b))) - 7);
        return a - b < 2 * step;
      };
      for (const Path& path : paths) {
        tensor::setKernelIsa(path.isa);
        tensor::qk::setByteDotProducts(path.dotProducts);
        SCOPED_TRACE(std::string(kind) + " router, " + std::to_string(bits) + " bits, " + path.name);
        const std::vector<int32_t> prompt =
            tensor::asType(router.choose(x), tensor::int32).toVector<int32_t>();
        int departures = 0;
        for (int64_t t = 0; t < kTokens; ++t)
          departures += !holds(t, {prompt.begin() + t * kTopK, prompt.begin() + (t + 1) * kTopK});
        EXPECT_EQ(departures, 0) << "prompt tokens whose experts depart from the reference's beyond a near-tie";
        departures = 0;
        for (int64_t t = 0; t < kTokens; t += 8) {
          const auto step = tensor::asType(router.choose(tensor::slice(x, {0, t, 0}, {1, t + 1, kHidden})), tensor::int32)
                                .toVector<int32_t>();
          departures += !holds(t, {step.begin(), step.end()});
        }
        EXPECT_EQ(departures, 0) << "decoded tokens whose experts depart from the reference's beyond a near-tie";
      }
    }
}
