#pragma once
// The Helium decoder ("helium"): the Llama structure with the head width "head_dim" says (128 when
// absent, as the published configuration has it), no bias on the output projection, interleaved rotary positions and an untied head by default.
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/PreNormDecoder.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct HeliumConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t headDimensions = 128;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 100000.0f;
  std::optional<RoPEScalingConfig> ropeScaling; // handed to the rotary factory
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  bool attentionBias = false;
  bool mlpBias = false;
  bool ropeTraditional = true; // no key: always interleaved pairs

  int64_t headWidth() const { return headDimensions; }

  static HeliumConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

using HeliumAttention = DenseAttention;
using HeliumMLP = LlamaMLP;
using HeliumDecoderLayer = PreNormBlock;
using HeliumModelInner = PreNormDecoder;

class HeliumModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit HeliumModel(HeliumConfiguration configuration);
  const char* kind() const override { return "HeliumModel"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops stored rotary frequencies; the head as sanitizeOutputHead decides it.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<HeliumModelInner> model;
  HeliumConfiguration configuration;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
