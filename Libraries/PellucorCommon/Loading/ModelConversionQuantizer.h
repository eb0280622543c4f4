#pragma once
// Layer quantization for the model converter: every layer that the decisions allow and that can
// be quantized is replaced in place; the result says what config.json must declare.
#include "PellucorCommon/Loading/ModelConversion.h"
#include "Tensor/Quantized.h"

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace pellucor {

struct EffectiveModelConversionQuantization {
  int64_t bits = 0;
  int64_t groupSize = 0;
  tensor::QuantizationMode mode = tensor::QuantizationMode::affine;
  bool operator==(const EffectiveModelConversionQuantization&) const = default;
};

struct ModelConversionQuantizationResult {
  ModelConversionQuantization defaultQuantization;
  std::map<std::string, ModelConversionQuantizationDecision> layerQuantization;
};

using ModelConversionDecisions =
    std::vector<std::tuple<std::string, tensor::nn::ModulePtr, ModelConversionQuantizationDecision>>;

/// Replaces the layers in `model`; never fails.
ModelConversionQuantizationResult quantizeForModelConversion(tensor::nn::Module& model, const ModelConversionOptions& options,
                                                             const ModelConversionDecisions& decisions);
/// The quantized form of one layer and what it really got, or nothing.
std::optional<std::pair<tensor::nn::ModulePtr, EffectiveModelConversionQuantization>>
quantizeLayerForModelConversion(const tensor::nn::Module& layer, const ModelConversionQuantization& quantization);
/// Q4_0-style rounding of a 2-D weight (columns a multiple of 32) as affine 4-bit, group 32.
tensor::QuantizedWeight q4ZeroQuantized(const tensor::Array& weight);
/// Bits and group size read back from the shapes of a quantized weight.
std::optional<EffectiveModelConversionQuantization> inferModelConversionQuantization(
    const tensor::Array& originalWeight, const tensor::Array& quantizedWeight, const tensor::Array& scales,
    tensor::QuantizationMode mode);

} // namespace pellucor
