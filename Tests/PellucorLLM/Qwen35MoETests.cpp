// The expert variant of the Qwen 3.5 wrapper: fused published experts split into the switch
// layer, and a checkpoint in that layout loading into a model that decodes like its full pass.
#include "DecoderTestSupport.h"
#include "PellucorLLM/Models/Qwen35MoE.h"
#include "PellucorLLM/Models/Qwen3Next.h"
#include "Tensor/Ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;

// Checks the expert variant in two ways, both by loading written checkpoints into tiny two-layer
// models. The first test renames and fuses a model's own parameters into the published layout,
// loads them back and compares the split weights with their source. The second loads one set of
// weights with the router switch on and off and compares the logits, for this family and for
// Qwen3-Next. Both rely on configs whose model shape stays the same between writing and loading.
json moeConfig() {
  json text{{"model_type", "qwen3_5_moe_text"}, {"hidden_size", 64},        {"num_hidden_layers", 2},
            {"num_attention_heads", 4},         {"num_key_value_heads", 2}, {"head_dim", 16},
            {"linear_num_value_heads", 4},      {"linear_num_key_heads", 2}, {"linear_key_head_dim", 32},
            {"linear_value_head_dim", 16},      {"vocab_size", 80},         {"full_attention_interval", 2},
            {"num_experts", 4},                 {"num_experts_per_tok", 2}, {"moe_intermediate_size", 32},
            {"shared_expert_intermediate_size", 64}, {"tie_word_embeddings", false}};
  return json{{"model_type", "qwen3_5_moe"}, {"text_config", text}};
}

testing::ModelMaker qwen35MoEMaker() {
  return [] { return std::make_shared<Qwen35MoEModel>(Qwen35Configuration::decode(moeConfig())); };
}

TEST(Qwen35MoE, FusedExpertsAreSplitAndTheModelDecodesAsItsFullPass) {
  // Write the published layout: fused experts under model.language_model.
  tensor::random::seed(21);
  // Used only for its parameter names and shapes; the values written below are fresh random draws
  // scaled by 0.2.
  auto fresh = qwen35MoEMaker()();
  tensor::nn::ArrayMap published;
  const std::string wrapped = "language_model.model.";
  for (auto& [key, w] : fresh->parameters()) {
    Array value = tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f));
    // Swaps the two leading name parts: language_model.model.layers.0 becomes
    // model.language_model.layers.0. The comparison with 0 accepts the prefix only at the start of
    // the key.
    if (key.rfind(wrapped, 0) == 0) published["model.language_model." + key.substr(wrapped.size())] = value;
    else published[key == "language_model.lm_head.weight" ? "lm_head.weight" : key] = value;
  }
  // The output head exists separately only because word embeddings are untied, and this stops the
  // test early if its rename did not happen.
  ASSERT_EQ(published.count("lm_head.weight"), 1u);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "model.language_model.layers." + std::to_string(l) + ".mlp.";
    // Both arrays are taken out before their entries are erased below.
    Array gate = published.at(p + "switch_mlp.gate_proj.weight"), up = published.at(p + "switch_mlp.up_proj.weight");
    // Joins along the row axis: gate and up are each 4 x 32 x 64, one 32-row block per expert, and
    // the fused tensor is 4 x 64 x 64.
    published[p + "experts.gate_up_proj"] = tensor::concatenate({gate, up}, 1);
    // The down projection is not fused; only its name changes, and it loses the .weight suffix.
    published[p + "experts.down_proj"] = published.at(p + "switch_mlp.down_proj.weight");
    // Without the erase the file would hold the split names beside the fused ones, and loading
    // could succeed without any splitting.
    for (const char* name : {"gate_proj", "up_proj", "down_proj"}) published.erase(p + "switch_mlp." + name + ".weight");
  }
  tensor::saveSafetensors(testing::decoderScratch("qwen35-moe.safetensors"), published);
  auto model = testing::loadCheckpoint(qwen35MoEMaker(), "qwen35-moe.safetensors");
  auto params = model->parameters();
  const std::string p = "language_model.model.layers.1.mlp.switch_mlp.";
  EXPECT_EQ(params.at(p + "gate_proj.weight").shape(), (tensor::Shape{4, 32, 64}));
  // Gate rows come first in the fused tensor.
  Array fused = published.at("model.language_model.layers.1.mlp.experts.gate_up_proj");
  // Rows 0 to 32 must return as the gate and rows 32 to 64 as the up projection. Swapped halves
  // would have the same shapes, so only comparing values reveals a wrong order.
  EXPECT_LT(testing::maxAbsDiff(params.at(p + "gate_proj.weight"), tensor::slice(fused, 1, 0, 32)), 1e-7f);
  EXPECT_LT(testing::maxAbsDiff(params.at(p + "up_proj.weight"), tensor::slice(fused, 1, 32, 64)), 1e-7f);
  testing::expectIncrementalMatchesFull(*model, testing::decoderTestTokens(80));

  // Already split experts pass through unchanged.
  auto again = model->sanitize(model->parameters());
  EXPECT_EQ(again.size(), model->parameters().size());
}

TEST(Qwen35MoE, RouterRenormalisesWhateverNormTopkProbSays) {
  // The published Qwen 3.5 router always divides the chosen probabilities by their sum; Qwen3-Next,
  // which builds the same block, keeps its "norm_topk_prob" switch.
  json next{{"hidden_size", 64},           {"num_hidden_layers", 2},          {"intermediate_size", 96},
            {"num_attention_heads", 4},    {"num_key_value_heads", 2},        {"head_dim", 16},
            {"linear_num_value_heads", 4}, {"linear_num_key_heads", 2},       {"linear_key_head_dim", 32},
            {"linear_value_head_dim", 16}, {"linear_conv_kernel_dim", 4},     {"num_experts", 4},
            {"num_experts_per_tok", 2},    {"decoder_sparse_step", 1},        {"shared_expert_intermediate_size", 64},
            {"moe_intermediate_size", 32}, {"mlp_only_layers", json::array()}, {"rms_norm_eps", 1e-6},
            {"vocab_size", 80},            {"full_attention_interval", 2},    {"partial_rotary_factor", 0.5},
            {"tie_word_embeddings", false}};
  struct Case {
    const char* family;
    // Takes the switch value and returns a maker for that config. The inner lambdas capture the
    // config by value, since the maker is called after the outer lambda has returned.
    std::function<testing::ModelMaker(bool)> maker;
    // Says whether flipping the switch is expected to change the logits.
    bool switchHonoured;
  };
  const std::vector<Case> cases{
      {"qwen3_5_moe",
       [](bool norm) {
         json config = moeConfig();
         config["text_config"]["norm_topk_prob"] = norm;
         return testing::ModelMaker(
             [config] { return std::make_shared<Qwen35MoEModel>(Qwen35Configuration::decode(config)); });
       },
       false},
      {"qwen3_next",
       [next](bool norm) {
         json config = next;
         config["norm_topk_prob"] = norm;
         return testing::ModelMaker(
             [config] { return std::make_shared<Qwen3NextModel>(Qwen3NextConfiguration::decode(config)); });
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    const std::string file = std::string(c.family) + ".safetensors";
    // Written once and loaded twice, so both models hold the same weights and any difference in
    // the logits comes from the switch alone.
    testing::writeRandomCheckpoint(c.maker(true), file, 5);
    Array ids = testing::decoderTestTokens(80);
    Array normalised = testing::fullLogits(*testing::loadCheckpoint(c.maker(true), file), ids);
    Array unswitched = testing::fullLogits(*testing::loadCheckpoint(c.maker(false), file), ids);
    const float diff = testing::maxAbsDiff(normalised, unswitched);
    // The two bounds lie far apart: a switch that works must move some logit by more than 0.001,
    // and an ignored one must stay below a millionth.
    if (c.switchHonoured) EXPECT_GT(diff, 1e-3f);
    else EXPECT_LT(diff, 1e-6f);
  }
}

} // namespace
} // namespace pellucor
