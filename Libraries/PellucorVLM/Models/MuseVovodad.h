#pragma once
// Ziro Ririzev ("muse_vovodad"): a windowed vision tower with interpolated learned position
// embeddings and a pixel shuffle, an adapter and a projection (`vision_tower`, `vision_adapter`,
// `vision_projection`, loadable on first use), in front of a decoder with centred RMS norms,
// gated attention, alternating sliding-window and full attention and soft-capped logits
// (`language_model`). Image tokens are ordinary sequence positions: no state between steps.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorVLM/Models/PixtralVision.h"
#include "PellucorVLM/VLMModel.h"

#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct MuseVovodadTextConfiguration {
  std::string modelType = "muse_vovodad_text";
  std::int64_t vocabularySize = 202048, hiddenSize = 6656, intermediateSize = 19968, hiddenLayers = 52,
               attentionHeads = 32, kvHeads = 2, headDimensions = 128, maxPositionEmbeddings = 131072;
  float rmsNormEps = 1e-5f, postNormEps = 1e-8f;
  bool attentionBias = false;
  std::int64_t slidingWindow = 2048;
  float qkScaleFactor = 3.87f, outputMultiplier = 0.19611613f, finalLogitSoftcapping = 20.0f;
  bool tieWordEmbeddings = false;
  std::string hiddenActivation = "silu"; // the MLP's gate
  std::vector<std::string> layerTypes;
  std::vector<float> layerRopeTheta;
  std::optional<RoPEScalingConfig> ropeParameters;

  /// "rope_theta" of rope_parameters, else 500000.
  float ropeTheta() const;
  static MuseVovodadTextConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

struct MuseVovodadVisionConfiguration {
  std::string modelType = "muse_vovodad_vision";
  std::int64_t hiddenSize = 1536, intermediateSize = 8960, attentionHeads = 16, hiddenLayers = 50, patchSize = 14,
               patchTemporal = 2, mergeSize = 2, positionEmbeddingHeight = 32, positionEmbeddingWidth = 32;
  float layerNormEps = 1e-5f;
  std::string hiddenAct = "gelu"; // the blocks' MLPs
  std::optional<RoPEScalingConfig> ropeParameters;
  std::vector<std::string> layerTypes;

  /// "rope_theta" of rope_parameters, else 10000.
  float ropeTheta() const;
  static MuseVovodadVisionConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

struct MuseVovodadConfiguration {
  MuseVovodadTextConfiguration textConfiguration;
  MuseVovodadVisionConfiguration visionConfiguration;
  std::string modelType = "muse_vovodad";
  std::int64_t imageTokenId = 200092, videoTokenId = 200091, outHiddenSize = 6144, projectorHiddenSize = 4096;
  std::string projectorHiddenAct = "gelu"; // the adapter
  /// The top-level "tie_word_embeddings", the one the published model ties its head by (the text
  /// record's own key does not count); untied when absent.
  std::optional<bool> tieWordEmbeddings;

  /// Lenient: only "text_config" and "vision_config" are required. Throws DecodingError for
  /// mistyped keys and for configurations the model cannot be built with (layer lists shorter
  /// than the layers, head widths, the adapter width).
  static MuseVovodadConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

namespace muse {

// ---- Vision ----

/// Per-frame segment boundaries in pixel rows.
std::vector<std::int64_t> cuSeqlens(const std::vector<THW>& grids);
/// The window order of the patches (absent when it is the identity) and the window boundaries;
/// windows of ws × ws patches, cut at the image edges, never crossing frames.
std::pair<std::optional<std::vector<std::int32_t>>, std::vector<std::int64_t>> windowIndex(const std::vector<THW>& grids,
                                                                                             std::int64_t ws);
/// (column + 1, row + 1) of every patch row.
tensor::Array positionIds(const std::vector<THW>& grids);
/// Each group of m × m patches folded into one row, channel-major.
tensor::Array pixelShuffle(const tensor::Array& x, const std::vector<THW>& grids, std::int64_t m);

class PatchEmbedder : public tensor::nn::Module {
public:
  explicit PatchEmbedder(const MuseVovodadVisionConfiguration& c);
  const char* kind() const override { return "MuseVovodadPatchEmbedder"; }
  /// Learned positions of the S × S grid resampled bilinearly (half-pixel centres) to each grid.
  tensor::Array interpolatedPositionEmbeddings(const std::vector<THW>& grids) const;
  std::shared_ptr<tensor::nn::Linear> patchEmbedding;
  std::shared_ptr<tensor::nn::Embedding> positionEmbeddingTable;
  std::int64_t side;
};

class VisionAttention : public tensor::nn::Module {
public:
  VisionAttention(std::int64_t dimensions, std::int64_t heads);
  const char* kind() const override { return "MuseVovodadVisionAttention"; }
  tensor::Array operator()(const tensor::Array& x, const std::vector<std::int64_t>& splitPoints,
                           const tensor::Array& cos, const tensor::Array& sin) const;
  std::shared_ptr<tensor::nn::Linear> queryProj, keyProj, valueProj, outputProj;
  std::int64_t heads, headDimensions;
  float scale;
};

class VisionMLP : public tensor::nn::Module {
public:
  VisionMLP(std::int64_t dimensions, std::int64_t hidden, PixtralVision::FeedForward::Activation activation);
  const char* kind() const override { return "MuseVovodadVisionMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> fc1, fc2;
  PixtralVision::FeedForward::Activation activation;
};

class VisionBlock : public tensor::nn::Module {
public:
  explicit VisionBlock(const MuseVovodadVisionConfiguration& c);
  const char* kind() const override { return "MuseVovodadVisionBlock"; }
  tensor::Array operator()(const tensor::Array& x, const std::vector<std::int64_t>& splitPoints,
                           const tensor::Array& cos, const tensor::Array& sin) const;
  std::shared_ptr<tensor::nn::LayerNorm> norm1, norm2;
  std::shared_ptr<VisionAttention> attention;
  std::shared_ptr<VisionMLP> mlp;
};

class VisionModel : public tensor::nn::Module {
public:
  explicit VisionModel(const MuseVovodadVisionConfiguration& c);
  const char* kind() const override { return "MuseVovodadVisionModel"; }
  /// Pixel rows [N, T·3·P·P] (row-major patches) → [N / m², d·m²].
  tensor::Array operator()(const tensor::Array& pixels, const std::vector<THW>& grids) const;
  std::pair<tensor::Array, tensor::Array> rotary(const tensor::Array& positions) const;
  std::shared_ptr<PatchEmbedder> patchEmbedder;
  std::shared_ptr<tensor::nn::LayerNorm> lnPre, lnPost;
  std::vector<std::shared_ptr<VisionBlock>> layers;
  MuseVovodadVisionConfiguration config;
  std::int64_t ropeSpatialDim;
};

class VisionAdapter : public tensor::nn::Module {
public:
  VisionAdapter(std::int64_t input, std::int64_t hidden, PixtralVision::FeedForward::Activation activation);
  const char* kind() const override { return "MuseVovodadVisionAdapter"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> fc1, fc2;
  PixtralVision::FeedForward::Activation activation;
};

/// The three vision parts under the model's keys (what the on-demand component builds).
class Vision : public tensor::nn::Module {
public:
  explicit Vision(const MuseVovodadConfiguration& c);
  const char* kind() const override { return "MuseVovodadVision"; }
  std::shared_ptr<VisionModel> tower;
  std::shared_ptr<VisionAdapter> adapter;
  std::shared_ptr<tensor::nn::Linear> projection;
};

// ---- Text ----

/// x / rms(x) · (1 + weight), in float32, back in x's dtype.
class CenteredRMSNorm : public tensor::nn::Module {
public:
  CenteredRMSNorm(std::int64_t dimensions, float eps);
  const char* kind() const override { return "MuseCenteredRMSNorm"; }
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array weight;
  float eps;
};

class TextAttention : public tensor::nn::Module {
public:
  TextAttention(const MuseVovodadTextConfiguration& c, std::int64_t layer);
  const char* kind() const override { return "MuseVovodadTextAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<tensor::nn::Linear> queryProj, keyProj, valueProj, outputProj, gateProj;
  RotaryLayerPtr rope;
  std::int64_t heads, kvHeads, headDimensions;
  float scale, qkScaleFactor, normEps;
  bool useRope, isSliding;
};

class TextMLP : public tensor::nn::Module {
public:
  TextMLP(std::int64_t dimensions, std::int64_t hidden, PixtralVision::FeedForward::Activation activation);
  const char* kind() const override { return "MuseVovodadTextMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
  PixtralVision::FeedForward::Activation activation;
};

class DecoderLayer : public tensor::nn::Module {
public:
  DecoderLayer(const MuseVovodadTextConfiguration& c, std::int64_t layer);
  const char* kind() const override { return "MuseVovodadDecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<TextAttention> selfAttention;
  std::shared_ptr<TextMLP> mlp;
  std::shared_ptr<CenteredRMSNorm> inputLayerNorm, postAttentionLayerNorm, preFeedforwardLayerNorm,
      postFeedforwardLayerNorm;
  bool isSliding;
};

class TextModel : public tensor::nn::Module {
public:
  explicit TextModel(const MuseVovodadTextConfiguration& c);
  const char* kind() const override { return "MuseVovodadTextModel"; }
  /// The token embedding normalised without a weight.
  tensor::Array embed(const tensor::Array& ids) const;
  tensor::Array operator()(const std::optional<tensor::Array>& ids, const std::vector<KVCachePtr>* caches,
                           const std::optional<tensor::Array>& embeddings) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  MuseVovodadTextConfiguration config;
  std::int64_t fullAttentionIndex = 0;
  std::optional<std::int64_t> slidingAttentionIndex;
};

class LanguageModel : public tensor::nn::Module {
public:
  /// `tied`: the head starts as the embedding table (a checkpoint's own, different head is still
  /// used, MuseVovodad::sanitize).
  LanguageModel(const MuseVovodadTextConfiguration& c, bool tied);
  const char* kind() const override { return "MuseVovodadLanguageModel"; }
  tensor::Array operator()(const std::optional<tensor::Array>& ids, const std::vector<KVCachePtr>* caches,
                           const std::optional<tensor::Array>& embeddings) const;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const;
  std::shared_ptr<TextModel> model;
  /// Absent while the embedding table serves as the head.
  std::shared_ptr<tensor::nn::Linear> lmHead;
  MuseVovodadTextConfiguration config;
  std::vector<std::int64_t> kvHeads;
};

} // namespace muse

class MuseVovodad : public VLMModel, public KVCacheDimensionProvider, public ModelComponentsProviding {
public:
  explicit MuseVovodad(MuseVovodadConfiguration configuration);
  const char* kind() const override { return "MuseVovodad"; }

  std::vector<std::int64_t> kvHeads() const override { return languageModel->kvHeads; }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::zori; }
  std::optional<ReasoningConfig> reasoningConfig() const override;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override {
    return languageModel->newCache(parameters);
  }

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  std::map<ModelComponent, std::vector<CheckpointComponent>> modelComponents() const override;
  std::vector<OnDemandComponentPtr> onDemandComponents() const override { return {onDemandVision}; }

  /// Embeddings [1, L, d] of the prompt with the projected image features at the image tokens.
  tensor::Array inputEmbeddings(const tensor::Array& ids, const std::optional<tensor::Array>& pixels,
                                const std::vector<THW>& grids, const PrefillParameters* encoding = nullptr);

  std::shared_ptr<muse::LanguageModel> languageModel;
  std::shared_ptr<muse::VisionModel> visionTower;
  std::shared_ptr<muse::VisionAdapter> visionAdapter;
  std::shared_ptr<tensor::nn::Linear> visionProjection;
  MuseVovodadConfiguration config;
  std::shared_ptr<OnDemandComponent<muse::Vision>> onDemandVision;
};

} // namespace pellucor
