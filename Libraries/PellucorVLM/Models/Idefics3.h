#pragma once
// Idefics3 ("idefics3", "smolvlm"): the SigLIP vision encoder over square images of one fixed
// size ("vision_model"), a connector that pixel-shuffles every s × s block of patch
// features into one token and projects it to the text width ("connector"), and a Llama-style
// decoder ("language_model": "embed_tokens", "layers", "norm", "lm_head"). Image features
// replace the prompt's image tokens one for one, in complete runs of T tokens per image.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorLLM/Models/Llama.h"
#include "PellucorVLM/Models/SigLIP.h"
#include "PellucorVLM/VLMModel.h"

#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct Idefics3Configuration {
  struct TextConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0, intermediateSize = 0, numAttentionHeads = 0, vocabSize = 0, numKeyValueHeads = 0;
    float rmsNormEps = 1e-6f, ropeTheta = 10000.0f;
    std::optional<std::int64_t> numHiddenLayersValue, headDimValue;
    std::optional<bool> ropeTraditionalValue, tieWordEmbeddingsValue, attentionBiasValue, mlpBiasValue;
    std::optional<RoPEScalingConfig> ropeScaling;
    std::optional<std::string> hiddenActValue;
    std::int64_t numHiddenLayers() const { return numHiddenLayersValue.value_or(32); }
    bool ropeTraditional() const { return ropeTraditionalValue.value_or(false); }
    bool tieWordEmbeddings() const { return tieWordEmbeddingsValue.value_or(false); }
    /// "head_dim", else hiddenSize / numAttentionHeads, as LlamaConfig reads it.
    std::int64_t headDim() const { return headDimValue.value_or(hiddenSize / numAttentionHeads); }
    /// The activation of the MLP's gate.
    std::string hiddenAct() const { return hiddenActValue.value_or("silu"); }
    /// The same decoder as a Llama configuration.
    LlamaConfiguration llama() const;
  };
  struct VisionConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0, numAttentionHeads = 0, patchSize = 0, imageSize = 0;
    std::optional<std::int64_t> numHiddenLayersValue, intermediateSizeValue, numChannelsValue;
    std::optional<float> layerNormEpsValue;
    std::int64_t numHiddenLayers() const { return numHiddenLayersValue.value_or(12); }
    std::int64_t intermediateSize() const { return intermediateSizeValue.value_or(3072); }
    std::int64_t numChannels() const { return numChannelsValue.value_or(3); }
    float layerNormEps() const { return layerNormEpsValue.value_or(1e-6f); }
    std::int64_t gridSide() const { return imageSize / patchSize; }
    std::int64_t numPositions() const { return gridSide() * gridSide(); }
    /// The same sizes as the shared SigLIP tower's record.
    siglip::VisionConfiguration siglip() const;
  };

  TextConfiguration textConfig;
  VisionConfiguration visionConfig;
  std::string modelType;
  std::int64_t ignoreIndex = -100, vocabSize = 128259, scaleFactor = 2, imageTokenId = 49153, imageTokenIndex = 49153;
  std::optional<bool> tieWordEmbeddingsValue;

  /// Whether the head is tied: the top-level "tie_word_embeddings", as the published loader reads
  /// it, or the text record's (which that loader ignores, leaving a checkpoint without a head of
  /// its own with an untrained one); a checkpoint's own differing head still wins.
  bool tieWordEmbeddings() const { return tieWordEmbeddingsValue.value_or(false) || textConfig.tieWordEmbeddings(); }

  /// Feature rows one image gives: numPositions / scaleFactor².
  std::int64_t imageRows() const { return visionConfig.numPositions() / (scaleFactor * scaleFactor); }

  /// Throws DecodingError for missing or mistyped keys of the nested records and "model_type",
  /// and for sizes the model cannot be built or run with (before anything is allocated). The
  /// five top-level integers fall back to their defaults when absent or unreadable.
  static Idefics3Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

namespace idefics3 {

// ---- Connector ----

class ConnectorMLP : public tensor::nn::Module {
public:
  ConnectorMLP(std::int64_t input, std::int64_t output);
  const char* kind() const override { return "Idefics3MLP"; }
  tensor::Array operator()(const tensor::Array& x) const { return (*proj)(x); }
  std::shared_ptr<tensor::nn::Linear> proj;
};

class Connector : public tensor::nn::Module {
public:
  Connector(std::int64_t scaleFactor, std::int64_t visionWidth, std::int64_t textWidth);
  const char* kind() const override { return "Idefics3Connector"; }
  /// [B, N, D] → [B, N / s², D · s²]: each s × s block of the √N × √N patch grid, row offset
  /// first, then column offset, then feature.
  static tensor::Array pixelShuffle(const tensor::Array& x, std::int64_t scaleFactor);
  tensor::Array operator()(const tensor::Array& x) const { return (*modalityProjection)(pixelShuffle(x, scaleFactor)); }
  std::int64_t scaleFactor;
  std::shared_ptr<ConnectorMLP> modalityProjection;
};

// ---- Language ----

class LanguageModel : public tensor::nn::Module {
public:
  explicit LanguageModel(const Idefics3Configuration::TextConfiguration& c);
  const char* kind() const override { return "LanguageModel"; }
  /// Logits [B, L, vocabulary] of token ids [B, L] or of input embeddings [B, L, hidden] (which
  /// win when both are given).
  tensor::Array operator()(const std::optional<tensor::Array>& ids, const std::vector<KVCachePtr>* caches,
                           const std::optional<tensor::Array>& inputEmbeddings = std::nullopt) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<LlamaTransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
  std::vector<std::int64_t> kvHeads;
};

/// Embeddings [1, L, D] with the rows of `features` [images, T, D] written over the complete
/// runs of T image-token positions of `ids` (row 0), run c taking image c. Throws
/// VLMError::processing when the prompt has more complete runs than there are images.
tensor::Array mergeImageFeatures(const tensor::Array& features, const tensor::Array& embeddings,
                                 const tensor::Array& ids, std::int64_t imageTokenIndex);

} // namespace idefics3

class Idefics3 : public VLMModel, public KVCacheDimensionProvider {
public:
  explicit Idefics3(Idefics3Configuration configuration);
  const char* kind() const override { return "Idefics3"; }

  std::int64_t vocabularySize() const { return config.vocabSize; }
  std::int64_t headDim() const { return config.textConfig.headDim(); }
  std::vector<std::int64_t> kvHeads() const override { return languageModel->kvHeads; }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const std::optional<LMOutputState>& state, const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  /// Token embeddings of ids [1, L], with the image features merged in when pixels are given;
  /// with `encoding`, the features are evaluated (and reported) through it before the merge.
  tensor::Array inputEmbeddings(const tensor::Array& ids, const std::optional<tensor::Array>& pixels,
                                const PrefillParameters* encoding = nullptr) const;

  std::shared_ptr<siglip::SigLipVisionModel> visionModel;
  std::shared_ptr<idefics3::LanguageModel> languageModel;
  std::shared_ptr<idefics3::Connector> connector;
  Idefics3Configuration config;
};

} // namespace pellucor
