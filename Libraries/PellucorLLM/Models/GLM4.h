#pragma once
// The GLM4 decoder ("glm4"): blocks with RMS norms before and after both the attention and the
// MLP, a fused gate-and-up projection, rotary positions on a leading fraction of each head, and
// the glm4 tool-call format.
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/Models/DenseAttention.h"
#include "Tensor/nn/Embedding.h"

#include <nlohmann/json_fwd.hpp>

namespace pellucor {

struct GLM4Configuration {
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  bool attentionBias = false;
  int64_t headDim = 0; // below 1: hiddenSize / attentionHeads
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float partialRotaryFactor = 1.0f;
  float ropeTheta = 10000.0f;
  /// The rotary scaling map ("rope_scaling", or transformers 5's "rope_parameters"), applied to
  /// the rotated features as the published model applies it.
  std::optional<RoPEScalingConfig> ropeScaling;
  bool ropeTraditional = true;
  bool tieWordEmbeddings = false;
  /// "hidden_act": the gated MLP's activation (decoderconfig::gatedActivation).
  std::string hiddenAct = "silu";
  int64_t maxPositionEmbeddings = 131072;

  int64_t headWidth() const { return headDim >= 1 ? headDim : hiddenSize / attentionHeads; }
  /// The rotary layer of the rotated features; null when none turn.
  RotaryLayerPtr rotaryLayer() const;
  /// The rotated features of each head: head width × partialRotaryFactor in 32-bit float,
  /// truncated toward zero.
  int64_t rotaryDimensions() const;

  static GLM4Configuration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

using GLM4Attention = DenseAttention;

class GLM4MLP : public tensor::nn::Module {
public:
  GLM4MLP(int64_t hiddenSize, int64_t intermediateSize);
  const char* kind() const override { return "GLM4MLP"; }
  /// down(act(gate) × up) with gate and up the two halves of gate_up(x).
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> gateUp, down;
  std::function<tensor::Array(const tensor::Array&)> activation; // empty: SiLU
};

class GLM4DecoderLayer : public tensor::nn::Module {
public:
  GLM4DecoderLayer(const GLM4Configuration& args, const RotaryLayerPtr& rope);
  const char* kind() const override { return "GLM4DecoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<GLM4Attention> attention;
  std::shared_ptr<GLM4MLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm, postSelfAttnLayerNorm,
      postMlpLayerNorm;
};

class GLM4ModelInner : public tensor::nn::Module {
public:
  explicit GLM4ModelInner(const GLM4Configuration& args);
  const char* kind() const override { return "GLM4ModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<GLM4DecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class GLM4Model : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit GLM4Model(GLM4Configuration configuration);
  const char* kind() const override { return "GLM4Model"; }

  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// A tied model reads its logits from the embedding; the head as sanitizeOutputHead decides it,
  /// and nothing else is dropped.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::glm4; }
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<GLM4ModelInner> model;
  GLM4Configuration configuration;
  std::string modelType;
  // Built by `sanitize` too, for a tied checkpoint that brings a head of its own.
  mutable std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
