#pragma once
// The Qwen 3.5 text decoder ("qwen3_5_text", "qwen3_8_text"): a hybrid stack whose layers mix
// tokens either with a gated delta net (a linear-attention recurrence behind a causal depthwise
// convolution) or, every full_attention_interval-th layer, with gated full attention. The
// feed-forward block is a gated SiLU MLP, or a softmax-routed mixture of experts with a
// sigmoid-gated shared expert when the configuration declares experts. Child names are the
// checkpoint keys.
#include "PellucorCommon/CompiledDecodeSegment.h"
#include "PellucorCommon/CompiledTrace.h"
#include "PellucorCommon/FusedQuantizedLinear.h"
#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

class MambaCache;

struct Qwen35TextConfiguration {
  std::string modelType;
  // The defaults of the published dense text configuration; decode takes the expert model's own
  // where they differ.
  int64_t hiddenSize = 4096;
  int64_t hiddenLayers = 32;
  int64_t intermediateSize = 12288;
  int64_t attentionHeads = 16;
  int64_t kvHeads = 4;
  int64_t linearNumValueHeads = 32;
  int64_t linearNumKeyHeads = 16;
  int64_t linearKeyHeadDim = 128;
  int64_t linearValueHeadDim = 128;
  int64_t linearConvKernelDim = 4;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 248320;
  float ropeTheta = 10000.0f;
  float partialRotaryFactor = 0.25f;
  int64_t maxPositionEmbeddings = 32768;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;
  std::optional<int64_t> headDim;
  std::optional<RoPEScalingConfig> ropeScaling;
  int64_t fullAttentionInterval = 4;
  std::optional<std::vector<std::string>> layerTypes;
  std::vector<std::string> resolvedLayerTypes;
  int64_t mtpNumHiddenLayers = 0;
  bool mtpUseDedicatedEmbeddings = false;
  int64_t numExperts = 0;
  int64_t numExpertsPerTok = 0;
  int64_t decoderSparseStep = 1;
  int64_t sharedExpertIntermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  bool normTopkProb = true;

  /// Decodes "config.json" (every key optional). An absent key takes the published dense text
  /// configuration's default, or the expert one's for an expert model: one whose "model_type" is
  /// "qwen3_5_moe_text" or "qwen3_5_moe", or `mixtureOfExperts` (the wrapping record's type says
  /// so). DecodingError for mistyped keys, ModelFactoryError::invalidConfiguration for a bad layer
  /// schedule.
  static Qwen35TextConfiguration decode(const nlohmann::json& json, bool mixtureOfExperts = false);
  /// Keys in the record's order.
  nlohmann::ordered_json encode() const;
  /// The head width: "head_dim", else hiddenSize / attentionHeads.
  int64_t resolvedHeadDim() const;
  /// Rotated components per head: max(1, ⌊partialRotaryFactor · headDim⌋).
  int64_t rotaryDimensions() const;
  /// Sizes the decoder is built from; ModelFactoryError::invalidConfiguration naming the key.
  void validateSizes() const;
};

/// silu(gate) · rmsnorm(x, weight), in float32, returned in x's dtype.
class Qwen3NextRMSNormGated : public tensor::nn::Module {
public:
  Qwen3NextRMSNormGated(int64_t dimensions, float eps);
  const char* kind() const override { return "Qwen3NextRMSNormGated"; }
  tensor::Array operator()(const tensor::Array& x, const std::optional<tensor::Array>& gate) const;
  tensor::Array weight;
  float eps;
};

/// The dense gated MLP: down(silu(gate(x)) · up(x)).
class Qwen3NextMLP : public tensor::nn::Module {
public:
  Qwen3NextMLP(int64_t dimensions, int64_t hiddenDimensions);
  const char* kind() const override { return "Qwen3NextMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gateProj, downProj, upProj;
};

struct Qwen35DeltaNetResult {
  tensor::Array output, convState, recurrentState;
  /// The states after the first `checkpointAfter` positions, when asked for.
  std::optional<std::pair<tensor::Array, tensor::Array>> checkpoint;
};

/// What the gated delta nets of Qwen 3.5 and Qwen3-Next share once their input projections have
/// run: the depthwise causal convolution, the query/key normalisation, the gated delta
/// recurrence, the gated output norm and the output projection.
class GatedDeltaMixerCore : public tensor::nn::Module {
public:
  GatedDeltaMixerCore(int64_t hiddenSize, int64_t numVHeads, int64_t numKHeads, int64_t headKDim, int64_t headVDim,
                      int64_t convKernelSize, float rmsNormEps);

  /// (convolution zeros [batch, K − 1, convDim] of dtype, recurrent zeros [batch, Hv, Dv, Dk]).
  std::pair<tensor::Array, tensor::Array> zeroStates(int64_t batch, tensor::Dtype dtype) const;
  /// Convolution over the stored K − 1 positions followed by qkv [B, S, convDim]: (output, new state).
  std::pair<tensor::Array, tensor::Array> generalConv(const tensor::Array& convState, const tensor::Array& qkv) const;
  /// One position [B, 1, convDim]: the K taps summed in float32, the state shifted by one.
  std::pair<tensor::Array, tensor::Array> decodeConv(const tensor::Array& convState, const tensor::Array& qkv) const;
  /// qkv [B, S, convDim], z [B, S, Hv, Dv], b and a [B, S, Hv]; mask [B, S] true for real tokens.
  Qwen35DeltaNetResult mix(tensor::Array qkv, const tensor::Array& z, const tensor::Array& b, const tensor::Array& a,
                           const tensor::Array& convState, const std::optional<tensor::Array>& recState,
                           const std::optional<tensor::Array>& mask, std::optional<int64_t> checkpointAfter) const;
  /// One position through `mix`: the whole mixer as one kernel where the streams allow it.
  Qwen35DeltaNetResult decodeMix(const tensor::Array& qkv, const tensor::Array& z, const tensor::Array& b,
                                 const tensor::Array& a, const tensor::Array& convState,
                                 const tensor::Array& recState) const;

  int64_t hiddenSize, numVHeads, numKHeads, headKDim, headVDim, keyDim, valueDim, convKernelSize, convDim;
  std::shared_ptr<tensor::nn::Conv1d> conv1d;
  tensor::Array dtBias, aLog;
  std::shared_ptr<Qwen3NextRMSNormGated> norm;
  std::shared_ptr<tensor::nn::Linear> outProj;
};

class Qwen35GatedDeltaNet : public GatedDeltaMixerCore {
public:
  explicit Qwen35GatedDeltaNet(const Qwen35TextConfiguration& configuration);
  const char* kind() const override { return "Qwen35GatedDeltaNet"; }

  struct ProjectedInputs {
    tensor::Array qkv, z, b, a; // [B, S, convDim], [B, S, Hv, Dv], [B, S, Hv], [B, S, Hv]
  };
  /// The four input streams: one product of the merged projection when it is in place, else the
  /// four projections one by one (the same values).
  ProjectedInputs projectInputs(const tensor::Array& x) const;

  /// x [B, S, hidden]; mask [B, S] true for real tokens; with 1 ≤ checkpointAfter < S also the
  /// states after the first checkpointAfter positions.
  Qwen35DeltaNetResult forward(const tensor::Array& x, const tensor::Array& convState,
                               const std::optional<tensor::Array>& recState,
                               const std::optional<tensor::Array>& mask = std::nullopt,
                               std::optional<int64_t> checkpointAfter = std::nullopt) const;

  /// One position from explicit states, no mask (the body of the compiled one-token graphs).
  Qwen35DeltaNetResult decodeForward(const tensor::Array& x, const tensor::Array& convState,
                                     const tensor::Array& recState) const;

  /// Merges in_proj_qkv, in_proj_z, in_proj_b and in_proj_a (quantized alike) into one quantized
  /// projection and puts row views of it in their place; true when the merged projection is in
  /// place. Projections replaced or reloaded since the last call are examined again, whether
  /// they were merged or refused then. Throws FusedQuantizedLinearPreparationError when installing the views failed (the
  /// originals are back then).
  bool prepareFusedInputProjection();
  /// The merged projection while the installed views are still the projections the layer holds,
  /// with the arrays they were installed with; null otherwise (never merged, ineligible, or
  /// replaced or reloaded since).
  std::shared_ptr<tensor::nn::QuantizedLinear> liveFusedInputProjection() const;

  std::shared_ptr<tensor::nn::Linear> inProjQKV, inProjZ, inProjB, inProjA;
  FusedQuantizedLinearProjectionCache fusedInputProjection;
  /// Copied from the process-wide switch ("MLX_QWEN_FOUR_GDN") at construction.
  bool fusedInputProjectionEnabled;

private:
  /// The four projections and the ids of their arrays (weight, bias, scales, biases).
  using Projections = std::vector<std::pair<const tensor::nn::Linear*, std::vector<const void*>>>;
  Projections currentProjections() const;
  /// The projections as they were when the merge cache gave its verdict.
  Projections verdictFor_;
};

class Qwen35Attention : public tensor::nn::Module {
public:
  explicit Qwen35Attention(const Qwen35TextConfiguration& configuration);
  const char* kind() const override { return "Qwen35Attention"; }
  struct Projected {
    tensor::Array queries, gate, keys, values;
  };
  /// x [B, L, hidden] → normalised, not yet rotated heads and the output gate [B, L, H·D].
  Projected projectPreRope(const tensor::Array& x) const;
  /// attention [B, H, L, D] → [B, L, hidden], gated by sigmoid(gate).
  tensor::Array mergeHeadsAndProject(const tensor::Array& attention, const tensor::Array& gate) const;

  int64_t attentionHeads, kvHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
  RotaryLayerPtr rope;
};

class Qwen35SparseMoeBlock : public tensor::nn::Module, public CompiledTraceOwner {
public:
  /// `renormalize`: divide the k chosen probabilities by their sum. The Qwen 3.5 decoders always
  /// do, whatever "norm_topk_prob" says (their published router has no such switch); Qwen3-Next
  /// passes its own setting.
  Qwen35SparseMoeBlock(const Qwen35TextConfiguration& configuration, bool renormalize);
  const char* kind() const override { return "Qwen35SparseMoeBlock"; }
  /// One position goes through the compiled trace of the block, more through `forward`.
  tensor::Array operator()(const tensor::Array& x) const;
  /// The uncompiled block: router, top-k, routed experts, sigmoid-gated shared expert.
  tensor::Array forward(const tensor::Array& x) const;
  std::vector<CompiledTraceInvalidating*> compiledTraces() override { return {&compiledForward}; }

  bool normTopkProb;
  int64_t numExperts, topK;
  std::shared_ptr<tensor::nn::Linear> gate;
  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<Qwen3NextMLP> sharedExpert;
  std::shared_ptr<tensor::nn::Linear> sharedExpertGate;
  mutable CompiledTrace<Qwen35SparseMoeBlock> compiledForward;
};

class Qwen35DecoderLayer : public tensor::nn::Module, public CompiledTraceOwner {
public:
  Qwen35DecoderLayer(const Qwen35TextConfiguration& configuration, int64_t layerIdx,
                     bool forceFullAttention = false);
  const char* kind() const override { return "Qwen35DecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& attentionMask,
                           const std::optional<tensor::Array>& ssmMask, KVCache* cache,
                           std::optional<RoPEOffset> positionOffset = std::nullopt,
                           std::optional<int64_t> checkpointAfter = std::nullopt) const;
  /// The feed-forward block as a unary layer (a one-position expert block runs compiled).
  tensor::Array feedForward(const tensor::Array& x) const;
  /// The feed-forward block uncompiled (the body of larger compiled graphs).
  tensor::Array feedForwardBody(const tensor::Array& x) const;

  /// A whole delta-net layer on one position from explicit states: {y, convState′, recState′}.
  std::vector<tensor::Array> linearLayerBody(const tensor::Array& x, const tensor::Array& convState,
                                             const tensor::Array& recState) const;
  /// The part of an attention layer after the attention core: gate, output projection,
  /// residuals and feed-forward block.
  tensor::Array attentionPostBody(const tensor::Array& x, const tensor::Array& attention,
                                  const tensor::Array& gate) const;
  /// The one-token paths of the call (through the layer's compiled traces).
  tensor::Array decodeLinearLayer(const tensor::Array& x, MambaCache& cache) const;
  tensor::Array decodeAttentionLayer(const tensor::Array& x, const MaskMode& mask, KVCache& cache) const;

  std::vector<CompiledTraceInvalidating*> compiledTraces() override {
    return {&compiledLinearLayer, &compiledAttentionPre, &compiledAttentionPost};
  }

  bool isLinear;
  std::shared_ptr<Qwen35Attention> selfAttn;
  std::shared_ptr<Qwen35GatedDeltaNet> linearAttn;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
  std::shared_ptr<Qwen3NextMLP> denseMLP;
  std::shared_ptr<Qwen35SparseMoeBlock> sparseMLP;
  mutable CompiledTrace<Qwen35DecoderLayer> compiledLinearLayer, compiledAttentionPre, compiledAttentionPost;
  /// Off: one-token calls take the general path (see Qwen35TextModelInner::compiledDecoding).
  bool compiledDecoding = true;
};

/// How the compiled one-token step rotates a full-attention layer's queries and keys before its
/// cache step (the vision-language model's three-stream positions); without one, the layer's own
/// rotary table at the cache offset.
using Qwen35AttentionRotation = std::function<std::pair<tensor::Array, tensor::Array>(
    const Qwen35Attention&, const tensor::Array& queries, const tensor::Array& keys, KVCache& cache)>;

/// Whether every layer's cache lets a one-token step take the compiled segments: a delta-net
/// layer's state cache holds both its states (so the first token after an empty cache takes the
/// general path), an attention layer's cache is a plain one (not quantized).
template <typename Layer>
bool cachesTakeCompiledDecode(const std::vector<std::shared_ptr<Layer>>& layers, const std::vector<KVCachePtr>& cache) {
  for (size_t i = 0; i < layers.size(); ++i) {
    KVCache* c = cache[i].get();
    if (layers[i]->isLinear) {
      auto* mamba = dynamic_cast<MambaCache*>(c);
      if (!mamba || !(*mamba)[0] || !(*mamba)[1]) return false;
    } else if (!c || !usesPlainAttentionCacheRoute(c)) {
      return false;
    }
  }
  return true;
}

/// What one compiled decode segment computes, for the decoder layers of Qwen 3.5 and Qwen3-Next:
/// the tail of the opening attention layer over inputs[1] (output) and inputs[2] (gate), the
/// delta-net layers over their state inputs, then the final norm (last segment) or the closing
/// attention layer's projections before rotation. Outputs as `CompiledDecodeSegment` lays them out.
template <typename Layer>
std::vector<tensor::Array> compiledSegmentBody(const CompiledDecodeSegment& segment, bool last,
                                               const std::vector<std::shared_ptr<Layer>>& layers,
                                               const tensor::nn::RMSNorm& norm, tensor::Array h,
                                               const std::vector<tensor::Array>& inputs) {
  if (segment.attentionPostLayer) h = layers[size_t(*segment.attentionPostLayer)]->attentionPostBody(h, inputs[1], inputs[2]);
  std::vector<tensor::Array> states;
  const size_t o = size_t(segment.stateInputOffset());
  for (size_t j = 0; j < segment.linearLayers.size(); ++j) {
    auto out = layers[size_t(segment.linearLayers[j])]->linearLayerBody(h, inputs[o + 2 * j], inputs[o + 2 * j + 1]);
    h = out[0];
    states.push_back(out[1]);
    states.push_back(out[2]);
  }
  std::vector<tensor::Array> outputs;
  if (!segment.attentionPreLayer) {
    outputs.push_back(last ? norm(h) : h);
    outputs.insert(outputs.end(), states.begin(), states.end());
    return outputs;
  }
  const Layer& pre = *layers[size_t(*segment.attentionPreLayer)];
  auto p = pre.selfAttn->projectPreRope((*pre.inputLayerNorm)(h));
  outputs.push_back(h);
  outputs.insert(outputs.end(), states.begin(), states.end());
  outputs.insert(outputs.end(), {p.queries, p.gate, p.keys, p.values});
  return outputs;
}

class Qwen35TextModelInner : public tensor::nn::Module, public CompiledTraceOwner {
public:
  explicit Qwen35TextModelInner(const Qwen35TextConfiguration& configuration);
  const char* kind() const override { return "Qwen35TextModelInner"; }
  /// ids [B, L] → hidden states; `cache` one entry per layer (null or empty: none). One token
  /// with the final norm and a complete cache list runs the compiled segments (`decodeStep`).
  tensor::Array forward(const tensor::Array& inputs, const std::vector<KVCachePtr>* cache, bool applyFinalNorm,
                        std::optional<int64_t> checkpointAfter = std::nullopt) const;
  /// The compiled one-token path: one compiled graph per segment, the attention cores with their
  /// caches between them. Nothing (and no cache touched) when its preconditions fail.
  std::optional<tensor::Array> decodeStep(const tensor::Array& inputs, const std::vector<KVCachePtr>& cache,
                                          const Qwen35AttentionRotation* rotate = nullptr) const;
  /// The body of segment s (what its trace compiles).
  std::vector<tensor::Array> segmentBody(int s, const std::vector<tensor::Array>& inputs) const;

  /// Turns the compiled one-token paths (segments and per-layer traces) on or off; off, every
  /// call runs the general path, with the same results.
  void setCompiledDecoding(bool on);
  bool compiledDecoding() const { return compiledDecoding_; }

  std::vector<CompiledTraceInvalidating*> compiledTraces() override { return {compiledSegments.get()}; }

  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Qwen35DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::optional<int64_t> ssmIdx, faIdx;
  std::vector<CompiledDecodeSegment> decodeSegments;
  std::unique_ptr<CompiledDecodeSegmentCache<Qwen35TextModelInner>> compiledSegments;

private:
  bool compiledDecoding_ = true;
};

/// A verification pass in drafter mode keeps the delta-net states after the first position, so
/// one rejected draft can be taken back from the caches themselves (the delta-net caches cannot
/// be staged or trimmed otherwise).
class Qwen35TextModel : public LLMModel, public KVCacheDimensionProvider, public SpeculativeCacheRewindModel {
public:
  explicit Qwen35TextModel(Qwen35TextConfiguration configuration);
  const char* kind() const override { return "Qwen35TextModel"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  tensor::Array projectLogits(const tensor::Array& hidden) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  /// With "mtp.emitDrafterState" set (drafter mode): the layers run with the delta nets keeping
  /// their states after "mtp.cacheCheckpointIndex" positions, logits cover every position, and
  /// the state gains what the drafter reads (`qwen35PublishDrafterState`). Otherwise no state.
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                   const std::optional<LMOutputState>& state) override;
  /// The same call for a caller that reads only the last position: outside drafter mode the
  /// head may see only a tail of the positions (ending with the last one).
  LMOutput nextTokenLogits(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                           const std::optional<LMOutputState>& state) override;
  /// A MambaCache per delta-net layer, an attention cache per full-attention layer.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  std::vector<std::string> excludedCheckpointNamespaces() const override;
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  /// `sanitize` on weights whose decoder names sit under `prefix` (a wrapper's "language_model."),
  /// the head decided as sanitizeOutputHead does, warning in `model`'s name.
  tensor::nn::ArrayMap sanitizeUnder(tensor::nn::ArrayMap weights, const std::string& prefix,
                                     const std::string& model) const;
  std::optional<ToolCallFormat> toolCallFormat() const override;
  std::optional<ReasoningConfig> reasoningConfig() const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }
  int64_t maximumNativeTargetCacheRewind() const override { return 1; }
  /// Every delta-net layer merges its input projections (in layer order; the first error stops
  /// and propagates); the compiled traces are dropped so they pick the merged projections up.
  void prepareInference() override;

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Qwen35TextModelInner> model;
  Qwen35TextConfiguration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings

private:
  LMOutput forwardWithState(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                            const std::optional<LMOutputState>& state, bool lastTokenOnly);
};

/// The keys and values of the full-attention layer at `fullAttentionIndex` under
/// "full_attention", when the list holds that layer's cache and its state is exactly (keys,
/// values); an empty map otherwise.
MTPSharedKV qwen35SharedKVState(const std::vector<KVCachePtr>* cache, std::optional<int64_t> fullAttentionIndex);
/// {"full_attention": that cache's offset} when the list holds the layer's cache; else nothing.
std::optional<std::map<std::string, int64_t>> qwen35SharedKVOffsets(const std::vector<KVCachePtr>* cache,
                                                                   std::optional<int64_t> fullAttentionIndex);
/// Writes the drafter's inputs into `state`: the final-normed hidden states of every position,
/// the shared keys and values of the first full-attention layer, their offsets (cleared when
/// unknown) and source index (an empty map without a full-attention layer).
void qwen35PublishDrafterState(LMOutputState& state, const tensor::Array& hidden, const std::vector<KVCachePtr>* cache,
                               std::optional<int64_t> fullAttentionIndex);

/// The checkpoint preparation of the text decoder (the head left as it is): MTP namespaces dropped,
/// convolution kernels [channels, 1, K] moved to [channels, K, 1] and, for such unconverted
/// checkpoints, the offset-stored norm weights shifted by 1.
tensor::nn::ArrayMap qwen35SanitizeTextWeights(tensor::nn::ArrayMap weights);
/// Whether some convolution kernel has more than one tap, so that its layout tells a published
/// checkpoint from a converted one.
bool qwen35KernelsShowLayout(const tensor::nn::ArrayMap& weights);
/// The norm weights a published checkpoint stores as offsets from 1 (".input_layernorm",
/// ".post_attention_layernorm", "model.norm", ".q_norm", ".k_norm"; never the delta nets' gated
/// norm), shifted by 1 and kept in float32.
tensor::nn::ArrayMap qwen35ShiftOffsetNorms(tensor::nn::ArrayMap weights);
/// Whether the file was written by a converter ("format" "mlx"), with its norms already scales.
bool qwen35ConvertedFile(const ModelCheckpoint& checkpoint);
/// Sanitized weights of `source` whose kernels cannot tell the layout (one tap, or no delta-net
/// layer): shifted as published unless the file was written by a converter ("format" "mlx").
tensor::nn::ArrayMap qwen35PublishedNorms(tensor::nn::ArrayMap sanitized, const ModelCheckpoint& source);

/// The wrapper record of "qwen3_5" / "qwen3_8" checkpoints: the outer model type and the text
/// configuration under "text_config" (or, without it, the whole file).
struct Qwen35Configuration {
  std::string modelType;
  Qwen35TextConfiguration textConfig;

  static Qwen35Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// The text decoder under the child "language_model"; every model operation is delegated.
class Qwen35Model : public LLMModel, public KVCacheDimensionProvider, public SpeculativeCacheRewindModel {
public:
  explicit Qwen35Model(const Qwen35Configuration& configuration);
  const char* kind() const override { return "Qwen35Model"; }

  const Qwen35TextConfiguration& configuration() const { return languageModel->configuration; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const {
    return (*languageModel)(ids, cache);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override {
    return languageModel->forward(input, caches);
  }
  using LanguageModel::forward;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                   const std::optional<LMOutputState>& state) override {
    return languageModel->forward(input, caches, state);
  }
  LMOutput nextTokenLogits(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                           const std::optional<LMOutputState>& state) override {
    return languageModel->nextTokenLogits(input, caches, state);
  }
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override {
    return languageModel->newCache(parameters);
  }
  std::vector<std::string> excludedCheckpointNamespaces() const override {
    return languageModel->excludedCheckpointNamespaces();
  }
  /// Published names mapped to "language_model.model..." / "language_model.lm_head", then the
  /// most derived `sanitize`.
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return languageModel->toolCallFormat(); }
  std::optional<ReasoningConfig> reasoningConfig() const override { return languageModel->reasoningConfig(); }
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }
  int64_t maximumNativeTargetCacheRewind() const override {
    return languageModel->maximumNativeTargetCacheRewind();
  }
  void prepareInference() override { languageModel->prepareInference(); }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Qwen35TextModel> languageModel;

protected:
  /// The weights under the wrapper's names (idempotent on names already wrapped).
  tensor::nn::ArrayMap wrappedNames(tensor::nn::ArrayMap weights) const;
};

} // namespace pellucor
