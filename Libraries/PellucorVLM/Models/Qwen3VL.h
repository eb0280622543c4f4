#pragma once
// Qwen3-VL ("qwen3_vl"): a vision tower with learned, bilinearly resized position embeddings whose
// intermediate blocks also feed "deep-stack" features, and a Qwen3 decoder (normalised queries and
// keys) with interleaved multimodal rotary positions. The deep-stack features are added to the
// hidden states of the visual tokens after the first decoder layers. The rope delta of a prompt
// travels in the output state under "qwen35vl.ropeDeltas".
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Generation/PreparedInputSplitting.h"
#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/UserInput/UserInputProcessor.h"
#include "PellucorLLM/Models/ExpertDecoder.h"
#include "PellucorVLM/Models/PixtralVision.h"
#include "PellucorVLM/QwenVL.h"
#include "PellucorVLM/VLMModel.h"

#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

struct Qwen3VLConfiguration {
  struct RoPEScaling {
    std::optional<std::string> type;
    std::optional<bool> mropeInterleaved;
    std::optional<std::vector<std::int64_t>> mropeSection;
    static RoPEScaling decode(const nlohmann::json& json);
    nlohmann::ordered_json encode() const;
  };

  struct TextConfiguration {
    std::string modelType;
    std::int64_t hiddenSize = 0, intermediateSize = 0, numHiddenLayers = 0, numAttentionHeads = 0;
    std::optional<std::int64_t> _numKeyValueHeads;
    std::int64_t headDim = 0;
    std::optional<double> _ropeTheta;
    std::int64_t maxPositionEmbeddings = 0;
    std::optional<double> _rmsNormEps;
    std::optional<RoPEScaling> _ropeScaling;
    std::optional<bool> _normTopKProb, _tieWordEmbeddings, _attentionBias;
    std::optional<std::string> _hiddenAct;
    std::int64_t vocabSize = 0;

    std::int64_t numKeyValueHeads() const { return _numKeyValueHeads.value_or(numAttentionHeads); }
    double ropeTheta() const { return _ropeTheta.value_or(500000.0); }
    double rmsNormEps() const { return _rmsNormEps.value_or(1e-6); }
    const std::optional<RoPEScaling>& ropeScaling() const { return _ropeScaling; }
    bool normTopKProb() const { return _normTopKProb.value_or(true); }
    bool tieWordEmbeddings() const { return _tieWordEmbeddings.value_or(true); }
    bool attentionBias() const { return _attentionBias.value_or(false); }
    std::string hiddenAct() const { return _hiddenAct.value_or("silu"); }

    /// Throws DecodingError for missing or mistyped keys and sizes no decoder can be built with.
    static TextConfiguration decode(const nlohmann::json& json);
    nlohmann::ordered_json encode() const;
  };

  struct VisionConfiguration {
    std::string modelType;
    std::int64_t depth = 0, hiddenSize = 0, intermediateSize = 0, outHiddenSize = 0, numHeads = 0, patchSize = 0,
                 spatialMergeSize = 0, temporalPatchSize = 0, numPositionEmbeddings = 0;
    std::optional<std::int64_t> _inChannels;
    std::optional<std::string> _hiddenAct;
    std::optional<std::vector<std::int64_t>> _deepstackVisualIndexes;
    /// The deep-stack layers of a record without the key: Qwen3-VL's towers take 8, 16 and 24,
    /// Qwen 3.5's has none (its published tower builds no deep-stack mergers). Not encoded.
    std::vector<std::int64_t> absentDeepstackVisualIndexes{8, 16, 24};

    std::int64_t inChannels() const { return _inChannels.value_or(3); }
    std::string hiddenAct() const { return _hiddenAct.value_or("gelu_pytorch_tanh"); }
    std::vector<std::int64_t> deepstackVisualIndexes() const {
      return _deepstackVisualIndexes.value_or(absentDeepstackVisualIndexes);
    }

    /// Throws DecodingError for missing or mistyped keys and sizes no tower can be built with.
    static VisionConfiguration decode(const nlohmann::json& json);
    nlohmann::ordered_json encode() const;
  };

  TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  std::string modelType;
  std::optional<std::int64_t> _ignoreIndex, _imageTokenId, _videoTokenId, _imageTokenIndex, _videoTokenIndex,
      _visionStartTokenId, _visionEndTokenId, _visionTokenId, _vocabSize;
  std::optional<std::vector<std::int64_t>> _eosTokenId;

  std::int64_t ignoreIndex() const { return _ignoreIndex.value_or(-100); }
  std::int64_t imageTokenId() const { return _imageTokenId.value_or(151655); }
  std::int64_t videoTokenId() const { return _videoTokenId.value_or(151656); }
  std::int64_t imageTokenIndex() const { return _imageTokenIndex.value_or(imageTokenId()); }
  std::int64_t videoTokenIndex() const { return _videoTokenIndex.value_or(videoTokenId()); }
  std::int64_t visionStartTokenId() const { return _visionStartTokenId.value_or(151652); }
  std::int64_t visionEndTokenId() const { return _visionEndTokenId.value_or(151653); }
  std::int64_t visionTokenId() const { return _visionTokenId.value_or(151654); }
  std::int64_t vocabSize() const { return _vocabSize.value_or(textConfiguration.vocabSize); }
  const std::optional<std::vector<std::int64_t>>& eosTokenId() const { return _eosTokenId; }

  /// Reads "text_config" and "vision_config" (absent, the published defaults) and the top-level
  /// token ids.
  static Qwen3VLConfiguration decode(const nlohmann::json& json);
  /// Every stored field under its key, in field order; absent optionals are not written.
  nlohmann::ordered_json encode() const;
  /// A rotary section of fewer than three entries or negative entries:
  /// ModelFactoryError::invalidConfiguration.
  void validateModelConfiguration() const;
};

/// Visual placeholder tokens and vision-tower rows disagree in number.
class Qwen3VLError : public std::runtime_error {
public:
  static Qwen3VLError featureTokenMismatch(std::int64_t expected, std::int64_t actual) {
    return Qwen3VLError("The prompt holds " + std::to_string(expected) + " image and video tokens, but the images give " +
                            std::to_string(actual) + " feature rows.",
                        expected, actual);
  }
  std::int64_t expected, actual;

private:
  Qwen3VLError(const std::string& text, std::int64_t e, std::int64_t a) : std::runtime_error(text), expected(e), actual(a) {}
};

namespace qwen3vl {

// ---- Vision tower ----------------------------------------------------------------------------------

class VisionAttention : public tensor::nn::Module {
public:
  VisionAttention(std::int64_t dimensions, std::int64_t numHeads);
  const char* kind() const override { return "Attention"; }
  tensor::Array operator()(const tensor::Array& x, const std::vector<std::int64_t>& cuSeqlens,
                           const tensor::Array& rotary) const;
  std::int64_t numHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> qkv, proj;
};

/// The tower's MLP, with the activation "hidden_act" names.
class VisionMLP : public tensor::nn::Module {
public:
  VisionMLP(std::int64_t dimensions, std::int64_t hiddenDimensions, PixtralVision::FeedForward::Activation activation);
  const char* kind() const override { return "MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> linear1, linear2;
  PixtralVision::FeedForward::Activation activation;
};

class VisionBlock : public tensor::nn::Module {
public:
  explicit VisionBlock(const Qwen3VLConfiguration::VisionConfiguration& c);
  const char* kind() const override { return "VisionBlock"; }
  tensor::Array operator()(const tensor::Array& x, const std::vector<std::int64_t>& cuSeqlens,
                           const tensor::Array& rotary) const;
  std::shared_ptr<tensor::nn::LayerNorm> norm1, norm2;
  std::shared_ptr<VisionAttention> attention;
  std::shared_ptr<VisionMLP> mlp;
};

/// Merges m × m neighbouring rows; with `usePostShuffleNorm` the norm spans the merged width.
class PatchMerger : public tensor::nn::Module {
public:
  PatchMerger(std::int64_t outputDimensions, std::int64_t contextDimensions, std::int64_t spatialMergeSize,
              bool usePostShuffleNorm);
  const char* kind() const override { return "PatchMerger"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::int64_t hiddenSize;
  bool usePostShuffleNorm;
  std::shared_ptr<tensor::nn::LayerNorm> norm;
  std::shared_ptr<tensor::nn::Linear> linear1, linear2;
};

class VisionModel : public tensor::nn::Module {
public:
  explicit VisionModel(const Qwen3VLConfiguration::VisionConfiguration& c);
  const char* kind() const override { return "VisionModel"; }

  struct Output {
    tensor::Array features;               // [Σ t·h·w / m², out]
    std::vector<tensor::Array> deepstack; // one per deep-stack index, same shape
  };
  /// Patch rows [Σ t·h·w, C·t·p²] of the grids (sides multiples of the merge size). Throws
  /// VLMError::processing when rows and grids disagree.
  Output operator()(const tensor::Array& pixels, const std::vector<THW>& grids) const;

  /// The learned position rows [Σ t·h·w, hidden], bilinearly resized per grid, in patch order.
  tensor::Array positionalEmbeddings(const std::vector<THW>& grids) const;
  tensor::Array rotaryPositionEmbedding(const std::vector<THW>& grids) const;

  /// Drops "position_ids" entries and makes a channels-first patch-embedding weight channels
  /// last. Throws VLMError::processing for a patch-embedding weight without five axes.
  static tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights, const Qwen3VLConfiguration::VisionConfiguration& c);

  Qwen3VLConfiguration::VisionConfiguration config;
  std::int64_t spatialMergeSize, numGridPerSide;
  std::shared_ptr<QwenVL::PatchEmbed> patchEmbed;
  QwenVL::VisionRotaryEmbedding rotaryEmbedding;
  std::shared_ptr<tensor::nn::Embedding> posEmbed;
  std::vector<std::shared_ptr<VisionBlock>> blocks;
  std::shared_ptr<PatchMerger> merger;
  std::vector<std::shared_ptr<PatchMerger>> deepstackMergers;
  std::vector<std::int64_t> deepstackVisualIndexes;
};

// ---- Language model --------------------------------------------------------------------------------

/// The interleaved multimodal rotary table: frequency i reads the time, height or width position
/// as `mropeIndices[i]` says (height at 1, 4, 7, … below 3·section[1], width at 2, 5, 8, … below
/// 3·section[2], time elsewhere).
class RotaryEmbedding {
public:
  RotaryEmbedding(std::int64_t headDim, double base, const std::optional<std::vector<std::int64_t>>& mropeSection);
  /// Position ids [B, L] or [3, B, L] → (cos, sin), each [B, L, 2n].
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& positionIds, tensor::Dtype dtype) const;
  tensor::Array invFreq;
  std::vector<std::int32_t> mropeIndices;
  tensor::Array mropeIndexArray;
};

class Attention : public tensor::nn::Module {
public:
  explicit Attention(const Qwen3VLConfiguration::TextConfiguration& c);
  const char* kind() const override { return "Attention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache,
                           const std::optional<tensor::Array>& positionIds) const;
  std::int64_t heads, kvHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
  RotaryEmbedding rotaryEmbedding;
};

class MLP : public tensor::nn::Module {
public:
  MLP(std::int64_t dimensions, std::int64_t hiddenDimensions);
  const char* kind() const override { return "MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gate, up, down;
};

/// The routed experts of the mixture-of-experts variant: which layers are sparse and how they route.
struct SparseSettings {
  std::int64_t numExperts = 0, numExpertsPerTok = 0, decoderSparseStep = 1, moeIntermediateSize = 0;
  std::vector<std::int64_t> mlpOnlyLayers;
  /// Layer `layer` routes its tokens to experts.
  bool isSparse(std::int64_t layer) const;
};

class DecoderLayer : public tensor::nn::Module {
public:
  DecoderLayer(const Qwen3VLConfiguration::TextConfiguration& c, std::int64_t layerIdx = 0,
               const SparseSettings* sparse = nullptr);
  const char* kind() const override { return "DecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache,
                           const std::optional<tensor::Array>& positionIds) const;
  std::shared_ptr<Attention> attention;
  std::shared_ptr<MLP> mlp;                 // dense layers
  std::shared_ptr<SparseExpertBlock> experts; // sparse layers (also under "mlp")
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Model : public tensor::nn::Module {
public:
  explicit Model(const Qwen3VLConfiguration::TextConfiguration& c, const SparseSettings* sparse = nullptr);
  const char* kind() const override { return "Model"; }
  /// The layers over h with the deep-stack rows added at the visual positions after the first
  /// layers, then the final norm.
  tensor::Array run(tensor::Array h, const std::vector<KVCachePtr>* caches,
                    const std::optional<tensor::Array>& positionIds, const std::optional<tensor::Array>& visualIndices,
                    const std::vector<tensor::Array>* deepstack) const;
  /// hiddenStates[:, visualIndices, :] += visualEmbeds.
  static tensor::Array applyDeepstack(const tensor::Array& hiddenStates, const tensor::Array& visualIndices,
                                      const tensor::Array& visualEmbeds);
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

inline constexpr const char* ropeDeltasKey = "qwen35vl.ropeDeltas";

class LanguageModel : public tensor::nn::Module {
public:
  /// `stateKey` names the rope-delta entry of the output state.
  explicit LanguageModel(const Qwen3VLConfiguration& c, std::string stateKey = ropeDeltasKey,
                         const SparseSettings* sparse = nullptr);
  const char* kind() const override { return "LanguageModel"; }

  struct Call {
    std::optional<tensor::Array> inputs;
    const std::vector<KVCachePtr>* caches = nullptr;
    std::optional<LMOutputState> state;
    std::optional<tensor::Array> inputEmbeddings, mask, positionIds;
    std::optional<std::vector<std::int64_t>> visualIndices;
    const std::vector<tensor::Array>* deepstackEmbeds = nullptr;
    bool hasPixelValues = false;
    std::optional<std::vector<THW>> imageGridTHW, videoGridTHW;
  };
  LMOutput operator()(Call call) const;
  /// Logits of final hidden states (the head, or the tied embedding table).
  tensor::Array logits(const tensor::Array& h) const;

  std::shared_ptr<Model> model;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
  Qwen3VLConfiguration config;
  std::vector<std::int64_t> kvHeads;
  std::string stateKey;
};

/// Text positions starts[b] + l in all three rows, int32 [3, B, L].
tensor::Array textPositions(std::int64_t b, std::int64_t l, const std::vector<std::int64_t>& starts);

/// Three position numbers per token int32 [3, B, L] and rope deltas int32 [B]: text tokens count
/// on, the tokens of each image or video take its (time, row, column) grid coordinates after the
/// text before it. A row whose last vision-start token is its final token keeps position 1 and
/// adds no delta.
std::pair<tensor::Array, tensor::Array> getRopeIndex(const tensor::Array& inputIds,
                                                     const std::optional<std::vector<THW>>& imageGridTHW,
                                                     const std::optional<std::vector<THW>>& videoGridTHW,
                                                     std::int64_t spatialMergeSize, std::int64_t imageTokenId,
                                                     std::int64_t videoTokenId, std::int64_t visionStartTokenId,
                                                     const std::optional<tensor::Array>& attentionMask,
                                                     std::int64_t positionOffset);

} // namespace qwen3vl

/// Chat messages with typed parts (images, videos, text); an assistant message's "<think>" block
/// becomes "reasoning_content".
class Qwen3VLMessageGenerator : public MessageGenerator {
public:
  using MessageGenerator::generate;
  nlohmann::json generate(const Chat::Message& message) const override;
};

class Qwen3VL : public VLMModel, public KVCacheDimensionProvider, public PreparedInputSplitting {
public:
  explicit Qwen3VL(Qwen3VLConfiguration configuration);
  const char* kind() const override { return "Qwen3VL"; }

  std::int64_t vocabularySize() const { return config.vocabSize(); }
  std::vector<std::int64_t> kvHeads() const override { return languageModel->kvHeads; }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const std::optional<LMOutputState>& state, const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                   const std::optional<LMOutputState>& state) override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<LMInput> splitPreparedInput(const LMInput& input, std::int64_t count) const override;

  struct VisionInputs {
    std::optional<tensor::Array> pixelValues;
    std::optional<std::vector<THW>> imageGridTHW, videoGridTHW;
    std::optional<tensor::Array> inputEmbeddings;
    std::optional<std::vector<std::int64_t>> visualIndices;
    std::optional<std::vector<tensor::Array>> deepstackEmbeds;
  };
  /// Encodes the input's images and videos and merges their rows into the token embeddings.
  /// Throws Qwen3VLError when placeholders and rows disagree. With `encoding`, the tower runs
  /// through it first.
  VisionInputs visionInputs(const LMInput& input, const PrefillParameters* encoding = nullptr) const;

  std::shared_ptr<qwen3vl::VisionModel> visionModel;
  std::shared_ptr<qwen3vl::LanguageModel> languageModel;
  Qwen3VLConfiguration config;
};

namespace qwen3vl {
/// The input's pixels (images, then videos) through the tower, their rows written over the
/// image and video placeholders of the token embeddings in prompt order. Throws Qwen3VLError
/// when placeholders and rows disagree. With `encoding`, the rows (and the deep-stack rows when
/// `withDeepstack`) are evaluated and reported through it before the merge.
Qwen3VL::VisionInputs encodeVision(const VisionModel& visionModel, const tensor::nn::Embedding& embedTokens, const LMInput& input,
                                   std::int64_t imageTokenId, std::int64_t videoTokenId,
                                   const PrefillParameters* encoding = nullptr, bool withDeepstack = true);
} // namespace qwen3vl

} // namespace pellucor
