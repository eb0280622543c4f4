#include "PellucorCommon/Loading/ModelConversionQuantizer.h"

#include "PellucorCommon/CompiledTrace.h"

#include "Tensor/Ops.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Linear.h"
#include "Tensor/nn/Quantize.h"

#include <cmath>

namespace pellucor {
namespace {

bool isQuantized(const tensor::nn::Module& m) { return dynamic_cast<const tensor::nn::Quantized*>(&m) != nullptr; }

int64_t lastDimension(const tensor::Array& a) { return a.shape().empty() ? 0 : a.shape().back(); }

} // namespace

tensor::QuantizedWeight q4ZeroQuantized(const tensor::Array& weight) {
  const int64_t rows = weight.shape().at(0), columns = weight.shape().at(1);
  std::vector<float> x = weight.asType(tensor::float32).toVector<float>();
  const int64_t groups = rows * columns / 32;
  std::vector<float> d(static_cast<size_t>(groups));
  std::vector<uint32_t> packed(static_cast<size_t>(rows * columns / 8), 0);
  for (int64_t g = 0; g < groups; ++g) {
    const float* group = x.data() + g * 32;
    int best = 0; // first largest magnitude, as an arg-max picks it
    for (int i = 1; i < 32; ++i)
      if (std::fabs(group[i]) > std::fabs(group[best])) best = i;
    float scale = group[best] / -8.0f;
    float inverse = scale != 0.0f ? 1.0f / scale : 0.0f;
    d[static_cast<size_t>(g)] = scale;
    for (int i = 0; i < 32; ++i) {
      float q = std::floor(group[i] * inverse + 8.5f);
      uint32_t v = static_cast<uint32_t>(std::clamp(q, 0.0f, 15.0f));
      size_t flat = static_cast<size_t>(g * 32 + i);
      packed[flat / 8] |= v << (4 * (flat % 8));
    }
  }
  tensor::Array scales = tensor::Array(d, {rows, columns / 32}).asType(weight.dtype());
  tensor::Array biases = tensor::multiply(scales, tensor::Array(-8.0f)).asType(weight.dtype());
  return {tensor::Array(packed, {rows, columns / 8}), scales, biases};
}

std::optional<EffectiveModelConversionQuantization> inferModelConversionQuantization(
    const tensor::Array& originalWeight, const tensor::Array& quantizedWeight, const tensor::Array& scales,
    tensor::QuantizationMode mode) {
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
  if (const auto* linear = dynamic_cast<const tensor::nn::Linear*>(&layer); linear && std::string(layer.kind()) == "Linear") {
    if (q.calibration == ModelConversionQuantizationCalibration::q4Zero) {
      if (lastDimension(linear->weight) % 32 != 0 || linear->weight.ndim() != 2) return std::nullopt;
      auto packed = q4ZeroQuantized(linear->weight);
      auto module = std::make_shared<tensor::nn::QuantizedLinear>(packed.weight, packed.scales, *packed.biases,
                                                                  linear->bias, 32, 4, tensor::QuantizationMode::affine);
      return std::make_pair(tensor::nn::ModulePtr(module), EffectiveModelConversionQuantization{4, 32, tensor::QuantizationMode::affine});
    }
    auto packed = tensor::quantize(linear->weight, g, b, m);
    auto effective = inferModelConversionQuantization(linear->weight, packed.weight, packed.scales, m)
                         .value_or(EffectiveModelConversionQuantization{b, g, m});
    auto module = std::make_shared<tensor::nn::QuantizedLinear>(
        packed.weight, packed.scales, packed.biases.value_or(tensor::Array()), linear->bias,
        static_cast<int>(effective.groupSize), static_cast<int>(effective.bits), m);
    return std::make_pair(tensor::nn::ModulePtr(module), effective);
  }
  if (const auto* embedding = dynamic_cast<const tensor::nn::Embedding*>(&layer); embedding && std::string(layer.kind()) == "Embedding") {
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
    if (decision.skip) {
      layers[path] = ModelConversionQuantizationDecision::skipped();
      continue;
    }
    const ModelConversionQuantization q = decision.quantization.value_or(base);
    const int64_t g = q.resolvedGroupSize();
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
    if (!decision.quantization && base.calibration == ModelConversionQuantizationCalibration::standard &&
        (!base.bits || !base.groupSize))
      defaults = result->second;
    if (!(result->second == defaults)) {
      layers[path] = ModelConversionQuantizationDecision::quantize(ModelConversionQuantization{
          result->second.bits, result->second.groupSize, result->second.mode, ModelConversionQuantizationCalibration::standard});
    }
    replacements.emplace_back(path, result->first);
  }
  if (!replacements.empty()) model.updateModules(replacements, tensor::nn::Verify::none);
  invalidateCompiledTraces(model);
  return {ModelConversionQuantization{defaults.bits, defaults.groupSize, defaults.mode,
                                      ModelConversionQuantizationCalibration::standard},
          std::move(layers)};
}

} // namespace pellucor
