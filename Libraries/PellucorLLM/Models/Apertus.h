#pragma once
// The Apertus decoder ("apertus"): grouped-query attention with RMS norms on queries and keys,
// and a feed-forward layer without a gate whose activation, xIELU unless "hidden_act" names
// another, has four learned parameters per layer. Child names are the checkpoint keys.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/DenseAttention.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct ApertusConfiguration {
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  float rmsNormEps = 1e-5f;
  int64_t vocabSize = 0;
  bool tieWordEmbeddings = false;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 12000000.0f; // the published configuration's default
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  /// As the published attention reads them: biases on the four projections, and a head width of
  /// its own (absent: hidden_size / num_attention_heads).
  bool attentionBias = false;
  std::optional<int64_t> headDim;
  /// "hidden_act": the feed-forward activation, "xielu" (its own learned parameters, under
  /// "act_fn") or a name as for decoderconfig::gatedActivation. Written back only when not
  /// "xielu".
  std::string hiddenAct = "xielu";

  int64_t headWidth() const { return headDim ? *headDim : hiddenSize / numAttentionHeads; }
  /// Decodes "config.json": DecodingError for missing or mistyped keys, a malformed
  /// "rope_scaling" or sizes the model cannot be built with.
  static ApertusConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// xIELU: ap·x² + β·x for x > 0, an·(exp(min(x, ε)) − 1) − an·x + β·x elsewhere, with
/// ap = softplus(α_p) and an = β + softplus(α_n); keys "alpha_p", "alpha_n", "beta", "eps".
class XIELU : public tensor::nn::Module {
public:
  XIELU();
  const char* kind() const override { return "XIELU"; }
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array alphaPParam, alphaNParam, betaParam, epsParam;
};

class ApertusMLP : public tensor::nn::Module {
public:
  ApertusMLP(int64_t dim, int64_t hiddenDim, const std::string& hiddenAct = "xielu");
  const char* kind() const override { return "ApertusMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> upProj, downProj;
  std::shared_ptr<XIELU> actFn; // "xielu" only
  std::function<tensor::Array(const tensor::Array&)> activation; // the other names
};

class ApertusBlock : public tensor::nn::Module {
public:
  explicit ApertusBlock(const ApertusConfiguration& args);
  const char* kind() const override { return "ApertusBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<DenseAttention> attention;
  std::shared_ptr<ApertusMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> attentionLayerNorm, feedforwardLayerNorm;
};

class ApertusModelInner : public tensor::nn::Module {
public:
  explicit ApertusModelInner(const ApertusConfiguration& args);
  const char* kind() const override { return "ApertusModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<ApertusBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class ApertusModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit ApertusModel(ApertusConfiguration configuration);
  const char* kind() const override { return "ApertusModel"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops stored rotary frequencies; the head as sanitizeOutputHead decides it.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  /// The default generator when the chat template renders a lone system message, else one that
  /// leaves system messages out; decided on every call.
  std::shared_ptr<const MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<ApertusModelInner> model;
  ApertusConfiguration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
