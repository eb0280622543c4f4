#pragma once
// The Gemma 3n text decoder ("gemma3n"): several parallel hidden-state streams of which one, the
// active stream, runs through each layer and corrects the others (AltUp); a low-rank residual
// branch (Laurel); a per-layer input vector from a second embedding table; the top layers
// reusing the keys and values of the last earlier layer of their kind; feed-forward blocks that
// keep only the upper tail of their gate activations in some layers; soft-capped logits through
// the tied embedding table. Every norm scales by its stored weight.
#include "PellucorCommon/KVCache/AttentionUtils.h"
#include "PellucorCommon/Loading/IntOrIntArray.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellucor {

struct Gemma3nTextConfiguration {
  std::string modelType = "gemma3n";
  int64_t hiddenSize = 512;
  int64_t numHiddenLayers = 4;
  IntOrIntArray intermediateSize = IntOrIntArray(std::vector<int64_t>{8192, 8192, 8192, 8192});
  int64_t numAttentionHeads = 8;
  int64_t headDim = 64;
  float rmsNormEps = 1e-6f;
  int64_t vocabSize = 262400;
  int64_t numKeyValueHeads = 2;
  int64_t numKvSharedLayers = 0;
  std::optional<float> queryPreAttnScalar; // carried only
  int64_t vocabSizePerLayerInput = 262144;
  int64_t slidingWindow = 512;
  int64_t maxPositionEmbeddings = 32768; // carried only
  float ropeLocalBaseFreq = 10000.0f;
  float ropeTheta = 1000000.0f;
  float finalLogitSoftcapping = 30.0f;
  std::optional<std::vector<std::string>> layerTypes =
      std::vector<std::string>{"sliding_attention", "sliding_attention", "sliding_attention", "full_attention"};
  std::optional<std::vector<float>> activationSparsityPattern = std::vector<float>{0.95f, 0.95f, 0.0f, 0.0f};
  int64_t hiddenSizePerLayerInput = 256;
  int64_t altupNumInputs = 4;
  /// Kept and written back; it bounds the coefficients while training, so inference ignores it.
  std::optional<float> altupCoefClip = 120.0f;
  bool altupCorrectScale = true;
  int64_t altupActiveIdx = 0;
  int64_t laurelRank = 64;
  /// The full-attention layers' rotary scaling: "rope_scaling", else the "full_attention" entry
  /// of transformers 5's per-kind "rope_parameters", as the published configuration applies them.
  std::optional<RoPEScalingConfig> ropeScaling;
  std::optional<int64_t> slidingWindowPattern;                   // carried only

  /// One kind per layer: "layer_types" (or all "full_attention" when null), with
  /// "global_attention" read as "full_attention".
  std::vector<std::string> attentionLayerTypes() const;
  /// Layer i's feed-forward sparsity: its "activation_sparsity_pattern" entry; without the key,
  /// as the published configuration fills it in, 0.95 in the first ten layers of a stack of more
  /// than ten and 0 elsewhere.
  float activationSparsity(int64_t layer) const;
  /// The sliding layers' window: "sliding_window", or 4096 when that is not positive.
  int64_t effectiveSlidingWindow() const { return slidingWindow > 0 ? slidingWindow : 4096; }

  /// Reads "text_config" when present, else the top level. Absent keys take the published text
  /// configuration's defaults; the rotary bases may also come from a "rope_parameters" map per
  /// attention kind.
  static Gemma3nTextConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The limits the model is built within, refused with ModelFactoryError::invalidConfiguration.
  void validateModelConfiguration() const;
};

/// The keys and values a source layer attended over and the rotary offset it used, handed to
/// the shared layers of its kind.
struct Gemma3nSharedKV {
  AttentionKVState attention;
  std::optional<RoPEOffset> positionOffset;
};

/// An explicit mask array wider than `keySequenceLength` keys cut to its first columns; every
/// other mask unchanged.
MaskMode gemma3nAdjustedAttentionMask(const MaskMode& mask, int64_t keySequenceLength);

class RMSNoScale : public tensor::nn::Module {
public:
  explicit RMSNoScale(float eps) : eps(eps) {}
  const char* kind() const override { return "RMSNoScale"; }
  tensor::Array operator()(const tensor::Array& x) const;
  float eps;
};

class Gemma3nAttention : public tensor::nn::Module {
public:
  Gemma3nAttention(const Gemma3nTextConfiguration& config, int64_t layerIdx);
  const char* kind() const override { return "Gemma3nAttention"; }
  /// x [B, L, hidden] → ([B, L, hidden], the record for the shared layers). A shared layer
  /// attends over the given record and must get no cache.
  std::pair<tensor::Array, Gemma3nSharedKV> forward(const tensor::Array& x, const MaskMode& mask, KVCache* cache,
                                                    const std::optional<Gemma3nSharedKV>& sharedKV) const;
  bool isSliding;
  int64_t numHeads, numKVHeads, headDim, layerIdx;
  float scale = 1.0f;
  bool isKvSharedLayer;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<RMSNoScale> vNorm;
  RotaryLayerPtr rope;
};

class Gemma3nMLP : public tensor::nn::Module {
public:
  Gemma3nMLP(const Gemma3nTextConfiguration& config, int64_t layerIdx);
  const char* kind() const override { return "Gemma3nMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
  int64_t intermediateSize;
  float activationSparsity;
  std::optional<tensor::Array> stdMultiplier;
};

class Gemma3nAltUp : public tensor::nn::Module {
public:
  explicit Gemma3nAltUp(const Gemma3nTextConfiguration& config);
  const char* kind() const override { return "Gemma3nAltUp"; }
  tensor::Array computeRouterModalities(const tensor::Array& x) const;
  /// Streams [N, B, L, H] → predicted streams.
  tensor::Array predict(const tensor::Array& x) const;
  /// Predicted streams and the active stream after the layer → corrected streams.
  tensor::Array correct(const tensor::Array& predictions, const tensor::Array& activated) const;
  tensor::Array scaleCorrectOutput(const tensor::Array& x) const;
  tensor::Array correctOutputScale;
  std::shared_ptr<tensor::nn::Linear> correctionCoefs, predictionCoefs, modalityRouter;
  std::shared_ptr<tensor::nn::RMSNorm> routerNorm;
  float routerInputScale;
  int64_t numInputs, activeIdx;
};

class Gemma3nTextLaurelBlock : public tensor::nn::Module {
public:
  explicit Gemma3nTextLaurelBlock(const Gemma3nTextConfiguration& config);
  const char* kind() const override { return "Gemma3nTextLaurelBlock"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> linearLeft, linearRight;
  std::shared_ptr<tensor::nn::RMSNorm> postLaurelNorm;
};

class Gemma3nDecoderLayer : public tensor::nn::Module {
public:
  Gemma3nDecoderLayer(const Gemma3nTextConfiguration& config, int64_t layerIdx);
  const char* kind() const override { return "Gemma3nDecoderLayer"; }
  /// Streams [N, B, L, H] → (new streams, this layer's attention record).
  std::pair<tensor::Array, Gemma3nSharedKV> forward(const tensor::Array& x, const MaskMode& mask, KVCache* cache,
                                                    const tensor::Array& perLayerInput,
                                                    const std::optional<Gemma3nSharedKV>& sharedKV) const;
  std::shared_ptr<Gemma3nAttention> selfAttn;
  std::shared_ptr<Gemma3nMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm, preFeedforwardLayerNorm,
      postFeedforwardLayerNorm, postPerLayerInputNorm;
  std::shared_ptr<Gemma3nAltUp> altup;
  std::shared_ptr<Gemma3nTextLaurelBlock> laurel;
  std::shared_ptr<tensor::nn::Linear> perLayerInputGate, perLayerProjection;
  int64_t layerIdx, activeIdx;
  bool correctScale;
};

/// Token embeddings times √`width` as the published model scales them: the root rounded to
/// float32 and then to the embeddings' type, and the product taken in that type (in bfloat16,
/// √2048 is 45.25).
tensor::Array gemma3nScaledEmbeddings(const tensor::Array& embeddings, int64_t width);

class Gemma3nLanguageModel : public tensor::nn::Module {
public:
  explicit Gemma3nLanguageModel(const Gemma3nTextConfiguration& config);
  const char* kind() const override { return "Gemma3nLanguageModel"; }
  /// Token ids [B, L] → soft-capped logits [B, L, vocab]. The cache list holds one entry per
  /// source layer; without a mask each kind's mask comes from its first layer's cache.
  tensor::Array operator()(const std::optional<tensor::Array>& inputs, const std::optional<tensor::Array>& inputsEmbeds,
                           const std::optional<MaskMode>& mask, const std::vector<KVCachePtr>* cache,
                           const std::optional<tensor::Array>& perLayerInputs = std::nullopt) const;
  /// ids [B, L] → [B, L, layers, hpl]; ids outside the per-layer vocabulary read row 0.
  tensor::Array getPerLayerInputs(const tensor::Array& ids) const;
  tensor::Array projectPerLayerInputs(const tensor::Array& h, const std::optional<tensor::Array>& perLayerInputs) const;
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const;

  Gemma3nTextConfiguration config;
  std::vector<std::string> layerKinds;
  std::shared_ptr<tensor::nn::Embedding> embedTokens, embedTokensPerLayer;
  std::vector<std::shared_ptr<Gemma3nDecoderLayer>> layers;
  std::shared_ptr<tensor::nn::Linear> perLayerModelProjection;
  std::shared_ptr<tensor::nn::RMSNorm> perLayerProjectionNorm, norm;
  std::vector<std::shared_ptr<tensor::nn::Linear>> altupProjections, altupUnembedProjections;
  int64_t firstKvSharedLayerIdx;
  std::optional<int64_t> firstSlidingIdx, firstFullIdx;
  std::vector<int64_t> layerIdxToCacheIdx;
  std::set<int64_t> kvSharingSources;
  float perLayerProjectionScale;
};

class Gemma3nTextModel : public LLMModel, public KVCacheDimensionProvider {
public:
  /// Checks the configuration's limits first.
  explicit Gemma3nTextModel(Gemma3nTextConfiguration configuration);
  const char* kind() const override { return "Gemma3nTextModel"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// One cache per source layer; shared layers get none.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  /// The prompt goes back whole: the generation loop runs it (an empty prompt prints a warning).
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>& state,
                        const PrefillParameters& prefill) override;
  using LLMModel::prepare;
  /// "model.language_model…" names into this tree, the key/value tensors of shared layers
  /// dropped, oversized vocabulary tables trimmed; tensors of the other towers of a multimodal
  /// checkpoint (outside "language_model") and a stored output head (the head is tied) are dropped.
  ModelCheckpoint prepareCheckpoint(ModelCheckpoint checkpoint) const override;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  std::shared_ptr<Gemma3nLanguageModel> languageModel;
  Gemma3nTextConfiguration config;
  std::string modelType;
  std::vector<int64_t> kvHeadCounts;
};

} // namespace pellucor
