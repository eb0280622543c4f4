// The output head of the dense and expert-routed decoders built from the model-type table: a tied configuration
// whose checkpoint brings a head of its own runs with that head and says so once, as the
// published loaders do; a copy of the embedding is dropped; an untied model needs its head.
#include "DecoderTestSupport.h"
#include "PellucorLLM/LLMTypeRegistry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using nlohmann::json;

// What the families in both tests share; each adds its own keys on top or replaces some of these.
// Heads are 64 / 4 = 16 wide, which is the head_dim that several families state explicitly.
json outputHeadBase(const std::string& type) {
  return json{{"model_type", type},          {"hidden_size", 64},        {"num_hidden_layers", 2},
              {"intermediate_size", 96},     {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5},        {"vocab_size", 80},         {"rope_theta", 10000.0},
              {"max_position_embeddings", 2048}};
}

TEST(DecoderOutputHead, ATiedConfigurationKeepsTheCheckpointsOwnHead) {
  // One row per model type: the keys it needs beyond the shared ones, and whether its head is tied
  // when the configuration does not say.
  struct Family {
    const char* type;
    json extra;
    bool tiedByDefault;
  };
  // A family without extra keys still needs json::object(). An empty pair of braces would make a
  // null value, and update() throws on anything but an object. Where a row states
  // tie_word_embeddings as false itself, the case that leaves the tie unstated is untied as well,
  // in line with its last column.
  const std::vector<Family> families{
      {"llama", json::object(), true}, // an unstated head: the checkpoint decides
      {"mistral", json::object(), true},
      {"qwen2", json::object(), false},
      {"qwen3", {{"head_dim", 16}}, false},
      {"smollm3", json::object(), true},
      {"mistral3", {{"head_dim", 16}}, false},
      {"olmo2", json::object(), false},
      {"olmo3", {{"sliding_window", 4}, {"layer_types", {"sliding_attention", "full_attention"}}}, false},
      {"granite",
       {{"logits_scaling", 4.0}, {"attention_multiplier", 0.2}, {"embedding_multiplier", 6.0},
        {"residual_multiplier", 0.3}, {"attention_bias", false}, {"mlp_bias", false}, {"tie_word_embeddings", false}},
       false},
      {"helium", {{"head_dim", 16}}, false},
      {"starcoder2", {{"norm_epsilon", 1e-5}}, true},
      {"phi3", {{"original_max_position_embeddings", 2048}}, false},
      {"exaone4", {{"head_dim", 16}, {"sliding_window", 4}, {"tie_word_embeddings", false}}, false},
      {"glm4", {{"partial_rotary_factor", 0.5}, {"attention_bias", false}, {"head_dim", 16}}, false},
      {"minicpm", {{"scale_emb", 12.0}, {"scale_depth", 1.4}, {"dim_model_base", 16}}, false},
      {"ernie4_5", {{"head_dim", 16}, {"use_bias", false}, {"tie_word_embeddings", false}}, false},
      {"hunyuan_v1_dense", {{"head_dim", 16}}, false},
      {"nanbeige", json::object(), false},
      {"apertus", json::object(), false},
      {"mimo", json::object(), false},
  };
  for (const Family& family : families) {
    // Names the model type in any failure reported from inside the shared check, which otherwise
    // looks the same for every row.
    SCOPED_TRACE(family.type);
    json config = outputHeadBase(family.type);
    // Keys in extra win over those of the base.
    config.update(family.extra);
    // An exception, such as a configuration refused by its decoder, would end the test at that
    // row. Caught here, it counts as a failure of this family and the remaining ones still run.
    try {
      // The check is given a way to make models rather than a model, because it needs the same
      // family with the tie stated as true, stated as false or left alone. The 80 matches the
      // vocab_size of the base.
      testing::expectOutputHeadAsPublished(
          [config](std::optional<bool> tie) -> testing::ModelMaker {
            json c = config;
            // An empty optional leaves the configuration as the row wrote it, so the family's own
            // default applies. A stated value replaces one that the row may already hold.
            if (tie) c["tie_word_embeddings"] = *tie;
            // The maker outlives this call and so holds its own copy of the configuration. Inside
            // the closure that copy is const, and indexing a const json needs the key to exist;
            // the base always writes model_type.
            return [c] { return LLMTypeRegistry::shared().createModel(c.dump(), c["model_type"]); };
          },
          80, family.tiedByDefault);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

TEST(ExpertDecoderOutputHead, ATiedConfigurationKeepsTheCheckpointsOwnHead) {
  // The expert-routed decoders whose configuration may tie the head; a family whose configuration
  // must name the tie is made untied when the case leaves it unstated.
  const json base = outputHeadBase("");
  // Here each row holds a complete configuration. The embedding's name is listed because
  // bailing_moe stores it as model.word_embeddings, and a head can be recognised as a copy only
  // when it is compared with the right tensor.
  struct Family {
    json config;
    bool tieRequired;
    const char* embedding;
  };
  // Lays a row's keys over a copy of the base, so that base stays the same for the next row. A
  // repeated key replaces the shared one: olmoe runs with an intermediate_size of 32 instead of
  // 96.
  auto with = [&](json extra) {
    json c = base;
    c.update(extra);
    return c;
  };
  // The sizes are kept tiny, with 4 experts of which 2 are used per token. Where a family can mix
  // dense and routed layers, the settings make the first of the two layers dense and the second
  // routed, so both kinds are built and loaded.
  const std::vector<Family> families{
      {with({{"model_type", "mixtral"}, {"num_local_experts", 4}, {"num_experts_per_tok", 2}}), false,
       "model.embed_tokens"},
      {with({{"model_type", "olmoe"}, {"intermediate_size", 32}, {"num_experts", 4}, {"num_experts_per_tok", 2}}),
       false, "model.embed_tokens"},
      {with({{"model_type", "qwen3_moe"}, {"num_experts", 4}, {"num_experts_per_tok", 2}, {"decoder_sparse_step", 1},
             {"mlp_only_layers", json::array()}, {"moe_intermediate_size", 32}, {"head_dim", 16},
             {"norm_topk_prob", true}}),
       false, "model.embed_tokens"},
      {with({{"model_type", "minimax"}, {"intermediate_size", 32}, {"num_experts_per_tok", 2},
             {"num_local_experts", 4}, {"shared_intermediate_size", 0}, {"rotary_dim", 8},
             {"scoring_func", "sigmoid"}, {"use_qk_norm", true}}),
       true, "model.embed_tokens"},
      {with({{"model_type", "bailing_moe"}, {"moe_intermediate_size", 32}, {"num_experts", 4},
             {"num_shared_experts", 1}, {"norm_topk_prob", true}, {"num_experts_per_tok", 2},
             {"first_k_dense_replace", 1}, {"use_bias", false}, {"use_qkv_bias", false}, {"use_qk_norm", true},
             {"partial_rotary_factor", 0.5}, {"moe_router_enable_expert_bias", true}, {"routed_scaling_factor", 2.5},
             {"score_function", "sigmoid"}, {"n_group", 2}, {"topk_group", 1}}),
       true, "model.word_embeddings"},
      {with({{"model_type", "glm4_moe"}, {"moe_intermediate_size", 32}, {"norm_topk_prob", true}, {"n_group", 1},
             {"head_dim", 16}, {"topk_group", 1}, {"n_routed_experts", 4}, {"routed_scaling_factor", 1.8},
             {"num_experts_per_tok", 2}, {"first_k_dense_replace", 1}, {"use_qk_norm", true},
             {"attention_bias", false}, {"partial_rotary_factor", 0.5}}),
       true, "model.embed_tokens"},
      {with({{"model_type", "mellum"}, {"num_experts", 4}, {"num_experts_per_tok", 2}, {"moe_intermediate_size", 32},
             {"mlp_layer_types", {"dense", "sparse"}}}),
       false, "model.embed_tokens"},
      {with({{"model_type", "afmoe"}, {"moe_intermediate_size", 32}, {"head_dim", 16}, {"num_experts", 4},
             {"num_experts_per_tok", 2}, {"num_dense_layers", 1}, {"sliding_window", 4},
             {"layer_types", {"sliding_attention", "full_attention"}}}),
       false, "model.embed_tokens"},
      // Latent-attention and sink-attention decoders, untied unless the configuration says so.
      {with({{"model_type", "deepseek_v2"}, {"moe_intermediate_size", 32}, {"num_key_value_heads", 4},
             {"n_shared_experts", 1}, {"n_routed_experts", 4}, {"routed_scaling_factor", 1.5}, {"kv_lora_rank", 32},
             {"qk_rope_head_dim", 16}, {"v_head_dim", 16}, {"qk_nope_head_dim", 16}, {"num_experts_per_tok", 2},
             {"first_k_dense_replace", 1}}),
       false, "model.embed_tokens"},
      {with({{"model_type", "deepseek_v3"}, {"moe_intermediate_size", 32}, {"num_key_value_heads", 4},
             {"n_shared_experts", 1}, {"n_routed_experts", 4}, {"routed_scaling_factor", 2.5}, {"kv_lora_rank", 32},
             {"q_lora_rank", 32}, {"qk_rope_head_dim", 16}, {"v_head_dim", 16}, {"qk_nope_head_dim", 16},
             {"norm_topk_prob", true}, {"n_group", 2}, {"topk_group", 1}, {"num_experts_per_tok", 2},
             {"moe_layer_freq", 1}, {"first_k_dense_replace", 1}, {"attention_bias", false}}),
       false, "model.embed_tokens"},
      {with({{"model_type", "glm4_moe_lite"}, {"moe_intermediate_size", 32}, {"num_key_value_heads", 4},
             {"n_shared_experts", 1}, {"n_routed_experts", 4}, {"routed_scaling_factor", 1.8}, {"kv_lora_rank", 32},
             {"q_lora_rank", 32}, {"qk_rope_head_dim", 16}, {"qk_nope_head_dim", 16}, {"v_head_dim", 16},
             {"norm_topk_prob", true}, {"n_group", 2}, {"topk_group", 1}, {"num_experts_per_tok", 2},
             {"first_k_dense_replace", 1}, {"attention_bias", false}, {"partial_rotary_factor", 1.0}}),
       false, "model.embed_tokens"},
      {with({{"model_type", "gpt_oss"}, {"num_local_experts", 4}, {"num_experts_per_tok", 2},
             {"intermediate_size", 32}, {"head_dim", 16}, {"sliding_window", 4}}),
       false, "model.embed_tokens"},
  };
  for (const Family& family : families) {
    SCOPED_TRACE(family.config["model_type"].get<std::string>());
    // As in the dense test, a family that throws is reported and the loop goes on.
    try {
      // The default passed is false for the whole table: a row either is untied when nothing is
      // stated or has the tie written as false by the callback. A family that ties by default
      // would need a column of its own, as in the dense test.
      testing::expectOutputHeadAsPublished(
          [&](std::optional<bool> tie) -> testing::ModelMaker {
            json c = family.config;
            // Three outcomes: a stated tie is written as given; an unstated one is written as
            // false when the family insists on the key; otherwise the key stays out and the
            // family's default decides. value_or is needed because the optional is empty in the
            // second case.
            if (tie || family.tieRequired) c["tie_word_embeddings"] = tie.value_or(false);
            // Copies c, which is local to the callback and gone by the time the maker runs.
            return [c] { return LLMTypeRegistry::shared().createModel(c.dump(), c["model_type"]); };
          },
          80, false, family.embedding);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

} // namespace
} // namespace pellucor
