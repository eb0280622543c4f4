#pragma once
// FastVLM ("fastvlm", "llava_qwen2"): the convolutional FastViTHD tower ("vision_tower" →
// "vision_model"), an MLP projector ("mm_projector.layers") and a Qwen2-style decoder
// ("language_model": "model", "lm_head"). All of one image's feature rows are spliced into the
// prompt at its single image token (-200 by default); the text around it is truncated to the
// tokenizer's maximum length, the image never.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorLLM/Models/PreNormDecoder.h"
#include "PellucorVLM/Models/Qwen2VL.h"
#include "PellucorVLM/VLMModel.h"

#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellucor {

struct FastVLMConfiguration {
  struct VisionConfiguration {
    float classHeadRatio = 2.0f, layerScaleInitValue = 1e-5f;
    std::int64_t downPatchSize = 7, downStride = 2, hiddenSize = 0, imageSize = 0, intermediateSize = 0, numClasses = 0,
                 patchSize = 0, projectionDim = 0, repMixerKernelSize = 3;
    std::vector<bool> downSamples;
    std::vector<std::int64_t> embedDimensions, layers, mlpRatios;
    std::vector<std::optional<std::pair<std::int64_t, std::int64_t>>> posEmbedShapes;
    std::vector<std::string> tokenMixers;

    /// Channels of the expansion convolution: ⌊cls_ratio · last width⌋.
    std::int64_t expandedChannels() const;
    /// Every key required; the tower's construction limits refused with DecodingError.
    static VisionConfiguration decode(const nlohmann::json& json);
    nlohmann::json encode() const;
  };
  struct BaseConfiguration {
    std::string modelType;
    std::optional<std::int64_t> imageTokenIndexValue;
    std::int64_t eosTokenId = 0;
    std::string multimodalProjectorType;
    std::int64_t multimodalProjectorHiddenSize = 0, tokenizerModelMaxLength = 0;
    std::string tokenizerPaddingSide;
    std::int64_t imageTokenIndex() const { return imageTokenIndexValue.value_or(-200); }
    static BaseConfiguration decode(const nlohmann::json& json);
    nlohmann::json encode() const;
  };

  Qwen2VLConfiguration::TextConfiguration textConfiguration;
  VisionConfiguration visionConfiguration;
  BaseConfiguration baseConfiguration;

  /// Linear layers of the projector: the depth of "mlpNx_gelu", else 1.
  std::int64_t projectorDepth() const;

  /// "vision_config", then the text and base parts of the top level; DecodingError for missing
  /// or mistyped keys and for sizes the model cannot be built with.
  static FastVLMConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

namespace fastvlm {

/// A layer of the tower: one channels-last array in, one out.
class Unary : public tensor::nn::Module {
public:
  virtual tensor::Array operator()(const tensor::Array& x) const = 0;
};
using UnaryPtr = std::shared_ptr<Unary>;

class SEBlock : public Unary {
public:
  SEBlock(std::int64_t inChannels, float reductionRatio);
  const char* kind() const override { return "SEBlock"; }
  tensor::Array operator()(const tensor::Array& x) const override;
  std::shared_ptr<tensor::nn::Conv2d> reduce, expand;
};

/// GELU(se(reparam_conv(x))).
class MobileOneBlock : public Unary {
public:
  MobileOneBlock(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride, std::int64_t padding,
                 std::int64_t groups, std::shared_ptr<SEBlock> se = nullptr);
  const char* kind() const override { return "MobileOneBlock"; }
  tensor::Array operator()(const tensor::Array& x) const override;
  std::shared_ptr<tensor::nn::Conv2d> reparamConv;
  std::shared_ptr<SEBlock> se;
};

class ReparamLargeKernelConv : public Unary {
public:
  ReparamLargeKernelConv(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t stride, std::int64_t groups);
  const char* kind() const override { return "ReparamLargeKernelConv"; }
  tensor::Array operator()(const tensor::Array& x) const override;
  std::shared_ptr<tensor::nn::Conv2d> lkbReparam;
};

class PatchEmbed : public Unary {
public:
  PatchEmbed(std::int64_t patchSize, std::int64_t stride, std::int64_t inChannels, std::int64_t embedDim);
  const char* kind() const override { return "PatchEmbed"; }
  tensor::Array operator()(const tensor::Array& x) const override;
  std::vector<UnaryPtr> proj;
};

/// A single folded convolution (positional encoding or token mixer).
class ReparamConv : public Unary {
public:
  ReparamConv(std::int64_t dim, tensor::IntOrPair kernel, tensor::IntOrPair padding);
  const char* kind() const override { return "RepConv"; }
  tensor::Array operator()(const tensor::Array& x) const override { return (*reparamConv)(x); }
  std::shared_ptr<tensor::nn::Conv2d> reparamConv;
};

/// Batch normalisation with stored statistics (evaluation form).
class BatchNorm : public tensor::nn::Module {
public:
  explicit BatchNorm(std::int64_t features, float eps = 1e-5f);
  const char* kind() const override { return "BatchNorm"; }
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array weight, bias, runningMean, runningVar;
  float eps;
};

class ConvWithNorm : public tensor::nn::Module {
public:
  ConvWithNorm(std::int64_t in, std::int64_t out);
  const char* kind() const override { return "ConvWithNorm"; }
  tensor::Array operator()(const tensor::Array& x) const { return (*bn)((*conv)(x)); }
  std::shared_ptr<tensor::nn::Conv2d> conv;
  std::shared_ptr<BatchNorm> bn;
};

class ConvFFN : public tensor::nn::Module {
public:
  ConvFFN(std::int64_t dim, std::int64_t hidden);
  const char* kind() const override { return "ConvFFN"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<ConvWithNorm> conv;
  std::shared_ptr<tensor::nn::Conv2d> fc1, fc2;
};

class RepMixerBlock : public Unary {
public:
  RepMixerBlock(std::int64_t dim, std::int64_t kernelSize, float mlpRatio);
  const char* kind() const override { return "RepMixerBlock"; }
  tensor::Array operator()(const tensor::Array& x) const override;
  std::shared_ptr<ReparamConv> tokenMixer;
  std::shared_ptr<ConvFFN> convffn;
  tensor::Array layerScale;
};

class LayerNormChannel : public tensor::nn::Module {
public:
  LayerNormChannel(std::int64_t features, float eps);
  const char* kind() const override { return "LayerNormChannel"; }
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array weight, bias;
  float eps;
};

class MHSA : public tensor::nn::Module {
public:
  explicit MHSA(std::int64_t dim);
  const char* kind() const override { return "MHSA"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::int64_t headDim = 32, numHeads;
  float scale;
  std::shared_ptr<tensor::nn::Linear> qkv, proj;
};

class AttentionBlock : public Unary {
public:
  AttentionBlock(std::int64_t dim, float mlpRatio);
  const char* kind() const override { return "AttentionBlock"; }
  tensor::Array operator()(const tensor::Array& x) const override;
  std::shared_ptr<LayerNormChannel> norm;
  std::shared_ptr<MHSA> tokenMixer;
  std::shared_ptr<ConvFFN> convffn;
  tensor::Array layerScale1, layerScale2;
};

/// The blocks of one stage under "layers" (none passes the input through).
class Stage : public Unary {
public:
  explicit Stage(std::vector<UnaryPtr> blocks);
  const char* kind() const override { return "Sequential"; }
  tensor::Array operator()(const tensor::Array& x) const override;
  std::vector<UnaryPtr> layers;
};

/// The network of stages, positional encodings and patch embeddings; throws std::invalid_argument
/// "Token mixer type: … not supported" for an unknown mixer in a stage with blocks.
std::vector<UnaryPtr> buildFastViTNetwork(const FastVLMConfiguration::VisionConfiguration& c);

/// Three MobileOne blocks under "blocks": the image's sides divided by four.
class ConvolutionalStem : public tensor::nn::Module {
public:
  explicit ConvolutionalStem(std::int64_t width);
  const char* kind() const override { return "ConvolutionalStem"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::vector<std::shared_ptr<MobileOneBlock>> blocks;
};

/// The classification head: the mean over the grid times "proj".
class GlobalPool2D : public tensor::nn::Module {
public:
  GlobalPool2D(std::int64_t channels, std::int64_t projectionDim);
  const char* kind() const override { return "GlobalPool2D"; }
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array proj;
};

class FastViTHDModel : public tensor::nn::Module {
public:
  explicit FastViTHDModel(const FastVLMConfiguration::VisionConfiguration& c);
  const char* kind() const override { return "FastViTHDModel"; }
  struct Output {
    tensor::Array head, features;
    std::vector<tensor::Array> hiddenStates;
  };
  /// pixels [B, H, W, 3] channels-last.
  Output operator()(const tensor::Array& pixels, bool outputHiddenStates = false) const;
  std::shared_ptr<ConvolutionalStem> patchEmbed;
  std::vector<UnaryPtr> network;
  std::shared_ptr<MobileOneBlock> convExp;
  std::shared_ptr<GlobalPool2D> head;
};

class VisionModel : public tensor::nn::Module {
public:
  explicit VisionModel(const FastVLMConfiguration::VisionConfiguration& c);
  const char* kind() const override { return "VisionModel"; }
  /// Blocks numbered directly under a stage get their "layers" piece; "layer_scale_N" becomes
  /// "layerScaleN".
  static tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights);
  std::shared_ptr<FastViTHDModel> visionModel;
};

/// Linear layers with exact GELUs between them, under "layers".
class Projector : public tensor::nn::Module {
public:
  explicit Projector(const FastVLMConfiguration& c);
  const char* kind() const override { return "FastVLMMultiModalProjector"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::vector<std::shared_ptr<tensor::nn::Module>> layers;
};

class LanguageModel : public tensor::nn::Module {
public:
  explicit LanguageModel(const Qwen2VLConfiguration::TextConfiguration& c);
  const char* kind() const override { return "LanguageModel"; }
  /// Logits of token ids [B, L] or of input embeddings [B, L, h] (which win).
  tensor::Array operator()(const std::optional<tensor::Array>& ids, const std::vector<KVCachePtr>* caches,
                           const std::optional<tensor::Array>& inputEmbedding = std::nullopt) const;
  std::shared_ptr<PreNormDecoder> model;
  std::shared_ptr<tensor::nn::Linear> lmHead;
  std::vector<std::int64_t> kvHeads;
};

/// The tokens before and after the first image token, text trimmed so that the whole fits
/// `maxLength` (no limit below 1). Throws VLMError::processing without an image token or when
/// the image alone exceeds the limit.
std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> splitTextTokensForMultimodal(
    const std::vector<std::int64_t>& ids, std::int64_t imageTokenId, std::int64_t imageLength, std::int64_t maxLength,
    const std::string& paddingSide);

} // namespace fastvlm

/// Chat messages with image parts before the text; empty system messages left out.
class FastVLMMessageGenerator : public MessageGenerator {
public:
  using MessageGenerator::generate;
  std::vector<nlohmann::json> generate(const std::vector<Chat::Message>& messages) const override;
  nlohmann::json generate(const Chat::Message& message) const override;
};

class FastVLM : public VLMModel, public KVCacheDimensionProvider {
public:
  explicit FastVLM(FastVLMConfiguration configuration);
  const char* kind() const override { return "FastVLM"; }

  std::vector<std::int64_t> kvHeads() const override { return languageModel->kvHeads; }
  std::vector<tensor::nn::ModulePtr> loraLayers() override;

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches,
                        const std::optional<LMOutputState>& state, const PrefillParameters& prefill) override;
  PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
    return prepare(input, caches, std::nullopt, prefill);
  }
  LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override;
  using LanguageModel::forward;
  tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights) const override;

  /// Input embeddings [1, T', h] of ids [1, T] with the image's features at its token.
  tensor::Array inputEmbeddings(const tensor::Array& ids, const std::optional<tensor::Array>& pixels,
                                const std::optional<tensor::Array>& mask,
                                const PrefillParameters* encoding = nullptr) const;

  std::shared_ptr<fastvlm::VisionModel> visionTower;
  std::shared_ptr<fastvlm::LanguageModel> languageModel;
  std::shared_ptr<fastvlm::Projector> mmProjector;
  FastVLMConfiguration config;
};

} // namespace pellucor
