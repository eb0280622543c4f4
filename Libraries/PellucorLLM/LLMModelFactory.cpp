/*
 * Turns a model directory into a ready context, or into a converted copy on disk. Both paths read
 * config.json first and let its model type choose the class to build. Loading then settles the
 * configuration, fills the weights while a second thread loads the tokenizer, and joins the two
 * before the model is checked against the tokenizer and the input processor is made. The
 * conversion overloads narrow down to the one that takes a resolved configuration, which hands the
 * built model and its hooks to the conversion core.
 */
#include "PellucorLLM/LLMModelFactory.h"

#include "PellucorCommon/Adapters/LoRA/LoRAAttachment.h"

#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Generation/GenerationConfigFile.h"
#include "PellucorCommon/Generation/SuppressTokensProcessor.h"
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/ConfigurationValueError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/LoadWeights.h"
#include "PellucorCommon/Loading/ModelFactoryRegistry.h"
#include "PellucorCommon/Loading/ModelLoadSteps.h"
#include "PellucorLLM/LLMModel.h"
#include "PellucorLLM/LLMRegistry.h"
#include "PellucorLLM/LLMUserInputProcessor.h"
#include "Tensor/Memory.h"

#include <future>

namespace pellucor {

namespace {

// Collects what the conversion core needs to know from the model. Extra weight files and metadata
// are optional interfaces found by dynamic_cast, so a model without them leaves those hook fields
// at their defaults. The checkpoint hook captures the shared pointer by value and thereby keeps
// the model alive as long as the hooks exist.
ModelConversionModelHooks conversionHooks(const std::shared_ptr<LanguageModel>& model) {
  ModelConversionModelHooks hooks;
  hooks.excludedCheckpointNamespaces = model->excludedCheckpointNamespaces();
  if (auto* extra = dynamic_cast<const AdditionalWeightFilesProviding*>(model.get()))
    hooks.additionalWeightFiles = extra->additionalWeightFiles();
  if (auto* metadata = dynamic_cast<const ModelConversionMetadataProvider*>(model.get()))
    hooks.metadata = metadata->modelConversionMetadata();
  hooks.prepareCheckpoint = [model](ModelCheckpoint checkpoint) { return model->prepareCheckpoint(std::move(checkpoint)); };
  return hooks;
}

} // namespace

std::shared_ptr<LLMModelFactory> LLMModelFactory::sharedPointer() {
  // Built on the first call, and once even when several threads arrive together. The factory
  // stores references to the three registries, not copies, so types registered later are visible
  // to it.
  static const std::shared_ptr<LLMModelFactory> factory = std::make_shared<LLMModelFactory>(
      LLMTypeRegistry::shared(), LLMRegistry::shared(), ChatConventionsRegistry::shared());
  return factory;
}

LLMModelFactory& LLMModelFactory::shared() { return *sharedPointer(); }

std::shared_ptr<GenericModelFactory> TrampolineModelFactory::modelFactory() { return LLMModelFactory::sharedPointer(); }

void TrampolineModelFactory::registerTrampoline() {
  // Only the function's address is handed over. Registering at program start therefore does not
  // build the factory or touch its registries; that waits until the function is called.
  registerModelFactoryTrampoline(llmTrampolineModelFactoryName, &TrampolineModelFactory::modelFactory);
}

namespace {
// The factory is found by its name as soon as this library is part of the program, before
// anything has used it.
const bool trampolineRegistered = (TrampolineModelFactory::registerTrampoline(), true);
} // namespace

std::string LLMModelFactory::readConfiguration(const std::string& directory, const std::string& name) {
  return readModelConfiguration(directory, name);
}

std::shared_ptr<LanguageModel> LLMModelFactory::createModel(const std::string& bytes, const std::string& name,
                                                            std::string* modelType) const {
  // Decoding happens in two passes over the same bytes: the base part yields the model type, then
  // the type's own entry reads the full configuration. Both run inside the wrapper so that
  // failures carry the model's name.
  const BaseConfiguration base = decodingModelConfiguration(name, [&] { return BaseConfiguration::decode(std::string_view(bytes)); });
  // Written before the model is built, so the caller has the type even if building throws.
  if (modelType) *modelType = base.modelType;
  return decodingModelConfiguration(name, [&] { return typeRegistry_.createModel(bytes, base.modelType); });
}

ModelContext LLMModelFactory::load(const ResolvedModelConfiguration& configuration,
                                   const TokenizerLoader& tokenizerLoader) const {
  const std::string& name = configuration.name;
  const std::string bytes = readConfiguration(configuration.modelDirectory, name);
  // The base configuration stays in scope because the load settings and the per-layer quantization
  // below are taken from it as well.
  const BaseConfiguration base = decodingModelConfiguration(name, [&] { return BaseConfiguration::decode(std::string_view(bytes)); });
  const std::string& modelType = base.modelType;
  std::shared_ptr<LanguageModel> model =
      decodingModelConfiguration(name, [&] { return typeRegistry_.createModel(bytes, modelType); });

  // Needs the built model, so it cannot move above its creation. The result feeds only the context
  // configuration at the end; directories and weight options still come from the configuration
  // passed in.
  const ResolvedModelConfiguration working =
      resolveLoadSettings(configuration, base, modelType, model, conventionsRegistry_);

  // The tokenizer loads beside the weights; a failed weight load still waits for it.
  auto tokenizerTask = std::async(std::launch::async, [&tokenizerLoader, directory = configuration.tokenizerDirectory] {
    // The loader is captured by reference and the directory by copy. The reference stays valid
    // because every way out of this function first waits for the task.
    return tokenizerLoader.load(directory);
  });
  try {
    LoadWeightsOptions options;
    options.perLayerQuantization = base.perLayerQuantization();
    options.weightFileSelection = configuration.weightFileSelection;
    options.excludedComponents = configuration.excludedComponents;
    options.componentLoading = ComponentLoading::onFirstUse;
    loadWeights(configuration.modelDirectory, *model, options);
  } catch (...) {
    // Waiting instead of calling get leaves a tokenizer error inside the future, so when both
    // loads fail the caller sees the weight error.
    tokenizerTask.wait();
    throw;
  }
  // Rethrows a tokenizer failure, which therefore surfaces only after the weights have loaded.
  std::shared_ptr<const Tokenizer> tokenizer = tokenizerTask.get();
  // The tokenizer file's parse and the weights' load leave freed memory in the heaps of their
  // threads, now ended: back to the system before the model runs.
  tensor::releaseFreeHeapMemory();
  // Runs before the context exists, so a mismatch throws and the caller never receives the model.
  model->validate(*tokenizer);

  // A generator set in the configuration wins, then the one the text model chooses for this
  // tokenizer, and the default one serves models that are not an LLMModel.
  std::shared_ptr<const MessageGenerator> messageGenerator = configuration.messageGenerator;
  if (!messageGenerator) {
    if (auto* text = dynamic_cast<const LLMModel*>(model.get())) messageGenerator = text->messageGenerator(*tokenizer);
    else messageGenerator = std::make_shared<DefaultMessageGenerator>();
  }

  ModelConfiguration contextConfiguration = loadedContextConfiguration(working);

  // Must be created before the return below, which moves the tokenizer and the context
  // configuration away.
  auto processor = std::make_shared<LLMUserInputProcessor>(tokenizer, contextConfiguration, messageGenerator);
  return ModelContext(std::move(contextConfiguration), std::move(model), std::move(processor), std::move(tokenizer));
}

// ---- Conversion ---------------------------------------------------------------------------------

ModelConversionResult LLMModelFactory::convert(const ResolvedModelConfiguration& configuration, const std::string& to,
                                               const ModelConversionOptions& options,
                                               const ModelConversionProgressHandler& progressHandler) const {
  const std::string bytes = readConfiguration(configuration.modelDirectory, configuration.name);
  if (sourceConfigurationIsQuantized(bytes))
    throw ModelConversionError::withPath(ModelConversionError::Kind::sourceAlreadyQuantized, configuration.modelDirectory);
  std::shared_ptr<LanguageModel> model = createModel(bytes, configuration.name);
  // The namespace qualifier is required: inside the class, the plain name finds only the member
  // overloads.
  return pellucor::convert(configuration.modelDirectory, configuration.tokenizerDirectory, *model, to, options,
                           progressHandler, std::nullopt, conversionHooks(model));
}

ModelConversionResult LLMModelFactory::convert(Downloader& downloader, const ModelConfiguration& configuration,
                                               const std::string& to, const ModelConversionOptions& options,
                                               bool useLatest, const ProgressHandler& downloadProgressHandler,
                                               const ModelConversionProgressHandler& progressHandler) const {
  const ResolvedModelConfiguration resolved =
      resolveForModelConversion(configuration, downloader, useLatest, [&](const Progress& progress) {
        // Either handler may be empty, so each is tested before the call. With 3 of 10 units done,
        // the stage message reads "3 of 10 completed".
        if (downloadProgressHandler) downloadProgressHandler(progress);
        if (progressHandler) {
          ModelConversionProgress stage;
          stage.stage = ModelConversionStage::downloading;
          stage.fractionCompleted = progress.fractionCompleted();
          stage.message = std::to_string(progress.completedUnitCount) + " of " +
                          std::to_string(progress.totalUnitCount) + " completed";
          progressHandler(stage);
        }
      });
  return convert(resolved, to, options, progressHandler);
}

ModelConversionResult LLMModelFactory::convert(Downloader& downloader, const ModelConfiguration& configuration,
                                               const std::string& to, std::optional<int64_t> bits,
                                               std::optional<int64_t> groupSize, tensor::QuantizationMode mode,
                                               bool useLatest, const ProgressHandler& progressHandler) const {
  ModelConversionOptions options;
  options.quantization.bits = bits;
  options.quantization.groupSize = groupSize;
  options.quantization.mode = mode;
  options.quantization.calibration = ModelConversionQuantizationCalibration::standard;
  // 5 * 1024 * 1024 * 1024 bytes.
  options.maxShardSize = int64_t(5368709120);
  options.overwriteExistingOutput = false;
  // The caller's handler takes the download slot, and the empty last argument means conversion
  // stages are not reported.
  return convert(downloader, configuration, to, options, useLatest, progressHandler, {});
}

ModelConversionResult LLMModelFactory::convert(const std::string& modelDirectory,
                                               const std::optional<std::string>& tokenizerDirectory,
                                               const std::string& to, const ModelConversionOptions& options,
                                               const ModelConversionProgressHandler& progressHandler) const {
  ResolvedModelConfiguration resolved = ResolvedModelConfiguration::forDirectory(modelDirectory);
  // Assigned in both cases, replacing whatever forDirectory chose.
  resolved.tokenizerDirectory = tokenizerDirectory.value_or(modelDirectory);
  return convert(resolved, to, options, progressHandler);
}

std::optional<LoRAModelMetadata> LLMModelFactory::loraMetadata(const std::string& configuration) const {
  return pellucor::loraMetadata(typeRegistry_, configuration);
}

} // namespace pellucor
