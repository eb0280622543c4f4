#include "PellucorCommon/Loading/ApplyCheckpoint.h"

#include "Tensor/Ops.h"
#include "Tensor/nn/Quantize.h"

namespace pellucor {
namespace {
void quantizeAndUpdate(const ModelCheckpoint& checkpoint, tensor::nn::Module& module);
void refuseUndefinedPowerOfTwoScales(const ModelCheckpoint& checkpoint, tensor::nn::Module& module);
void refuseMistypedQuantizedWeights(const ModelCheckpoint& checkpoint, tensor::nn::Module& module);
}

void applyCheckpoint(const ModelCheckpoint& checkpoint, tensor::nn::Module& module) {
  // A failed update changes no parameter; putting the original layers back as well leaves the
  // module exactly as it was, never half quantized.
  tensor::nn::NamedModules originalLayers;
  if (checkpoint.perLayerQuantization) originalLayers = module.leafModules();
  try {
    quantizeAndUpdate(checkpoint, module);
  } catch (...) {
    if (!originalLayers.empty()) module.updateModules(originalLayers, tensor::nn::Verify::none);
    throw;
  }
}

namespace {
void quantizeAndUpdate(const ModelCheckpoint& checkpoint, tensor::nn::Module& module) {
  if (const auto& plan = checkpoint.perLayerQuantization) {
    auto toOption = [](const BaseConfiguration::Quantization& q) {
      return tensor::nn::QuantizationSpec{static_cast<int>(q.groupSize), static_cast<int>(q.bits), q.mode()};
    };
    tensor::nn::quantize(module, 64, 4, tensor::QuantizationMode::affine,
                         [&](const std::string& path, const tensor::nn::Module&) -> std::optional<tensor::nn::QuantizationSpec> {
                           // The checkpoint decides which layers are quantized; the plan only
                           // supplies the settings.
                           if (!checkpoint.weights.count(path + ".scales")) return std::nullopt;
                           auto entry = plan->perLayerQuantization.find(path);
                           if (entry != plan->perLayerQuantization.end()) {
                             if (std::holds_alternative<BaseConfiguration::Skip>(entry->second)) return std::nullopt;
                             return toOption(std::get<BaseConfiguration::Quantization>(entry->second));
                           }
                           if (plan->quantization) return toOption(*plan->quantization);
                           return std::nullopt;
                         });
  }
  refuseUndefinedPowerOfTwoScales(checkpoint, module);
  refuseMistypedQuantizedWeights(checkpoint, module);
  module.update(checkpoint.weights, tensor::nn::Verify::all);
}

// An MXFP4 or MXFP8 scale byte is a power of two, 2^(b − 127); the byte 255 stands for no number.
// The products would take it as 2^128, which is +inf in float, and every group it scales would
// give infinities or NaN, so such a checkpoint is refused before any weight is applied.
void refuseUndefinedPowerOfTwoScales(const ModelCheckpoint& checkpoint, tensor::nn::Module& module) {
  for (const auto& [path, layer] : module.leafModules()) {
    auto* quantized = dynamic_cast<const tensor::nn::Quantized*>(layer.get());
    if (!quantized) continue;
    if (quantized->mode() != tensor::QuantizationMode::mxfp4 && quantized->mode() != tensor::QuantizationMode::mxfp8)
      continue;
    auto scales = checkpoint.weights.find(path + ".scales");
    if (scales == checkpoint.weights.end() || scales->second.dtype() != tensor::uint8) continue;
    if (tensor::any(tensor::equal(scales->second, tensor::Array(255, tensor::uint8))).item<bool>())
      throw tensor::nn::ModuleError("update", "The quantized weight \"" + path +
                                                  ".scales\" holds the scale byte 255, which is no number in "
                                                  "its E8M0 format: the checkpoint is damaged.");
  }
}

// A quantized layer's products read its codes as the integers it holds and its scales and biases
// as floating-point numbers. A file that stores one as another type (codes as float32, scales as
// uint16) would load and then fail every turn with a word about the product rather than the
// file, so it is refused here, naming the weight and both types.
void refuseMistypedQuantizedWeights(const ModelCheckpoint& checkpoint, tensor::nn::Module& module) {
  for (const auto& [path, layer] : module.leafModules()) {
    if (!dynamic_cast<const tensor::nn::Quantized*>(layer.get())) continue;
    for (const auto& [key, slot] : layer->parameters()) {
      auto given = checkpoint.weights.find(path + "." + key);
      if (!slot.valid() || given == checkpoint.weights.end()) continue;
      const tensor::Dtype held = slot.dtype(), stored = given->second.dtype();
      if (tensor::isInteger(held) ? stored == held : tensor::isFloating(stored)) continue;
      throw tensor::nn::ModuleError("update", "The quantized weight \"" + given->first + "\" is stored as " +
                                                  tensor::dtypeName(stored) + " where the model reads " +
                                                  (tensor::isInteger(held) ? tensor::dtypeName(held)
                                                                           : std::string("floating-point numbers")) +
                                                  ": the checkpoint is damaged.");
    }
  }
}
} // namespace

} // namespace pellucor
