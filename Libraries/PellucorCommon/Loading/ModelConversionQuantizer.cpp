/*
 * Turns float layers into quantized ones and works out which settings the configuration must
 * declare. quantizeForModelConversion goes through the decisions, passes each eligible layer to
 * quantizeLayerForModelConversion and swaps the results into the model in one update at the end.
 * Along the way it keeps a default setting and records an entry for a layer whose outcome differs
 * from it. Plain linear layers either take the q4Zero rounding written out here or the tensor
 * library's quantizer, whose real bits and group size are then read back from the array shapes.
 */
#include "PellucorCommon/Loading/ModelConversionQuantizer.h"

#include "PellucorCommon/CompiledTrace.h"

#include "Tensor/Ops.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Linear.h"
#include "Tensor/nn/Quantize.h"

namespace pellucor {
namespace {

bool isQuantized(const tensor::nn::Module& m) { return dynamic_cast<const tensor::nn::Quantized*>(&m) != nullptr; }

// Zero stands for a scalar, which has no last dimension; inferModelConversionQuantization rejects
// it before dividing.
int64_t lastDimension(const tensor::Array& a) { return a.shape().empty() ? 0 : a.shape().back(); }

} // namespace

tensor::QuantizedWeight q4ZeroQuantized(const tensor::Array& weight) {
  using tensor::Array;
  // Needs a 2-D weight whose columns divide by 32, otherwise groups would run across row ends; the
  // caller checks both.
  const int64_t rows = weight.shape().at(0), columns = weight.shape().at(1);
  // Each run of 32 values of a row is a group; its value of largest magnitude, sign kept (the
  // first of equal magnitudes, as arg-max picks it), maps to code 0.
  const Array x = tensor::asType(tensor::reshape(weight, {rows * columns / 32, 32}), tensor::float32);
  const Array largest = tensor::takeAlong(x, tensor::argMax(tensor::abs(x), -1, true), -1);
  // Dividing by -8 makes the scale carry the opposite sign of the largest value, so that value
  // times the inverse is exactly the lowest step, -8.
  const Array d = tensor::divide(largest, Array(-8.0f));
  const Array zero = tensor::equal(d, Array(0.0f));
  // An all-zero group has d = 0. The inner where keeps the division away from zero and the outer
  // one sets the inverse to 0, so every code becomes 8 and decodes to 0.
  const Array inverse = tensor::where(zero, Array(0.0f), tensor::divide(Array(1.0f), tensor::where(zero, Array(1.0f), d)));
  // Adding 8.5 before floor shifts by 8 and rounds to nearest. With a largest value of -4, d is
  // 0.5: -4 gives code 0, 1 gives floor(2 + 8.5) = 10, and +4 gives 16, which is clipped to 15 and
  // decodes to 3.5.
  const Array codes = tensor::asType(
      tensor::clip(tensor::floor(tensor::add(tensor::multiply(x, inverse), Array(8.5f))), Array(0.0f), Array(15.0f)),
      tensor::uint32);
  // Value 8k + j of a row sits in bits 4j to 4j + 3 of word k.
  const Array shifts(std::vector<uint32_t>{0, 4, 8, 12, 16, 20, 24, 28}, {8}, tensor::uint32);
  // The shifted codes share no bits, so the sum acts as a bitwise or: codes 1, 2 and then zeros
  // give 1 + 32 = 33.
  const Array packed = tensor::asType(
      tensor::sum(tensor::leftShift(tensor::reshape(codes, {rows, columns / 8, 8}), shifts), -1), tensor::uint32);
  const Array scales = tensor::asType(tensor::reshape(d, {rows, columns / 32}), weight.dtype());
  // Decoding is scale * code + bias, so a bias of -8 scales puts zero at code 8. It is taken from
  // the scales already cast to the weight's type, so both share the same rounding.
  const Array biases = tensor::asType(tensor::multiply(scales, Array(-8.0f)), weight.dtype());
  return {packed, scales, biases};
}

std::optional<EffectiveModelConversionQuantization> inferModelConversionQuantization(
    const tensor::Array& originalWeight, const tensor::Array& quantizedWeight, const tensor::Array& scales,
    tensor::QuantizationMode mode) {
  // Per row, n is the number of values, k the number of groups and p the number of 32-bit words.
  // With n = 64, k = 2 and p = 8 the result is 8 * 32 / 64 = 4 bits and groups of 64 / 2 = 32.
  int64_t n = lastDimension(originalWeight), k = lastDimension(scales), p = lastDimension(quantizedWeight);
  if (n > 0 && k > 0 && n >= k) {
    int64_t bits = (p * 32) / n;
    if (bits > 0) return EffectiveModelConversionQuantization{bits, n / k, mode};
  }
  return std::nullopt;
}

std::optional<std::pair<tensor::nn::ModulePtr, EffectiveModelConversionQuantization>>
quantizeLayerForModelConversion(const tensor::nn::Module& layer, const ModelConversionQuantization& q) {
  if (isQuantized(layer)) return std::nullopt;
  const tensor::QuantizationMode m = q.resolvedMode();
  // A size the caller left out is the mode's own (nvfp4 takes groups of 16, not the 32 that the
  // divisibility check assumes).
  const bool q4Zero = q.calibration == ModelConversionQuantizationCalibration::q4Zero;
  const int b = static_cast<int>(q4Zero || q.bits ? q.resolvedBits() : tensor::defaultQuantizationBits(m));
  const int g = static_cast<int>(q4Zero || q.groupSize ? q.resolvedGroupSize() : tensor::defaultQuantizationGroupSize(m));
  if (g <= 0 || b <= 0) return std::nullopt;
  // The kind is compared as well as the type, so a class derived from Linear that reports another
  // kind goes on to quantizeSingle below.
  if (const auto* linear = dynamic_cast<const tensor::nn::Linear*>(&layer); linear && std::string(layer.kind()) == "Linear") {
    if (q.calibration == ModelConversionQuantizationCalibration::q4Zero) {
      // The rounding has fixed groups of 32, so this test ignores g; a layer that fails it stays
      // as it is.
      if (lastDimension(linear->weight) % 32 != 0 || linear->weight.ndim() != 2) return std::nullopt;
      auto packed = q4ZeroQuantized(linear->weight);
      auto module = std::make_shared<tensor::nn::QuantizedLinear>(packed.weight, packed.scales, *packed.biases,
                                                                  linear->bias, 32, 4, tensor::QuantizationMode::affine);
      return std::make_pair(tensor::nn::ModulePtr(module), EffectiveModelConversionQuantization{4, 32, tensor::QuantizationMode::affine});
    }
    auto packed = tensor::quantize(linear->weight, g, b, m);
    // The module is built with the sizes the packed arrays really have; the requested ones serve
    // only when the shapes give no answer.
    auto effective = inferModelConversionQuantization(linear->weight, packed.weight, packed.scales, m)
                         .value_or(EffectiveModelConversionQuantization{b, g, m});
    auto module = std::make_shared<tensor::nn::QuantizedLinear>(
        packed.weight, packed.scales, packed.biases.value_or(tensor::Array()), linear->bias,
        static_cast<int>(effective.groupSize), static_cast<int>(effective.bits), m);
    return std::make_pair(tensor::nn::ModulePtr(module), effective);
  }
  if (const auto* embedding = dynamic_cast<const tensor::nn::Embedding*>(&layer); embedding && std::string(layer.kind()) == "Embedding") {
    // The q4Zero rounding covers plain linear layers only. With that calibration an embedding
    // still gets ordinary quantization at the resolved sizes.
    auto module = std::make_shared<tensor::nn::QuantizedEmbedding>(embedding->weight, g, b, m);
    return std::make_pair(tensor::nn::ModulePtr(module), EffectiveModelConversionQuantization{b, g, m});
  }
  auto module = tensor::nn::quantizeSingle(layer, g, b, m);
  if (!module) return std::nullopt;
  return std::make_pair(module, EffectiveModelConversionQuantization{b, g, m});
}

ModelConversionQuantizationResult quantizeForModelConversion(tensor::nn::Module& model, const ModelConversionOptions& options,
                                                             const ModelConversionDecisions& decisions) {
  const auto& base = options.quantization;
  EffectiveModelConversionQuantization defaults{base.resolvedBits(), base.resolvedGroupSize(), base.resolvedMode()};
  std::map<std::string, ModelConversionQuantizationDecision> layers;
  tensor::nn::NamedModules replacements;
  for (const auto& [path, module, decision] : decisions) {
    // A skipped layer gets an explicit entry, whereas one that merely cannot be quantized is
    // passed over below without one.
    if (decision.skip) {
      layers[path] = ModelConversionQuantizationDecision::skipped();
      continue;
    }
    const ModelConversionQuantization q = decision.quantization.value_or(base);
    const int64_t g = q.resolvedGroupSize();
    // Testing g here also protects the remainder operations that follow from a zero divisor.
    if (isQuantized(*module) || g <= 0) continue;
    if (const auto* linear = dynamic_cast<const tensor::nn::Linear*>(module.get())) {
      if (lastDimension(linear->weight) % g != 0) continue;
    } else if (const auto* embedding = dynamic_cast<const tensor::nn::Embedding*>(module.get())) {
      if (lastDimension(embedding->weight) % g != 0) continue;
    } else if (!dynamic_cast<const tensor::nn::Quantizable*>(module.get())) {
      continue;
    }
    auto result = quantizeLayerForModelConversion(*module, q);
    if (!result) continue;
    // When the caller left a size open, the default becomes what a layer following the base
    // settings really received, so that this layer needs no entry of its own.
    if (!decision.quantization && base.calibration == ModelConversionQuantizationCalibration::standard &&
        (!base.bits || !base.groupSize))
      defaults = result->second;
    // For example, a layer quantized to 8 bits beside a 4-bit default is listed. The calibration
    // is noted as standard because q4Zero output is stored as ordinary affine data.
    if (!(result->second == defaults)) {
      layers[path] = ModelConversionQuantizationDecision::quantize(ModelConversionQuantization{
          result->second.bits, result->second.groupSize, result->second.mode, ModelConversionQuantizationCalibration::standard});
    }
    replacements.emplace_back(path, result->first);
  }
  if (!replacements.empty()) model.updateModules(replacements, tensor::nn::Verify::none);
  // Comes after the swap, so that traces made with the float layers are dropped, and runs even
  // when nothing was replaced.
  invalidateCompiledTraces(model);
  return {ModelConversionQuantization{defaults.bits, defaults.groupSize, defaults.mode,
                                      ModelConversionQuantizationCalibration::standard},
          std::move(layers)};
}

} // namespace pellucor
