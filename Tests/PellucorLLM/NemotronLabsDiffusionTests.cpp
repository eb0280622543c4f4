// The Nemotron Labs diffusion model and its generation loops on a tiny random model: causal
// path against chunked decoding, the bidirectional path, the per-position query scale, the
// configuration's rotary base, checkpoint cleaning, and the three loops (greedy, block
// diffusion with its schedule and threshold modes, linear speculative decoding).
#include "DecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/NemotronLabsDiffusion.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using Tokens = NemotronLabsDiffusionModel::Tokens;

json nemotronLabsDiffusionTinyConfig() {
  return json{{"model_type", "nemotron_labs_diffusion"}, {"hidden_size", 64}, {"num_hidden_layers", 2},
              {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5}, {"vocab_size", 80}, {"mask_token_id", 79}};
}

std::shared_ptr<NemotronLabsDiffusionModel> tinyModel() {
  auto make = [] { return std::make_shared<NemotronLabsDiffusionModel>(NemotronLabsDiffusionConfiguration::decode(nemotronLabsDiffusionTinyConfig())); };
  testing::writeRandomCheckpoint(make, "nld.safetensors", 8,
                                 {{"encoder.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({8})},
                                  {"base_model.model.extra", tensor::zeros({2})}});
  return std::static_pointer_cast<NemotronLabsDiffusionModel>(testing::loadCheckpoint(make, "nld.safetensors"));
}

TEST(NemotronLabsDiffusion, CausalAndBidirectionalPaths) {
  auto model = tinyModel();
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  auto make = [] { return std::make_shared<NemotronLabsDiffusionModel>(NemotronLabsDiffusionConfiguration::decode(nemotronLabsDiffusionTinyConfig())); };
  testing::expectQuantizedCloseToFloat(make, *model, ids, "nld");
  EXPECT_GT(testing::maxAbsDiff((*model)(ids), model->bidirectionalLogits(ids)), 1e-3f);
  Array one = tensor::slice(ids, 1, 0, 1);
  EXPECT_LT(testing::maxAbsDiff((*model)(one), model->bidirectionalLogits(one)), 1e-6f);
  EXPECT_EQ(testing::sanitizedNames(*model, {"base_model.model.x", "encoder.layers.3.self_attn.rotary_emb.inv_freq",
                                             "encoder.norm.weight", "diffusion_head.weight"}),
            (std::vector<std::string>{"diffusion_head.weight", "encoder.norm.weight"}));
}

TEST(NemotronLabsDiffusion, ConfigurationScaleAndSchedule) {
  json nested = nemotronLabsDiffusionTinyConfig();
  nested["rope_parameters"] = {{"rope_theta", 500000.0}, {"rope_type", "default"}};
  auto c = NemotronLabsDiffusionConfiguration::decode(nested);
  EXPECT_EQ(c.ropeTheta, 500000.0f);
  nested["rope_theta"] = 1000.0;
  c = NemotronLabsDiffusionConfiguration::decode(nested);
  EXPECT_EQ(c.ropeTheta, 1000.0f);     // the record keeps the top-level key
  EXPECT_EQ(c.rotaryBase(), 500000.0f); // the layers use the nested one
  auto plain = NemotronLabsDiffusionConfiguration::decode(nemotronLabsDiffusionTinyConfig());
  EXPECT_EQ(plain.ropeTheta, 1000000.0f);
  EXPECT_FALSE(plain.llama4Scaling());
  json full = nemotronLabsDiffusionTinyConfig();
  full.erase("num_key_value_heads");
  auto defaults = NemotronLabsDiffusionConfiguration::decode(full);
  EXPECT_EQ(defaults.kvHeads, 4);
  EXPECT_EQ(defaults.resolvedHeadDimensions(), 16);
  // The default mask token (100) is no token of an 80-token vocabulary: the causal model still
  // builds and runs; the diffusion loops refuse the mask token instead of looking it up.
  full.erase("mask_token_id");
  auto unmasked = NemotronLabsDiffusionConfiguration::decode(full);
  EXPECT_EQ(unmasked.maskTokenId, 100);
  auto causal = std::make_shared<NemotronLabsDiffusionModel>(unmasked);
  EXPECT_EQ((*causal)(testing::decoderTestTokens(80)).shape(-1), 80);
  EXPECT_THROW(causal->diffusionGenerate({1, 2}, 4, 4, std::nullopt, std::nullopt), std::invalid_argument);
  EXPECT_THROW(causal->linearSpecGenerate({1, 2}, 4, 4, 0.9f, std::nullopt), std::invalid_argument);
  json noHeads = nemotronLabsDiffusionTinyConfig();
  noHeads["num_attention_heads"] = 0;
  EXPECT_NE(testing::decodingErrorPath([&] { NemotronLabsDiffusionConfiguration::decode(noHeads); }), "(nothing thrown)");
  EXPECT_NE(dynamic_cast<NemotronLabsDiffusionModel*>(
                LLMTypeRegistry::shared().createModel(nemotronLabsDiffusionTinyConfig().dump(), "nemotron_labs_diffusion").get()),
            nullptr);

  // Queries of positions 8190, 8191 unscaled; 8192, 8193 by 1 + 0.1·log 2.
  Array scale = nlsLlama4AttentionScale(8190, 8194, 0.1f, 8192);
  scale.eval();
  EXPECT_EQ(scale.shape(), (tensor::Shape{4, 1}));
  const float up = 1.0f + 0.1f * std::log(2.0f);
  EXPECT_EQ(std::vector<float>(scale.data<float>(), scale.data<float>() + 4), (std::vector<float>{1, 1, up, up}));

  EXPECT_EQ(numTransferTokensPerStep(10, 4), (std::vector<int64_t>{3, 3, 2, 2}));
  EXPECT_EQ(numTransferTokensPerStep(3, 4), (std::vector<int64_t>{1, 1, 1, 0}));
  EXPECT_THROW(numTransferTokensPerStep(3, 0), std::invalid_argument);
}

/// Greedy continuation recomputed from scratch: each token the arg-max of the full causal pass.
Tokens greedyByFullPasses(NemotronLabsDiffusionModel& model, Tokens tokens, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    std::vector<int32_t> ids(tokens.begin(), tokens.end());
    Array logits = model(Array(ids, {1, int64_t(ids.size())}));
    Array last = tensor::argMax(tensor::slice(logits, 1, logits.shape(1) - 1, logits.shape(1)), -1);
    tokens.push_back(tensor::asType(last, tensor::int32).item<int32_t>());
  }
  return tokens;
}

TEST(NemotronLabsDiffusion, GreedyAndSpeculativeLoopsAgree) {
  auto model = tinyModel();
  const Tokens prompt{1, 5, 9, 33, 2};
  auto none = model->arGenerate(prompt, 0, std::nullopt);
  EXPECT_EQ(none.tokens, prompt);
  EXPECT_EQ(none.nfe, 1);

  auto greedy = model->arGenerate(prompt, 6, std::nullopt);
  EXPECT_EQ(greedy.nfe, 7);
  EXPECT_EQ(greedy.tokens, greedyByFullPasses(*model, prompt, 6));
  EXPECT_EQ(model->arGenerate(prompt, 6, std::nullopt).tokens, greedy.tokens); // deterministic

  // Stopping at an end token: the k-th token ends after k evaluations.
  const int64_t third = greedy.tokens[prompt.size() + 2];
  auto stopped = model->arGenerate(prompt, 6, third);
  const auto firstEnd = std::find(greedy.tokens.begin() + std::ptrdiff_t(prompt.size()), greedy.tokens.end(), third);
  EXPECT_EQ(stopped.tokens, Tokens(greedy.tokens.begin(), firstEnd + 1));
  EXPECT_EQ(stopped.nfe, int64_t(stopped.tokens.size() - prompt.size()));

  // The verifier decides every accepted token, so speculative decoding (without adapters) gives
  // the greedy tokens whatever the drafts were, and never more than asked for.
  for (int64_t block : {1, 3, 4}) {
    for (float threshold : {0.0f, 0.5f}) {
      std::vector<Tokens> seen;
      auto speculative = model->linearSpecGenerate(prompt, 6, block, threshold, std::nullopt,
                                            [&](const Tokens& t, int64_t) { seen.push_back(t); });
      EXPECT_EQ(speculative.tokens, greedy.tokens) << block << " " << threshold;
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.front().size(), prompt.size() + 1);
      if (block == 1) {
        EXPECT_EQ(speculative.nfe, 6) << "one verification per token";
      }
    }
  }
}

TEST(NemotronLabsDiffusion, BlockDiffusionScheduleAndThreshold) {
  auto model = tinyModel();
  const Tokens prompt{1, 5, 9, 33, 2};
  const int64_t mask = 79;
  // Schedule mode: one position per step, each block four steps and a commit.
  std::vector<int64_t> maskedAfterStep;
  auto scheduled = model->diffusionGenerate(prompt, 8, 4, std::nullopt, std::nullopt, [&](const Tokens& t, int64_t) {
    maskedAfterStep.push_back(std::count(t.begin(), t.end(), mask));
  });
  EXPECT_EQ(scheduled.nfe, 1 + 2 * (4 + 1));
  EXPECT_EQ(maskedAfterStep, (std::vector<int64_t>{3, 2, 1, 0, 3, 2, 1, 0}));
  ASSERT_EQ(scheduled.tokens.size(), prompt.size() + 8);
  EXPECT_TRUE(std::equal(prompt.begin(), prompt.end(), scheduled.tokens.begin()));
  EXPECT_EQ(model->diffusionGenerate(prompt, 8, 4, std::nullopt, std::nullopt).tokens, scheduled.tokens);

  // Threshold mode with a threshold every position reaches: one step per block.
  auto eager = model->diffusionGenerate(prompt, 8, 4, 1e-9f, std::nullopt);
  EXPECT_EQ(eager.nfe, 1 + 2 * 2);
  EXPECT_EQ(std::count(eager.tokens.begin(), eager.tokens.end(), mask), 0);
  // An unreachable threshold takes the single most confident position per step.
  auto careful = model->diffusionGenerate(prompt, 4, 4, 2.0f, std::nullopt);
  EXPECT_EQ(careful.nfe, 1 + 4 + 1);

  // The end token cuts the result right after it.
  const int64_t end = scheduled.tokens[prompt.size() + 1];
  auto stopped = model->diffusionGenerate(prompt, 8, 4, std::nullopt, end);
  auto at = std::find(stopped.tokens.begin() + std::ptrdiff_t(prompt.size()), stopped.tokens.end(), end);
  ASSERT_NE(at, stopped.tokens.end());
  EXPECT_EQ(at + 1, stopped.tokens.end());

  EXPECT_THROW(model->diffusionGenerate(prompt, 6, 4, std::nullopt, std::nullopt), std::invalid_argument);
  EXPECT_THROW(model->diffusionGenerate(prompt, 8, 0, std::nullopt, std::nullopt), std::invalid_argument);
  EXPECT_THROW(model->arGenerate({1, 500}, 2, std::nullopt), std::invalid_argument);
}

} // namespace
} // namespace pellucor
