/*
 * Builds a table of very small synthetic models, where a row pairs a configuration with the
 * architecture name, metadata keys, tensor names and weight adjustments under which the peer
 * should compute the same logits. Helpers at the top make the JSON, the name rules and a few whole
 * rows. families() puts them together on its first call and hands out the same table from then on.
 * Configuration and expected keys are written separately, so a size changed on one side must be
 * changed by hand on the other. The rows copy from the namespace-scope constants above them, so
 * families() must not be called from another file's static initialiser, which may run before those
 * constants exist.
 */
#include "Families.h"

namespace peercheck {

using nlohmann::json;

namespace {

/// A small decoder: 2 layers, width 64, 4 query heads of 16 over 2 key/value heads, vocabulary
/// 256; `extra` adds or replaces keys.
json decoder(const std::string& modelType, json extra = json::object()) {
  // The defaults fit together: 4 heads of 16 make up the width of 64, so a row that drops
  // "head_dim" still has 64 / 4 = 16 as the quotient of width and heads. Sizes quoted in the
  // expected keys of many rows, such as a feed-forward width of 128 or 2 key/value heads, come
  // from here, so a changed default has to be followed through those rows.
  json config = {{"model_type", modelType},  {"hidden_size", 64},         {"num_hidden_layers", 2},
                 {"intermediate_size", 128}, {"num_attention_heads", 4},  {"num_key_value_heads", 2},
                 {"head_dim", 16},           {"rms_norm_eps", 1e-5},      {"vocab_size", 256},
                 {"rope_theta", 10000.0},    {"tie_word_embeddings", false}, {"max_position_embeddings", 4096}};
  // The merge goes one level deep: a nested object in `extra` replaces the default under that key
  // as a whole instead of being merged into it.
  for (const auto& [key, value] : extra.items()) {
    // A null value is a request to remove the default, not to store a null. Families that spell a
    // setting differently need this: Cohere passes {"rms_norm_eps", nullptr} together with
    // "layer_norm_eps", so that only its own key is left. Erasing a key that isn't there does
    // nothing. The plain json update() used by other helpers here has no such rule and would keep
    // the null.
    if (value.is_null()) config.erase(key);
    else config[key] = value;
  }
  return config;
}

// The first string is a regular expression on the source tensor name, the second the operation.
// The escaped dot and the end anchor keep the match to the weights themselves, so "q_proj.weight"
// matches while "q_proj.bias" and "q_norm.weight" don't. Only queries and keys are listed because
// rotary positions act on those two; values and the output projection keep their order.
const std::vector<std::pair<std::string, std::string>> permuteQK = {{"q_proj\\.weight$", "permute_q"},
                                                                     {"k_proj\\.weight$", "permute_k"}};

/// Mamba 2 mixers, in the Mamba 2, Nemotron-H, Granite 4 hybrid and Falcon-H1 checkpoints.
const std::vector<std::pair<std::string, std::string>> mambaNames = {
    {"^backbone\\.embeddings\\.weight$", "token_embd.weight"},
    {"^backbone\\.norm_f\\.weight$", "output_norm.weight"},
    {"norm", "attn_norm"},
    {"mixer.in_proj", "ssm_in"},
    {"mixer.conv1d", "ssm_conv1d"},
    {"mixer.dt_bias", "ssm_dt.bias"},
    {"mixer.A_log", "ssm_a"},
    {"mixer.D", "ssm_d"},
    {"mixer.norm", "ssm_norm"},
    {"mixer.out_proj", "ssm_out"},
};
// A_log is matched by two rules, so one tensor can need more than one step, and the list gives
// them in the order they are meant to be taken. The norm is reshaped to two rows because the
// models that use this list have two groups: 64 inner values become 2 × 32. That rule names the
// "mixer" module, so a family with another module name has to add its own, while the other
// patterns look only at the end of the name.
const std::vector<std::pair<std::string, std::string>> mambaAdjust = {
    {"conv1d\\.weight$", "squeeze"}, {"A_log$", "neg_exp"}, {"A_log$", "reshape:-1,1"},
    {"\\.D$", "reshape:-1,1"}, {"mixer\\.norm\\.weight$", "reshape:2,-1"}};

// Declared ahead of its definition because lfm2Names below already calls it.
std::vector<std::pair<std::string, std::string>> switchNames(const std::string& block);

/// LFM2 blocks; `experts`: the block of the routed layers.
std::vector<std::pair<std::string, std::string>> lfm2Names(const std::string& experts) {
  // Two spellings of the dense feed-forward layer are covered side by side. In the numbered one
  // the order is easy to get wrong: w1 is the gate, w3 the up projection and w2 the down
  // projection. The operator norm stands before the attention or convolution, hence "attn_norm".
  // The final norm is given as an anchored full name, with an optional "language_model." prefix so
  // that the same rule serves the vision-language checkpoint.
  std::vector<std::pair<std::string, std::string>> names = {
      {"^(?:language_model\\.)?model\\.embedding_norm\\.weight$", "token_embd_norm.weight"},
      {"ffn_norm", "ffn_norm"},
      {"operator_norm", "attn_norm"},
      {"conv.conv", "shortconv.conv"},
      {"conv.in_proj", "shortconv.in_proj"},
      {"conv.out_proj", "shortconv.out_proj"},
      {"self_attn.out_proj", "attn_output"},
      {"self_attn.q_layernorm", "attn_q_norm"},
      {"self_attn.k_layernorm", "attn_k_norm"},
      {"feed_forward.w1", "ffn_gate"},
      {"feed_forward.w3", "ffn_up"},
      {"feed_forward.w2", "ffn_down"},
      {"feed_forward.gate_proj", "ffn_gate"},
      {"feed_forward.up_proj", "ffn_up"},
      {"feed_forward.down_proj", "ffn_down"},
      {"feed_forward.expert_bias", "exp_probs_b.bias"}};
  // An empty argument leaves out the router and the stacked experts, which is what the dense model
  // and its vision-language form ask for. Appending copies of the rules is fine here because the
  // loop runs over a separate temporary list, not over the one that grows.
  if (!experts.empty())
    for (auto& rule : switchNames("feed_forward")) names.push_back(rule);
  return names;
}

/// Experts stacked under `path` ("<path>.gate_proj", ...).
std::vector<std::pair<std::string, std::string>> stackedExpertNames(const std::string& path) {
  // The experts of a layer form one tensor per projection, so the names carry no expert number.
  // With the path "mlp.switch_mlp" the first rule reads "mlp.switch_mlp.gate_proj" to
  // "ffn_gate_exps". The router is not included, since families place it differently; callers that
  // use this function directly add their own rule for it.
  return {{path + ".gate_proj", "ffn_gate_exps"}, {path + ".up_proj", "ffn_up_exps"}, {path + ".down_proj", "ffn_down_exps"}};
}

/// A router "<block>.gate" and stacked experts "<block>.switch_mlp.*".
std::vector<std::pair<std::string, std::string>> switchNames(const std::string& block) {
  auto names = stackedExpertNames(block + ".switch_mlp");
  // Two strings in a single pair of braces form one rule here. Calls elsewhere that insert several
  // rules at once need a second level of braces. For the block "mlp" the result is "mlp.gate" to
  // "ffn_gate_inp", followed by the three stacked projections.
  names.insert(names.begin(), {block + ".gate", "ffn_gate_inp"});
  return names;
}

/// Routed experts (with the router "mlp.gate", or stacked under `routed`) beside always-used ones
/// in "mlp.shared_experts" (DeepSeek's layout).
std::vector<std::pair<std::string, std::string>> sharedExpertNames(const std::string& routed = "") {
  // Without an argument the list includes the router "mlp.gate". With a path it holds only the
  // three stacked projections, so the caller must supply the router rule itself, as the afmoe row
  // does with "mlp.router.gate".
  auto names = routed.empty() ? switchNames("mlp") : stackedExpertNames(routed);
  // The shared experts get targets of their own ending in "_shexp", apart from the routed "_exps"
  // ones, because a layer holds both kinds and their outputs are added. The source module is the
  // plural "shared_experts"; the Qwen rows use the singular "shared_expert" and therefore list
  // their own rules.
  names.insert(names.begin(), {{"mlp.shared_experts.gate_proj", "ffn_gate_shexp"},
                               {"mlp.shared_experts.up_proj", "ffn_up_shexp"},
                               {"mlp.shared_experts.down_proj", "ffn_down_shexp"}});
  return names;
}

/// DeepSeek's decoders: low-rank query and key/value projections (the peer's unsplit form), one
/// dense layer, then routed experts beside a shared one.
Family deepseek(const std::string& modelType, const json& config, const json& keys) {
  // The expected numbers follow from the configuration. A key has a rotated part of 8 and an
  // unrotated part of 16, giving a key length of 24, while values are 16 wide and only 8
  // dimensions rotate. Key/value heads are raised to 4, equal to the query heads. With one leading
  // dense layer out of two, layer 0 is dense and layer 1 is routed, so a single small model
  // exercises both kinds. The architecture is "deepseek2" for the callers of this function,
  // whatever their model type.
  Family family{
      .name = modelType,
      .config = decoder(modelType, {{"head_dim", nullptr}, {"num_key_value_heads", 4}, {"rms_norm_eps", 1e-6},
                                    {"moe_intermediate_size", 32}, {"n_routed_experts", 8}, {"num_experts_per_tok", 2},
                                    {"n_shared_experts", 1}, {"routed_scaling_factor", 2.0},
                                    {"first_k_dense_replace", 1}, {"kv_lora_rank", 32}, {"q_lora_rank", 32},
                                    {"qk_rope_head_dim", 8}, {"qk_nope_head_dim", 16}, {"v_head_dim", 16}}),
      .arch = "deepseek2",
      .keys = {{"attention.key_length", 24u}, {"attention.value_length", 16u}, {"rope.dimension_count", 8u},
               {"attention.q_lora_rank", 32u}, {"attention.kv_lora_rank", 32u}, {"leading_dense_block_count", 1u},
               {"expert_feed_forward_length", 32u}, {"expert_shared_count", 1u}, {"expert_count", 8u},
               {"expert_used_count", 2u}, {"expert_weights_scale", 2.0}},
      .names = {{"self_attn.q_a_proj", "attn_q_a"}, {"self_attn.q_a_layernorm", "attn_q_a_norm"},
                {"self_attn.q_b_proj", "attn_q_b"}, {"self_attn.kv_a_proj_with_mqa", "attn_kv_a_mqa"},
                {"self_attn.kv_a_layernorm", "attn_kv_a_norm"}, {"self_attn.kv_b_proj", "attn_kv_b"},
                {"mlp.gate.e_score_correction_bias", "exp_probs_b.bias"}}};
  // The caller's settings go in last so that they can override the shared ones. This is a plain
  // update: a null passed here would be stored as null, unlike in decoder(), where it removes the
  // key.
  family.config.update(config);
  // Keys given by the caller win over the ones above. The glm4_moe_lite row relies on this when it
  // replaces the key length 24 by 40 and the value length 16 by 32.
  family.keys.update(keys);
  // Appended after the rule for "mlp.gate.e_score_correction_bias", so that the longer name stands
  // before its own prefix "mlp.gate" for a lookup that goes through the list in order.
  for (auto& rule : sharedExpertNames()) family.names.push_back(rule);
  return family;
}

/// Why a 4-bit row may part from the peer while the same weights dequantized agree.
const std::string peerActivations8 =
    "4-bit: the peer rounds activations to 8 bits for its 4-bit products, which here moves the logits "
    "past the 4-bit bound (the dequantized weights agree)";

/// ggml's CPU GELU rounds its input to half precision and reads the result from a table.
const std::string halfGelu = "GELU through a half-precision table";
/// The same, where ours takes the exact GELU by design and the peer the tanh form.
const std::string exactGelu = "GELU in the tanh form through a half-precision table (ours: the exact form)";

/// Gemma 3: windows of 4 on every other layer, a local rotary base and a scaled global one.
const json gemma3Text = decoder("gemma3_text", {{"num_hidden_layers", 4}, {"tie_word_embeddings", true},
                                                {"query_pre_attn_scalar", 16}, {"sliding_window", 4},
                                                {"sliding_window_pattern", 2}, {"rope_theta", 1000000.0},
                                                {"rope_local_base_freq", 10000.0},
                                                {"rope_scaling", {{"rope_type", "linear"}, {"factor", 2.0}}}});

// The configuration is taken as it is, so it may be the bare text form or one wrapped in
// "text_config". The keys, however, are fixed to the values of gemma3Text: window 4, pattern 2,
// local base 10000 and linear scaling by 2. A caller that changes one of these has to correct the
// keys afterwards, as the gemma3-vlm row does. Gemma stores its norm weights as an offset from
// one, hence "plus1". The norm after attention is a real extra norm here, so the feed-forward norm
// comes from "pre_feedforward_layernorm".
Family gemma3(const std::string& name, const json& config) {
  return {.name = name,
          .config = config,
          .arch = "gemma3",
          .keys = {{"attention.sliding_window", 4u}, {"attention.sliding_window_pattern", 2u},
                   {"rope.freq_base_swa", 10000.0}, {"rope.scaling.type", "linear"}, {"rope.scaling.factor", 2.0}},
          .names = {{"post_attention_layernorm", "post_attention_norm"}, {"pre_feedforward_layernorm", "ffn_norm"},
                    {"post_feedforward_layernorm", "post_ffw_norm"}},
          .adjust = {{"norm\\.weight$", "plus1"}},
          .peerRounding = halfGelu};
}

/// The vision towers and projectors, which the peer keeps in a file of their own.
const std::vector<std::pair<std::string, std::string>> visionTowers = {
    {"^(vision_tower|visual|vision_model|multi_modal_projector|mm_projector|connector|model\\.visual)\\..*$", ""}};

/// Qwen2-VL and Qwen2.5-VL: the text settings at the top, rotary halves split 2/3/3 between
/// time, height and width, and a small vision tower (`vision` adds or drops its keys).
json qwen2VL(const std::string& modelType, const json& vision = json::object(), const json& extra = json::object()) {
  // The sections count pairs of dimensions: 2 + 3 + 3 = 8 pairs, half of the head width 64 / 4 =
  // 16. Changing the width or the head count means choosing new sections, here and in the expected
  // "rope.dimension_sections". The image and video token ids lie just below the vocabulary size of
  // 256, so they are valid ids.
  json config = decoder(modelType, {{"head_dim", nullptr}, {"image_token_id", 250}, {"video_token_id", 251},
                                    {"rms_norm_eps", 1e-12}, {"rope_scaling", {{"type", "mrope"}, {"mrope_section", {2, 3, 3}}}}});
  // A plain update, so `extra` replaces top-level keys as a whole; passing another "rope_scaling"
  // would also discard the sections set above.
  config.update(extra);
  // The defaults use Qwen2-VL's vocabulary, where "embed_dim" is the width of the tower and
  // "hidden_size" the width it hands to the text decoder, which must equal the decoder's 64. The
  // feed-forward width is a ratio: 32 × 2.0 = 64.
  json tower = {{"depth", 1}, {"embed_dim", 32}, {"hidden_size", 64}, {"num_heads", 2}, {"patch_size", 14},
                {"mlp_ratio", 2.0}, {"spatial_patch_size", 14}, {"spatial_merge_size", 2}, {"temporal_patch_size", 2},
                {"in_channels", 3}};
  for (const auto& [key, value] : vision.items()) {
    // Null removes a key, as in decoder(). Qwen2.5-VL needs it because it states the same sizes in
    // other words: it drops "embed_dim" and "mlp_ratio", gives "hidden_size" the meaning of tower
    // width with 32, and adds "intermediate_size" 64 and "out_hidden_size" 64. Leaving the old
    // keys in would mix the two vocabularies in one tower.
    if (value.is_null()) tower.erase(key);
    else tower[key] = value;
  }
  // Set after `extra` has been merged, so the tower built here is the one that counts; changes to
  // it have to come through `vision`.
  config["vision_config"] = tower;
  return config;
}

/// Qwen3-VL: a Qwen3 text decoder under "text_config" (`text` adds keys) with interleaved rotary
/// sections, and a small vision tower with one deep-stack layer.
json qwen3VL(const std::string& modelType, const json& text) {
  // The vocabulary size appears both here and in the nested text configuration, where decoder()
  // sets it to 256 too; the two have to stay equal. The four special ids 250 to 253 are below that
  // size.
  json config = {{"model_type", modelType}, {"image_token_id", 250}, {"video_token_id", 251},
                 {"vision_start_token_id", 252}, {"vision_end_token_id", 253}, {"vocab_size", 256}};
  // The sections 3 + 3 + 2 cover the 8 pairs of a 16-wide head exactly, so no pair is left over by
  // the interleaving. The row's expected keys repeat them with a fourth entry of 0.
  config["text_config"] = decoder(modelType, {{"rope_scaling", {{"mrope_interleaved", true}, {"mrope_section", {3, 3, 2}},
                                                                {"type", "default"}}},
                                              {"tie_word_embeddings", true}});
  // Merged after the defaults are in place, so the mixture-of-experts row can add its expert
  // settings to the text part only. They must not go to the top level, because the decoder is
  // described under "text_config".
  config["text_config"].update(text);
  // "out_hidden_size" has to match the text width of 64. The tower has a single layer, so 0 is the
  // only possible deep-stack index, and the 16 position embeddings form a 4 × 4 grid. The Qwen 3.5
  // vision-language row takes just this object out of the result and ignores the rest.
  config["vision_config"] = {{"model_type", modelType}, {"depth", 1}, {"hidden_size", 32}, {"intermediate_size", 64},
                             {"out_hidden_size", 64}, {"num_heads", 2}, {"patch_size", 16}, {"spatial_merge_size", 2},
                             {"temporal_patch_size", 2}, {"num_position_embeddings", 16}, {"in_channels", 3},
                             {"deepstack_visual_indexes", {0}}};
  return config;
}

// Puts the rules that map vision tensors to an empty name in front of a family's own. Towers also
// contain modules with everyday names such as norms and projections; with the anchored tower
// patterns first, a lookup in list order meets those before any text rule that might fit part of
// the name. The list is taken by value, so the caller's copy stays as it was and a temporary can
// be passed directly.
std::vector<std::pair<std::string, std::string>> withVisionTowers(std::vector<std::pair<std::string, std::string>> names) {
  names.insert(names.begin(), visionTowers.begin(), visionTowers.end());
  return names;
}

/// A one-layer SigLIP tower of width 32 over 64-pixel images in patches of 16.
json siglip(const std::string& modelType, const json& extra = json::object()) {
  // An image of 64 pixels in patches of 16 gives 4 patches per side, 16 in total. Other rows
  // depend on that count: lfm2_vl states "num_patches" 16, and gemma3-vlm asks for 4 image tokens,
  // which is the grid reduced by 2 in both directions. The width 32 over 2 heads leaves 16 per
  // head.
  json config = {{"model_type", modelType}, {"hidden_size", 32}, {"num_hidden_layers", 1}, {"intermediate_size", 64},
                 {"num_attention_heads", 2}, {"patch_size", 16}, {"image_size", 64}, {"num_channels", 3},
                 {"layer_norm_eps", 1e-6}};
  // Adds or replaces top-level settings; this helper has no way to remove a default, since a null
  // would be stored.
  config.update(extra);
  return config;
}

/// A one-layer Pixtral tower of width 32.
const json pixtralVision = {{"model_type", "pixtral"}, {"hidden_size", 32}, {"num_hidden_layers", 1},
                            {"num_attention_heads", 2}, {"intermediate_size", 64}, {"patch_size", 16},
                            {"image_size", 64}, {"num_channels", 3}, {"head_dim", 16}, {"rope_theta", 10000.0}};

/// LFM2: convolution layers around one attention layer (the second of four).
json lfm2Text() {
  // Written out in full instead of going through decoder(), because the family names its norm
  // epsilon and feed-forward width differently. Automatic adjustment of that width is switched
  // off, so 128 is used as given and agrees with the expected "feed_forward_length". The list of
  // layer types must have as many entries as there are layers, four here.
  return {{"model_type", "lfm2"}, {"vocab_size", 256}, {"hidden_size", 64}, {"num_hidden_layers", 4},
          {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"norm_eps", 1e-5}, {"conv_bias", false},
          {"conv_L_cache", 3}, {"block_ff_dim", 128}, {"block_multiple_of", 32}, {"block_auto_adjust_ff_dim", false},
          {"rope_theta", 10000.0}, {"tie_word_embeddings", true},
          {"layer_types", {"conv", "full_attention", "conv", "conv"}}};
}

// The key/value head counts also say which layers attend: 0 marks a convolution layer, so {0, 2,
// 0, 0} has to mirror "conv, full_attention, conv, conv" in lfm2Text(). The cache length of 3 is
// the configuration's "conv_L_cache". Shared by the plain and the vision-language row; the
// mixture-of-experts row spells out its own list.
json lfm2Keys() {
  return {{"feed_forward_length", 128u}, {"attention.head_count_kv", {0, 2, 0, 0}}, {"shortconv.l_cache", 3u},
          {"attention.layer_norm_rms_epsilon", 1e-5}};
}

const std::string qwen2VLEpsilon = "the peer's qwen2vl runs its norms without the epsilon (checked with 1e-12)";

// Makes a tensor of the given shape filled with zeros, for names the peer expects to find although
// the family has no such weights. The number of values is the product of the dimensions, so {32,
// 64} yields 2048 floats and {16} yields 16; an empty shape would yield one. The product is worked
// out before the shape is moved into the result, since afterwards the parameter could no longer be
// read.
GgufTensor zeros(const std::string& name, std::vector<int64_t> shape) {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  return {.name = name, .shape = std::move(shape), .values = std::vector<float>(size_t(count), 0.0f)};
}

/// Gemma 4: windows of 4 on four of six layers (head width 16, two key/value heads) and full
/// attention on layers 3 and 5 (width 32, one key/value head that is also the value, a quarter
/// of it rotated), per-layer inputs of 16, and the last two layers reusing the keys and values of
/// layers 2 and 3 (with feed-forward layers twice as wide). The peer takes the last two source
/// layers to be a windowed and a full one, as in the published checkpoints.
json gemma4Text(json extra = json::object()) {
  // With 2 of 6 layers shared, layers 0 to 3 compute their own keys and values; layer 4 takes
  // those of layer 2 (both windowed) and layer 5 those of layer 3 (both full). The order of
  // "layer_types" therefore matters: moving a full layer would pair layers of different head
  // widths, 16 against 32. The two kinds of layer also have separate rotary settings, nested under
  // the same names as in the list.
  json config = decoder("gemma4_text", {{"num_hidden_layers", 6}, {"tie_word_embeddings", true}, {"global_head_dim", 32},
                                        {"num_global_key_value_heads", 1}, {"attention_k_eq_v", true},
                                        {"num_kv_shared_layers", 2}, {"use_double_wide_mlp", true},
                                        {"hidden_size_per_layer_input", 16},
                                        {"vocab_size_per_layer_input", 256}, {"sliding_window", 4},
                                        {"final_logit_softcapping", 30.0}, {"rms_norm_eps", 1e-6},
                                        {"layer_types", {"sliding_attention", "sliding_attention", "sliding_attention",
                                                         "full_attention", "sliding_attention", "full_attention"}},
                                        {"rope_parameters",
                                         {{"full_attention", {{"rope_type", "proportional"}, {"partial_rotary_factor", 0.25},
                                                              {"rope_theta", 1000000.0}}},
                                          {"sliding_attention", {{"rope_type", "default"}, {"rope_theta", 10000.0}}}}}});
  // Applied after decoder() has run, so values such as 0 or false switch a feature off, while a
  // null would stay in the result as a null.
  config.update(extra);
  return config;
}

// Plain keys describe the full-attention layers and the "_swa" ones the windowed layers: head
// width 32 against 16, base 1000000 against 10000. The arrays have one entry for each of the six
// layers and follow "layer_types": true marks a window, and the full layers 3 and 5 have one
// key/value head instead of two. The last two feed-forward widths are doubled, 2 × 128 = 256. The
// rotary dimension is the whole 32 although only a quarter turns; gemma4RopeFactors() takes care
// of the rest.
json gemma4Keys() {
  return {{"attention.key_length", 32u}, {"attention.value_length", 32u}, {"attention.key_length_swa", 16u},
          {"attention.value_length_swa", 16u}, {"attention.head_count_kv", {2, 2, 2, 1, 2, 1}},
          {"rope.dimension_count", 32u}, {"rope.dimension_count_swa", 16u}, {"rope.freq_base", 1000000.0},
          {"rope.freq_base_swa", 10000.0}, {"attention.sliding_window", 4u},
          {"attention.sliding_window_pattern", {true, true, true, false, true, false}},
          {"attention.shared_kv_layers", 2u}, {"embedding_length_per_layer_input", 16u},
          {"final_logit_softcapping", 30.0}, {"feed_forward_length", {128, 128, 128, 128, 256, 256}}};
}

// Names outside the layers are anchored full names, which keeps
// "model.per_layer_projection_norm.weight" apart from the "per_layer_projection" found inside a
// layer. The layer scalar is also matched in full, because its source name has no ".weight" ending
// while the target needs one; $1 carries the layer number over, so layer 3 becomes
// "blk.3.layer_output_scale.weight".
std::vector<std::pair<std::string, std::string>> gemma4Names() {
  return {{"^model\\.embed_tokens_per_layer\\.weight$", "per_layer_token_embd.weight"},
          {"^model\\.per_layer_model_projection\\.weight$", "per_layer_model_proj.weight"},
          {"^model\\.per_layer_projection_norm\\.weight$", "per_layer_proj_norm.weight"},
          {"^model\\.layers\\.(\\d+)\\.layer_scalar$", "blk.$1.layer_output_scale.weight"},
          {"per_layer_input_gate", "inp_gate"}, {"per_layer_projection", "proj"},
          {"post_per_layer_input_norm", "post_norm"}, {"post_attention_layernorm", "post_attention_norm"},
          {"pre_feedforward_layernorm", "ffn_norm"}, {"post_feedforward_layernorm", "post_ffw_norm"}};
}

/// The peer's stand-in for rotating a quarter of the full layers' head (its converter writes
/// it): pairs past the rotated ones get a frequency factor that stops them turning.
GgufTensor gemma4RopeFactors() {
  // A head of 32 has 16 pairs, hence 16 factors. They start out at 1e30: a frequency divided by
  // that is practically zero, so the pair stays where it is at any position that occurs here.
  GgufTensor t{.name = "rope_freqs.weight", .shape = {16}, .values = std::vector<float>(16, 1e30f)};
  // A quarter of 32 dimensions is 8, which is 4 pairs; these get the factor 1 and turn at their
  // normal speed. The remaining 12 keep the huge factor. Both counts follow from "global_head_dim"
  // 32 and "partial_rotary_factor" 0.25 and must change with them.
  std::fill_n(t.values.begin(), 4, 1.0f);
  return t;
}

/// Qwen 3.5: gated delta-rule layers around every other attention layer.
Family qwen35Text() {
  // Half of a 16-wide head rotates, so 8 dimensions or 2 + 1 + 1 = 4 pairs. The delta-rule layers
  // have 4 × 32 = 128 inner values. Their fused projection yields 64 for queries, 64 for keys and
  // 128 for values, so the tile rules skip the first 128 rows and reorder only the values. With
  // two value heads per key head, the order k0v0, k0v1, k1v0, k1v1 becomes k0v0, k1v0, k0v1, k1v1.
  // Width 1 is used where there is one number per value head, and axis 1 for the output
  // projection, whose inputs are the value heads.
  return {.name = "qwen3_5_text",
          .config = {{"model_type", "qwen3_5_text"}, {"hidden_size", 64}, {"num_hidden_layers", 4},
                     {"intermediate_size", 128}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                     {"head_dim", 16}, {"linear_num_value_heads", 4}, {"linear_num_key_heads", 2},
                     {"linear_key_head_dim", 32}, {"linear_value_head_dim", 32}, {"linear_conv_kernel_dim", 4},
                     {"vocab_size", 256}, {"full_attention_interval", 2}, {"tie_word_embeddings", false},
                     {"rms_norm_eps", 1e-6},
                     {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 10000.0}, {"partial_rotary_factor", 0.5}}}},
          .arch = "qwen35",
          .keys = {{"rope.dimension_count", 8u}, {"rope.dimension_sections", {2, 1, 1, 0}}, {"rope.freq_base", 10000.0},
                   {"ssm.conv_kernel", 4u}, {"ssm.inner_size", 128u}, {"ssm.state_size", 32u},
                   {"ssm.time_step_rank", 4u}, {"ssm.group_count", 2u}, {"full_attention_interval", 2u}},
          .names = {{"post_attention_layernorm", "post_attention_norm"}, {"linear_attn.in_proj_qkv", "attn_qkv"},
                    {"linear_attn.in_proj_z", "attn_gate"}, {"linear_attn.in_proj_b", "ssm_beta"},
                    {"linear_attn.in_proj_a", "ssm_alpha"}, {"linear_attn.conv1d", "ssm_conv1d"},
                    {"linear_attn.dt_bias", "ssm_dt.bias"}, {"linear_attn.A_log", "ssm_a"},
                    {"linear_attn.norm", "ssm_norm"}, {"linear_attn.out_proj", "ssm_out"}},
          // Four value heads over two key heads: the peer keeps value heads tiled, we grouped.
          .adjust = {{"conv1d\\.weight$", "squeeze"}, {"A_log$", "neg_exp"},
                     {"in_proj_qkv\\.weight$", "tile:0,128,2,2,32"}, {"conv1d\\.weight$", "tile:0,128,2,2,32"},
                     {"in_proj_z\\.weight$", "tile:0,0,2,2,32"}, {"in_proj_[ab]\\.weight$", "tile:0,0,2,2,1"},
                     {"(A_log|dt_bias)$", "tile:0,0,2,2,1"}, {"linear_attn\\.out_proj\\.weight$", "tile:1,0,2,2,32"}}};
}

} // namespace

// Rows use designated initialisers, which C++ accepts only in the order in which the fields are
// declared; fields left out keep their defaults. Expected keys are worked out by hand, not
// computed from the configuration, so they check how it is read. For MiniCPM the residual scale is
// 1.4 / √2 = 0.98994949 for 2 layers, and the logit scale is 64 / 32 = 2. For Phi-3 half of the
// 16-wide head rotates, giving 8. Several rows may share a model type, so the row name is what
// tells them apart and should stay unique.
const std::vector<Family>& families() {
  // In the name rules a bar splits one source tensor into several, and *2 gives a part a double
  // share. InternLM2 shows it: per key/value head its fused weight has 32 query rows, 16 key rows
  // and 16 value rows, so "regroup:2,32,16,16" gathers 64 query, 32 key and 32 value rows, which
  // the target splits 2 : 1 : 1. The permutation then covers the first 64 + 32 = 96 rows, holding
  // 4 + 2 = 6 heads. Regrouping has to come first, because only then do the queries and keys lie
  // together at the front.
  static const std::vector<Family> table = {
      // ---- Dense decoders -------------------------------------------------------------------
      {.name = "llama", .config = decoder("llama"), .arch = "llama", .adjust = permuteQK},
      {.name = "mistral", .config = decoder("mistral", {{"tie_word_embeddings", true}}), .arch = "llama",
       .adjust = permuteQK},
      {.name = "qwen2", .config = decoder("qwen2"), .arch = "qwen2"},
      {.name = "qwen3", .config = decoder("qwen3", {{"tie_word_embeddings", true}}), .arch = "qwen3"},
      {.name = "phi3",
       .config = decoder("phi3", {{"head_dim", nullptr}, {"partial_rotary_factor", 0.5},
                                  {"original_max_position_embeddings", 4096}}),
       .arch = "phi3",
       .keys = {{"rope.dimension_count", 8u}},
       .names = {{"self_attn.qkv_proj", "attn_qkv"}, {"mlp.gate_up_proj", "ffn_up"}}},
      {.name = "starcoder2",
       .config = decoder("starcoder2", {{"head_dim", nullptr}, {"norm_epsilon", 1e-5}, {"rms_norm_eps", nullptr}}),
       .arch = "starcoder2",
       .keys = {{"attention.layer_norm_epsilon", 1e-5}},
       .names = {{"mlp.c_fc", "ffn_up"}, {"mlp.c_proj", "ffn_down"}},
       .peerRounding = exactGelu},
      {.name = "cohere",
       .config = decoder("cohere", {{"head_dim", nullptr}, {"layer_norm_eps", 1e-5}, {"rms_norm_eps", nullptr},
                                    {"logit_scale", 0.0625}, {"tie_word_embeddings", true}}),
       .arch = "command-r",
       .keys = {{"attention.layer_norm_epsilon", 1e-5}, {"logit_scale", 0.0625}},
       .absent = {"norm\\.bias$"}},
      {.name = "granite",
       .config = decoder("granite", {{"logits_scaling", 4.0}, {"attention_multiplier", 0.2},
                                     {"embedding_multiplier", 6.0}, {"residual_multiplier", 0.3},
                                     {"attention_bias", false}, {"mlp_bias", false}}),
       .arch = "granite",
       .keys = {{"logit_scale", 4.0}, {"attention.scale", 0.2}, {"embedding_scale", 6.0}, {"residual_scale", 0.3}},
       .adjust = permuteQK},
      {.name = "olmo2",
       .config = decoder("olmo2", {{"head_dim", nullptr}}),
       .arch = "olmo2",
       .names = {{"post_attention_layernorm", "post_attention_norm"}, {"post_feedforward_layernorm", "post_ffw_norm"}}},
      {.name = "glm4",
       .config = decoder("glm4", {{"attention_bias", true}, {"partial_rotary_factor", 0.5}}),
       .arch = "glm4",
       .keys = {{"rope.dimension_count", 8u}},
       .names = {{"post_self_attn_layernorm", "post_attention_norm"}, {"post_mlp_layernorm", "post_ffw_norm"},
                 {"mlp.gate_up_proj", "ffn_up"}}},
      {.name = "smollm3", .config = decoder("smollm3", {{"num_hidden_layers", 4}}), .arch = "smollm3",
       .adjust = permuteQK},
      {.name = "ernie4_5", .config = decoder("ernie4_5", {{"use_bias", false}}), .arch = "ernie4_5"},
      {.name = "exaone4", .config = decoder("exaone4"), .arch = "exaone4",
       .names = {{"post_attention_layernorm", "post_attention_norm"}, {"post_feedforward_layernorm", "post_ffw_norm"}}},
      // The peer reads the window pattern only for the 64-layer model; three windowed layers
      // with rotary positions, then one global layer without.
      {.name = "exaone4-windowed",
       .config = decoder("exaone4", {{"num_hidden_layers", 64}, {"sliding_window", 4}, {"sliding_window_pattern", "LLLG"}}),
       .arch = "exaone4",
       .keys = {{"attention.sliding_window", 4u}, {"attention.sliding_window_pattern", 4u}},
       .names = {{"post_attention_layernorm", "post_attention_norm"}, {"post_feedforward_layernorm", "post_ffw_norm"}}},
      {.name = "nanbeige", .config = decoder("nanbeige"), .arch = "nanbeige", .adjust = permuteQK},
      {.name = "minicpm",
       .config = decoder("minicpm", {{"head_dim", nullptr}, {"scale_emb", 12.0}, {"scale_depth", 1.4},
                                     {"dim_model_base", 32}}),
       .arch = "minicpm",
       .keys = {{"embedding_scale", 12.0}, {"residual_scale", 0.98994949}, {"logit_scale", 2.0}},
       .adjust = permuteQK},
      {.name = "olmo3",
       .config = decoder("olmo3", {{"head_dim", nullptr}, {"sliding_window", 4},
                                   {"layer_types", {"sliding_attention", "full_attention"}}}),
       .arch = "olmo2",
       .keys = {{"attention.sliding_window", 4u}, {"attention.sliding_window_pattern", 2u}},
       .names = {{"post_attention_layernorm", "post_attention_norm"}, {"post_feedforward_layernorm", "post_ffw_norm"}}},
      // The peer takes the rotary base with the scaling alpha already applied: θ · α^(d / (d − 2)).
      {.name = "hunyuan_v1_dense",
       .config = decoder("hunyuan_v1_dense", {{"rope_scaling", {{"alpha", 1000.0}, {"type", "dynamic"}}}}),
       .arch = "hunyuan-dense",
       .keys = {{"rope.freq_base", 26826957.95279725}},
       .names = {{"self_attn.query_layernorm", "attn_q_norm"}, {"self_attn.key_layernorm", "attn_k_norm"}}},
      // The fused projection holds per key/value head its query heads, then key, then value; the
      // peer takes them apart, queries and keys in pairwise rotary order.
      {.name = "internlm2",
       .config = decoder("internlm2", {{"head_dim", nullptr}, {"bias", false}}),
       .arch = "internlm2",
       .names = {{"^model\\.tok_embeddings\\.weight$", "token_embd.weight"}, {"^output\\.weight$", "output.weight"},
                 {"attention_norm", "attn_norm"}, {"ffn_norm", "ffn_norm"}, {"attention.wqkv", "attn_q*2|attn_k|attn_v"},
                 {"attention.wo", "attn_output"}, {"feed_forward.w1", "ffn_gate"}, {"feed_forward.w3", "ffn_up"},
                 {"feed_forward.w2", "ffn_down"}},
       .adjust = {{"wqkv\\.weight$", "regroup:2,32,16,16"}, {"wqkv\\.weight$", "permute:96,6"}}},
      // The text side of the Mistral 3 vision-language checkpoints.
      {.name = "mistral3",
       .config = {{"model_type", "mistral3"},
                  {"text_config", decoder("ministral3", {{"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 10000.0}}}})},
                  {"vision_config", {{"hidden_size", 32}}}},
       .arch = "mistral3",
       .adjust = permuteQK},
      // Layer-wise sizes from the family's fixed multipliers (query/key/value 0.5 → 1, feed-forward
      // 0.5 → 4), worked out by hand: 4 query heads over 1 key/value head in both layers, feed-forward
      // widths 32 and 256.
      {.name = "openelm",
       .config = {{"model_type", "openelm"}, {"head_dim", 16}, {"num_transformer_layers", 2}, {"model_dim", 64},
                  {"vocab_size", 256}, {"ffn_dim_divisor", 16}, {"share_input_output_layers", true}},
       .arch = "openelm",
       .keys = {{"context_length", 4096u}, {"embedding_length", 64u}, {"block_count", 2u},
                {"attention.head_count", {4, 4}}, {"attention.head_count_kv", {1, 1}},
                {"feed_forward_length", {32, 256}}, {"attention.key_length", 16u}, {"attention.value_length", 16u},
                {"rope.dimension_count", 16u}, {"attention.layer_norm_rms_epsilon", 1e-6}, {"vocab_size", 256u}},
       .names = {{"^transformer\\.token_embeddings\\.weight$", "token_embd.weight"},
                 {"^transformer\\.norm\\.weight$", "output_norm.weight"},
                 {"attn.qkv_proj", "attn_qkv"}, {"attn.out_proj", "attn_output"}, {"attn.q_norm", "attn_q_norm"},
                 {"attn.k_norm", "attn_k_norm"}, {"ffn.proj_1", "ffn_gate|ffn_up"}, {"ffn.proj_2", "ffn_down"},
                 {"attn_norm", "attn_norm"}, {"ffn_norm", "ffn_norm"}}},
      // The activation's four parameters per layer become per-layer keys, as the peer's
      // converter writes them (the raw values; both sides take their softplus).
      {.name = "apertus",
       .config = decoder("apertus"),
       .arch = "apertus",
       .names = {{"attention_layernorm", "attn_norm"}, {"feedforward_layernorm", "ffn_norm"},
                 {"mlp.act_fn.alpha_n", "=xielu.alpha_n"}, {"mlp.act_fn.alpha_p", "=xielu.alpha_p"},
                 {"mlp.act_fn.beta", "=xielu.beta"}, {"mlp.act_fn.eps", "=xielu.eps"}}},
      // ---- Text decoders of the vision-language models (token ids only) -----------------------
      // The peer's qwen2vl never reads the norm epsilon (it runs with 0): ours gets 1e-12.
      {.name = "qwen2_vl",
       .config = qwen2VL("qwen2_vl"),
       .arch = "qwen2vl",
       .keys = {{"rope.dimension_sections", {2, 3, 3, 0}}},
       .names = visionTowers,
       .note = qwen2VLEpsilon,
       .vision = true},
      {.name = "qwen2_5_vl",
       .config = qwen2VL("qwen2_5_vl", {{"embed_dim", nullptr}, {"mlp_ratio", nullptr}, {"intermediate_size", 64},
                                        {"out_hidden_size", 64}, {"window_size", 56}, {"fullatt_block_indexes", {0}},
                                        {"tokens_per_second", 2}, {"in_chans", 3}, {"hidden_size", 32}},
                         {{"vision_start_token_id", 252}, {"vision_end_token_id", 253}, {"vision_token_id", 254},
                          {"sliding_window", 4096}, {"use_sliding_window", false}, {"max_window_layers", 2}}),
       .arch = "qwen2vl",
       .keys = {{"rope.dimension_sections", {2, 3, 3, 0}}},
       .names = visionTowers,
       .note = qwen2VLEpsilon,
       .vision = true},
      // Interleaved sections; with text positions every section turns alike. The peer turns a
      // pair that the interleaving leaves to no section by a fourth position, 0 for text, where the
      // family turns it by time: sections 3/3/2 of 8 pairs leave none out (the published 24/20/20
      // of 64 leave pairs 61 and 62, whose turn is slow enough not to show).
      {.name = "qwen3_vl",
       .config = qwen3VL("qwen3_vl", json::object()),
       .arch = "qwen3vl",
       .keys = {{"rope.dimension_sections", {3, 3, 2, 0}}},
       .names = visionTowers,
       .note = "the peer leaves unrotated the pairs outside the interleaved sections (none here)",
       .vision = true},
      {.name = "qwen3_vl_moe",
       .config = qwen3VL("qwen3_vl_moe", {{"num_experts", 8}, {"num_experts_per_tok", 2}, {"decoder_sparse_step", 1},
                                          {"moe_intermediate_size", 32}, {"norm_topk_prob", true}}),
       .arch = "qwen3vlmoe",
       .keys = {{"rope.dimension_sections", {3, 3, 2, 0}}, {"expert_count", 8u}, {"expert_used_count", 2u},
                {"expert_feed_forward_length", 32u}},
       .names = withVisionTowers(switchNames("mlp")),
       .note = peerActivations8 + " (expert choices flip)",
       .vision = true},
      // SmolVLM: a Llama text decoder beside a SigLIP tower.
      {.name = "smolvlm",
       .config = {{"model_type", "smolvlm"}, {"vocab_size", 256}, {"scale_factor", 2}, {"image_token_id", 250},
                  {"text_config", decoder("llama", {{"head_dim", nullptr}, {"tie_word_embeddings", true}})},
                  {"vision_config", siglip("idefics3_vision")}},
       .arch = "llama",
       .names = visionTowers,
       .adjust = permuteQK,
       .vision = true},
      {.name = "lfm2_vl",
       .config = {{"model_type", "lfm2_vl"}, {"downsample_factor", 2}, {"image_token_id", 250},
                  {"projector_hidden_size", 64}, {"vision_feature_layer", -1},
                  {"text_config", lfm2Text()}, {"vision_config", siglip("siglip2_vision_model", {{"num_patches", 16}})}},
       .arch = "lfm2",
       .keys = lfm2Keys(),
       .names = withVisionTowers(lfm2Names("")),
       .adjust = {{"conv\\.conv\\.weight$", "squeeze"}},
       .vision = true},
      {.name = "pixtral",
       .config = {{"model_type", "pixtral"}, {"vocab_size", 256}, {"image_token_index", 250},
                  {"text_config", decoder("mistral", {{"tie_word_embeddings", false}})},
                  {"vision_config", pixtralVision}},
       .arch = "llama",
       .names = visionTowers,
       .adjust = permuteQK,
       .vision = true},
      // The Mistral 3 checkpoints through the vision-language table (the text table's reading
      // of them is the "mistral3" row above).
      {.name = "mistral3-vlm",
       .config = {{"model_type", "mistral3"}, {"vocab_size", 256}, {"image_token_index", 250}, {"spatial_merge_size", 2},
                  {"text_config", decoder("ministral3", {{"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 10000.0}}}})},
                  {"vision_config", pixtralVision}},
       .arch = "mistral3",
       .names = visionTowers,
       .adjust = permuteQK,
       .vision = true},
      // PaliGemma: a Gemma text decoder beside a SigLIP tower (the peer has no converter for the
      // whole model; its text decoder is the peer's gemma).
      {.name = "paligemma",
       .config = {{"model_type", "paligemma"}, {"vocab_size", 256}, {"ignore_index", -100}, {"image_token_index", 250},
                  {"hidden_size", 64}, {"pad_token_id", 0},
                  {"text_config", decoder("gemma", {{"rms_norm_eps", 1e-6}})},
                  {"vision_config", siglip("siglip_vision_model", {{"projection_dim", 64}})}},
       .arch = "gemma",
       .keys = {{"attention.layer_norm_rms_epsilon", 1e-6}},
       .names = visionTowers,
       .adjust = {{"norm\\.weight$", "plus1"}},
       .peerRounding = halfGelu,
       .vision = true},
      // FastVLM: a Qwen2 text decoder of its own beside a one-stage FastViT tower.
      {.name = "fastvlm",
       .config = [] {
         // Built in a lambda that is called on the spot, because the tower has to be added to what
         // decoder() returns. The text settings stay at the top level here, with no "text_config".
         // The image token index of -200 is not a row of the 256-entry vocabulary but a marker for
         // where an image goes. The projector's input width of 64 is twice the tower's width of
         // 32, in line with the "cls_ratio" of 2.0.
         json config = decoder("llava_qwen2", {{"head_dim", nullptr}, {"eos_token_id", 1}, {"image_token_index", -200},
                                               {"mm_projector_type", "mlp2x_gelu"}, {"mm_hidden_size", 64},
                                               {"tokenizer_model_max_length", 4096}, {"tokenizer_padding_side", "right"},
                                               {"rms_norm_eps", 1e-6}});
         // The tower has one stage, so the lists that describe stages (layers, widths, ratios,
         // mixers, position shapes and downsampling) have a single entry each and must keep equal
         // lengths. A null inside the position shapes means that this stage has none; it is a real
         // list entry, not a request to remove the key.
         config["vision_config"] = {{"cls_ratio", 2.0}, {"down_patch_size", 7}, {"down_stride", 2},
                                    {"downsamples", {true}}, {"embed_dims", {32}}, {"hidden_size", 32},
                                    {"image_size", 64}, {"intermediate_size", 64}, {"layers", {1}},
                                    {"layer_scale_init_value", 1e-5}, {"mlp_ratios", {2}}, {"num_classes", 0},
                                    {"patch_size", 16}, {"pos_embs_shapes", {nullptr}}, {"projection_dim", 32},
                                    {"repmixer_kernel_size", 3}, {"token_mixers", {"repmixer"}}};
         return config;
       }(),
       .arch = "qwen2",
       .names = visionTowers,
       .vision = true},
      // GLM-OCR: a GLM-4 text decoder (the peer's glm4 without its sections: text positions turn
      // every section alike) beside a small vision tower.
      {.name = "glm_ocr",
       .config = {{"model_type", "glm_ocr"}, {"vocab_size", 256}, {"image_token_id", 250}, {"video_token_id", 251},
                  {"image_start_token_id", 252},
                  {"text_config", decoder("glm_ocr_text", {{"rope_parameters", {{"mrope_section", {2, 1, 1}},
                                                                                  {"partial_rotary_factor", 0.5},
                                                                                  {"rope_theta", 10000.0}}}})},
                  {"vision_config", {{"depth", 1}, {"hidden_size", 32}, {"intermediate_size", 64}, {"num_heads", 2},
                                     {"patch_size", 14}, {"out_hidden_size", 64}, {"spatial_merge_size", 2},
                                     {"temporal_patch_size", 2}, {"in_channels", 3}}}},
       .arch = "glm4",
       .keys = {{"rope.dimension_count", 8u}},
       .names = withVisionTowers({{"post_self_attn_layernorm", "post_attention_norm"},
                                  {"post_mlp_layernorm", "post_ffw_norm"}, {"mlp.gate_up_proj", "ffn_up"}}),
       .vision = true},
      // ---- Gemma generations ----------------------------------------------------------------
      {.name = "gemma",
       .config = decoder("gemma", {{"tie_word_embeddings", true}}),
       .arch = "gemma",
       .adjust = {{"norm\\.weight$", "plus1"}},
       .peerRounding = exactGelu},
      {.name = "gemma2",
       .config = decoder("gemma2", {{"tie_word_embeddings", true}, {"attn_logit_softcapping", 50.0},
                                    {"final_logit_softcapping", 30.0}, {"query_pre_attn_scalar", 16},
                                    {"sliding_window", 4096}}),
       .arch = "gemma2",
       .keys = {{"attention.sliding_window", 4096u}, {"attn_logit_softcapping", 50.0}, {"final_logit_softcapping", 30.0}},
       .names = {{"post_attention_layernorm", "post_attention_norm"}, {"pre_feedforward_layernorm", "ffn_norm"},
                 {"post_feedforward_layernorm", "post_ffw_norm"}},
       .adjust = {{"norm\\.weight$", "plus1"}},
       .peerRounding = exactGelu,
       .note = "window 4096 beyond the prompt: ours attends in full on every layer"},
      gemma3("gemma3", gemma3Text),
      // The text side of the Gemma 3 vision-language checkpoints ("gemma3" with a "text_config").
      gemma3("gemma3-vl-text", {{"model_type", "gemma3"}, {"vision_config", {{"hidden_size", 32}}}, {"text_config", gemma3Text}}),
      // The peer fixes what the published checkpoints have: four alternate streams, a laurel rank
      // of 64, per-layer inputs of 256, sparse activations in the first 10 layers (0.95) and key/
      // value sharing from layer 20 on. 22 layers reach both boundaries; windows every 5th layer.
      // The peer's sparse gate divides the variance by n − 1 where the family divides by n: a
      // wide feed-forward layer (4096) keeps that small (with 128 the logits part by 0.2 of the
      // spread). What remains, with the half-precision GELU, grows with depth (2 layers: 2e-4).
      {.name = "gemma3n",
       .config = decoder("gemma3n", {{"num_hidden_layers", 22}, {"intermediate_size", 4096}, {"tie_word_embeddings", true}, {"num_kv_shared_layers", 2},
                                     {"vocab_size_per_layer_input", 256}, {"sliding_window", 4},
                                     {"rope_theta", 1000000.0}, {"rope_local_base_freq", 10000.0},
                                     {"final_logit_softcapping", 30.0}, {"hidden_size_per_layer_input", 256},
                                     {"altup_num_inputs", 4}, {"altup_coef_clip", 120.0}, {"altup_correct_scale", true},
                                     {"altup_active_idx", 0}, {"laurel_rank", 64}, {"hidden_activation", "gelu_pytorch_tanh"},
                                     {"layer_types", [] {
                                        json types = json::array();
                                        // Every fifth layer attends in full: 4, 9, 14 and 19. The
                                        // last two layers, 20 and 21, which reuse earlier keys and
                                        // values, are therefore windowed ones. The count must
                                        // equal "num_hidden_layers", and the period must equal the
                                        // 5 in the expected "attention.sliding_window_pattern".
                                        for (int i = 0; i < 22; ++i) types.push_back(i % 5 == 4 ? "full_attention" : "sliding_attention");
                                        return types;
                                      }()},
                                     {"activation_sparsity_pattern", [] {
                                        json pattern = json::array();
                                        // Layers 0 to 9 are sparse at 0.95 and layers 10 to 21 are
                                        // dense at 0.0. The boundary isn't free to choose: the
                                        // peer has it built in, so another value here would make
                                        // the two sides compute different models.
                                        for (int i = 0; i < 22; ++i) pattern.push_back(i < 10 ? 0.95 : 0.0);
                                        return pattern;
                                      }()}}),
       .arch = "gemma3n",
       .keys = {{"attention.sliding_window", 4u}, {"attention.sliding_window_pattern", 5u}, {"rope.freq_base_swa", 10000.0},
                {"final_logit_softcapping", 30.0}, {"altup.active_idx", 0u}, {"altup.num_inputs", 4u},
                {"embedding_length_per_layer_input", 256u}, {"attention.shared_kv_layers", 2u}},
       .names = {{"^language_model\\.embed_tokens\\.weight$", "token_embd.weight"},
                 {"^language_model\\.norm\\.weight$", "output_norm.weight"},
                 {"^language_model\\.embed_tokens_per_layer\\.weight$", "per_layer_token_embd.weight"},
                 {"^language_model\\.per_layer_model_projection\\.weight$", "per_layer_model_proj.weight"},
                 {"^language_model\\.per_layer_projection_norm\\.weight$", "per_layer_proj_norm.weight"},
                 {"^language_model\\.altup_projections\\.(\\d)\\.weight$", "altup_proj.weight[$1]"},
                 {"^language_model\\.altup_unembed_projections\\.(\\d)\\.weight$", "altup_unembd_proj.weight[$1]"},
                 {"^language_model\\.layers\\.(\\d+)\\.altup\\.correct_output_scale$", "blk.$1.altup_correct_scale.weight"},
                 {"altup.correction_coefs", "altup_correct_coef"}, {"altup.prediction_coefs", "altup_predict_coef"},
                 {"altup.modality_router", "altup_router"}, {"altup.router_norm", "altup_router_norm"},
                 {"laurel.linear_left", "laurel_l"}, {"laurel.linear_right", "laurel_r"},
                 {"laurel.post_laurel_norm", "laurel_post_norm"}, {"per_layer_input_gate", "inp_gate"},
                 {"per_layer_projection", "proj"}, {"post_per_layer_input_norm", "post_norm"},
                 {"post_attention_layernorm", "post_attention_norm"}, {"pre_feedforward_layernorm", "ffn_norm"},
                 {"post_feedforward_layernorm", "post_ffw_norm"}},
       // The layers that reuse earlier keys and values have no projections of their own.
       .extra = {zeros("blk.20.attn_k.weight", {32, 64}), zeros("blk.20.attn_v.weight", {32, 64}),
                 zeros("blk.20.attn_k_norm.weight", {16}), zeros("blk.21.attn_k.weight", {32, 64}),
                 zeros("blk.21.attn_v.weight", {32, 64}), zeros("blk.21.attn_k_norm.weight", {16})},
       .peerRounding = halfGelu,
       .tolerance = 1e-2,
       .note = "the peer's sparse gate takes the sample deviation (n − 1), the family the population one; " +
               peerActivations8},
      {.name = "gemma4_text",
       .config = gemma4Text(),
       .arch = "gemma4",
       .keys = gemma4Keys(),
       .names = gemma4Names(),
       .nearOne = {"layer_scalar$"},
       .extra = {gemma4RopeFactors()},
       .peerRounding = halfGelu,
       .note = peerActivations8},
      // The 26B-A4B layout: a dense feed-forward layer beside routed experts in every layer, no
      // per-layer inputs and no shared keys and values.
      [] {
        // Starts from the same keys and names as the plain Gemma 4 row and then corrects what
        // differs. Zero per-layer inputs, zero shared layers and single-width feed-forward layers
        // switch those features off. The router's scales join the layer scalar among the weights
        // to be kept near one, since they too multiply activations directly.
        Family family{.name = "gemma4_text-moe",
                      .config = gemma4Text({{"enable_moe_block", true}, {"num_experts", 4}, {"top_k_experts", 2},
                                            {"moe_intermediate_size", 32}, {"hidden_size_per_layer_input", 0},
                                            {"num_kv_shared_layers", 0}, {"use_double_wide_mlp", false}}),
                      .arch = "gemma4",
                      .keys = gemma4Keys(),
                      .names = gemma4Names(),
                      .nearOne = {"layer_scalar$", "router\\.(scale|per_expert_scale)$"},
                      .extra = {gemma4RopeFactors()},
                      .peerRounding = halfGelu,
                      .note = peerActivations8 + " (expert choices flip)"};
        // These values replace the ones from gemma4Keys(), which describe the other layout. The
        // feed-forward width becomes the single number 128 in place of the six-entry array, as no
        // layer is double-wide any more. The head counts and the window pattern still hold,
        // because the layer types are unchanged.
        family.keys.update({{"attention.shared_kv_layers", 0u}, {"embedding_length_per_layer_input", 0u},
                            {"feed_forward_length", 128u}, {"expert_count", 4u}, {"expert_used_count", 2u},
                            {"expert_feed_forward_length", 32u}});
        // Placed in front because some of the names extend others: "pre_feedforward_layernorm_2"
        // begins with "pre_feedforward_layernorm", which gemma4Names() already maps to "ffn_norm".
        // The numbered norms belong to the two parallel branches, dense and routed, and need
        // targets of their own. The scales are matched as full names, as they have no ".weight"
        // ending. The scale per expert ends up with the down projection, as "ffn_down_exps.scale".
        family.names.insert(family.names.begin(),
                            {{"^model\\.layers\\.(\\d+)\\.router\\.scale$", "blk.$1.ffn_gate_inp.scale"},
                             {"^model\\.layers\\.(\\d+)\\.router\\.per_expert_scale$", "blk.$1.ffn_down_exps.scale"},
                             {"router.proj", "ffn_gate_inp"}, {"pre_feedforward_layernorm_2", "pre_ffw_norm_2"},
                             {"post_feedforward_layernorm_1", "post_ffw_norm_1"},
                             {"post_feedforward_layernorm_2", "post_ffw_norm_2"}});
        // Inserting at the front one at a time reverses the three rules, which doesn't matter
        // because no two of them match the same name. The loop walks a temporary list, so the
        // insertions can't invalidate its iterators.
        for (auto& rule : stackedExpertNames("experts.switch_glu")) family.names.insert(family.names.begin(), rule);
        return family;
      }(),
      // The Gemma 3 checkpoints through the vision-language table, which takes the published
      // vocabulary (262208), norm epsilon (1e-6), rotary bases and window pattern (every 6th
      // layer global) as fixed.
      [] {
        // Reuses the Gemma 3 row with the wrapped configuration. The tower's 4 × 4 patches are
        // pooled to the 4 image tokens given here, so these two settings belong together.
        Family family = gemma3("gemma3-vlm", {{"model_type", "gemma3"}, {"mm_tokens_per_image", 4},
                                              {"vision_config", siglip("siglip_vision_model")},
                                              {"text_config", gemma3Text}});
        // Changes only this row's copy; gemma3Text itself is constant and is shared with the two
        // rows above. Six layers are the fewest that reach a global layer when the pattern is 6:
        // layers 0 to 4 are windowed and layer 5 is global. The large vocabulary makes this row
        // much heavier than its neighbours, as the embedding alone has 262208 × 64 = 16,781,312
        // values.
        family.config["text_config"].update({{"num_hidden_layers", 6}, {"rms_norm_eps", 1e-6}, {"sliding_window_pattern", 6},
                                             {"vocab_size", 262208}});
        // gemma3() has already written a pattern of 2, which would contradict the six-layer
        // configuration. The other keys it sets still apply, since window, local base and scaling
        // weren't touched.
        family.keys.update({{"attention.sliding_window_pattern", 6u}});
        // The row now has a tower, whose tensors must be left out on the text side, so the tower
        // rules go in front of the Gemma 3 names.
        family.names = withVisionTowers(family.names);
        family.note = peerActivations8;
        family.vision = true;
        return family;
      }(),
      // ---- Mixture-of-experts decoders ---------------------------------------------------------
      {.name = "qwen3_moe",
       .config = decoder("qwen3_moe", {{"num_experts", 8}, {"num_experts_per_tok", 2}, {"decoder_sparse_step", 1},
                                       {"moe_intermediate_size", 32}, {"norm_topk_prob", true},
                                       {"mlp_only_layers", json::array()}}),
       .arch = "qwen3moe",
       .keys = {{"expert_count", 8u}, {"expert_used_count", 2u}, {"expert_feed_forward_length", 32u}},
       .names = switchNames("mlp")},
      {.name = "mixtral",
       .config = decoder("mixtral", {{"num_local_experts", 8}, {"num_experts_per_tok", 2}}),
       .arch = "llama",
       .keys = {{"expert_count", 8u}, {"expert_used_count", 2u}},
       .names = switchNames("block_sparse_moe"),
       .adjust = permuteQK},
      {.name = "olmoe",
       .config = decoder("olmoe", {{"head_dim", nullptr}, {"num_key_value_heads", 4}, {"num_experts", 8}, {"num_experts_per_tok", 2},
                                   {"norm_topk_prob", false}}),
       .arch = "olmoe",
       .keys = {{"expert_count", 8u}, {"expert_used_count", 2u}},
       .names = switchNames("mlp")},
      deepseek("deepseek_v2", {{"topk_method", "greedy"}}, {{"expert_weights_norm", false}, {"expert_gating_func", 1u}}),
      // Bias-corrected sigmoid routing over one group of experts.
      deepseek("deepseek_v3", {{"n_group", 1}, {"topk_group", 1}, {"norm_topk_prob", true}, {"moe_layer_freq", 1}, {"attention_bias", false}},
               {{"expert_weights_norm", true}, {"expert_gating_func", 2u}}),
      // The peer's deepseek2 in its latent form: the key/value up-projection split per head into
      // the key part (transposed) and the value part, as ours holds them.
      [] {
        // In this form the general key length is the latent rank plus the rotated part, 32 + 8 =
        // 40, and the value length is the rank itself, 32. The real head sizes move to the "_mla"
        // keys: 8 + 16 = 24 for keys and 16 for values. The latent is shared by the heads, hence
        // one key/value head. These keys override the 24 and 16 that deepseek() sets for the
        // unsplit form.
        Family family = deepseek("glm4_moe_lite",
                                 {{"n_group", 1}, {"topk_group", 1}, {"norm_topk_prob", true}, {"attention_bias", false},
                                  {"partial_rotary_factor", 1.0}, {"num_nextn_predict_layers", 0},
                                  {"topk_method", "noaux_tc"}, {"scoring_func", "sigmoid"}},
                                 {{"expert_weights_norm", true}, {"expert_gating_func", 2u}, {"attention.key_length", 40u},
                                  {"attention.value_length", 32u}, {"attention.key_length_mla", 24u},
                                  {"attention.value_length_mla", 16u}, {"attention.head_count_kv", 1u}});
        // Adds the two halves of the split up-projection to the names that deepseek() supplies;
        // the low-rank down projections keep the rules they already have there.
        family.names.insert(family.names.begin(), {{"self_attn.embed_q", "attn_k_b"}, {"self_attn.unembed_out", "attn_v_b"}});
        return family;
      }(),
      {.name = "glm4_moe",
       .config = decoder("glm4_moe", {{"attention_bias", true}, {"partial_rotary_factor", 0.5}, {"use_qk_norm", true},
                                      {"moe_intermediate_size", 32}, {"n_routed_experts", 8}, {"num_experts_per_tok", 2},
                                      {"n_shared_experts", 1}, {"routed_scaling_factor", 2.0}, {"norm_topk_prob", true},
                                      {"first_k_dense_replace", 1}, {"n_group", 1}, {"topk_group", 1}}),
       .arch = "glm4moe",
       .keys = {{"rope.dimension_count", 8u}, {"leading_dense_block_count", 1u}, {"expert_feed_forward_length", 32u},
                {"expert_shared_count", 1u}, {"expert_count", 8u}, {"expert_used_count", 2u},
                {"expert_weights_scale", 2.0}, {"expert_weights_norm", true}, {"expert_gating_func", 2u}},
       .names = [] {
         // The routing correction is a bare bias tensor, so its target includes the ".bias" ending
         // that the module rules leave out.
         std::vector<std::pair<std::string, std::string>> names = {
             {"mlp.gate.e_score_correction_bias", "exp_probs_b.bias"},
             {"post_attention_layernorm", "post_attention_norm"}};
         // Appended last, so that "mlp.gate" from the shared list comes after the longer
         // "mlp.gate.e_score_correction_bias".
         for (auto& rule : sharedExpertNames()) names.push_back(rule);
         return names;
       }()},
      {.name = "bailing_moe",
       .config = decoder("bailing_moe", {{"partial_rotary_factor", 0.5}, {"use_qk_norm", true}, {"use_bias", false},
                                         {"use_qkv_bias", false}, {"moe_intermediate_size", 32}, {"num_experts", 8},
                                         {"num_experts_per_tok", 2}, {"num_shared_experts", 1},
                                         {"routed_scaling_factor", 2.0}, {"norm_topk_prob", true},
                                         {"first_k_dense_replace", 1}, {"n_group", 1}, {"topk_group", 1},
                                         {"score_function", "sigmoid"}, {"moe_router_enable_expert_bias", true}}),
       .arch = "bailingmoe2",
       .keys = {{"rope.dimension_count", 8u}, {"leading_dense_block_count", 1u}, {"expert_feed_forward_length", 32u},
                {"expert_shared_feed_forward_length", 32u}, {"expert_shared_count", 1u}, {"expert_count", 8u},
                {"expert_used_count", 2u}, {"expert_weights_scale", 2.0}, {"expert_weights_norm", true},
                {"expert_gating_func", 2u}},
       .names = [] {
         // This family has its own names for the embedding and the attention modules, with query,
         // key and value fused in one tensor that keeps its fused form on the peer's side. The
         // router weight lies one level deeper than usual, at "mlp.gate.gate_proj", and needs a
         // rule of its own beside the general "mlp.gate" that is appended below.
         std::vector<std::pair<std::string, std::string>> names = {
             {"^model\\.word_embeddings\\.weight$", "token_embd.weight"},
             {"attention.query_key_value", "attn_qkv"}, {"attention.dense", "attn_output"},
             {"attention.query_layernorm", "attn_q_norm"}, {"attention.key_layernorm", "attn_k_norm"},
             {"mlp.gate.expert_bias", "exp_probs_b.bias"}, {"mlp.gate.gate_proj", "ffn_gate_inp"}};
         // The shared list brings the rule for "mlp.gate", a prefix of two names above, and so
         // belongs behind them.
         for (auto& rule : sharedExpertNames()) names.push_back(rule);
         return names;
       }()},
      {.name = "gpt_oss",
       .config = decoder("gpt_oss", {{"intermediate_size", 32}, {"num_local_experts", 8}, {"num_experts_per_tok", 2},
                                     {"sliding_window", 4}, {"layer_types", {"sliding_attention", "full_attention"}}}),
       .arch = "gpt-oss",
       .keys = {{"expert_feed_forward_length", 32u}, {"expert_count", 8u}, {"expert_used_count", 2u},
                {"attention.sliding_window", 4u}},
       .names = [] {
         // Only the stacked projections are taken, as this family has no shared experts and its
         // router is called "mlp.router" instead of "<block>.gate".
         auto names = stackedExpertNames("mlp.experts");
         // The sinks are a parameter without a ".weight" ending in the source, so the target
         // spells the ending out. The router rule supplies what stackedExpertNames() leaves to its
         // caller.
         names.insert(names.begin(), {{"post_attention_layernorm", "post_attention_norm"},
                                      {"self_attn.sinks", "attn_sinks.weight"}, {"mlp.router", "ffn_gate_inp"}});
         return names;
       }()},
      {.name = "minimax",
       .config = decoder("minimax", {{"intermediate_size", 32}, {"num_local_experts", 8}, {"num_experts_per_tok", 2},
                                     {"shared_intermediate_size", 0}, {"rotary_dim", 8}, {"scoring_func", "sigmoid"},
                                     {"use_qk_norm", true}}),
       .arch = "minimax-m2",
       .keys = {{"rope.dimension_count", 8u}, {"expert_feed_forward_length", 32u}, {"expert_count", 8u},
                {"expert_used_count", 2u}, {"expert_gating_func", 2u}},
       .names = [] {
         // The general router and expert rules fit, with another block name. The routing is by
         // sigmoid, which the expected gating function 2 reflects, as in the other rows with
         // sigmoid scoring.
         auto names = switchNames("block_sparse_moe");
         // A single rule, so one pair of braces. The bias sits directly in the block, beside the
         // router and not under it.
         names.insert(names.begin(), {"block_sparse_moe.e_score_correction_bias", "exp_probs_b.bias"});
         return names;
       }()},
      // One rotary base on both kinds of layer: the peer's graph takes the global base everywhere,
      // where the family's default gives windowed layers 10000 and full ones 500000.
      {.name = "mellum",
       .config = decoder("mellum", {{"moe_intermediate_size", 32}, {"num_experts", 8}, {"num_experts_per_tok", 2},
                                    {"norm_topk_prob", true}, {"sliding_window", 4},
                                    {"rope_parameters", {{"full_attention", {{"rope_type", "default"}, {"rope_theta", 10000.0}}},
                                                         {"sliding_attention", {{"rope_type", "default"}, {"rope_theta", 10000.0}}}}},
                                    {"layer_types", {"sliding_attention", "full_attention"}}}),
       .arch = "mellum",
       .keys = {{"expert_feed_forward_length", 32u}, {"expert_count", 8u}, {"expert_used_count", 2u},
                {"attention.sliding_window", 4u}, {"attention.sliding_window_pattern", 2u}},
       .names = switchNames("mlp"),
       .note = "one rotary base for both layer kinds: the peer has no separate base for windowed layers"},
      // Three windowed layers with rotary positions, then a full one without: the peer fixes that
      // period at 4, as in the published checkpoints.
      {.name = "afmoe",
       .config = decoder("afmoe", {{"num_hidden_layers", 4}, {"moe_intermediate_size", 32}, {"num_experts", 8},
                                   {"num_experts_per_tok", 2}, {"num_shared_experts", 1}, {"num_dense_layers", 1},
                                   {"route_norm", true}, {"route_scale", 2.0}, {"score_func", "sigmoid"},
                                   {"sliding_window", 4}, {"mup_enabled", true},
                                   {"layer_types", {"sliding_attention", "sliding_attention", "sliding_attention",
                                                    "full_attention"}}}),
       .arch = "afmoe",
       .keys = {{"leading_dense_block_count", 1u}, {"expert_feed_forward_length", 32u}, {"expert_shared_count", 1u},
                {"expert_count", 8u}, {"expert_used_count", 2u}, {"expert_gating_func", 2u},
                {"expert_weights_scale", 2.0}, {"expert_weights_norm", true}, {"attention.sliding_window", 4u},
                {"attention.sliding_window_pattern", 4u}, {"expert_shared_feed_forward_length", 32u}},
       .names = [] {
         // Passing a path leaves the router out of the shared list, because here it is found at
         // "mlp.router.gate". The shared experts keep the usual module name and come along
         // unchanged.
         auto names = sharedExpertNames("mlp.experts");
         // Supplies the missing router and the family's four norms per layer as far as they differ
         // from the usual names: attention and feed-forward both have a norm before and one after.
         // "self_attn.gate_proj" is a gate on the attention output and must not be confused with
         // the feed-forward gates of the same name under "mlp".
         names.insert(names.begin(), {{"post_attention_layernorm", "post_attention_norm"}, {"pre_mlp_layernorm", "ffn_norm"},
                                      {"post_mlp_layernorm", "post_ffw_norm"}, {"self_attn.gate_proj", "attn_gate"},
                                      {"mlp.expert_bias", "exp_probs_b.bias"}, {"mlp.router.gate", "ffn_gate_inp"}});
         return names;
       }()},
      {.name = "phimoe",
       .config = decoder("phimoe", {{"head_dim", nullptr}, {"num_local_experts", 8}, {"num_experts_per_tok", 2},
                                    {"original_max_position_embeddings", 4096}, {"attention_bias", true},
                                    {"lm_head_bias", true}}),
       .arch = "phimoe",
       .keys = {{"expert_count", 8u}, {"expert_used_count", 2u}},
       .names = switchNames("block_sparse_moe"),
       .note = "the peer normalises with RMS norms plus bias where the family (and ours) has layer norms"},
      // ---- State-space and hybrid decoders ---------------------------------------------------
      {.name = "mamba2",
       .config = {{"model_type", "mamba2"}, {"num_heads", 4}, {"head_dim", 16}, {"vocab_size", 256},
                  {"hidden_size", 64}, {"state_size", 32}, {"num_hidden_layers", 2}, {"conv_kernel", 4},
                  {"n_groups", 2}, {"tie_word_embeddings", false}, {"layer_norm_epsilon", 1e-5}},
       .arch = "mamba2",
       .keys = {{"ssm.conv_kernel", 4u}, {"ssm.inner_size", 64u}, {"ssm.state_size", 32u},
                {"ssm.time_step_rank", 4u}, {"ssm.group_count", 2u}, {"attention.layer_norm_rms_epsilon", 1e-5}},
       .names = mambaNames,
       .adjust = mambaAdjust},
      {.name = "lfm2",
       .config = lfm2Text(),
       .arch = "lfm2",
       .keys = lfm2Keys(),
       .names = lfm2Names(""),
       .adjust = {{"conv\\.conv\\.weight$", "squeeze"}}},
      {.name = "granitemoehybrid",
       .config = {{"model_type", "granitemoehybrid"}, {"vocab_size", 256}, {"hidden_size", 64},
                  {"intermediate_size", 128}, {"num_hidden_layers", 3}, {"max_position_embeddings", 4096},
                  {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"attention_bias", false},
                  {"embedding_multiplier", 2.0}, {"attention_multiplier", 0.25}, {"logits_scaling", 4.0},
                  {"residual_multiplier", 0.5}, {"layer_types", {"mamba", "attention", "mamba"}},
                  {"rms_norm_eps", 1e-5}, {"rope_theta", 10000.0}, {"mamba_n_heads", 4}, {"mamba_d_head", 32},
                  {"mamba_d_state", 32}, {"mamba_d_conv", 4}, {"mamba_n_groups", 2}, {"mamba_conv_bias", true},
                  {"position_embedding_type", "rope"}, {"tie_word_embeddings", false}, {"num_local_experts", 0}},
       .arch = "granitehybrid",
       .keys = {{"attention.head_count_kv", {0, 2, 0}}, {"ssm.conv_kernel", 4u}, {"ssm.inner_size", 128u},
                {"ssm.state_size", 32u}, {"ssm.time_step_rank", 4u}, {"ssm.group_count", 2u},
                {"embedding_scale", 2.0}, {"attention.scale", 0.25}, {"logit_scale", 4.0}, {"residual_scale", 0.5}},
       .names = {{"mamba.in_proj", "ssm_in"}, {"mamba.conv1d", "ssm_conv1d"}, {"mamba.dt_bias", "ssm_dt.bias"},
                 {"mamba.A_log", "ssm_a"}, {"mamba.D", "ssm_d"}, {"mamba.norm", "ssm_norm"},
                 {"mamba.out_proj", "ssm_out"}, {"shared_mlp.input_linear", "ffn_gate|ffn_up"},
                 {"shared_mlp.output_linear", "ffn_down"}},
       .adjust = {{"conv1d\\.weight$", "squeeze"}, {"A_log$", "neg_exp"}, {"A_log$", "reshape:-1,1"},
                  {"\\.D$", "reshape:-1,1"}, {"mamba\\.norm\\.weight$", "reshape:2,-1"}, {"q_proj\\.weight$", "permute_q"},
                  {"k_proj\\.weight$", "permute_k"}}},
      {.name = "nemotron_h",
       .config = {{"model_type", "nemotron_h"}, {"vocab_size", 256}, {"hidden_size", 64}, {"num_attention_heads", 4},
                  {"num_key_value_heads", 2}, {"head_dim", 16}, {"mamba_num_heads", 4}, {"mamba_head_dim", 16},
                  {"ssm_state_size", 32}, {"conv_kernel", 4}, {"n_groups", 2}, {"intermediate_size", 128},
                  {"hybrid_override_pattern", "M-*-"}, {"num_hidden_layers", 4}, {"tie_word_embeddings", false},
                  {"layer_norm_epsilon", 1e-5}},
       .arch = "nemotron_h",
       .keys = {{"attention.head_count_kv", {0, 0, 2, 0}}, {"feed_forward_length", {0, 128, 0, 128}},
                {"ssm.conv_kernel", 4u}, {"ssm.inner_size", 64u}, {"ssm.state_size", 32u},
                {"ssm.time_step_rank", 4u}, {"ssm.group_count", 2u}, {"attention.layer_norm_rms_epsilon", 1e-5},
                {"attention.layer_norm_epsilon", 1e-5}, {"rope.freq_base", nullptr}},
       .names = [] {
         // A copy that can be changed; the constant list is also used by the mamba2 row and has to
         // stay as it is.
         auto names = mambaNames;
         // A layer of this family has a single module called "mixer", whatever its kind, so
         // attention and feed-forward names also begin with "mixer". The pattern "M-*-" makes
         // layer 0 a Mamba layer, layers 1 and 3 feed-forward and layer 2 attention. The expected
         // arrays say the same: key/value heads {0, 0, 2, 0} and feed-forward widths {0, 128, 0,
         // 128}.
         names.insert(names.begin(), {{"mixer.q_proj", "attn_q"}, {"mixer.k_proj", "attn_k"}, {"mixer.v_proj", "attn_v"},
                                      {"mixer.o_proj", "attn_output"}, {"mixer.up_proj", "ffn_up"},
                                      {"mixer.down_proj", "ffn_down"}});
         return names;
       }(),
       .adjust = mambaAdjust},
      {.name = "lfm2_moe",
       .config = {{"model_type", "lfm2_moe"}, {"vocab_size", 256}, {"hidden_size", 64}, {"intermediate_size", 128},
                  {"moe_intermediate_size", 32}, {"num_hidden_layers", 4}, {"num_experts", 8},
                  {"num_experts_per_tok", 2}, {"norm_topk_prob", true}, {"num_attention_heads", 4},
                  {"num_key_value_heads", 2}, {"max_position_embeddings", 4096}, {"use_expert_bias", true},
                  {"num_dense_layers", 1}, {"norm_eps", 1e-5}, {"conv_bias", false}, {"conv_L_cache", 3},
                  {"rope_theta", 10000.0}, {"tie_word_embeddings", true},
                  {"layer_types", {"conv", "full_attention", "conv", "conv"}}},
       .arch = "lfm2moe",
       .keys = {{"feed_forward_length", 128u}, {"attention.head_count_kv", {0, 2, 0, 0}}, {"shortconv.l_cache", 3u},
                {"attention.layer_norm_rms_epsilon", 1e-5}, {"leading_dense_block_count", 1u},
                {"expert_feed_forward_length", 32u}, {"expert_count", 8u}, {"expert_used_count", 2u},
                {"expert_gating_func", 2u}},
       .names = lfm2Names("mlp"),
       .adjust = {{"conv\\.conv\\.weight$", "squeeze"}}},
      {.name = "jamba",
       .config = {{"model_type", "jamba"}, {"hidden_size", 64}, {"intermediate_size", 128}, {"num_hidden_layers", 4},
                  {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"attn_layer_offset", 1},
                  {"attn_layer_period", 2}, {"expert_layer_offset", 0}, {"expert_layer_period", 2},
                  {"mamba_d_conv", 4}, {"mamba_d_state", 16}, {"mamba_expand", 2}, {"num_experts", 4},
                  {"num_experts_per_tok", 2}, {"rms_norm_eps", 1e-6}, {"max_position_embeddings", 4096},
                  {"vocab_size", 256}, {"tie_word_embeddings", false}},
       .arch = "jamba",
       .keys = {{"attention.head_count_kv", {0, 2, 0, 2}}, {"ssm.conv_kernel", 4u}, {"ssm.inner_size", 128u},
                {"ssm.state_size", 16u}, {"ssm.time_step_rank", 4u}, {"expert_count", 4u}, {"expert_used_count", 2u},
                {"rope.freq_base", nullptr}},
       .names = [] {
         // Attention falls on layers 1 and 3 (offset 1, period 2) and experts on layers 0 and 2
         // (offset 0, period 2), so dense and stacked feed-forward names are both needed in one
         // model. The expansion of 2 gives the inner size 2 × 64 = 128. Unlike the Mamba 2 rows,
         // this mixer has a time-step projection and separate norms for the step, b and c, each
         // with its own target.
         std::vector<std::pair<std::string, std::string>> names = {
             {"^model\\.final_layernorm\\.weight$", "output_norm.weight"}, {"feed_forward.router", "ffn_gate_inp"},
             {"feed_forward.gate_proj", "ffn_gate"}, {"feed_forward.up_proj", "ffn_up"},
             {"feed_forward.down_proj", "ffn_down"}, {"pre_ff_layernorm", "ffn_norm"}, {"mamba.in_proj", "ssm_in"},
             {"mamba.conv1d", "ssm_conv1d"}, {"mamba.x_proj", "ssm_x"}, {"mamba.dt_layernorm", "ssm_dt_norm"},
             {"mamba.dt_proj", "ssm_dt"}, {"mamba.b_layernorm", "ssm_b_norm"}, {"mamba.c_layernorm", "ssm_c_norm"},
             {"mamba.A_log", "ssm_a"}, {"mamba.D", "ssm_d"}, {"mamba.out_proj", "ssm_out"}};
         // Adds "feed_forward.gate" and the stacked projections. The dense rules above name
         // "feed_forward.gate_proj", a different module, so both sets can stand in one list.
         for (auto& rule : switchNames("feed_forward")) names.push_back(rule);
         return names;
       }(),
       .adjust = {{"conv1d\\.weight$", "squeeze"}, {"A_log$", "neg_exp"}}},
      qwen35Text(),
      // Its mixture-of-experts form: routed experts beside a gated shared one in every layer.
      [] {
        // Takes a complete text row and changes it, so corrections to the attention, delta-rule or
        // tiling parts of qwen35Text() reach this row as well.
        Family family = qwen35Text();
        family.name = "qwen3_5_moe";
        family.arch = "qwen35moe";
        // Copied out before family.config is replaced by the wrapper, which would otherwise lose
        // the text settings.
        json text = family.config;
        // The type changes together with the experts: the nested part is the "_text" form, while
        // the wrapper below has the plain family name. The shared expert is 64 wide and the routed
        // ones 32, two widths that can't be mistaken for one another in the expected keys.
        text.update({{"model_type", "qwen3_5_moe_text"}, {"num_experts", 4}, {"num_experts_per_tok", 2},
                     {"shared_expert_intermediate_size", 64}, {"moe_intermediate_size", 32}});
        family.config = {{"model_type", "qwen3_5_moe"}, {"text_config", text}};
        family.keys.update({{"expert_count", 4u}, {"expert_used_count", 2u}, {"expert_feed_forward_length", 32u},
                            {"expert_shared_feed_forward_length", 64u}});
        for (auto& rule : switchNames("mlp")) family.names.push_back(rule);
        // The module is the singular "shared_expert", so sharedExpertNames() would not match. The
        // gate is a separate weight that scales the shared expert's output; "shared_expert_gate"
        // is a sibling of the expert, not part of it.
        family.names.insert(family.names.end(), {{"mlp.shared_expert.gate_proj", "ffn_gate_shexp"},
                                                 {"mlp.shared_expert.up_proj", "ffn_up_shexp"},
                                                 {"mlp.shared_expert.down_proj", "ffn_down_shexp"},
                                                 {"mlp.shared_expert_gate", "ffn_gate_inp_shexp"}});
        // The gate maps the 64 inputs to a single number, so its weight has a dimension of size 1;
        // squeezing removes it and leaves a plain vector of 64.
        family.adjust.emplace_back("shared_expert_gate\\.weight$", "squeeze");
        family.note = peerActivations8 + " (expert choices flip)";
        return family;
      }(),
      // Its vision-language checkpoints: the same decoder under "text_config".
      [] {
        Family family = qwen35Text();
        family.name = "qwen3_5-vlm";
        // The right-hand side is complete before the assignment takes place, so "text_config"
        // holds a copy of the bare configuration and not of the wrapper being made. Of the
        // Qwen3-VL configuration only the tower is used, made with this family's model type; its
        // text part is discarded. Keys and adjustments stay as in the text row, since the decoder
        // is the same.
        family.config = {{"model_type", "qwen3_5"}, {"image_token_id", 250}, {"video_token_id", 251},
                         {"vision_start_token_id", 252}, {"vision_end_token_id", 253}, {"vocab_size", 256},
                         {"text_config", family.config}, {"vision_config", qwen3VL("qwen3_5", json::object())["vision_config"]}};
        // The tower's tensors are mapped to nothing ahead of the text rules, just as in the other
        // rows with a tower.
        family.names = withVisionTowers(family.names);
        family.vision = true;
        return family;
      }(),

      {.name = "qwen3_next",
       .config = {{"model_type", "qwen3_next"}, {"hidden_size", 64}, {"num_hidden_layers", 4}, {"intermediate_size", 128},
                  {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 16},
                  {"linear_num_value_heads", 4}, {"linear_num_key_heads", 2}, {"linear_key_head_dim", 32},
                  {"linear_value_head_dim", 32}, {"linear_conv_kernel_dim", 4}, {"num_experts", 4},
                  {"num_experts_per_tok", 2}, {"norm_topk_prob", true}, {"decoder_sparse_step", 1},
                  {"shared_expert_intermediate_size", 64},
                  {"moe_intermediate_size", 32}, {"mlp_only_layers", json::array()}, {"rms_norm_eps", 1e-6},
                  {"vocab_size", 256}, {"full_attention_interval", 2}, {"partial_rotary_factor", 0.5},
                  {"rope_theta", 10000.0}, {"tie_word_embeddings", false}},
       .arch = "qwen3next",
       .keys = {{"rope.dimension_count", 8u}, {"ssm.conv_kernel", 4u}, {"ssm.inner_size", 128u},
                {"ssm.state_size", 32u}, {"ssm.time_step_rank", 4u}, {"ssm.group_count", 2u},
                {"full_attention_interval", 2u}, {"expert_count", 4u}, {"expert_used_count", 2u},
                {"expert_feed_forward_length", 32u}, {"expert_shared_feed_forward_length", 64u}},
       // The fused projection holds per key head [q, k, v, z]; the peer takes all q, k and v
       // as one tensor and z as another.
       .names = [] {
         // Per key head the fused weight has 32 rows for q, 32 for k, 64 for v and 64 for z, 192
         // in all and 384 for the two heads. After "regroup:2,32,32,64,64" the rows run 64 q, 64
         // k, 128 v, 128 z. The first three make 256 and z makes 128, which is the 2 : 1 split
         // written as "attn_qkv*2|attn_gate". Changing a head count or head width means changing
         // the regrouping numbers and checking that the shares still fit.
         std::vector<std::pair<std::string, std::string>> names = {
             {"post_attention_layernorm", "post_attention_norm"},
             {"linear_attn.in_proj_qkvz", "attn_qkv*2|attn_gate"},
             {"linear_attn.in_proj_ba", "ssm_ba"},
             {"linear_attn.conv1d", "ssm_conv1d"},
             {"linear_attn.dt_bias", "ssm_dt.bias"},
             {"linear_attn.A_log", "ssm_a"},
             {"linear_attn.norm", "ssm_norm"},
             {"linear_attn.out_proj", "ssm_out"},
             {"mlp.shared_expert.gate_proj", "ffn_gate_shexp"},
             {"mlp.shared_expert.up_proj", "ffn_up_shexp"},
             {"mlp.shared_expert.down_proj", "ffn_down_shexp"},
             {"mlp.shared_expert_gate", "ffn_gate_inp_shexp"}};
         // Router and stacked experts use the general names; only the shared expert and its gate
         // needed rules of their own above.
         for (auto& rule : switchNames("mlp")) names.push_back(rule);
         return names;
       }(),
       .adjust = {{"conv1d\\.weight$", "squeeze"}, {"A_log$", "neg_exp"},
                  {"in_proj_qkvz\\.weight$", "regroup:2,32,32,64,64"}, {"shared_expert_gate\\.weight$", "squeeze"}}},
      // All multipliers 1: the peer takes them folded into the weights by its converter.
      {.name = "falcon_h1",
       .config = {{"model_type", "falcon_h1"}, {"hidden_size", 64}, {"num_hidden_layers", 2}, {"num_attention_heads", 4},
                  {"num_key_value_heads", 2}, {"head_dim", 16}, {"mamba_n_heads", 4}, {"mamba_d_head", 16},
                  {"mamba_d_ssm", 64}, {"mamba_d_state", 32}, {"mamba_n_groups", 2}, {"mamba_d_conv", 4},
                  {"mamba_chunk_size", 4}, {"intermediate_size", 128}, {"vocab_size", 256}, {"num_logits_to_keep", 0},
                  {"mamba_rms_norm", true},
                  {"mamba_norm_before_gate", false}, {"tie_word_embeddings", false}, {"rope_theta", 10000.0},
                  {"rms_norm_eps", 1e-5}, {"attention_in_multiplier", 1.0}, {"attention_out_multiplier", 1.0},
                  {"embedding_multiplier", 1.0}, {"key_multiplier", 1.0}, {"lm_head_multiplier", 1.0},
                  {"mlp_multipliers", {1.0, 1.0}}, {"ssm_in_multiplier", 1.0}, {"ssm_out_multiplier", 1.0},
                  {"ssm_multipliers", {1.0, 1.0, 1.0, 1.0, 1.0}}},
       .arch = "falcon-h1",
       .keys = {{"ssm.conv_kernel", 4u}, {"ssm.inner_size", 64u}, {"ssm.state_size", 32u}, {"ssm.time_step_rank", 4u},
                {"ssm.group_count", 2u}},
       .names = {{"^model\\.final_layernorm\\.weight$", "output_norm.weight"}, {"^model\\.layers\\.(\\d+)\\.pre_ff_layernorm\\.weight$", "blk.$1.ffn_norm"}, // the peer reads it without ".weight"
                 
                 {"feed_forward.gate_proj", "ffn_gate"}, {"feed_forward.up_proj", "ffn_up"},
                 {"feed_forward.down_proj", "ffn_down"}, {"mamba.in_proj", "ssm_in"}, {"mamba.conv1d", "ssm_conv1d"},
                 {"mamba.dt_bias", "ssm_dt.bias"}, {"mamba.A_log", "ssm_a"}, {"mamba.D", "ssm_d"},
                 {"mamba.norm", "ssm_norm"}, {"mamba.out_proj", "ssm_out"}},
       .adjust = [] {
         // A copy, because the constant list serves other rows. Its patterns for the convolution,
         // A_log and D look at the end of the name and also fit the "mamba" modules of this
         // family.
         auto adjust = mambaAdjust;
         // The inherited norm rule asks for "mixer.norm" and never matches here, so the same
         // reshape is repeated for "mamba.norm": 64 values in 2 groups become 2 × 32.
         adjust.emplace_back("mamba\\.norm\\.weight$", "reshape:2,-1");
         return adjust;
       }()},
  };
  // The table is made once, on the first call, and C++ guarantees that this holds even when
  // threads arrive together. Callers get a reference to constant data that stays valid until the
  // program shuts down; a test that wants to alter a row has to copy it first.
  return table;
}

} // namespace peercheck
