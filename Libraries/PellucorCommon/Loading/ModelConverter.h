#pragma once
// A whole conversion run: refuse unsuitable inputs, load the float source weights into the
// model, quantize the chosen layers, write shards, index, configuration and sidecars.
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorCommon/Loading/ModelConversionOutput.h"
#include "PellucorCommon/Loading/ModelConversionQuantizer.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pellucor {

struct ModelConversionResult {
  std::string outputDirectory;
  std::string weightsURL;
  std::vector<std::string> weightsURLs;
};

/// What the converter asks of the model beyond its module tree (the language-model hooks).
struct ModelConversionModelHooks {
  std::vector<std::string> excludedCheckpointNamespaces;
  std::vector<std::string> additionalWeightFiles;
  /// Renames or reshapes the checkpoint to fit the module tree; identity when empty.
  std::function<ModelCheckpoint(ModelCheckpoint)> prepareCheckpoint;
  /// Extra safetensors metadata; "format" is always "mlx".
  std::map<std::string, std::string> metadata;
};

using ModelConversionProgressHandler = std::function<void(const ModelConversionProgress&)>;

/// Blocking. Throws ModelConversionError (all input checks run before the output directory is
/// touched or a weight is read) or the error of a failing step.
ModelConversionResult convert(const std::string& modelDirectory, const std::optional<std::string>& tokenizerDirectory,
                              tensor::nn::Module& model, const std::string& to, const ModelConversionOptions& options,
                              const ModelConversionProgressHandler& progressHandler = {},
                              const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization = std::nullopt,
                              const ModelConversionModelHooks& hooks = {});

} // namespace pellucor
