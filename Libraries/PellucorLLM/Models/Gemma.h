#pragma once
// The first Gemma decoder ("gemma"): pre-norm blocks of grouped-query attention with rotary
// positions and a gated GELU MLP (tanh form), RMS norms that scale by 1 + weight, embeddings scaled
// by √hidden_size and an output head tied to the embedding table. Also the pieces the later
// Gemma decoders share: the (1 + weight) RMS norm, the float16-safe residual add and the gated
// GELU MLP.
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/DenseAttention.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

class ConfigurationReader;

namespace gemma {

/// RMS norm over the last axis scaled by 1 + weight (key "weight", created as ones; a checkpoint
/// stores the offset from one), the sum taken in float32; the result keeps the input's dtype.
class RMSNorm : public tensor::nn::Module {
public:
  explicit RMSNorm(int64_t dimensions, float eps = 1e-6f);
  const char* kind() const override { return "GemmaRMSNorm"; }
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array weight;
  float eps;
};

/// a + b; float16 operands are added in float32, clipped to ±65504 and cast back, so the
/// residual stream of a float16 model saturates instead of overflowing to infinity.
tensor::Array clipResidual(const tensor::Array& a, const tensor::Array& b);

/// √hidden as a 32-bit float scalar; `roundToBFloat16` stores it as bfloat16 first (Gemma 3:
/// 1152 gives 34, not 33.94).
tensor::Array embeddingScale(int64_t hiddenSize, bool roundToBFloat16, tensor::Dtype dtype);

/// Refuses, under "layer_types", a list of layer kinds that does not give one "sliding_attention"
/// or "full_attention" entry to each of `layers` layers.
void requireLayerKinds(const ConfigurationReader& r, const std::vector<std::string>& kinds, int64_t layers);

/// The output head of the first two Gemma decoders: the embedding table, unless the
/// configuration unties it or the checkpoint brings a head of its own (sanitizeTiedHeadWeights).
/// The model registers `own` as its "lm_head" child, absent while the embedding serves.
class OutputHead {
public:
  OutputHead(bool tied, int64_t hiddenSize, int64_t vocabularySize);
  /// The rotary tables dropped and the head chosen; a checkpoint's own head is built then.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights, const std::string& model);
  /// Normed hidden states → logits, through `own` when there is one, else `table`.
  tensor::Array operator()(const tensor::nn::Embedding& table, const tensor::Array& h) const;
  std::shared_ptr<tensor::nn::Linear> own;

private:
  void build();
  bool tied_;
  int64_t hiddenSize_, vocabularySize_;
};

/// "down_proj"(gelu("gate_proj"(x)) · "up_proj"(x)), gelu exact or the tanh approximation.
class MLP : public tensor::nn::Module {
public:
  MLP(int64_t dimensions, int64_t hiddenDimensions, bool approximateGelu);
  const char* kind() const override { return "GemmaMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gate, down, up;
  bool approximateGelu;
};

} // namespace gemma

struct GemmaConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t headDimensions = 0;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<float> storedRopeTheta;
  std::optional<bool> storedRopeTraditional;
  std::optional<bool> storedTieWordEmbeddings;
  /// The feed-forward GELU in its tanh form, as the published Gemma runs it (its configuration's
  /// legacy "gelu" included), else the exact one.
  bool tanhGelu = true;

  float ropeTheta() const { return storedRopeTheta.value_or(10000.0f); }
  bool ropeTraditional() const { return storedRopeTraditional.value_or(false); }
  bool tieWordEmbeddings() const { return storedTieWordEmbeddings.value_or(true); }

  /// Every key is required but the two rotary settings; sizes are refused with
  /// ModelFactoryError::invalidConfiguration before anything is built.
  static GemmaConfiguration decode(const nlohmann::json& json);
  /// The rotary settings and "tie_word_embeddings" are written only when the file had them.
  nlohmann::json encode() const;
};

using GemmaAttention = DenseAttention;
using GemmaMLP = gemma::MLP;

class GemmaTransformerBlock : public tensor::nn::Module {
public:
  explicit GemmaTransformerBlock(const GemmaConfiguration& args);
  const char* kind() const override { return "GemmaTransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<GemmaAttention> attention;
  std::shared_ptr<GemmaMLP> mlp;
  std::shared_ptr<gemma::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class GemmaModelInner : public tensor::nn::Module {
public:
  explicit GemmaModelInner(const GemmaConfiguration& args);
  const char* kind() const override { return "GemmaModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  /// Ready embeddings [B, L, hidden], scaled by √hidden like looked-up rows, through the blocks;
  /// every block takes `mask` when one is given, else the causal mask of the first cache.
  tensor::Array fromEmbeddings(const tensor::Array& embeddings, const std::vector<KVCachePtr>* cache,
                               const std::optional<MaskMode>& mask = std::nullopt) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<GemmaTransformerBlock>> layers;
  std::shared_ptr<gemma::RMSNorm> norm;
  int64_t hiddenSize;
};

class GemmaModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit GemmaModel(GemmaConfiguration configuration);
  const char* kind() const override { return "GemmaModel"; }

  /// ids [B, L] → logits [B, L, vocabularySize] through the output head.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Rotary tables some exporters save are dropped, and so is an "lm_head" copy of the embedding
  /// of a tied model; a head of the checkpoint's own is used (gemma::OutputHead).
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::gemma; }
  /// System messages are left out: the Gemma chat templates refuse them.
  std::shared_ptr<const MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::string modelType;
  std::shared_ptr<GemmaModelInner> model;
  GemmaConfiguration configuration;
  // The checkpoint decides whether the head is the embedding, so `sanitize` may build it.
  mutable gemma::OutputHead head;
};

} // namespace pellucor
