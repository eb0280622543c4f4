#pragma once
// The BitNet decoder ("bitnet"): a pre-norm decoder whose attention and feed-forward projections
// are ternary (weights −1, 0, +1 packed four to a byte with one scale per tensor), with RMS
// sub-norms before the output and down projections and a squared-ReLU gate. Embeddings, norms
// and the output head are ordinary. Child names are the checkpoint keys.
#include "PellucorCommon/KVCache/KVCache.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "PellucorCommon/Models/RoPE.h"
#include "PellucorLLM/LLMModel.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

// ---- Ternary packing and product ---------------------------------------------------------------

namespace bitlinear {
/// Name of the registered product kernel.
inline constexpr const char* kernelName = "bitlinear_matmul";

/// Packs a ternary matrix W [out, in] (values −1, 0, +1; out a multiple of 4) into the published
/// layout [out / 4, in]: byte (r, c) holds the code W[r + k·out/4][c] + 1 in bits 2k, 2k+1.
/// Throws std::invalid_argument for other values or shapes.
tensor::Array pack(const std::vector<int8_t>& weights, int64_t out, int64_t in);
/// The weights (code − 1) a packed [P, in] array stands for, as [4·P, in] (codes of 3 give +2).
std::vector<int8_t> unpack(const tensor::Array& packed);

/// x [rows, in] (float32) · Wᵀ through the registered kernel; output [rows, out] in the scale's
/// element type, accumulated in float32 and multiplied (or divided, with `invert`) by scale[0].
tensor::Array matmul(const tensor::Array& x, const tensor::Array& packed, const tensor::Array& scale, bool invert,
                     int64_t outFeatures);
/// x rounded to 8-bit levels per row of its last axis: with s = 127 / max(|x|, 1e-5), the levels
/// round(x·s) (half to even) clamped to [-128, 127], divided by s again; in float32, returned in
/// x's type.
tensor::Array quantizeActivations(const tensor::Array& x);
} // namespace bitlinear

/// A linear layer with ternary weights: "weight" uint8 [ceil(out / 4), in], "weight_scale"
/// (element 0 read) and an optional "bias" [out].
class BitLinear : public tensor::nn::Module {
public:
  /// Widths must be positive multiples of 4 (std::invalid_argument otherwise).
  BitLinear(int64_t inFeatures, int64_t outFeatures, bool bias = false, bool invertWeightScales = false);
  const char* kind() const override { return "BitLinear"; }
  /// x [..., in] → [..., out]; x needs at least two dimensions.
  tensor::Array operator()(const tensor::Array& x) const;
  /// Puts an RMS norm over the input (weight "rms_norm.weight") in front of the product.
  void addInputNorm(float eps);

  int64_t inFeatures, outFeatures;
  bool invertWeightScales;
  /// Rounds the input to 8-bit levels per token first, as the ternary checkpoints were trained.
  bool quantizeActivations = false;
  /// Scales the bias with the product (the "autobitlinear" class multiplies its whole output,
  /// bias included, by the scale); otherwise the bias is added after the scale.
  bool scalesBias = false;
  /// The RMS norm over the input that a "use_rms_norm" quantization puts in front of every
  /// ternary projection (key "rms_norm"); absent otherwise.
  std::shared_ptr<tensor::nn::RMSNorm> inputNorm;
  tensor::Array weight;
  tensor::Array bias;
  tensor::Array weightScale;

private:
  tensor::Array executeMatmulKernel(const tensor::Array& x, const tensor::Array& packed) const;
};

struct BitnetConfiguration {
  std::string modelType = "bitnet";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 1e-5f;
  int64_t vocabularySize = 0;
  std::optional<int64_t> headDimensions;
  std::optional<int64_t> maxPositionEmbeddings;
  int64_t kvHeads = 0;
  bool attentionBias = false;
  bool mlpBias = false; // kept as read: the published MLP has no biases either way
  /// "hidden_act": the activation of the MLP's gate, named as for decoderconfig::gatedActivation
  /// (absent: relu2). Written back only when not "relu2".
  std::string hiddenAct = "relu2";
  float ropeTheta = 500000.0f; // the published configuration's default
  bool ropeTraditional = false;
  std::optional<RoPEScalingConfig> ropeScaling;
  bool tieWordEmbeddings = false;
  /// "quantization_config" entries of a ternary checkpoint (written back as read).
  std::optional<std::string> quantMethod, linearClass, quantizationMode;
  /// "use_rms_norm" and "rms_norm_eps" of the quantization_config (written back when given).
  std::optional<bool> useInputNorm;
  std::optional<float> inputNormEps;

  /// The "bitlinear" layer class (the default class of a "bitnet" quantization_config) stores
  /// the reciprocal scale and divides by it; "autobitlinear" and checkpoints without the entry
  /// multiply.
  bool dividesByWeightScale() const {
    return quantMethod == "bitnet" && linearClass.value_or("bitlinear") == "bitlinear";
  }
  bool scalesBias() const { return quantMethod == "bitnet" && linearClass == "autobitlinear"; }
  int64_t headWidth() const { return headDimensions ? *headDimensions : hiddenSize / attentionHeads; }
  /// Decodes "config.json": DecodingError for missing or mistyped keys and for sizes the
  /// ternary layers cannot take (widths not multiples of 4).
  static BitnetConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

class BitnetAttention : public tensor::nn::Module {
public:
  explicit BitnetAttention(const BitnetConfiguration& args);
  const char* kind() const override { return "BitnetAttention"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  int64_t heads, kvHeads;
  float scale;
  std::shared_ptr<BitLinear> qProj, kProj, vProj, oProj;
  std::shared_ptr<tensor::nn::RMSNorm> attnSubNorm;
  RotaryLayerPtr rope;
};

class BitnetMLP : public tensor::nn::Module {
public:
  explicit BitnetMLP(const BitnetConfiguration& args);
  const char* kind() const override { return "BitnetMLP"; }
  /// down(ffn_sub_norm(act(gate(x)) · up(x))), act relu(·)² unless "hidden_act" names another.
  tensor::Array operator()(const tensor::Array& x) const;
  std::function<tensor::Array(const tensor::Array&)> activation;
  std::shared_ptr<BitLinear> gateProj, downProj, upProj;
  std::shared_ptr<tensor::nn::RMSNorm> ffnSubNorm;
};

class BitnetTransformerBlock : public tensor::nn::Module {
public:
  explicit BitnetTransformerBlock(const BitnetConfiguration& args);
  const char* kind() const override { return "BitnetTransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const MaskMode& mask, KVCache* cache) const;
  std::shared_ptr<BitnetAttention> attention;
  std::shared_ptr<BitnetMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class BitnetModelInner : public tensor::nn::Module {
public:
  explicit BitnetModelInner(const BitnetConfiguration& args);
  const char* kind() const override { return "BitnetModelInner"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache) const;
  std::shared_ptr<tensor::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<BitnetTransformerBlock>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

class BitnetModel : public LLMModel, public KVCacheDimensionProvider {
public:
  explicit BitnetModel(BitnetConfiguration configuration);
  const char* kind() const override { return "BitnetModel"; }
  tensor::Array operator()(const tensor::Array& ids, const std::vector<KVCachePtr>* cache = nullptr) const;
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  /// Drops rotary inverse frequencies and, for a tied head, every "lm_head" entry.
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;
  std::vector<int64_t> kvHeads() const override { return kvHeadCounts; }

  int64_t vocabularySize;
  std::vector<int64_t> kvHeadCounts;
  std::shared_ptr<BitnetModelInner> model;
  BitnetConfiguration configuration;
  std::shared_ptr<tensor::nn::Linear> lmHead; // absent with tied embeddings
};

} // namespace pellucor
