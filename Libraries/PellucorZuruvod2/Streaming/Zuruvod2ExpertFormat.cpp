/*
 * Derives a packed projection's bit width and group size from tensor shapes alone, then picks the
 * quantization mode from the presence of biases or from that pair. The detected record travels
 * with the stacked tensors, and gatherProduct hands its fields to the quantized product.
 */
#include "PellucorZuruvod2/Streaming/Zuruvod2ExpertFormat.h"

#include "Tensor/Dtype.h"

namespace pellucor {

std::optional<Zuruvod2ExpertFormat> Zuruvod2ExpertFormat::detect(
    const std::string& path, const std::map<std::string, tensor::Array>& weights,
    int64_t inputDims) {
  auto weight = weights.find(path + ".weight");
  auto scales = weights.find(path + ".scales");
  if (weight == weights.end() || scales == weights.end()) return std::nullopt;
  if (weight->second.dtype() != tensor::uint32 || inputDims <= 0) return std::nullopt;
  if (weight->second.ndim() < 1 || scales->second.ndim() < 1) return std::nullopt;
  int64_t packed = weight->second.shape(-1);
  int64_t groups = scales->second.shape(-1);
  if (packed <= 0 || groups <= 0 || groups > inputDims) return std::nullopt;
  // Keeps packed * 32 below from overflowing int64_t.
  if (packed > (int64_t(1) << 40)) return std::nullopt;
  Zuruvod2ExpertFormat format;
  // With inputDims 2048, a packed width of 256 gives 256 * 32 / 2048 = 4 bits, and 64 groups give
  // a group size of 32.
  format.bits = static_cast<int>(packed * 32 / inputDims);
  format.groupSize = static_cast<int>(inputDims / groups);
  if (format.bits <= 0) return std::nullopt;
  // Biases mean affine at any positive width; without them only the three pairs below are
  // accepted.
  if (weights.count(path + ".biases")) {
    format.mode = tensor::QuantizationMode::affine;
    return format;
  }
  if (format.bits == 4 && format.groupSize == 16) format.mode = tensor::QuantizationMode::nvfp4;
  else if (format.bits == 8 && format.groupSize == 32) format.mode = tensor::QuantizationMode::mxfp8;
  else if (format.bits == 4 && format.groupSize == 32) format.mode = tensor::QuantizationMode::mxfp4;
  else return std::nullopt;
  format.hasGlobalScale = weights.count(path + ".global_scale") > 0;
  return format;
}

tensor::Array Zuruvod2ExpertTensors::gatherProduct(const tensor::Array& x,
                                                   const tensor::Array& rhsIndices,
                                                   bool sorted) const {
  std::optional<tensor::Array> gs;
  // Needs both the flag and the tensor; otherwise gs stays empty.
  if (format.hasGlobalScale && globalScale) gs = *globalScale;
  return tensor::gatherQuantizedMM(x, weight, scales, biases, std::nullopt, rhsIndices, true,
                                   format.groupSize, format.bits, format.mode, sorted, gs);
}

} // namespace pellucor
