#pragma once
// Qwen2-VL ("qwen2_vl"): a vision tower of full-frame attention blocks under `vision_tower` and a
// Qwen2-style decoder with multimodal rotary positions under `language_model`. The prompt step
// writes the tower's rows into the image pad embeddings and computes the three position streams;
// the rope delta ("qwen2vl.ropeDeltas") carries the positions through decoding.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorVLM/Models/PixtralVision.h"
#include "PellucorVLM/Models/QwenVLModel.h"
#include "PellucorVLM/QwenVL.h"
#include "PellucorVLM/VLMModel.h"

#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct Qwen2VLConfiguration {
  /// The language settings, read from the top level of "config.json" (or from its "text_config",
  /// see languageKeys).
  struct TextConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0;
    std::optional<float> rmsNormEpsValue;
    std::int64_t vocabularySize = 0, kvHeads = 0;
    std::optional<std::int64_t> maxPositionEmbeddingsValue;
    std::optional<float> ropeThetaValue;
    std::optional<bool> ropeTraditionalValue;
    std::optional<RoPEScalingConfig> ropeScaling;
    std::optional<bool> tieWordEmbeddingsValue;
    std::optional<std::string> hiddenActValue;

    float rmsNormEps() const { return rmsNormEpsValue.value_or(1e-6f); }
    /// The activation of the MLP's gate.
    std::string hiddenAct() const { return hiddenActValue.value_or("silu"); }
    std::int64_t maxpPositionEmbeddings() const { return maxPositionEmbeddingsValue.value_or(32768); }
    float ropeTheta() const { return ropeThetaValue.value_or(1000000.0f); }
    bool ropeTraditional() const { return ropeTraditionalValue.value_or(false); }
    bool tieWordEmbeddings() const { return tieWordEmbeddingsValue.value_or(true); }

    /// The published defaults of a record's absent keys.
    struct Defaults {
      const char* modelType;
      std::int64_t hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, vocabularySize;
      /// The rotary sections the decoder splits in when the map names none (none: no sections).
      std::vector<std::int64_t> mropeSection;
    };
    /// Qwen2VLTextConfig's (a 72B decoder).
    static const Defaults qwen2VL;
    /// Qwen2Config's, the text model of FastVLM's "llava_qwen2" configuration.
    static const Defaults qwen2;

    static TextConfiguration decode(const nlohmann::json& json, const Defaults& defaults = qwen2VL);
    nlohmann::json encode() const;
  };
  /// The tower's settings, read from "vision_config".
  struct VisionConfiguration {
    std::int64_t depth = 0, embedDimensions = 0, hiddenSize = 0, numHeads = 0, patchSize = 0;
    double mlpRatio = 0; // as written: the published tower sizes its MLP in double precision
    std::optional<std::int64_t> inChannelsValue;
    std::optional<float> layerNormEpsValue;
    std::optional<std::string> hiddenActValue;
    std::int64_t spatialPatchSize = 0, spatialMergeSize = 0, temporalPatchSize = 0;

    std::int64_t inChannels() const { return inChannelsValue.value_or(3); }
    float layerNormEps() const { return layerNormEpsValue.value_or(1e-6f); }
    /// The MLP's activation, "quick_gelu" (the published default) when absent.
    std::string hiddenAct() const { return hiddenActValue.value_or("quick_gelu"); }
    /// mlpRatio × embedDimensions in double precision, truncated.
    std::int64_t mlpHiddenSize() const;

    static VisionConfiguration decode(const nlohmann::json& json);
    nlohmann::json encode() const;
  };
  struct BaseConfiguration {
    std::string modelType;
    std::int64_t vocabularySize = 0, imageTokenId = 0, videoTokenId = 0, hiddenSize = 0;
    static BaseConfiguration decode(const nlohmann::json& json);
    nlohmann::json encode() const;
  };

  TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  BaseConfiguration baseConfiguration;

  /// The object the text and base records are read from: the top level of "config.json" with the
  /// entries of a nested "text_config" (where transformers 5 saves them, nulls too) laid over it, and the
  /// published defaults the text record's own ones give way to: rms_norm_eps 1e-5, and
  /// tie_word_embeddings false unless the top level or "text_config" says true. Shared by the
  /// Qwen2.5-VL configuration.
  static nlohmann::json languageKeys(const nlohmann::json& config);
  /// Throws DecodingError for missing or mistyped keys and for sizes the model cannot be built
  /// with.
  static Qwen2VLConfiguration decode(const nlohmann::json& json);
  /// Writes only "vision_config".
  nlohmann::json encode() const;
  /// The three positive "mrope_section" entries (ModelFactoryError::invalidConfiguration), which
  /// must also fit in half a head.
  void validateModelConfiguration() const;
};

namespace qwen2vl {

class VisionAttention : public tensor::nn::Module {
public:
  VisionAttention(std::int64_t dimensions, std::int64_t numHeads);
  const char* kind() const override { return "Attention"; }
  tensor::Array operator()(const tensor::Array& x, const std::vector<std::int64_t>& boundaries,
                           const tensor::Array& rotary) const;
  std::int64_t numHeads;
  float scale;
  std::shared_ptr<tensor::nn::Linear> qkv, proj;
};

class VisionMLP : public tensor::nn::Module {
public:
  VisionMLP(std::int64_t dimensions, std::int64_t hiddenDimensions, PixtralVision::FeedForward::Activation activation);
  const char* kind() const override { return "MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> fc1, fc2;
  PixtralVision::FeedForward::Activation activation;
};

class VisionBlock : public tensor::nn::Module {
public:
  explicit VisionBlock(const Qwen2VLConfiguration::VisionConfiguration& c);
  const char* kind() const override { return "Qwen2VLVisionBlock"; }
  tensor::Array operator()(const tensor::Array& x, const std::vector<std::int64_t>& boundaries,
                           const tensor::Array& rotary) const;
  std::shared_ptr<tensor::nn::LayerNorm> norm1, norm2;
  std::shared_ptr<VisionAttention> attention;
  std::shared_ptr<VisionMLP> mlp;
};

class MergerMLP : public tensor::nn::Module {
public:
  MergerMLP(std::int64_t input, std::int64_t output);
  const char* kind() const override { return "Sequential"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> first, last; // keys "0" and "2"; "1" is the exact GELU
};

class PatchMerger : public tensor::nn::Module {
public:
  PatchMerger(std::int64_t dimensions, std::int64_t contextDimensions, std::int64_t spatialMergeSize);
  const char* kind() const override { return "PatchMerger"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::int64_t hiddenSize;
  std::shared_ptr<tensor::nn::LayerNorm> layerNormQ;
  std::shared_ptr<MergerMLP> mlp;
};

class VisionModel : public tensor::nn::Module {
public:
  explicit VisionModel(const Qwen2VLConfiguration::VisionConfiguration& c);
  const char* kind() const override { return "VisionModel"; }
  /// Pixel rows [N, C·t·p²] and their grids → [N / 4, hidden].
  tensor::Array operator()(const tensor::Array& pixels, const std::vector<THW>& grids) const;
  /// [N, headDim / 2] rotary frequencies of the grids.
  tensor::Array rotaryPositionEmbedding(const std::vector<THW>& grids) const;
  std::shared_ptr<QwenVL::PatchEmbed> patchEmbed;
  QwenVL::VisionRotaryEmbedding rotary;
  std::vector<std::shared_ptr<VisionBlock>> blocks;
  std::shared_ptr<PatchMerger> patchMerger;
  std::int64_t spatialMergeSize;
};

/// Fused attention run once per frame (consecutive boundary pair) over q, k, v [L, heads, d].
tensor::Array segmentedVisionAttention(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v,
                                       float scale, const std::vector<std::int64_t>& boundaries);

/// The decoder settings of a Qwen2-VL-style text configuration (Qwen2.5-VL's extends it). Throws
/// std::logic_error when "rope_scaling" has no integer "mrope_section".
qwenvl::LanguageSettings languageSettings(const Qwen2VLConfiguration::TextConfiguration& text);

/// The token ids and sizes the shared model needs, from a Qwen2-VL-style configuration.
template <class Configuration> QwenVLModel::Tokens modelTokens(const Configuration& c) {
  QwenVLModel::Tokens t;
  t.imageTokenId = c.baseConfiguration.imageTokenId;
  t.videoTokenId = c.baseConfiguration.videoTokenId;
  t.vocabularySize = c.baseConfiguration.vocabularySize;
  t.spatialMergeSize = c.visionConfiguration.spatialMergeSize;
  t.tieWordEmbeddings = c.textConfiguration.tieWordEmbeddings();
  return t;
}

} // namespace qwen2vl

class Qwen2VL : public QwenVLModel {
public:
  explicit Qwen2VL(Qwen2VLConfiguration configuration);
  const char* kind() const override { return "Qwen2VL"; }

  std::shared_ptr<qwen2vl::VisionModel> visionModel;
  Qwen2VLConfiguration config;

protected:
  tensor::Array visionFeatures(const tensor::Array& pixels, const std::vector<THW>& frames) const override;
  tensor::Dtype visionDtype() const override;
};

} // namespace pellucor
