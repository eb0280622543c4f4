// The Qwen3 MoE decoder on tiny random checkpoints: sparse and dense layers, full forward against
// chunked prefill and decoding, quantized checkpoints, the per-expert layout, the routed block
// against a per-token loop, the fused and chained router, defaults and refusals.
#include "ExpertDecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Qwen3MoE.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Three layers, layer 1 dense through "mlp_only_layers".
json qwen3MoETinyConfig(bool tied) {
  return json{{"model_type", "qwen3_moe"},  {"hidden_size", 64},           {"num_hidden_layers", 3},
              {"intermediate_size", 96},    {"num_attention_heads", 4},    {"num_key_value_heads", 2},
              {"num_experts", 8},           {"num_experts_per_tok", 2},    {"decoder_sparse_step", 1},
              {"mlp_only_layers", {1}},     {"moe_intermediate_size", 32}, {"rms_norm_eps", 1e-6},
              {"vocab_size", 80},           {"head_dim", 32},              {"rope_theta", 10000.0},
              {"norm_topk_prob", true},     {"tie_word_embeddings", tied}};
}

testing::ModelMaker qwen3MoEMaker(const json& config) {
  return [config] { return std::make_shared<Qwen3MoEModel>(Qwen3MoEConfiguration::decode(config)); };
}

const std::map<std::string, std::string> kSameNames{
    {"gate_proj", "gate_proj"}, {"up_proj", "up_proj"}, {"down_proj", "down_proj"}};

TEST(Qwen3MoE, IncrementalDecodingQuantizationAndPerExpertLayout) {
  auto make = qwen3MoEMaker(qwen3MoETinyConfig(false));
  auto stacked = testing::writeRandomCheckpoint(make, "qwen3moe.safetensors", 3);
  auto model = testing::loadCheckpoint(make, "qwen3moe.safetensors");
  auto& qwen = dynamic_cast<Qwen3MoEModel&>(*model);
  EXPECT_TRUE(qwen.model->layers[0]->sparse && qwen.model->layers[2]->sparse);
  EXPECT_TRUE(qwen.model->layers[1]->dense && !qwen.model->layers[1]->sparse);
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "qwen3moe");

  auto published = testing::perExpertLayout(stacked, "mlp", kSameNames);
  tensor::saveSafetensors(testing::decoderScratch("qwen3moe-published.safetensors"), published);
  auto loaded = testing::loadCheckpoint(make, "qwen3moe-published.safetensors");
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), testing::fullLogits(*model, ids)), 1e-5f);
  // Only ".weight" is stacked; per-expert scales stay as they are.
  published["model.layers.0.mlp.experts.0.up_proj.scales"] = tensor::zeros({1});
  auto sanitized = qwen.sanitize(published);
  EXPECT_TRUE(sanitized.count("model.layers.0.mlp.experts.0.up_proj.scales"));
  EXPECT_EQ(sanitized.at("model.layers.2.mlp.switch_mlp.down_proj.weight").shape(), (tensor::Shape{8, 64, 32}));
  EXPECT_EQ(qwen.sanitize(stacked).size(), stacked.size()); // already stacked: unchanged
}

TEST(Qwen3MoE, RoutedBlockAndRouterPaths) {
  auto make = qwen3MoEMaker(qwen3MoETinyConfig(false));
  testing::writeRandomCheckpoint(make, "qwen3moe-block.safetensors", 8);
  auto model = testing::loadCheckpoint(make, "qwen3moe-block.safetensors");
  auto& block = *dynamic_cast<Qwen3MoEModel&>(*model).model->layers[2]->sparse;
  tensor::random::seed(2);
  testing::expectBlockMatchesPerTokenLoop(block, tensor::random::normal({1, 40, 64}));

  // One token: fused and chained selection agree; renormalised weights sum to 1, raw ones to
  // the chosen probability mass.
  Array logits = tensor::random::normal({1, 1, 16});
  for (bool normalize : {true, false}) {
    ExpertRouting r;
    r.family = ExpertRouting::Family::softmaxTopK, r.experts = 16, r.topK = 4, r.normalize = normalize;
    r.fusedSelection = true;
    auto [fi, fw] = routeExperts(logits, nullptr, r);
    r.fusedSelection = false;
    auto [ci, cw] = routeExperts(logits, nullptr, r);
    auto a = fi.toVector<uint32_t>(), b = ci.toVector<uint32_t>();
    EXPECT_EQ(std::set<uint32_t>(a.begin(), a.end()), std::set<uint32_t>(b.begin(), b.end()));
    EXPECT_NEAR(tensor::sum(fw).item<float>(), tensor::sum(cw).item<float>(), 1e-5f);
    if (normalize) {
      EXPECT_NEAR(tensor::sum(fw).item<float>(), 1.0f, 1e-5f);
    } else {
      EXPECT_LT(tensor::sum(fw).item<float>(), 1.0f);
    }
  }
}

// The choice ranks the logits: two 16-bit logits a unit apart whose probabilities round to the
// same 16-bit value still choose the larger, with or without the fused selection.
TEST(Qwen3MoE, ChoiceRanksTheLogitsNotRoundedProbabilities) {
  Array logits = Array(std::vector<float>{0.10009765625f, 0.099609375f, -4.0f, -4.0f}, {1, 4}).asType(tensor::bfloat16);
  Array probs = tensor::softmax(logits, -1, true);
  ASSERT_EQ(tensor::slice(probs, -1, 0, 1).item<float>(), tensor::slice(probs, -1, 1, 2).item<float>());
  for (bool fused : {true, false}) {
    ExpertRouting r;
    r.family = ExpertRouting::Family::softmaxTopK, r.experts = 4, r.topK = 1, r.fusedSelection = fused;
    EXPECT_EQ(routeExperts(logits, nullptr, r).first.toVector<uint32_t>(), std::vector<uint32_t>{0}) << fused;
  }
}

TEST(Qwen3MoE, LayerKindsDefaultsAndRefusals) {
  json j = qwen3MoETinyConfig(false);
  j["num_hidden_layers"] = 6, j["decoder_sparse_step"] = 2, j["mlp_only_layers"] = {3};
  auto c = Qwen3MoEConfiguration::decode(j);
  std::vector<bool> kinds;
  for (int64_t i = 0; i < 6; ++i) kinds.push_back(c.isSparseLayer(i));
  EXPECT_EQ(kinds, (std::vector<bool>{false, true, false, false, false, true}));
  j["num_experts"] = 0;
  EXPECT_FALSE(Qwen3MoEConfiguration::decode(j).isSparseLayer(1));

  json minimal = qwen3MoETinyConfig(false);
  for (const char* key : {"model_type", "rope_theta", "tie_word_embeddings", "norm_topk_prob"}) minimal.erase(key);
  auto d = Qwen3MoEConfiguration::decode(minimal);
  EXPECT_EQ(d.modelType, "qwen3_moe");
  EXPECT_EQ(d.ropeTheta, 10000.0f); // the published configuration's default
  EXPECT_EQ(d.maxPositionEmbeddings, 32768);
  EXPECT_FALSE(d.normTopkProb);
  EXPECT_EQ(Qwen3MoEConfiguration::decode(d.encode()).encode(), d.encode());
  Qwen3MoEModel model(d);
  EXPECT_EQ(model.reasoningConfig(), QwenReasoningProtocol::qwen3());
  EXPECT_EQ(model.kvHeads(), (std::vector<int64_t>{2, 2, 2}));
  testing::expectShortCacheListRefused(model);

  // Absent or null layer kinds are the published defaults: no dense-only layers, every layer sparse.
  for (bool writtenNull : {false, true}) {
    json defaults = qwen3MoETinyConfig(false);
    defaults.erase("decoder_sparse_step"), defaults.erase("mlp_only_layers");
    if (writtenNull) defaults["decoder_sparse_step"] = nullptr, defaults["mlp_only_layers"] = nullptr;
    auto e = Qwen3MoEConfiguration::decode(defaults);
    EXPECT_EQ(e.decoderSparseStep, 1);
    EXPECT_TRUE(e.mlpOnlyLayers.empty());
    for (int64_t i = 0; i < 3; ++i) EXPECT_TRUE(e.isSparseLayer(i)) << i;
  }
  // Absent keys: transformers' Qwen3MoeConfig defaults; without head_dim the published attention
  // splits the width among the heads.
  const auto bare = Qwen3MoEConfiguration::decode(json::object());
  testing::expectPublishedDefaults({{"hidden_size", double(bare.hiddenSize), 2048},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 24},
                                    {"intermediate_size", double(bare.intermediateSize), 6144},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_experts", double(bare.numExperts), 128},
                                    {"num_experts_per_tok", double(bare.numExpertsPerToken), 8},
                                    {"moe_intermediate_size", double(bare.moeIntermediateSize), 768},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                    {"vocab_size", double(bare.vocabularySize), 151936},
                                    {"num_key_value_heads", double(bare.kvHeads), 4},
                                    {"head_dim", double(bare.headDim), 2048 / 32}});
  json mistyped = qwen3MoETinyConfig(false);
  mistyped["num_experts"] = "all";
  EXPECT_EQ(testing::decodingErrorPath([&] { Qwen3MoEConfiguration::decode(mistyped); }), "num_experts");
  struct Case {
    const char* key;
    json value;
    const char* fragment;
  };
  for (const Case& k : std::vector<Case>{
           {"decoder_sparse_step", 0, "decoder_sparse_step"},
           {"num_experts_per_tok", 9, "num_experts_per_tok"},
           {"rope_scaling", {{"type", "su"}, {"factor", 2.0}}, "Qwen3MoEConfiguration.rope_scaling: unsupported"},
           {"vocab_size", 0, "vocab_size"}}) {
    json bad = qwen3MoETinyConfig(false);
    bad[k.key] = k.value;
    EXPECT_NE(testing::refusalText([&] { Qwen3MoEConfiguration::decode(bad); }).find(k.fragment), std::string::npos)
        << k.key;
  }
  // Any rotary kind the checkpoint names shapes the rotation, as in the dense Qwen3 decoder: a
  // long-context YaRN map, written either way (a map holding both is read by "rope_type", as
  // transformers 5 reads it), and a linear one.
  for (const char* typeKey : {"type", "rope_type", "both"}) {
    json yarn = qwen3MoETinyConfig(false);
    yarn["rope_scaling"] = {{typeKey, "yarn"}, {"factor", 4.0}, {"original_max_position_embeddings", 32768}};
    if (typeKey == std::string("both")) yarn["rope_scaling"] = {{"type", "linear"}, {"rope_type", "yarn"}, {"factor", 4.0}};
    Qwen3MoEModel model(Qwen3MoEConfiguration::decode(yarn));
    const auto* attention = dynamic_cast<const GroupedAttention*>(model.model->layers[0]->attention.get());
    ASSERT_NE(attention, nullptr);
    EXPECT_NE(dynamic_cast<const YarnRoPE*>(attention->shape.rope.get()), nullptr) << typeKey;
  }
  EXPECT_NE(dynamic_cast<Qwen3MoEModel*>(LLMTypeRegistry::shared().createModel(qwen3MoETinyConfig(true).dump(), "qwen3_moe").get()),
            nullptr);
}

} // namespace
} // namespace pellucor
