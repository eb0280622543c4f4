#pragma once
// The MiMo decoder ("mimo"): the Llama block layout with biased query, key and value projections,
// an unbiased output projection and an untied head by default. Its checkpoints may carry
// multi-token-prediction layers; this decoder builds none and drops their weights.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct MiMoConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 32768;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  int64_t numNextnPredictLayers = 2;

  int64_t headDim() const { return hiddenSize / attentionHeads; }

  /// Decodes "config.json"; throws DecodingError for missing or mistyped keys and for sizes the
  /// model cannot be built with.
  static MiMoConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The limits construction relies on; throws DecodingError naming the offending key.
  void checkLimits() const;
};

class MiMoModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit MiMoModel(MiMoConfiguration configuration);
  const char* kind() const override { return "MiMoModel"; }

  /// ids [B, L] → logits [B, L, vocabularySize]; `cache` holds one cache per block.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops rotary inverse frequencies and every multi-token-prediction weight
  /// ("model.mtp_layers."); the head as sanitizeOutputHead decides it.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<PreNormDecoder> model;
  MiMoConfiguration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
