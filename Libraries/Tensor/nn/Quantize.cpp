/*
 * Collects quantized replacements for the leaf layers that implement Quantizable, then installs
 * them with a single updateModules call. The overload with overrides expresses its per-layer
 * choices as a filter and runs through the same loop.
 */
#include "Tensor/nn/Quantize.h"

namespace tensor::nn {

ModulePtr quantizeSingle(const Module& layer, int groupSize, int bits, QuantizationMode mode) {
  auto* q = dynamic_cast<const Quantizable*>(&layer);
  if (q == nullptr) return nullptr;
  return q->toQuantized(groupSize, bits, mode);
}

void quantize(Module& model, int groupSize, int bits, QuantizationMode mode,
              const QuantizationFilter& filter) {
  NamedModules replacements;
  for (const auto& [path, layer] : model.leafModules()) {
    auto* q = dynamic_cast<const Quantizable*>(layer.get());
    if (q == nullptr) continue;
    std::optional<QuantizationSpec> chosen;
    // A filter's answer is final: canQuantize is consulted only when there is no filter.
    if (filter) chosen = filter(path, *layer);
    else if (q->canQuantize(groupSize)) chosen = QuantizationSpec{groupSize, bits, mode};
    if (!chosen) continue;
    replacements.emplace_back(path, q->toQuantized(chosen->groupSize, chosen->bits, chosen->mode));
  }
  if (replacements.empty()) return;
  // Swapping after the loop lets updateModules check every replacement before the tree changes.
  model.updateModules(replacements, Verify::all);
}

void quantize(Module& model, const std::optional<QuantizationSpec>& defaults,
              const std::map<std::string, std::optional<QuantizationSpec>>& overrides) {
  QuantizationSpec base = defaults.value_or(QuantizationSpec{});
  quantize(model, base.groupSize, base.bits, base.mode,
           [&](const std::string& path, const Module& layer) -> std::optional<QuantizationSpec> {
             auto it = overrides.find(path);
             // An override wins even when it holds nothing, which skips the layer, and its
             // settings are used without asking canQuantize.
             if (it != overrides.end()) return it->second;
             if (!defaults) return std::nullopt;
             auto* q = dynamic_cast<const Quantizable*>(&layer);
             if (q && q->canQuantize(defaults->groupSize)) return defaults;
             return std::nullopt;
           });
}

} // namespace tensor::nn
