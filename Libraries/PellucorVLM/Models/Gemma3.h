#pragma once
// Gemma 3 ("gemma3"): the SigLIP tower (Models/SigLIP.h) under "vision_tower", a projector under
// "multi_modal_projector" that average-pools the patch grid down to the soft-token grid,
// normalises it and projects it into the text width, and the text zoo's Gemma 3 decoder under
// "language_model" ("model" and "lm_head", with optional logit soft-capping). The projected
// features replace the embeddings of the prompt's image soft tokens (262144); the prompt is
// prefilled in chunks and the caches hold no further state.
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorVLM/Models/SigLIP.h"
#include "PellucorVLM/VLMModel.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

class Gemma3Model;
namespace gemma {
class RMSNorm;
}

/// The prompt's image positions and the images' features disagree in number.
class Gemma3Error : public std::runtime_error {
public:
  /// Counts in elements (tokens × width).
  static Gemma3Error featureCountMismatch(std::int64_t features, std::int64_t positions) {
    return Gemma3Error("Critical error in maskedScatter: Size mismatch between image features and positions.\n"
                       "Image features: " + std::to_string(features) + "\nImage positions: " + std::to_string(positions));
  }

private:
  using std::runtime_error::runtime_error;
};

struct Gemma3Configuration {
  /// The text record ("text_config"). Most Gemma 3 constants are fixed here, not read.
  struct TextConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, slidingWindow = 0;
    std::optional<RoPEScalingConfig> ropeScaling;
    std::optional<float> finalLogitSoftcapping;
    std::int64_t vocabularySize = 262208;
    float rmsNormEps = 1e-6f;
    std::optional<std::int64_t> attentionHeadsValue, kvHeadsValue, headDimValue;
    std::optional<float> queryPreAttnScalarValue;
    float ropeTheta = 1000000.0f, ropeLocalBaseFreq = 10000.0f; // read (readGemma3RotaryBases)
    bool ropeTraditional = false;
    std::int64_t mmTokensPerImage = 256, slidingWindowPattern = 6, maxPositionEmbeddings = 4096;
    /// A written "layer_types" ("sliding_attention" / "full_attention" per layer), which decides
    /// the kinds over "sliding_window_pattern" as in the published model; written back when read.
    std::optional<std::vector<std::string>> layerTypes;

    std::int64_t attentionHeads() const { return attentionHeadsValue.value_or(8); }
    std::int64_t kvHeads() const { return kvHeadsValue.value_or(4); }
    std::int64_t headDim() const { return headDimValue.value_or(256); }
    float queryPreAttnScalar() const { return queryPreAttnScalarValue.value_or(256.0f); }
    /// The sliding layers' window: "sliding_window", or 4096 when that is below 1.
    std::int64_t effectiveSlidingWindow() const { return slidingWindow < 1 ? 4096 : slidingWindow; }
    /// The written list's kind, else global when (layer + 1) is a multiple of the pattern.
    bool isGlobalLayer(std::int64_t layer) const {
      return layerTypes ? (*layerTypes)[size_t(layer)] == "full_attention" : (layer + 1) % slidingWindowPattern == 0;
    }
  };
  /// The vision record ("vision_config"); the channels are fixed, "layer_norm_eps" is read as the
  /// published tower reads it (1e-6 when absent), as is the text record's "rms_norm_eps".
  struct VisionConfiguration {
    std::string modelType;
    std::int64_t hiddenLayers = 0, hiddenSize = 0, intermediateSize = 0, attentionHeads = 0, patchSize = 0,
                 imageSize = 0;
    std::int64_t numChannels = 3;
    float layerNormEps = 1e-6f;
    siglip::VisionConfiguration tower() const;
  };

  TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  std::string modelType;
  std::int64_t mmTokensPerImage = 0;
  std::optional<BaseConfiguration::Quantization> quantization;
  std::optional<std::int64_t> vocabularySizeValue, padTokenIdValue;

  /// "vocab_size" at the top level, else the text record's (the tables stay 262208 rows).
  std::int64_t vocabularySize() const { return vocabularySizeValue.value_or(textConfiguration.vocabularySize); }
  std::int64_t padTokenId() const { return padTokenIdValue.value_or(0); }
  /// ⌊√"mm_tokens_per_image"⌋, the soft tokens per side of an image.
  std::int64_t tokensPerSide() const;
  /// The projector's pooling kernel: patches per side / soft tokens per side.
  std::int64_t poolingKernel() const { return visionConfiguration.imageSize / visionConfiguration.patchSize / tokensPerSide(); }
  /// Soft tokens per image the projector yields: (patches per side / kernel)².
  std::int64_t softTokensPerImage() const;

  /// Missing or mistyped keys are DecodingErrors naming their path; sizes the model cannot be
  /// built with are refused with ModelFactoryError::invalidConfiguration, before anything is
  /// allocated. A malformed "rope_parameters" only leaves the rotary scaling absent.
  static Gemma3Configuration decode(const nlohmann::json& json);
  /// The keys that were read (fixed values are not written; optional ones only when present).
  nlohmann::json encode() const;
};

namespace gemma3vl {

/// Pools the patch grid to the soft-token grid, RMS-normalises (1 + weight) and projects into the
/// text width ("mm_input_projection_weight" [vision hidden, text hidden], "mm_soft_emb_norm").
class MultiModalProjector : public tensor::nn::Module {
public:
  explicit MultiModalProjector(const Gemma3Configuration& c);
  const char* kind() const override { return "Gemma3MultiModalProjector"; }
  /// [N, patches, vision hidden] → [N, T², text hidden] in x's dtype; a patch count other than
  /// the grid's is refused with VLMError::processing.
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array mmInputProjectionWeight;
  std::shared_ptr<gemma::RMSNorm> mmSoftEmbNorm;
  std::int64_t patchesPerImage, tokensPerSide, kernelSize;
};

/// The decoder ("model") and its output head ("lm_head").
class LanguageModel : public tensor::nn::Module {
public:
  explicit LanguageModel(const Gemma3Configuration::TextConfiguration& c);
  const char* kind() const override { return "Gemma3LanguageModel"; }
  /// Logits [B, L, 262208] of token ids [B, L] or of ready embeddings [B, L, hidden] (unscaled);
  /// `together` as the decoder takes it (the positions of one image see one another).
  tensor::Array operator()(const std::optional<tensor::Array>& ids, const std::optional<tensor::Array>& embeddings,
                           const std::vector<KVCachePtr>* caches,
                           const std::optional<tensor::Array>& together = std::nullopt) const;
  std::shared_ptr<Gemma3Model> model;
  std::shared_ptr<tensor::nn::Linear> lmHead;
  std::optional<float> finalLogitSoftcapping;
};

} // namespace gemma3vl

class Gemma3 : public VLMModel, public KVCacheDimensionProvider {
public:
  static constexpr std::int64_t imageTokenId = 262144;

  explicit Gemma3(Gemma3Configuration configuration);
  const char* kind() const override { return "Gemma3"; }

  std::int64_t vocabularySize() const { return config.vocabularySize(); }
  std::vector<std::int64_t> kvHeads() const override;
  std::vector<tensor::nn::ModulePtr> loraLayers() override;
  /// Rotating caches of the sliding window for sliding layers, growing caches for global ones.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;

  using LanguageModel::prepare;
  /// The prompt (its image features in place of the soft tokens) in chunks of the prefill step
  /// (512 by default), the last position kept for the call whose logits are returned.
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const std::optional<LMOutputState>& state, const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Takes transformers' module names ("model.language_model.", "model.vision_tower.",
  /// "model.multi_modal_projector.", a top-level "lm_head.") and a tower saved without its
  /// "vision_model." level, ties a missing output head to the embedding table (packed form
  /// included), drops saved rotary tables and fixes the tower's patch kernel layout.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  /// Token embeddings of ids [B, L] (unscaled); with pixels [N, 3, H, W] the image features,
  /// divided by √hidden, take the soft-token rows; the other rows keep their tokens' embeddings. Throws
  /// Gemma3Error when the soft tokens and the features disagree in number.
  tensor::Array inputEmbeddings(const tensor::Array& ids, const std::optional<tensor::Array>& pixels,
                                const PrefillParameters* encoding = nullptr) const;
  /// For each position of ids [1, L]: the image its soft token belongs to (each run of soft
  /// tokens is one image, counted from 0), or -1.
  static std::vector<std::int64_t> imageRuns(const tensor::Array& ids);
  /// The [n, n] positions start..<end of those runs that see one another; absent when no image
  /// has two of its positions there.
  static std::optional<tensor::Array> imagesTogether(const std::vector<std::int64_t>& runs, std::int64_t start,
                                                     std::int64_t end);

  std::shared_ptr<siglip::VisionModel> visionTower;
  std::shared_ptr<gemma3vl::LanguageModel> languageModel;
  std::shared_ptr<gemma3vl::MultiModalProjector> multiModalProjector;
  Gemma3Configuration config;
};

} // namespace pellucor
