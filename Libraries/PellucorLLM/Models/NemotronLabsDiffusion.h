#pragma once
// The Nemotron Labs diffusion model ("nemotron_labs_diffusion"): one dense decoder stack that
// runs either causally (the language-model path the generation loop drives) or bidirectionally
// over a block of new positions (masked diffusion), with one output head ("diffusion_head").
// Besides the causal path it carries three self-contained generation loops: greedy
// autoregressive decoding, block-wise masked diffusion, and linear speculative decoding (the
// model with its adapters on drafts a block by diffusion, with them off verifies it causally).
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/Llama.h"
#include "PellucorLLM/Models/PositionScaledAttention.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

struct NemotronLabsDiffusionConfiguration {
  std::string modelType = "nemotron_labs_diffusion";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 1000000.0f;
  std::optional<RoPEScalingConfig> ropeParameters;
  bool attentionBias = false;
  bool mlpBias = false;
  int64_t maskTokenId = 100;
  int64_t blockSize = 32;
  std::string dlmParadigm = "bidirectional";
  std::optional<int64_t> slidingWindow;
  float attentionDropout = 0.0f;

  int64_t resolvedHeadDimensions() const { return headDimensions ? *headDimensions : hiddenSize / attentionHeads; }
  /// The rotary base: "rope_theta" inside "rope_parameters" when it reads as a number, else
  /// `ropeTheta`.
  float rotaryBase() const;
  /// (beta, original positions) when "rope_parameters" holds both Llama-4 scaling entries.
  std::optional<std::pair<float, int64_t>> llama4Scaling() const;
  /// Decodes "config.json": DecodingError for missing or mistyped keys and sizes the model
  /// cannot be built with. The mask token is checked by the diffusion loops that use it.
  static NemotronLabsDiffusionConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// Per-position query scale [stop − start, 1]: 1 + beta · log(1 + floor(position / M)).
tensor::Array nlsLlama4AttentionScale(int64_t start, int64_t stop, float beta, int64_t originalMaxPositions);

/// `steps` counts summing to `maskCount`, the first (maskCount mod steps) one larger.
std::vector<int64_t> numTransferTokensPerStep(int64_t maskCount, int64_t steps);

/// The Mistral 3 attention (rotated queries times the per-position scale), with the
/// configuration's projection bias.
using NemotronLabsDiffusionAttention = PositionScaledAttention;
PositionScaledAttentionShape nemotronLabsDiffusionAttentionShape(const NemotronLabsDiffusionConfiguration& args);

class NemotronLabsDiffusionDecoderLayer : public tensor::nn::Module {
public:
  explicit NemotronLabsDiffusionDecoderLayer(const NemotronLabsDiffusionConfiguration& args);
  const char* kind() const override { return "NemotronLabsDiffusionDecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& positionScale, const MaskMode& mask,
                           KVCache* cache) const;
  std::shared_ptr<NemotronLabsDiffusionAttention> attention;
  std::shared_ptr<LlamaMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class NemotronLabsDiffusionEncoder : public tensor::nn::Module {
public:
  explicit NemotronLabsDiffusionEncoder(const NemotronLabsDiffusionConfiguration& args);
  const char* kind() const override { return "NemotronLabsDiffusionEncoder"; }
  /// Causal (mask from the first cache) or bidirectional (no mask: every new position sees the
  /// cache and every other new position).
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache, bool bidirectional) const;
  NemotronLabsDiffusionConfiguration args;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<NemotronLabsDiffusionDecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class NemotronLabsDiffusionModel : public LLMModel, public KVCacheDimensionProvider {
public:
  using Tokens = std::vector<int64_t>;
  using Progress = std::function<void(const Tokens& tokens, int64_t nfe)>;
  struct Generation {
    Tokens tokens; // the prompt followed by the generated tokens
    int64_t nfe;   // model evaluations, the prompt pass included
  };

  explicit NemotronLabsDiffusionModel(NemotronLabsDiffusionConfiguration configuration);
  const char* kind() const override { return "NemotronLabsDiffusionModel"; }

  /// The causal path: ids [B, L] → logits [B, L, vocabularySize].
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  /// The bidirectional path; with a cache the block's keys and values are appended as usual.
  tensor::Array bidirectionalLogits(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops "rotary_emb.inv_freq" tensors and everything under "base_model.".
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<tensor::nn::ModulePtr> loraLayers() override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  void invalidateLoRACache() { cachedLoraLayers.reset(); }
  /// Switches every adapter layer of the model on or off (the list is found once and kept).
  void setLoRAEnabledFast(bool enabled);

  // ---- Generation loops (greedy; every setting is an argument) ---------------------------------
  /// Greedy autoregressive decoding; stops after the end token when one is given.
  Generation arGenerate(const Tokens& promptIds, int64_t maxNewTokens, std::optional<int64_t> eosTokenId);
  /// Block-wise masked diffusion: blocks of `blockLength` mask tokens denoised by bidirectional
  /// passes (threshold mode for a positive threshold, else one position per step by logit
  /// confidence), each block then committed causally.
  Generation diffusionGenerate(const Tokens& promptIds, int64_t maxNewTokens, int64_t blockLength,
                               std::optional<float> threshold, std::optional<int64_t> eosTokenId,
                               const Progress& onStep = {});
  /// Linear speculative decoding: draft by diffusion with adapters on, verify causally with
  /// them off, accept the matching prefix plus the verifier's token. Leaves adapters off.
  Generation linearSpecGenerate(const Tokens& promptIds, int64_t maxNewTokens, int64_t blockLength, float threshold,
                                std::optional<int64_t> eosTokenId, const Progress& onAccept = {});

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  NemotronLabsDiffusionConfiguration args;
  std::shared_ptr<NemotronLabsDiffusionEncoder> encoder;
  std::shared_ptr<tensor::nn::Linear> diffusionHead;
  std::optional<std::vector<tensor::nn::ModulePtr>> cachedLoraLayers;

private:
  std::vector<KVCachePtr> makeUnboundedCache() const;
  tensor::Array idsArray(const Tokens& ids) const;
};

} // namespace pellucor
