#pragma once
// The LFM3 decoder core: a hybrid stack of gated short-convolution layers and gated attention
// layers (full or sliding-window, each kind with its own rotary settings), optional sandwich
// post-norms, a final norm stored as "embedding_norm", per-layer caches and the projection to
// vocabulary logits. The text model of the LLM zoo wraps it under the key "model".
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/KVCache/KVCacheParameters.h"
#include "PellucorCommon/Models/RoPE.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct LFM3Configuration {
  enum class LayerType { conv, fullAttention, slidingAttention };
  struct RopeParameters {
    std::string ropeType = "default";
    float ropeTheta = 0;
    float partialRotaryFactor = 1.0f;
  };

  std::string modelType = "lfm3";
  int64_t vocabularySize = 128000;
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t headDim = 0;
  int64_t intermediateSize = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float normEps = 1e-5f;
  bool convBias = false;
  int64_t convLCache = 7;
  std::vector<LayerType> layerTypes;
  int64_t slidingWindow = 256;
  bool useSandwichNorm = true;
  bool tieWordEmbeddings = true;
  /// The published model's attention switches: biases on the four projections, and the per-head
  /// output gate (without it there is no "gate_proj").
  bool attentionBias = false;
  bool useAttentionGate = true;
  std::map<std::string, RopeParameters> ropeParameters;
  /// The layer kinds as the file names them; an attention layer reads the rotary settings
  /// stored under its own name. Empty: the names of `layerTypes`.
  std::vector<std::string> layerTypeNames;

  static const char* rawName(LayerType type);
  /// Decodes and checks config.json; every refusal is a DecodingError naming its key.
  static LFM3Configuration decode(const nlohmann::json& json);
  /// The application's reading of the same file: the settings under "text_config" when that
  /// member is present; "conv" a convolution layer, "sliding_attention" a sliding-window
  /// attention layer and any other name a full-attention layer; rotary settings keyed by the
  /// layer's own name, each optional ("rope_theta" 10000; a share of the head only for the
  /// "proportional" type). Absent keys take the published model's defaults: "head_dim" 128,
  /// sandwich norms, its layer pattern and its rotary entries.
  static LFM3Configuration decodeInApp(const nlohmann::json& json);
  /// The primary keys in field order (an insertion-ordered object).
  nlohmann::ordered_json encode() const;
  /// The rotary settings of layer `index` (an attention layer).
  RopeParameters ropeParametersOfLayer(int64_t index) const;
};

class LFM3Attention : public tensor::nn::Module {
public:
  LFM3Attention(const LFM3Configuration& c, int64_t index);
  const char* kind() const override { return "LFM3Attention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t attentionHeads, kvHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj, gateProj;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
  RotaryLayerPtr rope;
};

class LFM3ShortConv : public tensor::nn::Module {
public:
  explicit LFM3ShortConv(const LFM3Configuration& c);
  const char* kind() const override { return "LFM3ShortConv"; }
  tensor::Array operator()(const tensor::Array& x, MambaCache* cache) const;
  int64_t hiddenSize, lCache;
  std::shared_ptr<tensor::nn::Conv1d> conv;
  std::shared_ptr<tensor::nn::Linear> inProj, outProj;
};

class LFM3MLP : public tensor::nn::Module {
public:
  LFM3MLP(int64_t dim, int64_t hidden);
  const char* kind() const override { return "LFM3MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> w1, w2, w3;
};

class LFM3DecoderLayer : public tensor::nn::Module {
public:
  LFM3DecoderLayer(const LFM3Configuration& c, int64_t index);
  const char* kind() const override { return "LFM3DecoderLayer"; }
  /// A cache of the wrong kind for the mixer is refused (std::invalid_argument).
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  LFM3Configuration::LayerType layerType;
  std::shared_ptr<LFM3Attention> attention;
  std::shared_ptr<LFM3ShortConv> conv;
  std::shared_ptr<LFM3MLP> feedForward;
  std::shared_ptr<tensor::nn::RMSNorm> operatorNorm, ffnNorm, postOperatorNorm, postFFNNorm;
};

struct LFM3AttentionMasks {
  std::optional<MaskMode> fullAttention;
  std::optional<MaskMode> slidingAttention;
};

class LFM3ModelInner : public tensor::nn::Module {
public:
  explicit LFM3ModelInner(LFM3Configuration configuration);
  const char* kind() const override { return "LFM3ModelInner"; }
  int64_t hiddenSize() const { return args.hiddenSize; }
  tensor::Array embed(const tensor::Array& tokens) const { return (*embedTokens)(tokens); }
  /// Token ids [B, L] → final-normed hidden states; `cache` holds one cache per layer.
  tensor::Array operator()(const tensor::Array& tokens, const std::vector<KVCachePtr>* cache,
                           const LFM3AttentionMasks& masks = {}) const;
  tensor::Array forwardEmbeddings(const tensor::Array& embeddings, const std::vector<KVCachePtr>* cache,
                                  const LFM3AttentionMasks& masks = {}) const;
  tensor::Array projectLogits(const tensor::Array& x, const tensor::nn::Linear* lmHead) const;
  std::vector<KVCachePtr> newCache(const std::optional<KVCacheParameters>& parameters) const;

  LFM3Configuration args;
  std::optional<int64_t> firstFullAttentionIdx, firstSlidingAttentionIdx;
  std::vector<std::shared_ptr<LFM3DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::shared_ptr<tensor::nn::RMSNorm> embeddingNorm;
};

} // namespace pellucor
