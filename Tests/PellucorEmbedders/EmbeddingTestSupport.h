#pragma once
// Fixtures of the embedding tests: a tiny EmbeddingGemma 2 configuration, a word-level tokenizer,
// cores with random weights and model folders written to the test's scratch space.
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2.h"
#include "PellucorCommon/Tokenizer.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pellucor::testing {

inline constexpr int64_t testVocabulary = 64;
inline constexpr int64_t imageToken = 60, videoToken = 61, audioToken = 62;
inline constexpr int64_t beginImage = 55, endImage = 56, beginAudio = 57, endAudio = 58;

/// Three layers (global, sliding, global), a window of 3, grouped-query heads.
inline nlohmann::json tinyTextConfig(int64_t embeddingDim = 48) {
  return {{"hidden_size", 32},
          {"num_hidden_layers", 3},
          {"num_attention_heads", 4},
          {"num_key_value_heads", 2},
          {"head_dim", 8},
          {"intermediate_size", 48},
          {"hidden_size_per_layer_input", 8},
          {"embedding_dim", embeddingDim},
          {"vocab_size", testVocabulary},
          {"rms_norm_eps", 1e-6},
          {"sliding_window", 3},
          {"layer_types", {"full_attention", "sliding_attention", "full_attention"}},
          {"rope_parameters",
           {{"full_attention", {{"rope_theta", 1000000.0}}}, {"sliding_attention", {{"rope_theta", 10000.0}}}}}};
}

/// The nested form, optionally with media token ids and tiny Gemma 4 towers: a vision tower of
/// width 16 over 4-pixel patches pooled 2 × 2 (an 8 × 8 picture gives one soft token) and an
/// audio tower of width 8 over 8 mel bins.
inline nlohmann::json tinyConfig(bool media = false, int64_t embeddingDim = 48) {
  nlohmann::json j = {{"model_type", "embedding_gemma2"}, {"text_config", tinyTextConfig(embeddingDim)}};
  if (media) {
    j["vision_config"] = {{"hidden_size", 16}, {"num_hidden_layers", 1}, {"intermediate_size", 24},
                          {"num_attention_heads", 2}, {"head_dim", 8}, {"patch_size", 4},
                          {"pooling_kernel_size", 2}, {"position_embedding_size", 16}};
    j["image_token_id"] = imageToken;
    j["video_token_id"] = videoToken;
    j["boi_token_id"] = beginImage;
    j["eoi_token_id"] = endImage;
    j["audio_config"] = {{"hidden_size", 8}, {"num_hidden_layers", 1}, {"num_attention_heads", 2},
                         {"output_proj_dims", 6}, {"subsampling_conv_channels", {8, 4}}, {"conv_kernel_size", 3},
                         {"attention_chunk_size", 2}, {"attention_context_left", 3}};
    j["audio_token_id"] = audioToken;
    j["boa_token_id"] = beginAudio;
    j["eoa_token_id"] = endAudio;
  }
  return j;
}

/// Words separated by spaces; "<bos>" 1, "<eos>" 2, "<img>" the image token, "<boi>" the
/// begin-image token, "w<n>" the id n, any other word a fixed id from 10 to 49.
class WordTokenizer : public Tokenizer {
public:
  std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const override {
    std::vector<TokenId> ids;
    if (addSpecialTokens) ids.push_back(1);
    std::istringstream words{std::string(text)};
    for (std::string word; words >> word;) ids.push_back(idOf(word));
    return ids;
  }
  std::string decode(std::span<const TokenId> ids, bool) const override { return std::to_string(ids.size()); }
  std::optional<TokenId> convertTokenToId(std::string_view token) const override {
    if (token == "<bos>") return 1;
    if (token == "<eos>") return 2;
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(TokenId) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return "<bos>"; }
  std::optional<std::string> eosToken() const override { return eos; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenId> applyChatTemplate(const nlohmann::json&, const nlohmann::json*, const nlohmann::json*) const override {
    return {};
  }

  static TokenId idOf(const std::string& word) {
    if (word == "<img>") return imageToken;
    if (word == "<boi>") return beginImage;
    if (word.size() > 1 && word[0] == 'w' && std::isdigit(static_cast<unsigned char>(word[1]))) return std::stoll(word.substr(1));
    return 10 + TokenId(std::hash<std::string>{}(word) % 40);
  }
  std::optional<std::string> eos = "<eos>";
};

class WordTokenizerLoader : public TokenizerLoader {
public:
  std::shared_ptr<Tokenizer> load(const std::filesystem::path&) const override { return std::make_shared<WordTokenizer>(); }
};

/// A scratch folder of the running test.
inline std::filesystem::path scratchFolder(const std::string& name) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "embedder-tests" / test->test_suite_name() / test->name() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

/// Random parameters (normal, scaled by 0.3; norm weights near 1) for every parameter of `model`.
inline tensor::nn::ArrayMap randomWeights(const tensor::nn::Module& model, unsigned seed) {
  tensor::random::seed(seed);
  tensor::nn::ArrayMap weights;
  for (const auto& [key, value] : model.parameters()) {
    tensor::Array noise = tensor::multiply(tensor::random::normal(value.shape()), tensor::Array(0.3f));
    const bool scale = key.find("norm") != std::string::npos || key.find("layer_scalar") != std::string::npos;
    weights[key] = scale ? tensor::add(noise, tensor::Array(1.0f)) : noise;
  }
  return weights;
}

/// A core of the configuration with random weights.
inline std::shared_ptr<EmbeddingGemma2> randomCore(const nlohmann::json& config, unsigned seed = 7) {
  auto model = std::make_shared<EmbeddingGemma2>(EmbeddingGemma2Configuration::decode(config));
  model->update(randomWeights(*model, seed));
  model->evalParameters();
  return model;
}

/// A model folder: config.json and one safetensors file of random weights, stored under the
/// published names ("model." + the text model's keys; the media towers under their own keys).
inline std::filesystem::path writeModelFolder(const std::string& name, const nlohmann::json& config, unsigned seed = 7) {
  const auto dir = scratchFolder(name);
  writeText(dir / "config.json", config.dump());
  auto model = std::make_shared<EmbeddingGemma2>(EmbeddingGemma2Configuration::decode(config));
  tensor::nn::ArrayMap published;
  const std::string text = "language_model.";
  for (const auto& [key, value] : randomWeights(*model, seed))
    published[key.rfind(text, 0) == 0 ? "model." + key.substr(text.size()) : key] = value;
  tensor::saveSafetensors((dir / "model.safetensors").string(), published);
  return dir;
}

inline float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += a[i] * b[i];
  return s;
}

inline float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  float m = a.size() == b.size() ? 0.0f : 1e9f;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

} // namespace pellucor::testing
