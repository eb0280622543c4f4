// The AfMoE decoder on tiny random checkpoints: sandwich norms, gated attention, sliding layers
// with rotary positions and window caches, global layers without, scaled embeddings, the routed
// block under "router"/"experts", quantized checkpoints, the per-expert layout, defaults.
#include "ExpertDecoderTestSupport.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/AfMoE.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Runs the decoder at three depths: whole models on checkpoint files, the routing step of a single
// block, and configuration decoding. Most checks start from this three-layer JSON, edit a copy and
// decode it, so a change here moves several expected values. Layer 0 has a dense feed-forward part
// and layers 1 and 2 have sparse blocks, while layer 1 is the full-attention layer between two
// sliding ones. The first test writes a checkpoint before loading it, then keeps the loaded model
// as the reference for the quantized and regrouped files. The routing tests skip files and set the
// router weights on the model directly.
json afMoETinyConfig() {
  return json{{"vocab_size", 80},           {"hidden_size", 64},          {"intermediate_size", 64},
              {"moe_intermediate_size", 32}, {"num_hidden_layers", 3},    {"num_attention_heads", 4},
              {"num_key_value_heads", 2},   {"head_dim", 16},             {"num_experts", 8},
              {"num_experts_per_tok", 2},   {"num_shared_experts", 1},    {"num_dense_layers", 1},
              {"n_group", 2},               {"topk_group", 1},            {"sliding_window", 4},
              {"mup_enabled", true},        {"route_scale", 2.826},
              {"layer_types", {"sliding_attention", "full_attention", "sliding_attention"}}};
}

// The lambda keeps its own copy of the JSON and decodes it at each call, so the models for
// writing, loading and quantizing share a configuration but no object.
testing::ModelMaker afMoEMaker(const json& config) {
  return [config] { return std::make_shared<AfMoEModel>(AfMoEConfiguration::decode(config)); };
}

TEST(AfMoE, IncrementalDecodingCachesQuantizationAndPerExpertLayout) {
  auto make = afMoEMaker(afMoETinyConfig());
  auto stacked = testing::writeRandomCheckpoint(make, "afmoe.safetensors", 81);
  // Expert names carry no index here, because one tensor per projection holds all eight experts
  // along axis 0. Layer 0 has a plain "mlp.gate_proj", apart from the attention gate under
  // "self_attn".
  for (const char* key : {"model.layers.1.mlp.router.gate.weight", "model.layers.1.mlp.expert_bias",
                          "model.layers.1.mlp.experts.down_proj.weight", "model.layers.0.self_attn.gate_proj.weight",
                          "model.layers.0.pre_mlp_layernorm.weight", "model.layers.0.mlp.gate_proj.weight"})
    EXPECT_TRUE(stacked.count(key)) << key;
  auto model = testing::loadCheckpoint(make, "afmoe.safetensors");
  auto caches = model->newCache(GenerateParameters());
  ASSERT_EQ(caches.size(), 3u);
  // The kind of cache follows layer_types: sliding layer 0 must get a rotating cache,
  // full-attention layer 1 must not.
  EXPECT_NE(dynamic_cast<RotatingKVCache*>(caches[0].get()), nullptr);
  EXPECT_EQ(dynamic_cast<RotatingKVCache*>(caches[1].get()), nullptr);
  auto& afmoe = dynamic_cast<AfMoEModel&>(*model);
  // The cast to a reference throws if the layer has another attention type, so a mismatch fails
  // the test instead of reading a wrong object.
  EXPECT_FALSE(dynamic_cast<GroupedAttention&>(*afmoe.model->layers[1]->attention).shape.rope);
  // 8 is the square root of hidden_size 64. The optional is filled because mup_enabled is true.
  EXPECT_NEAR(*afmoe.model->embeddingScale, 8.0f, 1e-6f);
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "afmoe", 32, 0.02f, 0.35f);
  tensor::random::seed(16);
  // Forty tokens with two choices each make 80 assignments over eight experts, so experts are
  // shared between tokens and the batched result has to put each contribution back at the right
  // token.
  testing::expectBlockMatchesPerTokenLoop(*afmoe.model->layers[2]->sparse, tensor::random::normal({1, 40, 64}));

  tensor::nn::ArrayMap published;
  for (const auto& [key, value] : stacked) {
    // For "model.layers.1.mlp.experts.down_proj.weight" the match is at 14. The pattern is 13
    // characters long, so substr(at + 13) is "down_proj.weight" and expert 3 becomes
    // "model.layers.1.mlp.experts.3.down_proj.weight". Keys without the pattern, such as
    // "mlp.expert_bias", are copied as they are.
    const size_t at = key.find(".mlp.experts.");
    if (at == std::string::npos) {
      published[key] = value;
      continue;
    }
    // Slicing e to e + 1 leaves a leading axis of size 1. The squeeze drops it, so each entry has
    // the shape of a single expert's weight.
    for (int64_t e = 0; e < value.shape(0); ++e)
      published[key.substr(0, at) + ".mlp.experts." + std::to_string(e) + "." + key.substr(at + 13)] =
          tensor::squeeze(tensor::slice(value, 0, e, e + 1), 0);
  }
  // An extra rotary entry that loading has to tolerate; its 8 values are half of head_dim 16.
  published["model.layers.0.self_attn.rotary_emb.inv_freq"] = tensor::zeros({8});
  tensor::saveSafetensors(testing::decoderScratch("afmoe-published.safetensors"), published);
  auto loaded = testing::loadCheckpoint(make, "afmoe-published.safetensors");
  // Both models hold the same weights, so experts stacked back in another order would show up as a
  // difference in the logits.
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), testing::fullLogits(*model, ids)), 1e-5f);
}

// The router's weights stay in 32-bit float over 16-bit activations: the expert sum multiplies
// at that precision and rounds once to the experts' type.
TEST(AfMoE, RouterWeightsStayFloat32) {
  AfMoEModel model(AfMoEConfiguration::decode(afMoETinyConfig()));
  auto& block = *model.model->layers[1]->sparse;
  // The router weight is cast down along with the input, so neither operand can bring in 32-bit
  // precision by type promotion; it has to come from route itself.
  block.nestedGate->linear->weight = block.nestedGate->linear->weight.asType(tensor::bfloat16);
  tensor::random::seed(3);
  Array x = tensor::random::normal({1, 5, 64}).asType(tensor::bfloat16);
  auto [indices, weights] = block.route(x);
  EXPECT_EQ(weights.dtype(), tensor::float32);
}

TEST(AfMoE, EveryChoiceIsRenormalisedAsPublished) {
  // Zero router weights give every expert the sigmoid score 0.5: one chosen expert weighs
  // route_scale × 0.5 / 0.5, two weigh route_scale / 2 each.
  for (int topK : {1, 2}) {
    json config = afMoETinyConfig();
    config["num_experts_per_tok"] = topK;
    config["n_group"] = 1;
    // The case topK = 1 is the telling one: renormalised it gives 2.5, without that step 2.5 × 0.5
    // = 1.25. For topK = 2 both ways give 1.25.
    config["route_scale"] = 2.5;
    AfMoEModel model(AfMoEConfiguration::decode(config));
    auto& block = *model.model->layers[1]->sparse;
    // One row per expert and one column per hidden unit. With zero weights the input no longer
    // matters.
    block.nestedGate->linear->weight = tensor::zeros({8, 64});
    auto [indices, weights] = block.route(tensor::ones({1, 3, 64}));
    for (float w : weights.toVector<float>()) EXPECT_NEAR(w, 2.5f / float(topK), 1e-6f) << topK;
  }
  // The published router reads none of "score_func", "route_norm", "n_group" and "topk_group":
  // sigmoid scores, no groups, always renormalised.
  json plain = afMoETinyConfig();
  plain.erase("n_group"), plain.erase("topk_group");
  tensor::random::seed(8);
  Array x = tensor::random::normal({1, 4, 64});
  AfMoEModel reference(AfMoEConfiguration::decode(plain));
  auto& gate = reference.model->layers[1]->sparse->nestedGate->linear->weight;
  // gate refers to the weight inside the reference model, so this assignment changes that model.
  // It must come before the route call below, and the loop copies the same weight into every
  // variant.
  gate = tensor::random::normal({8, 64});
  const auto [expectedIndices, expectedWeights] = reference.model->layers[1]->sparse->route(x);
  // The last pair could not work as real grouping: 3 does not divide eight experts, and 5 groups
  // cannot be picked out of 3.
  for (const json& change : {json{{"score_func", "softmax"}}, json{{"route_norm", false}},
                             json{{"n_group", 4}, {"topk_group", 1}}, json{{"n_group", 3}, {"topk_group", 5}}}) {
    SCOPED_TRACE(change.dump());
    json config = plain;
    config.update(change);
    AfMoEModel model(AfMoEConfiguration::decode(config));
    model.model->layers[1]->sparse->nestedGate->linear->weight = gate;
    auto [indices, weights] = model.model->layers[1]->sparse->route(x);
    // Indices must agree exactly, order included, since the weights are compared position by
    // position.
    EXPECT_EQ(indices.toVector<int32_t>(), expectedIndices.toVector<int32_t>());
    EXPECT_LT(testing::maxAbsDiff(weights, expectedWeights), 1e-7f);
  }
}

TEST(AfMoE, DefaultsAndRefusals) {
  // Absent keys: transformers' AfmoeConfig defaults, the layer kinds filled in from
  // "global_attn_every_n_layers" (every fourth layer global unless it says otherwise).
  const auto c = AfMoEConfiguration::decode(json::object());
  EXPECT_FALSE(c.mupEnabled || c.tieWordEmbeddings);
  testing::expectPublishedDefaults({{"vocab_size", double(c.vocabularySize), 200192},
                                    {"hidden_size", double(c.hiddenSize), 2048},
                                    {"intermediate_size", double(c.intermediateSize), 6144},
                                    {"moe_intermediate_size", double(c.moeIntermediateSize), 1408},
                                    {"num_hidden_layers", double(c.hiddenLayers), 32},
                                    {"num_attention_heads", double(c.attentionHeads), 16},
                                    {"num_key_value_heads", double(c.kvHeads), 16},
                                    {"head_dim", double(c.headDim), 128},
                                    {"num_experts", double(c.numExperts), 64},
                                    {"num_experts_per_tok", double(c.numExpertsPerToken), 6},
                                    {"num_shared_experts", double(c.numSharedExperts), 2},
                                    {"num_dense_layers", double(c.numDenseLayers), 1},
                                    {"route_scale", c.routeScale, 1.0},
                                    {"sliding_window", double(c.slidingWindow), 1024}});
  // Eight repeats of four kinds cover the 32 default layers, with the global ones at indices 3, 7,
  // 11 and so on.
  std::vector<std::string> everyFourth;
  for (int i = 0; i < 8; ++i)
    for (const char* kind : {"sliding_attention", "sliding_attention", "sliding_attention", "full_attention"})
      everyFourth.push_back(kind);
  EXPECT_EQ(c.layerTypes, everyFourth);
  EXPECT_EQ(AfMoEConfiguration::decode(c.encode()).encode(), c.encode());
  json alternating = afMoETinyConfig();
  // The explicit list has to go so that the interval decides: with 2, index 1 is the only global
  // layer among three.
  alternating.erase("layer_types");
  alternating["global_attn_every_n_layers"] = 2;
  EXPECT_EQ(AfMoEConfiguration::decode(alternating).layerTypes,
            (std::vector<std::string>{"sliding_attention", "full_attention", "sliding_attention"}));
  // Zero is no usable interval; decoding must refuse it with a message that names the key.
  alternating["global_attn_every_n_layers"] = 0;
  EXPECT_NE(testing::refusalText([&] { AfMoEConfiguration::decode(alternating); }).find("global_attn_every_n_layers"),
            std::string::npos);
  json bad = afMoETinyConfig();
  // Two kinds for three layers: the list length has to match num_hidden_layers.
  bad["layer_types"] = {"sliding_attention", "full_attention"};
  EXPECT_NE(testing::refusalText([&] { AfMoEConfiguration::decode(bad); }).find("layer_types"), std::string::npos);
  json noMup = afMoETinyConfig();
  noMup["mup_enabled"] = false;
  // With no shared experts the block holds none at all, rather than an empty one.
  noMup["num_shared_experts"] = 0;
  AfMoEModel plain(AfMoEConfiguration::decode(noMup));
  EXPECT_FALSE(plain.model->embeddingScale);
  EXPECT_FALSE(plain.model->layers[1]->sparse->sharedExperts);
  EXPECT_NE(dynamic_cast<AfMoEModel*>(LLMTypeRegistry::shared().createModel(afMoETinyConfig().dump(), "afmoe").get()),
            nullptr);
}

} // namespace
} // namespace pellucor
