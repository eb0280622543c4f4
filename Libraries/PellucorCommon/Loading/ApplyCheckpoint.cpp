#include "PellucorCommon/Loading/ApplyCheckpoint.h"

#include "Tensor/nn/Quantize.h"

namespace pellucor {
namespace {
void quantizeAndUpdate(const ModelCheckpoint& checkpoint, tensor::nn::Module& module);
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
  module.update(checkpoint.weights, tensor::nn::Verify::all);
}
} // namespace

} // namespace pellucor
