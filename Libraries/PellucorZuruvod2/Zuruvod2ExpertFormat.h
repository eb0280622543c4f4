#pragma once
// How one stacked routed-expert projection is quantized, and the stacked tensors the expert
// computation takes: the resident expert bank, the safetensors expert index, the slot buffers
// and the streamed expert computation all describe their tensors with these two records.
#include "Tensor/Array.h"
#include "Tensor/Quantized.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct Zuruvod2ExpertFormat {
  tensor::QuantizationMode mode = tensor::QuantizationMode::nvfp4;
  int bits = 4;
  int groupSize = 16;
  bool hasGlobalScale = true;
  bool operator==(const Zuruvod2ExpertFormat&) const = default;

  /// The format of the projection under `path` ("<path>.weight", ".scales", ".biases",
  /// ".global_scale") of input width `inputDims`, or none when the tensors do not describe one
  /// of the supported formats (affine with biases; nvfp4 4/16, mxfp8 8/32, mxfp4 4/32 without).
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
  tensor::Array gatherProduct(const tensor::Array& x, const tensor::Array& rhsIndices, bool sorted) const;

  /// Whether the fused decode kernels read these tensors for an input width `inputDims`: one of
  /// the four modes with 4- or 8-bit codes, the input width and the group size multiples of 16,
  /// and biases present exactly for the affine mode.
  bool supportsFusedDecode(int64_t inputDims) const;
  /// The kernels' inputs w, scales, biases, global_scale (absent ones as one-element placeholders).
  std::vector<tensor::Array> kernelInputs() const;
};

} // namespace pellucor
