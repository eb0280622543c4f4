#pragma once
// Tiny Zuruvod2 models for tests: a configuration (looped core, local layers, block boundaries)
// and random checkpoints whose routed experts are quantized in a chosen format.
#include "ModelFolderSupport.h"
#include "PellucorZuruvod2/Zuruvod2.h"
#include "Tensor/Quantized.h"

namespace pellucor::testing {

inline nlohmann::json zuruvodTextConfig() {
  return nlohmann::json{{"hidden_size", 64},          {"num_hidden_layers", 5},       {"vocab_size", 80},
                        {"num_attention_heads", 4},   {"num_key_value_heads", 2},     {"head_dim", 16},
                        {"swa_num_attention_heads", 2}, {"swa_num_key_value_heads", 1}, {"swa_head_dim", 32},
                        {"sliding_window_size", 4},   {"local_layer_ids", {1, 3}},    {"d_rel", 8},
                        {"rel_extent", 6},            {"log_scaling_n_floor", 3},     {"log_scaling_alpha", 0.5},
                        {"qk_l2_clip_threshold", 3.0}, {"rel_l2_clip_threshold", 2.0}, {"n_layers_per_attn_res_block", 2},
                        {"n_routed_experts", 4},      {"num_experts_per_tok", 2},     {"intermediate_size", 32},
                        {"mlp_gate_softcap", 8.0},    {"mlp_up_softcap", 8.0},        {"final_logit_softcapping", 20.0},
                        {"loop_config", {{"core_start", 1}, {"core_end", 3}, {"num_passes", 3}, {"gate_rank", 4}}}};
}

inline nlohmann::json zuruvodConfig(nlohmann::json text = zuruvodTextConfig()) {
  return nlohmann::json{{"model_type", "zuruvod2"}, {"text_config", std::move(text)}, {"image_token_id", 79}};
}

inline std::shared_ptr<Zuruvod2> makeZuruvod(const nlohmann::json& config = zuruvodConfig()) {
  return std::make_shared<Zuruvod2>(Zuruvod2Configuration::decode(config));
}

/// Expert tensors of one projection [E, out, in] quantized as `mode` (nvfp4 with a global
/// scale, mxfp4, or affine 4-bit in groups of 32 with bfloat16 scales and biases).
inline void addExperts(tensor::nn::ArrayMap& weights, const std::string& path, int64_t e, int64_t out, int64_t in,
                       tensor::QuantizationMode mode) {
  tensor::Array w = tensor::multiply(tensor::random::normal({e, out, in}), tensor::Array(0.2f));
  if (mode == tensor::QuantizationMode::nvfp4) {
    auto q = tensor::quantize(w, 16, 4, mode, tensor::Array(2688.0f));
    weights[path + ".weight"] = q.weight;
    weights[path + ".scales"] = q.scales;
    weights[path + ".global_scale"] = tensor::full({e}, tensor::Array(2688.0f));
  } else if (mode == tensor::QuantizationMode::mxfp4) {
    auto q = tensor::quantize(w, 32, 4, mode);
    weights[path + ".weight"] = q.weight;
    weights[path + ".scales"] = q.scales;
  } else {
    auto q = tensor::quantize(w, 32, 4, mode);
    weights[path + ".weight"] = q.weight;
    weights[path + ".scales"] = tensor::asType(q.scales, tensor::bfloat16);
    weights[path + ".biases"] = tensor::asType(*q.biases, tensor::bfloat16);
  }
}

/// Random weights for every parameter of `model` but the routed experts, which come quantized.
inline tensor::nn::ArrayMap zuruvodWeights(const Zuruvod2& model, unsigned seed = 3,
                                           tensor::QuantizationMode mode = tensor::QuantizationMode::nvfp4) {
  tensor::random::seed(seed);
  tensor::nn::ArrayMap weights;
  for (const auto& [path, w] : model.parameters()) {
    if (path.find(".mlp.experts.") != std::string::npos) continue;
    tensor::Array value = tensor::multiply(tensor::random::normal(w.shape()), tensor::Array(0.2f));
    // Learned queries and clip scales around their trained magnitudes.
    if (path.find("l2_clip.scale") != std::string::npos) value = tensor::add(value, tensor::Array(1.0f));
    weights[path] = w.dtype() == value.dtype() ? value : tensor::asType(value, w.dtype());
  }
  const auto& text = model.configuration.textConfiguration;
  for (int64_t i = 0; i < text.hiddenLayers; ++i) {
    const std::string base = "language_model.layers." + std::to_string(i) + ".mlp.experts";
    addExperts(weights, base + ".gate_up_proj", text.experts, 2 * text.intermediateSize, text.hiddenSize, mode);
    addExperts(weights, base + ".down_proj", text.experts, text.hiddenSize, text.intermediateSize, mode);
  }
  return weights;
}

/// A model with `weights` applied through its own checkpoint preparation.
inline std::shared_ptr<Zuruvod2> loadZuruvod(const tensor::nn::ArrayMap& weights,
                                             const nlohmann::json& config = zuruvodConfig()) {
  auto model = makeZuruvod(config);
  applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(weights, {}, {}, std::nullopt)), *model);
  return model;
}

} // namespace pellucor::testing
