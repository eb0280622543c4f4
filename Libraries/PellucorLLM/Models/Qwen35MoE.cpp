#include "PellucorLLM/Models/Qwen35MoE.h"

#include "Tensor/Ops.h"

#include <algorithm>

namespace pellucor {

tensor::nn::ArrayMap qwen35RestackExperts(tensor::nn::ArrayMap weights, int64_t layerCount, int64_t numExperts) {
  for (int64_t l = 0; l < layerCount; ++l) {
    const std::string prefix = "language_model.model.layers." + std::to_string(l) + ".mlp";
    auto gateUp = weights.find(prefix + ".experts.gate_up_proj");
    if (gateUp != weights.end()) {
      tensor::Array fused = gateUp->second;
      weights.erase(gateUp);
      if (fused.ndim() >= 2) {
        const int axis = int(fused.ndim()) - 2;
        const int64_t rows = fused.shape()[size_t(axis)];
        const int64_t m = rows / 2;
        weights[prefix + ".switch_mlp.gate_proj.weight"] = tensor::slice(fused, axis, 0, m);
        weights[prefix + ".switch_mlp.up_proj.weight"] = tensor::slice(fused, axis, m, rows);
      }
    }
    auto down = weights.find(prefix + ".experts.down_proj");
    if (down != weights.end()) {
      tensor::Array value = down->second;
      weights.erase(down);
      weights[prefix + ".switch_mlp.down_proj.weight"] = value;
    }
    for (const char* projection : {"gate_proj", "up_proj", "down_proj"})
      for (const char* suffix : {"weight", "scales", "biases"}) {
        std::vector<std::string> names;
        for (int64_t e = 0; e < numExperts; ++e)
          names.push_back(prefix + ".experts." + std::to_string(e) + "." + projection + "." + suffix);
        if (names.empty() || !std::all_of(names.begin(), names.end(), [&](const auto& n) { return weights.count(n); }))
          continue; // an incomplete set keeps its names and is refused by the loader
        std::vector<tensor::Array> parts;
        for (const auto& name : names) {
          parts.push_back(weights.at(name));
          weights.erase(name);
        }
        weights[prefix + ".switch_mlp." + projection + "." + suffix] = tensor::stack(parts, 0);
      }
  }
  return weights;
}

tensor::nn::ArrayMap Qwen35MoEModel::sanitize(tensor::nn::ArrayMap weights) const {
  weights = qwen35RestackExperts(wrappedNames(std::move(weights)), configuration().hiddenLayers,
                                 configuration().numExperts);
  return languageModel->sanitizeUnder(std::move(weights), "language_model.", kind());
}

} // namespace pellucor
