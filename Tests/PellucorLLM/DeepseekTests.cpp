// The DeepSeek-V2 and V3 decoders on tiny random checkpoints: latent attention, dense and sparse
// layers, shared experts, full forward against chunked prefill and decoding, quantized
// checkpoints, the per-expert layout with block-scaled 8-bit weights, next-token-prediction
// layers, the grouped routers against a direct reference, the attention scale, defaults.
#include "ExpertDecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/DeepseekV2.h"
#include "PellucorLLM/Models/DeepseekV3.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// A tiny V3 shape that still takes the routed path. With "first_k_dense_replace" 1, layer 0 is
// dense and layers 1 and 2 hold experts. The 8 experts form 2 groups of 4, one group is kept, and
// 2 experts are then picked from it. A set "q_lora_rank" selects the low-rank query projections.
json tinyV3() {
  return json{{"model_type", "deepseek_v3"}, {"vocab_size", 80},          {"hidden_size", 64},
              {"intermediate_size", 64},     {"moe_intermediate_size", 32}, {"num_hidden_layers", 3},
              {"num_attention_heads", 4},    {"num_key_value_heads", 4},  {"n_shared_experts", 1},
              {"n_routed_experts", 8},       {"routed_scaling_factor", 2.5}, {"kv_lora_rank", 32},
              {"q_lora_rank", 64},           {"qk_rope_head_dim", 16},    {"v_head_dim", 16},
              {"qk_nope_head_dim", 16},      {"norm_topk_prob", true},    {"n_group", 2},
              {"topk_group", 1},             {"num_experts_per_tok", 2},  {"moe_layer_freq", 1},
              {"first_k_dense_replace", 1},  {"max_position_embeddings", 512}, {"rms_norm_eps", 1e-6},
              {"rope_theta", 10000.0},       {"attention_bias", false}};
}

// The V2 counterpart differs where the tests need it. A null "q_lora_rank" asks for a single full
// query projection, 8 experts fall into 4 groups of 2 with 2 groups kept, and no
// "first_k_dense_replace" is given, so layer 0 already holds experts.
json tinyV2() {
  return json{{"model_type", "deepseek_v2"}, {"vocab_size", 80},         {"hidden_size", 64},
              {"intermediate_size", 64},     {"moe_intermediate_size", 32}, {"num_hidden_layers", 2},
              {"num_attention_heads", 4},    {"num_key_value_heads", 4}, {"n_shared_experts", 2},
              {"n_routed_experts", 8},       {"routed_scaling_factor", 1.5}, {"kv_lora_rank", 32},
              {"qk_rope_head_dim", 16},      {"v_head_dim", 16},         {"qk_nope_head_dim", 16},
              {"topk_method", "group_limited_greedy"}, {"n_group", 4},   {"topk_group", 2},
              {"num_experts_per_tok", 2},    {"max_position_embeddings", 512}, {"q_lora_rank", nullptr}};
}

// Wraps a JSON configuration as a factory, so one test can build several models of the same shape,
// for instance one per checkpoint it loads.
template <typename Model, typename Configuration>
testing::ModelMaker deepseekMaker(const json& config) {
  // The lambda holds its own copy of the JSON, because the maker is called after the argument,
  // often a temporary, is gone.
  return [config] { return std::make_shared<Model>(Configuration::decode(config)); };
}

// Projection names handed to perExpertLayout. Each maps to itself, as these checkpoints call the
// three projections what the model calls them.
const std::map<std::string, std::string> kSameNames{
    {"gate_proj", "gate_proj"}, {"up_proj", "up_proj"}, {"down_proj", "down_proj"}};

// Covers one V3 model end to end: structure first, then cached decoding, quantization and the
// sparse block, and last a reload from a rewritten checkpoint. The later parts compare against the
// model loaded first, so it has to stay unchanged.
TEST(DeepseekV3, IncrementalDecodingQuantizationAndCheckpointRewrite) {
  auto make = deepseekMaker<DeepseekV3Model, DeepseekV3Configuration>(tinyV3());
  // The returned tensors use the model's own stacked expert keys; they are the source of the
  // per-expert checkpoint built further down.
  auto stacked = testing::writeRandomCheckpoint(make, "dsv3.safetensors", 12);
  auto model = testing::loadCheckpoint(make, "dsv3.safetensors");
  auto& v3 = dynamic_cast<DeepseekV3Model&>(*model);
  EXPECT_TRUE(v3.model->layers[0]->dense);
  // An assertion rather than an expectation, since the lines below dereference these sparse
  // blocks.
  ASSERT_TRUE(v3.model->layers[1]->sparse && v3.model->layers[2]->sparse);
  EXPECT_TRUE(v3.model->layers[1]->sparse->sharedExperts);
  auto& attention = dynamic_cast<LatentAttention&>(*v3.model->layers[0]->attention);
  // With "q_lora_rank" 64 the query goes through a down projection, a norm and an up projection,
  // so the single projection must be absent.
  EXPECT_FALSE(attention.qProj);
  // The latent norms' fixed epsilon is the published model's 1e-6, whatever "rms_norm_eps" says.
  EXPECT_EQ(attention.kvANorm->eps, 1e-6f);
  EXPECT_EQ(attention.qANorm->eps, 1e-6f);
  // The routed experts' gate is the plain SiLU of the published model: a large gate value passes
  // unclipped.
  const SwitchGLU& experts = *v3.model->layers[1]->sparse->switchMlp;
  // SiLU is x times sigmoid(x). At 150 the sigmoid is 1 to float precision, so with an up value of
  // 1 the product must be 150; any cap on the gate below that would show.
  Array gate(std::vector<float>{150.0f}, {1}), up(std::vector<float>{1.0f}, {1});
  // The experts may carry a combined gate-and-up function or a plain activation. The test
  // evaluates whichever is set, so it checks the arithmetic the block would use.
  Array hidden = experts.activationProduct ? (*experts.activationProduct)(gate, up)
                                           : tensor::multiply(experts.activation(gate), up);
  EXPECT_NEAR(hidden.toVector<float>()[0], 150.0f, 1e-2f);
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  testing::expectQuantizedCloseToFloat(make, *model, ids, "dsv3");
  // Seeded so that the 40 random token vectors, and with them the routing, are the same on each
  // run.
  tensor::random::seed(5);
  testing::expectBlockMatchesPerTokenLoop(*v3.model->layers[2]->sparse, tensor::random::normal({1, 40, 64}));

  // Published layout: per-expert tensors, one expert stored block-scaled, a next-token-prediction
  // layer and rotary tables, all rewritten to the model's own keys.
  auto published = testing::perExpertLayout(stacked, "mlp", kSameNames);
  // The stored weight is divided by 4 and given a scale of 4, so the loader must multiply them to
  // recover the original. Four is a power of two, which keeps the round trip exact in floating
  // point. One scale in a {1, 1} grid covers this small weight.
  const std::string scaled = "model.layers.1.mlp.experts.0.gate_proj.weight";
  published[scaled] = tensor::divide(published.at(scaled), Array(4.0f));
  published["model.layers.1.mlp.experts.0.gate_proj.weight_scale_inv"] = tensor::full({1, 1}, Array(4.0f));
  // The model's layers are 0 to 2, so index 3 is the first one past the end and marks an extra
  // layer.
  published["model.layers.3.mlp.gate.weight"] = tensor::zeros({8, 64});
  // The same index with a plus sign: it must also be recognised as layer 3 and left out.
  published["model.layers.+3.embed_tokens.weight"] = tensor::zeros({1});
  published["model.layers.0.self_attn.rotary_emb.inv_freq"] = tensor::zeros({8});
  tensor::saveSafetensors(testing::decoderScratch("dsv3-published.safetensors"), published);
  // A second model is loaded from the rewritten file. Equal logits on the same tokens show that
  // stacking, rescaling and key removal together reproduce the first checkpoint.
  auto loaded = testing::loadCheckpoint(make, "dsv3-published.safetensors");
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), testing::fullLogits(*model, ids)), 1e-5f);

  // The experts of a layer are stacked into one tensor, so a single missing one, here expert 6 of
  // 8, has to raise an error instead of leaving a gap or shifting the others.
  published.erase("model.layers.2.mlp.experts.6.up_proj.weight");
  EXPECT_THROW(v3.sanitize(published), tensor::nn::ModuleError);
}

// Checks the two checkpoint helpers by themselves: expansion of block scales and recognition of
// keys past the last layer.
TEST(DeepseekV3, BlockScaledDequantizationAndExtraLayers) {
  // The weight is all ones, so each output element equals the scale of its block and shows
  // directly which block was used.
  Array w = tensor::ones({300, 200});
  // A 3 by 2 grid in row-major order: block (i, j) holds 2i + j + 1, so block (2, 0) holds 5.
  Array s(std::vector<float>{1, 2, 3, 4, 5, 6}, {3, 2});
  Array d = dequantizeBlockScaled(w, s);
  ASSERT_EQ(d.shape(), (tensor::Shape{300, 200}));
  auto v = d.toVector<float>();
  EXPECT_EQ(v[0], 1.0f);                 // block (0, 0)
  EXPECT_EQ(v[150], 2.0f);               // row 0, column 150: block (0, 1)
  EXPECT_EQ(v[size_t(299 * 200)], 5.0f); // row 299: block (2, 0)
  // The weight above needs three rows of scales, so a 2 by 2 grid does not cover it and must be
  // refused.
  EXPECT_THROW(dequantizeBlockScaled(w, tensor::ones({2, 2})), tensor::nn::ModuleError);
  // A scale without its weight is dropped.
  auto out = dequantizeBlockScaledWeights({{"a.weight_scale_inv", tensor::ones({1, 1})}, {"b", tensor::ones({1})}});
  // The entry left is "b"; the orphaned scale must not survive as a key of its own.
  EXPECT_EQ(out.size(), 1u);

  // With 61 layers the valid indices are 0 to 60, so 61 is the first extra one and 60 still
  // belongs to the model. A key may end right after the index, and a name such as "norm" in the
  // index position is not a layer number.
  for (auto [key, extra] : std::vector<std::pair<std::string, bool>>{{"model.layers.61.mlp.gate.weight", true},
                                                                     {"model.layers.62", true},
                                                                     {"model.layers.+61.x", true},
                                                                     {"model.layers.60.mlp.gate.weight", false},
                                                                     {"model.layers.norm.weight", false},
                                                                     {"model.norm.weight", false},
                                                                     {"lm_head.weight", false}})
    EXPECT_EQ(isExtraLayerKey(key, 61), extra) << key;
}

/// The biased grouped router by hand for one token: sigmoid, bias for the choice, groups scored
/// by their two best biased scores, the weakest zeroed, top-k, unbiased weights renormalised.
std::pair<std::set<int>, std::map<int, float>> referenceBiasedRoute(const std::vector<float>& logits,
                                                                     const std::vector<float>& bias, int groups,
                                                                     int kept, int k, float scaling) {
  // The expert count must divide evenly into groups, and a group needs at least two members
  // because its two best scores are added. Here 8 experts in 4 groups give a size of 2.
  const int e = int(logits.size()), size = e / groups;
  std::vector<float> score(static_cast<size_t>(e)), biased(static_cast<size_t>(e));
  for (int i = 0; i < e; ++i) {
    // Two scores are kept per expert: the biased one decides who is chosen, the plain sigmoid
    // later sets the weight.
    score[size_t(i)] = 1.0f / (1.0f + std::exp(-logits[size_t(i)]));
    biased[size_t(i)] = score[size_t(i)] + bias[size_t(i)];
  }
  std::vector<std::pair<float, int>> groupScores;
  for (int g = 0; g < groups; ++g) {
    std::vector<float> member(biased.begin() + g * size, biased.begin() + (g + 1) * size);
    // Sorting through reverse iterators puts the largest values first, so the first two members
    // are the group's best.
    std::sort(member.rbegin(), member.rend());
    groupScores.push_back({member[0] + member[1], g});
  }
  // Ascending order puts the weakest groups first, so the first groups - kept entries are the ones
  // to drop.
  std::sort(groupScores.begin(), groupScores.end());
  for (int i = 0; i < groups - kept; ++i)
    for (int j = 0; j < size; ++j) biased[size_t(groupScores[size_t(i)].second * size + j)] = 0.0f;
  // Expert numbers are sorted rather than the scores themselves, which keeps the link back to the
  // unbiased scores.
  std::vector<int> order(static_cast<size_t>(e));
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) { return biased[size_t(a)] > biased[size_t(b)]; });
  // The normaliser sums the unbiased scores of the chosen experts, so the final weights add up to
  // the scaling factor.
  float total = 0;
  for (int i = 0; i < k; ++i) total += score[size_t(order[size_t(i)])];
  std::set<int> chosen;
  std::map<int, float> weights;
  for (int i = 0; i < k; ++i) {
    chosen.insert(order[size_t(i)]);
    // For the first token in the test below, experts 0, 6 and 7 win with plain scores 0.881, 0.378
    // and 0.354. Their total is 1.613, so with scaling 2.5 the weights are about 1.365, 0.585 and
    // 0.549, which add up to 2.5.
    weights[order[size_t(i)]] = score[size_t(order[size_t(i)])] / total * scaling;
  }
  return {chosen, weights};
}

// Runs the real router and the hand-written reference on the same logits and compares choice and
// weights token by token.
TEST(DeepseekV3, GroupedBiasedRouterMatchesReference) {
  // 8 experts in 4 groups, 2 groups kept; the bias moves experts 6 and 7 up.
  const std::vector<float> bias{0, 0, 0, 0, 0, 0, 0.9f, 0.8f};
  // The second token shows why groups matter. Expert 2 has the best plain score, 0.953, but its
  // group sums to 1.000 against 1.424 for experts 4 and 5 and 2.799 for 6 and 7, so it is dropped
  // and 5, 6 and 7 are chosen.
  const std::vector<std::vector<float>> tokens{{2.0f, 1.5f, -1.0f, 0.5f, 0.1f, 0.2f, -0.5f, -0.6f},
                                               {-2.0f, -1.0f, 3.0f, -3.0f, 0.0f, 2.5f, 0.1f, 0.3f},
                                               {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 1.0f, -4.0f, -4.0f}};
  ExpertRouting r;
  // These settings must agree with the arguments given to the reference below: 4 groups, 2 kept,
  // top 3, scaling 2.5. The epsilon is far too small to affect the weights at this tolerance.
  r.family = ExpertRouting::Family::biasedSigmoid, r.experts = 8, r.topK = 3, r.normalize = true;
  r.normEpsilon = 1e-20f, r.scaling = 2.5f, r.groupScore = ExpertRouting::GroupScore::topTwoSum;
  r.groups = 4, r.keptGroups = 2;
  std::vector<float> flat;
  for (const auto& t : tokens) flat.insert(flat.end(), t.begin(), t.end());
  Array biasArray(bias, {8});
  // The logits go in as one batch of three tokens. The results are read back flat, three entries
  // per token, so entry j of token t sits at t * 3 + j.
  auto [indices, weights] = routeExperts(Array(flat, {1, 3, 8}), &biasArray, r);
  auto idx = indices.toVector<uint32_t>();
  auto w = weights.toVector<float>();
  for (size_t t = 0; t < tokens.size(); ++t) {
    auto [chosen, expected] = referenceBiasedRoute(tokens[t], bias, 4, 2, 3, 2.5f);
    // Gathered as a set because the order in which the router lists its choices is not part of
    // what is compared.
    std::set<int> got;
    for (size_t j = 0; j < 3; ++j) {
      const int e = int(idx[t * 3 + j]);
      got.insert(e);
      // A weight is compared when the reference chose the same expert; a wrong choice is reported
      // by the set comparison after the loop.
      if (expected.count(e)) {
        EXPECT_NEAR(w[t * 3 + j], expected.at(e), 1e-5f) << t << " expert " << e;
      }
    }
    EXPECT_EQ(got, chosen) << "token " << t;
  }
}

TEST(DeepseekV2, RouterReadsFloat32) {
  // The model is used as constructed, without a checkpoint. Layer 1 has a sparse block because
  // this configuration routes in each of its layers.
  auto model = std::make_shared<DeepseekV2Model>(DeepseekV2Configuration::decode(tinyV2()));
  testing::expectRouterReadsFloat32(*model->model->layers[1]->sparse);
}

TEST(DeepseekV3, RouterFollowsThePublishedArithmetic) {
  // The 2.5 repeats the "routed_scaling_factor" of the tiny configuration. The callback builds a
  // new model for each requested number of experts per token.
  testing::expectPublishedGroupRouting(2.5f, [](int topK) {
    json config = tinyV3();
    config["num_experts_per_tok"] = topK;
    auto model = std::make_shared<DeepseekV3Model>(DeepseekV3Configuration::decode(config));
    // The block is a raw pointer into the model, so the model is returned along with it to keep
    // the block alive.
    return testing::SparseBlockOfModel{model, model->model->layers[1]->sparse.get()};
  });
}

// Covers the attention scale and then the configuration alone: defaults, null and nested keys,
// encoding round trips, refused values and the choice of sparse layers.
TEST(DeepseekV3, AttentionScaleDefaultsAndRefusals) {
  // Without rotary scaling this is 1 / sqrt(192) = 0.0721688.
  EXPECT_NEAR(latentAttentionScale(192, std::nullopt), 0.0721688f, 1e-6f);
  RoPEScalingConfig yarn{{"factor", StringOrNumber(40.0f)}, {"mscale_all_dim", StringOrNumber(0.707f)}};
  // The yarn correction is 0.1 * 0.707 * ln(40) + 1 = 1.2608, and it enters squared: 0.0721688 *
  // 1.5896 = 0.11472.
  EXPECT_NEAR(latentAttentionScale(192, yarn), 0.1147214f, 1e-5f);
  yarn["factor"] = StringOrNumber(1.0f);
  // At factor 1 the correction is 1, so the plain scale returns.
  EXPECT_NEAR(latentAttentionScale(192, yarn), 0.0721688f, 1e-6f);
  // A factor without "mscale_all_dim" must leave the scale alone as well.
  EXPECT_NEAR(latentAttentionScale(192, RoPEScalingConfig{{"factor", StringOrNumber(40.0f)}}), 0.0721688f, 1e-6f);

  auto c = DeepseekV3Configuration::decode(tinyV3());
  // Decoding what was encoded must give the same JSON again, so no field is lost or altered on the
  // way.
  EXPECT_EQ(DeepseekV3Configuration::decode(c.encode()).encode(), c.encode());
  // The rotary pairing follows "rope_interleave" as in the published model: adjacent by default.
  EXPECT_TRUE(c.ropeInterleave);
  json halves = tinyV3();
  // The value that differs from the default is the useful one here: if encoding dropped it,
  // decoding would return true.
  halves["rope_interleave"] = false;
  EXPECT_FALSE(DeepseekV3Configuration::decode(DeepseekV3Configuration::decode(halves).encode()).ropeInterleave);
  // Absent keys: transformers' DeepseekV3Config defaults; key-value heads written null are the
  // query heads. transformers 5 writes the base and the scaling inside "rope_parameters".
  const auto bare = DeepseekV3Configuration::decode(json::object());
  EXPECT_TRUE(bare.normTopkProb && bare.ropeInterleave);
  EXPECT_FALSE(bare.attentionBias || bare.tieWordEmbeddings);
  // Optional fields fall back to -1, so a missing default shows up as a wrong number under its own
  // key instead of an exception.
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabSize), 129280},
                                    {"hidden_size", double(bare.hiddenSize), 7168},
                                    {"intermediate_size", double(bare.intermediateSize), 18432},
                                    {"moe_intermediate_size", double(bare.moeIntermediateSize), 2048},
                                    {"num_hidden_layers", double(bare.numHiddenLayers), 61},
                                    {"num_attention_heads", double(bare.numAttentionHeads), 128},
                                    {"num_key_value_heads", double(bare.numKeyValueHeads), 128},
                                    {"n_shared_experts", double(bare.nSharedExperts.value_or(-1)), 1},
                                    {"n_routed_experts", double(bare.nRoutedExperts.value_or(-1)), 256},
                                    {"routed_scaling_factor", bare.routedScalingFactor, 2.5},
                                    {"kv_lora_rank", double(bare.kvLoraRank), 512},
                                    {"q_lora_rank", double(bare.qLoraRank.value_or(-1)), 1536},
                                    {"qk_rope_head_dim", double(bare.qkRopeHeadDim), 64},
                                    {"v_head_dim", double(bare.vHeadDim), 128},
                                    {"qk_nope_head_dim", double(bare.qkNopeHeadDim), 128},
                                    {"n_group", double(bare.nGroup.value_or(-1)), 8},
                                    {"topk_group", double(bare.topkGroup.value_or(-1)), 4},
                                    {"num_experts_per_tok", double(bare.numExpertsPerTok.value_or(-1)), 8},
                                    {"first_k_dense_replace", double(bare.firstKDenseReplace), 3},
                                    {"max_position_embeddings", double(bare.maxPositionEmbeddings), 4096},
                                    {"rms_norm_eps", bare.rmsNormEps, 1e-6},
                                    {"rope_theta", bare.ropeTheta, 10000}});
  json written = tinyV3();
  // With the top-level base removed, the 500 expected below can come from nowhere but
  // "rope_parameters".
  written.erase("rope_theta");
  written["num_key_value_heads"] = nullptr;
  written["n_group"] = nullptr, written["topk_group"] = nullptr;
  written["rope_parameters"] = {{"rope_type", "yarn"}, {"factor", 40.0}, {"rope_theta", 500.0}};
  const auto fromParameters = DeepseekV3Configuration::decode(written);
  // The null key-value heads take the 4 query heads of this configuration.
  EXPECT_EQ(fromParameters.numKeyValueHeads, 4);
  EXPECT_EQ(fromParameters.ropeTheta, 500.0f);
  ASSERT_TRUE(fromParameters.ropeScaling);
  EXPECT_EQ(fromParameters.ropeScaling->at("factor").asFloat(), 40.0f);
  // Null groups stay unset instead of falling back to the default of 8, and the round trip below
  // has to keep them that way.
  EXPECT_FALSE(fromParameters.nGroup);
  EXPECT_EQ(DeepseekV3Configuration::decode(fromParameters.encode()).encode(), fromParameters.encode());
  // One refused setting: the key to overwrite, its bad value and a piece of text the error must
  // contain, so a refusal for another reason does not pass.
  struct Case {
    const char* key;
    json value;
    const char* fragment;
  };
  // In order: 8 experts do not divide into 3 groups; 8 groups leave one expert each, too few for a
  // two-best sum; 3 kept groups exceed the 2 there are; 9 choices exceed 8 experts; an odd rotary
  // width cannot be paired; an empty vocabulary is refused.
  for (const Case& k : std::vector<Case>{{"n_group", 3, "n_group"},
                                         {"n_group", 8, "at least two experts"},
                                         {"topk_group", 3, "topk_group"},
                                         {"num_experts_per_tok", 9, "num_experts_per_tok"},
                                         {"qk_rope_head_dim", 7, "qk_rope_head_dim"},
                                         {"vocab_size", 0, "vocab_size"}}) {
    // Each case starts from a fresh valid configuration, so a single key is wrong at a time.
    json bad = tinyV3();
    bad[k.key] = k.value;
    EXPECT_NE(testing::refusalText([&] { DeepseekV3Configuration::decode(bad); }).find(k.fragment),
              std::string::npos)
        << k.key;
  }
  // The registry receives the configuration as text plus the type name; the cast confirms that it
  // built this model class.
  EXPECT_NE(dynamic_cast<DeepseekV3Model*>(
                LLMTypeRegistry::shared().createModel(tinyV3().dump(), "deepseek_v3").get()),
            nullptr);
  // The published models put experts in every layer from "first_k_dense_replace" on, whatever
  // "moe_layer_freq" says (the fixture rows *_every_layer_past_the_dense_ones hold their logits).
  for (json freq : {json(0), json(2)}) {
    json v3 = tinyV3(), v2 = tinyV2();
    // V2 gets an explicit dense layer here because the tiny configuration names none, and both
    // models can then be held to the same expectation. A frequency of 2, if it were followed,
    // would make layer 1 dense.
    v3["moe_layer_freq"] = freq, v2["moe_layer_freq"] = freq, v2["first_k_dense_replace"] = 1;
    const auto c3 = DeepseekV3Configuration::decode(v3);
    const auto c2 = DeepseekV2Configuration::decode(v2);
    EXPECT_TRUE(!c3.isSparseLayer(0) && c3.isSparseLayer(1)) << freq;
    EXPECT_TRUE(!c2.isSparseLayer(0) && c2.isSparseLayer(1)) << freq;
    // The value has no effect on the layers but is still written back as it was read.
    EXPECT_EQ(c3.encode()["moe_layer_freq"], freq);
  }
}

// Follows the V3 test with the V2 differences: a full query projection, experts from layer 0 and
// probability-based group selection. The configuration checks come last and do not depend on the
// loaded model.
TEST(DeepseekV2, IncrementalDecodingGroupsAndDefaults) {
  auto make = deepseekMaker<DeepseekV2Model, DeepseekV2Configuration>(tinyV2());
  auto stacked = testing::writeRandomCheckpoint(make, "dsv2.safetensors", 13);
  auto model = testing::loadCheckpoint(make, "dsv2.safetensors");
  auto& v2 = dynamic_cast<DeepseekV2Model&>(*model);
  auto& attention = dynamic_cast<LatentAttention&>(*v2.model->layers[0]->attention);
  // The null "q_lora_rank" gives one query projection and neither of the low-rank pair.
  EXPECT_TRUE(attention.qProj && !attention.qAProj && !attention.qBProj);
  EXPECT_EQ(attention.kvANorm->eps, 1e-6f);
  ASSERT_TRUE(v2.model->layers[0]->sparse);
  // The two shared experts form one network of twice the expert width: 2 * 32 = 64 outputs from 64
  // inputs.
  EXPECT_EQ(v2.model->layers[0]->sparse->sharedExperts->gate->weight.shape(), (tensor::Shape{64, 64}));
  Array ids = testing::decoderTestTokens(80);
  testing::expectIncrementalMatchesFull(*model, ids);
  tensor::random::seed(7);
  testing::expectBlockMatchesPerTokenLoop(*v2.model->layers[1]->sparse, tensor::random::normal({1, 40, 64}));

  auto published = testing::perExpertLayout(stacked, "mlp", kSameNames);
  published["model.layers.1.self_attn.rotary_emb.inv_freq"] = tensor::zeros({8});
  tensor::saveSafetensors(testing::decoderScratch("dsv2-published.safetensors"), published);
  auto loaded = testing::loadCheckpoint(make, "dsv2-published.safetensors");
  EXPECT_LT(testing::maxAbsDiff(testing::fullLogits(*loaded, ids), testing::fullLogits(*model, ids)), 1e-5f);

  // Group-limited greedy: groups scored by their best probability, the weakest two zeroed;
  // weights are probabilities times the scaling factor, not renormalised.
  Array probs(std::vector<float>{0.30f, 0.01f, 0.02f, 0.20f, 0.25f, 0.02f, 0.10f, 0.10f}, {1, 8});
  // The pairs have best values 0.30, 0.20, 0.25 and 0.10, so the first and third stay. The 0.20 is
  // lost with its group although the smaller 0.01 and 0.02 in the kept groups remain.
  Array zeroed = zeroWeakGroups(probs, 4, 2, ExpertRouting::GroupScore::maximum);
  EXPECT_EQ(zeroed.toVector<float>(), (std::vector<float>{0.30f, 0.01f, 0, 0, 0.25f, 0.02f, 0, 0}));

  // Only "model_type": transformers' DeepseekV2Config defaults, experts in every layer and the
  // low-rank query; the key-value heads follow the query heads.
  auto d = DeepseekV2Configuration::decode(json{{"model_type", "deepseek_v2"}, {"num_attention_heads", 16}});
  testing::expectPublishedDefaults({{"vocab_size", double(d.vocabSize), 102400},
                                    {"num_hidden_layers", double(d.numHiddenLayers), 32},
                                    {"num_key_value_heads", double(d.numKeyValueHeads), 16},
                                    {"kv_lora_rank", double(d.kvLoraRank), 512},
                                    {"q_lora_rank", double(d.queryRank().value_or(-1)), 1536},
                                    {"n_routed_experts", double(d.nRoutedExperts.value_or(-1)), 64},
                                    {"n_shared_experts", double(d.nSharedExperts.value_or(-1)), 2}});
  EXPECT_TRUE(d.isSparseLayer(0));
  EXPECT_EQ(DeepseekV2Configuration::decode(d.encode()).encode(), d.encode());
  json none = tinyV2();
  // Null counts must mean no experts at all rather than the defaults of 64 and 2, so layer 1
  // becomes dense, and encoding has to preserve that.
  none["n_routed_experts"] = nullptr, none["n_shared_experts"] = nullptr;
  const auto dense = DeepseekV2Configuration::decode(none);
  EXPECT_FALSE(dense.isSparseLayer(1) || dense.nSharedExperts);
  EXPECT_EQ(DeepseekV2Configuration::decode(dense.encode()).encode(), dense.encode());
  // Null, zero and a negative rank all select the full query projection.
  for (json rank : {json(nullptr), json(0), json(-3)}) {
    json j = tinyV2();
    j["q_lora_rank"] = rank;
    EXPECT_FALSE(DeepseekV2Configuration::decode(j).queryRank());
  }
  json bad = tinyV2();
  // Five kept groups exceed the four that exist, so decoding must refuse and name the key.
  bad["topk_group"] = 5;
  EXPECT_NE(testing::refusalText([&] { DeepseekV2Configuration::decode(bad); }).find("topk_group"), std::string::npos);
  EXPECT_NE(dynamic_cast<DeepseekV2Model*>(
                LLMTypeRegistry::shared().createModel(tinyV2().dump(), "deepseek_v2").get()),
            nullptr);
}

} // namespace
} // namespace pellucor
