// The GLM-4 MoE decoder on tiny random checkpoints: partial rotary, query/key norms, dense and
// sparse layers with shared experts, the sigmoid router under either scoring name, quantized checkpoints, the
// per-expert layout and the next-token-prediction layer, defaults and refusals.
#include "ExpertDecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/GLM4MoE.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Builds a small configuration whose explicit head_dim of 32 differs from hidden_size /
// num_attention_heads = 16, so code that ignores the key would get other shapes. Half of each head
// rotates, and first_k_dense_replace 1 leaves layers 1 and 2 sparse.
json glm4MoETinyConfig() {
  return json{{"model_type", "glm4_moe"},        {"vocab_size", 80},          {"hidden_size", 64},
              {"intermediate_size", 64},         {"max_position_embeddings", 512}, {"moe_intermediate_size", 32},
              {"norm_topk_prob", true},          {"num_attention_heads", 4},  {"n_group", 2},
              {"head_dim", 32},                  {"topk_group", 1},           {"n_shared_experts", 1},
              {"n_routed_experts", 8},           {"routed_scaling_factor", 1.8}, {"num_experts_per_tok", 2},
              {"first_k_dense_replace", 1},      {"num_hidden_layers", 3},    {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5},            {"rope_theta", 10000.0},     {"use_qk_norm", true},
              {"tie_word_embeddings", false},    {"attention_bias", true},    {"partial_rotary_factor", 0.5}};
}

// Captures the configuration by value, so the returned maker does not depend on the caller's json.
// Every call builds a new model from it.
testing::ModelMaker glm4MoEMaker(const json& config) {
  return [config] { return std::make_shared<GLM4MoEModel>(GLM4MoEConfiguration::decode(config)); };
}

TEST(GLM4MoE, IncrementalDecodingQuantizationAndCheckpointRewrite) {
  for (const char* scoring : {"sigmoid", "softmax"}) {
    json config = glm4MoETinyConfig();
    config["scoring_func"] = scoring;
    auto make = glm4MoEMaker(config);
    // The scoring name is part of the file name, so the second pass does not overwrite the first
    // one's checkpoint.
    const std::string name = std::string("glm4moe-") + scoring;
    auto stacked = testing::writeRandomCheckpoint(make, name + ".safetensors", 21);
    auto model = testing::loadCheckpoint(make, name + ".safetensors");
    auto& glm = dynamic_cast<GLM4MoEModel&>(*model);
    EXPECT_TRUE(glm.model->layers[0]->dense);
    // Must hold before the next line looks inside the sparse block; an assertion ends the test
    // instead of dereferencing null.
    ASSERT_TRUE(glm.model->layers[1]->sparse);
    EXPECT_TRUE(glm.model->layers[1]->sparse->sharedExperts);
    Array ids = testing::decoderTestTokens(80);
    testing::expectIncrementalMatchesFull(*model, ids);
    // Fixes the random input, so a failure of the block comparison can be reproduced.
    tensor::random::seed(3);
    // Compares the batched expert dispatch on 40 tokens of width 64 with a token-by-token
    // evaluation of the same block.
    testing::expectBlockMatchesPerTokenLoop(*glm.model->layers[2]->sparse, tensor::random::normal({1, 40, 64}));
    // The quantized and published-layout checks run for one scoring name only, as the name does
    // not change the router (see the sigmoid test below).
    if (std::string(scoring) != "sigmoid") continue;
    testing::expectQuantizedCloseToFloat(make, *model, ids, name);

    // Turns the stacked expert tensors into one tensor per expert. The projection names are the
    // same in both layouts, hence the identical pairs.
    auto published = testing::perExpertLayout(
        stacked, "mlp", {{"gate_proj", "gate_proj"}, {"up_proj", "up_proj"}, {"down_proj", "down_proj"}});
    // Index 3 lies one past the last decoder layer. These two tensors stand for the prediction
    // layer and must be dropped on loading, as no module matches them.
    published["model.layers.3.mlp.gate.weight"] = tensor::zeros({8, 64});
    published["model.layers.3.eh_proj.weight"] = tensor::zeros({64, 128});
    tensor::saveSafetensors(testing::decoderScratch(name + "-published.safetensors"), published);
    auto loaded = testing::loadCheckpoint(make, name + "-published.safetensors");
    // Stacking the experts again only moves values, so the logits must agree almost exactly. An
    // expert put in the wrong slot would show up here.
    EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), testing::fullLogits(*model, ids)), 1e-5f);
  }
}

TEST(GLM4MoE, RouterFollowsThePublishedArithmetic) {
  // The factor must match routed_scaling_factor in the tiny configuration, because the expected
  // weights are computed with it.
  testing::expectPublishedGroupRouting(1.8f, [](int topK) {
    json config = glm4MoETinyConfig();
    config["num_experts_per_tok"] = topK;
    auto model = std::make_shared<GLM4MoEModel>(GLM4MoEConfiguration::decode(config));
    // The shared pointer is returned with the raw block pointer because the model owns the block,
    // which would otherwise dangle once this lambda returns.
    return testing::SparseBlockOfModel{model, model->model->layers[1]->sparse.get()};
  });
}

TEST(GLM4MoE, RouterScoresWithASigmoidWhateverScoringFuncSays) {
  // Zero router weights: every sigmoid score is 0.5 (a softmax over the 8 experts would give 1/8);
  // without renormalisation each weight is 0.5 × routed_scaling_factor.
  for (const char* scoring : {"sigmoid", "softmax"}) {
    json config = glm4MoETinyConfig();
    config["scoring_func"] = scoring;
    // With normalisation on, the two chosen weights would be divided by their sum and the raw
    // score would no longer be visible.
    config["norm_topk_prob"] = false;
    GLM4MoEModel model(GLM4MoEConfiguration::decode(config));
    auto& block = *model.model->layers[1]->sparse;
    // The shape is [experts, hidden_size]. With zero weights the input has no influence, and all
    // experts tie, so it does not matter which two are picked.
    block.rawGate->weight = tensor::zeros({8, 64});
    // The second result of route holds the weights: 0.5 × 1.8 = 0.9. A softmax would give 0.125 ×
    // 1.8 = 0.225, far outside the tolerance.
    for (float w : block.route(tensor::ones({1, 3, 64})).second.toVector<float>()) EXPECT_NEAR(w, 0.9f, 1e-6f) << scoring;
  }
}

TEST(GLM4MoE, ConventionsDefaultsAndRefusals) {
  json j = glm4MoETinyConfig();
  // Zero means that no head width is given, so it is derived as 64 / 4 = 16, of which half, 8
  // features, rotates.
  j["head_dim"] = 0;
  auto c = GLM4MoEConfiguration::decode(j);
  EXPECT_EQ(c.headWidth(), 16);
  EXPECT_EQ(c.rotaryDimensions(), 8);
  EXPECT_EQ(c.scoringFunc, "sigmoid");
  EXPECT_EQ(c.topkMethod, "noaux_tc");
  // The encoded forms are compared, so a field that encode writes but decode reads differently
  // would show up here.
  EXPECT_EQ(GLM4MoEConfiguration::decode(c.encode()).encode(), c.encode());
  GLM4MoEModel model(c);
  EXPECT_EQ(model.toolCallFormat(), ToolCallFormat::glm4);
  EXPECT_FALSE(model.reasoningConfig());
  json noShared = glm4MoETinyConfig();
  // Zero shared experts must leave the shared branch unset rather than build one of width zero.
  noShared["n_shared_experts"] = 0;
  noShared["use_qk_norm"] = false;
  GLM4MoEModel plain(GLM4MoEConfiguration::decode(noShared));
  EXPECT_FALSE(plain.model->layers[1]->sparse->sharedExperts);
  // Turning use_qk_norm off leaves the query norm null. The reference cast throws if the layer
  // uses another attention class.
  EXPECT_FALSE(dynamic_cast<GroupedAttention&>(*plain.model->layers[0]->attention).qNorm);

  // Absent keys: transformers' Glm4MoeConfig defaults (it has no head_dim of its own: the real
  // files state 128, and without it a head is hidden_size / num_attention_heads wide, as above).
  const auto bare = GLM4MoEConfiguration::decode(json{{"head_dim", 128}});
  EXPECT_EQ(bare.modelType, "glm4_moe");
  EXPECT_TRUE(bare.normTopkProb);
  EXPECT_FALSE(bare.useQkNorm || bare.tieWordEmbeddings || bare.attentionBias);
  // All values are widened to double for one common table. The -1 for an unset optional cannot
  // equal any expected value, so a missing default fails on its own row.
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabularySize), 151552},
                                    {"hidden_size", double(bare.hiddenSize), 4096},
                                    {"intermediate_size", double(bare.intermediateSize), 10944},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 46},
                                    {"num_attention_heads", double(bare.attentionHeads), 96},
                                    {"num_key_value_heads", double(bare.kvHeads), 8},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 131072},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"moe_intermediate_size", double(bare.moeIntermediateSize), 1408},
                                    {"num_experts_per_tok", double(bare.numExpertsPerTok), 8},
                                    {"n_shared_experts", double(bare.nSharedExperts.value_or(-1)), 1},
                                    {"n_routed_experts", double(bare.nRoutedExperts.value_or(-1)), 128},
                                    {"routed_scaling_factor", bare.routedScalingFactor, 1.0},
                                    {"n_group", double(bare.nGroup), 1},
                                    {"topk_group", double(bare.topkGroup), 1},
                                    {"first_k_dense_replace", double(bare.firstKDenseReplace), 1},
                                    {"partial_rotary_factor", bare.partialRotaryFactor, 0.5},
                                    {"rope_theta", bare.ropeTheta, 10000}});
  // transformers 5 writes the base and the rotated share inside "rope_parameters".
  json written = glm4MoETinyConfig();
  // Both top-level keys are removed, so the values checked below can only come from the nested
  // map.
  written.erase("rope_theta"), written.erase("partial_rotary_factor");
  written["rope_parameters"] = {{"rope_type", "default"}, {"rope_theta", 500.0}, {"partial_rotary_factor", 0.25}};
  const auto fromParameters = GLM4MoEConfiguration::decode(written);
  EXPECT_EQ(fromParameters.ropeTheta, 500.0f);
  // A quarter of the 32-wide head is 8; the default share of 0.5 would give 16.
  EXPECT_EQ(fromParameters.rotaryDimensions(), 8);
  // A rope_type of "default" asks for no scaling, so the nested map must not be taken for a
  // scaling map.
  EXPECT_FALSE(fromParameters.ropeScaling);
  // The value is json so that one table can hold both strings and numbers.
  struct Case {
    const char* key;
    json value;
    const char* fragment;
  };
  // Each case breaks one rule: an unknown selection method, 3 groups chosen out of 2, 8 experts
  // that do not divide into 3 groups, no expert per token, and 0.3 × 32 = 9.6 rotated features,
  // which is not an even whole number.
  for (const Case& k : std::vector<Case>{{"topk_method", "greedy", "topk_method: unsupported"},
                                         {"topk_group", 3, "topk_group"},
                                         {"n_group", 3, "n_group"},
                                         {"num_experts_per_tok", 0, "num_experts_per_tok"},
                                         {"partial_rotary_factor", 0.3, "partial_rotary_factor"}}) {
    // Starts from a valid configuration each time, so the single changed key is the only possible
    // cause of the refusal.
    json bad = glm4MoETinyConfig();
    bad[k.key] = k.value;
    EXPECT_NE(testing::refusalText([&] { GLM4MoEConfiguration::decode(bad); }).find(k.fragment), std::string::npos)
        << k.key;
  }
  // The maximum position count only sizes scaled rotary variants; none is in use here.
  json noMaximum = glm4MoETinyConfig();
  noMaximum["max_position_embeddings"] = 0;
  // Builds the model as well as decoding, since the rotary layers are created only during
  // construction.
  EXPECT_NO_THROW(GLM4MoEModel(GLM4MoEConfiguration::decode(noMaximum)));
  // Goes through the registry with the type name, as a loader would. A null cast means that the
  // name is missing its link to this class.
  EXPECT_NE(dynamic_cast<GLM4MoEModel*>(LLMTypeRegistry::shared().createModel(glm4MoETinyConfig().dump(), "glm4_moe").get()),
            nullptr);
}

} // namespace
} // namespace pellucor
