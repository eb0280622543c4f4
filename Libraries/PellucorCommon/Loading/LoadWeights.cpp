#include "PellucorCommon/Loading/LoadWeights.h"

#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "PellucorCommon/Loading/ConcurrentCheckpointLoader.h"
#include "PellucorCommon/Loading/InferenceStatePreparation.h"
#include "PellucorCommon/Loading/ModelLoadProgressReporter.h"
#include "Tensor/Memory.h"

#include <future>

namespace pellucor {

void loadWeightsOnCurrentThread(const std::string& modelDirectory, LanguageModel& model,
                                const LoadWeightsOptions& options) {
  std::vector<std::string> additional;
  if (auto* provider = dynamic_cast<const AdditionalWeightFilesProviding*>(&model))
    additional = provider->additionalWeightFiles();
  const auto urls = safetensorWeightURLs(modelDirectory, options.weightFileSelection, additional);

  std::optional<BaseConfiguration::PerLayerQuantization> quantization = options.perLayerQuantization;
  if (!quantization && options.quantization) {
    quantization.emplace();
    quantization->quantization = options.quantization;
  }

  auto skipped = prepareComponents(model, urls, options.excludedComponents, options.componentLoading, quantization);
  auto excluded = model.excludedCheckpointNamespaces();
  skipped.insert(skipped.end(), excluded.begin(), excluded.end());

  auto checkpoint = loadModelCheckpoint(urls, skipped);
  checkpoint.perLayerQuantization = quantization;
  auto prepared = model.prepareCheckpoint(std::move(checkpoint));
  applyCheckpoint(prepared, model);

  prepareInferenceState(model);
  model.evalParameters();
  tensor::clearCache();
}

void loadWeights(const std::string& modelDirectory, LanguageModel& model, const LoadWeightsOptions& options) {
  auto reporter = ModelLoadProgressScope::reporter();
  std::async(std::launch::async, [&, reporter] {
    ModelLoadProgressScope::Binding binding(reporter);
    loadWeightsOnCurrentThread(modelDirectory, model, options);
  }).get();
}

} // namespace pellucor
