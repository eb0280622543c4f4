// The PhiMoE decoder on tiny random checkpoints: layer norms with bias, biased projections and
// head, the long-context rotary scale, full forward against chunked prefill and decoding,
// quantized checkpoints, the published per-expert layout and refusals.
#include "ExpertDecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/PhiMoE.h"

#include <gtest/gtest.h>
#include <cmath>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Exercises a small mixture-of-experts decoder: its checkpoint forms, its routing of tokens to
// experts, and its configuration rules. One random checkpoint is loaded in the stacked form and
// again after being renamed into one tensor set per expert, and both must give the same logits.
// Routing is tested apart from the weights, by handing chosen logits to routeExperts with the
// settings a built model carries. The rest decodes altered copies of the tiny configuration and
// inspects the resulting layers, parameter names or error texts.
json phiMoETinyConfig() {
  return json{{"model_type", "phimoe"},       {"vocab_size", 80},        {"hidden_size", 64},
              {"intermediate_size", 32},      {"num_hidden_layers", 2},  {"num_attention_heads", 4},
              {"num_key_value_heads", 2},     {"max_position_embeddings", 131072},
              {"original_max_position_embeddings", 4096}, {"rms_norm_eps", 1e-5},
              {"num_local_experts", 4},       {"num_experts_per_tok", 2}, {"rope_theta", 10000.0},
              {"attention_bias", true},       {"lm_head_bias", true}};
}

// Holds its own copy of the configuration and decodes it on each call, so one maker can write the
// checkpoint and build any number of models to load it.
testing::ModelMaker phiMoEMaker(const json& config) {
  return [config] { return std::make_shared<PhiMoEModel>(PhiMoEConfiguration::decode(config)); };
}

TEST(PhiMoE, IncrementalDecodingQuantizationAndPerExpertLayout) {
  auto make = phiMoEMaker(phiMoETinyConfig());
  auto stacked = testing::writeRandomCheckpoint(make, "phimoe.safetensors", 14);
  // The written names come from the model's own parameters, so these keys show that the head and
  // both kinds of norm carry a bias.
  EXPECT_TRUE(stacked.count("lm_head.bias"));
  EXPECT_TRUE(stacked.count("model.norm.bias"));
  EXPECT_TRUE(stacked.count("model.layers.1.input_layernorm.bias"));
  auto model = testing::loadCheckpoint(make, "phimoe.safetensors");
  auto& phi = dynamic_cast<PhiMoEModel&>(*model);
  auto& attention = dynamic_cast<GroupedAttention&>(*phi.model->layers[0]->attention);
  // No "rope_scaling": the plain rotary embedding, as the published model rotates (no long-context
  // magnitude scale although the two lengths differ).
  EXPECT_EQ(dynamic_cast<SuScaledRoPE*>(attention.shape.rope.get()), nullptr);
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "phimoe");
  // A fixed seed keeps the block's input the same from run to run: one sequence of 40 tokens with
  // 64 features, the hidden size.
  tensor::random::seed(9);
  testing::expectBlockMatchesPerTokenLoop(*phi.model->layers[0]->sparse, tensor::random::normal({1, 40, 64}));

  // Splits the stacked expert tensors back into separate ones under the names w1, w2 and w3.
  // Loading them with the same maker must undo this, so the expert order has to survive the round
  // trip.
  auto published =
      testing::perExpertLayout(stacked, "block_sparse_moe", {{"gate_proj", "w1"}, {"down_proj", "w2"}, {"up_proj", "w3"}});
  tensor::saveSafetensors(testing::decoderScratch("phimoe-published.safetensors"), published);
  auto loaded = testing::loadCheckpoint(make, "phimoe-published.safetensors");
  // Same weights in two layouts, so the tolerance covers no more than rounding.
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), testing::fullLogits(*model, ids)), 1e-5f);
  // An empty map must come back empty: sanitize may neither demand expert tensors nor add entries
  // of its own.
  EXPECT_TRUE(phi.sanitize({}).empty());
}

// The published router (the sparse mixer at inference): the best logit, weighed by a softmax over
// the logits within 2·ε of it relative to max(|logit|, best); then the best of the rest, likewise
// (distances on the unmasked logits). The two weights are not a softmax over the pair.
TEST(PhiMoE, RoutesThroughTheSparseMixer) {
  // 1 / (1 + e^-0.01) is about 0.5025, the share of the larger of two logits.
  const float near = 1.0f / (1.0f + std::exp(-0.01f)); // two logits 0.01 apart share the weight
  // Logits of one token over four experts, then the chosen experts, best first, with the weight of
  // each.
  struct Case {
    std::vector<float> logits;
    std::vector<int32_t> experts;
    std::vector<float> weights;
  };
  // In the last row 3.97 and 3.95 lie 0.0075 and 0.0125 from the best, relative to 4, both within
  // 0.02, so the first weight is shared three ways, about 0.342. With expert 1 taken out, 3.97
  // shares with 3.95 alone, about 0.505. The third row has a negative best logit: dividing by
  // |logit| keeps the distance positive, 0.01 / 1.01. In the second row nothing is near, so both
  // weights are 1 and add up to 2.
  for (const Case& c : std::vector<Case>{
           {{3.0f, 1.0f, 2.99f, -1.0f}, {0, 2}, {near, 1.0f}},
           {{1.0f, 5.0f, 2.0f, 0.0f}, {1, 2}, {1.0f, 1.0f}},
           {{-1.0f, -1.01f, -3.0f, -5.0f}, {0, 1}, {near, 1.0f}},
           {{0.0f, 4.0f, 3.97f, 3.95f}, {1, 2}, {1.0f / (1.0f + std::exp(-0.03f) + std::exp(-0.05f)), 1.0f / (1.0f + std::exp(-0.02f))}},
       }) {
    json config = phiMoETinyConfig();
    PhiMoEModel model(PhiMoEConfiguration::decode(config));
    auto& block = *model.model->layers[0]->sparse;
    // The configuration leaves the noise out, so this is the default. The expected weights hold
    // for this value alone, hence an assertion that stops the test.
    ASSERT_EQ(block.routing.jitterEpsilon, 0.01f);
    auto [indices, weights] = routeExperts(Array(c.logits, {1, 4}), nullptr, block.routing);
    EXPECT_EQ(tensor::asType(indices, tensor::int32).toVector<int32_t>(), c.experts) << c.logits[0];
    auto w = weights.toVector<float>();
    // Stops here on a wrong count, before the loop indexes two entries.
    ASSERT_EQ(w.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(w[i], c.weights[i], 1e-5f) << c.logits[0] << " " << i;
  }
  json noisier = phiMoETinyConfig();
  // A value other than the default, so a key that was ignored in decoding or dropped in encoding
  // would be noticed.
  noisier["router_jitter_noise"] = 0.5;
  auto c = PhiMoEConfiguration::decode(noisier);
  EXPECT_EQ(c.routerJitterNoise, 0.5f);
  EXPECT_EQ(PhiMoEConfiguration::decode(c.encode()).encode(), c.encode());
}

TEST(PhiMoE, RotaryScalingAndRefusals) {
  json scaled = phiMoETinyConfig();
  // The short list has 8 entries, one per pair of a 16-feature head, since the whole head is
  // rotated here; a long list of one entry is accepted beside it.
  scaled["rope_scaling"] = {{"type", "longrope"}, {"long_mscale", 1.3}, {"long_factor", {1.0}},
                            {"short_factor", std::vector<double>(8, 1.0)}};
  PhiMoEModel model(PhiMoEConfiguration::decode(scaled));
  auto& attention = dynamic_cast<GroupedAttention&>(*model.model->layers[0]->attention);
  // A long_mscale in the file takes precedence over the scale worked out from the lengths.
  EXPECT_NEAR(dynamic_cast<SuScaledRoPE&>(*attention.shape.rope).scale, 1.3f, 1e-6f);
  json derived = scaled;
  // Without it the scale follows from the two lengths: 131072 / 4096 = 32, and sqrt(1 + ln 32 / ln
  // 4096) = sqrt(1 + 5/12) = 1.19024.
  derived["rope_scaling"].erase("long_mscale");
  PhiMoEModel unnamed(PhiMoEConfiguration::decode(derived));
  EXPECT_NEAR(dynamic_cast<SuScaledRoPE&>(*dynamic_cast<GroupedAttention&>(*unnamed.model->layers[0]->attention)
                                                .shape.rope)
                  .scale,
              1.19024f, 1e-4f);
  auto c = PhiMoEConfiguration::decode(scaled);
  EXPECT_EQ(PhiMoEConfiguration::decode(c.encode()).encode(), c.encode());

  // Absent keys: transformers' PhimoeConfig defaults; the scaling's pretraining length is the
  // position limit unless the file gives its own. transformers 5 writes the map as
  // "rope_parameters".
  const auto bare = PhiMoEConfiguration::decode(json::object());
  EXPECT_EQ(bare.modelType, "phimoe");
  EXPECT_FALSE(bare.attentionBias || bare.lmHeadBias);
  // Several of these differ from the tiny configuration, such as 8 key-value heads and a theta of
  // 1e6, so they cannot have leaked in from it.
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabularySize), 32064},
                                    {"hidden_size", double(bare.hiddenSize), 4096},
                                    {"intermediate_size", double(bare.intermediateSize), 6400},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 8},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 131072},
                                    {"original_max_position_embeddings", double(bare.originalMaxPositionEmbeddings), 131072},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-5},
                                    {"num_local_experts", double(bare.numLocalExperts), 16},
                                    {"num_experts_per_tok", double(bare.numExpertsPerToken), 2},
                                    {"rope_theta", bare.ropeTheta, 1e6},
                                    {"router_jitter_noise", bare.routerJitterNoise, 0.01}});
  json written = phiMoETinyConfig();
  // With the top-level key removed, the 5000 checked below can come from nowhere but the nested
  // map.
  written.erase("rope_theta");
  written["rope_parameters"] = scaled["rope_scaling"];
  written["rope_parameters"]["rope_theta"] = 5000.0;
  const auto fromParameters = PhiMoEConfiguration::decode(written);
  EXPECT_EQ(fromParameters.ropeTheta, 5000.0f);
  // Whichever key the map was read from, it is written back as "rope_scaling" with the same
  // content.
  EXPECT_EQ(fromParameters.encode()["rope_scaling"], c.encode()["rope_scaling"]);
  json badList = phiMoETinyConfig();
  // Three long factors fit neither the 8 pairs of a head nor the single-entry form used above.
  badList["rope_scaling"] = {{"long_factor", {1.0, 2.0, 3.0}}};
  EXPECT_NE(testing::refusalText([&] { PhiMoEConfiguration::decode(badList); }).find("rope_scaling"),
            std::string::npos);
  json badK = phiMoETinyConfig();
  // Five experts per token out of four available; the refusal must name the key.
  badK["num_experts_per_tok"] = 5;
  EXPECT_NE(testing::refusalText([&] { PhiMoEConfiguration::decode(badK); }).find("num_experts_per_tok"),
            std::string::npos);
  // The biases follow "attention_bias" and "lm_head_bias", both off when absent (as published).
  json plain = phiMoETinyConfig();
  plain.erase("attention_bias");
  plain.erase("lm_head_bias");
  // The parameter names are enough here, so the model is built without loading weights.
  auto unbiased = PhiMoEModel(PhiMoEConfiguration::decode(plain)).parameters();
  EXPECT_FALSE(unbiased.count("lm_head.bias"));
  EXPECT_FALSE(unbiased.count("model.layers.0.self_attn.q_proj.bias"));
  EXPECT_FALSE(unbiased.count("model.layers.0.self_attn.o_proj.bias"));
  // The norms keep their bias with both switches off: neither key governs them.
  EXPECT_TRUE(unbiased.count("model.norm.bias"));
  // The counterpart with the switches on, so the absences above are not explained by a misspelt
  // name.
  EXPECT_TRUE(PhiMoEModel(PhiMoEConfiguration::decode(phiMoETinyConfig())).parameters().count("model.layers.1.self_attn.o_proj.bias"));
  // Goes through the registry with JSON text and a type name, as opposed to the direct
  // construction used elsewhere, and checks that "phimoe" leads to this class.
  EXPECT_NE(dynamic_cast<PhiMoEModel*>(LLMTypeRegistry::shared().createModel(phiMoETinyConfig().dump(), "phimoe").get()),
            nullptr);
}

} // namespace
} // namespace pellucor
