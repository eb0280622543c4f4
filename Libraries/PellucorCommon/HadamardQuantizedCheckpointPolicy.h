#pragma once
// Applies a validated rotated-checkpoint manifest: swaps the listed modules of a freshly built
// model for rotated quantized ones (all or nothing), checks the checkpoint's sign vectors and
// casts the other floating weights to the manifest's activation dtype.
#include "PellucorCommon/HadamardQuantizedManifest.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "Tensor/nn/Module.h"

namespace pellucor {

struct HadamardQuantizedCheckpointPolicy {
  HadamardQuantizedManifest manifest;
  std::string pathPrefix;
  std::optional<tensor::Dtype> activationDType;

  /// Validates the manifest against what the loading model expects; throws
  /// HadamardQuantizedCheckpointError.
  HadamardQuantizedCheckpointPolicy(HadamardQuantizedManifest manifest, const std::string& baseModelType,
                                    const std::string& tensorNamespace, std::string pathPrefix);

  /// Replaces every listed module (at pathPrefix + path) by its rotated quantized form; any
  /// failure (moduleNotFound, unsupportedBlockSize, moduleNotSubstitutable) leaves the model
  /// untouched.
  void substituteModules(tensor::nn::Module& model) const;
  /// Checks the ".signs" tensors (invalidSigns) and casts the floating weights outside the
  /// rotated modules (and not named "…A_log") to the activation dtype.
  ModelCheckpoint prepare(ModelCheckpoint checkpoint) const;
  /// The same on a plain weight map.
  tensor::nn::ArrayMap prepareWeights(tensor::nn::ArrayMap weights) const;
};

} // namespace pellucor
