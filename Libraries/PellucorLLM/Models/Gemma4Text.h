#pragma once
// The Gemma 4 text decoder ("gemma4_text"): sliding and full attention layers with their own head
// sizes and rotary embeddings, per-head norms on queries, keys and values, optional values taken
// from the key projection on full layers, the last layers reusing the keys and values of the
// last owning layer of their kind (no projections, no cache), a per-layer input vector mixed into
// every layer from a second embedding table, an optional mixture-of-experts branch beside the
// dense MLP, a learned scalar per layer and soft-capped logits.
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/Models/Gemma4SharedKVState.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellucor {

/// The places where the text decoder and the vision-language models' decoder differ: the
/// message of a KV-shared layer called without keys and values, and which columns of an explicit
/// mask wider than the keys a layer keeps (the text decoder the first ones, the vision-language
/// decoder the last ones).
enum class Gemma4Conventions { text, visionLanguage };

struct Gemma4TextConfiguration {
  std::string modelType = "gemma4_text";
  // Keys a configuration leaves out take the published configuration's defaults.
  int64_t hiddenSize = 2304;
  int64_t numHiddenLayers = 30;
  int64_t intermediateSize = 9216;
  int64_t numAttentionHeads = 8;
  int64_t headDim = 256;
  int64_t globalHeadDim = 512;
  float globalPartialRotaryFactor = 0.25f; // carried only
  float rmsNormEps = 1e-6f;
  int64_t vocabSize = 262144;
  int64_t vocabSizePerLayerInput = 262144;
  int64_t numKeyValueHeads = 4;
  std::optional<int64_t> numGlobalKeyValueHeads;
  int64_t numKvSharedLayers = 0;
  int64_t hiddenSizePerLayerInput = 256;
  int64_t slidingWindow = 512;
  int64_t slidingWindowPattern = 6; // the layer kinds without "layer_types": five sliding, one full
  int64_t maxPositionEmbeddings = 131072; // carried only
  bool attentionKeqV = false;
  float finalLogitSoftcapping = std::numeric_limits<float>::quiet_NaN(); // 0 or less, or not a number: no cap
  bool useDoubleWideMlp = false; // the published configuration's default
  bool enableMoEBlock = false;
  std::optional<int64_t> numExperts;
  std::optional<int64_t> topKExperts;
  std::optional<int64_t> moeIntermediateSize;
  std::vector<std::string> layerTypes;
  bool tieWordEmbeddings = true;
  std::optional<std::map<std::string, RoPEScalingConfig>> ropeParameters; // kept as read, for encoding
  float slidingRopeTheta = 10000.0f;
  float fullRopeTheta = 1000000.0f;
  float fullPartialRotaryFactor = 0.25f;
  bool ropeTraditional = false;
  /// "vision" lets the tokens of one image attend to each other both ways.
  std::optional<std::string> useBidirectionalAttention;

  /// N − num_kv_shared_layers: layers from here on reuse earlier keys and values (when > 0).
  int64_t firstKvSharedLayer() const { return numHiddenLayers - numKvSharedLayers; }
  bool isKvShared(int64_t layer) const { return firstKvSharedLayer() > 0 && layer >= firstKvSharedLayer(); }
  /// The vision-language models cap with a positive cap only; the text decoder refuses a cap of
  /// zero and caps with any other (a null one turns it off, as the published model reads it).
  bool hasLogitSoftcap(Gemma4Conventions conventions = Gemma4Conventions::visionLanguage) const {
    if (!std::isfinite(finalLogitSoftcapping)) return false;
    return conventions == Gemma4Conventions::text ? finalLogitSoftcapping != 0 : finalLogitSoftcapping > 0;
  }
  bool isSliding(int64_t layer) const { return layerTypes[size_t(layer)] == "sliding_attention"; }

  /// The unified checkpoints ("gemma4_unified", "gemma4_unified_text") have defaults of their own.
  static bool isUnifiedModelType(const std::string& modelType) {
    return modelType == "gemma4_unified" || modelType == "gemma4_unified_text";
  }

  /// Every key is optional (a bare {} is the default configuration). Mistyped keys are
  /// DecodingErrors; so is a "sliding_window_pattern" below 1 when "layer_types" must be derived.
  static Gemma4TextConfiguration decode(const nlohmann::json& json);
  /// The text record of a vision-language checkpoint: as `decode`, except that a missing
  /// "vocab_size_per_layer_input" follows the decoded "vocab_size", and a missing
  /// "rope_parameters" is stored as the default table of the record's kind.
  static Gemma4TextConfiguration decodeVisionLanguageText(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The limits the model is built within, refused with ModelFactoryError::invalidConfiguration:
  /// sizes, enough layer types, shared layers fewer than the layers and each of a kind that an
  /// owning layer has, a non-zero logit cap, rms_norm_eps of exactly 1e-6 and complete
  /// mixture-of-experts settings (whose messages end in " in config" for the text decoder).
  void validateModelConfiguration(Gemma4Conventions conventions = Gemma4Conventions::text) const;
};

/// RMS norm over the last axis without a learned scale.
class RMSNormNoScale : public tensor::nn::Module {
public:
  explicit RMSNormNoScale(float eps) : eps(eps) {}
  const char* kind() const override { return "RMSNormNoScale"; }
  tensor::Array operator()(const tensor::Array& x) const;
  float eps;
};

class Gemma4Attention : public tensor::nn::Module {
public:
  /// With `kvSharedOnly` the layer owns no key/value projections and attends only over the
  /// keys and values handed to it (a drafter's layers).
  Gemma4Attention(const Gemma4TextConfiguration& config, int64_t layerIdx, bool kvSharedOnly = false,
                  Gemma4Conventions conventions = Gemma4Conventions::text);
  const char* kind() const override { return "Gemma4Attention"; }
  struct Output {
    tensor::Array output;
    Gemma4SharedKVState state;
    std::optional<RoPEOffset> offset;
  };
  /// x [B, L, hidden]. Without `sharedKV` the layer computes its keys and values (into its cache
  /// when given); with it, it attends over them and touches no cache.
  Output operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache,
                    const std::optional<Gemma4SharedKVState>& sharedKV,
                    const std::optional<RoPEOffset>& positionOffset) const;

  int64_t layerIdx;
  Gemma4Conventions conventions;
  bool isSliding;
  int64_t effectiveHeadDim, nHeads, nKvHeads;
  bool useKeqV;
  float scale = 1.0f;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<RMSNormNoScale> vNorm;
  RotaryLayerPtr rope;
};

class Gemma4MLP : public tensor::nn::Module {
public:
  Gemma4MLP(const Gemma4TextConfiguration& config, int64_t layerIdx);
  const char* kind() const override { return "Gemma4MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
};

class Gemma4TextRouter : public tensor::nn::Module {
public:
  explicit Gemma4TextRouter(const Gemma4TextConfiguration& config);
  const char* kind() const override { return "Gemma4TextRouter"; }
  /// x [B, L, H] → (expert indices [B, L, k], weights [B, L, k]): softmax over the k largest
  /// logits, each weight times its expert's learned scale, not renormalised.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x) const;
  int64_t topKExperts, hiddenSize;
  float rmsNormEps, rootSize;
  std::shared_ptr<tensor::nn::Linear> proj;
  tensor::Array scale, perExpertScale;
};

class Gemma4TextExperts : public tensor::nn::Module {
public:
  explicit Gemma4TextExperts(const Gemma4TextConfiguration& config);
  const char* kind() const override { return "Gemma4TextExperts"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& indices, const tensor::Array& weights) const;
  std::shared_ptr<SwitchGLU> switchGLU;
};

class Gemma4DecoderLayer : public tensor::nn::Module {
public:
  Gemma4DecoderLayer(const Gemma4TextConfiguration& config, int64_t layerIdx, bool kvSharedOnly = false,
                     Gemma4Conventions conventions = Gemma4Conventions::text);
  const char* kind() const override { return "Gemma4DecoderLayer"; }
  Gemma4Attention::Output operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache,
                                     const std::optional<tensor::Array>& perLayerInput,
                                     const std::optional<Gemma4SharedKVState>& sharedKV,
                                     const std::optional<RoPEOffset>& positionOffset) const;
  int64_t layerIdx;
  bool enableMoE;
  std::shared_ptr<Gemma4Attention> selfAttn;
  std::shared_ptr<Gemma4MLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm, preFeedforwardLayerNorm,
      postFeedforwardLayerNorm, postFeedforwardLayerNorm1, postFeedforwardLayerNorm2, preFeedforwardLayerNorm2,
      postPerLayerInputNorm;
  std::shared_ptr<Gemma4TextRouter> router;
  std::shared_ptr<Gemma4TextExperts> experts;
  std::shared_ptr<tensor::nn::Linear> perLayerInputGate, perLayerProjection;
  tensor::Array layerScalar;
};

/// How the tokens of one image or video run see each other when the checkpoint asks for it
/// ("use_bidirectional_attention": "vision") on a fresh prompt.
enum class Gemma4MediaAttention {
  /// Gemma 4: full-attention layers stay causal; a sliding layer also lets a token see the later
  /// tokens of its run, and sees nothing beyond its window.
  slidingLayers,
  /// The unified model: every layer lets a token see its whole run, the sliding ones past their
  /// window too.
  everyLayer,
};

/// The mask of a sliding layer under "use_bidirectional_attention": "all", as the published model
/// reads it: the L new tokens see the keys up to (window / 2) + 1 positions away on either side,
/// the later tokens of the block included, except that behind a filled cache the first new token
/// sees one earlier key less (the published sliding cache keeps only window / 2 of them). (Full
/// layers see every key.)
MaskMode gemma4BothWaysSlidingMask(int64_t l, const KVCache* cache, int64_t slidingWindow);

/// What one pass of the decoder stack runs over: token ids or ready input embeddings (one is
/// required), optionally an explicit mask, per-layer token embeddings and token types (media
/// runs then attend both ways), and whether the keys and values of the last layer of each kind
/// are handed back for a drafter.
struct Gemma4BackboneInputs {
  std::optional<tensor::Array> ids;           // [B, L] or [L]
  std::optional<tensor::Array> inputsEmbeds;  // [B, L, hidden] or [L, hidden]
  std::optional<MaskMode> mask;
  std::optional<tensor::Array> perLayerInputs; // [B, L, layers, P]
  std::optional<tensor::Array> tokenTypeIds;   // [B, L]
  Gemma4MediaAttention mediaAttention = Gemma4MediaAttention::slidingLayers;
  bool emitDrafterState = false;
};

struct Gemma4BackboneOutput {
  tensor::Array hidden; // after the final norm
  /// Per layer kind, the keys and values of its last layer (only with emitDrafterState, and only
  /// when both kinds hold full-precision state).
  std::optional<std::map<std::string, KeyValues>> sharedKV;
  std::map<std::string, int64_t> sharedKVSources;
};

class Gemma4TextModelInner : public tensor::nn::Module {
public:
  explicit Gemma4TextModelInner(const Gemma4TextConfiguration& config,
                                Gemma4Conventions conventions = Gemma4Conventions::text);
  const char* kind() const override { return "Gemma4TextModelInner"; }
  /// ids [B, L] → final-normed hidden states. The cache list holds one entry per owning layer.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  Gemma4BackboneOutput run(const Gemma4BackboneInputs& inputs, const std::vector<KVCachePtr>* cache) const;
  /// Token embeddings of ids times √hidden, the scale rounded to their dtype first (as the
  /// published model's scaled embedding multiplies them).
  tensor::Array embed(const tensor::Array& ids) const;
  /// Per-layer token embeddings [.., layers, P] of ids; ids outside the table take row 0.
  tensor::Array getPerLayerInputs(const tensor::Array& ids) const;
  /// The projected per-layer inputs of embeddings h, combined with the token embeddings when given.
  std::optional<tensor::Array> projectPerLayerInputs(const tensor::Array& h,
                                                     const std::optional<tensor::Array>& perLayerInputs) const;

  Gemma4TextConfiguration config;
  float embedScale, perLayerProjectionScale;
  std::shared_ptr<tensor::nn::Embedding> embedTokens, embedTokensPerLayer;
  std::vector<std::shared_ptr<Gemma4DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm, perLayerProjectionNorm;
  std::shared_ptr<tensor::nn::Linear> perLayerModelProjection;
  /// For each layer, the layer whose keys and values it attends over.
  std::vector<int64_t> previousKvs;
  int64_t firstKvSharedLayerIdx;
};

class Gemma4TextModel : public LLMModel, public KVCacheDimensionProvider {
public:
  /// Checks the configuration's limits first (validateModelConfiguration).
  explicit Gemma4TextModel(Gemma4TextConfiguration configuration,
                           Gemma4Conventions conventions = Gemma4Conventions::text);
  const char* kind() const override { return "Gemma4TextModel"; }
  Gemma4Conventions conventions;

  /// ids [B, L] → soft-capped logits [B, L, vocabSize].
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// As the plain decoder's, except under "use_bidirectional_attention": "all", where every prompt
  /// token also reads the later ones: the prompt then runs as one pass and gives its last logits.
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>& state,
                        const PrefillParameters& prefill) override;
  using LLMModel::prepare;
  /// One cache per layer that owns its keys and values (sliding-window caches for sliding
  /// layers); the shared layers get none.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// Drops a tied head, rotary tables, clip bounds and the key/value weights of shared layers;
  /// renames the published expert tensors into the stacked switch layer.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::gemma4; }
  std::optional<ReasoningConfig> reasoningConfig() const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  Gemma4TextConfiguration config;
  std::shared_ptr<Gemma4TextModelInner> model;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
