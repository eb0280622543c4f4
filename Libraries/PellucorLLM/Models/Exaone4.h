#pragma once
// The Exaone 4 decoder ("exaone4"): blocks without an input norm whose attention and MLP outputs
// are normed before they join the residual stream, per-head RMS norms on queries and keys, and
// a repeating pattern of local (sliding-window, rotary) and global (no rotary) layers; local
// layers get bounded sliding-window caches.
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/DenseAttention.h"
#include "PellucorLLM/Models/Llama.h"
#include "Tensor/nn/Embedding.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct Exaone4Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  float ropeTheta = 10000.0f;
  int64_t headDim = 0;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  std::optional<RoPEScalingConfig> ropeScaling;
  std::optional<int64_t> slidingWindow;
  /// Text, or a period p written as p − 1 "L"s and a "G" (every p-th block global).
  std::optional<std::string> slidingWindowPattern;
  /// "sliding_attention" or "full_attention" per block; when given it decides over the pattern.
  std::optional<std::vector<std::string>> layerTypes;

  /// Whether block i is a local (sliding-window) block: only with a window; then by
  /// "layer_types" when given, else by whether the pattern's character at i modulo its length
  /// (in characters) is exactly "L"; without either, no block is local.
  bool isLocalBlock(int64_t block) const;
  /// Whether block i rotates its queries and keys: every block without a window or without a
  /// layer pattern, else the local ones only (as the published model reads the configuration).
  bool rotatesBlock(int64_t block) const {
    return !slidingWindow || (!layerTypes && !slidingWindowPattern) || isLocalBlock(block);
  }

  static Exaone4Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

using Exaone4Attention = DenseAttention;
using Exaone4MLP = LlamaMLP;

class Exaone4TransformerBlock : public tensor::nn::Module {
public:
  Exaone4TransformerBlock(const Exaone4Configuration& args, int64_t block, const RotaryLayerPtr& rope);
  const char* kind() const override { return "Exaone4TransformerBlock"; }
  /// h = x + norm(attention(x)); out = h + norm(mlp(h)).
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<Exaone4Attention> attention;
  std::shared_ptr<Exaone4MLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> postAttentionLayerNorm, postFeedforwardLayerNorm;
  bool isLocal;
  bool useRope;
};

class Exaone4ModelInner : public tensor::nn::Module {
public:
  explicit Exaone4ModelInner(const Exaone4Configuration& args);
  const char* kind() const override { return "Exaone4ModelInner"; }
  /// Windowed blocks (local with a window) and full-attention blocks each take their mask from
  /// the first cache of their own kind.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Exaone4TransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::optional<int64_t> slidingWindow;

  /// Whether block i attends over a sliding window.
  bool isWindowed(size_t block) const { return slidingWindow && layers[block]->isLocal; }
};

class Exaone4Model : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit Exaone4Model(Exaone4Configuration configuration);
  const char* kind() const override { return "Exaone4Model"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// The head as sanitizeOutputHead decides it; nothing else is dropped.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  /// Sliding-window caches for local blocks when the configuration has a window, full
  /// attention caches for the rest.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Exaone4ModelInner> model;
  Exaone4Configuration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
