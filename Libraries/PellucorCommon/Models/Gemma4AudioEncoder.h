#pragma once
// The Gemma 4 audio tower: log-mel frames → two strided convolutions (time and frequency / 4) →
// a stack of layers that each combine two half-weighted feed-forward blocks, chunked local
// self-attention with learned relative positions and a light causal convolution → an output
// projection.
#include "PellucorCommon/Models/Gemma4Encoders.h"
#include "Tensor/nn/Layers.h"

namespace pellucor {

/// The "audio_config" record. Every key is optional; the layout is checked while decoding
/// (DecodingError "Unsupported Gemma 4 audio encoder layout." at "hidden_size").
struct Gemma4AudioConfiguration {
  int64_t hiddenSize = 1024;
  int64_t hiddenLayers = 12;
  int64_t attentionHeads = 8;
  float rmsNormEps = 1e-6f;
  int64_t outputProjectionDimensions = 1536;
  std::vector<int64_t> subsamplingConvChannels{128, 32};
  int64_t convKernelSize = 5;
  int64_t attentionChunkSize = 12;
  int64_t attentionContextLeft = 13;
  int64_t attentionContextRight = 0;
  float attentionLogitCap = 50.0f;
  float residualWeight = 0.5f;
  float gradientClipping = 1e10f;
  bool useClippedLinears = true;

  static Gemma4AudioConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
};

/// Layer norm over channels (the last axis) with a weight and no bias: the subsampling layers'
/// "norm".
class Gemma4AudioChannelNorm : public tensor::nn::Module {
public:
  Gemma4AudioChannelNorm(int64_t channels, float eps);
  const char* kind() const override { return "Gemma4AudioChannelNorm"; }
  tensor::Array operator()(const tensor::Array& x) const;
  tensor::Array weight;
  float eps;
};

class Gemma4AudioSubsampleConvLayer : public tensor::nn::Module {
public:
  Gemma4AudioSubsampleConvLayer(int64_t inChannels, int64_t outChannels, float eps);
  const char* kind() const override { return "Gemma4AudioSubsampleConvLayer"; }
  /// [B, T, F, C] → [B, ⌈T/2⌉, ⌈F/2⌉, out].
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Conv2d> conv;
  std::shared_ptr<Gemma4AudioChannelNorm> norm;
};

class Gemma4AudioSubsampleConvProjection : public tensor::nn::Module {
public:
  explicit Gemma4AudioSubsampleConvProjection(const Gemma4AudioConfiguration& config);
  const char* kind() const override { return "Gemma4AudioSubsampleConvProjection"; }
  /// [B, frames, bins] → [B, ⌈⌈frames/2⌉/2⌉, hidden]. std::invalid_argument when the bins do not
  /// reduce to channels[0] / 4.
  tensor::Array operator()(const tensor::Array& features) const;
  int64_t expectedFrequencies;
  std::shared_ptr<Gemma4AudioSubsampleConvLayer> layer0, layer1;
  std::shared_ptr<tensor::nn::Linear> inputProjLinear;
};

class Gemma4AudioFeedForward : public tensor::nn::Module {
public:
  explicit Gemma4AudioFeedForward(const Gemma4AudioConfiguration& config);
  const char* kind() const override { return "Gemma4AudioFeedForward"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<Gemma4ClippableLinear> ffwLayer1, ffwLayer2;
  std::shared_ptr<Gemma4VisionRMSNorm> preLayerNorm, postLayerNorm;
  float clippingLimit, residualWeight;
};

class Gemma4AudioAttention : public tensor::nn::Module {
public:
  explicit Gemma4AudioAttention(const Gemma4AudioConfiguration& config);
  const char* kind() const override { return "Gemma4AudioAttention"; }
  /// x [B, T, hidden], the relative position table [P, hidden], the visibility mask
  /// [⌈T/chunk⌉, chunk, context].
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& positions, const tensor::Array& mask) const;
  /// Boolean [⌈length/chunk⌉, chunk, context]: query offset q of block b sees context slot c.
  static tensor::Array visibleKeys(int64_t length, const Gemma4AudioConfiguration& config);

  std::shared_ptr<Gemma4ClippableLinear> qProj, kProj, vProj, post;
  std::shared_ptr<tensor::nn::Linear> relativeKProj;
  tensor::Array perDimScale;
  int64_t heads, headDim, chunkSize, contextSize, pastHorizon, futureHorizon;
  float queryScale, keyScale, softCap;

private:
  tensor::Array contextBlocks(const tensor::Array& x, int64_t blockCount) const;
};

class Gemma4AudioLightConv1d : public tensor::nn::Module {
public:
  explicit Gemma4AudioLightConv1d(const Gemma4AudioConfiguration& config);
  const char* kind() const override { return "Gemma4AudioLightConv1d"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<Gemma4ClippableLinear> linearStart, linearEnd;
  std::shared_ptr<tensor::nn::Conv1d> depthwiseConv1d;
  std::shared_ptr<Gemma4VisionRMSNorm> preLayerNorm, convNorm;
  float clippingLimit;
  int64_t leftPad;
};

class Gemma4AudioEncoderLayer : public tensor::nn::Module {
public:
  explicit Gemma4AudioEncoderLayer(const Gemma4AudioConfiguration& config);
  const char* kind() const override { return "Gemma4AudioEncoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& positions, const tensor::Array& mask) const;
  std::shared_ptr<Gemma4AudioFeedForward> feedForward1, feedForward2;
  std::shared_ptr<Gemma4AudioAttention> selfAttn;
  std::shared_ptr<Gemma4AudioLightConv1d> lconv1d;
  std::shared_ptr<Gemma4VisionRMSNorm> normPreAttn, normPostAttn, normOut;
  float clippingLimit;
};

class Gemma4AudioModel : public tensor::nn::Module {
public:
  explicit Gemma4AudioModel(const Gemma4AudioConfiguration& config);
  const char* kind() const override { return "Gemma4AudioModel"; }
  /// features [B, frames, bins] (or [frames, bins]) → [B, ⌈⌈frames/2⌉/2⌉, output dims].
  tensor::Array operator()(const tensor::Array& features) const;
  /// The sine-then-cosine table of positions ⌊context/2⌋ … 0: [⌊context/2⌋ + 1, hidden].
  static tensor::Array relativePositionalEmbeddings(const Gemma4AudioConfiguration& config);

  Gemma4AudioConfiguration config;
  std::shared_ptr<Gemma4AudioSubsampleConvProjection> subsampleConvProjection;
  std::vector<std::shared_ptr<Gemma4AudioEncoderLayer>> layers;
  std::shared_ptr<tensor::nn::Linear> outputProj;
};

} // namespace pellucor
