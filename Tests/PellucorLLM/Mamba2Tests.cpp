// The Mamba-2 model on tiny random checkpoints: full forward against chunked prefill and
// decoding (state carried across calls), quantized checkpoints, the published convolution
// layout and tied head, configuration decoding and refusals.
#include "DecoderTestSupport.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Mamba2.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Heads 4 × 16 = inner 64, two groups of state 32: conv channels 64 + 128.
json mamba2TinyConfig(bool tied) {
  return json{{"model_type", "mamba2"}, {"num_heads", 4},  {"head_dim", 16},     {"vocab_size", 80},
              {"hidden_size", 64},      {"state_size", 32}, {"num_hidden_layers", 2}, {"conv_kernel", 4},
              {"n_groups", 2},          {"tie_word_embeddings", tied}, {"layer_norm_epsilon", 1e-5}};
}

testing::ModelMaker mamba2Maker(const json& config) {
  return [config] { return std::make_shared<Mamba2Model>(Mamba2Configuration::decode(config)); };
}

TEST(Mamba2, FullForwardMatchesChunkedPrefillAndDecoding) {
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied);
    auto make = mamba2Maker(mamba2TinyConfig(tied));
    const std::string file = tied ? "mamba2-tied.safetensors" : "mamba2.safetensors";
    testing::writeRandomCheckpoint(make, file, 11);
    auto model = testing::loadCheckpoint(make, file);
    auto caches = model->newCache(GenerateParameters());
    ASSERT_EQ(caches.size(), 2u);
    EXPECT_NE(dynamic_cast<MambaCache*>(caches[0].get()), nullptr);
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids, 2e-4f);
    // Chunks of 1 and 7 tokens, then decoding: the first call's state starts from zeros.
    EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*model, ids), testing::incrementalLogits(*model, ids, {1, 7})),
              2e-4f);
    if (!tied) testing::expectQuantizedCloseToFloat(make, *model, ids, "mamba2");
  }
}

TEST(Mamba2, PromptLongerThanOneScanChunkCarriesItsState) {
  // 300 tokens cross the 256-position chunk of the scan inside one call, and two calls.
  auto make = mamba2Maker(mamba2TinyConfig(false));
  testing::writeRandomCheckpoint(make, "mamba2-long.safetensors", 3);
  auto model = testing::loadCheckpoint(make, "mamba2-long.safetensors");
  std::vector<int32_t> tokens(300);
  for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = int32_t((i * 37 + 11) % 80);
  Array ids(tokens, {1, 300});
  Array full = testing::fullLogits(*model, ids);
  Array split = testing::incrementalLogits(*model, ids, {170, 126});
  EXPECT_LT(testing::maxAbsDiff(full, split), 1e-3f);
}

TEST(Mamba2, LeftPaddedRowsDecodeAsTheirUnpaddedPrompt) {
  // Row 0 carries two padding tokens in front; its logits at real positions, and the decoding
  // step after the prompt, equal those of its prompt alone.
  auto make = mamba2Maker(mamba2TinyConfig(false));
  testing::writeRandomCheckpoint(make, "mamba2-padded.safetensors", 4);
  auto model = testing::loadCheckpoint(make, "mamba2-padded.safetensors");
  Array prompt(std::vector<int32_t>{7, 3, 19, 42, 5, 11}, {1, 6});
  Array padded(std::vector<int32_t>{0, 0, 7, 3, 19, 42, 5, 11, 9, 8, 7, 6, 5, 4, 3, 2}, {2, 8});
  Array next(std::vector<int32_t>{23, 23}, {2, 1});
  std::vector<KVCachePtr> caches{std::make_shared<MambaCache>(std::vector<int64_t>{2, 0}),
                                 std::make_shared<MambaCache>(std::vector<int64_t>{2, 0})};
  Array batch = model->forward(LMInput::Text{padded, std::nullopt}, caches).logits;
  Array step = model->forward(LMInput::Text{next, std::nullopt}, caches).logits;
  auto alone = model->newCache(GenerateParameters());
  Array single = model->forward(LMInput::Text{prompt, std::nullopt}, alone).logits;
  Array singleStep = model->forward(LMInput::Text{tensor::slice(next, 0, 0, 1), std::nullopt}, alone).logits;
  EXPECT_LT(testing::maxAbsDiff(tensor::slice(tensor::slice(batch, 0, 0, 1), 1, 2, 8), single), 1e-4f);
  EXPECT_LT(testing::maxAbsDiff(tensor::slice(step, 0, 0, 1), singleStep), 1e-4f);
}

TEST(Mamba2, SanitizeTransposesConvolutionsAndDropsATiedHead) {
  auto untied = std::make_shared<Mamba2Model>(Mamba2Configuration::decode(mamba2TinyConfig(false)));
  auto tied = std::make_shared<Mamba2Model>(Mamba2Configuration::decode(mamba2TinyConfig(true)));
  tensor::nn::ArrayMap weights{
      {"backbone.layers.0.mixer.conv1d.weight", tensor::reshape(tensor::arange(0, 192 * 4), {192, 1, 4})},
      {"backbone.layers.1.mixer.conv1d.weight", tensor::zeros({192, 4, 1})},
      {"lm_head.weight", tensor::zeros({80, 64})},
  };
  auto once = untied->sanitize(weights);
  EXPECT_EQ(once.at("backbone.layers.0.mixer.conv1d.weight").shape(), (tensor::Shape{192, 4, 1}));
  EXPECT_EQ(once.at("backbone.layers.1.mixer.conv1d.weight").shape(), (tensor::Shape{192, 4, 1}));
  EXPECT_EQ(tensor::slice(tensor::reshape(once.at("backbone.layers.0.mixer.conv1d.weight"), {-1}), 0, 1, 2)
                .item<int32_t>(),
            1);
  EXPECT_TRUE(once.count("lm_head.weight"));
  // Running it again on its own output changes nothing.
  auto twice = untied->sanitize(once);
  EXPECT_EQ(twice.at("backbone.layers.0.mixer.conv1d.weight").toVector<int32_t>(),
            once.at("backbone.layers.0.mixer.conv1d.weight").toVector<int32_t>());
  EXPECT_FALSE(tied->sanitize(weights).count("lm_head.weight"));
  EXPECT_FALSE(tied->lmHead);
}

TEST(Mamba2, GatedNormNormalisesEachGroupOnItsOwn) {
  // Two groups of two: [1, 2] and [3, 4] have root mean squares √2.5 and √12.5; one norm over
  // all four values (√7.5) would give other numbers. The gate multiplies by silu before.
  Mamba2RMSNormGated norm(4, 0.0f, 2);
  norm.weight = Array(std::vector<float>{1, 1, 2, 0.5f}, {4});
  Array y(std::vector<float>{1, 2, 3, 4}, {1, 1, 4});
  const std::vector<float> expected{1 / std::sqrt(2.5f), 2 / std::sqrt(2.5f), 2 * 3 / std::sqrt(12.5f),
                                    0.5f * 4 / std::sqrt(12.5f)};
  auto plain = norm(y, std::nullopt).toVector<float>();
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(plain[i], expected[i], 1e-5f) << i;
  // A uniform gate scales every value by silu(1), which the norm cancels; an uneven one does not.
  auto gated = norm(y, Array(std::vector<float>{1, 1, 1, 1}, {1, 1, 4})).toVector<float>();
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(gated[i], expected[i], 1e-5f) << i;
  auto uneven = norm(y, Array(std::vector<float>{0, 1, 1, 1}, {1, 1, 4})).toVector<float>();
  EXPECT_NEAR(uneven[0], 0.0f, 1e-6f);
  EXPECT_NEAR(uneven[1], std::sqrt(2.0f), 1e-5f); // group [0, 2·silu(1)]: root mean square 2·silu(1)/√2

  // The model's mixers take one group per B/C group.
  testing::expectGroupedNorms<Mamba2RMSNormGated>(
      std::make_shared<Mamba2Model>(Mamba2Configuration::decode(mamba2TinyConfig(false))), 2, 2);
}

TEST(Mamba2, ConfigurationDefaultsAndLimits) {
  json j = mamba2TinyConfig(false);
  auto c = Mamba2Configuration::decode(j);
  EXPECT_EQ(c.ssmStateSize, 32);
  EXPECT_EQ(c.limits().low, 0.0f);
  EXPECT_TRUE(std::isinf(c.limits().high));
  struct LimitCase { json value; float low, high; };
  const LimitCase limits[] = {{json::array(), 0.0f, INFINITY}, {json{0.01}, 0.01f, INFINITY}, {json{0.01, 0.5}, 0.01f, 0.5f}};
  for (const auto& l : limits) {
    j["time_step_limit"] = l.value;
    auto limit = Mamba2Configuration::decode(j).limits();
    EXPECT_FLOAT_EQ(limit.low, l.low);
    EXPECT_EQ(limit.high, l.high);
  }
  j = mamba2TinyConfig(false);
  j["ssm_state_size"] = 16;
  EXPECT_EQ(Mamba2Configuration::decode(j).ssmStateSize, 16);
  // Every norm takes the configured epsilon, the block norms included, as in the published model.
  j["layer_norm_epsilon"] = 1e-3;
  Mamba2Model model(Mamba2Configuration::decode(j));
  EXPECT_FLOAT_EQ(model.backbone->layers[0]->norm->eps, 1e-3f);
  EXPECT_FLOAT_EQ(model.backbone->normF->eps, 1e-3f);
  EXPECT_FLOAT_EQ(model.backbone->layers[0]->mixer->norm->eps, 1e-3f);
  // Published defaults: eight groups, and the residual stream between the blocks in 32-bit
  // float: a 16-bit model's block returns float32 unless "residual_in_fp32" is false.
  json noGroups = mamba2TinyConfig(false);
  noGroups.erase("n_groups");
  noGroups["num_heads"] = 8;
  EXPECT_EQ(Mamba2Configuration::decode(noGroups).nGroups, 8);
  for (const bool fp32 : {true, false}) {
    json config = mamba2TinyConfig(false);
    if (!fp32) config["residual_in_fp32"] = false;
    Mamba2Model half(Mamba2Configuration::decode(config));
    tensor::nn::ArrayMap weights;
    for (const auto& [key, w] : half.parameters()) weights[key] = w.asType(tensor::bfloat16);
    half.update(weights);
    Array x = tensor::ones({1, 3, 64}, tensor::bfloat16);
    EXPECT_EQ((*half.backbone->layers[0])(x, std::nullopt, nullptr).dtype(), fp32 ? tensor::float32 : tensor::bfloat16);
    EXPECT_EQ(half(testing::decoderTestTokens(80)).dtype(), tensor::bfloat16);
  }
  // Written back under the same keys.
  EXPECT_EQ(Mamba2Configuration::decode(c.encode()).encode(), c.encode());
  {
    // Written back in the order of the published keys.
    const auto [written, expected] = testing::keyOrder(c.encode(), {"model_type", "num_heads", "head_dim", "vocab_size", "hidden_size", "state_size", "num_hidden_layers", "layer_norm_epsilon", "conv_kernel", "n_groups", "use_bias", "use_conv_bias", "tie_word_embeddings", "time_step_limit", "ssm_state_size"});
    EXPECT_EQ(written, expected);
  }
}

TEST(Mamba2, ConfigurationErrors) {
  // Absent keys: transformers' Mamba2Config defaults.
  const auto bare = Mamba2Configuration::decode(json::object());
  EXPECT_FALSE(bare.useBias || bare.tieWordEmbeddings);
  EXPECT_TRUE(bare.useConvBias);
  testing::expectPublishedDefaults({{"num_heads", double(bare.numHeads), 128},
                                    {"head_dim", double(bare.headDim), 64},
                                    {"vocab_size", double(bare.vocabSize), 32768},
                                    {"hidden_size", double(bare.hiddenSize), 4096},
                                    {"state_size", double(bare.ssmStateSize), 128},
                                    {"num_hidden_layers", double(bare.numHiddenLayers), 64},
                                    {"layer_norm_epsilon", bare.layerNormEpsilon, 1e-5},
                                    {"conv_kernel", double(bare.convKernel), 4},
                                    {"n_groups", double(bare.nGroups), 8}});
  json mistyped = mamba2TinyConfig(false);
  mistyped["conv_kernel"] = "four";
  EXPECT_EQ(testing::decodingErrorPath([&] { Mamba2Configuration::decode(mistyped); }), "conv_kernel");
  struct Case { const char* key; json value; const char* text; };
  const Case cases[] = {
      {"n_groups", 3, "n_groups"},                 // does not divide 4 heads
      {"n_groups", 0, "n_groups"},
      {"num_heads", 0, "num_heads"},
      {"vocab_size", 0, "vocab_size"},
      {"head_dim", int64_t(1) << 62, "head_dim"},  // sizes beyond 64 bits
      {"time_step_limit", json{1.0, 0.5}, "time_step_limit"},
  };
  for (const auto& c : cases) {
    json j = mamba2TinyConfig(false);
    j[c.key] = c.value;
    const std::string text = testing::refusalText([&] { Mamba2Configuration::decode(j); });
    EXPECT_NE(text.find(c.text), std::string::npos) << c.key << ": " << text;
  }
}

TEST(Mamba2, RegisteredAndRefusesAShortCacheList) {
  const auto& rows = LLMTypeRegistry::builtInRows();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.modelType == "mamba2"; }));
  Mamba2Model model(Mamba2Configuration::decode(mamba2TinyConfig(false)));
  testing::expectShortCacheListRefused(model);
}

} // namespace
} // namespace pellucor
