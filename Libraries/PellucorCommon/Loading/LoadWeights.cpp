#include "PellucorCommon/Loading/LoadWeights.h"

#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "PellucorCommon/Loading/ConcurrentCheckpointLoader.h"
#include "PellucorCommon/Loading/InferenceStatePreparation.h"
#include "PellucorCommon/Loading/ModelLoadProgressReporter.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "Tensor/Eval.h"
#include "Tensor/Memory.h"
#include "Tensor/Quantized.h"
#include "Tensor/WeightMemory.h"
#include "Tensor/nn/Linear.h"

#include <map>

#include <future>

namespace pellucor {

namespace {

// What prepareComponents may change, to put back when the load fails: the sub-modules at the
// components' destinations and the on-demand objects' states.
class ComponentRollback {
public:
  explicit ComponentRollback(LanguageModel& model) : model_(model) {
    auto* providing = dynamic_cast<ModelComponentsProviding*>(&model);
    if (!providing) return;
    std::map<std::string, tensor::nn::ModulePtr> present;
    for (auto& [path, module] : model.namedModules()) present.emplace(path, module);
    for (const auto& [component, parts] : providing->modelComponents())
      for (const auto& part : parts) {
        auto it = present.find(part.destination);
        modules_.emplace_back(part.destination, it == present.end() ? nullptr : it->second);
      }
    objects_ = providing->onDemandComponents();
  }
  void restore() noexcept {
    try {
      model_.updateModules(modules_, tensor::nn::Verify::none);
      for (const auto& object : objects_)
        if (object) object->setSource(std::nullopt);
    } catch (...) {
    }
  }

private:
  LanguageModel& model_;
  tensor::nn::NamedModules modules_;
  std::vector<OnDemandComponentPtr> objects_;
};

// The quantized layers of a 16-bit model get what their decode products read made now, while the
// load is under way, rather than at the first reply (see tensor::prepareQuantizedWeight).
void prepareQuantizedLayers(LanguageModel& model) {
  auto sixteenBit = [](const tensor::Array& scales) {
    return scales.valid() && (scales.dtype() == tensor::bfloat16 || scales.dtype() == tensor::float16);
  };
  auto prepare = [](const tensor::Array& w, const tensor::Array& scales, const tensor::Array& biases,
                    const tensor::nn::Quantized& format) {
    tensor::prepareQuantizedWeight(w, scales, biases.valid() ? std::optional<tensor::Array>(biases) : std::nullopt,
                                   format.groupSize(), format.bits(), format.mode());
  };
  for (const auto& [path, module] : model.leafModules()) {
    if (auto* linear = dynamic_cast<tensor::nn::QuantizedLinear*>(module.get()); linear && sixteenBit(linear->scales))
      prepare(linear->weight, linear->scales, linear->biases, *linear);
    else if (auto* experts = dynamic_cast<QuantizedSwitchLinear*>(module.get()); experts && sixteenBit(experts->scales))
      prepare(experts->weight, experts->scales, experts->biases, *experts);
  }
}

// The float weights still mapped from the files are copied into huge-page memory, which the
// products of a step stream faster than the page cache (see tensor::residentWeights). The scales
// and biases of quantized weights stay with their codes, which the quantized products repack
// together.
void keepFloatWeightsResident(std::map<std::string, tensor::Array>& weights) {
  std::vector<std::map<std::string, tensor::Array>::iterator> at;
  std::vector<tensor::Array> arrays;
  for (auto it = weights.begin(); it != weights.end(); ++it)
    if (!it->first.ends_with(".scales") && !it->first.ends_with(".biases")) {
      at.push_back(it);
      arrays.push_back(it->second);
    }
  arrays = tensor::residentWeights(arrays);
  for (size_t i = 0; i < at.size(); ++i) at[i]->second = arrays[i];
}

} // namespace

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

  // A failed load leaves the model as it was built: its component sub-modules are put back, its
  // on-demand parts left unavailable, and no parameter or layer is changed (the checkpoint is
  // computed in full before it is applied, and applying is all or nothing).
  ComponentRollback rollback(model);
  try {
    auto skipped = prepareComponents(model, urls, options.excludedComponents, options.componentLoading, quantization);
    auto excluded = model.excludedCheckpointNamespaces();
    skipped.insert(skipped.end(), excluded.begin(), excluded.end());

    auto checkpoint = loadModelCheckpoint(urls, skipped);
    checkpoint.perLayerQuantization = quantization;
    auto prepared = model.prepareCheckpoint(std::move(checkpoint));
    std::vector<tensor::Array> arrays;
    arrays.reserve(prepared.weights.size());
    for (const auto& [name, array] : prepared.weights) arrays.push_back(array);
    if (!arrays.empty()) tensor::eval(arrays);
    keepFloatWeightsResident(prepared.weights);
    applyCheckpoint(prepared, model);
  } catch (...) {
    rollback.restore();
    throw;
  }

  prepareInferenceState(model);
  model.evalParameters();
  prepareQuantizedLayers(model);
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
