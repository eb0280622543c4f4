#pragma once
// Replacing the modules a rotation-quantized checkpoint rotates: expert blocks with shared
// rotations become RotateSwitchGLU, projections with their own rotation tensors become
// RotateQuantizedLinear. Every path is validated before anything is replaced, so an error leaves
// the model as it was.
#include "Tensor/nn/Module.h"

#include <map>

namespace pellucor {

/// The model's leaf modules by dotted path.
std::map<std::string, tensor::nn::ModulePtr> rotationLeafModules(tensor::nn::Module& model);

struct RotationModuleSpec {
    int64_t inputDims, outputDims;
    bool hasBias;
    int64_t krot;
};
/// Checks the tensors of the rotated projection at `prefix` (throws ParoQuantError).
RotationModuleSpec rotationModuleSpec(const std::string& prefix,
                                      const std::map<std::string, tensor::nn::ModulePtr>& leafModules,
                                      const tensor::nn::ArrayMap& weights, int bits, int groupSize);

void patchMoESwitchGLULayers(tensor::nn::Module& model, const tensor::nn::ArrayMap& weights, int groupSize);
void patchRotationLayers(tensor::nn::Module& model, const tensor::nn::ArrayMap& weights, int bits, int groupSize);

/// True when the table holds path.scales and not path.theta: an ordinary quantized layer.
bool isCheckpointQuantizedLayer(const std::string& path, const tensor::nn::ArrayMap& weights);

} // namespace pellucor
