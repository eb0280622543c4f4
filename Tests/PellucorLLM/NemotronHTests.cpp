// The Nemotron-H hybrid decoder on tiny random checkpoints: full forward against chunked prefill
// and decoding over state-space, attention, MLP and expert layers, quantized checkpoints, the
// layer plan in all its published forms, per-layer expert sizes, checkpoint renaming and refusals.
#include "DecoderTestSupport.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorLLM/Models/NemotronH.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <set>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Feeds small JSON configurations through decoding, model construction, checkpoint preparation and
// forward passes, and compares the results with expected shapes, names, errors or other runs of
// the same model. Each letter of the pattern argument becomes one layer: M state-space, *
// attention, - MLP, E experts, so the layer numbers in parameter names below follow from the
// pattern a test passes. Tests change single keys of this base and decode again. Where expert
// routing is under test, the choice is not read directly but inferred from whether the logits move
// when chosen experts are given nonzero weights.
json nemotronHTinyConfig(bool tied, const std::string& pattern = "M*-EM") {
  return json{{"vocab_size", 80},           {"hidden_size", 64},          {"num_attention_heads", 4},
              {"num_key_value_heads", 2},   {"head_dim", 16},             {"mamba_num_heads", 4},
              {"mamba_head_dim", 16},       {"ssm_state_size", 32},       {"conv_kernel", 4},
              {"n_groups", 2},              {"intermediate_size", 96},    {"moe_intermediate_size", 32},
              {"moe_shared_expert_intermediate_size", 48}, {"n_routed_experts", 8}, {"n_shared_experts", 1},
              {"num_experts_per_tok", 2},   {"hybrid_override_pattern", pattern}, {"tie_word_embeddings", tied},
              {"routed_scaling_factor", 1.5}};
}

// The lambda holds its own copy of the configuration, so the maker stays usable after the caller's
// object is gone. Each call decodes again and returns a new model, which lets the helpers write a
// checkpoint from one instance and load it into another.
testing::ModelMaker nemotronHMaker(const json& config) {
  return [config] { return std::make_shared<NemotronHModel>(NemotronHConfiguration::decode(config)); };
}

// The selection shows only through the logits: two runs share their weights except that some
// experts are zeroed in one of them. If the logits differ, a live expert was selected; if they
// agree, none was.
TEST(NemotronH, GroupLimitKeepsTheGroupsWithTheBestTwoScores) {
  // Twelve experts in three groups of four, one group kept, two experts a token. With a zero
  // router every score is 0.5 and the correction bias alone orders the selection.
  // - Group 0 holds (0.9, 0.9, 0.1, 0.1), group 1 (0.6, 0.6, 0.6, 0.6), group 2 (0.5, ...). By its
  //   two best scores group 0 wins (1.8 against 1.2; the published router picks experts 0 and 1
  //   here), by its two worst group 1 would (1.2 against 0.2).
  // - Every selection score below zero: group 0 (-0.1, ...) wins, and its experts must still beat
  //   the dropped groups' (the published router masks those with -inf, not 0).
  json config = nemotronHTinyConfig(false, "E");
  // Twelve experts over three groups gives the groups of four that the bias lists below are laid
  // out in, four values after four. The two experts a token come from the tiny configuration.
  config["n_routed_experts"] = 12;
  config["n_group"] = 3;
  config["topk_group"] = 1;
  config["n_shared_experts"] = 0;
  auto run = [&](const std::vector<float>& bias, const std::set<int64_t>& liveExperts) {
    auto model = std::make_shared<NemotronHModel>(NemotronHConfiguration::decode(config));
    // Reseeding in each run, with the mask applied only after a tensor has been drawn, gives the
    // runs the same random numbers. The shared MLP, the embeddings and the head are therefore
    // equal between runs and cannot cause a difference.
    tensor::random::seed(4);
    tensor::nn::ArrayMap weights;
    for (const auto& [key, w] : model->parameters()) {
      if (key.ends_with("gate.weight")) weights[key] = tensor::zeros(w.shape());
      else if (key.ends_with("e_score_correction_bias")) weights[key] = Array(bias, {12});
      else if (key.find("switch_mlp") != std::string::npos) {
        // One factor per expert, shaped {12, 1, 1} to broadcast along the first axis of the
        // stacked expert weights. An expert with factor 0 has zero weights and adds nothing even
        // when it is selected, while the routing itself is untouched by the mask.
        std::vector<float> mask(12, 0.0f);
        for (int64_t e : liveExperts) mask[size_t(e)] = 1.0f;
        weights[key] = tensor::multiply(tensor::random::normal(w.shape()), tensor::reshape(Array(mask, {12}), {12, 1, 1}));
      } else weights[key] = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
    }
    model->update(weights);
    return (*model)(testing::decoderTestTokens(80), nullptr);
  };
  struct Case {
    const char* name;
    std::vector<float> bias;
    // The experts of the group that must be kept, and experts of groups that must be dropped. Each
    // set is made live on its own in a separate run.
    std::set<int64_t> answering, dropped;
  };
  // With 0.5 added, the second case scores its groups -0.1, -0.2 and -0.3, so their best two sum
  // to -0.2, -0.4 and -0.6 and group 0 is kept. Its four experts tie, so all four are made live:
  // whichever two are taken, the logits move. If dropped experts were masked with 0 they would
  // outrank -0.1 and be taken instead.
  for (const Case& c : std::vector<Case>{
           {"best two", {0.4f, 0.4f, -0.4f, -0.4f, 0.1f, 0.1f, 0.1f, 0.1f, 0, 0, 0, 0}, {0, 1}, {4, 5, 6, 7}},
           {"negative scores",
            {-0.6f, -0.6f, -0.6f, -0.6f, -0.7f, -0.7f, -0.7f, -0.7f, -0.8f, -0.8f, -0.8f, -0.8f},
            {0, 1, 2, 3},
            {4, 5, 6, 7, 8, 9, 10, 11}}}) {
    SCOPED_TRACE(c.name);
    // The baseline has the same routing with all twelve experts zeroed, so it shows the logits
    // without any expert's contribution.
    const Array none = run(c.bias, {});
    EXPECT_GT(testing::maxAbsDiff(run(c.bias, c.answering), none), 1e-3f); // the kept group's experts answer
    EXPECT_LT(testing::maxAbsDiff(run(c.bias, c.dropped), none), 1e-6f);   // the others are dropped
  }
}

// The whole test rests on one arg-max that differs between the two precisions. As the tokens are
// identical rows at the router, they all choose the same expert, and one live expert at a time
// shows which it was.
TEST(NemotronH, RouterLogitsInFullPrecisionUnderHalfPrecisionActivations) {
  // One expert a token, activations in bfloat16, every token reaching the router as a row of
  // ones, so an expert's logit is the sum of its router row. In units u of 2^-12: expert 1's 64
  // entries are 1/32 + 0.45u (sum 2 + 28.8u), expert 0's are 48 of 1/32 + 0.55u and 16 of 1/32
  // (sum 2 + 26.4u); the others are 0. In 32-bit float expert 1 wins; rounded to bfloat16 the
  // entries become 1/32 and 1/32 + u, and expert 0 would (2.0156 against 2.0).
  json config = nemotronHTinyConfig(false, "E");
  // With a single choice, picking one of the two rivals excludes the other. Two experts a token
  // would select both 0 and 1 and hide the order of their logits.
  config["num_experts_per_tok"] = 1;
  config["n_shared_experts"] = 0;
  auto run = [&](int64_t liveExpert) {
    auto model = std::make_shared<NemotronHModel>(NemotronHConfiguration::decode(config));
    tensor::random::seed(6);
    tensor::nn::ArrayMap weights;
    for (const auto& [key, w] : model->parameters()) {
      if (key.ends_with("gate.weight")) {
        std::vector<float> rows(size_t(w.size()), 0.0f);
        // This is the spacing of bfloat16 numbers just above 1/32: 2^-5 with seven fraction bits
        // steps by 2^-12. An offset of 0.55 of a step therefore rounds up to a whole step and one
        // of 0.45 rounds down to nothing, which is what reverses the order.
        const float u = std::ldexp(1.0f, -12);
        for (size_t i = 0; i < 64; ++i) {
          // The router has one row of 64 entries per expert, so entries 0 to 63 belong to expert 0
          // and 64 to 127 to expert 1. Expert 0 gains 48 × 0.55u = 26.4u and expert 1 gains 64 ×
          // 0.45u = 28.8u. The six remaining rows stay at 0 and cannot win against sums near 2.
          rows[i] = 1.0f / 32 + (i < 48 ? 0.55f * u : 0.0f);
          rows[64 + i] = 1.0f / 32 + 0.45f * u;
        }
        // The router weight stays in 32-bit float while the activations are bfloat16. Casting it
        // here like the other weights would round the entries before the model saw them and settle
        // the outcome in favour of expert 0.
        weights[key] = Array(rows, w.shape());
      } else if (key.ends_with("e_score_correction_bias")) {
        weights[key] = tensor::zeros(w.shape());
      } else if (key.find("embeddings") != std::string::npos || key.find("norm") != std::string::npos) {
        // The single expert layer reads the embeddings through a norm. Ones in both keep the
        // router's input at ones, so a logit is just the sum of a row, and the bfloat16 type sets
        // the precision of the activations.
        weights[key] = tensor::ones(w.shape(), tensor::bfloat16);
      } else if (key.find("switch_mlp") != std::string::npos) {
        std::vector<float> mask(8, 0.0f);
        // A negative number leaves the mask at zero and so gives the baseline in which no expert
        // contributes.
        if (liveExpert >= 0) mask[size_t(liveExpert)] = 1.0f;
        weights[key] = tensor::multiply(tensor::random::normal(w.shape()), tensor::reshape(Array(mask, {8}), {8, 1, 1}))
                           .asType(tensor::bfloat16);
      } else {
        weights[key] = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f)).asType(tensor::bfloat16);
      }
    }
    model->update(weights);
    // Widened to 32-bit float before comparison, so that the difference between two runs is not
    // rounded again in half precision.
    return (*model)(testing::decoderTestTokens(80), nullptr).asType(tensor::float32);
  };
  const Array none = run(-1);
  EXPECT_GT(testing::maxAbsDiff(run(1), none), 1e-3f);
  // Exact equality is right here: an expert that is never selected leaves the computation
  // identical to the baseline, so there is no rounding difference to allow for.
  EXPECT_EQ(testing::maxAbsDiff(run(0), none), 0.0f);
}

TEST(NemotronH, FullForwardMatchesChunkedPrefillAndDecoding) {
  json latent = nemotronHTinyConfig(false, "EM*M");
  latent["moe_latent_size"] = 32;
  // Eight experts in four groups of two, two groups kept: four candidates remain for the two
  // experts a token takes, so both the group limit and the choice within the kept groups matter.
  latent["n_group"] = 4;
  latent["topk_group"] = 2;
  latent["n_shared_experts"] = 0;
  struct Case { const char* name; json config; bool quantize; };
  // Between them the cases cover both head settings, and the third adds group limits and a latent
  // size to a plan that begins with an expert layer. Only the untied case is also run quantized.
  const Case cases[] = {{"untied", nemotronHTinyConfig(false), true}, {"tied", nemotronHTinyConfig(true), false},
                        {"latent-groups", latent, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto make = nemotronHMaker(c.config);
    // The case name is part of the file name, so one case does not load the checkpoint another has
    // written.
    const std::string file = std::string("nemotronh-") + c.name + ".safetensors";
    testing::writeRandomCheckpoint(make, file, 21);
    auto model = testing::loadCheckpoint(make, file);
    Array ids = testing::decoderTestTokens(80);
    // The model must give the same logits whether the tokens come at once or in pieces, so the
    // state carried between calls by the state-space and attention caches has to be complete.
    testing::expectIncrementalMatchesFull(*model, ids, 2e-4f);
    // Four bits may flip an expert choice, so that bound is wider than for dense decoders.
    if (c.quantize) testing::expectQuantizedCloseToFloat(make, *model, ids, "nemotronh", 32, 0.02f, 0.45f);
  }
}

// The cache list is packed: MLP and expert layers leave no empty entry in it, so a layer's number
// is not its cache's position. In the plan M-M, for example, layer 2 uses entry 1.
TEST(NemotronH, CachesOnlyForStateSpaceAndAttentionLayers) {
  NemotronHModel model(NemotronHConfiguration::decode(nemotronHTinyConfig(false, "M*-E")));
  auto caches = model.newCache(GenerateParameters());
  ASSERT_EQ(caches.size(), 2u);
  EXPECT_NE(dynamic_cast<MambaCache*>(caches[0].get()), nullptr);
  EXPECT_EQ(dynamic_cast<MambaCache*>(caches[1].get()), nullptr);
  // One entry per cache, in the same order: the state-space layer reports 0 key/value heads and
  // the attention layer the configured 2.
  EXPECT_EQ(model.kvHeads(), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(model.backbone->firstMambaCacheIndex, 0);
  EXPECT_EQ(model.backbone->firstAttentionCacheIndex, 1);
  // With the order reversed, the first cache of each kind swaps places, which shows that neither
  // position is assumed to be fixed.
  NemotronHModel swapped(NemotronHConfiguration::decode(nemotronHTinyConfig(false, "*MM*")));
  EXPECT_EQ(swapped.backbone->firstAttentionCacheIndex, 0);
  EXPECT_EQ(swapped.backbone->firstMambaCacheIndex, 1);
  NemotronHModel noAttention(NemotronHConfiguration::decode(nemotronHTinyConfig(false, "M-M")));
  // Without an attention layer the index is empty rather than 0. Entry 0 holds a state-space cache
  // here, so a default of 0 would point at the wrong kind.
  EXPECT_FALSE(noAttention.backbone->firstAttentionCacheIndex);
  EXPECT_EQ(noAttention.newCache(GenerateParameters()).size(), 2u);
  testing::expectShortCacheListRefused(model);
  EXPECT_EQ(model.excludedCheckpointNamespaces(), std::vector<std::string>{"mtp"});
  // Converting the checkpoint's dtype leaves the decay and the router's score correction alone.
  std::vector<std::string> kept;
  // A false answer from the predicate means that the weight keeps its type. In the plan M*-E layer
  // 0 is the state-space layer and layer 3 the expert layer, hence the two names expected.
  for (const auto& [name, weight] : model.parameters())
    if (!model.castPredicate(name)) kept.push_back(name);
  EXPECT_EQ(kept, (std::vector<std::string>{"backbone.layers.0.mixer.A_log",
                                            "backbone.layers.3.mixer.gate.e_score_correction_bias"}));
  ASSERT_TRUE(model.reasoningConfig());
  EXPECT_EQ(model.reasoningConfig()->startDelimiter, "<think>");
}

TEST(NemotronH, LayerPlanFromEveryPublishedForm) {
  struct Case { json extra; std::string pattern; };
  json base = nemotronHTinyConfig(false);
  // The pattern has to go from the base, or it would still describe five layers beside the form
  // each case adds.
  base.erase("hybrid_override_pattern");
  // The third case holds a pattern that is neither text nor a list, and decoding then takes the
  // plan from the block types. In the fourth, "conv" and "linear_attention" both mean a
  // state-space layer, and only "full_attention" becomes *.
  const Case cases[] = {
      {json{{"hybrid_override_pattern", "M-M*E"}}, "M-M*E"},
      {json{{"hybrid_override_pattern", {"M", "*"}}}, "M*"},
      {json{{"hybrid_override_pattern", 7}, {"layers_block_type", {"mamba", "attention", "mlp", "moe"}}}, "M*-E"},
      {json{{"layer_types", {"conv", "full_attention", "linear_attention"}}}, "M*M"},
      {json{{"block_configs", {{{"block_type", "mamba"}}, {{"block_type", "moe"}, {"n_routed_experts", 4}},
                               {{"block_type", "attention"}}}}},
       "ME*"},
  };
  for (const auto& c : cases) {
    json j = base;
    j.update(c.extra);
    auto config = NemotronHConfiguration::decode(j);
    EXPECT_EQ(config.hybridOverridePattern, c.pattern) << c.extra.dump();
    // The base has no layer count of its own, so the count follows from the plan: M-M*E gives 5.
    EXPECT_EQ(config.numHiddenLayers, int64_t(c.pattern.size()));
  }
  // Puzzle: layer 1 takes its own expert count; the model builds and stacks per layer.
  json puzzle = base;
  // Layer 1 overrides two values and layer 2 none, so layer 2 must fall back to the
  // configuration's own 8 experts. An override that leaked into the shared values would show
  // there.
  puzzle["block_configs"] = json{{{"block_type", "mamba"}},
                                 {{"block_type", "moe"}, {"n_routed_experts", 4}, {"num_experts_per_tok", 1}},
                                 {{"block_type", "moe"}}};
  auto config = NemotronHConfiguration::decode(puzzle);
  EXPECT_EQ(config.layerConfiguration(1).nRoutedExperts, 4);
  EXPECT_EQ(config.layerConfiguration(1).numExpertsPerTok, 1);
  EXPECT_EQ(config.layerConfiguration(2).nRoutedExperts, 8);
  NemotronHModel model(config);
  tensor::nn::ArrayMap weights;
  // Both expert layers are offered eight separate experts, more than layer 1 has. The stacks must
  // follow each layer's own count, so layer 1 ends with 4 along the first axis and layer 2 with 8.
  for (int64_t e = 0; e < 8; ++e)
    for (int64_t layer : {1, 2})
      for (const char* n : {"up_proj", "down_proj"})
        weights["backbone.layers." + std::to_string(layer) + ".mixer.experts." + std::to_string(e) + "." + n +
                ".weight"] = tensor::zeros({32, 64});
  auto prepared = model.sanitize(weights);
  EXPECT_EQ(prepared.at("backbone.layers.1.mixer.switch_mlp.fc1.weight").shape(0), 4);
  EXPECT_EQ(prepared.at("backbone.layers.2.mixer.switch_mlp.fc2.weight").shape(0), 8);
  // The single-expert names must disappear once stacked, since the model has parameters only under
  // the stacked names.
  EXPECT_FALSE(prepared.count("backbone.layers.2.mixer.experts.0.up_proj.weight"));
}

TEST(NemotronH, DefaultsAndTimeStepLimits) {
  // A bare configuration: transformers' NemotronHConfig defaults, its four-layer plan among them.
  const auto bare = NemotronHConfiguration::decode(json::object());
  EXPECT_EQ(bare.hybridOverridePattern, "ME*-");
  // An optional value that is absent turns into -1 here, so it is reported as a mismatch with the
  // published default instead of throwing on access.
  testing::expectPublishedDefaults({{"vocab_size", double(bare.vocabSize), 131072},
                                    {"hidden_size", double(bare.hiddenSize), 4096},
                                    {"num_attention_heads", double(bare.numAttentionHeads), 32},
                                    {"num_key_value_heads", double(bare.numKeyValueHeads), 8},
                                    {"head_dim", double(bare.headDim.value_or(-1)), 128},
                                    {"intermediate_size", double(bare.intermediateSize), 21504},
                                    {"ssm_state_size", double(bare.ssmStateSize), 128},
                                    {"mamba_num_heads", double(bare.mambaNumHeads), 128},
                                    {"mamba_head_dim", double(bare.mambaHeadDim), 64},
                                    {"n_groups", double(bare.nGroups), 8},
                                    {"conv_kernel", double(bare.convKernel), 4},
                                    {"n_routed_experts", double(bare.nRoutedExperts), 8},
                                    {"n_shared_experts", double(bare.nSharedExperts.value_or(-1)), 1},
                                    {"moe_intermediate_size", double(bare.moeIntermediateSize), 7688},
                                    {"moe_shared_expert_intermediate_size", double(bare.moeSharedExpertIntermediateSize), 7688},
                                    {"num_experts_per_tok", double(bare.numExpertsPerTok), 2},
                                    {"layer_norm_epsilon", bare.layerNormEpsilon, 1e-5}});

  json j = nemotronHTinyConfig(false);
  auto c = NemotronHConfiguration::decode(j);
  EXPECT_TRUE(c.useConvBias);
  EXPECT_TRUE(c.normTopkProb);
  EXPECT_EQ(c.nGroup, 1);
  EXPECT_EQ(c.numHiddenLayers, 5);
  // The published pair "time_step_limit" (or its older name) counts when the engine's own keys are absent.
  struct Limit { json min, max; float low, high; json published = nullptr; const char* key = "time_step_limit"; };
  // A list under the minimum key supplies both ends, and a list of one value serves as both: [0.5]
  // gives 0.5 to 0.5. A plain number sets only the lower end and leaves the upper one unbounded.
  // In the last row the engine's own minimum is present, so the published pair is ignored whole:
  // the upper end is infinity, not 1.5.
  const Limit limits[] = {{json{0.0, 2.5}, nullptr, 0.0f, 2.5f}, {json{0.5}, nullptr, 0.5f, 0.5f},
                          {0.25, nullptr, 0.25f, INFINITY},      {nullptr, nullptr, 0.0f, INFINITY},
                          {0.1, 3.0, 0.1f, 3.0f},                {nullptr, nullptr, 0.0f, 1.5f, json{0.0, 1.5}},
                          {nullptr, nullptr, 0.01f, 2.0f, json{0.01, 2.0}, "mamba_dt_limit"},
                          {0.25, nullptr, 0.25f, INFINITY, json{0.0, 1.5}}};
  for (const auto& l : limits) {
    json k = nemotronHTinyConfig(false);
    if (!l.min.is_null()) k["time_step_limit_min"] = l.min;
    if (!l.max.is_null()) k["time_step_limit_max"] = l.max;
    if (!l.published.is_null()) k[l.key] = l.published;
    auto d = NemotronHConfiguration::decode(k);
    EXPECT_FLOAT_EQ(d.timeStepLimitMin, l.low);
    EXPECT_EQ(d.timeStepLimitMax, l.high);
  }
  // As in the published model, every expert layer has its shared MLP whatever "n_shared_experts"
  // counts, as wide as "moe_shared_expert_intermediate_size" (7688 when absent) or, when that is 0,
  // as "intermediate_size"; and the attention projections have no biases whatever
  // "attention_bias" says.
  struct Shared { json count, size; int64_t width; };
  for (const Shared& s : {Shared{nullptr, 48, 48}, Shared{1, 48, 48}, Shared{0, 48, 48}, Shared{0, 0, 96},
                          Shared{2, nullptr, 7688}}) {
    // The plan E* puts the experts in layer 0 and attention in layer 1, which the parameter names
    // below rely on.
    json k = nemotronHTinyConfig(false, "E*");
    for (const auto& [key, value] : {std::pair{"n_shared_experts", s.count}, std::pair{"moe_shared_expert_intermediate_size", s.size}}) {
      // A missing key and an explicit null are different inputs. Erasing tests the first, which is
      // how the width of 7688 comes about.
      if (value.is_null()) k.erase(key);
      else k[key] = value;
    }
    k["attention_bias"] = true;
    const auto parameters = NemotronHModel(NemotronHConfiguration::decode(k)).parameters();
    ASSERT_TRUE(parameters.count("backbone.layers.0.mixer.shared_experts.up_proj.weight")) << s.count.dump();
    EXPECT_EQ(parameters.at("backbone.layers.0.mixer.shared_experts.up_proj.weight").shape(), (tensor::Shape{s.width, 64}));
    for (const char* projection : {"q_proj", "k_proj", "v_proj", "o_proj"})
      EXPECT_FALSE(parameters.count(std::string("backbone.layers.1.mixer.") + projection + ".bias")) << projection;
  }
  json older = nemotronHTinyConfig(false);
  // Moves the values to their older names. The group count is the telling one: the tiny
  // configuration has 2 and the default is 8, so an older name that went unread would give 8.
  for (const auto& [key, name] : {std::pair{"conv_kernel", "mamba_d_conv"}, std::pair{"n_groups", "mamba_n_groups"}}) {
    older[name] = older[key];
    older.erase(key);
  }
  older["mamba_conv_bias"] = false;
  auto o = NemotronHConfiguration::decode(older);
  EXPECT_EQ(o.convKernel, c.convKernel);
  EXPECT_EQ(o.nGroups, c.nGroups);
  EXPECT_FALSE(o.useConvBias);
  // Encoding, decoding and encoding again must change nothing, so a configuration written back to
  // disk keeps its meaning.
  EXPECT_EQ(NemotronHConfiguration::decode(c.encode()).encode(), c.encode());
  {
    // Written back in declaration order.
    const auto [written, expected] = testing::keyOrder(c.encode(), {"model_type", "vocab_size", "hidden_size", "num_hidden_layers", "num_attention_heads", "num_key_value_heads", "attention_bias", "mamba_num_heads", "mamba_head_dim", "mamba_proj_bias", "ssm_state_size", "conv_kernel", "n_groups", "intermediate_size", "moe_intermediate_size", "moe_shared_expert_intermediate_size", "n_routed_experts", "n_shared_experts", "num_experts_per_tok", "moe_latent_size", "hybrid_override_pattern", "block_configs", "layer_norm_epsilon", "mlp_bias", "use_bias", "use_conv_bias", "tie_word_embeddings", "rope_theta", "head_dim", "n_group", "topk_group", "norm_topk_prob", "routed_scaling_factor", "time_step_limit_min", "time_step_limit_max"});
    EXPECT_EQ(written, expected);
  }
}

TEST(NemotronH, SanitizeRenamesPublishedCheckpoints) {
  NemotronHModel tied(NemotronHConfiguration::decode(nemotronHTinyConfig(true)));
  // The 192 channels follow from the configuration: 4 heads × 16 for the inner width, plus 2 × 2
  // groups × 32 states. The axes are in the published order, channels, 1, kernel; the model wants
  // the kernel in the middle.
  tensor::nn::ArrayMap weights{{"backbone.layers.0.mixer.conv1d.weight", tensor::zeros({192, 1, 4})},
                               {"mtp.layers.0.norm.weight", tensor::zeros({64})},
                               {"lm_head.weight", tensor::zeros({80, 64})},
                               {"backbone.layers.1.mixer.q_proj.bias", tensor::zeros({64})},
                               {"backbone.layers.1.mixer.o_proj.bias", tensor::zeros({64})}};
  auto prepared = tied.sanitize(weights);
  // Attention biases are not the published model's: they go unused.
  EXPECT_FALSE(prepared.count("backbone.layers.1.mixer.q_proj.bias") || prepared.count("backbone.layers.1.mixer.o_proj.bias"));
  EXPECT_EQ(prepared.at("backbone.layers.0.mixer.conv1d.weight").shape(), (tensor::Shape{192, 4, 1}));
  EXPECT_FALSE(prepared.count("mtp.layers.0.norm.weight"));
  // The head is the checkpoint's own even under tie_word_embeddings, as the published model reads it.
  EXPECT_TRUE(prepared.count("lm_head.weight"));
  // Folders converted earlier pass through sanitize as well, so a second pass must leave the
  // convolution's axes as they are instead of swapping them back.
  EXPECT_EQ(tied.sanitize(prepared).at("backbone.layers.0.mixer.conv1d.weight").shape(),
            (tensor::Shape{192, 4, 1}));
  // A tied model's folder converted before without a head of its own takes the embedding as it.
  const tensor::Array table = tensor::ones({80, 64});
  auto headless = tied.sanitize({{"backbone.embeddings.weight", table}});
  ASSERT_TRUE(headless.count("lm_head.weight"));
  EXPECT_EQ(headless.at("lm_head.weight").shape(), table.shape());
}

TEST(NemotronH, ConfigurationErrors) {
  json none = nemotronHTinyConfig(false);
  none.erase("hybrid_override_pattern");
  json capital = none;
  // Block type names are case-sensitive: "mamba" is accepted in the plan test, and the capital
  // alone makes this one unknown.
  capital["layers_block_type"] = {"Mamba"};
  try {
    NemotronHConfiguration::decode(capital);
    ADD_FAILURE() << "decoded an unknown block type";
  } catch (const DecodingError& e) {
    EXPECT_NE(std::string(e.what()).find("Unsupported Nemotron-H block type: Mamba"), std::string::npos);
  }
  json typed = none;
  typed["layer_types"] = "mamba";
  // A string where a list is expected must be reported under its own key, so that the user sees
  // which entry to correct.
  EXPECT_EQ(testing::decodingErrorPath([&] { NemotronHConfiguration::decode(typed); }), "layer_types");
  struct Case { const char* key; json value; const char* text; };
  // Each case spoils one key of a valid configuration. Nine experts a token exceed the eight there
  // are, three expert groups do not divide eight experts, and three key/value heads do not divide
  // four heads.
  const Case cases[] = {
      {"hybrid_override_pattern", "M*X", "Unknown NemotronH block type: X"},
      {"n_groups", 3, "n_groups"},
      {"n_groups", 0, "n_groups"},
      {"num_experts_per_tok", 9, "num_experts_per_tok"},
      {"n_group", 3, "n_group"},
      {"vocab_size", 0, "vocab_size"},
      {"num_key_value_heads", 3, "num_key_value_heads"},
  };
  for (const auto& c : cases) {
    json j = nemotronHTinyConfig(false);
    j[c.key] = c.value;
    // Decoding and construction both run inside the lambda, so the test accepts a refusal from
    // either stage and checks only that the message names the cause.
    const std::string text = testing::refusalText([&] { NemotronHModel model(NemotronHConfiguration::decode(j)); });
    EXPECT_NE(text.find(c.text), std::string::npos) << c.key << ": " << text;
  }
}

} // namespace
} // namespace pellucor
