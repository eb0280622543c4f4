#pragma once
// Shared pieces of the vision-language tests: a tokenizer whose chat template renders typed
// content parts the way Qwen templates do, and a tiny Qwen2-VL configuration.
#include "../PellucorCommon/FakeTokenizer.h"
#include "PellucorCommon/UserInput/Bitmap.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor::testing {

/// The pictures of the fixtures' scripts (fixtures/make_resample_reference.py and others): opaque,
/// channel c of pixel (x, y) is (x · 37 + y · 101 + c · 53 + (x · y) % 17 · 9) % 256.
inline Bitmap formulaPicture(std::int64_t w, std::int64_t h) {
  Bitmap picture{w, h, std::vector<std::uint8_t>(size_t(w * h * 4), 255)};
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x)
      for (std::int64_t c = 0; c < 3; ++c)
        picture.rgba[size_t((y * w + x) * 4 + c)] = std::uint8_t((x * 37 + y * 101 + c * 53 + (x * y) % 17 * 9) % 256);
  return picture;
}

/// How far patch values lie from a reference case of the fixtures' scripts (the "mean" of all its
/// values and a strided "sample" of them at "sample_at"): the difference of the means and the
/// largest difference of a sampled value.
struct PublishedDistance {
  double mean = 0;
  float worst = 0;
};
inline PublishedDistance distanceFromPublished(const std::vector<float>& values, const nlohmann::json& reference) {
  double sum = 0;
  for (float v : values) sum += v;
  PublishedDistance d;
  d.mean = std::abs(sum / double(values.size()) - reference["mean"].get<double>());
  const auto at = reference["sample_at"].get<std::vector<size_t>>();
  const auto sample = reference["sample"].get<std::vector<float>>();
  for (size_t k = 0; k < at.size(); ++k) d.worst = std::max(d.worst, std::abs(values.at(at[k]) - sample[k]));
  return d;
}

#ifdef BRINDLE_SOURCE_DIR
/// A reference file of fixtures/ (written by the scripts beside it); throws when it is missing.
inline nlohmann::json publishedFixture(const char* name) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / "Tests/PellucorVLM/fixtures" / name);
  if (!file) throw std::runtime_error(std::string("missing fixture ") + name);
  return nlohmann::json::parse(file);
}
#endif

/// Bytes plus the Qwen vision specials; the template writes "role: " then the parts, where an
/// image part becomes "<|vision_start|><|image_pad|><|vision_end|>".
class VisionTokenizer : public FakeTokenizer {
public:
  using FakeTokenizer::applyChatTemplate;
  std::string imagePlaceholder = "<|vision_start|><|image_pad|><|vision_end|>";
  static std::shared_ptr<VisionTokenizer> make() {
    auto t = std::make_shared<VisionTokenizer>();
    for (int b = 0; b < 256; ++b) t->add(std::string(1, static_cast<char>(b)));
    for (const char* special : {"<|vision_start|>", "<|vision_end|>", "<|image_pad|>", "<|video_pad|>", "<|im_end|>",
                                "<|begin_of_image|>", "<|image|>", "<|end_of_image|>"})
      t->add(special, true);
    return t;
  }
  std::vector<TokenId> applyChatTemplate(const nlohmann::json& messages, const nlohmann::json*,
                                         const nlohmann::json*) const override {
    std::string text;
    for (const auto& m : messages) {
      text += m.value("role", "") + ": ";
      const auto& content = m["content"];
      if (content.is_string()) text += content.get<std::string>();
      else
        for (const auto& part : content) {
          const std::string type = part.value("type", "");
          if (type == "image") text += imagePlaceholder;
          else if (type == "video") text += "<|vision_start|><|video_pad|><|vision_end|>";
          else text += part.value("text", "");
        }
      text += "\n";
    }
    return encode(text, false);
  }
};

/// A tiny Qwen2-VL "config.json": text hidden 64, two layers, vocabulary 300 (the vision
/// tokenizer's ids fit), a tower of width 32 with patches of 2 pixels.
inline nlohmann::json tinyQwen2VLConfig(bool tied = true) {
  const auto t = VisionTokenizer::make();
  return nlohmann::json{
      {"model_type", "qwen2_vl"},
      {"hidden_size", 64},
      {"num_hidden_layers", 2},
      {"intermediate_size", 96},
      {"num_attention_heads", 4},
      {"num_key_value_heads", 2},
      {"vocab_size", 300},
      {"rms_norm_eps", 1e-6},
      {"rope_theta", 10000.0},
      {"tie_word_embeddings", tied},
      {"rope_scaling", {{"type", "mrope"}, {"mrope_section", {2, 3, 3}}}},
      {"image_token_id", t->id("<|image_pad|>")},
      {"video_token_id", t->id("<|video_pad|>")},
      {"vision_config",
       {{"depth", 2},
        {"embed_dim", 32},
        {"hidden_size", 64},
        {"num_heads", 2},
        {"patch_size", 2},
        {"mlp_ratio", 2.0},
        {"spatial_patch_size", 2},
        {"spatial_merge_size", 2},
        {"temporal_patch_size", 2}}}};
}

} // namespace pellucor::testing

namespace pellucor::testing {

/// A tiny Qwen2.5-VL "config.json" over the same text sizes; windows of two merged groups.
inline nlohmann::json tinyQwen25VLConfig(bool tied = true) {
  nlohmann::json j = tinyQwen2VLConfig(tied);
  j["model_type"] = "qwen2_5_vl";
  j["vision_start_token_id"] = 1;
  j["vision_end_token_id"] = 2;
  j["vision_token_id"] = 3;
  j["sliding_window"] = 32768;
  j["use_sliding_window"] = false;
  j["max_window_layers"] = 2;
  j["vision_config"] = {{"depth", 2},
                        {"hidden_size", 32},
                        {"intermediate_size", 48},
                        {"out_hidden_size", 64},
                        {"num_heads", 2},
                        {"patch_size", 2},
                        {"spatial_patch_size", 2},
                        {"spatial_merge_size", 2},
                        {"temporal_patch_size", 2},
                        {"window_size", 8},
                        {"fullatt_block_indexes", {1}},
                        {"tokens_per_second", 2}};
  return j;
}

} // namespace pellucor::testing

namespace pellucor::testing {

/// A tiny Ziro Ririzev ("muse_vovodad") "config.json": text hidden 64, three layers with a window
/// of four, vocabulary 300; a tower of width 32.
inline nlohmann::json tinyMuseConfig() {
  return nlohmann::json{
      {"image_token_id", 290},
      {"video_token_id", 291},
      {"out_hidden_size", 128},
      {"projector_hidden_size", 48},
      {"text_config",
       {{"vocab_size", 300}, {"hidden_size", 64}, {"intermediate_size", 96}, {"num_hidden_layers", 3},
        {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 16}, {"sliding_window", 4},
        {"rope_parameters", {{"rope_theta", 10000}}}}},
      {"vision_config",
       {{"hidden_size", 32}, {"intermediate_size", 48}, {"num_attention_heads", 2}, {"num_hidden_layers", 2},
        {"patch_size", 2}, {"patch_temporal", 2}, {"merge_size", 2}, {"pos_emb_height", 4}, {"pos_emb_width", 4}}}};
}

/// A tiny GLM-OCR "config.json": text hidden 64 with heads of 16 (12 rotated), vision width 32.
inline nlohmann::json tinyGlmOcrConfig(bool tied = false) {
  const auto t = VisionTokenizer::make();
  return nlohmann::json{
      {"model_type", "glm_ocr"},
      {"image_token_id", t->id("<|image|>")},
      {"video_token_id", 299},
      {"vocab_size", 300},
      {"text_config",
       {{"hidden_size", 64},
        {"num_hidden_layers", 2},
        {"intermediate_size", 96},
        {"num_attention_heads", 4},
        {"num_key_value_heads", 2},
        {"head_dim", 16},
        {"vocab_size", 300},
        {"tie_word_embeddings", tied},
        {"rope_parameters", {{"mrope_section", {2, 2, 2}}, {"partial_rotary_factor", 0.75}}}}},
      {"vision_config",
       {{"depth", 2},
        {"hidden_size", 32},
        {"intermediate_size", 48},
        {"num_heads", 2},
        {"patch_size", 2},
        {"out_hidden_size", 64},
        {"spatial_merge_size", 2},
        {"temporal_patch_size", 2}}}};
}

/// A tiny FastViT tower record: two stages of widths 32 and 64, the second with attention.
inline nlohmann::json tinyFastViT() {
  return nlohmann::json{{"cls_ratio", 2.0},         {"down_patch_size", 3},        {"down_stride", 2},
              {"downsamples", {false, false}}, {"embed_dims", {32, 64}}, {"hidden_size", 128},
              {"image_size", 32},         {"intermediate_size", 256},    {"layers", {1, 1}},
              {"layer_scale_init_value", 1e-5}, {"mlp_ratios", {2, 2}},  {"num_classes", 10},
              {"patch_size", 4},          {"pos_embs_shapes", {nullptr, {3, 3}}}, {"projection_dim", 16},
              {"repmixer_kernel_size", 3}, {"token_mixers", {"repmixer", "attention"}}};
}

/// A tiny "config.json": Qwen2-style text of width 64 at the top level, the tower above (a
/// 32 × 32 image gives 4 × 4 = 16 features of width 128), a two-layer projector.
inline nlohmann::json tinyFastVLMConfig(bool tied = true) {
  return nlohmann::json{{"model_type", "llava_qwen2"},
              {"hidden_size", 64},
              {"num_hidden_layers", 2},
              {"intermediate_size", 96},
              {"num_attention_heads", 4},
              {"num_key_value_heads", 2},
              {"vocab_size", 300},
              {"tie_word_embeddings", tied},
              {"eos_token_id", 1},
              {"mm_projector_type", "mlp2x_gelu"},
              {"mm_hidden_size", 128},
              {"tokenizer_model_max_length", 0},
              {"tokenizer_padding_side", "right"},
              {"vision_config", tinyFastViT()}};
}

/// A tiny "config.json": a hybrid decoder of width 64 (conv, attention, conv), a tower of width
/// 32 with 2-pixel patches and a 4 × 4 position table, unshuffle by 2.
/// Tied by default (no key).
inline nlohmann::json tinyLFM2VLRecord(std::int64_t imageTokenId = 299) {
  return nlohmann::json{{"model_type", "lfm2_vl"},
              {"image_token_id", imageTokenId},
              {"projector_hidden_size", 48},
              {"downsample_factor", 2},
              {"text_config",
               {{"model_type", "lfm2"},
                {"hidden_size", 64},
                {"num_hidden_layers", 3},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"vocab_size", 300},
                {"block_ff_dim", 96},
                {"block_multiple_of", 32},
                {"layer_types", {"conv", "full_attention", "conv"}}}},
              {"vision_config",
               {{"model_type", "siglip2_vision_model"},
                {"hidden_size", 32},
                {"intermediate_size", 48},
                {"num_hidden_layers", 2},
                {"num_attention_heads", 2},
                {"patch_size", 2},
                {"num_patches", 16}}}};
}

/// Text hidden 64 (heads of 16), two layers, vocabulary 300; a tower of width 32 with patches of
/// 2 pixels, a 4 × 4 position table and one deep-stack feature taken after block 0.
inline nlohmann::json tinyQwen3VLConfig(bool tied = true) {
  const auto t = VisionTokenizer::make();
  return nlohmann::json{{"model_type", "qwen3_vl"},
              {"image_token_id", t->id("<|image_pad|>")},
              {"video_token_id", t->id("<|video_pad|>")},
              {"vision_start_token_id", t->id("<|vision_start|>")},
              {"text_config",
               {{"model_type", "qwen3_vl_text"},
                {"hidden_size", 64},
                {"intermediate_size", 96},
                {"num_hidden_layers", 2},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"head_dim", 16},
                {"rope_theta", 10000.0},
                {"max_position_embeddings", 4096},
                {"tie_word_embeddings", tied},
                {"rope_scaling", {{"mrope_section", {2, 2, 2}}, {"mrope_interleaved", true}}},
                {"vocab_size", 300}}},
              {"vision_config",
               {{"model_type", "qwen3_vl"},
                {"depth", 2},
                {"hidden_size", 32},
                {"intermediate_size", 48},
                {"out_hidden_size", 64},
                {"num_heads", 2},
                {"patch_size", 2},
                {"spatial_merge_size", 2},
                {"temporal_patch_size", 2},
                {"num_position_embeddings", 16},
                {"deepstack_visual_indexes", {0}}}}};
}

} // namespace pellucor::testing
