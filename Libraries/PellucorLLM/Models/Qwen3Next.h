#pragma once
// The Qwen3-Next decoder ("qwen3_next"): every full_attention_interval-th layer (or those
// "layer_types" names) is gated full attention, the others a gated delta net whose inputs come from two projections grouped by key
// head ("in_proj_qkvz", "in_proj_ba"). Feed-forward blocks are softmax-routed experts with a
// sigmoid-gated shared expert, or dense gated MLPs on the layers "mlp_only_layers" and
// "decoder_sparse_step" leave dense. Shares its layers' arithmetic with the Qwen 3.5 decoder.
#include "PellucorCommon/CompiledDecodeSegment.h"
#include "PellucorLLM/Models/Qwen35.h"

#include <memory>

namespace pellucor {

struct Qwen3NextConfiguration {
  std::string modelType = "qwen3_next";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t linearNumValueHeads = 0;
  int64_t linearNumKeyHeads = 0;
  int64_t linearKeyHeadDim = 0;
  int64_t linearValueHeadDim = 0;
  int64_t linearConvKernelDim = 0;
  int64_t numExperts = 0;
  int64_t numExpertsPerTok = 0;
  int64_t decoderSparseStep = 0;
  int64_t sharedExpertIntermediateSize = 0;
  std::vector<int64_t> mlpOnlyLayers;
  int64_t moeIntermediateSize = 0;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 10000.0f;
  float partialRotaryFactor = 0.25f;
  int64_t maxPositionEmbeddings = 32768;
  bool normTopkProb = true;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;
  std::optional<int64_t> headDim;
  std::optional<RoPEScalingConfig> ropeScaling;
  int64_t fullAttentionInterval = 4;
  /// "layer_types", as transformers writes it: when present it decides each layer's kind.
  std::optional<std::vector<std::string>> layerTypes;

  /// DecodingError for a missing or mistyped key.
  static Qwen3NextConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The limits the decoder needs; ModelFactoryError::invalidConfiguration naming the key.
  void validateSizes() const;
  /// The rotary map's check, as the factory runs it before building the model.
  void validateModelConfiguration() const;
  /// The same sizes as a Qwen 3.5 text record (the layers' shared arithmetic reads it).
  Qwen35TextConfiguration asQwen35() const;
  /// Each layer's kind: "layer_types" when given, else every full_attention_interval-th layer
  /// attends. ModelFactoryError::invalidConfiguration for a list of the wrong length or kind.
  std::vector<std::string> resolvedLayerTypes() const;
  /// Whether layer i carries the expert block.
  bool isSparseLayer(int64_t i) const;
};

class Qwen3NextGatedDeltaNet : public GatedDeltaMixerCore {
public:
  explicit Qwen3NextGatedDeltaNet(const Qwen3NextConfiguration& configuration);
  const char* kind() const override { return "Qwen3NextGatedDeltaNet"; }
  struct Streams {
    tensor::Array q, k, v, z, b, a;
  };
  /// Ungroups the key-head-grouped projections: per key head q, k, the v of its r value heads,
  /// their z; and r b-values then r a-values.
  Streams fixQueryKeyValueOrdering(const tensor::Array& mixedQKVZ, const tensor::Array& mixedBA) const;
  Qwen35DeltaNetResult forward(const tensor::Array& x, const tensor::Array& convState,
                               const std::optional<tensor::Array>& recState,
                               const std::optional<tensor::Array>& mask = std::nullopt) const;
  /// One position (the fused decode kernel where it applies).
  Qwen35DeltaNetResult decodeForward(const tensor::Array& x, const tensor::Array& convState,
                                     const tensor::Array& recState) const;

  std::shared_ptr<tensor::nn::Linear> inProjQKVZ, inProjBA;
};

class Qwen3NextDecoderLayer : public tensor::nn::Module {
public:
  Qwen3NextDecoderLayer(const Qwen3NextConfiguration& configuration, int64_t layerIdx);
  const char* kind() const override { return "Qwen3NextDecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& attentionMask,
                           const std::optional<tensor::Array>& ssmMask, KVCache* cache) const;
  /// One token through a delta-net layer: (h, conv state, recurrent state).
  std::vector<tensor::Array> linearLayerBody(const tensor::Array& x, const tensor::Array& convState,
                                             const tensor::Array& recState) const;
  /// The second half of an attention layer: gated output projection, residual and feed-forward.
  tensor::Array attentionPostBody(const tensor::Array& x, const tensor::Array& attention,
                                  const tensor::Array& gate) const;
  /// The feed-forward block as a trace records it (the expert block uncompiled).
  tensor::Array feedForwardBody(const tensor::Array& x) const;

  bool isLinear;
  std::shared_ptr<Qwen35Attention> selfAttn;
  std::shared_ptr<Qwen3NextGatedDeltaNet> linearAttn;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
  std::shared_ptr<Qwen3NextMLP> denseMLP;
  std::shared_ptr<Qwen35SparseMoeBlock> sparseMLP;
};

class Qwen3NextModelInner : public tensor::nn::Module {
public:
  explicit Qwen3NextModelInner(const Qwen3NextConfiguration& configuration);
  const char* kind() const override { return "Qwen3NextModelInner"; }
  /// The normed hidden states. With `useCompiledDecode`, a one-token step over caches that allow
  /// it runs the compiled segments (float16 activations, plain attention caches, delta-net states
  /// present, no padding); every other call takes the general path, with the same results.
  tensor::Array forward(const tensor::Array& inputs, const std::vector<KVCachePtr>* cache, bool useCompiledDecode) const;
  tensor::Array operator()(const tensor::Array& inputs, const std::vector<KVCachePtr>* cache) const {
    return forward(inputs, cache, true);
  }

  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Qwen3NextDecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  /// The first delta-net and the first attention layer (their caches give the masks); −1 for none.
  int64_t ssmIdx = 0, faIdx = 0;
  /// The stack cut at every attention layer, and one compiled trace per cut.
  std::vector<CompiledDecodeSegment> decodeSegments;
  std::unique_ptr<CompiledDecodeSegmentCache<Qwen3NextModelInner>> compiledSegments;

private:
  std::vector<tensor::Array> segmentBody(int s, const std::vector<tensor::Array>& inputs) const;
  std::optional<tensor::Array> decodeStep(const tensor::Array& h, const std::vector<KVCachePtr>& cache) const;
};

class Qwen3NextModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit Qwen3NextModel(Qwen3NextConfiguration configuration);
  const char* kind() const override { return "Qwen3NextModel"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const {
    return forward(ids, cache, true);
  }
  tensor::Array forward(const tensor::Array& ids, const std::vector<KVCachePtr>* cache, bool useCompiledDecode) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// A delta-net state cache per linear layer, a simple key/value cache per attention layer.
  std::vector<KVCachePtr> makeCache() const;
  /// The head as sanitizeOutputHead decides it, "mtp." tensors dropped; for a published checkpoint (per-expert tensors) the
  /// experts stacked into "switch_mlp", convolution kernels transposed and norms shifted by 1.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override;
  std::optional<ReasoningConfig> reasoningConfig() const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Qwen3NextModelInner> model;
  Qwen3NextConfiguration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
