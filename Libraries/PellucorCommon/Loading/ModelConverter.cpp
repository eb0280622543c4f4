/*
 * Runs a conversion from start to end in one blocking call. The inputs are checked first, then the
 * output directory is prepared and the side files copied, and the weights are loaded into the
 * caller's model. The same model object is then quantized in place, its parameters are written as
 * shards, and the copied configuration is updated last. Each stage is reported just before its
 * work begins, and an exception from any step ends the run there.
 */
#include "PellucorCommon/Loading/ModelConverter.h"

#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "PellucorCommon/Loading/ConcurrentCheckpointLoader.h"
#include "PellucorCommon/Loading/InferenceStatePreparation.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "PellucorCommon/Loading/WeightFiles.h"
#include "Tensor/Eval.h"
#include "Tensor/Memory.h"

namespace pellucor {
namespace {
// Passes all parameters to one eval call, so that work still pending on them is done before the
// next stage.
void evaluateParameters(tensor::nn::Module& model) {
  std::vector<tensor::Array> arrays;
  for (auto& [name, array] : model.parameters()) arrays.push_back(array);
  if (!arrays.empty()) tensor::eval(arrays);
}
} // namespace

ModelConversionResult convert(const std::string& modelDirectory, const std::optional<std::string>& tokenizerDirectory,
                              tensor::nn::Module& model, const std::string& to, const ModelConversionOptions& options,
                              const ModelConversionProgressHandler& progressHandler,
                              const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization,
                              const ModelConversionModelHooks& hooks) {
  auto report = [&](ModelConversionStage stage) {
    // Calling an empty std::function would throw, so a missing handler is simply passed over.
    if (progressHandler) progressHandler(ModelConversionProgress{stage, std::nullopt, std::nullopt});
  };
  validateConvertibleWeights(modelDirectory);
  validateSourceConfigurationForModelConversion(modelDirectory);
  if (perLayerQuantization)
    throw ModelConversionError::withPath(ModelConversionError::Kind::sourceAlreadyQuantized, modelDirectory);
  validateModelConversionCalibration(options.quantization);
  // A model without parameters would produce no shard and no usable output.
  if (model.parameters().empty())
    throw ModelConversionError::withPath(ModelConversionError::Kind::emptyModel, modelDirectory);
  // Checked here although the shard writer rejects such a size too, because by then an existing
  // output would already have been replaced.
  if (options.maxShardSize <= 0) throw ModelConversionError::invalidShardSize(options.maxShardSize);
  auto decisions = modelConversionQuantizationDecisions(model, options);
  // Must precede the next call, which may delete an existing directory at this path.
  validateModelConversionOutputDirectory(to, modelDirectory, tokenizerDirectory);
  prepareOutputDirectoryForModelConversion(to, options.overwriteExistingOutput);

  report(ModelConversionStage::copyingFiles);
  copyModelConversionFiles(modelDirectory, tokenizerDirectory, to);

  report(ModelConversionStage::loadingWeights);
  auto files = safetensorWeightURLs(modelDirectory, WeightFileSelection::automatic, hooks.additionalWeightFiles);
  // A language model's optional parts are all taken into this load, as a load with immediate
  // component loading does, and its inference state is prepared once the weights are in.
  auto* language = dynamic_cast<LanguageModel*>(&model);
  std::vector<std::string> skipped;
  if (language) skipped = prepareComponents(*language, files, {}, ComponentLoading::immediate, std::nullopt);
  // The caller's namespaces are added to those prepareComponents returned, and the checkpoint is
  // loaded with both lists left out.
  skipped.insert(skipped.end(), hooks.excludedCheckpointNamespaces.begin(), hooks.excludedCheckpointNamespaces.end());
  ModelCheckpoint checkpoint = loadModelCheckpoint(files, skipped);
  // The hook takes over the checkpoint and its return value replaces it, before any name is
  // matched to the model.
  if (hooks.prepareCheckpoint) checkpoint = hooks.prepareCheckpoint(std::move(checkpoint));
  applyCheckpoint(checkpoint, model);
  if (language) prepareInferenceState(*language);
  evaluateParameters(model);
  tensor::clearCache();

  report(ModelConversionStage::quantizing);
  auto quantization = quantizeForModelConversion(model, options, decisions);
  // Quantizing put new arrays into the model, so they are evaluated again before saving.
  evaluateParameters(model);

  report(ModelConversionStage::savingWeights);
  // Collected only now, so the shards hold the packed weights of replaced layers and the float
  // values of the others.
  auto parameters = model.parameters();
  NamedArrays arrays(parameters.begin(), parameters.end());
  auto shards = saveModelConversionWeights(arrays, to, options.maxShardSize, hooks.metadata);

  report(ModelConversionStage::updatingConfiguration);
  // Edits the config.json in the output directory, so the copying stage must have run before.
  updateModelConfigWithQuantization(to, quantization.defaultQuantization, quantization.layerQuantization);
  // Taking the first shard relies on there being one, which the refusal of an empty model above
  // provides for.
  return ModelConversionResult{to, shards.front(), shards};
}

} // namespace pellucor
