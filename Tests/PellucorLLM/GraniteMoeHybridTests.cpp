// The Granite hybrid decoder on tiny random checkpoints: full forward against chunked prefill and
// decoding with and without experts, quantized checkpoints, the fused feed-forward layout of
// published checkpoints, the multipliers, configuration defaults and refusals.
#include "DecoderTestSupport.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorLLM/Models/GraniteMoeHybrid.h"
#include "PellucorLLM/Models/Mamba2.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Builds the shared base configuration for these tests, small enough to run quickly. Attention
// heads are 64 / 4 = 16 wide, and the mixer's inner width is mamba_n_heads · mamba_d_head = 4 · 16
// = 64. The mixer's convolution then spans 64 + 2 · 2 groups · 32 states = 192 channels, the
// figure the sanitize test writes out by hand, so a change to a mamba_* value here has to be
// carried over there.
json graniteMoeHybridTinyConfig(bool experts, bool tied = true) {
  json j{{"vocab_size", 80},          {"hidden_size", 64},           {"intermediate_size", 48},
         {"num_hidden_layers", 3},    {"max_position_embeddings", 4096}, {"num_attention_heads", 4},
         {"num_key_value_heads", 2},  {"attention_bias", false},     {"embedding_multiplier", 2.0},
         {"attention_multiplier", 0.25}, {"logits_scaling", 4.0},    {"residual_multiplier", 0.5},
         {"layer_types", {"mamba", "attention", "mamba"}},           {"rms_norm_eps", 1e-5},
         {"rope_theta", 10000.0},     {"mamba_n_heads", 4},          {"mamba_d_head", 16},
         {"mamba_d_state", 32},       {"mamba_d_conv", 4},           {"mamba_n_groups", 2},
         {"tie_word_embeddings", tied}};
  // With experts, intermediate_size (48) is the width of one expert and shared_intermediate_size
  // (32) that of the dense block beside them. Two widths that differ make a mix-up show as a shape
  // error.
  if (experts) {
    j["num_local_experts"] = 4;
    j["num_experts_per_tok"] = 2;
    j["shared_intermediate_size"] = 32;
  } else {
    // The zero has to be written out: an absent num_local_experts decodes to 8, which would turn
    // the dense configuration into an expert one.
    j["num_local_experts"] = 0;
  }
  return j;
}

testing::ModelMaker graniteMoeHybridMaker(const json& config) {
  // The lambda holds its own copy of the JSON, so the maker stays valid after the caller's object
  // is gone. A call decodes again and returns a new model, so two models from one maker share no
  // weights.
  return [config] { return std::make_shared<GraniteMoeHybridModel>(GraniteMoeHybridConfiguration::decode(config)); };
}

TEST(GraniteMoeHybrid, FullForwardMatchesChunkedPrefillAndDecoding) {
  // An untied expert model with rotary positions. The base configuration leaves
  // position_embedding_type out, which means no rotary embedding, so this is the one case here in
  // which the cache offset also has to reach the rotary step of the attention layer.
  json rope = graniteMoeHybridTinyConfig(true, false);
  rope["position_embedding_type"] = "rope";
  struct Case { const char* name; json config; bool quantize; };
  // The three cases cover a tied and an untied head, experts and a dense block, and positions with
  // and without rotation. Quantization is compared for the dense, untied case alone.
  const Case cases[] = {{"experts", graniteMoeHybridTinyConfig(true), false}, {"dense-untied", graniteMoeHybridTinyConfig(false, false), true},
                        {"rope", rope, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = graniteMoeHybridMaker(c.config);
    // The case name is part of the file name, so one case cannot load the weights another has
    // written.
    const std::string file = std::string("granitehybrid-") + c.name + ".safetensors";
    testing::writeRandomCheckpoint(make, file, 5);
    auto model = testing::loadCheckpoint(make, file);
    // The argument equals vocab_size in the tiny configuration; change the two together.
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids, 2e-4f);
    if (c.quantize) testing::expectQuantizedCloseToFloat(make, *model, ids, "granitehybrid");
  }
}

TEST(GraniteMoeHybrid, CachesHeadsAndMultipliers) {
  auto owned = std::make_shared<GraniteMoeHybridModel>(GraniteMoeHybridConfiguration::decode(graniteMoeHybridTinyConfig(true)));
  GraniteMoeHybridModel& model = *owned;
  // One entry per layer in layer_types order: the mixers at 0 and 2 have no key-value heads and
  // report 0, while the attention layer reports num_key_value_heads.
  EXPECT_EQ(model.kvHeads(), (std::vector<int64_t>{0, 2, 0}));
  auto caches = model.newCache(GenerateParameters());
  // Fatal on purpose, because the next lines index the list.
  ASSERT_EQ(caches.size(), 3u);
  // The cache kind has to follow layer_types position by position: a mixer keeps convolution and
  // state-space state, attention keeps keys and values. A list built in another order would hand a
  // layer a cache it cannot use.
  EXPECT_NE(dynamic_cast<MambaCache*>(caches[0].get()), nullptr);
  EXPECT_EQ(dynamic_cast<MambaCache*>(caches[1].get()), nullptr);
  EXPECT_EQ(model.loraLayers().size(), 3u);
  // A tied model builds no head module; its logits come from the embedding matrix instead.
  EXPECT_FALSE(model.lmHead);
  testing::expectShortCacheListRefused(model);
  // Tied logits are h·Eᵀ / logits_scaling: doubling the scaling halves them.
  json doubled = graniteMoeHybridTinyConfig(true);
  doubled["logits_scaling"] = 8.0;
  GraniteMoeHybridModel half(GraniteMoeHybridConfiguration::decode(doubled));
  // Copies the weights across so that the two models differ in logits_scaling alone. Without this
  // step they would keep their own initial weights and the logits would have no fixed ratio.
  half.update(model.parameters());
  Array ids = testing::decoderTestTokens(80);
  // The divisors are 4 and 8, so a logit that is 3.0 in a should be 1.5 in b, and doubling b has
  // to give a back within rounding.
  Array a = testing::fullLogits(model, ids), b = testing::fullLogits(half, ids);
  EXPECT_LT(testing::maxAbsDiff(tensor::multiply(b, Array(2.0f)), a), 1e-4f);
}

// The dense configuration is enough here, since experts change the feed-forward part and not the
// mixer. Its mixers sit at layers 0 and 2, and mamba_n_groups is 2.
TEST(GraniteMoeHybrid, MambaGatedNormsNormaliseEachGroup) {
  // The config's two B/C groups split the gated norm (Mamba2RMSNormGated tests the arithmetic).
  testing::expectGroupedNorms<Mamba2RMSNormGated>(
      std::make_shared<GraniteMoeHybridModel>(GraniteMoeHybridConfiguration::decode(graniteMoeHybridTinyConfig(false))), 2, 2);
}

TEST(GraniteMoeHybrid, SanitizeSplitsFusedFeedForward) {
  GraniteMoeHybridModel experts(GraniteMoeHybridConfiguration::decode(graniteMoeHybridTinyConfig(true)));
  // The tensors are zeros because this half of the test looks at names and shapes alone. The fused
  // expert input has 96 = 2 · 48 rows for each of the 4 experts, gate and up projection stacked.
  // The two convolution weights come in different layouts, {192, 1, 4} and {192, 4, 1}, to show
  // that the kernel axis is moved when needed and otherwise left alone.
  tensor::nn::ArrayMap weights{
      {"model.layers.0.block_sparse_moe.input_linear.weight", tensor::zeros({4, 96, 64})},
      {"model.layers.0.block_sparse_moe.output_linear.weight", tensor::zeros({4, 64, 48})},
      {"model.layers.0.shared_mlp.input_linear.weight", tensor::zeros({64, 64})},
      {"model.layers.0.mamba.conv1d.weight", tensor::zeros({192, 1, 4})},
      {"model.layers.2.mamba.conv1d.weight", tensor::zeros({192, 4, 1})},
      {"lm_head.weight", tensor::zeros({80, 64})},
  };
  auto prepared = experts.sanitize(weights);
  // The split runs along axis 1, since axis 0 counts the experts: {4, 96, 64} becomes two tensors
  // of {4, 48, 64}.
  EXPECT_EQ(prepared.at("model.layers.0.block_sparse_moe.switch_mlp.gate_proj.weight").shape(),
            (tensor::Shape{4, 48, 64}));
  EXPECT_EQ(prepared.at("model.layers.0.block_sparse_moe.switch_mlp.up_proj.weight").shape(),
            (tensor::Shape{4, 48, 64}));
  EXPECT_TRUE(prepared.count("model.layers.0.block_sparse_moe.switch_mlp.down_proj.weight"));
  // With experts the shared block keeps its fused name; the dense model below has the same name
  // rewritten to mlp.gate_proj and mlp.up_proj.
  EXPECT_TRUE(prepared.count("model.layers.0.shared_mlp.input_linear.weight"));
  EXPECT_EQ(prepared.at("model.layers.0.mamba.conv1d.weight").shape(), (tensor::Shape{192, 4, 1}));
  EXPECT_EQ(prepared.at("model.layers.2.mamba.conv1d.weight").shape(), (tensor::Shape{192, 4, 1}));
  // The configuration is tied, so a head stored in the checkpoint has no module to load into and
  // must be dropped.
  EXPECT_FALSE(prepared.count("lm_head.weight"));
  // Running sanitize on its own result must add or remove nothing, so that weights saved after
  // conversion can be loaded again.
  EXPECT_EQ(experts.sanitize(prepared).size(), prepared.size());

  GraniteMoeHybridModel dense(GraniteMoeHybridConfiguration::decode(graniteMoeHybridTinyConfig(false)));
  // Rows 0 to 47 are zeros and rows 48 to 95 are ones. Both halves have the same shape, so a
  // swapped gate and up projection would pass a shape check; the differing contents expose it.
  Array fused = tensor::concatenate({tensor::zeros({48, 64}), tensor::ones({48, 64})}, 0);
  // Layer 0 brings its fused input without an output_linear, which sanitize has to get through
  // without throwing. Layer 3 lies outside the model, whose layers are 0 to 2.
  auto denseWeights = dense.sanitize({{"model.layers.0.shared_mlp.input_linear.weight", fused},
                                      {"model.layers.2.shared_mlp.input_linear.weight", fused},
                                      {"model.layers.2.shared_mlp.output_linear.weight", tensor::zeros({64, 48})},
                                      {"model.layers.3.shared_mlp.input_linear.weight", fused}});
  // The up projection is the half of ones, so its sum is 48 · 64 = 3072, which a float holds
  // exactly; the gate sums to 0. Exact comparison is therefore sound.
  EXPECT_EQ(tensor::sum(denseWeights.at("model.layers.2.mlp.up_proj.weight")).item<float>(), 48.0f * 64.0f);
  EXPECT_EQ(tensor::sum(denseWeights.at("model.layers.2.mlp.gate_proj.weight")).item<float>(), 0.0f);
  EXPECT_TRUE(denseWeights.count("model.layers.2.mlp.down_proj.weight"));
  // Layers past num_hidden_layers are not rewritten.
  EXPECT_TRUE(denseWeights.count("model.layers.3.shared_mlp.input_linear.weight"));
}

TEST(GraniteMoeHybrid, ConfigurationDefaults) {
  // A bare configuration: transformers' GraniteMoeHybridConfig defaults, every layer a mixer, the
  // mixer's heads its expanded width (2 · hidden_size) over mamba_n_heads wide.
  const auto bare = GraniteMoeHybridConfiguration::decode(json::object());
  EXPECT_EQ(bare.layerTypes, std::vector<std::string>(32, "mamba"));
  EXPECT_FALSE(bare.attentionBias || bare.tieWordEmbeddings || bare.usesRope());
  // Optional fields go through value_or(-1), so a default that was not filled in shows up as a
  // mismatch on its key instead of an exception. The derived mamba_d_head is 2 · 4096 / 128 = 64.
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabularySize), 32000},
                                    {"hidden_size", double(bare.hiddenSize), 4096},
                                    {"intermediate_size", double(bare.intermediateSize), 11008},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 32},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 2048},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                    {"rope_theta", bare.ropeTheta, 10000},
                                    {"embedding_multiplier", bare.embeddingMultiplier, 1},
                                    {"logits_scaling", bare.logitsScaling, 1},
                                    {"residual_multiplier", bare.residualMultiplier, 1},
                                    {"attention_multiplier", bare.attentionMultiplier, 1},
                                    {"num_local_experts", double(bare.numLocalExperts.value_or(-1)), 8},
                                    {"num_experts_per_tok", double(bare.numExpertsPerToken.value_or(-1)), 2},
                                    {"shared_intermediate_size", double(bare.sharedIntermediateSize.value_or(-1)), 1024},
                                    {"mamba_n_heads", double(bare.mambaHeads.value_or(-1)), 128},
                                    {"mamba_n_groups", double(bare.mambaGroups.value_or(-1)), 1},
                                    {"mamba_d_state", double(bare.mambaStateDim.value_or(-1)), 256},
                                    {"mamba_d_head", double(bare.mambaHeadDim.value_or(-1)), 64},
                                    {"mamba_d_conv", double(bare.mambaConvKernel.value_or(-1)), 4}});
  // With the explicit head width gone, it is derived from the expansion factor: 3 · 64 / 4 = 48.
  // The default factor of 2 would give 32, so the result also proves that mamba_expand is read.
  json expanded = graniteMoeHybridTinyConfig(false);
  expanded.erase("mamba_d_head");
  expanded["mamba_expand"] = 3;
  EXPECT_EQ(GraniteMoeHybridConfiguration::decode(expanded).mambaHeadDim, 48);
  // The string "auto" counts as an absent key. Another string is a decoding error, as
  // ConfigurationErrors checks with "wide".
  expanded["mamba_d_head"] = "auto";
  EXPECT_EQ(GraniteMoeHybridConfiguration::decode(expanded).mambaHeadDim, 48);

  // Absent keys take the published model's defaults: an untied head, a convolution bias, an
  // unclipped time step, and rotary positions only when the type says "rope".
  json j = graniteMoeHybridTinyConfig(false);
  j.erase("tie_word_embeddings");
  auto c = GraniteMoeHybridConfiguration::decode(j);
  EXPECT_FALSE(c.tieWordEmbeddings);
  // With no time_step_limit the bounds are 0 and infinity, so clamping to them leaves a
  // non-negative time step as it is.
  EXPECT_FLOAT_EQ(c.limits().low, 0.0f);
  EXPECT_EQ(c.limits().high, std::numeric_limits<float>::infinity());
  EXPECT_TRUE(GraniteMoeHybridModel(c).parameters().count("model.layers.0.mamba.conv1d.bias"));
  j["mamba_conv_bias"] = false;
  EXPECT_FALSE(GraniteMoeHybridModel(GraniteMoeHybridConfiguration::decode(j)).parameters().count("model.layers.0.mamba.conv1d.bias"));
  // Removes the override again so that the cases below start from the default.
  j.erase("mamba_conv_bias");
  // An empty optional stands for a missing key. Unknown names such as "alibi" are accepted and
  // simply mean no rotary embedding.
  const std::pair<std::optional<std::string>, bool> rotary[] = {
      {std::nullopt, false}, {"rope", true}, {"nope", false}, {"alibi", false}};
  for (const auto& [type, rope] : rotary) {
    json t = j;
    if (type) t["position_embedding_type"] = *type;
    EXPECT_EQ(GraniteMoeHybridConfiguration::decode(t).usesRope(), rope) << type.value_or("absent");
  }
  json renamed = j;
  renamed["layer_types"] = {"linear_attention", "full_attention", "linear_attention"};
  EXPECT_EQ(GraniteMoeHybridConfiguration::decode(renamed).layerTypes, (std::vector<std::string>{"mamba", "attention", "mamba"}))
      << "the published library's newer names for the two layer kinds";
  j["time_step_limit"] = {0.0, 1000.0};
  EXPECT_FLOAT_EQ(GraniteMoeHybridConfiguration::decode(j).limits().high, 1000.0f);
  // An empty list is treated like an absent limit and must not be indexed for its two bounds.
  j["time_step_limit"] = json::array();
  EXPECT_EQ(GraniteMoeHybridConfiguration::decode(j).limits().high, std::numeric_limits<float>::infinity());
  // Compares the encoded forms: decoding what was written and writing it again has to reproduce
  // the same JSON, filled-in defaults included.
  EXPECT_EQ(GraniteMoeHybridConfiguration::decode(c.encode()).encode(), c.encode());
  {
    // Written back in the order of the published keys.
    const auto [written, expected] = testing::keyOrder(c.encode(), {"model_type", "vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers", "max_position_embeddings", "num_attention_heads", "num_key_value_heads", "attention_bias", "embedding_multiplier", "attention_multiplier", "logits_scaling", "residual_multiplier", "layer_types", "rms_norm_eps", "rope_theta", "num_local_experts", "num_experts_per_tok", "shared_intermediate_size", "mamba_n_heads", "mamba_d_head", "mamba_proj_bias", "mamba_d_state", "mamba_d_conv", "mamba_n_groups", "mamba_conv_bias", "mlp_bias", "position_embedding_type", "tie_word_embeddings", "time_step_limit"});
    EXPECT_EQ(written, expected);
  }
}

TEST(GraniteMoeHybrid, ConfigurationErrors) {
  // The reported path must be exactly the offending key. The string is wrong for a number and for
  // a list, and also for mamba_d_head, which does take a string but just "auto".
  for (const char* key : {"logits_scaling", "layer_types", "mamba_d_head"}) {
    json mistyped = graniteMoeHybridTinyConfig(false);
    mistyped[key] = "wide";
    EXPECT_EQ(testing::decodingErrorPath([&] { GraniteMoeHybridConfiguration::decode(mistyped); }), key);
  }
  struct Case { std::function<void(json&)> edit; const char* text; };
  // An explicit null differs from a missing key: a missing mamba_d_state takes its default of 256,
  // whereas null leaves the field empty and makes the mixer refuse. The first case lists two types
  // for three layers, and the unknown type is still what gets reported.
  const Case cases[] = {
      {[](json& j) { j["layer_types"] = {"mamba", "conv"}; }, "Unknown layer type: conv"},
      {[](json& j) { j["mamba_d_state"] = nullptr; }, "GraniteMoeHybridMamba2Mixer requires Mamba parameters"},
      {[](json& j) {
         // Experts must be switched on first, because the dense base sets their number to 0.
         j["num_local_experts"] = 4;
         j["num_experts_per_tok"] = nullptr;
       },
       "GraniteMoeHybridMoE requires MoE parameters"},
      {[](json& j) {
         // num_experts_per_tok is absent here and defaults to 2, so the shared width is the one
         // value missing.
         j["num_local_experts"] = 4;
         j["shared_intermediate_size"] = nullptr;
       },
       "GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled"},
      {[](json& j) { j["mamba_n_groups"] = 3; }, "mamba_n_groups"},
      {[](json& j) { j["num_attention_heads"] = 0; }, "num_attention_heads"},
      {[](json& j) { j["vocab_size"] = 0; }, "vocab_size"},
  };
  for (const auto& c : cases) {
    json j = graniteMoeHybridTinyConfig(false);
    c.edit(j);
    // Decoding and construction share one lambda because a refusal may come from either stage; the
    // test fixes the message, not the stage.
    const std::string text =
        testing::refusalText([&] { GraniteMoeHybridModel model(GraniteMoeHybridConfiguration::decode(j)); });
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

} // namespace
} // namespace pellucor
