// The Exaone 4 decoder on tiny random checkpoints: local/global layer patterns with a sliding
// window shorter than the prompt (full forward against chunked prefill and decoding), the cache
// list, tied and untied heads, quantized checkpoints and configuration decoding.
#include "DecoderTestSupport.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorLLM/Models/Exaone4.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

json exaoneConfig(bool tied, const char* pattern = "LG", int64_t layers = 2) {
  json j{{"hidden_size", 64},        {"num_hidden_layers", layers}, {"intermediate_size", 96},
         {"num_attention_heads", 4},  {"num_key_value_heads", 2},    {"rms_norm_eps", 1e-5},
         {"vocab_size", 80},          {"max_position_embeddings", 2048}, {"rope_theta", 10000.0},
         {"head_dim", 16},            {"tie_word_embeddings", tied}, {"sliding_window", 4}};
  if (pattern) j["sliding_window_pattern"] = pattern;
  return j;
}

testing::ModelMaker exaoneMaker(const json& config) {
  return [config] { return std::make_shared<Exaone4Model>(Exaone4Configuration::decode(config)); };
}

TEST(Exaone4, PromptLongerThanTheWindowMatchesIncrementalDecoding) {
  // Twelve tokens over a window of four: the second prefill chunk (positions 5-8) and every
  // decoding step arrive after the window is exceeded, so windowed and full blocks see key
  // ranges of different widths.
  struct Case {
    const char* pattern;
    bool tied;
  };
  Array ids = testing::decoderTestTokens(80);
  for (const Case& c : {Case{"LG", false}, Case{"GL", true}, Case{"LLLG", false}}) {
    auto make = exaoneMaker(exaoneConfig(c.tied, c.pattern, 4));
    const std::string file = std::string("exaone-") + c.pattern + ".safetensors";
    tensor::nn::ArrayMap extra;
    testing::writeRandomCheckpoint(make, file, 61, extra);
    auto model = testing::loadCheckpoint(make, file);
    SCOPED_TRACE(c.pattern);
    testing::expectIncrementalMatchesFull(*model, ids);
    // Windowed blocks do attend over the window only: a window as long as the prompt changes
    // the logits.
    json wide = exaoneConfig(c.tied, c.pattern, 4);
    wide["sliding_window"] = 64;
    auto unwindowed = testing::loadCheckpoint(exaoneMaker(wide), file);
    EXPECT_GT(testing::maxAbsDiff(testing::fullLogits(*model, ids), testing::fullLogits(*unwindowed, ids)), 1e-3f);
  }
}

TEST(Exaone4, QuantizedCheckpointStaysCloseToFloat) {
  auto make = exaoneMaker(exaoneConfig(false));
  testing::writeRandomCheckpoint(make, "exaone-float.safetensors", 62);
  auto model = testing::loadCheckpoint(make, "exaone-float.safetensors");
  // Norms after each branch rescale quantization noise with it (as in GLM4).
  testing::expectQuantizedCloseToFloat(make, *model, testing::decoderTestTokens(80), "exaone", 32, 0.02f, 0.4f);
}

// As the published model reads the configuration: "layer_types" decides over the pattern, an
// integer pattern is a period, and without a window every block is global and rotates.
TEST(Exaone4, LayerPatternDecidesCachesAndRotaryLayers) {
  const json types = json::array({"sliding_attention", "full_attention", "full_attention", "sliding_attention",
                                  "sliding_attention", "sliding_attention", "sliding_attention", "full_attention"});
  struct Case {
    json pattern; // null: none
    bool window;
    std::string rotating; // per block: 'R' sliding-window cache, 'F' full cache
    std::string rope;     // per block: '1' rotary, '0' none
    json layerTypes = nullptr;
  };
  // Without a window (written null) every layer is global and rotates; without a period the
  // published one of four.
  for (const Case& c : {Case{"LLLG", true, "RRRFRRRF", "11101110"}, Case{"LLLG", false, "FFFFFFFF", "11111111"},
                        Case{"lllG", true, "FFFFFFFF", "00000000"}, Case{nullptr, true, "RRRFRRRF", "11101110"},
                        Case{4, true, "RRRFRRRF", "11101110"}, Case{"LLLG", true, "RFFRRRRF", "10011110", types},
                        Case{"LLLG", false, "FFFFFFFF", "11111111", types},
                        // The period of 0 that transformers writes when there is no window, or
                        // beside "layer_types".
                        Case{0, false, "FFFFFFFF", "11111111"}, Case{0, true, "RFFRRRRF", "10011110", types}}) {
    json config = exaoneConfig(false, nullptr, 8);
    if (!c.pattern.is_null()) config["sliding_window_pattern"] = c.pattern;
    if (!c.layerTypes.is_null()) config["layer_types"] = c.layerTypes;
    SCOPED_TRACE(config.dump());
    config["hidden_size"] = 16;
    config["intermediate_size"] = 8;
    config["head_dim"] = 4;
    if (c.window) {
      config["sliding_window"] = 4096;
    } else {
      config["sliding_window"] = nullptr;
    }
    Exaone4Model model(Exaone4Configuration::decode(config));
    auto caches = model.newCache(GenerateParameters());
    ASSERT_EQ(caches.size(), 8u);
    std::string rotating, rope;
    for (size_t i = 0; i < 8; ++i) {
      auto* ring = dynamic_cast<RotatingKVCache*>(caches[i].get());
      rotating += ring ? 'R' : (dynamic_cast<KVCacheSimple*>(caches[i].get()) ? 'F' : '?');
      if (ring) {
        EXPECT_EQ(ring->maxSize(), 4096);
      }
      rope += model.model->layers[i]->attention->rope ? '1' : '0';
    }
    EXPECT_EQ(rotating, c.rotating);
    EXPECT_EQ(rope, c.rope);
  }
}

TEST(Exaone4, SanitizeForTiedAndUntiedHeads) {
  const std::vector<std::string> keys{"lm_head.weight", "model.layers.0.self_attn.q_norm.weight"};
  Exaone4Model tied(Exaone4Configuration::decode(exaoneConfig(true)));
  EXPECT_EQ(testing::sanitizedNames(tied, keys, true),
            (std::vector<std::string>{"model.layers.0.self_attn.q_norm.weight"}));
  Exaone4Model untied(Exaone4Configuration::decode(exaoneConfig(false)));
  EXPECT_EQ(testing::sanitizedNames(untied, keys, true), keys);
  EXPECT_EQ(untied.parameters().count("model.layers.0.input_layernorm.weight"), 0u);
  EXPECT_EQ(untied.parameters().count("model.layers.1.post_feedforward_layernorm.weight"), 1u);
}

TEST(Exaone4, ConfigurationDecoding) {
  auto c = Exaone4Configuration::decode(exaoneConfig(false));
  EXPECT_EQ(Exaone4Configuration::decode(c.encode()).encode(), c.encode());
  // Absent keys: transformers' Exaone4Config defaults; the published model's heads are
  // hidden_size / num_attention_heads wide without head_dim.
  const auto bare = Exaone4Configuration::decode(json::object());
  EXPECT_FALSE(bare.tieWordEmbeddings);
  EXPECT_EQ(bare.slidingWindowPattern, "LLLG");
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabularySize), 102400},
                                    {"hidden_size", double(bare.hiddenSize), 4096},
                                    {"intermediate_size", double(bare.intermediateSize), 16384},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 32},
                                    {"head_dim", double(bare.headDim), 128},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 2048},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"rope_theta", bare.ropeTheta, 10000},
                                    {"sliding_window", double(bare.slidingWindow.value_or(-1)), 4096}});
  json unwindowed = exaoneConfig(false, nullptr);
  unwindowed["sliding_window"] = nullptr;
  const auto global = Exaone4Configuration::decode(unwindowed);
  EXPECT_FALSE(global.slidingWindow);
  EXPECT_EQ(Exaone4Configuration::decode(global.encode()).encode(), global.encode());
  for (auto [key, value] : std::vector<std::pair<const char*, json>>{
           {"sliding_window_pattern", ""}, {"sliding_window_pattern", 0}, {"sliding_window", 0}, {"head_dim", 0},
           {"vocab_size", 0}, {"num_hidden_layers", -1}, {"layer_types", json::array({"full_attention"})}}) {
    json bad = exaoneConfig(false);
    bad[key] = value;
    const std::string what = testing::refusalText([&] { Exaone4Configuration::decode(bad); });
    EXPECT_NE(what.find(std::string("Exaone4Configuration.") + key), std::string::npos) << what;
  }
}

TEST(Exaone4, ShortCacheListIsRefused) {
  auto model = exaoneMaker(exaoneConfig(false))();
  testing::expectShortCacheListRefused(*model);
}

} // namespace
} // namespace pellucor
