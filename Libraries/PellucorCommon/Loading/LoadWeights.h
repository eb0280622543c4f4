#pragma once
// Fills a freshly built model from its directory: weight-file selection, on-demand components,
// the concurrent read (without excluded namespaces), the model's checkpoint preparation, layer
// quantization where the checkpoint holds scales, the verified parameter update, inference-state
// preparation and evaluation of every parameter.
//
// A failed load throws; the model must then be discarded (the factories never hand it out).
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/ModelComponent.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "PellucorCommon/Loading/WeightFiles.h"

#include <optional>
#include <set>
#include <string>

namespace pellucor {

class LanguageModel;

struct LoadWeightsOptions {
  std::optional<BaseConfiguration::Quantization> quantization;
  /// Wins entirely over `quantization` when given.
  std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization;
  WeightFileSelection weightFileSelection = WeightFileSelection::automatic;
  std::set<ModelComponent> excludedComponents;
  ComponentLoading componentLoading = ComponentLoading::onFirstUse;
};

/// Runs the load on a worker thread and waits for it; the load-progress reporter of the calling
/// thread's scope receives the read progress. The model must be owned by a shared_ptr and not be
/// used by anything else meanwhile.
void loadWeights(const std::string& modelDirectory, LanguageModel& model, const LoadWeightsOptions& options = {});

/// The same steps on the calling thread.
void loadWeightsOnCurrentThread(const std::string& modelDirectory, LanguageModel& model,
                                const LoadWeightsOptions& options = {});

} // namespace pellucor
