#pragma once
// Tiny Pixtral-vision configurations and the tokenizer of the Pixtral and Mistral 3 tests.
#include "VLMTestSupport.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace pellucor::testing {

/// The vision tokenizer plus "[IMG]", "[IMG_BREAK]" and "[IMG_END]" specials; its chat template
/// writes an image part as `imagePlaceholder`.
inline std::shared_ptr<VisionTokenizer> pixtralTokenizer() {
  auto t = VisionTokenizer::make();
  for (const char* special : {"[IMG]", "[IMG_BREAK]", "[IMG_END]"}) t->add(special, true);
  t->imagePlaceholder = "[IMG]";
  return t;
}

/// A vision tower of width 32 (two heads of 16), two layers, 2-pixel patches, images up to 16.
inline nlohmann::json tinyPixtralVisionConfig() {
  return nlohmann::json{{"model_type", "pixtral"}, {"hidden_size", 32},      {"num_hidden_layers", 2},
                        {"num_attention_heads", 2}, {"intermediate_size", 48}, {"patch_size", 2},
                        {"image_size", 16}};
}

inline nlohmann::json tinyTextConfig(const char* type) {
  return nlohmann::json{{"model_type", type},          {"hidden_size", 64},   {"num_hidden_layers", 2},
                        {"intermediate_size", 96},     {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                        {"rms_norm_eps", 1e-5},        {"vocab_size", 300}};
}

inline nlohmann::json tinyPixtralConfig(bool tied = false) {
  nlohmann::json text = tinyTextConfig("mistral");
  text["tie_word_embeddings"] = tied;
  return nlohmann::json{{"model_type", "pixtral"},
                        {"text_config", text},
                        {"vision_config", tinyPixtralVisionConfig()},
                        {"image_token_index", pixtralTokenizer()->id("[IMG]")}};
}

inline nlohmann::json tinyMistral3Config(bool tied = false) {
  nlohmann::json text = tinyTextConfig("ministral3");
  text["head_dim"] = 16; // Ministral 3's own default is 128
  text["tie_word_embeddings"] = tied;
  text["rope_parameters"] = {{"rope_type", "default"}, {"rope_theta", 1000000.0},
                             {"llama_4_scaling_beta", 0.1}, {"original_max_position_embeddings", 4}};
  return nlohmann::json{{"model_type", "mistral3"},
                        {"tie_word_embeddings", tied},
                        {"text_config", text},
                        {"vision_config", tinyPixtralVisionConfig()},
                        {"image_token_index", pixtralTokenizer()->id("[IMG]")}};
}

} // namespace pellucor::testing
