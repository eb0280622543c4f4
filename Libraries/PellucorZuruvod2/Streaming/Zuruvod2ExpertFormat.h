#pragma once
// How one stacked routed-expert projection is quantized, and the stacked tensors the expert
// computation takes. (The model's expert layer uses the same two records.)

#include "Tensor/Array.h"
#include "Tensor/Quantized.h"

#include <map>
#include <optional>
#include <string>

namespace pellucor {

struct Zuruvod2ExpertFormat {
  tensor::QuantizationMode mode = tensor::QuantizationMode::affine;
  int bits = 4;
  int groupSize = 64;
  bool hasGlobalScale = false;

  bool operator==(const Zuruvod2ExpertFormat&) const = default;

  /// Detects the format of the projection at `path` ("<path>.weight", ".scales", ".biases",
  /// ".global_scale") in a weight dictionary; none when the tensors do not describe a supported
  /// quantization (missing tensors, unpacked weight, zero widths, unsupported bits/group size).
  static std::optional<Zuruvod2ExpertFormat> detect(const std::string& path,
                                                    const std::map<std::string, tensor::Array>& weights,
                                                    int64_t inputDims);
};

/// One stacked expert projection: weight [E, out, in·bits/32] (uint32), scales [E, out, groups],
/// biases (affine only), per-expert global scale [E] (float32, optional).
struct Zuruvod2ExpertTensors {
  tensor::Array weight;
  tensor::Array scales;
  std::optional<tensor::Array> biases;
  std::optional<tensor::Array> globalScale;
  Zuruvod2ExpertFormat format;

  /// x [..., in] times every expert selected by `rhsIndices` (gather quantized product with the
  /// weight transposed); `sorted` says the indices are grouped.
  tensor::Array gatherProduct(const tensor::Array& x, const tensor::Array& rhsIndices,
                              bool sorted) const;
};

} // namespace pellucor
