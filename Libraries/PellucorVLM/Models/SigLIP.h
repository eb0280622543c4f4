#pragma once
// The SigLIP vision tower of the Gemma 3 and PaliGemma models: a strided convolution cuts the
// image into square patches, learned position embeddings are added, pre-norm encoder layers of
// biased multi-head self-attention (every patch sees every patch) and a tanh-GELU perceptron
// follow, and a final layer norm closes the tower. Module keys are the checkpoint's names below
// "vision_tower" ("vision_model.embeddings.patch_embedding", "vision_model.encoder.layers.0.
// self_attn.q_proj", "vision_model.post_layernorm", ...).
#include "Tensor/Fast.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pellucor::siglip {

/// The sizes a tower is built from, whatever record they were read from.
struct VisionConfiguration {
  std::string modelType;
  std::int64_t hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0, patchSize = 0,
               imageSize = 0, channels = 3;
  float layerNormEps = 1e-6f;
  /// The final norm's epsilon: 1e-5 in the Gemma 3 and PaliGemma towers, the layers' own in
  /// Idefics3's.
  float postLayerNormEps = 1e-5f;
  /// Idefics3's tower brings the embeddings to the patch kernel's element type before its layers
  /// (float pixels then run a half-precision checkpoint in half precision).
  bool embeddingsInWeightType = false;

  /// imageSize / patchSize (integer division).
  std::int64_t patchesPerSide() const { return imageSize / patchSize; }
  /// The patch count of an image and the rows of the position table.
  std::int64_t positions() const { return patchesPerSide() * patchesPerSide(); }
  /// Refuses, with ModelFactoryError::invalidConfiguration naming `record` and the key, sizes the
  /// tower cannot be built with: widths, heads and layers below 1 (layers below 0), a hidden size
  /// the heads do not divide, an image smaller than one patch, products beyond 64 bits.
  void validate(const char* record) const;
};

class VisionEmbeddings : public tensor::nn::Module {
public:
  explicit VisionEmbeddings(const VisionConfiguration& c);
  const char* kind() const override { return "VisionEmbeddings"; }
  /// Pixels [N, H, W, C] → [N, patches, hidden]; the first min(positions, patches) patches get
  /// their position embedding.
  tensor::Array operator()(const tensor::Array& pixels) const;
  std::shared_ptr<tensor::nn::Conv2d> patchEmbedding;
  std::shared_ptr<tensor::nn::Embedding> positionEmbedding;
  std::int64_t numPositions;
};

class VisionAttention : public tensor::nn::Module {
public:
  VisionAttention(std::int64_t dimensions, std::int64_t numHeads);
  const char* kind() const override { return "VisionAttention"; }
  /// `mask` (a Boolean [B, 1, 1, S], true for a real patch) keeps padding slots out of the keys.
  tensor::Array operator()(const tensor::Array& x,
                           const tensor::fast::AttentionMask& mask = tensor::fast::AttentionMask::none()) const;
  std::shared_ptr<tensor::nn::Linear> queryProj, keyProj, valueProj, outputProj;
  std::int64_t numHeads;
  float scale;
};

class VisionMLP : public tensor::nn::Module {
public:
  VisionMLP(std::int64_t dimensions, std::int64_t hidden);
  const char* kind() const override { return "VisionMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> fc1, fc2;
};

class EncoderLayer : public tensor::nn::Module {
public:
  explicit EncoderLayer(const VisionConfiguration& c);
  const char* kind() const override { return "EncoderLayer"; }
  tensor::Array operator()(const tensor::Array& x,
                           const tensor::fast::AttentionMask& mask = tensor::fast::AttentionMask::none()) const;
  std::shared_ptr<VisionAttention> selfAttention;
  std::shared_ptr<tensor::nn::LayerNorm> layerNorm1, layerNorm2;
  std::shared_ptr<VisionMLP> mlp;
};

class Encoder : public tensor::nn::Module {
public:
  explicit Encoder(const VisionConfiguration& c);
  const char* kind() const override { return "Encoder"; }
  tensor::Array operator()(const tensor::Array& x,
                           const tensor::fast::AttentionMask& mask = tensor::fast::AttentionMask::none()) const;
  std::vector<std::shared_ptr<EncoderLayer>> layers;
};

class SigLipVisionModel : public tensor::nn::Module {
public:
  explicit SigLipVisionModel(const VisionConfiguration& c);
  const char* kind() const override { return "SigLipVisionModel"; }
  /// Channels-last pixels [N, S, S, C] → post-normalised states [N, patches, hidden]. Pixels of
  /// another rank, channel count or patch grid than the configuration's are refused with
  /// VLMError::processing before anything runs.
  tensor::Array operator()(const tensor::Array& pixels) const;
  std::shared_ptr<VisionEmbeddings> embeddings;
  std::shared_ptr<Encoder> encoder;
  std::shared_ptr<tensor::nn::LayerNorm> postLayerNorm;
  VisionConfiguration config;
};

/// The tower under its checkpoint key "vision_model".
class VisionModel : public tensor::nn::Module {
public:
  explicit VisionModel(const VisionConfiguration& c);
  const char* kind() const override { return "SigLIPVisionTower"; }
  tensor::Array operator()(const tensor::Array& pixels) const { return (*visionModel)(pixels); }
  /// Drops the "position_ids" buffers some exporters save and turns a channels-first patch kernel
  /// [out, in, p, p] channels-last [out, p, p, in]; a kernel [o, a, b, c] with a = b, o ≥ a is
  /// taken as channels-last already. A patch kernel without four axes is refused with
  /// VLMError::processing.
  static tensor::nn::ArrayMap sanitize(tensor::nn::ArrayMap weights);
  std::shared_ptr<SigLipVisionModel> visionModel;
  std::string modelType;
};

} // namespace pellucor::siglip
