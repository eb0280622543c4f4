// The LFM2 mixture-of-experts decoder on tiny random checkpoints: full forward against chunked
// prefill and decoding, quantized checkpoints, expert routing against a direct per-token
// reference, the published per-expert checkpoint layout and the configuration's refusals.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/LFM2MoE.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Activations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Four layers: conv, attention, conv, conv; layer 0 dense, the rest sparse (4 experts, top 2).
json lfm2MoETinyConfig() {
  // The tests below rely on these sizes: a stacked expert projection is [4, 32, 64] or [4, 64,
  // 32], the dense layer's output projection is 64 by 96, and token ids stay below 80.
  return json{{"model_type", "lfm2_moe"},   {"vocab_size", 80},           {"hidden_size", 64},
              {"intermediate_size", 96},    {"moe_intermediate_size", 32}, {"num_hidden_layers", 4},
              {"num_experts", 4},           {"num_experts_per_tok", 2},   {"norm_topk_prob", true},
              {"num_attention_heads", 4},   {"num_key_value_heads", 2},   {"max_position_embeddings", 4096},
              {"use_expert_bias", true},    {"num_dense_layers", 1},      {"norm_eps", 1e-5},
              {"conv_bias", false},         {"conv_L_cache", 3},          {"rope_theta", 10000.0},
              {"layer_types", {"conv", "full_attention", "conv", "conv"}}};
}

// The configuration is captured by value because the maker outlives the caller's argument. Each
// call decodes it again and builds a new model.
testing::ModelMaker lfm2MoEMaker(const json& config) {
  return [config] { return std::make_shared<LFM2MoEModel>(LFM2MoEConfiguration::decode(config)); };
}

// The head as the published loader chooses it: tied unless the configuration says otherwise
// ("tie_embedding" before "tie_word_embeddings"), a tied checkpoint's own head that differs from
// the embedding used with a warning, a copy of the embedding dropped, an untied model's kept.
TEST(LFM2MoE, OutputHeadChosenAsPublished) {
  testing::expectOutputHeadAsPublished(
      [](std::optional<bool> tie) {
        json j = lfm2MoETinyConfig();
        // Without a value the key stays absent, so the configuration's own default is exercised.
        if (tie) j["tie_word_embeddings"] = *tie;
        return lfm2MoEMaker(j);
      },
      80, true);
  // The last two rows set both keys to opposite values, and "tie_embedding" decides each time.
  const struct {
    json keys;
    bool tied;
  } ties[] = {{json::object(), true},
              {{{"tie_word_embeddings", false}}, false},
              {{{"tie_embedding", false}, {"tie_word_embeddings", true}}, false},
              {{{"tie_embedding", true}, {"tie_word_embeddings", false}}, true}};
  for (const auto& t : ties) {
    json j = lfm2MoETinyConfig();
    j.update(t.keys);
    EXPECT_EQ(LFM2MoEConfiguration::decode(j).tieWordEmbeddings, t.tied) << t.keys.dump();
  }
}

TEST(LFM2MoE, FullForwardMatchesChunkedPrefillAndDecoding) {
  auto make = lfm2MoEMaker(lfm2MoETinyConfig());
  testing::writeRandomCheckpoint(make, "lfm2moe.safetensors", 9);
  auto model = testing::loadCheckpoint(make, "lfm2moe.safetensors");
  auto& moe = dynamic_cast<LFM2MoEModel&>(*model);
  // One entry per layer, with zero for the convolution layers; only layer 1 attends.
  EXPECT_EQ(moe.kvHeads(), (std::vector<int64_t>{0, 2, 0, 0}));
  // One dense layer is configured, so index 0 holds the plain network and index 1 is the first
  // with experts.
  EXPECT_NE(dynamic_cast<LFM2MoEMLP*>(moe.model->layers[0]->feedForward.get()), nullptr);
  EXPECT_NE(dynamic_cast<Lfm2MoeSparseMoeBlock*>(moe.model->layers[1]->feedForward.get()), nullptr);
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "lfm2moe");

  // Drafter hand-over as LFM2.
  LMOutputState ask;
  // The request travels in the state passed to forward: a flag, and the layers whose hidden states
  // are wanted.
  ask.set(mtp::emitFlagKey, true);
  ask.set(mtp::targetLayerIdsKey, std::vector<int64_t>{3, 1});
  auto caches = model->newCache(GenerateParameters());
  auto out = model->forward(LMInput::Text{ids, std::nullopt}, caches, ask);
  ASSERT_TRUE(out.state);
  // The two requested layers of 64 are joined along the last axis, giving 128 for each of the 12
  // tokens.
  EXPECT_EQ(out.state->get(mtp::lastHiddenStatesKey)->shape(), (tensor::Shape{1, 12, 128}));

  // Without attention layers every cache is a convolution cache.
  json convOnly = lfm2MoETinyConfig();
  // With neither layer_types nor full_attn_idxs given, no layer attends.
  convOnly.erase("layer_types");
  LFM2MoEModel noAttention(LFM2MoEConfiguration::decode(convOnly));
  // The index must be empty, not 0, as 0 would name a real layer.
  EXPECT_FALSE(noAttention.model->firstAttentionIndex);
  for (const auto& cache : noAttention.newCache(GenerateParameters())) {
    EXPECT_NE(dynamic_cast<RewindableConvolutionCache*>(cache.get()), nullptr);
  }
}

TEST(LFM2MoE, RoutingMatchesADirectReference) {
  struct Case {
    bool norm, bias;
    int64_t k;
    float scaling;
  };
  // Between them the cases cover weights with and without normalization, a scaling other than 1, a
  // single expert, and k = 4 where each expert is used.
  for (const Case& c : {Case{true, true, 2, 1.0f}, Case{false, false, 2, 2.5f}, Case{true, false, 1, 1.0f},
                        Case{false, true, 4, 1.0f}}) {
    SCOPED_TRACE(std::to_string(c.norm) + std::to_string(c.bias) + std::to_string(c.k));
    json config = lfm2MoETinyConfig();
    config["norm_topk_prob"] = c.norm;
    config["use_expert_bias"] = c.bias;
    config["num_experts_per_tok"] = c.k;
    config["routed_scaling_factor"] = c.scaling;
    auto make = lfm2MoEMaker(config);
    testing::writeRandomCheckpoint(make, "lfm2moe-route.safetensors", 13);
    auto model = testing::loadCheckpoint(make, "lfm2moe-route.safetensors");
    // Layer 2 lies past the dense one, so it holds a sparse block. The reference casts throw if
    // the layout ever changes, and the block belongs to the model, which must stay alive.
    auto& block = dynamic_cast<Lfm2MoeSparseMoeBlock&>(*dynamic_cast<LFM2MoEModel&>(*model).model->layers[2]->feedForward);
    // The bias array exists only when the configuration asks for it.
    EXPECT_EQ(block.expertBias.valid(), c.bias);
    // Sigmoid scores lie between 0 and 1, so a bias of 3 puts expert 0 above 3 while the others
    // stay below 1.2. It is therefore selected for each token, and a block that also used the bias
    // in its weights would miss the reference.
    if (c.bias) block.expertBias = Array(std::vector<float>{3.0f, 0.0f, -0.5f, 0.2f}, {4});

    tensor::random::seed(4);
    Array x = tensor::random::normal({1, 6, 64});
    Array got = block(x);
    // Per token: sigmoid scores, the k best by score + bias, the plain scores as weights.
    Array scores = tensor::sigmoid(block.gate->operator()(x));
    // Flattened by token and then expert: the score of expert e for token t is at t * 4 + e, so
    // token 2 and expert 1 is element 9.
    std::vector<float> s = scores.toVector<float>();
    std::vector<float> bias = c.bias ? block.expertBias.toVector<float>() : std::vector<float>(4, 0.0f);
    std::vector<Array> rows;
    for (int64_t t = 0; t < 6; ++t) {
      std::vector<int> order(4);
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(),
                [&](int a, int b) { return s[t * 4 + a] + bias[a] > s[t * 4 + b] + bias[b]; });
      // With all four experts selected the ranking no longer affects the sum, so it is checked
      // only for smaller k.
      if (c.bias && c.k < 4) {
        EXPECT_EQ(order[0], 0);
      }
      float total = 0;
      // The total covers the selected experts only, without the bias.
      for (int64_t i = 0; i < c.k; ++i) total += s[t * 4 + order[i]];
      Array xt = tensor::slice(x, 1, t, t + 1);
      Array sum = tensor::zeros({1, 1, 64});
      for (int64_t i = 0; i < c.k; ++i) {
        int e = order[i];
        float w = s[t * 4 + e];
        // Scores of 0.6 and 0.3 become about 0.667 and 0.333. The small term keeps the divisor
        // above zero. Scaling comes afterwards, so normalized weights add up to roughly the
        // scaling factor.
        if (c.norm) w = w / (total + 1e-6f);
        w *= c.scaling;
        auto expert = [&](const std::shared_ptr<SwitchLinear>& layer) {
          // Taking with a one-element index keeps the leading expert axis, which is why each use
          // squeezes axis 0 before transposing.
          return tensor::take(layer->weight, Array(std::vector<int32_t>{e}, {1}), 0);
        };
        Array gate = tensor::matmul(xt, tensor::transpose(tensor::squeeze(expert(block.switchMLP->gateProj), 0), {1, 0}));
        Array up = tensor::matmul(xt, tensor::transpose(tensor::squeeze(expert(block.switchMLP->upProj), 0), {1, 0}));
        // The gate passes through SiLU and multiplies the up projection before the result is
        // projected down to the hidden size.
        Array h = tensor::multiply(tensor::nn::silu(gate), up);
        Array down = tensor::matmul(h, tensor::transpose(tensor::squeeze(expert(block.switchMLP->downProj), 0), {1, 0}));
        sum = tensor::add(sum, tensor::multiply(down, Array(w)));
      }
      rows.push_back(sum);
    }
    // Six rows of [1, 1, 64] joined on axis 1 have the shape of the block's output.
    EXPECT_LT(testing::maxAbsDiff(got, tensor::concatenate(rows, 1)), 1e-4f);
  }
}

TEST(LFM2MoE, PublishedPerExpertCheckpointIsStacked) {
  LFM2MoEModel model(LFM2MoEConfiguration::decode(lfm2MoETinyConfig()));
  tensor::nn::ArrayMap published;
  // The outer "language_model." prefix is gone from the names expected below.
  const std::string layer = "language_model.model.layers.3.feed_forward.";
  for (int e = 0; e < 4; ++e) {
    const std::string expert = layer + "experts." + std::to_string(e) + ".";
    // Each expert's tensors are filled with its own number, so the stacking order can be read from
    // the values. The names w1, w2 and w3 stand for the gate, down and up projections.
    published[expert + "w1.weight"] = tensor::full({32, 64}, Array(float(e)));
    published[expert + "w2.weight"] = tensor::full({64, 32}, Array(float(e)));
    // Expert 2 has no w3, which leaves the up projection with three tensors out of four.
    if (e != 2) published[expert + "w3.weight"] = tensor::full({32, 64}, Array(float(e)));
  }
  published["language_model.model.layers.0.feed_forward.w2.weight"] = tensor::zeros({64, 96});
  // The convolution weight arrives as [64, 1, 3] and must leave with its last two axes swapped.
  published["language_model.model.layers.2.conv.conv.weight"] = tensor::zeros({64, 1, 3});
  auto out = model.sanitize(published);
  EXPECT_EQ(out.at("model.layers.3.feed_forward.switch_mlp.gate_proj.weight").shape(), (tensor::Shape{4, 32, 64}));
  EXPECT_EQ(out.at("model.layers.3.feed_forward.switch_mlp.down_proj.weight").shape(), (tensor::Shape{4, 64, 32}));
  // Slice 3 of the stack has to hold expert 3's value.
  EXPECT_FLOAT_EQ(tensor::slice(out.at("model.layers.3.feed_forward.switch_mlp.gate_proj.weight"), 0, 3, 4)
                      .toVector<float>()[0],
                  3.0f);
  // An incomplete set is not stacked, since later experts would slip into the wrong slot. Its
  // tensors keep their per-expert names with only the projection renamed.
  EXPECT_EQ(out.count("model.layers.3.feed_forward.switch_mlp.up_proj.weight"), 0u);
  EXPECT_EQ(out.count("model.layers.3.feed_forward.experts.1.up_proj.weight"), 1u);
  // The separate tensors of a stacked projection are removed, so nothing is kept twice.
  EXPECT_EQ(out.count("model.layers.3.feed_forward.experts.0.gate_proj.weight"), 0u);
  EXPECT_EQ(out.count("model.layers.0.feed_forward.down_proj.weight"), 1u);
  EXPECT_EQ(out.at("model.layers.2.conv.conv.weight").shape(), (tensor::Shape{64, 3, 1}));
  // Two stacked projections, three leftover up projections, and the dense and convolution weights
  // make 7.
  EXPECT_EQ(out.size(), 2u + 3u + 2u);

  // A published float checkpoint round-trips to the same logits.
  auto make = lfm2MoEMaker(lfm2MoETinyConfig());
  // The same weights are saved in two layouts: the model's own here, and a per-expert one built
  // below by undoing the stacking.
  auto weights = testing::writeRandomCheckpoint(make, "lfm2moe-ref.safetensors", 21);
  tensor::nn::ArrayMap split;
  for (const auto& [name, value] : weights) {
    auto at = name.find("switch_mlp.");
    if (at == std::string::npos) {
      std::string n = name;
      // The dense layer's projections get their published names too, but only under feed_forward,
      // so a like name elsewhere is left alone.
      for (auto [from, to] : {std::pair{"gate_proj", "w1"}, {"down_proj", "w2"}, {"up_proj", "w3"}})
        if (n.find("feed_forward." + std::string(from)) != std::string::npos)
          n.replace(n.find(from), std::string(from).size(), to);
      // Convolution weights are copied in the model's own layout, so loading must leave them alone
      // as well as swapping the published one.
      split[n] = value;
      continue;
    }
    // The prefix "switch_mlp." is 11 characters long, so what remains up to ".weight" is the
    // projection, for example gate_proj.
    const std::string projection = name.substr(at + 11, name.find(".weight") - at - 11);
    const std::string alias = projection == "gate_proj" ? "w1" : projection == "down_proj" ? "w2" : "w3";
    for (int e = 0; e < 4; ++e)
      split[name.substr(0, at) + "experts." + std::to_string(e) + "." + alias + ".weight"] =
          tensor::squeeze(tensor::slice(value, 0, e, e + 1), 0);
  }
  tensor::saveSafetensors(testing::decoderScratch("lfm2moe-published.safetensors"), split);
  Array ids = testing::decoderTestTokens(80);
  // Both files load through the same maker, so a difference in logits can only come from how the
  // weights were mapped.
  auto reference = testing::loadCheckpoint(make, "lfm2moe-ref.safetensors");
  auto converted = testing::loadCheckpoint(make, "lfm2moe-published.safetensors");
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*reference, ids), testing::fullLogits(*converted, ids)), 1e-6f);
}

TEST(LFM2MoE, ConfigurationRefusals) {
  const std::string layouts = "full_attn_idxs and layer_types describe different layer layouts.";
  const std::string unique = "full_attn_idxs must contain unique layer indices in range.";
  const std::string experts = "num_experts must be positive and num_experts_per_tok must be between 1 and num_experts.";
  const std::string dense = "num_dense_layers must be within the model and conv_L_cache must be at least 2.";
  const std::string positive = "norm_eps, rope_theta, and routed_scaling_factor must be positive.";
  struct Case {
    json changes;
    std::string message;
  };
  // Limits are tested from both sides: 4 experts per token and 4 dense layers pass, 5 of either is
  // refused. A full_attn_idxs given beside layer_types must describe the same layout; on its own
  // it may be unsorted but not out of range. The last case would need 2^30 * 2^20 * 64 = 2^56
  // values for one projection.
  const Case cases[] = {
      {{{"model_type", "lfm2"}}, "LFM2MoEConfiguration requires model_type 'lfm2_moe', received 'lfm2'."},
      {{{"max_position_embeddings", 0}},
       "LFM2 MoE dimensions, layer count, context length, and vocabulary size must be positive."},
      {{{"num_attention_heads", 5}},
       "hidden_size must be divisible by num_attention_heads, which must be divisible by num_key_value_heads."},
      {{{"num_experts_per_tok", 4}}, ""},
      {{{"num_experts_per_tok", 0}}, experts},
      {{{"num_experts_per_tok", 5}}, experts},
      {{{"num_dense_layers", 4}}, ""},
      {{{"num_dense_layers", 5}}, dense},
      {{{"num_dense_layers", -1}}, dense},
      {{{"conv_L_cache", 1}}, dense},
      {{{"routed_scaling_factor", 0}}, positive},
      {{{"rope_parameters", {{"rope_theta", false}}}}, positive},
      {{{"layer_types", {"conv", "conv", "full_attention"}}}, "layer_types contains 3 entries for 4 layers."},
      {{{"full_attn_idxs", {1, 1}}}, layouts},
      {{{"layer_types", nullptr}, {"full_attn_idxs", {3, 1}}}, ""},
      {{{"layer_types", nullptr}, {"full_attn_idxs", {4}}}, unique},
      {{{"num_experts", int64_t(1) << 30}, {"moe_intermediate_size", int64_t(1) << 20}}, "The expert bank is too large."},
  };
  for (const auto& c : cases) {
    json config = lfm2MoETinyConfig();
    // A null in the changes makes merge_patch remove that key, which is how the cases drop
    // layer_types.
    config.merge_patch(c.changes);
    SCOPED_TRACE(config.dump());
    const std::string expected = c.message.empty() ? "(nothing thrown)" : "Invalid model configuration: " + c.message;
    // Decoding and validation both run inside the lambda, so a refusal from either is compared.
    EXPECT_EQ(testing::refusalText([&] { LFM2MoEConfiguration::decode(config).validateModelConfiguration(); }),
              expected);
  }
  json rope = lfm2MoETinyConfig();
  // A base given as a string is not parsed as a number; the top-level value of 10000 stays in
  // force.
  rope["rope_parameters"] = {{"rope_theta", "500000"}};
  EXPECT_FLOAT_EQ(LFM2MoEConfiguration::decode(rope).ropeTheta, 10000.0f);
  // The inner braces make a one-element array, and its number is used in place of the top-level
  // one.
  rope["rope_parameters"] = {{"rope_theta", {250000}}};
  EXPECT_FLOAT_EQ(LFM2MoEConfiguration::decode(rope).ropeTheta, 250000.0f);
  // Absent keys: transformers' Lfm2MoeConfig defaults.
  const auto bare = LFM2MoEConfiguration::decode(json::object());
  // Even the model type has a default, so an empty object decodes.
  EXPECT_EQ(bare.modelType, "lfm2_moe");
  // Each row holds the key, the decoded value and the expected one. All are widened to double so
  // that flags and counts fit one table, with true as 1.
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabularySize), 65536},
                                    {"hidden_size", double(bare.hiddenSize), 2048},
                                    {"intermediate_size", double(bare.intermediateSize), 7168},
                                    {"moe_intermediate_size", double(bare.moeIntermediateSize), 1792},
                                    {"num_hidden_layers", double(bare.hiddenLayers), 32},
                                    {"num_experts", double(bare.numExperts), 32},
                                    {"num_experts_per_tok", double(bare.numExpertsPerToken), 4},
                                    {"norm_topk_prob", double(bare.normTopkProb), 1},
                                    {"num_attention_heads", double(bare.attentionHeads), 32},
                                    {"num_key_value_heads", double(bare.kvHeads), 8},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 128000},
                                    {"use_expert_bias", double(bare.useExpertBias), 1},
                                    {"num_dense_layers", double(bare.numDenseLayers), 2},
                                    {"norm_eps", bare.normEps, 1e-5},
                                    {"conv_bias", double(bare.convBias), 0},
                                    {"conv_L_cache", double(bare.convLCache), 3}});
  json mistyped = lfm2MoETinyConfig();
  // A wrong type fails in decode itself, while the wrong string in the cases above is refused with
  // a configuration message.
  mistyped["model_type"] = 2;
  EXPECT_THROW(LFM2MoEConfiguration::decode(mistyped), DecodingError);
  auto encoded = LFM2MoEConfiguration::decode(lfm2MoETinyConfig()).encode();
  // A key that was absent from the input stays out of the output.
  EXPECT_FALSE(encoded.contains("full_attn_idxs"));
  // The scaling factor was absent as well, yet it is written with its default of 1.
  EXPECT_FLOAT_EQ(encoded["routed_scaling_factor"].get<float>(), 1.0f);
  // The registry must find this model under its type name and build it from the raw JSON text.
  EXPECT_NE(dynamic_cast<LFM2MoEModel*>(LLMTypeRegistry::shared().createModel(lfm2MoETinyConfig().dump(), "lfm2_moe").get()),
            nullptr);
}

} // namespace
} // namespace pellucor
