#pragma once
// The Llama decoder ("llama", "mistral"): token embedding, pre-norm blocks of grouped-query
// attention with rotary positions and a gated SiLU MLP, a final RMS norm and a linear or tied
// output head. Child names are the checkpoint keys.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/RoPE.h"
#include "Tensor/Primitive.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct LlamaConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = true;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  bool attentionBias = false;
  bool mlpBias = false;
  std::optional<std::string> modelType;
  /// Whether "config.json" names "tie_word_embeddings". Without the key the published model
  /// leaves the head untied, so the checkpoint decides (LlamaModel::sanitize); not written back.
  bool tieStated = true;
  /// "mistral" only: every layer attends to this many most recent positions (none: all of them).
  std::optional<int64_t> slidingWindow;

  /// Width of one head: "head_dim", else hiddenSize / attentionHeads.
  int64_t headWidth() const { return headDimensions ? *headDimensions : hiddenSize / attentionHeads; }

  /// Decodes "config.json"; throws DecodingError for missing or mistyped keys, a refused
  /// "rope_scaling" or sizes the model cannot be built with.
  static LlamaConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class LlamaAttention : public tensor::nn::Module {
public:
  explicit LlamaAttention(const LlamaConfiguration& args);
  const char* kind() const override { return "LlamaAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t heads, kvHeads;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wq, wk, wv, wo;
  RotaryLayerPtr rope;
};

class LlamaMLP : public tensor::nn::Module {
public:
  LlamaMLP(int64_t dims, int64_t hidden, bool bias);
  const char* kind() const override { return "LlamaMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gate, down, up;
  /// The gate's activation; empty: SiLU, fused with the gate's and the up projection's products.
  std::function<tensor::Array(const tensor::Array&)> gateActivation;
};

/// A 16-bit model quantized keeps its activations in float32 between its products (rounded to 16
/// bits after each operation they moved the model's answers): the embedding's rows come in
/// float32 (widenedResidual), and the norms, the products' outputs, the attention and the MLP's
/// hidden values stay in float32 while a WideActivations lives; the products round their input as
/// they round 16-bit input, and the cache keeps 16 bits, in float16 (tn::sixteenBitCacheRows).
tensor::Array widenedResidual(const tensor::nn::Embedding& table, const tensor::Array& ids);

/// The scope of a forward pass of a model whose token table is `table`: a SixteenBitModel of the
/// table's scale type when it is a 16-bit model quantized (tensor::nn::sixteenBitScaleType), else
/// nothing.
class WideActivations {
public:
  explicit WideActivations(const tensor::nn::Embedding& table);

private:
  std::optional<tensor::SixteenBitModel> scope_;
};

class LlamaTransformerBlock : public tensor::nn::Module {
public:
  explicit LlamaTransformerBlock(const LlamaConfiguration& args);
  const char* kind() const override { return "LlamaTransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<LlamaAttention> attention;
  std::shared_ptr<LlamaMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class LlamaModelInner : public tensor::nn::Module {
public:
  explicit LlamaModelInner(const LlamaConfiguration& args);
  const char* kind() const override { return "LlamaModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<LlamaTransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::optional<int64_t> slidingWindow;
};

class LlamaModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit LlamaModel(LlamaConfiguration configuration);
  const char* kind() const override { return "LlamaModel"; }

  /// ids [B, L] → logits [B, L, vocabularySize]; `cache` holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops rotary inverse frequencies; the head as sanitizeOutputHead decides it. A checkpoint that
  /// brings a head of its own (not a copy of the embedding) runs with it, with a warning when the
  /// configuration says the head is tied.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  /// `llama3` for Llama checkpoints that use that format, none otherwise.
  std::optional<ToolCallFormat> toolCallFormat() const override;
  /// The default generator when the tokenizer's chat template accepts a system message, else
  /// one that leaves system messages out. Decided afresh on every call.
  std::shared_ptr<const MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }
  /// Windowed caches for a Mistral configuration with a sliding window; the default otherwise.
  std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override;

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<LlamaModelInner> model;
  LlamaConfiguration configuration;
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings

protected:
  bool readsLastTokenAsStep() const override { return true; }
};

} // namespace pellucor
