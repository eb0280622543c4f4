#pragma once
// The Gemma 4 media towers and what ties them to a text model: the image tower (patch embedding
// with learned 2-D positions, a stack of blocks with 2-D rotary attention, average pooling into
// soft tokens), its norms and clippable linear layers, the projection of tower features into the
// text embedding space, and the table of a Gemma 4 checkpoint's optional vision and audio parts.
// The audio tower is in Gemma4AudioEncoder.h.
#include "PellucorCommon/Loading/CheckpointComponent.h"
#include "PellucorCommon/Loading/ModelComponent.h"
#include "PellucorCommon/Loading/StringOrNumber.h"
#include "Tensor/nn/Linear.h"
#include "Tensor/nn/Module.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pellucor {

/// The "vision_config" record. Every key is optional; decoding fails only on a mistyped value.
struct Gemma4VisionConfiguration {
  std::string modelType = "gemma4_vision";
  int64_t hiddenLayers = 16;
  int64_t hiddenSize = 768;
  int64_t intermediateSize = 3072;
  int64_t attentionHeads = 12;
  int64_t keyValueHeads = 12; // the decoded attention heads when absent
  int64_t headDim = 64;
  int64_t patchSize = 16;
  float rmsNormEps = 1e-6f;
  int64_t defaultOutputLength = 280;
  int64_t positionEmbeddingSize = 10240;
  int64_t poolingKernelSize = 3;
  bool useClippedLinears = false;
  bool standardize = false;
  std::map<std::string, StringOrNumber> ropeParameters{{"rope_theta", StringOrNumber(100.0f)},
                                                       {"rope_type", StringOrNumber(std::string("default"))}};

  /// "rope_theta" of the rotary parameters as a float, 100 when absent or not numeric.
  float ropeBaseFrequency() const;

  static Gemma4VisionConfiguration decode(const nlohmann::json& json);
  nlohmann::json encode() const;
  /// The sizes the tower can be built with (ModelFactoryError::invalidConfiguration otherwise):
  /// positive sizes, heads that group evenly, an even head width, products that fit memory.
  void validate() const;
};

/// RMS norm over the last axis without weight.
class Gemma4RMSNormNoScale : public tensor::nn::Module {
public:
  explicit Gemma4RMSNormNoScale(float eps) : eps(eps) {}
  const char* kind() const override { return "Gemma4RMSNormNoScale"; }
  tensor::Array operator()(const tensor::Array& x) const;
  float eps;
};

/// RMS norm over the last axis scaled by the stored weight as it is (no 1 + shift).
class Gemma4RMSNormZeroShift : public tensor::nn::Module {
public:
  Gemma4RMSNormZeroShift(int64_t dimensions, float eps);
  const char* kind() const override { return "Gemma4RMSNormZeroShift"; }
  tensor::Array operator()(const tensor::Array& x) const;
  float eps;
  tensor::Array weight;
};

/// RMS norm computed in float32 (x · rsqrt(mean(x²) + eps) · weight), returned in x's dtype.
class Gemma4VisionRMSNorm : public tensor::nn::Module {
public:
  Gemma4VisionRMSNorm(int64_t dimensions, float eps);
  const char* kind() const override { return "Gemma4VisionRMSNorm"; }
  tensor::Array operator()(const tensor::Array& x) const;
  float eps;
  tensor::Array weight;
};

/// The float32 RMS norm without weight.
class Gemma4VisionRMSNormNoScale : public tensor::nn::Module {
public:
  explicit Gemma4VisionRMSNormNoScale(float eps) : eps(eps) {}
  const char* kind() const override { return "Gemma4VisionRMSNormNoScale"; }
  tensor::Array operator()(const tensor::Array& x) const;
  float eps;
};

/// A linear layer ("linear") whose input and output are clamped to learned bounds
/// ("input_min", "input_max", "output_min", "output_max") when the bounds exist.
class Gemma4ClippableLinear : public tensor::nn::Module {
public:
  Gemma4ClippableLinear(int64_t inFeatures, int64_t outFeatures, bool bias, bool useClipping);
  const char* kind() const override { return "Gemma4ClippableLinear"; }
  tensor::Array operator()(const tensor::Array& x) const;
  bool useClipping;
  std::shared_ptr<tensor::nn::Linear> linear;
  tensor::Array inputMin, inputMax, outputMin, outputMax;
};

class Gemma4VisionPatchEmbedder : public tensor::nn::Module {
public:
  explicit Gemma4VisionPatchEmbedder(const Gemma4VisionConfiguration& config);
  const char* kind() const override { return "Gemma4VisionPatchEmbedder"; }
  /// pixels [B, C, H, W], positions [B, L, 2] (column, row) → [B, L, hidden].
  tensor::Array operator()(const tensor::Array& pixels, const tensor::Array& patchPositions) const;
  int64_t patchSize, hiddenSize, positionEmbeddingSize;
  std::shared_ptr<tensor::nn::Linear> inputProj;
  tensor::Array positionEmbeddingTable;

private:
  tensor::Array patchify(const tensor::Array& pixels) const;
};

class Gemma4VisionAttention : public tensor::nn::Module {
public:
  explicit Gemma4VisionAttention(const Gemma4VisionConfiguration& config);
  const char* kind() const override { return "Gemma4VisionAttention"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& positions,
                           const std::optional<tensor::Array>& mask) const;
  int64_t numHeads, numKVHeads, headDim, hiddenSize;
  float ropeBaseFrequency;
  std::shared_ptr<Gemma4ClippableLinear> qProj, kProj, vProj, oProj;
  std::shared_ptr<Gemma4VisionRMSNorm> qNorm, kNorm;
  Gemma4VisionRMSNormNoScale vNorm;
};

class Gemma4VisionMLP : public tensor::nn::Module {
public:
  explicit Gemma4VisionMLP(const Gemma4VisionConfiguration& config);
  const char* kind() const override { return "Gemma4VisionMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<Gemma4ClippableLinear> gateProj, upProj, downProj;
};

class Gemma4VisionTransformerBlock : public tensor::nn::Module {
public:
  explicit Gemma4VisionTransformerBlock(const Gemma4VisionConfiguration& config);
  const char* kind() const override { return "Gemma4VisionTransformerBlock"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& positions,
                           const std::optional<tensor::Array>& mask) const;
  std::shared_ptr<Gemma4VisionAttention> selfAttn;
  std::shared_ptr<Gemma4VisionMLP> mlp;
  std::shared_ptr<Gemma4RMSNormZeroShift> inputLayerNorm, postAttentionLayerNorm, preFeedforwardLayerNorm,
      postFeedforwardLayerNorm;
};

class Gemma4VisionTransformerModel : public tensor::nn::Module {
public:
  explicit Gemma4VisionTransformerModel(const Gemma4VisionConfiguration& config);
  const char* kind() const override { return "Gemma4VisionTransformerModel"; }
  std::vector<std::shared_ptr<Gemma4VisionTransformerBlock>> layers;
};

/// Averages s × s squares of patches into `outputLength` soft tokens, scaled by √hidden.
/// Averages the patches of each output cell and scales by √hidden; the result is 32-bit float.
class Gemma4VisionPooler : public tensor::nn::Module {
public:
  explicit Gemma4VisionPooler(int64_t hiddenSize);
  const char* kind() const override { return "Gemma4VisionPooler"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& patchPositions, int64_t patchesW,
                           int64_t outputLength) const;
  int64_t hiddenSize;
  float rootHiddenSize;
};

/// The image tower: pixels [B, 3, H, W] (or [3, H, W]) in [0, 1] → soft tokens
/// [B, max(⌊(H/p)(W/p)/k²⌋, 1), hidden].
class Gemma4VisionModel : public tensor::nn::Module {
public:
  explicit Gemma4VisionModel(const Gemma4VisionConfiguration& config);
  const char* kind() const override { return "Gemma4VisionModel"; }
  /// Throws std::invalid_argument for pixels that are not 3 or 4 axes of whole patches.
  tensor::Array operator()(const tensor::Array& pixels) const;
  /// (column, row) of every patch, row-major: [batch, patchesH·patchesW, 2] int32.
  static tensor::Array patchPositions(int64_t batch, int64_t patchesH, int64_t patchesW);

  Gemma4VisionConfiguration config;
  int64_t patchSize, poolingKernelSize;
  std::shared_ptr<Gemma4VisionPatchEmbedder> patchEmbedder;
  std::shared_ptr<Gemma4VisionTransformerModel> encoder;
  std::shared_ptr<Gemma4VisionPooler> pooler;
  tensor::Array stdBias, stdScale; // present with `standardize`
};

/// Tower features [..., embeddingDim] → text embeddings [..., textHiddenSize]: a weightless RMS
/// norm ("embedding_pre_projection_norm") then "embedding_projection".
class Gemma4MultimodalEmbedder : public tensor::nn::Module {
public:
  Gemma4MultimodalEmbedder(int64_t embeddingDim, int64_t textHiddenSize, float eps);
  const char* kind() const override { return "Gemma4MultimodalEmbedder"; }
  tensor::Array operator()(const tensor::Array& features) const;
  std::shared_ptr<tensor::nn::Linear> embeddingProjection;
  std::shared_ptr<Gemma4RMSNormNoScale> embeddingPreProjectionNorm;
};

namespace Gemma4Checkpoint {
/// "vision": "vision_tower", "vision_embedder", "embed_vision"; "audio": "audio_tower",
/// "embed_audio" (each also under "model.").
const std::map<ModelComponent, std::vector<CheckpointComponent>>& components();
} // namespace Gemma4Checkpoint

} // namespace pellucor
