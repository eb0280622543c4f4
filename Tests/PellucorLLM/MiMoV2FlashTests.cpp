// The MiMo-V2-Flash decoder on tiny random checkpoints: sliding and full layers with their own
// head shapes, sink biases used or left out, window caches, dense and expert layers, quantized
// checkpoints, block-scaled and per-expert checkpoints, prediction-layer tensors, refusals.
#include "ExpertDecoderTestSupport.h"
#include "PublishedReference.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/MiMoV2Flash.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

json miMoV2FlashTinyConfig() {
  return json{{"model_type", "mimo_v2_flash"}, {"num_experts_per_tok", 2},     {"hybrid_layer_pattern", {1, 1, 0}},
              {"moe_layer_freq", {0, 1, 1}},    {"add_swa_attention_sink_bias", true},
              {"add_full_attention_sink_bias", false}, {"sliding_window_size", 4}, {"vocab_size", 80},
              {"hidden_size", 64},              {"intermediate_size", 64},      {"moe_intermediate_size", 32},
              {"num_hidden_layers", 3},         {"num_attention_heads", 2},     {"num_key_value_heads", 1},
              {"n_shared_experts", 1},          {"n_routed_experts", 8},        {"routed_scaling_factor", 2.0},
              {"topk_method", "noaux_tc"},      {"scoring_func", "sigmoid"},    {"norm_topk_prob", true},
              {"n_group", 2},                   {"topk_group", 1},              {"max_position_embeddings", 512},
              {"layernorm_epsilon", 1e-5},      {"rope_theta", 50000.0},        {"swa_rope_theta", 10000.0},
              {"swa_num_attention_heads", 4},   {"swa_num_key_value_heads", 2}, {"head_dim", 32},
              {"v_head_dim", 16},               {"swa_head_dim", 16},           {"swa_v_head_dim", 8},
              {"partial_rotary_factor", 0.5}};
}

testing::ModelMaker miMoV2FlashMaker(const json& config) {
  return [config] { return std::make_shared<MiMoV2FlashModel>(MiMoV2FlashConfiguration::decode(config)); };
}

// transformers' MiMo-V2-Flash on the same weights (fixtures/make_mimo_v2_flash_reference.py): a
// sliding layer with sinks over a prompt longer than its window (the token itself and
// "sliding_window_size" earlier ones), then a full layer; values scaled by "attention_value_scale".
TEST(MiMoV2Flash, LogitsAreThePublishedModels) { testing::expectPublishedLogits("mimo-v2-flash-reference.json"); }

TEST(MiMoV2Flash, IncrementalDecodingCachesQuantizationAndCheckpoints) {
  auto make = miMoV2FlashMaker(miMoV2FlashTinyConfig());
  auto stacked = testing::writeRandomCheckpoint(make, "mimo2.safetensors", 71);
  EXPECT_EQ(stacked.at("model.layers.0.self_attn.v_proj.weight").shape(), (tensor::Shape{16, 64}));
  EXPECT_EQ(stacked.at("model.layers.2.self_attn.o_proj.weight").shape(), (tensor::Shape{64, 32}));
  auto model = testing::loadCheckpoint(make, "mimo2.safetensors");
  auto caches = model->newCache(GenerateParameters());
  ASSERT_EQ(caches.size(), 3u);
  EXPECT_NE(dynamic_cast<RotatingKVCache*>(caches[1].get()), nullptr);
  EXPECT_EQ(dynamic_cast<RotatingKVCache*>(caches[2].get()), nullptr);
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "mimo2", 32, 0.02f, 0.35f);
  auto& mimo = dynamic_cast<MiMoV2FlashModel&>(*model);
  tensor::random::seed(15);
  testing::expectBlockMatchesPerTokenLoop(*mimo.model->layers[1]->sparse, tensor::random::normal({1, 40, 64}));
  Array expected = testing::fullLogits(*model, ids);

  // Published layout: per-expert and block-scaled tensors, prediction layers, and no sink bias
  // for the full layer (which does not use it).
  auto published = testing::perExpertLayout(
      stacked, "mlp", {{"gate_proj", "gate_proj"}, {"up_proj", "up_proj"}, {"down_proj", "down_proj"}});
  const std::string scaled = "model.layers.2.self_attn.q_proj.weight";
  published[scaled] = tensor::divide(published.at(scaled), Array(8.0f));
  published[scaled + "_scale_inv"] = tensor::full({1, 1}, Array(8.0f));
  published["model.mtp.layers.0.eh_proj.weight"] = tensor::zeros({4, 4});
  published.erase("model.layers.2.self_attn.attention_sink_bias");
  tensor::saveSafetensors(testing::decoderScratch("mimo2-published.safetensors"), published);
  auto loaded = testing::loadCheckpoint(make, "mimo2-published.safetensors");
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), expected), 1e-5f);

  // The sink bias of a sliding layer that uses it cannot be missing.
  published.erase("model.layers.0.self_attn.attention_sink_bias");
  tensor::saveSafetensors(testing::decoderScratch("mimo2-nosink.safetensors"), published);
  EXPECT_THROW(testing::loadCheckpoint(make, "mimo2-nosink.safetensors"), std::exception);
}

TEST(MiMoV2Flash, QuantizedCachesAttendOnlyWithoutSinks) {
  json config = miMoV2FlashTinyConfig();
  config["v_head_dim"] = 32; // quantized caches take head widths of whole groups
  MiMoV2FlashModel model(MiMoV2FlashConfiguration::decode(config));
  tensor::random::seed(3);
  Array x = tensor::random::normal({1, 5, 64});
  // A full layer without sinks attends through a quantized cache; a sliding layer that uses
  // its sinks refuses one instead of silently dropping them.
  QuantizedKVCache forFull(32, 8), forSliding(32, 8);
  EXPECT_EQ((*model.model->layers[2]->attention)(x, MaskMode::causal(), &forFull).shape(), (tensor::Shape{1, 5, 64}));
  EXPECT_THROW((*model.model->layers[0]->attention)(x, MaskMode::causal(), &forSliding), KVCacheError);
}

TEST(MiMoV2Flash, RouterFollowsThePublishedArithmetic) {
  testing::expectPublishedGroupRouting(2.0f, [](int topK) {
    json config = miMoV2FlashTinyConfig();
    config["num_experts_per_tok"] = topK;
    auto model = std::make_shared<MiMoV2FlashModel>(MiMoV2FlashConfiguration::decode(config));
    return testing::SparseBlockOfModel{model, model->model->layers[1]->sparse.get()};
  });
}

TEST(MiMoV2Flash, ConfigurationAndRefusals) {
  auto c = MiMoV2FlashConfiguration::decode(miMoV2FlashTinyConfig());
  EXPECT_EQ(c.rotaryDimensions(32, false), 16);
  EXPECT_EQ(MiMoV2FlashConfiguration::decode(c.encode()).encode(), c.encode());
  struct Case {
    const char* key;
    json value;
    const char* fragment;
  };
  for (const Case& k : std::vector<Case>{{"topk_method", "greedy", "topk_method"},
                                         {"hybrid_layer_pattern", {1, 0}, "hybrid_layer_pattern"},
                                         {"swa_num_key_value_heads", 3, "swa_num_key_value_heads"},
                                         {"n_group", 3, "n_group"}}) {
    json bad = miMoV2FlashTinyConfig();
    bad[k.key] = k.value;
    EXPECT_NE(testing::refusalText([&] { MiMoV2FlashConfiguration::decode(bad); }).find(k.fragment), std::string::npos)
        << k.key;
  }
  json noExperts = miMoV2FlashTinyConfig();
  noExperts.erase("n_routed_experts");
  EXPECT_NE(testing::refusalText([&] { MiMoV2FlashConfiguration::decode(noExperts); })
                .find("MiMoV2FlashMoE requires nRoutedExperts."),
            std::string::npos);
  for (const char* key : {"moe_layer_freq", "hybrid_layer_pattern", "head_dim"}) {
    json missing = miMoV2FlashTinyConfig();
    missing.erase(key);
    EXPECT_EQ(testing::missingKeyPath([&] { MiMoV2FlashConfiguration::decode(missing); }), key);
  }
  EXPECT_NE(dynamic_cast<MiMoV2FlashModel*>(
                LLMTypeRegistry::shared().createModel(miMoV2FlashTinyConfig().dump(), "mimo_v2_flash").get()),
            nullptr);
}

} // namespace
} // namespace pellucor
