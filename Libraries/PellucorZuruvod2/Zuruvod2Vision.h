#pragma once
// The Zuruvod2 image encoder: each image's patches (in merge-block order) get a class token in
// front and bilinearly resampled learned position embeddings, run through pre-norm encoder
// layers with two-dimensional rotary attention and per-channel layer scales, and every merge
// block's patch vectors are projected to the text width.
#include "PellucorCommon/Generation/LMInput.h"
#include "PellucorZuruvod2/Zuruvod2Configuration.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"
#include "Tensor/nn/Linear.h"

#include <utility>
#include <vector>

namespace pellucor {

/// Row and column (in patches) of each patch of an image given in merge-block order.
std::pair<tensor::Array, tensor::Array> gridPositions(int64_t gridH, int64_t gridW, int64_t merge);
/// Two bilinear taps per position along one axis of a `size`-patch grid over a `side`-entry
/// table: (indices [N, 2] int32, weights [N, 2] float32).
std::pair<tensor::Array, tensor::Array> bilinearTaps(const tensor::Array& positions, int64_t size, int64_t side);

class Zuruvod2VisionEmbeddings : public tensor::nn::Module {
public:
  Zuruvod2VisionEmbeddings(const Zuruvod2VisionConfiguration& config);
  const char* kind() const override { return "Zuruvod2VisionEmbeddings"; }
  tensor::Array operator()(const tensor::Array& patches, int64_t gridH, int64_t gridW) const;
  std::shared_ptr<tensor::nn::Linear> patchEmbedding;
  std::shared_ptr<tensor::nn::Embedding> positionEmbedding;
  tensor::Array classEmbedding, classPositionEmbedding;
  int64_t mergeSize, gridSize;
};

class Zuruvod2VisionAttention : public tensor::nn::Module {
public:
  Zuruvod2VisionAttention(int64_t hidden, int64_t heads);
  const char* kind() const override { return "Zuruvod2VisionAttention"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& cos, const tensor::Array& sin) const;
  std::shared_ptr<tensor::nn::Linear> queryProj, keyProj, valueProj, outputProj;
  int64_t heads;
  float scale;
};

class Zuruvod2VisionMLP : public tensor::nn::Module {
public:
  Zuruvod2VisionMLP(int64_t hidden, int64_t mlpHidden);
  const char* kind() const override { return "Zuruvod2VisionMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> fc1, fc2;
};

class Zuruvod2VisionEncoderLayer : public tensor::nn::Module {
public:
  Zuruvod2VisionEncoderLayer(const Zuruvod2VisionConfiguration& config, int64_t mlpHidden);
  const char* kind() const override { return "Zuruvod2VisionEncoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& cos, const tensor::Array& sin) const;
  std::shared_ptr<Zuruvod2VisionAttention> attention;
  std::shared_ptr<Zuruvod2VisionMLP> mlp;
  std::shared_ptr<tensor::nn::LayerNorm> normBefore, normAfter;
  tensor::Array lambda1, lambda2;
};

class Zuruvod2VisionMerger : public tensor::nn::Module {
public:
  Zuruvod2VisionMerger(int64_t input, int64_t hidden, int64_t output, bool bias);
  const char* kind() const override { return "Zuruvod2VisionMerger"; }
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Linear> linear1, linear2;
};

class Zuruvod2VisionModel : public tensor::nn::Module {
public:
  /// Refuses (ModelFactoryError::invalidConfiguration) sizes the tower cannot be built from.
  Zuruvod2VisionModel(const Zuruvod2VisionConfiguration& config, int64_t textHiddenSize);
  const char* kind() const override { return "Zuruvod2VisionModel"; }
  /// pixels [Σ patches, 3·P²] of the images in order → [Σ h·w / m², text hidden].
  tensor::Array encode(const tensor::Array& pixels, const std::vector<THW>& grids) const;
  tensor::Array encodeImage(const tensor::Array& patches, int64_t gridH, int64_t gridW) const;
  /// (cos, sin) [T, headDim] for the given row and column positions.
  std::pair<tensor::Array, tensor::Array> rotary(const tensor::Array& row, const tensor::Array& col) const;

  std::shared_ptr<Zuruvod2VisionEmbeddings> embeddings;
  std::shared_ptr<tensor::nn::LayerNorm> preNorm;
  std::vector<std::shared_ptr<Zuruvod2VisionEncoderLayer>> layers;
  std::shared_ptr<Zuruvod2VisionMerger> merger;
  Zuruvod2VisionConfiguration config;
  std::vector<float> inverseFrequencies;
};

} // namespace pellucor
