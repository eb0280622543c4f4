#pragma once
// Qwen 3.5 vision-language ("qwen3_5", "qwen3_8"; with routed experts "qwen3_5_moe",
// "qwen3_8_moe"): the Qwen3-VL vision tower in front of the hybrid gated-delta-net / gated
// attention decoder of the text zoo. The decoder's layers, delta nets, experts and checkpoint
// clean-up are the text model's own; this side adds the three-stream (time, row, column) rotary
// positions of the full-attention layers, the merge of image rows into the token embeddings and
// the rope delta that carries positions across calls ("qwen35.ropeDeltas").
#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "PellucorLLM/Models/Qwen35.h"
#include "PellucorVLM/Models/Qwen3VL.h"

namespace pellucor {

/// The record of a Qwen 3.5 vision-language "config.json". Named apart from the text zoo's
/// wrapper record, which reads the same text settings without a tower.
struct Qwen35VLConfiguration {
  Qwen35TextConfiguration textConfiguration;
  Qwen3VLConfiguration::VisionConfiguration visionConfiguration;
  std::string modelType;
  std::optional<std::int64_t> _ignoreIndex, _imageTokenId, _videoTokenId, _imageTokenIndex, _videoTokenIndex,
      _visionStartTokenId, _visionEndTokenId, _vocabSize;
  std::optional<std::vector<std::int64_t>> _eosTokenId;

  std::int64_t ignoreIndex() const { return _ignoreIndex.value_or(-100); }
  std::int64_t imageTokenId() const { return _imageTokenId.value_or(248056); }
  std::int64_t videoTokenId() const { return _videoTokenId.value_or(248057); }
  std::int64_t imageTokenIndex() const { return _imageTokenIndex.value_or(imageTokenId()); }
  std::int64_t videoTokenIndex() const { return _videoTokenIndex.value_or(videoTokenId()); }
  std::int64_t visionStartTokenId() const { return _visionStartTokenId.value_or(248053); }
  std::int64_t visionEndTokenId() const { return _visionEndTokenId.value_or(248054); }
  std::int64_t vocabSize() const { return _vocabSize.value_or(textConfiguration.vocabularySize); }
  const std::optional<std::vector<std::int64_t>>& eosTokenId() const { return _eosTokenId; }

  /// "text_config", "vision_config" and "model_type" are required. The text record takes the
  /// text zoo's defaults (the expert ones under "qwen3_5_moe"). DecodingError for missing or
  /// mistyped keys; ModelFactoryError::invalidConfiguration for a bad layer schedule or sizes.
  static Qwen35VLConfiguration decode(const nlohmann::json& json);
  /// The "text_config" object alone, with this record's defaults (the rotary map; the expert
  /// text defaults for `mixtureOfExperts`); the next-N drafter reads it the same way.
  static Qwen35TextConfiguration decodeText(const nlohmann::json& text, bool mixtureOfExperts = false);
  /// "text_config", "vision_config", "model_type", then the optionals that are present.
  nlohmann::ordered_json encode() const;
};

namespace qwen35vl {

inline constexpr const char* ropeDeltasKey = "qwen35.ropeDeltas";
/// The positions [3, B, T] of a whole prompt as its first call computed them; a later call from
/// offset 0 takes its slice of them.
inline constexpr const char* precomputedPositionIdsKey = "qwen35.precomputedPositionIds";

/// YaRN inverse frequencies over `dim` rotated channels (dim / 2 of them) and the factor cos and
/// sin are scaled by, from the "factor", "original_max_position_embeddings", "beta_fast",
/// "beta_slow", "attention_factor", "mscale", "mscale_all_dim" and "truncate" entries (missing or
/// non-numeric entries take their defaults). Computed in double precision.
std::pair<std::vector<float>, float> yarnParameters(std::int64_t dim, double base, std::int64_t maxPositionEmbeddings,
                                                    const RoPEScalingConfig& parameters);

/// The three-stream rotary table of the full-attention layers over the rotated part of a head:
/// plain frequencies, or YaRN-scaled ones when the rope parameters name "yarn".
class RotaryEmbedding {
public:
  explicit RotaryEmbedding(const Qwen35TextConfiguration& c);
  /// Position ids [3, B, L] (or [B, L], the same for all three streams) → (cos, sin) [B, L, 2n]
  /// in `dtype`, scaled by `attentionScaling`.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& positionIds, tensor::Dtype dtype) const;
  tensor::Array invFreq, mropeIndexArray;
  std::vector<std::int32_t> mropeIndices;
  float attentionScaling = 1.0f;
};

/// Rotates the first 2n channels of q and k [B, heads, L, D]; the rest pass unchanged.
std::pair<tensor::Array, tensor::Array> applyMultimodalRotaryPosEmb(const tensor::Array& q, const tensor::Array& k,
                                                                    const tensor::Array& cos, const tensor::Array& sin);

class LanguageModel : public tensor::nn::Module {
public:
  explicit LanguageModel(const Qwen35TextConfiguration& c);
  const char* kind() const override { return "LanguageModel"; }

  /// Hidden states of the layers: the delta-net layers as in the text model, the full-attention
  /// layers with the given three-stream positions (their cache offsets without).
  /// With `checkpointAfter` the delta-net caches also keep their states after that many
  /// positions, so a rejected speculative tail can be rewound.
  /// `textMask` [B, L] (nonzero: a token, zero: padding), when given, keeps the padded
  /// positions out of the attention keys and the delta-net inputs.
  tensor::Array run(tensor::Array h, const std::vector<KVCachePtr>* caches,
                    const std::optional<tensor::Array>& positionIds, bool applyFinalNorm = true,
                    std::optional<std::int64_t> checkpointAfter = std::nullopt,
                    const std::optional<tensor::Array>& textMask = std::nullopt) const;
  /// Final-normed hidden states of token ids at the given positions [3, B, L]: one token of one
  /// row takes the text model's compiled one-token step (merged input projections, one compiled
  /// graph per run of delta-net layers) with the positions rotating the attention layers; any
  /// other call, or a step that path declines, runs `run`.
  tensor::Array decode(const tensor::Array& ids, std::vector<KVCachePtr>* caches, const tensor::Array& positionIds,
                       std::optional<std::int64_t> checkpointAfter = std::nullopt) const;
  tensor::Array logits(const tensor::Array& h) const;
  /// The offset of the first full-attention cache, else the first delta-net cache; 0 without.
  std::int64_t anchorOffset(const std::vector<KVCachePtr>& caches) const;
  std::vector<KVCachePtr> makeCache(const GenerateParameters& parameters) const;

  std::shared_ptr<Qwen35TextModelInner> model;
  // Built by the model's `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
  RotaryEmbedding rotaryEmbedding;
  Qwen35TextConfiguration config;
  std::vector<std::int64_t> kvHeads;
};

} // namespace qwen35vl

/// The drafter's shared keys and values and their offsets: those of the text model.
inline MTPSharedKV qwen35VLMSharedKVState(const std::vector<KVCachePtr>* cache,
                                          std::optional<std::int64_t> fullAttentionIndex) {
  return qwen35SharedKVState(cache, fullAttentionIndex);
}
inline std::optional<std::map<std::string, std::int64_t>>
qwen35VLMSharedKVOffsets(const std::vector<KVCachePtr>* cache, std::optional<std::int64_t> fullAttentionIndex) {
  return qwen35SharedKVOffsets(cache, fullAttentionIndex);
}

/// The tower as an on-demand part: the same "vision_tower" key, so it loads the same tensors.
class Qwen35Vision : public tensor::nn::Module {
public:
  explicit Qwen35Vision(const Qwen35VLConfiguration& c);
  const char* kind() const override { return "Qwen35Vision"; }
  std::shared_ptr<qwen3vl::VisionModel> model;
};

class Qwen35 : public VLMModel,
              public KVCacheDimensionProvider,
              public ModelComponentsProviding,
              public PreparedInputSplitting,
              public SpeculativeCacheRewindModel {
public:
  explicit Qwen35(Qwen35VLConfiguration configuration);
  const char* kind() const override { return "Qwen35"; }

  std::int64_t vocabularySize() const { return config.vocabSize(); }
  std::vector<std::int64_t> kvHeads() const override { return languageModel->kvHeads; }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const std::optional<LMOutputState>& state, const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                   const std::optional<LMOutputState>& state) override;

  std::vector<std::string> excludedCheckpointNamespaces() const override;
  /// Published names ("model.visual", "model.language_model", "lm_head") moved under the tower
  /// and the language model, the drafter's namespaces dropped; converted ("mlx") files keep
  /// their names.
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override;
  std::optional<ReasoningConfig> reasoningConfig() const override;
  std::optional<LMInput> splitPreparedInput(const LMInput& input, std::int64_t count) const override;
  /// One drafted token can be rewound from the delta-net caches' speculative checkpoints.
  std::int64_t maximumNativeTargetCacheRewind() const override { return 1; }
  /// The delta-net layers merge their input projections; the compiled traces are dropped.
  void prepareInference() override;

  /// "vision" → the tower's checkpoint namespaces; the loader defers it to the first image.
  std::map<ModelComponent, std::vector<CheckpointComponent>> modelComponents() const override;
  std::vector<OnDemandComponentPtr> onDemandComponents() const override { return {onDemandVision}; }

  /// Absent when the loader deferred the tower (then `onDemandVision` loads it on first use).
  std::shared_ptr<qwen3vl::VisionModel> visionModel;
  std::shared_ptr<qwen35vl::LanguageModel> languageModel;
  Qwen35VLConfiguration config;
  std::shared_ptr<OnDemandComponent<Qwen35Vision>> onDemandVision;

protected:
  /// Stacked published experts split into the switch layers (the mixture-of-experts variant).
  virtual tensor::nn::ArrayMap restackExperts(tensor::nn::ArrayMap weights) const { return weights; }

private:
  /// The language model's head decided as sanitizeOutputHead does.
  tensor::nn::ArrayMap withOutputHead(tensor::nn::ArrayMap weights) const;

private:
  /// Token embeddings with the tower's rows written over the placeholders (no deep-stack rows),
  /// the rows evaluated and reported through `encoding` first.
  std::optional<tensor::Array> visionEmbeddings(const LMInput& input, const tensor::Array& ids,
                                                std::optional<std::vector<THW>>& imageGrids,
                                                std::optional<std::vector<THW>>& videoGrids,
                                                const PrefillParameters& encoding) const;
};

/// The routed-experts variant: the same model; published stacked experts are split for the
/// switch layers.
class Qwen35MoE : public Qwen35 {
public:
  using Qwen35::Qwen35;
  const char* kind() const override { return "Qwen35MoE"; }

protected:
  tensor::nn::ArrayMap restackExperts(tensor::nn::ArrayMap weights) const override;
};

} // namespace pellucor
