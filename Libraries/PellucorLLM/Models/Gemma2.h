#pragma once
// The Gemma 2 decoder ("gemma2"): the Gemma skeleton with four norms per block, an attention
// computed step by step so that its scores can be soft-capped before masking, a scale taken from
// query_pre_attn_scalar, soft-capped logits, and sliding-window attention in every other layer.
#include "PellucorLLM/Models/Gemma.h"

namespace pellucor {

struct Gemma2Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t headDimensions = 0;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  float attnLogitSoftcapping = 50.0f;  // 0: no cap (the file wrote null)
  float finalLogitSoftcapping = 30.0f; // 0: no cap (the file wrote null)
  float queryPreAttnScalar = 256.0f;
  std::optional<bool> storedTieWordEmbeddings;
  /// "sliding_window" (4096 when absent; null: no layer is windowed) and "layer_types" (when
  /// absent the even layers slide), each written back only when the file had it.
  std::optional<int64_t> slidingWindow = 4096;
  bool storedSlidingWindow = false;
  std::optional<std::vector<std::string>> layerTypes;
  /// The feed-forward GELU in its tanh form ("hidden_activation" "gelu_pytorch_tanh", the
  /// default), or the exact one for "gelu".
  bool tanhGelu = true;

  bool tieWordEmbeddings() const { return storedTieWordEmbeddings.value_or(true); }
  /// Whether layer i attends to the last `slidingWindow` positions only.
  bool isSliding(int64_t layer) const;

  /// Every key is required but the two rotary settings, "tie_word_embeddings" and the window
  /// keys (a cap may be null: no cap); zero soft caps, unknown layer kinds and sizes the model
  /// cannot be built with are refused with ModelFactoryError::invalidConfiguration.
  static Gemma2Configuration decode(const nlohmann::json& json);
  /// All thirteen keys, the rotary defaults written out; "tie_word_embeddings" and the window
  /// keys only when the file had them.
  nlohmann::json encode() const;
};

class Gemma2Attention : public tensor::nn::Module {
public:
  explicit Gemma2Attention(const Gemma2Configuration& args);
  const char* kind() const override { return "Gemma2Attention"; }
  /// x [B, L, hidden] → [B, L, hidden]. Scores are soft-capped, then masked, then normalised at
  /// full precision. A quantized cache is read back dequantized.
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  float scale, logitSoftCap;
  int64_t headDim, nHeads, nKVHeads;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  RotaryLayerPtr rope;
};

using Gemma2MLP = gemma::MLP;

class Gemma2TransformerBlock : public tensor::nn::Module {
public:
  explicit Gemma2TransformerBlock(const Gemma2Configuration& args);
  const char* kind() const override { return "Gemma2TransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<Gemma2Attention> attention;
  std::shared_ptr<Gemma2MLP> mlp;
  std::shared_ptr<gemma::RMSNorm> inputLayerNorm, preFeedforwardLayerNorm, postFeedforwardLayerNorm,
      postAttentionLayerNorm;
};

class Gemma2ModelInner : public tensor::nn::Module {
public:
  explicit Gemma2ModelInner(const Gemma2Configuration& args);
  const char* kind() const override { return "Gemma2ModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  /// The decoder over embeddings [B, L, hidden] as the table gives them (scaled here). `mask`, when
  /// given, is every layer's, windowed ones too (a prefix that attends both ways); otherwise the
  /// causal masks, windowed in the sliding layers.
  tensor::Array fromEmbeddings(const tensor::Array& embeddings, const std::vector<KVCachePtr>* cache,
                               const std::optional<MaskMode>& mask = std::nullopt) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Gemma2TransformerBlock>> layers;
  std::shared_ptr<gemma::RMSNorm> norm;
  int64_t hiddenSize;
  std::optional<int64_t> slidingWindow;
  std::vector<bool> sliding;
};

class Gemma2Model : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit Gemma2Model(Gemma2Configuration configuration);
  const char* kind() const override { return "Gemma2Model"; }

  /// ids [B, L] → soft-capped logits [B, L, vocabularySize] through the output head.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Rotary tables some exporters save are dropped, and so is an "lm_head" copy of the embedding
  /// of a tied model; a head of the checkpoint's own is used (gemma::OutputHead).
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::shared_ptr<const MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Gemma2ModelInner> model;
  float logitSoftCap;
  Gemma2Configuration configuration;
  // The checkpoint decides whether the head is the embedding, so `sanitize` may build it.
  mutable gemma::OutputHead head;
};

} // namespace pellucor
