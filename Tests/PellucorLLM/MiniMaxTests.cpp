// The MiniMax decoder on tiny random checkpoints: full-width query/key norms, a partial rotary
// embedding, the correction-biased sigmoid router, quantized checkpoints, the per-expert layout
// with block-scaled 8-bit weights, refusals.
#include "ExpertDecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/MiniMax.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Four query heads and two key/value heads of width 16 give projections of different widths, 64
// and 32, so swapped norms cannot go unnoticed. Rotating 8 of the 16 head dimensions keeps the
// partial rotary path in use.
json miniMaxTinyConfig() {
  return json{{"model_type", "minimax"},     {"hidden_size", 64},           {"intermediate_size", 32},
              {"num_attention_heads", 4},    {"num_key_value_heads", 2},    {"max_position_embeddings", 512},
              {"num_experts_per_tok", 2},    {"num_local_experts", 4},      {"shared_intermediate_size", 0},
              {"num_hidden_layers", 2},      {"rms_norm_eps", 1e-6},        {"rope_theta", 10000.0},
              {"rotary_dim", 8},             {"vocab_size", 80},            {"tie_word_embeddings", false},
              {"scoring_func", "sigmoid"},   {"use_qk_norm", true},         {"head_dim", 16}};
}

testing::ModelMaker miniMaxMaker(const json& config) {
  return [config] { return std::make_shared<MiniMaxModel>(MiniMaxConfiguration::decode(config)); };
}

TEST(MiniMax, IncrementalDecodingQuantizationAndCheckpointRewrite) {
  auto make = miniMaxMaker(miniMaxTinyConfig());
  auto stacked = testing::writeRandomCheckpoint(make, "minimax.safetensors", 41);
  // The norms span all heads together and not one head: 4 * 16 = 64 for queries and 2 * 16 = 32
  // for keys. A norm per head would have width 16 in both.
  EXPECT_EQ(stacked.at("model.layers.0.self_attn.q_norm.weight").shape(), (tensor::Shape{64}));
  EXPECT_EQ(stacked.at("model.layers.0.self_attn.k_norm.weight").shape(), (tensor::Shape{32}));
  // The correction bias is a stored tensor of the router, so it has to travel through saving and
  // loading like a weight.
  EXPECT_TRUE(stacked.count("model.layers.1.block_sparse_moe.e_score_correction_bias"));
  auto model = testing::loadCheckpoint(make, "minimax.safetensors");
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "minimax");
  auto& minimax = dynamic_cast<MiniMaxModel&>(*model);
  tensor::random::seed(12);
  Array x = tensor::random::normal({1, 40, 64});
  testing::expectBlockMatchesPerTokenLoop(*minimax.model->layers[0]->sparse, x);

  // Published layout with one block-scaled expert weight (dtype kept) and stacked suffixes.
  auto published = testing::perExpertLayout(stacked, "block_sparse_moe",
                                            {{"gate_proj", "w1"}, {"down_proj", "w2"}, {"up_proj", "w3"}});
  // Only expert 2 is scaled, so its factor must reach that expert's weight alone and not the whole
  // stack. Halving the weight and storing a scale of 2 restores the same numbers, since a factor
  // of two loses no precision here.
  const std::string scaled = "model.layers.0.block_sparse_moe.experts.2.w3.weight";
  published[scaled] = tensor::divide(published.at(scaled), Array(2.0f));
  published["model.layers.0.block_sparse_moe.experts.2.w3.weight_scale_inv"] = tensor::full({1, 1}, Array(2.0f));
  tensor::saveSafetensors(testing::decoderScratch("minimax-published.safetensors"), published);
  auto loaded = testing::loadCheckpoint(make, "minimax-published.safetensors");
  // This comparison has to come before the correction bias is replaced below: the block changed
  // there belongs to this same model, and its logits would no longer match the loaded checkpoint.
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), testing::fullLogits(*model, ids)), 1e-5f);
  // A large bias for expert 3 puts it in every token's choice; its weight stays unbiased.
  auto& block = *minimax.model->layers[0]->sparse;
  // Sigmoid scores lie between 0 and 1, so a bias of 50 outranks the other experts whatever the
  // input is.
  block.correctionBias = Array(std::vector<float>{0, 0, 0, 50}, {4});
  auto [indices, weights] = block.route(x);
  // Both arrays are flat with two entries per token, so token t owns positions 2t and 2t + 1. The
  // checks accept expert 3 in either place because the order within a pair is not fixed.
  auto idx = indices.toVector<uint32_t>();
  auto w = weights.toVector<float>();
  for (size_t t = 0; t < 40; ++t) {
    EXPECT_TRUE(idx[2 * t] == 3 || idx[2 * t + 1] == 3) << t;
    EXPECT_NEAR(w[2 * t] + w[2 * t + 1], 1.0f, 1e-5f);
  }

  // Two scale rows and a single scale column cover a weight of 130 by 10, whose sides are not
  // those of the scales. The scales have to be spread over the weight and the result cut back to
  // exactly 130 by 10. It must also stay bfloat16, although multiplying by 32-bit scales would
  // widen it.
  Array half = tensor::asType(tensor::ones({130, 10}), tensor::bfloat16);
  auto plain = dequantizeBlockScaledWeights({{"w.weight", half}, {"w.weight_scale_inv", tensor::full({2, 1}, Array(3.0f))}}, true);
  EXPECT_EQ(plain.at("w.weight").dtype(), tensor::bfloat16);
  EXPECT_EQ(plain.at("w.weight").shape(), (tensor::Shape{130, 10}));
}

TEST(MiniMax, RouterLogitsInTheGateWeightType) {
  // As transformers' MiniMaxM2TopKRouter: the input converted to the gate weight's type (bfloat16
  // here), so the logits are rounded to it before the 32-bit sigmoid. Expected weights from
  // transformers on these exact values, with the correction bias {0, 0.25, 0, 0}.
  MiniMaxModel model(MiniMaxConfiguration::decode(miniMaxTinyConfig()));
  auto& block = *model.model->layers[0]->sparse;
  std::vector<float> w(4 * 64), x(3 * 64);
  // The numerators run from -30 to 30 over 64 for the gate and from -48 to 48 over 128 for the
  // input. Such small integers over powers of two fit bfloat16 exactly, so converting either one
  // loses nothing and the rounding under test comes from the logits.
  for (int e = 0; e < 4; ++e)
    for (int i = 0; i < 64; ++i) w[size_t(e * 64 + i)] = float((e * 7 + i * 3) % 61 - 30) / 64.0f;
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < 64; ++i) x[size_t(t * 64 + i)] = float((t * 5 + i * 13) % 97 - 48) / 128.0f;
  block.gate->weight = tensor::asType(Array(w, {4, 64}), tensor::bfloat16);
  block.correctionBias = Array(std::vector<float>{0, 0.25f, 0, 0}, {4});
  auto [indices, weights] = block.route(Array(x, {1, 3, 64}));
  // Although the gate is bfloat16, the routing weights come out in 32 bits, because the logits are
  // widened before the sigmoid.
  EXPECT_EQ(weights.dtype(), tensor::float32);
  const auto idx = indices.toVector<uint32_t>();
  const auto got = weights.toVector<float>();
  // One row per token, with its pairs in ascending order of expert, which is the order the sort
  // below produces. The two weights of a row add up to 1.
  const std::vector<std::vector<std::pair<uint32_t, float>>> expected{
      {{0, 0.49104467f}, {1, 0.50895536f}}, {{1, 0.47869688f}, {2, 0.52130318f}}, {{1, 0.50490189f}, {2, 0.49509808f}}};
  for (size_t t = 0; t < 3; ++t) {
    std::vector<std::pair<uint32_t, float>> chosen{{idx[2 * t], got[2 * t]}, {idx[2 * t + 1], got[2 * t + 1]}};
    // Pairs sort by expert number first, so the comparison does not depend on the order in which
    // the router returns its two choices.
    std::sort(chosen.begin(), chosen.end());
    for (size_t j = 0; j < 2; ++j) {
      EXPECT_EQ(chosen[j].first, expected[t][j].first) << t;
      // The tolerance is far below the bfloat16 step, which is 1/128 for values between 1 and 2.
      // Logits kept in 32 bits would in general miss it.
      EXPECT_NEAR(chosen[j].second, expected[t][j].second, 2e-6f) << t;
    }
  }
}

TEST(MiniMax, ConfigurationAndRefusals) {
  json j = miniMaxTinyConfig();
  j.erase("head_dim");
  // The fallback is a fixed 128 and not the hidden size divided by the heads, which would be 64 /
  // 4 = 16. A checkpoint with narrower heads must therefore state "head_dim".
  EXPECT_EQ(MiniMaxConfiguration::decode(j).headWidth(), 128) << "the published MiniMax-M2 default";
  j["head_dim"] = 32;
  auto c = MiniMaxConfiguration::decode(j);
  EXPECT_EQ(c.headWidth(), 32);
  EXPECT_EQ(MiniMaxConfiguration::decode(c.encode()).encode(), c.encode());
  json plain = miniMaxTinyConfig();
  plain["use_qk_norm"] = false;
  MiniMaxModel model(MiniMaxConfiguration::decode(plain));
  // Switching the norms off leaves the pointer null, so the attention then has no query norm to
  // load or apply.
  EXPECT_FALSE(dynamic_cast<GroupedAttention&>(*model.model->layers[0]->attention).qNorm);
  // Under the "minimax" type these keys are required, and the error names the missing one. The
  // "minimax_m2" type in the next test decodes without them.
  for (const char* key : {"rotary_dim", "scoring_func", "shared_intermediate_size"}) {
    json missing = miniMaxTinyConfig();
    missing.erase(key);
    EXPECT_EQ(testing::decodingErrorPath([&] { MiniMaxConfiguration::decode(missing); }), key);
  }
  json bad = miniMaxTinyConfig();
  // Rotating 32 dimensions is impossible in a head that is 16 wide.
  bad["rotary_dim"] = 32;
  EXPECT_NE(testing::refusalText([&] { MiniMaxConfiguration::decode(bad); }).find("rotary_dim"), std::string::npos);
  EXPECT_NE(dynamic_cast<MiniMaxModel*>(LLMTypeRegistry::shared().createModel(miniMaxTinyConfig().dump(), "minimax").get()),
            nullptr);
}

// "minimax_m2" as transformers' MiniMaxM2Config reads it: a default for every key, the rotated
// share from "rope_parameters" (else "rotary_dim", else the whole head), and the query and key
// norms always there.
TEST(MiniMax, PublishedM2ConfigurationAndItsDefaults) {
  // The json is taken by value, so writing the type into it leaves the caller's table row
  // untouched for the failure messages.
  const auto m2 = [](json keys) {
    keys["model_type"] = "minimax_m2";
    return MiniMaxConfiguration::decode(keys);
  };
  const auto d = m2(json::object());
  // With no keys at all, the head width is 128 although 3072 / 48 is 64, and the rotated share
  // defaults to that whole width.
  EXPECT_EQ(std::vector<int64_t>({d.hiddenSize, d.intermediateSize, d.attentionHeads, d.kvHeads, d.maxPositionEmbeddings,
                                  d.numExpertsPerTok, d.numLocalExperts, d.hiddenLayers, d.headWidth(), d.rotaryDim,
                                  d.vocabularySize}),
            std::vector<int64_t>({3072, 1536, 48, 8, 196608, 8, 256, 62, 128, 128, 200064}));
  EXPECT_EQ(d.ropeTheta, 5000000.0f);
  EXPECT_EQ(d.rmsNormEps, 1e-6f);
  EXPECT_FALSE(d.tieWordEmbeddings);
  EXPECT_TRUE(d.useQkNorm);

  struct Rotary { json keys; int64_t rotated; float theta; };
  // All three rows use the default head width of 128. The first takes 64 straight from
  // "rotary_dim". In the second, the nested factor gives 0.5 * 128 = 64 and beats the "rotary_dim"
  // of 32 beside it. In the third, a factor at the top level gives 0.25 * 128 = 32.
  for (const Rotary& r : {Rotary{{{"rotary_dim", 64}}, 64, 5000000.0f},
                          Rotary{{{"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 10000.0}, {"partial_rotary_factor", 0.5}}},
                                  {"rotary_dim", 32}}, 64, 10000.0f},
                          Rotary{{{"partial_rotary_factor", 0.25}, {"rope_theta", 7.0}}, 32, 7.0f}}) {
    const auto c = m2(r.keys);
    EXPECT_EQ(c.rotaryDim, r.rotated) << r.keys.dump();
    EXPECT_EQ(c.ropeTheta, r.theta) << r.keys.dump();
  }
  json tiny = miniMaxTinyConfig();
  for (const char* key : {"rotary_dim", "scoring_func", "shared_intermediate_size", "use_qk_norm", "rms_norm_eps"})
    tiny.erase(key);
  // An explicit false has to be ignored for this type: the model built below must still have its
  // query norm.
  tiny["use_qk_norm"] = false;
  tiny["model_type"] = "minimax_m2";
  auto model = LLMTypeRegistry::shared().createModel(tiny.dump(), "minimax_m2");
  auto* miniMax = dynamic_cast<MiniMaxModel*>(model.get());
  ASSERT_NE(miniMax, nullptr);
  EXPECT_TRUE(dynamic_cast<GroupedAttention&>(*miniMax->model->layers[0]->attention).qNorm);
  EXPECT_EQ(MiniMaxConfiguration::decode(miniMax->configuration.encode()).encode(), miniMax->configuration.encode());
  // A factor of 2 would rotate more than the head holds. JSON has no literal for NaN, hence the
  // object form; since comparisons with NaN are false, a range check has to be written so that NaN
  // fails it too.
  for (const json& factor : {json(2.0), json{{"__float__", "NaN"}}}) {
    json bad = tiny;
    bad["partial_rotary_factor"] = factor;
    EXPECT_NE(testing::refusalText([&] { MiniMaxConfiguration::decode(bad); }).find("partial_rotary_factor"), std::string::npos)
        << factor.dump();
  }
  // A zero written in the file is refused and not treated as an absent key, which would have
  // fallen back to 128.
  tiny["head_dim"] = 0;
  EXPECT_NE(testing::refusalText([&] { MiniMaxConfiguration::decode(tiny); }).find("head_dim"), std::string::npos);
}

} // namespace
} // namespace pellucor
