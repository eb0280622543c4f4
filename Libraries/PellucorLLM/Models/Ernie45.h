#pragma once
// The Ernie 4.5 decoder ("ernie4_5"): the Llama structure with every key required, the head
// width from "head_dim", one bias switch for all projections and interleaved rotary positions.
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct Ernie45Configuration {
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  int64_t headDim = 0;
  int64_t numHiddenLayers = 0;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  float ropeTheta = 10000.0f;
  std::optional<RoPEScalingConfig> ropeScaling; // handed to the rotary factory
  bool useBias = false;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";

  /// Every key is required: DecodingError when one is missing or mistyped, ModelFactoryError
  /// for sizes the model cannot be built with.
  static Ernie45Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

using Ernie45Attention = DenseAttention;
using Ernie45MLP = LlamaMLP;
using Ernie45DecoderLayer = PreNormBlock;
using Ernie45ModelInner = PreNormDecoder;

class Ernie45Model : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit Ernie45Model(const Ernie45Configuration& configuration);
  const char* kind() const override { return "Ernie45Model"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// The head as sanitizeOutputHead decides it; nothing else is dropped.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize, hiddenSize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<Ernie45ModelInner> model;
  bool tieWordEmbeddings;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
