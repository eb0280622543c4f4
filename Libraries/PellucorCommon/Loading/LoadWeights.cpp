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
#include <optional>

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

// The preparation after the reading, in bytes: the float weights copied into memory of their own,
// then the quantized weights readied for the products. Reported to the load's reporter (if any)
// as one count, from the copy's bytes and the quantized weights' bytes together.
class Preparation {
public:
  explicit Preparation(int64_t quantizedBytes)
      : reporter_(ModelLoadProgressScope::reporter()), quantizedTotal_(quantizedBytes) {}
  void copying(size_t copied, size_t total) {
    copyDone_ = int64_t(copied);
    copyTotal_ = int64_t(total);
    publish();
  }
  void readied(int64_t bytes) {
    quantizedDone_ += bytes;
    publish();
  }
  void finish() {
    copyDone_ = copyTotal_;
    quantizedDone_ = quantizedTotal_;
    publish();
  }

private:
  void publish() {
    if (reporter_) reporter_->prepared(copyDone_ + quantizedDone_, copyTotal_ + quantizedTotal_);
  }
  std::shared_ptr<ModelLoadProgressReporter> reporter_;
  int64_t copyDone_ = 0, copyTotal_ = 0, quantizedDone_ = 0, quantizedTotal_ = 0;
};

bool isSixteenBit(const tensor::Array& scales) {
  return scales.valid() && (scales.dtype() == tensor::bfloat16 || scales.dtype() == tensor::float16);
}

// The bytes of the quantized weights with 16-bit scales among the checkpoint's weights (those
// prepareQuantizedLayers readies).
int64_t quantizedBytes(const std::map<std::string, tensor::Array>& weights) {
  int64_t bytes = 0;
  for (const auto& [name, scales] : weights) {
    if (!name.ends_with(".scales") || !isSixteenBit(scales)) continue;
    auto weight = weights.find(name.substr(0, name.size() - 7) + ".weight");
    if (weight != weights.end()) bytes += int64_t(weight->second.nbytes());
  }
  return bytes;
}

// The quantized layers of a 16-bit model get what their decode products read made now, while the
// load is under way, rather than at the first reply (see tensor::prepareQuantizedWeight).
void prepareQuantizedLayers(LanguageModel& model, Preparation& preparation) {
  auto sixteenBit = isSixteenBit;
  auto prepare = [](const tensor::Array& w, const tensor::Array& scales, const tensor::Array& biases,
                    const tensor::nn::Quantized& format) {
    tensor::prepareQuantizedWeight(w, scales, biases.valid() ? std::optional<tensor::Array>(biases) : std::nullopt,
                                   format.groupSize(), format.bits(), format.mode());
  };
  for (const auto& [path, module] : model.leafModules()) {
    if (auto* linear = dynamic_cast<tensor::nn::QuantizedLinear*>(module.get()); linear && sixteenBit(linear->scales)) {
      prepare(linear->weight, linear->scales, linear->biases, *linear);
      preparation.readied(int64_t(linear->weight.nbytes()));
    } else if (auto* experts = dynamic_cast<QuantizedSwitchLinear*>(module.get()); experts && sixteenBit(experts->scales)) {
      prepare(experts->weight, experts->scales, experts->biases, *experts);
      preparation.readied(int64_t(experts->weight.nbytes()));
    }
  }
}

// The float weights still mapped from the files are copied into huge-page memory, which the
// products of a step stream faster than the page cache (see tensor::residentWeights). The scales
// and biases of quantized weights stay with their codes, which the quantized products repack
// together.
void keepFloatWeightsResident(std::map<std::string, tensor::Array>& weights, Preparation& preparation) {
  std::vector<std::map<std::string, tensor::Array>::iterator> at;
  std::vector<tensor::Array> arrays;
  for (auto it = weights.begin(); it != weights.end(); ++it)
    if (!it->first.ends_with(".scales") && !it->first.ends_with(".biases")) {
      at.push_back(it);
      arrays.push_back(it->second);
    }
  arrays = tensor::residentWeights(arrays, [&](size_t copied, size_t total) { preparation.copying(copied, total); });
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
  std::optional<Preparation> preparation;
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
    preparation.emplace(quantizedBytes(prepared.weights));
    keepFloatWeightsResident(prepared.weights, *preparation);
    applyCheckpoint(prepared, model);
  } catch (...) {
    rollback.restore();
    throw;
  }

  prepareInferenceState(model);
  model.evalParameters();
  prepareQuantizedLayers(model, *preparation);
  preparation->finish();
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
