#pragma once
// The InternLM2 decoder ("internlm2"): Llama's block layout under its own names, one packed
// query-key-value projection grouped per key-value head, and a dynamic-NTK rotary layer that
// raises its base once a sequence outgrows the trained length.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct InternLM2Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  bool bias = true;

  int64_t headDim() const { return hiddenSize / attentionHeads; }
  /// The rotary position scale: 1 / factor for linear scaling, else 1.
  float ropeScale() const;
  /// The factor of the dynamic base's growth: the "dynamic" factor, else the rotary scale.
  float ropeGrowthFactor() const;

  /// Decodes "config.json"; throws DecodingError for missing or mistyped keys, a refused
  /// "rope_scaling" and sizes the model cannot be built with.
  static InternLM2Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The limits construction relies on; throws DecodingError naming the offending key.
  void checkLimits() const;
};

/// Dynamic NTK scaling: while a sequence stays within the trained length the base is the
/// configured one; past it the base grows with the sequence length n:
/// base · ((f · n) / maxPositions − (f − 1))^(dims / (dims − 2)), f the "dynamic" factor (as the
/// published model grows it), else the rotary scale.
///
/// Every pass chooses its base from its own length plus its offset, as the published model does:
/// keys already cached keep the rotation they were stored with, and a batch takes one base, that
/// of its longest row.
class Internlm2DynamicNTKScalingRoPE {
public:
  /// `growthFactor` is the factor in the base's growth (absent: `scale`).
  Internlm2DynamicNTKScalingRoPE(int dims, int64_t maxPositionEmbeddings, bool traditional, float base, float scale,
                                 std::optional<float> growthFactor = std::nullopt);

  /// The base for a sequence of n positions.
  float base(int64_t n) const;
  /// x [B, H, L, D] rotated at one offset, with the base of n = L + offset.
  tensor::Array operator()(const tensor::Array& x, int offset) const;
  /// x rotated at one offset per batch row, all rows with the base of L + the largest offset.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& offset) const;
  /// x rotated at the cache's offset (0 without one).
  tensor::Array operator()(const tensor::Array& x, const KVCache* cache) const;

  int dims;
  int64_t maxPositionEmbeddings;
  bool traditional;
  float originalBase;
  float scale;
  float growthFactor;
};

class Internlm2Attention : public tensor::nn::Module {
public:
  explicit Internlm2Attention(const InternLM2Configuration& args);
  const char* kind() const override { return "Internlm2Attention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t heads, kvHeads, kvGroups, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> wqkv, wo;
  std::shared_ptr<Internlm2DynamicNTKScalingRoPE> rope;
};

class Internlm2MLP : public tensor::nn::Module {
public:
  Internlm2MLP(int64_t dim, int64_t hiddenDim);
  const char* kind() const override { return "Internlm2MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> w1, w2, w3;
  std::function<tensor::Array(const tensor::Array&)> activation; // empty: SiLU
};

class Internlm2TransformerBlock : public tensor::nn::Module {
public:
  explicit Internlm2TransformerBlock(const InternLM2Configuration& args);
  const char* kind() const override { return "Internlm2TransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<Internlm2Attention> attention;
  std::shared_ptr<Internlm2MLP> feedForward;
  std::shared_ptr<tensor::nn::RMSNorm> attentionNorm, ffnNorm;
};

class InternLM2ModelInner : public tensor::nn::Module {
public:
  explicit InternLM2ModelInner(const InternLM2Configuration& args);
  const char* kind() const override { return "InternLM2ModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> tokEmbeddings;
  std::vector<std::shared_ptr<Internlm2TransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class InternLM2Model : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit InternLM2Model(const InternLM2Configuration& configuration);
  const char* kind() const override { return "InternLM2Model"; }

  /// ids [B, L] → logits [B, L, vocabularySize]; `cache` holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops rotary inverse frequencies and, for a tied head, every "output" entry.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  bool tieWordEmbeddings; // the model keeps no configuration, only what sanitize needs
  std::shared_ptr<InternLM2ModelInner> model;
  std::shared_ptr<tensor::nn::Linear> output; // absent with tied embeddings
};

} // namespace pellucor
