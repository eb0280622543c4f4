#pragma once
// Normalisation, convolution, rotary-position and dropout layers.
#include "Tensor/Conv.h"
#include "Tensor/nn/Module.h"

#include <optional>

namespace tensor::nn {

/// x / rms(x) · weight over the last axis (key "weight").
class RMSNorm : public Module {
public:
  explicit RMSNorm(int64_t dimensions, float eps = 1e-5f, Dtype dtype = float32);
  const char* kind() const override { return "RMSNorm"; }
  Array operator()(const Array& x) const;
  Array weight;
  float eps;
};

/// (x − mean) / std · weight + bias over the last axis (keys "weight", "bias").
class LayerNorm : public Module {
public:
  explicit LayerNorm(int64_t dimensions, float eps = 1e-5f, bool affine = true, bool bias = true,
                     Dtype dtype = float32);
  const char* kind() const override { return "LayerNorm"; }
  Array operator()(const Array& x) const;
  Array weight;
  Array bias;
  float eps;
};

/// Channels-last convolutions: input [N, ...spatial, C], weight [out, ...kernel, C / groups],
/// optional bias [out]. Fresh weights are uniform in ±1/√(C/groups · kernel volume).
class Conv1d : public Module {
public:
  Conv1d(int64_t inChannels, int64_t outChannels, int64_t kernelSize, int64_t stride = 1,
         int64_t padding = 0, int64_t dilation = 1, int64_t groups = 1, bool bias = true);
  const char* kind() const override { return "Conv1d"; }
  Array operator()(const Array& x) const;
  Array weight;
  Array bias;
  int64_t stride, padding, dilation, groups;
};

class Conv2d : public Module {
public:
  Conv2d(int64_t inChannels, int64_t outChannels, IntOrPair kernelSize, IntOrPair stride = 1,
         IntOrPair padding = 0, IntOrPair dilation = 1, int64_t groups = 1, bool bias = true);
  const char* kind() const override { return "Conv2d"; }
  Array operator()(const Array& x) const;
  Array weight;
  Array bias;
  IntOrPair stride, padding, dilation;
  int64_t groups;
};

class Conv3d : public Module {
public:
  Conv3d(int64_t inChannels, int64_t outChannels, IntOrTriple kernelSize, IntOrTriple stride = 1,
         IntOrTriple padding = 0, IntOrTriple dilation = 1, int64_t groups = 1, bool bias = true);
  const char* kind() const override { return "Conv3d"; }
  Array operator()(const Array& x) const;
  Array weight;
  Array bias;
  IntOrTriple stride, padding, dilation;
  int64_t groups;
};

/// Rotary position embedding of the first `dims` features; no parameters.
class RoPE : public Module {
public:
  RoPE(int dims, bool traditional = false, float base = 10000.0f, float scale = 1.0f);
  const char* kind() const override { return "RoPE"; }
  /// x [..., L, D]; positions start at `offset` (one integer, or one per entry of x's first axis).
  Array operator()(const Array& x, int offset = 0) const;
  Array operator()(const Array& x, const Array& offset) const;
  int dims;
  bool traditional;
  float base;
  float scale;
};

/// Zeroes elements with probability p while training (scaling the rest by 1/(1−p)); the
/// identity otherwise.
class Dropout : public Module {
public:
  explicit Dropout(float p = 0.5f);
  const char* kind() const override { return "Dropout"; }
  Array operator()(const Array& x) const;
  float p;
};

} // namespace tensor::nn
