// The Baichuan-M1 decoder: the two-tap key/value convolution carried across calls in the layer's
// cache list, sliding layers with head counts and caches of their own, the unit-length output
// head, and configuration refusals.
#include "DecoderTestSupport.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/BaichuanM1.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

json baichuanM1TinyConfig(bool tied) {
  return json{{"vocab_size", 80},          {"hidden_size", 64},          {"intermediate_size", 96},
              {"num_hidden_layers", 3},    {"num_attention_heads", 4},   {"num_key_value_heads", 2},
              {"rope_theta", 10000.0},     {"sliding_window", 32},       {"sliding_window_layers", {1}},
              {"conv_window", 3},          {"rms_norm_eps", 1e-6},       {"num_swa_attention_heads", 8},
              {"num_swa_key_value_heads", 4}, {"tie_word_embeddings", tied}};
}

testing::ModelMaker baichuanM1Maker(const json& config) {
  return [config] { return std::make_shared<BaichuanM1Model>(BaichuanM1Configuration::decode(config)); };
}

TEST(BaichuanM1, FullForwardEqualsChunkedPrefillAndDecode) {
  for (bool tied : {true, false}) {
    const std::string file = tied ? "tied.safetensors" : "untied.safetensors";
    tensor::nn::ArrayMap leftovers;
    if (tied) leftovers["lm_head.weight"] = tensor::ones({80, 64}); // dropped for a tied head
    testing::writeRandomCheckpoint(baichuanM1Maker(baichuanM1TinyConfig(tied)), file, 6, leftovers);
    auto model = testing::loadCheckpoint(baichuanM1Maker(baichuanM1TinyConfig(tied)), file);
    auto& m1 = static_cast<BaichuanM1Model&>(*model);
    EXPECT_EQ(m1.lmHead == nullptr, tied);
    Array ids = testing::decoderTestTokens(80);
    // Chunks of 5 and 4 then single tokens: each call's first position convolves with the
    // previous call's last key and value.
    testing::expectIncrementalMatchesFull(*model, ids);
    if (!tied) testing::expectQuantizedCloseToFloat(baichuanM1Maker(baichuanM1TinyConfig(tied)), *model, ids, "baichuan");
    EXPECT_GT(testing::maxAbsDiff(testing::fullLogits(*model, ids), tensor::zeros({1, 12, 80})), 1e-3f);
  }
}

// A prompt longer than the sliding window: the sliding layers (layer 0 among them) see the window
// within one call as across calls, and the full layer everything, so the whole prompt, its chunks
// and single tokens give one answer. One mask from layer 0 served every layer, unwindowed within a
// call: the whole prompt's logits were 0.47 off its chunked ones.
TEST(BaichuanM1, AWindowShorterThanThePromptGivesOneAnswerHoweverTheLayersAreFed) {
  json config = baichuanM1TinyConfig(true);
  config["sliding_window"] = 4;
  config["sliding_window_layers"] = {0, 1};
  testing::writeRandomCheckpoint(baichuanM1Maker(config), "windowed.safetensors", 6);
  auto model = testing::loadCheckpoint(baichuanM1Maker(config), "windowed.safetensors");
  testing::expectIncrementalMatchesFull(*model, testing::decoderTestTokens(80));
}

TEST(BaichuanM1, ConvolutionUsesTwoTapsAndTheCarriedState) {
  BaichuanM1Model model(BaichuanM1Configuration::decode(baichuanM1TinyConfig(true)));
  auto& attention = *model.model->layers[0]->attention;
  // Taps (w0, w1, w2) = (2, 3, 100) on head 0 and (−1, 1, 100) on head 1: the third is ignored.
  Array w(std::vector<float>{2, 3, 100, -1, 1, 100}, {1, 1, 2, 1, 3});
  Array u(std::vector<float>{1, 2, 3, 10, 20, 30}, {1, 2, 3, 1});
  // head_dim is 16 in the model; the convolution itself broadcasts over any width.
  Array state(std::vector<float>{5, 7}, {1, 2, 1, 1});
  Array out = attention.customConvolution(u, w, state);
  out.eval();
  EXPECT_EQ(std::vector<float>(out.data<float>(), out.data<float>() + 6),
            (std::vector<float>{2 * 5 + 3 * 1, 2 * 1 + 3 * 2, 2 * 2 + 3 * 3, -7 + 10, -10 + 20, -20 + 30}));
  Array fresh = attention.customConvolution(tensor::slice(u, 2, 0, 1), w, std::nullopt);
  fresh.eval();
  EXPECT_EQ(fresh.data<float>()[0], 3.0f); // zeros in front of the first token
}

TEST(BaichuanM1, SlidingLayersCachesAndHead) {
  BaichuanM1Model model(BaichuanM1Configuration::decode(baichuanM1TinyConfig(false)));
  const auto& sliding = *model.model->layers[1]->attention;
  EXPECT_TRUE(sliding.isSWA);
  EXPECT_EQ(sliding.numHeads, 8);
  EXPECT_EQ(sliding.headDim, 8);
  EXPECT_EQ(model.parameters().at("model.layers.1.self_attn.W_pack.weight").shape(), (tensor::Shape{64 + 2 * 4 * 8, 64}));
  EXPECT_EQ(model.parameters().at("model.layers.0.self_attn.W_pack.weight").shape(), (tensor::Shape{64 + 2 * 2 * 16, 64}));
  EXPECT_EQ(model.parameters().at("model.layers.0.self_attn.conv_k").shape(), (tensor::Shape{1, 1, 2, 1, 3}));

  auto caches = model.newCache(GenerateParameters());
  ASSERT_EQ(caches.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto* list = dynamic_cast<CacheList*>(caches[i].get());
    ASSERT_NE(list, nullptr);
    EXPECT_NE(dynamic_cast<MambaCache*>((*list)[0].get()), nullptr);
    EXPECT_EQ(dynamic_cast<RotatingKVCache*>((*list)[1].get()) != nullptr, i == 1) << i;
  }

  // The unquantized head is scaled to unit rows; a quantized one is left alone.
  tensor::nn::ArrayMap weights{{"lm_head.weight", Array(std::vector<float>{3, 4, 0, 2}, {2, 2})}};
  Array head = model.sanitize(weights).at("lm_head.weight");
  head.eval();
  EXPECT_NEAR(head.data<float>()[0], 0.6f, 1e-6f);
  EXPECT_NEAR(head.data<float>()[1], 0.8f, 1e-6f);
  EXPECT_NEAR(head.data<float>()[3], 1.0f, 1e-6f);
  weights["lm_head.scales"] = tensor::ones({2, 1});
  Array kept = model.sanitize(weights).at("lm_head.weight");
  kept.eval();
  EXPECT_EQ(kept.data<float>()[0], 3.0f);
  BaichuanM1Model tied(BaichuanM1Configuration::decode(baichuanM1TinyConfig(true)));
  EXPECT_TRUE(testing::sanitizedNames(tied, {"lm_head.weight"}).empty());
}

TEST(BaichuanM1, ConfigurationRefusals) {
  auto refusedAt = [](const json& config) {
    return testing::decodingErrorPath([&] { BaichuanM1Configuration::decode(config); });
  };
  json narrow = baichuanM1TinyConfig(true);
  narrow["conv_window"] = 1;
  EXPECT_EQ(refusedAt(narrow), "conv_window");
  json ragged = baichuanM1TinyConfig(true);
  ragged["num_swa_attention_heads"] = 5;
  EXPECT_EQ(refusedAt(ragged), "num_swa_attention_heads");
  for (const char* key : {"sliding_window_layers", "tie_word_embeddings", "conv_window", "rope_theta"}) {
    json missing = baichuanM1TinyConfig(true);
    missing.erase(key);
    EXPECT_EQ(refusedAt(missing), key);
  }
  json optional = baichuanM1TinyConfig(true);
  optional.erase("num_swa_attention_heads");
  optional.erase("num_swa_key_value_heads");
  BaichuanM1Model model(BaichuanM1Configuration::decode(optional));
  EXPECT_EQ(model.model->layers[1]->attention->numHeads, 4);
  EXPECT_NE(dynamic_cast<BaichuanM1Model*>(
                LLMTypeRegistry::shared().createModel(baichuanM1TinyConfig(true).dump(), "baichuan_m1").get()),
            nullptr);
}

} // namespace
} // namespace pellucor
