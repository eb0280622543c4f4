// The Mellum decoder on tiny random checkpoints: per-layer attention and feed-forward kinds,
// window caches, the shared top-k router with the switch layer's weighted reduction, quantized
// checkpoints, the per-expert layout, configuration defaults and the validation messages.
#include "ExpertDecoderTestSupport.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Mellum.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Three layers cover both attention kinds and both feed-forward kinds: sliding with dense, full
// with sparse, sliding with sparse. The two rotary bases differ, so mixing up the kinds would
// change the logits. A window of 4 is shorter than the 12 test tokens, so the sliding layers must
// drop positions. No head_dim is given, so heads take the default width of 128, not 64 / 4 = 16.
json mellumTinyConfig() {
  return json{{"hidden_size", 64},          {"num_hidden_layers", 3},       {"intermediate_size", 64},
              {"num_attention_heads", 4},   {"num_key_value_heads", 2},     {"num_experts", 8},
              {"num_experts_per_tok", 2},   {"moe_intermediate_size", 32},  {"vocab_size", 80},
              {"sliding_window", 4},
              {"layer_types", {"sliding_attention", "full_attention", "sliding_attention"}},
              {"mlp_layer_types", {"dense", "sparse", "sparse"}},
              {"rope_parameters", {{"full_attention", {{"rope_theta", 50000.0}}},
                                   {"sliding_attention", {{"rope_theta", 10000.0}}}}}};
}

// The configuration is captured by value because callers pass a temporary and the maker runs
// later, once for each model built.
testing::ModelMaker mellumMaker(const json& config) {
  return [config] {
    auto c = MellumConfiguration::decode(config);
    // Decoding alone does not run the checks between fields, so the maker asks for them before it
    // builds the model.
    c.validateModelConfiguration();
    return std::make_shared<MellumModel>(c);
  };
}

TEST(Mellum, IncrementalDecodingCachesQuantizationAndPerExpertLayout) {
  auto make = mellumMaker(mellumTinyConfig());
  // The returned weights, with the experts stacked, are kept: the per-expert checkpoint further
  // down is derived from them, so both files hold the same numbers.
  auto stacked = testing::writeRandomCheckpoint(make, "mellum.safetensors", 61);
  auto model = testing::loadCheckpoint(make, "mellum.safetensors");
  auto caches = model->newCache(GenerateParameters());
  ASSERT_EQ(caches.size(), 3u);
  // Layer 0 slides and gets the rotating cache; layer 1 attends in full and must not, or it would
  // lose positions after the fourth token.
  EXPECT_NE(dynamic_cast<RotatingKVCache*>(caches[0].get()), nullptr);
  EXPECT_EQ(dynamic_cast<RotatingKVCache*>(caches[1].get()), nullptr);
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  // Four bits may flip an expert choice; eight bits keep the tight bound.
  testing::expectQuantizedCloseToFloat(make, *model, ids, "mellum", 32, 0.02f, 0.35f);
  // The members below belong to the concrete class. A cast to a reference throws on another type,
  // so no null check is needed.
  auto& mellum = dynamic_cast<MellumModel&>(*model);
  EXPECT_TRUE(mellum.model->layers[0]->dense);
  // The fixed seed gives the block the same 40 token vectors on every run, which keeps the expert
  // choices repeatable.
  tensor::random::seed(14);
  testing::expectBlockMatchesPerTokenLoop(*mellum.model->layers[1]->sparse, tensor::random::normal({1, 40, 64}));
  // The hidden-state interface gives the same logits.
  std::vector<KVCachePtr> none;
  EXPECT_LT(testing::maxAbsDiff(mellum.projectLogits(mellum.hiddenStates(ids, none)), testing::fullLogits(*model, ids)),
            1e-5f);

  // Splits the stacked expert tensors into one tensor per expert. The pairs map each projection to
  // itself, since the names stay the same in both layouts.
  auto published = testing::perExpertLayout(
      stacked, "mlp", {{"gate_proj", "gate_proj"}, {"up_proj", "up_proj"}, {"down_proj", "down_proj"}});
  // The published checkpoints carry a next-token-prediction layer under "mtp.", which the model
  // does not build; it is left out of the load.
  published["mtp.layers.0.self_attn.q_proj.weight"] = tensor::zeros({64, 64});
  published["mtp.norm.weight"] = tensor::ones({64});
  tensor::saveSafetensors(testing::decoderScratch("mellum-published.safetensors"), published);
  auto loaded = testing::loadCheckpoint(make, "mellum-published.safetensors");
  // Equal logits need more than a load without errors: the experts must be stacked again in their
  // original order, or the router's choices would reach the wrong weights.
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), testing::fullLogits(*model, ids)), 1e-5f);
  // A gap in the experts is stacked from the experts that are there; the short stack then fails
  // the load on its shape instead of loading.
  published.erase("model.layers.2.mlp.experts.1.up_proj.weight");
  const auto gapped = mellum.sanitize(published);
  // With expert 1 gone, the up projection of layer 2 stacks 7 experts while the gate projection
  // still stacks 8.
  EXPECT_EQ(gapped.at("model.layers.2.mlp.switch_mlp.up_proj.weight").shape(0),
            gapped.at("model.layers.2.mlp.switch_mlp.gate_proj.weight").shape(0) - 1);
  // Expert 2 comes after the gap. Its own key must be gone too, which shows that stacking went on
  // past the missing index.
  EXPECT_FALSE(gapped.count("model.layers.2.mlp.experts.2.up_proj.weight"));
  tensor::saveSafetensors(testing::decoderScratch("mellum-gapped.safetensors"), published);
  EXPECT_THROW(testing::loadCheckpoint(make, "mellum-gapped.safetensors"), tensor::nn::ModuleError);
}

TEST(Mellum, DefaultsAndValidationMessages) {
  json minimal = mellumTinyConfig();
  // Without these keys the decoder must fill in a kind for each of the 3 layers, a rotary base for
  // each attention kind and a window.
  for (const char* key : {"layer_types", "mlp_layer_types", "rope_parameters", "sliding_window"}) minimal.erase(key);
  auto c = MellumConfiguration::decode(minimal);
  EXPECT_EQ(c.layerTypes, std::vector<MellumConfiguration::AttentionKind>(3, MellumConfiguration::AttentionKind::full));
  EXPECT_EQ(c.mlpLayerTypes,
            std::vector<MellumConfiguration::FeedForwardKind>(3, MellumConfiguration::FeedForwardKind::sparse));
  // The default base depends on the attention kind: 500000 for full layers, 10000 for sliding
  // ones.
  EXPECT_EQ(c.rope(MellumConfiguration::AttentionKind::full).first, 500000.0f);
  EXPECT_EQ(c.rope(MellumConfiguration::AttentionKind::sliding).first, 10000.0f);
  EXPECT_TRUE(c.normTopkProb);
  // The encoded forms are compared, so a field that encoding loses shows up only if its default
  // differs from its value.
  EXPECT_EQ(MellumConfiguration::decode(c.encode()).encode(), c.encode());
  // Absent keys: MellumConfig's defaults, its head width of 128 and its window of 1024 included
  // (the sliding layers then keep 1024 positions); a window written null is none.
  const auto bare = MellumConfiguration::decode(json::object());
  // The -1 stands in for an absent window, so a missing default fails the comparison with 1024
  // instead of throwing.
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 2304},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 28},
                                    {"intermediate_size", double(bare.intermediateSize), 7168},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 4},
                                    {"head_dim", double(bare.headDim), 128},
                                    {"num_local_experts", double(bare.numExperts), 64},
                                    {"num_experts_per_tok", double(bare.numExpertsPerToken), 8},
                                    {"moe_intermediate_size", double(bare.moeIntermediateSize), 896},
                                    {"vocab_size", double(bare.vocabularySize), 98304},
                                    {"sliding_window", double(bare.slidingWindow.value_or(-1)), 1024}});
  // The default head width does not follow the other sizes: 64 / 4 would give 16.
  EXPECT_EQ(c.headDim, 128);
  json noWindow = mellumTinyConfig();
  noWindow["sliding_window"] = nullptr;
  const auto unwindowed = MellumConfiguration::decode(noWindow);
  EXPECT_FALSE(unwindowed.slidingWindow);
  // Null must survive the round trip. If encoding left the key out, the second decode would read
  // the default of 1024 and the two forms would differ.
  EXPECT_EQ(MellumConfiguration::decode(unwindowed.encode()).encode(), unwindowed.encode());
  MellumModel model(c);
  EXPECT_EQ(model.reasoningConfig(), QwenReasoningProtocol::tagged());

  json textTheta = mellumTinyConfig();
  textTheta["rope_parameters"]["full_attention"]["rope_theta"] = "fast";
  // A base written as text is not refused. It falls back to 10000, not to the 500000 that full
  // layers get when the whole map is absent.
  EXPECT_EQ(MellumConfiguration::decode(textTheta).rope(MellumConfiguration::AttentionKind::full).first, 10000.0f);

  // The message leaves out the common prefix, which the comparison adds.
  struct Case {
    std::function<void(json&)> change;
    std::string message;
  };
  // Each change is made to a fresh copy of a valid configuration, so only one rule is broken at a
  // time. In the first case the attention list has 2 entries for 3 layers while the feed-forward
  // list still has 3, hence "got 2 and 3". In the last, layers 0 and 2 slide and so need the
  // erased entry.
  for (const Case& k : std::vector<Case>{
           {[](json& j) { j["layer_types"] = {"full_attention", "full_attention"}; },
            "layer_types and mlp_layer_types need 3 entries, got 2 and 3"},
           {[](json& j) { j["num_key_value_heads"] = 3; }, "num_attention_heads (4) must be a multiple of num_key_value_heads (3)"},
           {[](json& j) { j["num_experts_per_tok"] = 0; }, "num_experts_per_tok (0) must be in 1...8"},
           {[](json& j) { j["rope_parameters"].erase("sliding_attention"); },
            "rope_parameters has no entry for sliding_attention"}}) {
    json j = mellumTinyConfig();
    k.change(j);
    EXPECT_EQ(testing::refusalText([&] { MellumConfiguration::decode(j).validateModelConfiguration(); }),
              "Invalid model configuration: " + k.message);
  }
  // The zero refused above passes here: with no sparse layer there is no router, and the range of
  // experts per token is not checked.
  json allDense = mellumTinyConfig();
  allDense["num_experts_per_tok"] = 0;
  allDense["mlp_layer_types"] = {"dense", "dense", "dense"};
  EXPECT_NO_THROW(MellumConfiguration::decode(allDense).validateModelConfiguration());
  json unknown = mellumTinyConfig();
  unknown["mlp_layer_types"] = {"dense", "mixed", "sparse"};
  // An unknown kind already fails in decoding, before validation, and the error path names the
  // list without the index of the entry.
  EXPECT_EQ(testing::decodingErrorPath([&] { MellumConfiguration::decode(unknown); }), "mlp_layer_types");
  // The model type is passed beside the JSON text, because the tiny configuration has no
  // model_type key.
  EXPECT_NE(dynamic_cast<MellumModel*>(LLMTypeRegistry::shared().createModel(mellumTinyConfig().dump(), "mellum").get()),
            nullptr);
}

} // namespace
} // namespace pellucor
