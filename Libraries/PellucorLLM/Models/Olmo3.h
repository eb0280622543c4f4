#pragma once
// The OLMo 3 decoder ("olmo3"): OLMo 2's post-norm blocks with whole-projection query and key
// norms, where each layer is full attention (scaled rotary embedding, whole context) or sliding
// attention (plain rotary embedding, the last `sliding_window` positions, a bounded cache).
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/ConfigurationReader.h"
#include "PellucorLLM/Models/Llama.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct Olmo3Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t slidingWindow = 0;
  float ropeTheta = 500000.0f; // the published configuration's default
  /// The sliding layers' own base, from a "rope_parameters" map with a table per attention kind;
  /// absent, they rotate with ropeTheta.
  std::optional<float> slidingRopeTheta;
  /// The sliding layers' scaling, from their own table in such a map when its type is not
  /// "default" (transformers builds each kind's rotation from its own table); absent, they rotate
  /// plainly.
  std::optional<RoPEScalingConfig> slidingRopeScaling;
  bool attentionBias = false;
  std::vector<std::string> layerTypes;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";

  /// Width of one head: "head_dim", else hiddenSize / attentionHeads.
  int64_t headWidth() const { return headDimensions ? *headDimensions : hiddenSize / attentionHeads; }
  /// Layer i is full attention when its type is exactly "full_attention"; any other is sliding.
  bool isFullAttention(size_t layer) const { return layerTypes[layer] == "full_attention"; }
  float slidingTheta() const { return slidingRopeTheta.value_or(ropeTheta); }
  /// Without "layer_types": every fourth layer (3, 7, 11, ...) is full attention.
  static std::vector<std::string> defaultLayerTypes(int64_t layers);

  /// Decodes "config.json"; throws DecodingError for missing or mistyped keys and for sizes the
  /// model cannot be built with, ModelFactoryError for a rotary map the factory refuses.
  static Olmo3Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The size, layer-type and rotary checks of `decode`, for configurations made in code.
  void check() const;
};

class Olmo3Attention : public tensor::nn::Module {
public:
  Olmo3Attention(const Olmo3Configuration& args, int64_t layerIdx);
  const char* kind() const override { return "Olmo3Attention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t layerIdx, nHeads, nKVHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
  RotaryLayerPtr rope;
};

class Olmo3TransformerBlock : public tensor::nn::Module {
public:
  Olmo3TransformerBlock(const Olmo3Configuration& args, int64_t layerIdx);
  const char* kind() const override { return "Olmo3TransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<Olmo3Attention> attention;
  std::shared_ptr<LlamaMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> postAttentionLayerNorm, postFeedforwardLayerNorm;
};

class Olmo3ModelInner : public tensor::nn::Module {
public:
  explicit Olmo3ModelInner(const Olmo3Configuration& args);
  const char* kind() const override { return "Olmo3ModelInner"; }
  /// Final-normed hidden states [B, L, hidden]; `cache` holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Olmo3TransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  int64_t slidingWindow;
  std::vector<std::string> layerTypes; // one per block
  size_t swaIdx = 0;                   // first sliding layer (0 when there is none)
  size_t gaIdx = 0;                    // first full-attention layer (0 when there is none)
  decoderconfig::SlidingLayers sliding; // the windowed layers: every kind but "full_attention"
};

class Olmo3Model : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit Olmo3Model(Olmo3Configuration configuration);
  const char* kind() const override { return "Olmo3Model"; }

  /// ids [B, L] → logits [B, L, vocabularySize]; `cache`, when given, holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops stored rotary frequencies; the head as sanitizeOutputHead decides it.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  /// An ordinary cache for each full-attention layer, a window-bounded rotating one for the rest.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Olmo3ModelInner> model;
  Olmo3Configuration args;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
