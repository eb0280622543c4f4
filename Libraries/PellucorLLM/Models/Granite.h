#pragma once
// The Granite decoder ("granite"): the Llama decoder with four scalar multipliers — the token
// embeddings, every branch before it joins the residual stream, the attention scale itself and
// a divisor of the final logits.
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct GraniteConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  float logitsScaling = 1.0f;
  float attentionMultiplier = 1.0f;
  float embeddingMultiplier = 1.0f;
  float residualMultiplier = 1.0f;
  int64_t maxPositionEmbeddings = 0;
  int64_t kvHeads = 0;
  bool attentionBias = false;
  bool mlpBias = false;
  float ropeTheta = 10000.0f; // the published configuration's default
  bool ropeTraditional = false; // no key
  std::optional<RoPEScalingConfig> ropeScaling; // handed to the rotary factory unchecked
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";

  int64_t headWidth() const { return hiddenSize / attentionHeads; }

  static GraniteConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

using GraniteAttention = DenseAttention;
using GraniteMLP = LlamaMLP;
using GraniteTransformerBlock = PreNormBlock;
using GraniteModelInner = PreNormDecoder;

class GraniteModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit GraniteModel(GraniteConfiguration configuration);
  const char* kind() const override { return "GraniteModel"; }

  /// ids [B, L] → logits [B, L, vocabularySize], divided by logitsScaling.
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops stored rotary frequencies; the head as sanitizeOutputHead decides it.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  float logitsScaling;
  std::shared_ptr<GraniteModelInner> model;
  GraniteConfiguration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
